// Video modes of the screen console's screens: a new mode's sizes, buffers
// and font, setting the adapter for the shown screen, and the border.

#include "dev/fb/fbreg.h"
#include "dev/syscons/sctermvar.h"
#include "sys/errno.h"
#include "sys/fbio.h"
#include "sys/signal.h"
#include "sys/tty.h"

namespace {

video_switch_t *switch_of(struct scr_stat *scp) { return vidsw[scp->sc->adp->va_index]; }

int get_info(struct scr_stat *scp, int mode, video_info_t *info) {
  return (*switch_of(scp)->get_info)(scp->sc->adp, mode, info);
}

// The unit's font for a cell height and whether it is loaded.
uint8_t *font_for(struct sc_softc *sc, int height, bool *loaded) {
  if (height < 14) {
    *loaded = sc->fonts_loaded & FONT_8;
    return sc->font_8;
  }
  if (height < 16) {
    *loaded = sc->fonts_loaded & FONT_14;
    return sc->font_14;
  }
  *loaded = sc->fonts_loaded & FONT_16;
  return sc->font_16;
}

// Tells the terminal's foreground group when its window changed size.
void resize_window(struct tty *tp, int cols, int rows, int xpixel, int ypixel, bool pixels) {
  if (tp == nullptr) return;
  struct winsize *ws = &tp->t_winsize;
  bool changed = pixels ? ws->ws_xpixel != xpixel || ws->ws_ypixel != ypixel : ws->ws_col != cols || ws->ws_row != rows;
  if (!changed) return;
  if (pixels) {
    ws->ws_xpixel = static_cast<uint16_t>(xpixel);
    ws->ws_ypixel = static_cast<uint16_t>(ypixel);
  } else {
    ws->ws_col = static_cast<uint16_t>(cols);
    ws->ws_row = static_cast<uint16_t>(rows);
  }
  tty_pgsignal(tp->t_pgrp, SIGWINCH);
}

}  // namespace

extern "C" int sc_alloc_scr_buffer(struct scr_stat *scp, int wait, int discard) {
  struct sc_vtb_t new_scr;
  sc_vtb_init(&new_scr, VTB_MEMORY, scp->xsize, scp->ysize, nullptr, wait);
  if (!(new_scr.vtb_flags & VTB_VALID)) return ENOMEM;
  struct sc_vtb_t old = scp->vtb;
  sc_vtb_clear(&new_scr, scp->sc->scr_map[0x20], 0x0700);
  if (!discard && (old.vtb_flags & VTB_VALID)) {
    // Rows keep their place; a narrower or shorter screen keeps what fits.
    int cols = old.vtb_cols < new_scr.vtb_cols ? old.vtb_cols : new_scr.vtb_cols;
    int rows = old.vtb_rows < new_scr.vtb_rows ? old.vtb_rows : new_scr.vtb_rows;
    for (int r = 0; r < rows; r++) sc_vtb_copy(&old, r * old.vtb_cols, &new_scr, r * new_scr.vtb_cols, cols);
    scp->cursor_oldpos = scp->cursor_pos;
  }
  scp->vtb = new_scr;
  sc_vtb_destroy(&old);
  scp->mouse_xpos = scp->xpixel / 2;
  scp->mouse_ypos = scp->ypixel / 2;
  return 0;
}

extern "C" int set_mode(struct scr_stat *scp) {
  struct sc_softc *sc = scp->sc;
  video_info_t info;
  if (get_info(scp, scp->mode, &info)) return 1;
  if (scp == sc->cur_scp) {
    (void)(*switch_of(scp)->set_mode)(sc->adp, scp->mode);
    if (scp->rndr != nullptr) (*scp->rndr->init)(scp);
    sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize, reinterpret_cast<void *>(sc->adp->va_window), 0);
    if (!(scp->status & (SC_GRAPHICS_MODE | SC_PIXEL_MODE))) {
      bool loaded;
      uint8_t *font = font_for(sc, scp->font_size, &loaded);
      if (loaded) sc_load_font(scp, 0, scp->font_size < 14 ? 8 : scp->font_size < 16 ? 14 : 16, 8, font, 0, 256);
      sc_show_font(scp, 0);
      mark_all(scp);
    }
  }
  sc_set_border(scp, scp->border);
  sc_set_cursor_image(scp);
  return 0;
}

extern "C" int sc_set_text_mode(struct scr_stat *scp, struct tty *tp, int mode, int xsize, int ysize, int fontsize,
                                int fontwidth) {
  struct sc_softc *sc = scp->sc;
  video_info_t info;
  if (get_info(scp, mode, &info)) return ENODEV;
  if (fontsize <= 0) fontsize = info.vi_cheight;
  if (fontwidth <= 0) fontwidth = info.vi_cwidth;
  bool loaded;
  uint8_t *font = font_for(sc, fontsize, &loaded);
  if (!loaded) return EINVAL;
  if (xsize <= 0) xsize = info.vi_width;
  if (ysize <= 0) ysize = info.vi_height;
  if (xsize > info.vi_width || ysize > info.vi_height) return EINVAL;

  sc_clean_up(scp);
  struct sc_rndr_sw *rndr = sc_render_match(scp, sc->adp->va_name, 0);
  if (rndr == nullptr) return ENODEV;
  if (scp->history != nullptr) sc_hist_save(scp);

  int prev_ysize = scp->ysize;
  scp->status |= SC_UNKNOWN_MODE | SC_MOUSE_HIDDEN;
  scp->status &= ~(SC_GRAPHICS_MODE | SC_PIXEL_MODE | SC_SAVER_RUNNING);
  scp->mode = mode;
  scp->xsize = xsize;
  scp->ysize = ysize;
  scp->xoff = scp->yoff = 0;
  scp->xpixel = xsize * 8;
  scp->ypixel = fontsize * ysize;
  scp->font = font;
  scp->font_size = fontsize;
  scp->font_width = fontwidth;

  (void)sc_alloc_scr_buffer(scp, 1, 0);
  (void)sc_init_emulator(scp, nullptr);
  sc_alloc_cut_buffer(scp, 0);
  (void)sc_alloc_history_buffer(scp, scp->history != nullptr ? scp->history->vtb_rows : 0, prev_ysize, 0);
  if (scp == sc->cur_scp) (void)set_mode(scp);
  scp->status &= ~SC_UNKNOWN_MODE;

  resize_window(tp, xsize, ysize, 0, 0, false);
  return 0;
}

extern "C" int sc_set_graphics_mode(struct scr_stat *scp, struct tty *tp, int mode) {
  struct sc_softc *sc = scp->sc;
  video_info_t info;
  if (get_info(scp, mode, &info)) return ENODEV;
  sc_clean_up(scp);
  struct sc_rndr_sw *rndr = sc_render_match(scp, sc->adp->va_name, SC_GRAPHICS_MODE);
  if (rndr == nullptr) return ENODEV;
  scp->status |= SC_GRAPHICS_MODE | SC_UNKNOWN_MODE | SC_MOUSE_HIDDEN;
  scp->status &= ~(SC_PIXEL_MODE | SC_SAVER_RUNNING);
  scp->mode = mode;
  scp->xoff = scp->yoff = 0;
  scp->xpixel = info.vi_width;
  scp->ypixel = info.vi_height;
  scp->font = nullptr;
  scp->font_size = 0;
  scp->mouse_xpos = scp->xpixel / 2;
  scp->mouse_ypos = scp->ypixel / 2;
  (void)sc_init_emulator(scp, nullptr);
  if (scp == sc->cur_scp) (void)set_mode(scp);
  scp->status &= ~SC_UNKNOWN_MODE;
  resize_window(tp, 0, 0, scp->xpixel, scp->ypixel, true);
  return 0;
}

extern "C" int sc_set_pixel_mode(struct scr_stat *scp, struct tty *tp, int xsize, int ysize, int fontsize,
                                 int fontwidth) {
  (void)scp, (void)tp, (void)xsize, (void)ysize, (void)fontsize, (void)fontwidth;
  return ENODEV;  // no raster text on these adapters
}

extern "C" void sc_set_border(struct scr_stat *scp, int color) {
  struct sc_softc *sc = scp->sc;
  scp->border = color;
  if (scp != sc->cur_scp || scp->rndr == nullptr) return;
  sc->videoio_in_progress++;
  (*scp->rndr->draw_border)(scp, color);
  sc->videoio_in_progress--;
}

extern "C" void sc_load_font(struct scr_stat *scp, int page, int size, int width, uint8_t *buf, int base, int count) {
  struct sc_softc *sc = scp->sc;
  sc->font_loading_in_progress++;
  (void)(*switch_of(scp)->load_font)(sc->adp, page, size, width, buf, base, count);
  sc->font_loading_in_progress--;
}

extern "C" void sc_save_font(struct scr_stat *scp, int page, int size, int width, uint8_t *buf, int base, int count) {
  struct sc_softc *sc = scp->sc;
  sc->font_loading_in_progress++;
  (void)(*switch_of(scp)->save_font)(sc->adp, page, size, width, buf, base, count);
  sc->font_loading_in_progress--;
}

extern "C" void sc_show_font(struct scr_stat *scp, int page) {
  (void)(*switch_of(scp)->show_font)(scp->sc->adp, page);
}
