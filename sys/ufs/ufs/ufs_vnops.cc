// The vnode operations of UFS files: block mapping through the direct and
// indirect pointers, reading and writing through the buffer cache,
// directory searches and listings, symbolic links, attributes, and the
// inode's end when its last reference or its last link goes.

#include "fs/devfs/devfs.h"
#include "fs/fifofs/fifo.h"
#include "sys/acl.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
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
#include "sys/uio.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "platform/qrv_hddstat.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"


namespace {

// The upper half of an ioflag word carries the sequential-access count, so a shift by 16 yields
// it: 0x00030000 gives a count of 3.
constexpr int kIoflagSeqShift = 16;
constexpr int kLinkMax = 32767;
constexpr int kFwrite = 0x0002;  // the open mode's write bit

// Volumes with no short-link limit in the superblock use the older directory entry layout, where
// the type and name-length bytes trade places; ufs_readdir swaps them back for its readers.
bool old_format(const struct inode *ip) { return ip->i_fs->fs_maxshortlink <= 0; }

}  // namespace

// Returns the buffer holding the byte at offset. On success the caller owns that buffer and must
// release it, and the pointer in res is good just as long as the buffer is held. On failure the
// buffer is already released, bpp is null and res is left untouched.
int ffs_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  int64_t lbn = lblkno(fs, offset);
  struct buf *bp;
  int error = bread(vp, lbn, ffs_blksize(fs, ip->i_size, lbn), nullptr, &bp);
  if (error != 0) {
    brelse(bp);
    *bpp = nullptr;
    return error;
  }
  // With 16384-byte blocks, offset 20000 lies in logical block 1, and the pointer lands 3616 bytes
  // into its data.
  if (res != nullptr) *res = bp->b_data + blkoff(fs, offset);
  *bpp = bp;
  return 0;
}

namespace {

int ufs_bmap(struct vop_bmap_args *ap) {
  struct inode *ip = VTOI(ap->a_vp);
  // The device's buffer object and the block translation are separate answers: a caller that
  // passes a null a_bnp wants just the first, and no block map is walked for it.
  if (ap->a_bop != nullptr) *ap->a_bop = &ip->i_ump->um_devvp->v_bufobj;
  if (ap->a_bnp == nullptr) return 0;
  return ufs_bmaparray(ap->a_vp, ap->a_bn, ap->a_bnp, nullptr, ap->a_runp, ap->a_runb);
}

int ufs_strategy(struct vop_strategy_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct buf *bp = ap->a_bp;
  struct inode *ip = VTOI(vp);
  // Equal logical and physical numbers mark a buffer that has not been translated yet. The result
  // is stored in b_blkno, so a buffer that already has its disk address skips the block map.
  if (bp->b_blkno == bp->b_lblkno) {
    int64_t blkno;
    int error = ufs_bmaparray(vp, bp->b_lblkno, &blkno, bp, nullptr, nullptr);
    bp->b_blkno = blkno;
    if (error != 0) {
      // A translation failure travels in the buffer, not in the return value: whoever waits on the
      // buffer learns of it from b_error once bufdone has run, and the strategy call itself still
      // returns 0.
      bp->b_error = error;
      bp->b_ioflags |= BIO_ERROR;
      bufdone(bp);
      return 0;
    }
    // Block -1 is a hole in the file. It reads as zeros, so the buffer is cleared here and
    // completed just below without touching the device.
    if (blkno == -1) vfs_bio_clrbuf(bp);
  }
  if (bp->b_blkno == -1) {
    bufdone(bp);
    return 0;
  }
  // b_blkno counts device blocks while the device layer wants bytes, so with 512-byte device
  // blocks number 8 becomes byte 4096. The request then goes to the device's buffer object, not
  // the file's.
  bp->b_iooffset = dbtob(bp->b_blkno);
  struct bufobj *bo = &ip->i_ump->um_devvp->v_bufobj;
  bo->bo_ops->bop_strategy(bo, bp);
  return 0;
}

constexpr int kIoExt = 0x0400, kIoVmio = 0x0020, kIoDirect = 0x0100;

// Releases a buffer after a read: at once when the pages keep the data.
void release_read(struct buf *bp, int ioflag) {
  // A buffer with dependency records on b_dep must stay in the cache, because those records hang
  // on it. It therefore goes back through bqrelse even when the caller asked for early release.
  if ((ioflag & (kIoVmio | kIoDirect)) && bp->b_dep.lh_first == nullptr) {
    bp->b_flags |= B_RELBUF;
    brelse(bp);
  } else {
    bqrelse(bp);
  }
}

// Each turn of the loop moves data from one file-system block. While bp is non-null this function
// owns the buffer; it is set to null after a release, so that the release after the loop handles
// just the buffer that a break left behind.
int ffs_read(struct vop_read_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  int ioflag = ap->a_ioflag;
  if (ioflag & kIoExt) panic("ffs_read+IO_EXT");
  int seqcount = ioflag >> kIoflagSeqShift;
  if (vp->v_type != VREG && vp->v_type != VDIR && vp->v_type != VLNK) return EOPNOTSUPP;
  if (uio->remaining == 0) return 0;
  if (uio->offset < 0) return EINVAL;
  // An offset inside the file but past the largest size the volume supports gives EOVERFLOW. An
  // offset at or past the end of the file is no error: it passes here and the loop ends at once
  // with nothing read.
  if (uint64_t(uio->offset) < ip->i_size && uint64_t(uio->offset) >= fs->fs_maxfilebytes) return EOVERFLOW;
  // With the statistics switch on, the vnode remembers the process that last read or wrote it, or
  // 0 when there is no process to name.
  if (qrv_sctl_hddstat != 0) {
    struct thread *td = curthread;
    vp->v_hdd_lastpid = td != nullptr && td->td_proc != nullptr ? uint32_t(td->td_proc->p_pid) : 0;
  }
  int error = 0;
  int64_t orig_resid = uio->remaining;
  struct buf *bp = nullptr;
  while (uio->remaining > 0) {
    int64_t bytesinfile = int64_t(ip->i_size) - uio->offset;
    if (bytesinfile <= 0) break;
    int64_t lbn = lblkno(fs, uio->offset);
    int64_t nextlbn = lbn + 1;
    int size = ffs_blksize(fs, ip->i_size, lbn);
    int blkoffset = int(blkoff(fs, uio->offset));
    // The transfer is the smallest of the rest of the block, the rest of the request and the rest
    // of the file. With 16384-byte blocks, offset 20000, a file of 24000 bytes and a request of
    // 100000, these are 12768, 100000 and 4000, so 4000 bytes move.
    int64_t xfersize = fs->fs_blksize - blkoffset;
    if (uio->remaining < xfersize) xfersize = uio->remaining;
    if (bytesinfile < xfersize) xfersize = bytesinfile;
    // The file's last block has no successor, so there is nothing to read ahead. Earlier blocks
    // use clustered reads where the mount allows them, and otherwise fetch one extra block if the
    // access looks sequential.
    if (lblktosize(fs, nextlbn) >= int64_t(ip->i_size)) {
      error = bread(vp, lbn, size, nullptr, &bp);
    } else if ((vp->v_mount->mnt_flag & MF_NO_CLUSTER_READ) == 0) {
      error = cluster_read(vp, ip->i_size, lbn, size, nullptr, blkoffset + uio->remaining, seqcount, &bp);
    } else if (seqcount > 1) {
      int nextsize = ffs_blksize(fs, ip->i_size, nextlbn);
      error = breadn(vp, lbn, size, &nextlbn, &nextsize, 1, nullptr, &bp);
    } else {
      error = bread(vp, lbn, size, nullptr, &bp);
    }
    if (error != 0) {
      brelse(bp);
      bp = nullptr;
      break;
    }
    if (ioflag & kIoDirect) bp->b_flags |= B_DIRECT;
    // b_resid is what the device did not deliver. The transfer is cut to the bytes that arrived,
    // and if none did the loop ends without an error, leaving the buffer for the release below.
    size -= bp->b_resid;
    if (size < xfersize) {
      if (size == 0) break;
      xfersize = size;
    }
    error = uiomove(bp->b_data + blkoffset, int(xfersize), uio);
    if (error != 0) break;
    release_read(bp, ioflag);
    bp = nullptr;
  }
  if (bp != nullptr) release_read(bp, ioflag);
  // The access mark is set even after a failure if some bytes had already moved. It is just a flag
  // here; ufs_itimes turns it into a time later.
  if ((error == 0 || uio->remaining != orig_resid) && (vp->v_mount->mnt_flag & MF_NO_ATIME) == 0)
    ip->i_flag |= IN_ACCESS;
  return error;
}

int ffs_write(struct vop_write_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  int ioflag = ap->a_ioflag;
  if (ioflag & kIoExt) panic("ffs_write+IO_EXT");
  int seqcount = ioflag >> kIoflagSeqShift;
  switch (vp->v_type) {
    case VREG:
      // The append offset is set before the append-only check, so an appending write passes it,
      // while a write at any other place than the end of an append-only file gets EPERM.
      if (ioflag & IOF_APPEND) uio->offset = int64_t(ip->i_size);
      if ((ip->i_flags & (FF_USER_APPEND | FF_SYS_APPEND)) && uint64_t(uio->offset) != ip->i_size) return EPERM;
      break;
    case VLNK:
      break;
    case VDIR:
      panic("ffs_write: dir write");
    default: {
      // Only a damaged inode (no file type) is opened for writing as
      // anything else: the volume's fault, reported, not the kernel's.
      printf("bad file type %d, ino %lu\n", int(vp->v_type), u_long(ip->i_number));
      ffs_fserr(fs, ip->i_number, "bad file type");
      return EIO;
    }
  }
  if (uio->offset < 0) return EFBIG;
  // The negative offset has to be refused first: the sum is taken in unsigned arithmetic, where a
  // negative offset would turn into a huge number and could wrap around.
  if (uint64_t(uio->offset) + uint64_t(uio->remaining) > fs->fs_maxfilebytes) return EFBIG;
  struct thread *td = uio->td;
  if (vp->v_type == VREG && td != nullptr && td->td_proc != nullptr) {
    PROC_LOCK(td->td_proc);
    int64_t lim = lim_cur(td->td_proc, RLIMIT_FSIZE);
    // The limit applies to the request as a whole: with a limit of 1000, writing 200 bytes at
    // offset 900 sends SIGXFSZ and writes nothing, instead of writing the first 100. A negative
    // limit other than infinity counts as 0.
    if (lim != RLIM_INFINITY && uint64_t(uio->offset) + uint64_t(uio->remaining) > uint64_t(lim < 0 ? 0 : lim)) {
      psignal(td->td_proc, SIGXFSZ);
      PROC_UNLOCK(td->td_proc);
      return EFBIG;
    }
    PROC_UNLOCK(td->td_proc);
  }
  // The starting count and size are kept for the end of the function, which compares them to see
  // whether anything was written and uses them to undo a failed all-or-nothing write.
  int64_t resid = uio->remaining;
  uint64_t osize = ip->i_size;
  // The sequential count is capped at the largest value its field in the allocation flags can
  // hold; a larger one would spill into neighbouring bits.
  int flags = (seqcount > BA_SEQMASK >> BA_SEQSHIFT ? BA_SEQMASK >> BA_SEQSHIFT : seqcount) << BA_SEQSHIFT;
  if ((ioflag & IOF_SYNC) && (vp->v_mount->mnt_flag & MF_ASYNC) == 0) flags |= BA_SYNC;
  if (qrv_sctl_hddstat != 0) {
    struct thread *cur = curthread;
    vp->v_hdd_lastpid = cur != nullptr && cur->td_proc != nullptr ? uint32_t(cur->td_proc->p_pid) : 0;
  }
  int error = 0;
  while (uio->remaining > 0) {
    int64_t lbn = lblkno(fs, uio->offset);
    int blkoffset = int(blkoff(fs, uio->offset));
    int64_t xfersize = fs->fs_blksize - blkoffset;
    if (uio->remaining < xfersize) xfersize = uio->remaining;
    // The VM object grows before the block is allocated, because the buffer for the new range is
    // backed by pages of that object.
    if (uint64_t(uio->offset + xfersize) > ip->i_size) vnode_pager_setsize(vp, uint64_t(uio->offset + xfersize));
    // A write that covers part of a block asks the allocator to clear a new block, or the bytes
    // around the written range would show old disk contents. A full block is overwritten anyway
    // and skips that cost.
    if (xfersize < fs->fs_blksize)
      flags |= BA_CLRBUF;
    else
      flags &= ~BA_CLRBUF;
    struct buf *bp;
    if ((error = UFS_BALLOC(vp, uio->offset, int(xfersize), ap->a_cred, flags, &bp)) != 0) break;
    // A full-block write did not ask for clearing, so a buffer without valid contents is cleared
    // here. If the copy from the caller then fails halfway, the rest of the block holds zeros and
    // not stale memory.
    if ((bp->b_flags & B_CACHE) == 0 && fs->fs_blksize == xfersize) vfs_bio_clrbuf(bp);
    if (ioflag & IOF_DIRECT) bp->b_flags |= B_DIRECT;
    if ((ioflag & (IOF_SYNC | IOF_INVAL)) == (IOF_SYNC | IOF_INVAL)) bp->b_flags |= B_NOCACHE;
    // The size must be raised before the next line, since ffs_blksize works out the length of the
    // file's last block from it.
    if (uint64_t(uio->offset + xfersize) > ip->i_size) ufs_set_size(ip, uint64_t(uio->offset + xfersize));
    int64_t size = ffs_blksize(fs, ip->i_size, lbn) - bp->b_resid;
    if (size < xfersize) xfersize = size;
    // An error from this copy is not acted on until the buffer has been handed to one of the write
    // calls below. Leaving the loop here would keep the buffer locked.
    error = uiomove(bp->b_data + blkoffset, int(xfersize), uio);
    if ((ioflag & (kIoVmio | kIoDirect)) && bp->b_dep.lh_first == nullptr) bp->b_flags |= B_RELBUF;
    // Synchronous writes wait for the disk. Short memory, too many dirty buffers or an
    // asynchronous request start the write at once. A write reaching the end of its block is
    // clustered with its neighbours, and a partly filled block is delayed, since the next write
    // may well add to it.
    if (ioflag & IOF_SYNC) {
      (void)bwrite(bp);
    } else if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe || buf_dirty_count_severe() ||
               (ioflag & IOF_ASYNC)) {
      bp->b_flags |= B_CLUSTEROK;
      bawrite(bp);
    } else if (xfersize + blkoffset == fs->fs_blksize) {
      if ((vp->v_mount->mnt_flag & MF_NO_CLUSTER_WRITE) == 0) {
        bp->b_flags |= B_CLUSTEROK;
        cluster_write(bp, ip->i_size, seqcount);
      } else {
        bawrite(bp);
      }
    } else if (ioflag & IOF_DIRECT) {
      bp->b_flags |= B_CLUSTEROK;
      bawrite(bp);
    } else {
      bp->b_flags |= B_CLUSTEROK;
      bdwrite(bp);
    }
    if (error != 0 || xfersize == 0) break;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
  }
  // A write by anyone but the superuser drops the set-id bits.
  if (resid > uio->remaining && ap->a_cred != nullptr && suser_cred(ap->a_cred, SUSER_ALLOWJAIL) != 0)
    ip->i_mode &= uint16_t(~(ISUID | ISGID));
  if (error != 0) {
    // A write marked as a unit either happens whole or leaves no trace in the size and the uio. If
    // 10000 bytes were asked for and 4000 moved, the file is cut back to its old size, the offset
    // goes back by 4000 and the count returns to 10000. The offset must be corrected first, as it
    // needs the old remaining count.
    if (ioflag & IOF_UNIT) {
      (void)ffs_truncate(vp, int64_t(osize), IO_NORMAL_UFS | (ioflag & IOF_SYNC), ap->a_cred, uio->td);
      uio->offset -= resid - uio->remaining;
      uio->remaining = resid;
    }
  } else if (resid > uio->remaining && (ioflag & IOF_SYNC)) {
    // The data blocks of a synchronous write are already on disk; the new size and block pointers
    // are in the inode, which has to follow before the call can report success.
    error = ffs_update(vp, 1);
  }
  return error;
}

}  // namespace

// The file's dirty buffers written, data before the indirect blocks when
// waiting, then its inode.
int ffs_syncvnode(struct vnode *vp, int waitfor) {
  // Dirty buffers are written in rounds under the buffer object's lock, which is dropped around
  // each write. A waiting call starts with data blocks, then takes the indirect blocks, then
  // settles soft-update dependencies and repeats while buffers remain dirty. The inode goes last,
  // after the blocks it points to.
  struct bufobj *bo = &vp->v_bufobj;
  struct inode *ip = VTOI(vp);
  bool wait = waitfor == MNT_WAIT;
  // This is the first block number past the end of the file, rounded up: 20000 bytes in 16384-byte
  // blocks occupy blocks 0 and 1, so lbn is 2. Dirty buffers from there on hold data that no
  // longer belongs to the file.
  int64_t lbn = lblkno(ip->i_fs, int64_t(ip->i_size) + ip->i_fs->fs_blksize - 1);
  int passes = 4;  // more rounds while waiting writes leave buffers dirty
  bool skipmeta = wait;
  BO_LOCK(bo);
loop:
  // The list can change whenever the lock is dropped, so the scan restarts from its head after
  // each buffer. The visited marks cleared here keep it from taking the same buffer twice in one
  // round and so make it end.
  for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) bp->b_vflags &= ~BV_VISITED;
next:
  for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) {
    if (bp->b_vflags & BV_VISITED) continue;
    bp->b_vflags |= BV_VISITED;
    // Indirect blocks have negative logical numbers, which is how the first round of a waiting
    // sync tells them from data and leaves them for the next.
    if (skipmeta && bp->b_lblkno < 0) continue;
    // The buffer object's lock is held here, so a busy buffer is passed over instead of waited
    // for. A waiting sync finds it again through the dirty count after bufobj_wwait.
    if (buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) continue;
    BO_UNLOCK(bo);
    // Written now, a buffer whose changes would be rolled back only comes
    // back dirty: without waiting it is left for later, once.
    if (!wait && bp->b_dep.lh_first != nullptr && (bp->b_flags & B_DEFERRED) == 0 &&
        bioops.io_countdeps != nullptr && bioops.io_countdeps(bp, 0) != 0) {
      bp->b_flags |= B_DEFERRED;
      buf_unlock(bp);
      BO_LOCK(bo);
      goto next;
    }
    if ((bp->b_flags & B_DELWRI) == 0) panic("ffs_fsync: not dirty");
    if (wait || (vp->v_type != VREG && vp->v_type != VBLK)) {
      // While rounds are left, writes are just started here and a waiting call collects them
      // afterwards with bufobj_wwait. When passes has counted from 4 down to 0, the fifth round
      // writes buffer by buffer with bwrite, so a failure there is returned to the caller.
      if (passes > 0 || !wait) {
        if ((bp->b_flags & B_CLUSTEROK) && !wait) {
          (void)vfs_bio_awrite(bp);
        } else {
          bremfree(bp);
          bawrite(bp);
        }
      } else {
        bremfree(bp);
        if (int error = bwrite(bp); error != 0) return error;
      }
    } else if (vp->v_type == VREG && bp->b_lblkno >= lbn) {
      // Past the end of the file: truncated away.
      bremfree(bp);
      bp->b_flags |= B_INVAL | B_NOCACHE;
      brelse(bp);
    } else {
      (void)vfs_bio_awrite(bp);
    }
    BO_LOCK(bo);
    goto next;
  }
  if (skipmeta) {
    skipmeta = false;
    goto loop;
  }
  if (wait) {
    (void)bufobj_wwait(bo, 0, 0);
    BO_UNLOCK(bo);
    // Settling the dependencies can dirty buffers of this file again, which is why the dirty count
    // is looked at after this call and not before. The lock is dropped around it.
    if (int error = softdep_sync_metadata(vp); error != 0) return error;
    BO_LOCK(bo);
    if (bo->bo_dirty.bv_cnt > 0) {
      if (passes > 0) {
        passes -= 1;
        goto loop;
      }
      if (!vn_isdisk(vp, nullptr)) vn_printf(vp, "%s\n", "ffs_fsync: dirty");
    }
  }
  BO_UNLOCK(bo);
  return ffs_update(vp, wait ? 1 : 0);
}

namespace {

// A page-in of a page that is already valid needs no I/O: the page is
// completed and the others of the request are given back.
int ffs_getpages(struct vop_getpages_args *ap) {
  vm_page_t mreq = ap->a_m[ap->a_reqpage];
  // The byte count is rounded up to whole pages: 5000 bytes with 4096-byte pages make 2.
  int pcount = (ap->a_count + PAGE_SIZE - 1) / PAGE_SIZE;
  vm_object_t obj = mreq->object;
  VM_OBJECT_LOCK(obj);
  if (mreq->valid != 0) {
    // A partly valid page has its invalid pieces zeroed, so the caller receives a page that is
    // valid throughout. The requested page stays with the caller and its companions in the request
    // are freed.
    if (mreq->valid != VM_PAGE_BITS_ALL) vm_page_zero_invalid(mreq, 1);
    mtx_lock(&vm_page_queue_mtx);
    for (int i = 0; i < pcount; ++i)
      if (i != ap->a_reqpage) vm_page_free(ap->a_m[i]);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(obj);
    return 0;
  }
  VM_OBJECT_UNLOCK(obj);
  return vnode_pager_generic_getpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_reqpage);
}

int ffs_fsync(struct vop_fsync_args *ap) {
  struct vnode *vp = ap->a_vp;
  int error = ffs_syncvnode(vp, ap->a_waitfor);
  // The extra soft-updates step runs just for waiting calls and after the file's own blocks and
  // inode were written without error.
  if (error == 0 && ap->a_waitfor == MNT_WAIT && (vp->v_mount->mnt_flag & MF_SOFTDEP)) error = softdep_fsync(vp);
  return error;
}

int ufs_readdir(struct vop_readdir_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  struct inode *ip = VTOI(vp);
  bool want_cookies = ap->a_ncookies != nullptr;
  if (want_cookies) {
    *ap->a_ncookies = 0;
    *ap->a_cookies = nullptr;
    // Cookies are computed by walking records from the start of the returned data, so the listing
    // has to begin at a chunk boundary: with 512-byte chunks, offset 700 becomes 512.
    uio->offset &= ~int64_t(DIRBLKSIZ - 1);
  }
  if (uio->offset < 0) return EINVAL;
  // Whole chunks only.
  int64_t count = uio->remaining - (uio->offset + uio->remaining) % DIRBLKSIZ;
  if (count <= 0) return EINVAL;
  // The cookie pass reads the entries back from the caller's buffer through a plain pointer, which
  // works for a single kernel-space vector and nothing else.
  if (want_cookies && (uio->space != SEG_SYS || uio->vector_count != 1))
    panic("ufs_readdir: unexpected uio from NFS server");
  bool oldfmt = old_format(ip);
  int64_t start = uio->offset, off = start;
  int error = 0;
  char chunk[DIRBLKSIZ];
  // The base address is saved before the loop because uiomove advances the vector as it copies.
  const char *ubase = want_cookies ? static_cast<const char *>(uio->vectors[0].base) : nullptr;
  while (error == 0 && off < int64_t(ip->i_size) && count >= DIRBLKSIZ) {
    // The block check runs once per file-system block and also at the starting offset, which may
    // lie in the middle of one.
    if (blkoff(ip->i_fs, off) == 0 || off == start) {
      if ((error = ufs_dir_block_present(ip, off)) != 0) break;
    }
    struct buf *bp;
    char *p;
    if ((error = ffs_blkatoff(vp, off, &p, &bp)) != 0) break;
    int inchunk = int(off & (DIRBLKSIZ - 1));
    int n = DIRBLKSIZ - inchunk;
    // Working on a local copy lets the buffer go before the copy to the caller, and keeps the
    // repairs and byte swaps below out of the cached directory block.
    memcpy(chunk, p, size_t(n));
    brelse(bp);
    for (int at = 0; at < n;) {
      auto *ep = reinterpret_cast<struct direct *>(chunk + at);
      if (oldfmt && ep->d_reclen == 0) return EIO;
      // A damaged entry is not handed out: from it on the chunk is one
      // unused record, so that every record a reader walks lies inside
      // what it was given.
      if (ep->d_reclen == 0 || ep->d_reclen > n - at || ufs_dirbadentry(vp, ep, inchunk + at)) {
        ufs_dirbad(ip, off + at, "mangled entry");
        ep->d_ino = 0;
        ep->d_reclen = uint16_t(n - at);
        ep->d_type = 0;
        ep->d_namlen = 0;
        break;
      }
      // The swap comes after ufs_dirbadentry has looked at the entry, so that check sees the bytes
      // as they are on disk.
      if (oldfmt) {
        uint8_t t = ep->d_type;
        ep->d_type = ep->d_namlen;
        ep->d_namlen = t;
      }
      at += ep->d_reclen;
    }
    if ((error = uiomove(chunk, n, uio)) != 0) break;
    off += n;
    count -= n;
  }
  if (error == 0 && want_cookies) {
    // The offset just after each entry handed out.
    int64_t used = off - start;
    int ncookies = 0;
    for (int64_t at = 0; at < used;) {
      const auto *ep = reinterpret_cast<const struct direct *>(ubase + at);
      if (ep->d_reclen == 0) break;
      at += ep->d_reclen;
      ++ncookies;
    }
    // Room for one cookie is allocated even when there are no entries, so the caller gets a real
    // array to take over whenever the listing succeeds.
    auto *cookies = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * size_t(ncookies > 0 ? ncookies : 1), M_TEMP,
                                                   M_WAITOK));
    int i = 0;
    for (int64_t at = 0; at < used && i < ncookies;) {
      const auto *ep = reinterpret_cast<const struct direct *>(ubase + at);
      at += ep->d_reclen;
      cookies[i++] = uint32_t(start + at);
    }
    *ap->a_cookies = cookies;
    *ap->a_ncookies = ncookies;
  }
  if (ap->a_eofflag != nullptr) *ap->a_eofflag = off >= int64_t(ip->i_size);
  return error;
}

// Short link text sits in the inode where the block pointers would be. With a limit of 60, a
// 59-byte link is stored there and a 60-byte one in a data block. Volumes without a limit fail the
// length test, so having no blocks allocated decides for them.
bool short_link(const struct inode *ip) {
  int maxlen = ip->i_fs->fs_maxshortlink;
  return int64_t(ip->i_size) < maxlen || (maxlen <= 0 && DIP_BLOCKS(ip) == 0);
}

int ufs_readlink(struct vop_readlink_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if (short_link(ip)) {
    int maxlen = I_IS_UFS2(ip) ? UFS2_MAXSYMLINKLEN : UFS1_MAXSYMLINKLEN;
    // The length is capped at the room in the inode, because the test by block count in short_link
    // says nothing about the size. A larger i_size therefore cannot make the copy run past the
    // pointer area.
    int len = int(ip->i_size < uint64_t(maxlen) ? ip->i_size : uint64_t(maxlen));
    const char *text = I_IS_UFS2(ip) ? reinterpret_cast<const char *>(ip->i_din.din2->di_db)
                                     : reinterpret_cast<const char *>(ip->i_din.din1->di_db);
    return uiomove(const_cast<char *>(text), len, ap->a_uio);
  }
  // A long link is read like file contents from offset 0 of the caller's uio, which works because
  // ffs_read accepts links as well as files and directories.
  struct vop_read_args ra = {};
  ra.a_vp = vp;
  ra.a_uio = ap->a_uio;
  ra.a_ioflag = 0;
  ra.a_cred = ap->a_cred;
  return ffs_read(&ra);
}

struct utimespec ts(int64_t sec, int32_t nsec) { return {int32_t(sec), nsec}; }

constexpr uint32_t kImmutable = FF_USER_IMMUTABLE | FF_SYS_IMMUTABLE;
constexpr uint32_t kAppend = FF_USER_APPEND | FF_SYS_APPEND;
constexpr uint32_t kSysLocking = 0x00160000;  // system no-unlink, immutable, append

}  // namespace

// Folds pending access, change and update marks into the times. A
// read-only volume keeps the times it has.
void ufs_itimes(struct vnode *vp) {
  struct inode *ip = VTOI(vp);
  if ((ip->i_flag & (IN_ACCESS | IN_CHANGE | IN_UPDATE)) == 0) return;
  // Device nodes without soft updates get the lazy mark, which ufs_inactive does not look for;
  // ufs_reclaim turns it into a real update. Their frequent time changes thus cost one inode write
  // at the end.
  ip->i_flag |= (vp->v_type == VCHR || vp->v_type == VBLK) && !softdep_in_use(ip) ? IN_LAZYMOD : IN_MODIFIED;
  if ((vp->v_mount->mnt_flag & MF_READ_ONLY) == 0) {
    struct timespec now;
    vfs_timestamp(&now);
    if (I_IS_UFS2(ip)) {
      ufs2_dinode &d = *ip->i_din.din2;
      if (ip->i_flag & IN_ACCESS) d.di_atime = now.tv_sec, d.di_atimensec = int32_t(now.tv_nsec);
      // The revision number moves with content changes, not with reads or plain attribute changes.
      // ufs_getattr hands it out as va_filerev.
      if (ip->i_flag & IN_UPDATE) d.di_mtime = now.tv_sec, d.di_mtimensec = int32_t(now.tv_nsec), ip->i_modrev++;
      if (ip->i_flag & IN_CHANGE) d.di_ctime = now.tv_sec, d.di_ctimensec = int32_t(now.tv_nsec);
    } else {
      ufs1_dinode &d = *ip->i_din.din1;
      if (ip->i_flag & IN_ACCESS) d.di_atime = int32_t(now.tv_sec), d.di_atimensec = int32_t(now.tv_nsec);
      if (ip->i_flag & IN_UPDATE)
        d.di_mtime = int32_t(now.tv_sec), d.di_mtimensec = int32_t(now.tv_nsec), ip->i_modrev++;
      if (ip->i_flag & IN_CHANGE) d.di_ctime = int32_t(now.tv_sec), d.di_ctimensec = int32_t(now.tv_nsec);
    }
  }
  // The marks are cleared on a read-only volume too, where they are dropped without reaching the
  // times.
  ip->i_flag &= ~(IN_ACCESS | IN_CHANGE | IN_UPDATE);
}

namespace {

int ufs_getattr(struct vop_getattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vattr *vap = ap->a_vap;
  struct inode *ip = VTOI(vp);
  // Pending marks have to be folded in first, or the times reported below would miss the latest
  // reads and writes.
  ufs_itimes(vp);
  vap->va_fsid = dev2udev(ip->i_ump->um_dev);
  vap->va_fileid = int32_t(ip->i_number);
  vap->va_mode = ip->i_mode & ~IFMT;
  vap->va_nlink = ip->i_effnlink;
  vap->va_uid = ip->i_uid;
  vap->va_gid = ip->i_gid;
  if (I_IS_UFS2(ip)) {
    const ufs2_dinode &d = *ip->i_din.din2;
    // Device nodes keep their device number in the first block pointer. For other types this field
    // is just a block address and means nothing as a device.
    vap->va_rdev = int32_t(d.di_db[0]);
    vap->va_atime = ts(d.di_atime, d.di_atimensec);
    vap->va_mtime = ts(d.di_mtime, d.di_mtimensec);
    vap->va_ctime = ts(d.di_ctime, d.di_ctimensec);
    vap->va_birthtime = ts(d.di_birthtime, d.di_birthnsec);
    vap->va_bytes = d.di_blocks * DEV_BSIZE;
  } else {
    const ufs1_dinode &d = *ip->i_din.din1;
    vap->va_rdev = d.di_db[0];
    vap->va_atime = ts(d.di_atime, d.di_atimensec);
    vap->va_mtime = ts(d.di_mtime, d.di_mtimensec);
    vap->va_ctime = ts(d.di_ctime, d.di_ctimensec);
    vap->va_birthtime = {0, 0};
    // The cast through uint32_t stops a block count with its top bit set from being sign-extended
    // into an enormous 64-bit size.
    vap->va_bytes = uint64_t(uint32_t(d.di_blocks)) * DEV_BSIZE;
  }
  vap->va_size = ip->i_size;
  vap->va_flags = ip->i_flags;
  vap->va_gen = uint32_t(ip->i_gen);
  vap->va_blocksize = int32_t(vp->v_mount->mnt_stat.f_iosize);
  vap->va_type = IFTOVT(ip->i_mode);
  vap->va_filerev = ip->i_modrev;
  return 0;
}

}  // namespace

// Returns 1 to refuse a change and 0 to allow it. A missing thread or credential is refused before
// the flag is even looked at, so callers must pass both. With the flag set, permission comes
// either from a superuser at securelevel 0 or below, or from a process whose executable's vnode
// carries VV_VERIFIED.
int ufs_untrusted_immutable_check(uint32_t flags, struct thread *td, struct ucred *cred) {
  if (td == nullptr || cred == nullptr) return 1;
  struct proc *p = td->td_proc;
  if ((flags & FF_UNTRUSTED_IMMUTABLE) == 0) return 0;
  if (securelevel_gt(cred, 0) == 0 && suser_cred(cred, 0) == 0) return 0;
  if (p == nullptr) return 1;
  // The process lock keeps p_textvp in place while the flag of the vnode behind it is read.
  PROC_LOCK(p);
  bool trusted = p->p_textvp != nullptr && (p->p_textvp->v_vflag & VV_VERIFIED) != 0;
  PROC_UNLOCK(p);
  return trusted ? 0 : 1;
}

// Expects the inode to be filled in already, since the vnode type comes from its mode. FIFOs swap
// to the operations table passed in, which is how the UFS1 and UFS2 variants can differ.
int ufs_vinit(struct mount *mp, const struct vop_vector *fifoops, struct vnode **vpp) {
  struct vnode *vp = *vpp;
  struct inode *ip = VTOI(vp);
  vp->v_type = IFTOVT(ip->i_mode);
  if (vp->v_type == VFIFO) vp->v_op = fifoops;
  if (ip->i_number == UFS_ROOTINO) vp->v_vflag |= VV_ROOT;
  ip->i_modrev = init_va_filerev();
  (void)mp;
  return 0;
}

namespace {

int ufs_access(struct vop_access_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if (ap->a_mode & VWRITE) {
    // Writing to a device or FIFO on a read-only volume is not refused here, because that data
    // does not go to the volume.
    if ((vp->v_mount->mnt_flag & MF_READ_ONLY) && (vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG))
      return EROFS;
    // These flags are tested before the ACL and mode checks, so the privileges that vaccess may
    // grant a superuser cannot get around them.
    if ((ip->i_flags & (kImmutable | FF_SYS_SNAPSHOT)) ||
        ufs_untrusted_immutable_check(ip->i_flags, curthread, ap->a_cred))
      return EPERM;
  }
  // The ACL decides when it can be fetched. An unsupported ACL falls through to the mode bits
  // silently, and other failures do so after a message.
  if (vp->v_mount->mnt_flag & MF_ACLS) {
    auto *acl = static_cast<struct acl *>(uma_zalloc(acl_zone, M_WAITOK));
    int error = VOP_GETACL(vp, ACL_TYPE_ACCESS, acl, ap->a_cred, ap->a_td);
    if (error == 0) {
      error = vaccess_acl_posix1e(vp->v_type, ip->i_uid, ip->i_gid, acl, ap->a_mode, ap->a_cred, nullptr);
      uma_zfree(acl_zone, acl);
      return error;
    }
    uma_zfree(acl_zone, acl);
    // Without a readable ACL the mode bits decide.
    if (error != EOPNOTSUPP) printf("ufs_access(): Error retrieving ACL on object (%d).\n", error);
  }
  return vaccess(vp->v_type, ip->i_mode & ~IFMT, ip->i_uid, ip->i_gid, ap->a_mode, ap->a_cred, nullptr);
}

// VA_NOVALUE marks an attribute the caller wants left alone. The cast brings the marker to the
// same unsigned width as the value; times are judged by their seconds alone.
bool given(uint32_t v) { return v != static_cast<uint32_t>(VA_NOVALUE); }
bool given_time(const struct utimespec &t) { return t.tv_sec != VA_NOVALUE; }

int ufs_chmod(struct vnode *vp, int mode, struct ucred *cred, struct thread *td) {
  struct inode *ip = VTOI(vp);
  if (int error = VOP_ACCESS(vp, VADMIN, cred, td); error != 0) return error;
  // Without privilege, the sticky bit is for directories and set-group-id needs membership in the
  // file's group.
  if (suser_cred(cred, SUSER_ALLOWJAIL) != 0) {
    if (vp->v_type != VDIR && (mode & ISVTX)) return EFTYPE;
    if (!groupmember(ip->i_gid, cred) && (mode & ISGID)) return EPERM;
  }
  // The type bits above 07777 are kept and the rest replaced: 0100644 changed to 04755 becomes
  // 0104755.
  ip->i_mode = uint16_t((ip->i_mode & ~07777) | (mode & 07777));
  ip->i_flag |= IN_CHANGE;
  return 0;
}

int ufs_chown(struct vnode *vp, uint32_t uid, uint32_t gid, struct ucred *cred, struct thread *td) {
  struct inode *ip = VTOI(vp);
  // An id that was not given is replaced by the current one, so the tests below see it as
  // unchanged.
  if (uid == static_cast<uint32_t>(VA_NOVALUE)) uid = ip->i_uid;
  if (gid == static_cast<uint32_t>(VA_NOVALUE)) gid = ip->i_gid;
  if (int error = VOP_ACCESS(vp, VADMIN, cred, td); error != 0) return error;
  bool super = suser_cred(cred, SUSER_ALLOWJAIL) == 0;
  // An owner without privilege may move the file to a group they belong to, but may not give it to
  // another user.
  if ((uid != ip->i_uid || (gid != ip->i_gid && !groupmember(gid, cred))) && !super) return EPERM;
  // This must be worked out before the assignments below, which make the old and new ids equal.
  bool changed = uid != ip->i_uid || gid != ip->i_gid;
  ip->i_uid = uid;
  ip->i_gid = gid;
  ip->i_flag |= IN_CHANGE;
  if (changed && !super) ip->i_mode &= uint16_t(~(ISUID | ISGID));
  return 0;
}

// The attribute changes, in their order.
int ufs_setattr(struct vop_setattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vattr *vap = ap->a_vap;
  struct inode *ip = VTOI(vp);
  struct ucred *cred = ap->a_cred;
  struct thread *td = ap->a_td != nullptr ? ap->a_td : curthread;
  bool ronly = (vp->v_mount->mnt_flag & MF_READ_ONLY) != 0;
  int error;
  // These attributes describe the file and cannot be set; a value in one of them rejects the
  // request before anything is changed.
  if (vap->va_type != VNON || vap->va_nlink != int16_t(VA_NOVALUE) || vap->va_fsid != VA_NOVALUE ||
      vap->va_fileid != VA_NOVALUE || vap->va_blocksize != VA_NOVALUE || vap->va_rdev != VA_NOVALUE ||
      vap->va_bytes != uint64_t(VA_NOVALUE) || vap->va_gen != uint32_t(VA_NOVALUE))
    return EINVAL;
  if (vap->va_vaflags & VA_MARK_ATIME_ONLY) {
    ip->i_flag |= IN_ACCESS;
    return 0;
  }
  // Flags come first so that one call can clear an immutable flag and then change the owner, size
  // or mode, which the check after this block would otherwise refuse. Changes already made stay in
  // place if a later step fails.
  if (given(vap->va_flags)) {
    if (ronly) return EROFS;
    if ((error = VOP_ACCESS(vp, VADMIN, cred, td)) != 0) return error;
    if (suser_cred(cred, 0) == 0) {
      // Above securelevel 1 even the superuser cannot touch the flags of a file that has one of
      // the system locking flags set.
      if ((ip->i_flags & kSysLocking) && securelevel_gt(cred, 1) != 0) return EPERM;
      if (((ip->i_flags ^ vap->va_flags) & FF_UNTRUSTED_IMMUTABLE) && securelevel_gt(cred, 0) != 0 &&
          ufs_untrusted_immutable_check(FF_UNTRUSTED_IMMUTABLE, td, cred) != 0)
        return EPERM;
      if ((ip->i_flags ^ vap->va_flags) & FF_SYS_SNAPSHOT) return EPERM;
      ip->i_flags = vap->va_flags;
    } else {
      if ((ip->i_flags & kSysLocking) || ufs_untrusted_immutable_check(ip->i_flags, td, cred) ||
          (vap->va_flags & ~FF_USER_SETTABLE))
        return EPERM;
      // An ordinary owner replaces the user-settable bits and leaves the rest of the old flags as
      // they were.
      ip->i_flags = (ip->i_flags & ~FF_USER_SETTABLE) | vap->va_flags;
    }
    ip->i_flag |= IN_CHANGE;
    // Once a locking flag is requested, the call ends here with success and the remaining
    // attributes are not applied; the next check would refuse them anyway.
    if (vap->va_flags & (kImmutable | kAppend | FF_UNTRUSTED_IMMUTABLE)) return 0;
  }
  if ((ip->i_flags & (kImmutable | kAppend)) || ufs_untrusted_immutable_check(ip->i_flags, td, cred)) return EPERM;
  if (given(vap->va_uid) || given(vap->va_gid)) {
    if (ronly) return EROFS;
    if ((error = ufs_chown(vp, vap->va_uid, vap->va_gid, cred, td)) != 0) return error;
  }
  if (vap->va_size != uint64_t(VA_NOVALUE)) {
    switch (vp->v_type) {
      case VDIR:
        return EISDIR;
      case VLNK:
      case VREG:
        if (ronly) return EROFS;
        if (ip->i_flags & FF_SYS_SNAPSHOT) return EPERM;
        if ((error = ffs_truncate(vp, int64_t(vap->va_size), IO_NORMAL_UFS, cred, td)) != 0) return error;
        break;
      default:
        // Truncating a device or FIFO has no meaning, so the call ends here with success.
        return 0;
    }
  }
  if (given_time(vap->va_atime) || given_time(vap->va_mtime) || given_time(vap->va_birthtime)) {
    if (ronly) return EROFS;
    if (ip->i_flags & FF_SYS_SNAPSHOT) return EPERM;
    // Setting chosen times takes ownership. When the caller asked for the current time, marked by
    // VA_UTIMES_NULL, write permission is enough.
    if ((error = VOP_ACCESS(vp, VADMIN, cred, td)) != 0 &&
        ((vap->va_vaflags & VA_UTIMES_NULL) == 0 || (error = VOP_ACCESS(vp, VWRITE, cred, td)) != 0))
      return error;
    if (given_time(vap->va_atime)) ip->i_flag |= IN_ACCESS;
    if (given_time(vap->va_mtime)) ip->i_flag |= IN_CHANGE | IN_UPDATE;
    if (given_time(vap->va_birthtime) && I_IS_UFS2(ip)) ip->i_flag |= IN_MODIFIED;
    // The marks are turned into current times first and the requested values stored over them
    // afterwards. In the other order ufs_itimes would overwrite the request. The change time is
    // not overwritten and stays at the present.
    ufs_itimes(vp);
    if (I_IS_UFS2(ip)) {
      ufs2_dinode &d = *ip->i_din.din2;
      if (given_time(vap->va_atime)) d.di_atime = vap->va_atime.tv_sec, d.di_atimensec = vap->va_atime.tv_nsec;
      if (given_time(vap->va_mtime)) d.di_mtime = vap->va_mtime.tv_sec, d.di_mtimensec = vap->va_mtime.tv_nsec;
      if (given_time(vap->va_birthtime))
        d.di_birthtime = vap->va_birthtime.tv_sec, d.di_birthnsec = vap->va_birthtime.tv_nsec;
    } else {
      ufs1_dinode &d = *ip->i_din.din1;
      if (given_time(vap->va_atime)) d.di_atime = vap->va_atime.tv_sec, d.di_atimensec = vap->va_atime.tv_nsec;
      if (given_time(vap->va_mtime)) d.di_mtime = vap->va_mtime.tv_sec, d.di_mtimensec = vap->va_mtime.tv_nsec;
    }
    if ((error = ffs_update(vp, 0)) != 0) return error;
  }
  if (vap->va_mode != uint16_t(VA_NOVALUE)) {
    if (ronly) return EROFS;
    // 0333 covers the write and execute bits of all three classes, so a snapshot can become 0444
    // but not 0644.
    if ((ip->i_flags & FF_SYS_SNAPSHOT) && (vap->va_mode & 0333)) return EPERM;
    if ((error = ufs_chmod(vp, vap->va_mode, cred, td)) != 0) return error;
  }
  return 0;
}

int ufs_open(struct vop_open_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (vp->v_type == VCHR || vp->v_type == VBLK) return EOPNOTSUPP;
  struct inode *ip = VTOI(vp);
  // On an append-only file, opening for writing without O_APPEND is refused. Read-only opens lack
  // the write bit and pass.
  if ((ip->i_flags & kAppend) && (ap->a_mode & (kFwrite | O_APPEND)) == kFwrite) return EPERM;
  (void)vnode_create_vobject(vp, ip->i_size, ap->a_td);
  return 0;
}

// A close by one of several users folds the pending times, so that the
// last user's inactive step does not stamp them late.
void ufs_close_times(struct vnode *vp) {
  VI_LOCK(vp);
  // The vnode interlock keeps the reference count steady while it is tested.
  if (vrefcnt(vp) > 1) ufs_itimes(vp);
  VI_UNLOCK(vp);
}

int ufs_close(struct vop_close_args *ap) {
  ufs_close_times(ap->a_vp);
  return 0;
}

int ufsfifo_close(struct vop_close_args *ap) {
  ufs_close_times(ap->a_vp);
  return fifo_specops.vop_close(ap);
}

// The FIFO layer's filter first; the file-system events of the vnode when
// it has none.
int ufsfifo_kqfilter(struct vop_kqfilter_args *ap) {
  int error = fifo_specops.vop_kqfilter(ap);
  if (error != 0) error = vfs_kqfilter(ap);
  return error;
}

int ufs_print(struct vop_print_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  printf("\tino %lu, on dev %s", u_long(ip->i_number), devtoname(ip->i_ump->um_dev));
  if (vp->v_type == VFIFO) fifo_printinfo(vp);
  printf("\n");
  return 0;
}

// pathconf names and the answers for this file system.
struct pathconf_row {
  int name;
  int value;  // kIoSize, kBlockSize, kAcls and kAclMax are filled per file
};
// Markers for answers that depend on the file. They start at -100 to stay clear of real answers,
// among which the table has a -1.
constexpr int kIoSize = -100, kBlockSize = -101, kAcls = -102, kAclMax = -103;
constexpr pathconf_row kPathconf[] = {
    {1, kLinkMax}, {4, UFS_MAXNAMLEN}, {5, 1024},  {18, 1024},       {6, 512},   {7, 1},     {8, 1},
    {10, kBlockSize}, {12, 64},      {14, kIoSize}, {16, kIoSize},   {15, -1},   {17, 4096}, {54, 0},
    {55, 0},        {63, 0},         {59, kAcls},  {60, kAclMax},
};

int ufs_pathconf(struct vop_pathconf_args *ap) {
  struct vnode *vp = ap->a_vp;
  bool acls = (vp->v_mount->mnt_flag & MF_ACLS) != 0;
  // Names missing from the table fall out of the loop to EINVAL.
  for (const auto &row : kPathconf) {
    if (row.name != ap->a_name) continue;
    switch (row.value) {
      case kIoSize:
        *ap->a_retval = int(vp->v_mount->mnt_stat.f_iosize);
        break;
      case kBlockSize:
        *ap->a_retval = VTOI(vp)->i_fs->fs_blksize;
        break;
      case kAcls:
        *ap->a_retval = acls ? 1 : 0;
        break;
      case kAclMax:
        *ap->a_retval = acls ? 32 : 3;
        break;
      default:
        *ap->a_retval = row.value;
    }
    return 0;
  }
  return EINVAL;
}

int ufs_advlock(struct vop_advlock_args *ap) {
  struct inode *ip = VTOI(ap->a_vp);
  // The file size goes along because a lock range may be given relative to the end of the file.
  return lf_advlock(ap, &ip->i_lockf, ip->i_size);
}

int ufs_inactive(struct vop_inactive_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  struct thread *td = ap->a_td;
  int error = 0;
  struct mount *mp = nullptr;
  if (prtactive && vrefcnt(vp) != 0) vn_printf(vp, "%s\n", "ufs_inactive: pushing active");
  // An inode with mode 0 is already free, so there is nothing to write and the vnode goes straight
  // to recycling.
  if (ip == nullptr || ip->i_mode == 0) goto out;
  if (ip->i_effnlink == 0 && softdep_in_use(ip)) softdep_releasefile(ip);
  if (ip->i_nlink <= 0 && (vp->v_mount->mnt_flag & MF_READ_ONLY) == 0) {
    // While writes are suspended the file is not released: a vnode being
    // destroyed waits for the resumption; any other owes its inactivation,
    // run once the suspension is over.
    for (;;) {
      struct mount *wmp = nullptr;
      if (vn_start_secondary_write(vp, &wmp, WS_NOWAIT) == 0) {
        mp = wmp;
        break;
      }
      if (vp->v_iflag & VI_DOOMED) {
        if (vn_start_secondary_write(vp, &mp, WS_WAIT) != 0) mp = nullptr;
        break;
      }
      MNT_ILOCK(wmp);
      // The suspension may have ended between the failed attempt and this look under the mount
      // lock; then the attempt is simply repeated. Marking the vnode while still holding that lock
      // ties the mark to a suspension that is still in force.
      if ((wmp->mnt_kern_flag & (MK_SUSPEND2 | MK_SUSPENDED)) == 0) {
        MNT_IUNLOCK(wmp);
        continue;
      }
      VI_LOCK(vp);
      vp->v_iflag |= VI_INACTPEND;
      VI_UNLOCK(vp);
      MNT_IUNLOCK(wmp);
      return 0;
    }
    // Both the data and the extended-attribute blocks are released here, before the inode itself
    // is given up.
    error = ffs_truncate(vp, 0, IO_EXT_UFS | IO_NORMAL_UFS, nullptr, td);
    if (I_IS_UFS2(ip))
      ip->i_din.din2->di_db[0] = 0;  // the device number of a special file
    else
      ip->i_din.din1->di_db[0] = 0;
    // The mode is saved because ffs_vfree still needs it after the field is cleared. The zero left
    // behind marks the inode as free and makes the end of this function recycle the vnode.
    int mode = ip->i_mode;
    ip->i_mode = 0;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    if (softdep_in_use(ip)) softdep_change_linkcnt(ip);
    (void)ffs_vfree(vp, ip->i_number, mode);
  }
  if (ip->i_flag & (IN_ACCESS | IN_CHANGE | IN_MODIFIED | IN_UPDATE)) {
    // A pending access time alone is not worth waiting out a suspension for, so it is dropped if
    // writing cannot start at once. Real changes wait below. A write already begun for releasing
    // the file is reused, since mp is then set.
    if (mp == nullptr && (ip->i_flag & (IN_CHANGE | IN_MODIFIED | IN_UPDATE)) == 0 &&
        vn_start_secondary_write(vp, &mp, WS_NOWAIT) != 0) {
      mp = nullptr;
      ip->i_flag &= ~IN_ACCESS;
    } else {
      if (mp == nullptr && vn_start_secondary_write(vp, &mp, WS_WAIT) != 0) mp = nullptr;
      (void)ffs_update(vp, 0);
    }
  }
out:
  // Paths that reach this point with mp set must end that secondary write, or a later suspension
  // would wait for it. Recycling comes first, so its work is still covered by it.
  if (ip == nullptr || ip->i_mode == 0) vrecycle(vp, td);
  if (mp != nullptr) vn_finished_secondary_write(mp);
  return error;
}

int ufs_reclaim(struct vop_reclaim_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (prtactive && vrefcnt(vp) != 0) vn_printf(vp, "%s\n", "ufs_reclaim: pushing active");
  vnode_destroy_vobject(vp);
  // This is the last chance to save the lazy marks that ufs_itimes left on device nodes, as the
  // inode is freed below.
  if (struct inode *lip = VTOI(vp); lip != nullptr && (lip->i_flag & IN_LAZYMOD)) {
    lip->i_flag |= IN_MODIFIED;
    (void)ffs_update(vp, 0);
  }
  // The vnode leaves the hash before its inode is freed, so that a lookup by inode number cannot
  // find a vnode with nothing behind it.
  vfs_hash_remove(vp);
  struct inode *ip = VTOI(vp);
  if (ip != nullptr) {
    if (ip->i_ea_area != nullptr) (void)ffs_close_ea(vp, 0, nullptr, curthread);
    // Quota records attached while quotas were on go back to the cache.
    for (struct dquot *&dq : ip->i_dquot) {
      dqrele(vp, dq);
      dq = nullptr;
    }
    // The device vnode's reference is dropped while ip is still valid, because the pointer to it
    // is read through the inode.
    if (ip->i_ump != nullptr) vrele(ip->i_ump->um_devvp);
    ffs_ifree(ip->i_ump, ip);
  }
  vp->v_data = nullptr;
  return 0;
}

}  // namespace

// Entries shared by the UFS1 and UFS2 tables. Name lookups try the name cache first and reach
// ufs_lookup on a miss; operations not named here fall to default_vnodeops.
#define UFS_VNODEOPS                       \
  .vop_default = &default_vnodeops,        \
  .vop_lookup = vfs_cache_lookup,          \
  .vop_cachedlookup = ufs_lookup,          \
  .vop_create = ufs_create,                \
  .vop_whiteout = ufs_whiteout,            \
  .vop_mknod = ufs_mknod,                  \
  .vop_open = ufs_open,                    \
  .vop_close = ufs_close,                  \
  .vop_access = ufs_access,                \
  .vop_getattr = ufs_getattr,              \
  .vop_setattr = ufs_setattr,              \
  .vop_read = ffs_read,                    \
  .vop_write = ffs_write,                  \
  .vop_fsync = ffs_fsync,                  \
  .vop_remove = ufs_remove,                \
  .vop_link = ufs_link,                    \
  .vop_rename = ufs_rename,                \
  .vop_mkdir = ufs_mkdir,                  \
  .vop_rmdir = ufs_rmdir,                  \
  .vop_symlink = ufs_symlink,              \
  .vop_readdir = ufs_readdir,              \
  .vop_readlink = ufs_readlink,            \
  .vop_inactive = ufs_inactive,            \
  .vop_reclaim = ufs_reclaim,              \
  .vop_bmap = ufs_bmap,                    \
  .vop_strategy = ufs_strategy,            \
  .vop_print = ufs_print,                  \
  .vop_pathconf = ufs_pathconf,            \
  .vop_advlock = ufs_advlock,              \
  .vop_reallocblks = ffs_reallocblks,      \
  .vop_getpages = ffs_getpages,            \
  .vop_getacl = ufs_getacl,                \
  .vop_setacl = ufs_setacl,                \
  .vop_aclcheck = ufs_aclcheck

// Kept apart from the common entries because UFS2 inodes alone have extended attributes; the UFS1
// tables leave these out.
#define FFS_EXTATTROPS                      \
  .vop_closeextattr = ffs_closeextattr,     \
  .vop_getextattr = ffs_getextattr,         \
  .vop_listextattr = ffs_listextattr,       \
  .vop_openextattr = ffs_openextattr,       \
  .vop_deleteextattr = ffs_deleteextattr,   \
  .vop_setextattr = ffs_setextattr

const struct vop_vector ffs_vnodeops1 = {UFS_VNODEOPS};
const struct vop_vector ffs_vnodeops2 = {UFS_VNODEOPS, FFS_EXTATTROPS};

// UFS FIFOs: the inode's attributes, times and end; their data goes through
// the FIFO layer's file operations, never the vnode's read and write.
const struct vop_vector ufs_fifoops = {
    .vop_default = &fifo_specops,
    .vop_close = ufsfifo_close,
    .vop_access = ufs_access,
    .vop_getattr = ufs_getattr,
    .vop_setattr = ufs_setattr,
    .vop_read = vop_panic,
    .vop_write = vop_panic,
    .vop_kqfilter = ufsfifo_kqfilter,
    .vop_fsync = vop_panic,
    .vop_inactive = ufs_inactive,
    .vop_reclaim = ufs_reclaim,
    .vop_print = ufs_print,
    .vop_getacl = ufs_getacl,
    .vop_setacl = ufs_setacl,
    .vop_aclcheck = ufs_aclcheck,
};

// An operation not listed here is looked up in ufs_fifoops and then in fifo_specops. The fsync
// entry is needed because ufs_fifoops would panic on it.
const struct vop_vector ffs_fifoops1 = {
    .vop_default = &ufs_fifoops,
    .vop_fsync = ffs_fsync,
    .vop_reallocblks = ffs_reallocblks,
};

namespace {

// The strategy of UFS2 FIFOs: their extended-attribute blocks go to the
// file system, anything else to the FIFO layer.
int ffsext_strategy(struct vop_strategy_args *ap) {
  struct vnode *vp = ap->a_vp;
  int64_t lbn = ap->a_bp->b_lblkno;
  // The two attribute blocks have logical numbers -1 and -2. For other blocks the call below names
  // ufs_fifoops directly, since dispatching through the vnode's own table would lead back to this
  // function.
  if (I_IS_UFS2(VTOI(vp)) && (lbn == -1 || lbn == -2)) return ufs_strategy(ap);
  if (vp->v_type == VFIFO) return VOP_STRATEGY_APV(&ufs_fifoops, ap);
  panic("spec nodes went here");
}

}  // namespace

const struct vop_vector ffs_fifoops2 = {
    .vop_default = &ufs_fifoops,
    .vop_fsync = ffs_fsync,
    .vop_strategy = ffsext_strategy,
    .vop_reallocblks = ffs_reallocblks,
    FFS_EXTATTROPS,
};

// The variant-independent layer keeps no state of its own to set up.
int ufs_init(void) { return 0; }
int ufs_uninit(void) { return 0; }
