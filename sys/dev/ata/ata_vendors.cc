// Mode setting of the VIA family (VIA, AMD and the parallel nVidia chips)
// and of the ServerWorks/ATI chips: limit by chip and cable, tell the
// device, then program the chip's timing registers.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
// Programs drive timings for the VIA-style and ServerWorks-style controllers, identifies the AMD,
// ServerWorks and VIA chips, and supplies the helpers that other controller drivers share. An
// ident function picks a row of a chip table and stores it with a chipinit function in the
// controller's softc; chipinit installs the setmode hook, which later reads max_dma, cfg1 and cfg2
// back from that row. Setmode works on the ata_mode_target of a drive, whose devno from 0 to 3
// selects the register, byte, nibble or bit belonging to that drive.
constexpr uint8_t kViaTimings[] = {0xa8, 0x65, 0x42, 0x22, 0x20, 0x42, 0x22, 0x20, 0x20};
// The row is the chip's cfg1, with the last row serving 4 and above; the column is the number of
// the Ultra-DMA mode.
constexpr uint8_t kViaUdma[5][7] = {
    {0xc2, 0xc1, 0xc0, 0x00, 0x00, 0x00, 0x00}, {0xee, 0xec, 0xea, 0xe9, 0xe8, 0x00, 0x00},
    {0xf7, 0xf6, 0xf4, 0xf2, 0xf1, 0xf0, 0x00}, {0xf7, 0xf7, 0xf6, 0xf4, 0xf2, 0xf1, 0xf0},
    {0xc2, 0xc1, 0xc0, 0xc4, 0xc5, 0xc6, 0xc7},
};
constexpr uint8_t kServerworksTimings[] = {0x5d, 0x47, 0x34, 0x22, 0x20, 0x34, 0x22, 0x20, 0x20};
constexpr uint8_t kServerworksDma[] = {0x77, 0x21, 0x20};

// Keeps the index within the nine entries of the timing tables: a negative index becomes 0 and
// anything above 8 becomes 8.
int table_index(int mode) {
  int idx = ata_mode2idx(mode);
  return idx < 0 ? 0 : idx > 8 ? 8 : idx;  // every Ultra-DMA mode shares the last entry
}
}  // namespace

void ata_via_family_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  const struct ata_chip_id *chip = t.ctlr->chip;
  // Each drive has its own byte, and the bytes run downwards: devno 0 is at 0x53 and devno 3 at
  // 0x50. The second timing byte lies 8 lower, so devno 2 uses 0x51 and 0x49.
  int reg = ((chip->cfg2 & 0x04) ? 0x63 : 0x53) - t.devno;
  mode = ata_limit_mode(t.atadev, mode, chip->max_dma);
  // With bit 0 of cfg2 set, the controller itself reports the cable, one bit per drive in register
  // 0x42; for other chips the check is left to ata_check_80pin.
  if (chip->cfg2 & 0x01) {
    if (mode > ATA_UDMA2 && !(pci_read_config(t.ctlr_dev, 0x42, 1) & (1u << t.devno))) {
      ata_print_cable(dev, "controller");
      mode = ATA_UDMA2;
    }
  } else {
    mode = ata_check_80pin(dev, mode);
  }
  // This byte is written before the device is told of the mode, the one at reg only after the
  // device has accepted it. Chips with cfg1 3 skip this write.
  if (chip->cfg1 != 3) pci_write_config(t.ctlr_dev, reg - 8, kViaTimings[table_index(mode)], 1);
  if (ata_chip_setxfer(dev, mode) != 0) return;
  if (mode >= ATA_UDMA0)
    pci_write_config(t.ctlr_dev, reg, kViaUdma[chip->cfg1 < 5 ? chip->cfg1 : 4][mode & ATA_MODE_MASK], 1);
  else
    pci_write_config(t.ctlr_dev, reg, 0x8b, 1);
  t.atadev->mode = mode;
}

void ata_serverworks_setmode(device_t dev, int mode) { (void)ata_serverworks_mode(dev, mode); }

// Returns the mode actually set after the limits, or -1 if the device refused it. ata_ati_setmode
// relies on this to write its own PIO field only after success.
int ata_serverworks_mode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  // In the 32-bit timing registers the two drives of a channel are swapped: devno 0, 1, 2 and 3
  // use the bytes at bit 8, 0, 24 and 16.
  int d = t.devno, o = 8 * (d ^ 1);
  mode = ata_limit_mode(t.atadev, mode, t.ctlr->chip->max_dma);
  mode = ata_check_80pin(dev, mode);
  if (ata_chip_setxfer(dev, mode) != 0) return -1;
  uint32_t reg54 = pci_read_config(t.ctlr_dev, 0x54, 1);
  if (mode >= ATA_UDMA0) {
    // Each drive has a nibble holding its Ultra-DMA mode number, so UDMA4 on devno 2 puts 4 into
    // bits 8 to 11. Bit devno of register 0x54 is then set to go with it.
    ata_config_field(t.ctlr_dev, 0x56, 2, 4 * d, 0xf, static_cast<uint32_t>(mode & ATA_MODE_MASK));
    pci_write_config(t.ctlr_dev, 0x54, reg54 | (1u << d), 1);
    ata_config_field(t.ctlr_dev, 0x44, 4, o, 0xff, 0x20);
  } else if (mode >= ATA_WDMA0) {
    // The drive's bit in 0x54 may still be set from an earlier Ultra-DMA mode, so it is cleared
    // for multiword DMA, as it is for PIO below.
    pci_write_config(t.ctlr_dev, 0x54, reg54 & ~(1u << d), 1);
    ata_config_field(t.ctlr_dev, 0x44, 4, o, 0xff, kServerworksDma[mode & ATA_MODE_MASK]);
  } else {
    pci_write_config(t.ctlr_dev, 0x54, reg54 & ~(1u << d), 1);
  }
  ata_config_field(t.ctlr_dev, 0x40, 4, o, 0xff, kServerworksTimings[table_index(mode)]);
  t.atadev->mode = mode;
  return mode;
}

// AMD and ServerWorks controllers: their chip tables, idents and set-up.
namespace {
constexpr struct ata_chip_id kAmdIds[] = {
    {0x74091022, 0, 4, 0, ATA_UDMA4, "756"},
    {0x74111022, 0, 4, 3, ATA_UDMA5, "766"},
    {0x74411022, 0, 4, 1, ATA_UDMA5, "768"},
    {0x74691022, 0, 4, 1, ATA_UDMA6, "8111"},
    {0, 0, 0, 0, 0, nullptr},
};

constexpr struct ata_chip_id kServerworksIds[] = {
    {0x02111166, 0, 0, 0, ATA_UDMA2, "ROSB4"},
    {0x02121166, 0x92, 2, 0, ATA_UDMA5, "CSB5"},
    {0x02121166, 0, 1, 0, ATA_UDMA4, "CSB5"},
    {0x02131166, 0, 2, 0, ATA_UDMA5, "CSB6"},
    {0x02171166, 0, 1, 0, ATA_UDMA4, "CSB6"},
    {0, 0, 0, 0, 0, nullptr},
};
constexpr uint32_t kServerworksSouthbridge = 0x02001166;

int ata_amd_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  // The high nibble of register 0x41: clear on the 766, set on the others.
  uint32_t r41 = pci_read_config(dev, 0x41, 1);
  pci_write_config(dev, 0x41, (ctlr->chip->cfg2 & 0x02) ? (r41 & 0x0f) : (r41 | 0xf0), 1);
  ctlr->setmode = ata_via_family_setmode;
  return 0;
}

int ata_serverworks_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  if (ctlr->chip->chipid == 0x02111166) {
    // The setting for this chip lies in another PCI function on the same bus; if that function is
    // not found, the step is skipped and set-up still succeeds.
    if (device_t sb = ata_find_sibling(dev, kServerworksSouthbridge)) {
      uint32_t r64 = pci_read_config(sb, 0x64, 4);
      pci_write_config(sb, 0x64, (r64 & ~0x2000u) | 0x4000u, 4);
    }
  } else {
    uint32_t r5a = pci_read_config(dev, 0x5a, 1);
    pci_write_config(dev, 0x5a, (ctlr->chip->cfg1 == 2 || (r5a & ~0x40u)) ? 3 : 2, 1);
  }
  ctlr->setmode = ata_serverworks_setmode;
  return 0;
}
}  // namespace

// Looks only at devices under the same parent, leaves out dev itself and returns the first match,
// or nullptr if there is none or the bus cannot be listed.
device_t ata_find_sibling(device_t dev, uint32_t devid) {
  device_t *children;
  int n;
  if (device_get_children(device_get_parent(dev), &children, &n) != 0) return nullptr;
  device_t found = nullptr;
  for (int i = 0; i < n && found == nullptr; i++)
    if (children[i] != dev && pci_get_devid(children[i]) == devid) found = children[i];
  // device_get_children allocates the array and leaves it to the caller to free; the device
  // handles in it stay valid.
  free(children, M_TEMP);
  return found;
}

int ata_amd_ident(device_t dev) { return ata_vendor_ident(dev, kAmdIds, "AMD", ata_amd_chipinit); }

int ata_serverworks_ident(device_t dev) {
  return ata_vendor_ident(dev, kServerworksIds, "ServerWorks", ata_serverworks_chipinit);
}

// VIA's parallel controllers: most are named after the southbridge they
// sit in, the add-on 6410 by its own id.
namespace {
// ata_find_chip takes the first row whose revision is not above the chip's, so rows with one id
// must run from the highest revision down. An 82C686 of revision 0x12 fails the 0x40 row and stops
// at 0x10; with the 0x00 row first, it would be held to UDMA2.
constexpr struct ata_chip_id kViaSouthbridgeIds[] = {
    {0x05861106, 0x02, 0, 0x00, ATA_UDMA2, "82C586B"},
    {0x05861106, 0x00, 0, 0x00, ATA_WDMA2, "82C586"},
    {0x05961106, 0x12, 1, 0x10, ATA_UDMA4, "82C596B"},
    {0x05961106, 0x00, 0, 0x00, ATA_UDMA2, "82C596"},
    {0x06861106, 0x40, 2, 0x20, ATA_UDMA5, "82C686B"},
    {0x06861106, 0x10, 1, 0x10, ATA_UDMA4, "82C686A"},
    {0x06861106, 0x00, 0, 0x00, ATA_UDMA2, "82C686"},
    {0x82311106, 0x00, 2, 0x20, ATA_UDMA5, "8231"},
    {0x30741106, 0x00, 2, 0x00, ATA_UDMA5, "8233"},
    {0x31091106, 0x00, 2, 0x00, ATA_UDMA5, "8233C"},
    {0x31471106, 0x00, 3, 0x00, ATA_UDMA6, "8233A"},
    {0x31771106, 0x00, 3, 0x00, ATA_UDMA6, "8235"},
    {0x32271106, 0x00, 3, 0x00, ATA_UDMA6, "8237"},
    {0x33491106, 0x00, 3, 0x00, ATA_UDMA6, "8251"},
    {0, 0, 0, 0, 0, nullptr},
};
constexpr struct ata_chip_id kViaControllerIds[] = {
    {0x31641106, 0x00, 0, 0x00, ATA_UDMA6, "6410"},  {0x31491106, 0x00, 7, 0x00, ATA_SA150, "6420"},
    {0x32491106, 0x00, 6, 0x40, ATA_SA150, "6421"},  {0x33491106, 0x00, 0, 0x80, ATA_SA150, "8251"},
    {0, 0, 0, 0, 0, nullptr},
};
constexpr uint32_t kViaSouthbridgeIde = 0x05711106;

// A serial channel's link registers sit at (channel << cfg1) in the I/O
// block of base register 5.
int ata_via_allocate(device_t dev) {
  auto *ctlr = ata_ctlr(device_get_parent(dev));
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  // With cfg1 7 the second channel's registers start at 0x80, with cfg1 6 at 0x40.
  return ata_pci_sata_allocate(dev, ch->unit << ctlr->chip->cfg1);
}

int ata_via_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  if (ctlr->chip->max_dma >= ATA_SA150) {
    if (ata_ctlr_block(dev, 5, SYS_RES_IOPORT) == nullptr) return ENXIO;
    ctlr->allocate = ata_via_allocate;
    ctlr->reset = ata_sata_channel_reset;
    ctlr->setmode = ata_sata_setmode;
    return 0;
  }
  // The four bytes written here, 0x50 to 0x53, are the same per-drive registers that
  // ata_via_family_setmode later fills one by one.
  if (ctlr->chip->cfg2 & 0x10) pci_write_config(dev, 0x50, 0x030b030b, 4);
  ctlr->setmode = ata_via_family_setmode;
  return 0;
}
}  // namespace

// A slot of zero or more must match exactly, while a negative one admits every slot up to its
// absolute value; -99 therefore covers the whole bus, as PCI slot numbers end at 31. The table is
// the outer loop, so an earlier row wins over an earlier device.
const struct ata_chip_id *ata_find_chip(device_t dev, const struct ata_chip_id *index, int slot) {
  device_t *children;
  int n;
  if (device_get_children(device_get_parent(dev), &children, &n) != 0) return nullptr;
  const struct ata_chip_id *found = nullptr;
  for (; found == nullptr && index->chipid != 0; index++)
    for (int i = 0; i < n; i++) {
      int at = pci_get_slot(children[i]);
      if (slot >= 0 ? at != slot : at > -slot) continue;
      if (pci_get_devid(children[i]) == index->chipid && pci_get_revid(children[i]) >= index->chiprev) {
        found = index;
        break;
      }
    }
  free(children, M_TEMP);
  return found;
}

int ata_via_ident(device_t dev) {
  // The IDE function has the same id in many southbridges, so the model is taken from the
  // southbridge found on the bus.
  const struct ata_chip_id *idx = pci_get_devid(dev) == kViaSouthbridgeIde ? ata_find_chip(dev, kViaSouthbridgeIds, -99)
                                                                           : ata_match_chip(dev, kViaControllerIds);
  if (ata_describe_chip(dev, idx, "VIA") != 0) return ENXIO;
  ata_ctlr(dev)->chipinit = ata_via_chipinit;
  return 0;
}

int ata_describe_chip(device_t dev, const struct ata_chip_id *idx, const char *vendor) {
  if (idx == nullptr) return ENXIO;
  char buffer[80];
  snprintf(buffer, sizeof buffer, "%s%s%s %s controller", vendor != nullptr ? vendor : "", vendor != nullptr ? " " : "",
           idx->text, ata_mode2str(idx->max_dma));
  // The text is built in a stack buffer, so the bus must keep a copy. The chip row is kept by
  // pointer and has to be static.
  device_set_desc_copy(dev, buffer);
  ata_ctlr(dev)->chip = idx;
  return 0;
}

struct ata_pci_controller *ata_ctlr(device_t dev) {
  return static_cast<struct ata_pci_controller *>(device_get_softc(dev));
}

int ata_vendor_ident(device_t dev, const struct ata_chip_id *table, const char *vendor, int (*chipinit)(device_t)) {
  if (ata_describe_chip(dev, ata_match_chip(dev, table), vendor) != 0) return ENXIO;
  ata_ctlr(dev)->chipinit = chipinit;
  return 0;
}

struct ata_mode_target ata_mode_target_of(device_t dev) {
  device_t parent = device_get_parent(dev);
  device_t gparent = device_get_parent(parent);
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(parent));
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  // Counts drives across both channels: the slave on the second channel is (1 << 1) + 1 = 3. dev
  // must be a drive, with the channel as its parent and the controller above that.
  return {gparent, ata_ctlr(gparent), ch, atadev, (ch->unit << 1) + (atadev->unit == ATA_SLAVE ? 1 : 0)};
}

int ata_chip_limit(device_t dev, int mode, int maxmode, bool atapi_pio) {
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  // With atapi_pio set, a packet device is held to PIO whatever the chip could do.
  if (atapi_pio && ata_atapi(dev)) maxmode = ATA_PIO_MAX;
  return ata_limit_mode(atadev, mode, maxmode);
}

int ata_controller_cable(device_t dev, int mode, bool eighty_wire) {
  if (mode > ATA_UDMA2 && !eighty_wire) {
    ata_print_cable(dev, "controller");
    return ATA_UDMA2;
  }
  return mode;
}

int ata_chip_setxfer(device_t dev, int mode) {
  struct ata_mode_target t = ata_mode_target_of(dev);
  int error = ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(mode));
  if (bootverbose)
    device_printf(dev, "%ssetting %s on %s chip\n", error ? "FAILURE " : "", ata_mode2str(mode), t.ctlr->chip->text);
  return error;
}

void ata_config_field(device_t ctlr, int reg, int width, int at, uint32_t mask, uint32_t value) {
  uint32_t v = pci_read_config(ctlr, reg, width);
  // The value is masked before it is shifted, so the neighbouring fields sharing the register are
  // written back as read. With at 8 and mask 0xf, only bits 8 to 11 change.
  pci_write_config(ctlr, reg, (v & ~(mask << at)) | ((value & mask) << at), width);
}

// Does the same as ata_chip_setxfer, but takes the chip name from the caller instead of the chip
// row and words its log line differently.
int ata_chip_setxfer_outcome(device_t dev, int mode, const char *chip) {
  int error = ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(mode));
  if (bootverbose)
    device_printf(dev, "%s setting %s on %s chip\n", error ? "failed" : "success", ata_mode2str(mode), chip);
  return error;
}
