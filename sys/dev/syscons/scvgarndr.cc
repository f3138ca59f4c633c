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
#include "machine/cpufunc.h"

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

constexpr int kMaxFontHeight = 32;

bool loads_fonts(struct scr_stat *scp) { return (adapter_of(scp)->va_flags & V_ADP_FONT) && scp->font != nullptr; }

// A character cursor where fonts load is the cell's own glyph with the
// cursor's scan lines inverted, shown from the unit's cursor character;
// elsewhere the cell's colours change.
void draw_txtcharcursor(struct scr_stat *scp, int at, int c, int a) {
  scp->cursor_saveunder_char = c;
  scp->cursor_saveunder_attr = a;
  int h = scp->font_size;
  if ((scp->curs_attr.flags & CONS_CHAR_CURSOR) && loads_fonts(scp) && h > 0 && h <= kMaxFontHeight) {
    uint8_t glyph[kMaxFontHeight];
    memcpy(glyph, scp->font + (c & 0xff) * h, static_cast<size_t>(h));
    int base = scp->curs_attr.base, height = scp->curs_attr.height;
    for (int row = h - base - height; row < h - base; row++)
      if (row >= 0 && row < h) glyph[row] = static_cast<uint8_t>(~glyph[row]);
    struct sc_softc *sc = scp->sc;
    sc_load_font(scp, 0, h, 8, glyph, sc->cursor_char, 1);
    sc_vtb_putc(&scp->scr, at, sc->cursor_char, a);
    return;
  }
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

// The pointer image, 16 rows, bit 15 leftmost.
constexpr uint16_t kPointerAnd[16] = {0xc000, 0xe000, 0xf000, 0xf800, 0xfc00, 0xfe00, 0xff00, 0xff80,
                                      0xfe00, 0x1e00, 0x1f00, 0x0f00, 0x0f00, 0,      0,      0};
constexpr uint16_t kPointerOr[16] = {0,      0x4000, 0x6000, 0x7000, 0x7800, 0x7c00, 0x7e00, 0x6800,
                                     0x0c00, 0x0c00, 0x0600, 0x0600, 0,      0,      0,      0};
constexpr int kPointerRows = 16;
constexpr int kRetraceBit = 0x08;
constexpr int kRetraceWaitReads = 100000;

// Loading glyphs while the display reads them flickers: wait for the
// vertical retrace, but not for ever.
void wait_for_retrace(struct scr_stat *scp) {
  u_int port = adapter_of(scp)->va_crtc_addr + 6;
  for (int i = 0; i < kRetraceWaitReads; i++)
    if (inb(port) & kRetraceBit) return;
}

// The pointer merged into the glyphs of the 2 x 2 cells under it, loaded
// at the unit's four pointer characters, which the cells then show.
void draw_glyph_pointer(struct scr_stat *scp, int at, int x, int y) {
  int h = scp->font_size, size = scp->xsize * scp->ysize;
  uint8_t glyphs[4][kMaxFontHeight] = {};
  const int cells[4] = {at, at + 1, at + scp->xsize, at + scp->xsize + 1};
  bool last_col = (at % scp->xsize) == scp->xsize - 1;
  for (int i = 0; i < 4; i++) {
    if (cells[i] >= size || ((i & 1) && last_col)) continue;
    memcpy(glyphs[i], scp->font + sc_vtb_getc(&scp->vtb, cells[i]) * h, static_cast<size_t>(h));
  }
  int xoff = x % 8, yoff = y % h;
  for (int i = 0; i < kPointerRows; i++) {
    int row = yoff + i;
    if (row >= 2 * h) break;
    uint8_t *left = row < h ? &glyphs[0][row] : &glyphs[2][row - h];
    uint8_t *right = row < h ? &glyphs[1][row] : &glyphs[3][row - h];
    int bits = (*left << 8) | *right;
    bits = (bits & ~(kPointerAnd[i] >> xoff)) | (kPointerOr[i] >> xoff);
    *left = static_cast<uint8_t>(bits >> 8);
    *right = static_cast<uint8_t>(bits);
  }
  uint8_t packed[4 * kMaxFontHeight];
  for (int i = 0; i < 4; i++) memcpy(packed + i * h, glyphs[i], static_cast<size_t>(h));
  struct sc_softc *sc = scp->sc;
  wait_for_retrace(scp);
  sc_load_font(scp, 0, h, 8, packed, sc->mouse_char, 4);
  for (int i = 0; i < 4; i++) {
    if (cells[i] >= size || ((i & 1) && last_col)) continue;
    sc_vtb_putc(&scp->scr, cells[i], sc->mouse_char + i, sc_vtb_geta(&scp->vtb, cells[i]));
  }
}

void vga_txtmouse(struct scr_stat *scp, int x, int y, int on) {
  if (!on) return;  // the screen update redraws the cells
  int at = (y / scp->font_size - scp->yoff) * scp->xsize + x / 8 - scp->xoff;
  if (at < 0 || at >= scp->xsize * scp->ysize) return;
  if (loads_fonts(scp) && scp->font_size <= kMaxFontHeight) {
    draw_glyph_pointer(scp, at, x, y);
    return;
  }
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

// A graphics screen's border is the adapter's overscan colour, as a text
// screen's is (no pixel mode draws into the frame buffer here).
void vga_grborder(struct scr_stat *scp, int color) { vga_txtborder(scp, color); }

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
