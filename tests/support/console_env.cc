// Every kernel test binary starts as the machine does: with a console chosen
// among the console records, so console output reaches the board's line.

#include <gtest/gtest.h>

#include "sys/cons.h"

namespace {

class console_environment : public testing::Environment {
 public:
  void SetUp() override { cninit(); }
};

[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new console_environment);

}  // namespace
