// The keyed digests of AH, ESP and TCP. The hashes and the AES block come
// from libcrypto; the constructions around them (HMAC, the keyed-hash form,
// AES-XCBC-MAC, AES-CMAC) and the table are ours. Each computation gets a
// context of its own from kernel memory, and `result` wipes it before it
// goes back, since every context holds key-derived state.

#include "netkey/ah_core.h"

#include "netkey/ipsec.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/md5.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// libcrypto's primitives, declared here because its headers would bring
// the host C library's declarations into kernel code. The contexts are
// opaque areas of at least the library's sizes.
extern "C" {
// These hash calls return 1 for success, and the constructions below ignore that result; `init`
// must precede `update`, and `final` ends the context until the next `init`.
int SHA1_Init(void *c);
int SHA1_Update(void *c, const void *data, size_t len);
int SHA1_Final(unsigned char *md, void *c);
int SHA256_Init(void *c);
int SHA256_Update(void *c, const void *data, size_t len);
int SHA256_Final(unsigned char *md, void *c);
int SHA384_Init(void *c);
int SHA384_Update(void *c, const void *data, size_t len);
int SHA384_Final(unsigned char *md, void *c);
int SHA512_Init(void *c);
int SHA512_Update(void *c, const void *data, size_t len);
int SHA512_Final(unsigned char *md, void *c);
int RIPEMD160_Init(void *c);
int RIPEMD160_Update(void *c, const void *data, size_t len);
int RIPEMD160_Final(unsigned char *md, void *c);
// Unlike the hash calls above, this returns 0 for success, so the callers test for a nonzero
// result.
int AES_set_encrypt_key(const unsigned char *user_key, int bits, void *key);
// One block of 16 bytes; `in` and `out` may be the same buffer, which the chaining steps below
// rely on.
void AES_encrypt(const unsigned char *in, unsigned char *out, const void *key);
// Used in place of memset for key material, because a memset of a buffer that is not read again
// may be dropped by the compiler.
void OPENSSL_cleanse(void *ptr, size_t len);
}

namespace {

constexpr size_t kPad = 64;        // the HMAC pad of every row, SHA-384 and SHA-512 included
// If a hash with a larger context is added, this must grow with it: the library writes its whole
// context into areas of this size.
constexpr size_t kHashCtx = 224;   // SHA512_CTX, the largest, is 216 bytes
constexpr size_t kAesKey = 248;    // AES_KEY is 244 bytes
constexpr size_t kAes = 16;
// Beyond this the pad length `120 - k` in keyed_init would wrap around as an unsigned number.
constexpr size_t kKeyedMax = 120;  // the keyed rows' pad needs k <= 120
constexpr uint8_t kProtoAh = 51;

// `len` is the digest size in bytes. The rows pass one of these descriptors to the shared HMAC and
// keyed-hash code, which touches the context only through the three pointers.
struct hash_fn {
  size_t len;
  int (*init)(void *);
  int (*update)(void *, const void *, size_t);
  int (*final)(unsigned char *, void *);
};

constexpr hash_fn kMd5 = {16, MD5_Init, MD5_Update, MD5_Final};
constexpr hash_fn kSha1 = {20, SHA1_Init, SHA1_Update, SHA1_Final};
constexpr hash_fn kSha256 = {32, SHA256_Init, SHA256_Update, SHA256_Final};
constexpr hash_fn kSha384 = {48, SHA384_Init, SHA384_Update, SHA384_Final};
constexpr hash_fn kSha512 = {64, SHA512_Init, SHA512_Update, SHA512_Final};
constexpr hash_fn kRmd160 = {20, RIPEMD160_Init, RIPEMD160_Update, RIPEMD160_Final};

struct hmac_ctx {
  // Holds the running inner hash; hmac_result reuses the same area for the outer hash once the
  // inner digest has been taken out.
  alignas(8) uint8_t h[kHashCtx];
  // The key already XORed with 0x5c, kept from init so that result does not need the key again.
  uint8_t opad[kPad];
};

struct keyed_ctx {
  alignas(8) uint8_t h[kHashCtx];
};

struct xcbc_ctx {
  // The expanded schedule of K1, not of the SA's key, whose own schedule is wiped at the end of
  // init.
  alignas(8) uint8_t k1s[kAesKey];
  // The chaining value. It must start as zeros, which the M_ZERO allocation provides.
  uint8_t e[kAes];
  // The pending block, of which the first `n` bytes are valid.
  uint8_t b[kAes];
  uint8_t k2[kAes];
  uint8_t k3[kAes];
  // Ranges from 0 to 16 inclusive. 16 means a complete block that is held back because it may turn
  // out to be the last one.
  size_t n;
};

struct cmac_ctx {
  alignas(8) uint8_t ks[kAesKey];
  // The chaining value, zeroed by cmac_start and not just by the allocation, because init may run
  // two MACs in one context.
  uint8_t y[kAes];
  uint8_t m[kAes];
  uint8_t k1[kAes];
  uint8_t k2[kAes];
  // Bytes pending in `m`, 0 to 16, with 16 held back as in the XCBC context.
  size_t n;
};

// Bits are rounded down to whole bytes, so 135 bits count as 16 bytes. A null key has length 0
// whatever `bits` says.
size_t key_bytes(const struct ah_key &k) { return k.key == nullptr ? 0 : k.bits / 8; }

// The SA's key, unless the caller lent one.
void take_key(struct ah_digest_state *st, const struct ipsec_sa *sav) {
  st->sav = sav;
  // A non-null `st->key.key` counts as lent, so the caller must zero the state before the first
  // init; leftover stack bytes there would be used as a key pointer.
  if (st->key.key == nullptr && sav != nullptr) st->key = ah_sa_key(sav);
}

template <typename T>
T *ctx_alloc(struct ah_digest_state *st, const struct ipsec_sa *sav) {
  // Calling this again after an init that already did so changes nothing: a key found earlier now
  // looks like a lent one.
  take_key(st, sav);
  // M_NOWAIT means the allocation can fail, and the inits turn the null into ENOBUFS. M_ZERO
  // matters too, since the XCBC context takes its zero chaining value and empty pending count from
  // it.
  st->ctx = malloc(sizeof(T), M_TEMP, M_NOWAIT | M_ZERO);
  return static_cast<T *>(st->ctx);
}

// `size` must be the full size of the context type that init allocated, or key-derived bytes go
// back to the allocator unwiped.
void ctx_release(struct ah_digest_state *st, size_t size) {
  OPENSSL_cleanse(st->ctx, size);
  free(st->ctx, M_TEMP);
  st->ctx = nullptr;
  // Forgetting the key lets the same state be used for another init, which then takes the new SA's
  // key instead of treating the old one as lent.
  st->key = {};
}

template <typename T>
T *ctx_of(struct ah_digest_state *st, const char *fn) {
  // Catches a loop or result call before a successful init, or after result has released the
  // context. The type is not checked, so the three calls of a computation must come from the same
  // algorithm.
  if (st == nullptr || st->ctx == nullptr) panic("%s: what?", fn);
  return static_cast<T *>(st->ctx);
}

// HMAC (RFC 2104) over 64-byte pads.
int hmac_init(struct ah_digest_state *st, const struct ipsec_sa *sav, const hash_fn &h, const char *fn) {
  if (st == nullptr) panic("%s: what?", fn);
  auto *c = ctx_alloc<hmac_ctx>(st, sav);
  if (c == nullptr) return ENOBUFS;
  const struct ah_key &key = st->key;
  size_t klen = key_bytes(key);
  uint8_t k[kPad] = {};
  // A key longer than the pad is replaced by its digest, at most 64 bytes, so it fits `k`. The
  // longest key the HMAC rows of the table admit is 512 bits, exactly 64 bytes, and is used as it
  // is.
  if (klen > kPad) {
    h.init(c->h);
    h.update(c->h, key.key, klen);
    h.final(k, c->h);
  } else if (klen > 0) {
    memcpy(k, key.key, klen);
  }
  // Bytes of `k` beyond the key are zero, so there the pads are plain 0x36 and 0x5c.
  uint8_t ipad[kPad];
  for (size_t i = 0; i < kPad; i++) {
    ipad[i] = k[i] ^ 0x36;
    c->opad[i] = k[i] ^ 0x5c;
  }
  // Restarts the context, which may just have served to hash a long key. From here on it holds the
  // inner hash, with the ipad block already absorbed.
  h.init(c->h);
  h.update(c->h, ipad, kPad);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  return 0;
}

void hmac_loop(struct ah_digest_state *st, const uint8_t *p, size_t len, const hash_fn &h, const char *fn) {
  h.update(ctx_of<hmac_ctx>(st, fn)->h, p, len);
}

void hmac_result(struct ah_digest_state *st, uint8_t *out, size_t len, const hash_fn &h, const char *fn) {
  auto *c = ctx_of<hmac_ctx>(st, fn);
  // Sized for SHA-512, the longest digest among the HMAC rows; shorter ones fill only the first
  // `h.len` bytes.
  uint8_t inner[64], mac[64];
  h.final(inner, c->h);
  // The inner digest is out of the context by now, so the area can be restarted for H(opad,
  // inner).
  h.init(c->h);
  h.update(c->h, c->opad, kPad);
  h.update(c->h, inner, h.len);
  h.final(mac, c->h);
  // Copies the smaller of the caller's room and the digest. With len = 64 and SHA-1, 20 bytes are
  // written and the rest of `out` stays untouched.
  memcpy(out, mac, len < h.len ? len : h.len);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(mac, sizeof mac);
  ctx_release(st, sizeof *c);
}

// Keyed hashes: H(K, pad, data, K), the pad filling K to a 64-byte
// boundary with 0x80, zeros and the key's bit length.
int keyed_init(struct ah_digest_state *st, const struct ipsec_sa *sav, const hash_fn &h, const char *fn) {
  if (st == nullptr) panic("%s: what?", fn);
  // The key is fetched before the allocation so that its length can be refused without a context
  // to give back.
  take_key(st, sav);
  size_t k = key_bytes(st->key);
  if (k > kKeyedMax) {
    ipseclog(LOG_ERR, "%s: key of %zu bytes is longer than %zu\n", fn, k, kKeyedMax);
    // Leaves no stale pointer behind: a loop or result call after this failure panics in ctx_of.
    st->ctx = nullptr;
    return EINVAL;
  }
  auto *c = ctx_alloc<keyed_ctx>(st, sav);
  if (c == nullptr) return ENOBUFS;
  h.init(c->h);
  if (k > 0) h.update(c->h, st->key.key, k);
  // Chosen so that key, pad and the 8 length bytes end on a block boundary. A 16-byte key gets 40
  // pad bytes, 16 + 40 + 8 = 64. A 56-byte key no longer fits one block with its length and gets
  // 64, 56 + 64 + 8 = 128.
  size_t padlen = k <= 55 ? 56 - k : 120 - k;
  static const uint8_t zeros[32] = {};
  const uint8_t first = 0x80;
  h.update(c->h, &first, 1);
  // A 120-byte key leaves no room: the 0x80 byte alone.
  for (size_t left = padlen > 0 ? padlen - 1 : 0; left > 0;) {
    // The zeros go in pieces of at most 32 bytes; the 39 that follow the 0x80 for a 16-byte key
    // are fed as 32 and then 7.
    size_t n = left < sizeof zeros ? left : sizeof zeros;
    h.update(c->h, zeros, n);
    left -= n;
  }
  uint64_t bits = static_cast<uint64_t>(k) * 8;
  uint8_t le[8];
  // Least significant byte first, for MD5 and SHA-1 alike: a 16-byte key has 128 bits and gives 80
  // 00 00 00 00 00 00 00.
  for (int i = 0; i < 8; i++) le[i] = static_cast<uint8_t>(bits >> (8 * i));
  h.update(c->h, le, sizeof le);
  return 0;
}

void keyed_loop(struct ah_digest_state *st, const uint8_t *p, size_t len, const hash_fn &h, const char *fn) {
  h.update(ctx_of<keyed_ctx>(st, fn)->h, p, len);
}

void keyed_result(struct ah_digest_state *st, uint8_t *out, size_t len, const hash_fn &h, const char *fn) {
  auto *c = ctx_of<keyed_ctx>(st, fn);
  size_t k = key_bytes(st->key);
  // The key is read a second time here, so the SA's or the lent key must still be in place and
  // unchanged since init. This is also why ctx_release clears `st->key` only afterwards.
  if (k > 0) h.update(c->h, st->key.key, k);
  // Enough for MD5 and SHA-1, the two hashes this form is instantiated with; a keyed row with a
  // longer digest would need a larger buffer.
  uint8_t d[20];
  h.final(d, c->h);
  memcpy(out, d, len < h.len ? len : h.len);
  OPENSSL_cleanse(d, sizeof d);
  ctx_release(st, sizeof *c);
}

void xor_block(uint8_t *dst, const uint8_t *a) {
  for (size_t i = 0; i < kAes; i++) dst[i] ^= a[i];
}

// E = AES_K1(block XOR E)
void xcbc_step(xcbc_ctx *c, const uint8_t *block) {
  // The block is folded into the chaining value, which is then encrypted in place, so `block`
  // itself is not modified.
  xor_block(c->e, block);
  AES_encrypt(c->e, c->e, c->k1s);
}

void cmac_step(cmac_ctx *c, const uint8_t *block) {
  xor_block(c->y, block);
  AES_encrypt(c->y, c->y, c->ks);
}

// Doubles a 128-bit big-endian number: shift left by one bit and, if a bit fell out at the top,
// XOR 0x87 into the last byte. For 80 00 ... 01 the shift ends in 02 and the result in 85. `in`
// and `out` must be different buffers, as in[0] is tested after out[0] is written.
void cmac_subkey(const uint8_t in[kAes], uint8_t out[kAes]) {
  for (size_t i = 0; i < kAes; i++) out[i] = static_cast<uint8_t>(in[i] << 1 | (i + 1 < kAes ? in[i + 1] >> 7 : 0));
  if (in[0] & 0x80) out[kAes - 1] ^= 0x87;
}

// Y = 0, nothing pending, K1 and K2 from AES_K(0).
int cmac_start(cmac_ctx *c, const uint8_t key[kAes]) {
  if (AES_set_encrypt_key(key, 128, c->ks) != 0) return -1;
  // Chaining value and count are reset explicitly because ah_aes_cmac_init calls this a second
  // time on a context that has already produced a MAC.
  memset(c->y, 0, kAes);
  c->n = 0;
  // The encrypted zero block is as sensitive as the subkeys derived from it, hence the wipe below.
  uint8_t l[kAes] = {};
  AES_encrypt(l, l, c->ks);
  cmac_subkey(l, c->k1);
  cmac_subkey(c->k1, c->k2);
  OPENSSL_cleanse(l, sizeof l);
  return 0;
}

void cmac_feed(cmac_ctx *c, const uint8_t *p, size_t len) {
  // The pending block is chained only once more bytes follow it.
  while (c->n + len > kAes) {
    // With nothing pending, whole blocks are chained straight from the input without a copy.
    // Starting empty, 40 bytes take two such steps and leave 8 pending; 32 bytes take one and
    // leave a full block pending.
    if (c->n == 0 && len > kAes) {
      cmac_step(c, p);
      p += kAes;
      len -= kAes;
      continue;
    }
    // Is 0 when a full block was pending: nothing is copied, the held block is chained, and `p`
    // stays where it is.
    size_t take = kAes - c->n;
    memcpy(c->m + c->n, p, take);
    cmac_step(c, c->m);
    c->n = 0;
    p += take;
    len -= take;
  }
  // At most 16 bytes are pending after this, because the loop ends only when `n + len` fits one
  // block.
  memcpy(c->m + c->n, p, len);
  c->n += len;
}

void cmac_finish(cmac_ctx *c, uint8_t out[kAes]) {
  // A complete last block is masked with K1, a short one is padded with 0x80 and zeros and masked
  // with K2. An empty message takes the second branch with n = 0, so its single block is 80 00 ...
  // 00.
  if (c->n == kAes) {
    xor_block(c->m, c->k1);
  } else {
    memset(c->m + c->n, 0, kAes - c->n);
    c->m[c->n] = 0x80;
    xor_block(c->m, c->k2);
  }
  cmac_step(c, c->m);
  memcpy(out, c->y, kAes);
}

// Reads each word in the machine's own order and writes it most significant byte first. `len` must
// be a multiple of 4; the memcpy avoids any alignment demand on `state`.
void put_be_words(uint8_t *out, const uint8_t *state, size_t len) {
  for (size_t i = 0; i < len; i += 4) {
    uint32_t w;
    memcpy(&w, state + i, 4);
    out[i] = static_cast<uint8_t>(w >> 24);
    out[i + 1] = static_cast<uint8_t>(w >> 16);
    out[i + 2] = static_cast<uint8_t>(w >> 8);
    out[i + 3] = static_cast<uint8_t>(w);
  }
}

}  // namespace

extern "C" {

// The order of the rows is tied to the indices in ah_algorithm_lookup, not to the algorithm
// numbers, so a row may only be inserted or moved together with the indices there. Key limits are
// in bits.
const struct ah_algorithm ah_algorithms[11] = {
    {ah_sumsiz_1216, ah_common_mature, 128, 128, "hmac-md5", ah_hmac_md5_init, ah_hmac_md5_loop,
     ah_hmac_md5_result},
    {ah_sumsiz_1216, ah_common_mature, 160, 160, "hmac-sha1", ah_hmac_sha1_init, ah_hmac_sha1_loop,
     ah_hmac_sha1_result},
    {ah_sumsiz_1216, ah_keyed_md5_mature, 128, 128, "keyed-md5", ah_keyed_md5_init, ah_keyed_md5_loop,
     ah_keyed_md5_result},
    {ah_sumsiz_1216, ah_common_mature, 160, 160, "keyed-sha1", ah_keyed_sha1_init, ah_keyed_sha1_loop,
     ah_keyed_sha1_result},
    {ah_sumsiz_zero, ah_none_mature, 0, 2048, "none", ah_none_init, ah_none_loop, ah_none_result},
    {ah_sumsiz_1216, ah_common_mature, 256, 256, "hmac-sha2-256", ah_hmac_sha2_256_init, ah_hmac_sha2_256_loop,
     ah_hmac_sha2_256_result},
    {ah_sumsiz_1216, ah_common_mature, 384, 384, "hmac-sha2-384", ah_hmac_sha2_384_init, ah_hmac_sha2_384_loop,
     ah_hmac_sha2_384_result},
    {ah_sumsiz_1216, ah_common_mature, 512, 512, "hmac-sha2-512", ah_hmac_sha2_512_init, ah_hmac_sha2_512_loop,
     ah_hmac_sha2_512_result},
    {ah_sumsiz_1216, ah_common_mature, 160, 160, "hmac-ripemd160", ah_hmac_ripemd160_init, ah_hmac_ripemd160_loop,
     ah_hmac_ripemd160_result},
    {ah_sumsiz_1216, ah_common_mature, 128, 128, "aes-xcbc-mac", ah_aes_xcbc_mac_init, ah_aes_xcbc_mac_loop,
     ah_aes_xcbc_mac_result},
    {ah_sumsiz_1216, ah_none_mature, 1, 80, "TCP-MD5", ah_none_init, ah_none_loop, ah_none_result},
};

const struct ah_algorithm *ah_algorithm_lookup(int alg) {
  switch (alg) {
    case SADB_AALG_MD5HMAC: return &ah_algorithms[0];
    case SADB_AALG_SHA1HMAC: return &ah_algorithms[1];
    case SADB_X_AALG_MD5: return &ah_algorithms[2];
    case SADB_X_AALG_SHA: return &ah_algorithms[3];
    case SADB_X_AALG_NULL: return &ah_algorithms[4];
    case SADB_AALG_SHA2_256: return &ah_algorithms[5];
    case SADB_AALG_SHA2_384: return &ah_algorithms[6];
    case SADB_AALG_SHA2_512: return &ah_algorithms[7];
    case SADB_AALG_RIPEMD160HMAC: return &ah_algorithms[8];
    // SADB_AALG_AES_CMAC has the same value 9, so a lookup with it yields this XCBC row. AES-CMAC
    // has no row and is reached only through its own functions.
    case SADB_AALG_AES_XCBC_MAC: return &ah_algorithms[9];
    case SADB_AALG_TCPMD5: return &ah_algorithms[10];
    default: return nullptr;
  }
}

// The ICV length in bytes, independent of the digest: a 64-byte SHA-512 result is cut to 12 as
// well. With the 12 fixed bytes this makes a 24-byte AH header.
int ah_sumsiz_1216(const struct ipsec_sa *) { return 12; }
int ah_sumsiz_zero(const struct ipsec_sa *) { return 0; }

struct ah_key ah_sa_key(const struct ipsec_sa *sav) {
  if (sav == nullptr || !sav->sa_has_auth) return {0, 0, nullptr};
  // The key is lent by pointer, so the SA must outlive every use of the result.
  return {sav->sa_auth.word, sav->sa_auth.bits, sav->sa_auth.key};
}

int ah_common_mature(const struct ipsec_sa *sav) {
  const struct ah_key k = ah_sa_key(sav);
  const struct ah_key *key = k.key != nullptr ? &k : nullptr;
  if (key == nullptr) {
    ipseclog(LOG_ERR, "ah_common_mature: no key is given.\n");
    return 1;
  }
  const struct ah_algorithm *algo = ah_algorithm_lookup(key->alg);
  if (algo == nullptr) {
    ipseclog(LOG_ERR, "ah_common_mature: unsupported algorithm.\n");
    return 1;
  }
  // In the rows that use this check keymin equals keymax, so the length must match exactly:
  // hmac-md5 takes 128 bits and refuses both 120 and 136.
  if (key->bits < algo->keymin || key->bits > algo->keymax) {
    ipseclog(LOG_ERR, "ah_common_mature: invalid key length %d for %s.\n", key->bits, algo->name);
    return 1;
  }
  return 0;
}

int ah_keyed_md5_mature(const struct ipsec_sa *) { return 0; }

// Refuses the rows without a digest of their own for AH, where they would authenticate nothing;
// other protocols may use them. `sav` is dereferenced directly and must not be null.
int ah_none_mature(const struct ipsec_sa *sav) {
  if (sav->sa_proto == kProtoAh) {
    ipseclog(LOG_ERR, "ah_none_mature: protocol and algorithm mismatch.\n");
    return 1;
  }
  return 0;
}

// Generates the init, loop and result functions that the table and header name, each binding one
// hash descriptor to the shared HMAC code. `__func__` expands inside the generated function, so a
// panic names the algorithm concerned.
#define HMAC_ROW(n, h)                                                                                     \
  int ah_##n##_init(struct ah_digest_state *st, const struct ipsec_sa *sav) {                          \
    return hmac_init(st, sav, h, __func__);                                                              \
  }                                                                                                      \
  void ah_##n##_loop(struct ah_digest_state *st, const uint8_t *p, size_t len) {                         \
    hmac_loop(st, p, len, h, __func__);                                                                  \
  }                                                                                                      \
  void ah_##n##_result(struct ah_digest_state *st, uint8_t *out, size_t len) {                           \
    hmac_result(st, out, len, h, __func__);                                                              \
  }
HMAC_ROW(hmac_md5, kMd5)
HMAC_ROW(hmac_sha1, kSha1)
HMAC_ROW(hmac_sha2_256, kSha256)
HMAC_ROW(hmac_sha2_384, kSha384)
HMAC_ROW(hmac_sha2_512, kSha512)
HMAC_ROW(hmac_ripemd160, kRmd160)
#undef HMAC_ROW

#define KEYED_ROW(n, h)                                                                                    \
  int ah_##n##_init(struct ah_digest_state *st, const struct ipsec_sa *sav) {                          \
    return keyed_init(st, sav, h, __func__);                                                             \
  }                                                                                                      \
  void ah_##n##_loop(struct ah_digest_state *st, const uint8_t *p, size_t len) {                         \
    keyed_loop(st, p, len, h, __func__);                                                                 \
  }                                                                                                      \
  void ah_##n##_result(struct ah_digest_state *st, uint8_t *out, size_t len) {                           \
    keyed_result(st, out, len, h, __func__);                                                             \
  }
KEYED_ROW(keyed_md5, kMd5)
KEYED_ROW(keyed_sha1, kSha1)
#undef KEYED_ROW

int ah_none_init(struct ah_digest_state *st, const struct ipsec_sa *sav) {
  if (st == nullptr) panic("ah_none_init: what?");
  take_key(st, sav);
  // No context is needed, so a null `ctx` is normal here and the loop and result functions below
  // test only `st`.
  st->ctx = nullptr;
  return 0;
}

void ah_none_loop(struct ah_digest_state *st, const uint8_t *, size_t) {
  if (st == nullptr) panic("ah_none_loop: what?");
}
// Writes nothing to the output. For the "none" row this agrees with ah_sumsiz_zero, which makes a
// caller copy zero bytes.
void ah_none_result(struct ah_digest_state *st, uint8_t *, size_t) {
  if (st == nullptr) panic("ah_none_result: what?");
}

// AES-XCBC-MAC (RFC 3566): K1 keys the chain, K2 or K3 marks the last block.
int ah_aes_xcbc_mac_init(struct ah_digest_state *st, const struct ipsec_sa *sav) {
  if (st == nullptr) panic("ah_aes_xcbc_mac_init: what?");
  take_key(st, sav);
  if (key_bytes(st->key) < kAes) {
    // A shorter key would be read past its record.
    st->ctx = nullptr;
    return -1;
  }
  auto *c = ctx_alloc<xcbc_ctx>(st, sav);
  if (c == nullptr) return ENOBUFS;
  alignas(8) uint8_t ks[kAesKey];
  // Only the first 16 bytes of the key are used, even if the record is longer. This schedule just
  // derives K1, K2 and K3 by encrypting blocks of 01, 02 and 03 bytes.
  if (AES_set_encrypt_key(st->key.key, 128, ks) != 0) {
    ctx_release(st, sizeof *c);
    return -1;
  }
  uint8_t k1[kAes];
  memset(k1, 0x01, kAes);
  AES_encrypt(k1, k1, ks);
  memset(c->k2, 0x02, kAes);
  AES_encrypt(c->k2, c->k2, ks);
  memset(c->k3, 0x03, kAes);
  AES_encrypt(c->k3, c->k3, ks);
  OPENSSL_cleanse(ks, sizeof ks);
  // K1 becomes the key of the chain; K2 and K3 stay plain blocks because they are only XORed in.
  int error = AES_set_encrypt_key(k1, 128, c->k1s);
  OPENSSL_cleanse(k1, sizeof k1);
  if (error != 0) {
    ctx_release(st, sizeof *c);
    return -1;
  }
  return 0;
}

void ah_aes_xcbc_mac_loop(struct ah_digest_state *st, const uint8_t *p, size_t len) {
  auto *c = ctx_of<xcbc_ctx>(st, __func__);
  // An empty piece changes nothing: a full block taken in here would end
  // with K3 padding instead of K2, and the MAC would depend on the split.
  if (len == 0) return;
  // More data has arrived, so the held block was not the last and can be chained without K2.
  if (c->n == kAes) {
    xcbc_step(c, c->b);
    c->n = 0;
  }
  // Strictly less than 16: a piece that exactly fills the block goes on to the final copy below,
  // which leaves n = 16 pending.
  if (c->n + len < kAes) {
    memcpy(c->b + c->n, p, len);
    c->n += len;
    return;
  }
  // Completes a partial block only if bytes remain after it. With 10 pending and 10 new bytes, 6
  // fill the block, it is chained, and 4 become pending; with 6 new bytes nothing is chained yet.
  if (c->n != 0 && c->n + len > kAes) {
    size_t take = kAes - c->n;
    memcpy(c->b + c->n, p, take);
    xcbc_step(c, c->b);
    c->n = 0;
    p += take;
    len -= take;
  }
  // A full last block stays pending for result.
  while (len > kAes) {
    xcbc_step(c, p);
    p += kAes;
    len -= kAes;
  }
  memcpy(c->b + c->n, p, len);
  c->n += len;
}

void ah_aes_xcbc_mac_result(struct ah_digest_state *st, uint8_t *out, size_t len) {
  auto *c = ctx_of<xcbc_ctx>(st, __func__);
  // A full block gets K2 and a padded one K3, which keeps a message apart from the same message
  // with its padding spelled out.
  if (c->n == kAes) {
    xor_block(c->b, c->k2);
  } else {
    memset(c->b + c->n, 0, kAes - c->n);
    c->b[c->n] = 0x80;
    xor_block(c->b, c->k3);
  }
  xcbc_step(c, c->b);
  memcpy(out, c->e, len < kAes ? len : kAes);
  ctx_release(st, sizeof *c);
}

// AES-CMAC (RFC 4493); a key of another length than 16 bytes is first
// turned into one by a CMAC under the zero key (RFC 4615).
int ah_aes_cmac_init(struct ah_digest_state *st, const struct ipsec_sa *sav) {
  if (st == nullptr) panic("ah_aes_cmac_init: NULL state passed");
  // The context is allocated first because a key of another length is condensed with the same
  // context that later computes the MAC.
  auto *c = ctx_alloc<cmac_ctx>(st, sav);
  if (c == nullptr) return ENOBUFS;
  size_t klen = key_bytes(st->key);
  const uint8_t *kb = st->key.key;
  uint8_t k[kAes] = {};
  if (klen == kAes) {
    memcpy(k, kb, kAes);
  } else {
    // `k` is still all zeros here and serves as the key of the condensing MAC.
    if (cmac_start(c, k) != 0) {
      ctx_release(st, sizeof *c);
      return -1;
    }
    // Without a key, `kb` is null, so `k` stands in as a valid pointer for the zero-length copy. A
    // 20-byte key chains one block and leaves 4 bytes to be padded by cmac_finish, which
    // overwrites `k` with the derived key.
    cmac_feed(c, klen > 0 ? kb : k, klen);
    cmac_finish(c, k);
  }
  // Rekeys the context with the final 16 bytes and clears the chaining state left by the
  // condensing pass.
  int error = cmac_start(c, k);
  OPENSSL_cleanse(k, sizeof k);
  if (error != 0) {
    ctx_release(st, sizeof *c);
    return -1;
  }
  return 0;
}

void ah_aes_cmac_loop(struct ah_digest_state *st, const uint8_t *p, size_t len) {
  if (st == nullptr || st->ctx == nullptr) panic("ah_aes_cmac_loop: NULL state or context");
  // Pieces may be split anywhere, empty ones included; cmac_feed gives the same MAC for the same
  // bytes.
  cmac_feed(static_cast<cmac_ctx *>(st->ctx), p, len);
}

void ah_aes_cmac_result(struct ah_digest_state *st, uint8_t *out, size_t len) {
  if (st == nullptr || st->ctx == nullptr) panic("ah_aes_cmac_result: NULL state or context");
  auto *c = static_cast<cmac_ctx *>(st->ctx);
  uint8_t mac[kAes];
  cmac_finish(c, mac);
  memcpy(out, mac, len < kAes ? len : kAes);
  OPENSSL_cleanse(mac, sizeof mac);
  ctx_release(st, sizeof *c);
}

// `inner` and `outer` each need room for 16 bytes with MD5 or 20 with SHA-1. For another algorithm
// the function returns without touching them, so the caller cannot tell from a result value.
void ah_get_auth_pads(const struct ah_key *key, uint8_t *inner, uint8_t *outer) {
  const hash_fn *h;
  if (key->alg == SADB_AALG_MD5HMAC)
    h = &kMd5;
  else if (key->alg == SADB_AALG_SHA1HMAC)
    h = &kSha1;
  else
    return;
  // The key's fixed length for the hash, whatever the record says.
  uint8_t k[kPad] = {};
  // A 160-bit record used with MD5 contributes only its first 16 bytes; a shorter record is filled
  // up with zeros from `k`.
  size_t klen = key->bits / 8 < h->len ? key->bits / 8 : h->len;  // never past the record
  memcpy(k, key->key, klen);
  uint8_t pad[kPad];
  alignas(8) uint8_t ctx[kHashCtx];
  uint8_t *outs[2] = {inner, outer};
  const uint8_t xors[2] = {0x36, 0x5c};
  for (int i = 0; i < 2; i++) {
    for (size_t j = 0; j < kPad; j++) pad[j] = k[j] ^ xors[i];
    h->init(ctx);
    // There is no `final` call: it would add padding and length, while the wanted value is the
    // state after exactly one 64-byte block.
    h->update(ctx, pad, kPad);
    // One full block is compressed at once: the chaining value leads the context.
    put_be_words(outs[i], ctx, h->len);
  }
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(ctx, sizeof ctx);
}

}  // extern "C"
