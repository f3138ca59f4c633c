// Boots the halvern program and reads what the kernel printed.
#include <gtest/gtest.h>

#include "boot/run_kernel.h"

namespace {

TEST(Boot, RunsRecordsAndEndsInPanicWithoutSwapper) {
  auto r = run_kernel({});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("panic: Shouldn't get here!"), std::string::npos) << r.out;
}

}  // namespace
