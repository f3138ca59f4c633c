#pragma once
// The routing engine's ID EEPROMs (board_eeprom.cc): AT24C32-type serial
// EEPROMs on the I2C lines the CPU drives bit by bit. Which lines carry
// them follows the board profile: the logic port 0x193 (data bit 0, clock
// bit 1) on types 2, 5 and 10; register 0x12 behind 0xC50/0xC51 (data out
// bit 3, in bit 1, clock bit 2) on type 3; register 0x0B behind
// 0x100/0x101 (data out bit 2, in bit 0, clock bit 1) on type 4.
//
// Device 0 holds 4096 bytes with two-byte addresses and 32-byte write
// pages; device 6 holds 256 bytes with one-byte addresses and 8-byte pages,
// its bytes 4-5 the assembly id. Other device numbers do not answer.
//
// Settings:
//   eeprom.assembly=0xID     device 6's assembly id (default 0x13a)
//   eeprom.stuck=N           the data line starts held low by a device
//                            that wants N more clocks

#include <cstdint>
#include <vector>

// The port models that carry the lines ask these: whether a data-port
// access (with the pair's register index) reaches the lines, the byte a
// read returns with the data-in bit from the line, and a written byte.
bool board_eeprom_owns(uint16_t data_port, uint8_t index);
uint8_t board_eeprom_read(uint16_t data_port, uint8_t index, uint8_t stored);
void board_eeprom_written(uint16_t data_port, uint8_t index, uint8_t v);

uint8_t board_eeprom_byte(int dev, int addr);
void board_eeprom_set(int dev, int addr, uint8_t v);
// Every write transfer the devices took, as a stop ended it.
struct board_eeprom_xfer {
  int dev, addr, len, addr_bytes;
  bool operator==(const board_eeprom_xfer &) const = default;
};
const std::vector<board_eeprom_xfer> &board_eeprom_writes();
// Start conditions seen since power-on.
int board_eeprom_starts();
