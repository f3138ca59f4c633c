#pragma once
// The frame buffer's user interface: the video mode and adapter records as
// the ioctls carry them, and the ioctl numbers common to every adapter.

#include "sys/types.h"

// Adapter types.
#define KD_OTHER 0
#define KD_MONO 1
#define KD_HERCULES 2
#define KD_CGA 3
#define KD_EGA 4
#define KD_VGA 5
#define KD_PC98 6
#define KD_TGA 7

// Frame-buffer types of the adapter types.
#define FBTYPE_PCMISC 20

// A video mode.
struct video_info {
  int vi_mode;
  int vi_flags;  // V_INFO_*
#define V_INFO_COLOR 0x01
#define V_INFO_GRAPHICS 0x02
#define V_INFO_LINEAR 0x04
#define V_INFO_VESA 0x08
#define V_INFO_NONVGA 0x10
  int vi_width, vi_height;
  int vi_cwidth, vi_cheight;
  int vi_depth;
  int vi_planes;
  uint32_t vi_window;  // physical
  uint32_t vi_window_size;
  uint32_t vi_window_gran;
  uint32_t vi_buffer;  // physical
  uint32_t vi_buffer_size;
  int vi_mem_model;
#define V_INFO_MM_OTHER (-1)
#define V_INFO_MM_TEXT 0
#define V_INFO_MM_PLANAR 1
#define V_INFO_MM_PACKED 2
#define V_INFO_MM_DIRECT 3
#define V_INFO_MM_CGA 100
#define V_INFO_MM_HGC 101
#define V_INFO_MM_VGAX 102
  int vi_pixel_size;
  int vi_pixel_fields[4];
  int vi_pixel_fsizes[4];
  uint8_t vi_reserved[64];
  uint32_t vi_registers;  // physical
  uint32_t vi_registers_size;
};
typedef struct video_info video_info_t;
static_assert(sizeof(video_info_t) == 164);

// An adapter.
struct video_adapter_info {
  int va_index;
  int va_type;
  char va_name[16];
  int va_unit;
  int va_flags;
  uint32_t va_io_base;
  int va_io_size;
  uint32_t va_crtc_addr;
  uint32_t va_mem_base;
  int va_mem_size;
  uint32_t va_window;  // physical
  uint32_t va_window_size;
  uint32_t va_window_gran;
  uint32_t va_buffer;  // physical, 0 when none
  uint32_t va_buffer_size;
  int va_initial_mode;
  int va_initial_bios_mode;
  int va_mode;
  int va_line_width;
  int va_disp_start_x, va_disp_start_y;
  uint32_t va_window_orig;
  uint8_t va_reserved[64];
};
typedef struct video_adapter_info video_adapter_info_t;
static_assert(sizeof(video_adapter_info_t) == 164);

// Common ioctls.
#define FBIO_ADAPTER 0x40044664u
#define FBIO_ADPTYPE 0x40044665u
#define FBIO_ADPINFO 0x40a44666u
#define FBIO_MODEINFO 0xc0a44667u
#define FBIO_FINDMODE 0xc0a44668u
#define FBIO_GETMODE 0x40044669u
#define FBIO_SETMODE 0x8004466au
#define FBIO_GETWINORG 0x4004466bu
#define FBIO_GETDISPSTART 0x4008466du
#define FBIO_GETLINEWIDTH 0x4004466fu
#define FBIO_BLANK 0x80044673u

// A frame buffer's type record.
struct fbtype {
  int fb_type;  // FBTYPE_*
  int fb_height, fb_width;
  int fb_depth;
  int fb_cmsize;  // colour-map entries
  int fb_size;    // bytes
};

// A range of colour-map entries, each colour an array in user space.
struct fbcmap {
  int index, count;
  u_char *red, *green, *blue;
};

// The same with a transparency array.
struct video_color_palette {
  int index, count;
  u_char *red, *green, *blue, *transparent;
};
typedef struct video_color_palette video_color_palette_t;

#define FBIOGTYPE 0x40184600u
#define FBIOPUTCMAP 0x80144603u
#define FBIOGETCMAP 0x80144604u
#define FBIO_SETWINORG 0x8004466cu
#define FBIO_SETDISPSTART 0x8008466eu
#define FBIO_SETLINEWIDTH 0x80044670u
#define FBIO_GETPALETTE 0x80184671u
#define FBIO_SETPALETTE 0x80184672u
