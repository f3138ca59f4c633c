#pragma once
// Route tables per family, name and logical router: the per-family lists
// and name trees, the name index that gives a name one id in every family,
// the family table operations, the table and permanent next hops with
// their reserved indexes, logical routers with their default tables, and
// the binding of logical units to tables.

#include "net/route.h"
#include "net/rt_ift.h"
#include "sys/cdefs.h"

#define RT_NFAMILIES (RT_MAXAF + 1)
#define RT_TABLE_ID_BY_NAME 0xffff
#define RT_NRESERVED_AF 10
#define RT_NPERM_NH 8

// Table-request flags.
#define RTBRF_BACKUP_CHANGE 0x02
#define RTBRF_MAKE_DEFAULT 0x08
#define RTBRF_NO_TABLE_NH 0x10

// Permanent next-hop slots in table order.
enum { RTB_PERM_REJECT, RTB_PERM_DISCARD, RTB_PERM_RECEIVE, RTB_PERM_BCAST, RTB_PERM_MCAST,
       RTB_PERM_MDISCARD, RTB_PERM_DENY, RTB_PERM_LOCAL };

struct lr {
  uint8_t lr_id;
  uint32_t lr_references;
  char lr_name[RTB_NAMELEN];
  struct rtb *lr_default[RT_NFAMILIES];
};

struct rt_table_req {
  uint16_t rtr_id;  // RT_TABLE_ID_BY_NAME: by name
  uint8_t rtr_af;
  int8_t rtr_keyoff;
  uint16_t rtr_flags;
  uint16_t rtr_repl_mask;  // bit 0: replicated values present; bit 1: report a TLV change
  uint16_t rtr_options;
  uint16_t rtr_options_mask;
  nh_idx_t rtr_table_nh_index;
  uint32_t rtr_def_flags;
  uint32_t rtr_def_nh_type;
  uint8_t rtr_lrid;
  uint16_t rtr_repl[4];
  const uint16_t *rtr_repl_list;
  const char *rtr_name;
  uint32_t rtr_namelen;
  const char *rtr_lrname;
  uint32_t rtr_lrnamelen;
};

// Replicated local-unit values and table TLV records of an add.
struct rt_table_req_extra {
  uint32_t rte_local_index;
  uint32_t rte_local_value;
  void *rte_tlvs;
  uint32_t rte_ntlvs;
  const struct rt_addi_obj *rte_items;  // replicated slot items (object type 104)
  unsigned rte_nitems;
};

typedef int (*rt_table_alloc_fn)(int af, uint16_t *id, uint8_t lrid, int8_t keyoff,
                                 uint32_t namelen, const char *name, uint16_t options,
                                 struct rtb **out, uint32_t local_index, uint32_t local_extra);
typedef int (*rt_table_op_fn)(struct rtb *rtb, int op, uint32_t a, uint32_t b);
typedef void (*rt_table_ifs_fn)(struct rtb *rtb);
struct rts_ifstate;
typedef void (*rt_table_ifs_free_fn)(struct rts_ifstate *ifs);
typedef int (*rt_table_stats_fn)(struct rtb *rtb, rtentry_t *rt, void *stats);

struct rt_table_ops_row {
  rt_table_alloc_fn alloc;
  rt_table_op_fn op;
  rt_table_ifs_fn ifs_detach;
  rt_table_ifs_free_fn ifs_free;
};

typedef int (*rt_table_walk_fn)(void *arg, int af, struct rtb *rtb);

__BEGIN_DECLS
extern struct rt_ift rt_table_list[RT_NFAMILIES];
extern struct patroot *rt_table_name_roots[RT_NFAMILIES];
extern uint32_t rt_table_seqno[RT_NFAMILIES];
extern struct rt_table_ops_row rt_table_ops[RT_NFAMILIES];
extern rt_table_stats_fn rt_table_stats[RT_NFAMILIES];
extern struct rtb *rt_table_default[RT_NFAMILIES];
extern struct itable32 *rt_table_if[RT_NFAMILIES];
extern struct rt_ift lrtable;
extern int lrdebug;

[[nodiscard]] int rt_table_alloc(int af, uint16_t *id, uint8_t lrid, int8_t keyoff,
                                 uint32_t namelen, const char *name, uint16_t options,
                                 struct rtb **out, uint32_t local_index, uint32_t local_extra);
[[nodiscard]] int rt_table_name_to_index(const char *name, uint16_t *id);
void rt_table_name_index_unref(const char *name);
struct rtb *rt_table_name_find(int af, uint32_t namelen, const char *name);
struct rtb *rt_table_name_getnext(int af, uint32_t namelen, const char *name);
// The common part of a table's allocation: family, kind, name, id and
// local unit; a family that allocates a larger record calls it.
int rt_table_init(struct rtb *rtb, int af, uint16_t *id, uint8_t lrid, int8_t keyoff, uint32_t namelen,
                  const char *name, uint16_t options, uint32_t local_index, uint32_t local_extra);
void rt_table_register(int af, rt_table_alloc_fn alloc, rt_table_op_fn op,
                       rt_table_ifs_fn ifs_detach, rt_table_ifs_free_fn ifs_free);
void rt_table_register_stats(int af, rt_table_stats_fn fn);
[[nodiscard]] int rt_table_request(int op, const struct rt_table_req *req, struct rtb **out,
                                   const struct rt_table_req_extra *extra);
void rt_table_free(struct rtb *rtb);
// Tree-free callback (arg: the table): detaches a remaining route's change
// record and frees the route.
int rt_table_free_default(void *arg, struct rtentry *rt);
void rtb_update(int op, struct rtb *rtb);
int rt_table_getnh(struct rtb *rtb, int type, rnh_t **nh);
// The table's field of the permanent next hop of a type, NULL for a type
// without one.
rnh_t **rt_table_perm_nh_slot(struct rtb *rtb, int type);
rnh_t *rt_table_rnh_perm_alloc(struct iff *iff, rnh_output_t output, int type, nh_idx_t index);
void rt_table_delete_all_perm_nh(struct rtb *rtb);
rnh_t *rnh_table_alloc(struct rtb *rtb, struct iff *iff, nh_idx_t index, int priv);
void rnh_table_free(rnh_t *nh);
unsigned rt_table_max_af_with_reserved_nexthops(void);
int rt_table_af_reserved_nh_offset(int af);
void rtb_table_nh_index_to_use(int af, uint16_t id, nh_idx_t *index);
void rtb_perm_nh_index_to_use(const struct rtb *rtb, int slot, nh_idx_t *index);
int rtb_tlv_info(int op, struct rtb *rtb, void *records, int count);
[[nodiscard]] int rt_table_if_request(int op, int af, uint32_t ifl_index, uint16_t id,
                                      uint32_t *ifl_out, struct rtb **out);
int route_table_walk(int af, rt_table_walk_fn fn, void *arg);

[[nodiscard]] int lr_alloc(uint8_t id, uint32_t namelen, const char *name, struct lr **out);
struct lr *lr_get(uint8_t id);
void lr_rtb_ref(struct rtb *rtb, struct lr *lr);
void lr_rtb_unref(struct rtb *rtb);
bool lr_rtb_id_is_default(uint16_t id, int af);
bool lr_rtb_is_default(const struct rtb *rtb);
uint16_t lr_get_default_rtb_id(uint8_t lrid, int af);
struct rtb *lr_get_default_rtb(uint8_t lrid, int af);
void lr_rtb_update_default(struct rtb *rtb, int op, int force);
bool match_lr_index(uint8_t slr, int af, uint16_t id, int match_type, uint8_t rlr);

// What the interface layer reads and adjusts of tables and routes.
uint16_t rtb_flags_of(const struct rtb *rtb);
uint32_t rtb_ref_adjust(struct rtb *rtb, int delta);
struct iff **rtb_primary_iff(struct rtb *rtb);
uint8_t *rtb_primary_score(struct rtb *rtb);
// The table's default multicast family, whose unit serves sockets that
// join a group without naming one; none when the table has none.
struct iff *rtb_mcast_iff(struct rtb *rtb);
void *rt_nh_route(void *nh);
uint32_t rt_nh_index(void *nh);
uint32_t rt_route_nh_index(void *route);
unsigned rt_route_plen(void *route);
const uint8_t *rt_route_prefix(void *route);
struct rnh *rt_route_nh(struct rtentry *rt);

// Neighbours: the table's local unit and family on the local device, the
// logical units that bindings name, and table reports.
int rt_local_table_attach(struct rtb *rtb, uint32_t local_index, uint32_t local_extra);
void rt_local_table_detach(struct rtb *rtb, bool unit_too);
bool rt_ifl_exists(uint32_t ifl_index);
int rts_rtblisteners(void);
int rts_rtlisteners(void);
void rts_rtbreport(int op, struct rtb *rtb);
void rts_ifrtbreport(int op, int af, uint32_t ifl_index, struct rtb *rtb);
void rts_rtb_ifstate_attach(struct rtb *rtb);
void rts_rtb_ifstate_change(struct rtb *rtb);
void rts_rtb_ifstate_detach(struct rtb *rtb);
__END_DECLS
