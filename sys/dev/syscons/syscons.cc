// The screen console's core: the periodic screen update and the idle
// state it keeps, the screen update itself, bells (sounded or blinked),
// cursor shapes, the clean-up before a mode change, output handed to the
// emulator, and the switch back to the console's terminal at shutdown.

#include "dev/syscons/syscons.h"

#include "dev/syscons/sctermvar.h"
#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "dev/fb/fbreg.h"
#include "sys/sysctl.h"

// Drives what the console shows: callers change cells, cursor or flags, and the periodic timer
// turns the marked range into renderer calls. The timer also tracks idleness and holds off drawing
// while a font load, write, blink, switch or video request is under way. The visual bell runs on
// its own callout and shares blink_in_progress with the timer. A terminal switch held back in
// delayed_next_scr is carried out after a blink ends or after output is written.
int enable_bell = 1;
// Zero means activity since the last timer run; keep_idle_state sets it to 1 once it has restarted
// the idle clock.
int run_scrn_saver;
int scrn_blank_time;  // seconds; 0: never idle

SYSCTL_NODE(_hw, OID_AUTO, syscons, CTLFLAG_RD, nullptr, "syscons");
SYSCTL_NODE(_hw_syscons, OID_AUTO, saver, CTLFLAG_RD, nullptr, "saver");
SYSCTL_INT(_hw_syscons_saver, OID_AUTO, keybonly, CTLFLAG_RW, &sc_saver_keyb_only, 0,
           "screen saver interrupted by input only");
SYSCTL_INT(_hw_syscons, OID_AUTO, bell, CTLFLAG_RW, &enable_bell, 0, "enable bell");

namespace {

// The cursor the screen shows for its shape: hidden is empty, a character
// cursor stays inside the cell, anything else fills the cell.
void update_cursor_image(struct scr_stat *scp) {
  struct sc_curs_attr *a = &scp->curs_attr;
  if (a->flags & CONS_HIDDEN_CURSOR) {
    a->base = 0;
    a->height = 0;
  } else if (a->flags & CONS_CHAR_CURSOR) {
    // The base is clamped first because the height limit depends on it. With a 16-line font, base
    // 14 and height 5 become base 14 and height 2.
    if (a->base > scp->font_size - 1) a->base = scp->font_size - 1;
    if (a->base < 0) a->base = 0;
    if (a->height > scp->font_size - a->base) a->height = scp->font_size - a->base;
  } else {
    a->base = 0;
    a->height = scp->font_size;
  }
}

void change_local_shape(struct scr_stat *scp, int flags, int base, int height) {
  // A reset returns to the shape last set for the whole unit, which sc_change_cursor_shape leaves
  // in base_curs_attr.
  if (flags & CONS_RESET_CURSOR) {
    scp->curs_attr = scp->base_curs_attr;
  } else {
    scp->curs_attr.flags = flags & ~static_cast<int>(CONS_LOCAL_CURSOR);
    // A negative base or height means keep the current value.
    if (base >= 0) scp->curs_attr.base = base;
    if (height >= 0) scp->curs_attr.height = height;
  }
  sc_set_cursor_image(scp);
}

}  // namespace

extern "C" void sc_change_cursor_shape(struct scr_stat *scp, int flags, int base, int height) {
  // CONS_LOCAL_CURSOR is the sign bit, so flags carrying it are negative as an int. Plain -1 is
  // kept apart: it means leave the unit's flags as they are.
  if (flags < -1) {
    change_local_shape(scp, flags, base, height);
    return;
  }
  struct sc_softc *sc = scp->sc;
  if (flags == -1) flags = sc->curs_attr.flags;
  if (flags & CONS_RESET_CURSOR) {
    sc->curs_attr = sc->dflt_curs_attr;
  } else {
    sc->curs_attr.flags = flags & ~static_cast<int>(CONS_LOCAL_CURSOR);
    if (base >= 0) sc->curs_attr.base = base;
    if (height >= 0) sc->curs_attr.height = height;
  }
  // A unit-wide change overwrites both the current and the base shape of each existing screen, so
  // earlier local shapes are lost.
  for (int i = 0; sc->dev != nullptr && i < sc->vtys; i++) {
    auto *s = sc->dev[i] != nullptr ? static_cast<struct scr_stat *>(sc->dev[i]->t_sc) : nullptr;
    if (s == nullptr) continue;
    s->base_curs_attr = sc->curs_attr;
    s->curs_attr = sc->curs_attr;
    sc_set_cursor_image(s);
  }
  // Before the terminal table exists the loop reaches no screen, so the one passed in is updated
  // directly.
  if (sc->dev == nullptr) {
    scp->base_curs_attr = sc->curs_attr;
    scp->curs_attr = sc->curs_attr;
    sc_set_cursor_image(scp);
  }
}

namespace {

// The last step only restores the screen, so 3 shows one reversed and one normal picture, and 3 +
// 2 for a bell from a screen not shown gives two of each.
constexpr int kBlinkSteps = 3, kBlinkStepsOther = 2;

bool in_graphics_or_unknown(const struct scr_stat *scp) { return scp->status & (SC_GRAPHICS_MODE | SC_UNKNOWN_MODE); }

int ticks_at_least_one(int t) { return t > 0 ? t : 1; }

// One step of the visual bell: the screen drawn reversed on odd steps;
// at the end it is drawn normally and what waited for the blink goes on.
void blink_screen(void *arg) {
  auto *scp = static_cast<struct scr_stat *>(arg);
  struct sc_softc *sc = scp->sc;
  // A switch to graphics mode in mid-blink also ends it here, without drawing, so the counter
  // cannot stay set and keep the timer from updating.
  if (in_graphics_or_unknown(scp) || sc->blink_in_progress <= 1) {
    sc->blink_in_progress = 0;
    if (!in_graphics_or_unknown(scp) && scp->rndr != nullptr)
      (*scp->rndr->draw)(scp, 0, scp->xsize * scp->ysize, 0);
    mark_all(scp);
    // The counter is already zero here, so restarted output and the delayed switch no longer see a
    // blink in progress.
    struct tty *tp = sc_vty(sc, scp->index);
    if (sc_tty_open(tp)) scstart(tp);
    // The field holds the terminal number plus one, so that 0 can mean none; 3 switches to
    // terminal 2.
    if (sc->delayed_next_scr) (void)sc_switch_scr(sc, static_cast<u_int>(sc->delayed_next_scr - 1));
    return;
  }
  if (scp->rndr != nullptr) (*scp->rndr->draw)(scp, 0, scp->xsize * scp->ysize, sc->blink_in_progress & 1);
  sc->blink_in_progress--;
  callout_reset(&sc->cblink, ticks_at_least_one(hz / 10), blink_screen, scp);
}

}  // namespace

// Five hundredths of a second in ticks, rounded up: hz 128 gives 739 / 100, which is 7.
extern "C" int sc_bell_duration(void) { return (5 * hz + 99) / 100; }

extern "C" void sc_bell(struct scr_stat *scp, int pitch, int duration) {
  struct sc_softc *sc = scp->sc;
  if (cold || shutdown_in_progress || !enable_bell) return;
  if (scp != sc->cur_scp && (sc->flags & SC_QUIET_BELL)) return;
  if (sc->flags & SC_VISUAL_BELL) {
    // A bell during a blink is dropped; restarting would reset the counter under a callout already
    // pending.
    if (sc->blink_in_progress) return;
    sc->blink_in_progress = kBlinkSteps;
    if (scp != sc->cur_scp) sc->blink_in_progress += kBlinkStepsOther;
    // The shown screen blinks even when another one rang, since only it is visible.
    blink_screen(sc->cur_scp);
    return;
  }
  // Zero pitch or duration silences only the sounded bell, as the visual one has returned above. A
  // terminal that is not shown passes double the pitch value, which tells its bell apart.
  if (pitch == 0 || duration == 0) return;
  (void)sysbeep(scp != sc->cur_scp ? pitch * 2 : pitch, duration);
}

extern "C" void sc_clean_up(struct scr_stat *scp) {
  if (scp->sc->flags & SC_SCRN_BLANKED) sc_touch_scrn_saver();
  // While this flag is set, scrn_update will not draw the pointer again.
  scp->status |= SC_MOUSE_HIDDEN;
  sc_remove_mouse_image(scp);
  sc_remove_cutmarking(scp);
}

extern "C" void sc_set_cursor_image(struct scr_stat *scp) {
  update_cursor_image(scp);
  // The shape is stored for any screen, but the renderer hears of it only for the shown one.
  if (scp == scp->sc->cur_scp && scp->rndr != nullptr)
    (*scp->rndr->set_cursor)(scp, scp->curs_attr.base, scp->curs_attr.height,
                             scp->curs_attr.flags & CONS_BLINK_CURSOR);
}

extern "C" void sc_move_cursor(struct scr_stat *scp, int x, int y) {
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x >= scp->xsize) x = scp->xsize - 1;
  if (y >= scp->ysize) y = scp->ysize - 1;
  scp->xpos = x;
  scp->ypos = y;
  // Cells are numbered row by row: on 80 columns, x 5 and y 2 give 165.
  scp->cursor_pos = y * scp->xsize + x;
}

extern "C" void sc_clear_screen(struct scr_stat *scp) {
  (*scp->tsw->te_clear)(scp);
  // With both positions equal, the next update does not try to erase a cursor from a cell that was
  // just cleared.
  scp->cursor_oldpos = scp->cursor_pos;
  sc_remove_cutmarking(scp);
}

extern "C" void sc_puts(struct scr_stat *scp, const u_char *buf, int len) {
  (*scp->tsw->te_puts)(scp, buf, len);
  struct sc_softc *sc = scp->sc;
  if (sc->delayed_next_scr) (void)sc_switch_scr(sc, static_cast<u_int>(sc->delayed_next_scr - 1));
}

extern "C" void sc_draw_cursor_image(struct scr_stat *scp) {
  (*scp->rndr->draw_cursor)(scp, scp->cursor_pos, scp->curs_attr.flags & CONS_BLINK_CURSOR, 1,
                            sc_inside_cutmark(scp, scp->cursor_pos));
  // Remembers where the image is, since sc_remove_cursor_image erases at cursor_oldpos, not at
  // cursor_pos.
  scp->cursor_oldpos = scp->cursor_pos;
}

extern "C" void sc_remove_cursor_image(struct scr_stat *scp) {
  (*scp->rndr->draw_cursor)(scp, scp->cursor_oldpos, scp->curs_attr.flags & CONS_BLINK_CURSOR, 0,
                            sc_inside_cutmark(scp, scp->cursor_oldpos));
}

namespace {

// Both ends are inclusive and an inverted range draws nothing, so callers can pass clipped ranges
// without testing them.
void draw_range(struct scr_stat *scp, int from, int to, int flip) {
  if (from <= to) (*scp->rndr->draw)(scp, from, to - from + 1, flip);
}

}  // namespace

namespace {

bool overlaps(int from, int to, int s, int e) { return from <= e && s <= to; }

// The drawn pointer goes when it is to be hidden or has moved, or when
// what is redrawn now covers its cells.
void remove_pointer_if_touched(struct scr_stat *scp) {
  if (!(scp->status & SC_MOUSE_VISIBLE)) return;
  // The span runs from the pointer's cell to the one diagonally below it. On 80 columns, position
  // 100 gives 100 to 181, which includes 180 and 181 on the next row.
  int s = scp->mouse_oldpos, e = scp->mouse_oldpos + scp->xsize + 1;
  bool cursor_moves = (scp->status & SC_CURSOR_ENABLED) && scp->cursor_pos != scp->cursor_oldpos;
  if ((scp->status & (SC_MOUSE_MOVED | SC_MOUSE_HIDDEN)) || overlaps(scp->start, scp->end, s, e) ||
      (cursor_moves && (overlaps(scp->cursor_pos, scp->cursor_pos, s, e) ||
                        overlaps(scp->cursor_oldpos, scp->cursor_oldpos, s, e)))) {
    sc_remove_mouse_image(scp);
  }
}

}  // namespace

extern "C" void scrn_update(struct scr_stat *scp, int show_cursor) {
  // The pointer must go before any cell is drawn, while the old positions and dirty range still
  // describe the screen.
  remove_pointer_if_touched(scp);
  int size = scp->xsize * scp->ysize;
  if (scp->end >= size) {
    printf("scrn_update(): scp->end %d > size_of_screen!!\n", scp->end);
    scp->end = size - 1;
  }
  if (scp->start < 0) {
    printf("scrn_update(): scp->start %d < 0\n", scp->start);
    scp->start = 0;
  }

  if (scp->start <= scp->end) {
    if (scp->mouse_cut_end >= 0) {
      int s = scp->mouse_cut_start <= scp->mouse_cut_end ? scp->mouse_cut_start : scp->mouse_cut_end;
      // A cut dragged backwards leaves out the cell it started in: start 20 and end 10 give cells
      // 10 to 19, while start 10 and end 20 include both ends.
      int e = scp->mouse_cut_start <= scp->mouse_cut_end ? scp->mouse_cut_end : scp->mouse_cut_start - 1;
      // The dirty range is split around the cut. Dirty 0 to 99 with cut 30 to 49 draws 0 to 29
      // plain, 30 to 49 reversed and 50 to 99 plain.
      draw_range(scp, scp->start, imin(scp->end, s - 1), 0);
      draw_range(scp, imax(scp->start, s), imin(scp->end, e), 1);
      draw_range(scp, imax(scp->start, e + 1), scp->end, 0);
    } else {
      draw_range(scp, scp->start, scp->end, 0);
    }
  }

  // The cursor follows the cells, because drawing a cell wipes the cursor image in it.
  if (show_cursor && (scp->status & SC_CURSOR_ENABLED)) {
    auto redrawn = [scp](int at) { return scp->start <= at && at <= scp->end; };
    if (scp->cursor_pos != scp->cursor_oldpos) {
      // A redrawn old cell has already lost its cursor. Otherwise it is erased first, because
      // drawing the new image overwrites cursor_oldpos.
      if (!redrawn(scp->cursor_oldpos)) sc_remove_cursor_image(scp);
      sc_draw_cursor_image(scp);
    } else if (redrawn(scp->cursor_pos)) {
      sc_draw_cursor_image(scp);
    } else if (scp->curs_attr.flags & CONS_BLINK_CURSOR) {
      (*scp->rndr->blink_cursor)(scp, scp->cursor_pos, sc_inside_cutmark(scp, scp->cursor_pos));
    }
  }
  if ((scp->sc->flags & SC_MOUSE_ENABLED) && !(scp->status & (SC_MOUSE_VISIBLE | SC_MOUSE_HIDDEN))) {
    scp->status &= ~SC_MOUSE_MOVED;
    sc_draw_mouse_image(scp);
  }

  // Leaves the range empty in a form mark_for_update can widen: marking cell 165 next sets both
  // start and end to 165.
  scp->start = size;
  scp->end = -1;
}

extern "C" void sc_touch_scrn_saver(void) { run_scrn_saver = 0; }

namespace {

struct sc_softc *timer_unit(void *arg) {
  // Without an argument the timer serves the console's unit, if there is one; rerun then passes
  // the unit explicitly.
  if (arg != nullptr) return static_cast<struct sc_softc *>(arg);
  return sc_console != nullptr ? sc_console->sc : nullptr;
}

// The callout fires once, so each timer run must arm the next one. At least one tick is used even
// when hz / 25 comes to 0.
void rerun(struct sc_softc *sc, int t) { callout_reset(&sc->ctimeout, ticks_at_least_one(t), scrn_timer, sc); }

// The idle flag follows the time since the last activity; activity
// re-arms the saver.
void keep_idle_state(struct sc_softc *sc) {
  if (run_scrn_saver) {
    if (time_uptime > sc->scrn_time_stamp + scrn_blank_time)
      sc->flags |= SC_SCRN_IDLE;
    else
      sc->flags &= ~SC_SCRN_IDLE;
    return;
  }
  // Activity is noticed only at a timer run, so the idle time counts from that run.
  sc->scrn_time_stamp = time_uptime;
  sc->flags &= ~SC_SCRN_IDLE;
  if (scrn_blank_time > 0) run_scrn_saver = 1;
}

}  // namespace

extern "C" void scrn_timer(void *arg) {
  struct sc_softc *sc = timer_unit(arg);
  // Returning without rerun ends the chain of timer runs; the timer must then be started anew.
  if (sc == nullptr || !(sc->flags & SC_INIT_DONE) || sc->cur_scp == nullptr) return;
  if (sc->font_loading_in_progress || sc->write_in_progress) {
    rerun(sc, hz / 10);
    return;
  }
  sc_retry_keyboard(sc);
  // Clearing the flag at each run keeps the screen from turning idle in the debugger, after a
  // panic or during shutdown.
  if (debugger > 0 || panicstr != nullptr || shutdown_in_progress) sc_touch_scrn_saver();
  keep_idle_state(sc);
  // Tested after the idle state, so that keeps up to date while only the drawing waits. An update
  // during a blink would draw over the reversed screen.
  if (sc->blink_in_progress || sc->switch_in_progress || sc->videoio_in_progress) {
    rerun(sc, hz / 10);
    return;
  }
  struct scr_stat *scp = sc->cur_scp;
  if (!in_graphics_or_unknown(scp) && !(sc->flags & SC_SCRN_BLANKED)) scrn_update(scp, 1);
  rerun(sc, hz / 25);
}

// The shutdown messages show on the console's terminal.
extern "C" void scshutdown(void *arg, int howto) {
  (void)arg, (void)howto;
  sc_touch_scrn_saver();
  if (!cold && sc_console != nullptr) {
    struct sc_softc *sc = sc_console->sc;
    // Only two terminals in automatic mode are switched, as one under process control would need
    // its process to answer.
    if (sc->cur_scp != nullptr && sc->cur_scp->smode.mode == VT_AUTO && sc_console->smode.mode == VT_AUTO)
      (void)sc_switch_scr(sc, static_cast<u_int>(sc_console->index));
  }
  // Set after the switch; from here sc_bell is silent and each timer run counts as activity.
  shutdown_in_progress = 1;
}

// Hands text to the shown terminal as if typed, through the reverse of the
// output map.
extern "C" void sc_paste(struct scr_stat *scp, const u_char *p, int count) {
  struct sc_softc *sc = scp->sc;
  if (sc->cur_scp == nullptr) return;
  // The text goes to the unit's shown terminal, which need not be scp; if that terminal is not
  // open, the text is dropped.
  struct tty *tp = sc_vty(sc, sc->cur_scp->index);
  if (!sc_tty_open(tp)) return;
  for (int i = 0; i < count; i++) ttyld_rint(tp, sc->scr_rmap[p[i]]);
}
