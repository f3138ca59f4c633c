// TCP sockets of this kernel, made by socreate over the internet domain:
// what their connections send leaves through a recording next hop of the
// default table, whose answer the case chooses (a buffer shortage, a path
// MTU change, a filter's refusal). A connection is brought to ESTABLISHED
// the way input leaves it after the handshake. Every case ends with the
// packet buffers it started with.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "../mbuf/mbuf_support.h"
#include "inet_sockets.h"
#include "kernel_names.h"
#include "ip_bytes.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_pfetag.h"
#include "netinet/tcp.h"
#include "netinet/tcp_var.h"
#include "netkey/keydb.h"
#include "support/key_sa_fill.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/malloc.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/domain.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_var.h"
#include "net/if_var.h"
#include "sys/ucred.h"

using Bytes = std::vector<uint8_t>;
using ipt::cksum;
using ipt::get16;

// The key store the cases choose: a foreign port with an MD5 key, never
// released by the connections that take it.
uint16_t g_keyed_port;
// The key length is counted in bits: 64 for the 8 bytes copied below. The literal's terminating
// zero is left out of the copy.
key_ext<8> g_key_bytes = [] {
  key_ext<8> k;
  k.k.sadb_key_bits = 64;
  memcpy(k.bytes, "outkey!!", 8);
  return k;
}();
// The count starts at 1 << 30 because this object has static storage: connections that drop their
// references must not bring it to zero.
struct secasvar g_key = [] {
  struct secasvar sa = {};
  sa.refcnt = 1 << 30;
  return sa;
}();
// The id matches the one __wrap_tcp_keyauth_elem() writes through keyid, and
// SackBlocksFitTheOptionSpace looks for it on the wire.
struct keychain_elem g_elem = [] {
  struct keychain_elem e = {};
  e.id = 0x2a;
  return e;
}();
extern "C" void *__real_tcp_getkey(struct tcpcb *tp, const void *laddr, const void *faddr, uint16_t lport,
                                   uint16_t fport, int selector);
// Calls to tcp_getkey() land here through the linker's symbol wrapping, and __real_ reaches the
// kernel's function. The own key is given just for selector 1 and the port in g_keyed_port. That
// variable is in host order and fport in network order, hence the ntohs(). With g_keyed_port at 0
// the kernel's lookup answers alone.
extern "C" void *__wrap_tcp_getkey(struct tcpcb *tp, const void *laddr, const void *faddr, uint16_t lport,
                                   uint16_t fport, int selector) {
  if (g_keyed_port == 0 || ntohs(fport) != g_keyed_port || selector != 1)
    return __real_tcp_getkey(tp, laddr, faddr, lport, fport, selector);
  // The lookup also marks the connection: the flag and sig_sa are set on tp here, besides the key
  // being returned.
  tp->flags |= TCB_MD5SIG;
  // g_key is built without its key bytes, so they are attached before the pointer is handed out.
  g_key.key_auth = &g_key_bytes.k;
  tp->sig_sa = &g_key;
  return &g_key;
}

// A key-chain element valid now, when the case asks for one.
bool g_chain_key;
extern "C" void *__real_tcp_keyauth_elem(struct tcpcb *tp, uint8_t *keyid);
// Same wrapping as above. With g_chain_key false the kernel's own search runs, and
// KeyChainWithoutValidKeySendsNothing relies on it finding no key.
extern "C" void *__wrap_tcp_keyauth_elem(struct tcpcb *tp, uint8_t *keyid) {
  if (!g_chain_key) return __real_tcp_keyauth_elem(tp, keyid);
  *keyid = 0x2a;
  return &g_elem;
}

// This program starts no random source: the numbers are a plain sequence.
extern "C" uint32_t __wrap_halvern_arc4random() {
  // The first value is 0x1234 + 0x9e37 = 0xb06b. The state lives as long as the process, so the
  // numbers a case gets depend on the cases run before it. Compare with tp->iss, not with
  // constants.
  static uint32_t next = 0x1234;
  return next += 0x9e37;
}

namespace {

// kOwn becomes the table's primary address in SetUp(), and ConnectStartsTheHandshake expects it as
// the local address. kPeerNet is the /24 that covers kPeer.
const Bytes kOwn = {10, 84, 0, 1}, kPeer = {10, 84, 1, 9}, kPeerNet = {10, 84, 1, 0};
const Bytes kNear = {10, 84, 2, 7}, kNearNet = {10, 84, 2, 0};  // on an interface route
constexpr uint16_t kPort = 179;
constexpr uint32_t kPeerIss = 70000;
// Route type given to rt_add() for kNearNet. The kPeerNet route gets 0 there, and that difference
// is what separates "directly connected" from "routed" in the cases.
constexpr int kRtInterface = 7;
constexpr int kFilterRejected = 85;
constexpr int kEauth = 80;
// Bit looked for in the packet header's m_flags, not in the IP header.
// RetransmissionOfHighPrecedenceIsBumpedOnce tests it.
constexpr uint32_t kPktPriority = 0x200;

// Reads four bytes in network order, so results compare directly with the host-order sequence
// numbers of the tcpcb.
uint32_t get32(const uint8_t *p) { return static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]); }

// One segment as it reached the link.
struct segment {
  // ip holds the header with its IP options, so it is 24 bytes long when four option bytes are
  // present. opts holds the TCP options with their padding.
  Bytes ip, opts, data;
  uint32_t mflags = 0;
  bool tagged = false;  // carries a forwarding-engine tag
  // These two have a meaning only when tagged is true; otherwise they keep 0.
  uint32_t tag_table = 0, tag_ifl = 0;
  // The whole 16-bit field, flags and offset together: 0x4000 is DF with offset 0.
  uint16_t ipoff = 0;
  uint8_t tos = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t win = 0, urp = 0, sport = 0, dport = 0;
  bool sum_ok = false;
  // True when all bits of f are set, whatever else is set too. Cases that must rule out further
  // flags compare the flags field itself.
  bool has(uint8_t f) const { return (flags & f) == f; }
};

// Takes a packet apart by the lengths it states itself. p must start at the IP header and hold the
// packet in one piece, which record_output() ensures by copying the chain first. Multi-byte fields
// come out in host order.
segment parse(const Bytes &p, uint32_t mflags) {
  segment s;
  s.mflags = mflags;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24.
  size_t iphl = (p[0] & 0xf) * 4u;
  s.ip.assign(p.begin(), p.begin() + static_cast<long>(iphl));
  s.tos = p[1];
  s.ipoff = get16(&p[6]);
  const uint8_t *th = &p[iphl];
  // The TCP length has no field of its own. It is the IP total length less the IP header: 340 - 20
  // leaves 320 for header, options and data.
  size_t tcplen = get16(&p[2]) - iphl;
  // The data offset sits in the high nibble, again in words: 0x80 gives 8 * 4 = 32 bytes, of which
  // 12 are options.
  size_t thl = (th[12] >> 4) * 4u;
  s.sport = get16(th);
  s.dport = get16(th + 2);
  s.seq = get32(th + 4);
  s.ack = get32(th + 8);
  s.flags = th[13];
  s.win = get16(th + 14);
  s.urp = get16(th + 18);
  s.opts.assign(th + 20, th + thl);
  s.data.assign(th + thl, th + tcplen);
  // The TCP checksum also covers a pseudo-header: the source and destination addresses (bytes 12
  // to 19 of the IP header), a zero byte, the protocol number 6 and the TCP length.
  Bytes ph(&p[12], &p[20]);
  ph.insert(ph.end(), {0, 6, static_cast<uint8_t>(tcplen >> 8), static_cast<uint8_t>(tcplen)});
  ph.insert(ph.end(), th, th + tcplen);
  // The checksum field is summed with the rest, so a correct segment comes to 0.
  s.sum_ok = cksum(ph.data(), ph.size()) == 0;
  return s;
}

// Segments in the order they reached the link, refused ones included. The list is shared by all
// cases; SetUp() and established() empty it.
std::vector<segment> g_sent;
// It stays in force until changed, so a case that builds a further connection after a refusal has
// to put 0 back first.
int g_answer;  // what the link output returns
// Output routine of the next hop behind both test routes. It consumes the packet whatever it
// returns, so a refused segment is recorded and freed just like an accepted one. g_sent.size()
// therefore counts attempts, not deliveries.
int record_output(rnh_t *, struct mbuf *m, int) {
  Bytes b = mbt::bytes(m);
  // The packet header's length must agree with the sum over the chain; parse() alone would not
  // notice a difference.
  EXPECT_EQ(m->m_pkthdr.len, static_cast<int32_t>(b.size()));
  g_sent.push_back(parse(b, m->m_flags));
  // The tag belongs to the packet, so its values are copied before m_freem() below.
  if (const struct ip_pfe_tag *t = ip_pfe_tag_of(m)) {
    g_sent.back().tagged = true;
    g_sent.back().tag_table = t->pt_table_id;
    g_sent.back().tag_ifl = t->pt_in_ifl;
  }
  m_freem(m);
  return g_answer;
}

// Builds a packet of n bytes for pru_send(). The header buffer stays empty and the bytes follow in
// a chain from m_getm(), so the code under test also meets a leading buffer of length 0. With n =
// 0 the header buffer stands alone.
struct mbuf *data(size_t n, uint8_t fill = 0x5a) {
  struct mbuf *head = m_gethead(M_WAITOK, MT_DATA);
  head->m_len = 0;
  head->m_next = n > 0 ? m_getm(nullptr, static_cast<int>(n), M_WAITOK, MT_DATA) : nullptr;
  size_t left = n;
  for (struct mbuf *x = head->m_next; x != nullptr; x = x->m_next) {
    // Each buffer is filled to its free space and the last one takes the remainder, so the m_len
    // values add up to n.
    size_t take = std::min(left, static_cast<size_t>(m_trailingspace(x)));
    memset(mtod(x, uint8_t *), fill, take);
    x->m_len = static_cast<int32_t>(take);
    left -= take;
  }
  head->m_pkthdr.len = static_cast<int32_t>(n);
  return head;
}

// The port is given in host order and converted here. The address bytes are already in network
// order and are copied as they are.
sockaddr_in sin_of(const Bytes &a, uint16_t port) {
  sockaddr_in s{};
  // The BSD length byte, the size of a sockaddr_in. BindRefusesMulticastAndShortAddresses
  // overwrites it to provoke EINVAL.
  s.sin_len = 16;
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  memcpy(&s.sin_addr, a.data(), 4);
  return s;
}

// Fixture of both suites. It puts a local address and two /24 routes into the default internet
// table, both leading to record_output(), and keeps every socket from tcp_socket() so that
// TearDown() can abort and release it.
class tcp_base : public mbt::MbufTest {
 protected:
  // Runs once for each suite, and two suites use this class, so start() is called more than once
  // in a process.
  static void SetUpTestSuite() { inet_sockets::start(); }
  void SetUp() override {
    mbt::MbufTest::SetUp();
    t_ = rt_table_get(AF_INET_CODE, 0);
    ASSERT_NE(t_, nullptr);
    ASSERT_NE(t_->rtb_addr, nullptr);
    // The table's address is swapped for kOwn and the old one kept. TearDown() writes it back,
    // since the table outlives the case.
    saved_primary_ = inet_sockets::take_primary(t_, kOwn.data());
    rec_ = inet_sockets::next_hop(record_output);
    // The two routes share the next hop and differ in network and route type, so a case picks the
    // type just by choosing kPeer or kNear.
    routes_.push_back(rt_add(t_, 24, kPeerNet.data(), 0, RTT_USER, 0, 0, rec_, nullptr));
    routes_.push_back(rt_add(t_, 24, kNearNet.data(), 0, kRtInterface, 0, 0, rec_, nullptr));
    for (rtentry_t *rt : routes_) ASSERT_NE(rt, nullptr);
    // These globals keep what the previous case left. BufferShortageLeavesOneSegmentAndTheTimer,
    // for one, ends with g_answer still at ENOBUFS.
    g_sent.clear();
    g_answer = 0;
    g_keyed_port = 0;
    g_chain_key = false;
    tcpstat = {};
    // Port randomization is a kernel-wide setting, so it is saved here and restored in TearDown().
    saved_randomized_ = ipport_randomized;
    ipport_randomized = 0;
    // Set anew for each case: RetransmissionOfHighPrecedenceIsBumpedOnce ends with it at 0 and
    // does not restore it.
    ss_bump_retrans = 1;
  }
  void TearDown() override {
    // Sockets go first, while the routes and the recording next hop still exist: aborting an
    // established connection sends a reset through them. Those resets land in g_sent, which is why
    // it is cleared afterwards.
    for (struct socket *so : sockets_) close(so);
    g_sent.clear();
    ipport_randomized = saved_randomized_;
    for (rtentry_t *rt : routes_) rt_delete(t_, rt);
    reinterpret_cast<struct sockaddr_in *>(t_->rtb_addr)->sin_addr.s_addr = saved_primary_;
    mbt::MbufTest::TearDown();
  }
  // The socket is remembered for TearDown(), so cases do not close it themselves. On failure the
  // result is null after a recorded expectation.
  struct socket *tcp_socket() {
    struct socket *so = nullptr;
    EXPECT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 6, inet_sockets::cred(creds_), nullptr), 0);
    if (so != nullptr) sockets_.push_back(so);
    return so;
  }
  // Drops what is left of the connection, then the socket.
  static void close(struct socket *so) {
    // so_pcb is already null when the case itself disconnected or aborted the connection.
    if (so->so_pcb != nullptr) (void)so->so_proto->pr_usrreqs->pru_abort(so);
    // sorele() is entered with both locks held, the accept lock taken before the socket's, and it
    // releases them; hence no unlock follows.
    ACCEPT_LOCK();
    SOCK_LOCK(so);
    // Without a descriptor reference flagged as gone, dropping the last count would not free the
    // socket.
    so->so_state |= SS_NOFDREF;
    sorele(so);
  }
  // Null once the connection is gone, so a case may ask after a close.
  static struct tcpcb *tcb(struct socket *so) {
    auto *inp = static_cast<struct inpcb *>(so->so_pcb);
    return inp != nullptr ? intotcpcb(inp) : nullptr;
  }
  // The requests are called through the protocol switch, without the socket layer's own checks in
  // front of them.
  static struct pr_usrreqs *req(struct socket *so) { return so->so_proto->pr_usrreqs; }
  static int connect(struct socket *so, const Bytes &to, uint16_t port = kPort) {
    sockaddr_in s = sin_of(to, port);
    return req(so)->pru_connect(so, reinterpret_cast<sockaddr *>(&s), nullptr);
  }
  // The chain belongs to pru_send() from here on. No case frees it, not even when the request
  // fails.
  static int send(struct socket *so, size_t n, int flags = 0) {
    return req(so)->pru_send(so, flags, data(n), nullptr, nullptr, nullptr);
  }
  // A connection as input leaves it after the handshake, nothing in flight.
  struct socket *established(const Bytes &to = kPeer, uint32_t extra_flags = 0) {
    // The connection is opened for real, which sends a SYN and sets up the addresses, the route
    // and the timers. The fields are then written by hand, as if the peer had answered.
    struct socket *so = tcp_socket();
    struct tcpcb *tp = tcb(so);
    tp->flags |= extra_flags;
    EXPECT_EQ(connect(so, to), 0);
    tp->state = TCPS_ESTABLISHED;
    // The SYN takes one sequence number, so with it acknowledged the next byte goes at iss + 1.
    // Equal values mean nothing is outstanding, the idle state several cases start from.
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->iss + 1;
    tp->irs = kPeerIss;
    // The peer's SYN takes a number as well: 70000 received, 70001 expected next.
    tp->rcv_nxt = kPeerIss + 1;
    tp->rcv_adv = tp->rcv_nxt + TCP_MAXWIN;  // the window the SYN-ACK offered
    // Wide open, so that a case meets a send limit only where it sets one itself.
    tp->snd_wnd = 65535;
    tp->max_sndwnd = 65535;
    // Ends the round-trip measurement the SYN began.
    tp->rtttime = 0;
    // The SYN armed both timers. Left running, they would spoil the cases that check which timer
    // the output code arms.
    callout_stop(tp->keep_timer);
    callout_stop(tp->rexmt_timer);
    soisconnected(so);
    // Idle time counts from here; IdleConnectionRestartsWithOneOrFourSegments moves ticks on from
    // this point.
    tp->rcvtime = static_cast<uint32_t>(ticks);
    // Forgets the SYN and its counts. Since tcpstat starts over here, counters of an earlier
    // connection must be checked before another one is made.
    g_sent.clear();
    tcpstat = {};
    return so;
  }

  struct rtb *t_ = nullptr;
  uint32_t saved_primary_ = 0;
  int saved_randomized_ = 0;
  rnh_t *rec_ = nullptr;
  std::vector<rtentry_t *> routes_;
  std::vector<struct socket *> sockets_;
  // A deque, because its elements keep their addresses while it grows at the end; a vector could
  // move credentials that sockets still refer to.
  std::deque<ucred> creds_;
};

using tcp_output = tcp_base;
using tcp_usrreq = tcp_base;

// The options of a segment as (kind, bytes) records, NOPs and padding kept.
struct option {
  uint8_t kind;
  Bytes body;
};
// Kinds 0 and 1 are single bytes. The others carry a length byte that counts kind and length too:
// 2, 4, hi, lo becomes kind 2 with a two-byte body, and i moves on by 4. Parsing goes on past kind
// 0, so padding shows up in the result. The lengths must be well formed, at least 2.
std::vector<option> options_of(const Bytes &o) {
  std::vector<option> out;
  for (size_t i = 0; i < o.size();) {
    if (o[i] <= 1) {
      out.push_back({o[i], {}});
      i++;
      continue;
    }
    out.push_back({o[i], Bytes(o.begin() + static_cast<long>(i) + 2, o.begin() + static_cast<long>(i + o[i + 1]))});
    i += o[i + 1];
  }
  return out;
}
std::vector<uint8_t> kinds(const Bytes &o) {
  std::vector<uint8_t> k;
  for (const option &x : options_of(o)) k.push_back(x.kind);
  return k;
}
// The pointer goes into v, so callers keep the result of options_of() in a variable for as long as
// they use it. The first match wins.
const option *find(const std::vector<option> &v, uint8_t kind) {
  for (const option &x : v)
    if (x.kind == kind) return &x;
  return nullptr;
}

// ---- output: handshake segments and their options ----

TEST_F(tcp_output, SynCarriesItsOptions) {
  struct row {
    const char *what;
    // Bits to set in and to clear from tp->flags before the open. The rows that clear a request
    // bit show that a fresh connection asks for scaling and timestamps by itself.
    uint32_t flags_on, flags_off;
    uint16_t adv_mss;
    std::vector<uint8_t> kinds;
    int mss;  // -1: the advertised default
  } rows[] = {
      {"scale and timestamps", 0, 0, 0, {2, 1, 3, 1, 1, 8, 4, 0, 0}, -1},
      {"no scale", 0, TCB_REQ_SCALE, 0, {2, 1, 1, 8, 4, 0, 0}, -1},
      {"no timestamps", 0, TCB_REQ_TSTMP, 0, {2, 1, 3, 4, 0, 0}, -1},
      {"adv_mss 1400", 0, 0, 1400, {2, 1, 3, 1, 1, 8, 4, 0, 0}, 1400},
      {"adv_mss 0xFFFF asks the table", 0, 0, 0xFFFF, {2, 1, 3, 1, 1, 8, 4, 0, 0}, -1},
      {"NOOPT", TCB_NOOPT, 0, 1400, {}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    // Moves the clock between rows, so a timestamp left from an earlier row would not match.
    ticks += 7;
    struct socket *so = tcp_socket();
    struct tcpcb *tp = tcb(so);
    tp->flags = (tp->flags | r.flags_on) & ~r.flags_off;
    tp->adv_mss = r.adv_mss;
    ASSERT_EQ(connect(so, kPeer), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    const segment &s = g_sent[0];
    EXPECT_EQ(s.flags, TH_SYN);
    EXPECT_TRUE(s.sum_ok);
    EXPECT_EQ(s.seq, tp->iss);
    EXPECT_EQ(s.dport, kPort);
    // The header length counts words, so the options must fill whole ones. First row: 4 for the
    // MSS, 1 + 3 for the scale, 1 + 1 + 10 for the timestamps, 2 for SACK-permitted and 2 of
    // padding make 24. Without timestamps it is 4 + 1 + 3 + 2 + 2 = 12.
    EXPECT_EQ(s.opts.size() % 4, 0u);
    EXPECT_EQ(kinds(s.opts), r.kinds);
    EXPECT_TRUE(s.data.empty());
    auto opts = options_of(s.opts);
    // The NOOPT row has no MSS option to find, so its mss value is never compared.
    if (const option *mss = find(opts, 2)) EXPECT_EQ(get16(mss->body.data()), r.mss < 0 ? tcp_mssopt(tp) : r.mss);
    if (const option *ws = find(opts, 3)) EXPECT_EQ(ws->body, Bytes{1}) << "scale for a 64 KiB receive buffer";
    if (const option *ts = find(opts, 8)) {
      EXPECT_EQ(get32(ts->body.data()), static_cast<uint32_t>(ticks));
      // The echo field is 0, as the peer has sent no timestamp yet.
      EXPECT_EQ(get32(ts->body.data() + 4), 0u);
    }
    // The SYN counts as one number, sent and not yet acknowledged.
    EXPECT_EQ(tp->snd_nxt, tp->iss + 1);
    EXPECT_EQ(tp->snd_max, tp->iss + 1);
    EXPECT_TRUE(callout_active(tp->rexmt_timer));
    EXPECT_EQ(tcpstat.control_sent, 1u);
    EXPECT_EQ(tcpstat.segs_timed, 1u);
    // Each row opens a connection of its own and expects counts of 1.
    tcpstat = {};
  }
}

// Sending with an address on an unconnected socket opens the connection. The 100 bytes ride on the
// SYN unless TCB_NOOPT is set, in which case the SYN goes out bare.
TEST_F(tcp_output, NooptSynTakesNoDataWhileOthersDo) {
  for (bool noopt : {false, true}) {
    SCOPED_TRACE(noopt ? "NOOPT" : "options");
    g_sent.clear();
    struct socket *so = tcp_socket();
    if (noopt) tcb(so)->flags |= TCB_NOOPT;
    sockaddr_in to = sin_of(kPeer, kPort);
    ASSERT_EQ(req(so)->pru_send(so, 0, data(100), reinterpret_cast<sockaddr *>(&to), nullptr, nullptr), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_TRUE(g_sent[0].has(TH_SYN));
    EXPECT_EQ(g_sent[0].data.size(), noopt ? 0u : 100u);
    EXPECT_EQ(g_sent[0].opts.empty(), noopt);
    EXPECT_EQ(tcb(so)->snd_wnd, 4096u) << "the window of an open by send";
  }
}

// Calls the tagging function directly on an empty packet. A tag is expected in the two SYN states
// when a table or an interface is bound. Table 0 and PCB_ANY_TABLE do not count as bound, so
// {SYN_RECEIVED, 0, 42} is tagged for its interface alone.
TEST_F(tcp_output, HandshakeSegmentIsTaggedForTheEngine) {
  struct socket *so = tcp_socket();
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  struct tcpcb *tp = tcb(so);
  struct row {
    int state;
    uint16_t table;
    uint32_t ifl;
    bool tagged;
  } rows[] = {
      {TCPS_SYN_SENT, 5, 0, true},        {TCPS_SYN_RECEIVED, 0, 42, true}, {TCPS_SYN_SENT, 7, 43, true},
      {TCPS_SYN_SENT, PCB_ANY_TABLE, 0, false}, {TCPS_ESTABLISHED, 5, 42, false}, {TCPS_SYN_SENT, 0, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "state " << r.state << " table " << r.table << " ifl " << r.ifl);
    tp->state = r.state;
    inp->table_index = r.table;
    inp->bound_ifl = r.ifl;
    struct mbuf *m = m_gethead(M_WAITOK, MT_HEADER);
    EXPECT_EQ(tcp_parse_mtag(tp, m), 0);
    struct ip_pfe_tag *t = ip_pfe_tag_of(m);
    ASSERT_EQ(t != nullptr, r.tagged);
    if (t != nullptr) {
      EXPECT_EQ(t->pt_magic, PFE_TAG_OUT);
      EXPECT_EQ(t->pt_ext_len, 0);
      // An unbound interface, 0 in the PCB, is written to the tag as PFE_TAG_NO_IFL and not as 0.
      EXPECT_EQ(t->pt_in_ifl, r.ifl != 0 ? r.ifl : PFE_TAG_NO_IFL);
      EXPECT_EQ(t->pt_out_ifl, PFE_TAG_NO_IFL);
      EXPECT_EQ(t->pt_table_id, r.table);
      // Joined by OR, the four fields give 0 only if each of them is 0.
      EXPECT_EQ(t->pt_word16 | t->pt_word20 | t->pt_word24 | t->pt_ip_len, 0u);
    }
    m_freem(m);
  }
  // The socket was never opened, so the hand-written state and bindings are taken back before
  // TearDown() aborts it.
  inp->table_index = 0;
  inp->bound_ifl = 0;
  tp->state = TCPS_CLOSED;
}

TEST_F(tcp_output, TheProductHookTagsOnlyHandshakeSegments) {
  // The hook is global and would act on later cases. It is cleared as soon as the three segments
  // are out, before the assertion on their number, which would leave the function on failure.
  tcp_platform_dependent = tcp_parse_mtag;
  struct socket *so = tcp_socket();
  struct tcpcb *tp = tcb(so);
  ASSERT_EQ(connect(so, kPeer), 0);
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  // Bound after the first SYN, so only the repeated one can carry the tag.
  inp->bound_ifl = 42;
  tp->snd_nxt = tp->snd_una;  // the SYN again
  // The leading :: is needed: inside this namespace tcp_output names the fixture, not the kernel's
  // function.
  EXPECT_EQ(::tcp_output(tp), 0);
  tp->state = TCPS_ESTABLISHED;
  // Treats the SYN as acknowledged, so the next call has just the requested ACK to send.
  tp->snd_una = tp->snd_nxt;
  tp->flags |= TCB_ACKNOW;
  EXPECT_EQ(::tcp_output(tp), 0);
  tcp_platform_dependent = nullptr;
  inp->bound_ifl = 0;
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_FALSE(g_sent[0].tagged) << "no table and no unit bound";
  EXPECT_TRUE(g_sent[1].tagged);
  EXPECT_EQ(g_sent[1].tag_ifl, 42u);
  EXPECT_EQ(g_sent[1].tag_table, 0u);
  EXPECT_FALSE(g_sent[2].tagged) << "ESTABLISHED sends no SYN";
}

// ---- output: data, windows and timers ----

TEST_F(tcp_output, IdleConnectionRestartsWithOneOrFourSegments) {
  // The congestion window allows 100 segments and 10 are queued. After rxtcur idle ticks the
  // window is cut to 4 segments on the interface route and to 1 on the routed path, and exactly
  // that many leave.
  for (const Bytes &to : {kPeer, kNear}) {
    bool near = to == kNear;
    SCOPED_TRACE(near ? "directly connected" : "routed");
    struct socket *so = established(to);
    struct tcpcb *tp = tcb(so);
    tp->snd_cwnd = 100 * tp->maxseg;
    ticks += tp->rxtcur;
    ASSERT_EQ(send(so, 10 * tp->maxseg), 0);
    size_t want = near ? 4 : 1;
    ASSERT_EQ(g_sent.size(), want);
    EXPECT_EQ(tp->snd_cwnd, want * tp->maxseg);
    for (const segment &s : g_sent) EXPECT_EQ(s.data.size(), tp->maxseg);
    EXPECT_EQ(tp->snd_max, tp->snd_una + want * tp->maxseg);
    EXPECT_EQ(tcpstat.data_segs_sent, want);
  }
  // Not idle long enough: the window stays.
  struct socket *so = established();
  struct tcpcb *tp = tcb(so);
  tp->snd_cwnd = 3 * tp->maxseg;
  // One tick short of the limit: the window of 3 segments is kept and used up.
  ticks += tp->rxtcur - 1;
  ASSERT_EQ(send(so, 10 * tp->maxseg), 0);
  EXPECT_EQ(g_sent.size(), 3u);
}

TEST_F(tcp_output, SegmentFieldsFollowTheConnection) {
  struct socket *so = established(kPeer, 0);
  struct tcpcb *tp = tcb(so);
  // Timestamps go on a non-SYN segment once the peer has sent one; ts_recent is the value to echo.
  tp->flags |= TCB_RCVD_TSTMP;
  tp->ts_recent = 0x01020304;
  tp->rcv_scale = 2;
  ticks += 3;
  ASSERT_EQ(send(so, 300), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  const segment &s = g_sent[0];
  EXPECT_TRUE(s.sum_ok);
  // PUSH is set as this segment empties the send buffer.
  EXPECT_EQ(s.flags, TH_ACK | TH_PUSH);
  EXPECT_EQ(s.seq, tp->iss + 1);
  EXPECT_EQ(s.ack, kPeerIss + 1);
  EXPECT_EQ(s.win, 65536 >> 2) << "the free receive space, scaled";
  EXPECT_EQ(s.ipoff, 0x4000) << "DF: path MTU discovery over a route with metrics";
  EXPECT_EQ(s.data.size(), 300u);
  EXPECT_EQ(s.data[0], 0x5a);
  auto opts = options_of(s.opts);
  ASSERT_EQ(kinds(s.opts), (std::vector<uint8_t>{1, 1, 8}));
  EXPECT_EQ(get32(opts[2].body.data()), static_cast<uint32_t>(ticks));
  EXPECT_EQ(get32(opts[2].body.data() + 4), 0x01020304u);
  // The right edge is what the peer can compute: field 16384 shifted back by 2 gives 65536, added
  // to 70001.
  EXPECT_EQ(tp->rcv_adv, kPeerIss + 1 + 65536);
  EXPECT_EQ(tp->last_ack_sent, kPeerIss + 1);
  EXPECT_EQ(tcpstat.data_bytes_sent, 300u);
  EXPECT_TRUE(callout_active(tp->rexmt_timer));

  // A delayed ACK goes as a bare ACK at snd_max; the timer is stopped.
  g_sent.clear();
  tp->flags |= TCB_ACKNOW | TCB_DELACK;
  // Arms the timer just so that its stopping can be seen; the callback only fills the argument.
  callout_reset(tp->delack_timer, 100, tcp_timer_rexmt, tp);
  ASSERT_EQ(::tcp_output(tp), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].flags, TH_ACK);
  // The 300 bytes are still unacknowledged, so the bare ACK carries the number after them, iss +
  // 301.
  EXPECT_EQ(g_sent[0].seq, tp->snd_max);
  EXPECT_TRUE(g_sent[0].data.empty());
  EXPECT_EQ(tp->flags & (TCB_ACKNOW | TCB_DELACK), 0u);
  EXPECT_FALSE(callout_pending(tp->delack_timer));
  EXPECT_EQ(tcpstat.acks_sent, 1u);
}

TEST_F(tcp_output, MoreToComeHoldsASmallSegmentUntilTheLastSend) {
  struct socket *so = established();
  struct tcpcb *tp = tcb(so);
  // The connection is idle, so without the flag these 100 bytes would leave at once.
  ASSERT_EQ(send(so, 100, PRUS_MORETOCOME), 0);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_NE(tp->flags & TCB_LASTIDLE, 0u) << "still idle for the next send";
  EXPECT_EQ(tp->flags & TCB_MORETOCOME, 0u);
  EXPECT_TRUE(callout_active(tp->persist_timer)) << "data waits: something must come back to it";
  ASSERT_EQ(send(so, 100), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  // Both sends leave as one segment, 100 + 100 bytes.
  EXPECT_EQ(g_sent[0].data.size(), 200u);
  EXPECT_EQ(tp->flags & TCB_LASTIDLE, 0u);
  EXPECT_FALSE(callout_active(tp->persist_timer));
  EXPECT_TRUE(callout_active(tp->rexmt_timer));
  // Not idle now: a small segment waits for the outstanding data (Nagle).
  ASSERT_EQ(send(so, 10), 0);
  EXPECT_EQ(g_sent.size(), 1u);
}

TEST_F(tcp_output, ZeroWindowArmsPersistAndProbesOneByte) {
  struct socket *so = established();
  struct tcpcb *tp = tcb(so);
  tp->snd_wnd = 0;
  ASSERT_EQ(send(so, 50), 0);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_TRUE(callout_active(tp->persist_timer));
  EXPECT_FALSE(callout_active(tp->rexmt_timer));
  EXPECT_EQ(tp->rxtshift, 1) << "the persist back-off moved on";

  // The probe: one byte at snd_una, snd_nxt left in place even when the
  // link refuses it.
  for (int answer : {0, ENOBUFS}) {
    SCOPED_TRACE(answer);
    g_sent.clear();
    g_answer = answer;
    uint32_t nxt = tp->snd_nxt;
    // The caller sets and clears the flag around the call, as the output code does not clear it
    // here.
    tp->flags |= TCB_FORCEDATA;
    EXPECT_EQ(::tcp_output(tp), 0);
    tp->flags &= ~TCB_FORCEDATA;
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].data.size(), 1u);
    EXPECT_EQ(g_sent[0].seq, tp->snd_una);
    EXPECT_EQ(tp->snd_nxt, nxt);
    // snd_max counts the probed byte even though snd_nxt does not. The second probe repeats the
    // same byte, so the value does not grow further.
    EXPECT_EQ(tp->snd_max, tp->snd_una + 1);
    EXPECT_TRUE(callout_active(tp->persist_timer));
  }
  // Refused probes are counted too. This must stay ahead of the next established(), which zeroes
  // tcpstat.
  EXPECT_EQ(tcpstat.window_probes_sent, 2u);

  // Outstanding data and the window closes: retransmission stops, snd_nxt
  // falls back and persist takes over.
  g_answer = 0;
  struct socket *so2 = established();
  struct tcpcb *tp2 = tcb(so2);
  ASSERT_EQ(send(so2, 100), 0);
  ASSERT_TRUE(callout_active(tp2->rexmt_timer));
  tp2->snd_wnd = 0;
  // A value left by retransmissions. The result of 1 below shows that the back-off restarts from 0
  // and moves one step, instead of going on to 4.
  tp2->rxtshift = 3;
  g_sent.clear();
  ASSERT_EQ(::tcp_output(tp2), 0);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_FALSE(callout_active(tp2->rexmt_timer));
  EXPECT_TRUE(callout_active(tp2->persist_timer));
  EXPECT_EQ(tp2->snd_nxt, tp2->snd_una);
  EXPECT_EQ(tp2->rxtshift, 1);
}

// The precedence is the top three bits of the TOS byte: 0xC0 is 6, 0xE0 is 7, 0xB8 is 5. The first
// two are marked, the third is not, and with the setting at 0 none is.
TEST_F(tcp_output, RetransmissionOfHighPrecedenceIsBumpedOnce) {
  struct row {
    int bump;
    uint8_t tos;
    bool marked;
  } rows[] = {{1, 0xC0, true}, {1, 0xE0, true}, {1, 0xB8, false}, {0, 0xC0, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "bump " << r.bump << " tos " << int{r.tos});
    ss_bump_retrans = r.bump;
    struct socket *so = established();
    struct tcpcb *tp = tcb(so);
    static_cast<struct inpcb *>(so->so_pcb)->tos = r.tos;
    ASSERT_EQ(send(so, 200), 0);
    // What the retransmit timer leaves: back to snd_una, the bump asked.
    tp->snd_nxt = tp->snd_una;
    // The bump is asked for once. The second call below repeats the data without asking and must
    // go unmarked.
    tp->flags |= TCB_REXMT_BUMP | TCB_ACKNOW;
    g_sent.clear();
    ASSERT_EQ(::tcp_output(tp), 0);
    tp->snd_nxt = tp->snd_una;
    tp->flags |= TCB_ACKNOW;
    ASSERT_EQ(::tcp_output(tp), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    // The TOS byte on the wire is unchanged; the mark is carried in the packet's flags alone.
    EXPECT_EQ(g_sent[0].tos, r.tos);
    EXPECT_EQ((g_sent[0].mflags & kPktPriority) != 0, r.marked);
    EXPECT_EQ(g_sent[1].mflags & kPktPriority, 0u) << "only once";
    EXPECT_EQ(tp->flags & TCB_REXMT_BUMP, 0u);
    EXPECT_EQ(tcpstat.rexmt_segs, 2u);
    // The same 200 bytes twice. The counters start at 0 in each row, as established() resets them.
    EXPECT_EQ(tcpstat.rexmt_bytes, 400u);
  }
}

// ---- output: what the link's answers leave ----

TEST_F(tcp_output, BufferShortageLeavesOneSegmentAndTheTimer) {
  struct socket *so = established();
  struct tcpcb *tp = tcb(so);
  // Room for three segments, so it is the refusal and not the window that stops the output after
  // one.
  tp->snd_cwnd = 10 * tp->maxseg;
  g_answer = ENOBUFS;
  // The caller sees success: the data stays in the send buffer, and the retransmit timer will try
  // again.
  ASSERT_EQ(send(so, 3 * tp->maxseg), 0);
  EXPECT_EQ(g_sent.size(), 1u) << "the first refusal ends the call";
  EXPECT_EQ(tp->snd_cwnd, tp->maxseg);
  EXPECT_TRUE(callout_active(tp->rexmt_timer));
  EXPECT_EQ(tp->snd_nxt, tp->snd_una) << "the segment's advance is undone";
  EXPECT_EQ(tcpstat.segs_sent, 0u);
}

TEST_F(tcp_output, NoHeaderBufferLeavesOneSegmentAndTheTimer) {
  struct socket *so = established();
  struct tcpcb *tp = tcb(so);
  // A closed window lets the bytes into the send buffer without a segment. That way the buffers of
  // data() are allocated before the failure is armed.
  tp->snd_wnd = 0;
  ASSERT_EQ(send(so, 100), 0);
  // The closed window armed the persist timer. It is stopped before the window reopens, so the
  // retransmit timer can take its place.
  callout_stop(tp->persist_timer);
  tp->snd_wnd = 65535;
  tp->snd_cwnd = 10 * tp->maxseg;
  mbt::fail_zone_nth(1);  // the segment's header buffer (a socket without IPsec probes no header size)
  EXPECT_EQ(::tcp_output(tp), 0);
  // Disarmed at once, or a later allocation could be made to fail.
  mbt::fail_zone_nth(0);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(tp->snd_cwnd, tp->maxseg);
  EXPECT_TRUE(callout_active(tp->rexmt_timer));
  EXPECT_EQ(tp->snd_nxt, tp->snd_una);
  EXPECT_EQ(tcpstat.data_segs_sent, 0u);
}

// With a 65536-byte buffer, all free: unscaled the field is capped at 65535, with scale 2 it is
// 65536 >> 2 = 16384. With 65436 bytes held 100 are free, less than a quarter (16384) and than a
// segment, so 0 is offered. If 3000 had been offered already, 3000 stays, since a window must not
// shrink.
TEST_F(tcp_output, AdvertisedWindow) {
  struct row {
    const char *what;
    u_int held;        // bytes in the receive buffer
    uint32_t offered;  // window already advertised beyond rcv_nxt
    uint8_t scale;
    uint16_t field;
    bool zero_sent;
  } rows[] = {
      {"all free", 0, 0, 0, 65535, false},
      {"all free, scaled", 0, 0, 2, 16384, false},
      {"below a quarter and a segment", 65436, 0, 0, 0, true},
      {"never below what was offered", 65436, 3000, 0, 3000, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    struct socket *so = established();
    struct tcpcb *tp = tcb(so);
    tp->rcv_scale = r.scale;
    tp->rcv_adv = tp->rcv_nxt + r.offered;
    tp->flags |= TCB_ACKNOW;
    // Only the count is set, with no buffers behind it, so it goes back to 0 right after the call,
    // before anything walks or drains the buffer.
    so->so_rcv.sb_cc = r.held;
    EXPECT_EQ(::tcp_output(tp), 0);
    so->so_rcv.sb_cc = 0;
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].win, r.field);
    EXPECT_EQ((tp->flags & TCB_RXWIN0SENT) != 0, r.zero_sent);
  }
}

TEST_F(tcp_output, PathMtuChangeReevaluatesTheSegmentSize) {
  struct socket *so = established();
  struct tcpcb *tp = tcb(so);
  tcp_set_maxseg(tp, 0);
  uint32_t computed = tp->maxseg;
  // Makes the size too large by 100, so the recomputation after EMSGSIZE changes it and the
  // segment is tried again. The link refuses that one as well, but the size now stays the same,
  // and this ends the retries.
  tp->maxseg = computed + 100;
  g_answer = EMSGSIZE;
  ASSERT_EQ(send(so, 100), 0);
  EXPECT_EQ(tp->maxseg, computed);
  EXPECT_EQ(tcpstat.mtu_resends, 1u);
  EXPECT_EQ(g_sent.size(), 2u) << "sent, refused, sent again once the size changed";
  EXPECT_EQ(tp->snd_nxt, tp->snd_una);
}

// Before the handshake completes, these errors reach the caller. Afterwards a filter's refusal is
// only counted, and EHOSTUNREACH and ENETDOWN are kept in softerror while the call returns 0.
// EACCES is returned even then.
TEST_F(tcp_output, ErrorsBeforeAndAfterTheHandshake) {
  struct row {
    int answer;
    bool established;
    int returned;
    int softerror;
    uint32_t rejects;
  } rows[] = {
      {kFilterRejected, false, kFilterRejected, 0, 0}, {kFilterRejected, true, 0, 0, 1},
      {EHOSTUNREACH, false, EHOSTUNREACH, 0, 0},       {EHOSTUNREACH, true, 0, EHOSTUNREACH, 0},
      {ENETDOWN, true, 0, ENETDOWN, 0},                {EACCES, true, EACCES, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "answer " << r.answer << (r.established ? " established" : " SYN"));
    // The SYN rows do not go through established(), so the counters are reset here.
    tcpstat = {};
    int got;
    struct tcpcb *tp;
    if (r.established) {
      struct socket *so = established();
      tp = tcb(so);
      g_answer = r.answer;
      got = send(so, 10);
    } else {
      struct socket *so = tcp_socket();
      tp = tcb(so);
      g_answer = r.answer;
      got = connect(so, kPeer);
      EXPECT_EQ(tp->snd_nxt, tp->iss + 1) << "a SYN's advance stays";
    }
    // Put back before the next row, whose connection must get its SYN out.
    g_answer = 0;
    EXPECT_EQ(got, r.returned);
    EXPECT_EQ(tp->softerror, r.softerror);
    EXPECT_EQ(tcpstat.filter_rejects, r.rejects);
  }
}

TEST_F(tcp_output, DontRouteSendsOnlyOnInterfaceRoutes) {
  for (const Bytes &to : {kNear, kPeer}) {
    bool near = to == kNear;
    SCOPED_TRACE(near ? "interface route" : "routed");
    struct socket *so = established(to);
    struct tcpcb *tp = tcb(so);
    // Set after the open, so the option acts on the data segment alone.
    so->so_options |= SO_DONTROUTE;
    // The send succeeds in both cases; on the routed path the failure shows only in softerror.
    EXPECT_EQ(send(so, 20), 0);
    EXPECT_EQ(g_sent.size(), near ? 1u : 0u);
    EXPECT_EQ(tp->softerror, near ? 0 : EHOSTUNREACH);
    so->so_options &= ~SO_DONTROUTE;
  }
}

// TCP options have 40 bytes. Two NOPs, kind, length and 8 bytes a block: 4 + 4 * 8 = 36, so four
// of six blocks go. With 12 bytes of timestamps three fit: 12 + 4 + 24 = 40. With 4 more for the
// key-chain option two fit: 12 + 4 + 4 + 16 = 36, and a third would make 44.
TEST_F(tcp_output, SackBlocksFitTheOptionSpace) {
  struct row {
    bool timestamps;
    bool chain;  // a key-chain option without MAC bytes: 4 option bytes
    int held;
    int sent;
    std::vector<uint8_t> lead;  // kinds before the SACK option
    size_t total;
  } rows[] = {
      {false, false, 1, 1, {1, 1}, 12},           {false, false, 6, 4, {1, 1}, 36},
      {true, false, 2, 2, {1, 1, 8, 1, 1}, 32},   {true, false, 6, 3, {1, 1, 8, 1, 1}, 40},
      {true, true, 6, 2, {1, 1, 8, 1, 101, 1, 1}, 36},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "timestamps " << r.timestamps << " chain " << r.chain << " blocks " << r.held);
    struct socket *so = established();
    struct tcpcb *tp = tcb(so);
    tp->sack_enable = 1;
    tp->flags |= TCB_SACK_PERMIT | TCB_ACKNOW;
    if (r.timestamps) tp->flags |= TCB_RCVD_TSTMP;
    if (r.chain) tp->flags |= TCB_KEYAUTH;
    g_chain_key = r.chain;
    tp->rcv_numsacks = r.held;
    // Blocks of 500 bytes with gaps between them: the first is 71000 to 71500, the second 72000 to
    // 72500.
    for (int i = 0; i < r.held; i++) tp->sackblks[i] = {kPeerIss + 1000u * (i + 1), kPeerIss + 1000u * (i + 1) + 500};
    ASSERT_EQ(::tcp_output(tp), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    const Bytes &o = g_sent[0].opts;
    EXPECT_EQ(o.size(), r.total);
    std::vector<uint8_t> want = r.lead;
    want.push_back(5);
    EXPECT_EQ(kinds(o), want);
    std::vector<option> opts = options_of(o);
    const option *sack = find(opts, 5);
    ASSERT_NE(sack, nullptr);
    ASSERT_EQ(sack->body.size(), 8u * r.sent);
    for (int i = 0; i < r.sent; i++) {
      // The blocks leave in the order of the table, from its first entry; those that do not fit
      // are dropped from the end.
      EXPECT_EQ(get32(&sack->body[8 * i]), tp->sackblks[i].start);
      EXPECT_EQ(get32(&sack->body[8 * i + 4]), tp->sackblks[i].end);
    }
    EXPECT_EQ(tcpstat.sack_options_sent, 1u);
    if (const option *chain = find(opts, 101)) EXPECT_EQ(chain->body, Bytes{0x2a}) << "the key id, no MAC";
    tp->sack_enable = 0;
    // Taken back so that the reset sent by TearDown() needs no key.
    tp->flags &= ~TCB_KEYAUTH;
    tcpstat = {};
  }
}

TEST_F(tcp_output, IpOptionsTakeTheirRoomAndClearDf) {
  struct socket *so = established();
  struct tcpcb *tp = tcb(so);
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  struct mbuf *opts = m_getone(M_WAITOK, MT_DATA);
  // The saved record: four option bytes (NOPs), no source route.
  const uint16_t head[2] = {4, 0};
  // Two 16-bit values come before the options themselves, so m_len is 4 + 4 = 8.
  memcpy(mtod(opts, uint8_t *), head, sizeof head);
  memset(mtod(opts, uint8_t *) + sizeof head, 1, 4);
  opts->m_len = 8;
  // The PCB owns the buffer from here on; the case does not free it.
  inp->ip_options = opts;
  // More than one segment of window, so that the remaining 4 bytes can follow in the same call.
  tp->snd_cwnd = 4 * tp->maxseg;
  ASSERT_EQ(send(so, tp->maxseg), 0);
  ASSERT_EQ(g_sent.size(), 2u) << "the options' bytes push the segment's tail into a second one";
  EXPECT_EQ(g_sent[0].data.size(), tp->maxopd - 4);
  EXPECT_EQ(g_sent[1].data.size(), 4u);
  for (const segment &s : g_sent) {
    // 20 bytes of fixed header and the 4 option bytes.
    EXPECT_EQ(s.ip.size(), 24u);
    EXPECT_EQ(Bytes(s.ip.begin() + 20, s.ip.end()), (Bytes{1, 1, 1, 1}));
    EXPECT_EQ(s.ipoff, 0) << "no DF with IP options";
    EXPECT_TRUE(s.sum_ok);
  }
}

// g_chain_key is false, so the lookup goes to the kernel, which finds no key. The call then fails
// before a segment is built.
TEST_F(tcp_output, KeyChainWithoutValidKeySendsNothing) {
  struct socket *so = established();
  struct tcpcb *tp = tcb(so);
  tp->flags |= TCB_KEYAUTH | TCB_ACKNOW;
  EXPECT_EQ(::tcp_output(tp), kEauth);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(tcpstat.auth_no_key, 1u);
  // Cleared so that the reset sent when the socket is closed is not held back for the same reason.
  tp->flags &= ~TCB_KEYAUTH;
}

// ---- requests ----

TEST_F(tcp_usrreq, AttachMakesAClosedConnection) {
  struct socket *so = tcp_socket();
  struct tcpcb *tp = tcb(so);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(tp->state, TCPS_CLOSED);
  EXPECT_EQ(so->so_snd.sb_hiwat, static_cast<u_int>(tcp_sendspace));
  EXPECT_EQ(so->so_rcv.sb_hiwat, static_cast<u_int>(tcp_recvspace));
  EXPECT_NE(static_cast<struct inpcb *>(so->so_pcb)->version & PCBV_IPV4, 0);
  // A second attach must fail and leave the existing connection in place, as the next line checks.
  EXPECT_EQ(req(so)->pru_attach(so, 6, nullptr), EISCONN);
  EXPECT_EQ(tcb(so), tp);
}

TEST_F(tcp_usrreq, BindRefusesMulticastAndShortAddresses) {
  struct row {
    Bytes addr;
    uint8_t len;
    int error;
  } rows[] = {{{224, 0, 0, 5}, 16, EAFNOSUPPORT}, {{0, 0, 0, 0}, 8, EINVAL}, {{0, 0, 0, 0}, 16, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << int{r.addr[0]} << " length " << int{r.len});
    struct socket *so = tcp_socket();
    sockaddr_in s = sin_of(r.addr, 2000);
    s.sin_len = r.len;
    EXPECT_EQ(req(so)->pru_bind(so, reinterpret_cast<sockaddr *>(&s), nullptr), r.error);
    // A refused bind leaves the port at 0.
    EXPECT_EQ(static_cast<struct inpcb *>(so->so_pcb)->local_port, r.error == 0 ? htons(2000) : 0);
  }
  struct socket *so = tcp_socket();
  sockaddr_in s = sin_of({224, 0, 0, 5}, kPort);
  EXPECT_EQ(req(so)->pru_connect(so, reinterpret_cast<sockaddr *>(&s), nullptr), EAFNOSUPPORT);
  EXPECT_TRUE(g_sent.empty());
}

// An IPv6 TCP socket: its address checks, and mapped addresses handed to
// IPv4 (refused on an IPv6-only socket) with the socket's hop limit.
TEST_F(tcp_usrreq, Ipv6SocketsCheckTheirAddressesAndHandMappedOnesToIpv4) {
  // The port is in host order. The default length, 28, is the size of a sockaddr_in6.
  auto sin6 = [](const uint8_t *a, uint16_t port, uint8_t len = 28) {
    sockaddr_in6 s{};
    s.sin6_len = len;
    s.sin6_family = AF_INET6_CODE;
    s.sin6_port = htons(port);
    memcpy(&s.sin6_addr, a, 16);
    return s;
  };
  // A mapped address has ten zero bytes, two of 0xff and then the four IPv4 bytes.
  auto mapped = [](const Bytes &v4) {
    std::vector<uint8_t> a(16, 0);
    a[10] = a[11] = 0xff;
    memcpy(&a[12], v4.data(), 4);
    return a;
  };
  // The IPv6 domain, as start-up registers it on a system with IPv6.
  if (rt_table_get(IF_AF_INET6, 0) == nullptr) net_add_domain(&inet6domain);
  auto make6 = [&]() {
    struct socket *so = nullptr;
    EXPECT_EQ(socreate(AF_INET6, &so, SOCK_STREAM, 6, inet_sockets::cred(creds_), nullptr), 0);
    if (so != nullptr) sockets_.push_back(so);
    return so;
  };
  const uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct socket *so = make6();
  ASSERT_NE(so, nullptr);
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  EXPECT_EQ(inp->version & (PCBV_IPV6 | PCBV_IPV6_PROTO), PCBV_IPV6 | PCBV_IPV6_PROTO);
  EXPECT_EQ(in6p(inp)->hlim, -1) << "the hop limit left to the system's default";
  // The same multicast address first with a short length, then with the full one. The length is
  // checked first: EINVAL, then EAFNOSUPPORT.
  sockaddr_in6 s = sin6(group, 2000, 16);
  EXPECT_EQ(req(so)->pru_bind(so, reinterpret_cast<sockaddr *>(&s), nullptr), EINVAL);
  s = sin6(group, 2000);
  EXPECT_EQ(req(so)->pru_bind(so, reinterpret_cast<sockaddr *>(&s), nullptr), EAFNOSUPPORT);
  EXPECT_EQ(req(so)->pru_connect(so, reinterpret_cast<sockaddr *>(&s), nullptr), EAFNOSUPPORT);
  // Bound to a mapped address, the block carries IPv4 alone.
  std::vector<uint8_t> any4 = mapped({0, 0, 0, 0});
  s = sin6(any4.data(), 2001);
  ASSERT_EQ(req(so)->pru_bind(so, reinterpret_cast<sockaddr *>(&s), nullptr), 0);
  EXPECT_EQ(inp->version & (PCBV_IPV4 | PCBV_IPV6), PCBV_IPV4);
  EXPECT_EQ(inp->local_port, htons(2001));

  // An IPv6 open takes its port first: a peer without a route still
  // leaves the socket on an ephemeral port.
  const uint8_t far6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct socket *lone = make6();
  s = sin6(far6, kPort);
  EXPECT_EQ(req(lone)->pru_connect(lone, reinterpret_cast<sockaddr *>(&s), nullptr), EHOSTUNREACH);
  EXPECT_NE(static_cast<struct inpcb *>(lone->so_pcb)->local_port, 0);

  // A mapped peer: refused IPv6-only, else the handshake starts over IPv4.
  std::vector<uint8_t> peer = mapped(kPeer);
  s = sin6(peer.data(), kPort);
  struct socket *only = make6();
  static_cast<struct inpcb *>(only->so_pcb)->flags |= PCBF_V6_ONLY;
  EXPECT_EQ(req(only)->pru_connect(only, reinterpret_cast<sockaddr *>(&s), nullptr), EINVAL);
  struct socket *dual = make6();
  // Set before the open, because the SYN that connect sends must already carry it.
  in6p(static_cast<struct inpcb *>(dual->so_pcb))->hlim = 33;
  ASSERT_EQ(req(dual)->pru_connect(dual, reinterpret_cast<sockaddr *>(&s), nullptr), 0);
  auto *dinp = static_cast<struct inpcb *>(dual->so_pcb);
  EXPECT_EQ(dinp->version & (PCBV_IPV4 | PCBV_IPV6), PCBV_IPV4);
  EXPECT_EQ(tcb(dual)->state, TCPS_SYN_SENT);
  ASSERT_EQ(g_sent.size(), 1u) << "the SYN, through IPv4 output";
  EXPECT_EQ(g_sent[0].sport, ntohs(dinp->local_port));
  // Byte 8 of the IPv4 header is the TTL.
  EXPECT_EQ(g_sent[0].ip[8], 33) << "the IPv6 socket's hop limit as the TTL";
}

TEST_F(tcp_usrreq, ListenBindsAnEphemeralPort) {
  struct socket *so = tcp_socket();
  ASSERT_EQ(solisten(so, 5, nullptr), 0);
  EXPECT_EQ(tcb(so)->state, TCPS_LISTEN);
  EXPECT_NE(static_cast<struct inpcb *>(so->so_pcb)->local_port, 0);
  EXPECT_NE(so->so_options & SO_ACCEPTCONN, 0u);
  EXPECT_TRUE(g_sent.empty());

  struct socket *busy = tcp_socket();
  ASSERT_EQ(connect(busy, kPeer), 0);
  // A connection that has begun its handshake cannot turn into a listener, and the attempt leaves
  // its state alone.
  EXPECT_EQ(req(busy)->pru_listen(busy, nullptr), EINVAL);
  EXPECT_EQ(tcb(busy)->state, TCPS_SYN_SENT);
}

TEST_F(tcp_usrreq, ConnectStartsTheHandshake) {
  struct socket *so = tcp_socket();
  ASSERT_EQ(connect(so, kPeer), 0);
  struct tcpcb *tp = tcb(so);
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  EXPECT_EQ(tp->state, TCPS_SYN_SENT);
  EXPECT_NE(so->so_state & SS_ISCONNECTING, 0);
  EXPECT_NE(tp->flags & TCB_ACTIVE_OPEN, 0u);
  EXPECT_TRUE(callout_active(tp->keep_timer));
  EXPECT_EQ(tcpstat.conn_attempts, 1u);
  EXPECT_EQ(memcmp(&inp->local_addr.ipa_v4, kOwn.data(), 4), 0);
  EXPECT_EQ(memcmp(&inp->foreign_addr.ipa_v4, kPeer.data(), 4), 0);
  EXPECT_EQ(tp->snd_una, tp->iss);
  EXPECT_EQ(tp->snd_up, tp->iss);
  EXPECT_EQ(tp->snd_recover, tp->iss);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].sport, ntohs(inp->local_port));

  // A second connection over the same four values is refused.
  struct socket *twin = tcp_socket();
  // Both sockets allow reuse, so the bind to the same port passes and the refusal comes from
  // connect.
  so->so_options |= SO_REUSEADDR;
  twin->so_options |= SO_REUSEADDR;
  // local_port is in network order and sin_of() converts again, hence the ntohs().
  sockaddr_in local = sin_of({0, 0, 0, 0}, ntohs(inp->local_port));
  ASSERT_EQ(req(twin)->pru_bind(twin, reinterpret_cast<sockaddr *>(&local), nullptr), 0);
  EXPECT_EQ(connect(twin, kPeer), EADDRINUSE);
  EXPECT_EQ(tcb(twin)->state, TCPS_CLOSED);
}

TEST_F(tcp_usrreq, ConnectTowardsAKeyedPortSignsAndTurnsSackOff) {
  g_keyed_port = kPort;
  // The second port has no key and serves as the counter-check: SACK stays on and the segment goes
  // unsigned.
  for (uint16_t port : {kPort, static_cast<uint16_t>(kPort + 1)}) {
    SCOPED_TRACE(port);
    g_sent.clear();
    struct socket *so = tcp_socket();
    struct tcpcb *tp = tcb(so);
    tp->sack_enable = 1;
    ASSERT_EQ(connect(so, kPeer, port), 0);
    bool keyed = port == kPort;
    EXPECT_EQ((tp->flags & TCB_MD5SIG) != 0, keyed);
    EXPECT_EQ(tp->sack_enable, keyed ? 0 : 1);
    ASSERT_EQ(g_sent.size(), 1u);
    std::vector<option> opts = options_of(g_sent[0].opts);
    const option *sig = find(opts, 19);
    ASSERT_EQ(sig != nullptr, keyed);
    // The MD5 digest; with kind and length the option takes 18 bytes.
    if (sig != nullptr) EXPECT_EQ(sig->body.size(), 16u);
    EXPECT_EQ(find(opts, 4) != nullptr, !keyed) << "SACK-permitted";
    tp->sack_enable = 0;
  }
}

// The scale is the smallest shift for which 65535 << shift reaches the buffer size, with 14 as the
// limit. For 131071 a shift of 1 gives 131070, one short, so it is 2. For 1 << 20 a shift of 4
// gives 1048560, still short, so it is 5.
TEST_F(tcp_usrreq, WindowScaleGrowsWithTheReceiveBuffer) {
  struct row {
    u_int hiwat;
    int scale;
  } rows[] = {{16384, 0}, {65535, 0}, {65536, 1}, {131071, 2}, {1u << 20, 5}, {0x7fffffffu, 14}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.hiwat);
    struct socket *so = tcp_socket();
    // Just the limit is written, without reserving space, and it is put back after the open.
    so->so_rcv.sb_hiwat = r.hiwat;
    ASSERT_EQ(connect(so, kPeer), 0);
    EXPECT_EQ(tcb(so)->request_r_scale, r.scale);
    so->so_rcv.sb_hiwat = static_cast<u_int>(tcp_recvspace);
  }
}

TEST_F(tcp_usrreq, ShutdownDuringTheHandshakeWaitsWithItsFin) {
  struct socket *so = tcp_socket();
  ASSERT_EQ(connect(so, kPeer), 0);
  g_sent.clear();
  ASSERT_EQ(soshutdown(so, SHUT_WR), 0);
  struct tcpcb *tp = tcb(so);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(tp->state, TCPS_SYN_SENT);
  // The wish to close is only noted; the state does not change until the handshake is done.
  EXPECT_NE(tp->flags & TCB_NEEDFIN, 0u);
  EXPECT_NE(so->so_snd.sb_state & SS_CANTSENDMORE, 0);
  // A SYN retransmission still carries no FIN.
  tp->snd_nxt = tp->snd_una;
  ASSERT_EQ(::tcp_output(tp), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].flags, TH_SYN);
}

TEST_F(tcp_usrreq, CloseStatesSendTheirFin) {
  struct row {
    int from, to;
    bool fin, disconnected, twomsl;
  } rows[] = {
      {TCPS_ESTABLISHED, TCPS_FIN_WAIT_1, true, false, false},
      {TCPS_CLOSE_WAIT, TCPS_LAST_ACK, true, false, false},
      {TCPS_FIN_WAIT_2, TCPS_FIN_WAIT_2, false, true, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.from);
    struct socket *so = established();
    struct tcpcb *tp = tcb(so);
    // The state is written directly, without the segments that would lead to it. For FIN_WAIT_2
    // this means that no FIN was sent, and none is expected.
    tp->state = r.from;
    ASSERT_EQ(soshutdown(so, SHUT_WR), 0);
    EXPECT_EQ(tp->state, r.to);
    ASSERT_EQ(g_sent.size(), r.fin ? 1u : 0u);
    if (r.fin) {
      EXPECT_EQ(g_sent[0].flags, TH_FIN | TH_ACK);
      // A FIN takes one sequence number, as a SYN does.
      EXPECT_EQ(tp->snd_max, tp->snd_una + 1);
      EXPECT_NE(tp->flags & TCB_SENTFIN, 0u);
      // An ACK due before the FIN is acknowledged repeats the FIN in place.
      tp->flags |= TCB_ACKNOW;
      ASSERT_EQ(::tcp_output(tp), 0);
      ASSERT_EQ(g_sent.size(), 2u);
      EXPECT_EQ(g_sent[1].flags, TH_FIN | TH_ACK);
      // The repeated FIN uses its old number, so snd_max must not move a second time.
      EXPECT_EQ(g_sent[1].seq, g_sent[0].seq);
      EXPECT_EQ(tp->snd_max, tp->snd_una + 1);
      EXPECT_EQ(tp->snd_nxt, tp->snd_max);
    }
    EXPECT_EQ((so->so_state & SS_ISDISCONNECTED) != 0, r.disconnected);
    EXPECT_EQ(callout_active(tp->twomsl_timer) != 0, r.twomsl);
  }
}

TEST_F(tcp_usrreq, DisconnectClosesResetsOrFinishes) {
  // Before the handshake completed the connection just goes.
  struct socket *early = tcp_socket();
  // The SYN is cleared below, so an empty list then shows that the disconnect itself sent nothing.
  ASSERT_EQ(connect(early, kPeer), 0);
  g_sent.clear();
  ASSERT_EQ(req(early)->pru_disconnect(early), 0);
  EXPECT_EQ(early->so_pcb, nullptr);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(tcpstat.conn_closed, 1u);

  // Linger 0 on an established connection: a reset.
  struct socket *so = established();
  uint32_t nxt = tcb(so)->snd_nxt;
  so->so_options |= SO_LINGER;
  // Linger on with time 0 is the usual request for a hard close: queued data is dropped and no FIN
  // is sent.
  so->so_linger = 0;
  ASSERT_EQ(sodisconnect(so), 0);
  EXPECT_EQ(so->so_pcb, nullptr);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].flags, TH_RST | TH_ACK);
  EXPECT_EQ(g_sent[0].seq, nxt);
  EXPECT_EQ(tcpstat.resets_sent, 1u);
  EXPECT_EQ(tcpstat.conn_drops, 1u);

  // Otherwise the receive buffer goes and a FIN follows.
  struct socket *orderly = established();
  g_sent.clear();
  ASSERT_EQ(sodisconnect(orderly), 0);
  EXPECT_EQ(tcb(orderly)->state, TCPS_FIN_WAIT_1);
  EXPECT_NE(orderly->so_state & SS_ISDISCONNECTING, 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].flags, TH_FIN | TH_ACK);

  // Abort: a reset, ECONNABORTED for the socket.
  struct socket *aborted = established();
  g_sent.clear();
  ASSERT_EQ(req(aborted)->pru_abort(aborted), 0);
  EXPECT_EQ(aborted->so_pcb, nullptr);
  // The socket outlives its connection here and keeps the error; TearDown() finds no PCB and just
  // releases it.
  EXPECT_EQ(aborted->so_error, ECONNABORTED);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_TRUE(g_sent[0].has(TH_RST));
}

// The listener's options and linger time pass to the socket made for a new connection. Attaching
// turns a time of 0 into 120, but only with SO_LINGER set: {SO_LINGER, 5} keeps 5 and {0, 0} keeps
// 0.
TEST_F(tcp_usrreq, LingerZeroBecomes120AtAttach) {
  struct row {
    uint32_t options;
    int16_t linger, want;
  } rows[] = {{SO_LINGER, 0, 120}, {SO_LINGER, 5, 5}, {0, 0, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.linger);
    struct socket *head = tcp_socket();
    ASSERT_EQ(solisten(head, 5, nullptr), 0);
    head->so_options |= r.options;
    head->so_linger = r.linger;
    struct socket *child = sonewconn(head, 0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->so_linger, r.want);
    EXPECT_EQ(tcb(child)->state, TCPS_CLOSED);
    // The child is not in sockets_, so the case disposes of it itself, and the listener's queue
    // must be empty again.
    EXPECT_EQ(soabort(child), 0);
    EXPECT_EQ(head->so_incqlen, 0);
  }
}

TEST_F(tcp_usrreq, OutOfBandReceive) {
  struct socket *so = established();
  struct tcpcb *tp = tcb(so);
  // This buffer receives the byte and stays the case's own: it is reused for all rows and freed at
  // the end.
  struct mbuf *m = m_getone(M_WAITOK, MT_DATA);
  struct row {
    const char *what;
    u_int mark;
    uint8_t oobflags;
    bool inline_;
    int flags;
    int error;
    // oobflags after the call. Reading takes the flag from 1 (a byte is there) to 2 (it was
    // taken), and a further read then fails. Peeking leaves 1.
    uint8_t after;
  } rows[] = {
      {"no mark", 0, 1, false, 0, EINVAL, 1},
      {"inline", 3, 1, true, 0, EINVAL, 1},
      {"no byte yet", 3, 0, false, 0, EWOULDBLOCK, 0},
      {"peek", 3, 1, false, MSG_PEEK, 0, 1},
      {"read", 3, 1, false, 0, 0, 2},
      {"read again", 3, 2, false, 0, EINVAL, 2},
  };
  tp->iobc = 'u';
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    so->so_oobmark = r.mark;
    tp->oobflags = r.oobflags;
    if (r.inline_)
      so->so_options |= SO_OOBINLINE;
    else
      so->so_options &= ~SO_OOBINLINE;
    // A successful read sets the length to 1, which must not be mistaken for the result of the
    // next row.
    m->m_len = 0;
    EXPECT_EQ(req(so)->pru_rcvoob(so, m, r.flags), r.error);
    EXPECT_EQ(tp->oobflags, r.after);
    if (r.error == 0) {
      ASSERT_EQ(m->m_len, 1);
      EXPECT_EQ(*mtod(m, uint8_t *), 'u');
    }
  }
  m_freem(m);
}

TEST_F(tcp_usrreq, SendHandlesControlDataAndUrgentBytes) {
  struct socket *so = established();
  struct tcpcb *tp = tcb(so);
  struct mbuf *control = m_getone(M_WAITOK, MT_CONTROL);
  control->m_len = 12;
  // Control data with content is refused, and the 10 bytes must not reach the send buffer.
  EXPECT_EQ(req(so)->pru_send(so, 0, data(10), nullptr, control, nullptr), EINVAL);
  EXPECT_EQ(so->so_snd.sb_cc, 0u);
  EXPECT_TRUE(g_sent.empty());

  struct mbuf *empty = m_getone(M_WAITOK, MT_CONTROL);
  empty->m_len = 0;
  // An empty control buffer is no error and the data goes out. Neither control buffer is freed by
  // the case.
  EXPECT_EQ(req(so)->pru_send(so, 0, data(10), nullptr, empty, nullptr), 0);
  ASSERT_EQ(g_sent.size(), 1u);

  g_sent.clear();
  tp->snd_una = tp->snd_nxt;  // the peer took the 10 bytes
  // An acknowledgement has two halves, the sequence number and the bytes leaving the buffer. Both
  // are done by hand, or snd_una would no longer match the start of the buffer.
  sbdrop(&so->so_snd, 10);
  ASSERT_EQ(send(so, 3, PRUS_OOB), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_TRUE(g_sent[0].has(TH_URG | TH_ACK));
  // The urgent pointer is an offset from the segment's sequence number to just after the last
  // urgent byte: 3 for three bytes.
  EXPECT_EQ(g_sent[0].urp, 3);
  EXPECT_EQ(tp->snd_up, tp->snd_una + 3);
  EXPECT_EQ(tp->flags & TCB_FORCEDATA, 0u);

  // The end of data closes the send side with the last segment.
  g_sent.clear();
  tp->snd_una = tp->snd_nxt;
  sbdrop(&so->so_snd, 3);
  ASSERT_EQ(send(so, 5, PRUS_EOF), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  // Data and FIN share one segment, so the state has already moved on when the call returns.
  EXPECT_TRUE(g_sent[0].has(TH_FIN | TH_ACK));
  EXPECT_EQ(g_sent[0].data.size(), 5u);
  EXPECT_EQ(tp->state, TCPS_FIN_WAIT_1);

  // Without a PCB the data is released with ECONNRESET.
  struct socket *gone = established();
  ASSERT_EQ(req(gone)->pru_abort(gone), 0);
  EXPECT_EQ(req(gone)->pru_send(gone, 0, data(10), nullptr, nullptr, nullptr), ECONNRESET);
}

TEST_F(tcp_usrreq, AcceptGivesThePeerUnlessDisconnected) {
  struct socket *so = established();
  struct sockaddr *nam = nullptr;
  ASSERT_EQ(req(so)->pru_accept(so, &nam), 0);
  ASSERT_NE(nam, nullptr);
  auto *sin = reinterpret_cast<sockaddr_in *>(nam);
  EXPECT_EQ(ntohs(sin->sin_port), kPort);
  EXPECT_EQ(memcmp(&sin->sin_addr, kPeer.data(), 4), 0);
  // The address was allocated by pru_accept() and belongs to the caller.
  kern_free(nam, M_SONAME);
  so->so_state |= SS_ISDISCONNECTED;
  // Reset, so that the last check can tell that a refused accept stores no address.
  nam = nullptr;
  EXPECT_EQ(req(so)->pru_accept(so, &nam), ECONNABORTED);
  EXPECT_EQ(nam, nullptr);
}

}  // namespace
