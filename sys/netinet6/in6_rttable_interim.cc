// interim: the IPv6 family's route-table operations, the twins of the IPv4
// ones until the IPv6 family is built (see netinet/in_rttable_interim.cc).

#include "netinet/in_rttable.h"

int ip6_rttable_op(struct rtb *rtb, int op, uint32_t a, uint32_t b) {
  return in_rttable_op(&in_rttable_ipv6, rtb, op, a, b);
}
int ip6_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **nh) {
  return in_rttable_getnh(rtb, type, index, id, nh);
}
void ip6_init(void) { in_rttable_init(&in_rttable_ipv6, ip6_rttable_op); }
