// The memory and I/O devices come up with the booted kernel and say so on
// a verbose boot only.
#include <gtest/gtest.h>

#include "boot/run_kernel.h"

namespace {

TEST(MemDevBoot, DevicesAnnounceThemselvesOnAVerboseBoot) {
  const struct {
    const char *what;
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {"verbose", {"-h", "0x800"}, true},
      {"quiet", {}, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    kernel_run r = run_kernel(c.args);
    EXPECT_NE(r.out.find("panic: no init"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("mem: <memory>\n") != std::string::npos, c.shown) << r.out;
    EXPECT_EQ(r.out.find("io: <I/O>\n") != std::string::npos, c.shown) << r.out;
  }
}

}  // namespace
