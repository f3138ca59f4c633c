// The watchdog device holds no watchdog of its own: a pat is checked and
// handed to every handler on "watchdog_list", and it succeeds when one of
// them took it.

#include "dev/watchdog/watchdog.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/systm.h"

namespace {
struct cdev *wd_dev;
}

struct cdevsw wd_cdevsw = {
    D_VERSION, 0, "watchdog", nullptr, nullptr, nullptr, nullptr, nullptr, wd_ioctl,
};

extern "C" int wd_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *) {
  if (cmd != WD_IOC_PAT) return ENOIOCTL;
  uint32_t u = *reinterpret_cast<uint32_t *>(data);
  if ((u & ~(WDC_ACTIVE | WDC_PASSIVE | WDC_INTERVAL)) != 0) return EINVAL;
  if ((u & (WDC_ACTIVE | WDC_PASSIVE)) == (WDC_ACTIVE | WDC_PASSIVE)) return EINVAL;
  if ((u & WDC_INTERVAL) == 0) u = 0;
  int error = EOPNOTSUPP;
  EVENTHANDLER_INVOKE(watchdog_list, u, &error);
  return error;
}

extern "C" int watchdog_modevent(module_t, int type, void *) {
  return device_modevent(
      type,
      [] {
        wd_dev = make_dev(&wd_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "fido");
      },
      [] {
        destroy_dev(wd_dev);
      });
}

namespace {
moduledata_t watchdog_mod = {"watchdog", watchdog_modevent, nullptr};
}
DECLARE_MODULE(watchdog, watchdog_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
