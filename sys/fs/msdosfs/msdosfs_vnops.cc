// The vnode operations of FAT files and directories: reading and writing
// through one-cluster buffers, attributes as far as FAT can hold them,
// creation, removal and rename of entries, directory listings with their
// cookies, and the mapping of file clusters onto the device.

#include "fs/msdosfs/denode.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "vm/vm_extern.h"

namespace {

constexpr uint32_t kEntrySize = sizeof(struct direntry);
constexpr uint64_t kFileSizeMax = 0xffffffffu;  // sizes are 32 bits on the medium
// The opposite sense of the FAT archive bit: ATTR_ARCHIVE means changed since the last backup, so
// the flag shows when that bit is clear.
constexpr uint32_t SF_ARCHIVED = 0x00010000;
constexpr uint32_t SF_SETTABLE = 0xffff0000;
constexpr uint16_t S_IWUSR = 0200;
constexpr int kPcLinkMax = 1, kPcNameMax = 4, kPcPathMax = 5, kPcChownRestricted = 7, kPcNoTrunc = 8;

// "." and ".." of a new directory.
constexpr uint8_t kDotNames[2][11] = {{'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
                                      {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};

// The sentinel is narrowed to the field's 32 bits before comparing; against the wide value an
// unset unsigned field would not match.
bool given32(uint32_t v) { return v != static_cast<uint32_t>(VA_NOVALUE); }
bool given_time(const struct utimespec &t) { return t.tv_sec != VA_NOVALUE; }

struct utimespec user_time(const struct timespec &t) {
  return {static_cast<int32_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec)};
}
struct timespec kernel_time(const struct utimespec &t) { return {t.tv_sec, t.tv_nsec}; }

// The root has two spellings: MSDOSFSROOT for the fixed area, and on FAT32 also the cluster number
// from the boot sector.
bool is_root_dir(const msdosfs_node *dep) {
  const msdosfs_volume *pmp = dep->de_pmp;
  return dep->de_StartCluster == MSDOSFSROOT || (FAT32(pmp) && dep->de_StartCluster == pmp->pm_rootdirblk);
}

bool ronly(struct vnode *vp) { return (vp->v_mount->mnt_flag & MF_READ_ONLY) != 0; }

// File numbers of a directory, by the block of its first cluster.
uint32_t dir_fileno(const msdosfs_volume *pmp, uint32_t cn) {
  // With 512-byte sectors there are 16 entries in each, so a directory at block 100 gets 1600. The
  // fixed root has no cluster and gets 1. Both spellings of a FAT32 root give the same number.
  uint32_t dirsperblk = pmp->pm_BytesPerSec / kEntrySize;
  if (cn == MSDOSFSROOT) return FAT32(pmp) ? cntobn(pmp, pmp->pm_rootdirblk) * dirsperblk : 1;
  return cntobn(pmp, cn) * dirsperblk;
}

// The "." and ".." entries at the start of a new directory's cluster.
void fill_dot_entries(struct direntry *den, const msdosfs_node *ndp, uint32_t self, uint32_t parent) {
  const msdosfs_volume *pmp = ndp->de_pmp;
  for (int i = 0; i < 2; i++) {
    memcpy(den[i].deName, kDotNames[i], 11);
    den[i].deAttributes = ATTR_DIRECTORY;
    den[i].deCHundredth = ndp->de_CHun;
    putushort(den[i].deCTime, ndp->de_CTime);
    putushort(den[i].deCDate, ndp->de_CDate);
    putushort(den[i].deADate, ndp->de_ADate);
    putushort(den[i].deMTime, ndp->de_MTime);
    putushort(den[i].deMDate, ndp->de_MDate);
    uint32_t cn = i == 0 ? self : parent;
    // The number is split over two 16-bit fields: cluster 0x12345 is stored as 0x2345 here and 0x1
    // in the high half, which is written on FAT32 alone.
    putushort(den[i].deStartCluster, cn);
    if (FAT32(pmp)) putushort(den[i].deHighClust, cn >> 16);
  }
}

// A parent's cluster as a ".." entry records it.
uint32_t dotdot_cluster(const msdosfs_node *pdep) {
  const msdosfs_volume *pmp = pdep->de_pmp;
  uint32_t pcl = pdep->de_StartCluster;
  // The root is recorded as MSDOSFSROOT in "..", even on FAT32 where it has a real cluster.
  if (FAT32(pmp) && pcl == pmp->pm_rootdirblk) pcl = MSDOSFSROOT;
  return pcl;
}

// The fixed root can't grow. A slot offset at or past its size means that the preceding lookup
// found no free slot. Other directories can be extended, so they never count as full here.
bool fixed_root_full(const msdosfs_node *pdep) {
  return pdep->de_StartCluster == MSDOSFSROOT && pdep->de_fndoffset >= pdep->de_FileSize;
}

// ---- creation and removal ----------------------------------------------------------

int msdosfs_create(struct vop_create_args *ap) {
  // The new entry is composed in a node on the stack, which createde writes into the parent and
  // turns into a real node. The parent's slot fields must still be those left by the lookup of
  // this name.
  struct componentname *cnp = ap->a_cnp;
  msdosfs_node *pdep = VTODE(ap->a_dvp);
  if (fixed_root_full(pdep)) return ENOSPC;
  msdosfs_node ndirent = {};
  ndirent.de_pmp = pdep->de_pmp;
  if (int error = uniqdosname(pdep, cnp, ndirent.de_Name); error != 0) return error;
  // FAT can record just the owner's write bit: mode 0644 gives a plain archive entry, 0444 adds
  // the read-only attribute.
  ndirent.de_Attributes = (ap->a_vap->va_mode & S_IWUSR) ? ATTR_ARCHIVE : ATTR_ARCHIVE | ATTR_READONLY;
  ndirent.de_dev = pdep->de_dev;
  ndirent.de_flag = DN_ACCESS | DN_CREATE | DN_UPDATE;
  msdosfs_detimes(&ndirent);
  msdosfs_node *dep;
  if (int error = createde(&ndirent, pdep, &dep, cnp); error != 0) return error;
  *ap->a_vpp = DETOV(dep);
  return 0;
}

int msdosfs_mkdir(struct vop_mkdir_args *ap) {
  struct componentname *cnp = ap->a_cnp;
  msdosfs_node *pdep = VTODE(ap->a_dvp);
  msdosfs_volume *pmp = pdep->de_pmp;
  if (fixed_root_full(pdep)) return ENOSPC;
  uint32_t newcluster;
  // The cluster is marked as the end of its chain at once, so the new directory is a valid chain
  // of one. From here on each failure must free it.
  int error = clusteralloc(pmp, 0, 1, CLUST_EOFE, &newcluster, nullptr);
  if (error != 0) return error;

  msdosfs_node ndirent = {};
  ndirent.de_pmp = pmp;
  ndirent.de_flag = DN_ACCESS | DN_CREATE | DN_UPDATE;
  msdosfs_detimes(&ndirent);
  // No read is needed, since the whole cluster is cleared and written.
  struct buf *bp = getblk(pmp->pm_devvp, cntobn(pmp, newcluster), int(pmp->pm_bpcluster), 0, 0, 0);
  memset(bp->b_data, 0, pmp->pm_bpcluster);
  fill_dot_entries(reinterpret_cast<struct direntry *>(bp->b_data), &ndirent, newcluster, dotdot_cluster(pdep));
  // The directory's contents reach the device before its entry is created, so the parent never
  // names a cluster holding old data.
  if ((error = bwrite(bp)) == 0 && (error = uniqdosname(pdep, cnp, ndirent.de_Name)) == 0) {
    ndirent.de_Attributes = ATTR_DIRECTORY;
    ndirent.de_LowerCase = 0;
    ndirent.de_StartCluster = newcluster;
    // FAT records a size of 0 for directories; their length follows from the cluster chain.
    ndirent.de_FileSize = 0;
    ndirent.de_dev = pdep->de_dev;
    msdosfs_node *dep;
    if ((error = createde(&ndirent, pdep, &dep, cnp)) == 0) {
      *ap->a_vpp = DETOV(dep);
      return 0;
    }
  }
  (void)clusterfree(pmp, newcluster, nullptr);
  return error;
}

int msdosfs_mknod(struct vop_mknod_args *) { return EINVAL; }
int msdosfs_link(struct vop_link_args *) { return EOPNOTSUPP; }
int msdosfs_symlink(struct vop_symlink_args *) { return EOPNOTSUPP; }

int msdosfs_remove(struct vop_remove_args *ap) {
  if (ap->a_vp->v_type == VDIR) return EPERM;
  return removede(VTODE(ap->a_dvp), VTODE(ap->a_vp));
}

int msdosfs_rmdir(struct vop_rmdir_args *ap) {
  struct vnode *vp = ap->a_vp, *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct thread *td = cnp->cn_thread;
  msdosfs_node *ip = VTODE(vp), *dp = VTODE(dvp);
  // DN_RENAME marks a directory that msdosfs_rename is moving; removing it now would pull it from
  // under the rename.
  if (!dosdirempty(ip) || (ip->de_flag & DN_RENAME)) return ENOTEMPTY;
  int error = removede(dp, ip);
  if (error != 0) return error;
  cache_purge(dvp);
  (void)VOP_UNLOCK(dvp, 0, td);
  // Clusters are freed after the entry is gone, so no entry points at space that may be reused.
  // The parent is unlocked meanwhile and locked again before returning, as the caller expects.
  error = detrunc(ip, 0, IOF_SYNC, cnp->cn_cred, td);
  cache_purge(vp);
  (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
  return error;
}

// ---- rename --------------------------------------------------------------------------

// What a rename holds, so that each lock and reference goes exactly once.
struct rename_state {
  // The initial values describe what the caller hands over: four references (tvp may be null),
  // with tdvp and tvp locked.
  struct vnode *fdvp, *fvp, *tdvp, *tvp;  // tvp: referenced and locked while set
  bool fvp_locked = false, fdvp_locked = false, tdvp_locked = true;
  bool fdvp_ref = true, tdvp_ref = true;
  msdosfs_node *marked = nullptr;  // the directory carrying DN_RENAME

  // Every return of msdosfs_rename passes through here. The flags must therefore be changed
  // together with each lock or reference taken or dropped. fvp's own reference is held to the end,
  // so it has no flag.
  int finish(int error, struct thread *td) {
    if (fvp_locked) (void)VOP_UNLOCK(fvp, 0, td);
    if (tvp != nullptr) vput(tvp);
    if (fdvp_locked) (void)VOP_UNLOCK(fdvp, 0, td);
    if (tdvp_locked) (void)VOP_UNLOCK(tdvp, 0, td);
    if (marked != nullptr) marked->de_flag &= ~static_cast<u_long>(DN_RENAME);
    if (tdvp_ref) vrele(tdvp);
    if (fdvp_ref) vrele(fdvp);
    vrele(fvp);
    return error;
  }
};

bool is_dot(const struct componentname *cnp) { return cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.'; }

// Moves an entry by writing the new one and then removing the old. In between, locks are dropped
// and both names may be looked up again, so what was learned before a relookup must be fetched or
// checked anew.
int msdosfs_rename(struct vop_rename_args *ap) {
  struct componentname *fcnp = ap->a_fcnp, *tcnp = ap->a_tcnp;
  struct thread *td = fcnp->cn_thread;
  rename_state rs{ap->a_fdvp, ap->a_fvp, ap->a_tdvp, ap->a_tvp};

  if (rs.fvp->v_mount != rs.tdvp->v_mount || (rs.tvp != nullptr && rs.fvp->v_mount != rs.tvp->v_mount))
    return rs.finish(EXDEV, td);
  // Both names lead to the same file, so there is nothing to move.
  if (rs.tvp == rs.fvp) return rs.finish(0, td);

  int error = vn_lock(rs.fvp, LK_EXCLUSIVE, td);
  if (error != 0) return rs.finish(error, td);
  rs.fvp_locked = true;
  msdosfs_node *ip = VTODE(rs.fvp);
  msdosfs_volume *pmp = ip->de_pmp;
  bool doingdirectory = (ip->de_Attributes & ATTR_DIRECTORY) != 0;
  if (doingdirectory) {
    // Refuses to move "." or "..", a directory named as its own parent, and one that another
    // rename is already moving.
    if (is_dot(fcnp) || VTODE(rs.fdvp) == ip || (fcnp->cn_flags & CN_IS_DOTDOT) || (tcnp->cn_flags & CN_IS_DOTDOT) ||
        (ip->de_flag & DN_RENAME))
      return rs.finish(EINVAL, td);
    ip->de_flag |= DN_RENAME;
    rs.marked = ip;
  }

  msdosfs_node *dp = VTODE(rs.tdvp);
  msdosfs_node *xp = rs.tvp != nullptr ? VTODE(rs.tvp) : nullptr;
  // Keeps the slot found for the new name; a later lookup in the same directory overwrites these
  // fields.
  uint32_t to_diroffset = dp->de_fndoffset;
  int to_count = dp->de_fndcnt;
  // Write permission on the source counts just for a directory that changes parent, since its ".."
  // entry is then rewritten. In other cases the result is dropped.
  error = VOP_ACCESS(rs.fvp, VWRITE, tcnp->cn_cred, td);
  (void)VOP_UNLOCK(rs.fvp, 0, td);
  rs.fvp_locked = false;
  bool newparent = VTODE(rs.fdvp)->de_StartCluster != dp->de_StartCluster;

  if (doingdirectory && newparent) {
    if (error != 0) return rs.finish(error, td);
    if (rs.tvp != nullptr) {
      // The target is released before the path check, and the relookup below finds it again if it
      // still exists.
      vput(rs.tvp);
      rs.tvp = nullptr;
    }
    // The check releases the directory it is given: keep ours.
    vref(rs.tdvp);
    rs.tdvp_locked = false;
    // Makes sure that the new parent does not lie inside the directory being moved, which would
    // cut the subtree off from the root.
    if ((error = doscheckpath(ip, dp)) != 0) return rs.finish(error, td);
    if ((tcnp->cn_flags & SAVESTART) == 0) panic("msdosfs_rename: lost to startdir");
    if ((error = relookup(rs.tdvp, &rs.tvp, tcnp)) != 0) {
      rs.tdvp_ref = false;  // relookup released it
      return rs.finish(error, td);
    }
    vrele(rs.tdvp);  // the start directory's reference relookup added
    rs.tdvp_locked = true;
    dp = VTODE(rs.tdvp);
    xp = rs.tvp != nullptr ? VTODE(rs.tvp) : nullptr;
  }

  if (xp != nullptr) {
    if (xp->de_Attributes & ATTR_DIRECTORY) {
      if (!dosdirempty(xp)) return rs.finish(ENOTEMPTY, td);
      if (!doingdirectory) return rs.finish(ENOTDIR, td);
      cache_purge(rs.tdvp);
    } else if (doingdirectory) {
      return rs.finish(EISDIR, td);
    }
    // An existing target loses its entry before the new name is made up, so that uniqdosname no
    // longer meets it.
    if ((error = removede(dp, xp)) != 0) return rs.finish(error, td);
    vput(rs.tvp);
    rs.tvp = nullptr;
  }

  uint8_t toname[12];
  if ((error = uniqdosname(dp, tcnp, toname)) != 0) return rs.finish(error, td);

  // The source entry's place, found again now that the source is unlocked.
  if ((fcnp->cn_flags & SAVESTART) == 0) panic("msdosfs_rename: lost from startdir");
  fcnp->cn_flags &= ~static_cast<uint32_t>(CN_WANT_PARENT);
  fcnp->cn_flags |= CN_LOCK_PARENT | CN_LOCK_LEAF;
  if (!newparent) {  // one directory: relookup takes its lock
    (void)VOP_UNLOCK(rs.tdvp, 0, td);
    rs.tdvp_locked = false;
  }
  struct vnode *nfvp = nullptr;
  if (relookup(rs.fdvp, &nfvp, fcnp) != 0) {
    rs.fdvp_ref = false;
    nfvp = nullptr;
  } else {
    vrele(rs.fdvp);
    rs.fdvp_locked = true;
  }
  // Another thread may have removed or replaced the source while it was unlocked. A directory
  // can't have gone, since DN_RENAME holds off rmdir and other renames.
  if (nfvp != rs.fvp) {
    // A file that went or changed meanwhile leaves nothing to do.
    if (doingdirectory) panic("rename: lost dir entry");
    if (nfvp != nullptr) vput(nfvp);
    return rs.finish(0, td);
  }
  // The relookup's extra reference goes, but its lock on the file is kept and recorded in the next
  // line.
  vrele(nfvp);
  rs.fvp_locked = true;
  msdosfs_node *zp = VTODE(rs.fdvp);
  uint32_t from_diroffset = zp->de_fndoffset;

  uint8_t oldname[11];
  memcpy(oldname, ip->de_Name, 11);
  memcpy(ip->de_Name, toname, 11);
  // When both names are in one directory, the source's relookup has overwritten these fields, so
  // the destination's slot is put back for createde.
  dp->de_fndoffset = to_diroffset;
  dp->de_fndcnt = to_count;
  // The new entry is written first: a failure before the old one is removed leaves two names for
  // the file instead of none. If this step fails, the node gets its old name back.
  if ((error = createde(ip, dp, nullptr, tcnp)) != 0) {
    memcpy(ip->de_Name, oldname, 11);
    return rs.finish(error, td);
  }
  // The extra count stands for the new entry, so removing the old one is not taken as deleting the
  // file.
  ip->de_refcnt++;
  zp->de_fndoffset = from_diroffset;
  if ((error = removede(zp, ip)) != 0) return rs.finish(error, td);
  if (!doingdirectory) {
    // A file's node is identified by where its entry lies. With 4096-byte clusters, offset 5000
    // falls in the directory's second cluster at 904; in the fixed root the offset is kept whole.
    if ((error = pcbmap(dp, de_cluster(pmp, to_diroffset), nullptr, &ip->de_dirclust, nullptr)) != 0)
      return rs.finish(error, td);
    ip->de_diroffset = ip->de_dirclust == MSDOSFSROOT ? to_diroffset : to_diroffset & pmp->pm_crbomask;
  }
  // The place just stored is the key by which deget finds nodes, so the node must be filed again
  // under it.
  reinsert(ip);

  if (doingdirectory && newparent) {
    if (ip->de_StartCluster == MSDOSFSROOT) panic("msdosfs_rename(): updating .. in root directory?");
    struct buf *bp;
    if ((error = bread(pmp->pm_devvp, cntobn(pmp, ip->de_StartCluster), int(pmp->pm_bpcluster), nullptr, &bp)) != 0) {
      brelse(bp);
      return rs.finish(error, td);
    }
    // The second entry of a directory's first cluster is "..", which must now name the new parent.
    struct direntry *dotdotp = reinterpret_cast<struct direntry *>(bp->b_data) + 1;
    uint32_t pcl = dotdot_cluster(dp);
    putushort(dotdotp->deStartCluster, pcl);
    if (FAT32(pmp)) putushort(dotdotp->deHighClust, pcl >> 16);
    error = bwrite(bp);
  }
  return rs.finish(error, td);
}

// ---- listing -------------------------------------------------------------------------

int msdosfs_readdir(struct vop_readdir_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  msdosfs_node *dep = VTODE(vp);
  msdosfs_volume *pmp = dep->de_pmp;
  if ((dep->de_Attributes & ATTR_DIRECTORY) == 0) return ENOTDIR;
  // Offsets count 32-byte entries, so an unaligned one can't have come from an earlier listing.
  if (uio->remaining < int32_t(kEntrySize) || (uio->offset & (kEntrySize - 1)) != 0) return EINVAL;

  uint32_t *cookies = nullptr;
  int ncookies = 0;
  if (ap->a_ncookies != nullptr) {
    // An estimate, as a record can be shorter than 16 bytes; deliver therefore also ends the
    // listing when the cookies run out.
    ncookies = uio->remaining / 16;
    cookies = static_cast<uint32_t *>(malloc(size_t(ncookies) * sizeof(uint32_t), M_TEMP, M_WAITOK));
    *ap->a_cookies = cookies;
    *ap->a_ncookies = ncookies;
  }
  struct dirent dirbuf;
  // offset is the scan position, while off moves just after a record has gone out. off is what the
  // caller resumes from, so an entry that did not fit is seen again.
  int64_t offset = uio->offset, off = offset;
  int64_t bias = 0;
  int error = 0;
  // Delivers the record in dirbuf; false when the listing must end.
  auto deliver = [&](int64_t next) -> bool {
    dirbuf.d_reclen = static_cast<uint16_t>(GENERIC_DIRSIZ(&dirbuf));
    if (uio->remaining < dirbuf.d_reclen) return false;
    if ((error = uiomove(&dirbuf, dirbuf.d_reclen, uio)) != 0) return false;
    off = next;
    if (cookies != nullptr) {
      *cookies++ = static_cast<uint32_t>(next);
      if (--ncookies <= 0) return false;
    }
    return true;
  };

  if (is_root_dir(dep)) {
    // The root has no "." and ".." on the medium, so they are made up and the real entries shift
    // by 64: listing offset 0 is ".", 32 is ".." and 64 is the first entry on disk.
    bias = 2 * kEntrySize;
    for (int64_t n = offset / kEntrySize; n < 2; n++) {
      memset(&dirbuf, 0, sizeof dirbuf);
      dirbuf.d_fileno = dir_fileno(pmp, MSDOSFSROOT);
      dirbuf.d_type = DT_DIR;
      dirbuf.d_namlen = static_cast<uint8_t>(n + 1);
      // Copies n + 1 characters of "..", which gives "." for the first record and ".." for the
      // second.
      memcpy(dirbuf.d_name, "..", size_t(n + 1));
      offset += kEntrySize;
      if (!deliver(offset)) goto out;
    }
  }

  {
    // The checksum carried by the long-name pieces read so far; -1 means none. It lives outside
    // the loop because a long name may run across a cluster boundary.
    int chksum = -1;
    mbnambuf_init();
    while (uio->remaining > 0) {
      int64_t rel = offset - bias;
      if (rel >= dep->de_FileSize) break;
      uint32_t lbn = de_cluster(pmp, uint64_t(rel));
      uint32_t on = uint32_t(rel) & pmp->pm_crbomask;
      // Stops at the end of the cluster or of the directory, whichever comes first.
      int64_t n = min(pmp->pm_bpcluster - on, uint32_t(dep->de_FileSize - rel));
      int64_t bn;
      int blsize;
      if ((error = pcbmap(dep, lbn, &bn, nullptr, &blsize)) != 0) break;
      struct buf *bp;
      if ((error = bread(pmp->pm_devvp, bn, blsize, nullptr, &bp)) != 0) {
        brelse(bp);
        goto out;
      }
      if (blsize - bp->b_resid < n) n = blsize - bp->b_resid;
      if (n <= 0) {
        brelse(bp);
        error = EIO;
        goto out;
      }
      bool more = true;
      for (uint32_t at = on; more && at + kEntrySize <= on + n; at += kEntrySize, offset += kEntrySize) {
        auto *dentp = reinterpret_cast<struct direntry *>(bp->b_data + at);
        // An entry that was never used ends the directory; nothing after it is looked at.
        if (dentp->deName[0] == SLOT_EMPTY) {
          more = false;
          break;
        }
        // A deleted entry breaks a run of long-name pieces, so whatever was gathered is thrown
        // away.
        if (dentp->deName[0] == SLOT_DELETED) {
          chksum = -1;
          mbnambuf_init();
          continue;
        }
        // Long-name pieces come before the short entry they belong to. With short names chosen
        // they are skipped, the checksum stays -1 and the test below picks the short name.
        if (dentp->deAttributes == ATTR_WIN95) {
          if ((pmp->pm_flags & MSDOSFS_SHORTNAME) == 0)
            chksum = win2unixfn(reinterpret_cast<struct winentry *>(dentp), chksum, pmp);
          continue;
        }
        if (dentp->deAttributes & ATTR_VOLUME) {
          mbnambuf_init();
          chksum = -1;
          continue;
        }
        memset(&dirbuf, 0, sizeof dirbuf);
        if (dentp->deAttributes & ATTR_DIRECTORY) {
          uint32_t cn = de_entry_cluster(pmp, dentp);
          dirbuf.d_fileno = dir_fileno(pmp, cn);
          dirbuf.d_type = DT_DIR;
        } else {
          dirbuf.d_fileno = static_cast<uint32_t>(offset / kEntrySize);
          dirbuf.d_type = DT_REG;
        }
        // The gathered long name is used just when its checksum matches this short name. A
        // mismatch means that the short entry was changed by something that knew nothing of long
        // names.
        if (chksum != winChksum(dentp->deName)) {
          int lower = (pmp->pm_flags & MSDOSFS_SHORTNAME) ? LCASE_BASE | LCASE_EXT : dentp->deLowerCase;
          dirbuf.d_namlen = static_cast<uint8_t>(
              dos2unixfn(dentp->deName, reinterpret_cast<uint8_t *>(dirbuf.d_name), lower, pmp));
          mbnambuf_init();
        } else {
          (void)mbnambuf_flush(&dirbuf);
        }
        chksum = -1;
        if (!deliver(offset + kEntrySize)) {
          more = false;
          // Past the entry only when it went out (the cookies ran out):
          // one that did not fit is the next listing's first, and the end
          // of the directory is not reached before it.
          if (off == offset + kEntrySize) offset = off;
          break;
        }
      }
      brelse(bp);
      if (!more) break;
    }
  }
out:
  // What is left in the count are unused cookies, so this leaves the number actually filled.
  if (ap->a_ncookies != nullptr) *ap->a_ncookies -= ncookies;
  uio->offset = off;
  if (ap->a_eofflag != nullptr) *ap->a_eofflag = offset - bias >= dep->de_FileSize;
  return error;
}

// ---- reading and writing ---------------------------------------------------------------

int msdosfs_read(struct vop_read_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  msdosfs_node *dep = VTODE(vp);
  msdosfs_volume *pmp = dep->de_pmp;
  if (uio->offset < 0) return EINVAL;
  if (uint64_t(uio->offset) > kFileSizeMax || uio->remaining == 0) return 0;
  bool isadir = (dep->de_Attributes & ATTR_DIRECTORY) != 0;
  int orig_resid = uio->remaining;
  // The upper bits of the flags carry a hint of how sequential the reads have been.
  int seqcount = ap->a_ioflag >> IOF_SEQSHIFT;
  int error = 0;
  int64_t n;
  do {
    if (uio->offset >= dep->de_FileSize) break;
    uint32_t lbn = de_cluster(pmp, uint64_t(uio->offset));
    uint32_t on = uint32_t(uio->offset) & pmp->pm_crbomask;
    // Each pass is cut to the cluster, the request and the file's end. With 4096-byte clusters,
    // reading 5000 bytes at 3000 takes 1096 and then 3904, if the file is that long.
    n = min(pmp->pm_bpcluster - on, uint32_t(uio->remaining));
    int64_t diff = int64_t(dep->de_FileSize) - uio->offset;
    if (diff < n) n = diff;
    struct buf *bp;
    int blsize;
    // Directories are read through the device vnode, where the code that changes entries buffers
    // them too; files use buffers of their own vnode, numbered by file cluster.
    if (isadir) {
      int64_t bn;
      error = pcbmap(dep, lbn, &bn, nullptr, &blsize);
      if (error == E2BIG) error = EINVAL;
      if (error != 0) break;
      error = bread(pmp->pm_devvp, bn, blsize, nullptr, &bp);
    } else {
      blsize = int(pmp->pm_bpcluster);
      int64_t rablock = int64_t(lbn) + 1;
      // Reads ahead one cluster for a sequential reader, and just if that cluster starts inside
      // the file.
      if (seqcount > 1 && (uint64_t(rablock) << pmp->pm_cnshift) < dep->de_FileSize) {
        int rasize = blsize;
        error = breadn(vp, lbn, blsize, &rablock, &rasize, 1, nullptr, &bp);
      } else {
        error = bread(vp, lbn, blsize, nullptr, &bp);
      }
    }
    if (error != 0) {
      brelse(bp);
      break;
    }
    if (blsize - bp->b_resid < n) n = blsize - bp->b_resid;
    error = uiomove(bp->b_data + on, int(n), uio);
    brelse(bp);
  } while (error == 0 && uio->remaining > 0 && n != 0);
  // The access time is marked when the read succeeded or moved at least some bytes. Directories
  // and mounts with MF_NO_ATIME are left out.
  if (!isadir && (error == 0 || uio->remaining != orig_resid) && (vp->v_mount->mnt_flag & MF_NO_ATIME) == 0)
    dep->de_flag |= DN_ACCESS;
  return error;
}

// Allocates all the clusters the write needs first, then copies cluster by cluster through the
// vnode's buffers, and trims or rolls back at the end on an error.
int msdosfs_write(struct vop_write_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  int ioflag = ap->a_ioflag;
  struct ucred *cred = ap->a_cred;
  msdosfs_node *dep = VTODE(vp);
  msdosfs_volume *pmp = dep->de_pmp;

  switch (vp->v_type) {
    case VREG:
      if (ioflag & IOF_APPEND) uio->offset = dep->de_FileSize;
      break;
    case VDIR:
      return EISDIR;
    default:
      panic("msdosfs_write(): bad file type");
  }
  if (uio->offset < 0) return EFBIG;
  if (uio->remaining == 0) return 0;
  struct thread *td = uio->td;
  if (td != nullptr && td->td_proc != nullptr) {
    // Neither the offset nor the residual is negative: their sum is taken
    // unsigned, where it cannot overflow. No limit is set at infinity.
    int64_t lim = lim_cur(td->td_proc, RLIMIT_FSIZE);
    if (lim != RLIM_INFINITY && uint64_t(uio->offset) + uint64_t(uio->remaining) > uint64_t(lim < 0 ? 0 : lim)) {
      PROC_LOCK(td->td_proc);
      psignal(td->td_proc, SIGXFSZ);
      PROC_UNLOCK(td->td_proc);
      return EFBIG;
    }
  }
  // The end of the write must fit the 32-bit size field, so the narrowing casts below lose
  // nothing.
  if (uint64_t(uio->offset) + uint64_t(uio->remaining) > kFileSizeMax) return EFBIG;

  // FAT has no holes: a write past the end first extends the file up to its offset.
  if (uio->offset > dep->de_FileSize) {
    if (int error = deextend(dep, uint32_t(uio->offset), cred); error != 0) return error;
  }

  int resid = uio->remaining;
  uint32_t osize = dep->de_FileSize;
  uint32_t lastcn;
  int error = 0;
  if (uio->offset + resid > osize) {
    // Clusters to add are those of the new size less those already there. With 4096-byte clusters,
    // growing from 5000 to 15000 bytes is 4 - 2 = 2.
    uint32_t count = de_clcount(pmp, uint64_t(uio->offset) + uint64_t(resid)) - de_clcount(pmp, osize);
    error = extendfile(dep, count, nullptr, nullptr, 0);
    // Running out of space is no failure yet unless the write must be whole: what was allocated
    // gets filled, and the loop stops at lastcn.
    if (error != 0 && (error != ENOSPC || (ioflag & IOF_UNIT))) goto errexit;
    error = 0;
    lastcn = dep->de_fc[FC_LASTFC].fc_frcn;
  } else {
    // osize can't be 0 here, because a nonempty write to an empty file takes the other branch.
    lastcn = de_clcount(pmp, osize) - 1;
  }

  do {
    // A file with no cluster at all has no last one either.
    if (lastcn == FCE_EMPTY || de_cluster(pmp, uint64_t(uio->offset)) > lastcn) {
      error = ENOSPC;
      break;
    }
    uint32_t croffset = uint32_t(uio->offset) & pmp->pm_crbomask;
    int n = int(min(uint32_t(uio->remaining), pmp->pm_bpcluster - croffset));
    // The size grows before the buffer is obtained, so the cluster already lies within the file
    // and its pager size.
    if (uio->offset + n > dep->de_FileSize) {
      dep->de_FileSize = uint32_t(uio->offset + n);
      vnode_pager_setsize(vp, dep->de_FileSize);
    }
    uint32_t bn = de_cluster(pmp, uint64_t(uio->offset));
    struct buf *bp;
    // Decides whether old contents must be read. With 4096-byte clusters, 100 bytes at 4096 need
    // no read in a file that ends at 4196, but do in one of 6000 bytes, whose remaining data must
    // survive.
    if (croffset == 0 && (de_cluster(pmp, uint64_t(uio->offset) + uint64_t(uio->remaining)) > bn ||
                          uio->offset + uio->remaining >= dep->de_FileSize)) {
      // The whole cluster is written, or all of it that the file keeps.
      bp = getblk(vp, bn, int(pmp->pm_bpcluster), 0, 0, 0);
      vfs_bio_clrbuf(bp);
      // Equal numbers mean that the buffer has not been mapped to the device yet, so its file
      // cluster is translated now.
      if (bp->b_blkno == bp->b_lblkno) {
        int64_t blkno;
        if ((error = pcbmap(dep, uint32_t(bp->b_lblkno), &blkno, nullptr, nullptr)) != 0)
          bp->b_blkno = -1;
        else
          bp->b_blkno = blkno;
      }
      if (bp->b_blkno == -1) {
        brelse(bp);
        if (error == 0) error = EIO;
        break;
      }
    } else {
      if ((error = bread(vp, bn, int(pmp->pm_bpcluster), cred, &bp)) != 0) {
        brelse(bp);
        break;
      }
    }
    if ((error = uiomove(bp->b_data + croffset, n, uio)) != 0) {
      brelse(bp);
      break;
    }
    // Synchronous writes wait. Otherwise a filled cluster starts on its way at once, while a
    // partly filled one is held back so that the next write can add to it.
    if (ioflag & IOF_SYNC)
      (void)bwrite(bp);
    else if (uint32_t(n) + croffset == pmp->pm_bpcluster)
      bawrite(bp);
    else
      bdwrite(bp);
    dep->de_flag |= DN_UPDATE;
  } while (error == 0 && uio->remaining > 0);

errexit:
  if (error != 0) {
    // A write that must be whole is undone: the file returns to its old size and the request to
    // its start. With 10000 bytes asked and 6000 left, the offset goes back by 4000.
    if (ioflag & IOF_UNIT) {
      (void)detrunc(dep, osize, ioflag & IOF_SYNC, nullptr, nullptr);
      uio->offset -= resid - uio->remaining;
      uio->remaining = resid;
    } else {
      (void)detrunc(dep, dep->de_FileSize, ioflag & IOF_SYNC, nullptr, nullptr);
      // Some bytes went out, so the caller gets a short write instead of an error.
      if (uio->remaining != resid) error = 0;
    }
  } else if (ioflag & IOF_SYNC) {
    error = deupdat(dep, 1);
  }
  return error;
}

// ---- attributes ------------------------------------------------------------------------

int msdosfs_getattr(struct vop_getattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vattr *vap = ap->a_vap;
  msdosfs_node *dep = VTODE(vp);
  msdosfs_volume *pmp = dep->de_pmp;
  // Turns pending time marks into times first, so the values reported below are current.
  msdosfs_detimes(dep);
  vap->va_fsid = vp->v_mount->mnt_stat.f_fsid.val[0];
  uint32_t dirsperblk = pmp->pm_BytesPerSec / kEntrySize;
  if (dep->de_Attributes & ATTR_DIRECTORY) {
    vap->va_fileid = static_cast<int32_t>(dep->de_StartCluster == MSDOSFSROOT ? 1 : dir_fileno(pmp, dep->de_StartCluster));
  } else {
    uint32_t bn = dep->de_dirclust == MSDOSFSROOT ? pmp->pm_rootdirblk : cntobn(pmp, dep->de_dirclust);
    // A file is numbered by its entry's place: with 16 entries per sector, offset 96 in a
    // directory cluster at block 100 gives 1600 + 3 = 1603.
    vap->va_fileid = static_cast<int32_t>(bn * dirsperblk + dep->de_diroffset / kEntrySize);
  }
  uint16_t mode = (dep->de_Attributes & ATTR_READONLY) ? 0555 : 0777;
  // Permissions come from the mount options; the read-only attribute merely takes away the write
  // bits. msdosfs_access computes the same mode, and the two must agree.
  vap->va_mode = mode & (vp->v_type == VDIR ? pmp->pm_dirmask : pmp->pm_mask);
  vap->va_uid = pmp->pm_uid;
  vap->va_gid = pmp->pm_gid;
  vap->va_nlink = 1;
  vap->va_rdev = 0;
  vap->va_size = dep->de_FileSize;
  struct timespec ts;
  dos2unixtime(dep->de_MDate, dep->de_MTime, 0, &ts);
  vap->va_mtime = user_time(ts);
  // Access and creation times are taken from the entry just when long names are in use; otherwise
  // the modification time stands for all three.
  if (pmp->pm_flags & MSDOSFS_LONGNAME) {
    dos2unixtime(dep->de_ADate, 0, 0, &ts);
    vap->va_atime = user_time(ts);
    dos2unixtime(dep->de_CDate, dep->de_CTime, dep->de_CHun, &ts);
    vap->va_ctime = user_time(ts);
  } else {
    vap->va_atime = vap->va_mtime;
    vap->va_ctime = vap->va_mtime;
  }
  vap->va_flags = (dep->de_Attributes & ATTR_ARCHIVE) ? 0 : SF_ARCHIVED;
  vap->va_gen = 0;
  vap->va_blocksize = static_cast<int32_t>(pmp->pm_bpcluster);
  // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters is 8192.
  vap->va_bytes = (uint64_t(dep->de_FileSize) + pmp->pm_crbomask) & ~uint64_t(pmp->pm_crbomask);
  vap->va_type = vp->v_type;
  vap->va_filerev = dep->de_modrev;
  return 0;
}

int msdosfs_setattr(struct vop_setattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vattr *vap = ap->a_vap;
  struct ucred *cred = ap->a_cred;
  struct thread *td = ap->a_td;
  msdosfs_node *dep = VTODE(vp);
  msdosfs_volume *pmp = dep->de_pmp;
  int error;
  // These attributes can't be set on FAT, so a request that names one of them is refused before
  // anything changes.
  if (vap->va_type != VNON || vap->va_nlink != VA_NOVALUE || vap->va_fsid != VA_NOVALUE ||
      vap->va_fileid != VA_NOVALUE || vap->va_blocksize != VA_NOVALUE || vap->va_rdev != VA_NOVALUE ||
      vap->va_bytes != static_cast<uint64_t>(VA_NOVALUE) || given32(vap->va_gen))
    return EINVAL;
  auto owner_or_super = [&]() { return cred->cr_uid == pmp->pm_uid ? 0 : suser_cred(cred, SUSER_ALLOWJAIL); };

  if (given32(vap->va_flags)) {
    if (ronly(vp)) return EROFS;
    if ((error = owner_or_super()) != 0) return error;
    if (suser_cred(cred, SUSER_ALLOWJAIL) != 0 && (vap->va_flags & SF_SETTABLE)) return EPERM;
    // No other flag has a place in a FAT entry.
    if (vap->va_flags & ~SF_ARCHIVED) return EOPNOTSUPP;
    if (vap->va_flags & SF_ARCHIVED)
      dep->de_Attributes &= ~ATTR_ARCHIVE;
    else if ((dep->de_Attributes & ATTR_DIRECTORY) == 0)
      dep->de_Attributes |= ATTR_ARCHIVE;
    dep->de_flag |= DN_MODIFIED;
  }

  if (given32(vap->va_uid) || given32(vap->va_gid)) {
    if (ronly(vp)) return EROFS;
    uid_t uid = given32(vap->va_uid) ? vap->va_uid : pmp->pm_uid;
    gid_t gid = given32(vap->va_gid) ? vap->va_gid : pmp->pm_gid;
    if ((cred->cr_uid != pmp->pm_uid || uid != pmp->pm_uid || (gid != pmp->pm_gid && !groupmember(gid, cred))) &&
        (error = suser_cred(cred, SUSER_ALLOWJAIL)) != 0)
      return error;
    // Owner and group belong to the whole mount, so even a permitted request succeeds just when it
    // changes nothing.
    if (uid != pmp->pm_uid || gid != pmp->pm_gid) return EINVAL;
  }

  if (vap->va_size != static_cast<uint64_t>(VA_NOVALUE)) {
    switch (vp->v_type) {
      case VDIR:
        return EISDIR;
      case VREG:
        if (ronly(vp)) return EROFS;
        break;
      default:
        break;
    }
    // Checked before the size is narrowed: 0x100000000 would become 0 and empty the file.
    if (vap->va_size > kFileSizeMax) return EFBIG;
    if ((error = detrunc(dep, uint32_t(vap->va_size), 0, cred, td)) != 0) return error;
  }

  if (given_time(vap->va_atime) || given_time(vap->va_mtime)) {
    if (ronly(vp)) return EROFS;
    // Someone who is neither owner nor superuser may still set the times to now, given write
    // permission on the file.
    if (cred->cr_uid != pmp->pm_uid && (error = suser_cred(cred, SUSER_ALLOWJAIL)) != 0 &&
        ((vap->va_vaflags & VA_UTIMES_NULL) == 0 || (error = VOP_ACCESS(vp, VWRITE, cred, td)) != 0))
      return error;
    if (vp->v_type != VDIR) {
      if ((pmp->pm_flags & MSDOSFS_NOWIN95) == 0 && given_time(vap->va_atime)) {
        // The pending mark is cleared, or the next msdosfs_detimes would replace the given time
        // with the current one.
        dep->de_flag &= ~static_cast<u_long>(DN_ACCESS);
        struct timespec t = kernel_time(vap->va_atime);
        unix2dostime(&t, &dep->de_ADate, nullptr, nullptr);
      }
      if (given_time(vap->va_mtime)) {
        dep->de_flag &= ~static_cast<u_long>(DN_UPDATE);
        struct timespec t = kernel_time(vap->va_mtime);
        unix2dostime(&t, &dep->de_MDate, &dep->de_MTime, nullptr);
      }
      dep->de_Attributes |= ATTR_ARCHIVE;
      dep->de_flag |= DN_MODIFIED;
    }
  }

  if (vap->va_mode != static_cast<uint16_t>(VA_NOVALUE)) {
    if (ronly(vp)) return EROFS;
    if ((error = owner_or_super()) != 0) return error;
    if (vp->v_type != VDIR) {
      // Just the owner's write bit can be kept, as the read-only attribute. For directories a mode
      // change is accepted and ignored.
      if (vap->va_mode & S_IWUSR)
        dep->de_Attributes &= ~ATTR_READONLY;
      else
        dep->de_Attributes |= ATTR_READONLY;
      dep->de_Attributes |= ATTR_ARCHIVE;
      dep->de_flag |= DN_MODIFIED;
    }
  }
  return deupdat(dep, 1);
}

int msdosfs_access(struct vop_access_args *ap) {
  struct vnode *vp = ap->a_vp;
  msdosfs_node *dep = VTODE(vp);
  msdosfs_volume *pmp = dep->de_pmp;
  uint16_t mode = (dep->de_Attributes & ATTR_READONLY) ? 0555 : 0777;
  mode &= vp->v_type == VDIR ? pmp->pm_dirmask : pmp->pm_mask;
  if ((ap->a_mode & VWRITE) && (vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG) && ronly(vp))
    return EROFS;
  return vaccess(vp->v_type, mode, pmp->pm_uid, pmp->pm_gid, ap->a_mode, ap->a_cred, nullptr);
}

// ---- the rest --------------------------------------------------------------------------

int msdosfs_open(struct vop_open_args *ap) {
  (void)vnode_create_vobject(ap->a_vp, VTODE(ap->a_vp)->de_FileSize, ap->a_td);
  return 0;
}

int msdosfs_close(struct vop_close_args *ap) {
  struct vnode *vp = ap->a_vp;
  VI_LOCK(vp);
  // With other users left, the pending marks become times now, so that they show when this user
  // was active and not some later moment.
  if (vp->v_usecount > 1) msdosfs_detimes(VTODE(vp));
  VI_UNLOCK(vp);
  return 0;
}

// A buffer the device refused is reported even when the entry is written:
// the caller (an invalidation that saves) must not take the file as clean.
int msdosfs_fsync(struct vop_fsync_args *ap) {
  int error = vop_stdfsync(ap);
  int entry = deupdat(VTODE(ap->a_vp), ap->a_waitfor == MNT_WAIT);
  return error != 0 ? error : entry;
}

int msdosfs_bmap(struct vop_bmap_args *ap) {
  msdosfs_node *dep = VTODE(ap->a_vp);
  if (ap->a_bop != nullptr) *ap->a_bop = &dep->de_pmp->pm_devvp->v_bufobj;
  if (ap->a_bnp == nullptr) return 0;
  // No neighbouring blocks are reported as contiguous, so callers do not join transfers over this
  // mapping.
  if (ap->a_runp != nullptr) *ap->a_runp = 0;
  if (ap->a_runb != nullptr) *ap->a_runb = 0;
  // Checked before narrowing: block 0x100000002 would otherwise be taken for file cluster 2.
  if (ap->a_bn < 0 || ap->a_bn > int64_t(UINT32_MAX)) return EFBIG;
  return pcbmap(dep, uint32_t(ap->a_bn), ap->a_bnp, nullptr, nullptr);
}

int msdosfs_strategy(struct vop_strategy_args *ap) {
  struct buf *bp = ap->a_bp;
  msdosfs_node *dep = VTODE(ap->a_vp);
  // Equal numbers mark a buffer that is not mapped yet; one that is mapped goes straight to the
  // device.
  if (bp->b_blkno == bp->b_lblkno) {
    int64_t blkno;
    int error = bp->b_lblkno < 0 ? EFBIG : pcbmap(dep, uint32_t(bp->b_lblkno), &blkno, nullptr, nullptr);
    if (error != 0) {
      // The buffer must be finished even on failure, or whoever waits for it would never wake.
      bp->b_error = error;
      bp->b_ioflags |= BIO_ERROR;
      bufdone(bp);
      return error;
    }
    bp->b_blkno = blkno;
  }
  if (bp->b_blkno == -1) {
    bufdone(bp);
    return 0;
  }
  // Device blocks become a byte offset here, and the request is passed to the device's buffer
  // object.
  bp->b_iooffset = dbtob(bp->b_blkno);
  struct bufobj *bo = dep->de_pmp->pm_bo;
  bo->bo_ops->bop_strategy(bo, bp);
  return 0;
}

int msdosfs_print(struct vop_print_args *ap) {
  msdosfs_node *dep = VTODE(ap->a_vp);
  printf("\tstartcluster %lu, dircluster %lu, diroffset %lu, ", static_cast<u_long>(dep->de_StartCluster),
         static_cast<u_long>(dep->de_dirclust), static_cast<u_long>(dep->de_diroffset));
  struct vnode *devvp = dep->de_pmp->pm_devvp;
  printf("on dev %s\n", devvp != nullptr && devvp->v_rdev != nullptr ? devtoname(devvp->v_rdev) : "??");
  return 0;
}

int msdosfs_pathconf(struct vop_pathconf_args *ap) {
  switch (ap->a_name) {
    // One link for each file, in line with msdosfs_link refusing to make more.
    case kPcLinkMax:
      *ap->a_retval = 1;
      return 0;
    // Without long names the limit is 8 characters, a dot and 3 more, 12 in all.
    case kPcNameMax:
      *ap->a_retval = (VTODE(ap->a_vp)->de_pmp->pm_flags & MSDOSFS_LONGNAME) ? WIN_MAXLEN : 12;
      return 0;
    case kPcPathMax:
      *ap->a_retval = 1024;
      return 0;
    case kPcChownRestricted:
      *ap->a_retval = 1;
      return 0;
    case kPcNoTrunc:
      *ap->a_retval = 0;
      return 0;
    default:
      return EINVAL;
  }
}

// The node keeps the list of locks; the file size serves requests that count from the end.
int msdosfs_advlock(struct vop_advlock_args *ap) {
  msdosfs_node *dep = VTODE(ap->a_vp);
  return lf_advlock(ap, &dep->de_lockf, dep->de_FileSize);
}

}  // namespace

// Name lookups try the name cache first and reach msdosfs_lookup on a miss. Operations not named
// here fall back to default_vnodeops.
const struct vop_vector msdosfs_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = vfs_cache_lookup,
    .vop_cachedlookup = msdosfs_lookup,
    .vop_create = msdosfs_create,
    .vop_mknod = msdosfs_mknod,
    .vop_open = msdosfs_open,
    .vop_close = msdosfs_close,
    .vop_access = msdosfs_access,
    .vop_getattr = msdosfs_getattr,
    .vop_setattr = msdosfs_setattr,
    .vop_read = msdosfs_read,
    .vop_write = msdosfs_write,
    .vop_fsync = msdosfs_fsync,
    .vop_remove = msdosfs_remove,
    .vop_link = msdosfs_link,
    .vop_rename = msdosfs_rename,
    .vop_mkdir = msdosfs_mkdir,
    .vop_rmdir = msdosfs_rmdir,
    .vop_symlink = msdosfs_symlink,
    .vop_readdir = msdosfs_readdir,
    .vop_inactive = msdosfs_inactive,
    .vop_reclaim = msdosfs_reclaim,
    .vop_bmap = msdosfs_bmap,
    .vop_strategy = msdosfs_strategy,
    .vop_print = msdosfs_print,
    .vop_pathconf = msdosfs_pathconf,
    .vop_advlock = msdosfs_advlock,
};
