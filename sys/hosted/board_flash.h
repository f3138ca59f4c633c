#pragma once
// The router boards' BIOS flash and firmware-hub register window as tests
// see them (board_flash.cc).

#include <cstdint>

// A byte of physical 0xfff00000-0xffffffff (the flash) or
// 0xffb00000-0xffbfffff (the firmware hub's registers).
uint8_t board_flash_byte(uint32_t pa);
void board_flash_set(uint32_t pa, uint8_t v);
