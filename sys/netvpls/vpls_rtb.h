#pragma once
// A VPLS routing instance is a route table of family 50 whose record
// carries the VPLS fields after the common ones: its tokens, VLAN tags and
// VPLS flags, its mesh groups by name and by id, the largest mesh-group id,
// its default bridge domain and the count of objects (mesh groups, bridge
// domains) that keep the table. The family's table operations live here
// too.

#include "libkern/patricia.h"
#include "net/route.h"
#include "netvpls/vpls_flood_nh.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct itable16;
struct rts_ifstate;
struct iff;
struct ifl;
struct vpls_iff_aux;

#define VRTB_F_TOKENS 0x1    // token-keyed forwarding
#define VRTB_F_BD 0x2        // bridge-domain instance
#define VRTB_F_ALL_CES 0x4   // the all-CE group's flag
#define VRTB_F_SNOOP 0x8

#define VRTB_INST_BD 0x1          // instance flags of the route-table message
#define VRTB_INST_SINGLE_TAG 0x8
#define VRTB_INST_DUAL_TAG 0x10
#define VRTB_INST_ALL_CES 0x20
#define VRTB_INST_NO_LEARN 0x40
#define VRTB_INST_MAC_STATS 0x80
#define VRTB_INST_LIMIT_DROP 0x100
#define VRTB_INST_LIMIT_REACHED 0x200

struct vpls_rtb {
  struct vpls_iff_aux *vrtb_ifls;  // the active units' records, in joining order
  struct vpls_iff_aux **vrtb_ifls_last;
  uint32_t vrtb_default_token;  // the instance's default token
  uint32_t vrtb_flood_token;    // the flood routes' token key
  uint32_t vrtb_snoop_count;    // socket interests
  uint32_t vrtb_flags;
  uint16_t vrtb_inst_flags;       // VRTB_INST_*
  uint32_t vrtb_route_hold_time;  // the table's MAC route hold time
  uint16_t vrtb_vtag[4];          // outer, inner and the rest of the instance's VLAN tags
  struct patroot vrtb_mg_tree;
  struct itable16 *vrtb_mg_table;
  uint16_t vrtb_max_mg_index;
  uint16_t vrtb_default_bd;
  uint32_t vrtb_nobjects;  // dependent objects: mesh groups and bridge domains
};

// The per-instance record of a VPLS table, in a tree by family and table id.
struct vpls_rtb_aux {
  struct patnode vpls_rtb_aux_patnode;
  uint8_t key[4];  // family 50, 0, table id big-endian
  char name[128];
  struct patroot vaux_learn_tree;  // learned entries by length and address
  struct vpls_flood_state vaux_flood;
  uint32_t vaux_num_learnt;
  uint32_t vaux_max_learnt;
  uint32_t vaux_route_hold_time;
  uint16_t vaux_seq;
  uint8_t vaux_ml_reached;
  uint8_t vaux_clearn_disable;
  uint8_t vaux_has_vpls;
  uint16_t table_id;
};

// The record of a family-50 table: the common table, then the VPLS fields.
struct vpls_table {
  struct rtb vt_rtb;
  struct vpls_rtb vt_vpls;
};

// One instance TLV of a route-table message.
struct vpls_rtb_tlv {
  uint32_t type;
  uint8_t value[8];
};
#define VPLS_RTB_TLV_MAX 12

__BEGIN_DECLS
extern uint32_t vpls_max_l2addr_learnt_per_table;
void vpls_rtb_aux_init(void);
struct vpls_rtb_aux *get_vpls_rtb_aux(uint16_t table_id);
struct vpls_rtb_aux *vpls_get_rtb_aux_least(void);
struct vpls_rtb_aux *vpls_get_rtb_aux_next(const struct vpls_rtb_aux *a);
// Op 1 makes the record of a VPLS table with its default bridge domain and
// built-in mesh groups (EEXIST, ENOMEM), op 3 removes it (ENOENT); other
// ops and families EINVAL.
int vpls_rtb_aux_op(struct rtb *rtb, int op);
int vpls_set_value(struct rtb *rtb, struct vpls_rtb_aux *a, uint32_t type, const struct vpls_rtb_tlv *tlv);
// Applies a list in order; errors of single TLVs are not reported. The
// number processed.
int vpls_set_tlv_info(struct rtb *rtb, const struct vpls_rtb_tlv *tlvs, uint32_t count);
// Fills `out` (VPLS_RTB_TLV_MAX records, or NULL to count): the number, -1
// for another family.
int vpls_get_tlv_info(struct rtb *rtb, struct vpls_rtb_tlv *out);
int vpls_alloc_default_bd(struct rtb *rtb);
int vpls_free_default_bd(struct rtb *rtb);
void vpls_rtb_msg_attr_add(struct rtb *rtb, uint32_t *max_out, uint16_t *seq_out, uint16_t *mg_max_out,
                           uint16_t *default_bd_out);
// The instance's VLAN tags with their kind (1 single, 2 dual), or NULL.
const uint16_t *vpls_get_bridge_vtag_from_rtb(struct rtb *rtb, int *kind);
// Deletes `count` non-static learned entries of the instance with their
// routes, in key order: ENOENT when fewer were found.
int vpls_ageout_random_learnt_routes(struct vpls_rtb_aux *a, uint32_t count);
// The instance's learn tree, empty; and every entry of it dropped (their
// routes stay).
void vpls_learn_tree_init(struct vpls_rtb_aux *a);
void vpls_learn_tree_flush(struct vpls_rtb_aux *a);

// Visits the units on the instance's list of table `table_id`: CE-facing
// ones with bit 0x1 of `which`, the others with 0x2. 1 as soon as fn
// answers nonzero, 0 after the list, -1 without the table.
int vpls_walk_rt_inst_ifls(uint16_t table_id, int which, int (*fn)(struct ifl *ifl, void *arg), void *arg);

// The VPLS fields of a family-50 table; NULL for any other table.
struct vpls_rtb *vpls_rtb_of(const struct rtb *rtb);

// The family's side of the route layer.
int vpls_rttable_alloc(int af, uint16_t *id, uint8_t lrid, int8_t keyoff, uint32_t namelen, const char *name,
                       uint16_t options, struct rtb **out, uint32_t local_index, uint32_t local_extra);
// Op 1 adds (EINVAL without a local unit or family or for a default type
// other than discard and reject, ENOMEM), 2 changes (0), 3 deletes (EBUSY
// while routes or flood next hops remain), 7 flushes learned routes; other
// ops EOPNOTSUPP.
int vpls_rttable_op(struct rtb *rtb, int op, uint32_t route_flags, uint32_t default_type);
int vpls_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t table_id, rnh_t **out);
int vpls_nhrequest(struct rtb *rtb, struct iff *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                   uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out);
void vpls_nhfree(rnh_t *nh);
int vpls_tlv_info(int op, struct rtb *rtb, void *records, int count);
void vpls_rts_rtb_ifstate_detach(struct rtb *rtb);
void vpls_rts_rtb_ifstate_free(struct rts_ifstate *ifs);
// The tokens a deleted table's identity keeps until every client saw the
// delete; NULL when it has no identity yet.
const uint32_t *vpls_rtb_del_ident_tokens(struct rts_ifstate *ifs);
// Registers the family with the route layer (once).
void vpls_rttable_init(void);
// On line-card platforms adds the private table 1; a failure stops the
// system.
int vpls_init_final(void);
// Deletes every learned MAC route of the table (request 7; others
// EOPNOTSUPP): flood, token and static source MAC routes stay.
int delete_learnt_routes(struct rtb *rtb, int request);
// Whether the product learns MACs in hardware (and shares flood next
// hops and bridge-domain references with it).
int vpls_hw_learning_product(void);
extern struct route_procs vpls_route_procs;
// From the first socket interest on: the family's key of a packet is the
// snooping key of its IPv4 header and layer-2 address.
void vpls_route_procs_snoop(void);
extern const struct iff_procs vpls_null_procs;
__END_DECLS
