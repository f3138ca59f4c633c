// Sizing of the buffer cache's headers at boot.
// interim: the buffer cache itself does not exist yet; this sizes its
// header arrays (buffers and pager buffers) from the memory size and places
// them in the start-up tables, so that the kernel submaps get their sizes.

#include "sys/bootparam.h"
#include "sys/buf.h"
#include "sys/param.h"
#include "sys/systm.h"

extern struct buf *buf;  // the buffer headers
int nswbuf;
struct buf *swbuf;

extern "C" uintptr_t kern_vfs_bio_buffer_alloc(uintptr_t v, long physpages) {
  constexpr int kMaxBuffers = 1024;
  if (nbuf == 0) {
    long n = 50 + physpages / 128;
    nbuf = static_cast<int>(n > kMaxBuffers ? kMaxBuffers : n);
  }
  nswbuf = nbuf / 4;
  if (nswbuf < 16) nswbuf = 16;
  if (nswbuf > 256) nswbuf = 256;
  v = roundup2(v, alignof(struct buf));
  buf = reinterpret_cast<struct buf *>(v);
  v += static_cast<uintptr_t>(nbuf) * sizeof(struct buf);
  swbuf = reinterpret_cast<struct buf *>(v);
  v += static_cast<uintptr_t>(nswbuf) * sizeof(struct buf);
  return v;
}
