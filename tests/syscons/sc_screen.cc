/*
 * Builds a console by hand and drives it through the attached emulator's own entry points. Written
 * text passes through te_puts into the screen's memory buffer, and cells are read straight back
 * from there. Beeps and screen switches go to two global logs, which constructing a unit clears,
 * so a second unit wipes what the first one logged.
 */
#include "sc_screen.h"

#include <cstdio>
#include <cstdlib>

#include "dev/fb/fbreg.h"
#include "kernel_names.h"
#include "sys/kernel.h"

namespace sctest {

std::vector<beep> beeps;
std::vector<unsigned> switches;

// The vectors get their final size here because sc_, ttys_ and devs_ hold pointers into them;
// resizing one later would leave those dangling.
unit::unit(int screens, int cols, int rows)
    : scrs_(static_cast<size_t>(screens)), ttys_(static_cast<size_t>(screens)),
      devs_(static_cast<size_t>(screens)) {
  cold = 0;
  vid_malloc = 1;  // kernel memory exists: each screen gets its emulator state
  beeps.clear();
  switches.clear();
  for (int c = 0; c < 256; c++) sc_.scr_map[c] = sc_.scr_rmap[c] = static_cast<uint8_t>(c);
  sc_.vtys = screens;
  sc_.first_vty = 0;
  sc_.dev = devs_.data();
  sc_.curs_attr = sc_.dflt_curs_attr = {0, 0, 16};
  for (int i = 0; i < screens; i++) {
    struct scr_stat *scp = scr(i);
    scp->index = i;
    scp->sc = &sc_;
    scp->xsize = cols;
    scp->ysize = rows;
    scp->font_size = 16;
    // Start past the last cell and end before the first make an empty range: for 80x25 that is
    // 2000 and -1, with cells 0 to 1999.
    scp->start = cols * rows;
    scp->end = -1;
    scp->mouse_cut_start = cols * rows;
    scp->mouse_cut_end = -1;
    scp->bell_pitch = 1193;
    scp->bell_duration = 5;
    scp->curs_attr = scp->base_curs_attr = sc_.curs_attr;
    sc_vtb_init(&scp->vtb, VTB_MEMORY, cols, rows, nullptr, 1);
    ttys_[static_cast<size_t>(i)].t_sc = scp;
    devs_[static_cast<size_t>(i)] = &ttys_[static_cast<size_t>(i)];
    if (sc_init_emulator(scp, "sc") != 0) {
      fprintf(stderr, "sc_screen: the sc emulator does not attach\n");
      abort();
    }
  }
  sc_.cur_scp = scr(0);
}

unit::~unit() {
  for (auto &s : scrs_) {
    if (s.tsw != nullptr) {
      (*s.tsw->te_term)(&s, &s.ts);
      // te_term receives the address of ts and may clear it, so only state it leaves behind is
      // freed here.
      if (s.ts != nullptr) kern_free(s.ts, M_SYSCONS);
    }
    if (s.history != nullptr) sc_free_history_buffer(&s, s.ysize);
    sc_vtb_destroy(&s.vtb);
  }
  // The cut buffer is the console's: it goes with the console.
  if (cut_buffer != nullptr) kern_free(cut_buffer, M_SYSCONS);
  cut_buffer = nullptr;
  cut_buffer_size = 0;
}

void unit::write(const std::string &bytes, int screen) {
  struct scr_stat *scp = scr(screen);
  (*scp->tsw->te_puts)(scp, reinterpret_cast<const u_char *>(bytes.data()), static_cast<int>(bytes.size()));
}

uint16_t unit::cell(int row, int col, int screen) {
  struct scr_stat *scp = scr(screen);
  int at = row * scp->xsize + col;
  // Attribute in the high byte, character in the low one: 'h' under attribute 0x0700 reads as
  // 0x0768.
  return static_cast<uint16_t>(sc_vtb_geta(&scp->vtb, at) | sc_vtb_getc(&scp->vtb, at));
}

std::string unit::row_text(int row, int screen) {
  std::string s;
  for (int c = 0; c < scr(screen)->xsize; c++) s += static_cast<char>(cell(row, c, screen) & 0xff);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace sctest

extern "C" int __real_sysbeep(int pitch, int period);
extern "C" int __wrap_sysbeep(int pitch, int period) {
  sctest::beeps.push_back({pitch, period});
  return 0;
}

extern "C" int __wrap_sc_switch_scr(struct sc_softc *sc, u_int next) {
  sctest::switches.push_back(next);
  return 0;
}
