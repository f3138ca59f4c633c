// The security policy database: policy records with their ids and
// references, the policy messages of key sockets, expiry, and the lookups
// by selector.

#include "netkey/key_spd.h"

#include "netkey/ipsec.h"
#include "netkey/key_debug.h"
#include "netkey/key_reply.h"
#include "netkey/keydb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Keeps IPsec policies on two kinds of list: sptailq holds each record from insertion until it is
// freed, dead ones included, while the three sptree lists hold those that key_allocsp and
// key_gettunnel can choose from. The key_spd* message handlers parse a request, look up policies
// by id or selector, change the lists and answer with a reply built from the request or from a
// record. Lifetime rests on reference counts: the list owns one, each successful lookup adds one
// that its caller returns through key_freesp, and the last drop frees the record. key_spd_init
// must run before the rest, since the lookups walk these list heads. The handlers that add,
// delete, flush or expire policies call ipsec_invalpcbcacheall after changing them.
struct secpolicy *ip4_def_policy;
// Bounds how many calls of key_spdacquire for the same selector pass in silence before another
// message goes out.
int key_blockacq_count = 10;
// Age in seconds beyond which key_spd_timehandler frees a pending acquire record.
int key_blockacq_lifetime = 20;
struct secpolicy *ip6_def_policy;

namespace {

using all_list = tailq<struct secpolicy, &secpolicy::all>;
using dir_list = tailq<struct secpolicy, &secpolicy::chain>;

// A pending SPD ACQUIRE.
struct secspacq {
  tailq_entry<struct secspacq> link;
  struct secpolicyindex spidx;
  int64_t created;
  // Calls counted since the last message for this selector. A new record starts at 1, but a
  // repeated message or a policy update sets it back to 0.
  int count;
};
using acq_list = tailq<struct secspacq, &secspacq::link>;
tailq_head<struct secspacq> spacqtree;

// The two default policies are on this list but on none of the sptree lists, so they can be found
// by id yet never by selector.
tailq_head<struct secpolicy> sptailq;
// Indexed directly by direction, so a direction taken from a message has to be checked before it
// is used here.
tailq_head<struct secpolicy> sptree[3];
uint32_t next_policy_id = IPSEC_MANUAL_POLICYID_MAX;  // the last kernel id given out
uint32_t key_reqid = IPSEC_MANUAL_REQID_MAX + 1;

// Adding 7 and clearing the low three bits rounds up to a multiple of 8: 13 becomes 20 and then
// 16, while 16 becomes 23 and then 16 again.
constexpr int roundup8(int n) { return (n + 7) & ~7; }

// Walks the list of all records, not the direction lists, so a deleted policy that someone still
// references keeps its id taken. A record being built is not seen here until it is inserted.
bool id_held(uint32_t id, const struct secpolicy *except) {
  for (struct secpolicy *sp = all_list::of(sptailq).first(); sp != nullptr; sp = all_list::next(sp))
    if (sp != except && sp->id == id) return true;
  return false;
}

// The next kernel policy id after the last one given out, 0 when none.
uint32_t key_getnewspid(const struct secpolicy *except) {
  // The bound on tries ends the search when the ids are all in use. Each try walks the whole
  // policy list through id_held.
  for (uint64_t tries = 0; tries < 0x100000000ull - 0x4000; tries++) {
    // Ids run upwards from just above the manual range and wrap back there after 0xffffffff, so a
    // freed id is not handed out again until the counter comes round. The next line also lifts a
    // counter that lies within the manual range.
    next_policy_id = next_policy_id == 0xffffffffu ? IPSEC_MANUAL_POLICYID_MAX + 1 : next_policy_id + 1;
    if (next_policy_id <= IPSEC_MANUAL_POLICYID_MAX) next_policy_id = IPSEC_MANUAL_POLICYID_MAX + 1;
    if (!id_held(next_policy_id, except)) return next_policy_id;
  }
  return 0;
}

// Advances before returning and wraps to the start of the kernel range, so 0 is never returned;
// key_msg2sp relies on 0 meaning that no id was given. Ids already in use are not looked up.
uint32_t key_newreqid() {
  key_reqid = key_reqid == 0xffffffffu ? IPSEC_MANUAL_REQID_MAX + 1 : key_reqid + 1;
  return key_reqid;
}

// A new record of reference count 1; `except`'s id counts as free (the
// policy an update replaces, freed once the new one is in).
struct secpolicy *key_newsp(uint32_t id, const struct secpolicy *except) {
  // An id above the manual range is not an error: it is treated as 0 and the kernel picks one. An
  // id within the range that another record holds is refused instead, so the caller's choice is
  // never silently replaced.
  if (id > IPSEC_MANUAL_POLICYID_MAX) {
    key_dprintf("key_newsp: policy_id=%u range violation, updated by kernel.\n", id);
    id = 0;
  }
  if (id != 0 && id_held(id, except)) {
    key_dprintf("key_newsp: policy_id(%u) has been used.\n", id);
    return nullptr;
  }
  if (id == 0 && (id = key_getnewspid(except)) == 0) {
    key_dprintf("key_newsp: new policy_id allocation failed.");
    return nullptr;
  }
  // Zeroed memory matters: null list links tell key_delsp that the record was never inserted, a
  // null request list ends its loop at once, and `linked` starts out false for kill.
  auto *sp = static_cast<struct secpolicy *>(malloc(sizeof(struct secpolicy), M_SECA, M_NOWAIT | M_ZERO));
  if (sp == nullptr) return nullptr;
  sp->id = id;
  sp->refcnt = 1;
  return sp;
}

// Frees the requests, the references they hold on their associations, the selector and the record.
// The count must already be down to 0, which is why the error paths that drop a half-built policy
// set refcnt to 0 before calling this.
void key_delsp(struct secpolicy *sp) {
  if (sp == nullptr) panic("key_delsp: NULL pointer is passed.");
  if (sp->refcnt > 0) panic("key_delsp: called with positive refcnt");
  for (struct ipsecrequest *r = sp->req; r != nullptr;) {
    // The next pointer has to be saved first, because the request is freed before the loop moves
    // on.
    struct ipsecrequest *next = r->next;
    if (r->sav != nullptr) key_freesav(static_cast<struct secasvar *>(r->sav));
    free(r, M_SECA);
    r = next;
  }
  if (sp->spidx != nullptr) free(sp->spidx, M_SECA);
  // A record refused before insertion has no back link, and removing it would write through a null
  // pointer.
  if (sp->all.tqe_prev != nullptr) all_list::of(sptailq).remove(sp);
  free(sp, M_SECA);
}

// Makes a policy dead and takes it out of its direction's list, dropping
// the list's reference.
void kill(struct secpolicy *sp) {
  sp->state = IPSEC_SPSTATE_DEAD;
  // The flag makes a second call harmless: the list's reference is dropped once. That drop may
  // free the record, so a caller that uses it afterwards must hold a reference of its own.
  if (sp->linked) {
    dir_list::of(sptree[sp->dir]).remove(sp);
    sp->linked = false;
    key_freesp(sp);
  }
}

const struct sockaddr *sa_of(const struct sadb_ext *ext) {
  return reinterpret_cast<const struct sockaddr *>(reinterpret_cast<const uint8_t *>(ext) +
                                                   sizeof(struct sadb_address));
}

// Zeroing first means that a short address leaves no stale bytes behind it, and a longer one is
// cut at KEY_SA_STORAGE so the index is not overrun.
void copy_sa(uint8_t *to, const struct sockaddr *sa) {
  memset(to, 0, KEY_SA_STORAGE);
  memcpy(to, sa, sa->sa_len < KEY_SA_STORAGE ? sa->sa_len : KEY_SA_STORAGE);
}

// Builds the selector from the two address extensions, which the callers have checked for presence
// with has(). The upper protocol is taken from the source extension; the one in the destination
// extension is not looked at.
void spidx_of(const struct key_msghdr *mhp, struct secpolicyindex *idx) {
  memset(idx, 0, sizeof *idx);
  const auto *src = reinterpret_cast<const struct sadb_address *>(mhp->ext[SADB_EXT_ADDRESS_SRC]);
  const auto *dst = reinterpret_cast<const struct sadb_address *>(mhp->ext[SADB_EXT_ADDRESS_DST]);
  copy_sa(idx->src, sa_of(mhp->ext[SADB_EXT_ADDRESS_SRC]));
  copy_sa(idx->dst, sa_of(mhp->ext[SADB_EXT_ADDRESS_DST]));
  idx->prefs = src->sadb_address_prefixlen;
  idx->prefd = dst->sadb_address_prefixlen;
  idx->ul_proto = src->sadb_address_proto;
}

// Finds a live policy whose selector is identical, prefixes and ports included, and returns it
// with a reference added. Unlike key_allocsp it leaves lastused alone, so managing a policy does
// not prolong its idle lifetime.
struct secpolicy *key_getsp(const struct secpolicyindex *idx, uint8_t dir) {
  if (idx == nullptr) panic("key_getsp: NULL pointer is passed.");
  for (struct secpolicy *sp = dir_list::of(sptree[dir]).first(); sp != nullptr; sp = dir_list::next(sp)) {
    if (sp->state != IPSEC_SPSTATE_ALIVE) continue;
    if (key_cmpspidx_exactly(idx, sp->spidx)) {
      sp->refcnt++;
      if (KEY_TRACED(KEYDEBUG_REFS)) printf("DP key_getsp cause refcnt++:%d SP:%p\n", sp->refcnt, static_cast<void *>(sp));
      return sp;
    }
  }
  return nullptr;
}

// Joins the two port bytes low byte first, so the result is not the port number: port 500 is
// stored as 01 f4 and gives 0xf401. That is enough for its uses, which are comparing two ports and
// testing for 0.
uint16_t port_of(const uint8_t *sa) { return static_cast<uint16_t>(sa[2] | sa[3] << 8); }

// The policy of a policy extension, or null with *error set.
struct secpolicy *key_msg2sp(const struct sadb_x_policy *xpl, int len, int *error, const struct secpolicy *except) {
  if (len < static_cast<int>(sizeof *xpl)) panic("key_msg2sp: invalid length.");
  // The extension states its length in units of 8 bytes, so a length field of 2 must go with
  // exactly 16 bytes.
  if (len != xpl->sadb_x_policy_len * 8) {
    key_dprintf("key_msg2sp: Invalid msg length.\n");
    *error = EINVAL;
    return nullptr;
  }
  struct secpolicy *sp = key_newsp(xpl->sadb_x_policy_id, except);
  if (sp == nullptr) {
    *error = ENOBUFS;
    return nullptr;
  }
  sp->dir = xpl->sadb_x_policy_dir;
  sp->policy = xpl->sadb_x_policy_type;
  auto fail = [&](int e) {
    *error = e;
    // The new record carries a count of 1, which key_delsp would panic on. The record is not on a
    // list yet, so nobody else can hold it.
    sp->refcnt = 0;
    key_delsp(sp);
    return nullptr;
  };
  if (sp->policy > IPSEC_POLICY_BYPASS) {
    key_dprintf("key_msg2sp: invalid policy type.\n");
    return fail(EINVAL);
  }
  *error = 0;
  // Other policy types carry no requests, so whatever follows the fixed part is ignored.
  if (sp->policy != IPSEC_POLICY_IPSEC) return sp;
  int tlen = len - static_cast<int>(sizeof *xpl);
  auto *p = reinterpret_cast<uint8_t *>(const_cast<struct sadb_x_policy *>(xpl)) + sizeof *xpl;
  struct ipsecrequest **tail = &sp->req;
  // Each pass consumes one request. Checking that its length covers at least the fixed part and at
  // most the bytes left guarantees that the loop advances and never reads beyond the extension.
  while (tlen > 0) {
    // A request may start at any byte: it is read through a copy.
    struct sadb_x_ipsecrequest req_copy;
    struct sadb_x_ipsecrequest *xisr = &req_copy;
    if (tlen < static_cast<int>(sizeof *xisr)) {
      key_dprintf("key_msg2sp: becoming tlen < 0.\n");
      return fail(EINVAL);
    }
    memcpy(&req_copy, p, sizeof req_copy);
    const int rlen = xisr->sadb_x_ipsecrequest_len;
    if (rlen < static_cast<int>(sizeof *xisr)) {
      key_dprintf("key_msg2sp: invalid ipsecrequest length.\n");
      return fail(EINVAL);
    }
    if (rlen > tlen) {
      key_dprintf("key_msg2sp: becoming tlen < 0.\n");
      return fail(EINVAL);
    }
    auto *r = static_cast<struct ipsecrequest *>(malloc(sizeof(struct ipsecrequest), M_SECA, M_NOWAIT | M_ZERO));
    if (r == nullptr) {
      key_dprintf("key_msg2sp: No more memory.\n");
      return fail(ENOBUFS);
    }
    *tail = r;
    // The request joins the policy before its fields are checked, so that a later failure frees it
    // together with the policy.
    tail = &r->next;
    r->sp = sp;
    const uint16_t proto = xisr->sadb_x_ipsecrequest_proto;
    // These are the IP protocol numbers of ESP (50), AH (51) and IPComp (108).
    if (proto != 50 && proto != 51 && proto != 108) {
      key_dprintf("key_msg2sp: invalid proto type=%u\n", proto);
      return fail(EPROTONOSUPPORT);
    }
    r->saidx.proto = proto;
    const uint8_t mode = xisr->sadb_x_ipsecrequest_mode;
    if (mode != IPSEC_MODE_TRANSPORT && mode != IPSEC_MODE_TUNNEL) {
      key_dprintf("key_msg2sp: invalid mode=%u\n", mode);
      return fail(EINVAL);
    }
    r->saidx.mode = mode;
    const uint8_t level = xisr->sadb_x_ipsecrequest_level;
    // Levels up to REQUIRE do not use a request id, so one given in the message is ignored. UNIQUE
    // needs one and has it allocated when it is 0 or above the manual range.
    if (level <= IPSEC_LEVEL_REQUIRE) {
      r->level = level;
    } else if (level == IPSEC_LEVEL_UNIQUE) {
      r->level = level;
      uint32_t reqid = xisr->sadb_x_ipsecrequest_reqid;
      if (reqid > IPSEC_MANUAL_REQID_MAX) {
        key_dprintf("key_msg2sp: reqid=%u range violation, updated by kernel.\n", reqid);
        reqid = 0;
      }
      if (reqid == 0) {
        reqid = key_newreqid();
        const uint16_t low = static_cast<uint16_t>(reqid);
        // Writes the allocated id back into the caller's message, because key_spdadd copies this
        // extension into its reply and the sender learns the id from there.
        memcpy(p + offsetof(struct sadb_x_ipsecrequest, sadb_x_ipsecrequest_reqid), &low, sizeof low);
      }
      r->saidx.reqid = reqid;
    } else {
      key_dprintf("key_msg2sp: invalid level=%u\n", level);
      return fail(EINVAL);
    }
    if (rlen > static_cast<int>(sizeof *xisr)) {
      const uint8_t *s = p + sizeof *xisr;
      const int room = rlen - static_cast<int>(sizeof *xisr);
      // Two addresses follow back to back, each starting with its own length byte. The first must
      // fit before the second's length may be read, and then both together must fit: with 32 bytes
      // of room, lengths 16 and 16 pass, while 16 and 28 make 44 and are refused.
      bool ok = room >= 1 && s[0] <= KEY_SA_STORAGE && s[0] <= room;
      if (ok) {
        const uint8_t *d = s + s[0];
        ok = room - s[0] >= 1 && d[0] <= KEY_SA_STORAGE && s[0] + d[0] <= room;
        if (ok) {
          memcpy(r->saidx.src, s, s[0]);
          memcpy(r->saidx.dst, d, d[0]);
        }
      }
      if (!ok) {
        key_dprintf("key_msg2sp: invalid request address length.\n");
        return fail(EINVAL);
      }
    }
    tlen -= rlen;
    p += rlen;
  }
  return sp;
}

// Size of one request in a message, with its two addresses, padded to 8 bytes. sp2msg_len and
// key_sp2msg both rely on it, so the measured and the written layout stay equal.
int reqmsglen(const struct ipsecrequest *r) {
  return roundup8(static_cast<int>(sizeof(struct sadb_x_ipsecrequest)) + r->saidx.src[0] + r->saidx.dst[0]);
}

// The policy extension of a policy, written at `out` (room for
// sp2msg_len bytes).
int sp2msg_len(const struct secpolicy *sp) {
  int n = sizeof(struct sadb_x_policy);
  if (sp->policy == IPSEC_POLICY_IPSEC)
    for (const struct ipsecrequest *r = sp->req; r != nullptr; r = r->next) n += reqmsglen(r);
  return n;
}
void key_sp2msg(const struct secpolicy *sp, uint8_t *out) {
  const int len = sp2msg_len(sp);
  // The clearing also supplies the zero padding after each request, which the copies below do not
  // write.
  memset(out, 0, static_cast<size_t>(len));
  auto *x = reinterpret_cast<struct sadb_x_policy *>(out);
  x->sadb_x_policy_len = static_cast<uint16_t>(len / 8);
  x->sadb_x_policy_exttype = SADB_X_EXT_POLICY;
  x->sadb_x_policy_type = static_cast<uint16_t>(sp->policy);
  x->sadb_x_policy_dir = sp->dir;
  x->sadb_x_policy_id = sp->id;
  if (sp->policy != IPSEC_POLICY_IPSEC) return;
  uint8_t *p = out + sizeof *x;
  for (const struct ipsecrequest *r = sp->req; r != nullptr; r = r->next) {
    auto *xr = reinterpret_cast<struct sadb_x_ipsecrequest *>(p);
    const int rl = reqmsglen(r);
    // A request's length is in bytes, unlike the policy extension's own length, which is in units
    // of 8 bytes.
    xr->sadb_x_ipsecrequest_len = static_cast<uint16_t>(rl);
    xr->sadb_x_ipsecrequest_proto = r->saidx.proto;
    xr->sadb_x_ipsecrequest_mode = r->saidx.mode;
    xr->sadb_x_ipsecrequest_level = static_cast<uint8_t>(r->level);
    xr->sadb_x_ipsecrequest_reqid = static_cast<uint16_t>(r->saidx.reqid);
    memcpy(p + sizeof *xr, r->saidx.src, r->saidx.src[0]);
    memcpy(p + sizeof *xr + r->saidx.src[0], r->saidx.dst, r->saidx.dst[0]);
    p += rl;
  }
}

using key_msg::add_address;
using key_msg::add_header;
using key_msg::reply;

void add_lifetime(reply &r, uint16_t type, int64_t add, int64_t use) {
  struct sadb_lifetime lt = {};
  // Four units of 8 bytes make 32, the same size that key_spdadd demands of a lifetime extension
  // it receives.
  lt.sadb_lifetime_len = 4;
  lt.sadb_lifetime_exttype = type;
  lt.sadb_lifetime_addtime = static_cast<uint64_t>(add);
  lt.sadb_lifetime_usetime = static_cast<uint64_t>(use);
  r.add(&lt, sizeof lt);
}

void add_policy(reply &r, const struct secpolicy *sp) {
  const int len = sp2msg_len(sp);
  auto *buf = static_cast<uint8_t *>(malloc(static_cast<size_t>(len), M_SECA, M_NOWAIT));
  if (buf == nullptr) {
    // Marks the whole reply as failed, so that a record without its policy extension is not taken
    // for a complete one.
    r.ok = false;
    return;
  }
  key_sp2msg(sp, buf);
  r.add(buf, len);
  free(buf, M_SECA);
}

// The dump record of a policy.
struct mbuf *key_setdumpsp(const struct secpolicy *sp, uint8_t type, uint32_t seq, uint32_t pid) {
  reply r;
  add_header(r, type, 0, seq, pid, static_cast<uint16_t>(sp->refcnt));
  // The default policies have no selector, so their record goes out without address extensions.
  if (sp->spidx != nullptr) {
    add_address(r, SADB_EXT_ADDRESS_SRC, sp->spidx->src, sp->spidx->prefs, sp->spidx->ul_proto);
    add_address(r, SADB_EXT_ADDRESS_DST, sp->spidx->dst, sp->spidx->prefd, sp->spidx->ul_proto);
  }
  add_policy(r, sp);
  // The two lifetimes pair up: created and lastused are the current values, lifetime and validtime
  // the limits that the timer measures them against.
  add_lifetime(r, SADB_EXT_LIFETIME_CURRENT, sp->created, sp->lastused);
  add_lifetime(r, SADB_EXT_LIFETIME_HARD, sp->lifetime, sp->validtime);
  return r.done();
}

// Tests that an extension is present and has at least `min` bytes. The handlers call it before
// casting the extension to its structure.
bool has(const struct key_msghdr *mhp, int type, int min) {
  return mhp->ext[type] != nullptr && mhp->extlen[type] >= min;
}

void key_spdexpire(struct secpolicy *sp) {
  reply r;
  add_header(r, SADB_X_SPDEXPIRE, 0, 0, 0, 0);
  add_lifetime(r, SADB_EXT_LIFETIME_CURRENT, sp->created, sp->lastused);
  add_lifetime(r, SADB_EXT_LIFETIME_HARD, sp->lifetime, sp->validtime);
  if (sp->spidx != nullptr) {
    add_address(r, SADB_EXT_ADDRESS_SRC, sp->spidx->src, sp->spidx->prefs, sp->spidx->ul_proto);
    add_address(r, SADB_EXT_ADDRESS_DST, sp->spidx->dst, sp->spidx->prefd, sp->spidx->ul_proto);
  }
  add_policy(r, sp);
  if (struct mbuf *m = r.done()) (void)key_sendup_mbuf(nullptr, m, KEY_SENDUP_REGISTERED);
}

// Makes a policy that stays for good: persist makes the delete handlers and the flush leave it
// alone, and readonly or persist makes key_spdadd refuse to replace it. The count of 1 from
// key_newsp is never dropped by kill, because `linked` stays false.
struct secpolicy *default_policy() {
  struct secpolicy *sp = key_newsp(0, nullptr);
  if (sp == nullptr) return nullptr;
  sp->state = IPSEC_SPSTATE_ALIVE;
  sp->policy = IPSEC_POLICY_NONE;
  sp->dir = IPSEC_DIR_ANY;
  sp->readonly = 1;
  sp->persist = 1;
  all_list::of(sptailq).insert_tail(sp);
  return sp;
}

}  // namespace

extern "C" {

void key_spd_init(void) {
  // The lists have to be ready before the default policies are made, since choosing their ids
  // walks sptailq and inserting them changes it.
  all_list::of(sptailq).init();
  acq_list::of(spacqtree).init();
  for (auto &h : sptree) dir_list::of(h).init();
  if ((ip4_def_policy = default_policy()) == nullptr) panic("could not initialize IPv4 default security policy");
  if ((ip6_def_policy = default_policy()) == nullptr) panic("could not initialize IPv6 default security policy");
}

void key_freesp(struct secpolicy *sp) {
  if (sp == nullptr) panic("key_freesp: NULL pointer is passed.");
  --sp->refcnt;
  if (KEY_TRACED(KEYDEBUG_REFS)) printf("DP key_freesp cause refcnt--:%d SP:%p\n", sp->refcnt, static_cast<void *>(sp));
  if (sp->refcnt == 0) key_delsp(sp);
}

struct secpolicy *key_getspbyid(uint32_t id) {
  for (struct secpolicy *sp = all_list::of(sptailq).first(); sp != nullptr; sp = all_list::next(sp)) {
    if (sp->id != id) continue;
    // Dead ones too: a deleted policy still held keeps its id.
    sp->refcnt++;
    if (KEY_TRACED(KEYDEBUG_REFS))
      printf("DP key_getspbyid cause refcnt++:%d SP:%p\n", sp->refcnt, static_cast<void *>(sp));
    return sp;
  }
  return nullptr;
}

// Returns 0 for equal and 1 for different, as memcmp users expect. IPv4 compares the address at
// byte 4; IPv6 compares the address at byte 8 and the scope at byte 24 but skips the flow
// information between port and address. Other families compare all the bytes their length gives.
int key_sockaddrcmp(const uint8_t *a, const uint8_t *b, bool ports) {
  if (a[0] != b[0] || a[1] != b[1]) return 1;
  switch (a[1]) {
    case AF_INET:
      if (a[0] != 16) return 1;
      if (memcmp(a + 4, b + 4, 4) != 0) return 1;
      return ports && port_of(a) != port_of(b) ? 1 : 0;
    case AF_INET6:
      if (a[0] != 28) return 1;
      if (memcmp(a + 24, b + 24, 4) != 0 || memcmp(a + 8, b + 8, 16) != 0) return 1;
      return ports && port_of(a) != port_of(b) ? 1 : 0;
    default:
      return memcmp(a, b, a[0]) != 0 ? 1 : 0;
  }
}

// Compares the leading `bits` bits, so both buffers must hold that many. For 20 bits it compares
// two whole bytes, then the top four bits of the third under mask 0xf0. With 0 bits all addresses
// match.
bool key_bbcmp(const uint8_t *a, const uint8_t *b, unsigned bits) {
  if (a == nullptr && b == nullptr) return true;
  if (a == nullptr || b == nullptr) return false;
  for (; bits >= 8; bits -= 8, a++, b++)
    if (*a != *b) return false;
  if (bits > 0) {
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((*a & mask) != (*b & mask)) return false;
  }
  return true;
}

bool key_cmpspidx_exactly(const struct secpolicyindex *a, const struct secpolicyindex *b) {
  if (a == nullptr && b == nullptr) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->prefs == b->prefs && a->prefd == b->prefd && a->ul_proto == b->ul_proto &&
         key_sockaddrcmp(a->src, b->src, true) == 0 && key_sockaddrcmp(a->dst, b->dst, true) == 0;
}

// The arguments are not interchangeable: the first is a policy's selector, whose prefixes, zero
// ports and protocol 255 act as wildcards, and the second describes a packet, whose own prefixes
// are not used.
bool key_cmpspidx_withmask(const struct secpolicyindex *sp, const struct secpolicyindex *pkt) {
  if (sp == nullptr && pkt == nullptr) return true;
  if (sp == nullptr || pkt == nullptr) return false;
  if (sp->src[1] != pkt->src[1] || sp->dst[1] != pkt->dst[1] || sp->src[0] != pkt->src[0] ||
      sp->dst[0] != pkt->dst[0])
    return false;
  if (sp->ul_proto != 255 && sp->ul_proto != pkt->ul_proto) return false;
  auto side = [](const uint8_t *p, const uint8_t *q, unsigned bits) {
    switch (p[1]) {
      case AF_INET:
        if (port_of(p) != 0 && port_of(p) != port_of(q)) return false;
        return key_bbcmp(p + 4, q + 4, bits);
      case AF_INET6: {
        if (port_of(p) != 0 && port_of(p) != port_of(q)) return false;
        uint32_t ps, qs;
        memcpy(&ps, p + 24, 4);
        memcpy(&qs, q + 24, 4);
        // A scope of 0 on either side matches whatever the other has; two different nonzero scopes
        // do not match.
        if (ps != 0 && qs != 0 && ps != qs) return false;
        return key_bbcmp(p + 8, q + 8, bits);
      }
      default:
        return memcmp(p, q, p[0]) == 0;
    }
  };
  return side(sp->src, pkt->src, sp->prefs) && side(sp->dst, pkt->dst, sp->prefd);
}

// The first match in list order wins, not the narrowest. Policies are added at the tail, so an
// older broad policy hides a newer specific one, and an update moves its policy to the end. The
// caller owes one key_freesp for the result.
struct secpolicy *key_allocsp(const struct secpolicyindex *spidx, uint8_t dir) {
  if (spidx == nullptr) panic("key_allocsp: NULL pointer is passed.");
  if (dir != IPSEC_DIR_INBOUND && dir != IPSEC_DIR_OUTBOUND) panic("key_allocsp: Invalid direction is passed.");
  const bool traced = KEY_TRACED(KEYDEBUG_LOOKUP);
  if (traced) {
    printf("*** objects\n");
    kdebug_secpolicyindex(spidx);
  }
  for (struct secpolicy *sp = dir_list::of(sptree[dir]).first(); sp != nullptr; sp = dir_list::next(sp)) {
    if (traced && sp->spidx != nullptr) {
      printf("*** in SPD\n");
      kdebug_secpolicyindex(sp->spidx);
    }
    if (sp->state != IPSEC_SPSTATE_ALIVE || !key_cmpspidx_withmask(sp->spidx, spidx)) continue;
    // Restarts the idle time that the timer checks against validtime.
    sp->lastused = time_second;
    sp->refcnt++;
    if (KEY_TRACED(KEYDEBUG_REFS))
      printf("DP key_allocsp cause refcnt++:%d SP:%p\n", sp->refcnt, static_cast<void *>(sp));
    return sp;
  }
  return nullptr;
}

// Handles adding, updating and setting an index in one routine. A new policy is fully built and
// checked while still off the lists, and from the first change to the lists on, nothing can refuse
// it; a failure to build the reply then reports ENOBUFS with the policy already in force.
int key_spdadd(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  if (!has(mhp, SADB_EXT_ADDRESS_SRC, 8) || !has(mhp, SADB_EXT_ADDRESS_DST, 8) ||
      !has(mhp, SADB_X_EXT_POLICY, 16) ||
      (mhp->ext[SADB_EXT_LIFETIME_HARD] != nullptr && mhp->extlen[SADB_EXT_LIFETIME_HARD] < 32)) {
    key_dprintf("key_spdadd: invalid message is passed.\n");
    return key_senderror(so, m, EINVAL);
  }
  const uint8_t type = mhp->msg->sadb_msg_type;
  auto *xpl = reinterpret_cast<struct sadb_x_policy *>(mhp->ext[SADB_X_EXT_POLICY]);
  const auto *lft = reinterpret_cast<const struct sadb_lifetime *>(mhp->ext[SADB_EXT_LIFETIME_HARD]);
  struct secpolicyindex idx;
  spidx_of(mhp, &idx);
  const uint8_t dir = xpl->sadb_x_policy_dir;
  if (dir != IPSEC_DIR_INBOUND && dir != IPSEC_DIR_OUTBOUND) {
    key_dprintf("key_spdadd: Invalid SP direction.\n");
    return key_senderror(so, m, EINVAL);
  }
  if (xpl->sadb_x_policy_type == IPSEC_POLICY_ENTRUST || xpl->sadb_x_policy_type == IPSEC_POLICY_BYPASS) {
    key_dprintf("key_spdadd: Invalid policy type.\n");
    return key_senderror(so, m, EINVAL);
  }
  // SPDSETIDX may name an IPsec policy without requests; the other message types must bring at
  // least some bytes of them.
  if (type != SADB_X_SPDSETIDX && xpl->sadb_x_policy_type == IPSEC_POLICY_IPSEC &&
      mhp->extlen[SADB_X_EXT_POLICY] <= static_cast<int>(sizeof *xpl)) {
    key_dprintf("key_spdadd: some policy requests part required.\n");
    return key_senderror(so, m, EINVAL);
  }
  // With an id the lookup disregards the selector and also finds dead records, so an update by id
  // can give a policy a new selector or direction. Without an id the selector and direction must
  // match exactly.
  struct secpolicy *old = xpl->sadb_x_policy_id != 0 ? key_getspbyid(xpl->sadb_x_policy_id) : key_getsp(&idx, dir);
  if (old != nullptr) {
    if (old->readonly || old->persist) {
      key_freesp(old);
      key_dprintf("key_spdadd: tried to alter readonly/persistent SP.\n");
      return key_senderror(so, m, EPERM);
    }
    if (type != SADB_X_SPDUPDATE) {
      key_freesp(old);
      key_dprintf("key_spdadd: a SP entry exists already.\n");
      return key_senderror(so, m, EEXIST);
    }
  }
  // An update builds the new policy before the old one goes, so that a
  // refused update leaves the old policy in place. The old id is free for
  // the new policy only when nothing but the list and this lookup holds
  // the old record, which its unlinking then frees.
  const struct secpolicy *reuse = old != nullptr && old->linked && old->refcnt <= 2 ? old : nullptr;
  int error = 0;
  struct secpolicy *sp = key_msg2sp(xpl, mhp->extlen[SADB_X_EXT_POLICY], &error, reuse);
  // Common exit for refusals after the lookup: it discards the unlisted new policy, if there is
  // one, and returns the lookup's reference, leaving the old policy in force.
  auto refuse = [&](int e) {
    if (sp != nullptr) {
      sp->refcnt = 0;
      key_delsp(sp);
    }
    if (old != nullptr) key_freesp(old);
    return key_senderror(so, m, e);
  };
  if (sp == nullptr) return refuse(error);
  sp->spidx = static_cast<struct secpolicyindex *>(malloc(sizeof idx, M_SECA, M_NOWAIT));
  if (sp->spidx == nullptr) return refuse(ENOMEM);
  *sp->spidx = idx;
  if (idx.src[1] != idx.dst[1] || idx.src[0] != idx.dst[0]) return refuse(EINVAL);
  for (const struct ipsecrequest *r = sp->req; r != nullptr; r = r->next) {
    // In tunnel mode a selector for IPv4 or IPv6 must leave both ports at 0.
    if (r->saidx.mode == IPSEC_MODE_TUNNEL && (idx.src[1] == AF_INET || idx.src[1] == AF_INET6) &&
        (port_of(idx.src) != 0 || port_of(idx.dst) != 0))
      return refuse(EINVAL);
    // A source length of 0 means the request named no endpoints; endpoints that are given must be
    // of the selector's family.
    if (r->saidx.src[0] != 0 && (r->saidx.src[1] != idx.src[1] || r->saidx.dst[1] != idx.dst[1]))
      return refuse(EINVAL);
  }
  if (old != nullptr) {
    // With a count of 2, kill takes it to 1 and key_freesp to 0, which frees the old record and
    // takes it off sptailq before a new one with the same id goes in.
    kill(old);
    key_freesp(old);
  }
  sp->created = sp->lastused = time_second;
  // The extension need not be 8-byte aligned in the buffer.
  struct sadb_lifetime hard = {};
  if (lft != nullptr) memcpy(&hard, lft, sizeof hard);
  sp->lifetime = static_cast<uint32_t>(hard.sadb_lifetime_addtime);
  sp->validtime = static_cast<uint32_t>(hard.sadb_lifetime_usetime);
  sp->state = IPSEC_SPSTATE_ALIVE;
  sp->dir = dir;
  // An update restarts the pending acquires for this selector: their age begins again and the
  // count returns to 0, so the next calls of key_spdacquire stay silent until the limit is passed.
  if (type == SADB_X_SPDUPDATE)
    for (struct secspacq *a = acq_list::of(spacqtree).first(); a != nullptr; a = acq_list::next(a))
      if (key_cmpspidx_exactly(&a->spidx, &idx)) {
        a->created = time_second;
        a->count = 0;
      }
  all_list::of(sptailq).insert_tail(sp);
  dir_list::of(sptree[dir]).insert_tail(sp);
  sp->linked = true;
  ipsec_invalpcbcacheall();

  reply r;
  r.add(mhp->msg, sizeof(struct sadb_msg));
  // The policy extension comes next, so the present length is its offset in the reply. It must be
  // taken before the extension is appended.
  const int xoff = r.ok ? r.m->m_pkthdr.len : 0;
  r.ext_of(mhp, SADB_X_EXT_POLICY);
  r.ext_of(mhp, SADB_EXT_LIFETIME_HARD);
  r.ext_of(mhp, SADB_EXT_ADDRESS_SRC);
  r.ext_of(mhp, SADB_EXT_ADDRESS_DST);
  const uint32_t id = sp->id;
  // The policy may have received another id than the one asked for, so the real one is patched
  // over the copied extension.
  if (r.ok) m_copyback(r.m, xoff + static_cast<int>(offsetof(struct sadb_x_policy, sadb_x_policy_id)), 4, &id);
  struct mbuf *n = r.done();
  m_freem(m);
  if (n == nullptr) return ENOBUFS;
  return key_sendup_mbuf(so, n, KEY_SENDUP_ALL);
}

int key_spddelete(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  if (!has(mhp, SADB_EXT_ADDRESS_SRC, 8) || !has(mhp, SADB_EXT_ADDRESS_DST, 8) ||
      !has(mhp, SADB_X_EXT_POLICY, 16)) {
    key_dprintf("key_spddelete: invalid message is passed.\n");
    return key_senderror(so, m, EINVAL);
  }
  auto *xpl = reinterpret_cast<struct sadb_x_policy *>(mhp->ext[SADB_X_EXT_POLICY]);
  struct secpolicyindex idx;
  spidx_of(mhp, &idx);
  const uint8_t dir = xpl->sadb_x_policy_dir;
  if (dir != IPSEC_DIR_INBOUND && dir != IPSEC_DIR_OUTBOUND) {
    key_dprintf("key_spddelete: Invalid SP direction.\n");
    return key_senderror(so, m, EINVAL);
  }
  struct secpolicy *sp = key_getsp(&idx, dir);
  if (sp == nullptr) {
    key_dprintf("key_spddelete: no SP found.\n");
    return key_senderror(so, m, EINVAL);
  }
  if (sp->persist) {
    key_freesp(sp);
    return key_senderror(so, m, EPERM);
  }
  // Stored in the request before the policy can be freed below; the reply copies this extension
  // and so names the id that was deleted.
  xpl->sadb_x_policy_id = sp->id;
  kill(sp);
  key_freesp(sp);
  ipsec_invalpcbcacheall();
  reply r;
  r.add(mhp->msg, sizeof(struct sadb_msg));
  r.ext_of(mhp, SADB_X_EXT_POLICY);
  r.ext_of(mhp, SADB_EXT_ADDRESS_SRC);
  r.ext_of(mhp, SADB_EXT_ADDRESS_DST);
  struct mbuf *n = r.done();
  m_freem(m);
  if (n == nullptr) return ENOBUFS;
  return key_sendup_mbuf(so, n, KEY_SENDUP_ALL);
}

int key_spddelete2(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  if (!has(mhp, SADB_X_EXT_POLICY, 16)) {
    key_dprintf("key_spddelete2: invalid message is passed.\n");
    return key_senderror(so, m, EINVAL);
  }
  const uint32_t id = reinterpret_cast<const struct sadb_x_policy *>(mhp->ext[SADB_X_EXT_POLICY])->sadb_x_policy_id;
  struct secpolicy *sp = key_getspbyid(id);
  if (sp == nullptr) {
    key_dprintf("key_spddelete2: no SP found id:%u.\n", id);
    return key_senderror(so, m, EINVAL);
  }
  if (sp->persist) {
    key_freesp(sp);
    key_dprintf("key_spddelete2: attempt to remove persistent SP:%u.\n", id);
    return key_senderror(so, m, EPERM);
  }
  kill(sp);
  key_freesp(sp);
  ipsec_invalpcbcacheall();
  reply r;
  r.add(mhp->msg, sizeof(struct sadb_msg));
  r.ext_of(mhp, SADB_X_EXT_POLICY);
  struct mbuf *n = r.done();
  m_freem(m);
  if (n == nullptr) return ENOBUFS;
  return key_sendup_mbuf(so, n, KEY_SENDUP_ALL);
}

int key_spdget(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  if (!has(mhp, SADB_X_EXT_POLICY, 16)) {
    key_dprintf("key_spdget: invalid message is passed.\n");
    return key_senderror(so, m, EINVAL);
  }
  const uint32_t id = reinterpret_cast<const struct sadb_x_policy *>(mhp->ext[SADB_X_EXT_POLICY])->sadb_x_policy_id;
  struct secpolicy *sp = key_getspbyid(id);
  if (sp == nullptr) {
    key_dprintf("key_spdget: no SP found id:%u.\n", id);
    return key_senderror(so, m, ENOENT);
  }
  const uint32_t pid = mhp->msg->sadb_msg_pid;
  // The record counts the lookup's reference too.
  struct mbuf *n = key_setdumpsp(sp, SADB_X_SPDGET, 0, pid);
  key_freesp(sp);
  m_freem(m);
  if (n == nullptr) return ENOBUFS;
  return key_sendup_mbuf(so, n, KEY_SENDUP_ONE);
}

int key_spddump(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  uint32_t cnt = 0;
  for (auto &h : sptree)
    for (struct secpolicy *sp = dir_list::of(h).first(); sp != nullptr; sp = dir_list::next(sp)) cnt++;
  if (cnt == 0) return key_senderror(so, m, ENOENT);
  const uint32_t pid = mhp->msg->sadb_msg_pid;
  for (auto &h : sptree)
    for (struct secpolicy *sp = dir_list::of(h).first(); sp != nullptr; sp = dir_list::next(sp)) {
      // Sequence numbers count down so that the reader can tell the end: three policies are sent
      // with 2, 1 and 0.
      --cnt;
      if (struct mbuf *n = key_setdumpsp(sp, SADB_X_SPDDUMP, cnt, pid)) (void)key_sendup_mbuf(so, n, KEY_SENDUP_ONE);
    }
  m_freem(m);
  return 0;
}

int key_spdflush(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  // The length is in units of 8 bytes; a flush must consist of the bare header, without
  // extensions.
  if (mhp->msg->sadb_msg_len * 8 != static_cast<int>(sizeof(struct sadb_msg))) return key_senderror(so, m, EINVAL);
  for (struct secpolicy *sp = all_list::of(sptailq).first(), *next; sp != nullptr; sp = next) {
    next = all_list::next(sp);
    if (sp->state != IPSEC_SPSTATE_ALIVE || sp->persist) continue;
    // The extra reference keeps the record and its links readable until the next one has been
    // fetched.
    sp->refcnt++;  // kill may free it
    kill(sp);
    next = all_list::next(sp);
    key_freesp(sp);
  }
  ipsec_invalpcbcacheall();
  // The request itself goes back as the reply, so its header must lie in a single mbuf. The
  // policies are already flushed when this fails.
  if (m->m_len < static_cast<int>(sizeof(struct sadb_msg)) || m->m_next != nullptr) {
    m_freem(m);
    key_dprintf("key_spdflush: No more memory.\n");
    return ENOBUFS;
  }
  mtod(m, struct sadb_msg *)->sadb_msg_errno = 0;
  return key_sendup_mbuf(so, m, KEY_SENDUP_ALL);
}

// Expiry takes two runs: the first marks a policy dead and announces it while it is still linked,
// and the next one unlinks it. Lookups skip it from the moment it is marked.
void key_spd_timehandler(int64_t now) {
  for (auto &h : sptree) {
    for (struct secpolicy *sp = dir_list::of(h).first(), *next; sp != nullptr; sp = next) {
      next = dir_list::next(sp);
      if (sp->state == IPSEC_SPSTATE_DEAD) {
        sp->refcnt++;
        kill(sp);
        key_freesp(sp);
        continue;
      }
      // A clock set back counts as no time passed.
      const int64_t since_created = now > sp->created ? now - sp->created : 0;
      const int64_t since_used = now > sp->lastused ? now - sp->lastused : 0;
      // A policy outlives its limit until the difference exceeds it: created at 1000 with a
      // lifetime of 60, it is still alive at 1060 and expires at 1061.
      if ((sp->lifetime != 0 && since_created > sp->lifetime) ||
          (sp->validtime != 0 && since_used > sp->validtime)) {
        sp->state = IPSEC_SPSTATE_DEAD;
        key_spdexpire(sp);
      }
    }
  }
  ipsec_invalpcbcacheall();
  for (struct secspacq *a = acq_list::of(spacqtree).first(), *next; a != nullptr; a = next) {
    next = acq_list::next(a);
    if (now - a->created > key_blockacq_lifetime) {
      acq_list::of(spacqtree).remove(a);
      free(a, M_SECA);
    }
  }
}

// Looks for an inbound policy that accepts a packet with these inner addresses arriving through a
// tunnel with these outer ones. r1 trails r2 as the previous tunnel request, so nested tunnels are
// checked pairwise: the inner addresses must fit the selector for the first tunnel, or the
// previous tunnel's endpoints for a later one.
struct secpolicy *key_gettunnel(const struct sockaddr *osrc, const struct sockaddr *odst,
                                const struct sockaddr *isrc, const struct sockaddr *idst) {
  if (isrc->sa_family != idst->sa_family) {
    ipseclog(LOG_ERR, "protocol family mismatched %u != %u\n", isrc->sa_family, idst->sa_family);
    return nullptr;
  }
  const auto *is = reinterpret_cast<const uint8_t *>(isrc), *id = reinterpret_cast<const uint8_t *>(idst);
  const auto *os = reinterpret_cast<const uint8_t *>(osrc), *od = reinterpret_cast<const uint8_t *>(odst);
  for (struct secpolicy *sp = dir_list::of(sptree[IPSEC_DIR_INBOUND]).first(); sp != nullptr;
       sp = dir_list::next(sp)) {
    if (sp->state != IPSEC_SPSTATE_ALIVE) continue;
    const struct ipsecrequest *r1 = nullptr;
    for (const struct ipsecrequest *r2 = sp->req; r2 != nullptr; r2 = r2->next) {
      if (r2->saidx.mode != IPSEC_MODE_TUNNEL) continue;
      if (r1 == nullptr) {
        if (sp->spidx != nullptr) {
          if (is[0] > KEY_SA_STORAGE || id[0] > KEY_SA_STORAGE) continue;
          // Starting from the policy's own selector makes the upper protocol equal to itself, so
          // the comparison is decided by the addresses and ports alone.
          struct secpolicyindex inner = *sp->spidx;
          memset(inner.src, 0, sizeof inner.src);
          memset(inner.dst, 0, sizeof inner.dst);
          memcpy(inner.src, is, is[0]);
          memcpy(inner.dst, id, id[0]);
          if (!key_cmpspidx_withmask(sp->spidx, &inner)) {
            // A mismatch rules out this request, not the policy: a later tunnel request may still
            // match with this one as its inner tunnel.
            r1 = r2;
            continue;
          }
        }
      } else if (key_sockaddrcmp(r1->saidx.src, is, false) != 0 || key_sockaddrcmp(r1->saidx.dst, id, false) != 0) {
        r1 = r2;
        continue;
      }
      if (key_sockaddrcmp(r2->saidx.src, os, false) == 0 && key_sockaddrcmp(r2->saidx.dst, od, false) == 0) {
        sp->lastused = time_second;
        sp->refcnt++;
        if (KEY_TRACED(KEYDEBUG_REFS))
          printf("DP key_gettunnel cause refcnt++:%d SP:%p\n", sp->refcnt, static_cast<void *>(sp));
        return sp;
      }
      r1 = r2;
    }
  }
  return nullptr;
}

int key_spdacquire(struct secpolicy *sp) {
  if (sp == nullptr) panic("key_spdacquire: NULL pointer is passed.");
  if (sp->policy != IPSEC_POLICY_IPSEC) panic("key_spdacquire: policy mismathed. IPsec is expected.");
  if (sp->req != nullptr) panic("key_spdacquire: called but there is request.");
  if (sp->spidx == nullptr) return EOPNOTSUPP;
  struct secspacq *a = acq_list::of(spacqtree).first();
  for (; a != nullptr; a = acq_list::next(a))
    if (key_cmpspidx_exactly(&a->spidx, sp->spidx)) break;
  if (a != nullptr) {
    // With the limit at 10, the first call sends a message and sets the count to 1; the next ten
    // calls raise it to 11 in silence, and the one after that resets it to 0 and sends again. The
    // record's creation time is not renewed by this, so the timer can remove it in between.
    if (a->count <= key_blockacq_count) {
      a->count++;
      return 0;
    }
    a->count = 0;
  } else {
    a = static_cast<struct secspacq *>(malloc(sizeof(struct secspacq), M_SECA, M_NOWAIT | M_ZERO));
    if (a == nullptr) {
      key_dprintf("key_newspacq: No more memory.\n");
      return ENOBUFS;
    }
    a->spidx = *sp->spidx;
    a->created = time_second;
    a->count = 1;
    acq_list::of(spacqtree).insert_head(a);
  }
  reply r;
  add_header(r, SADB_X_SPDACQUIRE, 0, 0, 0, 0);
  struct sadb_x_policy x = {};
  // Two units of 8 bytes: the fixed part alone, as the policy has no requests to list.
  x.sadb_x_policy_len = 2;
  x.sadb_x_policy_exttype = SADB_X_EXT_POLICY;
  x.sadb_x_policy_type = static_cast<uint16_t>(sp->policy);
  x.sadb_x_policy_dir = sp->dir;
  x.sadb_x_policy_id = sp->id;
  r.add(&x, sizeof x);
  struct mbuf *m = r.done();
  if (m == nullptr) return ENOBUFS;
  return key_sendup_mbuf(nullptr, m, KEY_SENDUP_REGISTERED);
}

}  // extern "C"
