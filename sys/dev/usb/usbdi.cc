// The USB driver interface: pipes on endpoints, transfers queued on them,
// their completion, and control requests with the endpoint-0 halt check
// after a stall. A host controller is reached only through its bus and
// pipe method tables.

#include "dev/usb/usbdi.h"

#include "dev/usb/usb_quirks.h"
#include "dev/usb/usb_subr.h"
#include "sys/buf.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/time.h"

MALLOC_DEFINE(M_USB, "USB", "USB");
MALLOC_DEFINE(M_USBDEV, "USBdev", "USB device");
MALLOC_DEFINE(M_USBHC, "USBHC", "USB host controller");

namespace {

// Indexed directly by status code, so the order must match the enum in usbdi.h: code 17,
// USBD_STALLED, picks "STALLED". A code added there needs its text at the same place here.
constexpr const char *usbd_error_strs[USBD_ERROR_MAX] = {
    "NORMAL_COMPLETION", "IN_PROGRESS", "PENDING_REQUESTS", "NOT_STARTED", "INVAL",
    "NOMEM",             "CANCELLED",   "BAD_ADDRESS",      "IN_USE",      "NO_ADDR",
    "SET_ADDR_FAILED",   "NO_POWER",    "TOO_DEEP",         "IOERROR",     "NOT_CONFIGURED",
    "TIMEOUT",           "SHORT_XFER",  "STALLED",          "INTERRUPTED",
};

int usb_nbuses;  // attached buses

// A control request carries its direction in bmRequestType, since endpoint 0 serves both ways.
// Other transfers take it from the direction bit of the endpoint address: 0x81 reads, 0x01 writes.
bool usbd_xfer_isread(const struct usbd_xfer_rec *xfer) {
  if (xfer->rqflags & URQ_REQUEST) return (xfer->request.bmRequestType & UT_READ) != 0;
  return (xfer->pipe->endpoint->edesc->bEndpointAddress & UE_DIR_IN) != 0;
}

// The three word fields are byte pairs in USB's little-endian order, so they are stored with USETW
// rather than assigned.
void fill_request(usb_device_request_t *req, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                  uint16_t length) {
  req->bmRequestType = type;
  req->bRequest = request;
  USETW(req->wValue, value);
  USETW(req->wIndex, index);
  USETW(req->wLength, length);
}

// The pipe's toggle starts again, and the request that clears the
// endpoint's halt.
void clear_halt(struct usbd_pipe_rec *pipe, usb_device_request_t *req) {
  // Clearing a halt also resets the device's data toggle. The host side has to start again with
  // it, or the two would disagree about the next packet.
  pipe->methods->clear_toggle(pipe);
  fill_request(req, UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, pipe->endpoint->edesc->bEndpointAddress,
               0);
}

// A transfer the controller refused to start is not left on its pipe,
// where an abort of the pipe could never take it off and the caller's
// release of it would leave the queue pointing at freed memory.
void unqueue_refused(struct usbd_xfer_rec *xfer) {
  // The controller may have refused the transfer before or after queueing it, so the queue is
  // searched and a transfer that is not there is left alone.
  struct usbd_pipe_rec *pipe = xfer->pipe;
  auto &q = usbd_xfer_queue::of(pipe->queue);
  for (struct usbd_xfer_rec *x = q.first(); x != nullptr; x = usbd_xfer_queue::next(x)) {
    if (x != xfer) continue;
    // Taking off the head means the pipe has nothing in flight, so the next transfer is started or
    // the pipe goes idle. A transfer further back leaves the running head undisturbed.
    const bool head = q.first() == xfer;
    q.remove(xfer);
    if (head) usbd_start_next(pipe);
    return;
  }
}

// Nobody waits for an asynchronous request, so its completion is the place where the transfer is
// released. The status is dropped.
void usbd_do_request_async_cb(struct usbd_xfer_rec *xfer, void *, usbd_status) { (void)usbd_free_xfer(xfer); }

}  // namespace

extern "C" {

// A known code yields a constant string. Any other code is printed into one static buffer, so that
// text lasts until the next such call, and it holds four characters at most.
const char *usbd_errstr(usbd_status err) {
  static char buffer[5];
  if (err >= 0 && err < USBD_ERROR_MAX) return usbd_error_strs[err];
  snprintf(buffer, sizeof(buffer), "%d", err);
  return buffer;
}

// Pipes.

usbd_status usbd_open_pipe(struct usbd_iface_rec *iface, uint8_t address, uint8_t flags,
                           struct usbd_pipe_rec **pipe) {
  return usbd_open_pipe_ival(iface, address, flags, pipe, USBD_DEFAULT_INTERVAL);
}

// Looks for the endpoint whose full address matches, direction bit included, so 0x81 and 0x01 are
// different endpoints. An interface without endpoint records, or without that address, gives
// USBD_BAD_ADDRESS.
usbd_status usbd_open_pipe_ival(struct usbd_iface_rec *iface, uint8_t address, uint8_t flags,
                                struct usbd_pipe_rec **pipe, int ival) {
  struct usbd_endpoint_rec *ep = nullptr;
  for (int i = 0; iface->endpoints != nullptr && i < iface->idesc->bNumEndpoints; i++) {
    if (iface->endpoints[i].edesc == nullptr) return USBD_IOERROR;
    if (iface->endpoints[i].edesc->bEndpointAddress == address) {
      ep = &iface->endpoints[i];
      break;
    }
  }
  if (ep == nullptr) return USBD_BAD_ADDRESS;
  // refcnt counts the pipes open on this endpoint, and usbd_close_pipe lowers it. The exclusive
  // flag is tested against pipes that are already open.
  if ((flags & USBD_EXCLUSIVE_USE) && ep->refcnt != 0) return USBD_IN_USE;
  struct usbd_pipe_rec *p;
  usbd_status err = usbd_setup_pipe(iface->device, iface, ep, ival, &p);
  if (err != USBD_NORMAL_COMPLETION) return err;
  // Being on this list is what makes usbd_set_interface answer USBD_IN_USE until the pipe is
  // closed.
  usbd_pipe_list::of(iface->pipes).insert_head(p);
  *pipe = p;
  return USBD_NORMAL_COMPLETION;
}

// Opens a pipe and keeps one transfer repeating on it, calling cb at each completion. The open is
// exclusive whatever flags says, since flags belongs to the transfer. The buffer must stay valid
// as long as the pipe repeats.
usbd_status usbd_open_pipe_intr(struct usbd_iface_rec *iface, uint8_t address, uint8_t flags,
                                struct usbd_pipe_rec **pipe, void *priv, void *buffer, uint32_t len,
                                usbd_callback cb, int ival) {
  struct usbd_pipe_rec *ipipe;
  usbd_status err = usbd_open_pipe_ival(iface, address, USBD_EXCLUSIVE_USE, &ipipe, ival);
  if (err != USBD_NORMAL_COMPLETION) return err;
  struct usbd_xfer_rec *xfer = usbd_alloc_xfer(iface->device);
  if (xfer == nullptr) {
    (void)usbd_close_pipe(ipipe);
    return USBD_NOMEM;
  }
  usbd_setup_xfer(xfer, ipipe, priv, buffer, len, flags & 0xff, USBD_NO_TIMEOUT, cb);
  // The pipe owns the transfer from here on, and usbd_close_pipe releases it.
  ipipe->intrxfer = xfer;
  // Set before the start, because the first completion may come during it. With repeat set,
  // usb_transfer_complete leaves the transfer on the queue and keeps its DMA buffer.
  ipipe->repeat = 1;
  // The caller's callback may run before the start returns.
  *pipe = ipipe;
  err = usbd_transfer(xfer);
  if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) {
    // Cleared before the close, which would otherwise release the same transfer a second time.
    ipipe->intrxfer = nullptr;
    ipipe->repeat = 0;
    (void)usbd_free_xfer(xfer);
    (void)usbd_close_pipe(ipipe);
    return err;
  }
  return USBD_NORMAL_COMPLETION;
}

// Drops one reference, and the last one takes the pipe down. Abort the pipe first: with a transfer
// still queued, a repeating one included, the last close stops at USBD_PENDING_REQUESTS and frees
// nothing.
usbd_status usbd_close_pipe(struct usbd_pipe_rec *pipe) {
  if (--pipe->refcnt != 0) return USBD_NORMAL_COMPLETION;
  if (!usbd_xfer_queue::of(pipe->queue).empty()) return USBD_PENDING_REQUESTS;
  // A pipe without an interface, such as a device's default pipe, is on no interface list.
  if (pipe->iface != nullptr) usbd_pipe_list::remove(pipe);
  pipe->endpoint->refcnt--;
  // The controller lets go of the pipe first, while its record and repeating transfer are still
  // there. Only then is their memory released.
  pipe->methods->close(pipe);
  if (pipe->intrxfer != nullptr) (void)usbd_free_xfer(pipe->intrxfer);
  free(pipe, M_USB);
  return USBD_NORMAL_COMPLETION;
}

// Cancels whatever is queued, from the head on. The loop ends only if the controller's abort
// method takes its transfer off the queue, normally by completing it through
// usb_transfer_complete.
usbd_status usbd_ar_pipe(struct usbd_pipe_rec *pipe) {
  // A repeating transfer is not dequeued when it completes, so with repeat still set the loop
  // would meet the same head again and again.
  pipe->repeat = 0;
  // While this is set, usbd_transfer answers USBD_CANCELLED. A callback that resubmits its
  // transfer on cancellation would otherwise refill the queue as fast as it is emptied.
  pipe->aborting = 1;
  auto &q = usbd_xfer_queue::of(pipe->queue);
  while (struct usbd_xfer_rec *xfer = q.first()) pipe->methods->abort(xfer);
  pipe->aborting = 0;
  return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_abort_pipe(struct usbd_pipe_rec *pipe) { return usbd_ar_pipe(pipe); }

usbd_status usbd_abort_default_pipe(struct usbd_dev_rec *dev) { return usbd_abort_pipe(dev->default_pipe); }

// Sleeps until the device has answered, so it is for callers that may sleep. The request travels
// on the default pipe, not on the stalled one.
usbd_status usbd_clear_endpoint_stall(struct usbd_pipe_rec *pipe) {
  usb_device_request_t req;
  clear_halt(pipe, &req);
  return usbd_do_request(pipe->device, &req, nullptr);
}

// Does the same without waiting, as a completion callback needs. The result reports whether the
// request could be queued, not whether the device obeyed.
usbd_status usbd_clear_endpoint_stall_async(struct usbd_pipe_rec *pipe) {
  usb_device_request_t req;
  clear_halt(pipe, &req);
  // The request may live on this stack frame because usbd_setup_default_xfer copies it into the
  // transfer.
  return usbd_do_request_async(pipe->device, &req, nullptr);
}

// Resets the host's side alone; no request goes to the device.
void usbd_clear_endpoint_toggle(struct usbd_pipe_rec *pipe) { pipe->methods->clear_toggle(pipe); }

// Transfers.

struct usbd_xfer_rec *usbd_alloc_xfer(struct usbd_dev_rec *dev) {
  struct usbd_xfer_rec *xfer = dev->bus->methods->allocx(dev->bus);
  if (xfer == nullptr) return nullptr;
  // The release and buffer functions find the bus through this field, so it is set before the
  // transfer is handed out.
  xfer->device = dev;
  callout_init(&xfer->timeout_handle, 0);
  return xfer;
}

// The transfer must be off its pipe's queue by now, or the queue would point at released memory.
usbd_status usbd_free_xfer(struct usbd_xfer_rec *xfer) {
  // The buffer goes first, because the record that describes it lies inside the transfer.
  if (xfer->rqflags & (URQ_DEV_DMABUF | URQ_AUTO_DMABUF)) usbd_free_buffer(xfer);
  xfer->device->bus->methods->freex(xfer->device->bus, xfer);
  return USBD_NORMAL_COMPLETION;
}

// Gives the transfer a DMA buffer that lasts from one use to the next. usbd_transfer then
// allocates none and completion does not release it, so size must cover the longest length the
// transfer will be set up with.
void *usbd_alloc_buffer(struct usbd_xfer_rec *xfer, uint32_t size) {
  struct usbd_bus_rec *bus = xfer->device->bus;
  if (bus->methods->allocm(bus, &xfer->dmabuf, size) != USBD_NORMAL_COMPLETION) return nullptr;
  xfer->rqflags |= URQ_DEV_DMABUF;
  return KERNADDR(&xfer->dmabuf, 0);
}

void usbd_free_buffer(struct usbd_xfer_rec *xfer) {
  // With both marks gone, a later usbd_free_xfer does not release the buffer again.
  xfer->rqflags &= ~(URQ_DEV_DMABUF | URQ_AUTO_DMABUF);
  xfer->device->bus->methods->freem(xfer->device->bus, &xfer->dmabuf);
}

// Answers only for a buffer from usbd_alloc_buffer. One that usbd_transfer allocated for a single
// run is not handed out.
void *usbd_get_buffer(struct usbd_xfer_rec *xfer) {
  if (!(xfer->rqflags & URQ_DEV_DMABUF)) return nullptr;
  return KERNADDR(&xfer->dmabuf, 0);
}

// Prepares a transfer for one run and may be called again on the same transfer once that run is
// over. The buffer marks in rqflags are kept, so a buffer from usbd_alloc_buffer survives reuse.
void usbd_setup_xfer(struct usbd_xfer_rec *xfer, struct usbd_pipe_rec *pipe, void *priv, void *buffer,
                     uint32_t length, uint16_t flags, uint32_t timeout, usbd_callback cb) {
  xfer->pipe = pipe;
  xfer->priv = priv;
  xfer->buffer = buffer;
  xfer->length = length;
  xfer->actlen = 0;
  xfer->flags = flags;
  xfer->timeout = timeout;
  xfer->status = USBD_NOT_STARTED;
  xfer->callback = cb;
  // Without this, a transfer last used for a control request would still take its direction from
  // the old request.
  xfer->rqflags &= ~URQ_REQUEST;
  xfer->nframes = 0;
}

void usbd_setup_default_xfer(struct usbd_xfer_rec *xfer, struct usbd_dev_rec *dev, void *priv,
                             uint32_t timeout, const usb_device_request_t *req, void *buffer, uint32_t length,
                             uint16_t flags, usbd_callback cb) {
  // This call clears URQ_REQUEST, so the flag has to be set after it.
  usbd_setup_xfer(xfer, dev->default_pipe, priv, buffer, length, flags, timeout, cb);
  // The request is copied, so the caller's may be gone before the transfer runs.
  xfer->request = *req;
  xfer->rqflags |= URQ_REQUEST;
}

// The length is zero, so usbd_transfer neither allocates a buffer nor copies data: the driver
// provides one with usbd_alloc_buffer and fills or reads it itself. frlengths is kept by pointer
// and must outlive the transfer.
void usbd_setup_isoc_xfer(struct usbd_xfer_rec *xfer, struct usbd_pipe_rec *pipe, void *priv,
                          uint16_t *frlengths, uint32_t nframes, uint16_t flags, usbd_callback cb) {
  usbd_setup_xfer(xfer, pipe, priv, nullptr, 0, flags, USBD_NO_TIMEOUT, cb);
  xfer->frlengths = frlengths;
  xfer->nframes = static_cast<int>(nframes);
}

// A null pointer skips that value. The count is what was really moved, not the length asked for.
void usbd_get_xfer_status(struct usbd_xfer_rec *xfer, void **priv, void **buffer, uint32_t *count,
                          usbd_status *status) {
  if (priv != nullptr) *priv = xfer->priv;
  if (buffer != nullptr) *buffer = xfer->buffer;
  if (count != nullptr) *count = xfer->actlen;
  if (status != nullptr) *status = xfer->status;
}

// Starts a transfer, and for a synchronous one also waits for its end. USBD_IN_PROGRESS is the
// normal answer for an asynchronous transfer, whose outcome goes to its callback. A refusal is
// returned directly, and usbd_transfer then releases the automatic buffer and unqueues the
// transfer itself.
usbd_status usbd_transfer(struct usbd_xfer_rec *xfer) {
  struct usbd_pipe_rec *pipe = xfer->pipe;
  struct usbd_bus_rec *bus = pipe->device->bus;
  // Cleared before the start: a controller that completes at once sets it during the start, and
  // clearing it later would leave the wait below sleeping for good.
  xfer->done = 0;
  if (pipe->aborting) return USBD_CANCELLED;
  uint32_t size = xfer->length;
  // The controller works on DMA memory, not on the caller's buffer, so a transfer without a buffer
  // of its own borrows one. URQ_AUTO_DMABUF marks it for release on completion or refusal.
  if (size != 0 && !(xfer->rqflags & URQ_DEV_DMABUF)) {
    usbd_status err = bus->methods->allocm(bus, &xfer->dmabuf, size);
    if (err != USBD_NORMAL_COMPLETION) return err;
    xfer->rqflags |= URQ_AUTO_DMABUF;
  }
  // Outgoing data has to be in the DMA buffer before the start. With USBD_NO_COPY the driver has
  // put it there itself.
  if (!(xfer->flags & USBD_NO_COPY) && size != 0 && !usbd_xfer_isread(xfer))
    memcpy(KERNADDR(&xfer->dmabuf, 0), xfer->buffer, size);
  // A controller that completes at once (a polled bus, the root hub) has
  // run the callback already, which may have released an asynchronous
  // transfer: only a refused one is looked at again.
  const bool sync = (xfer->flags & USBD_SYNCHRONOUS) != 0;
  usbd_status err = pipe->methods->transfer(xfer);
  if (err != USBD_IN_PROGRESS && err != USBD_NORMAL_COMPLETION) {
    // No completion will run for a refused transfer, so the borrowed buffer is given back here. A
    // buffer from usbd_alloc_buffer stays.
    if (xfer->rqflags & URQ_AUTO_DMABUF) {
      bus->methods->freem(bus, &xfer->dmabuf);
      xfer->rqflags &= ~URQ_AUTO_DMABUF;
    }
    unqueue_refused(xfer);
  }
  if (!sync || err != USBD_IN_PROGRESS) return err;
  // The completion may already have run (a controller that answers at
  // once); the done flag, not the wake-up, says the transfer finished.
  while (!xfer->done) {
    // On a polled bus usb_transfer_complete sends no wake-up, so sleeping here would never end.
    if (bus->use_polling) panic("usbd_transfer: not done");
    (void)tsleep(xfer, PRIBIO, "usbsyn", 0);
  }
  return xfer->status;
}

// The flag stays in xfer->flags until the next set-up overwrites it.
usbd_status usbd_sync_transfer(struct usbd_xfer_rec *xfer) {
  xfer->flags |= USBD_SYNCHRONOUS;
  return usbd_transfer(xfer);
}

// Tells a controller's transfer method whether to start now. On an idle pipe the first transfer
// gets USBD_NORMAL_COMPLETION and has to be started. A second one, queued while that runs, gets
// USBD_IN_PROGRESS and waits for usbd_start_next.
usbd_status usb_insert_transfer(struct usbd_xfer_rec *xfer) {
  struct usbd_pipe_rec *pipe = xfer->pipe;
  usbd_xfer_queue::of(pipe->queue).insert_tail(xfer);
  if (pipe->running) return USBD_IN_PROGRESS;
  pipe->running = 1;
  return USBD_NORMAL_COMPLETION;
}

// The controller calls this when a transfer has ended, with status and actlen filled in. It copies
// incoming data out, unqueues the transfer unless it repeats, settles the final status, runs the
// callback and starts the next transfer. The order matters, since the callback may release or
// requeue the transfer.
void usb_transfer_complete(struct usbd_xfer_rec *xfer) {
  struct usbd_pipe_rec *pipe = xfer->pipe;
  struct usbd_bus_rec *bus = pipe->device->bus;
  const bool polling = bus->use_polling != 0;
  const bool repeat = pipe->repeat != 0;
  // What is needed after the callback is read into locals here, while the transfer is certain to
  // exist.
  const bool sync = (xfer->flags & USBD_SYNCHRONOUS) != 0;
  const bool erred = xfer->status == USBD_CANCELLED || xfer->status == USBD_TIMEOUT;
  // On a polled bus the pipe counts as idle during the callback, so a transfer queued there is
  // started at once by its own submitter.
  if (polling) pipe->running = 0;

  if (!(xfer->flags & USBD_NO_COPY) && xfer->actlen != 0 && usbd_xfer_isread(xfer)) {
    // A controller's count above the request would copy past the caller's buffer.
    if (xfer->actlen > xfer->length) xfer->actlen = xfer->length;
    memcpy(xfer->buffer, KERNADDR(&xfer->dmabuf, 0), xfer->actlen);
  }
  if (!repeat) {
    // Incoming data has been copied out above, so the borrowed buffer can go now, before the
    // callback might release the whole transfer.
    if (xfer->rqflags & URQ_AUTO_DMABUF) {
      bus->methods->freem(bus, &xfer->dmabuf);
      xfer->rqflags &= ~URQ_AUTO_DMABUF;
    }
    auto &q = usbd_xfer_queue::of(pipe->queue);
    if (q.first() == xfer) q.remove(xfer);
  }
  // The low two bits of bmAttributes give the slot: 0x02, a bulk endpoint, counts in slot 2.
  bus->stats[UE_GET_XFERTYPE(pipe->endpoint->edesc->bmAttributes)]++;
  xfer->done = 1;
  // Settled before the callback so that it sees the final status. A read of 64 bytes that brings
  // 10 reports USBD_SHORT_XFER, unless the driver allowed short transfers.
  if (xfer->status == USBD_NORMAL_COMPLETION && xfer->actlen < xfer->length &&
      !(xfer->flags & USBD_SHORT_XFER_OK))
    xfer->status = USBD_SHORT_XFER;

  // A transfer the callback queues lands behind this one.
  auto &queue = usbd_xfer_queue::of(pipe->queue);
  // Remembered before the callback so that a new tail afterwards shows that the callback queued
  // something. A finished transfer has left the queue already, so requeueing that very one counts
  // as well.
  struct usbd_xfer_rec *const tail = queue.empty() ? nullptr : queue.last();
  // The callback may release the transfer: nothing below reads it after.
  if (repeat) {
    // A repeating transfer is still needed by the done method after the callback, so the callback
    // must not release it.
    if (xfer->callback != nullptr) xfer->callback(xfer, xfer->priv, xfer->status);
    pipe->methods->done(xfer);
  } else {
    // Here the done method comes first, because the callback may release the transfer.
    pipe->methods->done(xfer);
    if (xfer->callback != nullptr) xfer->callback(xfer, xfer->priv, xfer->status);
  }
  // The transfer serves only as the sleep address here. A polled bus has no sleeper to wake.
  if (sync && !polling) wakeup(xfer);

  if (!repeat) {
    // A cancelled or timed-out transfer stops an interface pipe, unless
    // its callback queued the next stage itself (and no abort is under
    // way): that stage starts, or nothing would ever start it.
    const bool queued_by_callback = !pipe->aborting && !queue.empty() && queue.last() != tail;
    // Suppose A times out on an interface pipe with an empty queue and its callback queues B: tail
    // was null and the last entry is now B, so B is started. Had the callback queued nothing, the
    // pipe would go idle. The default pipe, which has no interface, goes on in either case, as
    // unrelated requests share it.
    if (erred && pipe->iface != nullptr && !queued_by_callback)
      pipe->running = 0;
    else
      usbd_start_next(pipe);
  }
}

// Starts the head of the queue, which stays queued until it completes, or marks the pipe idle if
// there is none. An idle mark makes the next usb_insert_transfer tell its caller to start.
void usbd_start_next(struct usbd_pipe_rec *pipe) {
  struct usbd_xfer_rec *xfer = usbd_xfer_queue::of(pipe->queue).first();
  if (xfer == nullptr) {
    pipe->running = 0;
    return;
  }
  usbd_status err = pipe->methods->start(xfer);
  if (err != USBD_IN_PROGRESS) {
    // This is often reached from a completion, with no submitter to return the error to, so it is
    // printed.
    printf("usbd_start_next: error=%d\n", err);
    pipe->running = 0;
  }
}

// Control requests.

usbd_status usbd_do_request(struct usbd_dev_rec *dev, usb_device_request_t *req, void *data) {
  // data must have room for the wLength bytes named in the request. The call sleeps until the
  // request is over.
  return usbd_do_request_flags(dev, req, data, 0, nullptr, USBD_DEFAULT_TIMEOUT);
}

usbd_status usbd_do_request_flags(struct usbd_dev_rec *dev, usb_device_request_t *req, void *data,
                                  uint16_t flags, int *actlen, uint32_t timeout) {
  return usbd_do_request_flags_pipe(dev, dev->default_pipe, req, data, flags, actlen, timeout);
}

// Runs one control request to its end on the given pipe. *actlen is written after a failed
// transfer too, but not when no transfer could be allocated.
usbd_status usbd_do_request_flags_pipe(struct usbd_dev_rec *dev, struct usbd_pipe_rec *pipe,
                                       usb_device_request_t *req, void *data, uint16_t flags, int *actlen,
                                       uint32_t timeout) {
  struct usbd_xfer_rec *xfer = usbd_alloc_xfer(dev);
  if (xfer == nullptr) return USBD_NOMEM;
  usbd_setup_default_xfer(xfer, dev, nullptr, timeout, req, data, UGETW(req->wLength), flags, nullptr);
  // The set-up above always picks the default pipe, so the caller's choice is put in afterwards.
  xfer->pipe = pipe;
  usbd_status err = usbd_sync_transfer(xfer);
  if (actlen != nullptr) *actlen = static_cast<int>(xfer->actlen);
  if (err == USBD_STALLED) {
    // The default pipe may be halted too: look, and clear it if so. The
    // caller still sees the stall.
    usb_device_request_t treq;
    usb_status_t status;
    // Both follow-up requests name endpoint 0 and reuse the transfer that has just finished. Their
    // data may lie on this stack, because a synchronous transfer is over before the call returns.
    fill_request(&treq, UT_READ_ENDPOINT, UR_GET_STATUS, 0, 0, sizeof(status));
    usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, &treq, &status, sizeof(status), 0,
                            nullptr);
    usbd_status nerr = usbd_sync_transfer(xfer);
    // The halt is cleared only if the status was really read and shows it. After a failed read the
    // contents of status mean nothing.
    if (nerr == USBD_NORMAL_COMPLETION && (UGETW(status.wStatus) & UES_HALT)) {
      fill_request(&treq, UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0, 0);
      usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, &treq, nullptr, 0, 0, nullptr);
      (void)usbd_sync_transfer(xfer);
    }
  }
  (void)usbd_free_xfer(xfer);
  return err;
}

// Data sent to the device is copied before the call returns, so its buffer can be reused at once.
// Data to be read arrives at completion, so that buffer must stay valid until then. The device's
// answer is not reported.
usbd_status usbd_do_request_async(struct usbd_dev_rec *dev, usb_device_request_t *req, void *data) {
  struct usbd_xfer_rec *xfer = usbd_alloc_xfer(dev);
  if (xfer == nullptr) return USBD_NOMEM;
  usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, req, data, UGETW(req->wLength), 0,
                          usbd_do_request_async_cb);
  usbd_status err = usbd_transfer(xfer);
  // A refused transfer never reaches its callback, so it is released here. Otherwise the callback
  // owns it and may have released it already.
  if (err != USBD_IN_PROGRESS && err != USBD_NORMAL_COMPLETION) {
    (void)usbd_free_xfer(xfer);
    return err;
  }
  return USBD_NORMAL_COMPLETION;
}

// Descriptors and handles.

usb_config_descriptor_t *usbd_get_config_descriptor(struct usbd_dev_rec *dev) { return dev->cdesc; }

usb_device_descriptor_t *usbd_get_device_descriptor(struct usbd_dev_rec *dev) { return &dev->ddesc; }

usb_interface_descriptor_t *usbd_get_interface_descriptor(struct usbd_iface_rec *iface) { return iface->idesc; }

int usbd_get_speed(struct usbd_dev_rec *dev) { return dev->speed; }

const struct usbd_quirks *usbd_get_quirks(struct usbd_dev_rec *dev) { return dev->quirks; }

// index is the position among the interface's endpoints, not an endpoint address. Positions from 0
// to bNumEndpoints - 1 are valid, and others give null.
usb_endpoint_descriptor_t *usbd_interface2endpoint_descriptor(struct usbd_iface_rec *iface, uint8_t index) {
  if (iface->idesc == nullptr || index >= iface->idesc->bNumEndpoints) return nullptr;
  return iface->endpoints[index].edesc;
}

// Matches the whole address with its direction bit, and returns null if no endpoint has it.
usb_endpoint_descriptor_t *usbd_get_endpoint_descriptor(struct usbd_iface_rec *iface, uint8_t address) {
  for (int i = 0; iface->endpoints != nullptr && i < iface->idesc->bNumEndpoints; i++)
    if (iface->endpoints[i].edesc != nullptr && iface->endpoints[i].edesc->bEndpointAddress == address)
      return iface->endpoints[i].edesc;
  return nullptr;
}

usbd_status usbd_endpoint_count(struct usbd_iface_rec *iface, uint8_t *count) {
  *count = iface->idesc->bNumEndpoints;
  return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_interface_count(struct usbd_dev_rec *dev, uint8_t *count) {
  // Without a configuration descriptor the device is not configured and has no interfaces to
  // count.
  if (dev->cdesc == nullptr) return USBD_NOT_CONFIGURED;
  *count = dev->cdesc->bNumInterface;
  return USBD_NORMAL_COMPLETION;
}

void usbd_interface2device_handle(struct usbd_iface_rec *iface, struct usbd_dev_rec **dev) {
  *dev = iface->device;
}

usbd_status usbd_device2interface_handle(struct usbd_dev_rec *dev, uint8_t ifaceno,
                                         struct usbd_iface_rec **iface) {
  if (dev->cdesc == nullptr) return USBD_NOT_CONFIGURED;
  // ifaceno is an index into the device's interface array. With two interfaces 0 and 1 are valid,
  // and 2 gives USBD_INVAL.
  if (ifaceno >= dev->cdesc->bNumInterface) return USBD_INVAL;
  *iface = &dev->ifaces[ifaceno];
  return USBD_NORMAL_COMPLETION;
}

struct usbd_dev_rec *usbd_pipe2device_handle(struct usbd_pipe_rec *pipe) { return pipe->device; }

int usbd_get_interface_altindex(struct usbd_iface_rec *iface) { return iface->altindex; }

// Each alternate setting has its own interface descriptor with the same interface number, so
// counting those gives the number of settings: 0, 1 and 2 make three.
int usbd_get_no_alts(usb_config_descriptor_t *cdesc, int ifaceno) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(cdesc);
  const uint8_t *end = p + UGETW(cdesc->wTotalLength);
  int n = 0;
  // The lengths come from the device. Each step checks that the length and type bytes lie inside
  // the configuration, that the length is not zero, which would loop forever, and that the whole
  // descriptor fits.
  while (p + 2 <= end && p[0] != 0 && p + p[0] <= end) {
    auto *d = reinterpret_cast<const usb_interface_descriptor_t *>(p);
    // One shorter than an interface descriptor has no interface number to read.
    if (d->bDescriptorType == UDESC_INTERFACE && d->bLength >= sizeof(*d) && d->bInterfaceNumber == ifaceno)
      n++;
    p += p[0];
  }
  return n;
}

// Switches to another alternate setting, which replaces the endpoint records. Open pipes point
// into those records, so every pipe of the interface must be closed first.
usbd_status usbd_set_interface(struct usbd_iface_rec *iface, int altidx) {
  if (!usbd_pipe_list::of(iface->pipes).empty()) return USBD_IN_USE;
  // A refused alternate setting leaves the interface as it was.
  usb_interface_descriptor_t *oldidesc = iface->idesc;
  // The old array is kept until the new one has been built, so it can be put back on failure.
  struct usbd_endpoint_rec *oldendpoints = iface->endpoints;
  int oldalt = iface->altindex;
  usbd_status err = usbd_fill_iface_data(iface->device, iface->index, altidx);
  if (err != USBD_NORMAL_COMPLETION) {
    iface->idesc = oldidesc;
    iface->endpoints = oldendpoints;
    iface->altindex = oldalt;
    return err;
  }
  if (oldendpoints != nullptr) free(oldendpoints, M_USB);
  usb_device_request_t req;
  // The request carries the number found in the new descriptor, not altidx, which is merely a
  // position.
  fill_request(&req, UT_WRITE_INTERFACE, UR_SET_INTERFACE, iface->idesc->bAlternateSetting,
               iface->idesc->bInterfaceNumber, 0);
  return usbd_do_request(iface->device, &req, nullptr);
}

// The device answers with one byte, so aiface needs room for just that.
usbd_status usbd_get_interface(struct usbd_iface_rec *iface, uint8_t *aiface) {
  usb_device_request_t req;
  fill_request(&req, UT_READ_INTERFACE, UR_GET_INTERFACE, 0, iface->idesc->bInterfaceNumber, 1);
  return usbd_do_request(iface->device, &req, aiface);
}

// Reads string si in the device's first language as single-byte text. buf is emptied first, so it
// holds a valid string after an error too.
usbd_status usbd_get_string(struct usbd_dev_rec *dev, int si, char *buf) {
  buf[0] = '\0';
  // Index 0 is the table of languages, and descriptors use it to say that there is no string.
  if (si == 0) return USBD_INVAL;
  const bool swap = (dev->quirks->uq_flags & UQ_SWAP_UNICODE) != 0;
  if (dev->quirks->uq_flags & UQ_NO_STRINGS) return USBD_STALLED;
  usb_string_descriptor_t us;
  int size;
  // -1 means the language has not been asked for yet. The answer is kept in the device, so the
  // table is read once. It needs at least 4 bytes, two of header and two for one language; with
  // less, language 0 is used.
  if (dev->langid == -1) {
    usbd_status err = usbd_get_string_desc(dev, 0, 0, &us, &size);
    if (err != USBD_NORMAL_COMPLETION || size < 4)
      dev->langid = 0;
    else
      dev->langid = static_cast<int16_t>(UGETW(us.bString[0]));
  }
  usbd_status err = usbd_get_string_desc(dev, si, static_cast<uint16_t>(dev->langid), &us, &size);
  if (err != USBD_NORMAL_COMPLETION) return err;
  char *s = buf;
  // A size of 10 is a two-byte header and four two-byte characters, so n is 4. A size below 4
  // gives no characters.
  for (int i = 0, n = size / 2 - 1; i < n; i++) {
    uint16_t c = UGETW(us.bString[i]);
    // 0x0041 becomes 'A', and so does 0x4100 on a device marked as swapping its bytes. A character
    // that fits neither way, such as 0x20AC, becomes '?'.
    if ((c & 0xff00) == 0)
      *s++ = static_cast<char>(c);
    else if ((c & 0x00ff) == 0 && swap)
      *s++ = static_cast<char>(c >> 8);
    else
      *s++ = '?';
  }
  *s = '\0';
  return USBD_NORMAL_COMPLETION;
}

// Without a configuration both ends are equal, so the first step already reports the end. The
// iterator points into the device's descriptor, which must stay in place during the walk.
void usb_desc_iter_init(struct usbd_dev_rec *dev, struct usbd_desc_iter *iter) {
  const usb_config_descriptor_t *cd = usbd_get_config_descriptor(dev);
  iter->cur = reinterpret_cast<const uint8_t *>(cd);
  iter->end = cd == nullptr ? iter->cur : iter->cur + UGETW(cd->wTotalLength);
}

// Returns the descriptor at cur and moves past it: from offset 0, a length of 9 leaves cur at
// offset 9. Null means the end or a malformed descriptor, and the printed message is what tells
// them apart.
const usb_descriptor_t *usb_desc_iter_next(struct usbd_desc_iter *iter) {
  if (iter->cur == iter->end) return nullptr;
  const uint8_t *cur = iter->cur;
  iter->cur = iter->end;  // every failure below ends the walk
  if (cur + sizeof(usb_descriptor_t) >= iter->end) {
    printf("usb_desc_iter_next: bad descriptor\n");
    return nullptr;
  }
  if (cur[0] == 0) {
    printf("usb_desc_iter_next: descriptor length = 0\n");
    return nullptr;
  }
  if (cur + cur[0] > iter->end) {
    printf("usb_desc_iter_next: descriptor length too large\n");
    return nullptr;
  }
  iter->cur = cur + cur[0];
  return reinterpret_cast<const usb_descriptor_t *>(cur);
}

// Searches a table of any entry type, size bytes apart, whose entries begin with a 16-bit vendor
// and a 16-bit product. The first match wins, so an exact entry must come before a 0xffff entry of
// the same vendor, which accepts any product.
const void *usb_match_device(const void *tbl, size_t nentries, size_t size, uint16_t vendor, uint16_t product) {
  const uint8_t *p = static_cast<const uint8_t *>(tbl);
  for (size_t i = 0; i < nentries; i++, p += size) {
    uint16_t v, pr;
    // Copied out because the entry's type, and so its alignment, is unknown here.
    memcpy(&v, p, sizeof(v));
    memcpy(&pr, p + 2, sizeof(pr));
    if (v == vendor && (pr == product || pr == 0xffff)) return p;
  }
  return nullptr;
}

// Polling and small operations.

void usbd_dopoll(struct usbd_dev_rec *dev) { dev->bus->methods->poll(dev->bus); }

// Calls nest: polling ends when each switch on has been matched by a switch off.
void usbd_set_polling(struct usbd_dev_rec *dev, int on) {
  struct usbd_bus_rec *bus = dev->bus;
  if (on)
    bus->use_polling++;
  else
    bus->use_polling--;
  // Nothing is left pending while the bus polls.
  if (bus->use_polling) bus->methods->softintr(bus);
}

// Answers 1 at most once per clock second for a given last, which the caller keeps between calls.
// Five calls within one second give 1 and then four times 0, enough to hold back repeated
// messages.
int usbd_ratecheck(struct timeval *last) {
  if (last->tv_sec == time_second) return 0;
  last->tv_sec = time_second;
  return 1;
}

void usbd_init(void) { usb_nbuses++; }

void usbd_finish(void) { --usb_nbuses; }

int usbd_driver_load(struct module *, int, void *) { return 0; }

}  // extern "C"
