// The PCF8584 I2C controller of the boards that have one: S0 shifts bytes
// to and from the addressed device, S1 starts, stops and reports; each
// byte completes at once, acknowledged when the device exists on the
// selected group.

#include "board_iic.h"

#include <cstring>
#include <map>
#include <utility>

#include "board.h"
#include "board_dev.h"
#include "board_onewire.h"

namespace {

struct device {
  uint8_t regs[256] = {};
  uint8_t ptr = 0;
  bool bridge = false;        // the 1-Wire bridge (board_onewire.h)
  std::vector<uint8_t> cmd;   // the bridge's command so far
};
std::map<std::pair<int, int>, device> devices;
std::vector<uint8_t> s1_writes;
int inits, group, received;
bool stuck, busy, lrb, reading, first_byte, stopped_read;
uint8_t s0_out, rx;
device *target;

void power_on() {
  devices.clear();
  s1_writes.clear();
  inits = group = received = 0;
  stuck = busy = lrb = reading = first_byte = stopped_read = false;
  s0_out = rx = 0;
  target = nullptr;
  if (board_setting("onewire.iic") != nullptr) devices[{1, 0x18}].bridge = true;
}

__attribute__((constructor)) void register_iic() { board_power_on_register(power_on); }

}  // namespace

uint8_t board_pcf8584_read(int reg) {
  if (reg == 1) return static_cast<uint8_t>((busy || stuck ? 0 : 0x01) | (lrb ? 0x08 : 0));
  // After the stop of a read, S0 still holds the last byte received.
  if (!reading) return stopped_read ? rx : s0_out;
  uint8_t v = rx;
  if (target != nullptr) rx = target->bridge ? board_ow_bridge_read(BOARD_OW_IIC) : target->regs[target->ptr++];
  return v;
}

void board_pcf8584_write(int reg, uint8_t v) {
  if (reg == 0) {
    s0_out = v;
    if (busy && !reading) {
      lrb = target == nullptr;
      if (target != nullptr) {
        received++;
        if (target->bridge)
          target->cmd.push_back(v);
        else if (first_byte)
          target->ptr = v, first_byte = false;
        else
          target->regs[target->ptr++] = v;
      }
    }
    return;
  }
  s1_writes.push_back(v);
  switch (v) {
    case 0xC5: {
      busy = true;
      auto it = devices.find({group, s0_out >> 1});
      target = it == devices.end() ? nullptr : &it->second;
      lrb = target == nullptr;
      reading = s0_out & 1;
      stopped_read = false;
      first_byte = !reading;
      rx = s0_out;  // what the first read of a read transfer returns
      break;
    }
    case 0xC3:
      if (target != nullptr && target->bridge && !reading && !target->cmd.empty()) {
        board_ow_bridge_write(BOARD_OW_IIC, target->cmd.data(), static_cast<int>(target->cmd.size()));
        target->cmd.clear();
      }
      stopped_read = reading;
      busy = false, reading = false, target = nullptr;
      break;
    default: break;
  }
}

void board_pcf8584_init() {
  inits++;
  busy = false;
}
void board_pcf8584_group(int g) { group = g; }
void board_iic_add_device(int g, int a) { devices[{g, a}] = device{}; }
uint8_t board_iic_reg(int g, int a, int r) { return devices[{g, a}].regs[r]; }
void board_iic_reg_set(int g, int a, int r, uint8_t v) { devices[{g, a}].regs[r] = v; }
void board_iic_stuck_busy(bool s) { stuck = s; }
const std::vector<uint8_t> &board_pcf8584_s1_writes() { return s1_writes; }
int board_pcf8584_inits() { return inits; }
int board_pcf8584_group_now() { return group; }
int board_iic_bytes_received() { return received; }
