// /dev/null takes everything and gives nothing; /dev/zero gives zeros from
// one shared page-sized buffer. /dev/null also carries the request that
// clears the kernel dump device.

#include "dev/null/null.h"

#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {
struct cdev *null_dev, *zero_dev;
void *zbuf;  // ZERO_REGION_SIZE zero bytes while the module is loaded

// The no-op read: every read of /dev/null is at its end.
int read_nothing(struct cdev *, struct uio *, int) { return 0; }
}  // namespace

struct cdevsw null_cdevsw = {
    D_VERSION, 0, "null", nullptr, nullptr, nullptr, read_nothing, null_write, null_ioctl,
};

struct cdevsw zero_cdevsw = {
    D_VERSION, D_MMAP_ANON, "zero", nullptr, nullptr, nullptr, zero_read, null_write,
};

extern "C" int null_write(struct cdev *, struct uio *uio, int) {
  uio->remaining = 0;
  return 0;
}

extern "C" int zero_read(struct cdev *, struct uio *uio, int) {
  int error = 0;
  while (uio->remaining > 0 && error == 0) {
    int c = uio->remaining < ZERO_REGION_SIZE ? uio->remaining : ZERO_REGION_SIZE;
    error = uiomove(zbuf, c, uio);
  }
  return error;
}

extern "C" int null_ioctl(struct cdev *, u_long cmd, caddr_t, int, struct thread *td) {
  if (cmd != DIOC_SET_DUMPDEV) return ENOIOCTL;
  int error = suser(td);
  if (error != 0) return error;
  return set_dumper(nullptr);
}

extern "C" int null_modevent(module_t, int type, void *) {
  return device_modevent(
      type,
      [] {
        if (bootverbose) printf("null: <null device, zero device>\n");
        zbuf = malloc(ZERO_REGION_SIZE, M_TEMP, M_WAITOK | M_ZERO);
        null_dev = make_dev(&null_cdevsw, CDEV_MINOR_NULL, UID_ROOT, GID_WHEEL, 0666, "null");
        zero_dev = make_dev(&zero_cdevsw, CDEV_MINOR_ZERO, UID_ROOT, GID_WHEEL, 0666, "zero");
      },
      [] {
        destroy_dev(null_dev);
        destroy_dev(zero_dev);
        free(zbuf, M_TEMP);
        zbuf = nullptr;
      });
}

namespace {
moduledata_t null_mod = {"null", null_modevent, nullptr};
}
DECLARE_MODULE(null, null_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
