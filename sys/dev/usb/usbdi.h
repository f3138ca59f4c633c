/*
 * Lets drivers talk to a device without knowing its host controller. A driver opens a pipe on an
 * endpoint address, allocates a transfer, sets it up and hands it to usbd_transfer, then learns
 * the outcome from its callback or, for a synchronous transfer, from the return value. Control
 * requests wrap that sequence in a single call on the device's default pipe. Before closing a pipe
 * a driver aborts it, and it releases the transfers it allocated.
 */
#pragma once
// The USB driver interface: how clients open pipes, fill and start
// transfers, run control requests and read a device's descriptors. Every
// operation answers one of the status codes below.

#include "dev/usb/usbdivar.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"

// The values run without gaps because usbd_errstr uses them as table indexes.
enum : int {
  USBD_NORMAL_COMPLETION = 0,
  // Not a failure: the transfer is queued or running, and its result comes later.
  USBD_IN_PROGRESS = 1,
  // The answer of usbd_close_pipe while transfers are still queued.
  USBD_PENDING_REQUESTS = 2,
  // The status a transfer has between its set-up and its completion.
  USBD_NOT_STARTED = 3,
  USBD_INVAL = 4,
  USBD_NOMEM = 5,
  // Also returned at once by usbd_transfer while the pipe is being aborted.
  USBD_CANCELLED = 6,
  USBD_BAD_ADDRESS = 7,
  USBD_IN_USE = 8,
  USBD_NO_ADDR = 9,
  USBD_SET_ADDR_FAILED = 10,
  USBD_NO_POWER = 11,
  USBD_TOO_DEEP = 12,
  USBD_IOERROR = 13,
  USBD_NOT_CONFIGURED = 14,
  USBD_TIMEOUT = 15,
  // Fewer bytes arrived than were asked for and the transfer did not carry USBD_SHORT_XFER_OK. The
  // bytes that came have been delivered.
  USBD_SHORT_XFER = 16,
  // The endpoint refused. usbd_clear_endpoint_stall makes an interface's endpoint usable again.
  USBD_STALLED = 17,
  USBD_INTERRUPTED = 18,
  // One above the last code: the size of the text table and the limit usbd_errstr tests against.
  USBD_ERROR_MAX = 19,
};

// A flag for opening a pipe, not for a transfer: the open fails with USBD_IN_USE if the endpoint
// already has a pipe.
#define USBD_EXCLUSIVE_USE 0x01
#define USBD_DEFAULT_INTERVAL (-1)
#define USBD_NO_TIMEOUT 0
#define USBD_DEFAULT_TIMEOUT 5000

MALLOC_DECLARE(M_USB);
MALLOC_DECLARE(M_USBDEV);
MALLOC_DECLARE(M_USBHC);

// Walks the descriptors of a device's configuration.
struct usbd_desc_iter {
  // The next descriptor to hand out; equal to end once the walk is over.
  const uint8_t *cur;
  // One past the last byte, as given by the configuration's total length.
  const uint8_t *end;
};

__BEGIN_DECLS
const char *usbd_errstr(usbd_status err);

usbd_status usbd_open_pipe(struct usbd_iface_rec *iface, uint8_t address, uint8_t flags,
                           struct usbd_pipe_rec **pipe);
usbd_status usbd_open_pipe_ival(struct usbd_iface_rec *iface, uint8_t address, uint8_t flags,
                                struct usbd_pipe_rec **pipe, int ival);
// flags are transfer flags here, unlike in the two opens above. The pipe keeps the transfer, so
// the caller does not release it but aborts and closes the pipe.
usbd_status usbd_open_pipe_intr(struct usbd_iface_rec *iface, uint8_t address, uint8_t flags,
                                struct usbd_pipe_rec **pipe, void *priv, void *buffer, uint32_t len,
                                usbd_callback cb, int ival);
usbd_status usbd_close_pipe(struct usbd_pipe_rec *pipe);
usbd_status usbd_abort_pipe(struct usbd_pipe_rec *pipe);
usbd_status usbd_ar_pipe(struct usbd_pipe_rec *pipe);
usbd_status usbd_abort_default_pipe(struct usbd_dev_rec *dev);
usbd_status usbd_clear_endpoint_stall(struct usbd_pipe_rec *pipe);
usbd_status usbd_clear_endpoint_stall_async(struct usbd_pipe_rec *pipe);
void usbd_clear_endpoint_toggle(struct usbd_pipe_rec *pipe);

struct usbd_xfer_rec *usbd_alloc_xfer(struct usbd_dev_rec *dev);
// Also releases the DMA buffer, so a separate usbd_free_buffer is not needed before it.
usbd_status usbd_free_xfer(struct usbd_xfer_rec *xfer);
void *usbd_alloc_buffer(struct usbd_xfer_rec *xfer, uint32_t size);
void usbd_free_buffer(struct usbd_xfer_rec *xfer);
void *usbd_get_buffer(struct usbd_xfer_rec *xfer);
// Must precede each usbd_transfer of a reused transfer, as it resets the count, status and flags.
void usbd_setup_xfer(struct usbd_xfer_rec *xfer, struct usbd_pipe_rec *pipe, void *priv, void *buffer,
                     uint32_t length, uint16_t flags, uint32_t timeout, usbd_callback cb);
void usbd_setup_default_xfer(struct usbd_xfer_rec *xfer, struct usbd_dev_rec *dev, void *priv,
                             uint32_t timeout, const usb_device_request_t *req, void *buffer, uint32_t length,
                             uint16_t flags, usbd_callback cb);
void usbd_setup_isoc_xfer(struct usbd_xfer_rec *xfer, struct usbd_pipe_rec *pipe, void *priv,
                          uint16_t *frlengths, uint32_t nframes, uint16_t flags, usbd_callback cb);
void usbd_get_xfer_status(struct usbd_xfer_rec *xfer, void **priv, void **buffer, uint32_t *count,
                          usbd_status *status);
// Callers of an asynchronous transfer must accept USBD_IN_PROGRESS as success and not touch the
// transfer until its callback.
usbd_status usbd_transfer(struct usbd_xfer_rec *xfer);
usbd_status usbd_sync_transfer(struct usbd_xfer_rec *xfer);

usbd_status usbd_do_request(struct usbd_dev_rec *dev, usb_device_request_t *req, void *data);
// A null actlen is allowed when the count does not matter.
usbd_status usbd_do_request_flags(struct usbd_dev_rec *dev, usb_device_request_t *req, void *data,
                                  uint16_t flags, int *actlen, uint32_t timeout);
usbd_status usbd_do_request_flags_pipe(struct usbd_dev_rec *dev, struct usbd_pipe_rec *pipe,
                                       usb_device_request_t *req, void *data, uint16_t flags, int *actlen,
                                       uint32_t timeout);
// USBD_NORMAL_COMPLETION says that the request was queued, not that the device has carried it out.
usbd_status usbd_do_request_async(struct usbd_dev_rec *dev, usb_device_request_t *req, void *data);

usb_config_descriptor_t *usbd_get_config_descriptor(struct usbd_dev_rec *dev);
usb_device_descriptor_t *usbd_get_device_descriptor(struct usbd_dev_rec *dev);
usb_interface_descriptor_t *usbd_get_interface_descriptor(struct usbd_iface_rec *iface);
int usbd_get_speed(struct usbd_dev_rec *dev);
const struct usbd_quirks *usbd_get_quirks(struct usbd_dev_rec *dev);
usb_endpoint_descriptor_t *usbd_interface2endpoint_descriptor(struct usbd_iface_rec *iface, uint8_t index);
usb_endpoint_descriptor_t *usbd_get_endpoint_descriptor(struct usbd_iface_rec *iface, uint8_t address);
usbd_status usbd_endpoint_count(struct usbd_iface_rec *iface, uint8_t *count);
usbd_status usbd_interface_count(struct usbd_dev_rec *dev, uint8_t *count);
void usbd_interface2device_handle(struct usbd_iface_rec *iface, struct usbd_dev_rec **dev);
usbd_status usbd_device2interface_handle(struct usbd_dev_rec *dev, uint8_t ifaceno,
                                         struct usbd_iface_rec **iface);
struct usbd_dev_rec *usbd_pipe2device_handle(struct usbd_pipe_rec *pipe);
int usbd_get_interface_altindex(struct usbd_iface_rec *iface);
int usbd_get_no_alts(usb_config_descriptor_t *cdesc, int ifaceno);
usbd_status usbd_set_interface(struct usbd_iface_rec *iface, int altidx);
usbd_status usbd_get_interface(struct usbd_iface_rec *iface, uint8_t *aiface);
// buf holds USB_MAX_STRING_LEN bytes.
usbd_status usbd_get_string(struct usbd_dev_rec *dev, int si, char *buf);

void usb_desc_iter_init(struct usbd_dev_rec *dev, struct usbd_desc_iter *iter);
const usb_descriptor_t *usb_desc_iter_next(struct usbd_desc_iter *iter);
// Returns a pointer into tbl, or null, which the caller casts back to its entry type.
const void *usb_match_device(const void *tbl, size_t nentries, size_t size, uint16_t vendor, uint16_t product);

void usbd_dopoll(struct usbd_dev_rec *dev);
// Each call with on set needs a later one with it clear.
void usbd_set_polling(struct usbd_dev_rec *dev, int on);
int usbd_ratecheck(struct timeval *last);
void usbd_init(void);
void usbd_finish(void);
int usbd_driver_load(struct module *mod, int what, void *arg);
__END_DECLS
