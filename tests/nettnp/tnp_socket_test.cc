// TNP sockets: who may make them, ports, binding and connecting, raw
// delivery, and datagrams to and from the test peer.

#include "tnp_proto_fixture.h"

#include "sys/errno.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace tnpt {
namespace {

using tnp_peer::tnp_packet;

// Runs sockets against the kernel's TNP input and output. Most tests make sockets as superuser
// through the fixture's helpers; the permission test goes through the system call with a chosen
// uid. Input comes from packets injected straight into tnp_input or from the simulated peer's
// answers, which need run_ms between the send and reading the records, because frames move as the
// virtual clock steps. Outcomes are read from a socket's records, the packets captured in sent and
// the tudpstat counters, some checked as absolute values and so relying on a zero start.
class tnp_sockets : public Tnp {};

// Only the port is swapped to network order; the address is stored in host order, so it compares
// directly with kPeer.
struct sockaddr_tnp tnp_addr(uint32_t a, uint16_t port) { return {sizeof(sockaddr_tnp), AF_TNP, htons(port), a}; }

uint16_t local_port(struct socket *so) { return ntohs(sotcb(so)->tcb_laddr.stnp_port); }

TEST_F(tnp_sockets, WhoMayMakeWhichSocket) {
  const struct {
    int type, proto;
    bool root;
    int want;  // fd >= 0 is 0
  } cases[] = {
      {SOCK_RAW, 2, false, -EPERM},      {SOCK_RAW, 2, true, 0},      {SOCK_RAW, 0, false, -EPERM},
      {SOCK_DGRAM, 4, false, 0},         {SOCK_SEQPACKET, 3, false, -EACCES},
      {SOCK_SEQPACKET, 3, true, 0},      {SOCK_RAW, 5, false, -EPERM},
  };
  for (const auto &c : cases) {
    scall::sock_cred()->cr_uid = c.root ? 0 : 1001;
    // Through the system call a failure is a negative errno, hence the signs in the table; the
    // bind, connect and send helpers return positive ones.
    int fd = sc(sys_socket, {AF_TNP, static_cast<uint32_t>(c.type), static_cast<uint32_t>(c.proto)});
    scall::sock_cred()->cr_uid = 1001;
    if (c.want == 0) {
      EXPECT_GE(fd, 0) << c.type << "/" << c.proto;
      if (fd >= 0) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    } else {
      EXPECT_EQ(fd, c.want) << c.type << "/" << c.proto << " root " << c.root;
    }
  }
}

TEST_F(tnp_sockets, EphemeralPortsCountUpAndWrapAfter65534) {
  struct socket *a = tnp_socket(SOCK_DGRAM, 4), *b = tnp_socket(SOCK_DGRAM, 4);
  ASSERT_EQ(bind(a, 0, 0), 0);
  ASSERT_EQ(bind(b, 0, 0), 0);
  EXPECT_EQ(local_port(a), 1024);
  EXPECT_EQ(local_port(b), 1025);
  // With a on 1024 and b on 1025, c takes 65534 and d then steps over two held ports to 1026, so a
  // and b have to stay open here.
  tnp_port_ephemeral_last = 65534;
  struct socket *c = tnp_socket(SOCK_DGRAM, 4), *d = tnp_socket(SOCK_DGRAM, 4);
  ASSERT_EQ(bind(c, 0, 0), 0);
  ASSERT_EQ(bind(d, 0, 0), 0);
  EXPECT_EQ(local_port(c), 65534);
  EXPECT_EQ(local_port(d), 1026) << "the cursor restarts at 1024 and skips the ports in use";
  // Ports are kept per protocol class: an RDP socket may take 1024 too.
  struct socket *r = tnp_socket(SOCK_SEQPACKET, 3);
  // Both protocol classes draw from this one cursor, so it is wound back by hand to reach the port
  // that a holds.
  tnp_port_ephemeral_last = 1024;
  ASSERT_EQ(bind(r, 0, 0), 0);
  EXPECT_EQ(local_port(r), 1024);
}

TEST_F(tnp_sockets, BindingRules) {
  struct socket *a = tnp_socket(SOCK_DGRAM, 4), *b = tnp_socket(SOCK_DGRAM, 4);
  ASSERT_EQ(bind(a, 0, 700), 0);
  EXPECT_EQ(bind(b, 0, 700), EADDRNOTAVAIL) << "the port is taken";
  // Only the later socket sets the option; a, the holder of 700, has not. The refused bind left b
  // unbound, so it can try again.
  ASSERT_EQ(set_int_opt(b, SOL_SOCKET, SO_REUSEPORT, 1), 0);
  EXPECT_EQ(bind(b, 0, 700), 0) << "unless the port may be reused";
  struct socket *c = tnp_socket(SOCK_DGRAM, 4);
  EXPECT_EQ(bind(c, 0x77, 701), EADDRNOTAVAIL) << "not a local address";
  // A refused bind must leave no local address behind, since the same socket binds again on the
  // next line.
  EXPECT_EQ(sotcb(c)->tcb_laddr.stnp_addr, 0u);
  EXPECT_EQ(bind(c, kLocal, 701), 0);
  struct socket *raw = tnp_socket(SOCK_RAW, 2);
  EXPECT_EQ(bind(raw, kLocal, 9), EINVAL) << "raw sockets neither bind";
  EXPECT_EQ(connect(raw, kPeer, 9), EINVAL) << "nor connect";
}

TEST_F(tnp_sockets, DatagramsBothWaysAndTheirCounters) {
  tnp_peer::config pc;
  pc.udp_echo = 5000;
  make_peer(pc);
  struct socket *so = tnp_socket(SOCK_DGRAM, 4);
  struct sockaddr_tnp to = tnp_addr(kPeer, 5000);
  ASSERT_EQ(send(so, {1, 2, 3}, &to), 0);
  // Two clock steps: one send has to reach the peer and its echo has to come back before records
  // can find anything.
  run_ms(20);
  std::vector<struct sockaddr_tnp> from;
  auto got = records(so, &from);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (bytes{1, 2, 3}));
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from[0].stnp_addr, kPeer);
  EXPECT_EQ(ntohs(from[0].stnp_port), 5000);
  EXPECT_EQ(tudpstat[TUDPS_OPACKETS], 1u);
  EXPECT_EQ(tudpstat[TUDPS_DELIVERED], 1u);
  // The datagram carried its checksum, which the peer verified.
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(tnp_peer::get16(&sent.back().payload[6]), 0);
  // An addressed send on a connected socket.
  struct socket *connected = tnp_socket(SOCK_DGRAM, 4);
  ASSERT_EQ(connect(connected, kPeer, 5000), 0);
  // Refused although the address given is the one the socket is connected to: naming any
  // destination is the error.
  EXPECT_EQ(send(connected, {4}, &to), EISCONN);
  ASSERT_EQ(send(connected, {5}), 0);
  struct socket *unconnected = tnp_socket(SOCK_DGRAM, 4);
  EXPECT_EQ(send(unconnected, {6}), ENOTCONN);
}

TEST_F(tnp_sockets, DatagramInputCases) {
  struct socket *so = tnp_socket(SOCK_DGRAM, 4);
  ASSERT_EQ(bind(so, 0, 900), 0);
  auto dgram = [](uint16_t dport, uint32_t dst, bytes data) {
    tnp_packet p;
    p.version = 3;
    p.proto = tnp_peer::datagram;
    p.src = kPeer;
    p.dst = dst;
    p.payload = tnp_peer::encode_datagram({77, dport, data});
    return p;
  };
  // A zero checksum is not verified.
  bytes raw = tnp_peer::encode_tnp(dgram(900, kLocal, {9}));
  // 16 skips the version 3 TNP header and 6 more reaches the datagram checksum. It is cleared
  // after encoding, so that nothing fills it in again.
  tnp_peer::put16(&raw[16 + 6], 0);
  inject_raw(raw);
  EXPECT_EQ(tudpstat[TUDPS_DELIVERED], 1u);
  const struct {
    const char *what;
    uint16_t port;
    uint32_t dst;
    bool bad_sum;
    int slot;
  } cases[] = {
      {"no socket for the port", 901, kLocal, false, TUDPS_NOPORT},
      {"no socket, sent as broadcast", 901, 0xFFFFFFFF, false, TUDPS_NOPORTBCAST},
      {"a wrong checksum", 900, kLocal, true, TUDPS_BADSUM},
  };
  for (const auto &c : cases) {
    const uint32_t before = tudpstat[c.slot];
    inject_raw(tnp_peer::encode_tnp(dgram(c.port, c.dst, {1}), c.bad_sum));
    EXPECT_EQ(tudpstat[c.slot], before + 1) << c.what;
  }
  // A header shorter than 8 bytes.
  tnp_packet s = dgram(900, kLocal, {});
  s.payload.resize(5);
  inject(s);
  EXPECT_EQ(tudpstat[TUDPS_HDROPS], 1u);
  // Five packets went in and one is queued, the one with the zero checksum. The wrong checksum was
  // addressed to this same port 900 and still left no record.
  EXPECT_EQ(records(so).size(), 1u);
}

TEST_F(tnp_sockets, TimestampOptionPutsTheTimeInFront) {
  struct socket *so = tnp_socket(SOCK_DGRAM, 4);
  ASSERT_EQ(bind(so, 0, 900), 0);
  ASSERT_EQ(set_int_opt(so, SOL_SOCKET, SO_TIMESTAMP, 1), 0);
  tnp_packet p;
  p.version = 3;
  p.proto = tnp_peer::datagram;
  p.src = kPeer;
  p.dst = kLocal;
  p.payload = tnp_peer::encode_datagram({77, 900, {0xAB, 0xCD}});
  inject(p);
  auto got = records(so);
  ASSERT_EQ(got.size(), 1u);
  // Eight bytes of time come before the two data bytes, with the microseconds at offset 4 in host
  // byte order.
  ASSERT_EQ(got[0].size(), 10u);
  EXPECT_EQ(got[0][8], 0xAB);
  uint32_t usec;
  memcpy(&usec, &got[0][4], 4);
  EXPECT_LT(usec, 1000000u);
}

TEST_F(tnp_sockets, AnEchoReplyGoesToTheNewestRawSocketOnly) {
  // The order matters: declarators are initialised left to right, so newer is created second.
  struct socket *older = tnp_socket(SOCK_RAW, 2), *newer = tnp_socket(SOCK_RAW, 2);
  tnp_packet p;
  p.version = 3;
  p.proto = tnp_peer::control;
  p.src = kPeer;
  p.dst = kLocal;
  p.payload = {0, 0, 0, tnp_peer::echo_reply, 1, 2, 3, 4};
  inject(p);
  std::vector<struct sockaddr_tnp> from;
  EXPECT_EQ(records(newer, &from).size(), 1u);
  EXPECT_TRUE(records(older).empty());
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from[0].stnp_addr, kPeer);
  // A raw send goes to the address given with the block's protocol.
  struct sockaddr_tnp to = tnp_addr(kPeer, 0);
  ASSERT_EQ(send(newer, {0, 0, 0, tnp_peer::echo_request, 7, 7, 7, 7}, &to), 0);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().proto, tnp_peer::control);
  run_ms(20);
  // This counter is the peer's own and counts replies arriving there; here the reply travels the
  // other way.
  EXPECT_EQ(peer_->stats().echo_replies_in, 0u) << "the peer answered the request";
  EXPECT_EQ(records(newer).size(), 1u) << "and its reply came back to the socket";
}

}  // namespace
}  // namespace tnpt
