// The hosted board's CPU: interrupt flag, control registers, halt and the
// time-stamp counter. There is one virtual CPU and host threads never run
// kernel code, so plain variables suffice here.
//
// Turning paging on mirrors the kernel part of the page directory in CR3
// into the kernel window; that directory stays the kernel's. Changing the
// paging bits of CR0 and CR4 while paging is on mirrors it again. A later
// CR3 load switches user address spaces, whose page tables the board shows
// at UPTmap; invlpg does nothing (entry stores set the host pages). CPUID runs natively; for a
// test the probes of the flags register and of division can answer as an
// older part instead.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "board_impl.h"
#include "board_dev.h"
#include "machine/cpuregs.h"
#include "machine/frame.h"
#include "machine/segments.h"

extern "C" const char *panicstr __asm__("panicstr");

namespace {
uint32_t eflags = PSL_RESERVED;
uint32_t cr0, cr3, cr4;
uint32_t kernel_pd;  // CR3 when paging came on
board_cpu_model model = board_cpu_model::native;

board_paging paging() { return {(cr0 & CR0_PG) != 0, cr0, kernel_pd, cr4}; }

// Flags bits the modelled part cannot change.
uint32_t fixed_flags() {
  switch (model) {
    case board_cpu_model::i386:
    case board_cpu_model::nexgen:
      return PSL_AC | PSL_ID;
    case board_cpu_model::i486:
    case board_cpu_model::cyrix:
      return PSL_ID;
    case board_cpu_model::native:
      break;
  }
  return 0;
}
}  // namespace

void board_set_cpu_model(board_cpu_model m) { model = m; }

// Interrupt delivery. The controller model answers the acknowledge cycle;
// the CPU takes the vector through the gate the kernel wrote in the IDT at
// the loaded IDT register.
int (*board_intr_ack)(void);
void (*board_halt_idle)(void);

extern "C" void board_sidt(uint16_t *limit, uint32_t *base);

namespace {
constexpr uint32_t kTrace = 0x100, kNestedTask = 0x4000, kResume = 0x10000;
// The halted CPU's wake word, shared with the board's host threads: a wake
// while the CPU runs only marks the word, so an arrival seen by a running
// CPU costs its reporter no host call and no lock; only a wake of a CPU
// asleep on the word enters the host.
enum : uint32_t { kRunning = 0, kWoken = 1, kAsleep = 2 };
std::atomic<uint32_t> wake_word{kRunning};

// Sleeps on the wake word while it says kAsleep, `ns` at most (0: no limit).
void sleep_on_wake_word(uint64_t ns) {
  struct timespec limit = {static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t *>(&wake_word), FUTEX_WAIT_PRIVATE, kAsleep,
                ns != 0 ? &limit : nullptr, nullptr, 0);
}

// The wait's two halves: true when a wake was left since the last wait (the
// CPU does not sleep), else the CPU sleeps until woken or `ns` passes.
bool wait_for_wake(uint64_t ns) {
  uint32_t expected = kRunning;
  if (!wake_word.compare_exchange_strong(expected, kAsleep)) {
    wake_word.store(kRunning);
    return true;
  }
  // The host may end a sleep early (a signal, a spurious wake): the CPU
  // sleeps again until woken or its time is up.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t start = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  for (uint64_t left = ns;;) {
    sleep_on_wake_word(left);
    if (wake_word.load() != kAsleep) break;
    if (ns == 0) continue;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t spent = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec) - start;
    if (spent >= ns) break;
    left = ns - spent;
  }
  return wake_word.exchange(kRunning) == kWoken;
}
// The NMI line: latched until the CPU takes it, then blocked until the
// handler returns (its iret).
bool nmi_latched, nmi_in_handler;

// The processor's part of an interrupt: the frame words it pushes for a
// kernel-mode context, the gate's effect on IF, then the handler, then the
// iret's restore of the flags.
void take_interrupt(int vector, uint32_t ret) {
  uint16_t limit;
  uint32_t base;
  board_sidt(&limit, &base);
  if (static_cast<uint32_t>(vector) * 8 + 7 > limit) board_fail("interrupt vector %d beyond the IDT", vector);
  const auto *gd = reinterpret_cast<const struct gate_descriptor *>(static_cast<uintptr_t>(base)) + vector;
  if (!gd->gd_p || (gd->gd_type != SDT_SYS386IGT && gd->gd_type != SDT_SYS386TGT))
    board_fail("interrupt vector %d has no interrupt or trap gate", vector);
  auto *handler = reinterpret_cast<inthand_t *>(
      static_cast<uintptr_t>(gd->gd_looffset | (static_cast<uint32_t>(gd->gd_hioffset) << 16)));
  struct {
    int32_t source;  // the word below the frame
    struct trapframe tf;
  } f = {};
  f.tf.tf_fs = KPSEL;
  f.tf.tf_es = f.tf.tf_ds = KDSEL;
  f.tf.tf_eip = static_cast<int32_t>(ret);
  f.tf.tf_cs = KCSEL;
  f.tf.tf_eflags = static_cast<int32_t>(eflags);
  eflags &= ~(kTrace | kNestedTask | kResume | PSL_VM);
  if (gd->gd_type == SDT_SYS386IGT) eflags &= ~PSL_I;
  handler(&f.tf);
  eflags = static_cast<uint32_t>(f.tf.tf_eflags) | PSL_RESERVED;
}

// Takes a latched NMI, whatever IF says.
void take_nmi(uint32_t ret) {
  if (!nmi_latched || nmi_in_handler) return;
  nmi_latched = false;
  nmi_in_handler = true;
  take_interrupt(2, ret);
  nmi_in_handler = false;
}

void halt_until_interrupt(uint32_t ret) {
  if (board_intr_ack == nullptr) return;
  for (;;) {
    int v = board_intr_ack();
    take_nmi(ret);
    if (v >= 0) {
      take_interrupt(v, ret);
      board_intr_window(ret);
      return;
    }
    if (board_halt_idle != nullptr) {
      board_halt_idle();
      continue;
    }
    (void)wait_for_wake(0);
  }
}
}  // namespace

void board_cpu_exception(int vector) {
  take_interrupt(vector, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))));
}

void board_intr_window(uint32_t ret) {
  take_nmi(ret);
  while ((eflags & PSL_I) && board_intr_ack != nullptr) {
    int v = board_intr_ack();
    take_nmi(ret);
    if (v < 0) return;
    take_interrupt(v, ret);
  }
}

void board_cpu_wake(void) {
  if (wake_word.exchange(kWoken) == kAsleep)
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t *>(&wake_word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool board_cpu_wait(uint64_t ns) {
  if (ns == 0) return wake_word.exchange(kRunning) == kWoken;
  return wait_for_wake(ns);
}

void board_nmi_raise() { nmi_latched = true; }

void board_cpu_reset() {
  nmi_latched = nmi_in_handler = false;
  board_install_fault_handler();
  board_mirror_all({false, 0, 0, 0});
  eflags = PSL_RESERVED;
  cr0 = cr3 = cr4 = kernel_pd = 0;
}

extern "C" {

int (*board_exit_status_of)(int status);

void board_exit(int status) {
  fflush(stdout);
  if (board_exit_status_of != nullptr) status = board_exit_status_of(status);
  _exit(status);
}

void board_disable_intr(void) { eflags &= ~PSL_I; }
void board_enable_intr(void) {
  eflags |= PSL_I;
  board_intr_window(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))));
}
uint32_t board_read_eflags(void) { return eflags; }
// The flags as the processor's own entry and iret set them: no window.
void board_set_eflags_raw(uint32_t ef) { eflags = ef | PSL_RESERVED; }
void board_write_eflags(uint32_t ef) {
  uint32_t fixed = fixed_flags();
  eflags = ((ef & ~fixed) | (eflags & fixed)) | PSL_RESERVED;
  board_intr_window(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))));
}

// With interrupts off a halt stops the machine for good. With them on it
// waits for an interrupt and takes it; without an interrupt controller
// there is nothing to wait for.
void board_halt(void) {
  if ((eflags & PSL_I) == 0) board_exit(panicstr != nullptr ? BOARD_EXIT_PANIC : BOARD_EXIT_HALT);
  halt_until_interrupt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))));
}

// sti; hlt: an interrupt that arrives after the caller's last check still
// ends the halt.
void board_enable_intr_and_halt(void) {
  eflags |= PSL_I;
  halt_until_interrupt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))));
}

// A spin-wait pause: the board clock moves on as in any window, and an
// NMI is taken here even with interrupts off.
void board_pause(void) {
  board_time_pause();
  take_nmi(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))));
}

uint32_t board_divide_probe(void) {
  switch (model) {
    case board_cpu_model::nexgen:
      return PSL_RESERVED | PSL_Z;
    case board_cpu_model::cyrix:  // division leaves the flags alone
      return PSL_RESERVED;
    case board_cpu_model::i386:
    case board_cpu_model::i486:
      return PSL_RESERVED | PSL_C;
    case board_cpu_model::native:
      break;
  }
  uint64_t ef;
  __asm__ __volatile__("movl $0x5555, %%eax; xorl %%edx, %%edx; movl $2, %%ecx; clc; divl %%ecx; pushfq; popq %0"
                       : "=r"(ef)::"rax", "rcx", "rdx", "cc");
  return static_cast<uint32_t>(ef);
}

uint32_t board_rcr0(void) { return cr0; }
void board_lcr0(uint32_t v) {
  uint32_t changed = cr0 ^ v;
  cr0 = v;
  if ((changed & CR0_PG) && (v & CR0_PG)) kernel_pd = cr3;
  if (changed & (CR0_PG | CR0_WP)) board_mirror_all(paging());
}
uint32_t board_rcr3(void) { return cr3; }
void board_lcr3(uint32_t v) {
  cr3 = v;
  if (cr0 & CR0_PG) board_mem_cr3_loaded(v);
}
uint32_t board_rcr4(void) { return cr4; }
void board_lcr4(uint32_t v) {
  uint32_t changed = cr4 ^ v;
  cr4 = v;
  if ((changed & CR4_PSE) && (cr0 & CR0_PG)) board_mirror_all(paging());
}
// Entry stores set the host pages themselves: there is no TLB to flush.
void board_invlpg(uint32_t) {}
uint64_t board_rdtsc(void) { return board_tsc(); }

}  // extern "C"

// Debug, segment and descriptor-table registers: the board keeps the values
// the kernel loads.
namespace {
uint32_t dr[8];
uint16_t tr, ldtr, gs;
struct {
  uint16_t limit;
  uint32_t base;
} gdtr, idtr;

uint32_t cr2;  // set by the software MMU on a fault, as the processor does
}  // namespace

extern "C" {
uint32_t board_rcr2(void) { return cr2; }
void board_lcr2(uint32_t v) { cr2 = v; }
uint32_t board_rdr(int n) { return dr[n & 7]; }
void board_ldr(int n, uint32_t v) { dr[n & 7] = v; }
uint16_t board_rtr(void) { return tr; }
void board_ltr(uint16_t sel) { tr = sel; }
uint16_t board_rldt(void) { return ldtr; }
void board_lldt(uint16_t sel) { ldtr = sel; }
uint16_t board_rgs(void) { return gs; }
void board_lgs(uint16_t sel) { gs = sel; }
void board_lgdt(uint16_t limit, uint32_t base) { gdtr = {limit, base}; }
void board_lidt(uint16_t limit, uint32_t base) { idtr = {limit, base}; }
void board_sgdt(uint16_t *limit, uint32_t *base) { *limit = gdtr.limit, *base = gdtr.base; }
void board_sidt(uint16_t *limit, uint32_t *base) { *limit = idtr.limit, *base = idtr.base; }
}
