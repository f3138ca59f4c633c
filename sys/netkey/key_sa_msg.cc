// The key engine's SA messages: GETSPI, UPDATE, ADD, DELETE, GET, the
// ACQUIREs of key managers and of the kernel with their pending records,
// FLUSH, the resumable DUMP, and EXPIRE.

#include <initializer_list>

#include "netkey/ah_core.h"
#include "crypto/esp_core.h"
#include "netkey/ipsec.h"
#include "netkey/key_reply.h"
#include "netkey/key_var.h"
#include "netkey/keydb.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/queue.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

using key_msg::add_address;
using key_msg::add_header;
using key_msg::reply;

namespace {

// A pending ACQUIRE.
struct secacq {
  list_entry<struct secacq> link;
  // key_acquire compares against this to recognise a repeated need for the same SA.
  struct secasindex saidx;
  // Never 0, which key_getspi and key_acquire2 treat as no sequence number. A key manager's
  // message refers to this record by repeating the number.
  uint32_t seq;
  // Set at creation and moved forward when a GETSPI or a header-only ACQUIRE names seq.
  // key_acq_timehandler measures the record's age from it.
  int64_t created;
  // Requests held back since the last ACQUIRE went out or the record was refreshed.
  int count;
};
using acq_list = list<struct secacq, &secacq::link>;
list_head<struct secacq> acqtree;
// The last sequence number handed out; key_acquire steps it and skips 0 on wraparound.
uint32_t acq_seq;

using sav_list = list<struct secasvar, &secasvar::chain>;

// key_dump finds its place by counting SAs along this order, and a dump can be spread over several
// requests, so the order has to stay the same between them. SAs in the LARVAL and DEAD states are
// listed too.
constexpr uint8_t kDumpOrder[] = {SADB_SASTATE_MATURE, SADB_SASTATE_DYING, SADB_SASTATE_LARVAL, SADB_SASTATE_DEAD};

// The minimum is in bytes. An absent extension fails whatever the minimum is.
bool has(const struct key_msghdr *mhp, int type, int min) {
  return mhp->ext[type] != nullptr && mhp->extlen[type] >= min;
}

bool has_addresses(const struct key_msghdr *mhp) {
  return has(mhp, SADB_EXT_ADDRESS_SRC, 8) && has(mhp, SADB_EXT_ADDRESS_DST, 8);
}

// Points into the request itself, so what key_getspi writes through it also shows up in the
// addresses it echoes. The extension must be known to be present.
uint8_t *sockaddr_of(const struct key_msghdr *mhp, int type) {
  return reinterpret_cast<uint8_t *>(mhp->ext[type]) + sizeof(struct sadb_address);
}

void copy_sockaddr(uint8_t *to, const uint8_t *sa) {
  // Clears the whole slot first, so the bytes behind a short address are zero and two copies of
  // one address match throughout.
  memset(to, 0, KEY_SA_STORAGE);
  memcpy(to, sa, sa[0] < KEY_SA_STORAGE ? sa[0] : KEY_SA_STORAGE);
}

const struct sadb_sa *sa_ext(const struct key_msghdr *mhp) {
  return reinterpret_cast<const struct sadb_sa *>(mhp->ext[SADB_EXT_SA]);
}

// The SA index of a request: its two addresses and protocol, the mode and
// reqid of its SA2 extension when asked and present, and the SA
// extension's name when asked.
void saidx_of(const struct key_msghdr *mhp, uint16_t proto, bool sa2, bool named, struct secasindex *idx) {
  // Whatever is not filled in below stays 0: without the SA2 extension, mode and reqid are both 0.
  // The two addresses are read without a test, so callers run has_addresses or required_as_update
  // first.
  memset(idx, 0, sizeof *idx);
  copy_sockaddr(idx->src, sockaddr_of(mhp, SADB_EXT_ADDRESS_SRC));
  copy_sockaddr(idx->dst, sockaddr_of(mhp, SADB_EXT_ADDRESS_DST));
  idx->proto = proto;
  if (sa2 && mhp->ext[SADB_X_EXT_SA2] != nullptr) {
    struct sadb_x_sa2 x;
    memcpy(&x, mhp->ext[SADB_X_EXT_SA2], sizeof x);
    idx->mode = x.sadb_x_sa2_mode;
    idx->reqid = x.sadb_x_sa2_reqid;
  }
  if (named && mhp->ext[SADB_EXT_SA] != nullptr) {
    // Copies one byte less than the field holds and ends it by hand, so a name that fills its
    // field in the request is still terminated here.
    memcpy(idx->name, sa_ext(mhp)->sadb_sa_name, sizeof idx->name - 1);
    idx->name[sizeof idx->name - 1] = '\0';
  }
}

// The SPI is returned as it stands in the message, in network byte order, which is also how
// key_getspi stores it; log lines convert it with ntohl. The SA extension must be present.
uint32_t spi_of(const struct key_msghdr *mhp) {
  uint32_t spi;
  memcpy(&spi, reinterpret_cast<const uint8_t *>(mhp->ext[SADB_EXT_SA]) + 4, 4);
  return spi;
}

// The SA type's protocol, or 0 with the handler's line logged.
uint16_t proto_of(const struct key_msghdr *mhp, const char *fn) {
  // 0 means failure here, so each handler tests for it before going on. key_flush and key_dump
  // take 255 as a match for every protocol.
  const int proto = key_satype2proto(mhp->msg->sadb_msg_satype);
  if (proto == 0) key_dprintf("%s: invalid satype is passed.\n", fn);
  return static_cast<uint16_t>(proto);
}

int invalid(struct socket *so, struct mbuf *m, const char *fn) {
  key_dprintf("%s: invalid message is passed.\n", fn);
  return key_senderror(so, m, EINVAL);
}

// Only checks the identities and stores nothing. They are optional but come as a pair of one type:
// a request with neither passes, one with just a source gets EINVAL.
int key_setident(const struct key_msghdr *mhp) {
  const struct sadb_ext *s = mhp->ext[SADB_EXT_IDENTITY_SRC], *d = mhp->ext[SADB_EXT_IDENTITY_DST];
  if (s == nullptr && d == nullptr) return 0;
  if (s == nullptr || d == nullptr) {
    key_dprintf("key_setident: invalid identity.\n");
    return EINVAL;
  }
  if (reinterpret_cast<const struct sadb_ident *>(s)->sadb_ident_type !=
      reinterpret_cast<const struct sadb_ident *>(d)->sadb_ident_type) {
    key_dprintf("key_setident: ident type mismatch.\n");
    return EINVAL;
  }
  return 0;
}

void add_sa(reply &r, const struct secasvar *sav) {
  struct sadb_sa sa = {};
  // Extension lengths are counted in 8-byte units, hence the division.
  sa.sadb_sa_len = sizeof sa / 8;
  sa.sadb_sa_exttype = SADB_EXT_SA;
  sa.sadb_sa_spi = sav->spi;
  // An SA without replay state reports a window of 0.
  sa.sadb_sa_replay = sav->replay != nullptr ? static_cast<uint8_t>(sav->replay->wsize) : 0;
  sa.sadb_sa_state = sav->state;
  sa.sadb_sa_auth = sav->alg_auth;
  sa.sadb_sa_encrypt = sav->alg_enc;
  sa.sadb_sa_flags = sav->flags;
  memcpy(sa.sadb_sa_name, sav->name, sizeof sa.sadb_sa_name);
  r.add(&sa, sizeof sa);
}

void add_sa2(reply &r, const struct secasvar *sav, uint32_t seq) {
  struct sadb_x_sa2 x = {};
  x.sadb_x_sa2_len = sizeof x / 8;
  x.sadb_x_sa2_exttype = SADB_X_EXT_SA2;
  x.sadb_x_sa2_mode = sav->sah->saidx.mode;
  // The callers pass the replay counter, or 0 when the SA keeps no replay state.
  x.sadb_x_sa2_sequence = seq;
  x.sadb_x_sa2_reqid = sav->sah->saidx.reqid;
  r.add(&x, sizeof x);
}

// A key in a reply (GET, DUMP): the reply's buffers, and every copy taken
// of them, are wiped when freed.
void add_key(reply &r, const struct sadb_key *k) {
  if (k == nullptr) return;
  // The length is in 8-byte units and counts from the start of the extension header, so a
  // sadb_key_len of 3 copies 24 bytes.
  r.add(k, static_cast<int>(k->sadb_key_len) * 8);
  if (r.m != nullptr) m_wipe_mark(r.m);
}

// An SA's dump record.
struct mbuf *key_setdumpsa(const struct secasvar *sav, uint8_t type, uint8_t satype, uint32_t seq, uint32_t pid) {
  reply r;
  // The reference count travels in the header's reserved field, cut to 16 bits.
  add_header(r, type, satype, seq, pid, static_cast<uint16_t>(sav->refcnt));
  // add_header has no parameter for the key kind, so it is written into the packet afterwards. The
  // test matters because r.m is null when the first mbuf could not be had.
  if (r.ok) mtod(r.m, struct sadb_msg *)->sadb_msg_keykind = sav->keykind;
  add_sa(r, sav);
  add_sa2(r, sav, sav->replay != nullptr ? static_cast<uint32_t>(sav->replay->count) : 0);
  // Lifetimes the SA does not have are left out of the record rather than sent as zeros.
  if (sav->lft_h != nullptr) r.add(sav->lft_h, sizeof *sav->lft_h);
  if (sav->lft_s != nullptr) r.add(sav->lft_s, sizeof *sav->lft_s);
  if (sav->lft_c != nullptr) r.add(sav->lft_c, sizeof *sav->lft_c);
  // A prefix of 255 makes add_address derive it from the address family: 32 for IPv4, 128 for
  // IPv6.
  add_address(r, SADB_EXT_ADDRESS_SRC, sav->sah->saidx.src, 255, 255);
  add_address(r, SADB_EXT_ADDRESS_DST, sav->sah->saidx.dst, 255, 255);
  add_key(r, sav->key_auth);
  add_key(r, sav->key_enc);
  // Failures along the way only clear r.ok, so this is the one place where they surface, as a null
  // result. Otherwise the caller owns the chain.
  return r.done();
}

// The reply of ADD and UPDATE: what the request said, keys left out.
struct mbuf *key_getmsgbuf_x1(const struct key_msghdr *mhp) {
  reply r;
  r.add(mhp->msg, sizeof(struct sadb_msg));
  // The list fixes the order in the reply; extensions the request lacks are skipped by ext_of.
  for (int type : {SADB_EXT_SA, SADB_X_EXT_SA2, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST, SADB_EXT_LIFETIME_HARD,
                   SADB_EXT_LIFETIME_SOFT, SADB_EXT_IDENTITY_SRC, SADB_EXT_IDENTITY_DST})
    r.ext_of(mhp, type);
  return r.done();
}

// The header and the given extensions of a request, to every key socket.
int reply_all(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp, std::initializer_list<int> types) {
  reply r;
  r.add(mhp->msg, sizeof(struct sadb_msg));
  for (int type : types) r.ext_of(mhp, type);
  // The reply is finished before the request is freed. From then on there is no request left to
  // hand to key_senderror, so a failed build is reported only by the return value.
  struct mbuf *n = r.done();
  m_freem(m);
  if (n == nullptr) return ENOBUFS;
  return key_sendup_mbuf(so, n, KEY_SENDUP_ALL);
}

// Decides whether a request is complete enough for UPDATE or ADD: the SA extension, both
// addresses, and the key its SA type cannot do without. Other SA types pass without a key.
bool required_as_update(const struct key_msghdr *mhp) {
  const uint8_t satype = mhp->msg->sadb_msg_satype;
  if (!has(mhp, SADB_EXT_SA, sizeof(struct sadb_sa)) || !has_addresses(mhp)) return false;
  if (satype == SADB_SATYPE_ESP && mhp->ext[SADB_EXT_KEY_ENCRYPT] == nullptr) return false;
  if (satype == SADB_SATYPE_AH && mhp->ext[SADB_EXT_KEY_AUTH] == nullptr) return false;
  // Both lifetimes or neither: the two null tests must agree, so a hard limit without a soft one
  // is refused.
  return (mhp->ext[SADB_EXT_LIFETIME_HARD] == nullptr) == (mhp->ext[SADB_EXT_LIFETIME_SOFT] == nullptr);
}

// Returns null when no record has the number. 0 is never assigned, so it never matches.
struct secacq *key_getacqbyseq(uint32_t seq) {
  for (struct secacq *a = acq_list::of(acqtree).first(); a != nullptr; a = acq_list::next(a))
    if (a->seq == seq) return a;
  return nullptr;
}

// Makes an SA DEAD and drops the store's reference, with its key chain's.
void kill_sa(struct secasvar *sav) {
  key_sa_chgstate(sav, SADB_SASTATE_DEAD);
  key_sa_kill(sav);
}

// Adds AH combinations in front of `out` (3 before 2): how many.
struct sadb_comb {
  uint8_t sadb_comb_auth;
  uint8_t sadb_comb_encrypt;
  uint16_t sadb_comb_flags;
  uint16_t sadb_comb_auth_minbits;
  uint16_t sadb_comb_auth_maxbits;
  uint16_t sadb_comb_encrypt_minbits;
  uint16_t sadb_comb_encrypt_maxbits;
  uint32_t sadb_comb_reserved;
  uint32_t sadb_comb_soft_allocations;
  uint32_t sadb_comb_hard_allocations;
  uint64_t sadb_comb_soft_bytes;
  uint64_t sadb_comb_hard_bytes;
  uint64_t sadb_comb_soft_addtime;
  uint64_t sadb_comb_hard_addtime;
  uint64_t sadb_comb_soft_usetime;
  uint64_t sadb_comb_hard_usetime;
};
// The small fields take 24 bytes and the six 64-bit ones 48, with no padding. Each combination
// therefore adds exactly 9 units of 8 bytes to the proposal's length.
static_assert(sizeof(struct sadb_comb) == 72);

// Soft limits are 80 percent of the hard ones: 69120 of 86400 for addtime and 23040 of 28800 for
// usetime. The byte limits are not touched and stay at the zero the callers start from.
void key_getcomb_setlifetime(struct sadb_comb *c) {
  c->sadb_comb_soft_allocations = c->sadb_comb_hard_allocations = 1;
  c->sadb_comb_hard_addtime = 86400;
  c->sadb_comb_soft_addtime = 86400 * 80 / 100;
  c->sadb_comb_hard_usetime = 28800;
  c->sadb_comb_soft_usetime = 28800 * 80 / 100;
}

int max(int a, int b) { return a > b ? a : b; }

// The caller must provide room for two entries, one for each algorithm tried.
int key_getcomb_ah(struct sadb_comb *out) {
  int n = 0;
  for (int alg : {SADB_AALG_MD5HMAC, SADB_AALG_SHA1HMAC}) {
    const struct ah_algorithm *algo = ah_algorithm_lookup(alg);
    // An algorithm whose longest key is below the configured minimum cannot be offered. With a
    // minimum of 160 bits, one that stops at 128 is skipped.
    if (algo == nullptr || algo->keymax < ipsec_ah_keymin) continue;
    // Shifts what is already there up by one slot, so the algorithm tried last ends up first. With
    // n at 0 nothing moves.
    memmove(out + 1, out, sizeof *out * static_cast<size_t>(n));
    struct sadb_comb c = {};
    key_getcomb_setlifetime(&c);
    c.sadb_comb_auth = static_cast<uint8_t>(alg);
    // The stricter of the two bounds wins: an algorithm minimum of 128 and a configured one of 160
    // give 160.
    c.sadb_comb_auth_minbits = static_cast<uint16_t>(max(algo->keymin, ipsec_ah_keymin));
    c.sadb_comb_auth_maxbits = static_cast<uint16_t>(algo->keymax);
    out[0] = c;
    n++;
  }
  return n;
}

// Up to `room` ESP combinations into `out`: how many.
int key_getcomb_esp(struct sadb_comb *out, int room) {
  int n = 0;
  struct sadb_comb ah[2];
  const int nah = ipsec_esp_auth != 0 ? key_getcomb_ah(ah) : 0;
  for (int alg = 1; alg <= 255; alg++) {
    const struct esp_algorithm *algo = esp_algorithm_lookup(alg);
    if (algo == nullptr || algo->keymax < ipsec_esp_keymin) continue;
    // When authentication is wanted but no AH combination qualified, this is 0 and no ESP
    // combination is produced at all.
    const int copies = ipsec_esp_auth != 0 ? nah : 1;
    // The list is cut off silently once room is used up. With two AH combinations, 24 slots hold
    // the first 12 usable ciphers.
    for (int i = 0; i < copies && n < room; i++) {
      struct sadb_comb c = {};
      // Brings in the authentication algorithm and its key bounds; the cipher's fields are filled
      // in below.
      if (ipsec_esp_auth != 0) c = ah[i];
      key_getcomb_setlifetime(&c);
      c.sadb_comb_encrypt = static_cast<uint8_t>(alg);
      c.sadb_comb_encrypt_minbits = static_cast<uint16_t>(max(algo->keymin, ipsec_esp_keymin));
      c.sadb_comb_encrypt_maxbits = static_cast<uint16_t>(algo->keymax);
      out[n++] = c;
    }
  }
  return n;
}

void add_proposal(reply &r, uint16_t proto) {
  // The size has to match the room passed to key_getcomb_esp below.
  struct sadb_comb combs[24];
  int n = 0;
  // 51 is the IP protocol number of AH and 50 that of ESP. Any other protocol leaves n at 0.
  if (proto == 51) n = key_getcomb_ah(combs);
  else if (proto == 50) n = key_getcomb_esp(combs, 24);
  // With nothing to offer, the extension is left out instead of being sent empty.
  if (n == 0) return;
  uint8_t head[8] = {};
  // One unit for the header and nine per combination: two combinations give (8 + 144) / 8 = 19, a
  // full table of 24 gives 217.
  const auto len = static_cast<uint16_t>((8 + n * static_cast<int>(sizeof(struct sadb_comb))) / 8);
  const uint16_t type = SADB_EXT_PROPOSAL;
  memcpy(head, &len, 2);
  memcpy(head + 2, &type, 2);
  head[4] = 32;  // replay window
  r.add(head, sizeof head);
  r.add(combs, n * static_cast<int>(sizeof(struct sadb_comb)));
}

}  // namespace

extern "C" {

// Asks the registered key managers for an SA, but throttles repeats through the pending records:
// one record per matching index, and most repeats of a need only raise its count. A return of 0
// can therefore mean that no message was sent. sp may be null, and then the message carries no
// policy extension.
int key_acquire(const struct secasindex *saidx, struct secpolicy *sp) {
  if (saidx == nullptr) panic("key_acquire: NULL pointer is passed.");
  const uint8_t satype = key_proto2satype(saidx->proto);
  if (satype == 0) panic("key_acquire: invalid proto is passed.");
  struct secacq *a = acq_list::of(acqtree).first();
  for (; a != nullptr; a = acq_list::next(a))
    if (key_cmpsaidx(&a->saidx, saidx, 4)) break;
  if (a != nullptr) {
    // With key_blockacq_count at 2, the first call sends and leaves count at 0, the next three
    // find 0, 1 and 2 and are held back, and the fifth finds 3 and sends again.
    if (a->count <= key_blockacq_count) {
      a->count++;
      return 0;
    }
    // The repeated message reuses the record and its sequence number. created is left alone, so
    // sending again does not prolong the record.
    a->count = 0;
  } else {
    a = static_cast<struct secacq *>(malloc(sizeof(struct secacq), M_SECA, M_NOWAIT | M_ZERO));
    if (a == nullptr) {
      key_dprintf("key_newacq: No more memory.\n");
      return ENOBUFS;
    }
    a->saidx = *saidx;
    // Steps over 0 when the counter wraps, since 0 stands for no sequence number.
    if (++acq_seq == 0) acq_seq = 1;
    a->seq = acq_seq;
    a->created = time_second;
    acq_list::of(acqtree).insert_head(a);
  }
  reply r;
  add_header(r, SADB_ACQUIRE, satype, a->seq, 0, 0);
  add_address(r, SADB_EXT_ADDRESS_SRC, saidx->src, 255, 255);
  add_address(r, SADB_EXT_ADDRESS_DST, saidx->dst, 255, 255);
  if (sp != nullptr) {
    struct sadb_x_policy x = {};
    x.sadb_x_policy_len = sizeof x / 8;
    x.sadb_x_policy_exttype = SADB_X_EXT_POLICY;
    x.sadb_x_policy_type = static_cast<uint16_t>(sp->policy);
    x.sadb_x_policy_dir = sp->dir;
    x.sadb_x_policy_id = sp->id;
    r.add(&x, sizeof x);
  }
  add_proposal(r, saidx->proto);
  struct mbuf *m = r.done();
  if (m == nullptr) return ENOBUFS;
  // There is no writing socket here, since the kernel itself asks, so only registered sockets are
  // addressed.
  return key_sendup_mbuf(nullptr, m, KEY_SENDUP_REGISTERED);
}

// Removes pending ACQUIREs older than their lifetime.
void key_acq_timehandler(int64_t now) {
  for (struct secacq *a = acq_list::of(acqtree).first(), *next; a != nullptr; a = next) {
    // Taken before a can be freed, since the link lives inside a.
    next = acq_list::next(a);
    // The comparison is strict: with a lifetime of 20, a record created at 100 survives a run at
    // 120 and goes at 121.
    if (now - a->created > key_blockacq_lifetime) {
      acq_list::remove(a);
      free(a, M_SECA);
    }
  }
}

// Tells the registered sockets about an SA's lifetime. The SA must belong to an index whose
// protocol maps to an SA type; anything else panics. sav is only read here, and changing its state
// is left to the caller.
void key_expire(struct secasvar *sav) {
  if (sav == nullptr) panic("key_expire: NULL pointer is passed.");
  if (sav->sah == nullptr) panic("key_expire: Why was SA index in SA NULL.");
  const uint8_t satype = key_proto2satype(sav->sah->saidx.proto);
  if (satype == 0) panic("key_expire: invalid proto is passed.");
  reply r;
  add_header(r, SADB_EXPIRE, satype, sav->seq, 0, static_cast<uint16_t>(sav->refcnt));
  add_sa(r, sav);
  add_sa2(r, sav, sav->replay != nullptr ? static_cast<uint32_t>(sav->replay->count) : 0);
  struct sadb_lifetime lt[2] = {};
  // The header of the current lifetime is filled in even when the SA has no counters, which are
  // then reported as 0.
  lt[0].sadb_lifetime_len = sizeof lt[0] / 8;
  lt[0].sadb_lifetime_exttype = SADB_EXT_LIFETIME_CURRENT;
  if (sav->lft_c != nullptr) {
    lt[0].sadb_lifetime_allocations = sav->lft_c->sadb_lifetime_allocations;
    lt[0].sadb_lifetime_bytes = sav->lft_c->sadb_lifetime_bytes;
    lt[0].sadb_lifetime_addtime = sav->lft_c->sadb_lifetime_addtime;
    lt[0].sadb_lifetime_usetime = sav->lft_c->sadb_lifetime_usetime;
  }
  if (sav->lft_s != nullptr) lt[1] = *sav->lft_s;
  r.add(lt, sizeof lt);
  add_address(r, SADB_EXT_ADDRESS_SRC, sav->sah->saidx.src, 255, 255);
  add_address(r, SADB_EXT_ADDRESS_DST, sav->sah->saidx.dst, 255, 255);
  // The function returns nothing, so a message that cannot be built or delivered is dropped.
  if (struct mbuf *m = r.done()) (void)key_sendup_mbuf(nullptr, m, KEY_SENDUP_REGISTERED);
}

// Picks an unused SPI and creates an SA that carries it, so that a later UPDATE can find the SA by
// that number and fill it in. The answer goes to the requesting socket alone.
int key_getspi(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  const uint16_t proto = proto_of(mhp, "key_getspi");
  if (proto == 0) return key_senderror(so, m, EINVAL);
  if (!has_addresses(mhp)) return invalid(so, m, "key_getspi");
  for (int type : {SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST}) {
    uint8_t *sa = sockaddr_of(mhp, type);
    // These are the sizes of the IPv4 and IPv6 socket addresses, which the length byte has to
    // state exactly.
    if ((sa[1] == AF_INET && sa[0] != 16) || (sa[1] == AF_INET6 && sa[0] != 28))
      return key_senderror(so, m, EINVAL);
    // Clears the port in the request itself, so neither the index built below nor the addresses
    // echoed in the reply carry one.
    sa[2] = sa[3] = 0;
  }
  struct secasindex idx;
  saidx_of(mhp, proto, true, false, &idx);
  // Stays null when the request names no range, and key_do_getnewspi is then called without one.
  const struct sadb_spirange *range = nullptr;
  struct sadb_spirange rcopy;
  if (mhp->ext[SADB_EXT_SPIRANGE] != nullptr) {
    memcpy(&rcopy, mhp->ext[SADB_EXT_SPIRANGE], sizeof rcopy);
    range = &rcopy;
  }
  const uint32_t spi = key_do_getnewspi(range, &idx);
  // 0 is the failure value, so it can never be given out as an SPI.
  if (spi == 0) return key_senderror(so, m, EINVAL);
  struct secashead *sah = key_getsah(&idx);
  // An index that exists already is reused, so several SAs can hang off the same pair of
  // addresses.
  if (sah == nullptr && (sah = key_newsah(&idx)) == nullptr) {
    key_dprintf("key_getspi: No more memory.\n");
    return key_senderror(so, m, ENOBUFS);
  }
  int error;
  struct secasvar *sav = key_newsav(m, mhp, sah, &error);
  if (sav == nullptr) return key_senderror(so, m, error);
  // spi is in host order up to here; the SA holds it in network order, as messages do.
  key_setspi(sav, htonl(spi));
  if (mhp->msg->sadb_msg_seq != 0)
    if (struct secacq *a = key_getacqbyseq(mhp->msg->sadb_msg_seq)) {
      // The key manager is working on this ACQUIRE, so its record gets a full lifetime again and
      // holds back further messages from a fresh count.
      a->created = time_second;
      a->count = 0;
    }
  reply r;
  r.add(mhp->msg, sizeof(struct sadb_msg));
  // Only the SPI is filled in. The other fields are sent as zero, since the SA has no algorithms
  // or keys agreed yet.
  struct sadb_sa sa = {};
  sa.sadb_sa_len = sizeof sa / 8;
  sa.sadb_sa_exttype = SADB_EXT_SA;
  sa.sadb_sa_spi = htonl(spi);
  r.add(&sa, sizeof sa);
  r.ext_of(mhp, SADB_EXT_ADDRESS_SRC);
  r.ext_of(mhp, SADB_EXT_ADDRESS_DST);
  struct mbuf *n = r.done();
  if (n == nullptr) return key_senderror(so, m, ENOBUFS);
  // The reply carries the SA's own sequence number, which replaces the one copied with the
  // request's header. done has already made the header contiguous, so it can be written in place.
  mtod(n, struct sadb_msg *)->sadb_msg_seq = sav->seq;
  m_freem(m);
  return key_sendup_mbuf(so, n, KEY_SENDUP_ONE);
}

// Fills in an SA that must exist already: the index is looked up and never created, and the SPI
// has to be found under it. On success the request, without its keys, is echoed to the key
// sockets.
int key_update(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  const uint16_t proto = proto_of(mhp, "key_update");
  if (proto == 0) return key_senderror(so, m, EINVAL);
  if (!required_as_update(mhp)) return invalid(so, m, "key_update");
  struct secasindex idx;
  saidx_of(mhp, proto, true, true, &idx);
  struct secashead *sah = key_getsah(&idx);
  if (sah == nullptr) {
    key_dprintf("key_update: no SA index found.\n");
    return key_senderror(so, m, ENOENT);
  }
  int error = key_setident(mhp);
  if (error != 0) return key_senderror(so, m, error);
  const uint32_t spi = spi_of(mhp);
  struct secasvar *sav = key_getsavbyspi(sah, spi);
  if (sav == nullptr) {
    key_dprintf("key_update: no such a SA found (spi:%u)\n", ntohl(spi));
    return key_senderror(so, m, EINVAL);
  }
  if (sav->sah->saidx.proto != proto) {
    key_dprintf("key_update: protocol mismatched (DB=%u param=%u)\n", sav->sah->saidx.proto, proto);
    return key_senderror(so, m, EINVAL);
  }
  // key_mature runs only when the values were taken over. If either step fails the SA may be half
  // filled, so it is killed rather than left in use.
  if ((error = key_setsaval(sav, m, mhp)) != 0 || (error = key_mature(sav)) != 0) {
    kill_sa(sav);
    return key_senderror(so, m, error);
  }
  struct mbuf *n = key_getmsgbuf_x1(mhp);
  if (n == nullptr) {
    key_dprintf("key_update: No more memory.\n");
    return key_senderror(so, m, ENOBUFS);
  }
  m_freem(m);
  return key_sendup_mbuf(so, n, KEY_SENDUP_ALL);
}

// Creates an SA in one step, with an SPI chosen by the sender. Unlike key_update it makes the
// index when there is none, and it refuses an SPI that the index already has.
int key_add(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  const uint16_t proto = proto_of(mhp, "key_add");
  if (proto == 0) return key_senderror(so, m, EINVAL);
  if (!required_as_update(mhp)) return invalid(so, m, "key_add");
  struct secasindex idx;
  saidx_of(mhp, proto, true, true, &idx);
  struct secashead *sah = key_getsah(&idx);
  if (sah == nullptr && (sah = key_newsah(&idx)) == nullptr) {
    key_dprintf("key_add: No more memory.\n");
    return key_senderror(so, m, ENOBUFS);
  }
  int error = key_setident(mhp);
  if (error != 0) return key_senderror(so, m, error);
  if (key_getsavbyspi(sah, spi_of(mhp)) != nullptr) {
    key_dprintf("key_add: SA already exists.\n");
    return key_senderror(so, m, EEXIST);
  }
  struct secasvar *sav = key_newsav(m, mhp, sah, &error);
  if (sav == nullptr) return key_senderror(so, m, error);
  if ((error = key_mature(sav)) != 0) {
    kill_sa(sav);
    return key_senderror(so, m, error);
  }
  if (sav->keykind == SADB_KIND_KEYCHAIN) {
    key_dprintf("keyadd: making sure keychain exists\n");
    struct keychain *kc = nullptr;
    if (sav->key_auth != nullptr)
      (void)keychain_get(sadb_key_bytes(sav->key_auth), sav->key_auth->sadb_key_bits / 8, &kc);
    if (kc == nullptr || kc->state == KEYCHAIN_STATE_DEAD) {
      key_dprintf("keyadd: referenced keychain doesn't exist\n");
      kill_sa(sav);
      return key_senderror(so, m, ENOENT);
    }
    // The SA holds its own reference, so the chain stays around for as long as the SA uses it. It
    // is taken only after the checks, so the failure path above has none to give back.
    sav->kc = keychain_ref(kc);
  }
  struct mbuf *n = key_getmsgbuf_x1(mhp);
  if (n == nullptr) {
    key_dprintf("key_add: No more memory.\n");
    return key_senderror(so, m, ENOBUFS);
  }
  m_freem(m);
  return key_sendup_mbuf(so, n, KEY_SENDUP_ALL);
}

// Works in two ways. Without an SA extension it removes the MATURE and DYING SAs of every index
// that matches the addresses and protocol; with one it removes the first SA that has the given
// SPI.
int key_delete(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  const uint16_t proto = proto_of(mhp, "key_delete");
  if (proto == 0) return key_senderror(so, m, EINVAL);
  if (!has_addresses(mhp)) return invalid(so, m, "key_delete");
  struct secasindex idx;
  if (mhp->ext[SADB_EXT_SA] == nullptr) {
    key_dprintf("key_delete: doing delete all.\n");
    saidx_of(mhp, proto, false, false, &idx);
    for (struct secashead *sah = key_sah_first(); sah != nullptr; sah = key_sah_next(sah)) {
      if (sah->state == SADB_SASTATE_DEAD || !key_cmpsaidx(&sah->saidx, &idx, 1)) continue;
      // LARVAL SAs are left alone here, unlike in key_flush, so a negotiation under way keeps its
      // SPI.
      for (uint8_t state : {SADB_SASTATE_MATURE, SADB_SASTATE_DYING})
        for (struct secasvar *sav = sav_list::of(sah->savtree[state]).first(), *next; sav != nullptr; sav = next) {
          next = sav_list::next(sav);
          if (sav->state != state) {
            key_dprintf("key_delete_all: invalid sav->state (queue: %u SA: %u)\n", state, sav->state);
            continue;
          }
          kill_sa(sav);
        }
    }
    // Also reached when nothing matched, so deleting all SAs of an unknown pair of addresses
    // succeeds.
    return reply_all(so, m, mhp, {SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST});
  }
  if (!has(mhp, SADB_EXT_SA, sizeof(struct sadb_sa))) return invalid(so, m, "key_delete");
  saidx_of(mhp, proto, false, true, &idx);
  const uint32_t spi = spi_of(mhp);
  for (struct secashead *sah = key_sah_first(); sah != nullptr; sah = key_sah_next(sah)) {
    if (sah->state == SADB_SASTATE_DEAD || !key_cmpsaidx(&sah->saidx, &idx, 1)) continue;
    struct secasvar *sav = key_getsavbyspi(sah, spi);
    // Several indexes can match, since the request's mode and reqid are not taken into account, so
    // the search goes on to the next one.
    if (sav == nullptr) continue;
    kill_sa(sav);
    return reply_all(so, m, mhp, {SADB_EXT_SA, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST});
  }
  key_dprintf("key_delete: no SA found.\n");
  return key_senderror(so, m, ENOENT);
}

// Finds the SA in the same way as key_delete does for a single SPI. The reply is a full dump
// record including the keys, so it goes to the requesting socket alone.
int key_get(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  const uint16_t proto = proto_of(mhp, "key_get");
  if (proto == 0) return key_senderror(so, m, EINVAL);
  if (!has(mhp, SADB_EXT_SA, sizeof(struct sadb_sa)) || !has_addresses(mhp)) return invalid(so, m, "key_get");
  struct secasindex idx;
  saidx_of(mhp, proto, false, true, &idx);
  const uint32_t spi = spi_of(mhp);
  for (struct secashead *sah = key_sah_first(); sah != nullptr; sah = key_sah_next(sah)) {
    if (sah->state == SADB_SASTATE_DEAD || !key_cmpsaidx(&sah->saidx, &idx, 1)) continue;
    struct secasvar *sav = key_getsavbyspi(sah, spi);
    if (sav == nullptr) continue;
    const uint8_t satype = key_proto2satype(sah->saidx.proto);
    if (satype == 0) {
      key_dprintf("key_get: there was invalid proto in SAD.\n");
      return key_senderror(so, m, EINVAL);
    }
    struct mbuf *n = key_setdumpsa(sav, SADB_GET, satype, mhp->msg->sadb_msg_seq, mhp->msg->sadb_msg_pid);
    if (n == nullptr) return key_senderror(so, m, ENOBUFS);
    m_freem(m);
    return key_sendup_mbuf(so, n, KEY_SENDUP_ONE);
  }
  key_dprintf("key_get: no SA found.\n");
  return key_senderror(so, m, ENOENT);
}

// Takes two kinds of message from a key manager. A bare header only refreshes the pending record
// with that sequence number; a full request starts an ACQUIRE of its own and is passed on to the
// registered sockets.
int key_acquire2(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  // The message length is in 8-byte units, so this is true only when no extension follows the
  // header.
  if (mhp->msg->sadb_msg_len * 8 == static_cast<int>(sizeof(struct sadb_msg))) {
    if (mhp->msg->sadb_msg_seq == 0) {
      key_dprintf("key_acquire2: must specify sequence number.\n");
    } else if (struct secacq *a = key_getacqbyseq(mhp->msg->sadb_msg_seq)) {
      a->created = time_second;
      a->count = 0;
    }
    // A bare header gets no answer, and an unknown or zero sequence number still returns 0.
    m_freem(m);
    return 0;
  }
  const uint16_t proto = proto_of(mhp, "key_acquire2");
  if (proto == 0) return key_senderror(so, m, EINVAL);
  if (!has_addresses(mhp) || !has(mhp, SADB_EXT_PROPOSAL, 8)) return invalid(so, m, "key_acquire2");
  struct secasindex idx;
  saidx_of(mhp, proto, false, false, &idx);
  if (key_getsah(&idx) != nullptr) {
    key_dprintf("key_acquire2: a SA exists already.\n");
    return key_senderror(so, m, EEXIST);
  }
  // A matching pending record can make this return 0 without a message of its own; the request is
  // still passed on below. The proposal in the request is not handed over, as key_acquire builds
  // one itself.
  const int error = key_acquire(&idx, nullptr);
  if (error != 0) {
    key_dprintf("key_acquire2: error %d returned from key_acquire.\n", error);
    return key_senderror(so, m, error);
  }
  auto *kp = static_cast<struct keycb *>(so->so_pcb);
  // The request itself is sent on, so it is not freed here. The writer is named only when it has a
  // registration.
  return key_sendup_mbuf(kp != nullptr && kp->kp_registered != 0 ? so : nullptr, m, KEY_SENDUP_REGISTERED);
}

int key_flush(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  const uint16_t proto = proto_of(mhp, "key_flush");
  if (proto == 0) return key_senderror(so, m, EINVAL);
  for (struct secashead *sah = key_sah_first(); sah != nullptr; sah = key_sah_next(sah)) {
    if (proto != 255 && sah->saidx.proto != proto) continue;
    for (uint8_t state : {SADB_SASTATE_MATURE, SADB_SASTATE_DYING, SADB_SASTATE_LARVAL})
      for (struct secasvar *sav = sav_list::of(sah->savtree[state]).first(), *next; sav != nullptr; sav = next) {
        next = sav_list::next(sav);
        kill_sa(sav);
      }
    // key_get and key_delete pass over an index in this state, so it is no longer found through
    // them.
    sah->state = SADB_SASTATE_DEAD;
  }
  // The request's first mbuf is reused as the reply, so it must hold the whole header.
  if (m->m_len < static_cast<int>(sizeof(struct sadb_msg))) {
    key_dprintf("key_flush: No more memory.\n");
    m_freem(m);
    return ENOBUFS;
  }
  // Cuts the reply down to that header. The rest of the chain is freed first, and both length
  // fields are set to match.
  if (m->m_next != nullptr) {
    m_freem(m->m_next);
    m->m_next = nullptr;
  }
  m->m_len = m->m_pkthdr.len = sizeof(struct sadb_msg);
  auto *h = mtod(m, struct sadb_msg *);
  h->sadb_msg_errno = 0;
  h->sadb_msg_len = sizeof(struct sadb_msg) / 8;
  return key_sendup_mbuf(so, m, KEY_SENDUP_ALL);
}

// Sends one message per SA until all are out or the socket's receive buffer is full. A non-zero
// sequence number in the request means that an earlier dump is being continued.
int key_dump(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  const uint16_t proto = proto_of(mhp, "key_dump");
  if (proto == 0) return key_senderror(so, m, EINVAL);
  const uint32_t s = mhp->msg->sadb_msg_seq;
  const uint32_t pid = mhp->msg->sadb_msg_pid;
  uint32_t p = 0, n = s != 0 ? s + 1 : 0;
  bool sent = false;
  for (struct secashead *sah = key_sah_first(); sah != nullptr; sah = key_sah_next(sah)) {
    if (proto != 255 && sah->saidx.proto != proto) continue;
    const uint8_t satype = key_proto2satype(sah->saidx.proto);
    if (satype == 0) {
      key_dprintf("key_dump: there was invalid proto in SAD.\n");
      return key_senderror(so, m, EINVAL);
    }
    for (uint8_t state : kDumpOrder)
      for (struct secasvar *sav = sav_list::of(sah->savtree[state]).first(); sav != nullptr;
           sav = sav_list::next(sav)) {
        if (++p < n) continue;
        n++;
        struct mbuf *rec = key_setdumpsa(sav, SADB_DUMP, satype, n, pid);
        if (rec == nullptr) return key_senderror(so, m, ENOBUFS);
        const struct sockbuf &sb = so->so_rcv;
        long room = 0;
        // An exhausted limit leaves room at 0, and the subtractions below run only where they give
        // a positive result.
        if (sb.sb_cc < sb.sb_hiwat && sb.sb_mbcnt < sb.sb_mbmax) {
          const long a = static_cast<long>(sb.sb_hiwat - sb.sb_cc), b = static_cast<long>(sb.sb_mbmax - sb.sb_mbcnt);
          // Both limits apply, so the smaller remainder counts. With 192 and 1000 left, room is
          // 192: a record of 152 bytes still fits, since 152 + 40 is 192, and one of 160 does not.
          room = a < b ? a : b;
        }
        if (room < rec->m_pkthdr.len + 40) {
          // The record that does not fit is dropped, and the request, reduced to its header,
          // carries ENOSPC back. Records already delivered stay in the socket's buffer.
          m_freem(rec);
          if (m->m_next != nullptr) {
            m_freem(m->m_next);
            m->m_next = nullptr;
          }
          m->m_len = m->m_pkthdr.len = sizeof(struct sadb_msg);
          auto *h = mtod(m, struct sadb_msg *);
          h->sadb_msg_len = sizeof(struct sadb_msg) / 8;
          h->sadb_msg_seq = 0;
          return key_senderror(so, m, ENOSPC);
        }
        const int error = key_sendup_mbuf(so, rec, KEY_SENDUP_ONE);
        // Written whatever the debug switch says: the key manager's dump is
        // short of a record.
        if (error != 0) kern_log(LOG_ERR, "%s: failed to dump key, err %d\n", "key_dump", error);
        // Set even when delivery failed, so ENOENT below means that there was no SA to report, not
        // that sending went wrong.
        sent = true;
      }
  }
  // Only a dump from the start reports an empty result as an error. A continued one that finds
  // nothing more simply ends with 0.
  if (!sent && s == 0) return key_senderror(so, m, ENOENT);
  m_freem(m);
  return 0;
}

}  // extern "C"
