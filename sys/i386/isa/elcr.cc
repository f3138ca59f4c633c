// The edge/level control register: which ISA lines are level-triggered.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/icu.h"
#include "machine/intr_machdep.h"

// Keeps a 16-bit copy of the edge/level register pair, one bit per IRQ with a set bit meaning
// level, and answers and changes trigger modes through it. elcr_probe reads the ports and must
// succeed first, because the other routines assert elcr_found. After that the ports are only
// written, so the copy must follow each change for elcr_resume to restore the right modes.
int elcr_found;
uint16_t elcr_status;

namespace {
// The timer, keyboard, cascade, RTC and FPU lines are always edge on a real
// ELCR; a register that claims otherwise is not one.
constexpr uint16_t kEdgeOnly = 0x2107;
}

extern "C" int elcr_probe(void) {
  // The second port supplies IRQs 8-15 as the high byte.
  elcr_status = static_cast<uint16_t>(inb(IO_ELCR1) | (inb(IO_ELCR2) << 8));
  if (elcr_status & kEdgeOnly) return ENXIO;
  if (bootverbose) {
    printf("ELCR Found.  ISA IRQs programmed as:\n");
    for (int i = 0; i < 16; i++) printf(" %2d", i);
    printf("\n");
    for (int i = 0; i < 16; i++) printf((elcr_status & (1u << i)) ? "  L" : "  E");
    printf("\n");
  }
  // elcr_status is already filled here, but elcr_found stays 0, so a disabled register counts as
  // absent.
  if (resource_disabled("elcr", 0)) return ENXIO;
  elcr_found = 1;
  return 0;
}

extern "C" int elcr_read_trigger(u_int irq) {
  KASSERT(elcr_found, ("%s: no ELCR was found!", __func__));
  KASSERT(irq <= 15, ("%s: invalid IRQ %u", __func__, irq));
  return (elcr_status & (1u << irq)) ? INTR_TRIGGER_LEVEL : INTR_TRIGGER_EDGE;
}

extern "C" void elcr_write_trigger(u_int irq, int trigger) {
  KASSERT(elcr_found, ("%s: no ELCR was found!", __func__));
  KASSERT(irq <= 15, ("%s: invalid IRQ %u", __func__, irq));
  uint16_t v = trigger == INTR_TRIGGER_LEVEL ? static_cast<uint16_t>(elcr_status | (1u << irq))
                                             : static_cast<uint16_t>(elcr_status & ~(1u << irq));
  // An unchanged mode costs no port write.
  if (v == elcr_status) return;
  elcr_status = v;
  if (irq >= 8)
    outb(IO_ELCR2, static_cast<uint8_t>(elcr_status >> 8));
  else
    outb(IO_ELCR1, static_cast<uint8_t>(elcr_status));
}

extern "C" void elcr_resume(void) {
  KASSERT(elcr_found, ("%s: no ELCR was found!", __func__));
  outb(IO_ELCR1, static_cast<uint8_t>(elcr_status));
  outb(IO_ELCR2, static_cast<uint8_t>(elcr_status >> 8));
}
