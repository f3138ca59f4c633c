#pragma once
// A syscons unit with memory screens, an identity output map and the "sc"
// emulator attached, for tests that write to a screen and read its cells.

#include <string>
#include <vector>

#include "dev/syscons/sctermvar.h"
#include "sys/tty.h"

namespace sctest {

struct beep {
  int pitch;
  int period;
};
extern std::vector<beep> beeps;        // sysbeep calls, in order
extern std::vector<unsigned> switches;  // sc_switch_scr targets, in order

class unit {
 public:
  explicit unit(int screens = 1, int cols = 80, int rows = 25);
  ~unit();
  unit(const unit &) = delete;
  unit &operator=(const unit &) = delete;

  struct tty *tty(int i = 0) { return &ttys_[static_cast<size_t>(i)]; }
  struct scr_stat *scr(int i = 0) { return &scrs_[static_cast<size_t>(i)]; }
  struct sc_softc *sc() { return &sc_; }
  void write(const std::string &bytes, int screen = 0);
  uint16_t cell(int row, int col, int screen = 0);
  std::string row_text(int row, int screen = 0);

 private:
  struct sc_softc sc_ {};
  std::vector<struct scr_stat> scrs_;
  std::vector<struct tty> ttys_;
  std::vector<struct tty *> devs_;
};

}  // namespace sctest
