// The mbuf zones: start-up limits and thresholds, the statistics record,
// the constructors' accounting and the allocation-failure log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kmem_hooks.h"
#include "mbuf_support.h"
#include "mbuf_zones.h"
#include "sys/domain.h"
#include "sys/kenv.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/syslog.h"
#include "sys/vmmeter.h"
#include "vm/uma_int.h"


namespace {

using namespace mbt;

// The expected counts fit 640 plus 8 percent of the pages, rounded down, up to 250000 pages:
// 131072 pages give 10485 + 640 = 11125, and 249999 give 19999 + 640 = 20639. The page count is a
// global, so it is put back at the end.
TEST(mbuf_limits, MemoryBasedMinimum) {
  struct {
    uint32_t pages;
    int clusters;
  } cases[] = {
      {0, 640},
      {131072, 11125},     // 512 MiB
      {249999, 20639},     // one page short of the cap
      {250000, 20640},     // the cap
      {1048575, 20640},    // just below 4 GiB
      {1048576, 20640},    // 4 GiB: 32-bit arithmetic would wrap to 0
      {2000000, 20640},
  };
  uint32_t saved = cnt.v_page_count;
  for (auto &c : cases) {
    cnt.v_page_count = c.pages;
    EXPECT_EQ(qrv_get_nmbclusters(), c.clusters) << c.pages << " pages";
  }
  cnt.v_page_count = saved;
}

// Runs the two start-up records again over the given environment and memory.
void restart(const char *env, uint32_t pages) {
  // Static, because kern_envp keeps pointing here after the function returns. The zero fill leaves
  // an empty string after the last entry, which ends the list: "a=1 b=2" becomes a=1, NUL, b=2,
  // NUL, NUL.
  static char block[256];
  memset(block, 0, sizeof block);
  memcpy(block, env, strlen(env) + 1);
  for (char *p = block; *p != '\0'; p += strlen(p) + 1)
    if (char *sp = strchr(p, ' ')) *sp = '\0';
  kenv_test_reset();
  kern_envp = block;
  // Cleared so that a limit left by the previous run does not carry over; without a
  // kern.ipc.nmbufs entry the cases below expect four mbufs per cluster, as in 4 * 11125 = 44500.
  nmbufs = 0;
  cnt.v_page_count = pages;
  tunable_mbinit(nullptr);
  mtx_destroy(&mbuf_debug_lock);
  mbuf_init(nullptr);
}

// The item limit a zone enforces, as whole slabs.
uint32_t slab_limit(uma_zone_t z, int items) {
  // A slab of several pages is taken to hold one item, which then costs ppera pages; otherwise
  // items share one-page slabs and the count rounds up. With 8 items per slab, 50 items need (50 +
  // 7) / 8 = 7 pages.
  uint32_t ipers = z->keg->ipers;
  return z->keg->ppera > 1 ? static_cast<uint32_t>(items) * z->keg->ppera
                           : (static_cast<uint32_t>(items) + ipers - 1) / ipers;
}

TEST(mbuf_limits, TunablesFloorDefaultsAndZoneLimits) {
  // The floor follows from the page count as in the test above. A setting of -5 must give 20640,
  // where an unsigned comparison would take it for a huge value and keep it.
  struct {
    const char *env;  // entries separated by spaces
    uint32_t pages;
    int clusters, mbufs;
  } cases[] = {
      {"", 131072, 11125, 44500},                               // maxusers default is below the floor
      {"kern.ipc.nmbclusters=5000", 131072, 11125, 44500},      // raised to the floor
      {"kern.ipc.nmbclusters=30000", 131072, 30000, 120000},    // kept
      {"kern.ipc.nmbclusters=30000 kern.ipc.nmbufs=7000", 250000, 30000, 7000},
      {"kern.ipc.nmbclusters=-5", 250000, 20640, 82560},        // signed comparison
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.env);
    restart(c.env, c.pages);
    EXPECT_EQ(nmbclusters, c.clusters);
    EXPECT_EQ(nmbufs, c.mbufs);
    EXPECT_EQ(zone_mbuf->keg->maxpages, slab_limit(zone_mbuf, c.mbufs));
    EXPECT_EQ(zone_clust->keg->maxpages, slab_limit(zone_clust, c.clusters));
    EXPECT_EQ(zone_jumbop->keg->maxpages, 0u);
  }
  // Later writes of the variables leave the zones as they were.
  uint32_t before = zone_clust->keg->maxpages;
  nmbclusters = 100;
  EXPECT_EQ(zone_clust->keg->maxpages, before);

  struct {
    uma_zone_t zone;
    const char *name, *text;
    uint32_t size;
  } zones[] = {
      {zone_mbuf, "mbuf", "mbuf", sizeof(struct mbuf)},
      {zone_clust, "mbuf_cluster", "mbuf cluster", MCLSIZE},
      {zone_pack, "mbuf_packet", "mbuf packet", sizeof(struct mbuf)},
      {zone_jumbop, "mbuf_jumbo_pagesize", "mbuf jumbo 4K cluster", MJUMPAGE},
      {zone_jumbo9, "mbuf_jumbo_9k", "mbuf jumbo 9K cluster", MJUM9K},
      {zone_jumbo16, "mbuf_jumbo_16k", "mbuf jumbo 16K cluster", MJUM16K},
  };
  for (auto &z : zones) {
    EXPECT_STREQ(z.zone->name, z.name);
    EXPECT_STREQ(mb_zone_str(z.zone), z.text);
    EXPECT_EQ(z.zone->keg->size, z.size) << z.name;
  }
  // The packet zone draws its mbufs from the mbuf zone's keg, so both come under the same page
  // limit.
  EXPECT_EQ(zone_pack->keg, zone_mbuf->keg);
  // The alignment is stored as a mask: 255 means 256-byte boundaries.
  EXPECT_EQ(zone_mbuf->keg->align, 255u);
  EXPECT_NE(zone_clust->keg->flags & ZONE_REFCNT, 0u);
  EXPECT_STREQ(mb_zone_str(nullptr), "mbuf unknown");
}

TEST(mbuf_limits, JumboLimitsAndThresholds) {
  kenv_test_reset();
  nmbjumbop = 50;
  nmbjumbo9 = 0;
  // 1000 pages put the floor at 640 + 80 = 720, well below the 20640 asked for, so the setting
  // stands. The thresholds expected below equal 14.25, 10.5 and 4.5 percent of it, rounded down.
  restart("kern.ipc.nmbclusters=20640", 1000);
  EXPECT_EQ(zone_jumbop->keg->maxpages, slab_limit(zone_jumbop, 50));
  EXPECT_EQ(zone_jumbo9->keg->maxpages, 0u);
  EXPECT_EQ(m_ncl_sys_thresh_low, 2941);
  EXPECT_EQ(m_ncl_sys_thresh_medium, 2167);
  EXPECT_EQ(m_ncl_sys_thresh_high, 928);
  // Put back, since a restart without this setting is expected to leave the page-size jumbo zone
  // with no limit.
  nmbjumbop = 0;
}

TEST(mbuf_stats, RecordLayout) {
  // Read as raw bytes so that the offsets of the fields are checked, not just their values; the
  // two 16-bit fields are assembled low byte first.
  uint8_t raw[sizeof(struct mbstat)];
  static_assert(sizeof raw == 64);
  memcpy(raw, &mbstat, sizeof raw);
  auto word = [&](int off) {
    uint32_t v;
    memcpy(&v, raw + off, 4);
    return v;
  };
  EXPECT_EQ(word(20), 256u);
  EXPECT_EQ(word(24), 2048u);
  EXPECT_EQ(word(28), 205u);
  EXPECT_EQ(word(32), 232u);
  EXPECT_EQ(word(36), 204u);
  EXPECT_EQ(raw[48] | raw[49] << 8, 108);
  EXPECT_EQ(raw[50] | raw[51] << 8, 0);
}

class mbuf_accounting : public MbufTest {};

TEST_F(mbuf_accounting, PacketItemsCountMbufAndClusterOnlyWhileInUse) {
  mbuf *m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mbstat.ms_mbufs, start_.mbufs + 1);
  EXPECT_EQ(mbstat.ms_clusters, start_.clusters + 1);
  EXPECT_EQ(m->m_ext.ext_type, EXT_PACK);
  EXPECT_EQ(m->m_ext.ext_size, uint32_t{MCLSIZE});
  EXPECT_EQ(m->m_data, m->m_ext.ext_buf);
  EXPECT_EQ(m->m_flags, uint32_t{M_PKTHDR | M_EXT});
  EXPECT_EQ(m->m_ext.ext_refcnt, nullptr);
  m_freeone(m);
  // The item went back to the packet zone with its cluster: neither counts.
  EXPECT_EQ(now(), start_);

  mbuf *a = m_getone(M_NOWAIT, MT_CONTROL), *h = m_gethead(M_NOWAIT, MT_HEADER);
  EXPECT_EQ(mbstat.ms_mbufs, start_.mbufs + 2);
  EXPECT_EQ(mbstat.ms_clusters, start_.clusters);
  EXPECT_EQ(a->m_data, a->m_dat);
  EXPECT_EQ(a->m_type, MT_CONTROL);
  EXPECT_EQ(h->m_data, h->m_pktdat);
  EXPECT_EQ(h->m_pkthdr.rcvif, null_ifl_idx);
  EXPECT_EQ(h->m_pkthdr.tags, nullptr);
  // Here the cluster is added to an mbuf already in use, hence EXT_CLUST and not EXT_PACK as
  // above.
  m_addclust(a, M_NOWAIT);
  EXPECT_TRUE(a->m_flags & M_EXT);
  EXPECT_EQ(a->m_ext.ext_type, EXT_CLUST);
  EXPECT_EQ(mbstat.ms_clusters, start_.clusters + 1);
  m_freeone(a);
  m_freeone(h);

  // Raw buffers from a cluster zone count as clusters too.
  void *raw = uma_zalloc_arg(zone_jumbo9, nullptr, M_NOWAIT);
  EXPECT_EQ(mbstat.ms_clusters, start_.clusters + 1);
  uma_zfree(zone_jumbo9, raw);
}

TEST_F(mbuf_accounting, UninitialisedTypeLeavesTheItemAlone) {
  alignas(mbuf) uint8_t item[sizeof(mbuf)];
  memset(item, 0x6b, sizeof item);
  struct mb_args args = {M_PKTHDR, MT_UNINIT};
  EXPECT_EQ(mb_ctor_mbuf(item, sizeof item, &args, M_NOWAIT), 0);
  for (uint8_t b : item) ASSERT_EQ(b, 0x6b);
  EXPECT_EQ(mbstat.ms_mbufs, start_.mbufs);

  // Through the zone: nothing is counted and nothing written.
  auto *m = static_cast<mbuf *>(uma_zalloc_arg(zone_mbuf, &args, M_NOWAIT));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mbstat.ms_mbufs, start_.mbufs);
  // Constructed by hand so that the mbuf is valid and counted before m_freeone takes it off the
  // count again.
  mb_ctor_mbuf(m, sizeof(mbuf), &(args = {0, MT_DATA}), M_NOWAIT);
  m_freeone(m);
}

TEST(mbuf_accounting_DeathTest, UnknownClusterSize) {
  mbuf m{};
  EXPECT_DEATH(mb_ctor_clust(&m, 1000, &m, M_NOWAIT), "unknown cluster size");
  // Without an mbuf the size is not examined.
  uint32_t before = mbstat.ms_clusters;
  EXPECT_EQ(mb_ctor_clust(&m, 1000, nullptr, M_NOWAIT), 0);
  EXPECT_EQ(mbstat.ms_clusters, before + 1);
  // No zone free follows the direct constructor call, so the count is taken back by hand.
  mbstat.ms_clusters--;
}

// The count runs from boot: cases before this one may have failed
// allocations already, the last report at most a minute ago.
TEST_F(mbuf_accounting, FailuresAreLoggedOncePerMinute) {
  // Read before the forced failures below, which raise this count themselves.
  const bool first_failures = mbuf_zones_failed() == 0;
  // Puts any earlier report at least a minute in the past, so the first failure here is logged.
  uptime.tv_sec += 60;
  kmem::log().clear();
  auto fail_one = [](mbuf *(*get)()) {
    fail_zone_nth(1);
    EXPECT_EQ(get(), nullptr);
    fail_zone_nth(0);
  };
  auto plain = [] { return m_getone(M_NOWAIT, MT_DATA); };
  auto pack = [] { return m_getclust(M_NOWAIT, MT_DATA, 0); };
  fail_one(plain);
  uptime.tv_sec += 59;
  fail_one(pack);
  fail_one(plain);
  uptime.tv_sec += 1;  // 60 s after the first report
  fail_one(pack);
  ASSERT_EQ(kmem::log().size(), 2u);
  int n = 0;
  ASSERT_EQ(sscanf(kmem::log()[0].second.c_str(), "mbuf zone alloc fail: (count %d)", &n), 1)
      << kmem::log()[0].second;
  if (first_failures) EXPECT_EQ(n, 1);
  EXPECT_EQ(kmem::log()[0], std::make_pair(LOG_ERR, "mbuf zone alloc fail: (count " + std::to_string(n) + ")\n"));
  // The two failures at 59 seconds are silent but counted, and both zones share the count: n is
  // logged, n + 1 and n + 2 are not, and n + 3 is logged at 60 seconds.
  EXPECT_EQ(kmem::log()[1],
            std::make_pair(LOG_ERR, "mbuf packet zone alloc fail: (count " + std::to_string(n + 3) + ")\n"));
}

int drained[3];
void drain0() { drained[0]++; }
void drain2() { drained[2]++; }

TEST_F(mbuf_accounting, ReclaimDrainsEveryProtocolOfEveryDomain) {
  protosw first[2] = {}, second[1] = {};
  first[0].pr_drain = drain0;  // first[1] has no drain routine
  second[0].pr_drain = drain2;
  domain b = {}, a = {};
  a.dom_protosw = first;
  // The end pointer lies one past the last entry, so mb_reclaim walks first[0] and first[1] and
  // must skip the null routine of the second.
  a.dom_protoswNPROTOSW = first + 2;
  a.dom_next = &b;
  b.dom_protosw = second;
  b.dom_protoswNPROTOSW = second + 1;
  domain *saved = domains;
  domains = &a;
  uint32_t drains = mbstat.ms_drains;
  mb_reclaim(nullptr);
  // Restored before the checks, since the list points at objects on this test's stack.
  domains = saved;
  EXPECT_EQ(mbstat.ms_drains, drains + 1);
  EXPECT_EQ(drained[0], 1);
  EXPECT_EQ(drained[2], 1);
}

}  // namespace
