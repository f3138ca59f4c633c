// Pipes through the system calls, with buffers and arguments in user memory
// of the fixture's process, writers and readers on kernel threads, the pipe
// map and page holds stood in for on the host (pipe_vm_stand_in.h).

#include <cstring>
#include <random>
#include <vector>

#include "ipc_fixture.h"
#include "pipe_vm_stand_in.h"
#include "sys/eventvar.h"
#include "sys/fcntl.h"
#include "sys/filio.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/pipe.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/signal.h"
#include "sys/ttycom.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "support/user_memory.h"

extern int ticks;
extern "C" int maxpipekva;
extern "C" {
int sys_read(struct thread *, const uint32_t *);
int sys_write(struct thread *, const uint32_t *);
int sys_ioctl(struct thread *, const uint32_t *);
int sys_poll(struct thread *, const uint32_t *);
int sys_kqueue(struct thread *, const uint32_t *);
}

namespace {

struct thread *td_of_current() { return curthread; }

// The kernel's 96-byte stat record, read by offset.
struct kstat {
  unsigned char raw[96];
  template <typename T>
  T at(int off) const {
    T v;
    memcpy(&v, raw + off, sizeof v);
    return v;
  }
  uint16_t mode() const { return at<uint16_t>(8); }
  uint16_t nlink() const { return at<uint16_t>(10); }
  uint32_t uid() const { return at<uint32_t>(12); }
  int64_t size() const { return at<int64_t>(48); }
  int64_t blocks() const { return at<int64_t>(56); }
  uint32_t blksize() const { return at<uint32_t>(64); }
};

constexpr uint32_t kMem = 1024 * 1024;
constexpr uint32_t kSrc = 0;            // what writers write
constexpr uint32_t kDst = 400 * 1024;   // where readers read to
constexpr uint32_t kArg = 900 * 1024;   // small argument records

class Pipe : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    static bool once = [] {
      pipeinit(nullptr);
      return true;
    }();
    (void)once;
    maxpipekva_ = maxpipekva;
    maxpipekva = 1024 * 1024;
    um_ = new user_memory(kMem, 0x10000, td());
    pipe_vm_reset(um_);
    for (uint32_t i = 0; i < kDst; i++) mem(kSrc + i) = static_cast<unsigned char>(i * 7 + i / 251);
    SIGDELSET(td()->td_proc->p_siglist, SIGPIPE);
    SIGDELSET(td()->td_siglist, SIGPIPE);
  }
  void TearDown() override {
    for (int fd = 0; fd <= fdp()->fd_highest; fd++)
      if (fdp()->fd_ofiles[fd] != nullptr) (void)kern_close(td(), fd);
    EXPECT_EQ(pipe_vm.held, 0) << "pages left held";
    EXPECT_EQ(amountpipekva, 0) << "buffers left";
    delete um_;
    maxpipekva = maxpipekva_;
    piperesizeallowed = 1;
    IpcTest::TearDown();
  }

  uint32_t ua(uint32_t off) { return um_->base() + off; }
  unsigned char &mem(uint32_t off) { return um_->bytes()[off]; }

  // A new pipe: {read side, write side}.
  std::pair<uint32_t, uint32_t> make_pipe() {
    EXPECT_EQ(call(sys_pipe, {}), 0);
    return {static_cast<uint32_t>(td()->td_retval[0]), static_cast<uint32_t>(td()->td_retval[1])};
  }
  struct pipe *end_of(uint32_t fd) { return static_cast<struct pipe *>(fdp()->fd_ofiles[fd]->f_object); }
  void set_nonblock(uint32_t fd, bool on) {
    uint32_t &mode = fdp()->fd_ofiles[fd]->f_mode;
    mode = on ? (mode | O_NONBLOCK) : (mode & ~static_cast<uint32_t>(O_NONBLOCK));
  }

  // A system call on thread t: the bytes moved, or -errno.
  static int io(struct thread *t, int (*fn)(struct thread *, const uint32_t *), uint32_t fd, uint32_t addr,
                uint32_t len) {
    uint32_t a[3] = {fd, addr, len};
    int error = fn(t, a);
    return error != 0 ? -error : t->td_retval[0];
  }
  int rd(uint32_t fd, uint32_t off, uint32_t len) { return io(td(), sys_read, fd, ua(off), len); }
  int wr(uint32_t fd, uint32_t off, uint32_t len) { return io(td(), sys_write, fd, ua(off), len); }
  int ioctl_int(uint32_t fd, u_long cmd, int *v) {
    memcpy(&mem(kArg), v, 4);
    int error = call(sys_ioctl, {fd, static_cast<uint32_t>(cmd), ua(kArg)});
    memcpy(v, &mem(kArg), 4);
    return error;
  }
  int nread(uint32_t fd) {
    int n = -1;
    EXPECT_EQ(ioctl_int(fd, FIONREAD, &n), 0);
    return n;
  }
  int poll1(uint32_t fd, int16_t events) {
    int32_t rec[2] = {static_cast<int32_t>(fd), static_cast<int32_t>(static_cast<uint16_t>(events))};
    memcpy(&mem(kArg), rec, 8);
    EXPECT_EQ(call(sys_poll, {ua(kArg), 1, 0}), 0);
    int16_t revents;
    memcpy(&revents, &mem(kArg + 6), 2);
    return revents;
  }
  int fo_stat_of(uint32_t fd, kstat *sb) {
    struct file *fp = fdp()->fd_ofiles[fd];
    memset(sb->raw, 0xee, sizeof sb->raw);
    return fp->f_fops->fo_stat(fp, reinterpret_cast<struct stat *>(sb->raw), td()->td_ucred, td());
  }
  static struct knote *note_of(struct pipe *p, int16_t filter) {
    for (struct knote *kn = p->pipe_sel.si_note.kl_head.slh_first; kn != nullptr; kn = kn->kn_listlink.sle_next)
      if (kn->kn_filter == filter) return kn;
    return nullptr;
  }
  bool same(uint32_t a, uint32_t b, uint32_t n) { return memcmp(&mem(a), &mem(b), n) == 0; }

  user_memory *um_ = nullptr;
  int maxpipekva_ = 0;
};

TEST_F(Pipe, BuffersAreSizedByDemandAndByPipeMemory) {
  int pipes0 = amountpipes;
  auto [r, w] = make_pipe();
  EXPECT_EQ(amountpipes, pipes0 + 2);
  EXPECT_EQ(end_of(r)->pipe_buffer.size, 16384u) << "the read side is buffered at once";
  EXPECT_EQ(end_of(w)->pipe_buffer.size, 0u) << "the write side only when written to";
  EXPECT_EQ(amountpipekva, 16384);

  // Writing on the read side's descriptor goes to the other end, which
  // gets its buffer now.
  EXPECT_EQ(wr(r, kSrc, 100), 100);
  EXPECT_EQ(end_of(w)->pipe_buffer.size, 4096u) << "a small write asks for one page";
  EXPECT_EQ(rd(w, kDst, 1000), 100);
  EXPECT_TRUE(same(kSrc, kDst, 100));

  // A buffered write larger than the buffer grows it by doubling.
  set_nonblock(w, true);
  EXPECT_EQ(wr(w, kSrc, 20000), 20000);
  EXPECT_EQ(end_of(r)->pipe_buffer.size, 32768u);
  EXPECT_EQ(rd(r, kDst, 30000), 20000);
  EXPECT_TRUE(same(kSrc, kDst, 20000));

  // Over half of the pipe memory in use: new pipes get one page.
  maxpipekva = 2 * (amountpipekva + 16384) - 2;
  auto [r2, w2] = make_pipe();
  EXPECT_EQ(end_of(r2)->pipe_buffer.size, 16384u);
  auto [r3, w3] = make_pipe();
  EXPECT_GT(amountpipekva - 4096, maxpipekva / 2);
  EXPECT_EQ(end_of(r3)->pipe_buffer.size, 4096u);

  EXPECT_EQ(kern_close(td(), static_cast<int>(r3)), 0);
  EXPECT_EQ(amountpipes, pipes0 + 6) << "half closed: the pair stays";
  EXPECT_EQ(kern_close(td(), static_cast<int>(w3)), 0);
  EXPECT_EQ(amountpipes, pipes0 + 4);
  (void)w2;
}

TEST_F(Pipe, OutOfPipeMemoryIsEnomemWithOneMessageASecond) {
  maxpipekva = 8192;
  int frag0 = pipefragretry;
  auto [r, w] = make_pipe();
  EXPECT_EQ(end_of(r)->pipe_buffer.size, 4096u) << "a fragmented map retries with one page";
  auto [r2, w2] = make_pipe();
  EXPECT_EQ(pipefragretry, frag0 + 2);
  int fails0 = pipeallocfail, open0 = openfiles, pipes0 = amountpipes;
  take_kout();
  ticks = 5000;  // the message's rate check counts from a tick
  EXPECT_EQ(call(sys_pipe, {}), ENOMEM);
  EXPECT_EQ(call(sys_pipe, {}), ENOMEM);
  EXPECT_EQ(pipeallocfail, fails0 + 2);
  EXPECT_EQ(pipefragretry, frag0 + 2) << "one page is all a busy map is asked for";
  EXPECT_EQ(take_kout(), "kern.ipc.maxpipekva exceeded; see tuning(7)\n");
  EXPECT_EQ(openfiles, open0);
  EXPECT_EQ(amountpipes, pipes0) << "the pair went back";

  // A write towards an end that cannot get a buffer.
  EXPECT_EQ(wr(r, kSrc, 10), -ENOMEM);
  (void)w;
  (void)r2;
  (void)w2;
}

TEST_F(Pipe, NonBlockingWritesAreNotSplitUpTo512Bytes) {
  auto [r, w] = make_pipe();
  piperesizeallowed = 0;  // the buffer keeps its 16384 bytes
  set_nonblock(w, true);
  ASSERT_EQ(wr(w, kSrc, 16384 - 300), 16384 - 300);
  EXPECT_EQ(wr(w, kSrc, 400), -EAGAIN);
  EXPECT_EQ(nread(r), 16384 - 300) << "nothing of the refused write";
  EXPECT_EQ(wr(w, kSrc + 1000, 600), 300);
  EXPECT_EQ(wr(w, kSrc, 1), -EAGAIN);
  EXPECT_EQ(pipe_vm.holds, 0) << "a non-blocking writer never goes direct";

  // The buffer wraps: read some, write again, read it all back in order.
  ASSERT_EQ(rd(r, kDst, 10000), 10000);
  EXPECT_EQ(wr(w, kSrc + 5000, 8000), 8000);
  EXPECT_EQ(rd(r, kDst + 10000, 20000), 6384 + 8000);
  EXPECT_TRUE(same(kSrc, kDst, 16384 - 300));
  EXPECT_TRUE(same(kSrc + 1000, kDst + 16084, 300));
  EXPECT_TRUE(same(kSrc + 5000, kDst + 16384, 8000));
  EXPECT_EQ(end_of(r)->pipe_buffer.in, 0u) << "an emptied buffer starts over";
  set_nonblock(r, true);
  EXPECT_EQ(rd(r, kDst, 1), -EAGAIN);
}

TEST_F(Pipe, LargeBlockingWriteGoesDirectInRoundsOfTheBufferSize) {
  auto [r, w] = make_pipe();
  int written = -1;
  kthread *k = user_thread([&, w = w] { written = io(td_of_current(), sys_write, w, ua(kSrc + 100), 100000); });
  run_all();
  ASSERT_FALSE(k->done);
  EXPECT_EQ(end_of(r)->pipe_buffer.size, 65536u) << "the write grew the buffer first";
  EXPECT_EQ(nread(r), 65536) << "the writer's pages count as readable";
  EXPECT_EQ(pipe_vm.held, 17) << "65536 bytes from offset 100 span seventeen pages";
  kstat sb;
  ASSERT_EQ(fo_stat_of(r, &sb), 0);
  EXPECT_EQ(sb.size(), 65536);

  std::vector<int> rounds;
  uint32_t got = 0;
  while (got < 100000) {
    int n = rd(r, kDst + got, 100000);
    ASSERT_GT(n, 0);
    got += static_cast<uint32_t>(n);
    rounds.push_back(n);
  }
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(written, 100000);
  EXPECT_EQ(rounds, (std::vector<int>{65536, 34464}));
  EXPECT_EQ(pipe_vm.max_held, 17);
  EXPECT_TRUE(same(kSrc + 100, kDst, 100000));
  EXPECT_EQ(end_of(r)->pipe_buffer.cnt, 0u) << "nothing went through the buffer";
}

TEST_F(Pipe, DirectWriteFromAnUnmappedPageFaults) {
  auto [r, w] = make_pipe();
  // 12 KiB from the last 8 KiB of user memory: the third page is missing.
  EXPECT_EQ(wr(w, kMem - 8192, 12288), -EFAULT);
  EXPECT_EQ(pipe_vm.held, 0) << "the pages held so far went back";
  EXPECT_EQ(nread(r), 0);
  EXPECT_EQ(end_of(r)->pipe_state & PIPE_DIRECTW, 0u);
}

TEST_F(Pipe, EndOfFileAndBrokenPipe) {
  auto [r, w] = make_pipe();
  ASSERT_EQ(wr(w, kSrc, 50), 50);
  EXPECT_EQ(poll1(r, POLLIN), POLLIN);
  EXPECT_EQ(poll1(w, POLLOUT), POLLOUT);
  ASSERT_EQ(kern_close(td(), static_cast<int>(w)), 0);
  EXPECT_EQ(poll1(r, POLLIN | POLLRDNORM), POLLIN | POLLRDNORM | POLLHUP);
  EXPECT_EQ(rd(r, kDst, 100), 50);
  EXPECT_EQ(rd(r, kDst, 100), 0) << "drained: end of file";
  EXPECT_EQ(poll1(r, POLLIN), POLLIN | POLLHUP);

  auto [r2, w2] = make_pipe();
  ASSERT_EQ(kern_close(td(), static_cast<int>(r2)), 0);
  struct sigacts *own_sigacts = td()->td_proc->p_sigacts;  // process 0's, back at the end
  td()->td_proc->p_sigacts = sigacts_alloc();  // signal state to post to
  EXPECT_EQ(wr(w2, kSrc, 10), -EPIPE);
  EXPECT_TRUE(SIGISMEMBER(td()->td_proc->p_siglist, SIGPIPE) || SIGISMEMBER(td()->td_siglist, SIGPIPE));
  SIGDELSET(td()->td_proc->p_siglist, SIGPIPE);
  SIGDELSET(td()->td_siglist, SIGPIPE);
  sigacts_free(td()->td_proc->p_sigacts);
  td()->td_proc->p_sigacts = own_sigacts;
  EXPECT_EQ(poll1(w2, POLLOUT), POLLOUT | POLLHUP);
}

TEST_F(Pipe, ADirectWriteTakenWholeBeforeTheReaderClosesSucceeds) {
  auto [r, w] = make_pipe();
  int written = -1;
  kthread *k = user_thread([&, w = w] { written = io(td_of_current(), sys_write, w, ua(kSrc), 8192); });
  run_all();
  ASSERT_EQ(rd(r, kDst, 8192), 8192);
  ASSERT_EQ(kern_close(td(), static_cast<int>(r)), 0);
  run_all();
  ASSERT_TRUE(k->done);
  EXPECT_EQ(written, 8192) << "nothing was left behind, so no broken pipe";
  EXPECT_FALSE(SIGISMEMBER(td()->td_proc->p_siglist, SIGPIPE) || SIGISMEMBER(td()->td_siglist, SIGPIPE));

  // Interrupted before the reader took it all: the rest is buffered and
  // the whole write counts.
  auto [r2, w2] = make_pipe();
  k = user_thread([&, w2 = w2] { written = io(td_of_current(), sys_write, w2, ua(kSrc), 10000); });
  run_all();
  ASSERT_EQ(rd(r2, kDst, 3000), 3000);
  interrupt(k, EINTR);
  run_all();
  ASSERT_TRUE(k->done);
  EXPECT_EQ(written, 10000);
  EXPECT_EQ(pipe_vm.held, 0);
  EXPECT_EQ(nread(r2), 7000);
  EXPECT_EQ(rd(r2, kDst + 3000, 10000), 7000);
  EXPECT_TRUE(same(kSrc, kDst, 10000));
}

// A direct writer interrupted while it waits for the long-term lock must
// leave that lock to the reader copying under it: nobody else gets in
// before the copy ends, and the stream keeps its order.
TEST_F(Pipe, InterruptedDirectWriterLeavesTheLockToTheReaderHoldingIt) {
  auto [r, w] = make_pipe();
  int a_written = -1, b_written = -1, c_written = -1, first = -1, second = -1;
  kthread *a = user_thread([&, w = w] { a_written = io(td_of_current(), sys_write, w, ua(kSrc), 10000); });
  run_all();  // a's pages wait for the reader
  kthread *b = user_thread([&, w = w] { b_written = io(td_of_current(), sys_write, w, ua(kSrc + 20000), 8192); });
  kthread *c = user_thread([&, w = w] { c_written = io(td_of_current(), sys_write, w, ua(kSrc + 40000), 8192); });
  run_all();
  ASSERT_STREQ(b->td.td_wmesg, "pipdww");
  ASSERT_STREQ(c->td.td_wmesg, "pipdww");

  pipe_vm.stall_next_copy = true;
  kthread *r1 = user_thread([&, r = r] { first = io(td_of_current(), sys_read, r, ua(kDst), 3000); });
  run_all();
  ASSERT_TRUE(pipe_vm.stalled) << "the reader copies with the lock held";
  interrupt(c, EINTR);  // c gives up, and its going wakes b, which now waits for the lock
  run_all();
  ASSERT_STREQ(b->td.td_wmesg, "pipelk");
  interrupt(b, EINTR);
  run_all();
  kthread *r2 = user_thread([&, r = r] { second = io(td_of_current(), sys_read, r, ua(kDst + 3000), 3000); });
  run_all();
  EXPECT_FALSE(r2->done) << "a second reader got in while the first still copied";

  wakeup(&pipe_vm);
  run_all();
  ASSERT_TRUE(r1->done && r2->done && b->done && c->done);
  EXPECT_EQ(first, 3000);
  EXPECT_EQ(second, 3000);
  EXPECT_EQ(b_written, -EINTR);
  EXPECT_EQ(c_written, -EINTR);
  EXPECT_EQ(rd(r, kDst + 6000, 10000), 4000);
  run_all();
  EXPECT_TRUE(a->done);
  EXPECT_EQ(a_written, 10000);
  EXPECT_TRUE(same(kSrc, kDst, 10000)) << "the stream lost its order";
  EXPECT_EQ(nread(r), 0);
}

TEST_F(Pipe, IoctlsAndStat) {
  auto [r, w] = make_pipe();
  ASSERT_EQ(wr(w, kSrc, 5000), 5000);
  EXPECT_EQ(nread(r), 5000);
  int v = 1;
  EXPECT_EQ(ioctl_int(r, FIOASYNC, &v), 0);
  EXPECT_NE(end_of(r)->pipe_state & PIPE_ASYNC, 0u);
  v = 0;
  EXPECT_EQ(ioctl_int(r, FIOASYNC, &v), 0);
  EXPECT_EQ(end_of(r)->pipe_state & PIPE_ASYNC, 0u);
  v = 0;
  EXPECT_EQ(ioctl_int(r, 0x20007a63, &v), ENOTTY);
  // INT32_MIN names no owner: as a process group id its negation does not
  // exist, and as a negated one it names none.
  v = INT32_MIN;
  EXPECT_EQ(ioctl_int(r, FIOSETOWN, &v), EINVAL);
  v = INT32_MIN;
  EXPECT_EQ(ioctl_int(r, TIOCSPGRP, &v), EINVAL);
  EXPECT_EQ(kern_fcntl(td(), static_cast<int>(r), F_SETOWN, INT32_MIN), EINVAL);
  EXPECT_EQ(ioctl_int(r, FIOGETOWN, &v), 0);
  EXPECT_EQ(v, 0) << "no owner was set";

  kstat sb;
  ASSERT_EQ(fo_stat_of(r, &sb), 0);
  EXPECT_EQ(sb.mode(), 0x1000);
  EXPECT_EQ(sb.size(), 5000);
  EXPECT_EQ(sb.blocks(), 2);
  EXPECT_EQ(sb.blksize(), 4096u);
  EXPECT_EQ(sb.nlink(), 0);
  EXPECT_EQ(sb.uid(), td()->td_ucred->cr_uid);
  EXPECT_EQ(sb.at<uint32_t>(0), 0u) << "no device";
}

TEST_F(Pipe, EventFilters) {
  auto [r, w] = make_pipe();
  EXPECT_EQ(call(sys_kqueue, {}), 0);
  int q = td()->td_retval[0];
  struct kqueue *kq;
  ASSERT_EQ(kqueue_aquire(fdp()->fd_ofiles[q], &kq), 0);
  auto reg = [&](uint32_t fd, int16_t filter) {
    struct kevent kev = {fd, filter, EV_ADD, 0, 0, 0};
    return kqueue_register(kq, &kev, td(), 1);
  };
  EXPECT_EQ(reg(r, EVFILT_READ), 0);
  EXPECT_EQ(reg(w, EVFILT_WRITE), 0);
  EXPECT_EQ(reg(r, EVFILT_VNODE), EINVAL);

  ASSERT_EQ(wr(w, kSrc, 700), 700);
  struct knote *rn = note_of(end_of(r), EVFILT_READ);
  ASSERT_NE(rn, nullptr);
  EXPECT_TRUE(rn->kn_ops->f_event(rn, 0));
  EXPECT_EQ(rn->kn_data, 700);
  struct knote *wn = note_of(end_of(r), EVFILT_WRITE);
  ASSERT_NE(wn, nullptr) << "the write note sits on the end that is written to";
  EXPECT_TRUE(wn->kn_ops->f_event(wn, 0));
  EXPECT_EQ(wn->kn_data, 16384 - 700);
  set_nonblock(w, true);
  ASSERT_EQ(wr(w, kSrc, 16384 - 700 - 400), 16384 - 700 - 400);
  EXPECT_FALSE(wn->kn_ops->f_event(wn, 0)) << "400 bytes free: not writable";

  ASSERT_EQ(kern_close(td(), static_cast<int>(w)), 0);
  EXPECT_TRUE(rn->kn_ops->f_event(rn, 0));
  EXPECT_NE(rn->kn_flags & EV_EOF, 0);
  kqueue_release(kq, 0);

  // A write filter towards a closed end.
  auto [r2, w2] = make_pipe();
  ASSERT_EQ(kern_close(td(), static_cast<int>(r2)), 0);
  ASSERT_EQ(kqueue_aquire(fdp()->fd_ofiles[q], &kq), 0);
  EXPECT_EQ(reg(w2, EVFILT_WRITE), EPIPE);
  kqueue_release(kq, 0);
}

// A writer and a reader on threads move a stream of random-sized pieces,
// blocking and not, while signals break their sleeps; the stream arrives
// unchanged and the partial counts add up.
TEST_F(Pipe, RandomisedStreamSurvivesSignals) {
  int refusals = 0, partials = 0;  // calls that moved nothing / writes cut short, over all seeds
  int holds0 = pipe_vm.holds;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    auto [r, w] = make_pipe();
    constexpr uint32_t kTotal = 300000;
    memset(&mem(kDst), 0, kTotal);
    uint32_t sent = 0, got = 0;
    bool reader_eof = false;
    kthread *writer = user_thread([&, w = w] {
      std::mt19937 wr_rng(seed * 77);
      while (sent < kTotal) {
        uint32_t want = 1 + wr_rng() % (wr_rng() % 4 == 0 ? 70000 : 3000);
        uint32_t len = MIN(kTotal - sent, want);
        set_nonblock(w, wr_rng() % 3 == 0);
        int n = io(td_of_current(), sys_write, w, ua(kSrc + sent), len);
        if (n >= 0) {
          ASSERT_LE(static_cast<uint32_t>(n), len);
          sent += static_cast<uint32_t>(n);
          partials += static_cast<uint32_t>(n) < len;
        } else {
          refusals++;
          ASSERT_TRUE(n == -EAGAIN || n == -EINTR || n == -ERESTART) << n;
        }
      }
      set_nonblock(w, false);
      ASSERT_EQ(kern_close(td_of_current(), static_cast<int>(w)), 0);
    });
    kthread *reader = user_thread([&, r = r] {
      std::mt19937 rd_rng(seed * 91);
      for (;;) {
        uint32_t len = 1 + rd_rng() % (rd_rng() % 4 == 0 ? 40000 : 2000);
        set_nonblock(r, rd_rng() % 3 == 0);
        uint32_t room = kTotal + 1 - got;  // one more than the stream: room for a stray byte
        int n = io(td_of_current(), sys_read, r, ua(kDst + got), MIN(len, room));
        if (n == 0) break;
        if (n > 0) {
          got += static_cast<uint32_t>(n);
        } else {
          refusals++;
          ASSERT_TRUE(n == -EAGAIN || n == -EINTR || n == -ERESTART) << n;
        }
      }
      reader_eof = true;
    });
    for (int step = 0; !(writer->done && reader->done) && step < 100000; step++) {
      run_all();
      // Both asleep in the pipe would be a lost wake-up; a non-blocking
      // caller that got EAGAIN spins and is never asleep.
      bool ws = writer->td.td_wchan != nullptr, rs = reader->td.td_wchan != nullptr;
      ASSERT_FALSE(ws && rs && !writer->done && !reader->done) << "both sleep: a lost wake-up, seed " << seed;
      kthread *k = ws ? writer : reader;
      if ((ws || rs) && rng() % 2 == 0) {
        interrupt(k, rng() % 2 ? EINTR : ERESTART);
      } else if (ws || rs) {
        // Let it sleep on: the other side's progress wakes it.
      }
    }
    ASSERT_TRUE(writer->done && reader->done) << "seed " << seed;
    EXPECT_TRUE(reader_eof);
    EXPECT_EQ(sent, kTotal);
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(same(kSrc, kDst, kTotal)) << "seed " << seed;
    ASSERT_EQ(kern_close(td(), static_cast<int>(r)), 0);
  }
  // The stream went every way the pipe can take it.
  EXPECT_GT(refusals, 0) << "no call was refused or interrupted";
  EXPECT_GT(partials, 0) << "no write was cut short";
  EXPECT_GT(pipe_vm.holds, holds0) << "no direct write";
}

}  // namespace
