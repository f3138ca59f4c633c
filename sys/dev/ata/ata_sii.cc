// Silicon Image and CMD controllers: the CMD 64x parallel chips, and the
// memory-mapped serial chips (and the SiI 0680) whose channels all live
// in one block; ATI's serial chips are the same design.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
enum { kCmd = 0, kMemory = 1, kCommandBlocks = 2 };
enum { kCmdIntrBit = 0x1, kAta133 = 0x2, kFourPorts = 0x8 };
constexpr struct ata_chip_id kSiiIds[] = {
    {0x31141095, 0x00, kMemory, kFourPorts, ATA_SA150, "SiI 3114"},
    {0x35121095, 0x02, kMemory, 0, ATA_SA150, "SiI 3512"},
    {0x31121095, 0x02, kMemory, 0, ATA_SA150, "SiI 3112"},
    {0x02401095, 0x02, kMemory, 0, ATA_SA150, "SiI 3112"},
    {0x35121095, 0x00, kMemory, 0x4, ATA_SA150, "SiI 3512"},
    {0x31121095, 0x00, kMemory, 0x4, ATA_SA150, "SiI 3112"},
    {0x02401095, 0x00, kMemory, 0x4, ATA_SA150, "SiI 3112"},
    {0x31241095, 0x00, kCommandBlocks, kFourPorts, ATA_SA300, "SiI 3124"},
    {0x31321095, 0x00, kCommandBlocks, 0, ATA_SA300, "SiI 3132"},
    {0x06801095, 0x00, kMemory, kAta133, ATA_UDMA6, "SiI 0680"},
    {0x06491095, 0x00, kCmd, kCmdIntrBit, ATA_UDMA5, "CMD 649"},
    {0x06481095, 0x00, kCmd, kCmdIntrBit, ATA_UDMA4, "CMD 648"},
    {0x06461095, 0x07, kCmd, 0, ATA_UDMA2, "CMD 646U2"},
    {0x06461095, 0x00, kCmd, 0, ATA_WDMA2, "CMD 646"},
    {0, 0, 0, 0, 0, nullptr},
};

// CMD 648/649: a channel's interrupt shows in register 0x71 and is taken
// by writing the register back without the other channel's bit.
int ata_cmd_status(device_t dev) {
  device_t parent = device_get_parent(dev);
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  uint32_t mine = ch->unit ? 0x08 : 0x04, other = ch->unit ? 0x04 : 0x08;
  uint32_t r71 = pci_read_config(parent, 0x71, 1);
  if (!(r71 & mine)) return 0;
  pci_write_config(parent, 0x71, r71 & ~other, 1);
  return ata_pci_status(dev);
}

int ata_cmd_allocate(device_t dev) {
  if (int error = ata_pci_allocate(dev)) return error;
  static_cast<struct ata_channel *>(device_get_softc(dev))->hw.status = ata_cmd_status;
  return 0;
}

void ata_sii_parallel_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  mode = ata_check_80pin(dev, ata_chip_limit(dev, mode, t.ctlr->chip->max_dma, false));
  if (ata_chip_setxfer(dev, mode) == 0) t.atadev->mode = mode;
}

// Memory-mapped chips: channel c's taskfile at 0x80 + 0x40 (c & 1) +
// 0x100 (c & 2), its control register 0x0a further; its bus master at
// 8 (c & 1) + 0x100 (c & 2); its link at 0x100 + 0x80 (c & 1) + 0x100 (c & 2).
int ata_sii_allocate(device_t dev) {
  auto *ctlr = ata_ctlr(device_get_parent(dev));
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  struct rman_resource *r = ctlr->r_res2;
  int unit01 = ch->unit & 1, unit10 = (ch->unit & 2) << 8;
  int tf = 0x80 + (unit01 << 6) + unit10;
  for (int i = ATA_DATA; i <= ATA_COMMAND; i++) ch->r_io[i] = {r, tf + i};
  ch->r_io[ATA_CONTROL] = {r, tf + 0x0a};
  ch->r_io[ATA_IDX_ADDR] = {r, tf};
  ata_default_registers(dev);
  int bm = (unit01 << 3) + unit10;
  ch->r_io[ATA_BMCMD_PORT] = {r, bm + 0x00};
  ch->r_io[ATA_BMSTAT_PORT] = {r, bm + 0x02};
  ch->r_io[ATA_BMDTP_PORT] = {r, bm + 0x04};
  if (ctlr->chip->max_dma >= ATA_SA150) {
    int link = 0x100 + (unit01 << 7) + unit10;
    ch->r_io[ATA_SCONTROL] = {r, link + 0x00};
    ch->r_io[ATA_SSTATUS] = {r, link + 0x04};
    ch->r_io[ATA_SERROR] = {r, link + 0x08};
    ch->flags |= ATA_NO_SLAVE;
  }
  ata_pci_hw(dev);
  ch->hw.status = [](device_t channel) {
    auto *c = static_cast<struct ata_channel *>(device_get_softc(channel));
    if (c->r_io[ATA_SSTATUS].res != nullptr) ata_sata_phy_check_events(channel);
    return ata_pci_status(channel);
  };
  return 0;
}

void ata_sii_reset(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  if (ch->r_io[ATA_SSTATUS].res != nullptr)
    ata_sata_channel_reset(dev);
  else
    ata_generic_reset(dev);
}
}  // namespace

int ata_sii_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  const struct ata_chip_id *chip = ctlr->chip;
  if (ata_setup_interrupt(dev)) return ENXIO;
  switch (chip->cfg1) {
    case kMemory:
      if (ata_ctlr_block(dev, 5, SYS_RES_MEMORY) == nullptr) return ENXIO;
      ctlr->channels = (chip->cfg2 & kFourPorts) ? 4 : 2;
      ctlr->allocate = ata_sii_allocate;
      ctlr->reset = ata_sii_reset;
      ctlr->setmode = chip->max_dma >= ATA_SA150 ? ata_sata_setmode : ata_sii_parallel_setmode;
      pci_write_config(dev, PCIR_COMMAND, pci_read_config(dev, PCIR_COMMAND, 2) & ~0x0400u, 2);
      return 0;
    case kCommandBlocks:
      // These chips run every command through command blocks whose layout
      // this driver does not know; the controller stays unattached.
      device_printf(dev, "command-block controllers are not supported\n");
      return ENXIO;
    default:
      if (!(pci_read_config(dev, 0x51, 1) & 0x08)) {
        device_printf(dev, "HW has secondary channel disabled\n");
        ctlr->channels = 1;
      }
      pci_write_config(dev, 0x71, 0x01, 1);
      if (chip->cfg2 & kCmdIntrBit) ctlr->allocate = ata_cmd_allocate;
      ctlr->setmode = ata_sii_parallel_setmode;
      return 0;
  }
}

int ata_sii_ident(device_t dev) { return ata_vendor_ident(dev, kSiiIds, nullptr, ata_sii_chipinit); }

// ATI's parallel chips are set up as ServerWorks' and keep the PIO mode in
// a nibble of their own; their serial chips are Silicon Image designs.
namespace {
constexpr struct ata_chip_id kAtiIds[] = {
    {0x43491002, 0, 0, 0, ATA_UDMA5, "IXP200"}, {0x43691002, 0, 0, 0, ATA_UDMA6, "IXP300"},
    {0x43761002, 0, 0, 0, ATA_UDMA6, "IXP400"}, {0x436e1002, 0, 1, 0, ATA_SA150, "IXP300"},
    {0x43791002, 0, 1, 0, ATA_SA150, "IXP400"}, {0x437a1002, 0, 1, 0, ATA_SA150, "IXP400"},
    {0, 0, 0, 0, 0, nullptr},
};

void ata_ati_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  int set = ata_serverworks_mode(dev, mode);
  if (set >= 0) ata_config_field(t.ctlr_dev, 0x4a, 2, 4 * t.devno, 0xf, static_cast<uint32_t>(set - 8));
}

int ata_ati_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ctlr->chip->cfg1 == 1) return ata_sii_chipinit(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  ctlr->setmode = ata_ati_setmode;
  return 0;
}
}  // namespace

int ata_ati_ident(device_t dev) { return ata_vendor_ident(dev, kAtiIds, "ATI", ata_ati_chipinit); }
