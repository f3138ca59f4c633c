// interim: address resolution over Ethernet (its host routes with their
// link headers, its next-hop output and its timers) is not built yet. Until
// it is, a host route resolved by a caller that already knows the MAC is a
// plain route of type 9 in the covering route's table with a unicast next
// hop of its own that keeps the MAC and discards what is sent to it; the
// covering route is the tree's longest match on the unit. The IPv6 twins in
// netinet6/nd6_hostroute_interim.cc use the same routines.

#include "netinet/if_arp.h"

#include "net/route.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

constexpr uint8_t kHostRoute = 9;

struct host_nh {
  struct rnh hn_head;
  uint8_t hn_mac[6];
};

}  // namespace

extern "C" __weak rtentry_t *in_host_rtmatch(uint16_t plen, const void *addr, uint32_t ifindex, struct rtb *rtb) {
  if (rtb == nullptr || rtb->rtb_ops == nullptr) return nullptr;
  return rtb->rtb_ops->rn_match(rtb, RNM_IFROUTE, plen, addr, ifindex);
}

extern "C" __weak rtentry_t *in_host_rtclone(struct rtb *rtb, rnh_t *resolve, uint16_t plen, const void *addr,
                                      const uint8_t *mac, uint32_t ifindex) {
  auto *nh = reinterpret_cast<host_nh *>(rnh_alloc2(sizeof(host_nh), 0, rnh_is_private(resolve)));
  if (nh == nullptr) return nullptr;
  nh->hn_head.rnh_output = discard_output;
  nh->hn_head.rnh_iff = resolve->rnh_iff;
  nh->hn_head.rnh_ifa = resolve->rnh_ifa;
  nh->hn_head.rnh_type = RNH_UNICAST;
  nh->hn_head.rnh_flags = RNHF_CREATOR;
  nh->hn_head.rnh_rtb_id = rtb->rtb_id;
  nh->hn_head.rnh_ifl_index = ifindex;
  memcpy(nh->hn_mac, mac, sizeof nh->hn_mac);
  rnh_attach(&nh->hn_head);
  rtentry_t *rt = rt_add(rtb, plen, addr, 0, kHostRoute, ifindex, 0, &nh->hn_head, nullptr);
  if (rt == nullptr) {
    rnh_detach(&nh->hn_head);
    return nullptr;
  }
  nh->hn_head.rnh_rt = rt;
  return rt;
}

extern "C" __weak int in_host_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t type,
                                 uint32_t ifindex) {
  if (op != 3) return EOPNOTSUPP;
  if (rtb == nullptr || rtb->rtb_ops == nullptr) return EADDRNOTAVAIL;
  rtentry_t *rt = rtb->rtb_ops->rn_find(rtb, plen, addr, type, ifindex, 0, 0);
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_UNICAST) return EADDRNOTAVAIL;
  rnh_t *nh = rt->rt_nh;
  rt_delete(rtb, rt);
  rnh_detach(nh);
  return 0;
}

extern "C" __weak void in_host_rnh_set_mac(rnh_t *nh, const uint8_t *mac) {
  if (nh != nullptr && nh->rnh_type == RNH_UNICAST) {
    memcpy(reinterpret_cast<host_nh *>(nh)->hn_mac, mac, 6);
    rnh_change(nh);
  }
}

extern "C" __weak const uint8_t *in_host_rnh_mac(const rnh_t *nh) {
  return nh != nullptr && nh->rnh_type == RNH_UNICAST ? reinterpret_cast<const host_nh *>(nh)->hn_mac : nullptr;
}

extern "C" __weak rtentry_t *arp_rtclone(struct rtb *rtb, rtentry_t *cover, const void *addr, const uint8_t *mac,
                                  uint32_t ifindex) {
  return in_host_rtclone(rtb, cover->rt_nh, 32, addr, mac, ifindex);
}
extern "C" __weak int arp_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t type,
                                    uint32_t ifindex, const void *, struct rtentry **) {
  return in_host_rtrequest(rtb, op, plen, addr, type, ifindex);
}
extern "C" __weak void arp_rnh_set_mac(rnh_t *nh, const uint8_t *mac) { in_host_rnh_set_mac(nh, mac); }
