// The serial ports on the ISA bus: matched by hints or by their Plug and
// Play ids, with the unit swap of boards whose second and third ports are
// wired the other way round.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

#include "dev/sio/siovar.h"
#include "isa/isavar.h"
#include "platform/qrv_re.h"

namespace {

// Matches serial ports on the ISA bus and hands them to the shared sio code. Probe checks a device
// against the id table, makes a one-time decision on swapping units 1 and 2, then lets sioprobe
// test the hardware; attach and detach go to the shared routines. The swap flag is the state kept
// here between calls, and it is shared by all devices of this front end.
struct isa_pnp_id sio_ids[] = {
    {pnp_id("PNP0500"), "Standard PC COM port"},
    {pnp_id("PNP0501"), "16550A-compatible COM port"},
    {pnp_id("PNP0502"), "Multiport serial device (non-intelligent 16550)"},
    {pnp_id("PNP0510"), "Generic IRDA-compatible device"},
    {pnp_id("PNP0511"), "Generic IRDA-compatible device"},
    // Internal modems.
    {pnp_id("ACH2012"), nullptr}, {pnp_id("AEI0276"), nullptr}, {pnp_id("AKY0000"), nullptr},
    {pnp_id("AKY1021"), nullptr}, {pnp_id("AZT4001"), nullptr}, {pnp_id("BDP0356"), nullptr},
    {pnp_id("BDP1556"), nullptr}, {pnp_id("BDP3336"), nullptr}, {pnp_id("BRI1400"), nullptr},
    {pnp_id("BRI1500"), nullptr}, {pnp_id("BRI3400"), nullptr}, {pnp_id("BRI9400"), nullptr},
    {pnp_id("BRIB400"), nullptr}, {pnp_id("CIR3000"), nullptr}, {pnp_id("CRD0001"), nullptr},
    {pnp_id("CTL3001"), nullptr}, {pnp_id("DAV0336"), nullptr}, {pnp_id("ETT0001"), nullptr},
    {pnp_id("FUJ0000"), nullptr}, {pnp_id("GVC0012"), nullptr}, {pnp_id("GVC0303"), nullptr},
    {pnp_id("GVC0505"), nullptr}, {pnp_id("GVC1601"), nullptr}, {pnp_id("GVC5000"), nullptr},
    {pnp_id("GWY0038"), nullptr}, {pnp_id("GWY6290"), nullptr}, {pnp_id("IOD0081"), nullptr},
    {pnp_id("IBM0071"), nullptr}, {pnp_id("MAE0021"), nullptr}, {pnp_id("MOT0000"), nullptr},
    {pnp_id("MOT1550"), nullptr}, {pnp_id("MOT15F0"), nullptr}, {pnp_id("MOT4560"), nullptr},
    {pnp_id("NECE761"), nullptr}, {pnp_id("NSC6001"), nullptr}, {pnp_id("OZO8008"), nullptr},
    {pnp_id("OZO800F"), nullptr}, {pnp_id("OZO8039"), nullptr}, {pnp_id("OZO9100"), nullptr},
    {pnp_id("PMC2430"), nullptr}, {pnp_id("ROK0010"), nullptr}, {pnp_id("OMR0012"), nullptr},
    {pnp_id("RSS0250"), nullptr}, {pnp_id("RSS0262"), nullptr}, {pnp_id("SHP1010"), nullptr},
    {pnp_id("SMCF010"), nullptr}, {pnp_id("SMM00C1"), nullptr}, {pnp_id("SUP1290"), nullptr},
    {pnp_id("SUP1310"), nullptr}, {pnp_id("SUP1380"), nullptr}, {pnp_id("SUP1381"), nullptr},
    {pnp_id("SUP1650"), nullptr}, {pnp_id("SUP1670"), nullptr}, {pnp_id("SUP2074"), nullptr},
    {pnp_id("SUP2080"), nullptr}, {pnp_id("SUP2084"), nullptr}, {pnp_id("SUP2171"), nullptr},
    {pnp_id("SUP2480"), nullptr}, {pnp_id("USR0001"), nullptr}, {pnp_id("USR0002"), nullptr},
    {pnp_id("USR0004"), nullptr}, {pnp_id("USR0006"), nullptr}, {pnp_id("USR0011"), nullptr},
    {pnp_id("USR0101"), nullptr}, {pnp_id("USR2030"), nullptr}, {pnp_id("USR2050"), nullptr},
    {pnp_id("USR2070"), nullptr}, {pnp_id("USR3030"), nullptr}, {pnp_id("USR3031"), nullptr},
    {pnp_id("USR3050"), nullptr}, {pnp_id("USR3070"), nullptr}, {pnp_id("USR3090"), nullptr},
    {pnp_id("USR9170"), nullptr}, {pnp_id("USR9190"), nullptr}, {pnp_id("WACF004"), nullptr},
    {pnp_id("WCI0003"), nullptr}, {pnp_id("ZTIA001"), nullptr}, {pnp_id("ZTIF761"), nullptr},
    {0, nullptr},
};
// The count covers 5 generic ids, 78 modems and the zero entry that stops the search, so adding or
// dropping an id means changing this number too.
static_assert(nitems(sio_ids) == 84, "83 ids and the end");

// Set at the first probe that gets past the id check, even on boards that need no swap; a second
// exchange would undo the first.
bool switched;  // the unit swap was done

// Only ENXIO, a Plug and Play id that is not in the table, rejects the device. A hinted port has
// no such id and gets ENOENT, which must fall through to the hardware test.
int sio_isa_probe(device_t dev) {
  if (ISA_PNP_PROBE(device_get_parent(dev), dev, sio_ids) == ENXIO) return ENXIO;
  if (!switched) {
    switched = true;
    // Units count from 0, so the second and third ports are sio1 and sio2.
    if (re_has(RE_F_SIO_SWITCH)) switch_devices(device_get_devclass(dev), 1, 2);
  }
  // The last 0 leaves noprobe off, where the PC Card front end passes 1.
  return sioprobe(dev, 0, 0, 0);
}

// Resource id and clock must agree with those given to sioprobe, so that the port attached is the
// one tested.
int sio_isa_attach(device_t dev) { return sioattach(dev, 0, 0); }

const struct kobj_method_entry sio_isa_methods[] = {
    KOBJMETHOD(device_probe, sio_isa_probe),
    KOBJMETHOD(device_attach, sio_isa_attach),
    KOBJMETHOD(device_detach, siodetach),
    KOBJMETHOD_END,
};

devclass_t sio_isa_devclass;

}  // namespace

extern "C" {
// The size of 0 means the bus allocates no softc for the driver. The class stays outside the
// unnamed namespace because siovar.h declares it with C linkage.
DEFINE_CLASS_0(sio, sio_isa_driver, sio_isa_methods, 0);
}
DRIVER_MODULE(sio, isa, sio_isa_driver, sio_isa_devclass, nullptr, nullptr);
