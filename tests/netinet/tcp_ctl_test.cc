// ICMP errors reaching TCP on hand-made connections (tcp_conn.h): path-MTU
// reduction of the peer's host route with its log line and lock, aborts of
// opening connections, the send-window check of the quoted segment, and
// errors that match no connection.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kmem_hooks.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_rmx.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/tcp.h"
#include "netinet/tcp_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "sys/mbuf.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "tcp_conn.h"

namespace {

using tcpt::kOwn;
using tcpt::kPeer;

class tcp_ctl : public tcpt::tcp_test {
 protected:
  void SetUp() override {
    tcp_test::SetUp();
    kmem::log().clear();
    saved_rst_ = icmp_may_rst;
  }
  void TearDown() override {
    icmp_may_rst = saved_rst_;
    tcp_test::TearDown();
  }

  // The IP and TCP headers an ICMP error quotes for a segment of ours.
  struct quoted {
    uint8_t b[28] = {};
    quoted(uint16_t sport, uint16_t dport, uint32_t seq) {
      b[0] = 0x45;
      b[9] = 6;
      memcpy(&b[12], kOwn, 4);
      memcpy(&b[16], kPeer, 4);
      const uint16_t s = htons(sport), d = htons(dport);
      const uint32_t q = htonl(seq);
      memcpy(&b[20], &s, 2);
      memcpy(&b[22], &d, 2);
      memcpy(&b[24], &q, 4);
    }
    struct ip *ip() { return reinterpret_cast<struct ip *>(b); }
  };

  static void input(int cmd, struct ip *ip, uint16_t mtu = 0) {
    struct sockaddr_in sin = {};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr, kPeer, 4);
    struct icmp_ctlparam param = {ip, rt_table_get(AF_INET, 0), mtu};
    tcp_ctlinput(cmd, reinterpret_cast<struct sockaddr *>(&sin), &param);
  }
  static struct inpcb *lookup(uint16_t lport) {
    mtx_guard g(&tcbinfo.mtx);
    return in_pcblookup_hash(&tcbinfo, tcpt::addr(kPeer), htons(80), tcpt::addr(kOwn), htons(lport),
                             PCB_ANY_TABLE, 0);
  }
  // The connection's host route, as its first route lookup clones it,
  // with an MTU of 1500 and no locks: its metrics, or none.
  static struct rmx *host_route(struct tcpcb *tp) {
    struct inpcb *inp = tp->inpcb;
    struct in_addr peer = tcpt::addr(kPeer);
    inp->route = in_rtlookup(inp, &peer, rt_table_get(AF_INET, 0), nullptr);
    struct rmx *r = inp->route != nullptr ? rt_rmx(inp->route) : nullptr;
    if (r != nullptr) {
      r->rmx_mtu = 1500;
      r->rmx_locks = 0;
    }
    return r;
  }
  static std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (auto &[pri, text] : kmem::log())
      if (pri == LOG_NOTICE) out.push_back(text);
    return out;
  }

  int saved_rst_ = 0;
};

// Segment sizes from the route's next hop: a local next hop (its unit
// names no MTU) carries the largest IP packet, so a connection to one of
// the system's own addresses offers and uses segments of that size; a
// next hop without an interface leaves the family default.
TEST_F(tcp_ctl, ALocalNextHopCarriesTheLargestPacketAndOneWithoutInterfaceTheDefault) {
  struct rtb *t = rt_table_get(AF_INET, 0);
  rnh_t *local = rt_table_perm_nh(t, RNH_LOCAL);
  ASSERT_NE(local, nullptr);
  ASSERT_NE(local->rnh_iff, nullptr);
  const uint8_t own_other[4] = {10, 84, 0, 77};
  rtentry_t *host = rt_add(t, 32, own_other, 0, RTT_USER, 0, 0, local, nullptr);
  ASSERT_NE(host, nullptr);
  struct row {
    const char *what;
    const uint8_t *peer;
    uint32_t mss;
  } rows[] = {
      {"local", own_other, IP_MAXPACKET - 40},
      {"no interface", kPeer, static_cast<uint32_t>(tcp_mssdflt)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct tcpcb *tp = conn(TCPS_SYN_SENT, 5001, 80);
    struct inpcb *inp = tp->inpcb;
    inp->foreign_addr.ipa_v4 = tcpt::addr(r.peer);
    struct in_addr peer = tcpt::addr(r.peer);
    inp->route = in_rtlookup(inp, &peer, t, nullptr);
    ASSERT_NE(inp->route, nullptr);
    EXPECT_EQ(tcp_mssopt(tp), static_cast<int>(r.mss)) << "the SYN's offer";
    tcp_set_maxseg(tp, 1);
    EXPECT_EQ(tp->maxopd, r.mss) << "the connection's own segments";
  }
  rt_delete(t, host);
}

TEST_F(tcp_ctl, MessageTooBigLowersTheHostRouteOnceAndLocksItBelowTheFloor) {
  struct tcpcb *tp = conn(TCPS_ESTABLISHED, 5000, 80);
  struct rmx *r = host_route(tp);
  ASSERT_NE(r, nullptr);
  quoted q(5000, 80, tp->snd_una);

  input(PRC_MSGSIZE, q.ip(), 1400);
  EXPECT_EQ(r->rmx_mtu, 1400u);
  EXPECT_EQ(notices(), std::vector<std::string>{"MTU for 10.84.1.9 reduced to 1400\n"});
  EXPECT_LE(tp->maxseg, 1400u - 40u) << "the connection's segments shrank with it";
  input(PRC_MSGSIZE, q.ip(), 1450);
  EXPECT_EQ(r->rmx_mtu, 1400u);
  EXPECT_EQ(notices().size(), 1u);
  input(PRC_MSGSIZE, q.ip(), 200);
  EXPECT_EQ(r->rmx_mtu, 1400u);
  EXPECT_EQ(r->rmx_locks, static_cast<uint32_t>(RMX_LOCK_MTU));
  input(PRC_MSGSIZE, q.ip(), 1000);
  EXPECT_EQ(r->rmx_mtu, 1400u) << "a locked route keeps its MTU";
  EXPECT_EQ(notices().size(), 1u);
}

// An error that quotes the connection's addresses and ports but no segment
// in flight (as a blind one does) lowers nothing, for it or for later
// connections to the peer.
TEST_F(tcp_ctl, MessageTooBigForNoSegmentInFlightLeavesTheRouteAlone) {
  struct tcpcb *tp = conn(TCPS_ESTABLISHED, 5050, 80);
  struct rmx *r = host_route(tp);
  ASSERT_NE(r, nullptr);
  const uint32_t maxseg = tp->maxseg;
  const struct {
    const char *what;
    uint16_t sport;
    uint32_t seq;
  } blind[] = {
      {"below snd_una", 5050, tp->snd_una - 1},
      {"at snd_max", 5050, tp->snd_max},
      {"far past snd_max", 5050, tp->snd_max + 0x10000},
      {"no connection", 5051, tp->snd_una},
  };
  for (const auto &b : blind) {
    SCOPED_TRACE(b.what);
    quoted q(b.sport, 80, b.seq);
    input(PRC_MSGSIZE, q.ip(), 296);
    EXPECT_EQ(r->rmx_mtu, 1500u);
    EXPECT_EQ(r->rmx_locks, 0u);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(tp->maxseg, maxseg);
  }
  quoted q(5050, 80, tp->snd_una);
  input(PRC_MSGSIZE, q.ip(), 296);
  EXPECT_EQ(r->rmx_mtu, 296u);
  EXPECT_EQ(notices(), std::vector<std::string>{"MTU for 10.84.1.9 reduced to 296\n"});
}

TEST_F(tcp_ctl, PortUnreachableAbortsOnlyAnOpeningConnection) {
  struct row {
    int state;
    int may_rst;
    bool in_window;
    bool dropped;
  } rows[] = {
      {TCPS_SYN_SENT, 1, true, true},
      {TCPS_SYN_SENT, 1, false, false},
      {TCPS_SYN_SENT, 0, true, false},
      {TCPS_ESTABLISHED, 1, true, false},
  };
  uint16_t port = 5100;
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "state " << r.state << " may_rst " << r.may_rst << " window " << r.in_window);
    icmp_may_rst = r.may_rst;
    struct tcpcb *tp = conn(r.state, port, 80);
    quoted q(port, 80, r.in_window ? tp->snd_una : tp->snd_max + 10);
    input(PRC_UNREACH_PORT, q.ip());
    struct inpcb *inp = lookup(port);
    EXPECT_EQ(inp == nullptr, r.dropped);
    if (inp != nullptr) EXPECT_EQ(intotcpcb(inp)->state, r.state);
    port++;
  }
  EXPECT_EQ(tcpstat.ctlinput_no_match, 0u);
}

TEST_F(tcp_ctl, AnErrorForNoConnectionIsCountedAndIgnoredKindsChangeNothing) {
  struct tcpcb *tp = conn(TCPS_SYN_SENT, 5200, 80);
  quoted none(5999, 80, 1);
  input(PRC_UNREACH_PORT, none.ip());
  EXPECT_EQ(tcpstat.ctlinput_no_match, 1u);

  // Redirects and quench are ignored; host dead tells every connection to
  // the address.
  quoted q(5200, 80, tp->snd_una);
  for (int cmd : {PRC_QUENCH, 14, 15, 16, 17, 22, 30}) input(cmd, q.ip());
  EXPECT_EQ(tp->softerror, 0);
  input(PRC_HOSTDEAD, nullptr);
  EXPECT_EQ(tp->softerror, 64);
  // An address of another family or 0.0.0.0 is not looked at.
  struct sockaddr_in zero = {};
  zero.sin_family = AF_INET;
  tcp_ctlinput(PRC_UNREACH_NET, reinterpret_cast<struct sockaddr *>(&zero), nullptr);
  struct sockaddr other = {};
  other.sa_family = 28;
  tcp_ctlinput(PRC_UNREACH_NET, &other, nullptr);
  EXPECT_EQ(tcpstat.ctlinput_no_match, 1u);
}

// ICMPv6 errors for an opening connection: one quoting a segment in the
// send window reaches it (as its soft error), one outside it is counted,
// and one without a quoted packet reaches every connection to the address.
TEST_F(tcp_ctl, Icmp6ErrorsReachTheConnectionTheyQuote) {
  const uint8_t own6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  struct tcpcb *tp = conn(TCPS_SYN_SENT, 5300, 80);
  struct inpcb *inp = tp->inpcb;
  inp->version = PCBV_IPV6 | PCBV_IPV6_PROTO;
  memcpy(&inp->local_addr, own6, 16);
  memcpy(&inp->foreign_addr, peer6, 16);
  in_pcbrehash(inp);
  struct sockaddr_in6 dst = {}, src = {};
  for (auto [sa, a] : {std::pair{&dst, peer6}, std::pair{&src, own6}}) {
    sa->sin6_len = sizeof *sa;
    sa->sin6_family = AF_INET6_CODE;
    memcpy(&sa->sin6_addr, a, 16);
  }
  // The offending packet: our IPv6 header, then the first 8 bytes of TCP.
  auto error = [&](int cmd, uint32_t seq) {
    uint8_t b[48] = {0x60};
    b[6] = 6;
    memcpy(&b[8], own6, 16);
    memcpy(&b[24], peer6, 16);
    const uint16_t s = htons(5300), d = htons(80);
    const uint32_t q = htonl(seq);
    memcpy(&b[40], &s, 2);
    memcpy(&b[42], &d, 2);
    memcpy(&b[44], &q, 4);
    struct mbuf *m = m_devget(b, sizeof b, 0, 0, nullptr);
    struct ip6ctlparam p = {};
    p.ip6c_m = m;
    p.ip6c_ip6 = mtod(m, uint8_t *);
    p.ip6c_off = 40;
    p.ip6c_rtb = rt_table_get(AF_INET6_CODE, 0);
    memcpy(p.ip6c_src, &src, sizeof src);
    tcp6_ctlinput(cmd, reinterpret_cast<struct sockaddr *>(&dst), &p);
    m_freem(m);
  };
  error(PRC_UNREACH_NET, tp->snd_max + 10);
  EXPECT_EQ(tp->softerror, 0);
  EXPECT_EQ(tcpstat.ctlinput_no_match, 1u) << "outside the send window";
  error(PRC_UNREACH_NET, tp->snd_una);
  EXPECT_EQ(tp->softerror, EHOSTUNREACH);
  tp->softerror = 0;
  error(PRC_QUENCH, tp->snd_una);
  EXPECT_EQ(tp->softerror, 0) << "quench is ignored";
  tcp6_ctlinput(PRC_HOSTDEAD, reinterpret_cast<struct sockaddr *>(&dst), nullptr);
  EXPECT_EQ(tp->softerror, EHOSTDOWN);
  // An IPv4 address is not looked at.
  struct sockaddr_in v4 = {};
  v4.sin_len = sizeof v4;
  v4.sin_family = AF_INET;
  tp->softerror = 0;
  tcp6_ctlinput(PRC_HOSTDEAD, reinterpret_cast<struct sockaddr *>(&v4), nullptr);
  EXPECT_EQ(tp->softerror, 0);
}

}  // namespace
