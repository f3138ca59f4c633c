#pragma once
// The VPLS data of a logical unit's VPLS family: one record per unit, kept
// in a table by unit index, with the unit's MAC-learning limit and learned
// entries, its status and MAC-flush state, its sequence number, the
// pseudowire next hop of a VE unit, its bridge-domain nodes, its mesh group
// and its STP index. Daemons change a record through the 15 per-family VPLS
// TLVs of family messages and point changes.

#include "libkern/patricia.h"
#include "netvpls/vpls_ifbd.h"
#include "sys/callout.h"
#include "sys/time.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct iff;
struct rnh;
struct rtentry;
struct rts_msg_info;
struct ifd_devinfo_buf;
struct mbuf;
struct iffconfig_req;
struct vpls_rtb;
struct rtb;
struct bridge_domain;
struct if_idx_obj;

// Flag-word bits of a VPLS family.
#define VIFF_F_LEARN_DISABLED 0x40ull
#define VIFF_F_TOKEN 0x4000000ull
#define VIFF_F_BRIDGE_CORE 0x8000000ull
#define VIFF_F_MAC_LIMIT_ACTION 0x40000000ull
#define VIFF_F_MAC_STATS 0x80000000ull
// Bits of the second flag word (the upper half of the family's flags).
#define VIFF_F2_ML_REACHED (0x1ull << 32)
#define VIFF_F2_STP (0x200ull << 32)
#define VIFF_F2_CFM (0x400ull << 32)

#define VIFF_NTLVS 15
#define VIFF_TLV_MAC_ADDR 196  // accepted and ignored, not one of the 15
#define VIFF_TLV_BD_INDEX 224

// A MAC learned on a unit: its two links on the unit's list, its route
// (NULL when it has none), when it was learned, its aging query (engines
// asked, acks and nacks, the timer) and its node in the instance's learn
// tree, keyed by the address length and the address.
#define VPLS_L2ADDR_MAX 10  // a bridge domain's 2 bytes and an 8-byte address
struct learn_l2addr {
  struct learn_l2addr *la_next;
  struct learn_l2addr **la_prevp;
  struct rtentry *la_rt;
  struct timeval la_time;
  struct callout_handle la_timer;
  uint32_t la_ifl;
  uint8_t la_replies, la_acks, la_nacks;
  struct patnode la_node;
  uint16_t la_len;  // the key: the length, then the address
  uint8_t la_addr[VPLS_L2ADDR_MAX];
};
#define VIFF_RT_STATIC 0x1  // a learned entry's route flag: configured, kept by limits and flushes

// Callbacks told of each record that joins (op 1) or leaves (op 3) its
// instance's list of VPLS units.
typedef void (*vpls_ifl_record_cb)(struct vpls_rtb *vrtb, struct iff *iff, int op, void *arg);
#define VIFF_NRECORD_CBS 3
struct virc_data {
  vpls_ifl_record_cb fn;
  void *arg;
};

__BEGIN_DECLS
extern int vpls_user_learning_on;
extern struct virc_data virc_data[VIFF_NRECORD_CBS];

void vpls_iff_aux_init(void);
// Op 1 adds (EEXIST, ENOMEM), 2 checks (ENOENT), 3 deletes (ENOENT) the
// record of `ifl_index`; ifl index 0 is EINVAL, other ops EOPNOTSUPP. A
// delete always completes: every learned entry goes, the default bridge
// domain is offered for deletion and the mesh group left.
int vpls_iff_aux_op(struct iff *iff, int op, uint32_t ifl_index, int ce_facing);
// The first nonzero answer of fn over every record in unit-index order.
int vpls_iff_aux_table_walk(int (*fn)(void *arg, struct vpls_iff_aux *aux), void *arg);

// The implicit node of a unit being made: in its instance's default
// domain, or in a bridge-domain instance the one its first TLV 224 names
// (ENOENT when the domain does not exist); a unit of a bridge-domain
// instance without TLV 224 is a trunk, with no node and no default domain.
int vpls_iff_aux_ifbd_attach(struct vpls_iff_aux *aux, struct rtb *rtb, struct rts_msg_info **tlvs, unsigned count);
// The implicit node in `bd` (EINVAL without one, EEXIST when the unit has
// one), on the unit's VLAN: its outer tag, else its inner one, else 4095.
int vpls_iff_aux_ifbd_create(struct vpls_iff_aux *aux, struct bridge_domain *bd);

// The common part of a family add, after op 1 and iff_attach: the STP
// index of the device, the implicit node, the unicast token (on a
// token-keyed instance; the backup takes the master's from the request),
// the instance's list and the token route, then the request's TLVs. A
// failing TLV undoes the token, the list and the route.
int vpls_iff_aux_add_common_data(struct iff *iff, struct rts_msg_info **tlvs, int *changed, uint32_t count);
// The common part of a family delete, before op 3: the nodes go, the
// token is invalidated (it stays reserved until the family's record is
// freed), the unit leaves its instance's list, the token route and the
// unit's learned MACs go.
void vpls_iff_aux_delete_common_data(struct iff *iff);
// Op 1 puts the record on its instance's list, op 3 takes it off; then
// the record callbacks hear of it.
void vpls_iff_aux_rtb_list_update(struct vpls_iff_aux *aux, int op);
// The unit's token route: op 1 adds, 2 re-targets, 3 removes it (ops 1
// and 2 only on a token-keyed instance); other ops EINVAL.
int vpls_if_aux_token_ucast_rt_op(struct iff *iff, int op);
// The facts a backup needs to make the family as the master did: the
// token (kind 5 slot 11), the STP index on STP products (slot 14) and the
// token route's next-hop index (slot 15). Their number (at most 3).
unsigned vpls_iff_addi_objs(const struct iff *iff, struct if_idx_obj *out);
#define VIFF_ADDI_TOKEN 11
#define VIFF_ADDI_STP 14
#define VIFF_ADDI_TOKEN_NH 15

// The common part of a family change: on the master a change of the
// family's 0x4/0x8 bits by a request with 0x2 or 0x4 moves the sequence
// number; then the request's TLVs.
int vpls_iff_aux_change_common_data(struct iff *iff, const struct iffconfig_req *req, int *changed);
// Route changes under user-space learning: op 1 counts a MAC on its unit,
// op 3 takes it off, op 2 moves it when its unit changed.
void vpls_mac_learn_watcher(struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old);
// Op 1 registers a record callback in the last free of the three slots
// (EEXIST when registered, ENOMEM when none is free), op 3 removes it
// (ENOENT), other ops EINVAL.
int vpls_register_ifl_record_cb(vpls_ifl_record_cb fn, void *arg, int op);

bool vpls_iff_is_vpls_iff_tlv(uint32_t type);
// Applies one TLV's value record to the family's record; *changed counts a
// change. EOPNOTSUPP for a type that is not a VPLS family TLV.
int vpls_iff_set_tlv(struct iff *iff, struct vpls_iff_aux *aux, const struct rts_msg_info *tlv, int *changed);
// A list of TLVs: 0 without one, EINVAL for a family other than VPLS,
// ENOENT without a record; EOPNOTSUPP items are skipped, another error ends
// the list and is returned.
int vpls_set_iff_tlv_info(struct iff *iff, struct rts_msg_info **items, unsigned count, int *changed);
int vpls_iff_pointchange_tlv_idl(struct iff *iff, struct rts_msg_info *const *items, uint32_t index, uint32_t *change);
// Whether the TLV of `type` is reported for the record.
bool vpls_iff_tlv_present(const struct iff *iff, const struct vpls_iff_aux *aux, uint32_t type);
// Appends the reported TLVs, in table order, to the message list of an
// append window (nothing for other windows or families).
int vpls_iff_get_tlvs(struct iff *iff, struct ifd_devinfo_buf *reply);
// The reported TLVs as records: their number (at most VIFF_NTLVS).
unsigned vpls_iff_tlv_records(const struct iff *iff, struct rts_msg_info *out);
void vpls_iff_msg_attr_add(const struct iff *iff, uint32_t *max_out, uint16_t *seq_out, uint16_t *stp_out,
                           uint8_t *l2pt_out);
// The unit's single bridge domain: 0 and its index, 1 when the unit is
// bound to one but has no node, -1 when it is not bound.
int vpls_iff_ifbd_index(uint32_t ifl_index, uint16_t *bd_index);
// The 12 bytes of counters of a family: limit, learned count, sequence.
void vpls_iff_aux_stats_get(struct iff *iff, uint8_t *out);

// Learning.
bool vpls_iff_mac_learning_enabled(const struct iff *iff, bool *found);
bool vpls_iff_mac_limit_reached(const struct iff *iff);
int vpls_iff_learn_l2addr(struct iff *iff, struct learn_l2addr *entry, uint32_t *count);
void vpls_iff_learnt_addr_free(struct iff *iff, struct learn_l2addr *entry);
void vpls_iff_aux_learnt_unlink(struct vpls_iff_aux *aux, struct learn_l2addr *entry);
// Frees up to count (-1: all) learned entries from the oldest, skipping
// those without a route and, with keep_static, static ones; ENOENT when the
// list ends first.
int vpls_delete_iff_learnt_routes(struct iff *iff, int32_t count, int keep_static);
// The learning code's entry free (it unlinks the entry from its unit),
// deleting its route too with `delete_route`.
void free_learn_l2addr(struct learn_l2addr *entry, int delete_route);

// The pseudowire next hop of a VE unit. An indirect one through another VE
// unit changes the membership of that unit's domains: their IRB units are
// told.
int vpls_iff_set_interface_nh(uint32_t ifl_index, struct rnh *nh, uint32_t flags);
int vpls_iff_get_interface_nh(uint32_t ifl_index, uint32_t *flags, struct rnh **nh);
int vpls_is_ve_ifl_up(const struct ifl *ifl, bool *up);

// STP.
int vpls_iff_stp_attach(struct iff *iff, struct vpls_iff_aux *aux, const struct ifd *ifd);
int vpls_iff_stp_update(struct iff *iff, struct vpls_iff_aux *aux, uint16_t index, int *changed);
uint16_t vpls_iff_stp_info(const struct iff *iff);
__END_DECLS
