// interim: IPv4 forwarding is not built yet. The family's multicast next-hop
// request goes straight to the multicast next-hop layer, and a packet sent
// through a multicast next hop is counted there and dropped.

#include "net/nh_mcast.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"

__weak int ip_multirt_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

extern "C" __weak int ip_mnhrequest(nh_idx_t index, uint8_t op, void *req, rnh_t **out, uint8_t lrid) {
  return mnh_mnhrequest(IF_AF_INET, static_cast<const mnh_req *>(req), op, index, lrid, ip_multirt_output, out);
}

extern "C" __weak void ip_mnhfree(rnh_t *nh) { mnh_mnhfree(nh); }
