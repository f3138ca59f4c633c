#pragma once
// The aggregated-Ethernet driver: "ae" link-aggregation bundles, "reth"
// redundant Ethernet devices of a two-chassis cluster and "fab" fabric
// links, whose traffic the member Ethernet links carry on the forwarding
// engines. One device record, one add routine and one set of device
// operations serve all three; the record adds the member-link table
// (which is also each member's LACP port record), the LACP options, the
// link-protection and redundancy state, the MAC-filter slots and the
// fabric's remote-chassis information.

#include "net/if_lacp.h"
#include "net/if_local.h"  // use_agg_nh
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_agg.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ether_vlan_rec;
struct if_pfe_ifstats;

#define AE_LINK_SLOTS 16      // link-table entries; ae_max_links of them are used
#define AE_FILTER_SLOTS 1024  // MAC-filter slot numbers of a bundle
#define AE_PORTTYPE_AE 29     // ae and reth devices
#define AE_PORTTYPE_FAB 104
#define AE_IFT_8023AD 161     // interface type of an 802.3ad aggregate
#define AE_DRV_STATE_LEN 40
#define AE_TLV_STAT_SIZE 8584

// Link-protection states.
#define LINK_PROT_STATE_WAIT_FOR_PRIMARY 1
#define LINK_PROT_STATE_PRIMARY_ACTIVE 2
#define LINK_PROT_STATE_BACKUP_ACTIVE 4
#define LINK_PROT_STATE_NONE_ACTIVE 8

// LACP modes and the mux state in which a member carries traffic.
#define AE_LACP_OFF 1
#define AE_LACP_ACTIVE 2
#define AE_LACP_PASSIVE 3
#define AE_MUX_COLLECTING_DISTRIBUTING 3

// Events of the link-protection and redundancy machines.
#define AE_CIFF_ADD 2
#define AE_CIFD_UP 3
#define AE_CIFD_DOWN 4
#define AE_CIFF_DELETE 6

// Driver configuration TLV and item types.
#define AE_TLV_OPTIONS 32
#define AE_TLV_REPLICATED_OPTIONS 69
#define AE_TLV_AGG_CONFIG 70
#define AE_TLV_TPID 106
#define AE_TLV_LACP 113
#define AE_TLV_LINK_PROT_CMD 138
#define AE_TLV_STP_INDEX 181
#define AE_TLV_RG 197
#define AE_TLV_RETH 198
#define AE_TLV_REMOTE_CHASSIS 202
#define AE_TLV_LACP_STATE 246

// The Ethernet driver state of a member device, bytes the bundle writes.
#define AE_ETHER_PORT_PRIO 8  // u16: the port's LACP priority
#define AE_ETHER_LACP_OFF 10  // 1 while the bundle runs without LACP
#define AE_ETHER_STP 11       // bytes 11-14: the bundle's option bytes 4-7
#define AE_ETHER_LACP_BLOCK 16
#define AE_ETHER_LACP_BLOCK_LEN 16

// One member-link entry: the member device and the LACP port record the
// LACP machine keeps for it.
struct ae_child {
  ifd_t *aec_ifd;  // NULL: free
  int32_t aec_units;  // units of the member device linked into the bundle
  uint32_t aec_lacp_counters[12];
  uint16_t aec_actor_port;       // 0 when free
  uint16_t aec_actor_port_prio;  // 127 when free
  uint16_t aec_actor_key;        // 0x7FFF when free
  uint16_t aec_lacp_trace;
  uint32_t aec_mux_state;
  uint8_t aec_role;    // 1 primary, 2 backup, 0 none
  uint8_t aec_active;  // carries traffic under link protection or redundancy
  uint8_t aec_lacp[72];  // the port's LACP state record, as the daemon and the engines read it
  struct lacp_port aec_port;  // the kernel machines' state of the port
};

// The aggregator's LACP record.
struct ae_lacp_aggr {
  uint8_t initialised;
  uint32_t sys_prio[2];
  uint8_t partner_sys[6];
  uint32_t partner_prio;
  uint32_t partner_key;
};

struct ae_lacp_options {
  uint16_t mode;      // AE_LACP_*
  uint16_t periodic;  // 2 fast, 3 slow
  uint16_t trace;
  uint16_t sys_prio;
  uint8_t link_prot;
  uint16_t word6;
};

// The aggregated-Ethernet device record.
struct aeifd {
  ifd_t ifd;  // first: the interface layer's record; ifd_agg_ops is ae_agg_ifd_ops
  struct ae_child ae_links[AE_LINK_SLOTS];
  uint8_t *ae_filter_slots;  // bitmap of AE_FILTER_SLOTS bits
  uint8_t ae_agg_config[20];  // TLV 70: u64 link speed, u8, u8 link protection, 10 bytes
  int32_t ae_selected;
  struct ae_lacp_aggr ae_lacp;
  struct {
    struct ae_lacp_options options;
  } aeifd_lacp;
  uint8_t ae_lp_state;
  uint8_t ae_ndevs;  // distinct member devices in the link table
  struct callout_handle ae_lp_timer;
  uint8_t ae_lp_timer_armed;
  uint8_t ae_reth;
  uint8_t ae_rg;              // TLV 197
  uint8_t ae_active_chassis;  // TLV 198: 1 or 2
  struct callout_handle ae_reth_timer;
  uint8_t ae_reth_timer_armed;
  uint8_t ae_remote_chassis[8];  // TLV 202
  void *ae_mfilter;              // the IEEE 802 MAC-filter tree
  uint16_t ae_caps[4];           // capability words of the media record
};
typedef struct aeifd aeifd_t;

// A bundle unit: the unit record (whose bundle part, ifl_agg, holds the
// member units, their local output and membership bytes and the next-hop
// information) with what the driver adds.
struct aeifl {
  ifl_t ifl;
  void *ael_peer_stats;
  struct {
    uint8_t *buf;
    uint16_t len;
    uint8_t valid;
  } ael_reth_tlvs;
  struct ether_vlan_rec *ael_vlan;  // the VLAN record the Ethernet layer keeps for the unit
  uint8_t *ael_stats;
  uint8_t ael_hdrlen;  // second encapsulation byte
};
typedef struct aeifl aeifl_t;

static inline aeifd_t *aeifd_of(ifd_t *ifd) { return reinterpret_cast<aeifd_t *>(ifd); }
static inline aeifl_t *aeifl_of(ifl_t *ifl) { return reinterpret_cast<aeifl_t *>(ifl); }

__BEGIN_DECLS
extern int lacp_in_userspace;
extern const uint8_t marker_macaddr[6];
extern const struct if_pfe_driver if_pfe_ae_driver;
extern struct ifd_add_entry ifd_ae_add, ifd_reth_add, ifd_fab_add;

// ---- module ----
int if_ae_modevent(void *module, int event, void *arg);
void ae_initialize(void);

// ---- devices and units ----
// Whether a device is one of this driver's (its device-configuration
// operation is the driver's).
int ae_is_ae_ifd(const ifd_t *ifd);
int ae_ifd_add(void *slot, int op, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out);
int ae_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int ae_ifdconfig_change(ifd_t *ifd, int op, struct ifdconfig_req *req);
int ae_ifdconfig_delete(ifd_t *ifd);
int ae_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int if_pfe_ae_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req);
int if_pfe_ae_ifdstat_ipc(ifd_t *ifd, void *reply, int index);

// ---- statistics ----
int if_pfe_ae_stat(ifd_t *ifd, int kind, ifl_t *ifl, int cls, void *reply);
int if_pfe_ae_iflstat(ifd_t *ifd, int kind, ifl_t *ifl, int cls, struct ifallstats *out);
int if_pfe_ae_ifdstat(ifd_t *ifd, int kind, int cls, struct ifallstats *out);
int ae_ifd_get_traffic_stats(int kind, int cls, struct ifallstats *out, ifd_t *ifd);
int if_pfe_ae_child_iflstat(struct pfestat_req *req, ifl_t *bundle);
int if_pfe_ae_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *reply, int index);
void if_pfe_ae_iflstat_post_proc(ifl_t *ifl, struct pfestat_req *req);
void if_pfe_ae_ifdstat_post_proc(ifd_t *ifd, struct pfestat_req *req);
void if_pfe_ae_iflstat_destroy_proc(struct pfestat_req *req);
void if_pfe_ae_ifdstat_destroy_proc(struct pfestat_req *req);
int if_pfe_ae_ingress_q_supported(ifd_t *ifd);
struct if_pfe_ifstats ***if_pfe_ae_get_stats_addr(ifl_t *ifl);

// ---- configuration TLVs, LACP options and point changes ----
int if_pfe_ae_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item);
int if_pfe_ae_ifdpointchange(ifd_t *ifd, struct ifdconfig_req *req);
int if_pfe_ae_ifdpointchange_tlv(uint32_t type, ifd_t *ifd, struct ifdconfig_req *req, const uint8_t *raw,
                                 const void *item, uint32_t *bits);
int if_pfe_ae_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req);
void process_lacp_options(ifd_t *ifd, const struct ae_lacp_options *opts);
void propagate_lacp_debug_to_children(ifd_t *ifd, const struct ae_lacp_options *opts);
void propagate_lacp_options_to_children(ifd_t *ifd, const struct ae_lacp_options *opts);
void propagate_stp_enable_to_children(ifd_t *ifd, uint8_t value);

// ---- member links and bundle state ----
extern const struct agg_ifd_ops ae_agg_ifd_ops;
int ae_link_op(ifl_t *member, int op);
void ae_linkstate_ifl_change(ifl_t *member);
void ae_linkstate_ifd_change(ifd_t *member);
uint32_t ae_num_child_links(ifl_t *bundle);
int ae_link_add_to_bundle(ifl_t *member, ifl_t *bundle, uint8_t *slot);
int ae_link_delete_from_bundle(ifl_t *member, ifl_t *bundle, uint8_t slot);
int ae_check_link_speed(ifl_t *member, ifl_t *bundle);
void ae_add_cifd_to_pifd(ifl_t *member, ifd_t *bundle);
void ae_delete_cifd_from_pifd(ifl_t *member, ifd_t *bundle);
int ae_update_child_stats(ifl_t *bundle, uint8_t slot);
int ae_linkstate_nh_change(void *arg, ifl_t *member);
void ae_ifl_nh_change(ifl_t *member);
ifd_t *ae_get_an_up_link(ifd_t *bundle);
ifd_t *ae_get_active_link(ifd_t *bundle);
int if_pfe_ae_chk_nexthops(void *arg, ifl_t *bundle);
int if_pfe_ae_send_iffchg(void *arg, ifl_t *unit);
int ae_check_if_link_up(ifd_t *member);
void ae_bundlestate_ifd_change(ifd_t *ifd);
int ae_bundlestate_ifl_change(void *report, ifl_t *ifl);
// The link-table entry of a member device, or NULL.
struct ae_child *ae_child_of(ifd_t *bundle, const ifd_t *member);

// ---- link protection and redundant Ethernet ----
// The link-protection machine (event 0: the bundle; others: a member) and
// the redundancy machine (events 2, 4, 6: a member; 10, 11: the device).
void if_pfe_ae_handle_event(ifd_t *ifd, int event);
void if_pfe_reth_handle_event(ifd_t *ifd, int event);
void update_link_prot_status(ifd_t *ifd);
void update_child_link_status(ifd_t *ifd);
// The link-protection command of TLV 138: 0 or EINVAL.
int ae_link_prot_command(ifd_t *ifd, const void *item);
void if_pfe_ae_lp_start_active_timer(ifd_t *bundle);
void if_pfe_ae_lp_stop_active_timer(ifd_t *bundle);
void if_pfe_active_link_timeout(ifd_t *bundle);
void if_pfe_reth_start_hold_timer(ifd_t *reth);
void if_pfe_reth_stop_hold_timer(ifd_t *reth);
void if_pfe_reth_hold_timeout(ifd_t *reth);
// Cancels whichever of the device's timers is armed (its delete).
void ae_lp_cancel_timers(ifd_t *ifd);
const char *link_prot_state_to_str(uint8_t state);
void get_primary_backup_ind(ifd_t *bundle, int *primary, int *backup);
int ae_is_primary_up(ifd_t *bundle);
int ae_is_backup_up(ifd_t *bundle);
void if_pfe_ae_activate_link(ifd_t *bundle, struct ae_child *entry);
// On a backup engine, the member the master marked active under link
// protection becomes the active one ("%s: Made link %s active one\n"), the
// bundle's state follows its role (backup: backup active, else primary
// active) and the bundle and its units are re-evaluated.
void ae_make_link_active(ifd_t *bundle, struct ae_child *entry);
// The FPC number in a member's name (ge-3/0/1: 3).
int reth_get_fpc(ifd_t *member);
// A member's collecting and distributing state changed: the bundle
// device and its units are re-evaluated.
void ae_linkstate_ifd_change_status(struct ae_child *entry);

// ---- device information, MAC filters, internal output, fabric ----
struct ifd_mfilter_req;
struct mbuf;
struct pfe_peer;
struct rts_ifs_subs;
// The device information: without a window the size of its TLVs; a TLV
// window (kind 0, 1 or 255) gets the TLVs, an append window (kind 3) the
// records of a full device message.
int if_pfe_ae_devinfo(ifd_t *ifd, void *info);
// Adds (op 1) or deletes (op 3) a MAC-filter entry of the bundle and
// copies it to every member; an add gives its slot in result's index.
int ae_mfilter(ifd_t *ifd, struct ifd_mfilter_req *req, struct ifd_mfilter_req *result);
// The device's MAC-filter operation: ae_mfilter with the request as result.
int ae_ifd_mfilter(ifd_t *ifd, void *req);
// The member internal and locally sent packets leave by, or NULL.
ifd_t *ae_output_link(ifd_t *ifd);
int if_pfe_ae_ttp_output(ifd_t *ifd, struct mbuf *m);
// The per-peer device update: a fabric device sends its remote-chassis
// value.
int if_pfe_ae_ifdupdate(ifd_t *ifd, struct pfe_peer *peer, int op);
// Queues the fabric's remote-chassis change to the forwarding engines:
// 0 or ENOMEM.
int if_msg_fab_remote_chas_chg_request(ifd_t *ifd, const uint8_t *info);
int if_msg_fab_remote_chas_update(struct pfe_peer *peer, struct rts_ifs_subs *node);
// Counts a packet the kernel itself sent out of a bundle unit on the
// member unit it leaves by.
void ae_incr_local_output_stats(ifl_t *bundle, uint32_t len);
// The family information of a member's aggregate family (code 45): with
// link protection on its bundle, the index object of slot 15 gets kind 5
// and whether the member is the active one. Always 0.
#define AE_IFF_OBJ_KIND 5
#define AE_IFF_OBJ_ACTIVE 15
int ae_ether_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
// The reth TLVs (197, 198) of a unit request, kept in the unit's store on
// a backup routing engine: 0 or the first error.
int if_pfe_reth_ifl_tlv_config(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req);
// Stores one reth TLV in the unit's store: 0, EINVAL or ENOMEM.
int ae_reth_tlv_store(ifl_t *ifl, const uint8_t *tlv);
__END_DECLS
