#pragma once
// Mbuf page pools: DMA pages cut into equal chunks that a driver hands to
// its card, gets back by a small handle and passes up as mbuf storage.

#include "machine/bus_dma.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/types.h"

MALLOC_DECLARE(M_MBPOOL);

#define MBPOOL_MAX_PAGES 16383   // page numbers are 14 bits
#define MBPOOL_MAX_PERPAGE 512   // chunk numbers are 9 bits

struct mbpool_page {
  bus_dmamap_t map;
  bus_addr_t phy;
  void *va;
};

struct mbpool {
  const char *mpl_name;
  bus_dma_tag_t mpl_dmatag;
  uint32_t mpl_maxpages;
  uint32_t mpl_pagesize;
  uint32_t mpl_chunksize;
  struct mtx mpl_lock;  // guards the free list, the page table's growth and the trailer bits
  void *mpl_freelist;   // free chunks, linked through their first word
  uint32_t mpl_npages;
  uint32_t mpl_perpage;
  struct mbpool_page mpl_pages[];  // mpl_maxpages entries
};

__BEGIN_DECLS
[[nodiscard]] int mbp_create(struct mbpool **pp, const char *name, bus_dma_tag_t dmat, u_int max_pages,
                             size_t page_size, size_t chunk_size);
void mbp_destroy(struct mbpool *p);
void *mbp_alloc(struct mbpool *p, bus_addr_t *pa, uint32_t *handle);
void mbp_free(struct mbpool *p, void *chunk);
void mbp_ext_free(void *chunk, void *pool);
void mbp_card_free(struct mbpool *p);
void mbp_count(struct mbpool *p, u_int *used, u_int *card, u_int *free);
void *mbp_get(struct mbpool *p, uint32_t handle);
void *mbp_get_keep(struct mbpool *p, uint32_t handle);
void mbp_sync(struct mbpool *p, uint32_t handle, bus_addr_t off, bus_size_t len, u_int op);
void mbp_callback(void *arg, bus_dma_segment_t *segs, int nseg, int error);
__END_DECLS
