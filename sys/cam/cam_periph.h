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
