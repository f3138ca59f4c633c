#pragma once
// Peripheral drivers and their instances: the registry of drivers, the
// peripheral record with its reference count and unit number, and the
// calls that create, find, hold and let go of one.

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "sys/module.h"
#include "sys/queue.h"

struct cam_periph;
typedef void periph_init_t(void);
typedef cam_status periph_ctor_t(struct cam_periph *periph, void *arg);
typedef void periph_oninv_t(struct cam_periph *periph);
typedef void periph_dtor_t(struct cam_periph *periph);
typedef void periph_start_t(struct cam_periph *periph, union ccb *start_ccb);

enum cam_periph_type { CAM_PERIPH_BIO = 0 };

#define CAM_PERIPH_LOCKED 0x02
#define CAM_PERIPH_LOCK_WANTED 0x04
#define CAM_PERIPH_INVALID 0x08
#define CAM_PERIPH_NEW_DEV_FOUND 0x10
#define CAM_PERIPH_RECOVERY_INPROG 0x20

// Error-recovery flags of the caller.
#define CAM_RETRY_SELTO 0x2

struct cam_periph {
  struct cam_pinfo pinfo;
  periph_start_t *periph_start;
  periph_oninv_t *periph_oninval;
  periph_dtor_t *periph_dtor;
  const char *periph_name;
  struct cam_path *path;
  void *softc;
  uint32_t unit_number;
  cam_periph_type type;
  uint32_t flags;
  uint32_t immediate_priority;
  uint32_t refcount;
  ccb_hdr_slist_periph ccb_list;
  tailq_entry<cam_periph> unit_links;
  slist_entry<cam_periph> periph_links;  // the device's peripherals
  ac_callback_t *deferred_callback;
  ac_code deferred_ac;
};
using periph_unit_list = tailq<cam_periph, &cam_periph::unit_links>;
using periph_dev_list = slist<cam_periph, &cam_periph::periph_links>;

struct periph_driver {
  periph_init_t *init;
  const char *driver_name;
  periph_unit_list units;
  uint32_t generation;
};

__BEGIN_DECLS
extern struct periph_driver **periph_drivers;
extern int nperiph_drivers;

void periphdriver_register(void *data);
cam_status cam_periph_alloc(periph_ctor_t *periph_ctor, periph_oninv_t *periph_oninvalidate,
                            periph_dtor_t *periph_dtor, periph_start_t *periph_start, const char *name,
                            cam_periph_type type, struct cam_path *path, ac_callback_t *ac_callback,
                            ac_code code, void *arg);
struct cam_periph *cam_periph_find(struct cam_path *path, const char *name);
cam_status cam_periph_acquire(struct cam_periph *periph);
void cam_periph_release(struct cam_periph *periph);
void cam_periph_invalidate(struct cam_periph *periph);
// Error recovery of a completed block: 0 when it completed acceptably, -1
// when it was sent again (its completion comes again), else an errno.
int cam_periph_error(union ccb *ccb, uint32_t camflags, uint32_t sense_flags, union ccb *save_ccb);
struct buf;
struct devstat;
#define CAM_PERIPH_MAXMAPS 2
struct cam_periph_map_info {
  int num_bufs_used;
  struct buf *bp[CAM_PERIPH_MAXMAPS];
  uint8_t *saved_ptrs[CAM_PERIPH_MAXMAPS];
};
typedef int cam_periph_error_t(union ccb *ccb, uint32_t camflags, uint32_t sense_flags);

// The peripheral's sleep lock: a reference and the lock, or an error.
[[nodiscard]] int cam_periph_lock(struct cam_periph *periph, int priority);
void cam_periph_unlock(struct cam_periph *periph);
// A control block of the given priority for synchronous work.
union ccb *cam_periph_getccb(struct cam_periph *periph, uint32_t priority);
// The completion of a block run by cam_periph_runccb.
void cam_periph_done_wakeup(struct cam_periph *periph, union ccb *ccb);
// Runs a block and waits for it, with error recovery; 0 or an errno.
int cam_periph_runccb(union ccb *ccb, cam_periph_error_t *error_routine, uint32_t camflags, uint32_t sense_flags,
                      struct devstat *ds);
void cam_periph_async(struct cam_periph *periph, uint32_t code, struct cam_path *path, void *arg);
void cam_periph_bus_settle(struct cam_periph *periph, uint32_t bus_settle);
// Maps the user buffers a block names into the kernel, and back.
[[nodiscard]] int cam_periph_mapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo);
void cam_periph_unmapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo);
// CAMGETPASSTHRU: the pass-through peripheral of the peripheral's device.
int cam_periph_ioctl(struct cam_periph *periph, u_long cmd, union ccb *ccb);
// Holds the device back until ms milliseconds after the event time.
void cam_periph_freeze_after_event(struct cam_periph *periph, struct timeval *event_time, uint32_t duration_ms);
__END_DECLS

// The module of a peripheral driver: loading registers the driver; it
// cannot be unloaded.
int periphdriver_modevent(module_t mod, int what, void *arg);
#define PERIPHDRIVER_DECLARE(name, driver)                                       \
  static moduledata_t name##_mod = {#name, periphdriver_modevent, &driver};      \
  DECLARE_MODULE(name, name##_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);                \
  MODULE_VERSION(name, 1)
