// The board watchdogs on the hosted board's watchdog chips: what each
// family's routine writes when it arms, pats and stops, the NMI checks, the
// software countdown and machdep.watchdog.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "board_wdog.h"
#include "dev/pci/pci_if.h"
#include "dev/pci/pci_isab.h"
#include "platform/qrv_watchdog.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kclock.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/sysctl.h"

extern "C" int rebooting;

namespace {

using writes_t = std::vector<std::pair<uint16_t, uint8_t>>;

// What a call prints on the console.
template <typename F>
std::string console(F f) {
  console_capture cap;
  f();
  return cap.text();
}

int sysctl_int(const char *name, int *out, const int *in = nullptr) {
  size_t len = sizeof(int);
  return kernel_sysctlbyname(nullptr, name, out, out != nullptr ? &len : nullptr, in, in != nullptr ? sizeof *in : 0,
                             nullptr, 0);
}

// The LPC bridge at 0:31.0, reached through a bus that forwards to the
// board's configuration space.
uint32_t lpc_read(device_t, device_t, int reg, int width) { return pci_cfgregread(0, 31, 0, reg, width); }
void lpc_write(device_t, device_t, int reg, uint32_t v, int width) { pci_cfgregwrite(0, 31, 0, reg, v, width); }
const kobj_method_entry lpcbus_methods[] = {KOBJMETHOD(pci_read_config, lpc_read),
                                            KOBJMETHOD(pci_write_config, lpc_write), KOBJMETHOD_END};
kobj_class lpcbus_driver = {"lpcbus", lpcbus_methods, 0, nullptr, 0, nullptr};

device_t lpc_bridge() {
  static device_t dev;
  if (dev == nullptr) {
    if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
    device_t bus = device_add_child(root_bus, "lpcbus", 0);
    EXPECT_EQ(device_set_driver(bus, &lpcbus_driver), 0);
    dev = device_add_child(bus, "isab", 0);
  }
  return dev;
}

// An ICH LPC bridge whose power-management block is at 0x400 (TCO at 0x460).
settings_t ich_bridge(settings_t s, const char *gen_sts = "0x00") {
  s.push_back({"pci.dev.0", std::string("0:31.0 8086:24c0 060100 cfg=0x40:0x01 cfg=0x41:0x04 cfg=0xd4:") + gen_sts});
  return s;
}

class Watchdog : public Board {
 protected:
  void boot(int type, settings_t s = {}, uint32_t howto = 0) {
    s.push_back({"re.profile", std::to_string(type)});
    identify(s, {}, howto);
    qrv_watchdog_reset();
    bios_dev = nullptr;
    rebooting = 0;
    qrv_re_bootsuccess = 0;
    hz = 100, stathz = 0;
  }
  void with_bridge() {
    ASSERT_NE(pci_cfgregopen(), 0);
    bios_dev = lpc_bridge();
  }
  // The watchdog ports' writes, then those of the board-logic pairs: the
  // order within each is the order on the bus.
  static writes_t take() {
    writes_t w = board_wdog_writes();
    for (auto &p : board_platform_writes()) w.push_back(p);
    board_wdog_clear_writes();
    const_cast<writes_t &>(board_platform_writes()).clear();
    return w;
  }
  void TearDown() override {
    bios_dev = nullptr;
    rebooting = 0;
    qrv_watchdog_reset();
    Board::TearDown();
  }
};

// Writes through an index/data pair, as the pairs they put on the bus.
writes_t pair_writes(uint16_t index, std::initializer_list<std::pair<uint8_t, uint8_t>> regs) {
  writes_t w;
  for (auto [r, v] : regs) w.push_back({index, r}), w.push_back({static_cast<uint16_t>(index == 0x5d ? 0x5f : index + 1), v});
  return w;
}

TEST_F(Watchdog, MachdepWatchdogBeforeARoutineIsInstalled) {
  boot(0);
  int v = 0;
  ASSERT_EQ(sysctl_int("machdep.watchdog", &v), 0);
  EXPECT_EQ(v, 180);
  int t = 60;
  EXPECT_EQ(sysctl_int("machdep.watchdog", nullptr, &t), ENXIO);
  dogreset = nullptr;
  EXPECT_EQ(sysctl_int("machdep.watchdog", nullptr, &t), ENXIO);
  // An uninitialised watchdog still runs the software countdown.
  EXPECT_EQ(console([] { no_dogreset(10); }), "dog: ERROR - reset of uninitialized watchdog\n");
  EXPECT_EQ(wdog_countdown, 10 * hz);
}

TEST_F(Watchdog, DefaultBoardFindsItsSpareTimer) {
  boot(0);
  qrv_dog_drvinit();
  EXPECT_EQ(dogreset, i8254_dogreset);
  // Armed at the default 180 s: 20 * 180 + 200 counts of 20 Hz.
  EXPECT_TRUE(board_i8254_armed());
  EXPECT_EQ(board_i8254_count(), 3800);
  EXPECT_EQ(wdog_countdown, 180 * hz);
  int v = 0;
  ASSERT_EQ(sysctl_int("machdep.watchdog", &v), 0);
  EXPECT_EQ(v, 180);
  int t = 30;
  ASSERT_EQ(sysctl_int("machdep.watchdog", nullptr, &t), 0);
  EXPECT_EQ(board_i8254_count(), 800);
  EXPECT_EQ(lastdogtime, 30);
  // A pat through the sysctl reads back as the armed time.
  t = -1;
  ASSERT_EQ(sysctl_int("machdep.watchdog", nullptr, &t), 0);
  ASSERT_EQ(sysctl_int("machdep.watchdog", &v), 0);
  EXPECT_EQ(v, 30);
  dogreset(0);
  EXPECT_FALSE(board_i8254_armed());
  EXPECT_EQ(wdog_countdown, 0);
}

TEST_F(Watchdog, DefaultBoardWithoutTheTimerCountsInSoftware) {
  boot(0, {{"wdog.i8254", "0"}});
  qrv_dog_drvinit();
  EXPECT_EQ(dogreset, soft_dogreset);
  EXPECT_EQ(wdog_countdown, 180 * hz);
  stathz = 128;
  dogreset(-2);
  EXPECT_EQ(wdog_countdown, 180 * 128);
}

TEST_F(Watchdog, SingleUserBootStopsTheWatchdog) {
  boot(2, {}, RB_SINGLE);
  qrv_dog_drvinit();
  EXPECT_EQ(dogreset, re_type2_dogreset);
  EXPECT_EQ(wdog_countdown, 0);
  // Stopped: the strobe port holds 0x7f and the enable bit is clear.
  EXPECT_EQ(board_wdog_port(0x196), 0x7f);
  EXPECT_EQ(board_wdog_port(0x197) & 0x02, 0);
}

// One row per family: the board, the time asked, the writes it makes, and
// the writes of the pat that follows.
struct family_case {
  const char *name;
  int type;
  int t;
  writes_t arm;
  writes_t pat;
};

std::vector<family_case> family_cases() {
  auto w = [](std::initializer_list<std::pair<uint16_t, uint8_t>> l) { return writes_t(l); };
  auto cat = [](writes_t a, const writes_t &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  return {
      // cpvdelay: 20 s is past 18 -> code 6; OR 0x18.
      {"type1", 1, 20, cat(w({{0x5b, 0}}), pair_writes(0x5d, {{3, 0x1e}})), w({{0x5b, 0}})},
      // tekdelay: 20 s -> 0x6f, strobe 0xef; 0x192 bit 2 off, 0x197 bit 1 on.
      {"type2", 2, 20, w({{0x192, 0x01}, {0x197, 0x02}, {0x196, 0xef}}), w({{0x196, 0xef}})},
      // forcedelay: 20 s -> 0xc, OR 0x30.
      {"type3", 3, 20, cat(pair_writes(0x100, {{6, 0xcf}, {5, 0xff}, {4, 0xff}, {6, 0x3c}, {5, 0xff}}), {}),
       pair_writes(0x100, {{5, 0xff}})},
      // Kontron: 300 s is past the table: the last code 0x70, strobe 0xf0.
      {"kontron", 11, 300, w({{0x192, 0x00}, {0x196, 0xf0}, {0x192, 0x04}}),
       w({{0x192, 0x00}, {0x196, 0xf0}, {0x192, 0x04}})},
  };
}

TEST_F(Watchdog, EachFamilyProgramsItsHardware) {
  for (const family_case &c : family_cases()) {
    boot(c.type);
    this_re->dog_drvinit();
    take();
    dogreset(c.t);
    EXPECT_EQ(take(), c.arm) << c.name;
    EXPECT_EQ(lastdogtime, c.t) << c.name;
    EXPECT_EQ(wdog_countdown, c.t * hz) << c.name;
    // A pat with the same time only pats.
    dogreset(-1);
    EXPECT_EQ(take(), c.pat) << c.name;
    TearDown();
  }
}

TEST_F(Watchdog, TypeThreeProgramsAgainOnlyAtTheFirstPanic) {
  boot(3);
  this_re->dog_drvinit();
  dogreset(20);
  take();
  dogreset(-2);
  EXPECT_EQ(take(), pair_writes(0x100, {{6, 0xcf}, {5, 0xff}, {4, 0xff}, {6, 0x3c}, {5, 0xff}}));
  dogreset(-2);
  EXPECT_EQ(take(), pair_writes(0x100, {{5, 0xff}}));
  dogreset(0);
  EXPECT_EQ(take(), pair_writes(0x100, {{6, 0xcf}, {5, 0xff}}));
  EXPECT_EQ(wdog_countdown, 0);
}

TEST_F(Watchdog, TcoBoardsCountInSoftwareUntilTheBridgeIsFound) {
  boot(7, ich_bridge({}));
  qrv_dog_drvinit();
  EXPECT_EQ(dogreset, re_type7_dogreset);
  EXPECT_EQ(wdog_countdown, 180 * hz);
  EXPECT_TRUE(take().empty());
}

struct tco_case {
  int t;
  uint8_t strobe;
};

TEST_F(Watchdog, TcoTimerIsClampedAndReloaded) {
  for (tco_case c : {tco_case{1, 9}, tco_case{10, 20}, tco_case{100, 63}}) {
    boot(7, ich_bridge({}));
    this_re->dog_drvinit();
    with_bridge();
    take();
    dogreset(c.t);
    EXPECT_EQ(board_wdog_port(0x461), c.strobe) << c.t;
    EXPECT_EQ(board_wdog_port(0x469) & 0x08, 0) << c.t << ": the timer runs";
    writes_t w = take();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), (std::pair<uint16_t, uint8_t>{0x460, 1})) << c.t << ": reloaded last";
    EXPECT_EQ(lastdogtime, c.t);
    dogreset(0);
    EXPECT_EQ(board_wdog_port(0x469) & 0x08, 0x08);
    EXPECT_EQ(wdog_countdown, 0);
    TearDown();
  }
}

TEST_F(Watchdog, TcoFirstUseChecksTheBios) {
  struct {
    settings_t s;
    const char *want;
  } cases[] = {
      {ich_bridge({}), ""},
      {ich_bridge({{"tco.smi", "0"}}), "BIOS bug: SMI generation not enabled on TCO events\n"},
      {ich_bridge({}, "0x02"), "BIOS bug: Second stage watchdog reset disabled\n"},
  };
  for (auto &c : cases) {
    boot(7, c.s);
    this_re->dog_drvinit();
    with_bridge();
    EXPECT_EQ(console([] { dogreset(60); }), c.want);
    EXPECT_EQ(pci_cfgregread(0, 31, 0, 0xd4, 1) & 0x02, 0u) << "no-reboot cleared";
    // Found once: the next call checks nothing again.
    EXPECT_EQ(console([] { dogreset(-1); }), "");
    TearDown();
  }
}

TEST_F(Watchdog, TcoNmiIsForgivenTwiceDuringBootThenPanics) {
  boot(7, ich_bridge({}));
  this_re->dog_drvinit();
  with_bridge();
  dogreset(60);
  for (int i = 0; i < 2; i++) {
    board_wdog_port_set(0x464, 0x08);
    int r = 0;
    EXPECT_EQ(console([&] { r = panic_on_watchdog_timeout(); }), "Ignoring watchdog timeout during boot/reboot\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(board_wdog_port(0x464) & 0x08, 0) << "acknowledged";
  }
  board_wdog_port_set(0x464, 0x08);
  EXPECT_DEATH(panic_on_watchdog_timeout(), "panic: Hardware watchdog timeout NMI");
}

TEST_F(Watchdog, TcoNmiAfterBootSuccessPanicsAndABogusOneSaysSo) {
  boot(8, ich_bridge({}));
  ASSERT_NE(pci_cfgregopen(), 0);
  qrv_re_bootsuccess = 1;
  board_wdog_port_set(0x464, 0x08);
  EXPECT_DEATH(panic_on_watchdog_timeout(), "panic: Hardware watchdog timeout NMI");
  board_wdog_port_set(0x464, 0x00);
  EXPECT_DEATH(panic_on_watchdog_timeout(), "panic: Bogus NMI from BIOS SMI handler: wdog timeout not set");
}

TEST_F(Watchdog, TcoNmiDuringRebootIsForgivenApartFromBoot) {
  boot(9, ich_bridge({}));
  ASSERT_NE(pci_cfgregopen(), 0);
  qrv_re_bootsuccess = 1;
  rebooting = 1;
  this_re->dog_drvinit();
  board_wdog_port_set(0x431, 0x00);  // SMI left off: the forgiving path sets it
  for (int i = 0; i < 2; i++) {
    board_wdog_port_set(0x464, 0x08);
    EXPECT_EQ(console([] { (void)panic_on_watchdog_timeout(); }), "Ignoring watchdog timeout during boot/reboot\n");
  }
  EXPECT_EQ(board_wdog_port(0x431) & 0x20, 0x20);
  board_wdog_port_set(0x464, 0x08);
  EXPECT_DEATH(panic_on_watchdog_timeout(), "panic: Hardware watchdog timeout NMI");
}

// Which boards take an NMI as their watchdog's, from the status they show.
struct nmi_case {
  int type;
  uint16_t port;
  uint8_t value;
  bool watchdog;
};

TEST_F(Watchdog, BoardLogicNmiClassification) {
  const nmi_case cases[] = {
      {2, 0x197, 0x00, true},    // status bit 0 clear
      {5, 0x197, 0x00, false},   // never
      {11, 0x197, 0x01, true},   // status bit 0 set
      {11, 0x197, 0x00, false},
      {0, 0x197, 0x00, false},   // no hardware to ask
      {19, 0x197, 0x00, false},  // no BMC attached
  };
  for (const nmi_case &c : cases) {
    boot(c.type);
    board_wdog_port_set(c.port, c.value);
    if (c.watchdog)
      EXPECT_DEATH(panic_on_watchdog_timeout(), "panic: Hardware watchdog timeout NMI") << c.type;
    else
      EXPECT_EQ(panic_on_watchdog_timeout(), 0) << c.type;
    TearDown();
  }
}

TEST_F(Watchdog, TypeThreeNmiReadsBoardRegisterFour) {
  boot(3);
  outb(0x100, 4);
  outb(0x101, 0x00);
  EXPECT_EQ(panic_on_watchdog_timeout(), 0);
  outb(0x100, 4);
  outb(0x101, 0x02);
  EXPECT_DEATH(panic_on_watchdog_timeout(), "panic: Hardware watchdog timeout NMI");
}

TEST_F(Watchdog, TypeNineteenWithoutABmc) {
  boot(19);
  qrv_dog_drvinit();
  EXPECT_EQ(dogreset, re_type19_dogreset);
  EXPECT_EQ(console([] { dogreset(60); }), "re_type19_dogreset: IPMI not ready\n");
  EXPECT_EQ(wdog_countdown, 0) << "the BMC timer has no software countdown";
}

}  // namespace
