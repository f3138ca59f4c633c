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
//   serial.id=0xHHHHHHHHHHHHHH   the family code and serial number of the
//                         1-Wire serial-number chip on 0x193 bit 3 (absent:
//                         family 0x01, serial 0x00001234abcd)
//   serial.crcfault=N     its first N reads give a wrong CRC
//
// The serial-number chip tells a reset, a written bit and a read slot
// apart by how long the line is held low, in board time.

#include <cstring>

#include "board.h"
#include "board_dev.h"
#include "board_pci.h"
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
uint64_t pit_loaded_ns;   // when counter 2 got its count
uint64_t tco_loaded_ns;   // the TCO timer's last reload
bool reset_after_nmi;     // board logic: the next period resets

constexpr uint64_t kMs = 1000000;

// The board's reset line.
[[noreturn]] void wdog_reset() { board_exit(BOARD_EXIT_RESET); }

void note(uint16_t port, uint8_t v) { writes.push_back({port, v}); }

// --- The 1-Wire serial-number chip ---------------------------------------------

constexpr uint8_t kLine = 0x08;
constexpr uint64_t kUs = 1000;

struct one_wire_chip {
  enum { idle, command, reading } state = idle;
  bool low = false;  // the host drives the line low
  uint64_t fall = 0, presence_from = 0, presence_to = 0, hold_until = 0;
  int bits = 0;
  uint8_t cmd = 0;
  uint8_t rom[8] = {};
  int resets = 0;
} chip;

uint8_t crc8(const uint8_t *b, int n) {
  uint8_t crc = 0;
  for (int i = 0; i < n; i++)
    for (int bit = 0, v = b[i]; bit < 8; bit++, v >>= 1) {
      bool mix = ((crc ^ v) & 1) != 0;
      crc >>= 1;
      if (mix) crc ^= 0x8c;
    }
  return crc;
}

void chip_load_rom() {
  uint64_t id = board_setting_u64("serial.id", 0x0100001234abcdull);
  for (int i = 0; i < 7; i++) chip.rom[i] = static_cast<uint8_t>(id >> (8 * (6 - i)));
  chip.rom[7] = crc8(chip.rom, 7);
  if (static_cast<uint64_t>(chip.resets) <= board_setting_u64("serial.crcfault", 0)) chip.rom[7] ^= 0x5a;
}

void chip_line(bool high) {
  uint64_t now = board_time_ns();
  if (!high && !chip.low) {
    chip.low = true;
    chip.fall = now;
    if (chip.state == one_wire_chip::reading) {
      int i = chip.bits++;
      if (((chip.rom[i / 8] >> (i % 8)) & 1) == 0) chip.hold_until = now + 60 * kUs;
      if (chip.bits == 64) chip.state = one_wire_chip::idle;
    }
    return;
  }
  if (!high || !chip.low) return;
  chip.low = false;
  uint64_t held = now - chip.fall;
  if (held >= 400 * kUs) {
    chip.resets++;
    chip_load_rom();
    chip.state = one_wire_chip::command;
    chip.bits = 0, chip.cmd = 0;
    chip.presence_from = now + 15 * kUs, chip.presence_to = now + 200 * kUs;
  } else if (chip.state == one_wire_chip::command) {
    if (held < 50 * kUs) chip.cmd = static_cast<uint8_t>(chip.cmd | 1 << chip.bits);
    if (++chip.bits == 8) {
      chip.state = chip.cmd == 0x0f ? one_wire_chip::reading : one_wire_chip::idle;
      chip.bits = 0;
    }
  }
}

bool chip_line_high() {
  uint64_t now = board_time_ns();
  if (chip.low || now < chip.hold_until) return false;
  return !(now >= chip.presence_from && now < chip.presence_to);
}

uint32_t logic_in(uint16_t port, int) {
  uint8_t v = logic[port - 0x190];
  if (port == 0x193) v = static_cast<uint8_t>((v & ~kLine) | (chip_line_high() ? kLine : 0));
  return v;
}
void logic_out(uint16_t port, int, uint32_t v) {
  note(port, static_cast<uint8_t>(v));
  logic[port - 0x190] = static_cast<uint8_t>(v);
  if (port == 0x193) chip_line((v & kLine) != 0);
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
      if (++pit_count_bytes == 2) pit_loaded_ns = board_time_ns();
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
    if (r == 0) tco_loaded_ns = board_time_ns();  // reload
    if (r == 9 && (tco[9] & 0x08) && !(b & 0x08)) tco_loaded_ns = board_time_ns();  // the halt ends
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

// --- Expiry ------------------------------------------------------------------------

// The spare 8254's counter 2 counts at 20 Hz; its output, when enabled,
// drives the reset line at the end of the first period.
void pit_check(uint64_t now) {
  if (!pit_armed || pit_count_bytes < 2) return;
  uint64_t count = pit_count == 0 ? 0x10000 : pit_count;
  if (now - pit_loaded_ns >= count * 50 * kMs) wdog_reset();
}

// The TCO timer counts 0.6 s ticks from its reload value (the 16-bit one
// at 0x12 when set, else the 6 bits at 0x01) while not halted. The first
// expiry sets the timeout status and, with TCO SMIs enabled, the BIOS's SMI
// handler raises the NMI; the timer starts again. The second expiry, the
// status still set, resets the board unless the LPC bridge's no-reboot bit
// (0:31.0 register 0xd4 bit 1) holds it off.
uint64_t tco_period_ns() {
  uint32_t ticks = tco[0x12] | static_cast<uint32_t>(tco[0x13] & 0x03) << 8;
  if (ticks == 0) ticks = tco[1] & 0x3f;
  return ticks * 600 * kMs;
}

bool tco_no_reboot() {
  uint32_t id = board_pci_cfg(0, 31, 0, 0, 4);
  return id != 0xffffffff && (board_pci_cfg(0, 31, 0, 0xd4, 1) & 0x02) != 0;
}

void tco_check(uint64_t now) {
  uint64_t period = tco_period_ns();
  if ((tco[9] & 0x08) || period == 0 || now - tco_loaded_ns < period) return;
  tco_loaded_ns = now;
  if (!(tco[4] & 0x08)) {
    tco[4] |= 0x08;
    if (smi[1] & 0x20) board_nmi_raise();
    return;
  }
  tco[6] |= 0x02;  // second timeout
  if (!tco_no_reboot()) wdog_reset();
}

void wdog_check(uint64_t now) {
  pit_check(now);
  tco_check(now);
}

void power_on() {
  writes.clear();
  memset(logic, 0, sizeof logic);
  logic[7] = static_cast<uint8_t>(board_setting_u64("wdog.0x197", 0));
  logic[3] = 0x05 | kLine;  // the serial line released, other board bits set
  chip = one_wire_chip{};
  memset(tco, 0, sizeof tco);
  tco[9] = 0x08;  // the timer halted
  memset(smi, 0, sizeof smi);
  if (board_setting_u64("tco.smi", 1)) smi[1] = 0x20;
  pit_ctl = pit_status = 0;
  pit_readback = pit_armed = false;
  pit_count = 0;
  pit_count_bytes = 0;
  pit_loaded_ns = tco_loaded_ns = 0;
  reset_after_nmi = false;
}

const board_port_model kLogic = {0x192, 0x197, logic_in, logic_out};
const board_port_model kPit = {0x240, 0x247, pit_in, pit_out};
const board_port_model kPat = {0x5b, 0x5b, pat_in, pat_out};
const board_port_model kTco = {0x460, 0x47f, tco_in, tco_out};
const board_port_model kSmi = {0x430, 0x433, smi_in, smi_out};

__attribute__((constructor)) void register_wdog() {
  for (const board_port_model *m : {&kLogic, &kPit, &kPat, &kTco, &kSmi}) board_port_register(m);
  board_power_on_register(power_on);
  board_timer_register(wdog_check);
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
int board_serial_resets() { return chip.resets; }
uint16_t board_i8254_count() { return pit_count; }
bool board_i8254_armed() { return pit_armed; }
