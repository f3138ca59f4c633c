// ITE add-on controllers.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
// Matches a PCI function against a small ID table, prepares its configuration registers, and
// installs a mode setter that narrows the requested mode by chip limit, then by cable, before
// programming it.
constexpr struct ata_chip_id kIteIds[] = {
    {0x82121283, 0, 0, 0, ATA_UDMA6, "IT8212F"},
    {0x82111283, 0, 0, 0, ATA_UDMA6, "IT8211F"},
    {0, 0, 0, 0, 0, nullptr},
};

void ata_ite_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  mode = ata_chip_limit(dev, mode, ATA_UDMA6, false);
  // A set bit reports a 40-wire cable on the channel.
  mode = ata_controller_cable(dev, mode, !(pci_read_config(t.ctlr_dev, 0x40, 2) & (t.ch->unit ? 0x08 : 0x04)));
  // The mode is recorded only when the transfer setup reports 0, so a failed attempt leaves the
  // device's previous mode in place.
  if (ata_chip_setxfer_outcome(dev, mode, "ITE8212F") == 0) t.atadev->mode = mode;
}

int ata_ite_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  pci_write_config(dev, 0x50, pci_read_config(dev, 0x50, 1) & ~0x83u, 1);
  pci_write_config(dev, 0x54, 0x31, 1);
  pci_write_config(dev, 0x56, 0x31, 1);
  ctlr->setmode = ata_ite_setmode;
  return 0;
}
}  // namespace

int ata_ite_ident(device_t dev) { return ata_vendor_ident(dev, kIteIds, "ITE", ata_ite_chipinit); }
