// Marvell controllers: recognised by their rows; their ports run their
// transfers through the chip's own request and response queues, whose
// formats this driver does not know, so the controller stays unattached.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
// cfg1: ports; cfg2: the generation (5: SATA150, 6: SATA300).
constexpr struct ata_chip_id kMarvellIds[] = {
    {0x504011ab, 0, 4, 5, ATA_SA150, "88SX5040"}, {0x504111ab, 0, 4, 5, ATA_SA150, "88SX5041"},
    {0x508011ab, 0, 8, 5, ATA_SA150, "88SX5080"}, {0x508111ab, 0, 8, 5, ATA_SA150, "88SX5081"},
    {0x604111ab, 0, 4, 6, ATA_SA300, "88SX6041"}, {0x608111ab, 0, 8, 6, ATA_SA300, "88SX6081"},
    {0, 0, 0, 0, 0, nullptr},
};

int ata_marvell_chipinit(device_t dev) {
  device_printf(dev, "request-queue controllers are not supported\n");
  return ENXIO;
}
}  // namespace

int ata_marvell_ident(device_t dev) { return ata_vendor_ident(dev, kMarvellIds, "Marvell", ata_marvell_chipinit); }
