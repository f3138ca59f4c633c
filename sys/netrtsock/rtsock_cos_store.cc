// The class-of-service store: four key-ordered table lists, the fabric
// table, the global forwarding-class container, one record per logical
// unit with any binding (its maps, scheduler policies, policer and
// shaper), the device-level policies and the fabric policy, and the
// clean-up when a unit or device goes or the daemon clears everything.
// Entry bytes are the daemon's and the engines' business: they are kept
// exactly as the messages carry them.

#include "netrtsock/rtsock_cos.h"

#include <initializer_list>

#include "libkern/itable.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Keeps the class-of-service configuration in memory and ties its pieces together by number. Four
// key-sorted lists share one set of routines steered by a cos_tbl_kind, while unit state sits in
// cosinfo records indexed by unit number, whose map slots name a table by id and not by pointer. A
// record is made when a unit gets its first map, policy or policer, and the remove paths drop it
// once nothing is left in it. Device policies have indexes of their own, one per service type. The
// clean-up routines call the matching detach function before they free an object, and they take
// units before tables.
MALLOC_DEFINE(M_COS, "COS", "class of service");

extern "C" {
// Heads of the four lists, each sorted by ascending key with no key twice. The lookups stop early
// on the strength of that order.
struct cos_tbl *cos_class_list, *cos_rewrt_list, *cos_fragmap_list, *cos_red_list;
// A nonzero count is what marks this table as present; the entries pointer is not consulted for
// that.
struct cos_fabric_table cos_fab_table;
struct cos_global *cos_global_cont;
// Created on the first rts_cos_malloc_cosinfo call, so the readers treat null as "no records".
struct itable32 *rts_cos_ifl_table;
struct cos_policy_table *rts_cos_fabric_policy;
}

// The number is the entry size in bytes, which turns a count into a copy length: 6 class entries
// are 24 bytes, 6 rewrt entries 60. The head is held by address so that the shared routines can
// change it.
const struct cos_tbl_kind cos_class_kind = {&cos_class_list, 4,
                                            "rts_cos_delete_class_table: class table not found\n"};
const struct cos_tbl_kind cos_rewrt_kind = {&cos_rewrt_list, 10,
                                            "rts_cos_delete_rewrt_table: rewrt table not found\n"};
const struct cos_tbl_kind cos_fragmap_kind = {&cos_fragmap_list, 20,
                                              "rts_cos_delete_fragmap_table: fragmap table not found\n"};
const struct cos_tbl_kind cos_red_kind = {&cos_red_list, 2, "rts_cos_delete_red_table: red table not found\n"};

namespace {

// Device-level policies by service type 0, 1 and 3.
struct itable32 *rts_cos_policy_tab[3];

// A request for 0 bytes becomes 1, so an empty table still gets a real buffer and a null result
// can only mean that the allocation failed. M_ZERO matters too: records rely on starting out with
// null pointers and zero ids.
void *cos_alloc(size_t n) { return malloc(n != 0 ? n : 1, M_COS, M_WAITOK | M_ZERO); }
void cos_free(void *p) {
  if (p != nullptr) free(p, M_COS);
}

// A null source yields a zeroed buffer of the given size, which the update routines use to get a
// larger buffer before they fill it.
uint8_t *copy_entries(const uint8_t *src, size_t bytes) {
  auto *e = static_cast<uint8_t *>(cos_alloc(bytes));
  if (e != nullptr && bytes != 0 && src != nullptr) memcpy(e, src, bytes);
  return e;
}

}  // namespace

// ---- ordered tables ----

extern "C" int cos_tbl_create(const struct cos_tbl_kind *k, uint16_t key, uint16_t type, uint16_t count,
                              const uint8_t *entries, struct cos_tbl **out) {
  // The table is built in full before the list is touched, so a failed allocation or a duplicate
  // key leaves the list as it was.
  auto *t = static_cast<struct cos_tbl *>(cos_alloc(sizeof(struct cos_tbl)));
  if (t == nullptr) return ENOMEM;
  t->entries = copy_entries(entries, static_cast<size_t>(count) * k->entsize);
  if (t->entries == nullptr) {
    cos_free(t);
    return ENOMEM;
  }
  t->key = key;
  t->type = type;
  // alloc remembers the capacity of the buffer apart from the entries in use, so that a later
  // update can shrink and grow again without a new buffer.
  t->count = t->alloc = count;
  // pp walks the link fields and not the nodes, so inserting at the head needs no special case.
  // With keys 3 and 9 present, key 5 passes 3 and stops at 9, with pp addressing the next field of
  // 3.
  struct cos_tbl **pp = k->head;
  for (; *pp != nullptr; pp = &(*pp)->next) {
    if ((*pp)->key == key) {
      cos_free(t->entries);
      cos_free(t);
      return EEXIST;
    }
    // Because the list is sorted, reaching a greater key also proves that the new key is not in
    // it.
    if ((*pp)->key > key) break;
  }
  t->next = *pp;
  // prev holds the address of the pointer that leads to this node, either the list head or the
  // next field of the node before. The old successor has to be redirected to the new node's next
  // field, or deleting it later would write through the wrong link.
  t->prev = pp;
  if (*pp != nullptr) (*pp)->prev = &t->next;
  *pp = t;
  if (out != nullptr) *out = t;
  return 0;
}

extern "C" struct cos_tbl *cos_tbl_get(const struct cos_tbl_kind *k, uint16_t key) {
  // The scan ends at the first key above the wanted one, which the ascending order allows.
  for (struct cos_tbl *t = *k->head; t != nullptr && t->key <= key; t = t->next)
    if (t->key == key) return t;
  return nullptr;
}

// Returns the smallest key strictly above the given one, which need not exist itself: with keys 3
// and 9, both 3 and 5 lead to 9. Key 0 cannot be reached this way.
extern "C" struct cos_tbl *cos_tbl_getnext(const struct cos_tbl_kind *k, uint16_t key) {
  for (struct cos_tbl *t = *k->head; t != nullptr; t = t->next)
    if (t->key > key) return t;
  return nullptr;
}

extern "C" int cos_tbl_update(const struct cos_tbl_kind *k, uint16_t key, uint16_t type, uint16_t count,
                              const uint8_t *entries, struct cos_tbl **out) {
  struct cos_tbl *t = cos_tbl_get(k, key);
  if (t == nullptr) return ENOENT;
  // The buffer is replaced only when it is too small. A class table with room for 8 entries that
  // is updated to 5 copies 20 bytes and keeps room for 8. The new buffer is obtained before the
  // old one is freed, so ENOMEM leaves the table unchanged.
  if (count > t->alloc) {
    uint8_t *e = copy_entries(nullptr, static_cast<size_t>(count) * k->entsize);
    if (e == nullptr) return ENOMEM;
    cos_free(t->entries);
    t->entries = e;
    t->alloc = count;
  }
  t->type = type;
  t->count = count;
  // With null entries the bytes stay as they are: zero after a reallocation, the previous contents
  // otherwise.
  if (count != 0 && entries != nullptr) memcpy(t->entries, entries, static_cast<size_t>(count) * k->entsize);
  if (out != nullptr) *out = t;
  return 0;
}

// The key must exist, since a miss panics. Callers that cannot be sure have to try cos_tbl_get
// first.
extern "C" void cos_tbl_delete(const struct cos_tbl_kind *k, uint16_t key) {
  struct cos_tbl *t = cos_tbl_get(k, key);
  if (t == nullptr) panic("%s", k->delete_panic);
  *t->prev = t->next;
  // The successor takes over the address of the link that led to the deleted node, which keeps its
  // own later removal correct.
  if (t->next != nullptr) t->next->prev = t->prev;
  cos_free(t->entries);
  cos_free(t);
}

// ---- fabric table ----

extern "C" int rts_cos_create_fabric_table(uint16_t count, const uint8_t *entries) {
  if (cos_fab_table.count != 0) return EEXIST;
  uint8_t *e = copy_entries(entries, static_cast<size_t>(count) * 4);
  if (e == nullptr) return ENOMEM;
  // Entries are 4 bytes and the last byte of each is forced to zero, so for 3 entries bytes 3, 7
  // and 11 differ from what the message may have carried. The update routine does the same.
  for (uint16_t i = 0; i < count; i++) e[i * 4 + 3] = 0;
  cos_fab_table.entries = e;
  cos_fab_table.count = cos_fab_table.alloc = count;
  return 0;
}

extern "C" int rts_cos_update_fabric_table(uint16_t count, const uint8_t *entries) {
  if (cos_fab_table.count == 0) return ENOENT;
  // As with the ordered tables, the larger buffer is secured before the old one goes, and capacity
  // never shrinks on an update.
  if (count > cos_fab_table.alloc) {
    uint8_t *e = copy_entries(nullptr, static_cast<size_t>(count) * 4);
    if (e == nullptr) return ENOMEM;
    cos_free(cos_fab_table.entries);
    cos_fab_table.entries = e;
    cos_fab_table.alloc = count;
  }
  memcpy(cos_fab_table.entries, entries, static_cast<size_t>(count) * 4);
  for (uint16_t i = 0; i < count; i++) cos_fab_table.entries[i * 4 + 3] = 0;
  cos_fab_table.count = count;
  return 0;
}

extern "C" void rts_cos_delete_fabric_table(void) {
  // Deleting an absent table panics, so callers test the count or rts_cos_get_fabric_table
  // beforehand.
  if (cos_fab_table.count == 0) panic("rts_cos_delete_fabric_table: fabric table is NULL\n");
  cos_free(cos_fab_table.entries);
  cos_fab_table.entries = nullptr;
  cos_fab_table.count = cos_fab_table.alloc = 0;
}

extern "C" struct cos_fabric_table *rts_cos_get_fabric_table(void) {
  // Callers get the static object itself and not a copy, so a later update or delete shows through
  // the pointer.
  return cos_fab_table.count != 0 ? &cos_fab_table : nullptr;
}

// ---- global container ----

namespace {
// `table`: u16 count, u16 unused, count entries of 8 bytes.
struct cos_fcq_table *fcq_copy(const uint8_t *table) {
  // The count comes from the table's own header and is trusted for the copy length: a count of 3
  // reads 24 bytes starting at offset 4. The caller must pass a buffer that holds that many.
  uint16_t count = rts_svc_get<uint16_t>(table, 0);
  auto *t = static_cast<struct cos_fcq_table *>(cos_alloc(sizeof(struct cos_fcq_table)));
  if (t == nullptr) return nullptr;
  t->entries = copy_entries(table + 4, static_cast<size_t>(count) * 8);
  if (t->entries == nullptr) {
    cos_free(t);
    return nullptr;
  }
  t->count = count;
  return t;
}
void fcq_free(struct cos_fcq_table *t) {
  if (t == nullptr) return;
  cos_free(t->entries);
  cos_free(t);
}
}  // namespace

extern "C" int rts_cos_create_global(const uint8_t *table, uint8_t plp_copy, uint8_t tri_color) {
  // The global configuration counts as present only when both the container and its table exist;
  // the change and delete routines apply the same test.
  if (cos_global_cont != nullptr && cos_global_cont->table != nullptr) return EEXIST;
  if (table == nullptr) return EINVAL;
  // Records whether this call made the container, so that a failed table copy removes only what
  // was added here and an earlier container survives.
  bool made = false;
  if (cos_global_cont == nullptr) {
    cos_global_cont = static_cast<struct cos_global *>(cos_alloc(sizeof(struct cos_global)));
    if (cos_global_cont == nullptr) return ENOMEM;
    made = true;
  }
  cos_global_cont->table = fcq_copy(table);
  if (cos_global_cont->table == nullptr) {
    if (made) {
      cos_free(cos_global_cont);
      cos_global_cont = nullptr;
    }
    return ENOMEM;
  }
  cos_global_cont->plp_copy = plp_copy;
  cos_global_cont->tri_color = tri_color;
  return 0;
}

extern "C" int rts_cos_change_global(const uint8_t *table, uint8_t plp_copy, uint8_t tri_color) {
  if (cos_global_cont == nullptr || cos_global_cont->table == nullptr) return ENOENT;
  if (table == nullptr) return EINVAL;
  // The copy is made before the old table is freed, so when memory runs out the old table and both
  // flags stay in force.
  struct cos_fcq_table *t = fcq_copy(table);
  if (t == nullptr) return ENOMEM;
  fcq_free(cos_global_cont->table);
  cos_global_cont->table = t;
  cos_global_cont->plp_copy = plp_copy;
  cos_global_cont->tri_color = tri_color;
  return 0;
}

extern "C" int rts_cos_delete_global(void) {
  if (cos_global_cont == nullptr || cos_global_cont->table == nullptr) return ENOENT;
  fcq_free(cos_global_cont->table);
  cos_free(cos_global_cont);
  cos_global_cont = nullptr;
  return 0;
}

// ---- logical-unit records ----

extern "C" struct cosinfo *rts_cos_get_cosinfo(uint32_t ifl_index) {
  if (rts_cos_ifl_table == nullptr) return nullptr;
  // Null covers both a missing index and a unit without a record. The record found is the stored
  // one, so changes to it take effect directly.
  return static_cast<struct cosinfo *>(itable32_lookup(rts_cos_ifl_table, &ifl_index));
}

// Adds a record without looking for an existing one, so callers try rts_cos_get_cosinfo first.
extern "C" struct cosinfo *rts_cos_malloc_cosinfo(uint32_t ifl_index) {
  if (rts_cos_ifl_table == nullptr) {
    rts_cos_ifl_table = itable32_create(0, 0);
    if (rts_cos_ifl_table == nullptr) return nullptr;
  }
  auto *ci = static_cast<struct cosinfo *>(cos_alloc(sizeof(struct cosinfo)));
  if (ci == nullptr) return nullptr;
  ci->ifl_index = ifl_index;
  // Zeroed memory already means "unbound" for the other map slots, but this class type uses its
  // own marker. Without this line a fresh record would look bound and would never count as empty.
  ci->class_map[COS_CLASS_CODE_TYPE].id = COS_UNBOUND_CODE;
  if (itable32_insert(rts_cos_ifl_table, ci, &ifl_index) != 0) {
    cos_free(ci);
    return nullptr;
  }
  return ci;
}

// The given index need not have a record of its own. The clear loop depends on this, as it asks
// for the successor of a unit whose record it may just have freed.
extern "C" struct cosinfo *rts_cos_getnext_cosinfo(uint32_t ifl_index) {
  if (rts_cos_ifl_table == nullptr) return nullptr;
  uint32_t next = 0;
  return static_cast<struct cosinfo *>(itable32_getnext(rts_cos_ifl_table, &ifl_index, &next, 7));
}

namespace {
struct cosinfo *first_cosinfo() {
  if (rts_cos_ifl_table == nullptr) return nullptr;
  uint32_t next = 0;
  return static_cast<struct cosinfo *>(itable32_getnext(rts_cos_ifl_table, nullptr, &next, 7));
}
struct cosinfo *cosinfo_or_new(uint32_t ifl_index) {
  struct cosinfo *ci = rts_cos_get_cosinfo(ifl_index);
  return ci != nullptr ? ci : rts_cos_malloc_cosinfo(ifl_index);
}
// Takes the record out of the index before freeing it, so no lookup can reach freed memory. It
// does not free policies, the policer or the shaper, so those must already be gone or handed over.
void cosinfo_release(struct cosinfo *ci) {
  uint32_t idx = ci->ifl_index;
  itable32_remove(rts_cos_ifl_table, &idx);
  cos_free(ci);
}
}  // namespace

// The test that decides whether a record may be dropped. Any new kind of binding added to cosinfo
// has to be checked here as well, or its record could vanish while still in use.
extern "C" int rts_cos_cosinfo_empty(const struct cosinfo *ci) {
  for (int t = 0; t < COS_NTYPES; t++) {
    if (ci->class_map[t].id != rts_cos_map_unbound(COS_MAP_CLASS, static_cast<uint16_t>(t))) return 0;
    for (int p = 0; p < COS_NPROTOS; p++)
      if (ci->rewrt_map[t][p].id != 0) return 0;
  }
  if (ci->fragmap.id != 0 || ci->policy != nullptr || ci->policy3 != nullptr) return 0;
  for (int v = 1; v < COS_NVCS; v++)
    if (ci->vc_policy[v] != nullptr) return 0;
  return ci->policer == nullptr && ci->shaper == nullptr;
}

// After this call the record may be freed, so callers must not touch it again and must clear their
// slot beforehand.
extern "C" void rts_cos_nuke_empty_cosinfo(struct cosinfo *ci) {
  if (ci != nullptr && rts_cos_cosinfo_empty(ci)) cosinfo_release(ci);
}

// ---- bindings ----

extern "C" uint16_t rts_cos_map_unbound(int kind, uint16_t type) {
  // The id that stands for "no binding". It depends on the slot, because for the code-type class
  // map 0 is not the marker.
  return kind == COS_MAP_CLASS && type == COS_CLASS_CODE_TYPE ? COS_UNBOUND_CODE : 0;
}

extern "C" struct cos_map_slot *rts_cos_map_slot(struct cosinfo *ci, int kind, uint16_t type, uint16_t proto) {
  // Class maps are found by type alone, rewrite maps by type and protocol, and the fragmentation
  // map ignores both. A type or protocol out of range gives null, which callers have to check.
  switch (kind) {
    case COS_MAP_CLASS:
      return type < COS_NTYPES ? &ci->class_map[type] : nullptr;
    case COS_MAP_REWRT:
      return type < COS_NTYPES && proto < COS_NPROTOS ? &ci->rewrt_map[type][proto] : nullptr;
    default:
      return &ci->fragmap;
  }
}

namespace {
const struct cos_tbl_kind *table_kind(int kind) {
  return kind == COS_MAP_CLASS ? &cos_class_kind : kind == COS_MAP_REWRT ? &cos_rewrt_kind : &cos_fragmap_kind;
}
// Class maps of the code type carry an id that is not checked against the class list; every other
// map must name an existing table.
bool needs_table(int kind, uint16_t type) { return !(kind == COS_MAP_CLASS && type == COS_CLASS_CODE_TYPE); }
}  // namespace

extern "C" int rts_cos_map_bind(int kind, uint32_t ifl_index, uint16_t id, uint16_t type, uint16_t proto,
                                uint16_t value) {
  // Checked before any record is created, so a binding to an unknown table leaves no trace.
  if (needs_table(kind, type) && cos_tbl_get(table_kind(kind), id) == nullptr) return EINVAL;
  struct cosinfo *ci = rts_cos_get_cosinfo(ifl_index);
  if (ci != nullptr) {
    struct cos_map_slot *s = rts_cos_map_slot(ci, kind, type, proto);
    if (s == nullptr) return EINVAL;
    // An occupied slot is refused here even when the id is the same; replacing a binding is the
    // job of rts_cos_map_change.
    if (s->id != rts_cos_map_unbound(kind, type)) return EEXIST;
  } else if ((ci = rts_cos_malloc_cosinfo(ifl_index)) == nullptr) {
    return ENOMEM;
  }
  // Looked up again because ci may now be the record created just above.
  struct cos_map_slot *s = rts_cos_map_slot(ci, kind, type, proto);
  if (s == nullptr) return EINVAL;
  s->id = id;
  s->value = value;
  return 0;
}

extern "C" int rts_cos_map_change(int kind, uint32_t ifl_index, uint16_t id, uint16_t type, uint16_t proto,
                                  uint16_t value) {
  if (needs_table(kind, type) && cos_tbl_get(table_kind(kind), id) == nullptr) return EINVAL;
  struct cosinfo *ci = rts_cos_get_cosinfo(ifl_index);
  struct cos_map_slot *s = ci != nullptr ? rts_cos_map_slot(ci, kind, type, proto) : nullptr;
  // A missing record, a slot out of range and an unbound slot all give ENOENT. Nothing is created
  // on this path.
  if (s == nullptr || s->id == rts_cos_map_unbound(kind, type)) return ENOENT;
  s->id = id;
  s->value = value;
  return 0;
}

// Answers in advance whether rts_cos_map_remove would find a binding or panic.
extern "C" int rts_cos_map_chk(int kind, uint32_t ifl_index, uint16_t type, uint16_t proto) {
  struct cosinfo *ci = rts_cos_get_cosinfo(ifl_index);
  struct cos_map_slot *s = ci != nullptr ? rts_cos_map_slot(ci, kind, type, proto) : nullptr;
  return s != nullptr && s->id != rts_cos_map_unbound(kind, type) ? 0 : ENOENT;
}

extern "C" void rts_cos_map_remove(int kind, uint32_t ifl_index, uint16_t type, uint16_t proto) {
  // Rows are picked by the map kind, so their order has to match the values of the COS_MAP
  // constants. Column 0 is for a missing record, column 1 for a slot that is invalid or unbound.
  static const char *const kPanics[3][2] = {
      {"rts_cos_class_remove_map: cos_info not found\n", "rts_cos_class_remove_map: invalid table id\n"},
      {"rts_cos_rewrt_remove_map: cos_info not found\n", "rts_cos_rewrt_remove_map: invalid table id\n"},
      {"rts_cos_fragmap_remove_map: cos_info not found\n", "rts_cos_fragmap_remove_map: invalid table id\n"}};
  struct cosinfo *ci = rts_cos_get_cosinfo(ifl_index);
  if (ci == nullptr) panic("%s", kPanics[kind][0]);
  struct cos_map_slot *s = rts_cos_map_slot(ci, kind, type, proto);
  const uint16_t unbound = rts_cos_map_unbound(kind, type);
  if (s == nullptr || s->id == unbound) panic("%s", kPanics[kind][1]);
  // The slot gets its own unbound marker and not plain zero, since the emptiness test that follows
  // compares against that marker.
  s->id = unbound;
  s->value = 0;
  rts_cos_nuke_empty_cosinfo(ci);
}

// Higher (type, protocol) pairs of the same unit first, then the units
// that follow from (0, 0); protocols are the inner loop.
extern "C" int rts_cos_map_getnext(int kind, uint32_t *ifl_index, uint16_t *type, uint16_t *proto) {
  const int ntypes = kind == COS_MAP_FRAGMAP ? 1 : COS_NTYPES;
  const int nprotos = kind == COS_MAP_REWRT ? COS_NPROTOS : 1;
  struct cosinfo *ci = rts_cos_get_cosinfo(*ifl_index);
  // Type and protocol are folded into one running number, and the + 1 steps past the pair that was
  // given. For class maps type 2 gives 3, so the search resumes at type 3. For rewrite maps the
  // last protocol of type 1 gives 2 * nprotos, which unfolds to type 2, protocol 0.
  int pos = kind == COS_MAP_FRAGMAP ? 0 : *type * nprotos + (kind == COS_MAP_REWRT ? *proto : 0) + 1;
  // When the given unit has no record, the type and protocol passed in mean nothing, and the
  // search starts afresh at the next unit that has one.
  if (ci == nullptr) {
    ci = rts_cos_getnext_cosinfo(*ifl_index);
    pos = 0;
  }
  for (; ci != nullptr; ci = rts_cos_getnext_cosinfo(ci->ifl_index), pos = 0) {
    for (; pos < ntypes * nprotos; pos++) {
      const uint16_t t = static_cast<uint16_t>(pos / nprotos), p = static_cast<uint16_t>(pos % nprotos);
      struct cos_map_slot *s = rts_cos_map_slot(ci, kind, t, p);
      if (s->id != rts_cos_map_unbound(kind, t)) {
        *ifl_index = ci->ifl_index;
        *type = kind == COS_MAP_FRAGMAP ? 0 : t;
        *proto = p;
        return 0;
      }
    }
  }
  *ifl_index = 0;
  *type = 0;
  *proto = 0;
  return ENOENT;
}

// ---- policers and shapers ----

namespace {
// Policer and shaper share one structure and one set of routines; any value other than COS_SHAPER
// selects the policer.
struct cos_policer **policer_slot(struct cosinfo *ci, int which) {
  return which == COS_SHAPER ? &ci->shaper : &ci->policer;
}
}  // namespace

extern "C" int rts_cos_create_policer_table(int which, uint32_t ifl_index, uint32_t bw, uint32_t burst,
                                            struct cos_policer **out) {
  // The logical unit itself must exist, which the map bindings above do not check.
  if (ifl_lookup_index(ifl_index) == nullptr) return EINVAL;
  struct cosinfo *ci = rts_cos_get_cosinfo(ifl_index);
  if (ci != nullptr && *policer_slot(ci, which) != nullptr) return EEXIST;
  // The policer is allocated before the record, so running out of memory at either step leaves no
  // empty record behind.
  auto *p = static_cast<struct cos_policer *>(cos_alloc(sizeof(struct cos_policer)));
  if (p == nullptr) return ENOMEM;
  if (ci == nullptr && (ci = rts_cos_malloc_cosinfo(ifl_index)) == nullptr) {
    cos_free(p);
    return ENOMEM;
  }
  p->ifl_index = ifl_index;
  p->bandwidth = bw;
  p->burst = burst;
  *policer_slot(ci, which) = p;
  if (out != nullptr) *out = p;
  return 0;
}

extern "C" struct cos_policer *rts_cos_get_policer_table(int which, uint32_t ifl_index) {
  struct cosinfo *ci = rts_cos_get_cosinfo(ifl_index);
  return ci != nullptr ? *policer_slot(ci, which) : nullptr;
}

extern "C" int rts_cos_change_policer_table(int which, uint32_t ifl_index, uint32_t bw, uint32_t burst) {
  struct cos_policer *p = rts_cos_get_policer_table(which, ifl_index);
  if (p == nullptr) return ENOENT;
  p->ifl_index = ifl_index;
  p->bandwidth = bw;
  p->burst = burst;
  return 0;
}

extern "C" void rts_cos_delete_policer_table(int which, uint32_t ifl_index) {
  struct cosinfo *ci = rts_cos_get_cosinfo(ifl_index);
  struct cos_policer *p = ci != nullptr ? *policer_slot(ci, which) : nullptr;
  if (p == nullptr)
    panic(which == COS_SHAPER ? "rts_cos_delete_shaper_table: shaper not found\n"
                              : "rts_cos_delete_policer_table: policer not found\n");
  *policer_slot(ci, which) = nullptr;
  // The slot had to be cleared first, or the record would not count as empty. p is still valid
  // afterwards because the record only pointed to it.
  rts_cos_nuke_empty_cosinfo(ci);
  cos_free(p);
}

// Units without the wanted kind are skipped: if unit 4 has only a policer and unit 7 a shaper,
// asking for the shaper after unit 3 returns that of unit 7.
extern "C" struct cos_policer *rts_cos_getnext_policer_table(int which, uint32_t ifl_index) {
  for (struct cosinfo *ci = rts_cos_getnext_cosinfo(ifl_index); ci != nullptr;
       ci = rts_cos_getnext_cosinfo(ci->ifl_index))
    if (*policer_slot(ci, which) != nullptr) return *policer_slot(ci, which);
  return nullptr;
}

// Returns 0 both for a missing record and for a missing shaper; only the log messages tell the two
// apart.
extern "C" uint64_t rts_cos_get_shaping_rate_for_ifl(uint32_t ifl_index) {
  struct cosinfo *ci = rts_cos_get_cosinfo(ifl_index);
  if (ci == nullptr) {
    kern_log(LOG_ERR, "%s(): Entry not found for IFL %u in cos ifl table\n", "rts_cos_get_shaping_rate_for_ifl",
             ifl_index);
    return 0;
  }
  if (ci->shaper == nullptr) {
    kern_log(LOG_ERR, "%s(): Shaper not configured for IFL %u in cos ifl table\n",
             "rts_cos_get_shaping_rate_for_ifl", ifl_index);
    return 0;
  }
  return ci->shaper->bandwidth;
}

// ---- scheduler policies ----

namespace {

// Maps the service type to an array position, and the two differ for type 3, which sits at
// position 2. Other types give -1, which must be tested before it is used as an index.
int policy_tab_index(uint32_t service_type) {
  switch (service_type) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 3:
      return 2;
    default:
      return -1;
  }
}

// A key that names a unit is a unit key even if it names a device too.
bool device_level(const struct cos_policy_key *k) { return k->ifl_index == COS_NONE && k->ifd_index != COS_NONE; }

int make_policy_tab() {
  // Testing the first pointer is enough, because the three tables are created together and a
  // failure resets all of them to null.
  if (rts_cos_policy_tab[0] != nullptr) return 0;
  for (auto &t : rts_cos_policy_tab) {
    t = itable32_create(0, 0);
    if (t == nullptr) {
      for (auto &u : rts_cos_policy_tab) {
        if (u != nullptr) {
          itable32_destroy(u);
          // The table header is released separately, after itable32_destroy and under its own
          // malloc type.
          free(u, M_ITABLE32);
        }
        u = nullptr;
      }
      return ENOMEM;
    }
  }
  return 0;
}

// The unit slot a non-device policy lives in.
struct cos_policy_table **unit_home(struct cosinfo *ci, const struct cos_policy_key *k) {
  // A VC index takes precedence over the service type. Null means the index has no slot. Without
  // one, type 3 has its own slot and all other types share the plain one.
  if (k->vc_index != COS_NONE) return k->vc_index < COS_NVCS ? &ci->vc_policy[k->vc_index] : nullptr;
  return k->service_type == 3 ? &ci->policy3 : &ci->policy;
}

void policy_release(struct cos_policy_table *p) {
  cos_free(p->entries);
  cos_free(p);
}

}  // namespace

// An id of 0 marks a policy as not valid, and the unit walk in rts_cos_getnext_policy_table skips
// such policies.
extern "C" int rts_cos_policy_valid(const struct cos_policy_table *p) { return p != nullptr && p->policy_id != 0; }

extern "C" int rts_cos_policy_fill_data(struct cos_policy_table *p, const uint8_t *msg) {
  const uint32_t count = rts_svc_get<uint32_t>(msg, 128);
  // The only step that can fail comes first, so on ENOMEM a policy being changed keeps its old
  // entries and fields.
  uint8_t *e = copy_entries(msg + 148, static_cast<size_t>(count) * COS_POLICY_ENTRY_LEN);
  if (e == nullptr) return ENOMEM;
  cos_free(p->entries);
  p->entries = e;
  p->policy_id = rts_svc_get<uint32_t>(msg, 28);
  p->adaptive_shaper_id = 0;
  p->ifd_index = rts_svc_get<uint32_t>(msg, 36);
  p->ifl_index = rts_svc_get<uint32_t>(msg, 40);
  p->vc_index = rts_svc_get<uint32_t>(msg, 44);
  p->service_type = rts_svc_get<uint32_t>(msg, 48);
  p->service = rts_svc_get<uint32_t>(msg, 52);
  p->service_instance = rts_svc_get<uint32_t>(msg, 56);
  // The six 64-bit rates fill offsets 60 to 107, so rates[5] is read at 100 and the two single
  // bytes follow directly at 108.
  for (int i = 0; i < 6; i++) p->rates[i] = rts_svc_get<uint64_t>(msg, 60 + 8 * i);
  p->rem_shaping_type = msg[108];
  p->rem_dbr_type = msg[109];
  p->exc_bw_type = rts_svc_get<uint32_t>(msg, 112);
  p->exc_bw_rate = rts_svc_get<uint64_t>(msg, 116);
  // Read as 32 bits but stored as 16, so the upper half is dropped.
  p->flags = static_cast<uint16_t>(rts_svc_get<uint32_t>(msg, 124));
  p->count = count;
  p->adaptive_shaper_count = 0;
  return 0;
}

extern "C" struct cos_policy_table *rts_ifd_policy_lookup(uint32_t ifd_index, uint32_t service_type) {
  const int i = policy_tab_index(service_type);
  if (i < 0 || rts_cos_policy_tab[i] == nullptr) return nullptr;
  return static_cast<struct cos_policy_table *>(itable32_lookup(rts_cos_policy_tab[i], &ifd_index));
}

extern "C" struct cos_policy_table *rts_ifd_policy_getnext(uint32_t ifd_index, uint32_t service_type) {
  const int i = policy_tab_index(service_type);
  if (i < 0 || rts_cos_policy_tab[i] == nullptr) return nullptr;
  uint32_t next = 0;
  return static_cast<struct cos_policy_table *>(itable32_getnext(rts_cos_policy_tab[i], &ifd_index, &next, 7));
}

extern "C" struct cos_policy_table *rts_cos_get_policy_table(const struct cos_policy_key *k) {
  // Device policies and unit policies are stored in different places, and the key alone decides
  // which is searched. Create, change and delete use the same test and so agree on the location.
  if (device_level(k)) return rts_ifd_policy_lookup(k->ifd_index, k->service_type);
  struct cosinfo *ci = rts_cos_get_cosinfo(k->ifl_index);
  if (ci == nullptr) return nullptr;
  struct cos_policy_table **home = unit_home(ci, k);
  return home != nullptr ? *home : nullptr;
}

extern "C" int rts_cos_create_policy_table(const struct cos_policy_key *k, const uint8_t *msg,
                                           struct cos_policy_table **out) {
  if (rts_svc_get<uint32_t>(msg, 28) == 0) return EINVAL;
  // Run before the lookups so that a device policy is sure to find its table at the insert below.
  if (int e = make_policy_tab(); e != 0) return e;
  const bool dev = device_level(k);
  // A device-level policy of another service type (2) has no table to live in,
  // and a VC index above 63 no slot.
  if (dev && policy_tab_index(k->service_type) < 0) return EINVAL;
  if (!dev && k->vc_index != COS_NONE && k->vc_index >= COS_NVCS) return EINVAL;
  if (rts_cos_get_policy_table(k) != nullptr) return EEXIST;
  auto *p = static_cast<struct cos_policy_table *>(cos_alloc(sizeof(struct cos_policy_table)));
  if (p == nullptr) return ENOMEM;
  if (int e = rts_cos_policy_fill_data(p, msg); e != 0) {
    cos_free(p);
    return e;
  }
  // The key overrides what the message carried, because the stored fields must match the place
  // where the policy is kept. rts_cos_clear, for one, uses the stored ifd_index to remove the
  // policy from its table.
  p->ifd_index = k->ifd_index;
  p->ifl_index = k->ifl_index;
  p->vc_index = k->vc_index;
  p->service_type = k->service_type;
  if (dev) {
    uint32_t idx = k->ifd_index;
    if (itable32_insert(rts_cos_policy_tab[policy_tab_index(k->service_type)], p, &idx) != 0) {
      policy_release(p);
      return ENOMEM;
    }
  } else {
    struct cosinfo *ci = cosinfo_or_new(k->ifl_index);
    if (ci == nullptr) {
      policy_release(p);
      return ENOMEM;
    }
    *unit_home(ci, k) = p;
  }
  if (out != nullptr) *out = p;
  return 0;
}

extern "C" int rts_cos_change_policy_table(const struct cos_policy_key *k, const uint8_t *msg,
                                           struct cos_policy_table **out) {
  struct cos_policy_table *p = rts_cos_get_policy_table(k);
  if (p == nullptr) return ENOENT;
  // The policy is refilled in place, so its address and its position in the index or unit slot do
  // not change.
  if (int e = rts_cos_policy_fill_data(p, msg); e != 0) return e;
  p->ifd_index = k->ifd_index;
  p->ifl_index = k->ifl_index;
  p->vc_index = k->vc_index;
  p->service_type = k->service_type;
  if (out != nullptr) *out = p;
  return 0;
}

extern "C" int rts_cos_delete_policy_table(const struct cos_policy_key *k) {
  struct cos_policy_table *p = rts_cos_get_policy_table(k);
  if (p == nullptr) return ENOENT;
  if (device_level(k)) {
    uint32_t idx = k->ifd_index;
    itable32_remove(rts_cos_policy_tab[policy_tab_index(k->service_type)], &idx);
  } else {
    struct cosinfo *ci = rts_cos_get_cosinfo(k->ifl_index);
    *unit_home(ci, k) = nullptr;
    // Unlinking comes first, then the emptiness test, and the policy itself is freed last. The
    // record may be gone after this call.
    rts_cos_nuke_empty_cosinfo(ci);
  }
  policy_release(p);
  return 0;
}

// Device requests: the next device's policy of the service type. Unit
// requests of service type 0: the unit policy of each following unit, then
// its VC policies 1..63; a given VC index continues inside its unit.
// Service type 3: the type-3 policy of each following unit.
extern "C" struct cos_policy_table *rts_cos_getnext_policy_table(const struct cos_policy_key *k) {
  if (device_level(k)) return rts_ifd_policy_getnext(k->ifd_index, k->service_type);
  if (k->service_type == 3) {
    for (struct cosinfo *ci = rts_cos_getnext_cosinfo(k->ifl_index); ci != nullptr;
         ci = rts_cos_getnext_cosinfo(ci->ifl_index))
      if (rts_cos_policy_valid(ci->policy3)) return ci->policy3;
    return nullptr;
  }
  if (k->service_type != 0) return nullptr;
  struct cosinfo *ci = nullptr;
  uint32_t vc = 1;
  if (k->vc_index != COS_NONE && (ci = rts_cos_get_cosinfo(k->ifl_index)) != nullptr) {
    // Resumes just after the given VC: index 5 goes on at 6, while 63 gives 64, so the inner loop
    // ends at once and the walk moves to the next unit.
    vc = k->vc_index + 1;
  } else {
    ci = rts_cos_getnext_cosinfo(k->ifl_index);
    if (ci != nullptr && rts_cos_policy_valid(ci->policy)) return ci->policy;
  }
  while (ci != nullptr) {
    for (; vc < COS_NVCS; vc++)
      if (rts_cos_policy_valid(ci->vc_policy[vc])) return ci->vc_policy[vc];
    ci = rts_cos_getnext_cosinfo(ci->ifl_index);
    // For each further unit the VC scan starts over at 1, after the unit policy has had its turn.
    vc = 1;
    if (ci != nullptr && rts_cos_policy_valid(ci->policy)) return ci->policy;
  }
  return nullptr;
}

// The fabric policy takes its id, its count and its entries from the
// request; every other field stays zero.
extern "C" int rts_cos_create_fabric_policy(const uint8_t *msg) {
  if (rts_cos_fabric_policy != nullptr) return EEXIST;
  auto *p = static_cast<struct cos_policy_table *>(cos_alloc(sizeof(struct cos_policy_table)));
  if (p == nullptr) return ENOMEM;
  const uint32_t count = rts_svc_get<uint32_t>(msg, 128);
  p->entries = copy_entries(msg + COS_POLICY_LEN, static_cast<size_t>(count) * COS_POLICY_ENTRY_LEN);
  if (p->entries == nullptr) {
    cos_free(p);
    return ENOMEM;
  }
  // A fabric policy belongs to neither a device nor a unit, so both indexes are COS_NONE. Its
  // service type 2 has no device table, which is why it is kept in a pointer of its own.
  p->ifd_index = p->ifl_index = COS_NONE;
  p->service_type = 2;
  p->policy_id = rts_svc_get<uint32_t>(msg, 28);
  p->count = count;
  rts_cos_fabric_policy = p;
  return 0;
}

extern "C" struct cos_policy_table *rts_cos_get_fabric_policy(void) { return rts_cos_fabric_policy; }

extern "C" int rts_cos_delete_fabric_policy(void) {
  if (rts_cos_fabric_policy == nullptr) return ENOENT;
  policy_release(rts_cos_fabric_policy);
  rts_cos_fabric_policy = nullptr;
  return 0;
}

// ---- clean-up ----

extern "C" int cos_ifl_clean(uint32_t ifl_index) {
  // The unit must still be in the interface tree when this runs; otherwise the error is logged, 0
  // is returned and its record stays.
  if (ifl_lookup_index(ifl_index) == nullptr) {
    kern_log(LOG_ERR, "cos_ifl_clean: ifl for index %u not found\n", ifl_index);
    return 0;
  }
  struct cosinfo *ci = rts_cos_get_cosinfo(ifl_index);
  if (ci == nullptr) return 0;
  for (uint16_t t = 0; t < COS_NTYPES; t++) {
    struct cos_map_slot *s = &ci->class_map[t];
    if (s->id != rts_cos_map_unbound(COS_MAP_CLASS, t)) {
      if (int e = rts_cos_map_detach(COS_MAP_CLASS, nullptr, ifl_index, s->id, t, 0); e != 0) return e;
      // Each binding is cleared right after its detach succeeds. If a later detach fails, the
      // record holds only what is still attached, and a repeated call carries on from there.
      s->id = rts_cos_map_unbound(COS_MAP_CLASS, t);
    }
    for (uint16_t p = 0; p < COS_NPROTOS; p++) {
      s = &ci->rewrt_map[t][p];
      if (s->id == 0) continue;
      if (int e = rts_cos_map_detach(COS_MAP_REWRT, nullptr, ifl_index, s->id, t, p); e != 0) return e;
      s->id = 0;
    }
  }
  // Gathers all policy slots so that one loop handles them. Positions 0 and 1 are the unit
  // policies and VC v sits at 1 + v, so VCs 1 to 63 fill positions 2 to 64 of the 65.
  struct cos_policy_table **homes[2 + COS_NVCS - 1] = {&ci->policy, &ci->policy3};
  for (int v = 1; v < COS_NVCS; v++) homes[1 + v] = &ci->vc_policy[v];
  for (struct cos_policy_table **h : homes) {
    if (*h == nullptr) continue;
    // The detach needs the policy's contents, so the memory is released only afterwards and the
    // slot is then nulled.
    if (int e = rts_cos_policy_detach(*h); e != 0) return e;
    policy_release(*h);
    *h = nullptr;
  }
  for (int which : {COS_POLICER, COS_SHAPER}) {
    struct cos_policer **slot = policer_slot(ci, which);
    if (*slot == nullptr) continue;
    if (int e = rts_cos_policer_detach(which, *slot); e != 0) return e;
    cos_free(*slot);
    *slot = nullptr;
  }
  if (ci->fragmap.id != 0) {
    if (int e = rts_cos_map_detach(COS_MAP_FRAGMAP, nullptr, ifl_index, ci->fragmap.id, 0, 0); e != 0) return e;
    ci->fragmap.id = 0;
  }
  // Needs no emptiness test, because reaching this point means that every step above succeeded.
  cosinfo_release(ci);
  return 0;
}

// Handles only the device-level policies; records of the device's units are left to cos_ifl_clean.
// The first failed detach ends the work, and that policy and the remaining types stay in place.
extern "C" void cos_ifd_clean(uint32_t ifd_index) {
  if (ifd_lookup_index(ifd_index) == nullptr) {
    kern_log(LOG_ERR, "cos_ifd_clean: ifd for index %d not found\n", static_cast<int>(ifd_index));
    return;
  }
  for (uint32_t st : {0u, 1u, 3u}) {
    struct cos_policy_table *p = rts_ifd_policy_lookup(ifd_index, st);
    if (p == nullptr) continue;
    if (rts_cos_policy_detach(p) != 0) return;
    // The entry leaves the index before the policy is freed, so a lookup cannot return freed
    // memory.
    uint32_t idx = ifd_index;
    itable32_remove(rts_cos_policy_tab[policy_tab_index(st)], &idx);
    policy_release(p);
  }
}

namespace {
int clear_pfe_cos(void *, ifd_t *ifd) {
  if_pfe_ifd_clear_cos(ifd, nullptr);
  return 0;
}
void clear_tables(const struct cos_tbl_kind *k, int kind_msg) {
  // Takes the head each time, since it is deleted on every turn. A failed detach has to leave the
  // loop, or the same head would come up forever.
  while (*k->head != nullptr) {
    struct cos_tbl *t = *k->head;
    if (rts_cos_table_detach(kind_msg, t) != 0) return;
    cos_tbl_delete(k, t->key);
  }
}
}  // namespace

extern "C" void rts_cos_clear(int flag) {
  // Every unit with a record, in index order.
  for (struct cosinfo *ci = first_cosinfo(); ci != nullptr;) {
    // The index is saved because cos_ifl_clean normally frees the record, so ci must not be read
    // afterwards.
    const uint32_t idx = ci->ifl_index;
    if (cos_ifl_clean(idx) != 0) break;
    ci = rts_cos_getnext_cosinfo(idx);
  }
  if (cos_fab_table.count != 0 && rts_cos_fabric_detach() == 0) rts_cos_delete_fabric_table();
  if (rts_cos_fabric_policy != nullptr && rts_cos_policy_detach(rts_cos_fabric_policy) == 0)
    (void)rts_cos_delete_fabric_policy();
  // Tables go after the units, whose maps refer to them by id.
  clear_tables(&cos_class_kind, COS_TBL_CLASS);
  for (uint32_t st : {0u, 1u, 3u}) {
    const int i = policy_tab_index(st);
    if (rts_cos_policy_tab[i] == nullptr) continue;
    uint32_t next = 0;
    // A null key asks for the first entry, which is right here because each turn removes the one
    // it got. The break on a failed detach keeps the loop from fetching the same policy again.
    while (auto *p = static_cast<struct cos_policy_table *>(
               itable32_getnext(rts_cos_policy_tab[i], nullptr, &next, 7))) {
      if (rts_cos_policy_detach(p) != 0) break;
      uint32_t idx = p->ifd_index;
      itable32_remove(rts_cos_policy_tab[i], &idx);
      policy_release(p);
    }
  }
  clear_tables(&cos_red_kind, COS_TBL_RED);
  clear_tables(&cos_rewrt_kind, COS_TBL_REWRT);
  clear_tables(&cos_fragmap_kind, COS_TBL_FRAGMAP);
  // The engines' per-device state is cleared only on request, once for each device the walk
  // visits.
  if (flag) ifd_walk(clear_pfe_cos, nullptr);
  if (cos_global_cont != nullptr) {
    // Listeners are told before the container is freed. If that fails the function returns early
    // and the global configuration stays in place.
    if (rts_cos_global_report(RTM_OP_DELETE, nullptr) != 0) {
      kern_log(LOG_ERR, "%s: Failed updating listeners\n", "rts_cos_clear_global");
      return;
    }
    rts_cos_global_ifstate_detach();
    if (rts_cos_delete_global() != 0) kern_log(LOG_ERR, "%s: Failed table deletion\n", "rts_cos_clear_global");
  }
}
