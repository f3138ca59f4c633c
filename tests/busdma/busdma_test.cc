// Bus DMA: which tags bounce, how buffers split into segments, bounce pages
// and their copies, deferred loads, mbuf and uio loads, tag and map life.
//
// The loads see physical memory through a small model linked in place of
// the physical map's lookups and the contiguous allocator (ld --wrap): the
// test places each page of a buffer at the physical address it wants, and
// contiguous memory comes from a pool whose size the test sets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "machine/bus_dma.h"
#include "machine/md_var.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/uio.h"
#include "vm/pmap.h"
#include "sys/errno.h"
#include "sys/interrupt.h"

// The fixture calls this before each test, and one test calls it again between two cases, so that
// the zone counts compared afterwards do not carry over from earlier tags.
extern "C" void init_bounce_pages(void *);

namespace {

// Page size shared by the model and the expectations. It has to be a power of two, because
// lookup() splits an address with the mask kPage - 1.
constexpr uint32_t kPage = 4096;

// Physical memory as the loads see it.
struct phys_model {
  std::map<uintptr_t, uint32_t> kernel;  // kernel page -> physical page
  std::map<uintptr_t, uint32_t> user;    // pages of the one user space
  std::map<uint32_t, uint8_t *> back;    // physical page -> its bytes
  // Starts at 1 MiB, below the 16 MiB limit most tests use, and only moves up: freeing a block
  // does not give its addresses back, so two contiguous blocks of one test never share a physical
  // page.
  uint32_t next_pool = 0x00100000;       // where contiguous memory is carved
  // Zero is a real limit, under which every request fails, so "no limit" needs a negative value.
  // The allocator subtracts from it only while it is positive, which leaves -1 untouched.
  int pool_pages = -1;                   // pages contiguous memory may still take (-1: any)
  struct contig_call {
    unsigned long size;
    vm_paddr_t low, high;
    unsigned long alignment, boundary;
  };
  std::vector<contig_call> contig_calls;
  // Owns the bytes of every buffer. They are released with the model and not earlier, so pointers
  // kept in back stay readable even after contiguous memory was freed.
  std::vector<void *> blocks;

  ~phys_model() {
    for (void *b : blocks) std::free(b);
  }
  // A kernel buffer whose pages lie at the given physical pages.
  uint8_t *buffer(const std::vector<uint32_t> &pas, std::map<uintptr_t, uint32_t> *table = nullptr) {
    // aligned_alloc wants a size that is a multiple of the alignment, which whole pages are. Page
    // alignment also makes one virtual page stand for exactly one physical page.
    auto *b = static_cast<uint8_t *>(std::aligned_alloc(kPage, kPage * pas.size()));
    blocks.push_back(b);
    for (size_t i = 0; i < pas.size(); i++) {
      (table != nullptr ? *table : kernel)[reinterpret_cast<uintptr_t>(b) + i * kPage] = pas[i];
      // The reverse entry lets a test act as the device: from a segment's physical page it reaches
      // the bytes there. If a physical page is given twice, the later buffer wins.
      back[pas[i]] = b + i * kPage;
    }
    return b;
  }
  // Looks up the page and adds the offset back: with a page placed at 0x0abc0000, its byte 0x10
  // gives 0x0abc0010. An unknown page gives 0, the same answer as the first byte of physical page
  // 0.
  static vm_paddr_t lookup(const std::map<uintptr_t, uint32_t> &t, vm_offset_t va) {
    auto it = t.find(va & ~static_cast<vm_offset_t>(kPage - 1));
    return it == t.end() ? 0 : it->second + (va & (kPage - 1));
  }
};
// The wrapped lookups and allocator at the end reach the running test's memory through this
// pointer and use it unchecked, so they may run only between SetUp and TearDown.
phys_model *model;

// The starting values, no calls and an error of -1, tell a callback that has not run from one that
// reported success with 0.
struct cb_result {
  int calls = 0;
  std::vector<bus_dma_segment_t> segs;
  int error = -1;
  bus_size_t mapsize = 0;
  bool lock_held = false;
};
struct mtx driver_lock;

// Copies the segments, because the array belongs to the caller of the callback. A failed load
// passes nseg 0, which leaves segs empty.
void record(cb_result *r, bus_dma_segment_t *segs, int nseg, int error) {
  r->calls++;
  r->segs.assign(segs, segs + nseg);
  r->error = error;
  // The lock has to be sampled here, inside the callback: after the load has returned, nothing
  // shows whether the caller held it.
  r->lock_held = mtx_initialized(&driver_lock) && mtx_owned(&driver_lock);
}
void load_cb(void *arg, bus_dma_segment_t *segs, int nseg, int error) {
  record(static_cast<cb_result *>(arg), segs, nseg, error);
}
// The mbuf and uio loads use this form, which also passes the total mapped size. Plain loads use
// load_cb, and mapsize then stays 0.
void load_cb2(void *arg, bus_dma_segment_t *segs, int nseg, bus_size_t mapsize, int error) {
  record(static_cast<cb_result *>(arg), segs, nseg, error);
  static_cast<cb_result *>(arg)->mapsize = mapsize;
}

// Plain pairs of address and length can be compared as whole lists, so one EXPECT_EQ checks the
// number, order and content of the segments.
std::vector<std::pair<uint32_t, uint32_t>> pairs(const std::vector<bus_dma_segment_t> &s) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (auto &x : s) out.push_back({x.ds_addr, x.ds_len});
  return out;
}

// The statistics of the newest bounce zone.
int zone_stat(const char *leaf) {
  int last = -1;
  // Zones are numbered from 0 without gaps as far as this walk is concerned: it stops at the first
  // name that is not found and keeps the one before it as the newest.
  for (int n = 0; n < 1000; n++) {
    int v;
    size_t len = sizeof v;
    std::string name = "hw.busdma.zone" + std::to_string(n) + ".total_bpages";
    if (kernel_sysctlbyname(nullptr, name.c_str(), &v, &len, nullptr, 0, nullptr, 0) != 0) break;
    last = n;
  }
  if (last < 0) return -1;
  // Stays -1, like the answer when there is no zone at all, if the newest zone has no such leaf.
  // No expected count is negative, so a failed lookup cannot pass for a match.
  int v = -1;
  size_t len = sizeof v;
  std::string name = "hw.busdma.zone" + std::to_string(last) + "." + leaf;
  if (kernel_sysctlbyname(nullptr, name.c_str(), &v, &len, nullptr, 0, nullptr, 0) != 0) return -1;
  return v;
}

// Each test gets its own physical memory, process and thread. SetUp points the kernel's globals at
// them, and TearDown takes the pointers back before the members are destroyed.
class BusDma : public ::testing::Test {
 protected:
  struct proc p = {};
  struct thread td = {};
  phys_model phys;
  void SetUp() override {
    // In this style gtest runs the death test in a fresh copy of the program instead of a bare
    // fork, so the child goes through SetUp itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    model = &phys;
    td.td_proc = &p;
    __pcpu.pc_curthread = &td;
    // 256 MiB make 65536 pages. That puts memory beyond a 24-bit limit but not beyond a 32-bit
    // one, which is what divides tags that may bounce from tags that need not.
    Maxmem = (256u << 20) / kPage;
    busdma_swi_pending = 0;
    init_bounce_pages(nullptr);
    // The lock is global and outlives the fixture, so it is initialised by the first test of the
    // process only.
    if (!mtx_initialized(&driver_lock)) mtx_init(&driver_lock, "driver", nullptr, MTX_DEF);
  }
  void TearDown() override {
    // td and phys are members of the fixture, so neither global may keep pointing at them once it
    // is gone.
    __pcpu.pc_curthread = nullptr;
    model = nullptr;
  }
  // A tag with no parent and no filter.
  static bus_dma_tag_t tag(bus_addr_t lowaddr, bus_size_t maxsize, int nsegments, bus_size_t maxsegsz,
                           bus_size_t boundary = 0, bus_size_t alignment = 1, int flags = 0) {
    // Uses EXPECT and not ASSERT, because a fatal assertion cannot stand in a function that
    // returns a value. After a failure the caller gets whatever t holds, at first null.
    bus_dma_tag_t t = nullptr;
    EXPECT_EQ(bus_dma_tag_create(nullptr, alignment, boundary, lowaddr, BUS_SPACE_MAXADDR, nullptr, nullptr,
                                 maxsize, nsegments, maxsegsz, flags, busdma_lock_mutex, &driver_lock, &t),
              0);
    return t;
  }
};

// A null map is a valid result and means that the tag needs none. Each case creates a map and
// looks at whether one came back; destroying has to accept both.
TEST_F(BusDma, OnlyTagsThatCannotReachAllMemoryOrAlignGetMaps) {
  const struct {
    const char *what;
    bus_addr_t lowaddr;
    bus_size_t alignment;
    bool map;
  } cases[] = {
      {"whole 32-bit space", BUS_SPACE_MAXADDR, 1, false},
      {"ISA reach", BUS_SPACE_MAXADDR_24BIT, 1, true},
      {"aligned segments", BUS_SPACE_MAXADDR, 16, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bus_dma_tag_t t = tag(c.lowaddr, 2 * kPage, 2, kPage, 0, c.alignment);
    bus_dmamap_t m = nullptr;
    ASSERT_EQ(bus_dmamap_create(t, 0, &m), 0);
    EXPECT_EQ(m != nullptr, c.map);
    EXPECT_EQ(bus_dmamap_destroy(t, m), 0);
    EXPECT_EQ(bus_dma_tag_destroy(t), 0);
  }
  // Each tag may map 2 * kPage, which asks for two bounce pages, taken one call per page. The two
  // tags with maps make four calls and the full-reach tag makes none.
  EXPECT_EQ(phys.contig_calls.size(), 4u) << "two bounce pages for each tag that may bounce";
}

TEST_F(BusDma, FullReachLoadsPhysicalSegmentsDirectly) {
  // With maxsegsz at four pages nothing but the physical layout can split a segment.
  bus_dma_tag_t t = tag(BUS_SPACE_MAXADDR, 4 * kPage, 4, 4 * kPage);
  bus_dmamap_t m;
  ASSERT_EQ(bus_dmamap_create(t, 0, &m), 0);
  ASSERT_EQ(m, nullptr);
  uint8_t *b = phys.buffer({0x0abc0000, 0x0abc1000, 0x00300000});
  cb_result r;
  // The load covers 0x3000 - 0x20 = 0x2fe0 bytes from offset 0x10. The first two pages are
  // adjacent and give 0x2000 - 0x10 = 0x1ff0 bytes; the remaining 0xff0 lie on the third page,
  // elsewhere.
  EXPECT_EQ(bus_dmamap_load(t, m, b + 0x10, 3 * kPage - 0x20, load_cb, &r, DMA_NOWAIT), 0);
  EXPECT_EQ(r.error, 0);
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(pairs(r.segs), (P{{0x0abc0010, 0x1ff0}, {0x00300000, 0xff0}}));
  // Unload, sync and destroy are called with the null map, as a driver does that does not look at
  // what create gave it.
  bus_dmamap_unload(t, m);
  bus_dmamap_sync(t, m, DMA_SYNC_PRE_WRITE);
  EXPECT_EQ(bus_dmamap_destroy(t, m), 0);
  EXPECT_EQ(bus_dma_tag_destroy(t), 0);
  EXPECT_TRUE(phys.contig_calls.empty());
}

TEST_F(BusDma, SegmentsFollowAdjacencyMaxsegszBoundaryAndCount) {
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  // In the first case the load runs from 0xf000 for 0x18000 bytes, to 0x27000. The 64 KiB
  // boundaries at 0x10000 and 0x20000 cut it into 0x1000, 0x10000 and 0x7000 bytes.
  const struct {
    const char *what;
    bus_size_t boundary, maxsegsz;
    int nsegments;
    std::vector<uint32_t> pages;
    uint32_t offset, len;
    int error;
    P segs;
  } cases[] = {
      {"96 KiB across two 64 KiB boundaries", 0x10000, 0x20000, 8,
       {0x0000, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000, 0x8000, 0x9000, 0xa000, 0xb000,
        0xc000, 0xd000, 0xe000, 0xf000, 0x10000, 0x11000, 0x12000, 0x13000, 0x14000, 0x15000, 0x16000,
        0x17000, 0x18000, 0x19000, 0x1a000, 0x1b000, 0x1c000, 0x1d000, 0x1e000, 0x1f000, 0x20000, 0x21000,
        0x22000, 0x23000, 0x24000, 0x25000, 0x26000},
       0xf000, 0x18000, 0, P{{0xf000, 0x1000}, {0x10000, 0x10000}, {0x20000, 0x7000}}},
      {"adjacent pages coalesce", 0, 0x10000, 4, {0x400000, 0x401000}, 0, 0x2000, 0, P{{0x400000, 0x2000}}},
      {"unless maxsegsz is a page", 0, kPage, 4, {0x400000, 0x401000}, 0, 0x2000, 0,
       P{{0x400000, 0x1000}, {0x401000, 0x1000}}},
      {"pages apart stay apart", 0, 0x10000, 4, {0x401000, 0x400000}, 0, 0x2000, 0,
       P{{0x401000, 0x1000}, {0x400000, 0x1000}}},
      {"too few segments", 0, 0x10000, 1, {0x401000, 0x400000}, 0, 0x2000, EFBIG, P{}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Full reach and alignment 1 keep bounce pages out of it, so the segments show the splitting
    // rules alone.
    bus_dma_tag_t t = tag(BUS_SPACE_MAXADDR, 0x40000, c.nsegments, c.maxsegsz, c.boundary);
    bus_dmamap_t m;
    ASSERT_EQ(bus_dmamap_create(t, 0, &m), 0);
    uint8_t *b = phys.buffer(c.pages);
    cb_result r;
    // The load returns 0 even in the case that needs too many segments. EFBIG reaches the driver
    // only through the callback, together with an empty segment list.
    EXPECT_EQ(bus_dmamap_load(t, m, b + c.offset, c.len, load_cb, &r, DMA_NOWAIT), 0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(pairs(r.segs), c.segs);
    EXPECT_EQ(bus_dmamap_destroy(t, m), 0);
    EXPECT_EQ(bus_dma_tag_destroy(t), 0);
  }
}

TEST_F(BusDma, SixteenMegabyteTagBouncesEveryPageAboveAndSyncCopies) {
  // The 24-bit limit makes pages above 16 MiB bounce. A maxsegsz of one page keeps the segments
  // one per page, so segment i belongs to pages[i].
  bus_dma_tag_t t = tag(BUS_SPACE_MAXADDR_24BIT, 4 * kPage, 4, kPage);
  bus_dmamap_t m;
  ASSERT_EQ(bus_dmamap_create(t, 0, &m), 0);
  ASSERT_NE(m, nullptr);
  // Bounce pages are requested one page at a time, page-aligned, from 0 up to the tag's own limit.
  for (auto &c : phys.contig_calls) {
    EXPECT_EQ(c.size, kPage);
    EXPECT_EQ(c.low, 0u);
    EXPECT_EQ(c.high, BUS_SPACE_MAXADDR_24BIT);
    EXPECT_EQ(c.alignment, kPage);
  }
  EXPECT_EQ(zone_stat("total_bpages"), 4);
  // The middle two sit on either side of the limit: 0x00fff000 ends at 0x00ffffff and is
  // reachable, while 0x01000000 is the first page that is not.
  const std::vector<uint32_t> pages = {0x00200000, 0x01000000, 0x00fff000, 0x0a000000};
  const bool above[] = {false, true, false, true};
  uint8_t *b = phys.buffer(pages);
  for (uint32_t i = 0; i < 4 * kPage; i++) b[i] = static_cast<uint8_t>(i * 7 + 1);
  cb_result r;
  ASSERT_EQ(bus_dmamap_load(t, m, b, 4 * kPage, load_cb, &r, DMA_NOWAIT), 0);
  ASSERT_EQ(r.error, 0);
  ASSERT_EQ(r.segs.size(), 4u);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    if (above[i]) {
      // A bounced segment only has to lie within reach and differ from the client's page; which
      // bounce page it gets is left open.
      EXPECT_LE(r.segs[i].ds_addr, BUS_SPACE_MAXADDR_24BIT);
      EXPECT_NE(r.segs[i].ds_addr, pages[i]);
    } else {
      EXPECT_EQ(r.segs[i].ds_addr, pages[i]);
    }
  }
  // Two of the four pages are above the limit, so two bounce pages are in use and two stay free.
  EXPECT_EQ(zone_stat("active_bpages"), 2);
  EXPECT_EQ(zone_stat("free_bpages"), 2);

  // What each operation copies: client to bounce page, back, or nothing.
  const struct {
    int op;
    bool to_device, to_client;
  } ops[] = {
      {DMA_SYNC_PRE_WRITE, true, false},
      {DMA_SYNC_POST_READ, false, true},
      {DMA_SYNC_PRE_WRITE | DMA_SYNC_POST_READ, true, false},
      {DMA_SYNC_PRE_READ, false, false},
      {DMA_SYNC_POST_WRITE, false, false},
  };
  int bounced = 0;
  // Before each operation the two sides get different bytes, 0xee in the bounce page and 0x11 in
  // the client's. One byte of each then shows a copy either way, or none.
  for (auto &o : ops) {
    SCOPED_TRACE(o.op);
    // The last segment belongs to the page at 0x0a000000, so its address is a bounce page. The
    // at() call throws if the address is not a page the model handed out.
    uint8_t *dev = phys.back.at(r.segs[3].ds_addr);
    memset(dev, 0xee, kPage);
    memset(b + 3 * kPage, 0x11, kPage);
    bus_dmamap_sync(t, m, o.op);
    // The zone's counter is expected to rise by one per sync of this map, although the map holds
    // two bounce pages and two of the five operations copy nothing.
    bounced++;
    EXPECT_EQ(dev[100], o.to_device ? 0x11 : 0xee);
    EXPECT_EQ(b[3 * kPage + 100], o.to_client ? 0xee : 0x11);
  }
  EXPECT_EQ(zone_stat("total_bounced"), bounced);

  // The refused destroy leaves the map intact, so it can still be unloaded and then destroyed
  // below.
  EXPECT_EQ(bus_dmamap_destroy(t, m), EBUSY) << "the map still holds bounce pages";
  bus_dmamap_unload(t, m);
  EXPECT_EQ(zone_stat("active_bpages"), 0);
  EXPECT_EQ(zone_stat("free_bpages"), 4);
  EXPECT_EQ(bus_dmamap_destroy(t, m), 0);
  EXPECT_EQ(bus_dma_tag_destroy(t), 0);
}

TEST_F(BusDma, ShortOfBouncePagesFailsWithNowaitElseDefersUntilOneIsFreed) {
  // Just enough for the three pages the tag asks for. The second map therefore finds no more
  // memory to add and has to share those pages with the first.
  phys.pool_pages = 3;
  bus_dma_tag_t t = tag(BUS_SPACE_MAXADDR_24BIT, 3 * kPage, 3, kPage);
  bus_dmamap_t a, b;
  ASSERT_EQ(bus_dmamap_create(t, 0, &a), 0);
  ASSERT_EQ(bus_dmamap_create(t, 0, &b), 0) << "a tag with its minimum works with the pages there are";
  ASSERT_EQ(zone_stat("total_bpages"), 3);

  uint8_t *one = phys.buffer({0x02000000});
  uint8_t *three = phys.buffer({0x03000000, 0x03001000, 0x03002000});
  cb_result ra, rb;
  // Takes one of the three pages and keeps it, so a load of three pages cannot be satisfied until
  // this one is unloaded.
  ASSERT_EQ(bus_dmamap_load(t, a, one, kPage, load_cb, &ra, DMA_NOWAIT), 0);
  ASSERT_EQ(ra.error, 0);
  ASSERT_EQ(zone_stat("free_bpages"), 2);

  // With DMA_NOWAIT the shortage is reported through the callback as ENOMEM, while the call itself
  // returns 0.
  EXPECT_EQ(bus_dmamap_load(t, b, three, 3 * kPage, load_cb, &rb, DMA_NOWAIT), 0);
  EXPECT_EQ(rb.calls, 1);
  EXPECT_EQ(rb.error, ENOMEM);
  EXPECT_TRUE(rb.segs.empty());
  EXPECT_EQ(zone_stat("free_bpages"), 2) << "a refused load reserves nothing";

  // The refused load leaves no count behind: a buffer below the limit loads.
  uint8_t *low = phys.buffer({0x00500000});
  cb_result rl;
  EXPECT_EQ(bus_dmamap_load(t, b, low, kPage, load_cb, &rl, DMA_NOWAIT), 0);
  EXPECT_EQ(rl.error, 0);
  EXPECT_EQ(pairs(rl.segs), (std::vector<std::pair<uint32_t, uint32_t>>{{0x00500000, kPage}}));
  bus_dmamap_unload(t, b);

  // Clears the call already recorded, so that a count of 0 below means that the deferred callback
  // has not run.
  rb = {};
  // Without DMA_NOWAIT the load takes the two free pages as a reservation and waits for the third.
  // EINPROGRESS tells the driver that its callback comes later.
  EXPECT_EQ(bus_dmamap_load(t, b, three, 3 * kPage, load_cb, &rb, 0), EINPROGRESS);
  EXPECT_EQ(rb.calls, 0);
  EXPECT_EQ(zone_stat("reserved_bpages"), 2);
  EXPECT_EQ(busdma_swi_pending, 0);

  bus_dmamap_unload(t, a);  // its page completes b's reservation
  EXPECT_EQ(busdma_swi_pending, 1);
  EXPECT_EQ(zone_stat("total_deferred"), 1);
  EXPECT_EQ(rb.calls, 0) << "the load finishes in the software interrupt, not in unload";
  // The deferred load finishes here: the callback runs with the lock function the tag was created
  // with, which takes driver_lock around it and has dropped it again by the next checks.
  swi_vm(nullptr);  // the VM software interrupt runs the deferred load
  EXPECT_EQ(busdma_swi_pending, 0);
  ASSERT_EQ(rb.calls, 1);
  EXPECT_EQ(rb.error, 0);
  EXPECT_TRUE(rb.lock_held) << "the deferred callback runs under the driver's lock";
  EXPECT_FALSE(mtx_owned(&driver_lock));
  ASSERT_EQ(rb.segs.size(), 3u);
  for (auto &s : rb.segs) EXPECT_LE(s.ds_addr, BUS_SPACE_MAXADDR_24BIT);
  EXPECT_EQ(zone_stat("active_bpages"), 3);
  bus_dmamap_unload(t, b);
  EXPECT_EQ(bus_dmamap_destroy(t, a), 0);
  EXPECT_EQ(bus_dmamap_destroy(t, b), 0);
  EXPECT_EQ(bus_dma_tag_destroy(t), 0);
}

// The tag has full reach, so its map is null, and yet it counts: the tag stays busy until that map
// has been destroyed too.
TEST_F(BusDma, ATagWithMapsIsBusyAndChildrenKeepTheirParent) {
  bus_dma_tag_t t = tag(BUS_SPACE_MAXADDR, kPage, 1, kPage);
  bus_dmamap_t m;
  ASSERT_EQ(bus_dmamap_create(t, 0, &m), 0);
  EXPECT_EQ(bus_dma_tag_destroy(t), EBUSY);
  EXPECT_EQ(bus_dmamap_destroy(t, m), 0);
  EXPECT_EQ(bus_dma_tag_destroy(t), 0);
  EXPECT_EQ(bus_dma_tag_destroy(nullptr), 0);

  // A lambda without captures, so the unary plus below turns it into the plain function pointer
  // that the filter type needs.
  auto never = [](void *, bus_addr_t) { return 0; };
  const struct {
    const char *what;
    bus_dma_filter_t *child_filter;
    bool parent_outlives;
  } cases[] = {
      {"a child with a filter of its own refers to its parent", +never, true},
      {"a child without one takes the parent's limits only", nullptr, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    int64_t before = kmem::blocks(M_DEVBUF);
    bus_dma_tag_t parent = tag(BUS_SPACE_MAXADDR, kPage, 1, kPage);
    bus_dma_tag_t child = nullptr;
    ASSERT_EQ(bus_dma_tag_create(parent, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, c.child_filter, nullptr,
                                 kPage, 1, kPage, 0, nullptr, nullptr, &child),
              0);
    EXPECT_EQ(bus_dma_tag_destroy(parent), 0);
    // The parent's destroy returns 0 in both cases. With a filter in the child its memory stays,
    // two blocks with the child's, until the child goes; without one only the child's block is
    // left.
    EXPECT_EQ(kmem::blocks(M_DEVBUF) - before, c.parent_outlives ? 2 : 1);
    EXPECT_EQ(bus_dma_tag_destroy(child), 0);
    EXPECT_EQ(kmem::blocks(M_DEVBUF) - before, 0);
  }
}

// Bus-DMA memory that is not the bounce pools': a zone and the pages in
// it are kept for good once made.
int64_t devbuf_outside_pools() {
  int64_t pooled = 0;
  for (int n = 0; n < 1000; n++) {
    int v;
    size_t len = sizeof v;
    std::string name = "hw.busdma.zone" + std::to_string(n) + ".total_bpages";
    if (kernel_sysctlbyname(nullptr, name.c_str(), &v, &len, nullptr, 0, nullptr, 0) != 0) break;
    // A zone with two pages counts as three blocks. What remains after this subtraction is what
    // tags and maps hold, and that has to return to its earlier value.
    pooled += 1 + v;  // the zone and a record per page
  }
  return kmem::blocks(M_DEVBUF) - pooled;
}

// Each allocation of a tag and its map fails in turn: the call reports
// ENOMEM, hands out no tag or map, and holds nothing outside the pools.
TEST_F(BusDma, AllocationFailureReturnsEnomemAndKeepsNothing) {
  const struct {
    const char *what;
    bus_addr_t lowaddr;
    bus_size_t alignment;
    int flags;
  } cases[] = {
      {"whole reach", BUS_SPACE_MAXADDR, 1, 0},
      {"ISA reach, pages at the first map", BUS_SPACE_MAXADDR_24BIT, 1, 0},
      {"ISA reach, pages at creation", BUS_SPACE_MAXADDR_24BIT, 1, DMA_ALLOCATE_NOW},
      {"aligned", BUS_SPACE_MAXADDR, 64, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    int failed = 0;
    bool done = false;
    // Fails the first allocation, then the second, and so on. The first round in which nothing
    // fails has gone past the last allocation, which ends the case.
    for (int nth = 1; nth <= 40 && !done; nth++) {
      SCOPED_TRACE(nth);
      int64_t before = devbuf_outside_pools();
      bus_dma_tag_t t = nullptr;
      bus_dmamap_t m = nullptr;
      kmem::fail_once(nth);
      int error = bus_dma_tag_create(nullptr, c.alignment, 0, c.lowaddr, BUS_SPACE_MAXADDR, nullptr, nullptr,
                                     2 * kPage, 2, kPage, c.flags, nullptr, nullptr, &t);
      if (error != 0) {
        EXPECT_EQ(t, nullptr);
      } else {
        // The tag exists at this point, so a failure here is the map's. The tag is destroyed below
        // and must not be busy, so a map that failed may not be counted.
        error = bus_dmamap_create(t, 0, &m);
        if (error != 0) EXPECT_EQ(m, nullptr);
      }
      // Disarmed before the clean-up, so that a failure still pending cannot hit the destroy calls
      // or the counting.
      kmem::fail_once(0);
      if (error == 0) {
        done = true;
        EXPECT_EQ(bus_dmamap_destroy(t, m), 0);
      } else {
        EXPECT_EQ(error, ENOMEM);
        failed++;
      }
      if (t != nullptr) EXPECT_EQ(bus_dma_tag_destroy(t), 0);
      EXPECT_EQ(devbuf_outside_pools(), before);
    }
    EXPECT_TRUE(done);
    // At least one round must have failed, otherwise the case would have tested nothing.
    EXPECT_GT(failed, 0);
  }
}

TEST_F(BusDma, ChildTagsMergeTheParentsLimits) {
  // The parent brings the 16 MiB limit and a boundary of 0x8000. The child asks for neither, so
  // both effects below can only come from the merge.
  bus_dma_tag_t parent = tag(BUS_SPACE_MAXADDR_24BIT, 0x10000, 4, 0x10000, 0x8000);
  bus_dma_tag_t child = nullptr;
  ASSERT_EQ(bus_dma_tag_create(parent, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, 0x10000, 4,
                               0x10000, 0, busdma_lock_mutex, &driver_lock, &child),
            0);
  bus_dmamap_t m;
  ASSERT_EQ(bus_dmamap_create(child, 0, &m), 0);
  ASSERT_NE(m, nullptr) << "the parent's 16 MiB limit applies";
  // The first two pages are adjacent and fit one segment of 0x10000, so only the boundary at
  // 0x8000 parts them. The third lies above 16 MiB and bounces.
  uint8_t *b = phys.buffer({0x7000, 0x8000, 0x02000000});
  cb_result r;
  ASSERT_EQ(bus_dmamap_load(child, m, b, 3 * kPage, load_cb, &r, DMA_NOWAIT), 0);
  ASSERT_EQ(r.error, 0);
  ASSERT_EQ(r.segs.size(), 3u) << "the parent's 0x8000 boundary splits the first two pages";
  EXPECT_EQ(r.segs[0].ds_addr, 0x7000u);
  EXPECT_EQ(r.segs[1].ds_addr, 0x8000u);
  EXPECT_LE(r.segs[2].ds_addr, BUS_SPACE_MAXADDR_24BIT);
  bus_dmamap_unload(child, m);
  EXPECT_EQ(bus_dmamap_destroy(child, m), 0);
  EXPECT_EQ(bus_dma_tag_destroy(child), 0);
  EXPECT_EQ(bus_dma_tag_destroy(parent), 0);
}

TEST_F(BusDma, FilterDecidesInsideTheWindow) {
  // The window (lowaddr, highaddr] excludes 16-32 MiB; the filter only
  // refuses odd megabytes within it.
  auto odd_mb = [](void *, bus_addr_t pa) { return static_cast<int>((pa >> 20) & 1); };
  bus_dma_tag_t t = nullptr;
  ASSERT_EQ(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR_24BIT, 0x01ffffff, +odd_mb, nullptr, 3 * kPage,
                               3, kPage, 0, busdma_lock_mutex, &driver_lock, &t),
            0);
  bus_dmamap_t m;
  ASSERT_EQ(bus_dmamap_create(t, 0, &m), 0);
  // Shifted right by 20 these are megabytes 17, 18 and 49. The filter refuses 17 and passes 18; 49
  // is odd as well but lies above highaddr, so it is not refused.
  uint8_t *b = phys.buffer({0x01100000, 0x01200000, 0x03100000});
  cb_result r;
  ASSERT_EQ(bus_dmamap_load(t, m, b, 3 * kPage, load_cb, &r, DMA_NOWAIT), 0);
  ASSERT_EQ(r.segs.size(), 3u);
  EXPECT_NE(r.segs[0].ds_addr, 0x01100000u) << "odd megabyte inside the window";
  EXPECT_EQ(r.segs[1].ds_addr, 0x01200000u) << "even megabyte: the filter lets it through";
  EXPECT_EQ(r.segs[2].ds_addr, 0x03100000u) << "above the window";
  bus_dmamap_unload(t, m);
  EXPECT_EQ(bus_dmamap_destroy(t, m), 0);
  EXPECT_EQ(bus_dma_tag_destroy(t), 0);
}

TEST_F(BusDma, AllocateNowFillsTheZoneAtCreation) {
  const struct {
    int pool;
    int error;
  } cases[] = {{-1, 0}, {2, ENOMEM}};
  // With a pool of two pages the creation fails and gives no tag, but the two pages already taken
  // stay in the zone.
  for (auto &c : cases) {
    SCOPED_TRACE(c.pool);
    // Starts the second case without the four pages of the first, which would otherwise satisfy
    // its tag.
    init_bounce_pages(nullptr);
    phys.pool_pages = c.pool;
    bus_dma_tag_t t = nullptr;
    int error = bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR_24BIT, BUS_SPACE_MAXADDR, nullptr, nullptr,
                                   4 * kPage, 4, kPage, DMA_ALLOCATE_NOW, nullptr, nullptr, &t);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(t == nullptr, c.error != 0);
    EXPECT_EQ(zone_stat("total_bpages"), c.error ? 2 : 4);
    if (t != nullptr) {
      bus_dmamap_t m;
      ASSERT_EQ(bus_dmamap_create(t, 0, &m), 0);
      EXPECT_EQ(zone_stat("total_bpages"), 4) << "the minimum was reached at creation";
      EXPECT_EQ(bus_dmamap_destroy(t, m), 0);
      EXPECT_EQ(bus_dma_tag_destroy(t), 0);
    }
  }
}

// A page-sized request with full reach is met without a contiguous call. A limit below all memory,
// or more than a page with alignment and boundary, goes to the contiguous allocator.
TEST_F(BusDma, DmaMemoryComesFromMallocOnlyWhenSmallAndReachable) {
  const struct {
    const char *what;
    bus_addr_t lowaddr;
    bus_size_t maxsize, alignment, boundary;
    bool contig;
    unsigned long want_alignment;
  } cases[] = {
      {"one page anywhere", BUS_SPACE_MAXADDR, kPage, 0, 0, false, 0},
      {"one page below 16 MiB", BUS_SPACE_MAXADDR_24BIT, kPage, 0, 0, true, 1},
      {"three pages, aligned, bounded", BUS_SPACE_MAXADDR, 3 * kPage, 0x4000, 0x10000, true, 0x4000},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    phys.contig_calls.clear();
    bus_dma_tag_t t = tag(c.lowaddr, c.maxsize, 1, c.maxsize, c.boundary, c.alignment);
    void *va = nullptr;
    // Begins as a value that is not null, so the check shows that the allocation stores a null map
    // itself.
    bus_dmamap_t m = reinterpret_cast<bus_dmamap_t>(1);
    ASSERT_EQ(bus_dmamem_alloc(t, &va, DMA_ZERO_FILL, &m), 0);
    EXPECT_EQ(m, nullptr);
    ASSERT_NE(va, nullptr);
    // The model fills contiguous memory with 0xa5 unless it is asked for zeroes, so a zero in the
    // last byte shows that the request was passed on.
    EXPECT_EQ(static_cast<uint8_t *>(va)[c.maxsize - 1], 0);
    ASSERT_EQ(phys.contig_calls.size(), c.contig ? 1u : 0u);
    if (c.contig) {
      EXPECT_EQ(phys.contig_calls[0].size, c.maxsize);
      EXPECT_EQ(phys.contig_calls[0].high, c.lowaddr);
      // An alignment of 0 in the tag arrives as 1, while 0x4000 arrives unchanged.
      EXPECT_EQ(phys.contig_calls[0].alignment, c.want_alignment);
      EXPECT_EQ(phys.contig_calls[0].boundary, c.boundary);
    }
    bus_dmamem_free(t, va, m);
    EXPECT_EQ(bus_dma_tag_destroy(t), 0);
  }
  // With no pages left the contiguous path has to fail. One page below 16 MiB cannot come from
  // anywhere else.
  phys.pool_pages = 0;
  bus_dma_tag_t t = tag(BUS_SPACE_MAXADDR_24BIT, kPage, 1, kPage);
  void *va;
  bus_dmamap_t m;
  EXPECT_EQ(bus_dmamem_alloc(t, &va, DMA_NOWAIT, &m), ENOMEM);
  // The panic happens in the child process, so here the tag is still whole and can be destroyed.
  EXPECT_DEATH(bus_dmamem_free(t, va, reinterpret_cast<bus_dmamap_t>(8)), "bus_dmamem_free: Invalid map freed");
  EXPECT_EQ(bus_dma_tag_destroy(t), 0);
}

TEST_F(BusDma, MbufChainsLoadInOrderAndRefuseMoreThanMaxsize) {
  uint8_t *b = phys.buffer({0x00600000, 0x00601000, 0x00900000});
  struct mbuf m3 = {}, m2 = {}, m1 = {};
  m1.m_flags = M_PKTHDR;
  m1.m_next = &m2;
  m2.m_next = &m3;
  // The first mbuf ends where the page at 0x00600000 ends, and the third starts at the adjacent
  // page. Together they give 0x800 + 0x1000 = 0x1800 bytes in one segment, and 0x400 more on the
  // last page.
  m1.m_data = b + 0x800;
  m1.m_len = 0x800;  // to the end of the first page
  m2.m_data = b + 0x1000;
  m2.m_len = 0;      // empty mbufs add nothing
  m3.m_data = b + 0x1000;
  m3.m_len = 0x1400;  // the second page and into the third
  // Has to be the sum of the parts, 0x800 + 0 + 0x1400 = 0x1c00. It fits a maxsize of 0x2000 and
  // exceeds one of 0x1000.
  m1.m_pkthdr.len = 0x1c00;
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    const char *what;
    bus_size_t maxsize;
    int nsegments;
    int error;
    P segs;
  } cases[] = {
      {"fits", 0x2000, 4, 0, P{{0x00600800, 0x1800}, {0x00900000, 0x400}}},
      {"longer than maxsize", 0x1000, 4, EINVAL, P{}},
      {"too many segments", 0x2000, 1, EFBIG, P{}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bus_dma_tag_t t = tag(BUS_SPACE_MAXADDR, c.maxsize, c.nsegments, 0x10000);
    bus_dmamap_t map;
    ASSERT_EQ(bus_dmamap_create(t, 0, &map), 0);
    cb_result r;
    // Unlike a plain load, this one returns the error as well as passing it to the callback, which
    // runs once in either case.
    EXPECT_EQ(bus_dmamap_load_mbuf(t, map, &m1, load_cb2, &r, 0), c.error);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(pairs(r.segs), c.segs);
    EXPECT_EQ(r.mapsize, c.error ? 0u : 0x1c00u);

    bus_dma_segment_t segs[4] = {};
    int nsegs = -1;
    EXPECT_EQ(bus_dmamap_load_mbuf_sg(t, map, &m1, segs, &nsegs, 0), c.error);
    if (c.error == 0) {
      EXPECT_EQ(pairs(std::vector<bus_dma_segment_t>(segs, segs + nsegs)), c.segs);
    } else if (c.error == EINVAL) {
      EXPECT_EQ(nsegs, 1) << "the count is raised by one even when nothing loaded";
    }
    EXPECT_EQ(bus_dmamap_destroy(t, map), 0);
    EXPECT_EQ(bus_dma_tag_destroy(t), 0);
  }
}

TEST_F(BusDma, UioLoadsItsResidualThroughTheOwnersAddressSpace) {
  struct vmspace vs = {};
  p.p_vmspace = &vs;
  uint8_t *kbuf = phys.buffer({0x00700000, 0x00701000});
  // Entered in the user table only, so a lookup made through the kernel's map would not find it
  // and would give 0.
  uint8_t *ubuf = phys.buffer({0x00800000}, &phys.user);
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    const char *what;
    uio_seg space;
    uint8_t *base;
    int32_t remaining;
    P segs;
  } cases[] = {
      {"kernel vectors, residual shorter than them", SEG_SYS, kbuf, 0x1800, P{{0x00700000, 0x1800}}},
      {"user vectors", SEG_USER, ubuf, 0x300, P{{0x00800000, 0x200}, {0x00800400, 0x100}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Two vectors: [0, 0x200) and [0x400, 0x2000), the second clipped by the residual.
    struct iovec iov[3] = {{c.base, 0x200}, {c.base, 0}, {c.base + 0x400, 0x1c00}};
    // Here the first vector reaches to 0x400, where the third starts, so the two join. The
    // residual of 0x1800 clips them to one segment. In the user case 0x200 bytes come from the
    // first vector and 0x100 from the third.
    if (c.space == SEG_SYS) iov[0] = {c.base, 0x400}, iov[2] = {c.base + 0x400, 0x1c00};
    struct uio uio = {};
    uio.vectors = iov;
    uio.vector_count = 3;
    uio.remaining = c.remaining;
    uio.space = c.space;
    uio.rw = DIR_WRITE;
    uio.td = &td;
    bus_dma_tag_t t = tag(BUS_SPACE_MAXADDR, 0x10000, 4, 0x10000);
    bus_dmamap_t map;
    ASSERT_EQ(bus_dmamap_create(t, 0, &map), 0);
    cb_result r;
    EXPECT_EQ(bus_dmamap_load_uio(t, map, &uio, load_cb2, &r, 0), 0);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(pairs(r.segs), c.segs);
    EXPECT_EQ(r.mapsize, static_cast<bus_size_t>(c.remaining));
    EXPECT_EQ(bus_dmamap_destroy(t, map), 0);
    EXPECT_EQ(bus_dma_tag_destroy(t), 0);
  }
}

// A value that is neither lock nor unlock panics in busdma_lock_mutex, and dflt_lock panics even
// for a plain lock request.
TEST_F(BusDma, LockFunctionsRefuseWhatTheyCannotDo) {
  busdma_lock_mutex(&driver_lock, BUS_DMA_LOCK);
  EXPECT_TRUE(mtx_owned(&driver_lock));
  busdma_lock_mutex(&driver_lock, BUS_DMA_UNLOCK);
  EXPECT_FALSE(mtx_owned(&driver_lock));
  EXPECT_DEATH(busdma_lock_mutex(&driver_lock, 3), "Unknown operation 0x3 for busdma_lock_mutex!");
  EXPECT_DEATH(dflt_lock(nullptr, BUS_DMA_LOCK), "driver error: busdma dflt_lock called");
}

}  // namespace

// The physical map's lookups and the contiguous allocator, as the model has them.
extern "C" vm_paddr_t __wrap_pmap_kextract(vm_offset_t va) { return phys_model::lookup(model->kernel, va); }
// The pmap argument is ignored because the model holds one user address space.
extern "C" vm_paddr_t __wrap_pmap_extract(pmap_t, vm_offset_t va) { return phys_model::lookup(model->user, va); }

extern "C" void *__wrap_contigmalloc(unsigned long size, struct malloc_type *, int flags, vm_paddr_t low,
                                     vm_paddr_t high, unsigned long alignment, unsigned long boundary) {
  // Recorded before anything can fail, so the tests see refused requests too.
  model->contig_calls.push_back({size, low, high, alignment, boundary});
  uint32_t npages = static_cast<uint32_t>((size + kPage - 1) / kPage);
  if (model->pool_pages >= 0 && static_cast<uint32_t>(model->pool_pages) < npages) return nullptr;
  // Steps up a page at a time until alignment and boundary both hold. Three pages aligned to
  // 0x4000 that start looking at 0x00101000 land at 0x00104000 and end at 0x00106fff, inside one
  // 64 KiB stretch.
  uint32_t pa = model->next_pool;
  while ((alignment > 1 && pa % alignment != 0) ||
         (boundary != 0 && pa / boundary != (pa + npages * kPage - 1) / boundary))
    pa += kPage;
  if (pa < low || pa + npages * kPage > high) return nullptr;
  model->next_pool = pa + npages * kPage;
  if (model->pool_pages > 0) model->pool_pages -= static_cast<int>(npages);
  std::vector<uint32_t> pages;
  for (uint32_t i = 0; i < npages; i++) pages.push_back(pa + i * kPage);
  // Going through buffer() enters the pages in both tables: the kernel can translate their
  // addresses, and a test can find their bytes from a segment.
  uint8_t *b = model->buffer(pages);
  memset(b, (flags & M_ZERO) ? 0 : 0xa5, npages * kPage);
  return b;
}

// Drops only the translations. The bytes stay allocated until the model is destroyed.
extern "C" void __wrap_contigfree(void *addr, unsigned long size, struct malloc_type *) {
  for (unsigned long off = 0; off < size; off += kPage)
    model->kernel.erase(reinterpret_cast<uintptr_t>(addr) + off);
}
