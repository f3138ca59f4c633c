// The record-lock manager on a file's list head, with owners that are the
// processes of kernel threads (so waiters really sleep), and once through
// the test file system's advisory-lock operation.

#include <map>
#include <random>
#include <string>
#include <vector>

#include "vfs_fixture.h"
#include "testfs/testfs.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lockf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/vnode.h"

// Takes its arguments as an array of 32-bit words, the descriptor first and the operation second,
// which is how the descriptor test builds them.
extern "C" int sys_flock(struct thread *, const uint32_t *);

namespace {

constexpr int64_t kOffMax = INT64_MAX;

// One lock as the tests compare it. The end is inclusive and -1 means unbounded, so a request with
// start 0 and length 100 shows as 0..99, and one with length 0 as 0..-1.
struct granted {
  int owner;  // index into the test's owners
  int16_t type;
  int64_t start, end;
  bool operator==(const granted &) const = default;
};
std::ostream &operator<<(std::ostream &os, const granted &g) {
  return os << "{" << g.owner << (g.type == F_WRLCK ? " W " : " R ") << g.start << ".." << g.end << "}";
}

// Holds one lock list and three processes to own locks on it. Most requests are made by the test's
// own thread in an owner's name; only a request that must really sleep is run as the body of that
// owner's thread.
class Lockf : public VfsFsTest {
 protected:
  void SetUp() override {
    VfsFsTest::SetUp();
    // The owners are created but not started, so a test can still replace a body before it calls
    // start.
    for (int i = 0; i < 3; i++) owners_.push_back(spawn(100, [] {}, false));
  }
  void TearDown() override {
    // Owners that no test started run their empty bodies here, so that all of them have ended. The
    // unlocking that follows still uses their process records as lock ids, so it has to come
    // before the base class tears down.
    for (auto *k : owners_)
      if (!k->done) start(k);
    run_all();
    clear();
    VfsFsTest::TearDown();
  }
  struct proc *owner(int i) { return &owners_[i]->p; }

  // One request on the file's list as owner i; the error, the record as
  // the manager left it in *out.
  int lock(int i, int op, int16_t type, int64_t start, int64_t len, int flags = F_POSIX, int16_t whence = 0,
           uint64_t size = 0, struct flock *out = nullptr) {
    // The pid 4242 is a marker: a query that meets no conflict must hand it back untouched, while
    // one that does overwrites it with the holder's pid.
    struct flock fl = {start, len, 4242, type, whence};
    struct vop_advlock_args a = {};
    a.a_id = owner(i);
    a.a_op = op;
    a.a_fl = &fl;
    a.a_flags = flags;
    int error = lf_advlock(&a, &head_, size);
    // Copied whatever the result, because the manager writes its answer into the caller's record.
    if (out != nullptr) *out = fl;
    return error;
  }
  std::vector<granted> list() {
    std::vector<granted> v;
    for (struct lockf *lf = head_; lf != nullptr; lf = lf->lf_next) {
      // Stays -1 for a lock whose id is none of the owners, so a stray lock shows up as a mismatch
      // instead of being dropped from the list.
      int who = -1;
      for (int i = 0; i < static_cast<int>(owners_.size()); i++)
        if (lf->lf_id == owner(i)) who = i;
      v.push_back({who, lf->lf_type, lf->lf_start, lf->lf_end});
    }
    return v;
  }
  // An unlock with start 0 and length 0 covers everything from byte 0 up, so one per owner must
  // empty the list. The table test also calls this between cases, so each starts with no locks.
  void clear() {
    for (int i = 0; i < static_cast<int>(owners_.size()); i++) (void)lock(i, F_UNLCK, F_UNLCK, 0, 0);
    EXPECT_EQ(head_, nullptr);
  }

  std::vector<kthread *> owners_;
  struct lockf *head_ = nullptr;
};

TEST_F(Lockf, RequestsSplitTrimAndReport) {
  struct step {
    int owner, op;
    int16_t type;
    int64_t start, len;
    int error;
  };
  struct tcase {
    const char *what;
    std::vector<step> steps;
    std::vector<granted> after;
  };
  const int S = F_SETLK, U = F_UNLCK;
  // A negative length counts back from the start: 20 with -10 locks 10..19, while 5 with -10 would
  // begin below zero and gets EINVAL. Likewise 20 with kOffMax - 20 ends at kOffMax - 1, the last
  // range that fits, and 10 with kOffMax overflows. In the case of two shared owners, owner 1's
  // 5..14 is cut to 5..11 by its own exclusive lock on 12..16.
  const tcase cases[] = {
      {"overlapping exclusive locks of one owner stay apart",
       {{0, S, F_WRLCK, 0, 100, 0}, {0, S, F_WRLCK, 50, 100, 0}},
       {{0, F_WRLCK, 0, 49}, {0, F_WRLCK, 50, 149}}},
      {"unlocking the middle leaves two",
       {{0, S, F_WRLCK, 0, 100, 0}, {0, U, F_UNLCK, 40, 20, 0}},
       {{0, F_WRLCK, 0, 39}, {0, F_WRLCK, 60, 99}}},
      {"a shared lock inside an exclusive one splits it in three",
       {{0, S, F_WRLCK, 0, 100, 0}, {0, S, F_RDLCK, 40, 20, 0}},
       {{0, F_WRLCK, 0, 39}, {0, F_RDLCK, 40, 59}, {0, F_WRLCK, 60, 99}}},
      {"a covering request replaces what it covers",
       {{0, S, F_RDLCK, 10, 5, 0}, {0, S, F_RDLCK, 30, 5, 0}, {0, S, F_WRLCK, 0, 0, 0}},
       {{0, F_WRLCK, 0, -1}}},
      {"the same range changes type in place",
       {{0, S, F_WRLCK, 5, 5, 0}, {0, S, F_RDLCK, 5, 5, 0}},
       {{0, F_RDLCK, 5, 9}}},
      {"one lock ending inside the next and one starting inside the previous",
       {{0, S, F_RDLCK, 0, 10, 0}, {0, S, F_RDLCK, 20, 10, 0}, {0, S, F_WRLCK, 5, 20, 0}},
       {{0, F_RDLCK, 0, 4}, {0, F_WRLCK, 5, 24}, {0, F_RDLCK, 25, 29}}},
      {"shared locks of two owners coexist; exclusive ones do not",
       {{0, S, F_RDLCK, 0, 10, 0}, {1, S, F_RDLCK, 5, 10, 0}, {2, S, F_WRLCK, 8, 1, EAGAIN},
        {1, S, F_WRLCK, 12, 5, 0}},
       {{0, F_RDLCK, 0, 9}, {1, F_RDLCK, 5, 11}, {1, F_WRLCK, 12, 16}}},
      {"an unbounded lock conflicts far away",
       {{0, S, F_WRLCK, 1000, 0, 0}, {1, S, F_RDLCK, kOffMax - 1, 1, EAGAIN}, {1, S, F_RDLCK, 0, 1000, 0}},
       {{1, F_RDLCK, 0, 999}, {0, F_WRLCK, 1000, -1}}},
      {"an unlock of bytes one holds none of",
       {{0, S, F_WRLCK, 0, 10, 0}, {1, U, F_UNLCK, 0, 10, 0}},
       {{0, F_WRLCK, 0, 9}}},
      {"ranges: negative lengths, overflow",
       {{0, S, F_WRLCK, 5, -10, EINVAL}, {0, S, F_WRLCK, 20, -10, 0}, {0, S, F_WRLCK, 0, -1, EINVAL},
        {0, S, F_WRLCK, -1, 1, EINVAL}, {0, S, F_WRLCK, 10, kOffMax, EOVERFLOW},
        {0, S, F_WRLCK, 20, kOffMax - 20, 0}, {0, 5, F_WRLCK, 0, 1, EINVAL}},
       {{0, F_WRLCK, 10, 19}, {0, F_WRLCK, 20, kOffMax - 1}}},
  };
  for (const auto &c : cases) {
    for (size_t i = 0; i < c.steps.size(); i++) {
      const step &s = c.steps[i];
      EXPECT_EQ(lock(s.owner, s.op, s.type, s.start, s.len), s.error) << c.what << ", step " << i;
    }
    // The expected lists hold no trace of the steps that fail, so this also checks that a refused
    // request changes nothing.
    EXPECT_EQ(list(), c.after) << c.what;
    clear();
  }
}

TEST_F(Lockf, QueriesAndTheirRanges) {
  struct flock out;
  // No locks at all: any operation but a set answers at once.
  EXPECT_EQ(lock(0, F_UNLCK, F_UNLCK, 0, 10), 0);
  // Operation 5 succeeds only because the list is empty; the last step of the table test sends the
  // same operation with locks present and gets EINVAL.
  EXPECT_EQ(lock(0, 5, F_WRLCK, 0, 10, F_POSIX, 0, 0, &out), 0);
  EXPECT_EQ(out.l_type, F_UNLCK);

  ASSERT_EQ(lock(0, F_SETLK, F_WRLCK, 0, 100), 0);
  // This covers 50..149 and so trims the first lock to 0..49, which is why the query below reports
  // a length of 50 and not 100.
  ASSERT_EQ(lock(0, F_SETLK, F_WRLCK, 50, 100), 0);
  EXPECT_EQ(lock(1, F_GETLK, F_WRLCK, 0, 150, F_POSIX, 0, 0, &out), 0);
  EXPECT_EQ(out.l_type, F_WRLCK);
  EXPECT_EQ(out.l_start, 0);
  EXPECT_EQ(out.l_len, 50) << "the first conflicting lock";
  EXPECT_EQ(out.l_pid, owner(0)->p_pid);
  EXPECT_EQ(out.l_whence, 0);

  // No conflict: type unlock, everything else as given.
  EXPECT_EQ(lock(1, F_GETLK, F_RDLCK, 200, 7, F_POSIX, 1, 0, &out), 0);
  EXPECT_EQ(out.l_type, F_UNLCK);
  EXPECT_EQ(out.l_start, 200);
  EXPECT_EQ(out.l_len, 7);
  EXPECT_EQ(out.l_pid, 4242);
  EXPECT_EQ(out.l_whence, 1);
  EXPECT_EQ(lock(0, F_GETLK, F_WRLCK, 0, 150, F_POSIX, 0, 0, &out), 0);
  EXPECT_EQ(out.l_type, F_UNLCK) << "one's own locks never conflict";

  // From the end of the file.
  EXPECT_EQ(lock(1, F_GETLK, F_RDLCK, -90, 10, F_POSIX, 2, 140, &out), 0);
  EXPECT_EQ(out.l_start, 50) << "bytes 50-59 of a 140-byte file meet the second lock";
  // The answer describes the whole conflicting lock, 50..149, and not just its overlap with the
  // ten bytes asked about.
  EXPECT_EQ(out.l_len, 100);
  // Here the file size alone is beyond the largest signed offset, so even a start of 0 overflows.
  // In the next request the size fits, but adding 10 to kOffMax - 5 does not.
  EXPECT_EQ(lock(1, F_GETLK, F_RDLCK, 0, 1, F_POSIX, 2, static_cast<uint64_t>(kOffMax) + 1), EOVERFLOW);
  EXPECT_EQ(lock(1, F_GETLK, F_RDLCK, 10, 1, F_POSIX, 2, static_cast<uint64_t>(kOffMax) - 5), EOVERFLOW);
  EXPECT_EQ(lock(1, F_GETLK, F_RDLCK, 0, 1, F_POSIX, 3), EINVAL);

  // A whole-file lock's holder is no process.
  clear();
  ASSERT_EQ(lock(0, F_SETLK, F_WRLCK, 0, 0, F_FLOCK), 0);
  EXPECT_EQ(lock(1, F_GETLK, F_RDLCK, 0, 0, F_POSIX, 0, 0, &out), 0);
  EXPECT_EQ(out.l_pid, -1);
  EXPECT_EQ(out.l_len, 0) << "unbounded";
}

TEST_F(Lockf, WaitersWakeOnDowngradeAndUnlock) {
  ASSERT_EQ(lock(0, F_SETLK, F_WRLCK, 0, 100), 0);
  int r1 = -1, r2 = -1;
  // F_WAIT puts the calling thread to sleep, so the request has to come from the owner's own
  // thread. The result starts at -1, which tells a call that never returned from one that returned
  // 0.
  owners_[1]->body = [&] { r1 = lock(1, F_SETLK, F_RDLCK, 10, 10, F_POSIX | F_WAIT); };
  owners_[2]->body = [&] { r2 = lock(2, F_SETLK, F_RDLCK, 50, 10, F_POSIX | F_WAIT); };
  start(owners_[1]);
  start(owners_[2]);
  run_all();
  EXPECT_FALSE(owners_[1]->done);
  EXPECT_FALSE(owners_[2]->done);
  // The same range changes type in place, and since shared locks of different owners coexist, both
  // sleepers can be granted without any unlock.
  ASSERT_EQ(lock(0, F_SETLK, F_RDLCK, 0, 100), 0) << "downgrade";
  run_all();
  EXPECT_TRUE(owners_[1]->done && owners_[2]->done);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(list(), (std::vector<granted>{{0, F_RDLCK, 0, 99}, {1, F_RDLCK, 10, 19}, {2, F_RDLCK, 50, 59}}));
}

TEST_F(Lockf, AnInterruptedWaitLeavesNoTrace) {
  ASSERT_EQ(lock(0, F_SETLK, F_WRLCK, 0, 10), 0);
  int r = -1;
  owners_[1]->body = [&] { r = lock(1, F_SETLK, F_WRLCK, 0, 10, F_POSIX | F_WAIT); };
  start(owners_[1]);
  run_all();
  // A waiting request is queued on the lock that blocks it. Checking this first makes sure the
  // abort below hits a thread that is really asleep in the manager.
  ASSERT_NE(head_->lf_blkhd.tqh_first, nullptr);
  mtx_lock_spin(&sched_lock);
  sleepq_abort(&owners_[1]->td, EINTR);
  mtx_unlock_spin(&sched_lock);
  run_all();
  EXPECT_EQ(r, EINTR);
  EXPECT_EQ(head_->lf_blkhd.tqh_first, nullptr) << "the request left the waiting list";
  EXPECT_EQ(list(), (std::vector<granted>{{0, F_WRLCK, 0, 9}}));
}

TEST_F(Lockf, TwoProcessesWaitingOnEachOtherDeadlock) {
  ASSERT_EQ(lock(0, F_SETLK, F_WRLCK, 0, 10), 0);
  ASSERT_EQ(lock(1, F_SETLK, F_WRLCK, 10, 10), 0);
  int r = -1;
  owners_[1]->body = [&] { r = lock(1, F_SETLK, F_WRLCK, 0, 10, F_POSIX | F_WAIT); };
  start(owners_[1]);
  run_all();
  ASSERT_FALSE(owners_[1]->done);
  // Owner 1 holds 10..19 and sleeps waiting for 0..9, which owner 0 holds. Waiting here would
  // close the circle, so the call returns at once and can be made from the test's own thread.
  EXPECT_EQ(lock(0, F_SETLK, F_WRLCK, 10, 10, F_POSIX | F_WAIT), EDEADLK);
  EXPECT_EQ(lock(2, F_SETLK, F_WRLCK, 10, 10, F_POSIX), EAGAIN) << "no wait, no check";

  // The check is only one level deep and within its budget.
  maxlockdepth = 0;
  int r0 = -1;
  owners_[0]->body = [&] { r0 = lock(0, F_SETLK, F_WRLCK, 10, 10, F_POSIX | F_WAIT); };
  start(owners_[0]);
  run_all();
  EXPECT_FALSE(owners_[0]->done) << "with no budget nothing is examined: it waits";
  maxlockdepth = 50;
  // Both owners now wait on each other for real. Interrupting owner 0 breaks the circle, so that
  // the unlock of 0..9 below can let owner 1 through.
  mtx_lock_spin(&sched_lock);
  sleepq_abort(&owners_[0]->td, EINTR);
  mtx_unlock_spin(&sched_lock);
  run_all();
  EXPECT_EQ(r0, EINTR);

  ASSERT_EQ(lock(0, F_UNLCK, F_UNLCK, 0, 10), 0);
  run_all();
  EXPECT_EQ(r, 0);
  // Owner 1's two exclusive locks touch but are not joined into one 0..19.
  EXPECT_EQ(list(), (std::vector<granted>{{1, F_WRLCK, 0, 9}, {1, F_WRLCK, 10, 19}}));
}

// Three owners lock and unlock at random over 64 bytes (and an unbounded
// tail); a per-byte map of who holds what is the model. After every step
// the list is sorted, no owner's locks overlap, and it matches the model.
TEST_F(Lockf, RandomRequestsMatchAPerByteModel) {
  constexpr int kBytes = 65;  // byte 64 stands for 64 and everything above
  // The fixed seed gives the same sequence on every run, so a step number in a failure message can
  // be reproduced.
  std::mt19937 rng(35);
  std::vector<std::map<int, int16_t>> model(kBytes);
  for (int stepno = 0; stepno < 3000; stepno++) {
    int o = static_cast<int>(rng() % 3);
    int64_t s = rng() % 64;
    bool unbounded = rng() % 8 == 0;
    // A bounded request never goes past byte 63: from s = 60 the length is 1 to 4 and the last
    // byte 60 to 63. Only unbounded requests touch byte 64.
    int64_t len = unbounded ? 0 : 1 + rng() % (64 - s);
    int64_t last = unbounded ? kBytes - 1 : s + len - 1;
    int kind = static_cast<int>(rng() % 3);
    int16_t type = kind == 0 ? F_UNLCK : kind == 1 ? F_RDLCK : F_WRLCK;
    // A request conflicts when another owner holds one of its bytes and either side is exclusive.
    // Unlocks never conflict, and an owner's own locks don't count.
    bool conflict = false;
    if (type != F_UNLCK)
      for (int64_t b = s; b <= last; b++)
        for (auto [who, t] : model[b])
          if (who != o && (t == F_WRLCK || type == F_WRLCK)) conflict = true;
    int error = lock(o, type == F_UNLCK ? F_UNLCK : F_SETLK, type, s, len);
    ASSERT_EQ(error, conflict ? EAGAIN : 0) << "step " << stepno;
    // The model changes only when the request was granted. Writing over the owner's earlier type
    // mirrors how a new lock replaces what the same owner held there.
    if (!conflict)
      for (int64_t b = s; b <= last; b++) {
        if (type == F_UNLCK)
          model[b].erase(o);
        else
          model[b][o] = type;
      }

    // The list is turned back into a per-byte map, so that it can be compared with the model
    // however the manager has split the ranges.
    std::vector<std::map<int, int16_t>> seen(kBytes);
    std::vector<granted> l = list();
    for (size_t i = 0; i < l.size(); i++) {
      const granted &g = l[i];
      if (i > 0) ASSERT_LE(l[i - 1].start, g.start) << "unsorted at step " << stepno;
      int64_t e = g.end == -1 ? kBytes - 1 : g.end;
      // Byte 64 stands for the whole tail, so a bounded lock reaching it would look the same as an
      // unbounded one in the map.
      ASSERT_TRUE(g.end == -1 || g.end < kBytes - 1) << "a bounded lock past the model, step " << stepno;
      for (int64_t b = g.start; b <= e; b++) {
        ASSERT_EQ(seen[b].count(g.owner), 0u) << "owner " << g.owner << " overlaps itself at " << b << ", step "
                                              << stepno;
        seen[b][g.owner] = g.type;
      }
    }
    ASSERT_EQ(seen, model) << "step " << stepno;
  }
}

TEST_F(Lockf, TheTestFileSystemLocksThroughTheManager) {
  struct vnode *vp = file();
  testfs_node &n = *static_cast<testfs_node *>(vp->v_data);
  n.data.resize(1000);
  // Whence 2 counts from the end of the data: 1000 - 100 = 900, and length 0 makes the lock
  // unbounded.
  struct flock fl = {-100, 0, 0, F_WRLCK, 2};
  EXPECT_EQ(VOP_ADVLOCK(vp, owner(0), F_SETLK, &fl, F_POSIX), 0);
  ASSERT_NE(n.lockf, nullptr);
  EXPECT_EQ(n.lockf->lf_start, 900) << "from the end of the node's data";
  struct flock q = {0, 0, 0, F_RDLCK, 0};
  EXPECT_EQ(VOP_ADVLOCK(vp, owner(1), F_GETLK, &q, F_POSIX), 0);
  EXPECT_EQ(q.l_start, 900);
  EXPECT_EQ(q.l_pid, owner(0)->p_pid);
  struct flock u = {0, 0, 0, F_UNLCK, 0};
  EXPECT_EQ(VOP_ADVLOCK(vp, owner(0), F_UNLCK, &u, F_POSIX), 0);
  EXPECT_EQ(n.lockf, nullptr);
  vrele(vp);
}

// Locks through a descriptor of a file of the test file system: flock with
// both LOCK_SH and LOCK_EX locks exclusively, and a waiting F_SETLKW whose
// descriptor is closed meanwhile leaves no lock behind once it is granted.
TEST_F(Lockf, DescriptorLocksOnAVnodeFile) {
  // The static initialiser runs once per program, so repeating this test does not set up the file
  // list again.
  static bool files = [] {
    filelistinit(nullptr);
    return true;
  }();
  (void)files;
  maxfiles = maxfilesperproc = 100;
  // The case's own tables, in place of those the processes were made with
  // (which come back at the end, for the processes' own ends to free).
  struct filedesc *own = main_.p.p_fd;
  main_.p.p_fd = fdinit(nullptr);
  main_.p.p_leader = &main_.p;
  struct vnode *vp = file();
  testfs_node &n = *static_cast<testfs_node *>(vp->v_data);
  n.data.resize(100);
  struct file *fp;
  int fd;
  ASSERT_EQ(falloc(&main_.td, &fp, &fd), 0);
  mtx_lock(fp->f_mutexp);
  // A shared lock through fcntl needs a descriptor open for reading.
  fp->f_mode = FMODE_READ;
  fp->f_kind = FTYPE_VNODE;
  fp->f_vp = vp;
  fp->f_fops = &vnops;
  mtx_unlock(fp->f_mutexp);
  (void)fdrop(fp, &main_.td);

  uint32_t both[2] = {static_cast<uint32_t>(fd), LOCK_SH | LOCK_EX};
  ASSERT_EQ(sys_flock(&main_.td, both), 0);
  ASSERT_NE(n.lockf, nullptr);
  EXPECT_EQ(n.lockf->lf_type, F_WRLCK) << "shared and exclusive: exclusive";
  uint32_t un[2] = {static_cast<uint32_t>(fd), LOCK_UN};
  ASSERT_EQ(sys_flock(&main_.td, un), 0);
  EXPECT_EQ(n.lockf, nullptr);

  // Owner 0's lock on the whole file is what makes the F_SETLKW below wait.
  struct flock held = {0, 0, 0, F_WRLCK, SEEK_SET};
  ASSERT_EQ(VOP_ADVLOCK(vp, owner(0), F_SETLK, &held, F_POSIX), 0);
  // Runs while the main thread sleeps in kern_fcntl. It closes the descriptor first and unlocks
  // second, so the waiter gets its lock only when the descriptor is already gone.
  kthread *closer = spawn(100, [&] {
    EXPECT_EQ(kern_close(curthread, fd), 0);
    struct flock u = {0, 0, 0, F_UNLCK, SEEK_SET};
    EXPECT_EQ(VOP_ADVLOCK(vp, owner(0), F_UNLCK, &u, F_POSIX), 0);
  }, false);
  struct filedesc *forked = closer->p.p_fd;
  // The closer must share the main process's table, or its kern_close would not reach the
  // descriptor the main thread is waiting on.
  closer->p.p_fd = fdshare(main_.p.p_fd);
  closer->p.p_leader = &closer->p;
  start(closer);
  struct flock want = {0, 0, 0, F_RDLCK, SEEK_SET};
  // The call reports success even though the lock does not outlive it.
  EXPECT_EQ(kern_fcntl(&main_.td, fd, F_SETLKW, reinterpret_cast<intptr_t>(&want)), 0);
  run_all();
  EXPECT_TRUE(closer->done);
  EXPECT_EQ(n.lockf, nullptr) << "the lock granted after the close was taken back";
  // Each process gives up its hold on the shared table before its original one is put back.
  fdfree(&closer->td);
  fdfree(&main_.td);
  closer->p.p_fd = forked;
  main_.p.p_fd = own;
}

}  // namespace
