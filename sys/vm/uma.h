/*
 * Lets kernel code create zones of equal-sized items and then allocate from and free to them.
 * uma_startup builds the internal zones that zone creation itself allocates from, so it comes
 * before the rest. A zone combines optional hooks, an alignment mask and flags; its limit, page
 * source and hooks can be changed afterwards through the setters. The inline pair at the end
 * forwards to the _arg calls with a null argument, which is what a ctor or dtor then receives.
 */
#pragma once
// The zone allocator: named zones of fixed-size items with per-CPU caches.

#include "sys/types.h"

struct uma_zone;
struct uma_keg;
struct uma_slab;
typedef struct uma_zone *uma_zone_t;
typedef struct uma_keg *uma_keg_t;
typedef struct uma_slab *uma_slab_t;

// Returns 0 on success. Any other value makes the allocation fail: the item goes back to its slab
// and the caller gets null.
typedef int (*uma_ctor)(void *mem, int size, void *arg, int flags);
typedef void (*uma_dtor)(void *mem, int size, void *arg);
typedef int (*uma_init)(void *mem, int size, int flags);
typedef void (*uma_fini)(void *mem, int size);
// Stores slab flags through pflag. They are kept with the slab and passed back to the uma_free
// hook when its pages are released; a null result means no memory.
typedef void *(*uma_alloc)(uma_zone_t zone, int size, uint8_t *pflag, int wait);
typedef void (*uma_free)(void *item, int size, uint8_t pflag);

// Zone flags.
#define ZONE_ZEROFILL 0x0002
#define ZONE_OFFPAGE 0x0008
#define ZONE_MALLOC 0x0010
#define ZONE_NOFREE 0x0020
#define ZONE_OWNLOCKNAME 0x0040
#define ZONE_VM 0x0080
#define ZONE_HASH 0x0100
#define ZONE_SECONDARY 0x0200
#define ZONE_REFCNT 0x0400
#define ZONE_MAXBUCKET 0x0800
#define ZONE_PRIVALLOC 0x10000000u
#define ZONE_INTERNAL 0x20000000u
#define ZONE_FULL 0x40000000u
#define ZONE_CACHEONLY 0x80000000u

// Alignment masks.
#define UMA_ALIGN_PTR (sizeof(void *) - 1)
#define UMA_ALIGN_LONG (sizeof(long) - 1)
#define UMA_ALIGN_INT (sizeof(int) - 1)
#define UMA_ALIGN_CACHE 31

// Slab flags, as returned by page allocators.
#define SLAB_BOOT 0x01
#define SLAB_KMEM 0x02
#define SLAB_PRIV 0x08
#define SLAB_MALLOC 0x20

__BEGIN_DECLS
uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor, uma_init uminit,
                       uma_fini fini, int align, uint32_t flags);
uma_zone_t uma_zsecond_create(const char *name, uma_ctor ctor, uma_dtor dtor, uma_init zinit,
                              uma_fini zfini, uma_zone_t master);
void uma_zdestroy(uma_zone_t zone);
void *uma_zalloc_arg(uma_zone_t zone, void *arg, int flags);
void uma_zfree_arg(uma_zone_t zone, void *item, void *arg);

void uma_startup(void *bootmem, int boot_pages);
void uma_startup2(void);
void uma_startup3(void);
void uma_reclaim(void);
void uma_timeout(void *unused);

// The limit is held in pages and rounded up to whole slabs, so slightly more than nitems items may
// fit.
void uma_zone_set_max(uma_zone_t zone, int nitems);
void uma_zone_set_init(uma_zone_t zone, uma_init uminit);
void uma_zone_set_fini(uma_zone_t zone, uma_fini fini);
void uma_zone_set_zinit(uma_zone_t zone, uma_init zinit);
void uma_zone_set_zfini(uma_zone_t zone, uma_fini zfini);
void uma_zone_set_allocf(uma_zone_t zone, uma_alloc allocf);
void uma_zone_set_freef(uma_zone_t zone, uma_free freef);
// Returns 1 on success and 0, with the zone unchanged, when no address range could be reserved.
int uma_zone_set_obj(uma_zone_t zone, struct vm_object *obj, int size);
void uma_prealloc(uma_zone_t zone, int itemcnt);
uint32_t *uma_find_refcnt(uma_zone_t zone, void *item);

void uma_print_stats(void);
void db_show_uma(void);

// Debugging hooks: fill freed items with a pattern and check it on reuse.
int trash_ctor(void *mem, int size, void *arg, int flags);
void trash_dtor(void *mem, int size, void *arg);
int trash_init(void *mem, int size, int flags);
void trash_fini(void *mem, int size);
int mtrash_ctor(void *mem, int size, void *arg, int flags);
void mtrash_dtor(void *mem, int size, void *arg);
int mtrash_init(void *mem, int size, int flags);
void mtrash_fini(void *mem, int size);

extern int nosleepwithlocks;
extern uint32_t vm_kmem_map_free;  // bytes of the kernel memory map not held by zones
__END_DECLS

static inline void *uma_zalloc(uma_zone_t zone, int flags) { return uma_zalloc_arg(zone, nullptr, flags); }
static inline void uma_zfree(uma_zone_t zone, void *item) { uma_zfree_arg(zone, item, nullptr); }
