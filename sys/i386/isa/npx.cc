// The floating-point unit. Only the 387 save format is used: FNSAVE into
// the first 108 bytes of a thread's save area, FRSTOR back. The unit is
// kept unusable (CR0.TS) for every thread but its owner; the first use by
// another thread traps into npxdna, which hands the unit over.

#include <array>

#include "sys/param.h"
#include "isa/isavar.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/hints.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/md_var.h"
#include "machine/npx.h"
#include "machine/pcb.h"
#include "machine/segments.h"

#if defined(HALVERN_HOSTED)
__BEGIN_DECLS
void board_fninit(void);
void board_fnsave(void *area);
void board_frstor(const void *area);
void board_fldcw(uint16_t cw);
void board_fnstcw(uint16_t *cw);
void board_fnstsw(uint16_t *sw);
void board_fnclex(void);
void board_fdiv_one_by_zero(void);
void board_fnop(void);
__END_DECLS
namespace {
void fninit() { board_fninit(); }
void fnsave(void *a) { board_fnsave(a); }
void frstor(const void *a) { board_frstor(a); }
void fldcw(u_short cw) { board_fldcw(cw); }
void fnstcw(u_short *cw) { board_fnstcw(cw); }
void fnstsw(u_short *sw) { board_fnstsw(sw); }
void fnclex() { board_fnclex(); }
void fp_divide_by_0() { board_fdiv_one_by_zero(); }
void fnop() { board_fnop(); }
}  // namespace

// The probe's exception-16 handler: it counts the trap and clears the
// unit's exceptions so that the faulting instruction can go on.
extern "C" void probetrap(struct trapframe *) {
  npx_traps_while_probing++;
  fnclex();
}
#else
namespace {
void fninit() { __asm__ __volatile__("fninit"); }
void fnsave(void *a) { __asm__ __volatile__("fnsave %0" : "=m"(*static_cast<char(*)[108]>(a))); }
void frstor(const void *a) { __asm__ __volatile__("frstor %0" ::"m"(*static_cast<const char(*)[108]>(a))); }
void fldcw(u_short cw) { __asm__ __volatile__("fldcw %0" ::"m"(cw)); }
// Without a unit the store does not happen; "+m" keeps the caller's value.
void fnstcw(u_short *cw) { __asm__ __volatile__("fnstcw %0" : "+m"(*cw)); }
void fnstsw(u_short *sw) { __asm__ __volatile__("fnstsw %0" : "+m"(*sw)); }
void fnclex() { __asm__ __volatile__("fnclex"); }
void fp_divide_by_0() { __asm__ __volatile__("fld1; fldz; fdivrp %%st, %%st(1); fstp %%st(0)" ::: "memory"); }
void fnop() { __asm__ __volatile__("fnop"); }
}  // namespace

extern "C" inthand_t probetrap;
__asm__(
    "  .text\n"
    "  .p2align 2\n"
    "  .globl probetrap\n"
    "probetrap:\n"
    "  incl %ss:npx_traps_while_probing\n"
    "  fnclex\n"
    "  iret\n");
#endif

char npx_exists;
int npx_ex16, npx_irq13;
int hw_float;
u_int npx_intrs_while_probing, npx_traps_while_probing;
union savefpu npx_cleanstate;
int npx_cleanstate_ready;

SYSCTL_INT(_hw, OID_AUTO, floatingpoint, CTLFLAG_RD, &hw_float, 0,
           "Floatingpoint instructions executed in hardware");

namespace {
constexpr uint8_t kFpeInvalid = 7, kFpeStack = 8, kFpeZeroDiv = 3, kFpeDenorm = 5, kFpeOverflow = 4,
                  kFpeUnderflow = 5, kFpePrecision = 6;
constexpr std::array<uint8_t, 128> make_fpetable() {
  std::array<uint8_t, 128> t{};
  for (int i = 0; i < 128; i++) {
    uint8_t c = 0;
    if (i & 0x01) c = (i & 0x40) ? kFpeStack : kFpeInvalid;
    else if (i & 0x04) c = kFpeZeroDiv;
    else if (i & 0x02) c = kFpeDenorm;
    else if (i & 0x08) c = kFpeOverflow;
    else if (i & 0x10) c = kFpeUnderflow;
    else if (i & 0x20) c = kFpePrecision;
    else if (i & 0x40) c = kFpeStack;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint8_t, 128> fpetable_data = make_fpetable();

void stop_emulating() { load_cr0(rcr0() & ~CR0_TS); }
void start_emulating() { load_cr0(rcr0() | CR0_TS); }

struct intr_off {
  uint32_t ef = read_eflags();
  intr_off() { disable_intr(); }
  ~intr_off() { write_eflags(ef); }
};

int dna_repeats;
}  // namespace

const uint8_t fpetable[128] = {
#define E(i) fpetable_data[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
    E8(0),  E8(8),  E8(16), E8(24), E8(32), E8(40), E8(48), E8(56),
    E8(64), E8(72), E8(80), E8(88), E8(96), E8(104), E8(112), E8(120),
#undef E8
#undef E
};

extern "C" void fpusave(union savefpu *addr) { fnsave(addr); }
extern "C" void fpurstor(union savefpu *addr) { frstor(addr); }

extern "C" void npxsave(union savefpu *addr) {
  stop_emulating();
  fpusave(addr);
  start_emulating();
  PCPU_SET(fpcurthread, nullptr);
}

extern "C" void npxdrop(void) {
  fnclex();
  struct thread *td = PCPU_GET(fpcurthread);
  PCPU_SET(fpcurthread, nullptr);
  if (td != nullptr) td->td_pcb->pcb_flags &= ~PCB_NPXINITDONE;
  start_emulating();
}

extern "C" void npxinit(u_short control) {
  if (!npx_exists) return;
  static union savefpu dummy;
  intr_off off;
  npxsave(&dummy);
  stop_emulating();
  fldcw(control);
  start_emulating();
}

extern "C" void npxexit(struct thread *td) {
  intr_off off;
  if (curthread == PCPU_GET(fpcurthread)) npxsave(&curthread->td_pcb->pcb_save);
  (void)td;
}

extern "C" int npxformat(void) { return npx_exists ? _MC_FPFMT_387 : _MC_FPFMT_NODEV; }

extern "C" int npxdna(void) {
  if (!npx_exists) return 0;
  struct thread *owner = PCPU_GET(fpcurthread);
  struct thread *td = curthread;
  if (owner == td) {
    printf("npxdna: fpcurthread == curthread %d times\n", ++dna_repeats);
    stop_emulating();
    return 1;
  }
  if (owner != nullptr) {
    printf("npxdna: fpcurthread = %p (%d), curthread = %p (%d)\n", static_cast<void *>(owner),
           owner->td_proc != nullptr ? owner->td_proc->p_pid : -1, static_cast<void *>(td),
           td->td_proc != nullptr ? td->td_proc->p_pid : -1);
    panic("npxdna");
  }
  intr_off off;
  stop_emulating();
  PCPU_SET(fpcurthread, td);
  struct pcb *pcb = td->td_pcb;
  if ((pcb->pcb_flags & PCB_NPXINITDONE) == 0) {
    fninit();
    fldcw(__INITIAL_NPXCW__);
    pcb->pcb_flags |= PCB_NPXINITDONE;
  } else {
    fpurstor(&pcb->pcb_save);
  }
  return 1;
}

extern "C" int npxtrap(void) {
  if (!npx_exists) {
    printf("npxtrap: fpcurthread = %p, curthread = %p, npx_exists = %d\n",
           static_cast<void *>(PCPU_GET(fpcurthread)), static_cast<void *>(curthread), npx_exists);
    panic("npxtrap from nowhere");
  }
  intr_off off;
  u_short control, status;
  if (PCPU_GET(fpcurthread) != curthread) {
    control = static_cast<u_short>(curthread->td_pcb->pcb_save.sv_87.en_cw);
    status = static_cast<u_short>(curthread->td_pcb->pcb_save.sv_87.en_sw);
  } else {
    fnstcw(&control);
    fnstsw(&status);
    fnclex();
  }
  return fpetable[status & ((~control & 0x3f) | 0x40)];
}

extern "C" int npxgetregs(struct thread *td, union savefpu *addr) {
  if (!npx_exists) return _MC_FPOWNED_NONE;
  if ((td->td_pcb->pcb_flags & PCB_NPXINITDONE) == 0) {
    if (npx_cleanstate_ready)
      bcopy(&npx_cleanstate, addr, sizeof npx_cleanstate);
    else
      bzero(addr, sizeof *addr);
    return _MC_FPOWNED_NONE;
  }
  intr_off off;
  if (td == PCPU_GET(fpcurthread)) {
    stop_emulating();
    fpusave(addr);
    // The save emptied the unit; drop it so the owner reloads it.
    npxdrop();
    return _MC_FPOWNED_FPU;
  }
  bcopy(&td->td_pcb->pcb_save, addr, sizeof *addr);
  return _MC_FPOWNED_PCB;
}

extern "C" void npxsetregs(struct thread *td, union savefpu *addr) {
  if (!npx_exists) return;
  {
    intr_off off;
    if (td == PCPU_GET(fpcurthread)) {
      stop_emulating();
      fnclex();
      fpurstor(addr);
    } else {
      bcopy(addr, &td->td_pcb->pcb_save, sizeof *addr);
    }
  }
  curthread->td_pcb->pcb_flags |= PCB_NPXINITDONE;
}

// The error interrupt of coprocessors that report through IRQ 13.
extern "C" void npx_intr(void *) {
  npx_intrs_while_probing++;
  outb(0xf0, 0);  // clear the busy latch
  struct thread *td = PCPU_GET(fpcurthread);
  if (td != nullptr) {
    td->td_pcb->pcb_flags |= PCB_NPXTRAP;
    mtx_lock_spin(&sched_lock);
    td->td_flags |= TDF_ASTPENDING;
    mtx_unlock_spin(&sched_lock);
  }
}

namespace {
constexpr uint16_t kNpxPorts = 0xf0, kNpxNPorts = 16;
constexpr int kNpxIrq = 13;
constexpr u_short kProbePattern = 0x5a5a;
constexpr u_int kCpuidOnChipFpu = 0x1;  // CPUID 1 EDX

// What the probe of an external unit holds while it runs; released unless
// the unit reports through IRQ 13.
struct npx_probe_state {
  device_t dev;
  struct gate_descriptor saved_gate;
  struct rman_resource *ports = nullptr, *irq = nullptr;
  int ports_rid = 0, irq_rid = 0;
  void *cookie = nullptr;

  void restore_gate() { idt[16] = saved_gate; }
  void release() {
    restore_gate();
    if (cookie != nullptr) (void)bus_teardown_intr(dev, irq, cookie);
    if (irq != nullptr) (void)bus_release_resource(dev, SYS_RES_IRQ, irq_rid, irq);
    (void)bus_release_resource(dev, SYS_RES_IOPORT, ports_rid, ports);
  }
};

// Whether the status and control words read back as an initialised unit's.
bool npx_responds() {
  u_short status = kProbePattern;
  fnstsw(&status);
  if ((status & 0xb8ff) != 0) return false;
  u_short control = kProbePattern;
  fnstcw(&control);
  return (control & 0x1f3f) == 0x33f;
}
}  // namespace

extern "C" int npx_probe(device_t dev) {
  device_set_desc(dev, "math processor");
  // An on-chip unit reports its errors as exception 16 and needs no probing.
  if (cpu_feature & kCpuidOnChipFpu) {
    npx_exists = 1;
    hw_float = 1;
    npx_ex16 = 1;
    device_quiet(dev);
    return 0;
  }

  npx_probe_state st;
  st.dev = dev;
  st.saved_gate = idt[16];
  setidt(16, probetrap, SDT_SYS386TGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
  st.ports = bus_alloc_resource(dev, SYS_RES_IOPORT, &st.ports_rid, kNpxPorts, kNpxPorts + kNpxNPorts - 1,
                                kNpxNPorts, RF_ACTIVE);
  if (st.ports == nullptr) panic("npx: can't get ports");
  int irq_num = kNpxIrq;
  if (resource_int_value("npx", 0, "irq", &irq_num) != 0) irq_num = kNpxIrq;
  st.irq = bus_alloc_resource(dev, SYS_RES_IRQ, &st.irq_rid, static_cast<uint32_t>(irq_num),
                              static_cast<uint32_t>(irq_num), 1, RF_ACTIVE);
  if (st.irq != nullptr &&
      bus_setup_intr(dev, st.irq, INTR_TYPE_MISC | INTR_FAST, npx_intr, nullptr, &st.cookie) != 0)
    panic("npx: can't create intr");

  outb(kNpxPorts + 1, 0);  // reset the coprocessor
  outb(kNpxPorts, 0);      // clear the busy latch
  stop_emulating();
  fninit();
  DELAY(1000);
  if (!npx_responds()) {
    st.release();
    return 0;
  }

  npx_exists = 1;
  hw_float = 1;
  u_short control = kProbePattern;
  fnstcw(&control);
  fldcw(static_cast<u_short>(control & ~0x4));  // zero-divide unmasked
  npx_traps_while_probing = npx_intrs_while_probing = 0;
  fp_divide_by_0();
  fnop();
  {
    // The error arrives either at once as the trap or, through the
    // coprocessor's latch, as IRQ 13 once interrupts are taken.
    uint32_t ef = read_eflags();
    enable_intr();
    DELAY(1000);
    write_eflags(ef);
  }
  if (npx_traps_while_probing != 0) {
    npx_ex16 = 1;
    st.release();
  } else if (npx_intrs_while_probing != 0) {
    npx_irq13 = 1;
    st.restore_gate();
  } else {
    st.release();
  }
  return 0;
}

extern "C" int npx_attach(device_t dev) {
  if (npx_irq13)
    device_printf(dev, "IRQ 13 interface\n");
  else if (!npx_ex16)
    device_printf(dev, "WARNING: no FPU!\n");
  else if (!device_is_quiet(dev) || bootverbose)
    device_printf(dev, "INT 16 interface\n");
  npxinit(__INITIAL_NPXCW__);
  if (npx_cleanstate_ready == 0) {
    intr_off off;
    stop_emulating();
    fpusave(&npx_cleanstate);
    start_emulating();
    npx_cleanstate_ready = 1;
  }
  return 0;
}

namespace {
void npx_identify(driver_t *driver, device_t parent) {
  if (BUS_ADD_CHILD(parent, 0, "npx", 0) == nullptr) panic("npx_identify");
}

const struct kobj_method_entry npx_methods[] = {
    KOBJMETHOD(device_identify, npx_identify),
    KOBJMETHOD(device_probe, npx_probe),
    KOBJMETHOD(device_attach, npx_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD_END,
};

}  // namespace

extern "C" {
DEFINE_CLASS_0(npx, npx_driver, npx_methods, 0);
}
#if !defined(HALVERN_HOSTED)
namespace {
devclass_t npx_devclass;
}
// The unit is a device of the root bus. On the hosted board the machine
// context and signal code run against a kernel without one, and its tests
// drive the board's coprocessor model directly or add the driver
// themselves, so only the real machine registers it.
DRIVER_MODULE(npx, nexus, npx_driver, npx_devclass, nullptr, nullptr);
#endif

// The PnP node of the numeric coprocessor: claimed quietly, so that nothing else
// takes it.
namespace {
struct isa_pnp_id npxisa_ids[] = {
    {0x040cd041, "Legacy ISA coprocessor support"},
    {0, nullptr},
};

int npxisa_probe(device_t dev) { return isa_pnp_probe_quiet(dev, npxisa_ids); }

int npxisa_attach(device_t dev) {
  return 0;
}

const struct kobj_method_entry npxisa_methods[] = {
    KOBJMETHOD(device_probe, npxisa_probe),
    KOBJMETHOD(device_attach, npxisa_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD_END,
};

devclass_t npxisa_devclass;
}  // namespace

extern "C" {
DEFINE_CLASS_0(npxisa, npxisa_driver, npxisa_methods, 1);
}
DRIVER_MODULE(npxisa, isa, npxisa_driver, npxisa_devclass, nullptr, nullptr);
