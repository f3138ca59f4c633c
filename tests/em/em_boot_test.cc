// A hosted boot with a PRO/1000 controller plugged: the PCI bus attaches
// it at configuration time and the late attach names em0 with its
// location and station address.
#include <gtest/gtest.h>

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
