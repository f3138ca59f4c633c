// The device event channel: open and close, reads of whole and cut
// messages, blocking, ioctls, poll, and the event texts the tree sends.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "kmem_hooks.h"
#include "sys/conf.h"
#include "sys/filio.h"
#include "sys/poll.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/selinfo.h"
#include "sys/bus.h"
#include "sys/sysctl.h"
#include "sys/uio.h"
#include "testbus.h"
#include "sys/errno.h"

using namespace testbus;

// The signal the process code's stand-in posted last.

namespace {

// One read into a kernel buffer of the given size: the error and the text.
std::pair<int, std::string> read_once(size_t size) {
  std::string buf(size, '\0');
  struct iovec iov = {buf.data(), static_cast<uint32_t>(size)};
  struct uio uio = {};
  uio.vectors = &iov;
  uio.vector_count = 1;
  uio.remaining = static_cast<int32_t>(size);
  uio.space = SEG_SYS;
  uio.rw = DIR_READ;
  int error = devread(nullptr, &uio, 0);
  buf.resize(size - uio.remaining);
  return {error, buf};
}

void drain() {
  int on = 1;
  ASSERT_EQ(devioctl(nullptr, FIONBIO, reinterpret_cast<caddr_t>(&on), 0, nullptr), 0);
  while (read_once(1024).first == 0) {
  }
}

class Devctl : public ::testing::Test {
 protected:
  void SetUp() override {
    bus();
    if (!mtx_initialized(&sellock)) selectinit(nullptr);  // the poll test records a selector
    reset_answers();
    ASSERT_EQ(devopen(nullptr, 0, 0, nullptr), 0);
    drain();
    int off = 0;
    ASSERT_EQ(devioctl(nullptr, FIONBIO, reinterpret_cast<caddr_t>(&off), 0, nullptr), 0);
  }
  void TearDown() override {
    capture::on_sleep(nullptr);
    EXPECT_EQ(devclose(nullptr, 0, 0, nullptr), 0);
  }
  static void nonblocking(int on) {
    ASSERT_EQ(devioctl(nullptr, FIONBIO, reinterpret_cast<caddr_t>(&on), 0, nullptr), 0);
  }
};

TEST_F(Devctl, SecondOpenIsRefused) {
  EXPECT_EQ(devopen(nullptr, 0, 0, nullptr), EBUSY);
  // The root bus made the node, readable by root alone.
  struct cdev *cd = dev_lookup_name("devctl");
  ASSERT_NE(cd, nullptr);
  EXPECT_EQ(cd->si_uid, 0u);
  EXPECT_EQ(cd->si_gid, 0u);
  EXPECT_EQ(cd->si_mode, 0600u);
  // A switch that needs Giant is wrapped; the driver's own entries are kept
  // in its Giant copy.
  EXPECT_EQ(cd->si_devsw->d_flags & D_NEEDGIANT, static_cast<u_int>(D_NEEDGIANT));
  ASSERT_NE(cd->si_devsw->d_giantcopy, nullptr);
  EXPECT_EQ(cd->si_devsw->d_giantcopy->d_read, devread);
}

TEST_F(Devctl, ReadsTakeOneMessageEachAndCutTheRest) {
  devctl_notify("ACPI", "Lid", "open", nullptr);
  devctl_notify("IFNET", "em0", "LINK_UP", "speed=1000");
  devctl_notify(nullptr, "x", "y", nullptr);  // incomplete: nothing
  auto first = read_once(8);
  EXPECT_EQ(first.first, 0);
  EXPECT_EQ(first.second, "!system=");
  EXPECT_EQ(read_once(1024).second, "!system=IFNET subsystem=em0 type=LINK_UP speed=1000\n");
  nonblocking(1);
  EXPECT_EQ(read_once(1024).first, EAGAIN);
}

TEST_F(Devctl, BlockingReadWaitsForTheNextEvent) {
  capture::sleeps().clear();
  capture::on_sleep([](void *) {
    devctl_notify("SYS", "a", "b", nullptr);
    return 0;
  });
  auto got = read_once(1024);
  EXPECT_EQ(got.first, 0);
  EXPECT_EQ(got.second, "!system=SYS subsystem=a type=b\n");
  EXPECT_EQ(capture::sleeps(), std::vector<std::string>{"dev cv"});  // on the channel's condition variable
  // A signal ends the wait with its error.
  capture::on_sleep([](void *) { return EINTR; });
  EXPECT_EQ(read_once(1024).first, EINTR);
}

TEST_F(Devctl, AsynchronousReaderGetsSigio) {
  struct proc p = {};
  struct thread td = {};
  td.td_proc = &p;
  p.p_threads = &td;
  mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
  int on = 1, off = 0;
  ASSERT_EQ(devioctl(nullptr, FIOASYNC, reinterpret_cast<caddr_t>(&on), 0, &td), 0);
  p.p_siglist = {};
  devctl_notify("S", "s", "t", nullptr);
  EXPECT_EQ(sig_ffs(&p.p_siglist), 23);
  ASSERT_EQ(devioctl(nullptr, FIOASYNC, reinterpret_cast<caddr_t>(&off), 0, &td), 0);
  p.p_siglist = {};
  devctl_notify("S", "s", "u", nullptr);
  EXPECT_EQ(sig_ffs(&p.p_siglist), 0);
}

TEST_F(Devctl, IoctlsAndPoll) {
  static struct thread poller;  // records itself while the queue is empty
  int on = 1;
  EXPECT_EQ(devioctl(nullptr, FIOASYNC, reinterpret_cast<caddr_t>(&on), 0, nullptr), 0);
  EXPECT_EQ(devioctl(nullptr, 0x4004667f, reinterpret_cast<caddr_t>(&on), 0, nullptr), ENOTTY);
  EXPECT_EQ(devpoll(nullptr, POLLIN | POLLRDNORM, &poller), 0);
  devctl_notify("S", "s", "t", nullptr);
  EXPECT_EQ(devpoll(nullptr, POLLIN | POLLRDNORM | 0x4, nullptr), POLLIN | POLLRDNORM);
  EXPECT_EQ(devpoll(nullptr, 0x4, nullptr), 0);  // writes are never reported
}

TEST_F(Devctl, TreeEventsReadAsSpecified) {
  bids = {{"alpha", 0}};
  device_t dev = add_child(nullptr, -1);
  ASSERT_EQ(device_probe_and_attach(dev), 0);
  EXPECT_EQ(read_once(1024).second, "+alpha0  at   on tbus0\n");
  ASSERT_EQ(device_detach(dev), 0);
  EXPECT_EQ(read_once(1024).second, "-alpha0  at   on tbus0\n");
  bids.clear();
  EXPECT_EQ(device_probe_and_attach(dev), ENXIO);
  EXPECT_EQ(read_once(1024).second, "? at   on tbus0\n");
  EXPECT_EQ(device_probe_and_attach(dev), ENXIO);  // reported once only
  nonblocking(1);
  EXPECT_EQ(read_once(1024).first, EAGAIN);
  ASSERT_EQ(delete_child(dev), 0);
}

TEST_F(Devctl, DisableDiscardsTheQueue) {
  devctl_notify("S", "s", "t", nullptr);
  devctl_notify("S", "s", "u", nullptr);
  int one = 1, zero = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.bus.devctl_disable", nullptr, nullptr, &one, sizeof one, nullptr, 0), 0);
  nonblocking(1);
  EXPECT_EQ(read_once(1024).first, EAGAIN);
  // While disabled the tree sends nothing, but notifications still queue.
  bids = {{"alpha", 0}};
  device_t dev = add_child(nullptr, -1);
  ASSERT_EQ(device_probe_and_attach(dev), 0);
  EXPECT_EQ(read_once(1024).first, EAGAIN);
  devctl_notify("S", "s", "v", nullptr);
  EXPECT_EQ(read_once(1024).second, "!system=S subsystem=s type=v\n");
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.bus.devctl_disable", nullptr, nullptr, &zero, sizeof zero, nullptr, 0), 0);
  ASSERT_EQ(delete_child(dev), 0);
}

TEST_F(Devctl, CloseKeepsQueuedMessages) {
  devctl_notify("S", "s", "kept", nullptr);
  EXPECT_EQ(devclose(nullptr, 0, 0, nullptr), 0);
  ASSERT_EQ(devopen(nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(read_once(1024).second, "!system=S subsystem=s type=kept\n");
}

TEST_F(Devctl, FailedAllocationDropsTheMessage) {
  kmem::fail_nowait(true);
  devctl_notify("S", "s", "lost", nullptr);
  kmem::fail_nowait(false);
  nonblocking(1);
  EXPECT_EQ(read_once(1024).first, EAGAIN);
}

}  // namespace
