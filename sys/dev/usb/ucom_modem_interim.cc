// interim: the USB serial-port driver is not built; the list of operation
// records and the port table are kept here for the components that take a
// port over.

#include "dev/usb/ucom_modem.h"

struct ucom_open_entry ucom_open_bitmap[UCOM_OPEN_PORTS];

namespace {
struct ucom_devm *devm_list;
}

extern "C" {

void register_ucomdev_methods(struct ucom_devm *devm) {
  if (devm == nullptr) return;
  for (struct ucom_devm *d = devm_list; d != nullptr; d = d->next)
    if (d == devm) return;
  devm->next = devm_list;
  devm_list = devm;
}

struct ucom_devm *get_ucomdev_methods(uint16_t porttype) {
  for (struct ucom_devm *d = devm_list; d != nullptr; d = d->next)
    if (d->porttype == porttype) return d;
  return nullptr;
}

void ucom_interim_reset(void) {
  devm_list = nullptr;
  for (auto &e : ucom_open_bitmap) e = {};
}

}  // extern "C"
