#pragma once
// The PC display adapters' registers, their BIOS and table mode numbers and
// the display power states.

// Ports.
#define IO_MDA 0x3b0
#define IO_VGA 0x3c0
#define MONO_CRTC 0x3b4  // CRT controller index; data at + 1, mode control + 4, status + 6
#define COLOR_CRTC 0x3d4
#define ATC 0x3c0      // attribute controller: index and data through one flip-flop
#define MISC 0x3c2     // miscellaneous output (write); read back at MISC + 10
#define TSIDX 0x3c4    // sequencer index; data at + 1
#define PIXMASK 0x3c6
#define PALRADR 0x3c7  // DAC read index
#define PALWADR 0x3c8  // DAC write index
#define PALDATA 0x3c9
#define GDCIDX 0x3ce   // graphics controller index; data at + 1

// Table modes: the BIOS modes 0-19 as the mode table numbers them.
#define M_B40x25 0
#define M_C40x25 1
#define M_B80x25 2
#define M_C80x25 3
#define M_CG320 4
#define M_CG320_D 5
#define M_CG640x200 6
#define M_EGAMONO80x25 7
#define M_CG320_E 13
#define M_CG640_E 14
#define M_EGAMONOAPA 15
#define M_CG640x350 16
#define M_ENHMONOAPA2 17
#define M_ENH_CG640 18
#define M_ENH_B40x25 19
#define M_ENH_C40x25 20
#define M_ENH_B80x25 21
#define M_ENH_C80x25 22
#define M_VGA_C40x25 23
#define M_VGA_C80x25 24
#define M_VGA_M80x25 25
#define M_BG640x480 26
#define M_CG640x480 27
#define M_VGA_CG320 28
#define M_VGA_C80x50 30
#define M_VGA_M80x50 31
#define M_VGA_C80x30 32
#define M_VGA_M80x30 33
#define M_VGA_C80x60 34
#define M_VGA_M80x60 35
#define M_VGA_MODEX 37
#define M_ENH_B80x43 112
#define M_ENH_C80x43 113

// Generic text modes, mapped to the adapter's own.
#define M_TEXT_80x25 200
#define M_TEXT_80x30 201
#define M_TEXT_80x43 202
#define M_TEXT_80x50 203
#define M_TEXT_80x60 204

// The mode table's end and its skipped entries.
#define EOT (-1)
#define NA (-2)

// Display power states.
#define V_DISPLAY_ON 0
#define V_DISPLAY_BLANK 1
#define V_DISPLAY_STAND_BY 2
#define V_DISPLAY_SUSPEND 3
