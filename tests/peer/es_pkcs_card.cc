// The card's public-key engine. A record's numbers sit least significant
// byte first in fixed fields, with their lengths in bits in the header;
// answers go back the same way, header words in network order.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "peer/es_pkcs_card.h"

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include <memory>

namespace tnp_peer {
namespace {

// Wipes a number's memory before freeing it, which matters for the private values here. Whatever a
// handle still owns at return goes this way, so the functions free by hand only the DH, RSA, DSA,
// signature and context objects.
struct bn_free {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using bn = std::unique_ptr<BIGNUM, bn_free>;

// Reads with no bounds check, as be16 does: the minimum lengths in kKinds are what make the bytes
// exist.
uint32_t be32(const bytes &r, size_t at) {
  return static_cast<uint32_t>(r[at]) << 24 | static_cast<uint32_t>(r[at + 1]) << 16 |
         static_cast<uint32_t>(r[at + 2]) << 8 | r[at + 3];
}
uint16_t be16(const bytes &r, size_t at) { return static_cast<uint16_t>(r[at] << 8 | r[at + 1]); }
void put32(bytes &a, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) a[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put16(bytes &a, size_t at, uint16_t v) {
  a[at] = static_cast<uint8_t>(v >> 8);
  a[at + 1] = static_cast<uint8_t>(v);
}

// A number of `bits` bits from its field (at most `max` bytes).
bn number(const bytes &r, size_t at, uint32_t bits, uint32_t max) {
  // Whole bytes are taken, so 1024 bits read 128 bytes, and the cap keeps a length claimed in the
  // header from reaching past the field.
  uint32_t n = bits / 8;
  if (n > max) n = max;
  return bn(BN_lebin2bn(r.data() + at, static_cast<int>(n), nullptr));
}
// The number into `len` bytes of the answer, least significant first.
bool put_number(bytes &a, size_t at, const BIGNUM *v, uint32_t len) {
  // BN_bn2lebinpad returns -1 for a number wider than `len`, so false means it did not fit; a
  // shorter one is filled with zeros at its high end. The caller keeps at + len inside the answer.
  return BN_bn2lebinpad(v, a.data() + at, static_cast<int>(len)) == static_cast<int>(len);
}
// Big-endian bytes of a number, `len` wide.
bytes be_of(const BIGNUM *v, int len) {
  bytes b(static_cast<size_t>(len));
  if (BN_bn2binpad(v, b.data(), len) != len) return {};
  return b;
}

// The handlers write at fixed offsets without checking this size; the furthest a number reaches is
// 272 bytes (16 + 256 or 144 + 128).
constexpr size_t kAnswerLen = 656;

bytes dh_generate(const bytes &r, bytes a) {
  const uint16_t xbytes = be16(r, 8), nbits = be16(r, 12), gbits = be16(r, 14);
  bn g = number(r, 16, gbits, 128), n = number(r, 144, nbits, 128);
  DH *dh = DH_new();
  // DH_set0_pqg takes ownership of n and g only when it succeeds. The handles therefore release
  // them after the check: without the release they would be freed twice, and releasing before it
  // would leak them on failure.
  bool ok = dh != nullptr && DH_set0_pqg(dh, n.get(), nullptr, g.get()) == 1;
  if (ok) {
    (void)n.release();
    (void)g.release();
    ok = DH_set_length(dh, 8L * xbytes) == 1 && DH_generate_key(dh) == 1;
  }
  // Both pointers are borrowed from dh, so the numbers must be copied into the answer before
  // DH_free.
  const BIGNUM *pub = nullptr, *priv = nullptr;
  if (ok) DH_get0_key(dh, &pub, &priv);
  const uint32_t ylen = nbits / 8u, xlen = xbytes;
  ok = ok && ylen <= 128 && xlen <= 128 && put_number(a, 16, pub, ylen) && put_number(a, 144, priv, xlen);
  if (ok) {
    put16(a, 12, static_cast<uint16_t>(8 * ylen));
    put16(a, 14, static_cast<uint16_t>(8 * xlen));
  }
  DH_free(dh);
  if (!ok) put32(a, 8, 1);
  return a;
}

bytes dh_compute(const bytes &r, bytes a) {
  const uint16_t nbits = be16(r, 8), xbits = be16(r, 10);
  bn y = number(r, 12, nbits, 128), x = number(r, 140, xbits, 128), n = number(r, 268, nbits, 128);
  DH *dh = DH_new();
  // The record carries no generator, but DH_set0_pqg refuses a new key without one. Two fills the
  // place; the shared value y^x mod n does not depend on it.
  bn two(BN_new());
  bool ok = dh != nullptr && two && BN_set_word(two.get(), 2) == 1 &&
            DH_set0_pqg(dh, n.get(), nullptr, two.get()) == 1;
  if (ok) {
    (void)n.release();
    (void)two.release();
    ok = DH_set0_key(dh, nullptr, x.get()) == 1;
    if (ok) (void)x.release();
  }
  const uint32_t len = nbits / 8u;
  bytes shared(static_cast<size_t>(dh != nullptr ? DH_size(dh) : 0));
  // The padded form gives the full modulus width even when the shared value has leading zero
  // bytes, so the return can be compared with DH_size. The bytes come out big-endian and pass
  // through a BIGNUM to be reversed.
  ok = ok && len <= 128 && DH_compute_key_padded(shared.data(), y.get(), dh) == static_cast<int>(shared.size());
  if (ok) {
    bn s(BN_bin2bn(shared.data(), static_cast<int>(shared.size()), nullptr));
    ok = s && put_number(a, 16, s.get(), len);
    put16(a, 12, static_cast<uint16_t>(8 * len));
  }
  DH_free(dh);
  if (!ok) put32(a, 8, 1);
  return a;
}

// s = m1 + p * (pinv * (m2 - m1) mod q), m1 = c^dp mod p, m2 = c^dq mod q,
// pinv the inverse of p modulo q.
bytes rsa_sign(const bytes &r, bytes a) {
  const uint32_t inbits = be32(r, 8);
  const uint16_t pbits = be16(r, 12), qbits = be16(r, 14);
  bn p = number(r, 16, pbits, 128), q = number(r, 144, qbits, 128), dp = number(r, 272, pbits, 128),
     dq = number(r, 400, qbits, 128), pinv = number(r, 528, qbits, 128), c = number(r, 656, inbits, 256);
  // With p = 5, q = 11, dp = 3, dq = 7, pinv = 9 and c = 2: m1 = 3, m2 = 7, h = 9 * 4 mod 11 = 3
  // and s = 3 + 5 * 3 = 18. BN_mod_sub keeps the difference non-negative when m1 is the larger.
  bn m1(BN_new()), m2(BN_new()), h(BN_new()), s(BN_new());
  BN_CTX *ctx = BN_CTX_new();
  bool ok = ctx != nullptr && p && q && dp && dq && pinv && c && m1 && m2 && h && s &&
            BN_mod_exp(m1.get(), c.get(), dp.get(), p.get(), ctx) == 1 &&
            BN_mod_exp(m2.get(), c.get(), dq.get(), q.get(), ctx) == 1 &&
            BN_mod_sub(h.get(), m2.get(), m1.get(), q.get(), ctx) == 1 &&
            BN_mod_mul(h.get(), h.get(), pinv.get(), q.get(), ctx) == 1 &&
            BN_mul(s.get(), h.get(), p.get(), ctx) == 1 && BN_add(s.get(), s.get(), m1.get()) == 1;
  const uint32_t len = (pbits + qbits) / 8u;
  ok = ok && len <= 256 && put_number(a, 16, s.get(), len);
  if (ok) put32(a, 12, 8 * len);
  BN_CTX_free(ctx);
  if (!ok) put32(a, 8, 1);
  return a;
}

bytes rsa_verify(const bytes &r, bytes a) {
  const uint32_t inbits = be32(r, 8), outbits = be32(r, 12);
  const uint16_t nbits = be16(r, 16), ebits = be16(r, 18);
  bn n = number(r, 20, nbits, 256), e = number(r, 276, ebits, 256), m = number(r, 532, inbits, 256),
     sig = number(r, 788, outbits, 256);
  RSA *rsa = RSA_new();
  bool ok = rsa != nullptr && n && e && m && sig && RSA_set0_key(rsa, n.get(), e.get(), nullptr) == 1;
  if (ok) {
    (void)n.release();
    (void)e.release();
  }
  // Starts as a bad signature, so an exit short of a matching comparison answers 1. This word is
  // separate from the status: a signature too wide for the modulus gives result 1 with status 0.
  uint32_t result = 1;
  if (ok) {
    const int size = RSA_size(rsa);
    // Without padding, RSA_public_decrypt wants exactly the modulus width, hence the widening to
    // RSA_size.
    bytes in = be_of(sig.get(), size), out(static_cast<size_t>(size));
    const int got = in.empty() ? -1 : RSA_public_decrypt(size, in.data(), out.data(), rsa, RSA_NO_PADDING);
    if (got == size) {
      // Compared as numbers, so leading zero bytes in either value make no difference.
      bn back(BN_bin2bn(out.data(), got, nullptr));
      if (back && BN_cmp(back.get(), m.get()) == 0) result = 0;
    }
  }
  RSA_free(rsa);
  if (!ok) put32(a, 8, 1);
  put32(a, 12, result);
  return a;
}

// A DSA key of the record's p, q and g; with x, its public value too.
DSA *dsa_of(const bytes &r, size_t qat, size_t pat, size_t gat, uint16_t pbits) {
  bn q = number(r, qat, 160, 20), p = number(r, pat, pbits, 128), g = number(r, gat, pbits, 128);
  DSA *dsa = DSA_new();
  // On failure the three handles still own their numbers and free them. On success the key holds
  // only p, q and g; the caller attaches the key values and frees it.
  if (dsa == nullptr || !p || !q || !g || DSA_set0_pqg(dsa, p.get(), q.get(), g.get()) != 1) {
    DSA_free(dsa);
    return nullptr;
  }
  (void)p.release();
  (void)q.release();
  (void)g.release();
  return dsa;
}

bytes dsa_sign(const bytes &r, bytes a) {
  const uint16_t pbits = be16(r, 14);
  DSA *dsa = dsa_of(r, 20, 40, 168, pbits);
  // The record brings only the private x, so the public value is worked out as g^x mod p and both
  // are set together.
  bn x = number(r, 296, 160, 20), y(BN_new());
  BN_CTX *ctx = BN_CTX_new();
  bool ok = dsa != nullptr && x && y && ctx != nullptr &&
            BN_mod_exp(y.get(), DSA_get0_g(dsa), x.get(), DSA_get0_p(dsa), ctx) == 1 &&
            DSA_set0_key(dsa, y.get(), x.get()) == 1;
  if (ok) {
    (void)y.release();
    (void)x.release();
  }
  bytes hash(20);
  // The hash is reversed like the numbers: hash[0] comes from byte 335 and hash[19] from byte 316.
  for (int i = 0; i < 20; i++) hash[i] = r[316 + 19 - i];
  DSA_SIG *sig = ok ? DSA_do_sign(hash.data(), 20, dsa) : nullptr;
  if (sig != nullptr) {
    const BIGNUM *sr = nullptr, *ss = nullptr;
    DSA_SIG_get0(sig, &sr, &ss);
    ok = put_number(a, 12, sr, 20) && put_number(a, 32, ss, 20);
  } else {
    ok = false;
  }
  DSA_SIG_free(sig);
  BN_CTX_free(ctx);
  DSA_free(dsa);
  if (!ok) put32(a, 8, 1);
  return a;
}

bytes dsa_verify(const bytes &r, bytes a) {
  const uint16_t pbits = be16(r, 14);
  DSA *dsa = dsa_of(r, 16, 36, 164, pbits);
  bn y = number(r, 292, pbits, 128), sr = number(r, 440, 160, 20), ss = number(r, 460, 160, 20);
  bool ok = dsa != nullptr && y && sr && ss && DSA_set0_key(dsa, y.get(), nullptr) == 1;
  if (ok) (void)y.release();
  DSA_SIG *sig = DSA_SIG_new();
  uint32_t result = 1;
  if (ok && sig != nullptr && DSA_SIG_set0(sig, sr.get(), ss.get()) == 1) {
    (void)sr.release();
    (void)ss.release();
    bytes hash(20);
    for (int i = 0; i < 20; i++) hash[i] = r[420 + 19 - i];
    // DSA_do_verify returns 0 for a mismatch and -1 for an error, so only an exact 1 counts as
    // good.
    if (DSA_do_verify(hash.data(), 20, sig, dsa) == 1) result = 0;
  }
  DSA_SIG_free(sig);
  DSA_free(dsa);
  if (!ok) put32(a, 8, 1);
  put32(a, 12, result);
  return a;
}

struct kind {
  uint16_t code;
  size_t len;
  bytes (*answer)(const bytes &, bytes);
};
// Each length covers the furthest byte its handler reads: dh_compute ends at 268 + 128 = 396,
// rsa_verify at 788 + 256 = 1044. A handler that reads further needs its entry raised too.
constexpr kind kKinds[] = {{99, 400, dh_generate}, {100, 396, dh_compute}, {101, 912, rsa_sign},
                           {102, 1044, rsa_verify}, {103, 572, dsa_sign},  {104, 588, dsa_verify}};

}  // namespace

bytes es_pkcs_answer(uint16_t code, const bytes &record) {
  for (const kind &k : kKinds) {
    if (k.code != code) continue;
    if (record.size() < k.len) return {};
    // The zero fill also sets the status word at byte 8 to success, so handlers touch it only on
    // failure.
    bytes a(kAnswerLen, 0);
    for (int i = 0; i < 8; i++) a[i] = record[i];  // device index and async id
    return k.answer(record, std::move(a));
  }
  return {};
}

}  // namespace tnp_peer
