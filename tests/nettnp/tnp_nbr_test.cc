// TNP neighbours and hellos, and the TNP family and address on Ethernet
// units: versions, hop counts, expiry, server-hello logs, the neighbour
// list, partitions, the routing-engine bitmaps and the family's checks.

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "kmem_hooks.h"
#include "sys/errno.h"
#include "net/if_tree.h"
#include "net/route.h"
#include "net/rt_resolve.h"
#include "netinet/if_arp.h"
#include "netinet6/nd6.h"
#include "net/if_var_req.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_syscaps.h"
#include "sys/kernel.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "tnp_fixture.h"

namespace tnpt {
namespace {

constexpr uint32_t kSelf = 0x00000004;
const mac_t kMac1 = {0x02, 0, 0, 0, 0, 1}, kMac2 = {0x02, 0, 0, 0, 0, 2};
const mac_t kMacA = {0x02, 0, 0, 0, 0, 0xa}, kMacB = {0x02, 0, 0, 0, 0, 0xb};

class tnp_neighbours : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    u1_ = add_unit("fxp1", 1, kMac1);
    u2_ = add_unit("fxp2", 2, kMac2);
    ASSERT_EQ(add_address(u1_, kSelf), 0);
    ASSERT_EQ(add_address(u2_, kSelf), 0);
    (void)take_sent();
  }
  void TearDown() override {
    tnp_debug_mode = tnp_detect_collisions = 0;
    tnp_master_re = -1;
    sctl_sd_psd_id = 0;
    Fixture::TearDown();
  }
  static int version_of_local(ifl_t *u) { return tnp_neighbor_lookup(TNP_ADDR_BROADCAST, u)->nbr_version; }
  // The versions of the hellos sent on a device, in order.
  static std::vector<int> hello_versions(const std::vector<frame> &f, uint16_t dev) {
    std::vector<int> v;
    for (const frame &fr : f)
      if (fr.ifd_index == dev && (fr.data[14] & 0xf) == TNP_PROTO_HELLO) v.push_back(fr.data[14] >> 4);
    return v;
  }
  ifl_t *u1_ = nullptr, *u2_ = nullptr;
};

TEST_F(tnp_neighbours, LocalEntriesSpeakTheLowestVersionOfTheNeighbours) {
  EXPECT_EQ(version_of_local(u1_), 3) << "no neighbours yet";
  hello_from(u1_, kMacA, 2, 0x11);
  hello_from(u1_, kMacB, 3, 0x12);
  EXPECT_EQ(version_of_local(u1_), 2);
  EXPECT_EQ(version_of_local(u2_), 2) << "on every interface";
  EXPECT_EQ(tnp_neighbor_lookup(kSelf, u2_)->nbr_version, 2);
  EXPECT_EQ(log_lines("TNP: version is changed from 3 to 2\n"), 1);
  (void)take_sent();
  ticks_pass(hz);
  EXPECT_EQ(hello_versions(take_sent(), 1), (std::vector<int>{2, 3}));
  // B keeps saying hello; A falls silent and expires.
  time_uptime = 102;
  hello_from(u1_, kMacB, 3, 0x12);
  time_uptime = 104;
  ticks_pass(3 * hz);
  EXPECT_EQ(tnp_neighbor_lookup(0x11, nullptr), nullptr);
  EXPECT_NE(tnp_neighbor_lookup(0x12, nullptr), nullptr);
  EXPECT_EQ(version_of_local(u1_), 3);
  EXPECT_EQ(log_lines("TNP: version is changed from 2 to 3\n"), 1);
  (void)take_sent();
  ticks_pass(hz);
  EXPECT_EQ(hello_versions(take_sent(), 1), (std::vector<int>{3}));
}

TEST_F(tnp_neighbours, AHigherHopCountIsIgnoredAndTheSameOneMovesTheEntry) {
  hello_from(u1_, kMacA, 3, 0x11, 1);
  hello_from(u2_, kMacA, 3, 0x11, 2);
  struct tnp_neighbor *n = tnp_neighbor_lookup(0x11, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->nbr_ifl, u1_) << "hop count 2 against 1: ignored";
  hello_from(u2_, kMacB, 3, 0x11, 1);
  EXPECT_EQ(tnp_neighbor_lookup(0x11, nullptr), n);
  EXPECT_EQ(n->nbr_ifl, u2_) << "moved";
  EXPECT_EQ(bytes(n->nbr_lnkhdr.ether_dhost, n->nbr_lnkhdr.ether_dhost + 6), bytes(kMacB.begin(), kMacB.end()));
  EXPECT_EQ(bytes(n->nbr_lnkhdr.ether_shost, n->nbr_lnkhdr.ether_shost + 6), bytes(kMac2.begin(), kMac2.end()));
  EXPECT_EQ(n->nbr_lnkhdr.ether_type, __builtin_bswap16(0x8850));
  EXPECT_EQ(tnp_neighbor_lookup(0x11, u1_), nullptr);
}

TEST_F(tnp_neighbours, SilentNeighboursExpireUnlessInDebugMode) {
  for (int debug : {0, 1}) {
    SCOPED_TRACE(debug);
    tnp_debug_mode = debug;
    time_uptime = 200;
    hello_from(u1_, kMacA, 3, 0x11);
    time_uptime = 203;
    ticks_pass(3 * hz);
    EXPECT_NE(tnp_neighbor_lookup(0x11, nullptr), nullptr) << "its third second is not over";
    time_uptime = 204;
    ticks_pass(3 * hz);
    EXPECT_EQ(tnp_neighbor_lookup(0x11, nullptr) != nullptr, debug == 1);
    EXPECT_NE(tnp_neighbor_lookup(kSelf, u1_), nullptr) << "local entries never expire";
    tnp_debug_mode = 0;
    tnp_neighbor_delete(tnp_neighbor_lookup(0x11, nullptr));
  }
}

TEST_F(tnp_neighbours, ServerHellosWhileMasterAreLoggedAtMostAHundredTimes) {
  tnp_master_re = 1;
  for (int i = 0; i < 150; i++) hello_from(u1_, kMacA, 3, 0x00000001);
  EXPECT_EQ(log_lines("Received TNP server hello when we were master!"), 100);
  for (const auto &l : kmem::log())
    if (l.second.find("server hello") != std::string::npos) EXPECT_EQ(l.first, LOG_ERR);
}

TEST_F(tnp_neighbours, TheNeighbourListIsSortedUniqueAndPadded) {
  hello_from(u1_, kMacA, 3, 0x30);
  hello_from(u1_, kMacB, 3, 0x11);
  hello_from(u2_, kMacA, 3, 0x20);
  uint32_t got[TNP_MAX_NEIGHBORS];
  size_t len = sizeof got;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.tnp.neighbors", got, &len, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(len, 640u);
  std::vector<uint32_t> v(got, got + TNP_MAX_NEIGHBORS);
  std::vector<uint32_t> want = {kSelf, 0x11, 0x20, 0x30, TNP_ADDR_BROADCAST};
  want.resize(TNP_MAX_NEIGHBORS, 0);
  EXPECT_EQ(v, want) << "own address and broadcast are on both units, listed once";
}

TEST_F(tnp_neighbours, APartitionRefusesNeighboursOfAnotherPartition) {
  sctl_sd_psd_id = 3;
  auto addr = [](uint32_t partition) { return 62u << 24 | partition << 8 | TNP_NODE_RE0; };
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  struct tnp_hello_entry other = {1500, 1, addr(4)}, own = {1500, 1, addr(3)}, plain = {1500, 1, 0x0200000a};
  EXPECT_EQ(tnp_neighbor_add(&other, 3, mac, 300, u1_, 0), nullptr);
  EXPECT_NE(tnp_neighbor_add(&own, 3, mac, 300, u1_, 0), nullptr);
  EXPECT_NE(tnp_neighbor_add(&plain, 3, mac, 300, u1_, 0), nullptr);
  struct tnp_hello_entry zero = {1500, 1, 0};
  EXPECT_EQ(tnp_neighbor_add(&zero, 3, mac, 300, u1_, 0), nullptr);
}

TEST_F(tnp_neighbours, RoutingEngineBitmapsFollowEnginesAndTheServerAlias) {
  const uint32_t re0 = 0x02000004, re1 = 0x02000005, server = 0x02000001;
  // Presence is marked from the second hello on (the first one adds).
  for (int i = 0; i < 2; i++) {
    hello_from(u1_, kMacA, 3, re0);
    hello_from(u1_, kMacB, 3, re1);
  }
  EXPECT_EQ(tnp_re_presence_bitmap, 1u << 2 | 1u << 18);
  EXPECT_EQ(tnp_re_master_bitmap, 0u);
  for (int i = 0; i < 2; i++) hello_from(u1_, kMacA, 3, server);
  EXPECT_EQ(tnp_re_master_bitmap, 1u << 2) << "the server alias came from engine 0's MAC";
  hello_from(u1_, kMacB, 3, server);
  EXPECT_EQ(tnp_re_master_bitmap, 1u << 18) << "now from engine 1's: mastership moved";
  EXPECT_EQ(tnp_re_presence_bitmap, 1u << 2 | 1u << 18) << "the alias changes no presence";
  tnp_neighbor_delete(tnp_neighbor_lookup(re1, nullptr));
  EXPECT_EQ(tnp_re_presence_bitmap, 1u << 2);
  EXPECT_EQ(tnp_re_master_bitmap, 0u);
  uint32_t v = 0;
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.tnp.re_presence_bitmap", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 1u << 2);
  // The partition form keeps a word per engine and a bit per partition.
  const uint32_t p_re1 = 62u << 24 | 5u << 8 | TNP_NODE_RE1;
  for (int i = 0; i < 2; i++) hello_from(u2_, kMacB, 3, p_re1);
  EXPECT_EQ(tnp_psd_re_presence_bitmap.re[1], 1u << 5);
  EXPECT_EQ(tnp_psd_re_presence_bitmap.re[0], 0u);
}

TEST_F(tnp_neighbours, OnlyWholeEntriesOfAHelloAreRead) {
  const mac_t bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  struct hello_case {
    const char *what;
    int entries;
    size_t extra;  // bytes of a further entry inside the payload
    size_t learnt;
  } cases[] = {
      {"one entry and half of another", 1, 4, 1},
      {"three entries", 3, 0, 3},
      {"nine entries", 9, 0, 9},
      {"ten entries", 10, 0, 0},
  };
  uint32_t next = 0x100;
  for (const hello_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<hello_addr> e;
    for (int i = 0; i < c.entries; i++) e.push_back({1500, 1, next + static_cast<uint32_t>(i)});
    bytes payload = hello(3, e);
    // The half entry: an MTU, a hop count and the first half of an address.
    for (size_t i = 0; i < c.extra; i++) payload.push_back(i == 1 ? 0x40 : 0x01);
    receive(u1_, ether(bcast, kMacA, packet(3, TNP_PROTO_HELLO, TNP_ADDR_BROADCAST, next, payload)));
    size_t learnt = 0;
    for (const tnp_neighbor &n : tnp_neighbor_table)
      if (n.nbr_addr != 0 && !n.nbr_local) learnt++;
    EXPECT_EQ(learnt, c.learnt);
    for (tnp_neighbor &n : tnp_neighbor_table)
      if (n.nbr_addr != 0 && !n.nbr_local) tnp_neighbor_delete(&n);
    next += 0x100;
  }
}

TEST_F(tnp_neighbours, ADuplicateAddressOnTheSameUnitIsCountedAndMarked) {
  tnp_detect_collisions = 1;
  hello_from(u1_, kMacA, 3, 0x11);
  hello_from(u1_, kMacB, 3, 0x11);
  struct tnp_neighbor *n = tnp_neighbor_lookup(0x11, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->nbr_dup, 1);
  EXPECT_EQ(tnpstat.tnps[TNPSTAT_IN][TNPS_DUP_ADDR], 1u);
  EXPECT_EQ(bytes(n->nbr_lnkhdr.ether_dhost, n->nbr_lnkhdr.ether_dhost + 6), bytes(kMacA.begin(), kMacA.end()))
      << "the entry keeps the first station";
  EXPECT_EQ(log_lines("Duplicate tnp address 0x11 receievedon interface 1 from mac 02:00:00:00:00:0b nb table mac "
                      "address 02:00:00:00:00:0a"),
            1);
}

TEST_F(tnp_neighbours, HellosCarryTheServerAliasesAndStopWithTheAddress) {
  tnp_addr_chassis_server = 0x00000001;
  ticks_pass(hz);
  std::vector<frame> f = take_sent();
  ASSERT_EQ(hello_versions(f, 1), (std::vector<int>{3}));
  const bytes *h = nullptr;
  for (const frame &fr : f)
    if (fr.ifd_index == 1) h = &fr.data;
  bytes p(h->begin() + 14 + 16, h->end());
  ASSERT_EQ(p.size(), 4u + 2 * 8);
  EXPECT_EQ(be16_at(p, 0), 1000);
  EXPECT_EQ(be16_at(p, 2), 3000);
  EXPECT_EQ(be16_at(p, 4), 1500);
  EXPECT_EQ(p[7], 1) << "hop count";
  EXPECT_EQ(be32_at(p, 8), kSelf);
  EXPECT_EQ(be32_at(p, 16), 0x00000001u);
  EXPECT_EQ(bytes(h->begin(), h->begin() + 6), bytes(6, 0xff));
  EXPECT_EQ(bytes(h->begin() + 6, h->begin() + 12), bytes(kMac1.begin(), kMac1.end()));
  tnp_addr_chassis_server = 0;
  ASSERT_EQ(delete_address(u1_, kSelf), 0);
  EXPECT_EQ(tnp_neighbor_lookup(kSelf, u1_), nullptr);
  EXPECT_EQ(tnp_neighbor_lookup(TNP_ADDR_BROADCAST, u1_), nullptr);
  ticks_pass(2 * hz);
  EXPECT_TRUE(hello_versions(take_sent(), 1).empty()) << "the unit's timers stopped";
}

// ---- the family and its address ----

class tnp_family : public Fixture {};

TEST_F(tnp_family, MtuAndFlagChecks) {
  struct mtu_case {
    uint32_t requested, flags0, flags1;
    int error;
    uint32_t mtu;
  } cases[] = {
      {0, 0, 0, 0, 1500},           {63, 0, 0, EINVAL, 0}, {64, 0, 0, 0, 64}, {1, 0, 0, EINVAL, 0},
      {1600, 0, 0, 0, 1500},        {0, 0x4, 0, EINVAL, 0}, {0, 0, 0x1, EINVAL, 0},
      {0, 0x1 | 0x8 | 0x100, 0x2, 0, 1500},
  };
  uint16_t index = 10;
  for (const mtu_case &c : cases) {
    SCOPED_TRACE(c.requested);
    ifl_t *u = add_unit("fxp" + std::to_string(index), index, {2, 0, 0, 0, 1, static_cast<uint8_t>(index)}, false);
    index++;
    struct iffconfig_req req = {};
    req.ifr_af = AF_TNP;
    req.ifr_mtu = c.requested;
    req.ifr_flags[0] = c.flags0;
    req.ifr_flags[1] = c.flags1;
    iff_t *out = nullptr;
    ASSERT_EQ(tnp_ether_iffconfig(u, nullptr, IFOP_ADD, &req, &out, nullptr), c.error);
    if (c.error == 0) {
      units_.push_back(u);
      EXPECT_EQ(tnp_iff_mtu(out), c.mtu);
      EXPECT_EQ(iff_find(u, AF_TNP), out);
    }
  }
}

TEST_F(tnp_family, OneAddressPerSystemAndDeletesNameTheirAddress) {
  ifl_t *u1 = add_unit("fxp1", 1, kMac1), *u2 = add_unit("fxp2", 2, kMac2), *u3 = add_unit("fxp3", 3, kMacA);
  ASSERT_EQ(add_address(u1, kSelf), 0);
  EXPECT_EQ(tnp_local_addr, kSelf);
  // The address's local next hop discards and holds the address.
  ifa_t *a = iff_find(u1, AF_TNP)->iff_addrs;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ifa_plen, 32);
  auto *local = static_cast<rnh_t *>(a->ifa_nh[1]);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->rnh_type, RNH_LOCAL);
  EXPECT_EQ(local->rnh_ifa, a);
  EXPECT_EQ(local->rnh_iff, iff_find(u1, AF_TNP));
  EXPECT_EQ(local->rnh_output, discard_output);
  const auto *sa = static_cast<const uint8_t *>(local->rnh_addr);
  uint32_t held;
  memcpy(&held, sa + 4, 4);
  EXPECT_EQ(sa[0], 8);
  EXPECT_EQ(sa[1], AF_TNP);
  EXPECT_EQ(held, kSelf);
  EXPECT_EQ(add_address(u2, 0x00000005), EINVAL) << "a second TNP address";
  EXPECT_EQ(add_address(u2, kSelf), 0) << "the same address on another unit";
  EXPECT_EQ(add_address(u2, kSelf), EPERM) << "a family holds one address";
  kmem::log().clear();
  EXPECT_EQ(delete_address(u1, 0x00000005), ENOENT);
  EXPECT_EQ(log_lines("tnp_ifareq: delete failed for fxp1.0: addr = 5\n"), 1);
  EXPECT_NE(tnp_neighbor_lookup(kSelf, u1), nullptr);
  iff_t *f = iff_find(u3, AF_TNP);
  ifa_t *out = nullptr;
  EXPECT_EQ(f->iff_procs->ifarequest(f, IFOP_ADD, 0, nullptr, 16, &out, 0, nullptr, 0, nullptr, 0, nullptr, 32, 0,
                                     &out),
            EINVAL);
  EXPECT_EQ(log_lines("tnp_ifareq: add failed for fxp3.0: llen = 16\n"), 1);
  uint32_t net = __builtin_bswap32(kSelf);
  EXPECT_EQ(f->iff_procs->ifarequest(f, IFOP_ADD, 32, &net, 32, &net, 0, nullptr, 0, nullptr, 0, nullptr, 32, 0,
                                     &out),
            EINVAL)
      << "a destination";
  ASSERT_EQ(delete_address(u1, kSelf), 0);
  EXPECT_EQ(tnp_neighbor_lookup(kSelf, u1), nullptr);
  EXPECT_NE(tnp_neighbor_lookup(kSelf, u2), nullptr);
}

TEST_F(tnp_family, WhichNeighboursGetHostRoutes) {
  uint32_t in[2];
  struct route_case {
    uint32_t addr;
    int master_off;
    int wanted;
  } cases[] = {
      {0x02000004, 1, 1}, {0x02000005, 1, 1}, {0x02000001, 1, 0}, {0x02000001, 0, 1},
      {62u << 24 | 3u << 8 | 1, 1, 1}, {0x02000011, 0, 0}, {0x02000006, 0, 0},
  };
  for (const route_case &c : cases) {
    SCOPED_TRACE(c.addr);
    sctl_disable_iri_tnp_arp_master = c.master_off;
    EXPECT_EQ(tnp_arp_addr_interesting(c.addr, in, AF_INET), c.wanted);
  }
  sctl_disable_iri_tnp_arp_master = 1;
}

// The other routing engines get host routes in the private tables, cloned
// from the resolve routes that cover their internal addresses on the unit,
// refreshed with a new MAC, moved with the neighbour and deleted with it.
class tnp_hostroutes : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    rtb4_ = rt_table_get(2, 1);
    rtb6_ = rt_table_get(28, 1);
    ASSERT_NE(rtb4_, nullptr);
    ASSERT_NE(rtb6_, nullptr);
    u1_ = add_unit("fxp1", 1, kMac1);
    u2_ = add_unit("fxp2", 2, kMac2);
    for (ifl_t *u : {u1_, u2_}) {
      h_.family(u, 2, 1);
      h_.family(u, 28, 1);
      const uint8_t ten[1] = {10}, psd[1] = {62}, site[2] = {0xfe, 0xc0};
      rtr_parameters p4{32, 0, 0}, p6{128, 0, 0};
      for (auto [t, plen, pfx, p] : {std::tuple{rtb4_, 8, ten, &p4}, std::tuple{rtb4_, 8, psd, &p4},
                                     std::tuple{rtb6_, 10, site, &p6}}) {
        rtentry_t *rt = rtr_add(t, static_cast<uint16_t>(plen), pfx, u->ifl_index, 7, 0, nullptr, p, none, nullptr);
        ASSERT_NE(rt, nullptr);
        resolves_.push_back({t, rt});
      }
    }
    ASSERT_EQ(add_address(u1_, kSelf), 0);
    ASSERT_EQ(add_address(u2_, kSelf), 0);
    kmem::log().clear();
  }
  void TearDown() override {
    tnp_reset();
    for (auto [t, rt] : resolves_) rtr_delete(t, rt);
    sctl_disable_iri_tnp_arp = 0;
    sctl_disable_iri_tnp_arp_master = 1;
    sctl_sd_psd_id = 0;
    Fixture::TearDown();
  }
  static int none(void *, rnh_t *, uint32_t, uint16_t, const uint8_t *, rtentry_t **rt) {
    *rt = nullptr;
    return 0;
  }
  // The host route of an address in a table, with the unit and MAC of its
  // next hop; "" when there is none.
  std::string host(struct rtb *t, std::initializer_list<uint8_t> a) {
    bytes k(a);
    uint16_t plen = static_cast<uint16_t>(8 * k.size());
    for (ifl_t *u : {u1_, u2_})
      if (rtentry_t *rt = t->rtb_ops->rn_find(t, plen, k.data(), 9, u->ifl_index, 0, 0)) {
        void *rewrite = nullptr;
        const uint8_t *mac = t == rtb4_ ? (arp_getrewrite(reinterpret_cast<struct arpnh *>(rt->rt_nh), 2, &rewrite) == 6
                                               ? static_cast<const uint8_t *>(rewrite)
                                               : nullptr)
                                        : nd6_rnh_mac(rt->rt_nh);
        if (mac == nullptr) return "no MAC";
        char text[32];
        snprintf(text, sizeof text, "unit %u mac %02x", u->ifl_index, mac[5]);
        return text;
      }
    return "";
  }
  std::string v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return host(rtb4_, {a, b, c, d}); }
  std::string v6(uint8_t chassis, uint8_t part, uint8_t node) {
    return host(rtb6_, {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, chassis, 0, part, 0, node});
  }
  struct rtb *rtb4_ = nullptr, *rtb6_ = nullptr;
  ifl_t *u1_ = nullptr, *u2_ = nullptr;
  std::vector<std::pair<struct rtb *, rtentry_t *>> resolves_;
};

TEST_F(tnp_hostroutes, AnotherRoutingEngineGetsRoutesThatFollowItsNeighbourEntry) {
  hello_from(u1_, kMacB, 3, 0x00000005);
  EXPECT_EQ(v4(10, 0, 0, 5), "unit 1 mac 0b") << "from the covering resolve route";
  EXPECT_EQ(v4(128, 0, 0, 5), "") << "no route covers the second IPv4 address: it is skipped";
  EXPECT_EQ(v6(0, 0, 5), "unit 1 mac 0b");
  EXPECT_EQ(log_lines("Error"), 0);

  tnp_arp_rt_update(0x00000005, kMacA.data(), u1_);
  EXPECT_EQ(v4(10, 0, 0, 5), "unit 1 mac 0a") << "a resolved route gets the new MAC";
  EXPECT_EQ(v6(0, 0, 5), "unit 1 mac 0b") << "and the update ends with the first address";
  tnp_arp_rt_update(0x00000005, kMacB.data(), u2_);
  EXPECT_EQ(v4(10, 0, 0, 5), "unit 1 mac 0a") << "a route by another unit is left to that unit's neighbour";

  // The neighbour moves to unit 2: its routes go with it.
  hello_from(u2_, kMacB, 3, 0x00000005);
  EXPECT_EQ(v4(10, 0, 0, 5), "unit 2 mac 0b");
  EXPECT_EQ(v6(0, 0, 5), "unit 2 mac 0b");

  // It expires: its routes are deleted, and deleting them again is logged
  // at debug level only.
  time_uptime = time_uptime + 4;
  ticks_pass(3 * hz);
  EXPECT_EQ(tnp_neighbor_lookup(0x00000005, nullptr), nullptr);
  EXPECT_EQ(v4(10, 0, 0, 5), "");
  EXPECT_EQ(v6(0, 0, 5), "");
  kmem::log().clear();
  tnp_arp_rt_delete(0x00000005, u2_);
  EXPECT_EQ(log_lines("tnp_arp_rt_delete: Could not find route entry for 10.0.0.5 in __quorval_private1__\n"), 1);
  EXPECT_EQ(log_lines("tnp_arp_rt_delete: Could not find route entry for fec0::a:0:0:5 in __quorval_private1__\n"),
            1);
  for (const auto &l : kmem::log()) EXPECT_EQ(l.first, LOG_DEBUG) << l.second;
}

TEST_F(tnp_hostroutes, TheServerAliasAndTheSwitches) {
  struct {
    const char *what;
    int master_off, arp_off, iri_arp, psd;
    uint32_t addr;
    bool routes;
  } const cases[] = {
      {"node 1 while gated", 1, 0, 0, 0, 0x00000001, false},
      {"node 1 ungated", 0, 0, 0, 0, 0x00000001, true},
      {"node 1 in the partitioned form, gated", 1, 0, 0, 0, 62u << 24 | 3u << 8 | 1, true},
      {"TNP address resolution off", 0, 1, 0, 0, 0x00000004, false},
      {"the internal unit resolves itself", 0, 0, 1, 0, 0x00000004, false},
      {"it resolves itself, but partitioned", 0, 0, 1, 3, 0x00000004, true},
      {"a forwarding engine", 0, 0, 0, 0, 0x00000011, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sctl_disable_iri_tnp_arp_master = c.master_off;
    sctl_disable_iri_tnp_arp = c.arp_off;
    sctl_enable_iri_arp = c.iri_arp;
    sctl_sd_psd_id = c.psd;
    uint8_t in[8], in6[16];
    ASSERT_EQ(iri_ipaddr_from_tnp(c.addr, 2, in), 1);
    ASSERT_EQ(iri_ipaddr_from_tnp(c.addr, 28, in6), 1);
    tnp_arp_rt_update(c.addr, kMacA.data(), u1_);
    EXPECT_EQ(v4(in[0], in[1], in[2], in[3]), c.routes ? "unit 1 mac 0a" : "");
    EXPECT_EQ(v6(in6[11], in6[13], in6[15]), c.routes ? "unit 1 mac 0a" : "");
    tnp_arp_rt_delete(c.addr, u1_);
    EXPECT_EQ(v4(in[0], in[1], in[2], in[3]), "");
  }
  sctl_enable_iri_arp = 0;
}

TEST_F(tnp_hostroutes, ACoveringRouteOfAnotherKindIsLoggedAndLeftAlone) {
  // A host route the table already holds for the address, without next hop.
  const uint8_t a[4] = {10, 0, 0, 4};
  rtentry_t *bare = rt_add(rtb4_, 32, a, 0, 9, u1_->ifl_index, 0, nullptr, nullptr);
  ASSERT_NE(bare, nullptr);
  tnp_arp_rt_update(0x00000004, kMacA.data(), u1_);
  EXPECT_EQ(log_lines("tnp_arp_rt_update: Error: Found no next hop against route entry for 10.0.0.4 in "
                      "__quorval_private1__\n"),
            1);
  EXPECT_EQ(v6(0, 0, 4), "unit 1 mac 0a") << "the update goes on with the next address";
  rt_delete(rtb4_, bare);
  tnp_arp_rt_delete(0x00000004, u1_);
  // A covering route that is not a resolve route.
  const uint8_t net[3] = {10, 0, 0};
  rtentry_t *user = rt_add(rtb4_, 24, net, 0, 8, u1_->ifl_index, 0, resolves_[0].second->rt_nh, nullptr);
  ASSERT_NE(user, nullptr);
  kmem::log().clear();
  tnp_arp_rt_update(0x00000004, kMacA.data(), u1_);
  EXPECT_EQ(log_lines("tnp_arp_rt_update: Error: Found rtentry type=0x8 rnh_type=0x7, expecting rtentry type=0x7 "
                      "rnh_type=0x7, for 10.0.0.4(__quorval_private1__)\n"),
            1);
  EXPECT_EQ(v4(10, 0, 0, 4), "");
  EXPECT_EQ(v6(0, 0, 4), "") << "the update ended";
  rt_delete(rtb4_, user);
}

}  // namespace
}  // namespace tnpt
