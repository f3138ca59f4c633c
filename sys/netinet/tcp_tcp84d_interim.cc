// interim: the routines TCP input calls in the other TCP units: responses
// and time-wait, the timers, the option parser, round-trip timing and the
// segment size, the SYN cache, reassembly, SACK and segment signing. What
// stands here is the least that input needs of each: responses send
// nothing, entering time-wait closes the connection, the timers do
// nothing when they fire, the SYN cache takes no SYN and knows no entry,
// out-of-order segments are refused, SACK stays off and no signing key is
// ever found. The definitions are weak so that each unit replaces its own.

#include "netinet/tcp_var.h"

#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timewait.h"
#include "sys/cdefs.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" {
__weak int tcp_maxidle;

__weak void tcp_respond(struct tcpcb *, void *, struct tcphdr *, struct mbuf *m, uint32_t, uint32_t, int) {
  if (m != nullptr) m_freem(m);
}

__weak void tcp_twstart(struct tcpcb *tp) { (void)tcp_close(tp); }

// No record is ever made, so no segment reaches one.
__weak int tcp_timewait(struct tcptw *, struct tcpopt *, struct tcphdr *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

__weak void tcp_timer_rexmt(void *) {}
__weak void tcp_timer_keep(void *) {}
__weak void tcp_timer_2msl(void *) {}
__weak void tcp_timer_delack(void *) {}

__weak void tcp_dooptions(struct tcpopt *to, uint8_t *cp, int cnt, int is_syn) {
  to->to_flags = 0;
  while (cnt > 0) {
    int kind = cp[0];
    if (kind == 0) break;
    int len = 1;
    if (kind != 1) {
      if (cnt < 2 || cp[1] < 2 || cp[1] > cnt) break;
      len = cp[1];
    }
    if (kind == 2 && len == 4 && is_syn) {
      to->to_flags |= TOF_MSS;
      to->to_mss = static_cast<uint16_t>(cp[2] << 8 | cp[3]);
    } else if (kind == 3 && len == 3 && is_syn) {
      to->to_flags |= TOF_SCALE;
      to->to_requested_s_scale = cp[2] < TCP_MAX_WINSHIFT ? cp[2] : TCP_MAX_WINSHIFT;
    } else if (kind == 4 && len == 2 && is_syn && tcp_do_sack) {
      to->to_flags |= TOF_SACKPERM;
    } else if (kind == 5 && len > 2 && (len - 2) % 8 == 0) {
      to->to_nsacks = static_cast<uint8_t>((len - 2) / 8);
      to->to_sacks = cp + 2;
      tcpstat.sack_options_received++;
    } else if (kind == 8 && len == 10) {
      to->to_flags |= TOF_TS;
      uint32_t v, e;
      memcpy(&v, cp + 2, 4);
      memcpy(&e, cp + 6, 4);
      to->to_tsval = ntohl(v);
      to->to_tsecr = ntohl(e);
      if (to->to_tsecr != 0 && seq_diff(to->to_tsecr, static_cast<uint32_t>(ticks)) > 0) to->to_tsecr = 0;
    } else if (kind == 19 && len == 18) {
      to->to_flags |= TOF_SIGNATURE;
      memcpy(to->to_digest, cp + 2, 16);
    } else if (kind == 101) {
      // Recorded so that the signature check refuses it; no key exists.
      to->to_flags |= TOF_AUTH;
      to->to_digestlen = 0;
    }
    cp += len;
    cnt -= len;
  }
}

__weak void tcp_xmit_timer(struct tcpcb *tp, int rtt) {
  tcpstat.rtt_updates++;
  tp->rttupdated++;
  if (tp->srtt == 0) {
    tp->srtt = rtt << 5;
    tp->rttvar = rtt << 3;
    tp->rttbest = rtt * 40;
  } else {
    int delta = ((rtt - 1) << 2) - (tp->srtt >> 3);
    tp->srtt += delta;
    if (tp->srtt <= 0) tp->srtt = 1;
    if (delta < 0) delta = -delta;
    tp->rttvar += delta - (tp->rttvar >> 2);
    if (tp->rttvar <= 0) tp->rttvar = 1;
    if (tp->srtt + tp->rttvar < tp->rttbest) tp->rttbest = tp->srtt + tp->rttvar;
  }
  tp->rtttime = 0;
  tp->rxtshift = 0;
  int rto = ((tp->srtt >> 3) + tp->rttvar) >> 2;
  if (rto < tp->rttmin) rto = tp->rttmin;
  rto += tcp_rexmit_slop;
  int floor = rtt + 2 > tp->rttmin ? rtt + 2 : tp->rttmin;
  tp->rxtcur = rto < floor ? floor : (rto > 64 * hz ? 64 * hz : rto);
  tp->softerror = 0;
}

__weak void tcp_mss(struct tcpcb *tp, int offer) {
  if (offer > 0) {
    if (offer < tcp_minmss) offer = tcp_minmss;
    if (offer < TCP_MINMSS_FLOOR) offer = TCP_MINMSS_FLOOR;
    tp->peer_mss = static_cast<uint32_t>(offer);
  }
  tcp_set_maxseg(tp, offer == -1);
}

__weak void tcp_newreno_partial_ack(struct tcpcb *tp, struct tcphdr *th) {
  uint32_t onxt = tp->snd_nxt, ocwnd = tp->snd_cwnd;
  callout_stop(tp->rexmt_timer);
  tp->rtttime = 0;
  tp->snd_nxt = th->th_ack;
  tp->snd_cwnd = (th->th_ack - tp->snd_una) + tp->maxseg;
  tp->flags |= TCB_ACKNOW;
  (void)tcp_output(tp);
  tp->snd_cwnd = ocwnd;
  if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
  uint32_t acked = th->th_ack - tp->snd_una;
  tp->snd_cwnd = (tp->snd_cwnd > acked ? tp->snd_cwnd - acked : 0) + tp->maxseg;
}

__weak void tcp_pulloutofband(struct socket *so, struct tcphdr *th, struct mbuf *m, int off) {
  int cnt = off + th->th_urp - 1;
  for (; m != nullptr; m = m->m_next) {
    if (m->m_len > cnt) {
      uint8_t *p = mtod(m, uint8_t *) + cnt;
      struct tcpcb *tp = intotcpcb(static_cast<struct inpcb *>(so->so_pcb));
      tp->iobc = *p;
      tp->oobflags |= 0x1;
      memmove(p, p + 1, static_cast<size_t>(m->m_len - cnt - 1));
      m->m_len--;
      if (m->m_flags & M_PKTHDR) m->m_pkthdr.len--;
      return;
    }
    cnt -= m->m_len;
  }
  panic("tcp_pulloutofband");
}

// Out-of-order segments are refused: nothing is ever queued.
__weak int tcp_reass(struct tcpcb *, struct tcphdr *th, int *tlenp, struct mbuf *m) {
  if (th == nullptr) return 0;
  tcpstat.reass_overflow_drops++;
  m_freem(m);
  *tlenp = 0;
  return 0;
}

// No connection ever has a key: a signed segment is unexpected.
__weak int tcp_auth_ok(struct mbuf *, void *, struct tcphdr *, struct tcpopt *, int, int, uint32_t tflags,
                       uint32_t optflags, void *) {
  return !(tflags & (TCB_MD5SIG | TCB_KEYAUTH)) && !(optflags & (TOF_SIGNATURE | TOF_AUTH));
}

__weak void tcp_sack_doack(struct tcpcb *, struct tcpopt *, uint32_t) {}
__weak void tcp_sack_partialack(struct tcpcb *, struct tcphdr *) {}
__weak void tcp_update_sack_list(struct tcpcb *, uint32_t, uint32_t) {}

__weak int syncache_add(struct tcp_conn_key *, struct tcpopt *, struct tcphdr *, struct socket **, struct mbuf *, int,
                        int) {
  return 0;
}
__weak int syncache_expand(struct tcp_conn_key *, struct tcphdr *, struct socket **, struct mbuf *) { return 0; }
__weak void syncache_chkrst(struct tcp_conn_key *, struct tcphdr *) {}
__weak void syncache_badack(struct tcp_conn_key *) {}
}
