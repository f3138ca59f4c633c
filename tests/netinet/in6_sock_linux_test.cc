// IPv6 sockets of the kernel against the Linux stack, over the TAP-backed
// frame port of in6_linux_fixture.h: a UDP socket made with socreate
// trades datagrams with Python in the namespace, each side's ancillary
// data (packet info, hop limit, traffic class) read back as the other sent
// it; a router advertisement sent from a raw ICMPv6 socket gives Linux a
// default route via the router's link-local address; raw sockets of any
// protocol are made and one trades datagrams with Linux; TCP connections
// either way carry data both ways and close cleanly; a packet-too-big
// forged on Linux lowers the path MTU only for a segment in flight.

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "in6_linux_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "inet_sockets.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rmx.h"
#include "netinet/tcp_var.h"
#include "netinet6/in6_pktopts.h"
#include "netinet6/ip6_lookup.h"
#include "sys/malloc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

namespace {

using namespace in6linux;

constexpr int kLevel6 = 41;

// One control message: header, then the value.
bytes cmsg(int type, const void *v, size_t len) {
  bytes c(CMSG_SPACE(len));
  struct cmsghdr h{static_cast<uint32_t>(CMSG_LEN(len)), kLevel6, type};
  memcpy(c.data(), &h, sizeof h);
  memcpy(c.data() + CMSG_ALIGN(sizeof h), v, len);
  return c;
}
bytes cmsg_int(int type, int32_t v) { return cmsg(type, &v, sizeof v); }
bytes pktinfo(const uint8_t addr[16], uint32_t unit) {
  uint8_t p[20];
  memcpy(p, addr, 16);
  memcpy(p + 16, &unit, 4);
  return cmsg(IPV6_PKTINFO, p, sizeof p);
}

struct mbuf *chain_of(const bytes &b, int type) {
  struct mbuf *m = type == MT_DATA ? m_gethead(M_WAITOK, MT_DATA) : m_getone(M_WAITOK, type);
  EXPECT_LE(b.size(), static_cast<size_t>(m_trailingspace(m)));
  memcpy(mtod(m, uint8_t *), b.data(), b.size());
  m->m_len = static_cast<int32_t>(b.size());
  if (type == MT_DATA) m->m_pkthdr.len = m->m_len;
  return m;
}

sockaddr_in6 sin6_of(const uint8_t a[16], uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_len = sizeof s;
  s.sin6_family = AF_INET6_CODE;
  s.sin6_port = htons(port);
  if (a != nullptr) memcpy(&s.sin6_addr, a, 16);
  return s;
}

// A received datagram: sender, control messages by type, bytes.
struct received {
  sockaddr_in6 from{};
  std::vector<std::pair<int, bytes>> control;
  std::string data;
  const bytes *item(int type) const {
    for (const auto &[t, v] : control)
      if (t == type) return &v;
    return nullptr;
  }
};
std::vector<received> drain(struct socket *so) {
  std::vector<received> out;
  SOCKBUF_LOCK(&so->so_rcv);
  while (struct mbuf *m = so->so_rcv.sb_mb) {
    received r;
    for (struct mbuf *x = m; x != nullptr; x = x->m_next) {
      const uint8_t *p = mtod(x, const uint8_t *);
      if (x->m_type == MT_SONAME) {
        memcpy(&r.from, p, std::min(sizeof r.from, static_cast<size_t>(x->m_len)));
      } else if (x->m_type == MT_CONTROL) {
        for (int at = 0; at + static_cast<int>(sizeof(cmsghdr)) <= x->m_len;) {
          cmsghdr h;
          memcpy(&h, p + at, sizeof h);
          if (h.cmsg_len < sizeof h || at + static_cast<int>(h.cmsg_len) > x->m_len) break;
          if (h.cmsg_level == kLevel6)
            r.control.emplace_back(h.cmsg_type, bytes(p + at + CMSG_ALIGN(sizeof h), p + at + h.cmsg_len));
          at += static_cast<int>(CMSG_ALIGN(h.cmsg_len));
        }
      } else {
        r.data.append(reinterpret_cast<const char *>(p), static_cast<size_t>(x->m_len));
      }
    }
    out.push_back(r);
    sbdroprecord_locked(&so->so_rcv);
  }
  SOCKBUF_UNLOCK(&so->so_rcv);
  return out;
}
int32_t as_int(const bytes *v) {
  int32_t n = -2;
  if (v != nullptr && v->size() == 4) memcpy(&n, v->data(), 4);
  return n;
}

class in6_sock_linux : public in6_linux_port {
 protected:
  in6_sock_linux() : in6_linux_port("hvn83_", "hw6") {}

  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"python3", "ip"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    inet_sockets::start();
    in6_linux_port::SetUp();
  }
  void TearDown() override {
    for (struct socket *so : sockets_) close(so);
    in6_linux_port::TearDown();
  }

  struct socket *make(int type, int proto) {
    struct socket *so = nullptr;
    EXPECT_EQ(socreate(AF_INET6, &so, type, proto, inet_sockets::cred(creds()), nullptr), 0);
    if (so != nullptr) sockets_.push_back(so);
    return so;
  }
  static void close(struct socket *so) {
    drain(so);
    inet_sockets::close(so);
  }
  static int set_int(struct socket *so, int name, int v) {
    sockopt s{};
    s.sopt_dir = SOPT_SET;
    s.sopt_level = kLevel6;
    s.sopt_name = name;
    s.sopt_val = &v;
    s.sopt_valsize = sizeof v;
    return so->so_proto->pr_ctloutput(so, &s);
  }
  static int send(struct socket *so, const bytes &payload, const uint8_t to[16], uint16_t port,
                  const bytes &control) {
    sockaddr_in6 s = sin6_of(to, port);
    struct mbuf *c = control.empty() ? nullptr : chain_of(control, MT_CONTROL);
    return so->so_proto->pr_usrreqs->pru_send(so, 0, chain_of(payload, MT_DATA), reinterpret_cast<sockaddr *>(&s),
                                              c, nullptr);
  }

  // TCP's timers in ticks of the clock the fixture runs (TCP started
  // before it set one).
  static void tcp_timers_follow_clock() {
    tcp_delacktime = hz / 10;
    tcp_keepinit = tcp_keepintvl = 75 * hz;
    tcp_keepidle = tcp_maxpersistidle = 7200 * hz;
    tcp_maxidle = tcp_keepcnt * tcp_keepintvl;
    tcp_msl = 30 * hz;
    tcp_rexmit_min = hz;
    tcp_rexmit_slop = hz / 5;
  }
  // A TCP socket of the kernel, closed by the case.
  struct socket *tcp_socket() {
    tcp_timers_follow_clock();
    struct socket *so = nullptr;
    EXPECT_EQ(socreate(AF_INET6, &so, SOCK_STREAM, 6, inet_sockets::cred(creds()), nullptr), 0);
    return so;
  }
  // What the stream holds, taken out of it.
  static std::string take_stream(struct socket *so) {
    SOCKBUF_LOCK(&so->so_rcv);
    std::string out(so->so_rcv.sb_cc, '\0');
    if (!out.empty()) m_copydata(so->so_rcv.sb_mb, 0, static_cast<int>(out.size()), out.data());
    sbdrop_locked(&so->so_rcv, static_cast<int>(out.size()));
    SOCKBUF_UNLOCK(&so->so_rcv);
    return out;
  }
  static int send_stream(struct socket *so, const std::string &text) {
    return so->so_proto->pr_usrreqs->pru_send(so, 0, chain_of(bytes(text.begin(), text.end()), MT_DATA), nullptr,
                                              nullptr, nullptr);
  }
  // The oldest completed connection of a listener, taken off its queue
  // as accept does.
  static struct socket *accepted(struct socket *head) {
    ACCEPT_LOCK();
    struct socket *so = soqueue::of(head->so_comp).first();
    if (so != nullptr) {
      soqueue::of(head->so_comp).remove(so);
      head->so_qlen--;
      so->so_qstate &= ~SQ_COMP;
      so->so_head = nullptr;
      SOCK_LOCK(so);
      so->so_state &= static_cast<uint16_t>(~SS_NOFDREF);
      soref(so);  // the descriptor's
      SOCK_UNLOCK(so);
    }
    ACCEPT_UNLOCK();
    return so;
  }

  // A closed connection lives on in the kernel (its last states, a late
  // reset from Linux in a later case) and keeps its socket's credentials:
  // they last as long as the program.
  static std::deque<ucred> &creds() {
    static std::deque<ucred> kept;
    return kept;
  }
  std::vector<struct socket *> sockets_;
};

TEST_F(in6_sock_linux, UdpDatagramsBothWaysCarryTheAncillaryDataTheSenderGave) {
  addresses_up();
  if (HasFatalFailure()) return;
  struct socket *so = make(SOCK_DGRAM, 17);
  ASSERT_NE(so, nullptr);
  sockaddr_in6 any = sin6_of(nullptr, 7001);
  ASSERT_EQ(so->so_proto->pr_usrreqs->pru_bind(so, reinterpret_cast<sockaddr *>(&any), nullptr), 0);
  for (int name : {IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS}) EXPECT_EQ(set_int(so, name, 1), 0) << name;

  // Python takes one datagram and prints it with its ancillary data, then
  // answers with hop limit 9 and traffic class 0x48 of its own. The kernel
  // speaks first: its datagram waits while it solicits Linux.
  const std::string script =
      "import socket,struct\n"
      "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
      "for o in (socket.IPV6_RECVPKTINFO,socket.IPV6_RECVHOPLIMIT,socket.IPV6_RECVTCLASS): s.setsockopt(41,o,1)\n"
      "s.bind(('::',7002))\n"
      "s.settimeout(10)\n"
      "print('bound',flush=True)\n"
      "d,anc,fl,src=s.recvmsg(2048,1024)\n"
      "out={}\n"
      "for l,t,v in anc:\n"
      "  if t==socket.IPV6_PKTINFO: out['dst']=socket.inet_ntop(socket.AF_INET6,v[:16])\n"
      "  if t==socket.IPV6_HOPLIMIT: out['hlim']=struct.unpack('i',v)[0]\n"
      "  if t==socket.IPV6_TCLASS: out['tclass']=struct.unpack('i',v)[0]\n"
      "print('got',d.decode(),src[0],src[1],out.get('dst'),out.get('hlim'),out.get('tclass'),flush=True)\n"
      "s.sendmsg([b'from-linux'],[(41,socket.IPV6_HOPLIMIT,struct.pack('i',9)),"
      "(41,socket.IPV6_TCLASS,struct.pack('i',0x48))],0,('2001:db8:2::1',7001))\n";
  start("udp", "python3 -c \"" + script + "\"");
  run_until(8000, [&] { return result("udp").find("bound") != std::string::npos; });
  ASSERT_NE(result("udp").find("bound"), std::string::npos) << result("udp");
  rtentry_t *host = ip6_rtfind(kLinux6, 12 * 16 + 9, unit_.ifl_index, 0, 0, rtb_);
  EXPECT_TRUE(host == nullptr || host->rt_plen != 128) << "Linux is not known yet";

  // The kernel's datagram: its source from packet info, hop limit 7,
  // traffic class 0x28.
  bytes control = pktinfo(kOwn6, unit_.ifl_index);
  for (const bytes &c : {cmsg_int(IPV6_HOPLIMIT, 7), cmsg_int(IPV6_TCLASS, 0x28)})
    control.insert(control.end(), c.begin(), c.end());
  const std::string hello = "from-kernel";
  ASSERT_EQ(send(so, bytes(hello.begin(), hello.end()), kLinux6, 7002, control), 0);
  run_until(8000, [&] { return so->so_rcv.sb_cc != 0; });
  ASSERT_NE(so->so_rcv.sb_cc, 0u) << result("udp");
  const std::vector<received> got = drain(so);
  run_until(8000, [&] { return finished("udp"); });
  EXPECT_NE(result("udp").find("got from-kernel 2001:db8:2::1 7001 2001:db8:2::2 7 40\n"), std::string::npos)
      << result("udp");
  EXPECT_NE(result("udp").find("rc=0"), std::string::npos) << result("udp");

  ASSERT_EQ(got.size(), 1u);
  const received &r = got[0];
  EXPECT_EQ(r.data, "from-linux");
  EXPECT_EQ(r.from.sin6_family, AF_INET6_CODE);
  EXPECT_EQ(memcmp(&r.from.sin6_addr, kLinux6, 16), 0);
  EXPECT_EQ(ntohs(r.from.sin6_port), 7002);
  const bytes *info = r.item(IPV6_PKTINFO);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->size(), 20u);
  EXPECT_EQ(memcmp(info->data(), kOwn6, 16), 0) << "the destination the datagram had";
  uint32_t unit = 0;
  memcpy(&unit, info->data() + 16, 4);
  EXPECT_EQ(unit, unit_.ifl_index) << "the unit it came in on";
  EXPECT_EQ(as_int(r.item(IPV6_HOPLIMIT)), 9);
  EXPECT_EQ(as_int(r.item(IPV6_TCLASS)), 0x48);
}

// Router advertisements from a raw ICMPv6 socket of the kernel, to all
// nodes from the link-local address by packet info on the port's unit
// with hop limit 255 and the checksum the socket fills: Linux, taking
// advertisements, installs a default route via the router.
TEST_F(in6_sock_linux, AdvertisementsFromARawSocketGiveLinuxADefaultRouteViaTheRouter) {
  std::string out;
  const std::string conf = "/proc/sys/net/ipv6/conf/" + tap_;
  ASSERT_EQ(peer_.run(ns_, "echo 1 >" + conf + "/accept_ra && echo 0 >" + conf + "/forwarding", &out), 0) << out;
  addresses_up();
  if (HasFatalFailure()) return;
  struct socket *so = make(SOCK_RAW, 58);
  ASSERT_NE(so, nullptr);
  // Type 134: hop limit 64, no flags, router lifetime 1800 s, reachable
  // time and retransmission timer unspecified; then the source link-layer
  // address option.
  bytes ra = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  ra.insert(ra.end(), kPortMac, kPortMac + 6);
  const uint8_t all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bytes control = pktinfo(kLinkLocal6, unit_.ifl_index);
  const bytes hlim = cmsg_int(IPV6_HOPLIMIT, 255);
  control.insert(control.end(), hlim.begin(), hlim.end());
  const std::string want = "default via fe80::82:1 dev " + tap_;
  for (int sent = 0; sent < 3 && out.find(want) == std::string::npos; sent++) {
    ASSERT_EQ(send(so, ra, all_nodes, 0, control), 0) << "advertisement " << sent;
    run_for(1000);
    ASSERT_EQ(peer_.run(ns_, "ip -6 route show default", &out), 0) << out;
  }
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_NE(out.find("proto ra"), std::string::npos) << out;
}

// Raw sockets of protocols without a handler of their own, as a routing
// daemon opens them: each protocol's socket is made, and one of protocol
// 89 trades datagrams with a raw socket of Linux, the payload only reaching
// each side.
TEST_F(in6_sock_linux, RawSocketsOfAnyProtocolAreMadeAndCarryTheirPayloadBothWays) {
  for (int proto : {0, 46, 50, 51, 89, 103, 112, 253}) {
    struct socket *so = make(SOCK_RAW, proto);
    ASSERT_NE(so, nullptr) << "protocol " << proto;
    EXPECT_EQ(static_cast<const struct inpcb *>(so->so_pcb)->protocol, proto);
    int on = 0;
    sockopt s{};
    s.sopt_dir = SOPT_GET;
    s.sopt_level = kLevel6;
    s.sopt_name = IPV6_CHECKSUM;
    s.sopt_val = &on;
    s.sopt_valsize = sizeof on;
    EXPECT_EQ(so->so_proto->pr_ctloutput(so, &s), 0) << "protocol " << proto;
    EXPECT_EQ(on, -1);
  }
  addresses_up();
  if (HasFatalFailure()) return;
  struct socket *so = make(SOCK_RAW, 89);
  ASSERT_NE(so, nullptr);
  const std::string script =
      "import socket\n"
      "s=socket.socket(socket.AF_INET6,socket.SOCK_RAW,89)\n"
      "s.settimeout(10)\n"
      "print('open',flush=True)\n"
      "d,a=s.recvfrom(2048)\n"
      "print('got',d.decode(),a[0],flush=True)\n"
      "s.sendto(b'hello-from-linux',('2001:db8:2::1',0))\n";
  start("raw", "python3 -c \"" + script + "\"");
  run_until(8000, [&] { return result("raw").find("open") != std::string::npos; });
  ASSERT_NE(result("raw").find("open"), std::string::npos) << result("raw");
  const std::string hello = "hello-from-kernel";
  ASSERT_EQ(send(so, bytes(hello.begin(), hello.end()), kLinux6, 0, {}), 0);
  run_until(8000, [&] { return so->so_rcv.sb_cc != 0; });
  const std::vector<received> got = drain(so);
  run_until(8000, [&] { return finished("raw"); });
  EXPECT_NE(result("raw").find("got hello-from-kernel 2001:db8:2::1\n"), std::string::npos) << result("raw");
  ASSERT_EQ(got.size(), 1u) << result("raw");
  EXPECT_EQ(got[0].data, "hello-from-linux");
  EXPECT_EQ(memcmp(&got[0].from.sin6_addr, kLinux6, 16), 0);
}

// Linux connects to a kernel listener bound to the unspecified address:
// the handshake goes through the SYN cache, the accepted connection names
// Linux as its peer, the data goes both ways and the kernel's close ends
// Linux's read.
TEST_F(in6_sock_linux, TcpFromLinuxToAKernelListenerCarriesDataBothWaysAndCloses) {
  addresses_up();
  if (HasFatalFailure()) return;
  struct socket *l = tcp_socket();
  ASSERT_NE(l, nullptr);
  sockaddr_in6 any = sin6_of(nullptr, 7010);
  ASSERT_EQ(l->so_proto->pr_usrreqs->pru_bind(l, reinterpret_cast<sockaddr *>(&any), nullptr), 0);
  ASSERT_EQ(solisten(l, 5, nullptr), 0);
  const std::string script =
      "import socket\n"
      "s=socket.create_connection(('2001:db8:2::1',7010),timeout=10)\n"
      "s.sendall(b'hello-from-linux')\n"
      "d=b''\n"
      "while True:\n"
      "  x=s.recv(4096)\n"
      "  if not x: break\n"
      "  d+=x\n"
      "print('got',d.decode(),flush=True)\n"
      "s.close()\n";
  start("tcpin", "python3 -c \"" + script + "\"");
  run_until(10000, [&] { return !soqueue::of(l->so_comp).empty(); });
  struct socket *so = accepted(l);
  ASSERT_NE(so, nullptr) << result("tcpin");
  struct sockaddr *peer = nullptr;
  ASSERT_EQ(soaccept(so, &peer), 0);
  ASSERT_NE(peer, nullptr);
  const auto *p6 = reinterpret_cast<const sockaddr_in6 *>(peer);
  EXPECT_EQ(p6->sin6_family, AF_INET6_CODE);
  EXPECT_EQ(memcmp(&p6->sin6_addr, kLinux6, 16), 0);
  kern_free(peer, M_SONAME);

  run_until(8000, [&] { return so->so_rcv.sb_cc >= 16; });
  EXPECT_EQ(take_stream(so), "hello-from-linux");
  ASSERT_EQ(send_stream(so, "hello-from-kernel"), 0);
  close(so);
  run_until(8000, [&] { return finished("tcpin"); });
  EXPECT_NE(result("tcpin").find("got hello-from-kernel\n"), std::string::npos) << result("tcpin");
  EXPECT_NE(result("tcpin").find("rc=0"), std::string::npos) << result("tcpin");
  close(l);
}

// The kernel connects to Python on Linux, not yet resolved: the SYN waits
// for neighbour discovery, the data goes both ways, Linux's FIN reaches
// the kernel's reader and the kernel's close reaches Linux's.
TEST_F(in6_sock_linux, TcpFromTheKernelToLinuxCarriesDataBothWaysAndCloses) {
  addresses_up();
  if (HasFatalFailure()) return;
  const std::string script =
      "import socket\n"
      "l=socket.socket(socket.AF_INET6)\n"
      "l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "l.bind(('::',7011))\n"
      "l.listen(1)\n"
      "l.settimeout(10)\n"
      "print('listening',flush=True)\n"
      "c,a=l.accept()\n"
      "c.settimeout(10)\n"
      "d=b''\n"
      "while len(d)<17: d+=c.recv(4096)\n"
      "c.sendall(b'reply:'+d)\n"
      "c.shutdown(socket.SHUT_WR)\n"
      "rest=c.recv(10)\n"
      "print('got',d.decode(),a[0],len(rest),flush=True)\n";
  start("tcpout", "python3 -c \"" + script + "\"");
  run_until(8000, [&] { return result("tcpout").find("listening") != std::string::npos; });
  ASSERT_NE(result("tcpout").find("listening"), std::string::npos) << result("tcpout");
  struct socket *so = tcp_socket();
  ASSERT_NE(so, nullptr);
  sockaddr_in6 to = sin6_of(kLinux6, 7011);
  ASSERT_EQ(soconnect(so, reinterpret_cast<sockaddr *>(&to), nullptr), 0);
  run_until(8000, [&] { return (so->so_state & SS_ISCONNECTED) != 0; });
  ASSERT_NE(so->so_state & SS_ISCONNECTED, 0) << result("tcpout");
  const auto *inp = static_cast<const struct inpcb *>(so->so_pcb);
  EXPECT_EQ(memcmp(&inp->local_addr, kOwn6, 16), 0) << "the source chosen for Linux";
  ASSERT_EQ(send_stream(so, "hello-from-kernel"), 0);
  run_until(8000, [&] { return (so->so_rcv.sb_state & SS_CANTRCVMORE) != 0; });
  EXPECT_NE(so->so_rcv.sb_state & SS_CANTRCVMORE, 0) << "Linux's FIN";
  EXPECT_EQ(take_stream(so), "reply:hello-from-kernel");
  close(so);
  run_until(8000, [&] { return finished("tcpout"); });
  EXPECT_NE(result("tcpout").find("got hello-from-kernel 2001:db8:2::1 0\n"), std::string::npos) << result("tcpout");
  EXPECT_NE(result("tcpout").find("rc=0"), std::string::npos) << result("tcpout");
}

// Packet-too-big messages forged on Linux that quote the kernel's
// connection: while nothing is in flight (the quoted sequence number guessed
// right or wrong) they lower neither the connection's segment size nor the
// path MTU that later connections to Linux take; one quoting a segment in
// flight (its frame lost on the way, so Linux never acknowledged it) lowers
// the path MTU.
TEST_F(in6_sock_linux, APacketTooBigLowersThePathMtuOnlyForASegmentInFlight) {
  addresses_up();
  if (HasFatalFailure()) return;
  const std::string listener =
      "import socket\n"
      "l=socket.socket(socket.AF_INET6)\n"
      "l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "l.bind(('::',7012))\n"
      "l.listen(2)\n"
      "l.settimeout(20)\n"
      "print('listening',flush=True)\n"
      "c,a=l.accept()\n"
      "c.settimeout(20)\n"
      "d=b''\n"
      "while True:\n"
      "  x=c.recv(4096)\n"
      "  if not x: break\n"
      "  d+=x\n"
      "print('got',len(d),flush=True)\n";
  start("tcp", "python3 -c \"" + listener + "\"");
  run_until(8000, [&] { return result("tcp").find("listening") != std::string::npos; });
  ASSERT_NE(result("tcp").find("listening"), std::string::npos) << result("tcp");
  struct socket *so = tcp_socket();
  ASSERT_NE(so, nullptr);
  sockaddr_in6 to = sin6_of(kLinux6, 7012);
  ASSERT_EQ(soconnect(so, reinterpret_cast<sockaddr *>(&to), nullptr), 0);
  run_until(8000, [&] { return (so->so_state & SS_ISCONNECTED) != 0; });
  ASSERT_NE(so->so_state & SS_ISCONNECTED, 0) << result("tcp");
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  struct tcpcb *tp = intotcpcb(inp);
  const uint32_t maxseg = tp->maxseg;
  // The connection's host route, which later connections to Linux share:
  // a path known to carry the link's MTU.
  struct rtentry *rt = ip6_rtfind(kLinux6, 13, 0, 11, 0, rtb_);
  ASSERT_NE(rt, nullptr);
  struct rmx *r = rt_rmx(rt);
  ASSERT_NE(r, nullptr);
  const uint32_t path_mtu = 1500;
  r->rmx_mtu = path_mtu;

  // Linux sends the kernel a packet too big (MTU 1280) quoting a segment
  // of the connection with that sequence number.
  int forged = 0;
  auto too_big = [&](uint32_t seq) {
    const std::string name = "big" + std::to_string(forged++);
    const std::string script =
        "import socket,struct\n"
        "s=socket.socket(socket.AF_INET6,socket.SOCK_RAW,58)\n"
        "src=socket.inet_pton(socket.AF_INET6,'2001:db8:2::1')\n"
        "dst=socket.inet_pton(socket.AF_INET6,'2001:db8:2::2')\n"
        "tcp=struct.pack('!HHIIBBHHH'," +
        std::to_string(ntohs(inp->local_port)) + ",7012," + std::to_string(seq) +
        ",0,0x50,0x18,65535,0,0)\n"
        "ip6=struct.pack('!IHBB',0x60000000,len(tcp),6,64)+src+dst\n"
        "s.sendto(struct.pack('!BBHI',2,0,0,1280)+ip6+tcp,('2001:db8:2::1',0))\n"
        "print('sent',flush=True)\n";
    start(name, "python3 -c \"" + script + "\"");
    for (int i = 0; i < 100 && !finished(name); i++) usleep(20000);
    EXPECT_NE(result(name).find("sent\nrc=0"), std::string::npos) << result(name);
    run_for(300);
  };
  auto lowered = [] {
    std::string all;
    for (auto &[pri, text] : kmem::log()) all += text;
    return all;
  };
  const std::string notice = "MTU for 2001:0db8:0002::0002 reduced to 1280\n";
  kmem::log().clear();
  ASSERT_EQ(tp->snd_una, tp->snd_nxt) << "nothing in flight";
  for (uint32_t seq : {tp->snd_una, tp->snd_una - 1000, tp->snd_nxt + 0x10000}) {
    SCOPED_TRACE(seq);
    too_big(seq);
    EXPECT_EQ(r->rmx_mtu, path_mtu);
    EXPECT_EQ(tp->maxseg, maxseg);
    EXPECT_EQ(lowered().find(notice), std::string::npos) << lowered();
  }

  // A segment whose frame is lost is in flight: the error quoting it is
  // believed.
  dev_.ifd_ops.output = [](ifd_t *, struct mbuf *m) {
    m_freem(m);
    return 0;
  };
  const uint32_t in_flight = tp->snd_una;
  kmem::log().clear();
  ASSERT_EQ(send_stream(so, std::string(200, 'x')), 0);
  dev_.ifd_ops.output = port_output;
  ASSERT_NE(tp->snd_nxt, tp->snd_una);
  too_big(in_flight);
  EXPECT_EQ(r->rmx_mtu, 1280u);
  EXPECT_LE(tp->maxseg, 1280u - 60);
  EXPECT_NE(lowered().find(notice), std::string::npos) << lowered();
  r->rmx_mtu = r->rmx_base_mtu;
  close(so);
  run_until(8000, [&] { return finished("tcp"); });
  EXPECT_NE(result("tcp").find("got 200\n"), std::string::npos) << result("tcp");
}

}  // namespace
