// The kernel entry: the first kernel code that runs. The loader jumps to
// `btext` with paging off; the entry saves what the loader passed, guesses
// the CPU class, builds the page tables that map the kernel at KERNBASE,
// turns paging on and runs the machine start-up and the start-up driver on
// process 0's kernel stack.
//
// This is the hosted form of the entry steps. Until paging is on every
// access to memory goes through a physical address (phys()); kernel globals
// live in the host image on the hosted board and are used in place.

#include "sys/param.h"
#include "sys/kernel.h"
#include "sys/libkern.h"

#include "machine/bootinfo.h"
#include "machine/cpufunc.h"
#include "machine/cputypes.h"
#include "machine/md_var.h"
#include "machine/pte.h"
#include "machine/cpuregs.h"

struct bootinfo bootinfo;
char kernelname[MAXPATHLEN];

int cpu;
char cpu_vendor[20];
u_int cpu_high, cpu_id, cpu_procinfo, cpu_feature, cpu_feature2;

vm_paddr_t KERNend, physfree, KPTphys, IdlePTD, p0kpa, vm86phystk, vm86pa;
vm_offset_t proc0kstack, vm86paddr;
uint32_t pseflag, pgeflag;

#if defined(HALVERN_HOSTED)
// The loader stand-in lays the image out and publishes its physical bounds:
// the page of `btext`, the end of initialised data and the end of the image.
extern "C" uint32_t board_image_btext, board_image_edata, board_image_end;
// Runs fn on the stack that ends at top (never returns).
extern "C" void board_run_on_stack(vm_offset_t bottom, vm_offset_t top, void (*fn)(void)) __dead2;
#endif

namespace {

constexpr vm_paddr_t kWarmBootFlag = 0x472;
constexpr uint16_t kWarmBootMagic = 0x1234;

template <class T>
T *phys(vm_paddr_t pa, size_t len = sizeof(T)) {
#if defined(HALVERN_HOSTED)
  return static_cast<T *>(board_phys(pa, len));
#else
  // The entry's segments start at -KERNBASE: offset pa + KERNBASE is pa.
  return reinterpret_cast<T *>(static_cast<uintptr_t>(pa + KERNBASE));
#endif
}

#if defined(HALVERN_HOSTED)
vm_paddr_t image_btext() { return board_image_btext; }
vm_paddr_t image_edata() { return board_image_edata; }
vm_paddr_t image_end() { return board_image_end; }
#else
extern "C" char edata[], end[];
// Loads the flat segments and runs fn on the stack that ends at top
// (locore_i386.S); never returns.
extern "C" void entry_go_flat(vm_offset_t top, void (*fn)(void)) __dead2;
vm_paddr_t image_btext() { return reinterpret_cast<uintptr_t>(&btext) - KERNBASE; }
vm_paddr_t image_edata() { return reinterpret_cast<uintptr_t>(edata) - KERNBASE; }
vm_paddr_t image_end() { return reinterpret_cast<uintptr_t>(end) - KERNBASE; }
#endif

uint32_t loader_word(uint32_t sp, int n) { return *phys<uint32_t>(sp + 4u * n); }

// Takes n zeroed pages from physfree.
vm_paddr_t allocpages(u_int n) {
  vm_paddr_t pa = physfree;
  bzero(phys<char>(pa, ptoa(n)), ptoa(n));
  physfree += ptoa(n);
  return pa;
}

// Fills entries `index` .. `index + count - 1` of the page-table array at
// `table` with consecutive frames from `pa`.
void fillkpt(vm_paddr_t table, vm_paddr_t pa, u_int index, u_int count, uint32_t bits) {
  auto *pte = phys<pt_entry_t>(table + 4u * index, 4u * count);
  for (u_int i = 0; i < count; i++) pte[i] = static_cast<pt_entry_t>(pa + ptoa(i)) | bits;
}

// Maps count pages from pa in the kernel page tables (entry = pa / PAGE_SIZE).
void map_kernel(vm_paddr_t pa, u_int count, uint32_t bits) {
  fillkpt(KPTphys, pa, static_cast<u_int>(atop(pa)), count, bits);
}

// Whether the flags bit can be changed: CPUs without the feature hold it.
bool eflags_toggles(uint32_t bit) {
  uint32_t ef = read_eflags();
  write_eflags(ef ^ bit);
  uint32_t changed = read_eflags() ^ ef;
  write_eflags(ef);
  return (changed & bit) != 0;
}

void begin_on_kstack() {
  init386(physfree);
  mi_startup();
}

}  // namespace

extern "C" int recover_bootinfo(uint32_t sp) {
  if (loader_word(sp, 0) != 0) {  // a return address of 0 marks the old disk boot
    if (loader_word(sp, LOADER_ARG_NETBOOT) != 0) {
      for (;;) halt();
    }
    vm_paddr_t bi = loader_word(sp, LOADER_ARG_BOOTINFO);
    auto *rec = phys<struct bootinfo>(bi, offsetof(struct bootinfo, bi_size) + 4);
    if (rec->bi_version != BOOTINFO_VERSION) return 1;

    if (rec->bi_kernelname != 0) {
      const char *name = phys<const char>(rec->bi_kernelname, MAXPATHLEN);
      char *dst = kernelname;
      size_t n = MAXPATHLEN;
      if (name[0] != '/') {
        *dst++ = '/';
        n--;
      }
      for (size_t i = 0; i < n; i++) dst[i] = name[i];
    }
    size_t len = 12;  // the part every loader wrote
    if (loader_word(sp, LOADER_ARG_HOWTO) & RB_BOOTINFO) len = MIN(rec->bi_size, BOOTINFO_SIZE);
    bcopy(phys<const char>(bi, len), &bootinfo, len);
  }
  boothowto = loader_word(sp, LOADER_ARG_HOWTO);
  bootdev = loader_word(sp, LOADER_ARG_BOOTDEV);
  return 0;
}

extern "C" void identify_cpu(void) {
  if (!eflags_toggles(PSL_AC)) {
    // A 386: the NexGen part leaves the zero flag set after a division.
    if (divide_probe_flags() & PSL_Z) {
      cpu = CPU_NX586;
      strcpy(cpu_vendor, "NexGenDriven");
    } else {
      cpu = CPU_386;
    }
    return;
  }
  if (!eflags_toggles(PSL_ID)) {
    // A 486 without CPUID: Cyrix parts leave the flags of a division alone.
    cpu = CPU_486;
    if ((divide_probe_flags() & PSL_C) == 0) strcpy(cpu_vendor, "CyrixInstead");
    return;
  }
  u_int regs[4];
  do_cpuid(0, regs);
  cpu_high = regs[0];
  bcopy(&regs[1], cpu_vendor, 4);  // EBX, EDX, ECX spell the vendor
  bcopy(&regs[3], cpu_vendor + 4, 4);
  bcopy(&regs[2], cpu_vendor + 8, 4);
  cpu_vendor[12] = '\0';
  do_cpuid(1, regs);
  cpu_id = regs[0];
  cpu_procinfo = regs[1];
  cpu_feature = regs[3];
  cpu_feature2 = regs[2];
  u_int family = (cpu_id >> 8) & 0xf;
  cpu = family < 5 ? CPU_486 : family == 5 ? CPU_586 : CPU_686;
}

extern "C" void create_pagetables(void) {
  // The end of what the loader loaded, rounded up to a directory entry.
  vm_paddr_t end = image_end();
  if (bootinfo.bi_esymtab != 0) {
    end = bootinfo.bi_esymtab;
    bootinfo.bi_symtab += KERNBASE;
    bootinfo.bi_esymtab += KERNBASE;
  }
  if (bootinfo.bi_kernend != 0) end = bootinfo.bi_kernend;
  KERNend = roundup2(end, NBPDR);
  physfree = KERNend;

  KPTphys = allocpages(NKPTPAGES);
  IdlePTD = allocpages(NPDPAGES);
  p0kpa = allocpages(KSTACK_PAGES);
  proc0kstack = p0kpa + KERNBASE;
  vm86phystk = allocpages(VM86_STACK_PAGES);
  vm86pa = allocpages(VM86_PAGES);
  vm86paddr = vm86pa + KERNBASE;

  map_kernel(0, 1, PG_V | PG_RW);
  vm_paddr_t text_end = trunc_page(image_btext()) + PAGE_SIZE;
  map_kernel(PAGE_SIZE, static_cast<u_int>(atop(text_end - PAGE_SIZE)), PG_V);

  u_int cr4 = rcr4();
  if (cpu_feature & CPUID_PSE) {
    pseflag = PG_PS;
    cr4 |= CR4_PSE;
  }
  if (cpu_feature & CPUID_PGE) {
    pgeflag = PG_G;
    cr4 |= CR4_PGE;
  }
  if (cr4 != rcr4()) load_cr4(cr4);

  map_kernel(text_end, static_cast<u_int>(atop(KERNend - text_end)), PG_V | PG_RW);
  map_kernel(IdlePTD, NPDPAGES, PG_V | PG_RW);
  map_kernel(p0kpa, KSTACK_PAGES, PG_V | PG_RW);
  map_kernel(0xa0000, 96, PG_V | PG_RW);  // the ISA hole
  map_kernel(vm86phystk, VM86_STACK_PAGES + VM86_PAGES, PG_V | PG_RW);

  // The first vm86 page is the vm86 page table: page 0 and the ISA hole.
  fillkpt(vm86pa, 0, 0, 1, PG_V | PG_RW | PG_U);
  fillkpt(vm86pa, 0xa0000, 0xa0, 96, PG_V | PG_RW | PG_U);

  // The low 120 MB appear at 0 (for the jump to `begin`) and at KERNBASE.
  fillkpt(IdlePTD, KPTphys, 0, NKPT, PG_V | PG_RW);
  fillkpt(IdlePTD, KPTphys, KPTDI, NKPT, PG_V | PG_RW);

  if (pseflag != 0) {
    auto *pde = phys<pd_entry_t>(IdlePTD, PAGE_SIZE);
    u_int i = 0;
    for (vm_paddr_t pa = NBPDR; pa < KERNend; pa += NBPDR, i++)
      pde[KPTDI + 1 + i] = static_cast<pd_entry_t>(pa) | PG_V | PG_RW | PG_PS;
  }

  fillkpt(IdlePTD, IdlePTD, PTDPTDI, 1, PG_V | PG_RW);  // the page tables as an array
}

#if defined(HALVERN_HOSTED)
extern "C" int btext(uint32_t sp) {
#else
// The entry steps, called by btext (locore_i386.S) on the boot stack.
extern "C" int btext_steps(uint32_t sp);
extern "C" int btext_steps(uint32_t sp) {
#endif
  *phys<uint16_t>(kWarmBootFlag) = kWarmBootMagic;  // a reset skips the memory test
  write_eflags(PSL_RESERVED);                       // every flag clear: interrupts off
  // (The hosted CPU has no segment registers to load.)
  vm_paddr_t bss = image_edata();
  bzero(phys<char>(bss, image_end() - bss), image_end() - bss);

  if (recover_bootinfo(sp) != 0) return 1;  // the loader regains control
  identify_cpu();
  create_pagetables();

  if (cpu_feature & CPUID_VME) load_cr4(rcr4() | CR4_VME);
  load_cr3(static_cast<uint32_t>(IdlePTD));
  load_cr0(rcr0() | CR0_PG | CR0_PE);
  begin();
}

extern "C" void begin(void) {
  vm_offset_t pcb = proc0kstack + ptoa(KSTACK_PAGES) - PCB_SIZE;
  *reinterpret_cast<uint32_t *>(pcb) = static_cast<uint32_t>(IdlePTD);
#if defined(HALVERN_HOSTED)
  board_run_on_stack(proc0kstack, pcb, begin_on_kstack);
#else
  entry_go_flat(pcb, begin_on_kstack);
#endif
}
