// The PCI attachment's bus-master operations: the SFF-8038i engine's
// start, stop and reset on top of the generic DMA engine, and the
// interrupt test that reads the bus-master status first.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "platform/qrv_re.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "sys/libkern.h"
#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/systm.h"

namespace {
// Runs a channel's DMA through the bus-master registers and routes its reset, locking and mode
// calls to hooks in the controller record. ata_pci_dmainit hangs start, stop and reset on the
// generic DMA record. ATA_DMA_ACTIVE in that record's flags ties them to ata_pci_status, which
// uses it to decide whether the bus-master status must be read. A null locking or reset hook falls
// back to a default, but setmode is called unchecked, so the controller set-up has to fill it.
constexpr uint8_t kBmStart = 0x01, kBmDeviceToMemory = 0x08;
constexpr uint8_t kBmActive = 0x01, kBmError = 0x02, kBmInterrupt = 0x04;

struct ata_channel *channel_of(device_t dev) { return static_cast<struct ata_channel *>(device_get_softc(dev)); }

int ata_pci_dmastart(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  // The interrupt and error bits clear when written as ones, so nothing left from an earlier
  // transfer is taken for this one's result. Table address and direction must be in place before
  // the start bit goes out.
  ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, ATA_IDX_INB(ch, ATA_BMSTAT_PORT) | (kBmInterrupt | kBmError));
  ATA_IDX_OUTL(ch, ATA_BMDTP_PORT, static_cast<uint32_t>(ch->dma->sg_bus));
  ch->dma->flags |= ATA_DMA_ACTIVE;
  uint8_t cmd = ATA_IDX_INB(ch, ATA_BMCMD_PORT) & ~kBmDeviceToMemory;
  if (ch->dma->flags & ATA_DMA_READ) cmd |= kBmDeviceToMemory;
  ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, cmd | kBmStart);
  return 0;
}

int ata_pci_dmastop(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, ATA_IDX_INB(ch, ATA_BMCMD_PORT) & ~kBmStart);
  ch->dma->flags &= ~ATA_DMA_ACTIVE;
  // Read before the write below clears the latched bits. The result is a bit mask, not an errno:
  // 0x04 is the interrupt bit alone, and a transfer error adds 0x02.
  int error = ATA_IDX_INB(ch, ATA_BMSTAT_PORT) & (kBmActive | kBmError | kBmInterrupt);
  ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, kBmInterrupt | kBmError);
  return error;
}

void ata_pci_dmareset(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, ATA_IDX_INB(ch, ATA_BMCMD_PORT) & ~kBmStart);
  ch->dma->flags &= ~ATA_DMA_ACTIVE;
  ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, kBmInterrupt | kBmError);
  (void)ch->dma->unload(dev);
}
}  // namespace

bool ata_legacy(device_t dev) {
  uint32_t progif = pci_get_progif(dev);
  // 0x8a is legacy, since its 0x05 bits are both clear; 0x8f is not, since both are set. With only
  // one of them set, as in 0x81, the whole controller still counts as legacy.
  return (progif & 0x80) && (progif & 0x05) != 0x05;
}

void ata_pci_dmainit(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  ata_dmainit(dev);
  if (ch->dma == nullptr) return;
  ch->dma->start = ata_pci_dmastart;
  ch->dma->stop = ata_pci_dmastop;
  ch->dma->reset = ata_pci_dmareset;
}

int ata_pci_status(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  // A legacy controller's channels have interrupts of their own; others
  // look at the bus-master status when a transfer is out or the chip asks.
  device_t parent = device_get_parent(dev);
  const char *pname = parent != nullptr ? device_get_name(parent) : nullptr;
  bool legacy = pname != nullptr && !strcmp(pname, "atapci") && ata_legacy(parent);
  if ((dumping || !legacy) && ch->dma != nullptr &&
      ((ch->flags & ATA_ALWAYS_DMASTAT) || (ch->dma->flags & ATA_DMA_ACTIVE))) {
    int bmstat = ATA_IDX_INB(ch, ATA_BMSTAT_PORT) & (kBmInterrupt | kBmActive);
    // Only 0x04 passes, the interrupt bit with the engine idle. 0x05 (still active) and 0x00
    // return 0, and the generic status test is not reached.
    if (bmstat != kBmInterrupt) return 0;
    ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, static_cast<uint8_t>(bmstat & ~kBmError));
    DELAY(1);
  }
  return ata_generic_status(dev);
}

// --- The channel's methods on a PCI controller ----------------------------------

namespace {
struct ata_pci_controller *controller_of(device_t channel) {
  return static_cast<struct ata_pci_controller *>(device_get_softc(device_get_parent(channel)));
}
}  // namespace

int ata_pcichannel_locking(device_t dev, int mode) {
  struct ata_pci_controller *ctlr = controller_of(dev);
  if (ctlr->locking != nullptr) return ctlr->locking(dev, mode);
  return channel_of(dev)->unit;
}

void ata_pcichannel_reset(device_t dev) {
  struct ata_pci_controller *ctlr = controller_of(dev);
  struct ata_channel *ch = channel_of(dev);
  if (ch->dma != nullptr) {
    if (ch->dma->reset != nullptr) ch->dma->reset(dev);
    (void)ch->dma->unload(dev);
  }
  if (ctlr->reset != nullptr)
    ctlr->reset(dev);
  else
    ata_generic_reset(dev);
}

void ata_pcichannel_setmode(device_t parent, device_t dev) {
  struct ata_pci_controller *ctlr = controller_of(parent);
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(dev));
  int mode = atadev->mode;
  // PIO is set first, so a device whose DMA mode is held back below stays in PIO.
  ctlr->setmode(dev, ATA_PIO_MAX);
  // The primary master runs DMA only on boards that allow it.
  bool primary_master = device_get_unit(parent) == 0 && atadev->unit == ATA_MASTER;
  if (mode >= ATA_DMA && (!primary_master || re_has(RE_F_ATA_MODE))) ctlr->setmode(dev, mode);
}

const struct ata_chip_id *ata_match_chip(device_t dev, const struct ata_chip_id *index) {
  uint32_t devid = pci_get_devid(dev);
  uint8_t revid = static_cast<uint8_t>(pci_get_revid(dev));
  // A row with chipid 0 ends the table. The first fit wins, so rows sharing an id must run from
  // high to low chiprev: with 0x10 before 0x00, revision 0x08 skips the first and takes the
  // second.
  for (; index->chipid != 0; index++)
    if (index->chipid == devid && index->chiprev <= revid) return index;
  return nullptr;
}
