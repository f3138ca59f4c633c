// The services-PIC listener on TCP port 6234 over this kernel's own TCP.
// The cards are scripted here: their segments enter TCP input as from the
// wire, arriving on a unit of the private table on an internal link
// (device 2, 10.86.7.0/24) or on an outside device (10.86.9.0/24); what the
// kernel sends them leaves through the next hop of their unit, is recorded
// there and answered by the card it is for. The listener's sockets are in
// the private table (the IP-level option it sets selects it).
// The listener's socket is opened as its process opens it and its accept
// loop is run one pass at a time; the peers' proxies are run by the cases.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../netinet/inet_sockets.h"
#include "../netinet/inet_unit.h"
#include "kmem_hooks.h"
#include "mbuf_wipe_watch.h"
#include "peer_wire.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip.h"
#include "netinet/tcp.h"
#include "netinet/tcp_var.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"

extern "C" void kern_timeout_callwheel_init(void);
extern "C" void softclock(void *);

namespace {

using tnpt::bytes;

constexpr uint16_t kPicPort = 6234;
constexpr int kIpOpt109 = 109;
constexpr uint8_t kOwn[4] = {10, 86, 7, 1};
constexpr uint8_t kCardNet[4] = {10, 86, 7, 0}, kOutsideNet[4] = {10, 86, 9, 0};
constexpr uint32_t kInternalUnit = 3086, kOutsideUnit = 3087;
constexpr uint16_t kInternalDevice = 2, kOutsideDevice = 5;
constexpr struct iff_procs kNoProcs = {};

struct in_addr ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t k[4] = {a, b, c, d};
  struct in_addr v;
  memcpy(&v, k, 4);
  return v;
}

// What the kernel sent towards the cards, whole IPv4 packets in order.
std::vector<bytes> wire;
int record_output(rnh_t *, struct mbuf *m, int) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  wire.push_back(std::move(b));
  m_freem(m);
  return 0;
}

uint32_t sum_words(const uint8_t *p, size_t n, uint32_t s) {
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  return s;
}
uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}
uint32_t get32(const uint8_t *p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One segment of the wire, checksums checked with a plain sum.
struct segment {
  struct in_addr src, dst;
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t flags;
  bytes data;
  bool sums_ok;
};
segment decode(const bytes &b) {
  segment s{};
  const size_t hlen = (b[0] & 0xf) * 4u;
  memcpy(&s.src, &b[12], 4);
  memcpy(&s.dst, &b[16], 4);
  const uint8_t *th = b.data() + hlen;
  const size_t tcplen = b.size() - hlen;
  s.sport = get16(th);
  s.dport = get16(th + 2);
  s.seq = get32(th + 4);
  s.ack = get32(th + 8);
  s.flags = th[13];
  const size_t off = (th[12] >> 4) * 4u;
  s.data.assign(th + off, th + tcplen);
  const uint32_t pseudo = sum_words(&b[12], 8, 6 + static_cast<uint32_t>(tcplen));
  s.sums_ok = fold(sum_words(b.data(), hlen, 0)) == 0 && fold(sum_words(th, tcplen, pseudo)) == 0;
  return s;
}

// A services card's end of one TCP connection to the listener. It
// acknowledges what it is sent at once, and offers a window that never
// closes; a dead card answers nothing, and one that restarted knows the
// connection no more and answers anything with a reset.
struct card {
  struct in_addr addr;
  uint16_t port;
  uint32_t unit;     // the unit its segments arrive on
  nh_idx_t nh_idx;   // and the next hop they arrive through
  uint32_t snd_nxt = 700000, rcv_nxt = 0;
  bool established = false, got_fin = false, got_rst = false, dead = false, restarted = false;
  bytes stream;  // what the kernel sent it, in order
  std::vector<segment> seen;

  void send(uint8_t flags, const bytes &data = {}) {
    bytes b(40 + data.size(), 0);
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    b[8] = 64;
    b[9] = 6;
    memcpy(&b[12], &addr, 4);
    memcpy(&b[16], kOwn, 4);
    uint8_t *th = &b[20];
    th[0] = static_cast<uint8_t>(port >> 8);
    th[1] = static_cast<uint8_t>(port);
    th[2] = kPicPort >> 8;
    th[3] = kPicPort & 0xff;
    for (int i = 0; i < 4; i++) {
      th[4 + i] = static_cast<uint8_t>(snd_nxt >> (24 - 8 * i));
      th[8 + i] = static_cast<uint8_t>(rcv_nxt >> (24 - 8 * i));
    }
    th[12] = 5 << 4;
    th[13] = flags;
    th[14] = th[15] = 0xff;
    memcpy(th + 20, data.data(), data.size());
    const uint16_t ipsum = fold(sum_words(b.data(), 20, 0));
    b[10] = static_cast<uint8_t>(ipsum >> 8);
    b[11] = static_cast<uint8_t>(ipsum);
    const uint16_t sum = fold(sum_words(th, b.size() - 20, sum_words(&b[12], 8, 6 + 20 + data.size())));
    th[16] = static_cast<uint8_t>(sum >> 8);
    th[17] = static_cast<uint8_t>(sum);
    snd_nxt += static_cast<uint32_t>(data.size()) + ((flags & (TH_SYN | TH_FIN)) ? 1 : 0);
    struct mbuf *m = m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
    ASSERT_NE(m, nullptr);
    m->m_pkthdr.rcvif = unit;
    m->m_pkthdr.nh_idx = nh_idx;
    tcp_input(m, 20);
  }
  void connect() { send(TH_SYN); }
  void say(const bytes &data) { send(TH_ACK | TH_PUSH, data); }
  // A segment the kernel sent to this card.
  void take(const segment &s) {
    seen.push_back(s);
    if (dead) return;
    if (restarted) {
      if (!(s.flags & TH_RST)) send(TH_RST);
      return;
    }
    if (s.flags & TH_RST) {
      got_rst = true;
      return;
    }
    bool answer = false;
    if ((s.flags & TH_SYN) && (s.flags & TH_ACK)) {
      rcv_nxt = s.seq + 1;
      established = true;
      answer = true;
    }
    if (!s.data.empty() && s.seq == rcv_nxt) {
      stream.insert(stream.end(), s.data.begin(), s.data.end());
      rcv_nxt += static_cast<uint32_t>(s.data.size());
      answer = true;
    }
    // A keep-alive probe sits just before what it has taken.
    if (static_cast<int32_t>(s.seq - rcv_nxt) < 0) answer = true;
    if (s.flags & TH_FIN) {
      rcv_nxt = s.seq + static_cast<uint32_t>(s.data.size()) + 1;
      got_fin = true;
      answer = true;
    }
    if (answer) send(TH_ACK);
  }
  // The packets of the stream, split at their outer headers.
  std::vector<bytes> packets() const {
    std::vector<bytes> out;
    for (size_t off = 0; off + 8 <= stream.size();) {
      const size_t len = 8 + get16(&stream[off + 4]);
      if (off + len > stream.size()) break;
      out.emplace_back(stream.begin() + static_cast<long>(off), stream.begin() + static_cast<long>(off + len));
      off += len;
    }
    return out;
  }
  // Sub-messages of the given type and subtype in the stream.
  int count(uint16_t type, uint16_t subtype) const {
    int n = 0;
    for (const bytes &p : packets())
      for (size_t off = 8; off + 8 <= p.size(); off += 8 + get16(&p[off + 4]))
        n += get16(&p[off]) == type && get16(&p[off + 2]) == subtype;
    return n;
  }
};

class PicTcp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The clock's rate first: TCP's start-up sets its timers from it.
    if (hz == 0) hz = 100;
    inet_sockets::start();
    // The listener closes its sockets as a descriptor's last close does.
    if (!mtx_initialized(&sigio_lock)) mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
    if (callwheel == nullptr) kern_timeout_callwheel_init();
  }
  void SetUp() override {
    kmem::log().clear();
    wire.clear();
    cards_.clear();
    // The listener's thread, of the superuser, as its sockets are.
    saved_td_ = curthread;
    td_ = {};
    td_.td_ucred = inet_sockets::cred(creds_);
    PCPU_SET(curthread, &td_);
    saved_caps_ = *qrv_cap_p;
    qrv_cap_p->re_master = 1;
    saved_fpcs_ = qrv_router_max_fpc_slots;
    qrv_router_max_fpc_slots = 12;
    for (int *v : {&tcp_keepidle, &tcp_keepintvl, &tcp_keepcnt, &tcp_maxidle}) saved_.push_back({v, *v});
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    peer_init(nullptr);
    pfpc_module_init(nullptr);
    peer_update_pic_register(nullptr);
    pfe_listener_init();
    pfe_peer_init();
    if_pfe_tcp_listener_stats = {};
    // Two units of the private table, on an internal link and on an
    // outside device, each with its network behind a recording next hop.
    for (side *u : {&internal_, &outside_}) {
      inet_unit_attach(u->unit, u->index, &kNoProcs);
      u->unit.fam.iff_rtb_id = u->table;
      u->unit.dev.ifd_index = u->device;
      struct rtb *t = rt_table_get(AF_INET_CODE, u->table);
      ASSERT_NE(t, nullptr);
      rnh_t *nh = inet_sockets::next_hop(record_output);
      nh->rnh_ifl_index = u->index;
      nh->rnh_iff = &u->unit.fam;
      ASSERT_EQ(nhid_alloc_idx(nh, &u->nh_idx, NHID_RANGE_PRIVATE), 0);
      rtentry_t *rt = rt_add(t, 24, u->net, 0, RTT_USER, 0, 0, nh, nullptr);
      ASSERT_NE(rt, nullptr);
      routes_.push_back({t, rt});
    }
    probe_error_ = probe_option();
  }
  void TearDown() override {
    if_pic_close(0);
    for (struct pfe_peer *p : pfe_listeners)
      if (p != nullptr && p->peer_record_conn == 0) peer_proxy_service(p);  // the marked ones go
    exchange();
    for (auto [t, rt] : routes_) rt_delete(t, rt);
    routes_.clear();
    for (side *u : {&internal_, &outside_}) nhid_remove_idx(u->nh_idx);
    inet_unit_detach(internal_.unit);
    inet_unit_detach(outside_.unit);
    for (auto [v, old] : saved_) *v = old;
    saved_.clear();
    qrv_router_max_fpc_slots = saved_fpcs_;
    *qrv_cap_p = saved_caps_;
    PCPU_SET(curthread, saved_td_);
  }

  // Whether a TCP socket takes the IP-level option the listener sets
  // first; its error when it does not.
  int probe_option() {
    struct socket *so = nullptr;
    if (int error = socreate(AF_INET, &so, SOCK_STREAM, 6, curthread->td_ucred, curthread)) return error;
    const int error = pfe_so_set_int(so, 0, kIpOpt109, 1);
    (void)soclose(so);
    return error;
  }

  // A card on the internal unit's network (or the outside one's).
  card &new_card(uint8_t host, uint16_t port, bool inside = true) {
    const side &u = inside ? internal_ : outside_;
    card &c = cards_.emplace_back();
    c.addr = ip4(u.net[0], u.net[1], u.net[2], host);
    c.port = port;
    c.unit = u.index;
    c.nh_idx = u.nh_idx;
    return c;
  }
  // Delivers what the kernel sent to the cards until nobody has more to
  // say.
  void exchange() {
    for (int round = 0; round < 100 && !wire.empty(); round++) {
      std::vector<bytes> batch;
      batch.swap(wire);
      for (const bytes &b : batch) {
        const segment s = decode(b);
        EXPECT_TRUE(s.sums_ok) << "a segment with flags 0x" << std::hex << int{s.flags};
        for (card &c : cards_)
          if (c.addr.s_addr == s.dst.s_addr && c.port == s.dport) c.take(s);
      }
    }
  }
  // Moves the clock n ticks, running the callouts due and answering.
  void advance(int n) {
    for (int i = 0; i < n; i++) {
      ticks++;
      softclock(nullptr);
      exchange();
    }
  }
  // One pass of the TCP listener's accept loop, as after a wakeup.
  int pass() {
    const int error = pfe_listener_pass(0, &pfe_tcp_listener_ctx);
    exchange();
    return error;
  }
  void serve(struct pfe_peer *p, int n = 3) {
    for (int i = 0; i < n; i++) {
      peer_proxy_service(p);
      exchange();
    }
  }
  // The packet a card introduces itself with: a PIC-class peer that asks
  // for no queue types.
  static bytes card_info(uint32_t type, uint32_t index) {
    return tnpt::packet(
        {tnpt::submsg(PFE_MSG_TYPE, PFE_MSG_PEER_INFO, tnpt::engine_info(type, index, PFE_PEER_CLASS_PIC, 0, 0, 0))});
  }
  // A card connected, accepted and introduced: the peer the listener made.
  struct pfe_peer *introduce(card &c, uint32_t type, uint32_t index) {
    c.connect();
    exchange();
    EXPECT_TRUE(c.established);
    EXPECT_EQ(pass(), 0);
    c.say(card_info(type, index));
    exchange();
    EXPECT_EQ(pass(), 0);
    struct pfe_peer **e = pfe_listener_find_by_type(type, index);
    return e != nullptr ? *e : nullptr;
  }
  // A card introduced, resynchronised and Online: its peer, none when it
  // did not get there.
  struct pfe_peer *online(card &c, uint32_t type, uint32_t index) {
    struct pfe_peer *p = introduce(c, type, index);
    if (p == nullptr) return nullptr;
    serve(p);
    ask_resync(c, p);
    return p->peer_state == PFE_MGMT_STATE_ONLINE ? p : nullptr;
  }
  // The card asks for a resynchronisation; its acknowledgement leaves with
  // the peer's next flush (20 ms on).
  void ask_resync(card &c, struct pfe_peer *p) {
    c.say(tnpt::packet({tnpt::submsg(PFE_MSG_TYPE, PFE_MSG_RESYNC, tnpt::be_words({p->peer_type, p->peer_index}))}));
    exchange();
    serve(p);
    advance(hz / 25);
  }
  int pending() const {
    int n = 0;
    for (struct pfe_pending_conn *pc = if_pfe_tcp_socket_list_head; pc != nullptr; pc = pc->ppc_next) n++;
    return n;
  }
  // The level of the first log line holding `needle`, -1 when none does.
  int log_level(const std::string &needle) const {
    for (const auto &[level, text] : kmem::log())
      if (text.find(needle) != std::string::npos) return level;
    return -1;
  }
  bool logged(const std::string &needle) const { return log_level(needle) >= 0; }
  std::string skip_reason() const {
    return "a TCP socket refuses the IP-level option " + std::to_string(kIpOpt109) + " (error " +
           std::to_string(probe_error_) + "): TCP takes no socket options yet, so the listener cannot open";
  }
  // Whether the listener opened; false without the option, which the
  // case then skips for.
  bool open_listener() {
    const int error = pfe_listener_socket_open(0);
    if (probe_error_ == 0) {
      EXPECT_EQ(error, 0);
      return error == 0;
    }
    return false;
  }

  std::deque<card> cards_;
  // Connections outlive their case (in time-wait, or closing): their
  // credentials stay.
  static inline std::deque<struct ucred> creds_;
  struct thread td_ = {}, *saved_td_ = nullptr;
  struct qrv_kernel_caps saved_caps_ = {};
  int saved_fpcs_ = 0;
  std::vector<std::pair<int *, int>> saved_;
  struct side {
    uint32_t index;
    uint16_t device;
    uint16_t table;
    const uint8_t *net;
    inet_unit unit = {};
    nh_idx_t nh_idx = 0;
  };
  side internal_ = {kInternalUnit, kInternalDevice, 1, kCardNet};
  side outside_ = {kOutsideUnit, kOutsideDevice, 1, kOutsideNet};
  std::vector<std::pair<struct rtb *, rtentry_t *>> routes_;
  int probe_error_ = 0;
};

using peer_pic_tcp = PicTcp;

// Without the option the listener does what it must when any step of
// opening fails: it says so, leaves no socket, and nothing listens.
TEST_F(peer_pic_tcp, OpensOnItsPortWithItsOptionsOrSaysWhyNot) {
  const int error = pfe_listener_socket_open(0);
  if (probe_error_ != 0) {
    EXPECT_EQ(error, probe_error_);
    EXPECT_EQ(log_level("if_pic_open(): sosetopt error " + std::to_string(probe_error_) + ", PIC will not come up"),
              LOG_EMERG);
    EXPECT_EQ(pic_mgmt_socket, nullptr);
    card &c = new_card(2, 40000);
    c.connect();
    exchange();
    EXPECT_TRUE(c.got_rst) << "nothing listens on the port";
    EXPECT_FALSE(c.established);
    GTEST_SKIP() << skip_reason();
  }
  ASSERT_EQ(error, 0);
  struct socket *so = pic_mgmt_socket;
  ASSERT_NE(so, nullptr);
  EXPECT_TRUE(so->so_options & SO_ACCEPTCONN);
  EXPECT_TRUE(so->so_options & SO_REUSEADDR);
  EXPECT_TRUE(so->so_options & SO_REUSEPORT);
  const auto *inp = static_cast<const struct inpcb *>(so->so_pcb);
  EXPECT_EQ(ntohs(inp->local_port), kPicPort);
  EXPECT_EQ(inp->local_addr.ipa_v4.s_addr, 0u) << "every address";
  int v = 0;
  struct sockopt get = {SOPT_GET, 0, kIpOpt109, &v, sizeof v, nullptr};
  EXPECT_EQ(sogetopt(so, &get), 0);
  EXPECT_EQ(v, 1);
}

// A card on an internal unit's address is accepted, waits on the pending
// list until its peer information is all there, and becomes a peer of the
// TCP listener; as a type that resynchronises it stays Opening until it
// asks, then is replayed, acknowledged once and Online.
TEST_F(peer_pic_tcp, CardOnAnInternalUnitComesOnline) {
  if (!open_listener()) GTEST_SKIP() << skip_reason();
  card &c = new_card(2, 40000);
  c.connect();
  exchange();
  ASSERT_TRUE(c.established);
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(pending(), 1) << "accepted, nothing said yet";
  EXPECT_TRUE(logged("pic_listener_connect: conn established"));
  // Half the first packet: still pending.
  const bytes info = card_info(PFE_PEER_TYPE_PFPC, 3);
  c.say(bytes(info.begin(), info.begin() + 40));
  exchange();
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(pfe_listener_find_by_type(PFE_PEER_TYPE_PFPC, 3), nullptr);
  c.say(bytes(info.begin() + 40, info.end()));
  exchange();
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(pending(), 0);
  struct pfe_peer **e = pfe_listener_find_by_type(PFE_PEER_TYPE_PFPC, 3);
  ASSERT_NE(e, nullptr);
  struct pfe_peer *p = *e;
  EXPECT_EQ(p->peer_record_conn, 0);
  ASSERT_NE(p->peer_so, nullptr);
  ASSERT_NE(p->peer_remote, nullptr);
  EXPECT_EQ(reinterpret_cast<const struct sockaddr_in *>(p->peer_remote)->sin_addr.s_addr, c.addr.s_addr);
  EXPECT_TRUE(p->peer_so->so_options & SO_KEEPALIVE);
  EXPECT_TRUE(p->peer_so->so_options & SO_LINGER);
  EXPECT_EQ(p->peer_so->so_linger, 0) << "a close discards what is unsent";
  EXPECT_EQ(p->peer_so->so_snd.sb_hiwat, 131072u);
  EXPECT_TRUE(logged("if_pfe_peek_peer_info: peer_type 11, peer_index 3"));
  // The packet stayed in the socket for the proxy, which applies it.
  serve(p);
  EXPECT_EQ(p->peer_class, static_cast<uint32_t>(PFE_PEER_CLASS_PIC));
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_OPENING);
  EXPECT_EQ(c.count(PFE_MSG_TYPE, PFE_MSG_RESYNC_ACK), 0);
  ask_resync(c, p);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
  EXPECT_EQ(c.count(PFE_MSG_TYPE, PFE_MSG_RESYNC_ACK), 1);
  EXPECT_EQ(if_pfe_tcp_listener_stats.pls_errors, 0u);
  EXPECT_EQ(if_pfe_tcp_listener_stats.pls_rejects, 0u);
}

// An address reached through a unit of no internal link is refused at the
// accept and counted; the connection is closed and the listener goes on.
TEST_F(peer_pic_tcp, OutsideAddressIsRefusedAndCounted) {
  if (!open_listener()) GTEST_SKIP() << skip_reason();
  card &outsider = new_card(2, 40001, false);
  outsider.connect();
  exchange();
  ASSERT_TRUE(outsider.established) << "TCP completes the handshake before the listener sees it";
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(if_pfe_tcp_listener_stats.pls_errors, 1u);
  EXPECT_TRUE(logged("pic_listener_connect: connect from ip 0x0a560902: not an internal address"));
  EXPECT_TRUE(outsider.got_fin || outsider.got_rst) << "its connection is closed";
  // The next card is served.
  card &c = new_card(2, 40002);
  EXPECT_NE(introduce(c, PFE_PEER_TYPE_PFPC, 1), nullptr);
  EXPECT_EQ(if_pfe_tcp_listener_stats.pls_errors, 1u);
}

// A second connection for a live type and index has the first probed at
// once and waits for its answer: refused while the first answers, so that
// no host takes over a card in its name. Killed without a FIN, the first
// answers nothing; the card that starts again replaces it within seconds
// (not once the keep-alive gives up, hours later), in the same record.
TEST_F(peer_pic_tcp, ASecondConnectionProbesTheFirstAndReplacesItWhenItIsGone) {
  if (!open_listener()) GTEST_SKIP() << skip_reason();
  card &first = new_card(2, 40010);
  struct pfe_peer *p = online(first, PFE_PEER_TYPE_PFPC, 4);
  ASSERT_NE(p, nullptr);
  struct socket *first_so = p->peer_so;

  const uint32_t probes = tcpstat.keep_probes;
  card &second = new_card(3, 40011);
  EXPECT_EQ(introduce(second, PFE_PEER_TYPE_PFPC, 4), p);
  EXPECT_EQ(tcpstat.keep_probes, probes + 1) << "the first is probed at once";
  EXPECT_EQ(pending(), 1) << "the second waits for the answer";
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(p->peer_so, first_so) << "the live card keeps its connection";
  EXPECT_EQ(if_pfe_tcp_listener_stats.pls_rejects, 1u);
  EXPECT_TRUE(logged("type 11 index 4 already connected"));
  EXPECT_TRUE(second.got_fin || second.got_rst);

  // Killed: nothing more from it, not even a reset; the card starts again
  // a moment later.
  first.dead = true;
  advance(hz / 2);
  const uint32_t before = tcpstat.keep_probes;
  card &again = new_card(2, 40012);
  EXPECT_EQ(introduce(again, PFE_PEER_TYPE_PFPC, 4), p);
  int waited = 0;
  while (pending() != 0 && waited < 10 * hz) {
    advance(hz / 10);
    waited += hz / 10;
    ASSERT_EQ(pass(), 0);
  }
  EXPECT_EQ(pending(), 0);
  EXPECT_LE(waited, 4 * hz) << "seconds, not the keep-alive's hours";
  EXPECT_EQ(tcpstat.keep_probes, before + 3) << "three probes, one a second";
  EXPECT_TRUE(logged("type 11 index 4: the old connection answers no probe, replaced"));
  struct pfe_peer **e = pfe_listener_find_by_type(PFE_PEER_TYPE_PFPC, 4);
  ASSERT_NE(e, nullptr);
  struct pfe_peer *q = *e;
  EXPECT_EQ(q, p) << "the record is reused";
  EXPECT_NE(q->peer_so, first_so);
  EXPECT_TRUE(logged("reason: connection already exists"));
  serve(q);
  ask_resync(again, q);
  EXPECT_EQ(q->peer_state, PFE_MGMT_STATE_ONLINE);
  EXPECT_EQ(again.count(PFE_MSG_TYPE, PFE_MSG_RESYNC_ACK), 1);
}

// A card that restarted answers the probe of its old connection with a
// reset: the new connection takes its place at the next look, and an old
// connection whose keep-alive already gave up is replaced without a probe.
TEST_F(peer_pic_tcp, ARestartedCardIsBackAtOnce) {
  if (!open_listener()) GTEST_SKIP() << skip_reason();
  tcp_keepidle = 10 * hz;
  tcp_keepintvl = hz;
  tcp_keepcnt = 3;
  tcp_maxidle = tcp_keepcnt * tcp_keepintvl;
  card &first = new_card(2, 40020);
  struct pfe_peer *p = online(first, PFE_PEER_TYPE_PFPC, 6);
  ASSERT_NE(p, nullptr);
  struct socket *first_so = p->peer_so;
  first.restarted = true;
  card &again = new_card(2, 40021);
  EXPECT_EQ(introduce(again, PFE_PEER_TYPE_PFPC, 6), p);
  EXPECT_EQ(first_so->so_error, ECONNRESET) << "the probe drew the restarted card's reset";
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(pending(), 0);
  ASSERT_EQ(*pfe_listener_find_by_type(PFE_PEER_TYPE_PFPC, 6), p);
  EXPECT_NE(p->peer_so, first_so);
  EXPECT_EQ(if_pfe_tcp_listener_stats.pls_rejects, 0u);
  serve(p);
  ask_resync(again, p);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);

  // Its keep-alive gave up: no probe is needed.
  struct socket *again_so = p->peer_so;
  again.dead = true;
  advance(tcp_keepidle + (tcp_keepcnt + 2) * tcp_keepintvl);
  ASSERT_EQ(again_so->so_error, ETIMEDOUT);
  const uint32_t probes = tcpstat.keep_probes;
  card &third = new_card(2, 40022);
  EXPECT_EQ(introduce(third, PFE_PEER_TYPE_PFPC, 6), p);
  EXPECT_EQ(tcpstat.keep_probes, probes);
  EXPECT_EQ(pending(), 0);
  EXPECT_NE(p->peer_so, again_so);
}

// A message with secrets to a card over TCP: the card reads it whole, and
// the coalescing buffer, the send buffer TCP keeps until the card
// acknowledges and the segments TCP copies out of it are freed with none
// of its bytes left.
TEST_F(peer_pic_tcp, SecretMessageLeavesNoByteInTheFreedBuffers) {
  if (!open_listener()) GTEST_SKIP() << skip_reason();
  card &c = new_card(2, 40020);
  struct pfe_peer *p = online(c, PFE_PEER_TYPE_PFPC, 5);
  ASSERT_NE(p, nullptr);
  bytes secret(64);
  for (size_t i = 0; i < secret.size(); i++) secret[i] = static_cast<uint8_t>(0x80 + i * 7 % 64);  // no byte twice
  bytes msg = {0, 3, 0, 10, 0, 64, 0, 0};
  msg.insert(msg.end(), secret.begin(), secret.end());
  const size_t before = c.stream.size();
  mbt::wipe_watch_start(mbt::wipe_windows(secret, 8));
  ASSERT_EQ(peer_send_ipc_wiped(p, msg.data(), static_cast<int>(msg.size())), 0);
  ASSERT_EQ(peer_flush(p), 0);
  exchange();
  advance(2);
  const bool acked = p->peer_so->so_snd.sb_cc == 0;
  const mbt::wipe_report r = mbt::wipe_watch_stop();
  EXPECT_TRUE(acked) << "the card acknowledged it all";
  ASSERT_GE(c.stream.size(), before + msg.size());
  EXPECT_NE(std::search(c.stream.begin() + static_cast<long>(before), c.stream.end(), secret.begin(), secret.end()),
            c.stream.end())
      << "the card got the message";
  EXPECT_GT(r.marked, 0);
  EXPECT_EQ(r.marked_dirty, 0);
  EXPECT_EQ(r.leaks, 0) << (r.where.empty() ? "" : r.where[0]);
}

}  // namespace
