// Local delivery of CLNP PDUs: the output routine of every local next hop.

#include "netiso/clnp.h"
#include "netiso/iso_var.h"
#include "sys/mbuf.h"

// interim: local delivery (reassembly, error-report input, echo, raw
// sockets) and the loop-back of locally originated PDUs are not built; the
// PDU is counted as delivered and released.
int clnp_input(rnh_t *, struct mbuf *m, int) {
  clnp_stat[cns_delivered]++;
  m_freem(m);
  return 0;
}
