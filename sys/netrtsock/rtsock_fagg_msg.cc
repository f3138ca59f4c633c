// The flow aggregator's configuration messages (types 73-77): two
// histogram slots, instances and filters under ids the kernel gives, the
// fast-filter table, and per-card configurations under the card's id.
// Everything but keys, counts and names is stored and returned unchanged.
// The handlers leave the current control block as they find it.

#include "netrtsock/rtsock_fagg_msg.h"

#include "libkern/itable.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Takes the flow aggregator's configuration requests and keeps what they define. Each message
// entry hands its request to rts_svc_mproc with a type descriptor and a table of handlers; a
// handler parses the request into a static slot or a table object, then runs the kind's attach,
// change or detach, which tells the listeners and the replication step. Replies and reports are
// sized by a kind's mlen and filled by its mput, so the two must agree to the byte. The three
// index tables exist only after rts_aggr_init, which the checks of their kinds call.
MALLOC_DEFINE(M_AGGREGATOR, "Flow aggregator", "flow aggregator");

struct aggr_hist aggr_hist_table[AGGR_HIST_SLOTS];
struct aggr_flft aggr_flft_params;
struct itable32 *aggr_inst_table, *aggr_flt_table, *aggr_cfg_table;

namespace {

// A report whose put wrote another length than computed (the histogram
// reporter words it with a comma).
constexpr const char *kReportMismatch = "%s(): length mismatch len %d retlen %d";

// Shared by the request descriptors and the header that fixed() writes, so a change affects both
// directions at once.
constexpr uint8_t kVersion = 98;
constexpr struct rts_svc_msgtype kHistType = {"rts_aggr_histmproc", RTM_AGGR_HIST, kVersion, AGGR_HIST_FIXLEN,
                                              RTS_SVC_FIXLEN_MIN | RTS_SVC_NO_BRACKET};
constexpr struct rts_svc_msgtype kInstType = {"rts_aggr_instmproc", RTM_AGGR_INST, kVersion, AGGR_INST_FIXLEN,
                                              RTS_SVC_FIXLEN_MIN | RTS_SVC_NO_BRACKET};
constexpr struct rts_svc_msgtype kFltType = {"rts_aggr_fltmproc", RTM_AGGR_FLT, kVersion, AGGR_FLT_FIXLEN,
                                             RTS_SVC_FIXLEN_MIN | RTS_SVC_NO_BRACKET};
constexpr struct rts_svc_msgtype kFlftType = {"rts_aggr_flftmproc", RTM_AGGR_FLFT, kVersion, AGGR_FLFT_FIXLEN,
                                              RTS_SVC_FIXLEN_MIN | RTS_SVC_NO_BRACKET};
constexpr struct rts_svc_msgtype kCfgType = {"rts_aggr_cfgmproc", RTM_AGGR_CFG, kVersion, AGGR_CFG_FIXLEN,
                                             RTS_SVC_FIXLEN_MIN | RTS_SVC_NO_BRACKET};

// Covers the three index tables only; the histogram slots and the fast-filter table are static.
bool initialized;

// One registry per kind, filled together by rts_aggr_config_register and emptied by
// rts_aggr_msg_init.
rts_listener_registry<int, struct aggr_hist *> rts_aggr_hist_listeners;
rts_listener_registry<int, struct aggr_inst *> rts_aggr_inst_listeners;
rts_listener_registry<int, struct aggr_flt *> rts_aggr_flt_listeners;
rts_listener_registry<int, struct aggr_flft *> rts_aggr_flft_listeners;
rts_listener_registry<int, struct aggr_cfg *> rts_aggr_cfg_listeners;

[[noreturn]] void assert_failed(const char *what, int line) {
  rts_svc_assert_failed(what, "netrtsock/rtsock_aggregator_msg", line);
}

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8. Lengths read from a request pass
// take_name first, which bounds them by the request's size before they are rounded.
uint32_t pad4(uint32_t n) { return roundup2(n, 4u); }
// The length a name takes in a message: its characters and the NUL.
uint32_t name_len(const char *s) { return static_cast<uint32_t>(strlen(s)) + 1; }

// A name of a request: `len` bytes (the NUL counted, so at most len - 1
// characters) at `off`, which must lie within the request, cut to `room`
// and terminated.
int take_name(const struct rts_svc_req *r, uint32_t off, uint32_t len, char *dst, size_t room) {
  // The second test subtracts because off + len could wrap in 32 bits; a len of 0xFFFFFFFF is
  // refused here. The first test keeps that subtraction from going below zero. On failure dst is
  // untouched.
  if (off > r->len || len > r->len - off) return EMSGSIZE;
  // Stops at the first NUL, so a len of 6 over "ab" and a NUL gives 2. A len of 0 is handled apart
  // because len - 1 would wrap.
  size_t n = len == 0 ? 0 : strnlen(reinterpret_cast<const char *>(r->data + off), len - 1);
  if (n > room - 1) n = room - 1;
  // Clearing the whole room supplies the terminator and removes the tail of a longer earlier name.
  memset(dst, 0, room);
  memcpy(dst, r->data + off, n);
  return 0;
}

// Writes a name and its padding after the fixed part; the bytes written.
uint32_t put_name(uint8_t *b, uint32_t off, const char *s) {
  // For "abcd", n is 5 and p is 8: four characters, then four zero bytes. Callers advance by the
  // padded size, while the length fields in the messages carry the unpadded one.
  const uint32_t n = name_len(s), p = pad4(n);
  memset(b + off, 0, p);
  memcpy(b + off, s, n - 1);
  return p;
}

void fixed(uint8_t *b, uint8_t type, int op, uint32_t seq, uint16_t fixlen) {
  // Gaps and fields that a put leaves out reach the receiver as zeros, not as old buffer contents.
  memset(b, 0, fixlen);
  // The length starts as the bare fixed part; total() overwrites it once the variable part is
  // known.
  rts_svc_hdr(b, kVersion, type, op, seq, fixlen, fixlen);
}
void total(uint8_t *b, uint32_t len) { rts_svc_set<uint32_t>(b, 8, len); }

// A reply built with a kind's put over the request; `op` is what it carries.
template <typename T>
int reply(struct rts_svc_req *r, const T *obj, uint32_t (*len)(const T *), uint32_t (*put)(int, uint32_t, const T *, uint8_t *),
          const char *name) {
  // Both are copied out first, because put writes over the request they came from.
  const int op = r->op;
  const uint32_t seq = r->seq, want = len(obj);
  uint32_t got = 0;
  const int e = rts_svc_reply(r, want, [&](uint8_t *b) { return got = put(op, seq, obj, b); });
  // A difference here means that a kind's len and put disagree, which no request should be able to
  // cause, hence the panic. Other errors go back to the caller.
  if (e == -1 && got != want) panic("%s: length mismatch: len=%d, put=%d", name, want, got);
  return e;
}

// An object's add, change or delete: told to the kind's listeners when it
// has any, then to its replication record; the listeners' result.
template <typename Reg, typename O>
int report_step(Reg &listeners, int (*report)(int, O *), int op, O *obj, void (*ifs_step)(O *)) {
  // Without listeners the result is 0, so a delete goes ahead.
  const int e = listeners.count != 0 ? report(op, obj) : 0;
  // Runs whatever the listeners returned, so an add or change, where the handlers drop the result,
  // still reaches its record.
  ifs_step(obj);
  return e;
}

// ---- histograms (type 73) ----

int hist_check(struct rts_svc_req *r) {
  // The id is the slot index and hist_of uses it without a test, so this line is what keeps it
  // within the two slots. A name length of 0 is refused because the count includes the NUL.
  if (rts_svc_get<uint32_t>(r->data, 28) > 1 || r->data[36] == 0) return EINVAL;
  return 0;
}

// Name and bucket count go through a temporary until both ranges are checked, so a change that
// fails with EMSGSIZE leaves the old definition whole. `defined` and `ifs` are left to the
// callers.
int rts_set_hist_def(aggr_hist *h, const struct rts_svc_req *r) {
  const uint8_t nl = r->data[36], bb = r->data[37];
  aggr_hist tmp = {};
  if (int e = take_name(r, AGGR_HIST_FIXLEN, nl, tmp.name, sizeof tmp.name); e != 0) return e;
  // With nl 6 and bb 20 the name is at 40, the buckets start at 40 + 8 = 48, and 20 / 8 gives 2
  // whole buckets, so the request needs 64 bytes; the odd 4 are ignored. As bb is one byte, at
  // most 31 buckets arrive.
  const uint32_t boff = AGGR_HIST_FIXLEN + pad4(nl);
  tmp.nbuckets = bb / AGGR_HIST_BUCKET_LEN;
  if (boff > r->len || tmp.nbuckets * AGGR_HIST_BUCKET_LEN > r->len - boff) return EMSGSIZE;
  memcpy(h->name, tmp.name, sizeof h->name);
  h->id = rts_svc_get<uint32_t>(r->data, 28);
  h->attr = rts_svc_get<uint32_t>(r->data, 32);
  h->nbuckets = tmp.nbuckets;
  memcpy(h->buckets, r->data + boff, h->nbuckets * AGGR_HIST_BUCKET_LEN);
  return 0;
}

// Only the flag goes: the storage is static and the next add overwrites the definition. A get of
// the cleared slot still carries its id.
void rts_clear_hist_def(aggr_hist *h) { h->defined = 0; }

aggr_hist *hist_of(const struct rts_svc_req *r) { return &aggr_hist_table[rts_svc_get<uint32_t>(r->data, 28)]; }

int hist_add(struct rts_svc_req *r) {
  aggr_hist *h = hist_of(r);
  if (h->defined) return EEXIST;
  if (int e = rts_set_hist_def(h, r); e != 0) return e;
  // Set before the attach, because rts_aggr_histmlen and rts_aggr_histmput give only the fixed
  // part of an undefined slot, and the report would lose the name and the buckets.
  h->defined = 1;
  (void)rts_aggr_hist_attach(h);
  return 0;
}

int hist_change(struct rts_svc_req *r) {
  aggr_hist *h = hist_of(r);
  if (!h->defined) return EINVAL;
  if (int e = rts_set_hist_def(h, r); e != 0) return e;
  (void)rts_aggr_hist_change(h);
  return 0;
}

int hist_delete(struct rts_svc_req *r) {
  aggr_hist *h = hist_of(r);
  if (!h->defined) return EINVAL;
  // The slot must still be defined here, as the delete report is built from it. A listener's error
  // is returned and the definition stays.
  const int e = rts_aggr_hist_detach(h);
  if (e == 0) rts_clear_hist_def(h);
  return e;
}

int hist_get(struct rts_svc_req *r) {
  const uint32_t id = rts_svc_get<uint32_t>(r->data, 28);
  // A walk gets slot 1 after id 0 and EINVAL after id 1. An undefined slot is no error: the reply
  // is then the 40-byte fixed part.
  if (r->op == RTM_OP_GETNEXT && id != 0) return EINVAL;
  const aggr_hist *h = &aggr_hist_table[r->op == RTM_OP_GETNEXT ? 1 : id];
  return reply<aggr_hist>(r, h, rts_aggr_histmlen, rts_aggr_histmput, "rts_aggr_histmproc");
}

// The null last entry means that histograms have no handler for the operations that inst_extra
// takes.
constexpr struct rts_svc_ops kHistOps = {hist_check, hist_add, hist_change, hist_delete, hist_get, nullptr};

// ---- instances (type 74) and filters (type 75) ----

int inst_check(struct rts_svc_req *r) {
  // Creates the tables on first use. The handlers read the table pointers without a null test, so
  // this has to come before them.
  rts_aggr_init();
  // Each length counts the NUL, so even an empty name has length 1.
  if (rts_svc_get<uint32_t>(r->data, 832) == 0 || rts_svc_get<uint32_t>(r->data, 836) == 0 ||
      rts_svc_get<uint32_t>(r->data, 840) == 0)
    return EINVAL;
  // parse_inst copies this many values into a two-element array without testing again.
  if (rts_svc_get<uint32_t>(r->data, 824) > AGGR_INST_VALUES_MAX) return EINVAL;
  return 0;
}

// Writes into i as it goes, so a failure on the second or third name leaves i partly filled.
// Callers therefore pass an object they can discard: a new one or a temporary.
int parse_inst(const struct rts_svc_req *r, aggr_inst *i) {
  const uint8_t *m = r->data;
  const uint32_t nl = rts_svc_get<uint32_t>(m, 832), fl = rts_svc_get<uint32_t>(m, 836),
                 tl = rts_svc_get<uint32_t>(m, 840);
  // With name lengths 5, 3 and 9 the names start at 844, 852 and 856, and the request needs 865
  // bytes. The padding of the last name need not be present.
  uint32_t at = AGGR_INST_FIXLEN;
  if (int e = take_name(r, at, nl, i->name, sizeof i->name); e != 0) return e;
  at += pad4(nl);
  if (int e = take_name(r, at, fl, i->fspec_name, sizeof i->fspec_name); e != 0) return e;
  at += pad4(fl);
  // The room here is 64, so a longer name is cut to 63 characters and replies give the shorter
  // length.
  if (int e = take_name(r, at, tl, i->flt_name, sizeof i->flt_name); e != 0) return e;
  i->set16[0] = rts_svc_get<uint16_t>(m, 36);
  i->set16[1] = rts_svc_get<uint16_t>(m, 38);
  i->set8[0] = m[40];
  i->set8[1] = m[41];
  memcpy(i->block1, m + 44, AGGR_INST_BLOCK1);
  memcpy(i->block2, m + 56, AGGR_INST_BLOCK2);
  i->nvalues = rts_svc_get<uint32_t>(m, 824);
  // A value is one byte in the message and 32 bits in memory.
  for (uint32_t k = 0; k < i->nvalues; k++) i->values[k] = m[828 + k];
  return 0;
}

int rts_set_inst_def(aggr_inst *i, const struct rts_svc_req *r) { return parse_inst(r, i); }
int rts_change_inst_def(aggr_inst *i, const struct rts_svc_req *r) {
  aggr_inst tmp = {};
  if (int e = parse_inst(r, &tmp); e != 0) return e;
  // This is the id by which lookup found the object, so the table key keeps its value. The ifs
  // pointer is carried over because the assignment below replaces the whole object and would lose
  // its replication record.
  tmp.id = rts_svc_get<uint32_t>(r->data, 28);
  tmp.ifs = i->ifs;
  *i = tmp;
  return 0;
}
// Frees the object itself, so it must already be out of the table and its record must no longer
// point at it.
void rts_clear_inst_def(aggr_inst *i) { free(i, M_AGGREGATOR); }

int flt_check(struct rts_svc_req *) {
  rts_aggr_init();
  return 0;
}
// A length of 0 is accepted, unlike for instances, and gives an empty name.
int rts_set_flt_def(aggr_flt *f, const struct rts_svc_req *r) {
  // The filter's data after the name are not kept.
  return take_name(r, AGGR_FLT_FIXLEN, rts_svc_get<uint32_t>(r->data, 32), f->name, sizeof f->name);
}
int rts_change_flt_def(aggr_flt *f, const struct rts_svc_req *r) {
  char name[AGGR_NAME_ROOM];
  if (int e = take_name(r, AGGR_FLT_FIXLEN, rts_svc_get<uint32_t>(r->data, 32), name, sizeof name); e != 0) return e;
  memcpy(f->name, name, sizeof name);
  // Equal to the id that lookup matched, so the key held by the table is unaffected.
  f->id = rts_svc_get<uint32_t>(r->data, 28);
  return 0;
}
void rts_clear_flt_def(aggr_flt *f) { free(f, M_AGGREGATOR); }

// What instances and filters share: objects of an index table under ids
// the kernel gives, ops 8 and 9 answering like a get.
template <typename T>
struct indexed_kind {
  // The address of the table pointer rather than its value, since the kind constants are
  // initialized before rts_aggr_init creates the tables.
  struct itable32 **table;
  // ix_add and ix_change ignore the results of attach and change_report, while ix_delete gives up
  // when detach returns nonzero.
  int (*attach)(T *);
  int (*change_report)(T *);
  int (*detach)(T *);
  // Fills a zeroed object that is freed on failure, whereas `change` works on a live object and
  // must leave it as it was when it fails.
  int (*set)(T *, const struct rts_svc_req *);
  int (*change)(T *, const struct rts_svc_req *);
  void (*clear)(T *);
  uint32_t (*len)(const T *);
  uint32_t (*put)(int, uint32_t, const T *, uint8_t *);
  const char *proc;
};

template <typename T>
T *lookup(const indexed_kind<T> &k, const struct rts_svc_req *r) {
  // Both kinds have their id at offset 28, which lets one lookup serve them.
  const uint32_t id = rts_svc_get<uint32_t>(r->data, 28);
  return static_cast<T *>(itable32_lookup(*k.table, &id));
}

template <typename T>
int ix_add(const indexed_kind<T> &k, struct rts_svc_req *r, T **out) {
  // The sender may not choose an id; 0 asks for a new one.
  if (rts_svc_get<uint32_t>(r->data, 28) != 0) return EINVAL;
  auto *o = static_cast<T *>(malloc(sizeof(T), M_AGGREGATOR, M_WAITOK | M_ZERO));
  if (o == nullptr) return ENOMEM;
  // Parsing comes before the table sees the object, so a bad request needs no more undoing than
  // the free.
  if (int e = k.set(o, r); e != 0) {
    free(o, M_AGGREGATOR);
    return e;
  }
  // Gives the object its id. The attach has to follow, since its report carries that id.
  if (int e = itable32_alloc(*k.table, o, &o->id, ITABLE_PUBLIC); e != 0) {
    free(o, M_AGGREGATOR);
    return e;
  }
  (void)k.attach(o);
  *out = o;
  return 0;
}

template <typename T>
int ix_change(const indexed_kind<T> &k, struct rts_svc_req *r, T **out) {
  T *o = lookup(k, r);
  if (o == nullptr) return EINVAL;
  if (int e = k.change(o, r); e != 0) return e;
  (void)k.change_report(o);
  *out = o;
  return 0;
}

template <typename T>
int ix_delete(const indexed_kind<T> &k, struct rts_svc_req *r) {
  T *o = lookup(k, r);
  if (o == nullptr) return EINVAL;
  // The report is made while the object is complete and still in the table; on an error it stays
  // there.
  const int e = k.detach(o);
  if (e != 0) return e;
  // The key is read from the object, so the removal precedes the free. The record's pointer back
  // is also cut first, or it would point at freed memory.
  itable32_remove(*k.table, &o->id);
  if (o->ifs != nullptr) o->ifs->rts_ifs_ptr = nullptr;
  k.clear(o);
  return 0;
}

template <typename T>
int ix_get(const indexed_kind<T> &k, struct rts_svc_req *r) {
  const uint32_t id = rts_svc_get<uint32_t>(r->data, 28);
  // The end of a walk shows as EINVAL, just like an unknown id in a get.
  T *o = r->op == RTM_OP_GET ? lookup(k, r) : static_cast<T *>(itable32_getnext(*k.table, &id, nullptr, ITABLE_WALK_ALL));
  if (o == nullptr) return EINVAL;
  return reply<T>(r, o, k.len, k.put, k.proc);
}

template <typename T>
int ix_extra(const indexed_kind<T> &k, struct rts_svc_req *r) {
  T *o = nullptr;
  int e;
  // On success o is set, because ix_add and ix_change fill it before they return 0. The reply to
  // an ADDGET is where the sender reads the new id.
  if (r->op == RTM_OP_ADDGET)
    e = ix_add(k, r, &o);
  else if (r->op == RTM_OP_CHANGEGET)
    e = ix_change(k, r, &o);
  else
    return EOPNOTSUPP;
  if (e != 0) return e;
  return reply<T>(r, o, k.len, k.put, k.proc);
}

// The entries follow the member order of indexed_kind. Attach, change_report and detach share one
// type, as do set and change, so a swap would compile unnoticed.
const indexed_kind<aggr_inst> kInst = {&aggr_inst_table, rts_aggr_inst_attach, rts_aggr_inst_change, rts_aggr_inst_detach,
                                       rts_set_inst_def,   rts_change_inst_def, rts_clear_inst_def,
                                       rts_aggr_instmlen,  rts_aggr_instmput,   "rts_aggr_instmproc"};
const indexed_kind<aggr_flt> kFlt = {&aggr_flt_table, rts_aggr_flt_attach, rts_aggr_flt_change, rts_aggr_flt_detach,
                                     rts_set_flt_def,    rts_change_flt_def, rts_clear_flt_def,
                                     rts_aggr_fltmlen,   rts_aggr_fltmput,   "rts_aggr_fltmproc"};

int inst_add(struct rts_svc_req *r) {
  // Only ix_extra uses the object; a plain add sends none back.
  aggr_inst *o;
  return ix_add(kInst, r, &o);
}
int inst_change(struct rts_svc_req *r) {
  aggr_inst *o;
  return ix_change(kInst, r, &o);
}
int inst_delete(struct rts_svc_req *r) { return ix_delete(kInst, r); }
int inst_get(struct rts_svc_req *r) { return ix_get(kInst, r); }
int inst_extra(struct rts_svc_req *r) { return ix_extra(kInst, r); }
constexpr struct rts_svc_ops kInstOps = {inst_check, inst_add, inst_change, inst_delete, inst_get, inst_extra};

int flt_add(struct rts_svc_req *r) {
  aggr_flt *o;
  return ix_add(kFlt, r, &o);
}
int flt_change(struct rts_svc_req *r) {
  aggr_flt *o;
  return ix_change(kFlt, r, &o);
}
int flt_delete(struct rts_svc_req *r) { return ix_delete(kFlt, r); }
int flt_get(struct rts_svc_req *r) { return ix_get(kFlt, r); }
int flt_extra(struct rts_svc_req *r) { return ix_extra(kFlt, r); }
constexpr struct rts_svc_ops kFltOps = {flt_check, flt_add, flt_change, flt_delete, flt_get, flt_extra};

// ---- the fast-filter table (type 76) ----

int flft_check(struct rts_svc_req *r) {
  // The count is bounded first, so the product is at most 32 * 16 = 512 and cannot wrap. The
  // subtraction relies on a request of at least 32 bytes; two entries need 64 in all.
  const uint32_t n = rts_svc_get<uint32_t>(r->data, 28);
  if (n > AGGR_FLFT_ENTRIES) return EINVAL;
  if (n * AGGR_FLFT_ENTRY_LEN > r->len - AGGR_FLFT_FIXLEN) return EMSGSIZE;
  return 0;
}

// Has no failure path: flft_check must have bounded the count and the length before. Entries past
// the new count keep their old bytes but are not sent.
void rts_set_flft_def(aggr_flft *f, const struct rts_svc_req *r) {
  f->count = rts_svc_get<uint32_t>(r->data, 28);
  memcpy(f->entries, r->data + AGGR_FLFT_FIXLEN, f->count * AGGR_FLFT_ENTRY_LEN);
}
void rts_clear_flft_def(aggr_flft *f) { f->defined = 0; }

int flft_add(struct rts_svc_req *r) {
  if (aggr_flft_params.defined) return EEXIST;
  rts_set_flft_def(&aggr_flft_params, r);
  // Must precede the attach, since an undefined table is reported without its entries.
  aggr_flft_params.defined = 1;
  (void)rts_aggr_flft_attach(&aggr_flft_params);
  return 0;
}
int flft_change(struct rts_svc_req *r) {
  if (!aggr_flft_params.defined) return EINVAL;
  rts_set_flft_def(&aggr_flft_params, r);
  (void)rts_aggr_flft_change(&aggr_flft_params);
  return 0;
}
int flft_delete(struct rts_svc_req *) {
  if (!aggr_flft_params.defined) return EINVAL;
  const int e = rts_aggr_flft_detach(&aggr_flft_params);
  // Comes after the detach, whose report needs the entries, and happens whatever the detach
  // returned; a listener's error still goes to the caller.
  rts_clear_flft_def(&aggr_flft_params);
  return e;
}
int flft_get(struct rts_svc_req *r) {
  // There is one table and no id to walk from, so getnext is refused.
  if (r->op != RTM_OP_GET) return EOPNOTSUPP;
  if (!aggr_flft_params.defined) return EINVAL;
  const int op = r->op;
  const uint32_t seq = r->seq;
  // A mismatch here is only logged, by the frame.
  return rts_svc_reply(r, rts_aggr_flftmlen(&aggr_flft_params),
                       [&](uint8_t *b) { return rts_aggr_flftmput(op, seq, &aggr_flft_params, b); });
}
constexpr struct rts_svc_ops kFlftOps = {flft_check, flft_add, flft_change, flft_delete, flft_get, nullptr};

// ---- per-card configurations (type 77) ----

int cfg_check(struct rts_svc_req *) {
  rts_aggr_init();
  return 0;
}

// The name is checked before any field of c changes, so a change that fails leaves the live object
// as it was.
int rts_set_cfg_def(aggr_cfg *c, const struct rts_svc_req *r) {
  char name[AGGR_NAME_ROOM];
  if (int e = take_name(r, AGGR_CFG_FIXLEN, rts_svc_get<uint32_t>(r->data, 40), name, sizeof name); e != 0) return e;
  memcpy(c->name, name, sizeof name);
  // This id comes from the sender. It has to be set before itable32_insert, which takes its
  // address as the key.
  c->pic_id = rts_svc_get<uint32_t>(r->data, 28);
  c->words[0] = rts_svc_get<uint32_t>(r->data, 32);
  c->words[1] = rts_svc_get<uint32_t>(r->data, 36);
  return 0;
}
int rts_change_cfg_def(aggr_cfg *c, const struct rts_svc_req *r) { return rts_set_cfg_def(c, r); }
void rts_clear_cfg_def(aggr_cfg *c) { free(c, M_AGGREGATOR); }

aggr_cfg *cfg_lookup(const struct rts_svc_req *r) {
  const uint32_t id = rts_svc_get<uint32_t>(r->data, 28);
  return static_cast<aggr_cfg *>(itable32_lookup(aggr_cfg_table, &id));
}

int cfg_add(struct rts_svc_req *r) {
  // As the sender picks the id, a second add for the same card is possible and is refused here.
  if (cfg_lookup(r) != nullptr) return EEXIST;
  auto *c = static_cast<aggr_cfg *>(malloc(sizeof(aggr_cfg), M_AGGREGATOR, M_WAITOK | M_ZERO));
  if (c == nullptr) return ENOMEM;
  if (int e = rts_set_cfg_def(c, r); e != 0) {
    free(c, M_AGGREGATOR);
    return e;
  }
  if (int e = itable32_insert(aggr_cfg_table, c, &c->pic_id); e != 0) {
    free(c, M_AGGREGATOR);
    return e;
  }
  (void)rts_aggr_cfg_attach(c);
  return 0;
}
int cfg_change(struct rts_svc_req *r) {
  aggr_cfg *c = cfg_lookup(r);
  if (c == nullptr) return EINVAL;
  // The request's id is the one just looked up, so pic_id is rewritten with its own value and the
  // table key stays valid.
  if (int e = rts_change_cfg_def(c, r); e != 0) return e;
  (void)rts_aggr_cfg_change(c);
  return 0;
}
int cfg_delete(struct rts_svc_req *r) {
  aggr_cfg *c = cfg_lookup(r);
  if (c == nullptr) return EINVAL;
  const int e = rts_aggr_cfg_detach(c);
  if (e != 0) return e;
  // Same order as in ix_delete: the key is read from c, the record's pointer is cut, and only then
  // is c freed.
  itable32_remove(aggr_cfg_table, &c->pic_id);
  if (c->ifs != nullptr) c->ifs->rts_ifs_ptr = nullptr;
  rts_clear_cfg_def(c);
  return 0;
}
int cfg_get(struct rts_svc_req *r) {
  const uint32_t id = rts_svc_get<uint32_t>(r->data, 28);
  aggr_cfg *c = r->op == RTM_OP_GET ? cfg_lookup(r)
                                    : static_cast<aggr_cfg *>(itable32_getnext(aggr_cfg_table, &id, nullptr,
                                                                                ITABLE_WALK_ALL));
  if (c == nullptr) return EINVAL;
  return reply<aggr_cfg>(r, c, rts_aggr_cfgmlen, rts_aggr_cfgmput, "rts_aggr_cfgmproc");
}
constexpr struct rts_svc_ops kCfgOps = {cfg_check, cfg_add, cfg_change, cfg_delete, cfg_get, nullptr};

// ---- reporters ----

int rts_aggr_hist_reporter(void *list, int op, struct aggr_hist *h) {
  // The five reporters pass sequence 0, since a report answers no request; replies repeat the
  // request's number. Histograms use the filtered variant, which also takes the kind and the
  // object.
  return rts_svc_report_filtered(list, RTM_AGGR_HIST, rts_aggr_histmlen(h), "rts_aggr_hist_reporter", RTS_KIND_AGGR,
                                 h, [&](uint8_t *b) { return rts_aggr_histmput(op, 0, h, b); },
                                 "%s(): length mismatch, len %d retlen %d");
}
int rts_aggr_inst_reporter(void *list, int op, struct aggr_inst *i) {
  return rts_svc_report_as(list, RTM_AGGR_INST, rts_aggr_instmlen(i), "rts_aggr_inst_reporter", kReportMismatch,
                           [&](uint8_t *b) { return rts_aggr_instmput(op, 0, i, b); });
}
int rts_aggr_flt_reporter(void *list, int op, struct aggr_flt *f) {
  return rts_svc_report_as(list, RTM_AGGR_FLT, rts_aggr_fltmlen(f), "rts_aggr_flt_reporter", kReportMismatch,
                           [&](uint8_t *b) { return rts_aggr_fltmput(op, 0, f, b); });
}
int rts_aggr_flft_reporter(void *list, int op, struct aggr_flft *f) {
  return rts_svc_report_as(list, RTM_AGGR_FLFT, rts_aggr_flftmlen(f), "rts_aggr_flft_reporter", kReportMismatch,
                           [&](uint8_t *b) { return rts_aggr_flftmput(op, 0, f, b); });
}
int rts_aggr_cfg_reporter(void *list, int op, struct aggr_cfg *c) {
  return rts_svc_report_as(list, RTM_AGGR_CFG, rts_aggr_cfgmlen(c), "rts_aggr_cfg_reporter", kReportMismatch,
                           [&](uint8_t *b) { return rts_aggr_cfgmput(op, 0, c, b); });
}

// Fits the two-argument registration hook to rts_aggr_config_register, whose middle argument is
// ignored.
int aggr_kind_reg(int flag, struct rts_list *list) { return rts_aggr_config_register(flag, nullptr, list); }

struct itable32 *make_table(const char *what) {
  struct itable32 *t = itable32_create(0, 0);
  // The line number is the same for all three tables, so `what` tells which one failed. As the
  // call does not return, callers get a non-null table.
  if (t == nullptr) assert_failed(what, __LINE__);
  itable32_set_packed(t, 1);
  return t;
}

}  // namespace

extern "C" {

// For each kind, attach, change and detach reach the report function through report_step, which
// skips it when the registry is empty.
int rts_aggr_hist_report(int op, struct aggr_hist *h) { return rts_aggr_hist_listeners.report_until_error(op, h); }
int rts_aggr_hist_attach(struct aggr_hist *h) {
  return report_step(rts_aggr_hist_listeners, rts_aggr_hist_report, RTM_OP_ADD, h, rts_aggr_hist_ifstate_attach);
}
int rts_aggr_hist_change(struct aggr_hist *h) {
  return report_step(rts_aggr_hist_listeners, rts_aggr_hist_report, RTM_OP_CHANGE, h, rts_aggr_hist_ifstate_change);
}
int rts_aggr_hist_detach(struct aggr_hist *h) {
  return report_step(rts_aggr_hist_listeners, rts_aggr_hist_report, RTM_OP_DELETE, h, rts_aggr_hist_ifstate_detach);
}
int rts_aggr_inst_report(int op, struct aggr_inst *i) { return rts_aggr_inst_listeners.report_until_error(op, i); }
int rts_aggr_inst_attach(struct aggr_inst *i) {
  return report_step(rts_aggr_inst_listeners, rts_aggr_inst_report, RTM_OP_ADD, i, rts_aggr_inst_ifstate_attach);
}
int rts_aggr_inst_change(struct aggr_inst *i) {
  return report_step(rts_aggr_inst_listeners, rts_aggr_inst_report, RTM_OP_CHANGE, i, rts_aggr_inst_ifstate_change);
}
int rts_aggr_inst_detach(struct aggr_inst *i) {
  return report_step(rts_aggr_inst_listeners, rts_aggr_inst_report, RTM_OP_DELETE, i, rts_aggr_inst_ifstate_detach);
}
int rts_aggr_flt_report(int op, struct aggr_flt *f) { return rts_aggr_flt_listeners.report_until_error(op, f); }
int rts_aggr_flt_attach(struct aggr_flt *f) {
  return report_step(rts_aggr_flt_listeners, rts_aggr_flt_report, RTM_OP_ADD, f, rts_aggr_flt_ifstate_attach);
}
int rts_aggr_flt_change(struct aggr_flt *f) {
  return report_step(rts_aggr_flt_listeners, rts_aggr_flt_report, RTM_OP_CHANGE, f, rts_aggr_flt_ifstate_change);
}
int rts_aggr_flt_detach(struct aggr_flt *f) {
  return report_step(rts_aggr_flt_listeners, rts_aggr_flt_report, RTM_OP_DELETE, f, rts_aggr_flt_ifstate_detach);
}
int rts_aggr_flft_report(int op, struct aggr_flft *f) { return rts_aggr_flft_listeners.report_until_error(op, f); }
int rts_aggr_flft_attach(struct aggr_flft *f) {
  return report_step(rts_aggr_flft_listeners, rts_aggr_flft_report, RTM_OP_ADD, f, rts_aggr_flft_ifstate_attach);
}
int rts_aggr_flft_change(struct aggr_flft *f) {
  return report_step(rts_aggr_flft_listeners, rts_aggr_flft_report, RTM_OP_CHANGE, f, rts_aggr_flft_ifstate_change);
}
int rts_aggr_flft_detach(struct aggr_flft *f) {
  return report_step(rts_aggr_flft_listeners, rts_aggr_flft_report, RTM_OP_DELETE, f, rts_aggr_flft_ifstate_detach);
}
int rts_aggr_cfg_report(int op, struct aggr_cfg *c) { return rts_aggr_cfg_listeners.report_until_error(op, c); }
int rts_aggr_cfg_attach(struct aggr_cfg *c) {
  return report_step(rts_aggr_cfg_listeners, rts_aggr_cfg_report, RTM_OP_ADD, c, rts_aggr_cfg_ifstate_attach);
}
int rts_aggr_cfg_change(struct aggr_cfg *c) {
  return report_step(rts_aggr_cfg_listeners, rts_aggr_cfg_report, RTM_OP_CHANGE, c, rts_aggr_cfg_ifstate_change);
}
// Called with c still in the table; cfg_delete removes and frees it only after a 0.
int rts_aggr_cfg_detach(struct aggr_cfg *c) {
  return report_step(rts_aggr_cfg_listeners, rts_aggr_cfg_report, RTM_OP_DELETE, c, rts_aggr_cfg_ifstate_detach);
}

void rts_aggr_init(void) {
  // Later calls end here, so objects survive the repeated checks. The flag is set last, once all
  // three tables exist.
  if (initialized) return;
  aggr_inst_table = make_table("aggr_inst_table");
  aggr_flt_table = make_table("aggr_flt_table");
  aggr_cfg_table = make_table("aggr_cfg_table");
  initialized = true;
}

void rts_aggr_clear(void) {
  for (auto &h : aggr_hist_table) {
    // The pointer is cut first, since the assignment below wipes ifs with the rest of the slot.
    if (h.ifs != nullptr) h.ifs->rts_ifs_ptr = nullptr;
    h = {};
  }
  if (aggr_flft_params.ifs != nullptr) aggr_flft_params.ifs->rts_ifs_ptr = nullptr;
  aggr_flft_params = {};
  if (!initialized) return;
  struct itable32 *const tables[] = {aggr_inst_table, aggr_flt_table, aggr_cfg_table};
  for (struct itable32 *t : tables) {
    uint32_t id;
    // Each round starts from the beginning because the object just found is removed, and the loop
    // ends when the table is empty. The tables themselves stay for further use.
    while (void *o = itable32_getnext(t, nullptr, &id, ITABLE_WALK_ALL)) {
      itable32_remove(t, &id);
      // Objects come back untyped, so the table they came from decides which struct holds ifs.
      struct rts_ifstate *ifs = t == aggr_inst_table  ? static_cast<aggr_inst *>(o)->ifs
                                : t == aggr_flt_table ? static_cast<aggr_flt *>(o)->ifs
                                                      : static_cast<aggr_cfg *>(o)->ifs;
      if (ifs != nullptr) ifs->rts_ifs_ptr = nullptr;
      free(o, M_AGGREGATOR);
    }
  }
}

// The entry only pairs the type's descriptor with its handlers; rts_svc_mproc does the rest.
int rts_aggr_histmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kHistType, &kHistOps, m, reply, rp);
}
int rts_aggr_instmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kInstType, &kInstOps, m, reply, rp);
}
int rts_aggr_fltmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kFltType, &kFltOps, m, reply, rp);
}
int rts_aggr_flftmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kFlftType, &kFlftOps, m, reply, rp);
}
int rts_aggr_cfgmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kCfgType, &kCfgOps, m, reply, rp);
}

uint32_t rts_aggr_histmlen(const struct aggr_hist *h) {
  if (!h->defined) return AGGR_HIST_FIXLEN;
  // A name of "abc" and 2 buckets give 40 + 4 + 16 = 60, the offset at which rts_aggr_histmput has
  // to end.
  return AGGR_HIST_FIXLEN + pad4(name_len(h->name)) + AGGR_HIST_BUCKET_LEN * h->nbuckets;
}
uint32_t rts_aggr_histmput(int op, uint32_t seq, const struct aggr_hist *h, uint8_t *b) {
  fixed(b, RTM_AGGR_HIST, op, seq, AGGR_HIST_FIXLEN);
  // Written even for an undefined slot. The name length at 36 then stays 0, which a defined slot
  // never has.
  rts_svc_set<uint32_t>(b, 28, h->id);
  if (!h->defined) return AGGR_HIST_FIXLEN;
  rts_svc_set<uint32_t>(b, 32, h->attr);
  // Both fit in a byte for a slot filled from a request: the name length arrived in one byte, so
  // it is at most 255, and 31 buckets take 248.
  b[36] = static_cast<uint8_t>(name_len(h->name));
  b[37] = static_cast<uint8_t>(h->nbuckets * AGGR_HIST_BUCKET_LEN);
  uint32_t at = AGGR_HIST_FIXLEN + put_name(b, AGGR_HIST_FIXLEN, h->name);
  memcpy(b + at, h->buckets, h->nbuckets * AGGR_HIST_BUCKET_LEN);
  at += h->nbuckets * AGGR_HIST_BUCKET_LEN;
  total(b, at);
  return at;
}

uint32_t rts_aggr_instmlen(const struct aggr_inst *i) {
  // Names are padded one by one: "a", "bcde" and "f" add 4 + 8 + 4 = 16, for a message of 860
  // bytes.
  return AGGR_INST_FIXLEN + pad4(name_len(i->name)) + pad4(name_len(i->fspec_name)) + pad4(name_len(i->flt_name));
}
uint32_t rts_aggr_instmput(int op, uint32_t seq, const struct aggr_inst *i, uint8_t *b) {
  fixed(b, RTM_AGGR_INST, op, seq, AGGR_INST_FIXLEN);
  rts_svc_set<uint32_t>(b, 28, i->id);
  // The offsets mirror parse_inst, and a field moved in one has to move in the other. Bytes 32 to
  // 35, 42 and 43 are used by neither and go out as 0.
  rts_svc_set<uint16_t>(b, 36, i->set16[0]);
  rts_svc_set<uint16_t>(b, 38, i->set16[1]);
  b[40] = i->set8[0];
  b[41] = i->set8[1];
  memcpy(b + 44, i->block1, AGGR_INST_BLOCK1);
  memcpy(b + 56, i->block2, AGGR_INST_BLOCK2);
  rts_svc_set<uint32_t>(b, 824, i->nvalues);
  // The second bound keeps the writes at 828 and 829, below the name lengths that start at 832.
  for (uint32_t k = 0; k < i->nvalues && k < AGGR_INST_VALUES_MAX; k++) b[828 + k] = static_cast<uint8_t>(i->values[k]);
  rts_svc_set<uint32_t>(b, 832, name_len(i->name));
  rts_svc_set<uint32_t>(b, 836, name_len(i->fspec_name));
  rts_svc_set<uint32_t>(b, 840, name_len(i->flt_name));
  uint32_t at = AGGR_INST_FIXLEN;
  at += put_name(b, at, i->name);
  at += put_name(b, at, i->fspec_name);
  at += put_name(b, at, i->flt_name);
  total(b, at);
  return at;
}

uint32_t rts_aggr_fltmlen(const struct aggr_flt *f) { return AGGR_FLT_FIXLEN + pad4(name_len(f->name)); }
uint32_t rts_aggr_fltmput(int op, uint32_t seq, const struct aggr_flt *f, uint8_t *b) {
  fixed(b, RTM_AGGR_FLT, op, seq, AGGR_FLT_FIXLEN);
  rts_svc_set<uint32_t>(b, 28, f->id);
  // Measured on the stored name, so it can be smaller than the request's length when the name was
  // cut or ended early.
  rts_svc_set<uint32_t>(b, 32, name_len(f->name));
  const uint32_t at = AGGR_FLT_FIXLEN + put_name(b, AGGR_FLT_FIXLEN, f->name);
  total(b, at);
  return at;
}

uint32_t rts_aggr_flftmlen(const struct aggr_flft *f) {
  // Three entries give 32 + 48 = 80; an undefined table gives 32.
  return AGGR_FLFT_FIXLEN + (f->defined ? AGGR_FLFT_ENTRY_LEN * f->count : 0);
}
uint32_t rts_aggr_flftmput(int op, uint32_t seq, const struct aggr_flft *f, uint8_t *b) {
  fixed(b, RTM_AGGR_FLFT, op, seq, AGGR_FLFT_FIXLEN);
  // The header already holds the fixed length, so this path needs no total().
  if (!f->defined) return AGGR_FLFT_FIXLEN;
  rts_svc_set<uint32_t>(b, 28, f->count);
  const uint32_t at = AGGR_FLFT_FIXLEN + AGGR_FLFT_ENTRY_LEN * f->count;
  memcpy(b + AGGR_FLFT_FIXLEN, f->entries, AGGR_FLFT_ENTRY_LEN * f->count);
  total(b, at);
  return at;
}

uint32_t rts_aggr_cfgmlen(const struct aggr_cfg *c) { return AGGR_CFG_FIXLEN + pad4(name_len(c->name)); }
uint32_t rts_aggr_cfgmput(int op, uint32_t seq, const struct aggr_cfg *c, uint8_t *b) {
  fixed(b, RTM_AGGR_CFG, op, seq, AGGR_CFG_FIXLEN);
  rts_svc_set<uint32_t>(b, 28, c->pic_id);
  rts_svc_set<uint32_t>(b, 32, c->words[0]);
  rts_svc_set<uint32_t>(b, 36, c->words[1]);
  rts_svc_set<uint32_t>(b, 40, name_len(c->name));
  // A name of "card" takes 8 bytes with its padding, giving 52, the same as rts_aggr_cfgmlen.
  const uint32_t at = AGGR_CFG_FIXLEN + put_name(b, AGGR_CFG_FIXLEN, c->name);
  total(b, at);
  return at;
}

int rts_aggr_config_register(int flag, void *, void *arg) {
  // The kinds are taken in order and the first refusal ends the chain, so after a 0 the earlier
  // registries have already accepted this flag.
  if (!rts_aggr_hist_listeners.reg(flag, rts_aggr_hist_reporter, arg)) return 0;
  if (!rts_aggr_inst_listeners.reg(flag, rts_aggr_inst_reporter, arg)) return 0;
  if (!rts_aggr_flt_listeners.reg(flag, rts_aggr_flt_reporter, arg)) return 0;
  if (!rts_aggr_flft_listeners.reg(flag, rts_aggr_flft_reporter, arg)) return 0;
  if (!rts_aggr_cfg_listeners.reg(flag, rts_aggr_cfg_reporter, arg)) return 0;
  return 1;
}

void rts_aggr_msg_init(void *) {
  // The registries are emptied before the hook is installed, because the hook is what fills them.
  rts_aggr_hist_listeners = {};
  rts_aggr_inst_listeners = {};
  rts_aggr_flt_listeners = {};
  rts_aggr_flft_listeners = {};
  rts_aggr_cfg_listeners = {};
  rts_kind_reg_set(RTS_KIND_AGGR, aggr_kind_reg);
}

}  // extern "C"

// Boot sets up only the listeners; the index tables wait for the first request that needs them.
SYSINIT(rts_aggr_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_aggr_msg_init, nullptr);
