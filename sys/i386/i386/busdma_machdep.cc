// Bus DMA on the PC: tags describe what a device's DMA engine can reach,
// maps carry one transfer, and loads turn a kernel buffer, an mbuf chain or
// a uio into physical segments. Pages the device cannot reach are replaced
// by bounce pages drawn from zones shared by tags of compatible limits; the
// sync operations copy between the buffer and its bounce pages. A load that
// has to wait for bounce pages is finished later from the VM software
// interrupt, under the driver's lock.

#include "machine/bus_dma.h"

#include "machine/md_var.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/pmap.h"
#include "vm/vm_contig.h"

namespace {

// Most bounce pages one map may make a zone grow to.
constexpr int kMaxBouncePages = 512;

struct bounce_page {
  vm_offset_t vaddr;      // kernel address of the bounce page
  bus_addr_t busaddr;     // its physical address
  vm_offset_t datavaddr;  // client address it stands for
  bus_size_t datacount;   // bytes of it in use
  stailq_entry<bounce_page> links;
};
using bpage_list = stailq<bounce_page, &bounce_page::links>;

struct bzone {
  stailq_entry<bzone> links;
  bpage_list bounce_page_list;  // free pages
  int32_t total_bpages;
  int32_t free_bpages;
  int32_t reserved_bpages;
  int32_t active_bpages;
  int32_t total_bounced;
  int32_t total_deferred;
  bus_size_t alignment;
  bus_size_t boundary;
  bus_addr_t lowaddr;
  char zoneid[8];
  char lowaddrid[18];
  sysctl_ctx_list sysctl_tree;
  struct sysctl_oid *sysctl_tree_top;
};
using bounce_zone_list_t = stailq<bzone, &bzone::links>;

}  // namespace

struct bus_dma_tag {
  bus_dma_tag_t parent;
  bus_size_t alignment;
  bus_size_t boundary;
  bus_addr_t lowaddr;
  bus_addr_t highaddr;
  bus_dma_filter_t *filter;
  void *filterarg;
  bus_size_t maxsize;
  int32_t nsegments;
  bus_size_t maxsegsz;
  uint32_t flags;
  int32_t ref_count;
  int32_t map_count;
  bus_dma_lock_t *lockfunc;
  void *lockfuncarg;
  bus_dma_segment_t *segments;
  bzone *bounce_zone;
};

struct bus_dmamap {
  bpage_list bpages;
  int32_t pagesneeded;
  int32_t pagesreserved;
  bus_dma_tag_t dmat;
  void *buf;  // the load waiting for bounce pages
  bus_size_t buflen;
  bus_dmamap_callback_t *callback;
  void *callback_arg;
  stailq_entry<bus_dmamap> links;
};

namespace {

using dmamap_list = stailq<bus_dmamap, &bus_dmamap::links>;

// bounce_lock guards the zones, their counters and free lists, and the
// waiting and callback lists.
struct mtx bounce_lock;
int total_bpages;
int busdma_zonecount;
bounce_zone_list_t bounce_zone_list;
dmamap_list bounce_map_waitinglist;
dmamap_list bounce_map_callbacklist;

// Stands in for "no map" inside the loads.
struct bus_dmamap nobounce_dmamap;

SYSCTL_NODE(_hw, OID_AUTO, busdma, CTLFLAG_RD, 0, "Busdma parameters");
SYSCTL_INT(_hw_busdma, OID_AUTO, total_bpages, CTLFLAG_RD, &total_bpages, 0, "Total bounce pages");

}  // namespace

// Start-up of the bounce-page state; zone numbers keep counting across
// start-ups so that every zone's statistics node has a name of its own.
extern "C" void init_bounce_pages(void *) {
  total_bpages = 0;
  bounce_zone_list.init();
  bounce_map_waitinglist.init();
  bounce_map_callbacklist.init();
  if (mtx_initialized(&bounce_lock)) mtx_destroy(&bounce_lock);
  mtx_init(&bounce_lock, "bounce pages lock", nullptr, MTX_DEF);
}
SYSINIT(bpages, SI_SUB_LOCK, SI_ORDER_ANY, init_bounce_pages, nullptr);

namespace {

vm_paddr_t top_of_memory() { return ptoa(static_cast<vm_paddr_t>(Maxmem)); }

// Physical address behind va: in the kernel's map, or in a user address
// space when pmap is given.
bus_addr_t phys_of(pmap_t pmap, vm_offset_t va) {
  vm_paddr_t pa = pmap != nullptr ? pmap_extract(pmap, va) : pmap_kextract(va);
  return static_cast<bus_addr_t>(pa);
}

// Whether the tag or one of its ancestors cannot reach paddr.
bool run_filter(bus_dma_tag_t dmat, bus_addr_t paddr) {
  for (; dmat != nullptr; dmat = dmat->parent) {
    bool outside = paddr > dmat->lowaddr && paddr <= dmat->highaddr;
    bool misaligned = dmat->alignment > 1 && (paddr & (dmat->alignment - 1)) != 0;
    if ((outside || misaligned) && (dmat->filter == nullptr || dmat->filter(dmat->filterarg, paddr) != 0))
      return true;
  }
  return false;
}

int ensure_segments(bus_dma_tag_t dmat) {
  if (dmat->segments != nullptr) return 0;
  dmat->segments = static_cast<bus_dma_segment_t *>(
      malloc(sizeof(bus_dma_segment_t) * static_cast<size_t>(dmat->nsegments), M_DEVBUF, M_NOWAIT));
  return dmat->segments == nullptr ? ENOMEM : 0;
}

void add_zone_sysctls(bzone *bz) {
  sysctl_ctx_init(&bz->sysctl_tree);
  bz->sysctl_tree_top = SYSCTL_ADD_NODE(&bz->sysctl_tree, SYSCTL_STATIC_CHILDREN(_hw_busdma), OID_AUTO,
                                        bz->zoneid, CTLFLAG_RD, 0, "");
  if (bz->sysctl_tree_top == nullptr) return;  // the zone works without its statistics
  struct sysctl_oid_list *kids = SYSCTL_CHILDREN(bz->sysctl_tree_top);
  sysctl_ctx_list *ctx = &bz->sysctl_tree;
  SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "total_bpages", CTLFLAG_RD, &bz->total_bpages, 0, "Total bounce pages");
  SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "free_bpages", CTLFLAG_RD, &bz->free_bpages, 0, "Free bounce pages");
  SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "reserved_bpages", CTLFLAG_RD, &bz->reserved_bpages, 0,
                 "Reserved bounce pages");
  SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "active_bpages", CTLFLAG_RD, &bz->active_bpages, 0,
                 "Active bounce pages");
  SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "total_bounced", CTLFLAG_RD, &bz->total_bounced, 0,
                 "Total bounce requests");
  SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "total_deferred", CTLFLAG_RD, &bz->total_deferred, 0,
                 "Total bounce requests that were deferred");
  SYSCTL_ADD_STRING(ctx, kids, OID_AUTO, "lowaddr", CTLFLAG_RD, bz->lowaddrid, 0, "");
  SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "alignment", CTLFLAG_RD, &bz->alignment, 0, "");
  SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "boundary", CTLFLAG_RD, &bz->boundary, 0, "");
}

// Attaches the first zone whose pages suit the tag, or a new one.
int alloc_bounce_zone(bus_dma_tag_t dmat) {
  for (bzone *bz : iterate(bounce_zone_list)) {
    if (dmat->alignment <= bz->alignment && dmat->boundary <= bz->boundary && dmat->lowaddr >= bz->lowaddr) {
      dmat->bounce_zone = bz;
      return 0;
    }
  }
  auto *bz = static_cast<bzone *>(malloc(sizeof(bzone), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (bz == nullptr) return ENOMEM;
  bz->bounce_page_list.init();
  bz->alignment = dmat->alignment;
  bz->boundary = dmat->boundary;
  bz->lowaddr = dmat->lowaddr;
  snprintf(bz->zoneid, sizeof bz->zoneid, "zone%d", busdma_zonecount);
  busdma_zonecount++;
  snprintf(bz->lowaddrid, sizeof bz->lowaddrid, "%#jx", static_cast<uintmax_t>(bz->lowaddr));
  bounce_zone_list.insert_tail(bz);
  dmat->bounce_zone = bz;
  add_zone_sysctls(bz);
  return 0;
}

// Adds up to numpages pages to the tag's zone; returns how many it added.
int alloc_bounce_pages(bus_dma_tag_t dmat, int numpages) {
  bzone *bz = dmat->bounce_zone;
  int count = 0;
  for (; numpages > 0; numpages--) {
    auto *bpage = static_cast<bounce_page *>(malloc(sizeof(bounce_page), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (bpage == nullptr) break;
    void *page = contigmalloc(PAGE_SIZE, M_DEVBUF, M_NOWAIT, 0, bz->lowaddr, PAGE_SIZE, bz->boundary);
    if (page == nullptr) {
      free(bpage, M_DEVBUF);
      break;
    }
    bpage->vaddr = reinterpret_cast<vm_offset_t>(page);
    bpage->busaddr = phys_of(nullptr, bpage->vaddr);
    mtx_guard g(&bounce_lock);
    bz->bounce_page_list.insert_tail(bpage);
    total_bpages++;
    bz->total_bpages++;
    bz->free_bpages++;
    count++;
  }
  return count;
}

// Moves free pages of the zone to the map's reservation; without commit it
// changes nothing unless it can reserve all that is missing. Returns the
// pages still missing. Called with bounce_lock held.
int reserve_bounce_pages(bus_dma_tag_t dmat, bus_dmamap_t map, int commit) {
  bzone *bz = dmat->bounce_zone;
  int missing = map->pagesneeded - map->pagesreserved;
  int pages = bz->free_bpages < missing ? bz->free_bpages : missing;
  if (commit == 0 && map->pagesreserved + pages < map->pagesneeded) return missing - pages;
  bz->free_bpages -= pages;
  bz->reserved_bpages += pages;
  map->pagesreserved += pages;
  return map->pagesneeded - map->pagesreserved;
}

bus_addr_t add_bounce_page(bus_dma_tag_t dmat, bus_dmamap_t map, vm_offset_t vaddr, bus_size_t size) {
  bzone *bz = dmat->bounce_zone;
  if (map->pagesneeded == 0) panic("add_bounce_page: map doesn't need any pages");
  map->pagesneeded--;
  if (map->pagesreserved == 0) panic("add_bounce_page: map doesn't need any pages");
  map->pagesreserved--;
  bounce_page *bpage;
  {
    mtx_guard g(&bounce_lock);
    bpage = bz->bounce_page_list.first();
    if (bpage == nullptr) panic("add_bounce_page: free page list is empty");
    bz->bounce_page_list.remove_head();
    bz->reserved_bpages--;
    bz->active_bpages++;
  }
  bpage->datavaddr = vaddr;
  bpage->datacount = size;
  map->bpages.insert_tail(bpage);
  return bpage->busaddr;
}

void free_bounce_page(bus_dma_tag_t dmat, bounce_page *bpage) {
  bzone *bz = dmat->bounce_zone;
  bpage->datavaddr = 0;
  bpage->datacount = 0;
  mtx_guard g(&bounce_lock);
  bz->bounce_page_list.insert_head(bpage);
  bz->free_bpages++;
  bz->active_bpages--;
  bus_dmamap_t map = bounce_map_waitinglist.first();
  if (map != nullptr && reserve_bounce_pages(map->dmat, map, 1) == 0) {
    bounce_map_waitinglist.remove_head();
    bounce_map_callbacklist.insert_tail(map);
    busdma_swi_pending = 1;
    bz->total_deferred++;
    if (vm_ih != nullptr) swi_sched(vm_ih, 0);
  }
}

// The common step of every load: appends the segments of buf to segs,
// continuing at index *segp after the physical address *lastaddrp.
int load_buffer(bus_dma_tag_t dmat, bus_dmamap_t map, void *buf, bus_size_t buflen, pmap_t pmap, int flags,
                bus_addr_t *lastaddrp, bus_dma_segment_t *segs, int *segp, int first) {
  if (map == nullptr) map = &nobounce_dmamap;
  bool needbounce = false;
  if (map != &nobounce_dmamap && map->pagesneeded == 0 && (dmat->flags & DMA_COULD_BOUNCE)) {
    vm_offset_t vaddr = trunc_page(reinterpret_cast<vm_offset_t>(buf));
    vm_offset_t vendaddr = reinterpret_cast<vm_offset_t>(buf) + buflen;
    for (; vaddr < vendaddr; vaddr += PAGE_SIZE) {
      if (run_filter(dmat, phys_of(pmap, vaddr))) {
        needbounce = true;
        map->pagesneeded++;
      }
    }
  }

  if (map->pagesneeded != 0) {
    mtx_guard g(&bounce_lock);
    if (flags & DMA_NOWAIT) {
      if (reserve_bounce_pages(dmat, map, 0) != 0) {
        map->pagesneeded = 0;  // nothing was reserved: the next load counts afresh
        return ENOMEM;
      }
    } else if (reserve_bounce_pages(dmat, map, 1) != 0) {
      map->dmat = dmat;
      map->buf = buf;
      map->buflen = buflen;
      bounce_map_waitinglist.insert_tail(map);
      return EINPROGRESS;
    }
  }

  vm_offset_t vaddr = reinterpret_cast<vm_offset_t>(buf);
  bus_addr_t lastaddr = *lastaddrp;
  bus_addr_t bmask = ~(dmat->boundary - 1);
  int seg = *segp;
  while (buflen > 0) {
    bus_addr_t curaddr = phys_of(pmap, vaddr);
    bus_size_t sgsize = PAGE_SIZE - (curaddr & PAGE_MASK);
    if (buflen < sgsize) sgsize = buflen;
    if (dmat->boundary > 0) {
      bus_addr_t baddr = (curaddr + dmat->boundary) & bmask;
      if (sgsize > baddr - curaddr) sgsize = baddr - curaddr;
    }
    if (map->pagesneeded != 0 && run_filter(dmat, curaddr)) curaddr = add_bounce_page(dmat, map, vaddr, sgsize);

    if (first) {
      segs[seg].ds_addr = curaddr;
      segs[seg].ds_len = sgsize;
      first = 0;
    } else if (!needbounce && curaddr == lastaddr && segs[seg].ds_len + sgsize <= dmat->maxsegsz &&
               (dmat->boundary == 0 || (segs[seg].ds_addr & bmask) == (curaddr & bmask))) {
      segs[seg].ds_len += sgsize;
    } else {
      if (++seg >= dmat->nsegments) break;
      segs[seg].ds_addr = curaddr;
      segs[seg].ds_len = sgsize;
    }
    lastaddr = curaddr + sgsize;
    vaddr += sgsize;
    buflen -= sgsize;
  }
  *segp = seg;
  *lastaddrp = lastaddr;
  return buflen != 0 ? EFBIG : 0;
}

}  // namespace

int busdma_swi_pending;

extern "C" void busdma_lock_mutex(void *arg, int op) {
  auto *m = static_cast<struct mtx *>(arg);
  switch (op) {
    case BUS_DMA_LOCK:
      mtx_lock(m);
      break;
    case BUS_DMA_UNLOCK:
      mtx_unlock(m);
      break;
    default:
      panic("Unknown operation 0x%x for busdma_lock_mutex!", op);
  }
}

extern "C" void dflt_lock(void *, int) { panic("driver error: busdma dflt_lock called"); }

extern "C" int bus_dma_tag_create(bus_dma_tag_t parent, bus_size_t alignment, bus_size_t boundary,
                                  bus_addr_t lowaddr, bus_addr_t highaddr, bus_dma_filter_t *filter,
                                  void *filterarg, bus_size_t maxsize, int nsegments, bus_size_t maxsegsz,
                                  int flags, bus_dma_lock_t *lockfunc, void *lockfuncarg, bus_dma_tag_t *dmat) {
  if (boundary != 0 && boundary < maxsegsz) maxsegsz = boundary;
  *dmat = nullptr;
  auto *newtag = static_cast<bus_dma_tag_t>(malloc(sizeof(struct bus_dma_tag), M_DEVBUF, M_ZERO | M_NOWAIT));
  if (newtag == nullptr) return ENOMEM;
  newtag->parent = parent;
  newtag->alignment = alignment;
  newtag->boundary = boundary;
  newtag->lowaddr = lowaddr | PAGE_MASK;
  newtag->highaddr = highaddr | PAGE_MASK;
  newtag->filter = filter;
  newtag->filterarg = filterarg;
  newtag->maxsize = maxsize;
  newtag->nsegments = nsegments;
  newtag->maxsegsz = maxsegsz;
  newtag->flags = static_cast<uint32_t>(flags);
  newtag->ref_count = 1;
  newtag->map_count = 0;
  newtag->lockfunc = lockfunc != nullptr ? lockfunc : dflt_lock;
  newtag->lockfuncarg = lockfunc != nullptr ? lockfuncarg : nullptr;

  if (parent != nullptr) {
    if (parent->lowaddr < newtag->lowaddr) newtag->lowaddr = parent->lowaddr;
    if (parent->highaddr > newtag->highaddr) newtag->highaddr = parent->highaddr;
    if (newtag->boundary == 0)
      newtag->boundary = parent->boundary;
    else if (parent->boundary != 0 && parent->boundary < newtag->boundary)
      newtag->boundary = parent->boundary;
    if (newtag->filter == nullptr) {
      // The parent adds no test of its own: its limits are merged above.
      newtag->filter = parent->filter;
      newtag->filterarg = parent->filterarg;
      newtag->parent = parent->parent;
    }
  }

  if (newtag->lowaddr < top_of_memory() || newtag->alignment > 1) newtag->flags |= DMA_COULD_BOUNCE;

  int error = 0;
  if ((newtag->flags & DMA_COULD_BOUNCE) && (flags & DMA_ALLOCATE_NOW)) {
    error = alloc_bounce_zone(newtag);
    if (error == 0) {
      bzone *bz = newtag->bounce_zone;
      if (ptoa(static_cast<vm_paddr_t>(bz->total_bpages)) < maxsize) {
        int pages = static_cast<int>(atop(static_cast<vm_paddr_t>(maxsize))) - bz->total_bpages;
        if (alloc_bounce_pages(newtag, pages) < pages) error = ENOMEM;
      }
      if (error == 0) newtag->flags |= DMA_MIN_ALLOC_DONE;
    }
  }
  if (error != 0) {
    free(newtag, M_DEVBUF);
    return error;
  }
  // Only a tag that exists holds a reference on its parent.
  if (newtag->parent != nullptr) newtag->parent->ref_count++;
  *dmat = newtag;
  return 0;
}

extern "C" int bus_dma_tag_destroy(bus_dma_tag_t dmat) {
  if (dmat == nullptr) return 0;
  if (dmat->map_count != 0) return EBUSY;
  while (dmat != nullptr) {
    bus_dma_tag_t parent = dmat->parent;
    if (--dmat->ref_count != 0) break;
    if (dmat->segments != nullptr) free(dmat->segments, M_DEVBUF);
    free(dmat, M_DEVBUF);
    dmat = parent;
  }
  return 0;
}

extern "C" int bus_dmamap_create(bus_dma_tag_t dmat, int, bus_dmamap_t *mapp) {
  *mapp = nullptr;
  if (ensure_segments(dmat) != 0) return ENOMEM;
  if ((dmat->flags & DMA_COULD_BOUNCE) == 0) {
    dmat->map_count++;
    return 0;
  }
  if (dmat->bounce_zone == nullptr) {
    int error = alloc_bounce_zone(dmat);
    if (error != 0) return error;
  }
  bzone *bz = dmat->bounce_zone;
  auto *map = static_cast<bus_dmamap_t>(malloc(sizeof(struct bus_dmamap), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (map == nullptr) return ENOMEM;
  map->bpages.init();

  long maxpages = kMaxBouncePages;
  if (dmat->alignment <= 1) {
    long reachable = Maxmem - static_cast<long>(atop(static_cast<vm_paddr_t>(dmat->lowaddr)));
    if (reachable < maxpages) maxpages = reachable;
  }
  int error = 0;
  bool min_done = (dmat->flags & DMA_MIN_ALLOC_DONE) != 0;
  if (!min_done || (dmat->map_count > 0 && bz->total_bpages < maxpages)) {
    long pages = static_cast<long>(atop(static_cast<vm_paddr_t>(dmat->maxsize)));
    if (pages < 1) pages = 1;
    if (pages > maxpages - bz->total_bpages) pages = maxpages - bz->total_bpages;
    if (pages < 1) pages = 1;
    if (alloc_bounce_pages(dmat, static_cast<int>(pages)) < pages) error = ENOMEM;
    if (!min_done) {
      if (error == 0) dmat->flags |= DMA_MIN_ALLOC_DONE;
    } else {
      error = 0;  // the tag already has its minimum: the map works with what exists
    }
  }
  if (error != 0) {
    free(map, M_DEVBUF);
    return error;
  }
  dmat->map_count++;
  *mapp = map;
  return 0;
}

extern "C" int bus_dmamap_destroy(bus_dma_tag_t dmat, bus_dmamap_t map) {
  if (map != nullptr && map != &nobounce_dmamap) {
    if (!map->bpages.empty()) return EBUSY;
    free(map, M_DEVBUF);
  }
  dmat->map_count--;
  return 0;
}

namespace {
// Small memory that every device reaches comes from malloc; the rest is
// physically contiguous inside the tag's window.
bool dmamem_from_malloc(bus_dma_tag_t dmat) {
  return dmat->maxsize <= PAGE_SIZE && dmat->lowaddr >= top_of_memory();
}
}  // namespace

extern "C" int bus_dmamem_alloc(bus_dma_tag_t dmat, void **vaddr, int flags, bus_dmamap_t *mapp) {
  int mflags = (flags & DMA_NOWAIT) ? M_NOWAIT : M_WAITOK;
  if (flags & DMA_ZERO_FILL) mflags |= M_ZERO;
  *mapp = nullptr;
  *vaddr = nullptr;
  if (ensure_segments(dmat) != 0) return ENOMEM;
  if (dmamem_from_malloc(dmat))
    *vaddr = malloc(dmat->maxsize, M_DEVBUF, mflags);
  else
    *vaddr = contigmalloc(dmat->maxsize, M_DEVBUF, mflags, 0, dmat->lowaddr,
                          dmat->alignment != 0 ? dmat->alignment : 1, dmat->boundary);
  return *vaddr == nullptr ? ENOMEM : 0;
}

extern "C" void bus_dmamem_free(bus_dma_tag_t dmat, void *vaddr, bus_dmamap_t map) {
  if (map != nullptr) panic("bus_dmamem_free: Invalid map freed\n");
  if (dmamem_from_malloc(dmat))
    free(vaddr, M_DEVBUF);
  else
    contigfree(vaddr, dmat->maxsize, M_DEVBUF);
}

extern "C" int bus_dmamap_load(bus_dma_tag_t dmat, bus_dmamap_t map, void *buf, bus_size_t buflen,
                               bus_dmamap_callback_t *callback, void *callback_arg, int flags) {
  if (map != nullptr) {
    map->callback = callback;
    map->callback_arg = callback_arg;
  }
  if (ensure_segments(dmat) != 0) {
    callback(callback_arg, nullptr, 0, ENOMEM);
    return 0;
  }
  bus_addr_t lastaddr = 0;
  int nsegs = 0;
  int error = load_buffer(dmat, map, buf, buflen, nullptr, flags, &lastaddr, dmat->segments, &nsegs, 1);
  if (error == EINPROGRESS) return error;
  if (error != 0)
    callback(callback_arg, dmat->segments, 0, error);
  else
    callback(callback_arg, dmat->segments, nsegs + 1, 0);
  return 0;
}

namespace {
// Loads every mbuf of a chain with data into segs; mbuf loads never wait.
int load_mbuf_chain(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m0, bus_dma_segment_t *segs, int *nsegs,
                    int flags) {
  if (m0->m_pkthdr.len < 0 || static_cast<bus_size_t>(m0->m_pkthdr.len) > dmat->maxsize) return EINVAL;
  int error = 0;
  int first = 1;
  bus_addr_t lastaddr = 0;
  for (struct mbuf *m = m0; m != nullptr && error == 0; m = m->m_next) {
    if (m->m_len <= 0) continue;
    error = load_buffer(dmat, map, m->m_data, static_cast<bus_size_t>(m->m_len), nullptr, flags | DMA_NOWAIT,
                        &lastaddr, segs, nsegs, first);
    first = 0;
  }
  return error;
}
}  // namespace

extern "C" int bus_dmamap_load_mbuf(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m0,
                                    bus_dmamap_callback2_t *callback, void *callback_arg, int flags) {
  int nsegs = 0;
  int error = ensure_segments(dmat);
  if (error == 0) error = load_mbuf_chain(dmat, map, m0, dmat->segments, &nsegs, flags);
  if (error != 0)
    callback(callback_arg, dmat->segments, 0, 0, error);
  else
    callback(callback_arg, dmat->segments, nsegs + 1, static_cast<bus_size_t>(m0->m_pkthdr.len), 0);
  return error;
}

extern "C" int bus_dmamap_load_mbuf_sg(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m0,
                                       bus_dma_segment_t *segs, int *nsegs, int flags) {
  *nsegs = 0;
  int error = load_mbuf_chain(dmat, map, m0, segs, nsegs, flags);
  ++*nsegs;
  return error;
}

extern "C" int bus_dmamap_load_uio(bus_dma_tag_t dmat, bus_dmamap_t map, struct uio *uio,
                                   bus_dmamap_callback2_t *callback, void *callback_arg, int flags) {
  flags |= DMA_NOWAIT;
  pmap_t pmap = nullptr;
  if (uio->space == SEG_USER) {
    KASSERT(uio->td != nullptr, ("bus_dmamap_load_uio: USERSPACE but no proc"));
    pmap = &uio->td->td_proc->p_vmspace->vm_pmap;
  }
  int error = ensure_segments(dmat);
  int nsegs = 0;
  int first = 1;
  bus_addr_t lastaddr = 0;
  int32_t resid = uio->remaining;
  for (int i = 0; error == 0 && i < uio->vector_count && resid > 0; i++) {
    bus_size_t minlen = static_cast<bus_size_t>(resid) < uio->vectors[i].len ? static_cast<bus_size_t>(resid)
                                                                              : uio->vectors[i].len;
    if (minlen == 0) continue;
    error = load_buffer(dmat, map, uio->vectors[i].base, minlen, pmap, flags, &lastaddr, dmat->segments, &nsegs,
                        first);
    first = 0;
    resid -= static_cast<int32_t>(minlen);
  }
  if (error != 0)
    callback(callback_arg, dmat->segments, 0, 0, error);
  else
    callback(callback_arg, dmat->segments, nsegs + 1, static_cast<bus_size_t>(uio->remaining), 0);
  return error;
}

extern "C" void _bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t map) {
  if (map == nullptr || map == &nobounce_dmamap) return;
  while (bounce_page *bpage = map->bpages.first()) {
    map->bpages.remove_head();
    free_bounce_page(dmat, bpage);
  }
  // A load that stopped short (too many segments) leaves pages reserved
  // that it never took: they go back to the zone, unless the map is still
  // waiting for its pages.
  mtx_guard g(&bounce_lock);
  if (map->pagesreserved == 0) {
    map->pagesneeded = 0;
    return;
  }
  for (bus_dmamap_t w : iterate(bounce_map_waitinglist))
    if (w == map) return;
  for (bus_dmamap_t w : iterate(bounce_map_callbacklist))
    if (w == map) return;
  bzone *bz = dmat->bounce_zone;
  bz->reserved_bpages -= map->pagesreserved;
  bz->free_bpages += map->pagesreserved;
  map->pagesreserved = 0;
  map->pagesneeded = 0;
}

extern "C" void _bus_dmamap_sync(bus_dma_tag_t dmat, bus_dmamap_t map, int op) {
  if (map == nullptr || map == &nobounce_dmamap || map->bpages.empty()) return;
  dmat->bounce_zone->total_bounced++;
  if (op & DMA_SYNC_PRE_WRITE) {
    for (bounce_page *bp : iterate(map->bpages))
      bcopy(reinterpret_cast<void *>(bp->datavaddr), reinterpret_cast<void *>(bp->vaddr), bp->datacount);
  } else if (op & DMA_SYNC_POST_READ) {
    for (bounce_page *bp : iterate(map->bpages))
      bcopy(reinterpret_cast<void *>(bp->vaddr), reinterpret_cast<void *>(bp->datavaddr), bp->datacount);
  }
}

extern "C" void busdma_swi(void) {
  mtx_lock(&bounce_lock);
  while (bus_dmamap_t map = bounce_map_callbacklist.first()) {
    bounce_map_callbacklist.remove_head();
    mtx_unlock(&bounce_lock);
    bus_dma_tag_t dmat = map->dmat;
    dmat->lockfunc(dmat->lockfuncarg, BUS_DMA_LOCK);
    (void)bus_dmamap_load(map->dmat, map, map->buf, map->buflen, map->callback, map->callback_arg, 0);
    dmat->lockfunc(dmat->lockfuncarg, BUS_DMA_UNLOCK);
    mtx_lock(&bounce_lock);
  }
  busdma_swi_pending = 0;
  mtx_unlock(&bounce_lock);
}
