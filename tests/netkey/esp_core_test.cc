// The ESP cipher rows over buffer chains against libcrypto's EVP CBC over a
// flat copy (DES, 3DES, Blowfish, CAST-128 from its legacy provider), RC5
// and counter-mode AES against published vectors, the rows' refusals, and
// the IV that each packet takes from the random source.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>

#include "alg_support.h"
#include "crypto/cbc_walk.h"
#include "crypto/esp_core.h"
#include "crypto/rc5.h"
#include "dev/random/randomdev.h"
#include "prf/console.h"
#include "sys/errno.h"

using namespace algt;

namespace {

// The lengths are 4 + 4 + 8, so the IV field covers bytes 8 to 15 and the ciphertext starts at
// byte 16. The null row's packets carry no IV and do not follow this layout.
constexpr size_t kHdr = 16;  // SPI, sequence number, IV

// libcrypto's CBC over a flat copy; the legacy provider holds DES, Blowfish
// and CAST-128.
Bytes evp_cbc(const char *cipher, const Bytes &key, const Bytes &iv, const Bytes &data, bool enc) {
  // Loading a provider explicitly turns off libcrypto's automatic loading of the default one, so
  // both are loaded here. The statics make this happen once per process, and the providers stay
  // loaded for later calls.
  static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)deflt;
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  EXPECT_NE(c, nullptr) << cipher;
  if (c == nullptr) return {};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Initialised in two passes: the cipher must be set before its key length can be changed, and
  // the key can only be read once that length is known. Blowfish and CAST-128 need this for
  // lengths such as 5 or 56 bytes.
  EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, enc);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), enc);
  // With padding off the output is exactly as long as the input, as in the rows under test, and
  // decryption does not look for pad bytes. The data must then be a whole number of 8-byte blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  out.resize(n + m);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

// The fixed part is SPI 0x1001 and sequence number 7, each in network order. An empty iv puts the
// payload straight at byte 8, which is how the null row is tested.
Bytes packet(const Bytes &iv, const Bytes &payload) {
  Bytes p = hex("0000100100000007");
  p.insert(p.end(), iv.begin(), iv.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Needs a packet built with an 8-byte IV: a chain of fewer than kHdr bytes would put the start of
// the range past its end.
Bytes payload_of(const chain &c) {
  Bytes f = c.flat();
  return Bytes(f.begin() + kHdr, f.end());
}

struct cbc_case {
  int alg;
  const char *evp;
  std::vector<size_t> keylens;
};

// The CAST-128 lengths 10 and 11 lie on either side of the change from 12 to 16 rounds. The key
// lengths here are in bytes; the sa constructor turns them into bits.
const std::vector<cbc_case> kCbcRows = {{SADB_EALG_DESCBC, "DES-CBC", {8}},
                                        {SADB_EALG_3DESCBC, "DES-EDE3-CBC", {24}},
                                        {SADB_EALG_BLOWFISHCBC, "BF-CBC", {5, 16, 56}},
                                        {SADB_EALG_CAST128CBC, "CAST5-CBC", {5, 10, 11, 16}}};

// Chains that cut the ciphertext badly: 3 + 5 around an empty buffer, the
// header ending exactly at a buffer's end before an empty one, single bytes.
const std::vector<std::vector<size_t>> kCuts = {
    {}, {kHdr + 3, 0, 5}, {kHdr, 0}, {kHdr - 1, 1, 0, 0, 7}, {5, 6, 7, 8, 9, 10, 11}, {kHdr + 8, 1, 1, 1, 1, 1, 1, 1, 1}};

TEST(crypto_cbc_walk, CbcRowsOverCutChainsEqualEvpOverAFlatCopy) {
  // The fixed seed gives the same keys, IVs and data on every run, so a failure can be repeated.
  std::mt19937 rng(115);
  auto random_bytes = [&](size_t n) {
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  for (const cbc_case &r : kCbcRows) {
    const esp_algorithm *a = esp_algorithm_lookup(r.alg);
    ASSERT_NE(a, nullptr);
    for (size_t klen : r.keylens) {
      // Payloads run from 8 to 264 bytes. With a single block, the cut {19, 0, 5} uses up the
      // 24-byte packet exactly, and longer cuts end in empty buffers, since chain clamps them to
      // the data.
      for (size_t blocks : {1, 2, 5, 33}) {
        Bytes key = random_bytes(klen), iv = random_bytes(8), plain = random_bytes(8 * blocks);
        Bytes want = evp_cbc(r.evp, key, iv, plain, true);
        for (const auto &cut : kCuts) {
          SCOPED_TRACE(std::string(a->name) + " key " + std::to_string(klen) + " blocks " + std::to_string(blocks) +
                       " pieces " + std::to_string(cut.size() + 1));
          // A new SA for each cut: encrypting replaces the SA's IV for the next packet, so a
          // second encryption through the same SA would no longer give want.
          sa s(0, {}, static_cast<uint16_t>(r.alg), &key, &iv);
          // Encryption needs the IV field in one buffer.
          std::vector<size_t> ecut = cut;
          // In {15, 1, ...} the last IV byte falls into the second buffer, and {5, 6, ...} splits
          // the field as well. Both are swapped for a cut that keeps the 16 header bytes together
          // but still divides the first block 3 + 5. Decryption below runs over the original cut.
          if (!ecut.empty() && ecut[0] < kHdr) ecut = {kHdr + 3, 0, 5};
          // The IV field starts as zeros, so finding the SA's IV there afterwards shows that
          // encrypt wrote it.
          chain out(packet(Bytes(8, 0), plain), ecut);
          ASSERT_EQ(a->encrypt(out.head(), 0, plain.size(), s.get(), a, 8), 0);
          EXPECT_EQ(payload_of(out), want);
          Bytes f = out.flat();
          EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + kHdr), iv) << "the SA's IV goes into the packet";
          // Decryption starts from libcrypto's ciphertext and not from the row's own output, so
          // that matching mistakes in the two directions cannot cancel out.
          chain in(packet(iv, want), cut);
          ASSERT_EQ(a->decrypt(in.head(), 0, s.get(), a, 8), 0);
          EXPECT_EQ(payload_of(in), plain);
          EXPECT_TRUE(in.guards_intact() && out.guards_intact()) << "nothing written past a buffer";
          // Checks the reference itself: what libcrypto encrypted must also come back as plain.
          EXPECT_EQ(evp_cbc(r.evp, key, iv, want, false), plain);
        }
      }
    }
  }
}

TEST(esp_algorithms, CastRoundsFollowTheKeyLength) {
  // 10 bytes: 12 rounds, unlike the same key zero-filled to 16 bytes
  // (16 rounds); 11 bytes: 16 rounds, the same as zero-filled.
  const Bytes iv(8, 0x11), plain(16, 0x42);
  for (size_t klen : {10, 11}) {
    Bytes key(klen, 0x5a), padded = key;
    // CAST-128 fills a short key with zeros up to 16 bytes, so both keys expand alike and only the
    // round count can make the ciphertexts differ. At 10 bytes (80 bits) the row runs 12 rounds
    // and libcrypto, given 16 bytes, runs 16.
    padded.resize(16, 0);
    sa s(0, {}, SADB_EALG_CAST128CBC, &key, &iv);
    const esp_algorithm *a = esp_algorithm_lookup(SADB_EALG_CAST128CBC);
    chain c(packet(iv, plain), {});
    ASSERT_EQ(a->encrypt(c.head(), 0, plain.size(), s.get(), a, 8), 0);
    Bytes as16 = evp_cbc("CAST5-CBC", padded, iv, plain, true);
    if (klen == 10)
      EXPECT_NE(payload_of(c), as16);
    else
      EXPECT_EQ(payload_of(c), as16);
  }
}

TEST(esp_algorithms, Rc5VectorsAndCbcRoundTrip) {
  // The published RC5-32/12/16 examples chain each ciphertext into the next
  // key's plaintext.
  struct {
    const char *key, *pt, *ct;
  } v[] = {{"00000000000000000000000000000000", "0000000000000000", "21a5dbee154b8f6d"},
           {"915f4619be41b2516355a50110a9ce91", "21a5dbee154b8f6d", "f7c013ac5b2b8952"},
           {"783348e75aeb0f2fd7b169bb8dc16787", "f7c013ac5b2b8952", "2f42b3b70369fc92"},
           {"dc49db1375a5584f6485b413b5f12baf", "2f42b3b70369fc92", "65c178b284d197cc"},
           {"5269f149d41ba0152497574d7f153125", "65c178b284d197cc", "eb44e415da319824"}};
  for (auto &t : v) {
    Bytes key = hex(t.key), pt = hex(t.pt), ct = hex(t.ct);
    uint32_t ek[RC5_KEYWORDS(12)];
    // The schedule is expanded for a given number of rounds, so the same 12 must go to the array
    // size, the expansion and both block calls.
    set_rc5_expandkey(ek, key.data(), key.size(), 12);
    uint8_t out[8], back[8];
    rc5_encrypt_rounds(out, pt.data(), ek, 12);
    EXPECT_EQ(Bytes(out, out + 8), ct) << t.key;
    // Decrypts what the code itself produced, which the line above has just compared with the
    // published ciphertext.
    rc5_decrypt_rounds(back, out, ek, 12);
    EXPECT_EQ(Bytes(back, back + 8), pt);
  }
  // The row's 16 rounds: CBC by hand over the block function, then the row
  // over a cut chain.
  Bytes key = hex("0102030405"), iv = hex("0001020304050607"), plain(24);
  // The values run 0, 3, 6 up to 69, so no two blocks are alike and a swapped or repeated block
  // would show.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 3);
  uint32_t ek[RC5_KEYWORDS(16)];
  set_rc5_expandkey(ek, key.data(), key.size(), 16);
  Bytes want, prev = iv;
  for (size_t b = 0; b < plain.size(); b += 8) {
    uint8_t x[8], y[8];
    // Each plaintext block is XORed with the previous ciphertext block, and the first one with the
    // IV; prev carries that value from round to round of the loop.
    for (int i = 0; i < 8; i++) x[i] = plain[b + i] ^ prev[i];
    rc5_encrypt_round16(y, x, ek);
    want.insert(want.end(), y, y + 8);
    prev.assign(y, y + 8);
  }
  const esp_algorithm *a = esp_algorithm_lookup(SADB_EALG_RC5CBC);
  sa s(0, {}, SADB_EALG_RC5CBC, &key, &iv);
  // The 40-byte packet becomes buffers of 19, 0, 5 and 16 bytes: the first block is split 3 + 5
  // around the empty buffer and the other two lie whole in the last.
  chain c(packet(Bytes(8, 0), plain), {kHdr + 3, 0, 5});
  ASSERT_EQ(a->encrypt(c.head(), 0, plain.size(), s.get(), a, 8), 0);
  EXPECT_EQ(payload_of(c), want);
  // A different split for decryption, 5 + 3 with no empty buffer between, so the two directions do
  // not depend on the same cut.
  chain d(packet(iv, want), {kHdr + 5, 3});
  ASSERT_EQ(a->decrypt(d.head(), 0, s.get(), a, 8), 0);
  EXPECT_EQ(payload_of(d), plain);
}

TEST(esp_algorithms, AesCounterModeVectorsOverChains) {
  // RFC 3686 test vectors 1 and 2 (AES-128).
  struct {
    const char *key, *nonce, *iv, *pt, *ct;
  } v[] = {{"ae6852f8121067cc4bf7a5765577f39e", "00000030", "0000000000000000", "53696e676c6520626c6f636b206d7367",
            "e4095d4fb7a7b3792d6175a3261311b8"},
           {"7e24067817fae0d743d6ce1f32539163", "006cb6db", "c0543b59da48d90b",
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
            "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"}};
  for (auto &t : v) {
    Bytes material = hex(t.key), nonce = hex(t.nonce), iv = hex(t.iv), pt = hex(t.pt), ct = hex(t.ct);
    // The SA's key material is the AES key followed by the 4-byte nonce, 20 bytes for AES-128. The
    // other 8 bytes of the vector's counter block prefix travel in the packet as the IV.
    material.insert(material.end(), nonce.begin(), nonce.end());
    // The algorithm number can stay 0, because the counter-mode functions are called directly and
    // not through the table.
    sa s(0, {}, 0, &material, &iv);
    ASSERT_EQ(esp_aesctr_mature(s.get()), 0);
    std::vector<uint8_t> sched(esp_aesctr_schedlen());
    ASSERT_EQ(esp_aesctr_schedule(s.get(), sched.data()), 0);
    for (const auto &cut : kCuts) {
      // The first vector is one AES block, the second is two, so the second also checks that the
      // counter moves on between blocks, wherever the buffers are cut.
      chain in(packet(iv, ct), cut);
      ASSERT_EQ(esp_aesctr_decrypt(in.head(), 0, s.get(), sched.data(), 8), 0);
      EXPECT_EQ(payload_of(in), pt) << cut.size() + 1 << " pieces";
      EXPECT_TRUE(in.guards_intact());
    }
    chain out(packet(Bytes(8, 0), pt), {kHdr + 1, 0, 2});
    ASSERT_EQ(esp_aesctr_encrypt(out.head(), 0, pt.size(), s.get(), sched.data(), 8), 0);
    // The whole packet is compared, not just the payload: the IV field went in as zeros and must
    // come out holding the SA's IV, with SPI and sequence number unchanged.
    EXPECT_EQ(out.flat(), packet(iv, ct));
    // The SA keeps its schedule from packet to packet; keyed again with
    // other material it follows the new key.
    chain again(packet(iv, ct), {});
    ASSERT_EQ(esp_aesctr_decrypt(again.head(), 0, s.get(), sched.data(), 8), 0);
    EXPECT_EQ(payload_of(again), pt);
    Bytes other = material;
    // One flipped bit in the first key byte is enough. The new schedule is written over the old
    // one in the same buffer, so a leftover of the first key would still decrypt to pt.
    other[0] ^= 1;
    sa s2(0, {}, 0, &other, &iv);
    ASSERT_EQ(esp_aesctr_schedule(s2.get(), sched.data()), 0);
    chain rekeyed(packet(iv, ct), {});
    ASSERT_EQ(esp_aesctr_decrypt(rekeyed.head(), 0, s2.get(), sched.data(), 8), 0);
    EXPECT_NE(payload_of(rekeyed), pt);
    esp_aesctr_unschedule(sched.data());
    EXPECT_EQ(sched, std::vector<uint8_t>(esp_aesctr_schedlen(), 0)) << "released and wiped";
  }
  Bytes bad(20, 1);
  // Of 17 bytes, 4 are the nonce, which leaves 13 for the key, and AES has no such key length. The
  // mature functions return 1 to refuse an SA and 0 to accept it.
  bad.resize(17);
  sa s(0, {}, 0, &bad, nullptr);
  EXPECT_EQ(esp_aesctr_mature(s.get()), 1);
}

TEST(esp_algorithms, RowsRefuseWhatTheyCannotTransform) {
  const Bytes iv(8, 3);
  struct {
    int alg;
    Bytes key;
  } rows[] = {{SADB_EALG_DESCBC, Bytes(8, 0x13)},
              {SADB_EALG_3DESCBC, Bytes(24, 0x13)},
              {SADB_EALG_BLOWFISHCBC, Bytes(16, 0x13)},
              {SADB_EALG_CAST128CBC, Bytes(16, 0x13)},
              {SADB_EALG_RC5CBC, Bytes(16, 0x13)}};
  for (auto &r : rows) {
    const esp_algorithm *a = esp_algorithm_lookup(r.alg);
    SCOPED_TRACE(a->name);
    sa s(0, {}, static_cast<uint16_t>(r.alg), &r.key, &iv);
    chain twelve(packet(iv, Bytes(12, 9)), {});
    {
      // The capture lives only in this block, so the text searched below comes from this one
      // decrypt call.
      console_capture cons;
      EXPECT_EQ(a->decrypt(twelve.head(), 0, s.get(), a, 8), EINVAL) << "12 bytes of ciphertext";
      const std::string fn = r.alg == SADB_EALG_DESCBC        ? "esp_descbc_decrypt"
                             : r.alg == SADB_EALG_3DESCBC     ? "esp_3descbc_decrypt"
                             : r.alg == SADB_EALG_BLOWFISHCBC ? "esp_blowfish_cbc_decrypt"
                             : r.alg == SADB_EALG_CAST128CBC  ? "esp_cast128cbc_decrypt"
                                                              : "esp_rc5cbc_decrypt";
      EXPECT_NE(cons.text().find(fn + ": payload length must be multiple of 8\n"), std::string::npos) << cons.text();
    }
    // One whole block would have fitted into the 12 bytes, so an unchanged packet shows that the
    // length is checked before anything is written.
    EXPECT_EQ(twelve.flat(), packet(iv, Bytes(12, 9))) << "left untouched";
    chain ok(packet(iv, Bytes(16, 9)), {});
    // The chain holds 16 payload bytes here; it is the length argument of 12 that is refused.
    EXPECT_EQ(a->encrypt(ok.head(), 0, 12, s.get(), a, 8), EINVAL);
    EXPECT_EQ(a->decrypt(ok.head(), 0, s.get(), a, 4), EINVAL) << "an IV length other than the SA's";
    // The SA has no IV and so a length of 0, which agrees with the 0 passed in. The refusal
    // therefore comes from the rows' own demand for 8 bytes and not from a mismatch.
    sa noiv(0, {}, static_cast<uint16_t>(r.alg), &r.key, nullptr);
    EXPECT_EQ(a->decrypt(ok.head(), 0, noiv.get(), a, 0), EINVAL) << "the CBC rows need an 8-byte IV";
    Bytes tiny(4, 1);
    sa shortkey(0, {}, static_cast<uint16_t>(r.alg), &tiny, &iv);
    EXPECT_EQ(a->decrypt(ok.head(), 0, shortkey.get(), a, 8), EINVAL) << "a key below the row's bounds";
    // The same short key is refused twice: when the SA is set up, and again when a packet reaches
    // the row.
    EXPECT_EQ(a->mature(shortkey.get()), 1);
    EXPECT_EQ(a->mature(s.get()), 0);
    EXPECT_EQ(a->pad_boundary, 8u);
    EXPECT_EQ(a->ivlen(s.get()), 8);
  }
  // DES weak keys, alone or as any third of a triple-DES key.
  const Bytes weak = hex("0101010101010101"), fine = hex("133457799bbcdff1");
  const esp_algorithm *des = esp_algorithm_lookup(SADB_EALG_DESCBC), *des3 = esp_algorithm_lookup(SADB_EALG_3DESCBC);
  sa wd(0, {}, SADB_EALG_DESCBC, &weak, &iv);
  chain p(packet(iv, Bytes(8, 1)), {});
  EXPECT_EQ(des->decrypt(p.head(), 0, wd.get(), des, 8), EINVAL);
  EXPECT_EQ(des->mature(wd.get()), 1);
  for (int third = 0; third < 3; third++) {
    Bytes k;
    // Puts the weak key in position third and the sound key in the other two, so for third = 1 the
    // key is fine, weak, fine.
    for (int i = 0; i < 3; i++) k.insert(k.end(), (i == third ? weak : fine).begin(), (i == third ? weak : fine).end());
    sa w3(0, {}, SADB_EALG_3DESCBC, &k, &iv);
    EXPECT_EQ(des3->encrypt(p.head(), 0, 8, w3.get(), des3, 8), EINVAL) << "third " << third;
    EXPECT_EQ(des3->mature(w3.get()), 1);
  }
  // The null row changes nothing; row 0 is empty; numbers without rows.
  const esp_algorithm *null = esp_algorithm_lookup(SADB_EALG_NULL);
  // Eight header bytes and five payload bytes: no multiple of 8, yet accepted, as the null row
  // pads to 1. The SA passed in holds the weak DES key, which this row does not mind.
  chain n(packet({}, Bytes(5, 7)), {});
  EXPECT_EQ(null->decrypt(n.head(), 0, wd.get(), null, 0), 0);
  EXPECT_EQ(n.flat(), packet({}, Bytes(5, 7)));
  EXPECT_EQ(null->pad_boundary, 1u);
  // Row 0 can be looked up but has no functions, while the numbers below give a null pointer; a
  // caller has to test for both.
  EXPECT_EQ(esp_algorithm_lookup(0)->decrypt, nullptr);
  for (int none : {1, 4, 5, 9, 10, 12, 255}) EXPECT_EQ(esp_algorithm_lookup(none), nullptr) << none;
}

TEST(crypto_cbc_walk, WalkersRefuseShortChainsAndPartialBlocks) {
  Bytes ks(128, 0);
  const uint8_t iv[8] = {};
  // The buffers hold 3, 0 and 17 bytes, 20 in all. Because the chain is compared at the end, a
  // call that processed the blocks that fit before finding the end would fail the test.
  chain c(Bytes(20, 1), {3, 0, 17});
  EXPECT_EQ(des_cbc_encrypt(c.head(), 24, 0, ks.data(), iv, CBC_ENCRYPT), EINVAL) << "offset past the end";
  EXPECT_EQ(des_cbc_encrypt(c.head(), 0, 24, ks.data(), iv, CBC_ENCRYPT), EINVAL) << "length past the end";
  // Offset and length are each within the 20 bytes; only their sum of 24 is too much.
  EXPECT_EQ(des_cbc_encrypt(c.head(), 8, 16, ks.data(), iv, CBC_ENCRYPT), EINVAL) << "offset + length past the end";
  EXPECT_EQ(des_cbc_encrypt(c.head(), 0, 12, ks.data(), iv, CBC_ENCRYPT), EINVAL) << "a partial block";
  EXPECT_EQ(c.flat(), Bytes(20, 1));
}

// Sources of the random bytes: one that fills each read whole with a
// pattern of its own per read, and one that delivers at most three bytes a
// call, counting up.
int g_reads;
// Read k fills byte i with 0xa0 + 16k + i, so two 8-byte reads give a0 to a7 and then b0 to b7.
// Here g_reads counts calls.
int pattern_reader(void *buf, int count) {
  auto *p = static_cast<uint8_t *>(buf);
  for (int i = 0; i < count; i++) p[i] = static_cast<uint8_t>(0xa0 + 16 * g_reads + i);
  g_reads++;
  return count;
}
// Here g_reads counts bytes, not calls, so the values run on without a gap. Eight bytes take three
// calls, 3 + 3 + 2, and the consumer must keep asking until its vector is full.
int short_reader(void *buf, int count) {
  auto *p = static_cast<uint8_t *>(buf);
  const int n = count < 3 ? count : 3;
  for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(0x40 + g_reads++);
  return n;
}

// Every packet after the first carries a vector wholly new from the
// source, however the source cuts its reads: none of its bytes is kept from
// the vector before.
TEST(esp_algorithms, EachPacketsIvComesFromTheRandomSource) {
  struct row {
    const char *what;
    int (*reader)(void *, int);
    int step;  // how far the bytes of one vector move on from the last's
  } rows[] = {{"whole reads", pattern_reader, 16}, {"reads of three bytes", short_reader, 8}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    random_yarrow_init_harvester(nullptr, r.reader);
    // Both readers derive their bytes from this counter, so it has to start from 0 again for each
    // row.
    g_reads = 0;
    const Bytes key(24, 0x31), iv0 = hex("0102030405060708"), plain(8, 0);
    sa s(0, {}, SADB_EALG_3DESCBC, &key, &iv0);
    const esp_algorithm *a = esp_algorithm_lookup(SADB_EALG_3DESCBC);
    std::vector<Bytes> ivs;
    // The first packet carries the SA's own IV, so it takes three to see two vectors from the
    // source and the step between them.
    for (int i = 0; i < 3; i++) {
      chain c(packet(Bytes(8, 0), plain), {});
      ASSERT_EQ(a->encrypt(c.head(), 0, 8, s.get(), a, 8), 0);
      Bytes f = c.flat();
      ivs.emplace_back(f.begin() + 8, f.begin() + kHdr);
    }
    // Takes the test's reader away again, so that later tests do not draw from it.
    random_yarrow_deinit_harvester();
    EXPECT_EQ(ivs[0], iv0) << "the SA's IV goes first";
    const int base = r.reader == pattern_reader ? 0xa0 : 0x40;
    for (int i = 1; i < 3; i++) {
      Bytes want(8);
      // For packet 2 the whole-read source gives 0xa0 + 16 + j, that is b0 to b7, and the short
      // one 0x40 + 8 + j, that is 48 to 4f. Drawing more or fewer than 8 bytes per vector from the
      // short source would shift these values.
      for (int j = 0; j < 8; j++) want[j] = static_cast<uint8_t>(base + r.step * (i - 1) + j);
      EXPECT_EQ(ivs[i], want) << "packet " << i << " carries the reader's bytes";
    }
  }
}

TEST(esp_algorithms, FindOffsetOnlyInsideOneBuffer) {
  // The buffers hold 8, 0, 8 and a remaining 4 bytes, so offsets 0 to 7 lie in store[0], 8 to 15
  // in store[2] and 16 to 19 in store[3].
  chain c(Bytes(20, 1), {8, 0, 8});
  EXPECT_EQ(mbuf_find_offset(c.head(), 0, 8), c.store[0].data());
  EXPECT_EQ(mbuf_find_offset(c.head(), 8, 8), c.store[2].data()) << "past the empty buffer";
  EXPECT_EQ(mbuf_find_offset(c.head(), 4, 8), nullptr) << "straddles";
  // Offset 18 itself exists, but only two bytes follow it in the last buffer and there is no next
  // one.
  EXPECT_EQ(mbuf_find_offset(c.head(), 18, 4), nullptr) << "past the end";
}

}  // namespace
