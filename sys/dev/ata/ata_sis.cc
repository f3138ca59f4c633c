// SiS controllers, named after the southbridge that holds them: serial
// chips with a link per channel, parallel chips by class.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
enum { kSata = 2, kUdma133New = 3, kUdma100New = 5, kUdma100Old = 6, kUdma66 = 7, kUdma33 = 8 };
constexpr struct ata_chip_id kSisIds[] = {
    {0x01821039, 0x00, kSata, 0, ATA_SA150, "182"},        {0x01811039, 0x00, kSata, 0, ATA_SA150, "181"},
    {0x01801039, 0x00, kSata, 0, ATA_SA150, "180"},        {0x09651039, 0x00, kUdma133New, 0, ATA_UDMA6, "965"},
    {0x09641039, 0x00, kUdma133New, 0, ATA_UDMA6, "964"},  {0x09631039, 0x00, kUdma133New, 0, ATA_UDMA6, "963"},
    {0x09621039, 0x00, kUdma133New, 0, ATA_UDMA6, "962"},  {0x07451039, 0x00, kUdma100New, 0, ATA_UDMA5, "745"},
    {0x07351039, 0x00, kUdma100New, 0, ATA_UDMA5, "735"},  {0x07331039, 0x00, kUdma100New, 0, ATA_UDMA5, "733"},
    {0x06351039, 0x00, kUdma100New, 0, ATA_UDMA5, "635"},  {0x06331039, 0x00, kUdma100New, 0, ATA_UDMA5, "633"},
    {0x07301039, 0x00, kUdma100Old, 0, ATA_UDMA5, "730"},  {0x06301039, 0x30, kUdma100Old, 0, ATA_UDMA5, "630S"},
    {0x06301039, 0x00, kUdma66, 0, ATA_UDMA4, "630"},      {0x06201039, 0x00, kUdma66, 0, ATA_UDMA4, "620"},
    {0x05401039, 0x00, kUdma66, 0, ATA_UDMA4, "540"},      {0x05301039, 0x00, kUdma66, 0, ATA_UDMA4, "530"},
    {0x05501039, 0x00, kUdma66, 0, ATA_UDMA5, "550"},      {0x55131039, 0xc2, kUdma33, 1, ATA_UDMA2, "5513"},
    {0x55131039, 0x00, kUdma33, 1, ATA_WDMA2, "5513"},     {0, 0, 0, 0, 0, nullptr},
};

// A 5513 function inside a 961, 962 or 963 southbridge hides its own id:
// with bit 7 of register 0x57 cleared a 962/963 shows 0x5518, with bit 4
// of register 0x4A set a 961 shows 0x5517. Each register is put back.
constexpr uint32_t kSis962Ide = 0x55181039, kSis961Ide = 0x55171039;
constexpr struct ata_chip_id kSis962 = {kSis962Ide, 0x00, kUdma133New, 0, ATA_UDMA6, "962/963"};
constexpr struct ata_chip_id kSis961 = {kSis961Ide, 0x00, kUdma100New, 0, ATA_UDMA5, "961"};
constexpr uint8_t kSouthIde = 1;  // cfg2 of the 5513 rows

bool shows_id_with(device_t dev, int reg, uint32_t clear, uint32_t set, uint32_t devid) {
  const uint32_t saved = pci_read_config(dev, reg, 1);
  pci_write_config(dev, reg, (saved & ~clear) | set, 1);
  const bool shown = pci_read_config(dev, PCIR_DEVVENDOR, 4) == devid;
  pci_write_config(dev, reg, saved, 1);
  return shown;
}

const struct ata_chip_id *ata_sis_south_ide(device_t dev, const struct ata_chip_id *idx) {
  if (idx == nullptr || idx->cfg2 != kSouthIde) return idx;
  if (shows_id_with(dev, 0x57, 0x80, 0, kSis962Ide)) return &kSis962;
  if (shows_id_with(dev, 0x4a, 0, 0x10, kSis961Ide)) return &kSis961;
  return idx;
}

int ata_sis_allocate(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  return ata_pci_sata_allocate(dev, 0x40 * ch->unit);
}

// The cable bit (set: a 40-wire cable) and the firmware's timings.
void ata_sis_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  mode = ata_chip_limit(dev, mode, t.ctlr->chip->max_dma, false);
  bool forty;
  if (t.ctlr->chip->cfg1 == kUdma133New)
    forty = pci_read_config(t.ctlr_dev, t.ch->unit ? 0x52 : 0x50, 2) & 0x8000;
  else
    forty = pci_read_config(t.ctlr_dev, 0x48, 1) & (t.ch->unit ? 0x20 : 0x10);
  mode = ata_controller_cable(dev, mode, !forty);
  if (ata_chip_setxfer(dev, mode) == 0) t.atadev->mode = mode;
}

int ata_sis_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  if (ctlr->chip->cfg1 != kSata) {
    ctlr->setmode = ata_sis_setmode;
    return 0;
  }
  // The links' registers in the I/O block of base register 5.
  if (ata_ctlr_block(dev, 5, SYS_RES_IOPORT) == nullptr) return ENXIO;
  ctlr->allocate = ata_sis_allocate;
  ctlr->reset = ata_sata_channel_reset;
  ctlr->setmode = ata_sata_setmode;
  return 0;
}
}  // namespace

int ata_sis_ident(device_t dev) {
  // The southbridge sits in a slot up to the controller's own.
  const struct ata_chip_id *idx =
      ata_sis_south_ide(dev, ata_find_chip(dev, kSisIds, -static_cast<int>(pci_get_slot(dev))));
  if (ata_describe_chip(dev, idx, "SiS") != 0) return ENXIO;
  ata_ctlr(dev)->chipinit = ata_sis_chipinit;
  return 0;
}
