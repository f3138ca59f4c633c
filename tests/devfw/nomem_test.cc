// Allocation failure in the device tree: each operation runs with its n-th
// no-wait allocation failing, for every n up to one past its last, and
// every failed run must hand ENOMEM or NULL to its caller, hold no more
// memory than before and leave the tree as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capture.h"
#include "kmem_hooks.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "testbus.h"

MALLOC_DECLARE(M_BUS);
MALLOC_DECLARE(M_BUS_SC);

using namespace testbus;

#include "kernel_names.h"

namespace {

struct kobj_class nomem_driver = {"tnomem", nullptr, 0, nullptr, 0, nullptr};

// What a failed run may not change.
struct state {
  int64_t bus, softc, temp;
  int children;
  std::string tree;  // each child: name, state, driver
  bool operator==(const state &o) const {
    return bus == o.bus && softc == o.softc && temp == o.temp && children == o.children && tree == o.tree;
  }
};

state now() {
  state s{kmem::blocks(M_BUS), kmem::blocks(M_BUS_SC), kmem::blocks(M_TEMP), 0, ""};
  device_t *kids;
  int n = 0;
  kmem::fail_once(0);
  if (device_get_children(bus(), &kids, &n) != 0) return s;
  s.bus = kmem::blocks(M_BUS), s.softc = kmem::blocks(M_BUS_SC);
  for (int i = 0; i < n; i++) {
    device_t d = kids[i];
    s.children++;
    const char *n = device_get_nameunit(d);
    s.tree += std::string(n != nullptr ? n : "-") + "/" + std::to_string(device_get_state(d)) + "/" +
              (device_get_driver(d) != nullptr ? device_get_driver(d)->name : "-") + " ";
  }
  kern_free(kids, M_TEMP);
  return s;
}

struct nomem_case {
  const char *name;
  std::function<void()> prepare;  // outside the failing window
  std::function<int()> op;        // 0 on success, else its errno (ENOMEM for NULL)
  std::function<void()> undo;     // after a success, back to the state before
};

device_t victim;
struct resource_list rl;

void devctl_events(bool on) {
  int off = on ? 0 : 1;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.bus.devctl_disable", nullptr, nullptr, &off, sizeof off, nullptr, 0), 0);
}

class NoMem : public ::testing::Test {
 protected:
  void SetUp() override {
    bus();
    reset_answers();
    capture::take();
  }
  void TearDown() override {
    kmem::fail_once(0);
    devctl_events(true);
    device_t *kids;
    int n;
    ASSERT_EQ(device_get_children(bus(), &kids, &n), 0);
    for (int i = 0; i < n; i++) (void)delete_child(kids[i]);
    kern_free(kids, M_TEMP);
  }
};

TEST_F(NoMem, EveryFailedAllocationIsReportedAndUndone) {
  const nomem_case cases[] = {
      {"a child of a driver's class", [] { bids["alpha"] = 0; },
       [] {
         victim = device_add_child(bus(), "alpha", 7);
         return victim != nullptr ? 0 : ENOMEM;
       },
       [] { (void)delete_child(victim); }},
      {"a child of a new class", nullptr,
       [] {
         victim = device_add_child(bus(), "tnomem-child", -1);
         return victim != nullptr ? 0 : ENOMEM;
       },
       [] { (void)delete_child(victim); }},
      {"a child with no class", nullptr,
       [] {
         victim = device_add_child(bus(), nullptr, -1);
         return victim != nullptr ? 0 : ENOMEM;
       },
       [] { (void)delete_child(victim); }},
      // (The driver is already in another class, so that its method table
      // is compiled: that allocation failing is fatal by design.)
      {"a driver link",
       [] {
         if (devclass_find("tnomem-keep") == nullptr)
           ASSERT_EQ(devclass_add_driver(devclass_create("tnomem-keep"), &nomem_driver), 0);
       },
       [] { return devclass_add_driver(devclass_find("tbus"), &nomem_driver); },
       [] { (void)devclass_delete_driver(devclass_find("tbus"), &nomem_driver); }},
      {"the list of children",
       [] { victim = device_add_child(bus(), nullptr, -1); },
       [] {
         device_t *list;
         int n;
         int error = device_get_children(bus(), &list, &n);
         if (error == 0) kern_free(list, M_TEMP);
         return error;
       },
       nullptr},
      {"the devices of a class", [] { victim = device_add_child(bus(), nullptr, -1); },
       [] {
         device_t *list;
         int n;
         int error = devclass_get_devices(devclass_find("alpha"), &list, &n);
         if (error == 0) kern_free(list, M_TEMP);
         return error;
       },
       nullptr},
      // The driver's softc (and, for a child of no class, its unit in the
      // winner's class): a failure leaves the child unprobed and driverless,
      // never alive without the softc its attach reads. (Device events are
      // off: each attach and detach would queue one.)
      {"probing and attaching a child of the driver's class",
       [] {
         devctl_events(false);
         bids["alpha"] = 0;
         victim = add_child("alpha", -1);
       },
       [] { return device_probe_and_attach(victim); }, [] { ASSERT_EQ(device_detach(victim), 0); }},
      {"probing and attaching a child of no class",
       [] {
         devctl_events(false);
         // Every driver's class has asked once for a unit: the room it
         // made is kept for good.
         reset_answers();
         device_t once = add_child(nullptr, -1);
         ASSERT_EQ(device_probe_and_attach(once), ENXIO);
         (void)delete_child(once);
         bids["alpha"] = 0;
         victim = add_child(nullptr, -1);
       },
       [] { return device_probe_and_attach(victim); },
       [] {
         ASSERT_EQ(device_detach(victim), 0);
         ASSERT_EQ(device_set_devclass(victim, nullptr), 0);
       }},
      {"a resource entry", [] { resource_list_init(&rl); },
       [] { return resource_list_add(&rl, SYS_RES_IOPORT, 0, 0x100, 0x107, 8) != nullptr ? 0 : ENOMEM; },
       [] { resource_list_delete(&rl, SYS_RES_IOPORT, 0); }},
      {"the next resource entry", [] { resource_list_init(&rl); },
       [] { return resource_list_add_next(&rl, SYS_RES_IRQ, 5, 5, 1) == 0 ? 0 : ENOMEM; },
       [] { resource_list_delete(&rl, SYS_RES_IRQ, 0); }},
  };
  for (const nomem_case &c : cases) {
    SCOPED_TRACE(c.name);
    int failed = 0;
    bool passed = false;
    // Warm up once (a class's unit table and the class itself are kept for
    // good once made), then fail each allocation in turn.
    if (c.prepare) c.prepare();
    ASSERT_EQ(c.op(), 0);
    if (c.undo) c.undo();
    for (int nth = 1; nth <= 20 && !passed; nth++) {
      SCOPED_TRACE(nth);
      state before = now();
      kmem::fail_once(nth);
      int error = c.op();
      kmem::fail_once(0);
      if (error == 0) {
        if (c.undo) c.undo();
        passed = true;
      } else {
        EXPECT_EQ(error, ENOMEM);
        failed++;
      }
      state after = now();
      EXPECT_TRUE(after == before) << after.tree << after.bus << "," << after.softc << "," << after.temp << " / "
                                   << before.tree << before.bus << "," << before.softc << "," << before.temp;
    }
    EXPECT_TRUE(passed);
    EXPECT_GT(failed, 0) << "no allocation was failed";
    TearDown();
  }
}

}  // namespace
