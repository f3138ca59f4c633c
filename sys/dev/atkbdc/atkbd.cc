// The AT keyboard: a PC/AT or PS/2 keyboard behind the i8042, registered as
// keyboard "atkbd". Scan codes (set 1, as the controller translates them)
// become key numbers and, in translate mode, key actions through the
// registry's generic translation; alt with the keypad composes a character
// by its decimal code. Unit 0 is the console keyboard, set up from static
// storage before memory allocation and adopted later by the bus driver.

#include "dev/atkbdc/atkbdreg.h"

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

#include "machine/clock.h"
#include "machine/cpuregs.h"
#include "machine/vm86.h"

// Connects the keyboard port of the controller to the keyboard registry through the atkbdsw method
// table. Unit 0 comes up early through atkbd_configure, and other units come through
// atkbd_attach_unit; both probe, then init, and the second also enables the unit and starts a
// recurring check for waiting input. Scan codes enter through atkbd_read_char, which keeps prefix,
// compose and shift state in the unit's atkbd_state between calls, so one key may span several
// reads. LED and repeat settings travel the other way, through atkbd_ioctl to write_kbd, which
// holds the controller lock for each command.
MALLOC_DEFINE(M_ATKBD, "atkbd", "AT keyboard");

namespace {

// Milliseconds, indexed by bits 5 and 6 of the typematic byte. Both tables must stay in ascending
// order, because typematic() searches them from the top down for the first entry that is not
// larger than the request.
constexpr int kDelays[] = {250, 500, 750, 1000};
// Repeat periods in milliseconds, indexed by the low five bits of the typematic byte; exactly 32
// entries, so the 0x1f mask used on lookups cannot run past the end.
constexpr int kRates[] = {34,  38,  42,  46,  50,  55,  59,  63,  68,  76,  84,  92,  100, 110, 118, 126,
                          136, 152, 168, 184, 200, 220, 236, 252, 272, 304, 336, 368, 400, 440, 472, 504};
// Lock bits (caps 0x01, num 0x02, scroll 0x04) to the keyboard's LED byte.
constexpr uint8_t kLedMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The console keyboard lives in static storage.
struct kbd_rec default_kbd;
struct atkbd_state default_kbd_state;
keymap_t default_keymap;
accentmap_t default_accentmap;
fkeytab_t default_fkeytab[ATKBD_NUM_FKEYS];

struct atkbd_state *state_of(struct kbd_rec *kbd) { return static_cast<struct atkbd_state *>(kbd->kb_data); }
bool is_active(const struct kbd_rec *kbd) { return kbd->kb_active != 0; }
// A busy keyboard has a consumer with a callback; atkbd_intr hands input to it only when the
// keyboard is active as well.
bool is_busy(const struct kbd_rec *kbd) { return kbd->kb_flags & KB_BUSY; }
// The flag is negative: a record can be initialized and registered with KB_NO_DEVICE set, and LED
// and repeat requests then succeed without touching the hardware.
bool has_device(const struct kbd_rec *kbd) { return !(kbd->kb_flags & KB_NO_DEVICE); }

int atkbd_ioctl(struct kbd_rec *kbd, u_long cmd, caddr_t arg);
void atkbd_clear_state(struct kbd_rec *kbd);
int atkbd_intr(struct kbd_rec *kbd, void *arg);
int atkbd_check(struct kbd_rec *kbd);

// ---- talking to the keyboard ----

// The keyboard is there when it echoes; either way its port and interrupt
// are left on, so that one plugged in later works.
int probe_keyboard(KBDC kbdc, int flags) {
  if (!kbdc_lock(kbdc, 1)) return ENXIO;
  (void)write_controller_command(kbdc, KBDC_DISABLE_KBD_PORT);
  // Drops stale bytes, which would otherwise be read as the answer to the echo below.
  empty_both_buffers(kbdc, 100);
  int saved_mask = kbdc_get_device_mask(kbdc);
  // The keyboard's own bits are taken out of the device mask while the port is being tested and
  // are put back at the end whether or not the echo came.
  int mask = saved_mask & ~KBD_KBD_CONTROL_BITS;
  if (get_controller_command_byte(kbdc) == -1) {
    kbdc_set_device_mask(kbdc, saved_mask);
    (void)kbdc_lock(kbdc, 0);
    return ENXIO;
  }
  (void)test_controller(kbdc);
  if (!(flags & KB_CONF_NO_PROBE_TEST)) (void)test_kbd_port(kbdc);
  int err = ENXIO;
  // The keyboard interrupt stays off during the echo, so that the reply is left for the polling
  // read here and is not taken by the interrupt handler.
  if (set_controller_command_byte(kbdc, KBD_KBD_CONTROL_BITS, KBD_ENABLE_KBD_PORT | KBD_DISABLE_KBD_INT) &&
      write_kbd_command(kbdc, KBDC_ECHO) && read_kbd_data(kbdc) == KBD_ECHO)
    err = 0;
  if (err != 0) {
    // A failed echo may leave stray bytes or an unsettled controller, so the buffers are drained
    // and the self tests run again before the port is enabled.
    empty_both_buffers(kbdc, 10);
    (void)test_controller(kbdc);
    (void)test_kbd_port(kbdc);
  }
  kbdc_set_device_mask(kbdc, mask | KBD_KBD_CONTROL_BITS);
  (void)set_controller_command_byte(kbdc, KBD_KBD_CONTROL_BITS, KBD_ENABLE_KBD_PORT | KBD_ENABLE_KBD_INT);
  (void)kbdc_lock(kbdc, 0);
  return err;
}

// Classifies by the id word from get_kbd_id. No answer (-1) means an 84-key AT keyboard, which
// does not know the identify command; the type later decides which key combinations
// atkbd_read_char remaps.
int keyboard_type_of(int id) {
  switch (id) {
    case 0x41ab:
    case 0x83ab:
    case 0x54ab:
    case 0x84ab: return KB_101;
    case -1: return KB_84;
    default: return KB_OTHER;
  }
}

// The keyboard's two id bytes, low first; -1 when it does not answer.
int get_kbd_id(KBDC kbdc) {
  empty_both_buffers(kbdc, 10);
  int id1 = -1, id2 = -1;
  if (send_kbd_command(kbdc, 0xf2) == KBD_ACK) {
    // Waits 10 ms between the acknowledge and the id bytes, which the keyboard sends separately.
    DELAY(10000);
    id1 = read_kbd_data(kbdc);
    if (id1 != -1) id2 = read_kbd_data(kbdc);
  }
  // Half an id counts as none. The drain and tests keep a late second byte from being read as the
  // reply to the next command.
  if (id1 == -1 || id2 == -1) {
    empty_both_buffers(kbdc, 10);
    (void)test_controller(kbdc);
    (void)test_kbd_port(kbdc);
    return -1;
  }
  // The first byte goes low: 0xab followed by 0x41 gives 0x41ab, one of the values
  // keyboard_type_of knows.
  return (id2 << 8) | id1;
}

// Identifies, resets and enables the keyboard under the controller lock, with its interrupt off
// until the last step. Each return after the lock is taken must release it. *type is written as
// soon as the id is known, so it can change even when EIO is returned.
int init_keyboard(KBDC kbdc, int *type, int flags) {
  if (!kbdc_lock(kbdc, 1)) return EIO;
  (void)write_controller_command(kbdc, KBDC_DISABLE_KBD_PORT);
  empty_both_buffers(kbdc, 200);
  int c = get_controller_command_byte(kbdc);
  if (c == -1) {
    (void)kbdc_lock(kbdc, 0);
    printf("atkbd: unable to get the current command byte value.\n");
    return EIO;
  }
  if (bootverbose) printf("atkbd: the current kbd controller command byte %04x\n", c);
  if (!set_controller_command_byte(kbdc, KBD_KBD_CONTROL_BITS, KBD_ENABLE_KBD_PORT | KBD_DISABLE_KBD_INT)) {
    (void)kbdc_lock(kbdc, 0);
    printf("atkbd: unable to set the command byte.\n");
    return EIO;
  }
  *type = KB_OTHER;
  int id = get_kbd_id(kbdc);
  *type = keyboard_type_of(id);
  if (bootverbose) printf("atkbd: keyboard ID 0x%x (%d)\n", id, *type);
  // Writes back all eight bits of the command byte held in c, undoing the port and interrupt
  // settings made above when a later step fails.
  auto restore = [&] { (void)set_controller_command_byte(kbdc, 0xff, c); };
  if (!(flags & KB_CONF_NO_RESET) && !reset_kbd(kbdc)) {
    empty_both_buffers(kbdc, 10);
    (void)test_controller(kbdc);
    (void)test_kbd_port(kbdc);
    restore();
    (void)kbdc_lock(kbdc, 0);
    if (bootverbose) printf("atkbd: failed to reset the keyboard.\n");
    return EIO;
  }
  if (flags & KB_CONF_ALT_SCANCODESET) {
    if (send_kbd_command_and_data(kbdc, 0xf0, 0x01) != KBD_ACK) {
      restore();
      (void)kbdc_lock(kbdc, 0);
      printf("atkbd: unable to set the XT keyboard mode.\n");
      return EIO;
    }
    // The keyboard now sends set 1 by itself, so the controller must stop translating; otherwise
    // codes would be converted twice.
    c &= ~KBD_TRANSLATION;
  }
  // Port and interrupt are switched on, while translation and lock override take their values from
  // c; other command byte bits lie outside the mask and are left alone.
  if (!set_controller_command_byte(kbdc, KBD_KBD_CONTROL_BITS | KBD_TRANSLATION | KBD_OVERRIDE_KBD_LOCK,
                                   (c & (KBD_TRANSLATION | KBD_OVERRIDE_KBD_LOCK)) | KBD_ENABLE_KBD_PORT |
                                       KBD_ENABLE_KBD_INT)) {
    restore();
    (void)kbdc_lock(kbdc, 0);
    printf("atkbd: unable to enable the keyboard port and intr.\n");
    return EIO;
  }
  (void)kbdc_lock(kbdc, 0);
  return 0;
}

// Sends a command with one data byte. A missing acknowledge is answered by enabling the keyboard
// again, so that it goes on sending keys, and still yields 0; EBUSY, for a lock that could not be
// taken, is the one error callers see.
int write_kbd(KBDC kbdc, int command, int data) {
  if (!kbdc_lock(kbdc, 1)) return EBUSY;
  if (send_kbd_command_and_data(kbdc, command, data) != KBD_ACK) (void)send_kbd_command(kbdc, KBDC_ENABLE_KBD);
  (void)kbdc_lock(kbdc, 0);
  return 0;
}

// The typematic delay and period the BIOS reports.
int get_typematic(struct kbd_rec *kbd) {
  struct vm86frame vmf = {};
  vmf.eax = 0xc000;
  // Each BIOS answer is checked before the next call, since the later calls depend on what the
  // earlier ones report as supported. The carry flag or a nonzero AH means the configuration table
  // is not available.
  if (vm86_intcall(0x15, &vmf) != 0 || (vmf.eflags & PSL_C) || (vmf.eax & 0xff00) != 0) return ENODEV;
  // The configuration table's feature byte, in the first megabyte.
  uintptr_t table = ((vmf.es & 0xffff) << 4) + (vmf.ebx & 0xffff);
  if (!(*reinterpret_cast<const uint8_t *>(KERNBASE + table + 6) & 0x40)) return ENODEV;
  vmf = {};
  vmf.eax = 0x0900;
  if (vm86_intcall(0x16, &vmf) != 0 || !(vmf.eax & 0x08)) return ENODEV;
  vmf = {};
  vmf.eax = 0x0306;
  if (vm86_intcall(0x16, &vmf) != 0) return ENODEV;
  // BH holds the delay index and BL the rate index. With ebx 0x020b, 2 * 32 is 0x40, which shifts
  // back to index 2 and gives 750 ms; 0x0b selects 92 ms.
  kbd->kb_delay1 = kDelays[((vmf.ebx >> 8) * 32 & 0x60) >> 5];
  kbd->kb_delay2 = kRates[vmf.ebx & 0x1f];
  return 0;
}

// Passes the pair recorded in the keyboard through KDSETREPEAT, which rounds it to a typematic
// byte and programs the hardware.
void set_typematic_from(struct kbd_rec *kbd) {
  int delay[2] = {kbd->kb_delay1, kbd->kb_delay2};
  (void)atkbd_ioctl(kbd, KDSETREPEAT, reinterpret_cast<caddr_t>(delay));
}

void set_leds_from_locks(struct kbd_rec *kbd) {
  int leds = state_of(kbd)->ks_state & LOCK_MASK;
  (void)atkbd_ioctl(kbd, KDSETLED, reinterpret_cast<caddr_t>(&leds));
}

// ---- the switch ----

int atkbd_probe(int unit, void *arg, int flags) {
  // Unit 0 already probed by the early console setup is not probed again, which would disturb a
  // keyboard in use.
  if (unit == ATKBD_DEFAULT && (default_kbd.kb_flags & KB_PROBED)) return 0;
  int *data = static_cast<int *>(arg);
  KBDC kbdc = atkbdc_open(data[0]);
  if (kbdc == nullptr) return ENXIO;
  // A missing keyboard is an error only if the flags ask for that; otherwise the unit is accepted,
  // so that one can be plugged in later.
  if (probe_keyboard(kbdc, flags) != 0 && (flags & KB_CONF_FAIL_IF_NO_KBD)) return ENXIO;
  return 0;
}

// Works in three stages, probe, initialize and register, each guarded by its own flag in kb_flags,
// so a later call resumes where an earlier one stopped. On return 0, *kbdp points to the record.
int atkbd_init(int unit, struct kbd_rec **kbdp, void *arg, int flags) {
  struct kbd_rec *kbd;
  struct atkbd_state *state;
  keymap_t *keymap;
  accentmap_t *accmap;
  fkeytab_t *fkeymap;
  int fkeymap_size = ATKBD_NUM_FKEYS;
  int *data = static_cast<int *>(arg);
  if (unit == ATKBD_DEFAULT) {
    *kbdp = kbd = &default_kbd;
    // Lets the bus driver adopt the console keyboard: *kbdp is already set, and nothing is reset.
    // A record set up with KB_CONF_PROBE_ONLY lacks KB_INITIALIZED and goes on to the stages
    // below.
    if ((kbd->kb_flags & KB_INITIALIZED) && (kbd->kb_flags & KB_REGISTERED)) return 0;
    state = &default_kbd_state;
    keymap = &default_keymap;
    accmap = &default_accentmap;
    fkeymap = default_fkeytab;
  } else if (*kbdp == nullptr) {
    kbd = static_cast<struct kbd_rec *>(malloc(sizeof *kbd, M_ATKBD, M_NOWAIT | M_ZERO));
    state = static_cast<struct atkbd_state *>(malloc(sizeof *state, M_ATKBD, M_NOWAIT | M_ZERO));
    keymap = static_cast<keymap_t *>(malloc(sizeof key_map, M_ATKBD, M_NOWAIT));
    accmap = static_cast<accentmap_t *>(malloc(sizeof accent_map, M_ATKBD, M_NOWAIT));
    fkeymap = static_cast<fkeytab_t *>(malloc(sizeof fkey_tab, M_ATKBD, M_NOWAIT));
    // The allocations do not wait, so any of them can fail; the ones that succeeded are then freed
    // and *kbdp stays null.
    if (kbd == nullptr || state == nullptr || keymap == nullptr || accmap == nullptr || fkeymap == nullptr) {
      void *allocated[] = {kbd, state, keymap, accmap, fkeymap};
      for (void *p : allocated)
        if (p != nullptr) free(p, M_ATKBD);
      return ENOMEM;
    }
    *kbdp = kbd;
  } else if ((*kbdp)->kb_flags & KB_INITIALIZED && (*kbdp)->kb_flags & KB_REGISTERED) {
    return 0;
  } else {
    kbd = *kbdp;
    state = state_of(kbd);
    memset(state, 0, sizeof *state);
    keymap = kbd->kb_keymap;
    accmap = kbd->kb_accentmap;
    fkeymap = kbd->kb_fkeytab;
    fkeymap_size = kbd->kb_fkeytab_size;
  }

  if (!(kbd->kb_flags & KB_PROBED)) {
    state->kbdc = atkbdc_open(data[0]);
    if (state->kbdc == nullptr) return ENXIO;
    kbd_init_struct(kbd, "atkbd", KB_OTHER, unit, flags, 0, 0);
    memcpy(keymap, &key_map, sizeof key_map);
    memcpy(accmap, &accent_map, sizeof accent_map);
    // Copies no more than the smaller of the two table sizes, since a reused record brings its own
    // function key table size.
    memcpy(fkeymap, fkey_tab, sizeof(fkeytab_t) * static_cast<size_t>(imin(fkeymap_size, ATKBD_NUM_FKEYS)));
    kbd_set_maps(kbd, keymap, accmap, fkeymap, fkeymap_size);
    // Must precede atkbd_clear_state and every ioctl, which reach the state through kb_data.
    kbd->kb_data = state;
    if (probe_keyboard(state->kbdc, flags) != 0) {
      if (flags & KB_CONF_FAIL_IF_NO_KBD) return ENXIO;
    } else {
      // From here on, LED and repeat commands are sent to the hardware.
      kbd->kb_flags &= ~KB_NO_DEVICE;
    }
    atkbd_clear_state(kbd);
    state->ks_mode = K_XLATE;
    kbd->kb_flags |= KB_PROBED;
  }

  // With KB_CONF_PROBE_ONLY the keyboard is registered but not reset or configured; a later call
  // without that flag does this part.
  if (!(kbd->kb_flags & KB_INITIALIZED) && !(flags & KB_CONF_PROBE_ONLY)) {
    kbd->kb_config = flags & ~KB_CONF_PROBE_ONLY;
    // Without KB_CONF_FAIL_IF_NO_KBD a failed setup is tolerated and the unit is still marked
    // initialized.
    if (has_device(kbd) && init_keyboard(state->kbdc, &kbd->kb_type, kbd->kb_config) != 0 &&
        (flags & KB_CONF_FAIL_IF_NO_KBD)) {
      (void)kbd_unregister(kbd);
      return ENXIO;
    }
    set_leds_from_locks(kbd);
    if (get_typematic(kbd) == 0) set_typematic_from(kbd);
    kbd->kb_flags |= KB_INITIALIZED;
  }
  if (!(kbd->kb_flags & KB_REGISTERED)) {
    if (kbd_register(kbd) < 0) return ENXIO;
    kbd->kb_flags |= KB_REGISTERED;
  }
  return 0;
}

int atkbd_term(struct kbd_rec *kbd) { return kbd_unregister(kbd); }

int atkbd_intr(struct kbd_rec *kbd, void *) {
  // The consumer's callback is expected to read the input itself; nothing is taken from the
  // controller here.
  if (is_active(kbd) && is_busy(kbd)) {
    (void)kbd->kb_callback_func(kbd, KBDIO_KEYINPUT, kbd->kb_callback_arg);
    return 0;
  }
  // With no consumer, input is read and thrown away until NOKEY. The reads still go through the
  // translation, so shift and lock state keep up with the keys.
  while (kbdsw[kbd->kb_index]->read_char(kbd, 0) != NOKEY) {
  }
  if (!has_device(kbd)) {
    // An absent keyboard has sent something: it is there now.
    (void)init_keyboard(state_of(kbd)->kbdc, &kbd->kb_type, kbd->kb_config);
    set_leds_from_locks(kbd);
    if (get_typematic(kbd) == 0) set_typematic_from(kbd);
    kbd->kb_flags &= ~KB_NO_DEVICE;
  }
  return 0;
}

int atkbd_test_if(struct kbd_rec *kbd) {
  KBDC kbdc = state_of(kbd)->kbdc;
  empty_both_buffers(kbdc, 10);
  // test_kbd_port reports success as 0, unlike test_controller, which is true on success.
  if (!test_controller(kbdc) || test_kbd_port(kbdc) != 0) return EIO;
  return 0;
}

// A count rather than a switch: each enable needs its own disable before the keyboard becomes
// inactive.
int atkbd_enable(struct kbd_rec *kbd) {
  kbd->kb_active++;
  return 0;
}

int atkbd_disable(struct kbd_rec *kbd) {
  kbd->kb_active--;
  return 0;
}

// Returns one raw byte without translation. The byte is consumed and counted even when the
// keyboard is inactive, in which case the caller gets -1.
int atkbd_read(struct kbd_rec *kbd, int wait) {
  KBDC kbdc = state_of(kbd)->kbdc;
  int c = wait ? read_kbd_data(kbdc) : read_kbd_data_no_wait(kbdc);
  if (c != -1) kbd->kb_count++;
  return is_active(kbd) ? c : -1;
}

int atkbd_check(struct kbd_rec *kbd) {
  if (!is_active(kbd)) return 0;
  return kbdc_data_ready(state_of(kbd)->kbdc);
}

// The key number of a keypad key as a decimal digit, or -1.
int keypad_digit(int key) {
  switch (key) {
    case 0x47: case 0x48: case 0x49: return key - 0x40;
    case 0x4b: case 0x4c: case 0x4d: return key - 0x47;
    case 0x4f: case 0x50: case 0x51: return key - 0x4e;
    case 0x52: return 0;
    default: return -1;
  }
}

// The key numbers of the E0-prefixed scan codes.
int extended_key(int key) {
  switch (key) {
    case 0x1c: return 0x59;  // keypad enter
    case 0x1d: return 0x5a;  // right control
    case 0x35: return 0x5b;  // keypad slash
    case 0x37: return 0x5c;  // print screen
    case 0x38: return 0x5d;  // right alt
    case 0x46: return 0x68;  // control-pause
    case 0x47: return 0x5e;  // home
    case 0x48: return 0x5f;  // up
    case 0x49: return 0x60;  // page up
    case 0x4b: return 0x61;  // left
    case 0x4d: return 0x62;  // right
    case 0x4f: return 0x63;  // end
    case 0x50: return 0x64;  // down
    case 0x51: return 0x65;  // page down
    case 0x52: return 0x66;  // insert
    case 0x53: return 0x67;  // delete
    case 0x5b: return 0x69;  // left window
    case 0x5c: return 0x6a;  // right window
    case 0x5d: return 0x6b;  // menu
    case 0x5e: return 0x6d;  // power
    case 0x5f: return 0x6e;  // sleep
    case 0x63: return 0x6f;  // wake
    default: return -1;
  }
}

// Reads bytes until one yields a result: a raw byte in K_RAW, key number plus release bit in
// K_CODE, or a key action in K_XLATE. Prefixes and unfinished compositions are kept in the state,
// so a call that returns NOKEY in mid-sequence loses nothing.
u_int atkbd_read_char(struct kbd_rec *kbd, int wait) {
  struct atkbd_state *state = state_of(kbd);
  for (;;) {
    // Delivers a composed character once alt is up, before any new input is read. It is cleared
    // first, so it comes out once.
    if (!(state->ks_flags & COMPOSE) && state->ks_composed_char > 0) {
      u_int action = state->ks_composed_char;
      state->ks_composed_char = 0;
      return action > 0xff ? ERRKEY : action;
    }
    int scancode;
    if (wait) {
      // A waiting read waits for a key however long it takes.
      while ((scancode = read_kbd_data(state->kbdc)) == -1) {
      }
    } else {
      scancode = read_kbd_data_no_wait(state->kbdc);
      if (scancode == -1) return NOKEY;
    }
    kbd->kb_count++;
    // Raw mode returns before any prefix or compose handling, so each byte of a sequence is passed
    // on unchanged.
    if (state->ks_mode == K_RAW) return static_cast<u_int>(scancode);

    // Bit 7 marks a release; the key number is the same for press and release.
    int keycode = scancode & 0x7f;
    switch (state->ks_prefix) {
      case 0x00:
        switch (scancode) {
          case 0xb8:  // left alt released: compose ends
            if (state->ks_flags & COMPOSE) {
              state->ks_flags &= ~COMPOSE;
              // A code above 255 was already reported as ERRKEY when its last digit was typed, so
              // it is dropped rather than delivered.
              if (state->ks_composed_char > 0xff) state->ks_composed_char = 0;
            }
            break;
          case 0x38:  // left alt pressed: compose starts
            if (!(state->ks_flags & COMPOSE)) {
              state->ks_flags |= COMPOSE;
              state->ks_composed_char = 0;
            }
            break;
          case 0xe0:
          case 0xe1:
            state->ks_prefix = static_cast<uint8_t>(scancode);
            continue;
          default: break;
        }
        break;
      case 0xe0:
        state->ks_prefix = 0;
        // For example e0 48 becomes key 0x5f, and its release e0 c8 gives the same key with the
        // release bit still in scancode.
        keycode = extended_key(keycode);
        // Prefixed codes missing from the table, such as the fake shifts e0 2a, are swallowed.
        if (keycode < 0) continue;
        break;
      case 0xe1:
        state->ks_prefix = 0;
        // Pause sends e1 1d 45. The second byte is remembered as a prefix of its own, and only a
        // following 0x45 produces key 0x68; any other byte abandons the sequence.
        if (keycode == 0x1d) state->ks_prefix = 0x1d;
        continue;
      case 0x1d:
        state->ks_prefix = 0;
        if (keycode != 0x45) continue;
        keycode = 0x68;  // pause
        break;
      default: state->ks_prefix = 0; continue;
    }

    // Combined keys are folded into the numbers separate keys would have. The 84-key board reaches
    // print screen through shift and pause through control; on a 101-key board alt with print
    // screen gives 0x54 and control with pause gives 0x6c.
    if (kbd->kb_type == KB_84) {
      if (keycode == 0x37 && (state->ks_state & SHIFTS)) keycode = 0x5c;
      else if (keycode == 0x45 && (state->ks_state & CTLS)) keycode = 0x68;
      else if (keycode == 0x46 && (state->ks_state & CTLS)) keycode = 0x6c;
    } else if (kbd->kb_type == KB_101) {
      if (keycode == 0x5c && (state->ks_state & ALTS)) keycode = 0x54;
      else if (keycode == 0x68 && (state->ks_state & CTLS)) keycode = 0x6c;
    }

    // The release bit comes from the scan code, not the remapped key: releasing cursor up returns
    // 0x5f | 0x80, that is 0xdf.
    if (state->ks_mode == K_CODE) return static_cast<u_int>(keycode | (scancode & 0x80));

    if (state->ks_flags & COMPOSE) {
      int digit = keypad_digit(keycode);
      if (digit >= 0) {
        if (scancode & 0x80) continue;  // a release
        // Typing 6 then 5 with alt held gives 0 * 10 + 6 = 6, then 6 * 10 + 5 = 65; releasing alt
        // clears COMPOSE and makes 65 the pending character.
        state->ks_composed_char = state->ks_composed_char * 10 + static_cast<u_int>(digit);
        if (state->ks_composed_char > 0xff) return ERRKEY;
        continue;
      }
      // Any other key event after the first digit, even a release, cancels the composition. Key
      // 0x38 is exempt, since alt repeats while it is held.
      if (keycode != 0x38 && state->ks_composed_char > 0) {
        state->ks_flags &= ~COMPOSE;
        state->ks_composed_char = 0;
        return ERRKEY;
      }
    }

    int action = genkbd_keyaction(kbd, keycode, scancode & 0x80, &state->ks_state, &state->ks_accents);
    // Keys without an action, such as plain shift changes, update the state and the loop goes on
    // to the next byte.
    if (action != NOKEY) return static_cast<u_int>(action);
  }
}

int atkbd_check_char(struct kbd_rec *kbd) {
  if (!is_active(kbd)) return 0;
  struct atkbd_state *state = state_of(kbd);
  // A composed character waits in the state, not in the controller, so it has to be reported even
  // when no byte is ready.
  if (!(state->ks_flags & COMPOSE) && state->ks_composed_char != 0) return 1;
  return kbdc_data_ready(state->kbdc);
}

// Sets the LEDs and records them without touching the lock state. kb_led keeps the requested bits,
// not the substituted ones shown, so KDGETLED returns what was set; it stays unchanged if the
// write fails.
int set_leds(struct kbd_rec *kbd, int leds) {
  struct atkbd_state *state = state_of(kbd);
  if (leds & ~LOCK_MASK) return EINVAL;
  int shown = leds;
  // With an alt-gr layer the caps LED shows alt lock.
  if (state->ks_mode == K_XLATE && kbd->kb_keymap->n_keys > NUM_KEYS / 2) {
    shown = (leds & ALKED) ? (leds | LED_CAP) : (leds & ~LED_CAP);
  }
  if (has_device(kbd)) {
    int error = write_kbd(state->kbdc, 0xed, kLedMap[shown & LED_MASK]);
    if (error != 0) return error;
  }
  kbd->kb_led = leds;
  return 0;
}

// Records the values the hardware really uses, as decoded from the byte: 0x2c has delay index 1
// and rate index 12, so 500 and 100 are stored.
int set_typematic_byte(struct kbd_rec *kbd, int value) {
  if (!has_device(kbd)) return 0;
  int error = write_kbd(state_of(kbd)->kbdc, 0xf3, value);
  if (error == 0) {
    kbd->kb_delay1 = kDelays[(value >> 5) & 3];
    kbd->kb_delay2 = kRates[value & 0x1f];
  }
  return error;
}

int atkbd_ioctl(struct kbd_rec *kbd, u_long cmd, caddr_t arg) {
  struct atkbd_state *state = state_of(kbd);
  switch (cmd) {
    case KDSKBMODE: {
      int mode = *reinterpret_cast<int *>(arg);
      if (mode != K_RAW && mode != K_XLATE && mode != K_CODE) return EINVAL;
      if (state->ks_mode != mode) {
        // On return to translation the locks are taken from the LEDs, so the two agree. This must
        // come before atkbd_clear_state, which keeps the lock bits and drops the rest.
        if (mode == K_XLATE) state->ks_state = (state->ks_state & ~LOCK_MASK) | (kbd->kb_led & LOCK_MASK);
        atkbd_clear_state(kbd);
        state->ks_mode = mode;
      }
      return 0;
    }
    case KDGKBMODE: *reinterpret_cast<int *>(arg) = state->ks_mode; return 0;
    case KDSETLED: return set_leds(kbd, *reinterpret_cast<int *>(arg));
    case KDGETLED: *reinterpret_cast<int *>(arg) = kbd->kb_led; return 0;
    case KDSKBSTATE: {
      int locks = *reinterpret_cast<int *>(arg);
      if (locks & ~LOCK_MASK) return EINVAL;
      // Only the lock bits are replaced; shift, control and alt bits of keys now held down
      // survive.
      state->ks_state = (state->ks_state & ~LOCK_MASK) | locks;
      return set_leds(kbd, locks);
    }
    case KDGKBSTATE: *reinterpret_cast<int *>(arg) = state->ks_state & LOCK_MASK; return 0;
    case KDSETRAD: return set_typematic_byte(kbd, *reinterpret_cast<int *>(arg));
    case KDSETREPEAT: {
      const int *d = reinterpret_cast<const int *>(arg);
      if (!has_device(kbd)) return 0;
      return set_typematic_byte(kbd, typematic(d[0], d[1]));
    }
    case PIO_KEYMAPENT:
    case PIO_DEADKEYMAP:
    case PIO_KEYMAP:
      // A pending accent refers to the old map, so it is forgotten before the generic code
      // installs a new one.
      state->ks_accents = 0;
      return genkbd_commonioctl(kbd, cmd, arg);
    default: return genkbd_commonioctl(kbd, cmd, arg);
  }
}

int atkbd_lock(struct kbd_rec *kbd, int lock) { return kbdc_lock(state_of(kbd)->kbdc, lock); }

void atkbd_clear_state(struct kbd_rec *kbd) {
  struct atkbd_state *state = state_of(kbd);
  state->ks_flags = 0;
  state->ks_polling = 0;
  // Locks outlive a reset of the state, whereas held modifiers do not.
  state->ks_state &= LOCK_MASK;
  state->ks_accents = 0;
  state->ks_composed_char = 0;
}

int atkbd_get_state(struct kbd_rec *kbd, void *buf, size_t len) {
  // A length of 0 asks for the size of the buffer needed; a buffer that is too small gives -1.
  if (len == 0) return sizeof(struct atkbd_state);
  if (len < sizeof(struct atkbd_state)) return -1;
  memcpy(buf, kbd->kb_data, sizeof(struct atkbd_state));
  return 0;
}

int atkbd_set_state(struct kbd_rec *kbd, void *buf, size_t len) {
  if (len < sizeof(struct atkbd_state)) return ENOMEM;
  // The saved state contains the controller handle, so a state from a keyboard on another
  // controller is refused; copying it would redirect this unit's input and output.
  if (static_cast<struct atkbd_state *>(kbd->kb_data)->kbdc != static_cast<struct atkbd_state *>(buf)->kbdc)
    return ENOMEM;
  memcpy(kbd->kb_data, buf, sizeof(struct atkbd_state));
  return 0;
}

// Polling requests nest: each call with on set is balanced by one without.
int atkbd_poll(struct kbd_rec *kbd, int on) {
  struct atkbd_state *state = state_of(kbd);
  if (on)
    state->ks_polling++;
  else
    state->ks_polling--;
  return 0;
}

}  // namespace

// The entries are positional and must follow the member order of kbd_switch. Function key strings
// and diagnostics use the registry's generic routines.
struct kbd_switch atkbdsw = {atkbd_probe,   atkbd_init,        atkbd_term,         atkbd_intr,     atkbd_test_if,
                             atkbd_enable,  atkbd_disable,     atkbd_read,         atkbd_check,    atkbd_read_char,
                             atkbd_check_char, atkbd_ioctl,    atkbd_lock,         atkbd_clear_state,
                             atkbd_get_state, atkbd_set_state, genkbd_get_fkeystr, atkbd_poll,     genkbd_diag};

KEYBOARD_DRIVER(atkbd, atkbdsw, atkbd_configure);

// Rounds a delay and a period, both in milliseconds, down to table entries and packs their indexes
// into one byte. 600 and 100 select 500 (index 1) and 100 (index 12), giving 0x20 | 0x0c = 0x2c.
// Values below the smallest entry use index 0.
extern "C" int typematic(int delay, int rate) {
  int i;
  for (i = static_cast<int>(nitems(kDelays)) - 1; i > 0; i--)
    if (delay >= kDelays[i]) break;
  int value = i << 5;
  for (i = static_cast<int>(nitems(kRates)) - 1; i > 0; i--)
    if (rate >= kRates[i]) break;
  return value | i;
}

// Sets up unit 0 and returns the number of keyboards configured, 1 or 0, not an error code.
extern "C" int atkbd_configure(int flags) {
  if (atkbdc_configure() != 0) return 0;
  if (resource_disabled("atkbd", ATKBD_DEFAULT)) {
    struct kbd_rec *kbd = kbd_get_keyboard(kbd_find_keyboard("atkbd", ATKBD_DEFAULT));
    if (kbd != nullptr) {
      (void)kbd_unregister(kbd);
      // With the flag cleared, a later atkbd_init does not take its early return and registers the
      // keyboard again.
      kbd->kb_flags &= ~KB_REGISTERED;
    }
    return 0;
  }
  int hint;
  // Hinted flags are added to the caller's and cannot turn any of them off.
  if (resource_int_value("atkbd", ATKBD_DEFAULT, "flags", &hint) == 0) flags |= hint;
  // No bus has supplied a controller unit or interrupt yet, so both are -1; probe and init use
  // only the first, as the argument to atkbdc_open.
  int arg[2] = {-1, -1};
  struct kbd_rec *kbd = nullptr;
  if (atkbd_probe(ATKBD_DEFAULT, arg, flags) != 0) return 0;
  if (atkbd_init(ATKBD_DEFAULT, &kbd, arg, flags) != 0) return 0;
  return 1;
}

extern "C" int atkbd_probe_unit(int unit, int ctlr, int irq, int flags) {
  struct kbd_switch *sw = kbd_get_switch("atkbd");
  if (sw == nullptr) return ENXIO;
  int args[2] = {ctlr, irq};
  return sw->probe(unit, args, flags);
}

// Runs ten times a second and re-arms itself with the same record, which must therefore stay
// valid. An inactive keyboard is skipped, because check_char returns 0 for it.
extern "C" void atkbd_timeout(void *arg) {
  auto *kbd = static_cast<struct kbd_rec *>(arg);
  // A lost edge-triggered interrupt: when the controller is free and a key
  // waits, the interrupt routine runs.
  if (kbdsw[kbd->kb_index]->lock(kbd, 1)) {
    (void)kbdsw[kbd->kb_index]->lock(kbd, 0);
    if (kbdsw[kbd->kb_index]->check_char(kbd)) (void)kbdsw[kbd->kb_index]->intr(kbd, nullptr);
  }
  (void)timeout(atkbd_timeout, arg, hz / 10);
}

// A null *kbd makes init allocate a record for units other than 0. The unit is enabled only after
// both probe and init succeed, and any error is returned before the timer starts.
extern "C" int atkbd_attach_unit(int unit, struct kbd_rec **kbd, int ctlr, int irq, int flags) {
  struct kbd_switch *sw = kbd_get_switch("atkbd");
  if (sw == nullptr) return ENXIO;
  int args[2] = {ctlr, irq};
  int error = sw->probe(unit, args, flags);
  if (error != 0) return error;
  error = sw->init(unit, kbd, args, flags);
  if (error != 0) return error;
  (void)sw->enable(*kbd);
  // Started after enable, since check_char sees no input while kb_active is 0.
  atkbd_timeout(*kbd);
  if (bootverbose) sw->diag(*kbd, bootverbose);
  return 0;
}
