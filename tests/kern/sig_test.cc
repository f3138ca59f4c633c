// Signal state and the signal calls on kernel threads forked from process 0,
// with the calls' records in user memory of the test's process: actions
// and their flags, masks, pending sets, suspension, the synchronous wait,
// alternate stacks, sending by pid, group and broadcast, and the reset at
// exec.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "kmem_hooks.h"
#include "syscall_fixture.h"
#include "sys/systm.h"
#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysent.h"
#include "sys/ucred.h"
#include "machine/frame.h"

MALLOC_DECLARE(M_SUBPROC);

extern "C" {
int sys_sigaction(struct thread *, void *);
int halvern4_sigaction(struct thread *, void *);
int osigaction(struct thread *, void *);
int osigvec(struct thread *, void *);
int sys_sigprocmask(struct thread *, void *);
int osigprocmask(struct thread *, void *);
int osigblock(struct thread *, void *);
int osigsetmask(struct thread *, void *);
int sys_sigpending(struct thread *, void *);
int osigpending(struct thread *, void *);
int sys_sigsuspend(struct thread *, void *);
int sys_sigaltstack(struct thread *, void *);
int osigstack(struct thread *, void *);
int sys_sigtimedwait(struct thread *, void *);
int sys_sigwaitinfo(struct thread *, void *);
int sys_sigwait(struct thread *, void *);
int sys_kill(struct thread *, void *);
int okillpg(struct thread *, void *);
void k_psignal(struct proc *, int) __asm__("halvern_psignal");
}

namespace {

constexpr uint32_t kHandler = 0x1234;

uint32_t bit(int sig) { return 1u << ((sig - 1) & 31); }

using pidlist = list<proc, &proc::p_hash>;
using memberlist = list<proc, &proc::p_pglist>;

class Sig : public SyscallFixture {
 protected:
  void SetUp() override {
    SyscallFixture::SetUp();
    static bool table = false;
    if (!table) {
      maxproc = 64;
      procinit();
      table = true;
    }
    // The caller is a user process of its own pid: process 0's records
    // are kept and given back at the end.
    saved_proc_ = {main_.p.p_sigacts, main_.p.p_pid, main_.p.p_flag, main_.td.td_frame, main_.p.p_pgrp,
                   main_.p.p_session};
    main_.p.p_flag &= ~P_SYSTEM;
    main_.p.p_sigacts = sigacts_alloc();
    main_.p.p_pid = 50;
    main_.td.td_frame = &frame_;
    root_ = cred(0, 0);
    as(root_);
  }
  void TearDown() override {
    for (struct proc *p : listed_) {
      proclist::remove(p);
      pidlist::remove(p);
    }
    for (auto &g : groups_)
      for (struct proc *p : g.members) memberlist::remove(p);
    // Process 0 goes back to its own group.
    for (auto &g : groups_)
      if (std::find(g.members.begin(), g.members.end(), &main_.p) != g.members.end() &&
          saved_proc_.pgrp != nullptr) {
        memberlist::of(saved_proc_.pgrp->pg_members).insert_head(&main_.p);
        break;
      }
    main_.p.p_pgrp = saved_proc_.pgrp;
    main_.p.p_session = saved_proc_.session;
    for (struct proc *p : zombies_) proclist::remove(p);
    for (auto &p : others_) sigacts_free(p->p_sigacts);
    main_.td.td_sigmask = {};
    main_.p.p_siglist = {};  // process 0 is never to act on a case's signals
    main_.td.td_siglist = {};
    sigacts_free(main_.p.p_sigacts);
    main_.p.p_sigacts = saved_proc_.sigacts;
    main_.p.p_pid = saved_proc_.pid;
    main_.p.p_flag = saved_proc_.flag;
    main_.td.td_frame = saved_proc_.frame;
    SyscallFixture::TearDown();
  }

  int set_action(int sig, uint32_t handler, int flags = 0, struct __sigset mask = {}) {
    struct k_sigaction act = {handler, flags, mask};
    return kern_sigaction(&main_.td, sig, &act, nullptr, 0);
  }
  struct sigacts *ps() { return main_.p.p_sigacts; }
  void post(struct proc *p, int sig) {
    PROC_LOCK(p);
    k_psignal(p, sig);
    PROC_UNLOCK(p);
  }

  // Another process in the table, with a credential and flags. Its one
  // thread holds every signal, so what is sent to it stays pending for the
  // process, where the sending cases look.
  struct proc *other(pid_t pid, struct ucred *cr, int flags = 0) {
    others_.push_back(std::make_unique<struct proc>());
    threads_.push_back(std::make_unique<struct thread>());
    struct proc *p = others_.back().get();
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    p->p_pid = pid;
    p->p_ucred = cr;
    p->p_flag = flags;
    p->p_state = PRS_NORMAL;
    p->p_sigacts = sigacts_alloc();
    holding_all(p, threads_.back().get());
    return p;
  }
  static void holding_all(struct proc *p, struct thread *td) {
    td->td_proc = p;
    td->td_sigmask = {{~0u, ~0u, ~0u, ~0u}};
    p->p_threads = td;
  }
  void list_live(struct proc *p) {
    proc_hash_insert(p);
    listed_.push_back(p);
  }
  // A group of the given members, outside the group hash.
  struct pgrp *group(pid_t id, std::vector<struct proc *> members) {
    groups_.emplace_back();
    auto &g = groups_.back();
    memset(&g.pg, 0, sizeof g.pg);
    mtx_init(&g.pg.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
    g.pg.pg_id = id;
    g.pg.pg_session = &sess_;
    memberlist::of(g.pg.pg_members).init();
    for (struct proc *p : members) {
      if (p->p_pgrp != nullptr) memberlist::remove(p);  // it moves from the group it is in
      memberlist::of(g.pg.pg_members).insert_head(p);
      p->p_pgrp = &g.pg;
      p->p_session = &sess_;
    }
    g.members = members;
    return &g.pg;
  }

  struct trapframe frame_ = {};
  struct {
    struct sigacts *sigacts;
    pid_t pid;
    int flag;
    struct trapframe *frame;
    struct pgrp *pgrp;
    struct session *session;
  } saved_proc_ = {};
  struct ucred *root_ = nullptr;
  std::vector<std::unique_ptr<struct proc>> others_;
  std::vector<std::unique_ptr<struct thread>> threads_;
  std::vector<struct proc *> listed_, zombies_;
  struct grp {
    struct pgrp pg;
    std::vector<struct proc *> members;
  };
  std::vector<grp> groups_;
  struct session sess_ = {};
};

TEST_F(Sig, ActionsAreCheckedStoredAndReadBack) {
  struct {
    const char *name;
    int sig;
    uint32_t handler;
    int want;
  } refusals[] = {
      {"signal 0", 0, SIG_DFL, EINVAL},          {"signal 129", 129, SIG_DFL, EINVAL},
      {"SIGKILL ignored", SIGKILL, SIG_IGN, EINVAL}, {"SIGSTOP caught", SIGSTOP, kHandler, EINVAL},
      {"SIGKILL default", SIGKILL, SIG_DFL, 0},    {"signal 128 caught", 128, kHandler, 0},
  };
  for (auto &c : refusals) EXPECT_EQ(set_action(c.sig, c.handler), c.want) << c.name;

  // Through the call: the 24-byte record in and out, the mask without
  // SIGKILL and SIGSTOP, every flag as given.
  const int flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER | SA_SIGINFO;
  put(0, k_sigaction{kHandler, flags, {{~0u, 7, 0, 1}}});
  ASSERT_EQ(call(sys_sigaction, {SIGUSR1, ua(0), ua(64)}), 0);
  ASSERT_EQ(call(sys_sigaction, {SIGUSR1, 0, ua(64)}), 0);
  auto out = get<k_sigaction>(64);
  EXPECT_EQ(out.ksa_handler, kHandler);
  EXPECT_EQ(out.ksa_flags, flags) << "no SA_RESTART: interrupted calls fail";
  EXPECT_EQ(out.ksa_mask.__bits[0], ~0x10100u);
  EXPECT_EQ(out.ksa_mask.__bits[1], 7u);
  EXPECT_TRUE(SIGISMEMBER(ps()->ps_sigintr, SIGUSR1));
  EXPECT_TRUE(SIGISMEMBER(ps()->ps_sigcatch, SIGUSR1));
  EXPECT_FALSE(SIGISMEMBER(ps()->ps_halvern4, SIGUSR1));
  put(0, k_sigaction{kHandler, SA_RESTART, {}});
  ASSERT_EQ(call(halvern4_sigaction, {SIGUSR1, ua(0), 0}), 0);
  EXPECT_FALSE(SIGISMEMBER(ps()->ps_sigintr, SIGUSR1));
  EXPECT_FALSE(SIGISMEMBER(ps()->ps_siginfo, SIGUSR1));
  EXPECT_TRUE(SIGISMEMBER(ps()->ps_halvern4, SIGUSR1));
  EXPECT_EQ(call(sys_sigaction, {SIGUSR1, kBad, 0}), EFAULT);
  EXPECT_EQ(ps()->ps_sigact[SIGUSR1 - 1], kHandler) << "a fault changes nothing";
}

TEST_F(Sig, OneWordCallsConvertTheirRecords) {
  // sigvec's 0x2 asks for interruption: the inverse of SA_RESTART.
  put(0, k_osigaction{kHandler, 0x5, 0x2});
  ASSERT_EQ(call(osigvec, {SIGHUP, ua(0), ua(32)}), 0);
  EXPECT_TRUE(SIGISMEMBER(ps()->ps_sigintr, SIGHUP));
  EXPECT_TRUE(SIGISMEMBER(ps()->ps_osigset, SIGHUP));
  EXPECT_EQ(ps()->ps_catchmask[SIGHUP - 1].__bits[0], 0x5u);
  ASSERT_EQ(call(osigvec, {SIGHUP, 0, ua(32)}), 0);
  EXPECT_EQ(get<k_osigaction>(32).ksa_flags, 0x2);
  ASSERT_EQ(call(osigaction, {SIGHUP, 0, ua(32)}), 0);
  EXPECT_EQ(get<k_osigaction>(32).ksa_flags, 0) << "osigaction reports SA_RESTART as it is";

  // sigvec never reports SA_NOCLDWAIT.
  put(0, k_osigaction{SIG_DFL, 0, SA_NOCLDWAIT | SA_RESTART});
  ASSERT_EQ(call(osigaction, {SIGCHLD, ua(0), 0}), 0);
  ASSERT_EQ(call(osigvec, {SIGCHLD, 0, ua(32)}), 0);
  EXPECT_EQ(get<k_osigaction>(32).ksa_flags, 0) << "restarting, so no 0x2";
  EXPECT_EQ(call(osigaction, {32, ua(0), 0}), EINVAL);
  EXPECT_EQ(call(osigvec, {0, ua(0), 0}), EINVAL);
}

TEST_F(Sig, ChildSignalFlags) {
  struct {
    const char *name;
    pid_t pid;
    uint32_t handler;
    int flags, want_saf, want_read;
  } cases[] = {
      {"ignored", 50, SIG_IGN, 0, SAF_CHILD_SIG_IGNORED, 0},
      {"no zombies", 50, SIG_DFL, SA_NOCLDWAIT | SA_RESTART, SAF_NO_ZOMBIES, SA_NOCLDWAIT | SA_RESTART},
      {"no zombies for init", 1, SIG_IGN, SA_NOCLDWAIT | SA_NOCLDSTOP, SAF_CHILD_SIG_IGNORED | SAF_NO_CHILD_STOP,
       SA_NOCLDSTOP},
      {"caught", 50, kHandler, SA_NOCLDSTOP, SAF_NO_CHILD_STOP, SA_NOCLDSTOP},
  };
  for (auto &c : cases) {
    main_.p.p_pid = c.pid;
    ASSERT_EQ(set_action(SIGCHLD, c.handler, c.flags), 0) << c.name;
    EXPECT_EQ(ps()->ps_flag, c.want_saf) << c.name;
    struct k_sigaction o;
    ASSERT_EQ(kern_sigaction(&main_.td, SIGCHLD, nullptr, &o, 0), 0);
    EXPECT_EQ(o.ksa_flags, c.want_read) << c.name;
  }
}

TEST_F(Sig, IgnoringDiscardsWhatIsPending) {
  struct thread second = {};
  second.td_proc = &main_.p;
  main_.td.td_kgnext = &second;
  struct {
    const char *name;
    int sig;
    uint32_t handler;
    bool discarded, in_ignore_set;
  } cases[] = {
      {"ignored", SIGUSR1, SIG_IGN, true, true},
      {"default of an ignored-by-default signal", SIGWINCH, SIG_DFL, true, true},
      {"SIGCONT ignored", SIGCONT, SIG_IGN, true, false},
      {"default that terminates", SIGTERM, SIG_DFL, false, false},
      {"caught", SIGINT, kHandler, false, false},
  };
  for (auto &c : cases) {
    SIGADDSET(main_.p.p_siglist, c.sig);
    SIGADDSET(main_.td.td_siglist, c.sig);
    SIGADDSET(second.td_siglist, c.sig);
    ASSERT_EQ(set_action(c.sig, c.handler), 0);
    EXPECT_EQ(!SIGISMEMBER(main_.p.p_siglist, c.sig), c.discarded) << c.name;
    EXPECT_EQ(!SIGISMEMBER(main_.td.td_siglist, c.sig), c.discarded) << c.name;
    EXPECT_EQ(!SIGISMEMBER(second.td_siglist, c.sig), c.discarded) << c.name;
    EXPECT_EQ(SIGISMEMBER(ps()->ps_sigignore, c.sig), c.in_ignore_set) << c.name;
    EXPECT_EQ(SIGISMEMBER(ps()->ps_sigcatch, c.sig), c.handler == kHandler) << c.name;
  }
  // Once ignored, a signal is not even posted.
  post(&main_.p, SIGUSR1);
  EXPECT_FALSE(SIGISMEMBER(main_.p.p_siglist, SIGUSR1));
  main_.td.td_kgnext = nullptr;
}

TEST_F(Sig, MasksNeverHoldKillOrStop) {
  struct {
    const char *name;
    sy_call_t *fn;
    uint32_t how;
    struct __sigset start, arg, want;
    int error;
  } cases[] = {
      {"set all", sys_sigprocmask, SIG_SETMASK, {}, {{~0u, ~0u, ~0u, ~0u}}, {{~0x10100u, ~0u, ~0u, ~0u}}, 0},
      {"block all", sys_sigprocmask, SIG_BLOCK, {{1, 0, 0, 0}}, {{~0u, 0, 0, 2}}, {{~0x10100u, 0, 0, 2}}, 0},
      {"unblock", sys_sigprocmask, SIG_UNBLOCK, {{0xff, 0, 0, 4}}, {{0x0f, 0, 0, 4}}, {{0xf0, 0, 0, 0}}, 0},
      {"bad how", sys_sigprocmask, 4, {{1, 2, 3, 4}}, {{~0u, 0, 0, 0}}, {{1, 2, 3, 4}}, EINVAL},
  };
  for (auto &c : cases) {
    main_.td.td_sigmask = c.start;
    put(0, c.arg);
    EXPECT_EQ(call(c.fn, {c.how, ua(0), ua(32)}), c.error) << c.name;
    EXPECT_EQ(memcmp(&main_.td.td_sigmask, &c.want, 16), 0) << c.name;
    if (c.error == 0) EXPECT_EQ(memcmp(um_->bytes() + 32, &c.start, 16), 0) << c.name << ": the old mask";
  }
  // The one-word forms change word 0 only and return its old value.
  main_.td.td_sigmask = {{0x3, 9, 9, 9}};
  EXPECT_EQ(call(osigprocmask, {SIG_SETMASK, ~0u}), 0);
  EXPECT_EQ(main_.td.td_retval[0], 0x3);
  EXPECT_EQ(main_.td.td_sigmask.__bits[0], ~0x10100u);
  EXPECT_EQ(main_.td.td_sigmask.__bits[1], 9u);
  EXPECT_EQ(call(osigsetmask, {bit(SIGKILL) | 0x1}), 0);
  EXPECT_EQ(main_.td.td_retval[0], static_cast<int32_t>(~0x10100u));
  EXPECT_EQ(main_.td.td_sigmask.__bits[0], 0x1u);
  EXPECT_EQ(call(osigblock, {0x4 | bit(SIGSTOP)}), 0);
  EXPECT_EQ(main_.td.td_retval[0], 0x1);
  EXPECT_EQ(main_.td.td_sigmask.__bits[0], 0x5u);
  EXPECT_EQ(call(sys_sigprocmask, {SIG_BLOCK, kBad, 0}), EFAULT);
}

TEST_F(Sig, PendingIsTheProcessAndThreadUnion) {
  SIGADDSET(main_.p.p_siglist, SIGHUP);
  SIGADDSET(main_.td.td_siglist, 40);
  ASSERT_EQ(call(sys_sigpending, {ua(0)}), 0);
  struct __sigset want = {{bit(SIGHUP), bit(40), 0, 0}};
  EXPECT_EQ(memcmp(um_->bytes(), &want, 16), 0);
  ASSERT_EQ(call(osigpending, {}), 0);
  EXPECT_EQ(main_.td.td_retval[0], static_cast<int32_t>(bit(SIGHUP)));
  EXPECT_EQ(call(sys_sigpending, {kBad}), EFAULT);
}

TEST_F(Sig, SuspendSleepsUntilASignalAndSavesTheMask) {
  ASSERT_EQ(set_action(SIGUSR1, kHandler), 0);
  main_.td.td_sigmask = {{bit(SIGUSR2), 0, 0, 0}};
  bool posted = false;
  spawn(120, [&] {
    post(&main_.p, SIGUSR1);
    posted = true;
  });
  put(0, __sigset{{~0u & ~bit(SIGUSR1), 0, 0, 0}});
  EXPECT_EQ(call(sys_sigsuspend, {ua(0)}), EINTR);
  EXPECT_TRUE(posted) << "it slept until the signal came";
  EXPECT_TRUE(main_.td.td_pflags & TDP_OLDMASK);
  EXPECT_EQ(main_.td.td_oldsigmask.__bits[0], bit(SIGUSR2));
  EXPECT_EQ(main_.td.td_sigmask.__bits[0], ~bit(SIGUSR1) & ~0x10100u);
  EXPECT_EQ(call(sys_sigsuspend, {kBad}), EFAULT);
}

TEST_F(Sig, TimedWaitTimeoutsAndTheTakenSignal) {
  struct utimespec big = {0, 1000000000}, zero = {0, 0};
  put(16, big);
  put(24, zero);
  put(0, __sigset{{bit(SIGUSR1), 0, 0, 0}});
  struct {
    const char *name;
    bool pending;
    uint32_t timeout;
    int error;
  } cases[] = {
      {"invalid timeout, nothing pending", false, ua(16), EINVAL},
      {"invalid timeout, a signal pending", true, ua(16), 0},
      {"zero timeout, nothing pending", false, ua(24), EAGAIN},
      {"zero timeout, a signal pending", true, ua(24), 0},
  };
  for (auto &c : cases) {
    if (c.pending) post(&main_.p, SIGUSR1);
    memset(um_->bytes() + 64, 0xee, 64);
    EXPECT_EQ(call(sys_sigtimedwait, {ua(0), ua(64), c.timeout}), c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(main_.td.td_retval[0], SIGUSR1) << c.name;
      EXPECT_EQ(get<int32_t>(64), SIGUSR1) << c.name;
      for (int i = 4; i < 64; i++) ASSERT_EQ(um_->bytes()[64 + i], 0) << c.name << " byte " << i;
      EXPECT_FALSE(SIGISMEMBER(main_.p.p_siglist, SIGUSR1));
      EXPECT_FALSE(SIGISMEMBER(main_.td.td_siglist, SIGUSR1));
    }
  }
  EXPECT_EQ(main_.td.td_sigmask.__bits[0], 0u) << "the mask is restored";

  // A signal that comes while the thread waits ends the wait.
  spawn(120, [&] { post(&main_.p, SIGUSR1); });
  ASSERT_EQ(call(sys_sigwaitinfo, {ua(0), 0}), 0);
  EXPECT_EQ(main_.td.td_retval[0], SIGUSR1);

  // The information cannot be handed over: the signal stays with the thread.
  post(&main_.p, SIGUSR1);
  EXPECT_EQ(call(sys_sigtimedwait, {ua(0), kBad, ua(24)}), EFAULT);
  EXPECT_TRUE(SIGISMEMBER(main_.td.td_siglist, SIGUSR1));

  // A debugger that asked for signal stops sees a signal taken by waiting
  // as one delivered: the waiter stops with it when the signal is chosen
  // and again when it is taken, each time until released.
  SIGDELSET(main_.td.td_siglist, SIGUSR1);
  int stype = -1, sval = -1, stops = 0;
  spawn(120, [&] {
    struct proc *p = &main_.p;
    PROC_LOCK(p);
    while (stops < 2) {
      while (p->p_step == 0) msleep(&p->p_stype, &p->p_mtx, PUSER, "wstop", 0);
      stype = p->p_stype;
      sval = p->p_xstat;
      stops++;
      p->p_step = 0;
      wakeup(&p->p_step);
    }
    PROC_UNLOCK(p);
  });
  main_.p.p_stops = S_SIG;
  post(&main_.p, SIGUSR1);
  EXPECT_EQ(call(sys_sigtimedwait, {ua(0), ua(64), ua(24)}), 0);
  main_.p.p_stops = 0;
  EXPECT_EQ(main_.td.td_retval[0], SIGUSR1);
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(stype, S_SIG);
  EXPECT_EQ(sval, SIGUSR1);
}

TEST_F(Sig, SigwaitReportsErrorsAsItsValue) {
  EXPECT_EQ(call(sys_sigwait, {kBad, ua(32)}), 0);
  EXPECT_EQ(main_.td.td_retval[0], EFAULT);
  put(0, __sigset{{bit(SIGHUP), 0, 0, 0}});
  post(&main_.p, SIGHUP);
  EXPECT_EQ(call(sys_sigwait, {ua(0), ua(32)}), 0);
  EXPECT_EQ(main_.td.td_retval[0], 0);
  EXPECT_EQ(get<int32_t>(32), SIGHUP);
  post(&main_.p, SIGHUP);
  EXPECT_EQ(call(sys_sigwait, {ua(0), kBad}), 0);
  EXPECT_EQ(main_.td.td_retval[0], EFAULT);
  EXPECT_TRUE(SIGISMEMBER(main_.td.td_siglist, SIGHUP)) << "given back";
}

TEST_F(Sig, AlternateStack) {
  struct {
    const char *name;
    struct __sigaltstack ss;
    uint32_t esp;
    int error;
    bool enabled;
  } cases[] = {
      {"too small", {0x8000, 2047, 0}, 0x2000, ENOMEM, false},
      {"installed", {0x8000, 2048, 0}, 0x2000, 0, true},
      {"SS_ONSTACK alone", {0x8000, 4096, SS_ONSTACK}, 0x2000, EINVAL, true},
      {"while on it", {0x9000, 4096, 0}, 0x8100, EPERM, true},
      {"disabled", {0, 0, SS_DISABLE}, 0x2000, 0, false},
  };
  for (auto &c : cases) {
    frame_.tf_esp = static_cast<int32_t>(c.esp);
    put(0, c.ss);
    EXPECT_EQ(call(sys_sigaltstack, {ua(0), 0}), c.error) << c.name;
    EXPECT_EQ((main_.td.td_pflags & TDP_ALTSTACK) != 0, c.enabled) << c.name;
  }
  // The old record says whether the thread runs on the stack.
  put(0, __sigaltstack{0x8000, 4096, 0});
  frame_.tf_esp = 0x2000;
  ASSERT_EQ(call(sys_sigaltstack, {ua(0), ua(32)}), 0);
  EXPECT_EQ(get<__sigaltstack>(32).ss_flags, SS_DISABLE);
  frame_.tf_esp = 0x8ff0;
  ASSERT_EQ(call(sys_sigaltstack, {0, ua(32)}), 0);
  auto old = get<__sigaltstack>(32);
  EXPECT_EQ(old.ss_sp, 0x8000u);
  EXPECT_EQ(old.ss_size, 4096u);
  EXPECT_EQ(old.ss_flags, SS_ONSTACK);
  // The old call's stack has no size: its on-stack flag says it all.
  put(0, k_sigstack{0xa000, 1});
  ASSERT_EQ(call(osigstack, {ua(0), ua(32)}), 0);
  EXPECT_EQ(get<k_sigstack>(32).ss_onstack, 1) << "was on the stack installed above";
  EXPECT_EQ(main_.td.td_sigstk.ss_size, 0u);
  EXPECT_TRUE(sigonstack(0x1));
}

TEST_F(Sig, KillByPidAndBroadcast) {
  struct ucred *alice = cred(100, 100), *bob = cred(200, 200);
  struct proc *mine = other(60, alice), *bobs = other(61, bob), *sys = other(62, alice, P_SYSTEM);
  struct proc *init = other(1, alice), *swapper = other(0, alice);
  for (struct proc *p : {mine, bobs, sys, init, swapper}) list_live(p);
  struct proc *zombie = other(63, alice);
  proclist::of(zombproc).insert_head(zombie);
  zombies_.push_back(zombie);
  as(alice);
  list_live(&main_.p);
  struct {
    const char *name;
    int32_t pid;
    uint32_t sig;
    int error;
    struct proc *hit;
  } cases[] = {
      {"own user", 60, SIGTERM, 0, mine},
      {"existence only", 60, 0, 0, nullptr},
      {"zombie", 63, SIGTERM, 0, nullptr},
      {"another user", 61, SIGTERM, EPERM, nullptr},
      {"no such pid", 77, SIGTERM, ESRCH, nullptr},
      {"signal above 128", 60, 129, EINVAL, nullptr},
  };
  for (auto &c : cases) {
    mine->p_siglist = {};
    EXPECT_EQ(call(sys_kill, {static_cast<uint32_t>(c.pid), c.sig}), c.error) << c.name;
    if (c.hit != nullptr) EXPECT_TRUE(SIGISMEMBER(c.hit->p_siglist, static_cast<int>(c.sig))) << c.name;
    else EXPECT_EQ(sig_ffs(&mine->p_siglist), 0) << c.name;
  }

  // -1 spares 0, 1, system processes and the caller.
  mine->p_siglist = {};
  as(root_);
  EXPECT_EQ(call(sys_kill, {static_cast<uint32_t>(-1), SIGUSR2}), 0);
  for (struct proc *p : {mine, bobs}) EXPECT_TRUE(SIGISMEMBER(p->p_siglist, SIGUSR2)) << p->p_pid;
  for (struct proc *p : {sys, init, swapper, &main_.p}) EXPECT_FALSE(SIGISMEMBER(p->p_siglist, SIGUSR2)) << p->p_pid;
  // Nobody that may be signalled: ESRCH.
  as(cred(300, 300));
  EXPECT_EQ(call(sys_kill, {static_cast<uint32_t>(-1), SIGUSR2}), ESRCH);
}

TEST_F(Sig, KillByGroup) {
  holding_all(&main_.p, &main_.td);
  struct ucred *alice = cred(100, 100), *bob = cred(200, 200);
  struct proc *a = other(70, alice), *b = other(71, bob), *s = other(72, alice, P_SYSTEM);
  struct pgrp *pg = group(70, {a, b, s, &main_.p});
  as(alice);
  // Group 0 is the caller's own; the caller is not spared, the system
  // process is, and a refusal is not an error.
  EXPECT_EQ(call(sys_kill, {0, SIGINT}), 0);
  EXPECT_TRUE(SIGISMEMBER(a->p_siglist, SIGINT));
  EXPECT_TRUE(SIGISMEMBER(main_.p.p_siglist, SIGINT));
  EXPECT_FALSE(SIGISMEMBER(b->p_siglist, SIGINT));
  EXPECT_FALSE(SIGISMEMBER(s->p_siglist, SIGINT));
  EXPECT_EQ(call(okillpg, {0, 129}), EINVAL);
  EXPECT_EQ(call(okillpg, {0, 0}), 0);
  EXPECT_EQ(call(sys_kill, {static_cast<uint32_t>(-4242), SIGINT}), ESRCH) << "no such group";
  // pgsignal with the terminal condition signals only members that have one.
  a->p_siglist = b->p_siglist = {};
  b->p_flag |= P_CONTROLT;
  pgsignal(pg, SIGHUP, 1);
  EXPECT_FALSE(SIGISMEMBER(a->p_siglist, SIGHUP));
  EXPECT_TRUE(SIGISMEMBER(b->p_siglist, SIGHUP));
  main_.p.p_pgrp = nullptr;
  main_.p.p_session = nullptr;
}

// Posting without a stop: where a signal is kept, what it removes, and
// what is dropped before it is kept at all.
TEST_F(Sig, PostingKeepsMovesAndDropsSignals) {
  struct ucred *alice = cred(100, 100);
  // Every thread masks it: kept for the process, moved to the thread that
  // unmasks it.
  struct proc *p = other(80, alice);
  struct thread *td = p->p_threads;
  post(p, SIGUSR1);
  EXPECT_TRUE(SIGISMEMBER(p->p_siglist, SIGUSR1));
  PROC_LOCK(p);
  SIGDELSET(td->td_sigmask, SIGUSR1);
  signotify(td);
  PROC_UNLOCK(p);
  EXPECT_FALSE(SIGISMEMBER(p->p_siglist, SIGUSR1));
  EXPECT_TRUE(SIGISMEMBER(td->td_siglist, SIGUSR1));

  // A continue removes pending stops, a stop removes a pending continue.
  p->p_siglist = td->td_siglist = {};
  post(p, SIGTSTP);
  post(p, SIGTTIN);
  post(p, SIGCONT);
  EXPECT_FALSE(SIGISMEMBER(p->p_siglist, SIGTSTP));
  EXPECT_FALSE(SIGISMEMBER(p->p_siglist, SIGTTIN));
  EXPECT_TRUE(SIGISMEMBER(p->p_siglist, SIGCONT));
  post(p, SIGSTOP);
  EXPECT_FALSE(SIGISMEMBER(p->p_siglist, SIGCONT));

  // Ignored signals are dropped at once; so are signals to a zombie or an
  // exiting process.
  PROC_LOCK(p);
  mtx_lock(&p->p_sigacts->ps_mtx);
  SIGADDSET(p->p_sigacts->ps_sigignore, SIGUSR2);
  mtx_unlock(&p->p_sigacts->ps_mtx);
  PROC_UNLOCK(p);
  p->p_siglist = {};
  post(p, SIGUSR2);
  EXPECT_EQ(sig_ffs(&p->p_siglist), 0);
  for (int state : {PRS_ZOMBIE, PRS_NORMAL}) {
    p->p_state = state;
    p->p_flag = state == PRS_NORMAL ? P_WEXIT : 0;
    post(p, SIGHUP);
    EXPECT_EQ(sig_ffs(&p->p_siglist), 0) << state;
  }
  p->p_flag = 0;

  // A default terminal stop in an orphaned group is dropped; SIGSTOP is
  // kept there, and a vfork child waited for is not stopped by it.
  struct pgrp *pg = group(80, {p});
  pg->pg_jobc = 0;
  td->td_sigmask = {};
  post(p, SIGTSTP);
  EXPECT_EQ(sig_ffs(&td->td_siglist), 0);
  p->p_flag = P_PPWAIT;
  post(p, SIGSTOP);
  EXPECT_TRUE(SIGISMEMBER(td->td_siglist, SIGSTOP));
  EXPECT_EQ(p->p_flag & P_STOPPED_SIG, 0);
  p->p_flag = 0;
  p->p_pgrp = nullptr;
  p->p_session = nullptr;
}

TEST_F(Sig, UnassignedCallsGetSigsys) {
  holding_all(&main_.p, &main_.td);
  for (int n : {0, 11}) {
    main_.p.p_siglist = {};
    EXPECT_EQ(sysent[n].sy_call(&main_.td, nullptr), ENOSYS) << n;
    EXPECT_EQ(ENOSYS, 78);
    EXPECT_TRUE(SIGISMEMBER(main_.p.p_siglist, SIGSYS)) << n;
  }
  EXPECT_EQ(sysent[37].sy_call, sysent_call<&sys_kill>());
}

TEST_F(Sig, FirstProcessAndExecDefaults) {
  siginit(&main_.p);
  struct __sigset want = {{bit(SIGURG) | bit(SIGCHLD) | bit(SIGIO) | bit(SIGWINCH) | bit(SIGINFO), 0, 0, 0}};
  EXPECT_EQ(memcmp(&ps()->ps_sigignore, &want, 16), 0);

  ASSERT_EQ(set_action(SIGUSR1, kHandler), 0);
  ASSERT_EQ(set_action(SIGURG, kHandler), 0);
  ASSERT_EQ(set_action(SIGCONT, kHandler), 0);
  ASSERT_EQ(set_action(SIGCHLD, SIG_IGN, SA_NOCLDWAIT), 0);
  SIGADDSET(main_.p.p_siglist, SIGURG);
  SIGADDSET(main_.td.td_siglist, SIGUSR1);
  main_.td.td_sigmask = {{bit(SIGINT), 0, 0, 0}};
  main_.td.td_sigstk = {0x8000, 4096, 0};
  main_.td.td_pflags |= TDP_ALTSTACK;
  execsigs(&main_.p);
  for (int sig : {SIGUSR1, SIGURG, SIGCONT, SIGCHLD}) EXPECT_EQ(ps()->ps_sigact[sig - 1], SIG_DFL) << sig;
  EXPECT_EQ(sig_ffs(&ps()->ps_sigcatch), 0);
  EXPECT_TRUE(SIGISMEMBER(ps()->ps_sigignore, SIGURG));
  EXPECT_FALSE(SIGISMEMBER(ps()->ps_sigignore, SIGCONT));
  EXPECT_FALSE(SIGISMEMBER(main_.p.p_siglist, SIGURG)) << "an ignored default discards";
  EXPECT_TRUE(SIGISMEMBER(main_.td.td_siglist, SIGUSR1)) << "pending signals survive";
  EXPECT_EQ(main_.td.td_sigmask.__bits[0], bit(SIGINT)) << "so does the mask";
  EXPECT_EQ(ps()->ps_flag & (SAF_NO_ZOMBIES | SAF_CHILD_SIG_IGNORED), 0);
  EXPECT_FALSE(main_.td.td_pflags & TDP_ALTSTACK);
  EXPECT_EQ(main_.td.td_sigstk.ss_flags, SS_DISABLE);
}

TEST_F(Sig, SharedRecordsAndCopies) {
  int64_t before = kmem::blocks(M_SUBPROC);
  struct sigacts *a = sigacts_alloc();
  EXPECT_FALSE(sigacts_shared(a));
  EXPECT_EQ(sigacts_hold(a), a);
  EXPECT_TRUE(sigacts_shared(a));
  a->ps_sigact[SIGHUP - 1] = kHandler;
  a->ps_flag = SAF_NO_CHILD_STOP;
  struct sigacts *b = sigacts_alloc();
  sigacts_copy(b, a);
  EXPECT_EQ(b->ps_sigact[SIGHUP - 1], kHandler);
  EXPECT_EQ(b->ps_flag, SAF_NO_CHILD_STOP);
  EXPECT_EQ(b->ps_refcnt, 1) << "the count is the copy's own";
  sigacts_free(a);
  sigacts_free(b);
  EXPECT_EQ(kmem::blocks(M_SUBPROC), before + 1);
  sigacts_free(a);
  EXPECT_EQ(kmem::blocks(M_SUBPROC), before);
}

TEST_F(Sig, PropertiesAndLowestSignal) {
  struct {
    int sig, prop;
  } props[] = {{SIGHUP, 0x81},  {SIGQUIT, 0x83}, {SIGKILL, 0x81}, {SIGSEGV, 0x03}, {SIGURG, 0x90},
               {SIGSTOP, 0x84}, {SIGTSTP, 0x8c}, {SIGCONT, 0xb0}, {SIGXCPU, 0x01}, {SIGUSR2, 0x81},
               {32, 0},         {0, 0},          {128, 0}};
  for (auto &c : props) EXPECT_EQ(sigprop(c.sig), c.prop) << c.sig;
  struct __sigset s = {{0, 0, 0, 0x80000000u}};
  EXPECT_EQ(sig_ffs(&s), 128);
  s.__bits[1] = 0x10;
  EXPECT_EQ(sig_ffs(&s), 37);
  s = {};
  EXPECT_EQ(sig_ffs(&s), 0);
}

}  // namespace
