// UHCI transfers on the schedule: control requests as SETUP, data and
// status TDs, the active list, completion found in the TDs the controller
// wrote back, the controller interrupt, time-outs and abort.

#include "dev/usb/uhcivar.h"

#include "dev/usb/usb_bus.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

struct uhci_softc_rec *softc_of(struct usbd_xfer_rec *xfer) {
  return reinterpret_cast<struct uhci_softc_rec *>(xfer->pipe->device->bus);
}

uhci_active_list &active(struct uhci_softc_rec *sc) { return uhci_active_list::of(sc->sc_intrhead); }

void start_timeout(struct usbd_xfer_rec *xfer) {
  if (xfer->timeout != 0 && !xfer->pipe->device->bus->use_polling)
    callout_reset(&xfer->timeout_handle, static_cast<int>(xfer->timeout * static_cast<uint32_t>(hz) / 1000),
                  uhci_timeout, xfer);
}

// Waits, polling the controller, until the transfer leaves the in-progress
// state or its time runs out; then whatever the TDs say completes it.
void waitintr(struct uhci_softc_rec *sc, struct usbd_xfer_rec *xfer) {
  xfer->status = USBD_IN_PROGRESS;
  for (uint32_t t = xfer->timeout; t + 1 != 0; t--) {
    usb_delay_ms(&sc->sc_bus, 1);
    if (uhci_read2(sc, UHCI_STS) & UHCI_STS_ALLINTRS) (void)uhci_intr1(sc);
    if (xfer->status != USBD_IN_PROGRESS) return;
  }
  auto *ux = reinterpret_cast<struct uhci_xfer *>(xfer);
  for (struct uhci_active_rec *ii = active(sc).first(); ii != nullptr; ii = uhci_active_list::next(ii))
    if (ii == &ux->iinfo) {
      uhci_idone(ii);
      return;
    }
}

}  // namespace

extern "C" {

void uhci_add_intr_info(struct uhci_softc_rec *sc, struct uhci_active_rec *ii) { active(sc).insert_head(ii); }

void uhci_del_intr_info(struct uhci_softc_rec *sc, struct uhci_active_rec *ii) { active(sc).remove(ii); }

usbd_status uhci_device_request(struct usbd_xfer_rec *xfer) {
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  struct usbd_dev_rec *dev = upipe->pipe.device;
  struct uhci_softc_rec *sc = softc_of(xfer);
  if (sc->sc_dying) return USBD_IOERROR;
  const usb_device_request_t *req = &xfer->request;
  const int addr = dev->address;
  const int endpt = upipe->pipe.endpoint->edesc->bEndpointAddress;
  const bool isread = (req->bmRequestType & UT_READ) != 0;
  const int len = UGETW(req->wLength);
  const uint32_t ls = dev->speed == USB_SPEED_LOW ? UHCI_TD_LS : 0;
  struct uhci_soft_td *setup = upipe->u.ctl.setup, *stat = upipe->u.ctl.stat;
  struct uhci_soft_qh *sqh = upipe->u.ctl.sqh;

  struct uhci_soft_td *data = nullptr, *dataend = nullptr;
  if (len != 0) {
    upipe->nexttoggle = 1;
    usbd_status err = uhci_alloc_std_chain(upipe, sc, len, isread, xfer->flags, &xfer->dmabuf, &data, &dataend);
    if (err != USBD_NORMAL_COMPLETION) return err;
    dataend->link = stat;
    dataend->td.td_link = stat->physaddr | UHCI_PTR_VF;
  }
  upipe->u.ctl.length = static_cast<u_int>(len);
  memcpy(KERNADDR(&upipe->u.ctl.reqdma, 0), req, sizeof(*req));

  setup->link = data != nullptr ? data : stat;
  setup->td.td_link = (data != nullptr ? data->physaddr : stat->physaddr) | UHCI_PTR_VF;
  setup->td.td_status = UHCI_TD_SET_ERRCNT(3) | ls | UHCI_TD_ACTIVE;
  setup->td.td_token = UHCI_TD_SET_MAXLEN(sizeof(*req)) | UHCI_TD_SET_ENDPT(endpt) | UHCI_TD_SET_DEVADDR(addr) |
                       UHCI_TD_PID_SETUP | UHCI_TD_SET_DT(0);
  setup->td.td_buffer = static_cast<uint32_t>(DMAADDR(&upipe->u.ctl.reqdma, 0));

  stat->link = nullptr;
  stat->td.td_link = UHCI_PTR_T;
  stat->td.td_status = UHCI_TD_SET_ERRCNT(3) | ls | UHCI_TD_ACTIVE | UHCI_TD_IOC;
  stat->td.td_token = isread ? UHCI_TD_OUT(0, endpt, addr, 1) : UHCI_TD_IN(0, endpt, addr, 1);
  stat->td.td_buffer = 0;

  auto *ux = reinterpret_cast<struct uhci_xfer *>(xfer);
  struct uhci_active_rec *ii = &ux->iinfo;
  ii->xfer = ux;
  ii->stdstart = setup;
  ii->stdend = stat;
  ii->isdone = 0;
  sqh->elink = setup;
  sqh->qh.qh_elink = setup->physaddr;
  if (dev->speed == USB_SPEED_LOW)
    uhci_add_ls_ctrl(sc, sqh);
  else
    uhci_add_hs_ctrl(sc, sqh);
  uhci_add_intr_info(sc, ii);
  start_timeout(xfer);
  xfer->status = USBD_IN_PROGRESS;
  if (sc->sc_bus.use_polling) waitintr(sc, xfer);
  return USBD_IN_PROGRESS;
}

void uhci_device_ctrl_done(struct usbd_xfer_rec *xfer) {
  struct uhci_softc_rec *sc = softc_of(xfer);
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  auto *ux = reinterpret_cast<struct uhci_xfer *>(xfer);
  struct uhci_active_rec *ii = &ux->iinfo;
  bool listed = false;
  for (struct uhci_active_rec *p = active(sc).first(); p != nullptr; p = uhci_active_list::next(p))
    if (p == ii) listed = true;
  if (!listed) return;
  uhci_del_intr_info(sc, ii);
  if (upipe->pipe.device->speed == USB_SPEED_LOW)
    uhci_remove_ls_ctrl(sc, upipe->u.ctl.sqh);
  else
    uhci_remove_hs_ctrl(sc, upipe->u.ctl.sqh);
  // The data stage lies between the pipe's own SETUP and status TDs.
  if (upipe->u.ctl.length != 0) uhci_free_std_chain(sc, ii->stdstart->link, ii->stdend);
  ii->stdstart->link = ii->stdend;
}

void uhci_check_intr(struct uhci_softc_rec *, struct uhci_active_rec *ii) {
  struct usbd_xfer_rec *xfer = &ii->xfer->xfer;
  if (xfer->status == USBD_CANCELLED || xfer->status == USBD_TIMEOUT) return;
  if (ii->stdstart == nullptr) return;
  struct uhci_soft_td *lstd = ii->stdend;
  bool complete = !(lstd->td.td_status & UHCI_TD_ACTIVE);
  if (!complete) {
    for (struct uhci_soft_td *std = ii->stdstart; std != lstd; std = std->link) {
      uint32_t status = std->td.td_status;
      if (status & UHCI_TD_ACTIVE) return;
      if (status & UHCI_TD_STALLED) break;
      if ((status & UHCI_TD_SPD) && UHCI_TD_ACTLEN(status) < UHCI_TD_GET_MAXLEN(std->td.td_token)) break;
    }
  }
  callout_stop(&xfer->timeout_handle);
  usb_rem_task(xfer->pipe->device, &xfer->abort_task);
  uhci_idone(ii);
}

void uhci_idone(struct uhci_active_rec *ii) {
  struct usbd_xfer_rec *xfer = &ii->xfer->xfer;
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  if (ii->isdone) return;  // completed once already
  ii->isdone = 1;
  uint32_t actlen = 0;
  uint32_t status = 0;
  struct uhci_soft_td *std;
  for (std = ii->stdstart; std != nullptr; std = std->link) {
    uint32_t nstatus = std->td.td_status;
    if (nstatus & UHCI_TD_ACTIVE) break;
    status = nstatus;
    if (UHCI_TD_GET_PID(std->td.td_token) != UHCI_TD_PID_SETUP)
      actlen += UHCI_TD_ACTLEN(status);
    else if (status & (UHCI_TD_STALLED | UHCI_TD_NAK))
      status &= ~UHCI_TD_CRCTO;  // a refused SETUP is no time-out
  }
  if (std != nullptr) upipe->nexttoggle = static_cast<int>(UHCI_TD_GET_DT(std->td.td_token));
  status &= UHCI_TD_ERROR;
  xfer->actlen = actlen;
  if (status == 0)
    xfer->status = USBD_NORMAL_COMPLETION;
  else if (status == UHCI_TD_STALLED)
    xfer->status = USBD_STALLED;
  else
    xfer->status = USBD_IOERROR;
  usb_transfer_complete(xfer);
}

void uhci_softintr(void *v) {
  auto *sc = static_cast<struct uhci_softc_rec *>(v);
  sc->sc_bus.intr_context++;
  // A completion may free the record it stands in: take the next first.
  active(sc).foreach_safe([sc](struct uhci_active_rec *ii) { uhci_check_intr(sc, ii); });
  sc->sc_bus.intr_context--;
}

int uhci_intr1(struct uhci_softc_rec *sc) {
  const char *name = device_get_nameunit(sc->sc_dev);
  if (sc->sc_bus.bdev == nullptr) {
    uhci_write2(sc, UHCI_STS, 0xffff);
    (void)uhci_run(sc, 0);
    uhci_write2(sc, UHCI_INTR, 0);
    return 0;
  }
  const uint16_t status = uhci_read2(sc, UHCI_STS) & UHCI_STS_ALLINTRS;
  if (status == 0) return 0;
  if (sc->sc_suspend) {
    printf("%s: interrupt while not operating ignored\n", name);
    uhci_write2(sc, UHCI_STS, status);
    return 0;
  }
  uint16_t ack = status & (UHCI_STS_USBINT | UHCI_STS_USBEI | UHCI_STS_RD);
  if (status & UHCI_STS_HSE) {
    ack |= UHCI_STS_HSE;
    printf("%s: host system error\n", name);
  }
  if (status & UHCI_STS_HCPE) {
    ack |= UHCI_STS_HCPE;
    printf("%s: host controller process error\n", name);
  }
  if ((status & UHCI_STS_HCH) && !sc->sc_dying) {
    printf("%s: host controller halted\n", name);
    sc->sc_dying = 1;
  }
  if (ack == 0) return 0;
  uhci_write2(sc, UHCI_STS, ack);
  sc->sc_bus.no_intrs++;
  uhci_softintr(sc);
  return 1;
}

void uhci_timeout(void *addr) {
  auto *xfer = static_cast<struct usbd_xfer_rec *>(addr);
  if (softc_of(xfer)->sc_dying) {
    uhci_abort_xfer(xfer, USBD_TIMEOUT);
    return;
  }
  xfer->abort_task.fun = uhci_timeout_task;
  xfer->abort_task.arg = xfer;
  usb_add_task(xfer->pipe->device, &xfer->abort_task);
}

void uhci_timeout_task(void *addr) { uhci_abort_xfer(static_cast<struct usbd_xfer_rec *>(addr), USBD_TIMEOUT); }

void uhci_abort_xfer(struct usbd_xfer_rec *xfer, usbd_status status) {
  struct uhci_softc_rec *sc = softc_of(xfer);
  auto *ux = reinterpret_cast<struct uhci_xfer *>(xfer);
  struct uhci_active_rec *ii = &ux->iinfo;
  if (sc->sc_dying) {
    xfer->status = status;
    callout_stop(&xfer->timeout_handle);
    usb_rem_task(xfer->pipe->device, &xfer->abort_task);
    usb_transfer_complete(xfer);
    return;
  }
  if (sc->sc_bus.intr_context || curthread == nullptr) panic("uhci_abort_xfer: not in process context");
  if (ux->uhci_xfer_flags & UHCI_XFER_ABORTING) {
    if (status == USBD_TIMEOUT) return;
    xfer->status = status;
    ux->uhci_xfer_flags |= UHCI_XFER_ABORTWAIT;
    while (ux->uhci_xfer_flags & UHCI_XFER_ABORTING) (void)tsleep(&ux->uhci_xfer_flags, PZERO, "uhciaw", 0);
    return;
  }
  ux->uhci_xfer_flags |= UHCI_XFER_ABORTING;
  xfer->status = status;
  callout_stop(&xfer->timeout_handle);
  usb_rem_task(xfer->pipe->device, &xfer->abort_task);
  for (struct uhci_soft_td *std = ii->stdstart; std != nullptr; std = std->link) {
    std->td.td_status &= ~(UHCI_TD_ACTIVE | UHCI_TD_IOC);
    if (std == ii->stdend) break;
  }
  usb_delay_ms(&sc->sc_bus, 2);  // the controller leaves the TDs
  uhci_softintr(sc);
  const bool waiter = (ux->uhci_xfer_flags & UHCI_XFER_ABORTWAIT) != 0;
  ux->uhci_xfer_flags &= ~(UHCI_XFER_ABORTING | UHCI_XFER_ABORTWAIT);
  if (waiter) wakeup(&ux->uhci_xfer_flags);
  usb_transfer_complete(xfer);
}

}  // extern "C"
