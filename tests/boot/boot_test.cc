// Boots the halvern program and reads what the kernel printed.
#include <gtest/gtest.h>

#include "boot/run_kernel.h"

namespace {

TEST(Boot, RunsRecordsAndEndsInPanicWithoutInitProgram) {
  auto r = run_kernel({});
  EXPECT_EQ(r.status, 3) << r.out;
  // Init is forked and runs, but no program of the list is there.
  EXPECT_NE(r.out.find("init: not found in path /sbin/preinit:/sbin/preinit.bak:/sbin/init:/sbin/oinit:"
                       "/sbin/init.bak:/stand/sysinstall\npanic: no init"),
            std::string::npos)
      << r.out;
  // The loader's symbol area holds the kernel's symbols, read without fault.
  EXPECT_EQ(r.out.find("Symbols are corrupt!"), std::string::npos) << r.out;
}

}  // namespace
