// BIOS calls.
// interim: there is no virtual-8086 layer yet; calls go straight to the
// board's firmware, and a data page is reached through its kernel address.

#include "sys/param.h"
#include "machine/vm86.h"

extern "C" int vm86_intcall(int intnum, struct vm86frame *vmf) { return board_bios_call(intnum, vmf, nullptr); }

extern "C" int vm86_datacall(int intnum, struct vm86frame *vmf, struct vm86context *vmc) {
  int page = vmf->es >> 8;
  void *buf = nullptr;
  for (int i = 0; i < vmc->npages; i++)
    if (vmc->pmap[i].pte_num == page)
      buf = reinterpret_cast<void *>(vmc->pmap[i].kva + (vmf->edi & PAGE_MASK) + ((vmf->es & 0xff) << 4));
  return board_bios_call(intnum, vmf, buf);
}

extern "C" vm_offset_t vm86_addpage(struct vm86context *vmc, int pagenum, vm_offset_t kva) {
  if (vmc->npages < VM86_MAX_PAGES) {
    vmc->pmap[vmc->npages].pte_num = pagenum;
    vmc->pmap[vmc->npages].kva = kva;
    vmc->npages++;
  }
  return kva;
}

extern "C" int vm86_getptr(struct vm86context *vmc, vm_offset_t kva, u_short *sel, u_short *off) {
  for (int i = 0; i < vmc->npages; i++)
    if (kva >= vmc->pmap[i].kva && kva < vmc->pmap[i].kva + PAGE_SIZE) {
      *off = static_cast<u_short>(kva - vmc->pmap[i].kva);
      *sel = static_cast<u_short>(vmc->pmap[i].pte_num << 8);
      return 1;
    }
  return 0;
}

// interim: the clock chip's CMOS reader.
extern "C" __weak int rtcin(int reg) { return board_cmos_read(reg); }
