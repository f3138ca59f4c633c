#pragma once
// Interrupt sources and the registry of interrupt controllers: every
// hardware line is an `intsrc` owned by a `pic`; the entry code hands each
// interrupt to intr_execute_handlers.

#include "sys/cdefs.h"
#include "sys/types.h"

struct intr_event;
struct intsrc;
struct trapframe;

// The highest IRQ number a source can have, and the counter tables sized
// for two counters per source plus the "???" slot.
#define NUM_IO_INTS 255
#define INTRCNT_COUNT (1 + 2 * NUM_IO_INTS)
#define INTRNAME_LEN 20  // 19 characters and the NUL

// Trigger and polarity values of intr_config_intr.
#define INTR_TRIGGER_CONFORM 0
#define INTR_TRIGGER_EDGE 1
#define INTR_TRIGGER_LEVEL 2
#define INTR_POLARITY_CONFORM 0
#define INTR_POLARITY_HIGH 1
#define INTR_POLARITY_LOW 2

// A controller's operations, in slot order; suspend may be null.
struct pic {
  void (*pic_enable_source)(struct intsrc *);
  void (*pic_disable_source)(struct intsrc *, int eoi);  // eoi 0: also acknowledge
  void (*pic_eoi_source)(struct intsrc *);
  void (*pic_enable_intr)(struct intsrc *);
  int (*pic_vector)(struct intsrc *);
  int (*pic_source_pending)(struct intsrc *);
  void (*pic_suspend)(struct pic *);
  void (*pic_resume)(struct pic *);
  int (*pic_config_intr)(struct intsrc *, int trigger, int polarity);
  void (*pic_assign_cpu)(struct intsrc *, u_int apic_id);
  struct pic *pic_next;  // registry's list, guarded by intr_table_lock
};

#define PIC_EOI 0     // disable_source: mask and acknowledge
#define PIC_NO_EOI 1  // disable_source: mask only

// One interrupt line; a controller's per-line record begins with it.
struct intsrc {
  struct pic *is_pic;
  struct intr_event *is_event;
  uint32_t *is_count;
  uint32_t *is_straycount;
  int32_t is_index;
  u_int is_enabled : 1;
};

__BEGIN_DECLS
// The counter tables; the end symbols mark where the sysctl copies stop.
extern uint32_t intrcnt[];
extern uint32_t eintrcnt[];
extern char intrnames[];
extern char eintrnames[];
extern int clkintr_pending;

void intr_init(void *dummy);
int intr_register_pic(struct pic *pic);
int intr_register_source(struct intsrc *isrc);
struct intsrc *intr_lookup_source(int vector);
int intr_add_handler(const char *name, int vector, void (*handler)(void *), void *arg, int flags,
                     void **cookiep);
int intr_remove_handler(void *cookie);
int intr_config_intr(int vector, int trigger, int polarity);
void intr_execute_handlers(struct intsrc *isrc, struct trapframe *frame);
void intr_suspend(void);
void intr_resume(void);
void intrcnt_add(const char *name, uint32_t **countp);
void db_show_irqs(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
__END_DECLS
