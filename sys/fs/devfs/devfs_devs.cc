// Device file-system records of character devices.
// interim: there are no mounts, directories, vnodes or inode numbers yet; a
// published record sits on one list that dev_lookup_name searches, and a
// withdrawn one drops the list's reference at once, as the next population
// of a mount would.

#include "fs/devfs/devfs_int.h"

#include "sys/conf.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_DEVFS, "DEVFS1", "DEVFS cdev");

extern "C" void crfree(struct ucred *cr) __attribute__((weak));

namespace {
struct cdev_priv {
  struct cdev cdp_c;  // first: the record is its own cdev
  u_int cdp_flags;
  list_entry<cdev_priv> cdp_list;
};
constexpr u_int CDP_ACTIVE = 0x1;

using published_list = list<cdev_priv, &cdev_priv::cdp_list>;
published_list published;

cdev_priv *priv(struct cdev *dev) { return reinterpret_cast<cdev_priv *>(dev); }
}  // namespace

u_int devfs_generation;

extern "C" struct cdev *devfs_alloc(void) {
  auto *cdp = static_cast<cdev_priv *>(malloc(sizeof(cdev_priv), M_DEVFS, M_WAITOK | M_ZERO));
  cdp->cdp_c.si_devfs_rec = cdp;
  cdp->cdp_c.si_name = cdp->cdp_c.si_namebuf;
  return &cdp->cdp_c;
}

extern "C" void devfs_free(struct cdev *dev) {
  if (dev->si_cred != nullptr && crfree != nullptr) crfree(dev->si_cred);
  free(priv(dev), M_DEVFS);
}

extern "C" void devfs_create(struct cdev *dev) {
  cdev_priv *cdp = priv(dev);
  cdp->cdp_flags |= CDP_ACTIVE;
  dev_refl(dev);
  published.insert_head(cdp);
  devfs_generation++;
}

extern "C" void devfs_destroy(struct cdev *dev) {
  cdev_priv *cdp = priv(dev);
  if ((cdp->cdp_flags & CDP_ACTIVE) == 0) return;
  cdp->cdp_flags &= ~CDP_ACTIVE;
  published_list::remove(cdp);
  devfs_generation++;
  dev->si_refcount--;  // the population's dev_rel; the caller holds the lock and frees
}

extern "C" struct cdev *dev_lookup_name(const char *name) {
  struct cdev *found = nullptr;
  dev_lock();
  for (cdev_priv *cdp = published.first(); cdp != nullptr; cdp = published_list::next(cdp))
    if (strcmp(cdp->cdp_c.si_name, name) == 0) {
      found = &cdp->cdp_c;
      break;
    }
  dev_unlock();
  return found;
}
