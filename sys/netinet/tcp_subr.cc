// TCP control blocks: the protocol's start, header templates, the making
// and ending of a connection (with what it learnt of the path kept in the
// route's metrics), the low-memory drain, the reaction to ICMP errors,
// initial sequence numbers, the segment size and the inflight limiter.

#include "netinet/tcp_var.h"

#include "dev/random/randomdev.h"
#include "net/route.h"
#include "netinet/in_rmx.h"
#include "netinet/in_rtb.h"
#include "netinet/ip.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcpip.h"
#include "netinet6/nd6.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "platform/qrv_prodinfo.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/domain.h"
#include "sys/md5.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"


// Manages the life of TCP control blocks and the values they are tuned by. tcp_init sizes the
// tables, creates the zones and starts the sequence-number tick; tcp_newtcpcb then builds a block
// and links it to its PCB. An ending runs from tcp_drop through tcp_close to tcp_discardcb, which
// saves path metrics and frees the block, so callers must not use their pointer afterwards.
// Segment sizes are recomputed from route, peer and options by tcp_set_maxseg and then fitted to
// the send buffer. The registry mutex tcbinfo.mtx also guards the sequence-number secret and
// offsets.
struct tcpstat tcpstat;
int tcp_mssdflt = 512;
int tcp_v6mssdflt = 1024;
int tcp_minmss = 216;
int tcp_minmssoverload = 0;
int tcp_rttdflt = 3;
int tcp_do_rfc1323 = 1;
// When nonzero, new control blocks take the family's default segment size as their mss_limit too.
int tcp_send_mssdflt = 0;
int tcp_tcbhashsize = 0;
int do_tcpdrain = 1;
int icmp_may_rst = 1;
// In seconds; 0 means the secret is drawn once and then kept.
int tcp_isn_reseed_interval = 0;
int tcp_inflight_enable = 1;
int tcp_inflight_debug = 0;
int tcp_inflight_rttthresh;
int tcp_inflight_min = 6144;
int tcp_inflight_max = static_cast<int>(TCP_MAXWIN_SCALED);
// In tenths of a segment: 20 adds two segments to the computed window.
int tcp_inflight_stab = 20;
int tcp_source_quench = 1;
int path_mtu_discovery = 1;
// Held in ticks and filled in by tcp_init, since hz is not a compile-time constant.
int tcp_delacktime, tcp_keepinit, tcp_keepidle, tcp_keepintvl, tcp_maxpersistidle, tcp_msl, tcp_rexmit_min,
    tcp_rexmit_slop;
uma_zone_t tcpcb_zone, tcptw_zone, sack_hole_zone;
// isn_offset grows with new connections and with time; isn_offset_old is its value at the previous
// tick.
uint32_t isn_offset, isn_offset_old;
int (*tcp_platform_dependent)(struct tcpcb *tp, struct mbuf *m);

namespace {

constexpr int kDefaultHashSize = 512;
constexpr int kProtoHdr = 60;    // the largest IPv6 + TCP header the template holds
constexpr int kHeaderRoom = 204;  // data room of a packet-header mbuf
constexpr int kZoneFlags = 0x20;
constexpr int kAfInet6 = 28;
constexpr uint16_t kProtoTcp = 6;
constexpr int kShutdownPriority = 10000;
// The 18-byte signature option padded to a multiple of four, as the 10-byte timestamp option below
// is padded to 12.
constexpr int kMd5SigLen = 20;  // option bytes of the signature
constexpr int kTimestampLen = 12;

// Product types whose forwarding path reads the packet's tag on output.
constexpr int kTaggedProducts[] = {24, 25, 26, 27, 28, 31, 32, 34, 47, 50, 51, 52, 53, 54, 55};

uint8_t isn_secret[TCP_ISN_SECRET_LEN];
bool isn_secret_set;
int isn_last_reseeded;
struct callout isn_callout;
int inflight_last_print;

bool pcb_is_v6(const struct inpcb *inp) { return (inp->version & PCBV_IPV6) != 0; }

int default_mss(const struct inpcb *inp) { return pcb_is_v6(inp) ? tcp_v6mssdflt : tcp_mssdflt; }

// The folded sum of source, destination and protocol: the pseudo-header
// without its length.
uint16_t pseudo_sum(struct in_addr src, struct in_addr dst) {
  // The addresses stay in network order, hence htons on the protocol. Folding repeats because a
  // fold can carry again: 0x1ffff gives 0x10000, then 1. The result is not complemented.
  uint32_t sum = (src.s_addr >> 16) + (src.s_addr & 0xffff) + (dst.s_addr >> 16) + (dst.s_addr & 0xffff) +
                 htons(kProtoTcp);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void reass_flush(struct tcpcb *tp) {
  tseg_queue &q = tseg_queue::of(tp->reass_queue);
  q.foreach_safe([&](struct tseg_qent *e) {
    // Unlinked before it is freed; foreach_safe allows the current entry to go away during the
    // walk.
    tseg_queue::remove(e);
    tp->reass_count--;
    tcp_reass_free(e);
  });
}

// Averages a new value into a route metric: the mean when both are set,
// else the new value.
uint32_t route_average(uint32_t old, uint32_t now) { return old != 0 && now != 0 ? (old + now) / 2 : now; }

void store_route_metrics(struct tcpcb *tp) {
  struct inpcb *inp = tp->inpcb;
  struct rmx *m = inp->route != nullptr ? rt_rmx(inp->route) : nullptr;
  if (m == nullptr) return;
  if (!(m->rmx_locks & RMX_LOCK_RTT)) {
    // srtt counts 1/32 ticks and the metric microseconds. At hz 1000 the factor is 1000000 / 32000
    // = 31, so an srtt of 3200 (100 ms) is stored as 99200. Dividing first keeps the product small
    // at the cost of some precision.
    auto now = static_cast<uint32_t>(tp->srtt) * (1000000u / static_cast<uint32_t>(hz * 32));
    m->rmx_rtt = route_average(m->rmx_rtt, now);
    tcpstat.route_rtt_stored++;
  }
  if (!(m->rmx_locks & RMX_LOCK_RTTVAR)) {
    // The same conversion, but rttvar counts 1/16 ticks.
    auto now = static_cast<uint32_t>(tp->rttvar) * (1000000u / static_cast<uint32_t>(hz * 16));
    m->rmx_rttvar = route_average(m->rmx_rttvar, now);
    tcpstat.route_rttvar_stored++;
  }
  // With no send pipe recorded for the route, the socket's send-buffer limit stands in for it.
  uint32_t pipe = m->rmx_sendpipe;
  if (pipe == 0 && inp->socket != nullptr) pipe = inp->socket->so_snd.sb_hiwat;
  if ((!(m->rmx_locks & RMX_LOCK_SSTHRESH) && tp->snd_ssthresh != 0 && m->rmx_ssthresh != 0) ||
      pipe / 2 > tp->snd_ssthresh) {
    // Rounded to whole segments, at least two, and then counted with headers. For IPv4 with maxseg
    // 1460, a threshold of 10000 gives 7 segments and 7 * 1500 = 10500 bytes.
    uint32_t segs = (tp->snd_ssthresh + tp->maxseg / 2) / tp->maxseg;
    if (segs < 2) segs = 2;
    uint32_t bytes = segs * (tp->maxseg + (pcb_is_v6(inp) ? 60 : 40));
    m->rmx_ssthresh = m->rmx_ssthresh != 0 ? (m->rmx_ssthresh + bytes) / 2 : bytes;
    tcpstat.route_ssthresh_stored++;
  }
}

// Reachability errors that may pass; tcp_notify lets an established connection ride them out.
bool ignored_when_established(int error) {
  return error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN || error == ENETDOWN;
}

// The interface MTU of the route's narrowest next hop; 0 when unknown.
uint32_t path_ifmtu(struct rtentry *rt) { return tcp_nh_mtu(rt_get_minmtu_nexthop(rt, nullptr)); }

// The MTU the route cache knows for the connection, lowered to the
// narrowest next hop's interface; 0 without a metrics record.
uint32_t route_mtu(struct tcpcb *tp) {
  struct inpcb *inp = tp->inpcb;
  struct rmx *m = inp->route != nullptr ? rt_rmx(inp->route) : nullptr;
  if (m == nullptr || tcp_rtb(tp) == nullptr) return 0;
  uint32_t ifmtu = path_ifmtu(inp->route);
  // This updates the route's own metrics record, not a private copy. The value is filled in when
  // empty and otherwise just lowered: with 1500 stored, an interface MTU of 1400 makes it 1400,
  // while 9000 or 0 changes nothing.
  if (m->rmx_mtu == 0)
    m->rmx_mtu = ifmtu;
  else if (ifmtu != 0 && ifmtu < m->rmx_mtu)
    m->rmx_mtu = ifmtu;
  return m->rmx_mtu;
}

}  // namespace

// True when an interface route matches the foreign address in the connection's table;
// tcp_set_maxseg then spares the peer the cut to the default size.
int tcp_directly_connected(struct tcpcb *tp) {
  struct inpcb *inp = tp->inpcb;
  struct rtb *rtb = tcp_rtb(tp);
  if (pcb_is_v6(inp)) return ip6_rtmatch(IP_RTM_IFROUTE, &inp->foreign_addr, 0, rtb) != nullptr;
  return ip_rtmatch(IP_RTM_IFROUTE, inp->foreign_addr.ipa_v4, 0, rtb) != nullptr;
}

struct rtb *tcp_rtb(const struct tcpcb *tp) {
  const struct inpcb *inp = tp->inpcb;
  // The recorded arrival interface takes part in choosing the table only when the connection has
  // opted in; otherwise 0 is passed.
  uint32_t arrival = tp->use_arrival_ifl ? tp->arrival_ifl : 0;
  return in_rtb_lookup(pcb_is_v6(inp) ? kAfInet6 : AF_INET, inp, 0, IN_RTB_NO_ID, arrival);
}

extern "C" uint32_t tcp_pcb_arrival_ifl(const struct inpcb *inp) {
  // Accepts PCBs of other registries and null. Time-wait ones are turned away before intotcpcb,
  // because their proto_cb is not a control block.
  if (inp == nullptr || inp->registry != &tcbinfo || (inp->version & PCBV_TIMEWAIT)) return 0;
  const struct tcpcb *tp = intotcpcb(inp);
  return tp != nullptr && tp->use_arrival_ifl ? tp->arrival_ifl : 0;
}

void tcp_init(void) {
  tcp_delacktime = hz / 10;
  tcp_keepinit = 75 * hz;
  tcp_keepidle = 7200 * hz;
  tcp_keepintvl = 75 * hz;
  // As every slow timeout recomputes it; a FIN-WAIT-2 timer armed before
  // the first one must not be zero.
  tcp_maxidle = tcp_keepcnt * tcp_keepintvl;
  tcp_maxpersistidle = 7200 * hz;
  tcp_msl = 30 * hz;
  tcp_rexmit_min = hz;
  tcp_rexmit_slop = hz / 5;
  tcp_inflight_rttthresh = hz / 100;

  int size = kDefaultHashSize;
  (void)getenv_int("net.inet.tcp.tcbhashsize", &size);
  // A power of two shares no bit with its predecessor: 512 & 511 is 0, but 500 & 499 is 496, so
  // 500 is replaced by 512.
  if (size <= 0 || (size & (size - 1)) != 0) {
    printf("WARNING: TCB hash size not a power of 2\n");
    size = kDefaultHashSize;
  }
  tcp_tcbhashsize = size;
  in_pcbinfo_init(&tcbinfo, "tcp", "inpcb", &tcb, size, size);

  // An item holds the control block together with its timers, so one allocation and one free cover
  // both.
  tcpcb_zone = uma_zcreate("tcpcb", sizeof(struct tcpcb_mem), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                           kZoneFlags);
  uma_zone_set_max(tcpcb_zone, maxsockets);
  tcptw_zone = uma_zcreate("tcptw", sizeof(struct tcptw), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                           kZoneFlags);
  // Time-wait blocks get a fifth of the socket limit: 2000 when maxsockets is 10000.
  uma_zone_set_max(tcptw_zone, maxsockets / 5);
  sack_hole_zone = uma_zcreate("sackhole", sizeof(struct sackhole), nullptr, nullptr, nullptr, nullptr,
                               UMA_ALIGN_PTR, 0);

  if (max_protohdr < kProtoHdr) max_protohdr = kProtoHdr;
  // With 60 bytes of protocol headers and 204 of room, a link header may take up to 144 bytes;
  // more stops the boot.
  if (max_linkhdr + kProtoHdr > kHeaderRoom) panic("tcp_init");

  tcp_timer_init();
  syncache_init();
  tcp_reass_init();

  callout_init(&isn_callout, 1);
  // Called directly once; from then on the tick rearms itself until tcp_fini stops the callout.
  tcp_isn_tick(nullptr);
  EVENTHANDLER_REGISTER(shutdown_pre_sync, tcp_fini, nullptr, kShutdownPriority);

  // The hook stays null unless the product type is in the list.
  tcp_platform_dependent = nullptr;
  for (int type : kTaggedProducts)
    if (qrv_product_type == type) tcp_platform_dependent = tcp_parse_mtag;
}

void tcp_fini(void *, int) { callout_stop(&isn_callout); }

// Tells neighbour discovery that the next hop is reachable; without a cached route, or for IPv4,
// nothing happens.
void tcp_nud_hint(struct tcpcb *tp) {
  struct inpcb *inp = tp->inpcb;
  if (pcb_is_v6(inp) && inp->route != nullptr) nd6_nud_hint(inp->route, nullptr, 0);
}

void tcpip_fillheaders(struct inpcb *inp, void *ip_ptr, void *tcp_ptr) {
  if (pcb_is_v6(inp)) {
    auto *ip6 = static_cast<struct tcpip_ip6hdr *>(ip_ptr);
    // The top four bits are the version, 6; the mask keeps the PCB's flow value from overwriting
    // them.
    ip6->ip6_flow = (inp->flow & htonl(0x0fffffff)) | htonl(0x60000000);
    // The payload length covers a bare TCP header, without options or data.
    ip6->ip6_plen = htons(sizeof(struct tcphdr));
    ip6->ip6_nxt = static_cast<uint8_t>(kProtoTcp);
    memcpy(ip6->ip6_src, &inp->local_addr, 16);
    memcpy(ip6->ip6_dst, &inp->foreign_addr, 16);
  } else {
    auto *ip = static_cast<struct ip *>(ip_ptr);
    *ip = {};
    ip->ip_vhl = 0x45;
    ip->ip_tos = inp->tos;
    ip->ip_ttl = inp->ttl;
    ip->ip_p = static_cast<uint8_t>(kProtoTcp);
    ip->ip_src = inp->local_addr.ipa_v4;
    ip->ip_dst = inp->foreign_addr.ipa_v4;
    // The IPv4 checksum field holds the partial pseudo-header sum here, not a header checksum; the
    // length is still to be added.
    ip->ip_sum = pseudo_sum(ip->ip_src, ip->ip_dst);
  }
  auto *th = static_cast<struct tcphdr *>(tcp_ptr);
  *th = {};
  th->th_sport = inp->local_port;
  th->th_dport = inp->foreign_port;
  // The header length sits in the upper four bits: five 32-bit words, 20 bytes.
  th->th_off = 5 << 4;
}

struct mbuf *tcpip_maketemplate(struct inpcb *inp) {
  struct mbuf *m = m_getone(M_NOWAIT, MT_DATA);
  if (m == nullptr) return nullptr;
  m->m_len = TCPIP_TEMPLATE_LEN;
  uint8_t *p = mtod(m, uint8_t *);
  memset(p, 0, TCPIP_TEMPLATE_LEN);
  // The TCP header goes at the same offset for both families, so behind the shorter IPv4 header a
  // zeroed gap remains.
  tcpip_fillheaders(inp, p, p + TCPIP_TEMPLATE_TCP_OFF);
  return m;
}

struct tcpcb *tcp_newtcpcb(struct inpcb *inp) {
  // May fail rather than sleep, and the caller then gets null. M_ZERO gives every field not set
  // below a zero start.
  auto *mem = static_cast<struct tcpcb_mem *>(uma_zalloc(tcpcb_zone, M_NOWAIT | M_ZERO));
  if (mem == nullptr) return nullptr;
  struct tcpcb *tp = &mem->tcb;
  tp->maxseg = tp->maxopd = static_cast<uint32_t>(default_mss(inp));
  if (tcp_send_mssdflt) tp->mss_limit = tp->maxseg;
  // The order must follow the timer indexes, as slot i is given timers[i]. The callouts live in
  // the same allocation as the block.
  struct callout **slots[TT_NTIMERS] = {&tp->rexmt_timer, &tp->persist_timer, &tp->keep_timer, &tp->twomsl_timer,
                                        &tp->delack_timer};
  for (int i = 0; i < TT_NTIMERS; i++) {
    *slots[i] = &mem->timers[i];
    callout_init(&mem->timers[i], debug_mpsafenet);
  }
  if (tcp_do_rfc1323) tp->flags = TCB_REQ_SCALE | TCB_REQ_TSTMP;
  if (path_mtu_discovery) tp->flags |= TCB_PMTUD;
  tp->sack_enable = tcp_do_sack;
  tp->snd_holes.tqh_first = nullptr;
  // An empty tail queue has its last pointer aimed at its own head; inserting at the tail would
  // otherwise write through null.
  tp->snd_holes.tqh_last = &tp->snd_holes.tqh_first;
  tp->inpcb = inp;
  tp->srtt = 0;
  // In 1/16 ticks this is 0.75 seconds, and four times that equals the 3 seconds rxtcur starts
  // with.
  tp->rttvar = 12 * hz;
  tp->rttmin = tcp_rexmit_min;
  tp->rxtcur = 3 * hz;
  // All three start fully open, at the largest scaled window.
  tp->snd_cwnd = tp->snd_bwnd = tp->snd_ssthresh = TCP_MAXWIN_SCALED;
  tp->rcvtime = tp->bw_rtttime = static_cast<uint32_t>(ticks);
  tp->adv_mss = 0;
  inp->proto_cb = tp;
  return tp;
}

struct tcpcb *tcp_drop(struct tcpcb *tp, int error) {
  struct socket *so = tp->inpcb->socket;
  if (tp->state >= TCPS_SYN_RECEIVED) {
    // The state changes before tcp_output because output in CLOSED sends a reset, which tells the
    // peer. Connections that have not reached SYN_RECEIVED end silently.
    tp->state = TCPS_CLOSED;
    (void)tcp_output(tp);
    tcpstat.conn_drops++;
  } else {
    tcpstat.embryonic_drops++;
  }
  // A timeout hides the cause, so an earlier recorded error such as EHOSTUNREACH is reported
  // instead.
  if (error == ETIMEDOUT && tp->softerror != 0) error = tp->softerror;
  // Stored before tcp_close, which marks the socket disconnected and so wakes waiters that will
  // look at the error.
  if (so != nullptr) so->so_error = static_cast<uint16_t>(error);
  return tcp_close(tp);
}

void tcp_discardcb(struct tcpcb *tp) {
  struct inpcb *inp = tp->inpcb;
  struct callout *timers[TT_NTIMERS] = {tp->rexmt_timer, tp->persist_timer, tp->keep_timer, tp->twomsl_timer,
                                        tp->delack_timer};
  // Stopped, not drained: a handler that ends its own connection discards
  // the block from inside its callout.
  for (struct callout *c : timers) callout_stop(c);
  // Needs at least 16 round-trip updates, so that a short connection does not skew the route's
  // averages. It reads the block and its PCB link, so it must precede the unlinking below.
  if (tp->rttupdated >= 16) store_route_metrics(tp);
  reass_flush(tp);
  tcp_freekey(tp);
  tcp_free_sackholes(tp);
  inp->proto_cb = nullptr;
  tp->inpcb = nullptr;
  // The cast relies on the control block being the first member of tcpcb_mem. From here on tp is
  // invalid and just inp may be used.
  uma_zfree(tcpcb_zone, reinterpret_cast<struct tcpcb_mem *>(tp));
  if (inp->socket != nullptr) soisdisconnected(inp->socket);
}

struct tcpcb *tcp_close(struct tcpcb *tp) {
  struct inpcb *inp = tp->inpcb;
  // Read before tcp_discardcb; the family of the socket's domain, not of the addresses, picks the
  // detach routine.
  struct socket *so = inp->socket;
  tcp_discardcb(tp);
  if (so != nullptr && so->so_proto->pr_domain->dom_family == kAfInet6)
    in6_pcbdetach(inp);
  else
    in_pcbdetach(inp);
  tcpstat.conn_closed++;
  // Null lets a caller overwrite its own pointer to the freed block with the result.
  return nullptr;
}

void tcp_drain(void) {
  if (!do_tcpdrain || tcbinfo.list_head == nullptr) return;
  // Registry first, then the PCB mutex; taking them in the opposite order elsewhere could
  // deadlock.
  mtx_guard g(&tcbinfo.mtx);
  inpcb_list::of(*tcbinfo.list_head).foreach_safe([](struct inpcb *inp) {
    if (inp->version & PCBV_TIMEWAIT) return;
    mtx_guard pg(&inp->mtx);
    struct tcpcb *tp = intotcpcb(inp);
    if (tp == nullptr) return;
    // Queued out-of-order data has not been cumulatively acknowledged, so the peer can send it
    // again. The SACK report is cleaned with it, as it would describe ranges no longer held.
    reass_flush(tp);
    tcp_clean_sackreport(tp);
  });
}

struct inpcb *tcp_notify(struct inpcb *inp, int error) {
  struct tcpcb *tp = intotcpcb(inp);
  if (tp->state == TCPS_ESTABLISHED && ignored_when_established(error)) return inp;
  // An unfinished connection is dropped only after more than three retransmission backoffs and
  // with an error already recorded; until then the error is just remembered.
  if (tp->state < TCPS_ESTABLISHED && tp->rxtshift > 3 && tp->softerror != 0) {
    (void)tcp_drop(tp, error);
    // Null tells the caller that the connection was dropped; otherwise the PCB comes back.
    return nullptr;
  }
  tp->softerror = error;
  return inp;
}

struct inpcb *tcp_drop_syn_sent(struct inpcb *inp, int error) {
  struct tcpcb *tp = intotcpcb(inp);
  if (tp->state != TCPS_SYN_SENT) return inp;
  (void)tcp_drop(tp, error);
  return nullptr;
}

struct inpcb *tcp_mtudisc(struct inpcb *inp, int) {
  struct tcpcb *tp = intotcpcb(inp);
  uint32_t before = tp->maxseg;
  // Recomputed from the route and then fitted to the send buffer. Only a changed size triggers the
  // resend.
  tcp_set_maxseg(tp, 0);
  if (inp->socket != nullptr) tp->maxseg = tcp_sndbuf_maxseg(tp->maxseg, inp->socket->so_snd.sb_hiwat);
  if (tp->maxseg != before) {
    tcpstat.mtu_resends++;
    // Cancels the running round-trip measurement, since an ACK for resent data would not show
    // which copy it answers.
    tp->rtttime = 0;
    // Output restarts at the oldest unacknowledged byte, cut to the new segment size.
    tp->snd_nxt = tp->snd_una;
    (void)tcp_output(tp);
  }
  return inp;
}

void tcp_pcbinherit(const struct inpcb *listener, struct inpcb *inp) {
  const struct tcpcb *from = intotcpcb(listener);
  struct tcpcb *to = intotcpcb(inp);
  to->mss_limit = from->mss_limit;
  // Copies one bit, set or clear, and leaves the new connection's other flags alone.
  to->flags = (to->flags & ~TCB_PMTUD) | (from->flags & TCB_PMTUD);
  in_pcbinherit(listener, inp);
}

uint32_t tcp_new_isn(struct tcpcb *tp) {
  struct inpcb *inp = tp->inpcb;
  mtx_guard g(&tcbinfo.mtx);
  if (!isn_secret_set ||
      (tcp_isn_reseed_interval > 0 && ticks - isn_last_reseeded > tcp_isn_reseed_interval * hz)) {
    (void)read_random(isn_secret, sizeof isn_secret);
    isn_secret_set = true;
    isn_last_reseeded = ticks;
  }
  // Sized for IPv6 addresses; IPv4 fills less, and n records how much is hashed.
  uint8_t input[2 + 2 + 16 + 16 + TCP_ISN_SECRET_LEN];
  size_t n = 0;
  auto put = [&](const void *p, size_t len) {
    memcpy(input + n, p, len);
    n += len;
  };
  put(&inp->foreign_port, 2);
  put(&inp->local_port, 2);
  if (pcb_is_v6(inp)) {
    put(&inp->foreign_addr, 16);
    put(&inp->local_addr, 16);
  } else {
    put(&inp->foreign_addr.ipa_v4, 4);
    put(&inp->local_addr.ipa_v4, 4);
  }
  put(isn_secret, sizeof isn_secret);
  uint8_t digest[16];
  md5_digest(input, n, digest);
  // Adds 4096 to 8191 for each new connection, so the step between two numbers is not constant.
  isn_offset += 4096 + (arc4random() & 0xFFF);
  uint32_t first;
  memcpy(&first, digest, 4);
  // The hash part is fixed for an address and port pair until the secret is redrawn, so successive
  // numbers for that pair advance with the offset, modulo 2^32.
  return first + isn_offset;
}

void tcp_isn_tick(void *) {
  {
    mtx_guard g(&tcbinfo.mtx);
    // Ensures growth of at least 10485 per tick, about a million a second at 100 runs. With an old
    // value of 1000, an offset of 5000 is raised to 11485, while 20000 stays. SEQ_LT keeps the
    // comparison valid across wraparound.
    if (SEQ_LT(isn_offset, isn_offset_old + 10485)) isn_offset = isn_offset_old + 10485;
    isn_offset_old = isn_offset;
  }
  // A clock slower than 100 Hz would give 0, so the period is at least one tick.
  int every = hz / 100 > 0 ? hz / 100 : 1;
  callout_reset(&isn_callout, every, tcp_isn_tick, nullptr);
}

uint32_t tcp_nh_mtu(const struct rnh *nh) {
  if (nh == nullptr || nh->rnh_iff == nullptr) return 0;
  uint32_t mtu = nh->rnh_iff->iff_mtu;
  // A local next hop without an MTU gets the largest IP packet; for others 0 means unknown.
  if (mtu == 0 && nh->rnh_type == RNH_LOCAL) return IP_MAXPACKET;
  return mtu > IP_MAXPACKET ? IP_MAXPACKET : mtu;
}

void tcp_set_maxseg(struct tcpcb *tp, int no_peer_offer) {
  struct inpcb *inp = tp->inpcb;
  // For IPv4 with an MTU of 1500 and no IP options, 1500 - 40 gives 1460; timestamps then take 12
  // and leave maxseg at 1448.
  uint32_t mtu = route_mtu(tp);
  uint32_t mss;
  if (mtu != 0) {
    auto optlen = static_cast<uint32_t>(ip_pcb_optlen(inp));
    if (optlen < mtu) mtu -= optlen;
    uint32_t hdr = pcb_is_v6(inp) ? 60 : 40;
    mss = mtu > hdr ? mtu - hdr : 0;
    // A configured limit takes precedence over the fallback below. Without a limit and without
    // path-MTU discovery, a peer that is not directly connected gets at most the family's default.
    if (tp->mss_limit != 0) {
      if (tp->mss_limit < mss) mss = tp->mss_limit;
    } else if (!(tp->flags & TCB_PMTUD)) {
      auto dflt = static_cast<uint32_t>(default_mss(inp));
      if (dflt < mss && !tcp_directly_connected(tp)) mss = dflt;
    }
  } else {
    mss = tp->mss_limit != 0 ? tp->mss_limit : static_cast<uint32_t>(default_mss(inp));
  }
  if (tp->peer_mss != 0 && tp->peer_mss < mss) mss = tp->peer_mss;
  if (mss < TCP_MINMSS_FLOOR) mss = TCP_MINMSS_FLOOR;
  // maxopd keeps the size with option space included, while maxseg below is what remains for data.
  tp->maxopd = mss;
  if (!(tp->flags & TCB_NOOPT)) {
    // no_peer_offer reserves timestamp room before the peer has answered; otherwise its timestamp
    // must have been received.
    if ((tp->flags & TCB_REQ_TSTMP) && (no_peer_offer || (tp->flags & TCB_RCVD_TSTMP))) mss -= kTimestampLen;
    if (tp->flags & TCB_MD5SIG) mss -= kMd5SigLen;
    if (tp->flags & TCB_KEYAUTH) mss -= static_cast<uint32_t>(tcp_keyauth_maclen(tp) + 4);
  }
  // Sizes above 2048 are cut to a multiple of it: 8948 becomes 8192, while 1448 is left as it is.
  if (mss > 2048) mss &= ~2047u;
  tp->maxseg = mss;
}

uint32_t tcp_sndbuf_maxseg(uint32_t maxseg, u_long hiwat) {
  if (hiwat >= maxseg) return maxseg;
  // Never below the smallest segment size accepted from a peer: a buffer
  // of a few bytes must not leave segments of none, which the receive
  // side divides by.
  const u_long floor = max(static_cast<u_int>(tcp_minmss), TCP_MINMSS_FLOOR);
  // The outer minimum keeps the floor from raising the result above the maxseg passed in.
  return static_cast<uint32_t>(ulmin(maxseg, ulmax(hiwat, floor)));
}

void tcp_msseval(struct tcpcb *tp) {
  struct socket *so = tp->inpcb->socket;
  // Before the connection is established there is nothing to recompute. Unlike tcp_mtudisc, this
  // resends nothing.
  if (so == nullptr || !(so->so_state & SS_ISCONNECTED)) return;
  tcp_set_maxseg(tp, 0);
  tp->maxseg = tcp_sndbuf_maxseg(tp->maxseg, so->so_snd.sb_hiwat);
}

void tcp_xmit_bandwidth_limit(struct tcpcb *tp, uint32_t ack_seq) {
  // On short round trips the limiter switches itself off: the window opens fully and the estimate
  // restarts from zero.
  if (!tcp_inflight_enable || tp->rttlow < tcp_inflight_rttthresh) {
    tp->snd_bwnd = TCP_MAXWIN_SCALED;
    tp->snd_bandwidth = 0;
    return;
  }
  auto now = static_cast<uint32_t>(ticks);
  // Two ACKs in one tick would make the divisor below zero.
  if (now == tp->bw_rtttime) return;
  // Bytes acknowledged per second: 14600 bytes in 10 ticks at hz 1000 give 1460000. The signed
  // difference survives sequence wraparound.
  int64_t bw = static_cast<int64_t>(static_cast<int32_t>(ack_seq - tp->bw_rtseq)) * hz /
               static_cast<int32_t>(now - tp->bw_rtttime);
  tp->bw_rtttime = now;
  tp->bw_rtseq = ack_seq;
  // The baseline has already moved, so a rejected sample does not distort the next one.
  if (now == 0 || bw < 0) return;
  // A new sample weighs one sixteenth: from zero, 1460000 brings the estimate to 91250.
  tp->snd_bandwidth = static_cast<uint32_t>((static_cast<int64_t>(tp->snd_bandwidth) * 15 + bw) / 16);
  // Bandwidth times the mean of smoothed and best round trip, plus slack. With 1000000 bytes a
  // second, both times at 3200 (100 ms at hz 1000) and maxseg 1448, that is 100000 + 2896.
  int64_t bwnd = static_cast<int64_t>(tp->snd_bandwidth) * ((tp->srtt + tp->rttbest) / 2) / (hz * 32) +
                 static_cast<int64_t>(tcp_inflight_stab) * tp->maxseg / 10;
  if (tcp_inflight_debug > 0 && static_cast<int>(now) - inflight_last_print >= hz / tcp_inflight_debug) {
    inflight_last_print = static_cast<int>(now);
    printf("%p bw %ld rttbest %d srtt %d bwnd %ld\n", static_cast<void *>(tp), static_cast<long>(tp->snd_bandwidth),
           tp->rttbest, tp->srtt, static_cast<long>(bwnd));
  }
  if (bwnd < tcp_inflight_min) bwnd = tcp_inflight_min;
  if (bwnd > tcp_inflight_max) bwnd = tcp_inflight_max;
  // Applied last, so two segments are allowed even where the configured maximum is smaller.
  if (bwnd < 2 * static_cast<int64_t>(tp->maxseg)) bwnd = 2 * static_cast<int64_t>(tp->maxseg);
  tp->snd_bwnd = static_cast<uint32_t>(bwnd);
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 6, tcp, CTLFLAG_RW, nullptr, "TCP");
SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, mssdflt, CTLFLAG_RW, &tcp_mssdflt, 0, "Default TCP maximum segment size");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, v6mssdflt, CTLFLAG_RW, &tcp_v6mssdflt, 0, "Default TCP MSS for IPv6");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, minmss, CTLFLAG_RW, &tcp_minmss, 0, "Minimum TCP maximum segment size");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, minmssoverload, CTLFLAG_RW, &tcp_minmssoverload, 0,
           "Small segments per second tolerated");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rttdflt, CTLFLAG_RW, &tcp_rttdflt, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc1323, CTLFLAG_RW, &tcp_do_rfc1323, 0, "Window scaling and timestamps");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, send_mssdflt, CTLFLAG_RW, &tcp_send_mssdflt, 0, "");
// Read-only, as the hash table is sized once in tcp_init.
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcbhashsize, CTLFLAG_RD, &tcp_tcbhashsize, 0, "Size of TCP control-block hashtable");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, do_tcpdrain, CTLFLAG_RW, &do_tcpdrain, 0, "");
SYSCTL_UINT(_net_inet_tcp, OID_AUTO, pcbcount, CTLFLAG_RD, &tcbinfo.count, 0, "Number of active PCBs");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, icmp_may_rst, CTLFLAG_RW, &icmp_may_rst, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, isn_reseed_interval, CTLFLAG_RW, &tcp_isn_reseed_interval, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, source_quench, CTLFLAG_RW, &tcp_source_quench, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &path_mtu_discovery, 0, "");
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, inflight, CTLFLAG_RW, nullptr, "TCP inflight data limiting");
SYSCTL_DECL(_net_inet_tcp_inflight);
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, enable, CTLFLAG_RW, &tcp_inflight_enable, 0, "");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, debug, CTLFLAG_RW, &tcp_inflight_debug, 0, "");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, min, CTLFLAG_RW, &tcp_inflight_min, 0, "");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, max, CTLFLAG_RW, &tcp_inflight_max, 0, "");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, stab, CTLFLAG_RW, &tcp_inflight_stab, 0, "");
// Goes through a handler because the variable is kept in ticks while the user reads and writes
// milliseconds.
SYSCTL_PROC(_net_inet_tcp_inflight, OID_AUTO, rttthresh, CTLTYPE_INT | CTLFLAG_RW, &tcp_inflight_rttthresh, 0,
            sysctl_msec_to_ticks, "I", "RTT threshold below which inflight will deactivate itself");
