#pragma once
// Interface lists: shared, reference-counted, sorted sets of logical-unit
// indexes, one per distinct set in each list table, with an index of their
// own and optionally a next hop of type 19 that stands for the list.

#include "net/rt_ift.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct ifl;
struct mbuf;

#define IFLT_NTABLES 5
#define IFLT_IPV4_MCAST 0
#define IFLT_RPF 1
#define IFLT_IPV6_MCAST 2
#define IFLIST_SORT_EXCHANGE_MAX 30

struct ifle_fwd {
  uint32_t iff_count;
  uint32_t iff_index[];
};

struct iflist {
  struct iflist *ifle_left;  // next list of the table's chain
  struct iflist *ifle_right;
  struct ifle_fwd *ifle_fwd;
  uint32_t ifle_bitmask;
  uint32_t ifle_word;
  uint32_t ifle_refcnt;
  uint16_t ifle_index;
  uint16_t ifle_count;
  uint16_t ifle_table;
  uint32_t ifle_members[];
};

// The interface-list next hop.
struct rnh_iflist {
  struct rnh rnhi_head;
  struct iflist *rnhi_list;
};

struct iflt {
  struct iflist *iflt_root;
  struct rt_ift iflt_ift;
};

__BEGIN_DECLS
extern struct iflt iflt[IFLT_NTABLES];
extern struct rt_ift iflt_nh_table[IFLT_NTABLES];

[[nodiscard]] int iflt_find(struct mbuf *m, int len, int off, unsigned table, struct iflist **out,
                            uint16_t req_index);
[[nodiscard]] int iflt_find_idl(const uint32_t *idx, unsigned count, unsigned table,
                                struct iflist **out, uint16_t req_index);
[[nodiscard]] int iflist_ifindex_lookup(uint32_t ifl_index, unsigned table, struct iflist **out);
void iflt_free(struct iflist *list, unsigned table);
[[nodiscard]] int iflt_nhrequest(nh_idx_t index, int op, struct iflist *list, rnh_t **out,
                                 uint8_t lrid);
void iflt_nhfree(rnh_t *nh);
rnh_t *iflt_getnh(uint16_t list_index, unsigned table);
// The unit's one-member reverse-path list: its index and its next hop's
// (0 without), both 0 and ENOENT when the unit has none.
int iflt_rpf_ifindex_get(uint32_t ifl_index, uint32_t *list_index, uint32_t *nh_index);
__END_DECLS
