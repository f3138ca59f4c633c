// Hosted programs with more than one thread, on one booted kernel: init
// starts threads of its own with thr_new (each on a stack in its memory),
// meets them on user mutexes, signals them, runs into the thread and group
// limits, and stops a two-thread child. What it sees goes to the console
// through a report row; the test reads the reports back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "sys/thr.h"
#include "sys/umtx.h"
#include "usys.h"

#include "machine/pcb.h"

extern int thr_scope;

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kGetpid = 20, kKill = 37, kMmap = 197, kNanosleep = 240, kSigprocmask = 340, kSigaction = 416,
                  kThrExit = 431, kThrSelf = 432, kThrKill = 433, kUmtxLock = 434, kUmtxUnlock = 435,
                  kThrSuspend = 442, kThrWake = 443, kUmtxOp = 454, kThrNew = 455;
constexpr int32_t kReport = 210, kEnd = 211, kTls = 212, kThreads = 213, kLimits = 214;
constexpr int32_t kWuntraced = 2;

// ---- the kernel side: what the programs cannot see themselves ----

// The base of the calling thread's TLS segment.
int tls_base(struct thread *td, void *) {
  const struct segment_descriptor &sd = td->td_pcb->pcb_gsd;
  td->td_retval[0] = static_cast<int32_t>(sd.sd_lobase | (uint32_t(sd.sd_hibase) << 24));
  return 0;
}
// Threads (what 0) or suspended threads (what 1) of a process.
int threads_of(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct proc *p = pfind(static_cast<pid_t>(a[0]));
  if (p == nullptr) return ESRCH;
  td->td_retval[0] = a[1] == 0 ? p->p_numthreads : p->p_suspcount;
  PROC_UNLOCK(p);
  return 0;
}
// The thread and group limits and the scope rule.
int set_limits(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  max_threads_per_proc = static_cast<int>(a[0]);
  max_groups_per_proc = static_cast<int>(a[1]);
  thr_scope = static_cast<int>(a[2]);
  td->td_retval[0] = 0;
  return 0;
}

// ---- the programs (hosted user code: state only in user memory) ----

constexpr uint32_t kPage = 0x20000000;    // words, records, the parameter block
constexpr uint32_t kStacks = 0x21000000;  // four 16 KiB thread stacks
constexpr uint32_t kStackSize = 0x4000;
constexpr uint32_t kUnmapped = 0x30000000;
constexpr uint32_t kName = kPage + 0xa00, kStatus = kPage + 0x900, kRecord = kPage + 0x800, kParam = kPage + 0x700,
                   kTids = kPage + 0x600;  // one tid word per stack slot
constexpr uint32_t kTlsBase = 0x20003000;
// Words of the page: 0 the mutex, 1 the exit state word, 2 argument seen,
// 3 esp seen, 4 tid seen, 5 TLS seen, 6 mutex word seen on taking it,
// 7 ready, 8 the tid the handler ran on, 9 the second thread's suspend
// result.

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }
uint32_t at(int i) { return kPage + 4u * static_cast<uint32_t>(i); }
uint32_t word(int i) { return user_load32(at(i)); }
void set_word(int i, uint32_t v) { user_store32(at(i), v); }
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
int32_t self() { return usys::call(kGetpid, {}); }
int32_t threads(int32_t pid, int what = 0) { return usys::call(kThreads, {pid, what}); }
// Waits until the word is no longer 0.
void await(int i) {
  while (word(i) == 0) nap_ms(1);
}
void set_mask(int how, uint32_t word0) {
  user_store32(kRecord + 32, word0);
  for (uint32_t i = 36; i < 48; i += 4) user_store32(kRecord + i, 0);
  usys::call(kSigprocmask, {how, addr(kRecord + 32), 0});
}
[[noreturn]] void thread_exit(uint32_t state) {
  usys::call(kThrExit, {addr(state)});
  for (;;) {
  }
}

// A thr_new parameter block for entry on stack slot `slot`, both tid copies
// going to kTids + 4 * slot unless given; thr_new's result.
int32_t new_thread(user_function_t *entry, uint32_t arg, int slot, uint32_t child_tid = 0, uint32_t parent_tid = 0) {
  uint32_t tid_word = kTids + 4u * static_cast<uint32_t>(slot);
  uint32_t rec[14] = {user_code_address(reinterpret_cast<const void *>(entry)), arg,
                      kStacks + kStackSize * static_cast<uint32_t>(slot), kStackSize, kTlsBase, 64,
                      child_tid != 0 ? child_tid : tid_word, parent_tid != 0 ? parent_tid : tid_word, 0, 0};
  user_store(kParam, rec, sizeof rec);
  return usys::call(kThrNew, {addr(kParam), 56});
}

// Records what it started with, meets the creator on the mutex, ends
// through the state word.
void first_thread(uint32_t arg) {
  set_word(2, arg);
  set_word(3, user_esp());
  set_word(4, static_cast<uint32_t>(self_tid()));
  set_word(5, static_cast<uint32_t>(usys::call(kTls, {})));
  usys::call(kUmtxLock, {addr(at(0))});
  set_word(6, word(0));
  set_word(0, 0);  // uncontested: released in user space, as a library does
  thread_exit(at(1));
}

void on_usr1(int32_t, int32_t, uint32_t) { set_word(8, static_cast<uint32_t>(self_tid())); }
// Takes SIGUSR1, which its creator blocks; reports its suspend's end.
void signal_thread(uint32_t) {
  set_mask(2, bit(SIGUSR1));
  set_word(7, 1);
  set_word(9, static_cast<uint32_t>(usys::call(kThrSuspend, {0})));
  thread_exit(at(1));
}
// Suspends until woken, then ends.
void sleeper(uint32_t) {
  usys::call(kThrSuspend, {0});
  thread_exit(0);
}
// Naps for ever.
void napper(uint32_t) {
  for (;;) nap_ms(1000);
}

void start_and_meet() {
  set_word(1, 0);
  usys::call(kUmtxLock, {addr(at(0))});
  user_store32(kTids, 0);
  report("new", new_thread(first_thread, 0x1234, 0));
  int32_t tid = static_cast<int32_t>(user_load32(kTids));
  report("new_tid_at_least_100000", tid >= 100000);
  report("threads_two", threads(self()));
  nap_ms(10);
  report("arg", static_cast<int32_t>(word(2)));
  uint32_t esp = word(3);
  report("esp_in_stack", esp > kStacks && esp < kStacks + kStackSize);
  report("tid_seen", static_cast<int32_t>(word(4)) == tid);
  report("tls", static_cast<int32_t>(word(5)));
  report("mutex_marked", static_cast<int32_t>(word(0) & UMTX_CONTESTED) != 0);
  report("unlock", usys::call(kUmtxUnlock, {addr(at(0))}));
  // Woken by the thread's exit (or finding its mark already there).
  report("wait_exit", usys::call(kUmtxOp, {addr(at(1)), UMTX_OP_WAIT, 0, 0, 0}));
  report("state", static_cast<int32_t>(word(1)));
  report("mutex_seen", static_cast<int32_t>(word(6) & ~UMTX_CONTESTED) == tid);
  report("threads_back", threads(self()));
}

void signal_to_the_unmasked_thread() {
  set_word(8, 0);
  set_word(7, 0);
  set_word(1, 0);
  set_mask(1, bit(SIGUSR1));
  user_store32(kRecord, user_code_address(reinterpret_cast<const void *>(on_usr1)));
  for (uint32_t i = 4; i < 24; i += 4) user_store32(kRecord + i, 0);
  usys::call(kSigaction, {SIGUSR1, addr(kRecord), 0});
  new_thread(signal_thread, 0, 1);
  int32_t tid = static_cast<int32_t>(user_load32(kTids + 4));
  await(7);
  report("kill_all_probe", usys::call(kThrKill, {-1, 0}));
  report("kill_all_probe_ran", static_cast<int32_t>(word(8)));
  usys::call(kKill, {self(), SIGUSR1});
  usys::call(kUmtxOp, {addr(at(1)), UMTX_OP_WAIT, 0, 0, 0});
  report("handler_on_thread", static_cast<int32_t>(word(8)) == tid);
  report("thread_suspend", static_cast<int32_t>(word(9)));
  set_mask(2, bit(SIGUSR1));
  nap_ms(1);
  report("handler_not_again", static_cast<int32_t>(word(8)) == tid);
}

void refusals_and_limits() {
  int before = threads(self());
  report("size_55", usys::call(kThrNew, {addr(kUnmapped), 55}));
  user_store32(kParam - 4, 0xdead);
  report("child_tid_fault", new_thread(sleeper, 0, 0, kUnmapped, kParam - 4));
  report("child_tid_fault_parent_word", static_cast<int32_t>(user_load32(kParam - 4)));
  report("parent_tid_fault", new_thread(sleeper, 0, 0, 0, kUnmapped));
  report("fault_threads", threads(self()) - before);

  // Four threads at most: three more fit, the fifth does not.
  usys::call(kLimits, {4, 1500, 0});
  for (int slot = 0; slot < 3; slot++) new_thread(sleeper, 0, slot);
  report("limit_four", threads(self()));
  report("limit_fifth", new_thread(sleeper, 0, 3));
  for (int slot = 0; slot < 3; slot++) usys::call(kThrWake, {static_cast<int32_t>(user_load32(kTids + 4u * slot))});
  while (threads(self()) > 1) nap_ms(1);
  // System scope forced: each thread brings a group, and two groups are
  // the limit.
  usys::call(kLimits, {1500, 2, 2});
  report("scope_first", new_thread(sleeper, 0, 0));
  report("scope_second", new_thread(sleeper, 0, 1));
  usys::call(kLimits, {1500, 1500, 0});
  usys::call(kThrWake, {static_cast<int32_t>(user_load32(kTids))});
  while (threads(self()) > 1) nap_ms(1);
}

// A stop of a two-thread child is reported once both threads are suspended.
[[noreturn]] void two_thread_child() {
  new_thread(napper, 0, 2);
  for (;;) nap_ms(1000);
}
void stop_of_two_threads() {
  int32_t pid = usys::fork();
  if (pid == 0) two_thread_child();
  while (threads(pid) < 2) nap_ms(1);
  usys::call(kKill, {pid, SIGSTOP});
  user_store32(kStatus, 0xdead);
  usys::call(usys::kWait4, {pid, addr(kStatus), kWuntraced, 0});
  report("stop_status", static_cast<int32_t>(user_load32(kStatus)));
  report("stop_suspended", threads(pid, 1));
  usys::call(kKill, {pid, SIGKILL});
  usys::call(usys::kWait4, {pid, addr(kStatus), 0, 0});
  report("kill_status", static_cast<int32_t>(user_load32(kStatus)));
}

void thr_init_main() {
  usys::call(kMmap, {addr(kPage), 0x4000, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  usys::call(kMmap, {addr(kStacks), 4 * kStackSize, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  start_and_meet();
  signal_to_the_unmasked_thread();
  refusals_and_limits();
  stop_of_two_threads();
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("thrtest", thr_init_main);
  for (user_function_t *f : {first_thread, signal_thread, sleeper, napper}) user_function_register(f);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
  sysent[kTls] = {0 | SYF_MPSAFE, tls_base, 0};
  sysent[kThreads] = {2 | SYF_MPSAFE, threads_of, 0};
  sysent[kLimits] = {3 | SYF_MPSAFE, set_limits, 0};
}
SYSINIT(thread_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside ----

TEST(ThreadBoot, HostedProgramsRunSeveralThreads) {
  const std::string root = report_boot::root_image("thrtest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  const std::string &c = r.console;
  EXPECT_EQ(r.exit_code, kAllDone) << c;
  const report_boot::want wants[] = {
      // A new thread starts at its entry with its argument, stack and TLS,
      // its tid at both addresses, and meets its creator on a mutex.
      {"new", 0},
      {"new_tid_at_least_100000", 1},
      {"threads_two", 2},
      {"arg", 0x1234},
      {"esp_in_stack", 1},
      {"tid_seen", 1},
      {"tls", static_cast<int>(kTlsBase)},
      {"mutex_marked", 1},
      {"unlock", 0},
      {"wait_exit", 0},
      {"state", 1},
      {"mutex_seen", 1},
      {"threads_back", 1},
      // A process signal goes to the thread that does not block it.
      {"kill_all_probe", 0},
      {"kill_all_probe_ran", 0},
      {"handler_on_thread", 1},
      {"thread_suspend", -EINTR},
      {"handler_not_again", 1},
      // Refusals leave the process as it was.
      {"size_55", -EINVAL},
      {"child_tid_fault", -EFAULT},
      {"child_tid_fault_parent_word", 0xdead},
      {"parent_tid_fault", -EFAULT},
      {"fault_threads", 0},
      {"limit_four", 4},
      {"limit_fifth", -EPROCLIM},
      {"scope_first", 0},
      {"scope_second", -EPROCLIM},
      // A stop of two threads.
      {"stop_status", 4479},
      {"stop_suspended", 2},
      {"kill_status", SIGKILL},
  };
  report_boot::expect_results(r, wants);
}

}  // namespace
