// The line-discipline table: the standard discipline under its new and old
// numbers, empty slots, and registration of loadable disciplines.

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/tty.h"

namespace {

int l_noopen(struct cdev *, struct tty *) { return ENODEV; }
int l_noclose(struct tty *, int) { return ENODEV; }
int l_noread(struct tty *, struct uio *, int) { return ENODEV; }
int l_nowrite(struct tty *, struct uio *, int) { return ENODEV; }
int l_norint(int, struct tty *) { return ENODEV; }
int l_nostart(struct tty *) { return ENODEV; }

// The slots handed out to a discipline that asks for any free one.
constexpr int kFirstFree = 7;

}  // namespace

extern "C" int l_nullioctl(struct tty *, u_long, void *, int, struct thread *) { return ENOIOCTL; }

// The standard discipline's close: output drains unless the closer does not
// wait, then everything still queued goes.
extern "C" int ttylclose(struct tty *tp, int flag) {
  if ((flag & O_NONBLOCK) || ttywflush(tp) != 0) ttyflush(tp, FREAD | FWRITE);
  return 0;
}

struct linesw termios_disc = {tty_open, ttylclose, ttread, ttwrite, l_nullioctl, ttyinput, ttstart, ttymodem};
struct linesw nodisc = {l_noopen, l_noclose, l_noread, l_nowrite, l_nullioctl, l_norint, l_nostart, ttymodem};

struct linesw *linesw[MAXLDISC] = {&termios_disc, &nodisc, &termios_disc, &nodisc, &nodisc,
                                   &nodisc,       &nodisc, &nodisc,       &nodisc};
const int nlinesw = MAXLDISC;

extern "C" int ldisc_register(int discipline, struct linesw *linesw_p) {
  int slot = -1;
  if (discipline == -1) {
    for (int i = kFirstFree; i < MAXLDISC; i++)
      if (linesw[i] == &nodisc) {
        slot = i;
        break;
      }
  } else if (discipline >= 0 && discipline < MAXLDISC) {
    slot = discipline;
  }
  if (slot != -1 && linesw_p != nullptr) linesw[slot] = linesw_p;
  return slot;
}

extern "C" int ldisc_deregister(int discipline) {
  if (discipline >= 0 && discipline < MAXLDISC) linesw[discipline] = &nodisc;
  return discipline;
}
