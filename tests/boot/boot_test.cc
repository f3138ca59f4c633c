// Boots the halvern program and reads what the kernel printed.
#include <gtest/gtest.h>

#include <cstdlib>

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

// The default root image with the build's programs: the root comes from
// md0, devfs covers /dev, and init reads /etc/motd through a pipe before
// it runs /bin/true and halts.
TEST(Boot, TheDefaultImageMountsItsRootAndInitPassesAFileThroughAPipe) {
  if (std::system("command -v xorriso >/dev/null") != 0) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  char dir[] = "/tmp/boot_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string iso = std::string(dir) + "/root.iso";
  ASSERT_EQ(std::system((std::string(HALVERN_SOURCE_DIR "/images/mkroot -o ") + iso + " -p " HALVERN_USER_ROOT +
                         " >/dev/null")
                            .c_str()),
            0);
  // The halt waits for a key; with the console's input at its end the
  // board stops (exit status 0).
  kernel_run r = run_kernel({"-r", iso, "-e", "vfs.root.mountfrom=cd9660:/dev/md0"});
  std::system((std::string("rm -rf ") + dir).c_str());
  EXPECT_EQ(r.status, 0) << r.out;
  size_t tried = r.out.find("Trying to mount root from cd9660:/dev/md0\n");
  size_t piped = r.out.find("init: /etc/motd read, passed through a pipe and read back equal\n");
  size_t halted = r.out.find("The operating system has halted.");
  ASSERT_NE(tried, std::string::npos) << r.out;
  ASSERT_NE(piped, std::string::npos) << r.out;
  ASSERT_NE(halted, std::string::npos) << r.out;
  EXPECT_LT(tried, piped);
  EXPECT_LT(piped, halted);
  for (const char *bad : {"panic", "Root mount waiting for:", "init died", "kern_symlink", "devfs_fixup"})
    EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << "\n" << r.out;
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
