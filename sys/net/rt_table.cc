// Route tables: one per (family, id), listed per family by id and named in
// a per-family name tree; a global name index gives a name the same id in
// every family. Logical routers own tables and name a default table per
// family. Each table has a table next hop (it stands for the table in other
// tables) and eight permanent next hops; those of the reserved tables 0..2
// have fixed indexes.

#include "net/route_table.h"

#include "libkern/itable.h"
#include "net/nh_rusage.h"
#include "net/rt_neighbours.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Carries out requests to add, change, delete, find and walk route tables, and to bind interface
// units to them. A family first registers its hooks; rt_table_request then looks the table up and
// passes the work to table_add, table_change or table_delete, which call those hooks. Deletion has
// two stages: table_delete flags the table, and it is freed at once or, while something still
// holds it, by the rt_table_release that drops the last reference. The global lists, name trees
// and default pointers are shared by all these paths, so each failing step of an add has to take
// back what earlier steps put there.
struct rt_ift rt_table_list[RT_NFAMILIES];
struct patroot *rt_table_name_roots[RT_NFAMILIES];
uint32_t rt_table_seqno[RT_NFAMILIES];
struct rt_table_ops_row rt_table_ops[RT_NFAMILIES];
rt_table_stats_fn rt_table_stats[RT_NFAMILIES];
struct rtb *rt_table_default[RT_NFAMILIES];
struct rt_ift lrtable;
int lrdebug;

namespace {

// The position of a family here feeds the fixed next-hop indexes of the reserved tables, so
// reordering or inserting entries would renumber them.
constexpr uint32_t af_reserved_nh_offset_table[RT_NRESERVED_AF] = {2, 28, 37, 7, 55,
                                                                  56, 60, 57, 61, 50};
// Permanent next-hop types in slot order.
constexpr uint8_t kPermTypes[RT_NPERM_NH] = {1, 0, 9, 11, 12, 14, 16, 8};
// The tree finds a key by its distance from the end of the node, and in a table the name starts 5
// bytes after it. The assertion catches a change of the struct layout that would move the name.
constexpr unsigned kNameOff = offsetof(struct rtb, rtb_name) - sizeof(struct patnode);
static_assert(kNameOff == 5);
constexpr uint16_t kReservedIds = 2;
constexpr int kAddiSlots = 10;
constexpr uint32_t kAddiObjType = 104;
constexpr int kTableRequestType = 1;  // the control-block type of route-table requests
constexpr int kTlvAttr10 = 10;
constexpr int kTlvMaxType = 12;

// One entry per distinct table name.
struct rt_nameidx {
  // Must stay the first member: nameidx_find casts the node pointer the tree returns straight to
  // the entry.
  struct patnode rni_node;
  char rni_name[RTB_NAMELEN];
  uint16_t rni_index;
  // Counts the tables, over all families, that use the name under an indexed id. The entry goes
  // when it reaches zero.
  uint32_t rni_refcnt;
};
struct patroot rt_table_nameidx_tree;
struct rt_ift rt_table_nameidx_list;
// Set by the first name lookup that may create an entry. Until then the name tree has no root set
// up and must not be searched.
bool nameidx_ready;
// Sits in the id list under two ids but not in the name tree, so nameidx_find does not return it
// and the unref path does not free it.
struct rt_nameidx reserved_placeholder;

inline bool af_ok(int af) { return af >= 1 && af <= RT_MAXAF; }

// A name as a fixed-length key, zero-padded.
void name_key(char *key, const char *name) {
  // Index lookups compare all RTB_NAMELEN bytes, so the bytes after the NUL must be zero or equal
  // names would not match.
  bzero(key, RTB_NAMELEN);
  strlcpy(key, name, RTB_NAMELEN);
}

// Ids 1 and 2 are held by a placeholder so that the index never gives them.
void rt_table_id_set_reserved_range() {
  if (nameidx_ready) return;
  nameidx_ready = true;
  patricia_root_init(&rt_table_nameidx_tree, 0, RTB_NAMELEN, 0);
  strlcpy(reserved_placeholder.rni_name, "dont_use_ggsn_only", RTB_NAMELEN);
  for (uint16_t id = 1; id <= kReservedIds; id++)
    (void)rt_ift_insert(&rt_table_nameidx_list, &reserved_placeholder, id);
}

struct rt_nameidx *nameidx_find(const char *name) {
  char key[RTB_NAMELEN];
  name_key(key, name);
  return reinterpret_cast<struct rt_nameidx *>(
      patricia_get(&rt_table_nameidx_tree, RTB_NAMELEN, key));
}

// Returns the family's name tree, made on first use if create is set. Without create the result is
// null for a family that has had no table yet.
struct patroot *name_root(int af, bool create) {
  if (rt_table_name_roots[af] == nullptr && create) {
    auto *r = static_cast<struct patroot *>(malloc(sizeof(struct patroot), M_RTABLE, M_WAITOK | M_ZERO));
    rt_table_name_roots[af] = patricia_root_init(r, 0, RTB_NAMELEN, kNameOff);
  }
  return rt_table_name_roots[af];
}

// Gives the table its id and enters it in the family's id list and name tree. On entry *id is a
// wanted id or RT_TABLE_ID_BY_NAME; on success it holds the id really used, which can differ from
// the one asked for.
int rt_table_name_add(struct rtb *rtb, uint16_t *id) {
  int af = rtb->rtb_af;
  if (!af_ok(af)) panic("rt_table_name_add bad family");
  // Ids 0 to 2 skip the name index, so a reserved table's name takes no index entry and holds no
  // reference there.
  bool named = *id == RT_TABLE_ID_BY_NAME || *id > kReservedIds;
  if (named)
    if (int error = rt_table_name_to_index(rtb->rtb_name, id)) return error;
  if (int error = rt_ift_insert(&rt_table_list[af], rtb, *id)) {
    // Gives back the reference taken two steps earlier; otherwise the name would keep its index
    // with no table using it.
    if (named) rt_table_name_index_unref(rtb->rtb_name);
    return error;
  }
  rtb->rtb_id = *id;
  // The key length counts the NUL, so "red" is a 4-byte key and cannot be a prefix of "red2".
  // Lookups must count it too.
  patricia_node_init_length(&rtb->rtb_node, static_cast<uint16_t>(strlen(rtb->rtb_name) + 1));
  // A clash here is fatal, so a caller has to rule out a duplicate name first, as table_add does
  // with EEXIST.
  if (!patricia_add(name_root(af, true), &rtb->rtb_node)) panic("%s name add failed", rtb->rtb_name);
  return 0;
}

// Undoes rt_table_name_add. It needs rtb_id and rtb_name intact, so it runs before the table is
// freed.
void rt_table_name_delete(struct rtb *rtb) {
  if (struct patroot *root = name_root(rtb->rtb_af, false)) (void)patricia_delete(root, &rtb->rtb_node);
  rt_ift_remove(&rt_table_list[rtb->rtb_af], rtb->rtb_id);
  // Matches the test made when the name was added; by now a by-name request has been replaced by
  // the real id, so comparing with the reserved range is enough.
  if (rtb->rtb_id > kReservedIds) rt_table_name_index_unref(rtb->rtb_name);
}

struct rtb *table_by_id(int af, uint16_t id) {
  return static_cast<struct rtb *>(rt_ift_lookup(&rt_table_list[af], id));
}

// The next table of the family after `after` matching a predicate.
template <class F>
struct rtb *next_table(int af, uint16_t after, F match) {
  // The search resumes from an index and not from a table pointer; each call moves idx to the
  // table it returns.
  uint16_t idx = after;
  for (;;) {
    auto *t = static_cast<struct rtb *>(rt_ift_getnext(&rt_table_list[af], false, idx, &idx));
    if (t == nullptr) return nullptr;
    if (match(t)) return t;
  }
}

// Tells whether another family still has a table with this id. The callers pass the inverse to
// rt_local_table_detach, so that call learns when the last table of the id goes.
bool others_with_id(const struct rtb *rtb) {
  for (int af = 1; af <= RT_MAXAF; af++)
    if (af != rtb->rtb_af && table_by_id(af, rtb->rtb_id) != nullptr) return true;
  return false;
}

int report_delete(void *arg, rtentry_t *rt) {
  auto *rtb = static_cast<struct rtb *>(arg);
  // The permanent default route is left in place here; rn_free later hands it to
  // rt_table_free_default.
  if (rt->rt_type == RTT_PERMANENT && rt->rt_plen == 0) return 0;
  if (rt->rt_type == RTT_PERMANENT) rts_rtreport(3, rtb, rt, nullptr);
  rt_delete(rtb, rt);
  return 0;
}

int report_add(void *arg, rtentry_t *rt) {
  if (rt->rt_type == RTT_PERMANENT || rt->rt_plen == 0)
    rts_rtreport(1, static_cast<struct rtb *>(arg), rt, nullptr);
  return 0;
}

}  // namespace

// The routes a table still holds when it goes (its default route): each
// leaves the change queue as a delete before it is freed, so no client
// meets a record whose route is gone.
int rt_table_free_default(void *arg, rtentry_t *rt) {
  rts_rt_ifstate_detach(static_cast<struct rtb *>(arg), rt);
  rt_free(rt);
  return 0;
}

// Fills in a table and registers it. The memory must arrive zeroed, and on error the caller still
// owns it, with nothing of it left in the lists.
int rt_table_init(struct rtb *rtb, int af, uint16_t *id, uint8_t lrid, int8_t keyoff,
                  uint32_t namelen, const char *name, uint16_t options, uint32_t local_index,
                  uint32_t local_extra) {
  rtb->rtb_af = static_cast<uint8_t>(af);
  rtb->rtb_keyoff = keyoff;
  rtb->rtb_lrid = lrid;
  rtb->rtb_options = options;
  // A name must fit its field with the NUL.
  if (namelen > RTB_NAMELEN || strnlen(name, namelen) >= RTB_NAMELEN) return EINVAL;
  // Copies no NUL. The name ends properly because the structure was zeroed and the check above
  // leaves at least one byte over.
  bcopy(name, rtb->rtb_name, strnlen(name, namelen));
  if (int error = rt_table_name_add(rtb, id)) return error;
  if (int error = rt_local_table_attach(rtb, local_index, local_extra)) {
    // The table is already listed by id and name, so it has to be taken out before the caller
    // frees it.
    rt_table_name_delete(rtb);
    return error;
  }
  rtb->rtb_seqno = ++rt_table_seqno[af];
  return 0;
}

// Drops one reference, stopping at zero. If that was the last one on a table already flagged
// deleted, the table is freed here, so the caller must not touch it afterwards.
void rt_table_release(struct rtb *rtb) {
  if (rtb->rtb_refcnt != 0) rtb->rtb_refcnt--;
  if (rtb->rtb_refcnt == 0 && (rtb->rtb_flags & RTBF_DELETED) && !(rtb->rtb_flags & RTBF_DONT_FREE))
    (void)rt_table_unref(rtb);
}

struct rtb *rt_table_get(int af, uint16_t id) { return af_ok(af) ? table_by_id(af, id) : nullptr; }

int rt_table_alloc(int af, uint16_t *id, uint8_t lrid, int8_t keyoff, uint32_t namelen,
                   const char *name, uint16_t options, struct rtb **out, uint32_t local_index,
                   uint32_t local_extra) {
  auto *rtb = static_cast<struct rtb *>(malloc(sizeof(struct rtb), M_RTABLE, M_NOWAIT | M_ZERO));
  if (rtb == nullptr) return ENOMEM;
  int error = rt_table_init(rtb, af, id, lrid, keyoff, namelen, name, options, local_index,
                            local_extra);
  if (error != 0) {
    free(rtb, M_RTABLE);
    return error;
  }
  *out = rtb;
  return 0;
}

// Takes one reference on the name's index, creating the entry if needed. With RT_TABLE_ID_BY_NAME
// a free index is picked; otherwise the given id is claimed. Each success must be paired with one
// rt_table_name_index_unref.
int rt_table_name_to_index(const char *name, uint16_t *id) {
  rt_table_id_set_reserved_range();
  if (struct rt_nameidx *e = nameidx_find(name)) {
    // An existing name keeps its index whatever was asked. If "red" has index 5 and a caller wants
    // 7, this logs the conflict and gives back 5.
    if (*id != RT_TABLE_ID_BY_NAME && *id != e->rni_index)
      kern_log(LOG_ERR, "%s: rtb %s already has index %d allocated\n", "rt_table_name_to_index",
               name, e->rni_index);
    *id = e->rni_index;
    e->rni_refcnt++;
    return 0;
  }
  auto *e = static_cast<struct rt_nameidx *>(
      malloc(sizeof(struct rt_nameidx), M_RTABLE, M_NOWAIT | M_ZERO));
  if (e == nullptr) return ENOMEM;
  name_key(e->rni_name, name);
  int error = *id == RT_TABLE_ID_BY_NAME ? rt_ift_alloc(&rt_table_nameidx_list, e, &e->rni_index)
                                         : rt_ift_insert(&rt_table_nameidx_list, e, *id);
  // Failure of either list call is reported as ENOMEM, whatever the list returned.
  if (error != 0) {
    free(e, M_RTABLE);
    return ENOMEM;
  }
  // rt_ift_alloc has already stored the index it picked in the entry; an explicit id has to be
  // stored by hand.
  if (*id != RT_TABLE_ID_BY_NAME) e->rni_index = *id;
  patricia_node_init_length(&e->rni_node, RTB_NAMELEN);
  (void)patricia_add(&rt_table_nameidx_tree, &e->rni_node);
  e->rni_refcnt = 1;
  *id = e->rni_index;
  return 0;
}

// Drops one table's hold on a name. An unknown name panics, since it means that adds and deletes
// are out of balance.
void rt_table_name_index_unref(const char *name) {
  struct rt_nameidx *e = nameidx_ready ? nameidx_find(name) : nullptr;
  if (e == nullptr) panic("%s : no such node in the name index tree", "rt_table_name_index_unref");
  if (--e->rni_refcnt != 0) return;
  (void)patricia_delete(&rt_table_nameidx_tree, &e->rni_node);
  // Only now can the id be given to another name: as long as one family has a table of this name,
  // the id stays reserved for it.
  rt_ift_remove(&rt_table_nameidx_list, e->rni_index);
  free(e, M_RTABLE);
}

// Exact lookup within one family. The length must include the NUL, as stored keys do; 0 means that
// name is a NUL-terminated string to be measured here. A name longer than the field gives null,
// not an error.
struct rtb *rt_table_name_find(int af, uint32_t namelen, const char *name) {
  if (!af_ok(af) || rt_table_name_roots[af] == nullptr || name == nullptr) return nullptr;
  if (namelen == 0) namelen = static_cast<uint32_t>(strlen(name) + 1);
  if (namelen > RTB_NAMELEN) return nullptr;
  return reinterpret_cast<struct rtb *>(
      patricia_get(rt_table_name_roots[af], static_cast<uint16_t>(namelen), name));
}

struct rtb *rt_table_name_getnext(int af, uint32_t namelen, const char *name) {
  if (!af_ok(af) || rt_table_name_roots[af] == nullptr) return nullptr;
  // No name given starts the walk at the first table of the tree.
  if (namelen == 0 || name == nullptr)
    return reinterpret_cast<struct rtb *>(patricia_find_next(rt_table_name_roots[af], nullptr));
  if (namelen > RTB_NAMELEN) return nullptr;
  return reinterpret_cast<struct rtb *>(
      patricia_getnext(rt_table_name_roots[af], static_cast<uint16_t>(namelen), name, false));
}

// Replaces the family's whole row of hooks. Requests for a family are refused with EPROTONOSUPPORT
// until both alloc and op are set; the two interface hooks may be null.
void rt_table_register(int af, rt_table_alloc_fn alloc, rt_table_op_fn op,
                       rt_table_ifs_fn ifs_detach, rt_table_ifs_free_fn ifs_free) {
  if (af <= 0 || af > RT_MAXAF) panic("rt_table_register bad AF");
  rt_table_ops[af] = {alloc, op, ifs_detach, ifs_free};
}

void rt_table_register_stats(int af, rt_table_stats_fn fn) {
  if (af <= 0 || af > RT_MAXAF) panic("rt_table_register_stats bad AF");
  rt_table_stats[af] = fn;
}

// Second stage of a deletion. It frees the table only if it is flagged deleted and unreferenced,
// and the family's op accepts another delete call; if op refuses, the table stays.
int rt_table_unref(struct rtb *rtb) {
  if (rtb->rtb_refcnt != 0 || !(rtb->rtb_flags & RTBF_DELETED)) return EBUSY;
  rt_table_op_fn op = rt_table_ops[rtb->rtb_af].op;
  if (op != nullptr && op(rtb, 3, 0, 0) != 0) return EOPNOTSUPP;
  rt_table_free(rtb);
  return 0;
}

// Tears a deleted table down for good. Routes and next hops go first, then the delete is reported
// while the id, name and logical router are still valid, and the lists and the router reference
// are released last.
void rt_table_free(struct rtb *rtb) {
  if (!(rtb->rtb_flags & RTBF_DELETED)) panic("rt_table_free not deleted");
  // Stops rt_table_release from starting a second free if a reference is dropped during the
  // teardown.
  rtb->rtb_flags |= RTBF_DONT_FREE;
  if (rnh_t *tnh = rtb->rtb_table_nh) {
    // Cleared before the hold is dropped, so the table does not point at a next hop that the
    // release may free. The hold is the one table_add took.
    rtb->rtb_table_nh = nullptr;
    rnh_unhold(tnh);
  }
  // Reports permanent routes as deleted before the table itself is, so listeners see the routes go
  // first.
  if (rtb->rtb_ops != nullptr)
    (void)rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_ALL, 0, nullptr, report_delete, rtb);
  rt_table_delete_all_perm_nh(rtb);
  if (rtb->rtb_ops != nullptr) rtb->rtb_ops->rn_free(rtb, rt_table_free_default, rtb);
  rtb_update(3, rtb);
  rt_local_table_detach(rtb, !others_with_id(rtb));
  rt_table_name_delete(rtb);
  // Must precede the free, because it reads the router id from the table. It may also free the
  // logical router, to whose name rtb_lrname points.
  lr_rtb_unref(rtb);
  free(rtb, M_RTABLE);
}

// Tells listeners and the interface state about a table: op 1 is an add, 2 a change, 3 a delete.
// An add is followed by the table's permanent and default routes, so a listener knows the table
// before it meets them.
void rtb_update(int op, struct rtb *rtb) {
  if (rts_rtblisteners()) rts_rtbreport(op, rtb);
  if (op == 1 && rts_rtlisteners() && rtb->rtb_ops != nullptr)
    (void)rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_ALL, 0, nullptr, report_add, rtb);
  switch (op) {
    case 1: rts_rtb_ifstate_attach(rtb); break;
    case 2: rts_rtb_ifstate_change(rtb); break;
    case 3:
      // A family may bring its own interface detach; it then replaces the general one and does not
      // run beside it.
      if (rt_table_ops[rtb->rtb_af].ifs_detach != nullptr)
        rt_table_ops[rtb->rtb_af].ifs_detach(rtb);
      else
        rts_rtb_ifstate_detach(rtb);
      break;
  }
}

rnh_t *rt_table_perm_nh(const struct rtb *rtb, int type) {
  rnh_t *const *slot = rt_table_perm_nh_slot(const_cast<struct rtb *>(rtb), type);
  return slot != nullptr ? *slot : nullptr;
}

// Maps a next-hop type to its place in kPermTypes, for example type 9 to slot 2. Types not listed
// there give null, so callers must test the result.
rnh_t **rt_table_perm_nh_slot(struct rtb *rtb, int type) {
  for (int s = 0; s < RT_NPERM_NH; s++)
    if (kPermTypes[s] == type) return &rtb->rtb_perm_nh[s];
  return nullptr;
}

// RNH_LOCAL is refused even if a slot might match. On EOPNOTSUPP *nh is null.
int rt_table_getnh(struct rtb *rtb, int type, rnh_t **nh) {
  *nh = type == RNH_LOCAL ? nullptr : rt_table_perm_nh(rtb, type);
  return *nh != nullptr ? 0 : EOPNOTSUPP;
}

rnh_t *rt_table_rnh_perm_alloc(struct iff *iff, rnh_output_t output, int type, nh_idx_t index) {
  rnh_t *nh = rnh_alloc2(sizeof(struct rnh), index, 0);
  if (nh == nullptr) return nullptr;
  nh->rnh_iff = iff;
  nh->rnh_output = output;
  nh->rnh_type = static_cast<uint8_t>(type);
  // Attached only once its fields are set, so whatever attaching makes visible is complete.
  rnh_attach(nh);
  return nh;
}

// Empties the slots as it detaches, so a second call does nothing.
void rt_table_delete_all_perm_nh(struct rtb *rtb) {
  for (auto &nh : rtb->rtb_perm_nh) {
    if (nh != nullptr) rnh_detach(nh);
    nh = nullptr;
  }
}

// Returns the table's own next hop, making it on first use. A later call gets the same one back
// and its index and priv are ignored. Null means that the allocation failed.
rnh_t *rnh_table_alloc(struct rtb *rtb, struct iff *iff, nh_idx_t index, int priv) {
  if (rtb->rtb_table_nh != nullptr) return rtb->rtb_table_nh;
  auto *nh = reinterpret_cast<struct rnh_table *>(rnh_alloc2(sizeof(struct rnh_table), index, priv));
  if (nh != nullptr) {
    nh->rnht_head.rnh_iff = iff;
    nh->rnht_head.rnh_output = discard_output;
    nh->rnht_head.rnh_type = RNH_TABLE;
    nh->rnht_head.rnh_flags = RNHF_CREATOR | RNHF_RELEASE;
    nh->rnht_head.rnh_rtb_id = rtb->rtb_id;
    nh->rnht_rtb = rtb;
    rnh_attach(&nh->rnht_head);
  }
  rtb->rtb_table_nh = nh != nullptr ? &nh->rnht_head : nullptr;
  return rtb->rtb_table_nh;
}

void rnh_table_free(rnh_t *nh) {
  if (nh->rnh_type != RNH_TABLE) panic("rnh_table_free not table nexthop");
  // Read before the detach, which may release the next hop. Afterwards nh is only compared as a
  // pointer, not followed.
  struct rtb *rtb = reinterpret_cast<struct rnh_table *>(nh)->rnht_rtb;
  rnh_detach(nh);
  if (rtb != nullptr && rtb->rtb_table_nh == nh) rtb->rtb_table_nh = nullptr;
}

unsigned rt_table_max_af_with_reserved_nexthops(void) { return RT_NRESERVED_AF; }

// Position of a family in the reserved list, or -1. Family 2 gives 0 and family 28 gives 1.
int rt_table_af_reserved_nh_offset(int af) {
  for (int i = 0; i < RT_NRESERVED_AF; i++)
    if (af_reserved_nh_offset_table[i] == static_cast<uint32_t>(af)) return i;
  return -1;
}

// Index of a reserved table's next hop: ten families for each of ids 0 to 2, counted from 1, so
// they fill 1 to 30. Table 1 of family 28 gets 1 + 10 * 1 + 1 = 12. Other ids or families panic,
// so callers check both first.
void rtb_table_nh_index_to_use(int af, uint16_t id, nh_idx_t *index) {
  if (id > kReservedIds)
    panic("%s called with non reserved routing table id %d", "rtb_table_nh_index_to_use", id);
  int p = rt_table_af_reserved_nh_offset(af);
  if (p < 0) panic("%s called with bad family value %d", "rtb_table_nh_index_to_use", af);
  *index = 1 + RT_NRESERVED_AF * id + static_cast<uint32_t>(p);
}

// Index for one permanent next hop. Reserved tables use the range after the table next hops, eight
// per family and id: table 1 of family 28, slot 2, gets 31 + 8 * (10 * 1 + 1) + 2 = 121. The last
// is 31 + 8 * 29 + 7 = 270. For other tables the index is 0 unless a replicated request supplies
// one.
void rtb_perm_nh_index_to_use(const struct rtb *rtb, int slot, nh_idx_t *index) {
  if (rtb->rtb_id <= kReservedIds) {
    int p = rt_table_af_reserved_nh_offset(rtb->rtb_af);
    if (p < 0)
      panic("%s called with bad family value %d in reserved rtb %d", "rtb_perm_nh_index_to_use",
            rtb->rtb_af, rtb->rtb_id);
    *index = 31 + RT_NPERM_NH * (RT_NRESERVED_AF * rtb->rtb_id + static_cast<uint32_t>(p)) +
             static_cast<uint32_t>(slot);
    return;
  }
  *index = 0;
  struct rt_request_view *rq = rt_current_request();
  // Supplied indexes count only on a replicated system and while a request has installed them;
  // addi_scope does that for adds.
  if (!rt_is_replicated() || rq == nullptr || !rq->addi_valid) return;
  if (rq->addi == nullptr || rq->type != 1)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 1",
          __FILE__, __LINE__);
  for (unsigned i = 0; i < rq->naddi; i++)
    if (rq->addi[i].slot == static_cast<uint32_t>(slot)) *index = rq->addi[i].value;
}

// Reads or writes a table's attributes as 12-byte records: a 4-byte type, a 2-byte value at offset
// 4, the rest zero when written. Op 1 stores and returns count, unknown types included; op 255
// writes out and returns how many records there are; other ops but 0 give -1.
int rtb_tlv_info(int op, struct rtb *rtb, void *records, int count) {
  auto *rec = static_cast<uint8_t *>(records);
  switch (op) {
    case 0: return 0;
    case 1:
      for (int i = 0; i < count; i++) {
        uint32_t type;
        uint16_t value;
        // Copied bytewise because the record buffer comes as an untyped pointer with no promised
        // alignment.
        __builtin_memcpy(&type, rec + 12 * i, 4);
        __builtin_memcpy(&value, rec + 12 * i + 4, 2);
        if (type == kTlvAttr10)
          rtb->rtb_tlv10 = value;
        else
          kern_log(LOG_DEBUG, "%s(): Unknown TLV type %u\n", "rtb_tlv_info", type);
      }
      return count;
    case 255: {
      int n = 0;
      for (uint32_t type = 0; type <= kTlvMaxType; type++) {
        if (type != kTlvAttr10) continue;
        // With count 0 nothing is written but n still grows, so a caller can ask for the number
        // first, here 1, and then supply room.
        if (count > 0 && n < count) {
          bzero(rec + 12 * n, 12);
          __builtin_memcpy(rec + 12 * n, &type, 4);
          __builtin_memcpy(rec + 12 * n + 4, &rtb->rtb_tlv10, 2);
        }
        n++;
      }
      return n;
    }
    default: return -1;
  }
}

// Calls fn for the family's tables in id order and stops at the first nonzero result, which it
// returns. A bad family gives 0, the same as a full walk.
int route_table_walk(int af, rt_table_walk_fn fn, void *arg) {
  if (!af_ok(af)) return 0;
  uint16_t idx = 0;
  bool first = true;
  for (;;) {
    auto *t = static_cast<struct rtb *>(rt_ift_getnext(&rt_table_list[af], first, idx, &idx));
    if (t == nullptr) return 0;
    first = false;
    // The walk goes on from idx and does not look at t again after this call.
    if (int r = fn(arg, af, t)) return r;
  }
}

// What the interface layer reads and adjusts of a table.
uint16_t rtb_flags_of(const struct rtb *rtb) { return rtb->rtb_flags; }
// Changes the count without freeing, unlike rt_table_release, and stops at zero: a count of 2 with
// delta -3 becomes 0. The new count is returned for the caller to act on.
uint32_t rtb_ref_adjust(struct rtb *rtb, int delta) {
  if (delta < 0 && rtb->rtb_refcnt < static_cast<uint32_t>(-delta))
    rtb->rtb_refcnt = 0;
  else
    rtb->rtb_refcnt += delta;
  return rtb->rtb_refcnt;
}
struct iff **rtb_primary_iff(struct rtb *rtb) { return &rtb->rtb_primary_iff; }
uint8_t *rtb_primary_score(struct rtb *rtb) { return &rtb->rtb_primary_score; }
// No configuration names a default multicast family for a table, so none
// has one: a socket that joins or leaves a group without naming a unit is
// refused (EADDRNOTAVAIL) rather than given a unit of our choosing.
struct iff *rtb_mcast_iff(struct rtb *) { return nullptr; }
void *rt_nh_route(void *nh) { return nh != nullptr ? static_cast<rnh_t *>(nh)->rnh_rt : nullptr; }
// Index 0 stands for no next hop.
uint32_t rt_nh_index(void *nh) { return nh != nullptr ? static_cast<rnh_t *>(nh)->rnh_index : 0; }
uint32_t rt_route_nh_index(void *route) {
  auto *rt = static_cast<rtentry_t *>(route);
  return rt != nullptr && rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0;
}
rnh_t *rt_route_nh(rtentry_t *rt) { return rt != nullptr ? rt->rt_nh : nullptr; }
unsigned rt_route_plen(void *route) { return route != nullptr ? static_cast<rtentry_t *>(route)->rt_plen : 0; }
const uint8_t *rt_route_prefix(void *route) {
  return route != nullptr ? reinterpret_cast<const uint8_t *>(static_cast<rtentry_t *>(route)->rt_prefix)
                          : nullptr;
}

// ---------------------------------------------------------- requests

namespace {

// The replicated slot items of an add become the request's index objects
// for the rest of the request. A table request of the routing socket has
// no view of its own yet: it gets one of the table request type.
struct addi_scope {
  struct rt_request_view *rq = nullptr;
  // Lives inside the scope object, and the request view points at it while the scope is active;
  // hence the deleted copy operations below.
  struct rt_addi_obj slots[kAddiSlots] = {};
  struct rt_addi_obj *saved = nullptr;
  unsigned saved_n = 0;
  int saved_valid = 0;
  struct rt_request_view own = {};
  struct rt_request_view *outer = nullptr;
  bool own_installed = false;

  // Points the current request at the add's slot items, saving what it had. With no extra data
  // nothing is changed and the destructor has nothing to undo.
  void install(const struct rt_table_req_extra *extra) {
    if (extra == nullptr) return;
    rq = rt_current_request();
    if (rq == nullptr) {
      // The type must be that of a table request, since rtb_perm_nh_index_to_use panics on another
      // one when indexes are installed.
      own = {kTableRequestType, 1, 0, nullptr, 0};
      outer = rt_request_in_progress;
      rt_request_in_progress = &own;
      own_installed = true;
      rq = &own;
    }
    unsigned n = 0;
    for (unsigned i = 0; i < extra->rte_nitems; i++) {
      const struct rt_addi_obj &o = extra->rte_items[i];
      // An all-zero item is empty. Storing it would overwrite what an earlier item put in slot 0.
      if (o.kind == 0 && o.slot == 0 && o.value == 0) continue;
      // Items are filed by their slot number, so this bound protects the array. The first item out
      // of range ends the scan, and those after it are not used.
      if (o.slot >= kAddiSlots) break;
      slots[o.slot] = o;
      if (o.slot + 1 > n) n = o.slot + 1;
    }
    saved = rq->addi;
    saved_n = rq->naddi;
    saved_valid = rq->addi_valid;
    rq->addi = slots;
    rq->naddi = kAddiSlots;
    rq->addi_valid = 1;
    (void)kAddiObjType;
  }
  ~addi_scope() {
    if (own_installed) rt_request_in_progress = outer;
    // Restores only if install ran and the view still points at this scope's slots, so a pointer
    // set by someone else in the meantime is kept.
    if (rq == nullptr || rq->addi != slots) return;
    rq->addi = saved;
    rq->naddi = saved_n;
    rq->addi_valid = saved_valid;
  }
  addi_scope() = default;
  addi_scope(const addi_scope &) = delete;
  addi_scope &operator=(const addi_scope &) = delete;
};

// A field of exactly RTB_NAMELEN bytes passes only if there is a NUL within it; with none, strnlen
// returns the full length and the test fails.
bool name_fits(const char *name, uint32_t len) {
  return len <= RTB_NAMELEN && strnlen(name, len) < RTB_NAMELEN;
}

void store_replicated(struct rtb *rtb, const struct rt_table_req *req) {
  for (int i = 0; i < 4; i++) rtb->rtb_repl[i] = req->rtr_repl[i];
  if (req->rtr_repl_list != nullptr)
    for (int i = 0; i < 4; i++) rtb->rtb_repl_list[i] = req->rtr_repl_list[i];
}

// Creates a table in steps: check the request, find or make the logical router, allocate through
// the family, run its op, then publish the table. The request is checked before anything is
// allocated, so those early returns need no cleanup.
int table_add(const struct rt_table_req *req, struct rtb **out,
              const struct rt_table_req_extra *extra) {
  int af = req->rtr_af;
  if (req->rtr_namelen == 0) return EDESTADDRREQ;
  if (!name_fits(req->rtr_name, req->rtr_namelen)) return EINVAL;
  // Either clash is enough: the same id or the same name within this family. The same name in
  // another family is allowed.
  if ((req->rtr_id != RT_TABLE_ID_BY_NAME && table_by_id(af, req->rtr_id) != nullptr) ||
      rt_table_name_find(af, 0, req->rtr_name) != nullptr)
    return EEXIST;
  if (req->rtr_keyoff < -2 || req->rtr_keyoff > 16) return EINVAL;
  if (req->rtr_lrid == LOGICAL_ROUTER_ID_UNSPEC) return EDESTADDRREQ;
  if (req->rtr_lrname != nullptr && !name_fits(req->rtr_lrname, req->rtr_lrnamelen)) return EINVAL;
  // A reserved table's next hop has its own index: a request may name it
  // but not another.
  if (req->rtr_id <= kReservedIds && !(req->rtr_flags & RTBRF_NO_TABLE_NH) &&
      req->rtr_table_nh_index != 0 && rt_table_af_reserved_nh_offset(af) >= 0) {
    nh_idx_t want;
    rtb_table_nh_index_to_use(af, req->rtr_id, &want);
    if (req->rtr_table_nh_index != want) return EINVAL;
  }
  // new_lr is set only if this request made the router, so a failed add does not remove one that
  // was there before.
  struct lr *lr = lr_get(req->rtr_lrid), *new_lr = nullptr;
  if (lr == nullptr) {
    if (int error = lr_alloc(req->rtr_lrid, req->rtr_lrname ? req->rtr_lrnamelen : 0,
                             req->rtr_lrname, &new_lr))
      return error;
    lr = new_lr;
  }
  // A router made here has no references until lr_rtb_ref, and lr_rtb_unref panics on a zero
  // count, so it is removed by hand.
  auto undo_lr = [&] {
    if (new_lr != nullptr) {
      rt_ift_remove(&lrtable, new_lr->lr_id);
      free(new_lr, M_LOGICALROUTER);
    }
  };
  // A copy, because the family's alloc takes the id by address and may replace a by-name request
  // with the real id.
  uint16_t id = req->rtr_id;
  struct rtb *rtb = nullptr;
  int error = rt_table_ops[af].alloc(af, &id, req->rtr_lrid, req->rtr_keyoff, req->rtr_namelen,
                                     req->rtr_name, req->rtr_options, &rtb,
                                     extra ? extra->rte_local_index : 0,
                                     extra ? extra->rte_local_value : 0);
  if (error != 0) {
    undo_lr();
    return error;
  }
  // For failures after the alloc. The table must leave the lists before its memory is freed, and
  // the router goes last.
  auto undo_table = [&] {
    rt_local_table_detach(rtb, !others_with_id(rtb));
    rt_table_name_delete(rtb);
    free(rtb, M_RTABLE);
    undo_lr();
  };
  error = rt_table_ops[af].op(rtb, 1, req->rtr_def_flags, req->rtr_def_nh_type);
  if (error != 0) {
    undo_table();
    return error;
  }
  lr_rtb_ref(rtb, lr);
  if (extra != nullptr && extra->rte_tlvs != nullptr) {
    if (rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_tlv_info == nullptr) {
      lr_rtb_unref(rtb);
      rtb->rtb_flags |= RTBF_DELETED;
      (void)rt_table_ops[af].op(rtb, 3, 0, 0);
      if (rtb->rtb_ops != nullptr) rtb->rtb_ops->rn_free(rtb, rt_table_free_default, rtb);
      rt_table_delete_all_perm_nh(rtb);
      // The unref above dropped the only reference to a router made by this request and so freed
      // it; undo_lr, run from undo_table, must not free it again.
      new_lr = nullptr;  // released by lr_rtb_unref
      undo_table();
      return EINVAL;
    }
    (void)rtb->rtb_procs->rp_tlv_info(1, rtb, extra->rte_tlvs, static_cast<int>(extra->rte_ntlvs));
  }
  if (rt_is_replicated()) store_replicated(rtb, req);
  // Defaults are settled before the add is reported, so code reached from the report already finds
  // the table as default if it became one.
  lr_rtb_update_default(rtb, 1, (req->rtr_flags & RTBRF_MAKE_DEFAULT) != 0);
  rtb_update(1, rtb);
  if (!(req->rtr_flags & RTBRF_NO_TABLE_NH) && rtb->rtb_procs != nullptr &&
      rtb->rtb_procs->rp_getnh != nullptr) {
    nh_idx_t index = req->rtr_table_nh_index;
    // A reserved table gets its fixed index even if the request named none; other tables pass on
    // the requested value.
    if (rtb->rtb_id <= kReservedIds && rt_table_af_reserved_nh_offset(af) >= 0)
      rtb_table_nh_index_to_use(af, rtb->rtb_id, &index);
    rnh_t *nh = nullptr;
    error = rtb->rtb_procs->rp_getnh(rtb, RNH_TABLE, index, rtb->rtb_id, &nh);
    // A family without a table next hop is no failure; nh stays null and the table is simply left
    // without one.
    if (error == EOPNOTSUPP) error = 0;
    if (error != 0) {
      (void)rt_table_ops[af].op(rtb, 3, 0, 0);
      return error;
    }
    // This hold belongs to the table and is dropped in rt_table_free.
    if (nh != nullptr) rnh_hold(nh);
  }
  *out = rtb;
  return 0;
}

// First stage of a deletion. The table is freed now if the family is done with it and nobody holds
// it. Otherwise it stays listed with RTBF_DELETED set, is reported as changed, and goes with its
// last reference. EBUSY therefore means accepted but not finished.
int table_delete(struct rtb *rtb, struct rtb **out) {
  if (rtb == nullptr || (rtb->rtb_flags & RTBF_DELETED)) return ENOENT;
  // May have been detached already, so the flag is tested to avoid doing it twice.
  if (rtb->rtb_table_nh != nullptr && !(rtb->rtb_table_nh->rnh_flags & RNHF_DETACHED))
    rnh_detach(rtb->rtb_table_nh);
  int error = rt_table_ops[rtb->rtb_af].op(rtb, 3, 0, 0);
  if (error != 0 && error != EBUSY) return error;
  // Moves the defaults elsewhere while the table is still valid, so no default is left pointing at
  // it when it is freed.
  lr_rtb_update_default(rtb, 3, 0);
  rtb->rtb_flags |= RTBF_DELETED;
  if (error == 0 && rtb->rtb_refcnt == 0)
    rt_table_free(rtb);
  else
    rtb_update(2, rtb);
  *out = nullptr;
  return error;
}

int table_change(struct rtb *rtb, const struct rt_table_req *req,
                 const struct rt_table_req_extra *extra, struct rtb **out) {
  // With bit 1 of the mask set, a missing table counts as success, and rt_table_request then gives
  // back a null table.
  if (rtb == nullptr) return (req->rtr_repl_mask & 1) ? 0 : ENOENT;
  bool changed = false;
  if (req->rtr_repl_mask & 1) {
    store_replicated(rtb, req);
    changed = true;
  }
  if (rtb->rtb_af == 50 && (req->rtr_options_mask & 1) && req->rtr_options != rtb->rtb_options) {
    int error = rt_table_ops[50].op(rtb, 2, req->rtr_options, 0);
    // EBUSY from the family still counts as a change and is reported; other errors end the
    // request.
    if (error != 0 && error != EBUSY) return error;
    changed = true;
  }
  if (extra != nullptr && extra->rte_tlvs != nullptr) {
    if (rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_tlv_info == nullptr) return EINVAL;
    (void)rtb->rtb_procs->rp_tlv_info(1, rtb, extra->rte_tlvs, static_cast<int>(extra->rte_ntlvs));
    if (req->rtr_repl_mask & 2) changed = true;
  }
  if (rt_is_replicated() && (req->rtr_flags & RTBRF_BACKUP_CHANGE)) changed = true;
  if (!changed) return EOPNOTSUPP;
  rtb_update(2, rtb);
  *out = rtb;
  return 0;
}

}  // namespace

// Single entry for table requests: 1 add, 2 change, 3 delete, 4 get, 5 next, 7 handed on to the
// family's op. *out is written only on success, or for a delete that ends in EBUSY, and not by op
// 7.
int rt_table_request(int op, const struct rt_table_req *req, struct rtb **out,
                     const struct rt_table_req_extra *extra) {
  int af = req->rtr_af;
  if (!af_ok(af)) return EINVAL;
  if (rt_table_ops[af].alloc == nullptr || rt_table_ops[af].op == nullptr) return EPROTONOSUPPORT;
  struct rtb *found = nullptr;
  // Handled before the exact lookup, since the starting table need not exist. By name the walk
  // follows the name tree, otherwise it takes the next higher id.
  if (op == 5) {
    found = req->rtr_id == RT_TABLE_ID_BY_NAME
                ? rt_table_name_getnext(af, req->rtr_namelen, req->rtr_name)
                : next_table(af, req->rtr_id, [](struct rtb *) { return true; });
    if (found == nullptr) return ENOENT;
    *out = found;
    return 0;
  }
  // Declared at function level so that its destructor restores the request view on each return
  // below, the early ones included.
  addi_scope scope;
  if (op == 1 && extra != nullptr) scope.install(extra);
  if (req->rtr_id == RT_TABLE_ID_BY_NAME) {
    if (req->rtr_name != nullptr && req->rtr_namelen != 0 && name_fits(req->rtr_name, req->rtr_namelen)) {
      // The caller's name may lack a NUL, and a length of 0 makes the lookup measure the string,
      // so it searches with a terminated copy.
      char name[RTB_NAMELEN] = {};
      bcopy(req->rtr_name, name, strnlen(req->rtr_name, req->rtr_namelen));
      found = rt_table_name_find(af, 0, name);
    }
  } else {
    found = table_by_id(af, req->rtr_id);
  }
  struct rtb *result = nullptr;
  int error;
  switch (op) {
    case 1: {
      // table_add gets a copy of the request whose name is terminated and whose length is exact:
      // "red" in a 16-byte field becomes length 4. A name that does not fit is left as it is for
      // table_add to refuse.
      struct rt_table_req named = *req;
      char name[RTB_NAMELEN] = {};
      if (req->rtr_namelen != 0 && name_fits(req->rtr_name, req->rtr_namelen)) {
        bcopy(req->rtr_name, name, strnlen(req->rtr_name, req->rtr_namelen));
        named.rtr_name = name;
        named.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
      }
      error = table_add(&named, &result, extra);
      break;
    }
    case 3: error = table_delete(found, &result); break;
    case 2: error = table_change(found, req, extra, &result); break;
    case 4:
      // Success with no table: *out is not written in this case.
      if (found == nullptr) return (req->rtr_repl_mask & 1) ? 0 : ENOENT;
      result = found;
      error = 0;
      break;
    case 7:
      // A table waiting for its last reference counts as gone here, though op 4 still returns it.
      if (found == nullptr || (found->rtb_flags & RTBF_DELETED)) return ENOENT;
      return rt_table_ops[af].op(found, 7, 0, 0);
    default: return EOPNOTSUPP;
  }
  if (error == 0 || (op == 3 && error == EBUSY)) *out = result;
  return error;
}

// --------------------------------------------------------- bindings

int rt_table_if_request(int op, int af, uint32_t ifl_index, uint16_t id, uint32_t *ifl_out,
                        struct rtb **out) {
  if (!af_ok(af)) return ENOPROTOOPT;
  // The binding table of a family is made by the first request that needs it, a lookup included.
  if (rt_table_if[af] == nullptr) {
    rt_table_if[af] = itable32_create(0, 0);
    if (rt_table_if[af] == nullptr) return ENOMEM;
    itable32_set_packed(rt_table_if[af], 1);
  }
  struct itable32 *t = rt_table_if[af];
  uint32_t idx = ifl_index;
  auto *bound = static_cast<struct rtb *>(itable32_lookup(t, &idx));
  switch (op) {
    case 5: {
      uint32_t next = 0;
      auto *r = static_cast<struct rtb *>(itable32_getnext(t, &idx, &next, ITABLE_WALK_ALL));
      if (r == nullptr) return ENOENT;
      *ifl_out = next;
      *out = r;
      return 0;
    }
    case 1:
    case 2: {
      struct rtb *rtb = table_by_id(af, id);
      // A deleted table takes no new bindings, so its reference count can only run down through
      // the ones it has.
      if (rtb == nullptr || (rtb->rtb_flags & RTBF_DELETED)) return EDESTADDRREQ;
      if (!rt_ifl_exists(ifl_index)) return ENOENT;
      if (bound != nullptr)
        (void)itable32_replace(t, &idx, rtb);
      else if (int error = itable32_insert(t, rtb, &idx))
        return error;
      // The new reference is taken before the old one is dropped. Binding a unit again to the same
      // table thus goes from 1 to 2 and back to 1 without touching zero.
      rtb->rtb_refcnt++;
      // May free the old table, if it was deleted and this was its last binding. After this, bound
      // is only tested for null.
      if (bound != nullptr) rt_table_release(bound);
      rts_ifrtbreport(bound != nullptr ? 2 : 1, af, ifl_index, rtb);
      *out = rtb;
      return 0;
    }
    case 3:
      if (bound == nullptr) return ENOENT;
      // Reported first, because the release below may free the table that the report describes.
      rts_ifrtbreport(3, af, ifl_index, bound);
      itable32_remove(t, &idx);
      rt_table_release(bound);
      return 0;
    case 4:
      if (bound == nullptr) return ENOENT;
      *out = bound;
      return 0;
    default: return EOPNOTSUPP;
  }
}

// --------------------------------------------------- logical routers

int lr_alloc(uint8_t id, uint32_t namelen, const char *name, struct lr **out) {
  auto *lr = static_cast<struct lr *>(malloc(sizeof(struct lr), M_LOGICALROUTER, M_NOWAIT | M_ZERO));
  if (lr == nullptr) return ENOMEM;
  // The router starts with no references; each table takes one through lr_rtb_ref. It enters
  // lrtable as the last step, so the failures before that need only the free.
  lr->lr_id = id;
  if (name != nullptr && namelen != 0) {
    if (!name_fits(name, namelen)) {
      free(lr, M_LOGICALROUTER);
      return EINVAL;
    }
    bcopy(name, lr->lr_name, strnlen(name, namelen));
  }
  if (int error = rt_ift_insert(&lrtable, lr, id)) {
    free(lr, M_LOGICALROUTER);
    return error;
  }
  *out = lr;
  return 0;
}

// Takes no reference. The pointer is good only as long as some table still keeps the router alive.
struct lr *lr_get(uint8_t id) { return static_cast<struct lr *>(rt_ift_lookup(&lrtable, id)); }

void lr_rtb_ref(struct rtb *rtb, struct lr *lr) {
  if (lr == nullptr) {
    kern_log(LOG_ERR, "%s: rtb id %d name %s lr is null\n", "lr_rtb_ref", rtb->rtb_id, rtb->rtb_name);
    return;
  }
  KASSERT(rtb->rtb_lrid == lr->lr_id, ("Assertion %s failed!", "rtb->rtb_lrid == lr->lr_id"));
  // Borrowed, not copied: it stays valid because the reference counted on the next line keeps the
  // router.
  rtb->rtb_lrname = lr->lr_name;
  lr->lr_references++;
}

// Drops a table's hold on its logical router, found again by id, and frees the router with the
// last one. A missing router is only logged, but a count already at zero panics.
void lr_rtb_unref(struct rtb *rtb) {
  struct lr *lr = lr_get(rtb->rtb_lrid);
  if (lr == nullptr) {
    kern_log(LOG_ERR, "%s: could not find logical router id %d for rtb %d name %s\n",
             "lr_rtb_unref", rtb->rtb_lrid, rtb->rtb_id, rtb->rtb_name);
    return;
  }
  if (lr->lr_references == 0) panic("Assertion %s failed!", "lr->lr_references > 0");
  if (--lr->lr_references != 0) return;
  rt_ift_remove(&lrtable, lr->lr_id);
  kern_log(LOG_DEBUG, "%s: Freeing logical router id %d\n", "lr_rtb_unref", lr->lr_id);
  free(lr, M_LOGICALROUTER);
}

bool lr_rtb_id_is_default(uint16_t id, int af) {
  struct rtb *rtb = rt_table_get(af, id);
  return rtb != nullptr && lr_rtb_is_default(rtb);
}

bool lr_rtb_is_default(const struct rtb *rtb) {
  struct lr *lr = lr_get(rtb->rtb_lrid);
  return lr != nullptr && lr->lr_default[rtb->rtb_af] == rtb;
}

// Returns 0 when there is no default, after logging it. Unlike lr_get_default_rtb it does not fall
// back to logical router 0.
uint16_t lr_get_default_rtb_id(uint8_t lrid, int af) {
  struct lr *lr = lr_get(lrid);
  struct rtb *rtb = lr != nullptr && af_ok(af) ? lr->lr_default[af] : nullptr;
  if (rtb == nullptr) {
    kern_log(LOG_ERR, "%s: could not find default tid for lr %d af %d lr %p rtb %p\n",
             "lr_get_default_rtb_id", lrid, af, static_cast<void *>(lr), static_cast<void *>(rtb));
    return 0;
  }
  return rtb->rtb_id;
}

struct rtb *lr_get_default_rtb(uint8_t lrid, int af) {
  struct lr *lr = lr_get(lrid);
  struct rtb *rtb = lr != nullptr && af_ok(af) ? lr->lr_default[af] : nullptr;
  if (rtb != nullptr) return rtb;
  // This family has no fallback: its callers get null, and nothing is logged.
  if (af == 50) return nullptr;
  kern_log(LOG_ERR, "%s: could not find default tid for lr %d af %d lr %p rtb %p\n",
           "lr_get_default_rtb", lrid, af, static_cast<void *>(lr), static_cast<void *>(rtb));
  // Other families borrow the default of logical router 0, which may be null as well.
  struct lr *lr0 = lr_get(0);
  return lr0 != nullptr && af_ok(af) ? lr0->lr_default[af] : nullptr;
}

// Keeps two defaults per family: one in the logical router and one for the whole system. Op 1
// offers a table as default, op 3 withdraws it; force matters only for op 1.
void lr_rtb_update_default(struct rtb *rtb, int op, int force) {
  struct lr *lr = lr_get(rtb->rtb_lrid);
  if (lr == nullptr) panic("Assertion %s failed!", "lr != NULL");
  int af = rtb->rtb_af;
  if (op == 1) {
    // The first table of a router becomes its default, and force lets a later one take over. The
    // system-wide default below ignores force and stays with the first.
    if (lr->lr_default[af] == nullptr || force) lr->lr_default[af] = rtb;
    if (rt_table_default[af] == nullptr) rt_table_default[af] = rtb;
    return;
  }
  if (op != 3) panic("Assertion %s failed!", "op == RTM_ADD || op == RTM_DELETE");
  if (lr->lr_default[af] == rtb) {
    // The table being removed is not flagged deleted yet, but the search starts after its own id
    // and so does not pick it again. A successor must belong to the same router.
    struct rtb *next = next_table(af, rtb->rtb_id, [&](struct rtb *t) {
      return !(t->rtb_flags & RTBF_DELETED) && t->rtb_lrid == rtb->rtb_lrid;
    });
    lr->lr_default[af] = next;
    kern_log(LOG_DEBUG, "%s: Updated default rtb for lr %d af %d from tid %d to %d\n",
             "lr_rtb_update_default", lr->lr_id, af, rtb->rtb_id,
             next != nullptr ? next->rtb_id : -1);
  }
  // The system-wide default may move to a table of another logical router, as only the deleted
  // flag is tested.
  if (rt_table_default[af] == rtb)
    rt_table_default[af] =
        next_table(af, rtb->rtb_id, [](struct rtb *t) { return !(t->rtb_flags & RTBF_DELETED); });
}

// Tells whether logical router slr matches: for match type 1 against the router owning table id,
// otherwise against rlr. An unspecified slr panics; an unknown table does not match.
bool match_lr_index(uint8_t slr, int af, uint16_t id, int match_type, uint8_t rlr) {
  if (slr == LOGICAL_ROUTER_ID_UNSPEC) panic("Assertion %s failed!", "slrid != LOGICAL_ROUTER_ID_UNSPEC");
  uint8_t remote;
  if (match_type == 1) {
    // A by-name id names no single table and acts as a wildcard that matches each router.
    if (id == RT_TABLE_ID_BY_NAME) {
      if (lrdebug & 1) kern_log(LOG_DEBUG, "%s(): matched any route table for lr %d\n", "match_lr_index", slr);
      return true;
    }
    struct rtb *rtb = rt_table_get(af, id);
    if (rtb == nullptr) return false;
    remote = rtb->rtb_lrid;
  } else {
    remote = rlr;
  }
  if (remote != slr && (lrdebug & 1))
    kern_log(LOG_DEBUG, "%s(): rlrid %d does not match slrid %d\n", "match_lr_index", remote, slr);
  return remote == slr;
}
