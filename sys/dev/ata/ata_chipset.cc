// Chip code shared by the controllers: the cable checks, the timing-table
// index of a mode, the ATAPI test, and the generic controller's mode
// setting.

#include "dev/ata/ata.h"

#include "sys/errno.h"
#include "sys/systm.h"

bool ata_atapi(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(device_get_parent(dev)));
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  return (atadev->unit == ATA_MASTER && (ch->devices & ATA_ATAPI_MASTER)) ||
         (atadev->unit == ATA_SLAVE && (ch->devices & ATA_ATAPI_SLAVE));
}

void ata_print_cable(device_t dev, const char *who) {
  device_printf(dev, "DMA limited to UDMA33, %s found non-ATA66 cable\n", who);
}

int ata_check_80pin(device_t dev, int mode) {
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  if (mode > ATA_UDMA2 && !(atadev->param.w[93] & ATA_CABLE_ID)) {
    ata_print_cable(dev, "device");
    mode = ATA_UDMA2;
  }
  return mode;
}

int ata_mode2idx(int mode) {
  if ((mode & ATA_DMA_MASK) == ATA_UDMA0) return (mode & ATA_MODE_MASK) + 8;
  if ((mode & ATA_DMA_MASK) == ATA_WDMA0) return (mode & ATA_MODE_MASK) + 5;
  return (mode & ATA_MODE_MASK) - ATA_PIO0;
}

void ata_generic_setmode(device_t dev, int mode) {
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  mode = ata_limit_mode(atadev, mode, ATA_UDMA2);
  mode = ata_check_80pin(dev, mode);
  if (ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(mode)) == 0) atadev->mode = mode;
}
