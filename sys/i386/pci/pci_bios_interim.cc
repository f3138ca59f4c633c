// interim: the least BIOS services the PCI code calls (the signature
// search of the BIOS area, the PCI BIOS entry and the BIOS32 call to it),
// as weak definitions that the BIOS services' own replace when they are
// linked.

#include "sys/param.h"
#include "sys/systm.h"

#include "i386/pci/pci_bios.h"

#if defined(HALVERN_HOSTED)
__BEGIN_DECLS
int board_pcibios_call(uint32_t regs[6]);
__END_DECLS
#endif

namespace {
constexpr uint32_t kBiosStart = 0xe0000, kBiosEnd = 0x100000;
constexpr uint32_t kPciBiosBase = 0xf0000, kPciBiosEntry = 0x20;
}  // namespace

extern "C" {

__weak struct bios32_service_entry PCIbios = {{'$', 'P', 'C', 'I'}, kPciBiosBase, 0x1000, kPciBiosEntry,
                                              static_cast<uint32_t>(KERNBASE + kPciBiosBase + kPciBiosEntry)};

__weak vm_offset_t bios_sigsearch(uint32_t start, const uint8_t *sig, int siglen, int paralen, int sigofs) {
  if (start == 0) start = kBiosStart;
  if (start < kBiosStart || start > kBiosEnd) return 0;
  for (uint32_t at = start; at + static_cast<uint32_t>(sigofs + siglen) < kBiosEnd; at += paralen) {
    auto *p = reinterpret_cast<const uint8_t *>(KERNBASE + at + sigofs);
    if (memcmp(p, sig, static_cast<size_t>(siglen)) == 0) return KERNBASE + at;
  }
  return 0;
}

__weak int bios32(struct bios_register_set *br, vm_offset_t entry, uint16_t) {
#if defined(HALVERN_HOSTED)
  if (entry != PCIbios.ventry) return 1;
  uint32_t regs[6] = {br->eax, br->ebx, br->ecx, br->edx, br->esi, br->edi};
  int carry = board_pcibios_call(regs);
  br->eax = regs[0], br->ebx = regs[1], br->ecx = regs[2], br->edx = regs[3], br->esi = regs[4], br->edi = regs[5];
  return carry;
#else
  return 1;
#endif
}

}
