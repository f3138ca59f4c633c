// A boot on the default root image (images/mkroot) whose first program is
// "mdcheck": it attaches the compressed image /images/disk.cmp of the root
// as a read-only memory disk, reads it equal to /images/disk.iso, mounts it
// on /mnt and reads /mnt/motd equal to /images/motd, then halts. Any step
// that fails ends the program, which as init is reported as "init died".

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../boot/run_kernel.h"

namespace {

TEST(MdBoot, AProgramMountsACompressedImageOfTheRoot) {
  if (std::system("command -v xorriso >/dev/null") != 0) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  char dir[] = "/tmp/md_boot_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string iso = default_root_image(dir);
  ASSERT_FALSE(iso.empty()) << "images/mkroot failed";
  // The halt waits for a key, which resets the board (exit status 2).
  kernel_run r =
      run_kernel({"-r", iso, "-e", "vfs.root.mountfrom=cd9660:/dev/md0", "-e", "init_path=/sbin/mdcheck"}, "\n");
  std::system((std::string("rm -rf ") + dir).c_str());
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("md0: Preloaded image <" + iso + "> "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("init died"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The operating system has halted."), std::string::npos) << r.out;
}

}  // namespace
