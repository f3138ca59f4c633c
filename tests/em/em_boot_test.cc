// A hosted boot with a PRO/1000 controller plugged: the PCI bus attaches
// it at configuration time and the late attach names em0 with its
// location and station address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "run_kernel.h"

namespace {

TEST(EmBoot, APluggedControllerAttachesAsEm0) {
  kernel_run r = run_kernel({"-b", "pci.dev.0=0:3.0 8086:100e 020000 pin=A mem=0x10:mem:0x20000 io=0x18:0x0:64 cmd=7",
                             "-b", "em.0:3.0.mac=02:11:22:33:44:55"});
  for (const char *line : {"em0: <Intel(R) PRO/1000 Network Connection Version - 3.2.18> at device 3.0 on pci0\n",
                           "em0: bus=0, device=3, func=0, Ethernet address 02:11:22:33:44:55\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("em0: Unable"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// A boot whose init is "emdiag" on a board with a linked PRO/1000 port:
// the program runs a loopback test through /dev/em0 and gets its bytes
// back (it halts the machine only when every step gave what it should).
TEST(EmBoot, AProgramRunsALoopbackTestThroughDevEm0) {
  char dir[] = "/tmp/halvern-emdiag.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir, iso = d + "/root.iso";
  std::string cmd = "mkdir -p " + d + "/t/dev " + d + "/t/sbin && printf '#hosted emdiag\\n' > " + d +
                    "/t/sbin/init && chmod 755 " + d + "/t/sbin/init && xorriso -as mkisofs -quiet -R -o " + iso +
                    " " + d + "/t >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::system(("rm -rf " + d).c_str());
    GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  }
  kernel_run r = run_kernel({"-r", iso, "-e", "vfs.root.mountfrom=cd9660:/dev/md0", "-b",
                             "pci.dev.0=0:3.0 8086:100e 020000 pin=A mem=0x10:mem:0x20000 io=0x18:0x0:64 cmd=7", "-b",
                             "em.0:3.0.link=up@0"},
                            "\n");
  std::system(("rm -rf " + d).c_str());
  EXPECT_EQ(r.out.find("init died"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The operating system has halted."), std::string::npos) << r.out;
}

}  // namespace
