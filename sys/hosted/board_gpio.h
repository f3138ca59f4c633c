#pragma once
// The board's GPIO chips as tests see them (board_gpio.cc): the LPC
// bridge's GPIO block (I/O 0x500) and power-management block (I/O 0x400),
// and the SMSC super-I/O on 0x2e/0x2f with its runtime block at 0x800.
//
// Settings:
//   gpio.sio=0x59|0x14|none   the super-I/O's id (default 0x59 on types
//                             7-9, 0x14 on 13, 14, 17, 18, else none)
//   gpio.sci_line=N           the chipset input the super-I/O's events
//                             pull (default 13 on types 7, 17, 18, else 12)
//   onewire=ds2502|ds2432     an identification chip on chipset line 24,
//                             timed on the board clock (clock=virtual)
//   onewire.fault=nopresence|crc|page2   no presence pulse, bad CRCs (ROM
//                             and scratchpad), a bad DS2502 page-2 check

#include <cstdint>
#include <string>
#include <vector>

// The external side of a line: what an input reads (1 high) on chip 0
// (chipset) or 1 (super-I/O). A change that meets the line's event logic
// sets its event status and raises the SCI.
void board_gpio_input(int chip, int pin, int level);
// What an output drives, and the blink bit of a chipset line.
int board_gpio_output(int chip, int pin);
int board_gpio_blink(int chip, int pin);
// A super-I/O line's LED-control bits (pins 60, 61).
int board_gpio_sio_led(int pin);
// Presses the power button.
void board_gpio_power_button();
// Rising edges seen on an output line since power-on (a reset pulse ends
// with one, whatever level the line had before).
int board_gpio_pulses(int chip, int pin);
// Every output-level change, as "chip,pin=level".
const std::vector<std::string> &board_gpio_trace();
// Raw register access for tests: the chipset GPIO block, the power-
// management block, the super-I/O runtime block.
uint8_t board_gpio_reg(int block, int offset);
void board_gpio_reg_set(int block, int offset, uint8_t v);
// Whether the power-off (sleep type 7 with sleep enable) ends the
// process (the default) or is only recorded.
void board_gpio_poweroff_exits(bool exits);
bool board_gpio_powered_off();
// The identification chip: resets and bytes it received, its ROM and memory.
int board_onewire_resets();
int board_onewire_bytes();
const uint8_t *board_onewire_rom();
const uint8_t *board_onewire_mem();
