// The debugger's line editor: one line of the console edited in place with
// control keys (and the cursor keys of a terminal), with a small history of
// the lines typed before.

#include "ddb/db_lex.h"

#include "ddb/ddb.h"
#include "sys/cons.h"
#include "sys/libkern.h"

namespace {

constexpr int kBackup = '\b', kBlank = ' ';
constexpr int ctrl(int c) { return c & 0x1f; }

// The line being edited.
char *db_lbuf_start;  // start of the buffer
char *db_lbuf_end;    // last position text may take (room for end of line and NUL)
char *db_lc;          // cursor
char *db_le;          // end of the text

// The history: lines of the editor's line size in one buffer.
char db_lhistory[2048];
int db_lhistlsize;       // slot size
int db_lhist_nlines;     // slots
int db_lhistidx = -1;    // the newest line, -1: none
int db_lhistcur = -1;    // the line Control-P shows next
int db_lhistshown;       // the line shown, db_lhistidx + 1 when none

int escstate;  // 0 none, 1 after ESC, 2 after ESC and '[' or 'O'

void putnchars(int c, long count) {
  while (count-- > 0) cnputc(c);
}

void putstring(const char *s, long count) {
  while (count-- > 0) cnputc(*s++);
}

// Deletes n characters at the cursor (bwd: before it), redrawing the rest.
void db_delete(long n, bool bwd) {
  if (bwd) {
    db_lc -= n;
    putnchars(kBackup, n);
  }
  for (char *p = db_lc; p < db_le - n; p++) {
    *p = p[n];
    cnputc(*p);
  }
  putnchars(kBlank, n);
  putnchars(kBackup, db_le - db_lc);
  db_le -= n;
}

// Replaces the shown line with the text now in the buffer.
void hist_redraw() {
  putnchars(kBackup, db_lc - db_lbuf_start);
  putnchars(kBlank, db_le - db_lbuf_start);
  putnchars(kBackup, db_le - db_lbuf_start);
  db_le = db_lbuf_start + strnlen(db_lbuf_start, static_cast<size_t>(db_lbuf_end - db_lbuf_start + 1));
  if (db_le > db_lbuf_start && (db_le[-1] == '\r' || db_le[-1] == '\n')) *--db_le = '\0';
  db_lc = db_le;
  putstring(db_lbuf_start, db_le - db_lbuf_start);
}

void show_history_line(int i) {
  bcopy(db_lhistory + i * db_lhistlsize, db_lbuf_start, static_cast<size_t>(db_lhistlsize));
  hist_redraw();
}

void history_previous() {
  if (db_lhistcur < 0) return;
  db_lhistshown = db_lhistcur;
  show_history_line(db_lhistcur);
  db_lhistcur--;
}

void history_next() {
  if (db_lhistshown < db_lhistidx) {
    db_lhistshown++;
    db_lhistcur = db_lhistshown - 1;
    show_history_line(db_lhistshown);
    return;
  }
  // Past the newest line: an empty one, and browsing starts again.
  *db_lbuf_start = '\0';
  db_lhistcur = db_lhistidx;
  db_lhistshown = db_lhistidx + 1;
  hist_redraw();
}

void cursor_back() {
  if (db_lc > db_lbuf_start) {
    cnputc(kBackup);
    db_lc--;
  }
}

void cursor_forward() {
  if (db_lc < db_le) {
    cnputc(*db_lc);
    db_lc++;
  }
}

// One key; true when the line is complete.
bool db_inputchar(int c) {
  if (escstate == 1) {
    escstate = (c == '[' || c == 'O') ? 2 : 0;
    return false;
  }
  if (escstate == 2) {
    escstate = 0;
    switch (c) {
      case 'A': c = ctrl('p'); break;
      case 'B': c = ctrl('n'); break;
      case 'C': c = ctrl('f'); break;
      case 'D': c = ctrl('b'); break;
      default: return false;
    }
  }
  switch (c) {
    case 0x1b:
      escstate = 1;
      break;
    case ctrl('a'):
      putnchars(kBackup, db_lc - db_lbuf_start);
      db_lc = db_lbuf_start;
      break;
    case ctrl('b'):
      cursor_back();
      break;
    case ctrl('e'):
      putstring(db_lc, db_le - db_lc);
      db_lc = db_le;
      break;
    case ctrl('f'):
      cursor_forward();
      break;
    case ctrl('h'):
    case 0x7f:
      if (db_lc > db_lbuf_start) db_delete(1, true);
      break;
    case ctrl('d'):
      if (db_lc < db_le) db_delete(1, false);
      break;
    case ctrl('k'):
      if (db_lc < db_le) db_delete(db_le - db_lc, false);
      break;
    case ctrl('u'):
      putnchars(kBackup, db_lc - db_lbuf_start);
      db_lc = db_lbuf_start;
      if (db_le > db_lbuf_start) db_delete(db_le - db_lbuf_start, false);
      break;
    case ctrl('t'):
      if (db_lc - db_lbuf_start >= 2) {
        char t = db_lc[-2];
        db_lc[-2] = db_lc[-1];
        db_lc[-1] = t;
        putnchars(kBackup, 2);
        putstring(db_lc - 2, 2);
      }
      break;
    case ctrl('r'):
      putstring("^R\n", 3);
      putstring(db_lbuf_start, db_le - db_lbuf_start);
      putnchars(kBackup, db_le - db_lc);
      break;
    case ctrl('p'):
      history_previous();
      break;
    case ctrl('n'):
      history_next();
      break;
    case -1:  // a read error ends the line
      c = '\r';
      [[fallthrough]];
    case '\n':
    case '\r':
      *db_le++ = static_cast<char>(c);
      return true;
    default:
      if (c < ' ' || c > '~') break;
      if (db_le >= db_lbuf_end) {
        cnputc('\007');
        break;
      }
      for (char *p = db_le; p > db_lc; p--) *p = p[-1];
      *db_lc++ = static_cast<char>(c);
      db_le++;
      cnputc(c);
      putstring(db_lc, db_le - db_lc);
      putnchars(kBackup, db_le - db_lc);
      break;
  }
  return false;
}

void keep_in_history(const char *lstart) {
  if (db_le - db_lbuf_start <= 1) return;  // a bare end of line
  if (++db_lhistidx == db_lhist_nlines) {
    bcopy(db_lhistory + db_lhistlsize, db_lhistory,
          static_cast<size_t>(db_lhistlsize * (db_lhist_nlines - 1)));
    db_lhistidx--;
  }
  bcopy(lstart, db_lhistory + db_lhistidx * db_lhistlsize, static_cast<size_t>(db_lhistlsize));
}

}  // namespace

extern "C" int db_readline(char *lstart, int lsize) {
  if (lsize != db_lhistlsize) {
    // A new line size divides the history again, empty.
    db_lhistlsize = lsize;
    db_lhist_nlines = static_cast<int>(sizeof db_lhistory) / lsize;
    db_lhistidx = -1;
  }
  db_lhistcur = db_lhistidx;
  db_lhistshown = db_lhistidx + 1;
  escstate = 0;
  db_force_whitespace();  // the prompt's pending spaces go out first
  db_lbuf_start = lstart;
  db_lbuf_end = lstart + lsize - 2;
  db_lc = db_le = lstart;
  while (!db_inputchar(cngetc())) continue;
  db_printf("\n");
  *db_le = '\0';
  keep_in_history(lstart);
  return static_cast<int>(db_le - db_lbuf_start);
}
