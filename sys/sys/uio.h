#pragma once
// Scattered transfers between kernel buffers and user or kernel memory.

#include "sys/cdefs.h"
#include "sys/types.h"

struct malloc_type;
struct thread;

enum uio_rw { UIO_READ, UIO_WRITE };
enum uio_seg { UIO_USERSPACE, UIO_SYSSPACE, UIO_NOCOPY };

struct iovec {
  void *iov_base;
  size_t iov_len;
};

struct uio {
  struct iovec *uio_iov;  // the vector
  int uio_iovcnt;         // entries left in it
  off_t uio_offset;
  int uio_resid;          // bytes still to move
  enum uio_seg uio_segflg;
  enum uio_rw uio_rw;
  struct thread *uio_td;
};

extern struct malloc_type M_IOV[1];  // vectors made by cloneuio

__BEGIN_DECLS
int uiomove(void *cp, int n, struct uio *uio);
struct uio *cloneuio(struct uio *uiop);
__END_DECLS
