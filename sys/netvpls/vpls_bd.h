#pragma once
// Bridge domains: layer-2 broadcast domains inside VPLS routing instances.
// An ordinary instance has one implicit (default) domain, never announced;
// a bridge-domain instance holds the explicit domains daemons create, which
// are reported and replicated. Domains are found by index and by the key
// {table id, name}. A domain still referenced by routes or member nodes is
// only marked deleted; the last reference deletes it, and its index stays
// reserved until its replication record is released.

#include "libkern/patricia.h"
#include "net/if_var.h"
#include "netvpls/vpls_token.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define VPLS_RTB_SNOOPING 0x08  // VPLS flag of a table whose frames are snooped
#define BD_NAMESIZ 128
#define BD_DESCRSIZ 384
#define BD_KEYLEN 130  // table id and name
#define BD_INDEX_NONE 0xFFFF
#define BD_INDEX_MAX 0xFFFE  // the table's limit: indexes 1 to 0xfffd are given
#define BD_NFILTERS 6

// Configuration and state flags.
#define BD_CFG_LEARNING 0x2
#define BD_CFG_LIMIT_DROP 0x4
#define BD_CFG_MAC_STATS 0x8
#define BD_STATE_LIMIT_REACHED 0x1

// Point-change TLV types.
#define BD_TLV_FILTER_INDEX 0x8000001
#define BD_TLV_SEQUENCE_NO 0x8000002
#define BD_TLV_CONFIG_FLAGS 0x8000003
#define BD_TLV_STATE_FLAGS 0x8000004
#define BD_TLV_MAX_L2ADDR 0x8000005

struct rts_ifstate;
struct rts_msg_info;
struct mnh_member;
struct ifbd;
struct rtb;

// Outer and inner VLAN ids and the record's further four bytes.
struct bd_vtag {
  uint16_t bv_outer;
  uint16_t bv_inner;
  uint16_t bv_rest[2];
};

struct bridge_domain {
  struct patnode bd_node;  // the key follows: bd_rtb_id and bd_name
  uint16_t bd_rtb_id;
  char bd_name[BD_NAMESIZ];
  uint16_t bd_index;
  uint16_t bd_deleted;
  struct bd_vtag bd_vtag;
  struct ifbd *bd_members;  // newest first
  uint32_t bd_irb;          // ifl index of the domain's IRB unit, 0 for none
  uint16_t bd_seq;
  uint16_t bd_state_flags;
  uint16_t bd_cfg_flags;
  uint32_t bd_max_l2addr;
  uint32_t bd_route_hold_time;
  char bd_descr[BD_DESCRSIZ];
  uint32_t bd_re_token;
  uint32_t bd_mlp_token;
  uint16_t bd_filter_index[BD_NFILTERS];
  struct mnh_member **bd_mnh;  // multicast next-hop membership head
  uint32_t bd_generation;
  uint32_t bd_private;  // 1: the implicit domain of an instance
  uint32_t bd_route_refs;
  struct rts_ifstate *bd_ifstate;
};

// What creating a domain takes, and what a backup's change copies.
struct bd_params {
  struct bd_vtag bp_vtag;
  uint16_t bp_seq;
  uint32_t bp_generation;
  uint32_t bp_max_l2addr;
  uint32_t bp_route_hold_time;
  uint16_t bp_cfg_flags;
  uint16_t bp_state_flags;
  uint32_t bp_re_token;
  uint32_t bp_mlp_token;
  char bp_descr[BD_DESCRSIZ];
};

typedef void (*bd_ifbd_callback_t)(struct bridge_domain *bd, struct ifbd *b, int op);

__BEGIN_DECLS
extern int bd_kern_log;
extern uint32_t bd_gbl_generation;

void bridge_domain_init_index(void *);
struct bridge_domain *bd_lookup_index(uint16_t index);
struct bridge_domain *bd_getnext(uint16_t index);
struct bridge_domain *bd_get_by_key(const uint8_t *key);
struct bridge_domain *bd_getnext_by_key(const uint8_t *key);
// The key of a domain: table id and name in a zeroed block.
void bd_make_key(uint16_t rtb_id, const char *name, uint8_t key[BD_KEYLEN]);

int bd_alloc_index(uint16_t index, const char *name, uint16_t rtb_id, const struct bd_params *p,
                   struct bridge_domain **out);
int bd_change_index(uint16_t index, const struct bd_params *p, struct rts_msg_info **tlvs, uint32_t count,
                    struct bridge_domain **out);
int bd_tlv_pointchange(uint16_t index, struct rts_msg_info **tlvs, uint32_t count);
int bd_delete_index(uint16_t index);
bool bd_would_delete(const struct bridge_domain *bd);
int bd_try_delete(struct bridge_domain *bd);
int bd_do_delete(struct bridge_domain *bd);
void bd_remove_index(uint16_t index);
// Whether an index is taken: by a domain, or held after a delete.
int bd_index_taken(uint16_t index);

int bd_register_ifbd_callback(bd_ifbd_callback_t fn);
int bd_ifbd_attach(struct bridge_domain *bd, struct ifbd *b);
int bd_ifbd_detach(struct bridge_domain *bd, struct ifbd *b);
// fn over the members from the newest: 1 as soon as it answers nonzero,
// 0 after all, -1 without the domain.
int bd_walk_all_members(uint16_t index, int (*fn)(struct ifbd *b, void *arg), void *arg);
// The same over the members that are not CE-facing, with their units.
int bd_walk_all_ve(uint16_t index, int (*fn)(struct ifl *ifl, void *arg), void *arg);
struct ifl *bd_get_ifbd_ifl(const struct ifbd *b);
void bd_route_ref(uint16_t index);
// The instance's VLAN tags, MAC limit, hold time and learning flags copied
// into its default (implicit) domain.
void bd_copy_parms_from_rtb(uint16_t index);
void bd_route_unref(uint16_t index);
// The domain's VLAN tags and their kind: 0 none or a marker, 1 single, 2 dual.
const struct bd_vtag *bd_get_bridge_vtag(const struct bridge_domain *bd, int *kind);

// What the IRB layer asks: the domain of an IRB unit (or NULL), its table
// id (0xffff without one), and the VPLS flags of a table.
struct bridge_domain *irb_ifl_get_bd(const ifl_t *ifl);
uint16_t irb_ifl_get_table(const ifl_t *ifl);
uint32_t vpls_rtb_flags(const struct rtb *rtb);
// Some layer-2 unit of the domain: 0 and its index (null_ifl_idx when the
// domain has none), or an errno.
int bd_get_any_underlying_l2_ifl(struct bridge_domain *bd, uint32_t *index);
// The VPLS interface next hop of a unit: 0, or ENOENT (the table makes none).
int vpls_iff_get_interface_nh(uint32_t ifl_index, uint32_t *id, struct rnh **out);
__END_DECLS
