// Renderers of the screen console: they copy a screen's memory buffer to
// the adapter's text window and draw the cursor, the border and the mouse
// pointer there. A renderer is found by the adapter's name and by whether
// the screen is in a text or a graphics mode.

#include "dev/fb/fbreg.h"
#include "dev/syscons/syscons.h"
#include "sys/errno.h"
#include "sys/fbio.h"
#include "sys/libkern.h"
#include "sys/linker_set.h"

SET_DECLARE(scrndr_set, struct sc_renderer);
SET_DECLARE(vga_set, struct sc_renderer);

namespace {

struct sc_renderer *sc_rndr_list;

video_adapter_t *adapter_of(struct scr_stat *scp) { return scp->sc->adp; }
video_switch_t *switch_of(struct scr_stat *scp) { return vidsw[scp->sc->adp->va_index]; }

// Foreground and background exchanged, blink and bright bits kept.
int flip_attr(int a) { return (a & 0x8800) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4); }

// Background colours for the pointer of adapters that cannot load fonts,
// by the cell's old background.
constexpr uint16_t kPointerBackground[16] = {6, 6, 6, 6, 2, 2, 2, 6, 14, 14, 14, 14, 10, 10, 10, 14};

void vga_nop(struct scr_stat *) {}

void vga_txtclear(struct scr_stat *scp, int c, int attr) { sc_vtb_clear(&scp->scr, c, attr); }

void vga_txtborder(struct scr_stat *scp, int color) { (void)(*switch_of(scp)->set_border)(adapter_of(scp), color); }

void vga_txtdraw(struct scr_stat *scp, int from, int count, int flip) {
  if (from < 0) from = 0;
  if (count > scp->vtb.vtb_size - from) count = scp->vtb.vtb_size - from;
  if (count <= 0) return;
  if (!flip) {
    sc_vtb_copy(&scp->vtb, from, &scp->scr, from, count);
    return;
  }
  for (int at = from; at < from + count; at++)
    sc_vtb_putc(&scp->scr, at, sc_vtb_getc(&scp->vtb, at), flip_attr(sc_vtb_geta(&scp->vtb, at)));
}

void vga_txtcursor_shape(struct scr_stat *scp, int base, int height, int blink) {
  if (base < 0 || base >= scp->font_size) return;
  (void)(*switch_of(scp)->set_hw_cursor_shape)(adapter_of(scp), base, height, scp->font_size, blink);
}

// interim: the character cursor always changes the cell's colours; the
// glyph-inverting form for adapters that load fonts is not built.
void draw_txtcharcursor(struct scr_stat *scp, int at, int c, int a) {
  scp->cursor_saveunder_char = c;
  scp->cursor_saveunder_attr = a;
  if ((a & 0x7000) == 0x7000) {
    a &= 0x8f00;
    if ((a & 0x0f00) == 0) a |= 0x0700;
  } else {
    a |= 0x7000;
    if ((a & 0x0700) == 0x0700) a &= 0xf000;
  }
  sc_vtb_putc(&scp->scr, at, c, a);
}

void vga_txtcursor(struct scr_stat *scp, int at, int blink, int on, int flip) {
  if (scp->curs_attr.height <= 0) return;
  if (blink) {
    scp->status |= SC_VR_CURSOR_BLINK;
    if (on) {
      scp->status |= SC_VR_CURSOR_ON;
      (void)(*switch_of(scp)->set_hw_cursor)(adapter_of(scp), at % scp->xsize, at / scp->xsize);
    } else {
      if (scp->status & SC_VR_CURSOR_ON) (void)(*switch_of(scp)->set_hw_cursor)(adapter_of(scp), -1, -1);
      scp->status &= ~SC_VR_CURSOR_ON;
    }
    return;
  }
  scp->status &= ~SC_VR_CURSOR_BLINK;
  if (on) {
    scp->status |= SC_VR_CURSOR_ON;
    draw_txtcharcursor(scp, at, sc_vtb_getc(&scp->vtb, at), sc_vtb_geta(&scp->vtb, at));
  } else {
    int a = scp->cursor_saveunder_attr;
    if (flip) a = flip_attr(a);
    if (scp->status & SC_VR_CURSOR_ON) sc_vtb_putc(&scp->scr, at, scp->cursor_saveunder_char, a);
    scp->status &= ~SC_VR_CURSOR_ON;
  }
}

// interim: the pointer always changes the colours of the cell under it;
// the glyph-merging form for adapters that load fonts is not built.
void vga_txtmouse(struct scr_stat *scp, int x, int y, int on) {
  if (!on) return;  // the screen update redraws the cells
  int at = (y / scp->font_size - scp->yoff) * scp->xsize + x / 8 - scp->xoff;
  if (at < 0 || at >= scp->xsize * scp->ysize) return;
  int a = sc_vtb_geta(&scp->vtb, at);
  if (adapter_of(scp)->va_flags & V_ADP_COLOR)
    a = (a & 0x8000) | 0x0f00 | (kPointerBackground[(a >> 12) & 0xf] << 12);
  else
    a = flip_attr(a);
  sc_vtb_putc(&scp->scr, at, sc_vtb_getc(&scp->vtb, at), a);
}

void vga_nop_clear(struct scr_stat *, int, int) {}
void vga_nop_draw(struct scr_stat *, int, int, int) {}
void vga_nop_shape(struct scr_stat *, int, int, int) {}
void vga_nop_cursor(struct scr_stat *, int, int, int, int) {}
void vga_nop_blink(struct scr_stat *, int, int) {}
void vga_nop_mouse(struct scr_stat *, int, int, int) {}

// interim: the graphics border of planar and packed modes is not drawn.
void vga_grborder(struct scr_stat *scp, int color) { (void)scp, (void)color; }

struct sc_rndr_sw txtrndrsw = {
    vga_nop, vga_txtclear, vga_txtborder, vga_txtdraw, vga_txtcursor_shape, vga_txtcursor, vga_nop_blink, vga_nop,
    vga_txtmouse,
};

struct sc_rndr_sw grrndrsw = {
    vga_nop, vga_nop_clear, vga_grborder, vga_nop_draw, vga_nop_shape, vga_nop_cursor, vga_nop_blink, vga_nop,
    vga_nop_mouse,
};

struct sc_renderer mda_txt = {"mda", 0, &txtrndrsw, nullptr};
struct sc_renderer cga_txt = {"cga", 0, &txtrndrsw, nullptr};
struct sc_renderer ega_txt = {"ega", 0, &txtrndrsw, nullptr};
struct sc_renderer vga_txt = {"vga", 0, &txtrndrsw, nullptr};
struct sc_renderer cga_gr = {"cga", SC_RNDR_GRAPHICS, &grrndrsw, nullptr};
struct sc_renderer ega_gr = {"ega", SC_RNDR_GRAPHICS, &grrndrsw, nullptr};
struct sc_renderer vga_gr = {"vga", SC_RNDR_GRAPHICS, &grrndrsw, nullptr};

}  // namespace

DATA_SET(scrndr_set, mda_txt);
DATA_SET(scrndr_set, cga_txt);
DATA_SET(scrndr_set, ega_txt);
DATA_SET(scrndr_set, vga_txt);
DATA_SET(scrndr_set, cga_gr);
DATA_SET(scrndr_set, ega_gr);
DATA_SET(scrndr_set, vga_gr);
DATA_SET(vga_set, mda_txt);
DATA_SET(vga_set, cga_txt);
DATA_SET(vga_set, ega_txt);
DATA_SET(vga_set, vga_txt);
DATA_SET(vga_set, cga_gr);
DATA_SET(vga_set, ega_gr);
DATA_SET(vga_set, vga_gr);

extern "C" int sc_render_add(struct sc_renderer *rndr) {
  rndr->link = sc_rndr_list;
  sc_rndr_list = rndr;
  return 0;
}

extern "C" int sc_render_remove(struct sc_renderer *rndr) {
  (void)rndr;
  return EBUSY;  // a renderer may be in use by any screen
}

extern "C" struct sc_rndr_sw *sc_render_match(struct scr_stat *scp, const char *name, int mode) {
  scp->status &= ~(SC_VR_CURSOR_ON | SC_VR_CURSOR_BLINK);
  mode = (mode & (SC_GRAPHICS_MODE | SC_PIXEL_MODE)) ? SC_RNDR_GRAPHICS : 0;
  if (sc_rndr_list != nullptr) {
    for (struct sc_renderer *r = sc_rndr_list; r != nullptr; r = r->link)
      if (strcmp(r->name, name) == 0 && r->mode == mode) return r->rndrsw;
    return nullptr;
  }
  struct sc_renderer **p;
  SET_FOREACH(p, scrndr_set) {
    if (strcmp((*p)->name, name) == 0 && (*p)->mode == mode) return (*p)->rndrsw;
  }
  return nullptr;
}

// The "scrndr-vga" module: its records join the list at load and stay.
extern "C" int scrndr_vga_event(int type) {
  struct sc_renderer **p;
  int error = 0;
  SET_FOREACH(p, vga_set) {
    if (type == 0)
      (void)sc_render_add(*p);
    else if (type == 1)
      error = sc_render_remove(*p);
  }
  return error;
}
