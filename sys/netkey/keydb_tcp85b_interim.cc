// interim: the SA database of key management is not built, nor the SA
// messages of key sockets that fill it: SAs live in a small table that the
// tests fill, are looked up by a walk rather than the SPI hash, every
// installed SA is mature, and no SA state is preferred.
// The HMAC-SHA-1 and AES-CMAC transforms over libcrypto's primitives are
// the ones the IPsec layer will keep.
// The definitions are weak so that key management replaces them.

#include "netkey/keydb.h"

#include "sys/cdefs.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// libcrypto's primitives, declared here because its headers would bring
// the host C library's declarations into kernel code. The states are
// opaque areas of at least the library's sizes.
extern "C" {
int SHA1_Init(void *c);
int SHA1_Update(void *c, const void *data, size_t len);
int SHA1_Final(unsigned char *md, void *c);
int AES_set_encrypt_key(const unsigned char *user_key, int bits, void *key);
void AES_encrypt(const unsigned char *in, unsigned char *out, const void *key);
void OPENSSL_cleanse(void *ptr, size_t len);
}

namespace {

constexpr int kMaxSas = 64;
constexpr size_t kShaCtx = 96;
constexpr size_t kAesKey = 244;
constexpr size_t kBlock = 64;  // SHA-1 block
constexpr size_t kAes = 16;

struct secasvar *sas[kMaxSas];

// HMAC-SHA-1: the inner hash running, the outer key pad kept.
struct hmac_state {
  alignas(8) uint8_t inner[kShaCtx + 32];
  uint8_t opad[kBlock];
};
static_assert(sizeof(hmac_state) <= sizeof(ah_algorithm_state::ctx));

// AES-CMAC: the schedule, the chaining value, the last block held back
// and the two subkeys.
struct cmac_state {
  alignas(8) uint8_t key[kAesKey + 12];
  uint8_t x[kAes];
  uint8_t buf[kAes];
  uint8_t k1[kAes];
  uint8_t k2[kAes];
  size_t buflen;
};
static_assert(sizeof(cmac_state) <= sizeof(ah_algorithm_state::ctx));

void cmac_subkey(const uint8_t in[kAes], uint8_t out[kAes]) {
  for (size_t i = 0; i < kAes; i++) out[i] = static_cast<uint8_t>(in[i] << 1 | (i + 1 < kAes ? in[i + 1] >> 7 : 0));
  if (in[0] & 0x80) out[kAes - 1] ^= 0x87;
}

void cmac_block(cmac_state *s, const uint8_t *b) {
  for (size_t i = 0; i < kAes; i++) s->x[i] ^= b[i];
  AES_encrypt(s->x, s->x, s->key);
}

}  // namespace

extern "C" {

__weak struct secasvar *key_allocsa(int af, const void *src, const void *dst, int proto, uint32_t spi,
                                    const char *rtb_name) {
  if (src == nullptr || dst == nullptr) panic("key_allocsa: NULL pointer is passed.");
  const size_t alen = af == 28 ? 16 : 4;
  for (struct secasvar *sav : sas) {
    if (sav == nullptr || sav->state != SADB_SASTATE_MATURE) continue;
    if (sav->spi != spi || sav->proto != proto || sav->af != af) continue;
    if (memcmp(sav->dst, dst, alen) != 0) continue;
    if (strncmp(sav->rtb_name, rtb_name, SADB_RTBNAME_LEN) != 0) continue;
    sav->refcnt++;
    return sav;
  }
  return nullptr;
}

__weak struct secasvar *key_dupsav(struct secasvar *sav) {
  if (sav == nullptr || sav->refcnt == 0) panic("key_dupsav: reference to a released SA");
  sav->refcnt++;
  return sav;
}

__weak void key_freesav(struct secasvar *sav) {
  if (sav == nullptr) panic("key_freesav: NULL pointer is passed.");
  if (--sav->refcnt != 0) return;
  for (struct secasvar *&slot : sas)
    if (slot == sav) slot = nullptr;
  OPENSSL_cleanse(sav, sizeof *sav);
  free(sav, M_TEMP);
}

__weak struct secasvar *key_sa_install(const struct secasvar *tmpl) {
  keychain_init();
  for (struct secasvar *&slot : sas) {
    if (slot != nullptr) continue;
    auto *sav = static_cast<struct secasvar *>(malloc(sizeof(struct secasvar), M_TEMP, M_WAITOK | M_ZERO));
    *sav = *tmpl;
    if (tmpl->key_auth != nullptr) {
      sav->key_store = *tmpl->key_auth;
      sav->key_auth = &sav->key_store;
    }
    sav->refcnt = 1;
    sav->state = SADB_SASTATE_MATURE;
    slot = sav;
    return sav;
  }
  return nullptr;
}

__weak void key_sa_remove(struct secasvar *sav) {
  sav->state = SADB_SASTATE_DYING;
  key_freesav(sav);
}

__weak int ah_hmac_sha1_init(struct ah_algorithm_state *st, const struct secasvar *sav) {
  auto *s = reinterpret_cast<hmac_state *>(st->ctx);
  uint8_t k[kBlock] = {};
  size_t klen = sav->key_auth->sadb_key_bits / 8;
  if (klen > kBlock) {
    SHA1_Init(s->inner);
    SHA1_Update(s->inner, sav->key_auth->sadb_key_data, klen);
    SHA1_Final(k, s->inner);
  } else {
    memcpy(k, sav->key_auth->sadb_key_data, klen);
  }
  uint8_t ipad[kBlock];
  for (size_t i = 0; i < kBlock; i++) {
    ipad[i] = k[i] ^ 0x36;
    s->opad[i] = k[i] ^ 0x5c;
  }
  SHA1_Init(s->inner);
  SHA1_Update(s->inner, ipad, kBlock);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  st->ready = 1;
  return 0;
}

__weak void ah_hmac_sha1_loop(struct ah_algorithm_state *st, const uint8_t *p, size_t len) {
  SHA1_Update(reinterpret_cast<hmac_state *>(st->ctx)->inner, p, len);
}

__weak void ah_hmac_sha1_result(struct ah_algorithm_state *st, uint8_t *out, size_t n) {
  auto *s = reinterpret_cast<hmac_state *>(st->ctx);
  uint8_t inner[20], mac[20];
  SHA1_Final(inner, s->inner);
  SHA1_Init(s->inner);
  SHA1_Update(s->inner, s->opad, kBlock);
  SHA1_Update(s->inner, inner, sizeof inner);
  SHA1_Final(mac, s->inner);
  memcpy(out, mac, n < sizeof mac ? n : sizeof mac);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(mac, sizeof mac);
  OPENSSL_cleanse(st, sizeof *st);
}

__weak int ah_aes_cmac_init(struct ah_algorithm_state *st, const struct secasvar *sav) {
  auto *s = reinterpret_cast<cmac_state *>(st->ctx);
  memset(s, 0, sizeof *s);
  int bits = sav->key_auth->sadb_key_bits;
  if ((bits != 128 && bits != 192 && bits != 256) ||
      AES_set_encrypt_key(sav->key_auth->sadb_key_data, bits, s->key) != 0) {
    st->ready = 0;
    return EINVAL;
  }
  uint8_t l[kAes] = {};
  AES_encrypt(l, l, s->key);
  cmac_subkey(l, s->k1);
  cmac_subkey(s->k1, s->k2);
  OPENSSL_cleanse(l, sizeof l);
  st->ready = 1;
  return 0;
}

__weak void ah_aes_cmac_loop(struct ah_algorithm_state *st, const uint8_t *p, size_t len) {
  auto *s = reinterpret_cast<cmac_state *>(st->ctx);
  if (!st->ready) return;
  while (len > 0) {
    // The block held back is chained only once more bytes follow it.
    if (s->buflen == kAes) {
      cmac_block(s, s->buf);
      s->buflen = 0;
    }
    size_t n = kAes - s->buflen < len ? kAes - s->buflen : len;
    memcpy(s->buf + s->buflen, p, n);
    s->buflen += n;
    p += n;
    len -= n;
  }
}

__weak void ah_aes_cmac_result(struct ah_algorithm_state *st, uint8_t *out, size_t n) {
  auto *s = reinterpret_cast<cmac_state *>(st->ctx);
  uint8_t last[kAes] = {};
  if (st->ready) {
    if (s->buflen == kAes) {
      for (size_t i = 0; i < kAes; i++) last[i] = s->buf[i] ^ s->k1[i];
    } else {
      memcpy(last, s->buf, s->buflen);
      last[s->buflen] = 0x80;
      for (size_t i = 0; i < kAes; i++) last[i] ^= s->k2[i];
    }
    cmac_block(s, last);
    memcpy(out, s->x, n < kAes ? n : kAes);
  } else {
    memset(out, 0, n);
  }
  OPENSSL_cleanse(last, sizeof last);
  OPENSSL_cleanse(st, sizeof *st);
}

}  // extern "C"
