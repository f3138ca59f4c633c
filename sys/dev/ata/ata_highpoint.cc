// HighPoint add-on controllers.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
// The third value, cfg1, selects extra setup in ata_highpoint_chipinit when below 2; the fourth,
// cfg2, is 1 only for the entry that hpt366 tests for. One device id can appear several times,
// told apart by the second value.
constexpr struct ata_chip_id kHighpointIds[] = {
    {0x00081103, 0x07, 3, 0, ATA_UDMA6, "HPT374"}, {0x00051103, 0x02, 2, 0, ATA_UDMA6, "HPT372N"},
    {0x00051103, 0x01, 2, 0, ATA_UDMA6, "HPT372"}, {0x00071103, 0x01, 2, 0, ATA_UDMA6, "HPT371"},
    {0x00041103, 0x05, 2, 0, ATA_UDMA6, "HPT372"}, {0x00041103, 0x03, 1, 0, ATA_UDMA5, "HPT370"},
    {0x00041103, 0x02, 0, 0, ATA_UDMA4, "HPT368"}, {0x00041103, 0x00, 0, 1, ATA_UDMA4, "HPT366"},
    {0x00061103, 0x01, 2, 0, ATA_UDMA6, "HPT302"}, {0, 0, 0, 0, 0, nullptr},
};
constexpr uint32_t kHpt374 = 0x00081103;

bool hpt366(const struct ata_chip_id *chip) { return chip->cfg2 == 1; }

int ata_highpoint_allocate(device_t dev) {
  if (int error = ata_pci_allocate(dev)) return error;
  static_cast<struct ata_channel *>(device_get_softc(dev))->flags |= ATA_ALWAYS_DMASTAT;
  return 0;
}

// The cable bit (set: a 40-wire cable) reads true only while the chip is
// switched to show it; the switch is put back afterwards.
bool eighty_wire(const ata_mode_target &t) {
  // Function 1 of the HPT374 has a switch register per channel, 0x53 or 0x57, and needs bit 7 set;
  // the rest use 0x5b and need bit 0 cleared. The answer is in 0x5a either way: bit 1 for channel
  // 0, bit 0 for channel 1.
  bool second_half = t.ctlr->chip->chipid == kHpt374 && pci_get_function(t.ctlr_dev) == 1;
  int sw = second_half ? (t.ch->unit ? 0x57 : 0x53) : 0x5b;
  uint32_t saved = pci_read_config(t.ctlr_dev, sw, 1);
  pci_write_config(t.ctlr_dev, sw, second_half ? (saved | 0x80) : (saved & ~0x01u), 1);
  uint32_t r5a = pci_read_config(t.ctlr_dev, 0x5a, 1);
  pci_write_config(t.ctlr_dev, sw, saved, 1);
  return !(r5a & (t.ch->unit ? 0x01 : 0x02));
}

// The device is told at most UDMA100; the firmware's timing stays for the
// full mode, which is kept whatever the device answers.
void ata_highpoint_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  mode = ata_chip_limit(dev, mode, t.ctlr->chip->max_dma, hpt366(t.ctlr->chip));
  mode = ata_controller_cable(dev, mode, eighty_wire(t));
  // With UDMA6 allowed by chip and cable, the device is told UDMA5 while atadev->mode becomes
  // UDMA6.
  int told = mode > ATA_UDMA5 ? ATA_UDMA5 : mode;
  int error = ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(told));
  if (bootverbose) device_printf(dev, "%ssetting %s on HighPoint chip\n", error ? "FAILURE " : "", ata_mode2str(told));
  t.atadev->mode = mode;
}

int ata_highpoint_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  const struct ata_chip_id *chip = ctlr->chip;
  // A failure here returns before the registers below are changed or a hook is installed.
  if (ata_setup_interrupt(dev)) return ENXIO;
  if (hpt366(chip)) {
    pci_write_config(dev, 0x51, pci_read_config(dev, 0x51, 1) & ~0x80u, 1);
  } else {
    pci_write_config(dev, 0x51, pci_read_config(dev, 0x51, 1) & ~0x03u, 1);
    pci_write_config(dev, 0x55, pci_read_config(dev, 0x55, 1) & ~0x03u, 1);
    pci_write_config(dev, 0x5a, pci_read_config(dev, 0x5a, 1) & ~0x10u, 1);
    if (chip->cfg1 < 2) {
      pci_write_config(dev, 0x5b, 0x22, 1);
      // Keeps bit 0 as it reads back after the first write, sets bit 5 and clears the rest, so the
      // value written is 0x20 or 0x21.
      pci_write_config(dev, 0x5b, (pci_read_config(dev, 0x5b, 1) & 0x01) | 0x20, 1);
    }
  }
  ctlr->allocate = ata_highpoint_allocate;
  ctlr->setmode = ata_highpoint_setmode;
  return 0;
}

}  // namespace

int ata_highpoint_ident(device_t dev) {
  const struct ata_chip_id *idx = ata_match_chip(dev, kHighpointIds);
  // idx is read only after this call has accepted the match.
  if (ata_describe_chip(dev, idx, "HighPoint") != 0) return ENXIO;
  if (idx->chipid == kHpt374) {
    char buffer[96];
    // The new text is built from the current description, so it needs its own buffer; as that is
    // on the stack, the description must be set by copy.
    snprintf(buffer, sizeof buffer, "%s (channel %s)", device_get_desc(dev),
             pci_get_function(dev) == 0 ? "0+1" : "2+3");
    device_set_desc_copy(dev, buffer);
  }
  ata_ctlr(dev)->chipinit = ata_highpoint_chipinit;
  return 0;
}

