// Counter-mode AES (RFC 3686) for the key engine's SAs: one libcrypto
// cipher context per SA, keyed when the SA's schedule is made. The cipher
// contexts come with the library's provider machinery, which wants a C
// library: only the hosted kernel, which links the host's, has them.

#if defined(HALVERN_HOSTED)

#include "crypto/esp_core.h"
#include "netkey/ipsec.h"
#include "netkey/keydb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
void OPENSSL_cleanse(void *ptr, size_t len);
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
EVP_CIPHER_CTX *EVP_CIPHER_CTX_new(void);
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *ctx);
const EVP_CIPHER *EVP_aes_128_ctr(void);
const EVP_CIPHER *EVP_aes_192_ctr(void);
const EVP_CIPHER *EVP_aes_256_ctr(void);
int EVP_EncryptInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, void *impl, const unsigned char *key,
                       const unsigned char *iv);
int EVP_EncryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl);
}

namespace {

constexpr size_t kEspHdr = 8;  // SPI and sequence number
constexpr int kIvLen = 8;
constexpr size_t kNonce = 4;

// Counter mode: XORs the keystream into `len` bytes from `skip`, one
// cipher call per buffer of the chain (the context carries a partial
// block from one buffer to the next).
int ctr_walk(struct mbuf *m, size_t skip, size_t len, EVP_CIPHER_CTX *ctx, const uint8_t nonce[kNonce],
             const uint8_t iv[kIvLen]) {
  uint8_t ctr[16];
  memcpy(ctr, nonce, kNonce);
  memcpy(ctr + kNonce, iv, kIvLen);
  ctr[12] = ctr[13] = ctr[14] = 0;
  ctr[15] = 1;
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, ctr) != 1) return EINVAL;
  struct mbuf *c = m;
  while (c != nullptr && skip >= static_cast<size_t>(c->m_len)) {
    skip -= static_cast<size_t>(c->m_len);
    c = c->m_next;
  }
  // The chain must hold the whole range before any byte changes.
  size_t have = 0;
  for (struct mbuf *d = c; d != nullptr && have < skip + len; d = d->m_next) have += static_cast<size_t>(d->m_len);
  if (have < skip + len) return EINVAL;
  for (size_t done = 0; done < len; c = c->m_next, skip = 0) {
    size_t n = static_cast<size_t>(c->m_len) - skip;
    if (n > len - done) n = len - done;
    if (n == 0) continue;
    uint8_t *p = mtod(c, uint8_t *) + skip;
    int out = 0;
    if (EVP_EncryptUpdate(ctx, p, &out, p, static_cast<int>(n)) != 1) return EINVAL;
    done += n;
  }
  return 0;
}

// One SA's counter-mode state: its cipher context, keyed once, and the
// nonce of its key material.
struct aesctr_sched {
  EVP_CIPHER_CTX *ctx;
  uint8_t nonce[kNonce];
};

}  // namespace

extern "C" {

int esp_aesctr_mature(const struct ipsec_sa *sav) {
  const struct ipsec_sa_key *key = sav->sa_has_enc ? &sav->sa_enc : nullptr;
  if (key == nullptr) {
    ipseclog(LOG_ERR, "esp_aesctr_mature: no key is given.\n");
    return 1;
  }
  if (key->bits != 160 && key->bits != 224 && key->bits != 288) {
    ipseclog(LOG_ERR, "esp_aesctr_mature: invalid key length %d.\n", key->bits);
    return 1;
  }
  return 0;
}

size_t esp_aesctr_schedlen(void) { return sizeof(aesctr_sched); }

int esp_aesctr_schedule(const struct ipsec_sa *sav, void *sched) {
  if (esp_aesctr_mature(sav) != 0) return EINVAL;
  const struct ipsec_sa_key *key = sav->sa_has_enc ? &sav->sa_enc : nullptr;
  auto *s = static_cast<aesctr_sched *>(sched);
  int aesbits = key->bits - 8 * static_cast<int>(kNonce);
  const EVP_CIPHER *cipher = aesbits == 128 ? EVP_aes_128_ctr() : aesbits == 192 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
  if (s->ctx == nullptr) s->ctx = EVP_CIPHER_CTX_new();
  if (s->ctx == nullptr) return ENOMEM;
  if (EVP_EncryptInit_ex(s->ctx, cipher, nullptr, key->key, nullptr) != 1) {
    esp_aesctr_unschedule(sched);
    return EINVAL;
  }
  memcpy(s->nonce, key->key + aesbits / 8, kNonce);
  return 0;
}

void esp_aesctr_unschedule(void *sched) {
  auto *s = static_cast<aesctr_sched *>(sched);
  // Freeing the context wipes the key schedule it holds.
  if (s->ctx != nullptr) EVP_CIPHER_CTX_free(s->ctx);
  OPENSSL_cleanse(s, sizeof *s);
}

int esp_aesctr_decrypt(struct mbuf *m, size_t off, struct ipsec_sa *sav, const void *sched, int ivlen) {
  if (ivlen != kIvLen) {
    ipseclog(LOG_ERR, "esp_aesctr_decrypt: unsupported ivlen %d\n", ivlen);
    return EINVAL;
  }
  size_t total = m_length(m, nullptr);
  size_t data = off + kEspHdr + kIvLen;
  if (total < data) {
    ipseclog(LOG_ERR, "esp_aesctr_decrypt: too short packet: len=%lu\n", static_cast<unsigned long>(total));
    return EINVAL;
  }
  uint8_t iv[kIvLen];
  m_copydata(m, static_cast<int>(off + kEspHdr), kIvLen, iv);
  const auto *s = static_cast<const aesctr_sched *>(sched);
  return ctr_walk(m, data, total - data, s->ctx, s->nonce, iv);
}

int esp_aesctr_encrypt(struct mbuf *m, size_t off, size_t plen, struct ipsec_sa *sav, const void *sched,
                       int ivlen) {
  if (ivlen != kIvLen || !sav->sa_has_iv || sav->sa_ivlen != kIvLen) {
    ipseclog(LOG_ERR, "esp_aesctr_encrypt: unsupported ivlen %d\n", ivlen);
    return EINVAL;
  }
  size_t data = off + kEspHdr + kIvLen;
  if (m_length(m, nullptr) < data + plen) {
    ipseclog(LOG_ERR, "esp_aesctr_encrypt: too short packet\n");
    return EINVAL;
  }
  uint8_t iv[kIvLen];
  memcpy(iv, sav->sa_iv, kIvLen);
  m_copyback(m, static_cast<int>(off + kEspHdr), kIvLen, iv);
  const auto *s = static_cast<const aesctr_sched *>(sched);
  int error = ctr_walk(m, data, plen, s->ctx, s->nonce, iv);
  esp_increment_iv(sav);
  return error;
}

}  // extern "C"

#endif
