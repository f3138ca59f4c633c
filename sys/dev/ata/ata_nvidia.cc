// nVidia controllers: the parallel chips run the VIA family's mode
// setting, the serial ones one link per channel with their events in the
// controller's interrupt status.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
// Sorts matched controllers into two kinds by their top mode: parallel chips take the VIA family's
// mode setter and nothing more is installed, while serial ones map base register 5 and get their
// own allocate, reset and mode hooks. Allocation then puts a status hook on each channel. On an
// interrupt that hook takes the channel's nibble from the shared status byte, queues link changes,
// and passes transfer interrupts on to ata_pci_status.
constexpr int kStatusAt0x440 = 0x08;  // cfg2: the interrupt status at 0x440 (else 0x10)
constexpr struct ata_chip_id kNvidiaIds[] = {
    {0x01bc10de, 0, 4, 4, ATA_UDMA5, "nForce"},         {0x006510de, 0, 4, 4, ATA_UDMA6, "nForce2"},
    {0x008510de, 0, 4, 4, ATA_UDMA6, "nForce2 Pro"},    {0x008e10de, 0, 0, 0, ATA_SA150, "nForce2 Pro"},
    {0x00d510de, 0, 4, 4, ATA_UDMA6, "nForce3"},        {0x00e510de, 0, 4, 4, ATA_UDMA6, "nForce3 Pro"},
    {0x00e310de, 0, 0, 0, ATA_SA150, "nForce3 Pro"},    {0x00ee10de, 0, 0, 0, ATA_SA150, "nForce3 Pro"},
    {0x003510de, 0, 4, 4, ATA_UDMA6, "nForce MCP"},     {0x003610de, 0, 0, 8, ATA_SA150, "nForce MCP"},
    {0x003e10de, 0, 0, 8, ATA_SA150, "nForce MCP"},     {0x005310de, 0, 4, 4, ATA_UDMA6, "nForce CK804"},
    {0x005410de, 0, 0, 8, ATA_SA300, "nForce CK804"},   {0x005510de, 0, 0, 8, ATA_SA300, "nForce CK804"},
    {0x026510de, 0, 4, 4, ATA_UDMA6, "nForce MCP51"},   {0x026610de, 0, 0, 8, ATA_SA300, "nForce MCP51"},
    {0x026710de, 0, 0, 8, ATA_SA300, "nForce MCP51"},   {0x036e10de, 0, 4, 4, ATA_UDMA6, "nForce MCP55"},
    {0x037e10de, 0, 0, 8, ATA_SA300, "nForce MCP55"},   {0x037f10de, 0, 0, 8, ATA_SA300, "nForce MCP55"},
    {0, 0, 0, 0, 0, nullptr},
};
// A channel's nibble of the interrupt status.
constexpr uint32_t kOwnInterrupt = 0x01, kConnect = 0x04, kDisconnect = 0x08;

int status_offset(const struct ata_pci_controller *ctlr) { return (ctlr->chip->cfg2 & kStatusAt0x440) ? 0x440 : 0x10; }

// Each channel owns four bits: for unit 1 the shift is 4, so a register value of 0x50 gives status
// 0x05, a connect plus a transfer interrupt, and 0x50 is written back. The other channel's nibble
// is written as zeros, which leaves its events pending.
int ata_nvidia_status(device_t dev) {
  auto *ctlr = ata_ctlr(device_get_parent(dev));
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  int shift = 4 * ch->unit, offset = status_offset(ctlr);
  uint32_t status = (ata_res_read(ctlr->r_res2, offset, 1) >> shift) & 0x0f;
  ata_res_write(ctlr->r_res2, offset, 1, status << shift);  // the channel's events are taken
  if (status & (kConnect | kDisconnect)) ata_sata_queue_event(dev, (status & kConnect) != 0);
  // A link event alone ends here with 0: it has been queued, and no transfer interrupt was raised.
  if (!(status & kOwnInterrupt)) return 0;
  return ata_pci_status(dev);
}

int ata_nvidia_allocate(device_t dev) {
  auto *ch = static_cast<struct ata_channel *>(device_get_softc(dev));
  if (int error = ata_pci_sata_allocate(dev, 0x40 * ch->unit)) return error;
  ch->hw.status = ata_nvidia_status;
  return 0;
}

int ata_nvidia_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  // Relies on the parallel mode values sorting below ATA_SA150; parallel chips return before base
  // register 5 is mapped.
  if (ctlr->chip->max_dma < ATA_SA150) {
    pci_write_config(dev, 0x51, pci_read_config(dev, 0x51, 1) & 0x0f, 1);
    ctlr->setmode = ata_via_family_setmode;
    return 0;
  }
  // The link registers and the interrupt status in base register 5.
  if (ata_ctlr_block(dev, 5, -1) == nullptr) return ENXIO;
  pci_write_config(dev, 0x50, pci_read_config(dev, 0x50, 1) | 0x04, 1);
  int offset = status_offset(ctlr);
  ata_res_write(ctlr->r_res2, offset, 1, 0xff);
  ata_res_write(ctlr->r_res2, offset + 1, 1, 0xdd);
  ctlr->allocate = ata_nvidia_allocate;
  ctlr->reset = ata_sata_channel_reset;
  ctlr->setmode = ata_sata_setmode;
  return 0;
}
}  // namespace

int ata_nvidia_ident(device_t dev) { return ata_vendor_ident(dev, kNvidiaIds, "nVidia", ata_nvidia_chipinit); }
