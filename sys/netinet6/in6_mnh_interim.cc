// interim: IPv6 forwarding and the IPv6 family's next-hop procedures are
// not built yet. A packet sent through an IPv6 multicast next hop is
// dropped; the local families of IPv6 tables make multicast next hops
// through the multicast next-hop layer and nothing else.

#include "net/nh_mcast.h"
#include "net/route.h"
#include "netinet/in_rttable.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

__weak int ip6_multirt_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

namespace {
int in6_local_nhrequest(struct rtb *rtb, iff_t *, int type, uint8_t, uint8_t, const void *, uint32_t index,
                        uint32_t, uint8_t kind, void *req, const uint8_t *, rnh_t **out) {
  if (type != RNH_MULTIRT) return EOPNOTSUPP;
  uint8_t lrid = rtb != nullptr ? rtb->rtb_lrid : LOGICAL_ROUTER_ID_UNSPEC;
  return mnh_mnhrequest(IF_AF_INET6, static_cast<const mnh_req *>(req), kind, index, lrid, ip6_multirt_output,
                        out);
}
}  // namespace

const struct iff_procs in6_local_procs = {.nhresolve = nullptr, .nhrequest = in6_local_nhrequest};
