// Class-of-service messages of the routing socket. Every handler runs on
// the service-object frame; the three map types (forwarding classes,
// rewrites, fragmentation maps) differ only in where their fields sit, so
// one handler serves them from a layout table. Every change is reported
// to the listeners of its kind (stopping at the first that fails) and
// carried by the object's interface-state record.

#include "netrtsock/rtsock_cos_msg.h"

#include "idl/rts_idl.h"
#include "idl/stats_idl.h"
#include "net/if_var.h"
#include "platform/qrv_prodinfo.h"
#include "netpfe/pfe_cos.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

using registry = rts_listener_registry<int, void *>;

// In the order rts_cosregister takes them.
enum cos_kind { K_INFO, K_FABRIC, K_CLASS, K_FRAGMAP, K_POLICY, K_RED, K_REWRT, K_POLICER, K_SHAPER, K_GLOBAL, K_N };
// One registry per kind, indexed by cos_kind. report() walks a registry to announce changes, the
// register functions fill it, and rts_cos_msg_init empties them all at start-up.
registry listeners[K_N];

// Values compared with a request's rtm_sender. A request from kOriginCosd is always answered from
// the kernel's own tables and never relayed to the forwarding engines; either value makes info_del
// pass true to rts_cos_clear.
constexpr uint32_t kOriginCosd = 12, kOriginCosdClear = 14;

// Rounds up to the next multiple of four: 0 stays 0, 5 becomes 8, and 8 stays 8.
uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// Reads a field whose width depends on the layout. Any width other than 4 is read as 16 bits, so a
// layout may only use 2 or 4.
uint32_t getw(const uint8_t *b, int off, int w) {
  return w == 4 ? rts_svc_get<uint32_t>(b, off) : rts_svc_get<uint16_t>(b, off);
}
// Counterpart of getw. With a width of 2 only the low 16 bits of the value are stored.
void setw(uint8_t *b, int off, int w, uint32_t v) {
  if (w == 4)
    rts_svc_set<uint32_t>(b, off, v);
  else
    rts_svc_set<uint16_t>(b, off, static_cast<uint16_t>(v));
}

// Without listeners the object is not touched and the result is 0. Otherwise a nonzero result is
// the error of the listener that stopped the walk. The detach functions treat that error as a veto
// and leave the records alone, while most add and change handlers still update the record and only
// pass the error back.
int report(cos_kind k, int op, void *obj) {
  if (listeners[k].count == 0) return 0;
  return listeners[k].report_until_error(op, obj);
}

// ---- map types ----

struct map_layout {
  // Holds the message type, version and fixed length. The entries start right after the fixed
  // part, at offset mt.fixlen.
  rts_svc_msgtype mt;
  int kind;
  cos_kind listener;
  // Bytes per entry, the same in the message and in the stored table, which is why entries can be
  // copied between the two without conversion.
  uint8_t entsize;
  bool round;      // entry bytes rounded up to 4 in built messages
  int w;           // width of id, selector, count and byte count
  int o_id, o_type, o_proto, o_value, o_sel, o_count, o_bytes;  // -1: not carried
  const char *reporter, *put;
};

// Forwarding-class maps have no protocol field, so map_fields reads it as 0. Three entries of 4
// bytes give a count of 3 at offset 40, a byte count of 12 at offset 42 and 12 bytes after the
// fixed part.
constexpr map_layout kClass = {{"rts_cosclassmproc", RTM_COS_CLASS, 96, COS_CLASS_LEN},
                               COS_MAP_CLASS, K_CLASS, 4, false, 2, 32, 34, -1, 36, 38, 40, 42,
                               "rts_cos_class_reporter", "rts_cosclassmput"};
// Rewrite entries are 10 bytes, which does not keep the message aligned, so built messages are
// padded. Three entries carry a byte count of 30 but take up 32 bytes.
constexpr map_layout kRewrt = {{"rts_cosrewrtmproc", RTM_COS_REWRT, 97, COS_REWRT_LEN},
                               COS_MAP_REWRT, K_REWRT, 10, true, 2, 32, 34, 36, 38, 40, 42, 44,
                               "rts_cos_rewrt_reporter", "rts_cosrewrtmput"};
// The fields here are 32 bits wide, and the count at 36 comes before the selector at 40, the
// reverse of the other two layouts. There is no type, protocol or value, so those read as 0 and
// valid_type accepts every request.
constexpr map_layout kFragmap = {{"rts_cosfragmapmproc", RTM_COS_FRAGMAP, 96, COS_FRAGMAP_LEN},
                                 COS_MAP_FRAGMAP, K_FRAGMAP, 20, false, 4, 32, -1, -1, -1, 40, 36, 44,
                                 "rts_cos_fragmap_reporter", "rts_cosfragmapmput"};

// Every kind other than class and rewrite falls through to the fragmentation layout, so a RED
// table kind must be handled before this is called, as rts_cos_table_detach does.
const map_layout &layout_of(int kind) {
  return kind == COS_MAP_CLASS ? kClass : kind == COS_MAP_REWRT ? kRewrt : kFragmap;
}
// Picks the store for a kind, with the same fall-through as layout_of; the two must stay in step.
const cos_tbl_kind *tbl_kind(int kind) {
  return kind == COS_MAP_CLASS ? &cos_class_kind : kind == COS_MAP_REWRT ? &cos_rewrt_kind : &cos_fragmap_kind;
}
// One class-map type carries no table. Its single 4-byte entry holds the bound id directly, and
// the add, delete, get and put paths all branch on this test.
bool code_type(int kind, uint16_t type) { return kind == COS_MAP_CLASS && type == COS_CLASS_CODE_TYPE; }

// Bytes of entries without padding. A table gives count times entry size, a code binding gives its
// one 4-byte entry, and a plain binding gives 0.
uint32_t map_entry_bytes(const cos_map_msg *m) {
  const map_layout &l = layout_of(m->kind);
  if (m->table != nullptr) return static_cast<uint32_t>(m->table->count) * l.entsize;
  return code_type(m->kind, m->type) ? 4 : 0;
}

}  // namespace

// Full message length for the map, padding included. It must agree with what rts_cos_mapmput
// writes, because buffers are sized from it. Three rewrite entries add 32 bytes to the fixed part,
// three class entries add 12.
extern "C" uint32_t rts_cos_mapmlen(const struct cos_map_msg *m) {
  const map_layout &l = layout_of(m->kind);
  const uint32_t bytes = map_entry_bytes(m);
  return l.mt.fixlen + (l.round ? round4(bytes) : bytes);
}

// Builds the message for a table, a binding or a code binding in b, which must have room for
// rts_cos_mapmlen(m) bytes, and returns that length. Reports pass sequence 0, while replies pass
// the request's sequence.
extern "C" uint32_t rts_cos_mapmput(int op, uint32_t seq, const struct cos_map_msg *m, uint8_t *b) {
  const map_layout &l = layout_of(m->kind);
  const uint32_t len = rts_cos_mapmlen(m), bytes = map_entry_bytes(m);
  rts_svc_hdr(b, l.mt.version, l.mt.type, op, seq, len, l.mt.fixlen);
  rts_svc_set<uint32_t>(b, 28, m->unit);
  const bool code = m->table == nullptr && code_type(m->kind, m->type);
  // A code binding shows id 0 in the fixed part because its real id travels in the entry, the same
  // place map_add_or_change reads it from.
  setw(b, l.o_id, l.w, code ? 0 : m->id);
  if (l.o_type >= 0) rts_svc_set<uint16_t>(b, l.o_type, m->type);
  if (l.o_proto >= 0) rts_svc_set<uint16_t>(b, l.o_proto, m->proto);
  if (l.o_value >= 0) rts_svc_set<uint16_t>(b, l.o_value, m->value);
  // The count is 1 for a code binding although no table exists, so that the count agrees with the
  // 4 entry bytes. A plain binding carries 0.
  setw(b, l.o_count, l.w, m->table != nullptr ? m->table->count : code ? 1 : 0);
  // The byte count leaves the padding out, so a receiver can check it against count times entry
  // size.
  setw(b, l.o_bytes, l.w, bytes);
  uint8_t *e = b + l.mt.fixlen;
  // The test on bytes keeps memcpy away from an empty table, whose entries pointer may be null.
  if (m->table != nullptr && bytes != 0) memcpy(e, m->table->entries, bytes);
  if (code) {
    // The code entry is the 16-bit id followed by two zeroed bytes, which fills the 4 bytes that
    // map_entry_bytes counted.
    rts_svc_set<uint16_t>(e, 0, m->id);
    e[2] = e[3] = 0;
  }
  // Clears the padding so that no old buffer contents go out. With 30 entry bytes, the two bytes
  // at e + 30 and e + 31 are zeroed.
  if (l.round) memset(e + bytes, 0, round4(bytes) - bytes);
  return len;
}

namespace {

// Shared listener callback for the three map kinds. The object must be a cos_map_msg, since its
// kind selects the layout, and with it the message type and the length asked for before the buffer
// is filled.
int map_reporter(void *arg, int op, void *obj) {
  auto *m = static_cast<const cos_map_msg *>(obj);
  const map_layout &l = layout_of(m->kind);
  return rts_svc_report(arg, l.mt.type, rts_cos_mapmlen(m), l.reporter,
                        [&](uint8_t *b) { return rts_cos_mapmput(op, 0, m, b); });
}

// A map request decoded from its layout. The entries pointer refers into the request's own buffer
// and is not a copy, so it must not outlive the request. The count keeps 32 bits so that map_check
// can still see and reject values above 0xffff.
struct map_req {
  const map_layout *l;
  uint32_t unit;
  uint16_t id, type, proto, value, sel;
  uint32_t count;
  const uint8_t *entries;
};

// Reads the request through the layout. Fields the layout does not carry become 0, which lets the
// handlers treat all three kinds alike. Each handler decodes again; nothing is kept between the
// check and the handler.
map_req map_fields(const map_layout &l, const rts_svc_req *r) {
  map_req q = {};
  q.l = &l;
  q.unit = rts_svc_get<uint32_t>(r->data, 28);
  q.id = static_cast<uint16_t>(getw(r->data, l.o_id, l.w));
  q.type = l.o_type >= 0 ? rts_svc_get<uint16_t>(r->data, l.o_type) : 0;
  q.proto = l.o_proto >= 0 ? rts_svc_get<uint16_t>(r->data, l.o_proto) : 0;
  q.value = l.o_value >= 0 ? rts_svc_get<uint16_t>(r->data, l.o_value) : 0;
  q.sel = static_cast<uint16_t>(getw(r->data, l.o_sel, l.w));
  q.count = getw(r->data, l.o_count, l.w);
  q.entries = r->data + l.mt.fixlen;
  return q;
}

// Checks the counts and bounds that the handlers rely on when they read entries. A count that
// disagrees with the byte count is EINVAL, and entries reaching past the request are EMSGSIZE.
int map_check(const map_layout &l, rts_svc_req *r) {
  const map_req q = map_fields(l, r);
  if (rts_svc_check_entries(q.count, getw(r->data, l.o_bytes, l.w), l.entsize) != 0) return EINVAL;
  // The entries must lie inside the request.
  if (static_cast<uint64_t>(l.mt.fixlen) + static_cast<uint64_t>(q.count) * l.entsize > r->len) return EMSGSIZE;
  if (q.count > 0xffff) return EINVAL;  // the store counts entries in 16 bits
  // The protocol later helps select a unit's slot in rts_cos_map_slot, so it must be below
  // COS_NPROTOS. Layouts without the field skip the test.
  if (l.o_proto >= 0 && q.proto >= COS_NPROTOS) return EINVAL;
  return 0;
}

// Types run from 1 to 13 inclusive; type 0 is refused for class and rewrite maps. A layout without
// a type field passes.
bool valid_type(const map_req &q) { return q.l->o_type < 0 || (q.type >= 1 && q.type <= 13); }
// True when an add or change names a unit that does not exist. Unit 0 means the request concerns a
// table alone and is never looked up.
bool no_unit(const map_req &q, const rts_svc_req *r) {
  return q.unit != 0 && ifl_lookup_index(q.unit) == nullptr && r->op != RTM_OP_GET && r->op != RTM_OP_GETNEXT;
}

// The report and the records of an add (op 1) or change (op 2).
int map_attach_or_change(int op, const map_req &q, cos_tbl *table, uint16_t bound_id) {
  // With a table the message carries the table's own key; without one it carries the id that was
  // just bound to the unit.
  cos_map_msg m = {q.l->kind, table, q.unit, table != nullptr ? table->key : bound_id, q.type, q.proto, q.value};
  // The store has already changed by this point, so the records below are updated even when a
  // listener failed. The error is kept and returned only at the end.
  const int error = report(q.l->listener, op, &m);
  if (table != nullptr) {
    if (op == RTM_OP_ADD)
      rts_cos_tbl_ifstate_attach(q.l->kind, table);
    else
      rts_cos_tbl_ifstate_change(q.l->kind, table);
  }
  if (q.unit != 0) {
    // A unit without cosinfo, or without a slot for this type and protocol, has no binding record
    // to update, so both lookups may come back empty without this being an error.
    struct cosinfo *ci = rts_cos_get_cosinfo(q.unit);
    struct cos_map_slot *s = ci != nullptr ? rts_cos_map_slot(ci, q.l->kind, q.type, q.proto) : nullptr;
    if (s != nullptr) {
      // A change can reach a slot that has no record yet. It is then attached, because there is
      // nothing to mark as changed.
      if (op == RTM_OP_ADD || s->ifs == nullptr)
        rts_cos_map_ifstate_attach(q.l->kind, s, q.unit, q.type, q.proto);
      else
        rts_cos_map_ifstate_change(q.l->kind, s);
    }
  }
  return error;
}

// Handles three request shapes: a code binding, a table with or without a unit to bind it to, and
// a binding of an existing id with count 0. The table is stored first, the binding second, and the
// report and records come last, so listeners see only what the store accepted.
int map_add_or_change(const map_layout &l, rts_svc_req *r) {
  const bool add = r->op == RTM_OP_ADD;
  const map_req q = map_fields(l, r);
  if (no_unit(q, r)) return EINVAL;
  if (!valid_type(q)) return EINVAL;
  const bool code = code_type(l.kind, q.type);
  cos_tbl *table = nullptr;
  uint16_t id = q.id;
  if (code) {
    // Exactly one entry is required. As map_check has matched count and bytes and bounded them by
    // the request, the two bytes read next lie inside it.
    if (q.count != 1) return EINVAL;
    id = rts_svc_get<uint16_t>(q.entries, 0);
  } else if (q.count != 0) {
    // The narrowing loses nothing, since map_check refused counts above 0xffff.
    const uint16_t count = static_cast<uint16_t>(q.count);
    int e = add ? cos_tbl_create(tbl_kind(l.kind), q.id, q.type, count, q.entries, &table)
                : cos_tbl_update(tbl_kind(l.kind), q.id, q.type, count, q.entries, &table);
    // When the table cannot be stored, the request ends here with no binding tried and nothing
    // reported.
    if (e != 0) return e;
  } else if (q.unit == 0) {
    // With no entries and no unit there is neither a table to store nor a binding to make.
    return EINVAL;
  }
  if (q.unit != 0) {
    int e = add ? rts_cos_map_bind(l.kind, q.unit, id, q.type, q.proto, q.value)
                : rts_cos_map_change(l.kind, q.unit, id, q.type, q.proto, q.value);
    if (e != 0) {
      // A table made by this request stays, with its report and record.
      if (table != nullptr) {
        // A copy of the request with unit 0 makes map_attach_or_change handle the table alone and
        // skip the unit's slot. Its own result is dropped, because the requester must get the bind
        // error.
        map_req t = q;
        t.unit = 0;
        (void)map_attach_or_change(r->op, t, table, id);
      }
      return e;
    }
  }
  return map_attach_or_change(r->op, q, table, id);
}

// With a unit the request removes a binding, and with unit 0 it removes the table named by the id.
// In both forms the detach runs first, and the store is changed only if no listener objected.
int map_delete(const map_layout &l, rts_svc_req *r) {
  const map_req q = map_fields(l, r);
  if (q.unit != 0) {
    // A unit that is already gone counts as success, as it has no binding left to remove.
    if (ifl_lookup_index(q.unit) == nullptr) return 0;
    if (!valid_type(q)) return EINVAL;
    uint16_t id = q.id;
    if (code_type(l.kind, q.type)) {
      if (q.count != 1) return EINVAL;
      id = rts_svc_get<uint16_t>(q.entries, 0);
    }
    // This must come before the slot is read below, which uses the cosinfo and slot pointers
    // without testing them.
    if (rts_cos_map_chk(l.kind, q.unit, q.type, q.proto) != 0) return ENOENT;
    // Listeners are told the id that is really bound, not the one in the request. If the slot
    // holds 5 and the request says 9, the delete is reported with 5.
    if (!code_type(l.kind, q.type)) id = rts_cos_map_slot(rts_cos_get_cosinfo(q.unit), l.kind, q.type, q.proto)->id;
    int e = rts_cos_map_detach(l.kind, nullptr, q.unit, id, q.type, q.proto);
    if (e == 0) rts_cos_map_remove(l.kind, q.unit, q.type, q.proto);
    return e;
  }
  // Id 0 never names a table here. Both id 0 and an unknown id end in EINVAL, whereas a missing
  // binding above gives ENOENT.
  cos_tbl *t = q.id != 0 ? cos_tbl_get(tbl_kind(l.kind), q.id) : nullptr;
  if (t == nullptr) return EINVAL;
  // The detach needs the table's key and type, so it has to run while the table still exists.
  int e = rts_cos_map_detach(l.kind, t, 0, t->key, t->type, 0);
  if (e == 0) cos_tbl_delete(tbl_kind(l.kind), q.id);
  return e;
}

// Selector 1 asks for a table by id; any other selector asks for a unit's binding by unit, type
// and protocol. Both forms then meet to add the unit's stored value and send the reply.
int map_get(const map_layout &l, rts_svc_req *r) {
  const map_req q = map_fields(l, r);
  cos_map_msg m = {l.kind, nullptr, q.unit, 0, q.type, q.proto, 0};
  if (q.sel == 1) {
    const cos_tbl_kind *k = tbl_kind(l.kind);
    // GET wants exactly this id, while GETNEXT steps on from it, so a requester walks the tables
    // by feeding each returned id into the next request.
    const cos_tbl *t = r->op == RTM_OP_GET ? cos_tbl_get(k, q.id) : cos_tbl_getnext(k, q.id);
    if (t == nullptr) return ENOENT;
    m.table = t;
    m.id = t->key;
    m.type = t->type;
  } else {
    uint32_t unit = q.unit;
    uint16_t type = q.type, proto = q.proto;
    if (r->op == RTM_OP_GETNEXT) {
      // The search updates unit, type and protocol in place, so the reply names the binding that
      // was found, not the one asked for.
      if (rts_cos_map_getnext(l.kind, &unit, &type, &proto) != 0) return ENOENT;
    } else if (rts_cos_map_chk(l.kind, unit, type, proto) != 0 && !code_type(l.kind, type)) {
      return ENOENT;
    }
    m.unit = unit;
    m.type = type;
    m.proto = proto;
    // A missing code binding is not an error: the reply carries COS_UNBOUND_CODE unless a slot
    // supplies a real id below.
    m.id = code_type(l.kind, type) ? COS_UNBOUND_CODE : 0;
  }
  // The unit's stored binding for the type and protocol, 0 without one.
  if (struct cosinfo *ci = rts_cos_get_cosinfo(m.unit)) {
    if (struct cos_map_slot *s = rts_cos_map_slot(ci, l.kind, m.type, m.proto)) {
      // The value is always taken from the slot, but the id only when no table was found, so a
      // table reply keeps the table's own key.
      m.value = s->value;
      if (m.table == nullptr) m.id = s->id;
    }
  }
  // The reply repeats the request's operation and sequence number, so the asking socket can match
  // the two.
  return rts_svc_reply(r, rts_cos_mapmlen(&m), [&](uint8_t *b) { return rts_cos_mapmput(r->op, r->seq, &m, b); });
}

// Binds a layout at compile time, giving each map type its own plain functions for the ops table
// without any run-time state. Add and change share one function that looks at r->op, and get does
// the same for GET and GETNEXT.
template <const map_layout &L>
struct map_ops {
  static int check(rts_svc_req *r) { return map_check(L, r); }
  static int add(rts_svc_req *r) { return map_add_or_change(L, r); }
  static int del(rts_svc_req *r) { return map_delete(L, r); }
  static int get(rts_svc_req *r) { return map_get(L, r); }
  static constexpr rts_svc_ops ops = {check, add, add, del, get};
};

}  // namespace

// Announces a delete and then drops the matching record. The message has no table, so it goes out
// without entries. A listener's error returns before any record is touched, and callers must then
// leave the store alone as well.
extern "C" int rts_cos_map_detach(int kind, struct cos_tbl *table, uint32_t unit, uint16_t id, uint16_t type,
                                  uint16_t proto) {
  const map_layout &l = layout_of(kind);
  cos_map_msg m = {kind, nullptr, unit, id, type, proto, 0};
  if (int e = report(l.listener, RTM_OP_DELETE, &m); e != 0) return e;
  // A given table loses its own record; otherwise the record belongs to the unit's slot. Only one
  // of the two is dropped in a call, so the table form is called with unit 0.
  if (table != nullptr) {
    rts_cos_tbl_ifstate_detach(kind, table);
  } else if (struct cosinfo *ci = rts_cos_get_cosinfo(unit)) {
    if (struct cos_map_slot *s = rts_cos_map_slot(ci, kind, type, proto)) rts_cos_map_ifstate_detach(kind, s);
  }
  return 0;
}

extern "C" int rts_cosclassmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kClass.mt, &map_ops<kClass>::ops, m, reply, rp);
}
extern "C" int rts_cosrewrtmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kRewrt.mt, &map_ops<kRewrt>::ops, m, reply, rp);
}
extern "C" int rts_cosfragmapmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kFragmap.mt, &map_ops<kFragmap>::ops, m, reply, rp);
}

// ---- fabric ----

extern "C" uint32_t rts_cosfabricmlen(uint16_t count) { return COS_FABRIC_LEN + 4u * count; }

// A null table yields a bare header with count 0, the form a delete report takes. With three
// entries the count is 3, the byte count 12, and 12 bytes follow the fixed part.
extern "C" uint32_t rts_cosfabricmput(int op, uint32_t seq, const struct cos_fabric_table *t, uint8_t *b) {
  const uint16_t count = t != nullptr ? t->count : 0;
  const uint32_t len = rts_cosfabricmlen(count);
  rts_svc_hdr(b, 96, RTM_COS_FABRIC, op, seq, len, COS_FABRIC_LEN);
  rts_svc_set<uint16_t>(b, 28, count);
  rts_svc_set<uint16_t>(b, 30, static_cast<uint16_t>(count * 4));
  if (count != 0) memcpy(b + COS_FABRIC_LEN, t->entries, 4u * count);
  return len;
}

// The object may be null, and the length then covers the fixed part only, matching what
// rts_cosfabricmput writes for a null table.
extern "C" int rts_cos_fabric_reporter(void *arg, int op, void *obj) {
  auto *t = static_cast<const cos_fabric_table *>(obj);
  return rts_svc_report(arg, RTM_COS_FABRIC, rts_cosfabricmlen(t != nullptr ? t->count : 0),
                        "rts_cos_fabric_reporter", [&](uint8_t *b) { return rts_cosfabricmput(op, 0, t, b); });
}

// Reports the delete and drops the record, but leaves the table itself to the caller. On a
// listener's error both the record and the table stay.
extern "C" int rts_cos_fabric_detach(void) {
  if (int e = report(K_FABRIC, RTM_OP_DELETE, nullptr); e != 0) return e;
  rts_cos_fabric_ifstate_detach();
  return 0;
}

namespace {
const rts_svc_msgtype kFabricType = {"rts_cosfabricmproc", RTM_COS_FABRIC, 96, COS_FABRIC_LEN};
uint16_t fabric_count(const rts_svc_req *r) { return rts_svc_get<uint16_t>(r->data, 28); }
// Tests that count and byte count agree before testing that the entries fit in the request, so a
// mismatch gives EINVAL and a short request EMSGSIZE.
int fabric_check(rts_svc_req *r) {
  if (rts_svc_check_entries(fabric_count(r), rts_svc_get<uint16_t>(r->data, 30), 4) != 0) return EINVAL;
  if (COS_FABRIC_LEN + 4u * fabric_count(r) > r->len) return EMSGSIZE;
  return 0;
}
// There is a single fabric table, cos_fab_table, so the request carries no id. An empty table is
// refused. The record is updated even when a listener fails, and that failure is what the
// requester gets.
int fabric_add(rts_svc_req *r) {
  const uint16_t count = fabric_count(r);
  if (count < 1) return EINVAL;
  const bool add = r->op == RTM_OP_ADD;
  int e = add ? rts_cos_create_fabric_table(count, r->data + COS_FABRIC_LEN)
              : rts_cos_update_fabric_table(count, r->data + COS_FABRIC_LEN);
  if (e != 0) return e;
  e = report(K_FABRIC, r->op, &cos_fab_table);
  if (add)
    rts_cos_fabric_ifstate_attach();
  else
    rts_cos_fabric_ifstate_change();
  return e;
}
// The table is deleted only after the detach has succeeded, so a listener's refusal keeps table
// and record together.
int fabric_del(rts_svc_req *) {
  if (rts_cos_get_fabric_table() == nullptr) return ENOENT;
  int e = rts_cos_fabric_detach();
  if (e == 0) rts_cos_delete_fabric_table();
  return e;
}
int fabric_get(rts_svc_req *r) {
  // With one table there is nothing to step to.
  if (r->op == RTM_OP_GETNEXT) return EOPNOTSUPP;
  const cos_fabric_table *t = rts_cos_get_fabric_table();
  if (t == nullptr) return ENOENT;
  return rts_svc_reply(r, rts_cosfabricmlen(t->count),
                       [&](uint8_t *b) { return rts_cosfabricmput(r->op, r->seq, t, b); });
}
constexpr rts_svc_ops kFabricOps = {fabric_check, fabric_add, fabric_add, fabric_del, fabric_get};
}  // namespace

extern "C" int rts_cosfabricmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kFabricType, &kFabricOps, m, reply, rp);
}

// ---- RED drop profiles ----

extern "C" uint32_t rts_cosredmlen(uint16_t count) { return COS_RED_LEN + round4(2u * count); }

// Entries are 2 bytes each and padded to four: three entries give a byte count of 6 but take up 8
// bytes, the last two zeroed. Offsets 34 to 37 are not written, so a reply built over a saved
// fixed part keeps the relay id and flags stored there.
extern "C" uint32_t rts_cosredmput(int op, uint32_t seq, const struct cos_tbl *p, uint8_t *b) {
  const uint16_t count = p->count;
  const uint32_t len = rts_cosredmlen(count);
  rts_svc_hdr(b, 96, RTM_COS_RED, op, seq, len, COS_RED_LEN);
  rts_svc_set<uint16_t>(b, 28, p->key);
  rts_svc_set<uint16_t>(b, 30, count);
  rts_svc_set<uint16_t>(b, 32, static_cast<uint16_t>(2 * count));
  if (count != 0) memcpy(b + COS_RED_LEN, p->entries, 2u * count);
  memset(b + COS_RED_LEN + 2u * count, 0, round4(2u * count) - 2u * count);
  return len;
}

// The profile must not be null. For a delete it is a stand-alone key with count 0, so only the
// fixed part is sent.
extern "C" int rts_cos_red_reporter(void *arg, int op, void *obj) {
  auto *p = static_cast<const cos_tbl *>(obj);
  return rts_svc_report(arg, RTM_COS_RED, rts_cosredmlen(p->count), "rts_cos_red_reporter",
                        [&](uint8_t *b) { return rts_cosredmput(op, 0, p, b); });
}

// Detaches a table of any kind. RED must branch off here because it has no map layout, and
// layout_of would treat it as a fragmentation map.
extern "C" int rts_cos_table_detach(int tkind, struct cos_tbl *t) {
  if (tkind != COS_TBL_RED) return rts_cos_map_detach(tkind, t, 0, t->key, t->type, 0);
  // A delete carries the profile id alone.
  cos_tbl key = {};
  // Everything else in the key stays zero, so the reporter sees count 0 and never looks at the
  // entries. The record is detached from the real table, not from this key.
  key.key = t->key;
  if (int e = report(K_RED, RTM_OP_DELETE, &key); e != 0) return e;
  rts_cos_tbl_ifstate_detach(COS_TBL_RED, t);
  return 0;
}

namespace {
const rts_svc_msgtype kRedType = {"rts_cosredmproc", RTM_COS_RED, 96, COS_RED_LEN};
// Inclusive range of profile ids for which red_get asks the forwarding engines first.
constexpr uint16_t kRelayFirst = 1000, kRelayLast = 3048;

int red_check(rts_svc_req *r) {
  const uint16_t count = rts_svc_get<uint16_t>(r->data, 30);
  if (rts_svc_check_entries(count, rts_svc_get<uint16_t>(r->data, 32), 2) != 0) return EINVAL;
  if (COS_RED_LEN + 2u * count > r->len) return EMSGSIZE;
  return 0;
}
// Creates or replaces a profile of at least one entry. An add succeeds even if a listener fails,
// while a change hands the listener's error back; the record is updated in both cases.
int red_add(rts_svc_req *r) {
  const uint16_t id = rts_svc_get<uint16_t>(r->data, 28), count = rts_svc_get<uint16_t>(r->data, 30);
  if (count < 1) return EINVAL;
  cos_tbl *p = nullptr;
  if (r->op == RTM_OP_ADD) {
    if (int e = cos_tbl_create(&cos_red_kind, id, 0, count, r->data + COS_RED_LEN, &p); e != 0) return e;
    (void)report(K_RED, RTM_OP_ADD, p);
    rts_cos_tbl_ifstate_attach(COS_TBL_RED, p);
    return 0;
  }
  if (int e = cos_tbl_update(&cos_red_kind, id, 0, count, r->data + COS_RED_LEN, &p); e != 0) return e;
  const int e = report(K_RED, RTM_OP_CHANGE, p);
  rts_cos_tbl_ifstate_change(COS_TBL_RED, p);
  return e;
}
int red_del(rts_svc_req *r) {
  cos_tbl *p = cos_tbl_get(&cos_red_kind, rts_svc_get<uint16_t>(r->data, 28));
  if (p == nullptr) return ENOENT;
  // The id is copied first, so the delete does not depend on the profile pointer after the detach.
  const uint16_t id = p->key;
  int e = rts_cos_table_detach(COS_TBL_RED, p);
  if (e == 0) cos_tbl_delete(&cos_red_kind, id);
  return e;
}
// Looks in the kernel's table first, then decides whether the engines should answer. The local
// result stays as the fallback when the relay fails.
int red_get(rts_svc_req *r) {
  const uint16_t id = rts_svc_get<uint16_t>(r->data, 28);
  const bool get = r->op == RTM_OP_GET;
  const cos_tbl *p = get ? cos_tbl_get(&cos_red_kind, id) : cos_tbl_getnext(&cos_red_kind, id);
  // A GET is relayed for ids 1000 to 3048. A GETNEXT is relayed when the local successor is
  // missing or lies past the range: from 1500, a local successor of 4000 is relayed, but 1600 is
  // answered here.
  const bool relay = get ? id >= kRelayFirst && id <= kRelayLast
                         : id < kRelayLast && (p == nullptr || p->key > kRelayLast);
  if (relay && r->hdr->rtm_sender != kOriginCosd) {
    struct rts_pfe_query query = {rts_svc_get<uint16_t>(r->data, 36), rts_svc_get<uint16_t>(r->data, 34),
                                  RTM_COS_RED};
    KASSERT(r->rp->rtcb_pfestati == nullptr, ("current_rtcb->rtcb_pfestati == NULL"));
    // The query lives on this stack frame, so the pointer must be cleared again before returning.
    // The assertion above it ensures that no other query is already in place.
    r->rp->rtcb_pfestati = &query;
    int e = rts_cos_red_drop_get_from_remote(id, r->seq, r->op, r->m, r->reply);
    r->rp->rtcb_pfestati = nullptr;
    // EWOULDBLOCK means the engines will answer later, so the request ends without an error and
    // without a reply now.
    if (e == EWOULDBLOCK) return 0;
    // Here the reply has already been placed in r->reply, and -1 sets this case apart from 0 and
    // from error codes. Any other error falls through to the local table.
    if (e == 0) return -1;
  }
  if (p == nullptr) return ENOENT;
  return rts_svc_reply(r, rts_cosredmlen(p->count), [&](uint8_t *b) { return rts_cosredmput(r->op, r->seq, p, b); });
}
constexpr rts_svc_ops kRedOps = {red_check, red_add, red_add, red_del, red_get};
}  // namespace

extern "C" int rts_cosredmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kRedType, &kRedOps, m, reply, rp);
}

// ---- global forwarding-class container ----

extern "C" uint32_t rts_cosglobalmlen(uint16_t count) { return COS_GLOBAL_LEN + 4u + 8u * count; }

// The variable part begins with a 4-byte count word at offset 36, and the 8-byte entries follow at
// 40. The byte count at 28 covers both, so two entries give 4 + 16 = 20. A container without a
// table is written with count 0.
extern "C" uint32_t rts_cosglobalmput(int op, uint32_t seq, const struct cos_global *g, uint8_t *b) {
  const uint16_t count = g->table != nullptr ? g->table->count : 0;
  const uint32_t len = rts_cosglobalmlen(count);
  rts_svc_hdr(b, 96, RTM_COS_GLOBAL, op, seq, len, COS_GLOBAL_LEN);
  rts_svc_set<uint32_t>(b, 28, 4u + 8u * count);
  b[32] = g->plp_copy;
  b[33] = g->tri_color;
  rts_svc_set<uint16_t>(b, 34, 0);
  rts_svc_set<uint16_t>(b, 36, count);
  rts_svc_set<uint16_t>(b, 38, 0);
  if (count != 0) memcpy(b + 40, g->table->entries, 8u * count);
  return len;
}

namespace {
// Clears the whole fixed part before the header is written; in the other order the header would be
// wiped out.
uint32_t globaldelmput(int op, uint8_t *b) {
  memset(b, 0, COS_GLOBAL_LEN);
  rts_svc_hdr(b, 96, RTM_COS_GLOBAL, op, 0, COS_GLOBAL_LEN, COS_GLOBAL_LEN);
  return COS_GLOBAL_LEN;
}
}  // namespace

// Deletes carry no container; a message that does not come out right is
// logged and not sent.
extern "C" int rts_cos_global_reporter(void *arg, int op, void *obj) {
  auto *list = static_cast<struct rts_list *>(arg);
  auto *g = static_cast<const cos_global *>(obj);
  uint32_t len = COS_GLOBAL_LEN;
  // Only a delete may come without a container. Other operations need the table, because its count
  // sets the buffer size.
  if (op != RTM_OP_DELETE) {
    if (g == nullptr || g->table == nullptr) {
      kern_log(LOG_ERR, "%s: No container or table\n", "rts_cos_global_reporter");
      return 0;
    }
    len = rts_cosglobalmlen(g->table->count);
  }
  // Asking first whether the listener wants this type avoids building a message that nobody reads.
  if (!rts_list_wants(list, 0, RTM_COS_GLOBAL)) return 0;
  struct mbuf *m = rts_getbuf(static_cast<int>(len), nullptr, M_NOWAIT);
  if (m == nullptr) {
    // No buffer means this listener misses the message. Its sequence is still bumped, and
    // returning 0 lets the walk go on to the remaining listeners.
    rts_bumpseq(list, 0, RTM_COS_GLOBAL);
    return 0;
  }
  const uint32_t n =
      op == RTM_OP_DELETE ? globaldelmput(op, mtod(m, uint8_t *)) : rts_cosglobalmput(op, 0, g, mtod(m, uint8_t *));
  // The builder must fill exactly the length the buffer was sized for. On a mismatch the buffer is
  // still owned here and is freed.
  if (n != len) {
    kern_log(LOG_ERR, "%s: Could'nt build message!\n", "rts_cos_global_reporter");
    m_freem(m);
    return 0;
  }
  return rts_input(m, 0, list, 255, RTS_NO_FILTER, nullptr);
}

// Lets code elsewhere announce the global container to its listeners. It touches no
// interface-state record.
extern "C" int rts_cos_global_report(int op, struct cos_global *g) { return report(K_GLOBAL, op, g); }

namespace {
const rts_svc_msgtype kGlobalType = {"rts_cosglobalmproc", RTM_COS_GLOBAL, 96, COS_GLOBAL_LEN};
// The table the request carries, when its byte count agrees with its count.
const uint8_t *global_table(const rts_svc_req *r) {
  const uint32_t bytes = rts_svc_get<uint32_t>(r->data, 28);
  // The count at 36 lies beyond the fixed part, so the request must be known to hold the extra 4
  // bytes before it is read.
  if (r->len < COS_GLOBAL_LEN + 4u) return nullptr;
  const uint16_t count = rts_svc_get<uint16_t>(r->data, 36);
  // With a 16-bit count the expected size is at most 4 + 8 * 65535 = 524284. Once bytes equals it,
  // the sum with COS_GLOBAL_LEN cannot wrap.
  if (bytes != 4u + 8u * count || COS_GLOBAL_LEN + bytes > r->len) return nullptr;
  return r->data + COS_GLOBAL_LEN;
}
// There is one container, so an add is refused while it exists. The request's table, together with
// the two bytes at 32 and 33, forms the new contents.
int global_add(rts_svc_req *r) {
  const uint8_t *t = global_table(r);
  if (t == nullptr) return EINVAL;
  const bool add = r->op == RTM_OP_ADD;
  if (add && cos_global_cont != nullptr) return EEXIST;
  int e = add ? rts_cos_create_global(t, r->data[32], r->data[33]) : rts_cos_change_global(t, r->data[32], r->data[33]);
  if (e != 0) return e;
  // A listener's error returns here, before the record is attached or changed; the map and fabric
  // handlers update theirs first.
  if (int re = report(K_GLOBAL, r->op, cos_global_cont); re != 0) return re;
  if (add)
    rts_cos_global_ifstate_attach();
  else
    rts_cos_global_ifstate_change();
  return 0;
}
// Even a delete must carry a well-formed table, though its contents are not used. Listeners come
// first, then the record, and the container last, so a refusal leaves everything in place.
int global_del(rts_svc_req *r) {
  if (global_table(r) == nullptr) return EINVAL;
  if (cos_global_cont == nullptr || cos_global_cont->table == nullptr) return ENOENT;
  if (int e = report(K_GLOBAL, RTM_OP_DELETE, nullptr); e != 0) return e;
  rts_cos_global_ifstate_detach();
  return rts_cos_delete_global();
}
int global_get(rts_svc_req *r) {
  if (r->op == RTM_OP_GETNEXT) return EOPNOTSUPP;
  const cos_global *g = cos_global_cont;
  if (g == nullptr || g->table == nullptr) return ENOENT;
  return rts_svc_reply(r, rts_cosglobalmlen(g->table->count),
                       [&](uint8_t *b) { return rts_cosglobalmput(r->op, r->seq, g, b); });
}
// The kind has no check step. Add, change and delete validate the request themselves through
// global_table, and get reads nothing from the variable part.
constexpr rts_svc_ops kGlobalOps = {nullptr, global_add, global_add, global_del, global_get};
}  // namespace

extern "C" int rts_cosglobalmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kGlobalType, &kGlobalOps, m, reply, rp);
}

// ---- information ----

extern "C" uint32_t rts_cosinfomlen(void) { return COS_INFO_LEN; }

// Writes a message of fixed length with no entries; its one value sits at offset 24.
extern "C" uint32_t rts_cosinfomput(int op, uint32_t seq, uint32_t value, uint8_t *b) {
  rts_svc_hdr(b, 96, RTM_COS_INFO, op, seq, COS_INFO_LEN, COS_INFO_LEN);
  rts_svc_set<uint32_t>(b, 24, value);
  return COS_INFO_LEN;
}

// A null object is reported as value 0, so a caller without a value can still announce the event.
extern "C" int rts_cos_info_reporter(void *arg, int op, void *obj) {
  const uint32_t value = obj != nullptr ? *static_cast<const uint32_t *>(obj) : 0;
  return rts_svc_report(arg, RTM_COS_INFO, COS_INFO_LEN, "rts_cos_info_reporter",
                        [&](uint8_t *b) { return rts_cosinfomput(op, 0, value, b); });
}

namespace {
const rts_svc_msgtype kInfoType = {"rts_cosinfomproc", RTM_COS_INFO, 96, COS_INFO_LEN};
// The exact length is demanded only of requests marked current; others pass whatever their length.
int info_check(rts_svc_req *r) { return r->current && r->len != COS_INFO_LEN ? EMSGSIZE : 0; }
// Clears the class-of-service state first and tells listeners afterwards, so a listener's error
// cannot prevent the clear. The value reported is the one the request carried.
int info_del(rts_svc_req *r) {
  const uint32_t origin = r->hdr->rtm_sender;
  uint32_t value = rts_svc_get<uint32_t>(r->data, 24);
  rts_cos_clear(origin == kOriginCosd || origin == kOriginCosdClear);
  return report(K_INFO, RTM_OP_DELETE, &value);
}
// Hands over the socket and the sequence number and does not use r->reply, so the answer takes a
// path of its own.
int info_get(rts_svc_req *r) {
  if (r->op != RTM_OP_GET) return EOPNOTSUPP;
  return cos_msg_get_capabilities(r->rp->rtcb_socket, r->seq);
}
constexpr rts_svc_ops kInfoOps = {info_check, nullptr, nullptr, info_del, info_get};
}  // namespace

extern "C" int rts_cosinfomproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kInfoType, &kInfoOps, m, reply, rp);
}

// Puts a reply straight into the socket's receive buffer. It is dropped without notice when the
// socket is null, no buffer is available or the receive buffer is full.
extern "C" void rts_cosinfom_reply(struct socket *so, uint32_t seq, uint32_t value) {
  if (so == nullptr) return;
  struct mbuf *m = rts_getbuf(COS_INFO_LEN, nullptr, M_NOWAIT);
  if (m == nullptr) return;
  rts_cosinfomput(RTM_OP_GET, seq, value, mtod(m, uint8_t *));
  struct sockbuf *sb = &so->so_rcv;
  SOCKBUF_LOCK(sb);
  // The space test and the append happen under one hold of the lock, so no other writer can use up
  // the space in between.
  const bool room = sbspace(sb) >= COS_INFO_LEN;
  if (room) {
    m->m_flags |= M_EOR;
    sbappendrecord_locked(sb, m);
  }
  // The reader is woken after the lock is released. Once appended, the mbuf belongs to the socket
  // buffer, so it is freed only when there was no room.
  SOCKBUF_UNLOCK(sb);
  if (room)
    sorwakeup(so);
  else
    m_freem(m);
}

// ---- policers and shapers ----

extern "C" uint32_t rts_cospolicermlen(void) { return COS_POLICER_LEN; }

// Policers and shapers share one layout, and the first argument changes nothing but the message
// type.
extern "C" uint32_t rts_cospolicermput(int which, int op, uint32_t seq, const struct cos_policer *p, uint8_t *b) {
  rts_svc_hdr(b, 96, which == COS_SHAPER ? RTM_COS_SHAPER : RTM_COS_POLICER, op, seq, COS_POLICER_LEN,
              COS_POLICER_LEN);
  rts_svc_set<uint32_t>(b, 28, p->ifl_index);
  rts_svc_set<uint32_t>(b, 32, p->bandwidth);
  rts_svc_set<uint32_t>(b, 36, p->burst);
  return COS_POLICER_LEN;
}

namespace {
int policer_reporter_of(int which, void *arg, int op, void *obj) {
  auto *p = static_cast<const cos_policer *>(obj);
  return rts_svc_report(arg, which == COS_SHAPER ? RTM_COS_SHAPER : RTM_COS_POLICER, COS_POLICER_LEN,
                        which == COS_SHAPER ? "rts_cos_shaper_reporter" : "rts_cos_policer_reporter",
                        [&](uint8_t *b) { return rts_cospolicermput(which, op, 0, p, b); });
}
}  // namespace

extern "C" int rts_cos_policer_reporter(void *arg, int op, void *obj) {
  return policer_reporter_of(COS_POLICER, arg, op, obj);
}
extern "C" int rts_cos_shaper_reporter(void *arg, int op, void *obj) {
  return policer_reporter_of(COS_SHAPER, arg, op, obj);
}

// Reports the delete with the full object, then drops its record. Freeing the object is left to
// the caller, which must skip it on an error.
extern "C" int rts_cos_policer_detach(int which, struct cos_policer *p) {
  if (int e = report(which == COS_SHAPER ? K_SHAPER : K_POLICER, RTM_OP_DELETE, p); e != 0) return e;
  rts_cos_policer_ifstate_detach(which, p);
  return 0;
}

namespace {
const rts_svc_msgtype kPolicerType = {"rts_cospolicermproc", RTM_COS_POLICER, 96, COS_POLICER_LEN};
const rts_svc_msgtype kShaperType = {"rts_cosshapermproc", RTM_COS_SHAPER, 96, COS_POLICER_LEN};

// Policers and shapers behave alike, so one template serves both. Its parameter selects the store,
// the listeners and the message type.
template <int Which>
struct policer_ops {
  static cos_kind kind() { return Which == COS_SHAPER ? K_SHAPER : K_POLICER; }
  static int check(rts_svc_req *r) {
    // A current request must have the exact length, and every request must state the expected
    // fixed length in its header.
    if (r->current && r->len != COS_POLICER_LEN) return EMSGSIZE;
    if (r->hdr->rtm_fixlen != COS_POLICER_LEN) return EINVAL;
    return 0;
  }
  static uint32_t ifl(const rts_svc_req *r) { return rts_svc_get<uint32_t>(r->data, 28); }
  static int add(rts_svc_req *r) {
    const uint32_t idx = ifl(r), bw = rts_svc_get<uint32_t>(r->data, 32), burst = rts_svc_get<uint32_t>(r->data, 36);
    // The index must name an existing logical interface, and 0 is refused. Delete does not look
    // the interface up, so an entry can still be removed once its interface is gone.
    if (idx == 0 || ifl_lookup_index(idx) == nullptr) return EINVAL;
    if (r->op == RTM_OP_ADD) {
      cos_policer *p = nullptr;
      if (int e = rts_cos_create_policer_table(Which, idx, bw, burst, &p); e != 0) return e;
      const int e = report(kind(), RTM_OP_ADD, p);
      rts_cos_policer_ifstate_attach(Which, p);
      return e;
    }
    if (int e = rts_cos_change_policer_table(Which, idx, bw, burst); e != 0) return e;
    // The change call does not return the object, so it is looked up again for the report and the
    // record.
    cos_policer *p = rts_cos_get_policer_table(Which, idx);
    const int e = report(kind(), RTM_OP_CHANGE, p);
    rts_cos_policer_ifstate_change(Which, p);
    return e;
  }
  static int del(rts_svc_req *r) {
    const uint32_t idx = ifl(r);
    if (idx == 0) return EINVAL;
    cos_policer *p = rts_cos_get_policer_table(Which, idx);
    if (p == nullptr) return ENOENT;
    int e = rts_cos_policer_detach(Which, p);
    if (e == 0) rts_cos_delete_policer_table(Which, idx);
    return e;
  }
  static int get(rts_svc_req *r) {
    const cos_policer *p = r->op == RTM_OP_GET ? rts_cos_get_policer_table(Which, ifl(r))
                                               : rts_cos_getnext_policer_table(Which, ifl(r));
    if (p == nullptr) return ENOENT;
    return rts_svc_reply(r, COS_POLICER_LEN,
                         [&](uint8_t *b) { return rts_cospolicermput(Which, r->op, r->seq, p, b); });
  }
  static constexpr rts_svc_ops ops = {check, add, add, del, get};
};
}  // namespace

extern "C" int rts_cospolicermproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kPolicerType, &policer_ops<COS_POLICER>::ops, m, reply, rp);
}
extern "C" int rts_cosshapermproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kShaperType, &policer_ops<COS_SHAPER>::ops, m, reply, rp);
}

// ---- scheduler policies ----

extern "C" uint32_t rts_cospolicymlen(uint32_t count) { return COS_POLICY_LEN + COS_POLICY_ENTRY_LEN * count; }

// Leaves offset 24, the flags at 124 and offsets 140-147 as the buffer has them.
extern "C" uint32_t rts_cospolicymput(int op, uint32_t seq, const struct cos_policy_table *p, uint8_t *b) {
  // The message length follows from the count, so the entries, the count at 128 and the byte count
  // at 136 all have to come from the same table.
  const uint32_t len = rts_cospolicymlen(p->count);
  rts_svc_hdr(b, 97, RTM_COS_POLICY, op, seq, len, COS_POLICY_LEN);
  rts_svc_set<uint32_t>(b, 28, p->policy_id);
  rts_svc_set<uint32_t>(b, 32, 0);
  rts_svc_set<uint32_t>(b, 36, p->ifd_index);
  rts_svc_set<uint32_t>(b, 40, p->ifl_index);
  rts_svc_set<uint32_t>(b, 44, p->vc_index);
  rts_svc_set<uint32_t>(b, 48, p->service_type);
  rts_svc_set<uint32_t>(b, 52, p->service);
  rts_svc_set<uint32_t>(b, 56, p->service_instance);
  // Six 64-bit rates take offsets 60 to 107, ending just before the byte at 108.
  for (int i = 0; i < 6; i++) rts_svc_set<uint64_t>(b, 60 + 8 * i, p->rates[i]);
  b[108] = p->rem_shaping_type;
  b[109] = p->rem_dbr_type;
  rts_svc_set<uint16_t>(b, 110, 0);
  rts_svc_set<uint32_t>(b, 112, p->exc_bw_type);
  rts_svc_set<uint64_t>(b, 116, p->exc_bw_rate);
  rts_svc_set<uint32_t>(b, 128, p->count);
  rts_svc_set<uint32_t>(b, 132, 0);
  rts_svc_set<uint32_t>(b, 136, p->count * COS_POLICY_ENTRY_LEN);
  if (p->count != 0) memcpy(b + COS_POLICY_LEN, p->entries, static_cast<size_t>(p->count) * COS_POLICY_ENTRY_LEN);
  return len;
}

extern "C" int rts_cos_policy_reporter(void *arg, int op, void *obj) {
  auto *p = static_cast<const cos_policy_table *>(obj);
  return rts_svc_report(arg, RTM_COS_POLICY, rts_cospolicymlen(p->count), "rts_cos_policy_reporter",
                        [&](uint8_t *b) {
                          // Reports carry no request: the fields a put leaves are zero.
                          rts_svc_set<uint32_t>(b, 24, 0);
                          // The put does not write the flags, so they are set here from the
                          // policy. As the put skips all three of these areas, writing them first
                          // is enough.
                          rts_svc_set<uint32_t>(b, 124, p->flags);
                          memset(b + 140, 0, 8);
                          return rts_cospolicymput(op, 0, p, b);
                        });
}

// Here the delete report carries the whole policy with its entries, whereas a RED delete carries
// only the id.
extern "C" int rts_cos_policy_detach(struct cos_policy_table *p) {
  if (int e = report(K_POLICY, RTM_OP_DELETE, p); e != 0) return e;
  rts_cos_policy_ifstate_detach(p);
  return 0;
}

namespace {
const rts_svc_msgtype kPolicyType = {"rts_cospolicymproc", RTM_COS_POLICY, 97, COS_POLICY_LEN};

// The count is a full 32-bit number, so the size is computed in 64 bits. In 32 bits a huge count
// could wrap to a small size and pass.
int policy_check(rts_svc_req *r) {
  const uint32_t count = rts_svc_get<uint32_t>(r->data, 128);
  if (rts_svc_check_entries(count, rts_svc_get<uint32_t>(r->data, 136), COS_POLICY_ENTRY_LEN) != 0) return EINVAL;
  if (COS_POLICY_LEN + static_cast<uint64_t>(count) * COS_POLICY_ENTRY_LEN > r->len) return EMSGSIZE;
  return 0;
}

// A policy is identified by its device index, logical index, vc index and service type, which are
// read from offsets 36, 40, 44 and 48.
cos_policy_key policy_key(const rts_svc_req *r) {
  return {rts_svc_get<uint32_t>(r->data, 36), rts_svc_get<uint32_t>(r->data, 40), rts_svc_get<uint32_t>(r->data, 44),
          rts_svc_get<uint32_t>(r->data, 48)};
}

int policy_reply(rts_svc_req *r, const cos_policy_table *p) {
  int e = rts_svc_reply(r, rts_cospolicymlen(p->count),
                        [&](uint8_t *b) { return rts_cospolicymput(r->op, r->seq, p, b); });
  return e;
}

// The policy has already been stored when this runs, so the record is attached or changed whatever
// the listeners say, and their error is returned afterwards.
int policy_attach_or_change(int op, cos_policy_table *p) {
  const int e = report(K_POLICY, op, p);
  if (op == RTM_OP_ADD)
    rts_cos_policy_ifstate_attach(p);
  else
    rts_cos_policy_ifstate_change(p);
  return e;
}

// Serves service type 2, for which a single policy exists. It belongs to no interface, so both
// indices must be COS_NONE.
int cos_fabric_policy_request(rts_svc_req *r) {
  const uint32_t ifd = rts_svc_get<uint32_t>(r->data, 36), ifl = rts_svc_get<uint32_t>(r->data, 40);
  if (ifd != COS_NONE || ifl != COS_NONE) {
    kern_log(LOG_WARNING, "%s: correcting caller supplied indices, ifd %u ifl %u\n", "cos_fabric_policy_request", ifd,
             ifl);
    // The corrected indices are written into the request itself, because the create call below
    // reads its fields from that buffer.
    rts_svc_set<uint32_t>(r->data, 36, COS_NONE);
    rts_svc_set<uint32_t>(r->data, 40, COS_NONE);
  }
  switch (r->op) {
    case RTM_OP_ADD: {
      if (rts_svc_get<uint32_t>(r->data, 128) < 1) return EINVAL;
      if (int e = rts_cos_create_fabric_policy(r->data); e != 0) return e;
      return policy_attach_or_change(RTM_OP_ADD, rts_cos_fabric_policy);
    }
    case RTM_OP_CHANGE:
      // A change is never applied. On a replica it is answered as a success, and elsewhere it is
      // refused.
      return qrv_cap_p->replica ? 0 : EOPNOTSUPP;
    case RTM_OP_DELETE: {
      if (rts_cos_fabric_policy == nullptr) return ENOENT;
      int e = rts_cos_policy_detach(rts_cos_fabric_policy);
      // The policy is removed only after the detach went through, and the result of the removal
      // becomes the answer.
      if (e == 0) e = rts_cos_delete_fabric_policy();
      return e;
    }
    case RTM_OP_GET:
      if (rts_cos_fabric_policy == nullptr) return ENOENT;
      return policy_reply(r, rts_cos_fabric_policy);
    default:
      return EOPNOTSUPP;
  }
}

// Serves the interface policies. It first settles which device the request means and how many
// schedulers it allows, then handles the operation with the resulting key.
int cos_policy_request(rts_svc_req *r) {
  cos_policy_key k = policy_key(r);
  uint32_t limit = 0;
  // A device without a logical interface uses the device's own limit. All other requests go
  // through the logical interface and use the limit of the device beneath it.
  if (k.ifd_index != COS_NONE && k.ifl_index == COS_NONE) {
    ifd_t *ifd = ifd_lookup_index(k.ifd_index);
    if (ifd == nullptr) return EINVAL;
    limit = ifd->ifd_cos_max_sched;
  } else {
    ifl_t *ifl = ifl_lookup_index(k.ifl_index);
    if (ifl == nullptr || ifl->ifl_dev == nullptr) return EINVAL;
    limit = ifl->ifl_dev->ifd_cos_max_sched;
    // The device found through the logical interface replaces whatever the caller gave. It is also
    // written back to the request, so the key and the data the store reads agree.
    k.ifd_index = ifl->ifl_dev->ifd_index;
    rts_svc_set<uint32_t>(r->data, 36, k.ifd_index);
  }
  switch (r->op) {
    case RTM_OP_ADD:
    case RTM_OP_CHANGE: {
      const uint32_t count = rts_svc_get<uint32_t>(r->data, 128);
      // A policy needs at least one entry and no more than the device allows: with a limit of 8, a
      // count of 9 is refused.
      if (count == 0 || count > limit) return EINVAL;
      cos_policy_table *p = nullptr;
      int e = r->op == RTM_OP_ADD ? rts_cos_create_policy_table(&k, r->data, &p)
                                  : rts_cos_change_policy_table(&k, r->data, &p);
      if (e != 0) return e;
      return policy_attach_or_change(r->op, p);
    }
    case RTM_OP_DELETE: {
      cos_policy_table *p = rts_cos_get_policy_table(&k);
      if (p == nullptr) return ENOENT;
      int e = rts_cos_policy_detach(p);
      if (e == 0) e = rts_cos_delete_policy_table(&k);
      return e;
    }
    case RTM_OP_GET:
    case RTM_OP_GETNEXT: {
      const cos_policy_table *p = r->op == RTM_OP_GET ? rts_cos_get_policy_table(&k) : rts_cos_getnext_policy_table(&k);
      // The policy must exist in the kernel even when the engines will supply the data, because
      // the relay uses the device index of the policy found here.
      if (p == nullptr) return ENOENT;
      // Only service type 1 is relayed, and not when the sender is kOriginCosd, which gets the
      // kernel's copy.
      if (r->hdr->rtm_sender != kOriginCosd && k.service_type == 1) {
        kern_log(LOG_DEBUG, "%s: relay_id %d, ifd %d sp_type %d, %s, cos_flags %d\n", "cos_policy_request",
                 rts_svc_get<uint16_t>(r->data, 144), static_cast<int>(p->ifd_index), static_cast<int>(k.service_type),
                 "other", p->flags);
        int e = rts_cos_policy_get_from_remote(p->ifd_index, r->seq, r->op, r->m, r->reply);
        // Passed on unchanged, since policy_step turns it into 0 once it has cleared the query.
        if (e == EWOULDBLOCK) return e;
        if (e == 0) {
          kern_log(LOG_DEBUG, "%s: scheduler from PFE for ifd %d\n", "cos_policy_request",
                   static_cast<int>(p->ifd_index));
          // The reply built from the engines' data is already in r->reply, so none must be built
          // from the kernel's copy. Other errors fall through to that copy.
          return -1;
        }
        kern_log(LOG_DEBUG, "%s: use kernel database for ifd %d\n", "cos_policy_request",
                 static_cast<int>(p->ifd_index));
      }
      return policy_reply(r, p);
    }
    default:
      return EOPNOTSUPP;
  }
}

int policy_step(rts_svc_req *r) {
  // The statistics layer reads the request's flags and relay id from here.
  struct rts_pfe_query query = {rts_svc_get<uint16_t>(r->data, 146), rts_svc_get<uint16_t>(r->data, 144),
                                RTM_COS_POLICY};
  // The query lives on this frame and is reachable through the control block only while the
  // handler runs. The handlers therefore return through here, so that the pointer is always
  // cleared.
  KASSERT(r->rp->rtcb_pfestati == nullptr, ("current_rtcb->rtcb_pfestati == NULL"));
  r->rp->rtcb_pfestati = &query;
  const uint32_t st = rts_svc_get<uint32_t>(r->data, 48);
  int e = EINVAL;
  // Service type 2 goes to the fabric policy, and 0, 1 and 3 go to the interface policies. Any
  // other type keeps the EINVAL set above.
  if (st == 2)
    e = cos_fabric_policy_request(r);
  else if (st == 0 || st == 1 || st == 3)
    e = cos_policy_request(r);
  r->rp->rtcb_pfestati = nullptr;
  // An answer that will come later is no failure, so the requester sees 0. The -1 for a finished
  // reply passes through unchanged.
  return e == EWOULDBLOCK ? 0 : e;
}
// One function serves every operation, because both request handlers switch on r->op themselves.
constexpr rts_svc_ops kPolicyOps = {policy_check, policy_step, policy_step, policy_step, policy_step};
}  // namespace

extern "C" int rts_cospolicymproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kPolicyType, &kPolicyOps, m, reply, rp);
}

// ---- registration ----

extern "C" int rts_cos_listener_count(int kind) { return kind >= 0 && kind < K_N ? listeners[kind].count : 0; }

// Generates one registration function per kind, each a thin call into that kind's registry that
// returns the registry's own result.
#define COS_REGISTER(name, k)                                                   \
  extern "C" int rts_cos_##name##_register(int flag, rts_cos_reporter_t fn, void *arg) { \
    return listeners[k].reg(flag, fn, arg);                                     \
  }
COS_REGISTER(info, K_INFO)
COS_REGISTER(fabric, K_FABRIC)
COS_REGISTER(class, K_CLASS)
COS_REGISTER(fragmap, K_FRAGMAP)
COS_REGISTER(policy, K_POLICY)
COS_REGISTER(red, K_RED)
COS_REGISTER(rewrt, K_REWRT)
COS_REGISTER(policer, K_POLICER)
COS_REGISTER(shaper, K_SHAPER)
COS_REGISTER(global, K_GLOBAL)
#undef COS_REGISTER

extern "C" int rts_cos_class_reporter(void *arg, int op, void *obj) { return map_reporter(arg, op, obj); }
extern "C" int rts_cos_fragmap_reporter(void *arg, int op, void *obj) { return map_reporter(arg, op, obj); }
extern "C" int rts_cos_rewrt_reporter(void *arg, int op, void *obj) { return map_reporter(arg, op, obj); }

// Registers or unregisters one listener argument with every kind, each with its own reporter. The
// second parameter is ignored. It stops with 0 at the first kind whose registry answers 0, and
// returns 1 when all have accepted.
extern "C" int rts_cosregister(int flag, void *, void *arg) {
  // The index is the cos_kind, so the order must match the enum exactly. Two swapped entries would
  // hand one kind's object to another kind's reporter, which would cast it to the wrong type.
  static constexpr rts_cos_reporter_t kReporters[K_N] = {
      rts_cos_info_reporter,  rts_cos_fabric_reporter,  rts_cos_class_reporter,  rts_cos_fragmap_reporter,
      rts_cos_policy_reporter, rts_cos_red_reporter,    rts_cos_rewrt_reporter,  rts_cos_policer_reporter,
      rts_cos_shaper_reporter, rts_cos_global_reporter};
  for (int k = 0; k < K_N; k++)
    if (listeners[k].reg(flag, kReporters[k], arg) == 0) return 0;
  return 1;
}

namespace {
// Adapts rts_cosregister to the two-argument form that rts_kind_reg_set takes.
int cos_kind_reg(int flag, struct rts_list *list) { return rts_cosregister(flag, nullptr, list); }
}  // namespace

// Runs once at start-up through the SYSINIT below. Registrations made before it runs are lost,
// since every registry is reset.
extern "C" void rts_cos_msg_init(void *) {
  rts_kind_reg_set(RTS_KIND_COS, cos_kind_reg);
  for (auto &l : listeners) l = {};
}
SYSINIT(rts_cos_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_cos_msg_init, nullptr);

// ---- live data from the forwarding engines ----

namespace {

// A reply whose fixed part starts as `head` (what the put leaves alone
// keeps it), built over `reuse` when given.
template <typename Put>
int engine_reply(struct mbuf *reuse, const uint8_t *head, uint32_t keep, struct mbuf **reply, uint32_t len, Put put) {
  struct mbuf *m = rts_getbuf(static_cast<int>(len), reuse, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  // The saved fixed part goes in before the put runs, so fields the put does not write keep these
  // bytes.
  m_copyback(m, 0, static_cast<int>(keep), head);
  // Wraps any callable in a plain function with a context pointer. The context is a local of this
  // call, so rts_svc_put must be done with it by the time it returns.
  auto fn = [](const void *c, uint8_t *b) { return (*static_cast<const Put *>(c))(b); };
  if (rts_svc_put(m, len, fn, &put) != len) {
    // A reused mbuf still belongs to the caller when this fails, so only one allocated here is
    // freed.
    if (m != reuse) m_freem(m);
    return EINVAL;
  }
  *reply = m;
  return 0;
}

// A reply built over the request's buffer, the request's fixed part kept.
template <typename Put>
int remote_reply(struct mbuf *req, struct mbuf **reply, uint32_t len, uint32_t keep, Put put) {
  // The reply overwrites the buffer the request sits in, so the fixed part is copied to the stack
  // first. The amount is limited to the size of this array and to the bytes held contiguously in
  // the first mbuf.
  uint8_t saved[COS_POLICY_LEN] = {};
  if (keep > COS_POLICY_LEN) keep = COS_POLICY_LEN;
  if (keep > static_cast<uint32_t>(req->m_len)) keep = static_cast<uint32_t>(req->m_len);
  memcpy(saved, mtod(req, uint8_t *), keep);
  return engine_reply(req, saved, keep, reply, len, put);
}

// Formats an engine's policy answer as an ordinary policy message. Offsets 144 to 147 are left
// alone, so the relay id and flags already in the buffer reach the requester.
uint32_t cos_msg_policy_format_mput(int op, uint32_t seq, const cos_policy_table *a, uint8_t *b) {
  const uint32_t len = rts_cospolicymlen(a->count);
  // A copy lets the id be zeroed without changing the engines' answer. It still shares the
  // entries, which are only read.
  cos_policy_table p = *a;
  p.policy_id = 0;
  rts_cospolicymput(op, seq, &p, b);
  rts_svc_set<uint32_t>(b, 124, a->flags);
  rts_svc_set<uint32_t>(b, 140, 0);
  for (uint32_t i = 0; i < a->count; i++) {
    // This has to follow the put, which copies the raw entries. The first 12 bytes of each copied
    // entry are then cleared and its byte 54 is set to 1.
    uint8_t *e = b + COS_POLICY_LEN + i * COS_POLICY_ENTRY_LEN;
    memset(e, 0, 12);
    e[54] = 1;
  }
  return len;
}

}  // namespace

// Asks the forwarding engines for a device's live policy and builds the reply over the request. A
// result of 0 means the reply is set and EWOULDBLOCK means the answer comes later; any other error
// lets the caller use the kernel's copy.
extern "C" int rts_cos_policy_get_from_remote(uint32_t ifd, uint32_t seq, int op, struct mbuf *req,
                                              struct mbuf **reply) {
  static const char fn[] = "rts_cos_policy_get_from_remote";
  struct pfestat_req *q = cos_policy_pfestat_req_create();
  if (q == nullptr) {
    kern_log(LOG_ERR, "%s: failed to request pfestat for ifd %d\n", fn, static_cast<int>(ifd));
    return ENOMEM;
  }
  // Until the wait, a failed send ends the exchange, and the statistics request must be destroyed
  // on each such path.
  if (int e = cos_msg_policy_req_to_pfe(q, ifd); e != 0) {
    cos_policy_pfestat_req_destroy(q);
    kern_log(LOG_ERR, "%s: msg to PFE failed for ifd %d\n", fn, static_cast<int>(ifd));
    return e;
  }
  if (int e = cos_msg_policy_req_to_lcc(q, ifd); e != 0) {
    cos_policy_pfestat_req_destroy(q);
    kern_log(LOG_ERR, "%s: msg relay to LCC failed for ifd %d\n", fn, static_cast<int>(ifd));
    return e;
  }
  int e = pfestat_req_wait(q);
  // This is the one path that must not destroy the request, since the later answer still needs it.
  if (e == EWOULDBLOCK) return e;  // the request lives on for the later answer
  if (e != 0) {
    kern_log(LOG_INFO, "%s: after wait err 0x%x, ifd %d\n", fn, e, static_cast<int>(ifd));
  } else if (const cos_policy_table *a = cos_policy_get_msg_from_pfestat(q); a == nullptr) {
    kern_log(LOG_DEBUG, "%s policy_msg NULL for ifd %d\n", fn, static_cast<int>(ifd));
    e = ENOMEM;
  } else {
    e = remote_reply(req, reply, rts_cospolicymlen(a->count), COS_POLICY_LEN,
                     [&](uint8_t *b) { return cos_msg_policy_format_mput(op, seq, a, b); });
    // Callers of this function see ENOMEM for a missing buffer, the same as for a missing answer.
    if (e == ENOBUFS) {
      kern_log(LOG_INFO, "%s m NULL, ifd %d\n", fn, static_cast<int>(ifd));
      e = ENOMEM;
    } else if (e != 0) {
      kern_log(LOG_ERR, "%s: format mput error 0x%x for ifd %d\n", fn, e, static_cast<int>(ifd));
    }
  }
  // The answer was obtained from the request, so the request is destroyed only after the reply has
  // been built from it.
  cos_policy_pfestat_req_destroy(q);
  return e;
}

// RED counterpart of the policy query, with the same results and the same ownership of the
// request. The operation goes to the engines too, so they can tell a GET from a GETNEXT.
extern "C" int rts_cos_red_drop_get_from_remote(uint16_t profile, uint32_t seq, int op, struct mbuf *req,
                                                struct mbuf **reply) {
  static const char fn[] = "rts_cos_red_drop_get_from_remote";
  struct pfestat_req *q = cos_red_drop_pfestat_req_create();
  if (q == nullptr) {
    kern_log(LOG_ERR, "%s: failed to request pfestat for profile %d\n", fn, profile);
    return ENOMEM;
  }
  if (int e = cos_msg_red_drop_req_to_pfe(q, profile, op); e != 0) {
    cos_red_drop_pfestat_req_destroy(q);
    kern_log(LOG_ERR, "%s: msg to PFE failed for profile %d\n", fn, profile);
    return e;
  }
  if (int e = cos_msg_red_drop_req_to_lcc(q); e != 0) {
    cos_red_drop_pfestat_req_destroy(q);
    kern_log(LOG_ERR, "%s: msg relay to LCC failed for profile %d\n", fn, profile);
    return e;
  }
  int e = pfestat_req_wait(q);
  if (e == EWOULDBLOCK) return e;  // the request lives on for the later answer
  if (e != 0) {
    kern_log(LOG_INFO, "%s: after wait err 0x%x, profile %d\n", fn, e, profile);
  } else if (const cos_tbl *a = cos_red_drop_get_msg_from_pfestat(q); a == nullptr) {
    kern_log(LOG_DEBUG, "%s red_drop_msg NULL to %s profile %d\n", fn, op == RTM_OP_GET ? "GET" : "GETNEXT",
             profile);
    // A missing answer becomes an ordinary error, on which red_get falls back to the kernel's
    // table.
    e = EEXIST;
  } else {
    e = remote_reply(req, reply, rts_cosredmlen(a->count), COS_RED_LEN,
                     [&](uint8_t *b) { return rts_cosredmput(op, seq, a, b); });
    if (e == ENOBUFS) kern_log(LOG_DEBUG, "%s m NULL, profile %d\n", fn, profile);
  }
  cos_red_drop_pfestat_req_destroy(q);
  return e;
}

// The engines' answer to a question that did not wait, for the asking
// socket: the reply it would have had at once. The request itself is gone,
// so its fixed part of `fixlen` bytes starts zeroed with sequence 0 and,
// at `relay_off` and after it, the relay id and flags of its statistics
// control, which tell the daemon which question this answers.
namespace {
// later_reply sizes its head array for the policy's fixed part and also uses it for RED, so the
// RED part must not be longer.
static_assert(COS_RED_LEN <= COS_POLICY_LEN);
template <typename Put>
struct mbuf *later_reply(const struct rts_pfe_query *q, uint32_t fixlen, uint32_t relay_off, uint32_t len, Put put) {
  uint8_t head[COS_POLICY_LEN] = {};
  // The relay id and flags go to the offsets where the request handlers read them: 144 and 146 for
  // a policy, 34 and 36 for RED.
  rts_svc_set<uint16_t>(head, relay_off, q->pq_selector);
  rts_svc_set<uint16_t>(head, relay_off + 2, q->pq_options);
  struct mbuf *m = nullptr;
  // Yields null when no buffer is available or the length does not match. No mbuf was passed for
  // reuse, so engine_reply has already freed its own.
  return engine_reply(nullptr, head, fixlen, &m, len, put) == 0 ? m : nullptr;
}
}  // namespace

// A late policy answer always goes out as a GET with sequence 0, while the RED version lets its
// caller name the operation.
extern "C" struct mbuf *rts_cos_policy_later_reply(const struct rts_pfe_query *q, const struct cos_policy_table *a) {
  return later_reply(q, COS_POLICY_LEN, 144, rts_cospolicymlen(a->count),
                     [&](uint8_t *b) { return cos_msg_policy_format_mput(RTM_OP_GET, 0, a, b); });
}

extern "C" struct mbuf *rts_cos_red_drop_later_reply(const struct rts_pfe_query *q, int op, const struct cos_tbl *a) {
  return later_reply(q, COS_RED_LEN, 34, rts_cosredmlen(a->count),
                     [&](uint8_t *b) { return rts_cosredmput(op, 0, a, b); });
}

// ---- forwarding-queue statistics ----

extern "C" {
// Uptime in tenths of a second, compared with uptime_tenths(). The value 0 means the counters were
// never refreshed and forces a refresh.
uint32_t fqstats_last_update;
// Id of the refresh that several askers may share, or 0 when there is none. While set by
// fqstats_refresh, it is backed by a reference on that request.
uint32_t fqstats_request_pending;
}

namespace {
// rts_cosfqstatsmput copies one table cell as a whole cos_fqstats, so the struct must be exactly
// as large as the counters of a cell.
static_assert(sizeof(cos_fqstats) == COS_FQSTATS_COUNTERS * sizeof(uint64_t));
uint64_t *rts_cos_fqstats_table;

// An uptime of 12 s and 340000 us gives 120 + 3 = 123. The number is truncated to 32 bits, so ages
// must be computed by unsigned subtraction.
uint32_t uptime_tenths() {
  struct timeval tv;
  getmicrouptime(&tv);
  return static_cast<uint32_t>(tv.tv_sec * 10 + tv.tv_usec / 100000);
}

// A refresh is due on first use, when flag bit 2 is set, or when the counters are more than ten
// tenths old. With a last update at 500, a time of 510 still uses them and 511 refreshes. The
// unsigned subtraction also holds when the clock wraps.
bool fqstats_stats_need_refresh(uint16_t flags) {
  return fqstats_last_update == 0 || (flags & 2) != 0 || uptime_tenths() - fqstats_last_update > 10;
}

// Looks the request up by id, since it may have ended meanwhile. The type test rejects an id that
// now belongs to another kind of request.
struct pfestat_req *fqstats_req_is_pending() {
  if (fqstats_request_pending == 0) return nullptr;
  struct pfestat_req *r = pfestat_req_lookup(fqstats_request_pending);
  return r != nullptr && pfestat_req_type(r) == RTM_COS_FQSTATS ? r : nullptr;
}

// Refreshes the counters by joining the pending request or starting a new one, then waits. With
// flag bit 2 set the caller always gets a request of its own, which is never offered to others.
int fqstats_refresh(const rt_cos_fqstats_msg *msg, uint16_t flags) {
  struct pfestat_req *req = (flags & 2) ? nullptr : fqstats_req_is_pending();
  if (req == nullptr) {
    if (int e = cos_fqstats_pfes_alloc(&req, msg->hdr.seqno, msg->slot1, msg->slot2, msg->pfe); e != 0) return e;
    int e = cos_msg_fqstats_get(req);
    if (e == 0) e = cos_re_msg_fqstats_get(req);
    if (e != 0) {
      // A request that could not be sent to both destinations is destroyed before it is published,
      // so nobody can join it.
      pfestat_req_destroy(req);
      return e;
    }
  } else {
    // A joining caller takes its own reference, matching the one the creator holds from the
    // allocation.
    pfestat_req_ref(req);
  }
  const bool shared = !(flags & 2);
  if (shared) {
    const uint32_t id = pfestat_req_id(req);
    if (fqstats_request_pending != 0 && fqstats_request_pending != id)
      kern_log(LOG_ERR, "%s:Overriding old fqstats_request_pending id %d with id %d\n", "rts_cosfqstatsmproc",
               static_cast<int>(fqstats_request_pending & 0x3ff), static_cast<int>(id & 0x3ff));
    fqstats_request_pending = id;
    // This second reference backs the published id. A shared caller thus holds two and gives back
    // two after the wait; with one creator and one joiner, four are taken and four released.
    pfestat_req_ref(req);
  }
  const int e = fqstats_pfes_wait(req);
  // All references are kept here, since the request must survive until the engines answer.
  if (e == EWOULDBLOCK) return e;  // the request lives on for the later answer
  if (shared) {
    // The id is cleared whether or not the wait succeeded, so the next caller that needs fresh
    // counters starts a new request.
    fqstats_request_pending = 0;
    pfestat_req_unref(req);
  }
  pfestat_req_unref(req);
  return e;
}
}  // namespace

// Returns the counters for a pair of slots and a forwarding engine, as a pointer into the shared
// table. Null means an index is out of range or the table could not be allocated.
extern "C" uint64_t *rts_cos_get_fqstats(uint8_t s1, uint8_t s2, uint8_t pfe) {
  const uint32_t slots = static_cast<uint32_t>(qrv_router_max_fpc_slots);
  const uint32_t pfes = static_cast<uint32_t>(qrv_router_max_pfe_per_fpc);
  if (s1 >= slots || s2 >= slots || pfe >= pfes) return nullptr;
  // The table is allocated on first use and zeroed, so cells not filled yet read as zero counters.
  // A failed allocation is tried again on the next call.
  if (rts_cos_fqstats_table == nullptr) {
    const size_t n = static_cast<size_t>(slots) * slots * pfes * COS_FQSTATS_COUNTERS * sizeof(uint64_t);
    rts_cos_fqstats_table = static_cast<uint64_t *>(malloc(n, M_COS, M_NOWAIT | M_ZERO));
    if (rts_cos_fqstats_table == nullptr) return nullptr;
  }
  // With 8 slots and 4 engines per slot, slots 2 and 3 with engine 1 select cell (2 * 8 + 3) * 4 +
  // 1 = 77. The size above is computed from the same limits, so every index that passed the checks
  // stays inside.
  return rts_cos_fqstats_table + ((static_cast<size_t>(s1) * slots + s2) * pfes + pfe) * COS_FQSTATS_COUNTERS;
}

// Builds one statistics answer and appends it to the list of answers. On success the list owns the
// message; on failure the list is unchanged.
extern "C" int rts_cosfqstatsmput(int op, uint32_t seq, uint8_t s1, uint8_t s2, uint8_t pfe, const uint64_t *counters,
                                  const struct rts_pfe_query *q, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *out = static_cast<rt_cos_fqstats_msg *>(rtsm_mbuf_alloc(&m, sizeof(rt_cos_fqstats_msg), RTSM_F_PKTHDR));
  // The counters are allocated in the same mbuf chain as the message, so a failure here frees both
  // parts with one call.
  auto *stats = out != nullptr ? static_cast<cos_fqstats *>(rtsm_mbuf_alloc(&m, sizeof(cos_fqstats), 0)) : nullptr;
  if (stats == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(out, 0, sizeof *out);
  out->hdr.version = 97;
  out->hdr.type = RTM_COS_FQSTATS;
  out->hdr.op = static_cast<uint8_t>(op);
  out->hdr.seqno = seq;
  out->hdr.msglen = 48;
  out->slot1 = s1;
  out->slot2 = s2;
  out->pfe = pfe;
  // Returns the asker's relay id and flags in the words they arrived in, so the answer can be
  // matched to its question.
  if (q != nullptr) {
    out->word5 = q->pq_selector;
    out->word6 = q->pq_options;
  }
  memcpy(stats, counters, sizeof(cos_fqstats));
  out->stats = stats;
  out->stats_count = 1;
  struct mbuf **tail = list;
  while (*tail != nullptr) tail = &(*tail)->m_nextpkt;
  *tail = m;
  return 0;
}

// Only GET is served. The counters are refreshed when stale, and the answer then comes from the
// table. An error during the refresh is returned instead of old counters.
extern "C" int rts_cosfqstatsmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<rt_cos_fqstats_msg *>(body);
  if (msg->hdr.op != RTM_OP_GET) return EOPNOTSUPP;
  struct rts_pfe_query query = {msg->word6, msg->word5, RTM_COS_FQSTATS};
  KASSERT(rp->rtcb_pfestati == nullptr, ("current_rtcb->rtcb_pfestati == NULL"));
  struct rtcb *saved = rtcb_enter(rp, RTM_COS_FQSTATS, msg->hdr.op);
  rp->rtcb_pfestati = &query;
  int e = 0;
  if (fqstats_stats_need_refresh(msg->word6)) e = fqstats_refresh(msg, msg->word6);
  // The answer will follow later, so nothing is appended and the requester gets no error.
  if (e == EWOULDBLOCK) {
    e = 0;
  } else if (e == 0) {
    // Looked up after the refresh, so the answer has the newest counters. A slot or engine out of
    // range ends in ENOENT.
    const uint64_t *counters = rts_cos_get_fqstats(msg->slot1, msg->slot2, msg->pfe);
    if (counters == nullptr)
      e = ENOENT;
    else
      e = rts_cosfqstatsmput(RTM_OP_GET, msg->hdr.seqno, msg->slot1, msg->slot2, msg->pfe, counters, &query, answers);
  }
  rtcb_leave(rp, saved);
  return e;
}

// ---- the global container's delete ----

extern "C" uint32_t rts_cos_globaldelmlen(void) { return COS_GLOBAL_LEN; }
// Writes the header-only delete message with sequence 0. The buffer must hold
// rts_cos_globaldelmlen() bytes.
extern "C" uint32_t rts_cos_globaldelmput(uint8_t *buf) { return globaldelmput(RTM_OP_DELETE, buf); }
