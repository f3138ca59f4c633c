#pragma once
// The board's Dallas 1-Wire identification chips at byte level
// (board_onewire.cc): a DS2502 or DS2432 with its ROM, memory and
// scratchpad, which the GPIO line model (board_gpio.cc) clocks bit by bit,
// and the DS2482-type I2C-to-1-Wire bridges with a chip behind each: one on
// the PCF8584 bus at group 1, address 0x18, one on the SMBus at 0x18.
//
// Settings:
//   onewire.iic=ds2502|ds2432   the chip behind the PCF8584's bridge
//   onewire.smb=ds2502|ds2432   the chip behind the SMBus bridge
//   onewire.iic.fault / onewire.smb.fault=nopresence|crc|page2|busy
//                               no presence pulse, bad CRCs, a bad DS2502
//                               page-2 check, a bridge that stays busy

#include <cstdint>
#include <string>
#include <vector>

struct board_ow_chip {
  int kind = 0;  // 0 none, 2502, 2432
  std::string fault;
  uint8_t rom[8] = {};
  uint8_t mem[128] = {};
  uint8_t scratch[8] = {};
  int scratch_addr = 0;
  std::vector<uint8_t> rx, tx;  // the function command's bytes; what the chip sends next
  int phase = 0;                // 0 ROM command, 1 function command, 2 its bytes
  uint8_t cmd = 0;
  int resets = 0, bytes_seen = 0;

  // A chip of kind "ds2502" or "ds2432" (nullptr: none), with its fault.
  void power_on(const char *kind_name, const char *fault_name);
  // A reset pulse; true when the chip answers with presence.
  bool reset();
  // A byte the master wrote.
  void byte(uint8_t b);
};

// The bridges, by the bus they sit on.
enum board_ow_bus { BOARD_OW_IIC, BOARD_OW_SMB };
// Whether a chip sits behind the bridge (its setting is present).
bool board_ow_bridge_present(board_ow_bus bus);
// A write transfer to the bridge (command byte and its argument) and a
// one-byte read of the register its read pointer selects.
void board_ow_bridge_write(board_ow_bus bus, const uint8_t *d, int n);
uint8_t board_ow_bridge_read(board_ow_bus bus);
const board_ow_chip &board_ow_bridge_chip(board_ow_bus bus);
// Status-register reads since power-on.
int board_ow_bridge_status_reads(board_ow_bus bus);
