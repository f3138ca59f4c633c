// Fuzz target for the ESP cipher rows and counter-mode AES reading a
// received packet in place: decryption of arbitrary bytes under arbitrary
// keys over chains cut anywhere, empty buffers included.
//
// Input: byte 0 picks the transform (DES, 3DES, null, Blowfish, CAST-128,
// RC5, AES-CTR), byte 1 the key length, byte 2 the IV length the caller
// claims, bytes 3-5 three buffer cuts (0: an empty buffer); then the key,
// then the packet from its ESP header on. Rules: nothing is written outside
// the packet's bytes; a refused packet is left as it was; an accepted CBC
// packet encrypts back, under its own IV, to the bytes that came in.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/esp_core.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("esp_cipher_fuzz");
uint32_t accepted;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

constexpr int kRows[] = {SADB_EALG_DESCBC,     SADB_EALG_3DESCBC,   SADB_EALG_NULL, SADB_EALG_BLOWFISHCBC,
                         SADB_EALG_CAST128CBC, SADB_EALG_RC5CBC,    -1};
constexpr uint8_t kGuard = 0xc5;

struct fuzz_chain {
  std::vector<std::vector<uint8_t>> store;
  std::vector<mbuf> m;
  mbuf *head() { return &m[0]; }
  fuzz_chain(const uint8_t *p, size_t n, const uint8_t cuts[3]) {
    size_t at = 0;
    std::vector<size_t> lens;
    for (int i = 0; i < 3; i++) {
      size_t l = std::min<size_t>(cuts[i] % 40, n - at);
      lens.push_back(l);
      at += l;
    }
    lens.push_back(n - at);
    store.resize(lens.size());
    m.resize(lens.size());
    at = 0;
    for (size_t i = 0; i < lens.size(); i++) {
      store[i].assign(p + at, p + at + lens[i]);
      store[i].push_back(kGuard);
      at += lens[i];
      m[i] = {};
      m[i].m_data = store[i].data();
      m[i].m_len = static_cast<int>(lens[i]);
      m[i].m_next = i + 1 < lens.size() ? &m[i + 1] : nullptr;
    }
  }
  std::vector<uint8_t> flat() const {
    std::vector<uint8_t> out;
    for (const auto &s : store) {
      if (s.back() != kGuard) die("written past a buffer");
      out.insert(out.end(), s.begin(), s.end() - 1);
    }
    return out;
  }
};

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 6) return;
  const int alg = kRows[data[0] % (sizeof kRows / sizeof kRows[0])];
  const size_t keylen = std::min<size_t>(data[1] % 48, size - 6);
  const int ivlen = data[2] % 3 == 0 ? data[2] % 17 : 8;
  const uint8_t *key = data + 6;
  const uint8_t *pkt = key + keylen;
  const size_t plen = size - 6 - keylen;

  ipsec_sa sa = {};
  sa.sa_has_enc = 1;
  sa.sa_enc.word = static_cast<uint16_t>(alg < 0 ? 0 : alg);
  sa.sa_enc.bits = static_cast<uint16_t>(8 * keylen);
  memcpy(sa.sa_enc.key, key, keylen);
  sa.sa_has_iv = 1;
  sa.sa_ivlen = static_cast<uint32_t>(ivlen);

  fuzz_chain c(pkt, plen, data + 3);
  const std::vector<uint8_t> before(pkt, pkt + plen);
  if (alg < 0) {
    std::vector<uint8_t> sched(esp_aesctr_schedlen());
    if (esp_aesctr_schedule(&sa, sched.data()) != 0) return;
    int error = esp_aesctr_decrypt(c.head(), 0, &sa, sched.data(), ivlen);
    std::vector<uint8_t> after = c.flat();
    if (after.size() != plen) die("length changed");
    if (error != 0 && after != before) die("refused but changed");
    if (error == 0) {
      accepted++;
      // Counter mode is its own inverse.
      if (esp_aesctr_decrypt(c.head(), 0, &sa, sched.data(), ivlen) != 0 || c.flat() != before)
        die("counter mode does not invert");
    }
    esp_aesctr_unschedule(sched.data());
    return;
  }
  const esp_algorithm *a = esp_algorithm_lookup(alg);
  // ESP input hands on only packets that hold the header and the IV.
  if (plen < 16) return;
  int error = a->decrypt(c.head(), 0, &sa, a, ivlen);
  std::vector<uint8_t> after = c.flat();
  if (after.size() != plen) die("length changed");
  if (error != 0) {
    if (after != before) die("refused but changed");
    return;
  }
  accepted++;
  if (alg == SADB_EALG_NULL) {
    if (after != before) die("the null row changed the packet");
    return;
  }
  // Encrypting back under the packet's own IV gives the input again. The
  // encryption writes the SA's IV into the packet: make it the packet's.
  if (plen < 16) die("accepted a packet without room for its IV");
  memcpy(sa.sa_iv, before.data() + 8, 8);
  uint8_t cuts[3] = {16, 0, static_cast<uint8_t>(data[5])};
  fuzz_chain back(after.data(), after.size(), cuts);
  if (a->encrypt(back.head(), 0, plen - 16, &sa, a, ivlen) != 0) die("decrypted but does not encrypt back");
  if (back.flat() != before) die("encrypting back differs from the input");
}

}  // namespace

// Refusals print on the console; keep the runs quiet.
extern "C" int __wrap_halvern_printf(const char *, ...) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // esp_cipher_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 3000);
  uint32_t x = fuzz::kSeed;
  auto next = [&x] { return fuzz::next(x); };
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s(6 + next() % 120);
    for (auto &b : s) b = static_cast<uint8_t>(next() >> 8);
    // Mostly the rows' own key lengths and whole blocks after the IV.
    const uint8_t keylens[] = {8, 24, 0, 16, 11, 10, 20};
    s[1] = keylens[s[0] % 7];
    if (next() % 4 != 0) {
      size_t body = s.size() - 6 - std::min<size_t>(s[1], s.size() - 6);
      if (body > 16) s.resize(s.size() - (body - 16) % 8);
    }
    run(s.data(), s.size());
  }
  printf("esp_cipher_fuzz: %u random inputs, %u accepted\n", rounds, accepted);
  return 0;
}
#endif
