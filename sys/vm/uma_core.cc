// The zone allocator: kegs of slabs cut into fixed-size items, zones with
// per-CPU bucket caches in front of them, the page allocators behind them,
// draining, the periodic timeout and the statistics.
//
// Zones, kegs, slab headers, hash tables and buckets are items of internal
// zones, so the allocator hosts itself; a few boot pages carry it until the
// kernel memory map exists.

#include "ddb/ddb.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/critical.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/smp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/pmap.h"
#include "vm/uma_int.h"
#include "vm/vm_kern.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

MALLOC_DEFINE(M_UMAHASH, "UMAHash", "UMA Hash Buckets");

// Every keg is linked here by keg_ctor and heads the list of its own zones. Both levels change
// under uma_mtx.
list_head<uma_keg> uma_kegs;
struct mtx uma_mtx;
// Stays 0 until uma_startup2. While it is 0, kegs with one-page slabs draw on the boot pages, and
// running out of those is a panic.
int booted;
// Starts at 1, so bucket_alloc returns null during early boot and requests fall through to the
// slabs. bucket_enable recomputes it later.
int bucketdisable = 1;
uma_zone_t slabzone, slabrefzone, hashzone;
// The largest item counts a slab can have, without and with reference counts. Off-page slab
// headers are sized for them, so one header zone serves kegs of any item count.
int uma_max_ipers, uma_max_ipers_ref;
int nosleepwithlocks;
uint32_t vm_kmem_map_free;

namespace {

// The current CPU: this kernel runs on one processor.
constexpr int kCurCpu = 0;

// Unused boot pages. While a page is listed, its slab header lies at the start of the page itself.
list_head<uma_slab> uma_boot_pages;
struct mtx uma_boot_pages_mtx;

// The static master keg and the two master zones; a master zone's cache
// array has its one declared entry, which is never used.
struct uma_keg masterkeg;
struct uma_zone masterzone_k, masterzone_z;
uma_zone_t kegs = &masterzone_k;
uma_zone_t zones = &masterzone_z;

// Travels as udata through uma_zalloc_internal to zone_ctor. A null keg asks for a new one;
// otherwise it is the keg to share, or the static master keg at start-up.
struct uma_zctor_args {
  const char *name;
  size_t size;
  uma_ctor ctor;
  uma_dtor dtor;
  uma_init uminit;
  uma_fini fini;
  uma_keg_t keg;
  int align;
  uint32_t flags;
};

struct uma_kctor_args {
  uma_zone_t zone;
  size_t size;
  uma_init uminit;
  uma_fini fini;
  int align;
  uint32_t flags;
};

struct uma_bucket_zone {
  uma_zone_t zone;
  const char *name;
  int entries;
};

// Must stay in ascending order, with sizes that are multiples of 16, because bucket_init fills the
// lookup table in one forward pass.
uma_bucket_zone bucket_zones[] = {
    {nullptr, "16 Bucket", 16},
    {nullptr, "32 Bucket", 32},
    {nullptr, "64 Bucket", 64},
    {nullptr, "128 Bucket", 128},
};
// Maps a bucket size in units of 16, rounded up, to an index in bucket_zones.
uint8_t bucket_size[UMA_BUCKET_MAX / 16 + 1];

slab_list &slabs(list_head<uma_slab> &h) { return slab_list::of(h); }
zone_list &zonesof(uma_keg_t k) { return zone_list::of(k->zones); }
bucket_list &buckets(list_head<uma_bucket> &h) { return bucket_list::of(h); }
keg_list &all_kegs() { return keg_list::of(uma_kegs); }

// The lock belongs to the keg, so zones that share a keg also share the lock, and holding it
// covers the slab lists as well as the zone's buckets.
void ZONE_LOCK(uma_zone_t z) { mtx_lock(z->lock); }
void ZONE_UNLOCK(uma_zone_t z) { mtx_unlock(z->lock); }

size_t zone_record_size() { return sizeof(struct uma_zone) + (mp_maxid + 1) * sizeof(struct uma_cache); }

// Slabs with reference counts keep a counter beside each free-list link, so both the header and
// the per-item entry have their own sizes.
uint32_t slab_hdr(uma_keg_t k) { return (k->flags & ZONE_REFCNT) ? UMA_RCSLAB_HDR : UMA_SLAB_HDR; }
uint32_t slab_itm(uma_keg_t k) { return (k->flags & ZONE_REFCNT) ? UMA_RCSLAB_ITEM : UMA_SLAB_ITEM; }

// ---- page records ----------------------------------------------------

vm_page_t page_of(vm_offset_t va) {
  // A physical address of 0 is taken as "not mapped" and gives null. vsetslab and vsetobj use the
  // result unchecked, so they must be given mapped addresses.
  vm_paddr_t pa = pmap_kextract(trunc_page(va));
  return pa != 0 ? PHYS_TO_VM_PAGE(pa) : nullptr;
}

void vsetslab(vm_offset_t va, uma_slab_t slab) {
  vm_page_t p = page_of(va);
  // The page's object field is borrowed to hold the slab pointer. PG_UMA_SLAB tells vtoslab that
  // the field has this meaning.
  p->object = reinterpret_cast<vm_object_t>(slab);
  p->flags |= PG_UMA_SLAB;
}

// Gives the pages of a released slab back to their object.
void vsetobj(vm_offset_t va, int npages, uint8_t slabflags) {
  // Has to run while the pages are still mapped, since each page record is found through its
  // mapping; that is why callers do this before releasing the memory.
  for (int i = 0; i < npages; i++) {
    vm_page_t p = page_of(va + ptoa(i));
    p->object = (slabflags & SLAB_KMEM) ? kmem_object : nullptr;
    p->flags &= ~PG_UMA_SLAB;
  }
}

void setslab_pages(uma_keg_t keg, uma_slab_t slab) {
  for (int i = 0; i < keg->ppera; i++) vsetslab(reinterpret_cast<vm_offset_t>(slab->data) + ptoa(i), slab);
}

// ---- page allocators -------------------------------------------------

void *page_alloc(uma_zone_t zone, int bytes, uint8_t *pflag, int wait) {
  *pflag = SLAB_KMEM;
  // The zone argument is not used, which lets uma_large_malloc pass null. The free-byte count
  // drops only on success, so that page_free's addition balances it.
  void *p = reinterpret_cast<void *>(kmem_malloc(kmem_map, bytes, wait));
  if (p != nullptr) vm_kmem_map_free -= bytes;
  return p;
}

void page_free(void *mem, int size, uint8_t flags) {
  // Only memory marked SLAB_KMEM came from kmem_malloc. Handing anything else, such as a boot
  // page, to kmem_free would corrupt the map's accounting, hence the panic.
  if ((flags & SLAB_KMEM) == 0) panic("UMA: page_free used with invalid flags %d\n", flags);
  kmem_free(kmem_map, reinterpret_cast<vm_offset_t>(mem), size);
  vm_kmem_map_free += size;
}

// Gives out one boot page per call whatever `bytes` says, so keg_ctor installs it only for kegs
// whose slabs are one page.
void *startup_alloc(uma_zone_t zone, int bytes, uint8_t *pflag, int wait) {
  mtx_lock(&uma_boot_pages_mtx);
  uma_slab_t tmps = slabs(uma_boot_pages).first();
  if (tmps != nullptr) {
    // Once unlinked, the page belongs to this caller alone, so its header can be read after the
    // lock is dropped.
    slab_list::remove(tmps);
    mtx_unlock(&uma_boot_pages_mtx);
    *pflag = tmps->flags;
    return tmps->data;
  }
  mtx_unlock(&uma_boot_pages_mtx);
  if (booted == 0) panic("UMA: Increase vm.boot_pages");
  // The boot pages are gone for good: this keg allocates normally from now.
  zone->keg->allocf = page_alloc;
  return page_alloc(zone, bytes, pflag, wait);
}

// Page source for zones set up by uma_zone_set_obj. The address follows from the page index: with
// pages 0 to 2 in the object, the next slab starts at index 3, three pages past keg->kva. This
// works because pages are appended and never given back by draining.
void *obj_alloc(uma_zone_t zone, int bytes, uint8_t *flags, int wait) {
  uma_keg_t keg = zone->keg;
  vm_object_t object = keg->obj;
  int pages = bytes / PAGE_SIZE;
  VM_OBJECT_LOCK(object);
  vm_page_t last = object->pages.last();
  vm_pindex_t start = last != nullptr ? last->pindex + 1 : 0;
  vm_offset_t zkva = keg->kva + ptoa(start);
  for (int i = 0; i < pages; i++) {
    vm_page_t p = vm_page_alloc(object, start + i, ALLOC_CLASS_INTERRUPT | ALLOC_WIRED);
    if (p == nullptr) {
      // Unmap what was mapped and give those pages back, last first; they
      // are the newest pages of the object.
      if (i != 0) pmap_qremove(zkva, i);
      mtx_lock(&vm_page_queue_mtx);
      // If the third page fails (i is 2), the two pages already entered are freed, index start + 1
      // and then start. The mappings went first so that none points at a freed page.
      for (int j = i - 1; j >= 0; j--) {
        vm_page_t q = object->pages.last();
        vm_page_unwire(q, 0);
        vm_page_free(q);
      }
      mtx_unlock(&vm_page_queue_mtx);
      VM_OBJECT_UNLOCK(object);
      return nullptr;
    }
    pmap_qenter(zkva + ptoa(i), &p, 1);
  }
  VM_OBJECT_UNLOCK(object);
  if (wait & M_ZEROFILL) bzero(reinterpret_cast<void *>(zkva), bytes);
  *flags = SLAB_PRIV;
  return reinterpret_cast<void *>(zkva);
}

int zero_init(void *mem, int size, int flags) {
  bzero(mem, size);
  return 0;
}

// ---- slab hash ---------------------------------------------------------

int hash_alloc(struct uma_hash *hash) {
  // The first table comes from hashzone and may wait; larger ones come from malloc without
  // waiting. The size and table fields are overwritten even if the allocation fails, so
  // zone_timeout passes a copy of a live hash.
  size_t alloc;
  if (hash->size == 0) {
    hash->size = UMA_HASH_SIZE_INIT;
    alloc = sizeof(hash->table[0]) * hash->size;
    hash->table = static_cast<slist_head<uma_slab> *>(uma_zalloc_internal(hashzone, nullptr, M_WAITOK));
  } else {
    hash->size *= 2;
    alloc = sizeof(hash->table[0]) * hash->size;
    hash->table = static_cast<slist_head<uma_slab> *>(malloc(alloc, M_UMAHASH, M_NOWAIT));
  }
  if (hash->table == nullptr) return 0;
  bzero(hash->table, alloc);
  // Selecting a chain by mask needs a power-of-two size; doubling preserves that property.
  hash->mask = hash->size - 1;
  return 1;
}

int hash_expand(struct uma_hash *oldhash, struct uma_hash *newhash) {
  // Refuses when there is no new table, or when the old one is already as large, which happens if
  // another thread grew it while the lock was dropped.
  if (newhash->table == nullptr || oldhash->size >= newhash->size) return 0;
  for (uint32_t i = 0; i < oldhash->size; i++) {
    slab_hlist &chain = slab_hlist::of(oldhash->table[i]);
    while (!chain.empty()) {
      uma_slab_t slab = chain.first();
      // The slab leaves the old chain before it joins the new one because both chains use the same
      // link in the slab.
      chain.remove_head();
      uint32_t h = (reinterpret_cast<uintptr_t>(slab->data) >> PAGE_SHIFT) & newhash->mask;
      slab_hlist::of(newhash->table[h]).insert_head(slab);
    }
  }
  return 1;
}

void hash_free(struct uma_hash *hash) {
  if (hash->table == nullptr) return;
  // The size tells where the table came from: the initial size belongs to hashzone, any other to
  // malloc. The two must not be mixed.
  if (hash->size == UMA_HASH_SIZE_INIT)
    uma_zfree_internal(hashzone, hash->table, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  else
    free(hash->table, M_UMAHASH);
}

slab_hlist &hash_chain(struct uma_hash *hash, const void *mem) {
  // The chain is picked by page number, so neighbouring pages land in neighbouring chains. With 32
  // chains, page number 35 goes to chain 3.
  return slab_hlist::of(hash->table[(reinterpret_cast<uintptr_t>(mem) >> PAGE_SHIFT) & hash->mask]);
}

uma_slab_t hash_sfind(struct uma_hash *hash, uint8_t *data) {
  // Matches the slab's starting address, not a range, so an item can be found only if it begins in
  // the first page of its slab.
  for (uma_slab_t slab : iterate(hash_chain(hash, data)))
    if (slab->data == data) return slab;
  return nullptr;
}

// ---- buckets -----------------------------------------------------------

void bucket_init() {
  // `i` is not reset between sizes. Entries 0 and 1 map to the 16-entry zone, 2 to the 32-entry
  // one, 3 and 4 to 64, and 5 to 8 to 128.
  int i = 0;
  for (int j = 0; j < static_cast<int>(nitems(bucket_zones)); j++) {
    uma_bucket_zone *ubz = &bucket_zones[j];
    size_t size = sizeof(struct uma_bucket) + ubz->entries * sizeof(void *);
    ubz->zone = uma_zcreate(ubz->name, size, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, ZONE_INTERNAL);
    for (; i <= ubz->entries / 16; i++) bucket_size[i] = static_cast<uint8_t>(j);
  }
}

// Rounds up to the next bucket size: 40 entries give howmany(40, 16) = 3, bucket_size[3] is 2, and
// so the 64-entry zone is used. The request must not exceed UMA_BUCKET_MAX.
uma_bucket_zone *bucket_zone_lookup(int entries) { return &bucket_zones[bucket_size[howmany(entries, 16)]]; }

uma_bucket *bucket_alloc(int entries, int bflags) {
  // Null is an ordinary result here, and callers then work on single items.
  if (bucketdisable) return nullptr;
  uma_bucket_zone *ubz = bucket_zone_lookup(entries);
  auto *bucket = static_cast<uma_bucket *>(uma_zalloc_internal(ubz->zone, nullptr, bflags));
  if (bucket != nullptr) {
    bucket->cnt = 0;
    // Records the bucket's real capacity, not the number asked for, so that bucket_free finds the
    // zone it came from.
    bucket->entries = static_cast<int16_t>(ubz->entries);
  }
  return bucket;
}

void bucket_free(uma_bucket *bucket) {
  // The bucket must be empty by now, as items still in it would be lost.
  uma_bucket_zone *ubz = bucket_zone_lookup(bucket->entries);
  uma_zfree_internal(ubz->zone, bucket, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
}

void bucket_zone_drain() {
  for (auto &ubz : bucket_zones) zone_drain(ubz.zone);
}

void bucket_drain(uma_zone_t zone, uma_bucket *bucket) {
  if (bucket == nullptr) return;
  // For malloc zones the slab is looked up here and passed as udata, which is where
  // uma_zfree_internal expects it.
  bool mzone = (zone->keg->flags & ZONE_MALLOC) != 0;
  while (bucket->cnt > 0) {
    void *item = bucket->items[--bucket->cnt];
    uma_slab_t slab = mzone ? vtoslab(reinterpret_cast<vm_offset_t>(item)) : nullptr;
    // A cached item has been through the destructor or was never constructed, so only fini may
    // still run. The statistics flags are 0 because moving an item from cache to slab is not a
    // free by a user.
    uma_zfree_internal(zone, item, slab, FREE_SKIP_DTOR, 0);
  }
}

void bucket_cache_drain(uma_zone_t zone) {
  // Entered and left with the zone lock held. The lock is dropped for each full bucket because
  // uma_zfree_internal takes it, and the loop therefore starts again from the list's head each
  // time.
  bucket_list &full = buckets(zone->full_buckets);
  while (uma_bucket *bucket = full.first()) {
    bucket_list::remove(bucket);
    ZONE_UNLOCK(zone);
    bucket_drain(zone, bucket);
    bucket_free(bucket);
    ZONE_LOCK(zone);
  }
  bucket_list &empty = buckets(zone->free_buckets);
  while (uma_bucket *bucket = empty.first()) {
    bucket_list::remove(bucket);
    // An empty bucket goes back to its own bucket zone, which has a different lock, so the zone
    // lock can stay held here.
    bucket_free(bucket);
  }
}

// A cache's statistics, carried across a change of its buckets: taken before
// the change and set back once the buckets stand as they will.
struct cache_stats {
  uint64_t allocs, frees;
};

cache_stats cache_stats_of(const uma_cache *cache) { return {uma_cache_allocs(cache), uma_cache_frees(cache)}; }

void cache_set_stats(uma_cache *cache, cache_stats s) {
  // The stored counters are offset by the bucket counts, so the fast paths only change cnt.
  // Starting from 0 allocations with 16 items, allocs is stored as 16; after three allocations cnt
  // is 13 and 16 - 13 gives 3. Frees work the other way: the free bucket's count is added when
  // reading.
  cache->allocs = s.allocs + static_cast<uint64_t>(cache->allocbucket != nullptr ? cache->allocbucket->cnt : 0);
  cache->frees = s.frees - static_cast<uint64_t>(cache->freebucket != nullptr ? cache->freebucket->cnt : 0);
}

// Swaps a cache's two buckets (both present), its statistics carried over:
// both re-base by the same difference of the two counts. The two pointers
// are stored one by one. Merged into one 16-byte store, as the compiler
// would otherwise emit, neither 8-byte load of the next call can be served
// from it and each waits for the store to reach the cache.
inline void cache_swap(uma_cache *cache) {
  uma_bucket *a = cache->allocbucket, *f = cache->freebucket;
  // With an empty alloc bucket and 16 items in the free bucket, both counters grow by 16, and the
  // totals read from them stay the same. If the difference is negative it wraps, and the unsigned
  // addition still comes out right.
  const uint64_t rebase = static_cast<uint64_t>(f->cnt) - static_cast<uint64_t>(a->cnt);
  __atomic_store_n(&cache->allocbucket, f, __ATOMIC_RELAXED);
  __atomic_store_n(&cache->freebucket, a, __ATOMIC_RELAXED);
  cache->allocs += rebase;
  cache->frees += rebase;
}

void cache_drain(uma_zone_t zone) {
  // Empties the caches of all CPUs without entering a critical section, so it suits only a zone
  // that nobody uses any more; zone_dtor is its caller.
  for (u_int cpu = 0; cpu <= mp_maxid; cpu++) {
    if (CPU_ABSENT(cpu)) continue;
    uma_cache *cache = &zone->cpu[cpu];
    // Taken before the buckets are emptied, because a falling cnt would otherwise be read as
    // allocations.
    const cache_stats stats = cache_stats_of(cache);
    bucket_drain(zone, cache->allocbucket);
    bucket_drain(zone, cache->freebucket);
    if (cache->allocbucket != nullptr) bucket_free(cache->allocbucket);
    if (cache->freebucket != nullptr) bucket_free(cache->freebucket);
    cache->allocbucket = cache->freebucket = nullptr;
    cache_set_stats(cache, stats);
  }
  ZONE_LOCK(zone);
  bucket_cache_drain(zone);
  ZONE_UNLOCK(zone);
}

// ---- slabs ---------------------------------------------------------------

uma_slab_t slab_zalloc(uma_zone_t zone, int wait) {
  // Called with the zone lock held and returns with it held, but drops it in between, so the
  // caller must recheck anything it learned earlier. The new slab is counted in the keg but is on
  // no slab list; the caller puts it on one before unlocking.
  uma_keg_t keg = zone->keg;
  uma_slab_t slab = nullptr;
  ZONE_UNLOCK(zone);
  if (keg->flags & ZONE_OFFPAGE) {
    slab = static_cast<uma_slab_t>(uma_zalloc_internal(keg->slabzone, nullptr, wait));
    if (slab == nullptr) {
      ZONE_LOCK(zone);
      return nullptr;
    }
  }
  // Malloc zones do not ask for zeroed pages. Other kegs do, whatever the caller's flags said, and
  // the changed flags also reach the init hook.
  if (keg->flags & ZONE_MALLOC)
    wait &= ~M_ZEROFILL;
  else
    wait |= M_ZEROFILL;
  uint8_t flags = 0;
  auto *mem = static_cast<uint8_t *>(keg->allocf(zone, keg->ppera * PAGE_SIZE, &flags, wait));
  if (mem == nullptr) {
    if (keg->flags & ZONE_OFFPAGE)
      uma_zfree_internal(keg->slabzone, slab, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
    ZONE_LOCK(zone);
    return nullptr;
  }
  // Without an off-page header, the header lies within the slab's own memory, at the offset worked
  // out by keg_ctor.
  if ((keg->flags & ZONE_OFFPAGE) == 0) slab = reinterpret_cast<uma_slab_t>(mem + keg->pgoff);
  slab->keg = keg;
  slab->data = mem;
  slab->freecount = static_cast<uint8_t>(keg->ipers);
  slab->firstfree = 0;
  slab->flags = flags;
  // Only these kegs find a slab through the page record. The others use the hash or the fixed
  // header offset.
  if (keg->flags & (ZONE_MALLOC | ZONE_REFCNT)) setslab_pages(keg, slab);
  // Builds the free list out of indices: with three items the links are 1, 2, 3. The last link
  // points past the end but is not followed, since freecount is 0 by then.
  for (int i = 0; i < keg->ipers; i++) {
    slab_next(keg, slab, i) = static_cast<uint8_t>(i + 1);
    if (keg->flags & ZONE_REFCNT) slab_rfe(slab, i)->refcnt = 0;
  }
  if (keg->init != nullptr) {
    for (int i = 0; i < keg->ipers; i++) {
      // If init fails for item i, the items before it are finalised in reverse order, item i
      // itself is not, and the header and pages are returned.
      if (keg->init(slab->data + keg->rsize * i, keg->size, wait) == 0) continue;
      if (keg->fini != nullptr)
        for (int j = i - 1; j >= 0; j--) keg->fini(slab->data + keg->rsize * j, keg->size);
      if (keg->flags & (ZONE_MALLOC | ZONE_REFCNT)) vsetobj(reinterpret_cast<vm_offset_t>(mem), keg->ppera, flags);
      if (keg->flags & ZONE_OFFPAGE)
        uma_zfree_internal(keg->slabzone, slab, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
      keg->freef(mem, keg->ppera * PAGE_SIZE, flags);
      ZONE_LOCK(zone);
      return nullptr;
    }
  }
  ZONE_LOCK(zone);
  // Done after the lock is retaken, because the hash table may have been replaced by zone_timeout
  // in the meantime.
  if (keg->flags & ZONE_HASH) hash_chain(&keg->hash, mem).insert_head(slab);
  keg->pages += keg->ppera;
  keg->free_items += keg->ipers;
  return slab;
}

uma_slab_t uma_zone_slab(uma_zone_t zone, int flags) {
  uma_keg_t keg = zone->keg;
  // An internal keg that is already fetching a slab is not asked for another one. This stops zones
  // that depend on each other from recursing without end; the slab header zones are exempt.
  if ((keg->flags & ZONE_INTERNAL) && keg->recurse != 0 && zone != slabzone && zone != slabrefzone)
    return nullptr;
  for (;;) {
    // free_items above 0 means that a partial or a free slab exists, so the free list is not
    // tested for null. Partial slabs are used first, which leaves wholly free ones for zone_drain
    // to release.
    if (keg->free_items > 0) {
      uma_slab_t slab = slabs(keg->part_slabs).first();
      if (slab == nullptr) {
        slab = slabs(keg->free_slabs).first();
        slab_list::remove(slab);
        slabs(keg->part_slabs).insert_head(slab);
      }
      return slab;
    }
    if (flags & M_NOVMPAGES) return nullptr;
    if (keg->maxpages && keg->pages >= keg->maxpages) {
      // ZONE_FULL sends frees past the caches to uma_zfree_internal, which wakes a sleeper.
      // Without it, freed items could collect in buckets while a thread waits here.
      keg->flags |= ZONE_FULL;
      if (flags & M_NOWAIT) return nullptr;
      // The keg lock is released during the sleep and held again afterwards, and the loop then
      // tests everything afresh.
      msleep(keg, &keg->lock, PVM, "zonelimit", 0);
      continue;
    }
    keg->recurse++;
    uma_slab_t slab = slab_zalloc(zone, flags);
    keg->recurse--;
    if (slab != nullptr) {
      slabs(keg->part_slabs).insert_head(slab);
      return slab;
    }
    // A request that may not wait gets one more pass, as another thread may have freed items while
    // the lock was dropped. If that finds nothing, M_NOVMPAGES ends the loop. A waiting request
    // keeps trying.
    if (flags & M_NOWAIT) flags |= M_NOVMPAGES;
  }
}

void *uma_slab_alloc(uma_zone_t zone, uma_slab_t slab) {
  uma_keg_t keg = zone->keg;
  // Pops the head of the index list. In a fresh slab with an rsize of 256, the first call returns
  // data and sets firstfree to 1; the second returns data + 256. The caller holds the lock and
  // passes a slab with free items.
  int freei = slab->firstfree;
  slab->firstfree = slab_next(keg, slab, freei);
  void *item = slab->data + keg->rsize * freei;
  slab->freecount--;
  keg->free_items--;
  // Moving a used-up slab away keeps the partial list to slabs that can still serve an item.
  if (slab->freecount == 0) {
    slab_list::remove(slab);
    slabs(keg->full_slabs).insert_head(slab);
  }
  return item;
}

// Fills a bucket from the slabs; 1 when a full bucket was added.
int uma_zalloc_bucket(uma_zone_t zone, int flags) {
  // Entered and left with the zone lock held, though it is dropped while a bucket is allocated and
  // while zone init hooks run.
  uma_keg_t keg = zone->keg;
  int saved = flags;
  uma_bucket *bucket = buckets(zone->free_buckets).first();
  if (bucket != nullptr) {
    bucket_list::remove(bucket);
  } else {
    int bflags = flags & ~M_ZEROFILL;
    // For these zones, a bucket may come only from slabs that the bucket zone already has, so
    // filling their cache does not ask the VM system for pages on the bucket's behalf.
    if (keg->flags & ZONE_CACHEONLY) bflags |= M_NOVMPAGES;
    ZONE_UNLOCK(zone);
    bucket = bucket_alloc(zone->count, bflags);
    ZONE_LOCK(zone);
  }
  if (bucket == nullptr) return 0;
  zone->fills++;
  // A bucket can be larger than the zone wants: with a count of 20 the bucket has 32 entries, but
  // 20 are filled.
  int max = MIN(bucket->entries, zone->count);
  int first = bucket->cnt;
  uma_slab_t slab;
  while (bucket->cnt < max && (slab = uma_zone_slab(zone, flags)) != nullptr) {
    while (slab->freecount && bucket->cnt < max) bucket->items[bucket->cnt++] = uma_slab_alloc(zone, slab);
    flags |= M_NOWAIT;  // only the first slab may wait
  }
  if (zone->init != nullptr) {
    ZONE_UNLOCK(zone);
    for (int i = first; i < bucket->cnt; i++) {
      // Items from the failing one onward go back to the slabs, and those before it are kept. If i
      // is 5 of 16, items 5 to 15 are returned and cnt becomes 5. Fini is skipped for them all,
      // since none completed init.
      if (zone->init(bucket->items[i], keg->size, saved) == 0) continue;
      for (int j = i; j < bucket->cnt; j++)
        uma_zfree_internal(zone, bucket->items[j], nullptr, FREE_SKIP_FINI, 0);
      bucket->cnt = static_cast<int16_t>(i);
      break;
    }
    ZONE_LOCK(zone);
  }
  zone->fills--;
  if (bucket->cnt != 0) {
    buckets(zone->full_buckets).insert_head(bucket);
    return 1;
  }
  // Not even one item could be had. The caller then tries for a single item directly.
  bucket_free(bucket);
  return 0;
}

// ---- keg and zone construction ----------------------------------------

int keg_ctor(void *mem, int size, void *udata, int flags) {
  // Runs as the constructor of the keg zone, and is called directly for the static master keg,
  // which exists before any zone can allocate.
  auto *arg = static_cast<uma_kctor_args *>(udata);
  auto *keg = static_cast<uma_keg_t>(mem);
  uma_zone_t zone = arg->zone;
  bzero(keg, size);
  keg->size = static_cast<uint32_t>(arg->size);
  keg->init = arg->uminit;
  keg->fini = arg->fini;
  keg->align = arg->align;
  keg->flags = arg->flags;
  keg->allocf = page_alloc;
  keg->freef = page_free;
  zone->keg = keg;
  if (keg->flags & ZONE_VM) keg->flags |= ZONE_CACHEONLY;
  // Replaces an init hook supplied by the caller, so a zone cannot have both.
  if (keg->flags & ZONE_ZEROFILL) keg->init = zero_init;

  uma_geometry g = uma_keg_geometry(keg->size, keg->align, keg->flags, slab_hdr(keg), slab_itm(keg));
  keg->rsize = g.rsize;
  keg->ppera = g.ppera;
  keg->ipers = g.ipers;
  // The geometry may add flags of its own, such as ZONE_OFFPAGE, so they are merged before the
  // tests below look at them.
  keg->flags |= g.flags;
  if (keg->flags & ZONE_OFFPAGE) keg->slabzone = (keg->flags & ZONE_REFCNT) ? slabrefzone : slabzone;
  // Boot pages come one at a time, so kegs with larger slabs keep page_alloc even during boot.
  if (booted == 0 && keg->ppera == 1) keg->allocf = startup_alloc;

  zone->lock = &keg->lock;
  mtx_init(&keg->lock, zone->name, (keg->flags & ZONE_OWNLOCKNAME) ? zone->name : "UMA zone",
           MTX_DEF | MTX_DUPOK);

  if ((keg->flags & ZONE_OFFPAGE) == 0) {
    keg->pgoff = g.pgoff;
    if (!g.fits) {
      printf("zone %s ipers %d rsize %d size %d\n", zone->name, keg->ipers, keg->rsize, keg->size);
      panic("UMA slab won't fit.\n");
    }
  }
  // The size is still 0 after the bzero, so this call takes the initial table from hashzone, which
  // must exist before any such keg is made.
  if (keg->flags & ZONE_HASH) hash_alloc(&keg->hash);

  slabs(keg->part_slabs).init();
  slabs(keg->free_slabs).init();
  slabs(keg->full_slabs).init();
  zonesof(keg).init();
  zonesof(keg).insert_head(zone);
  mtx_lock(&uma_mtx);
  all_kegs().insert_head(keg);
  mtx_unlock(&uma_mtx);
  return 0;
}

void keg_dtor(void *arg, int size, void *udata) {
  auto *keg = static_cast<uma_keg_t>(arg);
  mtx_lock(&keg->lock);
  // zone_drain has run by now. Free items that remain are in slabs it could not release, for
  // example because other items of the slab are still in use, and those pages are lost.
  if (keg->free_items != 0)
    printf("Freed UMA keg was not empty (%d items).  Lost %d pages of memory.\n", keg->free_items, keg->pages);
  mtx_unlock(&keg->lock);
  if (keg->flags & ZONE_HASH) hash_free(&keg->hash);
  mtx_destroy(&keg->lock);
}

uma_keg_t uma_kcreate(uma_zone_t zone, size_t size, uma_init uminit, uma_fini fini, int align, uint32_t flags) {
  // The arguments can live on the stack because keg_ctor runs before the allocation returns.
  uma_kctor_args args = {zone, size, uminit, fini, align, flags};
  return static_cast<uma_keg_t>(uma_zalloc_internal(kegs, &args, M_WAITOK));
}

int zone_ctor(void *mem, int size, void *udata, int flags) {
  // Obtains a keg in one of three ways: a secondary zone shares its master's, an ordinary zone
  // allocates one, and the first zone at start-up constructs the static keg in place.
  auto *arg = static_cast<uma_zctor_args *>(udata);
  auto *zone = static_cast<uma_zone_t>(mem);
  bzero(zone, size);
  zone->name = arg->name;
  zone->ctor = arg->ctor;
  zone->dtor = arg->dtor;
  buckets(zone->full_buckets).init();
  buckets(zone->free_buckets).init();

  uma_keg_t keg = arg->keg;
  if (arg->flags & ZONE_SECONDARY) {
    zone->keg = keg;
    // In a secondary zone init and fini belong to the zone and run as items pass between slabs and
    // buckets. In an ordinary zone they go to the keg and run when slabs are created and released.
    zone->init = arg->uminit;
    zone->fini = arg->fini;
    zone->lock = &keg->lock;
    mtx_lock(&uma_mtx);
    ZONE_LOCK(zone);
    keg->flags |= ZONE_SECONDARY;
    // The zone is added at the end so that the master stays first; the statistics recognise the
    // master by that position.
    uma_zone_t last = zonesof(keg).first();
    while (zone_list::next(last) != nullptr) last = zone_list::next(last);
    zone_list::insert_after(last, zone);
    ZONE_UNLOCK(zone);
    mtx_unlock(&uma_mtx);
  } else if (keg == nullptr) {
    if (uma_kcreate(zone, arg->size, arg->uminit, arg->fini, arg->align, arg->flags) == nullptr) return ENOMEM;
  } else {
    uma_kctor_args karg = {zone, arg->size, arg->uminit, arg->fini, arg->align, arg->flags};
    keg_ctor(arg->keg, sizeof(struct uma_keg), &karg, flags);
  }
  keg = zone->keg;
  zone->lock = &keg->lock;
  // Internal zones keep a count of 0 and use no per-CPU buckets, since buckets are themselves
  // allocated from internal zones.
  if (keg->flags & ZONE_INTERNAL) return 0;
  if (keg->flags & ZONE_MAXBUCKET)
    zone->count = UMA_BUCKET_MAX;
  else
    zone->count = keg->ipers <= UMA_BUCKET_MAX ? keg->ipers : UMA_BUCKET_MAX;
  return 0;
}

void zone_dtor(void *arg, int size, void *udata) {
  auto *zone = static_cast<uma_zone_t>(arg);
  uma_keg_t keg = zone->keg;
  // The caches go first: their items must be back in the slabs before zone_drain can see those
  // slabs as free.
  if ((keg->flags & ZONE_INTERNAL) == 0) cache_drain(zone);
  mtx_lock(&uma_mtx);
  zone_drain(zone);
  if (keg->flags & ZONE_SECONDARY) {
    zone_list::remove(zone);
    ZONE_LOCK(zone);
    uma_zone_t first = zonesof(keg).first();
    // The flag is on the shared keg, so the master takes this branch too while others exist. With
    // a master and one secondary, destroying either leaves one zone and clears the flag;
    // destroying the last one then frees the keg.
    if (first != nullptr && zone_list::next(first) == nullptr) keg->flags &= ~ZONE_SECONDARY;
    ZONE_UNLOCK(zone);
    mtx_unlock(&uma_mtx);
  } else {
    keg_list::remove(keg);
    zone_list::remove(zone);
    mtx_unlock(&uma_mtx);
    uma_zfree_internal(kegs, keg, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  }
  zone->keg = nullptr;
}

// ---- timeout -------------------------------------------------------------

void zone_timeout(uma_zone_t zone) {
  uma_keg_t keg = zone->keg;
  ZONE_LOCK(zone);
  // Grows the table once there are as many slabs as chains: 32 one-page slabs with 32 chains lead
  // to 64 chains.
  if ((keg->flags & ZONE_HASH) && keg->pages / keg->ppera >= keg->hash.size) {
    struct uma_hash newhash = keg->hash;
    // The new table is allocated without the lock, on a copy of the hash, so lookups go on using
    // the old table meanwhile.
    ZONE_UNLOCK(zone);
    int ok = hash_alloc(&newhash);
    ZONE_LOCK(zone);
    if (ok) {
      struct uma_hash oldhash = keg->hash;
      if (hash_expand(&keg->hash, &newhash)) {
        keg->hash = newhash;
      } else {
        // Another thread has already grown the table, so the new one is discarded. In both
        // branches oldhash ends up as the table to free.
        oldhash = newhash;
      }
      ZONE_UNLOCK(zone);
      hash_free(&oldhash);
      return;
    }
  }
  ZONE_UNLOCK(zone);
}

}  // namespace

// ---- page-record lookup ------------------------------------------------

extern "C" uma_slab_t vtoslab(vm_offset_t va) {
  // Null means that the address is unmapped or its page is not marked as part of a slab. Pages are
  // marked for malloc zones, zones with reference counts and, on the first page only, large
  // allocations.
  vm_page_t p = page_of(va);
  if (p == nullptr || (p->flags & PG_UMA_SLAB) == 0) return nullptr;
  return reinterpret_cast<uma_slab_t>(p->object);
}

extern "C" int uma_started(void) { return zones->keg != nullptr; }

// ---- start-up ------------------------------------------------------------

extern "C" void uma_startup(void *bootmem, int boot_pages) {
  mtx_init(&uma_mtx, "UMA lock", nullptr, MTX_DEF);
  uma_max_ipers = static_cast<int>(uma_max_ipers_for(UMA_SLAB_HDR, UMA_SLAB_ITEM));
  uma_max_ipers_ref = static_cast<int>(uma_max_ipers_for(UMA_RCSLAB_HDR, UMA_RCSLAB_ITEM));
  all_kegs().init();

  uma_zctor_args args = {"UMA Kegs", sizeof(struct uma_keg), keg_ctor, keg_dtor, zero_init, nullptr,
                         &masterkeg, UMA_ALIGN_CACHE, ZONE_INTERNAL};
  // Comes first because making any other zone allocates a keg from this one. It uses only static
  // storage, so no page is needed yet.
  zone_ctor(kegs, sizeof(struct uma_zone), &args, M_WAITOK);

  slabs(uma_boot_pages).init();
  for (int i = 0; i < boot_pages; i++) {
    auto *page = static_cast<uint8_t *>(bootmem) + ptoa(i);
    auto *slab = reinterpret_cast<uma_slab_t>(page);
    // The header is laid over the page it describes and lasts until startup_alloc hands the page
    // out.
    slab->data = page;
    slab->flags = SLAB_BOOT;
    slabs(uma_boot_pages).insert_head(slab);
  }
  mtx_init(&uma_boot_pages_mtx, "UMA boot pages", nullptr, MTX_DEF);

  args = {"UMA Zones", zone_record_size(), zone_ctor, zone_dtor, zero_init, nullptr, nullptr, UMA_ALIGN_CACHE,
          ZONE_INTERNAL};
  // Allocates its keg from the keg zone and so uses the first boot page. The boot page list and
  // its mutex must be ready by this point.
  zone_ctor(zones, sizeof(struct uma_zone), &args, M_WAITOK);

  // Created before any keg that needs off-page headers, because keg_ctor copies the slabzone
  // pointer into the keg at that moment.
  slabzone = uma_zcreate("UMA Slabs", UMA_SLAB_HDR + UMA_SLAB_ITEM * uma_max_ipers, nullptr, nullptr, nullptr,
                         nullptr, UMA_ALIGN_PTR, ZONE_INTERNAL);
  slabrefzone = uma_zcreate("UMA RCntSlabs", UMA_RCSLAB_HDR + UMA_RCSLAB_ITEM * uma_max_ipers_ref, nullptr,
                            nullptr, nullptr, nullptr, UMA_ALIGN_PTR, ZONE_INTERNAL);
  hashzone = uma_zcreate("UMA Hash", sizeof(slist_head<uma_slab>) * UMA_HASH_SIZE_INIT, nullptr, nullptr, nullptr,
                         nullptr, UMA_ALIGN_PTR, ZONE_INTERNAL);
  bucket_init();
}

extern "C" void uma_startup2(void) {
  // Kegs made from now on start with page_alloc. Earlier ones keep drawing boot pages until none
  // is left and then switch over in startup_alloc.
  booted = 1;
  bucket_enable();
}

// Below the free-page minimum no new buckets are made, which saves memory; buckets already in
// place continue to be used.
extern "C" void bucket_enable(void) { bucketdisable = cnt.v_free_count < cnt.v_free_min; }

static struct callout uma_callout;
static constexpr int kUmaTimeoutSeconds = 20;

extern "C" void uma_startup3(void) {
  callout_init(&uma_callout, 1);
  callout_reset(&uma_callout, kUmaTimeoutSeconds * hz, uma_timeout, nullptr);
}
SYSINIT(uma_startup3, SI_SUB_VM_CONF, SI_ORDER_SECOND, uma_startup3, nullptr);

extern "C" void uma_timeout(void *unused) {
  bucket_enable();
  zone_foreach(zone_timeout);
  // Rearmed after the pass is done, so two passes do not overlap however long one takes.
  callout_reset(&uma_callout, kUmaTimeoutSeconds * hz, uma_timeout, nullptr);
}

// ---- zones ---------------------------------------------------------------

extern "C" uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor, uma_init uminit,
                                  uma_fini fini, int align, uint32_t flags) {
  // The first zone created brings the allocator up if nothing has done so yet.
  if (__predict_false(!uma_started())) uma_kmem_bootstrap();
  uma_zctor_args args = {name, size, ctor, dtor, uminit, fini, nullptr, align, flags};
  return static_cast<uma_zone_t>(uma_zalloc_internal(zones, &args, M_WAITOK));
}

extern "C" uma_zone_t uma_zsecond_create(const char *name, uma_ctor ctor, uma_dtor dtor, uma_init zinit,
                                         uma_fini zfini, uma_zone_t master) {
  // Size, alignment and flags come from the master's keg, as both zones draw on the same slabs.
  // Only the hooks and the caches are the new zone's own.
  uma_keg_t keg = master->keg;
  uma_zctor_args args = {name,  keg->size, ctor,       dtor, zinit, zfini, keg, static_cast<int>(keg->align),
                         keg->flags | ZONE_SECONDARY};
  return static_cast<uma_zone_t>(uma_zalloc_internal(zones, &args, M_WAITOK));
}

extern "C" void uma_zdestroy(uma_zone_t zone) {
  uma_zfree_internal(zones, zone, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
}

extern "C" void zone_foreach(void (*zfunc)(uma_zone_t)) {
  // uma_mtx is held over the whole walk, so zfunc must not create or destroy a zone. It may take
  // the zone lock, which comes after uma_mtx in the lock order.
  mtx_lock(&uma_mtx);
  for (uma_keg_t keg : iterate(all_kegs()))
    for (uma_zone_t zone : iterate(zonesof(keg))) zfunc(zone);
  mtx_unlock(&uma_mtx);
}

// ---- the cached paths ----------------------------------------------------

namespace {
// The allocation flags a zone sees: a kernel that may not sleep with locks
// held turns a waiting request into one that does not wait.
inline int zalloc_flags(int flags) {
  if ((flags & M_NOWAIT) == 0 && nosleepwithlocks) flags = (flags & ~M_WAITOK) | M_NOWAIT;
  return flags;
}

// An item taken from the cache, constructed and zeroed as asked.
__attribute__((noinline)) void *zalloc_construct(uma_zone_t zone, void *item, void *udata, int flags) {
  flags = zalloc_flags(flags);
  if (zone->ctor != nullptr && zone->ctor(item, zone->keg->size, udata, flags) != 0) {
    // The destructor is skipped because construction did not complete. The item goes to its slab,
    // and counting it as freed balances the allocation already counted.
    uma_zfree_internal(zone, item, udata, FREE_SKIP_DTOR, FREE_STAT_FAIL | FREE_STAT_FREE);
    return nullptr;
  }
  // Zeroing comes after the constructor, so with M_ZEROFILL nothing the constructor stored in the
  // item survives.
  if (flags & M_ZEROFILL) bzero(item, zone->keg->size);
  return item;
}

// The cache's free side: true when the item went into the current free
// bucket. A full free bucket first trades places with an alloc bucket that
// holds fewer items, as the slow path would, without leaving the section.
inline bool cache_put(uma_zone_t zone, void *item) {
  // A zone at its limit may have threads asleep waiting for an item, and only uma_zfree_internal
  // wakes them, so the cache is bypassed.
  if (__builtin_expect((zone->keg->flags & ZONE_FULL) != 0, 0)) return false;
  critical_section cs = critical_enter_local();
  uma_cache *cache = &zone->cpu[kCurCpu];
  bool put = false;
  if (uma_bucket *bucket = cache->freebucket; __builtin_expect(bucket != nullptr, 1)) {
    if (__builtin_expect(bucket->cnt >= bucket->entries, 0)) {
      uma_bucket *other = cache->allocbucket;
      // With 16 of 16 in the free bucket and 3 in the alloc bucket, the swap leaves 3 in the free
      // bucket and the item becomes the fourth. If both are full nothing is swapped, and the slow
      // path takes over.
      if (other != nullptr && other->cnt < bucket->cnt) {
        cache_swap(cache);
        bucket = other;
      }
    }
    if (__builtin_expect(bucket->cnt < bucket->entries, 1)) {
      bucket->items[bucket->cnt++] = item;  // one more free, as the cache counts
      put = true;
    }
  }
  critical_exit_local(cs);
  return put;
}

void *zalloc_slow(uma_zone_t zone, void *udata, int flags);
void zfree_slow(uma_zone_t zone, void *item, void *udata);

// A free through a zone with a destructor: it runs first, then the item
// goes the way of any other.
__attribute__((noinline)) void zfree_destruct(uma_zone_t zone, void *item, void *udata) {
  // The destructor runs once, before either route; zfree_slow passes FREE_SKIP_DTOR on.
  zone->dtor(item, zone->keg->size, udata);
  if (!cache_put(zone, item)) zfree_slow(zone, item, udata);
}
}  // namespace

// The fast paths take from and give to the processor's current buckets in a
// critical section kept inline (sys/critical.h). Anything else goes to the
// slow paths below.
extern "C" void *uma_zalloc_arg(uma_zone_t zone, void *udata, int flags) {
  // The critical section keeps another thread from using the same buckets halfway through. The
  // constructor and the zeroing run after it ends.
  critical_section cs = critical_enter_local();
  uma_cache *cache = &zone->cpu[kCurCpu];
  uma_bucket *bucket = cache->allocbucket;
  if (__builtin_expect(bucket != nullptr && bucket->cnt <= 0, 0)) {
    // An empty alloc bucket trades places with a free bucket that holds
    // items, as the slow path would, without leaving the section.
    if (uma_bucket *other = cache->freebucket; other != nullptr && other->cnt > 0) {
      cache_swap(cache);
      bucket = other;
    }
  }
  if (__builtin_expect(bucket != nullptr && bucket->cnt > 0, 1)) {
    void *item = bucket->items[--bucket->cnt];  // one more allocation, as the cache counts
    // The next item of the bucket is brought into the cache for writing
    // now: a zone whose freed items lie scattered would otherwise wait on
    // memory at each allocation's first store.
    if (bucket->cnt > 0) {
      const char *next = static_cast<const char *>(bucket->items[bucket->cnt - 1]);
      __builtin_prefetch(next, 1);
      __builtin_prefetch(next + 64, 1);
    }
    critical_exit_local(cs);
    if (__builtin_expect(zone->ctor == nullptr && (flags & M_ZEROFILL) == 0, 1)) return item;
    return zalloc_construct(zone, item, udata, flags);
  }
  critical_exit_local(cs);
  return zalloc_slow(zone, udata, flags);
}

extern "C" void uma_zfree_arg(uma_zone_t zone, void *item, void *udata) {
  if (__builtin_expect(zone->dtor != nullptr, 0)) {
    zfree_destruct(zone, item, udata);
    return;
  }
  if (!cache_put(zone, item)) zfree_slow(zone, item, udata);
}

namespace {
__attribute__((noinline)) void *zalloc_slow(uma_zone_t zone, void *udata, int flags) {
  // Tries ever more costly sources: this CPU's buckets, a full bucket of the zone, a bucket newly
  // filled from the slabs, and finally a single item.
  flags = zalloc_flags(flags);
zalloc_restart:
  // zalloc_restart enters the critical section; zalloc_start expects to be in it already. A jump
  // to the wrong label would unbalance the nesting.
  critical_enter_inline();
  uma_cache *cache = &zone->cpu[kCurCpu];
zalloc_start:
  if (uma_bucket *bucket = cache->allocbucket; bucket != nullptr && bucket->cnt > 0) {
    void *item = bucket->items[--bucket->cnt];
    critical_exit_inline();
    if (zone->ctor != nullptr && zone->ctor(item, zone->keg->size, udata, flags) != 0) {
      uma_zfree_internal(zone, item, udata, FREE_SKIP_DTOR, FREE_STAT_FAIL | FREE_STAT_FREE);
      return nullptr;
    }
    if (flags & M_ZEROFILL) bzero(item, zone->keg->size);
    return item;
  }
  if (cache->allocbucket != nullptr && cache->freebucket != nullptr && cache->freebucket->cnt > 0) {
    cache_swap(cache);
    goto zalloc_start;
  }
  // The zone lock may block, so it is taken outside the critical section. Other threads can run in
  // between, which is why the buckets are examined again afterwards.
  critical_exit_inline();
  ZONE_LOCK(zone);
  critical_enter_inline();
  cache = &zone->cpu[kCurCpu];
  if (uma_bucket *bucket = cache->allocbucket; bucket != nullptr) {
    if (bucket->cnt > 0 || (cache->freebucket != nullptr && cache->freebucket->cnt > 0)) {
      ZONE_UNLOCK(zone);
      goto zalloc_start;
    }
  }
  {
    // The cache's totals are moved into the zone before its buckets change, and the cache then
    // starts again from 0.
    const cache_stats stats = cache_stats_of(cache);
    zone->allocs += stats.allocs;
    zone->frees += stats.frees;
  }
  if (cache->allocbucket != nullptr) {
    // The recheck above has shown this bucket to be empty, so it belongs with the empty ones,
    // where zfree_slow can pick it up.
    buckets(zone->free_buckets).insert_head(cache->allocbucket);
    cache->allocbucket = nullptr;
  }
  if (uma_bucket *bucket = buckets(zone->full_buckets).first(); bucket != nullptr) {
    bucket_list::remove(bucket);
    cache->allocbucket = bucket;
    // Must follow the assignment of the bucket, as the stored counters include its item count.
    cache_set_stats(cache, {0, 0});
    ZONE_UNLOCK(zone);
    goto zalloc_start;
  }
  cache_set_stats(cache, {0, 0});
  critical_exit_inline();
  // Each time the zone has no full bucket left, later buckets get one item larger, so a busy zone
  // goes to the slabs less often.
  if (zone->count < UMA_BUCKET_MAX) zone->count++;
  if (uma_zalloc_bucket(zone, flags)) {
    ZONE_UNLOCK(zone);
    // The filled bucket is on the zone's list, not in the cache. Another thread may take it first,
    // in which case the whole search is repeated.
    goto zalloc_restart;
  }
  ZONE_UNLOCK(zone);
  return uma_zalloc_internal(zone, udata, flags);
}

// The destructor has run.
__attribute__((noinline)) void zfree_slow(uma_zone_t zone, void *item, void *udata) {
  // Mirrors zalloc_slow: the free bucket, a swap, an empty bucket of the zone, a newly allocated
  // bucket, and finally the slab itself.
  uma_keg_t keg = zone->keg;
  if (keg->flags & ZONE_FULL) {
    uma_zfree_internal(zone, item, udata, FREE_SKIP_DTOR, FREE_STAT_FAIL | FREE_STAT_FREE);
    return;
  }
zfree_restart:
  critical_enter_inline();
  uma_cache *cache = &zone->cpu[kCurCpu];
zfree_start:
  if (uma_bucket *bucket = cache->freebucket; bucket != nullptr) {
    if (bucket->cnt < bucket->entries) {
      bucket->items[bucket->cnt++] = item;
      critical_exit_inline();
      return;
    }
    if (cache->allocbucket != nullptr && cache->allocbucket->cnt < bucket->cnt) {
      cache_swap(cache);
      goto zfree_start;
    }
  }
  critical_exit_inline();
  ZONE_LOCK(zone);
  critical_enter_inline();
  cache = &zone->cpu[kCurCpu];
  if (uma_bucket *bucket = cache->freebucket; bucket != nullptr) {
    if (bucket->cnt < bucket->entries ||
        (cache->allocbucket != nullptr && cache->allocbucket->cnt < bucket->cnt)) {
      ZONE_UNLOCK(zone);
      goto zfree_start;
    }
  }
  {
    const cache_stats stats = cache_stats_of(cache);
    zone->allocs += stats.allocs;
    zone->frees += stats.frees;
  }
  if (cache->freebucket != nullptr) {
    // Here the free bucket is full, so it goes to the list from which zalloc_slow takes its next
    // alloc bucket.
    buckets(zone->full_buckets).insert_head(cache->freebucket);
    cache->freebucket = nullptr;
  }
  if (uma_bucket *bucket = buckets(zone->free_buckets).first(); bucket != nullptr) {
    bucket_list::remove(bucket);
    cache->freebucket = bucket;
    cache_set_stats(cache, {0, 0});
    ZONE_UNLOCK(zone);
    goto zfree_start;
  }
  cache_set_stats(cache, {0, 0});
  critical_exit_inline();
  ZONE_UNLOCK(zone);
  // A free must not sleep for the sake of a bucket. If none can be had at once, the item is
  // returned directly to its slab.
  int bflags = M_NOWAIT;
  if (keg->flags & ZONE_CACHEONLY) bflags |= M_NOVMPAGES;
  if (uma_bucket *bucket = bucket_alloc(zone->count, bflags); bucket != nullptr) {
    ZONE_LOCK(zone);
    // The bucket goes to the zone because the cache may have gained one while the critical section
    // was left; the restart looks again.
    buckets(zone->free_buckets).insert_head(bucket);
    ZONE_UNLOCK(zone);
    goto zfree_restart;
  }
  uma_zfree_internal(zone, item, udata, FREE_SKIP_DTOR, FREE_STAT_FAIL | FREE_STAT_FREE);
}
}  // namespace

// ---- the slab paths ------------------------------------------------------

extern "C" void *uma_zalloc_internal(uma_zone_t zone, void *udata, int flags) {
  // Takes one item straight from a slab, bypassing the buckets. Internal zones are served this
  // way, as are others when no bucket can be had.
  uma_keg_t keg = zone->keg;
  ZONE_LOCK(zone);
  uma_slab_t slab = uma_zone_slab(zone, flags);
  if (slab == nullptr) {
    zone->fails++;
    ZONE_UNLOCK(zone);
    return nullptr;
  }
  void *item = uma_slab_alloc(zone, slab);
  zone->allocs++;
  ZONE_UNLOCK(zone);
  // Each failure undoes only what has been done: a failed init skips both fini and dtor, a failed
  // ctor skips the dtor but still runs fini.
  if (zone->init != nullptr && zone->init(item, keg->size, flags) != 0) {
    uma_zfree_internal(zone, item, udata, FREE_SKIP_FINI, FREE_STAT_FAIL | FREE_STAT_FREE);
    return nullptr;
  }
  if (zone->ctor != nullptr && zone->ctor(item, keg->size, udata, flags) != 0) {
    uma_zfree_internal(zone, item, udata, FREE_SKIP_DTOR, FREE_STAT_FAIL | FREE_STAT_FREE);
    return nullptr;
  }
  if (flags & M_ZEROFILL) bzero(item, keg->size);
  return item;
}

extern "C" void uma_zfree_internal(uma_zone_t zone, void *item, void *udata, int skip, int flags) {
  uma_keg_t keg = zone->keg;
  // The skip levels are ordered: FREE_SKIP_DTOR leaves out the destructor, FREE_SKIP_FINI leaves
  // out both hooks.
  if (skip < FREE_SKIP_DTOR && zone->dtor != nullptr) zone->dtor(item, keg->size, udata);
  if (skip < FREE_SKIP_FINI && zone->fini != nullptr) zone->fini(item, keg->size);
  ZONE_LOCK(zone);
  if (flags & FREE_STAT_FAIL) zone->fails++;
  if (flags & FREE_STAT_FREE) zone->frees++;
  uma_slab_t slab;
  auto *mem = reinterpret_cast<uint8_t *>(trunc_page(reinterpret_cast<uintptr_t>(item)));
  // The slab is found in one of three ways: from udata or the page record for malloc zones, by
  // hash for hashed kegs, and otherwise at a fixed offset in the item's page.
  if (keg->flags & ZONE_MALLOC)
    slab = udata != nullptr ? static_cast<uma_slab_t>(udata) : vtoslab(reinterpret_cast<vm_offset_t>(item));
  else if (keg->flags & ZONE_HASH)
    slab = hash_sfind(&keg->hash, mem);
  else
    slab = reinterpret_cast<uma_slab_t>(mem + keg->pgoff);
  // Tested before the "was full" case because a slab with a single item goes from full to wholly
  // free at once. With 8 items, a freecount of 7 moves the slab to the free list and 0 moves it to
  // the partial list; other counts leave it in place.
  if (slab->freecount + 1 == keg->ipers) {
    slab_list::remove(slab);
    slabs(keg->free_slabs).insert_head(slab);
  } else if (slab->freecount == 0) {
    slab_list::remove(slab);
    slabs(keg->part_slabs).insert_head(slab);
  }
  // An item 768 bytes into a slab with an rsize of 256 has index 3. It becomes the head of the
  // free list and is the next one this slab hands out.
  int freei = static_cast<int>((static_cast<uint8_t *>(item) - slab->data) / keg->rsize);
  slab_next(keg, slab, freei) = slab->firstfree;
  slab->firstfree = static_cast<uint8_t>(freei);
  slab->freecount++;
  keg->free_items++;
  if (keg->flags & ZONE_FULL) {
    // Freeing an item does not lower the page count, so the flag stays while the keg is at its
    // limit and each such free wakes one sleeper. It clears once zone_drain has released pages.
    if (keg->pages < keg->maxpages) keg->flags &= ~ZONE_FULL;
    wakeup_one(keg);
  }
  ZONE_UNLOCK(zone);
}

// ---- limits and hooks ----------------------------------------------------

extern "C" void uma_zone_set_max(uma_zone_t zone, int nitems) {
  uma_keg_t keg = zone->keg;
  ZONE_LOCK(zone);
  // Multi-page slabs are counted as one item each: 10 items of 3 pages give 30 pages. Otherwise
  // the division is rounded up: 100 items at 30 per page give 4 pages, which admit 120.
  if (keg->ppera > 1) {
    keg->maxpages = nitems * keg->ppera;
  } else {
    keg->maxpages = nitems / keg->ipers;
    if (keg->maxpages * keg->ipers < static_cast<uint32_t>(nitems)) keg->maxpages++;
  }
  ZONE_UNLOCK(zone);
}

extern "C" void uma_zone_set_init(uma_zone_t zone, uma_init uminit) {
  // Applies to slabs created from now on. Items in existing slabs are not initialised again, so
  // this belongs before the first allocation.
  mtx_guard g(zone->lock);
  zone->keg->init = uminit;
}
extern "C" void uma_zone_set_fini(uma_zone_t zone, uma_fini fini) {
  mtx_guard g(zone->lock);
  zone->keg->fini = fini;
}
extern "C" void uma_zone_set_zinit(uma_zone_t zone, uma_init zinit) {
  // Unlike the keg's init, this hook runs when an item moves from a slab towards a bucket or a
  // caller of this zone.
  mtx_guard g(zone->lock);
  zone->init = zinit;
}
extern "C" void uma_zone_set_zfini(uma_zone_t zone, uma_fini zfini) {
  mtx_guard g(zone->lock);
  zone->fini = zfini;
}
extern "C" void uma_zone_set_freef(uma_zone_t zone, uma_free freef) {
  mtx_guard g(zone->lock);
  zone->keg->freef = freef;
}
extern "C" void uma_zone_set_allocf(uma_zone_t zone, uma_alloc allocf) {
  // An allocator whose pages are not marked SLAB_KMEM also needs its own freef, since page_free
  // panics on them. Change both before the zone has slabs.
  mtx_guard g(zone->lock);
  zone->keg->flags |= ZONE_PRIVALLOC;
  zone->keg->allocf = allocf;
}

extern "C" int uma_zone_set_obj(uma_zone_t zone, struct vm_object *obj, int count) {
  uma_keg_t keg = zone->keg;
  int pages = count / keg->ipers;
  if (pages * keg->ipers < count) pages++;
  // Reserves addresses for the full number of pages at once, so obj_alloc later has only to find
  // pages and map them.
  vm_offset_t kva = kmem_alloc_nofault(kernel_map, ptoa(pages));
  if (kva == 0) return 0;
  if (obj == nullptr) {
    obj = vm_object_allocate(OBJT_DEFAULT, pages);
  } else {
    // The object is the caller's storage, so its mutex is set up before the object is initialised
    // in place.
    mtx_init(&obj->mtx, "vm object", "uma object", MTX_DEF | MTX_DUPOK);
    _vm_object_allocate(OBJT_DEFAULT, pages, obj);
  }
  ZONE_LOCK(zone);
  keg->kva = kva;
  keg->obj = obj;
  keg->maxpages = pages;
  keg->allocf = obj_alloc;
  // ZONE_NOFREE keeps zone_drain away: obj_alloc derives addresses from the object's last page and
  // relies on pages staying there.
  keg->flags |= ZONE_NOFREE | ZONE_PRIVALLOC;
  ZONE_UNLOCK(zone);
  return 1;
}

extern "C" void uma_prealloc(uma_zone_t zone, int items) {
  uma_keg_t keg = zone->keg;
  ZONE_LOCK(zone);
  // Rounds up to whole slabs: 100 items at 30 per slab take 4. The slabs are created directly,
  // without the test against maxpages, and the loop stops early if one cannot be had.
  int slabs_needed = howmany(items, keg->ipers);
  while (slabs_needed-- > 0) {
    uma_slab_t slab = slab_zalloc(zone, M_WAITOK);
    if (slab == nullptr) break;
    slabs(keg->free_slabs).insert_head(slab);
  }
  ZONE_UNLOCK(zone);
}

extern "C" uint32_t *uma_find_refcnt(uma_zone_t zone, void *item) {
  // Works only for zones with ZONE_REFCNT, whose slabs carry the counters and whose pages record
  // their slab. The division rounds down, so a pointer into the middle of an item also finds its
  // counter.
  uma_slab_t slab = vtoslab(reinterpret_cast<vm_offset_t>(item));
  int idx = static_cast<int>((static_cast<uint8_t *>(item) - slab->data) / zone->keg->rsize);
  return &slab_rfe(slab, idx)->refcnt;
}

// ---- large allocations ---------------------------------------------------

extern "C" void *uma_large_malloc(int size, int wait) {
  // Each large allocation gets a slab header of its own that records its size and flags; the
  // memory itself is not cut into items.
  auto *slab = static_cast<uma_slab_t>(uma_zalloc_internal(slabzone, nullptr, wait));
  if (slab == nullptr) return nullptr;
  uint8_t flags;
  auto *mem = static_cast<uint8_t *>(page_alloc(nullptr, size, &flags, wait));
  if (mem == nullptr) {
    uma_zfree_internal(slabzone, slab, nullptr, FREE_SKIP_NONE, FREE_STAT_FAIL | FREE_STAT_FREE);
    return nullptr;
  }
  // Only the first page is marked, so the header can be looked up from the start of the allocation
  // but not from its later pages.
  vsetslab(reinterpret_cast<vm_offset_t>(mem), slab);
  slab->data = mem;
  slab->flags = flags | SLAB_MALLOC;
  slab->size = size;
  return mem;
}

extern "C" void uma_large_free(uma_slab_t slab) {
  // The page record is restored while the memory is still mapped, and the header is freed last
  // because page_free's arguments are read from it.
  vsetobj(reinterpret_cast<vm_offset_t>(slab->data), 1, SLAB_KMEM);
  page_free(slab->data, slab->size, slab->flags);
  uma_zfree_internal(slabzone, slab, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
}

// ---- draining --------------------------------------------------------------

extern "C" void zone_drain(uma_zone_t zone) {
  uma_keg_t keg = zone->keg;
  if ((keg->flags & ZONE_NOFREE) || keg->freef == nullptr) return;
  list_head<uma_slab> freeslabs_head;
  slab_list &freeslabs = slabs(freeslabs_head);
  freeslabs.init();
  ZONE_LOCK(zone);
  // Returns the items of the zone's full buckets to the slabs first, which may make more slabs
  // wholly free. Per-CPU buckets are not touched.
  bucket_cache_drain(zone);
  if (keg->free_items != 0) {
    slab_list &kfree = slabs(keg->free_slabs);
    for (uma_slab_t slab = kfree.first(), n; slab != nullptr; slab = n) {
      n = slab_list::next(slab);
      // Boot pages did not come from freef's counterpart, so they stay with the keg for good.
      if (slab->flags & SLAB_BOOT) continue;
      slab_list::remove(slab);
      keg->pages -= keg->ppera;
      keg->free_items -= keg->ipers;
      if (keg->flags & ZONE_HASH) hash_chain(&keg->hash, slab->data).remove(slab);
      // Slabs are gathered on a private list so that the hooks and the page release below can run
      // without the zone lock.
      freeslabs.insert_head(slab);
    }
  }
  ZONE_UNLOCK(zone);
  while (uma_slab_t slab = freeslabs.first()) {
    slab_list::remove(slab);
    if (keg->fini != nullptr)
      for (int i = 0; i < keg->ipers; i++) keg->fini(slab->data + keg->rsize * i, keg->size);
    // Copied out first, because the header is about to be freed, or lies within the pages that
    // are.
    uint8_t flags = slab->flags;
    uint8_t *mem = slab->data;
    if (keg->flags & (ZONE_MALLOC | ZONE_REFCNT)) vsetobj(reinterpret_cast<vm_offset_t>(mem), keg->ppera, flags);
    if (keg->flags & ZONE_OFFPAGE)
      uma_zfree_internal(keg->slabzone, slab, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
    keg->freef(mem, keg->ppera * PAGE_SIZE, flags);
  }
}

extern "C" void uma_reclaim(void) {
  bucket_enable();
  zone_foreach(zone_drain);
  // Draining the other zones has put slab headers and buckets back into these zones, so they are
  // drained once more at the end.
  zone_drain(slabzone);
  zone_drain(slabrefzone);
  bucket_zone_drain();
}

// ---- statistics ------------------------------------------------------------

extern "C" void uma_zone_sumstat(uma_zone_t z, int *cachefreep, uint64_t *allocsp, uint64_t *freesp) {
  uint64_t allocs = 0, frees = 0;
  int cachefree = 0;
  for (u_int cpu = 0; cpu <= mp_maxid; cpu++) {
    if (CPU_ABSENT(cpu)) continue;
    uma_cache *cache = &z->cpu[cpu];
    if (cache->allocbucket != nullptr) cachefree += cache->allocbucket->cnt;
    if (cache->freebucket != nullptr) cachefree += cache->freebucket->cnt;
    allocs += uma_cache_allocs(cache);
    frees += uma_cache_frees(cache);
  }
  // The zone holds the totals folded in by the slow paths and the caches hold what came after, so
  // both are added. Null result pointers are skipped.
  allocs += z->allocs;
  frees += z->frees;
  if (cachefreep != nullptr) *cachefreep = cachefree;
  if (allocsp != nullptr) *allocsp = allocs;
  if (freesp != nullptr) *freesp = frees;
}

namespace {

int zone_count() {
  int count = 0;
  // Before start-up uma_mtx is not yet initialised and must not be taken.
  if (!uma_started()) return 0;
  mtx_lock(&uma_mtx);
  for (uma_keg_t keg : iterate(all_kegs()))
    for (uma_zone_t z : iterate(zonesof(keg))) {
      (void)z;
      count++;
    }
  mtx_unlock(&uma_mtx);
  return count;
}

int full_bucket_items(uma_zone_t z) {
  int n = 0;
  // These items are free to users, although the slabs count them as handed out.
  for (uma_bucket *b : iterate(buckets(z->full_buckets))) n += b->cnt;
  return n;
}

int sysctl_vm_zone(SYSCTL_HANDLER_ARGS) {
  static const char hdr[] = "\nITEM            SIZE     LIMIT     USED    FREE  REQUESTS\n\n";
  // The buffer is sized and allocated before uma_mtx is taken, as malloc may sleep. Zones added in
  // between are left out of the listing once cnt reaches 0.
  int cnt = zone_count();
  size_t linesize = 128;
  size_t bufsize = linesize * (cnt == 0 ? 1 : cnt);
  auto *tmpbuf = static_cast<char *>(malloc(bufsize, M_TEMP, M_WAITOK));
  int error;
  if (cnt == 0) {
    // With no zones the final newline is dropped along with the terminator.
    error = SYSCTL_OUT(req, hdr, sizeof(hdr) - 2);
    free(tmpbuf, M_TEMP);
    return error;
  }
  error = SYSCTL_OUT(req, hdr, sizeof(hdr) - 1);
  if (error != 0) {
    free(tmpbuf, M_TEMP);
    return error;
  }
  size_t len = 0;
  mtx_lock(&uma_mtx);
  for (uma_keg_t keg : iterate(all_kegs())) {
    for (uma_zone_t z : iterate(zonesof(keg))) {
      if (cnt == 0) break;
      ZONE_LOCK(z);
      int cachefree = 0;
      uint64_t allocs = z->allocs;
      if ((keg->flags & ZONE_INTERNAL) == 0) {
        uma_zone_sumstat(z, &cachefree, &allocs, nullptr);
      }
      // Used items are all items in the slabs less this sum. With 120 items, 20 free in slabs and
      // 10 in buckets, 90 are used.
      uint32_t totalfree = keg->free_items + cachefree + full_bucket_items(z);
      char *line = tmpbuf + len;
      int n = snprintf(line, linesize, "%-12.12s  %6.6u, %8.8u, %6.6u, %6.6u, %8.8llu\n", z->name, keg->size,
                       keg->maxpages * keg->ipers, keg->ipers * (keg->pages / keg->ppera) - totalfree, totalfree,
                       static_cast<unsigned long long>(allocs));
      ZONE_UNLOCK(z);
      if (n < 0) n = 0;
      // snprintf returns the length it wanted, which can exceed what was written. At most 127
      // bytes are kept per line, leaving room for the final terminator.
      if (static_cast<size_t>(n) >= linesize) n = static_cast<int>(linesize - 1);
      int p;
      // Walks back over the padding to the end of the name. A four-letter name stops at p = 3 and
      // gets its colon at column 4; a twelve-letter one gets it at column 12.
      for (p = 12; p > 0 && line[p] == ' '; --p) {
      }
      line[p + 1] = ':';
      len += n;
      cnt--;
    }
    if (cnt == 0) break;
  }
  mtx_unlock(&uma_mtx);
  tmpbuf[len] = '\0';
  error = SYSCTL_OUT(req, tmpbuf, len + 1);
  free(tmpbuf, M_TEMP);
  return error;
}

int sysctl_vm_zone_count(SYSCTL_HANDLER_ARGS) {
  int count = zone_count();
  return sysctl_handle_int(oidp, &count, 0, req);
}

// The records of "vm.zone_stats": little-endian, fixed width.
struct uma_stream_header {
  // Sent once at the start. Then each zone contributes one uma_type_header followed by ush_maxcpus
  // per-CPU records.
  uint32_t ush_version;
  uint32_t ush_maxcpus;
  uint32_t ush_count;
  uint32_t ush_pad;
};
static_assert(sizeof(uma_stream_header) == 16);

struct uma_type_header {
  char uth_name[32];
  uint32_t uth_align;
  uint32_t uth_size;
  uint32_t uth_rsize;
  uint32_t uth_maxpages;
  uint32_t uth_limit;
  uint32_t uth_pages;
  uint32_t uth_keg_free;
  uint32_t uth_zone_free;
  uint32_t uth_bucketsize;
  uint32_t uth_zone_flags;
  uint64_t uth_allocs;
  uint64_t uth_frees;
  uint64_t uth_fails;
  uint64_t uth_reserved[3];
};
// Readers step through the stream by these sizes, so a changed field must leave the size as it is
// or use up reserved space.
static_assert(sizeof(uma_type_header) == 120);

struct uma_percpu_stat {
  uint64_t ups_allocs;
  uint64_t ups_frees;
  uint64_t ups_cache_free;
  uint64_t ups_reserved[5];
};
static_assert(sizeof(uma_percpu_stat) == 64);

int sysctl_vm_zone_stats(SYSCTL_HANDLER_ARGS) {
  int count;
  size_t buflen;
  char *buffer;
retry:
  count = zone_count();
  // The extra byte is for the terminator that the fixed-length sbuf adds.
  buflen = count * (sizeof(uma_type_header) + sizeof(uma_percpu_stat) * (mp_maxid + 1)) + 1;
  buflen += sizeof(uma_stream_header);
  buffer = static_cast<char *>(malloc(buflen, M_TEMP, M_WAITOK | M_ZEROFILL));
  mtx_lock(&uma_mtx);
  int n = 0;
  for (uma_keg_t keg : iterate(all_kegs()))
    for (uma_zone_t z : iterate(zonesof(keg))) {
      (void)z;
      n++;
    }
  // Zones may have been created while the lock was not held. With more zones than the buffer
  // allows, the work starts over; fewer simply fit.
  if (n > count) {
    mtx_unlock(&uma_mtx);
    free(buffer, M_TEMP);
    goto retry;
  }
  struct sbuf sbuf;
  struct sbuf *sb = sbuf_new(&sbuf, buffer, static_cast<int>(buflen), SB_FIXEDLEN);
  uma_stream_header ush = {1, static_cast<uint32_t>(mp_maxid + 1), static_cast<uint32_t>(n), 0};
  int error = 0;
  if (sbuf_bcat(sb, &ush, sizeof(ush)) < 0) error = ENOMEM;
  for (uma_keg_t keg : iterate(all_kegs())) {
    for (uma_zone_t z : iterate(zonesof(keg))) {
      if (error) break;
      uma_type_header uth = {};
      ZONE_LOCK(z);
      strlcpy(uth.uth_name, z->name, sizeof(uth.uth_name));
      uth.uth_align = keg->align;
      uth.uth_size = keg->size;
      uth.uth_rsize = keg->rsize;
      uth.uth_maxpages = keg->maxpages;
      // Turns the page limit back into items: 30 pages in slabs of 3 give 10, and 4 single pages
      // of 30 items give 120.
      uth.uth_limit = keg->ppera > 1 ? keg->maxpages / keg->ppera : keg->maxpages * keg->ipers;
      uth.uth_pages = keg->pages;
      uth.uth_keg_free = keg->free_items;
      uth.uth_zone_free = full_bucket_items(z);
      // Marks a secondary zone, meaning any but the first in the keg's list, so that a reader does
      // not count the shared keg's free items twice.
      if ((keg->flags & ZONE_SECONDARY) && zonesof(keg).first() != z) uth.uth_zone_flags = 1;
      uth.uth_allocs = z->allocs;
      uth.uth_frees = z->frees;
      uth.uth_fails = z->fails;
      if (sbuf_bcat(sb, &uth, sizeof(uth)) < 0) error = ENOMEM;
      for (u_int i = 0; i <= mp_maxid && !error; i++) {
        uma_percpu_stat ups = {};
        // Internal zones and absent CPUs still produce a record, filled with zeros, so the number
        // of records per zone stays constant.
        if ((keg->flags & ZONE_INTERNAL) == 0 && !CPU_ABSENT(i)) {
          uma_cache *cache = &z->cpu[i];
          if (cache->allocbucket != nullptr) ups.ups_cache_free += cache->allocbucket->cnt;
          if (cache->freebucket != nullptr) ups.ups_cache_free += cache->freebucket->cnt;
          ups.ups_allocs = uma_cache_allocs(cache);
          ups.ups_frees = uma_cache_frees(cache);
        }
        if (sbuf_bcat(sb, &ups, sizeof(ups)) < 0) error = ENOMEM;
      }
      ZONE_UNLOCK(z);
    }
  }
  mtx_unlock(&uma_mtx);
  if (error == 0) {
    sbuf_finish(sb);
    // Copied out after uma_mtx is released, since the copy to the requester may block.
    error = SYSCTL_OUT(req, sbuf_data(sb), sbuf_len(sb));
  }
  sbuf_delete(sb);
  free(buffer, M_TEMP);
  return error;
}

}  // namespace

SYSCTL_INT(_debug, OID_AUTO, nosleepwithlocks, CTLFLAG_RW, &nosleepwithlocks, 0,
           "Convert M_WAITOK to M_NOWAIT to avoid lock-held-across-sleep paths");
SYSCTL_OID(_vm, OID_AUTO, zone, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_vm_zone, "A", "Zone Info");
SYSCTL_PROC(_vm, OID_AUTO, zone_count, CTLFLAG_RD | CTLTYPE_INT, nullptr, 0, sysctl_vm_zone_count, "I",
            "Number of UMA zones");
SYSCTL_PROC(_vm, OID_AUTO, zone_stats, CTLFLAG_RD | CTLTYPE_STRUCT, nullptr, 0, sysctl_vm_zone_stats,
            "s,struct uma_type_header", "Zone Stats");

// ---- debugger views ----------------------------------------------------

extern "C" void uma_print_zone(uma_zone_t zone) {
  uma_keg_t keg = zone->keg;
  printf("%s(%p) size %d(%d) flags %d ipers %d ppera %d out %d free %d\n", zone->name, zone, keg->size,
         keg->rsize, keg->flags, keg->ipers, keg->ppera, (keg->ipers * keg->pages) - keg->free_items,
         keg->free_items);
  auto print_slabs = [](const char *title, list_head<uma_slab> &h) {
    printf("%s", title);
    for (uma_slab_t slab : iterate(slabs(h)))
      printf("slab: keg %p, data %p, freecount %d, firstfree %d\n", slab->keg, slab->data, slab->freecount,
             slab->firstfree);
  };
  print_slabs("Part slabs:\n", keg->part_slabs);
  print_slabs("Free slabs:\n", keg->free_slabs);
  print_slabs("Full slabs:\n", keg->full_slabs);
  for (u_int i = 0; i <= mp_maxid; i++) {
    if (CPU_ABSENT(i)) continue;
    uma_cache *cache = &zone->cpu[i];
    printf("CPU %d Cache:\n", i);
    printf("alloc: %p(%d), free: %p(%d)\n", cache->allocbucket, cache->allocbucket ? cache->allocbucket->cnt : 0,
           cache->freebucket, cache->freebucket ? cache->freebucket->cnt : 0);
  }
}

extern "C" void uma_print_stats(void) { zone_foreach(uma_print_zone); }

extern "C" void db_show_uma(void) {
  // Unlike the sysctl handlers this takes no locks, because in the debugger a stopped thread may
  // be holding them.
  db_printf("%18s %12s %12s %12s %8s\n", "Zone", "Allocs", "Frees", "Used", "Cache");
  for (uma_keg_t keg : iterate(all_kegs())) {
    for (uma_zone_t z : iterate(zonesof(keg))) {
      int cachefree = 0;
      uint64_t allocs = z->allocs, frees = z->frees;
      if ((keg->flags & ZONE_INTERNAL) == 0) uma_zone_sumstat(z, &cachefree, &allocs, &frees);
      // The keg's free items are added for its first zone only; otherwise zones sharing a keg
      // would each show them.
      if (!((keg->flags & ZONE_SECONDARY) && zonesof(keg).first() != z)) cachefree += keg->free_items;
      cachefree += full_bucket_items(z);
      db_printf("%18s %12ju %12ju %12ju %8d\n", z->name, static_cast<uintmax_t>(allocs),
             static_cast<uintmax_t>(frees), static_cast<uintmax_t>(allocs - frees), cachefree);
    }
  }
}

namespace {
void show_uma(db_expr_t, bool, db_expr_t, const char *) { db_show_uma(); }
}  // namespace
DB_SHOW_COMMAND_RECORD(uma, show_uma);
