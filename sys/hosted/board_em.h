#pragma once
// The board's PRO/1000 controllers: a model behind every plugged PCI
// function with vendor 0x8086 and a PRO/1000 device id. Its 128 KiB
// register window is the function's first memory base register (through
// the PCI BAR hook), IOADDR/IODATA sit at the start of its I/O window, and
// its NVM is the kind the MAC implies or the one a setting names.
//
// Settings, per function ("em.<bus>:<slot>.<func>.<name>"):
//   nvm=microwire|spi|eerd|flash  the NVM kind (default: Microwire up to the
//                                 82546 rev 3, SPI on the 82541 to 82572, an
//                                 SPI part behind EERD/EEWR on the 82573)
//   nvm.words=N                   its size in words (64, 256, ...)
//   nvm.file=path                 its contents (little-endian words); by
//                                 default words 0-2 hold the address, word
//                                 0x3F the checksum and the rest 0xFFFF
//   mac=xx:xx:xx:xx:xx:xx         the address of the default contents (else
//                                 the wire's address, when it has a frame
//                                 port)
//   status=0xN                    STATUS bits of the bus and media (TBI
//                                 mode, 66 MHz, 64-bit, PCI-X mode, speed)
//   manc=0xN, fwsm=0xN, flop=0xN  MANC after reset, FWSM, FLOP
//   phy.rev=N                     the PHY's revision (default 2)
//   link=up@MS,down@MS,...        the partner's link from those times on
//                                 (milliseconds of board time after the
//                                 controller's first access; each change
//                                 raises the link-status-change cause)
//   wire=N                        the frame port (board_frameport.h) that is
//                                 the port's cable: sent frames go out on it
//                                 and its frames arrive in the receive ring
//
// The PHY (address 1) is the M88 or IGP part the MAC carries, reached
// through MDIC from the 82544 on and through the MDIO software pins of CTRL
// before; IGP registers above 15 are paged by register 31, M88 register 30
// by register 29. Its link partner is the model's partner fields.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

struct board_em {
  int bus, slot, func;
  uint16_t device;
  uint8_t revision;
  int family;  // 0 82542, 1 82543, 2 82544, 3 82540-82546 rev 3, 4 82541-82547 rev 2, 5 82571/82572, 6 82573
  uint32_t regs[0x20000 / 4];
  uint32_t ioaddr;
  uint32_t status_bits;  // the bus and media bits of STATUS

  // NVM.
  enum nvm_kind { microwire, spi, eerd, flash } nvm;
  std::vector<uint16_t> words;
  int addr_bits;  // Microwire 6 or 8; SPI 8 or 16
  std::vector<uint16_t> flash_image;  // the flash as last committed

  // The PHY: registers 0-31 (IGP: page-independent ones), IGP paged
  // registers by (page | register), M88 register 30 by register 29.
  uint16_t phy[32];
  std::map<uint32_t, uint16_t> phy_paged, m88_pages;
  bool phy_is_igp;
  int phy_sw_resets, phy_hw_resets;
  std::vector<uint32_t> phy_writes;  // (address << 16) | value, as the PHY saw them
  // The link partner: link, speed (10, 100, 1000) and duplex, its abilities
  // (register 5), its /C/ ordered sets and synchronisation on fiber.
  bool link_up, full_duplex, lp_nway, rx_config, rx_sync;
  int speed;
  uint16_t lp_ability;
  bool ms_fault;
  bool mdic_error;
  std::vector<std::pair<uint64_t, bool>> link_events;  // (board time in ns, up), in order
  // Bit-banged MDIO.
  uint64_t mdio_bits;
  int mdio_n, mdio_ones, mdio_out;
  bool mdio_in_frame;
  uint16_t mdio_data;

  // Rings in board memory: what was sent (the last frames, oldest first)
  // and the wire's frame port (-1: none).
  std::deque<std::vector<uint8_t>> tx_frames;
  std::vector<uint8_t> tx_pending;
  uint64_t tx_count;
  int wire;
  uint64_t wire_drops;  // the port's drops already counted as missed
  bool tx_held;         // the transmitter waits at a frame's start for the busy wire

  // Faults a test arranges.
  bool grant_never, swsm_held, mdio_held, master_stuck, auto_rd_never;

  // What the controller saw.
  int resets_io, resets_dup, resets_ctrl, eeprom_reloads, commits;
  uint32_t hicr_last;
  struct burst {
    uint16_t byte_addr, bytes;
  };
  std::vector<burst> spi_bursts;  // SPI write commands, in order
  std::vector<uint8_t> spi_opcodes;  // every SPI opcode received

  // Serial state of the bit-banged NVM.
  bool selected, ewen, wel;
  uint64_t in_bits;
  int nin;
  uint8_t opcode;
  uint32_t addr;
  std::vector<uint8_t> out;  // bytes (SPI) or one 16-bit word (Microwire) to send
  int out_bit;
  bool out_on;
  bool dout;
  std::vector<uint8_t> page;  // SPI write data
  bool mw_write_pending;
  uint16_t mw_data;
};

// Where the controllers' DMA lands: bus address and length to host memory,
// null for an address nothing backs (the access is dropped). Board memory
// unless a test maps its own.
extern void *(*board_em_dma)(uint64_t pa, size_t len);

// The model of a plugged function (created at its first use), or nullptr
// when the function is not a PRO/1000.
board_em *board_em_at(int bus, int slot, int func);
// A frame (without its FCS, which the controller appends) arriving from the
// cable, with the receive errors to report: false when the receiver is off,
// the filters refuse it or the ring has no free descriptor (a missed packet).
// With `wire_fcs` false the cable carries no frame check sequence (a frame
// port's host side: a TAP, a packet or datagram socket), so none is worked
// out: the four bytes the controller stores after the frame, which the
// driver drops unread, are zeros.
bool board_em_receive(board_em *m, const uint8_t *frame, size_t len, uint8_t errors = 0, bool wire_fcs = true);
