#pragma once
// The keyboard registry: keyboard records and their drivers' operation
// tables, how clients find and take a keyboard, and the generic operations
// every driver shares (key translation, the common ioctls, the diagnostic
// line).

#include "sys/cdefs.h"
#include "sys/kbio.h"
#include "sys/linker_set.h"
#include "sys/types.h"

struct cdev;
struct kbd_rec;

// Flags of a keyboard record; the low 16 bits are the driver's.
#define KB_VALID 0x10000
#define KB_NO_DEVICE 0x20000
#define KB_PROBED 0x40000
#define KB_INITIALIZED 0x80000
#define KB_REGISTERED 0x100000
#define KB_BUSY 0x200000
#define KB_POLLED 0x400000
// Configuration: probe only; never stored in the record.
#define KB_CONF_PROBE_ONLY 0x10000

// Events of a client's callback.
#define KBDIO_KEYINPUT 0
#define KBDIO_UNLOADING 1

// Shift state of the translation; the lock bits (LOCK_MASK) in the low nibble.
#define LSHIFT 0x10000
#define RSHIFT 0x20000
#define LCTR_BIT 0x40000
#define RCTR_BIT 0x80000
#define LALT_BIT 0x100000
#define RALT_BIT 0x200000
#define ALTGR 0x400000
#define ALTGR2 0x800000
#define METAS 0x1000000
#define METAS2 0x2000000
#define NLKDOWN 0x4000000
#define SLKDOWN 0x8000000
#define CLKDOWN 0x10000000
#define ALKDOWN 0x20000000
#define SHIFTAON 0x40000000
#define SHIFTS (LSHIFT | RSHIFT)
#define CTLS (LCTR_BIT | RCTR_BIT)
#define ALTS (LALT_BIT | RALT_BIT)

typedef int kbd_callback_func_t(struct kbd_rec *kbd, int event, void *arg);

struct kbd_rec {
  int kb_index;  // -1 before registration
  int kb_minor;
  int kb_flags;   // KB_*
  int kb_active;  // enable count
  void *kb_token;  // the client holding it
  kbd_callback_func_t *kb_callback_func;
  void *kb_callback_arg;
  int kb_config;
  const char *kb_name;
  int kb_unit;
  int kb_type;  // KB_84, KB_101, KB_OTHER
  int kb_io_base, kb_io_size;
  int kb_led;
  keymap_t *kb_keymap;
  accentmap_t *kb_accentmap;
  fkeytab_t *kb_fkeytab;
  int kb_fkeytab_size;
  void *kb_data;
  int kb_delay1;  // typematic delay, ms
  int kb_delay2;  // typematic period, ms
  u_long kb_count;
  uint8_t kb_lastact[NUM_KEYS / 2];  // per key, the special action taken at press
  struct cdev *kb_dev;
};

// A driver's operations, in the registry's slot order.
struct kbd_switch {
  int (*probe)(int unit, void *arg, int flags);
  int (*init)(int unit, struct kbd_rec **kbdp, void *arg, int flags);
  int (*term)(struct kbd_rec *kbd);
  int (*intr)(struct kbd_rec *kbd, void *arg);
  int (*test_if)(struct kbd_rec *kbd);
  int (*enable)(struct kbd_rec *kbd);
  int (*disable)(struct kbd_rec *kbd);
  int (*read)(struct kbd_rec *kbd, int wait);
  int (*check)(struct kbd_rec *kbd);
  u_int (*read_char)(struct kbd_rec *kbd, int wait);
  int (*check_char)(struct kbd_rec *kbd);
  int (*ioctl)(struct kbd_rec *kbd, u_long cmd, caddr_t data);
  int (*lock)(struct kbd_rec *kbd, int lock);
  void (*clear_state)(struct kbd_rec *kbd);
  int (*get_state)(struct kbd_rec *kbd, void *buf, size_t len);
  int (*set_state)(struct kbd_rec *kbd, void *buf, size_t len);
  const uint8_t *(*get_fkeystr)(struct kbd_rec *kbd, int fkey, size_t *len);
  int (*poll)(struct kbd_rec *kbd, int on);
  void (*diag)(struct kbd_rec *kbd, int level);
};

struct kbd_driver_rec {
  struct kbd_driver_rec *link;
  const char *name;
  struct kbd_switch *kbdsw;
  int (*configure)(int flags);
};

// A driver built into the kernel.
#define KEYBOARD_DRIVER(name, sw, config) \
  struct kbd_driver_rec name##_kbd_driver = {nullptr, #name, &(sw), (config)}; \
  DATA_SET(kbddriver_set, name##_kbd_driver)

__BEGIN_DECLS
// The registry, indexed by slot.
extern struct kbd_rec **keyboard;
extern struct kbd_switch **kbdsw;
extern int keyboards;
extern int keymap_restrict_change;

[[nodiscard]] int kbd_add_driver(struct kbd_driver_rec *driver);
int kbd_delete_driver(struct kbd_driver_rec *driver);
int kbd_register(struct kbd_rec *kbd);
[[nodiscard]] int kbd_unregister(struct kbd_rec *kbd);
struct kbd_switch *kbd_get_switch(const char *driver);
int kbd_find_keyboard(const char *driver, int unit);
int kbd_find_keyboard2(const char *driver, int unit, int index);
int kbd_allocate(const char *driver, int unit, void *id, kbd_callback_func_t *func, void *arg);
[[nodiscard]] int kbd_release(struct kbd_rec *kbd, void *id);
[[nodiscard]] int kbd_change_callback(struct kbd_rec *kbd, void *id, kbd_callback_func_t *func, void *arg);
struct kbd_rec *kbd_get_keyboard(int index);
int kbd_configure(int flags);
void kbd_init_struct(struct kbd_rec *kbd, const char *name, int type, int unit, int config, int port,
                     int port_size);
void kbd_set_maps(struct kbd_rec *kbd, keymap_t *keymap, accentmap_t *accmap, fkeytab_t *fkeymap,
                  int fkeymap_size);

// Generic operations.
int genkbd_commonioctl(struct kbd_rec *kbd, u_long cmd, caddr_t arg);
int genkbd_keyaction(struct kbd_rec *kbd, int keycode, int up, int *shiftstate, int *accents);
const uint8_t *genkbd_get_fkeystr(struct kbd_rec *kbd, int fkey, size_t *len);
void genkbd_diag(struct kbd_rec *kbd, int level);
__END_DECLS
