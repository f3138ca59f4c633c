// Mounting UFS volumes: the superblock search, its conversion and layout
// checks, the summary area, the clean-flag rules, the changes between
// read-only and read-write, the superblock writes and the volume's sync,
// statistics, the root and inode vnodes and file handles.

#include "fs/devfs/devfs.h"
#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"

// One malloc type covers the superblock copy, the mount structure and the summary area, so each of
// them must be freed under this type as well.
MALLOC_DEFINE(M_UFSMNT, "UFS mount", "UFS mount structure");

// In-memory inodes and the two variants' on-disk copies; made by the first
// mount and kept for good.
uma_zone_t uma_inode, uma_ufs1, uma_ufs2;

namespace {

constexpr int kMaxPathLen = 1024;
constexpr uint32_t kStatfsVersion = 0x20030518;
constexpr int kUfsFidLen = 12;

// The old mount call's argument record.
struct ufs_args {
  uint32_t fspec;  // user address of the device path
  struct export_args export_;
};
// ffs_cmount copies exactly this many bytes from the caller's record: 4 for the path address and
// 108 for the export arguments. A change of size would shift what it reads from user memory.
static_assert(sizeof(ufs_args) == 112);

// A file handle: inode number and generation.
struct ufid {
  uint16_t ufid_len;
  uint16_t ufid_pad;
  uint32_t ufid_ino;
  // Signed on purpose: ufs_fhtovp widens it to 64 bits with its sign, just as load_fields widens
  // di_gen, so a stored generation of -5 compares equal on both sides.
  int32_t ufid_gen;
};
// The record travels by memcpy into and out of the generic struct fid, and its length is also
// stored in ufid_len: 2 + 2 + 4 + 4 = 12.
static_assert(sizeof(ufid) == kUfsFidLen);

// vfs_filteropt walks this list up to the closing null pointer, so a new option goes before it. An
// option that the filter refuses makes ffs_mount return EINVAL before anything else is looked at.
const char *ffs_opts[] = {"acls",  "async",      "atime",    "clusterr", "clusterw", "exec",
                          "export", "force",     "from",     "multilabel", "snapshot", "suid",
                          "suiddir", "symfollow", "sync",     "update",     "union",    nullptr};

// The tunable that makes every group block a full block.
int bigcgs = 0;

// Tests presence only: the value and length pointers are null, so an option that carries a value
// counts the same as one without.
bool has_opt(mount_option_list *opts, const char *name) { return vfs_getopt(opts, name, nullptr, nullptr) == 0; }

// Until ffs_mountfs stores the new mount point, this yields the path kept in the superblock on
// disk, so the warnings of clean_rules name the place where the volume was last mounted.
const char *mount_path(const struct fs *fs) { return reinterpret_cast<const char *>(fs->fs_mountpath); }

// The first candidate of the search order that is a superblock, into a
// fresh SBLOCKSIZE copy; its offset in *locp.
int find_superblock(struct vnode *devvp, struct fs **fsp, int64_t *locp) {
  // The entry -1 ends the table. A read error ends the search at once with that error, while a
  // candidate that merely fails ffs_sbvalid lets it go on. EINVAL therefore means that every
  // offset was readable and none held a superblock.
  for (int i = 0; SBLOCKSEARCH[i] != -1; ++i) {
    int64_t loc = SBLOCKSEARCH[i];
    struct buf *bp;
    int error = bread(devvp, btodb(loc), SBLOCKSIZE, nullptr, &bp);
    if (error != 0) {
      brelse(bp);
      return error;
    }
    auto *cand = reinterpret_cast<struct fs *>(bp->b_data);
    if (!ffs_sbvalid(cand, loc)) {
      // The bytes at a rejected offset may belong to something else on the volume, so the buffer
      // is discarded rather than left in the device's cache with this size.
      bp->b_flags |= B_INVAL | B_NOCACHE;
      brelse(bp);
      continue;
    }
    int32_t used = cand->fs_sbused;
    // A recorded size outside SBLOCK_STRUCT to SBLOCKSIZE is replaced by the full size, so the
    // copy neither overruns the buffer nor leaves out part of the structure. The bad value itself
    // stays in the copy, and ffs_sbcheck_layout refuses it later.
    if (used < SBLOCK_STRUCT || used > SBLOCKSIZE) used = SBLOCKSIZE;
    auto *fs = static_cast<struct fs *>(malloc(SBLOCKSIZE, M_UFSMNT, M_WAITOK | M_ZERO));
    memcpy(fs, cand, size_t(used));
    // The superblock is later read with its own fs_sbused length, as in ffs_reload, so a longer
    // buffer must not stay cached at the same device block.
    if (cand->fs_sbused < SBLOCKSIZE) bp->b_flags |= B_INVAL | B_NOCACHE;
    brelse(bp);
    *fsp = fs;
    *locp = loc;
    return 0;
  }
  return EINVAL;
}

// The summary area, read in block-sized pieces.
int read_summaries(struct vnode *devvp, struct fs *fs, struct ufsmount *ump) {
  // One allocation holds three areas in turn: the summaries, one 32-bit word per group if cluster
  // summaries exist, and one byte per group. With 2050 bytes of summaries and 3 groups the words
  // start at 2052, the bytes at 2064, and the total is 2067. ffs_sbcheck_layout must have passed,
  // since the sizes and addresses are used here unchecked.
  int64_t size = fs->fs_sumsize;
  // The per-group words follow the summaries at the next word boundary.
  int64_t words = (size + 3) & ~int64_t(3);
  int64_t extra = fs->fs_clustersumlen > 0 ? int64_t(sizeof(int32_t)) * fs->fs_ngroups : 0;
  int64_t total = words + extra + fs->fs_ngroups;
  auto *space = static_cast<uint8_t *>(malloc(size_t(total), M_UFSMNT, M_WAITOK | M_ZERO));
  for (int64_t i = 0; i < size; i += fs->fs_blksize) {
    int len = fs->fs_blksize;
    // The last piece is read in whole fragments but copied only up to the end of the summaries.
    // With 16384-byte blocks, 2048-byte fragments and a size of 20000, the second piece has 3616
    // bytes left, reads 4096 and copies 3616, so the words behind it are not overwritten.
    if (size - i < len) len = int(fragroundup(fs, size - i));
    struct buf *bp;
    int error = bread(devvp, fsbtodb(fs, fs->fs_sumaddr + numfrags(fs, i)), len, nullptr, &bp);
    if (error != 0) {
      brelse(bp);
      free(space, M_UFSMNT);
      return error;
    }
    memcpy(space + i, bp->b_data, size_t(len < size - i ? len : size - i));
    brelse(bp);
  }
  if (extra != 0) {
    auto *lp = reinterpret_cast<int32_t *>(space + words);
    // Each group starts at the largest cluster length the summaries can describe. Without cluster
    // summaries um_maxcluster stays null, which is why ffs_reload tests it.
    for (int g = 0; g < fs->fs_ngroups; ++g) lp[g] = fs->fs_clustersumlen;
    ump->um_maxcluster = lp;
  }
  ump->um_dirsinrow = space + words + extra;
  // um_csp is the start of the allocation and the only pointer that may be freed; um_maxcluster
  // and um_dirsinrow point into it. It is set only on success, because the error path above has
  // already freed the space.
  ump->um_csp = reinterpret_cast<struct csum *>(space);
  return 0;
}

// Works on a half-built mount too: the structure is allocated zeroed, so parts not reached yet are
// null and skipped. Freeing um_csp also ends the life of um_maxcluster and um_dirsinrow.
void free_ufsmount(struct ufsmount *ump) {
  if (mtx_initialized(&ump->um_lock)) mtx_destroy(&ump->um_lock);
  if (ump->um_csp != nullptr) free(ump->um_csp, M_UFSMNT);
  if (ump->um_fs != nullptr) free(ump->um_fs, M_UFSMNT);
  free(ump, M_UFSMNT);
}

// The clean-flag rules at mount: 0 to go on, EPERM for a volume that needs
// a check before it is written.
int clean_rules(struct mount *mp, struct fs *fs, bool ronly) {
  fs->fs_modified = 0;
  // SBF_UNCLEAN is worked out afresh from fs_cleanflag below, so a bit left on disk by an earlier
  // mount does not decide anything here.
  fs->fs_flagword &= ~(SBF_INDEXDIRS | SBF_UNCLEAN);
  if (fs->fs_cleanflag == 0) {
    fs->fs_flagword |= SBF_UNCLEAN;
    bool forced = (mp->mnt_flag & MF_FORCE) != 0;
    // An unclean volume goes on in three cases: it is mounted read-only, the mount is forced, or
    // it uses soft updates and is not marked as needing a check. Soft updates order their writes
    // so that a crash normally leaks space rather than damaging the structure. A plain volume
    // asked for read-write without force gets EPERM.
    if (ronly || forced || ((fs->fs_flagword & SBF_NEEDSCHECK) == 0 && (fs->fs_flagword & SBF_SOFTDEP))) {
      printf("WARNING: %s was not properly dismounted\n", mount_path(fs));
      // A forced mount reports and clears the pending counts here, so the general report further
      // down finds zeros and does not print them a second time.
      if (forced && (fs->fs_pendingsectors != 0 || fs->fs_pendinginos != 0)) {
        printf("%s: lost blocks %jd files %d\n", mount_path(fs), intmax_t(fs->fs_pendingsectors), fs->fs_pendinginos);
        fs->fs_pendingsectors = 0;
        fs->fs_pendinginos = 0;
      }
    } else {
      printf("WARNING: R/W mount of %s denied.  Filesystem is not clean - run fsck\n", mount_path(fs));
      return EPERM;
    }
  }
  // These counts describe space and inodes whose release had not finished. Nothing will finish it
  // now, and if they stayed, ffs_statfs would go on adding them to the free figures.
  if (fs->fs_pendingsectors != 0 || fs->fs_pendinginos != 0) {
    printf("%s: mount pending error: blocks %jd files %d\n", mount_path(fs), intmax_t(fs->fs_pendingsectors),
           fs->fs_pendinginos);
    fs->fs_pendingsectors = 0;
    fs->fs_pendinginos = 0;
  }
  return 0;
}

// Entered with devvp locked and referenced. The lock is released on every path; the reference
// passes to the mount on success and stays with the caller on failure, which is why ffs_mount then
// calls vrele.
int ffs_mountfs(struct vnode *devvp, struct mount *mp, struct thread *td) {
  bool ronly = (mp->mnt_flag & MF_READ_ONLY) != 0;
  struct cdev *dev = devvp->v_rdev;
  struct g_consumer *cp = nullptr;
  int error = g_vfs_topology_call([&] { return g_vfs_open(devvp, &cp, "ffs", ronly ? 0 : 1); });
  // A root volume mounted read-only gives up its exclusive access, so that
  // a checker can open the device.
  bool drop_exclusive = error == 0 && ronly && (mp->mnt_flag & MF_ROOTFS);
  (void)VOP_UNLOCK(devvp, 0, td);
  // Nothing has been allocated yet and the device was not opened, so this return must not go
  // through the cleanup at the end, which closes the consumer.
  if (error != 0) return error;

  struct fs *fs = nullptr;
  struct ufsmount *ump = nullptr;
  int64_t loc = 0;
  if (drop_exclusive && (error = g_vfs_topology_call([&] { return g_access(cp, 0, 0, -1); })) != 0) goto out;
  devvp->v_bufobj.bo_ops = &ffs_ops;
  if ((error = find_superblock(devvp, &fs, &loc)) != 0) goto out;
  if ((error = clean_rules(mp, fs, ronly)) != 0) goto out;
  ump = static_cast<struct ufsmount *>(malloc(sizeof(*ump), M_UFSMNT, M_WAITOK | M_ZERO));
  mtx_init(&ump->um_lock, "FFS", "FFS Lock", MTX_DEF);
  ump->um_fs = fs;
  // Ownership of the superblock copy moves to ump. Clearing the local pointer keeps the cleanup
  // from freeing the same memory twice.
  fs = nullptr;
  // The order of the next steps matters. The conversion fills in fields that an older UFS1
  // superblock keeps elsewhere, such as fs_nfrags and fs_sumaddr; the layout check then tests
  // those fields, and read_summaries sizes its buffer and addresses from them.
  ffs_oldfscompat_read(ump->um_fs, loc, &ump->um_savedmaxfilesize, bigcgs != 0);
  if ((error = ffs_sbcheck_layout(ump->um_fs)) != 0) goto out;
  ump->um_fs->fs_readonly = ronly ? 1 : 0;
  if ((error = read_summaries(devvp, ump->um_fs, ump)) != 0) goto out;
  ump->um_mountp = mp;
  ump->um_dev = dev;
  ump->um_cp = cp;
  ump->um_bo = &devvp->v_bufobj;
  ump->um_devvp = devvp;
  ump->um_nindir = ump->um_fs->fs_ptrsperblk;
  ump->um_bptrtodb = ump->um_fs->fs_fragtosector;
  mp->mnt_data = ump;
  {
    // The volume's own identifier, unless a mounted file system has it.
    struct fsid id = {{ump->um_fs->fs_ident[0], ump->um_fs->fs_ident[1]}};
    if (id.val[0] != 0 && id.val[1] != 0 && vfs_getvfs(&id) == nullptr)
      mp->mnt_stat.f_fsid = id;
    else
      vfs_getnewfsid(mp);
  }
  if (ump->um_fs->fs_flagword & SBF_MULTILABEL)
    printf("WARNING: %s: multilabel flag on fs but no MAC support\n", mount_path(ump->um_fs));
  // The whole field is cleared first, so that no tail of a longer previous path remains behind the
  // new one when the superblock is written.
  memset(ump->um_fs->fs_mountpath, 0, sizeof(ump->um_fs->fs_mountpath));
  strlcpy(reinterpret_cast<char *>(ump->um_fs->fs_mountpath), mp->mnt_stat.f_mntonname, MAXMNTLEN);
  // The root volume's last write is the clock's fallback.
  if (mp->mnt_flag & MF_ROOTFS) mp->mnt_time = uint32_t(ump->um_fs->fs_wtime);
  mp->mnt_stat.f_iosize = uint64_t(ump->um_fs->fs_blksize);
  // A device that states no limit leaves the mount's value as it was; in either case the result is
  // capped at MAXPHYS, the largest transfer a buffer can describe.
  if (dev->si_iosize_max != 0) mp->mnt_iosize_max = uint32_t(dev->si_iosize_max);
  if (mp->mnt_iosize_max > MAXPHYS) mp->mnt_iosize_max = MAXPHYS;
  mp->mnt_maxsymlinklen = uint32_t(ump->um_fs->fs_maxshortlink > 0 ? ump->um_fs->fs_maxshortlink : 0);
  MNT_ILOCK(mp);
  mp->mnt_flag |= MF_LOCAL;
  if (ump->um_fs->fs_flagword & SBF_ACLS) mp->mnt_flag |= MF_ACLS;
  MNT_IUNLOCK(mp);
  if (!ronly) {
    // Soft updates are set up before the superblock is marked in use, so a failure here leaves the
    // clean flag on disk as it was found. The error path can then tear down the mount without
    // another write.
    if ((ump->um_fs->fs_flagword & SBF_SOFTDEP) &&
        (error = softdep_mount(devvp, mp, ump->um_fs, td->td_ucred)) != 0) {
      mp->mnt_data = nullptr;
      goto out;
    }
    if (ump->um_fs->fs_snapinos[0] != 0) ffs_snapshot_mount(mp);
    ump->um_fs->fs_modified = 1;
    // The zero is written synchronously before the mount is handed out. After a crash the next
    // mount finds it and applies clean_rules; only an orderly ffs_unmount or ffs_downgrade sets
    // the flag back to 1.
    ump->um_fs->fs_cleanflag = 0;
    (void)ffs_sbupdate(ump, MNT_WAIT, 0);
  }
  MNT_ILOCK(mp);
  mp->mnt_kern_flag |= MK_MPSAFE;
  MNT_IUNLOCK(mp);
  return 0;

out:
  // At most one of the two owns the superblock copy: fs before the handover, ump after it. The
  // consumer is closed here, but the device vnode's reference is the caller's to drop.
  if (fs != nullptr) free(fs, M_UFSMNT);
  if (ump != nullptr) free_ufsmount(ump);
  mp->mnt_data = nullptr;
  g_vfs_close_giant(cp, td);
  return error;
}

int ffs_unmount(struct mount *mp, int mntflags, struct thread *td);
int ffs_sync(struct mount *mp, int waitfor, struct thread *td);

}  // namespace

// Closes every vnode of the mount and writes the device's buffers.
int ffs_flushfiles(struct mount *mp, int flags, struct thread *td) {
  struct vnode *devvp = VFSTOUFS(mp)->um_devvp;
  int error;
  // The flag on the device vnode tells that snapshots are active. While they are, ordinary files
  // have to go first, because writing those may still copy old blocks into a snapshot.
  if (devvp->v_vflag & VV_COPYONWRITE) {
    // Everything but the snapshots first, which then let go of theirs.
    if ((error = vflush(mp, 0, flags | FLUSH_SKIP_SYSTEM, td)) != 0) return error;
    ffs_snapshot_unmount(mp);
    // The second pass closes the snapshot vnodes even if something still refers to them, whatever
    // the caller asked for.
    flags |= FLUSH_FORCE;
  }
  error = vflush(mp, 0, flags, td);
  if (error != 0) return error;
  (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
  // The device comes last: flushing the files dirties inode, map and indirect blocks, which are
  // buffers of the device vnode.
  error = VOP_FSYNC(devvp, MNT_WAIT, td);
  (void)VOP_UNLOCK(devvp, 0, td);
  return error;
}

namespace {

// Rereads a read-only volume an outside checker changed: the superblock,
// the summaries and every inode in use.
int ffs_reload(struct mount *mp, struct thread *td) {
  // Memory is replaced by what the disk holds, so any change not yet written would be lost. Only a
  // read-only mount has none.
  if ((mp->mnt_flag & MF_READ_ONLY) == 0) return EINVAL;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct vnode *devvp = ump->um_devvp;
  struct fs *fs = ump->um_fs;
  (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
  // Cached device blocks predate the checker's changes. They have to go before the first bread
  // below, which would otherwise return the old contents.
  if (vinvalbuf(devvp, 0, td, 0, 0) != 0) panic("ffs_reload: dirty1");
  (void)VOP_UNLOCK(devvp, 0, td);

  struct buf *bp;
  int error = bread(devvp, btodb(fs->fs_sblockloc), fs->fs_sbused, nullptr, &bp);
  if (error != 0) {
    brelse(bp);
    return error;
  }
  auto *newfs = reinterpret_cast<struct fs *>(bp->b_data);
  bool magic = newfs->fs_magicnum == FS_UFS1_MAGIC || newfs->fs_magicnum == FS_UFS2_MAGIC;
  // The summary allocation was sized for the mounted layout: a superblock
  // that changed it, or the superblock's own size, is not taken.
  if (!magic || newfs->fs_blksize < FS_MINBSIZE || newfs->fs_blksize > FS_MAXBSIZE ||
      newfs->fs_sumsize != fs->fs_sumsize || newfs->fs_ngroups != fs->fs_ngroups ||
      newfs->fs_sbused != fs->fs_sbused) {
    brelse(bp);
    return EIO;
  }
  // The memory-only words stay those of the mounted copy.
  uint32_t memwords[4] = {fs->fs_dirsinrow, fs->fs_sumarray, fs->fs_maxclusterpergroup, fs->fs_activegroups};
  uint8_t mountpath[MAXMNTLEN];
  memcpy(mountpath, fs->fs_mountpath, sizeof(mountpath));
  int64_t sblockloc = fs->fs_sblockloc;
  // The new superblock is completed and checked in this separate copy. A refused layout leaves the
  // mounted one untouched, and other code never sees a half-converted state.
  struct fs candidate;
  memcpy(&candidate, newfs, sizeof(candidate));
  brelse(bp);
  candidate.fs_readonly = 1;
  candidate.fs_sblockloc = sblockloc;
  candidate.fs_dirsinrow = memwords[0];
  candidate.fs_sumarray = memwords[1];
  candidate.fs_maxclusterpergroup = memwords[2];
  candidate.fs_activegroups = memwords[3];
  memcpy(candidate.fs_mountpath, mountpath, sizeof(mountpath));
  uint64_t saved = 0;
  // The block just read is in its disk form, so the conversion done at mount has to be repeated,
  // including the value that ffs_oldfscompat_write must later put back for UFS1.
  ffs_oldfscompat_read(&candidate, sblockloc, &saved, bigcgs != 0);
  // The layout the rest of the mount relies on must hold as at mount.
  if ((error = ffs_sbcheck_layout(&candidate)) != 0) return EIO;
  memcpy(fs, &candidate, sizeof(candidate));
  ump->um_savedmaxfilesize = saved;
  mp->mnt_maxsymlinklen = uint32_t(fs->fs_maxshortlink > 0 ? fs->fs_maxshortlink : 0);
  if (fs->fs_pendingsectors != 0 || fs->fs_pendinginos != 0) {
    printf("%s: reload pending error: blocks %jd files %d\n", mount_path(fs), intmax_t(fs->fs_pendingsectors),
           fs->fs_pendinginos);
    fs->fs_pendingsectors = 0;
    fs->fs_pendinginos = 0;
  }

  // The summaries, into the allocation they already have.
  for (int64_t i = 0; i < fs->fs_sumsize; i += fs->fs_blksize) {
    // The same pieces as in read_summaries. The total is known to fit because a superblock with a
    // different fs_sumsize was refused above.
    int len = fs->fs_blksize;
    if (fs->fs_sumsize - i < len) len = int(fragroundup(fs, fs->fs_sumsize - i));
    if ((error = bread(devvp, fsbtodb(fs, fs->fs_sumaddr + numfrags(fs, i)), len, nullptr, &bp)) != 0) {
      brelse(bp);
      return error;
    }
    int64_t n = len < fs->fs_sumsize - i ? len : fs->fs_sumsize - i;
    memcpy(reinterpret_cast<uint8_t *>(ump->um_csp) + i, bp->b_data, size_t(n));
    brelse(bp);
  }
  if (fs->fs_clustersumlen > 0 && ump->um_maxcluster != nullptr)
    for (int g = 0; g < fs->fs_ngroups; ++g) ump->um_maxcluster[g] = fs->fs_clustersumlen;

  // Every inode in use, from its block.
  struct vnode *vp, *mvp;
  MNT_ILOCK(mp);
loop:
  MNT_VNODE_FOREACH(vp, mp, mvp) {
    VI_LOCK(vp);
    if (vp->v_iflag & VI_DOOMED) {
      VI_UNLOCK(vp);
      continue;
    }
    MNT_IUNLOCK(mp);
    // The vnode interlock is passed to vget, which releases it. The mount interlock had to be
    // dropped for the sleep, so after a failure the list position cannot be relied on: the marker
    // is removed and the walk starts over. Loading an inode twice does no harm.
    if (vget(vp, LK_EXCLUSIVE | LK_INTERLOCK, td) != 0) {
      MNT_ILOCK(mp);
      MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, mvp);
      goto loop;
    }
    if (vinvalbuf(vp, 0, td, 0, 0) != 0) panic("ffs_reload: dirty2");
    struct inode *ip = VTOI(vp);
    if ((error = bread(devvp, fsbtodb(fs, ino_to_fsba(fs, ip->i_number)), fs->fs_blksize, nullptr, &bp)) != 0) {
      brelse(bp);
      vput(vp);
      // The marker vnode sits in the mount's list and can be removed only under the mount
      // interlock, hence taking the lock just to leave.
      MNT_ILOCK(mp);
      MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, mvp);
      MNT_IUNLOCK(mp);
      return error;
    }
    ffs_load_inode(bp, ip, fs, ip->i_number);
    // With no writes pending on a read-only volume, the effective link count equals the one on
    // disk.
    ip->i_effnlink = ip->i_nlink;
    brelse(bp);
    vput(vp);
    MNT_ILOCK(mp);
  }
  MNT_IUNLOCK(mp);
  return 0;
}

// Read-write to read-only: everything written, the volume marked clean.
int ffs_downgrade(struct mount *mp, struct thread *td) {
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  struct mount *wmp = mp;
  int error = vn_start_write(nullptr, &wmp, WS_WAIT);
  if (error != 0) return error;
  // ffs_sync writes what is dirty; the flush then closes files open for writing. Without MF_FORCE
  // a file still open for writing makes it fail, and the volume stays read-write.
  if ((error = ffs_sync(mp, MNT_WAIT, td)) != 0 ||
      (error = ((mp->mnt_flag & MF_SOFTDEP) ? softdep_flushfiles : ffs_flushfiles)(
           mp, FLUSH_WRITE_CLOSE | ((mp->mnt_flag & MF_FORCE) ? FLUSH_FORCE : 0), td)) != 0) {
    vn_finished_write(wmp);
    MNT_ILOCK(mp);
    // ffs_mount sets MF_READ_ONLY as soon as it sees "ro", before this runs. A failed downgrade
    // has to take it back so that the flag agrees with fs_readonly.
    mp->mnt_flag &= ~MF_READ_ONLY;
    MNT_IUNLOCK(mp);
    return error;
  }
  if (fs->fs_pendingsectors != 0 || fs->fs_pendinginos != 0) {
    printf("%s: %s: blocks %jd files %d\n", mount_path(fs), "update error", intmax_t(fs->fs_pendingsectors),
           fs->fs_pendinginos);
    fs->fs_pendingsectors = 0;
    fs->fs_pendinginos = 0;
  }
  // A volume that was mounted unclean, or that needs a check, keeps a clean flag of 0: an orderly
  // downgrade does not repair it, and only a checker may declare it clean.
  if ((fs->fs_flagword & (SBF_UNCLEAN | SBF_NEEDSCHECK)) == 0) fs->fs_cleanflag = 1;
  // The superblock must go out while the consumer still has write access and fs_readonly is still
  // 0; both change only after the write has succeeded.
  if ((error = ffs_sbupdate(ump, MNT_WAIT, 0)) != 0) {
    fs->fs_readonly = 0;
    fs->fs_cleanflag = 0;
    vn_finished_write(wmp);
    MNT_ILOCK(mp);
    mp->mnt_flag &= ~MF_READ_ONLY;
    MNT_IUNLOCK(mp);
    return error;
  }
  vn_finished_write(wmp);
  (void)g_vfs_topology_call([&] { return g_access(ump->um_cp, 0, -1, 0); });
  fs->fs_readonly = 1;
  MNT_ILOCK(mp);
  mp->mnt_flag |= MF_READ_ONLY;
  MNT_IUNLOCK(mp);
  return 0;
}

// Read-only to read-write, by the clean-flag rules of a mount.
int ffs_upgrade(struct mount *mp, struct thread *td) {
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  struct vnode *devvp = ump->um_devvp;
  int error;
  // Anyone but the superuser needs read and write permission on the device node, since the earlier
  // read-only mount asked only for reading.
  if (suser(td) != 0) {
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
    error = VOP_ACCESS(devvp, VREAD | VWRITE, td->td_ucred, td);
    (void)VOP_UNLOCK(devvp, 0, td);
    if (error != 0) return error;
  }
  fs->fs_flagword &= ~SBF_UNCLEAN;
  // A read-only mount let an unclean volume through whatever its state, so the question is asked
  // again here without that exception: only force, or soft updates without a needed check, opens
  // it for writing.
  if (fs->fs_cleanflag == 0) {
    fs->fs_flagword |= SBF_UNCLEAN;
    if ((mp->mnt_flag & MF_FORCE) ||
        ((fs->fs_flagword & SBF_NEEDSCHECK) == 0 && (fs->fs_flagword & SBF_SOFTDEP))) {
      printf("WARNING: %s was not %s\n", mount_path(fs), "properly dismounted");
    } else {
      printf("WARNING: R/W mount of %s denied.  Filesystem is not clean - run fsck\n", mount_path(fs));
      return EPERM;
    }
  }
  struct g_consumer *cp = ump->um_cp;
  // Write access always goes up by one. Exclusive access is added only if it is not held: an
  // ordinary read-only mount still has it and adds 0, while a root volume gave it up in
  // ffs_mountfs and adds 1.
  error = g_vfs_topology_call([&] { return g_access(cp, 0, 1, cp->ace == 0 ? 1 : 0); });
  if (error != 0) return error;
  struct mount *wmp = mp;
  if ((error = vn_start_write(nullptr, &wmp, WS_WAIT)) != 0) return error;
  fs->fs_readonly = 0;
  MNT_ILOCK(mp);
  mp->mnt_flag &= ~MF_READ_ONLY;
  if (fs->fs_flagword & SBF_ACLS) mp->mnt_flag |= MF_ACLS;
  MNT_IUNLOCK(mp);
  // As at mount, the cleared flag is on disk before soft updates and snapshots start.
  fs->fs_cleanflag = 0;
  error = ffs_sbupdate(ump, MNT_WAIT, 0);
  if (error == 0 && (fs->fs_flagword & SBF_SOFTDEP))
    error = softdep_mount(ump->um_devvp, mp, fs, td->td_ucred);
  if (error == 0 && fs->fs_snapinos[0] != 0) ffs_snapshot_mount(mp);
  vn_finished_write(wmp);
  return error;
}

int ffs_mount(struct mount *mp, struct thread *td) {
  mount_option_list *opts = mp->mnt_optnew;
  if (vfs_filteropt(opts, ffs_opts) != 0) return EINVAL;
  // An update names its device (or, asking for a snapshot, its file) too.
  int error;
  char *from = vfs_getopts(opts, "from", &error);
  if (error != 0 || from == nullptr) return EINVAL;
  if (has_opt(opts, "ro") || has_opt(opts, "rdonly")) {
    MNT_ILOCK(mp);
    mp->mnt_flag |= MF_READ_ONLY;
    MNT_IUNLOCK(mp);
  }
  if (mp->mnt_flag & MF_UPDATE) {
    struct ufsmount *ump = VFSTOUFS(mp);
    struct fs *fs = ump->um_fs;
    // "rw" (or "noro") asks for writing, "ro" for reading only; without
    // either the mount's flag says which the update keeps.
    bool opt_rw = has_opt(opts, "rw") || has_opt(opts, "noro");
    bool want_ro = !opt_rw && (has_opt(opts, "ro") || has_opt(opts, "rdonly") || (mp->mnt_flag & MF_READ_ONLY));
    if (fs->fs_readonly == 0 && want_ro) {
      if ((error = ffs_downgrade(mp, td)) != 0) return error;
    }
    // Reload stands between the two changes of mode because ffs_reload refuses a mount without
    // MF_READ_ONLY: a downgrade has just set that flag, and an upgrade would clear it.
    if (mp->mnt_flag & MF_RELOAD) {
      if ((error = ffs_reload(mp, td)) != 0) return error;
    }
    if (fs->fs_readonly != 0 && !want_ro) {
      if ((error = ffs_upgrade(mp, td)) != 0) return error;
    }
    // Soft updates leave no room for asynchronous writes.
    MNT_ILOCK(mp);
    if (mp->mnt_flag & MF_SOFTDEP) mp->mnt_flag &= ~MF_ASYNC;
    if (fs->fs_flagword & SBF_ACLS) mp->mnt_flag |= MF_ACLS;
    MNT_IUNLOCK(mp);
    void *exp;
    int len;
    // The first word of the record tells whether there is an export request. ffs_cmount passes a
    // record on every call, so one that starts with zero has to fall through to the other steps.
    if (vfs_getopt(opts, "export", &exp, &len) == 0 && len == static_cast<int>(sizeof(struct export_args)) &&
        *static_cast<uint32_t *>(exp) != 0)
      return vfs_export(mp, static_cast<struct export_args *>(exp));
    // Here "from" names the snapshot file to create, not a device, so this must return before the
    // device lookup below.
    if (mp->mnt_flag & MF_SNAPSHOT) return ffs_snapshot(mp, from);
  }
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF, SEG_SYS, from, td);
  if ((error = namei(&nd)) != 0) return error;
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *devvp = nd.ni_vp;
  if (!vn_isdisk(devvp, &error)) {
    vput(devvp);
    return error;
  }
  if (suser(td) != 0) {
    // Writing permission is demanded only if the mount will write. The vnode is still locked from
    // the lookup, so each failure here uses vput, not vrele.
    int accmode = VREAD;
    if ((mp->mnt_flag & MF_READ_ONLY) == 0) accmode |= VWRITE;
    if ((error = VOP_ACCESS(devvp, accmode, td->td_ucred, td)) != 0) {
      vput(devvp);
      return error;
    }
  }
  if (mp->mnt_flag & MF_UPDATE) {
    // An update cannot move the volume to another device.
    error = devvp->v_rdev != VFSTOUFS(mp)->um_devvp->v_rdev ? EINVAL : 0;
    vput(devvp);
    if (error != 0) return error;
  } else if ((error = ffs_mountfs(devvp, mp, td)) != 0) {  // unlocks the device
    // ffs_mountfs has already dropped the lock, so only the lookup's reference is left to give
    // back.
    vrele(devvp);
    return error;
  }
  vfs_mountedfrom(mp, from);
  return 0;
}

// The older call: its argument record becomes an option list.
int ffs_cmount(struct mntarg *ma, void *data, int flags, struct thread *) {
  if (data == nullptr) return EINVAL;
  struct ufs_args args;
  if (int error = copyin(data, &args, sizeof(args)); error != 0) return error;
  // The path is handed on as a user address and fetched by mount_argsu with kMaxPathLen as its
  // bound; it is not dereferenced here.
  ma = mount_argsu(ma, "from", reinterpret_cast<const void *>(uintptr_t(args.fspec)), kMaxPathLen);
  ma = mount_arg(ma, "export", &args.export_, sizeof(args.export_));
  return kernel_mount(ma, static_cast<uint32_t>(flags));
}

int ffs_unmount(struct mount *mp, int mntflags, struct thread *td) {
  int flags = (mntflags & MF_FORCE) ? FLUSH_FORCE : 0;
  int error = (mp->mnt_flag & MF_SOFTDEP) ? softdep_flushfiles(mp, flags, td) : ffs_flushfiles(mp, flags, td);
  if (error != 0) return error;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  UFS_LOCK(ump);
  if (fs->fs_pendingsectors != 0 || fs->fs_pendinginos != 0) {
    printf("%s: unmount pending error: blocks %jd files %d\n", mount_path(fs), intmax_t(fs->fs_pendingsectors),
           fs->fs_pendinginos);
    fs->fs_pendingsectors = 0;
    fs->fs_pendinginos = 0;
  }
  UFS_UNLOCK(ump);
  // Only a writable volume gets its superblock written. If that fails, the flag returns to 0 and
  // the mount stays whole, with its device open, so that the unmount can be tried again.
  if (fs->fs_readonly == 0) {
    if ((fs->fs_flagword & (SBF_UNCLEAN | SBF_NEEDSCHECK)) == 0) fs->fs_cleanflag = 1;
    if ((error = ffs_sbupdate(ump, MNT_WAIT, 0)) != 0) {
      fs->fs_cleanflag = 0;
      return error;
    }
  }
  struct vnode *devvp = ump->um_devvp;
  // The device is closed and the reference taken over at mount is dropped before ump is freed,
  // because um_cp and um_devvp are kept in it.
  g_vfs_close_giant(ump->um_cp, td);
  vrele(devvp);
  free_ufsmount(ump);
  mp->mnt_data = nullptr;
  MNT_ILOCK(mp);
  mp->mnt_flag &= ~MF_LOCAL;
  MNT_IUNLOCK(mp);
  return 0;
}

int ffs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *) {
  return ffs_vget(mp, UFS_ROOTINO, flags != 0 ? flags : LK_EXCLUSIVE, vpp);
}

int ffs_statfs(struct mount *mp, struct statfs *sbp, struct thread *) {
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  if (fs->fs_magicnum != FS_UFS1_MAGIC && fs->fs_magicnum != FS_UFS2_MAGIC) panic("ffs_statfs");
  sbp->f_version = kStatfsVersion;
  sbp->f_bsize = uint64_t(fs->fs_fragsize);
  sbp->f_iosize = uint64_t(fs->fs_blksize);
  sbp->f_blocks = uint64_t(fs->fs_ndatafrags);
  // Pending space is counted in sectors and reported in fragments. With 4 sectors to a fragment
  // the shift is 2, so 40 sectors become 10 fragments.
  int64_t pending = fs->fs_pendingsectors >> fs->fs_fragtosector;
  sbp->f_bfree = uint64_t(fs->fs_totals.sum_freeblks * fs->fs_fpb + fs->fs_totals.sum_freefrags + pending);
  // The reserve comes off what ordinary users see. With 100 free blocks of 8 fragments, 20 loose
  // fragments and 10 pending, 830 are free; with 10000 data fragments and an 8 percent reserve of
  // 800, 30 are available. The result goes negative once the reserve is being used, so it is not
  // cast to unsigned like its neighbours.
  sbp->f_bavail = (fs->fs_totals.sum_freeblks << fs->fs_fpbshift) + fs->fs_totals.sum_freefrags -
                  fs->fs_ndatafrags * fs->fs_reservepct / 100 + pending;
  sbp->f_files = uint64_t(int64_t(fs->fs_ngroups) * fs->fs_inospergroup - UFS_ROOTINO);
  sbp->f_ffree = fs->fs_totals.sum_freeinos + fs->fs_pendinginos;
  sbp->f_namemax = UFS_MAXNAMLEN;
  return 0;
}

// Quotas are not configured on any volume.
int ufs_quotactl(struct mount *, int, uid_t, void *, struct thread *) { return EOPNOTSUPP; }

int ffs_extattrctl(struct mount *mp, int cmd, struct vnode *filename_vp, int attrnamespace, const char *attrname,
                   struct thread *td) {
  return vfs_stdextattrctl(mp, cmd, filename_vp, attrnamespace, attrname, td);
}

int ffs_sync(struct mount *mp, int waitfor, struct thread *td) {
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  if (fs->fs_modified && fs->fs_readonly) {
    printf("fs = %s\n", mount_path(fs));
    panic("ffs_sync: rofs mod");
  }
  // A suspension is a waiting sync that also has to leave the volume idle and then mark it
  // suspended.
  bool suspend = waitfor == MNT_SUSPEND;
  if (suspend) waitfor = MNT_WAIT;
  int lockreq = LK_EXCLUSIVE | LK_NOWAIT;
  if (waitfor == MNT_WAIT) lockreq = LK_EXCLUSIVE;
  // LK_SLEEPFAIL makes vget fail after it had to sleep, even if the lock is free by then, because
  // the vnode may have changed meanwhile. Together with ENOENT that restarts the walk; a vnode
  // merely busy under LK_NOWAIT is skipped.
  lockreq |= LK_INTERLOCK | LK_SLEEPFAIL;
  int allerror = 0;
  struct vnode *devvp = ump->um_devvp;
  int suspended = 0;
loop:
  // What a suspension compares against once the device is idle.
  MNT_ILOCK(mp);
  int secondary_writes = mp->mnt_secondary_writes;
  int secondary_accwrites = int(mp->mnt_secondary_accwrites);
  MNT_IUNLOCK(mp);
  int softdep_deps = 0, softdep_accdeps = 0;
  softdep_get_depcounts(mp, &softdep_deps, &softdep_accdeps);
  {
    struct vnode *vp, *mvp;
    MNT_ILOCK(mp);
    MNT_VNODE_FOREACH(vp, mp, mvp) {
      VI_LOCK(vp);
      struct inode *ip = VTOI(vp);
      // A vnode with neither inode changes nor dirty buffers is passed over under its interlock,
      // which spares most of the list a full lock.
      if ((vp->v_iflag & VI_DOOMED) || vp->v_type == VNON || ip == nullptr ||
          ((ip->i_flag & (IN_ACCESS | IN_CHANGE | IN_MODIFIED | IN_UPDATE)) == 0 && vp->v_bufobj.bo_dirty.bv_cnt == 0)) {
        VI_UNLOCK(vp);
        continue;
      }
      MNT_IUNLOCK(mp);
      int error = vget(vp, lockreq, td);
      if (error != 0) {
        MNT_ILOCK(mp);
        if (error == ENOENT || error == ENOLCK) {
          MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, mvp);
          MNT_IUNLOCK(mp);
          goto loop;
        }
        continue;
      }
      // One failing file does not stop the others from being written; the last error seen is the
      // one returned.
      if ((error = ffs_syncvnode(vp, waitfor)) != 0) allerror = error;
      vput(vp);
      MNT_ILOCK(mp);
    }
    MNT_IUNLOCK(mp);
  }
  // Work that waited for the writes just made may now run and dirty more.
  if (waitfor == MNT_WAIT && (mp->mnt_flag & MF_SOFTDEP)) {
    int count;
    int error = softdep_flushworklist(mp, &count, td);
    if (error != 0) allerror = error;
    if (error == 0 && count != 0) goto loop;
  }
  if (waitfor != MNT_LAZY) {
    BO_LOCK(&devvp->v_bufobj);
    bool busy = devvp->v_bufobj.bo_numoutput > 0 || devvp->v_bufobj.bo_dirty.bv_cnt > 0;
    BO_UNLOCK(&devvp->v_bufobj);
    if (busy) {
      (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
      int error = VOP_FSYNC(devvp, waitfor, td);
      (void)VOP_UNLOCK(devvp, 0, td);
      if (error != 0) allerror = error;
      // Writing the device's buffers can complete dependencies and dirty files again, so a waiting
      // sync makes another pass. A suspension thus reaches the branch below only when a pass finds
      // the device with no output or dirty buffers.
      if (error == 0 && waitfor == MNT_WAIT) goto loop;
    } else if (suspend) {
      // Soft-updates work or secondary writes that appeared meanwhile mean
      // another pass; a volume without soft updates waits for its secondary
      // writes the same way (its dependency counts stay 0).
      BO_LOCK(&devvp->v_bufobj);
      // The counts taken at the start of this pass are compared with the present ones. The buffer
      // object's lock is held on entry and not released here, so the call must give it up.
      if (softdep_check_suspend(mp, devvp, softdep_deps, softdep_accdeps, secondary_writes, secondary_accwrites) !=
          0)
        goto loop;
      MNT_ILOCK(mp);
      mp->mnt_kern_flag |= MK_SUSPEND2 | MK_SUSPENDED;
      MNT_IUNLOCK(mp);
      suspended = 1;
    }
  } else if (suspend) {
    MNT_ILOCK(mp);
    mp->mnt_kern_flag |= MK_SUSPEND2 | MK_SUSPENDED;
    MNT_IUNLOCK(mp);
    suspended = 1;
  }
  if (fs->fs_modified != 0) {
    // The superblock follows the files and the device, so the totals it carries include the
    // changes made by this sync.
    if (int error = ffs_sbupdate(ump, waitfor, suspended); error != 0) allerror = error;
  }
  return allerror;
}

int ufs_fhtovp(struct mount *mp, const ufid *ufhp, struct vnode **vpp) {
  struct vnode *nvp;
  int error = VFS_VGET(mp, ufhp->ufid_ino, LK_EXCLUSIVE, &nvp);
  if (error != 0) {
    *vpp = nullptr;
    return error;
  }
  struct inode *ip = VTOI(nvp);
  // Inode numbers are reused, so the number alone does not identify a file. A free inode, another
  // generation or a file without links left means that the handle outlived its file.
  if (ip->i_mode == 0 || ip->i_gen != int64_t(ufhp->ufid_gen) || ip->i_effnlink <= 0) {
    vput(nvp);
    *vpp = nullptr;
    return ESTALE;
  }
  (void)vnode_create_vobject_off(nvp, ip->i_size, curthread);
  *vpp = nvp;
  return 0;
}

int ffs_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp) {
  ufid ufhp;
  memcpy(&ufhp, fhp, sizeof(ufhp));
  *vpp = nullptr;
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  uint32_t ino = ufhp.ufid_ino;
  // ffs_vget would accept numbers below the root inode and answer EINVAL for those past the end,
  // but a bad handle has to yield ESTALE. The product is formed in 64 bits so that many large
  // groups cannot overflow it.
  if (ino < UFS_ROOTINO || uint64_t(ino) >= uint64_t(fs->fs_ngroups) * uint32_t(fs->fs_inospergroup))
    return ESTALE;
  return ufs_fhtovp(mp, &ufhp, vpp);
}

int ffs_vptofh(struct vnode *vp, struct fid *fhp) {
  struct inode *ip = VTOI(vp);
  ufid ufhp = {kUfsFidLen, 0, ip->i_number, int32_t(ip->i_gen)};
  memcpy(fhp, &ufhp, sizeof(ufhp));
  return 0;
}

int ffs_vget_op(struct mount *mp, ino_t ino, int flags, struct vnode **vpp) {
  return ffs_vget(mp, uint64_t(ino), flags, vpp);
}

// The item zones are made once, when the type is registered, before any
// mount: made by a first mount, two first mounts at once could each make a
// set.
void make_item_zones() {
  // uma_inode is assigned last, so once it is set all three zones exist. ffs_uninit leaves them in
  // place, and a later ffs_init finds and keeps them.
  if (uma_inode != nullptr) return;
  uma_ufs1 =
      uma_zcreate("FFS1 dinode", sizeof(struct ufs1_dinode), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  uma_ufs2 =
      uma_zcreate("FFS2 dinode", sizeof(struct ufs2_dinode), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  uma_inode = uma_zcreate("FFS inode", sizeof(struct inode), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}

int ffs_init(struct vfsconf *) {
  make_item_zones();
  softdep_initialize();
  return ufs_init();
}

int ffs_uninit(struct vfsconf *) {
  int error = ufs_uninit();
  softdep_uninitialize();
  return error;
}

struct vfsops ufs_vfsops = {
    .vfs_mount = ffs_mount,
    .vfs_cmount = ffs_cmount,
    .vfs_unmount = ffs_unmount,
    .vfs_root = ffs_root,
    .vfs_quotactl = ufs_quotactl,
    .vfs_statfs = ffs_statfs,
    .vfs_sync = ffs_sync,
    .vfs_vget = ffs_vget_op,
    .vfs_fhtovp = ffs_fhtovp,
    .vfs_vptofh = ffs_vptofh,
    .vfs_init = ffs_init,
    .vfs_uninit = ffs_uninit,
    .vfs_extattrctl = ffs_extattrctl,
};

}  // namespace

// Reads an inode into a new vnode, or finds the vnode that holds it.
int ffs_vget(struct mount *mp, uint64_t ino64, int flags, struct vnode **vpp) {
  struct thread *td = curthread;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  *vpp = nullptr;
  if (ino64 >= uint64_t(fs->fs_ngroups) * uint32_t(fs->fs_inospergroup)) return EINVAL;
  uint32_t ino = uint32_t(ino64);
  // A vnode already in the hash is returned locked as the caller asked, and the disk is not read.
  int error = vfs_hash_get(mp, ino, flags, td, vpp, nullptr, nullptr);
  if (error != 0 || *vpp != nullptr) return error;
  // Making the vnode needs it exclusively.
  if ((flags & LK_TYPE_MASK) == LK_SHARED) flags = (flags & ~LK_TYPE_MASK) | LK_EXCLUSIVE;
  // The inode first, so that no vnode without its inode is ever seen.
  auto *ip = static_cast<struct inode *>(uma_zalloc(uma_inode, M_WAITOK | M_ZERO));
  struct vnode *vp;
  if ((error = getnewvnode("ufs", mp, fs_is_ufs2(fs) ? &ffs_vnodeops2 : &ffs_vnodeops1, &vp)) != 0) {
    // No on-disk copy is attached yet, and the zeroed allocation lets ffs_ifree see that.
    ffs_ifree(ump, ip);
    return error;
  }
  // Vnodes of this type may be locked recursively and shared; the cleared bit would otherwise turn
  // shared requests into exclusive ones.
  vp->v_lock.lk_flags = (vp->v_lock.lk_flags | LK_CANRECURSE) & ~LK_NOSHARE;
  vp->v_data = ip;
  vp->v_bufobj.bo_bsize = fs->fs_blksize;
  ip->i_vnode = vp;
  ip->i_fs = fs;
  ip->i_number = ino;
  struct vnode *other;
  // While this thread slept, another may have entered the same inode. Its vnode then comes back in
  // other and is returned in place of the new one. Only the winner goes on to take the device
  // reference and read the disk.
  error = vfs_hash_insert(vp, ino, flags, td, &other, nullptr, nullptr);
  if (error != 0 || other != nullptr) {
    *vpp = other;
    return error;
  }
  ip->i_ump = ump;
  vref(ump->um_devvp);  // dropped at reclaim
  struct buf *bp;
  error = bread(ump->um_devvp, fsbtodb(fs, ino_to_fsba(fs, ino)), fs->fs_blksize, nullptr, &bp);
  if (error != 0) {
    brelse(bp);
    vput(vp);
    return error;
  }
  if (fs_is_ufs2(fs))
    ip->i_din.din2 = static_cast<struct ufs2_dinode *>(uma_zalloc(uma_ufs2, M_WAITOK));
  else
    ip->i_din.din1 = static_cast<struct ufs1_dinode *>(uma_zalloc(uma_ufs1, M_WAITOK));
  ffs_load_inode(bp, ip, fs, ino);
  if (mp->mnt_flag & MF_SOFTDEP)
    softdep_load_inodeblock(ip);
  else
    ip->i_effnlink = ip->i_nlink;
  // The block holds neighbouring inodes that are likely to be wanted soon, so it is released in a
  // way that keeps it cached.
  bqrelse(bp);
  // Runs after the inode is loaded, since the vnode's type comes from its mode. It takes the
  // address of vp, so vp must be read again afterwards, as the final assignment does.
  if ((error = ufs_vinit(mp, fs_is_ufs2(fs) ? &ffs_fifoops2 : &ffs_fifoops1, &vp)) != 0) {
    vput(vp);
    return error;
  }
  if (ip->i_gen == 0) {
    // Adding 1 rules out zero, which marks an inode without a generation. On a read-only mount the
    // number lives only in memory: it is neither put into the on-disk copy nor marked for writing.
    ip->i_gen = arc4random() / 2 + 1;
    if ((mp->mnt_flag & MF_READ_ONLY) == 0) {
      ip->i_flag |= IN_MODIFIED;
      if (fs_is_ufs2(fs))
        ip->i_din.din2->di_gen = int32_t(ip->i_gen);
      else
        ip->i_din.din1->di_gen = int32_t(ip->i_gen);
    }
  }
  // The older UFS1 inode format keeps owner and group in another place, so the values from
  // load_fields are replaced.
  if (!fs_is_ufs2(fs) && fs->fs_v1_inodeformat < FS_UFS1_44INODEFMT) {
    ip->i_uid = ip->i_din.din1->di_kept4[0];
    ip->i_gid = ip->i_din.din1->di_kept4[1];
  }
  *vpp = vp;
  return 0;
}

void ffs_ifree(struct ufsmount *, struct inode *ip) {
  // A copy exists only once the inode was read, after i_fs was set.
  if (ip->i_din.din1 != nullptr) {
    if (!I_IS_UFS2(ip))
      uma_zfree(uma_ufs1, ip->i_din.din1);
    else
      uma_zfree(uma_ufs2, ip->i_din.din2);
  }
  uma_zfree(uma_inode, ip);
}

namespace {

// The fields the in-memory inode keeps its own copies of, from either
// variant's on-disk inode.
template <class Dinode>
void load_fields(struct inode *ip, Dinode *copy, const char *src) {
  // The whole on-disk inode is kept, not just the fields below, so the remaining ones are at hand
  // when it is written back.
  memcpy(copy, src, sizeof(*copy));
  ip->i_mode = copy->di_mode;
  ip->i_nlink = copy->di_nlink;
  ip->i_size = copy->di_size;
  ip->i_flags = copy->di_flags;
  ip->i_gen = copy->di_gen;  // widened with its sign
  ip->i_uid = copy->di_uid;
  ip->i_gid = copy->di_gid;
}

}  // namespace

void ffs_load_inode(struct buf *bp, struct inode *ip, struct fs *fs, uint32_t ino) {
  // bp must be the block that ino_to_fsba names for ino, and the on-disk copy must already be
  // allocated. With 256-byte inodes, 64 to a block, inode 130 is entry 2 and starts at byte 512.
  // Setting i_effnlink is left to the caller, because soft updates work it out differently.
  const char *src = bp->b_data + size_t(ino_to_fsbo(fs, ino)) * size_t(fs_inode_size(fs));
  if (fs_is_ufs2(fs))
    load_fields(ip, ip->i_din.din2, src);
  else
    load_fields(ip, ip->i_din.din1, src);
}

// The type number of -1 leaves the choice to the kernel, which assigns one when the type is
// registered.
struct vfsconf ufs_vfsconf = {
    .vfc_version = VFS_VERSION,
    .vfc_name = "ufs",
    .vfc_vfsops = &ufs_vfsops,
    .vfc_typenum = -1,
    .vfc_flags = 0,
};

namespace {
moduledata_t ufs_mod = {"ufs", vfs_modevent, &ufs_vfsconf};
}  // namespace
// At this stage of startup, or when the module is loaded, vfs_modevent registers ufs_vfsconf; that
// runs ffs_init, so the zones exist before the first mount.
DECLARE_MODULE(ufs, ufs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
