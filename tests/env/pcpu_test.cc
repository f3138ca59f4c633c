// Per-CPU records: set-up, lookup, removal and the debugger's views.
#include <gtest/gtest.h>

#include "env/console_capture.h"

#include <cstdio>
#include <string>

#include "sys/pcpu.h"

namespace {

// Sets up one record as CPU 0 and points pcpu_fs_base at it, so that PCPU_GET, PCPU_SET and the
// debugger commands work on the fixture's own memory. The old base is saved when the fixture is
// constructed, before SetUp replaces it. TearDown destroys the record, so a test that destroys it
// itself has to initialise it again.
class Pcpu : public ::testing::Test {
 protected:
  struct pcpu rec;
  struct pcpu *saved_base = pcpu_fs_base;
  void SetUp() override {
    // Filled with non-zero bytes, so the zero and null checks pass only if pcpu_init clears the
    // record.
    memset(&rec, 0x5a, sizeof rec);
    pcpu_init(&rec, 0, sizeof rec);
    pcpu_fs_base = &rec;
  }
  void TearDown() override {
    pcpu_destroy(&rec);
    pcpu_fs_base = saved_base;
  }
  static std::string hex(const void *p) {
    char b[32];
    snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return b;
  }
  static std::string shown(bool have_addr, intptr_t addr) {
    console_capture_begin();
    db_show_pcpu(addr, have_addr, -1, "");
    return console_capture_end();
  }
};

TEST_F(Pcpu, InitClearsAndEntersTheRecord) {
  EXPECT_EQ(rec.pc_cpuid, 0u);
  EXPECT_EQ(rec.pc_cpumask, 1u);
  EXPECT_EQ(rec.pc_curthread, nullptr);
  EXPECT_EQ(rec.pc_cnt.v_trap, 0u);
  EXPECT_EQ(rec.pc_netctx, nullptr);
  EXPECT_EQ(rec.pc_acpi_id, 0xffffffffu);
  EXPECT_EQ(cpuhead.first(), &rec);
  EXPECT_EQ(cpuid_to_pcpu[0], &rec);
  EXPECT_EQ(pcpu_find(0), &rec);
  EXPECT_EQ(pcpu_find(1), nullptr);
  EXPECT_EQ(pcpu_find(16), nullptr);
  EXPECT_EQ(PCPU_GET(cpuid), 0u);
  // The macro goes through pcpu_fs_base, so the write must show up in rec.
  PCPU_SET(switchticks, 42);
  EXPECT_EQ(rec.pc_switchticks, 42);

  pcpu_destroy(&rec);
  EXPECT_EQ(pcpu_find(0), nullptr);
  EXPECT_TRUE(cpuhead.empty());
  pcpu_init(&rec, 0, sizeof rec);  // for TearDown
}

TEST_F(Pcpu, ShowCommandPrintsTheRecord) {
  auto *td = reinterpret_cast<struct thread *>(0x1000);
  auto *pcb = reinterpret_cast<struct pcb *>(0x2340);
  rec.pc_curthread = td;
  rec.pc_curpcb = pcb;
  rec.pc_apic_id = 3;
  rec.pc_currentldt = 0x50;
  const std::string want = "cpuid        = 0\n"
                           "curthread    = " + hex(td) + "\n"
                           "curpcb       = " + hex(pcb) + "\n"
                           "fpcurthread  = none\n"
                           "idlethread   = none\n"
                           "APIC ID      = 3\n"
                           "currentldt   = 0x50\n";
  // Without an address the command shows the current CPU, and with address 0 it shows CPU 0; here
  // both are the same record.
  EXPECT_EQ(shown(false, 0), want);
  EXPECT_EQ(shown(true, 0), want);

  console_capture_begin();
  db_show_allpcpu(0, false, -1, "");
  EXPECT_EQ(console_capture_end(), "Current CPU: 0\n\n" + want + "\n");
}

// Each hex digit counts as a decimal one: 0x99 is 153 as a number but must be looked up as CPU 99.
TEST_F(Pcpu, ShowCommandReadsTheNumberAsTyped) {
  // The debugger hands over "10" as 0x10 and "7" as 7.
  struct {
    intptr_t addr;
    const char *out;
  } cases[] = {{0x10, "CPU 10 not found\n"}, {0x7, "CPU 7 not found\n"}, {0x99, "CPU 99 not found\n"},
               {0x1, "CPU 1 not found\n"}};
  for (auto &c : cases) EXPECT_EQ(shown(true, c.addr), c.out);
}

}  // namespace
