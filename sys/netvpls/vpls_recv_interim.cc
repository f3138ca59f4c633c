// interim: VPLS input is not built; the stand-in records what TTP hands it and
// consumes it.

#include "netvpls/vpls_recv.h"

#include "net/if_ttp_consumers.h"
#include "sys/mbuf.h"

void vpls_recv_input(struct mbuf *m) {
  ttp_consumer_record("vpls_recv_input", m, 0);
  m_freem(m);
}
