// interim: a tunnel unit bound to no tunnel route sends through the route
// to its far end, and the services cookie of a unit is the one set on its
// tunnel part. The encapsulating unit, the readiness of the destination
// chain and whether the engines get the channel are what a test sets on
// the part.

#include "net/if_tunnel.h"

#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/ip.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

extern "C" {

struct rnh *if_tunnel_endpoint_nh(struct if_tunnel *t) {
  struct rtb *rtb = rt_table_get(AF_INET_CODE, t->tun_rtb_id);
  if (rtb == nullptr) return nullptr;
  rtentry_t *rt = ip_rtmatch(IP_RTM_LONGEST, t->tun_dst, 0, rtb);
  return rt != nullptr ? rt->rt_nh : nullptr;
}

int if_tunnel_set_gsp_cookie(struct ifl *ifl, uint8_t *place) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) return 0;
  memcpy(place, t->tun_gsp_cookie, sizeof t->tun_gsp_cookie);
  return sizeof t->tun_gsp_cookie;
}

}  // extern "C"
