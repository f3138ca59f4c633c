// A PRO/1000 port's control device on the board's model: register and
// configuration access, MAC reset, and the diagnostic mode, with the
// test's buffers in a process's user memory. The sender's sleep runs the
// port's interrupt handler in place of the time that passes (msleep is
// wrapped), so frames sent in loopback come back before it returns.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_frameport.h"
#include "em_rig.h"
#include "linux_peer.h"
#include "user_memory.h"
#include "dev/em/em_port_rules.h"
#include "dev/fxp/fxp_diag.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"

using namespace em_rig;

namespace {

// What a diagnostic sleep does instead of sleeping: run with the mutex
// released; EWOULDBLOCK when the test still waits for frames.
std::function<void()> during_sleep;
int slept_ticks;
struct fxp_diag_state *sleeping_state;
int recv_unlocked;  // frames offered to the test without the port mutex

}  // namespace

extern "C" int __real_msleep(void *chan, struct mtx *mtx, int pri, const char *wmesg, int timo);
extern "C" int __wrap_msleep(void *chan, struct mtx *mtx, int pri, const char *wmesg, int timo) {
  if (sleeping_state == nullptr || strcmp(wmesg, "diag_sleep") != 0) return __real_msleep(chan, mtx, pri, wmesg, timo);
  slept_ticks = timo;
  mtx_unlock(mtx);
  if (during_sleep) during_sleep();
  mtx_lock(mtx);
  return sleeping_state->expected == 0 ? 0 : EWOULDBLOCK;
}

extern "C" int __real_fxp_diag_recv(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops,
                                    struct mbuf *m);
extern "C" int __wrap_fxp_diag_recv(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops,
                                    struct mbuf *m) {
  if (st->mtx != nullptr && !mtx_owned(st->mtx)) recv_unlocked++;
  return __real_fxp_diag_recv(port, st, ops, m);
}

namespace {

// A running port with its control device and a process whose user memory
// holds the test's data (at 0) and the returned data (at 512 KiB).
struct Ctl : Rig {
  explicit Ctl(const em_fixture::port_spec &s = {0x100E}) : Rig(s), um(2u << 20, 0x10000000) {
    a->diag.mtx = &a->mtx;
    a->diag.snd = &a->snd;
    memcpy(a->diag.dst, "\x02\x00\x00\x00\xFF\x01", 6);
    cdev = em_make_control_device(a.get());
    sleeping_state = &a->diag;
    during_sleep = [this] { em_intr(a.get()); };
    recv_unlocked = 0;  // counted for this port alone
    for (uint32_t i = 0; i < kData; i++) um.bytes()[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  ~Ctl() {
    sleeping_state = nullptr;
    during_sleep = nullptr;
    if (cdev != nullptr) destroy_dev(cdev);
  }
  int ioctl(unsigned long cmd, void *arg) { return cdev->si_devsw->d_ioctl(cdev, cmd, static_cast<caddr_t>(arg), 0, um.thread()); }
  int mode(int m, int on) {
    int32_t v = on;
    return ioctl(m == 1 ? FXP_DIAG_LOOPBACK : FXP_DIAG_EXTERNAL, &v);
  }
  int send(int m, uint32_t len) {
    fxp_diag_buf b = {um.base(), um.base() + kBack, len};
    return ioctl(m == 1 ? FXP_DIAG_LOOPBACK_SEND : FXP_DIAG_EXTERNAL_SEND, &b);
  }
  bool returned_intact(uint32_t len) const { return memcmp(um.bytes(), um.bytes() + kBack, len) == 0; }

  static constexpr uint32_t kData = 512u << 10, kBack = 512u << 10;
  user_memory um;
  struct cdev *cdev = nullptr;
};

TEST(EmDiag, LoopbackTestsSendFramesOfTheBufferAndGetItBack) {
  const struct {
    uint32_t len;
    int rc;
    std::vector<size_t> frames;  // sizes as sent
  } rows[] = {
      {3000, 0, {1514, 1514}},
      {46, 0, {60}},
      {1501, 0, {1514, 15}},
      {45, EINVAL, {}},
      {524289, EINVAL, {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.len);
    Ctl c;
    ASSERT_EQ(c.mode(1, 1), 0);
    EXPECT_EQ(c.a->diag_flags & 1, 1u);
    const uint64_t before = c.port.model->tx_count;
    EXPECT_EQ(c.send(1, r.len), r.rc);
    ASSERT_EQ(c.port.model->tx_count - before, r.frames.size());
    for (size_t i = 0; i < r.frames.size(); i++) {
      const bytes &f = c.port.model->tx_frames[c.port.model->tx_frames.size() - r.frames.size() + i];
      EXPECT_EQ(f.size(), r.frames[i]);
      EXPECT_EQ(memcmp(f.data(), c.mac, 6), 0);  // to itself
      EXPECT_EQ(memcmp(f.data() + 6, c.mac, 6), 0);
      EXPECT_EQ(f[12], 0xAD);
      EXPECT_EQ(f[13], 0xDE);
    }
    if (r.rc == 0) EXPECT_TRUE(c.returned_intact(r.len));
    EXPECT_TRUE(c.in.empty());  // nothing reached the input routine
    EXPECT_EQ(recv_unlocked, 0);
    EXPECT_EQ(c.mode(1, 0), 0);
    EXPECT_EQ(c.a->diag_flags & 1, 0u);
  }
}

TEST(EmDiag, WithoutLinkTheTestTimesOutAfterFiveSecondsWithAnEmptyQueue) {
  Ctl c;
  ASSERT_EQ(c.mode(1, 1), 0);
  c.a->link_active = 0;  // the start sends nothing
  c.port.model->link_up = false;
  EXPECT_EQ(c.send(1, 3000), EWOULDBLOCK);
  EXPECT_EQ(slept_ticks, 5 * hz);
  EXPECT_EQ(c.a->snd.ifq_npkts, 0u);
  EXPECT_EQ(c.a->snd.ifq_head, nullptr);
  EXPECT_EQ(c.a->ec.ed_ifd.ifd_flags & EM_IFD_OACTIVE, 0);
  EXPECT_EQ(c.a->diag.busy, 0u);
  for (struct mbuf *m : c.a->diag.frames) EXPECT_EQ(m, nullptr);
}

TEST(EmDiag, StrayFramesDuringATestAreConsumedAndReleased) {
  Ctl c;
  ASSERT_EQ(c.mode(1, 1), 0);
  const int64_t before = uma_zone_in_use(zone_pack);
  bytes stray = frame(100, c.mac);  // a foreign source
  bytes reversed = frame(100, c.mac);
  memcpy(reversed.data() + 6, c.mac, 6);
  reversed[12] = 0xDE, reversed[13] = 0xAD;  // not the test's type
  bytes runt(10, 0);
  memcpy(runt.data(), c.mac, 6);
  during_sleep = [&] {
    for (const bytes *f : {&stray, &reversed, &runt}) (void)board_em_receive(c.port.model, f->data(), f->size());
    em_intr(c.a.get());
  };
  EXPECT_EQ(c.send(1, 1000), 0);
  EXPECT_TRUE(c.returned_intact(1000));
  EXPECT_TRUE(c.in.empty());
  EXPECT_EQ(uma_zone_in_use(zone_pack), before);
  // A frame shorter than a header is never a test frame, even one that
  // arrives while frames are expected.
  c.a->diag.expected = 1;
  struct mbuf *m = packet(bytes(10, 0xAD));
  EXPECT_EQ(fxp_diag_recv(c.a.get(), &c.a->diag, &em_diag_callbacks, m), 1);
  EXPECT_EQ(c.a->diag.expected, 1u);
  EXPECT_EQ(c.a->diag.frames[0], nullptr);
  c.a->diag.expected = 0;
}

TEST(EmDiag, AReturnedFrameTooShortForItsDataEndsTheTestWithEio) {
  Ctl c;
  ASSERT_EQ(c.mode(1, 1), 0);
  c.port.model->phy[0] &= static_cast<uint16_t>(~0x4000);  // nothing loops back by itself
  bytes short_one(20, 0);
  memcpy(short_one.data(), c.mac, 6);
  memcpy(short_one.data() + 6, c.mac, 6);
  short_one[12] = 0xAD, short_one[13] = 0xDE;
  during_sleep = [&] {
    mtx_lock(&c.a->mtx);
    (void)fxp_diag_recv(c.a.get(), &c.a->diag, &em_diag_callbacks, packet(short_one));
    mtx_unlock(&c.a->mtx);
  };
  EXPECT_EQ(c.send(1, 46), EIO);
  for (struct mbuf *m : c.a->diag.frames) EXPECT_EQ(m, nullptr);
  EXPECT_EQ(c.a->snd.ifq_npkts, 0u);
}

TEST(EmDiag, ModesAreExclusiveAndLeavingDuringATestIsRefused) {
  Ctl c;
  ASSERT_EQ(c.mode(1, 1), 0);
  EXPECT_EQ(c.mode(2, 1), EBUSY);
  EXPECT_EQ(c.mode(1, 1), EBUSY);
  int leave = -1, reset = -1;
  during_sleep = [&] {
    leave = c.mode(1, 0);
    reset = c.ioctl(0x20007A09, nullptr);
    em_intr(c.a.get());
  };
  EXPECT_EQ(c.send(1, 100), 0);
  EXPECT_EQ(leave, EBUSY);
  EXPECT_EQ(reset, EBUSY);
  EXPECT_EQ(c.send(2, 100), EINVAL);  // not in mode 2
  EXPECT_EQ(c.mode(1, 0), 0);
  // External mode: promiscuous, frames to the chosen destination.
  const uint8_t dst[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
  uint8_t arg[6];
  memcpy(arg, dst, 6);
  EXPECT_EQ(c.ioctl(FXP_DIAG_DEST_ADDR, arg), 0);
  ASSERT_EQ(c.mode(2, 1), 0);
  EXPECT_EQ(c.a->ec.ed_ifd.ifd_status & EM_IFD_PROMISC, EM_IFD_PROMISC);
  during_sleep = [&] {
    // A reflector on the wire sends the frame back as it came.
    bytes f = c.port.model->tx_frames.back();
    (void)board_em_receive(c.port.model, f.data(), f.size());
    em_intr(c.a.get());
  };
  EXPECT_EQ(c.send(2, 200), 0);
  EXPECT_EQ(memcmp(c.port.model->tx_frames.back().data(), dst, 6), 0);
  EXPECT_TRUE(c.returned_intact(200));
  EXPECT_EQ(c.mode(2, 0), 0);
  EXPECT_EQ(c.a->ec.ed_ifd.ifd_status & EM_IFD_PROMISC, 0u);
  EXPECT_EQ(c.ioctl(0x20007A09, nullptr), 0);  // a reset outside the modes
}

// External mode with the port's cable a TAP whose far end, in a Linux
// namespace, sends the test's two frames back as they came (the reflector
// ends after them, or after 10 seconds).
TEST(EmDiag, ExternalModeThroughATapReflector) {
  const std::string missing = linuxpeer::peer::probe({"python3"});
  if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
  const std::string ns = "hvdg_" + std::to_string(getpid()), tap = "hvdg" + std::to_string(getpid());
  linuxpeer::peer peer;
  int fd = -1;
  const std::string e = peer.add_tap(ns, tap, "10.83.0.2/24", 1500, &fd);
  if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
  constexpr int kWire = 2;
  Ctl c({0x100E, 0, 0, {{"wire", std::to_string(kWire)}}});
  const uint8_t tap_side[6] = {0x02, 0x00, 0x00, 0x83, 0x00, 0x01};
  ASSERT_TRUE(board_frameport_attach(kWire, fd, tap_side, 10 + kWire));
  const std::string reflector =
      "import socket,time\n"
      "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(3))\n"
      "s.bind(('" + tap + "',0))\n"
      "s.settimeout(1)\n"
      "open('/tmp/" + tap + ".up','w').close()\n"
      "end=time.time()+10\n"
      "n=0\n"
      "while time.time()<end and n<2:\n"
      "  try:\n"
      "    f,a=s.recvfrom(4096)\n"
      "  except socket.timeout:\n"
      "    continue\n"
      "  if a[2]!=socket.PACKET_OUTGOING and f[12:14]==b'\\xad\\xde':\n"
      "    s.send(f)\n"
      "    n+=1\n";
  FILE *script = fopen(("/tmp/" + tap + ".py").c_str(), "w");
  ASSERT_NE(script, nullptr);
  fputs(reflector.c_str(), script);
  fclose(script);
  ASSERT_EQ(peer.run(ns, "python3 /tmp/" + tap + ".py >/dev/null 2>&1 &"), 0);
  for (int i = 0; i < 3000 && access(("/tmp/" + tap + ".up").c_str(), F_OK) != 0; i++) usleep(1000);
  during_sleep = [&] {
    uint8_t buf[BOARD_FRAME_MAX];
    for (int i = 0; i < 3000 && c.a->diag.expected != 0; i++) {
      board_frameports_poll();
      while (size_t n = board_frameport_recv(kWire, buf, sizeof buf)) {
        (void)board_em_receive(c.port.model, buf, n);
        em_intr(c.a.get());
      }
      usleep(1000);
    }
  };
  ASSERT_EQ(c.mode(2, 1), 0);
  EXPECT_EQ(c.send(2, 3000), 0);
  EXPECT_TRUE(c.returned_intact(3000));
  const bytes &last = c.port.model->tx_frames.back();
  EXPECT_EQ(memcmp(last.data(), "\x02\x00\x00\x00\xFF\x01", 6), 0);
  EXPECT_EQ(c.mode(2, 0), 0);
  board_frameport_detach(kWire);
  (void)unlink(("/tmp/" + tap + ".py").c_str());
  (void)unlink(("/tmp/" + tap + ".up").c_str());
}

TEST(EmCtl, RegisterAccessChecksItsOffsets) {
  Ctl c;
  const struct {
    unsigned long cmd;
    uint32_t offset;
    int rc;
  } rows[] = {
      {EM_IOC_REG_READ, 0x1FFFC, 0}, {EM_IOC_REG_READ, 0x20000, EINVAL}, {EM_IOC_REG_READ, 0x2, EINVAL},
      {EM_IOC_EXT_READ, 0x7FFFC, EINVAL}, {EM_IOC_EXT_READ, 0x1FFFC, 0}, {EM_IOC_EXT_READ, 0x80000, EINVAL},
      {EM_IOC_CFG_READ, 0, ENXIO},  // a port without its device
      {0xC0087A63, 0, EOPNOTSUPP},
  };
  for (const auto &r : rows) {
    em_reg_access ra = {r.offset, 0};
    EXPECT_EQ(c.ioctl(r.cmd, &ra), r.rc) << std::hex << r.cmd << " " << r.offset;
  }
  em_reg_access w = {EM_TIPG, 0x1234};
  EXPECT_EQ(c.ioctl(EM_IOC_REG_WRITE, &w), 0);
  em_reg_access rd = {EM_TIPG, 0};
  EXPECT_EQ(c.ioctl(EM_IOC_REG_READ, &rd), 0);
  EXPECT_EQ(rd.value, 0x1234u);
  EXPECT_EQ(c.ioctl(0x20007A0D, nullptr), 0);
  EXPECT_EQ(em_in_diags, 1);
  EXPECT_EQ(em_devoutput(c.ifd(), packet(frame(60, c.mac))), EBUSY);
  EXPECT_EQ(c.ioctl(0x20007A0E, nullptr), 0);
  EXPECT_EQ(em_in_diags, 0);
  c.a->hw_initialized = 0;
  EXPECT_EQ(c.ioctl(EM_IOC_REG_READ, &rd), ENXIO);
  EXPECT_EQ(c.cdev->si_devsw->d_ioctl(c.cdev, EM_IOC_REG_READ, reinterpret_cast<caddr_t>(&rd), 0, nullptr), EINVAL);
}

}  // namespace
