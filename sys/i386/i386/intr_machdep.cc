// The interrupt-source registry: which controller owns each IRQ, the
// dispatcher the entry code calls, the per-line counters and their names.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include "ddb/db_variables.h"
#include "ddb/ddb.h"
#include "machine/intr_machdep.h"

namespace {
// Keeps a table from IRQ number to interrupt source and drives each source through the hooks of
// its controller's struct pic. A controller registers its pic and its sources;
// intr_register_source gives a source an event and a pair of counters, and intr_add_handler
// attaches a handler and turns the line on. At interrupt time intr_execute_handlers counts, runs
// the IH_FAST handlers in place and schedules a thread for the rest. intr_init must run first,
// since it empties the table and sets the first free counter slot; after that intr_table_lock
// covers changes to the table, the pic list and the slot index.
struct intsrc *interrupt_sources[NUM_IO_INTS];
struct pic *pics;  // registration order
struct mtx intr_table_lock;
// Next free slot, one index for both intrcnt and intrnames. It moves upward only; a slot once
// handed out is not taken back.
int intrcnt_index;

// With slot 0 set aside by intr_init, 510 slots remain, which is 255 pairs; the last pair would be
// 509 and 510.
static_assert(INTRCNT_COUNT == 511);

// Pads the name with blanks to INTRNAME_LEN - 1 characters and cuts a longer one, so a written
// slot is filled exactly, terminator included. db_show_intrcnt depends on this when it steps by
// strlen(name) + 1.
void intrcnt_setname(const char *name, int index) {
  snprintf(intrnames + INTRNAME_LEN * index, INTRNAME_LEN, "%-*s", INTRNAME_LEN - 1, name);
}

void intrcnt_updatename(struct intsrc *is) { intrcnt_setname(is->is_event->ie_fullname, is->is_index); }

// Hands out a source's two counters; called with intr_table_lock held.
void intrcnt_register(struct intsrc *is) {
  char straystr[INTRNAME_LEN];
  // The table has room for every IRQ: two slots each plus slot 0.
  KASSERT(intrcnt_index + 2 <= INTRCNT_COUNT, ("intrcnt_register: table full"));
  // The index must be set before intrcnt_updatename, which reads it. The first source after
  // intr_init gets slots 1 (count) and 2 (stray), the next 3 and 4.
  is->is_index = intrcnt_index;
  intrcnt_index += 2;
  snprintf(straystr, sizeof straystr, "stray irq%d", is->is_pic->pic_vector(is));
  intrcnt_updatename(is);
  is->is_count = &intrcnt[is->is_index];
  intrcnt_setname(straystr, is->is_index + 1);
  is->is_straycount = &intrcnt[is->is_index + 1];
}

bool intr_pic_registered(struct pic *pic) {
  for (struct pic *p = pics; p != nullptr; p = p->pic_next)
    if (p == pic) return true;
  return false;
}

// Passed to intr_event_create with the source as its argument; it reverses the pic_disable_source
// done before a handler thread is scheduled.
void intr_enable_source(void *arg) {
  auto *is = static_cast<struct intsrc *>(arg);
  is->is_pic->pic_enable_source(is);
}
}  // namespace

int clkintr_pending;

extern "C" void intr_init(void *) {
  intrcnt_setname("???", 0);
  intrcnt_index = 1;
  pics = nullptr;
  for (auto &s : interrupt_sources) s = nullptr;
  if (!mtx_initialized(&intr_table_lock)) mtx_init(&intr_table_lock, "intr table", nullptr, MTX_SPIN);
}
SYSINIT(intr_init, SI_SUB_INTR, SI_ORDER_FIRST, intr_init, nullptr);

extern "C" int intr_register_pic(struct pic *pic) {
  mtx_lock_spin(&intr_table_lock);
  int error = 0;
  if (intr_pic_registered(pic)) {
    error = EBUSY;
  } else {
    pic->pic_next = nullptr;
    // Walking the link pointers appends at the tail without a special case for an empty list, and
    // keeps the order in which intr_suspend and intr_resume visit the controllers.
    struct pic **pp = &pics;
    while (*pp != nullptr) pp = &(*pp)->pic_next;
    *pp = pic;
  }
  mtx_unlock_spin(&intr_table_lock);
  return error;
}

extern "C" int intr_register_source(struct intsrc *isrc) {
  int vector = isrc->is_pic->pic_vector(isrc);
  if (vector < 0 || vector >= NUM_IO_INTS) return EINVAL;
  // A first look without the lock, which spares creating an event for a line already taken. It
  // settles nothing, so the test is repeated under the lock.
  if (interrupt_sources[vector] != nullptr) return EEXIST;
  int error = intr_event_create(&isrc->is_event, isrc, 0, intr_enable_source, "irq%d:", vector);
  if (error != 0) return error;
  mtx_lock_spin(&intr_table_lock);
  // Another caller may have claimed the slot while the event was being created with no lock held.
  // The loser destroys its own event and leaves the table alone.
  if (interrupt_sources[vector] != nullptr) {
    mtx_unlock_spin(&intr_table_lock);
    intr_event_destroy(isrc->is_event);
    isrc->is_event = nullptr;
    return EEXIST;
  }
  // Counters are assigned before the source enters the table, because intr_execute_handlers
  // increments them through is_count and is_straycount without checking for null.
  intrcnt_register(isrc);
  interrupt_sources[vector] = isrc;
  isrc->is_enabled = 0;
  mtx_unlock_spin(&intr_table_lock);
  return 0;
}

extern "C" struct intsrc *intr_lookup_source(int vector) {
  if (vector < 0 || vector >= NUM_IO_INTS) return nullptr;
  return interrupt_sources[vector];
}

extern "C" int intr_add_handler(const char *name, int vector, void (*handler)(void *), void *arg, int flags,
                                void **cookiep) {
  struct intsrc *isrc = intr_lookup_source(vector);
  if (isrc == nullptr) return EINVAL;
  int error = intr_event_add_handler(isrc->is_event, name, handler, arg, intr_priority(flags), flags, cookiep);
  if (error != 0) return error;
  // Copies the event's full name again now that a handler has been added, so the counter is listed
  // under the event's current name.
  intrcnt_updatename(isrc);
  mtx_lock_spin(&intr_table_lock);
  // is_enabled is tested and set under the lock so that one caller alone makes the pic_enable_intr
  // call; the call itself comes after the spin lock is released.
  if (!isrc->is_enabled) {
    isrc->is_enabled = 1;
    mtx_unlock_spin(&intr_table_lock);
    isrc->is_pic->pic_enable_intr(isrc);
  } else {
    mtx_unlock_spin(&intr_table_lock);
  }
  isrc->is_pic->pic_enable_source(isrc);
  return 0;
}

extern "C" int intr_remove_handler(void *cookie) { return intr_event_remove_handler(cookie); }

extern "C" int intr_config_intr(int vector, int trigger, int polarity) {
  struct intsrc *isrc = intr_lookup_source(vector);
  if (isrc == nullptr) return EINVAL;
  return isrc->is_pic->pic_config_intr(isrc, trigger, polarity);
}

extern "C" void intr_execute_handlers(struct intsrc *isrc, struct trapframe *frame) {
  struct thread *td = curthread;
  (*isrc->is_count)++;
  __curpcpu()->pc_cnt.v_intr++;
  int vector = isrc->is_pic->pic_vector(isrc);
  // IRQ 0 is flagged before the handler check, so even a stray on that line sets clkintr_pending.
  if (vector == 0) clkintr_pending = 1;

  struct intr_event *ie = isrc->is_event;
  if (ie == nullptr || ie->ie_handlers == nullptr) {
    // With nobody to service the line, it is disabled through its controller as well as
    // acknowledged. Strays 1 to 4 are logged one by one, the fifth logs the closing message, and
    // later ones are just counted.
    isrc->is_pic->pic_disable_source(isrc, PIC_EOI);
    (*isrc->is_straycount)++;
    if (*isrc->is_straycount < 5)
      kern_log(LOG_ERR, "stray irq%d\n", vector);
    else if (*isrc->is_straycount == 5)
      kern_log(LOG_CRIT, "too many stray irq %d's: not logging anymore\n", vector);
    return;
  }

  td->td_intr_nesting_level++;
  critical_enter();
  bool thread = false;
  for (struct intr_event_handler *ih = ie->ie_handlers; ih != nullptr; ih = ih->ih_next) {
    if (!(ih->ih_flags & IH_FAST)) {
      thread = true;
      continue;
    }
    // A fast handler registered with a null argument receives the trap frame instead.
    ih->ih_handler(ih->ih_argument != nullptr ? ih->ih_argument : frame);
  }
  // Threaded handlers run later, so the source is disabled along with the acknowledgement; a
  // level-triggered line still asserted by its device would otherwise interrupt again at once.
  // With fast handlers alone the device has been serviced and an EOI is enough.
  if (thread)
    isrc->is_pic->pic_disable_source(isrc, PIC_EOI);
  else
    isrc->is_pic->pic_eoi_source(isrc);
  critical_exit();
  if (thread) intr_event_schedule_thread(ie);
  td->td_intr_nesting_level--;
}

// The hook is optional: a controller with a null pic_suspend, such as the I/O APIC, is skipped.
// The hooks run with the spin lock held, so they must not sleep.
extern "C" void intr_suspend(void) {
  mtx_lock_spin(&intr_table_lock);
  for (struct pic *p = pics; p != nullptr; p = p->pic_next)
    if (p->pic_suspend != nullptr) p->pic_suspend(p);
  mtx_unlock_spin(&intr_table_lock);
}

extern "C" void intr_resume(void) {
  mtx_lock_spin(&intr_table_lock);
  for (struct pic *p = pics; p != nullptr; p = p->pic_next)
    if (p->pic_resume != nullptr) p->pic_resume(p);
  mtx_unlock_spin(&intr_table_lock);
}

// Takes a single slot, without a stray partner, from the same table the sources use. The caller
// counts through the returned pointer.
extern "C" void intrcnt_add(const char *name, uint32_t **countp) {
  mtx_lock_spin(&intr_table_lock);
  KASSERT(intrcnt_index < INTRCNT_COUNT, ("intrcnt_add: table full"));
  *countp = &intrcnt[intrcnt_index];
  intrcnt_setname(name, intrcnt_index);
  intrcnt_index++;
  mtx_unlock_spin(&intr_table_lock);
}

// The counter tables as whole blocks, from each start to its end symbol.
namespace {
int sysctl_intrnames(SYSCTL_HANDLER_ARGS) {
  return sysctl_handle_opaque(oidp, intrnames, static_cast<int>(eintrnames - intrnames), req);
}
int sysctl_intrcnt(SYSCTL_HANDLER_ARGS) {
  // The pointer difference counts 32-bit elements, so it is scaled to bytes; the names are
  // characters and need no scaling.
  return sysctl_handle_opaque(oidp, intrcnt, static_cast<int>((eintrcnt - intrcnt) * sizeof(uint32_t)), req);
}
}  // namespace
SYSCTL_PROC(_hw, OID_AUTO, intrnames, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_intrnames, "",
            "Interrupt Names");
SYSCTL_PROC(_hw, OID_AUTO, intrcnt, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_intrcnt, "",
            "Interrupt Counts");

// Debugger: the counters that ran, with their names, a page at a time.
extern "C" void db_show_intrcnt(intptr_t, bool, intptr_t, const char *) {
  int quit = 0;
  db_setup_paging(db_simple_pager, &quit, static_cast<int>(db_lines_per_page));
  const char *name = intrnames;
  // Counter and name advance together, also past zero counters, or later counts would print beside
  // the wrong name. An empty name marks the first slot not yet handed out.
  for (uint32_t *c = intrcnt; c < eintrcnt && *name != '\0' && !quit; c++) {
    if (*c != 0) db_printf("%s\t%lu\n", name, static_cast<u_long>(*c));
    name += strlen(name) + 1;
  }
}

// Debugger "irqs": every registered line's event, with its handlers when
// asked for verbosely, a page at a time.
extern "C" void db_show_irqs(intptr_t, bool, intptr_t, const char *modif) {
  bool verbose = modif != nullptr && strcmp(modif, "v") == 0;
  int quit = 0;
  db_setup_paging(db_simple_pager, &quit, static_cast<int>(db_lines_per_page));
  for (int i = 0; i < NUM_IO_INTS && !quit; i++) {
    if (interrupt_sources[i] == nullptr || interrupt_sources[i]->is_event == nullptr) continue;
    db_dump_intr_event(interrupt_sources[i]->is_event, verbose);
  }
}

DB_SHOW_COMMAND_RECORD(intrcnt, db_show_intrcnt);
DB_SHOW_COMMAND_RECORD(irqs, db_show_irqs);
