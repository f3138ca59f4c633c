#pragma once
// Devices known to break the rules, and the flags that tell the stack and
// the drivers how to cope with each.

#include "dev/usb/usb.h"
#include "sys/cdefs.h"

#define UQ_SWAP_UNICODE 0x0002  // string descriptors are byte-swapped UTF-16
#define UQ_NO_STRINGS 0x0008    // no usable string descriptors
#define UQ_BUS_POWERED 0x0020   // bus-powered whatever the configuration says
#define UQ_POWER_CLAIM 0x0200   // self-power from the hub descriptor, not GET_STATUS
#define UQ_ASSUME_CM_OVER_DATA 0x1000  // call management over the data interface

struct usbd_quirks {
  uint32_t uq_flags;
};

struct usbd_quirk_row {
  uint16_t vendor;
  uint16_t product;
  uint16_t release;  // bcdDevice; ANY_RELEASE matches every one
  struct usbd_quirks quirks;
};
#define ANY_RELEASE 0xffff

__BEGIN_DECLS
extern const struct usbd_quirks usbd_no_quirk;
const struct usbd_quirks *usbd_find_quirk(const usb_device_descriptor_t *d);
__END_DECLS
