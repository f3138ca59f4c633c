// Host faults in kernel code become processor exceptions.
//
// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP arrive on the board's own
// signal stack. A fault at a kernel-window address is offered to the memory
// model first (accessed/modified emulation). Otherwise the handler makes
// the interrupted code continue in an entry routine that runs below its
// stack pointer, as the processor pushes its frame: the routine saves every
// host register, builds the trap frame (the low halves of the registers,
// eip the faulting instruction, cs the kernel's), calls the handler of the
// IDT gate for the exception, and resumes the interrupted code with all its
// registers, at the instruction that faulted or at the eip the trap path
// put in the frame (a recovery address). A fault with the stack pointer in
// an unmapped page of the window is a double fault: the board switches to
// the double-fault task the GDT describes.
//
// Nothing runs here before the kernel loads an IDT: until then a fault
// ends the process as it would without the board.

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "board.h"
#include "board_impl.h"
#include "machine/cpuregs.h"
#include "machine/frame.h"
#include "machine/segments.h"
#include "machine/trap.h"
#include "machine/tss.h"
#include "sys/param.h"

bool (*board_mem_fault_hook)(uint32_t va, bool write);

extern "C" {
void board_sidt(uint16_t *limit, uint32_t *base);
void board_sgdt(uint16_t *limit, uint32_t *base);
uint16_t board_rtr(void);
void board_lcr2(uint32_t v);
uint32_t board_read_eflags(void);
void board_set_eflags_raw(uint32_t ef);
// Loads every register from the record and continues at its saved rip.
[[noreturn]] void board_fault_resume(void *record);
extern char board_fault_resume_end[];
}

namespace {

// The interrupted context, saved on its own stack. board_fault_resume pops
// it in this order.
struct alignas(16) fault_record {
  uint8_t fx[512];
  uint64_t r15, r14, r13, r12, r11, r10, r9, r8, rdi, rsi, rbp, rbx, rdx, rcx, rax;
  uint64_t rflags;
  uint64_t resume_sp;  // where the return address lies: 136 bytes below rsp
  // What the entry routine needs.
  uint64_t rsp, rip, addr, err;
  int vector;
};
static_assert(offsetof(fault_record, r15) == 512 && offsetof(fault_record, rflags) == 512 + 15 * 8);

constexpr uint64_t kRedZone = 128;
constexpr uint32_t kPfPresent = 1, kPfWrite = 2;

std::atomic<int> depth{0};
alignas(16) char fault_stack[64 * 1024];

// A trap handler that leaves the trace flag set in its frame resumes the
// interrupted code for one instruction: the resume path runs with the flag
// (its own steps are passed over), and the step that lands on the resumed
// instruction is passed over too, so that the trace trap comes after that
// instruction as the processor's would.
constexpr uint32_t kTraceFlag = 0x100;
std::atomic<uint64_t> trace_resume_target{0};

bool in_window(uint64_t a) { return a >= UPTMAP_ADDRESS && a < VM_MAX_KERNEL_ADDRESS; }

const struct gate_descriptor *gate(int vector) {
  uint16_t limit;
  uint32_t base;
  board_sidt(&limit, &base);
  if (base == 0 || static_cast<uint32_t>(vector) * 8 + 7 > limit) return nullptr;
  const auto *gd = reinterpret_cast<const struct gate_descriptor *>(static_cast<uintptr_t>(base)) + vector;
  return gd->gd_p ? gd : nullptr;
}

template <class T>
T *descriptor_base(uint16_t sel) {
  uint16_t limit;
  uint32_t base;
  board_sgdt(&limit, &base);
  if (base == 0 || IDXSEL(sel) == 0 || IDXSEL(sel) * 8u + 7 > limit) return nullptr;
  const auto *sd = reinterpret_cast<const struct segment_descriptor *>(static_cast<uintptr_t>(base)) + IDXSEL(sel);
  return reinterpret_cast<T *>(static_cast<uintptr_t>(sd->sd_lobase | (static_cast<uint32_t>(sd->sd_hibase) << 24)));
}

uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }

// The frames of host faults being handled, innermost last: a page fault
// with one of them is a kernel-window access, whatever its address means in
// the user layout.
constexpr int kMaxHostFaults = 8;
const struct trapframe *volatile host_frames[kMaxHostFaults];
std::atomic<int> nhost_frames;

// Runs on the interrupted stack.
[[noreturn]] __attribute__((no_sanitize_address)) void fault_entry(fault_record *r) {
  const struct gate_descriptor *gd = gate(r->vector);
  struct {
    int32_t below;
    struct trapframe tf;
  } f = {};
  struct trapframe &tf = f.tf;
  tf.tf_fs = KPSEL;
  tf.tf_es = tf.tf_ds = KDSEL;
  tf.tf_edi = static_cast<int32_t>(lo(r->rdi));
  tf.tf_esi = static_cast<int32_t>(lo(r->rsi));
  tf.tf_ebp = static_cast<int32_t>(lo(r->rbp));
  tf.tf_isp = static_cast<int32_t>(lo(r->rsp));
  tf.tf_ebx = static_cast<int32_t>(lo(r->rbx));
  tf.tf_edx = static_cast<int32_t>(lo(r->rdx));
  tf.tf_ecx = static_cast<int32_t>(lo(r->rcx));
  tf.tf_eax = static_cast<int32_t>(lo(r->rax));
  tf.tf_err = static_cast<int32_t>(r->err);
  tf.tf_eip = static_cast<int32_t>(lo(r->rip));
  tf.tf_cs = KCSEL;
  uint32_t eflags = board_read_eflags();
  // The trace flag is the interrupted code's own: set while it is stepped.
  tf.tf_eflags = static_cast<int32_t>((eflags & ~kTraceFlag) | (lo(r->rflags) & kTraceFlag));
  if (r->vector == 14) board_lcr2(lo(r->addr));
  if (gd->gd_type == SDT_SYS386IGT) board_set_eflags_raw(eflags & ~PSL_I);
  auto *handler = reinterpret_cast<inthand_t *>(
      static_cast<uintptr_t>(gd->gd_looffset | (static_cast<uint32_t>(gd->gd_hioffset) << 16)));
  int slot = nhost_frames.fetch_add(1);
  if (slot < kMaxHostFaults) host_frames[slot] = &tf;
  handler(&tf);
  if (slot < kMaxHostFaults) host_frames[slot] = nullptr;
  nhost_frames.fetch_sub(1);
  board_set_eflags_raw((static_cast<uint32_t>(tf.tf_eflags) & ~kTraceFlag) | PSL_RESERVED);
  if (static_cast<uint32_t>(tf.tf_eip) != lo(r->rip)) r->rip = static_cast<uint32_t>(tf.tf_eip);
  // The frame's trace flag decides whether the resumed code is stepped: a
  // handler that clears it ends the stepping.
  r->rflags &= ~uint64_t{kTraceFlag};
  if (static_cast<uint32_t>(tf.tf_eflags) & kTraceFlag) {
    r->rflags |= kTraceFlag;
    trace_resume_target.store(r->rip);
  }
  *reinterpret_cast<uint64_t *>(r->resume_sp) = r->rip;
  depth.fetch_sub(1);
  board_fault_resume(r);
}

}  // namespace

// A fault entry left by a jump back into an older context (the debugger's
// recovery) never returns: the nesting goes back to what it was there.
extern "C" int board_fault_nesting(void) { return depth.load(); }
extern "C" void board_fault_unwind(int nesting) {
  while (depth.load() > nesting) {
    depth.fetch_sub(1);
    int slot = nhost_frames.fetch_sub(1) - 1;
    if (slot >= 0 && slot < kMaxHostFaults) host_frames[slot] = nullptr;
  }
}

extern "C" int board_host_fault_frame(const struct trapframe *frame) {
  int n = nhost_frames.load();
  for (int i = 0; i < n && i < kMaxHostFaults; i++)
    if (host_frames[i] == frame) return 1;
  return 0;
}

namespace {
// The double-fault task: the failing context's pointers go into the current
// task state, and the CPU continues in the task the GDT's double-fault entry
// describes, on its stack.
bool double_fault(ucontext_t *uc) {
  auto *cur = descriptor_base<struct i386tss>(board_rtr());
  auto *dbl = descriptor_base<struct i386tss>(GSEL(GPANIC_SEL, SEL_KPL));
  if (cur == nullptr || dbl == nullptr || dbl->tss_eip == 0) return false;
  greg_t *g = uc->uc_mcontext.gregs;
  cur->tss_eip = lo(static_cast<uint64_t>(g[REG_RIP]));
  cur->tss_esp = lo(static_cast<uint64_t>(g[REG_RSP]));
  cur->tss_ebp = lo(static_cast<uint64_t>(g[REG_RBP]));
  g[REG_RSP] = static_cast<greg_t>((dbl->tss_esp & ~15u) - 8);
  g[REG_RIP] = static_cast<greg_t>(dbl->tss_eip);
  board_set_eflags_raw(dbl->tss_eflags | PSL_RESERVED);
  return true;
}

bool stack_in_guard(uint64_t addr, uint64_t rsp, uint32_t err) {
  return in_window(addr) && (err & kPfPresent) == 0 && addr < rsp + kRedZone && addr + 4096 > rsp;
}

void give_up(int sig) {
  signal(sig, SIG_DFL);  // the access is retried and ends the process
}

__attribute__((no_sanitize_address)) void on_fault(int sig, siginfo_t *si, void *ctx) {
  auto *uc = static_cast<ucontext_t *>(ctx);
  greg_t *g = uc->uc_mcontext.gregs;
  uint64_t addr = reinterpret_cast<uintptr_t>(si->si_addr);
  uint32_t err = static_cast<uint32_t>(g[REG_ERR]) & (kPfPresent | kPfWrite);
  int vector;
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      if (in_window(addr) && board_mem_fault_hook != nullptr && board_mem_fault_hook(lo(addr), (err & kPfWrite) != 0))
        return;
      vector = 14;
      break;
    case SIGFPE:
      vector = 0, err = 0;
      break;
    case SIGILL:
      vector = 6, err = 0;
      break;
    default:
      vector = 3, err = 0;
      if (si->si_code == TRAP_TRACE) {
        uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
        uint64_t resume = reinterpret_cast<uintptr_t>(&board_fault_resume);
        if (rip >= resume && rip < reinterpret_cast<uintptr_t>(&board_fault_resume_end)) return;
        if (rip == trace_resume_target.load()) {
          trace_resume_target.store(0);
          return;  // the resumed instruction has not run yet
        }
        vector = 1;
      }
      break;
  }
  if (gate(vector) == nullptr || depth.load() > 8) return give_up(sig);
  uint64_t rsp = static_cast<uint64_t>(g[REG_RSP]);
  if (vector == 14 && stack_in_guard(addr, rsp, err)) {
    if (!double_fault(uc)) give_up(sig);
    return;
  }
  uint64_t resume_sp = rsp - kRedZone - 8;
  auto *r = reinterpret_cast<fault_record *>((resume_sp - sizeof(fault_record)) & ~uint64_t{15});
  if (uc->uc_mcontext.fpregs != nullptr) memcpy(r->fx, uc->uc_mcontext.fpregs, sizeof r->fx);
  r->r15 = static_cast<uint64_t>(g[REG_R15]), r->r14 = static_cast<uint64_t>(g[REG_R14]);
  r->r13 = static_cast<uint64_t>(g[REG_R13]), r->r12 = static_cast<uint64_t>(g[REG_R12]);
  r->r11 = static_cast<uint64_t>(g[REG_R11]), r->r10 = static_cast<uint64_t>(g[REG_R10]);
  r->r9 = static_cast<uint64_t>(g[REG_R9]), r->r8 = static_cast<uint64_t>(g[REG_R8]);
  r->rdi = static_cast<uint64_t>(g[REG_RDI]), r->rsi = static_cast<uint64_t>(g[REG_RSI]);
  r->rbp = static_cast<uint64_t>(g[REG_RBP]), r->rbx = static_cast<uint64_t>(g[REG_RBX]);
  r->rdx = static_cast<uint64_t>(g[REG_RDX]), r->rcx = static_cast<uint64_t>(g[REG_RCX]);
  r->rax = static_cast<uint64_t>(g[REG_RAX]);
  r->rflags = static_cast<uint64_t>(g[REG_EFL]);
  r->resume_sp = resume_sp;
  r->rsp = rsp;
  r->rip = static_cast<uint64_t>(g[REG_RIP]);
  r->addr = addr;
  r->err = err;
  r->vector = vector;
  depth.fetch_add(1);
  auto *ret = reinterpret_cast<uint64_t *>(reinterpret_cast<uintptr_t>(r) - 8);
  *ret = 0;  // the entry routine never returns
  g[REG_RSP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(ret));
  g[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(&fault_entry));
  g[REG_RDI] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(r));
  g[REG_EFL] &= ~static_cast<greg_t>(0x100 | 0x400);  // no trace, direction up
}
}  // namespace

void board_install_fault_handler() {
  static bool installed;
  if (installed) return;
  installed = true;
  stack_t ss = {};
  ss.ss_sp = fault_stack;
  ss.ss_size = sizeof fault_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa = {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigaction(sig, &sa, nullptr);
}
