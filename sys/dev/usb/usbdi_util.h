/*
 * Declares calls that hide the building of a USB request behind one function each and report the
 * outcome as a usbd_status. Calls about the whole device, a hub or its ports take a usbd_dev_rec,
 * while most HID calls take the usbd_iface_rec they concern. The two transfer calls instead work
 * on a transfer and a pipe that the caller already holds.
 */
#pragma once
// Small synchronous wrappers of the standard, hub and HID requests,
// blocking bulk and interrupt transfers, a descriptor search and the
// detach wait of drivers.

#include "dev/usb/usbdi.h"
#include "sys/cdefs.h"

struct malloc_type;

__BEGIN_DECLS
usbd_status usbd_get_desc(struct usbd_dev_rec *dev, int type, int index, int len, void *desc);
usbd_status usbd_get_config_desc(struct usbd_dev_rec *dev, int confidx, usb_config_descriptor_t *d);
// A configuration descriptor has variable length: wTotalLength in the fixed part that
// usbd_get_config_desc fetches gives the size needed here.
usbd_status usbd_get_config_desc_full(struct usbd_dev_rec *dev, int conf, void *d, int size);
usbd_status usbd_get_device_desc(struct usbd_dev_rec *dev, usb_device_descriptor_t *d);
usbd_status usbd_get_config(struct usbd_dev_rec *dev, uint8_t *conf);
usbd_status usbd_get_device_status(struct usbd_dev_rec *dev, usb_status_t *st);
usbd_status usbd_set_address(struct usbd_dev_rec *dev, int addr);
usbd_status usbd_get_hub_status(struct usbd_dev_rec *dev, usb_hub_status_t *st);
usbd_status usbd_clear_hub_feature(struct usbd_dev_rec *dev, int sel);
usbd_status usbd_set_hub_feature(struct usbd_dev_rec *dev, int sel);
usbd_status usbd_get_port_status(struct usbd_dev_rec *dev, int port, usb_port_status_t *ps);
usbd_status usbd_clear_port_feature(struct usbd_dev_rec *dev, int port, int sel);
usbd_status usbd_set_port_feature(struct usbd_dev_rec *dev, int port, int sel);
usbd_status usbd_get_protocol(struct usbd_iface_rec *iface, uint8_t *report);
usbd_status usbd_set_protocol(struct usbd_iface_rec *iface, int report);
usbd_status usbd_get_report(struct usbd_iface_rec *iface, int type, int id, void *data, int len);
usbd_status usbd_set_report(struct usbd_iface_rec *iface, int type, int id, void *data, int len);
usbd_status usbd_set_report_async(struct usbd_iface_rec *iface, int type, int id, void *data, int len);
usbd_status usbd_set_idle(struct usbd_iface_rec *iface, int duration, int id);
usbd_status usbd_get_report_descriptor(struct usbd_dev_rec *dev, int ifcno, int size, void *d);
usb_hid_descriptor_t *usbd_get_hid_descriptor(struct usbd_iface_rec *iface);
// The buffer returned through descp is allocated with the type mem, so the caller must free it
// with that same type.
usbd_status usbd_read_report_desc(struct usbd_iface_rec *iface, void **descp, int *sizep,
                                  struct malloc_type *mem);
// On entry *size is the length wanted, on return the length moved.
usbd_status usbd_bulk_transfer(struct usbd_xfer_rec *xfer, struct usbd_pipe_rec *pipe, uint16_t flags,
                               uint32_t timeout, void *buf, uint32_t *size, const char *lbl);
usbd_status usbd_intr_transfer(struct usbd_xfer_rec *xfer, struct usbd_pipe_rec *pipe, uint16_t flags,
                               uint32_t timeout, void *buf, uint32_t *size, const char *lbl);
const usb_descriptor_t *usb_find_desc(struct usbd_dev_rec *dev, int type, int subtype);
// Sleeps on dv until usb_detach_wakeup is called with the same device.
void usb_detach_wait(device_t dv);
void usb_detach_wakeup(device_t dv);
__END_DECLS
