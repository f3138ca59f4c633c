// A hosted boot configures the machine's buses: the tree it attaches (the
// ISA bus below the board's PCI-ISA bridge) and the order in which the ISA
// bus probes its children.
#include <gtest/gtest.h>

#include <string>

#include "boot/run_kernel.h"

namespace {

TEST(BootTree, AttachesTheMotherboardBusesAndProbesIsaLegacyFirst) {
  kernel_run r = run_kernel({"-h", "0x800"});
  ASSERT_EQ(r.status, 3) << r.out;  // the boot ends in the start-up's last panic
  const char *lines[] = {
      "cpu0 on motherboard\n",
      "isab0: <PCI-ISA bridge> at device 1.0 on pci0\n",
      "isa0: <ISA bus> on isab0\n",
      "isa_probe_children: disabling PnP devices\n",
      "isa_probe_children: probing non-PnP devices\n",
      "isa_probe_children: probing PnP devices\n",
  };
  size_t at = 0;
  for (const char *line : lines) {
    size_t found = r.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << r.out;
    if (found != std::string::npos) at = found;
  }
  // The speculative console and VGA probes run among the legacy devices.
  size_t legacy = r.out.find("probing non-PnP devices"), pnp = r.out.find("probing PnP devices");
  for (const char *line : {"sc0: <System console> failed to probe on isa0\n",
                           "vga0: <Generic ISA VGA> failed to probe on isa0\n"}) {
    size_t found = r.out.find(line);
    EXPECT_TRUE(found > legacy && found < pnp) << line << r.out;
  }
  // The host bridge and its bus sit on the legacy bus beside the cpus.
  for (const char *line : {"pcib0: <Host to PCI bridge> pcibus 0 on motherboard\n", "pci0: <PCI bus> on pcib0\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST(BootTree, QuietBootPrintsOnlyAttachedDevices) {
  kernel_run r = run_kernel({});
  EXPECT_NE(r.out.find("isa0: <ISA bus> on isab0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("failed to probe"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("isa_probe_children"), std::string::npos) << r.out;
}

}  // namespace
