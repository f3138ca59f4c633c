// Process debugging on one booted hosted kernel: init is a hosted program
// of this binary that debugs its children through ptrace, each child a
// hosted program, and reports what it saw through a report call installed
// in a free row of the system-call table; the test reads the reports from
// the console.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "support/report_rows.h"
#include "board.h"
#include "support/report_boot.h"
#include "imgact_hosted.h"
#include "kernel_names.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "machine/reg.h"
#include "usys.h"
#include "vm/vm.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kGetpid = 20, kPtrace = 26, kKill = 37, kMmap = 197, kSigsuspend = 341, kThrSelf = 432;
constexpr int32_t kReport = 210, kEnd = 211, kSetFips = 212, kPublish = 213, kFetch = 214, kSigparent = 215,
                  kNoTrace = 216, kPageDirty = 217;
constexpr int32_t kMprotect = 74;

// ---- the kernel side: the rows the programs report through ----

int set_fips(struct thread *td, void *args) {
  fips_level = static_cast<int>(static_cast<const uint32_t *>(args)[0]);
  td->td_retval[0] = 0;
  return 0;
}

// A word programs hand each other through the kernel.
int32_t published;
int publish(struct thread *td, void *args) {
  published = static_cast<int32_t>(static_cast<const uint32_t *>(args)[0]);
  td->td_retval[0] = 0;
  return 0;
}
int fetch(struct thread *td, void *) {
  td->td_retval[0] = published;
  return 0;
}
// The signal a process sends its parent at exit.
int sigparent(struct thread *td, void *args) {
  struct proc *p = pfind(static_cast<pid_t>(static_cast<const uint32_t *>(args)[0]));
  if (p == nullptr) return ESRCH;
  td->td_retval[0] = p->p_sigparent;
  PROC_UNLOCK(p);
  return 0;
}
// Marks the executable of a process not traceable (1) or traceable (0).
int notrace(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct proc *p = pfind(static_cast<pid_t>(a[0]));
  if (p == nullptr) return ESRCH;
  if (a[1])
    p->p_textvp->v_vflag |= VV_NOTRACE;
  else
    p->p_textvp->v_vflag &= ~VV_NOTRACE;
  PROC_UNLOCK(p);
  td->td_retval[0] = 0;
  return 0;
}

// Whether the page a process has at an address is marked dirty (1), clean
// (0), or absent (-1).
int page_dirty(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct proc *p = pfind(static_cast<pid_t>(a[0]));
  if (p == nullptr) return ESRCH;
  vm_map_t map = &p->p_vmspace->vm_map;
  PROC_UNLOCK(p);
  vm_map_entry_t entry;
  vm_object_t object;
  vm_pindex_t pindex;
  vm_prot_t prot;
  boolean_t wired;
  if (vm_map_lookup(&map, trunc_page(a[1]), VM_PROT_READ, &entry, &object, &pindex, &prot, &wired) != KR_SUCCESS)
    return EFAULT;
  VM_OBJECT_LOCK(object);
  vm_page_t m = vm_page_lookup(object, pindex);
  td->td_retval[0] = m == nullptr ? -1 : m->dirty != 0;
  VM_OBJECT_UNLOCK(object);
  vm_map_lookup_done(map, entry);
  return 0;
}

// ---- the programs (hosted user code: state only in user memory) ----

constexpr uint32_t kShared = 0x20000000;  // each program's own page of words
constexpr uint32_t kName = kShared + 0xa00, kStatus = kShared + 0x900, kRecord = kShared + 0x800,
                   kRegs = kShared + 0xc00, kLwp = kShared + 0xd00, kLwpList = kShared + 0xe00;

uint32_t word(int i) { return user_load32(kShared + 4u * static_cast<uint32_t>(i)); }
void set_word(int i, uint32_t v) { user_store32(kShared + 4u * static_cast<uint32_t>(i), v); }
int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

int32_t ptrace(int req, int32_t pid, uint32_t a, int32_t data) { return usys::call(kPtrace, {req, pid, addr(a), data}); }
int32_t kill(int32_t pid, int sig) { return usys::call(kKill, {pid, sig}); }
int32_t self() { return usys::call(kGetpid, {}); }
int32_t wait4(int32_t pid, int options = 0) {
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
    for (uint32_t i = 0; i < 16; i += 4) user_store32(kRecord + 48 + i, 0);
    usys::call(kSigsuspend, {addr(kRecord + 48)});
  }
}

// Traced by its parent, it stops, then exits with the word the debugger
// put in word 4.
void traced_child() {
  set_word(4, 0x11);
  usys::call(kThrSelf, {addr(kShared + 20)});
  ptrace(PT_TRACE_ME, 0, 0, 0);
  kill(self(), SIGSTOP);
  usys::exit(static_cast<int>(word(4)));
}
// Stops at its next call after a continue to system-call entry.
void syscall_child() {
  ptrace(PT_TRACE_ME, 0, 0, 0);
  kill(self(), SIGSTOP);
  self();
  usys::exit(3);
}
// Stopped, then stepped: its next call's return traps.
void step_child() {
  ptrace(PT_TRACE_ME, 0, 0, 0);
  kill(self(), SIGSTOP);
  usys::exit(9);
}
// Forks a child that pauses, names it, and stops.
void parent_of_pauser() {
  int32_t b = usys::fork();
  if (b == 0) pause_forever();
  usys::call(kPublish, {b});
  kill(self(), SIGSTOP);
  pause_forever();
}
// Exits with the word at kLazy (the read-only page).
constexpr uint32_t kReadOnly = 0x20100000;
void read_only_child() {
  ptrace(PT_TRACE_ME, 0, 0, 0);
  kill(self(), SIGSTOP);
  usys::exit(static_cast<int>(user_load32(kReadOnly)));
}
void trace_me_under_fips() {
  usys::exit(-ptrace(PT_TRACE_ME, 0, 0, 0));
}

int32_t spawn(void (*body)()) {
  int32_t pid = usys::fork();
  if (pid == 0) body();
  return pid;
}

void ptrace_init_main() {
  usys::call(kMmap, {addr(kShared), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  set_word(4, 0x99);  // the parent's copy: untouched by the pokes

  // Trace me, peek, poke, a transfer descriptor, registers, continue.
  int32_t pid = spawn(traced_child);
  report("traceme_wait", wait4(pid) == pid ? status() : -1);
  report("peek", ptrace(PT_READ_D, pid, kShared + 16, 0));
  report("poke", ptrace(PT_WRITE_D, pid, kShared + 16, 0x2a));
  user_store32(kRecord, PIOD_READ_D);
  user_store32(kRecord + 4, kShared + 16);
  user_store32(kRecord + 8, kRecord + 32);
  user_store32(kRecord + 12, 8);
  report("io", ptrace(PT_IO, pid, kRecord, 0));
  report("io_word", static_cast<int32_t>(user_load32(kRecord + 32)));
  report("io_len", static_cast<int32_t>(user_load32(kRecord + 12)));
  user_store32(kRecord + 12, 5);
  user_store32(kRecord, 9);
  report("io_bad_op", ptrace(PT_IO, pid, kRecord, 0));
  for (uint32_t i = 0; i < 76; i += 4) user_store32(kRegs + i, 0xeeeeeeee);
  report("getregs", ptrace(PT_GETREGS, pid, kRegs, 0));
  report("regs_cs", static_cast<int32_t>(user_load32(kRegs + 14 * 4)));
  report("unmapped_peek", ptrace(PT_READ_D, pid, 0x30000000, 0));
  int32_t tid = ptrace(PT_READ_D, pid, kShared + 20, 0);
  report("by_tid", ptrace(PT_GETNUMLWPS, tid, 0, 0));
  report("lwpinfo", ptrace(PT_LWPINFO, pid, kLwp, 4));
  report("lwpinfo_id", static_cast<int32_t>(user_load32(kLwp)) == tid);
  report("lwpinfo_13", ptrace(PT_LWPINFO, pid, kLwp, 13));
  report("lwplist", ptrace(PT_GETLWPLIST, pid, kLwpList, 5));
  report("cont_129", ptrace(PT_CONTINUE, pid, 1, 129));
  report("bad_request", ptrace(99, pid, 0, 0));
  report("cont", ptrace(PT_CONTINUE, pid, 1, 0));
  wait4(pid);
  report("cont_exit", status());
  report("parent_word", static_cast<int32_t>(word(4)));

  // Kill ends a stopped tracee with SIGKILL.
  pid = spawn(traced_child);
  wait4(pid);
  report("kill", ptrace(PT_KILL, pid, 0, 0));
  wait4(pid);
  report("kill_status", status());

  // Continue to the next system-call entry: a SIGTRAP stop.
  pid = spawn(syscall_child);
  wait4(pid);
  report("to_sce", ptrace(PT_TO_SCE, pid, 1, 0));
  wait4(pid);
  report("to_sce_stop", status());
  ptrace(PT_KILL, pid, 0, 0);
  wait4(pid);

  // A step: hosted code has no instructions to step, so the trace flag
  // traps as the call the tracee stopped in returns, and the trap clears it.
  pid = spawn(step_child);
  wait4(pid);
  report("step", ptrace(PT_STEP, pid, 1, 0));
  wait4(pid);
  report("step_stop", status());
  ptrace(PT_GETREGS, pid, kRegs, 0);
  report("step_flag_left", static_cast<int32_t>(user_load32(kRegs + 15 * 4) & PSL_T));
  ptrace(PT_CONTINUE, pid, 1, 0);
  wait4(pid);
  report("step_exit", status());

  // Attach and detach a running child.
  pid = spawn(pause_forever);
  report("untraced_peek", ptrace(PT_READ_D, pid, kShared, 0));
  report("attach", ptrace(PT_ATTACH, pid, 0, 0));
  report("attach_again", ptrace(PT_ATTACH, pid, 0, 0));
  wait4(pid);
  report("attach_stop", status());
  report("detach", ptrace(PT_DETACH, pid, 1, 0));
  report("detached_peek", ptrace(PT_READ_D, pid, kShared, 0));
  kill(pid, SIGKILL);
  wait4(pid);
  report("detached_kill", status());

  // Detach gives a tracee whose parent before tracing is gone to init,
  // which it will tell of its exit with signal 20.
  int32_t a = spawn(parent_of_pauser);
  wait4(a, 2);
  int32_t b = usys::call(kFetch, {});
  report("orphan_attach", ptrace(PT_ATTACH, b, 0, 0));
  wait4(b);
  kill(a, SIGKILL);
  wait4(a);
  usys::call(kSigparent, {b});
  report("orphan_detach", ptrace(PT_DETACH, b, 1, 0));
  report("orphan_sigparent", usys::call(kSigparent, {b}));
  kill(b, SIGKILL);
  wait4(b);

  // A not-traceable executable: no attach, and a tracee is detached.
  pid = spawn(traced_child);
  wait4(pid);
  usys::call(kNoTrace, {pid, 1});
  report("notrace_peek", ptrace(PT_READ_D, pid, kShared, 0));
  usys::call(kNoTrace, {pid, 0});
  report("notrace_detached", ptrace(PT_READ_D, pid, kShared, 0));
  kill(pid, SIGKILL);
  wait4(pid);
  pid = spawn(pause_forever);
  usys::call(kNoTrace, {pid, 1});
  report("notrace_attach", ptrace(PT_ATTACH, pid, 0, 0));
  usys::call(kNoTrace, {pid, 0});
  kill(pid, SIGKILL);
  wait4(pid);

  // A poke into the tracee's read-only private page gives the tracee its
  // own copy: the tracer's page, which the tracee's was forked from, keeps
  // its word.
  usys::call(kMmap, {addr(kReadOnly), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  user_store32(kReadOnly, 0x31);
  usys::call(kMprotect, {addr(kReadOnly), 4096, 1});
  pid = spawn(read_only_child);
  wait4(pid);
  report("ro_poke", ptrace(PT_WRITE_D, pid, kReadOnly, 0x32));
  // The poked copy is dirty: the page daemon must not drop it as clean.
  report("ro_poke_dirty", usys::call(kPageDirty, {pid, addr(kReadOnly)}));
  ptrace(PT_CONTINUE, pid, 1, 0);
  wait4(pid);
  report("ro_child_exit", status() >> 8);
  report("ro_parent_word", static_cast<int32_t>(user_load32(kReadOnly)));

  report("attach_self", ptrace(PT_ATTACH, self(), 0, 0));
  report("no_process", ptrace(PT_READ_D, 99998, 0, 0));
  report("no_thread", ptrace(PT_READ_D, 199999, 0, 0));

  // FIPS mode refuses every request, trace me too.
  usys::call(kSetFips, {1});
  pid = spawn(trace_me_under_fips);
  wait4(pid);
  report("fips_trace_me", status() >> 8);
  report("fips_attach", ptrace(PT_ATTACH, 99998, 0, 0));
  usys::call(kSetFips, {0});

  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("ptracetest", ptrace_init_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
  sysent[kSetFips] = {1 | SYF_MPSAFE, set_fips, 0};
  sysent[kPublish] = {1 | SYF_MPSAFE, publish, 0};
  sysent[kFetch] = {0 | SYF_MPSAFE, fetch, 0};
  sysent[kSigparent] = {1 | SYF_MPSAFE, sigparent, 0};
  sysent[kNoTrace] = {2 | SYF_MPSAFE, notrace, 0};
  sysent[kPageDirty] = {2 | SYF_MPSAFE, page_dirty, 0};
}
SYSINIT(ptrace_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside: one boot for the whole binary ----

TEST(PtraceBoot, AHostedDebuggerTracesItsChildren) {
  const std::string root = report_boot::root_image("ptracetest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  const std::string &c = r.console;
  EXPECT_EQ(r.exit_code, kAllDone) << c;
  const report_boot::want wants[] = {
      {"traceme_wait", (SIGSTOP << 8) | 0x7f},  // 4479
      {"peek", 0x11},
      {"poke", 0},
      {"io", 0},
      {"io_word", 0x2a},
      {"io_len", 8},
      {"io_bad_op", -EINVAL},
      {"getregs", 0},
      {"unmapped_peek", -EFAULT},
      {"by_tid", 1},
      {"lwpinfo", 0},
      {"lwpinfo_id", 1},
      {"lwpinfo_13", -EINVAL},
      {"lwplist", 1},
      {"cont_129", -EINVAL},
      {"bad_request", -EINVAL},
      {"cont", 0},
      {"cont_exit", 0x2a << 8},
      {"parent_word", 0x99},
      {"kill", 0},
      {"kill_status", SIGKILL},
      {"to_sce", 0},
      {"to_sce_stop", (SIGTRAP << 8) | 0x7f},  // 1407
      {"step", 0},
      {"step_stop", 1407},
      {"step_flag_left", 0},
      {"step_exit", 9 << 8},
      {"untraced_peek", -EPERM},
      {"attach", 0},
      {"attach_again", -EBUSY},
      {"attach_stop", 4479},
      {"detach", 0},
      {"detached_peek", -EPERM},
      {"detached_kill", SIGKILL},
      {"orphan_attach", 0},
      {"orphan_detach", 0},
      {"orphan_sigparent", SIGCHLD},  // 20
      {"notrace_peek", -EPERM},
      {"notrace_detached", -EPERM},
      {"notrace_attach", -EPERM},
      {"ro_poke", 0},
      {"ro_poke_dirty", 1},
      {"ro_child_exit", 0x32},
      {"ro_parent_word", 0x31},
      {"attach_self", -EINVAL},
      {"no_process", -ESRCH},
      {"no_thread", -ESRCH},
      {"fips_trace_me", EPERM},
      {"fips_attach", -EPERM},
  };
  report_boot::expect_results(r, wants);
  EXPECT_NE(r.result("regs_cs"), static_cast<int>(0xeeeeeeee)) << "the registers were copied out";
}

}  // namespace
