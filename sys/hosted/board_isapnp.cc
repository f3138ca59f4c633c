// The board's ISA Plug and Play cards (board_isa.h): the initiation-key
// recogniser on the address port, the card states of the protocol
// (wait-for-key, sleep, isolation, configuration), serial isolation in
// 0x55/0xAA pairs, card select numbers, resource data behind its ready bit,
// and each logical device's registers as the kernel wrote them.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"
#include "board_isa.h"

namespace {

// Simulates plug-and-play cards that share one address port, one write port and a movable read
// port. The address port both feeds the key recogniser of each waiting card and selects the
// register that later data accesses use. Once the key has put cards to sleep, a wake with number 0
// starts isolation, paired reads thin out the contenders, and assigning a number moves the
// survivor to configuration, where resource data and device registers can be reached. Selected
// register, read port and read-pair phase are shared by all cards, while state, number and read
// position belong to each card.
constexpr uint16_t kAddress = 0x279, kWriteData = 0xa79;
constexpr uint16_t kReadFirst = 0x203, kReadLast = 0x3ff;
constexpr int kSerialLen = 9, kSerialBits = kSerialLen * 8;
constexpr int kMaxCards = 16, kMaxLdn = 8;
constexpr uint8_t kEndTag = 0x79;

enum class state { wait_for_key, sleep, isolation, config };

struct card {
  state st = state::wait_for_key;
  int key_pos = 0;
  uint8_t csn = 0;
  uint8_t ldn = 0;
  std::vector<uint8_t> data;  // the serial identifier, then the resource data
  // Counts from the start of the identifier, so resource data begins at 9.
  size_t ptr = 0;             // next byte of data the resource register gives
  int iso_bit = 0;            // next identifier bit of the isolation
  size_t stall_after = SIZE_MAX;  // resource bytes reported before the card stops
  uint8_t regs[kMaxLdn][256] = {};
};

std::vector<card> cards;
uint8_t addr;       // the register the address port selected
uint8_t rd_port;    // the read port is rd_port << 2 | 3
bool iso_second;    // the next isolation read is the second of its pair
bool iso_driven;    // a card drove the first read of the pair

// Steps a shift register i times from 0x6a; bit 0 xor bit 1 enters at the top. One step gives 0x35
// | 0x80 = 0xb5, the second key byte.
uint8_t key_byte(int i) {
  uint8_t v = 0x6a;
  for (int n = 0; n < i; n++) v = static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) << 7) & 0xff));
  return v;
}

int serial_bit(const card &c, int i) { return (c.data[static_cast<size_t>(i / 8)] >> (i % 8)) & 1; }

void address_write(uint8_t v) {
  for (card &c : cards) {
    if (c.st != state::wait_for_key) continue;
    if (v == key_byte(c.key_pos))
      c.key_pos++;
    else
      c.key_pos = v == key_byte(0) ? 1 : 0;
    if (c.key_pos == 32) {
      c.st = state::sleep;
      c.key_pos = 0;
    }
  }
  // Key bytes land here too, so after the key a register must be selected before data is written.
  addr = v;
}

void wake(uint8_t csn) {
  for (card &c : cards) {
    if (c.st == state::wait_for_key) continue;
    if (c.csn == csn) {
      // Number 0 belongs to cards not yet numbered, so they go to isolation. A matching card
      // already in configuration stays there, but its resource data restarts at the identifier.
      if (c.st == state::sleep) c.st = csn == 0 ? state::isolation : state::config;
      c.ptr = 0;
      c.iso_bit = 0;
    } else if (c.st == state::isolation || c.st == state::config) {
      c.st = state::sleep;
    }
  }
  iso_second = false;
}

void data_write(uint8_t v) {
  switch (addr) {
    case 0x00:
      rd_port = v;
      return;
    case 0x02:
      for (card &c : cards) {
        if (c.st == state::wait_for_key) continue;
        // The three bits are independent and reach each card that has left wait-for-key, sleeping
        // ones included.
        if (v & 0x1)
          for (auto &r : c.regs) r[0x30] = 0;
        if (v & 0x4) c.csn = 0;
        if (v & 0x2) c.st = state::wait_for_key, c.key_pos = 0;
      }
      return;
    case 0x03:
      wake(v);
      return;
    case 0x06:
      for (card &c : cards)
        if (c.st == state::isolation) c.csn = v, c.st = state::config;
      return;
    default:
      break;
  }
  for (card &c : cards) {
    if (c.st != state::config) continue;
    if (addr == 0x07)
      c.ldn = static_cast<uint8_t>(v % kMaxLdn);
    else
      c.regs[c.ldn][addr] = v;
  }
}

card *configuring() {
  for (card &c : cards)
    if (c.st == state::config) return &c;
  return nullptr;
}

// The identifier is exempt from the stall. With stall=4, positions 9 to 12 are ready and position
// 13 is not.
bool resource_ready(const card &c) { return c.ptr < kSerialLen || c.ptr - kSerialLen < c.stall_after; }

uint8_t isolation_read() {
  std::vector<card *> in;
  for (card &c : cards)
    if (c.st == state::isolation && c.iso_bit < kSerialBits) in.push_back(&c);
  // The first read of a pair decides the bit. If one card holds 1 and another 0, the read gives
  // 0x55 and the second card sleeps; if all hold 0, it gives 0xff and all stay. The winner is thus
  // the card with a 1 at the first differing bit, lowest bit first.
  if (!iso_second) {
    iso_second = true;
    iso_driven = false;
    for (card *c : in)
      if (serial_bit(*c, c->iso_bit)) iso_driven = true;
    // A card with a 0 that sees another drive the bus leaves the isolation.
    if (iso_driven)
      for (card *c : in)
        if (!serial_bit(*c, c->iso_bit)) c->st = state::sleep;
    return iso_driven ? 0x55 : 0xff;
  }
  iso_second = false;
  // Only the second read advances the bit, so both reads of a pair concern the same one. After 72
  // pairs the pointer skips the identifier, which the reader has just received.
  for (card *c : in)
    if (c->st == state::isolation && ++c->iso_bit == kSerialBits) c->ptr = kSerialLen;
  return iso_driven ? 0xaa : 0xff;
}

uint8_t read_data() {
  if (addr == 0x01) return isolation_read();
  card *c = configuring();
  if (c == nullptr) return 0xff;
  switch (addr) {
    case 0x04:
      if (!resource_ready(*c)) return 0xff;
      // The pointer stops at the end of the data, so further reads keep returning the end tag.
      return c->ptr < c->data.size() ? c->data[c->ptr++] : kEndTag;
    case 0x05:
      return resource_ready(*c) ? 0x01 : 0x00;
    case 0x06:
      return c->csn;
    case 0x07:
      return c->ldn;
    default:
      return c->regs[c->ldn][addr];
  }
}

bool read_port_decoded(uint16_t port) {
  // A port value of 0x80 decodes 0x203 and 0xff decodes 0x3ff, the two ends of the registered
  // range.
  if (port != ((rd_port << 2) | 3)) return false;
  for (const card &c : cards)
    if (c.st != state::wait_for_key) return true;
  return false;
}

uint32_t read_in(uint16_t, int) { return read_data(); }
void address_out(uint16_t, int, uint32_t v) { address_write(static_cast<uint8_t>(v)); }
void data_out(uint16_t, int, uint32_t v) {
  // Data is dropped while all cards wait for the key; without this check the read port could be
  // changed, since that case looks at no card state.
  for (const card &c : cards)
    if (c.st != state::wait_for_key) {
      data_write(static_cast<uint8_t>(v));
      return;
    }
}

uint32_t eisa_id(const std::string &text) {
  if (text.size() != 7) return 0;
  auto letter = [&](int i) { return static_cast<uint32_t>(text[static_cast<size_t>(i)] - '@') & 0x1f; };
  // Packs three 5-bit letters and four hex digits so that the low byte goes out first. CTL0042 has
  // letters 3, 20 and 12, giving bytes 0x0e, 0x8c, 0x00, 0x42.
  uint32_t b0 = letter(0) << 2 | letter(1) >> 3, b1 = (letter(1) & 7) << 5 | letter(2);
  uint32_t digits = static_cast<uint32_t>(strtoul(text.substr(3).c_str(), nullptr, 16));
  return b0 | b1 << 8 | (digits >> 8) << 16 | (digits & 0xff) << 24;
}

// One card from its setting: "VENDOR:SERIAL RESOURCE-HEX [checksum=bad]
// [stall=N]".
void plug(const char *name, const char *spec) {
  card c;
  char vendor[32], serial[32], hex[8192];
  if (sscanf(spec, "%31[^:]:%31s %8191s", vendor, serial, hex) != 3)
    board_fail("board: %s \"%s\" is not VENDOR:SERIAL RESOURCE-HEX", name, spec);
  uint32_t v = vendor[0] == '0' ? static_cast<uint32_t>(strtoul(vendor, nullptr, 0)) : eisa_id(vendor);
  uint32_t s = static_cast<uint32_t>(strtoul(serial, nullptr, 16));
  for (int i = 0; i < 4; i++) c.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  for (int i = 0; i < 4; i++) c.data.push_back(static_cast<uint8_t>(s >> (8 * i)));
  uint8_t sum = 0x6a;
  // The checksum uses the key's shift register with each of the 64 identifier bits mixed into the
  // feedback, in the order isolation sends them.
  for (int i = 0; i < 64; i++) {
    int bit = (c.data[static_cast<size_t>(i / 8)] >> (i % 8)) & 1;
    sum = static_cast<uint8_t>((sum >> 1) | (((sum ^ (sum >> 1) ^ bit) << 7) & 0xff));
  }
  if (strstr(spec, "checksum=bad") != nullptr) sum ^= 0x01;
  c.data.push_back(sum);
  size_t n = strlen(hex);
  if (n % 2 != 0) board_fail("board: %s: odd number of resource-data digits", name);
  for (size_t i = 0; i < n; i += 2) {
    char byte[3] = {hex[i], hex[i + 1], '\0'};
    c.data.push_back(static_cast<uint8_t>(strtoul(byte, nullptr, 16)));
  }
  if (const char *st = strstr(spec, "stall=")) c.stall_after = strtoul(st + 6, nullptr, 0);
  cards.push_back(c);
}

void power_on() {
  cards.clear();
  addr = rd_port = 0;
  iso_second = iso_driven = false;
  // Gaps in the setting numbers are closed up: with only cards 0 and 5 set, the query functions
  // know them as 0 and 1.
  for (int n = 0; n < kMaxCards; n++) {
    char name[32];
    snprintf(name, sizeof name, "isapnp.card.%d", n);
    if (const char *spec = board_setting(name)) plug(name, spec);
  }
}

const board_port_model address_model = {kAddress, kAddress, nullptr, address_out};
const board_port_model write_model = {kWriteData, kWriteData, nullptr, data_out};
const board_port_model read_model = {kReadFirst, kReadLast, read_in, nullptr, read_port_decoded};

struct registrar {
  registrar() {
    board_port_register(&address_model);
    board_port_register(&write_model);
    board_port_register(&read_model);
    board_power_on_register(power_on);
  }
} registered;

}  // namespace

int board_pnp_cards() { return static_cast<int>(cards.size()); }

int board_pnp_csn(int n) { return cards.at(static_cast<size_t>(n)).csn; }

// Only the card index is range-checked; ldn must be 0-7 and reg 0-255.
uint8_t board_pnp_reg(int n, int ldn, int reg) { return cards.at(static_cast<size_t>(n)).regs[ldn][reg]; }

bool board_pnp_waiting_for_key() {
  for (const card &c : cards)
    if (c.st != state::wait_for_key) return false;
  // Also true when no card is plugged.
  return true;
}
