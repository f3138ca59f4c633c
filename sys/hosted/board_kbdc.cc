// The board's i8042 keyboard controller with its keyboard and mouse
// (board_kbdc.h).

#include "board_kbdc.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>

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
  std::string model = "generic";
  std::vector<int> mouse_hist;
  std::vector<int> mouse_log;  // every byte since power-on
  uint8_t rate = 100, resolution = 2, scaling = 1, id = 0;
  bool enabled = false;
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

// The mouse: the state a PS/2 mouse keeps (rate, resolution, scaling,
// enable, its id mode) and the vendor "magic" sequences of its model, read
// from the tail of the commands it was sent since its last reset. A data
// byte of 0xE8 or 0xF3 is kept as 0x100 | byte.
std::vector<int> &hist() { return c.mouse_hist; }
// The last n entries of the history equal these.
bool tail_is(std::initializer_list<int> seq) {
  const std::vector<int> &h = hist();
  if (h.size() < seq.size()) return false;
  return std::equal(seq.begin(), seq.end(), h.end() - static_cast<long>(seq.size()));
}
constexpr int R(int v) { return 0x100 | v; }  // a data byte

// The rates of the last n rate commands, newest last.
std::vector<int> last_rates(size_t n) {
  std::vector<int> r;
  const std::vector<int> &h = hist();
  for (size_t i = 1; i < h.size() && r.size() < n; i++)
    if (h[h.size() - i - 1] == 0xf3 && (h[h.size() - i] & 0x100)) r.insert(r.begin(), h[h.size() - i] & 0xff);
  return r;
}
// A resolution-encoded byte: four resolution commands (each after its 0xE8)
// just before the current command.
int encoded_byte() {
  const std::vector<int> &h = hist();
  if (h.size() < 9) return -1;
  int v = 0;
  for (size_t i = h.size() - 9; i < h.size() - 1; i += 2) {
    if (h[i] != 0xe8 || !(h[i + 1] & 0x100)) return -1;
    v = v << 2 | (h[i + 1] & 3);
  }
  return v;
}

std::vector<uint8_t> mouse_status() {
  const std::string &m = c.model;
  // The knock of the Genius mice: resolution 3, scaling 1:1 three times.
  if (tail_is({0xe8, R(3), 0xe6, 0xe6, 0xe6, 0xe9})) {
    if (m == "netmouse") return {0x00, 0x33, 0x55};
    if (m == "netscroll") return {0x00, 0x33, 0x44};
  }
  // The button count of the Logitech mice: resolution 0, scaling 1:1 three times.
  if (tail_is({0xe8, R(0), 0xe6, 0xe6, 0xe6, 0xe9}) && (m == "mouseman" || m == "glidepoint"))
    return {0x00, 0x03, c.rate};
  if (m == "glidepoint" && tail_is({0xe8, R(0), 0xe7, 0xe7, 0xe7, 0xe9})) return {0x00, 0x01, 0x00};
  if (m == "thinking" && last_rates(9) == std::vector<int>{20, 60, 40, 20, 20, 60, 40, 20, 20} &&
      tail_is({0xf3, R(20), 0xe9}))
    return {0x00, 0x01, 0x00};
  if (m == "versapad" && tail_is({0xe6, 0xe6, 0xe6, 0xe6, 0xe9})) return {0x00, 0x00, 0x0a};
  if (m == "synaptics") {
    switch (encoded_byte()) {
      case 0x00: return {0x02, 0x47, 0x06};  // identity: version 6.2
      case 0x01: return {0x80, 0x47, 0x00};  // mode byte
      case 0x02: return {0x80, 0x47, 0x09};  // extended: four buttons, palm detection
      case 0x03: return {0x01, 0x00, 0x81};  // model: sensor 1, new absolute format, geometry 1
      default: break;
    }
  }
  return {static_cast<uint8_t>((c.scaling == 2 ? 0x10 : 0) | (c.enabled ? 0x20 : 0)), c.resolution, c.rate};
}

uint8_t mouse_id() {
  const std::string &m = c.model;
  std::vector<int> r = last_rates(6);
  auto ends = [&](std::vector<int> seq) {
    return r.size() >= seq.size() && std::equal(seq.begin(), seq.end(), r.end() - static_cast<long>(seq.size()));
  };
  if (m == "4dplus") return 8;
  if (m == "4d" && ends({200, 100, 80, 60, 40, 20})) c.id = 6;
  if ((m == "explorer") && ends({200, 200, 80})) c.id = 4;
  if ((m == "intellimouse" || m == "netmouse" || m == "explorer") && c.id == 0 && ends({200, 100, 80})) c.id = 3;
  if (m == "thinking") return tail_is({0xf3, R(10), 0xf2}) ? 2 : 0;
  return c.id;
}

void mouse(uint8_t v) {
  if (!c.mouse) return;
  int key = c.aux_data_cmd != 0 ? 0x100 | v : v;
  bool data = c.aux_data_cmd != 0;
  int cmd = c.aux_data_cmd;
  c.aux_data_cmd = 0;
  if (!data && (v == 0xe8 || v == 0xf3)) c.aux_data_cmd = v;
  hist().push_back(key);
  c.mouse_log.push_back(key);
  if (hist().size() > 64) hist().erase(hist().begin(), hist().begin() + 32);
  auto row = c.script.find(key);
  if (row != c.script.end()) return push(row->second, true);
  if (data) {
    if (cmd == 0xe8) c.resolution = v & 3;
    if (cmd == 0xf3) c.rate = v;
    return push({kAck}, true);
  }
  switch (v) {
    case 0xff:
      c.rate = 100, c.resolution = 2, c.scaling = 1, c.enabled = false, c.id = 0;
      hist().clear();
      push({kAck, 0xaa, 0x00}, true);
      break;
    case 0xf6: c.rate = 100, c.resolution = 2, c.scaling = 1, c.enabled = false; push({kAck}, true); break;
    case 0xf4: c.enabled = true; push({kAck}, true); break;
    case 0xf5: c.enabled = false; push({kAck}, true); break;
    case 0xe6: c.scaling = 1; push({kAck}, true); break;
    case 0xe7: c.scaling = 2; push({kAck}, true); break;
    case 0xf2: push({kAck, mouse_id()}, true); break;
    case 0xe9: {
      std::vector<uint8_t> reply = {kAck};
      for (uint8_t b : mouse_status()) reply.push_back(b);
      push(reply, true);
      break;
    }
    case 0xeb:
      // Read data: the Logitech extended id after its two encoded commands.
      if (c.model == "mouseman" && tail_is({0xe8, R(0), 0xe8, R(3), 0xe8, R(2), 0xe8, R(1), 0xe8, R(3), 0xe8, R(1),
                                            0xe8, R(2), 0xe8, R(3), 0xeb}))
        push({kAck, 0xc8, 0xca, 0x52}, true);
      else
        push({kAck, 0x08, 0x00, 0x00}, true);
      break;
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
  s = board_setting("mouse");
  c.mouse = !(s && strcmp(s, "absent") == 0);
  if (s != nullptr && c.mouse) c.model = s;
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
const std::vector<int> &board_kbdc_mouse_log() { return c.mouse_log; }
int board_kbdc_mouse_resolution() { return c.resolution; }
size_t board_kbdc_pending() { return c.out.size(); }
