// Character devices: switch preparation, device records, aliases and
// dependents, references, destruction, the dead switch and cloning.

#include "sys/conf.h"

#include "fs/devfs/devfs_int.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Keeps the records of character devices and fills in the driver switches they hang on. Creating a
// device on an unprepared switch prepares it first: empty entries get stock answers, and a
// D_NEEDGIANT driver's entries are swapped for wrappers that take Giant and call a saved copy.
// Destroying a record also destroys its dependents and, when its switch has no records left,
// clears the switch's prepared state. Reference counts decide when a destroyed record is freed,
// thread counts when a purge is over. devmtx guards the lists and counts; dev_refl, dev_dependsl
// and destroy_devl expect the caller to hold it.
MALLOC_DEFINE(M_DEVT, "cdev", "cdev storage");

// The terminal layer's entries for D_TTY switches, when it is linked in.
extern "C" {
// A weak function that is not linked in has a null address, so prep_cdevsw leaves such a slot
// empty and the stock entry fills it.
d_ioctl_t ttyioctl __attribute__((weak));
d_read_t ttyread __attribute__((weak));
d_write_t ttywrite __attribute__((weak));
d_kqfilter_t ttykqfilter __attribute__((weak));
d_poll_t ttypoll __attribute__((weak));
struct ucred *crhold(struct ucred *cr) __attribute__((weak));
}

// The character-device lock; mutex_init sets it up with the other boot mutexes.
struct mtx devmtx;

namespace {
using devs_list = list<cdev, &cdev::si_list>;
using clone_list = list<cdev, &cdev::si_clone>;
using child_list = list<cdev, &cdev::si_siblings>;

devs_list &devs_of(struct cdevsw *csw) { return devs_list::of(csw->d_devs); }
}  // namespace

extern "C" {

int nullop(void) { return 0; }
int eopnotsupp(void) { return EOPNOTSUPP; }
int enxio(void) { return ENXIO; }
int enodev(void) { return ENODEV; }

void dead_strategy(struct bio *bp) { biofinish(bp, nullptr, ENXIO); }
void no_strategy(struct bio *bp) { biofinish(bp, nullptr, ENODEV); }

// Bits above 0x1ff are refused with POLLNVAL; otherwise the device counts as ready for whatever
// reading or writing was asked, so POLLIN | POLLPRI yields POLLIN.
int no_poll(struct cdev *, int events, struct thread *) {
  if (events & ~0x1ff) return POLLNVAL;
  return events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM);
}

void dev_lock(void) {
  // Sets the mutex up on first use, so devices can be made before the other boot mutexes are
  // initialized.
  if (!mtx_initialized(&devmtx)) mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
  mtx_lock(&devmtx);
}

void dev_unlock(void) { mtx_unlock(&devmtx); }

void dev_ref(struct cdev *dev) {
  dev_lock();
  dev->si_refcount++;
  dev_unlock();
}

void dev_refl(struct cdev *dev) { dev->si_refcount++; }

// Drops a reference and frees the record only if destroy_devl has already cleared its switch. Such
// a record sits on the dead switch's list, so it is unlinked before it is freed.
void dev_rel(struct cdev *dev) {
  bool flag = false;
  dev_lock();
  dev->si_refcount--;
  KASSERT(dev->si_refcount >= 0, ("dev_rel(%s) gave negative count", devtoname(dev)));
  if (dev->si_devsw == nullptr && dev->si_refcount == 0) {
    devs_list::remove(dev);
    flag = true;
  }
  dev_unlock();
  if (flag) devfs_free(dev);
}

// Returns the switch with the thread counted in, or null, uncounted, once the device is destroyed.
// Call dev_relthread only after a non-null result, or the count goes out of balance.
struct cdevsw *dev_refthread(struct cdev *dev) {
  dev_lock();
  struct cdevsw *csw = dev->si_devsw;
  if (csw != nullptr) dev->si_threadcount++;
  dev_unlock();
  return csw;
}

void dev_relthread(struct cdev *dev) {
  dev_lock();
  dev->si_threadcount--;
  dev_unlock();
}

}  // extern "C"

// The dead switch: destroyed records that are still referenced live on it.
static int dead_open(struct cdev *, int, int, struct thread *) { return ENXIO; }
static int dead_close(struct cdev *, int, int, struct thread *) { return ENXIO; }
static int dead_read(struct cdev *, struct uio *, int) { return ENXIO; }
static int dead_write(struct cdev *, struct uio *, int) { return ENXIO; }
static int dead_ioctl(struct cdev *, u_long, caddr_t, int, struct thread *) { return ENXIO; }
static int dead_poll(struct cdev *, int, struct thread *) { return ENODEV; }
static int dead_mmap(struct cdev *, vm_offset_t, vm_paddr_t *, int) { return ENODEV; }
static int dead_dump(void *, void *, vm_offset_t, off_t, size_t) { return ENXIO; }
static int dead_kqfilter(struct cdev *, struct knote *) { return ENXIO; }

struct cdevsw dead_cdevsw = {
    D_VERSION, D_NEEDGIANT, "dead", dead_open,  nullptr,    dead_close,  dead_read,     dead_write,
    dead_ioctl, dead_poll,  dead_mmap, dead_strategy, dead_dump, dead_kqfilter, nullptr, {}, {}, nullptr,
    nullptr,
};

// Giant wrappers: the saved copy holds the driver's own entries.
namespace {
// Holds Giant for the scope. The destructor runs after the return expression is evaluated, so the
// driver's entry runs wholly under the lock.
struct giant_hold {
  giant_hold() { mtx_lock(&Giant); }
  ~giant_hold() { mtx_unlock(&Giant); }
};

// Needs a live switch whose d_giantcopy is set; prep_cdevsw makes the copy before it installs any
// wrapper.
struct cdevsw *saved(struct cdev *dev) { return dev->si_devsw->d_giantcopy; }

int giant_open(struct cdev *dev, int oflags, int devtype, struct thread *td) {
  giant_hold g;
  return saved(dev)->d_open(dev, oflags, devtype, td);
}
int giant_fdopen(struct cdev *dev, int oflags, struct thread *td, int fdidx) {
  giant_hold g;
  return saved(dev)->d_fdopen(dev, oflags, td, fdidx);
}
int giant_close(struct cdev *dev, int fflag, int devtype, struct thread *td) {
  giant_hold g;
  return saved(dev)->d_close(dev, fflag, devtype, td);
}
int giant_read(struct cdev *dev, struct uio *uio, int ioflag) {
  giant_hold g;
  return saved(dev)->d_read(dev, uio, ioflag);
}
int giant_write(struct cdev *dev, struct uio *uio, int ioflag) {
  giant_hold g;
  return saved(dev)->d_write(dev, uio, ioflag);
}
int giant_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td) {
  giant_hold g;
  return saved(dev)->d_ioctl(dev, cmd, data, fflag, td);
}
int giant_poll(struct cdev *dev, int events, struct thread *td) {
  giant_hold g;
  return saved(dev)->d_poll(dev, events, td);
}
int giant_mmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int nprot) {
  giant_hold g;
  return saved(dev)->d_mmap(dev, offset, paddr, nprot);
}
void giant_strategy(struct bio *bp) {
  giant_hold g;
  saved(bp->bio_dev)->d_strategy(bp);
}
int giant_kqfilter(struct cdev *dev, struct knote *kn) {
  giant_hold g;
  return saved(dev)->d_kqfilter(dev, kn);
}

// An entry of type F that answers V: the stock entries in each entry's type.
template <int V, class F>
struct constant_entry;
// Splits a function type into its argument list, so that fn matches the slot exactly and needs no
// cast.
template <int V, class... A>
struct constant_entry<V, int(A...)> {
  static int fn(A...) { return V; }
};

// An empty slot gets the stock entry and never the wrapper, which would otherwise call through a
// null pointer in the saved copy. A filled slot changes only when giant is set and a wrapper
// exists.
template <class F>
void fill(F *&slot, F *dflt, F *wrapper, bool giant) {
  if (slot == nullptr)
    slot = dflt;
  else if (giant && wrapper != nullptr)
    slot = wrapper;
}

void prep_cdevsw(struct cdevsw *devsw) {
  struct cdevsw *dsw2 = nullptr;
  // Allocated before devmtx is taken because M_WAITOK may sleep. D_INIT is then tested under the
  // lock, since another thread may have prepared the switch meanwhile; in that case the spare copy
  // is freed.
  if (devsw->d_flags & D_NEEDGIANT)
    dsw2 = static_cast<struct cdevsw *>(malloc(sizeof *dsw2, M_DEVT, M_WAITOK));
  dev_lock();
  if (devsw->d_flags & D_INIT) {
    dev_unlock();
    if (dsw2 != nullptr) free(dsw2, M_DEVT);
    return;
  }
  // A driver built against another switch layout is not refused: its main entries are replaced
  // with the dead ones, so its devices exist but answer with errors.
  if (devsw->d_version != D_VERSION) {
    printf("WARNING: Device driver \"%s\" has wrong version %s\n", devsw->d_name,
           "and is disabled.  Recompile KLD module.");
    devsw->d_open = dead_open;
    devsw->d_close = dead_close;
    devsw->d_read = dead_read;
    devsw->d_write = dead_write;
    devsw->d_ioctl = dead_ioctl;
    devsw->d_poll = dead_poll;
    devsw->d_mmap = dead_mmap;
    devsw->d_strategy = dead_strategy;
    devsw->d_dump = dead_dump;
    devsw->d_kqfilter = dead_kqfilter;
  }
  if (devsw->d_flags & D_TTY) {
    if (devsw->d_ioctl == nullptr) devsw->d_ioctl = ttyioctl;
    if (devsw->d_read == nullptr) devsw->d_read = ttyread;
    if (devsw->d_write == nullptr) devsw->d_write = ttywrite;
    if (devsw->d_kqfilter == nullptr) devsw->d_kqfilter = ttykqfilter;
    if (devsw->d_poll == nullptr) devsw->d_poll = ttypoll;
  }
  bool giant = (devsw->d_flags & D_NEEDGIANT) != 0;
  if (giant) {
    // The copy must be taken here, after the terminal entries are in and before any slot is
    // wrapped; taken later it would hold the wrappers, which would then call themselves.
    if (devsw->d_giantcopy == nullptr) {
      *dsw2 = *devsw;
      devsw->d_giantcopy = dsw2;
    } else {
      free(dsw2, M_DEVT);
    }
  }
  fill<d_open_t>(devsw->d_open, constant_entry<0, d_open_t>::fn, giant_open, giant);
  // Has no stock entry: a driver without d_fdopen keeps a null slot.
  if (devsw->d_fdopen != nullptr && giant) devsw->d_fdopen = giant_fdopen;
  fill<d_close_t>(devsw->d_close, constant_entry<0, d_close_t>::fn, giant_close, giant);
  fill<d_read_t>(devsw->d_read, constant_entry<ENODEV, d_read_t>::fn, giant_read, giant);
  fill<d_write_t>(devsw->d_write, constant_entry<ENODEV, d_write_t>::fn, giant_write, giant);
  fill<d_ioctl_t>(devsw->d_ioctl, constant_entry<ENODEV, d_ioctl_t>::fn, giant_ioctl, giant);
  fill<d_poll_t>(devsw->d_poll, no_poll, giant_poll, giant);
  fill<d_mmap_t>(devsw->d_mmap, constant_entry<ENODEV, d_mmap_t>::fn, giant_mmap, giant);
  fill<d_strategy_t>(devsw->d_strategy, no_strategy, giant_strategy, giant);
  fill<d_kqfilter_t>(devsw->d_kqfilter, constant_entry<ENODEV, d_kqfilter_t>::fn, giant_kqfilter, giant);
  // The dump entry is never wrapped, so it is called without Giant even for a D_NEEDGIANT driver.
  fill<dumper_t>(devsw->d_dump, constant_entry<ENODEV, dumper_t>::fn, nullptr, false);
  devsw->d_devs.lh_first = nullptr;
  // Set last and under devmtx, so a thread that finds D_INIT while holding the lock sees a
  // complete switch.
  devsw->d_flags |= D_INIT;
  dev_unlock();
}

// Puts the driver's own entries back from the saved copy, so that a later prep_cdevsw can wrap
// them afresh. Without a copy only D_INIT is cleared and the stock entries stay.
void fini_cdevsw(struct cdevsw *devsw) {
  if (devsw->d_giantcopy != nullptr) {
    struct cdevsw *gt = devsw->d_giantcopy;
    *devsw = *gt;
    devsw->d_giantcopy = nullptr;
    free(gt, M_DEVT);
  }
  devsw->d_flags &= ~D_INIT;
}

// Finds the record with minor y on the switch or turns the spare si into it. The spare is consumed
// either way: linked in, or freed when a record exists, so callers must go on with the returned
// pointer. Needs devmtx held.
struct cdev *newdev(struct cdevsw *csw, int y, struct cdev *si) {
  for (struct cdev *si2 = devs_of(csw).first(); si2 != nullptr; si2 = devs_list::next(si2)) {
    if (si2->si_drv0 == static_cast<u_int>(y)) {
      devfs_free(si);
      return si2;
    }
  }
  si->si_drv0 = static_cast<u_int>(y);
  si->si_devsw = csw;
  devs_of(csw).insert_head(si);
  return si;
}

void name_record(struct cdev *dev, const char *fmt, va_list ap) {
  int i = vsnrprintf(dev->si_namebuf, sizeof dev->si_namebuf, 32, fmt, ap);
  // The formatter returns the full length wanted, so a result above the buffer size less one for
  // the terminator means the name was cut.
  if (i > static_cast<int>(sizeof dev->si_namebuf) - 1)
    printf("WARNING: Device name truncated! (%s)\n", dev->si_namebuf);
}

struct cdev *make_dev_credv(struct cdevsw *devsw, int minornr, struct ucred *cr, uid_t uid, gid_t gid, int mode,
                            const char *fmt, va_list ap) {
  // Done before dev_lock because prep_cdevsw takes devmtx itself and may sleep.
  if ((devsw->d_flags & D_INIT) == 0) prep_cdevsw(devsw);
  struct cdev *dev = devfs_alloc();
  dev_lock();
  dev = newdev(devsw, minornr, dev);
  // A cheap clone that already has a name is returned untouched; the new name, owner and mode are
  // ignored.
  if ((dev->si_flags & (SI_CHEAPCLONE | SI_NAMED)) == (SI_CHEAPCLONE | SI_NAMED)) {
    dev_unlock();
    return dev;
  }
  // A record named before keeps its one publication (and its credential):
  // it is renamed and re-owned in place.
  bool published = (dev->si_flags & SI_NAMED) != 0;
  name_record(dev, fmt, ap);
  dev->si_flags |= SI_NAMED;
  if (!published) dev->si_cred = (cr != nullptr && crhold != nullptr) ? crhold(cr) : nullptr;
  dev->si_uid = uid;
  dev->si_gid = gid;
  dev->si_mode = static_cast<uint16_t>(mode);
  if (!published) devfs_create(dev);
  dev_unlock();
  return dev;
}
}  // namespace

extern "C" {

int minor(struct cdev *x) {
  if (x == nullptr) return -1;
  // Clears bits 8 to 15 of the stored number: 0x12345 becomes 0x10045.
  return static_cast<int>(x->si_drv0 & 0xffff00ffu);
}

int dev2unit(struct cdev *x) {
  if (x == nullptr) return -1;
  return minor2unit(minor(x));
}

struct cdev *make_dev(struct cdevsw *devsw, int minornr, uid_t uid, gid_t gid, int mode, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct cdev *dev = make_dev_credv(devsw, minornr, nullptr, uid, gid, mode, fmt, ap);
  va_end(ap);
  return dev;
}

struct cdev *make_dev_cred(struct cdevsw *devsw, int minornr, struct ucred *cr, uid_t uid, gid_t gid, int mode,
                           const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct cdev *dev = make_dev_credv(devsw, minornr, cr, uid, gid, mode, fmt, ap);
  va_end(ap);
  return dev;
}

// Links cdev so that destroying pdev destroys it too. It must not already be on a parent's list,
// since the link fields are simply overwritten.
void dev_dependsl(struct cdev *pdev, struct cdev *cdev) {
  cdev->si_parent = pdev;
  cdev->si_flags |= SI_CHILD;
  child_list::of(pdev->si_children).insert_head(cdev);
}

void dev_depends(struct cdev *pdev, struct cdev *cdev) {
  dev_lock();
  dev_dependsl(pdev, cdev);
  dev_unlock();
}

struct cdev *make_dev_alias(struct cdev *pdev, const char *fmt, ...) {
  struct cdev *dev = devfs_alloc();
  dev_lock();
  dev->si_flags |= SI_ALIAS | SI_NAMED;
  va_list ap;
  va_start(ap, fmt);
  name_record(dev, fmt, ap);
  va_end(ap);
  devfs_create(dev);
  dev_unlock();
  // Called after dev_unlock because dev_depends takes devmtx again.
  dev_depends(pdev, dev);
  return dev;
}

// Tears a record down with devmtx held: unpublish, unlink, destroy children, purge threads, then
// free or park. The pointer must not be used afterwards unless the caller holds a reference.
void destroy_devl(struct cdev *dev) {
  devfs_destroy(dev);
  dev->si_flags &= ~SI_NAMED;
  // A child unlinks itself here, which is what lets the parent's loop below reach an empty list
  // and end.
  if (dev->si_flags & SI_CHILD) {
    child_list::remove(dev);
    dev->si_flags &= ~SI_CHILD;
  }
  while (!child_list::of(dev->si_children).empty()) destroy_devl(child_list::of(dev->si_children).first());
  if (dev->si_flags & SI_CLONELIST) {
    clone_list::remove(dev);
    dev->si_flags &= ~SI_CLONELIST;
  }
  struct cdevsw *csw = dev->si_devsw;
  // Cleared before the purge so that dev_refthread returns null from now on and si_threadcount can
  // only fall.
  dev->si_devsw = nullptr;
  if (csw != nullptr && csw->d_purge != nullptr) {
    while (dev->si_threadcount != 0) {
      printf("Purging %lu threads from %s\n", static_cast<u_long>(dev->si_threadcount), devtoname(dev));
      csw->d_purge(dev);
      // msleep gives up devmtx while it waits, which lets dev_relthread lower the count. The wait
      // is a tenth of a second, 100 ticks at hz 1000, and at least one tick, because zero would
      // mean no timeout.
      msleep(csw, &devmtx, PRIBIO, "devprg", hz >= 10 ? hz / 10 : 1);
    }
    printf("All threads purged from %s\n", devtoname(dev));
  }
  dev->si_drv1 = nullptr;
  dev->si_drv2 = nullptr;
  dev->si_tty = nullptr;
  // Aliases are never put on a switch's list, so only other records are removed from one.
  if (!(dev->si_flags & SI_ALIAS)) {
    devs_list::remove(dev);
    if (csw != nullptr && devs_of(csw).empty()) fini_cdevsw(csw);
  }
  dev->si_flags &= ~SI_ALIAS;
  if (dev->si_refcount > 0) {
    // Parked for the list link only: si_devsw stays null, and that is how dev_rel knows to free
    // the record at the last reference.
    devs_of(&dead_cdevsw).insert_head(dev);
  } else {
    devfs_free(dev);
  }
}

void destroy_dev(struct cdev *dev) {
  dev_lock();
  destroy_devl(dev);
  dev_unlock();
}

// Returns the record's name, or builds one from the driver's name and the minor when it is empty
// or starts with '#'. The result is stored in the record, so it lasts only as long as the record
// does.
const char *devtoname(struct cdev *dev) {
  if (dev->si_name != nullptr && dev->si_name[0] != '\0' && dev->si_name[0] != '#') return dev->si_name;
  char *p = dev->si_namebuf;
  size_t room = sizeof dev->si_namebuf;
  *p = '\0';
  // The thread count is held while the driver's name is read from the switch.
  struct cdevsw *csw = dev_refthread(dev);
  if (csw != nullptr) {
    int n = snprintf(p, room, "(%s)", csw->d_name);
    dev_relthread(dev);
    if (n > 0 && static_cast<size_t>(n) < room) {
      p += n;
      room -= static_cast<size_t>(n);
    }
  }
  u_int mynor = dev->si_drv0;
  // Minor 255 prints as /255 and 256 as /0x100.
  if (mynor > 255)
    snprintf(p, room, "/%#x", mynor);
  else
    snprintf(p, room, "/%d", static_cast<int>(mynor));
  dev->si_name = dev->si_namebuf;
  return dev->si_name;
}

// Matches a stem followed by a decimal unit. With stem "tun", "tun12" returns 1 and unit 12,
// "tun12x" returns 2 with *namep at the x, and "tun" or "tun01" returns 0. On 0 neither output is
// written.
int dev_stdclone(char *name, char **namep, const char *stem, int *unit) {
  int i = 0;
  while (stem[i] != '\0' && stem[i] == name[i]) i++;
  if (stem[i] != '\0') return 0;
  if (name[i] < '0' || name[i] > '9') return 0;
  if (name[i] == '0' && name[i + 1] >= '0' && name[i + 1] <= '9') return 0;
  int u = 0;
  while (name[i] >= '0' && name[i] <= '9') {
    u = u * 10 + (name[i++] - '0');
    // Checked after each digit, so u stays far below the int limit.
    if (u > 0xffffff) return 0;
  }
  *unit = u;
  if (namep != nullptr) *namep = &name[i];
  return name[i] != '\0' ? 2 : 1;
}

void clone_setup(struct clonedevs **cdp) {
  *cdp = static_cast<struct clonedevs *>(malloc(sizeof **cdp, M_DEVBUF, M_WAITOK | M_ZERO));
  (*cdp)->head.lh_first = nullptr;
}

// Returns 0 with an existing record in *dp, or 1 after adding a new one and storing its unit in
// *up. On 1, *dp is not written and the record has no name yet.
int clone_create(struct clonedevs **cdp, struct cdevsw *csw, int *up, struct cdev **dp, int extra) {
  if ((csw->d_flags & D_INIT) == 0) prep_cdevsw(csw);
  struct clonedevs *cd = *cdp;
  int u = *up;
  struct cdev *ndev = devfs_alloc();
  dev_lock();
  int low = extra;
  struct cdev *dl = nullptr, *de = nullptr;
  auto &cl = clone_list::of(cd->head);
  for (struct cdev *dev = cl.first(); dev != nullptr; dev = clone_list::next(dev)) {
    int du = dev2unit(dev);
    if (du == (u | extra)) {
      *dp = dev;
      devfs_free(ndev);
      dev_unlock();
      return 0;
    }
    if (u == -1 && du == low) {
      low++;
      de = dev;
      continue;
    }
    if (static_cast<u_int>(du) < static_cast<u_int>(u | extra)) {
      de = dev;
      continue;
    }
    dl = dev;
    break;
  }
  // The count started from extra, so the mask keeps the low 20 bits as the unit: 0x100003 gives 3.
  if (u == -1) u = low & 0xfffff;
  struct cdev *dev = newdev(csw, unit2minor(u | extra), ndev);
  // Linking a record twice would corrupt the list, so this stops the system after printing it.
  if (dev->si_flags & SI_CLONELIST) {
    printf("dev %p (%s) is on clonelist\n", static_cast<void *>(dev), dev->si_name);
    printf("unit=%d, low=%d, extra=0x%x\n", u, low, extra);
    for (struct cdev *d = cl.first(); d != nullptr; d = clone_list::next(d))
      printf("\t%p %s\n", static_cast<void *>(d), d->si_name);
    panic("foo");
  }
  if (dl != nullptr)
    clone_list::insert_before(dl, dev);
  else if (de != nullptr)
    clone_list::insert_after(de, dev);
  else
    cl.insert_head(dev);
  dev->si_flags |= SI_CLONELIST;
  *up = u;
  dev_unlock();
  return 1;
}

void clone_cleanup(struct clonedevs **cdp) {
  struct clonedevs *cd = *cdp;
  if (cd == nullptr) return;
  dev_lock();
  auto &cl = clone_list::of(cd->head);
  for (struct cdev *dev = cl.first(), *next; dev != nullptr; dev = next) {
    // Read first, because destroy_devl unlinks dev and may free it.
    next = clone_list::next(dev);
    destroy_devl(dev);
  }
  dev_unlock();
  free(cd, M_DEVBUF);
  *cdp = nullptr;
}

}  // extern "C"
