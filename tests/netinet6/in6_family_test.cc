// The IPv6 family as start-up brings it up: the internet6 domain and its
// protocol index, the input queues and threads, the two default tables,
// and what every IPv6 table gets and gives back (permanent next hops and
// routes, the refusals of a build and what it leaves, the local family's
// procedures, table next hops, the multicast filter of a unit), and the
// output routines of the permanent next hops.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../route/route_start.h"
#include "inet_start.h"
#include "kmem_hooks.h"
#include "../mbuf/mbuf_zones.h"
#include "net/if_local.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_request.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_upper_record.h"
#include "icmp6_error_record.h"
#include "ip6_deliver_hook.h"
#include "netinet6/ip6_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"

namespace {

// Works on a freshly started route layer for each test: the fixture starts routing and the mbuf
// zones, then empties the log, the delivery list and the ICMPv6 record that the tests read
// afterwards. Most tests make a table by name, fetch its permanent next hops or routes, and call
// them through the same function pointers that forwarding would use. Local delivery goes to a
// recording hook instead of the upper layers. Some tests bypass the table request and call the
// family's own entry points with hand-made tables, next hops or units, so that a refusal or a
// panic can be provoked alone.
constexpr int kInet6 = 28;

// The mbuf flags are stored by value, because the packet is already freed when a test looks at the
// record.
struct delivery {
  rnh_t *nh;
  int flags;
  uint32_t mflags;
};
std::vector<delivery> g_delivered;
// The hook owns the packet: it copies the flags first and then frees the mbuf, so neither the
// caller nor the test may touch it afterwards.
int record_delivery(struct mbuf *m, rnh_t *nh, int flags) {
  g_delivered.push_back({nh, flags, static_cast<uint32_t>(m->m_flags)});
  m_freem(m);
  return 0;
}

class in6_family : public ::testing::Test {
 protected:
  // The log is emptied after the two starts, so that a message from start-up can't satisfy a later
  // logged() check.
  void SetUp() override {
    route_layer_start(true);
    mbuf_zones_start();
    kmem::log().clear();
    g_delivered.clear();
    ip6_test_deliver = record_delivery;
    ip6_icmp6_last = {};
  }
  // The hook is a global pointer, so it is taken back here; otherwise code running after this
  // fixture would go on recording into g_delivered.
  void TearDown() override { ip6_test_deliver = nullptr; }
  // Builds a request that names its table and leaves the number to the table layer. The length
  // counts the closing NUL, so "perm6" gives 6. Only the pointer to the name is stored, so the
  // string must outlive the request. The family is a parameter because one test needs a table of
  // family 2.
  static rt_table_req req(const char *name, uint8_t options = 1, uint32_t def_type = RNH_REJECT, int af = kInet6) {
    rt_table_req r{};
    r.rtr_af = static_cast<uint8_t>(af);
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = name;
    r.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
    r.rtr_options = options;
    r.rtr_def_nh_type = def_type;
    return r;
  }
  // Operation 1 adds a table. Bit 0 of the options, set by default, asks for the multicast routes
  // as well.
  static int add(const char *name, rtb **out, uint8_t options = 1, uint32_t def_type = RNH_REJECT) {
    rt_table_req r = req(name, options, def_type);
    return rt_table_request(1, &r, out, nullptr);
  }
  // Operation 3 deletes by name, with the name read from the table itself. The request carries
  // kInet6, so a table of another family needs a request of its own.
  static int del(rtb *t) {
    rt_table_req r = req(t->rtb_name);
    rtb *out = nullptr;
    return rt_table_request(3, &r, &out, nullptr);
  }
  // Looks for a permanent route of exactly this length and gets null when the table has none; a
  // shorter covering route does not count.
  static rtentry_t *perm(rtb *t, uint16_t plen, const in6_addr &a) {
    return rn_find(t, plen, a.s6_addr, RTT_PERMANENT, 0, 0, 0);
  }
  // Searches every line logged since the last clear and ignores the priority.
  static bool logged(const std::string &needle) {
    for (const auto &line : kmem::log())
      if (line.second.find(needle) != std::string::npos) return true;
    return false;
  }
  // An IPv6 packet of len bytes with a hop limit, received on a unit when
  // rcvif is not 0.
  static struct mbuf *packet(int len = 64, uint8_t hlim = 64, uint32_t rcvif = 0) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    m->m_pkthdr.rcvif = rcvif;
    m->m_len = len < int(MHDRLEN) ? len : int(MHDRLEN);
    // Byte 0 carries version 6, byte 6 next header 17 (UDP) and byte 7 the hop limit that the
    // reject outputs look at. The payload length and both addresses stay zero.
    uint8_t hdr[40] = {0x60};
    hdr[6] = 17;
    hdr[7] = hlim;
    m_copyback(m, 0, len < 40 ? len : 40, hdr);
    m->m_pkthdr.len = len < 40 ? len : 40;
    return m;
  }
};

// Start-up makes ids 0 and 1 and no third table. Both must have the family's procedures, a family
// area and a local family, because the permanent next hops hang on that local family.
TEST_F(in6_family, StartUpMakesTheTwoDefaultTablesOnTheirUnits) {
  struct row {
    uint16_t id;
    const char *name;
  } rows[] = {{0, "default"}, {1, "__quorval_private1__"}};
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    rtb *t = rt_table_get(kInet6, w.id);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->rtb_name, w.name);
    EXPECT_EQ(t->rtb_procs, &ip6_route_procs);
    EXPECT_NE(t->rtb_addr, nullptr) << "the family area";
    iff_t *local = rt_table_local_iff(t, kInet6);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->iff_procs, &ip6null_procs);
    EXPECT_EQ(t->rtb_counters[RTB_CNT_ROUTES], 4u) << "flag bit 0: default, ::, ff02::1, ff00::/8";
  }
  EXPECT_EQ(rt_table_get(kInet6, 2), nullptr);
  // The address sits 8 bytes into a sockaddr_in6, behind length, family, port and flow label. The
  // domain gives the same place in bits, 8 * 8 = 64, and the whole sockaddr is 8 + 16 + 4 = 28
  // bytes.
  EXPECT_EQ(ip6_route_procs.rp_addr_off, 8);
  EXPECT_EQ(ip6_route_procs.rp_maxplen, 128);
  EXPECT_EQ(ip6_route_procs.rp_getprefix, ip6_prefix);
  EXPECT_STREQ(inet6domain.dom_name, "internet6");
  EXPECT_EQ(inet6domain.dom_family, kInet6);
  EXPECT_EQ(inet6domain.dom_rtoffset, 64);
  EXPECT_EQ(inet6domain.dom_maxrtkey, 28);
  EXPECT_EQ(inet6domain.dom_protoswNPROTOSW - inet6domain.dom_protosw, 12);
  EXPECT_EQ(inet6sw[0].pr_protocol, 41);
  EXPECT_EQ(inet6sw[0].pr_init, ip6_init);
  EXPECT_EQ(in6_inithead(nullptr, 0), 1);
}

// ip6_protox turns a next-header value into a row of inet6sw. A value without a row of its own
// must land on the raw row, or input would index a handler that does not belong to it.
TEST_F(in6_family, TheProtocolIndexLeavesHopByHopAndTheUnclaimedOnRaw) {
  struct protosw *raw = pffindproto(kInet6, 255, SOCK_RAW);
  ASSERT_NE(raw, nullptr);
  uint8_t raw_row = static_cast<uint8_t>(raw - inet6sw);
  EXPECT_EQ(raw_row, 3);
  // Values 0, 99 and 254 share row 3 with 255, the raw entry; the others have their own rows.
  // Reordering inet6sw changes the numbers here.
  struct {
    int proto, row;
  } rows[] = {{0, 3}, {41, 0}, {17, 1}, {6, 2}, {255, 3}, {58, 4}, {46, 5}, {60, 6},
              {43, 7}, {44, 8}, {51, 9}, {50, 10}, {99, 3}, {254, 3}};
  for (const auto &w : rows) EXPECT_EQ(ip6_protox[w.proto], w.row) << "next header " << w.proto;
}

TEST_F(in6_family, QueuesAndThreads) {
  struct row {
    struct ifqueue *q;
    uint32_t maxpkts, maxlen;
  } rows[] = {{&ip6intr_Q, 1000, 1000000}, {&ip6_optionsQ, 200, 200000}, {&ip6mismatch_Q, 200, 200000}};
  for (const row &w : rows) {
    EXPECT_EQ(w.q->ifq_maxpkts, w.maxpkts);
    EXPECT_EQ(w.q->ifq_maxlen, w.maxlen);
    EXPECT_EQ(w.q->ifq_rate, 0u);
  }
  std::vector<std::pair<std::string, int>> swis;
  // rfind with position 0 is a prefix test, so threads of other families in the list don't matter.
  // The vectors are compared in order, so the order of registration is checked too.
  for (const inet_swi &s : inet_swis())
    if (s.name.rfind("ip6", 0) == 0) swis.emplace_back(s.name, s.pri);
  EXPECT_EQ(swis, (std::vector<std::pair<std::string, int>>{{"ip6opt", 3}, {"ip6mismatch", 4}}));
  EXPECT_NE(in6_mtable, nullptr);
}

// SetUp has already made table 0, so a second ip6_init can't make it again and panics. The death
// test runs in a child process, which leaves this process's tables as they were.
TEST_F(in6_family, AStartUpWhoseTableCannotBeMadePanics) {
  EXPECT_DEATH(ip6_init(), "ip6_init - table init failed for rtb 0");
}

// The table is made with options 0, which leaves out the multicast routes but not the multicast
// next hops: all seven types below must be present.
TEST_F(in6_family, EveryTableGetsItsPermanentNextHopsOnce) {
  rtb *t = nullptr;
  ASSERT_EQ(add("perm6", &t, 0), 0);
  struct row {
    int type;
    rnh_output_t output;
    bool software;
  } rows[] = {
      {RNH_MCAST_LINK, in6_mcast_output, false}, {RNH_RECEIVE, in6_recv_output, false},
      {RNH_DISCARD, discard_output, true},       {RNH_MDISCARD, in6_mdiscard_output, false},
      {RNH_REJECT, in6_reject_output, false},    {RNH_LOCAL, ip6_input, false},
      {RNH_DENY, in6_reject_output, false},
  };
  iff_t *local = rt_table_local_iff(t, kInet6);
  for (const row &w : rows) {
    SCOPED_TRACE(w.type);
    rnh_t *nh = rt_table_perm_nh(t, w.type);
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->rnh_type, w.type);
    EXPECT_EQ(nh->rnh_output, w.output);
    EXPECT_EQ(nh->rnh_iff, local);
    EXPECT_EQ(nh->rnh_rtb_id, t->rtb_id);
    // Bit 0x01 of the flags is expected on the discard next hop alone.
    EXPECT_EQ((nh->rnh_flags & 0x01) != 0, w.software);
  }
  EXPECT_EQ(rt_table_perm_nh(t, RNH_BCAST), nullptr) << "IPv6 has no broadcast";
  rnh_t *before = rt_table_perm_nh(t, RNH_RECEIVE);
  // A second call with the same local family must succeed and keep the next hops already in their
  // slots. A replaced one would leave routes pointing at the old object.
  ASSERT_EQ(ip6_add_all_perm_nh(t, local), 0);
  EXPECT_EQ(rt_table_perm_nh(t, RNH_RECEIVE), before);
  ASSERT_EQ(del(t), 0);
}

// The two tables differ in flag bit 0 and in their default type, so the counts (2 against 4) and
// the target of the default route are checked independently.
TEST_F(in6_family, ThePermanentRoutesFollowTheMulticastFlagAndGoAtOnce) {
  rtb *plain = nullptr, *mcast = nullptr;
  ASSERT_EQ(add("plain6", &plain, 0, RNH_DISCARD), 0);
  ASSERT_EQ(add("mcast6", &mcast, 1, RNH_RECEIVE), 0);
  EXPECT_EQ(plain->rtb_counters[RTB_CNT_ROUTES], 2u);
  EXPECT_EQ(mcast->rtb_counters[RTB_CNT_ROUTES], 4u);
  // Type -1 stands for the default type the table was asked for. The last column tells whether the
  // route exists without the multicast flag.
  struct row {
    uint16_t plen;
    const in6_addr *a;
    int type;
    bool plain;
  } rows[] = {
      {0, &in6addr_any, -1, true},
      {128, &in6addr_any, RNH_DISCARD, true},
      {128, &in6addr_linklocal_allnodes, RNH_MCAST_LINK, false},
      {8, &in6addr_multicast_discard, RNH_MDISCARD, false},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.plen);
    rtentry_t *p = perm(plain, w.plen, *w.a), *m = perm(mcast, w.plen, *w.a);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(p != nullptr, w.plain);
    // Only the multicast table's targets are compared, so -1 becomes RNH_RECEIVE, the default that
    // table was added with.
    int type = w.type >= 0 ? w.type : RNH_RECEIVE;
    EXPECT_EQ(m->rt_nh, rt_table_perm_nh(mcast, type));
  }
  ASSERT_EQ(del(plain), 0);
  ASSERT_EQ(del(mcast), 0);
}

// Each row has one thing wrong: an unknown option bit, or a type that can't serve as a default
// route.
TEST_F(in6_family, AnAddRefusesWhatItCannotTakeAndLeavesNothing) {
  struct row {
    const char *what;
    uint8_t options;
    uint32_t def_type;
  } rows[] = {
      {"flag bit 2", 4, RNH_REJECT},       {"unicast default", 1, RNH_UNICAST},
      {"multicast default", 1, RNH_MCAST_LINK}, {"multicast-discard default", 1, RNH_MDISCARD},
      {"local default", 1, RNH_LOCAL},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    rtb *t = nullptr;
    EXPECT_EQ(add("refused6", &t, w.options, w.def_type), EINVAL);
    // The name must be free again after the refusal, which shows that no half-built table stays
    // listed.
    EXPECT_EQ(rt_table_name_find(kInet6, 0, "refused6"), nullptr);
  }
  // RNH_MCAST_LINK was refused above only as a default; asked for as a next hop of table 0 it is
  // found.
  rnh_t *nh = nullptr;
  EXPECT_EQ(ip6_getnh(rt_table_get(kInet6, 0), RNH_MCAST_LINK, 0, 0, &nh), 0) << "known to the lookup";
}

// A table whose local unit carries no IPv6 family: refused with its log,
// no permanent next hop left.
TEST_F(in6_family, ATableWithoutALocalFamilyIsRefused) {
  rt_table_req r = req("v4only", 0, RNH_REJECT, 2);
  rtb *v4 = nullptr;
  ASSERT_EQ(rt_table_request(1, &r, &v4, nullptr), 0);
  // A hand-made IPv6 table that borrows the IPv4 table's id. The search for the local unit then
  // finds one, but one without an IPv6 family, which is the case wanted here.
  rtb fake{};
  fake.rtb_id = v4->rtb_id;
  fake.rtb_af = kInet6;
  strcpy(fake.rtb_name, "v6-without");
  EXPECT_EQ(ip6_rttable_op(&fake, IP6_RTTABLE_ADD, 0, RNH_REJECT), EINVAL);
  EXPECT_TRUE(logged("ip6_rttable_op(): adding a route-table " + std::to_string(v4->rtb_id) +
                     " (v6-without) without a local family"));
  for (rnh_t *nh : fake.rtb_perm_nh) EXPECT_EQ(nh, nullptr);
  EXPECT_EQ(fake.rtb_addr, nullptr);
  // No table has id 4000, so here the local unit itself is not found, and the other log line
  // appears.
  fake.rtb_id = 4000;
  EXPECT_EQ(ip6_rttable_op(&fake, IP6_RTTABLE_ADD, 0, RNH_REJECT), EINVAL);
  EXPECT_TRUE(logged("without a local ifl"));
  EXPECT_EQ(ip6_rttable_op(&fake, 7, 0, 0), EOPNOTSUPP);
  // del() would ask for an IPv6 table of this name, so the request is built by hand with family 2.
  rt_table_req d = req("v4only", 0, RNH_REJECT, 2);
  ASSERT_EQ(rt_table_request(3, &d, &v4, nullptr), 0);
}

TEST_F(in6_family, ADeleteWaitsForTheTablesOwnRoutes) {
  rtb *t = nullptr;
  ASSERT_EQ(add("busy6", &t, 1), 0);
  // 2001:db8::/32; the bytes not listed are zero.
  in6_addr k{{0x20, 0x01, 0x0d, 0xb8}};
  rtentry_t *rt = rt_add(t, 32, k.s6_addr, 0, 1, 0, 0, rt_table_perm_nh(t, RNH_DISCARD), nullptr);
  ASSERT_NE(rt, nullptr);
  // The permanent routes don't block a delete, but one added route does. The refusal must come
  // before anything is torn down: the table is still found by name, and the later delete succeeds.
  EXPECT_EQ(ip6_rttable_op(t, IP6_RTTABLE_DELETE, 0, 0), EBUSY);
  EXPECT_EQ(rt_table_name_find(kInet6, 0, "busy6"), t);
  rt_delete(t, rt);
  EXPECT_EQ(del(t), 0);
}

// The reject next hops: administratively prohibited for type 16, address
// unreachable for type 1, time exceeded at hop limit 1; nothing for a
// packet the router sent itself or one that came as multicast.
TEST_F(in6_family, RejectDefaultsAnswerWithTheirCodes) {
  rtb *deny = nullptr, *reject = nullptr;
  ASSERT_EQ(add("deny6", &deny, 0, RNH_DENY), 0);
  ASSERT_EQ(add("reject6", &reject, 0, RNH_REJECT), 0);
  // Expected answers per packet. A spent hop limit comes before the table's own reason: the deny
  // table answers type 1 code 1 at hop limit 64, but type 3 code 0 at hop limit 1. Count 0 means
  // that no error was sent.
  struct row {
    rtb **t;
    uint8_t hlim;
    int flags;
    uint32_t mflags;
    uint32_t count;
    int type, code;
  } rows[] = {
      {&deny, 64, 1, 0, 1, 1, 1}, {&reject, 64, 1, 0, 1, 1, 3}, {&deny, 1, 1, 0, 1, 3, 0},
      {&reject, 0, 1, 0, 1, 3, 0}, {&deny, 64, 0, 0, 0, 0, 0}, {&reject, 64, 1, 0x100, 0, 0, 0},
  };
  for (const row &w : rows) {
    ip6_icmp6_last = {};
    // Only the destination matters here. Byte 24 is its first byte, so this is 2000::, which no
    // longer prefix covers, and the lookup ends at the default route.
    uint8_t dst[40] = {0x60};
    dst[24] = 0x20;
    rtentry_t *rt = ip6_rtlookup(0, dst, 0, *w.t);
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(rt->rt_plen, 0);
    struct mbuf *m = packet(64, w.hlim, 5);
    m->m_flags |= w.mflags;
    // The result is EHOSTUNREACH even where no ICMPv6 error goes out, so only the record tells the
    // cases apart.
    EXPECT_EQ(rt->rt_nh->rnh_output(rt->rt_nh, m, w.flags), EHOSTUNREACH);
    EXPECT_EQ(ip6_icmp6_last.count, w.count);
    EXPECT_EQ(ip6_icmp6_last.type, w.type);
    EXPECT_EQ(ip6_icmp6_last.code, w.code);
  }
  EXPECT_EQ(del(deny), 0);
  EXPECT_EQ(del(reject), 0);
}

TEST_F(in6_family, LocalAndMulticastOutputs) {
  rtb *t = rt_table_get(kInet6, 0);
  rnh_t *recv = rt_table_perm_nh(t, RNH_RECEIVE), *mcast = rt_table_perm_nh(t, RNH_MCAST_LINK),
        *mdiscard = rt_table_perm_nh(t, RNH_MDISCARD);
  // The last argument is 0 for a packet the router sends itself and 1 for one that was received.
  // The receive next hop refuses the first and delivers the second.
  EXPECT_EQ(recv->rnh_output(recv, packet(), 0), EADDRNOTAVAIL) << "sent by the router itself";
  EXPECT_TRUE(g_delivered.empty());
  EXPECT_EQ(recv->rnh_output(recv, packet(64, 64, 3), 1), 0);
  ASSERT_EQ(g_delivered.size(), 1u);
  EXPECT_EQ(g_delivered[0].flags, 1);
  EXPECT_EQ(g_delivered[0].mflags & 0x100, 0u);
  EXPECT_EQ(mcast->rnh_output(mcast, packet(64, 64, 3), 1), 0);
  ASSERT_EQ(g_delivered.size(), 2u);
  EXPECT_EQ(g_delivered[1].mflags & 0x100, 0x100u) << "marked multicast";
  EXPECT_EQ(mdiscard->rnh_output(mdiscard, packet(64, 64, 3), 1), EHOSTUNREACH);
  EXPECT_EQ(mdiscard->rnh_output(mdiscard, packet(), 0), EHOSTUNREACH) << "no outgoing unit";
  // Still two deliveries: neither multicast discard reached the hook.
  EXPECT_EQ(g_delivered.size(), 2u);
}

TEST_F(in6_family, TableNextHopsAreMadeOnceAndOtherTypesRefused) {
  rtb *t = nullptr;
  ASSERT_EQ(add("target6", &t, 0), 0);
  rtb *def = rt_table_get(kInet6, 0);
  rnh_t *first = nullptr, *again = nullptr;
  // For a table next hop the index argument is the id of the target table. Asking twice must give
  // the same object, whether or not a table is passed.
  ASSERT_EQ(ip6_getnh(def, RNH_TABLE, 0, t->rtb_id, &first), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->rnh_type, RNH_TABLE);
  ASSERT_EQ(ip6_getnh(nullptr, RNH_TABLE, 0, t->rtb_id, &again), 0) << "no table is needed for type 15";
  EXPECT_EQ(again, first);
  rnh_t *none = nullptr;
  EXPECT_EQ(ip6_getnh(def, RNH_TABLE, 0, 9999, &none), ENOENT);
  // With a table these types are unsupported; without one the answer is ENOENT whatever the type,
  // so the missing table is noticed first. In both cases the output pointer stays null.
  std::vector<int> refused = {2, 3, 4, 5, 6, 7, 8, 10, 11, 13};
  for (int type = 17; type < 32; type++) refused.push_back(type);
  for (int type : refused) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ip6_getnh(def, type, 0, 0, &none), EOPNOTSUPP);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ip6_getnh(nullptr, type, 0, 0, &none), ENOENT);
  }
  // These types are answered from the table's permanent slots, so nothing new is made, and without
  // a table there is nothing to answer from.
  for (int type : {RNH_DISCARD, RNH_REJECT, RNH_RECEIVE, RNH_MCAST_LINK, RNH_MDISCARD, RNH_DENY}) {
    ASSERT_EQ(ip6_getnh(def, type, 0, 0, &none), 0) << type;
    EXPECT_EQ(none, rt_table_perm_nh(def, type));
    EXPECT_EQ(ip6_getnh(nullptr, type, 0, 0, &none), ENOENT);
  }
  iff_t *local = rt_table_local_iff(def, kInet6);
  ASSERT_EQ(in6_nhrequest(def, local, RNH_DENY, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &none), 0);
  EXPECT_EQ(none, rt_table_perm_nh(def, RNH_DENY));
  // The same request as above but for one argument, 1 instead of 0, which makes it invalid.
  EXPECT_EQ(in6_nhrequest(def, local, RNH_DENY, 0, 0, nullptr, 0, 0, 1, nullptr, nullptr, &none), EINVAL);
}

// These types must never reach the IPv6 release. The number in the message is the type, so the
// test also shows which one was refused.
TEST_F(in6_family, AReleaseOfAnUnknownTypePanics) {
  for (int type : {RNH_HOLD, RNH_UNICAST, RNH_LOCAL}) {
    rnh_t nh{};
    nh.rnh_type = static_cast<uint8_t>(type);
    EXPECT_DEATH(ip6_nhfree(&nh), "ip6_nhfree: bad next hop type " + std::to_string(type));
  }
}

std::vector<int> g_filter;
// Stands in for a driver's filter routine. It checks on each call that the group is ff00::/8 and
// keeps only the operation, so g_filter shows the order of programming.
int record_filter(iff_t *, int op, uint16_t plen, const void *group) {
  const auto *g = static_cast<const uint8_t *>(group);
  EXPECT_EQ(plen, 8);
  EXPECT_EQ(g[0], 0xff);
  g_filter.push_back(op);
  return 0;
}

// The second family of a unit that asks for multicast only counts; the
// filter is programmed once for ff00::/8 and unprogrammed by the last.
TEST_F(in6_family, TheUnitsMulticastFilterFollowsItsUsers) {
  // A unit and family made by hand, with all counts zero and no procedure but the filter, so the
  // calls depend on nothing that start-up made.
  ifl_t unit{};
  iff_procs procs{};
  procs.mfilter = record_filter;
  iff_t fam{};
  fam.iff_ifl = &unit;
  fam.iff_procs = &procs;
  g_filter.clear();
  // The count goes 0, 1, 2 and back to 0. Only the steps 0 to 1 and 1 to 0 reach the filter, so
  // four calls leave two entries.
  for (int i = 0; i < 2; i++) ASSERT_EQ(ip6_ifmulticast(nullptr, &fam, IFOP_ADD), 0);
  EXPECT_EQ(unit.ifl_mcast_users[1], 2u);
  EXPECT_EQ(unit.ifl_mcast_users[0], 0u) << "IPv4's count is apart";
  for (int i = 0; i < 2; i++) ASSERT_EQ(ip6_ifmulticast(nullptr, &fam, IFOP_DELETE), 0);
  EXPECT_EQ(g_filter, (std::vector<int>{IFOP_ADD, IFOP_DELETE}));
  EXPECT_EQ(unit.ifl_mcast_users[1], 0u);
  // With the count at zero a further delete would wrap it, so it panics instead.
  EXPECT_DEATH((void)ip6_ifmulticast(nullptr, &fam, IFOP_DELETE), "ip6_ifmulticast no references");
}

}  // namespace
