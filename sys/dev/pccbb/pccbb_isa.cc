// The bridge's ISA side: PC Card controllers that sit on the ISA bus are
// recognised by their Plug and Play ids, but this system drives none of
// them, so the attachment never takes one.

#include "dev/pccbb/pccbbvar.h"

#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "isa/isavar.h"
#include "kern/bus_if.h"
#include "kern/device_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/sysctl.h"

// Interrupts an ISA controller may route.
int cbb_isa_intr_mask = 0xDEB8;  // IRQs 3, 4, 5, 7, 9, 10, 11, 12, 14, 15

SYSCTL_NODE(_hw, OID_AUTO, pcic, CTLFLAG_RD, nullptr, "PC Card ISA bridge parameters");
TUNABLE_INT("hw.cbb.intr_mask", &cbb_isa_intr_mask);
SYSCTL_INT(_hw_pcic, OID_AUTO, intr_mask, CTLFLAG_RD, &cbb_isa_intr_mask, 0,
           "Mask of allowable interrupts for this laptop.  The default is generally\n"
           "correct, but some laptops do not route all the IRQ pins to the bridge to\n"
           "save wires.  Sometimes you need a more restrictive mask because some of the\n"
           "hardware in your laptop may not have a driver so its IRQ might not be\n"
           "allocated.");

namespace {

struct isa_pnp_id pcic_ids[] = {
    {pnp_id("AEI0218"), nullptr}, {pnp_id("IBM3765"), nullptr}, {pnp_id("PNP0E00"), nullptr},
    {pnp_id("PNP0E01"), nullptr}, {pnp_id("PNP0E02"), nullptr}, {pnp_id("PNP0E03"), nullptr},
    {pnp_id("SCM0469"), nullptr}, {0, nullptr},
};

}  // namespace

extern "C" {

// The controller's resources are never taken, so the socket is never
// reached.
int cbb_isa_activate(device_t) { return ENOMEM; }

void cbb_isa_deactivate(device_t) {}

int cbb_isa_probe(device_t dev) {
  const int error = ISA_PNP_PROBE(device_get_parent(dev), dev, pcic_ids);
  if (error != 0 && error != ENOENT) return error;
  return cbb_isa_activate(dev);
}

int cbb_isa_attach(device_t) { return ENOMEM; }

}  // extern "C"

namespace {

devclass_t cbb_isa_devclass;

const struct kobj_method_entry cbb_isa_methods[] = {
    KOBJMETHOD(device_probe, cbb_isa_probe),
    KOBJMETHOD(device_attach, cbb_isa_attach),
    CBB_BRIDGE_METHODS,
    KOBJMETHOD_END,
};

}  // namespace

extern "C" {
DEFINE_CLASS_0(cbb, cbb_isa_driver, cbb_isa_methods, sizeof(struct cbb_softc));
}
DRIVER_MODULE(cbb, isa, cbb_isa_driver, cbb_isa_devclass, nullptr, nullptr);
MODULE_DEPEND(cbb_isa, exca, 1, 1, 1);
