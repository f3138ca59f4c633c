// Signal delivery on one booted hosted kernel: init is a hosted program of
// this binary that forks children, each running one case as a hosted
// program and ending with an exit code that names the first check that
// failed (0 when all held). Init reports each child's wait status, and
// what it saw itself, through a report call installed in a free row of
// the system-call table; the test reads the reports from the console.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "board.h"
#include "support/report_boot.h"
#include "kernel_names.h"
#include "imgact_hosted.h"
#include "sys/errno.h"
#include "sys/imgact_elf.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

extern "C" {
void p31b_setcfg(int num, int value);
void k_psignal(struct proc *, int) __asm__("halvern_psignal");
}

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kGetpid = 20, kKill = 37, kGetppid = 39, kMmap = 197, kSetsid = 147, kSigprocmask = 340,
                  kSigsuspend = 341, kSigaction = 416;
constexpr int32_t kReport = 210, kEnd = 211, kBadSignal = 212, kSysctl = 213, kCoreChecks = 214;
constexpr int32_t kWnohang = 1, kWuntraced = 2, kWcontinued = 4;

// ---- the kernel side: the rows the programs report through ----

// The name a row's first argument points to.
bool name_at(const uint32_t *a, char (&name)[64]) {
  size_t done;
  return copyinstr(reinterpret_cast<void *>(static_cast<uintptr_t>(a[0])), name, sizeof name, &done) == 0;
}

int report(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  char name[64];
  if (!name_at(a, name)) return EFAULT;
  fprintf(stderr, "RESULT %s %d\n", name, static_cast<int32_t>(a[1]));
  td->td_retval[0] = 0;
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

// Posts a signal number no process has, as a caller's bug would.
int bad_signal(struct thread *td, void *) {
  PROC_LOCK(td->td_proc);
  k_psignal(td->td_proc, 129);
  PROC_UNLOCK(td->td_proc);
  return 0;
}

// The integer value of a system control, by name (-9999 on error).
int sysctl_value(struct thread *td, void *args) {
  char name[64];
  if (!name_at(static_cast<const uint32_t *>(args), name)) return EFAULT;
  int v = -9999;
  size_t len = sizeof v;
  if (kernel_sysctlbyname(td, name, &v, &len, nullptr, 0, nullptr, 0) != 0) v = -9999;
  td->td_retval[0] = v;
  return 0;
}

int sysctl_int(const char *name, int *v, const int *set) {
  size_t len = sizeof *v;
  return kernel_sysctlbyname(curthread, name, v, &len, set, set != nullptr ? sizeof *set : 0, nullptr, 0);
}

// The core-file controls and names, and the refusals before any file,
// in the calling process.
int core_checks(struct thread *td, void *) {
  struct proc *p = td->td_proc;
  for (int set : {50, -3, 5}) {
    int v = -1;
    (void)sysctl_int("debug.ncores", &v, &set);
    (void)sysctl_int("debug.ncores", &v, nullptr);
    fprintf(stderr, "RESULT ncores_%d %d\n", set, v);
  }
  char saved[sizeof corefilename];
  memcpy(saved, corefilename, sizeof saved);
  struct {
    const char *key, *tmpl;
    int compress;
  } names[] = {
      {"fields", "%N-%P-%U-%%-%H%Z", 1},
      {"plain", "core", 0},
  };
  for (auto &n : names) {
    strlcpy(corefilename, n.tmpl, sizeof corefilename);
    compress_user_cores = n.compress;
    char *name = expand_name(p->p_comm, 1001, td);
    fprintf(stderr, "CORENAME %s %s\n", n.key, name != nullptr ? name : "(none)");
    if (name != nullptr) kern_free(name, M_TEMP);
  }
  // 1,021 characters fit only without the suffix.
  for (int compress : {1, 0}) {
    memset(corefilename, 'a', 1021);
    corefilename[1021] = '\0';
    compress_user_cores = compress;
    char *name = expand_name(p->p_comm, 0, td);
    fprintf(stderr, "RESULT long_%d %d\n", compress, name != nullptr ? static_cast<int>(strlen(name)) : -1);
    if (name != nullptr) kern_free(name, M_TEMP);
  }
  memcpy(corefilename, saved, sizeof saved);
  compress_user_cores = 1;

  // Refusals: the process lock is released by coredump.
  do_coredump = 0;
  PROC_LOCK(p);
  fprintf(stderr, "RESULT core_disabled %d\n", coredump(td));
  do_coredump = 1;
  sugid_coredump = 0;
  PROC_LOCK(p);
  p->p_flag |= P_SUGID;
  fprintf(stderr, "RESULT core_sugid %d\n", coredump(td));
  PROC_LOCK(p);
  p->p_flag &= ~P_SUGID;
  sugid_coredump = 1;
  int64_t limit = lim_cur(p, RLIMIT_CORE);
  lim_cur_set(p, RLIMIT_CORE, 0);
  fprintf(stderr, "RESULT core_limit0 %d\n", coredump(td));
  PROC_LOCK(p);
  lim_cur_set(p, RLIMIT_CORE, limit);
  PROC_UNLOCK(p);
  td->td_retval[0] = 0;
  return 0;
}

// ---- the programs (hosted user code: state only in user memory) ----

constexpr uint32_t kShared = 0x20000000;   // each program's own page of words
constexpr uint32_t kLazy = 0x20100000;     // mapped by the SIGSEGV handler
constexpr uint32_t kRecord = kShared + 0x800, kStatus = kShared + 0x900, kName = kShared + 0xa00,
                   kMaskOut = kShared + 0xb00;

uint32_t word(int i) { return user_load32(kShared + 4u * static_cast<uint32_t>(i)); }
void set_word(int i, uint32_t v) { user_store32(kShared + 4u * static_cast<uint32_t>(i), v); }
uint32_t bit(int sig) { return 1u << (sig - 1); }
int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

int32_t map_page(uint32_t at) { return usys::call(kMmap, {addr(at), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0}); }

int32_t sigaction(int sig, const void *handler, int flags, uint32_t mask0 = 0) {
  uint32_t h = handler == nullptr ? 0 : user_code_address(handler);
  user_store32(kRecord, h);
  user_store32(kRecord + 4, static_cast<uint32_t>(flags));
  user_store32(kRecord + 8, mask0);
  for (uint32_t i = 12; i < 24; i += 4) user_store32(kRecord + i, 0);
  return usys::call(kSigaction, {sig, addr(kRecord), 0});
}
// The handler of sig now, read back.
uint32_t handler_of(int sig) {
  usys::call(kSigaction, {sig, 0, addr(kRecord)});
  return user_load32(kRecord);
}
// Word 0 of the mask.
uint32_t mask() {
  usys::call(kSigprocmask, {1, 0, addr(kMaskOut)});
  return user_load32(kMaskOut);
}
// Blocks (1) or unblocks (2) the signals of word 0.
void set_mask(int how, uint32_t word0) {
  user_store32(kRecord + 32, word0);
  for (uint32_t i = 36; i < 48; i += 4) user_store32(kRecord + i, 0);
  usys::call(kSigprocmask, {how, addr(kRecord + 32), 0});
}
int32_t kill(int32_t pid, int sig) { return usys::call(kKill, {pid, sig}); }
int32_t self() { return usys::call(kGetpid, {}); }
int32_t wait4(int32_t pid, int options) {
  user_store32(kStatus, 0xdead);
  return usys::call(usys::kWait4, {pid, addr(kStatus), options, 0});
}
int32_t status() { return static_cast<int32_t>(user_load32(kStatus)); }
void report(const char *name, int32_t value) {
  uint32_t n = 0;
  while (name[n] != '\0') n++;
  user_store(kName, name, n + 1);
  usys::call(kReport, {addr(kName), value});
}
[[noreturn]] void pause_forever() {
  for (;;) {
    user_store32(kRecord + 48, 0);
    for (uint32_t i = 52; i < 64; i += 4) user_store32(kRecord + i, 0);
    usys::call(kSigsuspend, {addr(kRecord + 48)});
  }
}

// Handlers: count in word 1, the mask they run under in word 2.
void on_signal(int32_t, int32_t, uint32_t) {
  set_word(1, word(1) + 1);
  set_word(2, mask());
}
void on_child(int32_t, int32_t, uint32_t) { set_word(3, word(3) + 1); }
void on_segv(int32_t, int32_t, uint32_t) {
  set_word(5, word(5) + 1);
  map_page(kLazy);
}

#define EXPECT_OR_EXIT(cond, code) \
  do {                             \
    if (!(cond)) usys::exit(code); \
  } while (0)

// Handler masks, no-defer, reset-to-default, and the mask restored by the
// return from the handler.
void handler_masks() {
  EXPECT_OR_EXIT(sigaction(SIGUSR1, reinterpret_cast<const void *>(on_signal), 0, bit(SIGUSR2)) == 0, 1);
  kill(self(), SIGUSR1);
  EXPECT_OR_EXIT(word(1) == 1, 2);
  EXPECT_OR_EXIT(word(2) == (bit(SIGUSR1) | bit(SIGUSR2)), 3);
  EXPECT_OR_EXIT(mask() == 0, 4);
  sigaction(SIGUSR1, reinterpret_cast<const void *>(on_signal), SA_NODEFER);
  kill(self(), SIGUSR1);
  EXPECT_OR_EXIT(word(1) == 2 && word(2) == 0, 5);
  sigaction(SIGUSR2, reinterpret_cast<const void *>(on_signal), SA_RESETHAND);
  kill(self(), SIGUSR2);
  EXPECT_OR_EXIT(word(1) == 3, 6);
  EXPECT_OR_EXIT(handler_of(SIGUSR2) == SIG_DFL, 7);
  // Unblocking delivers before the call that unblocks returns.
  set_mask(1, bit(SIGUSR1));
  kill(self(), SIGUSR1);
  EXPECT_OR_EXIT(word(1) == 3, 8);
  set_mask(2, bit(SIGUSR1));
  EXPECT_OR_EXIT(word(1) == 4, 9);
  usys::exit(0);
}

// A SIGSEGV handler that maps the page lets the faulting store retry.
void segv_maps() {
  sigaction(SIGSEGV, reinterpret_cast<const void *>(on_segv), 0);
  user_store32(kLazy, 42);
  EXPECT_OR_EXIT(word(5) == 1, 1);
  EXPECT_OR_EXIT(user_load32(kLazy) == 42, 2);
  usys::exit(0);
}

void kill_self(int sig) {
  kill(self(), sig);
  usys::exit(100);
}
void term_self() { kill_self(SIGTERM); }
void quit_self() { kill_self(SIGQUIT); }
void stop_then_exit() {
  kill(self(), SIGSTOP);
  usys::exit(7);
}
// In a session of its own the group is orphaned: SIGTSTP is dropped.
void orphan_tstp() {
  usys::call(kSetsid, {});
  kill(self(), SIGTSTP);
  usys::exit(0);
}
void orphan_stop() {
  usys::call(kSetsid, {});
  kill(self(), SIGSTOP);
  usys::exit(0);
}
// Every stubbed call is refused with ENOSYS and without SIGSYS; a number
// no call has keeps SIGSYS.
void stubs() {
  set_word(1, 0);
  sigaction(SIGSYS, reinterpret_cast<const void *>(on_signal), 0);
  static const int32_t numbers[] = {327, 328, 329, 330, 331, 332, 333, 334, 384, 385, 386, 387, 388, 389,
                                    394, 409, 410, 411, 445, 446, 447, 448, 449, 450, 451, 452, 453};
  int i = 1;
  for (int32_t n : numbers) {
    EXPECT_OR_EXIT(usys::call(n, {0, 0, 0}) == -ENOSYS, i);
    i++;
  }
  EXPECT_OR_EXIT(word(1) == 0, 60);
  EXPECT_OR_EXIT(usys::call(11, {}) == -ENOSYS, 61);
  EXPECT_OR_EXIT(word(1) == 1, 62);
  usys::exit(0);
}

// The thread calls of a one-thread process.
constexpr int32_t kThrExit = 431, kThrSelf = 432, kThrKill = 433, kThrSuspend = 442, kThrWake = 443, kThrNew = 455;
int32_t suspend_for(int32_t sec, int32_t nsec) {
  user_store32(kRecord + 64, static_cast<uint32_t>(sec));
  user_store32(kRecord + 68, static_cast<uint32_t>(nsec));
  return usys::call(kThrSuspend, {addr(kRecord + 64)});
}
void thread_calls() {
  EXPECT_OR_EXIT(usys::call(kThrSelf, {addr(kRecord + 80)}) == 0, 1);
  int32_t tid = static_cast<int32_t>(user_load32(kRecord + 80));
  EXPECT_OR_EXIT(tid >= 100000, 2);
  EXPECT_OR_EXIT(usys::call(kThrSelf, {0x10}) == -EFAULT, 3);
  EXPECT_OR_EXIT(usys::call(kThrKill, {-1, 0}) == -ESRCH, 4) ;
  EXPECT_OR_EXIT(usys::call(kThrKill, {-1, 129}) == -EINVAL, 5);
  EXPECT_OR_EXIT(usys::call(kThrKill, {tid, 0}) == 0, 6);
  EXPECT_OR_EXIT(usys::call(kThrKill, {tid, 129}) == -EINVAL, 7);
  EXPECT_OR_EXIT(usys::call(kThrKill, {tid + 1, 0}) == -ESRCH, 8);
  set_word(1, 0);
  sigaction(SIGUSR1, reinterpret_cast<const void *>(on_signal), 0);
  EXPECT_OR_EXIT(usys::call(kThrKill, {tid, SIGUSR1}) == 0 && word(1) == 1, 9);
  EXPECT_OR_EXIT(suspend_for(0, 0) == -ETIMEDOUT, 10);
  EXPECT_OR_EXIT(suspend_for(0, 1000000001) == -EINVAL, 11);
  EXPECT_OR_EXIT(suspend_for(0, -1) == -EINVAL, 12);
  EXPECT_OR_EXIT(suspend_for(0, 1000000) == -ETIMEDOUT, 13);
  EXPECT_OR_EXIT(usys::call(kThrWake, {tid}) == 0, 14);
  EXPECT_OR_EXIT(usys::call(kThrSuspend, {0}) == 0, 15) ;
  EXPECT_OR_EXIT(suspend_for(0, 0) == -ETIMEDOUT, 16);
  EXPECT_OR_EXIT(usys::call(kThrWake, {tid + 1}) == -ESRCH, 17);
  EXPECT_OR_EXIT(usys::call(kThrNew, {addr(kRecord), 55}) == -EINVAL, 18);
  set_word(6, 0);
  EXPECT_OR_EXIT(usys::call(kThrExit, {addr(kShared + 24)}) == 0 && word(6) == 1, 19);
  usys::exit(0);
}

// Interrupts the parent's wait, then waits to be killed.
void poke_parent_and_pause() {
  kill(usys::call(kGetppid, {}), SIGUSR1);
  pause_forever();
}
void poke_parent_and_exit() {
  kill(usys::call(kGetppid, {}), SIGUSR1);
  usys::exit(5);
}

int32_t spawn(void (*body)()) {
  int32_t pid = usys::fork();
  if (pid == 0) body();
  return pid;
}
// Runs body in a child and reports its wait status.
void run_case(const char *name, void (*body)()) {
  int32_t pid = spawn(body);
  wait4(pid, 0);
  report(name, status());
}

void sig_init_main() {
  map_page(kShared);
  run_case("handler_masks", handler_masks);
  run_case("segv_maps", segv_maps);
  run_case("sigterm", term_self);
  run_case("sigquit", quit_self);

  // A stop: reported once, SIGCHLD to the parent; a continue once; then
  // the exit.
  sigaction(SIGCHLD, reinterpret_cast<const void *>(on_child), SA_RESTART);
  int32_t pid = spawn(stop_then_exit);
  wait4(pid, kWuntraced);
  report("stop", status());
  report("stop_again", wait4(pid, kWuntraced | kWnohang));
  report("stop_sigchld", static_cast<int32_t>(word(3)));
  kill(pid, SIGCONT);
  wait4(pid, kWcontinued);
  report("cont", status());
  report("cont_again", wait4(pid, kWcontinued | kWnohang));
  wait4(pid, 0);
  report("cont_exit", status());

  // SA_NOCLDSTOP: no SIGCHLD for the stop; SIGKILL ends the stopped child.
  sigaction(SIGCHLD, reinterpret_cast<const void *>(on_child), SA_RESTART | SA_NOCLDSTOP);
  set_word(3, 0);
  pid = spawn(stop_then_exit);
  wait4(pid, kWuntraced);
  report("nocldstop", status());
  report("nocldstop_sigchld", static_cast<int32_t>(word(3)));
  kill(pid, SIGKILL);
  wait4(pid, 0);
  report("kill_stopped", status());
  sigaction(SIGCHLD, nullptr, 0);

  run_case("orphan_tstp", orphan_tstp);
  pid = spawn(orphan_stop);
  wait4(pid, kWuntraced);
  report("orphan_stop", status());
  kill(pid, SIGKILL);
  wait4(pid, 0);

  // A caught signal breaks wait4: restarted with SA_RESTART, else EINTR.
  sigaction(SIGUSR1, reinterpret_cast<const void *>(on_signal), SA_RESTART);
  pid = spawn(poke_parent_and_exit);
  report("wait_restart", wait4(pid, 0) == pid ? status() : -1);
  sigaction(SIGUSR1, reinterpret_cast<const void *>(on_signal), 0);
  pid = spawn(poke_parent_and_pause);
  report("wait_eintr", wait4(pid, 0));
  kill(pid, SIGKILL);
  wait4(pid, 0);

  run_case("stubs", stubs);
  run_case("thread_calls", thread_calls);
  for (const char *name : {"p1003_1b.pagesize", "p1003_1b.priority_scheduling", "p1003_1b.aio_max",
                           "p1003_1b.aio_listio_max", "p1003_1b.mapped_files"}) {
    uint32_t n = 0;
    while (name[n] != '\0') n++;
    user_store(kName + 0x80, name, n + 1);
    report(name, usys::call(kSysctl, {addr(kName + 0x80)}));
  }

  usys::call(kCoreChecks, {});

  // Init is not killed by SIGKILL.
  kill(1, SIGKILL);
  report("init_alive", self());

  usys::call(kBadSignal, {});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("sigtest", sig_init_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
  sysent[kBadSignal] = {0 | SYF_MPSAFE, bad_signal, 0};
  sysent[kSysctl] = {1 | SYF_MPSAFE, sysctl_value, 0};
  sysent[kCoreChecks] = {0 | SYF_MPSAFE, core_checks, 0};
}
SYSINIT(sig_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// The asynchronous-I/O code's limit, set before the standard values.
void early_aio_max(void *) { p31b_setcfg(16, 77); }
SYSINIT(sig_boot_aio_max, SI_SUB_P1003_1B, SI_ORDER_MIDDLE, early_aio_max, nullptr);

// ---- outside: one boot for the whole binary ----

TEST(SigBoot, DeliveryStopsAndContinuesOfHostedPrograms) {
  const std::string root = report_boot::root_image("sigtest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  const std::string &c = r.console;
  // Exit codes of the cases: 0, or the first check that failed.
  EXPECT_EQ(r.result("handler_masks"), 0) << c;
  EXPECT_EQ(r.result("segv_maps"), 0) << c;
  // Default actions: the signal is the status.
  EXPECT_EQ(r.result("sigterm"), SIGTERM) << c;
  EXPECT_EQ(r.result("sigquit") & 0x7f, SIGQUIT) << c;
  // SIGQUIT tries a core: the default name, compressed, on the read-only
  // root, so none is written; the exit is logged without "(core dumped)".
  EXPECT_NE(c.find("(init), uid (0):  Path `init.core.0.gz' failed on initial open test, error = 30\n"),
            std::string::npos) << c;
  EXPECT_NE(c.find("(init), uid 0: exited on signal 3\n"), std::string::npos) << c;
  // Stops and continues are reported once each; SIGCHLD unless asked not.
  EXPECT_EQ(r.result("stop"), (SIGSTOP << 8) | 0x7f) << c;
  EXPECT_EQ(r.result("stop"), 4479);
  EXPECT_EQ(r.result("stop_again"), 0) << c;
  EXPECT_GE(r.result("stop_sigchld"), 1) << c;
  EXPECT_EQ(r.result("cont"), 19) << c;
  EXPECT_EQ(r.result("cont_again"), 0) << c;
  EXPECT_EQ(r.result("cont_exit"), 7 << 8) << c;
  EXPECT_EQ(r.result("nocldstop"), 4479) << c;
  EXPECT_EQ(r.result("nocldstop_sigchld"), 0) << c;
  EXPECT_EQ(r.result("kill_stopped"), SIGKILL) << c;
  // An orphaned group drops SIGTSTP but still stops for SIGSTOP.
  EXPECT_EQ(r.result("orphan_tstp"), 0) << c;
  EXPECT_EQ(r.result("orphan_stop"), 4479) << c;
  // wait4 broken by a caught signal.
  EXPECT_EQ(r.result("wait_restart"), 5 << 8) << c;
  EXPECT_EQ(r.result("wait_eintr"), -EINTR) << c;
  EXPECT_EQ(r.result("init_alive"), 1) << c;
  // The stubbed families; only the scheduling calls log.
  EXPECT_EQ(r.result("stubs"), 0) << c;
  EXPECT_EQ(r.result("thread_calls"), 0) << c;
  EXPECT_NE(c.find("tried to use non-present sched_yield\n"), std::string::npos) << c;
  EXPECT_EQ(c.find("non-present audit"), std::string::npos) << c;
  EXPECT_EQ(r.result("p1003_1b.pagesize"), 4096) << c;
  EXPECT_EQ(r.result("p1003_1b.priority_scheduling"), 0) << c;
  EXPECT_EQ(r.result("p1003_1b.aio_max"), 77) << "set before the standard values: kept";
  EXPECT_EQ(r.result("p1003_1b.aio_listio_max"), -1) << c;
  EXPECT_EQ(r.result("p1003_1b.mapped_files"), 1) << c;
  // Core names and the refusals before any file is touched.
  EXPECT_EQ(r.result("ncores_50"), 10) << c;
  EXPECT_EQ(r.result("ncores_-3"), 0) << c;
  EXPECT_EQ(r.result("ncores_5"), 5) << c;
  EXPECT_NE(c.find("CORENAME fields init-1-1001-%-.gz\n"), std::string::npos) << c;
  EXPECT_NE(c.find("Unknown format character Z in `%N-%P-%U-%%-%H%Z'\n"), std::string::npos) << c;
  EXPECT_NE(c.find("CORENAME plain core\n"), std::string::npos) << c;
  EXPECT_EQ(r.result("long_1"), -1) << c;
  EXPECT_NE(c.find("pid 1 (init), uid (0): corename is too long\n"), std::string::npos) << c;
  EXPECT_EQ(r.result("long_0"), 1021) << c;
  EXPECT_EQ(r.result("core_disabled"), EFAULT) << c;
  EXPECT_EQ(r.result("core_sugid"), EFAULT) << c;
  EXPECT_EQ(r.result("core_limit0"), EFBIG) << c;
  // An invalid signal number is a kernel bug.
  EXPECT_NE(c.find("psignal(): invalid signal"), std::string::npos) << c;
}

}  // namespace
