// interim: neighbour discovery is not built yet; the host routes of
// neighbours whose MAC is known are those of netinet/in_hostroute_interim.cc
// with 128-bit prefixes.

#include "netinet6/nd6.h"

#include "net/route.h"
#include "sys/cdefs.h"

extern "C" __weak rtentry_t *ip6_rtmatch(int kind, const void *addr, uint32_t ifindex, struct rtb *rtb) {
  return kind == RNM_IFROUTE ? in_host_rtmatch(128, addr, ifindex, rtb) : nullptr;
}
extern "C" __weak rtentry_t *nd6_rtclone(struct rtb *rtb, rtentry_t *cover, const void *addr, const uint8_t *mac,
                                  uint32_t ifindex) {
  return in_host_rtclone(rtb, cover->rt_nh, 128, addr, mac, ifindex);
}
extern "C" __weak int nd6_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t type,
                             uint32_t ifindex) {
  return in_host_rtrequest(rtb, op, plen, addr, type, ifindex);
}
extern "C" __weak void nd6_rnh_set_mac(rnh_t *nh, const uint8_t *mac) { in_host_rnh_set_mac(nh, mac); }
