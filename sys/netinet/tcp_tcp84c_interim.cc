// interim: the TCP timers, the MSS set-up and advertisement, segment
// signing and the SACK scoreboard are not built. The persist timer is
// armed with its back-off but none of the five timer handlers acts when
// it fires, the advertised MSS is the family default, the MSS set-up only
// recomputes the segment size, no connection finds a key, and the
// scoreboard holds no hole. The definitions are weak so that each layer
// replaces its own.

#include "netinet/tcp_var.h"

#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/kernel.h"

extern "C" {
__weak int tcp_maxidle;
}

namespace {
constexpr int kBackoff[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512, 512, 512};
constexpr int kMaxShift = 12;
}  // namespace

__weak void tcp_setpersist(struct tcpcb *tp) {
  int t = ((tp->srtt >> 2) + tp->rttvar) >> 1;
  int timeout = t * kBackoff[tp->rxtshift] + tcp_rexmit_slop;
  if (timeout < 5 * hz) timeout = 5 * hz;
  if (timeout > 60 * hz) timeout = 60 * hz;
  callout_reset(tp->persist_timer, timeout, tcp_timer_persist, tp);
  if (tp->rxtshift < kMaxShift) tp->rxtshift++;
}
__weak void tcp_timer_rexmt(void *) {}
__weak void tcp_timer_persist(void *) {}
__weak void tcp_timer_2msl(void *) {}
__weak void tcp_timer_keep(void *) {}
__weak int tcp_mssopt(struct tcpcb *) { return tcp_mssdflt; }
__weak void tcp_mss(struct tcpcb *tp, int) { tcp_set_maxseg(tp, 1); }
__weak void *tcp_getkey(struct tcpcb *, const void *, const void *, uint16_t, uint16_t, int) { return nullptr; }
__weak void *tcp_keyauth_elem(struct tcpcb *, uint8_t *) { return nullptr; }
__weak void tcp_compute_digest(struct mbuf *, void *, struct tcphdr *, int, int, uint8_t *, void *, void *) {}
__weak void tcp_sack_adjust(struct tcpcb *) {}
__weak struct sackhole *tcp_sack_output(struct tcpcb *, int *sack_bytes_rexmt) {
  *sack_bytes_rexmt = 0;
  return nullptr;
}
