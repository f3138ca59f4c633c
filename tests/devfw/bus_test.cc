// The device tree: bidding, attach and detach, unit numbers, generic bus
// methods and the tree as hw.bus.devices shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <vector>

#include "capture.h"
#include "kmem_hooks.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "testbus.h"
#include "sys/errno.h"

using namespace testbus;

namespace {

class Bus : public ::testing::Test {
 protected:
  // Output and answers left by an earlier test are dropped, and the driver order is noted so that
  // TearDown() can compare against it.
  void SetUp() override {
    bus();
    reset_answers();
    capture::take();
    bootverbose = 0;
    drivers_ = bus_drivers();
  }
  void TearDown() override {
    device_t *kids;
    int n;
    ASSERT_EQ(device_get_children(bus(), &kids, &n), 0);
    for (int i = 0; i < n; i++) {
      // A busy device refuses to detach, so deleting it could not succeed. A test that calls
      // device_busy() should balance it with device_unbusy(), or the device stays on the shared
      // bus for the tests that follow.
      if (device_get_state(kids[i]) == DS_BUSY) continue;
      (void)delete_child(kids[i]);
    }
    kern_free_temp(kids);
    bootverbose = 0;
    // A driver taken away and added back is asked last from then on: the
    // bus's drivers are put back in the order they are asked in.
    if (bus_drivers() != drivers_) {
      // Order matters because equal bids go to the driver added first. Removing every driver and
      // adding them back from the saved list restores it. The children go first, since deleting a
      // driver also detaches the devices it drives.
      devclass_t busclass = devclass_find("tbus");
      for (kobj_class_t d : bus_drivers()) (void)devclass_delete_driver(busclass, d);
      for (kobj_class_t d : drivers_) ASSERT_EQ(devclass_add_driver(busclass, d), 0);
    }
  }
  static std::vector<kobj_class_t> bus_drivers() {
    kobj_class_t *list;
    int n;
    // The list is allocated for the caller, so it is copied into a vector and released here. A
    // failed lookup yields an empty vector.
    if (devclass_get_drivers(devclass_find("tbus"), &list, &n) != 0) return {};
    std::vector<kobj_class_t> out(list, list + n);
    kern_free_temp(list);
    return out;
  }
  static void kern_free_temp(void *p);
  std::vector<kobj_class_t> drivers_;
  static std::string driver_of(device_t dev) {
    return device_get_driver(dev) != nullptr ? device_get_driver(dev)->name : "";
  }
};

}  // namespace

#include "kernel_names.h"
// The definition sits outside the unnamed namespace, which C++ permits because the global
// namespace encloses it.
void Bus::kern_free_temp(void *p) { kern_free(p, M_TEMP); }

namespace {

// A bid of 0 is an exact match and ends the search; below that, the bid nearest zero wins. A
// winner with a negative bid is probed a second time before it attaches, even if it was the last
// one asked: with alpha at -20 and beta at -10 the calls are alpha, beta, beta. Drivers of the
// parent class, such as delta, are asked after the bus's own and need a strictly better bid to
// win.
TEST_F(Bus, BestBidWins) {
  struct {
    const char *name;
    std::map<std::string, int> bids;
    const char *winner;  // "" for no driver
    std::vector<std::string> probes;
  } cases[] = {
      {"equal bids: first added", {{"alpha", -10}, {"beta", -10}}, "alpha",
       {"probe alpha", "probe beta", "probe alpha"}},
      {"higher bid", {{"alpha", -20}, {"beta", -10}}, "beta", {"probe alpha", "probe beta", "probe beta"}},
      {"exact match stops the search", {{"alpha", 0}, {"beta", 0}, {"delta", 0}}, "alpha", {"probe alpha"}},
      {"exact match after a bid", {{"alpha", -1}, {"beta", 0}, {"delta", 0}}, "beta",
       {"probe alpha", "probe beta"}},
      {"parent class asked when no exact match", {{"alpha", -5}, {"delta", -1}}, "delta",
       {"probe alpha", "probe delta", "probe delta"}},
      {"nearer class keeps an equal bid", {{"gamma", -5}, {"delta", -5}}, "gamma",
       {"probe gamma", "probe delta", "probe gamma"}},
      {"nobody", {}, "", {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    reset_answers();
    bids = c.bids;
    // No name and unit -1 make a wildcard device, open to every driver of the bus.
    device_t dev = add_child(nullptr, -1);
    int error = device_probe_and_attach(dev);
    std::vector<std::string> probes;
    // Drivers without a bid in this case may be probed as well; their calls are left out so that
    // the expected lists stay short.
    for (auto &call : calls)
      if (call.rfind("probe ", 0) == 0 && bids.count(call.substr(6))) probes.push_back(call);
    if (*c.winner == '\0') {
      EXPECT_EQ(error, ENXIO);
      EXPECT_EQ(device_get_state(dev), DS_NOTPRESENT);
    } else {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(driver_of(dev), c.winner);
      EXPECT_EQ(device_get_name(dev), std::string(c.winner));
      EXPECT_EQ(device_get_state(dev), DS_ATTACHED);
      EXPECT_STREQ(device_get_desc(dev), "a test device");
      EXPECT_EQ(probes, c.probes);
    }
    ASSERT_EQ(delete_child(dev), 0);
  }
}

TEST_F(Bus, FixedNameMeetsOnlyItsDriver) {
  // alpha would win on bids, 0 against -1, but a device created under the name beta is not offered
  // to it.
  bids = {{"alpha", 0}, {"beta", -1}};
  device_t dev = add_child("beta", -1);
  EXPECT_EQ(device_probe_and_attach(dev), 0);
  EXPECT_EQ(calls.front(), "probe beta");
  EXPECT_EQ(driver_of(dev), "beta");
  EXPECT_STREQ(device_get_nameunit(dev), "beta0");
}

TEST_F(Bus, NoDriverReportsNomatchOnce) {
  device_t dev = add_child(nullptr, -1);
  EXPECT_EQ(device_probe_and_attach(dev), ENXIO);
  EXPECT_EQ(device_probe_and_attach(dev), ENXIO);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nomatch"), 1);
  // The flag remembers that the bus has been told, so the second attempt fails the same way
  // without another report.
  EXPECT_TRUE(device_get_fwflags(dev) & DF_DONENOMATCH);
}

// The driver's own error code comes back to the caller. The driver is taken off the device, yet
// the name failer0 remains, even though the device began as a wildcard.
TEST_F(Bus, FailedAttachKeepsClassAndUnit) {
  bids = {{"failer", 0}};
  attach_result = {{"failer", 5}};
  device_t dev = add_child(nullptr, -1);
  EXPECT_EQ(device_probe_and_attach(dev), 5);
  EXPECT_NE(capture::out().find("device_attach: failer0 attach returned 5\n"), std::string::npos);
  EXPECT_STREQ(device_get_nameunit(dev), "failer0");
  EXPECT_EQ(device_get_driver(dev), nullptr);
  EXPECT_EQ(device_get_state(dev), DS_NOTPRESENT);
}

// Detaching gives a wildcard device back its open state: no class, unit -1, no softc and no
// description, so another driver may claim it later. A device created with a name and unit keeps
// both.
TEST_F(Bus, DetachReturnsWildcardToAnyUnitAndFixedKeepsName) {
  bids = {{"alpha", 0}};
  device_t wild = add_child(nullptr, -1);
  device_t fixed = add_child("alpha", 3);
  ASSERT_EQ(device_probe_and_attach(wild), 0);
  ASSERT_EQ(device_probe_and_attach(fixed), 0);
  EXPECT_STREQ(device_get_nameunit(wild), "alpha0");
  EXPECT_NE(device_get_softc(wild), nullptr);
  capture::take();
  calls.clear();
  EXPECT_EQ(device_detach(wild), 0);
  EXPECT_EQ(capture::take(), "alpha0: detached\n");
  // The driver lets go first and the bus hears of it afterwards.
  EXPECT_EQ(calls, (std::vector<std::string>{"detach alpha0", "child_detached"}));
  EXPECT_EQ(device_get_unit(wild), -1);
  EXPECT_EQ(device_get_devclass(wild), nullptr);
  EXPECT_EQ(device_get_softc(wild), nullptr);
  EXPECT_EQ(device_get_desc(wild), nullptr);
  EXPECT_EQ(device_detach(fixed), 0);
  EXPECT_STREQ(device_get_nameunit(fixed), "alpha3");
  EXPECT_EQ(device_detach(fixed), 0);  // not attached: nothing to do
  EXPECT_EQ(calls.back(), "child_detached");

  // A refusing driver stays attached; a busy device is refused at once.
  ASSERT_EQ(device_probe_and_attach(fixed), 0);
  detach_result = {{"alpha", EBUSY}};
  EXPECT_EQ(device_detach(fixed), EBUSY);
  EXPECT_EQ(device_get_state(fixed), DS_ATTACHED);
  detach_result.clear();
  // Busy spreads upwards, so a parent cannot be detached beneath a child in use. The matching
  // device_unbusy() releases both levels.
  device_busy(fixed);
  EXPECT_EQ(device_get_state(fixed), DS_BUSY);
  EXPECT_EQ(device_get_state(bus()), DS_BUSY);  // the parent is held too
  EXPECT_EQ(device_detach(fixed), EBUSY);
  device_unbusy(fixed);
  EXPECT_EQ(device_get_state(fixed), DS_ATTACHED);
  EXPECT_EQ(device_get_state(bus()), DS_ATTACHED);
}

TEST_F(Bus, UnitNumbers) {
  bootverbose = 1;
  device_t five = add_child("plain", 5);
  ASSERT_NE(five, nullptr);
  // The maximum is the size of the unit table, not the highest unit in use. It grows in steps of
  // four: unit 5 needs 6 slots, rounded up to 8, and unit 9 below needs 10, rounded up to 12.
  EXPECT_EQ(devclass_get_maxunit(devclass_find("plain")), 8);
  capture::take();
  EXPECT_EQ(add_child("plain", 5), nullptr);
  EXPECT_EQ(capture::take(), "plain: plain5 already exists; skipping it\n");
  EXPECT_STREQ(device_get_nameunit(five), "plain5");
  device_t a = add_child("plain", -1);
  device_t b = add_child("plain", -1);
  EXPECT_EQ(device_get_unit(a), 0);
  EXPECT_EQ(device_get_unit(b), 1);
  ASSERT_EQ(delete_child(a), 0);
  device_t c = add_child("plain", -1);
  EXPECT_EQ(device_get_unit(c), 0);  // the hole below maxunit
  EXPECT_EQ(devclass_get_count(devclass_find("plain")), 3);
  // The search starts at the given unit: 1 is held by b, so 2 is the answer.
  EXPECT_EQ(devclass_find_free_unit(devclass_find("plain"), 1), 2);
  // Unit 5 is still held by the first device; a taken unit is refused and the device keeps its
  // number.
  EXPECT_EQ(device_set_unit(c, 5), EBUSY);
  EXPECT_EQ(device_set_unit(c, 9), 0);
  EXPECT_STREQ(device_get_nameunit(c), "plain9");
  EXPECT_EQ(devclass_get_maxunit(devclass_find("plain")), 12);
  // Of the negative units, -1 asks for any free number; -2 is refused.
  EXPECT_EQ(add_child("plain", -2), nullptr);
}

TEST_F(Bus, SuspendFailureResumesEarlierChildrenOnly) {
  bids = {{"alpha", 0}, {"beta", 0}, {"gamma", 0}};
  // The plain child has no bid and stays unattached, so neither suspend nor resume reaches it.
  device_t kids[] = {add_child("alpha", -1), add_child("beta", -1), add_child("gamma", -1), add_child("plain", -1)};
  for (device_t k : kids) device_probe_and_attach(k);
  suspend_result = {{"gamma", EIO}};
  calls.clear();
  // The first error stops the walk and is returned. The children already suspended are resumed,
  // while gamma, which refused, is not.
  EXPECT_EQ(bus_generic_suspend(bus()), EIO);
  EXPECT_EQ(calls, (std::vector<std::string>{"suspend alpha0", "suspend beta0", "suspend gamma0", "resume alpha0",
                                             "resume beta0"}));
}

TEST_F(Bus, SwitchDevices) {
  device_t one = add_child("plain", 1);
  device_t two = add_child("plain", 2);
  devclass_t dc = devclass_find("plain");
  // Unit 3 does not exist, so the exchange is dropped as a whole and the first device keeps its
  // name.
  switch_devices(dc, 1, 3);
  EXPECT_EQ(capture::take(), "switch_devices: cannot find sio3\n");
  EXPECT_STREQ(device_get_nameunit(one), "plain1");
  switch_devices(dc, 1, 2);
  EXPECT_EQ(capture::take(), "");
  EXPECT_STREQ(device_get_nameunit(one), "plain2");
  EXPECT_STREQ(device_get_nameunit(two), "plain1");
  // The class table has to follow the exchange too, or a lookup by unit would return the wrong
  // device.
  EXPECT_EQ(devclass_get_device(dc, 1), two);
}

TEST_F(Bus, RebidOfAttachedDeviceWhoseDriverWinsAgain) {
  bids = {{"alpha", 0}};
  device_t dev = add_child(nullptr, -1);
  ASSERT_EQ(device_probe_and_attach(dev), 0);
  calls.clear();
  // The flag puts an attached device up for bidding again. When the same driver wins, its attach
  // runs once more with no detach before it, and the flag is cleared.
  set_dev_rebid_flag(dev);
  EXPECT_EQ(device_probe_and_attach(dev), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "detach alpha0"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "attach alpha0"), 1);
  EXPECT_FALSE(device_get_fwflags(dev) & DF_REBID);
  EXPECT_EQ(device_get_state(dev), DS_ATTACHED);
}

TEST_F(Bus, VisibleChangesBumpTheGeneration) {
  bids = {{"alpha", 0}};
  // The steps share this device and run in order: the first creates it, the later ones change it
  // and the last deletes it. The lambdas capture by reference so that they see the pointer once it
  // is set.
  device_t dev = nullptr;
  struct {
    const char *what;
    std::function<void()> step;
  } steps[] = {
      {"add", [&] { dev = add_child(nullptr, -1); }},
      {"probe", [&] { (void)device_probe_child(bus(), dev); }},
      {"desc", [&] { device_set_desc_copy(dev, "x"); }},
      {"driver", [&] { (void)device_set_driver(dev, beta); }},
      {"class", [&] {
         ASSERT_EQ(device_set_devclass(dev, nullptr), 0);
         ASSERT_EQ(device_set_devclass(dev, "beta"), 0);
       }},
      {"unit", [&] { (void)device_set_unit(dev, 7); }},
      {"new class", [&] { (void)devclass_create("brandnew"); }},
      {"delete", [&] { (void)delete_child(dev); }},
  };
  for (auto &s : steps) {
    SCOPED_TRACE(s.what);
    int before = bus_data_generation;
    s.step();
    // A step may raise the counter more than once, so the test asks for an increase and not for an
    // exact value.
    EXPECT_GT(bus_data_generation, before);
  }
}

TEST_F(Bus, HwBusViews) {
  struct u_businfo info;
  size_t len = sizeof info;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.bus.info", &info, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(info.ub_version, 1);
  EXPECT_EQ(info.ub_generation, bus_data_generation);

  bids = {{"alpha", 0}};
  device_t dev = add_child(nullptr, -1);
  ASSERT_EQ(device_probe_and_attach(dev), 0);
  // Find its index in creation order.
  struct u_device ud;
  int index = 0;
  for (;; index++) {
    // The name is a generation and an index. The generation must be current, so it is read afresh
    // for each request.
    int name[2] = {bus_data_generation, index};
    sysctl_req req = {};
    struct out {
      static int f(sysctl_req *r, const void *p, size_t l) {
        // Copying to the start of the buffer is enough because each request returns one record and
        // starts with an offset of zero.
        memcpy(r->oldptr, p, l);
        r->oldidx += l;
        return 0;
      }
    };
    req.oldptr = &ud;
    req.oldlen = sizeof ud;
    req.oldfunc = out::f;
    int error = sysctl_devices(nullptr, name, 2, &req);
    if (error == ENOENT) break;
    ASSERT_EQ(error, 0);
    // The handle is the low 32 bits of the device pointer, so the pointer is cut down the same way
    // before comparing.
    if (ud.dv_handle == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dev))) break;
  }
  EXPECT_STREQ(ud.dv_name, "alpha0");
  EXPECT_STREQ(ud.dv_drivername, "alpha");
  EXPECT_STREQ(ud.dv_desc, "a test device");
  EXPECT_EQ(ud.dv_parent, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bus())));
  EXPECT_EQ(ud.dv_state, DS_ATTACHED);
  EXPECT_EQ(ud.dv_flags, DF_ENABLED | DF_WILDCARD);

  // Walks the devices again, discarding the records, to learn the first index past the end: with n
  // devices the valid ones are 0 to n - 1.
  int count = 0;
  for (int i = 0;; i++) {
    int name[2] = {bus_data_generation, i};
    sysctl_req req = {};
    req.oldfunc = [](sysctl_req *, const void *, size_t) { return 0; };
    if (sysctl_devices(nullptr, name, 2, &req) == ENOENT) break;
    count++;
  }
  int at_count[2] = {bus_data_generation, count};
  // Index 0 is valid, so the refusal can come from the old generation alone. A reader that gets
  // EINVAL this way knows the tree changed during its walk.
  int stale[2] = {bus_data_generation - 1, 0};
  sysctl_req req = {};
  req.oldfunc = [](sysctl_req *, const void *, size_t) { return 0; };
  EXPECT_EQ(sysctl_devices(nullptr, at_count, 2, &req), ENOENT);
  EXPECT_EQ(sysctl_devices(nullptr, stale, 2, &req), EINVAL);
  // Both parts of the name are required; a generation without an index is invalid.
  EXPECT_EQ(sysctl_devices(nullptr, at_count, 1, &req), EINVAL);
}

TEST_F(Bus, PrintChildAndDisabledDevices) {
  bids = {{"alpha", 0}};
  device_t dev = add_child(nullptr, -1);
  ASSERT_EQ(device_probe_and_attach(dev), 0);
  EXPECT_NE(capture::take().find("alpha0: <a test device> on tbus0\n"), std::string::npos);
  device_t off = add_child("beta", -1);
  device_disable(off);
  bootverbose = 1;
  // Being disabled is not an error: the call returns 0 and no driver is asked.
  EXPECT_EQ(device_probe_and_attach(off), 0);
  EXPECT_EQ(capture::take(), "beta0: not probed (disabled)\n");
  // The result is the number of characters printed, here 18 with the newline.
  EXPECT_EQ(device_print_child(bus(), off), static_cast<int>(strlen("beta0:  not found\n")));
}

TEST_F(Bus, DriversComeAndGo) {
  bids = {{"alpha", 0}};
  device_t dev = add_child(nullptr, -1);
  ASSERT_EQ(device_probe_and_attach(dev), 0);
  devclass_t busclass = devclass_find("tbus");
  // delta belongs to the parent class, and deletion looks at the bus's own drivers without going
  // up to it.
  EXPECT_EQ(devclass_delete_driver(busclass, delta), ENOENT);
  detach_result = {{"alpha", EBUSY}};
  // Deleting a driver first detaches its devices. One refusal stops the deletion, and the driver
  // stays registered.
  EXPECT_EQ(devclass_delete_driver(busclass, alpha), EBUSY);
  EXPECT_EQ(devclass_find_driver(busclass, "alpha"), alpha);
  detach_result.clear();
  EXPECT_EQ(devclass_quiesce_driver(busclass, alpha), EOPNOTSUPP);
  ASSERT_EQ(devclass_delete_driver(busclass, alpha), 0);
  EXPECT_EQ(devclass_find_driver(busclass, "alpha"), nullptr);
  // The device outlives its driver and waits on the bus without one.
  EXPECT_EQ(device_get_state(dev), DS_NOTPRESENT);
  // Adding it again reaches the waiting child through driver_added.
  calls.clear();
  ASSERT_EQ(devclass_add_driver(busclass, alpha), 0);
  EXPECT_EQ(device_get_state(dev), DS_ATTACHED);
}

}  // namespace

using BusDeath = Bus;
TEST_F(BusDeath, BrokenBookkeepingPanics) {
  // The child is added inside the death statement, so it exists in the dying process and not in
  // the bus the other tests use.
  EXPECT_DEATH(device_busy(add_child("plain", -1)), "device_busy: called for unattached device");
  bids = {{"alpha", 0}};
  EXPECT_DEATH(
      {
        device_t d = add_child("alpha", -1);
        (void)device_probe_and_attach(d);
        device_unbusy(d);
      },
      "device_unbusy: called for non-busy device alpha0");
}

namespace {

// Returns the error and the text of a node. The length comes from the call and not from a
// terminator, so the comparisons below also check that no trailing NUL is counted.
std::pair<int, std::string> read_node(const std::string &name) {
  char buf[256];
  size_t len = sizeof buf, got = 0;
  int error = kernel_sysctlbyname(nullptr, name.c_str(), buf, &len, nullptr, 0, &got, 0);
  return {error, error == 0 ? std::string(buf, got) : ""};
}

TEST_F(Bus, AttachedDevicesHaveDevNodes) {
  bids = {{"alpha", 0}};
  device_t dev = add_child(nullptr, -1);
  ASSERT_EQ(device_probe_and_attach(dev), 0);
  struct {
    // An empty expected string still requires the node to exist, since the error must be 0. The
    // class alpha has no parent class, whereas tbus names tparent.
    const char *leaf, *want;
  } cases[] = {
      {"dev.alpha.0.%desc", "a test device"}, {"dev.alpha.0.%driver", "alpha"}, {"dev.alpha.0.%parent", "tbus0"},
      {"dev.alpha.0.%location", ""},          {"dev.alpha.0.%pnpinfo", ""},     {"dev.alpha.%parent", ""},
  };
  for (auto &c : cases) EXPECT_EQ(read_node(c.leaf), std::make_pair(0, std::string(c.want))) << c.leaf;
  EXPECT_EQ(read_node("dev.tbus.%parent"), std::make_pair(0, std::string("tparent")));
  ASSERT_EQ(device_detach(dev), 0);
  // The nodes go away with the attachment, and the device drops its pointer to the tree. Any error
  // will do for the missing node.
  EXPECT_NE(read_node("dev.alpha.0.%driver").first, 0);
  EXPECT_EQ(device_get_sysctl_tree(dev), nullptr);
}

}  // namespace
