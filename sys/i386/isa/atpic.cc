// The two cascaded 8259A controllers: programming, their sources in the
// interrupt registry, the spurious IRQ 7/15 check and dispatch.

#include "sys/param.h"
#include "isa/isavar.h"
#include "sys/rman.h"
#include "sys/module.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/exception.h"
#include "machine/icu.h"
#include "machine/intr_machdep.h"
#include "machine/segments.h"


// Sixteen lines are served as interrupt sources through two method tables that differ only in how
// they acknowledge. atpic_startup must run first: it sets up the lock, programs the chips with
// every line but the cascade masked, installs the gates and fills atintrs, which atpic_init later
// offers to the interrupt registry. From then on an entry stub leads to atpic_handle_intr, which
// drops spurious requests and passes the rest to intr_execute_handlers. icu_lock covers the
// controller ports and, after start-up, the mask word imen that both chips share.
struct mtx icu_lock;
// Set bits are masked lines, bit n for IRQ n. It is the software copy of both mask registers, so
// i8259_init can reload them on resume.
uint16_t imen;

namespace {
constexpr uint8_t kIcw1 = 0x11, kIcw4 = 0x01, kOcw3Irr = 0x0a, kOcw3Isr = 0x0b, kOcw2Prio = 0xc2;
constexpr uint8_t kEoi = 0x20;

struct atpic {
  // Has to stay the first member: pic_of and atpic_resume cast a struct pic pointer straight back
  // to the struct atpic around it.
  struct pic at_pic;
  int at_ioaddr;
  int at_irqbase;
  uint8_t at_intbase;
  uint8_t *at_imen;
};

struct atpic_intsrc {
  // First for the same reason: ai_of casts the registry's pointer back.
  struct intsrc at_intsrc;
  inthand_t *at_intr;
  int at_irq;      // input on its own controller
  int at_trigger;  // INTR_TRIGGER_EDGE or _LEVEL; 0 before start-up
  uint32_t at_count;
  uint32_t at_straycount;
};

void atpic_enable_source(struct intsrc *isrc);
void atpic_disable_source(struct intsrc *isrc, int eoi);
void atpic_eoi_master(struct intsrc *isrc);
void atpic_eoi_slave(struct intsrc *isrc);
void atpic_enable_intr(struct intsrc *isrc);
int atpic_vector(struct intsrc *isrc);
int atpic_source_pending(struct intsrc *isrc);
void atpic_resume(struct pic *pic);
int atpic_config_intr(struct intsrc *isrc, int trig, int pol);
void atpic_assign_cpu(struct intsrc *isrc, u_int apic_id);

constexpr struct pic atpic_pic(void (*eoi)(struct intsrc *)) {
  return {atpic_enable_source, atpic_disable_source, eoi, atpic_enable_intr, atpic_vector,
          atpic_source_pending, nullptr, atpic_resume, atpic_config_intr, atpic_assign_cpu, nullptr};
}

// Each at_imen points at one byte of imen, the low one for the master and the high one for the
// slave. This relies on little-endian order and lets the mask code treat both chips alike.
struct atpic atpics[2] = {
    {atpic_pic(atpic_eoi_master), IO_ICU1, 0, IDT_IO_INTS, reinterpret_cast<uint8_t *>(&imen)},
    {atpic_pic(atpic_eoi_slave), IO_ICU2, 8, IDT_IO_INTS + 8, reinterpret_cast<uint8_t *>(&imen) + 1},
};

inthand_t *const entries[16] = {Xatpic_intr0, Xatpic_intr1, Xatpic_intr2, Xatpic_intr3, Xatpic_intr4,
                                Xatpic_intr5, Xatpic_intr6, Xatpic_intr7, Xatpic_intr8, Xatpic_intr9,
                                Xatpic_intr10, Xatpic_intr11, Xatpic_intr12, Xatpic_intr13, Xatpic_intr14,
                                Xatpic_intr15};

struct atpic_intsrc atintrs[16];

struct atpic *pic_of(struct intsrc *isrc) { return reinterpret_cast<struct atpic *>(isrc->is_pic); }
struct atpic_intsrc *ai_of(struct intsrc *isrc) { return reinterpret_cast<struct atpic_intsrc *>(isrc); }
uint8_t irq_bit(struct atpic_intsrc *ai) { return static_cast<uint8_t>(1u << ai->at_irq); }

void eoi_master_locked() { outb(IO_ICU1, kEoi); }
// A slave request is also in service on the master, through the cascade input, so both chips need
// the command. The caller holds icu_lock.
void eoi_slave_locked() {
  outb(IO_ICU2, kEoi);
  outb(IO_ICU1, kEoi);
}

// The first write starts the chip's initialization sequence, and the chip then takes the next
// three writes to the odd port by position: vector base, cascade wiring, mode. Only after them
// does that port reach the mask register, so the order is fixed.
void i8259_init(struct atpic *pic, bool slave) {
  mtx_lock_spin(&icu_lock);
  outb(pic->at_ioaddr, kIcw1);
  outb(pic->at_ioaddr + 1, pic->at_intbase);
  // The master takes a bitmap of inputs that have a slave, the slave its own number as a plain
  // value.
  outb(pic->at_ioaddr + 1, slave ? ICU_SLAVEID : 1u << ICU_SLAVEID);
  outb(pic->at_ioaddr + 1, kIcw4);
  outb(pic->at_ioaddr + 1, *pic->at_imen);
  // Selects the request register for later reads of the even port. atpic_source_pending and
  // isa_irq_pending read it without selecting it again, so this setting must hold whenever
  // icu_lock is free.
  outb(pic->at_ioaddr, kOcw3Irr);
  // Makes input 2 the lowest priority on the master, which leaves input 3 the highest: the order
  // becomes 3-7, then 0-2.
  if (!slave) outb(pic->at_ioaddr, kOcw2Prio);
  mtx_unlock_spin(&icu_lock);
}

void atpic_enable_source(struct intsrc *isrc) {
  struct atpic_intsrc *ai = ai_of(isrc);
  struct atpic *ap = pic_of(isrc);
  mtx_lock_spin(&icu_lock);
  // The port is written only if the line was really masked, which saves a slow I/O access.
  if (*ap->at_imen & irq_bit(ai)) {
    *ap->at_imen &= static_cast<uint8_t>(~irq_bit(ai));
    outb(ap->at_ioaddr + 1, *ap->at_imen);
  }
  mtx_unlock_spin(&icu_lock);
}

void atpic_disable_source(struct intsrc *isrc, int eoi) {
  struct atpic_intsrc *ai = ai_of(isrc);
  struct atpic *ap = pic_of(isrc);
  mtx_lock_spin(&icu_lock);
  // An edge-triggered line is left unmasked: a new edge is latched anyway.
  if (ai->at_trigger != INTR_TRIGGER_EDGE) {
    *ap->at_imen |= irq_bit(ai);
    outb(ap->at_ioaddr + 1, *ap->at_imen);
  }
  // Mask and acknowledgement happen under one hold of the lock, the mask first, so a level line
  // still asserted cannot interrupt again once the EOI is out.
  if (eoi == PIC_EOI) {
    if (ap == &atpics[0])
      eoi_master_locked();
    else
      eoi_slave_locked();
  }
  mtx_unlock_spin(&icu_lock);
}

void atpic_eoi_master(struct intsrc *) {
  mtx_lock_spin(&icu_lock);
  eoi_master_locked();
  mtx_unlock_spin(&icu_lock);
}

void atpic_eoi_slave(struct intsrc *) {
  mtx_lock_spin(&icu_lock);
  eoi_slave_locked();
  mtx_unlock_spin(&icu_lock);
}

// Nothing is left to do per line: atpic_startup has installed the gates, and unmasking is
// atpic_enable_source's work.
void atpic_enable_intr(struct intsrc *) {}

// Gives the IRQ number, not the IDT vector: input 2 of the slave is 8 + 2 = 10.
int atpic_vector(struct intsrc *isrc) { return pic_of(isrc)->at_irqbase + ai_of(isrc)->at_irq; }

int atpic_source_pending(struct intsrc *isrc) {
  struct atpic *ap = pic_of(isrc);
  mtx_lock_spin(&icu_lock);
  // The result is the line's bit, not 1: IRQ 12 is input 4 of the slave and gives 0x10 when
  // pending.
  int pending = inb(ap->at_ioaddr) & irq_bit(ai_of(isrc));
  mtx_unlock_spin(&icu_lock);
  return pending;
}

void atpic_resume(struct pic *pic) {
  struct atpic *ap = reinterpret_cast<struct atpic *>(pic);
  i8259_init(ap, ap == &atpics[1]);
  // The trigger register covers both chips, so it is restored once, with the slave.
  if (ap == &atpics[1] && elcr_found) elcr_resume();
}

const char *trig_name(int t) { return t == INTR_TRIGGER_EDGE ? "edge" : "level"; }
const char *pol_name(int p) { return p == INTR_POLARITY_HIGH ? "high" : "low"; }

int atpic_config_intr(struct intsrc *isrc, int trig, int pol) {
  struct atpic_intsrc *ai = ai_of(isrc);
  u_int vector = static_cast<u_int>(atpic_vector(isrc));
  if (trig == INTR_TRIGGER_CONFORM) trig = INTR_TRIGGER_EDGE;
  if (pol == INTR_POLARITY_CONFORM) pol = INTR_POLARITY_HIGH;
  // Only edge/high and level/low pass. The defaults are filled in separately beforehand, so a
  // level trigger with conforming polarity becomes level/high and is refused.
  if ((trig == INTR_TRIGGER_EDGE && pol == INTR_POLARITY_LOW) ||
      (trig == INTR_TRIGGER_LEVEL && pol == INTR_POLARITY_HIGH)) {
    printf("atpic: Mismatched config for IRQ%u: trigger %s, polarity %s\n", vector, trig_name(trig),
           pol_name(pol));
    return EINVAL;
  }
  // Comes before the ELCR test, so asking for the mode a line already has succeeds even on a
  // machine without that register.
  if (ai->at_trigger == trig) return 0;
  // The timer, keyboard, cascade and FPU lines are edge-triggered by design.
  if (trig == INTR_TRIGGER_LEVEL && (vector == 0 || vector == 1 || vector == 2 || vector == 13)) {
    if (bootverbose) printf("atpic: Ignoring invalid level/low configuration for IRQ%u\n", vector);
    return EINVAL;
  }
  const char *how = trig == INTR_TRIGGER_EDGE ? "edge/high" : "level/low";
  if (!elcr_found) {
    if (bootverbose) printf("atpic: No ELCR to configure IRQ%u as %s\n", vector, how);
    return ENXIO;
  }
  if (bootverbose) printf("atpic: Programming IRQ%u as %s\n", vector, how);
  // Hardware and at_trigger change under one hold, because atpic_disable_source reads at_trigger
  // under this lock to decide whether to mask.
  mtx_lock_spin(&icu_lock);
  elcr_write_trigger(vector, trig);
  ai->at_trigger = trig;
  mtx_unlock_spin(&icu_lock);
  return 0;
}

void atpic_assign_cpu(struct intsrc *, u_int) { panic("%s: bad cookie", "atpic_assign_cpu"); }
}  // namespace

extern "C" void atpic_startup(void) {
  if (!mtx_initialized(&icu_lock)) mtx_init(&icu_lock, "icu", nullptr, MTX_SPIN | MTX_NOWITNESS);
  imen = 0xffff;
  i8259_init(&atpics[0], false);
  i8259_init(&atpics[1], true);
  mtx_lock_spin(&icu_lock);
  // Opens the cascade input, without which no slave request would reach the processor. The other
  // lines stay masked until atpic_enable_source.
  imen &= static_cast<uint16_t>(~(1u << ICU_SLAVEID));
  outb(IO_ICU1 + 1, static_cast<uint8_t>(imen));
  mtx_unlock_spin(&icu_lock);

  for (int i = 0; i < 16; i++) {
    struct atpic_intsrc *ai = &atintrs[i];
    *ai = {};
    ai->at_intsrc.is_pic = &atpics[i >> 3].at_pic;
    ai->at_intr = entries[i];
    ai->at_irq = i & 7;
    // The cascade input carries no device of its own, so it gets neither counters nor a gate, and
    // atpic_init does not register it.
    if (i == ICU_SLAVEID) continue;
    ai->at_intsrc.is_count = &ai->at_count;
    ai->at_intsrc.is_straycount = &ai->at_straycount;
    setidt(atpics[i >> 3].at_intbase + ai->at_irq, ai->at_intr, SDT_SYS386IGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
  }
  for (int i = 0; i < 16; i++) {
    if (elcr_found)
      atintrs[i].at_trigger = elcr_read_trigger(i);
    else
      atintrs[i].at_trigger = (i == 0 || i == 1 || i == 2 || i == 8 || i == 13) ? INTR_TRIGGER_EDGE
                                                                                   : INTR_TRIGGER_LEVEL;
  }
}

extern "C" void atpic_init(void *) {
  if (intr_register_pic(&atpics[0].at_pic) != 0 || intr_register_pic(&atpics[1].at_pic) != 0)
    panic("Unable to register ATPICs");
  // A single source already registered among the 16 is enough to leave them all alone.
  for (int i = 0; i < 16; i++)
    if (intr_lookup_source(i) != nullptr) return;  // the I/O APICs own the lines
  for (int i = 0; i < 16; i++) {
    if (i == ICU_SLAVEID) continue;
    intr_register_source(&atintrs[i].at_intsrc);
  }
}
SYSINIT(atpic_init, SI_SUB_INTR, SI_ORDER_THIRD, atpic_init, nullptr);

// The frame starts with the source number that the entry stub stored, and the trap frame follows
// directly after that word.
extern "C" void atpic_handle_intr(struct intrframe *iframe) {
  int32_t vec = *reinterpret_cast<int32_t *>(iframe);
  auto *frame = reinterpret_cast<struct trapframe *>(reinterpret_cast<char *>(iframe) + sizeof(int32_t));
  KASSERT(vec >= 0 && vec < 16, ("unknown int %d\n", vec));
  struct atpic_intsrc *ai = &atintrs[vec];
  struct intsrc *isrc = &ai->at_intsrc;
  // A line without handlers on input 7 may be the controller's spurious
  // answer: it shows as a request with no in-service bit. A line that had
  // handlers and lost them keeps its event, and is checked too: a spurious
  // answer is no device's request, so it is not counted as a stray.
  if ((isrc->is_event == nullptr || isrc->is_event->ie_handlers == nullptr) && (vec == 7 || vec == 15)) {
    struct atpic *ap = pic_of(isrc);
    mtx_lock_spin(&icu_lock);
    outb(ap->at_ioaddr, kOcw3Isr);
    int isr = inb(ap->at_ioaddr);
    // Puts the request register back before the lock is released, as the pending checks expect.
    outb(ap->at_ioaddr, kOcw3Irr);
    mtx_unlock_spin(&icu_lock);
    // Bit 7 is input 7 of whichever chip was read, so one test serves both IRQ 7 and IRQ 15.
    if ((isr & 0x80) == 0) return;
  }
  intr_execute_handlers(isrc, frame);
}

extern "C" int isa_irq_pending(void) {
  mtx_lock_spin(&icu_lock);
  int master = inb(IO_ICU1);
  int slave = inb(IO_ICU2);
  mtx_unlock_spin(&icu_lock);
  // IRQ n is bit n: 0x10 from the slave and 0x04 from the master give 0x1004, IRQ 12 and the
  // cascade.
  return (slave << 8) | master;
}

// The PnP node of the interrupt controllers: claimed quietly, so that nothing else
// takes it.
namespace {
struct isa_pnp_id atpic_ids[] = {
    {0x0000d041, "AT interrupt controller"},
    {0, nullptr},
};

int atpic_probe(device_t dev) { return isa_pnp_probe_quiet(dev, atpic_ids); }

// Attaching succeeds even when no line could be allocated; then there is just nothing to give
// back.
int atpic_attach(device_t dev) {
  // The lines are the interrupt code's own: the resource is only taken
  // and given back, so that the bus knows the node's line is in use.
  int rid = 0;
  struct rman_resource *irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_ACTIVE);
  if (irq != nullptr) bus_release_resource(dev, SYS_RES_IRQ, rid, irq);
  return 0;
}

const struct kobj_method_entry atpic_methods[] = {
    KOBJMETHOD(device_probe, atpic_probe),
    KOBJMETHOD(device_attach, atpic_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD_END,
};

devclass_t atpic_devclass;
}  // namespace

extern "C" {
DEFINE_CLASS_0(atpic, atpic_driver, atpic_methods, 1);
}
// Registered under both buses, so the node can be claimed whether isa or acpi lists it.
DRIVER_MODULE(atpic, isa, atpic_driver, atpic_devclass, nullptr, nullptr);
DRIVER_MODULE(atpic, acpi, atpic_driver, atpic_devclass, nullptr, nullptr);
