// Promise controllers: the old and new parallel chips and the TX2 family
// on the PCI register map; the memory-mapped chips (packet engine, serial
// ports) are recognised but not run.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {
enum { kOld = 0, kNew = 1, kTx2 = 2, kMemory = 3 };
constexpr int kNotBehindIntelBridge = 0x04;
constexpr struct ata_chip_id kPromiseIds[] = {
    {0x4d33105a, 0, kOld, 0x00, ATA_UDMA2, "PDC20246"},    {0x4d38105a, 0, kNew, 0x00, ATA_UDMA4, "PDC20262"},
    {0x0d38105a, 0, kNew, 0x00, ATA_UDMA4, "PDC20263"},    {0x0d30105a, 0, kNew, 0x00, ATA_UDMA5, "PDC20265"},
    {0x4d30105a, 0, kNew, 0x00, ATA_UDMA5, "PDC20267"},    {0x4d68105a, 0, kTx2, 0x01, ATA_UDMA5, "PDC20268"},
    {0x4d69105a, 0, kTx2, 0x00, ATA_UDMA6, "PDC20269"},    {0x6268105a, 0, kTx2, 0x01, ATA_UDMA5, "PDC20270"},
    {0x6269105a, 0, kTx2, 0x00, ATA_UDMA6, "PDC20271"},    {0x1275105a, 0, kTx2, 0x00, ATA_UDMA6, "PDC20275"},
    {0x5275105a, 0, kTx2, 0x04, ATA_UDMA6, "PDC20276"},    {0x7275105a, 0, kTx2, 0x00, ATA_UDMA6, "PDC20277"},
    {0x3318105a, 0, kMemory, 0x40, ATA_SA150, "PDC20318"}, {0x3319105a, 0, kMemory, 0x40, ATA_SA150, "PDC20319"},
    {0x3371105a, 0, kMemory, 0x10, ATA_SA150, "PDC20371"}, {0x3375105a, 0, kMemory, 0x10, ATA_SA150, "PDC20375"},
    {0x3376105a, 0, kMemory, 0x10, ATA_SA150, "PDC20376"}, {0x3377105a, 0, kMemory, 0x10, ATA_SA150, "PDC20377"},
    {0x3373105a, 0, kMemory, 0x10, ATA_SA150, "PDC20378"}, {0x3372105a, 0, kMemory, 0x10, ATA_SA150, "PDC20379"},
    {0x3571105a, 0, kMemory, 0x20, ATA_SA150, "PDC20571"}, {0x3d75105a, 0, kMemory, 0x20, ATA_SA150, "PDC20575"},
    {0x3574105a, 0, kMemory, 0x20, ATA_SA150, "PDC20579"}, {0x3570105a, 0, kMemory, 0x20, ATA_SA300, "PDC20771"},
    {0x3d73105a, 0, kMemory, 0x20, ATA_SA300, "PDC40775"}, {0x6617105a, 0, kMemory, 0x08, ATA_UDMA6, "PDC20617"},
    {0x6626105a, 0, kMemory, 0x08, ATA_UDMA6, "PDC20618"}, {0x6629105a, 0, kMemory, 0x08, ATA_UDMA6, "PDC20619"},
    {0x6620105a, 0, kMemory, 0x08, ATA_UDMA6, "PDC20620"}, {0x6621105a, 0, kMemory, 0x02, ATA_UDMA5, "PDC20621"},
    {0x6622105a, 0, kMemory, 0x02, ATA_SA150, "PDC20622"}, {0x3d18105a, 0, kMemory, 0x80, ATA_SA150, "PDC40518"},
    {0x3519105a, 0, kMemory, 0x80, ATA_SA150, "PDC40519"}, {0x3d17105a, 0, kMemory, 0x80, ATA_SA300, "PDC40718"},
    {0x3515105a, 0, kMemory, 0x80, ATA_SA300, "PDC40719"}, {0x3577105a, 0, kMemory, 0x80, ATA_SA300, "PDC40779"},
    {0, 0, 0, 0, 0, nullptr},
};
constexpr uint32_t kIntelBridge = 0x09628086, kDualBridge[] = {0x00221011, 0x00231011};
constexpr int kBurstReg = 0x1f;
constexpr uint32_t kBurstEnable = 0x01;

// The device id of the PCI bridge the controller's bus hangs off, 0 when
// the bus is not behind one.
uint32_t bridge_devid(device_t dev) {
  device_t bus = device_get_parent(dev);
  device_t bridge = bus != nullptr ? device_get_parent(bus) : nullptr;
  device_t above = bridge != nullptr ? device_get_parent(bridge) : nullptr;
  const char *name = above != nullptr ? device_get_name(above) : nullptr;
  if (name == nullptr || strcmp(name, "pci") != 0) return 0;
  return pci_get_devid(bridge);
}

struct ata_channel *channel_of(device_t dev) { return static_cast<struct ata_channel *>(device_get_softc(dev)); }

// Old and new chips: a channel's interrupt bit in the bus-master block's
// register 0x1c.
int ata_promise_status(device_t dev) {
  auto *ctlr = ata_ctlr(device_get_parent(dev));
  struct ata_channel *ch = channel_of(dev);
  if (ctlr->r_res1 == nullptr || !(ata_res_read(ctlr->r_res1, 0x1c, 4) & (ch->unit ? 0x4000u : 0x400u))) return 0;
  return ata_pci_status(dev);
}

// TX2 chips: the channel's indexed register 0x0b.
uint8_t tx2_indexed(struct ata_channel *ch, uint8_t index) {
  ATA_IDX_OUTB(ch, ATA_BMDEVSPEC_0, index);
  return ATA_IDX_INB(ch, ATA_BMDEVSPEC_1);
}

int ata_promise_tx2_status(device_t dev) {
  if (!(tx2_indexed(channel_of(dev), 0x0b) & 0x20)) return 0;
  return ata_pci_status(dev);
}

int ata_promise_allocate(device_t dev) {
  auto *ctlr = ata_ctlr(device_get_parent(dev));
  if (int error = ata_pci_allocate(dev)) return error;
  struct ata_channel *ch = channel_of(dev);
  if (ctlr->chip->cfg1 == kTx2) {
    ch->hw.status = ata_promise_tx2_status;
  } else {
    ch->hw.status = ata_promise_status;
    // Their 48-bit DMA needs the chip switched per transfer; such
    // commands run by PIO here.
    if (ctlr->chip->cfg1 == kNew) ch->flags |= ATA_NO_48BIT_DMA;
  }
  return 0;
}

// The cable bits (set: a 40-wire cable); the firmware's timings stay.
void ata_promise_setmode(device_t dev, int mode) {
  ata_mode_target t = ata_mode_target_of(dev);
  bool tx2 = t.ctlr->chip->cfg1 == kTx2;
  mode = ata_chip_limit(dev, mode, t.ctlr->chip->max_dma, !tx2);
  bool forty = tx2 ? (tx2_indexed(t.ch, 0x0b) & 0x04) != 0
                   : (pci_read_config(t.ctlr_dev, 0x50, 2) & (t.ch->unit ? 0x0800u : 0x0400u)) != 0;
  mode = ata_controller_cable(dev, mode, !forty);
  if (ata_chip_setxfer(dev, mode) == 0) t.atadev->mode = mode;
}

int ata_promise_chipinit(device_t dev) {
  auto *ctlr = ata_ctlr(dev);
  if (ctlr->chip->cfg1 == kMemory) {
    // Their channels run through the chip's packet engine, whose formats
    // this driver does not know; the controller stays unattached.
    device_printf(dev, "packet-engine controllers are not supported\n");
    return ENXIO;
  }
  if (ata_setup_interrupt(dev)) return ENXIO;
  // The old and new chips burst on the bus only with bit 0 of their
  // bus-master block's register 0x1f set.
  if (ctlr->chip->cfg1 != kTx2 && ctlr->r_res1 != nullptr)
    ata_res_write(ctlr->r_res1, kBurstReg, 1, ata_res_read(ctlr->r_res1, kBurstReg, 1) | kBurstEnable);
  ctlr->allocate = ata_promise_allocate;
  ctlr->setmode = ata_promise_setmode;
  return 0;
}
}  // namespace

int ata_promise_ident(device_t dev) {
  const struct ata_chip_id *idx = ata_match_chip(dev, kPromiseIds);
  if (idx == nullptr) return ENXIO;
  uint32_t bridge = bridge_devid(dev);
  // On boards with this Intel bridge the chip belongs to the firmware's RAID.
  if ((idx->cfg2 & kNotBehindIntelBridge) && bridge == kIntelBridge) return ENXIO;
  if (ata_describe_chip(dev, idx, "Promise") != 0) return ENXIO;
  if (bridge == kDualBridge[0] || bridge == kDualBridge[1]) {
    // Two chips on one card behind its own bridge: only the first one's
    // interrupt line is wired, and the second chip raises its interrupts
    // there too.
    static struct {
      device_t bridge;
      uint32_t start, count;
    } first;
    device_t card = device_get_parent(device_get_parent(dev));
    bool second = pci_get_slot(dev) == 1;
    if (!second) {
      first = {card, 0, 0};
      if (bus_get_resource(dev, SYS_RES_IRQ, 0, &first.start, &first.count) != 0) first = {};
    } else if (first.bridge == card && first.count != 0) {
      (void)bus_set_resource(dev, SYS_RES_IRQ, 0, first.start, first.count);
    }
    char buffer[96];
    snprintf(buffer, sizeof buffer, "%s (channel %s)", device_get_desc(dev), second ? "2+3" : "0+1");
    device_set_desc_copy(dev, buffer);
  }
  ata_ctlr(dev)->chipinit = ata_promise_chipinit;
  return 0;
}
