// The screen console's units and screens: the console unit's static
// records, a unit's initialisation on its adapter, new screens, and the
// bus glue's probe and attach.

#include "dev/fb/fbreg.h"
#include "dev/kbd/kbdreg.h"
#include "sys/eventhandler.h"
#include "dev/syscons/sctermvar.h"
#include "dev/syscons/syscons.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/tty.h"

// Brings a unit from a bare adapter to a working screen and takes it down again. scinit allocates
// the adapter and keyboard, builds the first screen and takes over the text, cursor and font it
// finds; sc_attach_unit runs it, then adds what needs memory allocation, starts the timer and
// makes the devices. The console unit lives in static records, as it runs before allocation works,
// while other units allocate theirs. SC_KERNEL_CONSOLE in the flags selects between the two, so
// scinit and scterm have to be given the same choice for a unit.
struct scr_stat *sc_console;
int sc_console_unit = -1;
struct sc_bios_values bios_value;

namespace {

constexpr int kConsoleBufferCells = 30000;
constexpr int kShutdownPriority = 10000;
constexpr int kKernelNormAttr = 0x0f;  // white on black
constexpr int kKernelRevAttr = 0x70;   // black on light grey
constexpr int kFont8Size = 256 * 8, kFont14Size = 256 * 14, kFont16Size = 256 * 16;

struct scr_stat main_console;
// The cells behind the console screen's vtb; a mode of 80 by 25 uses 2000 of them.
uint16_t main_console_buffer[kConsoleBufferCells];
struct tty *main_devs[MAXCONS];
uint8_t main_font_8[kFont8Size], main_font_14[kFont14Size], main_font_16[kFont16Size];

// scinit runs more than once, but the firmware's values are fetched only the first time.
bool bios_read;

video_switch_t *switch_of(struct sc_softc *sc) { return vidsw[sc->adp->va_index]; }

bool in_text_mode(const struct scr_stat *scp) { return !(scp->status & (SC_GRAPHICS_MODE | SC_PIXEL_MODE)); }

// The font buffer of a text mode's character height.
uint8_t *font_for_height(struct sc_softc *sc, int height) {
  // Heights between the three sizes fall to the smaller font: 8 to 13 use the 8-row buffer, 14 and
  // 15 the 14-row one.
  if (height < 14) return sc->font_8;
  if (height < 16) return sc->font_14;
  return sc->font_16;
}

int font_flag_for_height(int height) {
  if (height < 14) return FONT_8;
  if (height < 16) return FONT_14;
  return FONT_16;
}

// Binds a zeroed screen to its terminal and unit and sizes it from the
// unit's initial mode.
void init_scp(struct sc_softc *sc, int vty, struct scr_stat *scp) {
  *scp = scr_stat{};
  scp->index = vty;
  scp->sc = sc;
  // The unit's adapter, initial mode, fonts and cursor shape have to be set before this, as the
  // screen copies or derives its own from them.
  scp->mode = sc->initial_mode;
  video_info_t info{};
  (void)(*switch_of(sc)->get_info)(sc->adp, scp->mode, &info);
  // A graphics mode reports pixels, so the cell counts are divided out; a text mode reports cells,
  // and the pixels are multiplied up. Font size 0 marks a screen without a text font, and code
  // that divides by it has to check.
  if (info.vi_flags & V_INFO_GRAPHICS) {
    scp->status |= SC_GRAPHICS_MODE;
    scp->xpixel = info.vi_width;
    scp->ypixel = info.vi_height;
    scp->xsize = info.vi_width / info.vi_cwidth;
    scp->ysize = info.vi_height / info.vi_cheight;
    scp->font_size = 0;
    scp->font = nullptr;
  } else {
    scp->xsize = info.vi_width;
    scp->ysize = info.vi_height;
    scp->xpixel = scp->xsize * info.vi_cwidth;
    scp->ypixel = scp->ysize * info.vi_cheight;
    scp->font_size = info.vi_cheight;
    scp->font_width = info.vi_cwidth;
    scp->font = font_for_height(sc, info.vi_cheight);
  }
  // A start past the last cell and an end of -1 make an empty range, so nothing counts as changed
  // yet. The mouse cut range below starts empty in the same way.
  scp->start = scp->xsize * scp->ysize;
  scp->end = -1;
  scp->curs_attr = scp->base_curs_attr = scp->dflt_curs_attr = sc->curs_attr;
  scp->mouse_cut_start = scp->xsize * scp->ysize;
  scp->mouse_cut_end = -1;
  scp->bell_pitch = bios_value.bell_pitch;
  // Five hundredths of a second in clock ticks, rounded up: 50 ticks at hz = 1000, and 7 rather
  // than 6.4 at hz = 128.
  scp->bell_duration = (5 * hz + 99) / 100;
  scp->status |= (bios_value.shift_state & NLKED) | SC_CURSOR_ENABLED | SC_MOUSE_HIDDEN;
  scp->kbd_mode = K_XLATE;
}

// Attaches the default emulator; a first failure is tried once more.
void attach_emulator(struct scr_stat *scp) {
  if (sc_init_emulator(scp, "*") != 0) (void)sc_init_emulator(scp, "*");
}

void set_default_attr(struct scr_stat *scp, int norm, int rev) {
  // A screen whose emulator could not be attached has no tsw and is left as it is.
  if (scp->tsw != nullptr) (*scp->tsw->te_default_attr)(scp, norm, rev);
}

const char *adapter_type_name(const video_adapter_t *adp) {
  bool mono = !(adp->va_flags & V_ADP_COLOR);
  switch (adp->va_type) {
    case KD_MONO: return "MDA";
    case KD_HERCULES: return "Hercules";
    case KD_CGA: return "CGA";
    case KD_EGA: return mono ? "EGA (mono)" : "EGA";
    case KD_VGA: return mono ? "VGA (mono)" : "VGA";
    case KD_PC98: return "PC-98x1";
    case KD_TGA: return "TGA";
    default: return "Unknown";
  }
}

}  // namespace

// A new screen for terminal `vty`: its cells, the default emulator, the
// cut buffer and the history.
extern "C" struct scr_stat *sc_alloc_scp(struct sc_softc *sc, int vty) {
  auto *scp = static_cast<struct scr_stat *>(malloc(sizeof(struct scr_stat), M_SYSCONS, M_WAITOK | M_ZERO));
  // This comes first because the buffers allocated below are sized from the screen's xsize and
  // ysize.
  init_scp(sc, vty, scp);
  (void)sc_alloc_scr_buffer(scp, 1, 1);
  attach_emulator(scp);
  set_default_attr(scp, SC_NORM_ATTR, SC_NORM_REV_ATTR);
  sc_alloc_cut_buffer(scp, 1);
  (void)sc_alloc_history_buffer(scp, 0, scp->ysize, 1);
  return scp;
}

// Initialises a unit on the adapter it allocates; the console unit runs it
// before memory allocation works and again at attach.
extern "C" void scinit(int unit, int flags) {
  if (!bios_read) {
    sc_get_bios_values(&bios_value);
    bios_read = true;
  }
  struct sc_softc *sc = sc_get_softc(unit, flags & SC_KERNEL_CONSOLE);
  if (sc == nullptr) return;
  int adapter = -1;
  // A second run gives back the adapter and keyboard before allocating them anew. The old index is
  // kept to tell below whether the unit ended up on another adapter.
  if (sc->adp != nullptr) {
    adapter = sc->adapter;
    (void)vid_release(sc->adp, &sc->adapter);
    sc->adp = nullptr;
  }
  if (sc->kbd != nullptr) {
    (void)kbd_release(sc->kbd, sc);
    sc->kbd = nullptr;
    sc->keyboard = -1;
  }
  sc->adapter = vid_allocate("*", unit, &sc->adapter);
  sc->adp = vid_get_adapter(sc->adapter);
  sc->keyboard = sc_allocate_keyboard(sc, unit);
  sc->kbd = kbd_get_keyboard(sc->keyboard);
  // A unit without an adapter stops here, without SC_INIT_DONE; callers detect it by the null adp.
  // A missing keyboard is no obstacle.
  if (sc->adp == nullptr) return;

  struct scr_stat *scp = sc->cur_scp;
  // Skipped when a later run gets the same adapter, so the console's screen and text from early
  // boot live on through attach.
  if (!(sc->flags & SC_INIT_DONE) || adapter != sc->adapter) {
    sc->initial_mode = sc->adp->va_initial_mode;
    if (flags & SC_KERNEL_CONSOLE) {
      sc->font_8 = main_font_8;
      sc->font_14 = main_font_14;
      sc->font_16 = main_font_16;
    } else if (sc->font_8 == nullptr) {
      sc->font_8 = static_cast<uint8_t *>(malloc(kFont8Size, M_SYSCONS, M_WAITOK | M_ZERO));
      sc->font_14 = static_cast<uint8_t *>(malloc(kFont14Size, M_SYSCONS, M_WAITOK | M_ZERO));
      sc->font_16 = static_cast<uint8_t *>(malloc(kFont16Size, M_SYSCONS, M_WAITOK | M_ZERO));
    }
    // The cursor's place is read before the hardware cursor is moved off at -1, -1; the screen's
    // own cursor is put there further down.
    int col = 0, row = 0;
    (void)(*switch_of(sc)->read_hw_cursor)(sc->adp, &col, &row);
    (void)(*switch_of(sc)->set_hw_cursor)(sc->adp, -1, -1);

    sc->first_vty = unit * MAXCONS;
    sc->vtys = MAXCONS;
    if (flags & SC_KERNEL_CONSOLE) {
      sc->dev = main_devs;
      scp = &main_console;
      init_scp(sc, sc->first_vty, scp);
      // The console's cells go into the static buffer, and this has to happen before the emulator
      // is attached. Its colours stay the kernel's until attach changes them.
      sc_vtb_init(&scp->vtb, VTB_MEMORY, scp->xsize, scp->ysize, main_console_buffer, 0);
      attach_emulator(scp);
      set_default_attr(scp, kKernelNormAttr, kKernelRevAttr);
    } else {
      sc->dev = static_cast<struct tty **>(malloc(sizeof(struct tty *) * MAXCONS, M_SYSCONS, M_WAITOK | M_ZERO));
      scp = sc_alloc_scp(sc, sc->first_vty);
    }
    sc->cur_scp = scp;

    // The shown screen is the adapter's window; a text mode keeps what the
    // firmware and the loader left on it.
    sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize, reinterpret_cast<void *>(sc->adp->va_window), 0);
    if (in_text_mode(scp)) sc_vtb_copy(&scp->scr, 0, &scp->vtb, 0, scp->xsize * scp->ysize);
    sc_move_cursor(scp, col, row);
    scp->cursor_oldpos = scp->cursor_pos;

    // The cursor shape the firmware set.
    int fh = scp->font_size;
    int cs = bios_value.cursor_start, ce = bios_value.cursor_end;
    sc->dflt_curs_attr.base = ce < fh ? fh - ce - 1 : 0;
    sc->dflt_curs_attr.height = imin(ce - cs + 1, fh);
    sc->dflt_curs_attr.flags = 0;
    sc->curs_attr = sc->dflt_curs_attr;
    // The screen took its cursor shape from the unit in init_scp, before the shape was known, so
    // it is set again here.
    scp->curs_attr = scp->base_curs_attr = scp->dflt_curs_attr = sc->curs_attr;

    // The mouse starts mid-screen. With 80 by 25 cells, 16-row characters and no offsets it stands
    // at pixel 320, 200, which is cell 12 * 80 + 40 = 1000.
    scp->mouse_xpos = scp->xoff * 8 + scp->xsize * 8 / 2;
    scp->mouse_ypos = (scp->ysize + scp->yoff) * scp->font_size / 2;
    scp->mouse_pos = scp->mouse_oldpos = (scp->mouse_ypos / (fh > 0 ? fh : 1) - scp->yoff) * scp->xsize +
                                         scp->mouse_xpos / 8 - scp->xoff;
    if (in_text_mode(scp)) sc_draw_cursor_image(scp);

    // The adapter's current font is read into the buffer for its height, and only that one counts
    // as loaded. The flags for the other heights stay clear until a font is set for them.
    if ((sc->adp->va_flags & V_ADP_FONT) && fh > 0) {
      uint8_t *font = font_for_height(sc, fh);
      (void)(*switch_of(sc)->save_font)(sc->adp, 0, fh, 8, font, 0, 256);
      sc->fonts_loaded |= font_flag_for_height(fh);
      (void)(*switch_of(sc)->show_font)(sc->adp, 0);
    }
    (void)(*switch_of(sc)->save_palette)(sc->adp, sc->palette);
  }

  // Both character maps start as the identity. A later run leaves them alone, so a map loaded in
  // between survives.
  if (!(sc->flags & SC_INIT_DONE)) {
    for (int i = 0; i < 256; i++) sc->scr_map[i] = sc->scr_rmap[i] = static_cast<uint8_t>(i);
  }
  sc->flags |= SC_INIT_DONE;
}

extern "C" int sc_probe_unit(int unit, int flags) {
  (void)vid_configure(0);
  // Only the video adapter decides the result; the keyboard probe's outcome is ignored.
  if (vid_find_adapter("*", unit) < 0) {
    if (bootverbose) printf("%s%d: no video adapter found.\n", "sc", unit);
    return ENXIO;
  }
  (void)kbd_configure(KB_CONF_PROBE_ONLY);
  return 0;
}

extern "C" int sc_attach_unit(int unit, int flags) {
  // The console bit follows from the unit number, whatever the caller passed, so the console unit
  // keeps its static records.
  flags &= ~SC_KERNEL_CONSOLE;
  if (unit == sc_console_unit) flags |= SC_KERNEL_CONSOLE;
  scinit(unit, flags);
  struct sc_softc *sc = sc_get_softc(unit, flags & SC_KERNEL_CONSOLE);
  if (sc == nullptr || sc->adp == nullptr) return ENXIO;
  sc->config = flags;
  struct scr_stat *scp = sc->cur_scp;
  if (flags & SC_KERNEL_CONSOLE) {
    // Memory works now: the console screen gets its cut buffer and
    // history, and user output its own colours.
    sc_alloc_cut_buffer(scp, 1);
    (void)sc_alloc_history_buffer(scp, 0, scp->ysize, 1);
    // The emulator's state is copied before the default colours change below, so the kernel's copy
    // keeps white on black while user output gets the normal attributes. An existing copy is not
    // replaced.
    if (scp->tsw != nullptr && scp->ts != nullptr && kernel_console_ts == nullptr) {
      kernel_console_ts = malloc(scp->tsw->te_size, M_SYSCONS, M_WAITOK);
      memcpy(kernel_console_ts, scp->ts, scp->tsw->te_size);
    }
    set_default_attr(scp, SC_NORM_ATTR, SC_NORM_REV_ATTR);
  }
  if (sc_console == nullptr) sc_console = scp;
  if (in_text_mode(scp)) sc_set_cursor_image(scp);
  // Both callouts have to be initialised before the timer's first run, and scterm stops them
  // again.
  callout_init(&sc->ctimeout, 0);
  callout_init(&sc->cblink, 0);
  scrn_timer(sc);
  (void)sc_kbd_ioctl(sc, KDSKBMODE, &scp->kbd_mode);
  (void)update_kbd_state(scp, scp->status, LOCK_MASK);

  printf("%s%d: %s <%d virtual consoles, flags=0x%x>\n", "sc", unit, adapter_type_name(sc->adp), sc->vtys,
         sc->config);
  if (bootverbose) {
    printf("%s%d:", "sc", unit);
    if (sc->adapter >= 0) printf(" fb%d", sc->adapter);
    if (sc->keyboard >= 0) printf(", kbd%d", sc->keyboard);
    if (scp->tsw != nullptr) printf(", terminal emulator: %s (%s)", scp->tsw->te_name, scp->tsw->te_desc);
    printf("\n");
  }
  // Attaching the console unit again must not register the shutdown handler twice.
  static bool shutdown_registered;
  if ((flags & SC_KERNEL_CONSOLE) && !shutdown_registered) {
    (void)EVENTHANDLER_REGISTER(shutdown_pre_sync, scshutdown, nullptr, kShutdownPriority);
    shutdown_registered = true;
  }
  // Comes last because the unit's first terminal is bound to cur_scp, which has to be complete by
  // then.
  sc_make_devices(sc);
  return 0;
}

// A terminal's screen; without a terminal the console's.
extern "C" struct scr_stat *sc_get_stat(struct tty *tp) {
  // Before any unit has attached, sc_console is still null and the static console screen answers.
  // A terminal that has no screen yet yields null.
  if (tp == nullptr) return sc_console != nullptr ? sc_console : &main_console;
  return static_cast<struct scr_stat *>(tp->t_sc);
}

// Tears a unit down: its emulator ends, its buffers are freed, the adapter
// is released and the record forgets it.
extern "C" void scterm(int unit, int flags) {
  struct sc_softc *sc = sc_get_softc(unit, flags & SC_KERNEL_CONSOLE);
  if (sc == nullptr || !(sc->flags & SC_INIT_DONE)) return;
  struct scr_stat *scp = sc->cur_scp;
  if (scp != nullptr) {
    if (scp->tsw != nullptr) {
      (*scp->tsw->te_term)(scp, &scp->ts);
      if (scp->ts != nullptr) free(scp->ts, M_SYSCONS);
      scp->ts = nullptr;
      scp->tsw = nullptr;
    }
    // Gives the history's extra rows back to the pool, which freeing the screen alone would not
    // do.
    if (scp->history != nullptr) sc_free_history_buffer(scp, scp->ysize);
    sc_vtb_destroy(&scp->vtb);
    sc_vtb_destroy(&scp->scr);
    if (scp != &main_console) free(scp, M_SYSCONS);
  }
  (void)callout_stop(&sc->ctimeout);
  (void)callout_stop(&sc->cblink);
  if (sc->kbd != nullptr) (void)kbd_release(sc->kbd, sc);
  if (sc->adp != nullptr) (void)vid_release(sc->adp, &sc->adapter);
  // The console unit's device array and fonts are static and must never reach free, so its
  // teardown has to pass SC_KERNEL_CONSOLE.
  if (!(flags & SC_KERNEL_CONSOLE)) {
    if (sc->dev != nullptr) free(sc->dev, M_SYSCONS);
    if (sc->font_8 != nullptr) free(sc->font_8, M_SYSCONS);
    if (sc->font_14 != nullptr) free(sc->font_14, M_SYSCONS);
    if (sc->font_16 != nullptr) free(sc->font_16, M_SYSCONS);
  }
  if (sc_console == scp) sc_console = nullptr;
  *sc = sc_softc{};
  // Index 0 is a valid keyboard and adapter, so the cleared record needs -1 to say it has none.
  sc->keyboard = -1;
  sc->adapter = -1;
}
