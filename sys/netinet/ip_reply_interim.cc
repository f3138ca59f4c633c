// Replies the IPv4 filters ask for, and the interface facts they read.
// interim: TCP, ICMP and the dialer are not built yet. The senders hand
// the request to a hook (tests observe it) and consume the packet. The
// definitions are weak so that each subsystem replaces its own.

#include "netinet/in_dfw.h"
#include "netinet/ip_icmp.h"
#include "sys/mbuf.h"

void (*in_dfw_reply_hook)(int kind, struct mbuf *m, int type, int code);

extern "C" __weak void tcp_sendreset(struct mbuf *m, int hlen) {
  if (in_dfw_reply_hook != nullptr) in_dfw_reply_hook(0, m, 0, hlen);
  m_freem(m);
}

extern "C" __weak int icmp_error(struct mbuf *m, int type, int code, uint32_t, int flags, const uint8_t *, int) {
  if (in_dfw_reply_hook != nullptr) in_dfw_reply_hook(1, m, type, code);
  if (!(flags & 0x2)) m_freem(m);  // bit 1: the caller keeps the packet
  return 0;
}

extern "C" __weak void dflt_process_interesting_pkt_trigger(void *, int) {}
