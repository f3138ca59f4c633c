// One case per process (as ctest runs them): the machine's buses attach once per process.
// The FPU's lazy state over the board's coprocessor.
#include <gtest/gtest.h>

#include <cstring>

#include "bus/bus_fixture.h"
#include "board.h"
#include "board_dev.h"
#include "console.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/cputypes.h"
#include "machine/md_var.h"
#include "machine/npx.h"
#include "machine/pcb.h"
#include "machine/segments.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/bus.h"
#include "sys/module.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "kernel_names.h"

MALLOC_DECLARE(M_NEXUSDEV);  // the nexus's records of its children

namespace {

class Npx : public ::testing::Test {
 protected:
  struct proc p = {};
  struct thread a = {}, b = {};
  struct pcb pa = {}, pb = {};
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    board_load(board_config{});
    a.td_proc = b.td_proc = &p;
    a.td_pcb = &pa;
    b.td_pcb = &pb;
    __pcpu.pc_curthread = &a;
    __pcpu.pc_fpcurthread = nullptr;
    npx_exists = 1;
    npx_cleanstate_ready = 0;
    load_cr0(rcr0() | CR0_TS);
  }
  void TearDown() override {
    __pcpu.pc_curthread = nullptr;
    __pcpu.pc_fpcurthread = nullptr;
  }
  // The clean state, as attach records it.
  void record_clean_state() {
    load_cr0(rcr0() & ~CR0_TS);
    fpusave(&npx_cleanstate);
    load_cr0(rcr0() | CR0_TS);
    npx_cleanstate_ready = 1;
  }
};

TEST_F(Npx, ExceptionTableFollowsThePriorityRule) {
  struct {
    int index;
    int code;
  } cases[] = {{0x00, 0}, {0x01, 7}, {0x41, 8}, {0x05, 7}, {0x04, 3}, {0x06, 3}, {0x02, 5}, {0x0a, 5},
               {0x08, 4}, {0x18, 4}, {0x10, 5}, {0x30, 5}, {0x20, 6}, {0x40, 8}, {0x7e, 3}, {0x7f, 8}};
  for (auto &c : cases) EXPECT_EQ(fpetable[c.index], c.code) << std::hex << c.index;
}

TEST_F(Npx, OnlyUnmaskedExceptionsProduceACode) {
  ASSERT_EQ(npxdna(), 1);
  struct {
    uint16_t control, status;
    int code;
  } cases[] = {
      {0x037f, 0x0004, 0},  // zero-divide masked
      {0x037b, 0x0004, 3},  // unmasked
      {0x037f, 0x0041, 8},  // the stack fault counts even when masked
      {0x0372, 0x0021, 7},
  };
  for (auto &c : cases) {
    load_cr0(rcr0() & ~CR0_TS);
    board_fldcw(c.control);
    board_fpu_set_status(c.status);
    EXPECT_EQ(npxtrap(), c.code) << std::hex << c.control << " " << c.status;
  }
}

TEST_F(Npx, FirstUseInitialisesThenStateTravelsThroughThePcb) {
  record_clean_state();
  union savefpu area;
  EXPECT_EQ(npxgetregs(&a, &area), _MC_FPOWNED_NONE);
  EXPECT_EQ(memcmp(&area, &npx_cleanstate, sizeof area), 0);

  ASSERT_EQ(npxdna(), 1);
  EXPECT_EQ(__pcpu.pc_fpcurthread, &a);
  EXPECT_EQ(rcr0() & CR0_TS, 0u);
  EXPECT_EQ(board_fpu_control(), 0x127f);
  EXPECT_TRUE(pa.pcb_flags & PCB_NPXINITDONE);
  board_fldcw(0x0272);

  // A switch saves it; another thread starts clean; the first gets its own back.
  npxsave(&pa.pcb_save);
  EXPECT_EQ(__pcpu.pc_fpcurthread, nullptr);
  EXPECT_NE(rcr0() & CR0_TS, 0u);
  EXPECT_EQ(pa.pcb_save.sv_87.en_cw & 0xffff, 0x0272u);
  __pcpu.pc_curthread = &b;
  ASSERT_EQ(npxdna(), 1);
  EXPECT_EQ(board_fpu_control(), 0x127f);
  npxsave(&pb.pcb_save);
  __pcpu.pc_curthread = &a;
  ASSERT_EQ(npxdna(), 1);
  EXPECT_EQ(board_fpu_control(), 0x0272);

  // Reading the owner's state takes it from the unit and drops ownership.
  EXPECT_EQ(npxgetregs(&a, &area), _MC_FPOWNED_FPU);
  EXPECT_EQ(area.sv_87.en_cw & 0xffff, 0x0272u);
  EXPECT_EQ(__pcpu.pc_fpcurthread, nullptr);
  EXPECT_EQ(npxgetregs(&b, &area), _MC_FPOWNED_PCB);
  EXPECT_EQ(area.sv_87.en_cw & 0xffff, 0x127fu);
}

TEST_F(Npx, RepeatedTrapByTheOwnerIsCountedAnotherOwnerIsFatal) {
  ASSERT_EQ(npxdna(), 1);
  load_cr0(rcr0() | CR0_TS);
  {
    console_capture cap;
    EXPECT_EQ(npxdna(), 1);
    EXPECT_EQ(npxdna(), 1);
    std::string out = cap.text();
    EXPECT_NE(out.find("times\n"), std::string::npos) << out;
    EXPECT_NE(out.find("npxdna: fpcurthread == curthread"), std::string::npos) << out;
  }
  EXPECT_EQ(rcr0() & CR0_TS, 0u);
  __pcpu.pc_curthread = &b;
  EXPECT_DEATH(npxdna(), "panic: npxdna");
}

TEST_F(Npx, WithoutAUnitNothingIsOwned) {
  npx_exists = 0;
  EXPECT_EQ(npxdna(), 0);
  EXPECT_EQ(npxformat(), _MC_FPFMT_NODEV);
  union savefpu area;
  memset(&area, 0x5a, sizeof area);
  EXPECT_EQ(npxgetregs(&a, &area), _MC_FPOWNED_NONE);
  EXPECT_EQ(area.sv_bytes[0], 0x5a);
  EXPECT_DEATH(npxtrap(), "npxtrap from nowhere");
  npx_exists = 1;
  EXPECT_EQ(npxformat(), _MC_FPFMT_387);
}

TEST_F(Npx, SetregsLoadsTheOwnerOrFillsThePcb) {
  union savefpu area = {};
  area.sv_87.en_cw = 0x0363;
  npxsetregs(&b, &area);  // b does not own the unit
  EXPECT_EQ(pb.pcb_save.sv_87.en_cw, 0x0363u);
  EXPECT_TRUE(pa.pcb_flags & PCB_NPXINITDONE);  // the current thread's flag
  ASSERT_EQ(npxdna(), 1);
  npxsetregs(&a, &area);
  EXPECT_EQ(board_fpu_control(), 0x0363);
}

TEST_F(Npx, AnOnChipUnitProbesQuietlyAndRecordsTheCleanState) {
  struct {
    int verbose;
    const char *out;
  } cases[] = {{0, ""}, {1, "npx0: INT 16 interface\n"}};
  for (auto &c : cases) {
    npx_exists = 0;
    npx_ex16 = npx_irq13 = 0;
    npx_cleanstate_ready = 0;
    cpu_feature |= 1;  // on-chip FPU
    if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
    device_t dev = device_add_child(root_bus, "npx", 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(npx_probe(dev), 0);
    EXPECT_TRUE(device_is_quiet(dev));
    EXPECT_EQ(npx_exists, 1);
    EXPECT_EQ(npx_ex16, 1);
    int saved = bootverbose;
    bootverbose = c.verbose;
    std::string out;
    {
      console_capture cap;
      EXPECT_EQ(npx_attach(dev), 0);
      out = cap.text();
    }
    bootverbose = saved;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(npx_cleanstate_ready, 1);
    EXPECT_EQ(npx_cleanstate.sv_87.en_cw & 0xffff, 0x127fu);
    EXPECT_NE(rcr0() & CR0_TS, 0u);
    (void)device_delete_child(root_bus, dev);
  }
}

// A 386 board with a separate coprocessor, or none, probed under nexus as
// the real machine's configuration does it.
class NpxProbe : public BusMachine {
 protected:
  std::string out;
  void board(const char *fpu, const char *error = nullptr) {
    std::vector<std::pair<std::string, std::string>> s = {{"fpu", fpu}};
    if (error != nullptr) s.emplace_back("fpu.error", error);
    cpu_feature = 0;
    machine(s);
    npx_exists = 0;
    npx_ex16 = npx_irq13 = hw_float = 0;
    npx_cleanstate_ready = 0;
    load_idt(IDT_LIMIT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(idt)));
    memset(&idt[16], 0, sizeof idt[16]);
  }
  device_t configure_captured() {
    add("nexus", &npx_driver);
    console_capture cap;
    device_t nexus = configure();
    out = cap.text();
    return nexus;
  }
  // Whether another device could take the coprocessor's ports now.
  static bool ports_free(device_t nexus) {
    device_t other = BUS_ADD_CHILD(nexus, 10, "portcheck", -1);
    int rid = 0;
    struct rman_resource *r = bus_alloc_resource(other, SYS_RES_IOPORT, &rid, 0xf0, 0xff, 16, 0);
    if (r != nullptr) (void)bus_release_resource(other, SYS_RES_IOPORT, rid, r);
    // The nexus's record of the child (an empty resource list) is the
    // bus's to free; the nexus deletes none of its own children.
    void *record = device_get_ivars(other);
    (void)device_delete_child(nexus, other);
    kern_free(record, M_NEXUSDEV);
    return r != nullptr;
  }
};

TEST_F(NpxProbe, TheBoardIsA386WithoutAnOnChipUnit) {
  board("external");
  EXPECT_EQ(cpu_feature & 1, 0u);
  EXPECT_EQ(cpu, CPU_386);
}

// The error path decides: the trap of exception 16 releases everything,
// IRQ 13 keeps its interrupt and the ports.
TEST_F(NpxProbe, AnExternalUnitReportingThroughIrq13KeepsItsLineAndPorts) {
  board("external", "irq13");
  device_t nexus = configure_captured();
  EXPECT_EQ(npx_exists, 1);
  EXPECT_EQ(hw_float, 1);
  EXPECT_EQ(npx_irq13, 1);
  EXPECT_EQ(npx_ex16, 0);
  EXPECT_EQ(npx_intrs_while_probing, 1u);
  EXPECT_EQ(npx_traps_while_probing, 0u);
  EXPECT_NE(out.find("npx0: IRQ 13 interface\n"), std::string::npos) << out;
  EXPECT_FALSE(ports_free(nexus));
  EXPECT_EQ(idt[16].gd_p, 0u);  // the probe's own gate is gone
  // The line stays the unit's: a later error reaches npx_intr.
  board_irq_pulse(13);
  enable_intr();
  disable_intr();
  EXPECT_EQ(npx_intrs_while_probing, 2u);
}

TEST_F(NpxProbe, AnExternalUnitReportingThroughException16ReleasesItsResources) {
  board("external", "ex16");
  device_t nexus = configure_captured();
  EXPECT_EQ(npx_exists, 1);
  EXPECT_EQ(npx_ex16, 1);
  EXPECT_EQ(npx_irq13, 0);
  EXPECT_EQ(npx_traps_while_probing, 1u);
  EXPECT_EQ(npx_intrs_while_probing, 0u);
  EXPECT_NE(out.find("npx0: INT 16 interface\n"), std::string::npos) << out;  // only an on-chip unit is quiet
  EXPECT_TRUE(ports_free(nexus));
  EXPECT_EQ(idt[16].gd_p, 0u);
}

TEST_F(NpxProbe, WithoutAUnitTheStoresFailAndNothingIsHeld) {
  board("none");
  device_t nexus = configure_captured();
  EXPECT_EQ(npx_exists, 0);
  EXPECT_EQ(hw_float, 0);
  EXPECT_EQ(npx_ex16 | npx_irq13, 0);
  EXPECT_NE(out.find("npx0: WARNING: no FPU!\n"), std::string::npos) << out;
  EXPECT_TRUE(ports_free(nexus));
  EXPECT_EQ(npxformat(), _MC_FPFMT_NODEV);
}

TEST_F(NpxProbe, PortsHeldByAnotherDeviceAreFatal) {
  board("external");
  device_t nexus = configure();
  device_t holder = BUS_ADD_CHILD(nexus, 10, "holder", 0);
  int rid = 0;
  ASSERT_NE(bus_alloc_resource(holder, SYS_RES_IOPORT, &rid, 0xf4, 0xf4, 1, RF_ACTIVE), nullptr);
  // Adding the driver to the attached bus identifies and probes the unit.
  EXPECT_DEATH(add("nexus", &npx_driver), "panic: npx: can't get ports");
}

}  // namespace
