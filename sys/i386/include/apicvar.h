#pragma once
// The local APIC and the I/O APICs: LVT model, vector allocation, the
// APIC timer, the enumerator interface and the I/O APIC configuration
// calls.

#include "sys/cdefs.h"
#include "sys/types.h"

#define APIC_IO_INTS 0x30        // first IDT vector for I/O interrupts
#define APIC_NUM_IOINTS 192      // vectors 0x30-0xef
#define APIC_TIMER_INT 0xef
#define APIC_SPURIOUS_INT 0xff
#define IDT_SYSCALL 0x80
#define MAX_APICID 16

#define LVT_LINT0 0
#define LVT_LINT1 1
#define LVT_TIMER 2
#define LVT_ERROR 3
#define LVT_PMC 4
#define LVT_THERMAL 5
#define LVT_MAX LVT_THERMAL

// I/O APIC pin IRQs beyond ordinary lines.
#define IRQ_EXTINT 0x100
#define IRQ_NMI 0x101
#define IRQ_SMI 0x102
#define IRQ_DISABLED 0x103

#define APIC_BUS_UNKNOWN -1
#define APIC_BUS_ISA 0
#define APIC_BUS_EISA 1
#define APIC_BUS_PCI 2
#define APIC_BUS_MAX APIC_BUS_PCI

struct apic_enumerator {
  const char *apic_name;
  int (*apic_probe)(void);
  int (*apic_probe_cpus)(void);
  int (*apic_setup_local)(void);
  int (*apic_setup_io)(void);
  struct apic_enumerator *apic_next;
};

struct intrframe;
struct ioapic;

__BEGIN_DECLS
// The mapped local APIC window (on the hosted board: its physical
// address, which the register accessors route to the board's model).
extern uintptr_t lapic;
extern u_int lapic_timer_divisor, lapic_timer_period, lapic_timer_hz;

uint32_t lapic_read32(u_int offset);
void lapic_write32(u_int offset, uint32_t value);

void apic_register_enumerator(struct apic_enumerator *enumerator);
void apic_init(void *dummy);
void apic_setup_io(void *dummy);
u_int apic_alloc_vector(u_int irq);
void apic_enable_vector(u_int vector);
void apic_free_vector(u_int vector);
u_int apic_idt_to_irq(u_int vector);
void lapic_init(uintptr_t addr);
void lapic_create(u_int apic_id, int boot_cpu);
int lapic_set_lvt_mask(u_int apic_id, u_int lvt, u_char masked);
int lapic_set_lvt_mode(u_int apic_id, u_int lvt, uint32_t mode);
int lapic_set_lvt_polarity(u_int apic_id, u_int lvt, int pol);
int lapic_set_lvt_triggermode(u_int apic_id, u_int lvt, int trigger);
void lapic_set_logical_id(u_int apic_id, u_int cluster, u_int cluster_id);
void lapic_setup(int boot);
void lapic_enable(void);
void lapic_disable(void);
int lapic_id(void);
void lapic_set_tpr(u_int vector);
void lapic_eoi(void);
int lapic_intr_pending(u_int vector);
void lapic_dump(const char *str);
int lapic_setup_clock(void);
void lapic_handle_timer(struct intrframe *frame);
void lapic_handle_intr(struct intrframe *frame);
void lapic_timer_set_divisor(u_int divisor);
void lapic_timer_oneshot(u_int count);
void lapic_timer_periodic(u_int count);
void lapic_timer_enable_intr(void);
void db_show_apic(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
// Test reset: the software model and the vector map as at boot.
void lapic_model_reset(void);

struct ioapic *ioapic_create(uintptr_t addr, int32_t apic_id, int intbase);
void ioapic_register(struct ioapic *io);
int ioapic_get_vector(struct ioapic *io, u_int pin);
int ioapic_disable_pin(struct ioapic *io, u_int pin);
int ioapic_remap_vector(struct ioapic *io, u_int pin, int vector);
int ioapic_set_bus(struct ioapic *io, u_int pin, int bus_type);
int ioapic_set_nmi(struct ioapic *io, u_int pin);
int ioapic_set_smi(struct ioapic *io, u_int pin);
int ioapic_set_extint(struct ioapic *io, u_int pin);
int ioapic_set_polarity(struct ioapic *io, u_int pin, int pol);
int ioapic_set_triggermode(struct ioapic *io, u_int pin, int trigger);
uint32_t ioapic_read(uintptr_t window, int reg);
void ioapic_write(uintptr_t window, int reg, uint32_t val);
// Test reset: no chips, unit and interrupt base from 0.
void ioapic_model_reset(void);
__END_DECLS
