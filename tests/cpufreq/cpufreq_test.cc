// The CPU frequency framework over test frequency drivers (absolute,
// relative, information-only) under a test "cpu" bus: the merged level
// list, applying levels by priority with saved levels, the nodes, and the
// life of the framework device.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "kmem_hooks.h"
#include "sys/bus.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/timetc.h"

extern "C" struct kobj_class cpufreq_driver;
extern "C" uint64_t tsc_freq;

namespace {

// ---- test frequency drivers ----------------------------------------------

struct drv_conf {
  int type = CPUFREQ_TYPE_ABSOLUTE;
  std::vector<cpufreq_setting> settings;
  int current = -1;          // what drv_get reports; -1 fails it
  // Nonzero makes drv_set return this error after the call has been logged, with current left as
  // it was.
  int set_error = 0;
};
// Lookups use operator[], so a device with no entry gets the defaults: absolute type, no settings,
// and a get that fails.
std::map<device_t, drv_conf> confs;
std::vector<std::string> sets_applied;  // "tabs0 2000"

int drv_probe(device_t) { return 0; }
int drv_attach(device_t dev) { return cpufreq_register(dev); }
int drv_detach(device_t dev) { return cpufreq_unregister(dev); }
// The call is logged before the error is considered, so a refused request still appears in
// sets_applied; the failing-driver test relies on this to see that the relative driver was
// reached.
int drv_set(device_t dev, const cpufreq_setting *cf) {
  sets_applied.push_back(std::string(device_get_nameunit(dev)) + " " + std::to_string(cf->frequency));
  drv_conf &c = confs[dev];
  if (c.set_error) return c.set_error;
  c.current = cf->frequency;
  return 0;
}
int drv_get(device_t dev, cpufreq_setting *cf) {
  drv_conf &c = confs[dev];
  if (c.current < 0) return ENXIO;
  // Filling with 0xff makes the integer fields a driver does not know read as -1, the same mark
  // abs_setting uses; only the frequency is then given a real value.
  memset(cf, 0xff, sizeof *cf);
  cf->frequency = c.current;
  return 0;
}
// On entry *count is the room in sets, on return the number written. Too little room gives E2BIG
// with neither changed. Each setting is stamped with its device here, which is how a merged level
// can later name the driver to call.
int drv_settings(device_t dev, cpufreq_setting *sets, int *count) {
  drv_conf &c = confs[dev];
  int n = static_cast<int>(c.settings.size());
  if (n > *count) return E2BIG;
  for (int i = 0; i < n; i++) {
    sets[i] = c.settings[i];
    sets[i].driver_device = dev;
  }
  *count = n;
  return 0;
}
int drv_type(device_t dev, int *type) {
  *type = confs[dev].type;
  return 0;
}

// One table serves all three driver classes. Whether a device acts as absolute, relative or
// information-only is decided by its entry in confs, not by its class; the class name only shows
// in unit names such as "trel0".
const kobj_method_entry drv_methods[] = {
    KOBJMETHOD(device_probe, drv_probe),         KOBJMETHOD(device_attach, drv_attach),
    KOBJMETHOD(device_detach, drv_detach),       KOBJMETHOD(cpufreq_drv_set, drv_set),
    KOBJMETHOD(cpufreq_drv_get, drv_get),        KOBJMETHOD(cpufreq_drv_settings, drv_settings),
    KOBJMETHOD(cpufreq_drv_type, drv_type),      KOBJMETHOD_END,
};
struct kobj_class tabs_driver = {"tabs", drv_methods, 0, nullptr, 0, nullptr};
struct kobj_class trel_driver = {"trel", drv_methods, 0, nullptr, 0, nullptr};
struct kobj_class tinfo_driver = {"tinfo", drv_methods, 0, nullptr, 0, nullptr};

// ---- the test "cpu" bus ---------------------------------------------------

struct pcpu *bus_pcpu;  // what instance variable 1 reads for every child

int cpu_probe(device_t) { return 0; }
int cpu_attach(device_t) { return 0; }
device_t cpu_add_child(device_t bus, int order, const char *name, int unit) {
  return device_add_child_ordered(bus, order, name, unit);
}
// The child asked about is ignored: index 1 yields bus_pcpu for any of them, and other indexes
// fail with ENOENT.
int cpu_read_ivar(device_t, device_t, int index, uintptr_t *result) {
  if (index != 1) return ENOENT;
  *result = reinterpret_cast<uintptr_t>(bus_pcpu);
  return 0;
}
const kobj_method_entry cpu_methods[] = {
    KOBJMETHOD(device_probe, cpu_probe),       KOBJMETHOD(device_attach, cpu_attach),
    KOBJMETHOD(bus_add_child, cpu_add_child),  KOBJMETHOD(bus_read_ivar, cpu_read_ivar),
    KOBJMETHOD_END,
};
struct kobj_class cpu_bus_driver = {"cpu", cpu_methods, 0, nullptr, 0, nullptr};

// Created by the first SetUp and kept afterwards; null is the sign that the one-time setup has not
// yet run.
device_t cpu_dev;

cpufreq_setting abs_setting(int mhz, int power = -1) {
  cpufreq_setting s;
  memset(&s, 0, sizeof s);
  s.frequency = mhz;
  s.voltage = -1;
  s.power = power;
  s.latency = -1;
  return s;
}
// The frequency field holds hundredths of a percent here, not MHz: 7500 is 75 %, which turns an
// absolute 2000 into 1500. Power stays -1, so a derived level's power comes from the absolute
// setting.
cpufreq_setting rel_setting(int hundredths, int latency = -1) {
  cpufreq_setting s = abs_setting(hundredths);
  s.latency = latency;
  return s;
}

class CpuFreq : public ::testing::Test {
 protected:
  // Devices still to be deleted by TearDown, in the order they were added. A test that deletes one
  // itself must take it out of here, or it would be deleted twice.
  std::vector<device_t> drivers;

  void SetUp() override {
    // The locks, the event handler lists and the device tree are global and outlive a test, so
    // each is set up only when an earlier test has not done it.
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    if (!mtx_initialized(&sched_lock)) mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
    if (!eventhandler_lists_initted) eventhandler_init(nullptr);
    sysctl_register_all(nullptr);
    if (cpuid_to_pcpu[0] == nullptr) cpuid_to_pcpu[0] = pcpu_fs_base;
    bus_pcpu = pcpu_fs_base;
    if (cpu_dev == nullptr) {
      if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
      // Order matters in this block: the drivers must be in their device classes before anything
      // is probed, since probing picks from the class of the parent bus. That holds for cpu_dev
      // under root and later for the children under cpu_dev.
      devclass_t cpu_dc = devclass_find_internal("cpu", nullptr, 1);
      for (kobj_class_t d : {&cpufreq_driver, &tabs_driver, &trel_driver, &tinfo_driver})
        ASSERT_EQ(devclass_add_driver(cpu_dc, d), 0);
      cpufreq_dc = devclass_find_internal("cpufreq", nullptr, 1);
      ASSERT_EQ(devclass_add_driver(devclass_find("root"), &cpu_bus_driver), 0);
      cpu_dev = device_add_child(root_bus, "cpu", 0);
      ASSERT_EQ(device_probe_and_attach(cpu_dev), 0);
    }
    // Gives an estimated clock of 2400 MHz, the figure expected where no absolute driver exists.
    // It is set anew each time because TearDown zeroes it.
    tsc_freq = 2'400'000'000u;
    cf_lowest_freq = 0;
    cf_verbose = 0;
    sets_applied.clear();
    // Throws away what was printed so far, so that a later take returns the test's own output
    // only.
    capture::take();
  }
  void TearDown() override {
    // Last added goes first, and confs is cleared only once the devices are gone, so a driver
    // method called during detach still finds its configuration.
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) EXPECT_EQ(device_delete_child(cpu_dev, *it), 0);
    confs.clear();
    EXPECT_EQ(cf(), nullptr) << "the framework device outlived its drivers";
    tsc_freq = 0;
  }
  device_t add(const char *name, drv_conf conf) {
    device_t dev = device_add_child(cpu_dev, name, -1);
    // Stored before the attach, because attaching registers the driver and the framework may then
    // ask it for its type or settings.
    confs[dev] = std::move(conf);
    EXPECT_EQ(device_probe_and_attach(dev), 0);
    drivers.push_back(dev);
    return dev;
  }
  device_t add_abs(std::vector<int> mhz, int power = -1) {
    drv_conf c;
    for (int m : mhz) c.settings.push_back(abs_setting(m, power));
    return add("tabs", c);
  }
  device_t add_rel(std::vector<int> hundredths, int latency = -1) {
    drv_conf c;
    c.type = CPUFREQ_TYPE_RELATIVE;
    for (int h : hundredths) c.settings.push_back(rel_setting(h, latency));
    return add("trel", c);
  }
  static device_t cf() { return device_find_child(cpu_dev, "cpufreq", -1); }
  // The buffer has full size whatever room says; room is only what the framework is told. On
  // failure the result is empty and count is not used, since after E2BIG it holds the number
  // needed rather than the number filled.
  static std::vector<cpufreq_level> levels(int *error = nullptr, int room = CF_MAX_LEVELS) {
    std::vector<cpufreq_level> v(CF_MAX_LEVELS);
    int count = room;
    int e = CPUFREQ_LEVELS(cf(), v.data(), &count);
    if (error != nullptr) *error = e;
    v.resize(e == 0 ? count : 0);
    return v;
  }
  static std::vector<int> freqs() {
    std::vector<int> f;
    for (auto &l : levels()) f.push_back(l.total.frequency);
    return f;
  }
  // The length returned includes the string's terminating NUL, hence got - 1. A failed read comes
  // back as text, such as "<error 2>" for ENOENT, so callers can compare either outcome with one
  // EXPECT_EQ.
  static std::string text(const char *name) {
    char buf[512];
    size_t len = sizeof buf, got = 0;
    int error = kernel_sysctlbyname(nullptr, name, buf, &len, nullptr, 0, &got, 0);
    return error ? "<error " + std::to_string(error) + ">" : std::string(buf, got ? got - 1 : 0);
  }
  // Live entries on "cpufreq_changed", each at the default priority.
  static int handlers() {
    // The list comes back locked, so the unlock at the end must be reached on each path that found
    // one. Entries with the dead priority are already deregistered but still linked, and are not
    // counted.
    struct eventhandler_list *l = eventhandler_find_list("cpufreq_changed");
    if (l == nullptr) return 0;
    int n = 0;
    for (eventhandler_entry *e : iterate(l->el_entries)) {
      if (e->ee_priority == EHE_DEAD_PRIORITY) continue;
      EXPECT_EQ(e->ee_priority, 10000);
      n++;
    }
    mtx_unlock(&l->el_lock);
    return n;
  }
  // Matches the frequency exactly and sees only levels at or above cf_lowest_freq. When nothing
  // matches, the test is marked failed and a zeroed level is returned.
  static cpufreq_level level_of(int mhz) {
    for (auto &l : levels())
      if (l.total.frequency == mhz) return l;
    ADD_FAILURE() << "no level " << mhz;
    return {};
  }
};

// In the first case 2000 at 75 % gives 1500 and at 50 % gives 1000, dropped because an absolute
// 1000 exists; 1000 itself gives 750 and 500. In the second, 2000 at 50 % would be 1000, but that
// lies below the absolute 1200 and is left out, while 1200 at 50 % gives 600.
TEST_F(CpuFreq, MergedLevels) {
  struct {
    const char *what;
    std::vector<int> abs, rel;
    std::vector<int> want;
  } cases[] = {
      {"derived 1000 duplicates the absolute 1000", {2000, 1000}, {10000, 7500, 5000}, {2000, 1500, 1000, 750, 500}},
      {"1200 is reached with a lower absolute setting", {2000, 1200}, {10000, 5000}, {2000, 1200, 600}},
      {"lowest first ends highest first", {1000, 1500, 2000}, {}, {2000, 1500, 1000}},
      {"equal absolute settings both stay", {1000, 1000}, {}, {1000, 1000}},
      {"relative driver alone scales the estimate", {}, {10000, 5000}, {2400, 1200}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.abs.empty()) add_abs(c.abs);
    if (!c.rel.empty()) add_rel(c.rel);
    EXPECT_EQ(freqs(), c.want);
    // Called by hand so that the next case starts without drivers. The list must then be emptied,
    // because the framework's own TearDown follows the last case, and the clock restored, because
    // TearDown zeroed it and the last case needs the estimate.
    TearDown();
    drivers.clear();
    tsc_freq = 2'400'000'000u;
  }
}

TEST_F(CpuFreq, LevelsCarryTheirSettings) {
  device_t a = add_abs({2000, 1000}, 100);
  device_t r = add_rel({10000, 7500, 5000}, 10);
  // A 100 % relative setting is added to the absolute level itself.
  cpufreq_level top = level_of(2000);
  EXPECT_EQ(top.absolute.driver_device, a);
  EXPECT_EQ(top.absolute.frequency, 2000);
  EXPECT_EQ(top.total.driver_device, nullptr);
  ASSERT_EQ(top.relative_count, 1);
  EXPECT_EQ(top.relative[0].frequency, 10000);
  EXPECT_EQ(top.relative[0].driver_device, r);
  // A derived level keeps its absolute setting, drops the trailing setting
  // of the same driver and takes its own; power scales, latency adds.
  struct {
    int mhz, abs_mhz, rel, power, latency;
  } derived[] = {{1500, 2000, 7500, 75, 10}, {750, 1000, 7500, 75, 10}, {500, 1000, 5000, 50, 10}};
  // For 1500, power is 100 * 75 % = 75. Latency is 10 although the absolute setting has -1: an
  // unknown latency adds nothing.
  for (auto &d : derived) {
    cpufreq_level l = level_of(d.mhz);
    EXPECT_EQ(l.absolute.frequency, d.abs_mhz) << d.mhz;
    ASSERT_EQ(l.relative_count, 1) << d.mhz;
    EXPECT_EQ(l.relative[0].frequency, d.rel) << d.mhz;
    EXPECT_EQ(l.total.power, d.power) << d.mhz;
    EXPECT_EQ(l.total.latency, d.latency) << d.mhz;
  }
  // Applying a derived level sets the absolute, then the relative driver.
  cpufreq_level l = level_of(750);
  EXPECT_EQ(CPUFREQ_SET(cf(), &l, 50), 0);
  EXPECT_EQ(sets_applied, (std::vector<std::string>{"tabs0 1000", "trel0 7500"}));
  EXPECT_EQ(text("dev.cpu.0.freq_levels"), "2000/100 1500/75 1000/100 750/75 500/50");
  EXPECT_EQ(text("dev.tabs.0.freq_settings"), "2000/100 1000/100");
  EXPECT_EQ(text("dev.trel.0.freq_settings"), "10000/-1 7500/-1 5000/-1");
}

TEST_F(CpuFreq, NoAbsoluteDriverGivesTheEstimatedClock) {
  drv_conf info;
  info.type = CPUFREQ_TYPE_ABSOLUTE | CPUFREQ_FLAG_INFO_ONLY;
  info.settings = {abs_setting(3000)};
  add("tinfo", info);
  auto l = levels();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].total.frequency, 2400);
  EXPECT_EQ(l[0].total.voltage, -1);
  EXPECT_EQ(l[0].total.power, -1);
  EXPECT_EQ(l[0].total.latency, -1);
  EXPECT_EQ(l[0].absolute.driver_device, nullptr);
  EXPECT_EQ(text("dev.cpu.0.freq_levels"), "2400/-1");
  int v = 0;
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "dev.cpu.0.freq", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 2400);
  // The estimate is kept until a driver registers again.
  tsc_freq = 1'000'000'000u;
  EXPECT_EQ(freqs(), std::vector<int>{2400});
  // Setting the only level calls no driver.
  EXPECT_EQ(CPUFREQ_SET(cf(), &l[0], 10), 0);
  EXPECT_TRUE(sets_applied.empty());
  // Without a counter to measure there is no level at all.
  add("tinfo", info);
  // The second registration dropped the kept estimate, and no level was asked for since, so the
  // next query has to estimate again and finds a counter of zero.
  tsc_freq = 0;
  int error = 0;
  levels(&error);
  EXPECT_EQ(error, EOPNOTSUPP);
}

TEST_F(CpuFreq, FreqLevelsWithoutLevelsReadsZero) {
  // A driver that offers nothing and a lowest limit above the estimate.
  add_abs({});
  // The 2400 MHz estimate falls under this limit, leaving an empty list; the node then prints "0"
  // rather than an empty string.
  cf_lowest_freq = 100000;
  EXPECT_EQ(text("dev.cpu.0.freq_levels"), "0");
}

TEST_F(CpuFreq, LowestLimitAndRoom) {
  add_abs({2000, 1000});
  add_rel({10000, 7500, 5000});
  int v = 800;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "debug.cpufreq.lowest", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
  EXPECT_EQ(freqs(), (std::vector<int>{2000, 1500, 1000}));
  cf_lowest_freq = 0;
  // Fetched while the limit is off, because with 800 in force level_of could not find 500.
  cpufreq_level low = level_of(500);
  cf_lowest_freq = 800;
  EXPECT_EQ(CPUFREQ_SET(cf(), &low, 50), EINVAL);
  EXPECT_TRUE(sets_applied.empty());
  // Too little room: the number needed, counted before the limit.
  std::vector<cpufreq_level> room(CF_MAX_LEVELS);
  int count = 4;
  EXPECT_EQ(CPUFREQ_LEVELS(cf(), room.data(), &count), E2BIG);
  // The merged levels are 2000, 1500, 1000, 750 and 500, so five places are asked for although
  // only three pass the limit of 800.
  EXPECT_EQ(count, 5);
  count = 5;
  EXPECT_EQ(CPUFREQ_LEVELS(cf(), room.data(), &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(CPUFREQ_LEVELS(cf(), nullptr, &count), EINVAL);
  EXPECT_EQ(CPUFREQ_LEVELS(cf(), room.data(), nullptr), EINVAL);
  // Every allocation is no-wait; a refusal is reported, nothing leaks.
  for (int nth = 1; nth <= 4; nth++) {
    kmem::fail_once(nth);
    count = CF_MAX_LEVELS;
    int error = CPUFREQ_LEVELS(cf(), room.data(), &count);
    // Success is accepted too, as a call may make fewer than nth allocations; the fail_once(0)
    // after the loop disarms a failure that was never reached.
    EXPECT_TRUE(error == ENOMEM || error == 0) << nth;
  }
  kmem::fail_once(0);
}

TEST_F(CpuFreq, PrioritiesAndSavedLevels) {
  device_t a = add_abs({2000, 1500, 1000});
  cpufreq_level l2000 = level_of(2000), l1500 = level_of(1500), l1000 = level_of(1000);
  EXPECT_EQ(CPUFREQ_SET(cf(), &l2000, 50), 0);
  EXPECT_EQ(sets_applied, std::vector<std::string>{"tabs0 2000"});
  // Within 24 MHz: no driver call, but the priority is recorded and the
  // known level is saved.
  cpufreq_level near = l2000;
  near.total.frequency = 2024;
  sets_applied.clear();
  EXPECT_EQ(CPUFREQ_SET(cf(), &near, 60), 0);
  EXPECT_TRUE(sets_applied.empty());
  EXPECT_EQ(CPUFREQ_SET(cf(), &l1500, 59), EPERM);
  EXPECT_EQ(CPUFREQ_SET(cf(), &l1000, 70), 0);
  EXPECT_EQ(sets_applied, std::vector<std::string>{"tabs0 1000"});
  cpufreq_level got;
  EXPECT_EQ(CPUFREQ_GET(cf(), &got), 0);
  EXPECT_EQ(got.total.frequency, 1000);
  // Restores walk the stack back: 2024 at 60, then 2000 at 50.
  struct {
    int err;
    std::vector<std::string> applied;
    int get_freq;
  } restores[] = {{0, {"tabs0 2000"}, 2000}, {0, {}, 2000}, {ENXIO, {}, 2000}};
  // A restore is a request too: below the current priority it is refused.
  EXPECT_EQ(CPUFREQ_SET(cf(), nullptr, 69), EPERM);
  for (auto &r : restores) {
    sets_applied.clear();
    // Each restore takes one saved level. The first goes from 1000 back to the 2024 level and must
    // call the driver; the second goes to 2000, within 24 MHz of it, and calls none; the third
    // finds nothing saved and gives ENXIO.
    EXPECT_EQ(CPUFREQ_SET(cf(), nullptr, 70), r.err);
    EXPECT_EQ(sets_applied, r.applied);
    // After a restore the next get asks the drivers.
    confs[a].current = r.get_freq;
    EXPECT_EQ(CPUFREQ_GET(cf(), &got), 0);
    EXPECT_EQ(got.total.frequency, r.get_freq);
  }
  // The priority fell with the restores to the oldest saved one.
  EXPECT_EQ(CPUFREQ_SET(cf(), &l1500, 49), EPERM);
  EXPECT_EQ(CPUFREQ_SET(cf(), &l1500, 50), 0);
}

TEST_F(CpuFreq, FailingDriverLeavesEarlierSettingsAndReports) {
  add_abs({2000, 1000});
  device_t r = add_rel({10000, 5000});
  cpufreq_level l1000 = level_of(1000), l500 = level_of(500);
  ASSERT_EQ(CPUFREQ_SET(cf(), &l1000, 10), 0);
  confs[r].set_error = EIO;
  capture::take();
  sets_applied.clear();
  EXPECT_EQ(CPUFREQ_SET(cf(), &l500, 10), EIO);
  EXPECT_EQ(sets_applied, (std::vector<std::string>{"tabs0 1000", "trel0 5000"}));
  EXPECT_EQ(capture::take(), "trel0: set freq failed, err 5\n");
  cpufreq_level got;
  EXPECT_EQ(CPUFREQ_GET(cf(), &got), 0);
  EXPECT_EQ(got.total.frequency, 1000);

  // The drivers took a higher-priority level but the displaced one cannot
  // be saved: that failure is reported on the last driver too.
  confs[r].set_error = 0;
  capture::take();
  kmem::fail_nowait(true);
  // Going from priority 10 to 20 displaces the level known so far, and saving that one takes the
  // no-wait allocation made to fail here.
  EXPECT_EQ(CPUFREQ_SET(cf(), &l500, 20), ENOMEM);
  kmem::fail_nowait(false);
  EXPECT_EQ(capture::take(), "trel0: set freq failed, err 12\n");
}

TEST_F(CpuFreq, TscTimecounterRefusesChanges) {
  add_abs({2000, 1000});
  cpufreq_level l = level_of(1000);
  struct timecounter tsc = {};
  tsc.tc_name = "TSC";
  struct timecounter *saved = timecounter;
  // The global points at a local variable from here on, so it is put back before the test can
  // return. Of the two refused requests only the first prints the message.
  timecounter = &tsc;
  capture::take();
  EXPECT_EQ(CPUFREQ_SET(cf(), &l, 10), EBUSY);
  EXPECT_EQ(CPUFREQ_SET(cf(), &l, 10), EBUSY);
  timecounter = saved;
  EXPECT_EQ(capture::take(), "cpufreq: frequency change with timecounter TSC not allowed, see cpufreq(4)\n");
  EXPECT_TRUE(sets_applied.empty());
}

TEST_F(CpuFreq, FreqNode) {
  device_t a = add_abs({2000, 1000});
  add_rel({10000, 5000});
  int v = 0;
  size_t len = sizeof v;
  confs[a].current = 2000;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "dev.cpu.0.freq", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 2000);
  struct {
    int value, err;
    std::vector<std::string> applied;
  } writes[] = {
      {510, 0, {"tabs0 1000", "trel0 5000"}},  // within 24 of 500
      {1234, EINVAL, {}},
      {1976, 0, {"tabs0 2000", "trel0 10000"}},
  };
  for (auto &w : writes) {
    sets_applied.clear();
    int nv = w.value;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "dev.cpu.0.freq", nullptr, nullptr, &nv, sizeof nv, nullptr, 0), w.err)
        << w.value;
    EXPECT_EQ(sets_applied, w.applied) << w.value;
  }
  // A request of the node carries priority 100.
  cpufreq_level l = level_of(1000);
  EXPECT_EQ(CPUFREQ_SET(cf(), &l, 99), EPERM);
  EXPECT_EQ(CPUFREQ_SET(cf(), &l, 100), 0);
}

TEST_F(CpuFreq, FrameworkDeviceLife) {
  EXPECT_EQ(cf(), nullptr);
  device_t a = add_abs({2000});
  device_t first = cf();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(device_is_quiet(first));
  EXPECT_EQ(handlers(), 1);
  device_t r = add_rel({10000, 5000});
  EXPECT_EQ(cf(), first);
  // Removing one of two drivers keeps the device; the last removes it and
  // its nodes.
  ASSERT_EQ(device_delete_child(cpu_dev, r), 0);
  EXPECT_EQ(cf(), first);
  EXPECT_EQ(freqs(), std::vector<int>{2000});
  ASSERT_EQ(device_delete_child(cpu_dev, a), 0);
  // Both devices were deleted by hand, so TearDown must find nothing left to delete.
  drivers.clear();
  EXPECT_EQ(cf(), nullptr);
  EXPECT_EQ(handlers(), 0);
  EXPECT_EQ(text("dev.cpu.0.freq_levels"), "<error 2>");
  capture::take();
  // With no framework device left, unregistering is not an error: it returns 0 and only prints a
  // warning naming the device passed in.
  EXPECT_EQ(cpufreq_unregister(cpu_dev), 0);
  EXPECT_EQ(capture::take(), "cpu0: warning: cpufreq_unregister called with no cpufreq device active\n");
}

}  // namespace
