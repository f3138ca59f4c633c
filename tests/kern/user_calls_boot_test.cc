// Calls any user program can make, on one booted hosted kernel: init is a
// hosted program of this binary that runs each case in a child and
// reports through a row installed in a free slot of the system-call table.
// A quotactl waiting for a suspended file system is interrupted by a
// signal: the caller gets EINTR, the mount's write count is left as it
// was and the file system resumes. A process watches the exit, fork and
// exec of processes through an event queue only where it may see them:
// its own always, init's not from a jail, nor as another user once users
// may not see each other's processes.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "usys.h"

extern int see_other_uids;

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kGetpid = 20, kSetuid = 23, kKill = 37, kQuotactl = 148, kMmap = 197, kJail = 338, kKqueue = 362,
                  kKevent = 363, kSigaction = 416;
constexpr int32_t kReport = 210, kEnd = 211, kSuspendRoot = 212, kRootWrites = 213, kNap = 214, kSeeOthers = 215;
constexpr int kSigusr1 = 30;

// ---- the kernel side: what a test's rows do for the programs ----

struct mount *root_mount() { return rootvnode != nullptr ? rootvnode->v_mount : nullptr; }

// Suspends (1) or resumes (0) writes to the root file system.
int suspend_root(struct thread *td, void *args) {
  struct mount *mp = root_mount();
  if (mp == nullptr) return ENOENT;
  if (*static_cast<const uint32_t *>(args) != 0) {
    if (int error = vfs_write_suspend(mp)) return error;
  } else {
    vfs_write_resume(mp);
  }
  td->td_retval[0] = 0;
  return 0;
}

int root_writes(struct thread *td, void *) {
  struct mount *mp = root_mount();
  if (mp == nullptr) return ENOENT;
  MNT_ILOCK(mp);
  td->td_retval[0] = mp->mnt_writeopcount;
  MNT_IUNLOCK(mp);
  return 0;
}

int napper;
int nap(struct thread *td, void *args) {
  (void)tsleep(&napper, PZERO, "nap", static_cast<int>(*static_cast<const uint32_t *>(args)));
  td->td_retval[0] = 0;
  return 0;
}

int see_others(struct thread *td, void *args) {
  see_other_uids = static_cast<int>(*static_cast<const uint32_t *>(args));
  td->td_retval[0] = 0;
  return 0;
}

// ---- the programs (hosted user code: state only in user memory) ----

constexpr uint32_t kPage = 0x20000000;
constexpr uint32_t kName = kPage, kStatus = kPage + 0x40, kPath = kPage + 0x80, kAction = kPage + 0x100,
                   kChange = kPage + 0x140, kJailRec = kPage + 0x180, kHost = kPage + 0x1c0;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void put_string(uint32_t at, const char *s) {
  uint32_t n = 0;
  while (s[n] != '\0') n++;
  user_store(at, s, n + 1);
}

void report(const char *name, int32_t value) {
  put_string(kName, name);
  usys::call(kReport, {addr(kName), value});
}

int32_t wait_status(int32_t pid) {
  user_store32(kStatus, 0xdead);
  usys::call(usys::kWait4, {pid, addr(kStatus), 0, 0});
  return static_cast<int32_t>(user_load32(kStatus));
}

int32_t quotactl_root() {
  put_string(kPath, "/");
  return usys::call(kQuotactl, {addr(kPath), 0, 0, 0});
}

void on_signal(int32_t, int32_t, uint32_t) {}

// A caught signal breaks the wait for the suspended root: the child ends
// with the errno its quotactl returned.
void quotactl_interrupted() {
  report("suspend", usys::call(kSuspendRoot, {1}));
  report("writes_before", usys::call(kRootWrites, {}));
  int32_t pid = usys::fork();
  if (pid == 0) {
    user_store32(kAction, user_code_address(reinterpret_cast<const void *>(on_signal)));
    for (uint32_t i = 4; i < 24; i += 4) user_store32(kAction + i, 0);
    if (usys::call(kSigaction, {kSigusr1, addr(kAction), 0}) != 0) usys::exit(99);
    int32_t r = quotactl_root();
    usys::exit(r < 0 ? -r : 100);
  }
  usys::call(kNap, {20});  // the child is asleep on the suspension
  report("kill", usys::call(kKill, {pid, kSigusr1}));
  report("quotactl_interrupted", wait_status(pid));
  report("writes_after", usys::call(kRootWrites, {}));
  report("resume", usys::call(kSuspendRoot, {0}));
  report("quotactl_resumed", quotactl_root());
  report("writes_end", usys::call(kRootWrites, {}));
}

// Registers a note for pid's exit, fork and exec on a new queue: 0 or
// -errno.
int32_t watch(int32_t pid) {
  int32_t kq = usys::call(kKqueue, {});
  if (kq < 0) return -1000;
  user_store32(kChange, static_cast<uint32_t>(pid));
  const uint32_t filter_flags = static_cast<uint16_t>(EVFILT_PROC) | (uint32_t{EV_ADD} << 16);
  user_store32(kChange + 4, filter_flags);
  user_store32(kChange + 8, NOTE_EXIT | NOTE_FORK | NOTE_EXEC);
  user_store32(kChange + 12, 0);
  user_store32(kChange + 16, 0);
  return usys::call(kKevent, {kq, addr(kChange), 1, 0, 0, 0});
}

// Runs body in a child that reports its own rows; waits for it.
template <typename F>
void in_child(const char *name, F body) {
  int32_t pid = usys::fork();
  if (pid == 0) {
    body();
    usys::exit(0);
  }
  report(name, wait_status(pid));
}

void process_notes() {
  report("watch_init_as_root", watch(1));
  in_child("jailed", [] {
    user_store32(kJailRec, 0);
    put_string(kPath, "/");
    put_string(kHost, "cell");
    user_store32(kJailRec + 4, kPath);
    user_store32(kJailRec + 8, kHost);
    user_store32(kJailRec + 12, 0x7f000001);
    report("jail", usys::call(kJail, {addr(kJailRec)}) >= 0 ? 0 : -1);
    report("watch_init_jailed", watch(1));
    report("watch_self_jailed", watch(usys::call(kGetpid, {})));
  });
  usys::call(kSeeOthers, {0});
  in_child("other_user", [] {
    report("setuid", usys::call(kSetuid, {1000}));
    report("watch_init_other_user", watch(1));
    report("watch_self_other_user", watch(usys::call(kGetpid, {})));
  });
  usys::call(kSeeOthers, {1});
  in_child("other_user_seen", [] {
    (void)usys::call(kSetuid, {1000});
    report("watch_init_users_seen", watch(1));
  });
}

void usercalls_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  quotactl_interrupted();
  process_notes();
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("usercalls", usercalls_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
  sysent[kSuspendRoot] = {1, suspend_root, 0};
  sysent[kRootWrites] = {0, root_writes, 0};
  sysent[kNap] = {1 | SYF_MPSAFE, nap, 0};
  sysent[kSeeOthers] = {1 | SYF_MPSAFE, see_others, 0};
}
SYSINIT(user_calls_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside: one boot ----

constexpr int exited(int code) { return code << 8; }

TEST(UserCallsBoot, InterruptedQuotactlAndProcessNotesOfProcessesOutOfSight) {
  const std::string root = report_boot::root_image("usercalls");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  testboot::remove_image(root);
  ASSERT_EQ(r.exit_code, kAllDone) << r.console;
  const report_boot::want wants[] = {
      {"suspend", 0},
      {"writes_before", 0},
      {"kill", 0},
      // The wait was broken: the caller hears of it and no write count
      // was lowered that had not been raised.
      {"quotactl_interrupted", exited(EINTR)},
      {"writes_after", 0},
      {"resume", 0},
      {"quotactl_resumed", -EOPNOTSUPP},
      {"writes_end", 0},
      {"watch_init_as_root", 0},
      {"jail", 0},
      {"watch_init_jailed", -ESRCH},
      {"watch_self_jailed", 0},
      {"jailed", 0},
      {"setuid", 0},
      {"watch_init_other_user", -ESRCH},
      {"watch_self_other_user", 0},
      {"other_user", 0},
      {"watch_init_users_seen", 0},
      {"other_user_seen", 0},
  };
  report_boot::expect_results(r, wants);
}

}  // namespace
