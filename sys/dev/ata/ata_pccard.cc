// The PC Card attachment of an ATA channel: a fixed-disk card (or one of
// the known IDE adapters that do not say so) with its taskfile in the
// function's I/O window and its control register either in a port of its
// own or at offset 14 of a window wider than the taskfile. One position,
// 16-bit data only.

#include "dev/ata/ata.h"

#include "dev/pccard/pccardvar.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
constexpr int kIoRid = 0, kCtlRid = 1;
constexpr uint32_t kIoSize = 8, kCtlSize = 1;
constexpr int kWideCtlOffset = 14;

// Adapters whose CIS names no fixed-disk function.
const struct pccard_product ata_pccard_products[] = {
    {nullptr, PCCARD_VENDOR_ANY, PCCARD_PRODUCT_ANY, {"FREECOM", "PCCARD-IDE", nullptr, nullptr}},
    {nullptr, PCCARD_VENDOR_ANY, PCCARD_PRODUCT_ANY, {"EXP   ", "PnPIDE", "F1", nullptr}},
    {nullptr, PCCARD_VENDOR_ANY, PCCARD_PRODUCT_ANY, {"IO DATA", "CBIDE2      ", nullptr, nullptr}},
    {nullptr, PCCARD_VENDOR_ANY, PCCARD_PRODUCT_ANY, {"PCMCIA", "CD-ROM", nullptr, nullptr}},
    {nullptr, PCCARD_VENDOR_ANY, PCCARD_PRODUCT_ANY, {"PCMCIA", "IDE CARD", nullptr, nullptr}},
    {nullptr, 0x0032, 0x2704, {nullptr, nullptr, nullptr, nullptr}},
    {nullptr, PCCARD_VENDOR_ANY, PCCARD_PRODUCT_ANY, {nullptr, "NinjaATA-", nullptr, nullptr}},
    {nullptr, 0, 0, {nullptr, nullptr, nullptr, nullptr}},
};

// Gives the channel's ports back and forgets its register map.
void release_ports(device_t dev, struct ata_channel *ch) {
  struct rman_resource *io = ch->r_io[ATA_DATA].res, *ctl = ch->r_io[ATA_CONTROL].res;
  if (ctl != nullptr && ctl != io) (void)bus_release_resource(dev, SYS_RES_IOPORT, kCtlRid, ctl);
  if (io != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, kIoRid, io);
  for (auto &r : ch->r_io) r = {nullptr, 0};
}
}  // namespace

extern "C" {

int ata_pccard_probe(device_t dev) {
  int type = PCCARD_FUNCTION_UNSPEC;
  if (pccard_get_function(dev, &type) == 0 && type == PCCARD_FUNCTION_DISK) return 0;
  if (pccard_product_lookup(dev, ata_pccard_products, sizeof ata_pccard_products[0], nullptr) != nullptr) return 0;
  return ENXIO;
}

int ata_pccard_attach(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  int rid = kIoRid;
  struct rman_resource *io = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, kIoSize, RF_ACTIVE);
  if (io == nullptr) return ENXIO;
  for (int i = ATA_DATA; i <= ATA_COMMAND; i++) ch->r_io[i] = {io, i};
  ch->r_io[ATA_IDX_ADDR] = {io, 0};
  if (rman_get_size(io) > kIoSize) {
    ch->r_io[ATA_CONTROL] = {io, kWideCtlOffset};
  } else {
    rid = kCtlRid;
    struct rman_resource *ctl = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, kCtlSize, RF_ACTIVE);
    if (ctl == nullptr) {
      release_ports(dev, ch);
      return ENXIO;
    }
    ch->r_io[ATA_CONTROL] = {ctl, 0};
  }
  ata_default_registers(dev);
  ch->unit = 0;
  ch->flags |= ATA_NO_SLAVE | ATA_USE_16BIT;
  ata_generic_hw(dev);
  if (int error = ata_probe(dev)) {
    release_ports(dev, ch);
    return error;
  }
  if (int error = ata_attach(dev)) {
    // A channel that could not take its interrupt keeps no ports either.
    release_ports(dev, ch);
    return error;
  }
  return 0;
}

int ata_pccard_detach(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  if (int error = ata_detach(dev)) return error;
  release_ports(dev, ch);
  return 0;
}

}  // extern "C"

namespace {
const struct kobj_method_entry ata_pccard_methods[] = {
    KOBJMETHOD(device_probe, ata_pccard_probe),
    KOBJMETHOD(device_attach, ata_pccard_attach),
    KOBJMETHOD(device_detach, ata_pccard_detach),
    KOBJMETHOD_END,
};
}  // namespace

DEFINE_CLASS_0(ata, ata_pccard_driver, ata_pccard_methods, sizeof(struct ata_channel));
DRIVER_MODULE(ata, pccard, ata_pccard_driver, ata_devclass, nullptr, nullptr);
