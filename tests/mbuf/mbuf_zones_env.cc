// Starts the mbuf zones before the first case of a test binary.
#include <gtest/gtest.h>

#include "mbuf_zones.h"

namespace {
struct zones_env : testing::Environment {
  void SetUp() override { mbuf_zones_start(); }
};
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new zones_env);
}  // namespace
