#pragma once
// Records of the zone allocator shared by its modules and by malloc.

#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/queue.h"
#include "vm/uma.h"

struct vm_object;

#define UMA_SLAB_SIZE PAGE_SIZE
#define UMA_SMALLEST_UNIT (UMA_SLAB_SIZE / 256)
#define UMA_MAX_WASTE (UMA_SLAB_SIZE / 10)
#define UMA_HASH_SIZE_INIT 32
#define UMA_BUCKET_MAX 128
#define UMA_TIMEOUT 20  // seconds
#define UMA_BOOT_PAGES 48

// Skip levels and statistics bits of uma_zfree_internal.
enum { FREE_SKIP_NONE = 0, FREE_SKIP_DTOR = 1, FREE_SKIP_FINI = 2 };
#define FREE_STAT_FAIL 0x1
#define FREE_STAT_FREE 0x2

struct uma_bucket {
  list_entry<uma_bucket> link;
  int16_t cnt;      // items held, the stack top
  int16_t entries;  // capacity
  void *items[];
};

// A cache's statistics are kept relative to its buckets, so that the cached
// paths count by their push or pop alone: the CPU's allocations are `allocs`
// less the items left in `allocbucket`, its frees `frees` plus the items in
// `freebucket`. Read them through uma_cache_allocs and uma_cache_frees.
struct uma_cache {
  struct uma_bucket *freebucket;   // receives frees
  struct uma_bucket *allocbucket;  // serves allocations
  uint64_t allocs;
  uint64_t frees;
};

struct uma_slab {
  uma_keg_t keg;
  union {
    list_entry<uma_slab> link;  // in one of the keg's slab lists
    uint32_t size;              // a large allocation's size (SLAB_MALLOC)
  };
  slist_entry<uma_slab> hlink;  // keg hash chain
  uint8_t *data;                // first item
  uint8_t flags;
  uint8_t freecount;
  uint8_t firstfree;
  // The free list follows at the header allowance.
};

// Free-list entries: plain, and with the per-item reference count.
struct uma_slab_fe {
  uint8_t item;
};
struct uma_slab_rfe {
  uint8_t item;
  uint32_t refcnt;
};
static_assert(sizeof(uma_slab_rfe) == 8);

// Space reckoned for the slab header and for each free-list entry. The i386
// figures are those of its layout; elsewhere the real sizes.
#if defined(HALVERN_I386)
inline constexpr uint32_t UMA_SLAB_HDR = 28, UMA_SLAB_ITEM = 4;
inline constexpr uint32_t UMA_RCSLAB_HDR = 32, UMA_RCSLAB_ITEM = 8;
static_assert(sizeof(uma_slab) <= UMA_SLAB_HDR);
#else
inline constexpr uint32_t UMA_SLAB_HDR = sizeof(uma_slab), UMA_SLAB_ITEM = sizeof(uma_slab_fe);
inline constexpr uint32_t UMA_RCSLAB_HDR = roundup2(sizeof(uma_slab), alignof(uma_slab_rfe));
inline constexpr uint32_t UMA_RCSLAB_ITEM = sizeof(uma_slab_rfe);
static_assert(UMA_SLAB_HDR == 48 && UMA_SLAB_ITEM == 1 && UMA_RCSLAB_HDR == 48);
#endif

struct uma_hash {
  slist_head<uma_slab> *table;
  uint32_t size;  // buckets, a power of two
  uint32_t mask;
};

struct uma_keg {
  list_entry<uma_keg> link;  // in uma_kegs
  struct mtx lock;
  struct uma_hash hash;
  list_head<uma_zone> zones;  // the first is the master zone
  list_head<uma_slab> part_slabs;
  list_head<uma_slab> free_slabs;
  list_head<uma_slab> full_slabs;
  uint32_t recurse;
  uint32_t align;  // alignment mask
  uint32_t pages;
  uint32_t free_items;
  uint32_t size;
  uint32_t rsize;
  uint32_t maxpages;
  uma_init init;
  uma_fini fini;
  uma_alloc allocf;
  uma_free freef;
  struct vm_object *obj;
  vm_offset_t kva;
  uma_zone_t slabzone;
  uint16_t pgoff;
  uint16_t ppera;
  uint16_t ipers;
  uint32_t flags;
};

struct uma_zone {
  const char *name;
  struct mtx *lock;  // the keg's lock
  uma_keg_t keg;
  list_entry<uma_zone> link;  // in the keg's zone list
  list_head<uma_bucket> full_buckets;
  list_head<uma_bucket> free_buckets;
  uma_ctor ctor;
  uma_dtor dtor;
  uma_init init;
  uma_fini fini;
  uint64_t allocs;
  uint64_t frees;
  uint64_t fails;
  uint16_t fills;
  uint16_t count;
  struct uma_cache cpu[1];  // one per CPU id, sized at allocation
};

static inline uint64_t uma_cache_allocs(const uma_cache *c) {
  return c->allocs - static_cast<uint64_t>(c->allocbucket != nullptr ? c->allocbucket->cnt : 0);
}
static inline uint64_t uma_cache_frees(const uma_cache *c) {
  return c->frees + static_cast<uint64_t>(c->freebucket != nullptr ? c->freebucket->cnt : 0);
}

using slab_list = list<uma_slab, &uma_slab::link>;
using slab_hlist = slist<uma_slab, &uma_slab::hlink>;
using zone_list = list<uma_zone, &uma_zone::link>;
using keg_list = list<uma_keg, &uma_keg::link>;
using bucket_list = list<uma_bucket, &uma_bucket::link>;

// The item geometry of a keg.
struct uma_geometry {
  uint32_t rsize;
  uint16_t ppera;
  uint16_t ipers;
  uint16_t pgoff;  // on-page header offset (0 when off the page)
  uint32_t flags;  // ZONE_OFFPAGE and ZONE_HASH as the rules add them
  bool fits;       // an on-page header fits its page
};

// Size, alignment mask, zone flags, header and per-item allowances ->
// geometry. On-page headers start at the header's alignment (`halign`).
constexpr uma_geometry uma_keg_geometry(uint32_t size, uint32_t align, uint32_t flags, uint32_t hdr,
                                        uint32_t itm, uint32_t halign = alignof(uma_slab)) {
  uma_geometry g{};
  g.flags = 0;
  if (size + itm > UMA_SLAB_SIZE - hdr) {
    g.ppera = static_cast<uint16_t>(howmany(size, UMA_SLAB_SIZE));
    g.ipers = 1;
    g.rsize = size;
    g.flags = ZONE_OFFPAGE | ((flags & ZONE_MALLOC) ? 0 : ZONE_HASH);
    g.fits = true;
    return g;
  }
  uint32_t rsize = size < UMA_SMALLEST_UNIT ? UMA_SMALLEST_UNIT : size;
  if (rsize & align) rsize = (rsize & ~align) + (align + 1);
  g.rsize = rsize;
  g.ppera = 1;
  uint32_t cost = rsize + itm;
  uint32_t ipers = (UMA_SLAB_SIZE - hdr) / cost;
  if ((flags & (ZONE_INTERNAL | ZONE_CACHEONLY)) == 0) {
    uint32_t waste = UMA_SLAB_SIZE - hdr - cost * ipers;
    if (waste >= UMA_MAX_WASTE && UMA_SLAB_SIZE / rsize > ipers) {
      g.ipers = static_cast<uint16_t>(UMA_SLAB_SIZE / rsize);
      g.flags = ZONE_OFFPAGE | ((flags & ZONE_MALLOC) ? 0 : ZONE_HASH);
      g.fits = true;
      return g;
    }
  }
  uint32_t pgoff = UMA_SLAB_SIZE - (hdr + itm * ipers);
  pgoff &= ~(halign - 1);
  while (ipers > 0 && rsize * ipers > pgoff) {  // only when rounding ate the slack
    ipers--;
    pgoff = (UMA_SLAB_SIZE - (hdr + itm * ipers)) & ~(halign - 1);
  }
  g.ipers = static_cast<uint16_t>(ipers);
  g.pgoff = static_cast<uint16_t>(pgoff);
  g.fits = ipers > 0 && ipers <= 255 && pgoff + hdr + itm * ipers <= UMA_SLAB_SIZE;
  return g;
}

// The most items a one-page slab holds when its header is off the page.
constexpr uint32_t uma_max_ipers_for(uint32_t hdr, uint32_t itm) {
  uint32_t avail = UMA_SLAB_SIZE - hdr;
  uint32_t s = UMA_SMALLEST_UNIT;
  while ((avail / (s + itm)) * (s + itm) >= avail - UMA_MAX_WASTE) s++;
  return UMA_SLAB_SIZE / (s > UMA_SMALLEST_UNIT ? s - 1 : s);
}

// Free-list entry i of a slab of keg k.
static inline uma_slab_fe *slab_fe(uma_slab_t s, int i) {
  return reinterpret_cast<uma_slab_fe *>(reinterpret_cast<uint8_t *>(s) + UMA_SLAB_HDR) + i;
}
static inline uma_slab_rfe *slab_rfe(uma_slab_t s, int i) {
  return reinterpret_cast<uma_slab_rfe *>(reinterpret_cast<uint8_t *>(s) + UMA_RCSLAB_HDR) + i;
}
static inline uint8_t &slab_next(uma_keg_t k, uma_slab_t s, int i) {
  return (k->flags & ZONE_REFCNT) ? slab_rfe(s, i)->item : slab_fe(s, i)->item;
}

__BEGIN_DECLS
extern list_head<uma_keg> uma_kegs;
extern struct mtx uma_mtx;
extern int booted;
extern int bucketdisable;
extern uma_zone_t slabzone, slabrefzone, hashzone;
extern int uma_max_ipers, uma_max_ipers_ref;

void *uma_zalloc_internal(uma_zone_t zone, void *udata, int flags);
void uma_zfree_internal(uma_zone_t zone, void *item, void *udata, int skip, int flags);
void *uma_large_malloc(int size, int wait);
void uma_large_free(uma_slab_t slab);
uma_slab_t vtoslab(vm_offset_t va);
void zone_foreach(void (*zfunc)(uma_zone_t));
void zone_drain(uma_zone_t zone);
void bucket_enable(void);
void uma_zone_sumstat(uma_zone_t z, int *cachefreep, uint64_t *allocsp, uint64_t *freesp);
void uma_print_zone(uma_zone_t zone);
int uma_started(void);
// Starts the page supplier, kmeminit and the static types on a first use
// that comes before the start-up records (unit tests, early callers).
void uma_kmem_bootstrap(void);

uma_slab_t uma_dbg_getslab(uma_zone_t zone, void *item);
void uma_dbg_alloc(uma_zone_t zone, uma_slab_t slab, void *item);
void uma_dbg_free(uma_zone_t zone, uma_slab_t slab, void *item);
__END_DECLS
