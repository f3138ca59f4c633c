// The five timers of a TCP connection (retransmit, persist, keepalive,
// 2MSL and delayed ACK), their back-off, the settings behind them, and the
// two expiry lists that end TIME-WAIT without a callout per record: each
// list takes records of one kind of timeout only, so it stays in expiry
// order and the reaper stops at its first live record.

#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"

#include "netinet/tcp.h"
#include "netinet/tcpip.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

int tcp_keepcnt = 8;
int tcp_maxidle;
int tcp_totbackoff = 2559;
int always_keepalive = 1;
const int tcp_backoff[TCP_MAXRXTSHIFT + 1] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512, 512, 512};
const int tcp_syn_backoff[TCP_MAXRXTSHIFT + 1] = {1, 1, 1, 1, 1, 2, 4, 8, 16, 32, 64, 64, 64};

namespace {

using tw_list = tailq<tcptw, &tcptw::tw_links>;
// List 0: timeouts of at most one MSL; list 1: longer ones. Registry lock.
tailq_head<tcptw> twq_2msl[2];

int rangeset(int value, int lo, int hi) { return value < lo ? lo : value > hi ? hi : value; }

int idle_ticks(const struct tcpcb *tp) { return ticks - static_cast<int>(tp->rcvtime); }

// The entry every handler shares: the registry lock, then the PCB's, and
// only when the timer that fired is still the one armed. Returns the PCB,
// locked, or none with nothing held.
struct inpcb *timer_enter(struct tcpcb *tp, struct callout *c) {
  mtx_lock(&tcbinfo.mtx);
  struct inpcb *inp = tp->inpcb;
  if (inp == nullptr) {
    mtx_unlock(&tcbinfo.mtx);
    return nullptr;
  }
  mtx_lock(&inp->mtx);
  if (callout_pending(c) || !callout_active(c)) {
    mtx_unlock(&inp->mtx);
    mtx_unlock(&tcbinfo.mtx);
    return nullptr;
  }
  callout_deactivate(c);
  return inp;
}

void timer_leave(struct inpcb *inp) {
  mtx_unlock(&inp->mtx);
  mtx_unlock(&tcbinfo.mtx);
}

// Ends a connection from a handler: the PCB and its lock go with it.
void timer_drop(struct tcpcb *tp, int error) {
  (void)tcp_drop(tp, error);
  mtx_unlock(&tcbinfo.mtx);
}

}  // namespace

int tcp_rexmtval(const struct tcpcb *tp) {
  int value = ((tp->srtt >> 3) + tp->rttvar) >> 2;
  return value > tp->rttmin ? value : tp->rttmin;
}

void tcp_timer_init(void) {
  for (tailq_head<tcptw> &q : twq_2msl) tw_list::of(q).init();
}

void tcp_slowtimo(void) {
  tcp_maxidle = tcp_keepcnt * tcp_keepintvl;
  mtx_guard g(&tcbinfo.mtx);
  (void)tcp_timer_2msl_tw(0);
  tcp_reass_age();
}

void tcp_timer_rexmt(void *xtp) {
  auto *tp = static_cast<struct tcpcb *>(xtp);
  struct inpcb *inp = timer_enter(tp, tp->rexmt_timer);
  if (inp == nullptr) return;

  // Steps 1 and 2: the scoreboard goes; past the last shift, so does the connection.
  tcp_free_sackholes(tp);
  if (++tp->rxtshift > TCP_MAXRXTSHIFT) {
    tp->rxtshift = TCP_MAXRXTSHIFT;
    tcpstat.rexmt_drops++;
    timer_drop(tp, tp->softerror != 0 ? tp->softerror : ETIMEDOUT);
    return;
  }
  mtx_unlock(&tcbinfo.mtx);

  // Step 3: what a spurious retransmission would restore.
  if (tp->rxtshift == 1) {
    tp->snd_cwnd_prev = tp->snd_cwnd;
    tp->snd_ssthresh_prev = tp->snd_ssthresh;
    tp->snd_recover_prev = tp->snd_recover;
    if (tp->flags & TCB_FASTRECOVERY)
      tp->flags |= TCB_WASFRECOVERY;
    else
      tp->flags &= ~TCB_WASFRECOVERY;
    tp->badrxtwin = static_cast<uint32_t>(ticks) + static_cast<uint32_t>(tp->srtt >> 6);
  }

  // Steps 4 to 6: the backed-off timeout.
  tcpstat.rexmt_timeouts++;
  const int *backoff = tp->state == TCPS_SYN_SENT ? tcp_syn_backoff : tcp_backoff;
  int rexmt = tcp_rexmtval(tp) * backoff[tp->rxtshift];
  tp->rxtcur = rangeset(rexmt + tcp_rexmit_slop, tp->rttmin, TCP_REXMTMAX_SEC * hz);
  if (tp->state == TCPS_SYN_SENT && tp->rxtshift == 3) tp->flags &= ~(TCB_REQ_SCALE | TCB_REQ_TSTMP);
  if (tp->rxtshift > 3) {
    tp->rttvar += tp->srtt >> 5;
    tp->srtt = 0;
  }

  // Steps 7 and 8: resend from the oldest unacknowledged byte, one segment at a time.
  tp->snd_nxt = tp->snd_una;
  tp->snd_recover = tp->snd_max;
  tp->flags |= TCB_ACKNOW | TCB_REXMT_BUMP;
  tp->rtttime = 0;
  uint32_t w = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->maxseg;
  if (w < 2) w = 2;
  tp->snd_cwnd = tp->maxseg;
  tp->snd_ssthresh = w * tp->maxseg;
  tp->dupacks = 0;
  tp->flags &= ~TCB_FASTRECOVERY;

  (void)tcp_output(tp);
  mtx_unlock(&inp->mtx);
}

void tcp_timer_persist(void *xtp) {
  auto *tp = static_cast<struct tcpcb *>(xtp);
  struct inpcb *inp = timer_enter(tp, tp->persist_timer);
  if (inp == nullptr) return;
  tcpstat.persist_timeouts++;
  if (tp->rxtshift == TCP_MAXRXTSHIFT &&
      (idle_ticks(tp) >= tcp_maxpersistidle || idle_ticks(tp) >= tcp_rexmtval(tp) * tcp_totbackoff)) {
    tcpstat.persist_drops++;
    timer_drop(tp, ETIMEDOUT);
    return;
  }
  tcp_setpersist(tp);
  tp->flags |= TCB_FORCEDATA;
  (void)tcp_output(tp);
  tp->flags &= ~TCB_FORCEDATA;
  timer_leave(inp);
}

void tcp_keepalive_send(struct tcpcb *tp) {
  tcpstat.keep_probes++;
  if (struct mbuf *t = tcpip_maketemplate(tp->inpcb)) {
    uint8_t *hdrs = mtod(t, uint8_t *);
    tcp_respond(tp, hdrs, reinterpret_cast<struct tcphdr *>(hdrs + TCPIP_TEMPLATE_TCP_OFF), nullptr, tp->rcv_nxt,
                tp->snd_una - 1, 0);
    m_freem(t);
  }
}

void tcp_timer_keep(void *xtp) {
  auto *tp = static_cast<struct tcpcb *>(xtp);
  struct inpcb *inp = timer_enter(tp, tp->keep_timer);
  if (inp == nullptr) return;
  tcpstat.keep_timeouts++;

  // Step 1: before ESTABLISHED the timer limits the handshake.
  if (tp->state < TCPS_ESTABLISHED) {
    tcpstat.keep_drops++;
    timer_drop(tp, ETIMEDOUT);
    return;
  }

  // Step 2: probes, with the sequence number just below the window.
  const struct socket *so = inp->socket;
  bool keepalive = always_keepalive || (so != nullptr && (so->so_options & SO_KEEPALIVE));
  if (keepalive && tp->state <= TCPS_CLOSING) {
    if (idle_ticks(tp) >= tcp_keepidle + tcp_maxidle) {
      tcpstat.keep_drops++;
      timer_drop(tp, ETIMEDOUT);
      return;
    }
    tcp_keepalive_send(tp);
    callout_reset(tp->keep_timer, tcp_keepintvl, tcp_timer_keep, tp);
  } else {
    // Step 3.
    callout_reset(tp->keep_timer, tcp_keepidle, tcp_timer_keep, tp);
  }
  timer_leave(inp);
}

void tcp_timer_2msl(void *xtp) {
  auto *tp = static_cast<struct tcpcb *>(xtp);
  struct inpcb *inp = timer_enter(tp, tp->twomsl_timer);
  if (inp == nullptr) return;
  // The scoreboard is input's too: it goes under the PCB lock, and only
  // when this timer is the one armed.
  tcp_free_sackholes(tp);
  if (tp->state != TCPS_TIME_WAIT && idle_ticks(tp) <= tcp_maxidle) {
    callout_reset(tp->twomsl_timer, tcp_keepintvl, tcp_timer_2msl, tp);
    timer_leave(inp);
    return;
  }
  (void)tcp_close(tp);
  mtx_unlock(&tcbinfo.mtx);
}

void tcp_timer_delack(void *xtp) {
  auto *tp = static_cast<struct tcpcb *>(xtp);
  struct inpcb *inp = timer_enter(tp, tp->delack_timer);
  if (inp == nullptr) return;
  mtx_unlock(&tcbinfo.mtx);
  tp->flags |= TCB_ACKNOW;
  tcpstat.delayed_acks++;
  (void)tcp_output(tp);
  mtx_unlock(&inp->mtx);
}

void tcp_setpersist(struct tcpcb *tp) {
  if (callout_pending(tp->rexmt_timer)) panic("tcp_setpersist: retransmit pending");
  int t = ((tp->srtt >> 2) + tp->rttvar) >> 1;
  int timeout = rangeset(t * tcp_backoff[tp->rxtshift] + tcp_rexmit_slop, TCP_PERSMIN_SEC * hz, TCP_PERSMAX_SEC * hz);
  callout_reset(tp->persist_timer, timeout, tcp_timer_persist, tp);
  if (tp->rxtshift < TCP_MAXRXTSHIFT) tp->rxtshift++;
}

void tcp_timer_2msl_reset(struct tcptw *tw, int timeo) {
  tcp_timer_2msl_stop(tw);
  tw->tw_time = static_cast<uint32_t>(ticks + timeo);
  tw->tw_list = timeo > tcp_msl ? 1 : 0;
  tw_list::of(twq_2msl[tw->tw_list]).insert_tail(tw);
}

void tcp_timer_2msl_stop(struct tcptw *tw) {
  if (tw->tw_links.tqe_prev == nullptr) return;
  tw_list::of(twq_2msl[tw->tw_list]).remove(tw);
  tw->tw_links.tqe_prev = nullptr;
}

struct tcptw *tcp_timer_2msl_tw(int reuse) {
  for (tailq_head<tcptw> &q : twq_2msl) {
    tw_list &list = tw_list::of(q);
    while (struct tcptw *tw = list.first()) {
      if (!reuse && static_cast<int>(tw->tw_time - static_cast<uint32_t>(ticks)) > 0) break;
      mtx_lock(&tw->tw_inpcb->mtx);
      struct tcptw *closed = tcp_twclose(tw, reuse);
      if (reuse) return closed;
    }
  }
  return nullptr;
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepinit, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepinit, 0, sysctl_msec_to_ticks,
            "I", "time to establish connection");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepidle, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepidle, 0, sysctl_msec_to_ticks,
            "I", "time before keepalive probes begin");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepintvl, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepintvl, 0, sysctl_msec_to_ticks,
            "I", "time between keepalive probes");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, delacktime, CTLTYPE_INT | CTLFLAG_RW, &tcp_delacktime, 0,
            sysctl_msec_to_ticks, "I", "Time before a delayed ACK is sent");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, msl, CTLTYPE_INT | CTLFLAG_RW, &tcp_msl, 0, sysctl_msec_to_ticks, "I",
            "Maximum segment lifetime");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, rexmit_min, CTLTYPE_INT | CTLFLAG_RW, &tcp_rexmit_min, 0,
            sysctl_msec_to_ticks, "I", "Minimum Retransmission Timeout");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, rexmit_slop, CTLTYPE_INT | CTLFLAG_RW, &tcp_rexmit_slop, 0,
            sysctl_msec_to_ticks, "I", "Retransmission Timer Slop");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, always_keepalive, CTLFLAG_RW, &always_keepalive, 0,
           "Assume SO_KEEPALIVE on all TCP connections");
