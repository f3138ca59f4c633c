// Typed kernel memory.
// interim: first-fit allocator over a static arena with per-type counts; the
// zone-backed malloc with size classes and limits replaces it.

#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");

namespace {

constexpr size_t kArenaSize = 4u << 20;
constexpr size_t kAlign = 16;

struct block {
  size_t size;   // bytes of the block, header included
  block *next;   // free list link (free blocks only)
  struct malloc_type *type;
  size_t pad;
};
static_assert(sizeof(block) % kAlign == 0);

alignas(kAlign) unsigned char arena[kArenaSize];
size_t arena_used;
block *free_list;

block *take(size_t need) {
  for (block **pp = &free_list; *pp; pp = &(*pp)->next) {
    block *b = *pp;
    if (b->size < need) continue;
    if (b->size - need >= sizeof(block) + kAlign) {
      auto *rest = reinterpret_cast<block *>(reinterpret_cast<unsigned char *>(b) + need);
      rest->size = b->size - need;
      rest->next = b->next;
      b->size = need;
      *pp = rest;
    } else {
      *pp = b->next;
    }
    return b;
  }
  if (kArenaSize - arena_used < need) return nullptr;
  auto *b = reinterpret_cast<block *>(arena + arena_used);
  arena_used += need;
  b->size = need;
  return b;
}

}  // namespace

extern "C" void *malloc(size_t size, struct malloc_type *type, int flags) {
  size_t need = roundup2(size + sizeof(block), kAlign);
  block *b = take(need);
  if (b == nullptr) {
    if (flags & M_NOWAIT) return nullptr;
    panic("kmem_malloc(%zu): kmem_map too small", size);
  }
  b->type = type;
  b->next = nullptr;
  type->ks_calls++;
  type->ks_memuse += static_cast<int64_t>(b->size);
  type->ks_inuse++;
  void *p = b + 1;
  if (flags & M_ZEROFILL) bzero(p, size);
  return p;
}

extern "C" void free(void *addr, struct malloc_type *type) {
  if (addr == nullptr) return;
  block *b = static_cast<block *>(addr) - 1;
  KASSERT(b->type == type, ("free: type %s != %s", type->ks_shortdesc, b->type->ks_shortdesc));
  type->ks_memuse -= static_cast<int64_t>(b->size);
  type->ks_inuse--;
  b->next = free_list;
  free_list = b;
}

extern "C" void *realloc(void *addr, size_t size, struct malloc_type *type, int flags) {
  if (addr == nullptr) return malloc(size, type, flags);
  block *b = static_cast<block *>(addr) - 1;
  size_t have = b->size - sizeof(block);
  if (size <= have) return addr;
  void *n = malloc(size, type, flags);
  if (n == nullptr) return nullptr;
  bcopy(addr, n, have);
  free(addr, type);
  return n;
}
