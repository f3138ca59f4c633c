// One case per process (as ctest runs them): the machine's buses attach once per process.
// The screen console and VGA glue on the ISA bus: the console unit chosen
// from hints, the state lookup, the BIOS's keyboard and cursor values, the
// speaker tone and the screen switch around suspend.
#include "bus_fixture.h"

#include <cstring>

#include "dev/syscons/syscons.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "sys/errno.h"

// Drives the ISA glue of the screen console and VGA through its public calls and device methods,
// and compares return values, I/O port bits and softc fields with tables of expected results. Two
// replaced kernel calls stand in for the screen switch and the sleep, so the suspend loop runs
// without waiting and its requests can be counted. The fixture brings up a machine and configures
// it before each test, and can swap the environment that hints are read from. Tests share
// main_softc and the switch counters as globals, so each sets the values it depends on.
extern "C" struct kobj_class sc_driver, isavga_driver;

// The console driver's screen switch and sleep, seen by the test.
int switch_calls, sleep_calls, switch_target = -1;
bool switch_completes = false;
// The return value is 0 either way; what tells the caller whether the switch finished is
// switch_in_progress, left at 1 until switch_completes is set.
extern "C" int __wrap_sc_switch_scr(struct sc_softc *sc, u_int next) {
  switch_calls++;
  switch_target = static_cast<int>(next);
  sc->switch_in_progress = switch_completes ? 0 : 1;
  return 0;
}
// Returns at once with the timeout result. Only sleeps with the suspend message and a timeout of
// 100 count, so a changed message or timeout shows up as a wrong sleep count.
extern "C" int __wrap_tsleep(void *, int, const char *wmesg, int timo) {
  if (strcmp(wmesg, "scsuspend") == 0 && timo == 100) sleep_calls++;
  return EWOULDBLOCK;
}

namespace {

class ConsoleIsa : public BusMachine {
 protected:
  void SetUp() override {
    machine();
    (void)configure();
  }
  // Replaces the loader's environment (and so the hints).
  void hints(const std::vector<std::string> &env) {
    env_.clear();
    // The extra byte copies each string's terminator, giving NUL-separated entries. The NULs
    // pushed afterwards end the list, even when env is empty. kern_envp is taken last because
    // growing the vector may move its storage.
    for (auto &t : env) env_.insert(env_.end(), t.c_str(), t.c_str() + t.size() + 1);
    env_.push_back('\0');
    env_.push_back('\0');
    kern_envp = env_.data();
    hints_test_reset();
  }
  std::vector<char> env_;
};

TEST_F(ConsoleIsa, ConsoleUnitComesFromTheHints) {
  // The lowest enabled unit with an "at" hint wins: in the fourth case unit 0 is disabled and unit
  // 1 has no hints, so 2 is chosen ahead of 3. In the last, unit 15 has no flags hint and reports
  // 0, not the 0x200 of unit 16.
  struct {
    std::vector<std::string> env;
    int priority, unit, flags;
  } cases[] = {
      {{"hint.sc.0.at=isa", "hint.sc.0.flags=0", "hint.sc.1.at=isa", "hint.sc.1.flags=0x200"}, CN_INTERNAL, 1, 0x200},
      {{"hint.sc.0.flags=0x200"}, CN_DEAD, -1, 0},
      {{}, CN_DEAD, -1, 0},
      {{"hint.sc.0.at=isa", "hint.sc.0.disabled=1", "hint.sc.2.at=isa", "hint.sc.2.flags=0x10", "hint.sc.3.at=isa"},
       CN_INTERNAL, 2, 0x10},
      {{"hint.sc.15.at=isa", "hint.sc.16.at=isa", "hint.sc.16.flags=0x200"}, CN_INTERNAL, 15, 0},
  };
  int i = 0;
  for (auto &c : cases) {
    hints(c.env);
    // 99 is neither a hinted unit nor -1, so a call that leaves unit unwritten fails the check.
    int unit = 99, flags = 0;
    EXPECT_EQ(sc_get_cons_priority(&unit, &flags), c.priority) << i;
    EXPECT_EQ(unit, c.unit) << i;
    if (c.unit >= 0) EXPECT_EQ(flags, c.flags) << i;
    i++;
  }
}

TEST_F(ConsoleIsa, BiosValuesFromTheDataArea) {
  // Bits 4 to 6 come back in reverse order: 0x10 gives 4, 0x20 gives 2 and 0x40 gives 1. Other
  // bits are dropped, so 0xff still gives 7.
  struct {
    uint8_t kbflags;
    int shift;
  } cases[] = {{0x70, 7}, {0x08, 0}, {0x40, 1}, {0x20, 2}, {0x10, 4}, {0xff, 7}};
  for (auto &c : cases) {
    *static_cast<uint8_t *>(board_phys(0x417, 1)) = c.kbflags;
    *static_cast<uint8_t *>(board_phys(0x460, 1)) = 0x0e;
    *static_cast<uint8_t *>(board_phys(0x461, 1)) = 0x0d;
    struct sc_bios_values v = {};
    sc_get_bios_values(&v);
    EXPECT_EQ(v.shift_state, c.shift) << std::hex << int(c.kbflags);
    EXPECT_EQ(v.cursor_start, 0x0d);
    EXPECT_EQ(v.cursor_end, 0x0e);
    EXPECT_EQ(v.bell_pitch, 800);
  }
}

TEST_F(ConsoleIsa, ToneOwnsTimerTwoAndTheSpeakerGate) {
  outb(0x61, 0);
  ASSERT_EQ(sc_tone(440), 0);
  EXPECT_EQ(inb(0x61) & 0x03, 0x03);
  // A pitch of zero must also give timer 2 back, or the acquire below would fail.
  EXPECT_EQ(sc_tone(0), 0);
  EXPECT_EQ(inb(0x61) & 0x03, 0);
  // Someone else holds timer 2: the speaker is left alone.
  ASSERT_EQ(acquire_timer2(0x36), 0);
  EXPECT_EQ(sc_tone(440), EBUSY);
  EXPECT_EQ(inb(0x61) & 0x03, 0);
  (void)release_timer2();
  EXPECT_EQ(sc_tone(1000), 0);
  EXPECT_EQ(sc_tone(0), 0);
}

TEST_F(ConsoleIsa, StateLookupSetsDefaultsOnce) {
  EXPECT_EQ(sc_get_softc(-1, SC_KERNEL_CONSOLE), nullptr);
  EXPECT_EQ(sc_get_softc(5, 0), nullptr);  // no such device
  struct sc_softc *sc = sc_get_softc(1, SC_KERNEL_CONSOLE);
  ASSERT_EQ(sc, &main_softc);
  EXPECT_EQ(sc->unit, 1);
  EXPECT_EQ(sc->keyboard, -1);
  EXPECT_EQ(sc->adapter, -1);
  EXPECT_EQ(sc->cursor_char, 0x07);
  EXPECT_EQ(sc->mouse_char, 0xd0);
  // With this flag set, the next lookup must keep keyboard at 2 instead of restoring the default
  // of -1.
  sc->flags |= SC_INIT_DONE;
  sc->keyboard = 2;
  EXPECT_EQ(sc_get_softc(1, SC_KERNEL_CONSOLE)->keyboard, 2);
  EXPECT_EQ(sc_find_softc(nullptr, nullptr), &main_softc);
  // Both adapter addresses are made up and serve only for comparison; nothing may dereference
  // them.
  sc->adp = reinterpret_cast<struct video_adapter *>(0x1000);
  EXPECT_EQ(sc_find_softc(reinterpret_cast<struct video_adapter *>(0x2000), nullptr), nullptr);
}

TEST_F(ConsoleIsa, ProbesDescribeLegacyDevicesAndRefusePnpOnes) {
  add("isa", &sc_driver);
  add("isa", &isavga_driver);
  struct {
    const char *name;
    uint32_t vendor;
    const char *desc;
  } cases[] = {{"sc", 0, "System console"}, {"sc", 0x1234, nullptr}, {"vga", 0, "Generic ISA VGA"},
               {"vga", 0x1234, nullptr}};
  // Units 4 to 7 leave unit 0 of both names free for the identify methods.
  int unit = 4;
  device_t isa0 = find("isa", 0);
  for (auto &c : cases) {
    device_t dev = BUS_ADD_CHILD(isa0, 0, c.name, unit++);
    ASSERT_NE(dev, nullptr);
    (void)isa_set_vendorid(dev, c.vendor);
    EXPECT_EQ(device_probe_and_attach(dev), ENXIO) << c.name;  // no console or adapter behind them yet
    if (c.desc != nullptr)
      EXPECT_STREQ(device_get_desc(dev), c.desc);
    else
      EXPECT_EQ(device_get_desc(dev), nullptr);
  }
  // The identify methods add unit 0 of each, after the fixed devices.
  DEVICE_IDENTIFY(&sc_driver, isa0);
  DEVICE_IDENTIFY(&isavga_driver, isa0);
  EXPECT_NE(device_find_child(isa0, "sc", 0), nullptr);
  EXPECT_NE(device_find_child(isa0, "vga", 0), nullptr);
}

TEST_F(ConsoleIsa, SuspendGivesUpAfterElevenSwitchRequests) {
  add("isa", &sc_driver);
  device_t dev = BUS_ADD_CHILD(find("isa", 0), 0, "sc", 7);
  // Binding the driver directly lets suspend and resume reach its methods without a successful
  // probe.
  ASSERT_EQ(device_set_driver(dev, &sc_driver), 0);
  struct scr_stat screen = {3};
  main_softc.cur_scp = &screen;
  struct {
    bool completes;
    int switches, sleeps;
  } cases[] = {{false, 11, 11}, {true, 1, 0}};
  // If the switch never completes, suspend makes 11 requests with a sleep after each and still
  // returns 0; if the first completes, it never sleeps. Suspend targets screen 0, and resume
  // returns to 3, the index held in screen.
  for (auto &c : cases) {
    switch_calls = sleep_calls = 0;
    switch_completes = c.completes;
    EXPECT_EQ(DEVICE_SUSPEND(dev), 0);
    EXPECT_EQ(switch_calls, c.switches);
    EXPECT_EQ(sleep_calls, c.sleeps);
    EXPECT_EQ(switch_target, 0);
    EXPECT_EQ(DEVICE_RESUME(dev), 0);
    EXPECT_EQ(switch_target, 3);
  }
  // Clears the global's pointer to the local screen before it goes out of scope, and covers
  // suspend with no current screen, which must request no switch.
  main_softc.cur_scp = nullptr;
  switch_calls = 0;
  EXPECT_EQ(DEVICE_SUSPEND(dev), 0);
  EXPECT_EQ(switch_calls, 0);
}

}  // namespace
