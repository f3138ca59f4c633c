#pragma once
// The board's 8255x controllers: a model behind every plugged PCI function
// with vendor 0x8086 and an 8255x or ICH5 LAN device id. Its control and
// status registers answer both in the function's memory window (BAR 0x10)
// and in its I/O window (BAR 0x14), with byte, word and long accesses. The
// command unit walks command blocks and the receive unit fills receive
// frame descriptors in board memory (board_fxp_dma); a 93Cxx EEPROM hangs
// on the EEPROM control register and a PHY on the MDI register.
//
// Settings, per function ("fxp.<bus>:<slot>.<func>.<name>"):
//   eeprom.bits=6|8               the EEPROM's address bits (default 6)
//   eeprom.blank=1                every word reads 0xFFFF (a blank part)
//   mac=xx:xx:xx:xx:xx:xx         the address in words 0-2 (else the wire's
//                                 address, else 00:a0:c9:00:<slot>:<func>)
//   phy=0xTTAA                    EEPROM word 6: PHY type TT, address AA
//                                 (default 0x0701)
//   link=up@MS,down@MS,...        the partner's link from those times on
//                                 (milliseconds of board time after the
//                                 controller's first access); default up
//   speed=10|100, duplex=half|full  what the partner settles on (100 full)
//   wire=N                        the frame port that is the cable
//
// Transmitted frames are kept (the last 64); a loopback configuration
// (configure byte 10) or the PHY's loopback bit turns them round.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct board_fxp {
  int bus, slot, func;
  uint16_t device;
  uint8_t revision;

  // Registers.
  uint8_t ack;        // pending interrupt causes
  uint8_t intmask;    // byte 3
  uint32_t gp;        // general pointer
  uint16_t eectl;     // what the driver last wrote
  uint32_t mdi;       // the MDI register
  uint8_t cmd_byte;   // the command byte as it reads (0: accepted)

  // Command unit: idle 0, suspended 1, active 2.
  int cu_state;
  uint32_t cu_base, cu_next;
  // Receive unit: idle 0, ready 1, no resources 2.
  int ru_state;
  uint32_t ru_base, ru_next;
  uint32_t dump_addr;
  uint32_t stats[16];
  uint8_t config[32];
  uint8_t ia[6];
  std::vector<std::vector<uint8_t>> multicast;
  int configures, ia_setups, mc_setups, dumps, selective_resets;

  // EEPROM.
  int ee_bits;
  std::vector<uint16_t> words;
  bool ee_selected, ee_ewen, ee_clock, ee_dout;
  int ee_nin;
  uint32_t ee_in;
  int ee_out_bits;
  uint32_t ee_out;
  bool ee_write_pending;
  uint32_t ee_write_addr;
  uint16_t ee_write_data;
  int ee_writes;

  // The PHY and its partner.
  uint16_t phy[32];
  std::vector<uint32_t> phy_writes;  // reg << 16 | value, in order
  bool link_up, full_duplex;
  int speed;
  std::vector<std::pair<uint64_t, bool>> link_events;

  // Frames.
  std::vector<std::vector<uint8_t>> tx_frames;
  uint64_t tx_count;
  int wire;
  bool cu_wire_wait;  // the active unit waits at a transmit block for the busy wire

  // Faults a test arranges: the command unit leaves blocks incomplete;
  // the controller is gone (every register reads all ones).
  bool cu_stalled, gone;
};

// Where the controllers' DMA lands: bus address and length to host memory,
// null for an address nothing backs. Board memory unless a test maps its own.
extern void *(*board_fxp_dma)(uint64_t pa, size_t len);

// The model of a plugged function (created at its first use), or nullptr
// when the function is not an 8255x.
board_fxp *board_fxp_at(int bus, int slot, int func);
// A frame (without its FCS) arriving from the cable: false when the
// receive unit has no descriptor ready (a resource error).
bool board_fxp_receive(board_fxp *m, const uint8_t *frame, size_t len, bool crc_error = false);
// Whether the receive unit takes a frame off the cable now: not while it
// has used up its descriptor list (no resources), when frames wait in the
// port as in the controller's FIFO; an idle unit takes and drops them.
bool board_fxp_rx_ready(const board_fxp *m);
// The partner's link changes now.
void board_fxp_set_link(board_fxp *m, bool up);
// The first model of a device id, or nullptr.
board_fxp *board_fxp_find(uint16_t device);
// Where an ICH5 LAN controller's frames go when a switch faces it (none:
// its wire).
extern void (*board_fxp_switch_out)(board_fxp *m, const std::vector<uint8_t> &frame);
// Whether the switch's port a frame goes to takes it now (none: always).
extern bool (*board_fxp_switch_ready)(board_fxp *m, const std::vector<uint8_t> &frame);
