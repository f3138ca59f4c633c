#pragma once
// A machine far enough into start-up for bus configuration: the early page
// tables and memory sizing (so the first megabyte and device mappings work),
// the 8259A pair with its interrupt sources registered, and the root bus
// with the machine's bus drivers registered as their modules would.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "console.h"
#include "pmap/pmap_fixture.h"
#include "sys/bus.h"
#include "sys/interrupt.h"
#include "sys/hints.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"
#include "sys/smp.h"
#include "machine/icu.h"
#include "machine/intr_machdep.h"
#include "machine/memsize.h"
#include "machine/nexusvar.h"
#include "isa/isavar.h"

class BusMachine : public ::testing::Test {
 protected:
  struct proc p = {};
  struct thread td = {};
  early_kernel *k_ = nullptr;

  // The board with settings and kernel environment (hints), the interrupt
  // sources and the bus drivers; no devices yet.
  void machine(std::vector<std::pair<std::string, std::string>> settings = {},
               std::vector<std::string> env = {}, bool atpic = true) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings.emplace_back("clock", "virtual");
    k_ = new early_kernel(settings, env);
    hintmode = 0;  // hints from the loader's environment
    hints_test_reset();
    getmemsize(physfree);
    kernel_locks_start();
    td.td_proc = &p;
    __pcpu.pc_curthread = &td;
    intr_init(nullptr);
    elcr_found = 0;
    (void)elcr_probe();
    atpic_startup();
    if (atpic) atpic_init(nullptr);
    if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
    add("root", &nexus_driver);
    add("nexus", &legacy_driver);
    add("legacy", &cpu_driver);
    add("legacy", &isa_driver);
    add("isa", &atdma_driver);
    add("isa", &sysresource_driver);
  }
  // The configuration step: nexus under the root, probed and attached.
  device_t configure() {
    device_t nexus = device_add_child(root_bus, "nexus", 0);
    EXPECT_EQ(device_probe_and_attach(nexus), 0);
    return nexus;
  }
  static void add(const char *bus, kobj_class_t driver) {
    devclass_t dc = devclass_find_internal(bus, nullptr, 1);
    ASSERT_EQ(devclass_add_driver(dc, driver), 0) << driver->name;
  }
  static device_t find(const char *name, int unit) {
    devclass_t dc = devclass_find(name);
    return dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
  }
  void TearDown() override {
    __pcpu.pc_curthread = nullptr;
    delete k_;
  }
};

// The regions of a manager still free, as [start, end] pairs.
inline std::vector<std::pair<uint32_t, uint32_t>> free_regions(struct rman *rm) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (struct rman_resource *r : iterate(rm->rm_list))
    if ((r->r_flags & RF_ALLOCATED) == 0) out.emplace_back(r->r_start, r->r_end);
  return out;
}
