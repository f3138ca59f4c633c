// Fuzz target for a 16-bit card's CIS: the walk and parse of its attribute
// and common memory, the quirk table and the printer of the result.
//
// Input: one flags byte (bit 0: debug output on), a 16-bit little-endian
// count of attribute-memory tuple bytes, those bytes (one on each even
// address of attribute memory), and the rest as common memory. Each window
// the walk maps is an exact-size copy, so a read past it is a sanitizer
// report.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of them, for ctest.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "dev/pccard/pccard_cis.h"
#include "fuzz_replay.h"

// Kernel output is formatted (so that every format runs) and dropped.
extern "C" int __wrap_halvern_vprintf(const char *fmt, va_list ap) {
  char buf[512];
  return vsnprintf(buf, sizeof buf, fmt, ap);
}
extern "C" int __wrap_halvern_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __wrap_halvern_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

namespace {

uint32_t functions_seen, errors_seen;

struct images {
  std::vector<uint8_t> attr, common, window;
};

struct fuzz_window {
  pccard_cis_window w{};
  images *img;
};

int map(pccard_cis_window *w, int kind, uint32_t cardaddr) {
  images *img = reinterpret_cast<fuzz_window *>(w)->img;
  const std::vector<uint8_t> &src = kind == PCCARD_CIS_ATTR ? img->attr : img->common;
  if (cardaddr >= src.size()) return 22;
  size_t n = src.size() - cardaddr;
  if (n > PCCARD_CIS_SIZE) n = PCCARD_CIS_SIZE;
  img->window.assign(src.begin() + cardaddr, src.begin() + cardaddr + n);
  img->window.shrink_to_fit();
  w->memh = reinterpret_cast<uintptr_t>(img->window.data());
  w->size = static_cast<uint32_t>(n);
  return 0;
}

void run(const uint8_t *data, size_t size) {
  if (size < 3) return;
  pccard_cis_debug = data[0] & 1;
  size_t n = data[1] | static_cast<size_t>(data[2]) << 8;
  data += 3;
  size -= 3;
  if (n > size) n = size;
  images img;
  img.attr.assign(2 * n, 0xFF);
  for (size_t i = 0; i < n; i++) img.attr[2 * i] = data[i];
  img.common.assign(data + n, data + size);
  fuzz_window fw;
  fw.w.map = map;
  fw.img = &img;
  pccard_softc sc{};
  pccard_function_list::of(sc.card.pf_head).init();
  pccard_read_cis_window(&sc, &fw.w);
  pccard_print_card(&sc.card);
  pccard_check_card_quirks(&sc.card);
  pccard_print_card(&sc.card);
  for (pccard_function *pf = pccard_function_list::of(sc.card.pf_head).first(); pf;
       pf = pccard_function_list::next(pf))
    functions_seen++;
  errors_seen += sc.card.error;
  pccard_free_functions(&sc.card);
  pccard_cis_debug = 0;
}

fuzz::Input attr_only(uint8_t flags, const std::vector<uint8_t> &tuples, const std::vector<uint8_t> &common = {}) {
  fuzz::Input in = {flags, static_cast<uint8_t>(tuples.size()), static_cast<uint8_t>(tuples.size() >> 8)};
  in.insert(in.end(), tuples.begin(), tuples.end());
  in.insert(in.end(), common.begin(), common.end());
  return in;
}

std::vector<fuzz::Input> seeds() {
  const std::vector<uint8_t> chain = {0x13, 0x03, 'C', 'I', 'S', 0x21, 0x01, 0x06, 0x22, 0x08, 0x04, 0x06,
                                      1,    2,    3,   4,   5,   6,   0x1A, 0x03, 0x00, 0x01, 0x00, 0x1B,
                                      0x03, 0x01, 0x08, 0x04, 0xFF};
  return {
      // A serial card with two entries.
      attr_only(1, {0x01, 0x03, 0xD9, 0x01, 0xFF, 0x15, 0x0C, 0x05, 0x00, 'A', 'c', 'm', 'e', 0x00, 'M', 'o',
                    'd', 0x00, 0xFF, 0x20, 0x05, 0x34, 0x12, 0x78, 0x56, 0x01, 0x21, 0x02, 0x02, 0x00, 0x1A,
                    0x05, 0x01, 0x23, 0xF8, 0x03, 0x63, 0x1B, 0x0F, 0xE0, 0x01, 0x98, 0xA3, 0x61, 0xF8, 0x02,
                    0x07, 0xF8, 0x03, 0x07, 0x30, 0xB8, 0x8E, 0x09, 0x1B, 0x01, 0x21, 0xFF}),
      // The multi-function table into common memory, with a checksum.
      attr_only(1,
                {0x10, 0x05, 0x00, 0x00, 0x04, 0x00, 0x00, 0x06, 0x0B, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01,
                 0x20, 0x00, 0x00, 0x00, 0x14, 0x00, 0xFF},
                [&] {
                  std::vector<uint8_t> c = chain;
                  c.resize(0x20, 0xFF);
                  c.insert(c.end(), chain.begin(), chain.end());
                  return c;
                }()),
      // A long link to common memory, and memory spaces of every kind.
      attr_only(0, {0x12, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21, 0x01, 0x01, 0x1A, 0x03, 0x00, 0x01, 0x00, 0x1B,
                    0x06, 0x01, 0x20, 0x10, 0x00, 0x20, 0x00, 0x1B, 0x08, 0x02, 0x60, 0x19, 0x01, 0x02, 0x03,
                    0x04, 0x05, 0xFF},
                chain),
      // A quirk card by its strings.
      attr_only(0, {0x15, 0x0F, 0x04, 0x01, 'N', 'D', 'C', 0, 'E', 't', 'h', 'e', 'r', 'n', 'e', 't', 0, 0xFF}),
  };
}

}  // namespace

#ifdef IDL_FUZZ
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}
#else
int main(int argc, char **argv) {
  // pccard_cis_fuzz [mutations per seed]
  const std::vector<fuzz::Input> all = seeds();
  const uint32_t rounds = fuzz::replay_seeds(argc, argv, 2000, all, run, 1, 512);
  printf("pccard_cis_fuzz: %zu seeds, %u mutations each; %u functions, %u errors\n", all.size(), rounds,
         functions_seen, errors_seen);
  return 0;
}
#endif
