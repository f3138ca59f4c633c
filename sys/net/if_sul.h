#pragma once
// Shared uplinks: a frame-relay device whose capacity this engine shares
// with another owner. The device records whether it owns the uplink and,
// when it does not, counts its own output per second; each unit on it
// names a peer interface and an owner and holds a receive tunnel token,
// a next hop whose index is reserved for the traffic that reaches the
// unit through the uplink.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rts_hdr;
struct iflconfig_req;

#define SUL_OWNER_NAMELEN 60
#define SUL_IFD_OWNER 0x1  // sul_ifd_rec.sr_flags: this device owns the uplink

// A non-owner's local output: totals and the counts of the current and
// the previous second.
struct sul_stats {
  uint64_t st_bytes;
  uint64_t st_packets;
  uint64_t st_cur_bytes;
  uint64_t st_prev_bytes;
  uint32_t st_cur_packets;
  uint32_t st_prev_packets;
};

// The shared-uplink record of a device (ifd_sul).
struct sul_ifd_rec {
  uint32_t sr_flags;
  uint16_t sr_value;    // the uplink value of the set-up item
  uint32_t sr_second;   // second of the current output bucket
  struct sul_stats *sr_stats;  // non-owners only
};

// The shared-uplink state of a unit (ifl_sul). The token fields are the
// ones the engines hand over; the rest is set up with the unit.
struct sul_ifl_state {
  uint8_t ss_token_valid;  // the engine driver holds a tunnel token
  uint16_t ss_rx_hi;
  uint32_t ss_rx_lo;
  uint16_t ss_tx_hi;
  uint32_t ss_tx_lo;
  ifl_t *ss_peer;
  uint32_t ss_peer_index;
  char ss_owner[SUL_OWNER_NAMELEN];
  uint8_t ss_owner_len;
  uint8_t ss_rx_allocated;
  uint8_t ss_rx_flag;
  uint16_t ss_slot;
  rnh_t *ss_rx_token;
};

__BEGIN_DECLS
// Device set-up from a device message's shared-uplink item; 0 without one.
int sul_ifd_info_setup(ifd_t *ifd, const struct rts_hdr *msg);
void sul_ifd_free(ifd_t *ifd);
bool sul_is_ifd_owner(const ifd_t *ifd);
// True when the unit's device does not own the uplink.
bool sul_is_ifl_owner(const ifl_t *ifl);
int sul_intf_find(const ifl_t *ifl, const char *name, uint32_t unit, ifd_t **ifd_out, ifl_t **ifl_out);
int sul_ifl_init(ifl_t *ifl, const struct iflconfig_req *req);
void sul_ifl_free(ifl_t *ifl);
int sul_rx_tunnel_token_alloc(ifl_t *ifl, const struct iflconfig_req *req);
void sul_rx_tunnel_token_free(ifl_t *ifl);
void sul_send_tunnel_token_delete(ifl_t *ifl);
// The first partner of a unit on a shared uplink: the peer unit its
// set-up recorded, NULL when it named none or that unit is gone.
const ifl_t *sul_ifl_first_partner(const ifl_t *ifl);
// The unit whose receive token carries the unit's traffic, or none.
ifl_t *sul_tunnel_token_ifl(const ifl_t *ifl);
// Whether a non-owner broadcasts a device message of this type: only the
// device statistics (type 3, subtype 5).
bool sul_non_ifd_owner_msg_bcast(uint32_t type, uint32_t subtype);
void sul_incr_local_output_stats(ifd_t *ifd, uint32_t bytes, uint32_t packets);
__END_DECLS
