// The general-purpose I/O layer between the chips that carry the board's
// lines and the board-family code that gives them meaning. Chip drivers
// fill a slot with their operation table; board code names every line as
// a (chip, pin) pair and drives it only through the pin operations here,
// so that a line the board does not fit (chip GPIO_CHIP_NONE) costs
// nothing at the call sites. /dev/gpio hands its ioctls to whichever board
// family registered.

#include "dev/gpio/gpio.h"

#include "dev/gpio/gpio_chips.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "platform/qrv_re_ops.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/systm.h"

extern "C" {
uint32_t gpio_iobase[GPIO_CHIP_SLOTS];
uint32_t gpio_pmbase[GPIO_CHIP_SLOTS];
const struct gpio_callbacks *gpio_chip_callbacks[GPIO_CHIP_SLOTS];
gpio_ioctl_t *gpio_platform_ioctl;
void (*gpio_platform_sci_handler)(void);
void (*gpio_reset_hook)(int slot);
struct cdev *gpio_dev;
}

namespace {

bool not_fitted(const struct gpio_pin *p) { return p->chip == GPIO_CHIP_NONE; }
const struct gpio_callbacks *chip_of(const struct gpio_pin *p) { return gpio_chip_callbacks[p->chip]; }

struct proc *current_proc() {
  struct thread *td = curthread;
  return td != nullptr ? td->td_proc : nullptr;
}

}  // namespace

extern "C" void gpio_chip_register(int index, uint32_t iobase, uint32_t pmbase, const struct gpio_callbacks *cb) {
  gpio_iobase[index] = iobase;
  gpio_pmbase[index] = pmbase;
  gpio_chip_callbacks[index] = cb;
}

extern "C" void gpio_platform_register(gpio_ioctl_t *ioctl, void (*sci)(void), void (*reset)(int)) {
  gpio_platform_ioctl = ioctl;
  gpio_platform_sci_handler = sci;
  gpio_reset_hook = reset;
}

// --- Pin operations ------------------------------------------------------------------

extern "C" int gpio_select_io(const struct gpio_pin *p, int v) {
  return not_fitted(p) ? 0 : chip_of(p)->select_io(p->pin, v);
}
extern "C" int gpio_select_usage(const struct gpio_pin *p, int code) {
  return not_fitted(p) ? 0 : chip_of(p)->select_usage(p->pin, code);
}
extern "C" int gpio_select_polarity(const struct gpio_pin *p, int v) {
  return not_fitted(p) ? 0 : chip_of(p)->select_polarity(p->pin, v);
}
extern "C" int gpio_set_level(const struct gpio_pin *p, int v) {
  return not_fitted(p) ? 0 : chip_of(p)->set_level(p->pin, v);
}
extern "C" int gpio_set_led(const struct gpio_pin *p, int state) {
  return not_fitted(p) ? 0 : chip_of(p)->set_led(p->pin, state);
}
extern "C" int gpio_get_led(const struct gpio_pin *p, int *state) {
  return not_fitted(p) ? 0 : chip_of(p)->get_led(p->pin, state);
}
extern "C" int gpio_get_level(const struct gpio_pin *p, int *v) {
  return not_fitted(p) ? 0 : chip_of(p)->get_level(p->pin, v);
}
extern "C" int gpio_sci_handle(const struct gpio_pin *p, int command, int *result) {
  return not_fitted(p) ? 0 : chip_of(p)->sci_handle(p->pin, command, result);
}

extern "C" int gpio_init_pins(const struct gpio_pin *pins, int io, int usage, int count) {
  int r = 0;
  for (int i = 0; i < count; i++) {
    if (not_fitted(&pins[i])) continue;
    r = gpio_select_io(&pins[i], io);
    r = gpio_select_usage(&pins[i], usage);
  }
  return r;
}

// --- Event registration --------------------------------------------------------------

extern "C" void gpio_sigp_unlink(struct gpio_sigp **list, struct proc *p) {
  for (struct gpio_sigp **pp = list; *pp != nullptr;) {
    struct gpio_sigp *s = *pp;
    if (s->proc == p) {
      *pp = s->next;
      free(s, M_DEVBUF);
    } else {
      pp = &s->next;
    }
  }
}

extern "C" int gpio_common_ioctl(struct gpio_sigp **list, uint32_t board_pending, u_long cmd, caddr_t data,
                                 struct thread *td) {
  struct proc *p = td != nullptr ? td->td_proc : current_proc();
  auto *w = reinterpret_cast<uint32_t *>(data);
  switch (cmd) {
    case GPIO_REGISTER_EVENTS: {
      // The number reaches psignal at the next event, which takes only
      // real signals.
      if (w[1] == 0 || w[1] > _SIG_MAXSIG) return EINVAL;
      gpio_sigp_unlink(list, p);
      auto *s = static_cast<struct gpio_sigp *>(malloc(sizeof(struct gpio_sigp), M_DEVBUF, M_NOWAIT | M_ZERO));
      if (s == nullptr) return ENOMEM;
      s->proc = p;
      s->mask = w[0];
      s->pending = 0;
      s->signal = w[1];
      s->next = *list;
      *list = s;
      return 0;
    }
    case GPIO_GET_EVENTS:
      w[0] = 0;
      for (struct gpio_sigp *s = *list; s != nullptr; s = s->next) {
        if (s->proc != p) continue;
        w[0] = (s->pending | board_pending) & s->mask;
        s->pending = 0;
        break;
      }
      return 0;
    default: return ENOTTY;
  }
}

extern "C" int gpio_deliver_events(struct gpio_sigp *list, uint32_t local, uint32_t board_pending) {
  uint32_t ev = local | board_pending;
  int signalled = 0;
  for (struct gpio_sigp *s = list; s != nullptr; s = s->next) {
    if ((s->mask & ev) == 0) continue;
    s->pending |= s->mask & ev;
    if (s->proc != nullptr) {
      PROC_LOCK(s->proc);
      psignal(s->proc, static_cast<int>(s->signal));
      PROC_UNLOCK(s->proc);
    }
    signalled++;
  }
  return signalled;
}

// --- The device ----------------------------------------------------------------------

struct cdevsw gpio_cdevsw = {D_VERSION, D_NEEDGIANT, "gpio", gpioopen, nullptr, gpioclose, nullptr, nullptr,
                             gpioioctl};

extern "C" int gpioopen(struct cdev *, int, int, struct thread *td) {
  if (int error = suser(td); error != 0) return error;
  if (securelevel_gt(td->td_ucred, 1) != 0) return EPERM;
  return 0;
}

extern "C" int gpioclose(struct cdev *, int, int, struct thread *) { return 0; }

extern "C" int gpioioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td) {
  return gpio_platform_ioctl != nullptr ? gpio_platform_ioctl(dev, cmd, data, flag, td) : 0;
}

extern "C" void gpio_drvinit(void *) {
  if (this_re == nullptr || this_re->gpio_init == unsupported_gpio_init) return;
  gpio_dev = make_dev(&gpio_cdevsw, 0, UID_ROOT, GID_WHEEL, 0640, "gpio");
  if (qrv_product_simulation != 0) return;
  gpio_chip_init();
  // Every family drives chipset lines: without that chip its start-up would
  // call through an empty slot.
  if (gpio_chip_callbacks[0] == nullptr) return;
  this_re->gpio_init();
}
SYSINIT(gpio_drvinit, SI_SUB_PSEUDO, SI_ORDER_ANY, gpio_drvinit, nullptr);

extern "C" void gpio_reset(void) {
  for (int i = 0; i < GPIO_CHIP_SLOTS; i++) gpio_chip_register(i, 0, 0, nullptr);
  gpio_platform_register(nullptr, nullptr, nullptr);
  if (gpio_dev != nullptr) destroy_dev(gpio_dev);
  gpio_dev = nullptr;
}
