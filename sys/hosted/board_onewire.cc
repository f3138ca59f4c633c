// The 1-Wire identification chips as byte machines: a ROM command (read ROM
// or skip ROM), then a function command with its bytes, the chip queueing
// what it sends back (ROM, memory with the DS2502's command CRC, the
// scratchpad and its inverted CRC-16). The DS2482-type bridges in front of
// two of them run a command per write transfer and answer reads from the
// register their read pointer selects.

#include "board_onewire.h"

#include <cstring>

#include "board.h"
#include "board_dev.h"

namespace {

uint8_t ow_crc8(const uint8_t *d, int n) {
  uint8_t c = 0;
  for (int i = 0; i < n; i++) {
    c ^= d[i];
    for (int b = 0; b < 8; b++) c = static_cast<uint8_t>(c & 1 ? (c >> 1) ^ 0x8c : c >> 1);
  }
  return c;
}
uint16_t ow_crc16(const uint8_t *d, int n) {
  uint16_t c = 0;
  for (int i = 0; i < n; i++) {
    c ^= d[i];
    for (int b = 0; b < 8; b++) c = static_cast<uint16_t>(c & 1 ? (c >> 1) ^ 0xa001 : c >> 1);
  }
  return c;
}
// The DS2502 page check: the remainder of bytes 29..0, most significant bit
// first, modulo x^16 + x^15 + x^2 + 1.
uint16_t page_check(const uint8_t *page) {
  uint32_t r = 0;
  for (int i = 29; i >= 0; i--)
    for (int b = 7; b >= 0; b--) {
      r = r << 1 | ((page[i] >> b) & 1);
      if (r & 0x10000) r ^= 0x18005;
    }
  return static_cast<uint16_t>(r);
}

void send(board_ow_chip &c, const uint8_t *d, int n) { c.tx.insert(c.tx.end(), d, d + n); }
void send_crc16(board_ow_chip &c, const std::vector<uint8_t> &over) {
  uint16_t v = static_cast<uint16_t>(~ow_crc16(over.data(), static_cast<int>(over.size())));
  uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  send(c, b, 2);
}

// --- The bridges -----------------------------------------------------------------------

struct bridge {
  board_ow_chip chip;
  bool present = false, busy = false;
  uint8_t pointer = 0xF0, status = 0, data = 0xff;
  int status_reads = 0;
};
bridge bridges[2];

void bridge_power_on(bridge &b, const char *name) {
  b = bridge{};
  const char *kind = board_setting(name);
  std::string fault_name = std::string(name) + ".fault";
  const char *fault = board_setting(fault_name.c_str());
  b.present = kind != nullptr;
  b.chip.power_on(kind, fault);
  b.busy = b.chip.fault == "busy";
}

void power_on() {
  bridge_power_on(bridges[BOARD_OW_IIC], "onewire.iic");
  bridge_power_on(bridges[BOARD_OW_SMB], "onewire.smb");
}

__attribute__((constructor)) void register_onewire() { board_power_on_register(power_on); }

}  // namespace

void board_ow_chip::power_on(const char *kind_name, const char *fault_name) {
  *this = board_ow_chip{};
  if (kind_name == nullptr) return;
  kind = strcmp(kind_name, "ds2502") == 0 ? 2502 : strcmp(kind_name, "ds2432") == 0 ? 2432 : 0;
  fault = fault_name != nullptr ? fault_name : "";
  uint8_t r[8] = {static_cast<uint8_t>(kind == 2502 ? 0x09 : 0x33), 0x5a, 0x10, 0x22, 0x33, 0x00, 0x00, 0};
  r[7] = ow_crc8(r, 7);
  if (fault == "crc") r[7] ^= 0xff;
  memcpy(rom, r, 8);
  for (int i = 0; i < 128; i++) mem[i] = static_cast<uint8_t>(i * 7 + 1);
  if (kind == 2502)
    for (int p = 0; p < 4; p++) {
      uint8_t *pg = mem + 32 * p;
      uint16_t c = page_check(pg);
      if (fault == "page2" && p == 2) c ^= 1;
      pg[30] = static_cast<uint8_t>(c), pg[31] = static_cast<uint8_t>(c >> 8);
    }
}

bool board_ow_chip::reset() {
  resets++;
  tx.clear();
  rx.clear();
  phase = 0;
  return kind != 0 && fault != "nopresence";
}

void board_ow_chip::byte(uint8_t b) {
  bytes_seen++;
  if (phase == 0) {
    if (b == 0x33) {
      send(*this, rom, 8);
      phase = 1;
    } else if (b == 0xcc) {
      phase = 1;
    }
    return;
  }
  if (phase == 1) {
    cmd = b;
    rx.assign(1, b);
    phase = 2;
    if (b == 0xaa) {
      uint8_t h[3] = {static_cast<uint8_t>(scratch_addr), static_cast<uint8_t>(scratch_addr >> 8), 0x07};
      send(*this, h, 3);
      send(*this, scratch, 8);
      std::vector<uint8_t> over = {0xaa, h[0], h[1], h[2]};
      over.insert(over.end(), scratch, scratch + 8);
      send_crc16(*this, over);
    }
    return;
  }
  rx.push_back(b);
  if (cmd == 0xf0 && rx.size() == 3) {
    int a = rx[1] | rx[2] << 8;
    if (kind == 2502) {
      uint8_t c = ow_crc8(rx.data(), 3);
      if (fault == "crc") c ^= 0xff;
      send(*this, &c, 1);
    }
    if (a < 128) send(*this, mem + a, 128 - a);
    uint8_t tail = 0;
    send(*this, &tail, 1);
  } else if (cmd == 0x0f && rx.size() == 11) {
    scratch_addr = rx[1] | rx[2] << 8;
    memcpy(scratch, rx.data() + 3, 8);
    std::vector<uint8_t> over = rx;
    if (fault == "crc") over[0] ^= 1;
    send_crc16(*this, over);
  }
}

bool board_ow_bridge_present(board_ow_bus bus) { return bridges[bus].present; }

void board_ow_bridge_write(board_ow_bus bus, const uint8_t *d, int n) {
  bridge &b = bridges[bus];
  if (n < 1) return;
  switch (d[0]) {
    case 0xE1:
      if (n >= 2) b.pointer = d[1];
      break;
    case 0xB4:
      b.status = b.chip.reset() ? 0x02 : 0x00;
      b.pointer = 0xF0;
      break;
    case 0x96:
      if (b.chip.tx.empty()) {
        b.data = 0xff;
      } else {
        b.data = b.chip.tx.front();
        b.chip.tx.erase(b.chip.tx.begin());
      }
      b.pointer = 0xF0;
      break;
    case 0xA5:
      if (n >= 2) b.chip.byte(d[1]);
      b.pointer = 0xF0;
      break;
    default: break;
  }
}

uint8_t board_ow_bridge_read(board_ow_bus bus) {
  bridge &b = bridges[bus];
  if (b.pointer == 0xE1) return b.data;
  b.status_reads++;
  return static_cast<uint8_t>(b.status | (b.busy ? 0x01 : 0));
}

const board_ow_chip &board_ow_bridge_chip(board_ow_bus bus) { return bridges[bus].chip; }
int board_ow_bridge_status_reads(board_ow_bus bus) { return bridges[bus].status_reads; }
