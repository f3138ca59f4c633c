// Mbuf page pools over a stand-in DMA tag (ld --wrap of the bus DMA calls)
// whose memory allocation or load fails on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "mbuf_support.h"
#include "sys/errno.h"
#include "sys/mbpool.h"
#include "sys/mbuf.h"

namespace {

struct fake_tag {
  uint32_t size;
  bool fail_alloc = false, fail_load = false;
  int allocs = 0, frees = 0, loads = 0, unloads = 0;
  std::set<void *> live;
  int map_token;  // maps handed out point here
};

fake_tag *as_fake(bus_dma_tag_t t) { return reinterpret_cast<fake_tag *>(t); }
bus_dma_tag_t as_tag(fake_tag *f) { return reinterpret_cast<bus_dma_tag_t>(f); }

}  // namespace

extern "C" int __wrap_bus_dmamem_alloc(bus_dma_tag_t dmat, void **vaddr, int flags, bus_dmamap_t *mapp) {
  fake_tag *f = as_fake(dmat);
  EXPECT_EQ(flags, DMA_NOWAIT);
  if (f->fail_alloc) return ENOMEM;
  *vaddr = std::aligned_alloc(4096, f->size);
  *mapp = reinterpret_cast<bus_dmamap_t>(&f->map_token);
  f->live.insert(*vaddr);
  f->allocs++;
  return 0;
}

extern "C" void __wrap_bus_dmamem_free(bus_dma_tag_t dmat, void *vaddr, bus_dmamap_t) {
  fake_tag *f = as_fake(dmat);
  EXPECT_EQ(f->live.erase(vaddr), 1u) << "freed once";
  std::free(vaddr);
  f->frees++;
}

extern "C" int __wrap_bus_dmamap_load(bus_dma_tag_t dmat, bus_dmamap_t, void *, bus_size_t buflen,
                                      bus_dmamap_callback_t *cb, void *arg, int) {
  fake_tag *f = as_fake(dmat);
  if (f->fail_load) return ENOMEM;
  // Page n of the pool sits at bus address 0x10000000 + n MiB.
  bus_dma_segment_t seg = {0x10000000u + static_cast<uint32_t>(f->loads) * 0x100000u, buflen};
  f->loads++;
  cb(arg, &seg, 1, 0);
  return 0;
}

extern "C" void __wrap__bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t) { as_fake(dmat)->unloads++; }

namespace {

using namespace mbt;

class mbuf_pool : public MbufTest {
 protected:
  fake_tag tag;
  mbpool *pool = nullptr;
  void make(uint32_t pages, uint32_t pagesize, uint32_t chunk) {
    tag.size = pagesize;
    ASSERT_EQ(mbp_create(&pool, "test jumbo buffers", as_tag(&tag), pages, pagesize, chunk), 0);
  }
  void TearDown() override {
    if (pool != nullptr) mbp_destroy(pool);
    EXPECT_TRUE(tag.live.empty());
    EXPECT_EQ(tag.unloads, tag.loads);
    MbufTest::TearDown();
  }
  struct counts3 {
    u_int used, card, free;
    bool operator==(const counts3 &) const = default;
  };
  counts3 count() {
    counts3 c;
    mbp_count(pool, &c.used, &c.card, &c.free);
    return c;
  }
};

TEST_F(mbuf_pool, CreationLimits) {
  struct {
    u_int pages;
    size_t pagesize, chunk;
    int error;
  } cases[] = {
      {16384, 16384, 16384, EINVAL},  // page numbers have 14 bits
      {16383, 16384, 16384, 0},
      {10, 4096, 8192, EINVAL},       // no chunk fits a page
      {10, 4096, 0, EINVAL},
      {10, 16384, 16, EINVAL},        // 1024 chunks a page
      {10, 8192, 16, 0},              // 512 chunks a page
      {10, 4096, 4, EINVAL},          // no room for the free link beside the trailer
  };
  for (auto &c : cases) {
    mbpool *p = nullptr;
    EXPECT_EQ(mbp_create(&p, "x", as_tag(&tag), c.pages, c.pagesize, c.chunk), c.error)
        << c.pages << " " << c.pagesize << " " << c.chunk;
    if (p != nullptr) {
      EXPECT_EQ(p->mpl_perpage, c.pagesize / c.chunk);
      mbp_destroy(p);
    }
  }
}

TEST_F(mbuf_pool, OneChunkPerPageOpensAPageEachTime) {
  make(5, 16384, 16384);
  for (uint32_t i = 0; i < 5; i++) {
    bus_addr_t pa;
    uint32_t h;
    void *c = mbp_alloc(pool, &pa, &h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pool->mpl_npages, i + 1);
    EXPECT_EQ(h, i << 16);
    EXPECT_EQ(pa, 0x10000000u + i * 0x100000u);
    EXPECT_EQ(c, pool->mpl_pages[i].va);
    if (i == 3) EXPECT_EQ(h, 0x30000u);
  }
  // At the limit with nothing free: NULL, and the page table is left alone.
  mbpool_page before[5];
  memcpy(before, pool->mpl_pages, sizeof before);
  bus_addr_t pa;
  uint32_t h;
  EXPECT_EQ(mbp_alloc(pool, &pa, &h), nullptr);
  EXPECT_EQ(tag.allocs, 5);
  EXPECT_EQ(memcmp(before, pool->mpl_pages, sizeof before), 0);
  EXPECT_EQ(count(), (counts3{5, 5, 0}));
}

TEST_F(mbuf_pool, ChunksHandlesAndCardOwnership) {
  make(4, 4096, 1024);
  bus_addr_t pa;
  uint32_t h;
  void *c = mbp_alloc(pool, &pa, &h);
  ASSERT_NE(c, nullptr);
  uint8_t *page = static_cast<uint8_t *>(pool->mpl_pages[0].va);
  EXPECT_EQ(c, page + 3 * 1024) << "the last chunk of a page goes first";
  EXPECT_EQ(h, 3u << 7);
  EXPECT_EQ(pa, 0x10000000u + 3 * 1024);
  EXPECT_EQ(mbp_get_keep(pool, h), c);
  EXPECT_EQ(count(), (counts3{1, 1, 3}));

  std::vector<uint32_t> handles;
  for (int i = 0; i < 5; i++) {
    ASSERT_NE(mbp_alloc(pool, &pa, &h), nullptr);
    handles.push_back(h);
  }
  EXPECT_EQ(handles.back(), 1u << 16 | 2u << 7) << "the second page opened";
  EXPECT_EQ(count(), (counts3{6, 6, 2}));

  // The card gives two back; a reset returns the rest still on it.
  EXPECT_EQ(mbp_get(pool, handles[0]), mbp_get_keep(pool, handles[0]));
  mbp_get(pool, handles[1]);
  EXPECT_EQ(count(), (counts3{6, 4, 2}));
  mbp_card_free(pool);
  EXPECT_EQ(count(), (counts3{2, 0, 6}));
  mbp_free(pool, mbp_get_keep(pool, handles[0]));
  EXPECT_EQ(count(), (counts3{1, 0, 7}));
  mbp_sync(pool, handles[1], 0, 10, DMA_SYNC_POST_READ);
}

TEST_F(mbuf_pool, FailedAllocationsOrLoadsKeepThePageCount) {
  make(4, 4096, 2048);
  bus_addr_t pa;
  uint32_t h;
  tag.fail_alloc = true;
  EXPECT_EQ(mbp_alloc(pool, &pa, &h), nullptr);
  tag.fail_alloc = false;
  tag.fail_load = true;
  EXPECT_EQ(mbp_alloc(pool, &pa, &h), nullptr);
  EXPECT_EQ(tag.allocs, 1);
  EXPECT_EQ(tag.frees, 1) << "the memory of a page that would not load is freed";
  EXPECT_EQ(pool->mpl_npages, 0u);
  EXPECT_EQ(pool->mpl_pages[0].va, nullptr);
  tag.fail_load = false;
  EXPECT_NE(mbp_alloc(pool, &pa, &h), nullptr);
  EXPECT_EQ(pool->mpl_npages, 1u);
  EXPECT_EQ(h, 1u << 7);
}

TEST_F(mbuf_pool, ChunkAsMbufStorageReturnsOnFree) {
  make(2, 16384, 8192);
  bus_addr_t pa;
  uint32_t h;
  mbp_alloc(pool, &pa, &h);
  void *c = mbp_get(pool, h);
  mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  m_extadd(m, static_cast<uint8_t *>(c), 8192, mbp_ext_free, pool, 0, EXT_DRIVER);
  ASSERT_TRUE(m->m_flags & M_EXT);
  m->m_len = 1500;
  mbuf *copy = m_copypacket(m, M_NOWAIT);
  m_freem(m);
  EXPECT_EQ(count(), (counts3{1, 0, 1})) << "a copy still holds the chunk";
  m_freem(copy);
  EXPECT_EQ(count(), (counts3{0, 0, 2}));
}

}  // namespace
