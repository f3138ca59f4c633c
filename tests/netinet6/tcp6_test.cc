// TCP's segments outside its output path over IPv6, as they reach IPv6
// output (recorded by udp6_test.cc's wrap): the resets the IPv6 filter
// orders, control segments built from a template, and the ACKs of a
// connection in TIME-WAIT.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../route/route_start.h"
#include "in6_pcb_world.h"
#include "ip6_frag_support.h"
#include "netinet/tcp.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "netinet/tcpip.h"
#include "netinet6/ip6_var.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

// While the flag is true, the wrapped ip6_output stores the flattened packet in g_udp6_sent, frees
// it and returns 0. The vector keeps the last packet, so a case that expects silence has to clear
// it first.
extern bool g_udp6_record_output;
extern std::vector<uint8_t> g_udp6_sent;

namespace {

using ip6t::bytes;

// 2001:db8::1 port 4000 to 2001:db8::9:2 port 5000, with the flags given;
// behind a destination-options header when asked.
bytes segment(uint8_t flags, uint32_t seq, uint32_t ack, bool dest_opts = false, uint8_t src0 = 0x20) {
  // The extension adds 8 bytes, so the payload length is 28 with it and 20 without, and the
  // next-header field becomes 60 in place of 6.
  const int ext = dest_opts ? 8 : 0;
  bytes p = ip6t::header(dest_opts ? 60 : 6, 64, static_cast<uint16_t>(ext + 20));
  // Byte 8 is the first byte of the source address: 0x20 leaves it as 2001:db8::1, and 0xff turns
  // the source into a group address.
  p[8] = src0;
  // The options header names TCP (6) as what follows and has length 0, which means 8 bytes in all.
  // Option 1 with length 4 pads out the rest.
  if (dest_opts) p.insert(p.end(), {6, 0, 1, 4, 0, 0, 0, 0});
  bytes th(20, 0);
  th[0] = 4000 >> 8, th[1] = 4000 & 0xff, th[2] = 5000 >> 8, th[3] = 5000 & 0xff;
  // Both numbers go out in network order: i = 0 shifts by 24 and writes the top byte, i = 3 shifts
  // by 0.
  for (int i = 0; i < 4; i++) {
    th[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    th[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  // The header length sits in the upper four bits, counted in 32-bit words: 5 words are 20 bytes,
  // so there are no TCP options.
  th[12] = 5 << 4;
  th[13] = flags;
  th[14] = 0x10;
  p.insert(p.end(), th.begin(), th.end());
  return p;
}

uint32_t word(const bytes &b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t half(const bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Whether the recorded segment's TCP checksum holds.
bool sum_holds(const bytes &b) {
  // Summing a segment together with its own checksum field gives 0 when that field is right. TCP
  // starts at 40, so a 60-byte packet is summed over its last 20 bytes plus the pseudo-header.
  mbuf *m = ip6t::chain(b);
  bool ok = in6_cksum(m, 6, 40, static_cast<uint32_t>(b.size() - 40)) == 0;
  m_freem(m);
  return ok;
}

// The recording flag is on for the length of a case only, so other suites in the program still
// reach the real IPv6 output.
class tcp6 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started;
    if (started) return;
    started = true;
    route_layer_start(true);
    // The UDP suite sets up the same global mutexes. Checking first lets the suites run in either
    // order without a second mtx_init.
    if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
    if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  }
  void SetUp() override {
    g_udp6_record_output = true;
    g_udp6_sent.clear();
  }
  void TearDown() override { g_udp6_record_output = false; }
  in6t::pcb_world w;
};

TEST_F(tcp6, AFilterResetAnswersWithTheAddressesAndPortsExchanged) {
  struct row {
    const char *what;
    bytes p;
    bool answered;
    uint8_t flags;
    uint32_t seq, ack;
  };
  bytes mapped_group = segment(TH_SYN, 5, 0);
  memset(&mapped_group[8], 0, 16);
  mapped_group[18] = mapped_group[19] = 0xff;
  mapped_group[20] = 224;
  bytes compat = segment(TH_SYN, 5, 0);
  memset(&compat[8], 0, 16);
  compat[20] = 10, compat[23] = 1;
  // ::1 has twelve leading zero bytes just as an IPv4-compatible address does, so this row shows
  // that the refusal of such addresses spares the loopback.
  bytes loopback = segment(TH_SYN, 5, 0);
  memset(&loopback[8], 0, 16);
  loopback[23] = 1;
  // A SYN takes up one sequence number, so the reset for sequence 5 acknowledges 6. A segment with
  // an ACK gets a reset that starts at that ACK, 1000, and acknowledges nothing.
  row rows[] = {
      {"a SYN: RST|ACK past it", segment(TH_SYN, 5, 0), true, TH_RST | TH_ACK, 0, 6},
      {"an ACK: RST at its ACK", segment(TH_ACK, 5, 1000), true, TH_RST, 1000, 0},
      {"behind a destination-options header", segment(TH_SYN, 5, 0, true), true, TH_RST | TH_ACK, 0, 6},
      {"from ::1", loopback, true, TH_RST | TH_ACK, 0, 6},
      {"a RST", segment(TH_RST | TH_ACK, 5, 1000), false, 0, 0, 0},
      {"from a group", segment(TH_SYN, 5, 0, false, 0xff), false, 0, 0, 0},
      {"from a mapped group address", mapped_group, false, 0, 0, 0},
      {"from an IPv4-compatible address", compat, false, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_udp6_sent.clear();
    // tcp_sendreset is told where the TCP header starts: 40, or 48 behind the 8-byte options
    // header. The answer is 60 bytes either way, so the options header is not echoed.
    const int hlen = r.p[6] == 60 ? 48 : 40;
    tcp_sendreset(ip6t::chain(r.p), hlen);
    if (!r.answered) {
      EXPECT_TRUE(g_udp6_sent.empty());
      continue;
    }
    const bytes &o = g_udp6_sent;
    ASSERT_EQ(o.size(), 60u);
    EXPECT_EQ(word(o, 0), 0x60000000u);
    EXPECT_EQ(half(o, 4), 20u);
    EXPECT_EQ(o[6], 6);
    EXPECT_EQ(o[7], 64) << "the default hop limit";
    EXPECT_TRUE(std::equal(o.begin() + 8, o.begin() + 24, r.p.begin() + 24)) << "from the segment's destination";
    EXPECT_TRUE(std::equal(o.begin() + 24, o.begin() + 40, r.p.begin() + 8)) << "to its source";
    EXPECT_EQ(half(o, 40), 5000u);
    EXPECT_EQ(half(o, 42), 4000u);
    EXPECT_EQ(word(o, 44), r.seq);
    EXPECT_EQ(word(o, 48), r.ack);
    EXPECT_EQ(o[53], r.flags);
    EXPECT_TRUE(sum_holds(o));
  }
}

TEST_F(tcp6, ATimeWaitAckAndATemplatesSegmentLeaveFromTheConnectionsAddresses) {
  inpcb *inp = w.make(&in6t::udp6_sw, 0);
  const uint8_t self[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 2};
  const uint8_t peer[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(in6p_laddr(inp), self, 16);
  memcpy(in6p_faddr(inp), peer, 16);
  inp->local_port = htons(5000);
  inp->foreign_port = htons(4000);
  // The hash files a block by its addresses and ports, so they are set before it is inserted.
  ASSERT_EQ(in_pcbinshash(inp), 0);
  // The label is stored in network order. Its 20 bits, 0x12345, come out below the version nibble
  // as 0x60012345.
  inp->flow = htonl(0x12345);
  in6p(inp)->hlim = 33;

  tcptw tw{};
  tw.tw_inpcb = inp;
  tw.tw_snd_nxt = 700;
  tw.tw_rcv_nxt = 900;
  tw.tw_last_win = 1234;
  EXPECT_EQ(tcp_twrespond(&tw, TH_ACK), 0);
  bytes o = g_udp6_sent;
  ASSERT_EQ(o.size(), 60u);
  EXPECT_EQ(word(o, 0), 0x60012345u) << "the connection's flow label";
  EXPECT_EQ(o[7], 33) << "the connection's hop limit";
  EXPECT_TRUE(std::equal(o.begin() + 8, o.begin() + 24, self));
  EXPECT_TRUE(std::equal(o.begin() + 24, o.begin() + 40, peer));
  EXPECT_EQ(word(o, 44), 700u);
  EXPECT_EQ(word(o, 48), 900u);
  EXPECT_EQ(o[53], TH_ACK);
  EXPECT_EQ(half(o, 54), 1234u);
  EXPECT_TRUE(sum_holds(o));

  // A control segment from the connection's template, without one: flow
  // 0, ACK, to the template's destination.
  g_udp6_sent.clear();
  mbuf *t = tcpip_maketemplate(inp);
  ASSERT_NE(t, nullptr);
  uint8_t *p = mtod(t, uint8_t *);
  // With neither a connection nor an mbuf passed, the segment is built from the template alone.
  // The arguments are the ACK (900), then the sequence number (699); flags of 0 still give an ACK
  // segment. The template stays the caller's and is freed here.
  tcp_respond(nullptr, p, reinterpret_cast<tcphdr *>(p + TCPIP_TEMPLATE_TCP_OFF), nullptr, 900, 699, 0);
  m_freem(t);
  o = g_udp6_sent;
  ASSERT_EQ(o.size(), 60u);
  EXPECT_EQ(word(o, 0), 0x60000000u);
  EXPECT_TRUE(std::equal(o.begin() + 24, o.begin() + 40, peer));
  EXPECT_EQ(word(o, 44), 699u);
  EXPECT_EQ(word(o, 48), 900u);
  EXPECT_EQ(o[53], TH_ACK);
  EXPECT_TRUE(sum_holds(o));
}

}  // namespace
