// The board's i8042 keyboard controller with its keyboard and mouse
// (board_kbdc.h).

#include "board_kbdc.h"

#include <cstring>
#include <deque>

#include "board.h"
#include "board_dev.h"

namespace {

constexpr uint16_t kData = 0x60, kStatus = 0x64;
constexpr int kKbdIrq = 1, kAuxIrq = 12;
constexpr uint8_t kObf = 0x01, kIbf = 0x02, kSys = 0x04, kAuxData = 0x20;
constexpr uint8_t kAck = 0xfa, kResend = 0xfe;

struct out_byte {
  uint8_t v;
  bool aux;
};

struct controller {
  bool present = true, kbd = true, mouse = true;
  std::deque<out_byte> out;
  uint8_t command_byte = 0x45;  // translation, system flag, keyboard interrupt
  int pending = 0;              // 0x60 or 0xd4: what the next data byte is for
  int busy_reads = 0;
  std::vector<uint8_t> commands;
  // The keyboard.
  int kbd_data_cmd = 0;  // 0xed, 0xf3 or 0xf0 awaiting its data byte
  uint8_t leds = 0, typematic = 0x2c, scan_set = 2;
  std::deque<std::vector<uint8_t>> kbd_replies;
  // The mouse.
  int aux_data_cmd = 0;
  std::map<int, std::vector<uint8_t>> script;
  bool kbd_line = false, aux_line = false;
};

controller c;

void push(const std::vector<uint8_t> &bytes, bool aux) {
  for (uint8_t b : bytes) c.out.push_back({b, aux});
}

void set_lines() {
  bool kbd = !c.out.empty() && !c.out.front().aux && (c.command_byte & 0x01);
  bool aux = !c.out.empty() && c.out.front().aux && (c.command_byte & 0x02);
  if (kbd != c.kbd_line) board_irq_set(kKbdIrq, c.kbd_line = kbd);
  if (aux != c.aux_line) board_irq_set(kAuxIrq, c.aux_line = aux);
}

void keyboard(uint8_t v) {
  if (!c.kbd) return;
  if (!c.kbd_replies.empty()) {
    // A scripted acknowledgement lets the keyboard act as it would; any
    // other reply refuses the byte.
    std::vector<uint8_t> reply = c.kbd_replies.front();
    c.kbd_replies.pop_front();
    if (reply.empty() || reply[0] != kAck) return push(reply, false);
  }
  if (c.kbd_data_cmd != 0) {
    if (c.kbd_data_cmd == 0xed) c.leds = v;
    if (c.kbd_data_cmd == 0xf3) c.typematic = v;
    if (c.kbd_data_cmd == 0xf0 && v != 0) c.scan_set = v;
    c.kbd_data_cmd = 0;
    push({kAck}, false);
    return;
  }
  switch (v) {
    case 0xff:
      c.leds = 0, c.typematic = 0x2c;
      push({kAck, 0xaa}, false);
      break;
    case 0xee: push({0xee}, false); break;
    case 0xf2: push({kAck, 0xab, 0x83}, false); break;
    case 0xed:
    case 0xf3:
    case 0xf0:
      c.kbd_data_cmd = v;
      push({kAck}, false);
      break;
    case 0xf4:
    case 0xf5:
    case 0xf6: push({kAck}, false); break;
    default: push({kResend}, false); break;
  }
}

void mouse(uint8_t v) {
  if (!c.mouse) return;
  int key = c.aux_data_cmd != 0 ? 0x100 | v : v;
  bool data = c.aux_data_cmd != 0;
  c.aux_data_cmd = 0;
  if (!data && (v == 0xe8 || v == 0xf3)) c.aux_data_cmd = v;
  auto row = c.script.find(key);
  if (row != c.script.end()) return push(row->second, true);
  if (data) return push({kAck}, true);
  switch (v) {
    case 0xff: push({kAck, 0xaa, 0x00}, true); break;
    case 0xf2: push({kAck, 0x00}, true); break;
    case 0xe9: push({kAck, 0x00, 0x02, 0x64}, true); break;
    default: push({kAck}, true); break;
  }
}

void command(uint8_t v) {
  c.commands.push_back(v);
  switch (v) {
    case 0x20: push({c.command_byte}, false); break;
    case 0x60:
    case 0xd4: c.pending = v; break;
    case 0xaa: push({0x55}, false); break;
    case 0xab:
    case 0xa9: push({0x00}, false); break;
    case 0xad: c.command_byte |= 0x10; break;
    case 0xae: c.command_byte &= static_cast<uint8_t>(~0x10); break;
    case 0xa7: c.command_byte |= 0x20; break;
    case 0xa8: c.command_byte &= static_cast<uint8_t>(~0x20); break;
    default: break;
  }
}

uint32_t model_in(uint16_t port, int) {
  if (!c.present) return 0xff;
  uint8_t v;
  if (port == kStatus) {
    v = kSys;
    if (c.busy_reads > 0) c.busy_reads--, v |= kIbf;
    if (!c.out.empty()) v |= static_cast<uint8_t>(kObf | (c.out.front().aux ? kAuxData : 0));
    return v;
  }
  if (c.out.empty()) return 0;
  v = c.out.front().v;
  c.out.pop_front();
  set_lines();
  return v;
}

void model_out(uint16_t port, int, uint32_t value) {
  if (!c.present) return;
  auto v = static_cast<uint8_t>(value);
  if (port == kStatus) {
    command(v);
  } else if (c.pending == 0x60) {
    c.pending = 0;
    c.command_byte = v;
  } else if (c.pending == 0xd4) {
    c.pending = 0;
    mouse(v);
  } else {
    keyboard(v);
  }
  set_lines();
}

bool decodes(uint16_t port) { return port == kData || port == kStatus; }

void reset() {
  if (c.kbd_line) board_irq_set(kKbdIrq, false);
  if (c.aux_line) board_irq_set(kAuxIrq, false);
  c = controller();
  const char *s;
  c.present = !((s = board_setting("kbdc")) && strcmp(s, "absent") == 0);
  c.kbd = !((s = board_setting("kbd")) && strcmp(s, "absent") == 0);
  c.mouse = !((s = board_setting("mouse")) && strcmp(s, "absent") == 0);
}

const board_port_model kbdc_model = {kData, kStatus, model_in, model_out, decodes};

struct registrar {
  registrar() {
    board_port_register(&kbdc_model);
    board_power_on_register(reset);
  }
} registered;

}  // namespace

void board_kbdc_inject(const std::vector<uint8_t> &bytes, bool aux) {
  push(bytes, aux);
  set_lines();
}
void board_kbdc_kbd_replies(const std::vector<std::vector<uint8_t>> &replies) {
  for (const auto &r : replies) c.kbd_replies.push_back(r);
}
void board_kbdc_mouse_script(const std::map<int, std::vector<uint8_t>> &rows) { c.script = rows; }
void board_kbdc_busy(int reads) { c.busy_reads = reads; }
uint8_t board_kbdc_command_byte() { return c.command_byte; }
const std::vector<uint8_t> &board_kbdc_commands() { return c.commands; }
uint8_t board_kbdc_leds() { return c.leds; }
size_t board_kbdc_pending() { return c.out.size(); }
