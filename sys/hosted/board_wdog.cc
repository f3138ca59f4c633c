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
#include "board_eeprom.h"
#include "board_pci.h"
#include "board_platform.h"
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

// --- The board-logic watchdogs ------------------------------------------------------
//
// One timer per board, whose registers the board profile decides: type 1
// (register 3 of 0x5d/0x5f, pat port 0x5b), the type-2 family and the
// Kontron family (strobe 0x196, status 0x197), the type-3 family
// (registers 4-6 of 0x100/0x101). A write of the period (re)starts it, a
// pat restarts it. At the end the boards with an NMI status show it and
// raise the NMI, and reset one period later; the others reset at once.

enum class logic_family { none, type1, type2, type2_quiet, type3, kontron };

logic_family family() {
  switch (board_setting_u64("re.profile", 0)) {
    case 1: return logic_family::type1;
    case 2: return logic_family::type2;
    case 5:
    case 10: return logic_family::type2_quiet;
    case 3:
    case 4: return logic_family::type3;
    case 11:
    case 12:
    case 15:
    case 16: return logic_family::kontron;
    default: return logic_family::none;
  }
}

struct logic_timer {
  bool running = false, nmi_raised = false;
  uint64_t period_ns = 0, since_ns = 0;
} ltimer;

struct code_seconds {
  uint8_t code;
  uint64_t seconds;
};
constexpr code_seconds kType1Periods[] = {{4, 5}, {5, 18}, {6, 73}, {7, 291}};
constexpr code_seconds kType2Periods[] = {{0x4f, 4}, {0x5f, 16}, {0x6f, 66}, {0x7f, 266}};
constexpr code_seconds kType3Periods[] = {{0x8, 4}, {0xa, 16}, {0xc, 64}, {0xe, 257}};
constexpr code_seconds kKontronPeriods[] = {{0x30, 1}, {0x40, 4}, {0x50, 16}, {0x60, 65}, {0x70, 262}};

template <size_t N>
void logic_arm(const code_seconds (&table)[N], uint8_t code) {
  ltimer = logic_timer{};
  for (const code_seconds &c : table)
    if (c.code == code) ltimer = {true, false, c.seconds * 1000 * kMs, board_time_ns()};
}
void logic_stop() { ltimer = logic_timer{}; }
void logic_pat() {
  if (!ltimer.running) return;
  ltimer.since_ns = board_time_ns();
  ltimer.nmi_raised = false;
}

void logic_strobe(uint8_t v) {
  switch (family()) {
    case logic_family::type2:
    case logic_family::type2_quiet:
      if ((v & 0x80) && (logic[7] & 0x02))
        logic_arm(kType2Periods, static_cast<uint8_t>(v & 0x7f));
      else
        logic_stop();
      return;
    case logic_family::kontron:
      if (v & 0x80)
        logic_arm(kKontronPeriods, static_cast<uint8_t>(v & 0x7f));
      else
        logic_stop();
      return;
    default: return;
  }
}

void logic_check(uint64_t now) {
  if (!ltimer.running || now - ltimer.since_ns < ltimer.period_ns) return;
  logic_family f = family();
  bool nmi = f == logic_family::type2 || f == logic_family::type3 || f == logic_family::kontron;
  if (!nmi || ltimer.nmi_raised) wdog_reset();
  ltimer.nmi_raised = true;
  ltimer.since_ns = now;
  if (f == logic_family::type2) logic[7] = static_cast<uint8_t>(logic[7] & ~0x01);  // status, active low
  if (f == logic_family::kontron) logic[7] = static_cast<uint8_t>(logic[7] | 0x01);
  if (f == logic_family::type3)
    board_platform_pair_set(0x100, 4, static_cast<uint8_t>(board_platform_pair_reg(0x100, 4) | 0x02));
  board_nmi_raise();
}

uint32_t logic_in(uint16_t port, int) {
  uint8_t v = logic[port - 0x190];
  if (port == 0x193) v = static_cast<uint8_t>((v & ~kLine) | (chip_line_high() ? kLine : 0));
  return board_eeprom_read(port, 0, v);
}
void logic_out(uint16_t port, int, uint32_t v) {
  note(port, static_cast<uint8_t>(v));
  logic[port - 0x190] = static_cast<uint8_t>(v);
  if (port == 0x193) chip_line((v & kLine) != 0);
  board_eeprom_written(port, 0, static_cast<uint8_t>(v));
  if (port == 0x196) logic_strobe(static_cast<uint8_t>(v));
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
void pat_out(uint16_t port, int, uint32_t v) {
  note(port, static_cast<uint8_t>(v));
  if (family() == logic_family::type1) logic_pat();
}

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
  logic_check(now);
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
  ltimer = logic_timer{};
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
void board_wdog_pair_written(uint16_t index_port, uint8_t reg, uint8_t v) {
  logic_family f = family();
  if (f == logic_family::type1 && index_port == 0x5d && reg == 3) {
    if (v == 0)
      logic_stop();
    else
      logic_arm(kType1Periods, static_cast<uint8_t>(v & 0x07));
  } else if (f == logic_family::type3 && index_port == 0x100) {
    if (reg == 6 && (v & 0x30) == 0x30)
      logic_arm(kType3Periods, static_cast<uint8_t>(v & 0x0f));
    else if (reg == 6)
      logic_stop();
    else if (reg == 5 && v == 0xff)
      logic_pat();
  }
}
int board_serial_resets() { return chip.resets; }
uint16_t board_i8254_count() { return pit_count; }
bool board_i8254_armed() { return pit_armed; }
