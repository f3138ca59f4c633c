// The routing header of packets to the router. Types other than 0 are
// skipped when no segments are left and refused otherwise; type 0 is
// dropped unless allowed, and then makes its next address the destination
// and sends the packet on through the transit checks.

#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/sysctl.h"

// Processes the routing header of a packet on the IPv6 input chain. route6_input checks the fixed
// 4 bytes, then for type 0 the whole header, and hands type 0 to ip6_rthdr0, which rewrites the
// packet in place. A refused packet yields IP6_PROTO_FAILED; otherwise the next header's number is
// returned and *offp has moved past this header.
int ip6_rthdr0_allowed = 0;

namespace {

constexpr int kIcmp6Unreach = 1, kIcmp6ParamProb = 4;

// Gives the packet up to icmp6_error, so callers must not use it afterwards. pointer is the
// offending byte's offset from the start of the IPv6 header.
int bad_header(struct mbuf *m, uint32_t pointer) {
  ip6stat.ip6s_badoptions++;
  icmp6_error(m, kIcmp6ParamProb, 0, pointer);
  return -1;
}

// Multicast, unspecified, IPv4-mapped or IPv4-compatible: never a hop.
bool bad_hop(const uint8_t *a) {
  if (a[0] == 0xff) return true;
  for (int i = 0; i < 10; i++)
    if (a[i] != 0) return false;
  if (a[10] == 0xff && a[11] == 0xff) return true;
  if (a[10] != 0 || a[11] != 0) return false;
  // ::/96: every such address but ::1 is unspecified or IPv4-compatible.
  return !(a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 1);
}

}  // namespace

extern "C" {

int ip6_rthdr0(struct mbuf *m, uint8_t *ip6, uint8_t *rh) {
  if (rh[3] == 0) return 0;
  int off = static_cast<int>(rh - ip6);
  // An address fills two 8-byte units, so an odd length is malformed; a length of 4 gives addrs =
  // 2.
  if (rh[1] & 1) return bad_header(m, static_cast<uint32_t>(off + 1));
  int addrs = rh[1] / 2;
  if (rh[3] > addrs) return bad_header(m, static_cast<uint32_t>(off + 3));
  uint8_t *dst = ip6 + 24;
  for (;;) {
    int old = rh[3]--;
    // With addrs = 2, old = 2 picks the address at rh + 8 and old = 1 the one at rh + 24. The swap
    // leaves the previous destination in that slot.
    uint8_t *next = rh + 8 + 16 * (addrs - old);
    if (bad_hop(next) || bad_hop(dst)) {
      ip6stat.ip6s_badoptions++;
      m_freem(m);
      return -1;
    }
    uint8_t tmp[16];
    memcpy(tmp, next, 16);
    memcpy(next, dst, 16);
    memcpy(dst, tmp, 16);
    struct rtb *rtb = m->m_pkthdr.rcvif != 0 ? in_ifl_rtb(AF_INET6_CODE, m->m_pkthdr.rcvif)
                                             : lr_get_default_rtb(0, AF_INET6_CODE);
    rtentry_t *rt = rtb != nullptr ? ip6_rtmatch(IP6_RTM_USABLE, dst, m->m_pkthdr.rcvif, rtb) : nullptr;
    rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
    if (nh == nullptr) {
      icmp6_error(m, kIcmp6Unreach, 0, 0);
      return -1;
    }
    if (nh->rnh_type != RNH_LOCAL) return ip6_forward_check(nh, m, 1, next) ? 0 : -1;
    if (rh[3] == 0) return 0;
  }
}

int route6_input(struct mbuf **mp, int *offp, int) {
  struct mbuf *m = *mp;
  const uint32_t *aux = static_cast<const uint32_t *>(ip6_findaux(m));
  if (aux != nullptr && (aux[0] & IP6_AUX_NORTHDR)) {
    ip6stat.ip6s_badoptions++;
    m_freem(m);
    *mp = nullptr;
    return IP6_PROTO_FAILED;
  }
  int off = *offp;
  if (ip6_exthdr_check(mp, off, 4) != 0) return IP6_PROTO_FAILED;
  // The check may have replaced the packet, so m and rh are derived from *mp again.
  m = *mp;
  uint8_t *rh = mtod(m, uint8_t *) + off;
  int hlen = (rh[1] + 1) * 8;
  if (rh[2] != 0) {
    if (rh[3] != 0) {
      *mp = nullptr;
      bad_header(m, static_cast<uint32_t>(off + 2));
      return IP6_PROTO_FAILED;
    }
    *offp = off + hlen;
    return rh[0];
  }
  // This drop applies even with no segments left, and sends no error.
  if (ip6_rthdr0_allowed == 0) {
    m_freem(m);
    *mp = nullptr;
    return IP6_PROTO_FAILED;
  }
  if (ip6_exthdr_check(mp, off, hlen) != 0) return IP6_PROTO_FAILED;
  m = *mp;
  rh = mtod(m, uint8_t *) + off;
  int nxt = rh[0];
  if (ip6_rthdr0(m, mtod(m, uint8_t *), rh) != 0) {
    *mp = nullptr;
    return IP6_PROTO_FAILED;
  }
  *offp = off + hlen;
  return nxt;
}

}  // extern "C"

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, rthdr0_allowed, CTLFLAG_RW, &ip6_rthdr0_allowed, 0,
           "Process type 0 routing headers");
