// The lock device between requesters on kernel threads and a daemon played
// by the test: range checks, the request record as the daemon reads it, the
// checks on answers, get-lock results, the device's own refusals and the
// 20-second resend on the idle thread's clock.
#include <cstring>
#include <vector>

#include "kernel_threads.h"
#include "nfsclient/nfs_lock.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "support/kuio.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/socket.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// The fixture plays both sides of the lock device. lock() enters nfs_dolock as a process asking
// for a lock would, while read_request() and answer() use the device's read and write as the
// daemon would. The vnode, node, mount and mount data are members wired together in SetUp, so no
// real mount is needed. A requester that has to wait for its answer runs on a spawned thread, and
// run_all() lets it get as far as its sleep.
class nfs_lock : public KernelThreads {
 protected:
  mount mnt_{};
  nfsmount nm_{};
  vnode vn_{};
  nfsnode np_{};
  struct sockaddr addr_ = {};

  void SetUp() override {
    KernelThreads::SetUp();
    // A static, so the load event runs once per process however many tests use the fixture; later
    // tests check the remembered result.
    static bool loaded = [] { return nfslock_modevent(nullptr, MOD_LOAD, nullptr) == 0; }();
    ASSERT_TRUE(loaded);
    // The 16 address bytes and the handle bytes below are distinct patterns, so the record test
    // can tell copied bytes from the zeros that must follow them.
    addr_.sa_len = 16;
    addr_.sa_family = 2;
    for (int i = 0; i < 14; i++) addr_.sa_data[i] = static_cast<char>(0x30 + i);
    mnt_.mnt_data = &nm_;
    nm_.nm_flag = NFSMNT_NFSV3;
    nm_.nm_nam = &addr_;
    vn_.v_mount = &mnt_;
    vn_.v_data = &np_;
    vn_.v_type = VREG;
    np_.n_vnode = &vn_;
    np_.n_fhp = np_.n_fh;
    // 28 rather than 32, so that a version 3 request, which carries this length, differs from a
    // version 2 request, which reports 32.
    np_.n_fhsize = 28;
    for (int i = 0; i < 28; i++) np_.n_fh[i] = static_cast<uint8_t>(0xc0 + i);
    // Makes the test the daemon. Without an open device lock() is refused with EOPNOTSUPP, and a
    // second open is refused too, so TearDown has to close it for the next test.
    ASSERT_EQ(nfslock_open(nullptr, 0, 0, &thread0), 0);
  }
  void TearDown() override {
    nfslock_close(nullptr, 0, 0, &thread0);
    KernelThreads::TearDown();
  }

  // An unlock returns once its request is queued, so the test's own thread may call this for
  // F_UNLCK. Other lock types sleep until an answer comes and must be called from a spawned thread
  // while the daemon is open.
  int lock(int op, struct flock *fl, int flags = 0) {
    struct vop_advlock_args a = {};
    a.a_vp = &vn_;
    a.a_op = op;
    a.a_fl = fl;
    a.a_flags = flags;
    return nfs_dolock(&a);
  }
  // The daemon's read; the queue must hold a request.
  nfslock_req read_request() {
    nfslock_req r;
    // Filled with a non-zero byte so that a field the device leaves unwritten does not pass for
    // one it set to zero.
    memset(&r, 0xee, sizeof r);
    kuio u(&r, sizeof r, DIR_READ);
    EXPECT_EQ(nfslock_read(nullptr, &u.u, 0), 0);
    return r;
  }
  // The length is separate from the record so that a test can offer a write of the wrong size.
  int answer(nfslock_ans a, int len = sizeof(nfslock_ans)) {
    kuio u(&a, len, DIR_WRITE);
    return nfslock_write(nullptr, &u.u, 0);
  }
  // Echoes the pid, start time and sequence number by which the device matches an answer to its
  // waiting requester. The holder fields stay zero; the get-lock test sets them afterwards.
  static nfslock_ans answer_for(const nfslock_req &r, int result) {
    return {NFSLOCK_ANS_VERSION, r.nl_pid, r.nl_start_sec, r.nl_start_usec, r.nl_seq, result, 0, 0};
  }
  // Whether a 404-byte read would find a request now, without blocking.
  bool queued() {
    // The read runs on its own thread because an empty queue would put the caller to sleep. A true
    // result also consumes the request, so asking twice about one request gives true, then false.
    bool found = false;
    kthread *k = spawn(80, [&] {
      nfslock_req r;
      kuio u(&r, sizeof r, DIR_READ);
      found = nfslock_read(nullptr, &u.u, 0) == 0;
    });
    run_all();
    if (!k->done) {
      // Still waiting: nothing was queued. Give it one request to end on.
      nfslock_req dummy = {};
      EXPECT_EQ(nfslock_send(&dummy), 0);
      run_all();
      // The dummy request made the read succeed and set found, so it is put back to false. The
      // thread had to finish first, because it writes to this function's locals.
      found = false;
    }
    return found;
  }
};

TEST_F(nfs_lock, RangeChecksTable) {
  // Unlocks are used because they need no answer. With start 10, length -5 covers bytes 5 to 9,
  // while -11 would begin at -1. With length INT64_MAX, start 1 ends at 1 + INT64_MAX - 1, exactly
  // the largest offset, and start 2 ends one past it.
  struct {
    const char *name;
    int16_t whence;
    int64_t start, len;
    int err;
  } const cases[] = {
      {"end-relative is the daemon's to check", SEEK_END, -5, -100, 0},
      {"start 0, length -1", SEEK_SET, 0, -1, EINVAL},
      {"start 10, length -5 names the bytes before", SEEK_SET, 10, -5, 0},
      {"start 10, length -11 reaches below 0", SEEK_CUR, 10, -11, EINVAL},
      {"bad whence", 3, 0, 0, EINVAL},
      {"negative start", SEEK_SET, -1, 0, EINVAL},
      {"to the largest offset", SEEK_SET, 0, INT64_MAX, 0},
      {"ending at the largest offset", SEEK_SET, 1, INT64_MAX, 0},
      {"past the largest offset", SEEK_SET, 2, INT64_MAX, EOVERFLOW},
      {"to end of file", SEEK_SET, 100, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct flock fl = {c.start, c.len, 4321, F_UNLCK, c.whence};
    EXPECT_EQ(lock(F_UNLCK, &fl), c.err) << "an unlock returns once queued";
    // A refused range must leave nothing queued. For an accepted one this call also takes the
    // request away, so the next case starts with an empty queue.
    EXPECT_EQ(queued(), c.err == 0);
  }
}

TEST_F(nfs_lock, RequestRecordAsTheDaemonReadsIt) {
  struct flock fl = {10, -5, 4321, F_UNLCK, SEEK_SET};
  // The extra bit 0x40 must not reach the daemon: nl_wait is checked below to be F_WAIT alone.
  ASSERT_EQ(lock(F_SETLK, &fl, F_WAIT | 0x40), 0);
  nfslock_req r = read_request();
  auto *raw = reinterpret_cast<const uint8_t *>(&r);
  for (int i = 0; i < 8; i++) EXPECT_EQ(raw[i], 0) << "queue-link byte " << i;
  EXPECT_EQ(r.nl_version, 3);
  // The call was made on the test's thread, so the requester is proc0. The 4321 in the flock is
  // the caller's own value and travels separately in nl_fl.
  EXPECT_EQ(r.nl_pid, proc0.p_pid);
  auto *info = static_cast<nlminfo *>(proc0.p_nlminfo);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(r.nl_seq, info->msg_seq);
  EXPECT_EQ(r.nl_start_sec, info->start_sec);
  // The range goes out as the caller gave it, 10 and -5, not turned into 5 and 5.
  EXPECT_EQ(r.nl_fl.l_start, 10);
  EXPECT_EQ(r.nl_fl.l_len, -5);
  EXPECT_EQ(r.nl_fl.l_pid, 4321);
  EXPECT_EQ(r.nl_fl.l_type, F_UNLCK);
  EXPECT_EQ(r.nl_wait, F_WAIT);
  EXPECT_EQ(r.nl_getlk, 0);
  EXPECT_EQ(memcmp(r.nl_addr, &addr_, 16), 0);
  for (int i = 16; i < 128; i++) EXPECT_EQ(r.nl_addr[i], 0);
  EXPECT_EQ(r.nl_nfsv3, NFSMNT_NFSV3);
  EXPECT_EQ(r.nl_fh_len, 28);
  EXPECT_EQ(memcmp(r.nl_fh, np_.n_fh, 28), 0);
  for (int i = 28; i < 128; i++) EXPECT_EQ(r.nl_fh[i], 0);
  EXPECT_EQ(r.nl_cred.cr_version, 0u);
  EXPECT_EQ(r.nl_cred.cr_uid, thread0.td_ucred->cr_uid);

  int seq = r.nl_seq;
  // Clearing the flag makes the same mount version 2. The node's handle size is still 28, yet the
  // record must say 32.
  nm_.nm_flag = 0;
  ASSERT_EQ(lock(F_SETLK, &fl), 0);
  r = read_request();
  EXPECT_EQ(r.nl_seq, seq + 1);
  EXPECT_EQ(r.nl_nfsv3, 0);
  EXPECT_EQ(r.nl_fh_len, 32) << "version 2 handles are 32 bytes";
}

TEST_F(nfs_lock, DeviceRefusals) {
  EXPECT_EQ(nfslock_open(nullptr, 0, 0, &thread0), EOPNOTSUPP) << "one daemon at a time";
  struct flock fl = {0, 0, 1, F_UNLCK, SEEK_SET};
  ASSERT_EQ(lock(F_SETLK, &fl), 0);
  for (int len : {403, 405, 0}) {
    // Sized for the longest read tried. A read must ask for exactly the record's 404 bytes, and a
    // refused one must leave the request in the queue for queued() to find.
    std::vector<uint8_t> buf(405);
    kuio u(buf.data(), len, DIR_READ);
    EXPECT_EQ(nfslock_read(nullptr, &u.u, 0), EOPNOTSUPP) << len;
  }
  EXPECT_TRUE(queued()) << "the queue is intact";
  nfslock_ans a = {};
  EXPECT_EQ(answer(a, 31), EOPNOTSUPP);
  EXPECT_EQ(answer(a, 33), EOPNOTSUPP);

  // Leaves a request unread so that the close has something to drop.
  ASSERT_EQ(lock(F_SETLK, &fl), 0);
  nfslock_close(nullptr, 0, 0, &thread0);
  struct flock wl = {0, 0, 1, F_WRLCK, SEEK_SET};
  // With no daemon both calls fail at once. That includes the waiting write lock, which would
  // otherwise put the test's own thread to sleep.
  EXPECT_EQ(lock(F_SETLK, &fl), EOPNOTSUPP);
  EXPECT_EQ(lock(F_SETLKW, &wl), EOPNOTSUPP);
  // Opened again because queued() needs a working device and TearDown closes it.
  ASSERT_EQ(nfslock_open(nullptr, 0, 0, &thread0), 0);
  EXPECT_FALSE(queued()) << "closing dropped the request";
}

TEST_F(nfs_lock, AnswersTable) {
  int result = -100;
  struct flock fl = {0, 100, 1, F_WRLCK, SEEK_SET};
  // The thread writes to result and reads fl by reference, so both must stay in scope until it is
  // done.
  kthread *k = spawn(PUSER, [&] { result = lock(F_SETLKW, &fl, F_WAIT); });
  run_all();
  ASSERT_FALSE(k->done);
  nfslock_req r = read_request();
  EXPECT_EQ(r.nl_pid, k->p.p_pid);

  // A copy of the test's credential with the effective, real and saved user ids all changed, so
  // that no id of user 0 is left to grant the privilege.
  ucred *user = crget();
  crcopy(user, thread0.td_ucred);
  user->cr_uid = user->cr_ruid = user->cr_svuid = 1000;
  // Each of the first four rows spoils one field of an otherwise matching answer. The last row's
  // answer is right in every field and fails on the writer's credential alone, so it shows that
  // the check comes before the requester is woken.
  struct {
    const char *name;
    nfslock_ans a;
    bool as_user;
    int err;
  } const cases[] = {
      {"wrong version", {2, r.nl_pid, r.nl_start_sec, r.nl_start_usec, r.nl_seq, 0, 0, 0}, false, EINVAL},
      {"no such process", {1, 99999, r.nl_start_sec, r.nl_start_usec, r.nl_seq, 0, 0, 0}, false, ESRCH},
      {"one below the sequence", {1, r.nl_pid, r.nl_start_sec, r.nl_start_usec, r.nl_seq - 1, 0, 0, 0}, false, EPIPE},
      {"another start time", {1, r.nl_pid, r.nl_start_sec + 1, r.nl_start_usec, r.nl_seq, 0, 0, 0}, false, EPIPE},
      {"an unprivileged writer", answer_for(r, 0), true, EPERM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ucred *saved = thread0.td_ucred;
    if (c.as_user) thread0.td_ucred = user;
    EXPECT_EQ(answer(c.a), c.err);
    // Restored before the other threads run, so the unprivileged credential covers just the one
    // write.
    thread0.td_ucred = saved;
    run_all();
    EXPECT_FALSE(k->done) << "the requester keeps waiting";
  }
  crfree(user);
  // A sequence of -1 is accepted in place of the request's own number, which lets a daemon answer
  // a process without knowing which request it is waiting on.
  nfslock_ans any = answer_for(r, EAGAIN);
  any.la_seq = -1;
  any.la_start_sec = 0;  // not looked at for -1
  EXPECT_EQ(answer(any), 0);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(result, EAGAIN) << "the daemon's result reaches the caller";
}

TEST_F(nfs_lock, GetLockHolderRules) {
  // Each flock starts as a write lock with pid 1. Without a holder the type becomes F_UNLCK and
  // the pid stays 1; with one the pid becomes 777 and the type stays. When the daemon reports an
  // error the flock is left as it was, even though the answer names a holder.
  struct {
    const char *name;
    int result, holder_set, holder;
    int16_t type;
    int32_t pid;
  } const cases[] = {
      {"no conflicting lock", 0, 0, 0, F_UNLCK, 1},
      {"a holder", 0, 1, 777, F_WRLCK, 777},
      {"the daemon failed", ENOLCK, 1, 777, F_WRLCK, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int result = -100;
    struct flock fl = {0, 10, 1, F_WRLCK, SEEK_SET};
    // F_GETLK waits for its answer although F_WAIT is not passed, hence the separate thread.
    kthread *k = spawn(PUSER, [&] { result = lock(F_GETLK, &fl); });
    run_all();
    nfslock_req r = read_request();
    EXPECT_EQ(r.nl_getlk, 1);
    nfslock_ans a = answer_for(r, c.result);
    a.la_getlk_pid_set = c.holder_set;
    a.la_getlk_pid = c.holder;
    EXPECT_EQ(answer(a), 0);
    run_all();
    ASSERT_TRUE(k->done);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(fl.l_type, c.type);
    EXPECT_EQ(fl.l_pid, c.pid);
  }
}

TEST_F(nfs_lock, UnansweredRequestIsSentAgainEvery20Seconds) {
  int result = -100;
  struct flock fl = {0, 10, 1, F_RDLCK, SEEK_SET};
  kthread *k = spawn(PUSER, [&] { result = lock(F_SETLKW, &fl); });
  run_all();
  nfslock_req first = read_request();
  int start = ticks;
  // Nothing wakes this channel, so the sleep below ends by timing out. The five extra ticks let
  // the resend at 20 seconds happen first.
  int chan;
  // The idle thread moves the clock on while we sleep.
  EXPECT_EQ(tsleep(&chan, PUSER, "test", 20 * hz + 5), EWOULDBLOCK);
  nfslock_req again = read_request();
  EXPECT_GE(ticks - start, 20 * hz);
  EXPECT_EQ(again.nl_seq, first.nl_seq) << "the same request";
  // The whole record is compared, so an answer built from either copy would match the waiting
  // requester.
  EXPECT_EQ(memcmp(&again, &first, sizeof first), 0);
  EXPECT_FALSE(k->done);
  EXPECT_EQ(answer(answer_for(again, 0)), 0);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(result, 0);
}

TEST_F(nfs_lock, AnswerBeforeTheRequesterSleepsIsTakenAtOnce) {
  // A daemon that answers whatever it reads at once, above the requester's
  // priority.
  kthread *daemon = spawn(80, [&] {
    // The queue is still empty when this thread first runs, so it sleeps inside the read until the
    // requester below queues something.
    nfslock_req r;
    kuio u(&r, sizeof r, DIR_READ);
    if (nfslock_read(nullptr, &u.u, 0) != 0) return;
    nfslock_ans a = answer_for(r, EDEADLK);
    kuio w(&a, sizeof a, DIR_WRITE);
    EXPECT_EQ(nfslock_write(nullptr, &w.u, 0), 0);
  });
  run_all();
  ASSERT_FALSE(daemon->done);
  int result = -100;
  struct flock fl = {0, 10, 1, F_WRLCK, SEEK_SET};
  int start = ticks;
  // Queuing the request wakes the daemon, whose better priority lets it answer before the
  // requester has gone to sleep. The requester must notice that the answer is already there.
  kthread *k = spawn(PUSER, [&] { result = lock(F_SETLKW, &fl); });
  run_all();
  EXPECT_TRUE(daemon->done);
  EXPECT_TRUE(k->done);
  EXPECT_EQ(result, EDEADLK);
  // An answer missed in that gap would show up as a sleep lasting until the resend.
  EXPECT_LT(ticks - start, hz) << "no 20-second wait";
}

TEST_F(nfs_lock, LockRecordGoesAtExit) {
  struct flock fl = {0, 0, 1, F_UNLCK, SEEK_SET};
  // The first lock call gives the process its lock record; the unlock needs no answer, and the
  // read below empties the queue.
  ASSERT_EQ(lock(F_SETLK, &fl), 0);
  (void)read_request();
  ASSERT_NE(proc0.p_nlminfo, nullptr);
  EXPECT_EQ(nlminfo_release_p, &nlminfo_release);
  // Called through the hook pointer rather than by name, so the test covers the pointer too.
  nlminfo_release_p(&proc0);
  EXPECT_EQ(proc0.p_nlminfo, nullptr);
}

}  // namespace

// ---- signals of interruptible mounts --------------------------------------

#include "nfsclient/nfs_socket.h"
#include "sys/signalvar.h"

namespace {

// Adds nothing to the base: the tests call the signal functions directly on requests and mounts
// they build themselves.
class nfs_signals : public KernelThreads {};

TEST_F(nfs_signals, WhatEndsACall) {
  mount mnt{};
  nfsmount nm{};
  nm.nm_mountp = &mnt;
  nfsreq rep{};
  struct sigacts ps = {};
  mtx_init(&ps.ps_mtx, "sigacts", nullptr, MTX_DEF);
  // The pending, blocked and ignored columns are signal numbers, with 0 for none. The flag columns
  // go to the mount, the request and the mount's kernel flags in that order.
  struct {
    const char *name;
    int mflags, rflags, kflags;
    int pending, blocked, ignored;
    bool with_thread;
    int err;
  } const cases[] = {
      {"soft-terminated", 0, R_SOFTTERM, 0, 0, 0, 0, true, EIO},
      {"forced unmount", 0, 0, MK_FORCED_UNMOUNT, 0, 0, 0, true, EIO},
      {"hard mount ignores SIGINT", 0, 0, 0, SIGINT, 0, 0, true, 0},
      {"SIGINT on an interruptible mount", NFSMNT_INT, 0, 0, SIGINT, 0, 0, true, EINTR},
      {"SIGKILL", NFSMNT_INT, 0, 0, SIGKILL, 0, 0, true, EINTR},
      {"SIGINT blocked", NFSMNT_INT, 0, 0, SIGINT, SIGINT, 0, true, 0},
      {"SIGINT ignored", NFSMNT_INT, 0, 0, SIGINT, 0, SIGINT, true, 0},
      {"SIGUSR1 is not one of them", NFSMNT_INT, 0, 0, SIGUSR1, 0, 0, true, 0},
      {"no thread", NFSMNT_INT, 0, 0, SIGINT, 0, 0, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int err = -1;
    // Created but not started, so its signal sets can be arranged while it stands still;
    // nfs_sigintr is then asked about it from the test's thread.
    kthread *k = spawn(100, [&] {}, false);
    struct sigacts *own = k->p.p_sigacts;  // the case's own actions stand in for the fork's
    k->p.p_sigacts = &ps;
    nm.nm_flag = c.mflags;
    rep.r_flags = c.rflags;
    mnt.mnt_kern_flag = static_cast<uint32_t>(c.kflags);
    // ps is shared by all the cases, so the ignored set of the previous one has to go.
    ps.ps_sigignore = {};
    if (c.pending) SIGADDSET(k->td.td_siglist, c.pending);
    if (c.blocked) SIGADDSET(k->td.td_sigmask, c.blocked);
    if (c.ignored) SIGADDSET(ps.ps_sigignore, c.ignored);
    err = nfs_sigintr(&nm, &rep, c.with_thread ? &k->td : nullptr);
    EXPECT_EQ(err, c.err);
    // The thread is about to run and must not find the case's signals pending or blocked.
    k->td.td_siglist = {};
    k->td.td_sigmask = {};
    start(k);
    run_all();
    // ps lives on this function's stack, so the process gets its own structure back once the
    // thread has run.
    k->p.p_sigacts = own;
  }
  mtx_destroy(&ps.ps_mtx);
}

TEST_F(nfs_signals, CallMaskLeavesOnlyTheSignalsThatMayEndIt) {
  struct sigacts ps = {};
  mtx_init(&ps.ps_mtx, "sigacts", nullptr, MTX_DEF);
  struct __sigset seen = {}, restored = {};
  kthread *k = spawn(100, [&] {
    struct __sigset old;
    // The null thread means the current one, which is why this runs on the spawned thread and the
    // masks are read from curthread.
    nfs_set_sigmask(nullptr, &old);
    seen = curthread->td_sigmask;
    nfs_restore_sigmask(nullptr, &old);
    restored = curthread->td_sigmask;
  }, false);
  struct sigacts *own = k->p.p_sigacts;  // the case's own actions stand in for the fork's
  k->p.p_sigacts = &ps;
  // SIGTERM starts out blocked and SIGHUP ignored. Both could end a call by default, so they show
  // that the call's mask does not open a signal the program had shut out.
  SIGADDSET(k->td.td_sigmask, SIGTERM);
  SIGADDSET(ps.ps_sigignore, SIGHUP);
  start(k);
  run_all();
  k->p.p_sigacts = own;
  ASSERT_TRUE(k->done);
  EXPECT_FALSE(SIGISMEMBER(seen, SIGINT));
  EXPECT_FALSE(SIGISMEMBER(seen, SIGQUIT));
  EXPECT_TRUE(SIGISMEMBER(seen, SIGTERM)) << "blocked before";
  EXPECT_TRUE(SIGISMEMBER(seen, SIGHUP)) << "ignored";
  EXPECT_TRUE(SIGISMEMBER(seen, SIGUSR1));
  EXPECT_TRUE(SIGISMEMBER(seen, SIGALRM));
  // The old mask held SIGTERM and not SIGUSR1, so the pair tells a true restore from clearing the
  // mask or leaving the call's mask in place.
  EXPECT_TRUE(SIGISMEMBER(restored, SIGTERM));
  EXPECT_FALSE(SIGISMEMBER(restored, SIGUSR1));
  mtx_destroy(&ps.ps_mtx);
}

}  // namespace

// ---- the retransmission timer ------------------------------------------------

#include "nfsclient/nfs.h"
#include "sys/event.h"

namespace {

// Holds one request on one mount, and the tests call nfs_timer by hand instead of waiting for the
// clock. Time-outs are therefore counted in timer runs.
class nfs_timer_runs : public KernelThreads {
 protected:
  mount mnt_{};
  nfsmount nm_{};
  nfsreq rep_{};
  int saved_hz_ = 0;
  time_t saved_uptime_ = 0;

  void SetUp() override {
    KernelThreads::SetUp();
    static bool once = [] { return nfs_init(nullptr) == 0; }();
    ASSERT_TRUE(once);
    // The file-system event list, as the end of the file-system start-up
    // stage makes it.
    if (fs_knlist.kl_lockfn == nullptr) knlist_init(&fs_knlist, nullptr, nullptr, nullptr, nullptr);
    saved_hz_ = hz;
    saved_uptime_ = time_uptime;
    // With 1000 ticks a second and a run every 10 ticks, 100 runs make a second, so nm_timeo below
    // is one second. TearDown puts the old hz back for the other tests.
    hz = 1000;
    nfs_ticks = 10;
    strcpy(mnt_.mnt_stat.f_mntfromname, "srv:/export");
    nm_.nm_mountp = &mnt_;
    nm_.nm_sotype = SOCK_STREAM;
    nm_.nm_timeo = 100;
    for (int c = 0; c < 4; c++) nm_.nm_srtt[c] = 8 * 100;  // one second, as a connect leaves them
    rep_.r_nmp = &nm_;
    rep_.r_retry = 101;  // a hard mount's
    // nfs_timer finds its calls on this global queue. The request is a member of the fixture, so
    // it must be off the queue before the fixture goes away.
    nfs_reqq.insert_tail(&rep_);
  }
  void TearDown() override {
    nfs_reqq.remove(&rep_);
    callout_stop(&nfs_callout);
    hz = saved_hz_;
    time_uptime = saved_uptime_;
    KernelThreads::TearDown();
  }
  // Timer runs until the call's counter expires, counting them.
  int runs_to_expiry(int limit = 100000) {
    int before = rep_.r_rexmit;
    bool soft = rep_.r_flags & R_SOFTTERM;
    for (int n = 1; n <= limit; n++) {
      nfs_timer(nullptr);
      // An expiry shows either as one more retransmission or, when the retries are used up, as the
      // soft-termination flag. The run on which it happens is included in the count.
      if (rep_.r_rexmit != before || (rep_.r_flags & R_SOFTTERM) != soft) return n;
    }
    return -1;
  }
};

TEST_F(nfs_timer_runs, TimeoutsByClassDoublingToTimes256) {
  // The counter has to pass the time-out, not just reach it: a time-out of 100 runs expires on run
  // 101. READ's estimate comes to 101 runs, hence 102.
  struct {
    const char *name;
    int proc;
    int flags;
    int first;
  } const cases[] = {
      {"GETATTR", NFSPROC_GETATTR, 0, 101},
      {"READ", NFSPROC_READ, 0, 102},
      {"an untimed call takes the fixed time-out", NFSPROC_REMOVE, 0, 101},
      {"a fixed-timer mount", NFSPROC_READ, NFSMNT_DUMBTIMR, 101},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    nm_.nm_flag = c.flags;
    nm_.nm_timeouts = 0;
    rep_.r_procnum = c.proc;
    rep_.r_rexmit = 0;
    rep_.r_rtt = 0;
    rep_.r_flags = 0;
    EXPECT_EQ(runs_to_expiry(), c.first);
    EXPECT_TRUE(rep_.r_flags & R_MUSTRESEND) << "a stream mount's requester resends";
    EXPECT_EQ(rep_.r_rtt, 0);
    EXPECT_EQ(nm_.nm_timeouts, 1);
    // One time-out in a row doubles the next wait: 2 * 100 + 1 = 201 runs, or 2 * 101 + 1 = 203
    // for READ. The extra run is again the one that passes the limit.
    EXPECT_EQ(runs_to_expiry(), 2 * (c.first - 1) + 1) << "doubled";
  }
  nm_.nm_flag = 0;
  rep_.r_procnum = NFSPROC_GETATTR;
  // Eight time-outs in a row give the largest factor, 256, so the call expires on run 25601,
  // within the helper's limit of 100000.
  nm_.nm_timeouts = 8;
  rep_.r_rtt = 0;
  EXPECT_EQ(runs_to_expiry(), 256 * 100 + 1);
  EXPECT_EQ(nm_.nm_timeouts, 8) << "at most 8 in a row";
}

TEST_F(nfs_timer_runs, SoftMountTimesOutAtTheFourthExpiry) {
  rep_.r_procnum = NFSPROC_GETATTR;
  // Three retransmissions are allowed: the counter reaches 3 on the third expiry and the fourth
  // terminates the call.
  rep_.r_retry = 3;
  int32_t timeouts = nfsstats.rpctimeouts;
  for (int expiry = 1; expiry <= 3; expiry++) {
    ASSERT_GT(runs_to_expiry(), 0);
    EXPECT_EQ(rep_.r_rexmit, expiry);
    EXPECT_FALSE(rep_.r_flags & R_SOFTTERM);
  }
  // Makes the call look as if it is on the wire and holds one call's share of the window, so that
  // termination has something to give back.
  rep_.r_flags |= R_SENT;
  nm_.nm_sent = NFS_CWNDSCALE;
  ASSERT_GT(runs_to_expiry(), 0);
  EXPECT_TRUE(rep_.r_flags & R_SOFTTERM);
  EXPECT_FALSE(rep_.r_flags & R_SENT) << "out of the window";
  EXPECT_EQ(nm_.nm_sent, 0);
  EXPECT_EQ(nfsstats.rpctimeouts, timeouts + 1);
  EXPECT_EQ(nfs_sigintr(&nm_, &rep_, nullptr), EIO) << "the requester returns";
  int rtt = rep_.r_rtt;
  nfs_timer(nullptr);
  EXPECT_EQ(rep_.r_rtt, rtt) << "a terminated call is left alone";
}

TEST_F(nfs_timer_runs, NotRespondingThenEvery30SecondsAndAliveAgain) {
  nm_.nm_tprintf_initial_delay = 12;
  nm_.nm_tprintf_delay = 30;
  rep_.r_procnum = NFSPROC_GETATTR;
  rep_.r_rexmit = 3;
  rep_.r_rtt = -1;  // waiting to be sent: the counter does not run
  time_uptime = 1000;
  // This gives 982. A message is due once more than 30 seconds have passed since r_lastmsg, so
  // 1012 is silent and 1013 prints, just past the 12-second initial delay. Printing records 1013,
  // so 1043 is silent and 1044 prints.
  rep_.r_lastmsg = 1000 - 30 + 12;  // as a new call records it
  struct {
    time_t at;
    bool printed;
  } const steps[] = {{1011, false}, {1012, false}, {1013, true}, {1043, false}, {1044, true}};
  int last = rep_.r_lastmsg;
  for (const auto &s : steps) {
    SCOPED_TRACE(s.at);
    time_uptime = s.at;
    nfs_timer(nullptr);
    // A printed message is recognised by r_lastmsg having moved.
    EXPECT_EQ(rep_.r_lastmsg != last, s.printed);
    last = rep_.r_lastmsg;
  }
  EXPECT_TRUE(rep_.r_flags & R_TPRINTFMSG);
  EXPECT_TRUE(nm_.nm_state & NFSSTA_TIMEO);

  // Only a call that printed "not responding" says it is alive again; the
  // mount's state clears either way.
  nfsreq quiet{};
  nfs_up(&quiet, &nm_, nullptr, "is alive again", NFSSTA_TIMEO);
  EXPECT_FALSE(nm_.nm_state & NFSSTA_TIMEO);
  nfs_up(&rep_, &nm_, nullptr, "is alive again", NFSSTA_TIMEO);
  EXPECT_FALSE(nm_.nm_state & NFSSTA_TIMEO);
}

}  // namespace

namespace {

TEST_F(nfs_timer_runs, ForcedUnmountWaitsAtMost30Seconds) {
  // A call that never leaves: EBUSY after 30 s, the call soft-terminated.
  int result = -1, start = ticks;
  // The cancel sleeps between its looks at the queue, so it gets a thread of its own while the
  // test sleeps a second at a time.
  kthread *k = spawn(100, [&] { result = nfs_nmcancelreqs(&nm_); });
  run_all();
  int chan;
  while (!k->done) (void)tsleep(&chan, PUSER, "wait", hz);
  EXPECT_EQ(result, EBUSY);
  EXPECT_GE(ticks - start, 30 * hz);
  EXPECT_LT(ticks - start, 32 * hz);
  EXPECT_TRUE(rep_.r_flags & R_SOFTTERM);

  // A requester that leaves when woken: 0 at once.
  nfsreq other{};
  // This request stands for a caller asleep on its own call: it leaves the queue when it is both
  // marked terminated and woken on its address.
  other.r_nmp = &nm_;
  nfs_reqq.insert_tail(&other);
  bool left = false;
  kthread *req = spawn(100, [&] {
    while (!(other.r_flags & R_SOFTTERM)) (void)tsleep(&other, PUSER, "nfsreq", 0);
    nfs_reqq.remove(&other);
    left = true;
  });
  run_all();
  // Left in the queue, this call would keep the second cancel waiting until it gave up with EBUSY
  // as well.
  nfs_reqq.remove(&rep_);  // the first call is gone meanwhile
  start = ticks;
  EXPECT_EQ(nfs_nmcancelreqs(&nm_), 0);
  EXPECT_TRUE(left);
  EXPECT_TRUE(req->done);
  EXPECT_LT(ticks - start, 2 * hz);
  nfs_reqq.insert_tail(&rep_);  // for the fixture's tear-down
}

TEST_F(nfs_timer_runs, SendLockIsHandedOverAndTerminatedCallsGiveUp) {
  rep_.r_td = &thread0;
  ASSERT_EQ(nfs_sndlock(&rep_), 0);
  EXPECT_TRUE(nm_.nm_state & NFSSTA_SNDLOCK);
  nfsreq second{};
  second.r_nmp = &nm_;
  int got = -1;
  // The lock is taken, so this thread sleeps and leaves NFSSTA_WANTSND behind to tell the holder
  // that someone has to be woken.
  kthread *k = spawn(100, [&] {
    second.r_td = curthread;
    got = nfs_sndlock(&second);
  });
  run_all();
  EXPECT_FALSE(k->done);
  EXPECT_TRUE(nm_.nm_state & NFSSTA_WANTSND);
  nfs_sndunlock(&rep_);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(got, 0);
  // The waiter has taken the lock by now, so the bit is set again on its behalf and the want bit
  // is gone.
  EXPECT_TRUE(nm_.nm_state & NFSSTA_SNDLOCK) << "handed over";
  EXPECT_FALSE(nm_.nm_state & NFSSTA_WANTSND);

  // A soft-terminated waiter returns EIO instead of the lock.
  nfsreq third{};
  third.r_nmp = &nm_;
  third.r_flags = R_SOFTTERM;
  // The second request still holds the lock here, so without the early EIO the test's own thread
  // would sleep with nobody left to release it.
  EXPECT_EQ(nfs_sndlock(&third), EIO);
  nfs_sndunlock(&second);
  EXPECT_FALSE(nm_.nm_state & NFSSTA_SNDLOCK);
}

}  // namespace
