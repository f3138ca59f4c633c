// The kernel debugger interface: back-end selection, entry and traps, the
// console break sequence, the debugger's current thread, fault recovery and
// stack traces.

#include "sys/kdb.h"

#include "sys/errno.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/pcb.h"

// Connects the kernel to one of several debugger back-ends and offers them thread lookup, fault
// recovery and stack traces. kdb_init picks the back-end; kdb_enter raises a breakpoint whose trap
// reaches kdb_trap, which publishes the trapped context in the kdb_ globals and runs the
// back-end's trap handler. kdb_active is nonzero for the length of that call and turns away nested
// entries and back-end changes through sysctl. The stack functions work on caller-owned buffers
// and do not depend on a debugger session.
MALLOC_DEFINE(M_STACK, "stack", "Stack Traces");

extern void (*dogreset)(int);

// Services of other subsystems, used when they are linked in.
extern "C" {
// An undefined weak function has a null address, so each of these is tested before it is called.
void cndbctl(int on) __attribute__((weak));
void makectx(struct trapframe *tf, struct pcb *pcb) __attribute__((weak));
void critical_enter(void) __attribute__((weak));
void critical_exit(void) __attribute__((weak));
}

int kdb_active;
struct kdb_dbbe *kdb_dbbe;
struct trapframe *kdb_frame;
struct pcb *kdb_pcb;
// The selected thread and its registers; kdb_thr_select sets both together, so they match.
struct thread *kdb_thread;
struct pcb *kdb_thrctx;
void (*plev_kdb_callback)(int);
int just_left_kernel_debugger;

// The back-end that is never available.
KDB_BACKEND(null, nullptr, nullptr, nullptr);

namespace {
struct kdb_jmpbuf *kdb_jmpbufp;
// The register context of the trapped thread, built at each entry.
struct pcb kdb_pcb_store;

void pat_watchdog(int how) {
  if (dogreset != nullptr) dogreset(how);
}
}  // namespace

extern "C" {

void kdb_init(void) {
  // Starting at -1 with a strict comparison lets priority 0 win, while a negative one marks the
  // back-end unavailable. The first of equals is kept: priorities 0, 5, 5 select the second
  // back-end.
  int cur_pri = -1;
  kdb_active = 0;
  kdb_dbbe = nullptr;
  struct kdb_dbbe **iter;
  SET_FOREACH(iter, kdb_dbbe_set) {
    struct kdb_dbbe *be = *iter;
    int pri = be->dbbe_init != nullptr ? be->dbbe_init() : -1;
    be->dbbe_active = pri < 0 ? -1 : 0;
    if (pri > cur_pri) {
      cur_pri = pri;
      kdb_dbbe = be;
    }
  }
  if (kdb_dbbe != nullptr) {
    printf("KDB: debugger backends:");
    SET_FOREACH(iter, kdb_dbbe_set) {
      if ((*iter)->dbbe_active == 0) printf(" %s", (*iter)->dbbe_name);
    }
    printf("\n");
    printf("KDB: current backend: %s\n", kdb_dbbe->dbbe_name);
  }
}

// Only a back-end that kdb_init found available can be chosen; on EINVAL the current one stays.
int kdb_dbbe_select(const char *name) {
  struct kdb_dbbe **iter;
  SET_FOREACH(iter, kdb_dbbe_set) {
    struct kdb_dbbe *be = *iter;
    if (be->dbbe_active == 0 && strcmp(be->dbbe_name, name) == 0) {
      kdb_dbbe = be;
      return 0;
    }
  }
  return EINVAL;
}

void kdb_enter(const char *why) {
  // Without a back-end nobody would handle the breakpoint, and inside the debugger it would trap
  // again.
  if (kdb_dbbe == nullptr || kdb_active) return;
  pat_watchdog(0);
  if (why != nullptr) printf("KDB: enter: %s\n", why);
  breakpoint();  // the trap handler hands the breakpoint trap to kdb_trap
  pat_watchdog(-1);
}

// Returns 0 when the trap was not taken, so the caller must deal with it, else what the back-end
// returned.
int kdb_trap(int type, int code, struct trapframe *tf) {
  if (kdb_dbbe == nullptr || kdb_dbbe->dbbe_trap == nullptr) return 0;
  if (kdb_active) return 0;
  pat_watchdog(0);
  // The critical section spans the whole session, so this thread is not preempted while kdb_active
  // is set.
  if (critical_enter != nullptr) critical_enter();
  kdb_active++;
  if (kdb_active == 1) {
    if (cndbctl != nullptr) cndbctl(1);
    if (plev_kdb_callback != nullptr) plev_kdb_callback(1);
  }
  kdb_frame = tf;
  bzero(&kdb_pcb_store, sizeof kdb_pcb_store);
  kdb_pcb = &kdb_pcb_store;
  if (makectx != nullptr && tf != nullptr) makectx(tf, kdb_pcb);
  // Must follow the setup of kdb_pcb: for curthread, kdb_thr_ctx returns that pointer.
  kdb_thr_select(curthread);
  int handled = kdb_dbbe->dbbe_trap(type, code);
  kdb_active--;
  if (kdb_active == 0 && cndbctl != nullptr) cndbctl(0);
  if (plev_kdb_callback != nullptr) plev_kdb_callback(0);
  just_left_kernel_debugger = 1;
  if (critical_exit != nullptr) critical_exit();
  return handled;
}

void kdb_backtrace(void) {
  if (kdb_dbbe != nullptr && kdb_dbbe->dbbe_trace != nullptr) {
    printf("KDB: stack backtrace:\n");
    kdb_dbbe->dbbe_trace();
  }
}

// Recognises the keys CR, '~', 2 in a row, with the progress kept in the caller's state. CR sets
// it to '~', the tilde then sets it to 2, and key 2 returns KDB_REQ_DEBUGGER and clears it. Any
// other key resets it, and a CR restarts the sequence at any point.
int kdb_alt_break(int key, int *state) {
  int brk = 0;
  switch (key) {
    case '\r':
      *state = '~';
      break;
    case '~':
      *state = *state == '~' ? 2 : 0;
      break;
    case 2:
      if (*state == 2) brk = KDB_REQ_DEBUGGER;
      *state = 0;
      break;
    default:
      *state = 0;
      break;
  }
  return brk;
}

// Returns the previous buffer so that nested users can put it back when done. An installed buffer
// must stay valid, as kdb_reenter jumps through it.
struct kdb_jmpbuf *kdb_jmpbuf(struct kdb_jmpbuf *buf) {
  struct kdb_jmpbuf *old = kdb_jmpbufp;
  kdb_jmpbufp = buf;
  return old;
}

// Does not return when a session is active and a buffer is installed; otherwise it does nothing,
// and callers must cope with that.
void kdb_reenter(void) {
  if (!kdb_active || kdb_jmpbufp == nullptr) return;
  longjmp(&kdb_jmpbufp->buf);
}

struct pcb *kdb_thr_ctx(struct thread *td) {
  // The running thread's td_pcb dates from its last switch, so the context captured at the trap is
  // used instead.
  if (td == curthread) return kdb_pcb;
  return td->td_pcb;  // saved at its last switch
}

// Every thread of every resident process, in the order of the process list.
namespace {
struct thread *first_thread_from(struct proc *p) {
  for (; p != nullptr; p = proclist::next(p))
    if ((p->p_sflag & PS_INMEM) && p->p_threads != nullptr) return p->p_threads;
  return nullptr;
}
}  // namespace
struct thread *kdb_thr_first(void) { return first_thread_from(proclist::of(allproc).first()); }
// Goes on to the next process once this one's threads run out. No lock is taken, so the lists must
// hold still during a walk.
struct thread *kdb_thr_next(struct thread *td) {
  if (td->td_pnext != nullptr) return td->td_pnext;
  struct proc *p = td->td_proc;
  if (p == nullptr) return nullptr;
  return first_thread_from(proclist::next(p));
}

struct thread *kdb_thr_from_pid(pid_t pid) {
  for (struct thread *td = kdb_thr_first(); td != nullptr; td = kdb_thr_next(td))
    if (td->td_proc != nullptr && td->td_proc->p_pid == pid) return td;
  return nullptr;
}

struct thread *kdb_thr_lookup(int32_t tid) {
  for (struct thread *td = kdb_thr_first(); td != nullptr; td = kdb_thr_next(td))
    if (td->td_tid == tid) return td;
  return nullptr;
}

// A null thread leaves the earlier selection in place.
int kdb_thr_select(struct thread *td) {
  if (td == nullptr) return EINVAL;
  kdb_thread = td;
  kdb_thrctx = kdb_thr_ctx(td);
  return 0;
}

// May sleep; the caller owns the result and frees it with stack_destroy.
struct stack *stack_create(void) {
  return static_cast<struct stack *>(malloc(sizeof(struct stack), M_STACK, M_WAITOK | M_ZERO));
}

void stack_destroy(struct stack *st) { free(st, M_STACK); }

void stack_zero(struct stack *st) { bzero(st, sizeof *st); }

void stack_copy(const struct stack *src, struct stack *dst) { bcopy(src, dst, sizeof *dst); }

// A full stack drops the pc and returns -1, so the entries stored first are the ones kept.
int stack_put(struct stack *st, vm_offset_t pc) {
  if (st->depth < KDB_STACK_DEPTH) {
    st->pcs[st->depth++] = pc;
    return 0;
  }
  return -1;
}

// Always fills in both results, so the printers need no error path.
void stack_symbol(vm_offset_t pc, const char **name, long *offset) {
  c_linker_sym_t sym;
  linker_symval_t symval;
  long diff;
  if (linker_ddb_search_symbol(pc, &sym, &diff) == 0 && linker_ddb_symbol_values(sym, &symval) == 0 &&
      symval.name != nullptr) {
    *name = symval.name;
    *offset = diff;
    return;
  }
  *name = "Unknown func";
  *offset = 0;
}

void stack_print(const struct stack *st) {
  for (int i = 0; i < st->depth; i++) {
    const char *name;
    long offset;
    stack_symbol(st->pcs[i], &name, &offset);
    printf("#%d %p at %s+%#lx\n", i, reinterpret_cast<void *>(st->pcs[i]), name, offset);
  }
}

// Appends to sb and leaves finishing it to the caller.
void stack_sbuf_print(struct sbuf *sb, const struct stack *st) {
  for (int i = 0; i < st->depth; i++) {
    const char *name;
    long offset;
    stack_symbol(st->pcs[i], &name, &offset);
    sbuf_printf(sb, "#%d %p at %s+%#lx\n", i, reinterpret_cast<void *>(st->pcs[i]), name, offset);
  }
}

}  // extern "C"

static int kdb_sysctl_available(SYSCTL_HANDLER_ARGS) {
  struct kdb_dbbe **iter;
  size_t sz = 0;
  SET_FOREACH(iter, kdb_dbbe_set) {
    // The extra byte is for the space after each name, and one more below is for the NUL: two
    // names of three letters need 4 + 4 + 1 = 9 bytes. The second pass must use the same test, or
    // the copy would not fit the size.
    if ((*iter)->dbbe_active == 0) sz += strlen((*iter)->dbbe_name) + 1;
  }
  sz++;
  char *avail = static_cast<char *>(malloc(sz, M_TEMP, M_WAITOK));
  char *p = avail;
  *p = '\0';
  SET_FOREACH(iter, kdb_dbbe_set) {
    if ((*iter)->dbbe_active == 0) {
      size_t n = strlen((*iter)->dbbe_name);
      bcopy((*iter)->dbbe_name, p, n);
      p[n] = ' ';
      p += n + 1;
      *p = '\0';
    }
  }
  int error = sysctl_handle_string(oidp, avail, 0, req);
  free(avail, M_TEMP);
  return error;
}

static int kdb_sysctl_current(SYSCTL_HANDLER_ARGS) {
  // Holds a name of up to 15 characters plus the NUL.
  char buf[16];
  bzero(buf, sizeof buf);
  if (kdb_dbbe != nullptr) strlcpy(buf, kdb_dbbe->dbbe_name, sizeof buf);
  int error = sysctl_handle_string(oidp, buf, sizeof buf, req);
  // A null newptr means a plain read, which ends here.
  if (error != 0 || req->newptr == nullptr) return error;
  if (kdb_active) return EBUSY;
  return kdb_dbbe_select(buf);
}

static int kdb_sysctl_enter(SYSCTL_HANDLER_ARGS) {
  // The reader's buffer is wired first so that copying out the old value does not fault.
  int error = sysctl_wire_old_buffer(req, sizeof(int));
  if (error != 0) return error;
  int i = 0;
  error = sysctl_handle_int(oidp, &i, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (kdb_active) return EBUSY;
  // Any value written enters the debugger, even 0. The write also succeeds when there is no
  // back-end and kdb_enter returns at once.
  kdb_enter("sysctl debug.kdb.enter");
  return 0;
}

SYSCTL_NODE(_debug, OID_AUTO, kdb, CTLFLAG_RW, 0, "KDB nodes");
SYSCTL_PROC(_debug_kdb, OID_AUTO, available, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, kdb_sysctl_available, "A",
            "list of available KDB backends");
SYSCTL_PROC(_debug_kdb, OID_AUTO, current, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, kdb_sysctl_current, "A",
            "currently selected KDB backend");
SYSCTL_PROC(_debug_kdb, OID_AUTO, enter, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, kdb_sysctl_enter, "I",
            "set to enter the debugger");
