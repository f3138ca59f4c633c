// Sizing physical memory: the BIOS memory map, the memory test, and the
// lists of usable (phys_avail) and dumpable (dump_avail) physical ranges.

#include "sys/param.h"
#include "sys/kernel.h"
#include "sys/kenv.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/memsize.h"
#include "machine/pmap.h"
#include "machine/vm86.h"
#include "vm/pmap.h"

u_int basemem;
long Maxmem;
int physmem;
vm_paddr_t phys_avail[PHYS_AVAIL_ARRAY_END + 2];
vm_paddr_t dump_avail[PHYS_AVAIL_SIZE];
vm_paddr_t avail_end;

extern "C" int rtcin(int reg);

namespace {
constexpr u_int kMaxBaseMemKiB = 640;
constexpr uint32_t kSmap = 0x534d4150;  // "SMAP"
constexpr uint32_t kSmapTypeMemory = 1;
constexpr uint32_t kBiosDataPage = 0x1000;  // the BIOS's buffer, real-mode page 1
constexpr vm_paddr_t kIsaHoleStart = 0xa0000;
constexpr vm_paddr_t kKernelLoad = 0x400000;  // pages from here to first hold the kernel
constexpr uint32_t kRtcExtLo = 0x17, kRtcExtHi = 0x18;
constexpr uint32_t kLastRangeMin = PAGE_SIZE + MSGBUF_BYTES;
constexpr uint64_t kMapTop = 0xfffff000;  // the highest end a 32-bit pair can hold

struct bios_smap {
  uint64_t base;
  uint64_t length;
  uint32_t type;
} __packed;
static_assert(sizeof(bios_smap) == 20, "E820 entry");

bool verbose() { return (boothowto & RB_VERBOSE) != 0; }

u_int sane_basemem(u_int kb) {
  if (kb > kMaxBaseMemKiB) {
    printf("Preposterous BIOS basemem of %uK, truncating to 640K\n", kb);
    return kMaxBaseMemKiB;
  }
  return kb;
}

// Conventional memory above basemem up to the ISA hole is mapped one to one
// for the BIOS, and the virtual-8086 page table passes it through.
void map_basemem() {
  if ((rcr0() & CR0_PG) == 0) return;
  for (vm_paddr_t pa = trunc_page(basemem * 1024); pa < kIsaHoleStart; pa += PAGE_SIZE)
    pmap_kenter(KERNBASE + pa, pa);
  auto *pte = reinterpret_cast<pt_entry_t *>(vm86paddr);
  for (u_int i = basemem / 4; i < kIsaHoleStart / PAGE_SIZE; i++) pte[i] = ptoa(i) | PG_RW | PG_V | PG_U;
}

// A page is usable when its first word holds every pattern.
uint32_t rd_word(void *w) { return *static_cast<volatile uint32_t *>(w); }
void wr_word(void *w, uint32_t v) { *static_cast<volatile uint32_t *>(w) = v; }

// The window entry is made accessed and modified, as the kernel's other
// windows are, so the test's accesses write nothing back into it.
bool cmap1_page_ok(vm_paddr_t pa) {
  pte_store(CMAP1, static_cast<pt_entry_t>(pa) | PG_V | PG_RW | PG_A | PG_M | PG_NC_PWT | PG_NC_PCD);
  invltlb();
  return memsize_page_test(rd_word, wr_word, CADDR1);
}

// Adds page pa to the list: extends its current pair or starts the next;
// false when the list is full.
bool avail_add(vm_paddr_t *list, int *idx, vm_paddr_t pa) {
  if (pa == list[*idx]) {
    list[*idx] += PAGE_SIZE;
    return true;
  }
  if (*idx + 2 >= PHYS_AVAIL_SIZE - 2) return false;
  *idx += 2;
  list[*idx - 1] = pa;
  list[*idx] = pa + PAGE_SIZE;
  return true;
}
}  // namespace

extern "C" bool memsize_page_test(uint32_t (*rd)(void *), void (*wr)(void *, uint32_t), void *word) {
  static constexpr uint32_t kPatterns[] = {0xaaaaaaaa, 0x55555555, 0xffffffff, 0};
  uint32_t saved = rd(word);
  bool ok = true;
  for (uint32_t p : kPatterns) {
    wr(word, p);
    if (rd(word) != p) ok = false;
  }
  wr(word, saved);
  return ok;
}

extern "C" int memsize_physmap(uint32_t physmap[PHYSMAP_SIZE]) {
  int broken_int12 = 0;
  getenv_int("hw.hasbrokenint12", &broken_int12);
  struct vm86frame vmf;
  bzero(&vmf, sizeof vmf);
  bzero(physmap, PHYSMAP_SIZE * sizeof physmap[0]);
  basemem = 0;

  if (!broken_int12) {
    vm86_intcall(0x12, &vmf);
    basemem = sane_basemem(vmf.eax & 0xffff);
    map_basemem();
  }

  // The BIOS writes each map entry into its data page.
  struct vm86context vmc;
  bzero(&vmc, sizeof vmc);
  if ((rcr0() & CR0_PG) != 0) pmap_kenter(KERNBASE + kBiosDataPage, kBiosDataPage);
  auto *smap = reinterpret_cast<bios_smap *>(
      vm86_addpage(&vmc, kBiosDataPage / PAGE_SIZE, KERNBASE + kBiosDataPage));
  int idx = 0;
  vmf.ebx = 0;
  do {
    vmf.eax = 0xe820;
    vmf.edx = kSmap;
    vmf.ecx = sizeof(bios_smap);
    u_short seg, off;
    vm86_getptr(&vmc, reinterpret_cast<vm_offset_t>(smap), &seg, &off);
    vmf.es = seg;
    vmf.edi = off;
    if (vm86_datacall(0x15, &vmf, &vmc) != 0 || (vmf.eflags & VM86_PSL_C) != 0 || vmf.eax != kSmap) break;
    bios_smap e;
    memcpy(&e, smap, sizeof e);
    if (verbose())
      printf("SMAP type=%02x base=%016llx len=%016llx\n", e.type, static_cast<unsigned long long>(e.base),
             static_cast<unsigned long long>(e.length));
    if (e.type != kSmapTypeMemory || e.length == 0) continue;
    if (e.base >= 0xffffffffull) {
      printf("%uK of memory above 4GB ignored\n", static_cast<u_int>(static_cast<uint32_t>(e.length) / 1024));
      continue;
    }
    // Pairs are 32-bit: a region that runs past 4 GB ends at the last
    // page below it rather than wrapping to a low end.
    uint64_t end = e.base >= kMapTop ? e.base : e.length > kMapTop - e.base ? kMapTop : e.base + e.length;
    if (end <= e.base) continue;
    bool overlap = false;
    for (int i = 0; i <= idx; i += 2)
      if (e.base < physmap[i + 1]) overlap = true;
    if (overlap) {
      if (verbose()) printf("Overlapping or non-montonic memory region, ignoring second region\n");
      continue;
    }
    if (e.base == physmap[idx + 1]) {
      physmap[idx + 1] = static_cast<uint32_t>(end);
      continue;
    }
    idx += 2;
    if (idx == PHYSMAP_SIZE) {
      printf("Too many segments in the physical address map, giving up\n");
      idx -= 2;
      break;
    }
    physmap[idx] = static_cast<uint32_t>(e.base);
    physmap[idx + 1] = static_cast<uint32_t>(end);
  } while (vmf.ebx != 0);

  if (basemem == 0) {
    u_int kb = kMaxBaseMemKiB;
    for (int i = 0; i <= idx; i += 2)
      if (physmap[i] == 0 && physmap[i + 1] != 0) {  // pair 0 may be the empty first pair
        kb = physmap[i + 1] / 1024;
        break;
      }
    basemem = sane_basemem(kb);
    map_basemem();
  }

  if (physmap[1] == 0) {
    u_int extmem;
    bzero(&vmf, sizeof vmf);
    vmf.eax = 0xe801;
    if (vm86_intcall(0x15, &vmf) == 0 && (vmf.eflags & VM86_PSL_C) == 0)
      extmem = (vmf.ecx & 0xffff) + 64 * (vmf.edx & 0xffff);
    else
      extmem = static_cast<u_int>(rtcin(kRtcExtLo)) | (static_cast<u_int>(rtcin(kRtcExtHi)) << 8);
    if (extmem > 15360 && extmem < 16384) extmem = 15360;
    physmap[0] = 0;
    physmap[1] = basemem * 1024;
    physmap[2] = 0x100000;
    physmap[3] = 0x100000 + extmem * 1024;
    idx = 2;
  }

  Maxmem = static_cast<long>(physmap[idx + 1] / PAGE_SIZE);
  char nmi[32];
  if (getenv_string("machdep.panic_on_nmi", nmi, sizeof nmi)) {
    char *ep;
    long v = strtol(nmi, &ep, 0);
    if (nmi[0] != '\0' && *ep == '\0') panic_on_nmi = static_cast<int>(v);
  }

  u_long want;
  if (getenv_ulong("hw.physmem", &want)) {
    Maxmem = static_cast<long>(want / PAGE_SIZE);
    if (Maxmem != static_cast<long>(atop(physmap[idx + 1])) && verbose())
      printf("Physical memory use set to %ldK\n", static_cast<long>(Maxmem) * 4);
    if (static_cast<long>(atop(physmap[idx + 1])) < Maxmem) physmap[idx + 1] = static_cast<uint32_t>(ptoa(Maxmem));
  }
  return idx;
}

extern "C" void memsize_avail(uint32_t physmap[PHYSMAP_SIZE], int physmap_idx, vm_paddr_t first,
                              bool (*page_ok)(vm_paddr_t)) {
  physmap[0] = PAGE_SIZE;  // page 0 is never used
  bzero(phys_avail, sizeof phys_avail);
  bzero(dump_avail, sizeof dump_avail);
  phys_avail[0] = phys_avail[1] = PAGE_SIZE;
  int pa_idx = 1;
  dump_avail[0] = 0;
  dump_avail[1] = PAGE_SIZE;
  int da_idx = 1;
  physmem = 0;

  quad_t dcons_addr = 0, dcons_size = 0;
  if (!getenv_quad("dcons.addr", &dcons_addr) || !getenv_quad("dcons.size", &dcons_size))
    dcons_addr = dcons_size = 0;
  vm_paddr_t dcons_lo = trunc_page(static_cast<vm_paddr_t>(dcons_addr));
  vm_paddr_t dcons_hi = static_cast<vm_paddr_t>(dcons_addr + dcons_size);

  // Pair indices here name the end word of the pair in use.
  for (int i = 0; i <= physmap_idx; i += 2) {
    vm_paddr_t end = ptoa(static_cast<vm_paddr_t>(Maxmem));
    if (trunc_page(physmap[i + 1]) < end) end = trunc_page(physmap[i + 1]);
    bool full = false;
    for (vm_paddr_t pa = round_page(physmap[i]); pa < end; pa += PAGE_SIZE) {
      bool dump_only = (pa >= kKernelLoad && pa < first) || (pa >= dcons_lo && pa < dcons_hi);
      if (!dump_only) {
        if (!page_ok(pa)) continue;
        if (avail_add(phys_avail, &pa_idx, pa)) {
          physmem++;
        } else {
          printf("Too many holes in the physical address space, giving up\n");
          full = true;
        }
      }
      avail_add(dump_avail, &da_idx, pa);
      // The rest of this range is left; each later range is tried again
      // from its first page, which the dump list may still take.
      if (full) break;
    }
  }

  while (phys_avail[pa_idx - 1] + kLastRangeMin >= phys_avail[pa_idx]) {
    physmem -= static_cast<int>(atop(phys_avail[pa_idx] - phys_avail[pa_idx - 1]));
    phys_avail[pa_idx] = phys_avail[pa_idx - 1] = 0;
    if (pa_idx < 3) break;
    pa_idx -= 2;
  }
  Maxmem = static_cast<long>(atop(phys_avail[pa_idx]));
  phys_avail[pa_idx] -= MSGBUF_BYTES;
  avail_end = phys_avail[pa_idx];
}

extern "C" void getmemsize(vm_paddr_t first) {
  uint32_t physmap[PHYSMAP_SIZE];
  int idx = memsize_physmap(physmap);
  pmap_bootstrap(first);
  memsize_avail(physmap, idx, first, cmap1_page_ok);
  pte_clear(CMAP1);
  invltlb();
}
