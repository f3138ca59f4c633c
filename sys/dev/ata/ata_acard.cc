// Acard controllers: the ATP850, whose two channels cannot run at once,
// and the ATP86x.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
constexpr struct ata_chip_id kAcardIds[] = {
    {0x00051191, 0, 1, 0, ATA_UDMA2, "ATP850"},  {0x00061191, 0, 0, 0, ATA_UDMA4, "ATP860A"},
    {0x00071191, 0, 0, 0, ATA_UDMA4, "ATP860R"}, {0x00081191, 0, 0, 0, ATA_UDMA6, "ATP865A"},
    {0x00091191, 0, 0, 0, ATA_UDMA6, "ATP865R"}, {0, 0, 0, 0, 0, nullptr},
};
constexpr uint8_t kBmStart = 0x01, kBmActive = 0x01, kBmInterrupt = 0x04;

bool atp850(const struct ata_pci_controller *ctlr) { return ctlr->chip->cfg1 == 1; }

int ata_acard_status(device_t dev) {
  auto *ctlr = ata_ctlr(device_get_parent(dev));
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  // On the ATP850 only the channel holding the controller can be asking.
  if (atp850(ctlr) && ATA_LOCKING(dev, ATA_LF_WHICH) != ch->unit) return 0;
  if (ch->dma != nullptr && (ch->dma->flags & ATA_DMA_ACTIVE)) {
    int bmstat = ATA_IDX_INB(ch, ATA_BMSTAT_PORT) & (kBmInterrupt | kBmActive);
    if (bmstat != kBmInterrupt) return 0;
    ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, static_cast<uint8_t>(bmstat));
    ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, ATA_IDX_INB(ch, ATA_BMCMD_PORT) & ~kBmStart);
  }
  return ata_generic_status(dev);
}

int ata_acard_allocate(device_t dev) {
  if (int error = ata_pci_allocate(dev)) return error;
  static_cast<struct ata_channel *>(device_get_softc(dev))->hw.status = ata_acard_status;
  return 0;
}

// The firmware's timings stay; the chip is told which devices run Ultra-DMA
// (the mode number plus one in the device's field, 0 for WDMA2) and its
// DMA clock.
void ata_acard_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  mode = ata_chip_limit(dev, mode, t.ctlr->chip->max_dma, true);
  if (!atp850(t.ctlr)) mode = ata_check_80pin(dev, mode);
  if (ata_chip_setxfer(dev, mode) != 0) return;
  if (mode >= ATA_WDMA2) {
    uint32_t udma = mode >= ATA_UDMA0 ? static_cast<uint32_t>((mode & ATA_MODE_MASK) + 1) : 0;
    if (atp850(t.ctlr)) {
      ata_config_field(t.ctlr_dev, 0x54, 1, 2 * t.devno, 0x3, udma);
      pci_write_config(t.ctlr_dev, 0x4a, 0xa6, 1);
      pci_write_config(t.ctlr_dev, 0x40 + 2 * t.devno, 0x0301, 2);
    } else {
      ata_config_field(t.ctlr_dev, 0x44, 2, 4 * t.devno, 0xf, udma);
      pci_write_config(t.ctlr_dev, 0x4a, 0xa6, 1);
      pci_write_config(t.ctlr_dev, 0x40 + t.devno, 0x31, 1);
    }
  }
  t.atadev->mode = mode;
}

int ata_acard_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  if (atp850(ctlr)) ctlr->locking = ata_serialize;
  ctlr->allocate = ata_acard_allocate;
  ctlr->setmode = ata_acard_setmode;
  return 0;
}
}  // namespace

int ata_acard_ident(device_t dev) { return ata_vendor_ident(dev, kAcardIds, "Acard", ata_acard_chipinit); }
