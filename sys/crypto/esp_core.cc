// The ESP encryption transforms. Each CBC row checks the SA's IV and key
// against the packet, builds its key schedule from libcrypto's DES,
// Blowfish and CAST-128 setups or our RC5 expansion, walks the packet in
// place with the IV carried after the ESP header, and wipes the schedule.
// Counter-mode AES is beside them (esp_aesctr.cc).

#include "crypto/esp_core.h"

#include "crypto/cbc_walk.h"
#include "crypto/rc5.h"
#include "dev/random/randomdev.h"
#include "netkey/ipsec.h"
#include "netkey/keydb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
int DES_is_weak_key(const uint8_t (*key)[8]);
// This setup does not test for weak keys or parity itself, so des_key_sched asks DES_is_weak_key
// first.
void DES_set_key_unchecked(const uint8_t (*key)[8], void *schedule);
void BF_set_key(void *key, int len, const uint8_t *data);
void CAST_set_key(void *key, int len, const uint8_t *data);
void OPENSSL_cleanse(void *ptr, size_t len);
}

namespace {

constexpr size_t kEspHdr = 8;  // SPI and sequence number
constexpr size_t kBlock = 8;
constexpr int kIvLen = 8;
// The library fills these schedules through an untyped pointer, so each size must be at least that
// of its structure or the setup writes past the buffer. Blowfish's is 18 subkeys and 4 * 256 S-box
// entries, 1042 words of 4 bytes, or 4168.
constexpr size_t kDesKs = 128;   // DES_key_schedule
constexpr size_t kBfKs = 4168;   // BF_KEY
constexpr size_t kCastKs = 132;  // CAST_KEY

// Blowfish's schedule is too large for the stack: one per direction.
alignas(8) uint8_t bf_dec_ks[kBfKs];
// These buffers are shared by every SA: run_blowfish fills one, walks the packet and wipes it. Two
// runs in the same direction must therefore not overlap, while an encryption and a decryption do
// not disturb each other.
alignas(8) uint8_t bf_enc_ks[kBfKs];

// An SA without an IV counts as length 0. A caller that also passes 0 gets through the comparison
// with the SA and is stopped by the later test against kIvLen.
int sa_ivlen(const struct ipsec_sa *sav) { return sav->sa_has_iv ? static_cast<int>(sav->sa_ivlen) : 0; }

int key_bits(const struct ipsec_sa *sav) { return sav->sa_has_enc ? sav->sa_enc.bits : 0; }

size_t chain_len(struct mbuf *m) { return m_length(m, nullptr); }

// DES's schedule setup: -2 for a weak key. Parity bits are not checked:
// ESP keys need not carry them.
int des_key_sched(const uint8_t *key, void *ks) {
  auto *k = reinterpret_cast<const uint8_t(*)[8]>(key);
  // A weak key returns before the schedule is written, so `ks` must not be used after a nonzero
  // result.
  if (DES_is_weak_key(k)) return -2;
  DES_set_key_unchecked(k, ks);
  return 0;
}

// What makes one CBC row differ from the others.
struct cbc_row {
  const char *dec_name;
  const char *enc_name;
  // A text may use fewer values than it is handed: the DES rows print the bits and leave the
  // bounds out.
  const char *dec_keymsg;  // given the bits and the row's bounds
  const char *enc_keymsg;
  const char *ivmsg;       // given the function name and the IV length
  // Builds the schedule from the key, walks, wipes; EINVAL on a key error,
  // which it reports under `fn`.
  int (*run)(struct mbuf *m, size_t skip, size_t len, const uint8_t *key, size_t keylen, const uint8_t *iv, int enc,
             const char *fn);
};

// The key length is ignored because the table's bounds of 64 to 64 bits, checked by the callers,
// already make the key 8 bytes.
int run_des(struct mbuf *m, size_t skip, size_t len, const uint8_t *key, size_t, const uint8_t *iv, int enc,
            const char *fn) {
  alignas(8) uint8_t ks[kDesKs];
  int error = des_key_sched(key, ks);
  if (error != 0) {
    ipseclog(LOG_ERR, "%s: key error %d\n", fn, error);
    OPENSSL_cleanse(ks, sizeof ks);
    return EINVAL;
  }
  error = des_cbc_encrypt(m, skip, len, ks, iv, enc);
  OPENSSL_cleanse(ks, sizeof ks);
  return error;
}

// The 192-bit key is three DES keys laid end to end, at bytes 0, 8 and 16. All three are set up
// before any result is looked at, so the message shows which one failed: "0/-2/0" means the middle
// key is weak. The packet is touched after all three have passed, and the schedules are wiped on
// both paths.
int run_3des(struct mbuf *m, size_t skip, size_t len, const uint8_t *key, size_t, const uint8_t *iv, int enc,
             const char *fn) {
  alignas(8) uint8_t ks[3][kDesKs];
  int e1 = des_key_sched(key, ks[0]);
  int e2 = des_key_sched(key + 8, ks[1]);
  int e3 = des_key_sched(key + 16, ks[2]);
  int error;
  if (e1 != 0 || e2 != 0 || e3 != 0) {
    ipseclog(LOG_ERR, "%s: key error %d/%d/%d\n", fn, e1, e2, e3);
    error = EINVAL;
  } else {
    error = des_3cbc_process(m, skip, len, ks[0], ks[1], ks[2], iv, enc);
  }
  OPENSSL_cleanse(ks, sizeof ks);
  return error;
}

// The function name goes unused because BF_set_key returns no result, leaving no key error to
// report here.
int run_blowfish(struct mbuf *m, size_t skip, size_t len, const uint8_t *key, size_t keylen, const uint8_t *iv,
                 int enc, const char *) {
  uint8_t *ks = enc ? bf_enc_ks : bf_dec_ks;
  BF_set_key(ks, static_cast<int>(keylen), key);
  int error = BF_cbc_encrypt_m(m, skip, len, ks, iv, enc);
  // `ks` is a pointer here, not an array, so the size must be the constant: sizeof ks would wipe
  // just the first few bytes.
  OPENSSL_cleanse(ks, kBfKs);
  return error;
}

int run_cast(struct mbuf *m, size_t skip, size_t len, const uint8_t *key, size_t keylen, const uint8_t *iv, int enc,
             const char *) {
  alignas(8) uint8_t ks[kCastKs];
  // libcrypto zero-fills the key to 16 bytes and keeps 12 rounds for keys
  // of at most 10 bytes.
  CAST_set_key(ks, static_cast<int>(keylen), key);
  // The walker ignores `keylen`, since the schedule carries the round count. A 40-bit key arrives
  // as 5 bytes and gets 12 rounds, a 128-bit one as 16 bytes and gets 16.
  int error = cast128_cbc_process(m, skip, len, ks, iv, keylen, enc);
  OPENSSL_cleanse(ks, sizeof ks);
  return error;
}

int run_rc5(struct mbuf *m, size_t skip, size_t len, const uint8_t *key, size_t keylen, const uint8_t *iv, int enc,
            const char *) {
  // The walker's block function is fixed at 16 rounds, so RC5_ROUNDS must agree with it: 2 * (16 +
  // 1) = 34 words.
  uint32_t e_key[RC5_KEYWORDS(RC5_ROUNDS)];
  set_rc5_expandkey(e_key, key, keylen, RC5_ROUNDS);
  int error = rc5_cbc_process(m, skip, len, e_key, iv, enc);
  OPENSSL_cleanse(e_key, sizeof e_key);
  return error;
}

constexpr const char *kIvDes = "%s: unsupported ivlen %d\n";
constexpr const char *kIvOther = "%s: unsupported ivlen %d (this should never happen)\n";

constexpr cbc_row kDesRow = {"esp_descbc_decrypt", "esp_descbc_encrypt", "%s: bad keylen %d\n", "%s: bad keylen %d\n",
                             kIvDes, run_des};
constexpr cbc_row k3DesRow = {"esp_3descbc_decrypt", "esp_3descbc_encrypt", "%s: bad keylen %d\n",
                              "%s: bad keylen %d\n", kIvOther, run_3des};
constexpr cbc_row kBlowfishRow = {"esp_blowfish_cbc_decrypt", "esp_blowfish_cbc_encrypt",
                                  "%s: unsupported key length %d: need %d to %d bits\n",
                                  "%s: unsupported key length %d: need %d to %d bits\n", kIvOther, run_blowfish};
constexpr cbc_row kCastRow = {"esp_cast128cbc_decrypt", "esp_cast128cbc_encrypt",
                              "%s: unsupported key length %d: need %d to %d bits\n",
                              "%s: unsupported key length %d: needs %d to %d bits\n", kIvOther, run_cast};
// The decrypt text spells out its bounds, so a change to RC5's limits in esp_algorithms must be
// made here as well.
constexpr cbc_row kRc5Row = {"esp_rc5cbc_decrypt", "esp_rc5cbc_encrypt",
                             "%s: unsupported key length %d: need 40 to 2040 bit\n",
                             "%s: unsupported key length %d: need %d to %d bits\n", kIvOther, run_rc5};

// Decrypts in place from the end of the IV to the end of the chain, so whatever follows the
// ciphertext must be trimmed before the call. With `off` 20 and a chain of 100 bytes, the IV is at
// 28, the data starts at 36 and 64 bytes, or 8 blocks, are walked. The checks here return before
// the packet is changed.
int cbc_decrypt(struct mbuf *m, size_t off, struct ipsec_sa *sav, const struct esp_algorithm *algo, int ivlen,
                const cbc_row &row) {
  const char *fn = row.dec_name;
  if (ivlen != sa_ivlen(sav)) {
    ipseclog(LOG_ERR, "%s: bad ivlen %d/%d\n", fn, ivlen, sa_ivlen(sav));
    return EINVAL;
  }
  int bits = key_bits(sav);
  if (!sav->sa_has_enc || bits < algo->keymin || bits > algo->keymax) {
    ipseclog(LOG_ERR, row.dec_keymsg, fn, bits, algo->keymin, algo->keymax);
    return EINVAL;
  }
  // Reached when the caller and the SA agree on a length other than 8, such as 0 and 0 for an SA
  // without an IV.
  if (ivlen != kIvLen) {
    ipseclog(LOG_ERR, row.ivmsg, fn, ivlen);
    return EINVAL;
  }
  size_t total = chain_len(m);
  // The caller must have made sure that the ESP header and IV are present, as a shorter chain
  // panics. Past this point `total - data` cannot wrap below zero.
  if (total < off + kEspHdr + kIvLen)
    panic("%s: too short packet: len=%lu", fn, static_cast<unsigned long>(total));
  uint8_t iv[kIvLen];
  // The IV is copied out, so on this side it may straddle buffers.
  m_copydata(m, static_cast<int>(off + kEspHdr), kIvLen, iv);
  size_t data = off + kEspHdr + kIvLen;
  if ((total - data) % kBlock != 0) {
    ipseclog(LOG_ERR, "%s: payload length must be multiple of 8\n", fn);
    OPENSSL_cleanse(iv, sizeof iv);
    return EINVAL;
  }
  const struct ipsec_sa_key *key = sav->sa_has_enc ? &sav->sa_enc : nullptr;
  // Key bits become whole bytes, 448 giving 56. An empty payload passes the checks too: the walk
  // then does no blocks and returns 0.
  int error = row.run(m, data, total - data, key->key, static_cast<size_t>(bits / 8), iv, CBC_DECRYPT, fn);
  OPENSSL_cleanse(iv, sizeof iv);
  return error;
}

// Writes the SA's current IV into the packet after the ESP header, then encrypts `plen` bytes
// behind it in place. Bytes beyond `plen` stay as they are. The caller must already have made room
// for the IV and padded the payload to a multiple of 8.
int cbc_encrypt(struct mbuf *m, size_t off, size_t plen, struct ipsec_sa *sav, const struct esp_algorithm *algo,
                int ivlen, const cbc_row &row) {
  const char *fn = row.enc_name;
  if (plen % kBlock != 0) {
    ipseclog(LOG_ERR, "%s: payload length must be multiple of 8\n", fn);
    return EINVAL;
  }
  if (ivlen != sa_ivlen(sav)) {
    ipseclog(LOG_ERR, "%s: bad ivlen %d/%d\n", fn, ivlen, sa_ivlen(sav));
    return EINVAL;
  }
  int bits = key_bits(sav);
  if (!sav->sa_has_enc || bits < algo->keymin || bits > algo->keymax) {
    ipseclog(LOG_ERR, row.enc_keymsg, fn, bits, algo->keymin, algo->keymax);
    return EINVAL;
  }
  if (ivlen != kIvLen) {
    ipseclog(LOG_ERR, row.ivmsg, fn, ivlen);
    return EINVAL;
  }
  // This covers the header and IV alone. A chain too short for `plen` is found by the walker,
  // which returns EINVAL after the IV has been written.
  if (chain_len(m) < off + kEspHdr + kIvLen) panic("assumption failed: mbuf too short");
  // The IV field must lie within one buffer, because mbuf_find_offset returns null for a range
  // that straddles two.
  uint8_t *ivp = mbuf_find_offset(m, off + kEspHdr, kIvLen);
  if (ivp == nullptr) panic("assumption failed: bad mbuf chain");
  memcpy(ivp, sav->sa_iv, kIvLen);
  const struct ipsec_sa_key *key = sav->sa_has_enc ? &sav->sa_enc : nullptr;
  // `ivp` points into the packet itself. That works because the walk starts just past those 8
  // bytes and copies the IV before it changes anything.
  int error = row.run(m, off + kEspHdr + kIvLen, plen, key->key, static_cast<size_t>(bits / 8), ivp, CBC_ENCRYPT, fn);
  // The IV is replaced whether or not the walk succeeded, since it has already been written into a
  // packet. It must come after the copy above, so that the new value serves the next packet.
  esp_increment_iv(sav);
  return error;
}

// The maturity checks of the DES and CBC rows, in their own words.
int cbc_mature(const struct ipsec_sa *sav, const char *fn, bool des_only) {
  const struct ipsec_sa_key *key = sav->sa_has_enc ? &sav->sa_enc : nullptr;
  if (key == nullptr) {
    ipseclog(LOG_ERR, "%s: no key is given.\n", fn);
    return 1;
  }
  const struct esp_algorithm *algo = esp_algorithm_lookup(key->word);
  // The table's entry for SADB_EALG_NONE exists but has no handlers, so a non-null result alone
  // does not mean a usable algorithm.
  if (algo == nullptr || algo->decrypt == nullptr) {
    ipseclog(LOG_ERR, "%s: unsupported algorithm.\n", fn);
    return 1;
  }
  // The length must be settled before the weak-key loop, which reads 8 bytes per key: 192 bits
  // guarantee the 24 bytes that triple DES needs.
  if (key->bits < algo->keymin || key->bits > algo->keymax) {
    ipseclog(LOG_ERR, "%s: invalid key length %d.\n", fn, key->bits);
    return 1;
  }
  // Single DES has one key to test and triple DES three; for the other ciphers the count is 0 and
  // the loop does not run. des_key_sched repeats the test for each packet.
  int nkeys = des_only ? 1 : key->word == SADB_EALG_3DESCBC ? 3 : 0;
  for (int i = 0; i < nkeys; i++) {
    if (DES_is_weak_key(reinterpret_cast<const uint8_t(*)[8]>(key->key + 8 * i))) {
      ipseclog(LOG_ERR, "%s: weak key was passed.\n", fn);
      return 1;
    }
  }
  return 0;
}


}  // namespace

extern "C" {

// The order is tied to the indexes in esp_algorithm_lookup, so a row that is moved or inserted
// needs a change there too. The key bounds are in bits, and cbc_decrypt, cbc_encrypt and
// cbc_mature enforce them.
const struct esp_algorithm esp_algorithms[7] = {
    {0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {8, esp_descbc_mature, 64, 64, "des-cbc", esp_descbc_ivlen, esp_descbc_decrypt, esp_descbc_encrypt},
    {8, esp_cbc_mature, 192, 192, "3des-cbc", esp_3descbc_ivlen, esp_3descbc_decrypt, esp_3descbc_encrypt},
    {1, esp_null_mature, 0, 2048, "null", esp_null_ivlen, esp_null_decrypt, esp_null_encrypt},
    {8, esp_cbc_mature, 40, 448, "blowfish-cbc", esp_blowfish_cbc_ivlen, esp_blowfish_cbc_decrypt,
     esp_blowfish_cbc_encrypt},
    {8, esp_cbc_mature, 40, 128, "cast128-cbc", esp_cast128cbc_ivlen, esp_cast128cbc_decrypt, esp_cast128cbc_encrypt},
    {8, esp_cbc_mature, 40, 2040, "rc5-cbc", esp_rc5cbc_ivlen, esp_rc5cbc_decrypt, esp_rc5cbc_encrypt},
};

// Unknown numbers give null, but SADB_EALG_NONE gives a real entry whose handlers are null, so
// callers must test the handler they want as well.
const struct esp_algorithm *esp_algorithm_lookup(int alg) {
  switch (alg) {
    case SADB_EALG_NONE: return &esp_algorithms[0];
    case SADB_EALG_DESCBC: return &esp_algorithms[1];
    case SADB_EALG_3DESCBC: return &esp_algorithms[2];
    case SADB_EALG_NULL: return &esp_algorithms[3];
    case SADB_EALG_BLOWFISHCBC: return &esp_algorithms[4];
    case SADB_EALG_CAST128CBC: return &esp_algorithms[5];
    case SADB_EALG_RC5CBC: return &esp_algorithms[6];
    default: return nullptr;
  }
}

int esp_descbc_mature(const struct ipsec_sa *sav) { return cbc_mature(sav, "esp_descbc_mature", true); }
int esp_cbc_mature(const struct ipsec_sa *sav) { return cbc_mature(sav, "esp_cbc_mature", false); }
// Accepts an SA with or without a key, as the null transform uses none.
int esp_null_mature(const struct ipsec_sa *) { return 0; }

int esp_descbc_ivlen(const struct ipsec_sa *) { return kIvLen; }
int esp_3descbc_ivlen(const struct ipsec_sa *) { return kIvLen; }
int esp_blowfish_cbc_ivlen(const struct ipsec_sa *) { return kIvLen; }
int esp_cast128cbc_ivlen(const struct ipsec_sa *) { return kIvLen; }
int esp_rc5cbc_ivlen(const struct ipsec_sa *) { return kIvLen; }
int esp_null_ivlen(const struct ipsec_sa *) { return 0; }

// Makes the two public entry points of a row, which add nothing but the row to the shared
// functions. The pasted name must match the table above: `descbc` gives esp_descbc_decrypt and
// esp_descbc_encrypt.
#define CBC_ROW_OPS(n, row)                                                                               \
  int esp_##n##_decrypt(struct mbuf *m, size_t off, struct ipsec_sa *sav, const struct esp_algorithm *algo, \
                        int ivlen) {                                                                      \
    return cbc_decrypt(m, off, sav, algo, ivlen, row);                                                    \
  }                                                                                                       \
  int esp_##n##_encrypt(struct mbuf *m, size_t off, size_t plen, struct ipsec_sa *sav,                 \
                        const struct esp_algorithm *algo, int ivlen) {                                    \
    return cbc_encrypt(m, off, plen, sav, algo, ivlen, row);                                              \
  }
CBC_ROW_OPS(descbc, kDesRow)
CBC_ROW_OPS(3descbc, k3DesRow)
CBC_ROW_OPS(blowfish_cbc, kBlowfishRow)
CBC_ROW_OPS(cast128cbc, kCastRow)
CBC_ROW_OPS(rc5cbc, kRc5Row)
#undef CBC_ROW_OPS

int esp_null_decrypt(struct mbuf *, size_t, struct ipsec_sa *, const struct esp_algorithm *, int) { return 0; }
// Neither the packet nor the SA's IV is touched.
int esp_null_encrypt(struct mbuf *, size_t, size_t, struct ipsec_sa *, const struct esp_algorithm *, int) {
  return 0;
}

// Each packet's IV is drawn from the random source: an IV derived from the
// previous one and the clock would be predictable, which CBC must not be.
// Receivers read the IV from the packet, so peers see no difference.
void esp_increment_iv(struct ipsec_sa *sav) {
  if (!sav->sa_has_iv || sav->sa_ivlen == 0) return;
  // The whole IV anew, however the random source cuts its reads: a CBC IV
  // stepped by the clock is one an observer can predict, and the peer reads
  // whatever IV the packet carries.
  key_randomfill(sav->sa_iv, sav->sa_ivlen);
}

// Finds a range that can be used through one pointer, or returns null. With buffers of 20 and 40
// bytes, offset 28 and length 8 give byte 8 of the second buffer; offset 16 and length 8 end at
// 24, past the first buffer, and give null.
uint8_t *mbuf_find_offset(struct mbuf *m, size_t off, size_t len) {
  size_t total = chain_len(m);
  // The first test is not redundant: it catches an `off` so large that adding `len` would wrap
  // round to a small sum.
  if (total < off || total < off + len) return nullptr;
  for (; m != nullptr; m = m->m_next) {
    size_t ml = static_cast<size_t>(m->m_len);
    // An empty buffer fails this test for any offset and is stepped over.
    if (off < ml) return off + len <= ml ? mtod(m, uint8_t *) + off : nullptr;
    off -= ml;
  }
  // A zero-length range at the very end of the chain passes the length check and ends up here.
  return nullptr;
}


}  // extern "C"
