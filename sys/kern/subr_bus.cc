// The device tree. Every bus and peripheral is a node under "root"; drivers
// register with the device class of the bus they sit on, and a bus finds
// the driver of a child by asking each driver of its class (and of the
// class's parents) to bid. Classes own the unit numbers that make the names.

#include "net/netisr.h"
#include "sys/systm.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/kobj.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/filio.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/selinfo.h"

// Keeps the tree of devices, matches drivers to them, and passes resource and interrupt requests
// from a device towards the root. Loading a driver module links its class into a bus class; the
// bus then probes its children, where device_probe_child picks the best bidder and device_attach
// brings it up. The root module handler makes the first node, so it has to run before devices are
// added. Changes to the tree bump a generation count, by which user space can tell that a listing
// has gone stale. Attach, detach and no-match events also become text lines, queued for the single
// opener of the devctl device.
MALLOC_DEFINE(M_BUS, "bus", "Bus data structures");
MALLOC_DEFINE(M_BUS_SC, "bus-sc", "Bus data structures, softc");

// One driver's membership in one device class. The link is separate from the driver because the
// same driver may be listed under several bus classes, with driver->refs counting those
// memberships.
struct driverlink {
  kobj_class_t driver;
  tailq_entry<driverlink> link;
};

// Plays two parts: as the class of a bus it lists the drivers that may serve the children, and as
// the class of a device it owns the table of units. The name shares the allocation of the struct,
// so it is not freed by itself.
struct devclass {
  tailq_entry<devclass> link;
  devclass *parent;
  tailq<driverlink, &driverlink::link> drivers;
  char *name;
  device_t *devices;  // indexed by unit
  int32_t maxunit;    // length of devices
  sysctl_ctx_list sysctl_ctx;
  struct sysctl_oid *sysctl_tree;  // dev.<class>, once made
};

// A device hangs in up to three places at once: its parent's child list, the global list that
// sysctl_devices walks, and the unit slot of its class. Removing one has to undo all three, as
// device_delete_child does.
struct device {
  struct kobj_ops *ops;  // first: the object's compiled class
  tailq_entry<device> link;     // in the parent's children
  tailq_entry<device> devlink;  // in bus_data_devices
  device_t parent;
  tailq<device, &device::link> children;
  kobj_class_t driver;
  devclass_t devclass;
  // Stays -1 for a wildcard device until a class gives it a number, and goes back to -1 when it
  // leaves that class.
  int32_t unit;
  // Class name plus unit, such as "sio0". It is allocated on entering a class and freed on leaving
  // it, so it is null for a device without a class.
  char *nameunit;
  // Owned by the device only while DF_DESCMALLOCED is set; otherwise it points at a string that
  // the caller must keep alive.
  char *desc;
  // Counts device_busy calls not yet undone, including one from each child that is itself busy.
  int32_t busy;
  device_state_t state;
  // Driver flags, taken from the "flags" hint. They are distinct from the DF_ state bits in the
  // next field.
  uint32_t devflags;
  uint16_t flags;
  uint8_t order;
  void *ivars;
  // Allocated here to the driver's size and freed when the driver changes, unless DF_EXTERNALSOFTC
  // says that it came through device_set_softc.
  void *softc;
  sysctl_ctx_list sysctl_ctx;
  struct sysctl_oid *sysctl_tree;  // dev.<class>.<unit> while attached
};

using device_list = tailq<device, &device::devlink>;
using devclass_list = tailq<devclass, &devclass::link>;

device_t root_bus;
devclass_t root_devclass;
// Bumped when devices, drivers, classes or descriptions change. User space hands the value back
// with each index, and a mismatch tells it to start its walk again.
int bus_data_generation = 1;

namespace {
// Statically initialized as an empty list, with the tail pointer aimed at its own head, so that
// classes can be inserted before any setup code has run.
devclass_list devclasses = {{nullptr, &devclasses.tqh_first}};
device_list bus_data_devices = {{nullptr, &bus_data_devices.tqh_first}};

DEFINE_CLASS_0(null, null_class, nullptr, 0);

// Devices without a driver use the null class. Its method table is the
// kernel's own and never freed, so that adding a device or dropping its
// driver needs no compiling (whose allocation failing would stop the
// machine) when memory is short.
struct kobj_ops null_class_ops;
// Compiles the method table on first use and finds it ready on later calls. The test on ops is
// what keeps the static table from being set up twice.
kobj_class_t null_class_ready() {
  if (null_class.ops == nullptr) kobj_class_compile_static(&null_class, &null_class_ops);
  return &null_class;
}

size_t kstrlen(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

char *kstrdup_nowait(const char *s, struct malloc_type *type) {
  size_t n = kstrlen(s) + 1;
  auto *p = static_cast<char *>(malloc(n, type, M_NOWAIT));
  if (p != nullptr) memcpy(p, s, n);
  return p;
}

// Copies a string into a fixed field, cut to leave room for the NUL.
void copy_field(char *dst, size_t size, const char *src) {
  // A null source leaves the field as it was, so callers have to clear it beforehand. The size
  // must be at least 1. With a 32-byte field and a 40-character string, 31 characters and the NUL
  // are stored.
  if (src == nullptr) return;
  size_t n = kstrlen(src);
  if (n > size - 1) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}
}  // namespace

// Returns nonzero when the caller's generation is out of date, and 0 when it still matches.
extern "C" int bus_data_generation_check(int generation) { return generation != bus_data_generation; }
extern "C" void bus_data_generation_update(void) { bus_data_generation++; }

// ---- device classes ------------------------------------------------------

extern "C" devclass_t devclass_find_internal(const char *classname, const char *parentname, int create) {
  if (classname == nullptr) return nullptr;
  devclass_t dc = nullptr;
  for (devclass *c : iterate(devclasses))
    if (strcmp(c->name, classname) == 0) {
      dc = c;
      break;
    }
  if (dc == nullptr && create) {
    size_t n = kstrlen(classname) + 1;
    // One allocation holds the struct and, right behind it, the name. M_ZERO gives the new class a
    // null device table, a maxunit of 0, no parent and no sysctl node, which other code tests for.
    dc = static_cast<devclass_t>(malloc(sizeof(struct devclass) + n, M_BUS, M_NOWAIT | M_ZERO));
    if (dc == nullptr) return nullptr;
    dc->name = reinterpret_cast<char *>(dc + 1);
    memcpy(dc->name, classname, n);
    dc->drivers.init();
    devclasses.insert_tail(dc);
    bus_data_generation_update();
  }
  // A parent is set only once and only if its class already exists, since the inner call does not
  // create it. If it is still unknown the field stays null, and a later call with the same names
  // can fill it in.
  if (dc != nullptr && parentname != nullptr && dc->parent == nullptr)
    dc->parent = devclass_find_internal(parentname, nullptr, 0);
  return dc;
}

extern "C" devclass_t devclass_create(const char *classname) { return devclass_find_internal(classname, nullptr, 1); }
extern "C" devclass_t devclass_find(const char *classname) { return devclass_find_internal(classname, nullptr, 0); }

// Makes a driver available to every bus of class dc. Buses that already exist are told through
// BUS_DRIVER_ADDED, so a driver loaded late still gets a chance at devices nobody claimed.
extern "C" int devclass_add_driver(devclass_t dc, kobj_class_t driver) {
  auto *dl = static_cast<driverlink *>(malloc(sizeof(driverlink), M_BUS, M_NOWAIT | M_ZERO));
  if (dl == nullptr) return ENOMEM;
  // Compiled now so that identify can be dispatched on the class itself.
  kobj_class_compile(driver);
  // The class of the driver's devices.
  devclass_find_internal(driver->name, nullptr, 1);
  dl->driver = driver;
  // The link goes in before the buses are told, because their probing finds candidates by walking
  // this very list.
  dc->drivers.insert_tail(dl);
  driver->refs++;
  for (int i = 0; i < dc->maxunit; i++)
    if (dc->devices[i] != nullptr) BUS_DRIVER_ADDED(dc->devices[i], driver);
  bus_data_generation_update();
  return 0;
}

namespace {
driverlink *find_driverlink(devclass_t dc, kobj_class_t driver) {
  for (driverlink *dl : iterate(dc->drivers))
    if (dl->driver == driver) return dl;
  return nullptr;
}

// Applies fn to every device of the driver's class that runs this driver
// under a bus of busclass; the first error ends the walk.
template <class F>
int for_driver_devices(devclass_t busclass, kobj_class_t driver, F fn) {
  // The result is used without a null check, so callers must first make sure that the driver's
  // class exists, as both do.
  devclass_t dc = devclass_find(driver->name);
  for (int i = 0; i < dc->maxunit; i++) {
    device_t dev = dc->devices[i];
    // The same driver can serve several kinds of bus, and units of one class can run different
    // drivers. Testing both the driver and the parent's class leaves those other devices alone.
    if (dev == nullptr || dev->driver != driver || dev->parent == nullptr || dev->parent->devclass != busclass)
      continue;
    if (int error = fn(dev)) return error;
  }
  return 0;
}
}  // namespace

// Takes the driver away from its devices under this bus class, then unlinks it. If one device
// refuses to detach, its error is returned and the driver stays linked, though devices visited
// earlier have already lost it.
extern "C" int devclass_delete_driver(devclass_t busclass, kobj_class_t driver) {
  if (devclass_find(driver->name) == nullptr) return 0;
  driverlink *dl = find_driverlink(busclass, driver);
  if (dl == nullptr) return ENOENT;
  // device_detach returns 0 at once for a device that was probed but not attached, leaving its
  // driver set. The explicit device_set_driver call covers that case, so that nothing still points
  // at the driver afterwards.
  int error = for_driver_devices(busclass, driver, [](device_t dev) {
    if (int e = device_detach(dev)) return e;
    (void)device_set_driver(dev, nullptr);
    return 0;
  });
  if (error) return error;
  busclass->drivers.remove(dl);
  free(dl, M_BUS);
  // The compiled method table is shared by all the classes that list the driver, so it is freed
  // only with the last reference.
  driver->refs--;
  if (driver->refs == 0) kobj_class_free(driver);
  bus_data_generation_update();
  return 0;
}

// Asks each affected device whether it could stop now, without detaching it. The first refusal
// ends the walk and is returned.
extern "C" int devclass_quiesce_driver(devclass_t busclass, kobj_class_t driver) {
  if (devclass_find(driver->name) == nullptr) return 0;
  if (find_driverlink(busclass, driver) == nullptr) return ENOENT;
  return for_driver_devices(busclass, driver, [](device_t dev) { return device_quiesce(dev); });
}

extern "C" kobj_class_t devclass_find_driver(devclass_t dc, const char *classname) {
  for (driverlink *dl : iterate(dc->drivers))
    if (strcmp(dl->driver->name, classname) == 0) return dl->driver;
  return nullptr;
}

extern "C" const char *devclass_get_name(devclass_t dc) { return dc->name; }

extern "C" device_t devclass_get_device(devclass_t dc, int unit) {
  if (dc == nullptr || unit < 0 || unit >= dc->maxunit) return nullptr;
  return dc->devices[unit];
}

extern "C" void *devclass_get_softc(devclass_t dc, int unit) {
  device_t dev = devclass_get_device(dc, unit);
  return dev != nullptr ? device_get_softc(dev) : nullptr;
}

// The length of the unit table, not the number of devices: a class holding only unit 0 reports 4,
// because the table grows in steps of four. Valid units lie below this value, and some slots may
// be empty.
extern "C" int devclass_get_maxunit(devclass_t dc) { return dc != nullptr ? dc->maxunit : -1; }

extern "C" int devclass_get_count(devclass_t dc) {
  int count = 0;
  for (int i = 0; i < dc->maxunit; i++)
    if (dc->devices[i] != nullptr) count++;
  return count;
}

extern "C" void devclass_set_parent(devclass_t dc, devclass_t pdc) { dc->parent = pdc; }
extern "C" devclass_t devclass_get_parent(devclass_t dc) { return dc->parent; }

// Hands out a snapshot in a fresh M_TEMP array, which becomes the caller's to free. On ENOMEM the
// output arguments are not written.
extern "C" int devclass_get_devices(devclass_t dc, device_t **devlistp, int *devcountp) {
  int count = devclass_get_count(dc);
  auto *list = static_cast<device_t *>(malloc(count * sizeof(device_t), M_TEMP, M_NOWAIT | M_ZERO));
  if (list == nullptr) return ENOMEM;
  int n = 0;
  for (int i = 0; i < dc->maxunit; i++)
    if (dc->devices[i] != nullptr) list[n++] = dc->devices[i];
  *devlistp = list;
  *devcountp = count;
  return 0;
}

extern "C" int devclass_get_drivers(devclass_t dc, kobj_class_t **listp, int *countp) {
  int count = 0;
  for (driverlink *dl : iterate(dc->drivers)) {
    (void)dl;
    count++;
  }
  auto *list = static_cast<kobj_class_t *>(malloc(count * sizeof(kobj_class_t), M_TEMP, M_NOWAIT));
  if (list == nullptr) return ENOMEM;
  int n = 0;
  for (driverlink *dl : iterate(dc->drivers)) list[n++] = dl->driver;
  *listp = list;
  *countp = count;
  return 0;
}

// Returns the first free unit at or above the given one. The answer may lie past the end of the
// table, as the table grows only when a device is added, and nothing is reserved by asking.
extern "C" int devclass_find_free_unit(devclass_t dc, int unit) {
  if (dc == nullptr) return unit;
  while (unit < dc->maxunit && dc->devices[unit] != nullptr) unit++;
  return unit;
}

namespace {
// Settles which unit a device gets and grows the table to hold it, but leaves the slot for the
// caller to fill. The unit is written back only on success, so a failed call leaves the request
// unchanged.
int devclass_alloc_unit(devclass_t dc, int *unitp) {
  int unit = *unitp;
  // A wildcard takes the lowest free slot. If the table is full the loop ends with unit equal to
  // maxunit, and the code below enlarges the table.
  if (unit == -1) {
    for (unit = 0; unit < dc->maxunit; unit++)
      if (dc->devices[unit] == nullptr) break;
  } else if (unit < -1) {
    return EINVAL;  // a unit below -1 would index before the table
  } else if (unit < dc->maxunit && dc->devices[unit] != nullptr) {
    if (bootverbose) printf("%s: %s%d already exists; skipping it\n", dc->name, dc->name, unit);
    return EEXIST;
  }
  if (unit >= dc->maxunit) {
    // Rounds up to the next multiple of four that is larger than unit: 0 to 3 give 4, and 4 gives
    // 8.
    int newsize = (unit + 4) & ~3;
    auto *newlist = static_cast<device_t *>(malloc(sizeof(device_t) * newsize, M_BUS, M_NOWAIT));
    if (newlist == nullptr) return ENOMEM;
    // The old table is copied and freed only after the new one has been obtained, so running out
    // of memory leaves the class as it was.
    for (int i = 0; i < dc->maxunit; i++) newlist[i] = dc->devices[i];
    for (int i = dc->maxunit; i < newsize; i++) newlist[i] = nullptr;
    if (dc->devices != nullptr) free(dc->devices, M_BUS);
    dc->devices = newlist;
    dc->maxunit = newsize;
  }
  *unitp = unit;
  return 0;
}

int devclass_add_device(devclass_t dc, device_t dev) {
  // A wildcard is measured with a 0, as its unit is not known yet. For "sio0" n is 4, so 16 bytes
  // are allocated, while the longest name, "sio2147483647", needs 14 with its NUL.
  int n = snprintf(nullptr, 0, "%s%d", dc->name, dev->unit == -1 ? 0 : dev->unit);
  // Room for the longest unit the allocation may choose.
  auto *nameunit = static_cast<char *>(malloc(n + 12, M_BUS, M_NOWAIT | M_ZERO));
  if (nameunit == nullptr) return ENOMEM;
  // Runs after the name buffer has been obtained, so that a lack of memory for the name is found
  // before a slot is filled.
  if (int error = devclass_alloc_unit(dc, &dev->unit)) {
    free(nameunit, M_BUS);
    return error;
  }
  dc->devices[dev->unit] = dev;
  dev->devclass = dc;
  snprintf(nameunit, n + 12, "%s%d", dc->name, dev->unit);
  dev->nameunit = nameunit;
  return 0;
}

// Takes a device out of its unit slot and frees its name. Whatever needs nameunit has to run
// earlier. A device that does not sit where its own fields say is taken as corruption and stops
// the machine.
void devclass_delete_device(devclass_t dc, device_t dev) {
  if (dc == nullptr || dev == nullptr) return;
  if (dev->devclass != dc || dev->unit < 0 || dev->unit >= dc->maxunit || dc->devices[dev->unit] != dev)
    panic("devclass_delete_device: inconsistent device class");
  dc->devices[dev->unit] = nullptr;
  // A wildcard device forgets its number, so the next class it enters picks a unit afresh. A
  // device created with a fixed unit keeps asking for that one.
  if (dev->flags & DF_WILDCARD) dev->unit = -1;
  dev->devclass = nullptr;
  free(dev->nameunit, M_BUS);
  dev->nameunit = nullptr;
}

// Creates a device in the global list and, if named, in its class. Linking it among the parent's
// children is left to device_add_child_ordered. Null means that the class, the memory or the unit
// could not be had.
device_t make_device(device_t parent, const char *name, int unit) {
  devclass_t dc = nullptr;
  if (name != nullptr) {
    dc = devclass_find_internal(name, nullptr, 1);
    if (dc == nullptr) {
      printf("make_device: can't find device class %s\n", name);
      return nullptr;
    }
  }
  auto dev = static_cast<device_t>(malloc(sizeof(struct device), M_BUS, M_NOWAIT | M_ZERO));
  if (dev == nullptr) return nullptr;
  dev->parent = parent;
  dev->children.init();
  // Gives the object a method table before a driver exists, so that kobj calls made on a
  // driverless device have something to dispatch through.
  kobj_init(reinterpret_cast<kobj_t>(dev), null_class_ready());
  dev->unit = unit;
  dev->flags = DF_ENABLED;
  if (unit == -1) dev->flags |= DF_WILDCARD;
  if (name != nullptr) {
    // Marks the class as chosen by whoever added the device, so device_detach leaves the device in
    // it. A class that came from a winning driver is dropped on detach instead.
    dev->flags |= DF_FIXEDCLASS;
    if (devclass_add_device(dc, dev) != 0) {
      // The device is in no list yet, so freeing the object is all the cleanup needed.
      kobj_delete(reinterpret_cast<kobj_t>(dev), M_BUS);
      return nullptr;
    }
  }
  dev->state = DS_NOTPRESENT;
  bus_data_devices.insert_tail(dev);
  bus_data_generation_update();
  return dev;
}

void devaddq(const char *kind, const char *text, device_t dev);
void devadded(device_t dev);
void devremoved(device_t dev);
void devnomatch(device_t dev);
}  // namespace

// ---- the "dev" sysctl tree --------------------------------------------------

SYSCTL_NODE(, OID_AUTO, dev, CTLFLAG_RW, nullptr, "");

namespace {
// Selectors passed as arg2, which let one handler serve several leaves.
enum { DEVCLASS_SYSCTL_PARENT, DEVICE_SYSCTL_DESC, DEVICE_SYSCTL_DRIVER, DEVICE_SYSCTL_LOCATION,
       DEVICE_SYSCTL_PNPINFO, DEVICE_SYSCTL_PARENT };

// Each leaf is made when read, without a terminating NUL.
int sysctl_out_text(struct sysctl_req *req, const char *text) {
  return SYSCTL_OUT(req, text != nullptr ? text : "", text != nullptr ? kstrlen(text) : 0);
}

int devclass_sysctl_handler(SYSCTL_HANDLER_ARGS) {
  auto dc = static_cast<devclass_t>(arg1);
  if (arg2 != DEVCLASS_SYSCTL_PARENT) return EINVAL;
  return sysctl_out_text(req, dc->parent != nullptr ? dc->parent->name : "");
}

void devclass_sysctl_init(devclass_t dc) {
  // The node pointer doubles as the mark that the class was set up. The node is shared by all
  // units of the class, so it is made with the first attach and stays when single devices go.
  if (dc->sysctl_tree != nullptr) return;
  sysctl_ctx_init(&dc->sysctl_ctx);
  dc->sysctl_tree = SYSCTL_ADD_NODE(&dc->sysctl_ctx, SYSCTL_STATIC_CHILDREN(_dev), OID_AUTO, dc->name,
                                    CTLFLAG_RD, nullptr, "");
  SYSCTL_ADD_PROC(&dc->sysctl_ctx, SYSCTL_CHILDREN(dc->sysctl_tree), OID_AUTO, "%parent",
                  CTLTYPE_STRING | CTLFLAG_RD, dc, DEVCLASS_SYSCTL_PARENT, devclass_sysctl_handler, "A",
                  "parent class");
}

constexpr size_t kInfoBuf = 1024;

int device_sysctl_handler(SYSCTL_HANDLER_ARGS) {
  auto dev = static_cast<device_t>(arg1);
  switch (arg2) {
    case DEVICE_SYSCTL_DESC:
      return sysctl_out_text(req, dev->desc);
    case DEVICE_SYSCTL_DRIVER:
      return sysctl_out_text(req, dev->driver != nullptr ? dev->driver->name : "");
    case DEVICE_SYSCTL_LOCATION:
    case DEVICE_SYSCTL_PNPINFO: {
      // M_WAITOK may sleep but does not return null, hence no check here.
      auto *buf = static_cast<char *>(malloc(kInfoBuf, M_BUS, M_WAITOK | M_ZERO));
      if (arg2 == DEVICE_SYSCTL_LOCATION)
        (void)bus_child_location_str(dev, buf, kInfoBuf);
      else
        (void)bus_child_pnpinfo_str(dev, buf, kInfoBuf);
      // The text comes from the bus's own method. Ending the buffer here keeps kstrlen inside it
      // whatever that method wrote.
      buf[kInfoBuf - 1] = '\0';
      int error = sysctl_out_text(req, buf);
      free(buf, M_BUS);
      return error;
    }
    case DEVICE_SYSCTL_PARENT:
      return sysctl_out_text(req, dev->parent != nullptr ? dev->parent->nameunit : "");
    default:
      return EINVAL;
  }
}

void device_sysctl_init(device_t dev) {
  devclass_t dc = dev->devclass;
  if (dc == nullptr || dev->sysctl_tree != nullptr) return;
  devclass_sysctl_init(dc);
  sysctl_ctx_init(&dev->sysctl_ctx);
  // Skips the class name within nameunit, so that "sio0" under the node dev.sio becomes plain "0".
  dev->sysctl_tree = SYSCTL_ADD_NODE(&dev->sysctl_ctx, SYSCTL_CHILDREN(dc->sysctl_tree), OID_AUTO,
                                     dev->nameunit + kstrlen(dc->name), CTLFLAG_RD, nullptr, "");
  static const struct {
    const char *name;
    int selector;
    const char *descr;
  } leaves[] = {
      {"%desc", DEVICE_SYSCTL_DESC, "device description"},
      {"%driver", DEVICE_SYSCTL_DRIVER, "device driver name"},
      {"%location", DEVICE_SYSCTL_LOCATION, "device location relative to parent"},
      {"%pnpinfo", DEVICE_SYSCTL_PNPINFO, "device identification"},
      {"%parent", DEVICE_SYSCTL_PARENT, "parent device"},
  };
  for (auto &leaf : leaves)
    SYSCTL_ADD_PROC(&dev->sysctl_ctx, SYSCTL_CHILDREN(dev->sysctl_tree), OID_AUTO, leaf.name,
                    CTLTYPE_STRING | CTLFLAG_RD, dev, leaf.selector, device_sysctl_handler, "A", leaf.descr);
}

void device_sysctl_fini(device_t dev) {
  if (dev->sysctl_tree == nullptr) return;
  sysctl_ctx_free(&dev->sysctl_ctx);
  dev->sysctl_tree = nullptr;
}
}  // namespace

// ---- devices -------------------------------------------------------------

extern "C" device_t device_add_child(device_t dev, const char *name, int unit) {
  return device_add_child_ordered(dev, 0, name, unit);
}

// Keeps the children sorted by rising order. The new child goes before the first one with a larger
// order, so equal orders keep the sequence in which they were added: adding 10 to 0, 10, 20 puts
// it between 10 and 20. Probing and attaching follow this list.
extern "C" device_t device_add_child_ordered(device_t dev, int order, const char *name, int unit) {
  device_t child = make_device(dev, name, unit);
  if (child == nullptr) return nullptr;
  child->order = static_cast<uint8_t>(order);
  device_t place = nullptr;
  for (device *c : iterate(dev->children))
    if (c->order > order) {
      place = c;
      break;
    }
  if (place != nullptr)
    decltype(dev->children)::insert_before(place, child);
  else
    dev->children.insert_tail(child);
  return child;
}

// Removes a whole subtree, deepest devices first. If one of them refuses to detach, its error
// comes back and the child stays, but grandchildren already removed are gone.
extern "C" int device_delete_child(device_t dev, device_t child) {
  // Takes the first grandchild again each time round instead of walking the list, since each
  // successful call unlinks the entry just used.
  while (device_t grandchild = child->children.first())
    if (int error = device_delete_child(child, grandchild)) return error;
  if (int error = device_detach(child)) return error;
  device_sysctl_fini(child);
  if (child->devclass != nullptr) devclass_delete_device(child->devclass, child);
  dev->children.remove(child);
  bus_data_devices.remove(child);
  // The softc and description are freed only if the device owns them. The object goes last,
  // because these tests read its fields.
  if (child->softc != nullptr && !(child->flags & DF_EXTERNALSOFTC)) free(child->softc, M_BUS_SC);
  if (child->flags & DF_DESCMALLOCED) free(child->desc, M_BUS);
  kobj_delete(reinterpret_cast<kobj_t>(child), M_BUS);
  bus_data_generation_update();
  return 0;
}

// A unit of -1 asks for any child of that class and yields the one with the lowest unit. A device
// with the right name and unit but under another parent does not count.
extern "C" device_t device_find_child(device_t dev, const char *classname, int unit) {
  devclass_t dc = devclass_find(classname);
  if (dc == nullptr) return nullptr;
  if (unit != -1) {
    device_t child = devclass_get_device(dc, unit);
    return child != nullptr && child->parent == dev ? child : nullptr;
  }
  for (int i = 0; i < dc->maxunit; i++) {
    device_t child = dc->devices[i];
    if (child != nullptr && child->parent == dev) return child;
  }
  return nullptr;
}

extern "C" int device_get_children(device_t dev, device_t **devlistp, int *devcountp) {
  int count = 0;
  for (device *c : iterate(dev->children)) {
    (void)c;
    count++;
  }
  auto *list = static_cast<device_t *>(malloc(count * sizeof(device_t), M_TEMP, M_NOWAIT | M_ZERO));
  if (list == nullptr) return ENOMEM;
  int n = 0;
  for (device *c : iterate(dev->children)) list[n++] = c;
  *devlistp = list;
  *devcountp = count;
  return 0;
}

extern "C" device_t device_get_parent(device_t dev) { return dev->parent; }
extern "C" kobj_class_t device_get_driver(device_t dev) { return dev->driver; }
extern "C" devclass_t device_get_devclass(device_t dev) { return dev->devclass; }
extern "C" const char *device_get_name(device_t dev) { return dev->devclass ? dev->devclass->name : nullptr; }
extern "C" const char *device_get_nameunit(device_t dev) { return dev->nameunit; }
extern "C" int device_get_unit(device_t dev) { return dev->unit; }
extern "C" const char *device_get_desc(device_t dev) { return dev->desc; }
extern "C" uint32_t device_get_flags(device_t dev) { return dev->devflags; }
// Returns the DF_ state bits, whereas device_get_flags returns the driver flags that came from
// hints.
extern "C" uint16_t device_get_fwflags(device_t dev) { return dev->flags; }
extern "C" void *device_get_softc(device_t dev) { return dev->softc; }
extern "C" void *device_get_ivars(device_t dev) { return dev->ivars; }
extern "C" void device_set_ivars(device_t dev, void *ivars) { dev->ivars = ivars; }
extern "C" device_state_t device_get_state(device_t dev) { return dev->state; }
extern "C" sysctl_ctx_list *device_get_sysctl_ctx(device_t dev) { return &dev->sysctl_ctx; }
extern "C" struct sysctl_oid *device_get_sysctl_tree(device_t dev) { return dev->sysctl_tree; }
extern "C" sysctl_ctx_list *devclass_get_sysctl_ctx(devclass_t dc) { return &dc->sysctl_ctx; }
extern "C" struct sysctl_oid *devclass_get_sysctl_tree(devclass_t dc) { return dc->sysctl_tree; }
extern "C" int device_get_busy(device_t dev) { return dev->busy; }
extern "C" void device_set_flags(device_t dev, uint32_t flags) { dev->devflags = flags; }
extern "C" void device_enable(device_t dev) { dev->flags |= DF_ENABLED; }
extern "C" void device_disable(device_t dev) { dev->flags &= ~DF_ENABLED; }
extern "C" void device_quiet(device_t dev) { dev->flags |= DF_QUIET; }
extern "C" void device_verbose(device_t dev) { dev->flags &= ~DF_QUIET; }
extern "C" int device_is_quiet(device_t dev) { return (dev->flags & DF_QUIET) != 0; }
extern "C" int device_is_enabled(device_t dev) { return (dev->flags & DF_ENABLED) != 0; }
// These tests rely on the states being ordered, so an attached or busy device also counts as
// alive, and a busy one also counts as attached.
extern "C" int device_is_alive(device_t dev) { return dev->state >= DS_ALIVE; }
extern "C" int device_is_attached(device_t dev) { return dev->state >= DS_ATTACHED; }
// Lets device_probe_and_attach put a device up for bids again although it already has a driver.
extern "C" void set_dev_rebid_flag(device_t dev) { dev->flags |= DF_REBID; }

namespace {
void device_set_desc_internal(device_t dev, const char *desc, bool copy) {
  // Frees only a string the device owns, and clears the flag so that a borrowed string set next is
  // not freed in its turn.
  if (dev->desc != nullptr && (dev->flags & DF_DESCMALLOCED)) {
    free(dev->desc, M_BUS);
    dev->flags &= ~DF_DESCMALLOCED;
    dev->desc = nullptr;
  }
  if (copy && desc != nullptr) {
    // If the copy cannot be made the description becomes null. Pointing at the caller's text
    // instead would leave a pointer to memory that may not outlive the call.
    dev->desc = kstrdup_nowait(desc, M_BUS);
    if (dev->desc != nullptr) dev->flags |= DF_DESCMALLOCED;
  } else {
    dev->desc = const_cast<char *>(desc);
  }
  bus_data_generation_update();
}
}  // namespace

extern "C" void device_set_desc(device_t dev, const char *desc) { device_set_desc_internal(dev, desc, false); }
extern "C" void device_set_desc_copy(device_t dev, const char *desc) { device_set_desc_internal(dev, desc, true); }

// Replaces the driver state with memory the caller owns; device code no longer frees it. Passing
// null returns the device to the normal scheme, where device_set_driver allocates the softc.
extern "C" void device_set_softc(device_t dev, void *softc) {
  if (dev->softc != nullptr && !(dev->flags & DF_EXTERNALSOFTC)) free(dev->softc, M_BUS_SC);
  dev->softc = softc;
  if (softc != nullptr)
    dev->flags |= DF_EXTERNALSOFTC;
  else
    dev->flags &= ~DF_EXTERNALSOFTC;
}

extern "C" int device_print_prettyname(device_t dev) {
  const char *name = device_get_name(dev);
  if (name == nullptr) return printf("unknown: ");
  return printf("%s%d: ", name, dev->unit);
}

extern "C" int device_printf(device_t dev, const char *fmt, ...) {
  int n = device_print_prettyname(dev);
  va_list ap;
  va_start(ap, fmt);
  n += vprintf(fmt, ap);
  va_end(ap);
  return n;
}

extern "C" int device_print_child(device_t dev, device_t child) {
  if (!device_is_alive(child)) return device_print_prettyname(child) + printf(" not found\n");
  return BUS_PRINT_CHILD(dev, child);
}

extern "C" void device_busy(device_t dev) {
  if (dev->state < DS_ATTACHED) panic("device_busy: called for unattached device");
  // Only the first use is passed up, so a child that is busy twice counts once in its parent. This
  // holds the whole chain of buses in DS_BUSY, and device_detach refuses each of them.
  if (dev->busy == 0 && dev->parent != nullptr) device_busy(dev->parent);
  dev->busy++;
  dev->state = DS_BUSY;
}

extern "C" void device_unbusy(device_t dev) {
  if (dev->state != DS_BUSY) panic("device_unbusy: called for non-busy device %s", dev->nameunit);
  dev->busy--;
  // Mirrors device_busy: only the last release is passed to the parent. With a count of 2, the
  // first call leaves both this device and the parent busy.
  if (dev->busy == 0) {
    if (dev->parent != nullptr) device_unbusy(dev->parent);
    dev->state = DS_ATTACHED;
  }
}

// Puts the device into the named class, creating that class if need be, or takes it out when the
// name is null. A device must leave its class before it can enter another.
extern "C" int device_set_devclass(device_t dev, const char *classname) {
  if (classname == nullptr) {
    if (dev->devclass != nullptr) devclass_delete_device(dev->devclass, dev);
    return 0;
  }
  if (dev->devclass != nullptr) {
    printf("device_set_devclass: device class already set\n");
    return EINVAL;
  }
  devclass_t dc = devclass_find_internal(classname, nullptr, 1);
  if (dc == nullptr) return ENOMEM;
  int error = devclass_add_device(dc, dev);
  bus_data_generation_update();
  return error;
}

// Swaps the method table and softc for those of another driver, or for the null class when driver
// is null. An attached device is refused with EBUSY. Setting the same driver again changes nothing
// and keeps the present softc with its contents.
extern "C" int device_set_driver(device_t dev, kobj_class_t driver) {
  if (dev->state >= DS_ATTACHED) return EBUSY;
  if (dev->driver == driver) return 0;
  if (dev->softc != nullptr && !(dev->flags & DF_EXTERNALSOFTC)) {
    free(dev->softc, M_BUS_SC);
    dev->softc = nullptr;
  }
  // A null memory type drops the old class but keeps the object's memory, which is used again at
  // once.
  kobj_delete(reinterpret_cast<kobj_t>(dev), nullptr);
  dev->driver = driver;
  if (driver != nullptr) {
    kobj_init(reinterpret_cast<kobj_t>(dev), driver);
    if (!(dev->flags & DF_EXTERNALSOFTC) && driver->size > 0) {
      dev->softc = malloc(driver->size, M_BUS_SC, M_NOWAIT | M_ZERO);
      if (dev->softc == nullptr) {
        // Falls back to the null class, so that a failed allocation leaves a consistent device
        // without a driver.
        kobj_delete(reinterpret_cast<kobj_t>(dev), nullptr);
        kobj_init(reinterpret_cast<kobj_t>(dev), null_class_ready());
        dev->driver = nullptr;
        return ENOMEM;
      }
    }
  } else {
    kobj_init(reinterpret_cast<kobj_t>(dev), null_class_ready());
  }
  bus_data_generation_update();
  return 0;
}

extern "C" int device_set_unit(device_t dev, int unit) {
  devclass_t dc = dev->devclass;
  // Checked before the device gives up its old unit, so a taken number costs it nothing. Asking
  // for the unit it already has is also answered with EBUSY.
  if (unit < dc->maxunit && unit >= 0 && dc->devices[unit] != nullptr) return EBUSY;
  devclass_delete_device(dc, dev);
  // Has to come after the removal, which sets the unit of a wildcard device to -1.
  dev->unit = unit;
  if (int error = devclass_add_device(dc, dev)) return error;
  bus_data_generation_update();
  return 0;
}

namespace {
// Looks up the hint by driver name and unit, such as "sio" and 0, so the child must already have
// its unit. Without a hint devflags is left alone.
void read_flags_hint(device_t child, kobj_class_t driver) {
  int flags;
  if (resource_int_value(driver->name, child->unit, "flags", &flags) == 0) child->devflags = flags;
}
}  // namespace

// Runs the auction for one child. Each candidate is put in place temporarily and its probe called:
// a positive result is a refusal, 0 wins outright, and among negative results the one nearest 0
// wins. The winner is then installed for good and the child marked alive.
extern "C" int device_probe_child(device_t dev, device_t child) {
  devclass_t dc = dev->devclass;
  if (dc == nullptr) panic("device_probe_child: parent device has no devclass");
  if (child->state >= DS_ALIVE && !(child->flags & DF_REBID)) return 0;
  bool hasclass = child->devclass != nullptr;
  driverlink *best = nullptr;
  int pri = 0;
  bool nomem = false;  // a driver went unasked for want of its softc
  // Starts at the bus's own class and climbs to its parents, so a bus class derived from another
  // can also use the drivers written for its base.
  for (; dc != nullptr; dc = dc->parent) {
    for (driverlink *dl : iterate(dc->drivers)) {
      // A child that already has a class accepts only drivers of that name: one added as "sio"
      // asks only drivers called "sio".
      if (hasclass && strcmp(dl->driver->name, child->devclass->name) != 0) continue;
      // EBUSY while attached is ignored: the attached driver bids again.
      // A driver whose softc cannot be had is not asked: its probe may use it.
      if (device_set_driver(child, dl->driver) == ENOMEM) {
        nomem = true;
        continue;
      }
      if (!hasclass && device_set_devclass(child, dl->driver->name) == ENOMEM) {
        (void)device_set_driver(child, nullptr);
        nomem = true;
        continue;
      }
      read_flags_hint(child, dl->driver);
      int result = DEVICE_PROBE(child);
      // Hint flags belong to the driver just asked, so they are cleared before the next one bids.
      // Those of the winner are read again below.
      child->devflags = 0;
      // Takes back the class lent for the probe, which frees the unit for others and lets the next
      // candidate lend its own name.
      if (!hasclass) (void)device_set_devclass(child, nullptr);
      // Nothing can beat 0, so this loop ends here, and the test after it stops the climb to
      // parent classes.
      if (result == 0) {
        best = dl;
        pri = 0;
        break;
      }
      if (result > 0) {
        (void)device_set_driver(child, nullptr);
        continue;
      }
      // With bids of -20, -10 and -10, the second wins: the comparison is strict, so the earlier
      // of two equal bids is kept.
      if (best == nullptr || result > pri) {
        best = dl;
        pri = result;
      }
    }
    if (best != nullptr && pri == 0) break;
  }
  // ENOMEM is reported only when nobody won and some driver went unasked, which
  // device_probe_and_attach treats as undecided. ENXIO means that all the candidates were asked
  // and declined.
  if (best == nullptr) return nomem ? ENOMEM : ENXIO;
  if (child->state >= DS_ATTACHED && best->driver != child->driver)
    if (int error = device_detach(child)) return error;
  if (child->devclass == nullptr && device_set_devclass(child, best->driver->name) == ENOMEM) {
    (void)device_set_driver(child, nullptr);
    return ENOMEM;
  }
  // EBUSY here is an attached child whose own driver won again.
  if (device_set_driver(child, best->driver) == ENOMEM) {
    // The winner's softc could not be had: the child stays unprobed, in
    // no class it did not have, rather than alive without a driver.
    if (!hasclass) (void)device_set_devclass(child, nullptr);
    return ENOMEM;
  }
  read_flags_hint(child, best->driver);
  if (pri < 0)
    DEVICE_PROBE(child);  // lets the winner set its description
  else
    child->flags &= ~DF_REBID;
  child->state = DS_ALIVE;
  bus_data_generation_update();
  return 0;
}

// Probes a device and, if a driver wins, attaches it. A device that is already alive and not
// marked for rebidding, or one that is disabled, is passed over with 0, so a bus can call this for
// all its children.
extern "C" int device_probe_and_attach(device_t dev) {
  if (dev->state >= DS_ALIVE && !(dev->flags & DF_REBID)) return 0;
  if (!(dev->flags & DF_ENABLED)) {
    if (bootverbose && device_get_name(dev) != nullptr) {
      device_print_prettyname(dev);
      printf("not probed (disabled)\n");
    }
    return 0;
  }
  if (int error = device_probe_child(dev->parent, dev)) {
    if (error == ENOMEM) return error;  // no answer yet: a later pass may find memory
    // The no-match message and event are given once per device, even though each newly loaded
    // driver may cause another fruitless probe.
    if (!(dev->flags & DF_DONENOMATCH)) {
      BUS_PROBE_NOMATCH(dev->parent, dev);
      devnomatch(dev);
      dev->flags |= DF_DONENOMATCH;
    }
    return error;
  }
  return device_attach(dev);
}

extern "C" int device_attach(device_t dev) {
  // The sysctl node is made before the driver's attach method runs, so that method can hang its
  // own nodes below it.
  device_sysctl_init(dev);
  if (!(dev->flags & DF_QUIET)) device_print_child(dev->parent, dev);
  if (int error = DEVICE_ATTACH(dev)) {
    // Printed before the driver is dropped, as the message needs dev->driver.
    printf("device_attach: %s%d attach returned %d\n", dev->driver->name, dev->unit, error);
    (void)device_set_driver(dev, nullptr);
    device_sysctl_fini(dev);
    dev->state = DS_NOTPRESENT;
    return error;
  }
  dev->state = DS_ATTACHED;
  devadded(dev);
  return 0;
}

// Takes the driver off an attached device. A device that is not attached counts as done and gives
// 0, while a busy one gives EBUSY. If the driver itself refuses, nothing has been changed here.
extern "C" int device_detach(device_t dev) {
  if (dev->state == DS_BUSY) return EBUSY;
  if (dev->state != DS_ATTACHED) return 0;
  if (int error = DEVICE_DETACH(dev)) return error;
  // The event and the message both use the device's name, so they have to come before the class,
  // which owns that name, is left.
  devremoved(dev);
  device_printf(dev, "detached\n");
  if (dev->parent != nullptr) BUS_CHILD_DETACHED(dev->parent, dev);
  if (!(dev->flags & DF_FIXEDCLASS)) devclass_delete_device(dev->devclass, dev);
  // The state must drop first, because device_set_driver answers EBUSY for a device that is still
  // attached.
  dev->state = DS_NOTPRESENT;
  (void)device_set_driver(dev, nullptr);
  device_set_desc(dev, nullptr);
  device_sysctl_fini(dev);
  return 0;
}

extern "C" int device_quiesce(device_t dev) {
  if (dev->state == DS_BUSY) return EBUSY;
  if (dev->state != DS_ATTACHED) return 0;
  return DEVICE_QUIESCE(dev);
}

extern "C" int device_shutdown(device_t dev) {
  if (dev->state < DS_ATTACHED) return 0;
  return DEVICE_SHUTDOWN(dev);
}

// Exchanges the units of two devices of a class. Both leave before either enters again, as a unit
// still held by the other would be refused, and the numbers are set in between because leaving
// resets those of wildcard devices.
extern "C" void switch_devices(devclass_t dc, int unit_a, int unit_b) {
  device_t a = devclass_get_device(dc, unit_a), b = devclass_get_device(dc, unit_b);
  if (a == nullptr) printf("switch_devices: cannot find sio%d\n", unit_a);
  if (b == nullptr) printf("switch_devices: cannot find sio%d\n", unit_b);
  if (a == nullptr || b == nullptr) return;
  devclass_delete_device(dc, a);
  devclass_delete_device(dc, b);
  a->unit = unit_b;
  b->unit = unit_a;
  if (devclass_add_device(dc, a) != 0) printf("switch_devices: cannot add sio%d\n", unit_b);
  if (devclass_add_device(dc, b) != 0) printf("switch_devices: cannot add sio%d\n", unit_a);
  bus_data_generation_update();
}

// ---- generic bus methods -------------------------------------------------

extern "C" int bus_generic_probe(device_t dev) {
  // Calls identify on the driver class, not on a device, so that a driver can add children which
  // the bus cannot discover by itself. Only drivers of the bus's own class are asked, not those of
  // parent classes.
  for (driverlink *dl : iterate(dev->devclass->drivers)) DEVICE_IDENTIFY(dl->driver, dev);
  return 0;
}

extern "C" int bus_generic_attach(device_t dev) {
  // Results are ignored, so one child without a driver does not keep its siblings from attaching.
  for (device *child : iterate(dev->children)) device_probe_and_attach(child);
  return 0;
}

// Detaches children in order and stops at the first refusal; those already detached stay so. The
// bus must be exactly in DS_ATTACHED, so a busy one is refused.
extern "C" int bus_generic_detach(device_t dev) {
  if (dev->state != DS_ATTACHED) return EBUSY;
  for (device *child : iterate(dev->children))
    if (int error = device_detach(child)) return error;
  return 0;
}

extern "C" int bus_generic_shutdown(device_t dev) {
  for (device *child : iterate(dev->children)) device_shutdown(child);
  return 0;
}

extern "C" int bus_generic_suspend(device_t dev) {
  for (device *child : iterate(dev->children)) {
    if (int error = DEVICE_SUSPEND(child)) {
      // Undoes the partial suspend by resuming the children before the one that failed, so the bus
      // is left running as a whole.
      for (device *c : iterate(dev->children)) {
        if (c == child) break;
        DEVICE_RESUME(c);
      }
      return error;
    }
  }
  return 0;
}

extern "C" int bus_generic_resume(device_t dev) {
  for (device *child : iterate(dev->children)) DEVICE_RESUME(child);
  return 0;
}

// Gives the new driver a chance to add its own children first, then offers it those without a
// working driver and those marked for rebidding.
extern "C" void bus_generic_driver_added(device_t dev, kobj_class_t driver) {
  DEVICE_IDENTIFY(driver, dev);
  for (device *child : iterate(dev->children))
    if (child->state == DS_NOTPRESENT || (child->flags & DF_REBID)) device_probe_and_attach(child);
}

// Prints "sio0: <text>" with a description and plain "sio0" without one. The count of characters
// is returned so that callers can add up the length of the line.
extern "C" int bus_print_child_header(device_t dev, device_t child) {
  if (child->desc == nullptr) return printf("%s", child->nameunit);
  return device_print_prettyname(child) + printf("<%s>", child->desc);
}

extern "C" int bus_print_child_footer(device_t dev, device_t child) {
  return printf(" on %s\n", dev->nameunit);
}

extern "C" int bus_generic_print_child(device_t dev, device_t child) {
  return bus_print_child_header(dev, child) + bus_print_child_footer(dev, child);
}

extern "C" int bus_generic_read_ivar(device_t, device_t, int, uintptr_t *) { return ENOENT; }
extern "C" int bus_generic_write_ivar(device_t, device_t, int, uintptr_t) { return ENOENT; }

extern "C" struct rman_resource *bus_generic_alloc_resource(device_t bus, device_t child, int type, int *rid,
                                                            uint32_t start, uint32_t end, uint32_t count,
                                                            u_int flags) {
  if (bus->parent == nullptr) return nullptr;
  // The request moves up one bus, but child stays the device that first asked, so that the bus
  // which grants it knows the real owner.
  return BUS_ALLOC_RESOURCE(bus->parent, child, type, rid, start, end, count, flags);
}

extern "C" int bus_generic_release_resource(device_t bus, device_t child, int type, int rid,
                                            struct rman_resource *r) {
  if (bus->parent == nullptr) return EINVAL;
  return BUS_RELEASE_RESOURCE(bus->parent, child, type, rid, r);
}

extern "C" int bus_generic_activate_resource(device_t bus, device_t child, int type, int rid,
                                             struct rman_resource *r) {
  if (bus->parent == nullptr) return EINVAL;
  return BUS_ACTIVATE_RESOURCE(bus->parent, child, type, rid, r);
}

extern "C" int bus_generic_deactivate_resource(device_t bus, device_t child, int type, int rid,
                                               struct rman_resource *r) {
  if (bus->parent == nullptr) return EINVAL;
  return BUS_DEACTIVATE_RESOURCE(bus->parent, child, type, rid, r);
}

extern "C" int bus_generic_setup_intr(device_t bus, device_t child, struct rman_resource *irq, int flags,
                                      driver_intr_t *intr, void *arg, void **cookiep) {
  if (bus->parent == nullptr) return EINVAL;
  return BUS_SETUP_INTR(bus->parent, child, irq, flags, intr, arg, cookiep);
}

extern "C" int bus_generic_teardown_intr(device_t bus, device_t child, struct rman_resource *irq, void *cookie) {
  if (bus->parent == nullptr) return EINVAL;
  return BUS_TEARDOWN_INTR(bus->parent, child, irq, cookie);
}

extern "C" int bus_generic_config_intr(device_t bus, int irq, int trig, int pol) {
  if (bus->parent == nullptr) return EINVAL;
  return BUS_CONFIG_INTR(bus->parent, irq, trig, pol);
}

// Asks the parent about this bus instead of about the child: a child behind the bus is present as
// long as the bus itself is.
extern "C" int bus_generic_child_present(device_t bus, device_t) {
  return BUS_CHILD_PRESENT(bus->parent, bus);
}

extern "C" struct resource_list *bus_generic_get_resource_list(device_t, device_t) { return nullptr; }

// Looks up what was recorded for the child. EINVAL means that the bus keeps no list for it, ENOENT
// that the list has no such entry. Either output pointer may be null.
extern "C" int bus_generic_rl_get_resource(device_t bus, device_t child, int type, int rid, uint32_t *startp,
                                           uint32_t *countp) {
  struct resource_list *rl = BUS_GET_RESOURCE_LIST(bus, child);
  if (rl == nullptr) return EINVAL;
  struct resource_list_entry *rle = resource_list_find(rl, type, rid);
  if (rle == nullptr) return ENOENT;
  if (startp != nullptr) *startp = rle->start;
  if (countp != nullptr) *countp = rle->count;
  return 0;
}

extern "C" int bus_generic_rl_set_resource(device_t bus, device_t child, int type, int rid, uint32_t start,
                                           uint32_t count) {
  struct resource_list *rl = BUS_GET_RESOURCE_LIST(bus, child);
  if (rl == nullptr) return EINVAL;
  // The end is inclusive: start 0x3f8 with a count of 8 gives 0x3ff.
  if (resource_list_add(rl, type, rid, start, start + count - 1, count) == nullptr) return ENOMEM;
  return 0;
}

extern "C" void bus_generic_rl_delete_resource(device_t bus, device_t child, int type, int rid) {
  struct resource_list *rl = BUS_GET_RESOURCE_LIST(bus, child);
  if (rl != nullptr) resource_list_delete(rl, type, rid);
}

extern "C" struct rman_resource *bus_generic_rl_alloc_resource(device_t bus, device_t child, int type, int *rid,
                                                               uint32_t start, uint32_t end, uint32_t count,
                                                               u_int flags) {
  struct resource_list *rl = BUS_GET_RESOURCE_LIST(bus, child);
  if (rl == nullptr) return nullptr;
  return resource_list_alloc(rl, bus, child, type, rid, start, end, count, flags);
}

extern "C" int bus_generic_rl_release_resource(device_t bus, device_t child, int type, int rid,
                                               struct rman_resource *r) {
  // A grandchild's resource came from further up, as resource_list_alloc
  // passed it; this bus keeps no list for it.
  if (child->parent != bus) return BUS_RELEASE_RESOURCE(bus->parent, child, type, rid, r);
  struct resource_list *rl = BUS_GET_RESOURCE_LIST(bus, child);
  if (rl == nullptr) return EINVAL;
  return resource_list_release(rl, bus, child, type, rid, r);
}

// ---- what drivers call -----------------------------------------------------

extern "C" struct rman_resource *bus_alloc_resource(device_t dev, int type, int *rid, uint32_t start,
                                                    uint32_t end, uint32_t count, u_int flags) {
  if (dev->parent == nullptr) return nullptr;
  return BUS_ALLOC_RESOURCE(dev->parent, dev, type, rid, start, end, count, flags);
}

extern "C" int bus_activate_resource(device_t dev, int type, int rid, struct rman_resource *r) {
  if (dev->parent == nullptr) return EINVAL;
  return BUS_ACTIVATE_RESOURCE(dev->parent, dev, type, rid, r);
}

extern "C" int bus_deactivate_resource(device_t dev, int type, int rid, struct rman_resource *r) {
  if (dev->parent == nullptr) return EINVAL;
  return BUS_DEACTIVATE_RESOURCE(dev->parent, dev, type, rid, r);
}

extern "C" int bus_release_resource(device_t dev, int type, int rid, struct rman_resource *r) {
  if (dev->parent == nullptr) return EINVAL;
  return BUS_RELEASE_RESOURCE(dev->parent, dev, type, rid, r);
}

// Accepts null and returns 0 for it, so cleanup code can call it for resources that were never
// obtained. The rid comes from the resource itself.
extern "C" int bus_free_resource(device_t dev, int type, struct rman_resource *r) {
  if (r == nullptr) return 0;
  return bus_release_resource(dev, type, rman_get_rid(r), r);
}

// Network handlers stay under Giant unless the network stack is MP-safe
// (debug.mpsafenet, net/netisr.cc).

extern "C" int bus_setup_intr(device_t dev, struct rman_resource *r, int flags, driver_intr_t handler, void *arg,
                              void **cookiep) {
  if (dev->parent == nullptr) return EINVAL;
  // INTR_ENTROPY is masked out so that a network handler is recognised with or without it.
  // Clearing INTR_MPSAFE is also what makes the message below say GIANT-LOCKED.
  if ((flags & ~INTR_ENTROPY) == (INTR_TYPE_NET | INTR_MPSAFE) && !debug_mpsafenet) flags &= ~INTR_MPSAFE;
  int error = BUS_SETUP_INTR(dev->parent, dev, r, flags, handler, arg, cookiep);
  if (error == 0 && bootverbose) {
    if (!(flags & (INTR_MPSAFE | INTR_FAST)))
      device_printf(dev, "[GIANT-LOCKED]\n");
    else if (flags & INTR_MPSAFE)
      device_printf(dev, "[MPSAFE]\n");
    else
      device_printf(dev, "[FAST]\n");
  }
  return error;
}

extern "C" int bus_teardown_intr(device_t dev, struct rman_resource *r, void *cookie) {
  if (dev->parent == nullptr) return EINVAL;
  return BUS_TEARDOWN_INTR(dev->parent, dev, r, cookie);
}

extern "C" int bus_set_resource(device_t dev, int type, int rid, uint32_t start, uint32_t count) {
  return BUS_SET_RESOURCE(dev->parent, dev, type, rid, start, count);
}

extern "C" int bus_get_resource(device_t dev, int type, int rid, uint32_t *startp, uint32_t *countp) {
  return BUS_GET_RESOURCE(dev->parent, dev, type, rid, startp, countp);
}

// Returns 0 when the resource is unknown, which cannot be told apart from one that really starts
// at 0. Callers that need the difference use bus_get_resource.
extern "C" uint32_t bus_get_resource_start(device_t dev, int type, int rid) {
  uint32_t start, count;
  if (bus_get_resource(dev, type, rid, &start, &count) != 0) return 0;
  return start;
}

extern "C" uint32_t bus_get_resource_count(device_t dev, int type, int rid) {
  uint32_t start, count;
  if (bus_get_resource(dev, type, rid, &start, &count) != 0) return 0;
  return count;
}

extern "C" void bus_delete_resource(device_t dev, int type, int rid) {
  BUS_DELETE_RESOURCE(dev->parent, dev, type, rid);
}

extern "C" int bus_child_present(device_t child) { return BUS_CHILD_PRESENT(child->parent, child); }

extern "C" int bus_child_pnpinfo_str(device_t child, char *buf, size_t buflen) {
  // The root bus has no parent to ask, so its text is empty. A buffer of length 0 is not touched.
  if (child->parent == nullptr) {
    if (buflen > 0) *buf = '\0';
    return 0;
  }
  return BUS_CHILD_PNPINFO_STR(child->parent, child, buf, buflen);
}

extern "C" int bus_child_location_str(device_t child, char *buf, size_t buflen) {
  if (child->parent == nullptr) {
    if (buflen > 0) *buf = '\0';
    return 0;
  }
  return BUS_CHILD_LOCATION_STR(child->parent, child, buf, buflen);
}

// ---- resource lists --------------------------------------------------------

extern "C" void resource_list_init(struct resource_list *rl) {
  rl->first = nullptr;
  rl->last = &rl->first;
}

extern "C" void resource_list_free(struct resource_list *rl) {
  while (struct resource_list_entry *rle = rl->first) {
    // Entries still holding a resource must be released first, since freeing the entry would lose
    // track of it. resource_list_purge does both.
    if (rle->res != nullptr) panic("resource_list_free: resource entry is busy");
    rl->first = rle->next;
    free(rle, M_BUS);
  }
  rl->last = &rl->first;
}

extern "C" struct resource_list_entry *resource_list_find(struct resource_list *rl, int type, int rid) {
  for (struct resource_list_entry *rle = rl->first; rle != nullptr; rle = rle->next)
    if (rle->type == type && rle->rid == rid) return rle;
  return nullptr;
}

// Adds an entry, or rewrites the range of an existing one with the same type and rid, so a pair
// occurs at most once. The range may not be changed while the resource is allocated.
extern "C" struct resource_list_entry *resource_list_add(struct resource_list *rl, int type, int rid,
                                                         uint32_t start, uint32_t end, uint32_t count) {
  struct resource_list_entry *rle = resource_list_find(rl, type, rid);
  if (rle == nullptr) {
    rle = static_cast<struct resource_list_entry *>(malloc(sizeof *rle, M_BUS, M_NOWAIT | M_ZERO));
    // Under memory pressure the caller learns of it rather than the
    // machine stopping: the list is as it was.
    if (rle == nullptr) return nullptr;
    rle->type = type;
    rle->rid = rid;
    *rl->last = rle;
    rl->last = &rle->next;
  }
  if (rle->res != nullptr) panic("resource_list_add: resource entry is busy");
  rle->start = start;
  rle->end = end;
  rle->count = count;
  return rle;
}

// Uses the lowest free rid for the type: with 0, 1 and 3 taken the new entry gets 2. Returns that
// rid, or -1 when memory runs out.
extern "C" int resource_list_add_next(struct resource_list *rl, int type, uint32_t start, uint32_t end,
                                      uint32_t count) {
  int rid = 0;
  while (resource_list_find(rl, type, rid) != nullptr) rid++;
  if (resource_list_add(rl, type, rid, start, end, count) == nullptr) return -1;
  return rid;
}

extern "C" void resource_list_delete(struct resource_list *rl, int type, int rid) {
  // pp points at the link that leads to the entry, be it first or some next field, so the head
  // needs no special case when an entry is unlinked.
  for (struct resource_list_entry **pp = &rl->first; *pp != nullptr; pp = &(*pp)->next) {
    struct resource_list_entry *rle = *pp;
    if (rle->type != type || rle->rid != rid) continue;
    if (rle->res != nullptr) panic("resource_list_delete: resource has not been released");
    *pp = rle->next;
    // When the last entry goes, the tail pointer moves back to the link before it. Otherwise the
    // next append would write into freed memory.
    if (rl->last == &rle->next) rl->last = pp;
    free(rle, M_BUS);
    return;
  }
}

// Allocates what the list records for a child and remembers the result in the entry. A child's
// child is passed straight up, as this list does not describe it. An unlisted rid yields null, and
// asking twice without a release panics.
extern "C" struct rman_resource *resource_list_alloc(struct resource_list *rl, device_t bus, device_t child,
                                                     int type, int *rid, uint32_t start, uint32_t end,
                                                     uint32_t count, u_int flags) {
  if (child->parent != bus) return BUS_ALLOC_RESOURCE(bus->parent, child, type, rid, start, end, count, flags);
  struct resource_list_entry *rle = resource_list_find(rl, type, *rid);
  if (rle == nullptr) return nullptr;
  if (rle->res != nullptr) panic("resource_list_alloc: resource entry is busy");
  // The full range 0 to 0xffffffff means that the caller has no wishes, so the recorded range is
  // used, widened if more was asked for. An entry 0x1000-0x10ff of 0x100 with a request for 0x200
  // gives last 0x11ff, and so the range 0x1000-0x11ff.
  if (start == 0 && end == 0xffffffffu) {
    start = rle->start;
    count = count > rle->count ? count : rle->count;
    uint32_t last = start + count - 1;
    end = rle->end > last ? rle->end : last;
  }
  rle->res = BUS_ALLOC_RESOURCE(bus->parent, child, type, rid, start, end, count, flags);
  if (rle->res != nullptr) {
    // Records where the resource really ended up, which within a wide range may differ from what
    // was asked.
    rle->start = rman_get_start(rle->res);
    rle->end = rman_get_end(rle->res);
    rle->count = count;
  }
  return rle->res;
}

extern "C" int resource_list_release(struct resource_list *rl, device_t bus, device_t child, int type, int rid,
                                     struct rman_resource *res) {
  if (child->parent != bus) return BUS_RELEASE_RESOURCE(bus->parent, child, type, rid, res);
  struct resource_list_entry *rle = resource_list_find(rl, type, rid);
  if (rle == nullptr) panic("resource_list_release: can't find resource");
  if (rle->res == nullptr) panic("resource_list_release: resource entry is not busy");
  int error = BUS_RELEASE_RESOURCE(bus->parent, child, type, rid, res);
  // The entry keeps its resource when the release fails, so it still counts as allocated and can
  // be released later.
  if (error) return error;
  rle->res = nullptr;
  return 0;
}

// Prints one type as a comma-separated list with inclusive ranges. Port entries at 0x3f8 of length
// 8 and 0x2f8 of length 1, with the format "%#lx", give " port 0x3f8-0x3ff,0x2f8". With no entry
// of the type nothing is printed and 0 is returned.
extern "C" int resource_list_print_type(struct resource_list *rl, const char *name, int type, const char *format) {
  int retval = 0;
  bool first = true;
  for (struct resource_list_entry *rle = rl->first; rle != nullptr; rle = rle->next) {
    if (rle->type != type) continue;
    retval += first ? printf(" %s ", name) : printf(",");
    first = false;
    // Formats name long values, as bus drivers print addresses.
    retval += printf(format, static_cast<u_long>(rle->start));
    if (rle->count > 1) {
      retval += printf("-");
      retval += printf(format, static_cast<u_long>(rle->start + rle->count - 1));
    }
  }
  return retval;
}

extern "C" void resource_list_purge(struct resource_list *rl) {
  while (struct resource_list_entry *rle = rl->first) {
    // Released while the entry is still linked, because a bus that goes through
    // resource_list_release looks the entry up and panics if it is missing.
    if (rle->res != nullptr)
      (void)bus_release_resource(rman_get_device(rle->res), rle->type, rle->rid, rle->res);
    rl->first = rle->next;
    free(rle, M_BUS);
  }
  rl->last = &rl->first;
}

// ---- the root bus and driver modules ---------------------------------------

namespace {
int root_print_child(device_t dev, device_t child) {
  return bus_print_child_header(dev, child) + printf("\n");
}

// Interrupt requests that no bus on the way has handled end here. There is nobody further up to
// ask, so this stops the machine.
int root_setup_intr(device_t, device_t, struct rman_resource *, int, driver_intr_t *, void *, void **) {
  panic("root_setup_intr");
}

// Ends the climb of bus_generic_child_present: the question has reached the root without any bus
// on the way settling it.
int root_child_present(device_t, device_t) { return -1; }

const struct kobj_method_entry root_methods[] = {
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, root_print_child),
    KOBJMETHOD(bus_read_ivar, bus_generic_read_ivar),
    KOBJMETHOD(bus_write_ivar, bus_generic_write_ivar),
    KOBJMETHOD(bus_setup_intr, root_setup_intr),
    KOBJMETHOD(bus_child_present, root_child_present),
    KOBJMETHOD_END,
};
DEFINE_CLASS_0(root, root_driver, root_methods, 1);
}  // namespace

kobj_class_t root_driver_class = &root_driver;

extern "C" int root_bus_module_handler(struct module *, int what, void *) {
  switch (what) {
    case MOD_LOAD:
      // Done before the first make_device call, which appends to this list.
      bus_data_devices.init();
      kobj_class_compile(&root_driver);
      root_bus = make_device(nullptr, "root", 0);
      root_bus->desc = const_cast<char *>("System root bus");
      (void)device_set_driver(root_bus, &root_driver);
      // The root is declared attached directly, without probe or attach. This has to follow
      // device_set_driver, which refuses attached devices.
      root_bus->state = DS_ATTACHED;
      root_devclass = devclass_find_internal("root", nullptr, 0);
      devinit();
      return 0;
    case MOD_SHUTDOWN:
      device_shutdown(root_bus);
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

// Loaded ahead of every driver module.
static moduledata_t root_bus_mod = {"rootbus", root_bus_module_handler, nullptr};
DECLARE_MODULE(rootbus, root_bus_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST);

// Starts configuration from the top. Buses that use bus_generic_attach carry it on to their own
// children.
extern "C" void root_bus_configure(void) {
  for (device *dev : iterate(root_bus->children)) device_probe_and_attach(dev);
}

// Connects module events to the driver lists. The bus class is created if unknown, so a driver may
// be loaded before any bus of its kind exists.
extern "C" int driver_module_handler(struct module *mod, int what, void *arg) {
  auto *dmd = static_cast<struct driver_module_data *>(arg);
  devclass_t bus_devclass = devclass_find_internal(dmd->dmd_busname, nullptr, 1);
  kobj_class_t driver = dmd->dmd_driver;
  int error;
  switch (what) {
    case MOD_LOAD:
      if (dmd->dmd_chainevh != nullptr) (void)dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
      error = devclass_add_driver(bus_devclass, driver);
      if (error == 0) {
        // The first base class becomes the parent of the driver's device class. If the driver is
        // itself a bus, device_probe_child then also offers its children the drivers registered
        // for that base.
        const char *parentname = driver->baseclasses != nullptr ? driver->baseclasses[0]->name : nullptr;
        *dmd->dmd_devclass = devclass_find_internal(driver->name, parentname, 1);
      }
      return error;
    case MOD_UNLOAD:
      // The driver leaves its devices before the module's own handler runs. If a device refuses,
      // that handler is not called and the error is returned for the unload.
      error = devclass_delete_driver(bus_devclass, driver);
      if (error == 0 && dmd->dmd_chainevh != nullptr) error = dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
      return error;
    case MOD_QUIESCE:
      error = devclass_quiesce_driver(bus_devclass, driver);
      if (error == 0 && dmd->dmd_chainevh != nullptr) error = dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
      return error;
    default:
      return EOPNOTSUPP;
  }
}

// ---- user-space views of the tree ------------------------------------------

SYSCTL_NODE(_hw, OID_AUTO, bus, CTLFLAG_RW, nullptr, "bus-related data");

extern "C" int sysctl_bus(SYSCTL_HANDLER_ARGS) {
  struct u_businfo ubus = {BUS_USER_VERSION, bus_data_generation};
  return SYSCTL_OUT(req, &ubus, sizeof ubus);
}
SYSCTL_PROC(_hw_bus, OID_AUTO, info, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_bus, "S,u_businfo",
            "bus-related data");

// Name components after the node: generation, index.
extern "C" int sysctl_devices(SYSCTL_HANDLER_ARGS) {
  const int *name = static_cast<const int *>(arg1);
  if (arg2 != 2) return EINVAL;
  // An index means something only within one generation, as any insertion or removal shifts it.
  // The caller has to fetch the new generation and begin again.
  if (bus_data_generation_check(name[0])) return EINVAL;
  int index = name[1];
  device_t dev = nullptr;
  for (device *d : iterate(bus_data_devices))
    if (index-- == 0) {
      dev = d;
      break;
    }
  // Running off the end of the list is how a reader that counts the index upwards learns that it
  // has seen all devices.
  if (dev == nullptr) return ENOENT;
  struct u_device udev;
  // Clears the whole record before it is copied out, so fields that stay unset, such as the driver
  // name of a driverless device, read as zero and not as old stack contents.
  memset(&udev, 0, sizeof udev);
  udev.dv_handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dev));
  udev.dv_parent = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dev->parent));
  copy_field(udev.dv_name, sizeof udev.dv_name, dev->nameunit);
  copy_field(udev.dv_desc, sizeof udev.dv_desc, dev->desc);
  if (dev->driver != nullptr) copy_field(udev.dv_drivername, sizeof udev.dv_drivername, dev->driver->name);
  (void)bus_child_pnpinfo_str(dev, udev.dv_pnpinfo, sizeof udev.dv_pnpinfo);
  udev.dv_pnpinfo[sizeof udev.dv_pnpinfo - 1] = '\0';
  (void)bus_child_location_str(dev, udev.dv_location, sizeof udev.dv_location);
  udev.dv_location[sizeof udev.dv_location - 1] = '\0';
  udev.dv_devflags = dev->devflags;
  udev.dv_flags = dev->flags;
  udev.dv_state = dev->state;
  return SYSCTL_OUT(req, &udev, sizeof udev);
}
SYSCTL_NODE(_hw_bus, OID_AUTO, devices, CTLFLAG_RD, sysctl_devices, "system device tree");

// ---- the device event channel ----------------------------------------------

namespace {
struct dev_event_info {
  char *dei_data;
  tailq_entry<dev_event_info> dei_link;
};

// State of the one event channel: a queue of finished text messages and the ways of telling a
// reader about them, which are the condition variable, select and a signal.
struct dev_softc {
  int inuse;
  int nonblock;
  struct mtx mtx;  // guards the queue and the flags
  struct cv cv;    // readers wait here for a message
  struct selinfo sel;
  tailq<dev_event_info, &dev_event_info::dei_link> devq;
  struct proc *async_proc;  // signalled on new messages, or none
} devsoftc;
bool devsoftc_ready;

void devsoftc_init() {
  // Several entry points call this, as it is not fixed whether an event, an open or a sysctl comes
  // first. The flag keeps a later call from resetting a queue in use.
  if (devsoftc_ready) return;
  mtx_init(&devsoftc.mtx, "dev mtx", "devd", MTX_DEF);
  cv_init(&devsoftc.cv, "dev cv");
  devsoftc.devq.init();
  devsoftc_ready = true;
}

// Empties the queue and frees each message with its entry. The caller holds the mutex.
void discard_queue() {
  while (dev_event_info *n1 = devsoftc.devq.first()) {
    devsoftc.devq.remove(n1);
    free(n1->dei_data, M_BUS);
    free(n1, M_BUS);
  }
}
}  // namespace

int devctl_disable = 0;
TUNABLE_INT("hw.bus.devctl_disable", &devctl_disable);

static int sysctl_devctl_disable(SYSCTL_HANDLER_ARGS) {
  int dis = devctl_disable;
  int error = sysctl_handle_int(oidp, &dis, 0, req);
  // A plain read ends here. The value was handled in a local copy, so a failed write has not
  // touched devctl_disable either.
  if (error || req->newptr == nullptr) return error;
  devsoftc_init();
  mtx_guard g(&devsoftc.mtx);
  devctl_disable = dis;
  // Turning events off also drops those that wait, so a later reader does not get messages from
  // before.
  if (dis) discard_queue();
  return 0;
}
SYSCTL_PROC(_hw_bus, OID_AUTO, devctl_disable, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_devctl_disable, "I",
            "devctl disable");

static struct cdevsw dev_cdevsw = {
    D_VERSION, D_NEEDGIANT, "devctl", devopen, nullptr, devclose, devread, nullptr, devioctl, devpoll,
};

extern "C" void devinit(void) {
  make_dev(&dev_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "devctl");
  devsoftc_init();
}

// Allows one opener at a time and clears the non-blocking and signal settings left by the previous
// one. Messages already queued are kept, so events from before the open can still be read.
extern "C" int devopen(struct cdev *, int, int, struct thread *) {
  devsoftc_init();
  if (devsoftc.inuse) return EBUSY;
  devsoftc.inuse = 1;
  devsoftc.nonblock = 0;
  devsoftc.async_proc = nullptr;
  return 0;
}

extern "C" int devclose(struct cdev *, int, int, struct thread *) {
  devsoftc.inuse = 0;
  mtx_guard g(&devsoftc.mtx);
  cv_broadcastpri(&devsoftc.cv, -1);
  return 0;
}

// Delivers one message per call. With an empty queue it returns EAGAIN in non-blocking mode and
// otherwise sleeps until a message comes or a signal interrupts it.
extern "C" int devread(struct cdev *, struct uio *uio, int) {
  mtx_lock(&devsoftc.mtx);
  // Tested again after each wake-up, as the broadcast wakes all sleepers and another one may have
  // taken the message.
  while (devsoftc.devq.empty()) {
    if (devsoftc.nonblock) {
      mtx_unlock(&devsoftc.mtx);
      return EAGAIN;
    }
    if (int rv = cv_wait_sig(&devsoftc.cv, &devsoftc.mtx)) {
      mtx_unlock(&devsoftc.mtx);
      return rv;
    }
  }
  dev_event_info *n1 = devsoftc.devq.first();
  devsoftc.devq.remove(n1);
  // The mutex is dropped before uiomove, which may sleep on a page fault. The entry is already off
  // the queue, so nobody else can reach it.
  mtx_unlock(&devsoftc.mtx);
  int rv = uiomove(n1->dei_data, static_cast<int>(kstrlen(n1->dei_data)), uio);
  free(n1->dei_data, M_BUS);
  free(n1, M_BUS);
  return rv;
}

extern "C" int devioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td) {
  switch (cmd) {
    case FIONBIO:
      devsoftc.nonblock = *reinterpret_cast<int *>(data) != 0;
      return 0;
    case FIOASYNC:
      devsoftc.async_proc = *reinterpret_cast<int *>(data) != 0 && td != nullptr ? td->td_proc : nullptr;
      return 0;
    default:
      return ENOTTY;
  }
}

extern "C" int devpoll(struct cdev *, int events, struct thread *td) {
  int revents = 0;
  mtx_guard g(&devsoftc.mtx);
  if (events & (POLLIN | POLLRDNORM)) {
    if (!devsoftc.devq.empty())
      revents = events & (POLLIN | POLLRDNORM);
    else
      selrecord(td, &devsoftc.sel);
  }
  return revents;
}

// Takes over data, which must come from malloc with M_BUS: devread frees it after delivery, and it
// is freed here if no queue entry can be had. Callers must not touch it after the call.
extern "C" void devctl_queue_data(char *data) {
  devsoftc_init();
  auto *n1 = static_cast<dev_event_info *>(malloc(sizeof(dev_event_info), M_BUS, M_NOWAIT));
  if (n1 == nullptr) {
    free(data, M_BUS);
    return;
  }
  n1->dei_data = data;
  {
    mtx_guard g(&devsoftc.mtx);
    devsoftc.devq.insert_tail(n1);
    cv_broadcastpri(&devsoftc.cv, -1);
  }
  // Done after the guard's scope has ended, so the pollers and the signalled process are notified
  // without the queue mutex held.
  selwakeuppri(&devsoftc.sel, 0);
  if (struct proc *p = devsoftc.async_proc) {
    PROC_LOCK(p);
    psignal(p, SIGIO);
    PROC_UNLOCK(p);
  }
}

extern "C" void devctl_notify(const char *system, const char *subsystem, const char *type, const char *data) {
  if (system == nullptr || subsystem == nullptr || type == nullptr) return;
  // The first pass only measures, the second one fills a buffer of exactly that size. System
  // "IFNET", subsystem "em0" and type "LINK_UP" without data give "!system=IFNET subsystem=em0
  // type=LINK_UP" and a newline.
  int len = data != nullptr
                ? snprintf(nullptr, 0, "!system=%s subsystem=%s type=%s %s\n", system, subsystem, type, data)
                : snprintf(nullptr, 0, "!system=%s subsystem=%s type=%s\n", system, subsystem, type);
  auto *msg = static_cast<char *>(malloc(len + 1, M_BUS, M_NOWAIT));
  if (msg == nullptr) return;
  if (data != nullptr)
    snprintf(msg, len + 1, "!system=%s subsystem=%s type=%s %s\n", system, subsystem, type, data);
  else
    snprintf(msg, len + 1, "!system=%s subsystem=%s type=%s\n", system, subsystem, type);
  devctl_queue_data(msg);
}

namespace {
constexpr size_t kEventBuf = 1024;

// Builds one event line and queues it. Without memory the event is dropped silently, as attaching
// a device must not wait or fail because of a report.
void devaddq(const char *kind, const char *text, device_t dev) {
  if (devctl_disable) return;
  auto *data = static_cast<char *>(malloc(kEventBuf, M_BUS, M_NOWAIT));
  auto *loc = static_cast<char *>(malloc(kEventBuf, M_BUS, M_NOWAIT));
  auto *pnp = static_cast<char *>(malloc(kEventBuf, M_BUS, M_NOWAIT));
  if (data == nullptr || loc == nullptr || pnp == nullptr) {
    if (data != nullptr) free(data, M_BUS);
    if (loc != nullptr) free(loc, M_BUS);
    if (pnp != nullptr) free(pnp, M_BUS);
    return;
  }
  *loc = *pnp = '\0';
  (void)bus_child_location_str(dev, loc, kEventBuf);
  // The strings are written by the bus's methods, so both buffers are ended here before snprintf
  // reads them.
  loc[kEventBuf - 1] = '\0';
  (void)bus_child_pnpinfo_str(dev, pnp, kEventBuf);
  pnp[kEventBuf - 1] = '\0';
  const char *parent = dev->parent != nullptr ? dev->parent->nameunit : ".";
  // With kind "+", text "em0 id=1", location "slot=3" and PnP text "id=1" under pci0, the line
  // reads "+em0 id=1 at slot=3 id=1 on pci0".
  snprintf(data, kEventBuf, "%s%s at %s %s on %s\n", kind, text, loc, pnp, parent);
  free(loc, M_BUS);
  free(pnp, M_BUS);
  devctl_queue_data(data);
}

// The PnP text comes twice in the message: after the name and after the
// location.
void dev_event(const char *kind, device_t dev, bool named) {
  // An unmatched device may have no class and hence no name, so its line carries only location and
  // PnP text, as in "? at slot=3 id=1 on pci0".
  if (!named) {
    devaddq(kind, "", dev);
    return;
  }
  auto *pnp = static_cast<char *>(malloc(kEventBuf, M_BUS, M_NOWAIT));
  auto *text = static_cast<char *>(malloc(kEventBuf, M_BUS, M_NOWAIT));
  if (pnp != nullptr && text != nullptr) {
    *pnp = '\0';
    (void)bus_child_pnpinfo_str(dev, pnp, kEventBuf);
    pnp[kEventBuf - 1] = '\0';
    snprintf(text, kEventBuf, "%s %s", dev->nameunit, pnp);
    // devaddq copies text into its own message, so both buffers here can be freed afterwards.
    devaddq(kind, text, dev);
  }
  if (pnp != nullptr) free(pnp, M_BUS);
  if (text != nullptr) free(text, M_BUS);
}

void devadded(device_t dev) { dev_event("+", dev, true); }
void devremoved(device_t dev) { dev_event("-", dev, true); }
void devnomatch(device_t dev) { dev_event("?", dev, false); }
}  // namespace
