#pragma once
// Scattered transfers: the uio description, its vector entries and the
// routines that move bytes between a kernel buffer and a uio.

#include "sys/cdefs.h"
#include "sys/types.h"

struct thread;
struct malloc_type;

// Where the buffers of a transfer live.
enum uio_seg : uint32_t {
  SEG_USER = 0,    // user space
  SEG_SYS = 1,     // kernel space
  SEG_NOCOPY = 2,  // no data is copied
};

enum uio_rw : uint32_t {
  DIR_READ = 0,   // kernel to buffers
  DIR_WRITE = 1,  // buffers to kernel
};

struct iovec {
  void *base;
  uint32_t len;
};

// A user vector entry as i386 user space lays it out.
struct uiovec {
  uint32_t base;
  uint32_t len;
};
static_assert(sizeof(struct uiovec) == 8);

struct uio {
  struct iovec *vectors;
  int32_t vector_count;  // entries left
  int64_t offset;        // file or device offset of the next byte
  int32_t remaining;     // bytes still to move
  enum uio_seg space;
  enum uio_rw rw;
  struct thread *td;     // owner of user buffers
};

#define UIO_MAXIOV 1024  // entries of one transfer

extern struct malloc_type M_IOV[1];  // uio and vector blocks

__BEGIN_DECLS
int uiomove(void *cp, int n, struct uio *uio);
int uiomove_frombuf(void *buf, int buflen, struct uio *uio);
int ureadc(int c, struct uio *uio);
int copyinfrom(const void *src, void *dst, size_t len, int seg);
int copyinstrfrom(const void *src, void *dst, size_t len, size_t *copied, int seg);
int copyiniov(const void *uaddr, u_int count, struct iovec **iovp, int error);
int copyinuio(const void *uaddr, u_int count, struct uio **uiop);
struct uio *cloneuio(struct uio *uio);

// Chained hash tables: arrays of empty list heads (one pointer each).
void *hashinit(int elements, struct malloc_type *type, u_long *hashmask);
void hashdestroy(void *table, struct malloc_type *type, u_long hashmask);
void *phashinit(int elements, struct malloc_type *type, u_long *nentries);
__END_DECLS
