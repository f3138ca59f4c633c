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
  struct rman_resource *r_irq;
  void *handle;
  const struct ata_chip_id *chip;
  int channels;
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

__BEGIN_DECLS
// The controller: probe, attach, detach, the channels' resources and
// interrupts; a channel's register map.
int ata_pci_probe(device_t dev);
int ata_pci_attach(device_t dev);
int ata_pci_detach(device_t dev);
int ata_setup_interrupt(device_t dev);
int ata_pci_allocate(device_t dev);
// Methods of the "ata" channel on a PCI controller.
int ata_pcichannel_locking(device_t dev, int mode);
void ata_pcichannel_reset(device_t dev);
void ata_pcichannel_setmode(device_t parent, device_t dev);
// Names the controller "<vendor> <chip> <best mode> controller" after its
// row and keeps the row; ENXIO without one.
int ata_describe_chip(device_t dev, const struct ata_chip_id *idx, const char *vendor);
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
void ata_ahci_reset(device_t dev);
void ata_ahci_dmainit(device_t dev);
int ata_request2fis_h2d(struct ata_request *request, uint8_t *fis);
int ata_ahci_setup_fis(uint8_t *fis, struct ata_request *request);
// The VIA family's mode setting (VIA, AMD, parallel nVidia) and
// ServerWorks'.
void ata_via_family_setmode(device_t dev, int mode);
void ata_serverworks_setmode(device_t dev, int mode);
// Intel's ident: the chip row by id and revision and the description;
// ENXIO for an unknown chip.
int ata_intel_ident(device_t dev);
// AMD's and ServerWorks' idents: the chip row, the description and the
// controller set-up; ENXIO for an unknown chip.
int ata_amd_ident(device_t dev);
int ata_serverworks_ident(device_t dev);
// VIA's ident for its parallel chips: the southbridge's row for the
// southbridge's IDE function, the controller table otherwise.
int ata_via_ident(device_t dev);
// The first row of the table that a function on the controller's bus
// matches: the one in `slot` when slot >= 0, any up to slot -slot else.
const struct ata_chip_id *ata_find_chip(device_t dev, const struct ata_chip_id *index, int slot);
// Another function on the controller's bus with that device/vendor id.
device_t ata_find_sibling(device_t dev, uint32_t devid);
__END_DECLS
