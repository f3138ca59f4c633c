// Bus DMA for the PRO/1000 tests (ld --wrap): buffers stay on the host
// heap, and every load gives each buffer bus addresses of its own (the low
// 12 bits those of its host address, as physical memory would) that the
// board's controller model turns back into host memory.
#include "em_dma.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "board_em.h"
#include "board_fxp.h"
#include "board_yk.h"
#include "machine/bus_dma.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

// Every load enters its buffer in one table keyed by bus address, and the controller models
// resolve the addresses they are given through that same table. The map records which entries a
// load made, and unloading erases exactly those, so the table's size is also the count of live
// segments. State is global to the test program: table, next address and failure counter are
// shared by all tags. use() has to run before a model does DMA, because it installs the lookup.
struct region {
  uint8_t *p;
  uint32_t len;
};
std::map<uint32_t, region> regions;
constexpr uint32_t kFirst = 0x10000000, kLast = 0xE0000000;
uint32_t next_page = kFirst;
int loads_to_fail;

// Gives a buffer whole bus pages plus one page that belongs to nobody, so running past its end
// finds no neighbour. For offset 0xF80 and length 0x100 the sum 0x1080 rounds up to 0x2000, and
// the span becomes 0x3000.
uint32_t map_region(void *p, uint32_t len) {
  const uint32_t off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & 0xFFF);
  const uint32_t span = ((off + len + 0xFFF) & ~0xFFFu) + 0x1000;
  if (next_page + span > kLast) next_page = kFirst;
  const uint32_t at = next_page + off;
  next_page += span;
  regions[at] = {static_cast<uint8_t *>(p), len};
  return at;
}

// Stepping back from upper_bound gives the region with the highest start not above pa. The whole
// range must lie inside that one region; otherwise the result is null.
void *bus_memory(uint64_t pa, size_t len) {
  auto it = regions.upper_bound(static_cast<uint32_t>(pa));
  if (it == regions.begin()) return nullptr;
  --it;
  if (pa + len > static_cast<uint64_t>(it->first) + it->second.len) return nullptr;
  return it->second.p + (pa - it->first);
}

// Both load functions draw on this counter. With 2 set, the first load passes and leaves 1, the
// second fails and leaves 0, and later loads pass again.
bool fail_this_load() { return loads_to_fail > 0 && --loads_to_fail == 0; }

}  // namespace

struct bus_dma_tag {
  bus_size_t maxsize;
  int nsegments;
};
struct bus_dmamap {
  std::vector<uint32_t> at;
};

namespace em_dma {

void use() {
  board_em_dma = bus_memory;
  board_fxp_dma = bus_memory;
  board_yk_dma = bus_memory;
}
size_t mapped() { return regions.size(); }
void fail_load(int nth) { loads_to_fail = nth; }

}  // namespace em_dma

extern "C" {
int __wrap_bus_dma_tag_create(bus_dma_tag_t, bus_size_t, bus_size_t, bus_addr_t, bus_addr_t, bus_dma_filter_t *,
                              void *, bus_size_t maxsize, int nsegments, bus_size_t, int, bus_dma_lock_t *, void *,
                              bus_dma_tag_t *tag) {
  *tag = new bus_dma_tag{maxsize, nsegments};
  return 0;
}
int __wrap_bus_dma_tag_destroy(bus_dma_tag_t tag) {
  delete tag;
  return 0;
}
int __wrap_bus_dmamem_alloc(bus_dma_tag_t tag, void **vaddr, int, bus_dmamap_t *map) {
  // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 4096.
  const size_t size = (tag->maxsize + 4095) & ~size_t{4095};
  *vaddr = aligned_alloc(4096, size);
  memset(*vaddr, 0, size);
  *map = new bus_dmamap{};
  return 0;
}
void __wrap_bus_dmamem_free(bus_dma_tag_t, void *vaddr, bus_dmamap_t map) {
  std::free(vaddr);
  delete map;
}
int __wrap_bus_dmamap_create(bus_dma_tag_t, int, bus_dmamap_t *map) {
  *map = new bus_dmamap{};
  return 0;
}
int __wrap_bus_dmamap_destroy(bus_dma_tag_t, bus_dmamap_t map) {
  delete map;
  return 0;
}
int __wrap_bus_dmamap_load(bus_dma_tag_t, bus_dmamap_t map, void *buf, bus_size_t len, bus_dmamap_callback_t *cb,
                           void *arg, int) {
  if (fail_this_load()) return ENOMEM;
  map->at.push_back(map_region(buf, len));
  bus_dma_segment_t seg = {map->at.back(), len};
  // The callback runs before the load returns, so nothing is ever deferred.
  cb(arg, &seg, 1, 0);
  return 0;
}
int __wrap_bus_dmamap_load_mbuf_sg(bus_dma_tag_t tag, bus_dmamap_t map, struct mbuf *m0, bus_dma_segment_t *segs,
                                   int *nsegs, int) {
  *nsegs = 0;
  if (fail_this_load()) return ENOMEM;
  if (m0->m_pkthdr.len < 0 || static_cast<bus_size_t>(m0->m_pkthdr.len) > tag->maxsize) return EINVAL;
  for (struct mbuf *m = m0; m != nullptr; m = m->m_next) {
    if (m->m_len <= 0) continue;
    // A chain with more non-empty mbufs than the tag allows is undone completely, leaving the map
    // empty for another try.
    if (*nsegs == tag->nsegments) {
      for (uint32_t at : map->at) regions.erase(at);
      map->at.clear();
      *nsegs = 0;
      return EFBIG;
    }
    map->at.push_back(map_region(m->m_data, static_cast<uint32_t>(m->m_len)));
    segs[(*nsegs)++] = {map->at.back(), static_cast<bus_size_t>(m->m_len)};
  }
  return 0;
}
void __wrap__bus_dmamap_unload(bus_dma_tag_t, bus_dmamap_t map) {
  if (map == nullptr) return;
  for (uint32_t at : map->at) regions.erase(at);
  map->at.clear();
}
void __wrap__bus_dmamap_sync(bus_dma_tag_t, bus_dmamap_t, int) {}
}
