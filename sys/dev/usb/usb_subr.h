/*
 * Declares the steps that bring a device up, from giving it an address to choosing its
 * configuration, and those that take it away again. The driver interface in usbdi.cc builds on
 * them: opening a pipe goes through usbd_setup_pipe, switching an alternate setting through
 * usbd_fill_iface_data, and reading a string through usbd_get_string_desc. The functions work on
 * shared bus, device, interface and pipe records, and most report a usbd_status.
 */
#pragma once
// Device enumeration and configuration: addressing a new device, building
// its interface and endpoint records, pipes on its endpoints, and the texts
// that describe it.

#include "dev/usb/usbdi.h"
#include "sys/cdefs.h"

// Bytes of the line usbd_devinfo writes.
#define USB_DEVINFO_LEN 1024

__BEGIN_DECLS
usbd_status usbd_new_device(device_t parent, struct usbd_bus_rec *bus, int depth, int speed, int port,
                            struct usbd_port_rec *up);
usbd_status usbd_probe_and_attach(device_t parent, struct usbd_dev_rec *dev, int port, int addr);
usbd_status usbd_set_config(struct usbd_dev_rec *dev, int conf);
void usb_disconnect_port(struct usbd_port_rec *up, device_t parent);
void usbd_trim_spaces(char *p);
// The new pipe comes back through *pipe and is not yet on its interface's list;
// usbd_open_pipe_ival links it there.
usbd_status usbd_setup_pipe(struct usbd_dev_rec *dev, struct usbd_iface_rec *iface,
                            struct usbd_endpoint_rec *ep, int ival, struct usbd_pipe_rec **pipe);
void usbd_kill_pipe(struct usbd_pipe_rec *pipe);
// Replaces the interface's descriptor pointer and endpoint array. usbd_set_interface saves the old
// values first and puts them back on an error.
usbd_status usbd_fill_iface_data(struct usbd_dev_rec *dev, int ifaceidx, int altidx);
void usbd_free_iface_data(struct usbd_dev_rec *dev, int ifaceidx);
usb_interface_descriptor_t *usbd_find_idesc(usb_config_descriptor_t *cd, int ifaceidx, int altidx);
usb_endpoint_descriptor_t *usbd_find_edesc(usb_config_descriptor_t *cd, int ifaceidx, int altidx,
                                           int endptidx);
// *sizep counts bytes with the two-byte header, which is why usbd_get_string takes size / 2 - 1
// characters.
usbd_status usbd_get_string_desc(struct usbd_dev_rec *dev, int sindex, int langid,
                                 usb_string_descriptor_t *sdesc, int *sizep);
usbd_status usbd_reload_device_desc(struct usbd_dev_rec *dev);
int usbd_getnewaddr(struct usbd_bus_rec *bus);
usbd_status usbd_set_config_index(struct usbd_dev_rec *dev, int index, int msg);
usbd_status usbd_set_config_no(struct usbd_dev_rec *dev, int no, int msg);
usbd_status usbd_reset_port(struct usbd_dev_rec *dev, int port, usb_port_status_t *ps);
void usbd_remove_device(struct usbd_dev_rec *dev, struct usbd_port_rec *up);
void usb_free_device(struct usbd_dev_rec *dev);
void usbd_devinfo(struct usbd_dev_rec *dev, int showclass, char *cp);
void usbd_devinfo_vp(struct usbd_dev_rec *dev, char *v, char *p, int usedev);
int usbd_printBCD(char *cp, size_t size, int bcd);
void usbd_fill_deviceinfo(struct usbd_dev_rec *dev, struct usb_device_info *di, int usedev);
void usb_delay_ms(struct usbd_bus_rec *bus, u_int ms);
void usbd_delay_ms(struct usbd_dev_rec *dev, u_int ms);
__END_DECLS
