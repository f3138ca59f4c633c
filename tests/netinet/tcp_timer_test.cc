// TCP's connection timers on the virtual clock: retransmission back-off in
// and after the handshake and the drop after the last shift, keepalive
// probes and their limit, FIN-WAIT-2 idling, the persist timer's clamp,
// handlers that lost a race with a stop or a re-arm, the time-wait lists,
// and the settings as sysctl shows them.
#include <gtest/gtest.h>

#include "netinet/in_pcb.h"
#include "netinet/tcp.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "tcp_conn.h"

using namespace tcpt;

namespace {

using tcp_timer = tcp_test;

// Arms a timer as output, input or a request would, and lets it fire.
void fire(struct callout *c, void (*fn)(void *), struct tcpcb *tp) {
  callout_reset(c, 1, fn, tp);
  advance(1);
}

// Ticks until the callout runs.
int due_in(const struct callout *c) { return c->c_time - ticks; }

TEST_F(tcp_timer, RetransmitBackOffDuringAndAfterTheHandshake) {
  // RTO of a new connection: (0 + 12 s) / 4 = 3 s = 300 ticks; each
  // timeout adds the 200 ms slop (20 ticks) and stays within [rttmin, 64 s].
  struct row {
    const char *what;
    int state;
    int rttmin;
    std::vector<int> rxtcur;
  };
  const row rows[] = {
      {"SYN-SENT", TCPS_SYN_SENT, 100, {320, 320, 320, 320, 620, 1220, 2420, 4820, 6400}},
      {"ESTABLISHED", TCPS_ESTABLISHED, 100, {620, 1220, 2420, 4820, 6400, 6400}},
      {"a floor above the computed timeout", TCPS_ESTABLISHED, 1000, {2020, 4020, 6400}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct tcpcb *tp = conn(r.state);
    tp->rttmin = r.rttmin;
    tp->snd_cwnd = 20 * tp->maxseg;
    tp->snd_wnd = 10 * tp->maxseg;
    tp->flags |= TCB_FASTRECOVERY;
    const uint32_t cwnd = tp->snd_cwnd;
    for (size_t i = 0; i < r.rxtcur.size(); i++) {
      fire(tp->rexmt_timer, tcp_timer_rexmt, tp);
      EXPECT_EQ(tp->rxtshift, static_cast<int>(i + 1));
      EXPECT_EQ(tp->rxtcur, r.rxtcur[i]) << "timeout " << i + 1;
      // The SYN retried for the third time goes without scaling and timestamps.
      const bool stripped = r.state == TCPS_SYN_SENT && i + 1 >= 3;
      EXPECT_EQ((tp->flags & (TCB_REQ_SCALE | TCB_REQ_TSTMP)) == 0, stripped) << "timeout " << i + 1;
    }
    EXPECT_EQ(tcpstat.rexmt_timeouts, r.rxtcur.size());
    // Resending starts over from the oldest byte with a one-segment window
    // and half the smaller window as threshold.
    EXPECT_EQ(tp->snd_nxt, tp->snd_una);
    EXPECT_EQ(tp->snd_recover, tp->snd_max);
    EXPECT_EQ(tp->snd_cwnd, tp->maxseg);
    EXPECT_EQ(tp->snd_ssthresh, 2 * tp->maxseg);  // after the first: 5 segments, then 2 at the least
    EXPECT_FALSE(sent().empty());
    EXPECT_FALSE(tp->flags & TCB_REXMT_BUMP) << "the resend took its bump";
    EXPECT_FALSE(tp->flags & TCB_FASTRECOVERY);
    EXPECT_TRUE(tp->flags & TCB_WASFRECOVERY);
    EXPECT_EQ(tp->snd_cwnd_prev, cwnd);  // saved at the first timeout only
    EXPECT_EQ(tp->rtttime, 0u);
    tcpstat = {};
    (void)tcp_close(tp);
  }
}

TEST_F(tcp_timer, TheFirstTimeoutHalvesTheSmallerWindowIntoTheThreshold) {
  struct tcpcb *tp = conn();
  tp->snd_cwnd = 20 * tp->maxseg;
  tp->snd_wnd = 10 * tp->maxseg;
  fire(tp->rexmt_timer, tcp_timer_rexmt, tp);
  EXPECT_EQ(tp->snd_ssthresh, 5 * tp->maxseg);
  EXPECT_EQ(tp->snd_cwnd_prev, 20 * tp->maxseg);
  EXPECT_FALSE(tp->flags & TCB_WASFRECOVERY);
}

TEST_F(tcp_timer, TheThirteenthTimeoutDropsWithTheTimeoutOrTheSoftError) {
  struct row {
    int softerror, reported;
  };
  for (const row r : {row{0, ETIMEDOUT}, row{EHOSTUNREACH, EHOSTUNREACH}}) {
    SCOPED_TRACE(r.reported);
    tcpstat = {};
    struct tcpcb *tp = conn();
    struct socket *so = socket_of(tp);
    tp->softerror = r.softerror;
    const int before = pcbs();
    for (int i = 0; i < 12; i++) fire(tp->rexmt_timer, tcp_timer_rexmt, tp);
    EXPECT_EQ(tp->rxtshift, 12);
    EXPECT_EQ(pcbs(), before);
    fire(tp->rexmt_timer, tcp_timer_rexmt, tp);
    EXPECT_EQ(pcbs(), before - 1);
    EXPECT_EQ(so->so_error, r.reported);
    EXPECT_EQ(tcpstat.rexmt_drops, 1u);
    EXPECT_EQ(tcpstat.rexmt_timeouts, 12u);
    EXPECT_EQ(tcpstat.conn_drops, 1u);
  }
}

TEST_F(tcp_timer, KeepaliveProbesBelowTheWindowThenDrops) {
  tcp_keepidle = 10 * hz;
  tcp_keepintvl = hz;
  tcp_slowtimo();  // idle limit: 8 probes a second apart
  ASSERT_EQ(tcp_maxidle, 8 * hz);
  struct tcpcb *tp = conn();
  struct socket *so = socket_of(tp);
  const int before = pcbs();
  callout_reset(tp->keep_timer, tcp_keepidle, tcp_timer_keep, tp);
  advance(10 * hz - 1);
  EXPECT_TRUE(sent().empty());
  for (int probe = 1; probe <= 8; probe++) {
    advance(probe == 1 ? 1 : hz);
    std::vector<segment> &out = sent();
    ASSERT_EQ(out.size(), static_cast<size_t>(probe));
    EXPECT_EQ(out.back().flags, TH_ACK);
    EXPECT_EQ(out.back().seq, 0x10000u);  // snd_una - 1
    EXPECT_EQ(out.back().ack, 0x70001u);
    EXPECT_EQ(out.back().data_len, 0u);
    EXPECT_TRUE(out.back().tcp_sum_ok);
  }
  EXPECT_EQ(tcpstat.keep_probes, 8u);
  advance(hz);  // 18 s of silence
  ASSERT_EQ(sent().size(), 9u);
  EXPECT_TRUE(sent().back().flags & TH_RST) << "the drop resets the peer";
  EXPECT_EQ(pcbs(), before - 1);
  EXPECT_EQ(so->so_error, ETIMEDOUT);
  EXPECT_EQ(tcpstat.keep_drops, 1u);
  EXPECT_EQ(tcpstat.keep_timeouts, 9u);
}

// A layer above that must know whether the peer is still there has a probe
// of the keep-alive's form sent at once; a connection not yet (or no
// longer) synchronised has none to send.
TEST_F(tcp_timer, AProbeAskedForGoesAtOnceInTheKeepalivesForm) {
  struct tcpcb *tp = conn();
  struct socket *so = socket_of(tp);
  uint32_t mark = 0;
  ASSERT_EQ(tcp_probe_now(so, &mark), 0);
  EXPECT_TRUE(tcp_heard_since(so, mark)) << "heard in this very tick: it spoke after the question";
  advance(1);
  clear_sent();
  ASSERT_EQ(tcp_probe_now(so, &mark), 0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent().back().flags, TH_ACK);
  EXPECT_EQ(sent().back().seq, 0x10000u);  // snd_una - 1
  EXPECT_EQ(sent().back().ack, 0x70001u);
  EXPECT_EQ(tcpstat.keep_probes, 2u);
  EXPECT_FALSE(tcp_heard_since(so, mark)) << "nothing came back yet";
  struct tcpcb *opening = conn(TCPS_SYN_SENT, 5001);
  EXPECT_EQ(tcp_probe_now(socket_of(opening), &mark), ENOTCONN);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(tcp_timer, KeepaliveWithoutTheOptionOnlyWaitsAndBeforeEstablishedDrops) {
  always_keepalive = 0;
  tcp_slowtimo();
  struct tcpcb *tp = conn();
  fire(tp->keep_timer, tcp_timer_keep, tp);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(callout_pending(tp->keep_timer));
  EXPECT_EQ(due_in(tp->keep_timer), tcp_keepidle);
  EXPECT_EQ(tcpstat.keep_probes, 0u);

  // The socket's own option still asks for probes.
  socket_of(tp)->so_options |= SO_KEEPALIVE;
  tp->rcvtime = static_cast<uint32_t>(ticks - tcp_keepidle);
  fire(tp->keep_timer, tcp_timer_keep, tp);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(due_in(tp->keep_timer), tcp_keepintvl);

  // Establishment not done in time.
  struct tcpcb *syn = conn(TCPS_SYN_SENT, 5001);
  struct socket *so = socket_of(syn);
  const int before = pcbs();
  fire(syn->keep_timer, tcp_timer_keep, syn);
  EXPECT_EQ(pcbs(), before - 1);
  EXPECT_EQ(so->so_error, ETIMEDOUT);
  EXPECT_EQ(tcpstat.embryonic_drops, 1u);
  EXPECT_EQ(tcpstat.keep_drops, 1u);
}

TEST_F(tcp_timer, FinWaitTwoIsExaminedEveryIntervalAndClosedAfterTheIdleLimit) {
  tcp_keepintvl = hz;
  tcp_slowtimo();
  struct tcpcb *tp = conn(TCPS_FIN_WAIT_2);
  const int before = pcbs();
  callout_reset(tp->twomsl_timer, tcp_maxidle, tcp_timer_2msl, tp);
  // Segments keep coming for a while: each look finds the connection alive.
  for (int i = 0; i < 20; i++) {
    advance(hz / 2);
    tp->rcvtime = static_cast<uint32_t>(ticks);
  }
  EXPECT_EQ(pcbs(), before);
  // Then silence: the look at the limit keeps it, the next one closes it.
  const int quiet_from = ticks;
  while (pcbs() == before && ticks - quiet_from < 20 * hz) advance(1);
  EXPECT_EQ(pcbs(), before - 1);
  const int silent = ticks - quiet_from;
  EXPECT_GT(silent, tcp_maxidle);
  EXPECT_LE(silent, tcp_maxidle + tcp_keepintvl);
  EXPECT_EQ(tcpstat.conn_closed, 1u);
}

TEST_F(tcp_timer, PersistTimeoutsAreClampedAndBackOff) {
  // t = (srtt / 4 + rttvar) / 2 ticks, times the back-off, plus 20 ticks of
  // slop, within 5 s and 60 s.
  struct row {
    int srtt, rttvar, rxtshift, timeout, shift_after;
  };
  const row rows[] = {
      {0, 1200, 0, 620, 1},     // a new connection: 600 + 20
      {0, 100, 0, 500, 1},      // 70 is raised to 5 s
      {800, 400, 2, 1220, 3},   // 300 × 4 + 20
      {0, 1200, 5, 6000, 6},    // 600 × 32 is lowered to 60 s
      {0, 1200, 12, 6000, 12},  // the shift stops at 12
  };
  for (const row &r : rows) {
    struct tcpcb *tp = conn();
    tp->srtt = r.srtt;
    tp->rttvar = r.rttvar;
    tp->rxtshift = r.rxtshift;
    tcp_setpersist(tp);
    EXPECT_TRUE(callout_pending(tp->persist_timer));
    EXPECT_EQ(due_in(tp->persist_timer), r.timeout) << r.srtt << " " << r.rttvar << " " << r.rxtshift;
    EXPECT_EQ(tp->rxtshift, r.shift_after);
    (void)tcp_close(tp);
  }
}

TEST_F(tcp_timer, PersistRearmsUntilTheConnectionHasBeenIdleTooLong) {
  struct tcpcb *tp = conn();
  struct socket *so = socket_of(tp);
  // Data waits behind a closed window, so each probe leaves persist armed.
  struct mbuf *m = m_getone(M_WAITOK, MT_DATA);
  m->m_len = 100;
  sbappend(&so->so_snd, m);
  tp->snd_wnd = 0;
  tcp_setpersist(tp);
  advance(due_in(tp->persist_timer));
  EXPECT_EQ(tcpstat.persist_timeouts, 1u);
  EXPECT_TRUE(callout_pending(tp->persist_timer));  // armed again, backed off
  EXPECT_EQ(tp->rxtshift, 2);
  EXPECT_FALSE(tp->flags & TCB_FORCEDATA);

  // At the last shift a connection silent for the persist limit goes.
  const int before = pcbs();
  tp->rxtshift = TCP_MAXRXTSHIFT;
  tp->rcvtime = static_cast<uint32_t>(ticks - tcp_maxpersistidle);
  advance(due_in(tp->persist_timer));
  EXPECT_EQ(pcbs(), before - 1);
  EXPECT_EQ(so->so_error, ETIMEDOUT);
  EXPECT_EQ(tcpstat.persist_drops, 1u);
  sbflush(&so->so_snd);
}

using tcp_timer_death = tcp_timer;

TEST_F(tcp_timer_death, PersistWhileARetransmissionIsPendingStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct tcpcb *tp = conn();
  callout_reset(tp->rexmt_timer, 100, tcp_timer_rexmt, tp);
  EXPECT_DEATH(tcp_setpersist(tp), "tcp_setpersist: retransmit pending");
}

TEST_F(tcp_timer, AHandlerThatLostARaceDoesNothing) {
  struct tcpcb *tp = conn();
  // Stopped before it ran.
  callout_reset(tp->rexmt_timer, 5, tcp_timer_rexmt, tp);
  (void)callout_stop(tp->rexmt_timer);
  tcp_timer_rexmt(tp);
  // Re-armed while it was about to run.
  callout_reset(tp->delack_timer, 5, tcp_timer_delack, tp);
  tcp_timer_delack(tp);
  EXPECT_EQ(tp->rxtshift, 0);
  EXPECT_EQ(tcpstat.rexmt_timeouts, 0u);
  EXPECT_EQ(tcpstat.delayed_acks, 0u);
  advance(5);
  EXPECT_EQ(tcpstat.delayed_acks, 1u);
}

TEST_F(tcp_timer, TimeWaitListsExpireInOrderOfTheirTimeouts) {
  struct tcpcb *a = conn(TCPS_TIME_WAIT, 5001), *b = conn(TCPS_TIME_WAIT, 5002);
  struct inpcb *pa = a->inpcb, *pb = b->inpcb;
  mtx_lock(&tcbinfo.mtx);
  mtx_lock(&pa->mtx);
  tcp_twstart(a);
  mtx_lock(&pb->mtx);
  tcp_twstart(b);
  auto *twa = static_cast<struct tcptw *>(pa->proto_cb), *twb = static_cast<struct tcptw *>(pb->proto_cb);
  // b is cut short to one MSL, as late segments may ask: it moves to the
  // short list and goes first. The tick count wraps past 0 on the way.
  const int saved_ticks = ticks;
  ticks = -tcp_msl;
  tcp_timer_2msl_reset(twb, tcp_msl);
  EXPECT_EQ(twb->tw_time, 0u);
  tcp_timer_2msl_reset(twb, tcp_msl);  // scheduled again at the same tick
  tcp_timer_2msl_reset(twa, 2 * tcp_msl);
  ticks = -1;
  EXPECT_EQ(tcp_timer_2msl_tw(0), nullptr);
  EXPECT_EQ(pcbs(), 2);
  ticks = 0;
  (void)tcp_timer_2msl_tw(0);
  EXPECT_EQ(pcbs(), 1);
  EXPECT_EQ(tcb.lh_first, pa);
  ticks = tcp_msl;
  (void)tcp_timer_2msl_tw(0);
  EXPECT_EQ(pcbs(), 0);
  mtx_unlock(&tcbinfo.mtx);
  ticks = saved_ticks;
}

TEST_F(tcp_timer, TheSettingsShowInMilliseconds) {
  struct row {
    const char *name;
    int ms;
  };
  const row rows[] = {
      {"net.inet.tcp.keepinit", 75000}, {"net.inet.tcp.keepidle", 7200000}, {"net.inet.tcp.keepintvl", 75000},
      {"net.inet.tcp.delacktime", 100}, {"net.inet.tcp.msl", 30000},        {"net.inet.tcp.rexmit_min", 1000},
      {"net.inet.tcp.rexmit_slop", 200}, {"net.inet.tcp.always_keepalive", 1},
  };
  for (const row &r : rows) {
    int v = -1;
    size_t len = sizeof v;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, r.name, &v, &len, nullptr, 0, nullptr, 0), 0) << r.name;
    EXPECT_EQ(v, r.ms) << r.name;
  }
  int v = 10000;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.tcp.keepidle", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
  EXPECT_EQ(tcp_keepidle, 10 * hz);
  EXPECT_EQ(tcp_backoff[TCP_MAXRXTSHIFT], 512);
  int sum = 0;
  for (int b : tcp_backoff) sum += b;
  EXPECT_EQ(sum, tcp_totbackoff);
}

}  // namespace
