#pragma once
// Interrupt events with their ordered handlers, interrupt threads and
// software interrupts.

#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/types.h"

struct intr_event;
struct ithread;
struct thread;

struct intr_event_handler {
  void (*ih_handler)(void *);
  void *ih_argument;
  int ih_flags;
  const char *ih_name;
  struct intr_event *ie_event;
  int ih_need;  // software interrupts: scheduled and not yet run
  struct intr_event_handler *ih_next;
  struct intr_event_handler **ih_prevp;
  uint8_t ih_pri;
};

#define IH_FAST 0x00000001
#define IH_EXCLUSIVE 0x00000002
#define IH_ENTROPY 0x00000004
#define IH_DEAD 0x00000008
#define IH_MPSAFE 0x80000000

struct intr_event {
  struct intr_event *ie_list_next;
  struct intr_event **ie_list_prevp;
  struct intr_event_handler *ie_handlers;
  struct intr_event_handler **ie_handlers_lastp;
  char ie_name[19];
  char ie_fullname[19];
  struct mtx ie_lock;
  void *ie_source;
  struct ithread *ie_thread;
  void (*ie_enable)(void *);
  int ie_flags;
  int ie_count;  // storm count
  int ie_warned;
};

#define IE_SOFT 0x000001
#define IE_ENTROPY 0x000002
#define IE_ADDING_THREAD 0x000004

struct ithread {
  struct intr_event *it_event;
  struct thread *it_thread;
  int it_flags;
  int it_need;
};

#define IT_DEAD 0x000001

#define INTR_TYPE_TTY 0x0001
#define INTR_TYPE_BIO 0x0002
#define INTR_TYPE_NET 0x0004
#define INTR_TYPE_DISK 0x0008
#define INTR_TYPE_DULL 0x0010
#define INTR_TYPE_CLK 0x0020
#define INTR_TYPE_AV 0x0040
#define INTR_FAST 0x0080
#define INTR_EXCL 0x0100
#define INTR_MPSAFE 0x0200
#define INTR_ENTROPY 0x0400

#define PI_REALTIME 0
#define PI_AV 4
#define PI_TTYHIGH 8
#define PI_TAPE 12
#define PI_NET 16
#define PI_DISK 20
#define PI_TTYLOW 24
#define PI_DISKLOW 28
#define PI_DULL 32
#define PI_SOFT 36
#define PRI_MAX_ITHD 63

#define SWI_TTY 0
#define SWI_NET 1
#define SWI_CAMNET 2
#define SWI_CAMBIO 3
#define SWI_VM 6
#define SWI_CLOCK 7
#define SWI_TQ_FAST 8
#define SWI_TQ 9
#define SWI_TQ_GIANT 9

#define SWI_NOWAKE 0x2

__BEGIN_DECLS
extern int intr_storm_threshold;
extern struct intr_event *clk_ithd;
extern struct intr_event *tty_ithd;
extern void *softclock_ih;
extern void *vm_ih;

int intr_event_create(struct intr_event **event, void *source, int flags, void (*enable)(void *),
                      const char *fmt, ...) __printflike(5, 6);
int intr_event_destroy(struct intr_event *ie);
int ithread_destroy(struct intr_event *ie);
int intr_event_add_handler(struct intr_event *ie, const char *name, void (*handler)(void *), void *arg,
                           u_char pri, int flags, void **cookiep);
int intr_event_remove_handler(void *cookie);
int ithread_remove_handler(void *cookie);
int swi_remove(void *cookie);
int intr_event_schedule_thread(struct intr_event *ie);
u_char intr_priority(int flags);
int swi_add(struct intr_event **eventp, const char *name, void (*handler)(void *), void *arg, int pri,
            int flags, void **cookiep);
void swi_sched(void *cookie, int flags);
void start_softintr(void *dummy);

// The VM layer's software interrupt.
void swi_vm(void *dummy);

// Debugger show commands "intr" and "intrcnt".
void db_dump_intr_event(struct intr_event *ie, int handlers);
void db_show_intr(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
void db_show_intrcnt(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
__END_DECLS
