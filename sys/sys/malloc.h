#pragma once
// Typed kernel memory: every allocation names the account (malloc type) it
// is charged to.

#include "sys/kernel.h"
#include "sys/types.h"

#define M_NOWAIT 0x0001
#define M_WAITOK 0x0002
#define M_ZEROFILL 0x0100
#define M_ZERO M_ZEROFILL
#define M_NOVMPAGES 0x0200
#define M_USE_RESERVE 0x0400

struct malloc_type {
  struct malloc_type *ks_next;  // list of all registered types
  uint32_t ks_magic;
  const char *ks_shortdesc;     // short name, e.g. "temp"
  uint64_t ks_calls;            // allocations made
  int64_t ks_memuse;            // bytes in use
  int64_t ks_inuse;             // allocations in use
};

#define M_MAGIC 877983977

#define MALLOC_DEFINE(type, shortdesc, longdesc) \
  struct malloc_type type[1] = {{nullptr, M_MAGIC, shortdesc, 0, 0, 0}}

#define MALLOC_DECLARE(type) extern struct malloc_type type[1]

MALLOC_DECLARE(M_TEMP);
MALLOC_DECLARE(M_DEVBUF);

// Host sources see the C library's malloc, free and realloc; tests reach the
// kernel's through tests/kernel_names.h.
#if !defined(HALVERN_HOST_CXX)
__BEGIN_DECLS
void *malloc(size_t size, struct malloc_type *type, int flags) __kname(malloc);
void free(void *addr, struct malloc_type *type) __kname(free);
void *realloc(void *addr, size_t size, struct malloc_type *type, int flags) __kname(realloc);
__END_DECLS
#endif
