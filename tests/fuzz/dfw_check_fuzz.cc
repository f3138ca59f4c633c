// Fuzz target for the filter program checks and the interpreter.
//
// Input: byte 0 bit 0 picks the form. 0: the rest is a program image as
// user space sends it. 1: byte 1 bit 0 asks for the other byte order, byte
// 2 picks chip and protocol, byte 3 the kind, bytes 4-13 the number of
// records of each section, and the rest fills the sections, under a header
// that agrees with them. The image, the check marks and every key are heap
// blocks of exactly their size. A program the checks accept is run on an
// all-zero, an all-ones and an input-derived key: the result must be an
// action code (0-6) and the match may execute at most 257 times as many
// instructions as the code has words.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the seeds (the valid test program, each of its one-change
// mutations, the committed corpus) and seeded mutations of each, for ctest.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"

#include "kmem_hooks.h"
#include "dfw_programs.h"
#include "net/dfw.h"
#include "sys/malloc.h"

namespace {

fuzz::input_log input_log("dfw_check_fuzz");
uint32_t accepted;  // inputs whose program was run

[[noreturn]] void die(const char *what) { input_log.fail(what); }

uint32_t rd32(const uint8_t *p, bool swap) {
  uint32_t v;
  memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

std::vector<uint8_t> from_sections(const uint8_t *d, size_t n) {
  if (n < 14) return {};
  static constexpr uint32_t rec[10] = {52, 133, 144, 176, 1, 1, 4, 1, 4, 4};
  // Header order of the size words: actions, ri, -, -, sec6, counters,
  // policers, sec5, entries, sec8, -, code, trailer.
  static constexpr int word_of[10] = {0, 1, 5, 6, 7, 4, 8, 9, 11, 12};
  bool swap = d[1] & 1;
  static constexpr uint8_t chips[] = {0, 1, 2, 3, 5, 4, 6, 0};
  uint8_t chip = chips[d[2] & 7];
  uint8_t proto = static_cast<uint8_t>(2 + (d[2] >> 3) % 7);
  std::vector<uint8_t> img(344, 0);
  uint32_t magic = swap ? 0xefbed2feu : 0xfed2beefu;
  memcpy(&img[0], &magic, 4);
  img[4] = d[3] % 4;
  img[5] = static_cast<uint8_t>(2 | chip << 4);
  img[10] = proto;
  uint32_t total = 0;
  for (int i = 0; i < 10; i++) {
    uint32_t size = d[4 + i] % 32 * rec[i];
    if (i == 8 && size == 0) size = 4;
    total += size;
    uint32_t w = swap ? __builtin_bswap32(size) : size;
    memcpy(&img[284 + 4 * word_of[i]], &w, 4);
  }
  size_t avail = n - 14;
  img.resize(344 + total, 0);
  memcpy(&img[344], d + 14, std::min<size_t>(total, avail));
  return img;
}

int police(const uint8_t *p, dfw_policer_state *s, const void *rec, uint32_t lo, uint32_t hi) {
  return dfw_police(p, s, 100, lo, hi);
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  input_log.set(data, size);
  std::vector<uint8_t> in = data[0] & 1 ? from_sections(data + 1, size - 1)
                                        : std::vector<uint8_t>(data + 1, data + size);
  uint32_t len = static_cast<uint32_t>(in.size());
  uint8_t *img = dfw_image_alloc(len, M_WAITOK);
  if (len) memcpy(img, in.data(), len);
  uint32_t nwords = 0;
  if (len >= 344) {
    bool swap = rd32(img, false) == 0xefbed2feu;
    uint32_t code = rd32(img + 328, swap);
    nwords = (code < len ? code : len) / 4;
  }
  auto *scratch = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * (nwords ? nwords : 1)));
  int e = dfw_check_filter(len, img, scratch);
  std::free(scratch);
  if (e == 0) {
    accepted++;
    if (dfw_image_alloc_policer_states(img, M_WAITOK) != 0) die("policer states");
    int keylen = dfw_key_size(img);
    if (keylen <= 0) die("accepted program without key size");
    uint32_t words = rd32(img + 328, false) / 4;
    for (int k = 0; k < 3; k++) {
      auto *key = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(keylen)));
      for (int i = 0; i < keylen; i++)
        key[i] = k == 0 ? 0 : k == 1 ? 0xff : data[(static_cast<size_t>(i) * 7 + 3) % size];
      uint8_t famrec[35] = {};
      dfw_ifcontext ifc{};
      ifc.dic_rate = 1000000;
      uint32_t before = dfw_stats[DFW_STAT_INSNS];
      uint8_t arg;
      int caller;
      const dfw_routing_instance *ri = nullptr;
      int r = dfw_match(1, img, key, static_cast<uint32_t>(keylen), famrec, police, nullptr,
                        nullptr, &arg, k == 2 ? &ifc : nullptr, &ri, 0, &caller);
      if (r < 0 || r > 6) die("result outside the action codes");
      if (dfw_stats[DFW_STAT_INSNS] - before > 257ull * words) die("match ran too long");
      if (ri != nullptr) {
        volatile char c = ri->dri_name[127];
        (void)c;
      }
      std::free(key);
    }
  }
  dfw_image_free(img);
  kmem::log().clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {

std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  auto raw = [](const dfwb::Program &p, bool swapped) {
    std::vector<uint8_t> s = {0};
    std::vector<uint8_t> b = p.image(swapped);
    s.insert(s.end(), b.begin(), b.end());
    return s;
  };
  out.push_back(raw(dfwb::base_program(), false));
  out.push_back(raw(dfwb::base_program(), true));
  for (const dfwb::Mutation &m : dfwb::mutations()) {
    dfwb::Program p = dfwb::base_program();
    m.mutate(p);
    out.push_back(raw(p, false));
  }
  return out;
}

std::vector<uint8_t> mutate(std::vector<uint8_t> s, uint32_t &x) {
  auto next = [&x] { return fuzz::next(x); };
  int edits = 1 + next() % 4;
  for (int k = 0; k < edits && s.size() > 1; k++) {
    size_t at = 1 + next() % (s.size() - 1);
    switch (next() % 6) {
      case 0: s[at] ^= static_cast<uint8_t>(1u << (next() % 8)); break;
      case 1: s[at] = static_cast<uint8_t>(next()); break;
      case 2: if (next() % 8 == 0) s.resize(at); break;
      case 3: s.insert(s.begin() + static_cast<long>(at), static_cast<uint8_t>(next())); break;
      case 4: {
        // A code word somewhere in the last quarter.
        size_t q = (s.size() - 1 - (next() % (s.size() / 4 + 1))) & ~size_t{3};
        if (q >= 4 && q + 4 <= s.size()) {
          uint32_t v = next();
          memcpy(&s[q], &v, 4);
        }
        break;
      }
      default: {
        uint32_t v = next() % 3 == 0 ? 0xfffffff4u : next() % 512;
        size_t h = 1 + 284 + 4 * (next() % 15);
        if (h + 4 <= s.size()) memcpy(&s[h], &v, 4);
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  // dfw_check_fuzz [mutations per seed] [corpus directory] [--write]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 500);
  auto all = seeds();
  if (argc > 3 && std::string(argv[3]) == "--write") fuzz::write_seeds(argv[2], all);
  if (argc > 2) fuzz::read_corpus(argv[2], all, true);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, mutate);
  // The section form over random bytes.
  for (uint32_t i = 0; i < rounds * 20; i++) {
    std::vector<uint8_t> s(15 + (x % 3000));
    for (auto &b : s) b = static_cast<uint8_t>(fuzz::next(x));
    s[0] = 1;
    run(s.data(), s.size());
  }
  printf("dfw_check_fuzz: %zu seeds, %u mutations each, %u programs run\n", all.size(), rounds,
         accepted);
  return 0;
}
#endif
