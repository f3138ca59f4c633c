// Interrupt events, their handlers and interrupt threads, and software
// interrupts.

#include "sys/interrupt.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/stdarg.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "ddb/db_variables.h"
#include "ddb/ddb.h"
#include "dev/random/randomdev.h"

// Runs interrupt handlers in kernel threads. An event holds a list of handlers sorted by priority
// and gets a thread when its first handler that is not fast is added. Scheduling an event sets
// it_need and wakes the thread, which makes passes over the handlers until no request is left and
// then waits again. Software interrupts use the same path, with a request flag on each handler as
// well. ie_lock guards an event's handler list, while sched_lock guards the thread's waiting state
// and closes the gap between a new request and going to sleep.
MALLOC_DEFINE(M_ITHREAD, "ithread", "Interrupt Threads");

// Compared with the number of passes a thread has made since it last waited; 0 turns the
// throttling off.
int intr_storm_threshold = 500;
TUNABLE_INT("hw.intr_storm_threshold", &intr_storm_threshold);
struct intr_event *clk_ithd;
struct intr_event *tty_ithd;
// Handler cookies filled in by start_softintr, in the form that swi_sched takes.
void *softclock_ih;
void *vm_ih;

SYSCTL_INT(_hw, OID_AUTO, intr_storm_threshold, CTLFLAG_RW, &intr_storm_threshold, 0,
           "Number of consecutive interrupts before storm protection is enabled");

namespace {
struct intr_event *event_list;
// Points at the link that the next event will be stored in: the head while the list is empty,
// otherwise the last event's ie_list_next.
struct intr_event **event_list_lastp = &event_list;
struct mtx event_list_lock;

// The list is guarded by the sleep pool's mutex for the list's address. An
// event made before the pool exists (early in start-up, single-threaded)
// takes a mutex of the list's own.
struct mtx *event_list_mtx() {
  if (mtxpool_sleep != nullptr) return mtx_pool_find(mtxpool_sleep, &event_list);
  if (!mtx_initialized(&event_list_lock)) mtx_init(&event_list_lock, "intr event list", nullptr, MTX_DEF);
  return &event_list_lock;
}

void ithread_loop(void *arg);

// Gives the thread the event's full name and the priority of the first handler. The list is sorted
// with the lowest number first, so that is the most urgent one; with no handlers the thread drops
// to PRI_MAX_ITHD.
void ithread_update(struct ithread *ithd) {
  struct intr_event *ie = ithd->it_event;
  struct thread *td = ithd->it_thread;
  struct proc *p = td->td_proc;
  strlcpy(p->p_comm, ie->ie_fullname, sizeof(p->p_comm));
  mtx_lock_spin(&sched_lock);
  sched_prio(td, ie->ie_handlers != nullptr ? ie->ie_handlers->ih_pri : PRI_MAX_ITHD);
  mtx_unlock_spin(&sched_lock);
}

// Rebuilds what depends on the handler list: the full name, the entropy flag and the thread's name
// and priority. It runs after each addition or removal, with ie_lock held. A name "irq14:" with a
// handler "ata0" becomes "irq14: ata0".
void intr_event_update(struct intr_event *ie) {
  strlcpy(ie->ie_fullname, ie->ie_name, sizeof(ie->ie_fullname));
  ie->ie_flags &= ~IE_ENTROPY;
  int missed = 0;
  bool first = true;
  for (struct intr_event_handler *ih = ie->ie_handlers; ih != nullptr; ih = ih->ih_next) {
    // The strict comparison leaves room for the space and the terminating null.
    if (strlen(ie->ie_fullname) + strlen(ih->ih_name) + 1 < sizeof(ie->ie_fullname)) {
      strlcat(ie->ie_fullname, " ", sizeof(ie->ie_fullname));
      strlcat(ie->ie_fullname, ih->ih_name, sizeof(ie->ie_fullname));
      first = false;
    } else {
      // A name that does not fit is only counted; a shorter one later in the list may still be
      // added.
      missed++;
    }
    if (ih->ih_flags & IH_ENTROPY) ie->ie_flags |= IE_ENTROPY;
  }
  // Marks each omitted name with a '+'. Once the buffer is full the last character is overwritten
  // instead, first with '+' and then with '*', which ends the loop: a full name ending in "a" with
  // two names missing ends in '*'.
  while (missed-- > 0) {
    size_t len = strlen(ie->ie_fullname);
    if (len + 1 == sizeof(ie->ie_fullname)) {
      if (ie->ie_fullname[len - 1] == '+')
        ie->ie_fullname[len - 1] = '*';
      else
        ie->ie_fullname[len - 1] = '+';
      if (ie->ie_fullname[len - 1] == '*') break;
    } else if (first) {
      strlcat(ie->ie_fullname, " +", sizeof(ie->ie_fullname));
      first = false;
    } else {
      strlcat(ie->ie_fullname, "+", sizeof(ie->ie_fullname));
    }
  }
  if (ie->ie_thread != nullptr) {
    struct ithread *ithd = ie->ie_thread;
    struct proc *p = ithd->it_thread->td_proc;
    (void)p;
    ithread_update(ithd);
  }
}

// Makes a thread that is parked as if it were waiting for an interrupt. The caller must set
// it_event before the first wake, because ithread_loop runs the handlers of that event. The
// function may sleep.
struct ithread *ithread_create(const char *name) {
  auto *ithd = static_cast<struct ithread *>(malloc(sizeof(struct ithread), M_ITHREAD, M_WAITOK | M_ZERO));
  struct proc *p;
  // Created stopped, so the thread can't run before it_thread is set below.
  int error = kthread_create(ithread_loop, ithd, &p, RFSTOPPED | RFHIGHPID, 0, "%s", name);
  if (error) panic("kthread_create() failed with %d", error);
  struct thread *td = FIRST_THREAD_IN_PROC(p);
  mtx_lock_spin(&sched_lock);
  if (td->td_ksegrp != nullptr) td->td_ksegrp->kg_pri_class = PRI_ITHD;
  td->td_state = TDS_INHIBITED;
  td->td_inhibitors |= TDI_IWAIT;
  mtx_unlock_spin(&sched_lock);
  td->td_pflags |= TDP_ITHREAD;
  ithd->it_thread = td;
  return ithd;
}

// Makes a thread that awaits an interrupt runnable.
void ithread_wake(struct thread *td) {
  // Called with sched_lock held. A thread that is not waiting needs no wake: it tests it_need and
  // IT_DEAD again before it sleeps.
  if ((td->td_inhibitors & TDI_IWAIT) == 0) return;
  td->td_inhibitors &= ~TDI_IWAIT;
  // Another inhibitor still keeps the thread from running.
  if (td->td_inhibitors == 0) {
    td->td_state = TDS_CAN_RUN;
    // The lock is released around setrunqueue and taken again, so callers must not rely on state
    // they read under it before this call.
    mtx_unlock_spin(&sched_lock);
    setrunqueue(td, SRQ_INTR);
    mtx_lock_spin(&sched_lock);
  }
}

// Only marks and wakes the thread; ithread_loop then frees the ithread itself, so the caller must
// drop its pointer.
void ithread_destroy2(struct ithread *ithd) {
  mtx_lock_spin(&sched_lock);
  ithd->it_flags |= IT_DEAD;
  ithread_wake(ithd->it_thread);
  mtx_unlock_spin(&sched_lock);
}

void ithread_execute_handlers(struct intr_event *ie) {
  struct intr_event_handler *next;
  for (struct intr_event_handler *ih = ie->ie_handlers; ih != nullptr; ih = next) {
    // Read before anything else, because a dead handler may be freed by its remover as soon as
    // ie_lock is released below.
    next = ih->ih_next;
    // Finishes a removal begun in intr_event_remove_handler, which sleeps on this handler until
    // IH_DEAD is cleared. Unlinking here, between handler calls, means that the thread is not
    // inside the handler when it goes away.
    if (ih->ih_flags & IH_DEAD) {
      mtx_lock(&ie->ie_lock);
      if (ih->ih_next != nullptr)
        ih->ih_next->ih_prevp = ih->ih_prevp;
      else
        ie->ie_handlers_lastp = ih->ih_prevp;
      *ih->ih_prevp = ih->ih_next;
      ih->ih_flags &= ~IH_DEAD;
      wakeup(ih);
      mtx_unlock(&ie->ie_lock);
      continue;
    }
    if (ie->ie_flags & IE_SOFT) {
      if (ih->ih_need == 0) continue;
      // Cleared before the call, so that a swi_sched arriving while the handler runs causes
      // another run.
      ih->ih_need = 0;
    }
    if (ih->ih_flags & IH_FAST) continue;
    // Handlers not marked as MP-safe run under Giant.
    bool giant = (ih->ih_flags & IH_MPSAFE) == 0;
    if (giant) mtx_lock(&Giant);
    ih->ih_handler(ih->ih_argument);
    if (giant) mtx_unlock(&Giant);
  }
  // With the default of 500, the first 500 passes without a wait raise the count from 0 to 500,
  // and from pass 501 on each pass sleeps for one tick. The count returns to 0 when the thread
  // waits for work.
  if (intr_storm_threshold != 0 && ie->ie_count >= intr_storm_threshold) {
    if (!ie->ie_warned) {
      printf("Interrupt storm detected on \"%s\"; throttling interrupt source\n", ie->ie_name);
      ie->ie_warned = 1;
    }
    tsleep(&ie->ie_count, 0, "istorm", 1);
  } else {
    ie->ie_count++;
  }
  // Comes after the handlers and any throttling pause. Events made by swi_add have no enable
  // function.
  if (ie->ie_enable != nullptr) ie->ie_enable(ie->ie_source);
}

void ithread_loop(void *arg) {
  auto *ithd = static_cast<struct ithread *>(arg);
  struct thread *td = ithd->it_thread;
  struct intr_event *ie = ithd->it_event;
  if (ie != nullptr) ie->ie_count = 0;
  for (;;) {
    if (ithd->it_flags & IT_DEAD) {
      // The thread owns its ithread once IT_DEAD is set.
      free(ithd, M_ITHREAD);
      kthread_exit(0);
      td->td_state = TDS_INACTIVE;
      return;
    }
    ie = ithd->it_event;
    while (ithd->it_need) {
      // Cleared before the pass, so that a request arriving during the pass leads to another one.
      ithd->it_need = 0;
      ithread_execute_handlers(ie);
    }
    mtx_lock_spin(&sched_lock);
    // Tested again under sched_lock. A scheduler sets it_need before taking that lock to wake the
    // thread, so either the request is seen here or the wake finds the thread already waiting;
    // without this test a request could be lost.
    if (!ithd->it_need && !(ithd->it_flags & IT_DEAD)) {
      td->td_state = TDS_INHIBITED;
      td->td_inhibitors |= TDI_IWAIT;
      ie->ie_count = 0;
      mi_switch(SW_VOL, nullptr);
    }
    mtx_unlock_spin(&sched_lock);
  }
}

// Takes the handler off the list without freeing it. ih_prevp points at the link that leads to
// this handler, either the list head or the previous ih_next, so the first handler needs no
// special case.
void handler_unlink(struct intr_event *ie, struct intr_event_handler *ih) {
  if (ih->ih_next != nullptr)
    ih->ih_next->ih_prevp = ih->ih_prevp;
  else
    ie->ie_handlers_lastp = ih->ih_prevp;
  *ih->ih_prevp = ih->ih_next;
}
}  // namespace

extern "C" int intr_event_create(struct intr_event **event, void *source, int flags, void (*enable)(void *),
                                 const char *fmt, ...) {
  // IE_SOFT is the only flag a caller may pass; the others are kept by this code.
  if ((flags & ~IE_SOFT) != 0) return EINVAL;
  auto *ie = static_cast<struct intr_event *>(malloc(sizeof(struct intr_event), M_ITHREAD, M_WAITOK | M_ZERO));
  ie->ie_source = source;
  ie->ie_enable = enable;
  ie->ie_flags = flags;
  ie->ie_handlers = nullptr;
  // An empty list's tail pointer refers to the head, so the first append also sets the head.
  ie->ie_handlers_lastp = &ie->ie_handlers;
  mtx_init(&ie->ie_lock, "intr event", nullptr, MTX_DEF);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(ie->ie_name, sizeof(ie->ie_name), fmt, ap);
  va_end(ap);
  strlcpy(ie->ie_fullname, ie->ie_name, sizeof(ie->ie_fullname));
  mtx_lock(event_list_mtx());
  ie->ie_list_next = nullptr;
  ie->ie_list_prevp = event_list_lastp;
  *event_list_lastp = ie;
  event_list_lastp = &ie->ie_list_next;
  mtx_unlock(event_list_mtx());
  if (event != nullptr) *event = ie;
  return 0;
}

extern "C" int intr_event_destroy(struct intr_event *ie) {
  mtx_lock(&ie->ie_lock);
  // The handlers must be removed first; the event is left untouched when some remain.
  if (ie->ie_handlers != nullptr) {
    mtx_unlock(&ie->ie_lock);
    return EBUSY;
  }
  // The list lock is taken inside ie_lock; code that needs both must keep this order.
  mtx_lock(event_list_mtx());
  if (ie->ie_list_next != nullptr)
    ie->ie_list_next->ie_list_prevp = ie->ie_list_prevp;
  else
    event_list_lastp = ie->ie_list_prevp;
  *ie->ie_list_prevp = ie->ie_list_next;
  mtx_unlock(event_list_mtx());
  if (ie->ie_thread != nullptr) {
    ithread_destroy2(ie->ie_thread);
    ie->ie_thread = nullptr;
  }
  mtx_unlock(&ie->ie_lock);
  mtx_destroy(&ie->ie_lock);
  free(ie, M_ITHREAD);
  return 0;
}

extern "C" int ithread_destroy(struct intr_event *ie) { return intr_event_destroy(ie); }

// Inserts a handler in priority order and creates the event's thread if the handler needs one and
// there is none yet. It may sleep, both in the allocation and while a thread is being made.
extern "C" int intr_event_add_handler(struct intr_event *ie, const char *name, void (*handler)(void *), void *arg,
                                      u_char pri, int flags, void **cookiep) {
  if (ie == nullptr || name == nullptr || handler == nullptr) return EINVAL;
  auto *ih = static_cast<struct intr_event_handler *>(
      malloc(sizeof(struct intr_event_handler), M_ITHREAD, M_WAITOK | M_ZERO));
  ih->ih_handler = handler;
  ih->ih_argument = arg;
  // The string is not copied, so it must stay valid as long as the handler exists.
  ih->ih_name = name;
  ih->ie_event = ie;
  ih->ih_pri = pri;
  if (flags & INTR_FAST)
    ih->ih_flags = IH_FAST;
  else if (flags & INTR_EXCL)
    ih->ih_flags = IH_EXCLUSIVE;
  if (flags & INTR_MPSAFE) ih->ih_flags |= IH_MPSAFE;
  if (flags & INTR_ENTROPY) ih->ih_flags |= IH_ENTROPY;

  mtx_lock(&ie->ie_lock);
  // An exclusive handler is alone on its event, so looking at the first entry is enough to find
  // one.
  if (ie->ie_handlers != nullptr && ((flags & INTR_EXCL) || (ie->ie_handlers->ih_flags & IH_EXCLUSIVE))) {
    mtx_unlock(&ie->ie_lock);
    free(ih, M_ITHREAD);
    return EINVAL;
  }
  // Finds the first handler with a larger number, so equal priorities stay in the order they were
  // added: adding 8 to 4, 8, 12 puts it just before 12.
  struct intr_event_handler *temp = ie->ie_handlers;
  while (temp != nullptr && temp->ih_pri <= ih->ih_pri) temp = temp->ih_next;
  if (temp != nullptr) {
    ih->ih_next = temp;
    ih->ih_prevp = temp->ih_prevp;
    *temp->ih_prevp = ih;
    temp->ih_prevp = &ih->ih_next;
  } else {
    ih->ih_next = nullptr;
    ih->ih_prevp = ie->ie_handlers_lastp;
    *ie->ie_handlers_lastp = ih;
    ie->ie_handlers_lastp = &ih->ih_next;
  }
  intr_event_update(ie);

  if ((ih->ih_flags & IH_FAST) == 0) {
    // IE_ADDING_THREAD lets one caller create the thread while others sleep on the event and test
    // again when woken. ie_lock has to be dropped meanwhile because ithread_create can sleep.
    while (ie->ie_thread == nullptr) {
      if (ie->ie_flags & IE_ADDING_THREAD) {
        msleep(ie, &ie->ie_lock, 0, "ithread", 0);
      } else {
        ie->ie_flags |= IE_ADDING_THREAD;
        mtx_unlock(&ie->ie_lock);
        struct ithread *it = ithread_create("intr: newborn");
        mtx_lock(&ie->ie_lock);
        ie->ie_flags &= ~IE_ADDING_THREAD;
        ie->ie_thread = it;
        it->it_event = ie;
        // The earlier intr_event_update found no thread, so the "intr: newborn" name and the
        // priority are set here.
        ithread_update(it);
        wakeup(ie);
      }
    }
  }
  mtx_unlock(&ie->ie_lock);
  // The cookie is the handler itself; it becomes invalid once the handler is removed.
  if (cookiep != nullptr) *cookiep = ih;
  return 0;
}

// Returns once the handler is off the list and freed. If the thread is active it waits for that
// thread to let go of the handler, so a handler must not remove itself from its own interrupt
// thread: it would wait for itself.
extern "C" int intr_event_remove_handler(void *cookie) {
  auto *handler = static_cast<struct intr_event_handler *>(cookie);
  if (handler == nullptr) return EINVAL;
  struct intr_event *ie = handler->ie_event;
  mtx_lock(&ie->ie_lock);
  // An event without a thread has no pass in progress, so the handler can be unlinked at once.
  if (ie->ie_thread == nullptr) {
    handler_unlink(ie, handler);
    mtx_unlock(&ie->ie_lock);
    free(handler, M_ITHREAD);
    return 0;
  }
  mtx_lock_spin(&sched_lock);
  struct thread *td = ie->ie_thread->it_thread;
  // An active thread may be using the list, so it is left to unlink the handler, and it_need makes
  // sure of another pass. If the thread is waiting, sched_lock keeps it from being woken during
  // the unlink; during cold start the handler is unlinked directly too.
  if ((td->td_inhibitors & TDI_IWAIT) == 0 && !cold) {
    handler->ih_flags |= IH_DEAD;
    ie->ie_thread->it_need = 1;
  } else {
    handler_unlink(ie, handler);
  }
  mtx_unlock_spin(&sched_lock);
  while (handler->ih_flags & IH_DEAD) msleep(handler, &ie->ie_lock, 0, "iev_rmh", 0);
  // The handler is off the list by now, so its name and priority drop out.
  intr_event_update(ie);
  mtx_unlock(&ie->ie_lock);
  free(handler, M_ITHREAD);
  return 0;
}

extern "C" int ithread_remove_handler(void *cookie) { return intr_event_remove_handler(cookie); }
extern "C" int swi_remove(void *cookie) { return intr_event_remove_handler(cookie); }

extern "C" int intr_event_schedule_thread(struct intr_event *ie) {
  // An event without handlers or without a thread can't be scheduled; nothing is recorded for
  // later.
  if (ie == nullptr || ie->ie_handlers == nullptr || ie->ie_thread == nullptr) return EINVAL;
  if (harvest.interrupt && (ie->ie_flags & IE_ENTROPY)) {
    // The sample is two i386 words: the interrupted thread and the event.
    uint32_t entropy[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(curthread)),
                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ie))};
    random_harvest(entropy, sizeof entropy, 2, 0, RANDOM_INTERRUPT);
  }
  struct ithread *it = ie->ie_thread;
  // Has to be set before the wake: ithread_loop tests it under sched_lock before it goes to sleep.
  it->it_need = 1;
  mtx_lock_spin(&sched_lock);
  ithread_wake(it->it_thread);
  mtx_unlock_spin(&sched_lock);
  return 0;
}

// Only the low seven bits choose the priority, so other flags may be passed along; a value that
// matches no case panics.
extern "C" u_char intr_priority(int flags) {
  switch (flags & 0x7f) {
    case INTR_TYPE_CLK:
      return PI_REALTIME;
    case INTR_TYPE_TTY:
      return PI_TTYLOW;
    case INTR_TYPE_BIO:
    case INTR_TYPE_DISK:
      return PI_DISK;
    case INTR_TYPE_NET:
      return PI_NET;
    case INTR_TYPE_AV:
      return PI_AV;
    case INTR_TYPE_DULL:
      return PI_DULL;
    default:
      panic("intr_priority: no interrupt type in flags");
  }
}

extern "C" int swi_add(struct intr_event **eventp, const char *name, void (*handler)(void *), void *arg, int pri,
                       int flags, void **cookiep) {
  // Fast handlers are refused because the interrupt thread skips them, and a software handler has
  // no other way to run here.
  if (flags & (INTR_FAST | INTR_ENTROPY)) return EINVAL;
  struct intr_event *ie;
  // A caller can share one event among several handlers by passing the same pointer again: a null
  // event is created and stored back, an existing one must be a software event.
  if (eventp != nullptr && *eventp != nullptr) {
    ie = *eventp;
    if ((ie->ie_flags & IE_SOFT) == 0) return EINVAL;
  } else {
    int error = intr_event_create(&ie, nullptr, IE_SOFT, nullptr, "swi%d:", pri);
    if (error) return error;
    if (eventp != nullptr) *eventp = ie;
  }
  // Each software level is four priority steps apart: level 2 gets PI_SOFT + 8.
  return intr_event_add_handler(ie, name, handler, arg, static_cast<u_char>(pri * 4 + PI_SOFT), flags, cookiep);
}

extern "C" void swi_sched(void *cookie, int flags) {
  auto *ih = static_cast<struct intr_event_handler *>(cookie);
  cnt.v_intr++;
  // Set before the event is scheduled, so the pass that follows finds it. With SWI_NOWAKE the
  // handler waits for the event's next pass, whatever causes it.
  ih->ih_need = 1;
  if (!(flags & SWI_NOWAKE)) intr_event_schedule_thread(ih->ie_event);
}

extern "C" void start_softintr(void *) {
  struct intr_event *vm_ie = nullptr;
  if (swi_add(&clk_ithd, "clock", softclock, nullptr, SWI_CLOCK, INTR_MPSAFE, &softclock_ih) ||
      swi_add(&vm_ie, "vm", swi_vm, nullptr, SWI_VM, INTR_MPSAFE, &vm_ih))
    panic("died while creating standard software ithreads");
  // The thread exists by now, because adding the clock handler, which is not fast, created it.
  struct proc *p = clk_ithd->ie_thread->it_thread->td_proc;
  PROC_LOCK(p);
  p->p_flag |= P_NOLOAD;
  PROC_UNLOCK(p);
}
SYSINIT(start_softintr, SI_SUB_SOFTINTR, SI_ORDER_FIRST, start_softintr, nullptr);

// Debugger commands.

namespace {
// Returns a label four characters wide to keep the columns aligned. Any other priority below
// PI_SOFT is printed into buf, which needs at least 5 bytes: 7 becomes three spaces and "7".
const char *handler_class(u_char pri, char *buf) {
  switch (pri) {
    case PI_REALTIME: return "CLK ";
    case PI_AV: return "AV  ";
    case PI_TTYHIGH:
    case PI_TTYLOW: return "TTY ";
    case PI_TAPE: return "TAPE";
    case PI_NET: return "NET ";
    case PI_DISK:
    case PI_DISKLOW: return "DISK";
    case PI_DULL: return "DULL";
    default:
      if (pri >= PI_SOFT) return "SWI ";
      snprintf(buf, 5, "%4u", pri);
      return buf;
  }
}

void db_dump_intrhand(struct intr_event_handler *ih) {
  char buf[8];
  db_printf("\t%-10s ", ih->ih_name);
  db_printf("%s", handler_class(ih->ih_pri, buf));
  db_printf(" ");
  db_printsym(static_cast<db_expr_t>(reinterpret_cast<uintptr_t>(ih->ih_handler)), DB_STGY_PROC);
  db_printf("(%p)", ih->ih_argument);
  // The braces appear only when there is something to list. The separator starts empty, so two
  // flags print as " {FAST, MPSAFE}".
  if (ih->ih_need || (ih->ih_flags & (IH_FAST | IH_EXCLUSIVE | IH_ENTROPY | IH_DEAD | IH_MPSAFE))) {
    const char *sep = "";
    db_printf(" {");
    struct { int bit; const char *label; } labels[] = {{IH_FAST, "FAST"}, {IH_EXCLUSIVE, "EXCL"},
        {IH_ENTROPY, "ENTROPY"}, {IH_DEAD, "DEAD"}, {static_cast<int>(IH_MPSAFE), "MPSAFE"}};
    for (auto &l : labels) {
      if (ih->ih_flags & l.bit) {
        db_printf("%s%s", sep, l.label);
        sep = ", ";
      }
    }
    if (ih->ih_need) db_printf("%sNEED", sep);
    db_printf("}");
  }
  db_printf("\n");
}
}  // namespace

// One event as the show commands print it: its name, its thread, its
// flags, and with `handlers` one line per handler.
extern "C" void db_dump_intr_event(struct intr_event *ie, int handlers) {
  db_printf("%s ", ie->ie_fullname);
  if (ie->ie_thread != nullptr)
    db_printf("(pid %d)", static_cast<int>(ie->ie_thread->it_thread->td_proc->p_pid));
  else
    db_printf("(no thread)");
  // An event without a thread can't have a request pending.
  bool need = ie->ie_thread != nullptr && ie->ie_thread->it_need;
  if ((ie->ie_flags & (IE_SOFT | IE_ENTROPY | IE_ADDING_THREAD)) || need) {
    const char *sep = "";
    db_printf(" {");
    if (ie->ie_flags & IE_SOFT) { db_printf("%sSOFT", sep); sep = ", "; }
    if (ie->ie_flags & IE_ENTROPY) { db_printf("%sENTROPY", sep); sep = ", "; }
    if (ie->ie_flags & IE_ADDING_THREAD) { db_printf("%sADDING_THREAD", sep); sep = ", "; }
    if (need) db_printf("%sNEED", sep);
    db_printf("}");
  }
  db_printf("\n");
  if (handlers)
    for (struct intr_event_handler *ih = ie->ie_handlers; ih != nullptr; ih = ih->ih_next) db_dump_intrhand(ih);
}

extern "C" void db_show_intr(intptr_t, bool, intptr_t, const char *modif) {
  bool verbose = false, all = false;
  // 'v' adds a line for each handler and 'a' includes events without handlers; other letters are
  // ignored, and a null modifier is accepted.
  for (const char *m = modif; m != nullptr && *m != '\0'; m++) {
    if (*m == 'v') verbose = true;
    if (*m == 'a') all = true;
  }
  int quit = 0;
  // The pager sets quit through this pointer, which ends the walk below early.
  db_setup_paging(db_simple_pager, &quit, static_cast<int>(db_lines_per_page));
  for (struct intr_event *ie = event_list; ie != nullptr && !quit; ie = ie->ie_list_next) {
    if (ie->ie_handlers == nullptr && !all) continue;
    db_dump_intr_event(ie, verbose);
  }
}
DB_SHOW_COMMAND_RECORD(intr, db_show_intr);
