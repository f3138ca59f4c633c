// The board watchdog's control function.
// interim: the board families' watchdogs and the software count-down that
// statclock drives are not built yet; the control function only remembers
// the period it was given (0 stops, -1 and -2 keep the last one).

namespace {
int wdog_period;
void interim_dogreset(int how) {
  if (how >= 0) wdog_period = how;
}
}  // namespace

void (*dogreset)(int) = interim_dogreset;
