#pragma once
// Configuration-space registers of a PCI function.

// Type 0 header (and the words every header shares).
#define PCIR_DEVVENDOR 0x00
#define PCIR_VENDOR 0x00
#define PCIR_DEVICE 0x02
#define PCIR_COMMAND 0x04
#define PCIM_CMD_PORTEN 0x0001
#define PCIM_CMD_MEMEN 0x0002
#define PCIM_CMD_BUSMASTEREN 0x0004
#define PCIM_CMD_SERRESPEN 0x0100
#define PCIR_STATUS 0x06
#define PCIM_STATUS_CAPPRESENT 0x0010
#define PCIR_REVID 0x08
#define PCIR_PROGIF 0x09
#define PCIR_SUBCLASS 0x0a
#define PCIR_CLASS 0x0b
#define PCIR_CACHELNSZ 0x0c
#define PCIR_LATTIMER 0x0d
#define PCIR_HDRTYPE 0x0e
#define PCIM_HDRTYPE 0x7f
#define PCIM_HDRTYPE_NORMAL 0x00
#define PCIM_HDRTYPE_BRIDGE 0x01
#define PCIM_HDRTYPE_CARDBUS 0x02
#define PCIM_MFDEV 0x80
#define PCIR_BAR(n) (0x10 + 4 * (n))
#define PCIR_BARS PCIR_BAR(0)
#define PCI_MAXBARS_0 6
#define PCI_MAXMAPS_0 6
#define PCI_MAXMAPS_1 2
#define PCI_MAXMAPS_2 1
#define PCIM_BAR_IO 0x01
#define PCIM_BAR_IO_FLAGS 0x03
#define PCIR_SUBVEND_0 0x2c
#define PCIR_SUBDEV_0 0x2e
#define PCIR_BIOS 0x30
#define PCIR_CAP_PTR 0x34
#define PCIR_CAP_PTR_2 0x14
#define PCIR_INTLINE 0x3c
#define PCIR_INTPIN 0x3d
#define PCIR_MINGNT 0x3e
#define PCIR_MAXLAT 0x3f

// Type 1 (PCI-PCI bridge) header.
#define PCIR_PRIBUS_1 0x18
#define PCIR_SECBUS_1 0x19
#define PCIR_SUBBUS_1 0x1a
#define PCIR_SECLAT_1 0x1b
#define PCIR_IOBASEL_1 0x1c
#define PCIR_IOLIMITL_1 0x1d
#define PCIR_SECSTAT_1 0x1e
#define PCIR_MEMBASE_1 0x20
#define PCIR_MEMLIMIT_1 0x22
#define PCIR_PMBASEL_1 0x24
#define PCIR_PMLIMITL_1 0x26
#define PCIR_SUBVEND_1 0x34
#define PCIR_SUBDEV_1 0x36
#define PCIR_IOBASEH_1 0x30
#define PCIR_IOLIMITH_1 0x32
#define PCIR_BRIDGECTL_1 0x3e

// Type 2 (CardBus bridge) header.
#define PCIR_SUBVEND_2 0x40
#define PCIR_SUBDEV_2 0x42

// Capability list entries.
#define PCIY_PMG 0x01
#define PCIY_MSI 0x05
#define PCIR_POWER_CAP 0x2
#define PCIR_POWER_STATUS 0x4
#define PCIR_POWER_PMCSR 0x4
#define PCIR_POWER_BSE 0x6
#define PCIR_POWER_DATA 0x7
#define PCIR_MSI_CTRL 0x2
#define PCIM_MSICTRL_64BIT 0x0080
#define PCIM_MSICTRL_VECTOR 0x0100
#define PCIM_MSICTRL_MMC_MASK 0x000e

// Classes.
#define PCIC_STORAGE 0x01
#define PCIS_STORAGE_IDE 0x01
#define PCIP_STORAGE_IDE_MODEPRIM 0x01
#define PCIP_STORAGE_IDE_MODESEC 0x04
#define PCIP_STORAGE_IDE_MASTERDEV 0x80
#define PCIC_DISPLAY 0x03
#define PCIC_MEMORY 0x05
#define PCIC_BRIDGE 0x06
#define PCIS_BRIDGE_HOST 0x00
#define PCIS_BRIDGE_ISA 0x01
#define PCIS_BRIDGE_PCI 0x04
#define PCIC_BASEPERIPH 0x08

#define PCI_SLOTMAX 31
#define PCI_FUNCMAX 7
#define PCI_REGMAX 255
#define PCI_BUSMAX 255
#define PCI_INVALID_IRQ 255
#define PCI_INTERRUPT_VALID(x) ((x) != PCI_INVALID_IRQ)
