#pragma once
// The VPLS fields of a routing instance's route table that the instance's
// configuration objects use: its VPLS flags, its mesh groups by name and
// by id, the largest mesh-group id, its default bridge domain and the count
// of objects (mesh groups, bridge domains) that keep the table.

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct itable16;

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
  uint32_t vaux_num_learnt;
  uint32_t vaux_max_learnt;
  uint32_t vaux_route_hold_time;
  uint16_t vaux_seq;
  uint8_t vaux_ml_reached;
  uint8_t vaux_clearn_disable;
  uint8_t vaux_has_vpls;
  uint16_t table_id;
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
// Ages `count` learned entries of the instance out, chosen at random.
void vpls_ageout_random_learnt_routes(struct vpls_rtb_aux *a, uint32_t count);

// The VPLS fields of a route table, made (zeroed, no default domain) when
// `create` is set and they do not exist yet; NULL otherwise.
struct vpls_rtb *vpls_rtb_of(const struct rtb *rtb, int create);
// Drops a route table's VPLS fields (its mesh groups must be gone).
void vpls_rtb_forget(const struct rtb *rtb);
__END_DECLS
