// The PCI IDE/SATA controller "atapci": its probe by class and vendor, its
// attach with the bus-master block and one "ata" child per channel, the
// channels' resources (fixed legacy ports and interrupts, or BARs and the
// controller's shared interrupt), and the channels' own probe and attach.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {
// Finds a controller's chip code at probe, lets it fill the hooks of the shared controller record
// at attach, then adds the channels as children. Each channel asks for ports and an interrupt
// through ordinary bus calls, which arrive at the controller's own bus methods and become base
// registers, fixed legacy ranges or a slot in the interrupt table. The order matters: defaults go
// in before chipinit, which may replace them, and chipinit runs before the children are created,
// because it can change their number. Detach goes the other way, children first, since they still
// use the controller's blocks while they let go of their own.
constexpr int kBusMasterRid = 0x20;
// Indexed by channel: entry 0 gives ports 0x1f0-0x1f7, control port 0x3f6 and interrupt 14; entry
// 1 gives 0x170-0x177, 0x376 and 15.
constexpr uint32_t kLegacyIo[2] = {0x1f0, 0x170}, kLegacyCtl[2] = {0x3f6, 0x376}, kLegacyIrq[2] = {14, 15};

struct ata_pci_controller *ctlr_of(device_t dev) {
  return static_cast<struct ata_pci_controller *>(device_get_softc(dev));
}
struct ata_channel *channel_of(device_t dev) { return static_cast<struct ata_channel *>(device_get_softc(dev)); }

int ata_generic_chipinit(device_t dev);

int ata_generic_ident(device_t dev) {
  auto *ctlr = ctlr_of(dev);
  device_set_desc(dev, "GENERIC ATA controller");
  // Only recorded here; ata_pci_attach calls it later, once the default hooks and the bus-master
  // block are set up.
  ctlr->chipinit = ata_generic_chipinit;
  return 0;
}

void ata_generic_intr(void *data) {
  auto *ctlr = static_cast<struct ata_pci_controller *>(data);
  // A slot counts as in use when its argument is non-null, so a handler registered with a null
  // argument would not be called. The limit of 32 is the size of the interrupt table.
  for (int unit = 0; unit < ctlr->channels && unit < 32; unit++)
    if (ctlr->interrupt[unit].argument != nullptr) ctlr->interrupt[unit].function(ctlr->interrupt[unit].argument);
}
}  // namespace

int ata_setup_interrupt(device_t dev) {
  auto *ctlr = ctlr_of(dev);
  // Legacy channels each take their own line through ata_pci_alloc_resource, so the controller
  // holds none and r_irq stays null.
  if (ata_legacy(dev)) return 0;
  int rid = 0;
  if ((ctlr->r_irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE)) == nullptr) {
    device_printf(dev, "unable to map interrupt\n");
    return ENXIO;
  }
  if (bus_setup_intr(dev, ctlr->r_irq, INTR_TYPE_BIO | INTR_MPSAFE | INTR_ENTROPY, ata_generic_intr, ctlr,
                     &ctlr->handle)) {
    device_printf(dev, "unable to setup interrupt\n");
    return ENXIO;
  }
  return 0;
}

namespace {
int ata_generic_chipinit(device_t dev) {
  auto *ctlr = ctlr_of(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  // The attach code supplies no default for setmode and ata_pcichannel_setmode calls it without a
  // test, so each chip set-up has to store one.
  ctlr->setmode = ata_generic_setmode;
  return 0;
}

// The AHCI block of an ICH6 or ICH7 at base register 5: when the map
// register says the function runs in AHCI mode, the host controller is
// reset and enabled and its ports become the channels; otherwise the block
// stays mapped and the channels stay parallel-compatible.
int ata_intel_ahci_init(device_t dev) {
  auto *ctlr = ctlr_of(dev);
  // Both cases return success: without the block, or with neither 0xc0 bit set, the hooks and
  // channel count chosen earlier stay in force.
  if (ata_ctlr_block(dev, 5, SYS_RES_MEMORY) == nullptr || !(pci_read_config(dev, 0x90, 1) & 0xc0)) return 0;
  if (ata_ahci_host_enable(dev) != 0) return ENXIO;
  // The low five bits hold the port count less one: a value of 3 gives 4 channels. The result lies
  // between 1 and 32, which fits the controller's interrupt table.
  ctlr->channels = static_cast<int>(ata_res_read(ctlr->r_res2, 0x00, 4) & 0x1f) + 1;
  ctlr->allocate = ata_ahci_allocate;
  ctlr->reset = ata_ahci_reset;
  ctlr->dmainit = ata_ahci_dmainit;
  return 0;
}
}  // namespace

int ata_ahci_host_enable(device_t dev) {
  constexpr int kGhc = 0x04;
  constexpr uint32_t kGhcAhciEnable = 0x80000000, kGhcReset = 0x1, kGhcIntrEnable = 0x2;
  auto *ctlr = ctlr_of(dev);
  // Expects r_res2 to be mapped already, as ata_ctlr_block does. The wait that follows is a full
  // second of busy delay, during attach.
  ata_res_write(ctlr->r_res2, kGhc, 4, kGhcAhciEnable | kGhcReset);
  DELAY(1000000);
  if (ata_res_read(ctlr->r_res2, kGhc, 4) & (kGhcAhciEnable | kGhcReset)) {
    (void)bus_release_resource(dev, ctlr->r_type2, ctlr->r_rid2, ctlr->r_res2);
    // Cleared because the block has just been released; ata_pci_detach runs after a failed
    // chipinit and would otherwise release it a second time.
    ctlr->r_res2 = nullptr;
    device_printf(dev, "AHCI controller reset failure\n");
    return ENXIO;
  }
  ata_res_write(ctlr->r_res2, kGhc, 4, kGhcAhciEnable);
  // The interrupt enable is added by a separate read and write, after AHCI mode has been switched
  // on, so the bits then in the register are kept.
  ata_res_write(ctlr->r_res2, kGhc, 4, ata_res_read(ctlr->r_res2, kGhc, 4) | kGhcIntrEnable);
  return 0;
}

namespace {
// The first PIIX keeps the firmware's timing.
void ata_intel_old_setmode(device_t, int) {}

// Intel channels check the bus-master status on every interrupt.
int ata_intel_allocate(device_t dev) {
  int error = ata_pci_allocate(dev);
  // With this flag ata_pci_status reads the bus-master status even when no transfer is active,
  // provided the channel has a DMA record.
  if (error == 0) channel_of(dev)->flags |= ATA_ALWAYS_DMASTAT;
  return error;
}

// Intel's controller set-up: the parallel chips' mode setting, and the
// serial chips' port enables, reset and (ICH6, ICH7) AHCI mode.
int ata_intel_chipinit(device_t dev) {
  auto *ctlr = ctlr_of(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  // Ids are device << 16 | vendor, so this is device 0x1230 of vendor 0x8086. The row in
  // ctlr->chip must have been stored at probe.
  if (ctlr->chip->chipid == 0x12308086) {
    ctlr->setmode = ata_intel_old_setmode;
    return 0;
  }
  if (ctlr->chip->chipid == 0x32008086) {
    // Under any other subclass the channels live in the memory block at base register 0, so count,
    // allocation and reset are all replaced. Under the IDE subclass the defaults from
    // ata_pci_attach remain.
    if (pci_get_subclass(dev) != PCIS_STORAGE_IDE) {
      if (ata_ctlr_block(dev, 0, SYS_RES_MEMORY) == nullptr) return ENXIO;
      ctlr->channels = 4;
      ctlr->allocate = ata_intel_31244_allocate;
      ctlr->reset = ata_intel_31244_reset;
    }
    ctlr->setmode = ata_sata_setmode;
    return 0;
  }
  if (ctlr->chip->max_dma < ATA_SA150) {
    ctlr->allocate = ata_intel_allocate;
    ctlr->setmode = ata_intel_new_setmode;
    return 0;
  }
  // These two go in before ata_intel_ahci_init, which overwrites them when the controller runs in
  // AHCI mode. Set afterwards, they would undo that choice.
  ctlr->allocate = ata_intel_allocate;
  ctlr->reset = ata_intel_reset;
  // Turns on the low four bits and leaves the rest of the 16-bit register as it was.
  pci_write_config(dev, 0x92, pci_read_config(dev, 0x92, 2) | 0x0f, 2);
  if (ctlr->chip->cfg1 == 1 && ata_intel_ahci_init(dev) != 0) return ENXIO;
  ctlr->setmode = ata_sata_setmode;
  pci_write_config(dev, PCIR_COMMAND, pci_read_config(dev, PCIR_COMMAND, 2) & ~0x0400u, 2);
  return 0;
}

int ata_intel_probe(device_t dev) {
  if (ata_intel_ident(dev) != 0) return ENXIO;
  ctlr_of(dev)->chipinit = ata_intel_chipinit;
  return 0;
}
}  // namespace

int ata_pci_probe(device_t dev) {
  if (pci_get_class(dev) != PCIC_STORAGE) return ENXIO;
  // Each vendor's chip code by PCI vendor id; an id or revision without a
  // row falls to the generic controller below.
  static constexpr struct {
    uint16_t vendor;
    int (*ident)(device_t);
  } kVendors[] = {
      {0x1191, ata_acard_ident},     {0x10b9, ata_ali_ident},       {0x1022, ata_amd_ident},
      {0x1002, ata_ati_ident},       {0x1078, ata_cyrix_ident},     {0x1080, ata_cypress_ident},
      {0x1103, ata_highpoint_ident}, {0x8086, ata_intel_probe},     {0x1283, ata_ite_ident},
      {0x197b, ata_jmicron_ident},   {0x11ab, ata_marvell_ident},   {0x100b, ata_national_ident},
      {0x10de, ata_nvidia_ident},    {0x105a, ata_promise_ident},   {0x1166, ata_serverworks_ident},
      {0x1095, ata_sii_ident},       {0x1039, ata_sis_ident},       {0x1106, ata_via_ident},
  };
  // An ident that fails does not end the probe: the loop runs out and the controller can still
  // match a case below or the generic IDE entry.
  for (const auto &v : kVendors)
    if (pci_get_vendor(dev) == v.vendor && v.ident(dev) == 0) {
      // ata_delay_select is a global, so this setting reaches beyond the controller being probed.
      if (v.vendor == 0x1166) ata_delay_select = 4;
      // A negative probe result is still a match, but one that a driver returning 0 outranks.
      return -10;
    }
  switch (pci_get_devid(dev)) {
    case 0x10001042:
    case 0x10011042:
      if (ata_generic_ident(dev) == 0) {
        // Replaces the generic description that ata_generic_ident has just set, so the order of
        // the two calls matters. These ids match before the subclass is looked at.
        device_set_desc(dev, "RZ 100? ATA controller !WARNING! data loss/corruption risk");
        return -10;
      }
      break;
    case 0x000116ca:
      if (ata_generic_ident(dev) == 0) {
        device_set_desc(dev, "Cenatek Rocket Drive controller");
        return -10;
      }
      break;
  }
  if (pci_get_subclass(dev) == PCIS_STORAGE_IDE && ata_generic_ident(dev) == 0) return -10;
  return ENXIO;
}

int ata_pci_attach(device_t dev) {
  auto *ctlr = ctlr_of(dev);
  ctlr->dev = dev;
  // The two low bits of an I/O base register are not part of the address. A value of 0x1 masks to
  // 0, no second port range, and gives one channel; 0x1081 masks to 0x1080 and gives two.
  if (ata_legacy(dev) || pci_read_config(dev, PCIR_BAR(2), 4) & ~0x3u)
    ctlr->channels = 2;
  else
    ctlr->channels = 1;
  ctlr->allocate = ata_pci_allocate;
  ctlr->dmainit = ata_pci_dmainit;
  uint32_t cmd = pci_read_config(dev, PCIR_COMMAND, 2);
  if (!(cmd & PCIM_CMD_BUSMASTEREN)) {
    pci_write_config(dev, PCIR_COMMAND, cmd | PCIM_CMD_BUSMASTEREN, 2);
    // Read back to see whether the bit held. If it did not, r_res1 stays null and
    // ata_pci_map_channel maps no bus-master registers; a failed allocation below has the same
    // effect and does not stop the attach.
    cmd = pci_read_config(dev, PCIR_COMMAND, 2);
  }
  if (cmd & PCIM_CMD_BUSMASTEREN) {
    ctlr->r_type1 = SYS_RES_IOPORT;
    ctlr->r_rid1 = kBusMasterRid;
    ctlr->r_res1 = bus_alloc_resource(dev, ctlr->r_type1, &ctlr->r_rid1, 0, ~0u, 16, RF_ACTIVE);
  }
  if (ctlr->chipinit(dev)) {
    // What the attach and the chip code took goes back.
    (void)ata_pci_detach(dev);
    return ENXIO;
  }
  uint8_t progif = pci_get_progif(dev);
  for (int unit = 0; unit < ctlr->channels; unit++) {
    int child_unit;
    // Channels at the legacy addresses keep the names ata0 and ata1. With progif 0x8a both tests
    // give 0x80 and the units are 0 and 1; with 0x8f they give 0x81 and 0x84, so both channels
    // take free units from 2 up.
    if (unit == 0 && (progif & 0x81) == 0x80)
      child_unit = 0;
    else if (unit == 1 && (progif & 0x84) == 0x80)
      child_unit = 1;
    else if (pci_get_subclass(dev) == 0x80 && progif == 0)
      child_unit = unit;
    else
      child_unit = devclass_find_free_unit(ata_devclass, 2);
    if (device_add_child(dev, "ata", child_unit) == nullptr) device_printf(dev, "failed to add ata child device\n");
  }
  return bus_generic_attach(dev);
}

int ata_pci_detach(device_t dev) {
  auto *ctlr = ctlr_of(dev);
  device_t *children;
  int n;
  // Children go first: their detach releases ports through this device and compares them with
  // r_res1, r_res2 and r_bar, which must still be valid. Everything below copes with fields that
  // were never filled, as a failed chipinit also ends up here.
  if (device_get_children(dev, &children, &n) == 0) {
    for (int i = 0; i < n; i++) (void)device_delete_child(dev, children[i]);
    free(children, M_TEMP);
  }
  if (ctlr->locking == ata_serialize) ata_serialize_free(dev);
  if (ctlr->r_irq != nullptr) {
    (void)bus_teardown_intr(dev, ctlr->r_irq, ctlr->handle);
    (void)bus_release_resource(dev, SYS_RES_IRQ, 0, ctlr->r_irq);
    ctlr->r_irq = nullptr;
  }
  for (int bar = 0; bar < 6; bar++)
    if (struct rman_resource *r = ctlr->r_bar[bar]; r != nullptr) {
      // The type is not stored with the mapping, so it is worked out again from bit 0 of the
      // register, the same test ata_ctlr_bar used to map it.
      int type = (pci_read_config(dev, PCIR_BAR(bar), 4) & 0x1) ? SYS_RES_IOPORT : SYS_RES_MEMORY;
      (void)bus_release_resource(dev, type, PCIR_BAR(bar), r);
      ctlr->r_bar[bar] = nullptr;
    }
  if (ctlr->r_res2 != nullptr) (void)bus_release_resource(dev, ctlr->r_type2, ctlr->r_rid2, ctlr->r_res2);
  if (ctlr->r_res1 != nullptr) (void)bus_release_resource(dev, ctlr->r_type1, ctlr->r_rid1, ctlr->r_res1);
  ctlr->r_res1 = ctlr->r_res2 = nullptr;
  return 0;
}

struct rman_resource *ata_pci_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
                                             uint32_t end, uint32_t count, u_int flags) {
  auto *ctlr = ctlr_of(dev);
  int unit = channel_of(child)->unit;
  // Renumbers the later channels so that they start again at the first base registers: with
  // pata_first at 2, channel 2 is treated as unit 0. ata_pci_release_resource must do the same sum
  // to name the same register.
  if (unit >= ctlr->pata_first) unit -= ctlr->pata_first;
  int myrid;
  if (type == SYS_RES_IOPORT) {
    switch (*rid) {
      // The bus keeps a legacy channel's fixed ranges under the base
      // registers' ids.
      case 0:  // the taskfile
        // Each channel owns a pair of base registers, 8 bytes of configuration space apart: unit 0
        // uses 0x10 and 0x14, unit 1 uses 0x18 and 0x1c. The request goes up in the controller's
        // name, not the child's.
        myrid = PCIR_BAR(0) + (unit << 3);
        if (ata_legacy(dev) && unit < 2)
          return BUS_ALLOC_RESOURCE(device_get_parent(dev), dev, SYS_RES_IOPORT, &myrid, kLegacyIo[unit],
                                    kLegacyIo[unit] + 7, 8, flags);
        return BUS_ALLOC_RESOURCE(device_get_parent(dev), dev, SYS_RES_IOPORT, &myrid, start, end, 8, flags);
      case 1:  // the control register
        myrid = PCIR_BAR(1) + (unit << 3);
        if (ata_legacy(dev) && unit < 2)
          return BUS_ALLOC_RESOURCE(device_get_parent(dev), dev, SYS_RES_IOPORT, &myrid, kLegacyCtl[unit],
                                    kLegacyCtl[unit], 1, flags);
        // Asks for four ports whatever count the caller gave, because the control register sits at
        // offset 2 of this range; ata_pci_allocate applies that offset.
        return BUS_ALLOC_RESOURCE(device_get_parent(dev), dev, SYS_RES_IOPORT, &myrid, start, end, 4, flags);
    }
    return nullptr;
  }
  if (type == SYS_RES_IRQ && *rid == 0) {
    // Only the first two channels have legacy lines.
    if (ata_legacy(dev) && unit < 2)
      return BUS_ALLOC_RESOURCE(device_get_parent(dev), child, SYS_RES_IRQ, rid, kLegacyIrq[unit], kLegacyIrq[unit],
                                1, flags);
    // All channels get the same resource, still owned by the controller. It is null when the
    // controller holds no interrupt, and the child's request then fails.
    return ctlr->r_irq;
  }
  (void)count;
  return nullptr;
}

int ata_pci_release_resource(device_t dev, device_t child, int type, int rid, struct rman_resource *r) {
  int unit = channel_of(child)->unit;
  if (unit >= ctlr_of(dev)->pata_first) unit -= ctlr_of(dev)->pata_first;
  if (type == SYS_RES_IOPORT) {
    switch (rid) {
      case 0:
        return BUS_RELEASE_RESOURCE(device_get_parent(dev), dev, SYS_RES_IOPORT, PCIR_BAR(0) + (unit << 3), r);
      case 1:
        return BUS_RELEASE_RESOURCE(device_get_parent(dev), dev, SYS_RES_IOPORT, PCIR_BAR(1) + (unit << 3), r);
      default:
        return ENOENT;
    }
  }
  if (type == SYS_RES_IRQ) {
    if (rid != 0) return ENOENT;
    if (ata_legacy(dev)) return BUS_RELEASE_RESOURCE(device_get_parent(dev), child, SYS_RES_IRQ, rid, r);
    // The shared interrupt was only lent to the child, so nothing is released; ata_pci_detach
    // gives it back.
    return 0;
  }
  return EINVAL;
}

int ata_pci_setup_intr(device_t dev, device_t child, struct rman_resource *irq, int flags, driver_intr_t *function,
                       void *argument, void **cookiep) {
  if (ata_legacy(dev)) return BUS_SETUP_INTR(device_get_parent(dev), child, irq, flags, function, argument, cookiep);
  auto *ctlr = ctlr_of(dev);
  int unit = channel_of(child)->unit;
  // The slot is the channel's own unit, without the pata_first shift used for ports, so two
  // channels cannot share one. No bus call is needed here, as ata_generic_intr is already
  // installed and reads this table.
  if (unit < 0 || unit >= static_cast<int>(sizeof ctlr->interrupt / sizeof ctlr->interrupt[0])) return EINVAL;
  ctlr->interrupt[unit].function = function;
  ctlr->interrupt[unit].argument = argument;
  *cookiep = ctlr;
  return 0;
}

int ata_pci_teardown_intr(device_t dev, device_t child, struct rman_resource *irq, void *cookie) {
  if (ata_legacy(dev)) return BUS_TEARDOWN_INTR(device_get_parent(dev), child, irq, cookie);
  auto *ctlr = ctlr_of(dev);
  int unit = channel_of(child)->unit;
  // The slot is found from the child's unit alone; the cookie is the controller record for every
  // channel and tells nothing apart.
  if (unit < 0 || unit >= static_cast<int>(sizeof ctlr->interrupt / sizeof ctlr->interrupt[0])) return EINVAL;
  ctlr->interrupt[unit].function = nullptr;
  ctlr->interrupt[unit].argument = nullptr;
  return 0;
}

int ata_pci_allocate(device_t dev) {
  int rid = 0;
  // The calls go to the parent's ata_pci_alloc_resource, so ids 0 and 1 mean taskfile and control
  // register here, not configuration offsets.
  struct rman_resource *io = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, 8, RF_ACTIVE);
  if (io == nullptr) return ENXIO;
  int ctlrid = 1;
  struct rman_resource *ctl = bus_alloc_resource(dev, SYS_RES_IOPORT, &ctlrid, 0, ~0u, 1, RF_ACTIVE);
  if (ctl == nullptr) {
    (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, io);
    return ENXIO;
  }
  // A legacy control range is the single port itself, such as 0x3f6. A range from a base register
  // holds it at offset 2: one starting at 0x1400 has it at 0x1402.
  ata_pci_map_channel(dev, io, 0, ctl, ata_legacy(device_get_parent(dev)) ? 0 : 2);
  return 0;
}

void ata_pci_map_channel(device_t dev, struct rman_resource *io, int io_off, struct rman_resource *ctl, int ctl_off) {
  auto *ctlr = ctlr_of(device_get_parent(dev));
  auto *ch = channel_of(dev);
  for (int i = ATA_DATA; i <= ATA_COMMAND; i++) ch->r_io[i] = {io, io_off + i};
  ch->r_io[ATA_CONTROL] = {ctl, ctl_off};
  ch->r_io[ATA_IDX_ADDR] = {io, io_off};
  ata_default_registers(dev);
  // Each channel has 8 bytes of the bus-master block, so unit 0 starts at offset 0 and unit 1 at
  // 8. The shifted unit is used here too, to match the channel's ports.
  int unit = ch->unit >= ctlr->pata_first ? ch->unit - ctlr->pata_first : ch->unit;
  if (ctlr->r_res1 != nullptr)
    for (int i = ATA_BMCMD_PORT; i <= ATA_BMDTP_PORT; i++) ch->r_io[i] = {ctlr->r_res1, (i - ATA_BMCMD_PORT) + unit * 8};
  ata_pci_hw(dev);
}

void ata_pci_hw(device_t dev) {
  ata_generic_hw(dev);
  // Must follow ata_generic_hw, which fills in the operations; the other way round the generic
  // status test would replace this one.
  channel_of(dev)->hw.status = ata_pci_status;
}

int ata_pci_sata_allocate(device_t dev, int base) {
  auto *ctlr = ctlr_of(device_get_parent(dev));
  auto *ch = channel_of(dev);
  // The chip set-up has to map the block beforehand. Checking first means no ports are held when
  // it is missing.
  if (ctlr->r_res2 == nullptr) return ENXIO;
  if (int error = ata_pci_allocate(dev)) return error;
  // With base 0x100 the three registers are at 0x100, 0x104 and 0x108.
  ch->r_io[ATA_SSTATUS] = {ctlr->r_res2, base};
  ch->r_io[ATA_SERROR] = {ctlr->r_res2, base + 4};
  ch->r_io[ATA_SCONTROL] = {ctlr->r_res2, base + 8};
  ch->flags |= ATA_NO_SLAVE;
  return 0;
}

void ata_sata_channel_reset(device_t dev) {
  // The link comes up first; the taskfile reset then finds the device
  // behind it (the link alone records none).
  if (ata_sata_phy_reset(dev))
    ata_generic_reset(dev);
  else
    channel_of(dev)->devices = 0;
}

struct rman_resource *ata_ctlr_block(device_t dev, int bar, int type) {
  auto *ctlr = ctlr_of(dev);
  // Register id and type are kept in the record because ata_pci_detach needs both to release the
  // block. There is room for one block only, so a second call overwrites the first.
  ctlr->r_rid2 = PCIR_BAR(bar);
  if (type < 0) type = (pci_read_config(dev, ctlr->r_rid2, 4) & 0x1) ? SYS_RES_IOPORT : SYS_RES_MEMORY;
  ctlr->r_type2 = type;
  return ctlr->r_res2 = bus_alloc_resource(dev, ctlr->r_type2, &ctlr->r_rid2, 0, ~0u, 1, RF_ACTIVE);
}

struct rman_resource *ata_ctlr_bar(device_t dev, int bar) {
  auto *ctlr = ctlr_of(dev);
  if (bar < 0 || bar >= 6) return nullptr;
  // Channels that share a register get the same mapping. A failed attempt leaves the entry null,
  // so the next call tries again.
  if (ctlr->r_bar[bar] == nullptr) {
    int rid = PCIR_BAR(bar);
    int type = (pci_read_config(dev, rid, 4) & 0x1) ? SYS_RES_IOPORT : SYS_RES_MEMORY;
    ctlr->r_bar[bar] = bus_alloc_resource(dev, type, &rid, 0, ~0u, 1, RF_ACTIVE);
  }
  return ctlr->r_bar[bar];
}

namespace {
int ata_pcichannel_probe(device_t dev) {
  // Wipes the softc before the unit is stored, and with it any DMA pointer. A channel for which
  // ata_cpld_channel is true keeps its contents, and ata_pcichannel_attach then reuses its DMA
  // record.
  if (!ata_cpld_channel(dev)) memset(device_get_softc(dev), 0, sizeof(struct ata_channel));
  device_t *children;
  int count;
  if (device_get_children(device_get_parent(dev), &children, &count) != 0) return ENXIO;
  int unit = 0;
  // The unit is the position among the controller's children, not the number in the device name:
  // ata2 can be channel 0 of its controller. Port, bus-master and interrupt lookups all depend on
  // it.
  for (int i = 0; i < count; i++)
    if (children[i] == dev) unit = i;
  free(children, M_TEMP);
  channel_of(dev)->unit = unit;
  char buffer[32];
  snprintf(buffer, sizeof buffer, "ATA channel %d", unit);
  // The copying variant is needed because the buffer is on the stack.
  device_set_desc_copy(dev, buffer);
  return ata_probe(dev);
}

int ata_pcichannel_attach(device_t dev) {
  auto *ctlr = ctlr_of(device_get_parent(dev));
  auto *ch = channel_of(dev);
  // Both steps are skipped for what already exists, so a DMA record or tag kept from before is not
  // set up twice.
  if (ctlr->dmainit != nullptr && ch->dma == nullptr) ctlr->dmainit(dev);
  if (ch->dma != nullptr && ch->dma->alloc != nullptr && ch->dma->dmatag == nullptr) ch->dma->alloc(dev);
  if (int error = ctlr->allocate(dev)) return error;
  return ata_attach(dev);
}

int ata_pcichannel_detach(device_t dev) {
  auto *ch = channel_of(dev);
  // On failure nothing has been released yet, so the channel keeps its ports and DMA record.
  if (int error = ata_detach(dev)) return error;
  if (!ata_cpld_channel(dev) && ch->dma != nullptr) {
    ch->dma->free(dev);
    free(ch->dma, M_ATADMA);
    ch->dma = nullptr;
  }
  // Registers in one of the controller's own blocks stay the controller's.
  auto *ctlr = ctlr_of(device_get_parent(dev));
  // Tells ports allocated for this channel from mappings that belong to the controller. Releasing
  // one of the latter here would take it from the other channels, and ata_pci_detach would release
  // it again.
  auto own = [&](struct rman_resource *r) {
    if (r == nullptr || r == ctlr->r_res1 || r == ctlr->r_res2) return false;
    for (struct rman_resource *bar : ctlr->r_bar)
      if (r == bar) return false;
    return true;
  };
  // The taskfile entries all point to one resource, so releasing it through ATA_DATA covers them;
  // the control register has its own.
  if (own(ch->r_io[ATA_DATA].res)) (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, ch->r_io[ATA_DATA].res);
  if (own(ch->r_io[ATA_CONTROL].res)) (void)bus_release_resource(dev, SYS_RES_IOPORT, 1, ch->r_io[ATA_CONTROL].res);
  ch->r_io[ATA_DATA].res = ch->r_io[ATA_CONTROL].res = nullptr;
  return 0;
}

void ata_pcichannel_setmode_method(device_t parent, device_t dev) { ata_pcichannel_setmode(parent, dev); }

// The bus entries here receive the resource and interrupt calls that the channels make.
const struct kobj_method_entry ata_pci_methods[] = {
    KOBJMETHOD(device_probe, ata_pci_probe),
    KOBJMETHOD(device_attach, ata_pci_attach),
    KOBJMETHOD(device_detach, ata_pci_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_alloc_resource, ata_pci_alloc_resource),
    KOBJMETHOD(bus_release_resource, ata_pci_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, ata_pci_setup_intr),
    KOBJMETHOD(bus_teardown_intr, ata_pci_teardown_intr),
    KOBJMETHOD_END,
};

const struct kobj_method_entry ata_pcichannel_methods[] = {
    KOBJMETHOD(device_probe, ata_pcichannel_probe),
    KOBJMETHOD(device_attach, ata_pcichannel_attach),
    KOBJMETHOD(device_detach, ata_pcichannel_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, ata_suspend),
    KOBJMETHOD(device_resume, ata_resume),
    KOBJMETHOD(ata_setmode, ata_pcichannel_setmode_method),
    KOBJMETHOD(ata_locking, ata_pcichannel_locking),
    KOBJMETHOD(ata_reset, ata_pcichannel_reset),
    KOBJMETHOD_END,
};
devclass_t atapci_devclass;
}  // namespace

DEFINE_CLASS_0(atapci, atapci_driver, ata_pci_methods, sizeof(struct ata_pci_controller));
DRIVER_MODULE(atapci, pci, atapci_driver, atapci_devclass, nullptr, nullptr);
// The class name matches the "ata" children that ata_pci_attach adds, and the size given here is
// the softc that channel_of casts to.
DEFINE_CLASS_0(ata, ata_pcichannel_driver, ata_pcichannel_methods, sizeof(struct ata_channel));
DRIVER_MODULE(ata, atapci, ata_pcichannel_driver, ata_devclass, nullptr, nullptr);
