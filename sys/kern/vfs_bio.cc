// Buffer completion and the hand-off of buffers to character devices.
// interim: waits cannot sleep yet (a buffer must be done when waited for),
// and "mapping" user pages copies them through the buffer's own memory. The
// buffer cache with sleeping waits and real page mappings replaces this.

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/devicestat.h"
#include "sys/physio.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

void bufdonebio(struct bio *bip) {
  auto *bp = static_cast<struct buf *>(bip->bio_caller2);
  bp->b_resid = bip->bio_resid;
  bp->b_ioflags = bip->bio_flags;
  bp->b_error = bip->bio_error;
  if (bp->b_error != 0) bp->b_ioflags |= BIO_ERROR;
  if (bp->b_iodone != nullptr) bp->b_iodone(bp);
}

}  // namespace

namespace {
// Orders a request's completion against its waiter's check.
struct mtx bdonelock;
struct mtx *bdone_lock() {
  if (!mtx_initialized(&bdonelock)) mtx_init(&bdonelock, "bio done", nullptr, MTX_DEF);
  return &bdonelock;
}
}  // namespace

extern "C" void biodone(struct bio *bp) {
  if (bp->bio_done != nullptr) {
    bp->bio_done(bp);
    return;
  }
  mtx_lock(bdone_lock());
  bp->bio_flags |= BIO_DONE;
  wakeup(bp);
  mtx_unlock(&bdonelock);
}

extern "C" int biowait(struct bio *bp, const char *wchan) {
  mtx_lock(bdone_lock());
  while ((bp->bio_flags & BIO_DONE) == 0) msleep(bp, &bdonelock, PRIBIO, wchan, hz / 10);
  mtx_unlock(&bdonelock);
  if (bp->bio_error != 0) return bp->bio_error;
  if (bp->bio_flags & BIO_ERROR) return EIO;
  return 0;
}

extern "C" void biofinish(struct bio *bp, struct devstat *stat, int error) {
  if (error != 0) {
    bp->bio_error = error;
    bp->bio_flags |= BIO_ERROR;
  }
  if (stat != nullptr) devstat_end_transaction_bio(stat, bp);
  biodone(bp);
}

extern "C" void bdone(struct buf *bp) { bp->b_flags |= B_DONE; }

extern "C" void bwait(struct buf *bp, int pri, const char *wmesg) {
  if ((bp->b_flags & B_DONE) == 0) panic("bwait: %s: buffer %p not done and no sleep", wmesg, bp);
}

extern "C" void dev_strategy(struct cdev *dev, struct buf *bp) {
  struct bio *bip = &bp->b_io;
  bzero(bip, sizeof *bip);
  bip->bio_cmd = bp->b_iocmd;
  bip->bio_dev = dev;
  bip->bio_offset = bp->b_iooffset;
  bip->bio_bcount = bp->b_bcount;
  bip->bio_length = bp->b_bcount;
  bip->bio_data = bp->b_data;
  bip->bio_done = bufdonebio;
  bip->bio_caller2 = bp;
  dev->si_devsw->d_strategy(bip);
}

extern "C" int vmapbuf(struct buf *bp) {
  if (bp->b_bufsize < 0 || bp->b_bufsize > bp->b_kvasize) return -1;
  // Reading the whole range proves it is there; a write needs the bytes.
  if (copyin(bp->b_data, bp->b_saveaddr, static_cast<size_t>(bp->b_bufsize)) != 0) return -1;
  bp->b_uaddr = bp->b_data;
  bp->b_data = bp->b_saveaddr;
  return 0;
}

extern "C" void vunmapbuf(struct buf *bp) {
  int32_t moved = bp->b_bcount - bp->b_resid;
  if (bp->b_iocmd == BIO_READ && moved > 0) {
    if (copyout(bp->b_data, bp->b_uaddr, static_cast<size_t>(moved)) != 0) {
      bp->b_ioflags |= BIO_ERROR;
      bp->b_error = EFAULT;
    }
  }
  bp->b_data = bp->b_saveaddr;
}

// interim: there is no buffer cache and no mounted file system yet: the
// buffer array (nbuf long) is empty unless a test installs one, a sync writes nothing
// and there is nothing to unmount.
struct buf *buf;
extern "C" int sync(struct thread *, void *) __kname(sync);
extern "C" int sync(struct thread *, void *) { return 0; }
extern "C" void vfs_unmountall(void) {}
