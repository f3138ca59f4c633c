#pragma once
// The PCI IDE/SATA controller ("atapci") as its channels and chip code see
// it: its record, the chip table row it matched, and the channel methods.

#include "dev/ata/ata.h"

#include <cstdint>

struct ata_chip_id {
  uint32_t chipid;  // device << 16 | vendor
  uint8_t chiprev;  // the lowest revision the row matches
  int cfg1, cfg2;
  uint8_t max_dma;
  const char *text;
};

struct ata_pci_controller {
  device_t dev;
  int r_type1, r_rid1;
  struct rman_resource *r_res1;  // bus-master block (BAR 4)
  int r_type2, r_rid2;
  struct rman_resource *r_res2;  // a chip's memory block
  struct rman_resource *r_bar[6];  // base registers the chip code maps for its channels
  struct rman_resource *r_irq;
  void *handle;
  const struct ata_chip_id *chip;
  int channels;
  int pata_first;  // channels from this unit on map the base registers from unit 0
  int (*chipinit)(device_t dev);
  int (*allocate)(device_t dev);
  int (*locking)(device_t dev, int flags);
  void (*reset)(device_t dev);
  void (*dmainit)(device_t dev);
  void (*setmode)(device_t dev, int mode);
  struct {
    void (*function)(void *);
    void *argument;
  } interrupt[32];  // by channel unit (an AHCI controller has up to 32 ports)
};

// What a chip's mode setting works on: the controller, the channel, the
// device and its number (2 x channel unit, plus 1 for a slave).
struct ata_mode_target {
  device_t ctlr_dev;
  struct ata_pci_controller *ctlr;
  struct ata_channel *ch;
  struct ata_device *atadev;
  int devno;
};

__BEGIN_DECLS
struct ata_mode_target ata_mode_target_of(device_t dev);
// A requested mode limited to what the chip (ATAPI devices to PIO when
// atapi_pio) and the device allow.
int ata_chip_limit(device_t dev, int mode, int maxmode, bool atapi_pio);
// Above UDMA33 without an 80-wire cable the chip reports: UDMA33 and the
// cable message naming the controller.
int ata_controller_cable(device_t dev, int mode, bool eighty_wire);
// SET TRANSFER MODE to the device, with "%ssetting %s on %s chip" under
// boot messages; 0 when the device took it.
int ata_chip_setxfer(device_t dev, int mode);
// The same, reported as "%s setting %s on %s chip" with "success" or
// "failed" and the chip's name.
int ata_chip_setxfer_outcome(device_t dev, int mode, const char *chip);
// Replaces the field of `mask` at bit `at` of a configuration register.
void ata_config_field(device_t ctlr, int reg, int width, int at, uint32_t mask, uint32_t value);

// The controller: probe, attach, detach, the channels' resources and
// interrupts; a channel's register map.
int ata_pci_probe(device_t dev);
int ata_pci_attach(device_t dev);
int ata_pci_detach(device_t dev);
int ata_setup_interrupt(device_t dev);
int ata_pci_allocate(device_t dev);
// A serial channel: the PCI register map, the link's status, error and
// control registers at base, +4 and +8 of the controller's second block,
// no slave.
int ata_pci_sata_allocate(device_t dev, int base);
// A serial channel's reset: the link, then the taskfile reset when the
// link came up (no device otherwise).
void ata_sata_channel_reset(device_t dev);
// Maps the chip's own register block (r_res2) at base register `bar`, of
// `type` (SYS_RES_IOPORT or SYS_RES_MEMORY; -1: as the register says); null
// when it cannot be mapped.
struct rman_resource *ata_ctlr_block(device_t dev, int bar, int type);
// A base register of the controller mapped once for its channels (I/O or
// memory as the register says) and kept until the controller detaches;
// null when it cannot be mapped.
struct rman_resource *ata_ctlr_bar(device_t dev, int bar);
// A channel's taskfile at io + io_off, its control register at ctl +
// ctl_off, the bus master in the controller's block, the taskfile
// protocol and the PCI interrupt test.
void ata_pci_map_channel(device_t dev, struct rman_resource *io, int io_off, struct rman_resource *ctl, int ctl_off);
// The PCI hardware operations: the generic set with the bus-master interrupt test.
void ata_pci_hw(device_t dev);
// Methods of the "ata" channel on a PCI controller.
int ata_pcichannel_locking(device_t dev, int mode);
void ata_pcichannel_reset(device_t dev);
void ata_pcichannel_setmode(device_t parent, device_t dev);
// Names the controller "<vendor> <chip> <best mode> controller" after its
// row and keeps the row; ENXIO without one.
int ata_describe_chip(device_t dev, const struct ata_chip_id *idx, const char *vendor);
// The controller record of an "atapci" device.
struct ata_pci_controller *ata_ctlr(device_t dev);
// The template ident: the row of `table` the controller matches, its
// description as "<vendor> <chip> <mode> controller" and the chip set-up to
// run at attach; ENXIO for an id or revision without a row.
int ata_vendor_ident(device_t dev, const struct ata_chip_id *table, const char *vendor, int (*chipinit)(device_t));
// The first row of the table the controller's id and revision match.
const struct ata_chip_id *ata_match_chip(device_t dev, const struct ata_chip_id *index);
// Intel: mode setting of the parallel chips (timings in the controller's
// configuration space).
void ata_intel_new_setmode(device_t dev, int mode);
// Intel's reset of parallel-compatible SATA channels: the ports enabled
// afresh, then the taskfile reset.
void ata_intel_reset(device_t dev);
// The 31244 in DPA mode: a channel's registers in the memory block, and
// its reset (the link, then the taskfile reset).
int ata_intel_31244_allocate(device_t dev);
void ata_intel_31244_reset(device_t dev);
// AHCI ports (the controller's memory block is r_res2; the port is the
// channel unit).
int ata_ahci_allocate(device_t dev);
// Resets and enables the AHCI host controller in r_res2 and turns its
// interrupt on; ENXIO, the block released and "AHCI controller reset
// failure" when it stays in reset.
int ata_ahci_host_enable(device_t dev);
void ata_ahci_reset(device_t dev);
void ata_ahci_dmainit(device_t dev);
int ata_request2fis_h2d(struct ata_request *request, uint8_t *fis);
int ata_ahci_setup_fis(uint8_t *fis, struct ata_request *request);
// The VIA family's mode setting (VIA, AMD, parallel nVidia) and
// ServerWorks'.
void ata_via_family_setmode(device_t dev, int mode);
void ata_serverworks_setmode(device_t dev, int mode);
// The same, returning the mode the device took or -1 when it refused.
int ata_serverworks_mode(device_t dev, int mode);
// Intel's ident: the chip row by id and revision and the description;
// ENXIO for an unknown chip.
int ata_intel_ident(device_t dev);
// AMD's and ServerWorks' idents: the chip row, the description and the
// controller set-up; ENXIO for an unknown chip.
int ata_amd_ident(device_t dev);
int ata_serverworks_ident(device_t dev);
// The other vendors' idents: the chip row by id and revision (some by the
// southbridge beside the controller), the description and the set-up.
int ata_acard_ident(device_t dev);
int ata_ali_ident(device_t dev);
int ata_ati_ident(device_t dev);
int ata_cyrix_ident(device_t dev);
int ata_cypress_ident(device_t dev);
int ata_highpoint_ident(device_t dev);
int ata_ite_ident(device_t dev);
int ata_jmicron_ident(device_t dev);
int ata_marvell_ident(device_t dev);
int ata_national_ident(device_t dev);
int ata_nvidia_ident(device_t dev);
int ata_promise_ident(device_t dev);
int ata_sii_ident(device_t dev);
int ata_sis_ident(device_t dev);
// The Silicon Image set-up, which ATI's serial chips share.
int ata_sii_chipinit(device_t dev);
// VIA's ident for its parallel chips: the southbridge's row for the
// southbridge's IDE function, the controller table otherwise.
int ata_via_ident(device_t dev);
// The first row of the table that a function on the controller's bus
// matches: the one in `slot` when slot >= 0, any up to slot -slot else.
const struct ata_chip_id *ata_find_chip(device_t dev, const struct ata_chip_id *index, int slot);
// Another function on the controller's bus with that device/vendor id.
device_t ata_find_sibling(device_t dev, uint32_t devid);
__END_DECLS
