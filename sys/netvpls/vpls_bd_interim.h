#pragma once
// interim: the bridging layer (MAC learning, flooding, VPLS tables and IRB
// units) is not built yet. A table of bridge domains, filled by requests
// and by tests, answers what the route layer and the routing socket ask
// of it; a deleted domain's index stays taken until its interface-state
// record is freed.

#include "net/if_var.h"
#include "netvpls/vpls_token.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define BD_INTERIM_MAX 64
#define BD_INTERIM_MEMBERS 16
#define VPLS_RTB_SNOOPING 0x08  // bit 3 of a VPLS table's flags word
#define BD_NAMESIZ 128
#define BD_LONGNAMESIZ 384
#define BD_KEYLEN 130           // table id and name
#define BD_INDEX_NONE 0xFFFF
#define BD_NFILTERS 6

struct rts_ifstate;
struct rts_msg_info;

// The values a request gives a domain.
struct bd_attrs {
  uint16_t vtag[4];   // outer and inner VLAN ids, tag kinds
  uint16_t value_a;   // sequence number
  uint32_t irb;
  uint16_t cfg;
  uint16_t state;
  uint32_t value_b, value_c, value_d;
  uint32_t token_re, token_mlp;
  const char *long_name;
  uint32_t long_name_len;  // with its NUL
};

struct bridge_domain {
  uint16_t bd_index;
  uint16_t bd_table_id;  // the VPLS and IPv4 bridge tables of the domain
  uint32_t bd_vpls_flags;
  ifl_t *bd_irb;
  uint32_t bd_nmembers;
  uint32_t bd_members[BD_INTERIM_MEMBERS];
  // What the routing socket reads and changes.
  uint8_t bd_used;
  uint8_t bd_deleted;
  uint8_t bd_implicit;
  char bd_name[BD_NAMESIZ];
  char bd_long_name[BD_LONGNAMESIZ];
  struct bd_attrs bd_attr;  // long_name unused here
  uint16_t bd_filters[BD_NFILTERS];
  struct rts_ifstate *bd_ifstate;
  // interim: the domain's multicast next hops are not built; the head of
  // their list is kept here for the IRB layer to hand on.
  struct mnh_member *bd_mnh_head;
};

struct rtb;

__BEGIN_DECLS
extern int bd_kern_log;

// Adds a domain; EEXIST for a known index, ENOSPC when the table is full.
int bd_interim_add(const struct bridge_domain *bd);
void bd_interim_clear(void);

struct bridge_domain *bd_lookup_index(uint16_t index);
// The table id of an IRB unit's bridge domain, 0xffff without one.
uint16_t irb_ifl_get_table(const ifl_t *ifl);
// The bridge domain of an IRB unit, or NULL.
struct bridge_domain *irb_ifl_get_bd(const ifl_t *ifl);
// The flags word of a VPLS table.
uint32_t vpls_rtb_flags(const struct rtb *rtb);

// Creates a domain (a free index for BD_INDEX_NONE): EEXIST for a taken
// index or key, ENOSPC, EINVAL. Reports and replicates it.
int bd_alloc_index(uint16_t index, const char *name, uint16_t table_id, const struct bd_attrs *a,
                   struct bridge_domain **out);
// The replicated change of a backup: the values and the point changes.
int bd_change_index(uint16_t index, const struct bd_attrs *a, struct rts_msg_info **info, uint32_t count,
                    struct bridge_domain **out);
// Applies point changes (filter indexes, sequence increment, configuration
// and state bits under their masks, address limit); EINVAL for a record of
// another type.
int bd_tlv_pointchange(uint16_t index, struct rts_msg_info **info, uint32_t count);
int bd_delete_index(uint16_t index);
struct bridge_domain *bd_getnext(uint16_t index);
struct bridge_domain *bd_get_by_key(const uint8_t *key);
struct bridge_domain *bd_getnext_by_key(const uint8_t *key);
void bd_remove_index(uint16_t index);
int bd_index_taken(uint16_t index);
// The key of a domain: table id and name in a zeroed block.
void bd_make_key(uint16_t table_id, const char *name, uint8_t key[BD_KEYLEN]);
// Calls fn for each member unit of the domain until it returns non-zero;
// that value, or 0.
int bd_walk_all_members(uint16_t index, int (*fn)(uint32_t ifl_index, void *arg), void *arg);
// Some layer-2 unit of the domain: 0 and its index (null_ifl_idx when the
// domain has none), or an errno.
int bd_get_any_underlying_l2_ifl(struct bridge_domain *bd, uint32_t *index);
// The VPLS interface next hop of a unit: 0, or ENOENT (the table makes none).
int vpls_iff_get_interface_nh(uint32_t ifl_index, uint32_t *id, struct rnh **out);
__END_DECLS
