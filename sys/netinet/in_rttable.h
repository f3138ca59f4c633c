#pragma once
// The route-table operations of the IP families (IPv4 here, IPv6 beside it).
// interim: the IPv4 and IPv6 families (addressing, forwarding, neighbour
// discovery) are not built yet; their tables get the permanent next hops
// and routes, the first-byte cache for table 0 and the fixed tables, and
// no interface family or multicast.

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
extern const struct in_rttable_family in_rttable_ipv4;
extern const struct in_rttable_family in_rttable_ipv6;

int in_rttable_op(const struct in_rttable_family *fam, struct rtb *rtb, int op, uint32_t a,
                  uint32_t b);
int in_rttable_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **nh);
int in_rttable_prefix(const struct in_rttable_family *fam, struct mbuf *m, uint16_t plen,
                      uint8_t *prefix);
void in_rttable_init(const struct in_rttable_family *fam, rt_table_op_fn op);

int ip_rttable_op(struct rtb *rtb, int op, uint32_t a, uint32_t b);
int ip_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **nh);
void ip_init(void);
// The IPv4 multicast operations of route tables.
int ip_ifmulticast(struct rtb *rtb, struct iff *iff, int op);
int in_mgroup(struct rtb *rtb, int op, uint16_t plen, const uint8_t *group, struct rtentry **out);
int ip6_rttable_op(struct rtb *rtb, int op, uint32_t a, uint32_t b);
int ip6_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **nh);
int ip6_prefix(struct rtb *rtb, struct mbuf *m, uint16_t plen, uint8_t *prefix);
void ip6_init(void);
__END_DECLS
