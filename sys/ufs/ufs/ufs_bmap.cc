// The block map of a UFS file: the path of indirect blocks that leads to a
// logical block, and the device sector of a block with the contiguous runs
// around it. Indirect blocks are cached on the file's own vnode under
// negative logical numbers, next to its data.

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"

namespace {

// A snapshot's pointer values below a block are markers, not addresses.
bool snapshot_marker(const struct inode *ip, int64_t daddr) {
  return (ip->i_flags & FF_SYS_SNAPSHOT) && daddr > 0 && daddr < ip->i_fs->fs_fpb;
}

// A pointer outside the volume is damage: reading through it gives EIO
// rather than a sector number that means nothing (or does not fit).
bool outside(const struct inode *ip, int64_t daddr) { return daddr < 0 || daddr >= ip->i_fs->fs_nfrags; }

// The sector of a pointer by the hole and snapshot rules.
int64_t sector_of(const struct inode *ip, int64_t daddr, int64_t lbn) {
  struct fs *fs = ip->i_fs;
  if (snapshot_marker(ip, daddr)) return -1;
  if (daddr == 0) {
    if ((ip->i_flags & FF_SYS_SNAPSHOT) == 0 || outside(ip, blkstofrags(fs, lbn))) return -1;
    return fsbtodb(fs, blkstofrags(fs, lbn));
  }
  return fsbtodb(fs, daddr);
}

int64_t pointer_at(const struct inode *ip, const char *data, int64_t idx) {
  if (I_IS_UFS2(ip)) return reinterpret_cast<const int64_t *>(data)[idx];
  return reinterpret_cast<const int32_t *>(data)[idx];
}

void count_input() {
  struct thread *td = curthread;
  if (td != nullptr && td->td_proc != nullptr && td->td_proc->p_stats != nullptr)
    td->td_proc->p_stats->p_ru.ru_inblock++;
}

}  // namespace

int ufs_getlbns(struct vnode *vp, int64_t bn, struct indir *ap, int *nump) {
  int64_t nindir = VTOI(vp)->i_ump->um_nindir;
  if (nump != nullptr) *nump = 0;
  int64_t realbn = bn;
  if (bn < 0) bn = -bn;
  if (bn < UFS_NDADDR) return 0;
  // The level of indirection: the remainder within it in bn.
  int64_t blockcnt = nindir;
  int i = UFS_NIADDR;
  for (bn -= UFS_NDADDR;; --i) {
    if (i == 0) return EFBIG;
    if (bn < blockcnt) break;
    bn -= blockcnt;
    blockcnt *= nindir;
  }
  int64_t absbn = realbn < 0 ? -realbn : realbn;
  int64_t metalbn = -(absbn - bn + UFS_NIADDR - i);
  ap->in_lbn = metalbn;
  ap->in_off = UFS_NIADDR - i;
  ap->in_exists = 0;
  ++ap;
  int numlevels = 1;
  // One record per level below, stopping at a wanted indirect block.
  for (; i <= UFS_NIADDR; ++i) {
    if (metalbn == realbn) break;
    blockcnt /= nindir;
    int64_t off = (bn / blockcnt) % nindir;
    ++numlevels;
    ap->in_lbn = metalbn;
    ap->in_off = int(off);
    ap->in_exists = 0;
    ++ap;
    metalbn -= -1 + off * blockcnt;
  }
  if (nump != nullptr) *nump = numlevels;
  return 0;
}

int ufs_bmaparray(struct vnode *vp, int64_t bn, int64_t *bnp, struct buf *nbp, int *runp, int *runb) {
  struct inode *ip = VTOI(vp);
  struct ufsmount *ump = ip->i_ump;
  struct fs *fs = ip->i_fs;
  struct mount *mp = vp->v_mount;
  int maxrun = 0;
  if (runp != nullptr) {
    maxrun = int(mp->mnt_iosize_max / uint32_t(mp->mnt_stat.f_iosize)) - 1;
    *runp = 0;
  }
  if (runb != nullptr) *runb = 0;

  struct indir a[UFS_NIADDR + 1];
  int num;
  if (int error = ufs_getlbns(vp, bn, a, &num); error != 0) return error;

  if (num == 0) {
    if (bn >= 0 && bn < UFS_NDADDR) {
      int64_t daddr = DIP_DB(ip, int(bn));
      if (outside(ip, daddr)) return EIO;
      *bnp = sector_of(ip, daddr, bn);
      if (*bnp == -1 || snapshot_marker(ip, daddr) || daddr == 0) return 0;
      if (runp != nullptr)
        for (int64_t b = bn + 1; b < UFS_NDADDR && *runp < maxrun && DIP_DB(ip, int(b)) == DIP_DB(ip, int(b - 1)) + fs->fs_fpb;
             ++b)
          ++*runp;
      if (runb != nullptr)
        for (int64_t b = bn - 1; b >= 0 && *runb < maxrun && DIP_DB(ip, int(b)) == DIP_DB(ip, int(b + 1)) - fs->fs_fpb;
             --b)
          ++*runb;
      return 0;
    }
    if (bn == -1 || bn == -2) {
      if (nbp == nullptr) panic("ufs_bmaparray: mapping ext data");
      nbp->b_xflags |= BX_ALTDATA;
      int64_t daddr = I_IS_UFS2(ip) ? ip->i_din.din2->di_extb[-1 - bn] : 0;
      if (outside(ip, daddr)) return EIO;
      *bnp = daddr == 0 ? -1 : fsbtodb(fs, daddr);
      return 0;
    }
    panic("ufs_bmaparray: blkno out of range");
  }

  // Down the indirect blocks.
  int64_t daddr = DIP_IB(ip, a[0].in_off);
  if (outside(ip, daddr)) return EIO;
  struct indir *ap = a + 1;
  struct buf *bp = nullptr;
  for (; --num > 0; ++ap) {
    int64_t metalbn = ap->in_lbn;
    if ((daddr == 0 && !incore(&vp->v_bufobj, metalbn)) || metalbn == bn) break;
    if (bp != nullptr) bqrelse(bp);
    ap->in_exists = 1;
    bp = getblk(vp, metalbn, int(mp->mnt_stat.f_iosize), 0, 0, 0);
    if ((bp->b_flags & B_CACHE) == 0) {
      if (daddr == 0) panic("ufs_bmaparray: indirect block not in cache");
      bp->b_blkno = fsbtodb(fs, daddr);
      bp->b_iocmd = BIO_READ;
      bp->b_flags &= ~B_INVAL;
      bp->b_ioflags &= ~BIO_ERROR;
      vfs_busy_pages(bp, 0);
      bp->b_iooffset = dbtob(bp->b_blkno);
      bstrategy(bp);
      count_input();
      if (int error = bufwait(bp); error != 0) {
        brelse(bp);
        return error;
      }
    }
    daddr = pointer_at(ip, bp->b_data, ap->in_off);
    if (outside(ip, daddr)) {
      bqrelse(bp);
      return EIO;
    }
    if (num == 1 && daddr != 0 && !snapshot_marker(ip, daddr)) {
      int64_t nindir = ump->um_nindir;
      if (runp != nullptr)
        for (int64_t i = ap->in_off + 1; i < nindir && *runp < maxrun &&
                                         pointer_at(ip, bp->b_data, i) == pointer_at(ip, bp->b_data, i - 1) + fs->fs_fpb;
             ++i)
          ++*runp;
      if (runb != nullptr)
        for (int64_t i = ap->in_off - 1; i >= 0 && *runb < maxrun &&
                                         pointer_at(ip, bp->b_data, i) == pointer_at(ip, bp->b_data, i + 1) - fs->fs_fpb;
             --i)
          ++*runb;
    }
  }
  if (bp != nullptr) bqrelse(bp);
  // The indirect block itself was asked for, or the walk ended at a hole.
  if (bn < 0) {
    *bnp = daddr == 0 ? -1 : fsbtodb(fs, daddr);
    return 0;
  }
  *bnp = sector_of(ip, daddr, bn);
  return 0;
}
