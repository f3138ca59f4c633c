#pragma once
// The board's i8042 keyboard controller: data port 0x60, status and command
// port 0x64, a keyboard on its first port (IRQ 1) and a mouse on its
// auxiliary port (IRQ 12).
//
// The controller answers the command byte (read 0x20, write 0x60), its
// self-test (0xAA: 0x55), the port tests (0xAB, 0xA9: 0x00), the port
// enables and disables (0xAD, 0xAE, 0xA7, 0xA8) and the write to the
// auxiliary device (0xD4). Bytes of both devices leave through one output
// buffer in the order they were produced; status bit 0x20 marks a mouse
// byte. A device's line is raised while its byte is at the head and the
// command byte enables its interrupt (0x01 keyboard, 0x02 mouse).
//
// The keyboard: reset 0xFF (0xFA 0xAA), echo 0xEE, identify 0xF2 (0xFA 0xAB
// 0x83), LEDs 0xED and typematic 0xF3 with their data bytes, scan-code set
// 0xF0, enable and disable scanning; anything else is answered 0xFE.
// The mouse keeps its rate, resolution, scaling and enable state: reset
// 0xFF (0xFA 0xAA 0x00), identify 0xF2 (0xFA and its id), status 0xE9 (0xFA,
// flags, resolution, rate), read data 0xEB, the resolution and rate commands
// 0xE8 and 0xF3 acknowledge their data byte too, anything else 0xFA. The
// setting mouse=<model> picks the vendor sequences it answers: generic,
// netmouse, netscroll, mouseman, explorer, 4d, 4dplus, intellimouse,
// glidepoint, thinking, versapad, synaptics. A test's script replaces the
// answer to chosen command bytes.
//
// Settings: kbdc=absent removes the controller (its ports read 0xff);
// kbd=absent and mouse=absent leave a port empty (its commands time out).

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// Bytes a device sends now (scan codes, mouse packets), after what the
// output buffer holds.
void board_kbdc_inject(const std::vector<uint8_t> &bytes, bool aux);
// The keyboard answers its next bytes with these replies, one per byte,
// before its own answers resume; a reply starting with 0xFA lets the
// keyboard take the byte as it would, any other refuses it.
void board_kbdc_kbd_replies(const std::vector<std::vector<uint8_t>> &replies);
// The mouse's script: command byte to its reply (replacing the default
// answer); a data byte that follows 0xE8 or 0xF3 is looked up as 0x100 | byte.
void board_kbdc_mouse_script(const std::map<int, std::vector<uint8_t>> &rows);
// The next status reads show the controller busy (input buffer full).
void board_kbdc_busy(int reads);
// What the controller was told: its command byte, the commands written to
// port 0x64 in order, the keyboard's LED byte.
uint8_t board_kbdc_command_byte();
const std::vector<uint8_t> &board_kbdc_commands();
uint8_t board_kbdc_leds();
// What the mouse was sent since power-on (a data byte as 0x100 | byte), and
// the resolution it was set to.
const std::vector<int> &board_kbdc_mouse_log();
int board_kbdc_mouse_resolution();
// Bytes waiting in the output buffer.
size_t board_kbdc_pending();
