#pragma once
// Local and special next hops of IPv4: the local next hop of each address
// (one per table and address, shared by the address records that name it)
// and the output routines of the receive, broadcast, multicast,
// multicast-discard, multicast-group and reject next hops.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct rtb;

// Reserved local next-hop indexes of table 1 on a line-card chassis master.
#define IN_NHLOCAL_RESERVED_A(n) ((n) * 3 + 7 + (n) * 24)
#define IN_NHLOCAL_RESERVED_B(n) ((n) * 3 + 8 + (n) * 24)

__BEGIN_DECLS
// The table's local family: the IPv4 family of its unit on .local.
iff_t *in_rtb_local_iff(const struct rtb *rtb);
// addr: the 4 address bytes, network order.
[[nodiscard]] int in_nhlocal(const void *addr, iff_t *iff, rnh_t **out);
[[nodiscard]] int in_nhlocal_generic(const void *addr, iff_t *iff, rnh_t **out, uint16_t rt_flags,
                                     rnh_output_t output, uint8_t state);
void in_nhlocal_getnhidx(const void *addr, const iff_t *iff, nh_idx_t *out, const struct rtb *rtb);
void in_nhfree(rnh_t *nh);
// The address a local next hop stands for, and its use count.
const void *in_nhlocal_addr(const rnh_t *nh);
uint32_t in_nhlocal_uses(const rnh_t *nh);
// The local next hop of an address in a table, none when the address is
// not one of the table's own.
rnh_t *in_nhlocal_lookup(struct rtb *rtb, const void *addr);

int in_recv_output(rnh_t *nh, struct mbuf *m, int flags);
int in_bmcast_output(rnh_t *nh, struct mbuf *m, int flags);
int in_mdiscard_output(rnh_t *nh, struct mbuf *m, int flags);
int in_mgroup_output(rnh_t *nh, struct mbuf *m, int flags);
int in_reject_output(rnh_t *nh, struct mbuf *m, int flags);
__END_DECLS
