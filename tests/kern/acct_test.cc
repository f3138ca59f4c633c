// Process accounting over the test file system: the records exiting
// processes append, decoded from the file format's byte offsets (not from
// the kernel's structure), the compressed times worked out by hand, the
// rules of the acct call, and the watcher that suspends and resumes
// accounting by the file system's free space.
//
// The "accounting" process is a kernel thread of the test, started through
// the wrapped kthread_create; it runs whenever the test thread lets threads
// run (run_all).

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "namei_fixture.h"
#include "sys/acct.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sleepqueue.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {
void (*acct_func)(void *);
int acct_creations;
const char *acct_name;
}  // namespace

extern "C" int __real_kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                                     const char *fmt, ...);

// The "accounting" process is the test's; every other kernel process (the
// idle thread, the fixture's threads) is made for real.
extern "C" int __wrap_kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                                     const char *fmt, ...) {
  char name[MAXCOMLEN + 1];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  if (strcmp(name, "accounting") != 0) return __real_kthread_create(func, arg, newpp, flags, pages, "%s", name);
  acct_func = func;
  acct_name = fmt;
  acct_creations++;
  return 0;
}

namespace {

uint16_t u16(const std::string &s, size_t at) {
  uint16_t v;
  memcpy(&v, s.data() + at, 2);
  return v;
}
uint32_t u32(const std::string &s, size_t at) {
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}

std::vector<std::string> notices() {
  std::vector<std::string> out;
  for (auto &[pri, line] : kmem::log())
    if (pri == LOG_NOTICE) out.push_back(line);
  return out;
}

struct mtx cred_mtx;

class Acct : public NameiTest {
 protected:
  void SetUp() override {
    NameiTest::SetUp();
    static bool once = (acct_init(nullptr), true);
    (void)once;
    if (!mtx_initialized(&cred_mtx)) mtx_init(&cred_mtx, "test creds", nullptr, MTX_DEF);
    root_cred = make_cred(0, 0);
    user = make_cred(1000, 20);
    main_.td.td_ucred = main_.p.p_ucred = &root_cred;
    acct_creations = 0;
    acct_ino = mkfile("acct", "old");
    other_ino = mkfile("other");
    mkdir("dir");
    testfs_mknode(fs, 1, "dev", VCHR);
    mklink("link", "other");
    kmem::log().clear();
  }
  void TearDown() override {
    (void)kern_acct(td(), nullptr, SEG_SYS);
    run_all();
    EXPECT_EQ(acct_state, 0) << "the accounting process has left";
    EXPECT_EQ(acct_vp, nullptr);
    acct_suspended = 0;
    NameiTest::TearDown();
    drop_cred(root_cred);
    drop_cred(user);
  }
  static struct ucred make_cred(uid_t uid, gid_t gid) {
    struct ucred c = {};
    c.cr_uid = c.cr_ruid = c.cr_svuid = uid;
    c.cr_rgid = c.cr_svgid = gid;
    c.cr_ngroups = 1;
    c.cr_groups[0] = gid;
    c.cr_ref = 1u << 20;
    c.cr_mtxp = &cred_mtx;
    // Forking from a thread with these counts its processes by user.
    c.cr_uidinfo = uifind(uid);
    c.cr_ruidinfo = uifind(uid);
    return c;
  }
  static void drop_cred(struct ucred &c) {
    uifree(c.cr_uidinfo);
    uifree(c.cr_ruidinfo);
  }
  // acct as root; the accounting process, once created, runs on a thread.
  int acct(const char *path, struct ucred *cred = nullptr) {
    struct ucred *saved = td()->td_ucred;
    if (cred != nullptr) td()->td_ucred = cred;
    int error = kern_acct(td(), path, SEG_SYS);
    td()->td_ucred = saved;
    if (acct_creations > spawned) {
      spawned = acct_creations;
      acct_thread = spawn(120, [] { acct_func(nullptr); }, false);
      acct_thread->td.td_ucred = acct_thread->p.p_ucred = &root_cred;
      acct_pid = acct_thread->p.p_pid;
      start(acct_thread);
    }
    run_all();
    return error;
  }
  // The watcher's next round: its sleep times out.
  void next_check() {
    ASSERT_NE(acct_thread, nullptr);
    ASSERT_EQ(acct_thread->td.td_wmesg, std::string("-"));
    sleepq_timeout(&acct_thread->td);
    run_all();
  }
  std::string contents(uint32_t ino) { return std::string(fs->nodes[ino].data.begin(), fs->nodes[ino].data.end()); }
  void free_space(int64_t avail, uint64_t total) {
    fs->bavail = avail;
    fs->blocks = total;
  }

  struct ucred root_cred = {}, user = {};
  uint32_t acct_ino = 0, other_ino = 0;
  kthread *acct_thread = nullptr;
  pid_t acct_pid = 0;
  // The accounting process has exited: it is no longer a live process (its
  // records go with it, so they are not read).
  bool acct_process_gone() {
    struct proc *p = pfind(acct_pid);
    if (p == nullptr) return true;
    PROC_UNLOCK(p);
    return false;
  }
  int spawned = 0;
};

// ---- compressed values ----

TEST(EncodeCompT, WorkedValues) {
  struct comp_case {
    uint32_t s, us;
    uint16_t want;
  };
  const comp_case cases[] = {
      {0, 0, 0},
      {0, 500000, 32},              // 0.5 s: 32/64
      {1, 500000, 96},              // 1.5 s
      {0, 15624, 0},                // below one unit
      {127, 984375, 8191},          // the largest mantissa, exponent 0
      {128, 0, 8192 + 1024},        // 8192 / 8, exponent 1
      {128, 62500, 8192 + 1025},    // 8196: bit 2 rounds up
      {200, 0, 9792},               // 12800 / 8 = 1600, exponent 1
      {1023, 937500, 2 * 8192 + 1024},  // 65532 / 8 = 8191, rounded to 8192: one more exponent
  };
  for (const comp_case &c : cases) EXPECT_EQ(encode_comp_t(c.s, c.us), c.want) << c.s << " s " << c.us << " us";
}

// ---- the acct call ----

TEST_F(Acct, SwitchingAndRefusals) {
  // Not the superuser: refused, nothing starts.
  EXPECT_EQ(acct("acct", &user), EPERM);
  EXPECT_EQ(acct_vp, nullptr);
  EXPECT_EQ(acct_creations, 0);

  ASSERT_EQ(acct("acct"), 0);
  EXPECT_EQ(acct_creations, 1);
  EXPECT_STREQ(acct_name, "accounting");
  EXPECT_EQ(acct_state, ACCT_RUNNING);
  struct vnode *first = acct_vp;
  EXPECT_EQ(notices(), std::vector<std::string>({"Accounting enabled\n"}));

  // Bad names fail before the state is touched: the file stays in use.
  kmem::log().clear();
  struct refusal {
    const char *path;
    struct ucred *cred;
    int error;
  };
  for (refusal r : {refusal{"dir", nullptr, EACCES}, refusal{"dev", nullptr, EACCES},
                    refusal{"missing", nullptr, ENOENT}, refusal{"link", nullptr, 0},
                    refusal{nullptr, &user, EPERM}, refusal{"other", &user, EPERM}}) {
    int error = acct(r.path, r.cred);
    if (r.error != 0)
      EXPECT_EQ(error, r.error) << (r.path ? r.path : "null");
    else
      EXPECT_NE(error, 0) << "a final symbolic link is not followed";
    EXPECT_EQ(acct_vp, first);
  }
  EXPECT_TRUE(notices().empty());

  // A new file: the old one closes, the same process goes on.
  ASSERT_EQ(acct("other"), 0);
  EXPECT_NE(acct_vp, first);
  EXPECT_EQ(notices(), std::vector<std::string>({"Accounting disabled\n", "Accounting enabled\n"}));
  EXPECT_EQ(acct_creations, 1);
  EXPECT_EQ(acct_state, ACCT_RUNNING);

  // Off: the process is asked to leave and does.
  kmem::log().clear();
  ASSERT_EQ(acct(nullptr), 0);
  EXPECT_EQ(acct_vp, nullptr);
  EXPECT_EQ(acct_state, 0);
  EXPECT_TRUE(acct_process_gone());
  EXPECT_EQ(notices(), std::vector<std::string>({"Accounting disabled\n"}));
}

// ---- records ----

class AcctRecord : public Acct {
 protected:
  void SetUp() override {
    Acct::SetUp();
    saved_boottime = boottime;
    saved_hz = hz;
    saved_tick = tick;
    boottime = {1700000000, 0};
    hz = 100;
    tick = 10000;
  }
  void TearDown() override {
    boottime = saved_boottime;
    hz = saved_hz;
    tick = saved_tick;
    Acct::TearDown();
  }
  // A process that ran 0.5 s in user mode, started 200 s ago, exits on a
  // fixture thread of its own: acct_process's result.
  int exit_process(const char *comm, struct plimit *lim = nullptr) {
    kthread *k = spawn(120, [] {}, false);
    strlcpy(k->p.p_comm, comm, sizeof k->p.p_comm);
    k->p.p_ucred = k->td.td_ucred = &user;
    stats = {};
    struct pstats *own = k->p.p_stats;  // back once accounted, for the thread's end to free
    k->p.p_stats = &stats;
    struct timeval now;
    microuptime(&now);
    stats.p_start = {now.tv_sec - 200, now.tv_usec};
    start_sec = now.tv_sec - 200;
    stats.p_ru.ru_ixrss = 1000;
    stats.p_ru.ru_idrss = 2000;
    stats.p_ru.ru_isrss = 500;
    stats.p_ru.ru_inblock = 100;
    stats.p_ru.ru_oublock = 50;
    k->p.p_runtime = {0, 1ull << 63};  // 0.5 s
    k->p.p_uticks = 50;
    k->p.p_sticks = 0;
    k->p.p_acflag = AFORK | AXSIG | 0x100;
    if (lim != nullptr) k->p.p_limit = lim;
    int error = -1;
    k->body = [&error, k] { error = acct_process(&k->td); };
    start(k);
    run_all();
    k->p.p_stats = own;
    exited = k;
    return error;
  }

  struct pstats stats = {};
  kthread *exited = nullptr;
  time_t start_sec = 0;
  struct timeval saved_boottime = {};
  int saved_hz = 0, saved_tick = 0;
};

TEST_F(AcctRecord, ExitAppendsOneRecordOfTheFileFormat) {
  ASSERT_EQ(acct("acct"), 0);
  ASSERT_EQ(exit_process("a-long-command-name"), 0);
  ASSERT_EQ(exit_process("sh"), 0);
  const std::string f = contents(acct_ino);
  ASSERT_EQ(f.size(), 3 + 2 * 48u) << "appended after what the file held";
  EXPECT_EQ(f.substr(0, 3), "old");
  const std::string r = f.substr(3, 48);
  EXPECT_EQ(r.substr(0, 16), "a-long-command-n") << "16 bytes, not terminated";
  EXPECT_EQ(u16(r, 16), 32) << "0.5 s of user time";
  EXPECT_EQ(u16(r, 18), 0) << "no system time";
  EXPECT_EQ(u16(r, 20), 9792) << "200 s elapsed";
  EXPECT_EQ(u16(r, 22), 0);
  EXPECT_EQ(u32(r, 24), static_cast<uint32_t>(1700000000 + start_sec));
  EXPECT_EQ(u32(r, 28), 1000u);
  EXPECT_EQ(u32(r, 32), 20u);
  EXPECT_EQ(u16(r, 36), 70) << "3500 memory units over 50 ticks";
  EXPECT_EQ(u16(r, 38), 8192 + 1200) << "150 blocks, compressed as 150 s";
  EXPECT_EQ(u32(r, 40), ACCT_NODEV);
  EXPECT_EQ(static_cast<uint8_t>(r[44]), AFORK | AXSIG) << "low byte of the flags";
  EXPECT_EQ(r.substr(45, 3), std::string(3, '\0'));
  const std::string second = f.substr(51, 48);
  EXPECT_EQ(second.substr(0, 16), std::string("sh") + std::string(14, '\0')) << "NUL-padded";
  EXPECT_EQ(fs->last_ioflag & (IOF_APPEND | IOF_UNIT), IOF_APPEND | IOF_UNIT);
}

TEST_F(AcctRecord, AZeroFileSizeLimitStillWrites) {
  ASSERT_EQ(acct("acct"), 0);
  fs->check_fsize = true;
  static struct mtx lim_mtx;
  if (!mtx_initialized(&lim_mtx)) mtx_init(&lim_mtx, "plimit", nullptr, MTX_DEF);
  struct plimit lim = {};
  for (auto &rl : lim.pl_rlimit) rl = {RLIM_INFINITY, RLIM_INFINITY};
  lim.pl_rlimit[RLIMIT_FSIZE] = {0, 0};
  lim.pl_refcnt = 2;  // the test keeps one
  lim.pl_mtx = &lim_mtx;
  ASSERT_EQ(exit_process("zero", &lim), 0);
  fs->check_fsize = false;
  EXPECT_EQ(contents(acct_ino).size(), 3 + 48u);
  struct plimit *now = exited->p.p_limit;
  ASSERT_NE(now, &lim) << "the process got a limit record of its own";
  EXPECT_EQ(now->pl_rlimit[RLIMIT_FSIZE].rlim_cur, RLIM_INFINITY);
  EXPECT_EQ(now->pl_rlimit[RLIMIT_FSIZE].rlim_max, 0) << "only the current value is lifted";
  EXPECT_EQ(lim.pl_rlimit[RLIMIT_FSIZE].rlim_cur, 0) << "the shared record is untouched";
  EXPECT_EQ(lim.pl_refcnt, 1) << "the old record was released";
  lim_free(now);
  exited->p.p_limit = &exited->lim;
}

TEST_F(AcctRecord, WriteErrorsReachTheCallerAndOffWritesNothing) {
  EXPECT_EQ(exit_process("off"), 0);
  EXPECT_EQ(contents(acct_ino), "old");
  ASSERT_EQ(acct("acct"), 0);
  fs->fail[&vop_write_desc] = EIO;
  EXPECT_EQ(exit_process("failing"), EIO);
  fs->fail.erase(&vop_write_desc);
  EXPECT_EQ(contents(acct_ino), "old");
}

// ---- the watcher ----

TEST_F(AcctRecord, FreeSpaceSuspendsAndResumes) {
  ASSERT_EQ(acct("acct"), 0);
  struct step {
    int64_t avail;  // of 100 blocks
    int suspended;
    const char *logged;
  };
  // Defaults: suspended at 2 % or less, resumed only above 4 %.
  const step steps[] = {
      {3, 0, nullptr}, {2, 1, "Accounting suspended\n"}, {3, 1, nullptr}, {4, 1, nullptr},
      {5, 0, "Accounting resumed\n"}, {0, 1, "Accounting suspended\n"},
  };
  for (const step &s : steps) {
    kmem::log().clear();
    free_space(s.avail, 100);
    next_check();
    EXPECT_EQ(acct_suspended, s.suspended) << s.avail << "% free";
    if (s.logged != nullptr)
      EXPECT_EQ(notices(), std::vector<std::string>({s.logged})) << s.avail;
    else
      EXPECT_TRUE(notices().empty()) << s.avail;
  }
  // While suspended nothing is written; a failing statistics call changes
  // nothing.
  EXPECT_EQ(exit_process("quiet"), 0);
  EXPECT_EQ(contents(acct_ino), "old");
  free_space(90, 100);
  fs->statfs_error = EIO;
  next_check();
  EXPECT_EQ(acct_suspended, 1);
  fs->statfs_error = 0;
  next_check();
  EXPECT_EQ(acct_suspended, 0);
  EXPECT_EQ(exit_process("heard"), 0);
  EXPECT_EQ(contents(acct_ino).size(), 3 + 48u);

  // The marks are controls; 64-bit arithmetic on a large file system.
  int three = 3, old = 0;
  size_t len = sizeof old;
  ASSERT_EQ(kernel_sysctlbyname(td(), "kern.acct_suspend", &old, &len, &three, sizeof three, nullptr, 0), 0);
  EXPECT_EQ(old, 2);
  free_space(3000000000ll, 100000000000ull);
  next_check();
  EXPECT_EQ(acct_suspended, 1) << "3 % with the mark at 3";
  int two = 2;
  ASSERT_EQ(kernel_sysctlbyname(td(), "kern.acct_suspend", nullptr, nullptr, &two, sizeof two, nullptr, 0), 0);
  int reported = 0;
  len = sizeof reported;
  ASSERT_EQ(kernel_sysctlbyname(td(), "kern.acct_suspended", &reported, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(reported, 1);
  EXPECT_NE(kernel_sysctlbyname(td(), "kern.acct_suspended", nullptr, nullptr, &two, sizeof two, nullptr, 0), 0);

  // A new acct call clears the suspension.
  ASSERT_EQ(acct("acct"), 0);
  EXPECT_EQ(acct_suspended, 0);
}

TEST_F(Acct, CheckFrequencyControl) {
  int old = 0, value = 0;
  size_t len = sizeof old;
  for (int bad : {0, -1}) {
    value = bad;
    EXPECT_EQ(kernel_sysctlbyname(td(), "kern.acct_chkfreq", nullptr, nullptr, &value, sizeof value, nullptr, 0),
              EINVAL);
  }
  ASSERT_EQ(kernel_sysctlbyname(td(), "kern.acct_chkfreq", &old, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(old, 15);
  value = 1;
  ASSERT_EQ(kernel_sysctlbyname(td(), "kern.acct_chkfreq", &old, &len, &value, sizeof value, nullptr, 0), 0);
  EXPECT_EQ(acct_chkfreq, 1);
  // The watcher sleeps that many seconds between checks.
  ASSERT_EQ(acct("acct"), 0);
  ASSERT_NE(acct_thread, nullptr);
  EXPECT_EQ(acct_thread->td.td_wmesg, std::string("-"));
  EXPECT_EQ(acct_thread->td.td_priority, 127);
  value = 15;
  ASSERT_EQ(kernel_sysctlbyname(td(), "kern.acct_chkfreq", nullptr, nullptr, &value, sizeof value, nullptr, 0), 0);
}

TEST_F(Acct, ARevokedFileTurnsAccountingOff) {
  ASSERT_EQ(acct("acct"), 0);
  struct vnode *vp = vnode(acct_ino);
  ASSERT_EQ(vp, acct_vp);
  EXPECT_FALSE(acct_process_gone());
  kmem::log().clear();
  vp->v_type = VBAD;
  next_check();
  EXPECT_EQ(acct_vp, nullptr);
  EXPECT_EQ(acct_state, 0);
  EXPECT_TRUE(acct_process_gone());
  EXPECT_EQ(notices(), std::vector<std::string>({"Accounting disabled\n"}));
  vp->v_type = VREG;
  vrele(vp);
}

}  // namespace
