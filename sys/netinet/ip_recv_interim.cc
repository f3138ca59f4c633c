// interim: IPv4 input is not built; the stand-in records what TTP hands it and
// consumes it.

#include "netinet/ip_recv.h"

#include "net/if_ttp_consumers.h"
#include "sys/mbuf.h"

void ip_recv_input(struct mbuf *m) {
  ttp_consumer_record("ip_recv_input", m, 0);
  m_freem(m);
}
