// TCP input for IPv4. A received segment is checked (length, checksum,
// offset), stripped of its IP options, matched to its connection in the
// route table it arrived in and judged by the connection's policy (incoming
// unit, minimum TTL, signature, small-segment overload). Segments for a
// listener go to the SYN cache and those for a time-wait record to its
// handler. A connection's segment then takes one of the two header
// prediction paths or the full state machine: synchronisation, the window
// checks and trimming, acknowledgements with congestion control, the
// window update, urgent data, data and FIN. Every path ends in one of three
// exits: drop, drop after an ACK, or drop with a reset.

#include "netinet/tcp_var.h"

#include "machine/in_cksum.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_rtb.h"
#include "netinet/ip.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcpip.h"
#include "netinet/udp_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_var.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sainfo.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Carries each TCP segment, in one record on the stack, from the IP layer to an exit. tcp_input
// checks it once, takes the registry lock and repeats deliver while a step asks for a new lookup;
// steps return a flow value naming the next step or the exit. The registry lock comes before a PCB
// lock, and the record notes both, so an exit releases just what is still held. A step that gives
// the buffer away or ends the connection clears the matching pointer. IPv6 enters through
// tcp6_input and shares the path, told apart by ip6.
int log_in_vain = 0;
int blackhole = 0;
int drop_synfin = 0;
int tcp_delack_enabled = 1;
int tcp_do_rfc1323_paws = 1;
int tcp_do_newreno = 0;
int tcp_insecure_rst = 0;
int tcp_rst_syn_ack = 0;
int tcp_do_rfc3042 = 1;

namespace {

constexpr uint16_t kProtoTcp = 6;
constexpr uint32_t kPktLinkBcast = 0x100;  // received as link broadcast or multicast
constexpr int kIpHdr = 20;
constexpr int kTcpHdr = static_cast<int>(sizeof(struct tcphdr));
// 24 days still fit a signed 32-bit tick count at 1000 ticks a second: 2,073,600,000 against a
// limit of 2,147,483,647. A longer limit could never be exceeded by the signed age that paws
// computes.
constexpr int64_t kPawsIdleSeconds = 24LL * 24 * 60 * 60;  // an older ts_recent no longer judges
constexpr uint8_t kOobHave = 0x1, kOobHad = 0x2;
constexpr int kRttSampleMax = 64;  // seconds: the longest retransmit timeout

// Where a step leaves the segment: one of the exits, a fresh lookup, or
// the step of the state machine to go on with.
enum class flow {
  // The segment and the locks are already dealt with, so finish does nothing. A step may return
  // this only after it has given away or freed the buffer and released both locks.
  done,
  drop,
  drop_after_ack,
  drop_with_reset,
  // Returned after the record that matched has been closed or released. The registry lock and the
  // buffer must still be held, because deliver runs again on the same segment.
  lookup_again,
  go_on,  // the next check of the same step
  ack_checks,
  process_ack,
  window_update
};

// One call's segment, its working values and the locks it holds.
struct segment {
  // Owned by this call while it is not null. Whoever hands the buffer on sets this to null, or an
  // exit would free it a second time.
  struct mbuf *m;
  struct ip *ip;             // the IP header, of either version
  struct tcpip_ip6hdr *ip6;  // the same header when it is IPv6, else none
  struct tcphdr *th;
  uint8_t *optp;
  int optlen;
  int off0;
  int tlen;         // data length
  // Counts from the start of the buffer, IP header included. trim_front only raises this number,
  // and the bytes leave the buffer later, in one m_adj with the headers.
  int drop_hdrlen;  // bytes in front of the data
  int thflags;
  // The peer's window in bytes, after scaling. deliver leaves it unscaled for a segment with SYN,
  // since the window field of a SYN is never scaled.
  uint32_t tiwin;
  struct tcpopt to;
  uint16_t table_id;
  struct rtb *rcv_table;
  struct inpcb *inp;  // locked, or none
  struct tcpcb *tp;
  bool registry;  // tcbinfo held
  // Asks the exit to close the connection, but only after the reset is sent, because tcp_respond
  // still reads the control block. exit_drop honours it too, for a segment that no reset may
  // answer.
  bool close_after_reset;
  // Acknowledgement processing.
  bool needoutput;
  bool ourfinisacked;
  uint32_t acked;
};

bool is_bad_v4(struct in_addr a) { return in_is_multicast(a.s_addr) || a.s_addr == INADDR_BROADCAST; }

// An IPv6 source or destination no answer may go to or come from.
bool is_bad_v6(const uint8_t a[16]) { return in6_is_multicast(a) || in6_is_unspecified(a); }

const char *dotted(struct in_addr a, char (&buf)[16]) {
  const auto *b = reinterpret_cast<const uint8_t *>(&a.s_addr);
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// The flag makes a second call harmless, so a step may release the registry early and the exit may
// still call this without knowing.
void unlock_registry(segment &s) {
  if (!s.registry) return;
  s.registry = false;
  mtx_unlock(&tcbinfo.mtx);
}

void unlock_pcb(segment &s) {
  if (s.inp == nullptr) return;
  mtx_unlock(&s.inp->mtx);
  s.inp = nullptr;
}

// The connection is gone with its PCB (and the PCB's lock).
void forget(segment &s) {
  s.tp = nullptr;
  s.inp = nullptr;
}

void close_conn(segment &s) {
  (void)tcp_close(s.tp);
  forget(s);
}

void drop_conn(segment &s, int error) {
  (void)tcp_drop(s.tp, error);
  forget(s);
}

void free_segment(segment &s) {
  m_freem(s.m);
  s.m = nullptr;
}

// An ACK may wait for the delayed-ACK timer.
bool delay_ack(const struct tcpcb *tp) {
  return !callout_active(tp->delack_timer) && !(tp->flags & TCB_RXWIN0SENT) &&
         (tcp_delack_enabled || (tp->flags & TCB_NEEDSYN));
}

bool newreno_or_sack(const struct tcpcb *tp) { return tcp_do_newreno || tp->sack_enable; }

long rcv_space(const struct socket *so) { return sbspace(&so->so_rcv); }

void keep_reset(struct tcpcb *tp) { callout_reset(tp->keep_timer, tcp_keepidle, tcp_timer_keep, tp); }

// Both ends agreed to scale: the windows take their shifts.
void adopt_scales(struct tcpcb *tp) {
  // Scaling counts only when both sides offered it. With one flag missing the shifts stay as they
  // are, and the window field keeps its plain meaning.
  if ((tp->flags & (TCB_REQ_SCALE | TCB_RCVD_SCALE)) != (TCB_REQ_SCALE | TCB_RCVD_SCALE)) return;
  tp->snd_scale = tp->requested_s_scale;
  tp->rcv_scale = tp->request_r_scale;
}

// The handshake is complete: into ESTABLISHED, or FIN-WAIT-1 when the
// user closed meanwhile.
void established(segment &s) {
  struct tcpcb *tp = s.tp;
  tcpstat.conn_established++;
  soisconnected(tp->inpcb->socket);
  adopt_scales(tp);
  tp->starttime = static_cast<uint32_t>(ticks);
  if (tp->flags & TCB_NEEDFIN) {
    tp->state = TCPS_FIN_WAIT_1;
    tp->flags &= ~TCB_NEEDFIN;
  } else {
    tp->state = TCPS_ESTABLISHED;
    keep_reset(tp);
  }
}

// The peer's timestamp becomes ts_recent when the segment covers the
// last acknowledgement sent.
void record_timestamp(segment &s) {
  struct tcpcb *tp = s.tp;
  if (!(s.to.to_flags & TOF_TS)) return;
  uint32_t seq = s.th->th_seq;
  uint32_t end = seq + static_cast<uint32_t>(s.tlen) + ((s.thflags & (TH_SYN | TH_FIN)) != 0 ? 1 : 0);
  if (SEQ_LEQ(seq, tp->last_ack_sent) && SEQ_LEQ(tp->last_ack_sent, end)) {
    tp->ts_recent = s.to.to_tsval;
    tp->ts_recent_age = static_cast<uint32_t>(ticks);
  }
}

// Appends in-order data (headers already removed) to the receive buffer,
// or discards it when the socket takes no more.
void append_data(struct socket *so, struct mbuf *m) {
  struct sockbuf *sb = &so->so_rcv;
  SOCKBUF_LOCK(sb);
  if (sb->sb_state & SS_CANTRCVMORE)
    m_freem(m);
  else
    sbappendstream_locked(sb, m);
  sorwakeup_locked(so);
}

// Flags taken off a trimmed segment go from its header too: the data step
// and the reassembly queue read the FIN there.
void clear_flags(segment &s, int flags) {
  s.thflags &= ~flags;
  s.th->th_flags = static_cast<uint8_t>(s.th->th_flags & ~flags);
}

// ---- exits -------------------------------------------------------------------

void delack_check(segment &s) {
  struct tcpcb *tp = s.tp;
  if (tp != nullptr && (tp->flags & TCB_DELACK)) {
    tp->flags &= ~TCB_DELACK;
    callout_reset(tp->delack_timer, tcp_delacktime, tcp_timer_delack, tp);
  }
  unlock_pcb(s);
}

// Copes with whatever is left: a missing connection, a registry already released or a buffer
// already given away. That is why steps that closed the connection can simply return flow::drop.
void exit_drop(segment &s) {
  if (s.close_after_reset && s.tp != nullptr) close_conn(s);
  unlock_pcb(s);
  unlock_registry(s);
  if (s.m != nullptr) free_segment(s);
}

// Whether a reset may answer the segment; the refusals of addresses count.
bool may_reset(segment &s) {
  // A reset never answers a reset, or two hosts could go on resetting each other without end.
  if (s.thflags & TH_RST) return false;
  bool bad = s.ip6 != nullptr ? is_bad_v6(s.ip6->ip6_dst) || is_bad_v6(s.ip6->ip6_src)
                              : is_bad_v4(s.ip->ip_dst) || is_bad_v4(s.ip->ip_src);
  if ((s.m->m_flags & kPktLinkBcast) || bad) {
    tcpstat.bad_address_drops++;
    return false;
  }
  return true;
}

void exit_drop_with_reset(segment &s) {
  if (!may_reset(s)) return exit_drop(s);
  struct tcphdr *th = s.th;
  struct mbuf *m = s.m;
  // The buffer goes to tcp_respond together with the headers that lie in it, so it is not freed
  // here and the headers must not be read after the call.
  s.m = nullptr;
  if (s.thflags & TH_ACK) {
    tcp_respond(s.tp, s.ip, th, m, 0, th->th_ack, TH_RST);
  } else {
    // Without an ACK there is no sequence number the peer would accept, so the reset acknowledges
    // the segment instead. A bare SYN at 5000 has length 0 + 1, and the reset carries sequence 0
    // and acknowledges 5001.
    uint32_t len = static_cast<uint32_t>(s.tlen) + ((s.thflags & TH_SYN) ? 1 : 0);
    tcp_respond(s.tp, s.ip, th, m, th->th_seq + len, 0, TH_RST | TH_ACK);
  }
  if (s.close_after_reset && s.tp != nullptr) close_conn(s);
  unlock_pcb(s);
  unlock_registry(s);
}

// Needs a live, locked control block, which the steps that return drop_after_ack leave in place. A
// half-open connection whose peer acknowledges something outside snd_una to snd_max gets a reset
// instead, since two ends that both answer with ACKs could keep each other busy.
void exit_drop_after_ack(segment &s) {
  struct tcpcb *tp = s.tp;
  if (tp->state == TCPS_SYN_RECEIVED && (s.thflags & TH_ACK) &&
      (SEQ_GT(tp->snd_una, s.th->th_ack) || SEQ_GT(s.th->th_ack, tp->snd_max)))
    return exit_drop_with_reset(s);
  // The registry is released before tcp_output, so that other lookups need not wait while a
  // segment is sent. The PCB lock stays, as it guards the connection's fields.
  unlock_registry(s);
  tp->flags |= TCB_ACKNOW;
  (void)tcp_output(tp);
  unlock_pcb(s);
  free_segment(s);
}

void finish(segment &s, flow f) {
  switch (f) {
    case flow::drop_with_reset:
      return exit_drop_with_reset(s);
    case flow::drop_after_ack:
      return exit_drop_after_ack(s);
    case flow::done:
      return;
    default:
      return exit_drop(s);
  }
}

// Answers an in-window RST or SYN that is not exactly in sequence with an
// ACK of what we expect, built from the segment's own headers.
void challenge_ack(segment &s) {
  struct tcpcb *tp = s.tp;
  struct ip *ip = s.ip;
  struct tcphdr *th = s.th;
  if (s.ip6 != nullptr) {
    uint8_t a[16];
    memcpy(a, s.ip6->ip6_src, 16);
    memcpy(s.ip6->ip6_src, s.ip6->ip6_dst, 16);
    memcpy(s.ip6->ip6_dst, a, 16);
  } else {
    struct in_addr a = ip->ip_src;
    ip->ip_src = ip->ip_dst;
    ip->ip_dst = a;
  }
  uint16_t p = th->th_sport;
  th->th_sport = th->th_dport;
  th->th_dport = p;
  tcp_respond(tp, ip, th, nullptr, tp->rcv_nxt, tp->snd_nxt, TH_ACK);
  free_segment(s);
  unlock_pcb(s);
  unlock_registry(s);
}

// ---- acceptance --------------------------------------------------------------

// The route table a packet arrived for, in the family of its header.
uint16_t packet_table_id(const struct mbuf *m, int family) {
  iff_t *iff = in_ifl_family(family, m->m_pkthdr.rcvif);
  if (iff == nullptr || rt_table_get(family, iff->iff_rtb_id) == nullptr) return PCB_ANY_TABLE;
  rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
  if (nh == nullptr || nh->rnh_iff == nullptr) return PCB_ANY_TABLE;
  struct rtb *t = rt_table_get(family, nh->rnh_iff->iff_rtb_id);
  return t != nullptr ? t->rtb_id : PCB_ANY_TABLE;
}

// The IPv4 front: the headers in the first buffer, the length, the
// checksum, and the IP options stripped.
bool accept_front4(segment &s, int &tlen) {
  struct mbuf *m = s.m;
  int off0 = s.off0;
  // m_pullup frees the whole chain when it fails and returns null, so this path must not free the
  // segment again. On success the buffer may be a different one, hence both m and s.m are updated.
  if (m->m_len < off0 + kTcpHdr && (m = s.m = m_pullup(m, off0 + kTcpHdr)) == nullptr) {
    tcpstat.short_segments++;
    return false;
  }
  struct ip *ip = mtod(m, struct ip *);
  tlen = ntohs(ip->ip_len) - off0;
  // IPv4 input guarantees the stated length; a caller that does not is
  // refused as too short.
  if (tlen < 0 || off0 + tlen > m->m_pkthdr.len) {
    tcpstat.short_segments++;
    free_segment(s);
    return false;
  }
  // Adds the pseudo-header in network order, 16 bits at a time, and leaves the folding of carries
  // to in_checksum. The sum must be checked before accept_segment turns the header fields to host
  // order, because that changes the bytes it covers.
  uint32_t pseudo = (ip->ip_src.s_addr >> 16) + (ip->ip_src.s_addr & 0xffff) + (ip->ip_dst.s_addr >> 16) +
                    (ip->ip_dst.s_addr & 0xffff) + htons(kProtoTcp) + htons(static_cast<uint16_t>(tlen));
  if (in_checksum(m, tlen, off0, pseudo) != 0) {
    tcpstat.bad_checksum++;
    free_segment(s);
    return false;
  }
  ip->ip_vhl = static_cast<uint8_t>((ip->ip_vhl & 0x0f) | 0x40);

  // The 20 fixed bytes slide up against the TCP header and the buffer's start moves with them.
  // With off0 24 there are 4 option bytes: the header moves 4 bytes up, and m_data, the two buffer
  // lengths and ip_len are adjusted by 4. The data length was computed earlier from the old values
  // and stays right.
  if (off0 > kIpHdr) {
    int optlen = off0 - kIpHdr;
    memmove(mtod(m, uint8_t *) + optlen, mtod(m, uint8_t *), kIpHdr);
    m->m_data += optlen;
    m->m_len -= optlen;
    m->m_pkthdr.len -= optlen;
    ip = mtod(m, struct ip *);
    ip->ip_vhl = 0x45;
    ip->ip_len = htons(static_cast<uint16_t>(ntohs(ip->ip_len) - optlen));
    s.off0 = kIpHdr;
  }
  s.ip = ip;
  return true;
}

// The IPv6 front: the length, the checksum over the pseudo-header and the
// source. The TCP header's fixed part lies in the first buffer
// (tcp6_input); extension headers stay in front of it.
bool accept_front6(segment &s, int &tlen) {
  struct mbuf *m = s.m;
  auto *ip6 = s.ip6 = mtod(m, struct tcpip_ip6hdr *);
  s.ip = reinterpret_cast<struct ip *>(ip6);
  // The payload length of IPv6 leaves out the fixed header but includes extension headers, so the
  // fixed header is added and everything in front of TCP taken off. With a payload of 48 and TCP
  // at offset 48, that is 48 + 40 - 48 = 40 bytes.
  tlen = ntohs(ip6->ip6_plen) + IP6_HDR_LEN - s.off0;
  if (tlen < kTcpHdr || s.off0 + tlen > m->m_pkthdr.len) {
    tcpstat.short_segments++;
    free_segment(s);
    return false;
  }
  if (in6_cksum(m, kProtoTcp, static_cast<uint32_t>(s.off0), static_cast<uint32_t>(tlen)) != 0) {
    tcpstat.bad_checksum++;
    free_segment(s);
    return false;
  }
  if (in6_is_unspecified(ip6->ip6_src)) {
    tcpstat.bad_address_drops++;
    free_segment(s);
    return false;
  }
  return true;
}

// The checks before any lookup; false when the segment is gone.
bool accept_segment(segment &s) {
  int tlen = 0;
  bool v6 = (mtod(s.m, uint8_t *)[0] >> 4) == 6;
  if (!(v6 ? accept_front6(s, tlen) : accept_front4(s, tlen))) return false;
  struct mbuf *m = s.m;
  int off0 = s.off0;
  struct ip *ip = s.ip;

  auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + off0);
  // The header length is read from the segment, so it is checked both ways: at least the fixed 20
  // bytes, and no longer than what arrived. Without the upper bound the data length below would
  // turn negative.
  int off = tcp_hdrlen(th);
  if (off < kTcpHdr || off > tlen) {
    tcpstat.bad_offset++;
    free_segment(s);
    return false;
  }
  s.tlen = tlen - off;
  if (off > kTcpHdr) {
    // The options must be contiguous for the parser. Since m_pullup may move the headers, every
    // pointer into the buffer is computed afresh below; an old one could point to freed memory.
    if (m->m_len < off0 + off && (m = s.m = m_pullup(m, off0 + off)) == nullptr) {
      tcpstat.short_segments++;
      return false;
    }
    ip = mtod(m, struct ip *);
    if (v6) s.ip6 = reinterpret_cast<struct tcpip_ip6hdr *>(ip);
    th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + off0);
    s.optp = reinterpret_cast<uint8_t *>(th) + kTcpHdr;
    s.optlen = off - kTcpHdr;
  }
  s.thflags = th->th_flags;
  if (drop_synfin && (s.thflags & (TH_SYN | TH_FIN)) == (TH_SYN | TH_FIN)) {
    free_segment(s);
    return false;
  }
  // Converted in place and just once, so the rest of the input compares these fields directly. The
  // ports stay in network order, the form in which the PCB lookups and the SYN cache key take
  // them.
  th->th_seq = ntohl(th->th_seq);
  th->th_ack = ntohl(th->th_ack);
  th->th_win = ntohs(th->th_win);
  th->th_urp = ntohs(th->th_urp);
  s.ip = ip;
  s.th = th;
  s.drop_hdrlen = off0 + off;
  const int family = v6 ? AF_INET6_CODE : AF_INET_CODE;
  s.table_id = packet_table_id(m, family);
  iff_t *iff = in_ifl_family(family, m->m_pkthdr.rcvif);
  s.rcv_table = iff != nullptr ? rt_table_get(family, iff->iff_rtb_id) : nullptr;
  return true;
}

void log_vain(const segment &s) {
  if (!(log_in_vain == 1 && (s.thflags & TH_SYN)) && log_in_vain != 2) return;
  char dst[48], src[48];
  if (s.ip6 != nullptr) {
    strlcpy(dst, ip6_sprintf(s.ip6->ip6_dst), sizeof dst);
    strlcpy(src, ip6_sprintf(s.ip6->ip6_src), sizeof src);
    kern_log(6, "Connection attempt to TCP [%s]:%d from [%s]:%d flags:0x%02x\n", dst, ntohs(s.th->th_dport), src,
             ntohs(s.th->th_sport), s.thflags);
    return;
  }
  char d4[16], s4[16];
  kern_log(6, "Connection attempt to TCP %s:%d from %s:%d flags:0x%02x\n", dotted(s.ip->ip_dst, d4),
           ntohs(s.th->th_dport), dotted(s.ip->ip_src, s4), ntohs(s.th->th_sport), s.thflags);
}

// The incoming-unit restriction of a PCB that asks for it.
bool arrived_where_expected(const segment &s, const struct inpcb *inp) {
  if (!ip_iif_restrict || s.rcv_table == nullptr || !(inp->flags & PCBF_IFL_RESTRICT)) return true;
  uint32_t rcvif = s.m->m_pkthdr.rcvif;
  if (s.ip6 != nullptr)
    return ip6_rtmatch(IP6_RTM_IFROUTE, s.ip6->ip6_src, rcvif, s.rcv_table) != nullptr ||
           ip6_rtmatch(IP6_RTM_CLONE, s.ip6->ip6_src, rcvif, s.rcv_table) != nullptr;
  return ip_rtmatch(IP_RTM_IFROUTE, s.ip->ip_src, rcvif, s.rcv_table) != nullptr ||
         ip_rtmatch(IP_RTM_CLONE, s.ip->ip_src, rcvif, s.rcv_table) != nullptr;
}

// Foreign means the sender, so the source port and address of the segment go there. An IPv4
// address fills the last four of the sixteen bytes and the rest stay zero, which must match how
// other builders of the key lay it out.
struct tcp_connkey key_of(const segment &s) {
  struct tcp_connkey k{};
  k.fport = s.th->th_sport;
  k.lport = s.th->th_dport;
  if (s.ip6 != nullptr) {
    k.isipv6 = 1;
    memcpy(k.faddr, s.ip6->ip6_src, 16);
    memcpy(k.laddr, s.ip6->ip6_dst, 16);
  } else {
    memcpy(&k.faddr[12], &s.ip->ip_src, 4);
    memcpy(&k.laddr[12], &s.ip->ip_dst, 4);
  }
  k.rtb_id = s.table_id;
  return k;
}

void parse_options(segment &s, bool syn) {
  s.to = {};
  if (s.optlen > 0) tcp_dooptions(&s.to, s.optp, s.optlen, syn ? 1 : 0);
}

// A segment for a listener: the SYN cache holds every half-open
// connection. On a completed handshake the segment goes on with the new
// connection (true); otherwise `f` says how it ended.
bool listen_input(segment &s, flow &f) {
  // syncache_expand may replace this pointer: with the new connection's socket, or with null when
  // the segment needs nothing more. Both results are told apart below.
  struct socket *so = s.inp->socket;
  struct tcp_connkey key = key_of(s);
  int flags = s.thflags & (TH_SYN | TH_ACK | TH_RST);
  if (flags == TH_SYN) {
    bool bad;
    if (s.ip6 != nullptr) {
      // A segment whose two ends are the same address and port would make the listener talk to
      // itself, so it is refused before any state is made for it.
      bool self = s.th->th_sport == s.th->th_dport && memcmp(s.ip6->ip6_src, s.ip6->ip6_dst, 16) == 0;
      bad = self || in6_is_multicast(s.ip6->ip6_dst) || in6_is_multicast(s.ip6->ip6_src);
    } else {
      bool self = s.th->th_sport == s.th->th_dport && s.ip->ip_src.s_addr == s.ip->ip_dst.s_addr;
      bad = self || in_is_multicast(s.ip->ip_dst.s_addr) || in_is_multicast(s.ip->ip_src.s_addr) ||
            s.ip->ip_src.s_addr == INADDR_BROADCAST;
    }
    if (bad || (s.m->m_flags & kPktLinkBcast)) {
      tcpstat.bad_address_drops++;
      f = flow::drop;
      return false;
    }
    if (so->so_qlen > so->so_qlimit) {
      f = flow::drop;
      return false;
    }
    parse_options(s, true);
    if (syncache_add(&key, &s.to, s.th, &so, s.m, s.tlen, s.drop_hdrlen) == 0) {
      f = flow::drop;
      return false;
    }
    // After a successful syncache_add the buffer is no longer ours. Clearing the pointer keeps the
    // exits from freeing it.
    s.m = nullptr;
    unlock_pcb(s);
    unlock_registry(s);
    f = flow::done;
    return false;
  }
  if (flags == TH_ACK) {
    if (syncache_expand(&key, s.th, &so, s.m) == 0) {
      tcpstat.bad_syns++;
      f = flow::drop_with_reset;
      return false;
    }
    if (so == nullptr) {
      s.m = nullptr;
      unlock_pcb(s);
      unlock_registry(s);
      f = flow::done;
      return false;
    }
    // The listener's lock is exchanged for the new connection's. The registry lock is held
    // throughout, and from here on s.inp and s.tp name the new connection, so the exits release
    // the right lock.
    unlock_pcb(s);
    s.inp = static_cast<struct inpcb *>(so->so_pcb);
    mtx_lock(&s.inp->mtx);
    struct tcpcb *tp = s.tp = intotcpcb(s.inp);
    tp->snd_up = tp->snd_una;
    // Our SYN has used the number iss, so the first byte of data is iss + 1. With snd_max there,
    // the peer's ACK of the SYN passes the range check in sequence_checks.
    tp->snd_max = tp->snd_nxt = tp->iss + 1;
    tp->last_ack_sent = tp->rcv_nxt;
    tp->snd_wnd = s.th->th_win;
    return true;
  }
  if (s.thflags & TH_RST) {
    syncache_chkrst(&key, s.th);
    f = flow::drop;
    return false;
  }
  // Only two flag patterns get here: none of the three flags, which is dropped silently, and SYN
  // with ACK, which no listener expects and which is answered with a reset.
  if (!(s.thflags & TH_ACK)) {
    f = flow::drop;
    return false;
  }
  syncache_badack(&key);
  tcpstat.bad_syns++;
  f = flow::drop_with_reset;
  return false;
}

// Too many small segments in one second end the connection.
bool small_segment_overload(segment &s) {
  struct tcpcb *tp = s.tp;
  if (!tcp_minmss || !tcp_minmssoverload || tp->state != TCPS_ESTABLISHED || s.tlen == 0) return false;
  auto now = static_cast<uint32_t>(ticks);
  auto bytes = static_cast<uint32_t>(s.tlen + tcp_hdrlen(s.th));
  // rcv_second holds the end of the current second, and the unsigned difference tells whether it
  // has passed. With hz 100 and an end at tick 1100, tick 1050 leaves 50 and the segment is
  // counted; tick 1101 wraps to a huge number and a new second starts.
  if (tp->rcv_second - now >= static_cast<uint32_t>(hz)) {
    tp->rcv_second = now + static_cast<uint32_t>(hz);
    tp->rcv_pps = 1;
    tp->rcv_byps = bytes;
    return false;
  }
  tp->rcv_pps++;
  tp->rcv_byps += bytes;
  if (tp->rcv_pps <= static_cast<uint32_t>(tcp_minmssoverload)) return false;
  // Both limits must be broken: more segments than tcp_minmssoverload within the second, and an
  // average below tcp_minmss. Headers count towards the average, so 40 bytes of data with a
  // 20-byte header count as 60. Many large segments are therefore no reason to drop.
  u_long average = tp->rcv_byps / tp->rcv_pps;
  if (average >= static_cast<u_long>(tcp_minmss)) return false;
  char addr[16];
  const struct inpcb *inp = tp->inpcb;
  const char *from = (inp->version & PCBV_IPV6) ? ip6_sprintf(in6p_faddr(inp)) : dotted(inp->foreign_addr.ipa_v4, addr);
  printf("too many small tcp packets from %s:%u, av. %lubyte/packet, dropping connection\n", from,
         ntohs(inp->foreign_port), average);
  // Frees the control block, so the address, port and average are used for the message before this
  // call. The caller sees a null tp and must not go on with the connection.
  drop_conn(s, ECONNRESET);
  tcpstat.small_segment_drops++;
  return true;
}

// What a synchronising segment tells of the peer: scale, timestamps, MSS
// and SACK.
void syn_options(segment &s) {
  struct tcpcb *tp = s.tp;
  if (s.to.to_flags & TOF_SCALE) {
    tp->flags |= TCB_RCVD_SCALE;
    tp->requested_s_scale = s.to.to_requested_s_scale;
  }
  if (s.to.to_flags & TOF_TS) {
    tp->flags |= TCB_RCVD_TSTMP;
    tp->ts_recent = s.to.to_tsval;
    tp->ts_recent_age = static_cast<uint32_t>(ticks);
  }
  if (s.to.to_flags & TOF_MSS)
    tcp_mss(tp, s.to.to_mss);
  else if (tp->adv_mss != 0 && tp->adv_mss != 0xffff)
    tcp_mss(tp, 0);
  // SACK needs the consent of both ends. When the peer's SYN does not permit it, it is switched
  // off here for the life of the connection, and newreno_or_sack then depends on the global switch
  // alone.
  if (tp->sack_enable) {
    if (s.to.to_flags & TOF_SACKPERM)
      tp->flags |= TCB_SACK_PERMIT;
    else
      tp->sack_enable = 0;
  }
}

// ---- header prediction -----------------------------------------------------

bool predictable(const segment &s) {
  const struct tcpcb *tp = s.tp;
  return tp->state == TCPS_ESTABLISHED && (s.thflags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) == TH_ACK &&
         !(tp->flags & (TCB_NEEDSYN | TCB_NEEDFIN)) &&
         (!(s.to.to_flags & TOF_TS) || seq_diff(s.to.to_tsval, tp->ts_recent) >= 0) &&
         s.th->th_seq == tp->rcv_nxt && s.tiwin != 0 && s.tiwin == tp->snd_wnd && tp->snd_nxt == tp->snd_max;
}

// Undoes the last retransmission when its ACK came too soon to answer it.
void undo_spurious(struct tcpcb *tp) {
  // Only a single timeout can be undone, and only within the short time set when it happened. An
  // ACK that early must answer the original segment, so the network lost nothing and the windows
  // saved before the timeout are put back.
  if (tp->rxtshift != 1 || static_cast<uint32_t>(ticks) >= tp->badrxtwin) return;
  tcpstat.rexmt_spurious++;
  tp->snd_cwnd = tp->snd_cwnd_prev;
  tp->snd_ssthresh = tp->snd_ssthresh_prev;
  tp->snd_recover = tp->snd_recover_prev;
  if (tp->flags & TCB_WASFRECOVERY) tp->flags |= TCB_FASTRECOVERY;
  tp->snd_nxt = tp->snd_max;
  tp->badrxtwin = 0;
}

// Ticks since `then`; a peer's stale or forged timestamp echo could claim
// years, which the estimator's fixed point cannot hold, so no sample
// counts for more than the longest retransmit timeout.
int rtt_since(uint32_t then) {
  auto since = static_cast<int32_t>(static_cast<uint32_t>(ticks) - then);
  // With hz 100 the cap is 6400 ticks. An echo that claims 500,000 ticks counts as 6400, while a
  // true sample of 12 passes unchanged.
  return since < kRttSampleMax * hz ? since : kRttSampleMax * hz;
}

void rtt_low(struct tcpcb *tp, int sample) {
  if (tp->rttlow == 0 || tp->rttlow > sample) tp->rttlow = sample;
}

// A round-trip sample from the echoed timestamp or the timed segment.
void rtt_sample(segment &s) {
  struct tcpcb *tp = s.tp;
  // The echoed timestamp is preferred because it tells which transmission is being answered, even
  // after a retransmission. The timed segment is used only when no echo came, and only once the
  // ACK passes the sequence number being timed.
  if ((s.to.to_flags & TOF_TS) && s.to.to_tsecr != 0) {
    int since = rtt_since(s.to.to_tsecr);
    rtt_low(tp, since);
    tcp_xmit_timer(tp, since + 1);
  } else if (tp->rtttime != 0 && SEQ_GT(s.th->th_ack, tp->rtseq)) {
    int since = rtt_since(tp->rtttime);
    rtt_low(tp, since);
    tcp_xmit_timer(tp, since);
  }
}

// Nothing outstanding means nothing to retransmit, so the timer stops. While the persist timer
// runs, the retransmit timer stays off, because the two must not drive output together.
void rexmt_follow(struct tcpcb *tp) {
  if (tp->snd_una == tp->snd_max)
    callout_stop(tp->rexmt_timer);
  else if (!callout_active(tp->persist_timer))
    callout_reset(tp->rexmt_timer, tp->rxtcur, tcp_timer_rexmt, tp);
}

bool fast_ack_allowed(const segment &s) {
  const struct tcpcb *tp = s.tp;
  if (s.tlen != 0 || !SEQ_GT(s.th->th_ack, tp->snd_una) || !SEQ_LEQ(s.th->th_ack, tp->snd_max) ||
      tp->snd_cwnd < tp->snd_wnd)
    return false;
  if (!newreno_or_sack(tp)) return tp->dupacks < 3;
  return !(tp->flags & TCB_FASTRECOVERY) && s.to.to_nsacks == 0 && tp->snd_holes.tqh_first == nullptr;
}

void fast_ack(segment &s) {
  struct tcpcb *tp = s.tp;
  struct socket *so = tp->inpcb->socket;
  uint32_t ack = s.th->th_ack;
  unlock_registry(s);
  tcpstat.fast_path_acks++;
  undo_spurious(tp);
  rtt_sample(s);
  tcp_xmit_bandwidth_limit(tp, ack);
  uint32_t acked = ack - tp->snd_una;
  tcpstat.ack_segs++;
  tcpstat.acked_bytes += acked;
  sbdrop(&so->so_snd, static_cast<int>(acked));
  // snd_recover marks an old point and is not moved by every ACK. After about 2 GB of progress the
  // signed comparison would see it ahead of snd_una instead of behind. When this ACK would cause
  // that flip, the mark is pulled along to just behind it.
  if (SEQ_GT(tp->snd_una, tp->snd_recover) && SEQ_LEQ(ack, tp->snd_recover)) tp->snd_recover = ack - 1;
  tp->snd_una = tp->snd_wl2 = ack;
  tp->dupacks = 0;
  free_segment(s);
  // An ACK of new data proves the neighbour is reachable, which is passed on as a hint.
  tcp_nud_hint(tp);
  rexmt_follow(tp);
  sowwakeup(so);
  if (so->so_snd.sb_cc != 0) (void)tcp_output(tp);
  delack_check(s);
}

void fast_data(segment &s) {
  struct tcpcb *tp = s.tp;
  struct socket *so = tp->inpcb->socket;
  unlock_registry(s);
  if (tp->sack_enable && tp->rcv_numsacks != 0) tcp_clean_sackreport(tp);
  tcpstat.fast_path_data++;
  tp->rcv_nxt += static_cast<uint32_t>(s.tlen);
  tp->snd_wl1 = s.th->th_seq;
  // The urgent mark is kept level with rcv_nxt when no urgent data is pending. Left far behind, it
  // would in the end compare as lying ahead once sequence numbers wrap.
  tp->rcv_up = tp->rcv_nxt;
  tcpstat.data_segs_received++;
  tcpstat.data_bytes_received += static_cast<uint32_t>(s.tlen);
  struct mbuf *m = s.m;
  s.m = nullptr;
  m_adj(m, s.drop_hdrlen);
  append_data(so, m);
  if (delay_ack(tp)) {
    tp->flags |= TCB_DELACK;
  } else {
    tp->flags |= TCB_ACKNOW;
    (void)tcp_output(tp);
  }
  delack_check(s);
}

// The two fast paths; true when one took the segment.
bool header_prediction(segment &s) {
  if (!predictable(s)) return false;
  struct tcpcb *tp = s.tp;
  // Runs even when neither fast path takes the segment. The full path then records the same
  // timestamp again, which changes nothing.
  record_timestamp(s);
  if (fast_ack_allowed(s)) {
    fast_ack(s);
    return true;
  }
  if (s.tlen > 0 && s.th->th_ack == tp->snd_una && tp->reass_queue.lh_first == nullptr &&
      s.tlen <= rcv_space(tp->inpcb->socket)) {
    fast_data(s);
    return true;
  }
  return false;
}

// ---- synchronisation and the window checks --------------------------------

flow syn_sent(segment &s) {
  struct tcpcb *tp = s.tp;
  struct tcphdr *th = s.th;
  // An ACK must cover our SYN and nothing we have not sent. With iss 1000 and snd_max 1001, only
  // 1001 will do; any other value belongs to an older connection and gets a reset.
  if ((s.thflags & TH_ACK) && (SEQ_LEQ(th->th_ack, tp->iss) || SEQ_GT(th->th_ack, tp->snd_max)))
    return flow::drop_with_reset;
  if (s.thflags & TH_RST) {
    // A reset without ACK proves nothing about our SYN, so the connection survives it and only the
    // segment is dropped.
    if (s.thflags & TH_ACK) drop_conn(s, ECONNREFUSED);
    return flow::drop;
  }
  if (!(s.thflags & TH_SYN)) return flow::drop;
  tp->snd_wnd = th->th_win;
  tp->irs = th->th_seq;
  tp->rcv_nxt = tp->rcv_adv = tp->irs + 1;
  if (s.thflags & TH_ACK) {
    tcpstat.conn_established++;
    soisconnected(tp->inpcb->socket);
    adopt_scales(tp);
    tp->rcv_adv += tp->rcv_wnd;
    // Counts our SYN as acknowledged before process_ack does its sums. With iss 1000 and an ACK of
    // 1001, snd_una becomes 1001 and the acknowledged byte count is 0, so the SYN is not mistaken
    // for a byte of the send buffer.
    tp->snd_una++;
    if (delay_ack(tp) && s.tlen != 0)
      callout_reset(tp->delack_timer, tcp_delacktime, tcp_timer_delack, tp);
    else
      tp->flags |= TCB_ACKNOW;
    tp->starttime = static_cast<uint32_t>(ticks);
    if (tp->flags & TCB_NEEDFIN) {
      tp->state = TCPS_FIN_WAIT_1;
      tp->flags &= ~TCB_NEEDFIN;
      s.thflags &= ~TH_SYN;
    } else {
      tp->state = TCPS_ESTABLISHED;
      keep_reset(tp);
    }
  } else {
    tp->flags |= TCB_ACKNOW;
    // A SYN without ACK means that both ends opened at once. Our SYN has to go out again, now with
    // an ACK, and the state becomes the one a passive open would have.
    callout_stop(tp->rexmt_timer);
    tp->state = TCPS_SYN_RECEIVED;
  }
  // Steps over the peer's SYN, so th_seq names the first data byte, which is what the data step
  // compares with rcv_nxt.
  th->th_seq++;
  if (s.tlen > static_cast<int>(tp->rcv_wnd)) {
    int todrop = s.tlen - static_cast<int>(tp->rcv_wnd);
    m_adj(s.m, -todrop);
    s.tlen = static_cast<int>(tp->rcv_wnd);
    // The FIN follows the last byte, so it goes with the data that was cut. The peer will send
    // both again.
    clear_flags(s, TH_FIN);
    tcpstat.after_window_segs++;
    tcpstat.after_window_bytes += static_cast<uint32_t>(todrop);
  }
  // One less than the segment's number, so window_update is sure to see this segment as newer and
  // takes its window.
  tp->snd_wl1 = th->th_seq - 1;
  tp->rcv_up = th->th_seq;
  return (s.thflags & TH_ACK) ? flow::process_ack : flow::window_update;
}

flow reset_input(segment &s) {
  struct tcpcb *tp = s.tp;
  uint32_t seq = s.th->th_seq;
  // The window is measured from the last ACK we sent, the edge the peer knows. With last_ack_sent
  // 1000 and a window of 500, numbers 1000 to 1499 count. A closed window accepts exactly its
  // edge, or no reset could ever end a connection whose receiver is full.
  bool in_window = (SEQ_GEQ(seq, tp->last_ack_sent) && SEQ_LT(seq, tp->last_ack_sent + tp->rcv_wnd)) ||
                   (tp->rcv_wnd == 0 && seq == tp->last_ack_sent);
  if (!in_window) return flow::drop;
  if (seq != tp->rcv_nxt && tcp_rst_syn_ack) {
    tcpstat.reset_acks++;
    challenge_ack(s);
    return flow::done;
  }
  struct socket *so = tp->inpcb->socket;
  switch (tp->state) {
    case TCPS_SYN_RECEIVED:
      so->so_error = ECONNREFUSED;
      break;
    case TCPS_ESTABLISHED:
      // In ESTABLISHED being inside the window is not enough by default: the reset must sit
      // exactly at the last acknowledgement, unless tcp_insecure_rst relaxes that.
      if (seq != tp->last_ack_sent && !tcp_insecure_rst) {
        tcpstat.bad_resets++;
        return flow::drop;
      }
      so->so_error = ECONNRESET;
      break;
    case TCPS_CLOSE_WAIT:
    case TCPS_FIN_WAIT_1:
    case TCPS_FIN_WAIT_2:
      so->so_error = ECONNRESET;
      break;
    case TCPS_CLOSING:
    case TCPS_LAST_ACK:
      // Our side has already finished here, so no error is left for the user and the connection
      // just closes.
      close_conn(s);
      return flow::drop;
    default:
      return flow::drop;
  }
  tp->state = TCPS_CLOSED;
  tcpstat.conn_drops++;
  close_conn(s);
  return flow::drop;
}

// Protection against wrapped sequence numbers: an older timestamp than
// ts_recent marks an old duplicate, unless ts_recent itself is stale.
flow paws(segment &s) {
  struct tcpcb *tp = s.tp;
  if (!tcp_do_rfc1323 || !tcp_do_rfc1323_paws || !(s.to.to_flags & TOF_TS) || tp->ts_recent == 0 ||
      seq_diff(s.to.to_tsval, tp->ts_recent) >= 0)
    return flow::go_on;
  if (static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(ticks) - tp->ts_recent_age)) >
      kPawsIdleSeconds * hz) {
    // After 24 idle days the peer's clock may have wrapped, so the comparison no longer means
    // anything. Zero stands for no timestamp known, and the first condition above then lets
    // segments pass until a new one is recorded.
    tp->ts_recent = 0;
    return flow::go_on;
  }
  tcpstat.dup_segs++;
  tcpstat.dup_bytes += static_cast<uint32_t>(s.tlen);
  tcpstat.paws_drops++;
  // An old duplicate with data is answered, so that a peer which missed our ACK learns what we
  // expect. A bare ACK is not, or two ends could answer each other's ACKs for ever.
  return s.tlen != 0 ? flow::drop_after_ack : flow::drop;
}

// Data we already have is cut from the front.
void trim_front(segment &s) {
  struct tcpcb *tp = s.tp;
  struct tcphdr *th = s.th;
  // Counts the sequence numbers already received. With rcv_nxt 1000 and a segment at 990 with 30
  // bytes, 10 are cut: drop_hdrlen grows by 10, th_seq becomes 1000 and 20 bytes stay.
  int todrop = seq_diff(tp->rcv_nxt, th->th_seq);
  if (todrop <= 0) return;
  if (s.thflags & TH_SYN) {
    clear_flags(s, TH_SYN);
    th->th_seq++;
    // The urgent pointer is relative to th_seq, which has just moved past the SYN, so it drops by
    // one to name the same byte.
    if (th->th_urp > 1)
      th->th_urp--;
    else
      clear_flags(s, TH_URG);
    todrop--;
  }
  // Nothing new is left, not even a FIN. A FIN exactly at rcv_nxt is the exception: all the data
  // is old but the FIN is not, so the other branch keeps it. The segment goes on with no data
  // rather than being dropped, because its ACK may still be of use.
  if (todrop > s.tlen || (todrop == s.tlen && !(s.thflags & TH_FIN))) {
    clear_flags(s, TH_FIN);
    tp->flags |= TCB_ACKNOW;
    todrop = s.tlen;
    tcpstat.dup_segs++;
    tcpstat.dup_bytes += static_cast<uint32_t>(todrop);
  } else {
    tcpstat.partdup_segs++;
    tcpstat.partdup_bytes += static_cast<uint32_t>(todrop);
  }
  s.drop_hdrlen += todrop;
  th->th_seq += static_cast<uint32_t>(todrop);
  s.tlen -= todrop;
  if (th->th_urp > todrop) {
    th->th_urp = static_cast<uint16_t>(th->th_urp - todrop);
  } else {
    clear_flags(s, TH_URG);
    th->th_urp = 0;
  }
}

// Data beyond the window is cut from the end.
flow trim_end(segment &s) {
  struct tcpcb *tp = s.tp;
  struct tcphdr *th = s.th;
  // Counts the bytes past the right edge of the window. With rcv_nxt 1000, a window of 500 and 200
  // bytes at 1400, the segment ends at 1600 and 100 bytes are cut.
  int todrop = seq_diff(th->th_seq + static_cast<uint32_t>(s.tlen), tp->rcv_nxt + tp->rcv_wnd);
  if (todrop <= 0) return flow::go_on;
  tcpstat.after_window_segs++;
  if (todrop >= s.tlen) {
    tcpstat.after_window_bytes += static_cast<uint32_t>(s.tlen);
    // A SYN above the old connection's numbers starts a new connection between the same two ends.
    // The old record is closed, and the next lookup can find the listener.
    if ((s.thflags & TH_SYN) && tp->state == TCPS_TIME_WAIT && SEQ_GT(th->th_seq, tp->rcv_nxt)) {
      close_conn(s);
      return flow::lookup_again;
    }
    // A probe of our closed window carries data we cannot take, but its ACK and window are good.
    // All the data is cut, an ACK is forced, and processing goes on.
    if (tp->rcv_wnd == 0 && th->th_seq == tp->rcv_nxt) {
      tp->flags |= TCB_ACKNOW;
      tcpstat.window_probes_received++;
    } else {
      return flow::drop_after_ack;
    }
  } else {
    tcpstat.after_window_bytes += static_cast<uint32_t>(todrop);
  }
  m_adj(s.m, -todrop);
  s.tlen -= todrop;
  clear_flags(s, TH_PUSH | TH_FIN);
  return flow::go_on;
}

// From the receive window to the completion of a passive open.
flow sequence_checks(segment &s) {
  struct tcpcb *tp = s.tp;
  struct socket *so = tp->inpcb->socket;
  struct tcphdr *th = s.th;
  long space = rcv_space(so);
  long adv = seq_diff(tp->rcv_adv, tp->rcv_nxt);
  // The window never falls below what the peer was already promised. With 3000 bytes free and 5000
  // still advertised the result is 5000, so data sent in good faith is not cut.
  tp->rcv_wnd = static_cast<uint32_t>(space > adv ? space : (adv > 0 ? adv : 0));

  if (tp->state == TCPS_SYN_SENT) return syn_sent(s);
  if (tp->state == TCPS_SYN_RECEIVED && (s.thflags & TH_ACK) &&
      (SEQ_LEQ(th->th_ack, tp->snd_una) || SEQ_GT(th->th_ack, tp->snd_max)))
    return flow::drop_with_reset;
  if (s.thflags & TH_RST) return reset_input(s);
  flow f = paws(s);
  if (f != flow::go_on) return f;
  if (tp->state == TCPS_SYN_RECEIVED && SEQ_LT(th->th_seq, tp->irs)) return flow::drop_with_reset;
  trim_front(s);
  // No process holds the socket any more, so new data has no reader. The reset tells the peer that
  // its data was lost, and the close waits until the reset has gone out.
  if ((so->so_state & SS_NOFDREF) && tp->state > TCPS_CLOSE_WAIT && s.tlen != 0) {
    tcpstat.after_close_segs++;
    s.close_after_reset = true;
    return flow::drop_with_reset;
  }
  f = trim_end(s);
  if (f != flow::go_on) return f;
  record_timestamp(s);
  // trim_front has already removed a SYN that lies before rcv_nxt, such as a repeat of the first
  // one. One that is still set is new and does not belong in a connection that is synchronised.
  if (s.thflags & TH_SYN) {
    if (tcp_rst_syn_ack) {
      tcpstat.syn_acks++;
      challenge_ack(s);
      return flow::done;
    }
    drop_conn(s, ECONNRESET);
    return flow::drop;
  }
  if (!(s.thflags & TH_ACK)) {
    if (tp->state == TCPS_SYN_RECEIVED || (tp->flags & TCB_NEEDSYN)) return flow::window_update;
    return flow::drop;
  }
  if (tp->state == TCPS_SYN_RECEIVED) {
    established(s);
    // Data may have been queued while the handshake was incomplete. A segment with data or a FIN
    // goes to data_input, which looks at that queue itself, so only an empty segment needs this
    // call.
    if (s.tlen == 0 && !(s.thflags & TH_FIN)) {
      int none = 0;
      (void)tcp_reass(tp, nullptr, &none, nullptr);
    }
    tp->snd_wl1 = th->th_seq - 1;
  }
  if (tp->state < TCPS_SYN_RECEIVED || tp->state > TCPS_TIME_WAIT) return flow::window_update;
  return flow::ack_checks;
}

// ---- acknowledgements --------------------------------------------------------

void enter_recovery(struct tcpcb *tp) {
  // Half the usable window in whole segments, but at least two. With a send window of 20000, a
  // congestion window of 10000 and segments of 1000, that gives 5 segments and a threshold of
  // 5000.
  uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->maxseg;
  if (win < 2) win = 2;
  tp->snd_ssthresh = win * tp->maxseg;
  tp->flags |= TCB_FASTRECOVERY;
  tp->snd_recover = tp->snd_max;
  callout_stop(tp->rexmt_timer);
  // Stops timing the current segment. It may be about to be sent again, and an ACK could not tell
  // which copy it answers.
  tp->rtttime = 0;
}

// An ACK that acknowledges nothing new; flow::window_update goes on.
flow duplicate_ack(segment &s) {
  struct tcpcb *tp = s.tp;
  uint32_t ack = s.th->th_ack;
  // Data or a changed window explains why the ACK number stands still, so such a segment says
  // nothing about loss and starts the count again.
  if (s.tlen != 0 || s.tiwin != tp->snd_wnd) {
    tp->dupacks = 0;
    return flow::window_update;
  }
  tcpstat.dup_acks++;
  if (!callout_active(tp->rexmt_timer) || ack != tp->snd_una) {
    tp->dupacks = 0;
    return flow::window_update;
  }
  ++tp->dupacks;
  if (tp->dupacks > 3 || (newreno_or_sack(tp) && (tp->flags & TCB_FASTRECOVERY))) {
    if (tp->sack_enable && (tp->flags & TCB_FASTRECOVERY)) {
      // Estimates what is still in the network: everything sent above the highest byte reported by
      // SACK, plus what was sent again. The window grows only while that estimate is below the
      // threshold.
      uint32_t awnd = tp->snd_nxt - tp->snd_fack + static_cast<uint32_t>(tp->sack_bytes_rexmit);
      if (awnd < tp->snd_ssthresh) {
        tp->snd_cwnd += tp->maxseg;
        if (tp->snd_cwnd > tp->snd_ssthresh) tp->snd_cwnd = tp->snd_ssthresh;
      }
    } else {
      tp->snd_cwnd += tp->maxseg;
    }
    (void)tcp_output(tp);
    return flow::drop;
  }
  if (tp->dupacks == 3) {
    // Guards against halving the window twice for one loss. Duplicates of an ACK at or below
    // snd_recover come from segments sent before the last recovery began.
    bool again = tp->sack_enable ? (tp->flags & TCB_FASTRECOVERY) != 0
                                 : tcp_do_newreno && SEQ_LEQ(ack, tp->snd_recover);
    if (again) {
      tp->dupacks = 0;
      return flow::window_update;
    }
    enter_recovery(tp);
    if (tp->sack_enable) {
      tcpstat.sack_episodes++;
      tp->sack_newdata = tp->snd_nxt;
      tp->snd_cwnd = tp->maxseg;
      (void)tcp_output(tp);
      return flow::drop;
    }
    uint32_t onxt = tp->snd_nxt;
    // Goes back to the missing segment with a window of one segment, so tcp_output sends just that
    // one. Afterwards snd_nxt returns to its old place, and the window is raised by the
    // duplicates, each of which shows that a segment left the network. With a threshold of 5000,
    // segments of 1000 and 2 already sent by limited transmit, it becomes 6000.
    tp->snd_nxt = ack;
    tp->snd_cwnd = tp->maxseg;
    (void)tcp_output(tp);
    tp->snd_cwnd = tp->snd_ssthresh + tp->maxseg * static_cast<uint32_t>(tp->dupacks - tp->snd_limited);
    if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
    return flow::drop;
  }
  if (!tcp_do_rfc3042) return flow::window_update;
  // Limited transmit: each of the first two duplicates may send one new
  // segment.
  uint32_t oldcwnd = tp->snd_cwnd, oldmax = tp->snd_max;
  if (tp->dupacks == 1) tp->snd_limited = 0;
  // Opens the window just enough for new data. With 8000 bytes in flight and segments of 1000, the
  // first duplicate gives 9000; if that sends one segment, the second gives 9000 + (2 - 1) * 1000
  // = 10000. The real window is put back below, so it does not grow from duplicates.
  tp->snd_cwnd = (tp->snd_nxt - tp->snd_una) + static_cast<uint32_t>(tp->dupacks - tp->snd_limited) * tp->maxseg;
  (void)tcp_output(tp);
  uint32_t sent = tp->snd_max - oldmax;
  if (sent > tp->maxseg)
    tp->snd_limited = 2;
  else if (sent > 0)
    tp->snd_limited++;
  tp->snd_cwnd = oldcwnd;
  return flow::drop;
}

// An ACK of new data, before it is processed.
void new_ack(segment &s) {
  struct tcpcb *tp = s.tp;
  uint32_t ack = s.th->th_ack;
  if (!newreno_or_sack(tp)) {
    if (tp->dupacks >= 3 && tp->snd_cwnd > tp->snd_ssthresh) tp->snd_cwnd = tp->snd_ssthresh;
  } else if (tp->flags & TCB_FASTRECOVERY) {
    if (SEQ_LT(ack, tp->snd_recover)) {
      if (tp->sack_enable)
        tcp_sack_partialack(tp, s.th);
      else
        tcp_newreno_partial_ack(tp, s.th);
    } else if (SEQ_LEQ(ack + tp->snd_ssthresh, tp->snd_max)) {
      tp->snd_cwnd = tp->snd_ssthresh;
    } else {
      tp->snd_cwnd = tp->snd_max - ack + tp->maxseg;
    }
  }
  tp->dupacks = 0;
  if (tp->flags & TCB_NEEDSYN) {
    tp->flags &= ~TCB_NEEDSYN;
    // The SYN takes one sequence number and no buffer space, so it is counted off before
    // process_ack works out how many bytes were acknowledged.
    tp->snd_una++;
    adopt_scales(tp);
  }
}

void open_cwnd(struct tcpcb *tp) {
  if (newreno_or_sack(tp) && (tp->flags & TCB_FASTRECOVERY)) return;
  uint32_t incr = tp->maxseg;
  // Above the threshold the window grows by about one segment per round trip instead of one per
  // ACK. With segments of 1460 and a window of 14600, an ACK adds 146. The 64-bit sum below is
  // capped before it is narrowed, so it cannot wrap.
  if (tp->snd_cwnd > tp->snd_ssthresh) incr = incr * incr / tp->snd_cwnd;
  uint64_t limit = static_cast<uint64_t>(TCP_MAXWIN) << tp->snd_scale;
  uint64_t cwnd = static_cast<uint64_t>(tp->snd_cwnd) + incr;
  tp->snd_cwnd = static_cast<uint32_t>(cwnd < limit ? cwnd : limit);
}

// Drops acknowledged bytes from the send buffer; true when the ACK also
// covers our FIN.
bool drop_acked(struct tcpcb *tp, uint32_t acked) {
  struct socket *so = tp->inpcb->socket;
  struct sockbuf *sb = &so->so_snd;
  bool fin = false;
  SOCKBUF_LOCK(sb);
  // Our FIN has a sequence number but no byte in the buffer. With 100 bytes buffered and 101
  // acknowledged, the extra one is the FIN; the send window shrinks only by the 100, as a FIN
  // takes no window.
  if (acked > sb->sb_cc) {
    tp->snd_wnd -= sb->sb_cc;
    sbdrop_locked(sb, static_cast<int>(sb->sb_cc));
    fin = true;
  } else {
    sbdrop_locked(sb, static_cast<int>(acked));
    tp->snd_wnd -= acked;
  }
  sowwakeup_locked(so);
  return fin;
}

flow process_ack(segment &s) {
  struct tcpcb *tp = s.tp;
  uint32_t ack = s.th->th_ack;
  s.acked = ack - tp->snd_una;
  tcpstat.ack_segs++;
  tcpstat.acked_bytes += s.acked;
  undo_spurious(tp);
  rtt_sample(s);
  tcp_xmit_bandwidth_limit(tp, ack);
  if (ack == tp->snd_max) {
    callout_stop(tp->rexmt_timer);
    s.needoutput = true;
  } else if (!callout_active(tp->persist_timer)) {
    callout_reset(tp->rexmt_timer, tp->rxtcur, tcp_timer_rexmt, tp);
  }
  // Reached for the ACK of our SYN, which syn_sent has counted off already. The timers above still
  // had to be set, but there is nothing to take from the send buffer.
  if (s.acked == 0) return flow::window_update;
  // Runs while the recovery flag is still set, so the ACK that ends recovery does not enlarge the
  // window that new_ack has just chosen.
  open_cwnd(tp);
  s.ourfinisacked = drop_acked(tp, s.acked);
  if (newreno_or_sack(tp)) {
    if (!(tp->flags & TCB_FASTRECOVERY) && SEQ_GT(tp->snd_una, tp->snd_recover) && SEQ_LEQ(ack, tp->snd_recover))
      tp->snd_recover = ack - 1;
    if ((tp->flags & TCB_FASTRECOVERY) && SEQ_GEQ(ack, tp->snd_recover)) tp->flags &= ~TCB_FASTRECOVERY;
  }
  tp->snd_una = ack;
  if (tp->sack_enable && SEQ_GT(tp->snd_una, tp->snd_recover)) tp->snd_recover = tp->snd_una;
  // After a timeout snd_nxt may have gone back to resend data that turns out to have arrived.
  // Output must not start before snd_una, as those bytes have left the buffer.
  if (SEQ_LT(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;

  switch (tp->state) {
    case TCPS_FIN_WAIT_1:
      if (s.ourfinisacked) {
        struct socket *so = tp->inpcb->socket;
        // The user can read no more, so nobody may be left to wait for the peer's FIN. The timer
        // bounds how long the connection lingers in this state.
        if (so->so_rcv.sb_state & SS_CANTRCVMORE) {
          soisdisconnected(so);
          callout_reset(tp->twomsl_timer, tcp_maxidle, tcp_timer_2msl, tp);
        }
        tp->state = TCPS_FIN_WAIT_2;
      }
      break;
    case TCPS_CLOSING:
      if (s.ourfinisacked) {
        // The control block ends here and a time-wait record takes over, so the pointers are
        // dropped at once and the step cleans up what remains by itself.
        tcp_twstart(tp);
        forget(s);
        unlock_registry(s);
        free_segment(s);
        return flow::done;
      }
      break;
    case TCPS_LAST_ACK:
      if (s.ourfinisacked) {
        close_conn(s);
        return flow::drop;
      }
      break;
    case TCPS_TIME_WAIT:
      callout_reset(tp->twomsl_timer, 2 * tcp_msl, tcp_timer_2msl, tp);
      return flow::drop_after_ack;
    default:
      break;
  }
  return flow::window_update;
}

flow ack_checks(segment &s) {
  struct tcpcb *tp = s.tp;
  uint32_t ack = s.th->th_ack;
  if (SEQ_GT(ack, tp->snd_max)) {
    tcpstat.ack_too_much++;
    return flow::drop_after_ack;
  }
  // The scoreboard is brought up to date before the ACK is judged, because duplicate_ack and the
  // partial-ACK handling choose what to resend by it.
  if (tp->sack_enable && (s.to.to_nsacks != 0 || tp->snd_holes.tqh_first != nullptr))
    tcp_sack_doack(tp, &s.to, ack);
  if (SEQ_LEQ(ack, tp->snd_una)) return duplicate_ack(s);
  new_ack(s);
  return flow::process_ack;
}

// ---- window, urgent data, data and FIN -----------------------------------

void window_update(segment &s) {
  struct tcpcb *tp = s.tp;
  struct tcphdr *th = s.th;
  if (!(s.thflags & TH_ACK)) return;
  // Takes the window only from a segment newer than the last one used: a later sequence number, or
  // the same with a later ACK, or both the same with a larger window. Without this order a delayed
  // old segment could shrink the window again.
  bool newer = SEQ_LT(tp->snd_wl1, th->th_seq) ||
               (tp->snd_wl1 == th->th_seq &&
                (SEQ_LT(tp->snd_wl2, th->th_ack) || (tp->snd_wl2 == th->th_ack && s.tiwin > tp->snd_wnd)));
  if (!newer) return;
  if (s.tlen == 0 && tp->snd_wl2 == th->th_ack && s.tiwin > tp->snd_wnd) tcpstat.window_updates_received++;
  tp->snd_wnd = s.tiwin;
  tp->snd_wl1 = th->th_seq;
  tp->snd_wl2 = th->th_ack;
  if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
  s.needoutput = true;
}

void urgent_data(segment &s) {
  struct tcpcb *tp = s.tp;
  struct tcphdr *th = s.th;
  struct socket *so = tp->inpcb->socket;
  if (!(s.thflags & TH_URG) || th->th_urp == 0 || tp->state >= TCPS_TIME_WAIT) {
    if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) tp->rcv_up = tp->rcv_nxt;
    return;
  }
  struct sockbuf *sb = &so->so_rcv;
  SOCKBUF_LOCK(sb);
  // The mark would lie further ahead than any receive buffer may grow, so the urgent flag is
  // ignored and the data is handled as ordinary data.
  if (static_cast<u_long>(th->th_urp) + sb->sb_cc > sb_max) {
    th->th_urp = 0;
    clear_flags(s, TH_URG);
    SOCKBUF_UNLOCK(sb);
    return;
  }
  if (SEQ_GT(th->th_seq + th->th_urp, tp->rcv_up)) {
    tp->rcv_up = th->th_seq + th->th_urp;
    // The mark is the offset of the last urgent byte from the start of the receive buffer. With
    // 100 bytes buffered, rcv_nxt and th_seq at 1000 and an urgent pointer of 5, rcv_up is 1005
    // and the mark 104. A mark of 0 means the reader already stands at it.
    so->so_oobmark = sb->sb_cc + (tp->rcv_up - tp->rcv_nxt) - 1;
    if (so->so_oobmark == 0) sb->sb_state |= SS_RCVATMARK;
    sohasoutofband(so);
    tp->oobflags &= static_cast<uint8_t>(~(kOobHave | kOobHad));
  }
  SOCKBUF_UNLOCK(sb);
  // The urgent byte is taken out only when it lies in this very segment and the user did not ask
  // for it inline. This must come before data_input gives the buffer away.
  if (th->th_urp <= s.tlen && !(so->so_options & SO_OOBINLINE)) tcp_pulloutofband(so, th, s.m, s.drop_hdrlen);
}

// Returns the FIN to act on.
bool data_input(segment &s) {
  struct tcpcb *tp = s.tp;
  struct tcphdr *th = s.th;
  struct socket *so = tp->inpcb->socket;
  if ((s.tlen == 0 && !(s.thflags & TH_FIN)) || tp->state >= TCPS_TIME_WAIT) {
    free_segment(s);
    return false;
  }
  struct mbuf *m = s.m;
  s.m = nullptr;
  m_adj(m, s.drop_hdrlen);
  // Kept before the buffer is handed on, since th lies inside it and tcp_reass is given the
  // address of s.tlen. The SACK list needs the range as it arrived.
  uint32_t start = th->th_seq, end = th->th_seq + static_cast<uint32_t>(s.tlen);
  bool fin;
  if (th->th_seq == tp->rcv_nxt && tp->reass_queue.lh_first == nullptr && tp->state >= TCPS_ESTABLISHED) {
    if (delay_ack(tp))
      tp->flags |= TCB_DELACK;
    else
      tp->flags |= TCB_ACKNOW;
    tp->rcv_nxt += static_cast<uint32_t>(s.tlen);
    // Read from the header before append_data, which may free the buffer. This is the place that
    // relies on clear_flags having changed the header as well.
    fin = (th->th_flags & TH_FIN) != 0;
    tcpstat.data_segs_received++;
    tcpstat.data_bytes_received += static_cast<uint32_t>(s.tlen);
    tcp_nud_hint(tp);
    append_data(so, m);
  } else {
    fin = tcp_reass(tp, th, &s.tlen, m) != 0;
    // An out-of-order segment is acknowledged at once, because the sender counts these duplicate
    // ACKs to notice a loss.
    tp->flags |= TCB_ACKNOW;
  }
  if (s.tlen > 0 && tp->sack_enable) tcp_update_sack_list(tp, start, end);
  return fin;
}

// The peer's FIN; flow::done when the connection went to time-wait.
flow fin_input(segment &s) {
  struct tcpcb *tp = s.tp;
  if (tp->state < TCPS_TIME_WAIT) {
    socantrcvmore(tp->inpcb->socket);
    tp->flags |= (tp->flags & TCB_NEEDSYN) ? TCB_DELACK : TCB_ACKNOW;
    // The FIN takes one sequence number, so the ACK that goes out covers it.
    tp->rcv_nxt++;
  }
  switch (tp->state) {
    case TCPS_SYN_RECEIVED:
      tp->starttime = static_cast<uint32_t>(ticks);
      [[fallthrough]];
    case TCPS_ESTABLISHED:
      tp->state = TCPS_CLOSE_WAIT;
      break;
    case TCPS_FIN_WAIT_1:
      // Our own FIN is not acknowledged yet. Had this segment acknowledged it, process_ack would
      // have run first and moved the state to FIN-WAIT-2, where the peer's FIN leads straight to
      // time-wait.
      tp->state = TCPS_CLOSING;
      break;
    case TCPS_FIN_WAIT_2:
      tcp_twstart(tp);
      forget(s);
      unlock_registry(s);
      // No buffer is left to free, since data_input has given it away or freed it on every path,
      // and tcp_twstart has ended the control block.
      return flow::done;
    case TCPS_TIME_WAIT:
      callout_reset(tp->twomsl_timer, 2 * tcp_msl, tcp_timer_2msl, tp);
      break;
    default:
      break;
  }
  return flow::window_update;
}

// The order matters: the window decides what may be sent, urgent data is taken from the buffer
// before data_input gives it away, and the FIN counts only after the data in front of it. Output
// comes last, so one segment can carry the ACK, the new window and data.
flow after_ack(segment &s) {
  window_update(s);
  urgent_data(s);
  if (data_input(s) && fin_input(s) == flow::done) return flow::done;
  struct tcpcb *tp = s.tp;
  unlock_registry(s);
  if (s.needoutput || (tp->flags & TCB_ACKNOW)) (void)tcp_output(tp);
  delack_check(s);
  return flow::done;
}

// A connection's segment after acceptance.
flow connection_input(segment &s) {
  struct tcpcb *tp = s.tp;
  if (small_segment_overload(s)) return flow::drop;
  tp->rcvtime = static_cast<uint32_t>(ticks);
  if (tp->state >= TCPS_ESTABLISHED) keep_reset(tp);
  // The options must be known before the signature check and before header prediction, as both use
  // them. They are parsed only after the overload check, which may end the connection without
  // needing them.
  parse_options(s, (s.thflags & TH_SYN) != 0);
  if (tp->state == TCPS_SYN_SENT && (s.thflags & TH_SYN)) syn_options(s);
  if (!tcp_auth_ok(s.m, s.ip, s.th, &s.to, s.tlen + tcp_hdrlen(s.th), s.drop_hdrlen, tp->flags, s.to.to_flags,
                   tp->sig_sa)) {
    tcpstat.auth_drops++;
    return flow::drop;
  }
  if (header_prediction(s)) return flow::done;
  // Each step names the next one, and the lines below run in that order, so a segment can enter at
  // a later step: syn_sent goes straight to process_ack or window_update. Any other value fails
  // all the tests and reaches finish unchanged.
  flow f = sequence_checks(s);
  if (f == flow::ack_checks) f = ack_checks(s);
  if (f == flow::process_ack) f = process_ack(s);
  if (f == flow::window_update) f = after_ack(s);
  return f;
}

// From the lookup on: the PCB, its policy and the connection's input.
flow deliver(segment &s) {
  // Reset here rather than in tcp_input, because a repeated lookup must not inherit marks from the
  // connection just left.
  s.needoutput = s.ourfinisacked = s.close_after_reset = false;
  s.acked = 0;
  struct ip *ip = s.ip;
  struct tcphdr *th = s.th;
  struct tcpip_ip6hdr *ip6 = s.ip6;
  struct inpcb *inp;
  if (ip6 != nullptr) {
    inp = in6_pcblookup_hash(&tcbinfo, ip6->ip6_src, th->th_sport, ip6->ip6_dst, th->th_dport, s.table_id, 1);
    if (inp != nullptr && !ipsec6_is_inbound_pkt_valid(s.m, inp->socket, ip6->ip6_src, ip6->ip6_dst,
                                                       s.m->m_pkthdr.rcvif, s.table_id))
      return flow::drop;
  } else {
    inp = in_pcblookup_hash(&tcbinfo, ip->ip_src, th->th_sport, ip->ip_dst, th->th_dport, s.table_id, 1);
    if (inp != nullptr && !ipsec_is_inbound_pkt_valid(s.m, inp->socket, ip->ip_src, ip->ip_dst,
                                                      s.m->m_pkthdr.rcvif, s.table_id))
      return flow::drop;
  }
  if (inp != nullptr && !arrived_where_expected(s, inp)) {
    if (ip6 != nullptr)
      ip6stat.ip6s_badrcvif++;
    else
      ipstat.ips_badrcvif++;
    return flow::drop;
  }
  if (inp == nullptr) {
    log_vain(s);
    // A value of 1 keeps silent only towards SYNs; any other value except 0 keeps silent towards
    // every segment. Otherwise a closed port answers with a reset.
    if ((blackhole == 1 && (s.thflags & TH_SYN)) || (blackhole != 0 && blackhole != 1)) return flow::drop;
    return flow::drop_with_reset;
  }
  mtx_lock(&inp->mtx);
  s.inp = inp;
  if (inp->min_ttl != 0 && (ip6 != nullptr ? ip6->ip6_hlim : ip->ip_ttl) < inp->min_ttl) return flow::drop;
  if (inp->version & PCBV_TIMEWAIT) {
    parse_options(s, (s.thflags & TH_SYN) != 0);
    // A nonzero result means the old record made way for a new connection, so the same segment is
    // looked up again. With zero the handler has used up the buffer too. In neither case may this
    // function unlock the PCB.
    if (tcp_timewait(static_cast<struct tcptw *>(inp->proto_cb), &s.to, th, s.m, s.tlen) != 0) {
      s.inp = nullptr;  // the handler released it
      return flow::lookup_again;
    }
    s.inp = nullptr;
    s.m = nullptr;
    unlock_registry(s);
    return flow::done;
  }
  s.tp = intotcpcb(inp);
  if (s.tp == nullptr) {
    unlock_pcb(s);
    return flow::drop_with_reset;
  }
  if (s.tp->state == TCPS_CLOSED) return flow::drop;
  s.tiwin = th->th_win;
  // With a window field of 512 and a shift of 7 the peer offers 65536 bytes.
  if (!(s.thflags & TH_SYN)) s.tiwin <<= s.tp->snd_scale;
  if (inp->socket->so_options & SO_ACCEPTCONN) {
    flow f;
    if (!listen_input(s, f)) return f;
  }
  return connection_input(s);
}

}  // namespace

uint16_t tcp_packet_table_id(const struct mbuf *m) { return packet_table_id(m, AF_INET_CODE); }

void tcp_input(struct mbuf *m, int off0) {
  tcpstat.segs_received++;
  segment s{};
  s.m = m;
  s.off0 = off0;
  // Stays outside the loop because it changes the header in place: a second pass would convert the
  // byte order back.
  if (!accept_segment(s)) return;
  mtx_lock(&tcbinfo.mtx);
  s.registry = true;
  flow f;
  do {
    f = deliver(s);
  } while (f == flow::lookup_again);
  finish(s, f);
}

int tcp6_input(struct mbuf **mp, int *offp, int) {
  // Makes sure the fixed TCP header lies in the first buffer, which accept_front6 takes for
  // granted. The caller's pointer is then cleared, as tcp_input uses up the buffer whatever
  // happens.
  if (ip6_exthdr_check(mp, *offp, kTcpHdr) != 0) return IP6_PROTO_FAILED;
  struct mbuf *m = *mp;
  *mp = nullptr;
  tcp_input(m, *offp);
  return IP6_PROTO_DONE;
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, log_in_vain, CTLFLAG_RW, &log_in_vain, 0, "Log segments to closed ports: 1 SYNs, 2 all");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, blackhole, CTLFLAG_RW, &blackhole, 0,
           "Answer no segment to a closed port with a reset: 1 SYNs, 2 all");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, drop_synfin, CTLFLAG_RW, &drop_synfin, 0, "Drop segments that carry both SYN and FIN");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, delayed_ack, CTLFLAG_RW, &tcp_delack_enabled, 0,
           "Wait up to delacktime before acknowledging in-order data");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc1323_paws, CTLFLAG_RW, &tcp_do_rfc1323_paws, 0,
           "Enable rfc1323 (high performance TCP) Protection Against Wrapped Sequence Numbers extension");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, newreno, CTLFLAG_RW, &tcp_do_newreno, 0, "Partial acknowledgements keep fast recovery going");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, insecure_rst, CTLFLAG_RW, &tcp_insecure_rst, 0,
           "Accept any in-window reset, not only one at the last acknowledgement");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcp_rst_syn_ack, CTLFLAG_RW, &tcp_rst_syn_ack, 0,
           "Allow in-window RSTs and SYNs to be ACKed");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc3042, CTLFLAG_RW, &tcp_do_rfc3042, 0, "Enable RFC 3042 (Limited Transmit)");
