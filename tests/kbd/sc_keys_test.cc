// The screen console's keyboard on the board's i8042 with the AT keyboard:
// typed scan codes reach the shown terminal, the hot keys switch terminals,
// reboot, suspend, enter the debugger or panic, scroll lock browses the
// history and holds output, a process-controlled terminal switches only by
// its process's answer and a waiter sleeps until its terminal is shown; the
// screen timer keeps the idle flag; the console's own ioctls, its bells,
// tones and fonts answer as their table says. Bells, reboots and the
// signals of the process that controls a terminal are recorded, not made;
// speaker tones are recorded and reach the board's speaker.
#include "bus_fixture.h"

#include <string>
#include <utility>
#include <vector>

#include "board_kbdc.h"
#include "board_vga.h"
#include "console.h"
#include "support/kernel_threads.h"
#include "dev/atkbdc/atkbdreg.h"
#include "dev/fb/fbreg.h"
#include "dev/syscons/sctermvar.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "sys/clist.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/power.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ucred.h"

extern std::vector<std::string> kdb_entries;

namespace {

struct beep {
  int pitch, period;
  bool operator==(const beep &o) const { return pitch == o.pitch && period == o.period; }
};
std::vector<beep> beeps;
std::vector<int> tones;  // sc_tone calls
std::vector<int> shutdowns;
struct proc controller = {};
bool controller_dead;
std::vector<int> signals_to_controller;

}  // namespace

extern "C" int __wrap_sysbeep(int pitch, int period) {
  beeps.push_back({pitch, period});
  return 0;
}
extern "C" int __real_sc_tone(int hertz);
extern "C" int __wrap_sc_tone(int hertz) {
  tones.push_back(hertz);
  return __real_sc_tone(hertz);
}
extern "C" void __wrap_shutdown_nice(int howto) { shutdowns.push_back(howto); }
extern "C" void __real_halvern_psignal(struct proc *p, int sig);
extern "C" void __wrap_halvern_psignal(struct proc *p, int sig) {
  if (p == &controller) {
    signals_to_controller.push_back(sig);
    return;
  }
  __real_halvern_psignal(p, sig);
}
extern "C" struct proc *__real_pfind(pid_t pid);
extern "C" struct proc *__wrap_pfind(pid_t pid) {
  if (controller.p_pid != 0 && pid == controller.p_pid) {
    if (controller_dead) return nullptr;
    PROC_LOCK(&controller);
    return &controller;
  }
  return __real_pfind(pid);
}

namespace sc_keys_test {

constexpr uint8_t kKeyAlt = 0x38, kKeyCtrl = 0x1d, kKeyEsc = 0x01, kKeyScrollLock = 0x46, kKeyPageUp = 0x49, kKeyF1 = 0x3b;
constexpr uint8_t kKeyRelease = 0x80;
constexpr uint8_t kKeySpace = 0x39;
// Pause (key number 104) sends a sequence of its own, release included.
const std::vector<uint8_t> kKeyPause = {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5};
constexpr int kSigRel = 30, kSigAcq = 31;

std::vector<uint8_t> tap(uint8_t code) { return {code, static_cast<uint8_t>(code | kKeyRelease)}; }
std::vector<uint8_t> with(uint8_t modifier, std::vector<uint8_t> keys) {
  std::vector<uint8_t> v{modifier};
  v.insert(v.end(), keys.begin(), keys.end());
  v.push_back(static_cast<uint8_t>(modifier | kKeyRelease));
  return v;
}
// Alt and function key n: terminal n - 1.
std::vector<uint8_t> alt_f(int n) { return with(kKeyAlt, tap(static_cast<uint8_t>(kKeyF1 + n - 1))); }

class syscons_keys : public BusMachine {
 protected:
  struct sc_softc *sc = nullptr;
  struct thread td = {};
  struct ucred cred = {};
  struct trapframe frame = {};

  void SetUp() override {
    machine({{"vga", "vga"}}, {"hint.atkbdc.0.at=isa", "hint.atkbdc.0.port=0x060", "hint.atkbd.0.at=atkbdc",
                               "hint.atkbd.0.irq=1"});
    if (kernel_threads_) kernel_threads_start();
    if (!eventhandler_lists_initted) eventhandler_init(nullptr);
    fresh_msgbuf(16384);
    vid_malloc = 1;
    vga_test_reset();
    (void)vid_configure(0);
    ASSERT_EQ(atkbd_configure(0), 1);
    sc_console_unit = 0;
    scinit(0, SC_KERNEL_CONSOLE);
    ASSERT_EQ(sc_attach_unit(0, SC_KERNEL_CONSOLE), 0);
    cold = 0;
    sc = sc_console->sc;
    ASSERT_NE(sc->kbd, nullptr) << "the console unit takes the AT keyboard";
    beeps.clear();
    tones.clear();
    shutdowns.clear();
    kdb_entries.clear();
    signals_to_controller.clear();
    controller = proc{};
    controller_dead = false;
    mtx_init(&controller.p_mtx, "process lock", nullptr, MTX_DEF);
    td.td_proc = &controller;
    td.td_ucred = &cred;
    td.td_frame = &frame;
    // The console's terminal is open, as init holds it.
    if (open_console_) {
      struct cdev *ctl = sc_console_tty->t_dev;
      ASSERT_EQ(ctl->si_devsw->d_open(ctl, FREAD | FWRITE | O_NONBLOCK, 0, curthread), 0);
    }
  }
  bool open_console_ = true;
  bool kernel_threads_ = false;  // callers that sleep run as thread 0
  void TearDown() override {
    controller.p_pid = 0;
    sccnterm(&sc_consdev);
    scterm(0, SC_KERNEL_CONSOLE);
    sc_console_unit = -1;
    cold = 1;
    BusMachine::TearDown();
  }
  void type(const std::vector<uint8_t> &codes) {
    board_kbdc_inject(codes, false);
    ASSERT_EQ(sckbdevent(sc->kbd, KBDIO_KEYINPUT, sc), 0);
  }
  struct tty *vty(int i) { return sc->dev[i]; }
  void open(int i) { ASSERT_EQ(vty(i)->t_dev->si_devsw->d_open(vty(i)->t_dev, FREAD | FWRITE | O_NONBLOCK, 0, curthread), 0); }
  int shown() { return sc->cur_scp->index; }
  int ioctl(int i, u_long cmd, void *arg, struct thread *t = nullptr) {
    struct cdev *dev = vty(i)->t_dev;
    return scioctl(dev, cmd, static_cast<caddr_t>(arg), FREAD | FWRITE, t);
  }
  static std::string input(struct tty *tp) {
    std::string s;
    for (int c; (c = getc(&tp->t_rawq)) >= 0;) s += static_cast<char>(c);
    return s;
  }
  static void output(struct tty *tp, const std::string &bytes) {
    ASSERT_EQ(b_to_q(bytes.data(), static_cast<int>(bytes.size()), &tp->t_outq), 0);
    (void)ttstart(tp);
  }
  static std::string row(struct scr_stat *scp, int r) {
    std::string s;
    for (int c = 0; c < scp->xsize; c++) s += static_cast<char>(sc_vtb_getc(&scp->vtb, r * scp->xsize + c));
    size_t end = s.find_last_not_of(std::string(" \0", 2));
    return end == std::string::npos ? "" : s.substr(0, end + 1);
  }
  // Maps key number 104 (pause) to a special action in every state.
  void map_pause_to(int action) {
    keyent_t &k = sc->kbd->kb_keymap->key[104];
    for (auto &m : k.map) m = static_cast<uint8_t>(action);
    k.spcl = 0xff;
  }
};

TEST_F(syscons_keys, TypedKeysReachTheShownTerminal) {
  open(1);
  type(alt_f(2));
  ASSERT_EQ(shown(), 1);
  type(tap(0x1e));                    // a
  type(with(0x2a, tap(0x1e)));        // shift-a
  type(tap(kKeyF1));                     // a function key sends its string
  std::string got = input(vty(1));
  EXPECT_EQ(got.substr(0, 2), "aA");
  EXPECT_EQ(got.substr(2), std::string(reinterpret_cast<const char *>(fkey_tab[0].str), fkey_tab[0].len));
  EXPECT_EQ(input(vty(0)), "") << "terminal 0 is not shown";
}

TEST_F(syscons_keys, SwitchKeysChangeTheShownTerminal) {
  open(1);
  struct {
    const char *what;
    std::vector<uint8_t> keys;
    bool lock;
    int shown;
    int beeps;
  } cases[] = {
      {"alt-F2 shows the open terminal 1", alt_f(2), false, 1, 0},
      {"alt-F6: terminal 5 is closed and only rings", alt_f(6), false, 1, 1},
      {"alt-F1: the console's terminal", alt_f(1), false, 0, 0},
      {"with switching locked alt-F2 rings", alt_f(2), true, 0, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    int lock = c.lock ? 1 : 0;
    ASSERT_EQ(ioctl(0, 0x8004760a, &lock), 0);
    beeps.clear();
    type(c.keys);
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(static_cast<int>(beeps.size()), c.beeps);
    EXPECT_EQ(sc->switch_in_progress, 0);
  }
  EXPECT_EQ(sc_switch_scr(sc, 1), EPERM) << "locked";
}

TEST_F(syscons_keys, SystemKeysActOnlyWhenEnabled) {
  struct {
    const char *what;
    int action;
    int *knob;
    std::vector<int> shutdowns;
    size_t debugger;
  } cases[] = {
      {"reboot", RBT, &enable_reboot, {0}, 0},
      {"halt", HALT, &enable_reboot, {RB_HALT}, 0},
      {"power off", PDWN, &enable_reboot, {RB_HALT | RB_POWEROFF}, 0},
      {"debugger", DBG, &enable_kdbkey, {}, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    map_pause_to(c.action);
    for (int on : {1, 0}) {
      shutdowns.clear();
      kdb_entries.clear();
      *c.knob = on;
      type(kKeyPause);
      EXPECT_EQ(shutdowns, on ? c.shutdowns : std::vector<int>{});
      EXPECT_EQ(kdb_entries.size(), on ? c.debugger : 0);
      if (on && c.debugger) EXPECT_EQ(kdb_entries[0], "manual escape to debugger");
    }
    *c.knob = 1;
  }
  // The default map's control-alt-escape.
  kdb_entries.clear();
  type(with(kKeyCtrl, with(kKeyAlt, tap(kKeyEsc))));
  ASSERT_EQ(kdb_entries.size(), 1u);
}

// Suspend and stand-by go to the power-management hook whatever the
// reboot knob says; without a hook they do nothing. Either way the key is
// the console's, not the terminal's.
std::vector<std::pair<u_long, int>> pm_requests;
void record_pm(u_long cmd, void *, int state) { pm_requests.emplace_back(cmd, state); }

TEST_F(syscons_keys, SuspendAndStandByKeysAskThePowerHook) {
  struct {
    const char *what;
    int action;
    bool hook;
    int reboot_keys;
    std::vector<std::pair<u_long, int>> requests;
  } cases[] = {
      {"suspend", SUSP, true, 1, {{POWER_CMD_SUSPEND, POWER_SLEEP_STATE_SUSPEND}}},
      {"stand-by", STBY, true, 1, {{POWER_CMD_SUSPEND, POWER_SLEEP_STATE_STANDBY}}},
      {"suspend, reboot keys off", SUSP, true, 0, {{POWER_CMD_SUSPEND, POWER_SLEEP_STATE_SUSPEND}}},
      {"stand-by, reboot keys off", STBY, true, 0, {{POWER_CMD_SUSPEND, POWER_SLEEP_STATE_STANDBY}}},
      {"suspend without power management", SUSP, false, 1, {}},
      {"stand-by without power management", STBY, false, 1, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    power_test_reset();
    if (c.hook) ASSERT_EQ(power_pm_register(1, record_pm, nullptr), 0);
    pm_requests.clear();
    enable_reboot = c.reboot_keys;
    map_pause_to(c.action);
    type(kKeyPause);
    EXPECT_EQ(pm_requests, c.requests);
    EXPECT_TRUE(shutdowns.empty());
    EXPECT_EQ(input(vty(0)), "") << "the key is consumed";
  }
  enable_reboot = 1;
  // The default map's control-alt-space.
  power_test_reset();
  ASSERT_EQ(power_pm_register(1, record_pm, nullptr), 0);
  pm_requests.clear();
  type(with(kKeyCtrl, with(kKeyAlt, tap(kKeySpace))));
  EXPECT_EQ(pm_requests, (std::vector<std::pair<u_long, int>>{{POWER_CMD_SUSPEND, POWER_SLEEP_STATE_SUSPEND}}));
  power_test_reset();
}

TEST_F(syscons_keys, ThePanicKeyPanicsOnlyWhenEnabled) {
  map_pause_to(PNC);
  enable_panic_key = 0;
  type(kKeyPause);
  EXPECT_DEATH(
      {
        enable_panic_key = 1;
        type(kKeyPause);
      },
      "Forced by the panic key");
}

TEST_F(syscons_keys, ScrollLockBrowsesTheHistoryAndHoldsOutput) {
  open(0);
  struct scr_stat *scp = sc_console;
  sc_move_cursor(scp, 0, 0);
  std::string lines;
  for (int i = 0; i < 60; i++) lines += "line " + std::to_string(i) + "\r\n";
  output(vty(0), lines);
  ASSERT_EQ(row(scp, 0), "line 36");

  type(tap(kKeyScrollLock));
  EXPECT_TRUE(scp->status & SC_SCROLL_LOCK);
  output(vty(0), "held");
  EXPECT_GT(vty(0)->t_outq.c_cc, 0) << "output waits while scroll-locked";
  type(tap(kKeyPageUp));
  EXPECT_EQ(row(scp, 0), "line 11") << "one screenful older";
  EXPECT_EQ(row(scp, 24), "line 35");

  type(tap(kKeyScrollLock));
  EXPECT_FALSE(scp->status & SC_SCROLL_LOCK);
  EXPECT_EQ(vty(0)->t_outq.c_cc, 0) << "held output resumed";
  EXPECT_EQ(row(scp, 0), "line 36") << "the live screen";
  EXPECT_EQ(row(scp, 23), "line 59");
  EXPECT_EQ(row(scp, 24), "held");
}

// Before any terminal is open the keys wait in the keyboard for the
// console's own reader, as the root mount's prompt polls it.
class syscons_keys_unopened : public syscons_keys {
 protected:
  syscons_keys_unopened() { open_console_ = false; }
};

TEST_F(syscons_keys_unopened, KeysWaitForTheConsolesReader) {
  type(tap(0x1e));
  EXPECT_EQ(sccncheckc(&sc_consdev), 'a');
  EXPECT_EQ(sccncheckc(&sc_consdev), -1);
}

// A terminal whose process controls it switches only by its answers; one
// that ignores the release signal gets it again at the second repeated
// request and the switch is refused at the fourth.
TEST_F(syscons_keys, AProcessControlledTerminalSwitchesByItsAnswers) {
  controller.p_pid = 4242;
  open(1);
  open(2);
  struct vt_mode mode = {VT_PROCESS, 0, kSigRel, kSigAcq, kSigRel};
  ASSERT_EQ(ioctl(1, 0x80087602, &mode, &td), 0);
  struct thread other = {};
  struct proc other_proc = {};
  other.td_proc = &other_proc;
  EXPECT_EQ(ioctl(1, 0x80087602, &mode, &other), EPERM) << "another live process controls it";

  ASSERT_EQ(sc_switch_scr(sc, 1), 0);
  EXPECT_EQ(shown(), 1);
  EXPECT_EQ(signals_to_controller, std::vector<int>{kSigAcq});
  int answer = VT_ACKACQ;
  EXPECT_EQ(ioctl(1, 0x20007604, &answer, &other), EPERM) << "not the controlling process";
  ASSERT_EQ(ioctl(1, 0x20007604, &answer, &td), 0);
  EXPECT_EQ(sc->switch_in_progress, 0);

  signals_to_controller.clear();
  ASSERT_EQ(sc_switch_scr(sc, 2), 0);
  EXPECT_EQ(signals_to_controller, std::vector<int>{kSigRel});
  EXPECT_EQ(shown(), 1) << "waits for the release";
  const std::vector<int> after[] = {{kSigRel}, {kSigRel, kSigRel}, {kSigRel, kSigRel}, {kSigRel, kSigRel}};
  for (int repeat = 1; repeat <= 4; repeat++) {
    SCOPED_TRACE(repeat);
    EXPECT_EQ(sc_switch_scr(sc, 2), EINVAL);
    EXPECT_EQ(signals_to_controller, after[repeat - 1]);
  }
  EXPECT_EQ(shown(), 1);
  EXPECT_EQ(sc->switch_in_progress, 0) << "refused";

  // Allowed this time.
  ASSERT_EQ(sc_switch_scr(sc, 2), 0);
  answer = VT_TRUE;
  ASSERT_EQ(ioctl(1, 0x20007604, &answer, &td), 0);
  EXPECT_EQ(shown(), 2);
  EXPECT_EQ(sc->switch_in_progress, 0);

  // A dead controlling process is forgotten.
  ASSERT_EQ(sc_switch_scr(sc, 1), 0);
  controller_dead = true;
  ASSERT_EQ(sc_switch_scr(sc, 2), 0);
  EXPECT_EQ(shown(), 2);
  EXPECT_EQ(sc->dev[1]->t_sc != nullptr ? static_cast<struct scr_stat *>(sc->dev[1]->t_sc)->smode.mode : -1,
            VT_AUTO);
}

TEST_F(syscons_keys, TheTimerSetsTheIdleFlagAfterTheBlankTime) {
  int blank = 10;
  ASSERT_EQ(ioctl(0, 0x80046304, &blank), 0);
  time_uptime = 100;
  type(tap(0x1e));  // activity
  scrn_timer(sc);
  EXPECT_FALSE(sc->flags & SC_SCRN_IDLE);
  time_uptime = 110;
  scrn_timer(sc);
  EXPECT_FALSE(sc->flags & SC_SCRN_IDLE);
  time_uptime = 111;
  scrn_timer(sc);
  EXPECT_TRUE(sc->flags & SC_SCRN_IDLE);
  int idle = -1;
  EXPECT_EQ(ioctl(0, 0x4004630b, &idle), 0);
  EXPECT_EQ(idle, 1);
  type(tap(0x1e));
  scrn_timer(sc);
  EXPECT_FALSE(sc->flags & SC_SCRN_IDLE) << "a key ends it";
}

TEST_F(syscons_keys, TheShutdownHandlerShowsTheConsoleTerminal) {
  open(1);
  ASSERT_EQ(sc_switch_scr(sc, 1), 0);
  ASSERT_EQ(shown(), 1);
  EVENTHANDLER_INVOKE(shutdown_pre_sync, 0);
  EXPECT_EQ(shown(), 0);
  EXPECT_TRUE(shutdown_in_progress);
  shutdown_in_progress = 0;
}

TEST_F(syscons_keys, TheVisualBellBlinksTheShownScreen) {
  int type_arg = 1;
  ASSERT_EQ(ioctl(0, 0x80046308, &type_arg), 0);
  struct scr_stat *scp = sc_console;
  sc_vtb_putc(&scp->vtb, 0, 'x', 0x0700);
  sc_bell(scp, 800, 5);
  EXPECT_TRUE(beeps.empty());
  auto *cell = static_cast<uint16_t *>(board_phys(0xb8000, 2));
  EXPECT_EQ(*cell, 0x7000 | 'x') << "first step reversed";
  EXPECT_EQ(sc->blink_in_progress, 2);
  EXPECT_EQ(sc_switch_scr(sc, 0), 0);
  EXPECT_EQ(sc->delayed_next_scr, 1) << "a switch waits for the blink";
}

// The bell of a terminal is what its sequence set; the tone command rings
// it or a pitch and a duration of its own; the bell type's quiet flag
// leaves the terminals not shown silent; the speaker command sounds only
// from the shown terminal.
TEST_F(syscons_keys, BellsAndTones) {
  constexpr u_long kMakeTone = 0x20004b08, kBellType = 0x80046308, kSound = 0x20004b3f;
  int saved_hz = hz;
  hz = 100;
  open(0);
  open(1);
  output(vty(0), "\033[=600;50B");  // pitch 600 for half a second
  output(vty(1), "\033[=700;20B");
  auto tone = [](int ms, int pitch) { return ms << 16 | pitch; };
  struct {
    const char *what;
    int vty;
    const char *written;  // to the terminal first
    int arg;  // the tone command's; -1: the bell character written
    int bell_type;
    int bells_on;
    std::vector<beep> heard;
  } cases[] = {
      {"the shown terminal's bell", 0, nullptr, 0, 0, 1, {{600, 50}}},
      {"its bell character", 0, nullptr, -1, 0, 1, {{600, 50}}},
      {"another terminal's bell, its pitch value doubled", 1, nullptr, 0, 0, 1, {{1400, 20}}},
      {"another's bell character", 1, nullptr, -1, 0, 1, {{1400, 20}}},
      {"quiet: another terminal's bell", 1, nullptr, 0, 2, 1, {}},
      {"quiet: another's bell character", 1, nullptr, -1, 2, 1, {}},
      {"quiet: the shown one still rings", 0, nullptr, 0, 2, 1, {{600, 50}}},
      {"a tone of 440 for 500 ms", 0, nullptr, tone(500, 440), 0, 1, {{440, 50}}},
      {"a tone of 440 for 250 ms", 0, nullptr, tone(250, 440), 0, 1, {{440, 25}}},
      {"a tone of no pitch", 0, nullptr, tone(500, 0), 0, 1, {}},
      {"a tone of no length", 0, nullptr, tone(0, 440), 0, 1, {}},
      {"bells off", 0, nullptr, 0, 0, 0, {}},
      {"one parameter leaves the bell as it was", 0, "\033[=300B", 0, 0, 1, {{600, 50}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    int type_arg = c.bell_type;
    ASSERT_EQ(ioctl(c.vty, kBellType, &type_arg), 0);
    enable_bell = c.bells_on;
    if (c.written != nullptr) output(vty(c.vty), c.written);
    beeps.clear();
    int arg = c.arg;
    if (arg < 0)
      output(vty(c.vty), "\a");
    else
      ASSERT_EQ(ioctl(c.vty, kMakeTone, &arg), 0);
    EXPECT_EQ(beeps, c.heard);
  }
  enable_bell = 1;
  hz = saved_hz;

  // The speaker: on and off from the shown terminal, nothing from another.
  int hertz = 1000;
  ASSERT_EQ(ioctl(0, kSound, &hertz), 0);
  EXPECT_EQ(inb(0x61) & 0x03, 0x03) << "gate and speaker on";
  hertz = 0;
  ASSERT_EQ(ioctl(0, kSound, &hertz), 0);
  EXPECT_EQ(inb(0x61) & 0x03, 0);
  hertz = 440;
  ASSERT_EQ(ioctl(1, kSound, &hertz), 0);
  EXPECT_EQ(inb(0x61) & 0x03, 0);
  EXPECT_EQ(tones, (std::vector<int>{1000, 0}));
}

// The console's own ioctls, by their table.
TEST_F(syscons_keys, TheIoctlTable) {
  open(0);
  open(1);
  struct scr_stat *scp1 = static_cast<struct scr_stat *>(vty(1)->t_sc);
  int v;
  struct vid_info vi = {};
  vi.size = 23;
  EXPECT_EQ(ioctl(1, 0xc0186349, &vi), EINVAL) << "information of another size";
  vi.size = 24;
  ASSERT_EQ(ioctl(1, 0xc0186349, &vi), 0);
  EXPECT_EQ(vi.m_num, 1);
  EXPECT_EQ(vi.mv_csz, 80);
  EXPECT_EQ(vi.mv_rsz, 25);
  EXPECT_EQ(vi.mv_norm_fore, 7);

  v = 0;
  ASSERT_EQ(ioctl(1, 0x4004634a, &v), 0);
  EXPECT_EQ(v, 0x200);

  v = 3;
  EXPECT_EQ(ioctl(1, KDSKBMODE, &v), EINVAL);
  ASSERT_EQ(ioctl(1, KDGKBMODE, &v), 0);
  EXPECT_EQ(v, K_XLATE) << "unchanged";

  v = 604801;
  EXPECT_EQ(ioctl(1, 0x80046304, &v), EINVAL);
  v = 0;
  EXPECT_EQ(ioctl(1, 0x80046304, &v), 0);
  EXPECT_EQ(run_scrn_saver, 0) << "disarmed";

  struct {
    int32_t x, y, w, h;
    uint32_t buf;
  } shot = {0, 0, 81, 1, 0};
  EXPECT_EQ(ioctl(1, 0xc0146369, &shot), EINVAL) << "wider than the screen";
  shot.w = 80;
  scp1->status |= SC_GRAPHICS_MODE;
  EXPECT_EQ(ioctl(1, 0xc0146369, &shot), EOPNOTSUPP);
  scp1->status &= ~SC_GRAPHICS_MODE;

  ASSERT_EQ(ioctl(1, 0x40047601, &v), 0);
  EXPECT_EQ(v, 3) << "terminals 0 and 1 are taken";
  for (int i = 2; i < 16; i++) open(i);
  EXPECT_EQ(ioctl(1, 0x40047601, &v), EINVAL) << "all sixteen open";

  ASSERT_EQ(ioctl(1, 0x40047607, &v), 0);
  EXPECT_EQ(v, 1) << "shown terminal + 1";
  ASSERT_EQ(ioctl(1, 0x40047608, &v), 0);
  EXPECT_EQ(v, 2) << "this terminal + 1";

  // Enabling I/O: the superuser, at security level 1 or below.
  struct {
    const char *what;
    uid_t uid;
    int level;
    int error;
  } io[] = {{"a user", 1000, 0, EPERM}, {"root at level 2", 0, 2, EPERM}, {"root at level 1", 0, 1, 0}};
  struct thread *saved = __pcpu.pc_curthread;
  __pcpu.pc_curthread = &td;  // the caller's privileges are its process's
  for (auto &c : io) {
    SCOPED_TRACE(c.what);
    cred.cr_uid = c.uid;
    securelevel = c.level;
    frame.tf_eflags = 0x202;
    EXPECT_EQ(ioctl(1, 0x20004b3c, &v, &td), c.error);
    EXPECT_EQ(frame.tf_eflags & 0x3000, c.error == 0 ? 0x3000 : 0);
  }
  __pcpu.pc_curthread = saved;
  securelevel = 0;
  EXPECT_EQ(ioctl(1, 0x20004b3d, &v, &td), 0);
  EXPECT_EQ(frame.tf_eflags & 0x3000, 0);
}

// Waiting for a terminal to be shown: at once for the shown one; else the
// caller sleeps until a switch shows it, or until a signal comes.
class syscons_keys_sleeping : public syscons_keys {
 protected:
  syscons_keys_sleeping() { kernel_threads_ = true; }
};

TEST_F(syscons_keys_sleeping, WaitingForATerminalToBeShown) {
  constexpr u_long kWaitActive = 0x20007606;
  open(1);
  struct {
    const char *what;
    int vty, arg, error;
  } at_once[] = {
      {"terminal 0, shown", 1, 1, 0},
      {"this terminal, shown", 0, 0, 0},
      {"outside the unit", 0, 17, EINVAL},
      {"below the unit", 0, -1, EINVAL},
  };
  for (auto &c : at_once) {
    SCOPED_TRACE(c.what);
    int arg = c.arg;
    EXPECT_EQ(ioctl(c.vty, kWaitActive, &arg), c.error);
  }

  // Alt-F2 while the caller sleeps.
  bool typed = false;
  kernel_threads_on_idle([&] {
    if (typed) return;
    typed = true;
    EXPECT_STREQ(thread0.td_wmesg, "waitvt");
    type(alt_f(2));
  });
  int arg = 2;
  EXPECT_EQ(ioctl(0, kWaitActive, &arg), 0);
  EXPECT_TRUE(typed) << "it slept";
  EXPECT_EQ(shown(), 1);
  arg = 0;
  EXPECT_EQ(ioctl(1, kWaitActive, &arg), 0) << "now shown";

  // A signal ends the sleep; the terminal stays unshown.
  open(2);
  kernel_threads_on_idle([] {
    PROC_LOCK(&proc0);
    tdsignal(&thread0, SIGUSR1, SIG_TO_THREAD);
    PROC_UNLOCK(&proc0);
  });
  arg = 3;
  EXPECT_EQ(ioctl(1, kWaitActive, &arg), ERESTART) << "a signal that restarts the call";
  kernel_threads_on_idle(nullptr);
  EXPECT_EQ(shown(), 1);
  SIGDELSET(thread0.td_siglist, SIGUSR1);
}

// The video commands of the terminals, by their table.
TEST_F(syscons_keys, TheVideoCommands) {
  open(1);
  auto *scp1 = static_cast<struct scr_stat *>(vty(1)->t_sc);
  int v = -1;
  ASSERT_EQ(ioctl(1, 0x40044b09, &v), 0);
  EXPECT_EQ(v, 0) << "text";
  ASSERT_EQ(ioctl(1, 0x40046302, &v), 0);
  EXPECT_EQ(v, scp1->mode);
  ASSERT_EQ(ioctl(1, 0x40044664, &v), 0);
  EXPECT_EQ(v, sc->adp->va_index);
  ASSERT_EQ(ioctl(1, 0x40046301, &v), 0);
  EXPECT_EQ(v, KD_VGA);
  video_adapter_info_t ai = {};
  ai.va_index = -1;
  ASSERT_EQ(ioctl(1, 0xc0a46365, &ai), 0) << "the unit's adapter";
  EXPECT_EQ(ai.va_type, KD_VGA);
  ai.va_index = 7;
  EXPECT_EQ(ioctl(1, 0xc0a46365, &ai), ENODEV) << "no such adapter";
  EXPECT_EQ(ioctl(1, 0x4004466b, &v), ENODEV) << "a frame-buffer command from a screen not shown";
  EXPECT_EQ(ioctl(0, 0x4004466b, &v), 0) << "from the shown one";

  v = 5;
  EXPECT_EQ(ioctl(1, 0x20004b0a, &v), EINVAL) << "no such display mode";
  v = 1;
  ASSERT_EQ(ioctl(1, 0x20004b0a, &v), 0);
  ASSERT_EQ(ioctl(1, 0x40044b09, &v), 0);
  EXPECT_EQ(v, 1) << "a graphics mode the console did not set";
  EXPECT_TRUE(scp1->status & SC_UNKNOWN_MODE);
  v = 2;
  ASSERT_EQ(ioctl(1, 0x20004b0a, &v), 0);
  ASSERT_EQ(ioctl(1, 0x40044b09, &v), 0);
  EXPECT_EQ(v, 0);
  v = 4;
  ASSERT_EQ(ioctl(1, 0x20004b0d, &v), 0);
  EXPECT_EQ(scp1->border, 4);
}

// Where the adapter loads fonts the pointer and a character cursor are
// glyphs of their own.
class syscons_glyphs : public syscons_keys {
 protected:
  std::vector<uint8_t> adapter_glyph(int c) {
    std::vector<uint8_t> g(16);
    video_adapter_t *adp = sc->adp;
    EXPECT_EQ((*vidsw[adp->va_index]->save_font)(adp, 0, 16, 8, g.data(), c, 1), 0);
    return g;
  }
  static uint16_t *text(int cell) {
    return static_cast<uint16_t *>(board_phys(0xb8000 + 2 * static_cast<uint32_t>(cell), 2));
  }
};

TEST_F(syscons_glyphs, ThePointerIsMergedIntoTheGlyphsUnderIt) {
  struct scr_stat *scp = sc_console;
  ASSERT_EQ(scp->font_size, 16);
  ASSERT_TRUE(sc->adp->va_flags & V_ADP_FONT);
  memset(scp->font + 'M' * 16, 0xff, 16);
  for (int at : {0, 1, 80, 81}) sc_vtb_putc(&scp->vtb, at, 'M', 0x0700);
  scp->status &= ~SC_CURSOR_ENABLED;
  struct mouse_info mi = {};
  mi.operation = MOUSE_SHOW;
  ASSERT_EQ(ioctl(0, CONS_MOUSECTL, &mi), 0);
  mi.operation = MOUSE_MOVEABS;
  mi.u.data.x = 4;
  mi.u.data.y = 0;
  ASSERT_EQ(ioctl(0, CONS_MOUSECTL, &mi), 0);
  mark_all(scp);
  scrn_update(scp, 1);
  ASSERT_TRUE(scp->status & SC_MOUSE_VISIBLE);
  EXPECT_EQ(*text(0) & 0xff, sc->mouse_char);
  EXPECT_EQ(*text(1) & 0xff, sc->mouse_char + 1);
  EXPECT_EQ(*text(80) & 0xff, sc->mouse_char + 2);
  EXPECT_EQ(*text(81) & 0xff, sc->mouse_char + 3);
  std::vector<uint8_t> g = adapter_glyph(sc->mouse_char);
  // Rows 0 and 1 of the image four pixels in: and-masks 0x0c and 0x0e,
  // or-masks 0 and 0x04.
  EXPECT_EQ(g[0], 0xf3);
  EXPECT_EQ(g[1], 0xf5);
  EXPECT_EQ(adapter_glyph(sc->mouse_char + 2)[0], 0xff) << "the image ends above the second row of cells";

  // Another pointer character: the old codes get their own glyphs back.
  int old = sc->mouse_char;
  mi.operation = MOUSE_MOUSECHAR;
  mi.u.mouse_char = 252;
  ASSERT_EQ(ioctl(0, CONS_MOUSECTL, &mi), 0);
  EXPECT_EQ(adapter_glyph(old), std::vector<uint8_t>(scp->font + old * 16, scp->font + old * 16 + 16));
  mi.u.mouse_char = 253;
  EXPECT_EQ(ioctl(0, CONS_MOUSECTL, &mi), EINVAL);
}

TEST_F(syscons_glyphs, ACharacterCursorInvertsItsScanLinesOfTheGlyph) {
  struct scr_stat *scp = sc_console;
  memset(scp->font + 'M' * 16, 0x18, 16);
  sc_vtb_putc(&scp->vtb, 0, 'M', 0x0700);
  sc_move_cursor(scp, 0, 0);
  int32_t shape[3] = {CONS_CHAR_CURSOR, 1, 2};  // two lines, one above the bottom
  ASSERT_EQ(ioctl(0, 0x800c630f, shape), 0);
  mark_all(scp);
  scrn_update(scp, 1);
  EXPECT_EQ(*text(0) & 0xff, sc->cursor_char);
  std::vector<uint8_t> want(16, 0x18);
  want[13] = want[14] = 0xe7;
  EXPECT_EQ(adapter_glyph(sc->cursor_char), want);
}

// The font commands by cell height: a font set is kept and read back, and
// reaches the adapter only when the shown screen is a text screen of that
// height; a font never set cannot be read; an adapter without loadable
// fonts refuses both.
TEST_F(syscons_glyphs, FontCommandsByCellHeight) {
  struct scr_stat *scp = sc_console;
  ASSERT_EQ(scp->font_size, 16);
  ASSERT_TRUE(sc->adp->va_flags & V_ADP_FONT);
  open(1);
  std::vector<uint8_t> boot_glyph = adapter_glyph('A');
  std::vector<uint8_t> in_use(4096);
  ASSERT_EQ(ioctl(1, 0x50006345, in_use.data()), 0) << "the font in use was saved at start";
  EXPECT_EQ(std::vector<uint8_t>(in_use.begin() + 'A' * 16, in_use.begin() + 'A' * 16 + 16), boot_glyph);

  struct {
    const char *what;
    u_long set, get;
    int height, loaded_flag;
    bool reaches_adapter;
  } fonts[] = {
      {"8 lines", 0x88006340, 0x48006341, 8, FONT_8, false},
      {"14 lines", 0x8e006342, 0x4e006343, 14, FONT_14, false},
      {"16 lines, the shown screen's", 0x90006344, 0x50006345, 16, FONT_16, true},
  };
  for (auto &f : fonts) {
    SCOPED_TRACE(f.what);
    size_t size = static_cast<size_t>(f.height) * 256;
    std::vector<uint8_t> font(size), got(size);
    if (!f.reaches_adapter) EXPECT_EQ(ioctl(1, f.get, got.data()), ENXIO) << "never set";
    for (size_t i = 0; i < size; i++) font[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(f.height));
    ASSERT_EQ(ioctl(1, f.set, font.data()), 0) << "from a terminal not shown";
    EXPECT_TRUE(sc->fonts_loaded & f.loaded_flag);
    ASSERT_EQ(ioctl(1, f.get, got.data()), 0);
    EXPECT_EQ(got, font);
    std::vector<uint8_t> glyph = adapter_glyph('A');
    if (f.reaches_adapter)
      EXPECT_EQ(glyph, std::vector<uint8_t>(font.begin() + 'A' * 16, font.begin() + 'A' * 16 + 16));
    else
      EXPECT_EQ(glyph, boot_glyph);
  }

  // A shown graphics screen keeps the adapter's glyphs.
  std::vector<uint8_t> before = adapter_glyph('A');
  std::vector<uint8_t> font(4096, 0x5a), got(4096);
  scp->status |= SC_GRAPHICS_MODE;
  ASSERT_EQ(ioctl(1, 0x90006344, font.data()), 0);
  scp->status &= ~SC_GRAPHICS_MODE;
  EXPECT_EQ(adapter_glyph('A'), before);
  ASSERT_EQ(ioctl(1, 0x50006345, got.data()), 0);
  EXPECT_EQ(got, font);

  // Without loadable fonts: ENXIO, loaded or not.
  sc->adp->va_flags &= ~V_ADP_FONT;
  for (u_long cmd : {0x88006340ul, 0x48006341ul, 0x90006344ul, 0x50006345ul}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(ioctl(1, cmd, got.data()), ENXIO);
  }
  sc->adp->va_flags |= V_ADP_FONT;
}

}  // namespace sc_keys_test
