#pragma once
// Interface bridge-domain nodes: bindings of logical units' VPLS families
// to bridge domains, keyed by (unit index, bridge-domain index). A unit
// that belongs to one bridge domain has a single implicit node; a trunk has
// a tree of explicit nodes, one per domain it carries, made by requests and
// announced and replicated. A node's settings are its own when given, else
// its family's.

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define IFBD_F_SEQ 0x01       // the sequence number was given
#define IFBD_F_SETTING1 0x02  // MAC-learning limit
#define IFBD_F_SETTING2 0x04  // learned count
#define IFBD_F_STP 0x10       // spanning-tree index
#define IFBD_F_SETTING4 0x20

// Request selector bits (value and default selectors).
#define IFBD_SEL_SETTING1 0x01
#define IFBD_SEL_SETTING2 0x02
#define IFBD_SEL_STP 0x04
#define IFBD_SEL_SEQ 0x08
#define IFBD_SEL_SETTING4 0x10

#define IFBD_STP_NONE 0xFFFF

struct rts_ifstate;
struct bridge_domain;
struct irb_nhid_node;
struct mesh_group_member;
struct learn_l2addr;
struct iff;
struct rnh;

struct vpls_ifbd_key {
  uint32_t ifl;
  uint16_t bd_index;
  uint16_t pad;
};

// A unit's VPLS family as bindings read it.
struct vpls_iff_aux {
  uint32_t ifl;
  uint32_t setting1;  // defaults of the family's bindings
  uint32_t setting2;
  uint16_t stp_index;
  uint8_t default_domain;   // the unit forwards in its default bridge domain
  uint8_t viff_ce_facing;   // an attachment circuit, not a pseudowire
  struct rts_ifstate *ifs;  // the family's record
  uint32_t viff_token;                         // unicast token, 0 for none
  uint16_t viff_mesh_group_index;              // 0xffff: in no mesh group
  struct mesh_group_member *viff_mesh_member;  // this interface's node in its group
  struct vpls_iff_aux *next;
  uint8_t viff_single_bd;       // the unit belongs to viff_def_bd_index alone
  uint16_t viff_def_bd_index;   // its bridge domain
  uint16_t viff_vlan_id;        // VLAN of the implicit node
  struct ifbd *viff_ifbd;       // the implicit node
  struct patroot viff_ifbd_tree;  // a trunk's explicit nodes
  struct iff *viff_iff;           // the family, NULL for a record the interface layer made
  uint16_t viff_status_down;      // 1: no learning, off the instance's list
  uint8_t viff_learn_disable;
  uint8_t viff_ml_reached;
  uint8_t viff_l2pt_enable;
  uint8_t viff_mac_flush;         // 1 while a flush of the unit's MACs runs
  struct learn_l2addr *viff_learnt;        // learned entries, oldest first
  struct learn_l2addr **viff_learnt_last;
  uint32_t viff_max_learn;                 // learning limit, 0 for none
  uint32_t viff_num_learnt;                // length of viff_learnt
  uint32_t viff_user_learnt;               // kept by the route watcher under user-space learning
  uint16_t viff_seq_no;
  struct rnh *viff_pw_nh;                  // a VE unit's pseudowire next hop
  uint16_t viff_pw_nh_flags;
  uint32_t viff_flush_mark, viff_flush_count;
  struct rtentry *viff_token_rt;   // the unicast token route
  struct rtentry *viff_token_rt2;  // a second one, deleted with the first
  struct vpls_iff_aux *viff_inst_next;    // on the instance's list of active units
  struct vpls_iff_aux **viff_inst_prevp;  // NULL while off it
};

// What a request gives a binding.
struct ifbd_params {
  struct vpls_ifbd_key key;
  uint16_t vlan;
  uint16_t opt_select, opts, value_select, default_select;
  uint16_t seq;
  uint32_t setting1, setting2, setting3;
  uint16_t stp_index;
  uint32_t generation;
  uint8_t setting4;
};

typedef struct ifbd {
  struct patnode ifbd_node;   // in the trunk's tree
  uint8_t ifbd_tree_key[8];   // the key in network order, for key order
  struct vpls_ifbd_key key;
  uint8_t explicit_;
  uint16_t vlan;
  uint32_t generation;
  uint16_t seq;
  uint16_t flags;   // option word
  uint8_t bflags;   // IFBD_F_*
  uint32_t setting1, setting2, setting3;
  uint8_t setting4;
  uint16_t stp_index;
  uint32_t value_e;  // the domain's routing unit
  struct bridge_domain *bd;
  struct vpls_iff_aux *aux;
  struct rts_ifstate *ifs;
  struct ifbd *next;  // key order
  struct ifbd *ifbd_bd_next;  // the domain's members
  struct ifbd **ifbd_bd_prevp;
  struct irb_nhid_node *irb_nhq;  // the IRB next hops heard on the unit
  struct ifbd *ifbd_stp_next;     // on the list of its effective STP entry
  uint16_t ifbd_stp_linked;       // the index of that entry, 0 when on none
} ifbd_t;

__BEGIN_DECLS
extern int ifbd_kernel_loglevel_debug;
extern uint32_t ifbd_generation;       // next explicit node's, from 129
extern uint32_t priv_ifbd_generation;  // next implicit node's, from 1

// The VPLS family record of a unit, or NULL.
struct vpls_iff_aux *vpls_iff_aux_table(uint32_t ifl);
// Gives a unit a VPLS family record (tests and the interface layer); a
// record with viff_single_bd gets its implicit node in viff_def_bd_index
// (EINVAL when that domain does not exist). vpls_iff_aux_remove deletes the
// unit's nodes without reports and releases the record.
int vpls_iff_aux_add(const struct vpls_iff_aux *aux);
void vpls_iff_aux_remove(uint32_t ifl);

void ifbd_default_key_create(struct vpls_ifbd_key *key, uint32_t ifl, uint16_t bd_index);
void ifbdparms_set_default_values(struct ifbd_params *p, size_t size);
void ifbd_assign_gen_num(ifbd_t *b, uint32_t generation);
void vpls_ifbd_chg_opt_values(const struct ifbd_params *p, ifbd_t *b);
int ifbd_create_node(struct vpls_iff_aux *aux, const struct ifbd_params *p, struct bridge_domain *bd, ifbd_t **out,
                     int explicit_);
int ifbd_delete_node(ifbd_t *b, int quiet);

// Op 1 creates (EEXIST, EINVAL without the bridge domain, ENOMEM), 2
// changes (ENOENT) and 3 deletes (an absent node is no error) the node of
// the parameters' key; other ops EINVAL.
int vpls_ifbd_config(struct vpls_iff_aux *aux, int op, const struct ifbd_params *p, ifbd_t **out);
// The node of a key (op 4) or the one after it on the same trunk (op 5;
// from the first for bridge-domain index 0xffff). On a unit of one domain
// op 4 gives its node for any key and op 5 nothing.
ifbd_t *ifbd_lookup(const struct vpls_ifbd_key *key, int op);
ifbd_t *ifbd_get_by_iff_aux(struct vpls_iff_aux *aux, const struct vpls_ifbd_key *key, int op);
ifbd_t *ifbd_get_by_bd(struct bridge_domain *bd, const struct vpls_ifbd_key *key, int op);
// The node's STP index: its own, else its family's.
uint16_t ifbd_effective_stp_index(const ifbd_t *b);
// `fn` over the members of a bridge domain: EINVAL without `fn` or domain,
// else the first nonzero answer.
int vpls_ifbd_bd_list_walk(uint16_t bd_index, int (*fn)(ifbd_t *b, void *arg), void *arg);
// The record of the binding's spanning-tree entry, or NULL.
struct rts_ifstate *ifbd_get_stp_ifstate(const ifbd_t *b);
// Deletes every trunk node with its report (tests and teardown).
void ifbd_destroy_all(void);
__END_DECLS

// Every node of a unit's VPLS family in key order (the next is taken
// before `fn` runs, so `fn` may delete its node): 0, the first nonzero
// answer of `fn`, EINVAL without a function, ENOENT without a family, 1
// for a unit of one domain that has no node.
int vpls_ifbd_auxtree_walk(struct vpls_iff_aux *aux, int (*fn)(ifbd_t *b, void *arg), void *arg);
