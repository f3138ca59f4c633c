// The "sysmouse" device: every mouse the console's daemon reports, as one
// mouse speaking a fixed packet format at one of two levels. What is
// written to it is thrown away.

#include "dev/syscons/syscons.h"

#include "sys/clist.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mouse.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

// Puts a mouse behind the kernel's terminal layer: reads and polls go straight to the tty
// routines, while opens, closes and mouse requests pass through the functions here.
// sm_attach_mouse must have run before an open, since smopen takes its terminal from the device
// without a check. The level and the status are shared by all openers, so one program's request
// changes what the next one sees.
d_open_t smopen;
d_close_t smclose;
d_ioctl_t smioctl;

constexpr int kSysmouseMinor = 128;

// Drains the output queue into a buffer nobody reads: 300 queued bytes go in passes of 128, 128
// and 44. TS_BUSY keeps a nested call out meanwhile, and ttwwakeup lets writers waiting for room
// go on.
void smstart(struct tty *tp) {
  if (tp->t_state & (TS_BUSY | TS_TTSTOP)) return;
  tp->t_state |= TS_BUSY;
  char buf[128];
  while (tp->t_outq.c_cc > 0) (void)q_to_b(&tp->t_outq, buf, sizeof buf);
  tp->t_state &= ~TS_BUSY;
  ttwwakeup(tp);
}

int smparam(struct tty *tp, struct termios *t) {
  tp->t_ispeed = t->c_ispeed;
  tp->t_ospeed = t->c_ospeed;
  tp->t_cflag = t->c_cflag;
  return 0;
}

struct tty *dev_tty(struct cdev *dev) { return static_cast<struct tty *>(dev->si_tty); }

int smopen(struct cdev *dev, int flag, int, struct thread *td) {
  struct tty *tp = dev_tty(dev);
  // The first open sets the modes and reports carrier; later opens keep the settings in force. An
  // exclusive terminal turns them away unless the caller is the superuser.
  if (!(tp->t_state & TS_ISOPEN)) {
    ttyinitmode(tp, 0, 0);
    ttsetwater(tp);
    (void)ttyld_modem(tp, 1);
  } else if ((tp->t_state & TS_XCLUDE) && suser(td) != 0) {
    return EBUSY;
  }
  return ttyld_open(tp, dev);
}

int smclose(struct cdev *dev, int flag, int, struct thread *) {
  struct tty *tp = dev_tty(dev);
  // The next opener starts at level 0 again, with five-byte packets.
  mouse_level = 0;
  int error = ttyld_close(tp, flag);
  (void)tty_close(tp);
  return error;
}

int set_level(int level) {
  if (level != 0 && level != 1) return EINVAL;
  mouse_level = level;
  return 0;
}

int smioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td) {
  switch (cmd) {
    case MOUSE_GETLEVEL:
      *reinterpret_cast<int *>(data) = mouse_level;
      return 0;
    case MOUSE_GETHWINFO: {
      auto *hw = reinterpret_cast<mousehw_t *>(data);
      *hw = {10, 4, 0, 0, 0};  // ten buttons on the system mouse interface
      return 0;
    }
    case MOUSE_GETSTATUS:
      *reinterpret_cast<mousestatus_t *>(data) = mouse_status;
      // Motion is cleared once copied, so a call reports the movement since the previous one.
      mouse_status.flags = 0;
      mouse_status.obutton = mouse_status.button;
      mouse_status.dx = mouse_status.dy = mouse_status.dz = 0;
      return 0;
    case MOUSE_GETMODE: {
      auto *m = reinterpret_cast<mousemode_t *>(data);
      *m = mousemode_t{};
      m->protocol = mouse_level == 0 ? 1 : MOUSE_PROTO_SYSMOUSE;
      m->packetsize = mouse_level == 0 ? 5 : MOUSE_SYS_PACKETSIZE;
      m->rate = -1;
      m->resolution = -1;
      m->accelfactor = 0;
      m->level = mouse_level;
      // A byte b starts a packet when b & 0xf8 equals 0x80: 0x87 does, 0x88 does not.
      m->syncmask[0] = 0xf8;
      m->syncmask[1] = 0x80;
      return 0;
    }
    case MOUSE_SETMODE: {
      int level = reinterpret_cast<mousemode_t *>(data)->level;
      // A level of -1 succeeds and changes nothing; the other fields of the mode are ignored.
      return level == -1 ? 0 : set_level(level);
    }
    case MOUSE_SETLEVEL:
      return set_level(*reinterpret_cast<int *>(data));
    case MOUSE_READSTATE:
    case MOUSE_READDATA:
      return ENODEV;
    default:
      return ttyioctl(dev, cmd, data, flag, td);
  }
}

struct cdevsw sm_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_TTY | D_NEEDGIANT,
    .d_name = "sysmouse",
    .d_open = smopen,
    .d_close = smclose,
    .d_read = ttyread,
    .d_ioctl = smioctl,
    .d_poll = ttypoll,
    .d_kqfilter = ttykqfilter,
};

}  // namespace

struct cdev *sysmouse_dev;

// Makes the "sysmouse" device and its terminal once, at start-up.
extern "C" void sm_attach_mouse(void *) {
  if (sysmouse_dev != nullptr) return;
  struct cdev *dev = make_dev(&sm_cdevsw, kSysmouseMinor, UID_ROOT, GID_WHEEL, 0600, "sysmouse");
  struct tty *tp = ttyalloc();
  dev->si_tty = tp;
  tp->t_dev = dev;
  tp->t_oproc = smstart;
  tp->t_param = smparam;
  tp->t_stop = nottystop;
  sysmouse_tty = tp;
  sysmouse_dev = dev;
}
SYSINIT(sysmouse, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, sm_attach_mouse, nullptr);
