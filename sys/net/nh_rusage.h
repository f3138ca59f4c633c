#pragma once
// Services around the next-hop record: traversal of a next hop and the
// next hops it is built from, the forwarding next hop behind a structure,
// the ordered walk of all next hops, resource usage per type with a RED
// drop profile for hold next hops, and the routing-on-private switch.

#include "net/rt_nexthop.h"
#include "net/rt_red.h"
#include "sys/cdefs.h"

struct rnh_traverse_arg {
  uint8_t rta_af;
  uint32_t rta_ifl_index;
  uint8_t rta_pfe;
  rnh_t *rta_rnh;
};

struct rnh_rusage_rec {
  uint32_t rr_count;
  struct red_state rr_red;
};

#define RNH_HOLD_RED_MAX 4000

struct rnh_req_ext;
struct rnh_tlv;

// The container part of an address's destination request: the TLVs of the
// replicated request that names it.
struct rnh_cont_dest_req {
  const struct rnh_tlv *const *rcdr_tlvs;
  uint8_t rcdr_ntlvs;
};

typedef int (*rnh_traverse_fn)(rnh_t *rnh, struct rnh_traverse_arg *arg);
typedef int (*rnh_walk_fn)(void *arg, rnh_t *rnh);

__BEGIN_DECLS
extern struct rnh_rusage_rec *rnh_rusage[RNH_NCLASSES];
extern int rnh_rusage_enable;
extern int rnh_rusage_hold_drop_factor;
extern int route_private_rnh;
extern int rnh_pplb_hashseed;

[[nodiscard]] int rnh_traverse(rnh_t *rnh, struct rnh_traverse_arg *arg, rnh_traverse_fn fn);
int rnh_traverse_dup_check(rnh_t *rnh, struct rnh_traverse_arg *arg);
rnh_t *rnh_get_forwarding_nh(rnh_t *rnh, int depth);
int rnh_walk(rnh_walk_fn fn, int range, void *arg);
int rnh_get_af(rnh_t *rnh, struct rnh_traverse_arg *arg);
int rnh_set_pfe(rnh_t *rnh, struct rnh_traverse_arg *arg);
int rnh_pplb_get_hash_seed(void);
// A copy (M_RTNEXTHOP, the caller's) of the data of the request's first TLV
// of an opaque type; NULL with length 0 when the TLV is absent, carries no
// data or is of another type. ENOENT without a TLV list, ENOMEM.
[[nodiscard]] int rnh_get_opaque_data(const struct rnh_req_ext *ext, uint32_t tlv_type, void **out_data,
                                      uint16_t *out_len);
// On a backup routing engine, hands the destination next hop of an
// address on a container unit to the container next-hop layer; a master
// never replays one (panic).
[[nodiscard]] int rnh_cont_ifa_dest_req(const struct rnh_cont_dest_req *req, uint32_t ifl_index, nh_idx_t index);

void rnh_rusage_init(void);
// The default bound of a neighbour cache (ARP's, IPv6's): the entries a
// sixteenth of kernel memory holds, each with its host route and their
// replication records; 0 before kernel memory is sized.
uint32_t rnh_neighbour_cache_limit(void);
void rnh_rusage_update(int op, rnh_t *rnh);
int rnh_rusage_red_mark(int cls);
// The hold drop profile: stores the factor and re-profiles class 6.
void rnh_rusage_set_hold_drop_factor(int factor);
// Routing on private next hops, as the system-configuration vector sets it.
void rnh_set_route_private(int on);

// Members of the list-like types, for traversal and forwarding (their
// layers replace these).
int rtnhlist_traverse(rnh_t *rnh, struct rnh_traverse_arg *arg, rnh_traverse_fn fn);
int rtnhidxd_traverse(rnh_t *rnh, struct rnh_traverse_arg *arg, rnh_traverse_fn fn);
int rnhindr_traverse(rnh_t *rnh, struct rnh_traverse_arg *arg, rnh_traverse_fn fn);
int rnh_flood_traverse(rnh_t *rnh, struct rnh_traverse_arg *arg, rnh_traverse_fn fn);
int rnh_comp_traverse(rnh_t *rnh, struct rnh_traverse_arg *arg, rnh_traverse_fn fn);
rnh_t *rnhlist_get_fwd_nh(rnh_t *rnh);
rnh_t *rnhidxd_get_default_member(rnh_t *rnh);
rnh_t *rnhindr_get_fwd_nh(rnh_t *rnh);
rnh_t *rnh_comp_get_fwding_nh(rnh_t *rnh, int depth);
__END_DECLS
