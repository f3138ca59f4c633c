// The terminal ioctls of the screen console. A command goes in turn to a
// module's hook, the video, history and mouse commands, the screen's
// emulator and the console's own table below; whatever none of them knows
// is the terminal layer's.

#include "dev/syscons/sctermvar.h"
#include "dev/syscons/syscons.h"

#include "dev/fb/fbreg.h"
#include "dev/kbd/kbdreg.h"
#include "machine/clock.h"
#include "machine/frame.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"

// Answers the ioctls of the console's terminals by passing each command down a chain in which
// SC_IOCTL_NOT_HANDLED means "ask the next" and any other result, errors included, ends the
// search. Commands work on the screen bound to the terminal, on its unit, or on a few globals such
// as the blank time. State a screen owns, such as keyboard mode, locks and LEDs, is recorded in
// the screen and reaches the hardware only while that screen is shown. Terminal numbers are one
// higher outside than the index used inside.
int (*sc_user_ioctl)(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);

namespace {

constexpr u_long CONS_IDLE = 0x4004630b, CONS_BLANKTIME = 0x80046304, CONS_SAVERMODE = 0x8004630c,
                 CONS_SAVERSTART = 0x8004630d, CONS_CURSORTYPE = 0x80046307, CONS_BELLTYPE = 0x80046308,
                 CONS_GETCURSORSHAPE = 0xc00c630e, CONS_SETCURSORSHAPE = 0x800c630f, CONS_GETVERS = 0x4004634a,
                 CONS_SCRSHOT = 0xc0146369, CONS_SETKBD = 0x2000636e, CONS_RELKBD = 0x2000636f,
                 CONS_GETTERM = 0xc0686370, CONS_SETTERM = 0x80686371, CONS_COLOR = 0x40046300;
constexpr u_long PIO_FONT8x8 = 0x88006340, GIO_FONT8x8 = 0x48006341, PIO_FONT8x14 = 0x8e006342,
                 GIO_FONT8x14 = 0x4e006343, PIO_FONT8x16 = 0x90006344, GIO_FONT8x16 = 0x50006345;
constexpr u_long GIO_SCRNMAP = 0x41006b02, PIO_SCRNMAP = 0x81006b03;
constexpr u_long KDMKTONE = 0x20004b08, KDENABIO = 0x20004b3c, KDDISABIO = 0x20004b3d,
                 KIOCSOUND = 0x20004b3f;
constexpr u_long VT_OPENQRY = 0x40047601, VT_SETMODE = 0x80087602, VT_GETMODE = 0x40087603,
                 VT_RELDISP = 0x20007604, VT_ACTIVATE = 0x20007605, VT_WAITACTIVE = 0x20007606,
                 VT_GETACTIVE = 0x40047607, VT_GETINDEX = 0x40047608, VT_LOCKSWITCH = 0x8004760a;

constexpr int kVersion = 0x200;
constexpr int kMaxBlankTime = 7 * 24 * 60 * 60;
constexpr int kIoPrivilege = 0x3000;  // the flags word's I/O privilege level 3
constexpr int kTermNameLen = 32, kTermDescLen = 64;

// Commands that are the keyboard's to answer.
constexpr u_long kKeyboardCommands[] = {
    0x40084b67, 0x40084b68, 0x40244b65, 0x80084b66, 0x80244b44, 0x80244b45,
    0x462a6b08, 0x862a6b09, 0x4a026b06, 0x8a026b07, 0xc0146b00, 0xc0146b01,
};

// The block is shared with user programs, so its size is pinned: five 32-bit fields, with the
// address kept to 32 bits whatever the size of a kernel pointer.
struct scrshot_t {
  int32_t x, y, xsize, ysize;
  uint32_t buf;  // user address of the cells
};
static_assert(sizeof(scrshot_t) == 20);

struct cshape_t {
  int32_t flags, base, height;
};
static_assert(sizeof(cshape_t) == 12);

struct term_info {
  int32_t ti_index;
  int32_t ti_flags;
  char ti_name[kTermNameLen];
  char ti_desc[kTermDescLen];
};
static_assert(sizeof(term_info) == 104);

// Asked only after the console's own table has no case for the command.
bool keyboard_command(u_long cmd) {
  for (u_long c : kKeyboardCommands)
    if (c == cmd) return true;
  return false;
}

bool in_text(const struct scr_stat *scp) { return !(scp->status & (SC_GRAPHICS_MODE | SC_PIXEL_MODE)); }

int arg_int(caddr_t data) { return *reinterpret_cast<int *>(data); }
void set_int(caddr_t data, int v) { *reinterpret_cast<int *>(data) = v; }

// The font buffer and flag of a font command's cell height.
struct font_slot {
  int height;
  int flag;
  // A member pointer, so that one static table serves the buffers of every unit.
  uint8_t *sc_softc::*buffer;
};
const font_slot *font_of(u_long cmd) {
  static const font_slot slots[] = {
      {8, FONT_8, &sc_softc::font_8}, {14, FONT_14, &sc_softc::font_14}, {16, FONT_16, &sc_softc::font_16}};
  switch (cmd) {
    case PIO_FONT8x8:
    case GIO_FONT8x8: return &slots[0];
    case PIO_FONT8x14:
    case GIO_FONT8x14: return &slots[1];
    case PIO_FONT8x16:
    case GIO_FONT8x16: return &slots[2];
    default: return nullptr;
  }
}

int font_ioctl(struct scr_stat *scp, u_long cmd, caddr_t data) {
  struct sc_softc *sc = scp->sc;
  // Null for anything but the six font commands, and not checked here; the caller's case labels
  // admit just those.
  const font_slot *f = font_of(cmd);
  if (!(sc->adp->va_flags & V_ADP_FONT)) return ENXIO;
  uint8_t *buf = sc->*(f->buffer);
  // 256 characters, one byte for each row of 8 pixels: 2048, 3584 or 4096 bytes.
  size_t size = static_cast<size_t>(f->height) * 256;
  if (cmd == PIO_FONT8x8 || cmd == PIO_FONT8x14 || cmd == PIO_FONT8x16) {
    memcpy(buf, data, size);
    sc->fonts_loaded |= f->flag;
    struct scr_stat *cur = sc->cur_scp;
    // The adapter gets the new font at once only if the shown screen is in text mode at this
    // height; otherwise it just waits in the buffer.
    if (in_text(cur) && cur->font_size == f->height) sc_load_font(cur, 0, f->height, 8, buf, 0, 256);
    return 0;
  }
  // The buffer holds nothing meaningful until a font was saved from the adapter or set by a
  // command.
  if (!(sc->fonts_loaded & f->flag)) return ENXIO;
  memcpy(data, buf, size);
  return 0;
}

// Rows counted up from the bottom screen row into the history, copied out
// top to bottom.
int screen_shot(struct scr_stat *scp, caddr_t data) {
  auto *ss = reinterpret_cast<scrshot_t *>(data);
  if (ss->x < 0 || ss->y < 0 || ss->xsize < 0 || ss->ysize < 0) return EINVAL;
  if (!in_text(scp)) return EOPNOTSUPP;
  int hist_rows = scp->history != nullptr ? scp->history->vtb_rows : 0;
  if (ss->x + ss->xsize > scp->xsize || ss->y + ss->ysize > scp->ysize + hist_rows) return EINVAL;
  size_t row_bytes = static_cast<size_t>(ss->xsize) * sizeof(uint16_t);
  uint32_t out = ss->buf;
  // Counts down because the highest row is copied out first. With y = 0 and ysize = 2 on a 25-row
  // screen, i = 1 takes screen row 23 and i = 0 takes row 24.
  for (int i = ss->ysize - 1; i >= 0; i--) {
    int up = ss->y + i;  // rows above the bottom screen row
    uint16_t *cells;
    if (up < scp->ysize) {
      cells = sc_vtb_pointer(&scp->vtb, (scp->ysize - 1 - up) * scp->xsize + ss->x);
    } else {
      // Just above the screen lies the newest history row: on 25 rows, up = 25 gives back = 1, the
      // row right before the tail.
      int back = up - scp->ysize + 1;  // rows back from the history's tail
      int at = sc_vtb_pos(scp->history, scp->history->vtb_tail, -back * scp->history->vtb_cols);
      cells = sc_vtb_pointer(scp->history, at + ss->x);
    }
    int error = copyout(cells, reinterpret_cast<void *>(static_cast<uintptr_t>(out)), row_bytes);
    // Rows already copied stay in the user's buffer when a later one fails.
    if (error != 0) return error;
    out += static_cast<uint32_t>(row_bytes);
  }
  return 0;
}

void console_available(struct sc_softc *sc, struct scr_stat *scp, int available) {
  if (sc->unit == sc_console_unit && scp == sc->cur_scp && sc_consptr != nullptr) cnavailable(sc_consptr, available);
}

int set_vt_mode(struct scr_stat *scp, caddr_t data, struct thread *td) {
  struct sc_softc *sc = scp->sc;
  auto *mode = reinterpret_cast<struct vt_mode *>(data);
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  // Only a live owner keeps others out. The pid is looked up and compared with the recorded
  // process, because the owner may have exited and its pid may belong to another process by now.
  if (scp->smode.mode == VT_PROCESS && scp->proc != nullptr && scp->proc != p) {
    struct proc *q = pfind(scp->pid);
    bool alive = q != nullptr && q == scp->proc;
    // pfind returns the process locked, so the lock is dropped before any return.
    if (q != nullptr) PROC_UNLOCK(q);
    if (alive) return EPERM;
  }
  if (mode->mode == VT_AUTO) {
    // Going back to automatic switching must not leave a switch hanging: a pending release is
    // granted, and failing that a pending acquisition is acknowledged, before the process is
    // forgotten.
    console_available(sc, scp, 1);
    int s;
    if (finish_vt_rel(scp, 1, &s) != 0) (void)finish_vt_acq(scp);
    sc_clear_vt_proc(scp);
    return 0;
  }
  auto valid = [](int sig) { return sig >= 1 && sig <= 31; };
  // All three signals are checked before anything is stored, so a refused request leaves the old
  // mode in force.
  if (!valid(mode->relsig) || !valid(mode->acqsig) || !valid(mode->frsig)) return EINVAL;
  if (p == nullptr) return EINVAL;
  scp->smode = *mode;
  scp->proc = p;
  scp->pid = p->p_pid;
  // Kernel output is kept off the shown console screen while a process controls it; returning to
  // VT_AUTO or closing the terminal allows it again.
  console_available(sc, scp, 0);
  return 0;
}

int release_display(struct scr_stat *scp, int answer, struct thread *td) {
  struct sc_softc *sc = scp->sc;
  // Only the shown screen under process control has a switch to answer for, and only the process
  // that took control may answer.
  if (scp != sc->cur_scp || scp->smode.mode != VT_PROCESS) return EINVAL;
  if (td == nullptr || scp->proc != td->td_proc) return EPERM;
  int s;
  switch (answer) {
    // VT_FALSE refuses to give up the screen, VT_TRUE lets the switch go on, and VT_ACKACQ
    // confirms that the process has taken the screen over.
    case VT_FALSE: return finish_vt_rel(scp, 0, &s);
    case VT_TRUE: return finish_vt_rel(scp, 1, &s);
    case VT_ACKACQ: return finish_vt_acq(scp);
    default: return EINVAL;
  }
}

int use_keyboard(struct sc_softc *sc, struct scr_stat *scp, int index) {
  struct kbd_rec *kbd = kbd_get_keyboard(index);
  if (kbd == nullptr) return EINVAL;
  if (kbd == sc->kbd) return 0;
  // The new keyboard is claimed before the old one is released, so a failure leaves the unit with
  // the keyboard it had.
  int newkbd = kbd_allocate(kbd->kb_name, kbd->kb_unit, sc, sckbdevent, sc);
  if (newkbd < 0) return EPERM;
  if (sc->kbd != nullptr) {
    (void)save_kbd_state(sc->cur_scp);
    (void)kbd_release(sc->kbd, sc);
  }
  sc->keyboard = newkbd;
  sc->kbd = kbd_get_keyboard(newkbd);
  struct scr_stat *cur = sc->cur_scp;
  (void)sc_kbd_ioctl(sc, KDSKBMODE, &cur->kbd_mode);
  (void)update_kbd_state(cur, cur->status, LOCK_MASK);
  (void)scp;
  return 0;
}

int release_keyboard(struct sc_softc *sc) {
  if (sc->kbd == nullptr) return 0;
  (void)save_kbd_state(sc->cur_scp);
  int error = kbd_release(sc->kbd, sc);
  if (error == 0) {
    sc->kbd = nullptr;
    sc->keyboard = -1;
  }
  return error;
}

int term_info_of(struct scr_stat *scp, caddr_t data) {
  auto *ti = reinterpret_cast<term_info *>(data);
  // Index 0 asks for the screen's own emulator, other values for an entry in the list of
  // emulators. If there is none, both strings come back empty along with EINVAL.
  struct sc_term_sw *sw = ti->ti_index == 0 ? scp->tsw : sc_term_match_by_number(ti->ti_index);
  ti->ti_flags = 0;
  if (sw == nullptr) {
    ti->ti_name[0] = '\0';
    ti->ti_desc[0] = '\0';
    return EINVAL;
  }
  strlcpy(ti->ti_name, sw->te_name, sizeof ti->ti_name);
  strlcpy(ti->ti_desc, sw->te_desc, sizeof ti->ti_desc);
  return 0;
}

int wait_active(struct sc_softc *sc, struct scr_stat *scp, int value) {
  // Value 3 means index 2, and 0 means the caller's own terminal.
  int vty = value == 0 ? scp->index : value - 1;
  if (vty < sc->first_vty || vty >= sc->first_vty + sc->vtys) return EINVAL;
  // Waking up does not prove that the terminal is shown, since another switch may have followed,
  // so the condition is tested again. There is no timeout, but a signal ends the wait with an
  // error.
  while (sc->cur_scp->index != vty) {
    int error = tsleep(sc_vty(sc, vty), PZERO | PCATCH, "waitvt", 0);
    if (error != 0) return error;
  }
  return 0;
}

// The console's own commands; -3 for any other.
int sc_own_ioctl(struct tty *tp, struct scr_stat *scp, u_long cmd, caddr_t data, struct thread *td) {
  struct sc_softc *sc = scp->sc;
  bool shown = scp == sc->cur_scp;
  switch (cmd) {
    case CONS_GETINFO: {
      auto *vi = reinterpret_cast<struct vid_info *>(data);
      // The caller fills in the size of its structure, and a different layout is turned away
      // before anything is written.
      if (vi->size != static_cast<int16_t>(sizeof(struct vid_info))) return EINVAL;
      vi->m_num = static_cast<int16_t>(scp->index);
      vi->font_size = static_cast<uint16_t>(scp->font_size);
      vi->mv_row = static_cast<uint16_t>(scp->ypos);
      vi->mv_col = static_cast<uint16_t>(scp->xpos);
      vi->mv_rsz = static_cast<uint16_t>(scp->ysize);
      vi->mv_csz = static_cast<uint16_t>(scp->xsize);
      vi->mv_hsz = static_cast<uint16_t>(scp->history != nullptr ? scp->history->vtb_rows : 0);
      vi->mv_grfc_fore = 0;
      vi->mv_grfc_back = 0;
      vi->mv_ovscan = static_cast<uint8_t>(scp->border);
      // The keyboard holds the current lock state for the shown screen; for a hidden one the
      // status word already has it.
      if (shown) (void)save_kbd_state(scp);
      vi->mk_keylock = static_cast<uint8_t>(scp->status & LOCK_MASK);
      return 0;
    }
    case CONS_GETVERS: set_int(data, kVersion); return 0;
    case CONS_COLOR: set_int(data, (sc->adp->va_flags & V_ADP_COLOR) ? 1 : 0); return 0;
    case CONS_IDLE:
      // An idle unit whose screen is in a graphics or pixel mode counts as idle only while that
      // screen runs a saver itself.
      set_int(data, (sc->flags & SC_SCRN_IDLE) && (in_text(scp) || (scp->status & SC_SAVER_RUNNING)) ? 1 : 0);
      return 0;
    case CONS_BLANKTIME: {
      int t = arg_int(data);
      if (t < 0 || t > kMaxBlankTime) return EINVAL;
      scrn_blank_time = t;
      // A time of 0 switches the saver off, and any other value up to a week switches it on.
      run_scrn_saver = t != 0;
      return 0;
    }
    case CONS_SAVERMODE:
      switch (arg_int(data)) {
        case 1: scp->status |= SC_SAVER_RUNNING; run_scrn_saver = 1; return 0;
        case -1: scp->status &= ~SC_SAVER_RUNNING; run_scrn_saver = 1; return 0;
        // Unlike -1, this clears the screen's flag without touching run_scrn_saver.
        case 0: scp->status &= ~SC_SAVER_RUNNING; return 0;
        default: return EINVAL;
      }
    case CONS_SAVERSTART:
      if (arg_int(data) != 0) {
        run_scrn_saver = 1;
        // Moving the last activity back by the blank time makes the wait look expired already, so
        // the saver need not wait for real idleness.
        sc->scrn_time_stamp -= scrn_blank_time;
      } else {
        run_scrn_saver = 0;
      }
      return 0;
    case CONS_CURSORTYPE: {
      int flags = arg_int(data) & (CONS_BLINK_CURSOR | CONS_CHAR_CURSOR | CONS_HIDDEN_CURSOR);
      // The caller gets back the flags that were really used, without the unknown bits.
      set_int(data, flags);
      sc_change_cursor_shape(scp, flags, -1, -1);
      return 0;
    }
    case CONS_BELLTYPE: {
      int v = arg_int(data);
      // Bit 0 selects the visual bell and bit 1 the quiet one; 0 clears both and brings back the
      // plain bell.
      sc->flags = (sc->flags & ~(SC_VISUAL_BELL | SC_QUIET_BELL)) | ((v & 1) ? SC_VISUAL_BELL : 0) |
                  ((v & 2) ? SC_QUIET_BELL : 0);
      return 0;
    }
    case CONS_GETCURSORSHAPE: {
      auto *cs = reinterpret_cast<cshape_t *>(data);
      // The sign of the incoming flags selects the source: negative asks for this screen's shape,
      // otherwise the unit's. It has to be read before the next line overwrites it.
      const struct sc_curs_attr *a = cs->flags >= 0 ? &sc->curs_attr : &scp->curs_attr;
      *cs = cshape_t{a->flags, a->base, a->height};
      return 0;
    }
    case CONS_SETCURSORSHAPE: {
      auto *cs = reinterpret_cast<cshape_t *>(data);
      sc_change_cursor_shape(scp, cs->flags, cs->base, cs->height);
      return 0;
    }
    case PIO_FONT8x8:
    case GIO_FONT8x8:
    case PIO_FONT8x14:
    case GIO_FONT8x14:
    case PIO_FONT8x16:
    case GIO_FONT8x16: return font_ioctl(scp, cmd, data);
    case CONS_SCRSHOT: return screen_shot(scp, data);
    case CONS_SETKBD: return use_keyboard(sc, scp, arg_int(data));
    case CONS_RELKBD: return release_keyboard(sc);
    case CONS_GETTERM: return term_info_of(scp, data);
    case CONS_SETTERM: {
      auto *ti = reinterpret_cast<term_info *>(data);
      // The name may fill all 32 bytes without a terminator, so one is forced before it is used as
      // a string.
      ti->ti_name[sizeof ti->ti_name - 1] = '\0';
      return sc_init_emulator(scp, ti->ti_name);
    }
    case GIO_SCRNMAP: memcpy(data, sc->scr_map, sizeof sc->scr_map); return 0;
    case PIO_SCRNMAP:
      memcpy(sc->scr_map, data, sizeof sc->scr_map);
      // If several codes map to the same one, the highest wins: with 65 and 97 both mapped to 65,
      // the reverse entry for 65 is 97. Reverse entries that no code maps to keep their former
      // value.
      for (int i = 0; i < 256; i++) sc->scr_rmap[sc->scr_map[i]] = static_cast<uint8_t>(i);
      return 0;
    case KDGKBMODE: set_int(data, scp->kbd_mode); return 0;
    case KDSKBMODE: {
      int mode = arg_int(data);
      if (mode != K_RAW && mode != K_XLATE && mode != K_CODE) return EINVAL;
      // Recorded even for a hidden screen, whose mode must not disturb the keyboard of the one
      // being shown.
      scp->kbd_mode = mode;
      return shown ? sc_kbd_ioctl(sc, KDSKBMODE, &mode) : 0;
    }
    case KDMKTONE: {
      int v = arg_int(data);
      if (v == 0) {
        sc_bell(scp, scp->bell_pitch, scp->bell_duration);
      } else {
        // The low 16 bits are the pitch and the high 16 the length in milliseconds, rounded up to
        // ticks. 0x00fa0320 means pitch 800 for 250 ms, which is 25 ticks at hz = 100; 5 ms still
        // gives one tick.
        int ms = (v >> 16) & 0xffff;
        sc_bell(scp, v & 0xffff, (ms * hz + 999) / 1000);
      }
      return 0;
    }
    case KDGKBSTATE:
      if (shown) (void)save_kbd_state(scp);
      set_int(data, scp->status & LOCK_MASK);
      return 0;
    case KDSKBSTATE: {
      int state = arg_int(data);
      // Bits outside the lock mask are refused, because the value goes into the same status word
      // that holds the screen's other flags.
      if (state & ~LOCK_MASK) return EINVAL;
      scp->status = (scp->status & ~LOCK_MASK) | state;
      return shown ? update_kbd_state(scp, scp->status, LOCK_MASK) : 0;
    }
    case KDGETLED: set_int(data, scp->status & LED_MASK); return 0;
    case KDSETLED: {
      int leds = arg_int(data);
      if (leds & ~LED_MASK) return EINVAL;
      scp->status = (scp->status & ~LED_MASK) | leds;
      return shown ? update_kbd_leds(scp, leds) : 0;
    }
    case KDSETRAD: {
      int v = arg_int(data);
      if (v & ~0x7f) return EINVAL;
      return sc_kbd_ioctl(sc, cmd, data);
    }
    case KDGKBTYPE: {
      int type = 0;
      // A unit whose keyboard gives no answer reports type 0 rather than an error.
      if (sc_kbd_ioctl(sc, KDGKBTYPE, &type) != 0) type = 0;
      set_int(data, type);
      return 0;
    }
    case KDENABIO: {
      if (td == nullptr) return EPERM;
      // Direct port access takes superuser rights as well as a securelevel of at most 1.
      int error = suser(td);
      if (error == 0) error = securelevel_gt(td->td_ucred, 1);
      if (error != 0) return error;
      // This changes the saved flags, so the privilege takes effect when the thread returns to
      // user mode, and for this thread only. Giving it up again needs no rights.
      if (td->td_frame != nullptr) td->td_frame->tf_eflags |= kIoPrivilege;
      return 0;
    }
    case KDDISABIO:
      if (td != nullptr && td->td_frame != nullptr) td->td_frame->tf_eflags &= ~kIoPrivilege;
      return 0;
    case KIOCSOUND:
      // A hidden screen stays silent but reports success, so its program need not care whether it
      // is shown.
      if (!shown) return 0;
      return sc_tone(arg_int(data));
    case VT_OPENQRY:
      for (int i = 0; i < sc->vtys; i++) {
        if (!sc_tty_open(sc->dev[i])) {
          // The first closed terminal, counted from 1: slot 2 of a unit whose first terminal is 0
          // is reported as 3.
          set_int(data, sc->first_vty + i + 1);
          return 0;
        }
      }
      return EINVAL;
    case VT_SETMODE: return set_vt_mode(scp, data, td);
    case VT_GETMODE: memcpy(data, &scp->smode, sizeof scp->smode); return 0;
    case VT_RELDISP: return release_display(scp, arg_int(data), td);
    case VT_ACTIVATE: {
      int v = arg_int(data);
      // The shown screen is cleaned up before the switch, whichever terminal issued the command.
      sc_clean_up(sc->cur_scp);
      return sc_switch_scr(sc, static_cast<u_int>(v == 0 ? scp->index : v - 1));
    }
    case VT_WAITACTIVE: return wait_active(sc, scp, arg_int(data));
    case VT_GETACTIVE: set_int(data, sc->cur_scp->index + 1); return 0;
    case VT_GETINDEX: set_int(data, scp->index + 1); return 0;
    case VT_LOCKSWITCH:
      if (arg_int(data) & 1)
        sc->flags |= SC_SCRN_VTYLOCK;
      else
        sc->flags &= ~SC_SCRN_VTYLOCK;
      return 0;
    // An explicit refusal ends the search here, so the command never reaches the terminal layer.
    case GIO_ATTR: return ENOTTY;
    default:
      if (keyboard_command(cmd)) return sc_kbd_ioctl(sc, cmd, data);
      (void)tp;
      return SC_IOCTL_NOT_HANDLED;
  }
}

}  // namespace

extern "C" int scioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td) {
  struct tty *tp = static_cast<struct tty *>(dev->si_tty);
  if (sc_user_ioctl != nullptr) {
    // The hook runs before the terminal's screen is even looked up, so it can take over any
    // command, also on a terminal without a screen.
    int error = (*sc_user_ioctl)(dev, cmd, data, flag, td);
    if (error != SC_IOCTL_NOT_HANDLED) return error;
  }
  auto *scp = tp != nullptr ? static_cast<struct scr_stat *>(tp->t_sc) : nullptr;
  // A terminal gets its screen when it is opened or when its device is made; without one, only the
  // terminal layer can answer.
  if (scp != nullptr) {
    int error = sc_vid_ioctl(tp, cmd, data, flag, td);
    if (error != SC_IOCTL_NOT_HANDLED) return error;
    error = sc_hist_ioctl(tp, cmd, data, flag, td);
    if (error != SC_IOCTL_NOT_HANDLED) return error;
    error = sc_mouse_ioctl(tp, cmd, data, flag, td);
    if (error != SC_IOCTL_NOT_HANDLED) return error;
    if (scp->tsw != nullptr) {
      // The emulator is asked before the console's own table and can therefore answer a command
      // that the table also lists.
      error = (*scp->tsw->te_ioctl)(scp, tp, cmd, data, flag, td);
      if (error != SC_IOCTL_NOT_HANDLED) return error;
    }
    error = sc_own_ioctl(tp, scp, cmd, data, td);
    if (error != SC_IOCTL_NOT_HANDLED) return error;
  }
  return ttyioctl(dev, cmd, data, flag, td);
}
