// The keyboard registry: keyboard drivers register their records here and
// clients (the screen console) find one by driver name and unit, take it
// with a callback and read key actions through its switch. Also what every
// driver shares: the translation of key numbers into key actions through the
// key map with dead keys, the common ioctls that read and replace the maps
// under the change restriction, and the diagnostic line.

#include "dev/kbd/kbdreg.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps registered keyboards in two parallel arrays, records and their driver switches, that share
// one index. A driver fills a record with kbd_init_struct and kbd_set_maps and registers it; a
// client then finds it, takes it with a token and a callback, and later releases it with the same
// token. For key events, genkbd_keyaction picks a key map entry from the shift state and passes it
// to a release, special or character handler. The shift state and pending dead key belong to the
// caller, while the record remembers the special action each held key began with.
MALLOC_DEFINE(M_KBD, "kbd", "keyboard registry");

namespace {

// The first slot is static: a console keyboard registers before memory
// allocation.
struct kbd_rec *kbd_ini[1];
struct kbd_switch *kbdsw_ini[1];

// Linked through the drivers' own link fields, so a driver record must stay in place until it is
// deleted.
struct kbd_driver_rec *keyboard_drivers;  // added at run time; searched first

// Matched only in key map columns marked special; a plain character with the same number is not
// restricted.
constexpr int kRestrictedActions[] = {RBT, SUSP, STBY, DBG, PNC, HALT, PDWN};

}  // namespace

struct kbd_rec **keyboard = kbd_ini;
struct kbd_switch **kbdsw = kbdsw_ini;
int keyboards = 1;
// Levels add up: 1 guards the system actions, 2 any key change, 3 also the dead keys, 4 also the
// function key strings. The value is read at each change, so a new setting applies at once.
int keymap_restrict_change;

// Built-in drivers, gathered at link time.
SET_DECLARE(kbddriver_set, struct kbd_driver_rec);

SYSCTL_NODE(_hw, OID_AUTO, kbd, CTLFLAG_RD, nullptr, "kbd");
SYSCTL_INT(_hw_kbd, OID_AUTO, keymap_restrict_change, CTLFLAG_RW, &keymap_restrict_change, 0,
           "restrict ability to change keymap");

// ---- drivers ------------------------------------------------------------------

extern "C" int kbd_add_driver(struct kbd_driver_rec *driver) {
  // A non-null link means the driver is already listed. The last entry of the list has a null link
  // too, so the walk below is needed to catch that one.
  if (driver->link != nullptr) return EINVAL;
  for (struct kbd_driver_rec *d = keyboard_drivers; d != nullptr; d = d->link)
    if (d == driver) return EINVAL;
  driver->link = keyboard_drivers;
  keyboard_drivers = driver;
  return 0;
}

extern "C" int kbd_delete_driver(struct kbd_driver_rec *driver) {
  for (struct kbd_driver_rec **dp = &keyboard_drivers; *dp != nullptr; dp = &(*dp)->link)
    if (*dp == driver) {
      *dp = driver->link;
      break;
    }
  // Cleared so that kbd_add_driver accepts the driver again. A driver that was not listed also
  // gives success.
  driver->link = nullptr;
  return 0;
}

namespace {

// The driver of a name: the run-time list first, then the built-in ones.
const struct kbd_driver_rec *find_driver(const char *name) {
  for (const struct kbd_driver_rec *d = keyboard_drivers; d != nullptr; d = d->link)
    if (strcmp(d->name, name) == 0) return d;
  struct kbd_driver_rec **list;
  SET_FOREACH(list, kbddriver_set)
  if (strcmp((*list)->name, name) == 0) return *list;
  return nullptr;
}

int kbd_realloc_array(void) {
  // Rounds up to the next multiple of four above the current size: 1 becomes 4, 4 becomes 8.
  int newsize = ((keyboards + 4) / 4) * 4;
  auto n = static_cast<size_t>(newsize);
  auto *new_kbd = static_cast<struct kbd_rec **>(malloc(sizeof(struct kbd_rec *) * n, M_KBD, M_NOWAIT | M_ZERO));
  if (new_kbd == nullptr) return ENOMEM;
  auto *new_kbdsw =
      static_cast<struct kbd_switch **>(malloc(sizeof(struct kbd_switch *) * n, M_KBD, M_NOWAIT | M_ZERO));
  // Both arrays must grow together; if the second allocation fails, the first is dropped and the
  // old pair stays in use.
  if (new_kbdsw == nullptr) {
    free(new_kbd, M_KBD);
    return ENOMEM;
  }
  memcpy(new_kbd, keyboard, sizeof(*keyboard) * static_cast<size_t>(keyboards));
  memcpy(new_kbdsw, kbdsw, sizeof(*kbdsw) * static_cast<size_t>(keyboards));
  // With one slot the arrays are the static ones, which must not be freed.
  if (keyboards > 1) {
    free(keyboard, M_KBD);
    free(kbdsw, M_KBD);
  }
  keyboard = new_kbd;
  kbdsw = new_kbdsw;
  keyboards = newsize;
  if (bootverbose) printf("kbd: new array size %d\n", keyboards);
  return 0;
}

}  // namespace

// ---- registration ---------------------------------------------------------------

extern "C" int kbd_register(struct kbd_rec *kbd) {
  // A multiplexer keyboard learns of every new keyboard; none is built in.
  struct kbd_rec *mux = kbd_get_keyboard(kbd_find_keyboard("kbdmux", -1));
  int index;
  for (index = 0; index < keyboards; index++)
    if (keyboard[index] == nullptr) break;
  // After a full scan index equals the old size, which is the first empty slot once the arrays
  // have grown.
  if (index >= keyboards) {
    if (kbd_realloc_array() != 0) return -1;
  }
  kbd->kb_index = index;
  kbd->kb_flags &= ~KB_BUSY;
  kbd->kb_flags |= KB_VALID;
  kbd->kb_active = 0;
  kbd->kb_token = nullptr;
  kbd->kb_callback_func = nullptr;
  kbd->kb_callback_arg = nullptr;
  const struct kbd_driver_rec *driver = find_driver(kbd->kb_name);
  // The slot is still empty here, so an unknown driver name leaves the registry without this
  // keyboard, though the record's fields are already changed.
  if (driver == nullptr) return -1;
  keyboard[index] = kbd;
  kbdsw[index] = driver->kbdsw;
  if (mux != nullptr) {
    keyboard_info_t ki = {};
    strlcpy(ki.kb_name, kbd->kb_name, sizeof ki.kb_name);
    ki.kb_unit = kbd->kb_unit;
    (void)kbdsw[mux->kb_index]->ioctl(mux, KBADDKBD, reinterpret_cast<caddr_t>(&ki));
  }
  return index;
}

extern "C" int kbd_unregister(struct kbd_rec *kbd) {
  if (kbd->kb_index < 0 || kbd->kb_index >= keyboards) return ENOENT;
  // The slot must hold this very record, so a second unregister, or one of a record that never got
  // its slot, gives ENOENT.
  if (keyboard[kbd->kb_index] != kbd) return ENOENT;
  if (kbd->kb_flags & KB_BUSY) {
    // The holder is asked to let go. An error from its callback stops the removal, and so does
    // returning success without having released the keyboard.
    if (kbd->kb_callback_func != nullptr) {
      int error = kbd->kb_callback_func(kbd, KBDIO_UNLOADING, kbd->kb_callback_arg);
      if (error != 0) return error;
    }
    if (kbd->kb_flags & KB_BUSY) return EBUSY;
  }
  kbd->kb_flags &= ~KB_VALID;
  keyboard[kbd->kb_index] = nullptr;
  kbdsw[kbd->kb_index] = nullptr;
  return 0;
}

extern "C" struct kbd_switch *kbd_get_switch(const char *driver) {
  const struct kbd_driver_rec *d = find_driver(driver);
  return d != nullptr ? d->kbdsw : nullptr;
}

// ---- clients ------------------------------------------------------------------

extern "C" int kbd_find_keyboard2(const char *driver, int unit, int index) {
  // To go on to further matches, a caller passes the last result plus one; past the end that gives
  // -1.
  if (index < 0 || index >= keyboards) return -1;
  for (int i = index; i < keyboards; i++) {
    struct kbd_rec *k = keyboard[i];
    if (k == nullptr || !(k->kb_flags & KB_VALID)) continue;
    // A driver name of "*" matches any driver, and a unit of -1 any unit.
    if (strcmp("*", driver) != 0 && strcmp(k->kb_name, driver) != 0) continue;
    if (unit != -1 && k->kb_unit != unit) continue;
    return i;
  }
  return -1;
}

extern "C" int kbd_find_keyboard(const char *driver, int unit) { return kbd_find_keyboard2(driver, unit, 0); }

extern "C" int kbd_allocate(const char *driver, int unit, void *id, kbd_callback_func_t *func, void *arg) {
  if (func == nullptr) return -1;
  // Only the first match is considered: if it is busy the call fails, even with "*" and a free
  // keyboard at a later index.
  int index = kbd_find_keyboard(driver, unit);
  if (index < 0) return -1;
  struct kbd_rec *k = keyboard[index];
  if (k->kb_flags & KB_BUSY) return -1;
  // The token is compared by address in check_holder, so the holder must pass the same pointer to
  // release the keyboard or change its callback.
  k->kb_token = id;
  k->kb_flags |= KB_BUSY;
  k->kb_callback_func = func;
  k->kb_callback_arg = arg;
  kbdsw[index]->clear_state(k);
  return index;
}

namespace {

int check_holder(struct kbd_rec *kbd, void *id) {
  // A keyboard nobody holds gives EINVAL; one held under another token gives EPERM.
  if (!(kbd->kb_flags & KB_VALID) || !(kbd->kb_flags & KB_BUSY)) return EINVAL;
  if (kbd->kb_token != id) return EPERM;
  return 0;
}

}  // namespace

extern "C" int kbd_release(struct kbd_rec *kbd, void *id) {
  int error = check_holder(kbd, id);
  if (error != 0) return error;
  kbd->kb_flags &= ~KB_BUSY;
  kbd->kb_token = nullptr;
  kbd->kb_callback_func = nullptr;
  kbd->kb_callback_arg = nullptr;
  kbdsw[kbd->kb_index]->clear_state(kbd);
  return 0;
}

extern "C" int kbd_change_callback(struct kbd_rec *kbd, void *id, kbd_callback_func_t *func, void *arg) {
  int error = check_holder(kbd, id);
  if (error != 0) return error;
  if (func == nullptr) return EINVAL;
  kbd->kb_callback_func = func;
  kbd->kb_callback_arg = arg;
  return 0;
}

extern "C" struct kbd_rec *kbd_get_keyboard(int index) {
  // Takes the -1 of a failed search and answers null, so the find functions' results can be passed
  // straight in.
  if (index < 0 || index >= keyboards) return nullptr;
  struct kbd_rec *k = keyboard[index];
  if (k == nullptr || !(k->kb_flags & KB_VALID)) return nullptr;
  return k;
}

extern "C" int kbd_configure(int flags) {
  // Drivers without a configure function are skipped, and the results of the others are ignored.
  for (struct kbd_driver_rec *d = keyboard_drivers; d != nullptr; d = d->link)
    if (d->configure != nullptr) (void)d->configure(flags);
  struct kbd_driver_rec **list;
  SET_FOREACH(list, kbddriver_set)
  if ((*list)->configure != nullptr) (void)(*list)->configure(flags);
  return 0;
}

extern "C" void kbd_init_struct(struct kbd_rec *kbd, const char *name, int type, int unit, int config, int port,
                                int port_size) {
  // Replaces all the flags, so this must come before registration, which adds KB_VALID and sets
  // the index.
  kbd->kb_flags = KB_NO_DEVICE;
  // Only the pointer is kept; the name must outlive the record, since lookups compare it.
  kbd->kb_name = name;
  kbd->kb_type = type;
  kbd->kb_unit = unit;
  kbd->kb_config = config & ~KB_CONF_PROBE_ONLY;
  kbd->kb_led = 0;
  kbd->kb_io_base = port;
  kbd->kb_io_size = port_size;
  kbd->kb_data = nullptr;
  kbd->kb_keymap = nullptr;
  kbd->kb_accentmap = nullptr;
  kbd->kb_fkeytab = nullptr;
  kbd->kb_fkeytab_size = 0;
  kbd->kb_delay1 = 500;
  kbd->kb_delay2 = 100;
  kbd->kb_count = 0;
  memset(kbd->kb_lastact, 0, sizeof kbd->kb_lastact);
}

extern "C" void kbd_set_maps(struct kbd_rec *kbd, keymap_t *keymap, accentmap_t *accmap, fkeytab_t *fkeymap,
                             int fkeymap_size) {
  // The maps are not copied. The set ioctls write into them, so they must be writable, last as
  // long as the record, and be in place before the map ioctls or key translation are used.
  kbd->kb_keymap = keymap;
  kbd->kb_accentmap = accmap;
  kbd->kb_fkeytab = fkeymap;
  kbd->kb_fkeytab_size = fkeymap_size;
}

// ---- the change restriction ------------------------------------------------------

namespace {

bool restricted_action(int action) {
  for (int a : kRestrictedActions)
    if (a == action) return true;
  return false;
}

bool holds_restricted(const keyent_t &k, int state) {
  // The high bit of spcl stands for column 0: column 3 is tested with 0x80 >> 3, or 0x10.
  return (k.spcl & (0x80 >> state)) && restricted_action(k.map[state]);
}

int key_change_ok(const keyent_t &oldkey, const keyent_t &newkey, struct thread *td) {
  if (keymap_restrict_change <= 0) return 0;
  // An unchanged key passes without privilege, so writing back the current map works for everyone.
  if (keymap_restrict_change >= 2) {
    if (memcmp(oldkey.map, newkey.map, sizeof oldkey.map) == 0 && oldkey.spcl == newkey.spcl &&
        oldkey.flgs == newkey.flgs)
      return 0;
    return suser(td);
  }
  // Level 1: the system actions stay where they are.
  for (int state = 0; state < 8; state++) {
    // Both sides are tested, so a system action can be neither removed from its place nor put in a
    // new one without privilege.
    if (!holds_restricted(oldkey, state) && !holds_restricted(newkey, state)) continue;
    uint8_t bit = static_cast<uint8_t>(0x80 >> state);
    if ((oldkey.spcl & bit) != (newkey.spcl & bit) || oldkey.map[state] != newkey.map[state]) return suser(td);
  }
  return 0;
}

int keymap_change_ok(const keymap_t &oldmap, const keymap_t &newmap, struct thread *td) {
  for (int i = 0; i < NUM_KEYS; i++) {
    int error = key_change_ok(oldmap.key[i], newmap.key[i], td);
    if (error != 0) return error;
  }
  return 0;
}

int accent_change_ok(const accentmap_t &oldmap, const accentmap_t &newmap, struct thread *td) {
  if (keymap_restrict_change < 3) return 0;
  if (oldmap.n_accs != newmap.n_accs) return suser(td);
  for (int i = 0; i < oldmap.n_accs && i < NUM_DEADKEYS; i++) {
    const acc_t &o = oldmap.acc[i], &n = newmap.acc[i];
    if (o.accchar != n.accchar) return suser(td);
    for (int j = 0; j < NUM_ACCENTCHARS; j++) {
      if (o.map[j][0] != n.map[j][0] || o.map[j][1] != n.map[j][1]) return suser(td);
      // A zero ends the list for key translation too, so later entries have no effect. The
      // characters were just found equal, so testing the old one is enough.
      if (o.map[j][0] == 0) break;
    }
  }
  return 0;
}

int fkey_change_ok(const fkeytab_t &oldkey, const fkeyarg_t &newkey, struct thread *td) {
  if (keymap_restrict_change < 4) return 0;
  // The lengths are compared first, so memcmp covers the same count on both sides; bytes past the
  // length are ignored.
  if (oldkey.len != static_cast<uint8_t>(newkey.flen) || memcmp(oldkey.str, newkey.keydef, oldkey.len) != 0)
    return suser(td);
  return 0;
}

}  // namespace

// ---- the common ioctls -----------------------------------------------------------

extern "C" int genkbd_commonioctl(struct kbd_rec *kbd, u_long cmd, caddr_t arg) {
  struct thread *td = curthread;
  switch (cmd) {
    case KDGKBINFO: {
      auto *ki = reinterpret_cast<keyboard_info_t *>(arg);
      ki->kb_index = kbd->kb_index;
      strlcpy(ki->kb_name, kbd->kb_name, sizeof ki->kb_name);
      ki->kb_unit = kbd->kb_unit;
      ki->kb_type = kbd->kb_type;
      ki->kb_config = kbd->kb_config;
      ki->kb_flags = kbd->kb_flags;
      return 0;
    }
    case KDGKBTYPE:
      *reinterpret_cast<int *>(arg) = kbd->kb_type;
      return 0;
    case KBDGTYPEMATIC:
      reinterpret_cast<int *>(arg)[0] = kbd->kb_delay1;
      reinterpret_cast<int *>(arg)[1] = kbd->kb_delay2;
      return 0;
    case GIO_KEYMAP:
      memcpy(arg, kbd->kb_keymap, sizeof(keymap_t));
      return 0;
    case PIO_KEYMAP: {
      auto *map = reinterpret_cast<keymap_t *>(arg);
      // The whole map is checked before anything is written, so a refusal leaves both maps as they
      // were.
      int error = keymap_change_ok(*kbd->kb_keymap, *map, td);
      if (error != 0) return error;
      // A new key map clears the dead keys, so a client that sets both must set the key map first.
      memset(kbd->kb_accentmap, 0, sizeof(accentmap_t));
      memcpy(kbd->kb_keymap, map, sizeof(keymap_t));
      return 0;
    }
    case GIO_KEYMAPENT: {
      auto *ka = reinterpret_cast<keyarg_t *>(arg);
      if (ka->keynum >= NUM_KEYS) return EINVAL;
      ka->key = kbd->kb_keymap->key[ka->keynum];
      return 0;
    }
    case PIO_KEYMAPENT: {
      // The key number is bounded as the get form bounds it: past the map
      // the write would land outside it.
      auto *ka = reinterpret_cast<keyarg_t *>(arg);
      if (ka->keynum >= NUM_KEYS) return EINVAL;
      int error = key_change_ok(kbd->kb_keymap->key[ka->keynum], ka->key, td);
      if (error != 0) return error;
      kbd->kb_keymap->key[ka->keynum] = ka->key;
      return 0;
    }
    case GIO_DEADKEYMAP:
      memcpy(arg, kbd->kb_accentmap, sizeof(accentmap_t));
      return 0;
    case PIO_DEADKEYMAP: {
      auto *map = reinterpret_cast<accentmap_t *>(arg);
      int error = accent_change_ok(*kbd->kb_accentmap, *map, td);
      if (error != 0) return error;
      memcpy(kbd->kb_accentmap, map, sizeof(accentmap_t));
      return 0;
    }
    case GETFKEY: {
      auto *fk = reinterpret_cast<fkeyarg_t *>(arg);
      // Without a function key table the size is 0 and every number is refused.
      if (fk->keynum >= kbd->kb_fkeytab_size) return EINVAL;
      const fkeytab_t &entry = kbd->kb_fkeytab[fk->keynum];
      memcpy(fk->keydef, entry.str, MAXFK);
      fk->flen = static_cast<char>(entry.len);
      return 0;
    }
    case SETFKEY: {
      // Bounded as the get form is, for the same reason.
      auto *fk = reinterpret_cast<fkeyarg_t *>(arg);
      if (fk->keynum >= kbd->kb_fkeytab_size) return EINVAL;
      fkeytab_t &entry = kbd->kb_fkeytab[fk->keynum];
      int error = fkey_change_ok(entry, *fk, td);
      if (error != 0) return error;
      // Going through uint8_t keeps the length positive. Where char is signed, 200 arrives as -56,
      // which imin would choose over MAXFK and the last cast would turn back into 200.
      entry.len = static_cast<uint8_t>(imin(static_cast<uint8_t>(fk->flen), MAXFK));
      memcpy(entry.str, fk->keydef, MAXFK);
      return 0;
    }
    default:
      // Not an errno value, so a caller can tell a command this function does not handle from one
      // that failed.
      return -3;
  }
}

// ---- key translation -------------------------------------------------------------

namespace {

// The lock keys: their lock bit and key-down bit.
struct lock_key {
  // The down bit is what keeps a held lock key from flipping its lock again.
  int action, lock, down;
};
constexpr lock_key kLockKeys[] = {
    {CLK, CLKED, CLKDOWN}, {NLK, NLKED, NLKDOWN}, {SLK, SLKED, SLKDOWN}, {ALK, ALKED, ALKDOWN}};

// The keys that only change the shift state, and their bit.
struct shift_key {
  int action, bit;
};
constexpr shift_key kShiftKeys[] = {{LSH, LSHIFT},    {RSH, RSHIFT},    {LCTR, LCTR_BIT}, {RCTR, RCTR_BIT},
                                    {LALT, LALT_BIT}, {RALT, RALT_BIT}, {ASH, ALTGR},     {META, METAS}};

// The shift keys that also toggle alt lock when pressed alone: their plain key.
int plain_of(int action) {
  // The -1 tells callers that the action is not one of these keys.
  switch (action) {
    case LSHA: return LSH;
    case RSHA: return RSH;
    case LCTRA: return LCTR;
    case RCTRA: return RCTR;
    case LALTA: return LALT;
    case RALTA: return RALT;
    default: return -1;
  }
}

const lock_key *lock_key_of(int action) {
  for (const lock_key &k : kLockKeys)
    if (k.action == action) return &k;
  return nullptr;
}

int shift_bit_of(int action) {
  for (const shift_key &k : kShiftKeys)
    if (k.action == action) return k.bit;
  return 0;
}

void set_leds(struct kbd_rec *kbd, int leds) {
  (void)kbdsw[kbd->kb_index]->ioctl(kbd, KDSETLED, reinterpret_cast<caddr_t>(&leds));
}

// A lock key goes down: its lock flips, and the LEDs with it; held down it
// does nothing more.
void press_lock(struct kbd_rec *kbd, int *state, const lock_key &k) {
  if (*state & k.down) return;
  // The state has not changed yet, so the new lock is worked out here for the LEDs and flipped
  // again in the state below. With num lock on, pressing caps lock sends both bits.
  set_leds(kbd, (*state & LOCK_MASK) ^ k.lock);
  *state |= k.down;
  *state ^= k.lock;
}

int with_meta(int c, int state) { return (state & (METAS | METAS2)) ? c | MKEY : c; }

int release(struct kbd_rec *kbd, int keycode, int *shiftstate) {
  int state = *shiftstate;
  // Uses the action stored at the press, not the one the present shift state would select.
  // Otherwise a key whose column changed while it was held would leave its shift or down bit set.
  int action = kbd->kb_lastact[keycode];
  kbd->kb_lastact[keycode] = NOP;
  if (action == NOP) {
    *shiftstate = state & ~SHIFTAON;
    return NOKEY;
  }
  int plain = plain_of(action);
  if (plain >= 0) {
    // Pressed and released alone: alt lock toggles.
    if (state & SHIFTAON) {
      const lock_key *alk = lock_key_of(ALK);
      press_lock(kbd, &state, *alk);
    }
    // No release of the alt lock key itself will follow, and with the down bit left set press_lock
    // would ignore the next toggle.
    state &= ~ALKDOWN;
    action = plain;
  }
  if (const lock_key *k = lock_key_of(action))
    state &= ~k->down;
  else
    state &= ~shift_bit_of(action);
  *shiftstate = state & ~SHIFTAON;
  return SPCLKEY | RELKEY | action;
}

int press_special(struct kbd_rec *kbd, int keycode, int action, int *shiftstate, int *accents) {
  int state = *shiftstate;
  // A key keeps the action it had at its press until it is released.
  if (kbd->kb_lastact[keycode] == NOP) kbd->kb_lastact[keycode] = static_cast<uint8_t>(action);
  // If the shift state changes during a hold, a repeat may select another action. It then yields
  // no key until the release clears the stored one.
  if (kbd->kb_lastact[keycode] != action) action = NOP;
  state &= ~SHIFTAON;
  int result = SPCLKEY | action;
  if (action == NOP) {
    result = NOKEY;
  } else if (const lock_key *k = lock_key_of(action)) {
    press_lock(kbd, &state, *k);
  } else if (int bit = shift_bit_of(action)) {
    // Shift and lock keys leave *accents alone, so a dead key, then Shift, then a letter still
    // composes.
    state |= bit;
  } else if (int plain = plain_of(action); plain >= 0) {
    // Reported as the plain key; SHIFTAON lets the release tell whether to toggle alt lock.
    state |= shift_bit_of(plain) | SHIFTAON;
    result = SPCLKEY | plain;
  } else if (action == BTAB) {
    *accents = 0;
    result = SPCLKEY | BKEY | BTAB;
  } else if (action == NEXT || (action >= RBT && action <= SPSC) || (action >= STBY && action <= PNC) ||
             action == HALT || action == PDWN) {
    *accents = 0;
  } else if (action >= F_ACC && action <= L_ACC) {
    // Counts from 1, because 0 in *accents means that no dead key is pending; the accent's entry
    // is i - 1.
    int i = action - SPSC;
    const accentmap_t *acc = kbd->kb_accentmap;
    if (i > acc->n_accs || acc->acc[i - 1].accchar == 0) {
      *accents = 0;
      result = ERRKEY;
    } else if (i == *accents) {
      *accents = 0;
      result = with_meta(acc->acc[i - 1].accchar, state);
    } else {
      *accents = i;
      result = NOKEY;
    }
  } else if (*accents > 0) {
    *accents = 0;
    // Any other special key uses up the pending accent and is itself lost.
    result = ERRKEY;
  } else if (action >= F_FN && action <= L_FN) {
    // Tells the client that the action has a string, which genkbd_get_fkeystr looks up.
    result |= FKEY;
  }
  *shiftstate = state;
  return result;
}

int press_char(struct kbd_rec *kbd, int keycode, int c, int *shiftstate, int *accents) {
  // Characters store no action, so their release returns NOKEY.
  kbd->kb_lastact[keycode] = NOP;
  int state = *shiftstate;
  if (*accents > 0) {
    const acc_t &acc = kbd->kb_accentmap->acc[*accents - 1];
    *accents = 0;
    // Dead key then space gives the bare accent. Other characters are looked up in the accent's
    // pairs, and one without a pair gives ERRKEY.
    if (c == ' ') return with_meta(acc.accchar, state);
    for (int i = 0; i < NUM_ACCENTCHARS && acc.map[i][0] != 0; i++)
      if (acc.map[i][0] == c) return with_meta(acc.map[i][1], state);
    return ERRKEY;
  }
  return with_meta(c, state);
}

}  // namespace

extern "C" int genkbd_keyaction(struct kbd_rec *kbd, int keycode, int up, int *shiftstate, int *accents) {
  int state = *shiftstate;
  int row = keycode;
  int altgr = state & (ALTGR | ALTGR2 | ALKED);
  // The upper half of the map holds the AltGr keys, so keycode must stay below NUM_KEYS / 2.
  // Exactly one of the three bits selects it: AltGr pressed while alt lock is on returns to the
  // lower half.
  if (altgr == ALTGR || altgr == ALTGR2 || altgr == ALKED) row += NUM_KEYS / 2;
  const keyent_t &key = kbd->kb_keymap->key[row];
  // The column is a sum: Shift 1, Ctrl 2, Alt 4, so Shift with Ctrl reads column 3.
  int col = 0;
  if (state & SHIFTS) col |= 1;
  if (state & CTLS) col |= 2;
  if (state & ALTS) col |= 4;
  // A lock flips the Shift bit only for keys flagged for it: caps lock alone gives column 1, caps
  // lock with Shift gives column 0 again.
  if (((key.flgs & FLAG_LOCK_C) && (state & CLKED)) || ((key.flgs & FLAG_LOCK_N) && (state & NLKED))) col ^= 1;

  if (up) return release(kbd, keycode, shiftstate);
  if (key.spcl & (0x80 >> col)) return press_special(kbd, keycode, key.map[col], shiftstate, accents);
  return press_char(kbd, keycode, key.map[col], shiftstate, accents);
}

extern "C" const uint8_t *genkbd_get_fkeystr(struct kbd_rec *kbd, int fkey, size_t *len) {
  if (kbd == nullptr) return nullptr;
  // Takes the bare action number without the SPCLKEY and FKEY bits: F_FN + 2 is entry 2. On a null
  // return *len is not set.
  int i = fkey - F_FN;
  if (i < 0 || i >= kbd->kb_fkeytab_size) return nullptr;
  *len = kbd->kb_fkeytab[i].len;
  // Points into the live table, so a later SETFKEY changes the bytes. The length, not a
  // terminator, says where the string ends.
  return kbd->kb_fkeytab[i].str;
}

namespace {

const char *type_name(int type) {
  switch (type) {
    case KB_84: return "AT 84";
    case KB_101: return "AT 101/102";
    case KB_OTHER: return "generic";
    default: return "unknown";
  }
}

}  // namespace

extern "C" void genkbd_diag(struct kbd_rec *kbd, int level) {
  if (level <= 0) return;
  printf("kbd%d: %s%d, %s (%d), config:0x%x, flags:0x%x", kbd->kb_index, kbd->kb_name, kbd->kb_unit,
         type_name(kbd->kb_type), kbd->kb_type, kbd->kb_config, kbd->kb_flags);
  // A base of 0 prints no range. The end is inclusive: base 0x60 with size 5 prints 0x60-0x64.
  if (kbd->kb_io_base > 0)
    printf(", port:0x%x-0x%x", kbd->kb_io_base, kbd->kb_io_base + kbd->kb_io_size - 1);
  printf("\n");
}
