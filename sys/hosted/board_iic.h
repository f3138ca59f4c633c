#pragma once
// The board's PCF8584 I2C controller with its bus-group multiplexer and the
// devices behind it (board_iic.cc). The board's I2C module, which is not
// part of the kernel, reaches it through these functions; a test installs
// them as the kernel's controller hooks. With the setting onewire.iic the
// 1-Wire bridge of board_onewire.h answers at group 1, address 0x18.

#include <cstdint>
#include <vector>

uint8_t board_pcf8584_read(int reg);
void board_pcf8584_write(int reg, uint8_t value);
void board_pcf8584_init();
void board_pcf8584_group(int group);

// A device with a 256-byte register file at a 7-bit address: the first
// byte of a write sets its pointer, reads continue from it.
void board_iic_add_device(int group, int address);
uint8_t board_iic_reg(int group, int address, int reg);
void board_iic_reg_set(int group, int address, int reg, uint8_t v);
// The bus stays busy (never free) until power-on.
void board_iic_stuck_busy(bool stuck);
// What the controller saw: S1 writes in order, inits, group selects.
const std::vector<uint8_t> &board_pcf8584_s1_writes();
int board_pcf8584_inits();
int board_pcf8584_group_now();
// Bytes that addressed devices received after their address byte.
int board_iic_bytes_received();
