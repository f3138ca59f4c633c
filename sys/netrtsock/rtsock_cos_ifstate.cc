// Replication records of class of service: the twelve interface-state
// types through which daemons, forwarding engines and the backup engine
// learn of tables, bindings, policers, shapers, drop profiles, scheduler
// policies and the global container. A record keeps what its delete
// message, info and log need once the object is gone, and names the
// records a client must see first (the container, the unit or device,
// the bound table, the drop profiles a policy uses).

#include <cstddef>

#include "net/if_pred.h"
#include "net/if_var.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// One record shape serves every type; the fields a type does not use stay 0.
struct cos_rec {
  // Must stay the first member: rec() turns an rts_ifstate pointer into a cos_rec by a plain cast,
  // with no offset applied.
  struct rts_ifstate core;
  uint64_t ackmask;  // handle 2
  // Untyped, so a reader has to cast to the struct that the type's detach passed: tbl_key for
  // tables and RED, dev_loc for bindings, policer_key for policers and shapers, policy_key for
  // policies. It is null while the object lives, and the fabric and global records are deleted
  // without a key.
  void *saved;       // the key kept at delete
  // Also the index into the type and put-name arrays below. Fabric, policy and global records
  // leave it 0 and do not read it.
  int kind;          // map or table kind; policer or shaper
  uint32_t unit;     // bindings: ifl index
  uint16_t id;       // bindings: table id or code; RED: profile id
  // Filled for bindings. A table record leaves it 0 and takes the type from the live table or from
  // the saved key.
  uint16_t type;
  uint16_t proto;
  // This and the next two are copies that global_fill() takes from the container; info and log
  // read the copies, while the full message reads the container itself.
  uint32_t count;    // global: entry count
  uint16_t plp;
  uint8_t tri;
};

// Where a device sits. It is all zero when the device or the unit could not be found.
struct dev_loc {
  uint16_t ifd;
  uint8_t fpc;
  uint8_t pfe;
  uint8_t pic;  // the PIC slot on the FPC
};
// Identity of a deleted table, enough to rebuild its delete message; the entry count is not kept
// and is reported as 0 from then on.
struct tbl_key {
  uint16_t id, type;
};
// A deleted policer or shaper. The place is resolved at detach, because the unit may no longer be
// found by index when the record is read later.
struct policer_key {
  uint32_t ifl, bw, burst;
  dev_loc loc;
};
// A deleted scheduler policy. Rates, entries and counts are not kept, so info and log show them as
// 0 after the delete.
struct policy_key {
  uint32_t ifd, ifl, vc;
  uint8_t fpc, pfe;
  uint16_t flags;
  uint32_t policy_id, adap_id, service_type, aggregate;
};

// A null pointer stays null through the cast, which lets new_rec() pass on a failed allocation.
cos_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<cos_rec *>(ifs); }
cos_rec *rec(struct ifs_ident *ident) { return rec(rts_ifstate_of(ident)); }

// Indexed by table kind, so the order has to follow the values of the COS_TBL_ constants. The same
// holds for kTblDelPuts.
constexpr uint8_t kTblTypes[4] = {RTS_IFS_COS_CLASS_TABLE, RTS_IFS_COS_REWRT_TABLE, RTS_IFS_COS_FRAGMAP_TABLE,
                                  RTS_IFS_COS_RED};
// Indexed by binding kind; kMapPuts and kMapDelPuts must keep the same order.
constexpr uint8_t kMapTypes[3] = {RTS_IFS_COS_CLASS_IFLMAP, RTS_IFS_COS_REWRT_IFLMAP, RTS_IFS_COS_FRAGMAP_IFLMAP};
// Serves bindings and also the class, rewrite and fragmentation tables, since rts_cos_mapmput
// writes both sorts of message.
const char *const kMapPuts[3] = {"rts_cosclassmput", "rts_cosrewrtmput", "rts_cosfragmapmput"};
const char *const kMapDelPuts[3] = {"rts_cos_class_iflmapdelmput", "rts_cos_rewrt_iflmapdelmput",
                                    "rts_cos_fragmap_iflmapdelmput"};
const char *const kTblDelPuts[4] = {"rts_cos_class_tabledelmput", "rts_cos_rewrt_tabledelmput",
                                    "rts_cos_fragmap_tabledelmput", "rts_cos_reddelmput"};

// Accepts null and answers with a zero place, so callers can pass a failed lookup straight in.
dev_loc loc_of(const ifd_t *ifd) {
  if (ifd == nullptr) return {};
  return {ifd->ifd_index, ifd->ifd_media.ifm_fpc_slot, ifd->ifd_pfe_num,
          static_cast<uint8_t>(ifd->ifd_media.ifm_pic)};
}
dev_loc unit_loc(uint32_t ifl_index) {
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  return loc_of(ifl != nullptr ? ifl->ifl_dev : nullptr);
}

// The slot is the object's own ifs member, the pointer that later change and detach calls test.
// The result can be null, so callers check it before they fill in fields.
cos_rec *new_rec(uint8_t type, struct rts_ifstate **slot) {
  return rec(rts_svc_ifs_new(sizeof(cos_rec), type, slot));
}

// Marks the record deleted and hands over the key with its size, so K must be a flat struct
// without pointers to things that die with the object. A null record is ignored: an object whose
// attach failed can still be detached.
template <typename K>
void del_rec(struct rts_ifstate *ifs, const K *key) {
  if (ifs == nullptr) return;
  rts_svc_ifs_del(ifs, &rec(ifs)->saved, key, key != nullptr ? sizeof(K) : 0);
}

// Finds the object that owns a record, given where its ifs member lies inside it. Callers treat
// null as "the object is gone" and turn to the saved key.
template <typename O>
O *live(struct rts_ifstate *ifs) {
  return rts_svc_owner<O>(ifs, offsetof(O, ifs));
}

// ---- the global container's place in every order ----

struct rts_ifstate *global_depend(struct rts_ifcl *client) {
  // Without a container there is nothing to wait for: the error is logged and null lets the caller
  // go on to its other dependencies.
  if (cos_global_cont == nullptr) {
    kern_log(LOG_ERR, "%s: Missing forwarding class to queue container!\n", "rts_cos_global_depend");
    return nullptr;
  }
  return rts_svc_pending(client, cos_global_cont->ifs, 0);
}

// A unit that no longer exists holds nothing back, so the result is null both for a missing unit
// and for one with nothing pending.
struct rts_ifstate *unit_depend(struct rts_ifcl *client, uint32_t ifl_index) {
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  return ifl != nullptr ? rts_svc_pending(client, ifl->ifl_ifstate, 0) : nullptr;
}

// ---- tables (forwarding classes, rewrites, fragmentation maps, RED) ----

uint32_t tbl_delmput(int tkind, const tbl_key *k, uint8_t *b, uint32_t len) {
  // Clearing first means that bytes the put does not write go out as 0. The length must come from
  // tbl_delmlen() for the same kind and key.
  memset(b, 0, len);
  if (tkind == COS_TBL_RED) {
    // The RED put takes a table, so an empty one carrying just the id is built here; its count of
    // 0 agrees with the rts_cosredmlen(0) used for the length.
    cos_tbl p = {};
    p.key = k->id;
    return rts_cosredmput(RTM_OP_DELETE, 0, &p, b);
  }
  cos_map_msg m = {tkind, nullptr, 0, k->id, k->type, 0, 0};
  return rts_cos_mapmput(RTM_OP_DELETE, 0, &m, b);
}
uint32_t tbl_delmlen(int tkind, const tbl_key *k) {
  if (tkind == COS_TBL_RED) return rts_cosredmlen(0);
  // Has to be the same message that tbl_delmput() builds, or length and content would disagree.
  cos_map_msg m = {tkind, nullptr, 0, k->id, k->type, 0, 0};
  return rts_cos_mapmlen(&m);
}

// Tables wait for the global container alone. The fabric record uses this function too, as it
// never looks at what the slot points to.
struct rts_ifstate *tbl_depend(struct rts_ifcl *client, struct rts_ifstate **slot) {
  if (slot == nullptr) return nullptr;
  return global_depend(client);
}

// Returns the size of the info and copies it when out is given, so a caller can ask for the size
// first with a null buffer.
int tbl_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  cos_rec *r = rec(ident);
  const cos_tbl *t = slot != nullptr ? live<cos_tbl>(&r->core) : nullptr;
  // Three sources in order: the live table, the key kept at delete, and zeros when neither exists.
  tbl_key k = t != nullptr ? tbl_key{t->key, t->type} : r->saved != nullptr ? *static_cast<tbl_key *>(r->saved)
                                                                           : tbl_key{};
  const uint16_t count = t != nullptr ? t->count : 0;
  uint8_t b[6] = {};
  int n = 0;
  // Class and rewrite tables have a type between id and count. For id 7, type 2 and 8 entries the
  // 16-bit values 7, 2, 8 sit at offsets 0, 2, 4 and 6 is returned; the other kinds give id and
  // count in 4 bytes.
  if (r->kind == COS_TBL_CLASS || r->kind == COS_TBL_REWRT) {
    rts_svc_set<uint16_t>(b, 0, k.id);
    rts_svc_set<uint16_t>(b, 2, k.type);
    rts_svc_set<uint16_t>(b, 4, count);
    n = 6;
  } else {
    rts_svc_set<uint16_t>(b, 0, k.id);
    rts_svc_set<uint16_t>(b, 2, count);
    n = 4;
  }
  if (out != nullptr) memcpy(out, b, n);
  return n;
}

int tbl_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  cos_rec *r = rec(ifs);
  const cos_tbl *t = live<cos_tbl>(ifs);
  tbl_key k = t != nullptr ? tbl_key{t->key, t->type} : r->saved != nullptr ? *static_cast<tbl_key *>(r->saved)
                                                                           : tbl_key{};
  const int count = t != nullptr ? t->count : 0;
  switch (r->kind) {
    case COS_TBL_CLASS:
      return snprintf(buf, size, "%s  COS_CLASS_TABLE: tableid %d type %d num_entries %d\n", prefix, k.id, k.type,
                      count);
    case COS_TBL_REWRT:
      return snprintf(buf, size, "%s  COS_REWRT_TABLE: tableid %d type %d num_entries %d\n", prefix, k.id, k.type,
                      count);
    case COS_TBL_FRAGMAP:
      return snprintf(buf, size, "%s  COS_FRAGMAP_TABLE: tableid %d num_entries %d\n", prefix, k.id, count);
    default:
      // The profile id comes from the record, where attach put it, so it is printed correctly with
      // or without a saved key.
      return snprintf(buf, size, "%s  COS_RED: profile_id %d num_entries %d\n", prefix, r->id, count);
  }
}

// The saved key is handed over together with the record, since nothing else holds a pointer to it.
void cos_ifstate_free(struct rts_ifstate *ifs) { rts_svc_ifs_free(ifs, rec(ifs)->saved); }

// ---- bindings of a unit ----

cos_map_msg binding_msg(const cos_rec *r, uint16_t value) {
  // The table pointer is null because a binding names its table by id. The value is the one field
  // the record does not hold, so callers supply it.
  return {r->kind, nullptr, r->unit, r->id, r->type, r->proto, value};
}

// Answers with the first record still pending, in a fixed order: container, then unit, then bound
// table. Null means the binding may go to this client now.
struct rts_ifstate *map_depend(struct rts_ifcl *client, struct rts_ifstate **slot) {
  if (slot == nullptr) return nullptr;
  if (struct rts_ifstate *g = global_depend(client)) return g;
  cos_rec *r = rec(*slot);
  if (struct rts_ifstate *u = unit_depend(client, r->unit)) return u;
  // For this type the id is a code and not a table id, so looking it up among the tables could hit
  // an unrelated table with the same number.
  if (r->kind == COS_MAP_CLASS && r->type == COS_CLASS_CODE_TYPE) return nullptr;
  const cos_tbl_kind *k = r->kind == COS_MAP_CLASS   ? &cos_class_kind
                          : r->kind == COS_MAP_REWRT ? &cos_rewrt_kind
                                                     : &cos_fragmap_kind;
  const cos_tbl *t = cos_tbl_get(k, r->id);
  // A binding can name a table that does not exist; then there is no record to wait for.
  return t != nullptr ? rts_svc_pending(client, t->ifs, 1) : nullptr;
}

// The slot is ignored because unit, id, type and protocol live in the record and outlast the
// binding. Just the device's place has two sources: the saved one after a delete, a fresh lookup
// before.
int map_info(struct rts_ifstate **, struct ifs_ident *ident, void *out) {
  cos_rec *r = rec(ident);
  const dev_loc loc = r->saved != nullptr ? *static_cast<dev_loc *>(r->saved) : unit_loc(r->unit);
  uint8_t b[16] = {};
  // Length for class and fragmentation bindings. They fill 11 and 9 bytes, and the rest stays 0
  // from the cleared buffer.
  int n = 12;
  rts_svc_set<uint32_t>(b, 0, r->unit);
  rts_svc_set<uint16_t>(b, 4, r->id);
  switch (r->kind) {
    case COS_MAP_CLASS:
      rts_svc_set<uint16_t>(b, 6, r->type);
      rts_svc_set<uint16_t>(b, 8, loc.ifd);
      b[10] = loc.fpc;
      break;
    case COS_MAP_REWRT:
      rts_svc_set<uint16_t>(b, 6, r->type);
      // The protocol pushes the device fields two bytes further than in a class binding, so the
      // slot lands at offset 12 and the info grows to 16 bytes.
      rts_svc_set<uint16_t>(b, 8, r->proto);
      rts_svc_set<uint16_t>(b, 10, loc.ifd);
      b[12] = loc.fpc;
      n = 16;
      break;
    default:
      rts_svc_set<uint16_t>(b, 6, loc.ifd);
      b[8] = loc.fpc;
      break;
  }
  if (out != nullptr) memcpy(out, b, n);
  return n;
}

// Reads the record alone, so the line is the same before and after the delete.
int map_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  cos_rec *r = rec(ifs);
  switch (r->kind) {
    case COS_MAP_CLASS:
      return snprintf(buf, size, "%s  COS_CLASS_IFLMAP: iflidx %u tableid %d table_type %d\n", prefix, r->unit, r->id,
                      r->type);
    case COS_MAP_REWRT:
      return snprintf(buf, size, "%s  COS_REWRT_IFLMAP: iflidx %u tableid %d table_type %d proto %d\n", prefix,
                      r->unit, r->id, r->type, r->proto);
    default:
      return snprintf(buf, size, "%s  COS_FRAGMAP_IFLMAP: iflidx %u tableid %d \n", prefix, r->unit, r->id);
  }
}

// ---- fabric table ----

int fabric_info(struct rts_ifstate **slot, struct ifs_ident *, void *out) {
  // There is a single fabric table, so it is read directly and the slot merely tells whether the
  // record is still attached.
  const uint16_t count = slot != nullptr ? cos_fab_table.count : 0;
  if (out != nullptr) memcpy(out, &count, 2);
  return 2;
}
int fabric_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  return snprintf(buf, size, "%s  COS_FABRIC: num_entries %d\n", prefix,
                  ifs->rts_ifs_ptr != nullptr ? cos_fab_table.count : 0);
}

// ---- policers and shapers ----

struct rts_ifstate *policer_depend(struct rts_ifcl *client, struct rts_ifstate **slot) {
  // Same order as for bindings: container before unit. Once the policer is gone there is no unit
  // to wait for, since the index is taken from the live object.
  if (slot == nullptr) return nullptr;
  if (struct rts_ifstate *g = global_depend(client)) return g;
  const cos_policer *p = live<cos_policer>(*slot);
  return p != nullptr ? unit_depend(client, p->ifl_index) : nullptr;
}
int policer_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  cos_rec *r = rec(ident);
  const cos_policer *p = slot != nullptr ? live<cos_policer>(&r->core) : nullptr;
  // A live policer's place is looked up on each call; a deleted one reports the place it had at
  // detach.
  policer_key k = p != nullptr ? policer_key{p->ifl_index, p->bandwidth, p->burst, unit_loc(p->ifl_index)}
                  : r->saved != nullptr ? *static_cast<policer_key *>(r->saved)
                                        : policer_key{};
  uint8_t b[16] = {};
  rts_svc_set<uint32_t>(b, 0, k.ifl);
  rts_svc_set<uint32_t>(b, 4, k.bw);
  rts_svc_set<uint32_t>(b, 8, k.burst);
  rts_svc_set<uint16_t>(b, 12, k.loc.ifd);
  b[14] = k.loc.fpc;
  // The last byte is filled for a deleted policer and stays 0 for a live one. Readers of this
  // 16-byte layout see that difference, so keep it.
  b[15] = p != nullptr ? 0 : k.loc.pfe;
  if (out != nullptr) memcpy(out, b, sizeof b);
  return 16;
}
int policer_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  cos_rec *r = rec(ifs);
  const cos_policer *p = live<cos_policer>(ifs);
  // The place is left empty because the log line does not print it.
  policer_key k = p != nullptr ? policer_key{p->ifl_index, p->bandwidth, p->burst, {}}
                  : r->saved != nullptr ? *static_cast<policer_key *>(r->saved)
                                        : policer_key{};
  return snprintf(buf, size,
                  r->kind == COS_SHAPER ? "%s  COS_SHAPER: iflidx %u obwidth %d oburst %d\n"
                                        : "%s  COS_POLICER: iflidx %u ibwidth %d iburst %d\n",
                  prefix, k.ifl, static_cast<int>(k.bw), static_cast<int>(k.burst));
}

// ---- scheduler policies ----

bool device_policy(const cos_policy_table *p) { return p->ifl_index == COS_NONE && p->ifd_index != COS_NONE; }

// Builds the fixed-size delete message by hand from the saved key. Fields not set here go out as 0
// thanks to the clearing.
uint32_t policydelmput(const policy_key &k, uint8_t *b) {
  memset(b, 0, COS_POLICY_LEN);
  rts_svc_hdr(b, 97, RTM_COS_POLICY, RTM_OP_DELETE, 0, COS_POLICY_LEN, COS_POLICY_LEN);
  rts_svc_set<uint32_t>(b, 28, k.policy_id);
  rts_svc_set<uint32_t>(b, 32, k.adap_id);
  rts_svc_set<uint32_t>(b, 36, k.ifd);
  rts_svc_set<uint32_t>(b, 40, k.ifl);
  rts_svc_set<uint32_t>(b, 44, k.vc);
  rts_svc_set<uint32_t>(b, 48, k.service_type);
  // Same offset at which live_msg() stores the flags of a live policy, so a receiver finds them in
  // one place for both messages.
  rts_svc_set<uint32_t>(b, 124, k.flags);
  return COS_POLICY_LEN;
}

// Checks in order the container, the device or unit, and then the drop profiles of the policy's
// entries, returning the first one still pending. A client thus gets the policy after the things
// it refers to.
struct rts_ifstate *policy_depend(struct rts_ifcl *client, struct rts_ifstate **slot) {
  if (slot == nullptr) return nullptr;
  if (struct rts_ifstate *g = global_depend(client)) return g;
  const cos_policy_table *p = live<cos_policy_table>(*slot);
  if (p == nullptr) return nullptr;
  // A policy hangs either on a device or on a unit. A device that cannot be found does not hold
  // the policy back, and the scan goes on to the profiles.
  if (device_policy(p)) {
    ifd_t *ifd = ifd_lookup_index(p->ifd_index);
    if (struct rts_ifstate *d = ifd != nullptr ? rts_svc_pending(client, ifd->ifd_ifstate, 1) : nullptr) return d;
  } else if (p->service_type != 2) {
    if (struct rts_ifstate *u = unit_depend(client, p->ifl_index)) return u;
  }
  for (uint32_t i = 0; i < p->count; i++) {
    uint16_t ids[COS_DROP_PROFILES];
    // Copied out instead of read in place, because the ids sit at byte offset 34 of a packed
    // entry, and because the sort below must not reorder the policy's own data.
    memcpy(ids, p->entries + i * COS_POLICY_ENTRY_LEN + 34, sizeof ids);
    // Sorting puts equal ids side by side so that the loop can skip repeats by looking one step
    // back.
    qsort(ids, COS_DROP_PROFILES, sizeof ids[0], rts_cos_drop_profile_cmp);
    for (int j = 0; j < COS_DROP_PROFILES; j++) {
      // Id 0 means no profile. Ids 5, 0, 5, 3 become 0, 3, 5, 5 after the sort, so just 3 and the
      // first 5 are looked up.
      if (ids[j] == 0 || (j > 0 && ids[j] == ids[j - 1])) continue;
      const cos_tbl *red = cos_tbl_get(&cos_red_kind, ids[j]);
      if (struct rts_ifstate *d = red != nullptr ? rts_svc_pending(client, red->ifs, 1) : nullptr) return d;
    }
  }
  return nullptr;
}

// The size is always 108 bytes, with or without a live policy; what is not known stays 0.
int policy_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  constexpr int kLen = 108;
  cos_rec *r = rec(ident);
  const cos_policy_table *p = slot != nullptr ? live<cos_policy_table>(&r->core) : nullptr;
  uint8_t b[kLen] = {};
  if (p != nullptr) {
    // The device may be missing, also for a policy that names just a unit; the slot at offset 12
    // is then 0.
    const ifd_t *ifd = ifd_lookup_index(p->ifd_index);
    rts_svc_set<uint32_t>(b, 0, p->ifd_index);
    rts_svc_set<uint32_t>(b, 4, p->ifl_index);
    rts_svc_set<uint32_t>(b, 8, p->vc_index);
    b[12] = ifd != nullptr ? ifd->ifd_media.ifm_fpc_slot : 0;
    rts_svc_set<uint32_t>(b, 16, p->policy_id);
    rts_svc_set<uint32_t>(b, 20, p->adaptive_shaper_id);
    rts_svc_set<uint32_t>(b, 24, p->service_type);
    rts_svc_set<uint32_t>(b, 28, p->service);
    // Six 8-byte rates take offsets 32 to 79, the last one starting at 72, so the next field
    // begins at 80. Adding a rate would shift everything after it.
    for (int i = 0; i < 6; i++) rts_svc_set<uint64_t>(b, 32 + 8 * i, p->rates[i]);
    b[80] = p->rem_shaping_type;
    b[81] = p->rem_dbr_type;
    rts_svc_set<uint32_t>(b, 84, p->exc_bw_type);
    rts_svc_set<uint64_t>(b, 88, p->exc_bw_rate);
    rts_svc_set<uint32_t>(b, 96, p->service_instance);
    rts_svc_set<uint32_t>(b, 100, p->count);
    rts_svc_set<uint32_t>(b, 104, p->adaptive_shaper_count);
  } else if (r->saved != nullptr) {
    // Same offsets as in the live branch. The fields from 28 on remain 0 because the key does not
    // hold them.
    const auto *k = static_cast<policy_key *>(r->saved);
    rts_svc_set<uint32_t>(b, 0, k->ifd);
    rts_svc_set<uint32_t>(b, 4, k->ifl);
    rts_svc_set<uint32_t>(b, 8, k->vc);
    b[12] = k->fpc;
    rts_svc_set<uint32_t>(b, 16, k->policy_id);
    rts_svc_set<uint32_t>(b, 20, k->adap_id);
    rts_svc_set<uint32_t>(b, 24, k->service_type);
  }
  if (out != nullptr) memcpy(out, b, kLen);
  return kLen;
}

int policy_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  cos_rec *r = rec(ifs);
  // For a deleted policy this zeroed table is filled from the saved key, so one format string
  // serves both cases. It must outlive the snprintf below, as p may point to it.
  cos_policy_table d = {};
  const cos_policy_table *p = live<cos_policy_table>(ifs);
  if (p == nullptr) {
    if (r->saved != nullptr) {
      const auto *k = static_cast<policy_key *>(r->saved);
      d.ifd_index = k->ifd;
      d.ifl_index = k->ifl;
      d.vc_index = k->vc;
      d.policy_id = k->policy_id;
      d.adaptive_shaper_id = k->adap_id;
      d.service_type = k->service_type;
    }
    // Taken without a saved key as well: the line is then printed with zeros and no null pointer
    // is followed.
    p = &d;
  }
  return snprintf(buf, size,
                  "%s  COS_POLICY: ifdidx %d iflidx %u vcidx %u policy_id %d isfabric %d srvc %d srvc inst %d "
                  "num_entries %d adap_shaper_id %d, num_adap_shapers %d guaranteed_rate %llu delay_buffer_rate "
                  "%llu delay_buffer_time %llu remaining s-g-d rates { %llu, %llu, %llu } rem_sh_type %d "
                  "rem_dbr_type %d exc_bw_type %d exc_bw_rate %llu\n",
                  prefix, static_cast<int>(p->ifd_index), p->ifl_index, p->vc_index, static_cast<int>(p->policy_id),
                  static_cast<int>(p->service_type), static_cast<int>(p->service),
                  static_cast<int>(p->service_instance), static_cast<int>(p->count),
                  static_cast<int>(p->adaptive_shaper_id), static_cast<int>(p->adaptive_shaper_count),
                  static_cast<unsigned long long>(p->rates[0]), static_cast<unsigned long long>(p->rates[1]),
                  static_cast<unsigned long long>(p->rates[2]), static_cast<unsigned long long>(p->rates[3]),
                  static_cast<unsigned long long>(p->rates[4]), static_cast<unsigned long long>(p->rates[5]),
                  p->rem_shaping_type, p->rem_dbr_type, static_cast<int>(p->exc_bw_type),
                  static_cast<unsigned long long>(p->exc_bw_rate));
}

// ---- global container ----

int global_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  cos_rec *r = rec(ident);
  uint8_t b[8] = {};
  // A null slot gives eight zero bytes, although the record still holds its last copies.
  if (slot != nullptr) {
    rts_svc_set<uint32_t>(b, 0, r->count);
    rts_svc_set<uint16_t>(b, 4, r->plp);
    b[6] = r->tri;
  }
  if (out != nullptr) memcpy(out, b, sizeof b);
  return 8;
}
int global_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  cos_rec *r = rec(ifs);
  // Unlike the info, the log keeps showing the last copied values after the container is detached.
  return snprintf(buf, size, "%s  COS_GLOBAL: num entries %d plp copy %d tri color %d\n", prefix,
                  static_cast<int>(r->count), r->plp, r->tri);
}
// The caller must have checked that cos_global_cont is set; a missing table counts as 0 entries.
void global_fill(cos_rec *r) {
  r->count = cos_global_cont->table != nullptr ? cos_global_cont->table->count : 0;
  r->plp = cos_global_cont->plp_copy;
  r->tri = cos_global_cont->tri_color;
}

// ---- the messages of a record ----

bool is_map_type(uint8_t type) {
  return type == RTS_IFS_COS_CLASS_IFLMAP || type == RTS_IFS_COS_REWRT_IFLMAP || type == RTS_IFS_COS_FRAGMAP_IFLMAP;
}

// Gives a zero key when none was saved, so a delete message can still be built. K has to be the
// struct that the type's detach stored.
template <typename K>
K saved_key(const cos_rec *r) {
  return r->saved != nullptr ? *static_cast<const K *>(r->saved) : K{};
}

// The full message of the record's live object: with no buffer its length
// (0 when the object is gone), else the bytes the put wrote. Bindings have
// no object of their own: their message is built from the record and the
// binding's value.
uint32_t live_msg(int op, cos_rec *r, uint8_t *b) {
  struct rts_ifstate *ifs = &r->core;
  const uint8_t type = ifs->rts_ifs_ident.type;
  if (is_map_type(type)) {
    // The slot holds the value, the one part the record lacks, so no message can be built once the
    // slot is gone.
    const cos_map_slot *s = live<cos_map_slot>(ifs);
    if (s == nullptr) return 0;
    cos_map_msg m = binding_msg(r, s->value);
    // The length is computed from the same message that is then written, and that many bytes are
    // cleared first. The caller's buffer must have at least this size.
    const uint32_t len = rts_cos_mapmlen(&m);
    if (b == nullptr) return len;
    memset(b, 0, len);
    return rts_cos_mapmput(op, 0, &m, b);
  }
  switch (type) {
    case RTS_IFS_COS_FABRIC:
      // The fabric table outlives its record, so the record's own pointer, and not the table,
      // tells whether it is still attached.
      if (ifs->rts_ifs_ptr == nullptr) return 0;
      return b != nullptr ? rts_cosfabricmput(op, 0, &cos_fab_table, b) : rts_cosfabricmlen(cos_fab_table.count);
    case RTS_IFS_COS_GLOBAL:
      if (ifs->rts_ifs_ptr == nullptr || cos_global_cont == nullptr) return 0;
      return b != nullptr ? rts_cosglobalmput(op, 0, cos_global_cont, b)
                          : rts_cosglobalmlen(cos_global_cont->table != nullptr ? cos_global_cont->table->count : 0);
    case RTS_IFS_COS_POLICER:
    case RTS_IFS_COS_SHAPER: {
      const cos_policer *p = live<cos_policer>(ifs);
      // Length 0 is how "gone" is reported; cos_asyncmsg() turns it into EINVAL.
      if (p == nullptr) return 0;
      if (b == nullptr) return COS_POLICER_LEN;
      memset(b, 0, COS_POLICER_LEN);
      return rts_cospolicermput(r->kind, op, 0, p, b);
    }
    case RTS_IFS_COS_POLICY: {
      const cos_policy_table *p = live<cos_policy_table>(ifs);
      if (p == nullptr) return 0;
      if (b == nullptr) return rts_cospolicymlen(p->count);
      memset(b, 0, COS_POLICY_LEN);
      // The flags are written here next to the put, at the offset that policydelmput() uses too.
      rts_svc_set<uint32_t>(b, 124, p->flags);
      return rts_cospolicymput(op, 0, p, b);
    }
    default: {
      const cos_tbl *t = live<cos_tbl>(ifs);
      if (t == nullptr) return 0;
      // RED has its own pair of put and length functions; the other three table kinds share the
      // map message, this time with a table pointer and unit 0.
      if (r->kind == COS_TBL_RED) return b != nullptr ? rts_cosredmput(op, 0, t, b) : rts_cosredmlen(t->count);
      cos_map_msg m = {r->kind, t, 0, t->key, t->type, 0, 0};
      return b != nullptr ? rts_cos_mapmput(op, 0, &m, b) : rts_cos_mapmlen(&m);
    }
  }
}

// The delete message, from what the record kept: with no buffer its
// length, else the bytes written.
uint32_t gone_msg(cos_rec *r, uint8_t *b) {
  // Never touches the object, just the record and its saved key, so it works after the object has
  // been freed.
  const uint8_t type = r->core.rts_ifs_ident.type;
  if (is_map_type(type)) {
    // The value is 0 because the binding is gone; unit, id, type and protocol come from the
    // record.
    cos_map_msg m = binding_msg(r, 0);
    const uint32_t len = rts_cos_mapmlen(&m);
    if (b == nullptr) return len;
    memset(b, 0, len);
    return rts_cos_mapmput(RTM_OP_DELETE, 0, &m, b);
  }
  switch (type) {
    case RTS_IFS_COS_FABRIC:
      if (b == nullptr) return COS_FABRIC_LEN;
      memset(b, 0, COS_FABRIC_LEN);
      return rts_cosfabricmput(RTM_OP_DELETE, 0, nullptr, b);
    case RTS_IFS_COS_GLOBAL:
      return b != nullptr ? rts_cos_globaldelmput(b) : rts_cos_globaldelmlen();
    case RTS_IFS_COS_POLICER:
    case RTS_IFS_COS_SHAPER: {
      const policer_key k = saved_key<policer_key>(r);
      // Rebuilds a policer from the key so that the ordinary put can write the delete. The null
      // last member is the record pointer.
      const cos_policer p = {k.ifl, k.bw, k.burst, nullptr};
      if (b == nullptr) return COS_POLICER_LEN;
      memset(b, 0, COS_POLICER_LEN);
      return rts_cospolicermput(r->kind, RTM_OP_DELETE, 0, &p, b);
    }
    case RTS_IFS_COS_POLICY:
      return b != nullptr ? policydelmput(saved_key<policy_key>(r), b) : COS_POLICY_LEN;
    default: {
      const tbl_key k = saved_key<tbl_key>(r);
      // tbl_delmput() needs the length for its clearing, so it is computed in both passes.
      const uint32_t len = tbl_delmlen(r->kind, &k);
      return b != nullptr ? tbl_delmput(r->kind, &k, b, len) : len;
    }
  }
}

// The put's name, for the consistency check of the send.
const char *put_name(const cos_rec *r, bool del) {
  const uint8_t type = r->core.rts_ifs_ident.type;
  // The kind picks the name, so kind and type of a record must be set consistently at attach.
  if (is_map_type(type)) return del ? kMapDelPuts[r->kind] : kMapPuts[r->kind];
  switch (type) {
    case RTS_IFS_COS_FABRIC: return del ? "rts_cos_fabricdelmput" : "rts_cosfabricmput";
    case RTS_IFS_COS_GLOBAL: return del ? "rts_cos_globaldelmput" : "rts_cosglobalmput";
    case RTS_IFS_COS_POLICER: return "rts_cospolicermput";
    case RTS_IFS_COS_SHAPER: return "rts_cosshapermput";
    case RTS_IFS_COS_POLICY: return del ? "rts_cos_policydelmput" : "rts_cospolicymput";
    // Class, rewrite and fragmentation tables share their add name with the bindings of the same
    // kind; RED needs its own, as kMapPuts has just three entries.
    default: return del ? kTblDelPuts[r->kind] : r->kind == COS_TBL_RED ? "rts_cosredmput" : kMapPuts[r->kind];
  }
}

// Works in two passes: the first measures, the second writes into the buffer that the send
// provides. Both passes use the same builder, so a put and its length function must be changed
// together.
int cos_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  cos_rec *r = rec(ident);
  const bool del = op == IFS_MSG_DEL;
  const uint32_t len = del ? gone_msg(r, nullptr) : live_msg(op, r, nullptr);
  // Reached when the object vanished before its add or change was sent; nothing goes out to the
  // client.
  if (len == 0) return EINVAL;
  // The lambda captures by reference, so the send has to call it before this function returns.
  return rts_svc_ifs_send(ident, owner, len, put_name(r, del),
                          [&](uint8_t *b) { return del ? gone_msg(r, b) : live_msg(op, r, b); });
}

// The initialisers go by position, so the nulls are placeholders that keep the later functions in
// their slots.
constexpr rts_ifstate_methods kTblMethods = {cos_asyncmsg,       tbl_depend, nullptr, cos_ifstate_free, tbl_info,
                                             nullptr,            rts_cos_get_handle, tbl_log, nullptr};
constexpr rts_ifstate_methods kMapMethods = {cos_asyncmsg,       map_depend, nullptr, cos_ifstate_free, map_info,
                                             nullptr,            rts_cos_get_handle, map_log, nullptr};
// Shares tbl_depend with the tables: the fabric record, too, waits for the container alone.
constexpr rts_ifstate_methods kFabricMethods = {cos_asyncmsg, tbl_depend, nullptr, cos_ifstate_free,
                                                fabric_info,     nullptr,    rts_cos_get_handle, fabric_log, nullptr};
constexpr rts_ifstate_methods kPolicerMethods = {cos_asyncmsg, policer_depend, nullptr, cos_ifstate_free,
                                                 policer_info,     nullptr,        rts_cos_get_handle, policer_log,
                                                 nullptr};
constexpr rts_ifstate_methods kPolicyMethods = {cos_asyncmsg, policy_depend, nullptr, cos_ifstate_free,
                                                policy_info,     nullptr,       rts_cos_get_handle, policy_log,
                                                nullptr};
// No message and no dependency function. The container stands first in the other types' order, so
// it waits for nothing itself; its bytes are obtained through rts_cos_ifstate_mlen and
// rts_cos_ifstate_mput.
constexpr rts_ifstate_methods kGlobalMethods = {nullptr,     nullptr, nullptr, cos_ifstate_free, global_info,
                                                nullptr,     rts_cos_get_handle, global_log, nullptr};

}  // namespace

extern "C" {

// Named as each type's table is.
const rts_ifstate_methods rts_cos_fabric_methods = kFabricMethods, rts_cos_class_table_methods = kTblMethods,
                          rts_cos_class_iflmap_methods = kMapMethods, rts_cos_policer_methods = kPolicerMethods,
                          rts_cos_shaper_methods = kPolicerMethods, rts_cos_red_methods = kTblMethods,
                          rts_cos_policy_methods = kPolicyMethods, rts_cos_rewrt_table_methods = kTblMethods,
                          rts_cos_rewrt_iflmap_methods = kMapMethods, rts_cos_global_methods = kGlobalMethods,
                          rts_cos_fragmap_table_methods = kTblMethods,
                          rts_cos_fragmap_iflmap_methods = kMapMethods;

// Comparison for qsort. The ids are widened to int before subtracting, so the sign is right at the
// extremes: 1 against 65535 gives -65534.
int rts_cos_drop_profile_cmp(const void *a, const void *b) {
  return static_cast<int>(*static_cast<const uint16_t *>(a)) - static_cast<int>(*static_cast<const uint16_t *>(b));
}

// Gives out the address of the record's own ack mask, which is valid as long as the record is.
void *rts_cos_get_handle(struct rts_ifstate *ifs, int which) {
  if (which != IFS_HANDLE_ACKMASK) return nullptr;
  switch (ifs->rts_ifs_ident.type) {
    case RTS_IFS_COS_FABRIC:
    case RTS_IFS_COS_POLICY:
    case RTS_IFS_COS_RED:
    case RTS_IFS_COS_REWRT_TABLE:
    case RTS_IFS_COS_REWRT_IFLMAP:
    case RTS_IFS_COS_CLASS_TABLE:
    case RTS_IFS_COS_CLASS_IFLMAP:
    case RTS_IFS_COS_POLICER:
    case RTS_IFS_COS_SHAPER:
    case RTS_IFS_COS_GLOBAL:
    case RTS_IFS_COS_FRAGMAP_TABLE:
    case RTS_IFS_COS_FRAGMAP_IFLMAP:
      return &rec(ifs)->ackmask;
    default:
      // A type outside the twelve means the pointer is not one of these records, so the cast in
      // rec() would read foreign memory; stopping is preferred to that.
      panic("%s: Unknown cos ifs type %d\n", "rts_cos_get_client_ack_mask", ifs->rts_ifs_ident.type);
  }
}

// Ties the twelve type numbers to their method tables. A new type needs a row here as well as a
// case in rts_cos_get_handle(), which panics on types it does not know.
void rts_cos_ifstate_init(void *) {
  static constexpr struct {
    uint8_t type;
    const rts_ifstate_methods *m;
  } kTypes[] = {{RTS_IFS_COS_FABRIC, &rts_cos_fabric_methods},
                {RTS_IFS_COS_CLASS_TABLE, &rts_cos_class_table_methods},
                {RTS_IFS_COS_CLASS_IFLMAP, &rts_cos_class_iflmap_methods},
                {RTS_IFS_COS_POLICER, &rts_cos_policer_methods},
                {RTS_IFS_COS_SHAPER, &rts_cos_shaper_methods},
                {RTS_IFS_COS_RED, &rts_cos_red_methods},
                {RTS_IFS_COS_POLICY, &rts_cos_policy_methods},
                {RTS_IFS_COS_REWRT_TABLE, &rts_cos_rewrt_table_methods},
                {RTS_IFS_COS_REWRT_IFLMAP, &rts_cos_rewrt_iflmap_methods},
                {RTS_IFS_COS_GLOBAL, &rts_cos_global_methods},
                {RTS_IFS_COS_FRAGMAP_TABLE, &rts_cos_fragmap_table_methods},
                {RTS_IFS_COS_FRAGMAP_IFLMAP, &rts_cos_fragmap_iflmap_methods}};
  int ret = 0;
  // Results are added up so that all types are tried before the one check below.
  for (const auto &t : kTypes) ret += rts_ifstate_register(t.type, t.m, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_cos_ifstate", __LINE__);
}

// ---- tables ----

void rts_cos_tbl_ifstate_attach(int tkind, struct cos_tbl *t) {
  // A failed allocation leaves the table without a record. The kind must be set here, because the
  // put names and message layout depend on it.
  if (cos_rec *r = new_rec(kTblTypes[tkind], &t->ifs)) {
    r->kind = tkind;
    r->id = t->key;
  }
}
void rts_cos_tbl_ifstate_change(int, struct cos_tbl *t) {
  // An object without a record is skipped, which covers a failed attach.
  if (t->ifs != nullptr) rts_svc_ifs_chg(t->ifs);
}
void rts_cos_tbl_ifstate_detach(int, struct cos_tbl *t) {
  // Taken while the table still exists; its delete message, info and log depend on this copy
  // later.
  const tbl_key k = {t->key, t->type};
  del_rec(t->ifs, &k);
}

// ---- bindings ----

void rts_cos_map_ifstate_attach(int kind, struct cos_map_slot *s, uint32_t unit, uint16_t type, uint16_t proto) {
  // Copies the binding's identity into the record, because the slot does not outlive the binding
  // and the delete message has to name unit, id, type and protocol.
  if (cos_rec *r = new_rec(kMapTypes[kind], &s->ifs)) {
    r->kind = kind;
    r->unit = unit;
    r->id = s->id;
    r->type = type;
    r->proto = proto;
  }
}
void rts_cos_map_ifstate_change(int, struct cos_map_slot *s) {
  if (s->ifs == nullptr) return;
  // A rebinding can change the id, and messages take it from the record, so it is refreshed before
  // the change is announced. Unit, type and protocol stay as set at attach.
  rec(s->ifs)->id = s->id;
  rts_svc_ifs_chg(s->ifs);
}
void rts_cos_map_ifstate_detach(int, struct cos_map_slot *s) {
  if (s->ifs == nullptr) return;
  // Looked up now, while the unit can still be found; the record's info reports this place after
  // the delete.
  const dev_loc loc = unit_loc(rec(s->ifs)->unit);
  del_rec(s->ifs, &loc);
}

// ---- fabric ----

void rts_cos_fabric_ifstate_attach(void) { (void)new_rec(RTS_IFS_COS_FABRIC, &cos_fab_table.ifs); }
void rts_cos_fabric_ifstate_change(void) {
  if (cos_fab_table.ifs != nullptr) rts_svc_ifs_chg(cos_fab_table.ifs);
}
// The type argument is spelled out because K cannot be deduced from a null pointer. No key is
// needed, since there is one fabric table.
void rts_cos_fabric_ifstate_detach(void) { del_rec<int>(cos_fab_table.ifs, nullptr); }

// ---- policers and shapers ----

void rts_cos_policer_ifstate_attach(int which, struct cos_policer *p) {
  // The type chooses the message case and the kind is passed to the put, so both are set from the
  // same argument.
  if (cos_rec *r = new_rec(which == COS_SHAPER ? RTS_IFS_COS_SHAPER : RTS_IFS_COS_POLICER, &p->ifs)) r->kind = which;
}
void rts_cos_policer_ifstate_change(int, struct cos_policer *p) {
  if (p->ifs != nullptr) rts_svc_ifs_chg(p->ifs);
}
void rts_cos_policer_ifstate_detach(int, struct cos_policer *p) {
  // Bandwidth and burst go into the delete message too, so they are kept along with the unit.
  const policer_key k = {p->ifl_index, p->bandwidth, p->burst, unit_loc(p->ifl_index)};
  del_rec(p->ifs, &k);
}

// ---- policies ----

void rts_cos_policy_ifstate_attach(struct cos_policy_table *p) { (void)new_rec(RTS_IFS_COS_POLICY, &p->ifs); }
void rts_cos_policy_ifstate_change(struct cos_policy_table *p) {
  if (p->ifs != nullptr) rts_svc_ifs_chg(p->ifs);
}
void rts_cos_policy_ifstate_detach(struct cos_policy_table *p) {
  // Checked early to spare the device and unit lookups; del_rec() would ignore a null record as
  // well.
  if (p->ifs == nullptr) return;
  policy_key k = {p->ifd_index, p->ifl_index, p->vc_index, 0, 0, p->flags, p->policy_id, p->adaptive_shaper_id,
                  p->service_type, 0};
  // The place comes from the device for a device policy and from the unit's device otherwise. If
  // the lookup fails, slot, forwarding engine and aggregate mark stay 0.
  if (device_policy(p)) {
    const ifd_t *ifd = ifd_lookup_index(p->ifd_index);
    const dev_loc loc = loc_of(ifd);
    k.fpc = loc.fpc;
    k.pfe = loc.pfe;
    if (ifd != nullptr) {
      const uint16_t t = ifd->ifd_porttype;
      k.aggregate = t == 29 || t == 30 || t == 79 || t == 104 || t == 108;
    }
  } else {
    const dev_loc loc = unit_loc(p->ifl_index);
    k.fpc = loc.fpc;
    k.pfe = loc.pfe;
    const ifl_t *ifl = ifl_lookup_index(p->ifl_index);
    k.aggregate = ifl != nullptr && is_aggregate_ifl(ifl);
  }
  del_rec(p->ifs, &k);
}

// ---- global container ----

void rts_cos_global_ifstate_attach(void) {
  // The container is announced just when it has a table. Until then cos_global_cont->ifs is not
  // set here, and global_depend() has no record of this container to name.
  if (cos_global_cont == nullptr || cos_global_cont->table == nullptr) {
    kern_log(LOG_ERR, "%s: No fcq table in global container", "rts_cos_global_ifstate_attach");
    return;
  }
  cos_rec *r = new_rec(RTS_IFS_COS_GLOBAL, &cos_global_cont->ifs);
  if (r == nullptr) {
    kern_log(LOG_ERR, "%s: Failed to allocate ifstate", "rts_cos_global_ifstate_attach");
    return;
  }
  // Done right after creation, since info and log read these copies and would show zeros
  // otherwise.
  global_fill(r);
}
void rts_cos_global_ifstate_change(void) {
  if (cos_global_cont == nullptr || cos_global_cont->ifs == nullptr) return;
  // The copies are refreshed before the change is announced, so a reader woken by it sees the new
  // counts.
  global_fill(rec(cos_global_cont->ifs));
  rts_svc_ifs_chg(cos_global_cont->ifs);
}
void rts_cos_global_ifstate_detach(void) {
  // The container may already be gone, so the pointer is checked before its record is read.
  if (cos_global_cont != nullptr) del_rec<int>(cos_global_cont->ifs, nullptr);
}

}  // extern "C"

// Runs the registration during kernel start, first in its subsystem stage, so that the types are
// known before records are created.
SYSINIT(rts_cos_ifstate, SI_SUB_CONFIGURE, SI_ORDER_FIRST, rts_cos_ifstate_init, nullptr);

// ---- the records' messages for the other routing engines ----

extern "C" {

// The operation plays no part when measuring, so a fixed one is passed. A result of 0 means the
// object is gone and no message can be made.
uint32_t rts_cos_ifstate_mlen(struct rts_ifstate *ifs) { return live_msg(IFS_MSG_ADD, rec(ifs), nullptr); }
// The buffer must hold rts_cos_ifstate_mlen() bytes, and the object must not change between the
// two calls, or the length no longer fits.
uint32_t rts_cos_ifstate_mput(int op, struct rts_ifstate *ifs, uint8_t *buf) { return live_msg(op, rec(ifs), buf); }
// Meant for records whose object has been detached; before that no key is saved, and the message
// of a table, policer or policy would carry zeros as its identity.
uint32_t rts_cos_ifstate_delmlen(struct rts_ifstate *ifs) { return gone_msg(rec(ifs), nullptr); }
uint32_t rts_cos_ifstate_delmput(struct rts_ifstate *ifs, uint8_t *buf) { return gone_msg(rec(ifs), buf); }

// The delete pairs by kind. The fabric table exists once and its delete
// names no record.
uint32_t rts_cos_fabricdelmlen(void) { return COS_FABRIC_LEN; }
// Writes the same bytes as gone_msg() does for the fabric record, without needing the record.
uint32_t rts_cos_fabricdelmput(uint8_t *buf) {
  memset(buf, 0, COS_FABRIC_LEN);
  return rts_cosfabricmput(RTM_OP_DELETE, 0, nullptr, buf);
}
// The pairs below all lead to gone_msg(), which picks the layout from the record's type and not
// from the name of the function called.
uint32_t rts_cos_policydelmlen(struct rts_ifstate *ifs) { return rts_cos_ifstate_delmlen(ifs); }
uint32_t rts_cos_policydelmput(struct rts_ifstate *ifs, uint8_t *buf) { return rts_cos_ifstate_delmput(ifs, buf); }
uint32_t rts_cos_reddelmlen(struct rts_ifstate *ifs) { return rts_cos_ifstate_delmlen(ifs); }
uint32_t rts_cos_reddelmput(struct rts_ifstate *ifs, uint8_t *buf) { return rts_cos_ifstate_delmput(ifs, buf); }
uint32_t rts_cos_rewrt_tabledelmlen(struct rts_ifstate *ifs) { return rts_cos_ifstate_delmlen(ifs); }
uint32_t rts_cos_rewrt_tabledelmput(struct rts_ifstate *ifs, uint8_t *buf) { return rts_cos_ifstate_delmput(ifs, buf); }
uint32_t rts_cos_rewrt_iflmapdelmlen(struct rts_ifstate *ifs) { return rts_cos_ifstate_delmlen(ifs); }
uint32_t rts_cos_rewrt_iflmapdelmput(struct rts_ifstate *ifs, uint8_t *buf) { return rts_cos_ifstate_delmput(ifs, buf); }
uint32_t rts_cos_class_tabledelmlen(struct rts_ifstate *ifs) { return rts_cos_ifstate_delmlen(ifs); }
uint32_t rts_cos_class_tabledelmput(struct rts_ifstate *ifs, uint8_t *buf) { return rts_cos_ifstate_delmput(ifs, buf); }
uint32_t rts_cos_class_iflmapdelmlen(struct rts_ifstate *ifs) { return rts_cos_ifstate_delmlen(ifs); }
uint32_t rts_cos_class_iflmapdelmput(struct rts_ifstate *ifs, uint8_t *buf) { return rts_cos_ifstate_delmput(ifs, buf); }
uint32_t rts_cos_policerdelmlen(struct rts_ifstate *ifs) { return rts_cos_ifstate_delmlen(ifs); }
uint32_t rts_cos_policerdelmput(struct rts_ifstate *ifs, uint8_t *buf) { return rts_cos_ifstate_delmput(ifs, buf); }
uint32_t rts_cos_shaperdelmlen(struct rts_ifstate *ifs) { return rts_cos_ifstate_delmlen(ifs); }
uint32_t rts_cos_shaperdelmput(struct rts_ifstate *ifs, uint8_t *buf) { return rts_cos_ifstate_delmput(ifs, buf); }
uint32_t rts_cos_fragmap_tabledelmlen(struct rts_ifstate *ifs) { return rts_cos_ifstate_delmlen(ifs); }
uint32_t rts_cos_fragmap_tabledelmput(struct rts_ifstate *ifs, uint8_t *buf) {
  return rts_cos_ifstate_delmput(ifs, buf);
}
uint32_t rts_cos_fragmap_iflmapdelmlen(struct rts_ifstate *ifs) { return rts_cos_ifstate_delmlen(ifs); }
uint32_t rts_cos_fragmap_iflmapdelmput(struct rts_ifstate *ifs, uint8_t *buf) {
  return rts_cos_ifstate_delmput(ifs, buf);
}

}  // extern "C"

// What the forwarding side reads of a policer, shaper or binding record:
// the unit and, for a binding, its identifiers; once the object is gone,
// the values and the device's place kept with the delete.
int rts_cos_ifstate_snapshot(struct rts_ifstate *ifs, struct cos_ifstate_snapshot *out) {
  // Cleared before any check, so the caller sees zeros and no stale values when an error is
  // returned. The output pointer itself must be valid.
  memset(out, 0, sizeof *out);
  if (ifs == nullptr) return ENOENT;
  cos_rec *r = rec(ifs);
  dev_loc loc = {};
  switch (ifs->rts_ifs_ident.type) {
    case RTS_IFS_COS_POLICER:
    case RTS_IFS_COS_SHAPER: {
      // A policer or shaper is answered from its saved key alone, so one that has not been
      // detached yields ENOENT.
      if (r->saved == nullptr) return ENOENT;
      const policer_key k = *static_cast<const policer_key *>(r->saved);
      out->ifl_index = k.ifl;
      out->bandwidth = k.bw;
      out->burst = k.burst;
      loc = k.loc;
      break;
    }
    case RTS_IFS_COS_CLASS_IFLMAP:
    case RTS_IFS_COS_REWRT_IFLMAP:
    case RTS_IFS_COS_FRAGMAP_IFLMAP:
      out->ifl_index = r->unit;
      out->id = r->id;
      out->type = r->type;
      out->proto = r->proto;
      // A live binding succeeds with its identifiers, while the device fields stay 0 because the
      // place is first recorded at detach. With neither a saved place nor an owner the result is
      // ENOENT, though the identifiers are already filled in.
      if (r->saved == nullptr) return ifs->rts_ifs_ptr != nullptr ? 0 : ENOENT;
      loc = *static_cast<const dev_loc *>(r->saved);
      break;
    default:
      return ENOENT;
  }
  // Reached with a saved place, so these describe where the device was at the time of the delete.
  out->ifd_index = loc.ifd;
  out->fpc_slot = loc.fpc;
  out->pic_slot = loc.pic;
  return 0;
}
