// Bus and logical-unit scans and the transport's "probe" peripheral, which
// asks each unit what it is (TEST UNIT READY, INQUIRY, the control mode
// page, the unit serial number), tells new, changed and vanished devices
// apart by an MD5 checksum of their identity, and announces what it found.

#include "cam/cam_periph.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/md5.h"
#include "sys/sysctl.h"
#include "sys/systm.h"


// Scans a bus by trying each target and its logical units, and identifies each unit through a
// short-lived probe peripheral. A bus request becomes unit requests whose completions return to
// xpt_scan_bus, which picks the next unit or target, or ends the scan. xpt_scan_lun gives a unit
// request to a new probe or queues it on the one already running there. The probe is a state
// machine: probestart sends the command for softc->action, and probedone reads the answer, sets
// the next action and schedules again. Comparing an old and a new identity digest decides whether
// lost and found events are sent.
MALLOC_DECLARE(M_CAMXPT);

// Milliseconds a probe keeps a unit frozen after the last bus reset. Both writers, the start-up
// hook and the sysctl handler, store nothing below 100.
int scsi_delay = 5000;
namespace {
// The sysctl handler admits only 0 and 1. sparse_search tests for exactly 1, so any other number
// from the boot tunable acts like 0.
int cam_srch_hi = 0;
TUNABLE_INT("kern.cam.cam_srch_hi", &cam_srch_hi);
constexpr int kMinScsiDelay = 100;
}  // namespace

SYSCTL_DECL(_kern_cam);

namespace {

// The start-up tunable, checked once.
void init_scsi_delay(void *) {
  // getenv_int leaves delay alone when the variable is not set, so the compiled-in value is then
  // the one that gets checked.
  int delay = scsi_delay;
  (void)getenv_int("kern.cam.scsi_delay", &delay);
  // Zero is a request for the minimum and becomes 100; 50 is refused and becomes 5000; 250 is
  // kept.
  if (delay == 0) {
    printf("cam: using minimum scsi_delay (%dms)\n", kMinScsiDelay);
    delay = kMinScsiDelay;
  } else if (delay < kMinScsiDelay) {
    printf("cam: invalid value for tunable kern.cam.scsi_delay\n");
    delay = 5000;
  }
  scsi_delay = delay;
}

// Works on a copy, so a failed or refused write leaves scsi_delay untouched; a plain read ends at
// the newptr test. Where the boot path replaces a nonzero value below 100 with 5000, this handler
// returns EINVAL and keeps the old setting.
int sysctl_scsi_delay(SYSCTL_HANDLER_ARGS) {
  int delay = scsi_delay;
  int error = sysctl_handle_int(oidp, &delay, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (delay == 0) {
    printf("cam: using minimum scsi_delay (%dms)\n", kMinScsiDelay);
    delay = kMinScsiDelay;
  } else if (delay < kMinScsiDelay) {
    return EINVAL;
  }
  scsi_delay = delay;
  return 0;
}

// sparse_search reads the variable afresh for each decision, so a new value also affects scans
// that are already running.
int sysctl_cam_search_luns(SYSCTL_HANDLER_ARGS) {
  int val = cam_srch_hi;
  int error = sysctl_handle_int(oidp, &val, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (val != 0 && val != 1) return EINVAL;
  cam_srch_hi = val;
  return 0;
}

}  // namespace

SYSINIT(scsi_delay, SI_SUB_TUNABLES, SI_ORDER_ANY, init_scsi_delay, nullptr);
SYSCTL_PROC(_kern_cam, OID_AUTO, scsi_delay, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_scsi_delay, "I",
            "Delay to allow devices to settle after a SCSI bus reset (ms)");
SYSCTL_PROC(_kern_cam, OID_AUTO, cam_srch_hi, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_cam_search_luns, "I",
            "allow search above LUN 7 for SCSI3 and greater devices");

// --- Bus scans -------------------------------------------------------------------

namespace {

// State of one bus scan, shared by its work CCBs through periph_priv[0].ptr. It owns the
// path-inquiry CCB, and scan_end frees both.
struct xpt_scan_bus_info {
  union ccb *request_ccb;
  // Points into the CCB that did the path inquiry. scan_end casts it back to free the whole CCB,
  // which works because all members of a union share one address.
  struct ccb_pathinq *cpi;
  // In a parallel scan, the targets still outstanding, plus one while they are being started. In a
  // sequential scan, the number of the target being scanned.
  int counter;
};

// Whether the scan may go on past logical unit 7 after a unit that this
// device's target answered (dense), or after one that is empty (sparse:
// only when cam_srch_hi allows it for SCSI-3 and later devices).
bool dense_search(const struct cam_ed *device) {
  // NOHILUNS vetoes first, HILUNS then permits, and only a device with neither quirk is judged by
  // its SCSI revision.
  return (device->quirk->quirks & CAM_QUIRK_NOHILUNS) == 0 &&
         ((device->quirk->quirks & CAM_QUIRK_HILUNS) != 0 || SID_ANSI_REV(&device->inq_data) > SCSI_REV_2);
}
bool sparse_search(const struct cam_ed *device) {
  return (device->quirk->quirks & CAM_QUIRK_NOHILUNS) == 0 &&
         ((device->quirk->quirks & CAM_QUIRK_HILUNS) != 0 ||
          (SID_ANSI_REV(&device->inq_data) > SCSI_REV_2 && cam_srch_hi == 1));
}

// Takes request_ccb out before freeing scan_info, then completes the caller's CCB. scan_info is
// gone afterwards, so callers make this their last use of it. work_ccb is a target CCB still in
// the caller's hands, or null when it was already freed or never allocated.
void scan_end(union ccb *work_ccb, xpt_scan_bus_info *scan_info) {
  xpt_free_ccb(reinterpret_cast<union ccb *>(scan_info->cpi));
  union ccb *request_ccb = scan_info->request_ccb;
  free(scan_info, M_TEMP);
  request_ccb->ccb_h.status = CAM_REQ_CMP;
  xpt_done(request_ccb);
  if (work_ccb != nullptr) xpt_free_ccb(work_ccb);
}

// Starts a target's scan at logical unit 0; false ends the bus scan.
bool scan_start_target(xpt_scan_bus_info *scan_info, target_id_t target, union ccb *work_ccb) {
  union ccb *request_ccb = scan_info->request_ccb;
  struct cam_path *path;
  cam_status status = xpt_create_path(&path, xpt_periph, request_ccb->ccb_h.path_id, target, 0);
  // A failure consumes work_ccb too, which is why callers pass null to scan_end after a false
  // result.
  if (status != CAM_REQ_CMP) {
    printf("xpt_scan_bus: xpt_create_path failed with status %#x, bus scan halted\n", status);
    if (work_ccb != nullptr) xpt_free_ccb(work_ccb);
    return false;
  }
  // A null means a parallel start or the first target of a sequential scan, which need a CCB of
  // their own; later sequential targets reuse the previous one. The path goes with the CCB, and
  // xpt_scan_bus frees it when the unit is done.
  if (work_ccb == nullptr) work_ccb = xpt_alloc_ccb();
  xpt_setup_ccb(&work_ccb->ccb_h, path, request_ccb->ccb_h.pinfo.priority);
  work_ccb->ccb_h.func_code = XPT_SCAN_LUN;
  // The completion comes back into xpt_scan_bus with a func_code other than XPT_SCAN_BUS, and so
  // reaches the second half of that function.
  work_ccb->ccb_h.cbfcnp = xpt_scan_bus;
  work_ccb->ccb_h.periph_priv[0].ptr = scan_info;
  work_ccb->crcn.flags = request_ccb->crcn.flags;
  xpt_action(work_ccb);
  return true;
}

}  // namespace

// Serves both as entry point and as completion callback, told apart by func_code. With
// XPT_SCAN_BUS it sets up the scan and starts targets; otherwise request_ccb is one of its own
// work CCBs coming back with a finished unit, and it chooses the next unit, the next target or the
// end.
void xpt_scan_bus(struct cam_periph *periph, union ccb *request_ccb) {
  if (request_ccb->ccb_h.func_code == XPT_SCAN_BUS) {
    union ccb *work_ccb = xpt_alloc_ccb_nowait();
    if (work_ccb == nullptr) {
      request_ccb->ccb_h.status = CAM_RESRC_UNAVAIL;
      xpt_done(request_ccb);
      return;
    }
    xpt_setup_ccb(&work_ccb->ccb_h, request_ccb->ccb_h.path, request_ccb->ccb_h.pinfo.priority);
    work_ccb->ccb_h.func_code = XPT_PATH_INQ;
    xpt_action(work_ccb);
    if (work_ccb->ccb_h.status != CAM_REQ_CMP) {
      request_ccb->ccb_h.status = work_ccb->ccb_h.status;
      xpt_free_ccb(work_ccb);
      xpt_done(request_ccb);
      return;
    }
    if ((work_ccb->cpi.hba_misc & PIM_NOINITIATOR) != 0) {
      // Nothing to scan on a bus where we are only a target.
      xpt_free_ccb(work_ccb);
      request_ccb->ccb_h.status = CAM_REQ_CMP;
      xpt_done(request_ccb);
      return;
    }
    auto *scan_info = static_cast<xpt_scan_bus_info *>(malloc(sizeof(xpt_scan_bus_info), M_TEMP, M_NOWAIT));
    if (scan_info == nullptr) {
      xpt_free_ccb(work_ccb);
      request_ccb->ccb_h.status = CAM_RESRC_UNAVAIL;
      xpt_done(request_ccb);
      return;
    }
    scan_info->request_ccb = request_ccb;
    scan_info->cpi = &work_ccb->cpi;
    struct ccb_pathinq *cpi = scan_info->cpi;
    // Such a controller gets one target at a time: only target 0 is started here, and the
    // completion half starts each following one.
    if ((cpi->hba_misc & PIM_SEQSCAN) != 0) {
      scan_info->counter = 0;
      if (!scan_start_target(scan_info, 0, nullptr)) scan_end(nullptr, scan_info);
      return;
    }
    scan_info->counter = static_cast<int>(cpi->max_target) + 1;
    // With max_target 15 and initiator 7 the 16 ids leave 15 targets to wait for, and the extra
    // hold makes it 16. An initiator id above the range takes nothing off.
    if (cpi->initiator_id < scan_info->counter) scan_info->counter--;
    // The scan ends only after every target it started has finished; a
    // count of one more is held while they are started.
    scan_info->counter++;
    for (target_id_t i = 0; i <= cpi->max_target; i++) {
      if (i == cpi->initiator_id) continue;
      // In the same example a failure at target 3 takes 12 off the 16, leaving the three targets
      // already started plus the hold.
      if (!scan_start_target(scan_info, i, nullptr)) {
        // The targets not started count as done.
        for (target_id_t j = i; j <= cpi->max_target; j++)
          if (j != cpi->initiator_id) scan_info->counter--;
        break;
      }
    }
    // Drops the hold. If the started targets have all finished by now, or none could be started,
    // this decrement reaches zero; otherwise the last completion ends the scan.
    if (--scan_info->counter == 0) scan_end(nullptr, scan_info);
    return;
  }

  // A logical unit of a target is done.
  auto *scan_info = static_cast<xpt_scan_bus_info *>(request_ccb->ccb_h.periph_priv[0].ptr);
  struct cam_path *path = request_ccb->ccb_h.path;
  // The ids are copied out now because the path they are read through is freed before they are
  // used again.
  target_id_t target_id = path->target->target_id;
  lun_id_t lun_id = path->device->lun_id;
  union ccb *work_ccb = request_ccb;
  // The probe completes its request with CAM_REQ_CMP whether or not it found a unit, so the scan
  // status cannot tell. The same CCB is turned into a device-type query, and the status of that
  // query decides.
  xpt_setup_ccb(&work_ccb->ccb_h, path, work_ccb->ccb_h.pinfo.priority);
  work_ccb->ccb_h.func_code = XPT_GDEV_TYPE;
  xpt_action(work_ccb);
  bool found = work_ccb->ccb_h.status == CAM_REQ_CMP;
  // Leaving next equal to lun_id means there is no further unit to try on this target.
  lun_id_t next = lun_id;
  if (!found) {
    // The first unit of the target decides the sparse search; a record
    // other than unit 0's shows the target has units at all.
    struct cam_ed *device = path->target->ed_entries.first();
    bool sparse = device != nullptr && sparse_search(device);
    if (device != nullptr && device->lun_id == 0) device = cam_ed_list::next(device);
    // An empty unit 0 with no other unit on record ends the target. An empty unit 3 leads on to 4,
    // while an empty unit 7 leads to 8 only if the sparse search is allowed.
    if ((lun_id != 0 || device != nullptr) && (lun_id < 7 || sparse)) next = lun_id + 1;
  } else {
    struct cam_ed *device = path->device;
    // After a unit that answered, numbers up to 7 are tried unless the device has the NOLUNS
    // quirk; going from 7 to 8 and beyond also needs dense_search.
    if ((device->quirk->quirks & CAM_QUIRK_NOLUNS) == 0 && (lun_id < 7 || dense_search(device)))
      next = lun_id + 1;
  }
  // The device record used above is reached through this path, so the path may go only once the
  // next unit has been chosen.
  xpt_free_path(path);
  if (next != lun_id && next <= scan_info->cpi->max_lun) {
    struct cam_path *newpath;
    cam_status status = xpt_create_path(&newpath, xpt_periph, scan_info->request_ccb->ccb_h.path_id, target_id, next);
    if (status == CAM_REQ_CMP) {
      xpt_setup_ccb(&work_ccb->ccb_h, newpath, scan_info->request_ccb->ccb_h.pinfo.priority);
      work_ccb->ccb_h.func_code = XPT_SCAN_LUN;
      work_ccb->ccb_h.cbfcnp = xpt_scan_bus;
      work_ccb->ccb_h.periph_priv[0].ptr = scan_info;
      work_ccb->crcn.flags = scan_info->request_ccb->crcn.flags;
      xpt_action(work_ccb);
      return;
    }
    printf("xpt_scan_bus: xpt_create_path failed with status %#x, halting LUN scan\n", status);
  }
  // The target is done.
  struct ccb_pathinq *cpi = scan_info->cpi;
  if ((cpi->hba_misc & PIM_SEQSCAN) != 0) {
    // counter still holds the target just finished. With initiator 7, target 6 is followed by 8.
    // If the initiator has the highest id, the second increment carries t past max_target and the
    // scan ends.
    target_id_t t = static_cast<target_id_t>(scan_info->counter) + 1;
    if (t == cpi->initiator_id) t++;
    scan_info->counter = static_cast<int>(t);
    if (t > cpi->max_target) {
      scan_end(work_ccb, scan_info);
      return;
    }
    if (!scan_start_target(scan_info, t, work_ccb)) scan_end(nullptr, scan_info);
    return;
  }
  // Each parallel target has a CCB of its own, so it is freed here instead of being passed on.
  // Whichever completion brings the counter to zero ends the scan.
  xpt_free_ccb(work_ccb);
  if (--scan_info->counter == 0) scan_end(nullptr, scan_info);
  (void)periph;
}

// --- The probe peripheral ----------------------------------------------------------

namespace {

// The states run in this order, but several can be skipped: the first only applies to a known unit
// 0, the full inquiry to units with longer data, the mode page to units with tagged queuing, and
// the last to new or changed devices.
enum probe_action {
  PROBE_TUR,
  PROBE_INQUIRY,
  PROBE_FULL_INQUIRY,
  PROBE_MODE_SENSE,
  PROBE_SERIAL_NUM,
  PROBE_TUR_FOR_NEGOTIATION,
};

// PROBE_INQUIRY_CKSUM says that softc->digest holds an identity to compare with. PROBE_NO_ANNOUNCE
// holds back the lost and found events that follow the identity check.
enum : uint32_t { PROBE_INQUIRY_CKSUM = 0x01, PROBE_SERIAL_CKSUM = 0x02, PROBE_NO_ANNOUNCE = 0x04 };

// One per unit being probed, made by proberegister and freed by probecleanup. Queued requests are
// served one after another, each by its own run through the states.
struct probe_softc {
  ccb_hdr_tailq_sim request_ccbs;  // scan requests (XPT_SCAN_LUN) for this unit
  probe_action action;
  uint32_t flags;
  // Handed to cam_periph_error as room for the failed command while recovery uses the CCB.
  union ccb saved_ccb;
  uint8_t digest[16];
};

periph_init_t probe_periph_init;
void probe_periph_init() {}

void probestart(struct cam_periph *periph, union ccb *start_ccb);
void probedone(struct cam_periph *periph, union ccb *done_ccb);
void probecleanup(struct cam_periph *periph);
void probeschedule(struct cam_periph *periph);

// Reads the user settings and writes the same values back as current settings, so that the
// controller works towards the configured goals. If they cannot be read, nothing is changed; the
// result of the write is not looked at.
void proberequestdefaultnegotiation(struct cam_periph *periph) {
  struct ccb_trans_settings cts;
  xpt_setup_ccb(&cts.ccb_h, periph->path, 1);
  cts.ccb_h.func_code = XPT_GET_TRAN_SETTINGS;
  cts.flags = CCB_TRANS_USER_SETTINGS;
  xpt_action(reinterpret_cast<union ccb *>(&cts));
  if ((cts.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) return;
  cts.ccb_h.func_code = XPT_SET_TRAN_SETTINGS;
  cts.flags &= ~CCB_TRANS_USER_SETTINGS;
  cts.flags |= CCB_TRANS_CURRENT_SETTINGS;
  xpt_action(reinterpret_cast<union ccb *>(&cts));
}

// The identity of a device: its inquiry data and, when it has one, its
// serial number.
void probe_digest(struct cam_ed *device, uint8_t digest[16]) {
  md5_ctx c;
  uint8_t *ctx = c.opaque;
  MD5_Init(ctx);
  MD5_Update(ctx, &device->inq_data, sizeof device->inq_data);
  // A device without a serial number is identified by its inquiry data alone, so gaining or losing
  // the number changes the digest as well.
  if (device->serial_num != nullptr) MD5_Update(ctx, device->serial_num, device->serial_num_len);
  MD5_Final(digest, ctx);
}

// Constructor run by cam_periph_alloc, with the scan request as arg. The request must be queued
// and periph->softc set before probeschedule, which reads the first request for its unit, flags
// and priority.
cam_status proberegister(struct cam_periph *periph, void *arg) {
  union ccb *request_ccb = static_cast<union ccb *>(arg);
  if (periph == nullptr) {
    printf("proberegister: periph was NULL!!\n");
    return CAM_REQ_CMP_ERR;
  }
  if (request_ccb == nullptr) {
    printf("proberegister: no probe CCB, can't register device\n");
    return CAM_REQ_CMP_ERR;
  }
  auto *softc = static_cast<probe_softc *>(malloc(sizeof(probe_softc), M_TEMP, M_NOWAIT | M_ZERO));
  if (softc == nullptr) {
    printf("proberegister: Unable to probe new device. Unable to allocate softc\n");
    return CAM_REQ_CMP_ERR;
  }
  softc->request_ccbs.init();
  softc->request_ccbs.insert_tail(&request_ccb->ccb_h);
  softc->flags = 0;
  periph->softc = softc;
  (void)cam_periph_acquire(periph);
  // Units are left alone for a while after their bus was reset.
  cam_periph_freeze_after_event(periph, &periph->path->bus->last_reset, static_cast<uint32_t>(scsi_delay));
  probeschedule(periph);
  return CAM_REQ_CMP;
}

// Starts one run for the request at the head of the queue. A configured unit 0 begins with TEST
// UNIT READY; any other unit goes straight to the inquiry.
void probeschedule(struct cam_periph *periph) {
  auto *softc = static_cast<probe_softc *>(periph->softc);
  union ccb *ccb = reinterpret_cast<union ccb *>(softc->request_ccbs.first());
  struct ccb_pathinq cpi;
  xpt_setup_ccb(&cpi.ccb_h, periph->path, 1);
  cpi.ccb_h.func_code = XPT_PATH_INQ;
  xpt_action(reinterpret_cast<union ccb *>(&cpi));
  if ((periph->path->device->flags & CAM_DEV_UNCONFIGURED) == 0 && ccb->ccb_h.target_lun == 0) {
    softc->action = PROBE_TUR;
  } else {
    if ((cpi.hba_inquiry & (PI_WIDE_32 | PI_WIDE_16 | PI_SDTR_ABLE)) != 0 && (cpi.hba_misc & PIM_NOBUSRESET) != 0)
      proberequestdefaultnegotiation(periph);
    softc->action = PROBE_INQUIRY;
  }
  // Set or cleared for every request, because the softc lives on when more requests are queued and
  // would otherwise carry over the last one's choice.
  if ((ccb->crcn.flags & CAM_EXPECT_INQ_CHANGE) != 0)
    softc->flags |= PROBE_NO_ANNOUNCE;
  else
    softc->flags &= ~PROBE_NO_ANNOUNCE;
  xpt_schedule(periph, ccb->ccb_h.pinfo.priority);
}

// Sends the command that belongs to softc->action. Control returns through probedone, normally as
// the CCB's callback; when there is no serial number to ask for, it is called directly.
void probestart(struct cam_periph *periph, union ccb *start_ccb) {
  auto *softc = static_cast<probe_softc *>(periph->softc);
  struct ccb_scsiio *csio = &start_ccb->csio;
  struct cam_ed *device = periph->path->device;
  switch (softc->action) {
    case PROBE_TUR:
    case PROBE_TUR_FOR_NEGOTIATION:
      scsi_test_unit_ready(csio, 4, probedone, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 60000);
      break;
    case PROBE_INQUIRY:
    case PROBE_FULL_INQUIRY: {
      auto *inq_buf = reinterpret_cast<uint8_t *>(&device->inq_data);
      // The answer lands straight in the device record, so the digest is taken before the command
      // goes out. Without a digest, probedone counts the device as changed.
      if ((device->flags & CAM_DEV_UNCONFIGURED) == 0) {
        softc->flags |= PROBE_INQUIRY_CKSUM;
        if (device->serial_num != nullptr) softc->flags |= PROBE_SERIAL_CKSUM;
        probe_digest(device, softc->digest);
      }
      uint32_t inquiry_len = softc->action == PROBE_INQUIRY ? SHORT_INQUIRY_LENGTH
                                                             : device->inq_data.additional_length + 5u;
      // Rounds an odd length up to an even one: an additional_length of 32 makes 37, which is sent
      // as 38.
      inquiry_len = (inquiry_len + 1) & ~1u;
      scsi_inquiry(csio, 4, probedone, MSG_SIMPLE_Q_TAG, inq_buf, inquiry_len, 0, 0, 18, 60000);
      break;
    }
    case PROBE_MODE_SENSE: {
      constexpr uint32_t mode_buf_len = 20;
      auto *mode_buf = static_cast<uint8_t *>(malloc(mode_buf_len, M_TEMP, M_NOWAIT));
      if (mode_buf != nullptr) {
        scsi_mode_sense(csio, 4, probedone, MSG_SIMPLE_Q_TAG, 0, SMS_PAGE_CTRL_CURRENT, SMS_CONTROL_MODE_PAGE,
                        mode_buf, mode_buf_len, SSD_FULL_SIZE, 60000);
        break;
      }
      printf("Unable to mode sense control page - malloc failure\n");
      // probedone goes by softc->action, so the action has to move on together with the
      // fall-through.
      softc->action = PROBE_SERIAL_NUM;
    }
      [[fallthrough]];
    case PROBE_SERIAL_NUM: {
      // For a known device the old number has already gone into softc->digest, so it can be
      // dropped before the new one is read.
      if (device->serial_num != nullptr) {
        free(device->serial_num, M_CAMXPT);
        device->serial_num = nullptr;
        device->serial_num_len = 0;
      }
      uint8_t *serial_buf = nullptr;
      if ((device->quirk->quirks & CAM_QUIRK_NOSERIAL) == 0)
        serial_buf = static_cast<uint8_t *>(malloc(255, M_TEMP, M_NOWAIT | M_ZERO));
      if (serial_buf != nullptr) {
        scsi_inquiry(csio, 4, probedone, MSG_SIMPLE_Q_TAG, serial_buf, 255, 1, SVPD_UNIT_SERIAL_NUMBER, 18, 60000);
        break;
      }
      // Nothing to ask: the state completes at once without data.
      start_ccb->csio.data_ptr = nullptr;
      // The null data_ptr makes probedone skip both the copying and the error recovery, so this
      // failed status starts no retry.
      start_ccb->ccb_h.func_code = XPT_SCSI_IO;
      start_ccb->ccb_h.status = CAM_REQ_CMP_ERR;
      probedone(periph, start_ccb);
      return;
    }
  }
  xpt_action(start_ccb);
}

// After a true result the caller must return without touching the CCB or its data buffer, since
// the repeated command still uses them. The -1 is the kernel's ERESTART.
bool probe_error(union ccb *ccb, uint32_t sense_flags, probe_softc *softc) {
  // True when a retry is under way and this completion is not the last.
  return cam_periph_error(ccb, 0, sense_flags, &softc->saved_ccb) == -1;
}

// A failed command can leave the device queue frozen, and the next command of the probe would then
// not go out.
void probe_release_if_frozen(union ccb *done_ccb) {
  if ((done_ccb->ccb_h.status & CAM_DEV_QFRZN) != 0)
    (void)cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
}

// Each state ends in one of three ways: it returns because a retry is pending, it sets the next
// action, releases the CCB and schedules again, or it breaks out to the common end, which
// completes the request.
void probedone(struct cam_periph *periph, union ccb *done_ccb) {
  auto *softc = static_cast<probe_softc *>(periph->softc);
  struct cam_path *path = done_ccb->ccb_h.path;
  struct cam_ed *device = path->device;
  // Read now because the CCB is released before the next state is scheduled.
  uint32_t priority = done_ccb->ccb_h.pinfo.priority;
  switch (softc->action) {
    case PROBE_TUR:
      if ((done_ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
        if (probe_error(done_ccb, SF_NO_PRINT, softc)) return;
        probe_release_if_frozen(done_ccb);
      }
      softc->action = PROBE_INQUIRY;
      xpt_release_ccb(done_ccb);
      xpt_schedule(periph, priority);
      return;
    case PROBE_INQUIRY:
    case PROBE_FULL_INQUIRY:
      if ((done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
        struct scsi_inquiry_data *inq_buf = &device->inq_data;
        device->flags |= CAM_DEV_INQUIRY_DATA_VALID;
        if (SID_QUAL(inq_buf) == SID_QUAL_LU_CONNECTED) {
          // additional_length counts the bytes after the fifth, so 91 means 96 in all. If the
          // short inquiry fetched fewer, a second one asks for the whole.
          uint32_t len = inq_buf->additional_length + 5u;
          if (softc->action == PROBE_INQUIRY && len > SHORT_INQUIRY_LENGTH) {
            softc->action = PROBE_FULL_INQUIRY;
            xpt_release_ccb(done_ccb);
            xpt_schedule(periph, priority);
            return;
          }
          // The quirks have to be known before the serial-number state, which looks at
          // CAM_QUIRK_NOSERIAL. The mode page is read only for its queue flags, so a unit without
          // tagged queuing skips it.
          xpt_find_quirk(device);
          softc->action = xpt_inquiry_tagged(inq_buf) ? PROBE_MODE_SENSE : PROBE_SERIAL_NUM;
          device->flags &= ~CAM_DEV_UNCONFIGURED;
          xpt_release_ccb(done_ccb);
          xpt_schedule(periph, priority);
          return;
        }
      } else {
        // The scan asks for unit numbers that may not exist, so an illegal-request answer is kept
        // quiet above unit 0.
        uint32_t flags = SF_RETRY_UA | (done_ccb->ccb_h.target_lun != 0 ? SF_QUIET_IR : 0);
        if (probe_error(done_ccb, flags, softc)) return;
        probe_release_if_frozen(done_ccb);
      }
      // Not a connected unit, or it failed: a device that was there is
      // gone.
      if ((device->flags & CAM_DEV_UNCONFIGURED) == 0) xpt_async(AC_LOST_DEVICE, path, nullptr);
      break;
    case PROBE_MODE_SENSE: {
      struct ccb_scsiio *csio = &done_ccb->csio;
      uint8_t *mode_hdr = csio->data_ptr;
      if ((done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
        // Byte 3 of the control page, after the header and block descriptors.
        device->queue_flags = mode_hdr[4 + mode_hdr[3] + 3];
      } else if (probe_error(done_ccb, 0, softc)) {
        return;
      } else {
        probe_release_if_frozen(done_ccb);
      }
      xpt_release_ccb(done_ccb);
      free(mode_hdr, M_TEMP);
      softc->action = PROBE_SERIAL_NUM;
      xpt_schedule(periph, priority);
      return;
    }
    case PROBE_SERIAL_NUM: {
      struct ccb_scsiio *csio = &done_ccb->csio;
      uint8_t *serial_buf = csio->data_ptr;
      if (device->serial_num != nullptr) {
        free(device->serial_num, M_CAMXPT);
        device->serial_num = nullptr;
        device->serial_num_len = 0;
      }
      if (serial_buf != nullptr && (done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP &&
          serial_buf[3] != 0) {
        int have = serial_buf[3];
        device->serial_num = static_cast<uint8_t *>(malloc(static_cast<size_t>(have) + 1, M_CAMXPT, M_NOWAIT));
        if (device->serial_num != nullptr) {
          memcpy(device->serial_num, serial_buf + 4, static_cast<size_t>(have));
          device->serial_num[have] = '\0';
          device->serial_num_len = static_cast<uint8_t>(have);
        }
      } else if (serial_buf != nullptr && (done_ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
        if (probe_error(done_ccb, SF_NO_PRINT, softc)) return;
        probe_release_if_frozen(done_ccb);
      }
      free(serial_buf, M_TEMP);
      // Without an earlier digest the device counts as changed and goes on to negotiation and
      // announcement.
      bool changed = true;
      if ((softc->flags & PROBE_INQUIRY_CKSUM) != 0) {
        uint8_t digest[16];
        probe_digest(device, digest);
        changed = memcmp(digest, softc->digest, sizeof digest) != 0;
        // A different device at a known address is reported as lost here and as found in the last
        // state.
        if (changed && (softc->flags & PROBE_NO_ANNOUNCE) == 0) xpt_async(AC_LOST_DEVICE, path, nullptr);
      }
      // The same device as before needs neither new transfer settings nor an announcement.
      if (!changed) break;
      proberequestdefaultnegotiation(periph);
      softc->action = PROBE_TUR_FOR_NEGOTIATION;
      xpt_release_ccb(done_ccb);
      xpt_schedule(periph, priority);
      return;
    }
    case PROBE_TUR_FOR_NEGOTIATION:
      // The status of this command is not examined. It follows the request for new transfer
      // settings, and only a frozen queue has to be dealt with.
      probe_release_if_frozen(done_ccb);
      device->flags &= ~CAM_DEV_UNCONFIGURED;
      if ((softc->flags & PROBE_NO_ANNOUNCE) == 0) {
        union ccb cgd;
        xpt_setup_ccb(&cgd.ccb_h, path, 1);
        cgd.ccb_h.func_code = XPT_GDEV_TYPE;
        xpt_action(&cgd);
        xpt_async(AC_FOUND_DEVICE, path, &cgd);
      }
      break;
  }
  // The probe of this request is done.
  xpt_release_ccb(done_ccb);
  // The finished request is the head, because probeschedule works from the first entry and
  // xpt_scan_lun appends at the tail. It is unlinked before xpt_done, which gives the CCB back to
  // its owner.
  union ccb *request = reinterpret_cast<union ccb *>(softc->request_ccbs.first());
  softc->request_ccbs.remove(&request->ccb_h);
  request->ccb_h.status = CAM_REQ_CMP;
  xpt_done(request);
  // With no request left, the reference taken in proberegister is dropped; otherwise the same
  // instance starts over for the next one.
  if (softc->request_ccbs.empty()) {
    cam_periph_invalidate(periph);
    cam_periph_release(periph);
  } else {
    probeschedule(periph);
  }
}

void probecleanup(struct cam_periph *periph) { free(periph->softc, M_TEMP); }

// Completion of the requests that xpt_scan_lun makes for itself. The CCB goes last because the
// path is reached through it.
void xptscandone(struct cam_periph *, union ccb *done_ccb) {
  xpt_release_path(done_ccb->ccb_h.path);
  free(done_ccb->ccb_h.path, M_CAMXPT);
  free(done_ccb, M_TEMP);
}

}  // namespace

struct periph_driver probe_driver = {probe_periph_init, "probe", {}, 0};
PERIPHDRIVER_DECLARE(probe, probe_driver);

// A null request_ccb means nobody waits for the result; a private CCB is then made, and flags is
// used only for that one. A request supplied by the caller is completed on the error paths too.
void xpt_scan_lun(struct cam_periph *, struct cam_path *path, uint32_t flags, union ccb *request_ccb) {
  struct ccb_pathinq cpi;
  xpt_setup_ccb(&cpi.ccb_h, path, 1);
  cpi.ccb_h.func_code = XPT_PATH_INQ;
  xpt_action(reinterpret_cast<union ccb *>(&cpi));
  if (cpi.ccb_h.status != CAM_REQ_CMP) {
    if (request_ccb != nullptr) {
      request_ccb->ccb_h.status = cpi.ccb_h.status;
      xpt_done(request_ccb);
    }
    return;
  }
  if ((cpi.hba_misc & PIM_NOINITIATOR) != 0) {
    if (request_ccb != nullptr) {
      request_ccb->ccb_h.status = CAM_REQ_CMP;
      xpt_done(request_ccb);
    }
    return;
  }
  if (request_ccb == nullptr) {
    request_ccb = static_cast<union ccb *>(malloc(sizeof(union ccb), M_TEMP, M_NOWAIT | M_ZERO));
    if (request_ccb == nullptr) {
      xpt_print_path(path);
      printf("xpt_scan_lun: can't allocate CCB, can't continue\n");
      return;
    }
    // The private request can outlive this call, so it gets a path of its own, compiled from the
    // ids of the caller's path.
    auto *new_path = static_cast<struct cam_path *>(malloc(sizeof(struct cam_path), M_CAMXPT, M_NOWAIT));
    if (new_path == nullptr) {
      xpt_print_path(path);
      printf("xpt_scan_lun: can't allocate path, can't continue\n");
      free(request_ccb, M_TEMP);
      return;
    }
    if (xpt_compile_path(new_path, xpt_periph, path->bus->path_id, path->target->target_id,
                         path->device->lun_id) != CAM_REQ_CMP) {
      xpt_print_path(path);
      printf("xpt_scan_lun: can't compile path, can't continue\n");
      free(request_ccb, M_TEMP);
      free(new_path, M_CAMXPT);
      return;
    }
    xpt_setup_ccb(&request_ccb->ccb_h, new_path, 1);
    request_ccb->ccb_h.cbfcnp = xptscandone;
    request_ccb->ccb_h.func_code = XPT_SCAN_LUN;
    request_ccb->crcn.flags = flags;
  }
  struct cam_periph *old_periph = cam_periph_find(path, "probe");
  // One probe serves a path at a time: a further request joins its queue, and probedone gets to it
  // after the current one.
  if (old_periph != nullptr) {
    auto *softc = static_cast<probe_softc *>(old_periph->softc);
    softc->request_ccbs.insert_tail(&request_ccb->ccb_h);
    return;
  }
  cam_status status = cam_periph_alloc(proberegister, nullptr, probecleanup, probestart, "probe", CAM_PERIPH_BIO,
                                       request_ccb->ccb_h.path, nullptr, 0, request_ccb);
  if (status != CAM_REQ_CMP) {
    xpt_print_path(path);
    printf("xpt_scan_lun: cam_alloc_periph returned an error, can't continue probe\n");
    // No probe will complete the request now, so it is done here. For a private request this leads
    // to xptscandone, which frees it.
    request_ccb->ccb_h.status = status;
    xpt_done(request_ccb);
  }
}
