// Sizing the kernel memory map at boot from the loader's tunables.
#include <gtest/gtest.h>

#include "boot/run_kernel.h"

namespace {

TEST(KmemBoot, OldTunableNameIsReportedAndTheBootGoesOn) {
  const struct {
    std::vector<std::string> args;
    bool renamed;
  } cases[] = {
      {{}, false},
      {{"-e", "kern.vm.kmem.size=20000000"}, true},
      {{"-e", "vm.kmem_size=20000000"}, false},
      {{"-e", "vm.kmem_size_scale=0", "-e", "vm.kmem_size_max=0"}, false},
  };
  for (const auto &c : cases) {
    auto r = run_kernel(c.args);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(r.out.find("kern.vm.kmem.size is now called vm.kmem_size!\n") != std::string::npos, c.renamed)
        << r.out;
    EXPECT_NE(r.out.find("panic: no init"), std::string::npos) << r.out;
  }
}

}  // namespace
