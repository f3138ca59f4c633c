// Pager buffers for tests that run without the VM start-up: each buffer's
// window is host memory, and the user pages, which have no page records
// here, are copied through it in place of being mapped.
#include <cstring>

#include "sys/buf.h"
#include "sys/systm.h"
#include "sys/errno.h"

namespace {
constexpr int kBufs = 4;
struct buf bufs[kBufs];
bool busy[kBufs];
char *uaddr[kBufs];  // the user address a buffer's window stands for
alignas(4096) char windows[kBufs][MAXPHYS];
}  // namespace

extern "C" struct buf *__wrap_getpbuf(int *) {
  for (int i = 0; i < kBufs; i++) {
    if (busy[i]) continue;
    busy[i] = true;
    struct buf *bp = &bufs[i];
    memset(static_cast<void *>(bp), 0, sizeof *bp);
    bp->b_kvabase = windows[i];
    bp->b_kvasize = MAXPHYS;
    bp->b_data = bp->b_kvabase;
    return bp;
  }
  panic("test pager buffers exhausted");
}

extern "C" void __wrap_relpbuf(struct buf *bp, int *) { busy[bp - bufs] = false; }

extern "C" int __wrap_vmapbuf(struct buf *bp) {
  if (bp->b_bufsize < 0 || bp->b_bufsize > bp->b_kvasize) return -1;
  // Reading the whole range proves it is there; a write needs the bytes.
  if (copyin(bp->b_data, bp->b_saveaddr, static_cast<size_t>(bp->b_bufsize)) != 0) return -1;
  uaddr[bp - bufs] = bp->b_data;
  bp->b_data = bp->b_saveaddr;
  return 0;
}

extern "C" void __wrap_vunmapbuf(struct buf *bp) {
  int32_t moved = bp->b_bcount - bp->b_resid;
  if (bp->b_iocmd == BIO_READ && moved > 0 && copyout(bp->b_data, uaddr[bp - bufs], static_cast<size_t>(moved)) != 0) {
    bp->b_ioflags |= BIO_ERROR;
    bp->b_error = EFAULT;
  }
  bp->b_data = bp->b_saveaddr;
}
