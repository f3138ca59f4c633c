// Replies the IPv4 filters ask for, and the interface facts they read.
// interim: TCP and the dialer are not built yet. The reset sender hands the
// request to a hook (tests observe it) and consumes the packet. The
// definitions are weak so that each subsystem replaces its own.

#include "netinet/in_dfw.h"
#include "sys/mbuf.h"

void (*in_dfw_reply_hook)(struct mbuf *m, int hlen);

extern "C" __weak void tcp_sendreset(struct mbuf *m, int hlen) {
  if (in_dfw_reply_hook != nullptr) in_dfw_reply_hook(m, hlen);
  m_freem(m);
}

extern "C" __weak void dflt_process_interesting_pkt_trigger(void *, int) {}
