// The GPIO side of the router board's chipset and super-I/O: register
// files with one bit per line, inputs that tests drive, event status with
// the SCI on IRQ 11, the power button in PM1, and the sleep registers
// whose soft-off ends the board.

#include "board_gpio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"
#include "board_dev.h"
#include "board_onewire.h"
#include "board_pci.h"

namespace {

constexpr uint16_t kGpio = 0x500, kPm = 0x400, kSio = 0x800;
constexpr int kGpioLen = 0x40, kPmLen = 0x30, kSioLen = 0x80;
constexpr int kIrq = 11;

uint8_t gpio[kGpioLen], pm[kPmLen], sio[kSioLen];
uint8_t input[2][80];
int pulses[2][80];
std::vector<std::string> trace;
bool exits = true, powered_off;

// Super-I/O configuration state.
uint8_t sio_id, sio_index, sio_ldn, sio_act;
bool sio_config;

int profile() { return static_cast<int>(board_setting_u64("re.profile", 0)); }
bool ich2() { return board_pci_cfg(0, 31, 0, 0, 4) == 0x24408086; }
int gpe_sts() { return ich2() ? 0x2c : 0x2a; }
int sci_line() {
  int t = profile();
  return static_cast<int>(board_setting_u64("gpio.sci_line", (t == 7 || t == 17 || t == 18) ? 13 : 12));
}
bool m172() { return sio_id == 0x14; }

bool bit(const uint8_t *r, int off, int n) { return (r[off + n / 8] >> (n % 8)) & 1; }
void setb(uint8_t *r, int off, int n, bool v) {
  uint8_t m = static_cast<uint8_t>(1u << (n % 8));
  r[off + n / 8] = static_cast<uint8_t>(v ? r[off + n / 8] | m : r[off + n / 8] & ~m);
}

// --- Chipset GPIO ----------------------------------------------------------------------

// Registers of a chipset line: direction, level.
int ich_dir(int pin) { return pin < 32 ? 0x04 : 0x34; }
int ich_lvl(int pin) { return pin < 32 ? 0x0c : 0x38; }
int ich_idx(int pin) { return pin < 32 ? pin : pin - 32; }
bool ich_input(int pin) { return bit(gpio, ich_dir(pin), ich_idx(pin)); }

void update_sci() {
  bool gpe = ((pm[gpe_sts()] & pm[0x2e]) | (pm[gpe_sts() + 1] & pm[0x2f])) != 0;
  bool pwr = (pm[0x01] & pm[0x03] & 1) != 0;
  board_irq_set(kIrq, (pm[0x04] & 1) && (gpe || pwr));
}

// A chipset input changed: GPI 0..15 latch their status when the line,
// after inversion, rises.
void ich_edge(int pin, int before, int after) {
  if (pin > 15) return;
  bool inv = bit(gpio, 0x2c, pin);
  if (!((before ^ inv) == 0 && (after ^ inv) == 1)) return;
  setb(pm, gpe_sts(), pin, true);
  update_sci();
}

void set_chip0_input(int pin, int level) {
  int before = input[0][pin];
  input[0][pin] = static_cast<uint8_t>(level);
  if (before != level) ich_edge(pin, before, level);
}

void note_output(int chip, int pin, int before, int after) {
  if (before == after) return;
  if (before == 0 && after == 1) pulses[chip][pin]++;
  char s[32];
  snprintf(s, sizeof s, "%d,%d=%d", chip, pin, after);
  trace.push_back(s);
}


// --- The identification chip on chipset line 24 ---------------------------------------------
//
// A DS2502 or DS2432 that answers 1-Wire slots by their timing on the board
// clock: a low of 400 us or more is a reset (presence follows 15-120 us
// after the release), a shorter one a slot: the chip reads a 1 when the
// line came back within 15 us, and sends a 0 by holding the line 30 us
// after the fall.

constexpr int kOwPin = 24;
constexpr uint64_t kUs = 1000;

// The line's slot state around the chip.
struct onewire_line {
  board_ow_chip chip;
  bool master_low = false;
  uint64_t fall = 0, hold_from = 0, hold_until = 0;
  int rx_bits = 0, tx_bit = 0;
  uint8_t rx_byte = 0;
  bool tx_slot = false;  // the slot under way sends a bit
};
onewire_line ow;

void ow_power_on() {
  ow = onewire_line{};
  ow.chip.power_on(board_setting("onewire"), board_setting("onewire.fault"));
}

void ow_fall(uint64_t t) {
  ow.fall = t;
  std::vector<uint8_t> &tx = ow.chip.tx;
  ow.tx_slot = !tx.empty();
  if (!ow.tx_slot) return;
  int bit = (tx.front() >> ow.tx_bit) & 1;
  if (!bit) ow.hold_from = t, ow.hold_until = t + 30 * kUs;
  if (++ow.tx_bit == 8) {
    tx.erase(tx.begin());
    ow.tx_bit = 0;
  }
}

void ow_rise(uint64_t t) {
  uint64_t dur = t - ow.fall;
  if (dur >= 400 * kUs) {
    ow.rx_bits = 0;
    ow.rx_byte = 0;
    ow.tx_bit = 0;
    if (ow.chip.reset()) ow.hold_from = t + 15 * kUs, ow.hold_until = t + 120 * kUs;
    return;
  }
  if (ow.tx_slot) return;
  ow.rx_byte = static_cast<uint8_t>(ow.rx_byte | (dur < 15 * kUs ? 1 : 0) << ow.rx_bits);
  if (++ow.rx_bits == 8) {
    uint8_t b = ow.rx_byte;
    ow.rx_byte = 0, ow.rx_bits = 0;
    ow.chip.byte(b);
  }
}

// After any write of the chipset's direction or level: the master's side
// of the line.
void ow_master_update() {
  if (ow.chip.kind == 0) return;
  bool low = !bit(gpio, 0x04, kOwPin) && !bit(gpio, 0x0c, kOwPin);
  if (low == ow.master_low) return;
  ow.master_low = low;
  uint64_t t = board_time_ns();
  if (low)
    ow_fall(t);
  else
    ow_rise(t);
}

int ow_line() {
  if (ow.master_low) return 0;
  uint64_t t = board_time_ns();
  return t >= ow.hold_from && t < ow.hold_until ? 0 : 1;
}

uint32_t gpio_in(uint16_t port, int) {
  int off = port - kGpio;
  uint8_t v = gpio[off];
  if (off >= 0x0c && off < 0x10) {
    for (int b = 0; b < 8; b++) {
      int pin = (off - 0x0c) * 8 + b;
      int in = pin == kOwPin && ow.chip.kind != 0 ? ow_line() : input[0][pin];
      if (ich_input(pin)) v = static_cast<uint8_t>((v & ~(1u << b)) | (in << b));
    }
  } else if (off >= 0x38 && off < 0x3c) {
    for (int b = 0; b < 8; b++) {
      int pin = 32 + (off - 0x38) * 8 + b;
      if (ich_input(pin)) v = static_cast<uint8_t>((v & ~(1u << b)) | (input[0][pin] << b));
    }
  }
  return v;
}

void gpio_out(uint16_t port, int, uint32_t value) {
  int off = port - kGpio;
  uint8_t v = static_cast<uint8_t>(value);
  bool lvl = (off >= 0x0c && off < 0x10) || (off >= 0x38 && off < 0x3c);
  uint8_t old = gpio[off];
  gpio[off] = v;
  ow_master_update();
  if (!lvl) return;
  for (int b = 0; b < 8; b++) {
    int pin = (off < 0x38 ? (off - 0x0c) * 8 : 32 + (off - 0x38) * 8) + b;
    if (!ich_input(pin)) note_output(0, pin, (old >> b) & 1, (v >> b) & 1);
  }
}

// --- Power management --------------------------------------------------------------------

uint32_t pm_in(uint16_t port, int) { return pm[port - kPm]; }

void pm_out(uint16_t port, int, uint32_t value) {
  int off = port - kPm;
  uint8_t v = static_cast<uint8_t>(value);
  if (off == 0x00 || off == 0x01 || off == gpe_sts() || off == gpe_sts() + 1) {
    pm[off] = static_cast<uint8_t>(pm[off] & ~v);  // write 1 to clear
  } else {
    pm[off] = v;
  }
  if (off == 0x05 && (v & 0x20) && ((v >> 2) & 7) == 7) {
    powered_off = true;
    if (exits) board_exit(BOARD_EXIT_HALT);
  }
  update_sci();
}

// --- Super-I/O ---------------------------------------------------------------------------

constexpr int kPinsCount[6] = {8, 8, 8, 4, 8, 2};
int cfg_off(int pin) {
  int g = pin / 10, n = 0;
  for (int i = 1; i < g; i++) n += kPinsCount[i - 1];
  return (m172() ? 0x20 : 0x23) + n + pin % 10;
}
int data_off(int g) { return (m172() ? 0x34 : 0x4a) + g; }
int sts_off(int g) { return m172() ? 10 - g : 4 + g; }
int en_off(int g) { return m172() ? 14 - g : 10 + g; }
bool sio_pin(int pin) { return pin / 10 >= 1 && pin / 10 <= 6 && pin % 10 < kPinsCount[pin / 10 - 1]; }
bool sio_is_input(int pin) { return sio[cfg_off(pin)] & 1; }
int sio_pol(int pin) { return (sio[cfg_off(pin)] >> 1) & 1; }

bool sio_events() {
  for (int g = 1; g <= 6; g++)
    if (sio[sts_off(g)] & sio[en_off(g)]) return true;
  return false;
}

// The super-I/O's event output pulls the chipset's SCI line low while an
// enabled event is pending.
void sio_update_sci() {
  if (sio_id == 0) return;
  set_chip0_input(sci_line(), sio_events() ? 0 : 1);
}

uint32_t sio_cfg_in(uint16_t port, int) {
  if (sio_id == 0 || !sio_config) return 0xff;
  if (port == 0x2e) return sio_index;
  switch (sio_index) {
    case 0x20: return sio_id;
    case 0x07: return sio_ldn;
    case 0x30: return sio_act;
    case 0x60: return kSio >> 8;
    case 0x61: return kSio & 0xff;
    default: return 0;
  }
}

void sio_cfg_out(uint16_t port, int, uint32_t value) {
  if (sio_id == 0) return;
  uint8_t v = static_cast<uint8_t>(value);
  if (port == 0x2e) {
    if (v == 0x55) sio_config = true;
    else if (v == 0xaa) sio_config = false;
    else sio_index = v;
    return;
  }
  if (!sio_config) return;
  if (sio_index == 0x07) sio_ldn = v;
  if (sio_index == 0x30) sio_act = v;
}

uint32_t sio_in(uint16_t port, int) {
  int off = port - kSio;
  uint8_t v = sio[off];
  for (int g = 1; g <= 6; g++) {
    if (off != data_off(g)) continue;
    for (int b = 0; b < kPinsCount[g - 1]; b++) {
      int pin = g * 10 + b;
      if (sio_is_input(pin)) v = static_cast<uint8_t>((v & ~(1u << b)) | ((input[1][pin] ^ sio_pol(pin)) << b));
    }
  }
  return v;
}

void sio_out(uint16_t port, int, uint32_t value) {
  int off = port - kSio;
  uint8_t v = static_cast<uint8_t>(value);
  uint8_t old = sio[off];
  bool status = false;
  // The LPC47M172's group-6 status would sit on its control byte at +4:
  // that group has no events here.
  for (int g = 1; g <= (m172() ? 5 : 6); g++) status |= off == sts_off(g);
  sio[off] = status ? static_cast<uint8_t>(old & ~v) : v;
  for (int g = 1; g <= 6; g++) {
    if (off != data_off(g)) continue;
    for (int b = 0; b < kPinsCount[g - 1]; b++)
      if (!sio_is_input(g * 10 + b)) note_output(1, g * 10 + b, (old >> b) & 1, (v >> b) & 1);
  }
  sio_update_sci();
}

// The generic chip latches either edge of a line; the LPC47M172 only the
// rise after its polarity.
void sio_edge(int pin, int before, int after) {
  int pol = sio_pol(pin);
  if (m172() && !((before ^ pol) == 0 && (after ^ pol) == 1)) return;
  int g = pin / 10;
  sio[sts_off(g)] = static_cast<uint8_t>(sio[sts_off(g)] | 1u << (pin % 10));
  sio_update_sci();
}

void power_on() {
  memset(gpio, 0, sizeof gpio);
  memset(pm, 0, sizeof pm);
  memset(sio, 0, sizeof sio);
  memset(pulses, 0, sizeof pulses);
  // Inputs idle high: buttons released, no card, the SCI line quiet.
  memset(input, 1, sizeof input);
  trace.clear();
  exits = true;
  powered_off = false;
  int t = profile();
  uint8_t dflt = (t == 7 || t == 8 || t == 9) ? 0x59 : (t == 13 || t == 14 || t == 17 || t == 18) ? 0x14 : 0;
  const char *s = board_setting("gpio.sio");
  sio_id = s != nullptr ? (strcmp(s, "none") == 0 ? 0 : static_cast<uint8_t>(strtoul(s, nullptr, 0))) : dflt;
  sio_index = sio_ldn = sio_act = 0;
  sio_config = false;
  board_irq_set(kIrq, false);
  ow_power_on();
}

const board_port_model kGpioModel = {kGpio, kGpio + kGpioLen - 1, gpio_in, gpio_out};
const board_port_model kPmModel = {kPm, kPm + kPmLen - 1, pm_in, pm_out};
const board_port_model kSioCfg = {0x2e, 0x2f, sio_cfg_in, sio_cfg_out};
const board_port_model kSioModel = {kSio, kSio + kSioLen - 1, sio_in, sio_out};

__attribute__((constructor)) void register_gpio() {
  for (const board_port_model *m : {&kGpioModel, &kPmModel, &kSioCfg, &kSioModel}) board_port_register(m);
  board_power_on_register(power_on);
}

}  // namespace

void board_gpio_input(int chip, int pin, int level) {
  level = level != 0;
  if (chip == 0) {
    set_chip0_input(pin, level);
    return;
  }
  if (!sio_pin(pin)) return;
  int before = input[1][pin];
  input[1][pin] = static_cast<uint8_t>(level);
  if (before != level) sio_edge(pin, before, level);
}

int board_gpio_output(int chip, int pin) {
  if (chip == 0) return bit(gpio, ich_lvl(pin), ich_idx(pin));
  return sio_pin(pin) ? (sio[data_off(pin / 10)] >> (pin % 10)) & 1 : 0;
}
int board_gpio_blink(int chip, int pin) { return chip == 0 && pin < 32 ? bit(gpio, 0x18, pin) : 0; }
int board_gpio_sio_led(int pin) { return sio[0x21 + pin] & 3; }
void board_gpio_power_button() {
  pm[0x01] |= 1;
  update_sci();
}
int board_gpio_pulses(int chip, int pin) { return pulses[chip][pin]; }
const std::vector<std::string> &board_gpio_trace() { return trace; }
uint8_t board_gpio_reg(int block, int off) { return block == 0 ? gpio[off] : block == 1 ? pm[off] : sio[off]; }
void board_gpio_reg_set(int block, int off, uint8_t v) {
  (block == 0 ? gpio : block == 1 ? pm : sio)[off] = v;
  update_sci();
}
void board_gpio_poweroff_exits(bool e) { exits = e; }
int board_onewire_resets() { return ow.chip.resets; }
int board_onewire_bytes() { return ow.chip.bytes_seen; }
const uint8_t *board_onewire_rom() { return ow.chip.rom; }
const uint8_t *board_onewire_mem() { return ow.chip.mem; }
bool board_gpio_powered_off() { return powered_off; }
