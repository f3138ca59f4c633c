// interim: neighbour discovery is not built yet. Until it is, a host route
// resolved by a caller that already knows the MAC is a plain route of type
// 9 in the covering route's table with a unicast next hop of its own that
// keeps the MAC and discards what is sent to it; the covering route is the
// tree's longest match on the unit.

#include "netinet6/nd6.h"

#include "net/route.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

constexpr uint8_t kHostRoute = 9;
constexpr uint16_t kPlen = 128;

struct host_nh {
  struct rnh hn_head;
  uint8_t hn_mac[6];
};

}  // namespace

extern "C" __weak rtentry_t *nd6_rtclone(struct rtb *rtb, rtentry_t *cover, const void *addr, const uint8_t *mac,
                                         uint32_t ifindex) {
  rnh_t *resolve = cover->rt_nh;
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
  rtentry_t *rt = rt_add(rtb, kPlen, addr, 0, kHostRoute, ifindex, 0, &nh->hn_head, nullptr);
  if (rt == nullptr) {
    rnh_detach(&nh->hn_head);
    return nullptr;
  }
  nh->hn_head.rnh_rt = rt;
  return rt;
}

extern "C" __weak int nd6_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t type,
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

extern "C" __weak void nd6_rnh_set_mac(rnh_t *nh, const uint8_t *mac) {
  if (nh != nullptr && nh->rnh_type == RNH_UNICAST) {
    memcpy(reinterpret_cast<host_nh *>(nh)->hn_mac, mac, 6);
    rnh_change(nh);
  }
}

extern "C" __weak const uint8_t *nd6_rnh_mac(const rnh_t *nh) {
  return nh != nullptr && nh->rnh_type == RNH_UNICAST ? reinterpret_cast<const host_nh *>(nh)->hn_mac : nullptr;
}
