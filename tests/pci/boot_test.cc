// Boots of the hosted kernel with board settings: the device tree of the
// host bridges, what the routing table's settings do to it, the host
// bridges the scan recognises and the memory controllers' integrity modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run_kernel.h"

namespace {

std::vector<std::string> with_settings(std::vector<std::string> settings, bool verbose = true) {
  std::vector<std::string> args;
  if (verbose) args.insert(args.end(), {"-h", "0x800"});
  for (auto &s : settings) {
    if (s.rfind("env:", 0) == 0) {
      args.insert(args.end(), {"-e", s.substr(4)});
    } else {
      args.insert(args.end(), {"-b", s});
    }
  }
  return args;
}

bool has(const std::string &out, const std::string &what) { return out.find(what) != std::string::npos; }

TEST(PciBoot, TreeHasHostBridgePciBusRoutingTableAndIsa) {
  kernel_run r = run_kernel(with_settings({}, false));
  for (const char *line : {"cpu0 on motherboard\n", "pcib0: <Host to PCI bridge> pcibus 0 on motherboard\n",
                           "pir0: <PCI Interrupt Routing Table: 1 Entries> on motherboard\n",
                           "pci0: <PCI bus> on pcib0\n", "isab0: <PCI-ISA bridge> at device 1.0 on pci0\n",
                           "isa0: <ISA bus> on isab0\n"})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
}

// A plugged function's pin is routed when its driver asks for the
// interrupt (the firmware left the line unassigned); what the routing
// table and the tunables say decides the IRQ.
TEST(PciBoot, PluggedDeviceIsRoutedAsTheTableAndTunablesSay) {
  const std::string dev = "pci.dev.0=0:3.0 8086:24c3 0c0500 pin=A io=0x20:0x1020:32";
  struct row {
    const char *what;
    std::vector<std::string> settings;
    const char *expect;  // nullptr: not routed and no routing table
  } rows[] = {
      {"least loaded allowed IRQ", {dev}, "$PIR: 0:3 INTA routed to irq 3\n"},
      {"PCI-only IRQs first", {dev, "pir.exclusive=0x0400"}, "$PIR: 0:3 INTA routed to irq 10\n"},
      {"an IRQ the BIOS uses next", {dev, "pci.dev.1=0:4.0 1234:0002 040000 pin=B line=9"},
       "$PIR: 0:3 INTA routed to irq 9\n"},
      {"a tunable overrides the link", {dev, "env:hw.pci.link.0x63.irq=5"}, "$PIR: 0:3 INTA routed to irq 5\n"},
      {"the override mask", {dev, "pir.mask=0x0c00", "env:hw.pci.irq_override_mask=0x0800"},
       "$PIR: 0:3 INTA routed to irq 11\n"},
      {"no table", {dev, "pir=none"}, nullptr},
      {"bad checksum", {dev, "pir.checksum=bad"}, nullptr},
      {"header only", {dev, "pir.size=32"}, nullptr},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    kernel_run r = run_kernel(with_settings(w.settings));
    if (w.expect != nullptr) {
      EXPECT_TRUE(has(r.out, w.expect)) << r.out;
      EXPECT_TRUE(has(r.out, "pir0: <PCI Interrupt Routing Table: ")) << r.out;
    } else {
      EXPECT_FALSE(has(r.out, "routed to irq")) << r.out;
      EXPECT_FALSE(has(r.out, "pir0")) << r.out;
      EXPECT_TRUE(has(r.out, "pci0: <PCI bus> on pcib0\n")) << r.out;
    }
  }
}

TEST(PciBoot, SignatureUnderscorePirIsAcceptedToo) {
  kernel_run r = run_kernel(with_settings({"pci.dev.0=0:3.0 8086:100e 020000 pin=A", "pir.signature=_PIR"}));
  EXPECT_TRUE(has(r.out, "Found $PIR table, 2 entries at ")) << r.out;
}

TEST(PciBoot, FailedRouteCallOnAChoiceLinkGivesNoInterrupt) {
  kernel_run r =
      run_kernel(with_settings({"pci.dev.0=0:3.0 8086:24c3 0c0500 pin=A io=0x20:0x1020:32", "pcibios.route=fail"}));
  EXPECT_TRUE(has(r.out, "$PIR: ROUTE_INTERRUPT failed.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "routed to irq")) << r.out;
}

TEST(PciBoot, OldPciBiosVersionLoadsNoTable) {
  kernel_run r = run_kernel(with_settings({"pci.dev.0=0:3.0 8086:100e 020000 pin=A", "pcibios.version=0x0200"}));
  EXPECT_TRUE(has(r.out, "pcibios: BIOS version 2.00\n")) << r.out;
  EXPECT_FALSE(has(r.out, "pir0")) << r.out;
}

// One "pcib" per PCI bus, with the description of the recognised bridge.
TEST(PciBoot, HostBridgeScan) {
  struct row {
    const char *what;
    std::vector<std::string> settings;
    std::vector<std::string> present, absent;
  } rows[] = {
      {"listed chipset", {"pci.host=0x8086:0x7190"},
       {"pcib0: <Intel 82443BX (440 BX) host to PCI bridge> pcibus 0 on motherboard\n"}, {"pcib1"}},
      {"two bridges on one bus",
       {"pci.host=0x8086:0x7190", "pci.dev.0=0:2.0 8086:7180 060000"},
       {"pcib0: <Intel 82443BX (440 BX) host to PCI bridge>"}, {"pcib1", "440 LX"}},
      {"bus numbers from register 0x44",
       {"pci.host=0x8086:0x7190", "pci.dev.0=0:2.0 1166:0010 060000 cfg=0x44:2",
        "pci.dev.1=0:5.0 1166:0009 060000 cfg=0x44:1"},
       {"pcib0: <Intel 82443BX", "pcib2: <ServerWorks CIOB30 host to PCI bridge> pcibus 2",
        "pcib1: <ServerWorks NB6635 3.0LE host to PCI bridge> pcibus 1", "pci1: <PCI bus> on pcib1",
        "pci2: <PCI bus> on pcib2"},
       {"DRAM Data Integrity Mode"}},
      {"expander outside its slots", {"pci.dev.0=0:22.0 8086:84cb 060000"}, {"pcib0: <Host to PCI bridge>"},
       {"82454NX"}},
      {"no host bridge at all", {"pci.host.regs=0x08:4:0x03000000"},
       {"legacy_pcib_identify: no bridge found, adding pcib0 anyway\n", "pcib0 pcibus 0 on motherboard\n"}, {}},
      {"the timekeeping warning", {"pci.host=0x1022:0x3000"},
       {"*** WARNING: missing CPU_ELAN -- timekeeping may be wrong\n", "<AMD Elan SC520 host to PCI bridge>"}, {}},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    kernel_run r = run_kernel(with_settings(w.settings));
    for (auto &p : w.present) EXPECT_TRUE(has(r.out, p)) << p << "\n" << r.out;
    for (auto &a : w.absent) EXPECT_FALSE(has(r.out, a)) << a << "\n" << r.out;
  }
}

// The 82845's integrity mode decides whether multi-bit reporting is
// switched on; the 82443BX always switches it on and SERR# and its NMI.
TEST(PciBoot, MemoryControllerModes) {
  struct row {
    const char *what;
    std::vector<std::string> settings;
    std::vector<std::string> present, absent;
  } rows[] = {
      {"82845 non-ECC", {"pci.host=0x8086:0x1a30", "pci.host.regs=0x7c:4:0x00000000"},
       {"pcib0: <Intel 82845 Memory Controller Hub (MCH) for DDR>", "DRAM Data Integrity Mode: Non-ECC\n"},
       {"Multiple-Bit ECC/Parity error reporting has been enabled"}},
      {"82845 ECC", {"pci.host=0x8086:0x1a30", "pci.host.regs=0x7c:4:0x00200000,0xcc:2:0x0003"},
       {"DRAM Data Integrity Mode: ECC Mode\n", "Found Multiple-Bit ECC/Parity error reporting disabled\n",
        "Multiple-Bit ECC/Parity error reporting has been enabled\n", "Found SMI enabled on single bit ECC errors\n",
        "Disabling SMI on multibit error\n", "SERR# Enable is set now (0x 100)\n"},
       {}},
      {"82443BX", {"pci.host=0x8086:0x7192", "pci.host.regs=0x50:4:0x00000180"},
       {"DRAM Data Integrity Mode: ECC Mode with h/w scrubbing\n",
        "Multiple-Bit ECC/Parity error reporting has been turned on\n", "Bank 0 endaddr 0x0 ecc on\n"},
       {}},
      {"NB6635 on bus 0", {"pci.host=0x1166:0x0009", "pci.host.regs=0xe0:1:4,0x92:2:1"},
       {"DRAM Data Integrity Mode: ECC Mode with h/w scrubbing\n"}, {}},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    kernel_run r = run_kernel(with_settings(w.settings));
    for (auto &p : w.present) EXPECT_TRUE(has(r.out, p)) << p << "\n" << r.out;
    for (auto &a : w.absent) EXPECT_FALSE(has(r.out, a)) << a << "\n" << r.out;
  }
}

// The bus reserves the I/O windows the firmware assigned to a function's
// base registers, which the SMBus host driver maps; an unassigned window
// is allocated when the driver asks for it; a memory register gives the
// driver no I/O. The interrupt is routed after the driver is announced.
TEST(PciBoot, IoWindowsOfTheBaseRegisters) {
  struct row {
    const char *what;
    const char *function;
    const char *expect;
  } rows[] = {
      {"an assigned window", "0:5.0 8086:24c3 0c0500 pin=A io=0x20:0x1020:32",
       "ichsmb0: <Intel 82801DC (ICH4) SMBus controller> port 0x1020-0x103f at device 5.0 on pci0\n"},
      {"a 16-port window", "0:5.0 8086:24c3 0c0500 pin=A io=0x20:0x1040:16",
       "ichsmb0: <Intel 82801DC (ICH4) SMBus controller> port 0x1040-0x104f at device 5.0 on pci0\n"},
      {"a window without a base", "0:5.0 8086:24c3 0c0500 pin=A io=0x20:0:32",
       "ichsmb0: Lazy allocation of 0x20 bytes rid 0x20 type 4 at 0x"},
      {"a memory register", "0:5.0 8086:24c3 0c0500 pin=A mem=0x20:mem:0x1000", "ichsmb0: can't map I/O\n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    kernel_run r = run_kernel(with_settings({std::string("pci.dev.0=") + w.function}));
    EXPECT_TRUE(has(r.out, w.expect)) << r.out;
  }
}

// A boot whose init is "pcicheck" on a board with one function plugged at
// 0:5.0: the program lists the functions through /dev/pci in pieces,
// reads their registers and is refused what its open does not allow.
TEST(PciBoot, AProgramListsAndReadsFunctionsThroughDevPci) {
  char dir[] = "/tmp/halvern-pcicheck.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir, iso = d + "/root.iso";
  std::string cmd = "mkdir -p " + d + "/t/dev " + d + "/t/sbin && printf '#hosted pcicheck\\n' > " + d +
                    "/t/sbin/init && chmod 755 " + d + "/t/sbin/init && xorriso -as mkisofs -quiet -R -o " + iso +
                    " " + d + "/t >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::system(("rm -rf " + d).c_str());
    GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  }
  kernel_run r = run_kernel({"-r", iso, "-e", "vfs.root.mountfrom=cd9660:/dev/md0", "-b",
                             "pci.dev.0=0:5.0 1234:0001 ff0000"},
                            "\n");
  std::system(("rm -rf " + d).c_str());
  // A failing step ends init with its code, and the kernel panics.
  EXPECT_EQ(r.out.find("init died"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The operating system has halted."), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 2) << r.out;  // the key resets the machine
}

}  // namespace
