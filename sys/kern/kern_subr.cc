// Data movement between kernel buffers and scattered transfers, the copy-in
// of user vectors, and the sizing of chained hash tables.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

MALLOC_DEFINE(M_IOV, "iov", "large iov's");

static int iov_max = UIO_MAXIOV;
SYSCTL_INT(_kern, OID_AUTO, iov_max, CTLFLAG_RD, &iov_max, 0,
           "Maximum number of elements in an I/O vector; sysconf(_SC_IOV_MAX)");

namespace {

constexpr int64_t kMaxLength = 0x7fffffff;

// Drops the leading entries that have nothing left.
void skip_empty(struct uio *uio) {
  while (uio->vector_count > 0 && uio->vectors->len == 0) {
    uio->vectors++;
    uio->vector_count--;
  }
}

void advance(struct uio *uio, uint32_t cnt) {
  struct iovec *iov = uio->vectors;
  // A user address is a number (0 is one a process may map), not a kernel
  // pointer: it moves on as one.
  iov->base = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(iov->base) + cnt);
  iov->len -= cnt;
  uio->remaining -= static_cast<int32_t>(cnt);
  uio->offset += cnt;
}

// Copies a user vector into kernel entries.
int copyin_vectors(const void *uaddr, u_int count, struct iovec *iov) {
  const char *u = static_cast<const char *>(uaddr);
  for (u_int i = 0; i < count; i++) {
    struct uiovec uv;
    int error = copyin(u + i * sizeof uv, &uv, sizeof uv);
    if (error) return error;
    iov[i].base = reinterpret_cast<void *>(static_cast<uintptr_t>(uv.base));
    iov[i].len = uv.len;
  }
  return 0;
}

}  // namespace

extern "C" int uiomove(void *cp, int n, struct uio *uio) {
  char *k = static_cast<char *>(cp);
  int error = 0;
  // Faults on user pages taken during the copy may cross lock orders that
  // the copy's caller already holds; the flag tells the fault path so.
  struct thread *td = curthread;
  int save = 0;
  if (td != nullptr) {
    save = td->td_pflags & TDP_DEADLKTREAT;
    td->td_pflags |= TDP_DEADLKTREAT;
  }
  while (n > 0 && uio->remaining > 0) {
    skip_empty(uio);
    if (uio->vector_count <= 0) break;
    struct iovec *iov = uio->vectors;
    uint32_t cnt = iov->len < static_cast<uint32_t>(n) ? iov->len : static_cast<uint32_t>(n);
    switch (uio->space) {
      case SEG_USER:
        // A long copy gives others the processor once per scheduling round.
        if (td != nullptr && ticks - PCPU_GET(switchticks) >= hogticks) uio_yield();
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
    if (error) break;
    advance(uio, cnt);
    k += cnt;
    n -= static_cast<int>(cnt);
  }
  if (td != nullptr && save == 0) td->td_pflags &= ~TDP_DEADLKTREAT;
  return error;
}

extern "C" int uiomove_frombuf(void *buf, int buflen, struct uio *uio) {
  if (uio->offset < 0 || uio->offset > kMaxLength || uio->remaining < 0) return EINVAL;
  if (buflen <= 0 || uio->offset >= buflen) return 0;
  size_t off = static_cast<size_t>(uio->offset);
  return uiomove(static_cast<char *>(buf) + off, buflen - static_cast<int>(off), uio);
}

extern "C" int ureadc(int c, struct uio *uio) {
  skip_empty(uio);
  if (uio->vector_count <= 0 || uio->remaining <= 0) panic("ureadc");
  struct iovec *iov = uio->vectors;
  switch (uio->space) {
    case SEG_USER:
      if (subyte(iov->base, c) < 0) return EFAULT;
      break;
    case SEG_SYS:
      *static_cast<char *>(iov->base) = static_cast<char>(c);
      break;
    case SEG_NOCOPY:
      break;
  }
  advance(uio, 1);
  return 0;
}

extern "C" int copyinfrom(const void *src, void *dst, size_t len, int seg) {
  switch (seg) {
    case SEG_USER: return copyin(src, dst, len);
    case SEG_SYS: bcopy(src, dst, len); return 0;
    default: panic("copyinfrom: bad seg %d\n", seg);
  }
}

extern "C" int copyinstrfrom(const void *src, void *dst, size_t len, size_t *copied, int seg) {
  switch (seg) {
    case SEG_USER: return copyinstr(src, dst, len, copied);
    case SEG_SYS: return copystr(src, dst, len, copied);
    default: panic("copyinstrfrom: bad seg %d\n", seg);
  }
}

extern "C" int copyiniov(const void *uaddr, u_int count, struct iovec **iovp, int error) {
  *iovp = nullptr;
  if (count > UIO_MAXIOV) return error;
  auto *iov = static_cast<struct iovec *>(malloc(count * sizeof(struct iovec), M_IOV, M_WAITOK));
  if (iov == nullptr) return ENOMEM;
  error = copyin_vectors(uaddr, count, iov);
  if (error) {
    free(iov, M_IOV);
    return error;
  }
  *iovp = iov;
  return 0;
}

extern "C" int copyinuio(const void *uaddr, u_int count, struct uio **uiop) {
  *uiop = nullptr;
  if (count > UIO_MAXIOV) return EINVAL;
  size_t size = sizeof(struct uio) + count * sizeof(struct iovec);
  auto *uio = static_cast<struct uio *>(malloc(size, M_IOV, M_WAITOK));
  if (uio == nullptr) return ENOMEM;
  auto *iov = reinterpret_cast<struct iovec *>(uio + 1);
  int error = copyin_vectors(uaddr, count, iov);
  if (error) {
    free(uio, M_IOV);
    return error;
  }
  int64_t total = 0;
  for (u_int i = 0; i < count; i++) {
    total += iov[i].len;
    if (total > kMaxLength) {
      free(uio, M_IOV);
      return EINVAL;
    }
  }
  uio->vectors = iov;
  uio->vector_count = static_cast<int32_t>(count);
  uio->space = SEG_USER;
  uio->rw = DIR_READ;
  uio->td = nullptr;
  uio->offset = -1;
  uio->remaining = static_cast<int32_t>(total);
  *uiop = uio;
  return 0;
}

extern "C" struct uio *cloneuio(struct uio *uio) {
  int32_t count = uio->vector_count > 0 ? uio->vector_count : 0;
  size_t size = sizeof(struct uio) + static_cast<size_t>(count) * sizeof(struct iovec);
  auto *n = static_cast<struct uio *>(malloc(size, M_IOV, M_WAITOK));
  if (n == nullptr) return nullptr;
  *n = *uio;
  n->vectors = reinterpret_cast<struct iovec *>(n + 1);
  bcopy(uio->vectors, n->vectors, static_cast<size_t>(count) * sizeof(struct iovec));
  return n;
}

namespace {

struct generic_head {
  void *first;
};

void *alloc_heads(u_long n, struct malloc_type *type) {
  auto *t = static_cast<generic_head *>(malloc(n * sizeof(generic_head), type, M_WAITOK));
  if (t == nullptr) return nullptr;
  for (u_long i = 0; i < n; i++) t[i].first = nullptr;
  return t;
}

constexpr int primes[] = {1,    13,   31,   61,   127,  251,  509,  761,   1021,  1531,  2039,  2557,  3067, 3583,
                          4093, 4603, 5119, 5623, 6143, 6653, 7159, 7673, 8191, 12281, 16381, 24571, 32749};

}  // namespace

extern "C" void *hashinit(int elements, struct malloc_type *type, u_long *hashmask) {
  if (elements <= 0) panic("hashinit: bad elements");
  u_long size = 1;
  while (size * 2 <= static_cast<u_long>(elements)) size *= 2;
  void *t = alloc_heads(size, type);
  *hashmask = size - 1;
  return t;
}

extern "C" void hashdestroy(void *table, struct malloc_type *type, u_long hashmask) {
  auto *t = static_cast<generic_head *>(table);
  for (u_long i = 0; i <= hashmask; i++)
    if (t[i].first != nullptr) panic("hashdestroy: hash not empty");
  free(table, type);
}

extern "C" void *phashinit(int elements, struct malloc_type *type, u_long *nentries) {
  if (elements <= 0) panic("phashinit: bad elements");
  size_t i = 1;
  while (i < nitems(primes) && primes[i] <= elements) i++;
  u_long size = static_cast<u_long>(primes[i - 1]);
  void *t = alloc_heads(size, type);
  *nentries = size;
  return t;
}
