// Machine start-up: `init386` makes process 0 and the boot CPU usable
// before the start-up driver runs.

#include "dev/fb/fbreg.h"
#include "sys/param.h"
#include "sys/cons.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/bootparam.h"
#include "sys/bus.h"
#include "sys/sysctl.h"
#include "sys/errno.h"
#include "sys/vmmeter.h"

#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_kushmem.h"
#include "vm/vm_map.h"
#include "vm/vm_pager.h"
#include "sys/kdb.h"
#include "sys/kenv.h"
#include "sys/buf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/preload.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sched.h"
#include "sys/linker.h"
#include "ddb/ddb.h"

#include "machine/bootinfo.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/exception.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/vm86.h"
#include "machine/pcb.h"
#include "machine/pcpu.h"
#include "machine/clock.h"
#include "machine/icu.h"
#include "machine/identcpu.h"
#include "machine/memsize.h"
#include "machine/pmap.h"
#include "vm/pmap.h"
#include "machine/pte.h"
#include "machine/segments.h"
#include "machine/tss.h"
#include "machine/vmparam.h"
#include "isa/isavar.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_re.h"
#include "platform/qrv_watchdog.h"

union descriptor gdt[NGDT];
union descriptor ldt[NLDT];
struct gate_descriptor idt0[NIDT];
struct gate_descriptor *idt = &idt0[0];
int _default_ldt;
int _ucodesel, _udatasel;
constexpr size_t kDblfaultStack = PAGE_SIZE;
struct trapframe proc0_tf;
struct i386tss dblfault_tss;
alignas(16) char dblfault_stack[kDblfaultStack];

// The segment of GDT entry GZGUARD_SEL: zlib's stack-protected functions
// read their guard word at offset 0x14 of it (machine/zlib_guard.h).
alignas(16) static uint32_t zlib_guard_block[8] = {0, 0, 0, 0, 0, 0x5a3c9e00u, 0, 0};
static_assert(sizeof(zlib_guard_block[0]) * 5 == 0x14);

#if !defined(HALVERN_HOSTED)
// A stack-protected zlib function found its guard word overwritten.
extern "C" __dead2 void __stack_chk_fail_local(void) { panic("stack overflow in zlib"); }
#endif

// The GDT as init386 fills it: bases and limits of the flat entries are set
// there, the rest is fixed.
namespace {
constexpr uint32_t kFlat = 0xfffff;  // 4 GiB in pages

constexpr struct soft_segment_descriptor seg(uint32_t base, uint32_t limit, unsigned type, unsigned dpl, bool present,
                                             bool def32, bool gran) {
  struct soft_segment_descriptor s = {};
  s.ssd_base = base;
  s.ssd_limit = limit;
  s.ssd_type = type & 0x1f;
  s.ssd_dpl = dpl & 3;
  s.ssd_p = present;
  s.ssd_def32 = def32;
  s.ssd_gran = gran;
  return s;
}

}  // namespace

struct soft_segment_descriptor gdt_segs[NGDT] = {
    seg(0, 0, 0, 0, false, false, false),                           // null
    seg(0, kFlat, SDT_MEMRWA, SEL_KPL, true, true, true),           // per-CPU data
    seg(0, kFlat, SDT_MEMRWA, SEL_UPL, true, true, true),           // user FS
    seg(0, kFlat, SDT_MEMRWA, SEL_UPL, true, true, true),           // user GS
    seg(0, kFlat, SDT_MEMERA, SEL_KPL, true, true, true),           // kernel code
    seg(0, kFlat, SDT_MEMRWA, SEL_KPL, true, true, true),           // kernel data
    seg(0, kFlat, SDT_MEMERA, SEL_UPL, true, true, true),           // user code
    seg(0, kFlat, SDT_MEMRWA, SEL_UPL, true, true, true),           // user data
    seg(0x400, kFlat, SDT_MEMRWA, SEL_KPL, true, true, true),       // BIOS data area
    seg(0, sizeof(struct i386tss) - 1, SDT_SYS386TSS, SEL_KPL, true, false, false),  // task state
    seg(0, sizeof(ldt) - 1, SDT_SYSLDT, SEL_UPL, true, false, false),               // default LDT
    seg(0, 0xfff, SDT_SYSLDT, SEL_KPL, true, false, false),         // user LDT slot
    seg(0, sizeof(struct i386tss) - 1, SDT_SYS386TSS, SEL_KPL, true, false, false),  // double-fault task
    seg(0, kFlat, SDT_MEMERA, SEL_KPL, true, false, true),          // BIOS calls: 16-bit code
    seg(0, kFlat, SDT_MEMERA, SEL_KPL, true, false, true),          // 16-bit code
    seg(0, kFlat, SDT_MEMRWA, SEL_KPL, true, true, true),           // 32-bit data
    seg(0, kFlat, SDT_MEMRWA, SEL_KPL, true, false, true),          // 16-bit data
    seg(0, kFlat, SDT_MEMRWA, SEL_KPL, true, false, true),          // 16-bit data
    seg(0, sizeof(zlib_guard_block) - 1, SDT_MEMRWA, SEL_KPL, true, true, false),  // zlib's stack guard
};

struct soft_segment_descriptor ldt_segs[6] = {
    seg(0, 0, 0, 0, false, false, false),
    seg(0, 0, 0, 0, false, false, false),
    seg(0, 0, 0, 0, false, false, false),
    seg(0, kFlat, SDT_MEMERA, SEL_UPL, true, true, true),  // user code
    seg(0, 0, 0, 0, false, false, false),
    seg(0, kFlat, SDT_MEMRWA, SEL_UPL, true, true, true),  // user data
};

namespace {
constexpr uint32_t kTssIoMapOffset = 0x680000;  // the map lies past the segment: every port traps
constexpr vm_offset_t kBelowPcb = 16;           // the ring-0 stack starts this far below the pcb

uint32_t addr32(const volatile void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  KASSERT(a <= 0xffffffffu, ("descriptor address above 4 GiB"));
  return static_cast<uint32_t>(a);
}

struct idt_entry {
  int vector;
  inthand_t *func;
  int type;
  int dpl;
};
const struct idt_entry idt_entries[] = {
    {0, &IDTVEC(div), SDT_SYS386TGT, SEL_KPL},     {1, &IDTVEC(dbg), SDT_SYS386IGT, SEL_KPL},
    {2, &IDTVEC(nmi), SDT_SYS386IGT, SEL_KPL},     {3, &IDTVEC(bpt), SDT_SYS386IGT, SEL_UPL},
    {4, &IDTVEC(ofl), SDT_SYS386TGT, SEL_UPL},     {5, &IDTVEC(bnd), SDT_SYS386TGT, SEL_KPL},
    {6, &IDTVEC(ill), SDT_SYS386TGT, SEL_KPL},     {7, &IDTVEC(dna), SDT_SYS386TGT, SEL_KPL},
    {9, &IDTVEC(fpusegm), SDT_SYS386TGT, SEL_KPL}, {10, &IDTVEC(tss), SDT_SYS386TGT, SEL_KPL},
    {11, &IDTVEC(missing), SDT_SYS386TGT, SEL_KPL}, {12, &IDTVEC(stk), SDT_SYS386TGT, SEL_KPL},
    {13, &IDTVEC(prot), SDT_SYS386TGT, SEL_KPL},   {14, &IDTVEC(page), SDT_SYS386IGT, SEL_KPL},
    {16, &IDTVEC(fpu), SDT_SYS386TGT, SEL_KPL},    {17, &IDTVEC(align), SDT_SYS386TGT, SEL_KPL},
    {18, &IDTVEC(mchk), SDT_SYS386TGT, SEL_KPL},   {19, &IDTVEC(xmm), SDT_SYS386TGT, SEL_KPL},
    {0x80, &IDTVEC(int0x80_syscall), SDT_SYS386TGT, SEL_UPL},
};
}  // namespace

// Writes IDT entry idx.
extern "C" void setidt(int idx, inthand_t *func, int typ, int dpl, int selec) {
  struct gate_descriptor *ip = idt + idx;
  uint32_t off = func != nullptr ? addr32(reinterpret_cast<const void *>(func)) : 0;
  ip->gd_looffset = off & 0xffff;
  ip->gd_selector = static_cast<unsigned>(selec) & 0xffff;
  ip->gd_stkcpy = 0;
  ip->gd_xx = 0;
  ip->gd_type = static_cast<unsigned>(typ) & 0x1f;
  ip->gd_dpl = static_cast<unsigned>(dpl) & 3;
  ip->gd_p = 1;
  ip->gd_hioffset = off >> 16;
}

// The steps of machine start-up that set up the descriptor tables, the task
// state and the call gate.
namespace {
void setup_gdt(void) {
  for (int i = 1; i <= GUDATA_SEL; i++) gdt_segs[i].ssd_limit = atop(0xffffffffu);
  gdt_segs[GPRIV_SEL].ssd_base = addr32(&__pcpu);
  gdt_segs[GPROC0_SEL].ssd_base = addr32(&__pcpu.pc_common_tss);
  gdt_segs[GLDT_SEL].ssd_base = addr32(ldt);
  gdt_segs[GUSERLDT_SEL].ssd_base = addr32(ldt);
  gdt_segs[GPANIC_SEL].ssd_base = addr32(&dblfault_tss);
  gdt_segs[GZGUARD_SEL].ssd_base = addr32(zlib_guard_block);
  for (int i = 0; i < NGDT; i++) ssdtosd(&gdt_segs[i], &gdt[i].sd);
  load_gdt(GDT_LIMIT, addr32(gdt));
}

void setup_ldt(void) {
  ldt_segs[LUCODE_SEL].ssd_limit = atop(0xffffffffu);
  ldt_segs[LUDATA_SEL].ssd_limit = atop(0xffffffffu);
  for (int i = 0; i < 6; i++) ssdtosd(&ldt_segs[i], &ldt[i].sd);
  _default_ldt = GSEL(GLDT_SEL, SEL_KPL);
  lldt(static_cast<u_short>(_default_ldt));
  PCPU_SET(currentldt, _default_ldt);
}

void setup_idt(void) {
  for (int i = 0; i < NIDT; i++) setidt(i, &IDTVEC(rsvd), SDT_SYS386TGT, SEL_KPL, KCSEL);
  for (const idt_entry &e : idt_entries) setidt(e.vector, e.func, e.type, e.dpl, KCSEL);
  setidt(8, nullptr, SDT_SYSTGT, SEL_KPL, GSEL(GPANIC_SEL, SEL_KPL));
  load_idt(IDT_LIMIT, addr32(idt));
}

void setup_tss(void) {
  struct i386tss *tss = &__pcpu.pc_common_tss;
  tss->tss_esp0 = addr32(reinterpret_cast<char *>(thread0.td_pcb) - kBelowPcb);
  tss->tss_ss0 = KDSEL;
  private_tss = 0;
  PCPU_SET(tss_gdt, &gdt[GPROC0_SEL].sd);
  PCPU_SET(common_tssd, gdt[GPROC0_SEL].sd);
  tss->tss_ioopt = kTssIoMapOffset;
  ltr(GSEL(GPROC0_SEL, SEL_KPL));
  PCPU_SET(fsgs_gdt, &gdt[GUFS_SEL].sd);
}

void setup_dblfault_tss(void) {
  uint32_t top = addr32(&dblfault_stack[kDblfaultStack]);
  dblfault_tss.tss_esp = dblfault_tss.tss_esp0 = dblfault_tss.tss_esp1 = dblfault_tss.tss_esp2 = top;
  dblfault_tss.tss_ss = dblfault_tss.tss_ss0 = dblfault_tss.tss_ss1 = dblfault_tss.tss_ss2 = KDSEL;
  dblfault_tss.tss_cr3 = static_cast<uint32_t>(IdlePTD);
  dblfault_tss.tss_eip = addr32(reinterpret_cast<const void *>(&dblfault_handler));
  dblfault_tss.tss_eflags = PSL_RESERVED;
  dblfault_tss.tss_ds = dblfault_tss.tss_es = dblfault_tss.tss_gs = KDSEL;
  dblfault_tss.tss_fs = KPSEL;
  dblfault_tss.tss_cs = KCSEL;
  dblfault_tss.tss_ldt = GSEL(GLDT_SEL, SEL_KPL);
}

// The system-call call gate in LDT entries 0, 4 and 16.
void setup_call_gate(void) {
  struct gate_descriptor *gd = &ldt[LSYS5CALLS_SEL].gd;
  uint32_t off = addr32(reinterpret_cast<const void *>(&IDTVEC(lcall_syscall)));
  gd->gd_looffset = off & 0xffff;
  gd->gd_selector = KCSEL;
  gd->gd_stkcpy = 1;
  gd->gd_xx = 0;
  gd->gd_type = SDT_SYS386CGT;
  gd->gd_dpl = SEL_UPL;
  gd->gd_p = 1;
  gd->gd_hioffset = off >> 16;
  ldt[LSOL26CALLS_SEL] = ldt[LSYS5CALLS_SEL];
  ldt[LBSDICALLS_SEL] = ldt[LSYS5CALLS_SEL];
  _ucodesel = UCSEL;
  _udatasel = UDSEL;
}
}  // namespace

__BEGIN_DECLS
void get_mapping_info(vm_offset_t va, pd_entry_t **ptepde, pt_entry_t **ptepte);
__END_DECLS


extern "C" void init386(vm_paddr_t first) {
  thread0.td_kstack = proc0kstack;
  thread0.td_kstack_pages = KSTACK_PAGES;
  thread0.td_pcb = reinterpret_cast<struct pcb *>(proc0kstack + ptoa(KSTACK_PAGES) - PCB_SIZE);
  proc_linkup(&proc0, &ksegrp0, &thread0);
  bool metadata_missing = bootinfo.bi_modulep == 0;
  if (!metadata_missing) {
    preload_metadata = reinterpret_cast<caddr_t>(static_cast<uintptr_t>(bootinfo.bi_modulep) + KERNBASE);
    // The loader puts the records last, below the end of what it loaded.
    preload_metadata_end = bootinfo.bi_kernend > bootinfo.bi_modulep
                               ? reinterpret_cast<caddr_t>(static_cast<uintptr_t>(bootinfo.bi_kernend) + KERNBASE)
                               : preload_metadata;
    preload_bootstrap_relocate(KERNBASE);
  }
  if (envmode == 1) {
    kern_envp = static_env;
  } else if (bootinfo.bi_envp != 0) {
    kern_envp = reinterpret_cast<char *>(static_cast<uintptr_t>(bootinfo.bi_envp) + KERNBASE);
  }
  init_param1();
  setup_gdt();
  pcpu_init(&__pcpu, 0, sizeof(__pcpu));
  // The record's self pointer is what every later PCPU access reads.
  __pcpu.pc_prvspace = &__pcpu;
  PCPU_SET(curthread, &thread0);
  PCPU_SET(curpcb, thread0.td_pcb);
  mutex_init();
  mtx_init(&clock_lock, "clk", nullptr, MTX_SPIN | MTX_NOWITNESS);
  mtx_init(&icu_lock, "icu", nullptr, MTX_SPIN | MTX_NOWITNESS);
  setup_ldt();
  setup_idt();
  // The display adapters are found before the consoles probe, so that the
  // screen console can compete for the console.
  (void)vid_configure(0);
  cninit();
  qrv_set_re_type();
  qrv_dog_drvinit();
  if (metadata_missing) printf("WARNING: loader(8) metadata is missing!\n");
  elcr_probe();
  atpic_startup();
  ksym_start = bootinfo.bi_symtab;
  ksym_end = bootinfo.bi_esymtab;
  kdb_init();
  if (boothowto & RB_KDB) kdb_enter("Boot flags requested debugger");
  finishidentcpu();
  // Identification may have borrowed these two vectors.
  setidt(6, &IDTVEC(ill), SDT_SYS386TGT, SEL_KPL, KCSEL);
  setidt(13, &IDTVEC(prot), SDT_SYS386TGT, SEL_KPL, KCSEL);
  initializecpu();
  setup_tss();
  setup_dblfault_tss();
  vm86_initialize();

  // Memory sizing bootstraps the physical map; the message buffer lies at
  // the top of usable memory.
  getmemsize(first);
  init_param2(physmem);
  for (vm_offset_t off = 0; off < MSGBUF_BYTES; off += PAGE_SIZE)
    pmap_kenter(reinterpret_cast<vm_offset_t>(msgbuf_window) + off, avail_end + off);
  msgbufinit(msgbuf_window, MSGBUF_BYTES);

  setup_call_gate();
  struct pcb *pcb = thread0.td_pcb;
  pcb->pcb_flags = 0;
  pcb->pcb_cr3 = static_cast<uint32_t>(IdlePTD);
  pcb->pcb_ext = nullptr;
  thread0.td_frame = &proc0_tf;
}

// Spin-lock sections: the outermost entry saves the flags and turns
// interrupts off, the outermost exit puts the flags back.
extern "C" void spinlock_enter(void) {
  struct thread *td = curthread;
  if (td->td_md.md_spinlock_count == 0) {
    td->td_md.md_saved_flags = read_eflags();
    disable_intr();
  }
  td->td_md.md_spinlock_count++;
  critical_enter();
}

extern "C" void spinlock_exit(void) {
  struct thread *td = curthread;
  critical_exit();
  if (--td->td_md.md_spinlock_count == 0) write_eflags(td->td_md.md_saved_flags);
}

// Unpacks a hardware segment descriptor.
extern "C" void sdtossd(const struct segment_descriptor *sd, struct soft_segment_descriptor *ssd) {
  ssd->ssd_base = sd->sd_lobase | (static_cast<uint32_t>(sd->sd_hibase) << 24);
  ssd->ssd_limit = sd->sd_lolimit | (static_cast<uint32_t>(sd->sd_hilimit) << 16);
  ssd->ssd_type = sd->sd_type;
  ssd->ssd_dpl = sd->sd_dpl;
  ssd->ssd_p = sd->sd_p;
  ssd->ssd_def32 = sd->sd_def32;
  ssd->ssd_gran = sd->sd_gran;
}

// Idle and halt.
int cpu_idle_hlt = 1;
void (*cpu_idle_hook)(void) = cpu_idle_default;
SYSCTL_INT(_machdep, OID_AUTO, cpu_idle_hlt, CTLFLAG_RW, &cpu_idle_hlt, 0, "Idle loop HLT enable");

// The real-time clock's settings and what the boot left.
int disable_rtc_set, wall_cmos_clock, adjkerntz;
namespace {
// A new offset is written to the clock at once.
int sysctl_machdep_adjkerntz(SYSCTL_HANDLER_ARGS) {
  int error = sysctl_handle_int(oidp, oidp->oid_arg1, oidp->oid_arg2, req);
  if (error == 0 && req->newptr != nullptr) resettodr();
  return error;
}
// Memory in 512-byte blocks.
int sysctl_hw_512bmem(SYSCTL_HANDLER_ARGS) {
  int blocks = static_cast<int>(Maxmem * (PAGE_SIZE / 512));
  return sysctl_handle_int(oidp, &blocks, 0, req);
}
}  // namespace
SYSCTL_PROC(_machdep, OID_AUTO, adjkerntz, CTLTYPE_INT | CTLFLAG_RW, &adjkerntz, 0, sysctl_machdep_adjkerntz, "I",
            "");
SYSCTL_INT(_machdep, OID_AUTO, disable_rtc_set, CTLFLAG_RW, &disable_rtc_set, 0, "");
SYSCTL_INT(_machdep, OID_AUTO, wall_cmos_clock, CTLFLAG_RW, &wall_cmos_clock, 0, "");
SYSCTL_STRUCT(_machdep, OID_AUTO, bootinfo, CTLFLAG_RD, &bootinfo, bootinfo, "");
SYSCTL_ULONG(_machdep, OID_AUTO, guessed_bootdev, CTLFLAG_RD, &bootdev, 0,
             "Maybe the Boot device (not in struct cdev *format)");
SYSCTL_PROC(_hw, OID_AUTO, 512bmem, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_hw_512bmem, "I", "");

extern "C" void cpu_idle(void) {
  if (cpu_idle_hlt == 0) return;
  disable_intr();
  if (sched_runnable()) {
    enable_intr();
    return;
  }
  cpu_idle_hook();
}

// Enables interrupts and halts in one step.
extern "C" void cpu_idle_default(void) {
#if defined(HALVERN_HOSTED)
  board_enable_intr_and_halt();
#else
  __asm__ __volatile__("sti; hlt");
#endif
}

extern "C" void cpu_boot(int howto) {}

// Device configuration.
namespace {
void configure_first(void *) { (void)device_add_child(root_bus, "nexus", 0); }

void configure(void *) {
  enable_intr();
  root_bus_configure();
  devclass_t dc = devclass_find("isa");
  device_t isa = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
  if (isa != nullptr) isa_probe_children(isa);
}

void configure_final(void *) {
  cninit_finish();
  if (bootverbose) printf("Device configuration finished.\n");
  pavrin_determine_currbootdev(0);
  cold = 0;
}
}  // namespace
SYSINIT(configure1, SI_SUB_CONFIGURE, SI_ORDER_FIRST, configure_first, nullptr);
SYSINIT(configure2, SI_SUB_CONFIGURE, SI_ORDER_THIRD, configure, nullptr);
SYSINIT(configure3, SI_SUB_CONFIGURE, SI_ORDER_ANY, configure_final, nullptr);

// The loaded symbol table's bounds, the kernel-user shared page and the
// memory banners.
vm_offset_t ksym_start, ksym_end;
vm_offset_t ku_shmemp;
u_int realmem;



namespace {
constexpr uint32_t kKushmemUser = 0xbfbff000;

uint64_t pages_bytes(uint64_t pages) { return pages * PAGE_SIZE; }

void cpu_startup(void *) {
  startrtclock();
  printcpuinfo();
  panicifcpuunsupported();
  uint64_t real = pages_bytes(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(Maxmem))));
  printf("real memory  = %ju (%ju MB)\n", static_cast<uintmax_t>(real), static_cast<uintmax_t>(real >> 20));
  realmem = static_cast<u_int>(Maxmem);
  if (bootverbose) {
    printf("Physical memory chunk(s):\n");
    for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
      uint64_t size = phys_avail[i + 1] - phys_avail[i];
      printf("0x%016jx - 0x%016jx, %ju bytes (%ju pages)\n", static_cast<uintmax_t>(phys_avail[i]),
             static_cast<uintmax_t>(phys_avail[i + 1] - 1), static_cast<uintmax_t>(size),
             static_cast<uintmax_t>(size / PAGE_SIZE));
    }
  }
  vm_ksubmap_init(&kmi);
  kushmem_init();
  uint64_t avail = pages_bytes(cnt.v_free_count);
  printf("avail memory = %ju (%ju MB)\n", static_cast<uintmax_t>(avail), static_cast<uintmax_t>(avail >> 20));
  bufinit();
  vm_pager_bufferinit();
  cpu_setregs();
}

// What the current address space maps at the shared page's user address.
vm_paddr_t kushmem_mapped(void) {
  pd_entry_t *pde;
  pt_entry_t *pte;
  get_mapping_info(kKushmemUser, &pde, &pte);
  if (pde == nullptr || (*pde & PG_V) == 0) return 0;
  if (*pde & PG_PS) return (*pde & PG_PS_FRAME) + (kKushmemUser & PDRMASK);
  return pte != nullptr && (*pte & PG_V) ? (*pte & PG_FRAME) : 0;
}

int sysctl_kushmem(SYSCTL_HANDLER_ARGS) {
  int val = kushmem_mapped() != 0 ? static_cast<int>(kKushmemUser) : 0;
  if (req->newptr != nullptr) {
    int want;
    int error = SYSCTL_IN(req, &want, sizeof want);
    if (error != 0) return error;
    if (want != 1) return EINVAL;
    if (ku_shmemp == 0) return ENOMEM;
    error = kushmem_attach(req->td->td_proc, kKushmemUser);
    if (error != 0) return error;
    val = static_cast<int>(kKushmemUser);
  }
  return SYSCTL_OUT(req, &val, sizeof val);
}
}  // namespace
SYSINIT(cpu, SI_SUB_CPU, SI_ORDER_FIRST, cpu_startup, nullptr);
SYSCTL_PROC(_vm, OID_AUTO, kushmem, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kushmem, "I", "");

extern "C" void kushmem_init(void) {
  ku_shmemp = kmem_alloc(kernel_map, PAGE_SIZE);
  if (ku_shmemp == 0) panic("%s: failed to allocate kernel-user shared page", "kushmem_init");
  bzero(reinterpret_cast<void *>(ku_shmemp), PAGE_SIZE);
  kushmem_time_init();
}

// Control-register bits every CPU runs with, and the user GS.
extern "C" void cpu_setregs(void) {
  load_cr0(rcr0() | CR0_MP | CR0_TS | CR0_NE | CR0_WP | CR0_AM);
  load_gs(static_cast<u_short>(_udatasel));
}

// The processor's clock rate: the time-stamp counter's frequency while cold,
// else a millisecond of counts scaled to a second, less half a percent.
extern "C" int cpu_est_clockrate(int cpu_id, uint64_t *rate) {
  if (pcpu_find(static_cast<u_int>(cpu_id)) == nullptr || rate == nullptr) return EINVAL;
  if (tsc_freq == 0) return EOPNOTSUPP;
  if (cold) {
    *rate = tsc_freq;
    return 0;
  }
  uint32_t eflags = read_eflags();
  disable_intr();
  uint64_t start = rdtsc();
  DELAY(1000);
  uint64_t end = rdtsc();
  write_eflags(eflags);
  *rate = (end - start) * 995;
  return 0;
}

// Debugger command "show idt": every vector with a handler of its own.
namespace {
void db_show_idt(db_expr_t, bool, db_expr_t, const char *) {
  uint32_t rsvd = addr32(reinterpret_cast<const void *>(&IDTVEC(rsvd)));
  for (int i = 0; i < NIDT; i++) {
    const struct gate_descriptor &g = idt[i];
    uint32_t func = g.gd_looffset | (static_cast<uint32_t>(g.gd_hioffset) << 16);
    if (func == rsvd) continue;
    c_linker_sym_t sym;
    linker_symval_t val;
    long diff;
    db_printf("%3d\t", i);
    if (linker_ddb_search_symbol(func, &sym, &diff) == 0 && linker_ddb_symbol_values(sym, &val) == 0 &&
        val.name != nullptr)
      db_printf("%s", val.name);
    else
      db_printf("%#x", func);
    db_printf("\n");
  }
}
}  // namespace
DB_SHOW_COMMAND_RECORD(idt, db_show_idt);
