#pragma once
// What the tests of the two card buses share: the bus under test attached
// below its bridge, and its children.

#include <gtest/gtest.h>

#include <vector>

#include "../devfw/capture.h"
#include "kernel_names.h"
#include "sys/bus.h"
#include "sys/malloc.h"

struct card_bus_fixture : ::testing::Test {
  device_t bus = nullptr;

  // Attaches the bus `name` below `parent`, then starts the test with the
  // console capture and the sleep records empty.
  void attach_bus(device_t parent, const char *name) {
    bus = device_add_child(parent, name, -1);
    ASSERT_EQ(device_probe_and_attach(bus), 0);
    capture::take();
    capture::sleeps().clear();
    capture::msleeps().clear();
  }
  // As the bridge does: the bus detaches (and lets its card go) first, then
  // `top`, the bridge's top device, leaves the root.
  void detach_bus(device_t top) {
    EXPECT_EQ(device_detach(bus), 0);
    (void)device_delete_child(root_bus, top);
  }
  std::vector<device_t> children() {
    device_t *kids = nullptr;
    int n = 0;
    EXPECT_EQ(device_get_children(bus, &kids, &n), 0);
    std::vector<device_t> v(kids, kids + n);
    kern_free(kids, M_TEMP);
    return v;
  }
};
