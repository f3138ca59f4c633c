// The legacy ISA attachment of an ATA channel: eight taskfile ports and a
// control port claimed from the bus (by hints or plug-and-play), 16-bit
// data only.

#include "dev/ata/ata.h"

#include "isa/isa_if.h"
#include "isa/isavar.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
// With the taskfile at 0x1f0, the control port is 0x1f0 + 0x206 = 0x3f6.
constexpr int kIoSize = 8, kCtlOffset = 0x206;

struct isa_pnp_id ata_ids[] = {
    {0x0006d041, "Generic ESDI/IDE/ATA controller"},
    {0x0106d041, "Plus Hardcard II"},
    {0x0206d041, "Plus Hardcard IIXL/EZ"},
    {0x0306d041, "Generic ATA"},
    {0x8006d041, "Standard bus mastering IDE hard disk controller"},
    {0, nullptr},
};
}  // namespace

extern "C" int ata_isa_probe(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  // ENXIO means a plug-and-play id that is not in the table. Other results go on, among them the
  // one for a device without such an id, as set up by hints.
  if (isa_pnp_probe(dev, ata_ids) == ENXIO) return ENXIO;
  int rid = 0;
  struct rman_resource *io = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, kIoSize, RF_ACTIVE);
  if (io == nullptr) return ENXIO;
  uint32_t start, count;
  // The control port is derived from the first range only when the bus has no second one; an
  // existing setting wins.
  if (bus_get_resource(dev, SYS_RES_IOPORT, 1, &start, &count) != 0)
    (void)bus_set_resource(dev, SYS_RES_IOPORT, 1, rman_get_start(io) + kCtlOffset, 1);
  int ctlrid = 1;
  struct rman_resource *ctl = bus_alloc_resource(dev, SYS_RES_IOPORT, &ctlrid, 0, ~0u, 1, RF_ACTIVE);
  // The first range is given back so that this failure leaves no ports claimed.
  if (ctl == nullptr) {
    (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, io);
    return ENXIO;
  }
  // The register index doubles as the port offset, which needs ATA_DATA to ATA_COMMAND to run from
  // 0 to 7.
  for (int i = ATA_DATA; i <= ATA_COMMAND; i++) ch->r_io[i] = {io, i};
  ch->r_io[ATA_CONTROL] = {ctl, 0};
  ch->r_io[ATA_IDX_ADDR] = {io, 0};
  ata_default_registers(dev);
  ch->unit = 0;
  ch->flags |= ATA_USE_16BIT;
  ata_generic_hw(dev);
  // Comes last, once registers, flags and hooks are in place.
  return ata_probe(dev);
}

namespace {
const struct kobj_method_entry ata_isa_methods[] = {
    KOBJMETHOD(device_probe, ata_isa_probe),
    KOBJMETHOD(device_attach, ata_attach),
    KOBJMETHOD(device_suspend, ata_suspend),
    KOBJMETHOD(device_resume, ata_resume),
    KOBJMETHOD_END,
};
}  // namespace

DEFINE_CLASS_0(ata, ata_isa_driver, ata_isa_methods, sizeof(struct ata_channel));
DRIVER_MODULE(ata, isa, ata_isa_driver, ata_devclass, nullptr, nullptr);
