// The peripheral framework: the registry of peripheral drivers, and
// peripheral instances with their reference counts, unit numbers (wired to
// an address by device hints, or the first free one) and life cycle.

#include "cam/cam_periph.h"

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "sys/hints.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_CAMPERIPH, "CAM periph", "CAM peripheral buffers");

struct periph_driver **periph_drivers;
int nperiph_drivers;

void periphdriver_register(void *data) {
  auto *drv = static_cast<struct periph_driver *>(data);
  auto **newdrivers = static_cast<struct periph_driver **>(
      malloc(sizeof(struct periph_driver *) * static_cast<size_t>(nperiph_drivers + 2), M_TEMP, M_WAITOK));
  if (periph_drivers != nullptr) {
    memcpy(newdrivers, periph_drivers, sizeof(struct periph_driver *) * static_cast<size_t>(nperiph_drivers));
    free(periph_drivers, M_TEMP);
  }
  drv->units.init();
  newdrivers[nperiph_drivers] = drv;
  newdrivers[nperiph_drivers + 1] = nullptr;
  periph_drivers = newdrivers;
  nperiph_drivers++;
}

namespace {

struct periph_driver *find_driver(const char *name) {
  for (int i = 0; i < nperiph_drivers; i++)
    if (strcmp(periph_drivers[i]->driver_name, name) == 0) return periph_drivers[i];
  return nullptr;
}

// The first unit from newunit up that no peripheral of the driver uses and
// no hint reserves; a wired unit in use is announced and not wired.
uint32_t camperiphnextunit(struct periph_driver *p_drv, uint32_t newunit, int wired, path_id_t pathid,
                           target_id_t target, lun_id_t lun) {
  const char *periph_name = p_drv->driver_name;
  for (;;) {
    struct cam_periph *periph = p_drv->units.first();
    while (periph != nullptr && periph->unit_number != newunit) periph = periph_unit_list::next(periph);
    if (periph != nullptr && periph->unit_number == newunit) {
      if (wired != 0) {
        xpt_print_path(periph->path);
        printf("Duplicate Wired Device entry!\n");
        xpt_print_path(periph->path);
        printf("Second device (%s device at scbus%d target %d lun %d) will not be wired\n", periph_name, pathid,
               target, lun);
        wired = 0;
      }
      newunit++;
      continue;
    }
    if (wired) break;
    // A hinted unit is reserved when it names a target, or an "at" other
    // than plain "scbus".
    int dunit = static_cast<int>(newunit);
    int i = 0;
    const char *strval;
    if (resource_int_value(periph_name, dunit, "target", &i) == 0) i = -1;
    if (resource_string_value(periph_name, dunit, "at", &strval) == 0 && strcmp(strval, "scbus") != 0) i = -1;
    if (i == -1) {
      newunit++;
      continue;
    }
    break;
  }
  return newunit;
}

uint32_t camperiphunit(struct periph_driver *p_drv, path_id_t pathid, target_id_t target, lun_id_t lun) {
  char pathbuf[32];
  snprintf(pathbuf, sizeof pathbuf, "scbus%d", pathid);
  int wired = 0;
  uint32_t unit = 0;
  int anchor = 0;
  const char *dname;
  int dunit;
  // Walks every hint of the driver; a unit is wired here when the values
  // it names all match and it names at least one.
  while (resource_find_dev(&anchor, p_drv->driver_name, &dunit, nullptr, nullptr) == 0) {
    dname = p_drv->driver_name;
    const char *strval;
    int val;
    int matched = 0;
    bool mismatch = false;
    if (resource_string_value(dname, dunit, "at", &strval) == 0) {
      if (strcmp(strval, pathbuf) != 0) mismatch = true;
      matched++;
    }
    if (!mismatch && resource_int_value(dname, dunit, "target", &val) == 0) {
      if (static_cast<target_id_t>(val) != target) mismatch = true;
      matched++;
    }
    if (!mismatch && resource_int_value(dname, dunit, "lun", &val) == 0) {
      if (static_cast<lun_id_t>(val) != lun) mismatch = true;
      matched++;
    }
    if (!mismatch && matched != 0) {
      unit = static_cast<uint32_t>(dunit);
      wired = matched;
      break;
    }
  }
  return camperiphnextunit(p_drv, unit, wired, pathid, target, lun);
}

void camperiphfree(struct cam_periph *periph) {
  struct periph_driver *drv = find_driver(periph->periph_name);
  if (drv == nullptr) {
    printf("camperiphfree: attempt to free non-existant periph\n");
    return;
  }
  if (periph->periph_dtor != nullptr) periph->periph_dtor(periph);
  drv->units.remove(periph);
  drv->generation++;
  xpt_remove_periph(periph);
  if ((periph->flags & CAM_PERIPH_NEW_DEV_FOUND) != 0 && periph->deferred_callback != nullptr) {
    union ccb ccb;
    void *arg = nullptr;
    switch (periph->deferred_ac) {
      case AC_FOUND_DEVICE:
        ccb.ccb_h.func_code = XPT_GDEV_TYPE;
        xpt_setup_ccb(&ccb.ccb_h, periph->path, 1);
        xpt_action(&ccb);
        arg = &ccb;
        break;
      case AC_PATH_REGISTERED:
        ccb.ccb_h.func_code = XPT_PATH_INQ;
        xpt_setup_ccb(&ccb.ccb_h, periph->path, 1);
        xpt_action(&ccb);
        arg = &ccb;
        break;
      default:
        break;
    }
    periph->deferred_callback(nullptr, periph->deferred_ac, periph->path, arg);
  }
  xpt_free_path(periph->path);
  free(periph, M_CAMPERIPH);
}

}  // namespace

cam_status cam_periph_alloc(periph_ctor_t *periph_ctor, periph_oninv_t *periph_oninvalidate,
                            periph_dtor_t *periph_dtor, periph_start_t *periph_start, const char *name,
                            cam_periph_type type, struct cam_path *path, ac_callback_t *ac_callback,
                            ac_code code, void *arg) {
  struct cam_periph *periph = cam_periph_find(path, name);
  if (periph != nullptr) {
    if ((periph->flags & CAM_PERIPH_INVALID) == 0 || (periph->flags & CAM_PERIPH_NEW_DEV_FOUND) != 0) {
      printf("cam_periph_alloc: attempt to re-allocate valid device %s%d rejected\n", periph->periph_name,
             periph->unit_number);
      return CAM_REQ_INVALID;
    }
    // The new device attaches when the old instance is finally freed.
    periph->flags |= CAM_PERIPH_NEW_DEV_FOUND;
    periph->deferred_callback = ac_callback;
    periph->deferred_ac = code;
    return CAM_REQ_INPROG;
  }
  periph = static_cast<struct cam_periph *>(malloc(sizeof(*periph), M_CAMPERIPH, M_NOWAIT | M_ZERO));
  if (periph == nullptr) return CAM_RESRC_UNAVAIL;
  struct periph_driver *drv = find_driver(name);
  if (drv == nullptr) {
    free(periph, M_CAMPERIPH);
    return CAM_DEV_NOT_THERE;
  }
  path_id_t path_id = xpt_path_path_id(path);
  target_id_t target_id = xpt_path_target_id(path);
  lun_id_t lun_id = xpt_path_lun_id(path);
  periph->pinfo.priority = CAM_PRIORITY_NONE;
  periph->pinfo.index = CAM_UNQUEUED_INDEX;
  periph->periph_start = periph_start;
  periph->periph_dtor = periph_dtor;
  periph->periph_oninval = periph_oninvalidate;
  periph->type = type;
  periph->periph_name = name;
  periph->immediate_priority = CAM_PRIORITY_NONE;
  periph->refcount = 0;
  periph->ccb_list.init();
  periph->unit_number = camperiphunit(drv, path_id, target_id, lun_id);
  cam_status status = xpt_create_path(&periph->path, periph, path_id, target_id, lun_id);
  if (status != CAM_REQ_CMP) {
    free(periph, M_CAMPERIPH);
    return status;
  }
  status = xpt_add_periph(periph);
  if (status != CAM_REQ_CMP) {
    xpt_free_path(periph->path);
    free(periph, M_CAMPERIPH);
    return status;
  }
  struct cam_periph *cur = drv->units.first();
  while (cur != nullptr && cur->unit_number < periph->unit_number) cur = periph_unit_list::next(cur);
  if (cur != nullptr)
    periph_unit_list::insert_before(cur, periph);
  else
    drv->units.insert_tail(periph);
  drv->generation++;
  status = periph_ctor(periph, arg);
  if (status != CAM_REQ_CMP) {
    // Undone in reverse: the unit list, the device, the path, the record.
    drv->units.remove(periph);
    drv->generation++;
    xpt_remove_periph(periph);
    xpt_free_path(periph->path);
    free(periph, M_CAMPERIPH);
  }
  return status;
}

struct cam_periph *cam_periph_find(struct cam_path *path, const char *name) {
  for (int i = 0; i < nperiph_drivers; i++) {
    struct periph_driver *drv = periph_drivers[i];
    if (name != nullptr && strcmp(drv->driver_name, name) != 0) continue;
    for (struct cam_periph *periph : iterate(drv->units))
      if (xpt_path_comp(periph->path, path) == 0) return periph;
    if (name != nullptr) return nullptr;
  }
  return nullptr;
}

cam_status cam_periph_acquire(struct cam_periph *periph) {
  if (periph == nullptr) return CAM_REQ_CMP_ERR;
  periph->refcount++;
  return CAM_REQ_CMP;
}

void cam_periph_release(struct cam_periph *periph) {
  if (periph == nullptr) return;
  if (--periph->refcount == 0 && (periph->flags & CAM_PERIPH_INVALID) != 0) camperiphfree(periph);
}

void cam_periph_invalidate(struct cam_periph *periph) {
  if ((periph->flags & CAM_PERIPH_INVALID) == 0 && periph->periph_oninval != nullptr) periph->periph_oninval(periph);
  periph->flags |= CAM_PERIPH_INVALID;
  periph->flags &= ~CAM_PERIPH_NEW_DEV_FOUND;
  if (periph->refcount == 0) camperiphfree(periph);
}
