// A verbose hosted boot finds the board's BIOS tables, and memory sizing
// gets its map through real BIOS calls.
#include <gtest/gtest.h>

#include <string>

#include "run_kernel.h"

namespace {

TEST(BiosBoot, VerboseBootReportsTheTablesItFound) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
  } cases[] = {
      {{"-h", "0x800"},
       {"bios32: Found BIOS32 Service Directory header at 0x", "pcibios: PCI BIOS entry at 0xf0000+0x20\n",
        "pnpbios: Found PnP BIOS data at 0x", "SMAP type=01 base=0000000000000000 len=000000000009fc00\n"},
       {"Bad"}},
      {{"-h", "0x800", "-b", "firmware.spoil=bios32,pnp", "-e", "machdep.bios.pci=disable"},
       {"bios32: Bad BIOS32 Service Directory\n", "pnpbios: Bad PnP BIOS data checksum\n"},
       {"pcibios: PCI BIOS entry", "Found PnP"}},
  };
  for (auto &c : cases) {
    kernel_run r = run_kernel(c.args);
    for (auto &p : c.present) EXPECT_NE(r.out.find(p), std::string::npos) << p << "\n" << r.out;
    for (auto &a : c.absent) EXPECT_EQ(r.out.find(a), std::string::npos) << a;
  }
}

}  // namespace
