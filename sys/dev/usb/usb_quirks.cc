// The quirk table: each row names a device by vendor, product and release
// and gives the flags it needs. A device no row names gets the end row's
// zero flags.

#include "dev/usb/usb_quirks.h"

// Matches a device descriptor against a fixed table and hands back a pointer to flags that live as
// long as the program, so callers neither free the result nor test it for null. usbd_no_quirk is
// the empty set for records whose descriptor has not been read yet.
const struct usbd_quirks usbd_no_quirk = {0};

namespace {

// The scan stops at the first row that fits, so a row for one release has to stand before an
// ANY_RELEASE row of the same product. The row with vendor 0 must stay last, as it ends the loop.
constexpr struct usbd_quirk_row usb_quirks[] = {
    {0x0458, 0x0001, 0x0100, {0x0001}},
    {0x1608, 0x0001, 0x0094, {UQ_SWAP_UNICODE}},
    {0x04fa, 0x4201, 0x00a2, {0x0010}},
    {0x04d2, 0x0070, 0x0103, {0x0010}},
    {0x04d2, 0xff05, 0x0000, {0x0040}},
    {0x05c7, 0x2011, 0x0110, {0x0080}},
    {0x0566, 0x2802, 0x0001, {0x0080}},
    {0x0711, 0x0100, 0x0102, {UQ_BUS_POWERED}},
    {0x0711, 0x0210, 0x0102, {UQ_BUS_POWERED}},
    {0x0870, 0x0001, 0x0100, {UQ_ASSUME_CM_OVER_DATA}},
    {0x0474, 0x0701, 0x0000, {UQ_ASSUME_CM_OVER_DATA}},
    {0x0451, 0x1446, 0x0110, {UQ_POWER_CLAIM}},
    {0x0562, 0x0001, 0x0009, {0x0400}},
    {0x1527, 0x0201, 0x0100, {0x0800}},
    {0x03f0, 0x0004, ANY_RELEASE, {0x2000}},
    {0x03f0, 0x0104, ANY_RELEASE, {0x2000}},
    {0x03f0, 0x0204, ANY_RELEASE, {0x2000}},
    {0x03f0, 0x0304, ANY_RELEASE, {0x2000}},
    {0x03f0, 0x0404, ANY_RELEASE, {0x2000}},
    {0x03f0, 0x0212, ANY_RELEASE, {0x2000}},
    {0x0499, 0x4000, ANY_RELEASE, {UQ_ASSUME_CM_OVER_DATA}},
    {0x0499, 0x4004, ANY_RELEASE, {UQ_ASSUME_CM_OVER_DATA}},
    {0x0499, 0x4001, ANY_RELEASE, {UQ_ASSUME_CM_OVER_DATA}},
    {0x0499, 0x4002, ANY_RELEASE, {UQ_ASSUME_CM_OVER_DATA}},
    {0x05c6, 0x3196, ANY_RELEASE, {UQ_ASSUME_CM_OVER_DATA}},
    {0x1004, 0x6000, ANY_RELEASE, {UQ_ASSUME_CM_OVER_DATA}},
    {0x05db, 0x000b, 0x0100, {UQ_ASSUME_CM_OVER_DATA}},
    {0x051d, 0x0002, ANY_RELEASE, {0x8000}},
    {0x1163, 0x0100, ANY_RELEASE, {0x8000}},
    {0x0463, 0x0001, ANY_RELEASE, {0x8000}},
    // Product 0xffff is a product like any other here.
    {0x0463, 0xffff, ANY_RELEASE, {0x8000}},
    {0, 0, 0, {0}},
};

}  // namespace

extern "C" const struct usbd_quirks *usbd_find_quirk(const usb_device_descriptor_t *d) {
  uint16_t vendor = UGETW(d->idVendor), product = UGETW(d->idProduct), release = UGETW(d->bcdDevice);
  const struct usbd_quirk_row *t = usb_quirks;
  // Release 0x0110 of 0x0451/0x1446 gets UQ_POWER_CLAIM; release 0x0111 fits no row and runs on to
  // the end row.
  for (; t->vendor != 0; t++)
    if (t->vendor == vendor && t->product == product && (t->release == ANY_RELEASE || t->release == release))
      break;
  return &t->quirks;
}
