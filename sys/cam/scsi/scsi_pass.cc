// The pass-through peripheral "pass": one character device per device the
// scans announce, through which privileged programs send whole control
// blocks, typically SCSI commands with data, to that one device.

#include "cam/cam_ccb_user.h"
#include "cam/cam_periph.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

constexpr uint32_t PASS_FLAG_OPEN = 0x1;
constexpr uint32_t PASS_FLAG_INVALID = 0x4;
constexpr uint32_t PASS_CCB_WAITING = 1;
constexpr uint32_t kDevstatTypeIfScsi = 0x010;
constexpr uint32_t kDevstatTypePass = 0x080;
constexpr uint32_t kDevstatPriorityPass = 48;
constexpr int kGidOperator = 5;
constexpr int kLockPriority = 76;

struct pass_softc {
  int state;
  uint32_t flags;
  uint8_t pd_type;
  union ccb saved_ccb;
  struct devstat *device_stats;
  struct cdev *dev;
};

periph_init_t passinit;
periph_ctor_t passregister;
periph_oninv_t passoninvalidate;
periph_dtor_t passcleanup;
periph_start_t passstart;
void passasync(void *callback_arg, uint32_t code, struct cam_path *path, void *arg);
void passdone(struct cam_periph *periph, union ccb *done_ccb);

int passopen(struct cdev *dev, int flags, int, struct thread *td);
int passclose(struct cdev *dev, int, int, struct thread *);
int passioctl(struct cdev *dev, u_long cmd, caddr_t addr, int, struct thread *td);

struct cdevsw pass_cdevsw = [] {
  struct cdevsw c = {};
  c.d_version = D_VERSION;
  c.d_flags = D_NEEDGIANT;
  c.d_name = "pass";
  c.d_open = passopen;
  c.d_close = passclose;
  c.d_ioctl = passioctl;
  return c;
}();


void passinit(void) {
  cam_status status = xpt_register_async(AC_FOUND_DEVICE, passasync, nullptr, nullptr);
  if (status != CAM_REQ_CMP) printf("pass: Failed to attach master async callback due to status 0x%x!\n", status);
}

void passoninvalidate(struct cam_periph *periph) {
  auto *softc = static_cast<pass_softc *>(periph->softc);
  (void)xpt_register_async(0, passasync, periph, periph->path);
  softc->flags |= PASS_FLAG_INVALID;
  if (bootverbose) {
    xpt_print_path(periph->path);
    printf("lost device\n");
  }
}

void passcleanup(struct cam_periph *periph) {
  auto *softc = static_cast<pass_softc *>(periph->softc);
  devstat_remove_entry(softc->device_stats);
  destroy_dev(softc->dev);
  if (bootverbose) {
    xpt_print_path(periph->path);
    printf("removing device entry\n");
  }
  free(softc, M_DEVBUF);
}

void passasync(void *callback_arg, uint32_t code, struct cam_path *path, void *arg) {
  auto *periph = static_cast<struct cam_periph *>(callback_arg);
  if (code == AC_FOUND_DEVICE) {
    auto *cgd = static_cast<struct ccb_getdev *>(arg);
    if (cgd == nullptr) return;
    cam_status status = cam_periph_alloc(passregister, passoninvalidate, passcleanup, passstart, "pass",
                                         CAM_PERIPH_BIO, cgd->ccb_h.path, passasync, AC_FOUND_DEVICE, cgd);
    if (status != CAM_REQ_CMP && status != CAM_REQ_INPROG) {
      const char *text = cam_status_text(status);
      printf("passasync: Unable to attach new device due to status %#x: %s\n", status,
             text != nullptr ? text : "Unknown");
    }
    return;
  }
  if (periph != nullptr) cam_periph_async(periph, code, path, arg);
}

cam_status passregister(struct cam_periph *periph, void *arg) {
  auto *cgd = static_cast<struct ccb_getdev *>(arg);
  if (periph == nullptr) {
    printf("passregister: periph was NULL!!\n");
    return CAM_REQ_CMP_ERR;
  }
  if (cgd == nullptr) {
    printf("passregister: no getdev CCB, can't register device\n");
    return CAM_REQ_CMP_ERR;
  }
  auto *softc = static_cast<pass_softc *>(malloc(sizeof(pass_softc), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (softc == nullptr) {
    printf("passregister: Unable to probe new device. Unable to allocate softc\n");
    return CAM_REQ_CMP_ERR;
  }
  const auto *inq = reinterpret_cast<const struct scsi_inquiry_data *>(cgd->inq_data);
  softc->state = 0;
  softc->pd_type = SID_TYPE(inq);
  periph->softc = softc;
  uint32_t no_tags = (inq->flags & SID_CmdQue) != 0 ? 0 : DEVSTAT_NO_ORDERED_TAGS;
  softc->device_stats = devstat_new_entry("pass", static_cast<int>(periph->unit_number), 0,
                                          DEVSTAT_NO_BLOCKSIZE | no_tags,
                                          softc->pd_type | kDevstatTypeIfScsi | kDevstatTypePass, kDevstatPriorityPass);
  softc->dev = make_dev(&pass_cdevsw, unit2minor(static_cast<int>(periph->unit_number)), UID_ROOT, kGidOperator,
                        0600, "%s%d", periph->periph_name, periph->unit_number);
  softc->dev->si_drv1 = periph;
  (void)xpt_register_async(AC_LOST_DEVICE, passasync, periph, periph->path);
  if (bootverbose) xpt_announce_periph(periph, nullptr);
  return CAM_REQ_CMP;
}

int passopen(struct cdev *dev, int flags, int, struct thread *td) {
  auto *periph = static_cast<struct cam_periph *>(dev->si_drv1);
  if (periph == nullptr) return ENXIO;
  auto *softc = static_cast<pass_softc *>(periph->softc);
  if ((softc->flags & PASS_FLAG_INVALID) != 0) return ENXIO;
  int error = securelevel_gt(td->td_ucred, 1);
  if (error != 0) return error;
  if ((flags & (FREAD | FWRITE)) != (FREAD | FWRITE)) return EPERM;
  if ((flags & O_NONBLOCK) != 0) {
    xpt_print_path(periph->path);
    printf("can't do nonblocking access\n");
    return EINVAL;
  }
  if ((error = cam_periph_lock(periph, kLockPriority | PCATCH)) != 0) return error;
  if ((softc->flags & PASS_FLAG_OPEN) == 0) {
    if (cam_periph_acquire(periph) != CAM_REQ_CMP) {
      cam_periph_unlock(periph);
      return ENXIO;
    }
    softc->flags |= PASS_FLAG_OPEN;
  }
  cam_periph_unlock(periph);
  return 0;
}

int passclose(struct cdev *dev, int, int, struct thread *) {
  auto *periph = static_cast<struct cam_periph *>(dev->si_drv1);
  if (periph == nullptr) return ENXIO;
  auto *softc = static_cast<pass_softc *>(periph->softc);
  int error = cam_periph_lock(periph, kLockPriority);
  if (error != 0) return error;
  softc->flags &= ~PASS_FLAG_OPEN;
  cam_periph_unlock(periph);
  cam_periph_release(periph);
  return 0;
}

void passstart(struct cam_periph *periph, union ccb *start_ccb) {
  auto *softc = static_cast<pass_softc *>(periph->softc);
  if (softc->state == 0 && periph->immediate_priority <= start_ccb->ccb_h.pinfo.priority) {
    start_ccb->ccb_h.periph_priv[0].field = PASS_CCB_WAITING;
    periph->ccb_list.insert_head(&start_ccb->ccb_h);
    periph->immediate_priority = CAM_PRIORITY_NONE;
    wakeup(&periph->ccb_list);
    return;
  }
  xpt_release_ccb(start_ccb);
}

void passdone(struct cam_periph *periph, union ccb *done_ccb) {
  if (done_ccb->ccb_h.periph_priv[0].field == PASS_CCB_WAITING) {
    wakeup(&done_ccb->ccb_h.cbfcnp);
    return;
  }
  xpt_release_ccb(done_ccb);
}

int passerror(union ccb *ccb, uint32_t camflags, uint32_t sense_flags) {
  struct cam_periph *periph = xpt_path_periph(ccb->ccb_h.path);
  auto *softc = static_cast<pass_softc *>(periph->softc);
  return cam_periph_error(ccb, camflags, sense_flags, &softc->saved_ccb);
}

int passsendccb(struct cam_periph *periph, union ccb *ccb, struct ccb_user *u) {
  auto *softc = static_cast<pass_softc *>(periph->softc);
  int error = cam_ccb_from_user(u, ccb);
  if (error != 0) return error;
  ccb->ccb_h.cbfcnp = passdone;
  ccb->ccb_h.periph_priv[0].field = PASS_CCB_WAITING;
  struct cam_periph_map_info mapinfo = {};
  bool map = (ccb->ccb_h.func_code == XPT_SCSI_IO && (ccb->ccb_h.flags & CAM_DIR_MASK) != CAM_DIR_NONE) ||
             ccb->ccb_h.func_code == XPT_DEV_MATCH;
  if (map && (error = cam_periph_mapmem(ccb, &mapinfo)) != 0) return error;
  bool recover = (u->ccb_h.flags & CAM_PASS_ERR_RECOVER) != 0;
  error = cam_periph_runccb(ccb, recover ? passerror : nullptr, CAM_RETRY_SELTO, SF_RETRY_UA,
                            softc->device_stats);
  if (map) cam_periph_unmapmem(ccb, &mapinfo);
  cam_ccb_to_user(ccb, u);
  return error;
}

int passioctl(struct cdev *dev, u_long cmd, caddr_t addr, int, struct thread *) {
  auto *periph = static_cast<struct cam_periph *>(dev->si_drv1);
  if (periph == nullptr) return ENXIO;
  auto *u = reinterpret_cast<struct ccb_user *>(addr);
  switch (cmd) {
    case CAMIOCOMMAND: {
      if ((u->ccb_h.func_code & XPT_FC_XPT_ONLY) != 0) {
        xpt_print_path(periph->path);
        printf("CCB function code %#x is restricted to the XPT device\n", u->ccb_h.func_code);
        return ENODEV;
      }
      union ccb *ccb;
      bool allocated = (u->ccb_h.func_code & XPT_FC_QUEUED) == 0 || (u->ccb_h.func_code & XPT_FC_USER_CCB) != 0;
      if (allocated) {
        ccb = xpt_alloc_ccb();
        xpt_setup_ccb(&ccb->ccb_h, periph->path, u->ccb_h.priority);
      } else {
        ccb = cam_periph_getccb(periph, u->ccb_h.priority);
      }
      if (ccb == nullptr) {
        xpt_print_path(periph->path);
        printf("unable to allocate CCB\n");
        return ENOMEM;
      }
      int error = passsendccb(periph, ccb, u);
      if (allocated)
        xpt_free_ccb(ccb);
      else
        xpt_release_ccb(ccb);
      return error;
    }
    case CAMGETPASSTHRU: {
      union ccb ccb;
      int error = cam_periph_ioctl(periph, cmd, &ccb);
      memcpy(u->body.cgdl.periph_name, ccb.cgdl.periph_name, DEV_IDLEN);
      u->body.cgdl.unit_number = ccb.cgdl.unit_number;
      u->body.cgdl.generation = ccb.cgdl.generation;
      u->body.cgdl.index = ccb.cgdl.index;
      u->body.cgdl.status = ccb.cgdl.status;
      u->ccb_h.status = ccb.ccb_h.status;
      u->ccb_h.path_id = ccb.ccb_h.path_id;
      u->ccb_h.target_id = ccb.ccb_h.target_id;
      u->ccb_h.target_lun = ccb.ccb_h.target_lun;
      return error;
    }
    default:
      return ENOTTY;
  }
}

}  // namespace

struct periph_driver pass_driver = {passinit, "pass", {}, 0};
struct cdevsw *pass_switch(void) { return &pass_cdevsw; }
struct cdev *pass_dev(struct cam_periph *periph) { return static_cast<pass_softc *>(periph->softc)->dev; }
PERIPHDRIVER_DECLARE(pass, pass_driver);
