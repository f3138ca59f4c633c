#pragma once
// The BIOS services the PCI code calls: the signature search of the BIOS
// area and the BIOS32 call gate with the PCI BIOS entry.
//
// interim: declared here, with stand-in definitions of their own
// (pci_bios_interim.cc), until the BIOS services are linked.

#include "sys/cdefs.h"
#include "sys/types.h"

struct bios_register_set {
  uint32_t eax, ebx, ecx, edx, esi, edi;
};
static_assert(sizeof(struct bios_register_set) == 24);

struct bios32_service_entry {
  char ident[4];
  uint32_t base;
  uint32_t len;
  uint32_t entry;
  uint32_t ventry;
};

__BEGIN_DECLS
extern struct bios32_service_entry PCIbios;
vm_offset_t bios_sigsearch(uint32_t start, const uint8_t *sig, int siglen, int paralen, int sigofs);
int bios32(struct bios_register_set *br, vm_offset_t entry, uint16_t sel);
__END_DECLS

// The PCI BIOS entry, or 0 when there is none.
inline vm_offset_t pcibios_entry(void) { return PCIbios.ventry; }
