#pragma once
// DMA tags, maps and segments: how a driver describes what its DMA engine
// can reach and gets physical segments for the buffers it hands over.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct uio;
struct mtx;

typedef uint32_t bus_addr_t;
typedef uint32_t bus_size_t;

#define BUS_SPACE_MAXADDR_24BIT 0x00ffffffu
#define BUS_SPACE_MAXADDR_32BIT 0xffffffffu
#define BUS_SPACE_MAXADDR 0xffffffffu
#define BUS_SPACE_MAXSIZE_24BIT 0x00ffffffu
#define BUS_SPACE_MAXSIZE_32BIT 0xffffffffu
#define BUS_SPACE_MAXSIZE 0xffffffffu

// Flags of tag creation, map creation, memory allocation and loads.
#define DMA_NOWAIT 0x01
#define DMA_ALLOCATE_NOW 0x02  // reserve the tag's bounce pages at creation
#define DMA_ZERO_FILL 0x08
// Tag state.
#define DMA_COULD_BOUNCE 0x40
#define DMA_MIN_ALLOC_DONE 0x80

// Sync operations.
#define DMA_SYNC_PRE_READ 0x1
#define DMA_SYNC_POST_READ 0x2
#define DMA_SYNC_PRE_WRITE 0x4
#define DMA_SYNC_POST_WRITE 0x8

// Operations of a tag's lock function.
enum bus_dma_lock_op_t : int { BUS_DMA_LOCK = 1, BUS_DMA_UNLOCK = 2 };

struct bus_dma_segment {
  bus_addr_t ds_addr;
  bus_size_t ds_len;
};
static_assert(sizeof(struct bus_dma_segment) == 8);
typedef struct bus_dma_segment bus_dma_segment_t;

typedef struct bus_dma_tag *bus_dma_tag_t;
typedef struct bus_dmamap *bus_dmamap_t;

// Non-zero when the device cannot reach paddr and it must be bounced.
typedef int bus_dma_filter_t(void *arg, bus_addr_t paddr);
typedef void bus_dma_lock_t(void *arg, int op);
typedef void bus_dmamap_callback_t(void *arg, bus_dma_segment_t *segs, int nseg, int error);
typedef void bus_dmamap_callback2_t(void *arg, bus_dma_segment_t *segs, int nseg, bus_size_t mapsize,
                                    int error);

__BEGIN_DECLS
extern int busdma_swi_pending;

[[nodiscard]] int bus_dma_tag_create(bus_dma_tag_t parent, bus_size_t alignment, bus_size_t boundary,
                                     bus_addr_t lowaddr, bus_addr_t highaddr, bus_dma_filter_t *filter,
                                     void *filterarg, bus_size_t maxsize, int nsegments,
                                     bus_size_t maxsegsz, int flags, bus_dma_lock_t *lockfunc,
                                     void *lockfuncarg, bus_dma_tag_t *dmat);
[[nodiscard]] int bus_dma_tag_destroy(bus_dma_tag_t dmat);

[[nodiscard]] int bus_dmamap_create(bus_dma_tag_t dmat, int flags, bus_dmamap_t *mapp);
[[nodiscard]] int bus_dmamap_destroy(bus_dma_tag_t dmat, bus_dmamap_t map);

[[nodiscard]] int bus_dmamem_alloc(bus_dma_tag_t dmat, void **vaddr, int flags, bus_dmamap_t *mapp);
void bus_dmamem_free(bus_dma_tag_t dmat, void *vaddr, bus_dmamap_t map);

int bus_dmamap_load(bus_dma_tag_t dmat, bus_dmamap_t map, void *buf, bus_size_t buflen,
                    bus_dmamap_callback_t *callback, void *callback_arg, int flags);
int bus_dmamap_load_mbuf(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m0,
                         bus_dmamap_callback2_t *callback, void *callback_arg, int flags);
int bus_dmamap_load_mbuf_sg(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m0, bus_dma_segment_t *segs,
                            int *nsegs, int flags);
int bus_dmamap_load_uio(bus_dma_tag_t dmat, bus_dmamap_t map, struct uio *uio,
                        bus_dmamap_callback2_t *callback, void *callback_arg, int flags);
void _bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t map);
void _bus_dmamap_sync(bus_dma_tag_t dmat, bus_dmamap_t map, int op);

// An empty map (nullptr, the map of a tag that cannot bounce) holds nothing
// to release or copy.
#define bus_dmamap_unload(dmat, map) _bus_dmamap_unload(dmat, map)
#define bus_dmamap_sync(dmat, map, op) _bus_dmamap_sync(dmat, map, op)

// The stock lock function over a driver's mutex, and the default for tags
// whose loads the driver promises never to defer.
void busdma_lock_mutex(void *arg, int op);
void dflt_lock(void *arg, int op);

// Finishes loads that waited for bounce pages; run by the VM software
// interrupt while busdma_swi_pending is set.
void busdma_swi(void);
__END_DECLS
