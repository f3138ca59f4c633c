// I/O APICs: one interrupt controller per chip, a model of every pin
// (IRQ, trigger, polarity, bus, mask, vector, destination) and the rule
// that turns the model into the chip's redirection entry. The APIC
// enumerator creates, configures and registers the chips.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "machine/apicreg.h"
#include "machine/apicvar.h"
#include "machine/icu.h"
#include "machine/intr_machdep.h"
#include "machine/mmio.h"

// Models I/O APIC pins in memory and writes that model to the chips' redirection entries.
// ioapic_create sizes a chip, fills in default pins and masks its entries; the ioapic_set_*, remap
// and disable calls then edit the model without touching the chip, and ioapic_register hands the
// chip and its ordinary pins to the interrupt registry. From there the registry works through the
// hooks in ioapic_template: ioapic_enable_intr allocates a vector and program_intpin writes the
// entry. icu_lock serializes register access, since a register is reached by selecting it first
// and then using a shared window.
MALLOC_DEFINE(M_IOAPIC, "I/O APIC", "I/O APIC");

namespace {
// One pin. io_intsrc must stay the first member: the registry passes back a struct intsrc pointer
// and pin_of casts it to the pin.
struct ioapic_intsrc {
  struct intsrc io_intsrc;
  // Either an IRQ number or one of the special codes (ExtINT, NMI, SMI, disabled), so it also
  // tells the pin's role. Pins with a value below NUM_IO_INTS are registered as sources.
  u_int io_irq;
  u_int io_intpin : 8;
  // The CPU vector, not the IRQ; 0 means none has been allocated yet.
  u_int io_vector : 8;
  u_int io_dest : 8;
  u_int io_activehi : 1;
  u_int io_edgetrigger : 1;
  // Mirrors the mask bit so that enabling or disabling a source can skip the chip when nothing
  // would change.
  u_int io_masked : 1;
  int io_bus : 4;
};
}  // namespace

// One chip with its pins in the same allocation. io_pic must stay first, because chip_of and
// ioapic_resume cast a struct pic pointer to the chip.
struct ioapic {
  struct pic io_pic;
  u_int io_id : 8;
  u_int io_apic_id : 4;
  u_int io_intbase : 8;
  u_int io_numintr : 8;
  uintptr_t io_addr;
  struct ioapic *io_next;
  struct ioapic_intsrc io_pins[];
};

namespace {
void ioapic_enable_source(struct intsrc *isrc);
void ioapic_disable_source(struct intsrc *isrc, int eoi);
void ioapic_eoi_source(struct intsrc *isrc);
void ioapic_enable_intr(struct intsrc *isrc);
int ioapic_vector(struct intsrc *isrc);
int ioapic_source_pending(struct intsrc *isrc);
void ioapic_resume(struct pic *pic);
int ioapic_config_intr(struct intsrc *isrc, int trig, int pol);
void ioapic_assign_cpu(struct intsrc *isrc, u_int apic_id);

// Copied into each chip by ioapic_create. The initializer is positional, so its order has to
// follow struct pic; the null before ioapic_resume leaves the suspend hook empty, as the model in
// memory already holds what resume writes back.
constexpr struct pic ioapic_template = {ioapic_enable_source, ioapic_disable_source, ioapic_eoi_source,
                                        ioapic_enable_intr,   ioapic_vector,         ioapic_source_pending,
                                        nullptr,              ioapic_resume,         ioapic_config_intr,
                                        ioapic_assign_cpu,    nullptr};

struct ioapic *ioapic_list;
u_int next_id;
// The IRQ just past the last pin of the chip created most recently.
int next_ioapic_base;
// Consulted when a pin takes the ExtINT role; a later change does not alter pins already set up.
int enable_extint;

struct ioapic *chip_of(struct ioapic_intsrc *intpin) { return reinterpret_cast<struct ioapic *>(intpin->io_intsrc.is_pic); }
// Relies on the special codes being numbered from IRQ_EXTINT upward, above the ordinary IRQs.
bool special(const struct ioapic_intsrc *p) { return p->io_irq >= IRQ_EXTINT; }

const char *bus_string(int bus) {
  switch (bus) {
    case APIC_BUS_ISA: return "ISA";
    case APIC_BUS_EISA: return "EISA";
    case APIC_BUS_PCI: return "PCI";
    default: return "unknown";
  }
}

void print_irq(struct ioapic_intsrc *p) {
  switch (p->io_irq) {
    case IRQ_EXTINT: printf("ExtINT"); break;
    case IRQ_NMI: printf("NMI"); break;
    case IRQ_SMI: printf("SMI"); break;
    case IRQ_DISABLED: printf("disabled"); break;
    default: printf("%s IRQ %u", bus_string(p->io_bus), p->io_irq); break;
  }
}

// Writes one pin's model to its redirection entry. An ordinary pin without a vector, or a disabled
// one, is just masked, so settings changed early wait in the model until ioapic_enable_intr calls
// here again with a vector.
void program_intpin(struct ioapic_intsrc *intpin) {
  struct ioapic *io = chip_of(intpin);
  // No vector yet: only make sure the entry is masked.
  if (intpin->io_irq == IRQ_DISABLED || (intpin->io_irq < NUM_IO_INTS && intpin->io_vector == 0)) {
    mtx_lock_spin(&icu_lock);
    uint32_t low = ioapic_read(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin));
    if ((low & IOART_INTMASK) == 0) ioapic_write(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin), low | IOART_INTMASK);
    mtx_unlock_spin(&icu_lock);
    return;
  }
  // Built from zero, so no bit of the old low half survives; a clear bit means edge, active high
  // and unmasked. A level, active-low, unmasked pin with vector 0x31 gives IOART_TRGRLVL |
  // IOART_INTALO | IOART_DELFIXED | 0x31.
  uint32_t low = 0;
  if (!intpin->io_edgetrigger) low |= IOART_TRGRLVL;
  if (!intpin->io_activehi) low |= IOART_INTALO;
  if (intpin->io_masked) low |= IOART_INTMASK;
  switch (intpin->io_irq) {
    case IRQ_EXTINT: low |= IOART_DELEXINT; break;
    case IRQ_NMI: low |= IOART_DELNMI; break;
    case IRQ_SMI: low |= IOART_DELSMI; break;
    // Ordinary IRQs alone carry a vector; the special delivery modes leave that field 0.
    default: low |= IOART_DELFIXED | intpin->io_vector; break;
  }
  mtx_lock_spin(&icu_lock);
  ioapic_write(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin), low);
  uint32_t high = ioapic_read(io->io_addr, IOAPIC_REDTBL_HI(intpin->io_intpin));
  // The destination APIC ID sits in the top byte, so ID 2 becomes 0x02000000; the other bits of
  // the high half are kept as read.
  high = (high & ~IOART_DEST) | (static_cast<uint32_t>(intpin->io_dest) << 24);
  ioapic_write(io->io_addr, IOAPIC_REDTBL_HI(intpin->io_intpin), high);
  mtx_unlock_spin(&icu_lock);
}

struct ioapic_intsrc *pin_of(struct intsrc *isrc) { return reinterpret_cast<struct ioapic_intsrc *>(isrc); }

// Clears the mask bit and leaves the rest of the entry as programmed. intr_add_handler calls it
// after ioapic_enable_intr, so the vector is already in the entry when the pin opens.
void ioapic_enable_source(struct intsrc *isrc) {
  struct ioapic_intsrc *intpin = pin_of(isrc);
  struct ioapic *io = chip_of(intpin);
  mtx_lock_spin(&icu_lock);
  if (intpin->io_masked) {
    uint32_t low = ioapic_read(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin));
    ioapic_write(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin), low & ~IOART_INTMASK);
    intpin->io_masked = 0;
  }
  mtx_unlock_spin(&icu_lock);
}

void ioapic_disable_source(struct intsrc *isrc, int eoi) {
  struct ioapic_intsrc *intpin = pin_of(isrc);
  struct ioapic *io = chip_of(intpin);
  mtx_lock_spin(&icu_lock);
  // Edge pins stay unmasked, since an edge that arrives while the pin is masked would be lost. A
  // level pin can be masked because its line stays asserted until the device is serviced.
  if (!intpin->io_edgetrigger && !intpin->io_masked) {
    uint32_t low = ioapic_read(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin));
    ioapic_write(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin), low | IOART_INTMASK);
    intpin->io_masked = 1;
  }
  // The EOI follows the masking; in the other order a level line still asserted could be delivered
  // again in between.
  if (eoi == PIC_EOI) lapic_eoi();
  mtx_unlock_spin(&icu_lock);
}

void ioapic_eoi_source(struct intsrc *) { lapic_eoi(); }

void ioapic_enable_intr(struct intsrc *isrc) {
  struct ioapic_intsrc *intpin = pin_of(isrc);
  // A pin keeps its first vector; a repeated call does nothing.
  if (intpin->io_vector != 0) return;
  intpin->io_vector = apic_alloc_vector(intpin->io_irq);
  if (bootverbose) {
    printf("ioapic%u: routing intpin %u (", chip_of(intpin)->io_id, intpin->io_intpin);
    print_irq(intpin);
    printf(") to vector %u\n", intpin->io_vector);
  }
  // The entry is written with the model's mask bit, so a pin still masked stays so until
  // ioapic_enable_source.
  program_intpin(intpin);
  apic_enable_vector(intpin->io_vector);
}

// What the registry calls a vector is the IRQ number, used as its table index; the CPU vector in
// io_vector is a different number.
int ioapic_vector(struct intsrc *isrc) { return static_cast<int>(pin_of(isrc)->io_irq); }

// The local APIC is asked by CPU vector, so a pin that has none yet counts as not pending.
int ioapic_source_pending(struct intsrc *isrc) {
  struct ioapic_intsrc *intpin = pin_of(isrc);
  if (intpin->io_vector == 0) return 0;
  return lapic_intr_pending(intpin->io_vector);
}

// Rewrites every pin from the model, including the mask state it had; ordinary pins that never
// received a vector are only masked.
void ioapic_resume(struct pic *pic) {
  struct ioapic *io = reinterpret_cast<struct ioapic *>(pic);
  for (u_int i = 0; i < io->io_numintr; i++) program_intpin(&io->io_pins[i]);
}

// Applies a trigger and polarity to a pin and reprograms it if either differs from the model. For
// a pin without a vector the new settings stay in the model until it gets one.
int ioapic_config_intr(struct intsrc *isrc, int trig, int pol) {
  struct ioapic_intsrc *intpin = pin_of(isrc);
  struct ioapic *io = chip_of(intpin);
  bool changed = false;
  // An EISA pin is active high whatever the caller asked for.
  if (intpin->io_bus == APIC_BUS_EISA) pol = INTR_POLARITY_HIGH;
  bool edge = trig == INTR_TRIGGER_EDGE;
  if (intpin->io_edgetrigger != edge) {
    if (bootverbose)
      printf("ioapic%u: Changing trigger for pin %u to %s\n", io->io_id, intpin->io_intpin, edge ? "edge" : "level");
    intpin->io_edgetrigger = edge;
    changed = true;
  }
  bool high = pol == INTR_POLARITY_HIGH;
  if (intpin->io_activehi != high) {
    if (bootverbose)
      printf("ioapic%u: Changing polarity for pin %u to %s\n", io->io_id, intpin->io_intpin, high ? "high" : "low");
    intpin->io_activehi = high;
    changed = true;
  }
  if (changed) program_intpin(intpin);
  return 0;
}

// Stores the destination first, so it also holds for a pin without a vector: program_intpin then
// just masks, and the stored value is written once ioapic_enable_intr runs.
void ioapic_assign_cpu(struct intsrc *isrc, u_int apic_id) {
  struct ioapic_intsrc *intpin = pin_of(isrc);
  intpin->io_dest = apic_id;
  if (bootverbose) {
    printf("ioapic%u: Assigning ", chip_of(intpin)->io_id);
    print_irq(intpin);
    printf(" to local APIC %u\n", apic_id);
  }
  program_intpin(intpin);
}

bool pin_ok(struct ioapic *io, u_int pin) { return pin < io->io_numintr; }

// The special routings share one rule: refused on another special pin,
// accepted again on the same one.
int set_special(struct ioapic *io, u_int pin, u_int irq, bool masked, const char *msg) {
  if (!pin_ok(io, pin)) return EINVAL;
  struct ioapic_intsrc *p = &io->io_pins[pin];
  // Tested before special(), which would refuse the repeat as well. A pin that ioapic_create made
  // ExtINT accepts ioapic_set_extint with 0 and no change, mask included, but refuses
  // ioapic_set_nmi with EINVAL.
  if (p->io_irq == irq) return 0;
  if (special(p)) return EINVAL;
  p->io_bus = APIC_BUS_UNKNOWN;
  p->io_irq = irq;
  p->io_masked = masked;
  // The special roles use edge trigger and active high, whatever the pin had before.
  p->io_edgetrigger = 1;
  p->io_activehi = 1;
  if (bootverbose) printf("ioapic%u: Routing %s -> intpin %d\n", io->io_id, msg, pin);
  return 0;
}
}  // namespace

SYSCTL_NODE(_hw, OID_AUTO, apic, CTLFLAG_RD, 0, "APIC options");
TUNABLE_INT("hw.apic.enable_extint", &enable_extint);
SYSCTL_INT(_hw_apic, OID_AUTO, enable_extint, CTLFLAG_RD | CTLFLAG_TUN, &enable_extint, 0,
           "Enable the ExtINT pin in the first I/O APIC");

// Selects the register, then reads the shared window. The caller holds icu_lock across both steps,
// and across a whole read-modify-write, or another CPU could move the selection in between.
extern "C" uint32_t ioapic_read(uintptr_t window, int reg) {
#if defined(HALVERN_HOSTED)
  board_mmio_write32(window + IOAPIC_REGSEL, static_cast<uint32_t>(reg));
  return board_mmio_read32(window + IOAPIC_WINDOW);
#else
  *reinterpret_cast<volatile uint32_t *>(window + IOAPIC_REGSEL) = static_cast<uint32_t>(reg);
  return *reinterpret_cast<volatile uint32_t *>(window + IOAPIC_WINDOW);
#endif
}

// Same two steps and same locking rule as ioapic_read; the selection has to come before the data.
extern "C" void ioapic_write(uintptr_t window, int reg, uint32_t val) {
#if defined(HALVERN_HOSTED)
  board_mmio_write32(window + IOAPIC_REGSEL, static_cast<uint32_t>(reg));
  board_mmio_write32(window + IOAPIC_WINDOW, val);
#else
  *reinterpret_cast<volatile uint32_t *>(window + IOAPIC_REGSEL) = static_cast<uint32_t>(reg);
  *reinterpret_cast<volatile uint32_t *>(window + IOAPIC_WINDOW) = val;
#endif
}

extern "C" void ioapic_model_reset(void) {
  ioapic_list = nullptr;
  next_id = 0;
  next_ioapic_base = 0;
  enable_extint = 0;
}

// Returns a chip with default pins, or null if no chip answers at addr. An apic_id of -1 keeps the
// ID found in the chip, and an intbase of -1 continues after the previous chip. The result is not
// known to the registry until ioapic_register, which leaves room to adjust pins in between.
extern "C" struct ioapic *ioapic_create(uintptr_t addr, int32_t apic_id, int intbase) {
#if defined(HALVERN_HOSTED)
  uintptr_t window = addr;  // the board routes the window by physical address
#else
  extern void *pmap_mapdev(vm_paddr_t pa, vm_size_t size);
  extern void pmap_unmapdev(vm_offset_t va, vm_size_t size);
  uintptr_t window = reinterpret_cast<uintptr_t>(pmap_mapdev(addr, IOAPIC_WINDOW_SIZE));
#endif
  // Needed before the first register access below; later chips find the lock already initialized.
  if (!mtx_initialized(&icu_lock)) mtx_init(&icu_lock, "icu", nullptr, MTX_SPIN | MTX_NOWITNESS);
  mtx_lock_spin(&icu_lock);
  uint32_t value = ioapic_read(window, IOAPIC_VER);
  mtx_unlock_spin(&icu_lock);
  // All ones is what a read returns when nothing responds at the address, so the mapping is
  // undone.
  if (value == 0xffffffff) {
#if !defined(HALVERN_HOSTED)
    pmap_unmapdev(window, IOAPIC_WINDOW_SIZE);
#endif
    return nullptr;
  }
  // Bits 16 to 23 hold the index of the last pin: 0x00170011 gives 0x17 + 1 = 24 pins.
  u_int numintr = ((value >> 16) & 0xff) + 1;
  // M_WAITOK may sleep, so the allocation happens between two holds of the spin lock, once the pin
  // count is known.
  auto *io = static_cast<struct ioapic *>(
      malloc(sizeof(struct ioapic) + numintr * sizeof(struct ioapic_intsrc), M_IOAPIC, M_WAITOK));
  io->io_pic = ioapic_template;
  mtx_lock_spin(&icu_lock);
  io->io_id = next_id++;
  io->io_apic_id = ioapic_read(window, IOAPIC_ID) >> 24;
  if (apic_id != -1 && io->io_apic_id != static_cast<u_int>(apic_id)) {
    ioapic_write(window, IOAPIC_ID, static_cast<uint32_t>(apic_id) << 24);
    mtx_unlock_spin(&icu_lock);
    io->io_apic_id = static_cast<u_int>(apic_id) & 0xf;
    printf("ioapic%u: Changing APIC ID to %d\n", io->io_id, apic_id);
  } else {
    mtx_unlock_spin(&icu_lock);
  }
  if (intbase == -1) {
    intbase = next_ioapic_base;
    printf("ioapic%u: Assuming intbase of %d\n", io->io_id, intbase);
  } else if (intbase != next_ioapic_base) {
    // A mismatch is only reported: the caller's base is used, and the next expected base follows
    // from it.
    printf("ioapic%u: WARNING: intbase %d != expected base %d\n", io->io_id, intbase, next_ioapic_base);
  }
  io->io_intbase = static_cast<u_int>(intbase);
  // A chip at base 0 with 24 pins makes the next default 24; a 16-pin chip placed there covers
  // IRQs 24 to 39.
  next_ioapic_base = intbase + static_cast<int>(numintr);
  io->io_numintr = numintr;
  io->io_addr = window;
  io->io_next = nullptr;
  // The allocation is not zeroed. A zero io_vector has to mean that none is allocated, and
  // is_event must be null until registration.
  bzero(io->io_pins, numintr * sizeof(struct ioapic_intsrc));

  mtx_lock_spin(&icu_lock);
  for (u_int i = 0; i < numintr; i++) {
    struct ioapic_intsrc *p = &io->io_pins[i];
    p->io_intsrc.is_pic = &io->io_pic;
    p->io_intpin = i;
    p->io_irq = static_cast<u_int>(intbase) + i;
    // The pin that would be IRQ 0 becomes the ExtINT pin instead, masked unless enable_extint is
    // set.
    if (p->io_irq == 0) {
      p->io_bus = APIC_BUS_UNKNOWN;
      p->io_irq = IRQ_EXTINT;
      p->io_masked = enable_extint == 0;
      p->io_edgetrigger = 1;
      p->io_activehi = 1;
    } else if (p->io_irq < 16) {
      // IRQs 1 to 15 follow the ISA convention, edge and active high; from 16 up the PCI one
      // applies, level and active low. The setters can override both.
      p->io_bus = APIC_BUS_ISA;
      p->io_edgetrigger = 1;
      p->io_activehi = 1;
      p->io_masked = 1;
    } else {
      p->io_bus = APIC_BUS_PCI;
      p->io_edgetrigger = 0;
      p->io_activehi = 0;
      p->io_masked = 1;
    }
    // Interrupts go to the CPU running this code until ioapic_assign_cpu picks another.
    p->io_dest = PCPU_GET(apic_id);
    if (bootverbose && p->io_irq != IRQ_DISABLED) {
      printf("ioapic%u: intpin %d -> ", io->io_id, i);
      print_irq(p);
      printf(" (%s, %s)\n", p->io_edgetrigger ? "edge" : "level", p->io_activehi ? "high" : "low");
    }
    // Sets the mask bit and keeps the rest, so whatever the entry held before, the pin delivers
    // nothing until it is programmed or unmasked.
    uint32_t low = ioapic_read(window, IOAPIC_REDTBL_LO(i));
    ioapic_write(window, IOAPIC_REDTBL_LO(i), low | IOART_INTMASK);
  }
  mtx_unlock_spin(&icu_lock);
  return io;
}

// Returns the pin's io_irq, which may be a special code rather than an IRQ number; -1 means the
// pin does not exist.
extern "C" int ioapic_get_vector(struct ioapic *io, u_int pin) {
  if (!pin_ok(io, pin)) return -1;
  return static_cast<int>(io->io_pins[pin].io_irq);
}

// Changes the model alone. Disabling a pin twice gives EINVAL the second time.
extern "C" int ioapic_disable_pin(struct ioapic *io, u_int pin) {
  if (!pin_ok(io, pin) || io->io_pins[pin].io_irq == IRQ_DISABLED) return EINVAL;
  io->io_pins[pin].io_irq = IRQ_DISABLED;
  if (bootverbose) printf("ioapic%u: intpin %d disabled\n", io->io_id, pin);
  return 0;
}

// The vector here is an IRQ number. Remap before ioapic_register, because the registry files the
// source under the IRQ it has at that moment.
extern "C" int ioapic_remap_vector(struct ioapic *io, u_int pin, int vector) {
  if (!pin_ok(io, pin) || vector < 0 || special(&io->io_pins[pin])) return EINVAL;
  io->io_pins[pin].io_irq = static_cast<u_int>(vector);
  if (bootverbose) printf("ioapic%u: Routing IRQ %d -> intpin %d\n", io->io_id, vector, pin);
  return 0;
}

extern "C" int ioapic_set_bus(struct ioapic *io, u_int pin, int bus_type) {
  // The cast turns a negative bus type into a large value, so one comparison rejects both ends of
  // the range.
  if (static_cast<u_int>(bus_type) > APIC_BUS_MAX || !pin_ok(io, pin) || special(&io->io_pins[pin])) return EINVAL;
  io->io_pins[pin].io_bus = bus_type;
  if (bootverbose) printf("ioapic%u: intpin %d bus %s\n", io->io_id, pin, bus_string(bus_type));
  return 0;
}

extern "C" int ioapic_set_nmi(struct ioapic *io, u_int pin) {
  return set_special(io, pin, IRQ_NMI, false, "NMI");
}

extern "C" int ioapic_set_smi(struct ioapic *io, u_int pin) {
  return set_special(io, pin, IRQ_SMI, false, "SMI");
}

// Unlike NMI and SMI, which are set unmasked, this role starts masked unless enable_extint is set.
extern "C" int ioapic_set_extint(struct ioapic *io, u_int pin) {
  return set_special(io, pin, IRQ_EXTINT, enable_extint == 0, "external 8259A's");
}

// Wants a definite polarity, since the model has one bit and cannot record "conform"; special pins
// keep the active-high setting they were given.
extern "C" int ioapic_set_polarity(struct ioapic *io, u_int pin, int pol) {
  if (!pin_ok(io, pin) || pol == INTR_POLARITY_CONFORM || special(&io->io_pins[pin])) return EINVAL;
  io->io_pins[pin].io_activehi = pol == INTR_POLARITY_HIGH;
  if (bootverbose)
    printf("ioapic%u: intpin %d polarity: %s\n", io->io_id, pin, pol == INTR_POLARITY_HIGH ? "high" : "low");
  return 0;
}

// The same rule for the trigger: "conform" and special pins are refused.
extern "C" int ioapic_set_triggermode(struct ioapic *io, u_int pin, int trigger) {
  if (!pin_ok(io, pin) || trigger == INTR_TRIGGER_CONFORM || special(&io->io_pins[pin])) return EINVAL;
  io->io_pins[pin].io_edgetrigger = trigger == INTR_TRIGGER_EDGE;
  if (bootverbose)
    printf("ioapic%u: intpin %d trigger: %s\n", io->io_id, pin, trigger == INTR_TRIGGER_EDGE ? "edge" : "level");
  return 0;
}

// Last step of setup: appends the chip to the list, announces it and gives the registry the
// controller and its ordinary pins. icu_lock is released before the registry takes its own lock.
extern "C" void ioapic_register(struct ioapic *io) {
  mtx_lock_spin(&icu_lock);
  uint32_t version = ioapic_read(io->io_addr, IOAPIC_VER) & 0xff;
  struct ioapic **pp = &ioapic_list;
  while (*pp != nullptr) pp = &(*pp)->io_next;
  *pp = io;
  mtx_unlock_spin(&icu_lock);
  // The version byte prints as two hex-digit halves, 0x11 as 1.1. The IRQ range comes from the
  // base and pin count, so remapped pins do not show in it.
  printf("ioapic%u <Version %u.%u> irqs %u-%u on motherboard\n", io->io_id, version >> 4, version & 0xf,
         io->io_intbase, io->io_intbase + io->io_numintr - 1);
  (void)intr_register_pic(&io->io_pic);
  // Special pins are left out, having no slot in the registry's table. If two pins carry the same
  // IRQ, the first one registered keeps it; the other's EEXIST is ignored.
  for (u_int i = 0; i < io->io_numintr; i++)
    if (io->io_pins[i].io_irq < NUM_IO_INTS) (void)intr_register_source(&io->io_pins[i].io_intsrc);
}
