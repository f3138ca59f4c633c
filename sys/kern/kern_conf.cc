// Character devices.
// interim: make_dev names a record and enters it in one table that
// dev_lookup_name searches; switch preparation, default entries, Giant
// wrappers, references, aliases, cloning and the device file system come
// with the character-device code.

#include "sys/conf.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_DEVT, "cdev", "cdev storage");

namespace {
struct cdev *devices;
}

extern "C" struct cdev *make_dev(struct cdevsw *devsw, int minornr, uid_t uid, gid_t gid, int perms,
                                 const char *fmt, ...) {
  auto *dev = static_cast<struct cdev *>(malloc(sizeof(struct cdev), M_DEVT, M_WAITOK | M_ZERO));
  if (dev == nullptr) return nullptr;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(dev->si_namebuf, sizeof dev->si_namebuf, fmt, ap);
  va_end(ap);
  dev->si_name = dev->si_namebuf;
  dev->si_devsw = devsw;
  dev->si_drv0 = static_cast<u_int>(minornr);
  dev->si_uid = uid;
  dev->si_gid = gid;
  dev->si_mode = static_cast<mode_t>(perms);
  dev->si_flags |= SI_NAMED;
  dev->si_next = devices;
  devices = dev;
  return dev;
}

extern "C" void destroy_dev(struct cdev *dev) {
  for (struct cdev **pp = &devices; *pp != nullptr; pp = &(*pp)->si_next) {
    if (*pp == dev) {
      *pp = dev->si_next;
      break;
    }
  }
  free(dev, M_DEVT);
}

extern "C" const char *devtoname(struct cdev *dev) { return dev->si_name; }

extern "C" struct cdev *dev_lookup_name(const char *name) {
  for (struct cdev *dev = devices; dev != nullptr; dev = dev->si_next)
    if (strcmp(dev->si_name, name) == 0) return dev;
  return nullptr;
}
