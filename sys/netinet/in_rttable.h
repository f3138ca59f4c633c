#pragma once
// The route-table operations of the IPv6 family.
// interim: the IPv6 family (addressing, forwarding, neighbour discovery) is
// not built yet; its tables get the permanent next hops and routes and the
// fixed tables, and no interface family or multicast.

#include "net/if_var.h"
#include "net/route_table.h"

struct mbuf;

// What differs between the two IP families' tables.
struct in_rttable_family {
  int af;
  uint16_t maxplen;
  uint16_t addr_off;                  // of the address in the family's socket address
  unsigned dst_off;                   // of the destination in the packet header
  const uint8_t *perm_slot_order;     // permanent next-hop types by reserved slot
  const struct route_procs *procs;
  const char *const *fixed_names;     // the fixed tables, by id
  int nfixed;
  const char *init_name;              // for the start-up panic
  int8_t wide_keyoff;                 // the lookup key offset besides -2 and 0
};

__BEGIN_DECLS
extern const struct in_rttable_family in_rttable_ipv6;

int in_rttable_op(const struct in_rttable_family *fam, struct rtb *rtb, int op, uint32_t a,
                  uint32_t b);
int in_rttable_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **nh);
int in_rttable_prefix(const struct in_rttable_family *fam, struct mbuf *m, uint16_t plen,
                      uint8_t *prefix);
void in_rttable_init(const struct in_rttable_family *fam, rt_table_op_fn op);

int ip6_rttable_op(struct rtb *rtb, int op, uint32_t a, uint32_t b);
int ip6_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **nh);
int ip6_prefix(struct rtb *rtb, struct mbuf *m, uint16_t plen, uint8_t *prefix);
void ip6_init(void);
// What the IPv6 tables' local families answer: multicast next hops.
extern const struct iff_procs in6_local_procs;
__END_DECLS
