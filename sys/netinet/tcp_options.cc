// What TCP input, output and the SYN cache share about a connection's
// options and timing: the option walk, the round-trip estimator behind the
// retransmit timeout, the segment-size set-up from the peer's offer and
// the route's memory, the size we advertise, NewReno's partial-ACK step,
// the removal of the urgent byte from the data, and the answer to a
// segment that meets a time-wait record.

#include "netinet/tcp_var.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/in_rmx.h"
#include "netinet/in_rtb.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timewait.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

int tcp_do_rfc3390 = 1;

namespace {

constexpr uint8_t kOptEnd = 0, kOptNop = 1, kOptMss = 2, kOptScale = 3, kOptSackPerm = 4, kOptSack = 5,
                  kOptTimestamp = 8, kOptSignature = 19, kOptAuth = 101;
constexpr int kSackBlockLen = 8;
constexpr int kSignatureLen = 16;
constexpr int kAuthHeadLen = 3;  // kind, length, key id
constexpr int kAfInet6 = 28;
constexpr int kRfc3390Floor = 4380;

bool pcb_is_v6(const struct inpcb *inp) { return (inp->version & PCBV_IPV6) != 0; }

int default_mss(const struct inpcb *inp) { return pcb_is_v6(inp) ? tcp_v6mssdflt : tcp_mssdflt; }

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The authentication option's digest is copied out and zeroed in the
// segment, so that it can be recomputed over the segment as sent. One the
// record cannot hold is recorded as present with no digest, which no check
// accepts; nothing outside the option is touched then.
void take_auth(struct tcpopt *to, uint8_t *cp, int optlen) {
  to->to_flags |= TOF_AUTH;
  int digest = optlen - kAuthHeadLen;
  if (digest < 0 || digest > TCP_OPT_DIGEST_MAX) {
    to->to_digest_len = 0;
    return;
  }
  to->to_digest_len = static_cast<uint8_t>(digest);
  to->to_keyid = cp[2];
  memcpy(to->to_digest, cp + kAuthHeadLen, static_cast<size_t>(digest));
  memset(cp + kAuthHeadLen, 0, static_cast<size_t>(digest));
}

// ticks per stored unit of a route's microsecond RTT.
int rtt_units(int scale) { return 1000000 / (hz * scale); }

void set_rxtcur_bounded(struct tcpcb *tp, int value) {
  if (value < tp->rttmin) value = tp->rttmin;
  if (value > 64 * hz) value = 64 * hz;
  tp->rxtcur = value;
}

// The cached round trip of the route seeds a connection that has none.
void take_route_rtt(struct tcpcb *tp, const struct rmx *m) {
  // A nonzero srtt means the connection has samples or was seeded before, and a repeated call must
  // not replace them.
  if (tp->srtt != 0 || m->rmx_rtt == 0) return;
  if (m->rmx_locks & RMX_LOCK_RTT) tp->rttmin = static_cast<int>(m->rmx_rtt / static_cast<uint32_t>(1000000 / hz));
  // srtt counts 1/32 ticks: 100000 microseconds at hz 1000 give 100000 / 31 = 3225, close to the
  // exact 3200 for 100 ticks.
  tp->srtt = static_cast<int>(m->rmx_rtt / static_cast<uint32_t>(rtt_units(32)));
  tp->rttbest = tp->srtt + 32;
  tcpstat.route_rtt_used++;
  if (m->rmx_rttvar != 0) {
    tp->rttvar = static_cast<int>(m->rmx_rttvar / static_cast<uint32_t>(rtt_units(16)));
    tcpstat.route_rttvar_used++;
  } else {
    // rttvar counts 1/16 ticks, so half the number in srtt stands for the same time: with no
    // cached deviation, the whole round trip is assumed.
    tp->rttvar = tp->srtt / 2;
  }
  set_rxtcur_bounded(tp, (((tp->srtt >> 2) + tp->rttvar) >> 1) + tcp_rexmit_slop);
}

u_long round_up(u_long size, u_long unit) { return (size + unit - 1) / unit * unit; }

// Sizes a socket buffer to the route's pipe and a whole number of
// segments; a send buffer smaller than a segment shrinks the segment.
void size_buffer(struct tcpcb *tp, struct socket *so, struct sockbuf *sb, uint32_t pipe, int dflt, bool send) {
  SOCKBUF_LOCK(sb);
  u_long size = sb->sb_hiwat == static_cast<u_int>(dflt) && pipe != 0 ? pipe : sb->sb_hiwat;
  if (send && size < tp->maxseg) {
    tp->maxseg = tcp_sndbuf_maxseg(tp->maxseg, size);
  } else if (send || size > tp->maxseg) {
    size = round_up(size, tp->maxseg);
    // The cap comes after rounding, so a capped buffer may not be a whole number of segments. The
    // next line only ever asks for growth.
    if (size > sb_max) size = sb_max;
    if (size > sb->sb_hiwat) (void)sbreserve_locked(sb, size, so, nullptr);
  }
  SOCKBUF_UNLOCK(sb);
}

void initial_window(struct tcpcb *tp, uint32_t mss) {
  if (tcp_do_rfc3390) {
    // A segment of 536 gives 2144 (four segments), 1460 gives 4380 (three) and 9000 gives 18000
    // (two).
    tp->snd_cwnd = min(4 * mss, max(2 * mss, static_cast<uint32_t>(kRfc3390Floor)));
    return;
  }
  int segs = tcp_directly_connected(tp) ? ss_fltsz_local : ss_fltsz;
  tp->snd_cwnd = tp->maxseg * static_cast<uint32_t>(segs);
}

}  // namespace

// Only to_flags is cleared here, so a field counts only when its flag is set. The SACK fields have
// no flag: the caller must clear to_nsacks beforehand to be able to tell that no blocks came.
void tcp_dooptions(struct tcpopt *to, uint8_t *cp, int cnt, int is_syn) {
  to->to_flags = 0;
  for (int optlen; cnt > 0; cnt -= optlen, cp += optlen) {
    uint8_t opt = cp[0];
    if (opt == kOptEnd) break;
    if (opt == kOptNop) {
      optlen = 1;
      continue;
    }
    if (cnt < 2) break;
    optlen = cp[1];
    // A length of 0 would stall the walk and one beyond cnt would read past the options. Options
    // accepted before this point stay in the record.
    if (optlen < 2 || optlen > cnt) break;
    switch (opt) {
      case kOptMss:
        if (optlen != 4 || !is_syn) continue;
        to->to_flags |= TOF_MSS;
        to->to_mss = get16(cp + 2);
        break;
      case kOptScale:
        if (optlen != 3 || !is_syn) continue;
        to->to_flags |= TOF_SCALE;
        to->to_requested_s_scale = min(cp[2], static_cast<uint8_t>(TCP_MAX_WINSHIFT));
        break;
      case kOptSackPerm:
        if (optlen != 2 || !is_syn || !tcp_do_sack) continue;
        to->to_flags |= TOF_SACKPERM;
        break;
      case kOptSack:
        if (optlen <= 2 || (optlen - 2) % kSackBlockLen != 0) continue;
        to->to_nsacks = static_cast<uint8_t>((optlen - 2) / kSackBlockLen);
        // This points into the segment and its values are still in network byte order, so it holds
        // only as long as the mbuf does.
        to->to_sacks = cp + 2;
        tcpstat.sack_options_received++;
        break;
      case kOptTimestamp:
        if (optlen != 10) continue;
        to->to_flags |= TOF_TS;
        to->to_tsval = get32(cp + 2);
        to->to_tsecr = get32(cp + 6);
        // Our timestamps are the value of ticks, as build_options writes them, so an echo later
        // than the present cannot be one of ours.
        if (to->to_tsecr != 0 && seq_diff(to->to_tsecr, static_cast<uint32_t>(ticks)) > 0) to->to_tsecr = 0;
        break;
      case kOptSignature:
        if (optlen != 2 + kSignatureLen) continue;
        to->to_flags |= TOF_SIGNATURE;
        memcpy(to->to_digest, cp + 2, kSignatureLen);
        break;
      case kOptAuth:
        take_auth(to, cp, optlen);
        break;
      default:
        break;
    }
  }
}

void tcp_xmit_timer(struct tcpcb *tp, int rtt) {
  tcpstat.rtt_updates++;
  tp->rttupdated++;
  if (tp->srtt != 0) {
    // delta is the error in quarter ticks; added to srtt as it stands, it weighs 1/8. With srtt
    // 3200 (100 ticks) and rtt 141, delta is 560 - 400 = 160 and srtt becomes 3360, or 105 ticks.
    int delta = (rtt - 1) * 4 - (tp->srtt >> 3);
    tp->srtt += delta;
    // Zero is kept for a connection without a sample, so a computed srtt stops at 1.
    if (tp->srtt <= 0) tp->srtt = 1;
    if (delta < 0) delta = -delta;
    // Here the error weighs 1/4: rttvar 160 (10 ticks) with a delta of 160 becomes 160 + 160 - 40
    // = 280, or 17.5 ticks.
    tp->rttvar += delta - (tp->rttvar >> 2);
    if (tp->rttvar <= 0) tp->rttvar = 1;
    if (tp->srtt + tp->rttvar < tp->rttbest) tp->rttbest = tp->srtt + tp->rttvar;
  } else {
    tp->srtt = rtt * 32;
    tp->rttvar = rtt * 8;
    tp->rttbest = rtt * 40;
  }
  tp->rtttime = 0;
  tp->rxtshift = 0;
  // This is the mean plus four deviations: srtt 3360 and rttvar 280 give (420 + 280) / 4 = 175
  // ticks, before the slop.
  int rxt = max(((tp->srtt >> 3) + tp->rttvar) >> 2, tp->rttmin) + tcp_rexmit_slop;
  int floor = max(rtt + 2, tp->rttmin);
  tp->rxtcur = rxt < floor ? floor : min(rxt, 64 * hz);
  // An acknowledged segment shows that the path works, so an unreachable error saved by tcp_output
  // is forgotten.
  tp->softerror = 0;
}

void tcp_mss(struct tcpcb *tp, int offer) {
  struct inpcb *inp = tp->inpcb;
  if (inp->route == nullptr) {
    tp->maxseg = tp->maxopd = static_cast<uint32_t>(default_mss(inp));
    return;
  }
  struct rmx *m = rt_rmx(inp->route);
  if (m == nullptr) return;

  int no_peer_offer = offer == -1;
  if (offer == -1) offer = m->rmx_mss;
  if (tp->adv_mss != 0 && tp->adv_mss != 0xffff) {
    tp->mss_limit = tp->adv_mss;
    if (offer == 0) offer = tp->adv_mss;
  }
  if (offer == 0)
    offer = default_mss(inp);
  else
    offer = max(max(offer, tcp_minmss), TCP_MINMSS_FLOOR);
  // The settled offer is stored in the route's record, where a later call without a peer offer
  // picks it up.
  m->rmx_mss = static_cast<uint16_t>(offer);
  tp->peer_mss = static_cast<uint32_t>(offer);
  tcp_set_maxseg(tp, no_peer_offer);

  take_route_rtt(tp, m);

  if (struct socket *so = inp->socket) {
    // The send buffer goes first because it may shrink maxseg; the receive buffer is then rounded
    // to the final value.
    size_buffer(tp, so, &so->so_snd, m->rmx_sendpipe, tcp_sendspace, true);
    size_buffer(tp, so, &so->so_rcv, m->rmx_recvpipe, tcp_recvspace, false);
  }

  initial_window(tp, static_cast<uint32_t>(offer));

  if (m->rmx_ssthresh != 0) {
    tp->snd_ssthresh = max(m->rmx_ssthresh, 2 * tp->maxseg);
    tcpstat.route_ssthresh_used++;
  }
}

int tcp_mssopt(struct tcpcb *tp) {
  struct inpcb *inp = tp->inpcb;
  int dflt = default_mss(inp);
  struct rtentry *rt = inp->route;
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_iff == nullptr) return dflt;
  int optlen = ip_pcb_optlen(inp);
  uint32_t arrival = tp->use_arrival_ifl ? tp->arrival_ifl : 0;
  int af = pcb_is_v6(inp) ? kAfInet6 : (inp->version & PCBV_IPV4) ? AF_INET : 0;
  if (af == 0 || in_rtb_lookup(af, inp, 0, inp->table_index != 0 ? inp->table_index : IN_RTB_NO_ID, arrival) ==
                     nullptr)
    return dflt;
  rnh_t *nh = rt_get_minmtu_nexthop(rt, nullptr);
  if (nh == nullptr || nh->rnh_iff == nullptr) return dflt;
  int hdr = af == kAfInet6 ? 60 : 40;
  // An interface too narrow for the headers leaves the default.
  int mss = static_cast<int>(tcp_nh_mtu(nh)) - hdr - optlen;
  return mss > 0 ? mss : dflt;
}

// snd_una must still hold the value from before this ACK. tcp_output then starts at offset acked,
// and a window of acked + maxseg lets out one segment: with 2920 acked and 1460 per segment, 4380
// - 2920 = 1460.
void tcp_newreno_partial_ack(struct tcpcb *tp, struct tcphdr *th) {
  uint32_t onxt = tp->snd_nxt;
  uint32_t ocwnd = tp->snd_cwnd;
  // tcp_output starts this timer only when it is not running, so it is stopped to give the
  // retransmission a full timeout.
  callout_stop(tp->rexmt_timer);
  tp->rtttime = 0;
  tp->snd_nxt = th->th_ack;
  uint32_t acked = th->th_ack - tp->snd_una;
  tp->snd_cwnd = acked + tp->maxseg;
  tp->flags |= TCB_ACKNOW;
  (void)tcp_output(tp);
  tp->snd_cwnd = ocwnd;
  if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
  // The window shrinks by what was acknowledged and regains one segment: 14600 with 2920 acked
  // ends at 13140. The test keeps the unsigned value from wrapping.
  tp->snd_cwnd = tp->snd_cwnd > acked ? tp->snd_cwnd - acked : 0;
  tp->snd_cwnd += tp->maxseg;
}

void tcp_pulloutofband(struct socket *so, struct tcphdr *th, struct mbuf *m, int off) {
  // cnt is the index of the urgent byte in the chain: off 40 and th_urp 3 give 42, the third data
  // byte. The byte must lie within the chain, or the walk ends in the panic.
  int cnt = off + th->th_urp - 1;
  for (; m != nullptr; m = m->m_next) {
    if (m->m_len > cnt) {
      uint8_t *cp = mtod(m, uint8_t *) + cnt;
      struct tcpcb *tp = intotcpcb(static_cast<struct inpcb *>(so->so_pcb));
      tp->iobc = *cp;
      tp->oobflags |= 1;
      memmove(cp, cp + 1, static_cast<size_t>(m->m_len - cnt - 1));
      m->m_len--;
      if (m->m_flags & M_PKTHDR) m->m_pkthdr.len--;
      return;
    }
    cnt -= m->m_len;
  }
  panic("tcp_pulloutofband");
}

// Returns 1 when the segment is left to the caller, otherwise 0 with the PCB mutex released and
// the mbuf freed. The mutex must be held on entry.
int tcp_timewait(struct tcptw *tw, struct tcpopt *to, struct tcphdr *th, struct mbuf *m, int tlen) {
  struct inpcb *inp = tw->tw_inpcb;
  uint8_t flags = th->th_flags;
  if (flags & TH_RST) goto drop;
  if ((flags & TH_SYN) && SEQ_GT(th->th_seq, tw->tw_rcv_nxt)) {
    // The segment stays the caller's: it is looked up again and may reach
    // a listener.
    (void)tcp_twclose(tw, 0);
    return 1;
  }
  if (!(flags & TH_ACK)) goto drop;
  {
    int thlen = tcp_hdrlen(th);
    if (!tcp_auth_ok(m, mtod(m, void *), th, to, tlen + thlen, m->m_len - tlen, tw->tw_flags, to->to_flags,
                     tw->tw_sig_sa)) {
      tcpstat.auth_drops++;
      goto drop;
    }
  }
  if (flags & TH_FIN) {
    // FIN and SYN each take one sequence number. A FIN at 1000 without data ends at 1001; if that
    // is tw_rcv_nxt, it is a repeat, our last ACK may have been lost, and the wait restarts.
    uint32_t end = th->th_seq + static_cast<uint32_t>(tlen) + 1 + ((flags & TH_SYN) ? 1 : 0);
    if (end == tw->tw_rcv_nxt) tcp_timer_2msl_reset(tw, 2 * tcp_msl);
  }
  // The exact ACK we expect gets no reply, or two ends in time-wait could answer each other
  // endlessly.
  if (flags != TH_ACK || tlen != 0 || th->th_seq != tw->tw_rcv_nxt || th->th_ack != tw->tw_snd_nxt)
    (void)tcp_twrespond(tw, TH_ACK);
drop:
  mtx_unlock(&inp->mtx);
  m_freem(m);
  return 0;
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc3390, CTLFLAG_RW, &tcp_do_rfc3390, 0,
           "Enable RFC 3390 (Increasing TCP's Initial Congestion Window)");
