// Raw character-device I/O: each vector entry is moved in chunks through a
// physical-I/O buffer mapped onto the caller's memory, one synchronous
// device transfer per chunk.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/param.h"
#include "sys/physio.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "vm/vm_extern.h"
#include "vm/vm_pager.h"

namespace {
// Carries out one raw read or write through a single borrowed buffer. Each pass loads the next
// piece of the current vector entry, trims it to what the device and the buffer's address window
// can take, maps it, waits for the device and moves the uio forward by what was really
// transferred. The process hold and the buffer are taken first and given back at one exit that
// success and failure share.
constexpr int kLogDebug = 7;
}

extern "C" int physio(struct cdev *dev, struct uio *uio, int ioflag) {
  // The caller's process stays resident while its pages are in transfer
  // (a transfer before the machine start-up linked process 0 has none).
  struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
  if (p != nullptr) {
    PROC_LOCK(p);
    p->p_lock++;
    faultin(p);
    PROC_UNLOCK(p);
  }
  struct buf *bp = getpbuf(nullptr);
  char *sa = bp->b_data;
  int error = 0;

  if (dev->si_iosize_max < static_cast<int32_t>(PAGE_SIZE)) {
    kern_log(kLogDebug, "%s si_iosize_max=%d, using DFLTPHYS.\n", dev->si_name, dev->si_iosize_max);
    dev->si_iosize_max = DFLTPHYS;
  }

  for (int i = 0; i < uio->vector_count && error == 0; i++) {
    struct iovec *iov = &uio->vectors[i];
    while (iov->len > 0) {
      bp->b_flags = 0;
      bp->b_ioflags = 0;
      bp->b_error = 0;
      bp->b_resid = 0;
      bp->b_iocmd = uio->rw == DIR_READ ? BIO_READ : BIO_WRITE;
      bp->b_iodone = bdone;
      bp->b_data = static_cast<char *>(iov->base);
      bp->b_bcount = iov->len > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(iov->len);
      bp->b_offset = uio->offset;
      bp->b_iooffset = uio->offset;
      bp->b_saveaddr = sa;

      if (bp->b_bcount > dev->si_iosize_max) bp->b_bcount = dev->si_iosize_max;
      uintptr_t page_off = reinterpret_cast<uintptr_t>(bp->b_data) & PAGE_MASK;
      // A start inside a page makes the piece touch one page more, so a page is given up for it.
      // With 4096-byte pages, a 131072-byte window and a start 512 bytes into a page, a larger
      // request shrinks to 126976 bytes.
      if (bp->b_bcount + static_cast<int64_t>(page_off) > bp->b_kvasize) {
        bp->b_bcount = bp->b_kvasize;
        if (page_off != 0) bp->b_bcount -= PAGE_SIZE;
      }
      bp->b_bufsize = bp->b_bcount;
      bp->b_blkno = btodb(bp->b_offset);

      if (uio->space == SEG_USER && vmapbuf(bp) < 0) {
        error = EFAULT;
        break;
      }
      dev_strategy(dev, bp);
      bwait(bp, PRIBIO, uio->rw == DIR_READ ? "physrd" : "physwr");
      if (uio->space == SEG_USER) vunmapbuf(bp);

      int32_t done = bp->b_bcount - bp->b_resid;
      // Leaving with error 0 keeps the loop from asking for the same offset for ever;
      // uio->remaining still shows what was not moved.
      if (done == 0 && (bp->b_ioflags & BIO_ERROR) == 0) goto out;  // end of the device
      iov->len -= static_cast<uint32_t>(done);
      iov->base = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(iov->base) + done);
      uio->remaining -= done;
      uio->offset += done;
      if (bp->b_ioflags & BIO_ERROR) {
        error = bp->b_error;
        break;
      }
    }
  }
out:
  // The loop pointed b_data at the caller's memory, so the buffer's own address is put back before
  // release.
  bp->b_data = sa;
  relpbuf(bp, nullptr);
  if (p != nullptr) {
    PROC_LOCK(p);
    if (--p->p_lock == 0 && (p->p_flag & P_WEXIT)) wakeup(&p->p_lock);
    PROC_UNLOCK(p);
  }
  return error;
}
