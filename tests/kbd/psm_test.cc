// The PS/2 mouse on the board's controller: each vendor's identification
// sequence against a board mouse of that model, the output levels, the
// mode's resolution both ways, the device nodes' reads, the sync-loss
// ladder (drop a byte, re-enable, re-initialise), the decoding of the
// models' own packets and the ioctls' bounds.
#include "bus_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "board_kbdc.h"
#include "console.h"
#include "dev/atkbdc/psmvar.h"
#include "support/kernel_threads.h"
#include "support/kmem_hooks.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mouse.h"
#include "sys/poll.h"
#include "kern/device_if.h"
#include "isa/isavar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "sys/uio.h"

namespace {

class Psm : public BusMachine {
 protected:
  console_capture *cap_ = nullptr;
  struct psm_softc *sc = nullptr;
  std::string boot_text;
  // The controller and its mouse of this board model, probed and attached.
  void start(const std::string &model, const std::string &flags = "", bool synaptics = false) {
    psm_loglevel = 0;
    psm_synaptics_support = synaptics ? 1 : 0;
    std::vector<std::string> env = {"hint.atkbdc.0.at=isa", "hint.atkbdc.0.port=0x060", "hint.psm.0.at=atkbdc",
                                    "hint.psm.0.irq=12"};
    if (!flags.empty()) env.push_back("hint.psm.0.flags=" + flags);
    machine({{"mouse", model}}, env);
    // The interrupt's thread is a kernel process.
    kernel_threads_start();
    disable_intr();
    cap_ = new console_capture;
    add("isa", &isahint_driver);
    add("isa", &atkbdc_isa_driver);
    add("atkbdc", &psm_driver);
    (void)configure();
    isa_probe_children(find("isa", 0));
    boot_text = cap_->text();
    sc = psm_softc_of(0);
  }
  void TearDown() override {
    if (sc != nullptr && (sc->state & PSM_OPEN)) (void)psm_cdevsw.d_close(sc->dev, 0, 0, curthread);
    if (cap_ != nullptr && HasFailure()) fprintf(stderr, "%s", cap_->text().c_str());
    delete cap_;
    BusMachine::TearDown();
  }
  void open_mouse() { ASSERT_EQ(psm_cdevsw.d_open(sc->dev, FREAD, 0, curthread), 0); }
  int ioctl(u_long cmd, void *arg) {
    return psm_cdevsw.d_ioctl(sc->dev, cmd, static_cast<caddr_t>(arg), FREAD, curthread);
  }
  // The mouse sends these bytes; the interrupt and the packet processing run.
  void send(const std::vector<uint8_t> &bytes) {
    board_kbdc_inject(bytes, true);
    psmintr(sc);
    if (sc->state & PSM_SOFTARMED) {
      untimeout(psmsoftintr, sc, sc->softcallout);
      psmsoftintr(sc);
    }
  }
  // What a read of the node gives: the bytes, or the error.
  int read(struct cdev *dev, std::vector<uint8_t> *out, size_t len = 64) {
    out->assign(len, 0);
    struct iovec iov = {out->data(), static_cast<uint32_t>(len)};
    struct uio u = {&iov, 1, 0, static_cast<int32_t>(len), SEG_SYS, DIR_READ, curthread};
    int error = psm_cdevsw.d_read(dev, &u, 0);
    out->resize(len - static_cast<size_t>(u.remaining));
    return error;
  }
  static std::string logged() {
    std::string text;
    for (auto &[pri, line] : kmem::log()) text += line;
    return text;
  }
};

struct model_row {
  const char *board;
  bool synaptics;
  const char *line;  // the attach line
  int model, buttons, packetsize, hwid;
};

void PrintTo(const model_row &r, std::ostream *os) { *os << r.board; }

class PsmModels : public Psm, public ::testing::WithParamInterface<model_row> {};

// Every row of the model table found on a mouse that answers its sequence
// (and a touchpad without touchpad support taken as a plain mouse).
TEST_P(PsmModels, IdentifiedByItsSequence) {
  const model_row &r = GetParam();
  start(r.board, "", r.synaptics);
  ASSERT_NE(sc, nullptr);
  EXPECT_NE(boot_text.find(r.line), std::string::npos) << boot_text;
  EXPECT_EQ(sc->hw.model, r.model);
  EXPECT_EQ(sc->hw.buttons, r.buttons);
  EXPECT_EQ(sc->mode.packetsize, r.packetsize);
  EXPECT_EQ(sc->hw.hwid, r.hwid);
  EXPECT_EQ(sc->hw.iftype, MOUSE_IF_PS2);
  EXPECT_TRUE(sc->state & PSM_VALID);
  EXPECT_EQ(board_kbdc_command_byte() & 0x22, 0x20) << "port and interrupt off until opened";
}

const model_row kModels[] = {
    {"generic", false, "psm0: model Generic PS/2 mouse, device ID 0\n", MOUSE_MODEL_GENERIC, 2, 3, 0},
    {"netmouse", false, "psm0: model NetMouse/NetScroll Optical, device ID 0\n", MOUSE_MODEL_NET, 2, 4, 0},
    {"netscroll", false, "psm0: model NetScroll, device ID 0\n", MOUSE_MODEL_NETSCROLL, 4, 6, 0},
    {"mouseman", false, "psm0: model MouseMan+, device ID 0\n", MOUSE_MODEL_MOUSEMANPLUS, 3, 3, 0x5200},
    {"explorer", false, "psm0: model IntelliMouse Explorer, device ID 4\n", MOUSE_MODEL_EXPLORER, 5, 4, 4},
    {"4d", false, "psm0: model 4D Mouse, device ID 6\n", MOUSE_MODEL_4D, 3, 3, 6},
    {"4dplus", false, "psm0: model 4D+ Mouse, device ID 8\n", MOUSE_MODEL_4DPLUS, 4, 3, 8},
    {"intellimouse", false, "psm0: model IntelliMouse, device ID 3\n", MOUSE_MODEL_INTELLI, 3, 4, 3},
    {"glidepoint", false, "psm0: model GlidePoint, device ID 0\n", MOUSE_MODEL_GLIDEPOINT, 3, 3, 0},
    {"thinking", false, "psm0: model ThinkingMouse, device ID 0\n", MOUSE_MODEL_THINK, 2, 3, 0},
    {"versapad", false, "psm0: model VersaPad, device ID 0\n", MOUSE_MODEL_VERSAPAD, 2, 6, 0},
    {"synaptics", true, "psm0: model Synaptics Touchpad, device ID 0\n", MOUSE_MODEL_SYNAPTICS, 4, 6, 0},
    {"synaptics", false, "psm0: model Generic PS/2 mouse, device ID 0\n", MOUSE_MODEL_GENERIC, 2, 3, 0},
};
INSTANTIATE_TEST_SUITE_P(Rows, PsmModels, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<model_row> &i) {
                           std::string n = std::string(i.param.board) + (i.param.synaptics ? "_support" : "");
                           std::replace(n.begin(), n.end(), '4', 'F');
                           return n;
                         });

TEST_F(Psm, TheTouchpadsCapabilitiesAreKept) {
  start("synaptics", "", true);
  synapticshw_t syn = {};
  open_mouse();
  ASSERT_EQ(ioctl(MOUSE_SYN_GETHWINFO, &syn), 0);
  EXPECT_EQ(syn.infoMajor, 6);
  EXPECT_EQ(syn.infoMinor, 2);
  EXPECT_EQ(syn.infoNewAbs, 1);
  EXPECT_EQ(syn.capExtended, 1);
  EXPECT_EQ(syn.capFourButtons, 1);
  EXPECT_EQ(syn.capPalmDetect, 1);
  EXPECT_EQ(sc->syn_squelch_level, 3);
  // The mode byte was set with the extended form, then rate 20.
  const std::vector<int> &log = board_kbdc_mouse_log();
  const std::vector<int> mode = {0xe8, 0x103, 0xe8, 0x100, 0xe8, 0x100, 0xe8, 0x101, 0xf3, 0x114};
  EXPECT_NE(std::search(log.begin(), log.end(), mode.begin(), mode.end()), log.end());
}

// The touchpad's tuning is the superuser's: a user may read it but not
// change it.
TEST_F(Psm, OnlyTheSuperuserTunesTheTouchpad) {
  start("synaptics", "", true);
  struct ucred *root = curthread->td_ucred;
  struct ucred *user = crdup(root);
  user->cr_uid = user->cr_ruid = 1000;
  for (const char *name : {"directional_scrolls", "low_speed_threshold", "min_movement", "squelch_level"}) {
    const std::string node = std::string("hw.psm.synaptics.") + name;
    int v = 7, old = -1;
    size_t len = sizeof old;
    curthread->td_ucred = user;
    EXPECT_EQ(kernel_sysctlbyname(curthread, node.c_str(), &old, &len, nullptr, 0, nullptr, 0), 0) << node;
    EXPECT_EQ(kernel_sysctlbyname(curthread, node.c_str(), nullptr, nullptr, &v, sizeof v, nullptr, 0), EPERM)
        << node;
    curthread->td_ucred = root;
    EXPECT_EQ(kernel_sysctlbyname(curthread, node.c_str(), nullptr, nullptr, &v, sizeof v, nullptr, 0), 0) << node;
  }
  EXPECT_EQ(sc->syn_squelch_level, 7);
  EXPECT_EQ(sc->syn_min_movement, 7);
  crfree(user);
}

// Level 1 of a generic mouse with acceleration 3: raw dx 30 is 300, clamped
// to 255 and split 127 + 128; the left button down gives 0x83 and the
// extra buttons all up 0x7F.
TEST_F(Psm, LevelsRewriteThePacket) {
  start("generic", "0x30");
  open_mouse();
  EXPECT_EQ(board_kbdc_command_byte() & 0x22, 0x02) << "port and interrupt on while open";
  int level = 1;
  ASSERT_EQ(ioctl(MOUSE_SETLEVEL, &level), 0);
  send({0x09, 30, 0});
  std::vector<uint8_t> got;
  ASSERT_EQ(read(sc->dev, &got), 0);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x83, 127, 0, 128, 0, 0, 0, 0x7f}));
  mousestatus_t st = {};
  ASSERT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  EXPECT_EQ(st.dx, 300);
  EXPECT_EQ(st.button, MOUSE_BUTTON1DOWN);
  EXPECT_EQ(st.flags, static_cast<int>(MOUSE_POSCHANGED | MOUSE_BUTTON1DOWN));
  ASSERT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  EXPECT_EQ(st.dx, 0) << "a read clears it";
  EXPECT_EQ(st.obutton, MOUSE_BUTTON1DOWN);

  level = 0;
  ASSERT_EQ(ioctl(MOUSE_SETLEVEL, &level), 0);
  send({0x0a, 0, 0x05});  // right button, dy 5 (acceleration: 25 / 3 = 8)
  ASSERT_EQ(read(sc->dev, &got), 0);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x0a, 0, 8}));
  ASSERT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  level = 2;
  ASSERT_EQ(ioctl(MOUSE_SETLEVEL, &level), 0);
  send({0x38, 0xfe, 0xff});
  ASSERT_EQ(read(sc->dev, &got), 0);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x38, 0xfe, 0xff})) << "the device's own packet";
  ASSERT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  EXPECT_EQ(st.dx, -1) << "-2 squared / 3 is 1, the sign kept";
  EXPECT_EQ(st.dy, -1);
  EXPECT_EQ(read(sc->dev, &got), EWOULDBLOCK) << "the non-blocking node with nothing queued";
  level = 3;
  EXPECT_EQ(ioctl(MOUSE_SETLEVEL, &level), EINVAL);
}

TEST_F(Psm, TheModesResolutionGoesToTheDeviceAndBack) {
  start("generic");
  open_mouse();
  mousemode_t m = {};
  ASSERT_EQ(ioctl(MOUSE_GETMODE, &m), 0);
  EXPECT_EQ(m.rate, 100);
  EXPECT_EQ(m.resolution, MOUSE_RES_MEDIUMHIGH) << "the device's 2";
  EXPECT_EQ(m.syncmask[0], 0) << "sync bits not learned yet";
  struct {
    int rate, resolution, level, accel;
    int error;
    int device_res, mode_res, mode_rate;
  } cases[] = {
      {-1, 150, -1, -1, 0, 2, MOUSE_RES_MEDIUMHIGH, 100},
      {40, 20, -1, -1, 0, 0, MOUSE_RES_LOW, 40},
      {0, 0, -1, -1, 0, 2, MOUSE_RES_MEDIUMHIGH, 100},  // both defaults
      {-1, 220, 1, 2, 0, 3, MOUSE_RES_HIGH, 100},
      {-1, MOUSE_RES_MEDIUMLOW, -1, -1, 0, 1, MOUSE_RES_MEDIUMLOW, 100},
      {256, -1, -1, -1, EINVAL, 1, MOUSE_RES_MEDIUMLOW, 100},
      {-2, -1, -1, -1, EINVAL, 1, MOUSE_RES_MEDIUMLOW, 100},
      {-1, 255, -1, -1, EINVAL, 1, MOUSE_RES_MEDIUMLOW, 100},
      {-1, -1, 3, -1, EINVAL, 1, MOUSE_RES_MEDIUMLOW, 100},
      {-1, -1, -1, -2, EINVAL, 1, MOUSE_RES_MEDIUMLOW, 100},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " resolution " << c.resolution);
    mousemode_t set = {0, c.rate, c.resolution, c.accel, c.level, 0, {0, 0}};
    EXPECT_EQ(ioctl(MOUSE_SETMODE, &set), c.error);
    EXPECT_EQ(board_kbdc_mouse_resolution(), c.device_res);
    ASSERT_EQ(ioctl(MOUSE_GETMODE, &m), 0);
    EXPECT_EQ(m.resolution, c.mode_res);
    EXPECT_EQ(m.rate, c.mode_rate);
  }
  EXPECT_EQ(m.level, 1);
  EXPECT_EQ(m.protocol, MOUSE_PROTO_SYSMOUSE);
  EXPECT_EQ(m.packetsize, 8);
  EXPECT_EQ(m.accelfactor, 2);
  // The old form: resolution 4 (high) is the device's 3.
  struct old_mousemode om = {0, -1, 4, -1};
  ASSERT_EQ(ioctl(OLD_MOUSE_SETMODE, &om), 0);
  EXPECT_EQ(board_kbdc_mouse_resolution(), 3);
  ASSERT_EQ(ioctl(OLD_MOUSE_GETMODE, &om), 0);
  EXPECT_EQ(om.protocol, MOUSE_PROTO_SYSMOUSE);
  EXPECT_EQ(om.resolution, 3);

  // The device's own status bytes, at most 16.
  mousedata_t d = {3, {}};
  ASSERT_EQ(ioctl(MOUSE_READSTATE, &d), 0);
  EXPECT_EQ(d.len, 3);
  EXPECT_EQ(d.buf[1], 3);
  EXPECT_EQ(d.buf[2], 100);
  d.len = 17;
  EXPECT_EQ(ioctl(MOUSE_READDATA, &d), EINVAL);
  mousevar_t v = {};
  ASSERT_EQ(ioctl(MOUSE_GETVARS, &v), 0);
  EXPECT_EQ(v.var[0], MOUSE_VARS_PS2_SIG);
  EXPECT_EQ(ioctl(MOUSE_SETVARS, &v), ENODEV);
  synapticshw_t syn;
  EXPECT_EQ(ioctl(MOUSE_SYN_GETHWINFO, &syn), EINVAL) << "not a touchpad";
  EXPECT_EQ(ioctl(_IO('M', 77), nullptr), ENOTTY);
  EXPECT_EQ(psm_cdevsw.d_open(sc->bdev, FREAD, 0, curthread), EBUSY) << "one opener";
}

// A 3-byte mouse out of step: the first two bad packets drop a byte each,
// the third re-enables the device, the sixth re-initialises it.
TEST_F(Psm, SyncLossClimbsTheRecoveryLadder) {
  start("generic");
  open_mouse();
  send({0x08, 1, 1});  // the sync bits are learned: 0x08 & 0xc0 = 0
  EXPECT_EQ(sc->mode.syncmask[1], 0);
  std::vector<uint8_t> got;
  ASSERT_EQ(read(sc->dev, &got), 0);
  EXPECT_EQ(got.size(), 3u);
  psm_loglevel = 1;
  auto count = [](int cmd) {
    const std::vector<int> &l = board_kbdc_mouse_log();
    return std::count(l.begin(), l.end(), cmd);
  };
  long enables = count(0xf4), resets = count(0xff);
  std::vector<int> reenable_at, reset_at;
  for (int i = 1; i <= 10; i++) {
    send({0xc8});
    if (count(0xf4) > enables && reenable_at.empty()) reenable_at.push_back(i);
    if (count(0xff) > resets) {
      reset_at.push_back(i);
      break;
    }
  }
  EXPECT_EQ(reenable_at, (std::vector<int>{5})) << "3 bytes, then one more for each dropped byte";
  EXPECT_EQ(reset_at, (std::vector<int>{10}));
  std::string log = logged();
  EXPECT_NE(log.find("psmintr: discard a byte (1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("psmintr: re-enable the mouse.\n"), std::string::npos);
  EXPECT_NE(log.find("psmintr: reset the mouse.\n"), std::string::npos);
  EXPECT_TRUE(sc->state & PSM_OPEN) << "re-opened after the reset";
  EXPECT_TRUE(sc->flags & PSM_NEED_SYNCBITS);
  EXPECT_EQ(read(sc->dev, &got), EWOULDBLOCK) << "the bad bytes reached nobody";
  EXPECT_EQ(board_kbdc_command_byte() & 0x22, 0x02);
}

// A touchpad with touchpad support: a touch and a lift within the tap
// time-out is a tap (button 3 for a lift of width 0); a packet whose check
// bits are wrong is skipped whole.
TEST_F(Psm, ATouchpadTapIsAButton) {
  start("synaptics", "", true);
  open_mouse();
  int level = 2;
  ASSERT_EQ(ioctl(MOUSE_SETLEVEL, &level), 0);
  mousestatus_t st = {};
  send({0x80, 0, 0, 0xc0, 0, 0});  // no finger; the sync bits are learned
  ASSERT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  send({0x90, 0x11, 50, 0xc0, 0x00, 0x00});  // a finger, width 4, pressure 50
  EXPECT_TRUE(sc->flags & PSM_FLAGS_FINGERDOWN);
  EXPECT_EQ(sc->xold, 0x100);
  EXPECT_EQ(sc->yold, 0x100);
  send({0x90, 0x11, 50, 0x44, 0x00, 0x00});  // byte 3's check bits wrong
  EXPECT_EQ(sc->xold, 0x100) << "skipped";
  send({0x80, 0, 0, 0xc0, 0, 0});  // the lift
  EXPECT_FALSE(sc->flags & PSM_FLAGS_FINGERDOWN);
  ASSERT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  EXPECT_EQ(st.button, MOUSE_BUTTON3DOWN);
  EXPECT_EQ(st.flags & MOUSE_BUTTON3DOWN, MOUSE_BUTTON3DOWN);
}

// A finger moving slowly: the running averages of its steps start from
// the first step, so steady steps add one each to the squelch and only
// every third of them moves the pointer (squelch level 3).
TEST_F(Psm, ATouchpadSquelchesSlowSteadySteps) {
  start("synaptics", "", true);
  open_mouse();
  int level = 2;
  ASSERT_EQ(ioctl(MOUSE_SETLEVEL, &level), 0);
  mousestatus_t st = {};
  send({0x80, 0, 0, 0xc0, 0, 0});                // no finger; the sync bits are learned
  send({0x90, 0x11, 50, 0xc0, 0x00, 0x00});      // the finger lands at (0x100, 0x100)
  ASSERT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  const int expected_dx[] = {0, 0, 1};
  for (int i = 0; i < 3; i++) {
    const uint8_t at = static_cast<uint8_t>(8 * (i + 1));
    send({0x90, 0x11, 50, 0xc0, at, at});        // 8 units on each axis
    ASSERT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
    EXPECT_EQ(st.dx, expected_dx[i]) << "step " << i + 1;
  }
}

// Poll sees queued packets; detach waits for the last close; the resume
// hook re-initialises only a mouse configured for it (the VersaPad is).
TEST_F(Psm, PollDetachAndResume) {
  start("versapad");
  EXPECT_EQ(sc->config & 0x6000, 0x6000);
  open_mouse();
  EXPECT_EQ(psm_cdevsw.d_poll(sc->dev, POLLIN, curthread), 0);
  send({0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(psm_cdevsw.d_poll(sc->dev, POLLIN | POLLRDNORM, curthread), POLLIN | POLLRDNORM);
  device_t dev = find("psm", 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(DEVICE_DETACH(dev), EBUSY) << "open";
  long resets = std::count(board_kbdc_mouse_log().begin(), board_kbdc_mouse_log().end(), 0xff);
  EXPECT_EQ(DEVICE_RESUME(dev), 0);
  EXPECT_EQ(std::count(board_kbdc_mouse_log().begin(), board_kbdc_mouse_log().end(), 0xff), resets + 1)
      << "initialised again";
  EXPECT_TRUE(sc->state & PSM_OPEN);
  EXPECT_EQ(board_kbdc_command_byte() & 0x22, 0x02) << "and opened again";
  ASSERT_EQ(psm_cdevsw.d_close(sc->dev, 0, 0, curthread), 0);
  EXPECT_EQ(board_kbdc_command_byte() & 0x22, 0x20);
  EXPECT_EQ(DEVICE_DETACH(dev), 0);
  EXPECT_EQ(sc->dev, nullptr);
}

// A mouse that no longer resets when the resume initialises it again is
// gone: its port and interrupt are switched off, open or not.
TEST_F(Psm, AMouseGoneAtResumeLeavesItsPortOff) {
  start("versapad");
  open_mouse();
  ASSERT_EQ(board_kbdc_command_byte() & 0x22, 0x02);
  board_kbdc_mouse_script({{0xff, {0xfc}}});
  device_t dev = find("psm", 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(DEVICE_RESUME(dev), ENXIO);
  EXPECT_EQ(sc->state & PSM_VALID, 0);
  EXPECT_EQ(board_kbdc_command_byte() & 0x22, 0x20) << "auxiliary port and interrupt off";
  EXPECT_NE(logged().find("psm0: the aux device has gone! (reinitialize).\n"), std::string::npos) << logged();
}

// The Plug and Play mouse port: its ids match (logical or compatible), a
// port without an interrupt takes the mouse's hint and says so, and with
// the controller attached the port only hands its interrupt to the mouse.
TEST_F(Psm, ThePlugAndPlayPortTakesTheMousesInterrupt) {
  start("generic");
  add("isa", &psmcpnp_driver);
  device_t isa0 = find("isa", 0);
  struct {
    uint32_t logical, compat;
    bool found;
  } cases[] = {
      {pnp_id("PNP0F13"), 0, true},
      {pnp_id("SYN0002"), 0, true},
      {pnp_id("ABC0001"), pnp_id("PNP0F03"), true},
      {pnp_id("PNP0303"), 0, false},  // the controller itself
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.logical);
    device_t dev = BUS_ADD_CHILD(isa0, ISA_ORDER_PNP, nullptr, -1);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(isa_set_vendorid(dev, c.logical), 0);
    ASSERT_EQ(isa_set_logicalid(dev, c.logical), 0);
    if (c.compat != 0) ASSERT_EQ(isa_set_compatid(dev, c.compat), 0);
    std::string out;
    int error;
    {
      console_capture con;
      error = device_probe_and_attach(dev);
      out = con.text();
    }
    EXPECT_EQ(error == 0, c.found) << out;
    if (!c.found) continue;
    EXPECT_STREQ(device_get_name(dev), "psmcpnp");
    EXPECT_NE(out.find("irq resource info is missing; assuming irq 12\n"), std::string::npos) << out;
    EXPECT_EQ(bus_get_resource_start(dev, SYS_RES_IRQ, 0), 12u);
    EXPECT_TRUE(sc->state & PSM_VALID) << "the mouse stays as it was";
  }
}

// The models' own packets, decoded (level 2 keeps them; the status has
// the buttons and the movement).
struct packet_row {
  const char *name, *board;
  std::vector<uint8_t> learn, packet;
  int button, dx, dy, dz;
  std::vector<uint8_t> out = {};  // what a reader gets, when not the packet
};

void PrintTo(const packet_row &r, std::ostream *os) { *os << r.name; }

class PsmPackets : public Psm, public ::testing::WithParamInterface<packet_row> {};

TEST_P(PsmPackets, DecodedIntoTheStatus) {
  const packet_row &c = GetParam();
  start(c.board);
  open_mouse();
  int level = 2;
  ASSERT_EQ(ioctl(MOUSE_SETLEVEL, &level), 0);
  send(c.learn);
  mousestatus_t st = {};
  ASSERT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  std::vector<uint8_t> got;
  ASSERT_EQ(read(sc->dev, &got), 0);
  send(c.packet);
  ASSERT_EQ(read(sc->dev, &got), 0);
  EXPECT_EQ(got, c.out.empty() ? c.packet : c.out) << "level 2 passes the packet on";
  ASSERT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  EXPECT_EQ(st.button, c.button);
  EXPECT_EQ(st.dx, c.dx);
  EXPECT_EQ(st.dy, c.dy);
  EXPECT_EQ(st.dz, c.dz);
}

const packet_row kPackets[] = {
    {"IntelliMouseWheel", "intellimouse", {0x08, 0, 0, 0}, {0x69, 2, 0xfd, 0xff},
     MOUSE_BUTTON1DOWN | MOUSE_BUTTON4DOWN, 2, -3, -1},
    {"IntelliMouseWheelOutOfRange", "intellimouse", {0x08, 0, 0, 0}, {0x08, 0, 0, 0x40}, 0, 0, 0, 0},
    {"Explorer", "explorer", {0x08, 0, 0, 0}, {0x0c, 0, 0, 0x2e}, MOUSE_BUTTON2DOWN | MOUSE_BUTTON5DOWN, 0, 0, -2},
    {"NetScroll", "netscroll", {0x08, 0, 0, 0, 0, 0}, {0x08, 0, 0, 0x12, 0xfc, 0}, MOUSE_BUTTON4DOWN, 0, 0, -4},
    {"FourD", "4d", {0x08, 0, 0}, {0x3a, 0x80, 0x7f}, MOUSE_BUTTON3DOWN, -128, 127, -1},
    {"FourDPlusWheel", "4dplus", {0x08, 0, 0}, {0x38, 0x05, 0x0e}, MOUSE_BUTTON4DOWN, 0, 0, -2},
    {"GlidePointTap", "glidepoint", {0x08, 0, 0}, {0x00, 1, 1}, MOUSE_BUTTON4DOWN, 1, 1, 0},
    {"ThinkingMouse", "thinking", {0x08, 0, 0}, {0x49, 0x01, 0}, MOUSE_BUTTON1DOWN | MOUSE_BUTTON4DOWN, 0x81, 0, 0,
     {0x49, 0x81, 0}},  // bit 0x40 is the x value's high bit
    {"MouseManExtended", "mouseman", {0x08, 0, 0}, {0xc8, 0xde, 0x13}, MOUSE_BUTTON4DOWN, 0, 0, 3},
};
INSTANTIATE_TEST_SUITE_P(Models, PsmPackets, ::testing::ValuesIn(kPackets),
                         [](const ::testing::TestParamInfo<packet_row> &i) { return std::string(i.param.name); });

}  // namespace
