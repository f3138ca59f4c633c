// A boot whose init is "sockcheck": local stream and datagram pairs used
// from user space, a descriptor passed from a forked child to its parent and
// read through, the stream control-block list read back, and a FIFO of the
// root image written and read (the program halts when every step succeeds).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "boot/run_kernel.h"

namespace {

// A root with /sbin/init naming the program.
std::string sockcheck_root() {
  char dir[] = "/tmp/halvern-sockcheck.XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  std::string d = dir, iso = d + "/root.iso";
  std::string cmd = "mkdir -p " + d + "/t/dev " + d + "/t/proc " + d + "/t/mnt " + d +
                    "/t/sbin && mkfifo -m 0666 " + d + "/t/fifo && printf '#hosted sockcheck\\n' > " + d +
                    "/t/sbin/init && chmod 755 " + d +
                    "/t/sbin/init && xorriso -as mkisofs -quiet -R -o " + iso + " " + d + "/t >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? iso : "";
}

TEST(SocketBoot, InitUsesLocalSocketsAndPassesADescriptor) {
  std::string root = sockcheck_root();
  if (root.empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  auto r = run_kernel({"-r", root, "-e", "vfs.root.mountfrom=cd9660:/dev/md0"}, "\n");
  std::system(("rm -rf " + root.substr(0, root.rfind('/'))).c_str());
  // A failing step ends init with its code, and the kernel panics.
  EXPECT_EQ(r.out.find("init died"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The operating system has halted."), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 2) << r.out;  // the key resets the machine
}

}  // namespace
