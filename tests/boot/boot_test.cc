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

// A path list naming no file: execve's ENOENT is passed over silently and
// the list is exhausted.
TEST(Boot, InitPathWithoutAProgramPanics) {
  auto r = run_kernel({"-e", "init_path=/none"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("init: not found in path /none\npanic: no init"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("exec /none: error"), std::string::npos) << r.out;
}

}  // namespace
