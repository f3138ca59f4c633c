// Mbuf page pools. Pages of DMA memory are allocated on demand and cut into
// chunks; each chunk carries a trailer in its last four bytes with its
// number, its page and whether it is in use and on the card, so that a
// handle or a chunk address leads back to its state.

#include "sys/mbpool.h"

#include "sys/errno.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_MBPOOL, "mbpools", "mbuf pools");

namespace {

constexpr uint16_t kPageMask = 0x3fff;
constexpr uint16_t kInUse = 0x4000;
constexpr uint16_t kOnCard = 0x8000;
constexpr uint32_t kChunkMask = 0x1ff;

struct trailer {
  uint16_t chunk;
  uint16_t page;  // page number, kInUse, kOnCard
};
static_assert(sizeof(trailer) == 4);

trailer *trailer_of(const struct mbpool *p, void *chunk) {
  return reinterpret_cast<trailer *>(static_cast<uint8_t *>(chunk) + p->mpl_chunksize - sizeof(trailer));
}

void *chunk_at(const struct mbpool *p, uint32_t page, uint32_t chunk) {
  return static_cast<uint8_t *>(p->mpl_pages[page].va) + chunk * p->mpl_chunksize;
}

void push_free(struct mbpool *p, void *chunk) {
  *static_cast<void **>(chunk) = p->mpl_freelist;
  p->mpl_freelist = chunk;
}

// Adds a page to the pool; the caller holds mpl_lock.
void alloc_page(struct mbpool *p) {
  if (p->mpl_npages == p->mpl_maxpages) return;
  struct mbpool_page *pg = &p->mpl_pages[p->mpl_npages];
  if (bus_dmamem_alloc(p->mpl_dmatag, &pg->va, DMA_NOWAIT, &pg->map) != 0) {
    *pg = {};
    return;
  }
  if (bus_dmamap_load(p->mpl_dmatag, pg->map, pg->va, p->mpl_pagesize, mbp_callback, &pg->phy, DMA_NOWAIT) != 0) {
    bus_dmamem_free(p->mpl_dmatag, pg->va, pg->map);
    *pg = {};
    return;
  }
  for (uint32_t i = 0; i < p->mpl_perpage; i++) {
    void *c = chunk_at(p, p->mpl_npages, i);
    trailer *t = trailer_of(p, c);
    t->chunk = static_cast<uint16_t>(i);
    t->page = static_cast<uint16_t>(p->mpl_npages);
    push_free(p, c);
  }
  p->mpl_npages++;
}

}  // namespace

extern "C" int mbp_create(struct mbpool **pp, const char *name, bus_dma_tag_t dmat, u_int max_pages,
                          size_t page_size, size_t chunk_size) {
  if (max_pages > MBPOOL_MAX_PAGES || chunk_size == 0) return EINVAL;
  size_t perpage = page_size / chunk_size;
  if (perpage == 0 || perpage > MBPOOL_MAX_PERPAGE) return EINVAL;
  // A free chunk holds its list link and its trailer side by side.
  if (chunk_size < sizeof(void *) + sizeof(trailer)) return EINVAL;
  auto *p = static_cast<struct mbpool *>(
      malloc(sizeof(struct mbpool) + max_pages * sizeof(struct mbpool_page), M_MBPOOL, M_WAITOK | M_ZERO));
  p->mpl_name = name;
  p->mpl_dmatag = dmat;
  p->mpl_maxpages = max_pages;
  p->mpl_pagesize = static_cast<uint32_t>(page_size);
  p->mpl_chunksize = static_cast<uint32_t>(chunk_size);
  p->mpl_perpage = static_cast<uint32_t>(perpage);
  mtx_init(&p->mpl_lock, name, nullptr, MTX_DEF);
  *pp = p;
  return 0;
}

extern "C" void mbp_destroy(struct mbpool *p) {
  for (uint32_t i = 0; i < p->mpl_npages; i++) {
    struct mbpool_page *pg = &p->mpl_pages[i];
    if (pg->map != nullptr) bus_dmamap_unload(p->mpl_dmatag, pg->map);
    bus_dmamem_free(p->mpl_dmatag, pg->va, pg->map);
  }
  mtx_destroy(&p->mpl_lock);
  free(p, M_MBPOOL);
}

extern "C" void *mbp_alloc(struct mbpool *p, bus_addr_t *pa, uint32_t *handle) {
  void *c;
  {
    mtx_guard g(&p->mpl_lock);
    if (p->mpl_freelist == nullptr) alloc_page(p);
    c = p->mpl_freelist;
    if (c == nullptr) return nullptr;
    p->mpl_freelist = *static_cast<void **>(c);
  }
  trailer *t = trailer_of(p, c);
  uint32_t page = t->page & kPageMask;
  *pa = p->mpl_pages[page].phy + t->chunk * p->mpl_chunksize;
  *handle = page << 16 | static_cast<uint32_t>(t->chunk) << 7;
  t->page |= kInUse | kOnCard;
  return c;
}

extern "C" void mbp_free(struct mbpool *p, void *chunk) {
  mtx_guard g(&p->mpl_lock);
  trailer_of(p, chunk)->page &= static_cast<uint16_t>(~(kInUse | kOnCard));
  push_free(p, chunk);
}

extern "C" void mbp_ext_free(void *chunk, void *pool) { mbp_free(static_cast<struct mbpool *>(pool), chunk); }

extern "C" void mbp_card_free(struct mbpool *p) {
  mtx_guard g(&p->mpl_lock);
  for (uint32_t i = 0; i < p->mpl_npages; i++)
    for (uint32_t j = 0; j < p->mpl_perpage; j++) {
      void *c = chunk_at(p, i, j);
      trailer *t = trailer_of(p, c);
      if (t->page & kOnCard) {
        t->page &= static_cast<uint16_t>(~(kInUse | kOnCard));
        push_free(p, c);
      }
    }
}

extern "C" void mbp_count(struct mbpool *p, u_int *used, u_int *card, u_int *free) {
  *used = *card = *free = 0;
  for (uint32_t i = 0; i < p->mpl_npages; i++)
    for (uint32_t j = 0; j < p->mpl_perpage; j++) {
      const trailer *t = trailer_of(p, chunk_at(p, i, j));
      if (t->page & kInUse) (*used)++;
      if (t->page & kOnCard) (*card)++;
    }
  mtx_guard g(&p->mpl_lock);
  for (void *c = p->mpl_freelist; c != nullptr; c = *static_cast<void **>(c)) (*free)++;
}

extern "C" void *mbp_get_keep(struct mbpool *p, uint32_t handle) {
  return chunk_at(p, (handle >> 16) & kPageMask, (handle >> 7) & kChunkMask);
}

extern "C" void *mbp_get(struct mbpool *p, uint32_t handle) {
  void *c = mbp_get_keep(p, handle);
  trailer_of(p, c)->page &= static_cast<uint16_t>(~kOnCard);
  return c;
}

extern "C" void mbp_sync(struct mbpool *, uint32_t, bus_addr_t, bus_size_t, u_int) {}

extern "C" void mbp_callback(void *arg, bus_dma_segment_t *segs, int, int error) {
  if (error == 0) *static_cast<bus_addr_t *>(arg) = segs[0].ds_addr;
}
