// UHCI transfers on the schedule: control requests as SETUP, data and
// status TDs, the active list, completion found in the TDs the controller
// wrote back, the controller interrupt, time-outs and abort.

#include "dev/usb/uhcivar.h"

#include "dev/usb/usb_bus.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "machine/clock.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Gives every add, remove and walk here the same typed view of sc_intrhead. The list has to be
// initialised first, which uhci_init does before it enables interrupts.
uhci_active_list &active(struct uhci_softc_rec *sc) { return uhci_active_list::of(sc->sc_intrhead); }

// Compares addresses only, so it also answers for a record that was never queued. The done
// functions use it as their guard: completion can be reached for a transfer that never got onto
// the schedule, and removing or freeing for it would then be wrong.
bool on_active(struct uhci_softc_rec *sc, const struct uhci_active_rec *ii) {
  for (struct uhci_active_rec *p = active(sc).first(); p != nullptr; p = uhci_active_list::next(p))
    if (p == ii) return true;
  return false;
}

void start_timeout(struct usbd_xfer_rec *xfer) {
  // A timeout of 0 means no limit, and a polling bus gets no callout because uhci_waitintr counts
  // the time itself. With hz at 100, a timeout of 5000 ms becomes 5000 * 100 / 1000 = 500 ticks.
  if (xfer->timeout != 0 && !xfer->pipe->device->bus->use_polling)
    callout_reset(&xfer->timeout_handle, static_cast<int>(xfer->timeout * static_cast<uint32_t>(hz) / 1000),
                  uhci_timeout, xfer);
}

// Waits, polling the controller, until the transfer leaves the in-progress
// state or its time runs out; then whatever the TDs say completes it.
void uhci_waitintr(struct uhci_softc_rec *sc, struct usbd_xfer_rec *xfer) {
  xfer->status = USBD_IN_PROGRESS;
  // The unsigned counter ends the loop by wrapping below zero, so a timeout of 2 polls with t at
  // 2, 1 and 0, and a timeout of 0 still polls once.
  for (uint32_t t = xfer->timeout; t + 1 != 0; t--) {
    usb_delay_ms(&sc->sc_bus, 1);
    // Calls uhci_intr1 directly because uhci_intr returns without doing anything while use_polling
    // is set.
    if (uhci_read2(sc, UHCI_STS) & UHCI_STS_ALLINTRS) (void)uhci_intr1(sc);
    if (xfer->status != USBD_IN_PROGRESS) return;
  }
  struct uhci_active_rec *ii = &reinterpret_cast<struct uhci_xfer *>(xfer)->iinfo;
  // Time has run out with the record still listed. uhci_check_intr would return at the first
  // active TD, so the completion is forced through uhci_idone.
  if (on_active(sc, ii)) uhci_idone(ii);
}

}  // namespace

extern "C" {

void uhci_add_intr_info(struct uhci_softc_rec *sc, struct uhci_active_rec *ii) { active(sc).insert_head(ii); }

// The record must be on the list; the done functions test on_active before they call this.
void uhci_del_intr_info(struct uhci_softc_rec *sc, struct uhci_active_rec *ii) { active(sc).remove(ii); }

// Chains SETUP, the optional data TDs and the status TD under the pipe's QH, then puts the QH on
// the schedule. The SETUP and status TDs and the request buffer belong to the pipe and are
// rewritten for each request, so only one control transfer may run on a pipe at a time.
usbd_status uhci_device_request(struct usbd_xfer_rec *xfer) {
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  struct usbd_dev_rec *dev = upipe->pipe.device;
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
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
    // SETUP goes out as DATA0, so the data stage has to begin with DATA1 whatever toggle an
    // earlier request left behind.
    upipe->nexttoggle = 1;
    usbd_status err = uhci_alloc_std_chain(upipe, sc, len, isread, xfer->flags, &xfer->dmabuf, &data, &dataend);
    // Neither the schedule nor the active list has been touched yet, so there is nothing to undo.
    if (err != USBD_NORMAL_COMPLETION) return err;
    // Each connection is made twice: link is the pointer the driver walks, td_link the physical
    // address the controller follows. The two must agree. UHCI_PTR_VF makes the controller go on
    // down this chain before it moves to the next QH.
    dataend->link = stat;
    dataend->td.td_link = stat->physaddr | UHCI_PTR_VF;
  }
  // uhci_device_ctrl_done reads this to learn whether there is a data chain to free.
  upipe->u.ctl.length = static_cast<u_int>(len);
  // The controller fetches the request by physical address, so it has to lie in the pipe's DMA
  // memory and not in the xfer.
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
  // The status stage is an empty packet against the direction of the data, with toggle 1: a read
  // ends with an OUT, a write with an IN.
  stat->td.td_token = isread ? UHCI_TD_OUT(0, endpt, addr, 1) : UHCI_TD_IN(0, endpt, addr, 1);
  stat->td.td_buffer = 0;

  auto *ux = reinterpret_cast<struct uhci_xfer *>(xfer);
  struct uhci_active_rec *ii = &ux->iinfo;
  ii->xfer = ux;
  // stdstart to stdend is the range that uhci_check_intr and uhci_abort_xfer walk, so it has to
  // cover all three stages.
  ii->stdstart = setup;
  ii->stdend = stat;
  // Must be cleared for each start, because uhci_idone ignores a record whose flag is still set.
  ii->isdone = 0;
  sqh->elink = setup;
  // The TDs are complete by now and the QH is not scheduled until the next step, so the controller
  // cannot meet a half-built chain.
  sqh->qh.qh_elink = setup->physaddr;
  if (dev->speed == USB_SPEED_LOW)
    uhci_add_ls_ctrl(sc, sqh);
  else
    uhci_add_hs_ctrl(sc, sqh);
  uhci_add_intr_info(sc, ii);
  start_timeout(xfer);
  xfer->status = USBD_IN_PROGRESS;
  // With polling the transfer may already be complete when this returns. The return value is still
  // USBD_IN_PROGRESS, and the result is in xfer->status.
  if (sc->sc_bus.use_polling) uhci_waitintr(sc, xfer);
  return USBD_IN_PROGRESS;
}

void uhci_device_ctrl_done(struct usbd_xfer_rec *xfer) {
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  auto *ux = reinterpret_cast<struct uhci_xfer *>(xfer);
  struct uhci_active_rec *ii = &ux->iinfo;
  // A transfer that is off the active list has no QH on the schedule and no data chain of its own
  // to release.
  if (!on_active(sc, ii)) return;
  uhci_del_intr_info(sc, ii);
  // The QH comes off the list that uhci_device_request chose by the same speed test. This has to
  // happen before the data TDs are freed, or the controller could follow a link into released
  // memory.
  if (upipe->pipe.device->speed == USB_SPEED_LOW)
    uhci_remove_ls_ctrl(sc, upipe->u.ctl.sqh);
  else
    uhci_remove_hs_ctrl(sc, upipe->u.ctl.sqh);
  // The data stage lies between the pipe's own SETUP and status TDs.
  if (upipe->u.ctl.length != 0) uhci_free_std_chain(sc, ii->stdstart->link, ii->stdend);
  // Joins SETUP straight to status again, so the pipe's own TDs keep no pointer to the freed data
  // TDs.
  ii->stdstart->link = ii->stdend;
}

void uhci_check_intr(struct uhci_softc_rec *, struct uhci_active_rec *ii) {
  struct usbd_xfer_rec *xfer = &ii->xfer->xfer;
  // uhci_abort_xfer sets the status first and completes the transfer itself; going on here would
  // complete it a second time.
  if (xfer->status == USBD_CANCELLED || xfer->status == USBD_TIMEOUT) return;
  // The bulk and interrupt done functions clear stdstart when they free the chain, so there is
  // nothing to examine.
  if (ii->stdstart == nullptr) return;
  struct uhci_soft_td *lstd = ii->stdend;
  // Complete once the last TD is done, or earlier at a stalled TD or a
  // short packet; a TD still active, the last one included, means the
  // transfer is still moving.
  if (lstd->td.td_status & UHCI_TD_ACTIVE) {
    for (struct uhci_soft_td *std = ii->stdstart;; std = std->link) {
      const uint32_t status = std->td.td_status;
      if (status & UHCI_TD_ACTIVE) return;
      // The controller may have finished the last TD since the test above. Stopping here also
      // keeps the walk from running past the end of the range.
      if (std == lstd) break;  // done meanwhile
      if (status & UHCI_TD_STALLED) break;
      // With UHCI_TD_SPD set, a TD that asked for 64 bytes and moved 10 ends the transfer,
      // although the TDs behind it are still active.
      if ((status & UHCI_TD_SPD) && UHCI_TD_ACTLEN(status) < UHCI_TD_GET_MAXLEN(std->td.td_token)) break;
    }
  }
  // The timer and a queued abort task are withdrawn before completion, so that a time-out does not
  // act on a transfer that is already finished.
  callout_stop(&xfer->timeout_handle);
  usb_rem_task(xfer->pipe->device, &xfer->abort_task);
  uhci_idone(ii);
}

void uhci_idone(struct uhci_active_rec *ii) {
  struct usbd_xfer_rec *xfer = &ii->xfer->xfer;
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  if (ii->isdone) return;  // completed once already
  // Set before usb_transfer_complete runs, so that a further call for the same start does nothing.
  ii->isdone = 1;
  if (UE_GET_XFERTYPE(xfer->pipe->endpoint->edesc->bmAttributes) == UE_ISOCHRONOUS) {
    uint32_t total = 0;
    // The frames start at the slot uhci_device_isoc_enter recorded and wrap round: three frames
    // starting at slot UHCI_VFRAMELIST_COUNT - 1 use that slot, then 0 and 1.
    int n = ii->xfer->curframe;
    for (int i = 0; i < xfer->nframes; i++) {
      struct uhci_soft_td *std = upipe->u.iso.stds[n];
      n = (n + 1) % UHCI_VFRAMELIST_COUNT;
      const uint32_t len = UHCI_TD_ACTLEN(std->td.td_status);
      // The lengths asked for are overwritten with the lengths moved, so a caller that reuses the
      // xfer must fill in frlengths again.
      xfer->frlengths[i] = static_cast<uint16_t>(len);
      total += len;
    }
    upipe->u.iso.inuse -= xfer->nframes;
    xfer->actlen = total;
    xfer->status = USBD_NORMAL_COMPLETION;
    usb_transfer_complete(xfer);
    return;
  }
  uint32_t actlen = 0;
  uint32_t status = 0;
  struct uhci_soft_td *std;
  // Adds up the finished TDs and stops at the first one still active. Example: three bulk TDs of
  // 64 bytes where the second moved only 10 give actlen 64 + 10 = 74, and std is left at the
  // third. SETUP bytes are not counted.
  for (std = ii->stdstart; std != nullptr; std = std->link) {
    uint32_t nstatus = std->td.td_status;
    if (nstatus & UHCI_TD_ACTIVE) break;
    // The queue stops at a failed TD, so the status of the last finished TD is the one that
    // carries the error.
    status = nstatus;
    if (UHCI_TD_GET_PID(std->td.td_token) != UHCI_TD_PID_SETUP)
      actlen += UHCI_TD_ACTLEN(status);
    else if (status & (UHCI_TD_STALLED | UHCI_TD_NAK))
      status &= ~UHCI_TD_CRCTO;  // a refused SETUP is no time-out
  }
  // The first TD that did not run holds the toggle the endpoint expects next, so the following
  // transfer must begin with it.
  if (std != nullptr) upipe->nexttoggle = static_cast<int>(UHCI_TD_GET_DT(std->td.td_token));
  status &= UHCI_TD_ERROR;
  xfer->actlen = actlen;
  // The controller also marks a TD stalled when its error counter runs out, together with the bit
  // for the cause. Only the stalled bit on its own is therefore taken as a STALL from the device;
  // any other combination is an I/O error.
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
  // While this count is raised, uhci_abort_xfer panics instead of sleeping, unless the controller
  // is dying.
  sc->sc_bus.intr_context++;
  // A completion may free the record it stands in: take the next first.
  active(sc).foreach_safe([sc](struct uhci_active_rec *ii) { uhci_check_intr(sc, ii); });
  sc->sc_bus.intr_context--;
}

int uhci_intr1(struct uhci_softc_rec *sc) {
  const char *name = device_get_nameunit(sc->sc_dev);
  // Without a bus device nobody can take a completion, so the controller is silenced: all status
  // bits are acknowledged, it is stopped and its interrupts are turned off.
  if (sc->sc_bus.bdev == nullptr) {
    uhci_write2(sc, UHCI_STS, 0xffff);
    (void)uhci_run(sc, 0);
    uhci_write2(sc, UHCI_INTR, 0);
    return 0;
  }
  const uint16_t status = uhci_read2(sc, UHCI_STS) & UHCI_STS_ALLINTRS;
  // None of this controller's bits is set, so the interrupt is reported as not handled.
  if (status == 0) return 0;
  if (sc->sc_suspend) {
    printf("%s: interrupt while not operating ignored\n", name);
    uhci_write2(sc, UHCI_STS, status);
    return 0;
  }
  // Status bits are cleared by writing ones, so only bits that were seen go into ack. The halted
  // bit is left out: a status with nothing but UHCI_STS_HCH marks the controller as dying and then
  // returns 0.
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
    // From here on the start functions refuse with USBD_IOERROR and aborts take the path that does
    // not wait for the hardware.
    sc->sc_dying = 1;
  }
  if (ack == 0) return 0;
  // Acknowledged before the TDs are scanned, so a TD that finishes during the scan raises a new
  // interrupt instead of being lost.
  uhci_write2(sc, UHCI_STS, ack);
  sc->sc_bus.no_intrs++;
  uhci_softintr(sc);
  return 1;
}

// Runs from the callout, where sleeping is not allowed. The abort is therefore handed to a task,
// except on a dying controller, where uhci_abort_xfer completes the transfer without sleeping.
void uhci_timeout(void *addr) {
  auto *xfer = static_cast<struct usbd_xfer_rec *>(addr);
  if (uhci_softc_of(xfer)->sc_dying) {
    uhci_abort_xfer(xfer, USBD_TIMEOUT);
    return;
  }
  xfer->abort_task.fun = uhci_timeout_task;
  xfer->abort_task.arg = xfer;
  usb_add_task(xfer->pipe->device, &xfer->abort_task);
}

void uhci_timeout_task(void *addr) { uhci_abort_xfer(static_cast<struct usbd_xfer_rec *>(addr), USBD_TIMEOUT); }

void uhci_abort_xfer(struct usbd_xfer_rec *xfer, usbd_status status) {
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  auto *ux = reinterpret_cast<struct uhci_xfer *>(xfer);
  struct uhci_active_rec *ii = &ux->iinfo;
  // A dying controller is not waited for: the transfer completes at once with the given status.
  if (sc->sc_dying) {
    xfer->status = status;
    callout_stop(&xfer->timeout_handle);
    usb_rem_task(xfer->pipe->device, &xfer->abort_task);
    usb_transfer_complete(xfer);
    return;
  }
  if (sc->sc_bus.intr_context || curthread == nullptr) panic("uhci_abort_xfer: not in process context");
  // Another abort of this transfer is already running. A time-out leaves it to finish; any other
  // caller puts in its own status and sleeps until the first abort clears the flag.
  if (ux->uhci_xfer_flags & UHCI_XFER_ABORTING) {
    if (status == USBD_TIMEOUT) return;
    xfer->status = status;
    ux->uhci_xfer_flags |= UHCI_XFER_ABORTWAIT;
    while (ux->uhci_xfer_flags & UHCI_XFER_ABORTING) (void)tsleep(&ux->uhci_xfer_flags, PZERO, "uhciaw", 0);
    return;
  }
  ux->uhci_xfer_flags |= UHCI_XFER_ABORTING;
  // Has to precede the changes to the TDs: uhci_check_intr skips a transfer with this status, so
  // the inactive TDs are not mistaken for a normal completion.
  xfer->status = status;
  callout_stop(&xfer->timeout_handle);
  usb_rem_task(xfer->pipe->device, &xfer->abort_task);
  // Only a transfer on the schedule has TDs; one still queued has none yet.
  for (struct uhci_soft_td *std = on_active(sc, ii) ? ii->stdstart : nullptr; std != nullptr; std = std->link) {
    // Without the active bit the controller no longer executes the TD, and without UHCI_TD_IOC it
    // raises no interrupt for it.
    std->td.td_status &= ~(UHCI_TD_ACTIVE | UHCI_TD_IOC);
    if (std == ii->stdend) break;
  }
  usb_delay_ms(&sc->sc_bus, 2);  // the controller leaves the TDs
  // Completes other transfers that finished during the delay; this one is passed over because of
  // its status.
  uhci_softintr(sc);
  const bool waiter = (ux->uhci_xfer_flags & UHCI_XFER_ABORTWAIT) != 0;
  // The flags are cleared and the waiter woken before completion, since completing the transfer
  // may lead to the xfer being released.
  ux->uhci_xfer_flags &= ~(UHCI_XFER_ABORTING | UHCI_XFER_ABORTWAIT);
  if (waiter) wakeup(&ux->uhci_xfer_flags);
  usb_transfer_complete(xfer);
}

}  // extern "C"

// ---- the pipes of the three kinds and the bus methods --------------------

namespace {

bool endpoint_in(struct usbd_pipe_rec *pipe) { return UE_GET_DIR(pipe->endpoint->edesc->bEndpointAddress) != 0; }

// Queues the transfer; when the pipe was idle it starts at once.
usbd_status queue_and_start(struct usbd_xfer_rec *xfer) {
  usbd_status err = usb_insert_transfer(xfer);
  // This includes USBD_IN_PROGRESS for a pipe that is already busy: the transfer stays queued and
  // is not started here.
  if (err != USBD_NORMAL_COMPLETION) return err;
  struct usbd_xfer_rec *head = usbd_xfer_queue::of(xfer->pipe->queue).first();
  return xfer->pipe->methods->start(head);
}

usbd_status uhci_device_ctrl_transfer(struct usbd_xfer_rec *xfer) { return queue_and_start(xfer); }
usbd_status uhci_device_ctrl_start(struct usbd_xfer_rec *xfer) { return uhci_device_request(xfer); }
void uhci_device_ctrl_abort(struct usbd_xfer_rec *xfer) { uhci_abort_xfer(xfer, USBD_CANCELLED); }
void uhci_device_ctrl_close(struct usbd_pipe_rec *) {}

usbd_status uhci_device_bulk_transfer(struct usbd_xfer_rec *xfer) { return queue_and_start(xfer); }
void uhci_device_bulk_abort(struct usbd_xfer_rec *xfer) { uhci_abort_xfer(xfer, USBD_CANCELLED); }

usbd_status uhci_device_bulk_start(struct usbd_xfer_rec *xfer) {
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  if (sc->sc_dying) return USBD_IOERROR;
  struct uhci_soft_td *data, *dataend;
  usbd_status err = uhci_alloc_std_chain(upipe, sc, static_cast<int>(xfer->length), endpoint_in(xfer->pipe),
                                         xfer->flags, &xfer->dmabuf, &data, &dataend);
  if (err != USBD_NORMAL_COMPLETION) return err;
  // No TDs (no bytes and no short packet asked for): nothing could end it.
  if (data == nullptr) return USBD_INVAL;
  // Asks for an interrupt when the last TD finishes, which is when the whole transfer is done.
  dataend->td.td_status |= UHCI_TD_IOC;
  auto *ux = reinterpret_cast<struct uhci_xfer *>(xfer);
  struct uhci_active_rec *ii = &ux->iinfo;
  ii->xfer = ux;
  ii->stdstart = data;
  ii->stdend = dataend;
  ii->isdone = 0;
  struct uhci_soft_qh *sqh = upipe->u.bulk.sqh;
  sqh->elink = data;
  // The chain is attached while the QH is still off the schedule; uhci_add_bulk then exposes it to
  // the controller in one step.
  sqh->qh.qh_elink = data->physaddr;
  uhci_add_bulk(sc, sqh);
  uhci_add_intr_info(sc, ii);
  start_timeout(xfer);
  xfer->status = USBD_IN_PROGRESS;
  if (sc->sc_bus.use_polling) uhci_waitintr(sc, xfer);
  return USBD_IN_PROGRESS;
}

void uhci_device_bulk_done(struct usbd_xfer_rec *xfer) {
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  struct uhci_active_rec *ii = &reinterpret_cast<struct uhci_xfer *>(xfer)->iinfo;
  if (!on_active(sc, ii)) return;  // aborted before it reached the schedule
  uhci_del_intr_info(sc, ii);
  // The QH leaves the schedule before its TDs are freed, so the controller cannot reach them
  // through it.
  uhci_remove_bulk(sc, upipe->u.bulk.sqh);
  uhci_free_std_chain(sc, ii->stdstart, nullptr);
  ii->stdstart = ii->stdend = nullptr;
}

void uhci_device_bulk_close(struct usbd_pipe_rec *pipe) {
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(pipe);
  auto *sc = reinterpret_cast<struct uhci_softc_rec *>(pipe->device->bus);
  uhci_free_sqh(sc, upipe->u.bulk.sqh);
  // The endpoint outlives the pipe: uhci_open reads the toggle back, so a reopened pipe continues
  // the DATA0/DATA1 sequence where the device expects it.
  pipe->endpoint->savedtoggle = upipe->nexttoggle;
}

void uhci_device_clear_toggle(struct usbd_pipe_rec *pipe) { reinterpret_cast<struct uhci_pipe *>(pipe)->nexttoggle = 0; }

// Puts a fresh chain for the transfer into every QH of the pipe.
usbd_status intr_fill(struct usbd_xfer_rec *xfer) {
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  struct uhci_soft_td *data, *dataend;
  usbd_status err = uhci_alloc_std_chain(upipe, sc, static_cast<int>(xfer->length), endpoint_in(xfer->pipe),
                                         xfer->flags, &xfer->dmabuf, &data, &dataend);
  if (err != USBD_NORMAL_COMPLETION) return err;
  if (data == nullptr) return USBD_INVAL;
  dataend->td.td_status |= UHCI_TD_IOC;
  struct uhci_active_rec *ii = &reinterpret_cast<struct uhci_xfer *>(xfer)->iinfo;
  ii->xfer = reinterpret_cast<struct uhci_xfer *>(xfer);
  ii->stdstart = data;
  ii->stdend = dataend;
  ii->isdone = 0;
  // All QHs of the pipe share one chain. They sit at different places in the schedule, so
  // whichever the controller reaches first can run the transfer.
  for (int i = 0; i < upipe->u.intr.npoll; i++) {
    struct uhci_soft_qh *sqh = upipe->u.intr.qhs[i];
    sqh->elink = data;
    sqh->qh.qh_elink = data->physaddr;
  }
  return USBD_NORMAL_COMPLETION;
}

usbd_status uhci_device_intr_transfer(struct usbd_xfer_rec *xfer) { return queue_and_start(xfer); }

// No timer is started, because an interrupt transfer may wait for as long as the device has
// nothing to report.
usbd_status uhci_device_intr_start(struct usbd_xfer_rec *xfer) {
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  if (sc->sc_dying) return USBD_IOERROR;
  usbd_status err = intr_fill(xfer);
  if (err != USBD_NORMAL_COMPLETION) return err;
  uhci_add_intr_info(sc, &reinterpret_cast<struct uhci_xfer *>(xfer)->iinfo);
  xfer->status = USBD_IN_PROGRESS;
  return USBD_IN_PROGRESS;
}

void uhci_device_intr_done(struct usbd_xfer_rec *xfer) {
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  struct uhci_active_rec *ii = &reinterpret_cast<struct uhci_xfer *>(xfer)->iinfo;
  if (!on_active(sc, ii)) return;  // aborted before it reached the schedule
  // The QHs stay on the schedule until the pipe is closed, so each one is emptied with UHCI_PTR_T
  // before the chain is freed.
  for (int i = 0; i < upipe->u.intr.npoll; i++) {
    upipe->u.intr.qhs[i]->elink = nullptr;
    upipe->u.intr.qhs[i]->qh.qh_elink = UHCI_PTR_T;
  }
  uhci_free_std_chain(sc, ii->stdstart, nullptr);
  ii->stdstart = ii->stdend = nullptr;
  // A repeating pipe gets a new chain at once, under the same record. If that fails, control falls
  // through and the record leaves the active list.
  if (xfer->pipe->repeat && intr_fill(xfer) == USBD_NORMAL_COMPLETION) {
    xfer->status = USBD_IN_PROGRESS;  // the record stays on the active list
    return;
  }
  uhci_del_intr_info(sc, ii);
}

void uhci_device_intr_abort(struct usbd_xfer_rec *xfer) {
  // The pipe keeps its repeating transfer for its close to release.
  uhci_abort_xfer(xfer, USBD_CANCELLED);
}

void uhci_device_intr_close(struct usbd_pipe_rec *pipe) {
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(pipe);
  auto *sc = reinterpret_cast<struct uhci_softc_rec *>(pipe->device->bus);
  // The order matters: unhook all the QHs, wait until the controller can no longer be working on
  // one, and only then free them.
  for (int i = 0; i < upipe->u.intr.npoll; i++) uhci_remove_intr(sc, upipe->u.intr.qhs[i]);
  usb_delay_ms(&sc->sc_bus, 2);  // the controller leaves the QHs
  for (int i = 0; i < upipe->u.intr.npoll; i++) uhci_free_sqh(sc, upipe->u.intr.qhs[i]);
  free(upipe->u.intr.qhs, M_USBHC);
  upipe->u.intr.qhs = nullptr;
  upipe->u.intr.npoll = 0;
}

// ---- isochronous pipes: one TD per virtual frame, right after its hook --

struct uhci_soft_td *iso_td(struct usbd_xfer_rec *xfer, int i) {
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  // Frame i lies i slots after curframe, modulo the frame list: with curframe at
  // UHCI_VFRAMELIST_COUNT - 1, frame 1 is in slot 0.
  const int cur = reinterpret_cast<struct uhci_xfer *>(xfer)->curframe;
  return upipe->u.iso.stds[(cur + i) % UHCI_VFRAMELIST_COUNT];
}

// Takes the frame TD out of its virtual frame; false when it is not there.
bool iso_unlink(struct uhci_softc_rec *sc, int frame, struct uhci_soft_td *std) {
  struct uhci_vframe_rec &vf = sc->sc_vframes[frame];
  // The list is singly linked, so the predecessor is found by walking from the frame's hook TD.
  struct uhci_soft_td *pstd = vf.htd;
  while (pstd != nullptr && pstd->link != std) pstd = pstd->link;
  if (pstd == nullptr) return false;
  pstd->link = std->link;
  pstd->td.td_link = std->td.td_link;
  // etd has to name the last TD of the frame, so it moves back when that one is taken out.
  if (vf.etd == std) vf.etd = pstd;
  return true;
}

usbd_status uhci_setup_isoc(struct uhci_softc_rec *sc, struct uhci_pipe *upipe) {
  struct usbd_pipe_rec *pipe = &upipe->pipe;
  const int addr = pipe->device->address;
  const int endpt = pipe->endpoint->edesc->bEndpointAddress;
  const uint32_t token = endpoint_in(pipe) ? UHCI_TD_IN(0, endpt, addr, 0) : UHCI_TD_OUT(0, endpt, addr, 0);
  auto **stds = static_cast<struct uhci_soft_td **>(
      malloc(UHCI_VFRAMELIST_COUNT * sizeof(struct uhci_soft_td *), M_USBHC, M_NOWAIT | M_ZERO));
  if (stds == nullptr) return USBD_NOMEM;
  // The TDs are linked in once, at open, and stay until close. They start without the active bit,
  // so the controller passes over them until uhci_device_isoc_enter fills them.
  for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) {
    struct uhci_soft_td *std = uhci_alloc_std(sc);
    if (std == nullptr) {
      for (int k = 0; k < i; k++) {
        (void)iso_unlink(sc, k, stds[k]);
        uhci_free_std(sc, stds[k]);
      }
      free(stds, M_USBHC);
      return USBD_NOMEM;
    }
    std->td.td_status = UHCI_TD_IOS;
    std->td.td_token = token;
    std->td.td_buffer = 0;
    struct uhci_vframe_rec &vf = sc->sc_vframes[i];
    // The new TD takes over the hook's links before the hook points to it, so a controller walking
    // this frame finds an unbroken list at every moment.
    std->link = vf.htd->link;
    std->td.td_link = vf.htd->td.td_link;
    vf.htd->link = std;
    vf.htd->td.td_link = std->physaddr;
    if (vf.etd == vf.htd) vf.etd = std;
    stds[i] = std;
  }
  upipe->u.iso.stds = stds;
  // -1 means that no slot has been chosen; the first transfer picks one from the current frame
  // number.
  upipe->u.iso.next = -1;
  upipe->u.iso.inuse = 0;
  return USBD_NORMAL_COMPLETION;
}

// Fills the transfer's frames, from the pipe's next free one.
void uhci_device_isoc_enter(struct usbd_xfer_rec *xfer) {
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(xfer->pipe);
  if (sc->sc_dying) return;
  if (xfer->status == USBD_IN_PROGRESS)
    printf("uhci_device_isoc_enter: xfer=%p in frame list\n", static_cast<void *>(xfer));
  // Starting three frames ahead leaves time to fill the TDs before the controller arrives. A frame
  // number of UHCI_VFRAMELIST_COUNT - 1 gives slot 2.
  if (upipe->u.iso.next == -1) upipe->u.iso.next = (uhci_read2(sc, UHCI_FRNUM) + 3) % UHCI_VFRAMELIST_COUNT;
  xfer->status = USBD_IN_PROGRESS;
  // iso_td and uhci_idone find the transfer's TDs again from this slot.
  reinterpret_cast<struct uhci_xfer *>(xfer)->curframe = upipe->u.iso.next;
  const uint32_t buf = static_cast<uint32_t>(DMAADDR(&xfer->dmabuf, 0));
  uint32_t offs = 0;
  int next = upipe->u.iso.next;
  for (int i = 0; i < xfer->nframes; i++) {
    struct uhci_soft_td *std = upipe->u.iso.stds[next];
    next = (next + 1) % UHCI_VFRAMELIST_COUNT;
    const uint32_t len = xfer->frlengths[i];
    // The frames lie back to back in the buffer: lengths of 100, 200 and 50 start at offsets 0,
    // 100 and 300.
    std->td.td_buffer = buf + offs;
    std->td.td_status = UHCI_TD_IOS | UHCI_TD_ACTIVE | (i == xfer->nframes - 1 ? UHCI_TD_IOC : 0);
    // Only the length field is replaced; direction, endpoint and address remain as uhci_setup_isoc
    // wrote them.
    std->td.td_token = (std->td.td_token & ~(0x7ffu << 21)) | UHCI_TD_SET_MAXLEN(len);
    offs += len;
  }
  // The next transfer on the pipe continues in the slot after this one, which keeps the stream
  // free of gaps.
  upipe->u.iso.next = next;
  upipe->u.iso.inuse += xfer->nframes;
}

usbd_status uhci_device_isoc_start(struct usbd_xfer_rec *xfer) {
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  if (sc->sc_dying) return USBD_IOERROR;
  auto *ux = reinterpret_cast<struct uhci_xfer *>(xfer);
  struct uhci_soft_td *last = iso_td(xfer, xfer->nframes - 1);
  ux->iinfo.xfer = ux;
  // The range is just the last frame's TD, so the transfer counts as finished once that frame has
  // run. uhci_idone collects the other frames from curframe.
  ux->iinfo.stdstart = ux->iinfo.stdend = last;
  ux->iinfo.isdone = 0;
  uhci_add_intr_info(sc, &ux->iinfo);
  return USBD_IN_PROGRESS;
}

usbd_status uhci_device_isoc_transfer(struct usbd_xfer_rec *xfer) {
  usbd_status err = usb_insert_transfer(xfer);
  // USBD_IN_PROGRESS means the pipe is busy. The frames are filled in even then, so they follow
  // the running transfer directly; only on an idle pipe does the record go onto the active list
  // here.
  if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) return err;
  uhci_device_isoc_enter(xfer);
  if (err == USBD_NORMAL_COMPLETION) (void)uhci_device_isoc_start(usbd_xfer_queue::of(xfer->pipe->queue).first());
  return USBD_IN_PROGRESS;
}

void uhci_device_isoc_abort(struct usbd_xfer_rec *xfer) {
  // A transfer that already has a final status is left alone, so it is not completed twice.
  if (xfer->status != USBD_NOT_STARTED && xfer->status != USBD_IN_PROGRESS) return;
  xfer->status = USBD_CANCELLED;
  uint32_t maxlen = 0;
  for (int i = 0; i < xfer->nframes; i++) {
    iso_td(xfer, i)->td.td_status &= ~(UHCI_TD_ACTIVE | UHCI_TD_IOC);
    if (xfer->frlengths[i] > maxlen) maxlen = xfer->frlengths[i];
  }
  DELAY(static_cast<int>(maxlen));  // a frame's worth for the controller to leave the TDs
  usb_transfer_complete(xfer);
}

void uhci_device_isoc_done(struct usbd_xfer_rec *xfer) {
  struct uhci_active_rec *ii = &reinterpret_cast<struct uhci_xfer *>(xfer)->iinfo;
  // The TD stays linked in its frame after the transfer ends, so its interrupt request has to be
  // removed.
  if (ii->stdend != nullptr) ii->stdend->td.td_status &= ~UHCI_TD_IOC;
  if (on_active(uhci_softc_of(xfer), ii)) uhci_del_intr_info(uhci_softc_of(xfer), ii);
}

void uhci_device_isoc_close(struct usbd_pipe_rec *pipe) {
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(pipe);
  auto *sc = reinterpret_cast<struct uhci_softc_rec *>(pipe->device->bus);
  struct uhci_soft_td **stds = upipe->u.iso.stds;
  // All TDs are made inactive first, then the controller gets time to leave them, and only then
  // are they unlinked and freed.
  for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) stds[i]->td.td_status &= ~(UHCI_TD_ACTIVE | UHCI_TD_IOC);
  usb_delay_ms(&sc->sc_bus, 2);
  for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) {
    if (!iso_unlink(sc, i, stds[i])) {
      printf("uhci_device_isoc_close: %p not found\n", static_cast<void *>(stds[i]));
      return;
    }
    uhci_free_std(sc, stds[i]);
  }
  free(stds, M_USBHC);
  upipe->u.iso.stds = nullptr;
}

usbd_status uhci_allocm(struct usbd_bus_rec *bus, struct usbd_dma_buf *dma, uint32_t size) {
  return static_cast<usbd_status>(usb_allocmem(bus, size, 0, dma));
}

void uhci_freem(struct usbd_bus_rec *bus, struct usbd_dma_buf *dma) { usb_freemem(bus, dma); }

struct usbd_xfer_rec *uhci_allocx(struct usbd_bus_rec *bus) {
  auto *sc = reinterpret_cast<struct uhci_softc_rec *>(bus);
  auto &cache = usbd_xfer_queue::of(sc->sc_free_xfers);
  struct usbd_xfer_rec *xfer = cache.first();
  if (xfer != nullptr)
    cache.remove(xfer);
  else
    xfer = static_cast<struct usbd_xfer_rec *>(malloc(sizeof(struct uhci_xfer), M_USB, M_NOWAIT));
  if (xfer == nullptr) return nullptr;
  // The whole uhci_xfer is cleared, not just the generic part at its start, so a reused record
  // keeps no abort flags or TD pointers from its last use.
  memset(xfer, 0, sizeof(struct uhci_xfer));
  callout_init(&xfer->timeout_handle, 0);
  xfer->abort_task.fun = uhci_timeout_task;
  xfer->abort_task.arg = xfer;
  return xfer;
}

void uhci_freex(struct usbd_bus_rec *bus, struct usbd_xfer_rec *xfer) {
  auto *sc = reinterpret_cast<struct uhci_softc_rec *>(bus);
  // The memory goes back to the cache for uhci_allocx; uhci_detach returns it to the system.
  usbd_xfer_queue::of(sc->sc_free_xfers).insert_head(xfer);
}

void uhci_poll(struct usbd_bus_rec *bus) {
  auto *sc = reinterpret_cast<struct uhci_softc_rec *>(bus);
  if (uhci_read2(sc, UHCI_STS) & UHCI_STS_ALLINTRS) (void)uhci_intr1(sc);
}

}  // namespace

extern "C" {

// The entries are positional: transfer, start, abort, close, clear toggle, done. Several have the
// same type, so a swapped pair would still compile.
const struct usbd_pipe_methods uhci_device_ctrl_methods = {
    uhci_device_ctrl_transfer, uhci_device_ctrl_start, uhci_device_ctrl_abort,
    uhci_device_ctrl_close,    uhci_noop,              uhci_device_ctrl_done};
const struct usbd_pipe_methods uhci_device_bulk_methods = {
    uhci_device_bulk_transfer, uhci_device_bulk_start,   uhci_device_bulk_abort,
    uhci_device_bulk_close,    uhci_device_clear_toggle, uhci_device_bulk_done};
const struct usbd_pipe_methods uhci_device_intr_methods = {
    uhci_device_intr_transfer, uhci_device_intr_start,   uhci_device_intr_abort,
    uhci_device_intr_close,    uhci_device_clear_toggle, uhci_device_intr_done};
const struct usbd_pipe_methods uhci_device_isoc_methods = {
    uhci_device_isoc_transfer, uhci_device_isoc_start, uhci_device_isoc_abort,
    uhci_device_isoc_close,    uhci_noop,              uhci_device_isoc_done};
const struct usbd_bus_methods uhci_bus_methods = {uhci_open,   uhci_softintr, uhci_poll, uhci_allocm,
                                                  uhci_freem, uhci_allocx,   uhci_freex};

usbd_status uhci_open(struct usbd_pipe_rec *pipe) {
  auto *sc = reinterpret_cast<struct uhci_softc_rec *>(pipe->device->bus);
  auto *upipe = reinterpret_cast<struct uhci_pipe *>(pipe);
  usb_endpoint_descriptor_t *ed = pipe->endpoint->edesc;
  upipe->aborted = 0;
  upipe->nexttoggle = pipe->endpoint->savedtoggle;
  // This is the address of the root hub, which has its own method tables and gets no QH or TDs
  // here. Only its control endpoint and IN endpoint 1 exist.
  if (pipe->device->address == sc->sc_addr) {
    if (ed->bEndpointAddress == USB_CONTROL_ENDPOINT) {
      pipe->methods = &uhci_root_ctrl_methods;
      return USBD_NORMAL_COMPLETION;
    }
    if (ed->bEndpointAddress == (UE_DIR_IN | 1)) {
      pipe->methods = &uhci_root_intr_methods;
      return USBD_NORMAL_COMPLETION;
    }
    return USBD_INVAL;
  }
  switch (UE_GET_XFERTYPE(ed->bmAttributes)) {
    case UE_CONTROL: {
      pipe->methods = &uhci_device_ctrl_methods;
      struct uhci_soft_qh *sqh = uhci_alloc_sqh(sc);
      // Each allocation is tried only if the one before it succeeded, so a null stat stands for a
      // failure of any of the three, and the cleanup frees just those that were obtained.
      struct uhci_soft_td *setup = sqh != nullptr ? uhci_alloc_std(sc) : nullptr;
      struct uhci_soft_td *stat = setup != nullptr ? uhci_alloc_std(sc) : nullptr;
      if (stat == nullptr ||
          usb_allocmem(&sc->sc_bus, sizeof(usb_device_request_t), 0, &upipe->u.ctl.reqdma) != USBD_NORMAL_COMPLETION) {
        if (stat != nullptr) uhci_free_std(sc, stat);
        if (setup != nullptr) uhci_free_std(sc, setup);
        if (sqh != nullptr) uhci_free_sqh(sc, sqh);
        return USBD_NOMEM;
      }
      sqh->elink = setup;
      sqh->qh.qh_elink = setup->physaddr;
      upipe->u.ctl.sqh = sqh;
      upipe->u.ctl.setup = setup;
      upipe->u.ctl.stat = stat;
      return USBD_NORMAL_COMPLETION;
    }
    case UE_INTERRUPT:
      pipe->methods = &uhci_device_intr_methods;
      // The caller's interval overrides the descriptor's unless it is USBD_DEFAULT_INTERVAL.
      return uhci_device_setintr(sc, upipe, pipe->interval == USBD_DEFAULT_INTERVAL ? ed->bInterval : pipe->interval);
    case UE_BULK:
      pipe->methods = &uhci_device_bulk_methods;
      upipe->u.bulk.sqh = uhci_alloc_sqh(sc);
      return upipe->u.bulk.sqh != nullptr ? USBD_NORMAL_COMPLETION : USBD_NOMEM;
    case UE_ISOCHRONOUS:
      pipe->methods = &uhci_device_isoc_methods;
      return uhci_setup_isoc(sc, upipe);
    default:
      return USBD_INVAL;
  }
}

usbd_status uhci_init(struct uhci_softc_rec *sc) {
  // Interrupts stay off during the resets and while the schedule is built; they are enabled only
  // after both lists are initialised, because the handler walks the active list.
  uhci_write2(sc, UHCI_INTR, 0);
  uhci_globalreset(sc);
  uhci_reset(sc);
  usbd_status err = uhci_build_schedule(sc);
  if (err != USBD_NORMAL_COMPLETION) {
    uhci_release_schedule(sc);
    return err;
  }
  active(sc).init();
  usbd_xfer_queue::of(sc->sc_free_xfers).init();
  sc->sc_bus.methods = &uhci_bus_methods;
  // The casts from a generic pipe to uhci_pipe rely on pipes being allocated with this size.
  sc->sc_bus.pipe_size = sizeof(struct uhci_pipe);
  uhci_write2(sc, UHCI_INTR, UHCI_INTR_ALL);
  uhci_write2(sc, UHCI_CMD, UHCI_CMD_MAXP);
  return uhci_run(sc, 1);
}

int uhci_intr(void *arg) {
  auto *sc = static_cast<struct uhci_softc_rec *>(arg);
  // While polling, the status register is left for uhci_waitintr and uhci_poll to read and
  // acknowledge.
  if (sc->sc_dying || sc->sc_bus.use_polling) return 0;
  return uhci_intr1(sc);
}

void uhci_intr_dummy(void *) {}

void uhci_shutdown(void *v) { (void)uhci_run(static_cast<struct uhci_softc_rec *>(v), 0); }

int uhci_detach(struct uhci_softc_rec *sc, int) {
  // Interrupts and the controller are stopped before the schedule is released, because the
  // controller reads that memory by itself.
  uhci_write2(sc, UHCI_INTR, 0);
  (void)uhci_run(sc, 0);
  auto &cache = usbd_xfer_queue::of(sc->sc_free_xfers);
  while (struct usbd_xfer_rec *xfer = cache.first()) {
    cache.remove(xfer);
    free(xfer, M_USB);
  }
  uhci_release_schedule(sc);
  return 0;
}

}  // extern "C"
