// Fuzz target for a CardBus function's CIS: the read through its CIS
// pointer from configuration space, a BAR or an expansion-ROM image, and
// every tuple handler.
//
// Input: the 32-bit little-endian CIS pointer, one flags byte (bit 0: debug
// output on), up to 192 bytes of configuration space from offset 0x40 (a
// length byte first), and the rest as what BAR 1 and the ROM map. Each
// mapping is an exact-size copy, so a read past it is a sanitizer report.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of them, for ctest.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "dev/cardbus/cardbus_cis.h"
#include "fuzz_replay.h"
#include "pccard/cardbus_fn.h"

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

uint32_t parsed_ok, bars_seen;

void run(const uint8_t *data, size_t size) {
  if (size < 6) return;
  cardbus_fn::function fn;
  const uint32_t pointer = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  cardbus_cis_debug = data[4] & 1;
  size_t n = data[5];
  data += 6;
  size -= 6;
  if (n > 192) n = 192;
  if (n > size) n = size;
  fn.put_config(0x40, std::vector<uint8_t>(data, data + n));
  fn.cfg[CARDBUS_CIS_POINTER / 4] = pointer;
  fn.bar_size[1] = 0x1000;
  fn.bar_size[2] = 0x2000;
  fn.bar_size[0] = 0x100;
  fn.bar_io[0] = true;
  fn.bar_size[6] = 0x2000;
  std::vector<uint8_t> rest(data + n, data + size);
  fn.put_space(1, 0, rest);
  fn.put_space(6, 0, rest);
  device_t child = cardbus_fn::attach(&fn);
  if (cardbus_do_cis(cardbus_fn::bus(), child) == 0) parsed_ok++;
  for (resource_list_entry *e = fn.dinfo.pci.resources.first; e; e = e->next) bars_seen++;
  cardbus_fn::detach(&fn);
  cardbus_cis_debug = 0;
}

fuzz::Input input(uint32_t pointer, std::vector<uint8_t> config, std::vector<uint8_t> space = {}) {
  fuzz::Input in = {static_cast<uint8_t>(pointer), static_cast<uint8_t>(pointer >> 8),
                    static_cast<uint8_t>(pointer >> 16), static_cast<uint8_t>(pointer >> 24), 1,
                    static_cast<uint8_t>(config.size())};
  in.insert(in.end(), config.begin(), config.end());
  in.insert(in.end(), space.begin(), space.end());
  return in;
}

std::vector<fuzz::Input> seeds() {
  const std::vector<uint8_t> nic = {0x13, 0x03, 'C',  'I',  'S',  0x20, 0x05, 0x00, 0x3D, 0x11, 0x03, 0x01, 0x21,
                                    0x02, 0x06, 0x00, 0x22, 0x08, 0x04, 0x06, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                    0x07, 0x06, 0x23, 0x00, 0x00, 0x10, 0x00, 0x00, 0x07, 0x06, 0x11, 0x00, 0x00,
                                    0x01, 0x00, 0x00, 0x15, 0x06, 0x07, 0x00, 'N',  0x00, 'C',  0x00, 0x99, 0x02,
                                    0x01, 0x02, 0xFF, 0x00};
  std::vector<uint8_t> rom(0x40, 0xFF);
  rom[0] = 0x55, rom[1] = 0xAA, rom[0x18] = 0x1C, rom[0x2C] = 0x01, rom[0x31] = 0x00;
  rom.resize(0x200, 0xFF);
  rom.insert(rom.end(), {0x55, 0xAA});
  rom.resize(0x240, 0xFF);
  rom.insert(rom.end(), nic.begin(), nic.end());
  return {
      input(0x40, nic),
      input(0x102, {}, [&] {
        std::vector<uint8_t> s(0x100, 0);
        s.insert(s.end(), nic.begin(), nic.end());
        return s;
      }()),
      input(0x10000047, {}, rom),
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
  // cardbus_cis_fuzz [mutations per seed]
  const std::vector<fuzz::Input> all = seeds();
  const uint32_t rounds = fuzz::replay_seeds(argc, argv, 3000, all, run, 0, 512);
  printf("cardbus_cis_fuzz: %zu seeds, %u mutations each; %u read, %u BARs declared\n", all.size(), rounds,
         parsed_ok, bars_seen);
  return 0;
}
#endif
