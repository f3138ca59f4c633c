// Fuzz target for the option walk of received TCP segments: option bytes
// from the input, on a SYN or not, with SACK on or off.
//
// Input: byte 0 the settings (bit 0 the segment is a SYN, bit 1 SACK is
// enabled), then up to 40 option bytes, held in a buffer of exactly their
// size so that the sanitizers see any read past them.
//
// Whatever the bytes say, only the known flags are set, a window shift is
// at most 14, SACK blocks lie inside the options, a digest fits its field,
// an echo never lies ahead of the clock, and the only bytes changed in the
// segment are authentication digest bytes, which become zero.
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
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "sys/callout.h"

namespace {

fuzz::input_log input_log("tcp_options_fuzz");
uint32_t total_runs, total_flagged;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

constexpr uint32_t kKnownFlags = TOF_TS | TOF_MSS | TOF_SCALE | TOF_SIGNATURE | TOF_SACKPERM | TOF_AUTH;

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  total_runs++;
  if (size < 1) return;
  int settings = data[0];
  size_t n = size - 1 > TCP_MAXOLEN ? TCP_MAXOLEN : size - 1;
  auto *opts = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
  memcpy(opts, data + 1, n);
  tcp_do_sack = (settings & 2) != 0;
  ticks = 100000;
  tcpopt to;
  memset(&to, 0, sizeof to);
  tcp_dooptions(&to, opts, static_cast<int>(n), settings & 1);
  if (to.to_flags & ~kKnownFlags) die("an unknown flag");
  if (to.to_flags != 0) total_flagged++;
  if (!(settings & 1) && (to.to_flags & (TOF_MSS | TOF_SCALE | TOF_SACKPERM))) die("a SYN-only option elsewhere");
  if (!(settings & 2) && (to.to_flags & TOF_SACKPERM)) die("SACK permitted while SACK is off");
  if (to.to_requested_s_scale > TCP_MAX_WINSHIFT) die("a shift above 14");
  if (to.to_digest_len > TCP_OPT_DIGEST_MAX) die("a digest longer than its field");
  if (to.to_tsecr != 0 && seq_diff(to.to_tsecr, static_cast<uint32_t>(ticks)) > 0) die("an echo from the future");
  if (to.to_nsacks != 0) {
    if (to.to_sacks < opts || to.to_sacks + 8 * to.to_nsacks > opts + n) die("SACK blocks outside the options");
  }
  for (size_t i = 0; i < n; i++)
    if (opts[i] != data[1 + i] && opts[i] != 0) die("a segment byte changed to something other than zero");
  free(opts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // tcp_options_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200000);
  uint32_t x = fuzz::kSeed;
  // A SYN's usual options, SACK blocks, signatures of both kinds.
  const std::vector<fuzz::Input> seeds = {
      {0x03, 2, 4, 5, 0xb4, 1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0},
      {0x00, 1, 1, 5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4},
      {0x00, 1, 1, 8, 10, 0, 1, 0x86, 0xa0, 0, 2, 0, 0},
      {0x00, 19, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      {0x01, 101, 15, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      {0x00, 101, 2, 101, 40},
  };
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input s = fuzz::mutate(seeds[i % seeds.size()], x, 1);
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("tcp_options_fuzz: %u inputs, %u with options taken\n", total_runs, total_flagged);
  return 0;
}
#endif
