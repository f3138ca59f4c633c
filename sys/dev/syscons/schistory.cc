// The scroll-back history of the screen console: a ring of rows per
// screen, the pool its longer histories draw their extra rows from, and
// browsing back through it.

#include "dev/syscons/syscons.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/tty.h"


namespace {

// Keeps the rows of each screen's history in a ring and copies windows of that ring back onto the
// screen. In a ring, vtb_tail is both where the next row goes and where the oldest one lies;
// history_pos marks the end of the browsed window and equals the tail when nothing is scrolled
// back. Browsing counts on sc_hist_save having appended the live screen first, and sc_hist_restore
// takes it out again. Rows beyond a screen's allowance are charged to one shared count when a ring
// is allocated and credited back when it is freed.
constexpr int kHistorySize = 600;  // rows every screen may have


// Rows a history of `rows` holds beyond what a screen of `ysize` rows may
// have without drawing on the pool.
int extra_rows(int rows, int ysize) {
  // For a screen of 25 rows, a ring of 1000 rows owes 1000 - 600 = 400 to the pool and one of 500
  // rows owes none.
  int d = rows - imax(kHistorySize, ysize);
  return d > 0 ? d : 0;
}

void free_ring(struct sc_vtb_t *h) {
  sc_vtb_destroy(h);
  free(h, M_SYSCONS);
}

// Carries the newest rows of the old ring into the new one, oldest first;
// each row keeps what fits of its width, the rest stays blank.
void copy_rows(struct sc_vtb_t *from, struct sc_vtb_t *to) {
  int rows = imin(from->vtb_rows, to->vtb_rows);
  int width = imin(from->vtb_cols, to->vtb_cols);
  // If the whole old ring fits, this steps back one full lap and lands on the tail again, which is
  // its oldest row.
  int pos = sc_vtb_pos(from, from->vtb_tail, -rows * from->vtb_cols);
  for (int i = 0; i < rows; i++) {
    sc_vtb_copy(from, pos, to, to->vtb_tail, width);
    to->vtb_tail = sc_vtb_pos(to, to->vtb_tail, to->vtb_cols);
    pos = sc_vtb_pos(from, pos, from->vtb_cols);
  }
}

void history_to_screen(struct scr_stat *scp) {
  int pos = scp->history_pos;
  for (int i = 1; i <= scp->ysize; i++) {
    // The step comes before the copy because history_pos lies just past the window. With 25 rows,
    // i = 1 fills screen row 24 and i = 25 fills row 0.
    pos = sc_vtb_pos(scp->history, pos, -scp->xsize);
    sc_vtb_copy(scp->history, pos, &scp->vtb, scp->xsize * (scp->ysize - i), scp->xsize);
  }
  mark_all(scp);
}

int screen_cells(const struct scr_stat *scp) { return scp->xsize * scp->ysize; }

}  // namespace

// Rows still free in the pool. Each charge needs a matching credit, computed with the screen
// height the ring was charged under.
int extra_history_size = 6400;

extern "C" int sc_alloc_history_buffer(struct scr_stat *scp, int lines, int prev_ysize, int wait) {
  if (lines <= 0) lines = kHistorySize;
  if (lines < scp->ysize) lines = scp->ysize;
  int min_lines = imax(kHistorySize, scp->ysize);

  struct sc_vtb_t *prev = scp->history;
  // The old ring's share counts as free, since it is given back below. Growing from 1000 to 1400
  // rows needs 800, which passes when the pool has 400 left besides the old 400.
  int delta = prev != nullptr ? extra_rows(prev->vtb_rows, prev_ysize) : 0;
  // The refusal comes before any field changes, so the screen keeps its old history.
  if (lines > min_lines && lines - min_lines > extra_history_size + delta) return EINVAL;

  scp->history = nullptr;
  auto *history = static_cast<struct sc_vtb_t *>(
      malloc(sizeof(struct sc_vtb_t), M_SYSCONS, (wait ? M_WAITOK : M_NOWAIT) | M_ZERO));
  if (history != nullptr) {
    sc_vtb_init(history, VTB_RINGBUFFER, scp->xsize, lines, nullptr, wait);
    // The initialisation returns no result; a ring that got no cells shows only by the missing
    // flag.
    if (!(history->vtb_flags & VTB_VALID)) {
      free_ring(history);
      history = nullptr;
    }
  }
  if (history != nullptr) {
    extra_history_size -= lines - min_lines > 0 ? lines - min_lines : 0;
    sc_vtb_clear(history, scp->sc->scr_map[0x20], 0x0700);
    if (prev != nullptr) copy_rows(prev, history);
  }
  // The old ring goes only after its rows were copied. It goes also when no new one could be had,
  // and the screen then has no history although the result is 0.
  if (prev != nullptr) {
    extra_history_size += delta;
    free_ring(prev);
  }
  scp->history = history;
  scp->history_size = history != nullptr ? lines : 0;
  scp->history_pos = history != nullptr ? history->vtb_tail : 0;
  return 0;
}

extern "C" void sc_free_history_buffer(struct scr_stat *scp, int prev_ysize) {
  struct sc_vtb_t *history = scp->history;
  if (history == nullptr) return;
  scp->history = nullptr;
  scp->history_size = 0;
  // The height has to be the one the ring was charged under, or the pool's count drifts.
  extra_history_size += extra_rows(history->vtb_rows, prev_ysize);
  free_ring(history);
}

// Needs a history, as do the restore and browsing functions below; only the one-line save checks
// for one.
extern "C" void sc_hist_save(struct scr_stat *scp) {
  sc_vtb_append(&scp->vtb, 0, scp->history, screen_cells(scp));
  scp->history_pos = scp->history->vtb_tail;
}

extern "C" void sc_hist_save_one_line(struct scr_stat *scp, int from) {
  if (scp->history != nullptr) sc_vtb_append(&scp->vtb, from, scp->history, scp->xsize);
}

// Returns 0 if the screen was scrolled back and had to be copied again, 1 if it already showed the
// newest rows.
extern "C" int sc_hist_restore(struct scr_stat *scp) {
  int ret = 1;
  if (scp->history_pos != scp->history->vtb_tail) {
    scp->history_pos = scp->history->vtb_tail;
    history_to_screen(scp);
    ret = 0;
  }
  // The saved screen leaves the history again.
  sc_vtb_seek(scp->history, sc_vtb_pos(scp->history, scp->history->vtb_tail, -screen_cells(scp)));
  return ret;
}

extern "C" void sc_hist_home(struct scr_stat *scp) {
  scp->history_pos = scp->history->vtb_tail;
  history_to_screen(scp);
}

extern "C" void sc_hist_end(struct scr_stat *scp) {
  // Positions wrap, so one screen past the tail ends a window that starts at the oldest row.
  scp->history_pos = sc_vtb_pos(scp->history, scp->history->vtb_tail, screen_cells(scp));
  history_to_screen(scp);
}

extern "C" int sc_hist_up_line(struct scr_stat *scp) {
  // The window's top row is already the oldest one when its start meets the tail; one step further
  // would wrap round to the newest rows.
  if (sc_vtb_pos(scp->history, scp->history_pos, -screen_cells(scp)) == scp->history->vtb_tail) return -1;
  scp->history_pos = sc_vtb_pos(scp->history, scp->history_pos, -scp->xsize);
  history_to_screen(scp);
  return 0;
}

extern "C" int sc_hist_down_line(struct scr_stat *scp) {
  if (scp->history_pos == scp->history->vtb_tail) return -1;
  scp->history_pos = sc_vtb_pos(scp->history, scp->history_pos, scp->xsize);
  history_to_screen(scp);
  return 0;
}

// The history commands of the terminal ioctl; -3 for any other command.
extern "C" int sc_hist_ioctl(struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td) {
  auto *scp = static_cast<struct scr_stat *>(tp->t_sc);
  switch (cmd) {
    case CONS_HISTORY: {
      int lines = *reinterpret_cast<int *>(data);
      if (lines <= 0) return EINVAL;
      if (scp->status & SC_BUFFER_SAVED) return EBUSY;
      int prev_ysize = scp->history != nullptr ? scp->ysize : 0;
      return sc_alloc_history_buffer(scp, imax(lines, scp->ysize), prev_ysize, 1);
    }
    case CONS_CLRHIST:
      if (scp->history != nullptr) {
        sc_vtb_clear(scp->history, scp->sc->scr_map[0x20], 0x0700);
        scp->history_pos = scp->history->vtb_tail;
      }
      return 0;
    default:
      (void)flag, (void)td;
      return -3;
  }
}
