// interim: TCP's timers, time-wait answers, segment signing and the
// per-table MSS store are not built here. The back-off table and the
// settings of output and the user requests hold their defaults; a
// time-wait record is never answered nor rescheduled; the keepalive timer
// does nothing; no signing key is ever found, so a segment is accepted
// exactly when it carries no signature option; no table has an MSS.
// The definitions are weak so that each layer replaces its own.

#include "netinet/tcp_var.h"

#include "netinet/tcp_timewait.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
__weak int tcp_backoff[13] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512, 512, 512};
__weak int ss_fltsz = 1;
__weak int ss_fltsz_local = 4;
__weak int tcp_sendspace = 32768;
__weak int tcp_recvspace = 65536;

__weak int tcp_twrespond(struct tcptw *, int) { return 0; }
__weak void tcp_timer_2msl_reset(struct tcptw *, int) {}
__weak void tcp_timer_keep(void *) {}
__weak int tcp_auth_ok(struct mbuf *, void *, struct tcphdr *, struct tcpopt *to, int, int, uint32_t, uint32_t,
                       void *sa) {
  return sa == nullptr && !(to->to_flags & (TOF_SIGNATURE | TOF_AUTH));
}
__weak void *tcp_getkey_subr(int, const char *, const void *, const void *, uint16_t, uint16_t, int) {
  return nullptr;
}
__weak uint32_t tcp_sa_sigflags(const void *) { return TCB_MD5SIG; }
__weak uint16_t tcpmss_get_mss_value(int, const char *, const void *, uint16_t, int) { return 0; }
}
