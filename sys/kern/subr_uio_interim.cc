// Moving data through a uio.
// interim: plain copies without the long-transfer yield; weak, so that the
// I/O-vector code replaces them when it lands.

#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/uio.h"

__weak MALLOC_DEFINE(M_IOV, "iov", "large iov's");

extern "C" __weak int uiomove(void *cp, int n, struct uio *uio) {
  char *p = static_cast<char *>(cp);
  while (n > 0 && uio->uio_resid > 0) {
    struct iovec *iov = uio->uio_iov;
    size_t cnt = iov->iov_len;
    if (cnt == 0) {
      uio->uio_iov++;
      uio->uio_iovcnt--;
      continue;
    }
    if (cnt > static_cast<size_t>(n)) cnt = static_cast<size_t>(n);
    int error = 0;
    switch (uio->uio_segflg) {
      case UIO_USERSPACE:
        error = uio->uio_rw == UIO_READ ? copyout(p, iov->iov_base, cnt) : copyin(iov->iov_base, p, cnt);
        break;
      case UIO_SYSSPACE:
        if (uio->uio_rw == UIO_READ)
          bcopy(p, iov->iov_base, cnt);
        else
          bcopy(iov->iov_base, p, cnt);
        break;
      case UIO_NOCOPY:
        break;
    }
    if (error) return error;
    iov->iov_base = static_cast<char *>(iov->iov_base) + cnt;
    iov->iov_len -= cnt;
    uio->uio_resid -= static_cast<int>(cnt);
    uio->uio_offset += static_cast<off_t>(cnt);
    p += cnt;
    n -= static_cast<int>(cnt);
  }
  return 0;
}

extern "C" __weak struct uio *cloneuio(struct uio *uiop) {
  size_t iovlen = static_cast<size_t>(uiop->uio_iovcnt) * sizeof(struct iovec);
  auto *uio = static_cast<struct uio *>(malloc(iovlen + sizeof(struct uio), M_IOV, M_WAITOK));
  *uio = *uiop;
  uio->uio_iov = reinterpret_cast<struct iovec *>(uio + 1);
  bcopy(uiop->uio_iov, uio->uio_iov, iovlen);
  return uio;
}
