// Descriptors and defaults of the card interface.

#include "dev/pccard/card_if.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
constexpr int kDevBusyPri = 76;
}

extern "C" {

int card_detach_function(device_t child) {
  while (device_get_state(child) >= DS_ATTACHED) {
    int err = device_detach(child);
    if (err == EBUSY) {
      (void)msleep(child, nullptr, kDevBusyPri, "devbusy", hz / 4);
      continue;
    }
    if (err != 0) return err;
  }
  return 0;
}

int null_do_probe(device_t bus, device_t dev) { return CARD_COMPAT_DO_PROBE(device_get_parent(bus), dev); }
int null_do_attach(device_t bus, device_t dev) { return CARD_COMPAT_DO_ATTACH(device_get_parent(bus), dev); }

int pccard_compat_probe(device_t dev) { return CARD_COMPAT_DO_PROBE(device_get_parent(dev), dev); }
int pccard_compat_attach(device_t dev) { return CARD_COMPAT_DO_ATTACH(device_get_parent(dev), dev); }

}  // extern "C"

KOBJ_METHOD_DEFINE(card_set_res_flags, kobj_error_method);
KOBJ_METHOD_DEFINE(card_set_memory_offset, kobj_error_method);
KOBJ_METHOD_DEFINE(card_attach_card, kobj_error_method);
KOBJ_METHOD_DEFINE(card_detach_card, kobj_error_method);
KOBJ_METHOD_DEFINE(card_do_product_lookup, kobj_error_method);
KOBJ_METHOD_DEFINE(card_compat_do_probe, null_do_probe);
KOBJ_METHOD_DEFINE(card_compat_do_attach, null_do_attach);
KOBJ_METHOD_DEFINE(card_compat_match, kobj_error_method);
KOBJ_METHOD_DEFINE(card_compat_probe, kobj_error_method);
KOBJ_METHOD_DEFINE(card_compat_attach, kobj_error_method);
KOBJ_METHOD_DEFINE(card_cis_scan, kobj_error_method);
KOBJ_METHOD_DEFINE(card_attr_read, kobj_error_method);
KOBJ_METHOD_DEFINE(card_attr_write, kobj_error_method);
KOBJ_METHOD_DEFINE(card_ccr_read, kobj_error_method);
KOBJ_METHOD_DEFINE(card_ccr_write, kobj_error_method);

#include "dev/pccard/power_if.h"

KOBJ_METHOD_DEFINE(power_enable_socket, kobj_error_method);
KOBJ_METHOD_DEFINE(power_disable_socket, kobj_error_method);
