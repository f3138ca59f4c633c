// FIFOs of an ISO 9660 image written by xorriso: opens that wait for the
// other side or refuse at once, a signal during an open, data, end of file
// and broken pipes, poll, the kqueue filters, ioctls and path limits, and a
// FIFO vnode that was never opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "cd9660_image.h"
#include "fs/fifofs/fifo.h"
#include "iso_fixture.h"
#include "kern/uipc_usrreq.h"
#include "socket_call_domain.h"
#include "support/user_memory.h"
#include "sys/domain.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/pcpu.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/selinfo.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode_if.h"

extern "C" {
int sys_fpathconf(struct thread *, const uint32_t *);
}

namespace {

using isotest::have_xorriso;
using isotest::xorriso_image;

std::vector<uint8_t> &image() {
  static std::vector<uint8_t> i;
  return i;
}

// Base address of the user memory that the system calls read and write. Helpers and tests keep to
// separate offsets: 0x1000 for written data, 0x2000 for read data, 0x3000 for the pollfd, 0x4000
// up for kevents and their time-out, 0x6000 for ioctl arguments.
constexpr uint32_t kUser = 0x10000;
uint32_t u(int v) { return static_cast<uint32_t>(v); }

// Mounts the image, then lends the main thread a fresh descriptor table, a test credential and
// user memory, so that tests go through kern_open and the system calls as a process would.
// Blocking opens run on a second thread that shares the table, while the test thread plays the
// other side. The reference held on fifo_vp lets a test look at v_fifoinfo even after the last
// close.
class socket_fifo : public IsoMount {
 protected:
  static void SetUpTestSuite() {
    if (have_xorriso())
      image() = xorriso_image({"-R"}, [](const std::string &d) {
        for (const char *name : {"/fifo", "/other"}) {
          ::mkfifo((d + name).c_str(), 0666);
          ::chmod((d + name).c_str(), 0666);  // past the creation mask
        }
      });
  }
  void SetUp() override {
    IsoMount::SetUp();
    static bool once = [] {
      knote_init(nullptr);
      return true;
    }();
    (void)once;
    maxfiles = maxfilesperproc = 1500;
    if (image().empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
    ASSERT_EQ(mount_image(image(), 0, &mp), 0);
    ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread), 0);
    (void)VOP_UNLOCK(root, 0, curthread);
    saved_fd = main_.p.p_fd;
    main_.p.p_fd = fdinit(nullptr);
    // VFS_ROOT gave one reference and this adds a second, so that fd_curdir and fd_rootdir each
    // have their own.
    vref(root);
    main_.p.p_fd->fd_curdir = root;
    main_.p.p_fd->fd_rootdir = root;
    scall::start_sockets();
    static bool local = [] {
      net_add_domain(&localdomain);
      return true;
    }();
    (void)local;
    saved_cred = main_.td.td_ucred;
    main_.td.td_ucred = scall::sock_cred();
    um = std::make_unique<user_memory>(0x10000, kUser, td());
    // Taken after the socket set-up, so TearDown's comparison counts just the sockets the test
    // itself leaves.
    sockets0 = numopensockets;
    // walk returns the vnode locked and referenced. The lock is dropped below because the opens
    // need it; the reference stays until TearDown.
    fifo_vp = walk(mp, "fifo");
    ASSERT_NE(fifo_vp, nullptr);
    ASSERT_EQ(fifo_vp->v_type, VFIFO);
    (void)VOP_UNLOCK(fifo_vp, 0, curthread);
  }
  void TearDown() override {
    if (mp != nullptr) {
      // Open files keep the FIFO's state and sockets alive, so they are closed before the two
      // checks, and the checks come before vrele gives up the vnode they read.
      for (int fd = 0; fd <= main_.p.p_fd->fd_highest; fd++)
        if (main_.p.p_fd->fd_ofiles[fd] != nullptr) (void)kern_close(td(), fd);
      EXPECT_EQ(fifo_vp->v_fifoinfo, nullptr) << "FIFO state left behind";
      EXPECT_EQ(numopensockets, sockets0) << "sockets left";
      vrele(fifo_vp);
      fdfree(&main_.td);
      main_.p.p_fd = saved_fd;
      main_.td.td_ucred = saved_cred;
    }
    um.reset();
    PCPU_SET(curpmap, &vm_.vm_pmap);
    if (mp != nullptr) unmount(mp);
    IsoMount::TearDown();
  }
  struct thread *td() { return &main_.td; }
  // Gives the descriptor, or the error negated, in one int: an open refused with ENXIO returns
  // -ENXIO. SEG_SYS marks the path as a kernel string, so it needs no copy in user memory. The
  // result is read from the thread that made the call, which may be an opener.
  int open_as(struct thread *t, int flags) {
    int error = kern_open(t, "fifo", SEG_SYS, flags, 0);
    return error != 0 ? -error : t->td_retval[0];
  }
  int open(int flags) { return open_as(td(), flags); }
  int sc(int (*fn)(struct thread *, const uint32_t *), std::initializer_list<uint32_t> args) {
    return scall::call_words(td(), fn, args);
  }
  unsigned char *mem(uint32_t off) { return um->bytes() + off; }
  int write(int fd, const char *s) {
    memcpy(mem(0x1000), s, strlen(s));
    return sc(sys_write, {u(fd), kUser + 0x1000, u(static_cast<int>(strlen(s)))});
  }
  // Reads at most 100 bytes. End of file and an error both give an empty string, so a test that
  // must tell them apart passes result, which gets 0 or the negative error.
  std::string read(int fd, int *result = nullptr) {
    int n = sc(sys_read, {u(fd), kUser + 0x2000, 100});
    if (result != nullptr) *result = n;
    return n > 0 ? std::string(reinterpret_cast<const char *>(mem(0x2000)), static_cast<size_t>(n)) : "";
  }
  short poll(int fd, short events) {
    // Lays out a pollfd by hand: the descriptor in the first four bytes, low half first with a
    // zero high half, events at offset 4 and revents at offset 6. The time-out of 0 makes the call
    // return at once.
    int16_t pfd[4] = {static_cast<int16_t>(fd), 0, events, 0};
    memcpy(mem(0x3000), pfd, 8);
    EXPECT_GE(sc(sys_poll, {kUser + 0x3000, 1, 0}), 0);
    int16_t revents;
    memcpy(&revents, mem(0x3006), 2);
    return revents;
  }
  // An opener on a thread of the fixture's process; its result lands in
  // *result once the open returns.
  kthread *opener(int flags, int *result) {
    *result = 1;  // not returned yet
    // Created without being started (false), because the table, address space, credential and page
    // directory must be in place before it runs. Sharing the table makes the descriptor it gets
    // valid for the main thread, which closes it.
    kthread *k = spawn(120, [this, flags, result] { *result = open_as(curthread, flags); }, false);
    fdfree(&k->td);  // the empty table the fixture gave it
    k->p.p_fd = main_.p.p_fd;
    k->p.p_vmspace = td()->td_proc->p_vmspace;
    k->td.td_ucred = td()->td_ucred;
    k->td.td_pcb->pcb_cr3 = td()->td_pcb->pcb_cr3;
    start(k);
    return k;
  }
  // Ends the thread's sleep with the given error, under sched_lock as the sleep queues require.
  // The thread just becomes runnable; run_all has to follow for it to act on the error.
  static void interrupt(kthread *k, int error) {
    mtx_lock_spin(&sched_lock);
    sleepq_abort(&k->td, error);
    mtx_unlock_spin(&sched_lock);
  }
  // Looks in both the process's and the thread's set, as the signal may be posted to either, and
  // clears both, so a call also discards an earlier signal.
  bool sigpipe_pending() {
    bool pending = SIGISMEMBER(td()->td_proc->p_siglist, SIGPIPE) || SIGISMEMBER(td()->td_siglist, SIGPIPE);
    SIGDELSET(td()->td_proc->p_siglist, SIGPIPE);
    SIGDELSET(td()->td_siglist, SIGPIPE);
    return pending;
  }

  struct mount *mp = nullptr;
  struct vnode *root = nullptr, *fifo_vp = nullptr;
  struct filedesc *saved_fd = nullptr;
  struct ucred *saved_cred = nullptr;
  std::unique_ptr<user_memory> um;
  int sockets0 = 0;
};

TEST_F(socket_fifo, BlockingOpensWaitForTheOtherSide) {
  struct row {
    const char *what;
    int waiter, other;
  } rows[] = {{"a reader waits for a writer", O_RDONLY, O_WRONLY}, {"a writer waits for a reader", O_WRONLY, O_RDONLY}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    int result;
    kthread *k = opener(r.waiter, &result);
    run_all();
    EXPECT_FALSE(k->done) << "the open waits";
    EXPECT_EQ(result, 1);
    int fd = open(r.other);
    ASSERT_GE(fd, 0) << "the other side does not wait";
    run_all();
    EXPECT_TRUE(k->done);
    ASSERT_GE(result, 0);
    EXPECT_EQ(main_.p.p_fd->fd_ofiles[result]->f_fops, &fifo_ops_f);
    EXPECT_EQ(fifo_vp->v_fifoinfo->fi_readers, 1);
    EXPECT_EQ(fifo_vp->v_fifoinfo->fi_writers, 1);
    ASSERT_EQ(kern_close(td(), fd), 0);
    ASSERT_EQ(kern_close(td(), result), 0);
    EXPECT_EQ(fifo_vp->v_fifoinfo, nullptr) << "the last close frees the state";
  }
  // This open supplies both sides itself. It runs on the test's own thread, with nobody to wake it
  // if it slept.
  int fd = open(O_RDWR);
  EXPECT_GE(fd, 0) << "reading and writing never waits";
}

TEST_F(socket_fifo, NonBlockingOpens) {
  EXPECT_EQ(open(O_WRONLY | O_NONBLOCK), -ENXIO) << "no reader";
  EXPECT_EQ(fifo_vp->v_fifoinfo, nullptr) << "the refused open leaves no state";
  int r = open(O_RDONLY | O_NONBLOCK);
  ASSERT_GE(r, 0) << "a reader does not wait for a writer";
  int n;
  EXPECT_EQ(read(r, &n), "");
  EXPECT_EQ(n, 0) << "end of file while there is no writer";
  int w = open(O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0) << "a reader is there now";
  EXPECT_EQ(read(r, &n), "");
  EXPECT_EQ(n, -EWOULDBLOCK) << "a writer, but no data yet";
}

TEST_F(socket_fifo, ASignalDuringAnOpenUndoesItsCount) {
  int result;
  kthread *k = opener(O_RDONLY, &result);
  run_all();
  ASSERT_FALSE(k->done);
  ASSERT_NE(fifo_vp->v_fifoinfo, nullptr);
  // The reader is counted before it sleeps, so an interrupted open has to take its count back.
  EXPECT_EQ(fifo_vp->v_fifoinfo->fi_readers, 1);
  interrupt(k, EINTR);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(result, -EINTR);
  EXPECT_EQ(fifo_vp->v_fifoinfo, nullptr) << "alone, it frees the state";

  // Beside another reader, only its own count goes.
  int r = open(O_RDONLY | O_NONBLOCK);
  ASSERT_GE(r, 0);
  k = opener(O_WRONLY, &result);
  run_all();
  EXPECT_TRUE(k->done) << "a reader is there: no wait";
  ASSERT_GE(result, 0);
  // With the writer gone again, the next blocking reader has to wait; r alone does not satisfy it.
  ASSERT_EQ(kern_close(td(), result), 0);
  kthread *k2 = opener(O_RDONLY, &result);
  run_all();
  ASSERT_FALSE(k2->done);
  EXPECT_EQ(fifo_vp->v_fifoinfo->fi_readers, 2);
  interrupt(k2, EINTR);
  run_all();
  EXPECT_EQ(result, -EINTR);
  ASSERT_NE(fifo_vp->v_fifoinfo, nullptr);
  EXPECT_EQ(fifo_vp->v_fifoinfo->fi_readers, 1);
}

TEST_F(socket_fifo, DataThenEndOfFileOrABrokenPipe) {
  // Opened first and non-blocking, so that the blocking write open after it finds a reader and
  // does not stall the test.
  int r = open(O_RDONLY | O_NONBLOCK);
  int w = open(O_WRONLY);
  ASSERT_GE(r, 0);
  ASSERT_GE(w, 0);
  EXPECT_EQ(write(w, "first "), 6);
  EXPECT_EQ(write(w, "second"), 6);
  ASSERT_EQ(kern_close(td(), w), 0);
  int n;
  EXPECT_EQ(read(r, &n), "first second") << "readers drain what the last writer left";
  EXPECT_EQ(read(r, &n), "");
  EXPECT_EQ(n, 0);

  w = open(O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(kern_close(td(), r), 0);
  (void)sigpipe_pending();
  EXPECT_EQ(write(w, "lost"), -EPIPE) << "no reader left";
  EXPECT_TRUE(sigpipe_pending());
}

TEST_F(socket_fifo, PollSeesNoInputWithoutWriterOrData) {
  int r = open(O_RDONLY | O_NONBLOCK);
  ASSERT_GE(r, 0);
  EXPECT_EQ(poll(r, POLLIN | POLLRDNORM), 0) << "no writer, no data: not readable";
  int w = open(O_WRONLY);
  ASSERT_GE(w, 0);
  EXPECT_EQ(poll(r, POLLIN), 0);
  EXPECT_EQ(poll(w, POLLOUT), POLLOUT);
  EXPECT_EQ(poll(w, POLLIN), 0) << "a write-only file has no read side";
  ASSERT_EQ(write(w, "x"), 1);
  EXPECT_EQ(poll(r, POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
  EXPECT_EQ(poll(r, POLLINIGNEOF), POLLINIGNEOF) << "asked for itself";
}

TEST_F(socket_fifo, KqueueFilters) {
  int r = open(O_RDONLY | O_NONBLOCK);
  int w = open(O_WRONLY);
  int kq = sc(sys_kqueue, {});
  ASSERT_GE(kq, 0);
  auto change = [&](int fd, int16_t filter) {
    struct kevent ev = {u(fd), filter, EV_ADD, 0, 0, 0};
    memcpy(mem(0x4000), &ev, sizeof ev);
    return sc(sys_kevent, {u(kq), kUser + 0x4000, 1, 0, 0, 0});
  };
  auto pending = [&] {
    memset(mem(0x5000), 0, 8);  // a zero time-out
    return sc(sys_kevent, {u(kq), 0, 0, kUser + 0x4100, 4, kUser + 0x5000});
  };
  EXPECT_EQ(change(w, EVFILT_READ), 0) << "accepted on a write-only file";
  EXPECT_EQ(change(r, EVFILT_WRITE), 0) << "accepted on a read-only file";
  EXPECT_EQ(pending(), 0);
  ASSERT_EQ(write(w, "data"), 4);
  // Closing r also removes its write filter; w's read filter stays registered while four bytes are
  // waiting, and still must not fire.
  ASSERT_EQ(kern_close(td(), r), 0);
  EXPECT_EQ(pending(), 0) << "they never fire";

  r = open(O_RDONLY | O_NONBLOCK);
  EXPECT_EQ(change(r, EVFILT_READ), 0);
  ASSERT_EQ(pending(), 1) << "the writer kept the FIFO, and the bytes the first reader left";
  struct kevent got;
  memcpy(&got, mem(0x4100), sizeof got);
  EXPECT_EQ(got.filter, EVFILT_READ);
  EXPECT_EQ(got.data, 4);
  EXPECT_EQ(change(w, EVFILT_WRITE), 0);
  // Without EV_CLEAR the read event is reported again while its bytes remain, beside the new write
  // event: 1 + 1.
  EXPECT_EQ(pending(), 2);
}

TEST_F(socket_fifo, IoctlsAndPathLimits) {
  int r = open(O_RDONLY | O_NONBLOCK);
  int w = open(O_WRONLY);
  ASSERT_EQ(write(w, "12345"), 5);
  struct row {
    const char *what;
    int fd;
    u_long cmd;
    int result, value;
  } rows[] = {
      {"bytes waiting", r, FIONREAD, 0, 5},
      {"a write-only file has none", w, FIONREAD, 0, 0},
      {"non-blocking is the file's flag", w, FIONBIO, 0, -1},
      {"an unknown command", r, 0x20007401, -ENOTTY, -1},
  };
  for (const row &x : rows) {
    SCOPED_TRACE(x.what);
    // Starting from -1, a 0 read back was stored by the call; the same non-zero word turns
    // non-blocking on for FIONBIO. Rows with value -1 skip the comparison.
    int32_t v = -1;
    memcpy(mem(0x6000), &v, 4);
    EXPECT_EQ(sc(sys_ioctl, {u(x.fd), static_cast<uint32_t>(x.cmd), kUser + 0x6000}), x.result);
    if (x.value >= 0) {
      memcpy(&v, mem(0x6000), 4);
      EXPECT_EQ(v, x.value);
    }
  }
  EXPECT_EQ(sc(sys_fpathconf, {u(r), _PC_PIPE_BUF}), 512);
  EXPECT_EQ(sc(sys_fpathconf, {u(r), 1}), 32767);
  EXPECT_EQ(sc(sys_fpathconf, {u(r), 99}), -EINVAL);
}

TEST_F(socket_fifo, AVnodeWithoutStateRefusesFifoOperations) {
  // walk leaves the vnode locked, as the direct VOP calls expect; vput at the end drops lock and
  // reference.
  struct vnode *vp = walk(mp, "other");
  ASSERT_NE(vp, nullptr);
  ASSERT_EQ(vp->v_type, VFIFO);
  EXPECT_EQ(vp->v_fifoinfo, nullptr);
  EXPECT_EQ(VOP_CLOSE(vp, FMODE_READ, td()->td_ucred, td()), EBADF);
  EXPECT_EQ(VOP_OPEN(vp, FMODE_READ | O_NONBLOCK, td()->td_ucred, td(), -1), EINVAL) << "an open needs a descriptor";
  EXPECT_EQ(vp->v_fifoinfo, nullptr);
  vput(vp);
}

}  // namespace
