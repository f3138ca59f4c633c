// Intel ATA controllers: the parallel chips' mode setting, which limits the
// mode by chip and cable, tells the device and programs the timing
// registers in the controller's configuration space.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
// The third value, cfg1, steers ata_intel_reset: 0 makes it look at register 0x90 for the port
// layout, 1 gives each channel two ports.
constexpr struct ata_chip_id kIntelIds[] = {
    {0x12308086, 0, 0, 0, ATA_WDMA2, "PIIX"},       {0x70108086, 0, 0, 0, ATA_WDMA2, "PIIX3"},
    {0x71118086, 0, 0, 0, ATA_UDMA2, "PIIX4"},      {0x71998086, 0, 0, 0, ATA_UDMA2, "PIIX4"},
    {0x84ca8086, 0, 0, 0, ATA_UDMA2, "PIIX4"},      {0x24218086, 0, 0, 0, ATA_UDMA2, "ICH0"},
    {0x24118086, 0, 0, 0, ATA_UDMA4, "ICH"},        {0x76018086, 0, 0, 0, ATA_UDMA4, "ICH"},
    {0x244a8086, 0, 0, 0, ATA_UDMA5, "ICH2"},       {0x244b8086, 0, 0, 0, ATA_UDMA5, "ICH2"},
    {0x248a8086, 0, 0, 0, ATA_UDMA5, "ICH3"},       {0x248b8086, 0, 0, 0, ATA_UDMA5, "ICH3"},
    {0x24cb8086, 0, 0, 0, ATA_UDMA5, "ICH4"},       {0x24ca8086, 0, 0, 0, ATA_UDMA5, "ICH4"},
    {0x24db8086, 0, 0, 0, ATA_UDMA5, "ICH5"},       {0x24d18086, 0, 0, 0, ATA_SA150, "ICH5"},
    {0x24df8086, 0, 0, 0, ATA_SA150, "ICH5"},       {0x25a28086, 0, 0, 0, ATA_UDMA5, "6300ESB"},
    {0x25a38086, 0, 0, 0, ATA_SA150, "6300ESB"},    {0x25b08086, 0, 0, 0, ATA_SA150, "6300ESB"},
    {0x266f8086, 0, 0, 0, ATA_UDMA5, "ICH6"},       {0x26518086, 0, 1, 0, ATA_SA150, "ICH6"},
    {0x26528086, 0, 1, 0, ATA_SA150, "ICH6"},       {0x26538086, 0, 1, 0, ATA_SA150, "ICH6"},
    {0x27df8086, 0, 0, 0, ATA_UDMA5, "ICH7"},       {0x27c08086, 0, 1, 0, ATA_SA300, "ICH7"},
    {0x27c38086, 0, 1, 0, ATA_SA300, "ICH7"},       {0x27c58086, 0, 1, 0, ATA_SA300, "ICH7"},
    {0x27c18086, 0, 1, 0, ATA_SA300, "ICH7"},       {0x32008086, 0, 0, 0, ATA_SA150, "31244"},
    {0, 0, 0, 0, 0, nullptr},
};

// Timing bytes by mode index (PIO0-4, WDMA0-2, UDMA0-5).
constexpr uint8_t kTimings[] = {0x00, 0x00, 0x10, 0x21, 0x23, 0x10, 0x21, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23};
}  // namespace

// Limits the mode by chip and cable, has the device accept it, then programs the controller;
// atadev->mode is updated last. The registers hold fields for four devices on two channels, so the
// timing bits of the other devices are read and written back unchanged.
void ata_intel_new_setmode(device_t dev, int mode) {
  device_t parent = device_get_parent(dev);
  device_t gparent = device_get_parent(parent);
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(gparent));
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(parent));
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  // Numbers the devices 0 to 3 across both channels: the slave on channel 1 is 1 * 2 + 1 = 3. The
  // per-device shifts below are built on it.
  int devno = (ch->unit << 1) + (atadev->unit == ATA_SLAVE ? 1 : 0);
  uint32_t reg40 = pci_read_config(gparent, 0x40, 4);
  uint32_t reg44 = pci_read_config(gparent, 0x44, 1);
  uint32_t reg48 = pci_read_config(gparent, 0x48, 1);
  uint32_t reg4a = pci_read_config(gparent, 0x4a, 2);
  uint32_t reg54 = pci_read_config(gparent, 0x54, 2);

  mode = ata_limit_mode(atadev, mode, ctlr->chip->max_dma);
  // Bits 4 to 7 of 0x54 report an 80-wire cable, one bit per device. For device 3 the test is
  // 0x80; if that is clear, UDMA5 falls to UDMA2, the fastest mode for a 40-wire cable.
  if (mode > ATA_UDMA2 && !(reg54 & (0x10u << devno))) {
    ata_print_cable(dev, "controller");
    mode = ATA_UDMA2;
  }
  if (mode >= ATA_DMA) {
    int error = ata_controlcmd(dev, ATA_SETFEATURES, ATA_SF_SETXFER, 0, static_cast<uint16_t>(mode));
    if (bootverbose)
      device_printf(dev, "%ssetting %s on %s chip\n", error ? "FAILURE " : "", ata_mode2str(mode), ctlr->chip->text);
    // After a refusal the controller's timing registers and atadev->mode are left untouched.
    if (error) return;
  }

  uint32_t field4a = 0x3u << (devno << 2);
  if (mode >= ATA_UDMA0) {
    pci_write_config(gparent, 0x48, reg48 | (1u << devno), 1);
    // Even modes store 2 and odd ones 1, so UDMA3 and UDMA5 look alike here; the 0x1000 bits of
    // 0x54 tell them apart. Device 3 in UDMA5 gets 1 << 12 = 0x1000.
    uint32_t speed = (mode & 0x01) ? 0x1 : 0x2;
    pci_write_config(gparent, 0x4a, (reg4a & ~field4a) | (speed << (devno << 2)), 2);
  } else {
    pci_write_config(gparent, 0x48, reg48 & ~(1u << devno), 1);
    pci_write_config(gparent, 0x4a, reg4a & ~field4a, 2);
  }
  reg54 |= 0x0400;
  if (mode >= ATA_UDMA2)
    reg54 |= 1u << devno;
  else
    reg54 &= ~(1u << devno);
  if (mode >= ATA_UDMA5)
    reg54 |= 0x1000u << devno;
  else
    reg54 &= ~(0x1000u << devno);
  pci_write_config(gparent, 0x54, reg54, 2);

  // Generic PIO (after a fall-back) takes the slowest timing.
  int idx = ata_mode2idx(mode);
  // Both ends are clamped: an index outside the table takes the first or the last timing instead
  // of reading past it.
  uint8_t t = kTimings[idx < 0 ? 0 : idx >= static_cast<int>(sizeof kTimings) ? sizeof kTimings - 1 : idx];
  uint32_t mask40 = 0, new40 = 0, mask44 = 0, new44 = 0;
  // A master's timing goes into a byte of 0x40, a slave's is packed into a nibble of 0x44. For t =
  // 0x23 the master value is 0x2300 and the slave value (0x20 >> 2) | 3 = 0xb.
  if (atadev->unit == ATA_MASTER) {
    mask40 = 0x3300;
    new40 = static_cast<uint32_t>(t) << 8;
  } else {
    mask44 = 0x0f;
    new44 = ((t & 0x30u) >> 2) | (t & 0x03u);
  }
  uint32_t keep40 = 0xff00ff00, gain40 = 0x40774077;
  // Channel 1 has the same fields higher up: the master value 0x2300 becomes 0x23000000 and the
  // slave value 0xb becomes 0xb0.
  if (ch->unit) {
    mask40 <<= 16;
    new40 <<= 16;
    mask44 <<= 4;
    new44 <<= 4;
  }
  // The low byte of each 16-bit half becomes 0x77 and bit 14 of each half is set, for both
  // channels at every call. mask40 covers neither, so the write below clears only timing bits.
  reg40 = (reg40 & keep40) | gain40;
  pci_write_config(gparent, 0x40, (reg40 & ~mask40) | new40, 4);
  pci_write_config(gparent, 0x44, (reg44 & ~mask44) | new44, 1);
  atadev->mode = mode;
}

int ata_intel_ident(device_t dev) {
  return ata_describe_chip(dev, ata_match_chip(dev, kIntelIds), "Intel");
}

// Picks the port bits of this channel, switches those ports off and on again through 0x92, waits
// for them to come up and then hands over to the generic reset.
void ata_intel_reset(device_t dev) {
  device_t parent = device_get_parent(dev);
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(parent));
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  uint32_t mask;
  if (ctlr->chip->cfg1 == 0) {
    // ICH5 and 6300ESB: without the combined map each channel has one port.
    if (!(pci_read_config(parent, 0x90, 1) & 0x04)) {
      mask = 1u << ch->unit;
      ch->flags |= ATA_NO_SLAVE;
    } else {
      mask = 0x3;
    }
  } else {
    // Channel 0 gets ports 0 and 2 (0x5), channel 1 ports 1 and 3 (0xa).
    mask = 0x5u << ch->unit;
  }
  pci_write_config(parent, 0x92, pci_read_config(parent, 0x92, 2) & ~mask, 2);
  DELAY(10);
  pci_write_config(parent, 0x92, pci_read_config(parent, 0x92, 2) | mask, 2);
  // The status bits sit four above the enable bits, so 0x5 waits for 0x50, and the status register
  // must stop reading 0xff. The wait gives up after 100 steps of 10 ms, about a second, and the
  // generic reset runs even then.
  for (int tries = 0; tries < 100; tries++) {
    if ((pci_read_config(parent, 0x92, 2) & (mask << 4)) == (mask << 4) && ATA_IDX_INB(ch, ATA_STATUS) != 0xff)
      break;
    DELAY(10000);
  }
  ata_generic_reset(dev);
}

// The 31244 in DPA mode: every channel's taskfile, SATA and bus-master
// registers sit in the memory block, 0x200 apart.
namespace {
struct reg_at {
  int index;
  int offset;
};
// The offsets are those of channel 0; ata_intel_31244_allocate adds 0x200 per channel. The order
// is free, since each entry names its register index.
constexpr reg_at k31244Registers[] = {
    {ATA_DATA, 0x200},       {ATA_FEATURE, 0x206},    {ATA_COUNT, 0x208},      {ATA_SECTOR, 0x20c},
    {ATA_CYL_LSB, 0x210},    {ATA_CYL_MSB, 0x214},    {ATA_DRIVE, 0x218},      {ATA_COMMAND, 0x21d},
    {ATA_ERROR, 0x204},      {ATA_IREASON, 0x208},    {ATA_STATUS, 0x21c},     {ATA_ALTSTAT, 0x228},
    {ATA_CONTROL, 0x229},    {ATA_SSTATUS, 0x300},    {ATA_SERROR, 0x304},     {ATA_SCONTROL, 0x308},
    {ATA_BMCMD_PORT, 0x270}, {ATA_BMSTAT_PORT, 0x272}, {ATA_BMDTP_PORT, 0x274},
};
constexpr uint32_t kPhyChanged = 0x10000, kConnected = 0x113;

int ata_intel_31244_status(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  uint32_t error = ATA_IDX_INL(ch, ATA_SERROR);
  if (error) {
    // Writing the bits back clears them; left set, they would be seen again at the next status
    // call.
    ATA_IDX_OUTL(ch, ATA_SERROR, error);
    if (error & kPhyChanged) ata_sata_queue_event(dev, (ATA_IDX_INL(ch, ATA_SSTATUS) & 0xfff) == kConnected);
  }
  return ata_pci_status(dev);
}

int ata_intel_31244_command(struct ata_request *request) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(request->parent));
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(request->dev));
  if (!(atadev->flags & ATA_D_48BIT_ACTIVE)) return ata_generic_command(request);
  // The chip takes each 48-bit register pair as one 16-bit write.
  uint64_t lba = request->u.ata.lba;
  ATA_IDX_OUTB(ch, ATA_DRIVE, static_cast<uint8_t>(ATA_D_IBM | ATA_D_LBA | atadev->unit));
  ATA_IDX_OUTB(ch, ATA_CONTROL, ATA_A_4BIT);
  ATA_IDX_OUTW(ch, ATA_FEATURE, request->u.ata.feature);
  ATA_IDX_OUTW(ch, ATA_COUNT, request->u.ata.count);
  // The higher-order byte goes into the upper half of each register: LBA 0x123456789abc is sent as
  // 0x56bc, 0x349a and 0x1278.
  ATA_IDX_OUTW(ch, ATA_SECTOR, static_cast<uint16_t>((lba & 0xff) | ((lba >> 24) & 0xff) << 8));
  ATA_IDX_OUTW(ch, ATA_CYL_LSB, static_cast<uint16_t>(((lba >> 8) & 0xff) | ((lba >> 32) & 0xff) << 8));
  ATA_IDX_OUTW(ch, ATA_CYL_MSB, static_cast<uint16_t>(((lba >> 16) & 0xff) | ((lba >> 40) & 0xff) << 8));
  // Writing the command register starts the command, so it comes after the other registers.
  ATA_IDX_OUTB(ch, ATA_COMMAND, request->u.ata.command);
  return 0;
}
}  // namespace

int ata_intel_31244_allocate(device_t dev) {
  auto *ctlr = static_cast<struct ata_pci_controller *>(device_get_softc(device_get_parent(dev)));
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  int base = 0x200 * ch->unit;
  for (const reg_at &r : k31244Registers) ch->r_io[r.index] = {ctlr->r_res2, base + r.offset};
  ch->flags |= ATA_NO_SLAVE;
  ata_pci_hw(dev);
  // Set after ata_pci_hw so that these two hooks are the ones that stay, and before the channel's
  // interrupt is enabled below.
  ch->hw.status = ata_intel_31244_status;
  ch->hw.command = ata_intel_31244_command;
  // The channel's interrupt on in the block's interrupt register.
  ata_res_write(ctlr->r_res2, 0x04, 4, ata_res_read(ctlr->r_res2, 0x04, 4) | (1u << (8 * ch->unit)));
  return 0;
}

void ata_intel_31244_reset(device_t dev) { ata_sata_channel_reset(dev); }
