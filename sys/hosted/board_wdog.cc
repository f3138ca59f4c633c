// The router boards' watchdog hardware: the software-only router's spare
// 8254-type timer at 0x240-0x247, the board logic of the type-2 and
// Kontron families at 0x192-0x197 (0x197 bit 0 their NMI status), the
// type-1 pat port 0x5b, and the ICH's TCO block at 0x460 with its SMI
// enable byte at 0x431.
//
// Settings:
//   wdog.i8254=0          the spare timer is absent (its read-back gives 0xff)
//   wdog.0x197=N          the status port at power-on
//   tco.smi=0             the BIOS left TCO SMIs disabled (0x431 bit 5)

#include <cstring>

#include "board.h"
#include "board_dev.h"
#include "board_wdog.h"

namespace {

std::vector<std::pair<uint16_t, uint8_t>> writes;
uint8_t logic[8];       // 0x192-0x197 (0x193 is the serial-number line)
uint8_t tco[0x20];      // 0x460-0x47f
uint8_t smi[4];         // 0x430-0x433
uint8_t pit_ctl, pit_status;
bool pit_readback;
uint16_t pit_count;
int pit_count_bytes;
bool pit_armed;

void note(uint16_t port, uint8_t v) { writes.push_back({port, v}); }

uint32_t logic_in(uint16_t port, int) { return logic[port - 0x190]; }
void logic_out(uint16_t port, int, uint32_t v) {
  note(port, static_cast<uint8_t>(v));
  logic[port - 0x190] = static_cast<uint8_t>(v);
}

uint32_t pit_in(uint16_t port, int) {
  if (port == 0x245 && pit_readback) {
    pit_readback = false;
    return board_setting_u64("wdog.i8254", 1) ? pit_status : 0xff;
  }
  if (port == 0x243) return pit_armed ? 0x30 : 0;
  return 0xff;
}

void pit_out(uint16_t port, int, uint32_t v) {
  uint8_t b = static_cast<uint8_t>(v);
  note(port, b);
  switch (port) {
    case 0x247:
      if ((b & 0xc0) == 0xc0) {
        pit_readback = true;  // read-back: the status of the last mode written
      } else {
        pit_ctl = b;
        pit_status = static_cast<uint8_t>(b & 0x3f);
        if ((b & 0xc0) == 0x80) pit_count = 0, pit_count_bytes = 0;
      }
      return;
    case 0x246:
      pit_count = pit_count_bytes == 0 ? b : static_cast<uint16_t>(pit_count | b << 8);
      pit_count_bytes++;
      return;
    case 0x243: pit_armed = (b & 0x30) == 0x30; return;
    default: return;
  }
}

uint32_t pat_in(uint16_t, int) { return 0xff; }
void pat_out(uint16_t port, int, uint32_t v) { note(port, static_cast<uint8_t>(v)); }

// TCO: the status bytes (4-7) and the NMI-now bit of 9 clear when written
// with 1; the rest keep what is written.
uint32_t tco_in(uint16_t port, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v |= static_cast<uint32_t>(tco[(port - 0x460 + i) & 0x1f]) << (8 * i);
  return v;
}
void tco_out(uint16_t port, int width, uint32_t v) {
  for (int i = 0; i < width; i++) {
    int r = (port - 0x460 + i) & 0x1f;
    uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    note(static_cast<uint16_t>(port + i), b);
    if (r >= 4 && r <= 7)
      tco[r] = static_cast<uint8_t>(tco[r] & ~b);
    else if (r == 9)
      tco[r] = static_cast<uint8_t>((b & ~1) | (tco[r] & 1 & ~b));
    else
      tco[r] = b;
  }
}

uint32_t smi_in(uint16_t port, int) { return smi[port - 0x430]; }
void smi_out(uint16_t port, int, uint32_t v) {
  note(port, static_cast<uint8_t>(v));
  smi[port - 0x430] = static_cast<uint8_t>(v);
}

void power_on() {
  writes.clear();
  memset(logic, 0, sizeof logic);
  logic[7] = static_cast<uint8_t>(board_setting_u64("wdog.0x197", 0));
  memset(tco, 0, sizeof tco);
  tco[9] = 0x08;  // the timer halted
  memset(smi, 0, sizeof smi);
  if (board_setting_u64("tco.smi", 1)) smi[1] = 0x20;
  pit_ctl = pit_status = 0;
  pit_readback = pit_armed = false;
  pit_count = 0;
  pit_count_bytes = 0;
}

const board_port_model kLogic = {0x192, 0x197, logic_in, logic_out};
const board_port_model kPit = {0x240, 0x247, pit_in, pit_out};
const board_port_model kPat = {0x5b, 0x5b, pat_in, pat_out};
const board_port_model kTco = {0x460, 0x47f, tco_in, tco_out};
const board_port_model kSmi = {0x430, 0x433, smi_in, smi_out};

__attribute__((constructor)) void register_wdog() {
  for (const board_port_model *m : {&kLogic, &kPit, &kPat, &kTco, &kSmi}) board_port_register(m);
  board_power_on_register(power_on);
}

}  // namespace

const std::vector<std::pair<uint16_t, uint8_t>> &board_wdog_writes() { return writes; }
void board_wdog_clear_writes() { writes.clear(); }
uint8_t board_wdog_port(uint16_t port) {
  if (port >= 0x190 && port <= 0x197) return logic[port - 0x190];
  if (port >= 0x460 && port <= 0x47f) return tco[port - 0x460];
  if (port >= 0x430 && port <= 0x433) return smi[port - 0x430];
  return 0xff;
}
void board_wdog_port_set(uint16_t port, uint8_t v) {
  if (port >= 0x190 && port <= 0x197) logic[port - 0x190] = v;
  if (port >= 0x460 && port <= 0x47f) tco[port - 0x460] = v;
  if (port >= 0x430 && port <= 0x433) smi[port - 0x430] = v;
}
uint16_t board_i8254_count() { return pit_count; }
bool board_i8254_armed() { return pit_armed; }
