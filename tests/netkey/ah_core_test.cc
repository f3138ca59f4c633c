// The authentication table: published vectors fed whole, byte by byte and
// cut at awkward places; the constructions that have no published vectors
// (64-byte pads on SHA-384 and SHA-512, keyed hashes) against references
// built here on libcrypto's digests; the pads for offload engines against
// the hash states after one block.
// The pads are checked against the hash states after one compression, which
// only the low-level digest interface shows.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/cmac.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "alg_support.h"
#include "netkey/ah_core.h"
#include "sys/errno.h"

using namespace algt;

#include <unistd.h>


namespace {

// Feeds the data through a row in the pieces given (the rest in one).
Bytes run_row(const ah_algorithm *a, sa &s, const Bytes &data, const std::vector<size_t> &cuts) {
  // A new state is made on each call, so one association can be run again and again with different
  // cuts.
  ah_digest_state st = s.state();
  EXPECT_EQ(a->init(&st, s.get()), 0);
  // The cuts must not add up to more than the data: the remainder below is an unsigned subtraction
  // and would wrap.
  size_t at = 0;
  for (size_t c : cuts) {
    a->update(&st, data.data() + at, c);
    at += c;
  }
  // This last update is made even when the cuts have used up the data, so an update of length zero
  // just before the result is exercised too.
  a->update(&st, data.data() + at, data.size() - at);
  // The buffer is zeroed and as large as the largest digest, so a caller can see both the full
  // digest and whether anything was written after it.
  Bytes out(AH_MAXSUMSIZE, 0);
  a->result(&st, out.data(), out.size());
  EXPECT_EQ(st.ctx, nullptr) << "result releases the context";
  return out;
}

Bytes cmac_run(sa &sav, const Bytes &data, const std::vector<size_t> &cuts) {
  // The CMAC functions are wrapped in a row of their own. The null and zero fields are harmless
  // here because run_row uses only init, update and result.
  static const ah_algorithm cmac = {nullptr, nullptr, 0, 0, "cmac", ah_aes_cmac_init, ah_aes_cmac_loop,
                                    ah_aes_cmac_result};
  return run_row(&cmac, sav, data, cuts);
}

// Builds the ways to cut n bytes: whole, after an empty update, byte by byte, and at a few odd
// places. No list adds up to more than n, as run_row requires.
std::vector<std::vector<size_t>> splits(size_t n) {
  std::vector<std::vector<size_t>> s = {{}, {0}};
  std::vector<size_t> bytes(n, 1);
  s.push_back(bytes);
  // The last piece is capped so the sum stays within n: for n = 4 the cuts are 3, 0 and 1, for n =
  // 20 they are 3, 0 and 5.
  if (n > 3) s.push_back({3, 0, 5 < n - 3 ? 5 : n - 3});
  if (n > 17) s.push_back({16, 1});
  // An empty update right after a full block is a trap for the AES MACs. They treat the final
  // block differently and so must hold a full block back until more data or the result call
  // arrives.
  if (n > 16) s.push_back({16, 0});
  return s;
}

struct vector_case {
  int alg;
  Bytes key, data;
  // Its length also decides how many bytes of the output are compared.
  std::string want;  // hex of the whole digest
};

TEST(ah_algorithms, PublishedVectorsHoweverTheDataIsCut) {
  const Bytes k0b16(16, 0x0b), k0b20(20, 0x0b), k0b20s(20, 0x0b), jefe = text("Jefe");
  const Bytes hi = text("Hi There"), what = text("what do ya want for nothing?");
  Bytes xk = hex("000102030405060708090a0b0c0d0e0f");
  // Gives the octets 0, 1, 2 and so on, n of them.
  auto seq = [](size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i);
    return b;
  };
  const std::vector<vector_case> cases = {
      // RFC 2202
      {SADB_AALG_MD5HMAC, k0b16, hi, "9294727a3638bb1c13f48ef8158bfc9d"},
      {SADB_AALG_MD5HMAC, jefe, what, "750c783e6ab0b503eaa86e310a5db738"},
      {SADB_AALG_SHA1HMAC, k0b20, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {SADB_AALG_SHA1HMAC, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // RFC 4231
      {SADB_AALG_SHA2_256, k0b20s, hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {SADB_AALG_SHA2_256, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // RFC 2286
      {SADB_AALG_RIPEMD160HMAC, k0b20, hi, "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668"},
      {SADB_AALG_RIPEMD160HMAC, jefe, what, "dda6c0213a485a9e24f4742064a7f033b43c4069"},
      // RFC 3566
      {SADB_AALG_AES_XCBC_MAC, xk, {}, "75f0251d528ac01c4573dfd584d79f29"},
      {SADB_AALG_AES_XCBC_MAC, xk, seq(3), "5b376580ae2f19afe7219ceef172756f"},
      {SADB_AALG_AES_XCBC_MAC, xk, seq(16), "d2a246fa349b68a79998a4394ff7a263"},
      {SADB_AALG_AES_XCBC_MAC, xk, seq(20), "47f51b4564966215b8985c63055ed308"},
      {SADB_AALG_AES_XCBC_MAC, xk, seq(32), "f54f0ec8d2b9f3d36807734bd5283fd4"},
      {SADB_AALG_AES_XCBC_MAC, xk, seq(34), "becbb3bccdb518a30677d5481fb6b4d8"},
      {SADB_AALG_AES_XCBC_MAC, xk, Bytes(1000, 0), "f0dafee895db30253761103b5d84528f"},
  };
  for (const vector_case &c : cases) {
    const ah_algorithm *a = ah_algorithm_lookup(c.alg);
    ASSERT_NE(a, nullptr);
    // One association serves every way of cutting, so a run that altered its key material would
    // spoil the runs after it.
    sa s(static_cast<uint16_t>(c.alg), c.key);
    const Bytes want = hex(c.want);
    for (const auto &cut : splits(c.data.size())) {
      Bytes got = run_row(a, s, c.data, cut);
      // The whole digest is compared, although the table's sumsiz for these algorithms is only 12
      // bytes.
      EXPECT_EQ(Bytes(got.begin(), got.begin() + want.size()), want)
          << a->name << " over " << c.data.size() << " bytes in " << cut.size() + 1 << " pieces";
      EXPECT_EQ(std::count(got.begin() + want.size(), got.end(), 0), AH_MAXSUMSIZE - want.size())
          << "nothing written past the digest";
    }
  }
}

TEST(ah_algorithms, AesCmacVectorsAndKeyDerivation) {
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes msg = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  // The lengths cover both endings of CMAC: 16 and 64 end on a full block, which is mixed with the
  // first subkey, while 0 and 40 end on a padded one, which takes the second.
  struct {
    size_t len;
    const char *want;
  } rfc4493[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                 {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                 {40, "dfa66747de9ae63030ca32611497c827"},
                 {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  sa s(SADB_AALG_AES_CMAC, key);
  for (auto &c : rfc4493) {
    Bytes m(msg.begin(), msg.begin() + c.len);
    for (const auto &cut : splits(c.len)) {
      Bytes got = cmac_run(s, m, cut);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), hex(c.want)) << c.len << " bytes";
    }
  }
  // RFC 4615: keys of other lengths are first MACed under the zero key.
  Bytes k20 = hex("000102030405060708090a0b0c0d0e0fedcb"), m20 = hex("000102030405060708090a0b0c0d0e0f10111213");
  // The key in k20 is 18 bytes long, so it goes through the derivation. The one given to s10 below
  // is exactly 16 and is used as it stands.
  sa s18(SADB_AALG_AES_CMAC, k20);
  Bytes got18 = cmac_run(s18, m20, {});
  EXPECT_EQ(Bytes(got18.begin(), got18.begin() + 16), hex("84a348a4a45d235babfffc0d2b4da09a"));
  sa s10(SADB_AALG_AES_CMAC, hex("000102030405060708090a0b0c0d0e0f"));
  Bytes got16 = cmac_run(s10, m20, {7, 0});
  EXPECT_EQ(Bytes(got16.begin(), got16.begin() + 16), hex("980ae87b5f4c9c5214f5b6a8455e4c2d"));
  // A 20-byte key derives its 16-byte key the same way: against libcrypto's CMAC.
  Bytes k = hex("0102030405060708090a0b0c0d0e0f1011121314");
  // An independent AES-128 CMAC. It is used twice below: over the long key to get the 16-byte
  // working key, then over the message under that key.
  auto lib_cmac = [](const Bytes &key16, const Bytes &m) {
    Bytes out(16);
    size_t n = 0;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    // The parameter constructor takes a non-const pointer, hence the cast. A length of 0 makes it
    // measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", const_cast<char *>("AES-128-CBC"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key16.data(), key16.size(), params);
    EVP_MAC_update(ctx, m.data(), m.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
  };
  Bytes derived = lib_cmac(Bytes(16, 0), k);
  sa s20(SADB_AALG_AES_CMAC, k);
  Bytes got = cmac_run(s20, m20, {3});
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), lib_cmac(derived, m20));
}

// HMAC over 64-byte pads, built on libcrypto's plain digest.
Bytes hmac64(const EVP_MD *md, const Bytes &key, const Bytes &data) {
  Bytes k = key;
  unsigned n = 0;
  // The limit is 64 for every digest, even SHA-384 and SHA-512, whose own block is 128 bytes. A
  // 64-byte key is kept; a 65-byte key is replaced by its digest, 16 bytes for MD5, and then
  // filled with zeros to 64.
  if (k.size() > 64) {
    Bytes d(EVP_MAX_MD_SIZE);
    EVP_Digest(k.data(), k.size(), d.data(), &n, md, nullptr);
    k.assign(d.begin(), d.begin() + n);
  }
  k.resize(64, 0);
  Bytes in, out;
  for (uint8_t b : k) in.push_back(b ^ 0x36);
  in.insert(in.end(), data.begin(), data.end());
  Bytes inner(EVP_MAX_MD_SIZE);
  EVP_Digest(in.data(), in.size(), inner.data(), &n, md, nullptr);
  inner.resize(n);
  // The outer hash uses the same 64-byte key block, with the other constant, followed by the inner
  // digest.
  for (uint8_t b : k) out.push_back(b ^ 0x5c);
  out.insert(out.end(), inner.begin(), inner.end());
  Bytes mac(EVP_MAX_MD_SIZE);
  EVP_Digest(out.data(), out.size(), mac.data(), &n, md, nullptr);
  mac.resize(n);
  return mac;
}

TEST(ah_algorithms, HmacRowsAgainstReferencesAtTheKeyBlockEdge) {
  struct {
    int alg;
    const EVP_MD *md;
    // Where this is false, hmac64 is the only reference. Where it is true the row is checked
    // against both, which also shows that hmac64 itself is right.
    bool standard;  // the same as libcrypto's HMAC (128-byte pads for SHA-384/512)
  } rows[] = {{SADB_AALG_MD5HMAC, EVP_md5(), true},          {SADB_AALG_SHA1HMAC, EVP_sha1(), true},
              {SADB_AALG_SHA2_256, EVP_sha256(), true},      {SADB_AALG_SHA2_384, EVP_sha384(), false},
              {SADB_AALG_SHA2_512, EVP_sha512(), false},     {SADB_AALG_RIPEMD160HMAC, EVP_ripemd160(), true}};
  const Bytes data = text("the quick brown fox jumps over the lazy dog, twice over the lazy dog");
  for (auto &r : rows) {
    const ah_algorithm *a = ah_algorithm_lookup(r.alg);
    // 64 is the longest key used directly and 65 the first that is hashed.
    for (size_t klen : {16, 64, 65, 100}) {
      Bytes key(klen);
      // The bytes all differ within these lengths, so a key that is shifted or cut short changes
      // the digest.
      for (size_t i = 0; i < klen; i++) key[i] = static_cast<uint8_t>(7 * i + 1);
      sa s(static_cast<uint16_t>(r.alg), key);
      Bytes want = hmac64(r.md, key, data);
      // The 68 bytes of data are fed as 3, 0, 5 and 60, so the input runs past one 64-byte block.
      Bytes got = run_row(a, s, data, {3, 0, 5});
      EXPECT_EQ(Bytes(got.begin(), got.begin() + want.size()), want) << a->name << " key " << klen;
      if (r.standard) {
        Bytes lib(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        HMAC(r.md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), lib.data(), &n);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + n), Bytes(lib.begin(), lib.begin() + n)) << a->name;
      }
    }
  }
}

// H(K, 0x80, zeros, bit length, data, K).
Bytes keyed_ref(const EVP_MD *md, const Bytes &k, const Bytes &data) {
  Bytes in = k;
  // The pad leaves room for the 8 length bytes at the end of a block. A 16-byte key gets 40, and
  // 16 + 40 + 8 = 64; a 56-byte key gets 64, and 56 + 64 + 8 = 128.
  size_t pad = k.size() <= 55 ? 56 - k.size() : 120 - k.size();
  in.push_back(0x80);
  // The 0x80 is itself the first pad byte, so pad - 1 zeros follow. At 55 bytes pad is 1 and no
  // zero is needed; at 120 it is 0, and the unsigned pad - 1 would wrap without this test.
  if (pad > 1) in.insert(in.end(), pad - 1, 0);
  uint64_t bits = 8 * k.size();
  // The bit count goes out lowest byte first, for SHA-1 as well as MD5. A 16-byte key gives 128,
  // written as 0x80 and seven zeros.
  for (int i = 0; i < 8; i++) in.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  in.insert(in.end(), data.begin(), data.end());
  in.insert(in.end(), k.begin(), k.end());
  Bytes d(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), d.data(), &n, md, nullptr);
  d.resize(n);
  return d;
}

TEST(ah_algorithms, KeyedHashesPadToTheBlockAndRefuseKeysTheirPadCannotHold) {
  const Bytes data = text("keyed");
  // The lengths take in the empty key, both sides of the step from one block to two, and 120, the
  // longest key accepted.
  for (size_t klen : {0, 16, 55, 56, 100, 120}) {
    Bytes key(klen, 0xa5);
    sa m(SADB_X_AALG_MD5, key), s(SADB_X_AALG_SHA, key);
    Bytes got = run_row(ah_algorithm_lookup(SADB_X_AALG_MD5), m, data, {1});
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), keyed_ref(EVP_md5(), key, data)) << "keyed MD5, key " << klen;
    // The whole input is one or two 64-byte blocks before the data: the
    // 55-byte key fills its block exactly, the 56-byte key needs a second.
    if (klen == 55 || klen == 56) EXPECT_EQ((klen + (klen <= 55 ? 56 - klen : 120 - klen) + 8) % 64, 0u);
    got = run_row(ah_algorithm_lookup(SADB_X_AALG_SHA), s, data, {});
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 20), keyed_ref(EVP_sha1(), key, data)) << "keyed SHA-1";
  }
  for (int alg : {SADB_X_AALG_MD5, SADB_X_AALG_SHA}) {
    // One byte over the limit. The refusal must also leave the context null, so the caller has
    // nothing to release.
    sa big(static_cast<uint16_t>(alg), Bytes(121, 1));
    ah_digest_state st = big.state();
    EXPECT_EQ(ah_algorithm_lookup(alg)->init(&st, big.get()), EINVAL);
    EXPECT_EQ(st.ctx, nullptr);
  }
}

TEST(ah_algorithms, TableRowsLookupsAndMaturity) {
  EXPECT_EQ(ah_algorithm_lookup(4), nullptr);
  EXPECT_EQ(ah_algorithm_lookup(253), nullptr);
  EXPECT_EQ(ah_algorithm_lookup(0), nullptr);
  EXPECT_EQ(ah_algorithm_lookup(1), nullptr);
  struct {
    int alg;
    const char *name;
    // The sum is in bytes but the key limits are in bits: 160 for hmac-sha1 is a 20-byte key.
    int sum, kmin, kmax;
  } rows[] = {{2, "hmac-md5", 12, 128, 128},          {3, "hmac-sha1", 12, 160, 160},
              {249, "keyed-md5", 12, 128, 128},       {250, "keyed-sha1", 12, 160, 160},
              {251, "none", 0, 0, 2048},              {5, "hmac-sha2-256", 12, 256, 256},
              {6, "hmac-sha2-384", 12, 384, 384},     {7, "hmac-sha2-512", 12, 512, 512},
              {8, "hmac-ripemd160", 12, 160, 160},    {9, "aes-xcbc-mac", 12, 128, 128},
              {252, "TCP-MD5", 12, 1, 80}};
  for (auto &r : rows) {
    const ah_algorithm *a = ah_algorithm_lookup(r.alg);
    ASSERT_NE(a, nullptr) << r.alg;
    EXPECT_STREQ(a->name, r.name);
    EXPECT_EQ(a->sumsiz(nullptr), r.sum) << r.name;
    EXPECT_EQ(a->keymin, r.kmin);
    EXPECT_EQ(a->keymax, r.kmax);
  }
  // The second key is 128 bits where hmac-sha1 needs 160, and the third names algorithm 4, which
  // has no row. Maturity answers 0 for accepted and 1 for refused.
  sa good(SADB_AALG_SHA1HMAC, Bytes(20, 1)), shortk(SADB_AALG_SHA1HMAC, Bytes(16, 1)), odd(4, Bytes(20, 1));
  EXPECT_EQ(ah_common_mature(good.get()), 0);
  EXPECT_EQ(ah_common_mature(shortk.get()), 1);
  EXPECT_EQ(ah_common_mature(odd.get()), 1);
  // The key is still a good one; clearing this field alone is enough for a refusal.
  good.e.sa_has_auth = 0;
  EXPECT_EQ(ah_common_mature(good.get()), 1);
  sa none(SADB_X_AALG_NULL, {});
  none.e.sa_proto = 51;
  EXPECT_EQ(ah_none_mature(none.get()), 1) << "AH without a digest";
  // The same association is accepted under protocol 50, ESP, so it is the protocol that decides.
  none.e.sa_proto = 50;
  EXPECT_EQ(ah_none_mature(none.get()), 0);
  // The digestless rows leave the output alone.
  ah_digest_state st = {};
  EXPECT_EQ(ah_none_init(&st, none.get()), 0);
  uint8_t out[4] = {1, 2, 3, 4};
  ah_none_loop(&st, out, 4);
  ah_none_result(&st, out, 4);
  EXPECT_EQ(out[3], 4);
}

TEST(ah_algorithms_death, BrokenStatesStopTheSystemWithTheOperationsName) {
  uint8_t b[16] = {};
  // The cases use two kinds of broken state: a null pointer, and a state whose context is null.
  // Each statement runs in a child process, so the cases cannot disturb one another.
  ah_digest_state empty = {};
  // The pattern is a regular expression matched against the child's standard error, so the
  // question mark has to be escaped to stand for itself.
  EXPECT_DEATH(on_stderr([&] { ah_hmac_sha1_loop(&empty, b, 1); }), "ah_hmac_sha1_loop: what\\?");
  EXPECT_DEATH(on_stderr([&] { ah_hmac_sha2_512_result(nullptr, b, 1); }), "ah_hmac_sha2_512_result: what\\?");
  EXPECT_DEATH(on_stderr([&] { ah_keyed_md5_init(nullptr, nullptr); }), "ah_keyed_md5_init: what\\?");
  EXPECT_DEATH(on_stderr([&] { ah_aes_xcbc_mac_loop(&empty, b, 1); }), "ah_aes_xcbc_mac_loop: what\\?");
  EXPECT_DEATH(on_stderr([&] { ah_aes_cmac_init(nullptr, nullptr); }), "ah_aes_cmac_init: NULL state passed");
  EXPECT_DEATH(on_stderr([&] { ah_aes_cmac_loop(&empty, b, 1); }), "ah_aes_cmac_loop: NULL state or context");
  EXPECT_DEATH(on_stderr([&] { ah_aes_cmac_result(&empty, b, 1); }), "ah_aes_cmac_result: NULL state or context");
}

TEST(ah_algorithms, AuthPadsAreTheHashStatesAfterOnePadBlock) {
  Bytes key(20);
  for (int i = 0; i < 20; i++) key[i] = static_cast<uint8_t>(0x30 + i);
  // Writes each state word highest byte first. That layout is expected for MD5 too, although MD5
  // prints its own digest lowest byte first.
  auto be_words = [](const uint32_t *w, int n) {
    Bytes b;
    for (int i = 0; i < n; i++)
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w[i] >> s));
    return b;
  };
  for (int alg : {SADB_AALG_MD5HMAC, SADB_AALG_SHA1HMAC}) {
    const size_t len = alg == SADB_AALG_MD5HMAC ? 16 : 20;
    // A longer record than the hash's key: only its first bytes count.
    Bytes rec_key = key;
    // For MD5 this leaves the 20 bytes of key, of which the last four must be ignored; for SHA-1
    // it appends four bytes of 0xff, which must be ignored as well.
    rec_key.resize(len + 4, 0xff);
    sa s(static_cast<uint16_t>(alg), rec_key);
    uint8_t inner[20] = {}, outer[20] = {};
    const ah_key sk = ah_sa_key(s.get());
    ah_get_auth_pads(&sk, inner, outer);
    for (int which = 0; which < 2; which++) {
      uint8_t pad[64] = {};
      // Beyond the key the block is the bare constant, 0x36 for the inner pad and 0x5c for the
      // outer, because the key is extended with zeros.
      for (size_t i = 0; i < 64; i++) pad[i] = static_cast<uint8_t>((i < len ? key[i] : 0) ^ (which ? 0x5c : 0x36));
      Bytes want;
      if (alg == SADB_AALG_MD5HMAC) {
        MD5_CTX c;
        MD5_Init(&c);
        // Runs a single compression over the block without the closing padding and length, so the
        // words left in the context are the state an engine would continue from.
        MD5_Transform(&c, pad);
        const uint32_t w[4] = {c.A, c.B, c.C, c.D};
        want = be_words(w, 4);
      } else {
        SHA_CTX c;
        SHA1_Init(&c);
        SHA1_Transform(&c, pad);
        const uint32_t w[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
        want = be_words(w, 5);
      }
      const uint8_t *got = which ? outer : inner;
      EXPECT_EQ(Bytes(got, got + len), want) << (alg == 2 ? "MD5" : "SHA-1") << (which ? " outer" : " inner");
    }
  }
  sa other(SADB_AALG_SHA2_256, key);
  uint8_t inner[20] = {}, outer[20] = {};
  const ah_key ok = ah_sa_key(other.get());
  ah_get_auth_pads(&ok, inner, outer);
  // The buffers started as zeros, so unchanged zeros show that the call returned without touching
  // them. The check is on the inner one.
  EXPECT_EQ(Bytes(inner, inner + 20), Bytes(20, 0)) << "other algorithms write nothing";
}

}  // namespace
