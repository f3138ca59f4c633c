// The debugger's process and thread commands: the process list, stack
// traces of one thread or of all, the thread listing and the switch of the
// current thread.

#include "ddb/ddb.h"

#include "ddb/db_lex.h"
#include "ddb/db_variables.h"
#include "sys/kdb.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"

#include "machine/db_machdep.h"

// Carries out the debugger commands that list processes and threads, trace stacks and change the
// current thread. db_ps and db_show_threads walk the kernel's lists under db_simple_pager, whose
// quit flag ends their loops, while the tracing commands pass threads to db_trace_thread. Thread
// ids are read in decimal whatever the radix, and without an id the commands use kdb_thread.
// db_set_thread changes that thread, and so the default of the commands that follow.
extern "C" int db_trace_thread(struct thread *td, int count);

namespace {

// A stopped process is still PRS_NORMAL, so P_STOPPED has to tell it apart; one that is not
// stopped gets an empty word.
const char *state_word(const struct proc *p) {
  switch (p->p_state) {
    case PRS_NORMAL: return (p->p_flag & P_STOPPED) ? "stop" : "";
    case PRS_NEW: return "new ";
    case PRS_ZOMBIE: return "zomb";
    default: return "Unkn";
  }
}

// The wait channel is printed whatever the state is, so one thread can show both [SLPQ ...] and
// [SLP].
void print_thread_state(const struct thread *td) {
  if (td->td_wchan != nullptr) db_printf("[SLPQ %s %p]", td->td_wmesg, td->td_wchan);
  switch (td->td_state) {
    case TDS_INACTIVE: db_printf("[INACTIVE]"); break;
    case TDS_CAN_RUN: db_printf("[Can run]"); break;
    case TDS_RUNQ: db_printf("[RUNQ]"); break;
    case TDS_RUNNING: db_printf("[CPU %d]", td->td_oncpu); break;
    case TDS_INHIBITED:
      // The inhibitors are bits and several may be set at once, hence separate tests: a sleeping
      // thread that is swapped out prints [SLP][SWAP].
      if (td->td_inhibitors & TDI_LOCK)
        db_printf("[LOCK %6s %8p]", td->td_lockname, static_cast<const void *>(td->td_blocked));
      if (td->td_inhibitors & TDI_SLEEPING) db_printf("[SLP]");
      if (td->td_inhibitors & TDI_SWAPPED) db_printf("[SWAP]");
      if (td->td_inhibitors & TDI_SUSPENDED) db_printf("[SUSP]");
      if (td->td_inhibitors & TDI_IWAIT) db_printf("[IWAIT]");
      break;
    default: db_printf("[UNK: %#x]", td->td_state); break;
  }
}

void print_thread_line(struct thread *td) {
  db_printf("[thread pid %d tid %ld ]\n", td->td_proc != nullptr ? static_cast<int>(td->td_proc->p_pid) : -1,
            static_cast<long>(td->td_tid));
}

// An optional thread or process id in decimal, and an optional count.
void read_id_and_count(db_expr_t *idp, bool *have_id, db_expr_t *countp) {
  db_expr_t old_radix = db_radix;
  db_radix = 10;
  *have_id = db_expression(idp) != 0;
  // The radix goes back before the count is read: in radix 16, "10,10" means id ten and count
  // sixteen.
  db_radix = old_radix;
  int t = db_read_token();
  *countp = -1;
  if (t == tCOMMA) {
    if (!db_expression(countp)) db_error("Count missing\n");
  } else {
    // This may already be the end of the line, so it is pushed back for db_skip_to_eol to find.
    db_unread_token(t);
  }
  db_skip_to_eol();
}

}  // namespace

extern "C" {

void db_ps(db_expr_t, bool, db_expr_t, const char *) {
  int quit = 0;
  db_setup_paging(db_simple_pager, &quit, static_cast<int>(db_lines_per_page));
  // The process count bounds the walk, so it ends even if the list loops back on itself.
  int np = nprocs;
  struct proc *p = proclist::of(allproc).first();
  bool in_zombies = false;
  if (p == nullptr) p = &proc0;
  db_printf("  pid   proc     uid  ppid  pgrp  flag   stat  wmesg    wchan  cmd\n");
  while (--np >= 0 && !quit) {
    // When allproc runs out the walk moves to zombproc, once. A null after that means nprocs
    // counts more processes than the two lists hold.
    if (p == nullptr) {
      if (!in_zombies) {
        in_zombies = true;
        p = proclist::of(zombproc).first();
      }
      if (p == nullptr) {
        printf("oops, ran out of processes early!\n");
        break;
      }
    }
    db_printf("%5d %8p %4d %5d %5d %07x %s", p->p_pid, static_cast<void *>(p),
              p->p_ucred != nullptr ? static_cast<int>(p->p_ucred->cr_ruid) : 0,
              p->p_pptr != nullptr ? p->p_pptr->p_pid : p->p_pid, p->p_pgrp != nullptr ? p->p_pgrp->pg_id : 0,
              p->p_flag, state_word(p));
    bool threaded = (p->p_flag & P_HADTHREADS) != 0;
    if (threaded) db_printf("(threaded)  %s\n", p->p_comm);
    // A threaded process has its name on the first line and one line for each thread below;
    // otherwise the thread's state and the name complete the line already begun.
    for (struct thread *td = p->p_threads; td != nullptr; td = td->td_pnext) {
      if (threaded)
        db_printf("   thread %p ksegrp %p ", static_cast<void *>(td), static_cast<void *>(td->td_ksegrp));
      print_thread_state(td);
      if (threaded)
        db_printf("\n");
      else
        db_printf(" %s\n", p->p_comm);
    }
    p = proclist::next(p);
  }
}

void db_stack_trace(db_expr_t, bool, db_expr_t, const char *) {
  db_expr_t id, count;
  bool have_id;
  read_id_and_count(&id, &have_id, &count);
  struct thread *td = kdb_thread;
  if (have_id) {
    // The number is tried as a thread id first and as a process id second, so the thread wins
    // where both exist.
    td = kdb_thr_lookup(db_value32(id));
    if (td == nullptr) td = kdb_thr_from_pid(db_value32(id));
    if (td == nullptr) {
      db_printf("Thread %d not found\n", db_value32(id));
      return;
    }
  }
  db_printf("Tracing pid %d tid %ld td %p\n", td->td_proc != nullptr ? static_cast<int>(td->td_proc->p_pid) : -1,
            static_cast<long>(td->td_tid), static_cast<void *>(td));
  db_trace_thread(td, db_value32(count));
}

void db_stack_trace_all(db_expr_t, bool, db_expr_t, const char *) {
  for (struct proc *p = proclist::of(allproc).first(); p != nullptr; p = proclist::next(p)) {
    for (struct thread *td = p->p_threads; td != nullptr; td = td->td_pnext) {
      db_printf("\nTracing command %s pid %d tid %ld td %p\n", p->p_comm, p->p_pid, static_cast<long>(td->td_tid),
                static_cast<void *>(td));
      db_trace_thread(td, -1);
    }
  }
}

void db_set_thread(db_expr_t, bool, db_expr_t, const char *) {
  db_expr_t old_radix = db_radix, tid;
  db_radix = 10;
  bool have_tid = db_expression(&tid) != 0;
  db_radix = old_radix;
  db_skip_to_eol();
  if (have_tid) {
    struct thread *td = kdb_thr_lookup(db_value32(tid));
    if (td == nullptr) {
      db_printf("%d: invalid thread\n", db_value32(tid));
      return;
    }
    if (kdb_thr_select(td) != 0) {
      db_printf("unable to switch to thread %ld\n", static_cast<long>(td->td_tid));
      return;
    }
    // Reached only after a successful switch; the failures above return with db_dot unchanged.
    db_dot = db_addr_of(PC_REGS());
  }
  print_thread_line(kdb_thread);
  db_print_loc_and_inst(db_addr_of(PC_REGS()));
}

void db_show_threads(db_expr_t, bool, db_expr_t, const char *) {
  int quit = 0;
  db_setup_paging(db_simple_pager, &quit, static_cast<int>(db_lines_per_page));
  for (struct thread *td = kdb_thr_first(); td != nullptr && !quit; td = kdb_thr_next(td)) {
    db_printf("  %6ld (%p)  ", static_cast<long>(td->td_tid), static_cast<void *>(td));
    struct kdb_jmpbuf jb;
    int mark = db_md_fault_mark();
    // The previous buffer is put back at the end of each pass, because jb does not outlive it.
    struct kdb_jmpbuf *prev = kdb_jmpbuf(&jb);
    // The trace may fault on a damaged stack. Control then comes back here with a non-zero value,
    // db_md_fault_unwind returns to the mark taken before the trace, and the listing goes on with
    // the next thread.
    if (setjmp(&jb.buf) == 0)
      db_trace_thread(td, 1);
    else
      db_md_fault_unwind(mark);
    (void)kdb_jmpbuf(prev);
  }
}

}  // extern "C"
