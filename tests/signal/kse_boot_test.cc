// Upcalls on one booted hosted kernel: init is a hosted program of this
// binary that forks one child per case. The main case runs a small M:N
// scheduler: its one user thread blocks in sigtimedwait, the upcall function
// runs on the mailbox's stack, init signals the child, and the next upcall
// finds the thread's mailbox on the completed list and switches back into
// it; then an interrupt from the upcall ends the thread's next wait. Other
// cases check the calls' refusals and limits, the ends of processes whose
// mailboxes cannot be written, and a threaded process that takes a private
// copy of an address space it shared (rfork without RFPROC and RFMEM): its
// other thread must run on the copy. Children exit with the number of the
// first check that failed; init reports statuses and what the children left
// in a page they share with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kse.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kGetpid = 20, kKill = 37, kMprotect = 74, kMmap = 197, kNanosleep = 240, kMinherit = 250,
                  kSigtimedwait = 345, kKseExit = 379, kKseWakeup = 380, kKseCreate = 381, kKseThrInterrupt = 382,
                  kKseRelease = 383, kThrSelf = 432, kKseSwitchin = 440, kThrNew = 455, kThrSuspend = 442,
                  kRfork = 251;
constexpr int32_t kReport = 210, kEnd = 211, kSysctl = 212, kQuantum = 213, kTicks = 214, kWakeTwice = 215;

// ---- the kernel side ----

// kern.threads.virtual_cpu: set (a[0] != 0) to a[1], then read; the value
// or -errno.
int virtual_cpu_row(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  int v = static_cast<int32_t>(a[1]);
  size_t len = sizeof v;
  int error = kernel_sysctlbyname(td, "kern.threads.virtual_cpu", a[0] ? nullptr : &v, a[0] ? nullptr : &len,
                                  a[0] ? &v : nullptr, a[0] ? sizeof v : 0, nullptr, 0);
  td->td_retval[0] = error != 0 ? -error : v;
  return 0;
}
int quantum_row(struct thread *td, void *) {
  td->td_retval[0] = td->td_ksegrp->kg_upquantum;
  return 0;
}
int ticks_row(struct thread *td, void *) {
  td->td_retval[0] = ticks;
  return 0;
}
// Two kse_wakeup calls on one mailbox, with nothing run between them: bit 0
// the owner's TKF_WAKEUP and bit 1 the upcall's UPF_DO_UPCALL after the
// first, bits 2 and 3 after the second; -errno when a call failed.
int wake_twice_row(struct thread *td, void *args) {
  uint32_t mbx = static_cast<const uint32_t *>(args)[0];
  struct kse_upcall *ku = nullptr;
  for (struct ksegrp *kg = td->td_proc->p_ksegrps; kg != nullptr; kg = kg->kg_next)
    for (struct kse_upcall *u = kg->kg_upcalls.lh_first; u != nullptr; u = u->ku_link.le_next)
      if (u->ku_mailbox == mbx) ku = u;
  if (ku == nullptr || ku->ku_owner == nullptr) return ESRCH;
  int bits = 0;
  for (int i = 0; i < 2; i++) {
    uint32_t arg = mbx;
    if (int error = kse_wakeup(td, &arg)) {
      td->td_retval[0] = -error;
      return 0;
    }
    if (ku->ku_owner->td_kflags & TKF_WAKEUP) bits |= 1 << (2 * i);
    if (ku->ku_flags & UPF_DO_UPCALL) bits |= 2 << (2 * i);
  }
  td->td_retval[0] = bits;
  return 0;
}

// ---- the programs (hosted user code: state only in user memory) ----

constexpr uint32_t kPage = 0x20000000;    // private words, records, mailboxes
constexpr uint32_t kShared = 0x20100000;  // shared with init
constexpr uint32_t kKmPage = 0x20200000;  // a mailbox page of its own
constexpr uint32_t kTmPages = 0x20300000; // two pages a thread mailbox straddles
constexpr uint32_t kStacks = 0x21000000;  // four 16 KiB upcall stacks
constexpr uint32_t kStackSize = 0x4000;
constexpr uint32_t kKm = kPage + 0x100;   // five 96-byte kse_mailboxes
constexpr uint32_t kTm = kPage + 0x400;   // the user thread's mailbox
constexpr uint32_t kName = kPage + 0xe00, kStatus = kPage + 0xe80, kRecord = kPage + 0xf00;
constexpr uint32_t kStraddling = kTmPages + 0x1000 - 600;  // context in the first page, the rest in the second

// Private words: 0 phase, 1 upcalls run, 2 upcall stack checks failed,
// 3 the first check of a completion that failed (0: none).
// Shared words: 0 ready for the signal, 1 kse_exit's result in the first
// upcall, 2 ticks the completion carried, 3 the switch-in's result when it
// came back, 4 the interrupt's result, 5 sigtimedwait's results (first),
// 6 (second).
enum phase : uint32_t { kRunning = 0, kWaitingForSignal = 1, kWaitingForInterrupt = 2 };

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }
uint32_t word(uint32_t page, int i) { return user_load32(page + 4u * static_cast<uint32_t>(i)); }
void set_word(uint32_t page, int i, uint32_t v) { user_store32(page + 4u * static_cast<uint32_t>(i), v); }
uint32_t bit(int sig) { return 1u << (sig - 1); }

void report(const char *name, int32_t value) {
  uint32_t n = 0;
  while (name[n] != '\0') n++;
  user_store(kName, name, n + 1);
  usys::call(kReport, {addr(kName), value});
}
void nap_ms(int ms) {
  user_store32(kRecord + 64, 0);
  user_store32(kRecord + 68, static_cast<uint32_t>(ms) * 1000000u);
  usys::call(kNanosleep, {addr(kRecord + 64), 0});
}
int32_t self_tid() {
  usys::call(kThrSelf, {addr(kRecord + 72)});
  return static_cast<int32_t>(user_load32(kRecord + 72));
}
int32_t wait4(int32_t pid) {
  user_store32(kStatus, 0xdead);
  usys::call(usys::kWait4, {pid, addr(kStatus), 0, 0});
  return static_cast<int32_t>(user_load32(kStatus));
}
int32_t map(uint32_t at, uint32_t len) { return usys::call(kMmap, {addr(at), addr(len), 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0}); }

// A kse_mailbox at km for function fn on stack slot `slot`.
void make_mailbox(uint32_t km, user_function_t *fn, int slot, uint32_t current, uint32_t flags, uint32_t quantum_us) {
  for (uint32_t i = 0; i < KSE_MBX_SIZE; i += 4) user_store32(km + i, 0);
  user_store32(km + KM_CURTHREAD, current);
  user_store32(km + KM_FLAGS, flags);
  user_store32(km + KM_FUNC, user_code_address(reinterpret_cast<const void *>(fn)));
  user_store32(km + KM_STACK, kStacks + kStackSize * static_cast<uint32_t>(slot));
  user_store32(km + KM_STACK + 4, kStackSize);
  user_store32(km + KM_QUANTUM, quantum_us);
}
void clear_thread_mailbox(uint32_t tm) {
  for (uint32_t i = 0; i < KSE_TMBX_SIZE; i += 4) user_store32(tm + i, 0);
}
int32_t kse_create(uint32_t km, int newgroup = 0) { return usys::call(kKseCreate, {addr(km), newgroup}); }
int32_t release_for_ms(int ms) {
  user_store32(kRecord + 80, 0);
  user_store32(kRecord + 84, static_cast<uint32_t>(ms) * 1000000u);
  return usys::call(kKseRelease, {addr(kRecord + 80)});
}
// sigtimedwait for SIGUSR1, without a timeout or with one of ms.
int32_t wait_for_usr1(int ms = 0) {
  user_store32(kRecord + 96, bit(SIGUSR1));
  for (uint32_t i = 100; i < 112; i += 4) user_store32(kRecord + i, 0);
  user_store32(kRecord + 120, 0);
  user_store32(kRecord + 124, static_cast<uint32_t>(ms) * 1000000u);
  return usys::call(kSigtimedwait, {addr(kRecord + 96), 0, ms != 0 ? addr(kRecord + 120) : 0});
}

#define CHECK_OR_EXIT(cond, code) \
  do {                            \
    if (!(cond)) usys::exit(code); \
  } while (0)

// ---- the M:N scheduler of the main case ----

// The upcall function: resume a completed user thread, or, while the one
// user thread is blocked, prod what unblocks it and wait for completions.
void scheduler_upcall(uint32_t km) {
  set_word(kPage, 1, word(kPage, 1) + 1);
  uint32_t sp = user_esp(), base = user_load32(km + KM_STACK);
  if (sp < base || sp >= base + kStackSize) set_word(kPage, 2, word(kPage, 2) + 1);
  uint32_t done = user_load32(km + KM_COMPLETED);
  uint32_t ph = word(kPage, 0);
  if (done != 0) {
    if (ph != kRunning && word(kPage, 3) == 0) {
      // The blocked thread's completion: its context, ticks and id.
      if (done != kTm) set_word(kPage, 3, 1);
      else if (user_load32(kTm + TM_MCONTEXT + 80) != 640) set_word(kPage, 3, 2);
      else if (user_load32(kTm + TM_LWP) != 0) set_word(kPage, 3, 3);
      else if (user_load32(kTm + TM_NEXT) != 0) set_word(kPage, 3, 4);
      set_word(kShared, 2, user_load32(kTm + TM_UTICKS) + user_load32(kTm + TM_STICKS));
      set_word(kPage, 0, kRunning);
    }
    set_word(kShared, 3, static_cast<uint32_t>(usys::call(kKseSwitchin, {addr(done), KSE_SWITCHIN_SETTMBX})));
    usys::exit(90);
  }
  if (ph == kWaitingForSignal && word(kShared, 0) == 0) {
    // The group's only upcall cannot go while the blocked thread is in it.
    set_word(kShared, 1, static_cast<uint32_t>(usys::call(kKseExit, {})));
    set_word(kShared, 0, 1);
  }
  if (ph == kWaitingForInterrupt && word(kShared, 4) == 0xffff)
    set_word(kShared, 4, static_cast<uint32_t>(usys::call(kKseThrInterrupt, {addr(kTm), KSE_INTR_INTERRUPT, 0})));
  release_for_ms(2000);
  usys::exit(91);
}

[[noreturn]] void mn_child() {
  set_word(kPage, 0, kRunning);
  set_word(kPage, 1, 0);
  set_word(kPage, 2, 0);
  set_word(kPage, 3, 0);
  set_word(kShared, 4, 0xffff);
  clear_thread_mailbox(kTm);
  make_mailbox(kKm, scheduler_upcall, 0, kTm, 0, 1000000);
  CHECK_OR_EXIT(kse_create(kKm) == 0, 1);
  int32_t tid = self_tid();
  CHECK_OR_EXIT(static_cast<int32_t>(user_load32(kKm + KM_LWP)) == tid, 2);
  // The calls' refusals, now that the process has upcalls.
  CHECK_OR_EXIT(usys::call(kKseThrInterrupt, {addr(kTm), 0, 0}) == -EINVAL, 3);
  CHECK_OR_EXIT(usys::call(kKseThrInterrupt, {addr(kTm), 7, 0}) == -EINVAL, 4);
  CHECK_OR_EXIT(usys::call(kKseThrInterrupt, {addr(kTm), KSE_INTR_SENDSIG, 129}) == -EINVAL, 5);
  CHECK_OR_EXIT(usys::call(kKseSwitchin, {0, 0}) == -EINVAL, 6);
  // Run in user mode for a few ticks, so that the mailbox gets some.
  int32_t t0 = usys::call(kTicks, {});
  while (usys::call(kTicks, {}) - t0 < 5) {
  }
  CHECK_OR_EXIT(word(kPage, 1) >= 1, 7);  // the quantum's first upcall came and went

  set_word(kPage, 0, kWaitingForSignal);
  int32_t r = wait_for_usr1();
  set_word(kShared, 5, static_cast<uint32_t>(r));
  CHECK_OR_EXIT(word(kPage, 3) == 0, 10 + static_cast<int>(word(kPage, 3)));
  CHECK_OR_EXIT(r == SIGUSR1, 20);
  CHECK_OR_EXIT(static_cast<int32_t>(user_load32(kTm + TM_LWP)) == self_tid(), 21);
  CHECK_OR_EXIT(self_tid() != tid, 22);  // another kernel thread runs it now

  set_word(kPage, 0, kWaitingForInterrupt);
  r = wait_for_usr1();
  set_word(kShared, 6, static_cast<uint32_t>(r));
  CHECK_OR_EXIT(r == -EINTR, 23);
  CHECK_OR_EXIT(word(kPage, 2) == 0, 24);
  usys::exit(0);
}

// ---- the refusal and limit cases ----

void idle_upcall(uint32_t) {
  release_for_ms(5000);
  usys::exit(92);
}
void thread_that_sleeps(uint32_t) {
  usys::call(kThrSuspend, {0});
  usys::exit(93);
}

[[noreturn]] void after_thr_new_child() {
  uint32_t rec[14] = {user_code_address(reinterpret_cast<const void *>(thread_that_sleeps)), 0, kStacks, kStackSize};
  user_store(kRecord, rec, sizeof rec);
  CHECK_OR_EXIT(usys::call(kThrNew, {addr(kRecord), 56}) == 0, 1);
  make_mailbox(kKm, idle_upcall, 1, 0, 0, 0);
  CHECK_OR_EXIT(kse_create(kKm) == -EINVAL, 2);
  usys::exit(0);
}

[[noreturn]] void refusals_child() {
  // Not an upcall process yet: the upcall calls refuse.
  CHECK_OR_EXIT(usys::call(kKseWakeup, {0}) == -EINVAL, 1);
  CHECK_OR_EXIT(usys::call(kKseThrInterrupt, {addr(kTm), KSE_INTR_INTERRUPT, 0}) == -EINVAL, 2);
  CHECK_OR_EXIT(usys::call(kKseExit, {}) == -EINVAL, 3);
  CHECK_OR_EXIT(release_for_ms(1) == -EINVAL, 4);
  // A bound upcall needs a current thread mailbox.
  make_mailbox(kKm, idle_upcall, 1, 0, KMF_BOUND, 0);
  CHECK_OR_EXIT(kse_create(kKm) == -EINVAL, 5);
  // One CPU, one upcall; a quantum of 1 us is a tick.
  make_mailbox(kKm, idle_upcall, 1, 0, 0, 1);
  CHECK_OR_EXIT(kse_create(kKm) == 0, 6);
  CHECK_OR_EXIT(usys::call(kQuantum, {}) == 1, 7);
  make_mailbox(kKm + KSE_MBX_SIZE, idle_upcall, 2, 0, 0, 0);
  CHECK_OR_EXIT(kse_create(kKm + KSE_MBX_SIZE) == -EPROCLIM, 8);
  CHECK_OR_EXIT(usys::call(kKseWakeup, {addr(kPage + 0x40)}) == -ESRCH, 9);
  usys::exit(0);
}

// With four virtual CPUs four upcalls fit in a group and a fifth does not.
[[noreturn]] void four_cpus_child() {
  for (int i = 0; i < 5; i++) make_mailbox(kKm + KSE_MBX_SIZE * static_cast<uint32_t>(i), idle_upcall, i < 4 ? i : 3, 0, 0, 0);
  for (int i = 0; i < 4; i++) CHECK_OR_EXIT(kse_create(kKm + KSE_MBX_SIZE * static_cast<uint32_t>(i)) == 0, 1 + i);
  CHECK_OR_EXIT(kse_create(kKm + 4 * KSE_MBX_SIZE) == -EPROCLIM, 5);
  // Each new upcall runs its own thread, which now waits in kse_release.
  nap_ms(20);
  for (int i = 1; i < 4; i++)
    CHECK_OR_EXIT(user_load32(kKm + KSE_MBX_SIZE * static_cast<uint32_t>(i) + KM_LWP) != 0, 6);
  set_word(kShared, 0, static_cast<uint32_t>(usys::call(kWakeTwice, {addr(kKm + KSE_MBX_SIZE)})));
  usys::exit(0);
}

// The upcall's mailbox turns read-only: setting up the next upcall faults.
[[noreturn]] void unwritable_mailbox_child() {
  clear_thread_mailbox(kTm);
  make_mailbox(kKmPage, idle_upcall, 0, kTm, 0, 1000000);
  CHECK_OR_EXIT(kse_create(kKmPage) == 0, 1);
  usys::call(kMprotect, {addr(kKmPage), 4096, 1});
  usys::call(kGetpid, {});
  usys::exit(2);
}

// Switches into the completed thread at once.
void resume_upcall(uint32_t km) {
  uint32_t done = user_load32(km + KM_COMPLETED);
  if (done != 0) usys::call(kKseSwitchin, {addr(done), KSE_SWITCHIN_SETTMBX});
  release_for_ms(5000);
  usys::exit(94);
}
// The thread mailbox's context turns read-only while it waits: exporting
// it faults.
[[noreturn]] void unwritable_context_child() {
  clear_thread_mailbox(kStraddling);
  make_mailbox(kKm, resume_upcall, 0, kStraddling, 0, 1000000);
  CHECK_OR_EXIT(kse_create(kKm) == 0, 1);
  usys::call(kGetpid, {});  // the quantum's first upcall, back in this thread
  usys::call(kMprotect, {addr(kTmPages), 4096, 1});
  wait_for_usr1(10);
  usys::exit(3);
}

// Signal events: with mailbox flag 0x10 kse_release waits for a signal to
// the process, which every thread blocks, and reports the pending set in
// the mailbox for the next upcall.
void sigevent_upcall(uint32_t km) {
  usys::exit((user_load32(km + KM_SIGSCAUGHT) & bit(SIGUSR2)) != 0 ? 0 : 2);
}
[[noreturn]] void signal_event_child() {
  make_mailbox(kKm, sigevent_upcall, 0, 0, KMF_WAITSIGEVENT, 0);
  CHECK_OR_EXIT(kse_create(kKm) == 0, 1);
  set_word(kShared, 0, 1);
  release_for_ms(2000);
  usys::exit(3);
}

// ---- an address space made private under a threaded process ----

// The other thread of the unshare case: waits in kse_release until the
// process has its own address space, then tells (plus one) what it reads
// of the word the process wrote there.
void unshare_upcall(uint32_t) {
  for (int i = 0; i < 4000 && word(kShared, 12) == 0; i++) release_for_ms(1);
  set_word(kShared, 13, word(kPage, 8) + 1);
  release_for_ms(5000);
  usys::exit(95);
}
// A process shares its memory with a child, gets a second thread, and
// then takes a private copy of its memory (rfork without RFPROC and
// RFMEM): both its threads run on the copy, the child on the old space.
[[noreturn]] void unshare_child() {
  set_word(kPage, 8, 0);
  int32_t edx = 0;
  int32_t q = usys::call(kRfork, {RFPROC | RFMEM}, &edx);
  if (q >= 0 && edx != 0) {
    for (int i = 0; i < 4000 && word(kShared, 13) == 0; i++) nap_ms(1);
    set_word(kShared, 14, word(kPage, 8) + 1);
    usys::exit(0);
  }
  CHECK_OR_EXIT(q > 0, 1);
  clear_thread_mailbox(kTm);
  make_mailbox(kKm, idle_upcall, 0, kTm, KMF_BOUND, 0);
  CHECK_OR_EXIT(kse_create(kKm) == 0, 2);
  make_mailbox(kKm + KSE_MBX_SIZE, unshare_upcall, 1, 0, 0, 0);
  CHECK_OR_EXIT(kse_create(kKm + KSE_MBX_SIZE, 1) == 0, 3);
  nap_ms(5);
  CHECK_OR_EXIT(usys::call(kRfork, {0}) == 0, 4);
  set_word(kPage, 8, 1);
  set_word(kShared, 12, 1);
  for (int i = 0; i < 4000 && word(kShared, 13) == 0; i++) nap_ms(1);
  set_word(kShared, 15, static_cast<uint32_t>(wait4(q)));
  usys::exit(0);
}

int32_t run_case(void (*body)()) {
  int32_t pid = usys::fork();
  if (pid == 0) body();
  return wait4(pid);
}

void kse_init_main() {
  map(kPage, 4096);
  map(kShared, 4096);
  usys::call(kMinherit, {addr(kShared), 4096, 0});
  map(kKmPage, 4096);
  map(kTmPages, 8192);
  map(kStacks, 4 * kStackSize);

  report("virtual_cpu_default", usys::call(kSysctl, {0, 0}));
  report("virtual_cpu_negative", usys::call(kSysctl, {1, -1}));
  report("after_thr_new", run_case(after_thr_new_child));
  report("refusals", run_case(refusals_child));
  report("virtual_cpu_4", usys::call(kSysctl, {1, 4}));
  report("virtual_cpu_read", usys::call(kSysctl, {0, 0}));
  set_word(kShared, 0, 0xdead);
  report("four_cpus", run_case(four_cpus_child));
  report("wake_twice", static_cast<int32_t>(word(kShared, 0)));
  usys::call(kSysctl, {1, 0});

  // The M:N case: init sends the signal once the blocked thread's upcall
  // says so.
  for (int i = 0; i < 8; i++) set_word(kShared, i, 0);
  int32_t pid = usys::fork();
  if (pid == 0) mn_child();
  for (int i = 0; i < 2000 && word(kShared, 0) == 0; i++) nap_ms(1);
  report("mn_ready", static_cast<int32_t>(word(kShared, 0)));
  usys::call(kKill, {pid, SIGUSR1});
  report("mn", wait4(pid));
  report("mn_kse_exit_last", static_cast<int32_t>(word(kShared, 1)));
  report("mn_ticks_carried", word(kShared, 2) > 0);
  report("mn_switchin_came_back", static_cast<int32_t>(word(kShared, 3)));
  report("mn_interrupt", static_cast<int32_t>(word(kShared, 4)));
  report("mn_first_wait", static_cast<int32_t>(word(kShared, 5)));
  report("mn_second_wait", static_cast<int32_t>(word(kShared, 6)));

  set_word(kShared, 0, 0);
  pid = usys::fork();
  if (pid == 0) signal_event_child();
  for (int i = 0; i < 2000 && word(kShared, 0) == 0; i++) nap_ms(1);
  nap_ms(5);
  usys::call(kKill, {pid, SIGUSR2});
  report("signal_event", wait4(pid));

  report("unwritable_mailbox", run_case(unwritable_mailbox_child));
  report("unwritable_context", run_case(unwritable_context_child));

  for (int i = 12; i < 16; i++) set_word(kShared, i, 0);
  report("unshare", run_case(unshare_child));
  report("unshare_thread_saw", static_cast<int32_t>(word(kShared, 13)));
  report("unshare_sharer_saw", static_cast<int32_t>(word(kShared, 14)));
  report("unshare_sharer", static_cast<int32_t>(word(kShared, 15)));
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("ksetest", kse_init_main);
  for (user_function_t *f :
       {scheduler_upcall, idle_upcall, thread_that_sleeps, resume_upcall, sigevent_upcall, unshare_upcall})
    user_function_register(f);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
  sysent[kSysctl] = {2 | SYF_MPSAFE, virtual_cpu_row, 0};
  sysent[kQuantum] = {0 | SYF_MPSAFE, quantum_row, 0};
  sysent[kTicks] = {0 | SYF_MPSAFE, ticks_row, 0};
  sysent[kWakeTwice] = {1 | SYF_MPSAFE, wake_twice_row, 0};
}
SYSINIT(kse_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside ----

TEST(KseBoot, AnMToNSchedulerRunsOverUpcalls) {
  const std::string root = report_boot::root_image("ksetest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  const std::string &c = r.console;
  EXPECT_EQ(r.exit_code, kAllDone) << c;
  const report_boot::want wants[] = {
      {"virtual_cpu_default", 1},  // 0 reads as the CPUs there are
      {"virtual_cpu_negative", -EINVAL},
      {"after_thr_new", 0},
      {"refusals", 0},
      {"virtual_cpu_4", 4},
      {"virtual_cpu_read", 4},
      {"four_cpus", 0},
      // The first call finds the owner in kse_release and wakes it; the
      // second, with TKF_WAKEUP already set, asks for an upcall instead.
      {"wake_twice", 0x1 | 0x4 | 0x8},
      {"mn_ready", 1},
      {"mn", 0},
      {"mn_kse_exit_last", -EDEADLK},
      {"mn_ticks_carried", 1},
      {"mn_switchin_came_back", 0},
      {"mn_interrupt", 0},
      {"mn_first_wait", SIGUSR1},
      {"mn_second_wait", -EINTR},
      {"signal_event", 0},  // the upcall found SIGUSR2 among the signals caught
      {"unwritable_mailbox", SIGSEGV},
      {"unwritable_context", SIGILL},
      // After rfork(0) the second thread reads the process's new copy
      // (1, plus one); the child that shared the old space keeps it (0).
      {"unshare", 0},
      {"unshare_thread_saw", 2},
      {"unshare_sharer_saw", 1},
      {"unshare_sharer", 0},
  };
  report_boot::expect_results(r, wants);
}

}  // namespace
