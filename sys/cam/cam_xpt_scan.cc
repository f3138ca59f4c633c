// Bus and logical-unit scans.

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"

void xpt_scan_bus(struct cam_periph *, union ccb *ccb) {
  ccb->ccb_h.status = CAM_FUNC_NOTAVAIL;
  xpt_done(ccb);
}

void xpt_scan_lun(struct cam_periph *, struct cam_path *, uint32_t, union ccb *request_ccb) {
  if (request_ccb == nullptr) return;
  request_ccb->ccb_h.status = CAM_FUNC_NOTAVAIL;
  xpt_done(request_ccb);
}
