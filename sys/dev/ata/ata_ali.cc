// ALi (AcerLabs) controllers: the M5229 parallel chip by revision and the
// M528x serial chips.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
// Sets up ALi controllers by family: ata_ali_chipinit reads the family flag in cfg2 and installs
// the allocate, setmode and reset hooks that the channels use later. Serial chips get their
// channels mapped from paired base registers and use the common serial mode code. Parallel chips
// go through ata_ali_setmode, which limits the mode by chip, cable and device mix before
// programming the timing field.
enum { kOld = 0x1, kNew = 0x2, kSata = 0x4 };
// For serial chips cfg1 is the number of channels; cfg2 holds the family flag. The M5229 rows
// differ by revision.
constexpr struct ata_chip_id kAliIds[] = {
    {0x528910b9, 0x00, 2, kSata, ATA_SA150, "M5289"}, {0x528710b9, 0x00, 4, kSata, ATA_SA150, "M5287"},
    {0x528110b9, 0x00, 2, kSata, ATA_SA150, "M5281"}, {0x522910b9, 0xc5, 0, kNew, ATA_UDMA6, "M5229"},
    {0x522910b9, 0xc4, 0, kNew, ATA_UDMA5, "M5229"},  {0x522910b9, 0xc2, 0, kNew, ATA_UDMA4, "M5229"},
    {0x522910b9, 0x20, 0, kOld, ATA_UDMA2, "M5229"},  {0x522910b9, 0x00, 0, kOld, ATA_WDMA2, "M5229"},
    {0, 0, 0, 0, 0, nullptr},
};
constexpr uint32_t kSouthbridge = 0x153310b9;
// Ultra-DMA timing bytes by UDMA mode.
constexpr uint8_t kUdma[] = {0x0c, 0x0b, 0x0a, 0x09, 0x08, 0x0f, 0x0d};

// Serial channels: channels 0 and 2 in base registers 0/1, 1 and 3 in
// 2/3, the second pair 8 bytes (control 4 bytes) further on.
int ata_ali_sata_allocate(device_t dev) {
  device_t parent = device_get_parent(dev);
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  int pair = ch->unit & 1;
  struct rman_resource *io = ata_ctlr_bar(parent, 2 * pair), *ctl = ata_ctlr_bar(parent, 2 * pair + 1);
  if (io == nullptr || ctl == nullptr) return ENXIO;
  bool second = ch->unit >= 2;
  // Channel 3 has pair 1, so it uses base registers 2 and 3, with its command block at offset 8
  // and its control at 2 + 4 = 6.
  ata_pci_map_channel(dev, io, second ? 8 : 0, ctl, second ? 6 : 2);
  ch->flags |= ATA_NO_SLAVE;
  return 0;
}

// The revision-C2 chip loses its channel in the southbridge across a
// reset: the channel's bit there is cleared and set again.
void ata_ali_reset(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  ata_generic_reset(dev);
  if (device_t sb = ata_find_sibling(device_get_parent(dev), kSouthbridge)) {
    // Channel 0 has bit 0x04 and channel 1 bit 0x08. Both writes derive from one read, so the
    // register's other bits are kept.
    uint32_t bit = 4u << ch->unit;
    uint32_t r58 = pci_read_config(sb, 0x58, 1);
    pci_write_config(sb, 0x58, r58 & ~bit, 1);
    pci_write_config(sb, 0x58, r58 | bit, 1);
  }
}

int ata_ali_allocate(device_t dev) {
  auto *ctlr = ata_ctlr(device_get_parent(dev));
  if (int error = ata_pci_allocate(dev)) return error;
  // Below revision C5 48-bit commands run by PIO.
  if ((ctlr->chip->cfg2 & kNew) && ctlr->chip->chiprev < 0xc5)
    static_cast<struct ata_channel *>(device_get_softc(dev))->flags |= ATA_NO_48BIT_DMA;
  return 0;
}

void ata_ali_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  mode = ata_chip_limit(dev, mode, t.ctlr->chip->max_dma, false);
  if (t.ctlr->chip->cfg2 & kNew) {
    // A set bit reports a 40-wire cable on the channel.
    mode = ata_controller_cable(dev, mode, !(pci_read_config(t.ctlr_dev, 0x4a, 1) & (1u << t.ch->unit)));
  } else {
    t.ch->flags |= ATA_ATAPI_DMA_RO;
    // Two packet devices on one channel of an old chip are both held to PIO.
    if ((t.ch->devices & ATA_ATAPI_MASTER) && (t.ch->devices & ATA_ATAPI_SLAVE) && mode >= ATA_DMA) {
      device_printf(dev, "two atapi devices on this channel, no DMA\n");
      mode = ata_limit_mode(t.atadev, mode, ATA_PIO_MAX);
    }
  }
  // If the device refuses the mode, the chip's timing and the recorded mode stay as they were.
  if (ata_chip_setxfer(dev, mode) != 0) return;
  uint32_t udma = mode >= ATA_UDMA0 ? kUdma[(mode & ATA_MODE_MASK) < 7 ? mode & ATA_MODE_MASK : 6] : 0;
  // Four bits per device: device 3 in UDMA5 puts 0x0f in bits 12-15. A mode below Ultra-DMA writes
  // 0, which clears a setting left from before.
  ata_config_field(t.ctlr_dev, 0x54, 2, 4 * t.devno, 0xf, udma);
  t.atadev->mode = mode;
}

int ata_ali_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  const struct ata_chip_id *chip = ctlr->chip;
  if (ata_setup_interrupt(dev)) return ENXIO;
  if (chip->cfg2 & kSata) {
    ctlr->channels = chip->cfg1;
    ctlr->allocate = ata_ali_sata_allocate;
    ctlr->setmode = ata_sata_setmode;
    // Clears the PCI interrupt-disable bit so that the chip can raise its interrupt line.
    pci_write_config(dev, PCIR_COMMAND, pci_read_config(dev, PCIR_COMMAND, 2) & ~0x0400u, 2);
    return 0;
  }
  if (chip->cfg2 & kNew) {
    pci_write_config(dev, 0x4a, pci_read_config(dev, 0x4a, 1) | 0x20, 1);
    pci_write_config(dev, 0x4b, pci_read_config(dev, 0x4b, 1) | 0x09, 1);
    pci_write_config(dev, 0x53, pci_read_config(dev, 0x53, 1) | 0x01, 1);
    if (chip->chiprev < 0xc5)
      device_printf(dev,
                    "using PIO transfers above 137GB as workaround for 48bit DMA access bug, expect reduced "
                    "performance\n");
    // Other revisions keep the reset hook they already have.
    if (chip->chiprev == 0xc2) ctlr->reset = ata_ali_reset;
  } else {
    pci_write_config(dev, 0x53, pci_read_config(dev, 0x53, 1) | 0x03, 1);
  }
  ctlr->allocate = ata_ali_allocate;
  ctlr->setmode = ata_ali_setmode;
  return 0;
}
}  // namespace

int ata_ali_ident(device_t dev) { return ata_vendor_ident(dev, kAliIds, "AcerLabs", ata_ali_chipinit); }
