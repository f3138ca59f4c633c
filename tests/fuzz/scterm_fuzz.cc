// Fuzz target for the screen console's terminal emulator: arbitrary bytes
// written to a screen, as any program may write them to a terminal.
//
// Input: byte 0 picks the screen size from a table and whether the screen
// has a scroll-back history; the rest is written in chunks whose lengths
// come from byte 1, so that sequences are also cut between writes. The
// screen and history live in exact host-heap blocks, so AddressSanitizer
// sees any cell written outside them. After every write the cursor must be
// a cell of the screen, consistent with its row and column, and the dirty
// region must lie inside the screen.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded random inputs, for ctest.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "sc_screen.h"

namespace {

fuzz::input_log input_log("scterm_fuzz");

struct size_row {
  int cols, rows;
};
constexpr size_row kSizes[] = {{80, 25}, {1, 1}, {8, 1}, {1, 8}, {132, 60}, {40, 3}, {9, 2}, {80, 50}};

[[noreturn]] void die(const char *what) { input_log.fail(what); }

void check(struct scr_stat *scp) {
  int cells = scp->xsize * scp->ysize;
  if (scp->xpos < 0 || scp->xpos >= scp->xsize || scp->ypos < 0 || scp->ypos >= scp->ysize)
    die("cursor outside the screen");
  if (scp->cursor_pos != scp->ypos * scp->xsize + scp->xpos) die("cursor cell differs from its row and column");
  if (scp->start <= scp->end && (scp->start < 0 || scp->end >= cells)) die("dirty region outside the screen");
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 2) return;
  const size_row &sz = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
  sctest::unit u(1, sz.cols, sz.rows);
  struct scr_stat *scp = u.scr();
  if (data[0] & 0x80) {
    extra_history_size = 6400;
    if (sc_alloc_history_buffer(scp, sz.rows + 2, sz.rows, 1) != 0) die("history refused");
  }
  size_t chunk = 1 + data[1] % 64;
  const uint8_t *p = data + 2;
  size_t left = size - 2;
  while (left > 0) {
    size_t n = left < chunk ? left : chunk;
    scterm_puts(scp, p, static_cast<int>(n));
    check(scp);
    p += n;
    left -= n;
  }
  if (u.sc()->write_in_progress != 0) die("write counter left raised");
}

std::vector<fuzz::Input> seeds() {
  const std::string esc = "\x1b";
  std::vector<std::string> texts = {
      "hello\r\nworld\t!\b\b\a",
      esc + "[1;31mred" + esc + "[0m " + esc + "[7mrev" + esc + "[m",
      esc + "[5;10H" + esc + "[2J" + esc + "[K" + esc + "[1K" + esc + "[2K" + esc + "[J" + esc + "[1J",
      esc + "[99L" + esc + "[99M" + esc + "[99@" + esc + "[99P" + esc + "[99X" + esc + "[99S" + esc + "[99T",
      esc + "[6;99x" + esc + "[5;255x" + esc + "[3;4095x" + esc + "[7;65535x" + esc + "[1;99x" + esc + "[2;99x",
      esc + "[=1C" + esc + "[=1S" + esc + "[=31;0C" + esc + "[=0;31;1C" + esc + "[=9C" + esc + "[=99999;99B",
      esc + "M" + esc + "M" + esc + "7" + esc + "[99;99H" + esc + "8" + esc + "c" + esc + "(B",
      esc + "[99999999999999999999A" + esc + "[Z" + esc + "[99Z" + esc + "[0`" + esc + "[0d" + esc + "[99E",
      std::string(300, 'x') + "\n\n\n\n\n\n\n\n\n\n",
  };
  std::vector<fuzz::Input> out;
  for (size_t i = 0; i < texts.size(); i++) {
    fuzz::Input in = {static_cast<uint8_t>(i | (i % 2 ? 0x80 : 0)), static_cast<uint8_t>(i * 7)};
    in.insert(in.end(), texts[i].begin(), texts[i].end());
    out.push_back(in);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // scterm_fuzz [rounds per seed] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  std::vector<fuzz::Input> all = seeds();
  if (argc > 2) fuzz::read_corpus(argv[2], all, false);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &st) { return fuzz::mutate(s, st); });
  // Random bytes drawn mostly from the characters escape sequences use.
  const char alphabet[] = "\x1b[=();0123456789mHJKLMPSTXZ`adefxzABCDEFGIS@c78su\a\b\t\n\r\f\x0b x";
  for (uint32_t i = 0; i < rounds * 4; i++) {
    fuzz::Input s(2 + fuzz::next(x) % 200);
    s[0] = static_cast<uint8_t>(fuzz::next(x));
    s[1] = static_cast<uint8_t>(fuzz::next(x));
    for (size_t k = 2; k < s.size(); k++)
      s[k] = fuzz::next(x) % 8 == 0 ? static_cast<uint8_t>(fuzz::next(x))
                                    : static_cast<uint8_t>(alphabet[fuzz::next(x) % (sizeof alphabet - 1)]);
    run(s.data(), s.size());
  }
  printf("scterm_fuzz: %zu seeds, %u rounds each\n", all.size(), rounds);
  return 0;
}
#endif
