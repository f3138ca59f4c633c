// Expansion ROM headers placed in the upper memory area by the board
// settings (board_isa.h), as the firmware leaves option ROMs there.

#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"
#include "board_isa.h"

namespace {

constexpr uint32_t kAreaStart = 0xa0000, kAreaEnd = 0x100000;
constexpr int kMaxRoms = 32;

void power_on() {
  for (int n = 0; n < kMaxRoms; n++) {
    char name[32];
    snprintf(name, sizeof name, "rom.%d", n);
    const char *spec = board_setting(name);
    if (spec == nullptr) continue;
    unsigned long at, len;
    if (sscanf(spec, "%lx:%lx", &at, &len) != 2 || at < kAreaStart || at + 3 > kAreaEnd || len > 0xff)
      board_fail("board: %s \"%s\" is not ADDRESS:LENGTH in the upper memory area", name, spec);
    auto *p = static_cast<uint8_t *>(board_phys(at, 3));
    p[0] = 0x55;
    p[1] = 0xaa;
    p[2] = static_cast<uint8_t>(len);
  }
}

struct registrar {
  registrar() { board_power_on_register(power_on); }
} registered;

}  // namespace
