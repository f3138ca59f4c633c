// The local APIC: a software model of every local APIC's local vector
// table, programming it on the CPU, IDT vectors for the I/O APICs' lines,
// dispatch of APIC interrupts and the clock driven by the APIC timer.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/interrupt.h"
#include "sys/kclock.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "platform/qrv_re.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include "ddb/db_variables.h"
#include "ddb/ddb.h"
#include "machine/apicreg.h"
#include "machine/apicvar.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/mmio.h"
#include "machine/cputypes.h"
#include "machine/frame.h"
#include "machine/icu.h"
#include "machine/intr_machdep.h"
#include "machine/md_var.h"
#include "machine/segments.h"

// Keeps a software model of the local vector tables, programs it into the APIC of the running CPU,
// and maps interrupt vectors to IRQs. Start-up picks an enumerator, which reports the processors
// and sets up the local APIC; a later stage sets up the I/O APICs and then writes the model to the
// boot CPU. The LVT setters change only the model, so their effect reaches hardware at the next
// lapic_setup on that CPU. Once the clock is calibrated, each timer interrupt feeds three
// accumulators that derive the hard, statistics and profiling clocks. The vector map is shared by
// all CPUs, and vectors are allocated and freed under icu_lock.
typedef void inthand_t(struct trapframe *frame);
extern "C" {
// Weak symbols resolve to null when nothing defines them, so install_gate tests both the setter
// and the handler before use.
__weak void setidt(int idx, inthand_t *func, int typ, int dpl, int selec);
__weak inthand_t Xspuriousint, Xtimerint, Xapic_isr1, Xapic_isr2, Xapic_isr3, Xapic_isr4, Xapic_isr5,
    Xapic_isr6, Xapic_isr7;
}

// Zero until lapic_init has run; lapic_setup_clock takes zero to mean that there is no local APIC
// to use as a clock.
uintptr_t lapic;
// lapic_setup_clock computes these once, and lapic_setup reuses them to start the timer on other
// CPUs and after a resume. A zero period means that calibration has not been done.
u_int lapic_timer_divisor, lapic_timer_period, lapic_timer_hz;

// Register offsets are relative to the mapped window. Hosted builds go through the board's
// accessors; otherwise the volatile access keeps the compiler from caching or dropping device
// reads.
extern "C" uint32_t lapic_read32(u_int off) {
#if defined(HALVERN_HOSTED)
  return board_mmio_read32(lapic + off);
#else
  return *reinterpret_cast<volatile uint32_t *>(lapic + off);
#endif
}

extern "C" void lapic_write32(u_int off, uint32_t v) {
#if defined(HALVERN_HOSTED)
  board_mmio_write32(lapic + off, v);
#else
  *reinterpret_cast<volatile uint32_t *>(lapic + off) = v;
#endif
}

namespace {
// The two special values lie outside the I/O IRQ numbers, so the debugger can tell the timer and
// syscall vectors from device lines.
constexpr u_int kIrqTimer = 0x100, kIrqSyscall = 0x101, kIrqFree = 0;

struct lvt {
  u_int lvt_edgetrigger : 1;
  u_int lvt_activehi : 1;
  u_int lvt_masked : 1;
  // In a per-APIC entry, set means that the entry overrides the shared default for that pin; clear
  // means that the default in lvts is used.
  u_int lvt_active : 1;
  u_int lvt_mode : 16;
  u_int lvt_vector : 8;
};

struct lapic_rec {
  struct lvt la_lvts[LVT_MAX + 1];
  u_int la_id : 8;
  u_int la_cluster : 4;
  u_int la_cluster_id : 2;
  u_int la_present : 1;
  // Null until lapic_setup(1) registers the counter, so the timer handler checks it before
  // incrementing.
  uint32_t *la_timer_count;
  // Fractional clock accumulators, each kept below lapic_timer_hz between interrupts.
  u_int la_hard_ticks, la_stat_ticks, la_prof_ticks;
};

constexpr struct lvt lvts_default[LVT_MAX + 1] = {
    {1, 1, 1, 1, APIC_LVT_DM_EXTINT, 0},          // LINT0
    {1, 1, 0, 1, APIC_LVT_DM_NMI, 0},             // LINT1
    {1, 1, 1, 1, APIC_LVT_DM_FIXED, APIC_TIMER_INT},  // timer
    {1, 1, 1, 1, APIC_LVT_DM_FIXED, 0xf0},        // error
    {1, 1, 0, 1, APIC_LVT_DM_NMI, 0},             // performance counters
    {1, 1, 1, 1, APIC_LVT_DM_FIXED, 0xf1},        // thermal
};
// The working defaults, which setters may change for all APICs at once; lvts_default stays
// pristine so that lapic_model_reset can restore them.
struct lvt lvts[LVT_MAX + 1] = {lvts_default[0], lvts_default[1], lvts_default[2],
                                lvts_default[3], lvts_default[4], lvts_default[5]};
struct lapic_rec lapics[MAX_APICID];
// Indexed by vector minus APIC_IO_INTS.
u_int ioint_irqs[APIC_NUM_IOINTS];
// IRQ 0 is a valid line but also the "free" value of the map, so which
// vectors are taken is kept beside it.
bool ioint_used[APIC_NUM_IOINTS];
// One handler serves a block of 32 vectors, indexed by vector / 32. Block 0 holds the processor's
// exception vectors and has none.
inthand_t *const ioint_handlers[8] = {nullptr, Xapic_isr1, Xapic_isr2, Xapic_isr3,
                                      Xapic_isr4, Xapic_isr5, Xapic_isr6, Xapic_isr7};
// Register encodings indexed by the base-two logarithm of the divisor; the entry for 1 comes first
// although its code is the largest.
constexpr uint32_t lapic_timer_divisors[8] = {0x0b, 0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0a};

struct apic_enumerator *enumerators;
struct apic_enumerator *best_enum;

void lapic_resume(struct pic *) { lapic_setup(0); }
// Only the resume hook is filled in: this entry exists so that the local APIC is reprogrammed when
// the system wakes.
struct pic lapic_pic = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, lapic_resume, nullptr,
                        nullptr, nullptr};

void install_gate(int vec, inthand_t *h) {
  if (setidt != nullptr && h != nullptr) setidt(vec, h, SDT_SYS386IGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
}

uint32_t lvt_mode(struct lapic_rec *la, u_int pin, uint32_t value) {
  const struct lvt *l = la->la_lvts[pin].lvt_active ? &la->la_lvts[pin] : &lvts[pin];
  // Only the fields the model owns are cleared, so other register bits, such as the timer's
  // periodic mode, survive from the value read.
  value &= ~(APIC_LVT_M | APIC_LVT_TM | APIC_LVT_IIPP | APIC_LVT_DM | APIC_VECTOR_MASK);
  if (!l->lvt_edgetrigger) value |= APIC_LVT_TM;
  if (!l->lvt_activehi) value |= APIC_LVT_IIPP;
  if (l->lvt_masked) value |= APIC_LVT_M;
  value |= l->lvt_mode;
  switch (l->lvt_mode) {
    case APIC_LVT_DM_NMI:
    case APIC_LVT_DM_SMI:
    case APIC_LVT_DM_INIT:
    case APIC_LVT_DM_EXTINT:
      // These delivery modes are forced to edge trigger, whatever the model says, and carry no
      // vector; only fixed mode adds one.
      if (!l->lvt_edgetrigger) {
        printf("lapic%u: Forcing LINT%u to edge trigger\n", la->la_id, pin);
        value &= ~APIC_LVT_TM;
      }
      break;
    case APIC_LVT_DM_FIXED:
      value |= l->lvt_vector;
      break;
    default:
      panic("bad APIC LVT delivery mode: %#x\n", l->lvt_mode);
  }
  return value;
}

// The mask keeps the index inside the table and works only if MAX_APICID is a power of two.
struct lapic_rec *this_lapic() { return &lapics[lapic_id() & (MAX_APICID - 1)]; }

// The LVT entry a setter changes: the default for all, or one APIC's.
struct lvt *lvt_entry(u_int apic_id, u_int pin) {
  // ID 0xff selects the shared default. Any other ID must already have been passed to
  // lapic_create, and touching its entry turns that entry into an override.
  if (apic_id == 0xff) return &lvts[pin];
  KASSERT(apic_id < MAX_APICID && lapics[apic_id].la_present, ("%s: missing APIC %u", __func__, apic_id));
  struct lvt *l = &lapics[apic_id].la_lvts[pin];
  l->lvt_active = 1;
  return l;
}

void print_who(u_int apic_id) {
  if (apic_id == 0xff)
    printf("lapic:");
  else
    printf("lapic%u:", apic_id);
}
}  // namespace

// Returns the model to its initial state, including the enumerator list, so enumerators have to be
// registered again afterwards. No APIC register is written.
extern "C" void lapic_model_reset(void) {
  for (int i = 0; i <= LVT_MAX; i++) lvts[i] = lvts_default[i];
  for (auto &la : lapics) la = lapic_rec{};
  for (auto &v : ioint_irqs) v = kIrqFree;
  for (auto &u : ioint_used) u = false;
  enumerators = best_enum = nullptr;
  lapic = 0;
  lapic_timer_divisor = lapic_timer_period = lapic_timer_hz = 0;
}

extern "C" void lapic_init(uintptr_t addr) {
#if defined(HALVERN_HOSTED)
  lapic = addr;  // the board routes register accesses by physical address
#else
  extern void *pmap_mapdev(vm_paddr_t pa, vm_size_t size);
  lapic = reinterpret_cast<uintptr_t>(pmap_mapdev(addr, LAPIC_WINDOW_SIZE));
#endif
  // The spurious gate goes in before the APIC is enabled, since a spurious interrupt may arrive as
  // soon as it is on.
  install_gate(APIC_SPURIOUS_INT, Xspuriousint);
  lapic_enable();
  // Reserving the syscall vector keeps apic_alloc_vector from handing it to a device; marking the
  // timer vector below lets lookups and the debugger recognise it.
  ioint_irqs[IDT_SYSCALL - APIC_IO_INTS] = kIrqSyscall;
  ioint_used[IDT_SYSCALL - APIC_IO_INTS] = true;
  PCPU_SET(apic_id, static_cast<uint32_t>(lapic_id()));
  install_gate(APIC_TIMER_INT, Xtimerint);
  ioint_irqs[APIC_TIMER_INT - APIC_IO_INTS] = kIrqTimer;
  ioint_used[APIC_TIMER_INT - APIC_IO_INTS] = true;
}

extern "C" void lapic_create(u_int apic_id, int boot_cpu) {
  if (apic_id >= MAX_APICID) {
    printf("APIC: Ignoring local APIC with ID %d\n", apic_id);
    // An ignored application processor is merely left unused, but the system cannot run without
    // the boot CPU's APIC.
    if (boot_cpu) panic("Can't ignore BSP");
    return;
  }
  struct lapic_rec *la = &lapics[apic_id];
  la->la_present = 1;
  la->la_id = apic_id;
  for (int i = 0; i <= LVT_MAX; i++) {
    la->la_lvts[i] = i < LVT_PMC + 1 ? lvts[i] : lvt{};
    // The copied values are only a starting point: until a setter marks the entry active, lvt_mode
    // reads the shared default instead.
    la->la_lvts[i].lvt_active = 0;
  }
}

// Writes the model to the current CPU's APIC with interrupts disabled, so that none is taken
// halfway through, and then restores the caller's interrupt flag. A nonzero boot also registers
// the timer counter, which must happen once per CPU; resume therefore passes 0.
extern "C" void lapic_setup(int boot) {
  uint32_t ef = read_eflags();
  disable_intr();
  struct lapic_rec *la = this_lapic();
  lapic_set_tpr(0);
  lapic_enable();
  lapic_write32(LAPIC_LVT_LINT0, lvt_mode(la, LVT_LINT0, lapic_read32(LAPIC_LVT_LINT0)));
  lapic_write32(LAPIC_LVT_LINT1, lvt_mode(la, LVT_LINT1, lapic_read32(LAPIC_LVT_LINT1)));
  lapic_write32(LAPIC_LVT_TIMER, lvt_mode(la, LVT_TIMER, lapic_read32(LAPIC_LVT_TIMER)));
  if (boot) {
    char buf[MAXCOMLEN + 1];
    snprintf(buf, sizeof buf, "cpu%d: timer", PCPU_GET(cpuid));
    intrcnt_add(buf, &la->la_timer_count);
  }
  // The boot CPU is skipped at boot because lapic_setup_clock starts its timer. Other CPUs, and
  // any CPU on resume, start theirs here from the calibrated divisor and period.
  if (PCPU_GET(cpuid) != 0 || !boot) {
    if (lapic_timer_period != 0) {
      lapic_timer_set_divisor(lapic_timer_divisor);
      lapic_timer_periodic(lapic_timer_period);
      lapic_timer_enable_intr();
    }
  }
  write_eflags(ef);
}

extern "C" void lapic_enable(void) {
  uint32_t v = lapic_read32(LAPIC_SVR);
  v &= ~(APIC_SVR_FOCUS_OFF | APIC_SVR_SWEN | APIC_VECTOR_MASK);
  // The enable bit and the spurious vector share this register, so both are set in a single write.
  v |= APIC_SVR_SWEN | APIC_SPURIOUS_INT;
  lapic_write32(LAPIC_SVR, v);
}

extern "C" void lapic_disable(void) { lapic_write32(LAPIC_SVR, lapic_read32(LAPIC_SVR) & ~APIC_SVR_SWEN); }

extern "C" int lapic_id(void) { return static_cast<int>(lapic_read32(LAPIC_ID) >> 24); }

extern "C" void lapic_set_tpr(u_int vector) {
  // Only the priority bits change. Priority 0, as lapic_setup uses, blocks no interrupt vector.
  lapic_write32(LAPIC_TPR, (lapic_read32(LAPIC_TPR) & ~APIC_TPR_PRIO) | (vector & APIC_TPR_PRIO));
}

extern "C" void lapic_eoi(void) { lapic_write32(LAPIC_EOI, 0); }

extern "C" int lapic_intr_pending(u_int vector) {
  // The request bits are spread over 32-bit registers spaced 0x10 apart: vector 81 is bit 17 of
  // the third register, at offset 0x20.
  return (lapic_read32(LAPIC_IRR0 + 0x10 * (vector / 32)) >> (vector % 32)) & 1;
}

extern "C" void lapic_set_logical_id(u_int apic_id, u_int cluster, u_int cluster_id) {
  KASSERT(apic_id < MAX_APICID && lapics[apic_id].la_present, ("%s: APIC %u doesn't exist", __func__, apic_id));
  lapics[apic_id].la_cluster = cluster & 0xf;
  lapics[apic_id].la_cluster_id = cluster_id & 0x3;
}

extern "C" int lapic_set_lvt_mask(u_int apic_id, u_int pin, u_char masked) {
  if (pin > LVT_MAX) return EINVAL;
  lvt_entry(apic_id, pin)->lvt_masked = masked != 0;
  if (bootverbose) {
    print_who(apic_id);
    printf(" LINT%u %s\n", pin, masked ? "masked" : "unmasked");
  }
  return 0;
}

// Accepts the four vectorless modes and panics on others, including fixed. It also resets trigger,
// polarity and mask, so the setters for those must be called after this one to have effect.
extern "C" int lapic_set_lvt_mode(u_int apic_id, u_int pin, uint32_t mode) {
  if (pin > LVT_MAX) return EINVAL;
  struct lvt *l = lvt_entry(apic_id, pin);
  l->lvt_mode = mode;
  const char *name;
  switch (mode) {
    case APIC_LVT_DM_NMI: name = "NMI"; break;
    case APIC_LVT_DM_SMI: name = "SMI"; break;
    case APIC_LVT_DM_INIT: name = "INIT"; break;
    case APIC_LVT_DM_EXTINT: name = "ExtINT"; break;
    default: panic("Unsupported delivery mode: 0x%x\n", mode);
  }
  l->lvt_edgetrigger = 1;
  l->lvt_activehi = 1;
  // ExtINT pins start masked, while the other modes start enabled.
  l->lvt_masked = mode == APIC_LVT_DM_EXTINT;
  if (bootverbose) {
    print_who(apic_id);
    printf(" Routing %s -> LINT%u\n", name, pin);
  }
  return 0;
}

// "Conform" is refused because it names the bus default rather than a level that the model could
// store.
extern "C" int lapic_set_lvt_polarity(u_int apic_id, u_int pin, int pol) {
  if (pin > LVT_MAX || pol == INTR_POLARITY_CONFORM) return EINVAL;
  lvt_entry(apic_id, pin)->lvt_activehi = pol == INTR_POLARITY_HIGH;
  if (bootverbose) {
    print_who(apic_id);
    printf(" LINT%u polarity: %s\n", pin, pol == INTR_POLARITY_HIGH ? "high" : "low");
  }
  return 0;
}

extern "C" int lapic_set_lvt_triggermode(u_int apic_id, u_int pin, int trigger) {
  if (pin > LVT_MAX || trigger == INTR_TRIGGER_CONFORM) return EINVAL;
  lvt_entry(apic_id, pin)->lvt_edgetrigger = trigger == INTR_TRIGGER_EDGE;
  if (bootverbose) {
    print_who(apic_id);
    printf(" LINT%u trigger: %s\n", pin, trigger == INTR_TRIGGER_EDGE ? "edge" : "level");
  }
  return 0;
}

// The timer.
extern "C" void lapic_timer_set_divisor(u_int divisor) {
  KASSERT(divisor >= 1 && divisor <= 128 && (divisor & (divisor - 1)) == 0, ("lapic: invalid divisor %u", divisor));
  // Divisor 16 has four trailing zeros and so selects entry 4, code 0x03. Anything but a power of
  // two from 1 to 128 would pick a wrong entry or run off the table.
  lapic_write32(LAPIC_DCR_TIMER, lapic_timer_divisors[__builtin_ctz(divisor)]);
}

extern "C" void lapic_timer_oneshot(u_int count) {
  lapic_write32(LAPIC_LVT_TIMER, lapic_read32(LAPIC_LVT_TIMER) & ~APIC_LVTT_TM);
  // Writing the initial count starts the countdown, so the mode has to be selected first.
  lapic_write32(LAPIC_ICR_TIMER, count);
}

extern "C" void lapic_timer_periodic(u_int count) {
  lapic_write32(LAPIC_LVT_TIMER, lapic_read32(LAPIC_LVT_TIMER) | APIC_LVTT_TM);
  lapic_write32(LAPIC_ICR_TIMER, count);
}

extern "C" void lapic_timer_enable_intr(void) {
  lapic_write32(LAPIC_LVT_TIMER, lapic_read32(LAPIC_LVT_TIMER) & ~APIC_LVT_M);
}

// Calibrates the timer against DELAY, then derives the clock rates from it and starts periodic
// interrupts. It returns 0 if there is no local APIC, so the caller can use another clock, and 1
// otherwise.
extern "C" int lapic_setup_clock(void) {
  if (lapic == 0) return 0;
  u_long value = 0;
  for (lapic_timer_divisor = 2; lapic_timer_divisor <= 128; lapic_timer_divisor *= 2) {
    lapic_timer_set_divisor(lapic_timer_divisor);
    lapic_timer_oneshot(0xffffffffu);
    DELAY(2000000);
    value = 0xffffffffu - lapic_read32(LAPIC_CCR_TIMER);
    // A one-shot count stops at zero, so an elapsed value of 0xffffffff means that the timer ran
    // out within the two seconds and the rate is unknown; the next larger divisor slows it down.
    // Leaving the loop with 256 means that none was large enough.
    if (value != 0xffffffffu) break;
  }
  if (lapic_timer_divisor > 128) panic("lapic: Divisor too big");
  // The measurement took two seconds, so half of it is the rate per second. At 100,000,000 ticks
  // per second and hz 1000, the timer runs at 2000 Hz with a period of 50,000, stathz is 133 and
  // profhz is 666.
  value /= 2;
  if (bootverbose) printf("lapic: Divisor %lu, Frequency %lu hz\n", static_cast<u_long>(lapic_timer_divisor), value);
  lapic_timer_hz = 2 * static_cast<u_int>(hz);
  stathz = static_cast<int>(lapic_timer_hz / 15);
  profhz = static_cast<int>(lapic_timer_hz / 3);
  lapic_timer_period = static_cast<u_int>(value / lapic_timer_hz);
  lapic_timer_periodic(lapic_timer_period);
  lapic_timer_enable_intr();
  return 1;
}

namespace {
// An interrupt frame starts with a 32-bit vector number, and the trap frame follows it. A null
// frame yields an all-zero clock frame.
struct clockframe clockframe_of(struct intrframe *frame) {
  struct clockframe cf = {};
  if (frame != nullptr) {
    auto *tf = reinterpret_cast<struct trapframe *>(reinterpret_cast<char *>(frame) + sizeof(int32_t));
    cf = {static_cast<uint32_t>(tf->tf_eip), static_cast<uint32_t>(tf->tf_cs), static_cast<uint32_t>(tf->tf_eflags)};
  }
  return cf;
}
}  // namespace

extern "C" void lapic_handle_timer(struct intrframe *frame) {
  struct lapic_rec *la = this_lapic();
  if (la->la_timer_count != nullptr) (*la->la_timer_count)++;
  struct clockframe cf = clockframe_of(frame);
  // The critical section keeps the thread from being switched away until all the clocks due on
  // this interrupt have run.
  critical_enter();
  // Each accumulator gains its clock's rate per interrupt and fires on reaching lapic_timer_hz,
  // keeping the remainder so that no time is lost. With hz 1000 and a timer at 2000, hardclock
  // runs on every second interrupt; with stathz 133, statclock first runs on the 16th, at 2128,
  // and 128 is carried over.
  la->la_hard_ticks += static_cast<u_int>(hz);
  if (la->la_hard_ticks >= lapic_timer_hz) {
    la->la_hard_ticks -= lapic_timer_hz;
    // Only CPU 0 runs the full hardclock, so global time advances once per tick; the others do
    // just the per-process part.
    if (PCPU_GET(cpuid) == 0)
      hardclock(&cf);
    else
      hardclock_process(&cf);
  }
  la->la_stat_ticks += static_cast<u_int>(stathz);
  if (la->la_stat_ticks >= lapic_timer_hz) {
    la->la_stat_ticks -= lapic_timer_hz;
    statclock(&cf);
  }
  la->la_prof_ticks += static_cast<u_int>(profhz);
  if (la->la_prof_ticks >= lapic_timer_hz) {
    la->la_prof_ticks -= lapic_timer_hz;
    // The accumulator advances even when nothing is being profiled; only the call is skipped.
    if (profprocs != 0) profclock(&cf);
  }
  critical_exit();
}

// Vectors.
extern "C" u_int apic_alloc_vector(u_int irq) {
  KASSERT(irq < NUM_IO_INTS, ("Invalid IRQ %u", irq));
  mtx_lock_spin(&icu_lock);
  // The search stops below the timer vector, so that one can never be handed out, and the syscall
  // vector inside the range is skipped because lapic_init marked it used.
  for (u_int i = 0; i < APIC_TIMER_INT - APIC_IO_INTS; i++) {
    if (ioint_used[i] || ioint_irqs[i] != kIrqFree) continue;
    ioint_irqs[i] = irq;
    ioint_used[i] = true;
    mtx_unlock_spin(&icu_lock);
    return i + APIC_IO_INTS;
  }
  // The spin lock is dropped before panicking, so the panic path does not run with it held.
  mtx_unlock_spin(&icu_lock);
  panic("Couldn't find an APIC vector for IRQ %u", irq);
}

extern "C" void apic_enable_vector(u_int vector) {
  KASSERT(vector != IDT_SYSCALL, ("Attempt to overwrite syscall entry"));
  KASSERT(ioint_handlers[vector / 32] != nullptr || setidt == nullptr, ("No ISR handler for vector %u", vector));
  // Vector 49 falls in block 1 and gets Xapic_isr1; the shared handler learns the exact vector at
  // interrupt time.
  install_gate(static_cast<int>(vector), ioint_handlers[vector / 32]);
}

// Only the map entry is released; the IDT gate stays as it is. The timer and syscall vectors are
// refused because they are permanently reserved.
extern "C" void apic_free_vector(u_int vector) {
  KASSERT(vector >= APIC_IO_INTS && vector < APIC_TIMER_INT && vector != IDT_SYSCALL, ("Invalid vector %u", vector));
  mtx_lock_spin(&icu_lock);
  ioint_irqs[vector - APIC_IO_INTS] = kIrqFree;
  ioint_used[vector - APIC_IO_INTS] = false;
  mtx_unlock_spin(&icu_lock);
}

// An unallocated vector also yields 0, which is indistinguishable from IRQ 0, so callers should
// pass only vectors that are in use.
extern "C" u_int apic_idt_to_irq(u_int vector) {
  KASSERT(vector >= APIC_IO_INTS && vector < APIC_IO_INTS + APIC_NUM_IOINTS, ("Vector %u does not map", vector));
  return ioint_irqs[vector - APIC_IO_INTS];
}

extern "C" void lapic_handle_intr(struct intrframe *frame) {
  int32_t vec = *reinterpret_cast<int32_t *>(frame);
  // The low-level handler stores -1 when it finds no vector in service, and then there is no
  // source to dispatch to.
  if (vec == -1) panic("Couldn't get vector from ISR!");
  struct intsrc *isrc = intr_lookup_source(static_cast<int>(apic_idt_to_irq(static_cast<u_int>(vec))));
  intr_execute_handlers(isrc, reinterpret_cast<struct trapframe *>(reinterpret_cast<char *>(frame) + sizeof(int32_t)));
}

extern "C" void lapic_dump(const char *str) {
  printf("cpu%d %s:\n", PCPU_GET(cpuid), str);
  printf("     ID: 0x%08x   VER: 0x%08x LDR: 0x%08x DFR: 0x%08x\n", lapic_read32(LAPIC_ID),
         lapic_read32(LAPIC_VERSION), lapic_read32(LAPIC_LDR), lapic_read32(LAPIC_DFR));
  printf("  lint0: 0x%08x lint1: 0x%08x TPR: 0x%08x SVR: 0x%08x\n", lapic_read32(LAPIC_LVT_LINT0),
         lapic_read32(LAPIC_LVT_LINT1), lapic_read32(LAPIC_TPR), lapic_read32(LAPIC_SVR));
  printf("  timer: 0x%08x therm: 0x%08x err: 0x%08x pcm: 0x%08x\n", lapic_read32(LAPIC_LVT_TIMER),
         lapic_read32(LAPIC_LVT_THERMAL), lapic_read32(LAPIC_LVT_ERROR), lapic_read32(LAPIC_LVT_PCINT));
}

// APIC start-up: the best enumerator finds the APICs.
extern "C" void apic_register_enumerator(struct apic_enumerator *e) {
  // Registration pushes onto the front, so the most recently registered enumerator is probed
  // first.
  e->apic_next = enumerators;
  enumerators = e;
}

extern "C" void apic_init(void *) {
  if ((cpu_feature & 0x200) == 0) return;
  int disabled;
  // A hint, when present, decides alone: 0 enables the APIC whatever the board descriptor says.
  // Every early return leaves best_enum null, which turns apic_setup_io into a no-op.
  if (resource_int_value("apic", 0, "disabled", &disabled) == 0) {
    if (disabled != 0) return;
  } else if (this_re == nullptr || this_re->apic_opt == 0) {
    // Without a hint, only boards whose descriptor asks for it use the
    // local APIC.
    return;
  }
  best_enum = nullptr;
  int best = 0;
  for (struct apic_enumerator *e = enumerators; e != nullptr; e = e->apic_next) {
    int r = e->apic_probe();
    // Positive probe results are errors. Among the rest the one nearest zero wins, so -10 beats
    // -100; on a tie the first one probed is kept, which is the latest registered.
    if (r > 0) continue;
    if (best_enum == nullptr || r > best) {
      best_enum = e;
      best = r;
    }
  }
  if (best_enum == nullptr) {
    if (bootverbose) printf("APIC: Could not find any APICs.\n");
    return;
  }
  if (bootverbose) printf("APIC: Using the %s enumerator.\n", best_enum->apic_name);
  // The mask drops the stepping, so this matches family 6, model 1 at any stepping.
  if (cpu == CPU_686 && strcmp(cpu_vendor, "GenuineIntel") == 0 && (cpu_id & 0xff0) == 0x610)
    wrmsr(0x1b, rdmsr(0x1b) | 0x800);
  int r = best_enum->apic_probe_cpus();
  // Enumerator failures are reported but do not stop start-up.
  if (r != 0) printf("%s: Failed to probe CPUs: returned %d\n", best_enum->apic_name, r);
  r = best_enum->apic_setup_local();
  if (r != 0) printf("%s: Failed to setup the local APIC: returned %d\n", best_enum->apic_name, r);
}
SYSINIT(apic_init, SI_SUB_CPU, SI_ORDER_FIRST, apic_init, nullptr);

// Runs in a later start-up stage than apic_init and depends on the enumerator chosen there.
// Registering the PIC last gives the local APIC its resume hook once it has been programmed.
extern "C" void apic_setup_io(void *) {
  if (best_enum == nullptr) return;
  int r = best_enum->apic_setup_io();
  if (r != 0) printf("%s: Failed to setup I/O APICs: returned %d\n", best_enum->apic_name, r);
  lapic_setup(1);
  intr_register_pic(&lapic_pic);
  if (bootverbose) lapic_dump("BSP");
}
SYSINIT(apic_setup_io, SI_SUB_INTR, SI_ORDER_SECOND, apic_setup_io, nullptr);

// Debugger "apic": the vector map.
extern "C" void db_show_apic(intptr_t, bool, intptr_t, const char *modif) {
  int verbose = 0;
  // "vv" asks for the most detailed event dump and "v" for the plain one; any other modifier
  // prints bare IRQ numbers.
  if (modif != nullptr && strcmp(modif, "vv") == 0) verbose = 2;
  else if (modif != nullptr && strcmp(modif, "v") == 0) verbose = 1;
  int quit = 0;
  db_setup_paging(db_simple_pager, &quit, static_cast<int>(db_lines_per_page));
  // The pager sets quit when the user stops the output, so it is tested before each entry.
  for (u_int i = 0; i < APIC_NUM_IOINTS && !quit; i++) {
    u_int irq = ioint_irqs[i];
    // The used flag is consulted rather than the IRQ value, because a vector serving IRQ 0 would
    // otherwise look free.
    if (!ioint_used[i] || irq == kIrqSyscall) continue;
    db_printf("vec 0x%2x -> ", i + APIC_IO_INTS);
    if (irq == kIrqTimer) {
      db_printf("lapic timer\n");
    } else if (irq < NUM_IO_INTS) {
      struct intsrc *isrc = intr_lookup_source(static_cast<int>(irq));
      if (isrc == nullptr || verbose == 0) {
        db_printf("IRQ %u\n", irq);
      } else {
        db_dump_intr_event(isrc->is_event, verbose == 2);
      }
    } else {
      db_printf("IRQ %u ???\n", irq);
    }
  }
}

DB_SHOW_COMMAND_RECORD(apic, db_show_apic);
