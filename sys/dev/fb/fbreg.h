#pragma once
// The video adapter registry: adapter records, the video switch through
// which clients drive an adapter, the drivers that register them, and the
// frame-buffer operations common to every adapter.

#include "sys/cdefs.h"
#include "sys/fbio.h"
#include "sys/linker_set.h"
#include "sys/types.h"

// Flags of an adapter.
#define V_ADP_COLOR 0x01
#define V_ADP_MODECHANGE 0x02
#define V_ADP_STATESAVE 0x04
#define V_ADP_STATELOAD 0x08
#define V_ADP_FONT 0x10
#define V_ADP_PALETTE 0x20
#define V_ADP_BORDER 0x40
#define V_ADP_VESA 0x80
#define V_ADP_BOOTDISPLAY 0x100
#define V_ADP_PROBED 0x10000
#define V_ADP_INITIALIZED 0x20000
#define V_ADP_REGISTERED 0x40000
#define V_ADP_ATTACHED 0x80000

struct video_adapter {
  int va_index;
  int va_type;  // KD_*
  const char *va_name;
  int va_unit;
  int va_minor;
  int va_flags;  // V_ADP_*
  uint32_t va_io_base;
  int va_io_size;
  uint32_t va_crtc_addr;
  uint32_t va_mem_base;
  int va_mem_size;
  vm_offset_t va_window;  // kernel virtual address of the visible window
  uint32_t va_window_size;
  uint32_t va_window_gran;
  uint32_t va_window_orig;
  vm_offset_t va_buffer;  // linear frame buffer, 0 when none
  uint32_t va_buffer_size;
  int va_initial_mode;
  int va_initial_bios_mode;
  int va_mode;
  video_info_t va_info;
  int va_line_width;
  struct {
    int x, y;
  } va_disp_start;
  void *va_token;  // the client holding it
};
typedef struct video_adapter video_adapter_t;

typedef int vi_probe_t(int unit, video_adapter_t **adpp, void *arg, int flags);
typedef int vi_init_t(int unit, video_adapter_t *adp, int flags);
typedef int vi_get_info_t(video_adapter_t *adp, int mode, video_info_t *info);
typedef int vi_query_mode_t(video_adapter_t *adp, video_info_t *info);
typedef int vi_set_mode_t(video_adapter_t *adp, int mode);
typedef int vi_save_font_t(video_adapter_t *adp, int page, int size, int width, uint8_t *data, int c, int count);
typedef int vi_load_font_t(video_adapter_t *adp, int page, int size, int width, uint8_t *data, int c, int count);
typedef int vi_show_font_t(video_adapter_t *adp, int page);
typedef int vi_save_palette_t(video_adapter_t *adp, uint8_t *palette);
typedef int vi_load_palette_t(video_adapter_t *adp, uint8_t *palette);
typedef int vi_set_border_t(video_adapter_t *adp, int border);
typedef int vi_save_state_t(video_adapter_t *adp, void *p, size_t size);  // size needed with a NULL buffer
typedef int vi_load_state_t(video_adapter_t *adp, void *p);
typedef int vi_set_win_org_t(video_adapter_t *adp, off_t offset);
typedef int vi_read_hw_cursor_t(video_adapter_t *adp, int *col, int *row);
typedef int vi_set_hw_cursor_t(video_adapter_t *adp, int col, int row);
typedef int vi_set_hw_cursor_shape_t(video_adapter_t *adp, int base, int height, int celsize, int blink);
typedef int vi_blank_display_t(video_adapter_t *adp, int mode);
typedef int vi_mmap_t(video_adapter_t *adp, vm_offset_t offset, vm_paddr_t *paddr, int prot);
typedef int vi_ioctl_t(video_adapter_t *adp, u_long cmd, caddr_t data);
typedef int vi_clear_t(video_adapter_t *adp);
typedef int vi_fill_rect_t(video_adapter_t *adp, int val, int x, int y, int cx, int cy);
typedef int vi_bitblt_t(video_adapter_t *adp, ...);
typedef int vi_reserved_t(void);
typedef int vi_diag_t(video_adapter_t *adp, int level);

struct video_switch {
  vi_probe_t *probe;
  vi_init_t *init;
  vi_get_info_t *get_info;
  vi_query_mode_t *query_mode;
  vi_set_mode_t *set_mode;
  vi_save_font_t *save_font;
  vi_load_font_t *load_font;
  vi_show_font_t *show_font;
  vi_save_palette_t *save_palette;
  vi_load_palette_t *load_palette;
  vi_set_border_t *set_border;
  vi_save_state_t *save_state;
  vi_load_state_t *load_state;
  vi_set_win_org_t *set_win_org;
  vi_read_hw_cursor_t *read_hw_cursor;
  vi_set_hw_cursor_t *set_hw_cursor;
  vi_set_hw_cursor_shape_t *set_hw_cursor_shape;
  vi_blank_display_t *blank_display;
  vi_mmap_t *mmap;
  vi_ioctl_t *ioctl;
  vi_clear_t *clear;
  vi_fill_rect_t *fill_rect;
  vi_bitblt_t *bitblt;
  vi_reserved_t *reserved1;
  vi_reserved_t *reserved2;
  vi_diag_t *diag;
};
typedef struct video_switch video_switch_t;

struct video_driver {
  const char *name;
  video_switch_t *vidsw;
  int (*configure)(int flags);
};
typedef struct video_driver video_driver_t;

// A driver built into the kernel.
#define VIDEO_DRIVER(name, sw, config) \
  video_driver_t name##_driver = {#name, &(sw), (config)}; \
  DATA_SET(videodriver_set, name##_driver)

__BEGIN_DECLS
// The registry, indexed by slot.
extern video_adapter_t **adapter;
extern video_switch_t **vidsw;
extern int adapters;
extern int vid_malloc;  // kernel memory exists: the arrays can grow

void vid_init_struct(video_adapter_t *adp, const char *name, int type, int unit);
int vid_register(video_adapter_t *adp);
[[nodiscard]] int vid_unregister(video_adapter_t *adp);
video_switch_t *vid_get_switch(const char *name);
int vid_find_adapter(const char *driver, int unit);
int vid_allocate(const char *driver, int unit, void *id);
[[nodiscard]] int vid_release(video_adapter_t *adp, void *id);
video_adapter_t *vid_get_adapter(int index);
int vid_configure(int flags);

const char *adapter_name(int type);
int fb_type(int adp_type);
int fb_commonioctl(video_adapter_t *adp, u_long cmd, caddr_t arg);
void fb_dump_adp_info(const char *driver, video_adapter_t *adp, int level);
void fb_dump_mode_info(const char *driver, video_adapter_t *adp, video_info_t *info, int level);

// The VGA driver's bus entry points.
int vga_probe_unit(int unit, video_adapter_t *adp, int flags);
int vga_attach_unit(int unit, video_adapter_t **adpp, int flags);
// The driver's hook for a loaded video extension: called with the
// configuration flags once the adapters are registered, and with 0 after
// an adapter is initialised; null unless an extension fills it.
extern void (*vga_sub_configure)(int flags);
// Forgets the probe, so that tests can probe a board with other adapters.
void vga_test_reset(void);
__END_DECLS
