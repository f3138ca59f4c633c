#pragma once
// The router boards' watchdog chips and serial-number chip as tests see
// them (board_wdog.cc).

#include <cstdint>
#include <utility>
#include <vector>

// Every byte written to the watchdog ports, in order (word writes as their
// two bytes).
const std::vector<std::pair<uint16_t, uint8_t>> &board_wdog_writes();
void board_wdog_clear_writes();
// A watchdog port's value.
uint8_t board_wdog_port(uint16_t port);
void board_wdog_port_set(uint16_t port, uint8_t v);
// A write to a register behind the type-1 (0x5d) or type-3 (0x100)
// index/data pair, which hold those boards' watchdog registers.
void board_wdog_pair_written(uint16_t index_port, uint8_t reg, uint8_t v);
// Resets the serial-number chip has seen.
int board_serial_resets();
// The 8254-type counter 2 of the software-only router: its count and
// whether its output is on.
uint16_t board_i8254_count();
bool board_i8254_armed();
