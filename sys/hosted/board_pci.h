#pragma once
// The board's PCI: configuration mechanism 1 at 0xcf8/0xcfc, the host
// bridge at 0:0:0, the ISA bridge and interrupt router at 0:1:0, the
// functions plugged in by settings, the BIOS's routing table and PCI BIOS
// functions, and the memory-mapped configuration space.
//
// Settings:
//   pci.host=vendor:device         the host bridge (default an unlisted 06 00 00)
//   pci.host.regs=reg:width:value,...   its registers at power-on
//   pci.dev.<n>="bus:slot.func vendor:device class [pin=A-D] [line=N] [secbus=N]
//                [cfg=reg:byte] [cfgw=reg:word] [io=reg:base:size]
//                [mem=reg:kind:size] [rom=size] [caps=id@off,...[,loop]] [cmd=N]
//                [stuck=N]"
//                                  a plugged function (class: 6 hex digits;
//                                  class 0604xx is a PCI-PCI bridge); io= is
//                                  an I/O base register decoding size ports
//                                  at base, sized as hardware sizes it; mem=
//                                  a memory base register (kind mem, mem64,
//                                  pmem, pmem64) of size bytes, unassigned
//                                  until cfgw= gives it a base; rom= an
//                                  expansion ROM of size bytes at 0x30,
//                                  unassigned and disabled; caps= a
//                                  capability list (loop: the last entry
//                                  points back at the first); cmd= the
//                                  command register at power-on; stuck= the
//                                  command bits that writes do not change
//   pci.link.<0x60-0x63>=irq       a link the BIOS routed at power-on
//   pir=none | pir.signature=_PIR | pir.size=N | pir.checksum=bad |
//   pir.mask=0xMASK (every pin's IRQ bitmap, default 0xdef8) |
//   pir.exclusive=0xMASK           the "$PIR" table at 0xf1000
//   pcibios.version=0xVVVV | pcibios.route=fail   the PCI BIOS functions

#include <cstdint>
#include <string>

// Drives the interrupt pin of a plugged function through its link to the
// IRQ the router gives that link (nothing while the link is off).
void board_pci_intx(int bus, int slot, int func, bool asserted);
// A configuration register as the device holds it (tests).
uint32_t board_pci_cfg(int bus, int slot, int func, int reg, int width);
void board_pci_cfg_set(int bus, int slot, int func, int reg, int width, uint32_t value);
// The router's link register (0x60-0x63).
uint8_t board_pci_link(int link);
// The plugged function whose I/O window (with I/O decoding on) holds port.
bool board_pci_io_owner(uint16_t port, int *bus, int *slot, int *func);
// A count that moves on whenever a function is plugged or its configuration
// is written: what a model derived from the configuration at one count
// holds until the count moves.
uint64_t board_pci_layout_changes();
// The plugged function whose memory window or enabled expansion ROM (with
// memory decoding on) holds the physical address: where a device model
// answers for registers behind a memory base register.
bool board_pci_mem_owner(uint64_t pa, int *bus, int *slot, int *func);

// The BAR hook: a device model that answers the registers behind the
// memory windows of the plugged functions it claims (by vendor and device
// id). An access inside an assigned window with memory decoding on goes to
// the model with the function, the base register and the offset in it.
struct board_pci_bar_model {
  bool (*claims)(uint16_t vendor, uint16_t device);
  uint32_t (*read)(int bus, int slot, int func, int bar, uint32_t off);
  void (*write)(int bus, int slot, int func, int bar, uint32_t off, uint32_t value);
  // Byte and word accesses of a window whose registers are narrower than 32
  // bits (null: such accesses reach read and write as the aligned word).
  uint32_t (*read_w)(int bus, int slot, int func, int bar, uint32_t off, int width) = nullptr;
  void (*write_w)(int bus, int slot, int func, int bar, uint32_t off, int width, uint32_t value) = nullptr;
};
void board_pci_bar_register(const board_pci_bar_model *model);
// A 32-bit access of the memory space; false when no model answers it.
bool board_pci_mmio_read(uint64_t pa, uint32_t *value);
bool board_pci_mmio_write(uint64_t pa, uint32_t value);
// An access of 1, 2 or 4 bytes; false when no model answers it.
bool board_pci_mmio_read_w(uint64_t pa, int width, uint32_t *value);
bool board_pci_mmio_write_w(uint64_t pa, int width, uint32_t value);
// The base of a function's I/O window at base register reg (0: none or
// decoding off).
uint32_t board_pci_io_base(int bus, int slot, int func, int reg);
// Functions that a device model answers for in place of a plugged one
// (the card behind a CardBus bridge): consulted for configuration cycles
// that no plugged function takes.
struct board_pci_cfg_model {
  bool (*claims)(int bus, int slot, int func);
  uint32_t (*read)(int bus, int slot, int func, int reg, int width);
  void (*write)(int bus, int slot, int func, int reg, int width, uint32_t value);
};
void board_pci_cfg_register(const board_pci_cfg_model *model);

// Every plugged function, in plugging order: false past the last.
bool board_pci_function(int index, int *bus, int *slot, int *func);

extern "C" {
// The PCI BIOS behind the BIOS32 "$PCI" entry: EAX, EBX, ECX, EDX, ESI,
// EDI in and out; returns the carry.
int board_pcibios_call(uint32_t regs[6]);
// The memory-mapped configuration space, by physical address.
uint32_t board_pcie_read(uint64_t pa, int width);
void board_pcie_write(uint64_t pa, int width, uint32_t value);
// Accesses the memory-mapped space has seen (tests).
uint64_t board_pcie_accesses();
}

// The setting <model>.<bus>:<slot>.<func>.<name> of a device model on a
// plugged function.
inline std::string board_pci_setting_name(const char *model, int bus, int slot, int func, const std::string &name) {
  return std::string(model) + "." + std::to_string(bus) + ":" + std::to_string(slot) + "." + std::to_string(func) + "." +
         name;
}

// Little-endian fields of the descriptors and blocks device models read
// and write in board memory.
inline uint16_t board_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t board_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline void board_put16(uint8_t *p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
inline void board_put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
