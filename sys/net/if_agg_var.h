#pragma once
// What a bundle keeps in the common unit and family records: the member
// table, local output counters and statistics area of a bundle unit, and
// the bundle a member unit's aggregate-member family names and has joined.
// The device side (the bundle device record and its operations) is in
// netpfe/if_pfe_agg.h.

#include "sys/types.h"

struct ifl;
struct agg_stats_area;

// Room in every member table, whatever agg_max_links allows.
#define AGG_MAX_SLOTS 16
// Bytes of a bundle name in a member family: device name, dot, unit.
#define AGG_BUNDLE_NAMELEN 13

struct agg_counts {
  uint64_t packets;
  uint64_t bytes;
};

// The bundle-unit part of a unit.
struct agg_ifl_part {
  uint16_t unit;          // copy of the unit number
  uint16_t count;         // member units
  struct ifl *members[AGG_MAX_SLOTS];  // lowest free slot first
  struct agg_counts local_out[AGG_MAX_SLOTS];  // the kernel's own output per slot
  struct agg_counts local_total;
  uint8_t member_up[AGG_MAX_SLOTS];  // kept by the container kind
  // The NCP states of a container unit that is an APS-protected PPP unit
  // (IPCP, IPV6CP, OSINLCP, MPLSCP): it has no PPP record of its own, and
  // its members' negotiation ends in the bundle.
  uint8_t ncp_state[4];
  void *nh_info;                     // aggregate or container next-hop record
  struct agg_stats_area *stats;      // 7,548 bytes once configured
};

// The member part of an aggregate-member family (codes 45, 46, 52, 59).
struct agg_iff_part {
  struct ifl *bundle;  // the bundle unit joined, NULL while waiting
  uint8_t slot;        // in the bundle unit's member table
  char name[AGG_BUNDLE_NAMELEN];  // NUL-padded
  uint8_t name_len;
  uint8_t role;  // copied with the name
  // Container children of this member: the count the engines have still
  // to acknowledge and, once the member left, the indexes kept reserved.
  uint32_t cnh_unacked;
  uint32_t *cnh_saved;
  uint32_t cnh_saved_count;
  // The name length the aggregate next hops last marked: the name's own
  // length while a backup engine keeps the member's children, 0 once
  // they are gone.
  uint8_t nh_name_len;
};
