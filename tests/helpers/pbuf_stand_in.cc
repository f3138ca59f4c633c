// Pager buffers for tests that run without the VM start-up: each buffer's
// window is host memory, so the raw-I/O path can copy through it.
#include <cstring>

#include "sys/buf.h"
#include "sys/systm.h"

namespace {
constexpr int kBufs = 4;
struct buf bufs[kBufs];
bool busy[kBufs];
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
