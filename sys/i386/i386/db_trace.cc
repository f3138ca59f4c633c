// Stack traces by frame-pointer walking: the debugger's "trace", the trace
// of a panic, traces to the system log, and the stack records of the
// kernel's own bookkeeping. On i386 the walk recognises trap, interrupt,
// system-call and double-fault frames and counts each caller's arguments;
// the hosted program's frames are 64-bit and carry no arguments.

#include "ddb/db_sym.h"
#include "ddb/db_variables.h"
#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysent.h"

#include "machine/db_machdep.h"
#include "machine/frame.h"
#include "machine/pcb.h"
#if !defined(__x86_64__)
#include "machine/tss.h"
#endif

#if defined(__x86_64__)
extern "C" char __executable_start[], etext[];
#else
extern "C" char etext[];
extern "C" int btext(uint32_t);
#endif

namespace {

#if defined(__x86_64__)
using word_t = uint64_t;
bool in_kernel(uintptr_t a) { return a >= UPTMAP_ADDRESS && a < VM_MAX_KERNEL_ADDRESS; }
uintptr_t text_start() { return reinterpret_cast<uintptr_t>(__executable_start); }
#else
using word_t = uint32_t;
bool in_kernel(uintptr_t a) { return a >= 0xbfc00000u && a < 0xfffff000u; }
uintptr_t text_start() { return reinterpret_cast<uintptr_t>(&btext); }
#endif
constexpr uintptr_t kWord = sizeof(word_t);
uintptr_t text_end() { return reinterpret_cast<uintptr_t>(etext); }
bool in_text(uintptr_t a) { return a >= text_start() && a < text_end(); }
// Where the walk may go on: hosted program counters are in the program's text.
bool pc_in_kernel(uintptr_t pc) {
#if defined(__x86_64__)
  return in_text(pc);
#else
  return in_kernel(pc);
#endif
}

bool read_word(uintptr_t addr, word_t *w) {
  return db_read_bytes(addr, sizeof *w, reinterpret_cast<char *>(w)) == 0;
}

void db_print_stack_entry(const char *name, int narg, uintptr_t argp, uintptr_t callpc, int pri) {
  db_printf_or_log(pri, "%s(", name != nullptr ? name : "??");
  for (int i = 0; i < narg; i++) {
    word_t w = 0;
    (void)read_word(argp + static_cast<uintptr_t>(i) * kWord, &w);
    db_printf_or_log(pri, "%r", static_cast<int32_t>(w));
    if (i + 1 < narg) db_printf_or_log(pri, ",");
  }
  db_printf_or_log(pri, ") at ");
  db_print_or_log_sym(static_cast<int32_t>(callpc), DB_STGY_PROC, pri);
  db_printf_or_log(pri, "\n");
}

// The caller's argument count, from the instruction that pops them.
int db_numargs(uintptr_t fp) {
#if defined(__x86_64__)
  (void)fp;
  return 0;
#else
  word_t ret;
  if (!read_word(fp + kWord, &ret) || !in_text(ret)) return 5;
  uint32_t inst = static_cast<uint32_t>(db_get_value(ret, 4, false));
  if ((inst & 0xff) == 0x59) return 1;                        // popl %ecx
  if ((inst & 0xffff) == 0xc483) return static_cast<int>((inst >> 16) & 0xff) / 4;  // addl $n,%esp
  return 5;
#endif
}

const char *name_at(uintptr_t pc) {
  db_expr_t off;
  c_db_sym_t sym = db_search_symbol(pc, DB_STGY_ANY, &off);
  const char *name = nullptr;
  db_symbol_values(sym, &name, nullptr);
  return name;
}

#if !defined(__x86_64__)
// " (number, table, handler)" of a system call of the thread's process;
// the table and handler only when the handler is a symbol of its own.
void decode_syscall(int number, struct thread *td) {
  db_printf(" (%d", number);
  const struct sysentvec *sv = td != nullptr && td->td_proc != nullptr ? td->td_proc->p_sysent : nullptr;
  if (sv != nullptr && number >= 0 && number < sv->sv_size) {
    db_expr_t off = 0;
    c_db_sym_t sym =
        db_search_symbol(reinterpret_cast<uintptr_t>(sv->sv_table[number].sy_call), DB_STGY_ANY, &off);
    const char *name = nullptr;
    db_symbol_values(sym, &name, nullptr);
    if (name != nullptr && off == 0) db_printf(", %s, %s", sv->sv_name, name);
  }
  db_printf(")");
}

// Where an entry's trap frame is, from the frame pointer of the routine the
// entry called (0 when it cannot be read). The entries pass the frame's
// address as an argument: trap and syscall take it first, fork_exit third,
// the interrupt handlers first as the address of the vector word below it.
uintptr_t trapframe_of(bool interrupt, bool fork, uintptr_t fp) {
  word_t at = 0;
  if (!read_word(fp + (fork ? 4 * kWord : 2 * kWord), &at)) return 0;
  return static_cast<uintptr_t>(at) + (interrupt ? kWord : 0);
}
#endif

// Steps to the caller's frame; on i386 a kernel entry's frame continues
// from the registers the entry saved, a double fault's from the state the
// processor left in the task it switched away from.
void db_nextframe(struct thread *td, uintptr_t *fp, uintptr_t *pc, int pri) {
  word_t saved_fp = 0, ret = 0;
  (void)read_word(*fp, &saved_fp);
  (void)read_word(*fp + kWord, &ret);
#if !defined(__x86_64__)
  enum { NORMAL, TRAP, INTERRUPT, SYSCALL, DOUBLE_FAULT } kind = NORMAL;
  const char *name = name_at(ret - 1);
  if (name != nullptr) {
    if (strcmp(name, "calltrap") == 0 || strcmp(name, "fork_trampoline") == 0)
      kind = TRAP;
    else if (strncmp(name, "Xatpic_intr", 11) == 0 || strncmp(name, "Xapic_isr", 9) == 0)
      kind = INTERRUPT;
    else if (strcmp(name, "Xlcall_syscall") == 0 || strcmp(name, "Xint0x80_syscall") == 0)
      kind = SYSCALL;
    else if (strcmp(name, "dblfault_handler") == 0)
      kind = DOUBLE_FAULT;
  }
  if (kind != NORMAL) {
    db_print_stack_entry(name, 0, 0, ret, pri);
    if (kind == DOUBLE_FAULT) {
      const struct i386tss *tss = PCPU_PTR(common_tss);
      db_printf("--- trap 0x17, eip = %#r, esp = %#r, ebp = %#r ---\n", tss->tss_eip, tss->tss_esp, tss->tss_ebp);
      *pc = tss->tss_eip;
      *fp = tss->tss_ebp;
      return;
    }
    uintptr_t tfaddr = trapframe_of(kind == INTERRUPT, strcmp(name, "fork_trampoline") == 0, *fp);
    if (in_kernel(tfaddr)) {
      auto *tf = reinterpret_cast<struct trapframe *>(tfaddr);
      uint32_t esp = ISPL(tf->tf_cs) ? static_cast<uint32_t>(tf->tf_esp)
                                     : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&tf->tf_esp));
      if (kind == TRAP)
        db_printf("--- trap %#r", tf->tf_trapno);
      else if (kind == INTERRUPT)
        db_printf("--- interrupt");
      else {
        db_printf("--- syscall");
        decode_syscall(static_cast<int>(tf->tf_eax), td);
      }
      db_printf(", eip = %#r, esp = %#r, ebp = %#r ---\n", tf->tf_eip, esp, tf->tf_ebp);
      *pc = static_cast<uint32_t>(tf->tf_eip);
      *fp = static_cast<uint32_t>(tf->tf_ebp);
      return;
    }
  }
#else
  (void)td;
#endif
  *pc = static_cast<uintptr_t>(ret);
  *fp = static_cast<uintptr_t>(saved_fp);
}

void db_backtrace(struct thread *td, uintptr_t fp, uintptr_t pc, int count, int pri) {
  if (count == -1) count = 1024;
  int quit = 0;
  db_setup_paging(db_simple_pager, &quit, static_cast<int>(db_lines_per_page));
  bool first = true;
  while (count-- > 0 && !quit) {
    const char *name = name_at(pc);
    if (first && name != nullptr && strcmp(name, "fork_trampoline") == 0) {
      db_print_stack_entry(name, 0, 0, pc, pri);
      break;
    }
    first = false;
    int narg = in_kernel(fp) ? db_numargs(fp) : 0;
    db_print_stack_entry(name, narg, fp + 2 * kWord, pc, pri);
    db_nextframe(td, &fp, &pc, pri);
    if (pc_in_kernel(pc) && !in_kernel(fp)) {
      db_print_stack_entry(name_at(pc), 0, 0, pc, pri);
      break;
    }
    if (!in_kernel(fp)) break;
  }
}

}  // namespace

extern "C" {

void db_trace_self_uselog(int count, int pri) {
  uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  word_t ret = 0, saved = 0;
  (void)read_word(fp + kWord, &ret);
  (void)read_word(fp, &saved);
  db_backtrace(curthread, static_cast<uintptr_t>(saved), static_cast<uintptr_t>(ret), count, pri);
}

void db_trace_self(void) { db_trace_self_uselog(-1, 0); }

int db_trace_thread(struct thread *td, int count) {
  struct pcb *ctx = kdb_thr_ctx(td);
  if (ctx == nullptr) return 0;
  db_backtrace(td, ctx->pcb_ebp, ctx->pcb_eip, count, 0);
  return 0;
}

__attribute__((noinline)) void stack_save(struct stack *st) {
  stack_zero(st);
  uintptr_t start = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t fp = start;
  while (in_kernel(fp)) {
    word_t ret = *reinterpret_cast<word_t *>(fp + kWord);
    if (!pc_in_kernel(static_cast<uintptr_t>(ret))) break;
    if (stack_put(st, static_cast<vm_offset_t>(ret)) == -1) break;
    uintptr_t next = static_cast<uintptr_t>(*reinterpret_cast<word_t *>(fp));
    if (next <= fp || next >= start + 0x3000) break;
    fp = next;
  }
}

}  // extern "C"
