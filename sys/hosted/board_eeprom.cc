// The ID EEPROMs as I2C targets on bit-banged lines: every change of the
// master's data or clock level moves one state machine that tells start
// and stop conditions from data bits, acknowledges its control and address
// bytes, stores written bytes within the chip's write page and shifts read
// bytes out most significant bit first.

#include "board_eeprom.h"

#include <cstdlib>
#include <cstring>

#include "board.h"
#include "board_dev.h"

namespace {

struct variant {
  uint16_t index_port, data_port;  // index port 0: none
  uint8_t reg;
  int out, in, clk;
};
constexpr variant kTeknor = {0, 0x193, 0, 0, 0, 1};
constexpr variant kForce3 = {0xC50, 0xC51, 0x12, 3, 1, 2};
constexpr variant kForce4 = {0x100, 0x101, 0x0B, 2, 0, 1};

const variant *active() {
  switch (board_setting_u64("re.profile", 0)) {
    case 2: case 5: case 10: return &kTeknor;
    case 3: return &kForce3;
    case 4: return &kForce4;
    default: return nullptr;
  }
}

struct chip {
  uint8_t mem[4096];
  int size, page, addr_bytes;
  int ptr;  // the chip's address counter
};
chip dev0, dev6;
chip *chip_of(int d) { return d == 0 ? &dev0 : d == 6 ? &dev6 : nullptr; }

enum class st { idle, rx, rx_ack, tx, tx_ack };
struct bus_state {
  bool sda_m = true, scl = true;  // the master's levels
  bool sda_s = true;              // the target's (true: released)
  st state = st::idle;
  int bits = 0;
  uint8_t shift = 0;
  chip *target = nullptr;
  int dev = -1;
  bool reading = false;
  int addr_left = 0;  // address bytes still to come
  int acc = 0;        // the address so far
  int written = 0, xfer_addr = 0;
  int stuck = 0;
} bus;
std::vector<board_eeprom_xfer> writes;
int starts;

bool line() { return bus.sda_m && bus.sda_s; }

void end_write() {
  if (bus.target != nullptr && !bus.reading && bus.addr_left == 0 && bus.written > 0)
    writes.push_back({bus.dev, bus.xfer_addr, bus.written, bus.target->addr_bytes});
  bus.written = 0;
}

void start() {
  end_write();
  starts++;
  bus.state = st::rx;
  bus.bits = 0, bus.shift = 0;
  bus.target = nullptr;
  bus.sda_s = true;
  bus.addr_left = -1;  // the control byte comes first
}

void stop() {
  end_write();
  bus.state = st::idle;
  bus.target = nullptr;
  bus.sda_s = true;
}

void load_tx() {
  chip &c = *bus.target;
  bus.shift = c.mem[c.ptr];
  c.ptr = (c.ptr + 1) % c.size;
  bus.bits = 0;
  bus.sda_s = (bus.shift & 0x80) != 0;
}

// A whole byte arrived: true when the target acknowledges it.
bool byte_in(uint8_t b) {
  if (bus.addr_left == -1) {
    chip *c = (b & 0xF0) == 0xA0 ? chip_of((b >> 1) & 7) : nullptr;
    if (c == nullptr) return false;
    bool read = b & 1;
    // A read continues where the chip's counter stands.
    bus.target = c;
    bus.dev = (b >> 1) & 7;
    bus.reading = read;
    bus.addr_left = read ? 0 : c->addr_bytes;
    bus.acc = 0;
    return true;
  }
  if (bus.target == nullptr) return false;
  chip &c = *bus.target;
  if (bus.addr_left > 0) {
    bus.acc = bus.acc << 8 | b;
    if (--bus.addr_left == 0) c.ptr = bus.acc % c.size, bus.xfer_addr = c.ptr, bus.written = 0;
    return true;
  }
  // Data: within the write page, wrapping to its start as the chip does.
  c.mem[c.ptr] = b;
  c.ptr = (c.ptr & ~(c.page - 1)) | ((c.ptr + 1) & (c.page - 1));
  bus.written++;
  return true;
}

void clock_rise() {
  switch (bus.state) {
    case st::rx:
      bus.shift = static_cast<uint8_t>(bus.shift << 1 | line());
      bus.bits++;
      break;
    case st::tx_ack:
      if (bus.sda_m) bus.state = st::idle;  // no acknowledge: the master is done
      else bus.state = st::tx, bus.bits = -1;
      break;
    default: break;
  }
}

void clock_fall() {
  if (bus.stuck > 0 && --bus.stuck == 0) bus.sda_s = true;
  switch (bus.state) {
    case st::rx:
      if (bus.bits < 8) break;
      if (byte_in(bus.shift)) {
        bus.sda_s = false;
        bus.state = st::rx_ack;
      } else {
        bus.state = st::idle;
      }
      break;
    case st::rx_ack:
      bus.sda_s = true;
      if (bus.reading) {
        bus.state = st::tx;
        load_tx();
      } else {
        bus.state = st::rx, bus.bits = 0, bus.shift = 0;
      }
      break;
    case st::tx:
      if (bus.bits == -1) {  // acknowledged: the next byte
        load_tx();
        break;
      }
      if (++bus.bits == 8) {
        bus.sda_s = true;
        bus.state = st::tx_ack;
      } else {
        bus.sda_s = ((bus.shift >> (7 - bus.bits)) & 1) != 0;
      }
      break;
    default: break;
  }
}

void lines(bool sda, bool scl) {
  bool old_sda = line(), old_scl = bus.scl;
  bus.sda_m = sda;
  bus.scl = scl;
  if (old_scl && scl && old_sda != line()) {
    if (line()) stop();
    else start();
    return;
  }
  if (!old_scl && scl) clock_rise();
  if (old_scl && !scl) clock_fall();
}

// The type-3 pair.
uint8_t f3_index, f3_regs[256];

uint32_t f3_in(uint16_t port, int) {
  if (active() != &kForce3) return 0xff;
  if (port == kForce3.index_port) return f3_index;
  return board_eeprom_read(port, f3_index, f3_regs[f3_index]);
}
void f3_out(uint16_t port, int, uint32_t v) {
  if (active() != &kForce3) return;
  if (port == kForce3.index_port) {
    f3_index = static_cast<uint8_t>(v);
    return;
  }
  f3_regs[f3_index] = static_cast<uint8_t>(v);
  board_eeprom_written(port, f3_index, static_cast<uint8_t>(v));
}

void power_on() {
  memset(dev0.mem, 0xff, sizeof dev0.mem);
  memset(dev6.mem, 0xff, sizeof dev6.mem);
  dev0.size = 4096, dev0.page = 32, dev0.addr_bytes = 2, dev0.ptr = 0;
  dev6.size = 256, dev6.page = 8, dev6.addr_bytes = 1, dev6.ptr = 0;
  auto id = static_cast<uint16_t>(board_setting_u64("eeprom.assembly", 0x13a));
  dev6.mem[4] = static_cast<uint8_t>(id >> 8), dev6.mem[5] = static_cast<uint8_t>(id);
  bus = bus_state{};
  bus.stuck = static_cast<int>(board_setting_u64("eeprom.stuck", 0));
  if (bus.stuck > 0) bus.sda_s = false;
  writes.clear();
  starts = 0;
  f3_index = 0;
  memset(f3_regs, 0, sizeof f3_regs);
}

const board_port_model kForce3Pair = {kForce3.index_port, kForce3.data_port, f3_in, f3_out};

__attribute__((constructor)) void register_eeprom() {
  board_port_register(&kForce3Pair);
  board_power_on_register(power_on);
}

}  // namespace

bool board_eeprom_owns(uint16_t data_port, uint8_t index) {
  const variant *v = active();
  return v != nullptr && v->data_port == data_port && (v->index_port == 0 || v->reg == index);
}

uint8_t board_eeprom_read(uint16_t data_port, uint8_t index, uint8_t stored) {
  if (!board_eeprom_owns(data_port, index)) return stored;
  const variant *v = active();
  uint8_t m = static_cast<uint8_t>(1u << v->in);
  return static_cast<uint8_t>((stored & ~m) | (line() ? m : 0));
}

void board_eeprom_written(uint16_t data_port, uint8_t index, uint8_t b) {
  if (!board_eeprom_owns(data_port, index)) return;
  const variant *v = active();
  lines((b >> v->out) & 1, (b >> v->clk) & 1);
}

uint8_t board_eeprom_byte(int d, int a) { return chip_of(d)->mem[a]; }
void board_eeprom_set(int d, int a, uint8_t v) { chip_of(d)->mem[a] = v; }
const std::vector<board_eeprom_xfer> &board_eeprom_writes() { return writes; }
int board_eeprom_starts() { return starts; }
