// Fuzz target for the report descriptors HID devices send: every item of
// a parse of each kind set, the report sizes of the three kinds, the place
// of a few usages and the field values there in a report of the size the
// descriptor gives.
//
// Input: a report descriptor.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of them, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "dev/usb/hid.h"

// The parser's notes of odd items go nowhere.
extern "C" int __wrap_halvern_printf(const char *, ...) { return 0; }

namespace {

uint32_t items_seen, located;

void run(const uint8_t *data, size_t size) {
  // An exact-size copy, so that a read past the end is a sanitizer report.
  std::vector<uint8_t> d(data, data + size);
  const uint8_t *p = d.empty() ? nullptr : d.data();
  const int len = static_cast<int>(d.size());
  bool long_parse = false;
  for (int kindset : {0, 1, 2, 4, 7, 0x1f}) {
    hid_parse_rec *s = hid_start_parse(p, len, kindset);
    hid_item_rec h;
    int n = 0;
    for (; n < 4096 && hid_get_item(s, &h); n++) items_seen++;
    long_parse |= n == 4096;
    hid_end_parse(s);
  }
  // A descriptor of huge counts expands to up to half a million fields an
  // item; the whole-descriptor queries below are left to shorter ones, to
  // keep the replay short.
  if (long_parse) return;
  for (hid_kind k : {hid_input, hid_output, hid_feature}) {
    uint8_t id;
    const int bytes = hid_report_size(p, len, k, &id);
    for (uint32_t usage : {HID_USAGE2(1u, 0x30u), HID_USAGE2(1u, 0x31u), HID_USAGE2(9u, 1u), HID_USAGE2(7u, 0u)}) {
      hid_location loc;
      uint32_t flags;
      if (!hid_locate(p, len, usage, k, &loc, &flags)) continue;
      located++;
      // A report that covers the field, whatever the descriptor says.
      const uint64_t need = (static_cast<uint64_t>(loc.pos) + loc.size + 7) / 8 + 8;
      if (need > (1u << 20)) continue;
      std::vector<uint8_t> report(static_cast<size_t>(need) > static_cast<size_t>(bytes) ? static_cast<size_t>(need)
                                                                                           : static_cast<size_t>(bytes),
                                  0xa5);
      (void)hid_get_data(report.data(), &loc);
    }
  }
  (void)hid_is_collection(p, len, HID_USAGE2(1u, 2u));
}

std::vector<fuzz::Input> seeds() {
  return {
      // The boot keyboard and mouse.
      {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75,
       0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08,
       0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15,
       0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0},
      {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15,
       0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01,
       0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0},
      // Report ids, push and pop, a feature item, a long item.
      {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0xA4, 0x75, 0x10, 0x95, 0x02, 0x09, 0x30, 0x09, 0x31,
       0x81, 0x02, 0xB4, 0x85, 0x03, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02, 0xFE, 0x02, 0x00, 0x10, 0x01, 0x02,
       0xC0},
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
  // hid_report_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 500);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> all = seeds();
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &st) { return fuzz::mutate(s, st, 0, 64); });
  printf("hid_report_fuzz: %zu seeds, %u mutations each; %u items, %u usages located\n", all.size(), rounds,
         items_seen, located);
  return 0;
}
#endif
