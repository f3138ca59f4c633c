// Virtual-8086 mode. The kernel calls real-mode BIOS services by running
// a small stub (or a far call) in virtual-8086 mode on a private low-memory
// map until its final hlt; user processes run their own virtual-8086 code.
// Either way the privileged instructions trap here and are emulated against
// a virtual interrupt flag, by hardware where the processor has VME.

#include "machine/vm86.h"

#include "machine/frame.h"

#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/md_var.h"
#include "machine/npx.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "machine/reg.h"
#include "machine/segments.h"
#include "machine/sysarch.h"
#include "machine/tss.h"
#include "sys/errno.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "vm/pmap.h"

// Runs real-mode code for the kernel and emulates the privileged instructions of virtual-8086
// code. vm86_intcall and vm86_datacall take the lock, enter a critical section and go through
// vm86_bioscall, which swaps in the area's pcb, TSS and low-memory mapping; vm86_trap sets the
// call's result and vm86_biosret swaps the old ones back. The frame area and the saved state exist
// once, so BIOS calls must not overlap. vm86_emulate finds its state through the current pcb's
// extension, which lets the same code serve a BIOS call and a user process set up by vm86_sysarch.
struct pcb *vm86pcb;

namespace {

struct mtx vm86_lock;
bool vm86_lock_ready;

// The kernel BIOS-call area below and from vm86paddr.
constexpr uint32_t kFrameSize = sizeof(struct vm86frame);
constexpr uint32_t kExtOffset = VM86_PCB_OFFSET + PCB_SIZE;
constexpr uint32_t kIntmapOffset = kExtOffset + sizeof(struct pcb_ext);
constexpr uint32_t kIomapOffset = kIntmapOffset + 32;
constexpr uint32_t kIomapBytes = 8192;
constexpr uint32_t kTssIoBase = kIomapOffset - (kExtOffset + 8);  // from the TSS's start
// A segment limit is the last valid offset, so this one takes in the byte just after the map,
// which vm86_initialize sets to 0xff.
constexpr uint32_t kTssLimit = kTssIoBase + kIomapBytes;
static_assert(kIomapOffset + kIomapBytes + 1 <= 3 * PAGE_SIZE, "the BIOS-call area has three pages");
constexpr uint32_t kInitialFlags = 0xa0202;  // VIF, virtual-8086, interrupts enabled
constexpr uint32_t kFlagsIopl = 0x3000;
constexpr uint32_t kVm86StackTop = 0x0ffe;

uint32_t addr32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
pt_entry_t *vm86_ptes() { return reinterpret_cast<pt_entry_t *>(vm86paddr); }
struct vm86frame *vm86_frame_area() { return reinterpret_cast<struct vm86frame *>(vm86paddr - kFrameSize); }
pd_entry_t *kernel_pdir() { return reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD); }

// The physical page of a data-call buffer: the first megabyte is mapped at
// KERNBASE + its address from the start, other buffers through the kernel
// map.
vm_paddr_t buffer_phys(vm_offset_t kva) {
  if (kva >= KERNBASE && kva < KERNBASE + (1u << 20)) return kva - KERNBASE;
  return pmap_kextract(kva);
}

// Having the feature is not enough: CR4 must also have it switched on.
bool cpu_has_vme() { return (cpu_feature & CPUID_VME) != 0 && (rcr4() & CR4_VME) != 0; }

// --- Emulation ---------------------------------------------------------

// One instruction's view of the virtual-8086 machine: the frame, the
// extension's state, and the linear addresses of its code and stack.
struct vm86_cpu {
  struct vm86frame *vmf;
  uint32_t *state;  // ext_vm86_state
  const uint8_t *intmap;
  // The accessors only ever clear this, so a handler can make several pushes or pops and test it
  // once at the end.
  bool ok = true;  // no user-memory access failed

  // 0xf000:0xfff0 gives 0xffff0. The sum is not wrapped at one megabyte: 0xffff:0xffff gives
  // 0x10ffef.
  uint32_t lin(uint32_t seg, uint32_t off) const { return ((seg & 0xffff) << 4) + (off & 0xffff); }
  void *ua(uint32_t a) const { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

  int fetch(uint32_t at) {
    int b = fubyte(ua(lin(vmf->cs, vmf->eip + at)));
    if (b < 0) ok = false;
    return b;
  }
  void push(uint32_t v, int size) {
    // The stack pointer wraps within its segment: pushing 2 bytes at sp 0 stores at 0xfffe, and
    // the upper half of esp is kept.
    uint32_t sp = (vmf->esp - size) & 0xffff;
    vmf->esp = (vmf->esp & ~0xffffu) | sp;
    void *a = ua(lin(vmf->ss, sp));
    if ((size == 2 ? suword16(a, static_cast<int>(v & 0xffff)) : suword32(a, static_cast<int32_t>(v))) != 0)
      ok = false;
  }
  uint32_t pop(int size) {
    uint32_t sp = vmf->esp & 0xffff;
    void *a = ua(lin(vmf->ss, sp));
    int32_t v = size == 2 ? fuword16(a) : fuword32(a);
    // A 16-bit value is never negative, so -1 here can only be a failed read.
    if (v == -1 && size == 2) ok = false;
    vmf->esp = (vmf->esp & ~0xffffu) | ((sp + size) & 0xffff);
    return static_cast<uint32_t>(v);
  }
  void advance(int len) { vmf->eip = (vmf->eip & ~0xffffu) | ((vmf->eip + len) & 0xffff); }
};

// A traced program expects a trap after each instruction. Emulation stands in for the instruction,
// so the trap has to be reported from here.
int result_of(const struct vm86frame *vmf) { return (vmf->eflags & PSL_T) ? SIGTRAP : 0; }

// Sets the virtual interrupt flag held in *vflags from a popped flags
// image; SIGBUS when interrupts become enabled with one pending.
int set_vif_from(uint32_t *vflags, uint32_t popped, int res) {
  if (popped & PSL_I) {
    *vflags |= PSL_VIF;
    if (*vflags & PSL_VIP) return SIGBUS;
  } else {
    *vflags &= ~PSL_VIF;
  }
  return res;
}

// popf's and iret's 16 flag bits; the virtual flags are in *vflags.
int pop_flags16(struct vm86frame *vmf, uint32_t *vflags, uint32_t popped, int res) {
  // The mask 0xcfff drops the popped I/O privilege bits, and the real interrupt flag stays on
  // whatever was popped; the program's own wish goes to the virtual flag alone. Frame flags
  // 0x20202 with 0x3046 popped become 0x20246, and the virtual flag is cleared.
  vmf->eflags = (vmf->eflags & ~0xffffu) | (popped & 0xcfff) | (vmf->eflags & kFlagsIopl) | PSL_I;
  return set_vif_from(vflags, popped, res);
}

int pop_flags32(struct vm86frame *vmf, uint32_t *vflags, uint32_t popped, int res) {
  // These bits stay as the frame has them: I/O privilege (0x3000), resume (0x10000), virtual-8086
  // mode (0x20000), virtual interrupt (0x80000) and virtual interrupt pending (0x100000).
  constexpr uint32_t kKept = 0x1b3000;
  vmf->eflags = (vmf->eflags & kKept) | (popped & ~kKept) | PSL_VM | PSL_I;
  return set_vif_from(vflags, popped, res);
}

// The flags a pushf shows: I/O privilege 3, interrupts as the virtual flag.
uint32_t pushed_flags(uint32_t eflags, uint32_t vflags) {
  // Flags 0x20246 are shown as 0x3246 while the virtual flag is set and as 0x3046 while it is
  // clear; the real interrupt flag never shows through.
  uint32_t f = (eflags & ~(PSL_VM | PSL_RF | PSL_I)) | kFlagsIopl;
  return (vflags & PSL_VIF) ? f | PSL_I : f;
}

// With VME the processor keeps the virtual interrupt flag in the frame's own eflags, so the
// helpers get that word both as the flags and as the virtual flags.
int emulate_vme(vm86_cpu &c, int op, int len, int res) {
  struct vm86frame *vmf = c.vmf;
  if (op == 0x66) {
    int op2 = c.fetch(len);
    if (op2 == 0x9c) {
      c.push(pushed_flags(vmf->eflags, vmf->eflags), 4);
      c.advance(len + 1);
      return c.ok ? 0 : SIGBUS;
    }
    if (op2 == 0x9d) {
      uint32_t popped = c.pop(4);
      c.advance(len + 1);
      int r = pop_flags32(vmf, &vmf->eflags, popped, 0);
      return c.ok ? r : SIGBUS;
    }
    return SIGBUS;
  }
  switch (op) {
    case 0x9d: {
      uint32_t popped = c.pop(2);
      c.advance(len);
      int r = pop_flags16(vmf, &vmf->eflags, popped, res);
      return c.ok ? r : SIGBUS;
    }
    case 0xcf: {
      // The order of the three pops matters: ip, cs, flags is the reverse of what an int pushes.
      // No advance follows, as the popped ip replaces eip.
      uint32_t ip = c.pop(2), cs = c.pop(2), popped = c.pop(2);
      vmf->eip = ip, vmf->cs = cs;
      int r = pop_flags16(vmf, &vmf->eflags, popped, res);
      return c.ok ? r : SIGBUS;
    }
    case 0xfb:
      vmf->eflags |= PSL_VIF;
      c.advance(len);
      // Under VME the processor runs sti itself unless an interrupt is pending. SIGBUS reports the
      // pending one; a trap without one ends in SIGKILL.
      if (vmf->eflags & PSL_VIP) return SIGBUS;
      uprintf("fatal sti\n");
      return SIGKILL;
    default:
      return SIGBUS;
  }
}

// Without VME the virtual interrupt flag lives in the extension's state word, and cli, sti, pushf,
// popf, int and iret are all carried out here.
int emulate_novme(vm86_cpu &c, int op, int len, int res) {
  struct vm86frame *vmf = c.vmf;
  uint32_t *vflags = &c.state[VM86_STATE_FLAGS];
  switch (op) {
    case 0xcd: {
      int n = c.fetch(len);
      if (n < 0) return SIGBUS;
      // A set bit hands the interrupt to the caller as SIGBUS instead of the program's own vector.
      // Interrupt 0x21 is bit 1 of byte 4.
      if (c.intmap != nullptr && (c.intmap[n >> 3] & (1u << (n & 7)))) return SIGBUS;
      c.push(pushed_flags(vmf->eflags, *vflags) & 0xffff, 2);
      c.push(vmf->cs, 2);
      // The return address is past both bytes of the instruction: an int at 0x100 returns to
      // 0x102.
      c.push((vmf->eip + len + 1) & 0xffff, 2);
      // Vector n is at linear address n * 4, offset in the low half and segment in the high half.
      // For n 0x10 it is read from 0x40, and 0xf0001234 there continues at 0xf000:0x1234.
      int32_t vec = fuword32(c.ua(static_cast<uint32_t>(n) * 4));
      if (!c.ok) return SIGBUS;
      vmf->eip = static_cast<uint32_t>(vec) & 0xffff;
      vmf->cs = static_cast<uint32_t>(vec) >> 16;
      // Entering a handler turns off tracing and virtual interrupts, as in real mode. res was
      // worked out before this, so a traced int still yields SIGTRAP.
      vmf->eflags &= ~PSL_T;
      *vflags &= ~PSL_VIF;
      return res;
    }
    case 0x9c:
      c.push(pushed_flags(vmf->eflags, *vflags) & 0xffff, 2);
      c.advance(len);
      return c.ok ? res : SIGBUS;
    case 0x66: {
      int op2 = c.fetch(len);
      if (op2 == 0x9c) {
        c.push(pushed_flags(vmf->eflags, *vflags) & 0xffff, 4);
        c.advance(len + 1);
        return c.ok ? res : SIGBUS;
      }
      if (op2 == 0x9d) {
        uint32_t popped = c.pop(4);
        c.advance(len + 1);
        int r = pop_flags32(vmf, vflags, popped, res);
        return c.ok ? r : SIGBUS;
      }
      return SIGBUS;
    }
    case 0x9d: {
      uint32_t popped = c.pop(2);
      c.advance(len);
      int r = pop_flags16(vmf, vflags, popped, res);
      return c.ok ? r : SIGBUS;
    }
    case 0xcf: {
      uint32_t ip = c.pop(2), cs = c.pop(2), popped = c.pop(2);
      vmf->eip = ip, vmf->cs = cs;
      int r = pop_flags16(vmf, vflags, popped, res);
      return c.ok ? r : SIGBUS;
    }
    case 0xfa:
      *vflags &= ~PSL_VIF;
      c.advance(len);
      return res;
    case 0xfb:
      *vflags |= PSL_VIF;
      c.advance(len);
      return (*vflags & PSL_VIP) ? SIGBUS : res;
    default:
      return SIGBUS;
  }
}

// During a BIOS call curpcb is vm86pcb, so emulation works on the kernel area's state and not on
// that of the thread that made the call.
struct pcb *current_pcb() { return PCPU_GET(curpcb) != nullptr ? PCPU_GET(curpcb) : curthread->td_pcb; }

// --- The kernel's BIOS calls -------------------------------------------

// Machine start-up sets the area up; a BIOS call before it (or on a
// fresh board) does so itself.
void ensure_initialized() {
  auto *pcb = reinterpret_cast<struct pcb *>(vm86paddr + VM86_PCB_OFFSET);
  // The second test catches an area that has been cleared since vm86pcb was set.
  if (vm86pcb != pcb || pcb->pcb_ext != reinterpret_cast<struct pcb_ext *>(vm86paddr + kExtOffset))
    vm86_initialize();
}

// What the call switch keeps while the BIOS runs.
struct bioscall_save {
  struct pcb *pcb;
  pd_entry_t pde0;
  uint32_t cr3;
  struct segment_descriptor tssd;
};
// A single copy, filled by vm86_bioscall and used up by vm86_biosret. vm86_lock keeps a second
// call from overwriting it in between.
bioscall_save saved;
bool call_done;

#if !defined(HALVERN_HOSTED)
// The switch into and out of virtual-8086 mode (vm86_i386.S).
extern "C" void vm86_enter(struct vm86frame *frame);
extern "C" [[noreturn]] void vm86_leave(void);
#endif

}  // namespace

extern "C" {

void vm86_initialize(void) {
  // This function can run again through ensure_initialized; the area is then rebuilt, but the
  // mutex must not be initialized twice.
  if (!vm86_lock_ready) mtx_init(&vm86_lock, "vm86 lock", nullptr, 0);
  vm86_lock_ready = true;
  auto *area = reinterpret_cast<uint8_t *>(vm86paddr);
  auto *pcb = reinterpret_cast<struct pcb *>(area + VM86_PCB_OFFSET);
  auto *ext = reinterpret_cast<struct pcb_ext *>(area + kExtOffset);
  bzero(pcb, sizeof *pcb);
  bzero(ext, sizeof *ext);
  // The switch's saved words: the directory entry for real-mode memory,
  // the frame location and the page table.
  pcb->pcb_esi = static_cast<uint32_t>(vm86pa) | PG_V | PG_RW | PG_U;
  pcb->pcb_ebp = addr32(vm86_frame_area());
  pcb->pcb_ebx = addr32(area);
  pcb->pcb_cr3 = IdlePTD;
  pcb->pcb_flags = PCB_VM86CALL;
  pcb->pcb_ext = ext;
  // A trap out of virtual-8086 mode pushes downward from esp0, so its frame fills the same bytes
  // that vm86_frame_area returns.
  ext->ext_tss.tss_esp0 = addr32(area);
  ext->ext_tss.tss_ss0 = GSEL(GDATA_SEL, SEL_KPL);
  ext->ext_tss.tss_ioopt = kTssIoBase << 16;
  ext->ext_iomap = addr32(area + kIomapOffset);
  ext->ext_vm86_intmap = addr32(area + kIntmapOffset);
  ext->ext_vm86_state[VM86_STATE_VME] = cpu_has_vme() ? 1 : 0;
  bzero(area + kIntmapOffset, 32);
  // A clear bit allows the port, so BIOS code reaches all 65536 ports without trapping. The 0xff
  // after the map is needed because the processor reads two bytes for a port check, even at the
  // last ports.
  bzero(area + kIomapOffset, kIomapBytes);
  area[kIomapOffset + kIomapBytes] = 0xff;
  struct soft_segment_descriptor ssd = {};
  ssd.ssd_base = addr32(&ext->ext_tss);
  ssd.ssd_limit = kTssLimit;
  ssd.ssd_type = SDT_SYS386TSS;
  ssd.ssd_p = 1;
  ssdtosd(&ssd, &ext->ext_tssd);
  vm86pcb = pcb;
}

void vm86_initflags(struct vm86frame *vmf) {
  auto *ext = vm86pcb->pcb_ext;
  // This is the kernel area's state, not a user process's. It must be loaded before each call, or
  // emulation would start from the virtual flags the last call left.
  if (!ext->ext_vm86_state[VM86_STATE_VME]) ext->ext_vm86_state[VM86_STATE_FLAGS] = vmf->eflags;
  vmf->eflags |= PSL_VM;
}

void vm86_prepcall(struct vm86frame *vmf) {
  // Numbers up to 0xff run through the stub; with 0x100, for example, the caller's cs and eip
  // stand and are called directly.
  if ((vmf->trapno & 0xfff) <= 0xff) {
    // cli; int n; sti; hlt -- page 0 is mapped one to one for the BIOS.
    auto *stub = reinterpret_cast<uint8_t *>(KERNBASE + VM86_STUB_ADDR);
    // Interrupt 0x13 gives fa cd 13 fb f4. vm86_trap takes the closing hlt as the normal end.
    const uint8_t code[] = {0xfa, 0xcd, static_cast<uint8_t>(vmf->trapno & 0xff), 0xfb, 0xf4};
    memcpy(stub, code, sizeof code);
    vmf->cs = 0;
    vmf->eip = VM86_STUB_ADDR;
  }
  vmf->ss = 0;
  // With ss 0 the first word pushed lands at linear 0xffc, still inside page 0.
  vmf->esp = kVm86StackTop;
  vmf->kernel_fs = vmf->kernel_es = vmf->kernel_ds = 0;
  vmf->eflags = kInitialFlags;
  vm86_initflags(vmf);
}

// The switch into a BIOS call and, through vm86_trap and vm86_biosret, out
// of it. The hosted board's processor runs the virtual-8086 code; what it
// does not run itself comes back here as a trap, as it would through trap.
int vm86_bioscall(struct vm86frame *vmf) {
  struct vm86frame *frame = vm86_frame_area();
  struct thread *td = curthread;
  uint32_t flags = read_eflags();
  // Interrupts stay off so that the owner test and the save cannot be split by a thread switch.
  disable_intr();
  if (td != nullptr && PCPU_GET(fpcurthread) == td) npxsave(&td->td_pcb->pcb_save);
  write_eflags(flags);
  memcpy(frame, vmf, sizeof *frame);
  saved.pcb = PCPU_GET(curpcb);
  PCPU_SET(curpcb, vm86pcb);
  if (PCPU_GET(tss_gdt) != nullptr) {
    saved.tssd = *PCPU_GET(tss_gdt);
    // The running TSS is marked busy, and ltr faults on a busy descriptor. Clearing this bit turns
    // type 11 into type 9, so vm86_biosret can load the saved copy.
    reinterpret_cast<uint32_t *>(&saved.tssd)[1] &= ~0x200u;
    memcpy(vm86pcb->pcb_vm86, &saved.tssd, sizeof vm86pcb->pcb_vm86);
    *PCPU_GET(tss_gdt) = vm86pcb->pcb_ext->ext_tssd;
    // The processor caches the descriptor, so changing the table entry has no effect until the
    // task register is reloaded.
    ltr(GSEL(GPROC0_SEL, SEL_KPL));
  }
  saved.cr3 = rcr3();
  saved.pde0 = kernel_pdir()[0];
  // Entry 0 covers the lowest addresses, where real-mode code runs. The cr3 load after it also
  // flushes old translations for them.
  kernel_pdir()[0] = static_cast<pd_entry_t>(vm86pcb->pcb_esi);
  load_cr3(IdlePTD);
  call_done = false;
  vm86_prepcall(frame);
#if defined(HALVERN_HOSTED)
  const auto *intmap = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(vm86pcb->pcb_ext->ext_vm86_intmap));
  while (!call_done) {
    frame->trapno = static_cast<uint32_t>(board_vm86_run(frame, cpu_has_vme(), intmap));
    auto *tf = reinterpret_cast<struct trapframe_vm86 *>(frame);
    // Zero means the instruction was emulated and the loop resumes the BIOS code; otherwise
    // vm86_trap ends the call and sets call_done.
    if (vm86_emulate(tf) != 0) vm86_trap(tf);
  }
#else
  // Returns once vm86_trap has ended the call (vm86_biosret, vm86_leave).
  vm86_enter(frame);
#endif
  memcpy(vmf, frame, sizeof *vmf);
  return static_cast<int>(vmf->trapno);
}

void vm86_biosret(struct vm86frame *vmf) {
  // The entry goes back before cr3 is loaded, so that the flush drops the BIOS mapping.
  kernel_pdir()[0] = saved.pde0;
  load_cr3(saved.cr3);
  if (PCPU_GET(tss_gdt) != nullptr) {
    *PCPU_GET(tss_gdt) = saved.tssd;
    ltr(GSEL(GPROC0_SEL, SEL_KPL));
  }
  PCPU_SET(curpcb, saved.pcb);
  call_done = true;
#if !defined(HALVERN_HOSTED)
  vm86_leave();
#endif
}

void vm86_trap(struct trapframe_vm86 *tf) {
  auto *vmf = reinterpret_cast<struct vm86frame *>(tf);
  if ((vmf->eflags & PSL_VM) == 0) panic("vm86_trap called, but not in vm86 mode");
  vm86_cpu c{vmf, nullptr, nullptr};
  // A hlt is the normal end and returns the carry flag, 0 or 1. Another trap goes into the upper
  // half, 13 as 0xd0000, so the two cannot be confused. The fetch must come before vm86_biosret,
  // which takes the low mapping away.
  if (c.fetch(0) == 0xf4)
    vmf->trapno = vmf->eflags & PSL_C;
  else
    vmf->trapno = vmf->trapno << 16;
  vm86_biosret(vmf);
}

int vm86_emulate(struct trapframe_vm86 *tf) {
  auto *vmf = reinterpret_cast<struct vm86frame *>(tf);
  struct pcb *pcb = current_pcb();
  if (pcb == nullptr || pcb->pcb_ext == nullptr) return SIGBUS;
  struct pcb_ext *ext = pcb->pcb_ext;
  vm86_cpu c{vmf, ext->ext_vm86_state,
             reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(ext->ext_vm86_intmap))};
  int res = result_of(vmf);
  int len = 1;
  int op = c.fetch(0);
  // An address-size prefix is skipped by taking the next byte as the opcode; len then counts both
  // bytes, so operands are fetched and eip advanced from the right place.
  if (op == 0x67) {
    op = c.fetch(1);
    len = 2;
  }
  if (op < 0) return SIGBUS;
  return ext->ext_vm86_state[VM86_STATE_VME] ? emulate_vme(c, op, len, res) : emulate_novme(c, op, len, res);
}

int vm86_intcall(int intnum, struct vm86frame *vmf) {
  if (intnum < 0 || intnum > 0xff) return EINVAL;
  ensure_initialized();
  vmf->trapno = static_cast<uint32_t>(intnum);
  mtx_lock(&vm86_lock);
  // The switch changes this processor's pcb, TSS and cr3, so no other thread may run on it until
  // they are back. The mutex comes first because waiting for it inside the critical section is not
  // allowed.
  critical_enter();
  int r = vm86_bioscall(vmf);
  critical_exit();
  mtx_unlock(&vm86_lock);
  return r;
}

int vm86_datacall(int intnum, struct vm86frame *vmf, struct vm86context *vmc) {
  ensure_initialized();
  pt_entry_t *pte = vm86_ptes();
  mtx_lock(&vm86_lock);
  for (int i = 0; i < vmc->npages; i++) {
    int page = vmc->pmap[i].pte_num;
    vmc->pmap[i].pte = pte[page];
    // The buffer replaces a page of the real-mode map: with pte_num 2 the BIOS sees it at 0x2000.
    // The table is shared by all calls, so it is changed and put back under the lock.
    pte[page] = static_cast<pt_entry_t>(buffer_phys(vmc->pmap[i].kva)) | PG_V | PG_RW | PG_U;
    invlpg(static_cast<uint32_t>(vmc->pmap[i].kva));
  }
  vmf->trapno = static_cast<uint32_t>(intnum);
  critical_enter();
  int r = vm86_bioscall(vmf);
  critical_exit();
  for (int i = 0; i < vmc->npages; i++) {
    pte[vmc->pmap[i].pte_num] = vmc->pmap[i].pte;
    invlpg(static_cast<uint32_t>(vmc->pmap[i].kva));
  }
  mtx_unlock(&vm86_lock);
  return r;
}

// Zero means no such page, which is why vm86_getaddr can test the result directly.
vm_offset_t vm86_getpage(struct vm86context *vmc, int pagenum) {
  for (int i = 0; i < vmc->npages; i++)
    if (vmc->pmap[i].pte_num == pagenum) return vmc->pmap[i].kva;
  return 0;
}

vm_offset_t vm86_addpage(struct vm86context *vmc, int pagenum, vm_offset_t kva) {
  // A page number may appear once: vm86_datacall would otherwise save the first buffer's entry as
  // the second's old one and leave it in the table.
  for (int i = 0; i < vmc->npages; i++)
    if (vmc->pmap[i].pte_num == pagenum) panic("vm86_addpage: overlap");
  if (vmc->npages == VM86_PMAPSIZE) panic("vm86_addpage: not enough room");
  int flags = 0;
  if (kva == 0) {
    kva = reinterpret_cast<vm_offset_t>(malloc(PAGE_SIZE, M_TEMP, M_WAITOK));
    // Records that the page was allocated here and not supplied by the caller.
    flags = 1;
  }
  struct vm86context::vm86pmap &e = vmc->pmap[vmc->npages++];
  e.flags = flags;
  e.pte_num = pagenum;
  e.kva = kva;
  e.pte = 0;
  return kva;
}

vm_offset_t vm86_getaddr(struct vm86context *vmc, u_short sel, u_short off) {
  // 0x200:0x1234 is linear 0x3234: page 3, offset 0x234.
  uint32_t lin = (static_cast<uint32_t>(sel) << 4) + off;
  vm_offset_t page = vm86_getpage(vmc, static_cast<int>(lin >> PAGE_SHIFT));
  return page != 0 ? page + (lin & PAGE_MASK) : 0;
}

int vm86_getptr(struct vm86context *vmc, vm_offset_t kva, u_short *sel, u_short *off) {
  // The reverse of vm86_getaddr, with the segment at the start of the page: offset 0x234 in page 3
  // becomes 0x300:0x234. When no page holds kva, *sel and *off are left alone.
  for (int i = 0; i < vmc->npages; i++)
    if (kva >= vmc->pmap[i].kva && kva < vmc->pmap[i].kva + PAGE_SIZE) {
      *off = static_cast<u_short>(kva - vmc->pmap[i].kva);
      *sel = static_cast<u_short>(vmc->pmap[i].pte_num << 8);
      return 1;
    }
  return 0;
}

int vm86_sysarch(struct thread *td, uint32_t args) {
  struct {
    int32_t sub_op;
    uint32_t sub_args;
  } ua;
  int error = copyin(reinterpret_cast<void *>(static_cast<uintptr_t>(args)), &ua, sizeof ua);
  if (error != 0) return error;
  struct pcb *pcb = td->td_pcb;
  // The first request of a process gives it an extension, which the code below relies on.
  if (pcb->pcb_ext == nullptr && (error = i386_extend_pcb(td)) != 0) return error;
  struct pcb_ext *ext = pcb->pcb_ext;
  void *uarg = reinterpret_cast<void *>(static_cast<uintptr_t>(ua.sub_args));
  switch (ua.sub_op) {
    case VM86_INIT: {
      struct {
        int32_t debug, cpu_type;
        uint8_t int_map[32];
      } init;
      static_assert(sizeof init == 40);
      // Copied in whole before the extension is touched, so a bad address leaves the earlier
      // settings in force.
      if ((error = copyin(uarg, &init, sizeof init)) != 0) return error;
      ext->ext_vm86_state[VM86_STATE_VME] = cpu_has_vme() ? 1 : 0;
      ext->ext_vm86_state[VM86_STATE_INITED] = 1;
      ext->ext_vm86_state[VM86_STATE_DEBUG] = static_cast<uint32_t>(init.debug);
      memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(ext->ext_vm86_intmap)), init.int_map, 32);
      return 0;
    }
    case VM86_GET_VME: {
      int32_t vme = (rcr4() & CR4_VME) ? 1 : 0;
      return copyout(&vme, uarg, sizeof vme);
    }
    case VM86_INTCALL: {
      if ((error = suser(td)) != 0) return error;
      struct {
        int32_t intnum;
        struct vm86frame vmf;
      } call;
      // Fixes the layout shared with user programs: a 4-byte number and an 88-byte frame.
      static_assert(sizeof call == 92);
      if ((error = copyin(uarg, &call, sizeof call)) != 0) return error;
      // vm86_intcall makes the same test, but its result is dropped below, so a bad number has to
      // be refused here.
      if (call.intnum < 0 || call.intnum > 0xff) return EINVAL;
      // The call's own result (carry, or a stopping trap) is in the frame,
      // which goes back whatever it says: it is no errno.
      (void)vm86_intcall(call.intnum, &call.vmf);
      return copyout(&call, uarg, sizeof call);
    }
    default:
      return EINVAL;
  }
}

}  // extern "C"
