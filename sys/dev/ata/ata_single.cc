// The single-chip controllers of Cyrix, Cypress and National: one id
// each, Ultra-DMA at most UDMA33 (Cypress: WDMA2), the firmware's timings.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
// Identifies three one-model controllers and hooks up their mode setting. Each ident function
// matches the PCI id through fixed_ident, which stores the chip row and the chipinit function;
// chipinit then claims the interrupt and installs the hooks for DMA limits and modes. Each setmode
// here caps the wanted mode first, sends it to the device, and changes atadev->mode only if the
// device accepted it.
constexpr struct ata_chip_id kCyrixIds[] = {
    {0x01021078, 0, 0, 0, ATA_UDMA2, "5530"},
    {0, 0, 0, 0, 0, nullptr},
};
constexpr struct ata_chip_id kCypressIds[] = {
    {0xc6931080, 0, 0, 0, ATA_WDMA2, "82C693"},
    {0, 0, 0, 0, 0, nullptr},
};
constexpr struct ata_chip_id kNationalIds[] = {
    {0x0502100b, 0, 0, 0, ATA_UDMA2, "SC1100"},
    {0, 0, 0, 0, 0, nullptr},
};

// These engines move at most 0xfc00 bytes, 16-byte aligned.
void ata_small_dmainit(device_t dev) {
  ata_pci_dmainit(dev);
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  // The generic set-up can leave the channel without DMA state, and then there is nothing to
  // narrow.
  if (ch->dma == nullptr) return;
  ch->dma->alignment = 16;
  // 0xfc00 is 64512 bytes, or 126 sectors of 512, so a full 64 KB request does not fit in one
  // transfer.
  ch->dma->max_iosize = 0xfc00;
}

void ata_cyrix_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  mode = ata_chip_limit(dev, mode, ATA_UDMA2, false);
  int error = ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(mode));
  if (bootverbose) device_printf(dev, "%ssetting %s on Cyrix chip\n", error ? "FAILURE " : "", ata_mode2str(mode));
  if (error == 0) t.atadev->mode = mode;
}

int ata_cyrix_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  // Without this resource the small DMA limits are not installed and the generic setmode takes the
  // place of the Cyrix one.
  if (ctlr->r_res1 != nullptr) {
    ctlr->dmainit = ata_small_dmainit;
    ctlr->setmode = ata_cyrix_setmode;
  } else {
    ctlr->setmode = ata_generic_setmode;
  }
  return 0;
}

// Only WDMA2 is programmed (the channel's DMA timing word); other modes
// keep the firmware's timing.
void ata_cypress_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  mode = ata_chip_limit(dev, mode, ATA_WDMA2, false);
  if (mode != ATA_WDMA2) {
    if (ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(mode)) == 0)
      t.atadev->mode = mode;
    return;
  }
  int error = ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, ATA_WDMA2);
  if (bootverbose) device_printf(dev, "%ssetting WDMA2 on Cypress chip\n", error ? "FAILURE " : "");
  if (error) return;
  // There is one 16-bit word per channel, 0x4c for the first and 0x4e for the second, so both
  // drives on a cable share it. It is written only after the device took WDMA2.
  pci_write_config(t.ctlr_dev, t.ch->unit ? 0x4e : 0x4c, 0x2020, 2);
  t.atadev->mode = mode;
}

int ata_cypress_chipinit(device_t dev) {
  if (ata_setup_interrupt(dev)) return ENXIO;
  ata_ctlr(dev)->setmode = ata_cypress_setmode;
  return 0;
}

void ata_national_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  mode = ata_chip_limit(dev, mode, ATA_UDMA2, false);
  if (ata_chip_setxfer_outcome(dev, mode, "National") == 0) t.atadev->mode = mode;
}

int ata_national_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  ctlr->dmainit = ata_small_dmainit;
  ctlr->setmode = ata_national_setmode;
  return 0;
}

// desc must stay valid as long as the device does, since device_set_desc keeps the pointer; the
// callers pass string literals. A device that is not in the table gets ENXIO and is left
// unchanged.
int fixed_ident(device_t dev, const struct ata_chip_id *table, const char *desc, int (*chipinit)(device_t)) {
  const struct ata_chip_id *idx = ata_match_chip(dev, table);
  if (idx == nullptr) return ENXIO;
  device_set_desc(dev, desc);
  ata_ctlr(dev)->chip = idx;
  ata_ctlr(dev)->chipinit = chipinit;
  return 0;
}
}  // namespace

int ata_cyrix_ident(device_t dev) {
  return fixed_ident(dev, kCyrixIds, "Cyrix 5530 ATA33 controller", ata_cyrix_chipinit);
}

int ata_cypress_ident(device_t dev) {
  // The IDE function of the chip is function 1 with the IDE subclass.
  if (pci_get_function(dev) != 1 || pci_get_subclass(dev) != 0x01) return ENXIO;
  return fixed_ident(dev, kCypressIds, "Cypress 82C693 ATA controller", ata_cypress_chipinit);
}

int ata_national_ident(device_t dev) {
  return fixed_ident(dev, kNationalIds, "National Geode SC1100 ATA33 controller", ata_national_chipinit);
}

