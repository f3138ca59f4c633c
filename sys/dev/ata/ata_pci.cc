// The PCI attachment's bus-master operations: the SFF-8038i engine's
// start, stop and reset on top of the generic DMA engine, and the
// interrupt test that reads the bus-master status first.

#include "dev/ata/ata.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "sys/libkern.h"
#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/systm.h"

namespace {
constexpr uint8_t kBmStart = 0x01, kBmDeviceToMemory = 0x08;
constexpr uint8_t kBmActive = 0x01, kBmError = 0x02, kBmInterrupt = 0x04;

struct ata_channel *channel_of(device_t dev) { return static_cast<struct ata_channel *>(device_get_softc(dev)); }

int ata_pci_dmastart(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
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
  uint32_t progif = pci_read_config(dev, PCIR_PROGIF, 1);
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
    if (bmstat != kBmInterrupt) return 0;
    ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, static_cast<uint8_t>(bmstat & ~kBmError));
    DELAY(1);
  }
  return ata_generic_status(dev);
}
