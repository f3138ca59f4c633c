#pragma once
// LLC2 units of Ethernet devices, which carry the LLC2 daemon's option
// block, and layer-2 DHCP sends with their flood keys.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#include "idl/ifopt_llc2_idl.h"

struct mbuf;
struct socket;
struct rts_msg_info;
struct ifd_devinfo_buf;

// Unit flag of an LLC2 unit (ifl_status) and request flag bit 24.
#define IFL_LLC2 0x1000000u
// The option TLV and its total length.
#define LLC2_OPTIONS_TLV 145
#define LLC2_OPTIONS_LEN 2880
#define LLC2_OPTIONS_TLV_LEN (4 + LLC2_OPTIONS_LEN)
static_assert(sizeof(struct if_llc2_options) == LLC2_OPTIONS_LEN);

// An LLC2 unit: the unit, then its options.
struct llc2_ifl {
  ifl_t ifl;
  struct if_llc2_options options;
};

// The kinds of TLV source if_llc2_diff_iflconfig_tlv reads: a plain TLV
// buffer (idb_data, idb_len bytes) or an option list (idb_data points at
// a struct llc2_item_list).
#define LLC2_SRC_TLVS 1
#define LLC2_SRC_ITEMS 4
struct llc2_item_list {
  uint32_t count;
  struct rts_msg_info *const *items;
};

// Layer-2 DHCP counters.
struct dhcpl2_stats {
  uint64_t dhcpl2_tx_pkt_total;
  uint64_t dhcpl2_tx_pkt_sent;
  uint64_t dhcpl2_tx_pkt_drop;
  uint64_t dhcpl2_pkt_flood_sent;
  uint64_t dhcpl2_pkt_flood_drop;
};

__BEGIN_DECLS
extern struct dhcpl2_stats dhcpl2_stats;

int is_llc2_ifl(struct ifl *ifl);
// The unit's options; NULL (logged) for a unit that is no LLC2 unit.
struct if_llc2_options *if_get_llc2_options(struct ifl *ifl);
// A zeroed LLC2 unit of the device (M_IFLOGICAL), counted on the device;
// NULL on shortage.
ifl_t *create_llc2_ifl(ifd_t *ifd);
// Replaces the unit's options: 0, or EINVAL for a unit that is no LLC2 unit.
[[nodiscard]] int if_llc2_ifl_options_update(ifd_t *ifd, ifl_t *ifl, const struct if_llc2_options *options);
// Whether the device has LLC2 units.
int check_llc2_ifd(struct ifd *ifd);
// Raise or lower the device's LLC2 unit count: true when it was 0 before
// the raise, or reached 0 with the lowering.
int incr_llc2_ifl_count(ifd_t *ifd);
int decr_llc2_ifl_count(ifd_t *ifd);
// Compares the LLC2 options a request carries with the unit's: 0 with
// *changed telling whether they differ, or EINVAL for a bad source.
[[nodiscard]] int if_llc2_diff_iflconfig_tlv(ifd_t *ifd, ifl_t *ifl, struct ifd_devinfo_buf *source, int *changed);
// The LLC2 option record among a decoded message's items, or NULL.
struct rts_hdr;
struct rts_msg_info *if_llc2_option_item(const struct rts_hdr *msg);
// Adds the unit's options to a unit message being built (append form).
int if_llc2_options_info(struct ifl *ifl, struct ifd_devinfo_buf *info);

bool dhcpl2_needs_flooding(const struct mbuf *m);
[[nodiscard]] int dhcpl2_prepare_flood_request(struct mbuf *m, ifl_t *ifl);
[[nodiscard]] int dhcpl2_build_flood_key(ifl_t *ifl, uint16_t bd, uint32_t id, uint8_t *key);
[[nodiscard]] int dhcpl2_build_default_flood_key(ifl_t *ifl, int kind, uint16_t bd, uint8_t *key);
// The DHCP relay daemon's send; the packet is always consumed.
int dhcpl2_proto_output(struct mbuf *m, struct socket *so);
__END_DECLS
