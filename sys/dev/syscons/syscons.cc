// interim: the screen timer, the keyboard, screen switching and the
// console's own ioctls are not here; a screen switch completes at once.
// What is here are the screen operations the terminal emulator calls.

#include "dev/syscons/syscons.h"

#include "dev/syscons/sctermvar.h"
#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "dev/fb/fbreg.h"


extern "C" int sc_switch_scr(struct sc_softc *sc, u_int next_scr) {
  sc->switch_in_progress = 0;
  return 0;
}

namespace {

// The cursor the screen shows for its shape: hidden is empty, a character
// cursor stays inside the cell, anything else fills the cell.
void update_cursor_image(struct scr_stat *scp) {
  struct sc_curs_attr *a = &scp->curs_attr;
  if (a->flags & CONS_HIDDEN_CURSOR) {
    a->base = 0;
    a->height = 0;
  } else if (a->flags & CONS_CHAR_CURSOR) {
    if (a->base > scp->font_size - 1) a->base = scp->font_size - 1;
    if (a->base < 0) a->base = 0;
    if (a->height > scp->font_size - a->base) a->height = scp->font_size - a->base;
  } else {
    a->base = 0;
    a->height = scp->font_size;
  }
}

void change_local_shape(struct scr_stat *scp, int flags, int base, int height) {
  if (flags & CONS_RESET_CURSOR) {
    scp->curs_attr = scp->base_curs_attr;
  } else {
    scp->curs_attr.flags = flags & ~static_cast<int>(CONS_LOCAL_CURSOR);
    if (base >= 0) scp->curs_attr.base = base;
    if (height >= 0) scp->curs_attr.height = height;
  }
  sc_set_cursor_image(scp);
}

}  // namespace

extern "C" void sc_change_cursor_shape(struct scr_stat *scp, int flags, int base, int height) {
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
  for (int i = 0; sc->dev != nullptr && i < sc->vtys; i++) {
    auto *s = sc->dev[i] != nullptr ? static_cast<struct scr_stat *>(sc->dev[i]->t_sc) : nullptr;
    if (s == nullptr) continue;
    s->base_curs_attr = sc->curs_attr;
    s->curs_attr = sc->curs_attr;
    sc_set_cursor_image(s);
  }
  if (sc->dev == nullptr) {
    scp->base_curs_attr = sc->curs_attr;
    scp->curs_attr = sc->curs_attr;
    sc_set_cursor_image(scp);
  }
}

// interim: no visual bell; the audible bell honours the quiet flag and the
// doubled pitch of a screen that is not shown.
extern "C" void sc_bell(struct scr_stat *scp, int pitch, int duration) {
  struct sc_softc *sc = scp->sc;
  if (cold) return;
  if ((sc->flags & 0x2) && scp != sc->cur_scp) return;
  if (pitch == 0 || duration == 0) return;
  (void)sysbeep(scp != sc->cur_scp ? pitch * 2 : pitch, duration);
}

// interim: the pointer image is not removed (the pointer is not built);
// a blanked unit's activity is not counted (no screen timer yet).
extern "C" void sc_clean_up(struct scr_stat *scp) {
  scp->status |= SC_MOUSE_HIDDEN;
  sc_remove_cutmarking(scp);
}

extern "C" void sc_set_cursor_image(struct scr_stat *scp) {
  update_cursor_image(scp);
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
  scp->cursor_pos = y * scp->xsize + x;
}

extern "C" void sc_clear_screen(struct scr_stat *scp) {
  (*scp->tsw->te_clear)(scp);
  scp->cursor_oldpos = scp->cursor_pos;
  sc_remove_cutmarking(scp);
}

// interim: a delayed terminal switch is not carried out (switching is not
// built).
extern "C" void sc_puts(struct scr_stat *scp, const u_char *buf, int len) {
  (*scp->tsw->te_puts)(scp, buf, len);
}

extern "C" void sc_draw_cursor_image(struct scr_stat *scp) {
  (*scp->rndr->draw_cursor)(scp, scp->cursor_pos, scp->curs_attr.flags & CONS_BLINK_CURSOR, 1,
                            sc_inside_cutmark(scp, scp->cursor_pos));
  scp->cursor_oldpos = scp->cursor_pos;
}

extern "C" void sc_remove_cursor_image(struct scr_stat *scp) {
  (*scp->rndr->draw_cursor)(scp, scp->cursor_oldpos, scp->curs_attr.flags & CONS_BLINK_CURSOR, 0,
                            sc_inside_cutmark(scp, scp->cursor_oldpos));
}

namespace {

void draw_range(struct scr_stat *scp, int from, int to, int flip) {
  if (from <= to) (*scp->rndr->draw)(scp, from, to - from + 1, flip);
}

}  // namespace

// interim: the mouse pointer is neither removed nor drawn (the pointer is
// not built).
extern "C" void scrn_update(struct scr_stat *scp, int show_cursor) {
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
      int e = scp->mouse_cut_start <= scp->mouse_cut_end ? scp->mouse_cut_end : scp->mouse_cut_start - 1;
      draw_range(scp, scp->start, imin(scp->end, s - 1), 0);
      draw_range(scp, imax(scp->start, s), imin(scp->end, e), 1);
      draw_range(scp, imax(scp->start, e + 1), scp->end, 0);
    } else {
      draw_range(scp, scp->start, scp->end, 0);
    }
  }

  if (show_cursor && (scp->status & SC_CURSOR_ENABLED)) {
    auto redrawn = [scp](int at) { return scp->start <= at && at <= scp->end; };
    if (scp->cursor_pos != scp->cursor_oldpos) {
      if (!redrawn(scp->cursor_oldpos)) sc_remove_cursor_image(scp);
      sc_draw_cursor_image(scp);
    } else if (redrawn(scp->cursor_pos)) {
      sc_draw_cursor_image(scp);
    } else if (scp->curs_attr.flags & CONS_BLINK_CURSOR) {
      (*scp->rndr->blink_cursor)(scp, scp->cursor_pos, sc_inside_cutmark(scp, scp->cursor_pos));
    }
  }

  scp->start = size;
  scp->end = -1;
}

int run_scrn_saver;

// interim: the screen saver's timer is not built; activity only disarms it.
extern "C" void sc_touch_scrn_saver(void) { run_scrn_saver = 0; }

// Hands text to the shown terminal as if typed, through the reverse of the
// output map.
extern "C" void sc_paste(struct scr_stat *scp, const u_char *p, int count) {
  struct sc_softc *sc = scp->sc;
  if (sc->dev == nullptr || sc->cur_scp == nullptr) return;
  struct tty *tp = sc->dev[sc->cur_scp->index - sc->first_vty];
  if (tp == nullptr || !(tp->t_state & TS_ISOPEN)) return;
  for (int i = 0; i < count; i++) ttyld_rint(tp, sc->scr_rmap[p[i]]);
}
