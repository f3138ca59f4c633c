#pragma once
// The AT keyboard behind the i8042: its state, default tables and the
// entry points of its bus glue and early console set-up.

#include "sys/cdefs.h"
#include "sys/kbio.h"

#include "dev/atkbdc/atkbdcreg.h"
#include "dev/kbd/kbdreg.h"

#define ATKBD_DEFAULT 0
#define ATKBD_NUM_FKEYS 96

// Configuration flags (the "flags" hint).
#define KB_CONF_FAIL_IF_NO_KBD 0x01
#define KB_CONF_NO_RESET 0x02
#define KB_CONF_ALT_SCANCODESET 0x04
#define KB_CONF_NO_PROBE_TEST 0x08

struct atkbd_state {
  KBDC kbdc;
  int ks_mode;
  int ks_flags;  // COMPOSE
  int ks_polling;
  int ks_state;  // the shift state, lock bits in the low nibble
  int ks_accents;
  u_int ks_composed_char;
  uint8_t ks_prefix;  // 0, 0xe0, 0xe1 or 0x1d
};
#define COMPOSE 0x01

__BEGIN_DECLS
extern const keymap_t key_map;
extern const accentmap_t accent_map;
extern const fkeytab_t fkey_tab[ATKBD_NUM_FKEYS];
extern struct kbd_switch atkbdsw;

int atkbd_configure(int flags);
int atkbd_probe_unit(int unit, int ctlr, int irq, int flags);
int atkbd_attach_unit(int unit, struct kbd_rec **kbd, int ctlr, int irq, int flags);
void atkbd_timeout(void *arg);
// The typematic byte for a delay and a period in milliseconds.
int typematic(int delay, int rate);

extern struct kobj_class atkbd_driver;
__END_DECLS
