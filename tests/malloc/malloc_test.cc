// Kernel malloc: size classes and charging, realloc, free, registration,
// the statistics, the per-type ceiling and the map sizing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel_names.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "vm/kmem_test_util.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "sys/errno.h"

MALLOC_DEFINE(M_MTEST, "mtest", "malloc test type");

namespace {

class Malloc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uma_kmem_bootstrap();
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  }
  static malloc_type_stats stats(struct malloc_type *t = M_MTEST) { return t->stats[0]; }
  static uma_slab_t slab_of(void *p) { return vtoslab(trunc_page(reinterpret_cast<vm_offset_t>(p))); }
  // The bytes a block really holds, from its slab.
  static unsigned long footprint(void *p) {
    uma_slab_t s = slab_of(p);
    return (s->flags & SLAB_MALLOC) ? s->size : s->keg->size;
  }
};

TEST_F(Malloc, RequestsGoToTheirClassesAndAreChargedTheirFootprint) {
  const struct {
    size_t size;
    unsigned long charged;
    int cls;  // -1: whole pages, no class bit
  } cases[] = {
      {0, 16, 0},     {1, 16, 0},      {16, 16, 0},     {17, 32, 1},      {97, 112, 4},   {112, 112, 4},
      {113, 128, 5},  {257, 272, 8},   {273, 512, 9},   {2049, 4096, 12}, {4096, 4096, 12},
      {4097, 8192, -1}, {8192, 8192, -1}, {12289, 16384, -1},
  };
  for (const auto &c : cases) {
    malloc_type_stats before = stats();
    before.class_mask = 0;
    M_MTEST->stats[0].class_mask = 0;
    auto *p = static_cast<unsigned char *>(kern_malloc(c.size, M_MTEST, M_WAITOK));
    ASSERT_NE(p, nullptr) << c.size;
    malloc_type_stats after = stats();
    EXPECT_EQ(after.bytes_alloced - before.bytes_alloced, c.charged) << c.size;
    EXPECT_EQ(after.num_allocs - before.num_allocs, 1u) << c.size;
    EXPECT_EQ(after.class_mask, c.cls < 0 ? 0 : 1ull << c.cls) << c.size;
    EXPECT_EQ(footprint(p), c.charged) << c.size;
    EXPECT_EQ(malloc_size_in_bucket(c.size), c.charged) << c.size;
    if (c.cls < 0) {
      EXPECT_TRUE(slab_of(p)->flags & SLAB_MALLOC) << c.size;
    } else {
      char name[8];
      snprintf(name, sizeof name, "%lu", c.charged);
      EXPECT_STREQ(zone_list::of(slab_of(p)->keg->zones).first()->name, name) << c.size;
    }
    memset(p, 0xa5, c.charged);
    kern_free(p, M_MTEST);
    EXPECT_EQ(stats().bytes_freed - after.bytes_freed, c.charged) << c.size;
    EXPECT_EQ(stats().num_frees - after.num_frees, 1u) << c.size;
  }
}

TEST_F(Malloc, ZeroFillAndDistinctBlocks) {
  for (size_t size : {24ul, 300ul, 5000ul}) {
    auto *a = static_cast<unsigned char *>(kern_malloc(size, M_MTEST, M_WAITOK));
    memset(a, 0xff, size);
    kern_free(a, M_MTEST);
    auto *b = static_cast<unsigned char *>(kern_malloc(size, M_MTEST, M_WAITOK | M_ZEROFILL));
    auto *c = static_cast<unsigned char *>(kern_malloc(size, M_MTEST, M_WAITOK | M_ZEROFILL));
    ASSERT_NE(b, c);
    for (size_t i = 0; i < size; i++) ASSERT_EQ(b[i] | c[i], 0) << size << " byte " << i;
    kern_free(b, M_MTEST);
    kern_free(c, M_MTEST);
  }
}

TEST_F(Malloc, ReallocKeepsABlockThatStillSuits) {
  const struct {
    size_t from, to;
    bool same;
    unsigned long newsize;
  } cases[] = {
      {100, 50, false, 64}, {100, 56, false, 64}, {100, 57, true, 112}, {100, 112, true, 112},
      {100, 113, false, 128}, {16, 1, true, 16}, {16, 16, true, 16}, {16, 17, false, 32},
      {5000, 4097, true, 8192}, {5000, 4000, false, 4096},
  };
  for (const auto &c : cases) {
    auto *p = static_cast<unsigned char *>(kern_malloc(c.from, M_MTEST, M_WAITOK));
    for (size_t i = 0; i < c.from; i++) p[i] = static_cast<unsigned char>(i * 7);
    auto *q = static_cast<unsigned char *>(kern_realloc(p, c.to, M_MTEST, M_WAITOK));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q == p, c.same) << c.from << " -> " << c.to;
    EXPECT_EQ(footprint(q), c.newsize) << c.from << " -> " << c.to;
    for (size_t i = 0; i < std::min(c.from, c.to); i++) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7));
    kern_free(q, M_MTEST);
  }
  void *n = kern_realloc(nullptr, 40, M_MTEST, M_WAITOK);
  EXPECT_EQ(footprint(n), 64u);
  kern_free(n, M_MTEST);
}

TEST_F(Malloc, FailedReallocLeavesOrFreesTheOldBlock) {
  auto *p = static_cast<char *>(kern_malloc(100, M_MTEST, M_WAITOK));
  strcpy(p, "kept");
  time_uptime = 1234;
  EXPECT_EQ(kern_realloc(p, 1u << 30, M_MTEST, M_NOWAIT), nullptr);
  EXPECT_EQ(kern_realloc(p, size_t(1) << 33, M_MTEST, M_NOWAIT), nullptr) << "beyond any map";
  EXPECT_STREQ(p, "kept");
  EXPECT_EQ(t_malloc_fail, 1234);
  EXPECT_EQ(malloc_last_fail(), 0);
  uint64_t frees = stats().num_frees;
  EXPECT_EQ(kern_reallocf(p, 1u << 30, M_MTEST, M_NOWAIT), nullptr);
  EXPECT_EQ(stats().num_frees, frees + 1) << "reallocf frees the old block";
  time_uptime = 0;
}

TEST_F(Malloc, FreeOfNothingDoesNothingAndOfAStrangerPanics) {
  malloc_type_stats before = stats();
  kern_free(nullptr, M_MTEST);
  EXPECT_EQ(stats().num_frees, before.num_frees);
  static char not_ours[64];
  EXPECT_EXIT(
      {
        console_to_stderr();
        kern_free(not_ours + 8, M_MTEST);
      },
      testing::ExitedWithCode(3), "free: address 0x[0-9a-f]+\\(0x[0-9a-f]+\\) has not been allocated.");
}

TEST_F(Malloc, TypesRegisterNewestFirstAndWarnOfLeaksOnRemoval) {
  static struct malloc_type dyn[1] = {{nullptr, {0, 0, 0}, 0, 0, M_MAGIC, "dyntype", nullptr, {}}};
  int count = kmemcount;
  malloc_init(dyn);
  EXPECT_EQ(kmemstatistics, dyn);
  EXPECT_EQ(kmemcount, count + 1);
  void *leak = kern_malloc(100, dyn, M_WAITOK);
  (void)leak;
  std::string out = kernel_output([] { malloc_uninit(dyn); });
  EXPECT_EQ(out, "Warning: memory type dyntype leaked memory on destroy (1 allocations, 112 bytes leaked).\n");
  EXPECT_EQ(kmemcount, count);
  EXPECT_EQ(dyn->stats, nullptr);
  for (struct malloc_type *t = kmemstatistics; t != nullptr; t = t->next) ASSERT_NE(t, dyn);
  // The allocator's own types and this file's are registered.
  bool temp = false, mtest = false;
  for (struct malloc_type *t = kmemstatistics; t != nullptr; t = t->next) {
    temp |= t == M_TEMP;
    mtest |= t == M_MTEST;
  }
  EXPECT_TRUE(temp && mtest);
}

std::string read_node(const char *name) {
  std::string buf(1 << 20, '\0');
  size_t have = buf.size(), got = 0;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, name, buf.data(), &have, nullptr, 0, &got, 0), 0) << name;
  buf.resize(got);
  return buf;
}

TEST_F(Malloc, StatsStreamHoldsEveryTypeNewestFirst) {
  void *p = kern_malloc(17, M_MTEST, M_WAITOK);
  std::string s = read_node("kern.malloc_stats");
  ASSERT_EQ(s.size(), 16u + 96u * kmemcount);
  uint32_t hdr[4];
  memcpy(hdr, s.data(), sizeof hdr);
  EXPECT_EQ(hdr[0], 1u);
  EXPECT_EQ(hdr[1], 1u);
  EXPECT_EQ(hdr[2], static_cast<uint32_t>(kmemcount));
  EXPECT_EQ(hdr[3], 0u);
  const char *rec = s.data() + 16;
  for (struct malloc_type *t = kmemstatistics; t != nullptr; t = t->next, rec += 96) {
    ASSERT_EQ(std::string(rec), std::string(t->short_name).substr(0, 31));
    if (t == M_TEMP) continue;  // the request's own buffer is freed after the copy
    ASSERT_EQ(memcmp(rec + 32, t->stats, 64), 0) << t->short_name;
  }
  int n = 0;
  size_t len = sizeof n;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.malloc_count", &n, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(n, kmemcount);
  kern_free(p, M_MTEST);
}

TEST_F(Malloc, StatsTextHasTheHeaderAndALinePerType) {
  void *a = kern_malloc(17, M_MTEST, M_WAITOK), *b = kern_malloc(100, M_MTEST, M_WAITOK);
  std::string s = read_node("kern.malloc");
  const std::string hdr = "\n        Type  InUse MemUse HighUse Requests  Size(s)\n";
  ASSERT_EQ(s.compare(0, hdr.size(), hdr), 0);
  int lines = 0;
  for (char c : s) lines += c == '\n';
  EXPECT_EQ(lines, 2 + kmemcount);
  static const char *const classes[] = {"16",  "32",  "64",  "96",   "112",  "128", "160",
                                        "256", "272", "512", "1024", "2048", "4096"};
  char want[256];
  malloc_type_stats st = stats();
  std::string sizes;
  for (int i = 0; i < 13; i++)
    if (st.class_mask & (1ull << i)) sizes += (sizes.empty() ? "  " : ",") + std::string(classes[i]);
  EXPECT_EQ(st.class_mask & 0x12, 0x12u) << "17 and 100 bytes went to classes 1 and 4";
  snprintf(want, sizeof want, "%13s%6lu%6luK       -%9llu%s\n", "mtest",
           static_cast<unsigned long>(st.num_allocs - st.num_frees),
           static_cast<unsigned long>((st.bytes_alloced - st.bytes_freed + 1023) / 1024),
           static_cast<unsigned long long>(st.num_allocs), sizes.c_str());
  EXPECT_NE(s.find(want), std::string::npos) << s;
  kern_free(a, M_MTEST);
  kern_free(b, M_MTEST);
}

TEST_F(Malloc, ShowMallocListsTypes) {
  std::string out = kernel_output([] { db_show_malloc(); });
  EXPECT_EQ(out.compare(0, 58, "              Type       Allocs        Frees         Used\n"), 0) << out;
  EXPECT_NE(out.find("             mtest "), std::string::npos);
}

TEST_F(Malloc, RandomMixKeepsEveryBlockIntactAndTheCountsBalanced) {
  struct block {
    unsigned char *p;
    size_t size;
    unsigned char fill;
  };
  std::vector<block> live;
  malloc_type_stats before = stats();
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) & 0xffff;
  };
  auto check = [](const block &b) {
    for (size_t i = 0; i < b.size; i++)
      if (b.p[i] != b.fill) return false;
    return true;
  };
  for (int op = 0; op < 20000; op++) {
    unsigned r = next();
    if (live.size() < 200 && (r & 3) != 0) {
      size_t size = (r & 0x100) ? next() % 12000 : next() % 300;
      auto *p = static_cast<unsigned char *>(kern_malloc(size, M_MTEST, M_WAITOK));
      ASSERT_NE(p, nullptr);
      unsigned char fill = static_cast<unsigned char>(op);
      memset(p, fill, size);
      live.push_back({p, size, fill});
    } else if (!live.empty()) {
      size_t i = next() % live.size();
      ASSERT_TRUE(check(live[i])) << "block of " << live[i].size << " overwritten";
      if (r & 0x200) {
        size_t size = next() % 6000;
        auto *q = static_cast<unsigned char *>(kern_realloc(live[i].p, size, M_MTEST, M_WAITOK));
        ASSERT_NE(q, nullptr);
        for (size_t k = 0; k < std::min(size, live[i].size); k++) ASSERT_EQ(q[k], live[i].fill);
        memset(q, live[i].fill, size);
        live[i].p = q;
        live[i].size = size;
      } else {
        kern_free(live[i].p, M_MTEST);
        live[i] = live.back();
        live.pop_back();
      }
    }
  }
  for (const auto &b : live) {
    ASSERT_TRUE(check(b));
    kern_free(b.p, M_MTEST);
  }
  malloc_type_stats after = stats();
  EXPECT_EQ(after.num_allocs - before.num_allocs, after.num_frees - before.num_frees);
  EXPECT_EQ(after.bytes_alloced - before.bytes_alloced, after.bytes_freed - before.bytes_freed);
}

// ---- the per-type ceiling --------------------------------------------------

TEST_F(Malloc, TypesNearTheCeilingAreLoggedOnceAMinute) {
  u_int saved = vm_kmem_mt_max;
  malloc_type_stats st = stats();
  unsigned long used = st.bytes_alloced - st.bytes_freed;
  // Put this type at 81 % of a ceiling made to measure.
  vm_kmem_mt_max = static_cast<u_int>((used + 81 * 1024 * 100) * 100 / 81) & ~1023u;
  void *big = kern_malloc(81 * 1024 * 100, M_MTEST, M_WAITOK);
  used = malloc_type_mem_used(M_MTEST);
  ASSERT_GT(used, (vm_kmem_mt_max / 100) * 80);
  ASSERT_LT(used, vm_kmem_mt_max);
  mt_severe_count = 0;
  char approaching[128], exceeding[128];
  snprintf(approaching, sizeof approaching, "kmem type mtest using %dK, approaching limit %uK\n",
           static_cast<int>(used / 1024), vm_kmem_mt_max / 1024);
  const struct {
    time_t now;
    bool logged;
  } steps[] = {{100, true}, {130, false}, {159, false}, {160, true}, {161, false}};
  for (const auto &s : steps) {
    time_uptime = s.now;
    std::string out = kernel_output([] { malloc_check_kmem_types(); });
    EXPECT_EQ(out, s.logged ? approaching : "") << "at " << s.now;
  }
  EXPECT_EQ(vm_kmem_mt_used_max_percent, ((used / 1024) * 100) / (vm_kmem_mt_max / 1024));
  EXPECT_GE(M_MTEST->high_water, used);
  EXPECT_FALSE(malloc_type_mem_severe(M_MTEST));
  // At the ceiling: "exceeding", and malloc still gives memory.
  void *more = kern_malloc(vm_kmem_mt_max - used + 4096, M_MTEST, M_WAITOK);
  ASSERT_NE(more, nullptr);
  used = malloc_type_mem_used(M_MTEST);
  EXPECT_TRUE(malloc_type_mem_severe(M_MTEST));
  snprintf(exceeding, sizeof exceeding, "kmem type mtest using %dK, exceeding limit %uK\n",
           static_cast<int>(used / 1024), vm_kmem_mt_max / 1024);
  time_uptime = 230;
  EXPECT_EQ(kernel_output([] { malloc_check_kmem_types(); }), exceeding);
  kern_free(big, M_MTEST);
  kern_free(more, M_MTEST);
  vm_kmem_mt_max = saved;
  time_uptime = 0;
}

TEST_F(Malloc, DaemonReclaimsWhenTheMapRunsShort) {
  std::vector<void *> blocks;
  for (int i = 0; i < 300; i++) blocks.push_back(kern_malloc(256, M_MTEST, M_WAITOK));
  for (void *p : blocks) kern_free(p, M_MTEST);
  uma_zone_t z = zone_list::of(slab_of(blocks[0])->keg->zones).first();
  ASSERT_NE(z->full_buckets.lh_first, nullptr);
  u_int saved = vm_kmem_des_free, count = qrv_kmem_reclaim_count;
  time_uptime = 77;
  vm_kmemd_pass();
  EXPECT_EQ(qrv_kmem_reclaim_count, count) << "plenty of map left";
  EXPECT_NE(z->full_buckets.lh_first, nullptr);
  vm_kmem_des_free = vm_kmem_map_free;
  vm_kmemd_pass();
  EXPECT_EQ(qrv_kmem_reclaim_count, count + 1);
  EXPECT_EQ(t_qrv_kmem_reclaim_called, 77);
  EXPECT_EQ(z->full_buckets.lh_first, nullptr) << "the zone caches were given back";
  EXPECT_FALSE(mtx_owned(&Giant));
  vm_kmem_des_free = saved;
  time_uptime = 0;
}

TEST_F(Malloc, NodesShowTheSizingAndTheSwitch) {
  const struct {
    const char *name;
    const u_int *var;
  } nodes[] = {
      {"vm.kmem_size", &vm_kmem_size},
      {"vm.kmem_size_max", &vm_kmem_size_max},
      {"vm.kmem_size_scale", &vm_kmem_size_scale},
      {"vm.kmem_map_free", &vm_kmem_map_free},
      {"vm.kmem_mt_used_max_percent", &vm_kmem_mt_used_max_percent},
  };
  for (const auto &n : nodes) {
    u_int v = 0, nv = 1;
    size_t len = sizeof v;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, n.name, &v, &len, nullptr, 0, nullptr, 0), 0) << n.name;
    EXPECT_EQ(v, *n.var) << n.name;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, n.name, &v, &len, &nv, sizeof nv, nullptr, 0), EPERM) << n.name;
  }
  EXPECT_EQ(vm_kmem_size_scale, 3u);
  EXPECT_EQ(vm_kmem_size_max, 0x23a00000u);
  int on = 1, was = -1;
  size_t len = sizeof was;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "debug.nosleepwithlocks", &was, &len, &on, sizeof on, nullptr, 0), 0);
  EXPECT_EQ(was, 0);
  EXPECT_EQ(nosleepwithlocks, 1);
  nosleepwithlocks = 0;
}

// ---- sizing the map ----------------------------------------------------------

TEST(KmemSize, TunablesApplyInOrderAndTheMapStaysUnderTwicePhysicalMemory) {
  const struct {
    u_int pages;
    int clusters;
    kmem_tunables t;
    u_int size;
    bool renamed;
  } cases[] = {
      {65536, 1024, {}, 89477120, false},                               // 65536 / 3 pages
      {65536, 1024, {true, false, false, false, 0, 0, 0, 0}, 16777216, false},  // scale 0: clusters + 12 MiB
      {65536, 1024, {true, false, false, false, 2, 0, 0, 0}, 134217728, false},
      {65536, 1024, {false, true, false, false, 0, 50000000, 0, 0}, 50000000, false},
      {65536, 1024, {false, true, false, false, 0, 0, 0, 0}, 89477120, false},  // max 0: no bound
      {65536, 1024, {false, false, true, false, 0, 0, 40000000, 0}, 40000000, true},
      {65536, 1024, {false, false, true, true, 0, 0, 40000000, 30000000}, 30000000, true},
      {1000, 0, {false, false, false, true, 0, 0, 0, 900000000}, 8192000, false},  // twice 1000 pages
      {1000000, 0, {}, 0x23a00000, false},                                           // the default maximum
  };
  const u_int saved[] = {vm_kmem_size, vm_kmem_size_max, vm_kmem_size_scale, vm_kmem_mt_max, vm_kmem_map_free,
                         vm_kmem_des_free};
  for (const auto &c : cases) {
    std::string out = kernel_output([&] { kmem_size_init(c.pages, c.clusters, &c.t); });
    EXPECT_EQ(vm_kmem_size, c.size) << c.pages;
    EXPECT_EQ(out, c.renamed ? "kern.vm.kmem.size is now called vm.kmem_size!\n" : "");
    EXPECT_EQ(vm_kmem_mt_max, c.size / 2);
    EXPECT_EQ(vm_kmem_des_free, c.size / 5);
    EXPECT_EQ(vm_kmem_map_free, c.size);
  }
  vm_kmem_size = saved[0];
  vm_kmem_size_max = saved[1];
  vm_kmem_size_scale = saved[2];
  vm_kmem_mt_max = saved[3];
  vm_kmem_map_free = saved[4];
  vm_kmem_des_free = saved[5];
}

}  // namespace
