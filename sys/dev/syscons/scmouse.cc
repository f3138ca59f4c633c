// The screen console's mouse: the pointer's position, the cut buffer and its
// gestures, the mouse-control ioctl and the sysmouse status and packets.

#include "dev/syscons/syscons.h"

#include "dev/fb/fbreg.h"

#include "dev/random/randomdev.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/tty.h"
#include "sys/systm.h"

// One cut buffer serves every terminal and unit. It is null until an allocation succeeds, and
// while it is null the cut and paste functions return without doing anything.
uint8_t *cut_buffer;
int cut_buffer_size;

// A full screen of text takes its cells, a "\r" at the end of every row
// and the terminating NUL.
extern "C" void sc_alloc_cut_buffer(struct scr_stat *scp, int wait) {
  // With 80 columns and 25 rows this is 81 * 25 + 1 = 2026 bytes. A buffer that is already large
  // enough is kept along with its text; growing it discards the text.
  int size = (scp->xsize + 1) * scp->ysize + 1;
  if (cut_buffer != nullptr && cut_buffer_size >= size) return;
  uint8_t *p = cut_buffer;
  // The globals are cleared before the old buffer is freed, because malloc may sleep when wait is
  // set and may fail when it is not. In either case nobody finds a pointer to freed memory.
  cut_buffer = nullptr;
  cut_buffer_size = 0;
  if (p != nullptr) free(p, M_SYSCONS);
  p = static_cast<uint8_t *>(malloc(static_cast<size_t>(size), M_SYSCONS, wait ? M_WAITOK : M_NOWAIT));
  if (p == nullptr) return;
  // The buffer gets its terminator before it is published, since pasting takes the length with
  // strlen.
  p[0] = '\0';
  cut_buffer = p;
  cut_buffer_size = size;
}

// Resets the terminal to the empty mark: an end of -1, which is what the other functions test, and
// a start one past the last cell. The old ends are marked for redraw first, while they are still
// known.
extern "C" void sc_remove_cutmarking(struct scr_stat *scp) {
  if (scp->mouse_cut_end >= 0) {
    mark_for_update(scp, scp->mouse_cut_start);
    mark_for_update(scp, scp->mouse_cut_end);
  }
  scp->mouse_cut_start = scp->xsize * scp->ysize;
  scp->mouse_cut_end = -1;
  scp->status &= ~SC_MOUSE_CUTTING;
}

// The order of the two ends encodes the direction of the cut. Going forwards both ends are inside;
// going backwards the start is exclusive, so a start of 100 with an end of 90 covers cells 90 to
// 99.
extern "C" int sc_inside_cutmark(struct scr_stat *scp, int pos) {
  if (scp->mouse_cut_end < 0) return 0;
  if (scp->mouse_cut_start <= scp->mouse_cut_end)
    return scp->mouse_cut_start <= pos && pos <= scp->mouse_cut_end;
  return scp->mouse_cut_end <= pos && pos <= scp->mouse_cut_start - 1;
}

namespace {

bool is_blank(int c) { return c == ' ' || c == '\0'; }

int line_start(struct scr_stat *scp, int pos) { return pos - pos % scp->xsize; }

bool visible(struct scr_stat *scp) { return scp->status & SC_MOUSE_VISIBLE; }

// The marked region, first and last cell.
void cut_region(struct scr_stat *scp, int *from, int *to) {
  // Follows the same convention as sc_inside_cutmark and always yields from <= to for a mark that
  // exists. Callers check that mouse_cut_end is not negative first.
  if (scp->mouse_cut_start <= scp->mouse_cut_end) {
    *from = scp->mouse_cut_start;
    *to = scp->mouse_cut_end;
  } else {
    *from = scp->mouse_cut_end;
    *to = scp->mouse_cut_start - 1;
  }
}

// mouse_do_cut ends every row it completes with "\r", so a word touching the last column, or a
// whole line, would carry a carriage return into the paste. Word and line cuts strip it here.
void drop_final_cr() {
  size_t len = strlen(reinterpret_cast<char *>(cut_buffer));
  if (len > 0 && cut_buffer[len - 1] == '\r') cut_buffer[len - 1] = '\0';
}

}  // namespace

// The buffer holds one cut for all terminals, so a new cut has to clear the marks on hidden
// terminals too. Slots with no tty or no terminal state are skipped.
extern "C" void sc_remove_all_cutmarkings(struct sc_softc *sc) {
  for (int i = 0; sc->dev != nullptr && i < sc->vtys; i++) {
    auto *s = sc->dev[i] != nullptr ? static_cast<struct scr_stat *>(sc->dev[i]->t_sc) : nullptr;
    if (s != nullptr) sc_remove_cutmarking(s);
  }
}

// Copies the cells from..to into the cut buffer: trailing spaces of every
// line the range leaves give way to a "\r".
extern "C" void mouse_do_cut(struct scr_stat *scp, int from, int to) {
  if (cut_buffer == nullptr) return;
  if (from > to) {
    int t = from;
    from = to;
    to = t;
  }
  int size = scp->xsize * scp->ysize;
  if (from < 0) from = 0;
  if (to >= size) to = size - 1;
  // i is the next byte to write and blank_pos the byte after the last non-blank of the current
  // row. At the row's last column the "\r" goes to blank_pos and writing goes on behind it: "ls"
  // and 78 blanks become "ls\r" with i = 3. An empty row leaves just "\r", and a last row cut
  // short of its final column keeps its trailing spaces.
  int i = 0, blank_pos = 0;
  for (int p = from; p <= to; p++) {
    int c = sc_vtb_getc(&scp->vtb, p);
    // NUL cells are stored as spaces, since a NUL in the middle would end the text early for
    // strlen.
    cut_buffer[i] = static_cast<uint8_t>(c == '\0' ? ' ' : c);
    if (!is_blank(cut_buffer[i])) blank_pos = i + 1;
    i++;
    if (p % scp->xsize == scp->xsize - 1) {
      cut_buffer[blank_pos] = '\r';
      i = blank_pos + 1;
      blank_pos = i;
    }
  }
  cut_buffer[i] = '\0';
  // The ends of the previous mark are queued for redraw before they are overwritten, so cells that
  // drop out of the mark lose their highlight.
  if (scp->mouse_cut_end >= 0) {
    int a, b;
    cut_region(scp, &a, &b);
    mark_for_update(scp, a);
    mark_for_update(scp, b);
  }
  scp->mouse_cut_start = from;
  scp->mouse_cut_end = to;
  mark_for_update(scp, from);
  mark_for_update(scp, to);
}

// Begins a drag at the pointer. If something non-blank lies at or after it in the row, the mark is
// that one cell. Otherwise the mark is the row's blank tail and the text a lone "\r": with "ls" in
// row 0 of 80 columns and the pointer at column 10, cells 2 to 79 are marked.
extern "C" void mouse_cut_start(struct scr_stat *scp) {
  if (!visible(scp) || cut_buffer == nullptr) return;
  sc_remove_all_cutmarkings(scp->sc);
  int sol = line_start(scp, scp->mouse_pos);
  int eol = sol + scp->xsize;
  int p = scp->mouse_pos;
  while (p < eol && is_blank(sc_vtb_getc(&scp->vtb, p))) p++;
  if (p < eol) {
    scp->mouse_cut_start = scp->mouse_cut_end = scp->mouse_pos;
    int c = sc_vtb_getc(&scp->vtb, scp->mouse_pos);
    cut_buffer[0] = static_cast<uint8_t>(c == '\0' ? ' ' : c);
    cut_buffer[1] = '\0';
  } else {
    int q = scp->mouse_pos;
    while (q > sol && is_blank(sc_vtb_getc(&scp->vtb, q - 1))) q--;
    scp->mouse_cut_start = q;
    scp->mouse_cut_end = eol - 1;
    cut_buffer[0] = '\r';
    cut_buffer[1] = '\0';
  }
  // While this flag is set, set_mouse_pos calls mouse_cut each time the pointer reaches another
  // cell.
  scp->status |= SC_MOUSE_CUTTING;
  mark_all(scp);
}

// Ends only the dragging. The mark and the buffer stay, so the text can still be pasted or
// extended.
extern "C" void mouse_cut_end(struct scr_stat *scp) {
  if (visible(scp)) scp->status &= ~SC_MOUSE_CUTTING;
}

// Recuts from the anchor, mouse_cut_start, to the pointer. Going backwards the anchor cell itself
// is left out, hence start - 1.
extern "C" void mouse_cut(struct scr_stat *scp) {
  if (cut_buffer == nullptr) return;
  int start = scp->mouse_cut_start;
  int from, to, end;
  if (scp->mouse_pos >= start) {
    from = start;
    to = end = scp->mouse_pos;
  } else {
    from = end = scp->mouse_pos;
    to = start - 1;
  }
  // Only spaces after the far end: the cut takes the rest of its line.
  int eol = line_start(scp, to) + scp->xsize;
  // With "ls -l" in an 80-column row and a drag from column 0 to 4, p runs to 80, so to becomes 79
  // and the text "ls -l\r". Only a forward cut moves its marked end along; going backwards the end
  // is the pointer's cell and has to stay there.
  int p = to + 1;
  while (p < eol && is_blank(sc_vtb_getc(&scp->vtb, p))) p++;
  if (p >= eol) {
    to = eol - 1;
    if (end >= start) end = to;
  }
  mouse_do_cut(scp, from, to);
  // mouse_do_cut leaves an ascending pair of ends. The anchor and the moving end are put back so
  // that the next move still measures from the same anchor and keeps its direction.
  scp->mouse_cut_start = start;
  scp->mouse_cut_end = end;
}

// A word is a run of cells that are all blank or all non-blank, like the one under the pointer,
// and it does not cross the row's edges.
extern "C" void mouse_cut_word(struct scr_stat *scp) {
  if (!visible(scp) || cut_buffer == nullptr) return;
  int sol = line_start(scp, scp->mouse_pos);
  int eol = sol + scp->xsize;
  bool space = is_blank(sc_vtb_getc(&scp->vtb, scp->mouse_pos));
  int start = scp->mouse_pos, end = scp->mouse_pos;
  while (start > sol && is_blank(sc_vtb_getc(&scp->vtb, start - 1)) == space) start--;
  while (end < eol - 1 && is_blank(sc_vtb_getc(&scp->vtb, end + 1)) == space) end++;
  mouse_do_cut(scp, start, end);
  drop_final_cr();
}

extern "C" void mouse_cut_line(struct scr_stat *scp) {
  if (!visible(scp) || cut_buffer == nullptr) return;
  int sol = line_start(scp, scp->mouse_pos);
  mouse_do_cut(scp, sol, sol + scp->xsize - 1);
  drop_final_cr();
  scp->status |= SC_MOUSE_CUTTING;
}

// Needs a finished mark. With cells 10 to 20 marked, a pointer at 12 is nearer the front, so the
// anchor becomes 21 and mouse_cut takes 12 to 20 backwards. At 18 the anchor is 10 and the cut is
// 10 to 18; at 30 it grows to 10 to 30.
extern "C" void mouse_cut_extend(struct scr_stat *scp) {
  if (!visible(scp) || (scp->status & SC_MOUSE_CUTTING) || scp->mouse_cut_end < 0 || cut_buffer == nullptr) return;
  int from, to;
  cut_region(scp, &from, &to);
  // The end nearer the pointer moves to it; the farther one anchors.
  if (scp->mouse_pos - from < to - scp->mouse_pos)
    scp->mouse_cut_start = to + 1;
  else
    scp->mouse_cut_start = from;
  mouse_cut(scp);
  scp->status |= SC_MOUSE_CUTTING;
}

// ---- sysmouse --------------------------------------------------------------

int mouse_level;
struct mousestatus mouse_status;
struct tty *sysmouse_tty;

namespace {

constexpr uint8_t kButtonMap[8] = {7, 3, 5, 1, 6, 2, 4, 0};

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Writes 5 bytes at level 0 and 8 from level 1 on, and returns that count; buf must have room for
// it. Each movement is split into two bytes that add up to it, so x = 5 gives 2 and 3. The sign of
// y is turned round.
extern "C" int sysmouse_packet(uint8_t *buf, int level, int buttons, int x, int y, int z) {
  x = clamp(x, -256, 255);
  y = -clamp(y, -256, 255);
  buf[0] = static_cast<uint8_t>(0x80 | kButtonMap[buttons & 7]);
  buf[1] = static_cast<uint8_t>(x >> 1);
  buf[2] = static_cast<uint8_t>(y >> 1);
  buf[3] = static_cast<uint8_t>(x - (x >> 1));
  buf[4] = static_cast<uint8_t>(y - (y >> 1));
  if (level < 1) return 5;
  z = clamp(z, -128, 127);
  // The extra bytes keep their top bit clear. A z of -3 splits into -2 and -1, sent as 0x7e and
  // 0x7f.
  buf[5] = static_cast<uint8_t>((z >> 1) & 0x7f);
  buf[6] = static_cast<uint8_t>((z - (z >> 1)) & 0x7f);
  // Buttons from bit 3 up are sent inverted: none pressed gives 0x7f, and bit 3 alone gives 0x7e.
  buf[7] = static_cast<uint8_t>((~buttons >> 3) & 0x7f);
  return 8;
}

// Adds the event to the shared status and sends it as a packet if the sysmouse terminal is open.
// The packet carries this event's movement, not the running totals.
extern "C" int sysmouse_event(const struct mouse_info *info) {
  int x, y, z;
  struct mousestatus *st = &mouse_status;
  st->obutton = st->button;
  switch (info->operation) {
    case MOUSE_ACTION:
      st->button = info->u.data.buttons;
      [[fallthrough]];
    case MOUSE_MOTION_EVENT:
      x = info->u.data.x;
      y = info->u.data.y;
      z = info->u.data.z;
      break;
    case MOUSE_BUTTON_EVENT:
      // A button event fills the other member of the union, so the movement fields must not be
      // read for it.
      x = y = z = 0;
      if (info->u.event.value > 0)
        st->button |= info->u.event.id;
      else
        st->button &= ~info->u.event.id;
      break;
    default:
      return 0;
  }
  st->dx += x;
  st->dy += y;
  st->dz += z;
  // The flags accumulate and are not cleared here. A result of 0 therefore means that nothing has
  // changed since they were last cleared, and callers then drop the event.
  st->flags |= ((x || y || z) ? static_cast<int>(MOUSE_POSCHANGED) : 0) | (st->obutton ^ st->button);
  if (st->flags == 0) return 0;
  if (sysmouse_tty != nullptr && (sysmouse_tty->t_state & TS_ISOPEN)) {
    uint8_t buf[8];
    int n = sysmouse_packet(buf, mouse_level, st->button, x, y, z);
    for (int i = 0; i < n; i++) ttyld_rint(sysmouse_tty, buf[i]);
  }
  return st->flags;
}

// ---- the pointer and the mouse-control ioctl ------------------------------

extern "C" void set_mouse_pos(struct scr_stat *scp) {
  int fw = scp->font_width > 0 ? scp->font_width : 8;
  int fh = scp->font_size;
  int minx = scp->xoff * fw, miny = scp->yoff * fh, maxx, maxy;
  if (scp->status & SC_GRAPHICS_MODE) {
    maxx = scp->xpixel - 1;
    maxy = scp->ypixel - 1;
  } else {
    maxx = (scp->xsize + scp->xoff) * fw - 1;
    maxy = (scp->ysize + scp->yoff) * fh - 1;
  }
  scp->mouse_xpos = clamp(scp->mouse_xpos, minx, maxx);
  scp->mouse_ypos = clamp(scp->mouse_ypos, miny, maxy);
  // Graphics mode has no text cells, and a font height of 0 would divide by zero below.
  if ((scp->status & SC_GRAPHICS_MODE) || fh <= 0) return;
  // With an 8 by 16 font, 80 columns and no offsets, pixel (100, 40) is row 2, column 12, which is
  // cell 172.
  int pos = (scp->mouse_ypos / fh - scp->yoff) * scp->xsize + scp->mouse_xpos / fw - scp->xoff;
  if (pos == scp->mouse_pos && (scp->status & SC_MOUSE_MOVED)) return;
  scp->status |= SC_MOUSE_MOVED;
  scp->mouse_pos = pos;
  if ((scp->status & SC_MOUSE_VISIBLE) && (scp->status & SC_MOUSE_CUTTING)) mouse_cut(scp);
}

extern "C" void sc_mouse_move(struct scr_stat *scp, int x, int y) {
  scp->mouse_xpos = scp->mouse_oldxpos = x;
  scp->mouse_ypos = scp->mouse_oldypos = y;
  set_mouse_pos(scp);
}

extern "C" void sc_draw_mouse_image(struct scr_stat *scp) {
  if ((scp->status & SC_GRAPHICS_MODE) || scp->rndr == nullptr) return;
  struct sc_softc *sc = scp->sc;
  sc->videoio_in_progress++;
  (*scp->rndr->draw_mouse)(scp, scp->mouse_xpos, scp->mouse_ypos, 1);
  // The place where the image was drawn is remembered because the pointer may move before
  // sc_remove_mouse_image runs, which has to erase the old place and not the new one.
  scp->mouse_oldpos = scp->mouse_pos;
  scp->mouse_oldxpos = scp->mouse_xpos;
  scp->mouse_oldypos = scp->mouse_ypos;
  scp->status |= SC_MOUSE_VISIBLE;
  sc->videoio_in_progress--;
}

// The renderer draws nothing to remove the pointer: the cells it covered
// are redrawn.
extern "C" void sc_remove_mouse_image(struct scr_stat *scp) {
  if (!(scp->status & SC_MOUSE_VISIBLE)) return;
  struct sc_softc *sc = scp->sc;
  sc->videoio_in_progress++;
  if (scp->rndr != nullptr) (*scp->rndr->draw_mouse)(scp, scp->mouse_oldxpos, scp->mouse_oldypos, 0);
  // The image can reach into the next column and the next row. On an 80 by 25 screen, cell 100
  // marks 100, 101 and 181; at the last cell, 1999, imin and the row test keep the marks on the
  // screen.
  int size = scp->xsize * scp->ysize, at = scp->mouse_oldpos;
  mark_for_update(scp, at);
  mark_for_update(scp, imin(at + 1, size - 1));
  if (at + scp->xsize < size) mark_for_update(scp, imin(at + scp->xsize + 1, size - 1));
  scp->status &= ~SC_MOUSE_VISIBLE;
  sc->videoio_in_progress--;
}

// Works without the renderer: each terminal that shows a pointer loses the flag and is redrawn in
// full.
extern "C" void sc_remove_all_mouse(struct sc_softc *sc) {
  for (int i = 0; sc->dev != nullptr && i < sc->vtys; i++) {
    auto *s = sc->dev[i] != nullptr ? static_cast<struct scr_stat *>(sc->dev[i]->t_sc) : nullptr;
    if (s == nullptr || !(s->status & SC_MOUSE_VISIBLE)) continue;
    s->status &= ~SC_MOUSE_VISIBLE;
    mark_all(s);
  }
}

extern "C" void sc_mouse_paste(struct scr_stat *scp) {
  if (cut_buffer == nullptr) return;
  sc_paste(scp, cut_buffer, static_cast<int>(strlen(reinterpret_cast<char *>(cut_buffer))));
}

namespace {

// A registered process gets the signal; one that is gone loses its
// registration. Returns whether a process took the event.
bool signal_process(struct scr_stat *scp) {
  if (scp->mouse_signal <= 0) return false;
  // pfind returns the process locked, so both paths below must unlock it. The pid alone is not
  // enough, as it may have been reused; the process pointer has to match too.
  struct proc *p = pfind(scp->mouse_pid);
  if (p != nullptr && p == scp->mouse_proc) {
    psignal(p, scp->mouse_signal);
    PROC_UNLOCK(p);
    return true;
  }
  if (p != nullptr) PROC_UNLOCK(p);
  scp->mouse_signal = 0;
  scp->mouse_proc = nullptr;
  scp->mouse_pid = 0;
  return false;
}

bool cuts_here(struct scr_stat *scp) {
  return !(scp->status & (SC_GRAPHICS_MODE | SC_UNKNOWN_MODE)) && cut_buffer != nullptr;
}

int mouse_action(struct scr_stat *cur, struct mouse_info *mi) {
  int changed = 0;
  // The move comes before the buttons. A record that both moves and releases button 1 thus extends
  // the running cut to the final cell before mouse_cut_end stops it.
  if (mi->u.data.x != 0 || mi->u.data.y != 0) {
    cur->mouse_xpos += mi->u.data.x;
    cur->mouse_ypos += mi->u.data.y;
    set_mouse_pos(cur);
  }
  if (mi->operation == MOUSE_ACTION) {
    changed = cur->mouse_buttons ^ mi->u.data.buttons;
    cur->mouse_buttons = mi->u.data.buttons;
  }
  if (sysmouse_event(mi) == 0) return 0;
  int x = mi->u.data.x, y = mi->u.data.y;
  // Movement counts from 20 pixels in one record: 12 across and 16 down give 144 + 256 = 400. Less
  // than that with no button held leaves the screen saver alone.
  if ((mi->operation == MOUSE_ACTION && mi->u.data.buttons != 0) || x * x + y * y >= 400) sc_touch_scrn_saver();
  cur->status &= ~SC_MOUSE_HIDDEN;
  // A process that took the signal handles the mouse itself, so the console makes no cut or paste
  // for that event.
  if (signal_process(cur) || !cuts_here(cur) || mi->operation != MOUSE_ACTION || changed == 0) return 0;
  if (mi->u.data.buttons & MOUSE_BUTTON1DOWN)
    mouse_cut_start(cur);
  else
    mouse_cut_end(cur);
  if (mi->u.data.buttons & (MOUSE_BUTTON2DOWN | MOUSE_BUTTON3DOWN)) sc_mouse_paste(cur);
  return 0;
}

// For a press, value is the click count; 0 is a release. An unknown button or a negative count is
// refused before any state changes.
int mouse_button(struct scr_stat *cur, struct mouse_info *mi) {
  int id = mi->u.event.id, value = mi->u.event.value;
  if ((id & (MOUSE_STDBUTTONS | MOUSE_EXTBUTTONS)) == 0 || value < 0) return EINVAL;
  if (value > 0)
    cur->mouse_buttons |= id;
  else
    cur->mouse_buttons &= ~id;
  if (sysmouse_event(mi) == 0) return 0;
  if (value > 0) sc_touch_scrn_saver();
  cur->status &= ~SC_MOUSE_HIDDEN;
  if (signal_process(cur) || !cuts_here(cur)) return 0;
  switch (id) {
    case MOUSE_BUTTON1DOWN:
      // One click starts a drag, two take the word and three the line; a fourth only ends the cut,
      // and a fifth starts again as 5 % 4 = 1.
      switch (value % 4) {
        case 0:
          mouse_cut_end(cur);
          break;
        case 1:
          mouse_cut_start(cur);
          break;
        case 2:
          mouse_cut_word(cur);
          mouse_cut_end(cur);
          break;
        default:
          mouse_cut_line(cur);
          mouse_cut_end(cur);
          break;
      }
      break;
    case MOUSE_BUTTON2DOWN:
      if (value > 0) sc_mouse_paste(cur);
      break;
    case MOUSE_BUTTON3DOWN:
      // Releasing button 3 ends the extension unless button 1 is still down. In that case
      // mouse_cut_extend is called, which returns at once while a cut is running.
      if (value == 0 && !(cur->mouse_buttons & MOUSE_BUTTON1DOWN))
        mouse_cut_end(cur);
      else
        mouse_cut_extend(cur);
      break;
    default:
      break;
  }
  return 0;
}

// The older record: operation, x, y and buttons, or mode and signal; its
// buttons 1 and 3 are the other way round.
constexpr int kOldButtonMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

extern "C" int sc_mouse_ioctl(struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td) {
  struct mouse_info mi;
  if (cmd == OLD_CONS_MOUSECTL) {
    const auto *old = reinterpret_cast<const int32_t *>(data);
    if (old[0] < MOUSE_SHOW || old[0] > MOUSE_ACTION) return EINVAL;
    // The old record fills only part of the structure, so the rest is zeroed first.
    mi = mouse_info{};
    mi.operation = old[0];
    if (old[0] == MOUSE_MODE) {
      mi.u.mode = {old[1], old[2]};
    } else {
      mi.u.data = {old[1], old[2], 0, kOldButtonMap[old[3] & 7]};
    }
  } else if (cmd == CONS_MOUSECTL) {
    memcpy(&mi, data, sizeof mi);
  } else {
    return -3;
  }
  random_harvest(&mi, sizeof mi, 2, 0, RANDOM_MOUSE);

  auto *scp = static_cast<struct scr_stat *>(tp->t_sc);
  struct sc_softc *sc = scp->sc;
  // Two terminals matter here. Positioning, querying and signal registration apply to scp, the
  // terminal the call was made on, while real mouse events go to cur, the one being shown.
  struct scr_stat *cur = sc->cur_scp;
  int error = 0;
  switch (mi.operation) {
    case MOUSE_SHOW:
      if (!(sc->flags & SC_MOUSE_ENABLED)) {
        sc->flags |= SC_MOUSE_ENABLED;
        cur->status &= ~SC_MOUSE_HIDDEN;
        if (!(cur->status & SC_UNKNOWN_MODE)) mark_all(cur);
      }
      break;
    case MOUSE_HIDE:
      if (sc->flags & SC_MOUSE_ENABLED) {
        sc->flags &= ~SC_MOUSE_ENABLED;
        sc_remove_all_mouse(sc);
      }
      break;
    case MOUSE_MOVEABS:
      scp->mouse_xpos = mi.u.data.x;
      scp->mouse_ypos = mi.u.data.y;
      set_mouse_pos(scp);
      break;
    case MOUSE_MOVEREL:
      scp->mouse_xpos += mi.u.data.x;
      scp->mouse_ypos += mi.u.data.y;
      set_mouse_pos(scp);
      break;
    case MOUSE_GETINFO:
      mi.u.data = {scp->mouse_xpos, scp->mouse_ypos, 0, scp->mouse_buttons};
      break;
    case MOUSE_MODE:
      // A signal outside 1 to 31 is no error: it cancels the registration.
      if (mi.u.mode.signal > 0 && mi.u.mode.signal < 32 && td != nullptr) {
        scp->mouse_signal = mi.u.mode.signal;
        scp->mouse_proc = td->td_proc;
        scp->mouse_pid = td->td_proc->p_pid;
      } else {
        scp->mouse_signal = 0;
        scp->mouse_proc = nullptr;
        scp->mouse_pid = 0;
      }
      break;
    case MOUSE_ACTION:
    case MOUSE_MOTION_EVENT:
      error = mouse_action(cur, &mi);
      break;
    case MOUSE_BUTTON_EVENT:
      error = mouse_button(cur, &mi);
      break;
    case MOUSE_MOUSECHAR:
      // A negative code asks for the current one, which goes back to the caller through the copy
      // at the end.
      if (mi.u.mouse_char < 0) {
        mi.u.mouse_char = sc->mouse_char;
      } else if (mi.u.mouse_char >= 256 - 3) {
        error = EINVAL;
      } else {
        sc_remove_all_mouse(sc);
        // The old codes get the font's own glyphs back.
        if (!(cur->status & (SC_GRAPHICS_MODE | SC_PIXEL_MODE)) && cur->font != nullptr && cur->font_size > 0 &&
            sc->adp != nullptr && (sc->adp->va_flags & V_ADP_FONT))
          sc_load_font(cur, 0, cur->font_size, 8, cur->font + sc->mouse_char * cur->font_size, sc->mouse_char, 4);
        // Changed last, because restoring the glyphs above still needs the old code.
        sc->mouse_char = static_cast<uint8_t>(mi.u.mouse_char);
      }
      break;
    default:
      error = EINVAL;
      break;
  }
  // The caller's record is written only on success. The old form gets results back for
  // MOUSE_GETINFO alone.
  if (error == 0 && cmd == CONS_MOUSECTL) memcpy(data, &mi, sizeof mi);
  if (error == 0 && cmd == OLD_CONS_MOUSECTL && mi.operation == MOUSE_GETINFO) {
    auto *old = reinterpret_cast<int32_t *>(data);
    old[1] = mi.u.data.x;
    old[2] = mi.u.data.y;
    // Swapping two buttons is its own inverse, so the table used for input also serves here: 1
    // becomes 4 and 4 becomes 1.
    old[3] = kOldButtonMap[mi.u.data.buttons & 7];
  }
  (void)flag;
  return error;
}
