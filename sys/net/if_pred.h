#pragma once
// Questions many layers ask of devices and units (aggregate, container,
// pseudo, dialer; which engine slot serves a next hop; which device lies
// under a tunnel unit; a family's primary address), and the redundancy
// state of units that have a standby partner, and the report of packets
// that arrive on an unexpected family.

#include "net/if_var.h"
#include "sys/callout.h"
#include "sys/cdefs.h"

struct mbuf;
struct rnh;

#define IFL_REDUNDANCY_STANDBY 2
#define IFL_REDUNDANCY_WAIT_SECS 10

// Redundancy state of a unit (memory type "iflogical").
struct ifl_redundancy {
  char ifr_partner[IFD_NAMELEN];  // partner device name, NUL-terminated
  uint32_t ifr_partner_unit;
  uint32_t ifr_working_status;
  uint32_t ifr_state;  // IFL_REDUNDANCY_STANDBY: standby
  uint32_t ifr_words[2];
  struct callout_handle ifr_wait_timer;  // active-wait timer; callout NULL when none
};

#define IFD_CANSET_FLAGS_REPLICA 0xe6838f0fu
#define IFD_CANSET_FLAGS 0xe6808f06u
#define IFD_NO_SLOT 255

__BEGIN_DECLS
[[nodiscard]] int ifl_alloc_redundancy_state(ifl_t *ifl);
void ifl_free_redundancy_state(ifl_t *ifl);
void ifl_redundancy_start_active_wait_timer(ifl_t *ifl);
void ifl_redundancy_stop_active_wait_timer(ifl_t *ifl);
ifl_t *ifl_get_redundant_ifl(ifl_t *ifl);
bool ifl_redundancy_is_active(ifl_t *ifl);
uint32_t ifl_redundancy_get_working_status(ifl_t *ifl);

bool is_aggregate_ifl(const ifl_t *ifl);
bool is_aggregate_ether_ifl(const ifl_t *ifl);
bool is_container_ifl(const ifl_t *ifl);
bool is_container_ifd(const ifd_t *ifd);
bool iff_af_is_container_link(unsigned af);
bool is_pseudo_ifl(const ifl_t *ifl);
bool ifl_can_span_fes(const ifl_t *ifl);
bool rnh_net_is_device_from_nh_pseudo(const void *nh);
bool is_internal_link(const ifd_t *ifd);
bool ifl_is_dialer(const ifl_t *ifl);
bool ifd_is_unidirectional_parent(const ifd_t *ifd);
bool ifd_is_unidirectional_tx(const ifd_t *ifd);
bool ifd_is_unidirectional_rx(const ifd_t *ifd);
bool is_irb_l2_intf_aggregate_ifl(const void *nh);

ifd_t *ifl_get_l2ifd(ifl_t *ifl);
ifd_t *ifl_get_phy_ifd(ifl_t *ifl);
bool if_nh_is_pfe(const void *nh);
uint8_t rnh_net_get_slot_from_nh(const void *nh);
uint32_t ifd_canset_flags_get(const ifd_t *ifd);
void *ifd_i802_filter_list(ifd_t *ifd, ifl_t *ifl);
ifa_t *iff_primary_addr(iff_t *iff);
// A packet of family `af` arrived on a unit that has that family but did
// not expect it: mismatch listeners hear of the packet's lookup key.
void if_mismatch_notify(int af, struct mbuf *m);

// Of the engine interface layer: a standby unit's wait for its partner ended.
void if_pfe_ifl_redundancy_active_timeout(void *ifl);
// Of the next hops: a next hop's family, type, layer-2 unit index, and
// whether it is an indirect multi-route next hop.
iff_t *rnh_iff_of(const void *nh);
int rnh_type_of(const void *nh);
uint32_t rnh_l2_ifl_index(const void *nh);
bool rnh_is_indr_multirt(const struct rnh *nh);
// Of the tunnels and subscriber units: the unit under a unit of port type
// 107 with the generation it had when recorded; the device named by the
// tunnel record of a port-type-67 unit; the unit a subscriber tunnel token
// names; whether this engine owns a subscriber device.
bool if_tunnel_underlying_ifl(const ifl_t *ifl, uint32_t *index, uint32_t *gen);
const char *if_tunnel_ifd_name(const ifl_t *ifl);
ifl_t *sul_tunnel_token_ifl(const ifl_t *ifl);
bool sul_is_ifd_owner(const ifd_t *ifd);
// Of the dialer layer: whether the unit has a dialer pool.
bool ifl_has_dialer_pool(const ifl_t *ifl);
// Of the bridging layer: the 802 filter list of a routing-and-bridging unit.
void *irb_ifl_802_filters(ifl_t *ifl);
__END_DECLS

