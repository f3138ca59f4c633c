#pragma once
// The screen console: its per-unit state and the entry points its machine
// glue calls.

#include "sys/cdefs.h"
#include "sys/types.h"

struct video_adapter;
struct keyboard;

// A virtual terminal; its first word is its number.
struct scr_stat {
  int index;
};

#define SC_INIT_DONE 0x0001  // sc_softc flags: the state is initialised
#define SC_KERNEL_CONSOLE 0x200  // unit flag: carries the kernel console

struct sc_softc {
  int unit;
  int config;
  int flags;
  struct scr_stat *cur_scp;
  struct scr_stat *new_scp;
  struct scr_stat *old_scp;
  uint8_t switch_in_progress;
  int keyboard;
  struct keyboard *kbd;
  int adapter;
  struct video_adapter *adp;
  uint8_t cursor_char;
  uint8_t mouse_char;
};

// The values the PC BIOS leaves for the console.
struct sc_bios_values {
  uint8_t cursor_start;
  uint8_t cursor_end;
  int shift_state;  // bit 0 caps lock, bit 1 num lock, bit 2 scroll lock
  int bell_pitch;
};

#define CN_DEAD 0
#define CN_INTERNAL 3

__BEGIN_DECLS
int sc_probe_unit(int unit, int flags);
int sc_attach_unit(int unit, int flags);
int sc_switch_scr(struct sc_softc *sc, u_int next_scr);

// Machine glue.
extern struct sc_softc main_softc;
int sc_max_unit(void);
struct sc_softc *sc_get_softc(int unit, int flags);
struct sc_softc *sc_find_softc(struct video_adapter *adp, struct keyboard *kbd);
int sc_get_cons_priority(int *unit, int *flags);
void sc_get_bios_values(struct sc_bios_values *values);
int sc_tone(int hertz);
__END_DECLS
