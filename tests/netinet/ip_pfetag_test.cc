// Forwarding-engine tags on the router's own IPv4 packets, seen where a
// link output would take them: the next hop of 198.51.100.0/24 in a table
// of its own records each packet it is handed and, above 500 bytes, cuts
// it into fragments behind a 14-byte link header first, as a link output
// does. The hooks are installed as for a product that has them, or not.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../mbuf/mbuf_support.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "kmem_hooks.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_pfetag.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"

using bytes = std::vector<uint8_t>;

namespace {

constexpr int kMtu = 500, kLinkHeader = 14;

// What left: the tag each packet or fragment carried, and its IP length.
struct left {
  bool tagged;
  ip_pfe_tag tag;
  int tags;  // engine tags on the packet
  uint16_t ip_len;
};
std::vector<left> g_left;

void note(struct mbuf *m, int at) {
  left l{};
  const ip_pfe_tag *t = ip_pfe_tag_of(m);
  l.tagged = t != nullptr;
  if (t != nullptr) l.tag = *t;
  for (struct m_tag *p = m->m_pkthdr.tags; p != nullptr; p = p->mt_next) l.tags += p->mt_type == MTAG_PFE;
  uint16_t len;
  m_copydata(m, at + 2, 2, &len);
  l.ip_len = ntohs(len);
  g_left.push_back(l);
}

int record_output(rnh_t *, struct mbuf *m, int) {
  if (m->m_pkthdr.len <= kMtu) {
    note(m, 0);
    m_freem(m);
    return 0;
  }
  const uint8_t link[kLinkHeader] = {};
  struct mbuf *chain = nullptr;
  if (int error = ip_fragment(m, IP_FRAG_LOCAL, kMtu, kLinkHeader, link, &chain)) return error;
  while (chain != nullptr) {
    struct mbuf *f = chain;
    chain = f->m_nextpkt;
    f->m_nextpkt = nullptr;
    note(f, kLinkHeader);
    m_freem(f);
  }
  return 0;
}

// A datagram of the given protocol and total length from 10.0.0.1 to
// 198.51.100.9, the first 4 transport bytes holding the ports.
struct mbuf *datagram(uint8_t proto, uint16_t dport, int total = 48) {
  bytes p(static_cast<size_t>(total));
  p[0] = 0x45;
  const uint16_t len = htons(static_cast<uint16_t>(total));
  memcpy(&p[2], &len, 2);
  p[8] = 64;
  p[9] = proto;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {198, 51, 100, 9};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  const uint16_t ports[2] = {htons(5000), htons(dport)};
  memcpy(&p[20], ports, 4);
  std::vector<mbt::seg> segs;
  for (int at = 0; at < total; at += 200) segs.push_back({mbt::PLAIN, total - at < 200 ? total - at : 200});
  return mbt::build(segs, p);
}

// Control data naming unit 17 as the output unit.
struct mbuf *unit_17() {
  const uint8_t rec[20] = {20, 0, 0, 0, 0, 0, 0, 0, 107, 0, 0, 0, 8, 18, 0, 0, 17, 0, 0, 0};
  struct mbuf *c = m_getone(M_NOWAIT, MT_CONTROL);
  memcpy(mtod(c, uint8_t *), rec, sizeof rec);
  c->m_len = sizeof rec;
  return c;
}

class cmsg_tags : public mbt::MbufTest {
 protected:
  static void SetUpTestSuite() {
    inet_start();
    static_locks_start();
  }
  void SetUp() override {
    mbt::MbufTest::SetUp();
    g_left.clear();
    rt_table_req r{};
    r.rtr_af = AF_INET_CODE;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = kName;
    r.rtr_namelen = sizeof kName;
    r.rtr_options = 1;
    r.rtr_def_nh_type = RNH_REJECT;
    ASSERT_EQ(rt_table_request(1, &r, &t_, nullptr), 0);
    ASSERT_NE(t_->rtb_id, 0);
    memset(&nh_, 0, sizeof nh_);
    nh_.rnh_type = RNH_UNICAST;
    nh_.rnh_output = record_output;
    const uint8_t net[4] = {198, 51, 100, 0};
    rt_ = rt_add(t_, 24, net, 0, 7, 0, 0, &nh_, nullptr);
    ASSERT_NE(rt_, nullptr);
    memset(&pcb_, 0, sizeof pcb_);
    pcb_.bound_ifl = 33;
    install(kWithTags);
  }
  void TearDown() override {
    install(0);
    rt_delete(t_, rt_);
    rt_table_req r{};
    r.rtr_af = AF_INET_CODE;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = kName;
    r.rtr_namelen = sizeof kName;
    struct rtb *out = nullptr;
    EXPECT_EQ(rt_table_request(3, &r, &out, nullptr), 0);
    ip_l3_offset_calc_debug = 0;
    mbt::MbufTest::TearDown();
  }
  // The hooks as IPv4 set-up installs them for a product type.
  static void install(int product) {
    const bool on = ip_product_has_pfe_hooks(product);
    ip_output_platform_dependent_pfe_tag_handler = on ? usp_add_update_pfe_tag : nullptr;
    ip_fragment_platform_dependent_pfe_tag_handler = on ? usp_add_update_pfe_tag_in_ip_frag : nullptr;
    ip_cmsg_platform_dependent_pfe_tag_handler = on ? usp_parse_cmsg_to_pfe_tag : nullptr;
  }
  int send(struct mbuf *m, int flags = 0) { return ip_output(m, t_, nullptr, flags, &pcb_); }
  static constexpr char kName[] = "cmsg_tags";
  static constexpr int kWithTags = 24, kWithout = 1;
  struct rtb *t_ = nullptr;
  rtentry_t *rt_ = nullptr;
  rnh_t nh_;
  inpcb pcb_;
};

TEST_F(cmsg_tags, AnOutgoingPacketNamesItsTableUnitAndLength) {
  ASSERT_EQ(send(datagram(17, 53)), 0);
  ASSERT_EQ(ip_output(datagram(1, 0), t_, nullptr, 0, nullptr), 0);
  ASSERT_EQ(g_left.size(), 2u);
  const ip_pfe_tag &t = g_left[0].tag;
  ASSERT_TRUE(g_left[0].tagged);
  EXPECT_EQ(t.pt_magic, PFE_TAG_OUT);
  EXPECT_EQ(t.pt_ext_len, 0);
  EXPECT_EQ(t.pt_flags, 0);
  EXPECT_EQ(t.pt_in_ifl, 33u);
  EXPECT_EQ(t.pt_out_ifl, PFE_TAG_NO_IFL);
  EXPECT_EQ(t.pt_table_id, t_->rtb_id);
  EXPECT_EQ(t.pt_ip_len, 48u);
  EXPECT_EQ(g_left[1].tag.pt_in_ifl, PFE_TAG_NO_IFL) << "no PCB";
}

TEST_F(cmsg_tags, DontRouteSendsOfUdpTo3503AndRsvpSkipTheEnginesLookup) {
  struct row {
    const char *what;
    uint8_t proto;
    uint16_t dport;
    int flags;
    uint8_t want;
  } const rows[] = {
      {"UDP to 3503, don't route", 17, 3503, IP_ROUTETOIF, PFE_TAG_DONT_ROUTE},
      {"UDP to 3503", 17, 3503, 0, 0},
      {"UDP to 3504, don't route", 17, 3504, IP_ROUTETOIF, 0},
      {"TCP to 3503, don't route", 6, 3503, IP_ROUTETOIF, 0},
      {"RSVP, don't route", 46, 0, IP_ROUTETOIF, PFE_TAG_DONT_ROUTE},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_left.clear();
    ASSERT_EQ(send(datagram(r.proto, r.dport), r.flags), 0);
    ASSERT_EQ(g_left.size(), 1u);
    EXPECT_EQ(g_left[0].tag.pt_flags, r.want);
  }
}

TEST_F(cmsg_tags, EveryFragmentCarriesATagOfItsOwnLength) {
  ip_l3_offset_calc_debug = 1;
  ASSERT_EQ(send(datagram(17, 53, 1200)), 0);
  ASSERT_EQ(g_left.size(), 3u);
  for (size_t i = 0; i < g_left.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(g_left[i].tagged);
    EXPECT_EQ(g_left[i].tags, 1);
    EXPECT_EQ(g_left[i].tag.pt_magic, PFE_TAG_OUT);
    EXPECT_EQ(g_left[i].tag.pt_table_id, t_->rtb_id);
    EXPECT_EQ(g_left[i].tag.pt_in_ifl, 33u);
    EXPECT_EQ(g_left[i].tag.pt_ip_len, g_left[i].ip_len);
  }
  EXPECT_EQ(g_left[0].ip_len + g_left[1].ip_len + g_left[2].ip_len, 1200 + 2 * 20);
  EXPECT_NE(g_left[0].ip_len, g_left[2].ip_len);
  bool copied = false;
  for (const auto &[pri, line] : kmem::log())
    copied |= pri == LOG_DEBUG && line.find("Copied from first frag tag_magic: 0x9110114, len:0, offset:1200") !=
                                      std::string::npos;
  EXPECT_TRUE(copied);
}

TEST_F(cmsg_tags, AFragmentHookWithoutAFirstTagBailsOut) {
  ip_l3_offset_calc_debug = 1;
  ip_output_platform_dependent_pfe_tag_handler = nullptr;
  kmem::log().clear();
  ASSERT_EQ(send(datagram(17, 53, 1200)), 0);
  ASSERT_EQ(g_left.size(), 3u);
  for (const left &l : g_left) EXPECT_FALSE(l.tagged);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log()[0].second, "usp_add_update_pfe_tag_in_ip_frag: pfe_tag not found in first frag, bailing out\n");
}

TEST_F(cmsg_tags, AnInterfaceInTheControlDataBecomesTheOutputUnit) {
  struct mbuf *m = datagram(17, 53);
  struct mbuf *c = unit_17();
  ASSERT_EQ(parse_cmsg_to_mtag(c, m, nullptr, 0), 0);
  m_freem(c);
  ASSERT_EQ(send(m), 0);
  ASSERT_EQ(g_left.size(), 1u);
  EXPECT_EQ(g_left[0].tags, 1) << "output completes the same tag";
  EXPECT_EQ(g_left[0].tag.pt_out_ifl, 17u);
  EXPECT_EQ(g_left[0].tag.pt_in_ifl, 33u);
  EXPECT_EQ(g_left[0].tag.pt_table_id, t_->rtb_id);
  EXPECT_EQ(g_left[0].tag.pt_flags, 0);

  // With a label stack and don't-route the engine sends without a lookup.
  m = datagram(17, 53);
  c = unit_17();
  const uint8_t labels[8] = {0, 1};
  ASSERT_EQ(parse_cmsg_to_mtag(c, m, labels, SO_DONTROUTE), 0);
  m_freem(c);
  ASSERT_EQ(send(m), 0);
  ASSERT_EQ(g_left.size(), 2u);
  EXPECT_EQ(g_left[1].tag.pt_flags, PFE_TAG_DONT_ROUTE);
}

TEST_F(cmsg_tags, AReceivedTagSentBackOutIsMadeAfresh) {
  struct mbuf *m = datagram(17, 53);
  struct m_tag *t = m_tag_alloc(0, MTAG_PFE, PFE_TAG_LEN, M_NOWAIT);
  ASSERT_NE(t, nullptr);
  auto *in = reinterpret_cast<ip_pfe_tag *>(t + 1);
  memset(in, 0x5a, sizeof *in);
  in->pt_magic = PFE_TAG_IN;
  in->pt_word16 = 0xfeed;
  ip_pfe_tag_prepend(m, t);
  ASSERT_EQ(send(m), 0);
  ASSERT_EQ(g_left.size(), 1u);
  const ip_pfe_tag &out = g_left[0].tag;
  EXPECT_EQ(out.pt_magic, PFE_TAG_OUT);
  EXPECT_EQ(out.pt_word16, 0u);
  EXPECT_EQ(out.pt_word20, 0xfeedu) << "the one word kept moves on";
  EXPECT_EQ(out.pt_out_ifl, PFE_TAG_NO_IFL);
  EXPECT_EQ(out.pt_in_ifl, 33u);
  EXPECT_EQ(out.pt_table_id, t_->rtb_id);
}

TEST_F(cmsg_tags, OtherProductsCarryNone) {
  install(kWithout);
  ASSERT_EQ(send(datagram(17, 3503), IP_ROUTETOIF), 0);
  ASSERT_EQ(send(datagram(17, 53, 1200)), 0);
  struct mbuf *m = datagram(17, 53);
  struct mbuf *c = unit_17();
  ASSERT_EQ(parse_cmsg_to_mtag(c, m, nullptr, 0), 0);
  m_freem(c);
  ASSERT_EQ(send(m), 0);
  ASSERT_EQ(g_left.size(), 5u);
  for (const left &l : g_left) EXPECT_FALSE(l.tagged);
}

TEST_F(cmsg_tags, NoTagMemoryStillSends) {
  kmem::fail_nowait(true);
  const int error = send(datagram(17, 53));
  kmem::fail_nowait(false);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(g_left.size(), 1u);
  EXPECT_FALSE(g_left[0].tagged);
}

}  // namespace
