#pragma once
// The device tree: devices, drivers and device classes, bus resources and
// resource lists, the generic bus methods and the device event channel.

#include "kern/bus_if.h"
#include "sys/cdefs.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/types.h"

typedef struct devclass *devclass_t;
struct sysctl_oid;

// Device states.
typedef enum device_state {
  DS_NOTPRESENT = 0,  // no driver has claimed the device
  DS_ALIVE = 1,       // a driver has won the probe
  DS_ATTACHED = 2,    // the driver's attach succeeded
  DS_BUSY = 3,        // attached and held by device_busy
} device_state_t;

// Framework flags of a device.
#define DF_ENABLED 0x01
#define DF_FIXEDCLASS 0x02
#define DF_WILDCARD 0x04
#define DF_DESCMALLOCED 0x08
#define DF_QUIET 0x10
#define DF_DONENOMATCH 0x20
#define DF_EXTERNALSOFTC 0x40
#define DF_REBID 0x80

// Resource types.
#define SYS_RES_IRQ 1
#define SYS_RES_DRQ 2
#define SYS_RES_MEMORY 3
#define SYS_RES_IOPORT 4

// Interrupt handler flags.
#define INTR_TYPE_TTY 0x0001
#define INTR_TYPE_BIO 0x0002
#define INTR_TYPE_NET 0x0004
#define INTR_TYPE_CAM 0x0008
#define INTR_TYPE_MISC 0x0010
#define INTR_TYPE_CLK 0x0020
#define INTR_TYPE_AV 0x0040
#define INTR_FAST 0x0080
#define INTR_EXCL 0x0100
#define INTR_MPSAFE 0x0200
#define INTR_ENTROPY 0x0400

MALLOC_DECLARE(M_BUS);
MALLOC_DECLARE(M_BUS_SC);

// One recorded resource of a child.
struct resource_list_entry {
  struct resource_list_entry *next;
  int32_t type;
  int32_t rid;
  struct rman_resource *res;  // while the child holds it
  uint32_t start;
  uint32_t end;
  uint32_t count;
};

struct resource_list {
  struct resource_list_entry *first;
  struct resource_list_entry **last;  // where the next entry is linked
};

// The argument of a driver module: one driver on one bus.
struct driver_module_data {
  modeventhand_t dmd_chainevh;
  void *dmd_chainarg;
  const char *dmd_busname;
  kobj_class_t dmd_driver;
  devclass_t *dmd_devclass;
};

// hw.bus.info and hw.bus.devices records.
struct u_businfo {
  int32_t ub_version;
  int32_t ub_generation;
};
static_assert(sizeof(struct u_businfo) == 8);
#define BUS_USER_VERSION 1

struct u_device {
  uint32_t dv_handle;
  uint32_t dv_parent;
  char dv_name[32];
  char dv_desc[32];
  char dv_drivername[32];
  char dv_pnpinfo[128];
  char dv_location[128];
  uint32_t dv_devflags;
  uint16_t dv_flags;
  uint16_t dv_pad;
  int32_t dv_state;
};
static_assert(sizeof(struct u_device) == 372);

__BEGIN_DECLS
extern device_t root_bus;
extern devclass_t root_devclass;
extern int bus_data_generation;
extern int devctl_disable;
extern kobj_class_t root_driver_class;

// Device classes.
devclass_t devclass_find_internal(const char *classname, const char *parentname, int create);
devclass_t devclass_create(const char *classname);
devclass_t devclass_find(const char *classname);
[[nodiscard]] int devclass_add_driver(devclass_t dc, kobj_class_t driver);
[[nodiscard]] int devclass_delete_driver(devclass_t busclass, kobj_class_t driver);
[[nodiscard]] int devclass_quiesce_driver(devclass_t busclass, kobj_class_t driver);
kobj_class_t devclass_find_driver(devclass_t dc, const char *classname);
const char *devclass_get_name(devclass_t dc);
device_t devclass_get_device(devclass_t dc, int unit);
void *devclass_get_softc(devclass_t dc, int unit);
int devclass_get_maxunit(devclass_t dc);
int devclass_get_count(devclass_t dc);
void devclass_set_parent(devclass_t dc, devclass_t pdc);
devclass_t devclass_get_parent(devclass_t dc);
[[nodiscard]] int devclass_get_devices(devclass_t dc, device_t **devlistp, int *devcountp);
[[nodiscard]] int devclass_get_drivers(devclass_t dc, kobj_class_t **listp, int *countp);
int devclass_find_free_unit(devclass_t dc, int unit);

// Devices.
device_t device_add_child(device_t dev, const char *name, int unit);
device_t device_add_child_ordered(device_t dev, int order, const char *name, int unit);
[[nodiscard]] int device_delete_child(device_t dev, device_t child);
device_t device_find_child(device_t dev, const char *classname, int unit);
[[nodiscard]] int device_get_children(device_t dev, device_t **devlistp, int *devcountp);
device_t device_get_parent(device_t dev);
kobj_class_t device_get_driver(device_t dev);
devclass_t device_get_devclass(device_t dev);
const char *device_get_name(device_t dev);
const char *device_get_nameunit(device_t dev);
int device_get_unit(device_t dev);
const char *device_get_desc(device_t dev);
uint32_t device_get_flags(device_t dev);
uint16_t device_get_fwflags(device_t dev);
void *device_get_softc(device_t dev);
void *device_get_ivars(device_t dev);
void device_set_ivars(device_t dev, void *ivars);
device_state_t device_get_state(device_t dev);
sysctl_ctx_list *device_get_sysctl_ctx(device_t dev);
struct sysctl_oid *device_get_sysctl_tree(device_t dev);
sysctl_ctx_list *devclass_get_sysctl_ctx(devclass_t dc);
struct sysctl_oid *devclass_get_sysctl_tree(devclass_t dc);
int device_get_busy(device_t dev);
void device_set_flags(device_t dev, uint32_t flags);
void device_enable(device_t dev);
void device_disable(device_t dev);
void device_quiet(device_t dev);
void device_verbose(device_t dev);
int device_is_quiet(device_t dev);
int device_is_enabled(device_t dev);
int device_is_alive(device_t dev);
int device_is_attached(device_t dev);
void device_set_desc(device_t dev, const char *desc);
void device_set_desc_copy(device_t dev, const char *desc);
void device_set_softc(device_t dev, void *softc);
int device_print_prettyname(device_t dev);
int device_printf(device_t dev, const char *fmt, ...) __printflike(2, 3);
int device_print_child(device_t dev, device_t child);
void device_busy(device_t dev);
void device_unbusy(device_t dev);
[[nodiscard]] int device_set_devclass(device_t dev, const char *classname);
[[nodiscard]] int device_set_driver(device_t dev, kobj_class_t driver);
[[nodiscard]] int device_set_unit(device_t dev, int unit);
int device_probe_and_attach(device_t dev);
int device_probe_child(device_t bus, device_t dev);
int device_attach(device_t dev);
int device_detach(device_t dev);
int device_quiesce(device_t dev);
int device_shutdown(device_t dev);
void set_dev_rebid_flag(device_t dev);
void switch_devices(devclass_t dc, int unit_a, int unit_b);

// Generic bus methods.
int bus_generic_probe(device_t dev);
int bus_generic_attach(device_t dev);
int bus_generic_detach(device_t dev);
int bus_generic_shutdown(device_t dev);
int bus_generic_suspend(device_t dev);
int bus_generic_resume(device_t dev);
void bus_generic_driver_added(device_t dev, kobj_class_t driver);
int bus_print_child_header(device_t dev, device_t child);
int bus_print_child_footer(device_t dev, device_t child);
int bus_generic_print_child(device_t dev, device_t child);
int bus_generic_read_ivar(device_t dev, device_t child, int index, uintptr_t *result);
int bus_generic_write_ivar(device_t dev, device_t child, int index, uintptr_t value);
struct rman_resource *bus_generic_alloc_resource(device_t bus, device_t child, int type, int *rid,
                                                 uint32_t start, uint32_t end, uint32_t count, u_int flags);
int bus_generic_release_resource(device_t bus, device_t child, int type, int rid, struct rman_resource *r);
int bus_generic_activate_resource(device_t bus, device_t child, int type, int rid, struct rman_resource *r);
int bus_generic_deactivate_resource(device_t bus, device_t child, int type, int rid, struct rman_resource *r);
int bus_generic_setup_intr(device_t bus, device_t child, struct rman_resource *irq, int flags,
                           driver_intr_t *intr, void *arg, void **cookiep);
int bus_generic_teardown_intr(device_t bus, device_t child, struct rman_resource *irq, void *cookie);
int bus_generic_config_intr(device_t bus, int irq, int trig, int pol);
int bus_generic_child_present(device_t bus, device_t child);
struct resource_list *bus_generic_get_resource_list(device_t bus, device_t child);
int bus_generic_rl_get_resource(device_t bus, device_t child, int type, int rid, uint32_t *startp,
                                uint32_t *countp);
int bus_generic_rl_set_resource(device_t bus, device_t child, int type, int rid, uint32_t start, uint32_t count);
void bus_generic_rl_delete_resource(device_t bus, device_t child, int type, int rid);
struct rman_resource *bus_generic_rl_alloc_resource(device_t bus, device_t child, int type, int *rid,
                                                    uint32_t start, uint32_t end, uint32_t count, u_int flags);
int bus_generic_rl_release_resource(device_t bus, device_t child, int type, int rid, struct rman_resource *r);

// What drivers call for their own device.
struct rman_resource *bus_alloc_resource(device_t dev, int type, int *rid, uint32_t start, uint32_t end,
                                         uint32_t count, u_int flags);
int bus_activate_resource(device_t dev, int type, int rid, struct rman_resource *r);
int bus_deactivate_resource(device_t dev, int type, int rid, struct rman_resource *r);
int bus_release_resource(device_t dev, int type, int rid, struct rman_resource *r);
int bus_free_resource(device_t dev, int type, struct rman_resource *r);
int bus_setup_intr(device_t dev, struct rman_resource *r, int flags, driver_intr_t handler, void *arg,
                   void **cookiep);
int bus_teardown_intr(device_t dev, struct rman_resource *r, void *cookie);
int bus_set_resource(device_t dev, int type, int rid, uint32_t start, uint32_t count);
int bus_get_resource(device_t dev, int type, int rid, uint32_t *startp, uint32_t *countp);
uint32_t bus_get_resource_start(device_t dev, int type, int rid);
uint32_t bus_get_resource_count(device_t dev, int type, int rid);
void bus_delete_resource(device_t dev, int type, int rid);
int bus_child_present(device_t child);
int bus_child_pnpinfo_str(device_t child, char *buf, size_t buflen);
int bus_child_location_str(device_t child, char *buf, size_t buflen);

// Resource lists.
void resource_list_init(struct resource_list *rl);
void resource_list_free(struct resource_list *rl);
struct resource_list_entry *resource_list_find(struct resource_list *rl, int type, int rid);
struct resource_list_entry *resource_list_add(struct resource_list *rl, int type, int rid, uint32_t start,
                                              uint32_t end, uint32_t count);
int resource_list_add_next(struct resource_list *rl, int type, uint32_t start, uint32_t end, uint32_t count);
void resource_list_delete(struct resource_list *rl, int type, int rid);
struct rman_resource *resource_list_alloc(struct resource_list *rl, device_t bus, device_t child, int type,
                                          int *rid, uint32_t start, uint32_t end, uint32_t count, u_int flags);
int resource_list_release(struct resource_list *rl, device_t bus, device_t child, int type, int rid,
                          struct rman_resource *res);
int resource_list_print_type(struct resource_list *rl, const char *name, int type, const char *format);
void resource_list_purge(struct resource_list *rl);

// The generation of the tree as user space sees it.
int bus_data_generation_check(int generation);
void bus_data_generation_update(void);

// The root bus and driver modules.
int root_bus_module_handler(struct module *mod, int what, void *arg);
void root_bus_configure(void);
int driver_module_handler(struct module *mod, int what, void *arg);
int sysctl_bus(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);
int sysctl_devices(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);

// The device event channel.
void devctl_queue_data(char *data);
void devctl_notify(const char *system, const char *subsystem, const char *type, const char *data);
void devinit(void);
struct cdev;
struct uio;
struct thread;
int devopen(struct cdev *dev, int oflags, int devtype, struct thread *td);
int devclose(struct cdev *dev, int fflag, int devtype, struct thread *td);
int devread(struct cdev *dev, struct uio *uio, int ioflag);
int devioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td);
int devpoll(struct cdev *dev, int events, struct thread *td);
__END_DECLS

// A driver on a bus: the module "bus/driver", loaded at the drivers stage.
#define DRIVER_MODULE(name, busname, driver, devclass, evh, arg)                         \
  static struct driver_module_data name##_##busname##_driver_mod = {                      \
      evh, arg, #busname, &driver, &devclass};                                            \
  static moduledata_t name##_##busname##_mod = {#busname "/" #name, driver_module_handler, \
                                                &name##_##busname##_driver_mod};          \
  DECLARE_MODULE(name##_##busname, name##_##busname##_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE)
