// The firmware's MP configuration table: a floating pointer and, unless it
// names a default configuration, a base table describing the board's
// processor, I/O APICs, buses and interrupt wiring.

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "board_isa.h"

namespace {

// Builds an Intel MP table in the board's physical memory at power-on, as the settings direct. A
// static object registers the power-on hook, which picks the address and either assembles the full
// list of entries or names a default configuration. Both paths end in the installer, which writes
// the floating pointer and, for a zero default configuration, the base table right behind it.
constexpr uint64_t kRomPointer = 0xf2000, kEbdaPointer = 0x9fc10;
constexpr uint32_t kLapicDefault = 0xfee00000, kIoapicBase = 0xfec00000;

// Returns the byte that brings the sum to zero modulo 256: bytes adding up to 0x1f0 give 0x10. The
// checksum field must still be zero when this runs.
uint8_t checksum_byte(const uint8_t *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + p[i]);
  return static_cast<uint8_t>(-sum);
}

void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

void add_int(std::vector<uint8_t> &e, uint8_t kind, uint8_t int_type, uint16_t flags, uint8_t bus, uint8_t irq,
             uint8_t apic, uint8_t pin) {
  uint8_t rec[8] = {kind, int_type, 0, 0, bus, irq, apic, pin};
  put16(rec + 2, flags);
  e.insert(e.end(), rec, rec + 8);
}

// The board's own wiring: processor, buses 0 PCI and 1 ISA, the I/O APICs,
// ISA IRQs on pins of the same number (IRQ 0 on pin 2, ExtINT on pin 0),
// slots 1-4 of bus 0 on pins 16-19, LINT0 ExtINT and LINT1 NMI.
void install_full(uint64_t at) {
  std::vector<uint8_t> e;
  // Counts entries, not bytes, since the processor entry takes 20 bytes and the others 8. With one
  // I/O APIC it reaches 38, over 316 bytes of entries.
  uint16_t count = 0;
  uint8_t proc[20] = {0, static_cast<uint8_t>(board_setting_u64("lapic_id", 0)), 0x14, 0x03};
  e.insert(e.end(), proc, proc + 20), count++;
  uint8_t pci_bus[8] = {1, 0, 'P', 'C', 'I', ' ', ' ', ' '};
  uint8_t isa_bus[8] = {1, 1, 'I', 'S', 'A', ' ', ' ', ' '};
  e.insert(e.end(), pci_bus, pci_bus + 8), count++;
  e.insert(e.end(), isa_bus, isa_bus + 8), count++;
  int nio = static_cast<int>(board_setting_u64("ioapics", 1));
  for (int n = 0; n < nio; n++) {
    uint8_t io[8] = {2, static_cast<uint8_t>(2 + n), 0x11, 0x01};
    put32(io + 4, kIoapicBase + 0x1000u * static_cast<uint32_t>(n));
    e.insert(e.end(), io, io + 8), count++;
  }
  add_int(e, 3, 3, 0, 1, 0, 2, 0), count++;
  for (uint8_t irq = 0; irq < 16; irq++) {
    // IRQ 0 already occupies pin 2, so IRQ 2 gets no entry.
    if (irq == 2) continue;
    add_int(e, 3, 0, 0, 1, irq, 2, irq == 0 ? 2 : irq), count++;
  }
  // The source byte holds the slot above a two-bit interrupt pin, and flags 0x0f mean active low,
  // level triggered. Slot 3, pin 2 gives source 14 and I/O APIC pin 16 + 5 % 4 = 17.
  for (uint8_t slot = 1; slot <= 4; slot++)
    for (uint8_t pin = 0; pin < 4; pin++)
      add_int(e, 3, 0, 0x0f, 0, static_cast<uint8_t>(slot << 2 | pin), 2, static_cast<uint8_t>(16 + (slot + pin) % 4)),
          count++;
  add_int(e, 4, 3, 0, 1, 0, 0xff, 0), count++;
  add_int(e, 4, 1, 0, 1, 0, 0xff, 1), count++;
  board_mptable_install(at, 0, e.data(), e.size(), count);
}

void power_on() {
  const char *what = board_setting("mptable");
  if (what == nullptr) return;
  const char *where = board_setting("mptable_at");
  uint64_t at = where != nullptr && std::string(where) == "ebda" ? kEbdaPointer : kRomPointer;
  std::string w = what;
  if (w == "full") {
    install_full(at);
  } else if (w.rfind("default", 0) == 0) {
    // The digits after "default" are the configuration number, so "default5" passes 5 and no
    // entries.
    board_mptable_install(at, static_cast<uint8_t>(std::stoi(w.substr(7))), nullptr, 0, 0);
  }
}

struct registrar {
  registrar() { board_power_on_register(power_on); }
} registered;

}  // namespace

void board_mptable_install(uint64_t fps_pa, uint8_t default_config, const uint8_t *entries, size_t len,
                           uint16_t count, uint8_t features2) {
  uint8_t fps[16] = {'_', 'M', 'P', '_'};
  uint64_t table = fps_pa + 16;
  if (default_config == 0) put32(fps + 4, static_cast<uint32_t>(table));
  fps[8] = 1;
  fps[9] = 4;
  fps[11] = default_config;
  fps[12] = features2;
  // Summed last, once every other byte of the pointer is final.
  fps[10] = checksum_byte(fps, 16);
  memcpy(board_phys(fps_pa, 16), fps, 16);
  if (default_config != 0) return;
  std::vector<uint8_t> t(44 + len);
  memcpy(t.data(), "PCMP", 4);
  put16(&t[4], static_cast<uint16_t>(t.size()));
  t[6] = 4;
  memcpy(&t[8], "HALVERN ", 8);
  memcpy(&t[16], "HOSTED BOARD", 12);
  put16(&t[34], count);
  put32(&t[36], static_cast<uint32_t>(board_setting_u64("lapic_addr", kLapicDefault)));
  // With no entries the pointer may be null and offset 44 is past the end of the vector.
  if (len != 0) memcpy(&t[44], entries, len);
  t[7] = checksum_byte(t.data(), t.size());
  memcpy(board_phys(table, t.size()), t.data(), t.size());
}
