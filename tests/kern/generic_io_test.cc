// Read, write, ioctl, select and poll over files of the test object kind,
// with arguments in user memory of the fixture's process.

#include <cstring>
#include <vector>

#include "descrip_fixture.h"
#include "kmem_hooks.h"
#include "sys/buf.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "support/user_memory.h"
#include "sys/callout.h"
#include "sys/sleepqueue.h"

extern u_int nselcoll;
extern "C" int yield(struct thread *, void *);

// The test clock: while set, the uptime the wait loops read.
namespace {
bool test_clock_on;
struct timeval test_uptime;
}  // namespace
extern "C" void __real_getmicrouptime(struct timeval *tv);
extern "C" void __wrap_getmicrouptime(struct timeval *tv) {
  if (test_clock_on)
    *tv = test_uptime;
  else
    __real_getmicrouptime(tv);
}
extern "C" {
int sys_read(struct thread *, const uint32_t *);
int sys_write(struct thread *, const uint32_t *);
int sys_pread(struct thread *, const uint32_t *);
int sys_readv(struct thread *, const uint32_t *);
int sys_ioctl(struct thread *, const uint32_t *);
int sys_select(struct thread *, const uint32_t *);
int sys_poll(struct thread *, const uint32_t *);
}

extern "C" {
int sys_fstat(struct thread *, const uint32_t *);
int sys_ofstat(struct thread *, const uint32_t *);
int sys_nfstat(struct thread *, const uint32_t *);
}

namespace {

class GenericIo : public Descrip {
 protected:
  void SetUp() override {
    Descrip::SetUp();
    um_ = new user_memory(4 * 4096, 0x10000, td());
  }
  void TearDown() override {
    delete um_;
    Descrip::TearDown();
  }
  uint32_t ua(uint32_t off) { return um_->base() + off; }
  unsigned char *mem(uint32_t off) { return um_->bytes() + off; }
  user_memory *um_ = nullptr;
};

// The three status forms of a descriptor copy out their own layouts of one
// record: the old 64-byte one with a size that does not fit marked -2, the
// new-style 96-byte one with 32-bit mode and link fields.
TEST_F(GenericIo, StatusFormsCopyOutTheirOwnLayouts) {
  testobj a;
  int fd = open_obj(&a);
  auto at = [&](uint32_t off, auto v) {
    memcpy(&v, mem(off), sizeof v);
    return v;
  };
  struct {
    int (*call)(struct thread *, const uint32_t *);
    uint32_t size, mode_off, size_off, blksize_off;
    int64_t want_size;
  } forms[] = {
      {sys_fstat, 96, 8, 48, 64, 5000000000},
      {sys_ofstat, 64, 8, 20, 48, -2},
      {sys_nfstat, 96, 8, 52, 68, 5000000000},
  };
  for (auto &f : forms) {
    memset(mem(0), 0xee, 128);
    ASSERT_EQ(call(f.call, {static_cast<uint32_t>(fd), ua(0)}), 0) << f.size;
    EXPECT_EQ(at(f.mode_off, uint16_t{}), 0010000) << f.size;
    int64_t size = f.size == 64 ? at(f.size_off, int32_t{}) : at(f.size_off, int64_t{});
    EXPECT_EQ(size, f.want_size) << f.size;
    EXPECT_EQ(at(f.blksize_off, uint32_t{}), 512u) << f.size;
    EXPECT_EQ(*mem(f.size), 0xee) << "nothing past the " << f.size << "-byte record";
    EXPECT_EQ(call(f.call, {99, ua(0)}), EBADF);
    EXPECT_EQ(call(f.call, {static_cast<uint32_t>(fd), 0x400000}), EFAULT);
  }
}

TEST_F(GenericIo, ReadAndWriteCountsAndLimits) {
  testobj a;
  int fd = open_obj(&a);
  uint32_t f = static_cast<uint32_t>(fd);
  EXPECT_EQ(call(sys_read, {f, ua(0), 0}), 0);
  EXPECT_EQ(td()->td_retval[0], 0);
  EXPECT_EQ(a.reads, 0) << "a 0-byte read skips the object";
  EXPECT_EQ(call(sys_write, {f, ua(0), 0}), 0);
  EXPECT_EQ(a.writes, 1) << "a 0-byte write does not";
  EXPECT_EQ(call(sys_read, {f, ua(0), 0x80000000u}), EINVAL);
  EXPECT_EQ(call(sys_read, {f, ua(0), 100}), 0);
  EXPECT_EQ(td()->td_retval[0], 100);

  // A partial transfer then a signal: the count, no error.
  a.rw_moved = 30;
  a.rw_error = EINTR;
  EXPECT_EQ(call(sys_write, {f, ua(0), 100}), 0);
  EXPECT_EQ(td()->td_retval[0], 30);
  a.rw_moved = 0;
  EXPECT_EQ(call(sys_write, {f, ua(0), 100}), EINTR) << "nothing moved: the error";

  td()->td_proc->p_siglist = td()->td_siglist = {};
  struct sigacts *own_sigacts = td()->td_proc->p_sigacts;  // process 0's, back at the end
  td()->td_proc->p_sigacts = sigacts_alloc();  // signal state to post to
  a.rw_error = EPIPE;
  EXPECT_EQ(call(sys_write, {f, ua(0), 10}), EPIPE);
  EXPECT_EQ(sig_ffs(&td()->td_proc->p_siglist) | sig_ffs(&td()->td_siglist), SIGPIPE);
  td()->td_proc->p_siglist = td()->td_siglist = {};
  sigacts_free(td()->td_proc->p_sigacts);
  td()->td_proc->p_sigacts = own_sigacts;
  a.rw_error = 0;
  a.rw_moved = -1;

  int ro = open_obj(&a, FMODE_READ);
  EXPECT_EQ(call(sys_write, {static_cast<uint32_t>(ro), ua(0), 1}), EBADF);
  EXPECT_EQ(call(sys_pread, {f, ua(0), 1, 0, 0, 0}), ESPIPE) << "not seekable";

  // 1025 vectors are too many.
  EXPECT_EQ(call(sys_readv, {f, ua(0), 1025}), EINVAL);
  uint32_t iov[4] = {ua(100), 7, ua(200), 9};
  memcpy(mem(0), iov, sizeof iov);
  EXPECT_EQ(call(sys_readv, {f, ua(0), 2}), 0);
  EXPECT_EQ(td()->td_retval[0], 16);
}

// The positional forms: a negative offset is refused except on a
// character device, whose offsets may run past 2^63.
TEST_F(GenericIo, PositionalReadsRefuseNegativeOffsetsExceptOnCharacterDevices) {
  static const struct fileops seekable_ops = [] {
    struct fileops ops = testobj_ops;
    ops.fo_flags |= FOF_SEEKABLE;
    return ops;
  }();
  struct row {
    const char *what;
    int16_t kind;
    enum vtype vtype;  // of the vnode behind a vnode file
    uint32_t off_hi;   // high word of the offset
    int error;
  } rows[] = {
      {"a regular file at -1", FTYPE_VNODE, VREG, 0xffffffffu, EINVAL},
      {"a character device at -1", FTYPE_VNODE, VCHR, 0xffffffffu, 0},
      {"a seekable object that is no vnode, at -1", FTYPE_PIPE, VNON, 0xffffffffu, EINVAL},
      {"a regular file at 2^32 + 1", FTYPE_VNODE, VREG, 1, 0},
  };
  for (const auto &r : rows) {
    testobj a;
    struct vnode vn = {};
    vn.v_type = r.vtype;
    int fd = open_obj(&a, FMODE_READ | FMODE_WRITE, r.kind);
    struct file *fp = fdp()->fd_ofiles[fd];
    fp->f_fops = &seekable_ops;
    if (r.kind == FTYPE_VNODE) fp->f_vp = &vn;
    EXPECT_EQ(call(sys_pread, {static_cast<uint32_t>(fd), ua(0), 1, 0, 0xffffffffu, r.off_hi}), r.error) << r.what;
    EXPECT_EQ(a.reads, r.error == 0 ? 1 : 0) << r.what;
    fp->f_vp = nullptr;
    ASSERT_EQ(kern_close(td(), fd), 0);
  }
}

// While the buffer cache holds too many dirty buffers, a writer to a vnode
// file waits before the file is called; writers to other kinds go on.
TEST_F(GenericIo, VnodeWritersWaitForTheDirtyBuffersToDrain) {
  if (!mtx_initialized(&nblock)) mtx_init(&nblock, "needsbuffer lock", nullptr, MTX_DEF);
  if (!mtx_initialized(&bdlock)) mtx_init(&bdlock, "buffer daemon lock", nullptr, MTX_DEF);
  int hi0 = hidirtybuffers, dirty0 = numdirtybuffers;
  hidirtybuffers = 4;
  numdirtybuffers = 4;
  testobj pipe_obj, vn;
  int p = open_obj(&pipe_obj), v = open_obj(&vn, FMODE_READ | FMODE_WRITE, FTYPE_VNODE);
  EXPECT_EQ(call(sys_write, {static_cast<uint32_t>(p), ua(0), 8}), 0);
  EXPECT_EQ(pipe_obj.writes, 1) << "not a vnode: no wait";
  bool saw_wait = false;
  spawn(120, [&] {
    saw_wait = td()->td_wmesg != nullptr && strcmp(td()->td_wmesg, "flswai") == 0 && vn.writes == 0;
    numdirtybuffers = 1;
    mtx_lock(&nblock);
    wakeup(&needsbuffer);
    mtx_unlock(&nblock);
  });
  EXPECT_EQ(call(sys_write, {static_cast<uint32_t>(v), ua(0), 8}), 0);
  EXPECT_TRUE(saw_wait) << "the vnode writer slept before its file was called";
  EXPECT_EQ(vn.writes, 1);
  run_all();
  hidirtybuffers = hi0;
  numdirtybuffers = dirty0;
  needsbuffer = 0;
}

TEST_F(GenericIo, IoctlWordChecksAndGenericCommands) {
  testobj a;
  uint32_t f = static_cast<uint32_t>(open_obj(&a));
  struct row {
    uint32_t cmd;
    int error;
  } bad[] = {{0x40000000u, ENOTTY}, {0x80000000u | (4097u << 16) | 1, ENOTTY}, {0x00006601u, ENOTTY},
             {0x20000000u | (4u << 16), ENOTTY}};
  for (const auto &r : bad) EXPECT_EQ(call(sys_ioctl, {f, r.cmd, ua(0)}), r.error) << std::hex << r.cmd;
  EXPECT_EQ(a.ioctls, 0);

  // Copy-in of length 0: the object gets a pointer to the argument word.
  ASSERT_EQ(call(sys_ioctl, {f, 0x80006605u, 0x12345678u}), 0);
  EXPECT_EQ(*static_cast<uint32_t *>(a.last_data), 0x12345678u);

  ASSERT_EQ(call(sys_ioctl, {f, static_cast<uint32_t>(FIOCLEX), 0}), 0);
  EXPECT_EQ(fdp()->fd_fileflags[f], FD_CLOEXEC);
  ASSERT_EQ(call(sys_ioctl, {f, static_cast<uint32_t>(FIONCLEX), 0}), 0);
  EXPECT_EQ(fdp()->fd_fileflags[f], 0);
  EXPECT_EQ(a.ioctls, 1) << "FIOCLEX and FIONCLEX never reach the object";

  int one = 1;
  memcpy(mem(0), &one, 4);
  ASSERT_EQ(call(sys_ioctl, {f, static_cast<uint32_t>(FIONBIO), ua(0)}), 0);
  EXPECT_EQ(fdp()->fd_ofiles[f]->f_mode & O_NONBLOCK, static_cast<uint32_t>(O_NONBLOCK));
  EXPECT_EQ(a.last_int, 1);

  // Copy-out: the object's buffer starts zeroed and goes back to the caller.
  memset(mem(64), 0xee, 8);
  ASSERT_EQ(call(sys_ioctl, {f, 0x40086609u, ua(64)}), 0);
  EXPECT_EQ(mem(64)[0], 0);
}

TEST_F(GenericIo, PollRecordsAndTimeouts) {
  testobj ready, idle;
  ready.poll_ready = POLLIN;
  int r = open_obj(&ready), i = open_obj(&idle);
  int16_t pfd[6 * 4] = {};
  auto put = [&](int n, int32_t fd, int16_t ev) {
    memcpy(mem(n * 8), &fd, 4);
    memcpy(mem(n * 8 + 4), &ev, 2);
  };
  (void)pfd;
  put(0, r, POLLIN);
  put(1, -1, POLLIN);
  put(2, 15, POLLIN);   // closed
  put(3, 500, POLLIN);  // beyond the table
  put(4, i, POLLIN);
  ASSERT_EQ(call(sys_poll, {ua(0), 5, 0}), 0);
  EXPECT_EQ(td()->td_retval[0], 3);
  int16_t rev[5];
  for (int n = 0; n < 5; n++) memcpy(&rev[n], mem(n * 8 + 6), 2);
  EXPECT_EQ(rev[0], POLLIN);
  EXPECT_EQ(rev[1], 0);
  EXPECT_EQ(rev[2], POLLNVAL);
  EXPECT_EQ(rev[3], POLLNVAL);
  EXPECT_EQ(rev[4], 0);
  EXPECT_EQ(idle.sel.si_thread, nullptr) << "recordings end with the call";
  EXPECT_EQ(call(sys_poll, {ua(0), 5, static_cast<uint32_t>(-2)}), EINVAL);

  // 32 records fit the stack area, 33 are allocated.
  for (int n = 0; n < 33; n++) put(n, r, POLLIN);
  int64_t before = kmem::calls();
  ASSERT_EQ(call(sys_poll, {ua(0), 32, 0}), 0);
  EXPECT_EQ(kmem::calls(), before);
  ASSERT_EQ(call(sys_poll, {ua(0), 33, 0}), 0);
  EXPECT_EQ(kmem::calls(), before + 1);
  EXPECT_EQ(td()->td_retval[0], 33);
}

TEST_F(GenericIo, SelectClipsScansAndRefusesClosedDescriptors) {
  testobj ready, idle;
  ready.poll_ready = POLLRDNORM | POLLOUT;
  int r = open_obj(&ready), i = open_obj(&idle);
  uint32_t in = (1u << r) | (1u << i), out = 1u << r;
  memcpy(mem(0), &in, 4);
  memcpy(mem(8), &out, 4);
  int32_t tv[2] = {0, 0};
  memcpy(mem(16), tv, 8);
  ASSERT_EQ(call(sys_select, {5000, ua(0), ua(8), 0, ua(16)}), 0) << "count clipped to the table";
  EXPECT_EQ(td()->td_retval[0], 2);
  uint32_t got;
  memcpy(&got, mem(0), 4);
  EXPECT_EQ(got, 1u << r);
  memcpy(&got, mem(8), 4);
  EXPECT_EQ(got, 1u << r);

  in = 1u << 9;
  memcpy(mem(0), &in, 4);
  EXPECT_EQ(call(sys_select, {32, ua(0), 0, 0, ua(16)}), EBADF);
  memcpy(&got, mem(0), 4);
  EXPECT_EQ(got, 1u << 9) << "sets copied out only on success";
  EXPECT_EQ(call(sys_select, {static_cast<uint32_t>(-1), 0, 0, 0, 0}), EINVAL);
}

TEST_F(GenericIo, SecondSelectorCollidesAndAWakeupWakesAll) {
  struct selinfo si = {};
  kthread *other = spawn(120, [] {}, false);
  u_int coll = nselcoll;
  selrecord(td(), &si);
  selrecord(td(), &si);
  EXPECT_EQ(si.si_flags & SI_COLL, 0) << "the same thread again";
  selrecord(&other->td, &si);
  EXPECT_EQ(si.si_flags & SI_COLL, SI_COLL);
  EXPECT_EQ(si.si_thread, td());
  selwakeup(&si);
  EXPECT_EQ(nselcoll, coll + 1);
  EXPECT_EQ(si.si_thread, nullptr);
  EXPECT_EQ(si.si_flags, 0);
  EXPECT_TRUE(td()->td_selq.tqh_first == nullptr);
}

}  // namespace

namespace {
TEST_F(GenericIo, PollSleepsUntilTheObjectWakesItsRecord) {
  testobj idle;
  int fd = open_obj(&idle);
  int32_t f = fd;
  int16_t ev = POLLIN;
  memcpy(mem(0), &f, 4);
  memcpy(mem(4), &ev, 2);
  spawn(120, [&] {
    EXPECT_EQ(idle.sel.si_thread, td()) << "the poller recorded itself";
    idle.poll_ready = POLLIN;
    selwakeup(&idle.sel);
  });
  ASSERT_EQ(call(sys_poll, {ua(0), 1, static_cast<uint32_t>(-1)}), 0);
  EXPECT_EQ(td()->td_retval[0], 1);
  int16_t rev;
  memcpy(&rev, mem(6), 2);
  EXPECT_EQ(rev, POLLIN);
  run_all();
}
}  // namespace

namespace {
// A select of 200000 seconds on an idle object sleeps a day of ticks at a
// time and returns 0 at the end; a signal ends it with EINTR even when the
// sleep would be restarted, and leaves the caller's set alone.
TEST_F(GenericIo, LongSelectSleepsInDaysAndSignalsInterruptIt) {
  struct row {
    const char *what;
    int abort_after;  // pieces slept before a signal breaks the sleep (-1: none)
    int abort_error;
    std::vector<int> pieces;  // sleep lengths in ticks
    int result;
  } rows[] = {
      {"the end passes", -1, 0, {86400 * 1000, 86400 * 1000, 27200 * 1000 + 1}, 0},
      {"a restartable signal", 1, ERESTART, {86400 * 1000, 86400 * 1000}, EINTR},
      {"a signal", 0, EINTR, {86400 * 1000}, EINTR},
  };
  ASSERT_EQ(hz, 1000);
  testobj idle;
  int fd = open_obj(&idle);
  for (const auto &r : rows) {
    test_uptime = {5000, 0};
    test_clock_on = true;
    uint32_t in = 1u << fd;
    memcpy(mem(0), &in, 4);
    int32_t tv[2] = {200000, 0};
    memcpy(mem(16), tv, 8);
    std::vector<int> pieces;
    // The clock: whenever the selector sleeps, note the sleep's length, let
    // that much time pass and end the sleep (or signal it).
    spawn(120, [&] {
      struct callout *c = &td()->td_slpcallout;
      while (pieces.size() < 5 && callout_pending(c)) {
        pieces.push_back(c->c_time - ticks);
        if (static_cast<int>(pieces.size()) - 1 == r.abort_after) {
          mtx_lock_spin(&sched_lock);
          sleepq_abort(td(), r.abort_error);
          mtx_unlock_spin(&sched_lock);
          break;
        }
        test_uptime.tv_sec += (c->c_time - ticks) / hz;
        softticks = c->c_time - 1;
        ticks = c->c_time;
        softclock(nullptr);
        (void)yield(curthread, nullptr);
      }
    });
    EXPECT_EQ(call(sys_select, {static_cast<uint32_t>(fd + 1), ua(0), 0, 0, ua(16)}), r.result) << r.what;
    test_clock_on = false;
    run_all();
    EXPECT_EQ(pieces, r.pieces) << r.what;
    uint32_t got;
    memcpy(&got, mem(0), 4);
    EXPECT_EQ(got, r.result == 0 ? 0u : in) << r.what << ": sets copied out only on success";
    EXPECT_EQ(idle.sel.si_thread, nullptr) << r.what;
  }
}
}  // namespace
