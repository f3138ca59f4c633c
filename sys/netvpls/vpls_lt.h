#pragma once
// What logical tunnel units ask of VPLS: the static MAC route a VPLS unit
// keeps for its peer unit's MAC, the customer-edge next-hop record of a VPLS
// family, the learnt addresses of a family, its VPLS records and the link
// table of VPLS families on lt units.

#include "net/if_var.h"
#include "netvpls/vpls_flood_nh.h"
#include "sys/cdefs.h"

struct rts_msg_info;
struct ifd_devinfo_buf;

// The VPLS family of an lt unit: besides the family's own next hop (the
// known-unicast one, asked for a unit), the one asked without unit, whose
// frames the peer floods.
struct vpls_lt_iff {
  iff_t vli_iff;
  struct rnh *vli_flood_nh;
};

__BEGIN_DECLS
extern int vpls_debug;
extern const struct iff_procs vpls_lt_procs;
// A static MAC route request {u32 unit index, u16 address length, u8 op,
// u8 0, address}: op 1 adds the route (type 5, static) through the unit's
// next hop with index nh_index and keeps it in *route; op 3 removes the
// route *route names. ENOENT without family, instance or record; EEXIST
// when a static route holds the address; EINVAL for a bad request or an op
// 3 without route; EOPNOTSUPP for other ops.
int vpls_update_static_smac(const uint8_t *req, unsigned len, int op, uint32_t nh_index, void **route);
// Drops every address learned on the unit with its route, static ones too
// (a backup receiving replicated state only those of VPN-tunnel units):
// EINVAL without a family or its unit.
int vpls_learn_iff_delete(iff_t *iff);
// The information reply of a VPLS family of an lt unit.
int vpls_lt_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
int vpls_set_iff_tlv_info(iff_t *iff, struct rts_msg_info **items, unsigned count, int *changed);
// Both next hops of an lt unit's VPLS family released.
void vpls_lt_release_nhs(iff_t *iff);
__END_DECLS
