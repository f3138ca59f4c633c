// The board's APIC register blocks, reached by physical address: a local
// APIC page (ID, version, task priority, EOI, logical destination and
// format, spurious vector, the in-service and request banks, the LVT
// registers and a timer that counts down by its divisor) and I/O APICs
// (select/data window, version 0x00170011, 24 redirection pairs). The
// board's CPU has no APIC (CPUID says so); these models serve the tests of
// the APIC code. Memory that no model claims reads as all ones.

#include <cstdint>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "board_pci.h"
#include "board_vga.h"

namespace {
// Routes 32-bit accesses by physical address: first the local APIC, then the I/O APICs, then video
// memory and PCI; narrower accesses go to PCI alone. The models are file-wide state that
// board_apic_reset rebuilds from the board settings, and until it runs no APIC window answers. A
// requested vector waits in the request bank, moves to the in-service bank when accepted and
// leaves it on an EOI write. The timer does not tick: its count is worked out from board time when
// it is read.
constexpr uint64_t kNs = 1000000000;

struct lapic_model {
  uint64_t base;
  uint32_t id, tpr, ldr, dfr = 0xffffffff, svr = 0xff;
  uint32_t isr[8], irr[8];
  uint32_t lvt[7] = {0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000};  // 0x320-0x380
  uint32_t icr, dcr;
  uint64_t start_ns;
  uint32_t eoi_writes;

  // Joins bits 3, 1 and 0 of the divide register into a three-bit code, skipping bit 2. A value of
  // 0 divides by 2, 0xa gives code 6 and divides by 128, and 0xb gives code 7, which means 1.
  uint32_t divisor() const {
    uint32_t e = ((dcr & 0x8) >> 1) | (dcr & 0x3);
    return e == 7 ? 1 : 2u << e;
  }
  uint32_t current() const {
    // Also keeps the remainder below from dividing by zero.
    if (icr == 0) return 0;
    uint64_t hz = board_setting_u64("lapic_freq", 100000000) / divisor();
    // The product needs 128 bits: at 50 MHz, nanoseconds times hz would pass 64 bits after about
    // six minutes.
    uint64_t elapsed = static_cast<uint64_t>((static_cast<unsigned __int128>(board_time_ns() - start_ns) * hz) / kNs);
    bool periodic = lvt[0] & 0x20000;
    // Runs from icr down to 1 and starts over: an icr of 1000 after 2300 ticks reads 700. A
    // one-shot count stays at 0 instead.
    if (periodic) return icr - static_cast<uint32_t>(elapsed % icr);
    return elapsed >= icr ? 0 : icr - static_cast<uint32_t>(elapsed);
  }
};

struct ioapic_model {
  uint64_t base;
  uint32_t id, version, select;
  uint32_t redir[48];
};

lapic_model lapic;
bool lapic_on;
std::vector<ioapic_model> ioapics;

uint32_t lapic_read(uint32_t off) {
  switch (off) {
    case 0x020: return lapic.id;
    case 0x030: return 0x00050014;  // version 0x14, 6 LVT entries
    case 0x080: return lapic.tpr;
    case 0x0d0: return lapic.ldr;
    case 0x0e0: return lapic.dfr;
    case 0x0f0: return lapic.svr;
    case 0x390: return lapic.current();
    case 0x3e0: return lapic.dcr;
    default: break;
  }
  // Bank words stand 0x10 apart, each holding 32 vectors: offset 0x110 is isr[1], vectors 32 to
  // 63.
  if (off >= 0x100 && off < 0x180 && (off & 0xf) == 0) return lapic.isr[(off - 0x100) / 0x10];
  if (off >= 0x200 && off < 0x280 && (off & 0xf) == 0) return lapic.irr[(off - 0x200) / 0x10];
  if (off >= 0x320 && off <= 0x380 && (off & 0xf) == 0) {
    if (off == 0x380) return lapic.icr;
    return lapic.lvt[(off - 0x320) / 0x10];
  }
  return 0;
}

void lapic_write(uint32_t off, uint32_t v) {
  switch (off) {
    case 0x020: lapic.id = v & 0xff000000; return;
    case 0x080: lapic.tpr = v & 0xff; return;
    // The value written is ignored. The highest vector in service is retired, and with none in
    // service only the counter moves.
    case 0x0b0:
      lapic.eoi_writes++;
      for (int i = 255; i >= 0; i--)
        if (lapic.isr[i / 32] & (1u << (i % 32))) {
          lapic.isr[i / 32] &= ~(1u << (i % 32));
          break;
        }
      return;
    case 0x0d0: lapic.ldr = v & 0xff000000; return;
    case 0x0e0: lapic.dfr = v | 0x0fffffff; return;
    case 0x0f0: lapic.svr = v & 0x3ff; return;
    case 0x380:
      lapic.icr = v;
      // Writing the initial count restarts the timer, even with the same value.
      lapic.start_ns = board_time_ns();
      return;
    case 0x3e0: lapic.dcr = v & 0xb; return;
    default: break;
  }
  if (off >= 0x320 && off < 0x380 && (off & 0xf) == 0) lapic.lvt[(off - 0x320) / 0x10] = v;
}

ioapic_model *ioapic_at(uint64_t pa) {
  for (auto &io : ioapics)
    if (pa >= io.base && pa < io.base + 0x20) return &io;
  return nullptr;
}

uint32_t ioapic_reg_read(ioapic_model &io) {
  uint32_t r = io.select;
  if (r == 0) return io.id;
  if (r == 1) return io.version;
  // The version's bits 16-23 hold the highest pin number: 0x00170011 gives 23 + 1 = 24 pins, two
  // registers each, at 0x10 to 0x3f.
  uint32_t pins = ((io.version >> 16) & 0xff) + 1;
  if (r >= 0x10 && r < 0x10 + 2 * pins) return io.redir[r - 0x10];
  return 0xffffffff;
}

void ioapic_reg_write(ioapic_model &io, uint32_t v) {
  uint32_t r = io.select;
  if (r == 0) {
    io.id = v & 0x0f000000;
    return;
  }
  uint32_t pins = ((io.version >> 16) & 0xff) + 1;
  if (r >= 0x10 && r < 0x10 + 2 * pins) io.redir[r - 0x10] = v;
}
}  // namespace

void board_apic_reset() {
  lapic = lapic_model{};
  lapic_on = true;
  lapic.base = board_setting_u64("lapic_addr", 0xfee00000);
  lapic.id = static_cast<uint32_t>(board_setting_u64("lapic_id", 0)) << 24;
  ioapics.clear();
  int n = static_cast<int>(board_setting_u64("ioapics", 1));
  for (int i = 0; i < n; i++) {
    ioapic_model io = {};
    // Units stand one page apart with ids from 2 up: the second is at 0xfec01000 with id register
    // 0x03000000.
    io.base = 0xfec00000 + 0x1000u * i;
    io.id = static_cast<uint32_t>(2 + i) << 24;
    io.version = static_cast<uint32_t>(board_setting_u64("ioapic_version", 0x00170011));
    // Firmware leaves the entries in a state of its own; the chip model
    // starts with every pin unmasked and a stray vector, and a high word
    // with bits the kernel must keep.
    for (int p = 0; p < 24; p++) {
      io.redir[2 * p] = 0x20 + p;
      io.redir[2 * p + 1] = 0x00abcdef;
    }
    ioapics.push_back(io);
  }
}

extern "C" uint32_t board_mmio_read32(uint64_t pa) {
  if (lapic_on && pa >= lapic.base && pa < lapic.base + 0x400) return lapic_read(static_cast<uint32_t>(pa - lapic.base));
  if (ioapic_model *io = ioapic_at(pa)) {
    if (pa - io->base == 0x10) return ioapic_reg_read(*io);
    if (pa - io->base == 0x00) return io->select;
  }
  uint32_t v;
  if (board_vga_mem_read(pa, &v)) return v;
  if (board_pci_mmio_read(pa, &v)) return v;
  return 0xffffffff;
}

extern "C" void board_mmio_write32(uint64_t pa, uint32_t v) {
  if (lapic_on && pa >= lapic.base && pa < lapic.base + 0x400) {
    lapic_write(static_cast<uint32_t>(pa - lapic.base), v);
    return;
  }
  if (ioapic_model *io = ioapic_at(pa)) {
    if (pa - io->base == 0x00) io->select = v & 0xff;
    if (pa - io->base == 0x10) ioapic_reg_write(*io, v);
    // A write to another offset in the window is dropped here, whereas such a read goes on to the
    // later models.
    return;
  }
  if (board_vga_mem_write(pa, v)) return;
  (void)board_pci_mmio_write(pa, v);
}

extern "C" uint32_t board_mmio_read(uint64_t pa, int width) {
  if (width == 4) return board_mmio_read32(pa);
  uint32_t v;
  if (board_pci_mmio_read_w(pa, width, &v)) return v;
  // All ones, cut to the width of the access.
  return width == 1 ? 0xFF : 0xFFFF;
}

extern "C" void board_mmio_write(uint64_t pa, int width, uint32_t v) {
  if (width == 4) {
    board_mmio_write32(pa, v);
    return;
  }
  (void)board_pci_mmio_write_w(pa, width, v);
}

void board_lapic_request(int vector) { lapic.irr[vector / 32] |= 1u << (vector % 32); }
// Takes the highest requested vector, looking no lower than 16, and moves its bit to the
// in-service bank, where an EOI write will find it; -1 when there is none.
int board_lapic_accept() {
  for (int i = 255; i >= 16; i--)
    if (lapic.irr[i / 32] & (1u << (i % 32))) {
      lapic.irr[i / 32] &= ~(1u << (i % 32));
      lapic.isr[i / 32] |= 1u << (i % 32);
      return i;
    }
  return -1;
}
uint32_t board_lapic_eoi_count() { return lapic.eoi_writes; }
// reg counts registers, not pins: pin 5 has its low word at 10 and its high word at 11.
uint32_t board_ioapic_redir(int unit, int reg) { return ioapics.at(unit).redir[reg]; }
uint32_t board_ioapic_id(int unit) { return ioapics.at(unit).id; }
