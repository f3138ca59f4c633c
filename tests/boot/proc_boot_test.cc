// A boot whose init is "proccheck": procfs mounted on /proc of the ISO 9660
// root and read from user space, then a FAT floppy made by mkfs.fat (md1)
// mounted on /mnt, written, read back and unmounted (the program halts when
// every step succeeds).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "boot/run_kernel.h"

namespace {

// A root with /proc and /sbin/init naming the program.
std::string proccheck_root() {
  char dir[] = "/tmp/halvern-proccheck.XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  std::string d = dir, iso = d + "/root.iso";
  std::string cmd = "mkdir -p " + d + "/t/dev " + d + "/t/proc " + d + "/t/mnt " + d + "/t/sbin && printf '#hosted proccheck\\n' > " +
                    d + "/t/sbin/init && chmod 755 " + d + "/t/sbin/init && xorriso -as mkisofs -quiet -R -o " + iso +
                    " " + d + "/t >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? iso : "";
}

TEST(ProcBoot, InitReadsProcAndWritesAFatFloppy) {
  std::string root = proccheck_root();
  if (root.empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  std::string floppy = root.substr(0, root.rfind('/')) + "/floppy.img";
  if (std::system(("mkfs.fat -C -F 12 " + floppy + " 1440 >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "dosfstools is not installed (scripts/setup installs it)";
  // The key the halt waits for.
  auto r = run_kernel({"-r", root, "-e", "vfs.root.mountfrom=cd9660:/dev/md0", "-M", "md_image:" + floppy}, "\n");
  // A failing step ends init with its code, and the kernel panics.
  EXPECT_EQ(r.out.find("init died"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The operating system has halted."), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 2) << r.out;  // the key resets the machine
}

}  // namespace
