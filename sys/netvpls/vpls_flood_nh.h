#pragma once
// Flood next hops of VPLS instances, composed by the kernel from the
// instance's CE units and VE sites with split horizon: a CE's list has
// every VE and every other CE, the all-CE list (the default route) every
// CE and no VE.

#include "net/route.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct iff;
struct vpls_rtb_aux;

struct vpls_ce_nh {
  struct vpls_ce_nh *next, **prevp;
  uint32_t ifl;
  rnh_t *nh;        // the unit's interface next hop
  rnh_t *flood_nh;  // the CE's own flood next hop
  rtentry_t *flood_rt;
};

struct vpls_ve_nh {
  struct vpls_ve_nh *next, **prevp;
  uint32_t ifl;
  rnh_t *nh;  // the pseudowire
  uint32_t value;
};

// The flood state of an instance, in its record.
struct vpls_flood_state {
  struct vpls_ce_nh *ces;
  struct vpls_ve_nh *ves;
  rnh_t *all_ce_nh;
  rtentry_t *all_ce_rt;
  rnh_t *ce_nh;  // shared, on the hardware-learning products
  rtentry_t *ce_rt;
  rnh_t *re_nh;
  rtentry_t *re_rt;
  // Line cards: CE units per line-card instance, and the flood next hop
  // over the line-card instances with members, with its route.
  uint32_t *lc_members;
  uint32_t lc_nmembers;
  rnh_t *lc_nh;
  rtentry_t *lc_rt;
};

__BEGIN_DECLS
extern int vpls_user_flood_nh_on;
// Op 1 adds, 2 tests, 3 deletes the CE element of a VPLS family.
int vpls_CE_nexthop_record(struct iff *iff, int op);
// The same for the VE element of a unit with its pseudowire next hop.
int vpls_VE_nexthop_record(uint32_t ifl, rnh_t *nh, int op, uint32_t value);
// The VE element of a bridge-core unit, with the unit's own next hop.
int vpls_bridge_core_nexthop_record(struct iff *iff, int op);
// The VE element of a unit in an instance's record, or NULL.
struct vpls_ve_nh *get_VE_le_in_aux(struct vpls_rtb_aux *a, uint32_t ifl);
// The VE element of a unit in the instance of `table_id`, or with table id
// 0 in the first instance of the per-instance order that has one; that
// instance's record (or the one of `table_id`) through `out`.
struct vpls_ve_nh *get_vpls_VE_interface(uint16_t table_id, uint32_t ifl, struct vpls_rtb_aux **out);
int vpls_alloc_flood_nh(struct rtb *rtb, struct iff *iff, rnh_t **out);
void vpls_flood_component_walk(const uint32_t *indexes, unsigned count, int take);
int vpls_pfe_send_flood_NH(rnh_t *nh, int op);
// The instance's record being removed: its flood next hops and elements go.
void vpls_flood_state_free(struct vpls_rtb_aux *a);
// Route changes: a pseudowire route of the label tables (flag 0x20, a
// label next hop) makes, replaces or removes its VE unit's member and
// interface next hop; the other routes of VPLS tables go to the IRB and
// MAC watchers.
int vpls_route_watcher(void *arg, struct rtb *rtb, int op, rtentry_t *rt, rtentry_t *old, const void *source);
__END_DECLS
