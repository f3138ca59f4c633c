// Video modes of the screen console's screens: a new mode's sizes, buffers
// and font, setting the adapter for the shown screen, and the border.

#include "dev/fb/fbreg.h"
#include "dev/syscons/sctermvar.h"
#include "sys/errno.h"
#include "sys/ioccom.h"
#include "sys/libkern.h"
#include "sys/fbio.h"
#include "sys/signal.h"
#include "sys/tty.h"

namespace {

// Looked up on each call, so a change of the unit's adapter takes effect at once. The adapter must
// not be null; sc_vid_ioctl checks that before it calls anything here.
video_switch_t *switch_of(struct scr_stat *scp) { return vidsw[scp->sc->adp->va_index]; }

// Nonzero means the adapter can't describe the mode. The mode setters use this as their first
// test, before they touch the screen.
int get_info(struct scr_stat *scp, int mode, video_info_t *info) {
  return (*switch_of(scp)->get_info)(scp->sc->adp, mode, info);
}

// The unit's font for a cell height and whether it is loaded.
uint8_t *font_for(struct sc_softc *sc, int height, bool *loaded) {
  // The limits round down to the nearest font: height 13 takes font_8, 15 takes font_14, and 16 or
  // more takes font_16. The pointer is returned even when the font isn't loaded, so callers must
  // look at *loaded.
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
  // Only the pair being set is compared. A text change leaves the pixel sizes alone and a graphics
  // change leaves the rows and columns alone. Setting the same size again sends no signal.
  bool changed = pixels ? ws->ws_xpixel != xpixel || ws->ws_ypixel != ypixel : ws->ws_col != cols || ws->ws_row != rows;
  if (!changed) return;
  if (pixels) {
    ws->ws_xpixel = static_cast<uint16_t>(xpixel);
    ws->ws_ypixel = static_cast<uint16_t>(ypixel);
  } else {
    ws->ws_col = static_cast<uint16_t>(cols);
    ws->ws_row = static_cast<uint16_t>(rows);
  }
  // Sent after the new size is stored, so a process that asks for the size in its handler gets the
  // new one.
  tty_pgsignal(tp->t_pgrp, SIGWINCH);
}

}  // namespace

// Replaces the screen's memory buffer with one of the current xsize by ysize. The new buffer is
// made first, so when that fails the screen keeps its old one and ENOMEM is returned.
extern "C" int sc_alloc_scr_buffer(struct scr_stat *scp, int wait, int discard) {
  struct sc_vtb_t new_scr;
  sc_vtb_init(&new_scr, VTB_MEMORY, scp->xsize, scp->ysize, nullptr, wait);
  if (!(new_scr.vtb_flags & VTB_VALID)) return ENOMEM;
  struct sc_vtb_t old = scp->vtb;
  // Cells that the copy below doesn't reach stay blank, with foreground 7 on background 0.
  sc_vtb_clear(&new_scr, scp->sc->scr_map[0x20], 0x0700);
  if (!discard && (old.vtb_flags & VTB_VALID)) {
    // Rows keep their place; a narrower or shorter screen keeps what fits.
    int cols = old.vtb_cols < new_scr.vtb_cols ? old.vtb_cols : new_scr.vtb_cols;
    int rows = old.vtb_rows < new_scr.vtb_rows ? old.vtb_rows : new_scr.vtb_rows;
    // Offsets are computed with each buffer's own width. Going from 80 to 132 columns, row 2 is
    // read at 160 and written at 264, 80 cells long; one straight copy would shear the rows.
    for (int r = 0; r < rows; r++) sc_vtb_copy(&old, r * old.vtb_cols, &new_scr, r * new_scr.vtb_cols, cols);
    scp->cursor_oldpos = scp->cursor_pos;
  }
  scp->vtb = new_scr;
  sc_vtb_destroy(&old);
  // Centres the pointer, so xpixel and ypixel must already hold the new mode's sizes when this is
  // called.
  scp->mouse_xpos = scp->xpixel / 2;
  scp->mouse_ypos = scp->ypixel / 2;
  return 0;
}

// Applies the mode already recorded in the screen. The adapter is switched only for the shown
// screen; for a hidden one the fields simply wait until it is shown and this runs again. Returns 1
// when the adapter doesn't know the mode.
extern "C" int set_mode(struct scr_stat *scp) {
  struct sc_softc *sc = scp->sc;
  video_info_t info;
  if (get_info(scp, scp->mode, &info)) return 1;
  if (scp == sc->cur_scp) {
    (void)(*switch_of(scp)->set_mode)(sc->adp, scp->mode);
    if (scp->rndr != nullptr) (*scp->rndr->init)(scp);
    // Lays scr over the adapter's window rather than over allocated memory. It follows the mode
    // switch so that it uses the window address then in force.
    sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize, reinterpret_cast<void *>(sc->adp->va_window), 0);
    if (!(scp->status & (SC_GRAPHICS_MODE | SC_PIXEL_MODE))) {
      bool loaded;
      uint8_t *font = font_for(sc, scp->font_size, &loaded);
      // The size passed must be that of the font chosen, not of the cell: a font_size of 15
      // selects font_14 and is loaded as 14 rows per glyph. All 256 characters are replaced.
      if (loaded) sc_load_font(scp, 0, scp->font_size < 14 ? 8 : scp->font_size < 16 ? 14 : 16, 8, font, 0, 256);
      sc_show_font(scp, 0);
      mark_all(scp);
    }
  }
  // Done for a hidden screen too, where it only records the colour.
  sc_set_border(scp, scp->border);
  sc_set_cursor_image(scp);
  return 0;
}

// Puts the screen into a text mode; sizes of zero or less mean the mode's own. The mode, font and
// size checks come before anything is changed. After them the fields are set, then the buffers are
// rebuilt from those fields, and last the adapter is switched if the screen is shown.
extern "C" int sc_set_text_mode(struct scr_stat *scp, struct tty *tp, int mode, int xsize, int ysize, int fontsize,
                                int fontwidth) {
  struct sc_softc *sc = scp->sc;
  video_info_t info;
  if (get_info(scp, mode, &info)) return ENODEV;
  if (fontsize <= 0) fontsize = info.vi_cheight;
  if (fontwidth <= 0) fontwidth = info.vi_cwidth;
  bool loaded;
  uint8_t *font = font_for(sc, fontsize, &loaded);
  // Without glyphs the mode would show no readable text, so it is refused while the old one is
  // still whole.
  if (!loaded) return EINVAL;
  if (xsize <= 0) xsize = info.vi_width;
  if (ysize <= 0) ysize = info.vi_height;
  // A screen may use less than the mode offers, such as 80 x 25 in an 80 x 50 mode, but never
  // more.
  if (xsize > info.vi_width || ysize > info.vi_height) return EINVAL;

  sc_clean_up(scp);
  struct sc_rndr_sw *rndr = sc_render_match(scp, sc->adp->va_name, 0);
  if (rndr == nullptr) return ENODEV;
  if (scp->history != nullptr) sc_hist_save(scp);

  // Saved before ysize is overwritten, because the history buffer is rebuilt below with the former
  // height.
  int prev_ysize = scp->ysize;
  // Marks the screen as being in transition while its sizes and buffers disagree; the flag is
  // dropped once the mode is set. Until then KDGETMODE answers KD_GRAPHICS.
  scp->status |= SC_UNKNOWN_MODE | SC_MOUSE_HIDDEN;
  scp->status &= ~(SC_GRAPHICS_MODE | SC_PIXEL_MODE | SC_SAVER_RUNNING);
  scp->mode = mode;
  scp->xsize = xsize;
  scp->ysize = ysize;
  scp->xoff = scp->yoff = 0;
  // Cells count as eight pixels wide, so 80 x 25 with a 16-row font gives 640 x 400.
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

// Graphics counterpart of sc_set_text_mode. It doesn't rebuild the text buffer or change xsize and
// ysize, and pixel sizes come straight from the adapter's mode record.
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
  // No font belongs to a graphics screen; set_mode skips its font loading because SC_GRAPHICS_MODE
  // is set.
  scp->font = nullptr;
  scp->font_size = 0;
  // The pointer is centred here because this path doesn't go through sc_alloc_scr_buffer.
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

// The colour is recorded even for a hidden screen, and set_mode passes it back in when the screen
// is shown, so each screen keeps its own border.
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
  // A counter rather than a flag, so a nested load or save leaves it nonzero until the outermost
  // one has finished.
  sc->font_loading_in_progress++;
  (void)(*switch_of(scp)->load_font)(sc->adp, page, size, width, buf, base, count);
  sc->font_loading_in_progress--;
}

// Reverse of sc_load_font: the glyphs go from the adapter into buf, which needs room for count
// glyphs.
extern "C" void sc_save_font(struct scr_stat *scp, int page, int size, int width, uint8_t *buf, int base, int count) {
  struct sc_softc *sc = scp->sc;
  sc->font_loading_in_progress++;
  (void)(*switch_of(scp)->save_font)(sc->adp, page, size, width, buf, base, count);
  sc->font_loading_in_progress--;
}

extern "C" void sc_show_font(struct scr_stat *scp, int page) {
  (void)(*switch_of(scp)->show_font)(scp->sc->adp, page);
}

namespace {

constexpr u_long KDSETMODE = 0x20004b0a, KDGETMODE = 0x40044b09, KDSBORDER = 0x20004b0d;
constexpr int KD_TEXT = 0, KD_GRAPHICS = 1, KD_TEXT1 = 2;
constexpr u_long CONS_SETWINORG = 0x20006368, CONS_CURRENTADP = 0x40046364, CONS_CURRENT = 0x40046301,
                 CONS_GET = 0x40046302, CONS_ADPINFO = 0xc0a46365, CONS_MODEINFO = 0xc0a46366,
                 CONS_FINDMODE = 0xc0a46367;
// The older, shorter forms of the adapter and mode records: their leading
// fields.
constexpr u_long OCONS_ADPINFO = 0xc0306365, OCONS_ADPINFO2 = 0xc0586365, OCONS_MODEINFO = 0xc0346366,
                 OCONS_FINDMODE = 0xc0346367;
constexpr u_long kSwitchModeGroup = 0x20005300;

// Mode numbers of the switch-mode commands, text and graphics.
constexpr int kTextModes[] = {0x00, 0x01, 0x02, 0x03, 0x07, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
                              0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d,
                              0x2e, 0x2f, 0x30, 0x31, 0x70, 0x71, 0xc8, 0xc9, 0xca, 0xcb, 0xcc};
constexpr int kGraphicsModes[] = {0x04, 0x05, 0x06, 0x0d, 0x0e, 0x10, 0x12, 0x1a, 0x1b, 0x1c, 0x25};

// Frame-buffer commands that reach the adapter only from the shown screen.
constexpr u_long kShownOnly[] = {0x40044608, 0x4004461c, 0x4004466f, 0x4008466d, 0x40184600, 0x40584606,
                                 0x80044607, 0x8004461a, 0x8004461b, 0x80044670, 0x80044673, 0x8008466e,
                                 0x80144603, 0x80144604, 0x80184671, 0x80184672, 0x802c4618, 0xc02c4619,
                                 0x4004466b};

// The array is taken by reference so that its length is deduced and can't drift from the table.
template <size_t N>
bool listed(const int (&modes)[N], int mode) {
  for (int m : modes)
    if (m == mode) return true;
  return false;
}

bool shown_only(u_long cmd) {
  for (u_long c : kShownOnly)
    if (c == cmd) return true;
  return false;
}

// A command that reaches this point has been recognised, so an adapter's -3 becomes ENODEV. Passed
// on unchanged, it would tell the caller of sc_vid_ioctl that the command wasn't a video command.
int adapter_ioctl(video_adapter_t *adp, u_long cmd, caddr_t data) {
  int error = (*vidsw[adp->va_index]->ioctl)(adp, cmd, data);
  return error == SC_IOCTL_NOT_HANDLED ? ENODEV : error;
}

// The unknown flag counts because KD_GRAPHICS sets only that one, without a graphics mode on the
// adapter.
bool graphics_or_unknown(const struct scr_stat *scp) { return scp->status & (SC_GRAPHICS_MODE | SC_UNKNOWN_MODE); }

// KD_TEXT reloads the palette and hides the hardware cursor before doing what KD_TEXT1 does.
// KD_GRAPHICS leaves the adapter's mode alone and only marks the screen.
int set_display_mode(struct scr_stat *scp, struct tty *tp, int how) {
  struct sc_softc *sc = scp->sc;
  switch (how) {
    case KD_TEXT:
      if (scp->status & SC_GRAPHICS_MODE) return EINVAL;
      (void)(*vidsw[sc->adp->va_index]->load_palette)(sc->adp, sc->palette);
      (void)(*vidsw[sc->adp->va_index]->set_hw_cursor)(sc->adp, -1, -1);
      [[fallthrough]];
    case KD_TEXT1:
      // Tested again because KD_TEXT1 enters here directly.
      if (scp->status & SC_GRAPHICS_MODE) return EINVAL;
      sc_clean_up(scp);
      scp->status |= SC_MOUSE_HIDDEN;
      scp->status &= ~SC_UNKNOWN_MODE;
      if (scp == sc->cur_scp) (void)set_mode(scp);
      sc_clear_screen(scp);
      return 0;
    case KD_GRAPHICS:
      sc_clean_up(scp);
      scp->status |= SC_UNKNOWN_MODE | SC_MOUSE_HIDDEN;
      return 0;
    default: return EINVAL;
  }
  (void)tp;
}

// The adapter's own description decides between text and graphics here, whereas the switch-mode
// commands use the fixed lists.
int set_mode_by_number(struct scr_stat *scp, struct tty *tp, int mode) {
  struct sc_softc *sc = scp->sc;
  if (!(sc->adp->va_flags & V_ADP_MODECHANGE)) return ENODEV;
  video_info_t info;
  if (get_info(scp, mode, &info)) return ENODEV;
  if (info.vi_flags & V_INFO_GRAPHICS) return sc_set_graphics_mode(scp, tp, mode);
  return sc_set_text_mode(scp, tp, mode, 0, 0, 0, 0);
}

// The adapter of an information request: the given one, or the unit's for
// a negative index.
int adapter_info(struct sc_softc *sc, caddr_t data, size_t size) {
  video_adapter_info_t info;
  // Only the index is read from the caller, whose record may be one of the shorter forms.
  memcpy(&info, data, sizeof(int));
  video_adapter_t *adp = info.va_index < 0 ? sc->adp : vid_get_adapter(info.va_index);
  if (adp == nullptr) return ENODEV;
  info = video_adapter_info_t{};
  int error = adapter_ioctl(adp, FBIO_ADPINFO, reinterpret_cast<caddr_t>(&info));
  // Copies no more than the caller's form of the record holds, and leaves the caller's data
  // untouched on failure.
  if (error == 0) memcpy(data, &info, size);
  return error;
}

int mode_info(struct sc_softc *sc, u_long cmd, caddr_t data, size_t size) {
  video_info_t info{};
  // The request is read in as well as written back, since it says which mode is meant. Fields
  // beyond a shorter form stay zero.
  memcpy(&info, data, size);
  int error = adapter_ioctl(sc->adp, cmd, reinterpret_cast<caddr_t>(&info));
  if (error == 0) memcpy(data, &info, size);
  return error;
}

}  // namespace

// The video commands of the terminal ioctl; -3 for any other command.
extern "C" int sc_vid_ioctl(struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td) {
  auto *scp = static_cast<struct scr_stat *>(tp->t_sc);
  if (scp == nullptr) return SC_IOCTL_NOT_HANDLED;
  struct sc_softc *sc = scp->sc;
  if (sc->adp == nullptr) return ENODEV;
  // Read ahead for the commands whose argument is a plain int; the others ignore it.
  int value = *reinterpret_cast<int *>(data);
  bool shown = scp == sc->cur_scp;
  (void)flag, (void)td;

  // The low byte is the mode number: 0x20005303 asks for mode 3, a text mode, and 0x20005312 for
  // mode 0x12, a graphics mode.
  if ((cmd & ~0xfful) == kSwitchModeGroup) {
    int mode = static_cast<int>(cmd & 0xff);
    if (listed(kTextModes, mode)) {
      if (!(sc->adp->va_flags & V_ADP_MODECHANGE)) return ENODEV;
      return sc_set_text_mode(scp, tp, mode, 0, 0, 0, 0);
    }
    if (listed(kGraphicsModes, mode)) {
      if (!(sc->adp->va_flags & V_ADP_MODECHANGE)) return ENODEV;
      return sc_set_graphics_mode(scp, tp, mode);
    }
    return SC_IOCTL_NOT_HANDLED;
  }
  switch (cmd) {
    case KDSETMODE: return set_display_mode(scp, tp, value);
    case KDGETMODE: *reinterpret_cast<int *>(data) = graphics_or_unknown(scp) ? KD_GRAPHICS : KD_TEXT; return 0;
    case KDSBORDER: sc_set_border(scp, value); return 0;
    case FBIO_SETMODE: return set_mode_by_number(scp, tp, value);
    case CONS_SETWINORG:
    // Moving the window changes what is on display, so a hidden screen gets ENODEV.
    case FBIO_SETWINORG: return shown ? adapter_ioctl(sc->adp, FBIO_SETWINORG, data) : ENODEV;
    case FBIO_ADAPTER:
    case CONS_CURRENTADP: return adapter_ioctl(sc->adp, FBIO_ADAPTER, data);
    case FBIO_ADPTYPE:
    case CONS_CURRENT: return adapter_ioctl(sc->adp, FBIO_ADPTYPE, data);
    case FBIO_GETMODE:
    // Answers with this screen's recorded mode, which for a hidden screen can differ from the
    // adapter's current one.
    case CONS_GET: *reinterpret_cast<int *>(data) = scp->mode; return 0;
    case FBIO_ADPINFO:
    case CONS_ADPINFO: return adapter_info(sc, data, sizeof(video_adapter_info_t));
    // The record length is taken from the command number itself: 0x30, or 48 bytes, here and 0x58,
    // or 88 bytes, for the next form.
    case OCONS_ADPINFO: return adapter_info(sc, data, IOCPARM_LEN(OCONS_ADPINFO));
    case OCONS_ADPINFO2: return adapter_info(sc, data, IOCPARM_LEN(OCONS_ADPINFO2));
    case FBIO_MODEINFO:
    case CONS_MODEINFO: return mode_info(sc, FBIO_MODEINFO, data, sizeof(video_info_t));
    case OCONS_MODEINFO: return mode_info(sc, FBIO_MODEINFO, data, IOCPARM_LEN(OCONS_MODEINFO));
    case FBIO_FINDMODE:
    case CONS_FINDMODE: return mode_info(sc, FBIO_FINDMODE, data, sizeof(video_info_t));
    case OCONS_FINDMODE: return mode_info(sc, FBIO_FINDMODE, data, IOCPARM_LEN(OCONS_FINDMODE));
    default:
      // A listed command from a hidden screen fails with ENODEV rather than -3, so it isn't
      // mistaken for an unknown one.
      if (shown_only(cmd)) return shown ? adapter_ioctl(sc->adp, cmd, data) : ENODEV;
      return SC_IOCTL_NOT_HANDLED;
  }
}
