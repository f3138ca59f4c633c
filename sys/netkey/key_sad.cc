// The key engine's SA store: heads by SA index, SAs by state and SPI,
// their identifiers, filling and maturity checks, SPI allocation, the
// store's pass of the key timer, and the lookups of TCP and of IPsec
// requests.

#include <initializer_list>

#include "crypto/esp_core.h"
#include "netkey/ah_core.h"
#include "netkey/ipsec.h"
#include "netkey/key_reply.h"
#include "netkey/key_var.h"
#include "netkey/keydb.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "dev/random/randomdev.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

// Creates SAs from key messages, finds them for packets and policies, and retires them as they
// age. An SA is linked into satailq for its identifier, into an SPI hash chain for lookups by SPI,
// and into one of its head's per-state lists. key_newsav makes it LARVAL, key_mature checks it and
// makes it MATURE, and the timer or a newer SA moves it on to DYING or DEAD. Lifetime hangs on
// refcnt: the store holds one reference, successful lookups add one for their caller, and
// key_freesav deletes the record when the count reaches zero.
extern "C" void OPENSSL_cleanse(void *ptr, size_t len);

int key_debug_level = 0;
int key_spi_trycnt = 1000;
// The default lower bound lies just above 255, the highest SPI key_mature refuses for ESP and AH.
// Both bounds apply when a request carries no range of its own.
uint32_t key_spi_minval = 0x100;
uint32_t key_spi_maxval = 0x0fffffff;
// Counted in seconds of SA age. The timer kills a LARVAL SA once its age exceeds this, so with 30
// it survives at 30 and goes at 31.
int key_larval_lifetime = 30;
int ipsec_esp_auth = 0;
int ipsec_esp_keymin = 256;
int ipsec_ah_keymin = 128;
// Nonzero makes lookups try DYING before MATURE and take the oldest SA within a state. Zero
// reverses both, and then key_do_allocsa_policy also retires the older SAs it passes over.
int key_preferred_oldsa = 1;
// A running average of the tries key_do_getnewspi needed, not a total.
uint32_t keystat_getspi_count = 1;

SYSCTL_NODE(_net, PF_KEY, key, CTLFLAG_RW, nullptr, "Key Family");
SYSCTL_INT(_net_key, OID_AUTO, debug, CTLFLAG_RW, &key_debug_level, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, spi_trycnt, CTLFLAG_RW, &key_spi_trycnt, 0, "");
// SYSCTL_INT takes a pointer to int, so the unsigned bounds are cast. They have the same size, but
// a value above 0x7fffffff reads as negative through this interface.
SYSCTL_INT(_net_key, OID_AUTO, spi_minval, CTLFLAG_RW, reinterpret_cast<int *>(&key_spi_minval), 0, "");
SYSCTL_INT(_net_key, OID_AUTO, spi_maxval, CTLFLAG_RW, reinterpret_cast<int *>(&key_spi_maxval), 0, "");
SYSCTL_INT(_net_key, OID_AUTO, larval_lifetime, CTLFLAG_RW, &key_larval_lifetime, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, blockacq_count, CTLFLAG_RW, &key_blockacq_count, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, blockacq_lifetime, CTLFLAG_RW, &key_blockacq_lifetime, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, esp_auth, CTLFLAG_RW, &ipsec_esp_auth, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, esp_keymin, CTLFLAG_RW, &ipsec_esp_keymin, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, ah_keymin, CTLFLAG_RW, &ipsec_ah_keymin, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, preferred_oldsa, CTLFLAG_RW, &key_preferred_oldsa, 0, "");

namespace {

using sah_list = list<struct secashead, &secashead::link>;
using sav_list = list<struct secasvar, &secasvar::chain>;
using spi_list = list<struct secasvar, &secasvar::spihash>;
using all_list = tailq<struct secasvar, &secasvar::all>;

// Must stay a power of two, because spi_chain masks with kSpiHash - 1 instead of dividing.
constexpr int kSpiHash = 128;

list_head<struct secashead> sahtree;
list_head<struct secasvar> spihash[kSpiHash];
// An empty tail queue's last pointer must point at its own first slot, or the first tail insertion
// would write through a null pointer. The zero-filled list heads above need no such setup.
tailq_head<struct secasvar> satailq = {nullptr, &satailq.tqh_first};
uint32_t sav_counter;  // the last SA identifier given out
bool prng_warned;

// Position in these arrays is the rank, best first. The lookups hard-code the lengths, 2 for the
// two orders and 3 for kAlive, so a state added here needs those bounds changed too.
constexpr uint8_t kPreferOld[] = {SADB_SASTATE_DYING, SADB_SASTATE_MATURE};
constexpr uint8_t kPreferNew[] = {SADB_SASTATE_MATURE, SADB_SASTATE_DYING};
constexpr uint8_t kAlive[] = {SADB_SASTATE_MATURE, SADB_SASTATE_DYING, SADB_SASTATE_LARVAL};

const uint8_t *valid_order() { return key_preferred_oldsa != 0 ? kPreferOld : kPreferNew; }

// Folds the upper half into the lower before masking: 0x00010002 becomes 0x00010003 and lands in
// chain 3. The value is hashed as stored, so lookups must pass the SPI in the same byte order as
// key_setspi got it.
list_head<struct secasvar> &spi_chain(uint32_t spi) { return spihash[(spi ^ (spi >> 16)) & (kSpiHash - 1)]; }

bool names_equal(const char *a, const char *b) { return strncmp(a, b, SADB_RTBNAME_LEN) == 0; }

// OPENSSL_cleanse is used because a plain memset just before free may be optimised away. The
// length must be the allocated size, since the allocator is not asked for it.
void wipe_free(void *p, size_t len) {
  if (p == nullptr) return;
  OPENSSL_cleanse(p, len);
  free(p, M_SECA);
}

// The length field counts 8-byte units and covers the header as well as the key bytes.
size_t key_size(const struct sadb_key *k) { return static_cast<size_t>(k->sadb_key_len) * 8; }

// Whether a key extension of `len` bytes holds the bytes its bit count
// says.
bool key_fits(const struct sadb_ext *e, int len) {
  // Copied out by offset, so the extension need not be aligned. Bits round up to whole bytes: 100
  // bits need (100 + 7) / 8 = 13 bytes after the header.
  uint16_t bits;
  memcpy(&bits, reinterpret_cast<const uint8_t *>(e) + 4, 2);
  return (bits + 7) / 8 <= len - static_cast<int>(sizeof(struct sadb_key));
}

// Releases what filling an SA made: keys wiped first.
void release_contents(struct secasvar *sav) {
  // The size comes from the key's own header, so it has to be read before the wipe clears that
  // header.
  if (sav->key_auth != nullptr) wipe_free(sav->key_auth, key_size(sav->key_auth));
  if (sav->key_enc != nullptr) wipe_free(sav->key_enc, key_size(sav->key_enc));
  // Pointers are cleared as they are released, so this can run again on the same SA. A failed
  // key_setsaval inside key_newsav does just that, once on its own exit and once in the caller's
  // undo.
  sav->key_auth = sav->key_enc = nullptr;
  if (sav->sched != nullptr) wipe_free(sav->sched, sav->schedlen);
  sav->sched = nullptr;
  sav->schedlen = 0;
  if (sav->replay != nullptr) {
    // The bitmap is reachable only through the replay record, so it goes first. It is null when
    // the window size was 0.
    if (sav->replay->bitmap != nullptr) free(sav->replay->bitmap, M_SECA);
    free(sav->replay, M_SECA);
    sav->replay = nullptr;
  }
  for (struct sadb_lifetime **lt : {&sav->lft_c, &sav->lft_h, &sav->lft_s}) {
    if (*lt != nullptr) free(*lt, M_SECA);
    *lt = nullptr;
  }
  if (sav->iv != nullptr) wipe_free(sav->iv, static_cast<size_t>(sav->ivlen));
  sav->iv = nullptr;
  sav->ivlen = 0;
}

// Final removal: takes the SA off each list it is on, then frees it. Callers walking a list must
// have fetched the next element beforehand. A positive refcnt means someone still holds the
// pointer, hence the panic.
void key_delsav(struct secasvar *sav) {
  if (sav->refcnt > 0) panic("key_delsav: called with positive refcnt");
  // A null le_prev marks an SA that is on no state list; key_sa_chgstate keeps that mark for SAs
  // without a head.
  if (sav->chain.le_prev != nullptr) sav_list::remove(sav);
  if (sav->in_spihash) spi_list::remove(sav);
  if (sav->kc != nullptr) keychain_deref(sav->kc);
  sav->kc = nullptr;
  release_contents(sav);
  all_list::of(satailq).remove(sav);
  free(sav, M_SECA);
}

// A zeroed record with a fresh identifier, in satailq.
struct secasvar *keydb_newsecasvar() {
  auto *sav = static_cast<struct secasvar *>(malloc(sizeof(struct secasvar), M_SECA, M_NOWAIT | M_ZERO));
  if (sav == nullptr) return nullptr;
  auto &all = all_list::of(satailq);
  // Identifier 0 is skipped when the counter wraps.
  if (++sav_counter == 0) sav_counter = 1;
restart:
  for (struct secasvar *e = all.first(); e != nullptr; e = all_list::next(e)) {
    // The wanted identifier is taken, so the next one is tried from the start of the list, as the
    // neighbours already passed were judged against the old value.
    if (e->id == sav_counter) {
      if (++sav_counter == 0) sav_counter = 1;
      goto restart;
    }
    struct secasvar *n = all_list::next(e);
    if (n == nullptr) break;
    // The identifier fits between two neighbours. With 1, 2 and 5 in the list and the counter at
    // 3, the pair 2 and 5 encloses it and the record goes between them.
    if (e->id < sav_counter && n->id > sav_counter) {
      sav->id = sav_counter;
      all.insert_after(e, sav);
      return sav;
    }
    // A gap that does not enclose the counter is used as well, and the counter moves to it. With
    // 1, 5 and 9 in the list and the counter at 7, the pair 1 and 5 yields identifier 2.
    if (e->id + 1 < n->id) {
      sav->id = sav_counter = e->id + 1;
      all.insert_after(e, sav);
      return sav;
    }
  }
  sav->id = sav_counter;
  all.insert_tail(sav);
  return sav;
}

const struct sadb_ext *ext_of(const struct key_msghdr *mhp, int type) { return mhp->ext[type]; }

// The sockaddr of a stored index's end, as TCP's raw address makes it.
bool make_sockaddr(int af, const void *addr, uint8_t *out) {
  // The buffer must hold 28 bytes, the size of an IPv6 sockaddr. Clearing it leaves port, flow and
  // scope at zero.
  memset(out, 0, 28);
  if (af == AF_INET) {
    // Byte 0 is the sockaddr length and byte 1 the family. The IPv4 address follows the two port
    // bytes, at offset 4; the IPv6 one also follows the flow field, at offset 8.
    out[0] = 16;
    out[1] = AF_INET;
    memcpy(out + 4, addr, 4);
    return true;
  }
  if (af == AF_INET6) {
    out[0] = 28;
    out[1] = AF_INET6;
    memcpy(out + 8, addr, 16);
    return true;
  }
  return false;
}

// An SA made by GETSPI has no current lifetime until key_setsaval fills it, so this also separates
// filled SAs from bare reservations.
bool has_lifetimes(const struct secasvar *sav) { return sav->lft_c != nullptr; }

// The DELETE announced for an SA that lost against a newer one.
void announce_delete(struct secasvar *sav) {
  using namespace key_msg;
  const struct secashead *sah = sav->sah;
  reply r;
  // The count sent leaves out one reference, the store's own, which is still held at this point.
  add_header(r, SADB_DELETE, key_proto2satype(sah->saidx.proto), 0, 0, static_cast<uint16_t>(sav->refcnt - 1));
  add_address(r, SADB_EXT_ADDRESS_SRC, sah->saidx.src, 255, 255);
  add_address(r, SADB_EXT_ADDRESS_DST, sah->saidx.dst, 255, 255);
  struct sadb_sa sa = {};
  sa.sadb_sa_len = sizeof sa / 8;
  sa.sadb_sa_exttype = SADB_EXT_SA;
  sa.sadb_sa_spi = sav->spi;
  sa.sadb_sa_replay = sav->replay != nullptr ? static_cast<uint8_t>(sav->replay->wsize) : 0;
  sa.sadb_sa_state = sav->state;
  sa.sadb_sa_auth = sav->alg_auth;
  sa.sadb_sa_encrypt = sav->alg_enc;
  sa.sadb_sa_flags = sav->flags;
  memcpy(sa.sadb_sa_name, sav->name, sizeof sa.sadb_sa_name);
  r.add(&sa, sizeof sa);
  if (struct mbuf *m = r.done()) (void)key_sendup_mbuf(nullptr, m, KEY_SENDUP_REGISTERED);
}

// Picks one SA from a single state list and returns it with an extra reference, which the caller
// gives back through key_freesav. Returns null for an empty list.
struct secasvar *key_do_allocsa_policy(struct secashead *sah, uint8_t state) {
  struct secasvar *candidate = nullptr;
  for (struct secasvar *sav = sav_list::of(sah->savtree[state]).first(), *next; sav != nullptr; sav = next) {
    // Fetched early because a losing SA is moved to another list, and perhaps freed, further down.
    next = sav_list::next(sav);
    if (sav->state != state)
      key_dprintf("%s: state mismatched (TREE=%u SA=%u)\n", "key_do_allocsa_policy", state, sav->state);
    if (candidate == nullptr) {
      candidate = sav;
      continue;
    }
    if (!has_lifetimes(candidate) || !has_lifetimes(sav))
      panic("key_do_allocsa_policy: lifetime_current is NULL.");
    // The earliest addtime wins and nothing is retired. With addtimes 100 and 200 the SA from 100
    // is returned, and both stay in the store.
    if (key_preferred_oldsa != 0) {
      if (candidate->lft_c->sadb_lifetime_addtime > sav->lft_c->sadb_lifetime_addtime) candidate = sav;
      continue;
    }
    // Here the newest wins: with addtimes 100 and 200 the SA from 200 is kept and the one from 100
    // becomes the loser. On a tie the current candidate stays.
    struct secasvar *loser = sav;
    if (candidate->lft_c->sadb_lifetime_addtime < sav->lft_c->sadb_lifetime_addtime) {
      loser = candidate;
      candidate = sav;
    }
    if (loser->lft_c->sadb_lifetime_addtime != 0) {
      // The order matters: the state changes first so that the DELETE message reports DEAD, and
      // the kill comes last because it may free the SA the message is built from.
      key_sa_chgstate(loser, SADB_SASTATE_DEAD);
      announce_delete(loser);
      key_sa_kill(loser);
    }
  }
  if (candidate != nullptr) {
    candidate->refcnt++;
    if (KEY_TRACED(KEYDEBUG_REFS))
      printf("DP allocsa_policy cause refcnt++:%d SA:%p\n", candidate->refcnt, static_cast<void *>(candidate));
  }
  return candidate;
}

bool key_checkspidup(const struct secasindex *saidx, uint32_t spi) {
  if (saidx->src[1] != saidx->dst[1]) {
    key_dprintf("key_checkspidup: address family mismatched.\n");
    return false;
  }
  // Only SPIs towards this system's own addresses are checked, and the
  // address test answers no for every address.
  (void)spi;
  return false;
}

}  // namespace

extern "C" {

struct secashead *key_sah_first(void) { return sah_list::of(sahtree).first(); }
struct secashead *key_sah_next(struct secashead *sah) { return sah_list::next(sah); }

// Mode 4 wants identity, mode 2 matches a stored index against a request, and other values compare
// protocol, name and addresses alone. Two null indexes count as equal, one null as different.
bool key_cmpsaidx(const struct secasindex *a, const struct secasindex *b, int mode) {
  if (a == nullptr && b == nullptr) return true;
  if (a == nullptr || b == nullptr) return false;
  if (a->proto != b->proto) return false;
  if (!names_equal(a->name, b->name)) return false;
  if (mode == 4) {
    if (a->mode != b->mode || a->reqid != b->reqid) return false;
    // The length bytes are compared first, so the memcmp length holds for both sides.
    if (a->src[0] != b->src[0] || memcmp(a->src, b->src, a->src[0]) != 0) return false;
    if (a->dst[0] != b->dst[0] || memcmp(a->dst, b->dst, a->dst[0]) != 0) return false;
    return true;
  }
  if (mode == 2) {
    // The match is one-sided: a is the stored index and b the request. A request with reqid 0
    // accepts any reqid, and a stored mode of 0 accepts any requested mode, so swapping the
    // arguments changes the result.
    if (b->reqid != 0 && a->reqid != b->reqid) return false;
    if (a->mode != 0 && a->mode != b->mode) return false;
  }
  return key_sockaddrcmp(a->src, b->src, false) == 0 && key_sockaddrcmp(a->dst, b->dst, false) == 0;
}

// The new head is MATURE and findable at once. No search for an existing equal head is made here;
// key_getsah does that.
struct secashead *key_newsah(const struct secasindex *saidx) {
  auto *sah = static_cast<struct secashead *>(malloc(sizeof(struct secashead), M_SECA, M_NOWAIT | M_ZERO));
  if (sah == nullptr) return nullptr;
  sah->saidx = *saidx;
  sah->state = SADB_SASTATE_MATURE;
  sah_list::of(sahtree).insert_head(sah);
  return sah;
}

struct secashead *key_getsah(const struct secasindex *saidx) {
  for (struct secashead *sah = key_sah_first(); sah != nullptr; sah = key_sah_next(sah))
    if (sah->state != SADB_SASTATE_DEAD && key_cmpsaidx(&sah->saidx, saidx, 2)) return sah;
  return nullptr;
}

// Works in two passes so that it is all or nothing: a single SA still referenced leaves the head
// and its SAs untouched. A DEAD head is tried again on the next timer pass.
void key_delsah(struct secashead *sah) {
  for (auto &h : sah->savtree)
    for (struct secasvar *sav = sav_list::of(h).first(); sav != nullptr; sav = sav_list::next(sav))
      if (sav->refcnt > 0) return;
  for (auto &h : sah->savtree)
    for (struct secasvar *sav = sav_list::of(h).first(), *next; sav != nullptr; sav = next) {
      next = sav_list::next(sav);
      sav->sah = nullptr;
      key_delsav(sav);
    }
  sah_list::remove(sah);
  free(sah, M_SECA);
}

// Also moves an SA that already has an SPI, such as a GETSPI reservation hashed under 0. Unlinking
// uses the SA's own links, so it works although spi has already been overwritten.
void key_setspi(struct secasvar *sav, uint32_t spi) {
  sav->spi = spi;
  if (sav->in_spihash) spi_list::remove(sav);
  spi_list::of(spi_chain(spi)).insert_head(sav);
  sav->in_spihash = true;
}

// Searches one head for a live SA, preferring MATURE, then DYING, then LARVAL; DEAD ones are
// passed over. No reference is taken, so the pointer lasts only as long as the store keeps the SA.
struct secasvar *key_getsavbyspi(struct secashead *sah, uint32_t spi) {
  struct secasvar *best = nullptr;
  int best_at = 3;
  for (struct secasvar *sav = spi_list::of(spi_chain(spi)).first(); sav != nullptr; sav = spi_list::next(sav)) {
    if (sav->spi != spi || sav->sah != sah) continue;
    // Only ranks better than the best so far are tried, so the first SA of equal rank stays and a
    // MATURE one, rank 0, cannot be displaced.
    for (int i = 0; i < best_at; i++)
      if (sav->state == kAlive[i]) {
        best = sav;
        best_at = i;
        break;
      }
  }
  return best;
}

// Keeps sav->state and the list the SA is on in step, so states of linked SAs should change
// through here. The SA goes to the head of its new list; loops that call this must already hold
// the next pointer.
void key_sa_chgstate(struct secasvar *sav, uint8_t state) {
  if (sav == nullptr) panic("key_sa_chgstate called with sav == NULL");
  if (sav->state == state) return;
  if (sav->chain.le_prev != nullptr) sav_list::remove(sav);
  sav->state = state;
  if (sav->sah != nullptr) sav_list::of(sav->sah->savtree[state]).insert_head(sav);
  else sav->chain.le_prev = nullptr;
}

// Gives up the store's own reference. If others hold the SA, it lives on until their last
// key_freesav, so callers set it DEAD first to keep lookups from handing it out again.
void key_sa_kill(struct secasvar *sav) {
  if (sav->kc != nullptr) keychain_deref(sav->kc);
  // Cleared so that key_delsav, perhaps reached through the next call, does not drop the key chain
  // a second time.
  sav->kc = nullptr;
  key_freesav(sav);
}

uint32_t key_random(void) {
  uint32_t v;
  key_randomfill(&v, sizeof v);
  return v;
}

void key_randomfill(void *p, size_t len) {
  auto *b = static_cast<uint8_t *>(p);
  // The source may deliver fewer bytes than asked a call: ask again for
  // the rest while it delivers any.
  size_t got = 0;
  while (got < len) {
    const int n = read_random(b + got, static_cast<int>(len - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got >= len) return;
  for (size_t i = got; i < len; i += 4) {
    const uint32_t r = static_cast<uint32_t>(random());
    // The last copy may be short: with 10 bytes wanted and 4 delivered, 4 bytes go to offset 4 and
    // the final 2 to offset 8.
    memcpy(b + i, &r, len - i < 4 ? len - i : 4);
  }
  if (!prng_warned) {
    prng_warned = true;
    printf("WARNING: pseudo-random number generator used for IPsec processing\n");
  }
}

// Returns 0 for failure, so 0 is never given out as an SPI.
uint32_t key_do_getnewspi(const struct sadb_spirange *range, const struct secasindex *saidx) {
  uint32_t lo = range != nullptr ? range->sadb_spirange_min : key_spi_minval;
  uint32_t hi = range != nullptr ? range->sadb_spirange_max : key_spi_maxval;
  // An IPComp CPI has 16 bits, so both bounds are cut to 0xffff. The default range 0x100 to
  // 0x0fffffff becomes 0x100 to 0xffff.
  if (saidx->proto == 108) {
    if (lo > 0xffff) lo = 0xffff;
    if (hi > 0xffff) hi = 0xffff;
    if (lo > hi) {
      const uint32_t t = lo;
      lo = hi;
      hi = t;
    }
  }
  if (lo == hi) {
    if (key_checkspidup(saidx, lo)) {
      key_dprintf("key_do_getnewspi: SPI %u exists already.\n", lo);
      return 0;
    }
    return lo;
  }
  uint32_t spi = 0;
  int tries = 0;
  bool found = false;
  // The whole 32-bit space has 2^32 values, a count 32 bits cannot hold:
  // every random value lies in it.
  const uint32_t span = hi - lo + 1;
  while (tries < key_spi_trycnt) {
    tries++;
    // For 0x100 to 0xffff the span is 65280, and the remainder, 0 to 65279, is added to the lower
    // bound. A span of 0 stands for the full range, where the remainder would divide by zero.
    spi = lo + (span != 0 ? key_random() % span : key_random());
    if (!key_checkspidup(saidx, spi)) {
      found = true;
      break;
    }
  }
  if (!found || spi == 0) {
    key_dprintf("key_do_getnewspi: to allocate spi is failed.\n");
    return 0;
  }
  // Averages the old value with this run, in whole numbers: 1 and then 3 tries give 2. Requests
  // for a single fixed SPI return earlier and do not count.
  keystat_getspi_count = (keystat_getspi_count + static_cast<uint32_t>(tries)) / 2;
  return spi;
}

// Fills an SA from a message, dropping its earlier contents first. Failures break out of the do
// block to the single exit at the end, which releases whatever was attached so far; on error the
// SA is left empty, not restored.
int key_setsaval(struct secasvar *sav, struct mbuf *, const struct key_msghdr *mhp) {
  release_contents(sav);
  const uint8_t satype = mhp->msg->sadb_msg_satype;
  int error = 0;
  auto nomem = [&] {
    key_dprintf("key_setsaval: No more memory.\n");
    error = ENOBUFS;
  };
  auto copy_key = [&](const struct sadb_ext *ext, int len) -> struct sadb_key * {
    auto *k = static_cast<struct sadb_key *>(malloc(static_cast<size_t>(len), M_SECA, M_NOWAIT));
    if (k == nullptr) return nullptr;
    memcpy(k, ext, static_cast<size_t>(len));
    return k;
  };
  do {
    if (const struct sadb_ext *e = ext_of(mhp, SADB_EXT_SA)) {
      // The extension must be long enough before the fixed-size copy. The algorithms stored here
      // also decide below whether an empty key is acceptable, so this block has to come before the
      // keys.
      if (mhp->extlen[SADB_EXT_SA] < static_cast<int>(sizeof(struct sadb_sa))) {
        error = EINVAL;
        break;
      }
      struct sadb_sa sa;
      memcpy(&sa, e, sizeof sa);
      sav->alg_auth = sa.sadb_sa_auth;
      sav->alg_enc = sa.sadb_sa_encrypt;
      sav->flags = sa.sadb_sa_flags;
      memcpy(sav->name, sa.sadb_sa_name, sizeof sav->name - 1);
      sav->name[sizeof sav->name - 1] = '\0';
      // With NOREPLAY set the replay record stays null. A window size of 0 without that flag gives
      // a record with no bitmap.
      if ((sav->flags & SADB_SAFLAGS_NOREPLAY) == 0) {
        auto *rp = static_cast<struct secreplay *>(malloc(sizeof(struct secreplay), M_SECA, M_NOWAIT | M_ZERO));
        if (rp == nullptr) {
          nomem();
          break;
        }
        // Attached before the bitmap is allocated, so that the release on failure finds it.
        sav->replay = rp;
        rp->wsize = sa.sadb_sa_replay;
        if (rp->wsize != 0) {
          rp->bitmap = static_cast<uint8_t *>(malloc(rp->wsize, M_SECA, M_NOWAIT | M_ZERO));
          if (rp->bitmap == nullptr) {
            nomem();
            break;
          }
        }
      }
    }
    if (const struct sadb_ext *e = ext_of(mhp, SADB_EXT_KEY_AUTH)) {
      const int len = mhp->extlen[SADB_EXT_KEY_AUTH];
      if (len < static_cast<int>(sizeof(struct sadb_key))) {
        error = EINVAL;
        break;
      }
      // Only the header is present, with no key bytes. That is accepted just for the null
      // algorithm.
      const bool bare = len == static_cast<int>(sizeof(struct sadb_key));
      // A bit count beyond the key's bytes would have every reader of the
      // key (TCP, the key-chain lookup) read past it.
      if ((satype != SADB_SATYPE_AH && satype != SADB_SATYPE_ESP && satype != SADB_X_SATYPE_TCPSIGNATURE) ||
          (bare && sav->alg_auth != SADB_X_AALG_NULL) || !key_fits(e, len)) {
        key_dprintf("key_setsaval: invalid key_auth values.\n");
        error = EINVAL;
        break;
      }
      if ((sav->key_auth = copy_key(e, len)) == nullptr) {
        nomem();
        break;
      }
    }
    if (const struct sadb_ext *e = ext_of(mhp, SADB_EXT_KEY_ENCRYPT)) {
      const int len = mhp->extlen[SADB_EXT_KEY_ENCRYPT];
      if (len < static_cast<int>(sizeof(struct sadb_key))) {
        error = EINVAL;
        break;
      }
      const bool bare = len == static_cast<int>(sizeof(struct sadb_key));
      bool refuse = false;
      // ESP needs key bytes unless its cipher is the null one, IPComp may send only an empty key
      // extension, and other types may send none at all. The IPComp header is checked but not
      // stored.
      if (satype == SADB_SATYPE_ESP) refuse = bare && sav->alg_enc != SADB_EALG_NULL;
      else if (satype == SADB_X_SATYPE_IPCOMP) refuse = !bare;
      else refuse = true;
      if (refuse || !key_fits(e, len)) {
        key_dprintf("key_setsatval: invalid key_enc value.\n");
        error = EINVAL;
        break;
      }
      if (satype == SADB_SATYPE_ESP && (sav->key_enc = copy_key(e, len)) == nullptr) {
        nomem();
        break;
      }
    }
    if (satype == SADB_SATYPE_ESP) {
      sav->ivlen = 0;
      const struct esp_algorithm *algo = esp_algorithm_lookup(sav->alg_enc);
      // An unknown cipher leaves ivlen at 0 and raises no error here; key_mature refuses it later.
      if (algo != nullptr && algo->ivlen != nullptr) sav->ivlen = algo->ivlen(nullptr);
      if (sav->ivlen > 0) {
        sav->iv = static_cast<uint8_t *>(malloc(static_cast<size_t>(sav->ivlen), M_SECA, M_NOWAIT));
        if (sav->iv == nullptr) {
          sav->ivlen = 0;
          nomem();
          break;
        }
        key_randomfill(sav->iv, static_cast<size_t>(sav->ivlen));
      }
    } else if (satype != SADB_SATYPE_AH && satype != SADB_X_SATYPE_IPCOMP && satype != SADB_X_SATYPE_TCPSIGNATURE) {
      key_dprintf("key_setsaval: invalid SA type.\n");
      error = EINVAL;
      break;
    }
    // The timer measures age from created, while key_do_allocsa_policy compares the addtime set
    // below, so both get the current time.
    sav->created = time_second;
    sav->lft_c = static_cast<struct sadb_lifetime *>(malloc(sizeof(struct sadb_lifetime), M_SECA, M_NOWAIT | M_ZERO));
    if (sav->lft_c == nullptr) {
      nomem();
      break;
    }
    sav->lft_c->sadb_lifetime_len = sizeof(struct sadb_lifetime) / 8;
    sav->lft_c->sadb_lifetime_exttype = SADB_EXT_LIFETIME_CURRENT;
    sav->lft_c->sadb_lifetime_addtime = static_cast<uint64_t>(time_second);
    for (int type : {SADB_EXT_LIFETIME_HARD, SADB_EXT_LIFETIME_SOFT}) {
      const struct sadb_ext *e = ext_of(mhp, type);
      if (e == nullptr) continue;
      if (mhp->extlen[type] < static_cast<int>(sizeof(struct sadb_lifetime))) {
        error = EINVAL;
        // Leaves only the for loop. The error is still handled, because the loop is the last step
        // before the common exit.
        break;
      }
      auto *lt = static_cast<struct sadb_lifetime *>(malloc(sizeof(struct sadb_lifetime), M_SECA, M_NOWAIT));
      if (lt == nullptr) {
        nomem();
        break;
      }
      memcpy(lt, e, sizeof *lt);
      (type == SADB_EXT_LIFETIME_HARD ? sav->lft_h : sav->lft_s) = lt;
      // Lifetimes with a byte limit are refused. The copy is already attached to the SA, so the
      // release below frees it.
      if (lt->sadb_lifetime_bytes != 0) {
        error = EINVAL;
        break;
      }
    }
  } while (false);
  if (error != 0) release_contents(sav);
  return error;
}

// Creates an SA for GETSPI, with no SPI or contents yet, or for ADD, filled from the message. On
// success it is LARVAL, linked under sah and holds the store's reference. On failure the result is
// null and errp has the reason.
struct secasvar *key_newsav(struct mbuf *m, const struct key_msghdr *mhp, struct secashead *sah, int *errp) {
  const uint8_t type = mhp->msg->sadb_msg_type;
  if (type != SADB_GETSPI && type != SADB_ADD) {
    *errp = EINVAL;
    return nullptr;
  }
  struct secasvar *sav = keydb_newsecasvar();
  if (sav == nullptr) {
    key_dprintf("key_newsa: No more memory.\n");
    *errp = ENOBUFS;
    return nullptr;
  }
  // Undoes a partly built SA. It does not touch the state list, so it may be used only before the
  // SA is linked there.
  auto fail = [&](int error) -> struct secasvar * {
    if (sav->in_spihash) spi_list::remove(sav);
    release_contents(sav);
    all_list::of(satailq).remove(sav);
    free(sav, M_SECA);
    *errp = error;
    return nullptr;
  };
  if (type == SADB_GETSPI) {
    key_setspi(sav, 0);
  } else {
    if (mhp->ext[SADB_EXT_SA] == nullptr) {
      key_dprintf("key_newsa: invalid message is passed.\n");
      return fail(EINVAL);
    }
    uint32_t spi;
    // The SPI is the second 32-bit word of the SA extension, copied by offset and kept in the byte
    // order of the message.
    memcpy(&spi, reinterpret_cast<const uint8_t *>(mhp->ext[SADB_EXT_SA]) + 4, 4);
    key_setspi(sav, spi);
  }
  sav->seq = mhp->msg->sadb_msg_seq;
  if (type == SADB_ADD) {
    const int error = key_setsaval(sav, m, mhp);
    if (error != 0) return fail(error);
  }
  sav->created = time_second;
  sav->pid = mhp->msg->sadb_msg_pid;
  sav->sah = sah;
  sav->refcnt = 1;
  // Set directly, not through key_sa_chgstate, because the SA is on no state list yet and is
  // appended by hand below.
  sav->state = SADB_SASTATE_LARVAL;
  sav->keykind = static_cast<uint8_t>(mhp->msg->sadb_msg_keykind);
  auto &larval = sav_list::of(sah->savtree[SADB_SASTATE_LARVAL]);
  // Walks to the end so that LARVAL SAs stay in order of creation, unlike state changes, which
  // insert at the head.
  struct secasvar *last = larval.first();
  while (last != nullptr && sav_list::next(last) != nullptr) last = sav_list::next(last);
  if (last == nullptr) larval.insert_head(sav);
  else sav_list::insert_after(last, sav);
  *errp = 0;
  return sav;
}

// Checks that flags, algorithms and key lengths suit the protocol, then moves the SA to MATURE. On
// an error the SA keeps its state, and the caller decides its fate. The SA must already have a
// head, since the protocol is read from there.
int key_mature(struct secasvar *sav) {
  const uint16_t proto = sav->sah->saidx.proto;
  const uint32_t spi = ntohl(sav->spi);
  bool check_auth = false, check_enc = false;
  // SPIs 0 to 255 are reserved for ESP and AH. The comparison needs host order, hence the
  // conversion above.
  if ((proto == 50 || proto == 51) && spi <= 255) {
    key_dprintf("key_mature: illegal range of SPI %u.\n", spi);
    return EINVAL;
  }
  switch (proto) {
    case 50:
      if ((sav->flags & (SADB_SAFLAGS_NOREPLAY | SADB_SAFLAGS_DERIV)) ==
          (SADB_SAFLAGS_NOREPLAY | SADB_SAFLAGS_DERIV)) {
        key_dprintf("key_mature: invalid flag (derived) given to old-esp.\n");
        return EINVAL;
      }
      check_enc = true;
      // Authentication is optional for ESP: with algorithm 0 the key check below is skipped. For
      // AH it is always made.
      check_auth = sav->alg_auth != 0;
      break;
    case 51:
      if (sav->flags & SADB_SAFLAGS_DERIV) {
        key_dprintf("key_mature: invalid flag (derived) given to AH SA.\n");
        return EINVAL;
      }
      if (sav->alg_enc != 0) {
        key_dprintf("key_mature: protocol and algorithm mismated.\n");
        return EINVAL;
      }
      check_auth = true;
      break;
    case 108:
      if (sav->alg_auth != 0) {
        key_dprintf("key_mature: protocol and algorithm mismated.\n");
        return EINVAL;
      }
      // A CPI must fit in 16 bits unless RAWCPI is set: 0xffff passes and 0x10000 is refused.
      if ((sav->flags & SADB_SAFLAGS_RAWCPI) == 0 && spi > 0xffff) {
        key_dprintf("key_mature: invalid cpi for IPComp.\n");
        return EINVAL;
      }
      break;
    case 6:
      if (sav->alg_auth != SADB_AALG_TCPMD5 && sav->alg_auth != SADB_AALG_SHA1HMAC &&
          sav->alg_auth != SADB_AALG_AES_CMAC) {
        key_dprintf("key_mature: unsupported authentication algorithm %u\n", sav->alg_auth);
        return EINVAL;
      }
      if (sav->alg_enc != 0) {
        key_dprintf("%s: protocol and algorithm mismated.\n", "key_mature");
        return EINVAL;
      }
      break;
    default:
      key_dprintf("key_mature: Invalid satype.\n");
      return EPROTONOSUPPORT;
  }
  if (check_auth) {
    const struct ah_algorithm *algo = ah_algorithm_lookup(sav->alg_auth);
    if (algo == nullptr) {
      key_dprintf("key_mature: unknown authentication algorithm.\n");
      return EINVAL;
    }
    // A missing key counts as 0 bits, so it passes only for an algorithm whose minimum is 0.
    const int bits = sav->key_auth != nullptr ? sav->key_auth->sadb_key_bits : 0;
    if (bits < algo->keymin || bits > algo->keymax) {
      key_dprintf("key_mature: invalid AH key length %d (%d-%d allowed)\n", bits, algo->keymin, algo->keymax);
      return EINVAL;
    }
  }
  if (check_enc) {
    const struct esp_algorithm *algo = esp_algorithm_lookup(sav->alg_enc);
    if (algo == nullptr) {
      key_dprintf("key_mature: unknown encryption algorithm.\n");
      return EINVAL;
    }
    const int bits = sav->key_enc != nullptr ? sav->key_enc->sadb_key_bits : 0;
    if (bits < algo->keymin || bits > algo->keymax) {
      key_dprintf("key_mature: invalid ESP key length %d (%d-%d allowed)\n", bits, algo->keymin, algo->keymax);
      return EINVAL;
    }
  }
  key_sa_chgstate(sav, SADB_SASTATE_MATURE);
  return 0;
}

// Finds the SA for a packet by SPI, protocol, family, destination and name, and returns it with a
// reference the caller must release. Of src only null is checked; its address takes no part in the
// match.
struct secasvar *key_allocsa(int af, const void *src, const void *dst, int proto, uint32_t spi,
                             const char *rtb_name) {
  if (src == nullptr || dst == nullptr) panic("key_allocsa: NULL pointer is passed.");
  const uint8_t *order = valid_order();
  int best_at = 2;
  struct secasvar *match = nullptr;
  uint8_t want[28];
  for (struct secasvar *sav = spi_list::of(spi_chain(spi)).first(); sav != nullptr; sav = spi_list::next(sav)) {
    // SAs of different SPIs share a chain, so the full value is compared. One without a head has
    // no index to match.
    if (sav->spi != spi || sav->sah == nullptr) continue;
    const struct secasindex &idx = sav->sah->saidx;
    if (idx.proto != proto || idx.src[1] != af || idx.dst[1] != af) continue;
    int at = 0;
    while (at < best_at && order[at] != sav->state) at++;
    // Only a strictly better state goes on, so the first match of equal rank is kept. With the
    // default order a DYING SA, rank 0, replaces a MATURE one, rank 1, but not the reverse.
    if (at >= best_at) continue;
    if (!make_sockaddr(af, dst, want)) {
      key_dprintf("key_allocsa: unknown address family=%d.\n", af);
      continue;
    }
    if (key_sockaddrcmp(idx.dst, want, false) != 0) continue;
    if (!names_equal(sav->name, rtb_name)) continue;
    match = sav;
    best_at = at;
  }
  if (match != nullptr) {
    match->refcnt++;
    if (KEY_TRACED(KEYDEBUG_REFS)) printf("DP allocsa cause refcnt++:%d SA:%p\n", match->refcnt, static_cast<void *>(match));
  }
  return match;
}

// Chooses an SA for outgoing policy use, with a reference for the caller. The first live head that
// matches decides: if it has no SA in either state the result is null, and later heads are not
// searched.
struct secasvar *key_allocsa_policy(const struct secasindex *saidx) {
  const uint8_t *order = valid_order();
  for (struct secashead *sah = key_sah_first(); sah != nullptr; sah = key_sah_next(sah)) {
    if (sah->state == SADB_SASTATE_DEAD || !key_cmpsaidx(&sah->saidx, saidx, 2)) continue;
    for (int i = 0; i < 2; i++)
      if (struct secasvar *sav = key_do_allocsa_policy(sah, order[i])) return sav;
    return nullptr;
  }
  return nullptr;
}

// Renews the request's SA, asking for a new one when none is usable. Returns 0 with isr->sav set,
// the error of key_acquire, or ENOENT when the acquire went through but there is no SA to use yet.
int key_checkrequest(struct ipsecrequest *isr, const struct secasindex *saidx) {
  if (isr == nullptr || saidx == nullptr) panic("key_checkrequest: NULL pointer is passed.");
  if (saidx->mode != IPSEC_MODE_TRANSPORT && saidx->mode != IPSEC_MODE_TUNNEL)
    panic("key_checkrequest: Invalid policy defined.");
  // The request owns the reference in isr->sav, so the old one is dropped before the field is
  // overwritten on the next line.
  if (isr->sav != nullptr) key_freesav(static_cast<struct secasvar *>(isr->sav));
  isr->sav = key_allocsa_policy(saidx);
  if (isr->sav != nullptr) return 0;
  const int error = key_acquire(saidx, isr->sp);
  if (error != 0) {
    key_dprintf("key_checkrequest: error %d returned from key_acquire.\n", error);
    return error;
  }
  return ENOENT;
}

// For callers that already hold a valid reference. A count of 0 means the SA is on its way out and
// must not be revived.
struct secasvar *key_dupsav(struct secasvar *sav) {
  if (sav == nullptr) panic("key_dupsav: NULL pointer is passed.");
  if (sav->refcnt == 0) panic("key_dupsav: invalid refcnt on sav.");
  sav->refcnt++;
  if (KEY_TRACED(KEYDEBUG_REFS)) printf("DP dupsav cause refcnt++:%d SA:%p\n", sav->refcnt, static_cast<void *>(sav));
  return sav;
}

// Pairs with key_allocsa, key_allocsa_policy and key_dupsav. The last release deletes the SA, so
// the pointer must not be used afterwards.
void key_freesav(struct secasvar *sav) {
  if (sav == nullptr) panic("key_freesav: NULL pointer is passed.");
  --sav->refcnt;
  if (KEY_TRACED(KEYDEBUG_REFS))
    printf("DP freesav cause refcnt--:%d SA:%p SPI %u\n", sav->refcnt, static_cast<void *>(sav), ntohl(sav->spi));
  if (sav->refcnt <= 0) key_delsav(sav);
}

void key_sa_recordxfer(struct secasvar *sav, struct mbuf *m) {
  if (sav == nullptr) panic("key_sa_recordxfer called with sav == NULL");
  if (m == nullptr) panic("key_sa_recordxfer called with m == NULL");
  // An SA without a current lifetime, such as one from GETSPI, is not accounted.
  if (sav->lft_c == nullptr) return;
  sav->lft_c->sadb_lifetime_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
  sav->lft_c->sadb_lifetime_allocations++;
  // More than a statistic: a usetime of 0 tells the timer that the SA was never used, and decides
  // whether it dies or only becomes DYING at its soft limit.
  sav->lft_c->sadb_lifetime_usetime = static_cast<uint64_t>(time_second);
}

void key_sa_stir_iv(struct secasvar *sav) {
  if (sav == nullptr || sav->iv == nullptr) panic("key_sa_stir_iv called with sav == NULL");
  key_randomfill(sav->iv, static_cast<size_t>(sav->ivlen));
}

int key_checktunnelsanity(struct secasvar *sav, unsigned, void *, void *) {
  if (sav->sah == nullptr) panic("sav->sah == NULL at key_checktunnelsanity");
  return 1;
}

// Ages the SAs of each head, state by state. MATURE comes before DYING, so an SA past both limits
// can pass through both steps in one call.
void key_sad_timehandler(int64_t now) {
  auto elapsed_over = [now](const struct secasvar *sav, uint64_t limit) {
    // A clock set back counts as no time passed.
    int32_t d = static_cast<int32_t>(now - sav->created);
    if (d < 0) d = 0;
    return static_cast<uint64_t>(d) > limit;
  };
  for (struct secashead *sah = key_sah_first(), *nexth; sah != nullptr; sah = nexth) {
    // Fetched first because key_delsah may free this head.
    nexth = key_sah_next(sah);
    if (sah->state == SADB_SASTATE_DEAD) {
      key_delsah(sah);
      continue;
    }
    for (struct secasvar *sav = sav_list::of(sah->savtree[SADB_SASTATE_LARVAL]).first(), *next; sav != nullptr;
         sav = next) {
      next = sav_list::next(sav);
      if (now - sav->created <= key_larval_lifetime) continue;
      key_sa_chgstate(sav, SADB_SASTATE_DEAD);
      key_sa_kill(sav);
    }
    for (struct secasvar *sav = sav_list::of(sah->savtree[SADB_SASTATE_MATURE]).first(), *next; sav != nullptr;
         sav = next) {
      next = sav_list::next(sav);
      if (sav->lft_s == nullptr) continue;
      if (sav->lft_c == nullptr) {
        key_dprintf("key_timehandler: There is no CURRENT time, why?\n");
        continue;
      }
      // A limit of 0 means none. The age must exceed the limit: with a soft limit of 80, an SA
      // aged 80 stays and one aged 81 is handled.
      if (sav->lft_s->sadb_lifetime_addtime == 0 || !elapsed_over(sav, sav->lft_s->sadb_lifetime_addtime)) continue;
      // An SA that was never used is dropped at its soft limit without an expire call. A used one
      // stays available as DYING, and key_expire is called for it.
      if (sav->lft_c->sadb_lifetime_usetime == 0) {
        key_sa_chgstate(sav, SADB_SASTATE_DEAD);
        key_sa_kill(sav);
      } else {
        key_sa_chgstate(sav, SADB_SASTATE_DYING);
        key_expire(sav);
      }
    }
    for (struct secasvar *sav = sav_list::of(sah->savtree[SADB_SASTATE_DYING]).first(), *next; sav != nullptr;
         sav = next) {
      next = sav_list::next(sav);
      if (sav->lft_h == nullptr) continue;
      if (sav->lft_c == nullptr) {
        key_dprintf("key_timehandler: There is no CURRENT time, why?\n");
        continue;
      }
      // The hard limit ends the SA. With soft 80 and hard 100, a used SA is DYING from age 81 and
      // killed at 101, though holders of a reference keep the record until they release it.
      if (sav->lft_h->sadb_lifetime_addtime == 0 || !elapsed_over(sav, sav->lft_h->sadb_lifetime_addtime)) continue;
      key_sa_chgstate(sav, SADB_SASTATE_DEAD);
      key_sa_kill(sav);
    }
    for (struct secasvar *sav = sav_list::of(sah->savtree[SADB_SASTATE_DEAD]).first(); sav != nullptr;
         sav = sav_list::next(sav))
      if (sav->state != SADB_SASTATE_DEAD)
        key_dprintf("key_timehandler: invalid sav->state (queue: %u SA: %u): kill it anyway\n", SADB_SASTATE_DEAD,
                    sav->state);
  }
}

}  // extern "C"
