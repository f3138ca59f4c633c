// The transport device "xpt0": control blocks from user space for the
// functions that need no peripheral (path inquiry, scans, bus reset,
// device-table matches), and the look-up of a peripheral's pass-through
// device.

#include "cam/cam_ccb_user.h"
#include "cam/cam_periph.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/tty.h"
#include "sys/systm.h"

#define GID_OPERATOR 5

namespace {

struct xpt_softc {
  uint32_t flags;  // 0x1 open
  uint32_t generation;
} xsoftc;

// Returns an errno for the call itself, while the outcome of the CAM request travels in the status
// of u. Zero therefore means the request was run or answered, not that it succeeded: a debug
// request returns 0 with "not available" as its status.
int xpt_command(struct ccb_user *u) {
  switch (u->ccb_h.func_code) {
    case XPT_SCAN_BUS:
    case XPT_RESET_BUS:
      // A bus scan or reset addresses no single device, so both the target and the unit must be
      // wildcards; target 3 with a wildcard unit gets EINVAL.
      if (u->ccb_h.target_id != CAM_TARGET_WILDCARD || u->ccb_h.target_lun != CAM_LUN_WILDCARD) return EINVAL;
      [[fallthrough]];
    case XPT_PATH_INQ:
    case XPT_ENG_INQ:
    case XPT_SCAN_LUN: {
      union ccb *ccb = xpt_alloc_ccb();
      struct cam_path *path;
      if (xpt_create_path(&path, xpt_periph, u->ccb_h.path_id, u->ccb_h.target_id, u->ccb_h.target_lun) !=
          CAM_REQ_CMP) {
        // No path was made, so only the control block is given back; the normal exit below frees
        // both.
        xpt_free_ccb(ccb);
        return EINVAL;
      }
      xpt_setup_ccb(&ccb->ccb_h, path, u->ccb_h.priority);
      int error = cam_ccb_from_user(u, ccb);
      if (error == 0) {
        ccb->ccb_h.cbfcnp = cam_periph_done_wakeup;
        (void)cam_periph_runccb(ccb, nullptr, 0, 0, nullptr);
        cam_ccb_to_user(ccb, u);
      }
      xpt_free_path(path);
      xpt_free_ccb(ccb);
      return error;
    }
    case XPT_DEBUG:
      u->ccb_h.status = CAM_FUNC_NOTAVAIL;
      return 0;
    case XPT_DEV_MATCH: {
      // Physical buffer addresses are refused before anything is allocated, since
      // cam_periph_mapmem below has to map the caller's own buffers.
      if ((u->ccb_h.flags & CAM_DATA_PHYS) != 0) return EINVAL;
      union ccb *ccb = xpt_alloc_ccb();
      xpt_setup_ccb(&ccb->ccb_h, xpt_periph->path, u->ccb_h.priority);
      int error = cam_ccb_from_user(u, ccb);
      struct cam_periph_map_info mapinfo = {};
      if (error == 0) error = cam_periph_mapmem(ccb, &mapinfo);
      if (error == 0) {
        // The results are read back as soon as xpt_action returns, with no callback or sleep, so
        // the match has to finish inside that call.
        xpt_action(ccb);
        cam_periph_unmapmem(ccb, &mapinfo);
        cam_ccb_to_user(ccb, u);
      }
      xpt_free_ccb(ccb);
      return error;
    }
    default:
      return EOPNOTSUPP;
  }
}

// Turns a peripheral's name and unit into the pass-through unit on the same device: it finds the
// peripheral in its driver's list, then searches that device's peripherals for "pass". If a device
// carries da0 and pass2, asking for da0 gives back "pass" and unit 2.
int xpt_getpassthru(struct ccb_user *u) {
  struct ccb_getdevlist_user &l = u->body.cgdl;
  char name[DEV_IDLEN];
  memcpy(name, l.periph_name, DEV_IDLEN);
  // The name comes from the caller and may fill the whole field, so the local copy is terminated
  // before strcmp reads it.
  name[DEV_IDLEN - 1] = '\0';
  if (name[0] == '\0') return EINVAL;
  struct cam_periph *periph = nullptr;
  for (int i = 0; i < nperiph_drivers && periph == nullptr; i++) {
    if (strcmp(periph_drivers[i]->driver_name, name) != 0) continue;
    for (struct cam_periph *p : iterate(periph_drivers[i]->units))
      if (p->unit_number == l.unit_number) periph = p;
  }
  auto fail = [&]() {
    u->ccb_h.status = CAM_REQ_CMP_ERR;
    l.status = CAM_GDEVLIST_ERROR;
    memset(l.periph_name, 0, DEV_IDLEN);
    l.unit_number = 0;
    return ENOENT;
  };
  if (periph == nullptr) return fail();
  struct cam_ed *device = periph->path->device;
  uint32_t index = 0;
  // The index counts every peripheral on the device, so a pass instance that is second in the list
  // reports index 1.
  for (struct cam_periph *p = device->periphs.first(); p != nullptr; p = p->periph_links.sle_next, index++) {
    if (strcmp(p->periph_name, "pass") != 0) continue;
    memset(l.periph_name, 0, DEV_IDLEN);
    strlcpy(l.periph_name, "pass", DEV_IDLEN);
    l.unit_number = p->unit_number;
    l.generation = device->generation;
    l.index = index;
    l.status = p->periph_links.sle_next != nullptr ? CAM_GDEVLIST_MORE_DEVS : CAM_GDEVLIST_LAST_DEVICE;
    u->ccb_h.path_id = periph->path->bus->path_id;
    u->ccb_h.target_id = xpt_path_target_id(periph->path);
    u->ccb_h.target_lun = xpt_path_lun_id(periph->path);
    u->ccb_h.status = CAM_REQ_CMP;
    return 0;
  }
  printf("xptioctl: pass driver is not in the kernel\n");
  printf("xptioctl: put \"device pass0\" in your kernel config file\n");
  return fail();
}

}  // namespace

int xptopen(struct cdev *dev, int flags, int, struct thread *) {
  int unit = minor(dev) & 0xff;
  // Nothing here works without both directions.
  if ((flags & (FREAD | FWRITE)) != (FREAD | FWRITE)) return EPERM;
  if ((flags & O_NONBLOCK) != 0) {
    printf("xpt%d: can't do nonblocking access\n", unit);
    return ENODEV;
  }
  if (unit != 0) {
    printf("xptopen: got invalid xpt unit %d\n", unit);
    return ENXIO;
  }
  xsoftc.flags |= 0x1;
  return 0;
}

int xptclose(struct cdev *dev, int, int, struct thread *) {
  int unit = minor(dev) & 0xff;
  if (unit != 0) {
    printf("xptclose: got invalid xpt unit %d\n", unit);
    return ENXIO;
  }
  xsoftc.flags &= ~0x1u;
  return 0;
}

int xptioctl(struct cdev *dev, u_long cmd, caddr_t addr, int, struct thread *) {
  int unit = minor(dev) & 0xff;
  if (unit != 0) {
    printf("xptioctl: got invalid xpt unit %d\n", unit);
    return ENXIO;
  }
  auto *u = reinterpret_cast<struct ccb_user *>(addr);
  switch (cmd) {
    case CAMIOCOMMAND:
      return xpt_command(u);
    case CAMGETPASSTHRU:
      return xpt_getpassthru(u);
    default:
      return ENOTTY;
  }
}

namespace {
struct cdevsw xpt_cdevsw = [] {
  struct cdevsw c = {};
  c.d_version = D_VERSION;
  // The kernel holds Giant around these entry points; the handlers here take no lock of their own
  // while they walk the peripheral lists.
  c.d_flags = D_NEEDGIANT;
  c.d_name = "xpt";
  c.d_open = xptopen;
  c.d_close = xptclose;
  c.d_ioctl = xptioctl;
  return c;
}();
}  // namespace

void xpt_make_dev(void) {
  static struct cdev *dev;
  // The static pointer makes a repeated call harmless: once the node exists, nothing more is
  // created.
  if (dev == nullptr) dev = make_dev(&xpt_cdevsw, 0, UID_ROOT, GID_OPERATOR, 0600, "xpt%d", 0);
}
