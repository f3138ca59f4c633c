// TCP output: whether a connection has something to send, and the segment
// that carries it, with its options, signature and checksum, handed to
// IPv4 output; while full segments are due it goes on. Also the product
// hook that tags a handshake segment for the forwarding engine, and the
// bytes IPsec adds to a connection's segments.

#include "netinet/tcp_var.h"

#include "machine/in_cksum.h"
#include "net/route.h"
#include "netinet/in_rmx.h"
#include "netinet/in_rtb.h"
#include "netinet/ip.h"
#include "netinet/ip_pfetag.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcpip.h"
#include "netinet/udp_var.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sainfo.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

int ss_fltsz = 1;
int ss_fltsz_local = 4;
int ss_bump_retrans = 1;

// Indexed by connection state, so the order must follow the TCPS_ numbers. These are the flags a
// segment starts with; tcp_output then adds or removes SYN and FIN and adds PUSH and URG.
const uint8_t tcp_outflags[TCP_NSTATES] = {
    TH_RST | TH_ACK, 0,      TH_SYN,          TH_SYN | TH_ACK, TH_ACK, TH_ACK,
    TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_ACK, TH_ACK,
};

namespace {

constexpr int kHeaderRoom = MHDRLEN;  // data area of a packet-header mbuf
constexpr int kOptSpace = TCP_MAXOLEN;
// Two less than the 40 option bytes a TCP header can carry: the two are the SACK option's own kind
// and length.
constexpr int kSackSpace = 38;       // option bytes a SACK option may end at
constexpr int kEauth = 80;           // a signature that cannot be made
constexpr int kFilterRejected = 85;  // IPv4 output's filter refused the packet
constexpr uint32_t kPktPriority = 0x200;
constexpr uint8_t kTosPriority = 0xC0;
constexpr int kIp6Hdr = 40;
constexpr uint8_t kProtoTcp6 = 6;
constexpr int kIpsecOutbound = 2;
constexpr int kMd5OptLen = 20;
constexpr int kKeyAuthKind = 101;

enum : uint8_t { TCPOPT_EOL, TCPOPT_NOP, TCPOPT_MAXSEG, TCPOPT_WINDOW, TCPOPT_SACK_PERMITTED, TCPOPT_SACK };
constexpr uint8_t TCPOPT_TIMESTAMP = 8;
constexpr uint8_t TCPOPT_SIGNATURE = 19;

bool timer_on(const struct callout *c) { return callout_active(c) != 0; }

void rexmt_start(struct tcpcb *tp) { callout_reset(tp->rexmt_timer, tp->rxtcur, tcp_timer_rexmt, tp); }

// The persist and retransmit timers share the backoff count rxtshift, so it is cleared for the one
// that runs next.
void persist_stop(struct tcpcb *tp) {
  callout_stop(tp->persist_timer);
  tp->rxtshift = 0;
}

const struct ip_optrec *ip_options_rec(const struct inpcb *inp) {
  return inp->ip_options != nullptr ? mtod(inp->ip_options, const struct ip_optrec *) : nullptr;
}

// The option block of one segment, built in order.
struct optbuf {
  uint8_t b[kOptSpace];
  int len = 0;
  int sig_at = -1;  // where the digest or MAC goes, -1 for none
  int sig_len = 0;
  void *key_elem = nullptr;  // the key-chain element of a key-chain option

  void put8(uint8_t v) { b[len++] = v; }
  void put16(uint16_t v) {
    uint16_t n = htons(v);
    memcpy(b + len, &n, 2);
    len += 2;
  }
  void put32(uint32_t v) {
    uint32_t n = htonl(v);
    memcpy(b + len, &n, 4);
    len += 4;
  }
};

// Step 14: the options; kEauth when a signature cannot be made.
int build_options(struct tcpcb *tp, uint8_t flags, optbuf *o) {
  // TCB_NOOPT leaves out segment size, scale, timestamps and SACK, but a signature or key option
  // is still added.
  bool noopt = (tp->flags & TCB_NOOPT) != 0;
  if (flags & TH_SYN) {
    tp->snd_nxt = tp->iss;
    if (!noopt) {
      o->put8(TCPOPT_MAXSEG);
      o->put8(4);
      o->put16(tp->adv_mss != 0 && tp->adv_mss != 0xFFFF ? tp->adv_mss : static_cast<uint16_t>(tcp_mssopt(tp)));
      // A SYN offers the option freely; a SYN-ACK may carry it only if the peer's SYN did.
      // Timestamps and SACK below follow the same rule.
      if ((tp->flags & TCB_REQ_SCALE) && (!(flags & TH_ACK) || (tp->flags & TCB_RCVD_SCALE))) {
        o->put8(TCPOPT_NOP);
        o->put8(TCPOPT_WINDOW);
        o->put8(3);
        o->put8(tp->request_r_scale);
      }
    }
  }
  if ((tp->flags & TCB_REQ_TSTMP) && !noopt && !(flags & TH_RST) &&
      (!(flags & TH_ACK) || (tp->flags & TCB_RCVD_TSTMP))) {
    // Two NOPs bring the ten option bytes to 12 and put both values on four-byte boundaries.
    o->put8(TCPOPT_NOP);
    o->put8(TCPOPT_NOP);
    o->put8(TCPOPT_TIMESTAMP);
    o->put8(10);
    o->put32(static_cast<uint32_t>(ticks));
    o->put32(tp->ts_recent);
  }
  if (tp->flags & TCB_MD5SIG) {
    o->put8(TCPOPT_NOP);
    o->put8(TCPOPT_NOP);
    o->put8(TCPOPT_SIGNATURE);
    o->put8(kMd5OptLen - 2);
    o->sig_at = o->len;
    o->sig_len = kMd5OptLen - 4;
    memset(o->b + o->len, 0, static_cast<size_t>(o->sig_len));
    o->len += o->sig_len;
  } else if (tp->flags & TCB_KEYAUTH) {
    uint8_t keyid = 0;
    o->key_elem = tcp_keyauth_elem(tp, &keyid);
    // Without a key the segment is not sent at all: the error ends tcp_output before a packet is
    // allocated.
    if (o->key_elem == nullptr) {
      tcpstat.auth_no_key++;
      return kEauth;
    }
    int maclen = tcp_keyauth_maclen(tp);
    if (maclen < 0 || o->len + 4 + maclen > kOptSpace) maclen = 0;
    o->put8(TCPOPT_NOP);
    o->put8(kKeyAuthKind);
    o->put8(static_cast<uint8_t>(maclen + 3));
    o->put8(keyid);
    o->sig_at = o->len;
    o->sig_len = maclen;
    memset(o->b + o->len, 0, static_cast<size_t>(maclen));
    o->len += maclen;
  }
  if (tp->sack_enable && !noopt) {
    if ((flags & TH_SYN) && (!(flags & TH_ACK) || (tp->flags & TCB_SACK_PERMIT))) {
      o->put8(TCPOPT_SACK_PERMITTED);
      o->put8(2);
    }
    int room = kSackSpace - o->len;
    if (tp->state > TCPS_SYN_RECEIVED && (tp->flags & TCB_SACK_PERMIT) && tp->rcv_numsacks > 0 && room >= 8) {
      // After 12 bytes of timestamps room is 26, so up to three blocks go: two NOPs, then 26
      // option bytes, 40 in all. The NOPs make the option end on a four-byte boundary.
      int n = room / 8 < tp->rcv_numsacks ? room / 8 : tp->rcv_numsacks;
      while ((o->len + 8 * n + 2) % 4 != 0) o->put8(TCPOPT_NOP);
      o->put8(TCPOPT_SACK);
      o->put8(static_cast<uint8_t>(8 * n + 2));
      for (int i = 0; i < n; i++) {
        o->put32(tp->sackblks[i].start);
        o->put32(tp->sackblks[i].end);
      }
      tcpstat.sack_options_sent++;
    }
  }
  while (o->len % 4 != 0 && o->len < kOptSpace) o->put8(TCPOPT_EOL);
  return 0;
}

// Step 16: a header mbuf with the headers placed so that link headers
// can be prepended; data that fits is copied behind them, the rest of the
// range is referenced. ENOBUFS when no buffer is free.
int make_packet(struct sockbuf *sb, int hdrlen, int off, int len, struct mbuf **mp) {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_HEADER);
  if (m == nullptr) return ENOBUFS;
  // A segment without data sits at the end of the mbuf. Otherwise room for the link header is kept
  // in front if the headers still fit behind it; if not, the start is as late as headers and data
  // allow, or the headers alone when the data does not fit. Computed starts are rounded down to
  // four bytes.
  int start;
  if (len == 0)
    start = (kHeaderRoom - hdrlen) & ~3;
  else if (hdrlen + max_linkhdr <= kHeaderRoom)
    start = max_linkhdr;
  else if (hdrlen + len <= kHeaderRoom)
    start = (kHeaderRoom - hdrlen - len) & ~3;
  else
    start = (kHeaderRoom - hdrlen) & ~3;
  m->m_data = m->m_pktdat + start;
  m->m_len = hdrlen;
  if (len > 0) {
    if (len <= kHeaderRoom - start - hdrlen) {
      m_copydata(sb->sb_mb, off, len, mtod(m, char *) + hdrlen);
      m_wipe_carry(m, sb->sb_mb, off, len);
      m->m_len += len;
    } else {
      m->m_next = m_copym(sb->sb_mb, off, len, M_NOWAIT);
      if (m->m_next == nullptr) {
        m_freem(m);
        return ENOBUFS;
      }
    }
  }
  m->m_pkthdr.len = hdrlen + len;
  *mp = m;
  return 0;
}

// This must run before tcp_output moves snd_nxt, since snd_nxt below snd_max is what marks a
// retransmission here.
void count_segment(struct tcpcb *tp, uint8_t flags, int len) {
  if (len == 0) {
    if (tp->flags & TCB_ACKNOW) {
      tcpstat.acks_sent++;
    } else if (flags & (TH_SYN | TH_FIN | TH_RST)) {
      tcpstat.control_sent++;
      if (flags & TH_RST) tcpstat.resets_sent++;
    } else if (SEQ_GT(tp->snd_up, tp->snd_una)) {
      tcpstat.urgent_sent++;
    } else {
      tcpstat.window_updates_sent++;
    }
  } else if ((tp->flags & TCB_FORCEDATA) && len == 1) {
    tcpstat.window_probes_sent++;
  } else if (SEQ_LT(tp->snd_nxt, tp->snd_max)) {
    tcpstat.rexmt_segs++;
    tcpstat.rexmt_bytes += static_cast<uint32_t>(len);
  } else {
    tcpstat.data_segs_sent++;
    tcpstat.data_bytes_sent += static_cast<uint32_t>(len);
  }
}

// DF: path MTU discovery on, no IP options, and a route whose metrics
// record does not lock the MTU.
bool dont_fragment(const struct tcpcb *tp, int ipoptlen) {
  const struct inpcb *inp = tp->inpcb;
  if (!(tp->flags & TCB_PMTUD) || ipoptlen != 0 || inp->route == nullptr) return false;
  const struct rmx *rmx = rt_rmx(inp->route);
  return rmx != nullptr && !(rmx->rmx_locks & RMX_LOCK_MTU);
}

// Step 19: the IPv4 send.
int send_ipv4(struct tcpcb *tp, struct mbuf *m, int iphlen, int ipoptlen, bool source_routed) {
  struct inpcb *inp = tp->inpcb;
  struct socket *so = inp->socket;
  auto *ip = mtod(m, struct ip *);
  ip->ip_vhl = static_cast<uint8_t>(IPVERSION << 4 | iphlen >> 2);
  ip->ip_tos = inp->tos;
  ip->ip_len = htons(static_cast<uint16_t>(m->m_pkthdr.len));
  ip->ip_off = htons(dont_fragment(tp, ipoptlen) ? IP_DF : 0);
  m->m_pkthdr.rcvif = null_ifl_idx;
  m->m_pkthdr.nh_idx = tp->use_arrival_ifl && tp->arrival_ifl != 0 ? tp->arrival_ifl : inp->bound_ifl;
  // An IPv6 socket carrying IPv4 takes its hop-limit rule.
  ip->ip_ttl = (inp->version & PCBV_IPV6_PROTO) ? static_cast<uint8_t>(in6_selecthlim(inp, m->m_pkthdr.nh_idx))
                                                : inp->ttl;
  // On failure the mbuf is freed here, and otherwise ip_output takes it over, so the caller must
  // not touch m once this function has returned.
  if (ipsec_set_so_in_mbuf(m, so) != 0) {
    m_freem(m);
    return ENOMEM;
  }
  // The mark covers one segment: it is cleared below even when the type of service is too low to
  // raise the priority.
  if (ss_bump_retrans && (tp->flags & TCB_REXMT_BUMP) && ip->ip_tos >= kTosPriority) m->m_flags |= kPktPriority;
  tp->flags &= ~TCB_REXMT_BUMP;
  int dontroute = so != nullptr ? static_cast<int>(so->so_options & SO_DONTROUTE) : 0;
  struct rtb *rtb;
  struct rtentry *rt = nullptr;
  if (dontroute) {
    rtb = in_rtb_lookup(AF_INET, inp, inp->bound_ifl, IN_RTB_NO_ID, 0);
  } else {
    rtb = tcp_rtb(tp);
    rt = inp->route;
  }
  if (tcp_platform_dependent != nullptr) (void)tcp_platform_dependent(tp, m);
  if (source_routed) rt = nullptr;
  return ip_output(m, rtb, rt, dontroute, inp);
}

// The IPv6 form: the hop limit, the priority bump by the traffic class,
// and the PCB's IPv6 output options.
int send_ipv6(struct tcpcb *tp, struct mbuf *m) {
  struct inpcb *inp = tp->inpcb;
  struct socket *so = inp->socket;
  auto *ip6 = mtod(m, struct tcpip_ip6hdr *);
  m->m_pkthdr.rcvif = null_ifl_idx;
  m->m_pkthdr.nh_idx = tp->use_arrival_ifl && tp->arrival_ifl != 0 ? tp->arrival_ifl : inp->bound_ifl;
  ip6->ip6_plen = htons(static_cast<uint16_t>(m->m_pkthdr.len - kIp6Hdr));
  ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(inp, m->m_pkthdr.nh_idx));
  if (ipsec_set_so_in_mbuf(m, so) != 0) {
    m_freem(m);
    return ENOMEM;
  }
  // The flow word holds version, class and label. The shift drops the 20 label bits and the cast
  // drops the version: 0x6C000000 gives 0x6C0, then 0xC0.
  const uint8_t tclass = static_cast<uint8_t>(ntohl(ip6->ip6_flow) >> 20);
  if (ss_bump_retrans && (tp->flags & TCB_REXMT_BUMP) && tclass >= kTosPriority) m->m_flags |= kPktPriority;
  tp->flags &= ~TCB_REXMT_BUMP;
  int dontroute = so != nullptr && (so->so_options & SO_DONTROUTE) ? IP6_DONTROUTE : 0;
  struct rtb *rtb = dontroute ? in_rtb_lookup(AF_INET6_CODE, inp, inp->bound_ifl, IN_RTB_NO_ID, 0) : tcp_rtb(tp);
  if (tcp_platform_dependent != nullptr) (void)tcp_platform_dependent(tp, m);
  return ip6_output(m, in6p(inp)->outputopts.p, rtb, dontroute ? nullptr : inp->route, dontroute, inp);
}

}  // namespace

// Each pass chooses one segment, from a SACK hole or at snd_nxt, decides whether it is worth
// sending, builds it, advances the sequence state and only then hands it down; a failed send takes
// the data part of that advance back. sendalot asks for another pass. Some failures return 0,
// because the connection's own timers will try again.
int tcp_output(struct tcpcb *tp) {
  struct inpcb *inp = tp->inpcb;
  struct socket *so = inp->socket;
  if (so == nullptr) return 0;
  struct sockbuf *sb = &so->so_snd;

  // Step 1: the restart window after an idle time.
  bool idle = (tp->flags & TCB_LASTIDLE) || tp->snd_max == tp->snd_una;
  // After a full timeout without input the old window says little about the path, so it falls back
  // to the slow-start size. The unsigned difference stays right when ticks wraps.
  if (idle && static_cast<int>(static_cast<uint32_t>(ticks) - tp->rcvtime) >= tp->rxtcur)
    tp->snd_cwnd = tp->maxseg * static_cast<uint32_t>(tcp_directly_connected(tp) ? ss_fltsz_local : ss_fltsz);
  tp->flags &= ~TCB_LASTIDLE;
  // More data is on its way from the user, so this call does not count as idle, which could let a
  // short segment out at once. The flag keeps the idle state for the next call.
  if (idle && (tp->flags & TCB_MORETOCOME)) {
    tp->flags |= TCB_LASTIDLE;
    idle = false;
  }

  bool sendalot;
  do {
    // Step 2.
    sendalot = false;
    if (tp->sack_enable && SEQ_LT(tp->snd_nxt, tp->snd_max)) tcp_sack_adjust(tp);
    long off = seq_diff(tp->snd_nxt, tp->snd_una);
    long sendwin = tp->snd_wnd;
    if (tp->snd_cwnd < sendwin) sendwin = tp->snd_cwnd;
    if (tp->snd_bwnd < sendwin) sendwin = tp->snd_bwnd;
    uint8_t flags = tcp_outflags[tp->state];

    // Step 3: a retransmission out of the SACK scoreboard.
    struct sackhole *hole = nullptr;
    int sack_rexmitted = 0;
    long len = 0;
    bool sack_rxmit = false;
    if (tp->sack_enable && (tp->flags & TCB_FASTRECOVERY) && (hole = tcp_sack_output(tp, &sack_rexmitted))) {
      long cwin = static_cast<long>(tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) - sack_rexmitted;
      if (cwin < 0) cwin = 0;
      // Only data up to snd_recover is repaired in this recovery: a hole that crosses it is cut
      // there, and one whose next byte lies at or past it is left to ordinary sending.
      if (SEQ_LEQ(hole->end, tp->snd_recover)) {
        long want = seq_diff(hole->end, hole->rxmit);
        len = cwin < want ? cwin : want;
      } else if (SEQ_GEQ(hole->rxmit, tp->snd_recover)) {
        hole = nullptr;
      } else {
        long want = seq_diff(tp->snd_recover, hole->rxmit);
        len = cwin < want ? cwin : want;
      }
      if (hole != nullptr) {
        off = seq_diff(hole->rxmit, tp->snd_una);
        if (len > 0) {
          sack_rxmit = true;
          sendalot = true;
          tcpstat.sack_rexmit_segs++;
          tcpstat.sack_rexmit_bytes += static_cast<uint32_t>(len < tp->maxseg ? len : tp->maxseg);
        }
      }
    }

    // Step 4.
    // A FIN the user asked for during the handshake waits for its end.
    if ((tp->flags & TCB_NEEDFIN) && tp->state >= TCPS_ESTABLISHED) flags |= TH_FIN;
    if (tp->flags & TCB_NEEDSYN) flags |= TH_SYN;
    // The lock is held until make_packet has taken the data, so that sb_cc and the chain agree; a
    // return in between must release it.
    SOCKBUF_LOCK(sb);
    long buffered = sb->sb_cc;

    // Step 5: the forced byte of a window probe.
    if (tp->flags & TCB_FORCEDATA) {
      // With the window closed one byte is sent regardless, and FIN waits while there is data to
      // send. If the window has opened, persisting ends and sending goes on normally.
      if (sendwin == 0) {
        if (off < buffered) flags &= ~TH_FIN;
        sendwin = 1;
      } else {
        persist_stop(tp);
      }
    }

    // Steps 6-10: how much goes.
    if (!sack_rxmit) {
      if (sack_rexmitted == 0) {
        // 5000 bytes buffered, a window of 4380 and an offset of 2920 leave 1460. The result is
        // negative when snd_nxt is past the window or past the buffered data, as after a FIN.
        len = (buffered < sendwin ? buffered : sendwin) - off;
      } else {
        len = (buffered < static_cast<long>(tp->snd_wnd) ? buffered : static_cast<long>(tp->snd_wnd)) - off;
        if (len > 0) {
          // New data in recovery gets what is left of the congestion window: 14600, less 2920 sent
          // since sack_newdata and 1460 retransmitted, leaves 10220.
          long cap = static_cast<long>(tp->snd_cwnd) - seq_diff(tp->snd_nxt, tp->sack_newdata) - sack_rexmitted;
          if (cap < 0) cap = 0;
          if (len > cap) len = cap;
        }
      }
    }
    // The SYN went out but is not acknowledged. It takes a sequence number but no buffer byte, so
    // offset and length are each corrected by one: snd_una 100 and snd_nxt 101 mean offset 0.
    if ((flags & TH_SYN) && SEQ_GT(tp->snd_nxt, tp->snd_una)) {
      flags &= ~TH_SYN;
      off--;
      len++;
    }
    if ((flags & TH_SYN) && (tp->flags & TCB_NOOPT)) {
      len = 0;
      flags &= ~TH_FIN;
    }
    if (len < 0) {
      len = 0;
      // The ACK that reopens the window can be lost, so sending goes back to snd_una and the
      // persist timer takes over from the retransmit timer.
      if (sendwin == 0) {
        callout_stop(tp->rexmt_timer);
        tp->rxtshift = 0;
        tp->snd_nxt = tp->snd_una;
        if (!timer_on(tp->persist_timer)) tcp_setpersist(tp);
      }
    }
    if (len > static_cast<long>(tp->maxseg)) {
      len = tp->maxseg;
      sendalot = true;
    }
    uint32_t seg_end = (sack_rxmit ? hole->rxmit : tp->snd_nxt) + static_cast<uint32_t>(len);
    // FIN may go only with a segment that reaches the end of the buffered data.
    if (SEQ_LT(seg_end, tp->snd_una + static_cast<uint32_t>(buffered))) flags &= ~TH_FIN;

    // Step 11.
    long recwin = sbspace(&so->so_rcv);

    // Step 12: whether anything is worth a segment.
    bool send = false;
    if (len > 0) {
      // Worth sending are a full segment, the last of the data when idle or with TCB_NODELAY (the
      // Nagle rule) unless more is coming or TCB_NOPUSH is set, a forced byte, at least half of
      // max_sndwnd, and a retransmission. Smaller pieces wait.
      send = len == static_cast<long>(tp->maxseg) ||
             (!(tp->flags & TCB_MORETOCOME) && (idle || (tp->flags & TCB_NODELAY)) && off + len >= buffered &&
              !(tp->flags & TCB_NOPUSH)) ||
             (tp->flags & TCB_FORCEDATA) || (tp->max_sndwnd > 0 && len >= static_cast<long>(tp->max_sndwnd) / 2) ||
             SEQ_LT(tp->snd_nxt, tp->snd_max) || sack_rxmit;
    }
    if (!send && recwin > 0 && !(tp->flags & TCB_NEEDSYN)) {
      long most = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
      // adv is how far the window's edge would move beyond the one announced: 11200 free with 8192
      // still announced gives 3008, enough at two segments of 1460.
      long adv = (recwin < most ? recwin : most) - seq_diff(tp->rcv_adv, tp->rcv_nxt);
      send = adv >= 2 * static_cast<long>(tp->maxseg) || 2 * adv >= static_cast<long>(so->so_rcv.sb_hiwat);
    }
    if (!send)
      send = (tp->flags & TCB_ACKNOW) || (flags & TH_RST) || ((flags & TH_SYN) && !(tp->flags & TCB_NEEDSYN)) ||
             SEQ_GT(tp->snd_up, tp->snd_una) ||
             ((flags & TH_FIN) && (!(tp->flags & TCB_SENTFIN) || tp->snd_nxt == tp->snd_una));

    // Step 13: nothing to send; make sure something will happen.
    if (!send) {
      // Outstanding or buffered data needs one of the two timers running, or the connection could
      // stall with neither side acting.
      if (tp->sack_enable && SEQ_GT(tp->snd_max, tp->snd_una) && !timer_on(tp->rexmt_timer) &&
          !timer_on(tp->persist_timer)) {
        rexmt_start(tp);
      } else if (buffered > 0 && !timer_on(tp->rexmt_timer) && !timer_on(tp->persist_timer)) {
        tp->rxtshift = 0;
        tcp_setpersist(tp);
      }
      SOCKBUF_UNLOCK(sb);
      return 0;
    }

    // Step 14.
    optbuf opt;
    if (int error = build_options(tp, flags, &opt)) {
      SOCKBUF_UNLOCK(sb);
      return error;
    }

    // Step 15: what fits in one segment.
    const bool v6 = (inp->version & PCBV_IPV6) != 0;
    int ipoptlen = v6 ? ip6_optlen(in6p(inp)->outputopts.p) : ip_pcb_optlen(inp);
    int ipsec = ipsec_hdrsiz_tcp(tp);
    // maxopd counts options as well as data: 1460 bytes with 12 of timestamps exceed a maxopd of
    // 1460, so 1448 go and another pass sends the rest. FIN must wait for that pass.
    if (len + opt.len + ipoptlen + ipsec > static_cast<long>(tp->maxopd)) {
      flags &= ~TH_FIN;
      len = static_cast<long>(tp->maxopd) - opt.len - ipoptlen - ipsec;
      if (len < 0) len = 0;
      sendalot = true;
    }

    // Step 16: the packet.
    int thlen = static_cast<int>(sizeof(struct tcphdr)) + opt.len;
    int iphlen = v6 ? kIp6Hdr : IP_HDR_MIN + ipoptlen;
    int hdrlen = iphlen + thlen;
    struct mbuf *m = nullptr;
    int error = make_packet(sb, hdrlen, static_cast<int>(off), static_cast<int>(len), &m);
    if (error == 0) count_segment(tp, flags, static_cast<int>(len));
    if (error == 0 && len > 0 && off + len == buffered) flags |= TH_PUSH;
    SOCKBUF_UNLOCK(sb);
    bool undo = false;
    bool forced_in_persist = false;
    if (error == 0) {
      // Step 17: the headers.
      auto *ip = mtod(m, struct ip *);
      auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + iphlen);
      tcpip_fillheaders(inp, ip, th);
      // tcpip_fillheaders leaves a partial pseudo-header sum in ip_sum. It is saved before the IP
      // options are copied in, and the TCP length is added to it for the checksum below.
      uint16_t pseudo = v6 ? 0 : ip->ip_sum;
      bool source_routed = !v6 && ip_send_copy_options(ip, ip_options_rec(inp));
      // A FIN sent before has moved snd_nxt past itself. Stepping back gives the repeat its old
      // number, and Step 18 steps forward again.
      if ((flags & TH_FIN) && (tp->flags & TCB_SENTFIN) && tp->snd_nxt == tp->snd_max) tp->snd_nxt--;
      if (sack_rxmit) {
        th->th_seq = htonl(hole->rxmit);
        hole->rxmit += static_cast<uint32_t>(len);
        tp->sack_bytes_rexmit += static_cast<int>(len);
      } else if (len > 0 || (flags & (TH_SYN | TH_FIN)) || timer_on(tp->persist_timer)) {
        th->th_seq = htonl(tp->snd_nxt);
      } else {
        // A pure ACK uses snd_max, because snd_nxt may have been pulled back and an old number
        // could fall outside the peer's window.
        th->th_seq = htonl(tp->snd_max);
      }
      th->th_ack = htonl(tp->rcv_nxt);
      th->th_off = static_cast<uint8_t>((thlen >> 2) << 4);
      // A window under a quarter of the buffer and under a segment is announced as 0, so that the
      // peer does not send in small pieces. The next test then raises it again to what was already
      // announced, as an offered window must not be taken back.
      if (recwin < static_cast<long>(so->so_rcv.sb_hiwat / 4) && recwin < static_cast<long>(tp->maxseg)) recwin = 0;
      if (recwin < seq_diff(tp->rcv_adv, tp->rcv_nxt)) recwin = seq_diff(tp->rcv_adv, tp->rcv_nxt);
      if (recwin > static_cast<long>(TCP_MAXWIN) << tp->rcv_scale) recwin = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
      th->th_win = htons(static_cast<uint16_t>(recwin >> tp->rcv_scale));
      if (recwin == 0)
        tp->flags |= TCB_RXWIN0SENT;
      else
        tp->flags &= ~TCB_RXWIN0SENT;
      if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
        th->th_urp = htons(static_cast<uint16_t>(tp->snd_up - tp->snd_nxt));
        flags |= TH_URG;
      } else {
        // snd_up follows snd_una, so that it does not seem to be ahead again when sequence numbers
        // wrap.
        tp->snd_up = tp->snd_una;
      }
      th->th_flags = flags;
      memcpy(th + 1, opt.b, static_cast<size_t>(opt.len));
      int tcplen = thlen + static_cast<int>(len);
      // The digest comes after the TCP header fields and options are set, and before the checksum,
      // which covers it.
      if (opt.sig_at >= 0 && opt.sig_len > 0) {
        auto *area = reinterpret_cast<uint8_t *>(th + 1) + opt.sig_at;
        tcp_compute_digest(m, ip, th, tcplen, hdrlen, area, tp->sig_sa, opt.key_elem);
      }
      if (v6) {
        mtod(m, struct tcpip_ip6hdr *)->ip6_plen = htons(static_cast<uint16_t>(tcplen));
        th->th_sum = in6_cksum(m, kProtoTcp6, static_cast<uint32_t>(iphlen), static_cast<uint32_t>(tcplen));
      } else {
        th->th_sum =
            in_checksum(m, tcplen, iphlen, static_cast<uint32_t>(pseudo) + htons(static_cast<uint16_t>(tcplen)));
      }

      // Step 18: the sequence space the segment takes.
      forced_in_persist = (tp->flags & TCB_FORCEDATA) && timer_on(tp->persist_timer);
      // A window probe leaves snd_nxt alone, so that the same byte is sent again until the window
      // opens. Any other segment takes its sequence numbers before it is sent.
      if (!forced_in_persist) {
        uint32_t startseq = tp->snd_nxt;
        if (flags & TH_SYN) tp->snd_nxt++;
        if (flags & TH_FIN) {
          tp->snd_nxt++;
          tp->flags |= TCB_SENTFIN;
        }
        if (!sack_rxmit) tp->snd_nxt += static_cast<uint32_t>(len);
        if (SEQ_GT(tp->snd_nxt, tp->snd_max)) {
          tp->snd_max = tp->snd_nxt;
          // Only new data is timed, one segment at a time, since the ACK of a repeated one could
          // belong to either copy.
          if (tp->rtttime == 0) {
            tp->rtttime = static_cast<uint32_t>(ticks);
            tp->rtseq = startseq;
            tcpstat.segs_timed++;
          }
        }
        if (!timer_on(tp->rexmt_timer) &&
            ((sack_rxmit && tp->snd_nxt != tp->snd_max) || tp->snd_nxt != tp->snd_una)) {
          if (timer_on(tp->persist_timer)) persist_stop(tp);
          rexmt_start(tp);
        }
      } else {
        uint32_t xlen = static_cast<uint32_t>(len) + ((flags & TH_SYN) ? 1 : 0);
        if (flags & TH_FIN) {
          xlen++;
          tp->flags |= TCB_SENTFIN;
        }
        // snd_max has to cover the probed byte, so that an ACK for it is not beyond what was sent:
        // snd_nxt 5000 and one byte give 5001.
        if (SEQ_GT(tp->snd_nxt + xlen, tp->snd_max)) tp->snd_max = tp->snd_nxt + static_cast<uint32_t>(len);
      }

      // Step 19.
      undo = !forced_in_persist && !(flags & TH_SYN);
      error = v6 ? send_ipv6(tp, m) : send_ipv4(tp, m, iphlen, ipoptlen, source_routed);
    }

    // Step 20: what a failure leaves.
    if (error != 0) {
      if (undo) {
        if (sack_rxmit) {
          hole->rxmit -= static_cast<uint32_t>(len);
          tp->sack_bytes_rexmit -= static_cast<int>(len);
        } else {
          tp->snd_nxt -= static_cast<uint32_t>(len);
        }
      }
      switch (error) {
        // A lack of buffers is treated like a loss: one segment of window, and a timer to try
        // again.
        case ENOBUFS:
          if (!timer_on(tp->rexmt_timer) && !timer_on(tp->persist_timer)) rexmt_start(tp);
          tp->snd_cwnd = tp->maxseg;
          return 0;
        case EMSGSIZE:
          (void)tcp_mtudisc(inp, 0);
          return 0;
        case EHOSTUNREACH:
        case ENETDOWN:
          // From this state on the route may come back, so the error is only remembered, and
          // tcp_xmit_timer clears it at the next round-trip sample. Before that the caller gets
          // it.
          if (tp->state >= TCPS_SYN_RECEIVED) {
            tp->softerror = error;
            return 0;
          }
          return error;
        case kFilterRejected:
          if (tp->state < TCPS_SYN_RECEIVED) return error;
          tcpstat.filter_rejects++;
          return 0;
        default:
          return error;
      }
    }

    // Step 21.
    tcpstat.segs_sent++;
    // The announced edge only moves forward; the update test in Step 12 and the window in Step 17
    // are measured from it.
    if (recwin > 0 && SEQ_GT(tp->rcv_nxt + static_cast<uint32_t>(recwin), tp->rcv_adv))
      tp->rcv_adv = tp->rcv_nxt + static_cast<uint32_t>(recwin);
    tp->last_ack_sent = tp->rcv_nxt;
    // Each segment carries rcv_nxt, so it settles an owed or delayed ACK.
    tp->flags &= ~(TCB_ACKNOW | TCB_DELACK);
    if (callout_pending(tp->delack_timer)) callout_stop(tp->delack_timer);
  } while (sendalot);
  return 0;
}

// Adds a tag only in states that send a SYN, and only when a table or an interface is set. If the
// allocation fails the packet goes untagged, as the result is 0 in any case.
int tcp_parse_mtag(struct tcpcb *tp, struct mbuf *m) {
  if (!(tcp_outflags[tp->state] & TH_SYN)) return 0;
  const struct inpcb *inp = tp->inpcb;
  struct m_tag *t = nullptr;
  auto fresh = [&]() -> bool {
    t = m_tag_alloc(0, MTAG_PFE, PFE_TAG_LEN, M_NOWAIT);
    if (t == nullptr) return false;
    auto *d = reinterpret_cast<struct ip_pfe_tag *>(t + 1);
    memset(d, 0, PFE_TAG_LEN);
    d->pt_in_ifl = PFE_TAG_NO_IFL;
    d->pt_out_ifl = PFE_TAG_NO_IFL;
    return true;
  };
  if (inp->table_index != 0 && inp->table_index != PCB_ANY_TABLE && fresh())
    reinterpret_cast<struct ip_pfe_tag *>(t + 1)->pt_table_id = inp->table_index;
  if (inp->bound_ifl != 0 && (t != nullptr || fresh()))
    reinterpret_cast<struct ip_pfe_tag *>(t + 1)->pt_in_ifl = inp->bound_ifl;
  if (t == nullptr) return 0;
  auto *d = reinterpret_cast<struct ip_pfe_tag *>(t + 1);
  d->pt_magic = PFE_TAG_OUT;
  d->pt_ext_len = 0;
  ip_pfe_tag_prepend(m, t);
  return 0;
}

int ipsec_hdrsiz_tcp(struct tcpcb *tp) {
  struct inpcb *inp = tp != nullptr ? tp->inpcb : nullptr;
  if (inp == nullptr) return 0;
  // A socket that never used IPsec has no SA to add headers.
  const struct socket *so = inp->socket;
  if (so == nullptr || so->so_sainfo == nullptr || (so->so_sainfo->sai_flags & IPSEC_SAINFO_F_ENABLED) == 0) return 0;
  // IPsec sizes its headers for a given packet, so a bare one with this connection's headers is
  // built, measured and freed. With no mbuf the answer is 0, and tcp_output sizes the segment
  // without them.
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return 0;
  const bool v6 = (inp->version & PCBV_IPV6) != 0;
  const int iphlen = v6 ? kIp6Hdr : IP_HDR_MIN;
  m->m_len = m->m_pkthdr.len = iphlen + static_cast<int>(sizeof(struct tcphdr));
  uint8_t *p = mtod(m, uint8_t *);
  tcpip_fillheaders(inp, p, p + iphlen);
  int size = v6 ? ipsec6_hdrsiz(m, kIpsecOutbound, inp) : ipsec4_hdrsiz(m, kIpsecOutbound, inp);
  m_freem(m);
  return size;
}

SYSCTL_DECL(_net_inet_tcp);
// The value is read at each use, so a change also reaches open connections at their next idle
// restart.
SYSCTL_INT(_net_inet_tcp, OID_AUTO, slowstart_flightsize, CTLFLAG_RW, &ss_fltsz, 0,
           "Slow start flight size");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, local_slowstart_flightsize, CTLFLAG_RW, &ss_fltsz_local, 0,
           "Slow start flight size for local networks");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, bump_retrans, CTLFLAG_RW, &ss_bump_retrans, 0,
           "Raise the priority of retransmitted high-precedence segments");
