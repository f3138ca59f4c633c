// The port-type method registry of the USB serial ports: the records that
// other parts of the system register for a kind of port, newest first, and
// the five slots that tie serial units 0 to 4 to their type and to the
// record that claimed them. Everything runs under Giant.

#include "dev/usb/ucom_modem.h"

#include "sys/syslog.h"
#include "sys/systm.h"

struct ucom_open_entry ucom_open_bitmap[UCOM_OPEN_PORTS];
struct ucom_devm *ucom_devm_list_head;

extern "C" {

void register_ucomdev_methods(struct ucom_devm *devm) {
  if (devm == nullptr) {
    kern_log(LOG_DEBUG, "%s: NULL devm!\n", __func__);
    return;
  }
  if (devm->porttype > UCOM_PORTTYPE_MAX) {
    kern_log(LOG_DEBUG, "%s: Invalid porttype\n", __func__);
    return;
  }
  if (get_ucomdev_methods(devm->porttype) != nullptr) {
    kern_log(LOG_DEBUG, "%s: The methods for porttype %d already exist\n", __func__, devm->porttype);
    return;
  }
  devm->next = ucom_devm_list_head;
  ucom_devm_list_head = devm;
}

void unregister_ucomdev_methods(struct ucom_devm *devm) {
  if (devm == nullptr) {
    kern_log(LOG_DEBUG, "%s: NULL devm!\n", __func__);
    return;
  }
  for (struct ucom_devm **pp = &ucom_devm_list_head; *pp != nullptr; pp = &(*pp)->next) {
    if (*pp != devm) continue;
    kern_log(LOG_DEBUG, "%s: Unregistering the methods for  porttype %d\n", __func__, devm->porttype);
    for (uint32_t port = 0; port < UCOM_OPEN_PORTS; port++) {
      if (ucom_open_bitmap[port].porttype != devm->porttype || devm->ifd_delete == nullptr) continue;
      kern_log(LOG_DEBUG, "%s: doing ifd delete for the device on port %d\n", __func__, port);
      (void)devm->ifd_delete(port);
    }
    *pp = devm->next;
    devm->next = nullptr;
    return;
  }
}

void ucomdev_attach_all(uint16_t porttype) {
  struct ucom_devm *devm = get_ucomdev_methods(porttype);
  if (devm == nullptr || devm->ifd_add == nullptr) return;
  for (uint32_t port = 0; port < UCOM_OPEN_PORTS; port++) {
    if (ucom_open_bitmap[port].porttype != porttype) continue;
    devm->attached++;
    (void)devm->ifd_add(port, ucom_open_bitmap[port].sc);
  }
}

struct ucom_devm *get_ucomdev_methods(uint16_t porttype) {
  for (struct ucom_devm *d = ucom_devm_list_head; d != nullptr; d = d->next)
    if (d->porttype == porttype) return d;
  return nullptr;
}

struct ucom_devm *get_uport_dev_methods(uint32_t unit) {
  if (unit >= UCOM_OPEN_PORTS || !ucom_open_bitmap[unit].opened_by_modem) return nullptr;
  return ucom_open_bitmap[unit].devm;
}

void ucom_devm_reset(void) {
  ucom_devm_list_head = nullptr;
  for (auto &e : ucom_open_bitmap) e = {};
}

}  // extern "C"
