// The "sc" terminal emulator: a cursor-addressing terminal with ANSI-style
// control sequences, attributes and colours, and private sequences for the
// border, the bell and the cursor. It writes cells into the screen's
// memory buffer and widens the dirty region the screen update redraws.

#include "dev/syscons/sctermvar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

// Turns the bytes written to a screen into cell edits and cursor moves. scterm_puts takes the
// stream step by step and sends each step to the escape scanner, to control or to print_run; the
// term_stat behind scp->ts remembers a half-read sequence, so a sequence may be split over several
// calls. Colour and attribute sequences change colours and mask bits, which recompute folds into
// cur_attr, the one value the cell edits use. The cursor is held three ways, and code that moves
// it must keep cursor_pos equal to ypos * xsize + xpos. The init entry has to succeed before the
// entries that read scp->ts can run.
constexpr int kMaxEscPar = 5;
// A parameter takes another digit only while it is below a tenth of this, so it ends at 99999999
// at most. That leaves room for the 8 * n of back-tab in an int, but not for a product with the
// screen width, which is why row counts are clamped before they are multiplied.
constexpr int kMaxParamValue = 100000000;

// attr_mask
constexpr int kBlink = 0x1;
constexpr int kBold = 0x2;
constexpr int kUline = 0x4;
constexpr int kReverse = 0x8;
// This bit and the next record that a colour was chosen by an attribute sequence. mask2attr reads
// them only in reverse mode, to choose between cur_color and rev_color.
constexpr int kFgChanged = 0x10;
constexpr int kBgChanged = 0x20;

struct color_t {
  uint16_t fg;
  uint16_t bg;
};

// Parser position, saved cursor and colours of one screen. Colours come in layers: dflt_* is what
// a full reset returns to, std_color and rev_color are what the private sequences set, and
// cur_color is what attribute sequences change until attribute 0 copies std_color back.
struct term_stat {
  // Bit 0 marks the state as in use; it is tested only on reserved_term_stat.
  int flags;
  int esc;  // 0 normal, 1 ESC, 2 ESC [, 3 ESC [ =, 5 ESC (
  // While digits arrive this is the index of the parameter being read; once the final byte is seen
  // it is the number of parameters given.
  int num_param;
  // Index of the last parameter that received a digit, -1 before the first one.
  int last_param;
  int param[kMaxEscPar];
  // Both saved coordinates are -1 while nothing is saved, and the restore sequences then leave the
  // cursor alone.
  int saved_xpos;
  int saved_ypos;
  int attr_mask;
  // Attribute already shifted into the upper byte of a cell. It is derived from attr_mask and the
  // colours, so it is stale after a change to them until recompute runs.
  int cur_attr;
  color_t cur_color;
  color_t std_color;
  color_t rev_color;
  color_t dflt_std_color;
  color_t dflt_rev_color;
};
static_assert(sizeof(term_stat) == 72);

// Sixteen entries, so an index masked with 0xf, or one taken from the ranges 30-37 and 40-47,
// stays inside.
constexpr uint8_t ansi_col[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

constexpr int cattrs[] = {
    0,
    CONS_BLINK_CURSOR,
    CONS_CHAR_CURSOR,
    CONS_CHAR_CURSOR | CONS_BLINK_CURSOR,
    CONS_RESET_CURSOR,
    CONS_HIDDEN_CURSOR,
};
constexpr int tcattrs[] = {
    static_cast<int>(CONS_RESET_CURSOR | CONS_LOCAL_CURSOR),
    static_cast<int>(CONS_HIDDEN_CURSOR | CONS_LOCAL_CURSOR),
    static_cast<int>(CONS_BLINK_CURSOR | CONS_LOCAL_CURSOR),
};

// Serves a single screen when sc_init_emulator could not supply memory; its flags bit keeps a
// second screen from taking it.
term_stat reserved_term_stat;

term_stat *state(struct scr_stat *scp) { return static_cast<term_stat *>(scp->ts); }

// Builds the attribute byte with the foreground in the low four bits and the background above.
// Foreground 7 on background 0 gives 0x07, bold flips bit 3 to 0x0f, blink flips bit 7 to 0x8f,
// and the result is 0x8f00. As bold is an exclusive or, it turns an already bright foreground 15
// into 7.
int mask2attr(const term_stat *tcp) {
  int attr;
  if (tcp->attr_mask & kReverse) {
    int fg = (tcp->attr_mask & kFgChanged) ? tcp->cur_color.bg : tcp->rev_color.fg;
    int bg = (tcp->attr_mask & kBgChanged) ? tcp->cur_color.fg : tcp->rev_color.bg;
    attr = fg | (bg << 4);
  } else {
    attr = tcp->cur_color.fg | (tcp->cur_color.bg << 4);
  }
  if (tcp->attr_mask & (kBold | kUline)) attr ^= 0x08;
  if (tcp->attr_mask & kBlink) attr ^= 0x80;
  return (attr & 0xff) << 8;
}

void recompute(term_stat *tcp) { tcp->cur_attr = mask2attr(tcp); }

// The space goes through the same character map as printed text, so erased cells match printed
// spaces.
int blank(struct scr_stat *scp) { return scp->sc->scr_map[0x20]; }

// --- cell edits, all kept inside the screen -------------------------------

void erase_cells(struct scr_stat *scp, int at, int count) {
  if (count <= 0) return;
  sc_vtb_erase(&scp->vtb, at, count, blank(scp), state(scp)->cur_attr);
  mark_for_update(scp, at);
  mark_for_update(scp, at + count - 1);
}

// Opens count blank cells at `at` inside a span of `span` cells, pushing the
// rest of the span towards its end.
void insert_in_span(struct scr_stat *scp, int at, int span, int count) {
  // A count beyond the span would make the length of the move negative; clamped to the span, the
  // move is empty and the whole span is blanked.
  if (count > span) count = span;
  if (count <= 0) return;
  // The move has to come first, since the erase overwrites cells that still hold text to be kept.
  sc_vtb_move(&scp->vtb, at, at + count, span - count);
  sc_vtb_erase(&scp->vtb, at, count, blank(scp), state(scp)->cur_attr);
  mark_for_update(scp, at);
  mark_for_update(scp, at + span - 1);
}

// Removes count cells at `at` inside a span, pulling the rest towards `at`
// and blanking the span's end.
void delete_in_span(struct scr_stat *scp, int at, int span, int count) {
  if (count > span) count = span;
  if (count <= 0) return;
  // With a span of 10 cells at 5 and a count of 3, the 7 cells from 8 on move to 5 and cells 12 to
  // 14 are blanked.
  sc_vtb_move(&scp->vtb, at + count, at, span - count);
  sc_vtb_erase(&scp->vtb, at + span - count, count, blank(scp), state(scp)->cur_attr);
  mark_for_update(scp, at);
  mark_for_update(scp, at + span - 1);
}

int screen_cells(const struct scr_stat *scp) { return scp->xsize * scp->ysize; }

// Deletes whole rows from the top of a span covering the screen. Unlike scroll_at_bottom it saves
// nothing to the history and leaves the cursor where it is.
void scroll_up(struct scr_stat *scp, int rows) {
  // Clamped before the multiplication, because a parameter near 99999999 times the width would
  // overflow an int.
  if (rows > scp->ysize) rows = scp->ysize;
  delete_in_span(scp, 0, screen_cells(scp), rows * scp->xsize);
}

void scroll_down(struct scr_stat *scp, int rows) {
  if (rows > scp->ysize) rows = scp->ysize;
  insert_in_span(scp, 0, screen_cells(scp), rows * scp->xsize);
}

// --- escape sequences -----------------------------------------------------

void enter_params(term_stat *tcp, int esc) {
  tcp->esc = esc;
  for (int &p : tcp->param) p = 1;
  tcp->num_param = 0;
  tcp->last_param = -1;
}

void set_attributes(struct scr_stat *scp, term_stat *tcp) {
  auto reset = [tcp] {
    tcp->attr_mask = 0;
    tcp->cur_color = tcp->std_color;
  };
  // Without parameters the preset param[0] of 1 would mean bold, so the plain reset is handled
  // apart.
  if (tcp->num_param == 0) {
    reset();
    recompute(tcp);
    return;
  }
  // Parameters apply from left to right, so in "1;31;0" the final 0 undoes the two before it.
  for (int i = 0; i < tcp->num_param; i++) {
    int p = tcp->param[i];
    if (p == 0) {
      reset();
    } else if (p == 1) {
      tcp->attr_mask |= kBold;
    } else if (p == 4) {
      tcp->attr_mask |= kUline;
    } else if (p == 5) {
      tcp->attr_mask |= kBlink;
    } else if (p == 7) {
      tcp->attr_mask |= kReverse;
    } else if (p == 22) {
      tcp->attr_mask &= ~kBold;
    } else if (p == 24) {
      tcp->attr_mask &= ~kUline;
    } else if (p == 25) {
      tcp->attr_mask &= ~kBlink;
    } else if (p == 27) {
      tcp->attr_mask &= ~kReverse;
    } else if (p >= 30 && p <= 37) {
      tcp->cur_color.fg = ansi_col[p - 30];
      tcp->attr_mask |= kFgChanged;
    } else if (p == 39) {
      tcp->cur_color.fg = tcp->std_color.fg;
      tcp->attr_mask &= ~(kFgChanged | kBold);
    } else if (p >= 40 && p <= 47) {
      tcp->cur_color.bg = ansi_col[p - 40];
      tcp->attr_mask |= kBgChanged;
    } else if (p == 49) {
      tcp->cur_color.bg = tcp->std_color.bg;
      tcp->attr_mask &= ~kBgChanged;
    } else {
      continue;
    }
    recompute(tcp);
  }
  (void)scp;
}

// Sets the standard colours (1 to 3) or the reverse ones (5 to 7), while 0 restores the defaults.
// The single-colour forms go through ansi_col; 3 and 7 take a raw attribute byte, so 30 (0x1e)
// gives foreground 14 and background 1.
void set_colours(term_stat *tcp) {
  int which = tcp->num_param == 0 ? 0 : tcp->param[0];
  int p = tcp->param[1];
  switch (which) {
    case 0:
      tcp->attr_mask = 0;
      tcp->std_color = tcp->cur_color = tcp->dflt_std_color;
      tcp->rev_color = tcp->dflt_rev_color;
      break;
    case 1:
      // Both layers change, so the colour shows at once and also survives a later attribute 0.
      tcp->std_color.bg = tcp->cur_color.bg = ansi_col[p & 0xf];
      tcp->attr_mask &= ~kBgChanged;
      break;
    case 2:
      tcp->std_color.fg = tcp->cur_color.fg = ansi_col[p & 0xf];
      tcp->attr_mask &= ~kFgChanged;
      break;
    case 3:
      tcp->std_color.fg = tcp->cur_color.fg = p & 0x0f;
      tcp->std_color.bg = tcp->cur_color.bg = (p >> 4) & 0x0f;
      tcp->attr_mask &= ~(kFgChanged | kBgChanged);
      break;
    case 5:
      tcp->rev_color.bg = ansi_col[p & 0xf];
      break;
    case 6:
      tcp->rev_color.fg = ansi_col[p & 0xf];
      break;
    case 7:
      tcp->rev_color.fg = p & 0x0f;
      tcp->rev_color.bg = (p >> 4) & 0x0f;
      break;
    default:
      break;
  }
  recompute(tcp);
}

void after_esc(struct scr_stat *scp, term_stat *tcp, u_char c) {
  // Cleared first, so an unknown byte simply ends the sequence; only '(' and '[' set a new state
  // below.
  tcp->esc = 0;
  switch (c) {
    case '(':
      tcp->esc = 5;
      break;
    case '7':
      tcp->saved_xpos = scp->xpos;
      tcp->saved_ypos = scp->ypos;
      break;
    case '8':
      if (tcp->saved_xpos >= 0 && tcp->saved_ypos >= 0) sc_move_cursor(scp, tcp->saved_xpos, tcp->saved_ypos);
      break;
    case 'M':
      // On the top row the cursor cannot go higher, so the text moves down a row and a blank one
      // opens above.
      if (scp->ypos > 0)
        sc_move_cursor(scp, scp->xpos, scp->ypos - 1);
      else
        scroll_down(scp, 1);
      break;
    case '[':
      enter_params(tcp, 2);
      break;
    case 'c':
      tcp->attr_mask = 0;
      tcp->std_color = tcp->cur_color = tcp->dflt_std_color;
      tcp->rev_color = tcp->dflt_rev_color;
      recompute(tcp);
      sc_change_cursor_shape(scp, static_cast<int>(CONS_RESET_CURSOR | CONS_LOCAL_CURSOR), -1, -1);
      sc_clear_screen(scp);
      break;
    default:
      break;
  }
}

void csi_final(struct scr_stat *scp, term_stat *tcp, u_char c) {
  // A count of 0 is treated as 1.
  int n = tcp->param[0] < 1 ? 1 : tcp->param[0];
  // Cell index of the first column in the cursor's row.
  int line = scp->cursor_pos - scp->xpos;
  switch (c) {
    case '=':
      enter_params(tcp, 3);
      // Returns past the reset at the end, which would drop the state 3 just entered.
      return;
    case '@':
      insert_in_span(scp, scp->cursor_pos, scp->xsize - scp->xpos, n);
      break;
    case 'A':
      sc_move_cursor(scp, scp->xpos, scp->ypos - n);
      break;
    case 'B':
    case 'e':
      sc_move_cursor(scp, scp->xpos, scp->ypos + n);
      break;
    case 'C':
    case 'a':
      sc_move_cursor(scp, scp->xpos + n, scp->ypos);
      break;
    case 'D':
      sc_move_cursor(scp, scp->xpos - n, scp->ypos);
      break;
    case 'E':
      sc_move_cursor(scp, 0, scp->ypos + n);
      break;
    case 'F':
      sc_move_cursor(scp, 0, scp->ypos - n);
      break;
    case 'H':
    case 'f':
      // The parameters are row then column, counted from 1, while sc_move_cursor takes column then
      // row, counted from 0: "12;5" goes to column 4, row 11.
      if (tcp->num_param == 0)
        sc_move_cursor(scp, 0, 0);
      else if (tcp->num_param == 2)
        sc_move_cursor(scp, tcp->param[1] - 1, tcp->param[0] - 1);
      break;
    case 'J': {
      int how = tcp->num_param == 0 ? 0 : tcp->param[0];
      if (how == 0)
        erase_cells(scp, scp->cursor_pos, screen_cells(scp) - scp->cursor_pos);
      else if (how == 1)
        erase_cells(scp, 0, scp->cursor_pos + 1);
      else if (how == 2)
        erase_cells(scp, 0, screen_cells(scp));
      sc_remove_cutmarking(scp);
      break;
    }
    case 'K': {
      int how = tcp->num_param == 0 ? 0 : tcp->param[0];
      if (how == 0)
        erase_cells(scp, scp->cursor_pos, scp->xsize - scp->xpos);
      else if (how == 1)
        erase_cells(scp, line, scp->xpos + 1);
      else if (how == 2)
        erase_cells(scp, line, scp->xsize);
      break;
    }
    case 'L':
      // The count is limited to the rows from the cursor down before it is multiplied by the
      // width, so the product cannot overflow.
      insert_in_span(scp, line, screen_cells(scp) - line, (n < scp->ysize - scp->ypos ? n : scp->ysize - scp->ypos) * scp->xsize);
      break;
    case 'M':
      delete_in_span(scp, line, screen_cells(scp) - line, (n < scp->ysize - scp->ypos ? n : scp->ysize - scp->ypos) * scp->xsize);
      break;
    case 'P':
      delete_in_span(scp, scp->cursor_pos, scp->xsize - scp->xpos, n);
      break;
    case 'S':
      scroll_up(scp, n);
      break;
    case 'T':
      scroll_down(scp, n);
      break;
    case 'X':
      erase_cells(scp, scp->cursor_pos, n < scp->xsize - scp->xpos ? n : scp->xsize - scp->xpos);
      break;
    case 'Z': {
      // Goes back n tab stops of 8 columns, where a cursor between stops uses up one step reaching
      // the stop on its left. From column 13 one step gives 8 - 8 + 8 = 8; from column 16 it gives
      // 16 - 8 = 8.
      int col = (scp->xpos & ~7) - 8 * n + ((scp->xpos & 7) ? 8 : 0);
      sc_move_cursor(scp, col < 0 ? 0 : col, scp->ypos);
      break;
    }
    case '`':
      sc_move_cursor(scp, tcp->param[0] < 1 ? 0 : tcp->param[0] - 1, scp->ypos);
      break;
    case 'd':
      sc_move_cursor(scp, scp->xpos, tcp->param[0] < 1 ? 0 : tcp->param[0] - 1);
      break;
    case 'm':
      set_attributes(scp, tcp);
      break;
    case 's':
      tcp->saved_xpos = scp->xpos;
      tcp->saved_ypos = scp->ypos;
      break;
    case 'u':
      if (tcp->saved_xpos >= 0 && tcp->saved_ypos >= 0) sc_move_cursor(scp, tcp->saved_xpos, tcp->saved_ypos);
      break;
    case 'x':
      set_colours(tcp);
      break;
    case 'z':
      // This runs inside scterm_puts, where write_in_progress is nonzero, so sc_switch_scr does
      // not change screens here; unless it refuses earlier, it records the request in
      // delayed_next_scr.
      if (tcp->num_param == 1 && tcp->param[0] >= 0 && tcp->param[0] < scp->sc->vtys)
        (void)sc_switch_scr(scp->sc, static_cast<u_int>(scp->sc->first_vty + tcp->param[0]));
      break;
    default:
      break;
  }
  tcp->esc = 0;
}

void private_final(struct scr_stat *scp, term_stat *tcp, u_char c) {
  int n = tcp->num_param;
  int v0 = tcp->param[0];
  switch (c) {
    case 'A':
      if (n == 1) sc_set_border(scp, v0);
      break;
    case 'B':
      if (n == 2) {
        scp->bell_pitch = v0;
        // Converts hundredths of a second to clock ticks, rounding up so that a short nonzero
        // duration does not become 0: with hz 128, a value of 5 gives (640 + 99) / 100 = 7. The
        // product needs 64 bits for large parameters.
        int64_t ticks = (static_cast<int64_t>(tcp->param[1]) * hz + 99) / 100;
        scp->bell_duration = ticks > INT32_MAX ? INT32_MAX : static_cast<int>(ticks);
      }
      break;
    case 'C':
      if (n == 1) {
        // Values above 5 are folded to their low two bits to stay inside the table, so 6 acts as
        // 2.
        if (v0 >= 0) sc_change_cursor_shape(scp, cattrs[v0 > 5 ? (v0 & 3) : v0], -1, -1);
      } else if (n == 2 || n == 3) {
        int start = v0 & 0x1f;
        int end = tcp->param[1] & 0x1f;
        if (n == 2 || tcp->param[2] == 0)
          sc_change_cursor_shape(scp, -1, scp->font_size - end - 1, end - start + 1);
        else if (tcp->param[2] == 1)
          sc_change_cursor_shape(scp, -1, start, end - start + 1);
      }
      break;
    case 'F':
      if (n == 1) {
        tcp->std_color.fg = tcp->cur_color.fg = v0 & 0x0f;
        tcp->attr_mask &= ~kFgChanged;
        recompute(tcp);
      }
      break;
    case 'G':
      if (n == 1) {
        tcp->std_color.bg = tcp->cur_color.bg = v0 & 0x0f;
        tcp->attr_mask &= ~kBgChanged;
        recompute(tcp);
      }
      break;
    case 'H':
      if (n == 1) {
        tcp->rev_color.fg = v0 & 0x0f;
        recompute(tcp);
      }
      break;
    case 'I':
      if (n == 1) {
        tcp->rev_color.bg = v0 & 0x0f;
        recompute(tcp);
      }
      break;
    case 'S': {
      int p = n == 0 ? 0 : v0;
      if (n <= 1 && p >= 0 && p <= 2) sc_change_cursor_shape(scp, tcattrs[p], -1, -1);
      break;
    }
    default:
      break;
  }
  tcp->esc = 0;
}

// Takes one byte of a sequence. State 5 swallows its byte; in states 2 and 3 digits build
// parameters, ';' starts the next one, and another byte ends the sequence in csi_final or
// private_final.
void scterm_scan_esc(struct scr_stat *scp, term_stat *tcp, u_char c) {
  switch (tcp->esc) {
    case 1:
      after_esc(scp, tcp, c);
      return;
    case 5:
      tcp->esc = 0;
      return;
    default:
      break;
  }
  if (c >= '0' && c <= '9') {
    if (tcp->num_param < kMaxEscPar) {
      // The first digit of a parameter clears the preset 1; otherwise "5" would read as 15.
      if (tcp->last_param != tcp->num_param) {
        tcp->last_param = tcp->num_param;
        tcp->param[tcp->num_param] = 0;
      }
      // A number longer than any screen or colour needs stops growing
      // rather than overflowing.
      int &p = tcp->param[tcp->num_param];
      if (p < kMaxParamValue / 10) p = p * 10 + (c - '0');
    }
    return;
  }
  // One past the last parameter with digits: the next index at a ';', the count at a final byte.
  // For "12;5H" it is 1 at the ';' and 2 at the H.
  tcp->num_param = tcp->last_param + 1;
  if (c == ';' && tcp->num_param < kMaxEscPar) return;
  if (tcp->esc == 2)
    csi_final(scp, tcp, c);
  else
    private_final(scp, tcp, c);
}

// Writes a run of printable bytes at the cursor, up to the end of the line.
int print_run(struct scr_stat *scp, const u_char *buf, int len) {
  // At least 1 as long as xpos is below xsize, which the wrap below preserves. scterm_puts depends
  // on this, because it advances by the returned count. With 80 columns, column 78 and 5 bytes, 2
  // are written now and 3 on the next call.
  int room = scp->xsize - scp->xpos;
  int n = 0;
  while (n < len && n < room) {
    u_char c = buf[n];
    if (c == 27 || (c >= 7 && c <= 13)) break;
    n++;
  }
  if (n == 0) return 0;
  int attr = state(scp)->cur_attr;
  const uint8_t *map = scp->sc->scr_map;
  uint16_t *p = sc_vtb_pointer(&scp->vtb, scp->cursor_pos);
  for (int i = 0; i < n; i++) p = sc_vtb_putchar(&scp->vtb, p, map[buf[i]], attr);
  mark_for_update(scp, scp->cursor_pos);
  mark_for_update(scp, scp->cursor_pos + n - 1);
  scp->cursor_pos += n;
  scp->xpos += n;
  // cursor_pos already points at the next row's first cell after a full line, so only the column
  // and row need adjusting.
  if (scp->xpos >= scp->xsize) {
    scp->xpos = 0;
    scp->ypos++;
  }
  return n;
}

void control(struct scr_stat *scp, u_char c) {
  switch (c) {
    case 7:
      sc_bell(scp, scp->bell_pitch, scp->bell_duration);
      break;
    case 8:
      // From the first column the cursor goes to the last column of the row above; at the top left
      // corner it stays.
      if (scp->cursor_pos > 0) {
        scp->cursor_pos--;
        if (scp->xpos > 0) {
          scp->xpos--;
        } else {
          scp->xpos += scp->xsize - 1;
          scp->ypos--;
        }
      }
      break;
    case 9: {
      // Next multiple of 8: column 10 goes to 16. On an 80-column screen column 75 would reach 80,
      // so the cursor goes to the start of the next row instead.
      int next = (scp->xpos + 8) & ~7;
      if (next < scp->xsize) {
        scp->cursor_pos += next - scp->xpos;
        scp->xpos = next;
      } else {
        scp->cursor_pos += scp->xsize - scp->xpos;
        scp->xpos = 0;
        scp->ypos++;
      }
      break;
    }
    case 10:
      // Keeps the column and may leave the cursor below the last row; scterm_puts then scrolls.
      scp->cursor_pos += scp->xsize;
      scp->ypos++;
      break;
    case 12:
      sc_clear_screen(scp);
      break;
    case 13:
      scp->cursor_pos -= scp->xpos;
      scp->xpos = 0;
      break;
    default:  // VT
      break;
  }
}

// The cursor went below the last row: the top row goes to the history and
// the screen moves up one row.
void scroll_at_bottom(struct scr_stat *scp) {
  sc_remove_cutmarking(scp);
  // The top row has to be saved before the delete below discards it.
  if (scp->history != nullptr) sc_hist_save_one_line(scp, 0);
  sc_vtb_delete(&scp->vtb, 0, scp->xsize, blank(scp), state(scp)->cur_attr);
  // The cursor moves up with the text and so stays on the same content.
  scp->cursor_pos -= scp->xsize;
  scp->ypos--;
  mark_all(scp);
}

}  // namespace

extern "C" void scterm_puts(struct scr_stat *scp, const u_char *buf, int len) {
  term_stat *tcp = state(scp);
  // Makes sc_switch_scr postpone a switch while cells and cursor are being changed.
  scp->sc->write_in_progress++;
  while (len > 0) {
    int used = 1;
    u_char c = *buf;
    if (tcp->esc) {
      scterm_scan_esc(scp, tcp, c);
    } else if (c == 27) {
      tcp->esc = 1;
      tcp->num_param = 0;
    } else if (c >= 7 && c <= 13) {
      control(scp, c);
    } else {
      used = print_run(scp, buf, len);
    }
    buf += used;
    len -= used;
    // Checked after each step. A printed run, a tab or a line feed advances by one row at most, so
    // a single scroll brings the cursor back onto the screen.
    if (scp->cursor_pos >= scp->ysize * scp->xsize) scroll_at_bottom(scp);
  }
  scp->sc->write_in_progress--;
}

// Cold init fills a new state and takes a reference; warm init reuses the existing one, drops a
// half-read sequence and the saved cursor, and keeps the standard colours. sc_init_emulator stores
// scp->ts only after a cold init succeeds, so this must work through softc and not through
// state().
extern "C" int scterm_init(struct scr_stat *scp, void **softc, int code) {
  auto *tcp = static_cast<term_stat *>(*softc);
  switch (code) {
    case SC_TE_COLD_INIT:
      if (tcp == nullptr) {
        // The reserved state already belongs to a screen, and sharing it would mix the two
        // parsers.
        if (reserved_term_stat.flags & 1) return EINVAL;
        tcp = &reserved_term_stat;
      }
      *tcp = term_stat{};
      tcp->flags = 1;
      tcp->saved_xpos = tcp->saved_ypos = -1;
      tcp->dflt_std_color = {7, 0};
      tcp->dflt_rev_color = {0, 7};
      tcp->std_color = tcp->cur_color = tcp->dflt_std_color;
      tcp->rev_color = tcp->dflt_rev_color;
      recompute(tcp);
      *softc = tcp;
      // Balanced by scterm_term; warm init leaves the count alone.
      sc_term_sc.te_refcount++;
      break;
    case SC_TE_WARM_INIT:
      tcp->esc = 0;
      tcp->saved_xpos = tcp->saved_ypos = -1;
      tcp->cur_color = tcp->std_color;
      recompute(tcp);
      break;
    default:
      break;
  }
  return 0;
}

// Nulls the pointer to the reserved state so that sc_init_emulator, which frees a remaining
// scp->ts, does not hand static storage to free.
extern "C" int scterm_term(struct scr_stat *scp, void **softc) {
  if (*softc == &reserved_term_stat) {
    *softc = nullptr;
    reserved_term_stat.flags = 0;
  }
  sc_term_sc.te_refcount--;
  (void)scp;
  return 0;
}

extern "C" int scterm_ioctl(struct scr_stat *scp, struct tty *tp, u_long cmd, caddr_t data, int flag,
                            struct thread *td) {
  term_stat *tcp = state(scp);
  switch (cmd) {
    case GIO_ATTR:
      *reinterpret_cast<int *>(data) = (tcp->cur_attr >> 8) & 0xff;
      return 0;
    case CONS_GETINFO: {
      auto *info = reinterpret_cast<struct vid_info *>(data);
      if (info->size != sizeof(struct vid_info)) return EINVAL;
      info->mv_norm_fore = static_cast<uint8_t>(tcp->std_color.fg);
      info->mv_norm_back = static_cast<uint8_t>(tcp->std_color.bg);
      info->mv_rev_fore = static_cast<uint8_t>(tcp->rev_color.fg);
      info->mv_rev_back = static_cast<uint8_t>(tcp->rev_color.bg);
      // The colours are filled in even though the request is reported as not handled.
      return SC_IOCTL_NOT_HANDLED;  // the rest is the console's
    }
    default:
      break;
  }
  (void)tp, (void)flag, (void)td;
  return SC_IOCTL_NOT_HANDLED;
}

extern "C" int scterm_reset(struct scr_stat *scp, int code) {
  (void)scp, (void)code;
  return 0;  // nothing to reset beyond what init does
}

// Splits each attribute into foreground (low four bits) and background: 0x17 gives 7 on 1.
// sc_init_emulator calls it after a cold init, replacing the colours set there, and must have
// stored scp->ts by then.
extern "C" void scterm_default_attr(struct scr_stat *scp, int color, int rev_color) {
  term_stat *tcp = state(scp);
  tcp->dflt_std_color = {static_cast<uint16_t>(color & 0x0f), static_cast<uint16_t>((color >> 4) & 0x0f)};
  tcp->dflt_rev_color = {static_cast<uint16_t>(rev_color & 0x0f), static_cast<uint16_t>((rev_color >> 4) & 0x0f)};
  tcp->std_color = tcp->dflt_std_color;
  tcp->rev_color = tcp->dflt_rev_color;
  tcp->cur_color = tcp->std_color;
  recompute(tcp);
}

extern "C" void scterm_clear(struct scr_stat *scp) {
  term_stat *tcp = state(scp);
  sc_move_cursor(scp, 0, 0);
  // Fills with the current attribute, so a background chosen earlier colours the cleared screen.
  sc_vtb_clear(&scp->vtb, blank(scp), tcp->cur_attr);
  mark_all(scp);
}

extern "C" void scterm_notify(struct scr_stat *scp, int event) {
  (void)scp, (void)event;  // "sc" keeps no state that a screen event changes
}

extern "C" int scterm_input(struct scr_stat *scp, int c, struct tty *tp) {
  (void)scp, (void)c, (void)tp;
  return 0;  // consumes no input
}

// The "*" renderer makes find_renderer use the adapter's name, and the size is what
// sc_init_emulator allocates for each screen's state.
struct sc_term_sw sc_term_sc = {
    nullptr,           "sc",           "syscons terminal", "*",           sizeof(term_stat), 0,
    scterm_init,       scterm_term,    scterm_puts,        scterm_ioctl,  scterm_reset,      scterm_default_attr,
    scterm_clear,      scterm_notify,  scterm_input,
};

// Lets sc_term_match find this emulator while the registered list is still empty.
DATA_SET(scterm_set, sc_term_sc);

extern "C" int scterm_sc_event(int type) {
  switch (type) {
    case MOD_LOAD:
      return sc_term_add(&sc_term_sc);
    case MOD_UNLOAD:
      // Screens using the emulator hold pointers to this table and its functions, so it must stay
      // registered until each has called scterm_term.
      if (sc_term_sc.te_refcount > 0) return EBUSY;
      return sc_term_remove(&sc_term_sc);
    default:
      return EOPNOTSUPP;
  }
}
