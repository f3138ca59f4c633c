// The device side of a mounted volume: the buffer operations its device
// vnode gets at mount (background writes of busy buffers, the per-file disk
// statistics, the check that no unmarked write reaches a suspended volume)
// and the superblock writes.

#include "geom/geom_vfs.h"
#include "platform/qrv_hddstat.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/bufobj.h"
#include "sys/mount.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ufs/inode.h"

void ffs_geom_strategy(struct bufobj *bo, struct buf *bp) {
  struct vnode *vp = bp->b_vp;
  // File data only: the indirect blocks a file's vnode also caches (negative
  // logical numbers) are metadata.
  if (qrv_sctl_hddstat != 0 && vp != nullptr && vp->v_type == VREG && bp->b_lblkno >= 0) {
    uint32_t bytes = uint32_t(bp->b_bcount);
    if (bp->b_iocmd == BIO_READ) {
      vp->v_hdd_rreq++;
      vp->v_hdd_rbytes += bytes;
    } else if (bp->b_iocmd == BIO_WRITE) {
      vp->v_hdd_wreq++;
      vp->v_hdd_wbytes += bytes;
    }
  }
  if (bp->b_iocmd == BIO_WRITE) {
    if ((bp->b_flags & B_VALIDSUSPWRT) == 0 && vp != nullptr && vp->v_mount != nullptr &&
        (vp->v_mount->mnt_kern_flag & MK_SUSPENDED) != 0)
      panic("ffs_geom_strategy: bad I/O");
    bp->b_flags &= ~B_VALIDSUSPWRT;
    // What a snapshot still shows is copied to it before it is overwritten.
    struct vnode *devvp = bo->bo_vnode;
    if (devvp != nullptr && (devvp->v_vflag & VV_COPYONWRITE) && devvp->v_rdev != nullptr &&
        devvp->v_rdev->si_snapdata != nullptr) {
      int error = 0;
      if (bp->b_flags & B_CLUSTER) {
        for (struct buf *tbp : iterate(bufcluster::of(bp->b_cluster_head))) {
          error = ffs_copyonwrite(devvp, tbp);
          if (error != 0 && error != EOPNOTSUPP) break;
        }
      } else {
        error = ffs_copyonwrite(devvp, bp);
      }
      if (error != 0 && error != EOPNOTSUPP) {
        bp->b_error = error;
        bp->b_ioflags |= BIO_ERROR;
        bufdone(bp);
        return;
      }
    }
    if (bioops.io_start != nullptr) {
      if (bp->b_flags & B_CLUSTER) {
        for (struct buf *tbp : iterate(bufcluster::of(bp->b_cluster_head)))
          if (tbp->b_dep.lh_first != nullptr) bioops.io_start(tbp);
      } else if (bp->b_dep.lh_first != nullptr) {
        bioops.io_start(bp);
      }
    }
  }
  g_vfs_strategy(bo, bp);
}

int dobkgrdwrite = 1;
SYSCTL_INT(_debug, OID_AUTO, dobkgrdwrite, CTLFLAG_RW, &dobkgrdwrite, 0,
           "Do background writes (honoring the BV_BKGRDWRITE flag)?");

namespace {

bool memory_severe() { return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe; }

// The copy of a buffer written in the background is done: the original
// may be written again.
void ffs_backgroundwritedone(struct buf *bp) {
  struct bufobj *bo = bp->b_bufobj;
  BO_LOCK(bo);
  struct buf *origbp = gbincore(bo, bp->b_lblkno);
  if (origbp == nullptr) panic("backgroundwritedone: lost buffer");
  bufobj_wrefl(bo);  // dropped by the completion below
  BO_UNLOCK(bo);
  // What the copy's write made safe is rolled forward; the rest goes back
  // to the original.
  if (bp->b_dep.lh_first != nullptr) {
    if (bioops.io_complete != nullptr) bioops.io_complete(bp);
    if (bp->b_dep.lh_first != nullptr) softdep_move_dependencies(bp, origbp);
  }
  bp->b_flags |= B_NOCACHE;
  bp->b_flags &= ~B_CACHE;
  bp->b_iodone = nullptr;
  bufdone(bp);
  BO_LOCK(bo);
  origbp->b_vflags &= ~BV_BKGRDINPROG;
  if (origbp->b_vflags & BV_BKGRDWAIT) {
    origbp->b_vflags &= ~BV_BKGRDWAIT;
    wakeup(&origbp->b_xflags);
  }
  BO_UNLOCK(bo);
}

}  // namespace

// The device's write: a busy group or inode block that allows it is
// copied and the copy written, so that the original can change meanwhile.
int ffs_bufwrite(struct buf *bp) {
  if (bp->b_flags & B_INVAL) {
    brelse(bp);
    return 0;
  }
  if (panicstr == nullptr && !buf_islocked(bp)) panic("bufwrite: buffer is not busy???");
  struct bufobj *bo = bp->b_bufobj;
  BO_LOCK(bo);
  if (bp->b_vflags & BV_BKGRDINPROG) {
    if (bp->b_flags & B_ASYNC) {
      BO_UNLOCK(bo);
      bdwrite(bp);
      return 0;
    }
    bp->b_vflags |= BV_BKGRDWAIT;
    (void)msleep(&bp->b_xflags, BO_MTX(bo), PRIBIO, "bwrbg", 0);
    if (bp->b_vflags & BV_BKGRDINPROG) panic("bufwrite: still writing");
  }
  BO_UNLOCK(bo);
  bundirty(bp);
  if (dobkgrdwrite != 0 && (bp->b_xflags & BV_BKGRDWRITE) && (bp->b_flags & B_ASYNC) && !memory_severe() &&
      !buf_dirty_count_severe()) {
    struct buf *newbp = geteblk(int(bp->b_bcount));
    memcpy(newbp->b_data, bp->b_data, size_t(bp->b_bcount));
    newbp->b_lblkno = bp->b_lblkno;
    newbp->b_xflags |= BX_BKGRDMARKER;
    BO_LOCK(bo);
    bp->b_vflags |= BV_BKGRDINPROG;
    BO_UNLOCK(bo);
    bgetvp(bp->b_vp, newbp);
    newbp->b_bufobj = bo;
    newbp->b_blkno = bp->b_blkno;
    newbp->b_offset = bp->b_offset;
    newbp->b_iodone = ffs_backgroundwritedone;
    newbp->b_flags |= B_ASYNC;
    newbp->b_flags &= ~B_INVAL;
    if (bp->b_dep.lh_first != nullptr) softdep_move_dependencies(bp, newbp);
    bqrelse(bp);
    bp = newbp;
  }
  return bufwrite(bp);
}

namespace {

// The buffer cache's own sync: the vnode's fsync.
int ffs_bufsync(struct bufobj *bo, int waitfor, struct thread *td) { return buf_ops_bio.bop_sync(bo, waitfor, td); }

}  // namespace

struct buf_ops ffs_ops = {
    .bop_name = "FFS",
    .bop_write = ffs_bufwrite,
    .bop_strategy = ffs_geom_strategy,
    .bop_sync = ffs_bufsync,
};

namespace {

int write_by_mode(struct buf *bp, int waitfor) {
  if (waitfor == MNT_WAIT) return bwrite(bp);
  bawrite(bp);
  return 0;
}

}  // namespace

int ffs_sbupdate(struct ufsmount *ump, int waitfor, int suspended) {
  struct fs *fs = ump->um_fs;
  struct mount *mp = ump->um_mountp;
  if (fs->fs_readonly == 1 && (mp->mnt_flag & (MF_READ_ONLY | MF_UPDATE)) != (MF_READ_ONLY | MF_UPDATE))
    panic("ffs_sbupdate: write read-only filesystem");
  struct vnode *devvp = ump->um_devvp;
  // Holding the superblock's buffer keeps two updates apart.
  int64_t loc;
  bool corrected = ffs_sblockloc_corrected(fs, &loc);
  struct buf *sbbp = getblk(devvp, btodb(loc), fs->fs_sbused, 0, 0, 0);
  // The summaries first: a superblock is never written clean after a
  // failed summary write.
  int allerror = 0;
  auto *space = reinterpret_cast<uint8_t *>(ump->um_csp);
  int64_t frags = howmany(fs->fs_sumsize, fs->fs_fragsize);
  for (int64_t i = 0; i < frags; i += fs->fs_fpb) {
    int size = fs->fs_blksize;
    if (i + fs->fs_fpb > frags) size = int((frags - i) * fs->fs_fragsize);
    struct buf *bp = getblk(devvp, fsbtodb(fs, fs->fs_sumaddr + i), size, 0, 0, 0);
    int64_t at = i * fs->fs_fragsize;
    int64_t n = fs->fs_sumsize - at < size ? fs->fs_sumsize - at : size;
    memcpy(bp->b_data, space + at, size_t(n));
    if (n < size) memset(bp->b_data + n, 0, size_t(size - n));
    if (suspended) bp->b_flags |= B_VALIDSUSPWRT;
    if (int error = write_by_mode(bp, waitfor); error != 0) allerror = error;
  }
  if (allerror != 0) {
    brelse(sbbp);
    return allerror;
  }
  if (corrected) {
    printf("%s: correcting fs_sblockloc from %jd to %d\n", reinterpret_cast<const char *>(fs->fs_mountpath),
           intmax_t(fs->fs_sblockloc), int(loc));
    fs->fs_sblockloc = loc;
  }
  fs->fs_modified = 0;
  fs->fs_wtime = time_second;
  memcpy(sbbp->b_data, fs, size_t(fs->fs_sbused));
  auto *copy = reinterpret_cast<struct fs *>(sbbp->b_data);
  // The memory-only words never reach the disk.
  memset(copy->fs_memwords, 0, sizeof(copy->fs_memwords));
  copy->fs_dirsinrow = copy->fs_sumarray = copy->fs_maxclusterpergroup = copy->fs_activegroups = 0;
  ffs_oldfscompat_write(copy, ump->um_savedmaxfilesize, copy->fs_savedcgblksize != 0);
  if (suspended) sbbp->b_flags |= B_VALIDSUSPWRT;
  return write_by_mode(sbbp, waitfor);
}
