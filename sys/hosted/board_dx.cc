// The board's DX switch between the ICH5 LAN controller and the front
// ports. See board_dx.h.

#include "board_dx.h"

#include <cstring>
#include <memory>
#include <string>

#include "board.h"
#include "board_dev.h"
#include "board_frameport.h"
#include "board_fxp.h"
#include "board_platform.h"

namespace {

constexpr uint32_t kStartup = 0x58, kSmi = 0x04004054, kVlanCmd = 0x0a00000c, kPortBase = 0x0a800000;
constexpr uint32_t kSmiRead = 1u << 26, kSmiValid = 1u << 27;
constexpr uint16_t kIch5 = 0x1051;

// Null while the setting dx is 0. The register and frame callbacks use it untested, since power_on
// attaches them only after creating it; wire_check and board_dx_receive can run without it and
// test first.
std::unique_ptr<board_dx> dx;

uint32_t port_word(int port, uint32_t off) { return kPortBase + static_cast<uint32_t>(port) * 0x100 + off; }
bool port_enabled(int port) { return (dx->regs[port_word(port, 0)] & 1) != 0; }

// Completes one PHY access at once: bits 16-20 pick the PHY, 21-25 the register, and bit 26 means
// read. 0x06230000 reads register 17 of PHY 3; on page 0 that comes from phy17, so its power-on
// value leaves 0x08006000 in kSmi.
void smi_write(uint32_t v) {
  const int addr = static_cast<int>((v >> 16) & 0x1F), reg = static_cast<int>((v >> 21) & 0x1F);
  board_dx::phy &p = dx->phys[addr];
  if (v & kSmiRead) {
    uint16_t data = p.regs[static_cast<uint16_t>(p.page << 8 | reg)];
    if (reg == 17 && p.page == 0 && addr < 10) data = dx->phy17[addr];
    dx->regs[kSmi] = kSmiValid | data;
    return;
  }
  const uint16_t data = static_cast<uint16_t>(v);
  // Register 22 selects the page, which forms the upper part of the key for later accesses:
  // register 16 on page 1 is kept at 0x110.
  if (reg == 22) {
    p.page = data;
  } else {
    // The reset bit clears itself.
    p.regs[static_cast<uint16_t>(p.page << 8 | reg)] = reg == 0 ? static_cast<uint16_t>(data & ~0x8000) : data;
  }
  dx->regs[kSmi] = 0;
}

// Bits 12-15 choose load (8) or store (9) of the entry named by the low 12 bits. 0x9003 stores the
// three data registers as VLAN 3, so they must be written before the command.
void vlan_command(uint32_t v) {
  const uint32_t id = v & 0xFFF;
  if ((v & 0xF000) == 0x8000) {
    std::vector<uint32_t> &e = dx->vlans[id];
    e.resize(3);
    for (uint32_t i = 0; i < 3; i++) dx->regs[0x0a000000 + 4 * i] = e[i];
  } else if ((v & 0xF000) == 0x9000) {
    dx->vlans[id] = {dx->regs[0x0a000000], dx->regs[0x0a000004], dx->regs[0x0a000008]};
  }
}

bool reg_read(uint32_t addr, uint32_t *v) {
  if (dx->refuse_any || (dx->refuse_addr != 0 && addr == dx->refuse_addr)) return false;
  if (addr == kStartup) {
    const uint32_t w = dx->regs[kStartup];
    *v = (w & 0x00010000) ? w | 0x00060000 : w;  // start-up completes at once
    return true;
  }
  for (int p = 0; p < 10; p++)
    if (addr == port_word(p, 0x10)) {
      *v = (dx->regs[addr] & ~1u) | (dx->link[p] ? 1 : 0);
      return true;
    }
  *v = dx->regs[addr];
  return true;
}

bool reg_write(uint32_t addr, uint32_t v) {
  if (dx->refuse_any || (dx->refuse_addr != 0 && addr == dx->refuse_addr)) return false;
  // Logged after the refusal test, so refused writes leave no record.
  dx->writes.push_back({addr, v});
  // smi_write leaves its result in kSmi; falling through to the plain store would overwrite it
  // with the command.
  if (addr == kSmi) {
    smi_write(v);
    return true;
  }
  dx->regs[addr] = v;
  if (addr == kVlanCmd) vlan_command(v);
  return true;
}

constexpr board_cpld_device kDevice = {reg_read, reg_write};

// The front port a frame from the controller goes out on (its tag names
// it), -1 for none.
int port_of(const std::vector<uint8_t> &f) {
  if (f.size() < 18 || f[12] != 0x81 || f[13] != 0x00 || !port_enabled(9)) return -1;
  // Tags run one above the port: 00 03 gives port 2 and 00 04 port 3. The mask drops the bits
  // above the VLAN number.
  const int port = ((f[14] << 8 | f[15]) & 0xFFF) - 1;
  return (port == 2 || port == 3) && port_enabled(port) ? port : -1;
}

// The controller's frame waits while its front port's wire is busy.
bool controller_may_send(board_fxp *, const std::vector<uint8_t> &f) {
  const int port = port_of(f);
  // A frame for no port, or for a port without a wire, need not wait: from_controller drops the
  // first and only records the second.
  return port < 0 || dx->wire[port] < 0 || board_frameport_send_ready(dx->wire[port]);
}

// A frame from the controller, out on the front port its tag names.
void from_controller(board_fxp *, const std::vector<uint8_t> &f) {
  const int port = port_of(f);
  if (port < 0) return;
  std::vector<uint8_t> plain(f.begin(), f.begin() + 12);
  plain.insert(plain.end(), f.begin() + 16, f.end());
  if (dx->wire[port] >= 0) (void)board_frameport_send(dx->wire[port], plain.data(), plain.size());
  // Recorded even without a wire, and only after the send, since the move gives up the frame's
  // bytes.
  dx->out[port].push_back(std::move(plain));
}

void wire_check(uint64_t) {
  if (!dx) return;
  uint8_t *buf = board_frame_buffer();
  for (int port : {2, 3}) {
    if (dx->wire[port] < 0) continue;
    // The switch hands its ports' frames to the ICH5 as its receive unit
    // takes them; the rest wait on the ports.
    board_fxp *ich5 = board_fxp_find(kIch5);
    // With no controller present the ports are still drained, and board_dx_receive drops the
    // frames.
    while (board_frameport_next(dx->wire[port]) != 0 && (ich5 == nullptr || board_fxp_rx_ready(ich5))) {
      size_t n = board_frameport_recv(dx->wire[port], buf, BOARD_FRAME_MAX);
      (void)board_dx_receive(port, buf, n);
    }
  }
}

void power_on() {
  // The old switch and its hooks go first, so a power-on with dx at 0 leaves none behind.
  dx.reset();
  board_fxp_switch_out = nullptr;
  board_fxp_switch_ready = nullptr;
  board_cpld_attach(nullptr);
  if (board_setting_u64("dx", 0) == 0) return;
  dx = std::make_unique<board_dx>();
  for (int p = 0; p < 10; p++) {
    dx->link[p] = true;
    dx->phy17[p] = 0x6000;  // 100 Mb/s, full duplex
    dx->wire[p] = -1;
  }
  for (int p : {2, 3}) {
    const std::string n = std::to_string(p);
    // An unset wire gives 0xFFFFFFFF, which becomes -1, meaning no wire.
    dx->wire[p] = static_cast<int>(board_setting_u64(("dx.wire." + n).c_str(), 0xFFFFFFFF));
    if (dx->wire[p] >= BOARD_FRAMEPORTS) dx->wire[p] = -1;
    if (const char *l = board_setting(("dx.link." + n).c_str())) dx->link[p] = strcmp(l, "down") != 0;
  }
  board_cpld_attach(&kDevice);
  board_fxp_switch_out = from_controller;
  board_fxp_switch_ready = controller_may_send;
}

[[maybe_unused]] const bool registered = [] {
  board_power_on_register(power_on);
  board_timer_register(wire_check);
  return true;
}();

}  // namespace

board_dx *board_dx_get() { return dx.get(); }

// The reverse of from_controller: puts the tag in after the two addresses, 00 03 for port 2, so
// the controller can tell the front ports apart. False when the frame is dropped here, else the
// controller's own answer.
bool board_dx_receive(int port, const uint8_t *frame, size_t len) {
  if (!dx || (port != 2 && port != 3) || len < 14 || !port_enabled(port) || !port_enabled(9)) return false;
  board_fxp *ich5 = board_fxp_find(kIch5);
  if (ich5 == nullptr) return false;
  std::vector<uint8_t> f(frame, frame + 12);
  const uint16_t vid = static_cast<uint16_t>(port + 1);
  const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(vid)};
  f.insert(f.end(), tag, tag + 4);
  f.insert(f.end(), frame + 12, frame + len);
  return board_fxp_receive(ich5, f.data(), f.size());
}
