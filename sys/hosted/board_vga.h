#pragma once
// The board's display adapters: a VGA, an EGA, a CGA or an MDA as the
// primary adapter, an MDA or a CGA beside it, or none.
//
// The firmware part: the video BIOS data bytes (current mode 0x449, columns
// 0x44A, CRTC port 0x463, rows 0x484, character height 0x485, the switch
// setting 0x488 whose low four bits are the display combination code), the
// save pointer at 0x4A8 to a save pointer table at 0xC0080 whose first
// entry points at a 29-entry video parameter table at 0xC0100 (EGA and VGA
// only), and the display bits 4-5 of CMOS byte 0x14 (1 or 2 colour, 3
// monochrome, 0 for an EGA or VGA).
//
// The registers: sequencer 0x3C4/0x3C5, miscellaneous output (write 0x3C2,
// read 0x3CC), the CRT controller at 0x3D4/0x3D5 or 0x3B4/0x3B5 by bit 0 of
// the miscellaneous output, input status 1 at CRTC + 6 (a read resets the
// attribute flip-flop), the attribute controller 0x3C0/0x3C1, the graphics
// controller 0x3CE/0x3CF and the DAC 0x3C6-0x3C9. An EGA's registers are
// write-only (they read 0xff, its CRTC index too). An MDA or a CGA is a
// 6845 at 0x3B4 or 0x3D4 with its mode control at CRTC + 4 and a CGA's
// colour select at CRTC + 5.
//
// Memory: the frame buffers are the board's memory between 0xA0000 and
// 0xBFFFF, which no other user takes. The adapters' decoding is answered
// through the device-memory accessor (board_mmio_read32/write32): a window
// the adapters do not decode (by the graphics controller's memory map on an
// EGA or VGA; 0xB0000 for an MDA, 0xB8000 for a CGA) reads 0xff and drops
// writes, as does every window with the setting vga.dead=1.
//
// Settings: vga=vga|ega|cga|mda (absent: no adapter); vga.mono=1 (an EGA or
// VGA wired to a monochrome display); vga.secondary=mda|cga; vga.dcc=N;
// vga.table=same|similar|differ|none: the power-up registers equal the
// parameter table's entry for the initial mode, differ from it only in bits
// the driver does not compare, differ in compared bits, or the BIOS has no
// save pointer; vga.dead=1.

#include <cstdint>

// The adapter's registers as the kernel left them (tests).
struct board_vga_regs {
  uint8_t misc;
  uint8_t seq[5];
  uint8_t crtc[25];
  uint8_t attr[21];
  uint8_t gfx[9];
  bool video_on;  // the attribute index's palette-address bit
  uint8_t dac_mask;
  uint8_t dac[768];
  uint8_t mode_control[2];  // a 6845's mode control: MDA, CGA
  uint8_t cga_color;
  uint8_t m6845[2][18];     // a 6845's registers: MDA, CGA
};
const board_vga_regs &board_vga_peek();

// The device-memory accessor's part (board_mmio_read32/write32): true when
// `pa` lies in the adapters' range.
bool board_vga_mem_read(uint64_t pa, uint32_t *value);
bool board_vga_mem_write(uint64_t pa, uint32_t value);
