// AHCI ports: one command slot per port, its command list, received-FIS
// area and command table in the channel's DMA work area, and the port's
// registers in the controller's memory block.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
// Runs commands on AHCI ports, one in flight per port. ata_ahci_allocate needs the channel's DMA
// memory, points the register table and hw hooks at the port and starts it, so ata_ahci_dmainit
// has to come first. A request is built as FIS, descriptors and slot header in the channel's work
// area and issued through P_CI; the status hook acknowledges the interrupt, and the end hook
// collects the result from P_TFD and the header. Requests of a port reuse that one work area, so a
// second must not begin before the first has ended.
constexpr uint32_t kPortBase = 0x100, kPortSize = 0x80;
enum : uint32_t {
  P_CLB = 0x00, P_CLBU = 0x04, P_FB = 0x08, P_FBU = 0x0c, P_IS = 0x10, P_IE = 0x14, P_CMD = 0x18, P_TFD = 0x20,
  P_SIG = 0x24, P_SSTS = 0x28, P_SCTL = 0x2c, P_SERR = 0x30, P_SACT = 0x34, P_CI = 0x38,
};
constexpr uint32_t kGlobalIs = 0x08;
constexpr uint32_t kPortStart = 0x10000017, kPortStopMask = 0xffff3fee, kSpinUp = 0x2;
// Includes the bits ata_ahci_status tests: 0x80000000, 0x00400000 and 0x40.
constexpr uint32_t kPortInterrupts = 0xf940007f;
// Work area layout: slot header at 0, received FISes at 0x400, command table at 0x500 with its
// descriptors at 0x500 + 0x80 = 0x580.
constexpr uint32_t kCommandTable = 0x500, kReceivedFis = 0x400, kDescriptors = 0x80;
constexpr uint32_t kSignatureAta = 0x00000101, kSignatureAtapi = 0xeb140101;

// The slot header is read by the controller, so field order and size are fixed. The controller
// also writes bytecount, the amount transferred.
struct ata_ahci_cmd_list {
  uint16_t flags;  // FIS length in doublewords, 0x20 ATAPI, 0x40 write
  uint16_t prd_count;
  uint32_t bytecount;
  uint64_t cmd_table_phys;
  uint32_t reserved[4];
};
static_assert(sizeof(struct ata_ahci_cmd_list) == 32);

struct ata_ahci_dma_prd {
  uint32_t dba, dbau, reserved, dbc;
};
static_assert(sizeof(struct ata_ahci_dma_prd) == 16);

struct ata_pci_controller *controller_of(device_t dev) {
  return static_cast<struct ata_pci_controller *>(device_get_softc(device_get_parent(dev)));
}
struct ata_channel *channel_of(device_t dev) { return static_cast<struct ata_channel *>(device_get_softc(dev)); }

// Unit 2 has its registers at 0x100 + 2 * 0x80 = 0x200, so its P_CI is at 0x238.
int port_at(device_t dev, uint32_t offset) {
  return static_cast<int>(kPortBase + kPortSize * static_cast<uint32_t>(channel_of(dev)->unit) + offset);
}
uint32_t port_in(device_t dev, uint32_t offset) { return ata_res_read(controller_of(dev)->r_res2, port_at(dev, offset), 4); }
void port_out(device_t dev, uint32_t offset, uint32_t v) {
  ata_res_write(controller_of(dev)->r_res2, port_at(dev, offset), 4, v);
}

void ata_ahci_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error) {
  auto *args = static_cast<struct ata_dmasetprd_args *>(xsc);
  // A failed mapping is passed on in args->error and leaves the table and nsegs untouched.
  if ((args->error = error)) return;
  auto *prd = static_cast<struct ata_ahci_dma_prd *>(args->table);
  for (int i = 0; i < nsegs; i++) {
    prd[i].dba = segs[i].ds_addr;
    // With the upper half zero, segments must lie below 4 GB.
    prd[i].dbau = 0;
    // The count is stored less one in 22 bits: 4096 bytes become 0xfff, and 4 MB, the most one
    // entry can describe, 0x3fffff.
    prd[i].dbc = (segs[i].ds_len - 1) & 0x003fffff;
  }
  args->nsegs = nsegs;
}

// Returns 0 once the command is issued; on failure it sets request->result and returns 1 with
// nothing issued.
int ata_ahci_begin_transaction(struct ata_request *request) {
  struct ata_channel *ch = channel_of(request->parent);
  uint8_t *table = static_cast<uint8_t *>(ch->dma->work) + kCommandTable;
  int fis_size = ata_ahci_setup_fis(table, request);
  if (fis_size == 0) {
    device_printf(request->dev, "setting up SATA FIS failed\n");
    request->result = EIO;
    return 1;
  }
  // Stays 0 for a command without data, whose header then announces no descriptors.
  int entries = 0;
  if (request->flags & (ATA_R_READ | ATA_R_WRITE)) {
    if (ch->dma->load(request->parent, request->data, static_cast<int32_t>(request->bytecount),
                      request->flags & ATA_R_READ, table + kDescriptors, &entries)) {
      device_printf(request->dev, "setting up DMA failed\n");
      request->result = EIO;
      return 1;
    }
  }
  auto *clp = static_cast<struct ata_ahci_cmd_list *>(ch->dma->work);
  uint16_t flags = static_cast<uint16_t>(fis_size / 4);
  if (request->flags & ATA_R_ATAPI) flags |= 0x20;
  if (request->flags & ATA_R_WRITE) flags |= 0x40;
  clp->flags = flags;
  clp->prd_count = static_cast<uint16_t>(entries);
  // Cleared for each command, because ata_ahci_end_transaction takes what the controller leaves
  // here as the amount done.
  clp->bytecount = 0;
  clp->cmd_table_phys = ch->dma->work_bus + kCommandTable;
  port_out(request->parent, P_SACT, port_in(request->parent, P_SACT) & 1);
  // This hands slot 0 to the controller, so the table and header have to be complete by now.
  port_out(request->parent, P_CI, 1);
  callout_reset(&request->callout, request->timeout * hz, ata_timeout, request);
  return 0;
}

// Returns 1 unconditionally: ata_ahci_status has already seen the slot finish, so ata_interrupt
// may complete the request.
int ata_ahci_end_transaction(struct ata_request *request) {
  struct ata_channel *ch = channel_of(request->parent);
  callout_stop(&request->callout);
  uint32_t tf = port_in(request->parent, P_TFD);
  // The low byte is the status, the next one the error: 0x0451 gives status 0x51 and, as its error
  // bit is set, error 0x04.
  request->status = static_cast<uint8_t>(tf);
  if (request->status & ATA_S_ERROR) request->error = static_cast<uint8_t>(tf >> 8);
  auto *clp = static_cast<struct ata_ahci_cmd_list *>(ch->dma->work);
  request->donecount = clp->bytecount;
  (void)ch->dma->unload(request->parent);
  return 1;
}

int ata_ahci_status(device_t dev) {
  struct ata_pci_controller *ctlr = controller_of(dev);
  struct ata_channel *ch = channel_of(dev);
  uint32_t bit = 1u << ch->unit;
  uint32_t global = ata_res_read(ctlr->r_res2, kGlobalIs, 4);
  // The global register has one bit per port; a clear bit means this port did not ask.
  if (!(global & bit)) return 0;
  uint32_t status = port_in(dev, P_IS), issued = port_in(dev, P_CI);
  uint32_t sstatus = port_in(dev, P_SSTS), error = port_in(dev, P_SERR);
  ata_res_write(ctlr->r_res2, kGlobalIs, 4, bit);
  // Writing back just the bits that were read leaves later events pending.
  port_out(dev, P_IS, status);
  port_out(dev, P_SERR, error);
  if (status & 0x80000000u)
    device_printf(dev, "ata_ahci_intr status=%08x sstatus=%08x error=%08x\n", status, sstatus, error);
  // Both values mean a device on an active link; they differ in the speed digit.
  bool link_up = (sstatus & 0xfff) == 0x113 || (sstatus & 0xfff) == 0x123;
  if (status & 0x40)
    ata_sata_queue_event(dev, true);
  else if ((status & 0x00400000) && !link_up)
    ata_sata_queue_event(dev, false);
  // While bit 0 of P_CI is set the command still runs, as when a hot-plug event interrupts a
  // transfer, and ata_interrupt must leave the request alone.
  return !(issued & 1);
}
}  // namespace

// Builds a host-to-device register FIS and returns its length. The LBA is split: bits 0-23 go in
// bytes 4-6 and bits 24-47 in bytes 8-10.
int ata_request2fis_h2d(struct ata_request *request, uint8_t *fis) {
  auto *atadev = static_cast<struct ata_device *>(device_get_softc(request->dev));
  memset(fis, 0, 20);
  fis[0] = 0x27;
  // The top bit marks a command, as opposed to a device-control update.
  fis[1] = 0x80;
  fis[15] = ATA_A_4BIT;
  if (request->flags & ATA_R_ATAPI) {
    fis[2] = ATA_PACKET_CMD;
    if (request->flags & ATA_R_DMA) {
      fis[3] = 0x01;
    } else {
      // A PIO packet command states its byte count per transfer in the two cylinder bytes.
      fis[5] = static_cast<uint8_t>(request->transfersize);
      fis[6] = static_cast<uint8_t>(request->transfersize >> 8);
    }
    fis[7] = static_cast<uint8_t>(ATA_D_LBA | atadev->unit);
    return 20;
  }
  // Has to precede the copying below, which reads the command and the ATA_D_48BIT_ACTIVE flag
  // after it.
  ata_modify_if_48bit(request);
  uint64_t lba = request->u.ata.lba;
  fis[2] = request->u.ata.command;
  fis[3] = static_cast<uint8_t>(request->u.ata.feature);
  fis[4] = static_cast<uint8_t>(lba);
  fis[5] = static_cast<uint8_t>(lba >> 8);
  fis[6] = static_cast<uint8_t>(lba >> 16);
  fis[7] = static_cast<uint8_t>(ATA_D_LBA | atadev->unit);
  // A 28-bit command carries LBA bits 24-27 in the device byte; a 48-bit one carries them in byte
  // 8.
  if (!(atadev->flags & ATA_D_48BIT_ACTIVE)) fis[7] |= static_cast<uint8_t>((lba >> 24) & 0x0f);
  fis[8] = static_cast<uint8_t>(lba >> 24);
  fis[9] = static_cast<uint8_t>(lba >> 32);
  fis[10] = static_cast<uint8_t>(lba >> 40);
  fis[11] = static_cast<uint8_t>(request->u.ata.feature >> 8);
  fis[12] = static_cast<uint8_t>(request->u.ata.count);
  fis[13] = static_cast<uint8_t>(request->u.ata.count >> 8);
  return 20;
}

int ata_ahci_setup_fis(uint8_t *fis, struct ata_request *request) {
  int size = ata_request2fis_h2d(request, fis);
  // An ATAPI request carries its packet after the FIS.
  if (request->flags & ATA_R_ATAPI) memcpy(fis + 0x40, request->u.atapi.ccb, 16);
  return size;
}

int ata_ahci_allocate(device_t dev) {
  struct ata_pci_controller *ctlr = controller_of(dev);
  struct ata_channel *ch = channel_of(dev);
  uint32_t port = kPortBase + kPortSize * static_cast<uint32_t>(ch->unit);
  if (ctlr->r_res2 == nullptr || ch->dma == nullptr) return ENXIO;
  ch->r_io[ATA_CYL_LSB] = {ctlr->r_res2, static_cast<int>(port + P_SIG + 1)};
  ch->r_io[ATA_CYL_MSB] = {ctlr->r_res2, static_cast<int>(port + P_SIG + 3)};
  ch->r_io[ATA_STATUS] = {ctlr->r_res2, static_cast<int>(port + P_TFD)};
  ch->r_io[ATA_ALTSTAT] = {ctlr->r_res2, static_cast<int>(port + P_TFD)};
  ch->r_io[ATA_SSTATUS] = {ctlr->r_res2, static_cast<int>(port + P_SSTS)};
  ch->r_io[ATA_SERROR] = {ctlr->r_res2, static_cast<int>(port + P_SERR)};
  ch->r_io[ATA_SCONTROL] = {ctlr->r_res2, static_cast<int>(port + P_SCTL)};
  ch->r_io[ATA_SACTIVE] = {ctlr->r_res2, static_cast<int>(port + P_SACT)};
  ch->hw.status = ata_ahci_status;
  ch->hw.begin_transaction = ata_ahci_begin_transaction;
  ch->hw.end_transaction = ata_ahci_end_transaction;
  ch->hw.command = nullptr;
  // Both areas must be known to the port before kPortStart sets it running.
  port_out(dev, P_CLB, static_cast<uint32_t>(ch->dma->work_bus));
  port_out(dev, P_CLBU, 0);
  port_out(dev, P_FB, static_cast<uint32_t>(ch->dma->work_bus + kReceivedFis));
  port_out(dev, P_FBU, 0);
  port_out(dev, P_IE, kPortInterrupts);
  port_out(dev, P_CMD, kPortStart);
  return 0;
}

void ata_ahci_reset(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  // The mask clears bits 0 and 4, among others, which kPortStart sets again below.
  port_out(dev, P_CMD, port_in(dev, P_CMD) & kPortStopMask);
  DELAY(500000);
  port_out(dev, P_CMD, kSpinUp);
  ata_sata_phy_enable(ch);
  port_out(dev, P_IS, port_in(dev, P_IS));
  port_out(dev, P_CMD, kPortStart);
  // What answered the reset: without it no device behind a port would
  // ever be identified.
  uint32_t signature = port_in(dev, P_SIG);
  // An unrecognised signature leaves the port empty, so ata_identify creates no child for it.
  ch->devices = 0;
  if (signature == kSignatureAta)
    ch->devices = ATA_ATA_MASTER;
  else if (signature == kSignatureAtapi)
    ch->devices = ATA_ATAPI_MASTER;
}

void ata_ahci_dmainit(device_t dev) {
  struct ata_channel *ch = channel_of(dev);
  ata_dmainit(dev);
  if (ch->dma == nullptr) return;
  // Set after ata_dmainit, which provides ch->dma, so that AHCI descriptors replace the general
  // format.
  ch->dma->setprd = ata_ahci_dmasetprd;
  ch->dma->max_iosize = 0x400000;
}
