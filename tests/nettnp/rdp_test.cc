// RDP against the forwarding-engine test peer on the virtual clock: the
// handshake and its retries, keepalives and their options, the answers to
// segments without connection, the windows, malformed segments, and
// records through loss and duplication.

#include "tnp_proto_fixture.h"

#include "nettnp/rdp.h"
#include "sys/errno.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace tnpt {
namespace {

using tnp_peer::rdp_segment;
using tnp_peer::tnp_packet;

// Gives the tests a kernel socket, a scripted peer and a readable record of what the kernel sent.
// Tests open a connection with open_to_peer, build peer segments with to_kernel, inject them and
// read the answers with segments(). conn() goes through the socket's control block, so it works
// only while that block exists; a refused connect takes it away.
class rdp : public Tnp {
 protected:
  struct rdp_conn *conn(struct socket *so) { return sotcb(so)->tcb_ppcb; }
  // The RDP segments the kernel sent, with their times.
  std::vector<std::pair<int64_t, rdp_segment>> segments() {
    std::vector<std::pair<int64_t, rdp_segment>> out;
    // sent and sent_at run in parallel, so index i pairs a packet with its send time. A packet of
    // another protocol, or one decode_rdp cannot read, is left out without failing the test.
    for (size_t i = 0; i < sent.size(); i++)
      if (sent[i].proto == tnp_peer::rdp)
        if (auto s = tnp_peer::decode_rdp(sent[i].payload)) out.push_back({sent_at[i], *s});
    return out;
  }
  // A connection from a fresh socket to the peer listening on 1020.
  struct socket *open_to_peer(bool keepalive = true, int interval_ms = 0) {
    tnp_peer::config pc;
    pc.rdp_listen = 1020;
    make_peer(pc);
    struct socket *so = tnp_socket(SOCK_SEQPACKET, 3);
    if (keepalive) EXPECT_EQ(set_int_opt(so, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
    // The interval has to be set before connect, because an open connection refuses it with
    // EOPNOTSUPP. Zero leaves the default alone, so this helper cannot try an interval of zero.
    if (interval_ms != 0) EXPECT_EQ(set_int_opt(so, 0, RDP_OPT_KA_INTERVAL, interval_ms), 0);
    EXPECT_EQ(connect(so, kPeer, 1020), 0);
    EXPECT_TRUE(run_until([&] { return conn(so)->rc_state == RDP_STATE_OPEN; }, 2000));
    EXPECT_TRUE(so->so_state & SS_ISCONNECTED);
    return so;
  }
  // A keepalive from the peer's side of an open connection: the kernel's
  // idle count restarts now.
  void refresh(struct socket *so) {
    struct rdp_conn *rc = conn(so);
    // The sequence is the next one the kernel expects, and the acknowledgement is one below the
    // oldest unacknowledged sequence, so it confirms nothing new. The control block keeps ports in
    // network order while rdp_segment takes host order, hence ntohs.
    inject(to_kernel({.flags = tnp_peer::ACK | tnp_peer::KEEPALIVE, .sport = ntohs(rc->rc_fport),
                      .dport = ntohs(rc->rc_lport), .seq = rc->rc_rcv_cur + 1, .ack = rc->rc_snd_una - 1}));
    EXPECT_EQ(rc->rc_idle, 0);
  }
  tnp_packet to_kernel(const rdp_segment &s) {
    tnp_packet p;
    p.version = 3;
    p.proto = tnp_peer::rdp;
    p.src = kPeer;
    p.dst = kLocal;
    p.payload = tnp_peer::encode_rdp(s);
    return p;
  }
};

TEST_F(rdp, ASilentPeerGetsTwelveSynsFourHundredMillisecondsApartThenRefused) {
  tnp_peer::config pc;
  pc.f.silence_after_ms = 0;
  make_peer(pc);
  struct socket *so = tnp_socket(SOCK_SEQPACKET, 3);
  ASSERT_EQ(connect(so, kPeer, 1020), 0);
  EXPECT_TRUE(so->so_state & SS_ISCONNECTING);
  // Twelve SYNs 400 ms apart end 4400 ms after the first. Running 6000 ms leaves room for a
  // thirteenth at 4800, so the count below also shows that the retries stop.
  run_ms(6000);
  auto segs = segments();
  ASSERT_EQ(segs.size(), 12u);
  for (size_t i = 0; i < segs.size(); i++) {
    EXPECT_EQ(segs[i].second.flags, tnp_peer::SYN) << i;
    EXPECT_EQ(segs[i].second.maxout, 16);
    EXPECT_EQ(segs[i].second.maxseg, 1500);
    EXPECT_EQ(segs[i].second.options, 3);
    if (i > 0) EXPECT_EQ(segs[i].first - segs[i - 1].first, 400) << i;
  }
  EXPECT_EQ(so->so_error, ECONNREFUSED);
  EXPECT_EQ(so->so_pcb, nullptr) << "the control block is gone";
}

TEST_F(rdp, KeepaliveOptions) {
  struct socket *so = tnp_socket(SOCK_SEQPACKET, 3);
  // 150 and 250, which are not whole hundreds, are refused like 0 and -100, and 9 is an unknown
  // option. The accepted 300 and 2000 come last for their options, so the reads below find them.
  const struct {
    int name, value, want;
  } cases[] = {
      {RDP_OPT_KA_INTERVAL, 150, EINVAL}, {RDP_OPT_KA_INTERVAL, 0, EINVAL}, {RDP_OPT_KA_INTERVAL, -100, EINVAL},
      {RDP_OPT_KA_TIMEOUT, 250, EINVAL},  {RDP_OPT_KA_INTERVAL, 300, 0},    {RDP_OPT_KA_TIMEOUT, 2000, 0},
      {9, 100, ENOPROTOOPT},
  };
  for (const auto &c : cases) EXPECT_EQ(set_int_opt(so, 0, c.name, c.value), c.want) << c.name << "=" << c.value;
  int v = 0;
  ASSERT_EQ(get_int_opt(so, 0, RDP_OPT_KA_INTERVAL, &v), 0);
  EXPECT_EQ(v, 300);
  ASSERT_EQ(get_int_opt(so, 0, RDP_OPT_KA_TIMEOUT, &v), 0);
  EXPECT_EQ(v, 2000);
  struct socket *open = open_to_peer(true, 300);
  EXPECT_TRUE(conn(open)->rc_on_fastlist);
  EXPECT_EQ(set_int_opt(open, 0, RDP_OPT_KA_INTERVAL, 500), EOPNOTSUPP) << "not once Open";
}

TEST_F(rdp, AFastKeepaliveGoesOutEveryHundredMillisecondsOnceThreeHundredPassedInSilence) {
  struct socket *so = open_to_peer(true, 300);
  // Silence the peer on a 100 ms keepalive tick, the kernel's idle count
  // just restarted.
  peer_->fault_script().silence_after_ms = now_ms;
  while (now_ms % 100 != 0) step();
  // The idle count restarts exactly on a 100 ms tick, which makes the times below exact. The peer
  // was silenced before the steps to that tick, so nothing of its own restarts the count later.
  refresh(so);
  const size_t before = segments().size();
  const int64_t t0 = now_ms;
  run_ms(1000);
  std::vector<int64_t> ka;
  auto segs = segments();
  for (size_t i = before; i < segs.size(); i++)
    if (segs[i].second.flags & tnp_peer::KEEPALIVE) ka.push_back(segs[i].first - t0);
  // Counting the tick at the end of the run, keepalives fall at 300, 400 and so on to 1000 ms:
  // eight of them.
  ASSERT_EQ(ka.size(), 8u);
  EXPECT_EQ(ka[0], 300);
  for (size_t i = 1; i < ka.size(); i++) EXPECT_EQ(ka[i] - ka[i - 1], 100) << i;
  EXPECT_EQ(rdpstat[RDPS_KASENT], ka.size());
}

TEST_F(rdp, ASilentPeerIsDroppedAfterAboutFiveAndAHalfSeconds) {
  struct socket *so = open_to_peer();
  peer_->fault_script().silence_after_ms = now_ms;
  while (now_ms % 500 != 0) step();
  refresh(so);
  const int64_t t0 = now_ms;
  ASSERT_TRUE(run_until([&] { return so->so_error != 0; }, 8000));
  // At five per 500 ms tick the count is exactly 50 after ten ticks, which does not yet pass the
  // limit, and 55 after the eleventh, 5500 ms after the refresh.
  EXPECT_EQ(now_ms - t0, 5500) << "the idle count passes 50 at the eleventh 500 ms tick";
  EXPECT_EQ(so->so_error, EHOSTDOWN);
  EXPECT_EQ(log_count("rdp keepalive expired, connection dropped - src 0x"), 1);
  char want[128];
  // An expired connection leaves its control block attached to the socket, unlike a refused
  // connect, so the local address can still be read here.
  snprintf(want, sizeof want, "rdp keepalive expired, connection dropped - src 0x%08x:%d dest 0x%08x:%d\n",
           sotcb(so)->tcb_laddr.stnp_addr, ntohs(sotcb(so)->tcb_laddr.stnp_port), kPeer, 1020);
  EXPECT_TRUE(logged(want)) << log_text();
  EXPECT_FALSE(so->so_state & SS_ISCONNECTED);
  // With debug mode nothing expires.
  struct socket *kept = open_to_peer();
  tnp_debug_mode = 1;
  peer_->fault_script().silence_after_ms = now_ms;
  run_ms(8000);
  EXPECT_EQ(kept->so_error, 0);
  // The flag is global, and the check before this line is an EXPECT, so a failure there still
  // reaches the reset.
  tnp_debug_mode = 0;
}

TEST_F(rdp, SegmentsForPortsWithoutConnection) {
  inject(to_kernel({.flags = tnp_peer::RST, .sport = 40000, .dport = 3333, .seq = 5}));
  EXPECT_TRUE(segments().empty()) << "a reset is never answered";
  inject(to_kernel({.flags = tnp_peer::ACK, .sport = 40000, .dport = 3333, .seq = 5, .ack = 41}));
  auto segs = segments();
  ASSERT_EQ(segs.size(), 1u);
  const rdp_segment &r = segs[0].second;
  EXPECT_EQ(r.flags, tnp_peer::RST | tnp_peer::ACK);
  EXPECT_EQ(r.sport, 3333);
  EXPECT_EQ(r.dport, 40000);
  // The answer swaps the ports, starts at sequence 0 and acknowledges one past the acknowledgement
  // number received, 41 + 1 = 42, not one past the sequence 5.
  EXPECT_EQ(r.seq, 0u);
  EXPECT_EQ(r.ack, 42u);
  EXPECT_EQ(rdpstat[RDPS_NOCONN], 2u);
  // Stray resets of the peer get no answer either.
  tnp_peer::config pc;
  pc.f.stray_rst = 100;
  make_peer(pc);
  run_ms(1000);
  EXPECT_GT(peer_->stats().stray_rst_sent, 0u);
  EXPECT_EQ(peer_->stats().rst_answers, 0u);
}

// A segment is read wherever its packet lies in the buffer: a frame copied
// into a chain of small mbufs from the Ethernet header on leaves the
// headers two bytes off a word, and the first mbuf holds them all, so
// nothing moves them.
TEST_F(rdp, SegmentsAreReadAtAnyAlignment) {
  // Skews 0 to 3 cover every offset within a four-byte word. sent is emptied each round, so one
  // segment means one answer to this round's packet, while RDPS_NOCONN adds up to 4 over the
  // rounds.
  for (int skew = 0; skew < 4; skew++) {
    sent.clear();
    inject(to_kernel({.flags = tnp_peer::ACK, .sport = 40000, .dport = 3333, .seq = 5, .ack = 41,
                      .data = bytes(300, 'd')}),
           skew);
    auto segs = segments();
    ASSERT_EQ(segs.size(), 1u) << "skew " << skew;
    EXPECT_EQ(segs[0].second.flags, tnp_peer::RST | tnp_peer::ACK) << "skew " << skew;
    EXPECT_EQ(segs[0].second.ack, 42u) << "skew " << skew;
  }
  EXPECT_EQ(rdpstat[RDPS_NOCONN], 4u);
}

TEST_F(rdp, ShortSegmentsAreDroppedAndCounted) {
  // A listener on the port gives the SYN somewhere to go: taken as valid, it would leave a
  // connection in the queues checked at the end.
  struct socket *so = tnp_socket(SOCK_SEQPACKET, 3);
  ASSERT_EQ(bind(so, 0, 1020), 0);
  ASSERT_EQ(solisten(so, 5, td()), 0);
  const struct {
    const char *what;
    bytes payload;
  } cases[] = {
      {"a SYN of 20 bytes", [] {
         bytes b = tnp_peer::encode_rdp({.flags = tnp_peer::SYN, .sport = 7, .dport = 1020, .maxout = 16});
         b.resize(20);
         return b;
       }()},
      {"fewer bytes than the header", bytes(12, 0)},
      {"fewer data than announced", [] {
         // After the cut the header still announces 100 bytes of data, but the whole segment is
         // only 30 bytes long.
         bytes b = tnp_peer::encode_rdp({.flags = tnp_peer::ACK, .sport = 7, .dport = 1020, .data = bytes(100, 1)});
         b.resize(30);
         return b;
       }()},
  };
  uint64_t n = 0;
  for (const auto &c : cases) {
    tnp_packet p;
    p.version = 3;
    p.proto = tnp_peer::rdp;
    p.src = kPeer;
    p.dst = kLocal;
    p.payload = c.payload;
    inject(p);
    EXPECT_EQ(tnpstat.tnps[TNPSTAT_IN][TNPS_RDP_SHORT], ++n) << c.what;
  }
  EXPECT_TRUE(segments().empty());
  EXPECT_EQ(rdpstat[RDPS_RCVTOTAL], 0u);
  EXPECT_EQ(so->so_qlen + so->so_incqlen, 0);
}

TEST_F(rdp, WindowsAcknowledgementsAndEmptySends) {
  // Keepalives are off so that none slips into the segment counts below.
  struct socket *so = open_to_peer(false);
  struct rdp_conn *rc = conn(so);
  const uint32_t cur = rc->rc_rcv_cur;
  EXPECT_EQ(send(so, {}), 0);
  const size_t before = segments().size();
  // The same sequence again is outside the window: an acknowledgement.
  inject(to_kernel({.flags = tnp_peer::ACK, .sport = 1020, .dport = ntohs(rc->rc_lport), .seq = cur,
                    .ack = rc->rc_snd_nxt - 1, .data = {1}}));
  auto segs = segments();
  ASSERT_EQ(segs.size(), before + 1) << "the empty send sent nothing, the duplicate one ACK";
  EXPECT_EQ(segs.back().second.flags, tnp_peer::ACK);
  EXPECT_EQ(segs.back().second.ack, cur);
  EXPECT_EQ(rdpstat[RDPS_OUTOFWINDOW], 1u);
  // Out-of-order data are dropped; the 17th in a row draws an ACK.
  for (int i = 0; i < 17; i++)
    inject(to_kernel({.flags = tnp_peer::ACK, .sport = 1020, .dport = ntohs(rc->rc_lport), .seq = cur + 3,
                      .ack = rc->rc_snd_nxt - 1, .data = {2}}));
  // Sequence cur + 3 leaves a gap after cur, so none of the 17 is delivered. The duplicate brought
  // the count to before + 1, and the 17 together add one more.
  EXPECT_EQ(segments().size(), before + 2);
  EXPECT_TRUE(records(so).empty());
}

TEST_F(rdp, TheListenerOnPort1020AcceptsThePeer) {
  struct socket *l = tnp_socket(SOCK_SEQPACKET, 3);
  ASSERT_EQ(bind(l, 0, 1020), 0);
  ASSERT_EQ(solisten(l, 5, td()), 0);
  tnp_peer::config pc;
  pc.rdp_echo = true;
  make_peer(pc);
  const int k = peer_->rdp_connect(kLocal, 1020, 2000, now_ms);
  ASSERT_TRUE(run_until([&] { return l->so_qlen == 1; }, 1000));
  struct socket *so = soqueue::of(l->so_comp).first();
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(conn(so)->rc_state, RDP_STATE_OPEN);
  EXPECT_EQ(sotcb(so)->tcb_faddr.stnp_addr, kPeer);
  EXPECT_EQ(ntohs(sotcb(so)->tcb_faddr.stnp_port), 2000);
  EXPECT_EQ(rdpstat[RDPS_CONNECTS], 1u);
  peer_->rdp_send(k, {7, 8, 9}, now_ms);
  run_ms(50);
  auto got = records(so);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (bytes{7, 8, 9}));
}

// A listener has no peer of its own: a segment whose source address and
// port are both zero is no connection of it. A SYN of that kind neither
// makes the listener a half-open connection nor, once that one's retries
// would have run out, takes the listener away; the peer that connects
// afterwards is accepted.
TEST_F(rdp, ASegmentFromAddressAndPortZeroLeavesTheListenerListening) {
  struct socket *l = tnp_socket(SOCK_SEQPACKET, 3);
  ASSERT_EQ(bind(l, 0, 1020), 0);
  ASSERT_EQ(solisten(l, 5, td()), 0);
  tnp_peer::config pc;
  pc.rdp_echo = true;
  make_peer(pc);
  for (uint8_t flags : {uint8_t(tnp_peer::SYN), uint8_t(tnp_peer::ACK), uint8_t(tnp_peer::RST)}) {
    SCOPED_TRACE(int(flags));
    tnp_packet p = to_kernel({.flags = flags, .sport = 0, .dport = 1020, .seq = 77, .maxout = 8, .maxseg = 1000});
    // to_kernel fills in kPeer, so the source address is cleared afterwards; with source port 0
    // the pair looks like a foreign side that was never set.
    p.src = 0;
    inject(p);
    EXPECT_EQ(conn(l)->rc_state, RDP_STATE_LISTEN);
    EXPECT_EQ(l->so_incqlen, 0);
  }
  // Longer than twelve tries at 400 ms, 4.8 s in all, so a handshake started by mistake would have
  // run out by now.
  run_ms(6000);
  ASSERT_NE(sotcb(l), nullptr) << "the listener keeps its control block";
  EXPECT_EQ(l->so_error, 0);
  peer_->rdp_connect(kLocal, 1020, 2000, now_ms);
  ASSERT_TRUE(run_until([&] { return l->so_qlen == 1; }, 1000));
  EXPECT_EQ(conn(soqueue::of(l->so_comp).first())->rc_state, RDP_STATE_OPEN);
}

TEST_F(rdp, TenThousandRecordsArriveIntactAndInOrderThroughLossAndDuplication) {
  tnp_peer::config pc;
  pc.rdp_listen = 1020;
  pc.rdp_echo = true;
  pc.f = {.drop = 10, .dup = 10};
  make_peer(pc);
  kf = {.drop = 10, .dup = 10};
  struct socket *so = tnp_socket(SOCK_SEQPACKET, 3);
  ASSERT_EQ(connect(so, kPeer, 1020), 0);
  ASSERT_TRUE(run_until([&] { return conn(so)->rc_state == RDP_STATE_OPEN; }, 5000));
  constexpr int kRecords = 10000;
  // The content follows from the index alone, so the receiver rebuilds what it expects and nothing
  // sent has to be stored. Lengths run from 1 to 1500: record 0 has 1 byte, record 1 has 1 + 7919
  // % 1500 = 420, starting with 31, 32.
  auto record = [](int i) {
    bytes r(static_cast<size_t>(1 + (i * 7919) % 1500));
    for (size_t j = 0; j < r.size(); j++) r[j] = static_cast<uint8_t>(i * 31 + j);
    return r;
  };
  int next_out = 0, next_in = 0;
  for (int64_t t = 0; t < 4000000 && next_in < kRecords; t += 10) {
    // A record is sent only while the RDP window has room and the buffer has more space than the
    // record needs, so the send is expected to succeed at once. The clock moves on in step()
    // below, not here.
    while (next_out < kRecords && rdp_sb_winfull(so) == 0 &&
           sbspace(&so->so_snd) > static_cast<long>(record(next_out).size()))
      ASSERT_EQ(send(so, record(next_out++)), 0);
    step();
    for (const bytes &r : records(so)) {
      ASSERT_LT(next_in, kRecords);
      // Records are compared by arrival position, so a lost, repeated or reordered one fails at
      // the first place it shows.
      ASSERT_EQ(r, record(next_in)) << "record " << next_in;
      next_in++;
    }
  }
  EXPECT_EQ(next_in, kRecords) << "sent " << next_out << ", pieces the kernel dropped "
                               << tnpstat.tnps[TNPSTAT_IN][TNPS_REASS_DROP];
  // These show that the faults really struck; without them the comparison above would prove little
  // about recovery.
  EXPECT_GT(rdpstat[RDPS_RETRANSMIT], 0u);
  EXPECT_GT(peer_->stats().dropped, 0u);
  EXPECT_GT(peer_->stats().duplicated, 0u);
  EXPECT_GT(peer_->stats().reassembled, 0u) << "the longest records travel in two pieces both ways";
}

TEST_F(rdp, TheReplicationSocketAndItsDestructor) {
  // The callback is a plain function pointer, so the lambdas cannot capture and write to statics
  // instead. Statics outlive one run of the test, hence the reset of calls.
  static int calls, arg;
  calls = 0;
  struct socket *so = tnp_socket(SOCK_SEQPACKET, 3);
  EXPECT_EQ(tcb_register_destructor(so, [](int a) { calls++, arg = a; }, 3), EINVAL) << "not yet the replication socket";
  ASSERT_EQ(set_int_opt(so, 0, RDP_OPT_REPLICATION, 1), 0);
  EXPECT_EQ(replication_sock, so);
  int v = 0;
  ASSERT_EQ(get_int_opt(so, 0, RDP_OPT_REPLICATION, &v), 0);
  EXPECT_EQ(v, 1);
  struct socket *other = tnp_socket(SOCK_SEQPACKET, 3);
  // A second registration is logged yet succeeds, and the role moves to the new socket.
  ASSERT_EQ(set_int_opt(other, 0, RDP_OPT_REPLICATION, 1), 0);
  EXPECT_TRUE(logged("rdp_ctloutput: replication socket already registered\n"));
  EXPECT_EQ(replication_sock, other);
  ASSERT_EQ(tcb_register_destructor(other, [](int a) { calls++, arg = a; }, 3), 0);
  int fd = rts();
  EXPECT_EQ(tcb_register_destructor(so_of(fd), [](int) {}, 0), EINVAL) << "a socket of another family";
  // Closing the replication socket runs its destructor with the registered argument and clears
  // replication_sock. A single call shows that the registration refused on so left nothing behind.
  close(other);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(arg, 3);
  EXPECT_EQ(replication_sock, nullptr);
  ASSERT_EQ(set_int_opt(so, 0, RDP_OPT_REPLICATION, 0), 0);
}

}  // namespace
}  // namespace tnpt
