// Moving data through a uio.
// interim: plain copies without the long-transfer yield; weak, so that the
// I/O-vector code replaces them when it lands.

#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Copies bytes between a kernel buffer and the memory a uio describes, using up the uio as it
// goes, and duplicates a uio together with its vectors.
__weak MALLOC_DEFINE(M_IOV, "iov", "large iov's");

// Returns 0 also when the vectors or uio->remaining run out before n bytes, so a short copy shows
// in uio->remaining.
extern "C" __weak int uiomove(void *cp, int n, struct uio *uio) {
  char *k = static_cast<char *>(cp);
  while (n > 0 && uio->remaining > 0) {
    if (uio->vector_count <= 0) break;
    struct iovec *iov = uio->vectors;
    // An empty vector must be stepped over here, because a cnt of 0 would loop without progress.
    if (iov->len == 0) {
      uio->vectors++;
      uio->vector_count--;
      continue;
    }
    uint32_t cnt = iov->len < static_cast<uint32_t>(n) ? iov->len : static_cast<uint32_t>(n);
    int error = 0;
    switch (uio->space) {
      case SEG_USER:
        error = uio->rw == DIR_READ ? copyout(k, iov->base, cnt) : copyin(iov->base, k, cnt);
        break;
      case SEG_SYS:
        if (uio->rw == DIR_READ)
          bcopy(k, iov->base, cnt);
        else
          bcopy(iov->base, k, cnt);
        break;
      case SEG_NOCOPY:
        break;
    }
    if (error) return error;
    iov->base = static_cast<char *>(iov->base) + cnt;
    iov->len -= cnt;
    uio->remaining -= static_cast<int32_t>(cnt);
    uio->offset += cnt;
    k += cnt;
    n -= static_cast<int>(cnt);
  }
  return 0;
}

// Header and vectors share one block, so a single free with M_IOV releases both.
extern "C" __weak struct uio *cloneuio(struct uio *uiop) {
  size_t iovlen = static_cast<size_t>(uiop->vector_count) * sizeof(struct iovec);
  auto *uio = static_cast<struct uio *>(malloc(iovlen + sizeof(struct uio), M_IOV, M_WAITOK));
  *uio = *uiop;
  uio->vectors = reinterpret_cast<struct iovec *>(uio + 1);
  bcopy(uiop->vectors, uio->vectors, iovlen);
  return uio;
}
