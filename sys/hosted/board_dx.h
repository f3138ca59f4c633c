#pragma once
// The board's DX switch: 32-bit registers behind the programmable logic on
// the secondary ATA ports, PHYs on its SMI register (88E1149 at 2 and 3,
// 88E1112 at 9), port status words and the VLAN table. Port 9 faces the
// ICH5 LAN controller's model: a frame the controller sends tagged with
// VLAN 3 or 4 leaves port 2 or 3 untagged on that port's wire, and a frame
// from the wire reaches the controller tagged, while both ports are
// enabled.
//
// Settings: dx=1 puts the switch on the board; dx.wire.2=N and dx.wire.3=N
// name the frame ports that are the front ports' cables; dx.link.2 and
// dx.link.3 (up or down, default up) their links.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

struct board_dx {
  std::map<uint32_t, uint32_t> regs;
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // (address, value), in order
  // PHYs by SMI address: the page register and (page << 8 | register).
  struct phy {
    uint16_t page;
    std::map<uint16_t, uint16_t> regs;
  };
  std::map<int, phy> phys;
  std::map<uint32_t, std::vector<uint32_t>> vlans;  // id -> the three data words
  bool link[10];
  uint16_t phy17[10];  // what register 17 of the port's PHY reads (speed, duplex)
  int wire[10];
  uint32_t refuse_addr;  // an access of this address fails (0: none)
  bool refuse_any;
  std::vector<std::vector<uint8_t>> out[10];  // frames sent on each front port
};

// The switch, or nullptr when the board has none.
board_dx *board_dx_get();
// A frame arriving on front port 2 or 3 from its cable: false when the
// switch does not pass it.
bool board_dx_receive(int port, const uint8_t *frame, size_t len);
