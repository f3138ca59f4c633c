// The targets whose input is a script of operations, each an opcode byte
// and its arguments: reading the script, and, for ctest, making seeded
// random scripts and running each.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzz {

// The script's bytes in turn; past its end every byte reads as zero.
struct reader {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

// An IPv4 Ethernet frame of len bytes to dst, filled with fill (a frame
// shorter than its header is the header cut short).
inline std::vector<uint8_t> frame(size_t len, const uint8_t *dst, uint8_t fill) {
  std::vector<uint8_t> f(len < 14 ? 14 : len, fill);
  memcpy(f.data(), dst, 6);
  f[12] = 0x08, f[13] = 0x00;
  f.resize(len);
  return f;
}

// Runs argv[1] (or fallback) random scripts of 1 to 40 operations with
// opcodes below nops; args(s, op, r, next) appends an operation's
// arguments, from the random word r and more of next() as it needs.
// Returns the number of scripts run.
template <typename Args>
uint32_t run_random_scripts(int argc, char **argv, uint32_t fallback, uint32_t nops, Args args) {
  const uint32_t rounds = rounds_arg(argc, argv, fallback);
  uint32_t x = kSeed;
  auto draw = [&x] { return fuzz::next(x); };
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    const uint32_t ops = 1 + draw() % 40;
    for (uint32_t k = 0; k < ops; k++) {
      const uint8_t op = static_cast<uint8_t>(draw() % nops);
      s.push_back(op);
      const uint32_t r = draw();
      args(s, op, r, draw);
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  return rounds;
}

}  // namespace fuzz
