// Fuzz target for the walk over neighbour-discovery options.
//
// Input: the option bytes, held in a heap block of exactly their size so
// that the sanitizers see a read past them. Whatever they hold, the walk
// answers 0 or -1; an invalid set leaves an empty record; a valid one keeps
// in each slot an option of that slot's type lying wholly inside the
// block, its last prefix information among them, and its secure mark
// exactly when a secure option was kept.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "netinet6/nd6_opts.h"

namespace {

fuzz::input_log input_log("nd6_options_fuzz");
uint32_t total_runs, total_valid, total_invalid;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

bool inside(const nd_opt_hdr *p, const uint8_t *block, size_t n) {
  const auto *b = reinterpret_cast<const uint8_t *>(p);
  if (b < block || b + 2 > block + n) return false;
  return p->nd_opt_len != 0 && size_t(p->nd_opt_len) * 8 <= size_t(block + n - b);
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  total_runs++;
  auto *block = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
  if (size > 0) memcpy(block, data, size);
  nd6_opts rec;
  nd6_option_init(size > 0 ? block : nullptr, int(size), &rec);
  int r = nd6_options(&rec);
  if (r == -1) {
    total_invalid++;
    nd6_opts zero{};
    if (memcmp(&rec, &zero, sizeof zero) != 0) die("an invalid set kept something");
  } else if (r == 0) {
    total_valid++;
    bool snd = false;
    for (int t = 0; t <= ND_OPT_MAX; t++) {
      const nd_opt_hdr *p = rec.nd_opt_array[t];
      if (p == nullptr) continue;
      if (!inside(p, block, size)) die("a kept option outside the block");
      if (p->nd_opt_type != t) die("an option in another type's slot");
      if (t >= 11 && t <= 14) snd = true;
    }
    if (rec.nd_opts_pi_end != nullptr &&
        (!inside(rec.nd_opts_pi_end, block, size) || rec.nd_opts_pi_end->nd_opt_type != ND_OPT_PREFIX_INFORMATION))
      die("a last prefix that is not one");
    if (rec.nd_opts_pi_end != nullptr && rec.nd_opt_array[ND_OPT_PREFIX_INFORMATION] == nullptr)
      die("a last prefix without a first");
    if (bool(rec.nd_opts_snd) != snd) die("the secure mark disagrees with the kept options");
  } else {
    die("an answer other than 0 or -1");
  }
  if (memcmp(block, data, size) != 0) die("the options were written to");
  free(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // nd6_options_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 100000);
  uint32_t x = fuzz::kSeed;
  // Link addresses, a prefix, MTU, a secure option, a long run of small ones.
  fuzz::Input many;
  for (int i = 0; i < 12; i++) many.insert(many.end(), {uint8_t(7 + i), 1, 0, 0, 0, 0, 0, 0});
  const std::vector<fuzz::Input> seeds = {
      {1, 1, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 1, 2, 0x11, 0x22, 0x33, 0x44, 0x55},
      {3, 4, 64, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 1, 0xd, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {5, 1, 0, 0, 0, 0, 5, 0xdc, 11, 1, 0, 0, 0, 0, 0, 0},
      many,
      {1, 0, 0, 0},
  };
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input s = fuzz::mutate(seeds[i % seeds.size()], x);
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("nd6_options_fuzz: %u inputs, %u valid, %u invalid\n", total_runs, total_valid, total_invalid);
  return 0;
}
#endif
