// Switching the shown terminal of a unit. A terminal in automatic mode
// gives up the screen at once; one controlled by a process is asked with
// its release signal and switches only when the process agrees, is found
// dead or lets the repeated requests run out; the terminal switched to is
// told with its acquisition signal and acknowledges.

#include "dev/syscons/syscons.h"

#include "dev/fb/fbreg.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

// Repeated requests of a stuck process-controlled switch: the second
// signals again, the fourth gives up.
constexpr int kResignalRepeat = 2;
constexpr int kGiveUpRepeat = 4;

bool in_graphics_or_unknown(const struct scr_stat *scp) { return scp->status & (SC_GRAPHICS_MODE | SC_UNKNOWN_MODE); }
bool in_text(const struct scr_stat *scp) { return !(scp->status & (SC_GRAPHICS_MODE | SC_PIXEL_MODE)); }

void refuse_bell(struct sc_softc *sc) { sc_bell(sc->cur_scp, bios_value.bell_pitch, sc_bell_duration()); }

bool console_unit(const struct sc_softc *sc) { return sc->unit == sc_console_unit && sc_consptr != nullptr; }

// Whether the process controlling the screen still lives; a dead one is
// forgotten and its screen returns to automatic mode.
bool vt_proc_alive(struct scr_stat *scp) {
  if (scp->proc != nullptr) {
    struct proc *p = pfind(scp->pid);
    bool same = p != nullptr && p == scp->proc;
    if (p != nullptr) PROC_UNLOCK(p);
    if (same) return true;
  }
  sc_clear_vt_proc(scp);
  return false;
}

void signal_vt_proc(struct scr_stat *scp, int sig) {
  PROC_LOCK(scp->proc);
  psignal(scp->proc, sig);
  PROC_UNLOCK(scp->proc);
}

void wake_waiters(struct sc_softc *sc, struct scr_stat *scp) {
  if (debugger == 0) wakeup(sc_vty(sc, scp->index));
}

// The new screen takes the adapter, the keyboard's mode and lock state.
void exchange_scr(struct sc_softc *sc) {
  struct scr_stat *old = sc->old_scp, *scp = sc->new_scp;
  if (in_text(old)) sc_remove_cursor_image(old);
  if (old->kbd_mode == K_XLATE) (void)save_kbd_state(old);

  sc->cur_scp = scp;
  if (old->mode != scp->mode || (old->status & SC_UNKNOWN_MODE))
    (void)set_mode(scp);
  else
    sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize, reinterpret_cast<void *>(sc->adp->va_window), 0);
  scp->status |= SC_MOUSE_HIDDEN;
  if (in_text(scp)) {
    sc_move_cursor(scp, scp->xpos, scp->ypos);
    sc_set_cursor_image(scp);
  }
  if (in_graphics_or_unknown(old)) (void)(*vidsw[sc->adp->va_index]->load_palette)(sc->adp, sc->palette);
  sc_set_border(scp, scp->border);
  if (old->kbd_mode != scp->kbd_mode) (void)sc_kbd_ioctl(sc, KDSKBMODE, &scp->kbd_mode);
  (void)update_kbd_state(scp, scp->status, LOCK_MASK);
  mark_all(scp);
}

// The old screen has let go: the screens change, and a process-controlled
// new screen is told it has the screen.
void complete_switch(struct sc_softc *sc) {
  exchange_scr(sc);
  struct scr_stat *scp = sc->new_scp;
  wake_waiters(sc, scp);
  if (scp->smode.mode == VT_PROCESS && vt_proc_alive(scp)) {
    scp->status |= SC_SWITCH_WAIT_ACQ;
    signal_vt_proc(scp, scp->smode.acqsig);
    if (console_unit(sc)) cnavailable(sc_consptr, 0);
    return;
  }
  sc->switch_in_progress = 0;
  if (console_unit(sc)) cnavailable(sc_consptr, 1);
}

// A request that comes while a process-controlled switch waits for its
// process; EINVAL when that request itself ends the switch.
int repeat_pending_switch(struct sc_softc *sc) {
  struct scr_stat *cur = sc->cur_scp;
  int s;
  if (!vt_proc_alive(cur)) {
    if (cur->status & SC_SWITCH_WAIT_REL) {
      (void)finish_vt_rel(cur, 1, &s);
      return EINVAL;
    }
    if (cur->status & SC_SWITCH_WAIT_ACQ) (void)finish_vt_acq(cur);
    return 0;
  }
  int repeat = ++sc->switch_in_progress - 1;
  bool releasing = cur->status & SC_SWITCH_WAIT_REL;
  if (repeat == kResignalRepeat) {
    signal_vt_proc(cur, releasing ? cur->smode.relsig : cur->smode.acqsig);
  } else if (repeat >= kGiveUpRepeat) {
    if (releasing) {
      (void)finish_vt_rel(cur, 0, &s);
      return EINVAL;
    }
    if (cur->status & SC_SWITCH_WAIT_ACQ) (void)finish_vt_acq(cur);
  }
  return 0;
}

}  // namespace

extern "C" struct tty *sc_vty(struct sc_softc *sc, int vty) {
  if (sc->dev == nullptr || vty < sc->first_vty || vty >= sc->first_vty + sc->vtys) return nullptr;
  return sc->dev[vty - sc->first_vty];
}

extern "C" bool sc_tty_open(struct tty *tp) { return tp != nullptr && (tp->t_state & TS_ISOPEN); }

extern "C" void sc_clear_vt_proc(struct scr_stat *scp) {
  scp->smode.mode = VT_AUTO;
  scp->proc = nullptr;
  scp->pid = 0;
}

extern "C" int sc_switch_scr(struct sc_softc *sc, u_int next_scr) {
  if (sc->cur_scp == nullptr) return 0;
  if (sc->flags & SC_SCRN_VTYLOCK) {
    refuse_bell(sc);
    return EPERM;
  }
  if ((sc->flags & SC_SCRN_BLANKED) || sc->write_in_progress || sc->videoio_in_progress || sc->blink_in_progress) {
    sc->delayed_next_scr = static_cast<int>(next_scr) + 1;
    return 0;
  }
  if (sc->switch_in_progress && sc->cur_scp->smode.mode == VT_PROCESS) {
    int error = repeat_pending_switch(sc);
    if (error != 0) return error;
  }

  int next = static_cast<int>(next_scr);
  struct scr_stat *cur = sc->cur_scp;
  if (next < sc->first_vty || next >= sc->first_vty + sc->vtys || sc->switch_in_progress) {
    refuse_bell(sc);
    return EINVAL;
  }
  // A terminal in a mode the console did not set cannot be redrawn later.
  if (cur->index != next && sc_tty_open(sc_vty(sc, cur->index)) && cur->smode.mode == VT_AUTO &&
      in_graphics_or_unknown(cur)) {
    refuse_bell(sc);
    return EINVAL;
  }
  struct tty *tp = sc_vty(sc, next);
  if (sc_console == nullptr || next != sc_console->index) {
    if (!sc_tty_open(tp)) {
      refuse_bell(sc);
      return EINVAL;
    }
    auto *target = static_cast<struct scr_stat *>(tp->t_sc);
    if (debugger > 0 && target != nullptr && target->smode.mode == VT_PROCESS) return EINVAL;
  }
  auto *target = tp != nullptr ? static_cast<struct scr_stat *>(tp->t_sc) : nullptr;
  if (target == nullptr) {
    refuse_bell(sc);
    return EINVAL;
  }

  sc->switch_in_progress = 1;
  sc->delayed_next_scr = 0;
  sc->old_scp = cur;
  sc->new_scp = target;
  if (target == cur) {
    sc->switch_in_progress = 0;
    wake_waiters(sc, target);
    return 0;
  }

  (void)vt_proc_alive(target);
  if (cur->smode.mode == VT_PROCESS && vt_proc_alive(cur)) {
    cur->status |= SC_SWITCH_WAIT_REL;
    signal_vt_proc(cur, cur->smode.relsig);
    return 0;
  }
  complete_switch(sc);
  return 0;
}

extern "C" int finish_vt_rel(struct scr_stat *scp, int release, int *s) {
  struct sc_softc *sc = scp->sc;
  if (scp != sc->old_scp || !(scp->status & SC_SWITCH_WAIT_REL)) return EINVAL;
  scp->status &= ~SC_SWITCH_WAIT_REL;
  if (release)
    complete_switch(sc);
  else
    sc->switch_in_progress = 0;
  (void)s;
  return 0;
}

extern "C" int finish_vt_acq(struct scr_stat *scp) {
  struct sc_softc *sc = scp->sc;
  if (scp != sc->new_scp || !(scp->status & SC_SWITCH_WAIT_ACQ)) return EINVAL;
  scp->status &= ~SC_SWITCH_WAIT_ACQ;
  sc->switch_in_progress = 0;
  return 0;
}
