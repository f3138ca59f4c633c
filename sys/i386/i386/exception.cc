// Entry stubs and the common return from traps, interrupts and system calls.
//
// On the hosted board the processor's part of an entry is the board's: it
// fills the words the processor pushes (eip, cs, eflags, the error code of
// the vectors that have one, and esp/ss when the privilege changes) and the
// general registers and selectors of the interrupted context, then calls the
// gate's handler. The stubs below do what the assembly stubs do after that:
// complete the frame, consult the real-time hooks, dispatch and leave
// through doreti; the "iret" is the board's return from the handler.

#include "sys/param.h"
#include "sys/systm.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

#include "machine/apicvar.h"
#include "machine/cpufunc.h"
#include "machine/exception.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/cpuregs.h"
#include "machine/segments.h"
#include "machine/trap.h"
#include "machine/tss.h"

// Real-time layer hooks: an outside module fills them; the kernel never does.
int (*rtl_exception_intercept)(int vector, struct trapframe *frame);
void (*rtl_syscall_intercept)(struct trapframe *frame);
void (*rtl_intercept_callback)(int irq);
void (*rtl_update_cpl_intercept)(void);
int (*rtl_is_idle_intercept)(void);
void *rtl_request_irq_kernel, *rtl_get_soft_irq_kernel, *rtl_free_soft_irq_kernel, *rtl_free_global_irq_kernel;

const uint32_t rtl_trap_translation[RTL_NTRANSLATED] = {
    31, 6,  31, 3, 31, 31, 16, 31, 31, 13, 1,  31, 14, 31, 17,  // 0-14
    31, 31, 31, 0, 2,  4,  5,  7,  8,  9,  10, 11, 12, 18, 31,  // 15-29
};

extern "C" uint32_t rtl_vector_of(int trapno) {
  if (trapno < 0 || trapno >= RTL_NTRANSLATED) return RTL_NO_VECTOR;
  return rtl_trap_translation[trapno];
}

#if defined(HALVERN_HOSTED)
// Descriptor checks of a selector load on the way back to user mode.
namespace {
enum class seg_use { data, code, stack };

// The descriptor-table registers, read once for all the selectors of a
// restore.
struct descriptor_tables {
  uint16_t gdt_limit;
  uint32_t gdt_base;
  uint16_t ldtsel;
};

descriptor_tables current_tables() {
  descriptor_tables t;
  store_gdt(&t.gdt_limit, &t.gdt_base);
  t.ldtsel = rldt();
  return t;
}

const struct segment_descriptor *descriptor_of(const descriptor_tables &t, uint32_t sel) {
  uint16_t limit = t.gdt_limit;
  uint32_t base = t.gdt_base;
  if (ISLDT(sel)) {
    uint16_t ldtsel = t.ldtsel;
    if (IDXSEL(ldtsel) == 0) return nullptr;
    if (IDXSEL(ldtsel) * 8u + 7 > limit) return nullptr;
    const auto *ld = reinterpret_cast<const struct segment_descriptor *>(static_cast<uintptr_t>(base)) + IDXSEL(ldtsel);
    if (!ld->sd_p || ld->sd_type != SDT_SYSLDT) return nullptr;
    base = ld->sd_lobase | (static_cast<uint32_t>(ld->sd_hibase) << 24);
    uint32_t lim = ld->sd_lolimit | (static_cast<uint32_t>(ld->sd_hilimit) << 16);
    if (ld->sd_gran) lim = (lim << 12) | 0xfff;
    limit = static_cast<uint16_t>(lim > 0xffff ? 0xffff : lim);
  }
  if (IDXSEL(sel) * 8u + 7 > limit) return nullptr;
  return reinterpret_cast<const struct segment_descriptor *>(static_cast<uintptr_t>(base)) + IDXSEL(sel);
}

// Whether loading `sel` for `use` at privilege 3 would succeed.
bool user_selector_ok(const descriptor_tables &t, uint32_t sel, seg_use use) {
  sel &= 0xffff;
  if (IDXSEL(sel) == 0 && !ISLDT(sel)) return use == seg_use::data;  // a null data selector loads
  const struct segment_descriptor *sd = descriptor_of(t, sel);
  if (sd == nullptr || !sd->sd_p) return false;
  uint32_t type = sd->sd_type;
  if ((type & 0x10) == 0) return false;  // a system descriptor
  bool code = (type & 0x8) != 0;
  switch (use) {
    case seg_use::code:
      return code && ISPL(sel) == SEL_UPL && sd->sd_dpl == SEL_UPL;
    case seg_use::stack:
      return !code && (type & 0x2) && ISPL(sel) == SEL_UPL && sd->sd_dpl == SEL_UPL;
    case seg_use::data:
      if (code && (type & 0x2) == 0) return false;  // execute-only code
      if (code && (type & 0x4)) return true;        // conforming code
      return sd->sd_dpl >= SEL_UPL && ISPL(sel) <= sd->sd_dpl;
  }
  return false;
}

// The instruction of doreti's restore that would fault for this frame, or
// nullptr when the restore goes through.
const char *restore_fault_site(const struct trapframe *frame) {
  if (frame->tf_eflags & PSL_VM) return nullptr;  // virtual-8086 selectors are real-mode values
  const descriptor_tables t = current_tables();
  if (!user_selector_ok(t, static_cast<uint32_t>(frame->tf_fs), seg_use::data)) return doreti_popl_fs;
  if (!user_selector_ok(t, static_cast<uint32_t>(frame->tf_es), seg_use::data)) return doreti_popl_es;
  if (!user_selector_ok(t, static_cast<uint32_t>(frame->tf_ds), seg_use::data)) return doreti_popl_ds;
  if (!user_selector_ok(t, static_cast<uint32_t>(frame->tf_cs), seg_use::code) ||
      !user_selector_ok(t, static_cast<uint32_t>(frame->tf_ss), seg_use::stack))
    return doreti_iret;
  return nullptr;
}

uint32_t addr32(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  KASSERT(a <= 0xffffffffu, ("entry address above 4 GiB"));
  return static_cast<uint32_t>(a);
}

// The restore faulted at `site` in kernel mode: the processor enters the
// protection-fault gate with a kernel frame whose eip is the faulting
// instruction; trap moves it to the recovery entry, which rebuilds the user
// frame and raises trap 9 with error 0 against it.
bool restore_faulted(struct trapframe *frame, const char *site) {
  struct trapframe kf = {};
  kf.tf_fs = KPSEL, kf.tf_es = kf.tf_ds = KDSEL;
  kf.tf_trapno = T_PROTFLT;
  kf.tf_err = static_cast<int32_t>(site == doreti_iret ? frame->tf_cs & 0xfffc : 0);
  kf.tf_eip = static_cast<int32_t>(addr32(site));
  kf.tf_cs = KCSEL;
  kf.tf_eflags = static_cast<int32_t>(read_eflags());
  if (rtl_exception_intercept != nullptr &&
      rtl_exception_intercept(static_cast<int>(rtl_vector_of(T_PROTFLT)), &kf) != 0)
    return false;
  trap(&kf);
  uint32_t eip = static_cast<uint32_t>(kf.tf_eip);
  if (eip != addr32(doreti_iret_fault) && eip != addr32(doreti_popl_ds_fault) &&
      eip != addr32(doreti_popl_es_fault) && eip != addr32(doreti_popl_fs_fault))
    return false;  // trap took it another way; the restore is retried
  frame->tf_err = 0;
  frame->tf_trapno = T_PROTFLT;
  return true;
}
}  // namespace
#endif

// The pending work of a return: for a return to user mode, the
// asynchronous traps until none is left, with interrupts off from the last
// check through the restore. False for a return to kernel mode or into a
// BIOS call. The i386 return calls it before its restore.
extern "C" bool doreti_pending_work(struct trapframe *frame) {
  bool to_user;
  if (frame->tf_eflags & PSL_VM) {
    struct pcb *pcb = PCPU_GET(curpcb);
    to_user = !(pcb != nullptr && (pcb->pcb_flags & PCB_VM86CALL));
  } else {
    to_user = ISPL(frame->tf_cs) != SEL_KPL;
  }
  if (!to_user) return false;
  struct thread *td = curthread;
  disable_intr();
  while (td->td_flags & (TDF_ASTPENDING | TDF_NEEDRESCHED)) {
    enable_intr();
    ast(frame);
    disable_intr();
  }
  return true;
}


#if defined(HALVERN_HOSTED)
extern "C" void alltraps_with_regs_pushed(struct trapframe *frame);

// The hosted return: the selector checks of the restore, which the board's
// return from the handler does not make.
extern "C" void doreti(struct trapframe *frame) {
  for (;;) {
    if (!doreti_pending_work(frame)) return;
    const char *site = restore_fault_site(frame);
    if (site == nullptr) return;
    if (!restore_faulted(frame, site)) continue;
    alltraps_with_regs_pushed(frame);
    return;
  }
}

// The common trap path once the frame is whole.
extern "C" void alltraps_with_regs_pushed(struct trapframe *frame) {
  if (rtl_exception_intercept != nullptr &&
      rtl_exception_intercept(static_cast<int>(rtl_vector_of(frame->tf_trapno)), frame) != 0)
    return;
  trap(frame);
  doreti(frame);
}

extern "C" void alltraps(struct trapframe *frame) { alltraps_with_regs_pushed(frame); }

#define TRAP_STUB(name, trapno, hw_error)                        \
  extern "C" void IDTVEC(name)(struct trapframe * frame) {       \
    if (!(hw_error)) frame->tf_err = 0;                          \
    frame->tf_trapno = (trapno);                                 \
    alltraps(frame);                                             \
  }

TRAP_STUB(div, T_DIVIDE, false)
TRAP_STUB(dbg, T_TRCTRAP, false)
TRAP_STUB(nmi, T_NMI, false)
TRAP_STUB(bpt, T_BPTFLT, false)
TRAP_STUB(ofl, T_OFLOW, false)
TRAP_STUB(bnd, T_BOUND, false)
TRAP_STUB(ill, T_PRIVINFLT, false)
TRAP_STUB(dna, T_DNA, false)
TRAP_STUB(fpusegm, T_FPOPFLT, false)
TRAP_STUB(tss, T_TSSFLT, true)
TRAP_STUB(missing, T_SEGNPFLT, true)
TRAP_STUB(stk, T_STKFLT, true)
TRAP_STUB(prot, T_PROTFLT, true)
TRAP_STUB(page, T_PAGEFLT, true)
TRAP_STUB(fpu, T_ARITHTRAP, false)
TRAP_STUB(align, T_ALIGNFLT, true)
TRAP_STUB(mchk, T_MCHK, false)
TRAP_STUB(xmm, T_XMMFLT, false)
TRAP_STUB(rsvd, T_RESERVED, false)

extern "C" void IDTVEC(int0x80_syscall)(struct trapframe *frame) {
  frame->tf_err = 2;
  if (rtl_syscall_intercept != nullptr) rtl_syscall_intercept(frame);
  syscall(frame);
  doreti(frame);
}

// Entered through the LDT call gate, which pushes no flags: the runtime's
// call site leaves them in the eflags slot, as the stub's push and pop do.
extern "C" void IDTVEC(lcall_syscall)(struct trapframe *frame) {
  frame->tf_err = 7;
  syscall(frame);
  doreti(frame);
}

// 8259A lines.
namespace {
struct intrframe *source_word(struct trapframe *frame, int32_t source) {
  auto *iframe = reinterpret_cast<struct intrframe *>(reinterpret_cast<char *>(frame) - sizeof(int32_t));
  iframe->if_vec = source;
  return iframe;
}

void atpic_stub(struct trapframe *frame, int irq) {
  frame->tf_err = 0;
  frame->tf_trapno = 0;
  if (rtl_intercept_callback != nullptr) rtl_intercept_callback(irq);
  atpic_handle_intr(source_word(frame, irq));
  if (breakpending) handle_deferred_break();
  if (rtl_update_cpl_intercept != nullptr) rtl_update_cpl_intercept();
  if (rtl_is_idle_intercept != nullptr && rtl_is_idle_intercept() == 0) return;  // straight iret
  doreti(frame);
}
}  // namespace

#define ATPIC_STUB(n) \
  extern "C" void Xatpic_intr##n(struct trapframe *frame) { atpic_stub(frame, n); }
ATPIC_STUB(0)
ATPIC_STUB(1)
ATPIC_STUB(2)
ATPIC_STUB(3)
ATPIC_STUB(4)
ATPIC_STUB(5)
ATPIC_STUB(6)
ATPIC_STUB(7)
ATPIC_STUB(8)
ATPIC_STUB(9)
ATPIC_STUB(10)
ATPIC_STUB(11)
ATPIC_STUB(12)
ATPIC_STUB(13)
ATPIC_STUB(14)
ATPIC_STUB(15)


// Local APIC vectors: stub K serves vectors 32K .. 32K + 31 and finds the
// one being served in in-service register word K.
namespace {
constexpr uint32_t kLapicIsr = 0x100;
constexpr uint32_t kLapicEoi = 0xb0;

void apic_stub(struct trapframe *frame, int k) {
  frame->tf_err = 0;
  frame->tf_trapno = 0;
  uint32_t isr = lapic_read32(kLapicIsr + 0x10u * static_cast<u_int>(k));
  int vector = isr == 0 ? -1 : 32 * k + (31 - __builtin_clz(isr));
  lapic_handle_intr(source_word(frame, vector));
  doreti(frame);
}
}  // namespace

#define APIC_STUB(k) \
  extern "C" void Xapic_isr##k(struct trapframe *frame) { apic_stub(frame, k); }
APIC_STUB(1)
APIC_STUB(2)
APIC_STUB(3)
APIC_STUB(4)
APIC_STUB(5)
APIC_STUB(6)
APIC_STUB(7)

extern "C" void Xtimerint(struct trapframe *frame) {
  frame->tf_err = 0;
  frame->tf_trapno = 0;
  lapic_write32(kLapicEoi, 0);
  lapic_handle_timer(source_word(frame, 0));
  doreti(frame);
}

extern "C" void Xspuriousint(struct trapframe *) {}
#endif  // HALVERN_HOSTED

inthand_t *const ioint_handlers[8] = {
    nullptr, Xapic_isr1, Xapic_isr2, Xapic_isr3, Xapic_isr4, Xapic_isr5, Xapic_isr6, Xapic_isr7,
};

// The double-fault task: the state of the context that failed is in this
// CPU's common task state.
extern "C" void dblfault_handler(void) {
  struct i386tss *tss = &__pcpu.pc_common_tss;
  printf("\nFatal double fault:\n");
  printf("eip = 0x%x\n", tss->tss_eip);
  printf("esp = 0x%x\n", tss->tss_esp);
  printf("ebp = 0x%x\n", tss->tss_ebp);
  panic("double fault");
}
