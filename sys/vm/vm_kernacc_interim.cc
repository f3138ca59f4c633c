// interim: the kernel map's own lookup of kernel ranges is not written yet;
// this answers from the kernel page tables: every page of the range mapped,
// and writable for a write, below the end of kernel space.

#include "sys/param.h"
#include "sys/systm.h"
#include "vm/pmap.h"

extern "C" __weak int kernacc(void *addr, int len, int rw) {
  vm_offset_t start = reinterpret_cast<vm_offset_t>(addr);
  vm_offset_t end = start + static_cast<vm_offset_t>(len);
  if (len < 0 || end < start || start < PTMAP_ADDRESS || end > VM_MAX_KERNEL_ADDRESS) return 0;
  for (vm_offset_t va = trunc_page(start); va < end; va += PAGE_SIZE) {
    pd_entry_t pde = kernel_pmap->pm_pdir[va >> PDRSHIFT];
    uint32_t entry = pde;
    if ((pde & PG_V) == 0) return 0;
    if ((pde & PG_PS) == 0) entry = *vtopte(va);
    if ((entry & PG_V) == 0) return 0;
    if ((rw & VM_PROT_WRITE) && (entry & PG_RW) == 0) return 0;
  }
  return 1;
}
