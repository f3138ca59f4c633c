// The processor's user mode on the hosted board.
//
// A program is native code running on the shared user-mode stack; its
// registers are the thread's trap frame. Entering the kernel is what the
// processor does: the frame gets the entry's words (eip the call or access
// site, the error code), the flags become the kernel's, and the gate's
// handler runs on the thread's kernel stack. Each entry is an activation
// record on the native stack; the return to user mode (`user_return`)
// resumes the innermost one and tells it, from the frame's eip and esp,
// where the program goes on: at the site of one of its pending entries
// (results, a retried access or, at the site minus the instruction's
// length, a reissued call), in a signal trampoline, at a program entry, or
// at a registered function (a thread's or an upcall's entry), which starts
// on an empty native stack with the word above the return address on the
// user stack as its argument.

#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/segments.h"
#include "machine/sigframe.h"
#include "machine/trap.h"
#include "machine/user_mode.h"

#include "user.h"

extern "C" {
void board_context_switch(struct hosted_regs *save, const struct hosted_regs *load);
void board_context_throw(const struct hosted_regs *load) __dead2;
void board_context_started(void);
void board_set_eflags_raw(uint32_t ef);
void *board_user_stack(size_t *size);
int board_user_slot_alloc(void);
void board_user_slot_free(int slot);
void board_user_save(int slot, uintptr_t sp);
void board_user_load(int slot);
void board_user_slot_copy(int to, int from);
bool board_user_slot_peek(int slot, uintptr_t at, void *out, size_t n);
void board_exit(int status) __dead2;
#if defined(HALVERN_ADDRESS_CHECKS)
void __asan_handle_no_return(void);
void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#endif
void (*user_program_end)(int how);
extern int (*board_intr_ack)(void);
}

namespace {
constexpr uint32_t kTrace = 0x100, kNestedTask = 0x4000, kResume = 0x10000;
constexpr uint32_t kIoplShift = 12;
constexpr int kSyscallVector = 0x80, kPageVector = 14, kProtVector = 13, kDebugVector = 1;

// Sites of the runtime's own instructions, as user addresses: distinct
// bytes of one block, so that a site minus an instruction length is none
// of the others.
alignas(64) const char site_block[64] = {};
uint32_t site(int k) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&site_block[16 * k + 8])); }
uint32_t int80_site() { return site(0); }
uint32_t lcall_site() { return site(1); }
uint32_t access_site() { return site(2); }
uint32_t io_site() { return site(3); }

// Trampolines, from the end of the signal code down, and the byte after
// each one's int 0x80.
constexpr int kTrampolineCallEnd = 29;
struct trampoline {
  const int *size;
  int32_t code;  // the context's return call
};
const trampoline trampolines[] = {{&szsigcode, 417}, {&szhalvern4_sigcode, 344}, {&szosigcode, 103}};
uint32_t trampoline_start(const trampoline &t) { return SIGCODE_END - static_cast<uint32_t>(*t.size); }

enum class how { site, reissue, trampoline };

struct activation {
  struct hosted_regs ctx;   // the native context waiting in the kernel entry
  void *jb[5];              // where an outer activation is resumed
  activation *outer;
  activation *target;       // which activation the return resumes
  inthand_t *handler;       // the gate taken
  uint32_t gate_type;
  uint32_t site, esp, len;  // eip, esp and instruction length at the entry
  how result;
};

// Registered program entries: the images the hosted activator starts.
constexpr int kMaxEntries = 64;
uint32_t entries[kMaxEntries];
int nentries;
// Registered functions that threads and upcalls start at.
uint32_t functions[kMaxEntries];
int nfunctions;

struct thread *stack_owner;  // whose image the shared stack holds

// Contexts kept by get_mcontext, newest replacing the oldest: the entry's
// activation with its native registers, and the stack image it lives in.
// A context can be resumed only in the process that saved it, and only
// while the activations outside its entry (a signal handler's interrupted
// call) still exist.
struct saved_context {
  const struct proc *proc;  // none: a free record
  pid_t pid;
  uint32_t eip, esp;        // the entry's site and stack pointer
  activation *act;
  struct hosted_regs ctx;
  int slot;
  unsigned age;
};
constexpr int kSavedContexts = 16;
saved_context saved[kSavedContexts];
unsigned saved_clock;

bool saved_by(const saved_context &s, const struct thread *td) {
  return s.proc == td->td_proc && s.pid == td->td_proc->p_pid;
}

// The record for a context of td at (eip, esp): its own, else a free or
// the oldest one.
saved_context &saved_record(const struct thread *td, uint32_t eip, uint32_t esp) {
  saved_context *pick = &saved[0];
  for (saved_context &s : saved) {
    if (saved_by(s, td) && s.eip == eip && s.esp == esp) return s;
    if (pick->proc != nullptr && (s.proc == nullptr || s.age < pick->age)) pick = &s;
  }
  return *pick;
}

// A byte copy of an activation on the shared stack (its neighbours'
// redzones are the sanitizer's, not ours).
__attribute__((no_sanitize_address)) void copy_activation(activation *to, const activation *from) {
  auto *d = reinterpret_cast<unsigned char *>(to);
  auto *s = reinterpret_cast<const unsigned char *>(from);
  for (size_t i = 0; i < sizeof *to; i++) d[i] = s[i];
}

// Forgets the contexts of td's process (a new image).
void saved_forget(const struct thread *td) {
  for (saved_context &s : saved)
    if (saved_by(s, td)) s.proc = nullptr;
}

uint32_t addr32(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  if (a > 0xffffffffu) panic("user: native address %p beyond 32 bits", p);
  return static_cast<uint32_t>(a);
}

struct trapframe *frame() { return curthread->td_frame; }
struct pcb *pcb() { return curthread->td_pcb; }

void native_stack(const void **bottom, size_t *size) {
  *bottom = board_user_stack(size);
}

// The handler and type of an IDT gate; false when the gate is absent or
// (for a software interrupt) not open to user mode.
bool idt_gate(int vector, bool soft, inthand_t **h, uint32_t *type) {
  uint16_t limit;
  uint32_t base;
  board_sidt(&limit, &base);
  if (static_cast<uint32_t>(vector) * 8 + 7 > limit) return false;
  const auto *gd = reinterpret_cast<const struct gate_descriptor *>(static_cast<uintptr_t>(base)) + vector;
  if (!gd->gd_p || (soft && gd->gd_dpl != SEL_UPL)) return false;
  *h = reinterpret_cast<inthand_t *>(static_cast<uintptr_t>(gd->gd_looffset | (uint32_t(gd->gd_hioffset) << 16)));
  *type = gd->gd_type;
  return true;
}

// The call gate at LDT selector 0x07.
bool lcall_gate(inthand_t **h) {
  uint16_t limit;
  uint32_t base;
  uint16_t ldtsel = rldt();
  board_sgdt(&limit, &base);
  if (IDXSEL(ldtsel) == 0 || IDXSEL(ldtsel) * 8u + 7 > limit) return false;
  const auto *ld = reinterpret_cast<const struct segment_descriptor *>(static_cast<uintptr_t>(base)) + IDXSEL(ldtsel);
  if (!ld->sd_p || ld->sd_type != SDT_SYSLDT) return false;
  uint32_t lbase = ld->sd_lobase | (uint32_t(ld->sd_hibase) << 24);
  const auto *gd = reinterpret_cast<const struct gate_descriptor *>(static_cast<uintptr_t>(lbase)) + LSYS5CALLS_SEL;
  if (!gd->gd_p || gd->gd_type != SDT_SYS386CGT || gd->gd_dpl != SEL_UPL) return false;
  *h = reinterpret_cast<inthand_t *>(static_cast<uintptr_t>(gd->gd_looffset | (uint32_t(gd->gd_hioffset) << 16)));
  return true;
}

// Runs on the thread's kernel stack: the processor's entry, the gate's
// handler, then the return to user mode.
__attribute__((noreturn)) void kernel_side() {
  board_context_started();
  struct thread *td = curthread;
  auto *a = static_cast<activation *>(td->td_pcb->pcb_user.hu_act);
  // The red zone below the saved stack pointer counts as in use.
  td->td_pcb->pcb_user.hu_sp = a->ctx.hr_rsp - 128;
  struct trapframe *tf = td->td_frame;
  uint32_t ef = static_cast<uint32_t>(tf->tf_eflags) & ~(kTrace | kNestedTask | kResume | PSL_VM);
  if (a->gate_type == SDT_SYS386IGT) ef &= ~PSL_I;
  board_set_eflags_raw(ef);
  a->handler(tf);
  user_return(tf);
}

// Takes the entry described by a: the native context stays in a until the
// return to user mode resumes it; an outer activation is resumed through
// its jump buffer.
__attribute__((noinline)) void enter_kernel(activation *a) {
  struct thread *td = curthread;
  struct pcb *p = td->td_pcb;
  struct trapframe *tf = td->td_frame;
  tf->tf_eip = static_cast<int32_t>(a->site);
  a->target = nullptr;
  p->pcb_user.hu_act = a;
  struct hosted_regs k = {};
  k.hr_rip = reinterpret_cast<uintptr_t>(&kernel_side);
  k.hr_rsp = ((reinterpret_cast<uintptr_t>(tf) & ~uintptr_t(15)) - 16) - 8;
  k.hr_stack_bottom = reinterpret_cast<const void *>(td->td_kstack);
  k.hr_stack_size = ptoa(static_cast<size_t>(td->td_kstack_pages));
  __asm__ __volatile__("stmxcsr %0; fnstcw %1" : "=m"(k.hr_mxcsr), "=m"(k.hr_fpucw));
  native_stack(&a->ctx.hr_stack_bottom, &a->ctx.hr_stack_size);
  board_context_switch(&a->ctx, &k);
  activation *t = a->target;
  if (t != a) {
    curthread->td_pcb->pcb_user.hu_act = t;
#if defined(HALVERN_ADDRESS_CHECKS)
    __asan_handle_no_return();
#endif
    __builtin_longjmp(t->jb, 1);
  }
}

[[noreturn]] void run_trampoline(const trampoline &t);

// One kernel entry of the program and what follows it: a reissue enters
// again, a trampoline runs the handler (and never comes back here), a
// return at the site ends it.
#define USER_ENTRY(a)                                 \
  do {                                                \
    if (__builtin_setjmp((a).jb) == 0) enter_kernel(&(a)); \
  } while (0)

void finish(activation &a) {
  for (;;) {
    switch (a.result) {
      case how::site:
        curthread->td_pcb->pcb_user.hu_act = a.outer;
        return;
      case how::reissue:
        USER_ENTRY(a);
        continue;
      case how::trampoline: {
        uint32_t eip = static_cast<uint32_t>(frame()->tf_eip);
        for (const trampoline &t : trampolines)
          if (eip == trampoline_start(t)) run_trampoline(t);
        panic("user: no trampoline at 0x%x", eip);
      }
    }
  }
}

void init_activation(activation &a, uint32_t site, uint32_t len) {
  a.outer = static_cast<activation *>(pcb()->pcb_user.hu_act);
  a.site = site;
  a.len = len;
  a.esp = static_cast<uint32_t>(frame()->tf_esp);
}

// A fault of the program's own instruction at site: trap number and error
// code as the processor pushes them.
void fault(uint32_t site, int vector, int trapno, uint32_t err) {
  activation a = {};
  init_activation(a, site, 0);
  uint32_t type;
  if (!idt_gate(vector, false, &a.handler, &type)) panic("user: no gate for vector %d", vector);
  a.gate_type = type;
  frame()->tf_trapno = trapno;
  frame()->tf_err = static_cast<int32_t>(err);
  USER_ENTRY(a);
  finish(a);
}

user_result system_call(int32_t code, int nargs, const int32_t *args, bool lcall) {
  struct trapframe *tf = frame();
  uint32_t esp0 = static_cast<uint32_t>(tf->tf_esp);
  uint32_t sp = esp0 - 4u * static_cast<uint32_t>(nargs + 1);
  uint32_t s = lcall ? lcall_site() : int80_site();
  if (nargs > 0) user_store(sp + 4, args, 4u * static_cast<uint32_t>(nargs));
  user_store32(sp, s);  // the return address of the call into the stub
  tf->tf_esp = static_cast<int32_t>(sp);
  tf->tf_eax = code;
  activation a = {};
  init_activation(a, s, lcall ? 7 : 2);
  uint32_t type = SDT_SYS386TGT;
  bool open = lcall ? lcall_gate(&a.handler) : idt_gate(kSyscallVector, true, &a.handler, &type);
  if (!open) {
    // A gate closed to user mode: a protection fault at the instruction.
    fault(s - a.len, kProtVector, T_PROTFLT, lcall ? 0 : kSyscallVector * 8 + 2);
    tf = frame();
    tf->tf_esp = static_cast<int32_t>(esp0);
    return {static_cast<int32_t>(tf->tf_eax), static_cast<int32_t>(tf->tf_edx), true};
  }
  a.gate_type = type;
  USER_ENTRY(a);
  finish(a);
  // Native code has no instruction steps: with the trace flag set, the
  // debug trap comes as soon as the call returns, at its site.
  if (frame()->tf_eflags & kTrace) fault(s, kDebugVector, T_TRCTRAP, 0);
  tf = frame();
  tf->tf_esp = static_cast<int32_t>(esp0);
  return {static_cast<int32_t>(tf->tf_eax), static_cast<int32_t>(tf->tf_edx), (tf->tf_eflags & PSL_C) != 0};
}

// A trampoline: the handler at frame + 16 with the frame's first three
// words, then the context's return call with the context's address.
[[noreturn]] void run_trampoline(const trampoline &t) {
  struct trapframe *tf = frame();
  uint32_t sf = static_cast<uint32_t>(tf->tf_esp);
  uint32_t w[5];
  user_load(sf, w, sizeof w);
  tf->tf_esp = static_cast<int32_t>(sf - 4);  // the call's return address
  user_store32(sf - 4, trampoline_start(t) + 4);
  auto *handler = reinterpret_cast<user_handler_t *>(static_cast<uintptr_t>(w[4]));
  handler(static_cast<int32_t>(w[0]), static_cast<int32_t>(w[1]), w[2]);
  uint32_t uc = sf + (t.code == 417 ? __builtin_offsetof(struct sigframe, sf_uc) : 20u);
  uint32_t sp = sf - 8;
  user_store32(sp + 4, uc);
  user_store32(sp, static_cast<uint32_t>(t.code));
  tf = frame();
  tf->tf_esp = static_cast<int32_t>(sp);
  tf->tf_eax = t.code;
  activation a = {};
  init_activation(a, trampoline_start(t) + kTrampolineCallEnd, 2);
  uint32_t type;
  if (!idt_gate(kSyscallVector, true, &a.handler, &type)) panic("user: no system-call gate");
  a.gate_type = type;
  USER_ENTRY(a);
  finish(a);
  // The return call failed: the trampoline spins for ever.
  if (user_program_end != nullptr) user_program_end(USER_END_STUCK);
  board_exit(3);
}

bool is_entry(uint32_t eip) {
  for (int i = 0; i < nentries; i++)
    if (entries[i] == eip) return true;
  return false;
}

bool is_function(uint32_t eip) {
  for (int i = 0; i < nfunctions; i++)
    if (functions[i] == eip) return true;
  return false;
}

__attribute__((noreturn)) void program_start() {
  board_context_started();
#if defined(HALVERN_ADDRESS_CHECKS)
  // A new image: the frames of the one it replaced (exec never unwinds
  // them) left their redzones on the shared stack.
  size_t size;
  void *base = board_user_stack(&size);
  __asan_unpoison_memory_region(base, size);
#endif
  uint32_t eip = static_cast<uint32_t>(frame()->tf_eip);
  if (is_function(eip)) {
    // As the call instruction left it: the return address at esp, the
    // argument above it.
    uint32_t arg = user_load32(static_cast<uint32_t>(frame()->tf_esp) + 4);
    reinterpret_cast<user_function_t *>(static_cast<uintptr_t>(eip))(arg);
  } else {
    reinterpret_cast<user_entry_t *>(static_cast<uintptr_t>(eip))();
  }
  if (user_program_end != nullptr) user_program_end(USER_END_RETURNED);
  board_exit(3);
}

// Makes the shared stack hold td's image.
void load_stack(struct thread *td) {
  if (stack_owner == td) return;
  if (stack_owner != nullptr) {
    struct pcb *op = stack_owner->td_pcb;
    if (op->pcb_user.hu_slot == 0) op->pcb_user.hu_slot = board_user_slot_alloc();
    board_user_save(op->pcb_user.hu_slot, op->pcb_user.hu_sp);
  }
  if (td->td_pcb->pcb_user.hu_slot != 0) board_user_load(td->td_pcb->pcb_user.hu_slot);
  stack_owner = td;
}
}  // namespace

extern "C" {

uint32_t user_code_address(const void *fn) { return addr32(fn); }

void user_exec_register(user_entry_t *entry) {
  if (nentries == kMaxEntries) panic("user: too many program entries");
  entries[nentries++] = addr32(reinterpret_cast<const void *>(entry));
}

void user_function_register(user_function_t *fn) {
  uint32_t a = addr32(reinterpret_cast<const void *>(fn));
  if (is_function(a)) return;
  if (nfunctions == kMaxEntries) panic("user: too many thread functions");
  functions[nfunctions++] = a;
}

void user_return(struct trapframe *tf) {
  struct thread *td = curthread;
  struct pcb *p = td->td_pcb;
  board_set_eflags_raw(static_cast<uint32_t>(tf->tf_eflags));
  // The return is an interrupt window: an interrupt pending now is taken
  // with the program's frame, and its own return comes back here.
  while ((static_cast<uint32_t>(tf->tf_eflags) & PSL_I) && board_intr_ack != nullptr) {
    int vector = board_intr_ack();
    if (vector < 0) break;
    inthand_t *h;
    uint32_t type;
    if (!idt_gate(vector, false, &h, &type)) panic("user: interrupt vector %d has no gate", vector);
    uint32_t ef = static_cast<uint32_t>(tf->tf_eflags) & ~(kTrace | kNestedTask | kResume | PSL_VM);
    if (type == SDT_SYS386IGT) ef &= ~PSL_I;
    board_set_eflags_raw(ef);
    h(tf);
    board_set_eflags_raw(static_cast<uint32_t>(tf->tf_eflags));
  }
  uint32_t eip = static_cast<uint32_t>(tf->tf_eip), esp = static_cast<uint32_t>(tf->tf_esp);
  load_stack(td);
  auto *inner = static_cast<activation *>(p->pcb_user.hu_act);
  if (p->pcb_user.hu_resume != 0) {
    // A loaded context: its entry comes back with the native state kept
    // when it was saved. A signal handler may run first.
    saved_context &s = saved[p->pcb_user.hu_resume - 1];
    if (saved_by(s, td) && s.eip == eip && s.esp == esp) {
      p->pcb_user.hu_resume = 0;
      board_user_load(s.slot);
      s.act->target = s.act;
      s.act->result = how::site;
      p->pcb_user.hu_act = s.act;
      static struct hosted_regs resume;
      resume = s.ctx;
      board_context_throw(&resume);
    }
    bool to_handler = false;
    for (const trampoline &t : trampolines) to_handler |= eip == trampoline_start(t);
    if (!to_handler) p->pcb_user.hu_resume = 0;
  }
  if (is_entry(eip) || is_function(eip)) {
    // A new image or a new start of the thread: nothing of the old
    // program's stack is kept.
    if (is_entry(eip)) saved_forget(td);
    p->pcb_user.hu_act = nullptr;
    static struct hosted_regs start;
    start = {};
    const void *bottom;
    size_t size;
    native_stack(&bottom, &size);
    start.hr_rip = reinterpret_cast<uintptr_t>(&program_start);
    start.hr_rsp = reinterpret_cast<uintptr_t>(bottom) + size - 8;
    start.hr_stack_bottom = bottom;
    start.hr_stack_size = size;
    __asm__ __volatile__("stmxcsr %0; fnstcw %1" : "=m"(start.hr_mxcsr), "=m"(start.hr_fpucw));
    board_context_throw(&start);
  }
  if (inner != nullptr) {
    for (const trampoline &t : trampolines)
      if (eip == trampoline_start(t)) {
        inner->target = inner;
        inner->result = how::trampoline;
        board_context_throw(&inner->ctx);
      }
    for (activation *a = inner; a != nullptr; a = a->outer) {
      if (a->esp != esp) continue;
      if (eip == a->site || eip == a->site - a->len) {
        a->result = eip == a->site ? how::site : how::reissue;
        inner->target = a;
        board_context_throw(&inner->ctx);
      }
    }
  }
  // Nowhere the program can go on.
  if (user_program_end != nullptr) user_program_end(USER_END_STUCK);
  board_exit(3);
}

void user_fork(struct thread *td1, struct thread *td2) {
  struct pcb *p2 = td2->td_pcb;
  p2->pcb_user.hu_slot = 0;
  if (stack_owner != td1 || td1->td_pcb->pcb_user.hu_act == nullptr) {
    p2->pcb_user.hu_act = nullptr;
    return;
  }
  p2->pcb_user.hu_slot = board_user_slot_alloc();
  board_user_save(p2->pcb_user.hu_slot, td1->td_pcb->pcb_user.hu_sp);
}

void user_context_keep(struct thread *td) {
  struct pcb *p = td->td_pcb;
  auto *a = static_cast<activation *>(p->pcb_user.hu_act);
  if (td != curthread || a == nullptr) return;
  // The entry's activation lies in the thread's stack image: on the shared
  // stack, or in its slot while another thread's image is loaded.
  activation copy;
  if (stack_owner == td) {
    copy_activation(&copy, a);
  } else if (p->pcb_user.hu_slot == 0 ||
             !board_user_slot_peek(p->pcb_user.hu_slot, reinterpret_cast<uintptr_t>(a), &copy, sizeof copy)) {
    return;
  }
  saved_context &s = saved_record(td, copy.site, copy.esp);
  if (s.slot == 0) s.slot = board_user_slot_alloc();
  if (stack_owner == td)
    board_user_save(s.slot, p->pcb_user.hu_sp);
  else
    board_user_slot_copy(s.slot, p->pcb_user.hu_slot);
  s.proc = td->td_proc;
  s.pid = td->td_proc->p_pid;
  s.eip = copy.site;
  s.esp = copy.esp;
  s.act = a;
  s.ctx = copy.ctx;
  s.age = ++saved_clock;
}

void user_context_load(struct thread *td, uint32_t eip, uint32_t esp) {
  td->td_pcb->pcb_user.hu_resume = 0;
  for (int i = 0; i < kSavedContexts; i++)
    if (saved_by(saved[i], td) && saved[i].eip == eip && saved[i].esp == esp) td->td_pcb->pcb_user.hu_resume = i + 1;
}

void user_thread_exit(struct thread *td) {
  struct pcb *p = td->td_pcb;
  if (p == nullptr) return;
  board_user_slot_free(p->pcb_user.hu_slot);
  p->pcb_user.hu_slot = 0;
  p->pcb_user.hu_act = nullptr;
  if (stack_owner == td) stack_owner = nullptr;
}

struct user_result user_syscall(int32_t code, int nargs, const int32_t *args) {
  return system_call(code, nargs, args, false);
}
struct user_result user_lcall(int32_t code, int nargs, const int32_t *args) {
  return system_call(code, nargs, args, true);
}

void user_load(uint32_t va, void *dst, size_t len) {
  auto *d = static_cast<unsigned char *>(dst);
  while (len > 0) {
    uint32_t err;
    auto *s = static_cast<unsigned char *>(mmu_translate(va, false, true, &err));
    if (s == nullptr) {
      load_cr2(va);
      fault(access_site(), kPageVector, T_PAGEFLT, err);
      continue;
    }
    size_t n = MIN(len, static_cast<size_t>(PAGE_SIZE - (va & PAGE_MASK)));
    bcopy(s, d, n);
    d += n, va += static_cast<uint32_t>(n), len -= n;
  }
}

void user_store(uint32_t va, const void *src, size_t len) {
  auto *s = static_cast<const unsigned char *>(src);
  while (len > 0) {
    uint32_t err;
    auto *d = static_cast<unsigned char *>(mmu_translate(va, true, true, &err));
    if (d == nullptr) {
      load_cr2(va);
      fault(access_site(), kPageVector, T_PAGEFLT, err);
      continue;
    }
    size_t n = MIN(len, static_cast<size_t>(PAGE_SIZE - (va & PAGE_MASK)));
    bcopy(s, d, n);
    s += n, va += static_cast<uint32_t>(n), len -= n;
  }
}

uint32_t user_load32(uint32_t va) {
  uint32_t v;
  user_load(va, &v, 4);
  return v;
}
void user_store32(uint32_t va, uint32_t v) { user_store(va, &v, 4); }

uint32_t user_esp(void) { return static_cast<uint32_t>(frame()->tf_esp); }
void user_set_esp(uint32_t esp) { frame()->tf_esp = static_cast<int32_t>(esp); }
}

namespace {
// IOPL 3, or a clear bit in the private task state's permission bitmap.
bool port_allowed(uint16_t port) {
  if (((static_cast<uint32_t>(frame()->tf_eflags) >> kIoplShift) & 3) == 3) return true;
  struct pcb_ext *ext = pcb()->pcb_ext;
  if (ext == nullptr) return false;
  const auto *map = reinterpret_cast<const uint8_t *>(ext) + PCB_EXT_IOMAP;
  return ((map[port >> 3] >> (port & 7)) & 1) == 0;
}
}  // namespace

extern "C" uint8_t user_inb(uint16_t port) {
  while (!port_allowed(port)) fault(io_site(), kProtVector, T_PROTFLT, 0);
  return inb(port);
}

extern "C" void user_outb(uint16_t port, uint8_t v) {
  while (!port_allowed(port)) fault(io_site(), kProtVector, T_PROTFLT, 0);
  outb(port, v);
}
