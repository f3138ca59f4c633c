// Physical-I/O buffers.
// interim: a small static pool, each buffer with its own MAXPHYS mapping;
// an empty pool panics because nothing can sleep yet. The pager code with
// its buffer map and waits replaces this.

#include "sys/buf.h"
#include "sys/systm.h"
#include "vm/vm_pager.h"

namespace {
constexpr int kPbufs = 4;
struct buf pbufs[kPbufs];
bool in_use[kPbufs];
alignas(4096) char pbuf_kva[kPbufs][MAXPHYS];
}  // namespace

extern "C" struct buf *getpbuf(int *) {
  for (int i = 0; i < kPbufs; i++) {
    if (in_use[i]) continue;
    in_use[i] = true;
    struct buf *bp = &pbufs[i];
    bzero(bp, sizeof *bp);
    bp->b_kvabase = pbuf_kva[i];
    bp->b_kvasize = MAXPHYS;
    bp->b_data = bp->b_kvabase;
    return bp;
  }
  panic("getpbuf: no free physical-I/O buffer");
}

extern "C" void relpbuf(struct buf *bp, int *) {
  int i = static_cast<int>(bp - pbufs);
  KASSERT(i >= 0 && i < kPbufs && in_use[i], ("relpbuf: %p is no pbuf", bp));
  in_use[i] = false;
}
