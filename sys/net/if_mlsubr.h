#pragma once
// The multilink bundle core: the kernel's view of every multilink bundle
// (MLPPP, MLFR and FRF.16). Which member holds which slot and link id,
// which members are up, when the bundle as a whole is up, its bandwidth,
// keepalive pair and the family MTUs that follow from the MRRU; pending
// bundles named by links before their unit exists; static bundling with a
// link next hop per link id, and the display of a bundle. Fragmentation,
// sequencing and reassembly run on the forwarding engine: every decision
// is told to it through the bundle device's hooks.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rnh;
struct mbuf;
struct uppp_bundle_part;

#define ML_SLOTS 16             // link slots and link next hops of a bundle
#define ML_NAMEREC_LEN 17       // a bundle name record: name, its length in byte 15, byte 16 composite
#define ML_NAME_MAX 15
#define ML_PENDING_MEMBERS 16

// Link encapsulations of devices (ifd_link) that matter here.
#define ML_IFML_PPP 4
#define ML_IFML_FRAMERELAY 5
#define ML_IFML_ATM 8
#define ML_IFML_PPP_COMPOSITE 17
#define ML_IFML_MLFR 18
#define ML_IFML_MFR 39
#define ML_IFTYPE_BUNDLE 108    // interface type of a multilink bundle device

// Unit encapsulations.
#define ML_ENCAP_FR_CISCO 10
#define ML_ENCAP_FR 11
#define ML_ENCAP_PPP_FR 12
#define ML_ENCAP_BUNDLE_PPP 28
#define ML_ENCAP_BUNDLE_FR 29
#define ML_ENCAP_BUNDLE_MFR 48
#define ML_ENCAP_PPP_ATM 55

// Link types of units.
#define ML_LINKTYPE_PPP 15
#define ML_LINKTYPE_FR 16
#define ML_LINKTYPE_MFR_LINK 31
#define ML_DEVCLASS_CONTAINER 79

// Unit flags the bundle core reads and writes (ifl_status).
#define ML_IFL_HARDDOWN 0x1
#define ML_IFL_DOWN 0x2
#define ML_IFL_ADMINDOWN 0x4
#define ML_IFL_LINKDOWN 0x8

// Member link bits: PPP links in pp_lflags, MLFR links in ifl_fr_lflags.
#define ML_PP_LINK_UP 0x4
#define ML_PP_STATIC 0x8
#define ML_FR_MEMBER 0x2
#define ML_FR_LINK_UP 0x4
#define ML_FR_BUNDLE_DOWN 0x8

// Hook ops.
#define ML_BUNDLE_UP 3
#define ML_BUNDLE_DOWN 4
#define ML_BUNDLE_CHANGE 5
#define ML_LINK_ADDED 8
#define ML_LINK_DELETED 9
#define ML_LINK_UP 10
#define ML_LINK_DOWN 11

// Debug bits of ml_debug_flags.
#define ML_DBG_LMI 0x1
#define ML_DBG_LIP 0x2
#define ML_DBG_TRACE 0x4
#define ML_DBG_DATA 0x8
#define ML_DBG_HWSTAMP 0x20
#define ML_DBG_NOLOOP 0x80
#define ML_DBG_UNUSED 0x100
#define ML_DBG_FREEZE 0x200
#define ML_DBG_NOSEND 0x400
#define ML_DBG_NOTIMERS 0x800

#define ML_IFF_MTU_CLAMPED 0x2000000ull  // family change bit: the MTU follows the bundle

// What a bundle device offers the core; installed by the forwarding-engine
// bundle layer. A missing hook means there is nothing to tell.
struct ml_bundle_dev {
  int (*bundle_op)(ifl_t *bundle, int op);
  int (*link_msg)(ifl_t *bundle, int op, int link_id);
  int (*link_notify)(ifl_t *bundle, int link_id, int op);
  uint16_t max_links;       // 0 is a broken device
  uint8_t static_bundling;  // 1: links are bound at configuration time
  const char *stands_for;   // the device a bundle device stands in for, or NULL
  // The bundle's output: frames, fragments and numbers a family's packet
  // and sends it over the member links; the packet is always consumed.
  int (*mlppp_output)(iff_t *iff, struct mbuf *m, int flags, int flags2);
  int (*mlfr_output)(iff_t *iff, struct mbuf *m, int flags, int flags2);
};

struct ml_slot {
  uint32_t ms_ifl_index;  // 0: free
  uint8_t ms_link_id;
  uint32_t ms_nh_index;
  uint8_t ms_deferred;    // the link id's bit goes when the link next hop goes
};

// The multilink part of a bundle unit.
struct ml_bundle {
  struct ml_slot ml_links[ML_SLOTS];
  uint8_t ml_lid_bits[ML_SLOTS / 8];
  uint8_t ml_has_bits;
  uint32_t ml_ids_in_use;
  struct rnh *ml_link_nh[ML_SLOTS];
  uint32_t ml_dev_links;  // kept by the bundle device layer
  uint32_t ml_up;
  uint8_t ml_min_links;
  uint16_t ml_ka_interval;
  uint8_t ml_ka_down;
  uint16_t ml_frag_cfg;
  uint16_t ml_local_mrru;
  uint8_t ml_short_seq;
  uint8_t ml_multiclass;
  uint16_t ml_frag_int;
  uint16_t ml_remote_mrru;
  uint8_t ml_flags;       // ML_F_*
  void *ml_dialer;
  uint32_t ml_dialer_flag;
  uint16_t ml_bundle_id;
  ifl_t *ml_children[2];  // of bundles on a container device
  struct uppp_bundle_part *ml_uppp;  // what user-space PPP keeps in a bundle unit
};
#define ML_F_COMPOSITE 0x1

__BEGIN_DECLS
extern uint32_t ml_debug_flags;
bool ml_debug(uint32_t mask);

// Unit roles.
bool is_mlppp_link_ifl(const ifl_t *ifl);
bool is_mlfr_link_ifl(const ifl_t *ifl);
bool is_mfr_link_ifd(const ifd_t *ifd);
bool is_mfr_link_ifl(const ifl_t *ifl);
bool is_mfr_bundle_ifd(const ifd_t *ifd);
bool is_mfr_bundle_ifl(const ifl_t *ifl);
bool is_ml_link_ifl(ifl_t *ifl);
// Frame-relay links with a redundancy record, and those whose record is
// the active one of its pair.
bool is_mlfr_lsrha_link(const ifl_t *ifl);
bool is_active_mlfr_lsrha_link(ifl_t *ifl);
bool is_ml_bundle_ifl(const ifl_t *ifl);
bool is_mlppp_bundle_ifl(const ifl_t *ifl);
bool ml_encap_ok(const ifl_t *bundle, const ifl_t *link);
// A bundle's kind: its link type, or else its device's kind or its
// encapsulation (ML_LINKTYPE_PPP, ML_LINKTYPE_FR, 0 for other units).
int ml_bundle_kind(const ifl_t *bundle);
// True for bundles whose frames go out as multilink frame relay: MLFR
// bundles and FRF.16 bundle units.
bool ml_sends_as_frame_relay(const ifl_t *bundle);
// A bundle unit's family requests: IPv4 (2) and IPv6 (28) to the multilink
// PPP or multilink frame-relay family of the bundle's kind; other families
// EPFNOSUPPORT.
struct iffconfig_req;
[[nodiscard]] int ml_bundle_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                      uint32_t extra);

// The multilink part of a bundle unit, made on first use (NULL without
// memory); released with the unit.
struct ml_bundle *ml_bundle_of(ifl_t *bundle);
void ml_bundle_release(ifl_t *bundle);
// Releases what multilink keeps of a unit, as a bundle or as a member.
void ml_unit_release(ifl_t *ifl);
uint16_t ml_get_max_links(const ifl_t *bundle);

// Members and their state.
[[nodiscard]] int ml_link_op(ifl_t *bundle, uint32_t ifl_index, int op);
[[nodiscard]] int ml_linkstate_op(ifl_t *bundle, uint32_t ifl_index, int op);
[[nodiscard]] int ml_sw_linkstate_op(ifl_t *bundle, uint32_t ifl_index, int op, int changed);
bool ml_link_present(ifl_t *bundle);
// A bundle whose calls a dialer brings up: it has its dialer record.
bool is_dialer_bundle(const struct ml_bundle *b);
bool ml_min_links_up(ifl_t *bundle);
int ml_get_lindex(ifl_t *bundle, uint32_t ifl_index, int *link_id);
void ml_send_link_op_msg(ifl_t *bundle, int op);
// The bundle device's bundle operation with `reason` (ML_BUNDLE_CHANGE when
// a bundle parameter changed); its refusal is the bundle layer's own.
void ml_bundle_change_hook(ifl_t *bundle, int reason);
void ml_up(ifl_t *bundle, uint32_t reason);
void ml_down(ifl_t *bundle, uint32_t reason);
void ml_update_bundle_bandwidth(ifl_t *bundle, ifl_t *member, int op, int is_static);
void ml_update_bundle_ka(ifl_t *bundle);

// Link ids: op 1 allocates the member's id into *link_id, op 3 releases
// *link_id (with defer, the bit stays until the link next hop goes).
[[nodiscard]] int ml_bitstring_op(ifl_t *bundle, uint32_t ifl_index, int op, int *link_id, int defer);

// Family MTUs.
void ml_set_family_mtu(iff_t *iff, ifl_t *bundle, uint32_t mtu, uint32_t);
void ml_iff_mrru_update(ifl_t *bundle);

// Pending bundles: links that named a bundle before its unit existed.
int ml_handle_bundle_ifl_patricia_op(const uint8_t *name, ifl_t *ifl, int op);
int ml_bundle_pending_tree_op(const char *name, int op);
int ml_ifl_pending_tree_op(const char *name, ifl_t *ifl, int op);
// The members recorded under a name (NULL when the name is unknown).
ifl_t *const *ml_pending_members(const char *name);
bool ml_pending_name_usable(const char *name);

// The master's link values carried by the unit (type 6) or family (type
// 7) request being applied on a backup engine: link next-hop index and
// link id (ML_LINK_ID_NONE without a request, 0 when the request carries
// none; nothing is written for other requests), whether they are meant for
// this request, and the bundle unit index and generation.
#define ML_LINK_ID_NONE 0xffff
void ml_get_link_failover_params_from_rtcb(uint32_t *nh, uint16_t *link_id);
bool is_ml_link_failover_params_in_rtcb_valid(void);
void ml_get_bundle_failover_params_from_rtcb(uint32_t params[2]);

// A frame the forwarding engine hands up for a bundle (receive index the
// bundle unit's): to IPv4, IPv6, MPLS or ISO input when the bundle carries
// the family, NCP frames to the first member whose LCP is open; the
// packet is always consumed.
struct mbuf;
int ml_input(ifd_t *ifd, ifl_t *bundle, struct mbuf *m);

// Member links (net/if_mllink.cc). On a backup engine, the master's link
// next-hop index and link id a member carries (an FRF.16 link's slot and
// 0); nothing is written on a master.
void ml_get_link_failover_params_from_ifl(uint32_t ifl_index, uint32_t *nh, int16_t *link_id);
// On a backup engine: a member whose link next hop the request being
// applied changes leaves its bundle (its caller binds it again); an FRF.16
// link whose slot the request changes leaves its bundle.
void ml_handle_link_nh_changes(ifl_t *ifl);
void ml_handle_link_idx_changes(ifl_t *ifl);
// Every member's link operation: frame-relay members join or leave with
// op; PPP members that are bundled leave, keeping their bundled mark when
// keep is set.
void ml_walk_links(ifl_t *bundle, int op, int keep);
// A bundle's up (1) or down (0) told to its members: frame-relay members
// mark their bundle down.
void ml_sympathetic_change(ifl_t *bundle, int up);
void mlfr_sympathetic_change(ifl_t *ifl, int up);
void mlppp_sympathetic_change(ifl_t *ifl, int up);
// A bundle unit just configured binds (1) or unbinds the members that
// named it before it existed.
int mlfr_add_links_to_bundle(ifd_t *ifd, ifl_t *bundle, int op);
int mlppp_add_links_to_bundle(ifd_t *ifd, ifl_t *bundle, int op);
// Multilink PPP bundles: members up in the bundle, the local MRRU, short
// sequence numbers (0 or 1) and the multiclass count.
int mlppp_linkup_count(ifl_t *bundle);
int mlppp_getmrru(ifl_t *bundle, uint16_t *mrru);
int mlppp_getsseq(ifl_t *bundle);
int mlppp_get_supclasses(ifl_t *bundle);
// The remote MRRU of a multilink PPP bundle: learnt once (0; another
// value later is refused with 1), reset to not available, applied to the
// bundle's family MTUs, and learnt from the first member that has one.
int mlppp_set_remote_mrru(ifl_t *bundle, uint16_t mrru);
void mlppp_reset_remote_mrru(ifl_t *bundle);
void mlppp_apply_remote_mrru(ifl_t *bundle);
int mlppp_update_remote_mrru(ifl_t *bundle);
// The unit information of a member link: its link id and, when bound with
// a link next hop, the next hop's index and the bundle's index and
// generation, as index objects at offset of info (NULL: the length).
struct ifd_devinfo_buf;
int ml_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info, unsigned offset, int flag);
// The bundle unit a member link names, or NULL.
ifl_t *ml_member_bundle(ifl_t *member);
// The forwarding engine's switchover report for a redundant PPP unit:
// 1 done, 2 failed, 3 active-wait time-out.
void mlppp_ifl_handle_switchover_status_update(ifl_t *ifl, uint32_t status);
// Input routines of member devices: frames for a member's bundle go to
// ml_input, others to the link layer's own input.
void mlfr_bl_input(ifd_t *ifd, struct mbuf *m);
void mlppp_bl_input(ifd_t *ifd, struct mbuf *m);
int mlppp_atm_bl_input(ifl_t *ifl, struct mbuf *m);

// Static bundling and the bundle display.
bool ml_ifd_supports_static_bundling(const ifd_t *ifd);
int ml_handle_static_bundling(ifl_t *bundle, ifl_t *member, int op, int flag);
void ml_detach_bundle_from_links(ifl_t *bundle);
int ml_display_bundle_info(ifl_t *bundle);
int ml_bundle_info_write(const char *name, size_t len);

// Switchover of a member link to its redundant twin, when its family goes
// (APS 0) or its SONET APS side goes down (APS 1).
bool ml_can_switchover_to_rlink(ifl_t *ifl, ifl_t *twin, int aps);
int ml_perform_switchover(ifl_t *from, ifl_t *to);
int ml_attempt_link_switchover(ifl_t *ifl, int aps);
void ml_handle_delete_from_link(ifl_t *ifl);
void ml_handle_sonet_aps_active_down(ifl_t *ifl);
__END_DECLS
