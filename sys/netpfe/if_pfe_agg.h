#pragma once
// Bundles on the forwarding engines: the per-kind operations every bundle
// kind fills, the generic entry points through which the link layers reach
// them, the state rules of bundle devices and units with their hold timer,
// the member tables of joining and leaving, output over a usable member,
// and the statistics every bundle unit collects from the engines.

#include "net/if_agg_var.h"
#include "net/if_var.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct pfestat_req;
struct ifallstats;
struct ifd_devinfo_buf;
struct iflconfig_req;
struct if_idx_obj;

// The per-kind operations of a bundle; a NULL slot takes the default the
// generic entry states.
struct agg_ifd_ops {
  void (*linkstate_ifl_change)(ifl_t *member);
  void (*linkstate_ifd_change)(ifd_t *member);
  int (*check_link_speed)(ifl_t *member);  // 0: accept whatever the speed
  void *reserved;
  uint8_t (*ignore_link)(ifd_t *bundle, ifd_t *member);
  uint8_t (*is_ifl_bandwidth_updatable)(ifl_t *bundle);
  void (*process_add_cifd_to_pifd)(ifd_t *member, ifd_t *bundle);
  const char *(*get_agg_num)(ifd_t *bundle);
  void (*process_delete_cifd_from_pifd)(ifd_t *member, ifd_t *bundle);
  uint32_t (*num_child_links)(ifl_t *bundle);
  int (*link_op)(ifl_t *member, int op);
};

// One entry of a bundle device's member-device table.
struct agg_cifd {
  ifd_t *ifd;
  uint32_t refs;  // member units of that device in the bundle
};

// The device record of the generic bundle kinds (container, SA, redundant
// link services): the common record first, then the bundle part.
struct agg_ifd {
  ifd_t ifd;
  struct agg_cifd members[AGG_MAX_SLOTS];
  uint8_t config[20];  // configuration TLV 70; its first u64 the link speed every member must have
  uint8_t cont_option;
  uint8_t redundancy_state;
  uint8_t hold_running;
  uint8_t hold_expired;  // only while the timer's expiry evaluates
  struct callout_handle hold;
  uint8_t redundancy_opts[8];
};

// Device-state bits of a member that make it unusable, and of a member unit.
#define AGG_IFD_UNUSABLE 0x1000Bu
#define AGG_IFL_UNUSABLE 0x3u
#define AGG_LINK_SPEED_MISMATCH 0x200ull  // on every family of a refused member unit
#define AGG_BUNDLE_NUM_NONE 16
#define AGG_LINKTYPE_RLSQ 79

// ---- statistics area ----

typedef uint64_t agg_u64 __attribute__((aligned(4)));

// One counter record; only the first 64 bytes are filled.
struct agg_counter_rec {
  uint32_t word0;  // bundle: second header word; member: present word
  uint32_t word1;  // bundle: first header word; member: ifl index
  agg_u64 ipackets;
  agg_u64 ibytes;
  agg_u64 counter3;
  agg_u64 opackets;
  agg_u64 obytes;
  agg_u64 counter6;
  uint32_t counter7;
  uint32_t counter8;
  uint8_t unused[84];
};
static_assert(sizeof(struct agg_counter_rec) == 148);

struct agg_stats_block {
  struct agg_counter_rec bundle;
  struct agg_counter_rec member[AGG_MAX_SLOTS];
};
static_assert(sizeof(struct agg_stats_block) == 2516);

struct agg_stats_area {
  struct agg_stats_block reported;
  struct agg_stats_block baseline;
  struct agg_stats_block collecting;
};
static_assert(sizeof(struct agg_stats_area) == 7548);

// The get-info exchange (interface management, subtype 89).
#define IF_MSG_AGG_ADD 87
#define IF_MSG_AGG_REMOVE 88
#define IF_MSG_AGG_GET_INFO 89
#define AGG_GET_INFO_REQ_LEN 8
#define AGG_GET_INFO_REPLY_LEN 1092
#define AGG_GET_INFO_ENTRY_LEN 64
#define AGG_STATS_TLV_REPORTED 67
#define AGG_STATS_TLV_BASELINE 68
#define AGG_STATS_TLV_LEN 2520
#define AGG_STATS_TLV_SIZE 5040
#define AGG_STATS_REPLY_SIZE 92

__BEGIN_DECLS
extern int agg_max_links;
extern uint64_t agg_max_bandwidth;

// ---- generic entry points ----
void agg_linkstate_ifd_change(ifd_t *member);
void agg_linkstate_ifl_change(ifl_t *member);
uint32_t agg_num_child_links(ifl_t *bundle);
[[nodiscard]] int agg_link_op(ifl_t *member, int op, int from_association);
void agg_bundle_assoc_links(ifd_t *bundle, ifl_t *bundle_ifl, int op);

// ---- core operations of the bundle drivers ----
void agg_bundlestate_ifd_change(ifd_t *bundle);
int agg_bundlestate_ifl_change(void *arg, ifl_t *bundle);
void agg_bundlestate_ifd_hold_timeout(void *bundle);
uint8_t agg_is_ifl_bandwidth_updatable(ifl_t *bundle);
[[nodiscard]] int aggr_link_op(ifl_t *member, int op);
[[nodiscard]] int agg_link_add_to_bundle(ifl_t *member, ifl_t *bundle, uint8_t *slot);
int agg_link_delete_from_bundle(ifl_t *member, ifl_t *bundle, uint8_t slot);
void agg_add_cifd_to_pifd(ifd_t *member, ifd_t *bundle);
void agg_delete_cifd_from_pifd(ifd_t *member, ifd_t *bundle);
int agg_check_link_speed(ifl_t *member, ifl_t *bundle);
void aggr_linkstate_ifd_change(ifd_t *member);
int agg_linkstate_nh_change(void *arg, ifl_t *member);
[[nodiscard]] int if_pfe_agg_msg(ifl_t *bundle, int op, ifl_t *member);
uint32_t aggr_num_child_links(ifl_t *bundle);
void agg_bundles_child_ifl_update(ifd_t *member);
ifd_t *agg_get_an_up_link(ifd_t *bundle);
[[nodiscard]] int if_pfe_agg_ttp_output(ifd_t *bundle, struct mbuf *m);
[[nodiscard]] int agg_ifdconfig_delete(ifd_t *bundle);

// The bundle part of a generic bundle device (NULL for a device of no
// generic kind), and the aggregate-member family of a unit (its first
// family when that is one, else NULL).
struct agg_ifd *agg_ifd_of(ifd_t *ifd);
iff_t *agg_member_iff(ifl_t *member);

// ---- statistics and unit information ----
[[nodiscard]] int if_pfe_agg_iflconfig(ifl_t *bundle, int op, struct iflconfig_req *req);
int if_pfe_agg_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
// The same as a device's unit-information slot (buf: struct ifd_devinfo_buf).
int if_pfe_agg_iflinfo_slot(ifl_t *ifl, void *buf);
int if_pfe_agg_ifl_rep_info(ifl_t *ifl, struct if_idx_obj *out);
int if_pfe_agg_stat(ifd_t *bundle, int kind, ifl_t *ifl, int cls, struct ifallstats *out);
int if_pfe_agg_iflstat(ifd_t *bundle, int kind, ifl_t *ifl, int cls, struct ifallstats *out);
int if_pfe_agg_ifdstat(ifd_t *bundle, int kind, int cls, struct ifallstats *out);
int agg_ifd_get_traffic_stats(int kind, int cls, struct ifallstats *out, ifd_t *bundle);
[[nodiscard]] int if_msg_agg_get_info(ifd_t *bundle, ifl_t *ifl, struct pfestat_req *req);
int if_pfe_agg_iflstat_ipc(ifd_t *bundle, ifl_t *ifl, void *reply, int index);
int if_pfe_agg_ifdstat_ipc(ifd_t *bundle, void *reply, int index);
void if_pfe_agg_iflstat_post_proc(ifl_t *ifl, struct pfestat_req *req);
int agg_update_child_stats(ifl_t *bundle, uint8_t slot);
struct if_pfe_ifstats ***if_pfe_agg_get_stats_addr(ifl_t *bundle);
// Adds to a device-information message the bundle configuration record of
// the given type, read from the 20-byte configuration TLV: 0 or ENOMEM.
int agg_devinfo_add_config(struct mbuf **list, uint32_t type, const uint8_t *config);
// What an aggregated-Ethernet unit adds after the common unit information
// (its redundancy TLVs): the bytes written at out (NULL: only sized).
int if_pfe_ae_ifl_info_tail(ifl_t *ifl, uint8_t *out);
__END_DECLS
