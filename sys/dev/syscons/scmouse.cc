// The screen console's mouse pointer and cut buffer.
//
// interim: the pointer's position, drawing and the mouse-control ioctl
// are not here; the cut buffer and the cut gestures are.

#include "dev/syscons/syscons.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/tty.h"
#include "sys/systm.h"

uint8_t *cut_buffer;
int cut_buffer_size;

// A full screen of text takes its cells, a "\r" at the end of every row
// and the terminating NUL.
extern "C" void sc_alloc_cut_buffer(struct scr_stat *scp, int wait) {
  int size = (scp->xsize + 1) * scp->ysize + 1;
  if (cut_buffer != nullptr && cut_buffer_size >= size) return;
  uint8_t *p = cut_buffer;
  cut_buffer = nullptr;
  cut_buffer_size = 0;
  if (p != nullptr) free(p, M_SYSCONS);
  p = static_cast<uint8_t *>(malloc(static_cast<size_t>(size), M_SYSCONS, wait ? M_WAITOK : M_NOWAIT));
  if (p == nullptr) return;
  p[0] = '\0';
  cut_buffer = p;
  cut_buffer_size = size;
}

extern "C" void sc_remove_cutmarking(struct scr_stat *scp) {
  if (scp->mouse_cut_end >= 0) {
    mark_for_update(scp, scp->mouse_cut_start);
    mark_for_update(scp, scp->mouse_cut_end);
  }
  scp->mouse_cut_start = scp->xsize * scp->ysize;
  scp->mouse_cut_end = -1;
  scp->status &= ~SC_MOUSE_CUTTING;
}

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
  if (scp->mouse_cut_start <= scp->mouse_cut_end) {
    *from = scp->mouse_cut_start;
    *to = scp->mouse_cut_end;
  } else {
    *from = scp->mouse_cut_end;
    *to = scp->mouse_cut_start - 1;
  }
}

void drop_final_cr() {
  size_t len = strlen(reinterpret_cast<char *>(cut_buffer));
  if (len > 0 && cut_buffer[len - 1] == '\r') cut_buffer[len - 1] = '\0';
}

}  // namespace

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
  int i = 0, blank_pos = 0;
  for (int p = from; p <= to; p++) {
    int c = sc_vtb_getc(&scp->vtb, p);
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
  scp->status |= SC_MOUSE_CUTTING;
  mark_all(scp);
}

extern "C" void mouse_cut_end(struct scr_stat *scp) {
  if (visible(scp)) scp->status &= ~SC_MOUSE_CUTTING;
}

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
  int p = to + 1;
  while (p < eol && is_blank(sc_vtb_getc(&scp->vtb, p))) p++;
  if (p >= eol) {
    to = eol - 1;
    if (end >= start) end = to;
  }
  mouse_do_cut(scp, from, to);
  scp->mouse_cut_start = start;
  scp->mouse_cut_end = end;
}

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
struct tty *sysmouse_tty;  // interim: the sysmouse device is not made

namespace {

constexpr uint8_t kButtonMap[8] = {7, 3, 5, 1, 6, 2, 4, 0};

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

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
  buf[5] = static_cast<uint8_t>((z >> 1) & 0x7f);
  buf[6] = static_cast<uint8_t>((z - (z >> 1)) & 0x7f);
  buf[7] = static_cast<uint8_t>((~buttons >> 3) & 0x7f);
  return 8;
}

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
  st->flags |= ((x || y || z) ? static_cast<int>(MOUSE_POSCHANGED) : 0) | (st->obutton ^ st->button);
  if (st->flags == 0) return 0;
  if (sysmouse_tty != nullptr && (sysmouse_tty->t_state & TS_ISOPEN)) {
    uint8_t buf[8];
    int n = sysmouse_packet(buf, mouse_level, st->button, x, y, z);
    for (int i = 0; i < n; i++) ttyld_rint(sysmouse_tty, buf[i]);
  }
  return st->flags;
}
