#pragma once
// Bindings of logical units' VPLS families to bridge domains, keyed by
// (unit index, bridge-domain index). A binding's settings are its own when
// given, else its family's. Bindings made by a request are explicit and
// announced; bindings the bridging layer makes itself are not.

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
} ifbd_t;

__BEGIN_DECLS
extern int ifbd_kernel_loglevel_debug;

// The VPLS family record of a unit, or NULL.
struct vpls_iff_aux *vpls_iff_aux_table(uint32_t ifl);
// Gives a unit a VPLS family record (tests and the interface layer); the
// family record is released by vpls_iff_aux_remove with no binding left.
int vpls_iff_aux_add(const struct vpls_iff_aux *aux);
void vpls_iff_aux_remove(uint32_t ifl);

// Op 1 creates (EEXIST, ENOENT without the bridge domain, ENOMEM), 2
// changes and 3 deletes (ENOENT) the binding of the parameters' key.
int vpls_ifbd_config(struct vpls_iff_aux *aux, int op, const struct ifbd_params *p, ifbd_t **out);
// The binding of a key (op 4) or the one after it (op 5).
ifbd_t *ifbd_lookup(const struct vpls_ifbd_key *key, int op);
// The record of the binding's spanning-tree entry, or NULL.
struct rts_ifstate *ifbd_get_stp_ifstate(const ifbd_t *b);
// Deletes every binding (tests and unit teardown).
void ifbd_destroy_all(void);
__END_DECLS

// Every binding of a unit's VPLS family in key order (the next is taken
// before `fn` runs, so `fn` may delete its binding): 0, the first nonzero
// answer of `fn`, or EINVAL without a family or function.
int vpls_ifbd_auxtree_walk(struct vpls_iff_aux *aux, int (*fn)(ifbd_t *b, void *arg), void *arg);
