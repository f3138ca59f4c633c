// Raw IPv6 and ICMPv6 sockets through their requests: a new ICMPv6 socket
// passes every type and its filter is read and written whole, the
// checksum option decides where output puts the sum and what payload is
// too short, an unspecified address family is taken as IPv6, and a bound
// address need not be the router's (ip6_output is wrapped by
// udp6_test.cc and keeps the last packet while a case records).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../netinet/inet_sockets.h"
#include "../route/route_start.h"
#include "in6_pcb_world.h"
#include "kmem_hooks.h"
#include "ip6_frag_support.h"
#include "netinet/in_pcb.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/raw_ip6.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"

extern bool g_udp6_record_output;
// The recorded bytes start at the IPv6 header, so index 6 is the next header, 8 the source address
// and 40 the first payload byte.
extern std::vector<uint8_t> g_udp6_sent;
extern int32_t g_udp6_sent_pktlen;

namespace {

using ip6t::bytes;

// Every send in raw_socket goes to kPeer. kSelf is written into a pcb as its local address, so the
// tests can find it as the source of the packet.
const uint8_t kPeer[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kSelf[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 2};

// A socket built by hand, without socreate, and attached through rip6_usrreqs. It holds pointers
// into itself (so to cred, cred to ui, ui to ui_mtx), so it must stay at the address where it was
// constructed.
struct raw_socket {
  socket so{};
  ucred cred{};
  uidinfo ui{};
  mtx ui_mtx{};
  explicit raw_socket(protosw *sw) {
    mtx_init(&ui_mtx, "uidinfo", nullptr, MTX_DEF);
    ui.ui_ref = 1;
    ui.ui_mtxp = &ui_mtx;
    cred.cr_uidinfo = &ui;
    so.so_type = SOCK_RAW;
    so.so_cred = &cred;
    so.so_lrid = SO_LRID_NONE;
    so.so_proto = sw;
    so.so_count = 1;
    mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
    mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
    // The credential, the counts and both buffer mutexes are set up before the attach. The null
    // thread lets the attach succeed here, while AttachFromAThreadNeedsPrivilege passes a real one
    // and is refused.
    EXPECT_EQ(rip6_usrreqs.pru_attach(&so, sw->pr_protocol, nullptr), 0);
  }
  ~raw_socket() {
    // A test may already have detached the pcb, which leaves so_pcb null, so the detach is
    // conditional. The buffers are released while their mutexes still exist, and the mutexes are
    // destroyed last.
    if (so.so_pcb != nullptr) (void)rip6_usrreqs.pru_detach(&so);
    sbrelease(&so.so_snd, &so);
    sbrelease(&so.so_rcv, &so);
    mtx_destroy(&so.so_snd.sb_mtx);
    mtx_destroy(SOCK_MTX(&so));
    mtx_destroy(&ui_mtx);
  }
  inpcb *pcb() { return static_cast<inpcb *>(so.so_pcb); }
  // Calls rip6_ctloutput directly instead of going through the socket layer. The sockopt is local,
  // so a caller sees the error and the bytes in v but not the size that was copied back.
  int opt(sopt_dir dir, int level, int name, void *v, size_t len) {
    sockopt s{};
    s.sopt_dir = dir;
    s.sopt_level = level;
    s.sopt_name = name;
    s.sopt_val = v;
    s.sopt_valsize = static_cast<u_int>(len);
    return rip6_ctloutput(&so, &s);
  }
  // Sends the payload to the peer and gives back the error.
  int send(const bytes &payload, uint8_t family = AF_INET6_CODE) {
    // The family can be chosen by the caller so that a test can send with 0 or AF_INET, while the
    // length and address remain those of a valid IPv6 sockaddr. The mbuf chain is handed to
    // pru_send and is not freed here, whatever the result.
    sockaddr_in6 to{};
    to.sin6_len = sizeof to;
    to.sin6_family = family;
    memcpy(to.sin6_addr.s6_addr, kPeer, 16);
    return rip6_usrreqs.pru_send(&so, 0, ip6t::chain(payload), reinterpret_cast<sockaddr *>(&to), nullptr, nullptr);
  }
};

class rip6_t : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite setup can run more than once in a process, for example when gtest repeats the
    // tests, and the static flag keeps the route layer from being started again.
    static bool started;
    if (started) return;
    started = true;
    route_layer_start(true);
    // These two mutexes are global to the process and may already be initialised, so each is
    // checked first.
    if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
    if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  }
  void SetUp() override { g_udp6_record_output = true; }
  void TearDown() override { g_udp6_record_output = false; }
};
using rip6 = rip6_t;

TEST_F(rip6, ANewIcmp6SocketPassesEveryTypeAndItsFilterIsWholeOrRefused) {
  raw_socket s(&in6t::icmp6_sw);
  ASSERT_NE(s.pcb(), nullptr);
  EXPECT_EQ(s.pcb()->version, PCBV_IPV6);
  // The buffer starts as zeros, so the 0xff bytes checked below must have come from the read.
  // Level 58 with option 18 selects the ICMPv6 filter, in which a set bit lets a type pass.
  uint8_t filt[32] = {};
  ASSERT_EQ(s.opt(SOPT_GET, 58, 18, filt, sizeof filt), 0);
  for (uint8_t b : filt) EXPECT_EQ(b, 0xff);
  uint8_t only_ra[32] = {};
  // One bit per type: 134 / 8 is byte 16 and 134 % 8 is bit 6, so byte 16 becomes 0x40 and all
  // other types are blocked.
  only_ra[134 / 8] = uint8_t(1 << (134 % 8));
  EXPECT_EQ(s.opt(SOPT_SET, 58, 18, only_ra, 31), EMSGSIZE) << "exactly 32 bytes";
  ASSERT_EQ(s.opt(SOPT_SET, 58, 18, only_ra, sizeof only_ra), 0);
  ASSERT_EQ(s.opt(SOPT_GET, 58, 18, filt, sizeof filt), 0);
  EXPECT_EQ(memcmp(filt, only_ra, 32), 0);
  EXPECT_EQ(s.opt(SOPT_GET, 6, 1, filt, 4), EINVAL) << "a level that is neither 41 nor 58";
}

TEST_F(rip6, TheChecksumOptionPlacesTheSumAndRefusesAShortPayload) {
  raw_socket s(&in6t::raw6_sw);
  memcpy(in6p_laddr(s.pcb()), kSelf, 16);
  // The checksum takes two bytes at payload offset 6, so the payload needs at least 6 + 2 = 8
  // bytes: 7 is refused and 8 just fits.
  int six = 6;
  ASSERT_EQ(s.opt(SOPT_SET, 41, IPV6_CHECKSUM, &six, sizeof six), 0);
  EXPECT_EQ(s.send(bytes(7, 0x11)), EINVAL) << "the field would run past the payload";
  g_udp6_sent.clear();
  ASSERT_EQ(s.send(bytes(8, 0x11)), 0);
  // 40 bytes of IPv6 header plus the 8 of payload.
  ASSERT_EQ(g_udp6_sent.size(), 48u);
  EXPECT_EQ(g_udp6_sent_pktlen, 48) << "the packet header counts the IPv6 header put in front";
  EXPECT_EQ(g_udp6_sent[6], 255) << "the block's protocol as next header";
  EXPECT_EQ(memcmp(&g_udp6_sent[8], kSelf, 16), 0);
  mbuf *back = ip6t::chain(g_udp6_sent);
  // Summing a range that already contains its correct checksum gives 0, so this verifies the
  // stored sum without computing it separately.
  EXPECT_EQ(in6_cksum(back, 255, 40, 8), 0) << "the sum at payload offset 6 verifies";
  m_freem(back);

  // Input verifies the sum at the same offset: what was sent gets in, a
  // changed byte is counted as a bad sum and kept out.
  s.pcb()->protocol = 255;
  // The recorded packet is addressed to kPeer, which a pcb bound to kSelf would not match. An
  // all-zero local address accepts any destination.
  memset(in6p_laddr(s.pcb()), 0, 16);
  const bytes good = g_udp6_sent;
  bytes bad = good;
  // Byte 41 is payload byte 1, outside the checksum field at bytes 46 and 47, so the data changes
  // while the stored sum stays as it was.
  bad[41] ^= 0x01;
  for (const bytes *p : {&good, static_cast<const bytes *>(&bad)}) {
    const uint64_t badsum = rip6stat.rip6s_badsum, isum = rip6stat.rip6s_isum;
    mbuf *m = ip6t::chain(*p);
    int off = 40;
    (void)rip6_input(&m, &off, 255);
    EXPECT_EQ(rip6stat.rip6s_isum, isum + 1);
    EXPECT_EQ(rip6stat.rip6s_badsum, badsum + (p == &bad ? 1 : 0));
    EXPECT_EQ(s.so.so_rcv.sb_mb != nullptr, p == &good);
    // Emptied on each pass, or the good packet would still be queued when the bad one is checked.
    sbflush(&s.so.so_rcv);
  }
  // The error list is shared between the cases, and others expect it to be empty.
  ip6t::errors().clear();
}

TEST_F(rip6, SendsTakeAnUnspecifiedFamilyAsIpv6AndRefuseOthers) {
  raw_socket s(&in6t::icmp6_sw);
  memcpy(in6p_laddr(s.pcb()), kSelf, 16);
  // A router advertisement: type 134, code 0, a zero checksum at bytes 2 and 3 for output to fill
  // in, hop limit 64, no flags and a lifetime of 0x0708 = 1800 seconds.
  const bytes ra{134, 0, 0, 0, 64, 0, 0x07, 0x08};
  g_udp6_sent.clear();
  // The log is shared too, so it is cleared before counting. Two sends must give two messages,
  // which shows that the notice is not limited to the first occurrence.
  kmem::log().clear();
  ASSERT_EQ(s.send(ra, 0), 0);
  ASSERT_EQ(s.send(ra, 0), 0);
  const std::string unspec = "rip6 SEND: address family is unspec. Assume AF_INET6\n";
  int logged = 0;
  for (const auto &l : kmem::log()) logged += l.second == unspec;
  EXPECT_EQ(logged, 2) << "once per send";
  ASSERT_EQ(g_udp6_sent.size(), 48u);
  EXPECT_EQ(g_udp6_sent_pktlen, 48) << "the packet header counts the IPv6 header put in front";
  EXPECT_EQ(g_udp6_sent[6], 58);
  mbuf *back = ip6t::chain(g_udp6_sent);
  EXPECT_EQ(in6_cksum(back, 58, 40, 8), 0) << "ICMPv6 sums at offset 2";
  m_freem(back);
  EXPECT_EQ(s.send(ra, AF_INET), EAFNOSUPPORT);
  // With no destination given and the socket not connected, there is nowhere to send.
  EXPECT_EQ(rip6_usrreqs.pru_send(&s.so, 0, ip6t::chain(ra), nullptr, nullptr, nullptr), ENOTCONN);
}

TEST_F(rip6, BindTakesAnyIpv6AddressAndRefusesOtherForms) {
  raw_socket s(&in6t::raw6_sw);
  sockaddr_in6 a{};
  a.sin6_len = sizeof a;
  a.sin6_family = AF_INET6_CODE;
  memset(a.sin6_addr.s6_addr, 0x42, 16);
  EXPECT_EQ(rip6_usrreqs.pru_bind(&s.so, reinterpret_cast<sockaddr *>(&a), nullptr), 0) << "not the router's";
  EXPECT_EQ(memcmp(in6p_laddr(s.pcb()), a.sin6_addr.s6_addr, 16), 0);
  a.sin6_family = AF_INET;
  EXPECT_EQ(rip6_usrreqs.pru_bind(&s.so, reinterpret_cast<sockaddr *>(&a), nullptr), EADDRNOTAVAIL);
  // The family is still AF_INET here, yet the error changes from EADDRNOTAVAIL to EINVAL, so the
  // length is checked before the family.
  a.sin6_len = 16;
  EXPECT_EQ(rip6_usrreqs.pru_bind(&s.so, reinterpret_cast<sockaddr *>(&a), nullptr), EINVAL);
  EXPECT_EQ(rip6_usrreqs.pru_disconnect(&s.so), ENOTCONN);
}

TEST_F(rip6, InputReachesTheSocketsOfItsProtocolOrIsAnsweredAsUnrecognised) {
  auto packet = [](uint8_t nxt) {
    bytes p = ip6t::header(nxt, 64, 8);
    p.insert(p.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    return p;
  };
  auto input = [](const bytes &p) {
    mbuf *m = ip6t::chain(p);
    int off = 40;
    // The protocol argument is taken from the packet's own next-header byte, so the two always
    // agree.
    return rip6_input(&m, &off, p[6]);
  };
  ip6t::errors().clear();
  {
    raw_socket all(&in6t::raw6_sw), ospf(&in6t::raw6_sw);
    // Both sockets come from the same switch entry, so their protocols are set directly on the
    // pcbs to tell them apart.
    all.pcb()->protocol = 0;
    ospf.pcb()->protocol = 89;
    EXPECT_EQ(input(packet(253)), IP6_PROTO_DONE);
    EXPECT_NE(all.so.so_rcv.sb_mb, nullptr) << "protocol 0 takes every protocol";
    EXPECT_EQ(ospf.so.so_rcv.sb_mb, nullptr);
    sbflush(&all.so.so_rcv);
    EXPECT_EQ(input(packet(89)), IP6_PROTO_DONE);
    ASSERT_NE(ospf.so.so_rcv.sb_mb, nullptr);
    ASSERT_NE(all.so.so_rcv.sb_mb, nullptr);
    // The first mbuf of the queued record holds the sender's address, and the data starts at
    // m_next.
    EXPECT_EQ(ip6t::flat(ospf.so.so_rcv.sb_mb->m_next), (bytes{1, 2, 3, 4, 5, 6, 7, 8})) << "the payload only";
    sbflush(&all.so.so_rcv);
    sbflush(&ospf.so.so_rcv);
  }
  EXPECT_TRUE(ip6t::errors().empty());
  // Both sockets were destroyed at the end of the block above, so from here no socket of this test
  // can claim a packet.
  const uint64_t nosock = rip6stat.rip6s_nosock;
  EXPECT_EQ(input(packet(253)), IP6_PROTO_DONE);
  ASSERT_EQ(ip6t::errors().size(), 1u);
  // Type 4 code 1 is the ICMPv6 parameter problem for an unrecognised next header, and its pointer
  // gives the offset of the offending byte.
  EXPECT_EQ(ip6t::errors()[0].type, 4);
  EXPECT_EQ(ip6t::errors()[0].code, 1);
  EXPECT_EQ(ip6t::errors()[0].param, 6u) << "the next-header byte that named it";
  EXPECT_EQ(input(packet(59)), IP6_PROTO_DONE);
  EXPECT_EQ(ip6t::errors().size(), 1u) << "no next header gets no answer";
  // Both unclaimed packets are counted, including the one with next header 59 that gets no answer.
  EXPECT_EQ(rip6stat.rip6s_nosock, nosock + 2);
}

// A raw socket whose IPsec binding lets nothing in clear gets no copy; when
// it is the only one the packet is dropped, not answered as unclaimed.
// The counters read back through their sysctl as they stand.
TEST_F(rip6, ASocketsIpsecBindingKeepsOutPacketsInClearAndTheCountersReadBack) {
  auto input = [] {
    bytes p = ip6t::header(253, 64, 8);
    p.insert(p.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    mbuf *m = ip6t::chain(p);
    int off = 40;
    return rip6_input(&m, &off, 253);
  };
  ip6t::errors().clear();
  for (bool bound_found_last : {true, false}) {
    SCOPED_TRACE(bound_found_last ? "the bound socket found last" : "found first");
    // The registry's list holds the newest first.
    auto first = std::make_unique<raw_socket>(&in6t::raw6_sw);
    auto second = std::make_unique<raw_socket>(&in6t::raw6_sw);
    // The second socket is the newer and is found first, so the first one is found last. Binding
    // one or the other covers both the path that hands out a copy and the path that hands over the
    // packet itself.
    raw_socket &bound = bound_found_last ? *first : *second, &plain = bound_found_last ? *second : *first;
    bound.pcb()->protocol = plain.pcb()->protocol = 0;
    // Declared after the sockets, so it is destroyed before the socket it refers to.
    in6t::ipsec_binding binding(&bound.so, false);
    // The last one found takes the packet itself: refused, it is dropped.
    EXPECT_EQ(input(), bound_found_last ? IP6_PROTO_FAILED : IP6_PROTO_DONE);
    EXPECT_EQ(bound.so.so_rcv.sb_mb, nullptr);
    EXPECT_NE(plain.so.so_rcv.sb_mb, nullptr);
    sbflush(&plain.so.so_rcv);
  }
  {
    raw_socket only(&in6t::raw6_sw);
    only.pcb()->protocol = 0;
    in6t::ipsec_binding binding(&only.so, false);
    EXPECT_EQ(input(), IP6_PROTO_FAILED);
    EXPECT_EQ(only.so.so_rcv.sb_mb, nullptr);
  }
  EXPECT_TRUE(ip6t::errors().empty()) << "a refused packet is not unclaimed";

  // The struct keyword is needed because a variable of the same name hides the type.
  struct rip6stat read{};
  size_t len = sizeof read;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.ip6.rip6stats", &read, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(len, sizeof read);
  EXPECT_EQ(memcmp(&read, &rip6stat, sizeof read), 0);
  // Three packets were input above, two in the loop and one in the block. The counters run on
  // across cases, so this is a lower bound.
  EXPECT_GE(read.rip6s_ipackets, 3u);
}

TEST_F(rip6, Icmp6MessagesReachTheSocketsWhoseFilterPassesTheirType) {
  auto message = [](uint8_t type) {
    bytes p = ip6t::header(58, 255, 8);
    p.insert(p.end(), {type, 0, 0, 0, 0, 0, 0, 0});
    return ip6t::chain(p);
  };
  raw_socket all(&in6t::icmp6_sw), ra_only(&in6t::icmp6_sw);
  uint8_t only_ra[32] = {};
  only_ra[134 / 8] = uint8_t(1 << (134 % 8));
  ASSERT_EQ(ra_only.opt(SOPT_SET, 58, 18, only_ra, sizeof only_ra), 0);
  // Type 128 maps to byte 16, bit 0. That byte of the filter is 0x40, so the bit is clear, while
  // type 134 finds bit 6 of the same byte set.
  icmp6_rip6_input(message(128), 40);
  EXPECT_NE(all.so.so_rcv.sb_mb, nullptr);
  EXPECT_EQ(ra_only.so.so_rcv.sb_mb, nullptr) << "an echo request is filtered out";
  sbflush(&all.so.so_rcv);
  icmp6_rip6_input(message(134), 40);
  ASSERT_NE(all.so.so_rcv.sb_mb, nullptr);
  ASSERT_NE(ra_only.so.so_rcv.sb_mb, nullptr);
  EXPECT_EQ(ip6t::flat(ra_only.so.so_rcv.sb_mb->m_next)[0], 134) << "the message without the IPv6 header";
  sbflush(&all.so.so_rcv);
  sbflush(&ra_only.so.so_rcv);
}

// The filter through the socket layer, on a socket socreate makes from the
// family's ICMPv6 row: a write of any size but 32 bytes is EMSGSIZE, and a
// read copies out as much of the filter as the buffer holds.
TEST_F(rip6, TheIcmp6FilterOfASocketMadeBySocreateIsWrittenWholeAndReadIntoAnyBuffer) {
  inet_sockets::start();
  // Declared ahead of the socket and kept until after it is closed at the end of the case.
  std::deque<ucred> creds;
  struct socket *so = nullptr;
  ASSERT_EQ(socreate(AF_INET6, &so, SOCK_RAW, 58, inet_sockets::cred(creds), nullptr), 0);
  auto opt = [&](sopt_dir dir, void *v, size_t len, u_int *got = nullptr) {
    sockopt s{};
    s.sopt_dir = dir;
    s.sopt_level = 58;
    s.sopt_name = 18;
    s.sopt_val = v;
    s.sopt_valsize = static_cast<u_int>(len);
    int error = dir == SOPT_SET ? sosetopt(so, &s) : sogetopt(so, &s);
    // The socket layer writes the copied length back into sopt_valsize, which raw_socket::opt does
    // not expose.
    if (got != nullptr) *got = s.sopt_valsize;
    return error;
  };
  // Larger than the filter, so the 33-byte write still reads inside the array. The 0xa5 pattern
  // differs from a new filter's 0xff, so reading it back proves that the write took effect.
  uint8_t filt[40];
  memset(filt, 0xa5, sizeof filt);
  struct {
    size_t len;
    int error;
  } const sets[] = {{31, EMSGSIZE}, {33, EMSGSIZE}, {0, EMSGSIZE}, {32, 0}};
  // The accepted size comes last, after all the refused ones, and leaves the pattern in place for
  // the reads below.
  for (const auto &c : sets) EXPECT_EQ(opt(SOPT_SET, filt, c.len), c.error) << c.len << " bytes";
  uint8_t half[16] = {};
  u_int got = 0;
  EXPECT_EQ(opt(SOPT_GET, half, sizeof half, &got), 0) << "a short buffer takes the filter's start";
  EXPECT_EQ(got, sizeof half);
  EXPECT_EQ(memcmp(half, filt, sizeof half), 0);
  uint8_t whole[40] = {};
  EXPECT_EQ(opt(SOPT_GET, whole, sizeof whole, &got), 0);
  // The 40-byte buffer gets only the 32 bytes that exist, and the size is lowered to match.
  EXPECT_EQ(got, 32u);
  EXPECT_EQ(memcmp(whole, filt, 32), 0);
  inet_sockets::close(so);
}

TEST_F(rip6, AttachFromAThreadNeedsPrivilege) {
  raw_socket s(&in6t::raw6_sw);
  ASSERT_NE(s.pcb(), nullptr);
  (void)rip6_usrreqs.pru_detach(&s.so);
  // The constructor has already attached once with a null thread, so the socket was detached
  // first. The refused attach leaves so_pcb null, and the destructor then skips its detach.
  thread td{};
  EXPECT_EQ(rip6_usrreqs.pru_attach(&s.so, 255, &td), EPERM) << "the test's suser refuses";
  EXPECT_EQ(s.so.so_pcb, nullptr);
}

}  // namespace
