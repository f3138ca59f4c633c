// The IPv4 family as start-up brings it up: the internet domain and its
// protocol index, the input queues and threads, the three default tables,
// and what every IPv4 table gets and gives back (permanent next hops and
// routes, the local family's procedures, table next hops, the multicast
// filter of a unit).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inet_start.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/if_unnumbered.h"
#include "libkern/itable.h"
#include "sys/malloc.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_request.h"
#include "net/rt_nexthop.h"
#include "net/if_var_calls.h"
#include "netinet/in_dfw.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_var.h"
#include "nettnp/tnp.h"
#include "platform/qrv_syscaps.h"
#include "netinet/ip_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/sysctl.h"

namespace {

constexpr int kInet = 2;

class inet_family : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    kmem::log().clear();
  }
  static rt_table_req req(const char *name, uint8_t options = 1, uint32_t def_type = RNH_REJECT) {
    rt_table_req r{};
    r.rtr_af = kInet;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = name;
    r.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
    r.rtr_options = options;
    r.rtr_def_nh_type = def_type;
    return r;
  }
  static int add(const char *name, rtb **out, uint8_t options = 1, uint32_t def_type = RNH_REJECT) {
    rt_table_req r = req(name, options, def_type);
    return rt_table_request(1, &r, out, nullptr);
  }
  static int del(rtb *t) {
    rt_table_req r = req(t->rtb_name);
    rtb *out = nullptr;
    return rt_table_request(3, &r, &out, nullptr);
  }
  static rtentry_t *perm(rtb *t, uint16_t plen, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t k[4] = {a, b, c, d};
    return rn_find(t, plen, k, RTT_PERMANENT, 0, 0, 0);
  }
  static bool logged(const std::string &needle) {
    for (const auto &line : kmem::log())
      if (line.second.find(needle) != std::string::npos) return true;
    return false;
  }
};

TEST_F(inet_family, StartUpMakesTheThreeDefaultTablesOnTheirUnits) {
  struct row {
    uint16_t id;
    const char *name;
    bool private1;
  } rows[] = {{0, "default", false}, {1, "__quorval_private1__", true}, {2, "__quorval_private2__", false}};
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    rtb *t = rt_table_get(kInet, w.id);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->rtb_name, w.name);
    EXPECT_EQ((t->rtb_flags & RTBF_PRIVATE1) != 0, w.private1);
    EXPECT_EQ(t->rtb_procs, &ip_route_procs);
    EXPECT_NE(t->rtb_addr, nullptr) << "the primary-address record";
    iff_t *local = rt_table_local_iff(t, kInet);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->iff_procs, &ipnull_procs);
    // Option bit 0: the default route and four permanent host routes.
    EXPECT_EQ(t->rtb_counters[RTB_CNT_ROUTES], 5u);
  }
  EXPECT_EQ(ip_route_procs.rp_addr_off, 4);
  EXPECT_EQ(ip_route_procs.rp_maxplen, 32);
}

TEST_F(inet_family, TheProtocolIndexPointsUnknownProtocolsAtRawIp) {
  struct protosw *raw = pffindproto(PF_INET, 255, SOCK_RAW);
  ASSERT_NE(raw, nullptr);
  uint8_t raw_row = static_cast<uint8_t>(raw - inetsw);
  EXPECT_EQ(ip_protox[0], raw_row);
  EXPECT_EQ(ip_protox[250], raw_row);
  for (const struct protosw *pr = inetsw; pr < inetdomain.dom_protoswNPROTOSW; pr++) {
    if (pr->pr_protocol <= 0 || pr->pr_protocol >= 255 || pr->pr_protocol == 32767) continue;
    SCOPED_TRACE(pr->pr_protocol);
    EXPECT_EQ(&inetsw[ip_protox[pr->pr_protocol]], pr);
  }
  EXPECT_EQ(ip_protox[89], 3) << "protocol 89";
  EXPECT_EQ(ip_protox[46], 6) << "protocol 46";
  EXPECT_EQ(inetdomain.dom_family, PF_INET);
  EXPECT_STREQ(inetdomain.dom_name, "internet");
}

TEST_F(inet_family, QueuesThreadsAndTheirSysctls) {
  struct row {
    struct ifqueue *q;
    uint32_t maxpkts, maxlen, rate;
    const char *mib;
  } rows[] = {
      {&splnet_Q, 1000, 1000000, 500, "net.inet.ip.net_Q_maxlen"},
      {&option_Q, 200, 200000, 0, "net.inet.ip.option_Q_maxlen"},
      {&mismatch_Q, 200, 200000, 0, "net.inet.ip.mismatch_Q_maxlen"},
      {&splfwd_Q, 1000, 1000000, 0, "net.inet.ip.splfwd_Q_maxlen"},
      {&icmp_Q, 50, 50000, 0, "net.inet.ip.icmp_Q_maxlen"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.mib);
    EXPECT_EQ(w.q->ifq_maxpkts, w.maxpkts);
    EXPECT_EQ(w.q->ifq_maxlen, w.maxlen);
    EXPECT_EQ(w.q->ifq_rate, w.rate);
    uint32_t v = 0;
    size_t len = sizeof v;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, w.mib, &v, &len, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(v, w.maxlen);
  }
  std::vector<std::pair<std::string, int>> swis;
  for (const inet_swi &s : inet_swis()) swis.emplace_back(s.name, s.pri);
  EXPECT_EQ(swis, (std::vector<std::pair<std::string, int>>{{"ipopt", 3}, {"ipfwd", 1}, {"ipmismatch", 4}}));
  EXPECT_NE(in_mtable, nullptr);
}

TEST_F(inet_family, OnlySomeProductsGetTheEngineHooks) {
  std::vector<int> with;
  for (int p = 0; p < 64; p++)
    if (ip_product_has_pfe_hooks(p)) with.push_back(p);
  EXPECT_EQ(with, (std::vector<int>{24, 25, 26, 27, 28, 31, 32, 34, 47, 50, 51, 52, 53, 54, 55}));
}

TEST_F(inet_family, EveryTableGetsItsPermanentNextHopsOnce) {
  rtb *t = nullptr;
  ASSERT_EQ(add("perm", &t, 0), 0);
  struct row {
    int type;
    rnh_output_t output;
    bool software;
  } rows[] = {
      {RNH_MCAST_LINK, in_bmcast_output, false}, {RNH_BCAST, in_bmcast_output, false},
      {RNH_RECEIVE, in_recv_output, false},      {RNH_DISCARD, discard_output, true},
      {RNH_MDISCARD, in_mdiscard_output, false}, {RNH_REJECT, in_reject_output, false},
      {RNH_LOCAL, ip_input, false},              {RNH_DENY, in_reject_output, false},
  };
  iff_t *local = rt_table_local_iff(t, kInet);
  for (const row &w : rows) {
    SCOPED_TRACE(w.type);
    rnh_t *nh = rt_table_perm_nh(t, w.type);
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->rnh_type, w.type);
    EXPECT_EQ(nh->rnh_output, w.output);
    EXPECT_EQ(nh->rnh_iff, local);
    EXPECT_EQ(nh->rnh_rtb_id, t->rtb_id);
    EXPECT_EQ((nh->rnh_flags & 0x01) != 0, w.software);
  }
  // A repeated set-up keeps the next hops it finds.
  rnh_t *before = rt_table_perm_nh(t, RNH_RECEIVE);
  ASSERT_EQ(ip_add_all_perm_nh(t, local), 0);
  EXPECT_EQ(rt_table_perm_nh(t, RNH_RECEIVE), before);
  ASSERT_EQ(del(t), 0);
}

TEST_F(inet_family, ThePermanentRoutesFollowTheMulticastFlag) {
  rtb *plain = nullptr, *mcast = nullptr;
  ASSERT_EQ(add("plain", &plain, 0, RNH_DISCARD), 0);
  ASSERT_EQ(add("mcast", &mcast, 1, RNH_RECEIVE), 0);
  EXPECT_EQ(plain->rtb_counters[RTB_CNT_ROUTES], 2u);
  EXPECT_EQ(mcast->rtb_counters[RTB_CNT_ROUTES], 5u);
  struct row {
    uint16_t plen;
    uint8_t a, b, c, d;
    int type;
    bool plain;
  } rows[] = {
      {0, 0, 0, 0, 0, -1, true},           {32, 0, 0, 0, 0, RNH_DISCARD, true},
      {4, 224, 0, 0, 0, RNH_MDISCARD, false}, {32, 224, 0, 0, 1, RNH_MCAST_LINK, false},
      {32, 255, 255, 255, 255, RNH_BCAST, false},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::to_string(w.a) + "/" + std::to_string(w.plen));
    rtentry_t *p = perm(plain, w.plen, w.a, w.b, w.c, w.d), *m = perm(mcast, w.plen, w.a, w.b, w.c, w.d);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(p != nullptr, w.plain);
    int type = w.type >= 0 ? w.type : RNH_RECEIVE;  // the default follows the request
    EXPECT_EQ(m->rt_nh, rt_table_perm_nh(mcast, type));
    if (w.type < 0 && p != nullptr) EXPECT_EQ(p->rt_nh, rt_table_perm_nh(plain, RNH_DISCARD));
  }
  ASSERT_EQ(del(plain), 0);
  ASSERT_EQ(del(mcast), 0);
}

TEST_F(inet_family, AnAddRefusesWhatItCannotTakeAndLeavesNothing) {
  struct row {
    const char *what;
    uint8_t options;
    uint32_t def_type;
  } rows[] = {
      {"flag bit 2", 4, RNH_REJECT},
      {"unicast default", 1, RNH_UNICAST},
      {"multicast default", 1, RNH_MCAST_LINK},
      {"local default", 1, RNH_LOCAL},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    rtb *t = nullptr;
    EXPECT_EQ(add("refused", &t, w.options, w.def_type), EINVAL);
    EXPECT_EQ(rt_table_name_find(kInet, 0, "refused"), nullptr);
  }
}

TEST_F(inet_family, ADeleteWaitsForTheTablesOwnRoutes) {
  rtb *t = nullptr;
  ASSERT_EQ(add("busy", &t, 1), 0);
  const uint8_t k[4] = {10, 1, 0, 0};
  rtentry_t *rt = rt_add(t, 16, k, 0, 1, 0, 0, rt_table_perm_nh(t, RNH_DISCARD), nullptr);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(ip_rttable_op(t, IP_RTTABLE_DELETE, 0, 0), EBUSY);
  EXPECT_EQ(ip_rttable_op(t, 7, 0, 0), EOPNOTSUPP);
  rt_delete(t, rt);
  EXPECT_EQ(del(t), 0);
}

TEST_F(inet_family, TableNextHopsAreMadeOnceAndOtherTypesRefused) {
  rtb *t = nullptr;
  ASSERT_EQ(add("target", &t, 0), 0);
  rtb *def = rt_table_get(kInet, 0);
  rnh_t *first = nullptr, *again = nullptr;
  ASSERT_EQ(ip_getnh(def, RNH_TABLE, 0, t->rtb_id, &first), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->rnh_type, RNH_TABLE);
  ASSERT_EQ(ip_getnh(def, RNH_TABLE, 0, t->rtb_id, &again), 0);
  EXPECT_EQ(again, first);
  rnh_t *none = nullptr;
  EXPECT_EQ(ip_getnh(def, RNH_TABLE, 0, 9999, &none), ENOENT);
  std::vector<int> refused = {2, 3, 4, 5, 6, 7, 8, 10, 13};
  for (int type = 17; type < 32; type++) refused.push_back(type);
  for (int type : refused) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ip_getnh(def, type, 0, 0, &none), EOPNOTSUPP);
    EXPECT_EQ(none, nullptr);
  }
  for (int type : {RNH_DISCARD, RNH_REJECT, RNH_RECEIVE, RNH_BCAST, RNH_MCAST_LINK, RNH_MDISCARD, RNH_DENY}) {
    ASSERT_EQ(ip_getnh(def, type, 0, 0, &none), 0) << type;
    EXPECT_EQ(none, rt_table_perm_nh(def, type));
  }
  // The local family answers the same requests.
  iff_t *local = rt_table_local_iff(def, kInet);
  ASSERT_EQ(in_nhrequest(def, local, RNH_BCAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &none), 0);
  EXPECT_EQ(none, rt_table_perm_nh(def, RNH_BCAST));
  EXPECT_EQ(in_nhrequest(def, local, RNH_BCAST, 0, 0, nullptr, 0, 0, 1, nullptr, nullptr, &none), EINVAL);
}

TEST_F(inet_family, AStartUpWhoseTableCannotBeMadePanics) {
  // The tables exist: a second start-up cannot make table 0 again.
  EXPECT_DEATH(ip_init(), "ip_init\\(\\) - table init failed for rtb 0");
}

TEST_F(inet_family, AReleaseOfAnUnknownTypePanics) {
  rnh_t nh{};
  nh.rnh_type = RNH_HOLD;
  EXPECT_DEATH(ip_nhfree(&nh), "ip_nhfree: bad next hop type 6");
}

// The unit's multicast filter opens on the first join of a family and
// closes on its last leave.
std::vector<int> g_filter;
int record_filter(iff_t *, int op, uint16_t plen, const void *group) {
  const auto *g = static_cast<const uint8_t *>(group);
  EXPECT_EQ(plen, 4);
  EXPECT_EQ(g[0], 224);
  g_filter.push_back(op);
  return 0;
}

TEST_F(inet_family, TheUnitsMulticastFilterFollowsItsUsers) {
  ifl_t unit{};
  iff_procs procs{};
  procs.mfilter = record_filter;
  iff_t fam{};
  fam.iff_ifl = &unit;
  fam.iff_procs = &procs;
  g_filter.clear();
  for (int i = 0; i < 3; i++) ASSERT_EQ(ip_ifmulticast(nullptr, &fam, IFOP_ADD), 0);
  EXPECT_EQ(unit.ifl_mcast_users[0], 3u);
  for (int i = 0; i < 3; i++) ASSERT_EQ(ip_ifmulticast(nullptr, &fam, IFOP_DELETE), 0);
  EXPECT_EQ(g_filter, (std::vector<int>{IFOP_ADD, IFOP_DELETE}));
  EXPECT_EQ(unit.ifl_mcast_users[0], 0u);
  EXPECT_DEATH((void)ip_ifmulticast(nullptr, &fam, IFOP_DELETE), "ip_ifmulticast no references");
}

}  // namespace

namespace {

// The local next hop of an address is the table's: every family of the
// table that names the address shares it and its host route, and the last
// release takes both away.
TEST_F(inet_family, FamiliesOfOneTableShareTheLocalNextHopOfAnAddress) {
  rtb *t = nullptr;
  ASSERT_EQ(add("owners", &t, 0), 0);
  iff_t a{}, b{};
  a.iff_af = b.iff_af = kInet;
  a.iff_rtb_id = b.iff_rtb_id = t->rtb_id;
  const uint8_t addr[4] = {192, 0, 2, 7};
  rnh_t *first = nullptr, *second = nullptr;
  ASSERT_EQ(in_nhlocal(addr, &a, &first), 0);
  ASSERT_EQ(in_nhlocal(addr, &b, &second), 0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(in_nhlocal_uses(first), 2u);
  EXPECT_EQ(first->rnh_type, RNH_LOCAL);
  EXPECT_EQ(first->rnh_output, ip_input);
  EXPECT_EQ(first->rnh_iff, rt_table_local_iff(t, kInet));
  EXPECT_EQ(memcmp(in_nhlocal_addr(first), addr, 4), 0);
  rtentry_t *host = rn_find(t, 32, addr, first->rnh_rt->rt_type, 0, 0, 0);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->rt_nh, first);
  ASSERT_NE(first->rnh_ifa, nullptr);
  EXPECT_EQ(first->rnh_ifa->ifa_nh[IFA_NH_LOCAL], first);

  in_nhfree(first);
  EXPECT_EQ(in_nhlocal_uses(first), 1u);
  EXPECT_NE(rn_find(t, 32, addr, host->rt_type, 0, 0, 0), nullptr);
  uint8_t type = host->rt_type;
  in_nhfree(first);
  EXPECT_EQ(rn_find(t, 32, addr, type, 0, 0, 0), nullptr);
  EXPECT_EQ(t->rtb_affields[0], nullptr) << "the emptied address tree goes";
  ASSERT_EQ(del(t), 0);
}

TEST_F(inet_family, ALocalNextHopNeedsItsTable) {
  iff_t nowhere{};
  nowhere.iff_rtb_id = 9999;
  const uint8_t addr[4] = {192, 0, 2, 8};
  rnh_t *nh = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(in_nhlocal(addr, &nowhere, &nh), ENOENT);
  EXPECT_EQ(nh, nullptr);
  EXPECT_EQ(in_nhlocal(addr, &nowhere, nullptr), EINVAL);
}

TEST_F(inet_family, ALocalNextHopNeedsTheTablesLocalFamily) {
  rtb *t = nullptr;
  ASSERT_EQ(add("lonely", &t, 0), 0);
  iff_t *local = rt_table_local_iff(t, kInet);
  ASSERT_NE(local, nullptr);
  uint32_t index = local->iff_ifl->ifl_index;
  itable32_remove(iftable[IF_AF_INET], &index);
  iff_t fam{};
  fam.iff_rtb_id = t->rtb_id;
  const uint8_t addr[4] = {192, 0, 2, 11};
  rnh_t *nh = nullptr;
  EXPECT_EQ(in_nhlocal(addr, &fam, &nh), ENOENT);
  EXPECT_TRUE(logged("in_nhlocal_generic(): local iff not found for route table " + std::to_string(t->rtb_id)));
  EXPECT_EQ(rn_find(t, 32, addr, 7, 0, 0, 0), nullptr);
  ASSERT_EQ(itable32_insert(iftable[IF_AF_INET], local, &index), 0);
  ASSERT_EQ(del(t), 0);
}

// On a chassis master, the internal addresses of table 1 on the internal
// devices take reserved indexes that every peer knows.
TEST_F(inet_family, InternalAddressesOfAChassisMasterTakeReservedIndexes) {
  struct row {
    uint16_t dev;
    nh_idx_t index;
  } rows[] = {{2, 277}, {7, 277}, {3, 278}, {8, 278}, {5, 0}};
  ASSERT_EQ(IN_NHLOCAL_RESERVED_A(rt_table_max_af_with_reserved_nexthops()), 277u);
  int32_t saved = qrv_cap_p->lcc_master_mc;
  qrv_cap_p->lcc_master_mc = 1;
  const uint8_t internal[4] = {static_cast<uint8_t>(128 + tnp_chassis_id % 64), 0, 0, 1};
  const uint8_t other[4] = {192, 0, 2, 9};
  rtb *priv = rt_table_get(kInet, 1), *def = rt_table_get(kInet, 0);
  // The index an address of a family on device `dev` gets in `t`.
  auto index_of = [](const uint8_t *addr, uint16_t dev_index, rtb *t) {
    ifd_t dev{};
    dev.ifd_index = dev_index;
    ifl_t unit{};
    unit.ifl_dev = &dev;
    iff_t fam{};
    fam.iff_ifl = &unit;
    nh_idx_t index = 1;
    in_nhlocal_getnhidx(addr, &fam, &index, t);
    return index;
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.dev);
    EXPECT_EQ(index_of(internal, w.dev, priv), w.index);
    EXPECT_EQ(index_of(internal, w.dev, def), 0u) << "only table 1";
    EXPECT_EQ(index_of(other, w.dev, priv), 0u) << "only the internal addresses";
  }
  qrv_cap_p->lcc_master_mc = 0;
  EXPECT_EQ(index_of(internal, 2, priv), 0u) << "not a master";
  qrv_cap_p->lcc_master_mc = saved;
}

TEST_F(inet_family, AReleaseOfALocalNextHopItsAddressDoesNotNamePanics) {
  rtb *t = rt_table_get(kInet, 0);
  iff_t a{};
  a.iff_rtb_id = 0;
  const uint8_t addr[4] = {192, 0, 2, 10};
  rnh_t *nh = nullptr;
  ASSERT_EQ(in_nhlocal(addr, &a, &nh), 0);
  EXPECT_DEATH(
      {
        nh->rnh_ifa->ifa_nh[IFA_NH_LOCAL] = nullptr;
        in_nhfree(nh);
      },
      "in_nhfree\\(\\)- ifa/rnh mismatch\\?");
  in_nhfree(nh);
  EXPECT_EQ(t->rtb_affields[0], nullptr);
}

}  // namespace

namespace {

// An IPv4 header's first bytes with its TTL, arrived on `rcvif`.
struct mbuf *packet(uint8_t ttl, uint32_t rcvif = 0) {
  uint8_t h[20] = {0x45};
  h[8] = ttl;
  return m_devget(h, sizeof h, 0, rcvif, nullptr);
}

struct reply {
  int kind, type, code;
  bool operator==(const reply &o) const { return kind == o.kind && type == o.type && code == o.code; }
};
std::vector<reply> g_replies;
}  // namespace

// The ICMP errors the reject next hops ask for, recorded (the program wraps
// icmp_error); the packet is consumed as icmp_error consumes it.
extern "C" int __wrap_icmp_error(struct mbuf *m, int type, int code, uint32_t, int, const uint8_t *, int) {
  g_replies.push_back({1, type, code});
  m_freem(m);
  return 0;
}

namespace {

constexpr int kForwarded = 0x1;
constexpr int kPktBcast = 0x100;

TEST_F(inet_family, RejectsAnswerForwardedPacketsOnly) {
  rtb *def = rt_table_get(kInet, 0);
  rnh_t *reject = rt_table_perm_nh(def, RNH_REJECT), *deny = rt_table_perm_nh(def, RNH_DENY);
  struct row {
    const char *what;
    rnh_t *nh;
    uint8_t ttl;
    int flags;
    bool bcast;
    std::vector<reply> asked;
  } rows[] = {
      {"ttl 1", reject, 1, kForwarded, false, {{1, 11, 0}}},
      {"reject", reject, 64, kForwarded, false, {{1, 3, 1}}},
      {"deny", deny, 64, kForwarded, false, {{1, 3, 13}}},
      {"deny at ttl 1", deny, 1, kForwarded, false, {{1, 11, 0}}},
      {"broadcast", reject, 64, kForwarded, true, {}},
      {"local", reject, 64, 0, false, {}},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    g_replies.clear();
    struct mbuf *m = packet(w.ttl);
    ASSERT_NE(m, nullptr);
    if (w.bcast) m->m_flags |= kPktBcast;
    EXPECT_EQ(w.nh->rnh_output(w.nh, m, w.flags), EHOSTUNREACH);
    EXPECT_EQ(g_replies, w.asked);
  }
}

TEST_F(inet_family, AReceivedBroadcastGoesThroughTheRouteOfItsUnit) {
  rtb *t = nullptr;
  ASSERT_EQ(add("bcast", &t, 0), 0);
  // 192.0.2.255 on unit 5 (broadcast) and on unit 6 (receive).
  const uint8_t addr[4] = {192, 0, 2, 255};
  rnh_t *on5 = rnh_alloc2(sizeof(struct rnh), 0, 0), *on6 = rnh_alloc2(sizeof(struct rnh), 0, 0);
  ASSERT_NE(on5, nullptr);
  ASSERT_NE(on6, nullptr);
  on5->rnh_type = RNH_BCAST;
  on5->rnh_output = in_bmcast_output;
  on6->rnh_type = RNH_RECEIVE;
  on6->rnh_output = in_recv_output;
  on5->rnh_rtb_id = on6->rnh_rtb_id = t->rtb_id;
  rnh_attach(on5);
  rnh_attach(on6);
  rtentry_t *r5 = rt_add(t, 32, addr, 0, 7, 5, 0, on5, nullptr);
  rtentry_t *r6 = rt_add(t, 32, addr, 0, 7, 6, 0, on6, nullptr);
  ASSERT_NE(r5, nullptr);
  ASSERT_NE(r6, nullptr);
  on5->rnh_rt = r5;
  on6->rnh_rt = r6;
  struct row {
    uint32_t rcvif;
    int error;
  } rows[] = {{5, 0}, {6, 0}, {7, EHOSTUNREACH}};
  for (const row &w : rows) {
    SCOPED_TRACE(w.rcvif);
    EXPECT_EQ(in_bmcast_output(on5, packet(64, w.rcvif), kForwarded), w.error);
  }
  // The receive next hop takes no packet of this host's own.
  EXPECT_EQ(in_recv_output(on6, packet(64), 0), EADDRNOTAVAIL);
  EXPECT_EQ(in_recv_output(on6, packet(64, 6), kForwarded), 0);
  rt_delete(t, r5);
  rt_delete(t, r6);
  ASSERT_EQ(del(t), 0);
}

}  // namespace

namespace {

// An unnumbered family keeps its own next hops by index.
TEST_F(inet_family, AnUnnumberedFamilysNextHopTable) {
  struct unnumbered_family {
    iff_t fam;
    iff_unnum un;
  } u{};
  u.fam.iff_flags = IFFF_UNNUMBERED;
  u.un.iffu_nh_table = itable32_create(0, 0);
  ASSERT_NE(u.un.iffu_nh_table, nullptr);
  rnh_t nh{};
  nh.rnh_index = 4242;
  struct row {
    int op, error;
  } rows[] = {{IFOP_CHANGE, ENOENT}, {IFOP_DELETE, ENOENT}, {IFOP_ADD, 0},        {IFOP_CHANGE, 0},
              {IFOP_DELETE, 0},      {IFOP_CHANGE, ENOENT}, {0, EOPNOTSUPP},      {4, EOPNOTSUPP}};
  for (const row &w : rows) EXPECT_EQ(iff_unnum_nh_table_op(w.op, &nh, &u.fam), w.error) << w.op;
  iff_t numbered{};
  EXPECT_EQ(iff_unnum_nh_table_op(IFOP_ADD, &nh, &numbered), ENOENT) << "no table without the flag";
  u.fam.iff_flags = 0;
  EXPECT_EQ(iff_unnum_nh_table_op(IFOP_ADD, &nh, &u.fam), ENOENT);
  itable32_destroy(u.un.iffu_nh_table);
  kern_free(u.un.iffu_nh_table, M_ITABLE32);
}

// Only donors hand their address changes on, and only "not a borrower's"
// is forgiven.
TEST_F(inet_family, ADonorsAddressChangeThatFailsStopsTheSystem) {
  iff_t fam{};
  ifa_t ifa{};
  in_unnum_donor_ifa_op(IFOP_ADD, &fam, &ifa);  // not a donor: nothing to do
  fam.iff_uflags = IFFU_DONOR;                   // a donor without its record
  EXPECT_DEATH(in_unnum_donor_ifa_op(IFOP_CHANGE, &fam, &ifa),
               "in_unnum_donor_ifa_op\\(\\): error from iff_unnum_donor_ifa_op, op 2: ");
}

}  // namespace
