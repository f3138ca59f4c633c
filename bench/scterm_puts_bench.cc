// The screen console's terminal emulator beside a plain copy: 1 MiB of
// text with colour, cursor and erase sequences written through the "sc"
// emulator onto an 80x25 memory screen, and the same bytes copied straight
// into the cells of a screen of that size, a line at a time, with a fixed
// attribute. The copy is the floor: it neither scans for sequences nor
// scrolls.

#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sc_screen.h"

namespace {

struct Data {
  std::string bytes;
  Data() {
    size_t n = bench::scaled(1 << 20);
    std::mt19937 rng(138);
    const char *pieces[] = {"\x1b[1;31m", "\x1b[0m", "\x1b[7m", "\x1b[m", "\x1b[12;40H", "\x1b[K",
                            "\x1b[2J",    "\r\n",    "\t",     "\x1b[3;30x"};
    while (bytes.size() < n) {
      if (rng() % 4 == 0) {
        bytes += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
      } else {
        size_t len = 1 + rng() % 30;
        for (size_t i = 0; i < len; i++) bytes += static_cast<char>(' ' + rng() % 95);
        bytes += ' ';
      }
    }
    bytes.resize(n);
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

void Puts_kernel(benchmark::State &s) {
  Data &d = Data::get();
  sctest::unit u(1, 80, 25);
  for (auto _ : s) {
    for (size_t at = 0; at < d.bytes.size(); at += 128) {
      size_t n = d.bytes.size() - at < 128 ? d.bytes.size() - at : 128;  // as the terminal drains its queue
      scterm_puts(u.scr(), reinterpret_cast<const u_char *>(d.bytes.data() + at), static_cast<int>(n));
    }
    benchmark::DoNotOptimize(u.cell(0, 0));
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * d.bytes.size()));
}

void Puts_copy(benchmark::State &s) {
  Data &d = Data::get();
  std::vector<uint16_t> cells(80 * 25);
  for (auto _ : s) {
    size_t pos = 0;
    for (size_t at = 0; at < d.bytes.size(); at += 80) {
      size_t n = d.bytes.size() - at < 80 ? d.bytes.size() - at : 80;
      if (pos + n > cells.size()) pos = 0;
      for (size_t i = 0; i < n; i++) cells[pos + i] = static_cast<uint16_t>(0x0700 | static_cast<uint8_t>(d.bytes[at + i]));
      pos += n;
    }
    benchmark::DoNotOptimize(cells.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * d.bytes.size()));
}

BENCHMARK(Puts_kernel)->Name("SctermPuts/kernel")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Puts_copy)->Name("SctermPuts/copy")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

HALVERN_BENCH_MAIN()
