// CPU identification driven by CPUID tables the board answers with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "console.h"
#include "machine/clock.h"
#include "machine/cputypes.h"
#include "machine/identcpu.h"
#include "machine/md_var.h"
#include "sys/kernel.h"

namespace {

// Vendor words of leaf 0 (EBX, EDX, ECX) from the 12 letters.
board_cpuid_leaf leaf0(const char *vendor, uint32_t high) {
  // The fields run leaf number, EAX, EBX, ECX, EDX, so high lands in EAX, where leaf 0 reports the
  // highest basic leaf. The vendor string must have at least 12 characters; its terminator is not
  // copied.
  board_cpuid_leaf l = {0, high, 0, 0, 0};
  memcpy(&l.ebx, vendor, 4);
  memcpy(&l.edx, vendor + 4, 4);
  memcpy(&l.ecx, vendor + 8, 4);
  return l;
}

// The identification code keeps its results in globals, so the tests read cpu, cpu_model,
// cpu_class and cpu_feature directly after identify() returns, and use the returned text only for
// what was printed.
class Identcpu : public ::testing::Test {
 protected:
  void TearDown() override { board_set_cpuid_table(nullptr, 0); }
  // The entry's guess and then printcpuinfo, as the start-up runs them.
  std::string identify(std::vector<board_cpuid_leaf> table, bool verbose = false) {
    board_load(board_config{});
    board_set_cpuid_table(table.data(), static_cast<int>(table.size()));
    // These globals outlive a call, and the table-driven tests call identify() once per row.
    // Without the reset, a brand or feature word from one row could decide the next row's result.
    cpu = 0;
    memset(cpu_vendor, 0, sizeof cpu_vendor);
    memset(cpu_brand, 0, sizeof cpu_brand);
    cpu_high = cpu_id = cpu_procinfo = cpu_feature = cpu_feature2 = 0;
    cpu_exthigh = amd_feature = amd_feature2 = cpu_procinfo2 = 0;
    tsc_is_broken = 0;
    // One billion ticks per second is what makes the banner read 1000.00-MHz.
    tsc_freq = 1000000000;
    identify_cpu();
    finishidentcpu();
    int saved = bootverbose;
    bootverbose = verbose;
    // The capture starts after identification, so the returned text holds printcpuinfo's output
    // alone and a test can expect the banner at position 0.
    console_capture cap;
    printcpuinfo();
    bootverbose = saved;
    return cap.text();
  }
};

TEST_F(Identcpu, ModelNamesByVendorAndSignature) {
  struct {
    const char *vendor;
    // The signature packs family, model and stepping in hex digits: 0x695 is family 6, model 9,
    // stepping 5.
    uint32_t eax;
    const char *model;
    int cpu_after;
  } cases[] = {
      {"GenuineIntel", 0x695, "Pentium M/Centrino", CPU_PM},
      {"GenuineIntel", 0x683, "Pentium III/Pentium III Xeon/Celeron", CPU_PIII},
      {"GenuineIntel", 0x652, "Pentium II/Pentium II Xeon/Celeron", CPU_PII},
      {"GenuineIntel", 0x611, "Pentium Pro", CPU_686},
      {"GenuineIntel", 0x6d6, "Unknown 80686", CPU_686},
      {"GenuineIntel", 0xf29, "Pentium 4", CPU_P4},
      {"AuthenticAMD", 0x580, "AMD K6-2", CPU_586},
      {"AuthenticAMD", 0x6a0, "AMD Unknown", CPU_686},
      {"CentaurHauls", 0x678, "VIA C3 Ezra", CPU_686},
      {"CentaurHauls", 0x673, "VIA C3 Samuel 2", CPU_686},
      {"RiseRiseRise", 0x600, "Rise Unknown", CPU_686},
  };
  for (auto &c : cases) {
    // Only leaves 0 and 1 are supplied, so there is no brand text and the name has to come from
    // vendor and signature. EDX 0x10 is the time stamp counter bit.
    std::string out = identify({leaf0(c.vendor, 1), {1, c.eax, 0, 0, 0x10}});
    EXPECT_STREQ(cpu_model, c.model) << c.vendor << " " << std::hex << c.eax;
    EXPECT_EQ(cpu, c.cpu_after) << c.model;
    // The K6-2 row is the one that stays CPU_586; it gets the 586 class and a banner without a
    // clock rate.
    bool p6 = c.cpu_after != CPU_586;
    EXPECT_EQ(cpu_class, p6 ? CPUCLASS_686 : CPUCLASS_586) << c.model;  // taken before naming
    std::string banner = std::string("CPU: ") + c.model + (p6 ? " (1000.00-MHz 686" : " (Unknown") + "-class CPU)\n";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
  }
}

TEST_F(Identcpu, BrandTextReplacesTheModelUnlessBlank) {
  struct {
    const char *brand;  // 48 bytes from the extended leaves
    uint32_t brand_byte;
    const char *model;
  } cases[] = {
      {"   Fancy CPU @ 1GHz", 0, "Fancy CPU @ 1GHz"},
      {"      ", 0, "Pentium III/Pentium III Xeon/Celeron"},
      {"", 2, "Intel Pentium III"},  // the brand table entry
      {"", 4, "Pentium III/Pentium III Xeon/Celeron"},
  };
  for (auto &c : cases) {
    // Zero fill plus a copy of at most 47 characters keeps the text terminated and the unused
    // brand bytes zero.
    char text[48] = {};
    strncpy(text, c.brand, sizeof text - 1);
    std::vector<board_cpuid_leaf> t = {leaf0("GenuineIntel", 1), {1, 0x683, c.brand_byte, 0, 0x10}};
    // A row without brand text gets no extended leaves, which leaves the brand byte in EBX of leaf
    // 1 and the signature to choose the name.
    if (c.brand[0] != '\0') {
      t.push_back({0x80000000, 0x80000004, 0, 0, 0});
      // Each leaf carries 16 bytes across EAX to EDX, so the copy relies on those four fields
      // being adjacent and in that order. In the first row "GHz" falls into the second leaf,
      // 0x80000003.
      for (int i = 0; i < 3; i++) {
        board_cpuid_leaf l = {0x80000002u + i, 0, 0, 0, 0};
        memcpy(&l.eax, text + 16 * i, 16);
        t.push_back(l);
      }
    }
    identify(t);
    EXPECT_STREQ(cpu_model, c.model) << "'" << c.brand << "'";
  }
}

TEST_F(Identcpu, AmdLosesTheHttBitAndReportsOneLogicalCpu) {
  // EDX has bits 28 (HTT) and 4 (TSC) set, and EBX bits 16 to 23 claim two logical CPUs. The
  // printed feature line still shows HTT although cpu_feature has lost it by the time the call
  // returns.
  std::string out = identify({leaf0("AuthenticAMD", 1), {1, 0x580, 0x00020000, 0, 0x10000010},
                              {0x80000000, 0x80000001, 0, 0, 0}, {0x80000001, 0, 0, 0, 0x80000800}},
                             true);
  EXPECT_EQ(cpu_feature & 0x10000000, 0u);
  EXPECT_NE(out.find("Features=0x10000010<TSC,HTT>"), std::string::npos) << out;
  EXPECT_NE(out.find("AMD Features=0x80000800<SYSCALL,3DNow>"), std::string::npos) << out;
  EXPECT_NE(out.find("\n    HTT bit cleared - Halvern does not have licensing issues requiring it.\n"),
            std::string::npos);
  EXPECT_EQ(out.find("Logical CPUs per core"), std::string::npos);
}

TEST_F(Identcpu, IntelCoresAndLogicalCpus) {
  // EBX gives 4 logical CPUs per package. Leaf 4 holds cores minus one in the top six bits of EAX,
  // here 1, so 2 cores, and 4 / 2 leaves 2 logical CPUs per core.
  std::string out = identify({leaf0("GenuineIntel", 4), {1, 0xf29, 0x00040000, 0, 0x10000000},
                              {4, 0x04000000, 0, 0, 0}});
  EXPECT_NE(out.find("\n  Cores per package: 2"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  Logical CPUs per core: 2"), std::string::npos) << out;
  EXPECT_NE(out.find("  Origin = \"GenuineIntel\"  Id = 0xf29  Stepping = 9"), std::string::npos) << out;
}

TEST_F(Identcpu, FiveEightySixClassIsRefused) {
  std::string out = identify({leaf0("CyrixInstead", 1), {1, 0x540, 0, 0, 0}});
  EXPECT_STREQ(cpu_model, "Cyrix GXm");
  EXPECT_EQ(cpu_class, CPUCLASS_586);
  EXPECT_NE(out.find("CPU: Cyrix GXm (Unknown-class CPU)\n"), std::string::npos) << out;
  // Identification and printing accept the class; the refusal comes from this separate call. The
  // death test runs it in a child process, so the panic does not end the test run.
  EXPECT_DEATH(panicifcpuunsupported(), "CPU class not configured");
}

TEST_F(Identcpu, CyrixDeviceIdentification) {
  uint8_t regs[256] = {}, writable[256] = {};
  struct {
    bool ccr2_writable, ccr3_writable;
    uint8_t dir0, dir1;
    // With both registers writable the low byte of the expected id is DIR0, as 0x2a gives 0x002a.
    // The first two rows expect fixed codes instead, chosen by which registers can be changed.
    u_int did;
    int cpu_after;
  } cases[] = {
      {false, false, 0, 0, 0xff, CPU_486DLC},  // neither register changes
      {true, false, 0, 0, 0x10, CPU_CY486DX},
      {true, true, 0x05, 0x00, 0x0005, CPU_486DLC},
      {true, true, 0x2a, 0x00, 0x002a, CPU_M1},
      {true, true, 0x22, 0x00, 0x0022, CPU_M1SC},
      {true, true, 0x31, 0x00, 0x0031, CPU_M1},
  };
  for (auto &c : cases) {
    // The value is a mask of changeable bits: 0xff lets a write stick, 0 makes the register keep
    // its old content.
    writable[CCR2] = c.ccr2_writable ? 0xff : 0;
    writable[CCR3] = c.ccr3_writable ? 0xff : 0;
    writable[CCR4] = 0xff;
    regs[DIR0] = c.dir0;
    regs[DIR1] = c.dir1;
    board_load(board_config{});
    board_cyrix_install(regs, writable);
    board_set_cpu_model(board_cpu_model::cyrix);
    // This path does not go through identify(), so the globals it depends on are cleared here for
    // each row.
    cpu = 0;
    memset(cpu_vendor, 0, sizeof cpu_vendor);
    cpu_id = 0;
    identify_cpu();
    // The vendor has to be known before finishidentcpu() runs, since the Cyrix id checked below
    // depends on it.
    ASSERT_STREQ(cpu_vendor, "CyrixInstead");
    board_msr_reset();
    board_msr_set_fault(0x1002, 6);  // not an IBM part
    finishidentcpu();
    EXPECT_EQ(cyrix_did, c.did);
    EXPECT_EQ(cpu, c.cpu_after) << std::hex << c.did;
    board_cyrix_remove();
    board_set_cpu_model(board_cpu_model::native);
  }
}

TEST_F(Identcpu, TheBoardHidesTheLocalApic) {
  board_load(board_config{});
  identify_cpu();
  // Bit 9 of the leaf 1 feature word is the on-chip APIC flag.
  EXPECT_EQ(cpu_feature & 0x200, 0u);
}

}  // namespace
