// The peripheral framework: the registry of peripheral drivers, and
// peripheral instances with their reference counts, unit numbers (wired to
// an address by device hints, or the first free one) and life cycle.

#include "cam/cam_periph.h"

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/cam_ccb_user.h"
#include "cam/scsi/scsi_all.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "vm/vm_extern.h"
#include "vm/vm_pager.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/time.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Instances are created by cam_periph_alloc, held by acquire and release, marked dead by
// cam_periph_invalidate and freed once both invalid and unreferenced. A failed command goes to
// cam_periph_error, which returns an error or sends the same block again. When the sense data
// calls for recovery, the block is saved in a caller-supplied copy and rewritten as a recovery
// command; camperiphdone later puts the original back. Device queue freezes order these steps, so
// a freeze taken needs its matching release. cam_periph_mapmem and cam_periph_unmapmem bracket a
// request on user buffers, in the same process.
MALLOC_DEFINE(M_CAMPERIPH, "CAM periph", "CAM peripheral buffers");

// Holds nperiph_drivers entries followed by a null pointer that the count leaves out. Null until
// the first driver registers.
struct periph_driver **periph_drivers;
int nperiph_drivers;

// Grows the table by copying it. With 3 drivers present it allocates 5 slots, puts the new driver
// at index 3 and the null terminator at index 4. M_WAITOK may sleep but does not return null, so
// there is no failure path. The driver is stored by pointer and must stay in place for good, since
// nothing here takes an entry out again.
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

// Loading registers the driver. Unloading is refused with EINVAL because the table and the
// instances would go on pointing into the module.
int periphdriver_modevent(module_t, int what, void *arg) {
  auto *drv = static_cast<struct periph_driver *>(arg);
  switch (what) {
    case MOD_LOAD:
      periphdriver_register(drv);
      return 0;
    case MOD_UNLOAD:
      printf("%s module unload - not possible for this module type\n", drv->driver_name);
      return EINVAL;
    default:
      return 0;
  }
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
  // The scan starts again from the head of the unit list for each candidate, so every number
  // returned has been checked against both the list and, when not wired, the hints. Example: with
  // unit 0 in use and a hint giving unit 1 a target, an unwired request starting at 0 returns 2.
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
        // From here the search goes on as for an unwired device, so the hint checks below, which a
        // wired unit skips, now apply to the following numbers.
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
    // The value found is not used; i only serves as a marker, and -1 means reserved. An "at" of
    // "scbus0" reserves the unit, a bare "scbus" does not.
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

// Chooses the starting unit and leaves the conflict checks to camperiphnextunit. For path 2 the
// bus name compared is "scbus2". A hint with at "scbus2" and target 3 wires target 3 on that bus
// at any lun, as the lun is not named; target 4 is a mismatch even though the bus agreed. With no
// matching hint the search starts at unit 0, unwired.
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
    // A hint that names none of the three values matches nothing, otherwise it would claim the
    // first device to come along. The first full match ends the walk, even if a later hint is more
    // specific.
    if (!mismatch && matched != 0) {
      unit = static_cast<uint32_t>(dunit);
      wired = matched;
      break;
    }
  }
  return camperiphnextunit(p_drv, unit, wired, pathid, target, lun);
}

// Final teardown, reached when the instance is invalid and its reference count is zero. The
// destructor runs first, while the instance is still on its lists and its path is valid. The
// caller's pointer is dead on return.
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
  // The deferred announcement comes after the removals above, so that a cam_periph_alloc made from
  // the callback no longer finds this instance and can create a new one. It comes before
  // xpt_free_path because the callback is handed this instance's path.
  if ((periph->flags & CAM_PERIPH_NEW_DEV_FOUND) != 0 && periph->deferred_callback != nullptr) {
    union ccb ccb;
    void *arg = nullptr;
    // The callback expects the argument it would have had at the time of the event, so the device
    // or path record is queried afresh. Other codes get a null argument. The block lives on this
    // stack and is valid only during the callback.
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
  // An instance already on this path decides the outcome. If it is valid, or already has a
  // newcomer waiting, the request is refused. If it is invalid but still referenced, the callback
  // and code are stored and CAM_REQ_INPROG tells the caller that camperiphfree will make the
  // announcement later. Only one such newcomer can wait.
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
  // The name is kept as a pointer, not copied, and camperiphfree looks the driver up by it, so the
  // string must outlive the instance.
  periph->periph_name = name;
  periph->immediate_priority = CAM_PRIORITY_NONE;
  periph->refcount = 0;
  periph->ccb_list.init();
  // The unit is chosen before the instance joins the unit list, otherwise the search would come
  // across the instance itself.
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
  // Keeps the list in ascending unit order: unit 1 joining units 0 and 2 goes in before 2, and a
  // unit above all the others goes to the tail.
  struct cam_periph *cur = drv->units.first();
  while (cur != nullptr && cur->unit_number < periph->unit_number) cur = periph_unit_list::next(cur);
  if (cur != nullptr)
    periph_unit_list::insert_before(cur, periph);
  else
    drv->units.insert_tail(periph);
  drv->generation++;
  // The constructor runs with the instance fully linked, so it can already be found by path. Its
  // status becomes the result of the allocation.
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

// A null name searches the instances of all drivers and returns the first on this path. With a
// name, the search ends after the driver of that name, whether or not it has a match. No reference
// is taken for the caller.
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

// Dropping the last reference frees the instance only if it has been invalidated; a valid one
// stays at count zero until cam_periph_invalidate. Treat the pointer as dead after the call.
void cam_periph_release(struct cam_periph *periph) {
  if (periph == nullptr) return;
  if (--periph->refcount == 0 && (periph->flags & CAM_PERIPH_INVALID) != 0) camperiphfree(periph);
}

// The driver's oninval hook runs only on the first call, before the flag is set. Clearing
// CAM_PERIPH_NEW_DEV_FOUND cancels a waiting newcomer: a device that was found after the first
// loss and is now lost too must not be announced by camperiphfree. With no references left the
// instance is freed at once.
void cam_periph_invalidate(struct cam_periph *periph) {
  if ((periph->flags & CAM_PERIPH_INVALID) == 0 && periph->periph_oninval != nullptr) periph->periph_oninval(periph);
  periph->flags |= CAM_PERIPH_INVALID;
  periph->flags &= ~CAM_PERIPH_NEW_DEV_FOUND;
  if (periph->refcount == 0) camperiphfree(periph);
}

// --- Error recovery -------------------------------------------------------------

namespace {

// These delays are in milliseconds, the unit of the timeout argument of cam_release_devq, and can
// be set at boot through the tunables below.
int periph_selto_delay = 1000;
int periph_noresrc_delay = 500;
int periph_busy_delay = 500;
TUNABLE_INT("kern.cam.periph_selto_delay", &periph_selto_delay);
TUNABLE_INT("kern.cam.periph_noresrc_delay", &periph_noresrc_delay);
TUNABLE_INT("kern.cam.periph_busy_delay", &periph_busy_delay);

void camperiphdone(struct cam_periph *periph, union ccb *done_ccb);

// Restores the failing block saved at the start of recovery and sends it
// again, then lets go of the freeze the recovery command held.
void restore_and_retry(struct cam_periph *periph, union ccb *done_ccb) {
  // The pointer must be read before the copy below, which overwrites the whole block, this private
  // field included.
  union ccb *saved_ccb = static_cast<union ccb *>(done_ccb->ccb_h.periph_priv[0].ptr);
  // Cleared before the resend, so that if the command fails again camperiphscsisenseerror can
  // start a new recovery instead of merely queueing it again.
  periph->flags &= ~CAM_PERIPH_RECOVERY_INPROG;
  // The copy brings back the command, flags, retry count and callback together, so the retried
  // command completes to its original owner and not to camperiphdone.
  memcpy(done_ccb, saved_ccb, sizeof(union ccb));
  done_ccb->ccb_h.status = CAM_REQ_INPROG;
  xpt_action(done_ccb);
  (void)cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
}

// The recovery command (flag CAM_DEV_QFREEZE) froze the device when it was
// sent; that freeze holds everything else back until recovery ends or its
// next try is due.
void camperiphdone(struct cam_periph *periph, union ccb *done_ccb) {
  union ccb *saved_ccb = static_cast<union ccb *>(done_ccb->ccb_h.periph_priv[0].ptr);
  if ((done_ccb->ccb_h.status & CAM_DEV_QFRZN) != 0) {
    // The adapter's own freeze on the error.
    (void)cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
    done_ccb->ccb_h.status &= ~CAM_DEV_QFRZN;
  }
  uint32_t status = done_ccb->ccb_h.status & CAM_STATUS_MASK;
  uint8_t opcode = done_ccb->csio.cdb_io.cdb_bytes[0];
  if (status == CAM_REQ_CMP) {
    // A unit that has just been started may describe itself differently, so the others on this
    // path are told that its inquiry data may have changed.
    if (opcode == 0x1B && (done_ccb->csio.cdb_io.cdb_bytes[4] & SSS_START) != 0)
      xpt_async(AC_INQ_CHANGED, done_ccb->ccb_h.path, nullptr);
    if (opcode == 0x03) {
      int ec, key, asc, ascq;
      // The sense is read from the saved block because the recovery command was built with that
      // block's sense buffer as its data target.
      scsi_extract_sense(saved_ccb->csio.sense_data.bytes, &ec, &key, &asc, &ascq);
      if (key != SSD_KEY_NO_SENSE) {
        // The sense it fetched belongs to the failing block: it completes
        // with it.
        saved_ccb->ccb_h.status |= CAM_AUTOSNS_VALID;
        periph->flags &= ~CAM_PERIPH_RECOVERY_INPROG;
        struct cam_path *path = done_ccb->ccb_h.path;
        memcpy(done_ccb, saved_ccb, sizeof(union ccb));
        (void)cam_release_devq(path, 0, 0, 0, 0);
        // The owner gets its block back as failed, now with sense attached. If it calls
        // cam_periph_error again, CAM_AUTOSNS_VALID leads to scsi_error_action and not to another
        // fetch. With a key of SSD_KEY_NO_SENSE there is nothing to report, and the command is
        // simply tried again below.
        done_ccb->ccb_h.cbfcnp(periph, done_ccb);
        return;
      }
    }
    restore_and_retry(periph, done_ccb);
    return;
  }
  if (status == CAM_SCSI_STATUS_ERROR && (done_ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0) {
    int ec, key, asc, ascq;
    scsi_extract_sense(done_ccb->csio.sense_data.bytes, &ec, &key, &asc, &ascq);
    if (opcode == 0x1B && (done_ccb->csio.cdb_io.cdb_bytes[4] & SSS_LOEJ) != 0 && asc == 0x24 && ascq == 0x00) {
      // The unit refuses the load bit: start it without.
      done_ccb->csio.cdb_io.cdb_bytes[4] &= ~SSS_LOEJ;
      done_ccb->ccb_h.status = CAM_REQ_INPROG;
      xpt_action(done_ccb);
      (void)cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
      return;
    }
    uint32_t action = scsi_error_action(&done_ccb->csio, nullptr, 0);
    // Giving up on recovery still sends the original command once more, and its own result then
    // decides. A readiness poll built with 120 retries is sent again at counts 120 down to 2, that
    // is 119 times at 500 ms intervals, or about a minute. One built with a count of 1 is not
    // repeated.
    if (done_ccb->ccb_h.retry_count < 2 || (action & SS_MASK) == SS_FAIL) {
      restore_and_retry(periph, done_ccb);
      return;
    }
    // Again in a while: the freeze lasts until then.
    done_ccb->ccb_h.retry_count--;
    done_ccb->ccb_h.status = CAM_REQ_INPROG;
    xpt_action(done_ccb);
    (void)cam_release_devq(done_ccb->ccb_h.path, RELSIM_RELEASE_AFTER_TIMEOUT, 0, 500, 0);
    return;
  }
  // The recovery command failed without usable sense, a selection timeout for instance. The
  // original is sent again so that its owner learns of the failure from its own command.
  restore_and_retry(periph, done_ccb);
}

}  // namespace

namespace {

// The SCSI status of a failed command: the result, and what to do with the
// device queue.
int camperiphscsistatuserror(union ccb *ccb, uint32_t sense_flags, union ccb *save_ccb, int *openings,
                             uint32_t *relsim_flags, uint32_t *timeout, const char **action_string);
int camperiphscsisenseerror(union ccb *ccb, uint32_t sense_flags, union ccb *save_ccb, int *openings,
                            uint32_t *relsim_flags, uint32_t *timeout, const char **action_string);

}  // namespace

// Returns 0 when there is nothing to fix, -1 when the block has been sent again and will complete
// once more, and an errno when the command has failed for good. In the last case CAM_DEV_QFRZN
// stays set and the queue stays frozen, so the caller must release it, as cam_periph_runccb does.
int cam_periph_error(union ccb *ccb, uint32_t camflags, uint32_t sense_flags, union ccb *save_ccb) {
  const char *action_string = nullptr;
  uint32_t relsim_flags = 0, timeout = 0;
  int openings = 0;
  int error;
  bool printed_verbose = true;
  uint32_t status = ccb->ccb_h.status;
  // Remembered here because the flag is cleared from the block before the resend, while the
  // release comes after it.
  bool frozen = (status & CAM_DEV_QFRZN) != 0;
  status &= CAM_STATUS_MASK;
  auto use_retry = [&](const char *verbose_text) -> int {
    if (ccb->ccb_h.retry_count > 0) {
      ccb->ccb_h.retry_count--;
      if (bootverbose && verbose_text != nullptr) {
        xpt_print_path(ccb->ccb_h.path);
        printf("%s", verbose_text);
      }
      return ERESTART;
    }
    action_string = "Retries Exhausted";
    return EIO;
  };
  switch (status) {
    case CAM_REQ_CMP:
      error = 0;
      break;
    case CAM_SCSI_STATUS_ERROR:
      error = camperiphscsistatuserror(ccb, sense_flags, save_ccb, &openings, &relsim_flags, &timeout,
                                       &action_string);
      break;
    case CAM_AUTOSENSE_FAIL:
      xpt_print_path(ccb->ccb_h.path);
      printf("AutoSense Failed\n");
      error = EIO;
      break;
    case CAM_REQ_CMP_ERR:
    case CAM_CMD_TIMEOUT:
    case CAM_UNEXP_BUSFREE:
    case CAM_UNCOR_PARITY:
    case CAM_DATA_RUN_ERR: {
      const char *text = status == CAM_REQ_CMP_ERR    ? "Request completed with CAM_REQ_CMP_ERR\n"
                         : status == CAM_CMD_TIMEOUT  ? "Command timed out\n"
                         : status == CAM_UNEXP_BUSFREE ? "Unexpected Bus Free\n"
                         : status == CAM_UNCOR_PARITY ? "Uncorrected Parity Error\n"
                                                      : "Data Overrun\n";
      error = use_retry(text);
      if (error == EIO) action_string = "Retries Exausted";
      break;
    }
    case CAM_UA_ABORT:
    case CAM_UA_TERMIO:
    case CAM_MSG_REJECT_REC:
      error = EIO;
      break;
    case CAM_REQ_INVALID:
    case CAM_PATH_INVALID:
    case CAM_DEV_NOT_THERE:
    case CAM_NO_HBA:
    case CAM_PROVIDE_FAIL:
    case CAM_REQ_TOO_BIG:
    case CAM_LUN_INVALID:
    case CAM_TID_INVALID:
      error = EINVAL;
      break;
    case CAM_SEL_TIMEOUT:
      // Retried only if the caller asked for it with CAM_RETRY_SELTO. Otherwise, or once the count
      // has run out, the device is taken to be gone.
      if ((camflags & CAM_RETRY_SELTO) != 0 && ccb->ccb_h.retry_count > 0) {
        ccb->ccb_h.retry_count--;
        error = ERESTART;
        if (bootverbose) {
          xpt_print_path(ccb->ccb_h.path);
          printf("Selection Timeout\n");
        }
        // Wait before the retry, or it times out at once again.
        relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
        timeout = periph_selto_delay;
        break;
      }
      {
        // Every logical unit of the target is gone.
        struct cam_path *newpath;
        // The lun wildcard widens the report: if lun 0 of target 3 does not answer, users of lun 1
        // on that target hear of it too. Peripherals that pass the event to cam_periph_async are
        // then invalidated. If the path can't be created the report is skipped, but the command
        // still fails with ENXIO.
        if (xpt_create_path(&newpath, xpt_path_periph(ccb->ccb_h.path), xpt_path_path_id(ccb->ccb_h.path),
                            xpt_path_target_id(ccb->ccb_h.path), CAM_LUN_WILDCARD) == CAM_REQ_CMP) {
          xpt_async(AC_LOST_DEVICE, newpath, nullptr);
          xpt_free_path(newpath);
        }
      }
      error = ENXIO;
      printed_verbose = false;
      break;
    case CAM_SCSI_BUS_RESET:
    // Resets, like requeue requests below, are not the command's own doing, so they are retried
    // without lowering retry_count.
    case CAM_BDR_SENT:
      if (bootverbose) {
        xpt_print_path(ccb->ccb_h.path);
        printf(status == CAM_SCSI_BUS_RESET ? "Bus Reset issued\n" : "Bus Device Reset sent\n");
      }
      error = ERESTART;
      break;
    case CAM_REQUEUE_REQ:
      if (bootverbose) {
        xpt_print_path(ccb->ccb_h.path);
        printf("Request Requeued\n");
      }
      error = ERESTART;
      break;
    case CAM_RESRC_UNAVAIL:
    case CAM_BUSY:
      // The delay takes effect only if a retry is left. With retry_count at 0 the shared branch
      // below gives EIO, and the release that would use these values is not reached.
      relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
      timeout = status == CAM_RESRC_UNAVAIL ? periph_noresrc_delay : periph_busy_delay;
      [[fallthrough]];
    default:
      if (ccb->ccb_h.retry_count > 0) {
        ccb->ccb_h.retry_count--;
        error = ERESTART;
        if (bootverbose) {
          xpt_print_path(ccb->ccb_h.path);
          printf("CAM Status 0x%x\n", status);
        }
      } else {
        error = EIO;
        action_string = "Retries Exhausted";
      }
      break;
  }
  if (error == 0 || error == ERESTART) {
    // The retry waits behind the adapter's freeze, which the chosen
    // release (at once, after a delay, after the next completion) lifts.
    ccb->ccb_h.status &= ~CAM_DEV_QFRZN;
    if (error == ERESTART) {
      action_string = action_string != nullptr ? action_string : "Retrying Command";
      // The block is queued while the device is still frozen and the release follows, so the retry
      // is already in place when the queue starts to move. After recovery was set up, this same
      // block now carries the recovery command.
      ccb->ccb_h.status = CAM_REQ_INPROG;
      xpt_action(ccb);
    }
    if (frozen)
      (void)cam_release_devq(ccb->ccb_h.path, relsim_flags, static_cast<uint32_t>(openings), timeout, 0);
  }
  if (error != 0 && bootverbose && printed_verbose) {
    xpt_print_path(ccb->ccb_h.path);
    if (error != ERESTART) {
      printf("error %d\n", error);
      xpt_print_path(ccb->ccb_h.path);
    }
    printf("%s\n", action_string != nullptr ? action_string : "Unretryable Error");
  }
  return error == ERESTART ? -1 : error;
}

namespace {

int camperiphscsistatuserror(union ccb *ccb, uint32_t sense_flags, union ccb *save_ccb, int *openings,
                             uint32_t *relsim_flags, uint32_t *timeout, const char **action_string) {
  switch (ccb->csio.scsi_status) {
    // These statuses count as success, although the adapter reported the command under
    // CAM_SCSI_STATUS_ERROR.
    case SCSI_STATUS_OK:
    case SCSI_STATUS_COND_MET:
    case SCSI_STATUS_INTERMED:
    case SCSI_STATUS_INTERMED_COND_MET:
      return 0;
    case SCSI_STATUS_CMD_TERMINATED:
    case SCSI_STATUS_CHECK_COND:
      return camperiphscsisenseerror(ccb, sense_flags, save_ccb, openings, relsim_flags, timeout, action_string);
    case SCSI_STATUS_RESERV_CONFLICT:
      xpt_print_path(ccb->ccb_h.path);
      printf("Reservation Conflict\n");
      return EIO;
    case SCSI_STATUS_QUEUE_FULL: {
      union ccb cgds;
      xpt_setup_ccb(&cgds.ccb_h, ccb->ccb_h.path, 1);
      cgds.ccb_h.func_code = XPT_GDEV_STATS;
      xpt_action(&cgds);
      // Example: 10 commands active, 5 openings and mintags 2 give a total of 15, so the limit is
      // cut to 10. With 10 active and no openings left there is nothing to cut, and the queue
      // waits for a completion instead. This retry does not lower retry_count. With none active no
      // completion would come to release the queue, so the case is handled as busy, with a timed
      // wait.
      if (cgds.cgds.dev_active != 0) {
        // The device told how many it can take: what it has now.
        int total_openings = cgds.cgds.dev_active + cgds.cgds.dev_openings;
        *openings = cgds.cgds.dev_active;
        if (*openings < cgds.cgds.mintags) *openings = cgds.cgds.mintags;
        if (*openings < total_openings)
          *relsim_flags = RELSIM_ADJUST_OPENINGS;
        else
          *relsim_flags = RELSIM_RELEASE_AFTER_CMDCMPLT;
        if (bootverbose) {
          xpt_print_path(ccb->ccb_h.path);
          printf("Queue Full\n");
        }
        return ERESTART;
      }
      [[fallthrough]];
    }
    case SCSI_STATUS_BUSY:
      if (bootverbose) {
        xpt_print_path(ccb->ccb_h.path);
        printf("Device Busy\n");
      }
      if (ccb->ccb_h.retry_count > 0) {
        ccb->ccb_h.retry_count--;
        *timeout = 1000;
        *relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
        return ERESTART;
      }
      return EIO;
    default:
      xpt_print_path(ccb->ccb_h.path);
      printf("SCSI Status 0x%x\n", ccb->csio.scsi_status);
      return EIO;
  }
}

// Turns sense data into an action. For a recovery action it rewrites ccb in place and returns
// ERESTART, upon which cam_periph_error sends it.
int camperiphscsisenseerror(union ccb *ccb, uint32_t sense_flags, union ccb *save_ccb, int *openings,
                            uint32_t *relsim_flags, uint32_t *timeout, const char **action_string) {
  struct cam_periph *periph = xpt_path_periph(ccb->ccb_h.path);
  if (periph != nullptr && (periph->flags & CAM_PERIPH_RECOVERY_INPROG) != 0) {
    // One recovery at a time: this block waits behind it.
    return ERESTART;
  }
  union ccb cgd;
  xpt_setup_ccb(&cgd.ccb_h, ccb->ccb_h.path, 1);
  cgd.ccb_h.func_code = XPT_GDEV_TYPE;
  xpt_action(&cgd);
  const auto *inq = reinterpret_cast<const struct scsi_inquiry_data *>(cgd.cgd.inq_data);
  scsi_sense_action err_action;
  // Valid sense is judged by scsi_error_action. If it is missing although autosense was not
  // disabled, it is fetched with a command of its own. If the caller disabled autosense, the
  // command is retried while the count lasts and then fails with EIO.
  if ((ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0)
    err_action = scsi_error_action(&ccb->csio, inq, sense_flags);
  else if ((ccb->ccb_h.flags & CAM_DIS_AUTOSENSE) == 0)
    err_action = SS_REQSENSE;
  else
    err_action = SS_RETRY | SSQ_DECREMENT_COUNT | EIO;
  int error = static_cast<int>(err_action & SS_ERRMASK);
  // The full report, before recovery turns the block into another command.
  if ((err_action & SSQ_PRINT_SENSE) != 0 && (ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0)
    cam_error_print(ccb, CAM_ESF_ALL, CAM_EPF_ALL);
  // The count is lowered before the block is saved below, so the restored command carries the
  // lower value: with 4 retries, the copy sent after recovery has 3. This bounds how often the
  // same command can go through recovery for such actions.
  if ((err_action & SSQ_DECREMENT_COUNT) != 0) {
    if (ccb->ccb_h.retry_count > 0) {
      ccb->ccb_h.retry_count--;
    } else {
      *action_string = "Retries Exhausted";
      return error != 0 ? error : EIO;
    }
  }
  uint32_t action = err_action & SS_MASK;
  // Relies on SS_START, SS_TUR and SS_REQSENSE having consecutive values. These actions reuse ccb
  // for another command, which is impossible without a place to keep the original.
  if (action >= SS_START && action <= SS_REQSENSE && save_ccb == nullptr) {
    *action_string = "No recovery CCB supplied";
    return error != 0 ? error : EIO;
  }
  switch (action) {
    case SS_NOP:
      *action_string = "No Recovery Action Needed";
      return 0;
    case SS_RETRY:
      *action_string = "Retrying Command (per Sense Data)";
      return ERESTART;
    case SS_FAIL:
      *action_string = "Unretryable error";
      return error;
    case SS_START:
    case SS_TUR:
    case SS_REQSENSE: {
      // Must come before the builders below overwrite ccb. The copy has to stay valid and
      // untouched until camperiphdone has run, as it is the sole record of the original command.
      memcpy(save_ccb, ccb, sizeof(union ccb));
      if (periph != nullptr) periph->flags |= CAM_PERIPH_RECOVERY_INPROG;
      uint32_t priority_path_flags = CAM_DEV_QFREEZE;
      if (action == SS_START) {
        // Removable media are also asked to load. A unit that rejects the load bit is started
        // again without it by camperiphdone.
        int le = SID_IS_REMOVABLE(inq) ? 1 : 0;
        scsi_start_stop(&ccb->csio, 1, camperiphdone, MSG_SIMPLE_Q_TAG, 1, le, 0, SSD_FULL_SIZE, 50000);
        *action_string = "Attempting to Start Unit";
      } else if (action == SS_TUR) {
        // With SSQ_MANY the device is polled for up to about a minute, otherwise it is tested
        // once. The 500 ms delay also holds back the first test if the error froze the queue.
        bool many = (err_action & SSQ_MANY) != 0;
        scsi_test_unit_ready(&ccb->csio, many ? 120 : 1, camperiphdone, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 5000);
        *action_string = many ? "Polling device for readiness" : "Testing device for readiness";
        *relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
        *timeout = 500;
      } else {
        scsi_request_sense(&ccb->csio, 1, camperiphdone, save_ccb->csio.sense_data.bytes, SSD_FULL_SIZE,
                           MSG_SIMPLE_Q_TAG, 0, 5000);
      }
      // Priority 0 puts the recovery command ahead of the waiting work, and CAM_DEV_QFREEZE keeps
      // that work back behind it. These fields are set after the builders, which fill in header
      // fields of their own. periph_priv[0] is how camperiphdone finds the saved block.
      ccb->ccb_h.pinfo.priority = 0;
      ccb->ccb_h.flags |= priority_path_flags;
      ccb->ccb_h.periph_priv[0].ptr = save_ccb;
      (void)openings;
      return ERESTART;
    }
    default:
      panic("Unhandled error action %x", err_action);
  }
}

}  // namespace

// Freezes the device for what is left of duration_ms since the event, and does nothing if that
// time has passed. Example: a reset 300 ms ago with a duration of 2000 ms freezes the queue for
// 1700 ms. The release is scheduled at once, so the caller has nothing to undo.
void cam_periph_freeze_after_event(struct cam_periph *periph, struct timeval *event_time, uint32_t duration_ms) {
  struct timeval delta, duration;
  microtime(&delta);
  timevalsub(&delta, event_time);
  duration.tv_sec = duration_ms / 1000;
  duration.tv_usec = (duration_ms % 1000) * 1000;
  if (timevalcmp(&delta, &duration, <)) {
    timevalsub(&duration, &delta);
    uint32_t timeout = static_cast<uint32_t>(duration.tv_sec * 1000 + duration.tv_usec / 1000);
    // Less than a millisecond left rounds down to 0, so the wait is raised to the smallest nonzero
    // delay.
    if (timeout == 0) timeout = 1;
    cam_freeze_devq(periph->path);
    (void)cam_release_devq(periph->path, RELSIM_RELEASE_AFTER_TIMEOUT, 0, timeout, 0);
  }
}

// --- Locking and synchronous work ---------------------------------------------------

int cam_periph_lock(struct cam_periph *periph, int priority) {
  // The reference taken here is held as long as the lock and dropped by cam_periph_unlock; the
  // failure paths drop it themselves. It keeps the record in memory while this thread sleeps, even
  // if the instance is invalidated meanwhile.
  if (cam_periph_acquire(periph) != CAM_REQ_CMP) return ENXIO;
  while ((periph->flags & CAM_PERIPH_LOCKED) != 0) {
    // Set again on each pass, because unlock clears it and wakes all sleepers, of which one gets
    // the lock and the others go back to sleep.
    periph->flags |= CAM_PERIPH_LOCK_WANTED;
    int error = tsleep(periph, priority, "caplck", 0);
    if (error != 0) {
      cam_periph_release(periph);
      return error;
    }
    if ((periph->flags & CAM_PERIPH_INVALID) != 0) {
      cam_periph_release(periph);
      return ENXIO;
    }
  }
  periph->flags |= CAM_PERIPH_LOCKED;
  return 0;
}

// The reference goes last, since dropping it may free the instance whose flags are used above.
void cam_periph_unlock(struct cam_periph *periph) {
  periph->flags &= ~CAM_PERIPH_LOCKED;
  if ((periph->flags & CAM_PERIPH_LOCK_WANTED) != 0) {
    periph->flags &= ~CAM_PERIPH_LOCK_WANTED;
    wakeup(periph);
  }
  cam_periph_release(periph);
}

// Returns a block of exactly the given priority, sleeping until one is at the head of ccb_list.
// Whoever adds a block to the list must wake the list's address. The block belongs to the caller
// afterwards.
union ccb *cam_periph_getccb(struct cam_periph *periph, uint32_t priority) {
  for (;;) {
    struct ccb_hdr *h = periph->ccb_list.first();
    if (h != nullptr && h->pinfo.priority == priority) break;
    // A lower number is more urgent, so this field keeps the most urgent request now waiting.
    if (periph->immediate_priority > priority) periph->immediate_priority = priority;
    xpt_schedule(periph, priority);
    // Checked again before sleeping because xpt_schedule may have delivered the block already, and
    // its wakeup would then have come too early to be seen.
    h = periph->ccb_list.first();
    if (h != nullptr && h->pinfo.priority == priority) break;
    (void)tsleep(&periph->ccb_list, PRIBIO, "cgticb", 0);
  }
  struct ccb_hdr *h = periph->ccb_list.first();
  periph->ccb_list.remove_head();
  return reinterpret_cast<union ccb *>(h);
}

namespace {
void cam_periph_ccbwait(union ccb *ccb) {
  // A command that has already finished is neither queued nor in progress, so the sleep is
  // skipped. The sleep address is that of the cbfcnp field, the one cam_periph_done_wakeup uses; a
  // different completion callback must wake the same address.
  if (ccb->ccb_h.pinfo.index != CAM_UNQUEUED_INDEX || (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_INPROG)
    (void)tsleep(&ccb->ccb_h.cbfcnp, PRIBIO, "cbwait", 0);
}
}  // namespace

void cam_periph_done_wakeup(struct cam_periph *, union ccb *ccb) { wakeup(&ccb->ccb_h.cbfcnp); }

// Sends the block and waits for it. An error routine that returns -1 has sent the block again, so
// the loop waits once more. Without an error routine the result is 0 whatever happened, and the
// caller must look at ccb_h.status.
int cam_periph_runccb(union ccb *ccb, cam_periph_error_t *error_routine, uint32_t camflags, uint32_t sense_flags,
                      struct devstat *) {
  int error;
  xpt_action(ccb);
  do {
    cam_periph_ccbwait(ccb);
    if ((ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP)
      error = 0;
    else if (error_routine != nullptr)
      error = (*error_routine)(ccb, camflags, sense_flags);
    else
      error = 0;
  } while (error == -1);
  // A freeze left by a final error is let go here, and the flag is cleared so that the caller does
  // not release it a second time.
  if ((ccb->ccb_h.status & CAM_DEV_QFRZN) != 0) {
    (void)cam_release_devq(ccb->ccb_h.path, 0, 0, 0, 0);
    ccb->ccb_h.status &= ~CAM_DEV_QFRZN;
  }
  return error;
}

// --- Events --------------------------------------------------------------------------

void cam_periph_bus_settle(struct cam_periph *periph, uint32_t bus_settle) {
  union ccb cgds;
  xpt_setup_ccb(&cgds.ccb_h, periph->path, 1);
  cgds.ccb_h.func_code = XPT_GDEV_STATS;
  xpt_action(&cgds);
  // Without statistics the time of the last reset is unknown, and no freeze is made.
  if ((cgds.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) return;
  cam_periph_freeze_after_event(periph, &cgds.cgds.last_reset, bus_settle);
}

// Common handling of events for peripheral drivers. After AC_LOST_DEVICE the instance may already
// be freed, so the caller must hold a reference if it goes on using it. Resets hold the queue
// until scsi_delay milliseconds after the last one.
void cam_periph_async(struct cam_periph *periph, uint32_t code, struct cam_path *, void *) {
  switch (code) {
    case AC_LOST_DEVICE:
      cam_periph_invalidate(periph);
      break;
    case AC_SENT_BDR:
    case AC_BUS_RESET:
      cam_periph_bus_settle(periph, static_cast<uint32_t>(scsi_delay));
      break;
    default:
      break;
  }
}

// --- User buffers --------------------------------------------------------------------

namespace {
// Keeps the calling process in memory while its pages are mapped.
struct proc *hold_curproc() {
  // The hold is a count, so several requests of one process can overlap. A process that is swapped
  // out is brought back in before its pages are mapped.
  struct proc *p = curthread->td_proc;
  PROC_LOCK(p);
  p->p_lock++;
  if ((p->p_sflag & PS_INMEM) == 0) faultin(p);
  PROC_UNLOCK(p);
  return p;
}
void release_proc(struct proc *p) {
  PROC_LOCK(p);
  if (--p->p_lock == 0) wakeup(&p->p_lock);
  PROC_UNLOCK(p);
}
}  // namespace

// Replaces the user pointers in ccb with kernel addresses and keeps the originals in mapinfo for
// cam_periph_unmapmem. On success with buffers mapped, the process stays held until then.
// Unsupported functions give EINVAL.
int cam_periph_mapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo) {
  uint8_t **data_ptrs[CAM_PERIPH_MAXMAPS];
  uint32_t lengths[CAM_PERIPH_MAXMAPS];
  int dirs[CAM_PERIPH_MAXMAPS];
  int numbufs = 0;
  switch (ccb->ccb_h.func_code) {
    case XPT_DEV_MATCH:
      if (ccb->cdm.match_buf_len == 0) {
        printf("cam_periph_mapmem: invalid match buffer length 0\n");
        return EINVAL;
      }
      // Patterns are optional and come first, so the match buffer has index 1 with patterns and
      // index 0 without. cam_periph_unmapmem rebuilds the same order from pattern_buf_len, which
      // must not change in between.
      if (ccb->cdm.pattern_buf_len > 0) {
        data_ptrs[numbufs] = reinterpret_cast<uint8_t **>(&ccb->cdm.patterns);
        lengths[numbufs] = ccb->cdm.pattern_buf_len;
        dirs[numbufs++] = CAM_DIR_OUT;
      }
      data_ptrs[numbufs] = reinterpret_cast<uint8_t **>(&ccb->cdm.matches);
      lengths[numbufs] = ccb->cdm.match_buf_len;
      dirs[numbufs++] = CAM_DIR_IN;
      break;
    case XPT_SCSI_IO:
    case XPT_CONT_TARGET_IO:
      // Nothing is mapped and mapinfo is not written, so its num_bufs_used must already be 0 for a
      // later unmap to do nothing.
      if ((ccb->ccb_h.flags & CAM_DIR_MASK) == CAM_DIR_NONE) return 0;
      data_ptrs[0] = &ccb->csio.data_ptr;
      lengths[0] = ccb->csio.dxfer_len;
      dirs[0] = static_cast<int>(ccb->ccb_h.flags & CAM_DIR_MASK);
      numbufs = 1;
      break;
    default:
      return EINVAL;
  }
  // All sizes are checked before the process is held or a buffer is taken, so a refusal needs no
  // undoing. Example: 0x200 bytes starting at offset 0xF00 of a page count as 0x1100. The sum is
  // 64 bits wide so that a large 32-bit length can't wrap round the limit.
  for (int i = 0; i < numbufs; i++) {
    // What a physical buffer holds, counted from the page the data starts in.
    uint64_t span = static_cast<uint64_t>(lengths[i]) + (reinterpret_cast<uintptr_t>(*data_ptrs[i]) & PAGE_MASK);
    if (span > DFLTPHYS) {
      printf("cam_periph_mapmem: attempt to map %lu bytes, which is greater than DFLTPHYS(%d)\n",
             static_cast<unsigned long>(span), DFLTPHYS);
      return E2BIG;
    }
  }
  mapinfo->num_bufs_used = 0;
  struct proc *p = hold_curproc();
  for (int i = 0; i < numbufs; i++) {
    struct buf *bp = getpbuf(nullptr);
    mapinfo->saved_ptrs[i] = *data_ptrs[i];
    bp->b_data = reinterpret_cast<caddr_t>(*data_ptrs[i]);
    // The buffer's own window, which vmapbuf maps the user pages into.
    bp->b_saveaddr = bp->b_kvabase;
    bp->b_bufsize = static_cast<long>(lengths[i]);
    bp->b_bcount = static_cast<long>(lengths[i]);
    // Data going to the device is read from user memory.
    bp->b_iocmd = dirs[i] == CAM_DIR_OUT ? BIO_WRITE : BIO_READ;
    if (vmapbuf(bp) < 0) {
      relpbuf(bp, nullptr);
      for (int j = 0; j < i; j++) {
        *data_ptrs[j] = mapinfo->saved_ptrs[j];
        vunmapbuf(mapinfo->bp[j]);
        relpbuf(mapinfo->bp[j], nullptr);
      }
      *data_ptrs[i] = mapinfo->saved_ptrs[i];
      release_proc(p);
      return EACCES;
    }
    mapinfo->bp[i] = bp;
    *data_ptrs[i] = reinterpret_cast<uint8_t *>(bp->b_data);
    mapinfo->num_bufs_used++;
  }
  return 0;
}

// Must run in the process that did the mapping, since the hold is dropped on the current one. The
// user pointers go back into ccb, and the hold is released once however many buffers there were.
// Clearing num_bufs_used makes a second call harmless.
void cam_periph_unmapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo) {
  if (mapinfo->num_bufs_used <= 0) return;
  uint8_t **data_ptrs[CAM_PERIPH_MAXMAPS];
  int numbufs = 0;
  switch (ccb->ccb_h.func_code) {
    case XPT_DEV_MATCH:
      if (ccb->cdm.pattern_buf_len > 0) data_ptrs[numbufs++] = reinterpret_cast<uint8_t **>(&ccb->cdm.patterns);
      data_ptrs[numbufs++] = reinterpret_cast<uint8_t **>(&ccb->cdm.matches);
      break;
    default:
      data_ptrs[numbufs++] = &ccb->csio.data_ptr;
      break;
  }
  for (int i = 0; i < mapinfo->num_bufs_used && i < numbufs; i++) {
    *data_ptrs[i] = mapinfo->saved_ptrs[i];
    vunmapbuf(mapinfo->bp[i]);
    relpbuf(mapinfo->bp[i], nullptr);
  }
  release_proc(curthread->td_proc);
  mapinfo->num_bufs_used = 0;
}

// --- Pass-through look-up ------------------------------------------------------------

int cam_periph_ioctl(struct cam_periph *periph, u_long cmd, union ccb *ccb) {
  if (cmd != CAMGETPASSTHRU) return ENOTTY;
  // The query runs in a block of its own, because the caller's block is only to receive the
  // results.
  union ccb *l = xpt_alloc_ccb();
  xpt_setup_ccb(&l->ccb_h, periph->path, 1);
  l->ccb_h.func_code = XPT_GDEVLIST;
  // Asks the device's peripherals one by one until the pass-through one.
  bool found = false;
  do {
    xpt_action(l);
    if (l->cgdl.status == CAM_GDEVLIST_ERROR || l->cgdl.status == CAM_GDEVLIST_LIST_CHANGED) break;
    if (strcmp(l->cgdl.periph_name, "pass") == 0) {
      found = true;
      break;
    }
  } while (l->cgdl.status == CAM_GDEVLIST_MORE_DEVS);
  // A device without a pass-through peripheral is not an error of the ioctl: the caller gets 0
  // with an empty name and unit 0, and must check the name or cgdl.status.
  if (!found) {
    l->cgdl.periph_name[0] = '\0';
    l->cgdl.unit_number = 0;
  }
  // Copied field by field so that the rest of the caller's block, such as its callback and private
  // fields, stays as it was.
  memcpy(&ccb->cgdl.periph_name, l->cgdl.periph_name, DEV_IDLEN);
  ccb->cgdl.unit_number = l->cgdl.unit_number;
  ccb->cgdl.generation = l->cgdl.generation;
  ccb->cgdl.index = l->cgdl.index;
  ccb->cgdl.status = l->cgdl.status;
  ccb->ccb_h.status = l->ccb_h.status;
  ccb->ccb_h.path_id = l->ccb_h.path_id;
  ccb->ccb_h.target_id = l->ccb_h.target_id;
  ccb->ccb_h.target_lun = l->ccb_h.target_lun;
  xpt_free_ccb(l);
  return 0;
}
