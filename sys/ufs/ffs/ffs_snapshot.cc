// Snapshots: a frozen image of a whole volume kept as a file on it. Logical
// block n of the file stands for block n of the volume; its pointer says
// whether the volume's block still holds the image's contents (0), needs
// no copy (SNAPBLK_NOCOPY), was a snapshot's own block (SNAPBLK_SNAP), was
// taken over when its file freed it (its own address), or names the
// image's private copy. Behind the image the file keeps a sorted list of
// the blocks it already holds copies of, so that most metadata writes skip
// the snapshot lock.
//
// All snapshots of a device share one lock and one set; writes reach
// ffs_copyonwrite from the device strategy and frees reach ffs_snapblkfree
// from ffs_blkfree. Creation (ffs_snapshot) does its allocation and the
// first copy of every group with the volume active, then suspends writes
// for a short final pass.


#include "geom/geom.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/conf.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

MALLOC_DECLARE(M_UFSMNT);

int snapdebug = 0;
SYSCTL_INT(_debug, OID_AUTO, snapdebug, CTLFLAG_RW, &snapdebug, 0, "");
int dopersistence = 0;
SYSCTL_INT(_debug, OID_AUTO, dopersistence, CTLFLAG_RW, &dopersistence, 0, "");
int collectsnapstats = 0;
SYSCTL_INT(_debug, OID_AUTO, collectsnapstats, CTLFLAG_RW, &collectsnapstats, 0, "");

struct snapdata {
  tailq_head<struct inode> sn_head;  // the active snapshots, oldest first
  int64_t sn_listsize;               // entries of sn_blklist, the count included
  int64_t *sn_blklist;               // the newest snapshot's hint list; [0] is its count
  struct lockmgr_lock sn_lock;       // "snaplk", the lock of every snapshot vnode
};

namespace {

using snaplist = tailq<struct inode, &inode::i_nextsnap>;
snaplist &snaps(struct snapdata *sn) { return snaplist::of(sn->sn_head); }
bool on_snaplist(const struct inode *ip) { return ip->i_nextsnap.tqe_prev != nullptr; }

constexpr int kSnapPrio = 80;  // PVFS
constexpr int kReadPrio = 76;  // PRIBIO

struct ucred *kerncred() { return proc0.p_ucred != nullptr ? proc0.p_ucred : curthread->td_ucred; }
struct vnode *ITOV(struct inode *ip) { return ip->i_vnode; }
struct snapdata *snapset(struct vnode *devvp) { return static_cast<struct snapdata *>(devvp->v_rdev->si_snapdata); }
int64_t volume_blocks(const struct fs *fs) { return howmany(fs->fs_nfrags, fs->fs_fpb); }

// Block-pointer access in the inode's copy or in an indirect block, for
// either width.
int64_t ptr_at(const struct inode *ip, const struct buf *ibp, int64_t idx) {
  if (I_IS_UFS2(ip)) return reinterpret_cast<const int64_t *>(ibp->b_data)[idx];
  return reinterpret_cast<const int32_t *>(ibp->b_data)[idx];
}
void set_ptr_at(const struct inode *ip, struct buf *ibp, int64_t idx, int64_t v) {
  if (I_IS_UFS2(ip))
    reinterpret_cast<int64_t *>(ibp->b_data)[idx] = v;
  else
    reinterpret_cast<int32_t *>(ibp->b_data)[idx] = int32_t(v);
}
int64_t indir_index(const struct fs *fs, int64_t lbn) { return (lbn - UFS_NDADDR) % fs->fs_ptrsperblk; }

// The indirect block holding lbn's pointer, with the copy-on-write mark
// set around the call when asked (allocations for a snapshot must not be
// copied again).
int meta_block(struct vnode *vp, int64_t lbn, struct ucred *cred, bool cow, struct buf **ibpp) {
  struct thread *td = curthread;
  struct fs *fs = VTOI(vp)->i_fs;
  uint32_t saved = td->td_pflags & (TDP_COWINPROGRESS | TDP_NORUNNINGBUF);
  if (cow) td->td_pflags |= TDP_COWINPROGRESS | TDP_NORUNNINGBUF;
  int error = UFS_BALLOC(vp, lblktosize(fs, lbn), fs->fs_blksize, cred, BA_METAONLY, ibpp);
  if (cow) td->td_pflags = (td->td_pflags & ~(TDP_COWINPROGRESS | TDP_NORUNNINGBUF)) | saved;
  return error;
}

// The snapshot's pointer for volume block lbn; *ibpp is the indirect block
// that holds it (for the caller to release or write), or null for a direct
// pointer.
int lookup_ptr(struct vnode *vp, int64_t lbn, bool cow, struct buf **ibpp, int64_t *ptr) {
  struct inode *ip = VTOI(vp);
  *ibpp = nullptr;
  if (lbn < UFS_NDADDR) {
    *ptr = DIP_DB(ip, int(lbn));
    return 0;
  }
  if (int error = meta_block(vp, lbn, kerncred(), cow, ibpp); error != 0) return error;
  *ptr = ptr_at(ip, *ibpp, indir_index(ip->i_fs, lbn));
  return 0;
}
// Stores through what lookup_ptr found; an indirect block gets a delayed
// write.
void store_ptr(struct vnode *vp, struct buf *ibp, int64_t lbn, int64_t v) {
  struct inode *ip = VTOI(vp);
  if (ibp == nullptr) {
    ufs_set_db(ip, int(lbn), v);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    return;
  }
  set_ptr_at(ip, ibp, indir_index(ip->i_fs, lbn), v);
  bdwrite(ibp);
}

// A block of the snapshot allocated for its copy of volume block lbn.
int alloc_copy(struct vnode *vp, int64_t lbn, struct buf **cbpp) {
  struct thread *td = curthread;
  struct fs *fs = VTOI(vp)->i_fs;
  uint32_t saved = td->td_pflags & (TDP_COWINPROGRESS | TDP_NORUNNINGBUF);
  td->td_pflags |= TDP_COWINPROGRESS | TDP_NORUNNINGBUF;
  int error = UFS_BALLOC(vp, lblktosize(fs, lbn), fs->fs_blksize, kerncred(), 0, cbpp);
  td->td_pflags = (td->td_pflags & ~(TDP_COWINPROGRESS | TDP_NORUNNINGBUF)) | saved;
  return error;
}

int readblock(struct vnode *vp, struct buf *bp, int64_t lbn) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  struct bio *bip = g_alloc_bio();
  bip->bio_cmd = BIO_READ;
  bip->bio_offset = dbtob(fsbtodb(fs, blkstofrags(fs, lbn)));
  bip->bio_data = bp->b_data;
  bip->bio_length = bp->b_bcount;
  bip->bio_done = nullptr;
  g_io_request(bip, static_cast<struct g_consumer *>(ip->i_ump->um_devvp->v_bufobj.bo_private));
  (void)biowait(bip, "snaprdb");
  int error = bip->bio_error;
  bp->b_error = error;
  g_destroy_bio(bip);
  return error;
}

// Writes a copy made for snapshot vp; the snapshot is synced at once when
// it still has a name and persistence is asked for. True when the write
// was left running.
bool write_copy(struct vnode *vp, struct buf *cbp) {
  bawrite(cbp);
  if (dopersistence && VTOI(vp)->i_effnlink > 0) {
    (void)ffs_syncvnode(vp, MNT_WAIT);
    return false;
  }
  return true;
}

// Fills the copy cbp of volume block lbn for snapshot vp: from the copy
// another snapshot got in this pass (written at once), or from the device
// (kept as that copy). A failed read writes the copy zero-filled.
int fill_copy(struct vnode *vp, struct buf *cbp, int64_t lbn, struct buf **savedp, struct vnode **savedvp,
              bool *started) {
  if (*savedp != nullptr) {
    memcpy(cbp->b_data, (*savedp)->b_data, size_t(VTOI(vp)->i_fs->fs_blksize));
    *started |= write_copy(vp, cbp);
    return 0;
  }
  int error = readblock(vp, cbp, lbn);
  if (error != 0) {
    memset(cbp->b_data, 0, size_t(cbp->b_bcount));
    bawrite(cbp);
    return error;
  }
  *savedp = cbp;
  *savedvp = vp;
  return 0;
}

// A new set for the device, its lock initialised; the caller hangs it on.
struct snapdata *new_snapset() {
  auto *sn = static_cast<struct snapdata *>(malloc(sizeof(struct snapdata), M_UFSMNT, M_WAITOK | M_ZERO));
  snaps(sn).init();
  lockinit(&sn->sn_lock, kSnapPrio, "snaplk", hz / 20 + 1, LK_CANRECURSE | LK_NOSHARE);
  return sn;
}

// The set of the device, made when it has none; the device's interlock is
// held on return.
struct snapdata *attach_snapset(struct vnode *devvp) {
  VI_LOCK(devvp);
  struct snapdata *sn = snapset(devvp);
  if (sn != nullptr) return sn;
  VI_UNLOCK(devvp);
  struct snapdata *fresh = new_snapset();
  VI_LOCK(devvp);
  sn = snapset(devvp);
  if (sn == nullptr) {
    devvp->v_rdev->si_snapdata = fresh;
    return fresh;
  }
  VI_UNLOCK(devvp);
  lockdestroy(&fresh->sn_lock);
  free(fresh, M_UFSMNT);
  VI_LOCK(devvp);
  return sn;
}

// Moves an exclusively locked vnode from its own lock to the set's: the
// set's lock is taken, waiters move over, the own lock goes. The device's
// interlock is released.
void share_lock(struct vnode *devvp, struct snapdata *sn, struct vnode *vp) {
  struct thread *td = curthread;
  VI_UNLOCK(devvp);
  VI_LOCK(vp);
  while (lockmgr(&sn->sn_lock, LK_INTERLOCK | LK_EXCLUSIVE, VI_MTX(vp), td) != 0) VI_LOCK(vp);
  VI_LOCK(vp);
  vp->v_vnlock = &sn->sn_lock;
  transferlockers(&vp->v_lock, &sn->sn_lock);
  (void)lockmgr(&vp->v_lock, LK_RELEASE | LK_INTERLOCK, VI_MTX(vp), td);
}

// Frees a set whose list is empty; the device's interlock is held and
// released.
void free_snapset(struct vnode *devvp, struct snapdata *sn) {
  struct thread *td = curthread;
  int64_t *list = sn->sn_blklist;
  sn->sn_blklist = nullptr;
  sn->sn_listsize = 0;
  devvp->v_rdev->si_snapdata = nullptr;
  devvp->v_vflag &= ~VV_COPYONWRITE;
  (void)lockmgr(&sn->sn_lock, LK_DRAIN | LK_INTERLOCK, VI_MTX(devvp), td);
  (void)lockmgr(&sn->sn_lock, LK_RELEASE, nullptr, td);
  lockdestroy(&sn->sn_lock);
  free(sn, M_UFSMNT);
  if (list != nullptr) free(list, M_UFSMNT);
}

// The set's lock, exclusively; false when the set or its list went away
// while waiting.
bool take_snaplock(struct vnode *devvp, struct snapdata **snp) {
  struct thread *td = curthread;
  for (;;) {
    struct snapdata *sn = snapset(devvp);
    if (sn == nullptr || snaps(sn).empty()) {
      VI_UNLOCK(devvp);
      return false;
    }
    if (lockmgr(&sn->sn_lock, LK_INTERLOCK | LK_EXCLUSIVE | LK_SLEEPFAIL, VI_MTX(devvp), td) == 0) {
      *snp = sn;
      return true;
    }
    VI_LOCK(devvp);
  }
}

bool on_hint_list(const struct snapdata *sn, int64_t lbn) {
  int64_t lower = 1, upper = sn->sn_listsize - 1;
  while (lower <= upper) {
    int64_t mid = (lower + upper) / 2;
    if (sn->sn_blklist[mid] == lbn) return true;
    if (sn->sn_blklist[mid] < lbn)
      lower = mid + 1;
    else
      upper = mid - 1;
  }
  return false;
}

// Removes slot i of the superblock's snapshot list; the later ones move
// down.
void drop_slot(struct fs *fs, int i) {
  int j = i;
  for (; j < FSMAXSNAP - 1 && fs->fs_snapinos[j + 1] != 0; ++j) fs->fs_snapinos[j] = fs->fs_snapinos[j + 1];
  fs->fs_snapinos[j] = 0;
  fs->fs_modified = 1;
}

}  // namespace

// ---- activation and release ------------------------------------------------

void ffs_snapshot_mount(struct mount *mp) {
  struct thread *td = curthread;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct vnode *devvp = ump->um_devvp;
  struct fs *fs = ump->um_fs;
  int64_t image = lblktosize(fs, volume_blocks(fs));
  mp->mnt_stat.f_iosize = uint64_t(fs->fs_blksize);
  struct vnode *lastvp = nullptr;
  struct snapdata *sn = nullptr;
  for (int i = 0; i < FSMAXSNAP && fs->fs_snapinos[i] != 0; ++i) {
    struct vnode *vp;
    if (int error = ffs_vget(mp, uint32_t(fs->fs_snapinos[i]), LK_EXCLUSIVE, &vp); error != 0) {
      printf("ffs_snapshot_mount: vget failed %d\n", error);
      continue;
    }
    struct inode *ip = VTOI(vp);
    // A slot must name a linked regular file that holds the whole image
    // and is not named by an earlier slot; any other is dropped.
    const char *reason = nullptr;
    if (ip->i_mode != 0 && ip->i_nlink <= 0) {
      // Left on the volume for the checker: its release would free
      // pointers that may be a snapshot's markers.
      printf("ffs_snapshot_mount: unlinked inode %d\n", int(ip->i_number));
      ip->i_mode = 0;
      vput(vp);
      drop_slot(fs, i);
      --i;
      continue;
    }
    if ((ip->i_flags & FF_SYS_SNAPSHOT) == 0 || (ip->i_mode & IFMT) != IFREG) {
      reason = "non-snapshot";
    } else if (on_snaplist(ip)) {
      reason = "duplicate snapshot";
    } else if (int64_t(ip->i_size) < image) {
      reason = "short snapshot";
    } else if (int64_t(ip->i_size) == image) {
      reason = "old format snapshot";
      (void)ffs_truncate(vp, 0, 0, td->td_ucred, td);
      (void)ffs_syncvnode(vp, MNT_WAIT);
    }
    if (reason != nullptr) {
      printf("ffs_snapshot_mount: %s inode %d\n", reason, int(ip->i_number));
      vput(vp);
      drop_slot(fs, i);
      --i;
      continue;
    }
    sn = attach_snapset(devvp);
    snaps(sn).insert_tail(ip);
    vp->v_vflag |= VV_SYSTEM;
    share_lock(devvp, sn, vp);
    (void)VOP_UNLOCK(vp, 0, td);
    lastvp = vp;
  }
  if (lastvp == nullptr) return;
  // Copy-on-write goes on even when the hint list cannot be read: every
  // write then takes the snapshot lock, but no snapshot misses a copy.
  int64_t *list = nullptr;
  int64_t count = 0;
  (void)vn_lock(lastvp, LK_EXCLUSIVE | LK_RETRY, td);
  struct iovec iov = {&count, sizeof count};
  struct uio uio = {&iov, 1, image, int32_t(sizeof count), SEG_SYS, DIR_READ, td};
  int error = VOP_READ(lastvp, &uio, IOF_UNIT, td->td_ucred);
  if (error == 0 && uio.remaining != 0) error = EIO;
  if (error == 0 && (count < 1 || count > (int64_t(VTOI(lastvp)->i_size) - image) / 8)) error = EINVAL;
  if (error != 0) {
    printf("ffs_snapshot_mount: read_1 failed %d\n", error);
  } else {
    list = static_cast<int64_t *>(malloc(size_t(count) * 8, M_UFSMNT, M_WAITOK));
    iov = {list, uint32_t(count * 8)};
    uio = {&iov, 1, image, int32_t(count * 8), SEG_SYS, DIR_READ, td};
    error = VOP_READ(lastvp, &uio, IOF_UNIT, td->td_ucred);
    if (error == 0 && (uio.remaining != 0 || list[0] != count)) error = EIO;
    if (error != 0) {
      printf("ffs_snapshot_mount: read_2 failed %d\n", error);
      free(list, M_UFSMNT);
      list = nullptr;
    }
  }
  (void)VOP_UNLOCK(lastvp, 0, td);
  VI_LOCK(devvp);
  sn->sn_listsize = list != nullptr ? count : 0;
  sn->sn_blklist = list;
  devvp->v_vflag |= VV_COPYONWRITE;
  VI_UNLOCK(devvp);
}

void ffs_snapshot_unmount(struct mount *mp) {
  struct vnode *devvp = VFSTOUFS(mp)->um_devvp;
  VI_LOCK(devvp);
  struct snapdata *sn = snapset(devvp);
  if (sn == nullptr) {
    devvp->v_vflag &= ~VV_COPYONWRITE;
    VI_UNLOCK(devvp);
    return;
  }
  while (struct inode *xp = snaps(sn).first()) {
    struct vnode *vp = ITOV(xp);
    vp->v_vnlock = &vp->v_lock;
    snaps(sn).remove(xp);
    xp->i_nextsnap = {};
    if (xp->i_effnlink > 0) {
      VI_UNLOCK(devvp);
      vrele(vp);
      VI_LOCK(devvp);
    }
  }
  devvp->v_rdev->si_snapdata = nullptr;
  devvp->v_vflag &= ~VV_COPYONWRITE;
  VI_UNLOCK(devvp);
  if (sn->sn_blklist != nullptr) free(sn->sn_blklist, M_UFSMNT);
  sn->sn_blklist = nullptr;
  sn->sn_listsize = 0;
  lockdestroy(&sn->sn_lock);
  free(sn, M_UFSMNT);
}

// ---- copy-on-write and claims ----------------------------------------------

int ffs_copyonwrite(struct vnode *devvp, struct buf *bp) {
  struct thread *td = curthread;
  struct vnode *bvp = bp->b_vp;
  if (bvp != nullptr && bvp != devvp && bvp->v_type != VCHR && bvp->v_data != nullptr &&
      (VTOI(bvp)->i_flags & FF_SYS_SNAPSHOT))
    return 0;
  if (td->td_pflags & TDP_COWINPROGRESS) panic("ffs_copyonwrite: recursive call");
  VI_LOCK(devvp);
  struct snapdata *sn = snapset(devvp);
  if (sn == nullptr || snaps(sn).empty()) {
    VI_UNLOCK(devvp);
    return 0;
  }
  struct fs *fs = snaps(sn).first()->i_fs;
  int64_t lbn = fragstoblks(fs, dbtofsb(fs, bp->b_blkno));
  if (on_hint_list(sn, lbn)) {
    VI_UNLOCK(devvp);
    return 0;
  }
  uint32_t norunning = td->td_pflags & TDP_NORUNNINGBUF;
  int32_t running = bp->b_runningbufspace;
  runningbufwakeup(bp);
  auto give_back = [&] {
    if (running != 0) {
      bp->b_runningbufspace = running;
      __atomic_fetch_add(&runningbufspace, running, __ATOMIC_RELAXED);
    }
  };
  if (!take_snaplock(devvp, &sn)) {
    give_back();
    return 0;
  }
  struct buf *saved = nullptr;
  struct vnode *savedvp = nullptr;
  bool started = false;
  int error = 0;
  for (struct inode *ip = snaps(sn).first(); ip != nullptr; ip = snaplist::next(ip)) {
    struct vnode *vp = ITOV(ip);
    if (vp == bvp) continue;
    struct buf *ibp;
    int64_t ptr;
    if ((error = lookup_ptr(vp, lbn, true, &ibp, &ptr)) != 0) break;
    if (ibp != nullptr) brelse(ibp);
    if (ptr != 0) continue;
    struct buf *cbp;
    if ((error = alloc_copy(vp, lbn, &cbp)) != 0) break;
    if (snapdebug) {
      printf("Copyonwrite: snapino %d lbn %jd for ", int(ip->i_number), intmax_t(lbn));
      if (bvp == devvp)
        printf("fs metadata");
      else
        printf("inum %d", bvp != nullptr ? int(VTOI(bvp)->i_number) : 0);
      printf(" lblkno %jd to blkno %jd\n", intmax_t(bp->b_lblkno), intmax_t(cbp->b_blkno));
    }
    if ((error = fill_copy(vp, cbp, lbn, &saved, &savedvp, &started)) != 0) break;
  }
  if (saved != nullptr) started |= write_copy(savedvp, saved);
  (void)lockmgr(&sn->sn_lock, LK_RELEASE, nullptr, td);
  td->td_pflags = (td->td_pflags & ~TDP_NORUNNINGBUF) | norunning;
  if (started && norunning == 0) waitrunningbufspace();
  give_back();
  return error;
}

int ffs_snapblkfree(struct fs *fs, struct vnode *devvp, int64_t bno, long size, uint32_t inum) {
  struct thread *td = curthread;
  int64_t lbn = fragstoblks(fs, bno);
  struct snapdata *sn;
  VI_LOCK(devvp);
  if (snapset(devvp) == nullptr) {
    VI_UNLOCK(devvp);
    return 0;
  }
  if (!take_snaplock(devvp, &sn)) return 0;
  bool claimed = false;
  struct buf *saved = nullptr;
  struct vnode *savedvp = nullptr;
  bool started = false;
  int error = 0;
  for (struct inode *ip = snaps(sn).first(); ip != nullptr; ip = snaplist::next(ip)) {
    struct vnode *vp = ITOV(ip);
    struct buf *ibp;
    int64_t ptr;
    if ((error = lookup_ptr(vp, lbn, true, &ibp, &ptr)) != 0) break;
    if (ptr == SNAPBLK_SNAP) {
      if (claimed) panic("snapblkfree: inconsistent block type");
      // The block was a snapshot's own when this one was taken.
      store_ptr(vp, ibp, lbn, SNAPBLK_NOCOPY);
      continue;
    }
    if (ptr != 0) {
      if (ibp != nullptr) brelse(ibp);
      continue;
    }
    claimed = true;
    if (size == fs->fs_blksize) {
      if (snapdebug)
        printf("%s %d lbn %jd from inum %d\n", "Grabonremove: snapino", int(ip->i_number), intmax_t(lbn), int(inum));
      store_ptr(vp, ibp, lbn, bno);
      ufs_add_blocks(ip, btodb(size));
      ip->i_flag |= IN_CHANGE | IN_UPDATE;
      (void)lockmgr(&sn->sn_lock, LK_RELEASE, nullptr, td);
      return 1;
    }
    if (ibp != nullptr) brelse(ibp);
    struct buf *cbp;
    if ((error = alloc_copy(vp, lbn, &cbp)) != 0) break;
    if (snapdebug)
      printf("%s%d lbn %jd %s %d size %ld to blkno %jd\n", "Copyonremove: snapino ", int(ip->i_number),
             intmax_t(lbn), "for inum", int(inum), size, intmax_t(cbp->b_blkno));
    if ((error = fill_copy(vp, cbp, lbn, &saved, &savedvp, &started)) != 0) break;
  }
  if (saved != nullptr) started |= write_copy(savedvp, saved);
  (void)lockmgr(&sn->sn_lock, LK_RELEASE, nullptr, td);
  return error;
}

// ---- removal -----------------------------------------------------------------

namespace {

// One pointer of a snapshot being turned into a plain file: markers go; a
// block it took over is offered to the others. True when it changed.
bool release_ptr(struct inode *ip, struct vnode *devvp, int64_t *ptr, int64_t blk) {
  struct fs *fs = ip->i_fs;
  if (*ptr == SNAPBLK_NOCOPY || *ptr == SNAPBLK_SNAP) {
    *ptr = 0;
    return true;
  }
  if (*ptr != 0 && *ptr == blkstofrags(fs, blk) &&
      ffs_snapblkfree(fs, devvp, *ptr, fs->fs_blksize, ip->i_number) != 0) {
    ufs_add_blocks(ip, -btodb(fs->fs_blksize));
    *ptr = 0;
    return true;
  }
  return false;
}

}  // namespace

void ffs_snapremove(struct vnode *vp) {
  struct thread *td = curthread;
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  struct vnode *devvp = ip->i_ump->um_devvp;
  if (on_snaplist(ip)) {
    (void)lockmgr(&vp->v_lock, LK_EXCLUSIVE, nullptr, td);
    VI_LOCK(devvp);
    struct snapdata *sn = snapset(devvp);
    snaps(sn).remove(ip);
    ip->i_nextsnap = {};
    vp->v_vnlock = &vp->v_lock;
    VI_UNLOCK(devvp);
    (void)lockmgr(&sn->sn_lock, LK_RELEASE, nullptr, td);
    VI_LOCK(devvp);
    if (snaps(sn).empty())
      free_snapset(devvp, sn);
    else
      VI_UNLOCK(devvp);
  }
  for (int k = 1; k < UFS_NDADDR; ++k) {
    int64_t ptr = DIP_DB(ip, k);
    if (release_ptr(ip, devvp, &ptr, k)) ufs_set_db(ip, k, ptr);
  }
  // No entry at or past the volume's fragment count is examined: a damaged
  // size claiming more would only have indirect blocks made, for ever.
  int64_t end = int64_t(howmany(ip->i_size, uint64_t(fs->fs_blksize)));
  if (end > fs->fs_nfrags) end = fs->fs_nfrags;
  for (int64_t k = UFS_NDADDR; k < end; k += fs->fs_ptrsperblk) {
    struct buf *ibp;
    if (UFS_BALLOC(vp, lblktosize(fs, k), fs->fs_blksize, kerncred(), BA_METAONLY, &ibp) != 0) continue;
    int64_t last = fs->fs_ptrsperblk;
    if (fs->fs_nfrags - k < last) last = fs->fs_nfrags - k;
    for (int64_t e = 0; e < last; ++e) {
      int64_t ptr = ptr_at(ip, ibp, e);
      if (release_ptr(ip, devvp, &ptr, k + e)) set_ptr_at(ip, ibp, e, ptr);
    }
    bawrite(ibp);
  }
  ip->i_flags &= ~FF_SYS_SNAPSHOT;
  if (I_IS_UFS2(ip))
    ip->i_din.din2->di_flags = ip->i_flags;
  else
    ip->i_din.din1->di_flags = ip->i_flags;
  ip->i_flag |= IN_CHANGE | IN_UPDATE;
}

void ffs_snapgone(struct inode *ip) {
  struct ufsmount *ump = ip->i_ump;
  struct fs *fs = ip->i_fs;
  struct vnode *devvp = ump->um_devvp;
  bool found = false;
  VI_LOCK(devvp);
  if (struct snapdata *sn = snapset(devvp); sn != nullptr)
    for (struct inode *xp = snaps(sn).first(); xp != nullptr; xp = snaplist::next(xp))
      if (xp == ip) found = true;
  VI_UNLOCK(devvp);
  if (found)
    vrele(ITOV(ip));
  else if (snapdebug)
    printf("ffs_snapgone: lost snapshot vnode %d\n", int(ip->i_number));
  UFS_LOCK(ump);
  for (int i = 0; i < FSMAXSNAP && fs->fs_snapinos[i] != 0; ++i) {
    if (uint32_t(fs->fs_snapinos[i]) != ip->i_number) continue;
    drop_slot(fs, i);
    break;
  }
  UFS_UNLOCK(ump);
}

// ---- creation ----------------------------------------------------------------

namespace {

// The superblock copy of a snapshot being made and the mount record that
// keeps its own summaries, through which frees in the copy's maps go.
struct snapcopy {
  struct ufsmount ump;
  struct buf *sbp = nullptr;  // the snapshot's block holding the copy
  struct fs *fs = nullptr;
  uint8_t *space = nullptr;   // its summary area and cluster array
};

// Hint-list cursor of the snapshot being made, for mapacct.
struct snapbuild {
  struct vnode *vp;
  struct snapcopy *copy;
  int64_t *cursor = nullptr;
  int64_t *limit = nullptr;
};

using acct_fn = int (*)(struct snapbuild *sb, struct inode *xp, const void *ptrs, int64_t n, bool wide,
                        struct fs *fs, struct ufsmount *fump, int64_t lblkno, int expungetype);

int64_t ptr_of(const void *ptrs, int64_t i, bool wide) {
  return wide ? static_cast<const int64_t *>(ptrs)[i] : static_cast<const int32_t *>(ptrs)[i];
}

// Sets the snapshot's pointers for the blocks named to the expunge value:
// they are no longer the image's concern.
int snapacct(struct snapbuild *sb, struct inode *, const void *ptrs, int64_t n, bool wide, struct fs *,
             struct ufsmount *, int64_t, int expungetype) {
  struct vnode *vp = sb->vp;
  for (int64_t i = 0; i < n; ++i) {
    int64_t blkno = ptr_of(ptrs, i, wide);
    if (blkno == 0 || blkno == SNAPBLK_NOCOPY || blkno == SNAPBLK_SNAP) continue;
    int64_t lbn = fragstoblks(VTOI(vp)->i_fs, blkno);
    struct buf *ibp;
    int64_t ptr;
    if (lbn < UFS_NDADDR) {
      ibp = nullptr;
      ptr = DIP_DB(VTOI(vp), int(lbn));
      VTOI(vp)->i_flag |= IN_CHANGE | IN_UPDATE;
    } else if (int error = lookup_ptr(vp, lbn, false, &ibp, &ptr); error != 0) {
      return error;
    }
    if (expungetype == SNAPBLK_SNAP && ptr == SNAPBLK_NOCOPY) {
      if (ibp != nullptr) brelse(ibp);
      continue;
    }
    // The variant is the volume's: the inode's own pointers come here
    // widened whatever the variant.
    if (ptr != 0) panic(I_IS_UFS2(VTOI(vp)) ? "snapacct_ufs2: bad block" : "snapacct_ufs1: bad block");
    store_ptr(vp, ibp, lbn, expungetype);
  }
  return 0;
}

// Frees the blocks named in the copy's maps; the snapshot's own data
// blocks go on its hint list.
int mapacct(struct snapbuild *sb, struct inode *, const void *ptrs, int64_t n, bool wide, struct fs *fs,
            struct ufsmount *fump, int64_t lblkno, int expungetype) {
  for (int64_t i = 0; i < n; ++i, lblkno = lblkno == -1 ? -1 : lblkno + 1) {
    int64_t blkno = ptr_of(ptrs, i, wide);
    if (blkno == 0 || blkno == SNAPBLK_NOCOPY) continue;
    if (lblkno != -1 && expungetype == SNAPBLK_SNAP && blkno != SNAPBLK_SNAP) {
      if (sb->cursor >= sb->limit) panic("ffs_snapshot: list too small");
      *sb->cursor++ = lblkno;
    }
    if (blkno == SNAPBLK_SNAP) blkno = blkstofrags(fs, lblkno);
    ffs_blkfree(fump, fs, sb->vp, blkno, fs->fs_blksize, VTOI(sb->vp)->i_number);
  }
  return 0;
}

int fullacct(struct snapbuild *sb, struct inode *xp, const void *ptrs, int64_t n, bool wide, struct fs *fs,
             struct ufsmount *fump, int64_t lblkno, int expungetype) {
  int error = snapacct(sb, xp, ptrs, n, wide, fs, fump, lblkno, expungetype);
  if (error != 0) return error;
  return mapacct(sb, xp, ptrs, n, wide, fs, fump, lblkno, expungetype);
}

// The pointers of one indirect block of xp and, below level 0, of the
// blocks they name.
int indiracct(struct snapbuild *sb, struct inode *xp, int level, int64_t blkno, int64_t lbn, int64_t rlbn,
              int64_t remblks, int64_t blksperindir, struct fs *fs, struct ufsmount *fump, acct_fn acct,
              int expungetype) {
  bool wide = I_IS_UFS2(xp);
  struct vnode *vp = sb->vp;
  struct vnode *cancelvp = ITOV(xp);
  struct fs *lfs = xp->i_fs;
  if (blkno == 0) {
    if (expungetype == SNAPBLK_NOCOPY) return 0;
    panic(wide ? "indiracct_ufs2: missing indir" : "indiracct_ufs1: missing indir");
  }
  struct indir indirs[UFS_NIADDR + 2];
  int num;
  if (int error = ufs_getlbns(cancelvp, rlbn, indirs, &num); error != 0) return error;
  if (num < 2 || indirs[num - 1 - level].in_lbn != lbn)
    panic(wide ? "indiracct_ufs2: botched params" : "indiracct_ufs1: botched params");
  // Reading through the file would look the block up in its map.
  struct buf *bp = getblk(cancelvp, lbn, lfs->fs_blksize, 0, 0, 0);
  bp->b_blkno = fsbtodb(lfs, blkno);
  if ((bp->b_flags & (B_DONE | B_DELWRI)) == 0) {
    if (int error = readblock(vp, bp, fragstoblks(lfs, blkno)); error != 0) {
      bp->b_flags |= B_INVAL;
      brelse(bp);
      return error;
    }
    bp->b_flags |= B_INVAL;
  }
  int64_t last = howmany(remblks, blksperindir);
  if (last > lfs->fs_ptrsperblk) last = lfs->fs_ptrsperblk;
  void *bap = malloc(size_t(lfs->fs_blksize), M_DEVBUF, M_WAITOK);
  memcpy(bap, bp->b_data, size_t(lfs->fs_blksize));
  brelse(bp);
  int error = acct(sb, xp, bap, last, wide, fs, fump, level == 0 ? rlbn : -1, expungetype);
  if (error == 0 && level > 0) {
    int64_t sub = blksperindir / lfs->fs_ptrsperblk;
    lbn += 1;  // the first child
    for (int64_t i = 0; i < last && error == 0; ++i) {
      int64_t child = ptr_of(bap, i, wide);
      error = indiracct(sb, xp, level - 1, child, lbn, rlbn, remblks, sub, fs, fump, acct, expungetype);
      rlbn += blksperindir;
      lbn -= blksperindir;
      remblks -= blksperindir;
    }
  }
  free(bap, M_DEVBUF);
  return error;
}

// An inode in the image emptied; with SNAPBLK_NOCOPY it is gone.
template <class Dinode>
void clear_dinode(Dinode *dip, int expungetype) {
  if (expungetype == SNAPBLK_NOCOPY) dip->di_mode = 0;
  dip->di_size = 0;
  dip->di_blocks = 0;
  dip->di_flags &= ~FF_SYS_SNAPSHOT;
  memset(dip->di_db, 0, sizeof dip->di_db);
  memset(dip->di_ib, 0, sizeof dip->di_ib);
}

// Removes inode xp from the snapshot's view: its inode in the image is
// cleared (freed when the value is SNAPBLK_NOCOPY) and its blocks are
// handed to the accounting routine.
int expunge(struct snapbuild *sb, struct inode *xp, struct fs *fs, struct ufsmount *fump, acct_fn acct,
            int expungetype) {
  struct vnode *vp = sb->vp;
  struct inode *ip = VTOI(vp);
  struct fs *lfs = ip->i_fs;
  bool wide = I_IS_UFS2(xp);
  int64_t lbn = fragstoblks(lfs, ino_to_fsba(lfs, xp->i_number));
  struct buf *ibp, *bp;
  int64_t ptr;
  if (int error = lookup_ptr(vp, lbn, true, &ibp, &ptr); error != 0) return error;
  if (ibp != nullptr) brelse(ibp);
  if (ptr != 0) {
    if (int error = bread(vp, lbn, lfs->fs_blksize, kerncred(), &bp); error != 0) {
      brelse(bp);
      return error;
    }
  } else {
    if (int error = alloc_copy(vp, lbn, &bp); error != 0) return error;
    if (int error = readblock(vp, bp, lbn); error != 0) {
      brelse(bp);
      return error;
    }
  }
  int slot = ino_to_fsbo(lfs, xp->i_number);
  if (wide)
    clear_dinode(reinterpret_cast<struct ufs2_dinode *>(bp->b_data) + slot, expungetype);
  else
    clear_dinode(reinterpret_cast<struct ufs1_dinode *>(bp->b_data) + slot, expungetype);
  bdwrite(bp);
  // Direct blocks, then the indirect pointers themselves, then what each
  // level maps.
  int64_t db[UFS_NDADDR], ib[UFS_NIADDR];
  for (int i = 0; i < UFS_NDADDR; ++i) db[i] = DIP_DB(xp, i);
  for (int i = 0; i < UFS_NIADDR; ++i) ib[i] = DIP_IB(xp, i);
  if (int error = acct(sb, xp, db, UFS_NDADDR, true, fs, fump, 0, expungetype); error != 0) return error;
  if (int error = acct(sb, xp, ib, UFS_NIADDR, true, fs, fump, -1, expungetype); error != 0) return error;
  int64_t blksperindir = 1;
  int64_t lbnadd = -UFS_NDADDR;
  int64_t len = howmany(int64_t(xp->i_size), lfs->fs_blksize) - UFS_NDADDR;
  int64_t rlbn = UFS_NDADDR;
  for (int i = 0; len > 0 && i < UFS_NIADDR; ++i) {
    int error = indiracct(sb, xp, i, ib[i], lbnadd, rlbn, len, blksperindir, fs, fump, acct, expungetype);
    if (error != 0) return error;
    blksperindir *= lfs->fs_ptrsperblk;
    lbnadd -= blksperindir + 1;
    len -= blksperindir;
    rlbn += blksperindir;
  }
  return 0;
}

// Copies group cg's block into nbp, the snapshot's block for it, and marks
// the snapshot's pointers for the group's blocks: free ones need no copy;
// in the second pass, those taken since the first need one again.
int cgaccount(struct ufsmount *ump, int64_t cg, struct vnode *vp, struct buf *nbp, int passno) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ump->um_fs;
  struct buf *bp;
  if (int error = bread(ump->um_devvp, fsbtodb(fs, cgtod(fs, cg)), fs->fs_cgblksize, kerncred(), &bp);
      error != 0) {
    brelse(bp);
    return error;
  }
  auto *cgp = reinterpret_cast<struct cg *>(bp->b_data);
  if (!ffs_cg_usable(fs, cgp, cg)) {
    brelse(bp);
    return EIO;
  }
  UFS_LOCK(ump);
  if (ump->um_activegroups != nullptr) setbit(reinterpret_cast<uint8_t *>(ump->um_activegroups), cg);
  UFS_UNLOCK(ump);
  memcpy(nbp->b_data, bp->b_data, size_t(fs->fs_cgblksize));
  if (fs->fs_cgblksize < fs->fs_blksize)
    memset(nbp->b_data + fs->fs_cgblksize, 0, size_t(fs->fs_blksize - fs->fs_cgblksize));
  brelse(bp);
  cgp = reinterpret_cast<struct cg *>(nbp->b_data);
  if (passno == 2) nbp->b_flags |= B_VALIDSUSPWRT;
  int64_t numblks = volume_blocks(fs);
  int64_t len = howmany(fs->fs_fragspergroup, fs->fs_fpb);
  int64_t base = cgbase(fs, cg) / fs->fs_fpb;
  if (base + len >= numblks) len = numblks - base - 1;
  auto mark = [&](int64_t cur, bool direct, int64_t *newp) {
    bool isfree = ffs_isblock(fs, cg_blksfree(cgp), cur - base);
    if (isfree) {
      *newp = SNAPBLK_NOCOPY;
    } else if (*newp == SNAPBLK_NOCOPY) {
      if (passno == 1) panic(direct ? "ffs_snapshot: lost direct block" : "ffs_snapshot: lost indirect block");
      *newp = 0;
    }
  };
  int64_t loc = 0;
  for (; loc < len && base + loc < UFS_NDADDR; ++loc) {
    int64_t ptr = DIP_DB(ip, int(base + loc));
    mark(base + loc, true, &ptr);
    ufs_set_db(ip, int(base + loc), ptr);
  }
  if (loc >= len) return 0;
  struct buf *ibp;
  if (int error = UFS_BALLOC(vp, lblktosize(fs, base + loc), fs->fs_blksize, kerncred(), BA_METAONLY, &ibp);
      error != 0)
    return error;
  int64_t indiroff = indir_index(fs, base + loc);
  for (; loc < len; ++loc, ++indiroff) {
    if (indiroff >= fs->fs_ptrsperblk) {
      if (passno == 2) ibp->b_flags |= B_VALIDSUSPWRT;
      bawrite(ibp);
      if (int error =
              UFS_BALLOC(vp, lblktosize(fs, base + loc), fs->fs_blksize, kerncred(), BA_METAONLY, &ibp);
          error != 0)
        return error;
      indiroff = 0;
    }
    int64_t ptr = ptr_at(ip, ibp, indiroff);
    mark(base + loc, false, &ptr);
    set_ptr_at(ip, ibp, indiroff, ptr);
  }
  if (passno == 2) ibp->b_flags |= B_VALIDSUSPWRT;
  bdwrite(ibp);
  return 0;
}

// Runs the inactivation owed by vnodes released while writes were
// suspended.
void process_deferred_inactive(struct mount *mp) {
  struct thread *td = curthread;
  struct mount *wmp = mp;
  (void)vn_start_secondary_write(nullptr, &wmp, WS_WAIT);
loop:
  struct vnode *vp, *mvp;
  MNT_ILOCK(mp);
  MNT_VNODE_FOREACH(vp, mp, mvp) {
    VI_LOCK(vp);
    if (vp->v_type == VNON || (vp->v_iflag & VI_DOOMED) || vp->v_usecount != 0 ||
        (vp->v_iflag & VI_INACTPEND) == 0) {
      VI_UNLOCK(vp);
      continue;
    }
    MNT_IUNLOCK(mp);
    vholdl(vp);
    int error = vn_lock(vp, LK_EXCLUSIVE | LK_INTERLOCK, td);
    if (error != 0) {
      vdrop(vp);
      MNT_ILOCK(mp);
      if (error == ENOENT) continue;
      MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, mvp);
      MNT_IUNLOCK(mp);
      goto loop;
    }
    VI_LOCK(vp);
    if ((vp->v_iflag & VI_INACTPEND) && vp->v_usecount == 0) vinactive(vp, td);
    VI_UNLOCK(vp);
    (void)VOP_UNLOCK(vp, 0, td);
    vdrop(vp);
    MNT_ILOCK(mp);
  }
  MNT_IUNLOCK(mp);
  vn_finished_secondary_write(wmp);
}

// The superblock of the image, copied while writes are suspended, with a
// summary area of its own.
int copy_superblock(struct ufsmount *ump, struct vnode *vp, struct snapcopy *copy) {
  struct fs *fs = ump->um_fs;
  int64_t off = blkoff(fs, fs->fs_sblockloc);
  if (off + fs->fs_sbused > fs->fs_blksize) return EINVAL;
  if (int error = bread(vp, lblkno(fs, fs->fs_sblockloc), fs->fs_blksize, kerncred(), &copy->sbp); error != 0) {
    brelse(copy->sbp);
    copy->sbp = nullptr;
    return error;
  }
  auto *cfs = reinterpret_cast<struct fs *>(copy->sbp->b_data + off);
  memcpy(cfs, fs, size_t(fs->fs_sbused));
  if ((fs->fs_flagword & (SBF_UNCLEAN | SBF_NEEDSCHECK)) == 0) cfs->fs_cleanflag = 1;
  int64_t end = off + (fs->fs_blksize < SBLOCKSIZE ? fs->fs_blksize : SBLOCKSIZE);
  if (end > fs->fs_blksize) end = fs->fs_blksize;
  if (off + fs->fs_sbused < end)
    memset(copy->sbp->b_data + off + fs->fs_sbused, 0, size_t(end - off - fs->fs_sbused));
  copy->fs = cfs;
  int64_t sumbytes = blkroundup(fs, fs->fs_sumsize);
  int64_t size = sumbytes + (fs->fs_clustersumlen > 0 ? 4 * int64_t(fs->fs_ngroups) : 0);
  copy->space = static_cast<uint8_t *>(malloc(size_t(size), M_UFSMNT, M_WAITOK | M_ZERO));
  memcpy(copy->space, ump->um_csp, size_t(fs->fs_sumsize));
  int64_t loc = howmany(fs->fs_sumsize, fs->fs_fragsize);
  int64_t rest = fs->fs_fpb - loc % fs->fs_fpb;
  if (rest != fs->fs_fpb) {
    struct buf *bp;
    int error = bread(ump->um_devvp, fsbtodb(fs, fs->fs_sumaddr + loc), int(rest * fs->fs_fragsize), kerncred(), &bp);
    if (error != 0) {
      brelse(bp);
      free(copy->space, M_UFSMNT);
      copy->space = nullptr;
      return error;
    }
    memcpy(copy->space + loc * fs->fs_fragsize, bp->b_data, size_t(rest * fs->fs_fragsize));
    bp->b_flags |= B_INVAL | B_NOCACHE;
    brelse(bp);
  }
  auto *clusters = reinterpret_cast<int32_t *>(copy->space + sumbytes);
  if (fs->fs_clustersumlen > 0)
    for (int i = 0; i < fs->fs_ngroups; ++i) clusters[i] = fs->fs_clustersumlen;
  // Frees in the image's maps are counted in the copy, not in the volume.
  struct ufsmount *cump = &copy->ump;
  cump->um_mountp = ump->um_mountp;
  cump->um_dev = ump->um_dev;
  cump->um_devvp = ump->um_devvp;
  cump->um_fs = cfs;
  cump->um_csp = reinterpret_cast<struct csum *>(copy->space);
  cump->um_maxcluster = fs->fs_clustersumlen > 0 ? clusters : nullptr;
  cump->um_nindir = ump->um_nindir;
  cump->um_bptrtodb = ump->um_bptrtodb;
  mtx_init(&cump->um_lock, "FFS", "FFS snapshot copy", MTX_DEF);
  return 0;
}

// Writes the copy's superblock block back, in the form the disk keeps.
void release_copy(struct snapcopy *copy, struct ufsmount *ump) {
  if (copy->space != nullptr) free(copy->space, M_UFSMNT);
  copy->space = nullptr;
  if (copy->sbp == nullptr) return;
  struct fs *cfs = copy->fs;
  memset(cfs->fs_memwords, 0, sizeof(cfs->fs_memwords));
  cfs->fs_dirsinrow = cfs->fs_sumarray = cfs->fs_maxclusterpergroup = cfs->fs_activegroups = 0;
  cfs->fs_readonly = 0;
  cfs->fs_modified = 0;
  ffs_oldfscompat_write(cfs, ump->um_savedmaxfilesize, cfs->fs_savedcgblksize != 0);
  bawrite(copy->sbp);
  copy->sbp = nullptr;
  mtx_destroy(&copy->ump.um_lock);
}

bool is_snapshot_vnode(struct vnode *vp) {
  return vp->v_data != nullptr && (VTOI(vp)->i_flags & FF_SYS_SNAPSHOT) != 0;
}

// Removes files open but unlinked at the instant from the image: their
// inodes and blocks are free in the copy's maps.
int expunge_unlinked(struct mount *mp, struct vnode *vp, struct vnode *dvp, struct snapcopy *copy,
                     struct snapbuild *sb, int64_t *listsize) {
  struct thread *td = curthread;
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  MNT_ILOCK(mp);
  mp->mnt_kern_flag &= ~MK_SUSPENDED;
  MNT_IUNLOCK(mp);
loop:
  struct vnode *xvp, *mvp;
  MNT_ILOCK(mp);
  MNT_VNODE_FOREACH(xvp, mp, mvp) {
    VI_LOCK(xvp);
    if ((xvp->v_iflag & VI_DOOMED) || xvp == dvp || xvp == vp || xvp->v_type == VNON ||
        (xvp->v_usecount == 0 && (xvp->v_iflag & (VI_INACTPEND | VI_INACTIVATING)) == 0) ||
        is_snapshot_vnode(xvp)) {
      VI_UNLOCK(xvp);
      continue;
    }
    MNT_IUNLOCK(mp);
    vholdl(xvp);
    if (vn_lock(xvp, LK_EXCLUSIVE | LK_INTERLOCK, td) != 0) {
      vdrop(xvp);
      MNT_ILOCK(mp);
      MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, mvp);
      MNT_IUNLOCK(mp);
      goto loop;
    }
    VI_LOCK(xvp);
    bool idle = xvp->v_usecount == 0 && (xvp->v_iflag & (VI_INACTPEND | VI_INACTIVATING)) == 0;
    VI_UNLOCK(xvp);
    auto next = [&] {
      (void)VOP_UNLOCK(xvp, 0, td);
      vdrop(xvp);
      MNT_ILOCK(mp);
    };
    if (idle) {
      next();
      continue;
    }
    if (snapdebug) printf("ffs_snapshot: busy vnode %p\n", static_cast<void *>(xvp));
    struct vattr vat;
    struct inode *xp = VTOI(xvp);
    if ((VOP_GETATTR(xvp, &vat, td->td_ucred, td) == 0 && vat.va_nlink > 0) ||
        ffs_checkfreefile(copy->fs, vp, xp->i_number)) {
      next();
      continue;
    }
    int64_t blkno = 0;
    int64_t loc = howmany(int64_t(xp->i_size), fs->fs_blksize) - 1;
    if (loc >= 0 && loc < UFS_NDADDR) {
      int64_t len = fragroundup(fs, blkoff(fs, int64_t(xp->i_size)));
      if (len != 0 && len < fs->fs_blksize) {
        ffs_blkfree(&copy->ump, copy->fs, vp, DIP_DB(xp, int(loc)), long(len), xp->i_number);
        blkno = DIP_DB(xp, int(loc));
        ufs_set_db(xp, int(loc), 0);
      }
    }
    *listsize += 1;
    int error = expunge(sb, xp, copy->fs, &copy->ump, fullacct, SNAPBLK_NOCOPY);
    if (blkno != 0) ufs_set_db(xp, int(loc), blkno);
    if (error == 0) error = ffs_freefile(&copy->ump, copy->fs, vp, xp->i_number, xp->i_mode);
    (void)VOP_UNLOCK(xvp, 0, td);
    vdrop(xvp);
    if (error != 0) return error;
    MNT_ILOCK(mp);
  }
  MNT_IUNLOCK(mp);
  return 0;
}

// The first hint list of a device: the blocks the new snapshot holds
// copies of before its own list is written, so that the writes of its
// making take no snapshot lock.
int64_t *preliminary_list(struct fs *fs, int64_t *countp) {
  int64_t sumblks = howmany(fs->fs_sumsize, fs->fs_blksize);
  int64_t size = 2 + fs->fs_ngroups + sumblks;
  auto *list = static_cast<int64_t *>(malloc(size_t(size) * 8, M_UFSMNT, M_WAITOK));
  int64_t *p = &list[1];
  *p++ = lblkno(fs, fs->fs_sblockloc);
  int64_t sumblk = fragstoblks(fs, fs->fs_sumaddr);
  int64_t cg = 0;
  for (; cg < fs->fs_ngroups && fragstoblks(fs, cgtod(fs, cg)) <= sumblk; ++cg) *p++ = fragstoblks(fs, cgtod(fs, cg));
  for (int64_t i = 0; i < sumblks; ++i) *p++ = sumblk + i;
  for (; cg < fs->fs_ngroups; ++cg) *p++ = fragstoblks(fs, cgtod(fs, cg));
  list[0] = p - list;
  *countp = list[0];
  return list;
}

}  // namespace

int ffs_snapshot(struct mount *mp, const char *snapfile) {
  struct thread *td = curthread;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  struct vnode *devvp = ump->um_devvp;
  int64_t numblks = volume_blocks(fs);
  uint32_t saved_flag = mp->mnt_flag;
  int saved_nice = 0;
  bool reniced = false;
  int error = 0;
  int slot;
  UFS_LOCK(ump);
  for (slot = 0; slot < FSMAXSNAP; ++slot)
    if (fs->fs_snapinos[slot] == 0) break;
  UFS_UNLOCK(ump);
  if (slot == FSMAXSNAP) return ENOSPC;

  // The file, created as the caller would.
  struct nameidata nd;
  struct mount *wrtmp;
  struct vnode *vp, *dvp;
  for (;;) {
    NDINIT(&nd, CREATE, CN_LOCK_PARENT | CN_LOCK_LEAF | CN_SAVE_NAME, SEG_SYS, snapfile, td);
    if ((error = namei(&nd)) != 0) return error;
    if (nd.ni_vp != nullptr) {
      vput(nd.ni_vp);
      error = EEXIST;
    }
    if (error == 0 && nd.ni_dvp->v_mount != mp) error = EXDEV;
    if (error != 0) {
      NDFREE(&nd, ND_ONLY_BUFFER);
      if (nd.ni_dvp == nd.ni_vp)
        vrele(nd.ni_dvp);
      else
        vput(nd.ni_dvp);
      return error;
    }
    wrtmp = nullptr;
    if (vn_start_write(nd.ni_dvp, &wrtmp, WS_NOWAIT) == 0) break;
    NDFREE(&nd, ND_ONLY_BUFFER);
    vput(nd.ni_dvp);
    wrtmp = mp;
    if ((error = vn_start_write(nullptr, &wrtmp, WS_SLEEP_ONLY | WS_PCATCH)) != 0) return error;
  }
  if (wrtmp != mp) panic("ffs_snapshot: mount mismatch");
  struct vattr vat = va_null;
  vat.va_type = VREG;
  vat.va_mode = 0400;
  vat.va_vaflags |= VA_EXCLUSIVE;
  error = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &vat);
  dvp = nd.ni_dvp;
  (void)VOP_UNLOCK(dvp, 0, td);
  NDFREE(&nd, ND_ONLY_BUFFER);
  if (error != 0) {
    vn_finished_write(wrtmp);
    vrele(dvp);
    return error;
  }
  vp = nd.ni_vp;
  struct inode *ip = VTOI(vp);
  struct snapcopy copy = {};
  struct snapbuild sb = {vp, &copy};
  int64_t *snapblklist = nullptr;
  int64_t listsize = 0;
  int64_t redo = 0;
  struct timespec starttime = {};
  struct buf *nbp;

  // Everything the image needs, allocated while the volume is active.
  error = UFS_BALLOC(vp, lblktosize(fs, numblks - 1), fs->fs_blksize, kerncred(), BA_CLRBUF, &nbp);
  if (error != 0) goto out;
  ufs_set_size(ip, uint64_t(lblktosize(fs, numblks)));
  ip->i_flag |= IN_CHANGE | IN_UPDATE;
  if ((error = readblock(vp, nbp, numblks - 1)) != 0) {
    brelse(nbp);
    goto out;
  }
  bawrite(nbp);
  for (int64_t blkno = UFS_NDADDR; blkno < numblks; blkno += fs->fs_ptrsperblk) {
    if ((error = UFS_BALLOC(vp, lblktosize(fs, blkno), fs->fs_blksize, td->td_ucred, BA_METAONLY, &nbp)) != 0)
      goto out;
    bawrite(nbp);
  }
  if ((error = UFS_BALLOC(vp, fs->fs_sblockloc, fs->fs_sbused, kerncred(), 0, &nbp)) != 0) goto out;
  bawrite(nbp);
  {
    int64_t blkno = fragstoblks(fs, fs->fs_sumaddr);
    int64_t len = howmany(fs->fs_sumsize, fs->fs_blksize);
    for (int64_t loc = 0; loc < len; ++loc) {
      if ((error = UFS_BALLOC(vp, lblktosize(fs, blkno + loc), fs->fs_blksize, kerncred(), 0, &nbp)) != 0)
        goto out;
      bawrite(nbp);
    }
  }
  for (int64_t cg = 0; cg < fs->fs_ngroups; ++cg) {
    if ((error = UFS_BALLOC(vp, fs->fs_fragsize * cgtod(fs, cg), fs->fs_blksize, kerncred(), 0, &nbp)) != 0)
      goto out;
    bawrite(nbp);
  }

  // The first copy of every group.
  {
    size_t words = size_t(howmany(fs->fs_ngroups, 32));
    auto *bitmap = static_cast<uint32_t *>(malloc(words * 4, M_DEVBUF, M_WAITOK | M_ZERO));
    UFS_LOCK(ump);
    ump->um_activegroups = bitmap;
    UFS_UNLOCK(ump);
  }
  for (int64_t cg = 0; cg < fs->fs_ngroups; ++cg) {
    if ((error = UFS_BALLOC(vp, fs->fs_fragsize * cgtod(fs, cg), fs->fs_blksize, kerncred(), 0, &nbp)) != 0)
      goto out;
    error = cgaccount(ump, cg, vp, nbp, 1);
    bawrite(nbp);
    if (error != 0) goto out;
  }
  ip->i_flags |= FF_SYS_SNAPSHOT;
  if (I_IS_UFS2(ip))
    ip->i_din.din2->di_flags = ip->i_flags;
  else
    ip->i_din.din1->di_flags = ip->i_flags;
  ip->i_flag |= IN_CHANGE | IN_UPDATE;
  if ((error = ffs_syncvnode(vp, MNT_WAIT)) != 0) goto out;
  (void)VOP_UNLOCK(vp, 0, td);

  {
    struct proc *p = td->td_proc;
    if (p != nullptr && p->p_nice > 0) {
      PROC_LOCK(p);
      mtx_lock_spin(&sched_lock);
      saved_nice = p->p_nice;
      reniced = true;
      sched_nice(p, 0);
      mtx_unlock_spin(&sched_lock);
      PROC_UNLOCK(p);
    }
  }

  // Suspend writes for the final pass.
  for (;;) {
    vn_finished_write(wrtmp);
    if ((error = vfs_write_suspend(mp)) != 0) {
      (void)vn_start_write(nullptr, &wrtmp, WS_WAIT);
      (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
      goto out;
    }
    if (mp->mnt_kern_flag & MK_SUSPENDED) break;
    (void)vn_start_write(nullptr, &wrtmp, WS_WAIT);
  }
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  if (collectsnapstats) nanotime(&starttime);

  listsize = fs->fs_ngroups + howmany(fs->fs_sumsize, fs->fs_blksize) + FSMAXSNAP + 3;
  for (int64_t cg = 0; cg < fs->fs_ngroups; ++cg) {
    if (isset(reinterpret_cast<uint8_t *>(ump->um_activegroups), cg)) continue;
    ++redo;
    if ((error = UFS_BALLOC(vp, fs->fs_fragsize * cgtod(fs, cg), fs->fs_blksize, kerncred(), 0, &nbp)) != 0)
      goto resume;
    error = cgaccount(ump, cg, vp, nbp, 2);
    bawrite(nbp);
    if (error != 0) goto resume;
  }
  if ((error = copy_superblock(ump, vp, &copy)) != 0) {
    if (copy.sbp != nullptr) {
      bawrite(copy.sbp);
      copy.sbp = nullptr;
    }
    goto resume;
  }
  if ((error = expunge_unlinked(mp, vp, dvp, &copy, &sb, &listsize)) != 0) {
    release_copy(&copy, ump);
    goto resume;
  }
  {
    struct snapdata *sn = attach_snapset(devvp);
    bool fresh = snaps(sn).empty() && sn->sn_blklist == nullptr;
    share_lock(devvp, sn, vp);
    if (fresh) {
      int64_t count;
      int64_t *list = preliminary_list(fs, &count);
      VI_LOCK(devvp);
      if (sn->sn_blklist != nullptr) panic("ffs_snapshot: non-empty list");
      sn->sn_blklist = list;
      sn->sn_listsize = count;
      VI_UNLOCK(devvp);
    }
    VI_LOCK(devvp);
    fs->fs_snapinos[slot] = int32_t(ip->i_number);
    fs->fs_modified = 1;
    if (on_snaplist(ip)) panic("ffs_snapshot: %d already on list", int(ip->i_number));
    snaps(sn).insert_tail(ip);
    devvp->v_vflag |= VV_COPYONWRITE;
    VI_UNLOCK(devvp);
    vp->v_vflag |= VV_SYSTEM;
  }

resume:
  vfs_write_resume(mp);
  (void)vn_start_write(nullptr, &wrtmp, WS_WAIT);
  if (collectsnapstats && starttime.tv_sec > 0) {
    struct timespec endtime;
    nanotime(&endtime);
    int64_t ms = (endtime.tv_sec - starttime.tv_sec) * 1000 + (endtime.tv_nsec - starttime.tv_nsec) / 1000000;
    printf("%s: suspended %ld.%03ld sec, redo %ld of %d\n", mp->mnt_stat.f_mntonname, long(ms / 1000),
           long(ms % 1000), long(redo), fs->fs_ngroups);
  }
  if (copy.sbp == nullptr) {
    if (error == 0) error = EIO;
    goto out;
  }
  {
    struct snapdata *sn = snapset(devvp);
    // Older snapshots are out of the new one's view.
    for (struct inode *xp = snaps(sn).first(); xp != nullptr && xp != ip; xp = snaplist::next(xp)) {
      if ((error = expunge(&sb, xp, fs, ump, snapacct, SNAPBLK_SNAP)) != 0) {
        fs->fs_snapinos[slot] = 0;
        goto done;
      }
    }
    // Its own blocks, freed in the image and listed as held.
    snapblklist = static_cast<int64_t *>(malloc(size_t(listsize) * 8, M_UFSMNT, M_WAITOK));
    sb.cursor = &snapblklist[1];
    sb.limit = snapblklist + listsize;
    if ((error = expunge(&sb, ip, copy.fs, &copy.ump, mapacct, SNAPBLK_SNAP)) != 0) {
      fs->fs_snapinos[slot] = 0;
      free(snapblklist, M_UFSMNT);
      goto done;
    }
    int64_t count = sb.cursor - snapblklist;
    snapblklist[0] = count;
    sb.cursor = sb.limit = nullptr;
    struct iovec iov = {snapblklist, uint32_t(count * 8)};
    struct uio uio = {&iov, 1, lblktosize(fs, numblks), int32_t(count * 8), SEG_SYS, DIR_WRITE, td};
    if ((error = VOP_WRITE(vp, &uio, IOF_UNIT, td->td_ucred)) != 0) {
      fs->fs_snapinos[slot] = 0;
      free(snapblklist, M_UFSMNT);
      goto done;
    }
    int64_t blkno = fragstoblks(fs, fs->fs_sumaddr);
    int64_t len = howmany(fs->fs_sumsize, fs->fs_blksize);
    for (int64_t loc = 0; loc < len; ++loc) {
      if ((error = bread(vp, blkno + loc, fs->fs_blksize, kerncred(), &nbp)) != 0) {
        brelse(nbp);
        fs->fs_snapinos[slot] = 0;
        free(snapblklist, M_UFSMNT);
        goto done;
      }
      memcpy(nbp->b_data, copy.space + loc * fs->fs_blksize, size_t(fs->fs_blksize));
      bawrite(nbp);
    }
    VI_LOCK(devvp);
    int64_t *old = sn->sn_blklist;
    sn->sn_listsize = count;
    sn->sn_blklist = snapblklist;
    VI_UNLOCK(devvp);
    if (old != nullptr) free(old, M_UFSMNT);
    // A write of the inode's block in progress could otherwise wait on the
    // snapshot lock held here.
    (void)VOP_UNLOCK(vp, 0, td);
    (void)bread(devvp, fsbtodb(fs, ino_to_fsba(fs, ip->i_number)), fs->fs_blksize, kerncred(), &nbp);
    brelse(nbp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  }
done:
  release_copy(&copy, ump);
out:
  if (reniced) {
    struct proc *p = td->td_proc;
    PROC_LOCK(p);
    mtx_lock_spin(&sched_lock);
    sched_nice(p, saved_nice);
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
  }
  UFS_LOCK(ump);
  if (ump->um_activegroups != nullptr) {
    free(ump->um_activegroups, M_DEVBUF);
    ump->um_activegroups = nullptr;
  }
  UFS_UNLOCK(ump);
  MNT_ILOCK(mp);
  mp->mnt_flag = saved_flag & ~MF_SNAPSHOT;
  MNT_IUNLOCK(mp);
  if (error != 0) (void)ffs_truncate(vp, 0, 0, kerncred(), td);
  (void)ffs_syncvnode(vp, MNT_WAIT);
  if (error != 0)
    vput(vp);
  else
    (void)VOP_UNLOCK(vp, 0, td);
  vrele(dvp);
  vn_finished_write(wrtmp);
  process_deferred_inactive(mp);
  return error;
}
