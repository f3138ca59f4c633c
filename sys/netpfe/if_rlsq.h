/*
 * Shares the constants, message layouts and C-linkage entry points of the bundle code. Counters
 * flow in two steps: if_pfe_rlsq_stats_adjust folds a member's counts into the bundle's residual
 * ones and walks the units with a struct rlsq_ifl_adjust, and the two compute functions later
 * rebuild the visible counts from the active member, the residual and the inactive member. The
 * adjust step reads the member's own records, so it has to run while the member still has them.
 * The add functions beneath both steps accumulate into their destination, so what it holds
 * beforehand is part of the result.
 */
#pragma once
// Redundant link-services bundles: a multilink bundle carried by one of two
// link-services member devices at a time, with the redundancy machine that
// picks the active member, and the statistics that carry the bundle's
// counters across switchovers.

#include "net/if_var.h"
#include "netpfe/if_pfe_agg.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct pfe_peer;
struct ifdconfig_req;
struct iflconfig_req;
struct iffconfig_req;
struct iff_filter;
struct if_pfe_driver;
struct ifd_add_entry;
struct iff_procs;

#define IFDP_RLSQ AGG_LINKTYPE_RLSQ
#define RLSQ_FAMILY 52

// Redundancy states.
#define RLSQ_STATE_WAIT_FOR_PRIMARY 1
// The states are single bits while the events below count from 1 to 6, and both travel as plain
// int. The value 2 is primary active as a state and family delete as an event, so the compiler
// won't notice if the two are swapped in a call.
#define RLSQ_STATE_PRIMARY_ACTIVE 2
#define RLSQ_STATE_SECONDARY_ACTIVE 4
#define RLSQ_STATE_READY 8

// Events of the redundancy machine.
#define RLSQ_EV_IFF_ADD 1
#define RLSQ_EV_IFF_DELETE 2
#define RLSQ_EV_HSTATUS_UP 3
#define RLSQ_EV_HSTATUS_DOWN 4
#define RLSQ_EV_IFD_DELETE 5
#define RLSQ_EV_CLI_SWITCH 6

// Configuration TLVs of a bundle device.
#define RLSQ_TLV_AGG_CONFIG 70
#define RLSQ_TLV_STATE 138
#define RLSQ_TLV_TRIGGER_LINKS 146

#define RLSQ_TLV_STAT_SIZE 12512
#define RLSQ_IFL_TLV_STAT_SIZE 9284

// The trigger links of a multilink PPP bundle.
#define RLSQ_TRIGGER_LINKS 8
#define RLSQ_TRIGGER_ENTRY_LEN 32
// Fixed-size table with room for 8 entries of 32 bytes, whatever count says; an index taken from
// count must stay below RLSQ_TRIGGER_LINKS.
struct rlsq_trigger_links {
  uint8_t no_term_req;
  uint8_t unused;
  uint16_t count;
  uint8_t links[RLSQ_TRIGGER_LINKS][RLSQ_TRIGGER_ENTRY_LEN];
};
// The layout is 1 + 1 + 2 + 8 * 32 = 260 bytes with no hidden padding. The configuration handler
// takes the value as raw bytes, so a changed field would shift what is read.
static_assert(sizeof(struct rlsq_trigger_links) == 260);

// The state message handed to the multilink layer after each change.
struct rlsq_state_msg {
  uint32_t bundle;
  uint32_t primary;
  uint32_t secondary;
  // These bits have their own numbering, not that of RLSQ_STATE_*: 0x4 here means primary active,
  // whereas state 4 is secondary active. A state has to be translated, not copied, into this
  // field.
  uint8_t flags;  // RLSQ_MSG_*
  uint8_t pad[3];
};
// Three 32-bit words, the flag byte and three pad bytes make 16. The padding is spelled out so
// that it can be cleared by name.
static_assert(sizeof(struct rlsq_state_msg) == 16);
#define RLSQ_MSG_PRIMARY_ACTIVE 0x4
#define RLSQ_MSG_SECONDARY_ACTIVE 0x8

#define RLSQ_ML_OPTIONS_LEN 40

__BEGIN_DECLS
extern const struct if_pfe_driver if_pfe_rlsq_driver;
extern const struct agg_ifd_ops rlsq_agg_ifd_ops;
extern struct ifd_add_entry ifd_rlsq_add;
extern const struct iff_procs rlsq_procs;

const char *rlsq_state_to_str(int state);
const char *rlsq_state_to_str_log(int state);
const char *rlsq_ev_to_str(int event);
const char *rlsq_ev_to_msg(int event);

// ---- module ----
void rlsq_initialize(void);
int if_rlsq_modevent(void *mod, int event, void *arg);

// ---- devices ----
[[nodiscard]] int rlsq_ifd_add(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                               ifd_t **out);
[[nodiscard]] int rlsq_mlp_ifd_add(void *unused, int op, unsigned namelen, const char *name,
                                   struct ifdconfig_req *req, ifd_t **out);
[[nodiscard]] int rlsq_mfr_ifd_add(void *unused, int op, unsigned namelen, const char *name,
                                   struct ifdconfig_req *req, ifd_t **out);
[[nodiscard]] int rlsq_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
[[nodiscard]] int rlsq_ifdconfig_change(ifd_t *ifd, int op, struct ifdconfig_req *req);
int if_pfe_rlsq_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item);
int if_pfe_rlsq_ifd_config_trigger_links(ifd_t *ifd, const uint8_t *value);
int if_pfe_rlsq_ifdstat_ipc(ifd_t *ifd, void *reply, int index);
int if_pfe_rlsq_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *reply, int index);
int if_pfe_rlsq_devinfo(ifd_t *ifd, void *info);
int if_pfe_rlsq_ifdupdate(ifd_t *ifd, struct pfe_peer *peer, int op);
[[nodiscard]] int if_pfe_rlsq_ttp_output(ifd_t *bundle, struct mbuf *m);

// ---- units and member families ----
[[nodiscard]] int if_pfe_rlsq_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req);
[[nodiscard]] int rlsq_mfr_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int rlsq_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                 struct iff_filter *filter);
ifl_t *if_pfe_rlsq_get_parent_ifl(ifl_t *ifl);
ifl_t *if_pfe_rlsq_get_active_child_ifl(ifl_t *bundle);
int if_pfe_rlsq_iff_change(void *arg, ifl_t *ifl);
int if_pfe_rlsq_chk_nexthops(void *arg, ifl_t *bundle);
void if_pfe_rlsq_iff_mrru_update(ifl_t *ifl);

// ---- the redundancy machine and its helpers ----
int if_pfe_rlsq_process_event(ifd_t *member, int event);
ifd_t *if_pfe_rlsq_active_member(ifd_t *bundle);
// A member device's primary byte at the place a bundle's encapsulation
// selects: multilink frame relay (39), otherwise multilink PPP.
uint8_t if_pfe_rlsq_member_primary(ifd_t *member, int bundle_encap);
void if_pfe_rlsq_activate_ml_ifd(ifd_t *member, int state);
void if_pfe_rlsq_setup_pifd_param(ifd_t *member);
void if_pfe_rlsq_setup_link_params(ifd_t *bundle, ifd_t *member, uint8_t *role);
void rlsq_get_default_ml_options(uint8_t *options);

// ---- aggregate operations ----
void rlsq_linkstate_ifl_change(ifl_t *member);
void rlsq_ifl_nh_change(ifl_t *member);
uint8_t if_pfe_rlsq_ignore_link(ifd_t *bundle, ifd_t *member);
uint8_t rlsq_agg_is_ifl_bandwidth_updatable(ifl_t *bundle);
void rlsq_agg_process_add_cifd_to_pifd(ifd_t *member, ifd_t *bundle);
void rlsq_agg_process_delete_cifd_from_pifd(ifd_t *member, ifd_t *bundle);
const char *rlsq_agg_get_agg_num(ifd_t *bundle);

// ---- statistics across switchovers ----
struct ml_bundle_link_stats;
struct ml_class_err_stats;
struct ml_bundle_errs;
struct ml_detail_stats;
struct ml_mlp_ifd_stats;
struct ml_split;
// Adds both sources to dst rather than storing their sum there. Either source may be null and then
// counts as nothing.
void if_pfe_ml_split_stats_add(struct ml_split *dst, const struct ml_split *s1, const struct ml_split *s2);
void if_pfe_rlsq_stats_adjust(ifd_t *bundle, ifd_t *member, int event);
// Carries the two arguments of a unit walk through the single void pointer of the callback. It
// lives on the stack of if_pfe_rlsq_stats_adjust, so a callback must not keep the pointer. The
// member may be null.
struct rlsq_ifl_adjust {
  ifd_t *member;
  int event;
};
// Walk callback; adjust points to a struct rlsq_ifl_adjust. It returns 0 on every path, including
// for units it skips.
int if_pfe_rlsq_ifl_stats_adjust(void *adjust, ifl_t *bundle);
// The active member comes before the inactive one, and both have the same type. A null inactive
// member adds nothing; a null active member leaves the bundle's counters as they were.
void if_pfe_rlsq_ifd_compute_stats(ifd_t *bundle, ifd_t *active, ifd_t *inactive);
void if_pfe_rlsq_ifl_compute_stats(ifl_t *bundle, ifl_t *active, ifl_t *inactive);
void if_pfe_rlsq_stats_handle_link_op(ifl_t *bundle, uint32_t link);
void if_pfe_rlsq_add_ml_bundle_link_stats_sum(struct ml_bundle_link_stats *dst, const struct ml_bundle_link_stats *s1,
                                              const struct ml_bundle_link_stats *s2);
// The error totals have their own three pointers because the class loop doesn't touch them, even
// where they sit inside the same structure. A null edst leaves them out.
void if_pfe_rlsq_add_ml_class_err_stats_sum(struct ml_class_err_stats *dst, const struct ml_class_err_stats *s1,
                                            const struct ml_class_err_stats *s2, struct ml_bundle_errs *edst,
                                            const struct ml_bundle_errs *e1, const struct ml_bundle_errs *e2);
void if_pfe_rlsq_add_ml_detail_stats_sum(struct ml_detail_stats *dst, const struct ml_detail_stats *s1,
                                         const struct ml_detail_stats *s2);
void if_pfe_rlsq_add_mlp_stats_sum(struct ml_mlp_ifd_stats *dst, const struct ml_mlp_ifd_stats *s1,
                                   const struct ml_mlp_ifd_stats *s2);
__END_DECLS
