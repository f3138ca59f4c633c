#pragma once
// The router board's chips as tests see them (board_platform.cc).

#include <cstdint>
#include <utility>
#include <vector>

// The SMBIOS string a board profile gives a firmware setting, or nullptr.
const char *board_re_profile_setting(const char *name);
// Every byte written to the board's setting and control ports, in order.
const std::vector<std::pair<uint16_t, uint8_t>> &board_platform_writes();
// A register behind one of the board's index/data pairs, by index port.
void board_platform_pair_set(uint16_t index_port, uint8_t reg, uint8_t v);
uint8_t board_platform_pair_reg(uint16_t index_port, uint8_t reg);
// Status polls and resets the programmable logic has seen.
int board_cpld_polls();
// The 32-bit device the logic reaches (a switch), or none: its accesses
// answer false when the device refuses them.
struct board_cpld_device {
  bool (*read)(uint32_t addr, uint32_t *value);
  bool (*write)(uint32_t addr, uint32_t value);
};
void board_cpld_attach(const board_cpld_device *dev);
int board_cpld_resets();
// The registers behind the OEM records' index/data pair.
uint8_t board_oem_reg(uint8_t index);
void board_oem_set(uint8_t index, uint8_t v);
// SMBus targets: a register, the one-byte value, whether a hang was cleared.
uint8_t board_smb_reg(uint8_t addr, uint8_t reg);
void board_smb_reg_set(uint8_t addr, uint8_t reg, uint8_t v);
uint8_t board_smb_byte(uint8_t addr);
bool board_smb_hang_cleared();
// SMBus transactions the host controller started since power-on.
uint64_t board_smb_transactions();
