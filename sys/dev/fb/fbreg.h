#pragma once
// Video adapters and the table of their video switches.

#include "sys/cdefs.h"
#include "sys/types.h"

struct video_adapter {
  int va_index;  // in the video switch table
  int va_type;
  int va_unit;
  uint32_t va_io_base;
  int va_io_size;
  uint32_t va_mem_base;
  int va_mem_size;
};
typedef struct video_adapter video_adapter_t;

struct video_switch {
  // Size needed with a NULL buffer, else 0 on success.
  int (*save_state)(video_adapter_t *adp, void *p, size_t size);
  int (*load_state)(video_adapter_t *adp, void *p);
};
typedef struct video_switch video_switch_t;

#define VIDSW_MAX 16

__BEGIN_DECLS
extern video_switch_t *vidsw[VIDSW_MAX];
int vga_probe_unit(int unit, video_adapter_t *adp, int flags);
int vga_attach_unit(int unit, void *softc, int flags);
__END_DECLS
