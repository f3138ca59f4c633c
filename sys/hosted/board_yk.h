#pragma once
// The board's Yukon-2 Gigabit Ethernet controllers: a model behind every
// plugged PCI function with a Yukon or SysKonnect id (vendor 0x11ab or
// 0x1148). Its registers answer in the function's memory window (BAR 0x10,
// 32-bit accesses): the interrupt sources and masks, the chip id and port
// count, the ports' hardware addresses, a MAC per port (link status,
// control, receive mode, station address, multicast hash, counters), the
// prefetch units of two receive and two transmit rings of 8-byte list
// elements, and the status unit that writes the board-wide status list, all
// in board memory (board_yk_dma).
//
// Settings, per function ("yk.<bus>:<slot>.<func>.<name>"):
//   chip=N                     the chip id (default by device id: 179 for
//                              0x434x, 183 for 0x435x, 182 for 0x4360-0x4369,
//                              180 for 0x436a, else 176, a first-generation
//                              part)
//   ports=1|2                  MACs on the chip (default 1)
//   mac.P=xx:xx:xx:xx:xx:xx    port P's hardware address (else its wire's,
//                              else 00:00:5a:<bus>:<slot>:<P>)
//   wire.P=N                   the frame port that is port P's cable
//   link.P=up@MS,down@MS,...   the partner's link from those times on
//                              (default up)
//   speed.P=10|100|1000, duplex.P=half|full   what the partner settles on
//                              (1000 full)
//
// Transmitted frames are kept (the last 64 per port).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct board_yk_ring {
  uint32_t control, last, addr_lo, addr_hi;
  uint32_t get, put;
  uint32_t upper;  // the last upper-address element's value
  bool active;
};

struct board_yk_port {
  uint8_t hwaddr[6];
  uint8_t station[6];
  uint32_t control;  // bit 0 receive, bit 1 transmit, bit 2 autonegotiation,
                     // bit 3 forced full duplex, bits 4-5 forced speed
  uint32_t rx_mode;  // bit 0 promiscuous, bit 1 all multicast
  uint64_t hash;     // multicast hash, bit = crc32 & 63
  uint32_t counters[0x80];  // the MAC counters at 0x100-0x2fc
  board_yk_ring rx, tx;
  // Receive checksumming: the start offsets of the last 0x92 element.
  bool rx_csum;
  uint16_t csum_start[2];
  // Transmit checksum positions of the last 0x9f element.
  uint16_t tx_csum_pos, tx_csum_start;
  std::vector<uint8_t> tx_frame;  // a frame being gathered
  bool tx_held;                   // the unit waits at a frame's first element for the busy wire
  bool tx_want_csum;
  // The partner.
  bool link_up, full_duplex;
  int speed;
  std::vector<std::pair<uint64_t, bool>> link_events;
  int wire;
  std::vector<std::vector<uint8_t>> tx_frames;
  uint64_t tx_count, rx_count, rx_dropped;
};

struct board_yk {
  int bus, slot, func;
  uint16_t vendor, device;
  uint8_t chip;
  int nports;
  uint32_t source;       // main interrupt source
  uint32_t mask, hw_mask;
  bool in_isr;           // between a read of the interrupt source and the end-of-interrupt write
  uint32_t ctst;         // reset and LED bits last written
  bool yellow_led;
  int resets;
  uint32_t fifo_wp[2], fifo_rp[2];  // the receive FIFOs' pointers
  board_yk_port port[2];
  // The status unit.
  uint32_t st_control, st_last, st_addr_lo, st_addr_hi, st_put, st_timer;
  bool st_active;
  uint64_t st_overflows;
  // Faults a test arranges: the chip is gone (registers read all ones).
  bool gone;
};

// Where the controllers' DMA lands: bus address and length to host memory,
// null for an address nothing backs. Board memory unless a test maps its own.
extern void *(*board_yk_dma)(uint64_t pa, size_t len);

// The model of a plugged function (created at its first use), or nullptr
// when the function is no Yukon.
board_yk *board_yk_at(int bus, int slot, int func);
// A frame (without its FCS) arriving on a port's cable: false when the port
// did not take it (receiver off, filtered, or no receive buffer).
bool board_yk_receive(board_yk *m, int port, const uint8_t *frame, size_t len, bool crc_error = false);
// The partner's link changes now (a port interrupt is raised).
void board_yk_set_link(board_yk *m, int port, bool up);
// Writes one element into the status list as the status unit would and
// raises the status interrupt (tests and fuzzing).
void board_yk_post_status(board_yk *m, const uint8_t element[8]);
// The multicast hash bit of an address.
int board_yk_hash_bit(const uint8_t addr[6]);
