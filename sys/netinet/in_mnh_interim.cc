// interim: IPv4 forwarding is not built yet. The family's multicast next-hop
// request goes straight to the multicast next-hop layer, and a packet sent
// through a multicast next hop is counted there and dropped.

#include "net/nh_mcast.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

__weak int ip_multirt_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

__weak int rt_iff_mnhrequest(struct iff *iff, struct rtb *rtb, uint8_t, nh_idx_t index,
                             uint8_t data_kind, const void *data, rnh_t **out) {
  int af = rt_iff_af(iff);
  if (af != 2 && af != 28) return EOPNOTSUPP;
  uint8_t lrid = rtb != nullptr ? rtb->rtb_lrid : LOGICAL_ROUTER_ID_UNSPEC;
  return mnh_mnhrequest(af, static_cast<const mnh_req *>(data), data_kind, index, lrid,
                        af == 2 ? ip_multirt_output : ip6_multirt_output, out);
}
