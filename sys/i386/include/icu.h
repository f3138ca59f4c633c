#pragma once
// The 8259A pair, the edge/level control register and the NMI status
// decode of the ISA bus.

#include "sys/cdefs.h"
#include "sys/types.h"

#define IO_ICU1 0x20     // master controller
#define IO_ICU2 0xa0     // slave controller
#define IO_ELCR1 0x4d0   // edge/level control, IRQ 0-7
#define IO_ELCR2 0x4d1   // ... IRQ 8-15
#define ICU_SLAVEID 2    // the master input the slave is cascaded on
#define IDT_IO_INTS 0x20 // IDT vector of IRQ 0

struct mtx;
struct intrframe;

__BEGIN_DECLS
extern struct mtx icu_lock;  // every controller port sequence and imen
extern uint16_t imen;        // current mask: bit n masks IRQ n
extern int elcr_found;
extern uint16_t elcr_status;

void atpic_startup(void);
void atpic_init(void *dummy);
// The entry point of IRQ n: the frame's first word is n, the trapframe
// follows.
void atpic_handle_intr(struct intrframe *frame);
int isa_irq_pending(void);

int elcr_probe(void);
int elcr_read_trigger(u_int irq);
void elcr_write_trigger(u_int irq, int trigger);
void elcr_resume(void);

int isa_nmi(int cd);
// The chipset's memory-error check, set by the host-bridge code.
extern void (*ecc_mbe_check)(void);
__END_DECLS
