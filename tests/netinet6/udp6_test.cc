// UDP over IPv6 on the shared UDP registry: what input refuses and counts,
// port-unreachable answers, delivery to one and to several group
// listeners, and what output puts on the wire (ip6_output is wrapped and
// keeps the last packet while a case records).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../env/console_capture.h"
#include "../mbuf/mbuf_zones.h"
#include "../route/route_start.h"
#include "in6_pcb_world.h"
#include "kmem_hooks.h"
#include "ip6_frag_support.h"
#include "netinet/in_pcb.h"
#include "netinet/udp_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_var.h"
#include "netinet6/udp6_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

// Shared with rip6_test.cc.
bool g_udp6_record_output;
// Each recorded packet replaces the one before. A refused send leaves the old bytes in place, so
// look at the count to learn whether something new was sent.
std::vector<uint8_t> g_udp6_sent;
int32_t g_udp6_sent_pktlen;  // the packet header's length of the last one
namespace {
bool &g_record_output = g_udp6_record_output;
std::vector<uint8_t> &g_sent = g_udp6_sent;
int g_sent_count;
}  // namespace

// The linker's wrap option sends calls of ip6_output to the __wrap_ function and gives the
// original the __real_ name.
extern "C" int __real_ip6_output(struct mbuf *m, struct ip6_pktopts *opts, struct rtb *rtb, struct rtentry *rt,
                                 int flags, struct inpcb *pcb);
extern "C" int __wrap_ip6_output(struct mbuf *m, struct ip6_pktopts *opts, struct rtb *rtb, struct rtentry *rt,
                                 int flags, struct inpcb *pcb) {
  // Outside a recording the call passes straight through, so suites that need real output are not
  // disturbed.
  if (!g_record_output) return __real_ip6_output(m, opts, rtb, rt, flags, pcb);
  g_sent = ip6t::flat(m);
  // The header's length is kept beside the flattened bytes so that a case can compare the two. It
  // has to be read before the chain is freed, which the wrapper does because output consumes its
  // packet.
  g_udp6_sent_pktlen = m->m_pkthdr.len;
  g_sent_count++;
  m_freem(m);
  return 0;
}

// IPv4 output, recorded while a case records: the packet and the block.
namespace {
std::vector<uint8_t> g_sent4;
int g_sent4_count;
}  // namespace
extern "C" int __real_ip_output(struct mbuf *m, struct rtb *rtb, struct rtentry *rt, int flags, struct inpcb *pcb);
extern "C" int __wrap_ip_output(struct mbuf *m, struct rtb *rtb, struct rtentry *rt, int flags, struct inpcb *pcb) {
  // The flag that records IPv6 output also records IPv4 output, so a case sees which of the two a
  // send took.
  if (!g_udp6_record_output) return __real_ip_output(m, rtb, rt, flags, pcb);
  g_sent4 = ip6t::flat(m);
  g_sent4_count++;
  m_freem(m);
  return 0;
}

namespace {

using ip6t::bytes;

constexpr uint16_t kPort = 5000;

// A UDP datagram from 2001:db8::1 port 4000 to 2001:db8::9:2 (or a group),
// its checksum right unless told otherwise.
bytes datagram(const bytes &payload, bool group = false) {
  uint16_t ulen = static_cast<uint16_t>(8 + payload.size());
  bytes p = ip6t::header(17, 64, ulen);
  if (group) {
    // The group address is ff02::5, written over the destination at bytes 24 to 39.
    memset(&p[24], 0, 16);
    p[24] = 0xff;
    p[25] = 0x02;
    p[39] = 0x05;
  }
  // Port 4000 is 0x0fa0. The checksum bytes start as 0 because the sum below is taken over the
  // header as it stands; with 4 payload bytes the length is 12.
  bytes uh{0x0f, 0xa0, uint8_t(kPort >> 8), uint8_t(kPort & 0xff), uint8_t(ulen >> 8), uint8_t(ulen), 0, 0};
  p.insert(p.end(), uh.begin(), uh.end());
  p.insert(p.end(), payload.begin(), payload.end());
  mbuf *m = ip6t::chain(p);
  uint16_t sum = in6_cksum(m, 17, 40, ulen);
  m_freem(m);
  // The sum is copied as it lies in memory, with no byte swap, into bytes 46 and 47: the UDP
  // header starts at 40 and its checksum at offset 6.
  memcpy(&p[46], &sum, 2);
  return p;
}

int input(const bytes &p, int mflags = 0) {
  mbuf *m = ip6t::chain(p);
  // The extra flags stand in for what a driver marks on a received packet, such as a link-level
  // multicast.
  m->m_flags |= mflags;
  // The UDP header follows the 40-byte IPv6 header directly, with no extension headers between
  // them.
  int off = 40;
  return udp6_input(&m, &off, 17);
}

const uint8_t kPeer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kSelf6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 2};

// Blocks with sockets behind them, ready to receive. The two addresses above match what datagram()
// writes, so a connected block fits its datagrams.
struct udp6_world : in6t::pcb_world {
  inpcb *bound(uint32_t options = 0) {
    inpcb *inp = make(&in6t::udp6_sw, 0, options);
    // A receive buffer with limits of 0 has no room, and delivery would fail for that reason
    // alone.
    inp->socket->so_rcv.sb_hiwat = 65536;
    inp->socket->so_rcv.sb_mbmax = 262144;
    // The address stays unspecified and only the port is given, so one binding takes datagrams for
    // the unit's own address and for a group.
    sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6_CODE;
    sin6.sin6_port = htons(kPort);
    EXPECT_EQ(in6_pcbbind(inp, reinterpret_cast<sockaddr *>(&sin6), inp->socket->so_cred), 0);
    return inp;
  }
  // Bound, from kSelf6 to kPeer6 port 4000.
  inpcb *connected() {
    inpcb *inp = bound();
    // The peer and local addresses are written straight into the block; no connect call is made.
    memcpy(in6p_faddr(inp), kPeer6, 16);
    memcpy(in6p_laddr(inp), kSelf6, 16);
    inp->foreign_port = htons(4000);
    return inp;
  }
};

class udp6_t : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started;
    if (started) return;
    started = true;
    route_layer_start(true);
    if (maxsockets < 4096) maxsockets = 4096;
    if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
    if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  }
  void SetUp() override {
    // The cases compare absolute counts, so the statistics, the recorded ICMPv6 errors and the
    // send count start again from nothing. The bytes of the last packet are not cleared.
    udpstat = {};
    ip6t::errors().clear();
    g_record_output = false;
    g_sent_count = 0;
  }
  void TearDown() override { g_record_output = false; }
  udp6_world w;
};
using udp6 = udp6_t;

TEST_F(udp6, InputRefusesAndCountsBadDatagrams) {
  const bytes payload{1, 2, 3, 4};
  struct {
    const char *what;
    int byte, value;  // the byte of the datagram to change, and its new value
    uint32_t udpstat::*counter;
  } cases[] = {
      {"no checksum", 46, -1, &udpstat::udps_nosum},
      {"UDP length beyond the payload", 45, 13, &udpstat::udps_badlen},
      {"checksum wrong", 47, 0x55, &udpstat::udps_badsum},
  };
  // The port has a listener, so a refusal here comes from the datagram itself and not from a
  // missing socket. The buffer check at the end shows that nothing got through to it.
  w.bound();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    udpstat = {};
    bytes p = datagram(payload);
    // A negative value clears both checksum bytes, which means that no checksum was sent. Other
    // values are XORed into the byte, so a value other than 0 is sure to change it.
    if (c.value < 0) {
      p[46] = p[47] = 0;
    } else {
      p[c.byte] = static_cast<uint8_t>(p[c.byte] ^ c.value);
    }
    EXPECT_EQ(input(p), IP6_PROTO_FAILED);
    EXPECT_EQ(udpstat.*c.counter, 1u);
    // A refused datagram still counts as received, once, beside the counter for its own reason.
    EXPECT_EQ(udpstat.udps_ipackets, 1u);
    EXPECT_TRUE(ip6t::errors().empty());
  }
  EXPECT_EQ(w.pcbs[0]->socket->so_rcv.sb_cc, 0u);
}

TEST_F(udp6, AnUnboundPortIsAnsweredUnlessTheDatagramCameAsBroadcast) {
  EXPECT_EQ(input(datagram({9})), IP6_PROTO_FAILED);
  ASSERT_EQ(ip6t::errors().size(), 1u);
  // Type 1 with code 4 is the ICMPv6 port unreachable message.
  EXPECT_EQ(ip6t::errors()[0].type, 1);
  EXPECT_EQ(ip6t::errors()[0].code, 4);
  EXPECT_EQ(udpstat.udps_noport, 1u);

  console_capture_begin();
  // The destination is still unicast; only the mbuf flag says that the link delivered it as
  // multicast. That mismatch prints the console line and holds back the ICMPv6 answer.
  EXPECT_EQ(input(datagram({9}), IP6_M_MCAST), IP6_PROTO_FAILED);
  EXPECT_EQ(console_capture_end(), "UDP6: M_BMCAST is set in a unicast packet.\n") << "printed on the console";
  EXPECT_EQ(ip6t::errors().size(), 1u) << "no answer to a link broadcast";
  EXPECT_EQ(udpstat.udps_noport, 2u);
  EXPECT_EQ(udpstat.udps_noportmcast6, 1u);
}

TEST_F(udp6, ABoundSocketGetsThePayloadAndTheSender) {
  inpcb *inp = w.bound();
  const bytes payload{'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(input(datagram(payload)), IP6_PROTO_DONE);
  sockbuf &sb = inp->socket->so_rcv;
  ASSERT_NE(sb.sb_mb, nullptr);
  // A delivered record begins with an mbuf that holds the sender's address; the payload hangs
  // behind it through m_next.
  ASSERT_EQ(sb.sb_mb->m_type, MT_SONAME);
  const auto *from = mtod(sb.sb_mb, const sockaddr_in6 *);
  EXPECT_EQ(from->sin6_family, AF_INET6_CODE);
  EXPECT_EQ(ntohs(from->sin6_port), 4000);
  EXPECT_EQ(from->sin6_addr.s6_addr[15], 1);
  mbuf *data = sb.sb_mb->m_next;
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(ip6t::flat(data), payload) << "the IPv6 and UDP headers are cut off";
  EXPECT_EQ(udpstat.udps_ipackets, 1u);
}

TEST_F(udp6, GroupDatagramsReachEveryReusingListener) {
  struct {
    const char *what;
    uint32_t first_options;
    unsigned receivers;
  } cases[] = {
      {"all three reuse the port", SO_REUSEPORT, 3},
      {"the first found lacks both reuse options", 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own world, so listeners of the previous row no longer hold the port.
    udp6_world world;
    // The registry's list holds the newest first: the last made is found
    // first.
    inpcb *a = world.bound(SO_REUSEPORT);
    inpcb *b = world.bound(SO_REUSEPORT);
    // The third listener also needs the reuse option to bind to the shared port. Its options are
    // changed afterwards, because the delivery walk reads them at the time a datagram comes in.
    inpcb *first = world.bound(SO_REUSEPORT);
    first->socket->so_options = static_cast<int16_t>(first->socket->so_options & ~SO_REUSEPORT);
    first->socket->so_options = static_cast<int16_t>(first->socket->so_options | c.first_options);
    EXPECT_EQ(input(datagram({7, 7}, true)), IP6_PROTO_DONE);
    unsigned got = 0;
    for (inpcb *inp : {a, b, first}) {
      mbuf *rec = inp->socket->so_rcv.sb_mb;
      if (rec == nullptr) continue;
      got++;
      ASSERT_NE(rec->m_next, nullptr);
      EXPECT_EQ(ip6t::flat(rec->m_next), (bytes{7, 7}));
    }
    // With the reuse option on the first found, the walk goes on and all 3 get a copy. Without it
    // the walk ends there, and 1 socket receives.
    EXPECT_EQ(got, c.receivers);
    EXPECT_NE(first->socket->so_rcv.sb_mb, nullptr) << "the first found always receives";
  }
}

// A socket whose IPsec binding lets nothing in clear gets no datagram sent
// in clear, to its address or to a group, wherever the walk finds it; a
// binding that allows clear traffic takes it.
TEST_F(udp6, ASocketsIpsecBindingDecidesWhetherADatagramInClearGetsIn) {
  // In a group delivery the listeners found earlier get copies and the last one gets the packet
  // itself, so the last one decides the result. A bound socket made first is found last: its
  // refusal gives FAILED although the plain socket was served. Found first, it loses only a copy
  // and the result is DONE.
  struct {
    const char *what;
    bool group, clear, bound_first;
    int result;
  } rows[] = {
      {"unicast, refused", false, false, true, IP6_PROTO_FAILED},
      {"unicast, clear allowed", false, true, true, IP6_PROTO_DONE},
      {"group, the bound socket found last (the packet itself refused)", true, false, true, IP6_PROTO_FAILED},
      {"group, the bound socket found first", true, false, false, IP6_PROTO_DONE},
      {"group, clear allowed", true, true, true, IP6_PROTO_DONE},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    udp6_world world;
    // The registry's list holds the newest first.
    inpcb *bound = nullptr, *plain = nullptr;
    if (r.bound_first) bound = world.bound(SO_REUSEPORT);
    if (r.group) plain = world.bound(SO_REUSEPORT);
    if (!r.bound_first) bound = world.bound(SO_REUSEPORT);
    // Declared after the world, the binding is destroyed before it, while the socket it is
    // attached to still exists.
    in6t::ipsec_binding binding(bound->socket, r.clear);
    EXPECT_EQ(input(datagram({3}, r.group)), r.result);
    EXPECT_EQ(bound->socket->so_rcv.sb_mb != nullptr, r.clear);
    if (plain != nullptr) EXPECT_NE(plain->socket->so_rcv.sb_mb, nullptr) << "a socket without a binding takes it";
    for (inpcb *inp : {bound, plain})
      if (inp != nullptr) sbflush(&inp->socket->so_rcv);
  }
}

TEST_F(udp6, OutputBuildsTheHeadersAndSendRefusesAShortAddress) {
  inpcb *inp = w.connected();
  g_record_output = true;

  mbuf *m = ip6t::chain({1, 2, 3});
  ASSERT_EQ(udp6_output(inp, m, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(g_sent_count, 1);
  // 40 bytes of IPv6 header, 8 of UDP header and 3 of payload make 51; the UDP length covers the
  // last two parts, 11.
  ASSERT_EQ(g_sent.size(), 40u + 8 + 3);
  EXPECT_EQ(g_udp6_sent_pktlen, 40 + 8 + 3) << "the packet header counts the headers put in front";
  EXPECT_EQ(g_sent[0] >> 4, 6);
  EXPECT_EQ(g_sent[6], 17);
  EXPECT_EQ(memcmp(&g_sent[8], kSelf6, 16), 0);
  EXPECT_EQ(memcmp(&g_sent[24], kPeer6, 16), 0);
  EXPECT_EQ((g_sent[40] << 8 | g_sent[41]), kPort);
  EXPECT_EQ((g_sent[42] << 8 | g_sent[43]), 4000);
  EXPECT_EQ((g_sent[44] << 8 | g_sent[45]), 11);
  mbuf *back = ip6t::chain(g_sent);
  EXPECT_EQ(in6_cksum(back, 17, 40, 11), 0) << "the checksum verifies";
  m_freem(back);
  EXPECT_EQ(udpstat.udps_opackets, 1u);

  // A sum that comes to 0 goes out as 0xFFFF: the sum of an all-zero
  // payload, sent as the payload, makes the next sum 0.
  ASSERT_EQ(udp6_output(inp, ip6t::chain({0, 0}), nullptr, nullptr, nullptr), 0);
  // The first checksum is the complement of the sum S of everything else. Sent as the payload of a
  // datagram of the same length, it brings the sum to 0xffff, whose complement is 0: with S =
  // 0x1234 the checksum is 0xedcb, and the two add up to 0xffff. A 0 on the wire would mean no
  // checksum, which input refuses.
  const bytes cancel{g_sent[46], g_sent[47]};
  ASSERT_EQ(udp6_output(inp, ip6t::chain(cancel), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(g_sent[46], 0xff);
  EXPECT_EQ(g_sent[47], 0xff);

  // Without a destination on an unconnected block, and to a 16-byte address.
  memset(in6p_faddr(inp), 0, 16);
  EXPECT_EQ(udp6_output(inp, ip6t::chain({1}), nullptr, nullptr, nullptr), ENOTCONN);
  sockaddr_in6 shortaddr{};
  shortaddr.sin6_len = 16;
  shortaddr.sin6_family = AF_INET6_CODE;
  mbuf *control = m_getone(M_NOWAIT, MT_CONTROL);
  ASSERT_NE(control, nullptr);
  mbuf *data = ip6t::chain({1});
  // The count is taken after the packet and the control mbuf are both allocated, so a drop of 2
  // shows that the refused send released them. The caller must not free them again.
  const int64_t buffers = uma_zone_in_use(zone_mbuf);
  EXPECT_EQ(udp6_usrreqs.pru_send(inp->socket, 0, data, reinterpret_cast<sockaddr *>(&shortaddr), control, nullptr),
            EINVAL);
  EXPECT_EQ(uma_zone_in_use(zone_mbuf), buffers - 2) << "the packet and the control data are freed";
  // Three packets went out above; neither refused send added one.
  EXPECT_EQ(g_sent_count, 3);
}

// The UDP length of a datagram: the payload and the header, up to 65,535;
// a longer one is sent with length 0 (and payload length 0 in its IPv6
// header, for the jumbo payload option of IPv6 output).
TEST_F(udp6, ADatagramOver65527BytesIsSentWithUdpLengthZero) {
  inpcb *inp = w.connected();
  g_record_output = true;
  // The length field has 16 bits: 65527 + 8 = 65535 still fits, 65528 + 8 = 65536 does not and is
  // written as 0.
  struct {
    size_t payload;
    unsigned ulen, plen;
  } rows[] = {{65526, 65534, 65534}, {65527, 65535, 65535}, {65528, 0, 0}, {70000, 0, 0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.payload);
    // The payload is spread over many mbufs: 65526 bytes give 31 pieces of 2048 and leave 2038.
    std::vector<int> split(r.payload / 2048, 2048);
    ASSERT_EQ(udp6_output(inp, ip6t::chain(bytes(r.payload, 0x5a), split), nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(g_sent.size(), 48 + r.payload);
    EXPECT_EQ(unsigned(g_sent[44] << 8 | g_sent[45]), r.ulen) << "UDP length";
    EXPECT_EQ(unsigned(g_sent[4] << 8 | g_sent[5]), r.plen) << "IPv6 payload length";
    // The packet header holds the true size even when both length fields on the wire are 0.
    EXPECT_EQ(g_udp6_sent_pktlen, int32_t(48 + r.payload));
  }
}

// A dual-stack socket sends to a v4-mapped address through IPv4 UDP: an
// IPv4 datagram from its v4-mapped local address; an IPv6-only socket, or
// one bound to an IPv6 address, refuses.
TEST_F(udp6, AV4MappedSendGoesOutAsIpv4Udp) {
  sockaddr_in6 to{};
  to.sin6_len = sizeof to;
  to.sin6_family = AF_INET6_CODE;
  to.sin6_port = htons(4000);
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  const uint8_t own4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9};
  g_record_output = true;
  struct {
    const char *what;
    bool v6only;
    const uint8_t *local;
    int error;
  } rows[] = {
      {"dual-stack, bound to a mapped address", false, own4, 0},
      {"IPv6 only", true, own4, EINVAL},
      {"bound to an IPv6 address", false, kSelf6, EINVAL},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    udp6_world world;
    inpcb *inp = world.bound();
    if (r.v6only) inp->flags |= PCBF_V6_ONLY;
    // The block was bound to the unspecified address; the row's local address is written over it
    // afterwards.
    memcpy(in6p_laddr(inp), r.local, 16);
    // The destination is filled in again for each row, so no row depends on what an earlier send
    // did to the structure.
    memcpy(&to.sin6_addr, mapped, 16);
    g_sent4.clear();
    g_sent4_count = 0;
    g_sent_count = 0;
    EXPECT_EQ(udp6_usrreqs.pru_send(inp->socket, 0, ip6t::chain({'v', '4'}), reinterpret_cast<sockaddr *>(&to),
                                    nullptr, nullptr),
              r.error);
    EXPECT_EQ(g_sent_count, 0) << "nothing to IPv6 output";
    if (r.error != 0) {
      EXPECT_EQ(g_sent4_count, 0);
      continue;
    }
    ASSERT_EQ(g_sent4_count, 1);
    ASSERT_EQ(g_sent4.size(), 20u + 8 + 2);
    EXPECT_EQ(g_sent4[0] >> 4, 4);
    EXPECT_EQ(g_sent4[9], 17);
    EXPECT_EQ(bytes(g_sent4.begin() + 12, g_sent4.begin() + 16), (bytes{192, 0, 2, 9}));
    EXPECT_EQ(bytes(g_sent4.begin() + 16, g_sent4.begin() + 20), (bytes{192, 0, 2, 1}));
    EXPECT_EQ((g_sent4[20] << 8 | g_sent4[21]), kPort);
    EXPECT_EQ((g_sent4[22] << 8 | g_sent4[23]), 4000);
    EXPECT_EQ(bytes(g_sent4.begin() + 28, g_sent4.end()), (bytes{'v', '4'}));
  }
}

// This socket is put together by hand because attach itself is under test and has to find a socket
// without a block.
TEST_F(udp6, AttachMakesADualStackBlockAndDetachReturnsTheHopByHopCount) {
  socket so{};
  so.so_type = SOCK_DGRAM;
  so.so_cred = w.cred(0);
  so.so_lrid = SO_LRID_NONE;
  so.so_proto = &in6t::udp6_sw;
  so.so_count = 1;
  // Both buffer mutexes exist before attach and are destroyed only after the last detach.
  mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
  mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
  // Buffers with limits already are not reserved again.
  so.so_snd.sb_hiwat = so.so_rcv.sb_hiwat = 1234;
  ASSERT_EQ(udp6_usrreqs.pru_attach(&so, 17, nullptr), 0);
  auto *inp = static_cast<inpcb *>(so.so_pcb);
  ASSERT_NE(inp, nullptr);
  EXPECT_EQ(udp6_usrreqs.pru_attach(&so, 17, nullptr), EINVAL) << "a second block";
  EXPECT_EQ(inp->version & (PCBV_IPV4 | PCBV_IPV6), PCBV_IPV4 | PCBV_IPV6);
  // A hop limit of -1 means that the socket has set none and the default applies.
  EXPECT_EQ(in6p(inp)->hlim, -1);
  EXPECT_EQ(in6p(inp)->cksum, -1);
  EXPECT_EQ(inp->protocol, 17);
  EXPECT_EQ(so.so_rcv.sb_hiwat, 1234u);

  // The flag and the count are set together, as if the option had been turned on: detach sees the
  // flag and takes the count from 1 to 0.
  inp->flags |= PCBF_RECV_HOPOPTS;
  ip6_recv_hopopts[17] = 1;
  EXPECT_EQ(udp6_usrreqs.pru_detach(&so), 0);
  EXPECT_EQ(ip6_recv_hopopts[17], 0) << "the listener count goes down with the block";
  EXPECT_EQ(so.so_pcb, nullptr);
  EXPECT_EQ(udp6_usrreqs.pru_detach(&so), EINVAL);
  mtx_destroy(&so.so_snd.sb_mtx);
  mtx_destroy(SOCK_MTX(&so));
}

TEST_F(udp6, APortUnreachableNoticeReachesTheConnectedBlock) {
  inpcb *inp = w.connected();
  socket *so = inp->socket;
  mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);

  // The quoted datagram's UDP header: our port, then the peer's.
  mbuf *quoted = ip6t::chain({uint8_t(kPort >> 8), uint8_t(kPort & 0xff), 0x0f, 0xa0, 0, 8, 0, 0});
  ip6ctlparam cp{};
  cp.ip6c_m = quoted;
  cp.ip6c_off = 0;
  sockaddr_in6 src{}, dst{};
  src.sin6_len = dst.sin6_len = sizeof src;
  src.sin6_family = dst.sin6_family = AF_INET6_CODE;
  memcpy(src.sin6_addr.s6_addr, kSelf6, 16);
  memcpy(dst.sin6_addr.s6_addr, kPeer6, 16);
  memcpy(cp.ip6c_src, &src, sizeof src);

  sockaddr_in6 bad = dst;
  bad.sin6_len = 16;
  // The command is the same in both calls and only the address length differs, so the first call
  // shows that the length is checked before a block is looked up.
  udp6_ctlinput(11, reinterpret_cast<sockaddr *>(&bad), &cp);
  EXPECT_EQ(so->so_error, 0) << "a short address is ignored";
  udp6_ctlinput(11, reinterpret_cast<sockaddr *>(&dst), &cp);
  EXPECT_EQ(so->so_error, ECONNREFUSED);
  // The quoted chain still belongs to the caller after the notice.
  m_freem(quoted);
  so->so_error = 0;
  mtx_destroy(&so->so_snd.sb_mtx);
}

TEST_F(udp6, TheIncomingInterfaceRestrictionDropsASenderNotRoutedThroughTheUnit) {
  inpcb *inp = w.bound();
  // The restriction needs both this flag on the block and the global switch. The last input runs
  // with the flag still set and the switch off, and is delivered.
  inp->flags |= PCBF_IFL_RESTRICT;
  const int saved = ip_iif_restrict;
  ip_iif_restrict = 1;
  // SetUp does not reset the IPv6 statistics, so the case measures from the current value.
  const uint32_t drops = ip6stat.ip6s_badrcvif;
  EXPECT_EQ(input(datagram({1})), IP6_PROTO_FAILED) << "no route to the sender through unit 7";
  EXPECT_EQ(inp->socket->so_rcv.sb_mb, nullptr);
  EXPECT_EQ(input(datagram({1}, true)), IP6_PROTO_FAILED) << "to a group as well";
  EXPECT_EQ(inp->socket->so_rcv.sb_mb, nullptr);
  EXPECT_EQ(ip6stat.ip6s_badrcvif, drops + 2) << "each counted";
  ip_iif_restrict = 0;
  EXPECT_EQ(input(datagram({1})), IP6_PROTO_DONE) << "the restriction is off";
  EXPECT_NE(inp->socket->so_rcv.sb_mb, nullptr);
  // The switch is global and outlives the case; put back, it leaves the other suites as they were.
  ip_iif_restrict = saved;
}

}  // namespace
