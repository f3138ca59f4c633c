// The screen console as the kernel console: its record in the console
// table, kernel messages written with their own emulator state, polled
// input and the debugger's entry.

#include "dev/fb/fbreg.h"
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/sctermvar.h"
#include "dev/syscons/syscons.h"
#include "sys/cons.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

struct consdev *sc_consptr;
void *kernel_console_ts;
int debugger;
int shutdown_in_progress;

namespace {

int console_flags;

// Only a text mode the console set itself is redrawn by the console.
bool shows_known_text(const struct scr_stat *scp) {
  return !(scp->status & (SC_GRAPHICS_MODE | SC_PIXEL_MODE | SC_UNKNOWN_MODE));
}

}  // namespace

// Shows what was written to the console screen at once, unless another
// path is rewriting the screen.
extern "C" void sccnupdate(struct scr_stat *scp) {
  struct sc_softc *sc = scp->sc;
  if (sc->font_loading_in_progress || sc->write_in_progress) return;
  if (debugger > 0 || panicstr != nullptr || shutdown_in_progress) {
    sc_touch_scrn_saver();
  } else if (scp != sc->cur_scp) {
    return;
  }
  if (!run_scrn_saver) sc->flags &= ~SC_SCRN_IDLE;
  if (scp != sc->cur_scp || sc->blink_in_progress || sc->switch_in_progress || sc->videoio_in_progress) return;
  if (shows_known_text(scp) && !(sc->flags & SC_SCRN_BLANKED)) scrn_update(scp, 1);
}

extern "C" void sccnprobe(struct consdev *cp) {
  int unit = -1, flags = 0;
  cp->cn_pri = static_cast<short>(sc_get_cons_priority(&unit, &flags));
  if (unit < 0) {
    cp->cn_pri = CN_DEAD;
    return;
  }
  if (vid_find_adapter("*", unit) < 0) {
    cp->cn_pri = CN_DEAD;
    return;
  }
  (void)kbd_configure(KB_CONF_PROBE_ONLY);
  cp->cn_unit = unit;
  console_flags = flags;
  strlcpy(cp->cn_name, "consolectl", sizeof(cp->cn_name));
}

extern "C" void sccninit(struct consdev *cp) {
  scinit(cp->cn_unit, console_flags | SC_KERNEL_CONSOLE);
  sc_console_unit = cp->cn_unit;
  sc_console = sc_get_stat(nullptr);
  sc_consptr = cp;
}

extern "C" void sccnterm(struct consdev *cp) {
  if (sc_console_unit < 0) return;
  scterm(sc_console_unit, SC_KERNEL_CONSOLE);
  if (kernel_console_ts != nullptr) free(kernel_console_ts, M_SYSCONS);
  kernel_console_ts = nullptr;
  sc_console_unit = -1;
  sc_console = nullptr;
  sc_consptr = nullptr;
}

extern "C" void sccnputc(struct consdev *cp, int c) {
  struct scr_stat *scp = sc_console;
  if (scp == nullptr) return;
  struct sc_softc *sc = scp->sc;
  if (scp == sc->cur_scp && (scp->status & SC_SCROLL_LOCK)) {
    scp->status &= ~SC_SCROLL_LOCK;
    (void)update_kbd_state(scp, scp->status, SLKED);
    if (scp->status & SC_BUFFER_SAVED) {
      if (sc_hist_restore(scp) == 0) sc_remove_cutmarking(scp);
      scp->status &= ~SC_BUFFER_SAVED;
      scp->status |= SC_CURSOR_ENABLED;
      sc_draw_cursor_image(scp);
    }
    struct tty *tp = sc_vty(sc, scp->index);
    if (sc_tty_open(tp)) scstart(tp);
  }
  u_char buf[1] = {static_cast<u_char>(c)};
  void *user_ts = scp->ts;
  if (kernel_console_ts != nullptr) scp->ts = kernel_console_ts;
  sc_puts(scp, buf, 1);
  scp->ts = user_ts;
  sccnupdate(scp);
}

namespace {

// The rest of a function key's string, handed out one byte a call.
uint8_t fkey_buf[MAXFK];
size_t fkey_len, fkey_next;

// One key from the console's keyboard, polled in translated mode whatever
// the screen's own mode.
int sccngetch(int flags) {
  struct scr_stat *scp = sc_console;
  if (scp == nullptr) return -1;
  struct sc_softc *sc = scp->sc;
  sc_touch_scrn_saver();
  sccnupdate(scp);
  if (fkey_next < fkey_len) return fkey_buf[fkey_next++];
  struct kbd_rec *kbd = sc->kbd;
  if (kbd == nullptr) return -1;
  struct kbd_switch *sw = kbdsw[kbd->kb_index];

  (void)(*sw->enable)(kbd);
  (void)(*sw->poll)(kbd, 1);
  int mode = scp->kbd_mode;
  scp->kbd_mode = K_XLATE;
  int xlate = K_XLATE;
  (void)(*sw->ioctl)(kbd, KDSKBMODE, reinterpret_cast<caddr_t>(&xlate));
  u_int c = scgetc(sc, SCGETC_CN | static_cast<u_int>(flags));
  scp->kbd_mode = mode;
  (void)(*sw->ioctl)(kbd, KDSKBMODE, reinterpret_cast<caddr_t>(&mode));
  (void)(*sw->poll)(kbd, 0);
  (void)(*sw->disable)(kbd);

  if ((c & ~0xffu) == 0) return static_cast<int>(c);
  if ((c & ~0xffu) == FKEY) {
    size_t len = 0;
    const uint8_t *s = (*sw->get_fkeystr)(kbd, static_cast<int>(c & 0xff), &len);
    if (s == nullptr || len == 0) return static_cast<int>(c);
    fkey_len = len < sizeof fkey_buf ? len : sizeof fkey_buf;
    memcpy(fkey_buf, s, fkey_len);
    fkey_next = 1;
    return fkey_buf[0];
  }
  return -1;
}

}  // namespace

extern "C" int sccngetc(struct consdev *cp) { return sccngetch(0); }
extern "C" int sccncheckc(struct consdev *cp) { return sccngetch(SCGETC_NONBLOCK); }

// The debugger's first entry shows the console's terminal, unless a
// process controls the screen.
extern "C" void sccndbctl(struct consdev *cp, int on) {
  struct scr_stat *scp = sc_console;
  if (on && debugger == 0 && scp != nullptr) {
    struct sc_softc *sc = scp->sc;
    scrn_timer(sc);
    if (!cold && sc->cur_scp != nullptr && sc->cur_scp->smode.mode != VT_PROCESS && scp->smode.mode != VT_PROCESS) {
      sc->cur_scp->status |= SC_MOUSE_HIDDEN;
      sc->flags &= ~SC_SCRN_VTYLOCK;
      (void)sc_switch_scr(sc, static_cast<u_int>(scp->index));
    }
  }
  if (on)
    debugger++;
  else if (debugger > 0)
    debugger--;
}

struct consdev sc_consdev = {sccnprobe, sccninit, sccnterm, sccngetc, sccncheckc, sccnputc, sccndbctl, nullptr,
                             0,         nullptr,  0,        0,        "sc"};
DATA_SET(cons_set, sc_consdev);
