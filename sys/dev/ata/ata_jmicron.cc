// JMicron controllers: AHCI ports first, then parallel channels, on one
// function.

#include "dev/ata/ata_pci.h"

#include "dev/ata/ata.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
// cfg1: AHCI ports; cfg2: parallel channels.
constexpr struct ata_chip_id kJmicronIds[] = {
    {0x2360197b, 0, 1, 0, ATA_SA300, "JMB360"}, {0x2361197b, 0, 1, 1, ATA_SA300, "JMB361"},
    {0x2363197b, 0, 2, 1, ATA_SA300, "JMB363"}, {0x2365197b, 0, 1, 2, ATA_SA300, "JMB365"},
    {0x2366197b, 0, 2, 2, ATA_SA300, "JMB366"}, {0, 0, 0, 0, 0, nullptr},
};

// Expects the channel, not the disk: the unit is read from its softc and the chip row from its
// parent. Units below cfg1 are AHCI; on a JMB363 (cfg1 2, cfg2 1) units 0 and 1 are AHCI and unit
// 2 is parallel.
bool ahci_port(device_t ch) {
  auto *ctlr = ata_ctlr(device_get_parent(ch));
  return static_cast<struct ata_channel *>(device_get_softc(ch))->unit < ctlr->chip->cfg1;
}

int ata_jmicron_allocate(device_t dev) { return ahci_port(dev) ? ata_ahci_allocate(dev) : ata_pci_allocate(dev); }

void ata_jmicron_reset(device_t dev) {
  if (ahci_port(dev))
    ata_ahci_reset(dev);
  else
    ata_generic_reset(dev);
}

void ata_jmicron_dmainit(device_t dev) {
  if (ahci_port(dev))
    ata_ahci_dmainit(dev);
  else
    ata_pci_dmainit(dev);
}

// Parallel channels run up to UDMA133, or UDMA33 when the chip says so.
void ata_jmicron_setmode(device_t dev, int mode) {
  // Here dev is the device on the channel, unlike in the other hooks, so its parent is passed to
  // the port test.
  if (ahci_port(device_get_parent(dev))) {
    ata_sata_setmode(dev, mode);
    return;
  }
  ata_mode_target t = ata_mode_target_of(dev);
  int maxmode = (pci_read_config(t.ctlr_dev, 0x40, 1) & 0x08) ? ATA_UDMA2 : ATA_UDMA6;
  mode = ata_check_80pin(dev, ata_chip_limit(dev, mode, maxmode, false));
  if (ata_chip_setxfer(dev, mode) == 0) t.atadev->mode = mode;
}

int ata_jmicron_chipinit(device_t dev) {
  constexpr int kGlobalIs = 0x08;
  auto *ctlr = ata_ctlr(dev);
  if (ata_setup_interrupt(dev)) return ENXIO;
  pci_write_config(dev, 0x40, 0x80c0a131, 4);
  pci_write_config(dev, 0x80, 0x01200000, 4);
  if (ata_ctlr_block(dev, 5, SYS_RES_MEMORY) == nullptr || ata_ahci_host_enable(dev) != 0) return ENXIO;
  // Writing back the value just read clears the pending port interrupts, since AHCI's interrupt
  // status bits are cleared by writing ones.
  ata_res_write(ctlr->r_res2, kGlobalIs, 4, ata_res_read(ctlr->r_res2, kGlobalIs, 4));
  // AHCI units come first, so the parallel ones start at cfg1: a JMB365 (1 and 2) gets three
  // channels with pata_first 1.
  ctlr->channels = ctlr->chip->cfg1 + ctlr->chip->cfg2;
  ctlr->pata_first = ctlr->chip->cfg1;
  ctlr->allocate = ata_jmicron_allocate;
  ctlr->reset = ata_jmicron_reset;
  ctlr->dmainit = ata_jmicron_dmainit;
  ctlr->setmode = ata_jmicron_setmode;
  return 0;
}
}  // namespace

int ata_jmicron_ident(device_t dev) { return ata_vendor_ident(dev, kJmicronIds, "JMicron", ata_jmicron_chipinit); }
