// Keys of the screen console: the keyboard a unit takes, reading keys with
// the hot keys that act at once (terminal switches, reboot, the debugger,
// browsing the history under scroll lock, paste), delivering the rest to
// the shown terminal, and the lock state each terminal keeps in step with
// the keyboard.

#include "dev/syscons/sctermvar.h"
#include "dev/syscons/syscons.h"

#include "dev/kbd/kbdreg.h"
#include "dev/random/randomdev.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/power.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"

int enable_reboot = 1;
int enable_kdbkey = 1;
int enable_panic_key;

SYSCTL_DECL(_hw_syscons);
// The reboot and debugger keys are changed only while the system is not
// secured.
SYSCTL_INT(_hw_syscons, OID_AUTO, kbd_reboot, CTLFLAG_RW | CTLFLAG_SECURE, &enable_reboot, 0,
           "enable keyboard reboot");
SYSCTL_INT(_hw_syscons, OID_AUTO, kbd_debug, CTLFLAG_RW | CTLFLAG_SECURE, &enable_kdbkey, 0,
           "enable keyboard debug");
SYSCTL_INT(_machdep, OID_AUTO, enable_panic_key, CTLFLAG_RW, &enable_panic_key, 0,
           "Enable panic via keypress specified in kbdmap(5)");

namespace {

constexpr int kEsc = 0x1b;
constexpr int kHotPlugRuns = 25;

// The keys that move the history view while scroll lock is on.
constexpr u_int kHistOldest = 0x824b, kHistLineUp = 0x824c, kHistPageUp = 0x824d;
constexpr u_int kHistNewest = 0x8253, kHistLineDown = 0x8254, kHistPageDown = 0x8255;

struct kbd_switch *kbdsw_of(struct kbd_rec *kbd) { return kbdsw[kbd->kb_index]; }

u_int keychar(u_int c) { return c & 0xff; }

bool in_graphics(const struct scr_stat *scp) { return scp->status & (SC_GRAPHICS_MODE | SC_PIXEL_MODE); }

void bell(struct scr_stat *scp) { sc_bell(scp, bios_value.bell_pitch, sc_bell_duration()); }

// The shown terminal's output resumes once scroll lock is released.
void leave_scroll_lock(struct sc_softc *sc, struct scr_stat *scp) {
  scp->status &= ~SC_SCROLL_LOCK;
  if (scp->status & SC_BUFFER_SAVED) {
    if (sc_hist_restore(scp) == 0) sc_remove_cutmarking(scp);
    scp->status &= ~SC_BUFFER_SAVED;
    scp->status |= SC_CURSOR_ENABLED;
    sc_draw_cursor_image(scp);
  }
  struct tty *tp = sc_vty(sc, scp->index);
  if (sc_tty_open(tp)) scstart(tp);
}

// Moves the history view for one of the browsing keys; false for any
// other key.
bool browse_history(struct scr_stat *scp, u_int c, u_int flags) {
  auto moved = [scp, flags](int (*step)(struct scr_stat *), int times) {
    for (int i = 0; i < times; i++) {
      if ((*step)(scp) != 0) {
        if (!(flags & SCGETC_CN)) bell(scp);
        break;
      }
    }
  };
  switch (c) {
    case kHistOldest: sc_hist_end(scp); break;
    case kHistNewest: sc_hist_home(scp); break;
    case kHistLineUp: moved(sc_hist_up_line, 1); break;
    case kHistLineDown: moved(sc_hist_down_line, 1); break;
    case kHistPageUp: moved(sc_hist_up_line, scp->ysize); break;
    case kHistPageDown: moved(sc_hist_down_line, scp->ysize); break;
    default: return false;
  }
  sc_remove_cutmarking(scp);
  return true;
}

// The open terminal next to the shown one, looking forwards or backwards
// round the unit; -1 when there is none.
int neighbour_open_vty(struct sc_softc *sc, int step) {
  int cur = sc->cur_scp->index - sc->first_vty;
  for (int i = 1; i < sc->vtys; i++) {
    int vty = (cur + step * i + sc->vtys) % sc->vtys;
    if (sc_tty_open(sc->dev[vty])) return sc->first_vty + vty;
  }
  return -1;
}

// What a special key does; true when it is consumed.
bool special_key(struct sc_softc *sc, struct scr_stat *scp, u_int c) {
  int action = static_cast<int>(keychar(c));
  switch (action) {
    case NOP:
    case LSH:
    case RSH:
    case CLK:
    case NLK:
    case LALT:
    case LCTR:
    case RCTR:
    case RALT:
    case ALK:
    case ASH:
    case META:
    case SPSC: return true;
    case SLK: {
      int state = 0;
      (void)sc_kbd_ioctl(sc, KDGKBSTATE, &state);
      if (state & SLKED)
        scp->status |= SC_SCROLL_LOCK;
      else if (scp->status & SC_SCROLL_LOCK)
        leave_scroll_lock(sc, scp);
      return true;
    }
    case NEXT:
    case PREV: {
      int vty = neighbour_open_vty(sc, action == NEXT ? 1 : -1);
      if (vty >= 0) (void)sc_switch_scr(sc, static_cast<u_int>(vty));
      return true;
    }
    case RBT:
      if (enable_reboot) shutdown_nice(0);
      return true;
    case HALT:
      if (enable_reboot) shutdown_nice(RB_HALT);
      return true;
    case PDWN:
      if (enable_reboot) shutdown_nice(RB_HALT | RB_POWEROFF);
      return true;
    case DBG:
      if (enable_kdbkey) kdb_enter("manual escape to debugger");
      return true;
    case SUSP: power_pm_suspend(POWER_SLEEP_STATE_SUSPEND); return true;
    case STBY: power_pm_suspend(POWER_SLEEP_STATE_STANDBY); return true;
    case PNC:
      if (enable_panic_key) panic("Forced by the panic key");
      return true;
    case PASTE: sc_mouse_paste(scp); return true;
    default:
      if (action >= F_SCR && action <= L_SCR) {
        (void)sc_switch_scr(sc, static_cast<u_int>(sc->first_vty + action - F_SCR));
        return true;
      }
      return false;
  }
}

}  // namespace

extern "C" int sc_kbd_ioctl(struct sc_softc *sc, u_long cmd, void *data) {
  if (sc->kbd == nullptr) return ENODEV;
  int error = (*kbdsw_of(sc->kbd)->ioctl)(sc->kbd, cmd, static_cast<caddr_t>(data));
  return error == SC_IOCTL_NOT_HANDLED ? ENODEV : error;
}

extern "C" u_int scgetc(struct sc_softc *sc, u_int flags) {
  if (sc->kbd == nullptr) return NOKEY;
  for (;;) {
    if (flags & SCGETC_CN) sccnupdate(sc->cur_scp);
    struct scr_stat *scp = sc->cur_scp;
    u_int c = (*kbdsw_of(sc->kbd)->read_char)(sc->kbd, !(flags & SCGETC_NONBLOCK));
    if (c == ERRKEY) {
      if (!(flags & SCGETC_CN)) bell(scp);
      continue;
    }
    if (c == NOKEY) return c;

    if (!(c & RELKEY)) sc_touch_scrn_saver();
    if (!(flags & SCGETC_CN)) random_harvest(&c, sizeof c, 1, 0, RANDOM_KEYBOARD);
    if (scp->kbd_mode != K_XLATE) return keychar(c);

    if (!in_graphics(scp) && scp->history != nullptr && (scp->status & SC_SCROLL_LOCK)) {
      scp->status &= ~SC_CURSOR_ENABLED;
      sc_remove_cursor_image(scp);
      if (!(scp->status & SC_BUFFER_SAVED)) {
        scp->status |= SC_BUFFER_SAVED;
        sc_hist_save(scp);
      }
      if (browse_history(scp, c, flags)) continue;
    }

    if (c & RELKEY) continue;
    if (c & SPCLKEY) {
      if (special_key(sc, scp, c)) continue;
      c &= ~static_cast<u_int>(SPCLKEY);
    }
    // A blanked screen only wakes up.
    if (sc->flags & SC_SCRN_BLANKED) continue;
    return c;
  }
}

namespace {

// Hands one key to a terminal's line discipline as its bytes.
void deliver(struct sc_softc *sc, struct tty *tp, u_int c) {
  if (c & FKEY) {
    size_t len = 0;
    const uint8_t *s = (*kbdsw_of(sc->kbd)->get_fkeystr)(sc->kbd, static_cast<int>(keychar(c)), &len);
    for (size_t i = 0; s != nullptr && i < len; i++) ttyld_rint(tp, s[i]);
  } else if (c & MKEY) {
    ttyld_rint(tp, kEsc);
    ttyld_rint(tp, static_cast<int>(keychar(c)));
  } else if (c & BKEY) {
    ttyld_rint(tp, kEsc);
    ttyld_rint(tp, '[');
    ttyld_rint(tp, 'Z');
  } else if (c < 0x100) {
    ttyld_rint(tp, static_cast<int>(c));
  }
}

// The shown terminal when open, else the console's; NULL when neither is.
struct tty *input_tty(struct sc_softc *sc) {
  struct tty *tp = sc_vty(sc, sc->cur_scp->index);
  if (sc_tty_open(tp)) return tp;
  return sc_tty_open(sc_console_tty) ? sc_console_tty : nullptr;
}

}  // namespace

extern "C" int sckbdevent(struct kbd_rec *kbd, int event, void *arg) {
  auto *sc = static_cast<struct sc_softc *>(arg);
  switch (event) {
    case KBDIO_KEYINPUT: break;
    case KBDIO_UNLOADING:
      sc->kbd = nullptr;
      sc->keyboard = -1;
      (void)kbd_release(kbd, sc);
      return 0;
    default: return EINVAL;
  }
  // While no terminal can take a key, the keys stay in the keyboard for
  // the console's own reader (the root mount's prompt polls it).
  for (struct tty *tp; (tp = input_tty(sc)) != nullptr;) {
    u_int c = scgetc(sc, SCGETC_NONBLOCK);
    if (c == NOKEY) break;
    tp = input_tty(sc);  // a hot key may have switched terminals
    if (tp == nullptr) continue;
    struct scr_stat *cur = sc->cur_scp;
    if (cur->tsw != nullptr && (*cur->tsw->te_input)(cur, static_cast<int>(c), tp)) continue;
    deliver(sc, tp, c);
  }
  sc->cur_scp->status |= SC_MOUSE_HIDDEN;
  return 0;
}

extern "C" int sc_allocate_keyboard(struct sc_softc *sc, int unit) {
  int idx = kbd_allocate("kbdmux", -1, sc, sckbdevent, sc);
  if (idx < 0) return kbd_allocate("*", unit, sc, sckbdevent, sc);
  // The multiplexer takes every keyboard nobody holds.
  struct kbd_rec *mux = kbd_get_keyboard(idx);
  for (int i = 0; i < keyboards; i++) {
    struct kbd_rec *k = kbd_get_keyboard(i);
    if (k == nullptr || k == mux || (k->kb_flags & KB_BUSY) || !(k->kb_flags & KB_VALID)) continue;
    keyboard_info_t ki{};
    strlcpy(ki.kb_name, k->kb_name, sizeof ki.kb_name);
    ki.kb_unit = k->kb_unit;
    (void)(*kbdsw_of(mux)->ioctl)(mux, KBADDKBD, reinterpret_cast<caddr_t>(&ki));
  }
  return idx;
}

// Takes a keyboard for the screen timer when the unit waits for one.
extern "C" void sc_retry_keyboard(struct sc_softc *sc) {
  if (sc->kbd != nullptr || !(sc->config & SC_AUTODETECT_KBD)) return;
  if (++sc->kbd_retry < kHotPlugRuns) return;
  sc->kbd_retry = 0;
  sc->keyboard = sc_allocate_keyboard(sc, -1);
  if (sc->keyboard < 0) return;
  sc->kbd = kbd_get_keyboard(sc->keyboard);
  struct scr_stat *scp = sc->cur_scp;
  (void)sc_kbd_ioctl(sc, KDSKBMODE, &scp->kbd_mode);
  (void)update_kbd_state(scp, scp->status, LOCK_MASK);
}

extern "C" int save_kbd_state(struct scr_stat *scp) {
  int state = 0;
  int error = sc_kbd_ioctl(scp->sc, KDGKBSTATE, &state);
  if (error == 0) scp->status = (scp->status & ~LOCK_MASK) | (state & LOCK_MASK);
  return error;
}

extern "C" int update_kbd_state(struct scr_stat *scp, int new_bits, int mask) {
  int state = new_bits & LOCK_MASK;
  if (mask != LOCK_MASK) {
    int error = sc_kbd_ioctl(scp->sc, KDGKBSTATE, &state);
    if (error != 0) return error;
    state = (state & ~mask) | (new_bits & mask);
  }
  return sc_kbd_ioctl(scp->sc, KDSKBSTATE, &state);
}

extern "C" int update_kbd_leds(struct scr_stat *scp, int which) {
  which &= LOCK_MASK;
  return sc_kbd_ioctl(scp->sc, KDSETLED, &which);
}
