// BIOS calls through virtual-8086 mode on the board's real-mode processor,
// the emulation of privileged instructions, data-call page maps, and the
// BIOS32, Plug and Play, SMBIOS and OEM-string services over the board's
// BIOS area.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pmap_fixture.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/md_var.h"
#include "machine/pc/bios.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "machine/reg.h"
#include "machine/vm86.h"
#include "sys/pcpu.h"
#include "sys/errno.h"
#include "sys/signal.h"

namespace {

using settings_t = std::vector<std::pair<std::string, std::string>>;

// A board at memory sizing, with the processor's VME on or off.
class Bios : public ::testing::Test {
 protected:
  // Stores the new kernel in k_ without releasing an earlier one, so a test that boots in a loop
  // deletes k_ and nulls it before the next pass. The VME choice goes into both cpu_feature and
  // CR4 before vm86_initialize runs, so that set-up starts from a consistent pair.
  void boot(const settings_t &settings = {}, const std::vector<std::string> &env = {}, bool vme = false,
            uint32_t howto = 0) {
    k_ = new early_kernel(settings, env, howto);
    bootverbose = (howto & RB_VERBOSE) != 0;
    if (vme) {
      cpu_feature |= CPUID_VME;
      load_cr4(rcr4() | CR4_VME);
    } else {
      // Cleared explicitly rather than assumed off, so the non-VME case does not depend on the
      // state in which the board or an earlier boot left the two.
      cpu_feature &= ~CPUID_VME;
      load_cr4(rcr4() & ~CR4_VME);
    }
    vm86_initialize();
  }
  // bootverbose is a global that outlives the kernel object, so it is reset here. After a looping
  // test k_ is already null and the delete does nothing.
  void TearDown() override {
    bootverbose = 0;
    delete k_;
  }
  early_kernel *k_ = nullptr;
};

// Points vector n at real-mode code placed at 0000:0600.
void routine(int n, std::vector<uint8_t> code) {
  // A vector slot is four bytes, offset in the low half and segment in the high half, so storing
  // 0x600 means segment 0, offset 0x600. Vector 0x60, for example, has its slot at 0x180. The code
  // address is fixed, so a second call overwrites the first routine.
  memcpy(board_phys(0x600, code.size()), code.data(), code.size());
  board_phys32(n * 4) = 0x600;
}

// One call: eax is the function selector handed in, and want is the value vm86_intcall returns,
// which is the carry flag (0 or 1) when the call ends normally.
struct call_case {
  const char *name;
  int intnum;
  uint32_t eax;
  int want;
};

const call_case kCalls[] = {
    {"int 0x12 ends at hlt with carry clear", 0x12, 0, 0},
    {"int 0x15 e801 ends at hlt with carry clear", 0x15, 0xe801, 0},
    {"an unknown int 0x15 function sets carry", 0x15, 0x1234, 1},
    {"a vector the board does not serve sets carry", 0x42, 0, 1},
};

TEST_F(Bios, IntcallGivesTheCarryAtTheFinalHlt) {
  for (bool vme : {false, true}) {
    boot({{"bios.basemem", "600"}}, {}, vme);
    // Taken before the calls, because a call temporarily replaces directory entry 0; the
    // comparison after the loop shows it was put back.
    pd_entry_t pde0 = reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD)[0];
    for (const call_case &c : kCalls) {
      // A fresh zeroed frame for each call keeps registers and flags left by the previous one from
      // influencing the next.
      struct vm86frame vmf = {};
      vmf.eax = c.eax;
      EXPECT_EQ(vm86_intcall(c.intnum, &vmf), c.want) << c.name << (vme ? " (VME)" : "");
      // The 600 comes from the bios.basemem setting above. The answer is a 16-bit one in AX, hence
      // the mask.
      if (c.intnum == 0x12) EXPECT_EQ(vmf.eax & 0xffff, 600u);
      EXPECT_EQ(vmf.eip, VM86_STUB_ADDR + 4u) << "stopped at the stub's hlt";
    }
    // The directory's entry 0 and the current pcb are back.
    EXPECT_EQ(reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD)[0], pde0);
    EXPECT_NE(PCPU_GET(curpcb), vm86pcb);
    // Deleting and nulling here lets the next pass boot again and leaves TearDown nothing to
    // delete twice.
    delete k_;
    k_ = nullptr;
  }
}

TEST_F(Bios, AnUnemulatedInstructionStopsTheCallWithItsTrap) {
  boot();
  routine(0x60, {0x0f, 0x20, 0xc0});  // mov %cr0, %eax
  struct vm86frame vmf = {};
  // A trap that is not emulated comes back as the trap number in the upper half: trap 9 gives 9 <<
  // 16 = 0x90000, which cannot be mistaken for a carry of 0 or 1.
  EXPECT_EQ(vm86_intcall(0x60, &vmf), 0x90000);
  // The frame still points at the instruction that trapped, not past it; cs is 0 because routine()
  // stored a vector with segment 0.
  EXPECT_EQ(vmf.cs, 0u);
  EXPECT_EQ(vmf.eip, 0x600u);
  // 0x100 and -1 are the nearest values on either side of the valid vectors 0 to 0xff.
  EXPECT_EQ(vm86_intcall(0x100, &vmf), EINVAL);
  EXPECT_EQ(vm86_intcall(-1, &vmf), EINVAL);
}

TEST_F(Bios, DatacallMapsItsPagesForTheCallOnly) {
  boot();
  struct vm86context ctx = {};
  // Page 5 is linear 0x5000 to the BIOS. Backing it with the kernel address of physical 0x7000
  // means that what the call writes at 0x5000 shows up at 0x7000, where the checks below read it.
  vm_offset_t buf = vm86_addpage(&ctx, 5, KERNBASE + 0x7000);
  auto *pte = reinterpret_cast<pt_entry_t *>(vm86paddr);
  pt_entry_t before = pte[5];
  u_short seg = 0, off = 0;
  // Turns the kernel address back into a real-mode pointer for es:di. An assertion, since without
  // a valid pointer the call would write somewhere else.
  ASSERT_EQ(vm86_getptr(&ctx, buf, &seg, &off), 1);
  struct vm86frame vmf = {};
  vmf.eax = 0xe820;
  vmf.edx = 0x534d4150;
  // Room for one 20-byte entry: a 64-bit base, a 64-bit length and a 32-bit type.
  vmf.ecx = 20;
  vmf.es = seg;
  vmf.edi = off;
  // Zeroed first, so the length found afterwards must have been written by the call.
  bzero(board_phys(0x7000, 20), 20);
  EXPECT_EQ(vm86_datacall(0x15, &vmf, &ctx), 0);
  EXPECT_EQ(vmf.eax, 0x534d4150u);
  // Offset 12 is the high half of the 64-bit length and offset 8 its low half; together they read
  // 0x9fc00 bytes, or 639 KiB.
  EXPECT_EQ(board_phys32(0x7000 + 12), 0u);            // first entry: base 0, length 0x9fc00
  EXPECT_EQ(board_phys32(0x7000 + 8), 0x9fc00u);
  EXPECT_EQ(pte[5], before) << "the page-table entry is restored";
}

TEST_F(Bios, PageMapLookups) {
  boot();
  struct vm86context ctx = {};
  // Two pages long, so that after rounding the start up to a page boundary one whole aligned page
  // still lies inside the array wherever the linker puts it.
  static uint8_t page[2 * PAGE_SIZE];
  auto kva = (reinterpret_cast<vm_offset_t>(page) + PAGE_MASK) & ~static_cast<vm_offset_t>(PAGE_MASK);
  EXPECT_EQ(vm86_addpage(&ctx, 5, kva), kva);
  // Page 5 starts at linear 0x5000, which is segment 0x500 (0x5000 / 16), and the offset within
  // the page becomes the real-mode offset. The last two rows are the bytes just outside the page
  // on either side, neither of which belongs to the map.
  struct {
    vm_offset_t at;
    int found;
    u_short seg, off;
  } cases[] = {{kva + 0x10, 1, 0x500, 0x10}, {kva, 1, 0x500, 0}, {kva + PAGE_SIZE - 1, 1, 0x500, 0xfff},
               {kva + PAGE_SIZE, 0, 0, 0}, {kva - 1, 0, 0, 0}};
  for (auto &c : cases) {
    u_short seg = 0, off = 0;
    EXPECT_EQ(vm86_getptr(&ctx, c.at, &seg, &off), c.found);
    if (c.found) {
      EXPECT_EQ(seg, c.seg);
      EXPECT_EQ(off, c.off);
    }
  }
  EXPECT_EQ(vm86_getpage(&ctx, 5), kva);
  EXPECT_EQ(vm86_getpage(&ctx, 6), 0u);
  // The reverse direction: 0x500:0x10 is linear 0x5010, so page 5 at offset 0x10. 0x600:0 is
  // linear 0x6000, in page 6, which was never added, and the lookup gives 0.
  EXPECT_EQ(vm86_getaddr(&ctx, 0x500, 0x10), kva + 0x10);
  EXPECT_EQ(vm86_getaddr(&ctx, 0x600, 0), 0u);
}

// The emulator on its own: code and stack in page 0, the kernel's BIOS-call
// state as the current pcb, real-mode memory reached as user memory.
class Emulate : public Bios {
 protected:
  // The order matters: boot() comes first because it sets up vm86pcb and the page directory, and
  // the current pcb and entry 0 are saved before enter_call() overwrites them.
  void SetUp() override {
    boot();
    saved_pcb_ = PCPU_GET(curpcb);
    pde0_ = reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD);
    saved_pde0_ = pde0_[0];
    enter_call();
    state_ = vm86pcb->pcb_ext->ext_vm86_state;
  }
  // The state of a BIOS call in progress, which the end of a call (through
  // vm86_trap) takes down again.
  void enter_call() {
    PCPU_SET(curpcb, vm86pcb);
    // Entry 0 now leads to the BIOS-call page table, with user access so that the emulator can
    // reach low memory as user memory. Reloading CR3 on the next line flushes cached translations
    // that would still follow the old entry.
    pde0_[0] = static_cast<pd_entry_t>(vm86pa) | PG_V | PG_RW | PG_U;
    load_cr3(static_cast<uint32_t>(IdlePTD));
  }
  void TearDown() override {
    // Restored before Bios::TearDown deletes the kernel, since pde0_ points into that kernel's
    // memory.
    pde0_[0] = saved_pde0_;
    PCPU_SET(curpcb, saved_pcb_);
    Bios::TearDown();
  }
  // Builds a frame about to execute code at 0060:0000, which is 0x60 * 16 = 0x600. The stack
  // starts at 0000:0e00 and grows down, so the first pushed word lands at 0xdfe. Bit 1 (0x2) is
  // the EFLAGS bit that reads as one on the processor.
  struct vm86frame frame(std::vector<uint8_t> code) {
    memcpy(board_phys(0x600, code.size()), code.data(), code.size());
    struct vm86frame f = {};
    f.cs = 0x60, f.eip = 0;  // linear 0x600
    f.ss = 0, f.esp = 0xe00;
    f.eflags = PSL_VM | PSL_I | 0x2;
    return f;
  }
  // Takes a plain stack pointer as a physical address, which works because frame() sets ss to 0.
  uint16_t stack16(uint32_t sp) { return *static_cast<uint16_t *>(board_phys(sp, 2)); }
  struct pcb *saved_pcb_ = nullptr;
  pd_entry_t *pde0_ = nullptr;
  pd_entry_t saved_pde0_ = 0;
  uint32_t *state_ = nullptr;
};

TEST_F(Emulate, WithoutVmeTheInterruptFlagIsVirtual) {
  // Writing the state words directly selects the software path whatever vm86_initialize recorded;
  // PSL_VIF starts the guest with interrupts enabled.
  state_[VM86_STATE_VME] = 0;
  state_[VM86_STATE_FLAGS] = PSL_VIF;
  // The bytes are cli, pushf and sti, one byte each. The same frame runs through the three steps,
  // so every row depends on the one before it.
  struct vm86frame f = frame({0xfa, 0x9c, 0xfb});
  struct {
    uint32_t eip, esp;
    bool vif;
  } steps[] = {{1, 0xe00, false}, {2, 0xdfe, false}, {3, 0xdfe, true}};
  for (auto &s : steps) {
    EXPECT_EQ(vm86_emulate(reinterpret_cast<struct trapframe_vm86 *>(&f)), 0);
    EXPECT_EQ(f.eip, s.eip);
    EXPECT_EQ(f.esp, s.esp);
    EXPECT_EQ((state_[VM86_STATE_FLAGS] & PSL_VIF) != 0, s.vif);
    EXPECT_TRUE(f.eflags & PSL_I) << "the real interrupt flag stays on";
  }
  uint16_t pushed = stack16(0xdfe);
  EXPECT_EQ(pushed & PSL_I, 0u) << "pushf showed interrupts off";
  // Bits 12 and 13 are the I/O privilege level, which the pushed image shows as 3.
  EXPECT_EQ(pushed & 0x3000, 0x3000u);
}

TEST_F(Emulate, WithoutVmeIntGoesThroughTheTableUnlessRedirected) {
  state_[VM86_STATE_VME] = 0;
  state_[VM86_STATE_FLAGS] = PSL_VIF;
  // Slot 0x84 now holds offset 0x1234 and segment 0xf000, the handler address expected in the
  // frame after the int.
  board_phys32(0x21 * 4) = 0xf0001234;
  struct vm86frame f = frame({0xcd, 0x21});
  EXPECT_EQ(vm86_emulate(reinterpret_cast<struct trapframe_vm86 *>(&f)), 0);
  EXPECT_EQ(f.cs, 0xf000u);
  EXPECT_EQ(f.eip, 0x1234u);
  // An int pushes flags, cs and ip in that order, so from 0xe00 they land at 0xdfe, 0xdfc and
  // 0xdfa. The saved ip is 2, the length of the int instruction.
  EXPECT_EQ(stack16(0xdfa), 2u) << "return address after the int";
  EXPECT_EQ(stack16(0xdfc), 0x60u);
  // The pushed flags show interrupts on, as they were before the int; the next line checks that
  // entering the handler then turned the virtual flag off.
  EXPECT_NE(stack16(0xdfe) & PSL_I, 0u);
  EXPECT_EQ(state_[VM86_STATE_FLAGS] & PSL_VIF, 0u);

  auto *intmap = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(vm86pcb->pcb_ext->ext_vm86_intmap));
  // One bit per vector: 0x21 is byte 4, bit 1. With the bit set the int is not sent through the
  // real-mode table; the emulator returns SIGBUS instead.
  intmap[0x21 >> 3] |= 1u << (0x21 & 7);
  struct vm86frame g = frame({0xcd, 0x21});
  struct vm86frame before = g;
  EXPECT_EQ(vm86_emulate(reinterpret_cast<struct trapframe_vm86 *>(&g)), SIGBUS);
  EXPECT_EQ(memcmp(&g, &before, sizeof g), 0) << "a reflected int leaves the frame alone";
  intmap[0x21 >> 3] = 0;
}

TEST_F(Emulate, ResultsOfTheInstructions) {
  struct {
    const char *name;
    bool vme;
    uint32_t vflags;
    std::vector<uint8_t> code;
    uint16_t stacked;  // a word at the stack top before the instruction
    uint32_t tf;
    int want;
  } cases[] = {
      {"unknown opcode", false, 0, {0xf4}, 0, 0, SIGBUS},
      {"traced cli", false, PSL_VIF, {0xfa}, 0, PSL_T, SIGTRAP},
      {"popf enabling with one pending", false, PSL_VIP, {0x9d}, PSL_I, 0, SIGBUS},
      {"popf keeping interrupts off", false, PSL_VIP, {0x9d}, 0, 0, 0},
      {"0x66 then anything else", false, 0, {0x66, 0x90}, 0, 0, SIGBUS},
      {"address-size prefix is skipped", false, PSL_VIF, {0x67, 0xfa}, 0, 0, 0},
      {"VME: cli is the hardware's", true, 0, {0xfa}, 0, 0, SIGBUS},
      {"VME: popf", true, 0, {0x9d}, PSL_I | PSL_C, 0, 0},
      {"VME: pushfd", true, 0, {0x66, 0x9c}, 0, 0, 0},
  };
  // Rows are independent: state, flags, code and stack are rewritten on each pass. The two popf
  // rows with PSL_VIP differ in the popped word alone: turning interrupts on while one is pending
  // gives SIGBUS, keeping them off gives 0.
  for (auto &c : cases) {
    state_[VM86_STATE_VME] = c.vme;
    state_[VM86_STATE_FLAGS] = c.vflags;
    struct vm86frame f = frame(c.code);
    f.eflags |= c.tf;
    // With VME the virtual flags live in the frame's eflags instead of the state words, so a row's
    // vflags would be applied there too; the present VME rows pass 0.
    if (c.vme) f.eflags |= c.vflags;
    // One word below the usual top, so a popf has exactly the stacked word to take and ends at
    // 0xe00.
    f.esp = 0xdfe;
    *static_cast<uint16_t *>(board_phys(0xdfe, 2)) = c.stacked;
    EXPECT_EQ(vm86_emulate(reinterpret_cast<struct trapframe_vm86 *>(&f)), c.want) << c.name;
    // Under VME a popped PSL_I lands in the virtual flag PSL_VIF, while an ordinary flag such as
    // carry is taken over as it is.
    if (std::string(c.name) == "VME: popf") {
      EXPECT_TRUE(f.eflags & PSL_VIF);
      EXPECT_TRUE(f.eflags & PSL_C);
      EXPECT_EQ(f.esp, 0xe00u);
    }
  }
}

TEST_F(Emulate, TrapEndsTheCallAtHltWithTheCarry) {
  struct {
    uint8_t op;
    uint32_t carry, trapno, want;
  } cases[] = {{0xf4, 1, 9, 1}, {0xf4, 0, 9, 0}, {0x0f, 1, 9, 0x90000}, {0x0f, 0, 12, 0xc0000}};
  // At hlt (0xf4) the result is the carry. For another opcode it is the trap number shifted up by
  // 16, so 12 gives 0xc0000, and a carry that happens to be set does not show in it.
  for (auto &c : cases) {
    struct vm86frame f = frame({c.op});
    // Carry is bit 0 of eflags, so the 0 or 1 from the table can be ORed in directly.
    f.eflags |= c.carry;
    f.trapno = c.trapno;
    // Repeated for each row, because the vm86_trap below ends the call and undoes this state.
    enter_call();
    vm86_trap(reinterpret_cast<struct trapframe_vm86 *>(&f));
    EXPECT_EQ(f.trapno, c.want);
  }
}

// The death-test statement runs in a child process, so neither the panic nor the redirected output
// affects this one.
TEST_F(Emulate, TrapOutsideVirtual8086ModePanics) {
  struct vm86frame f = frame({0xf4});
  f.eflags &= ~PSL_VM;
  // The console line is standard output; the death test reads standard error.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        vm86_trap(reinterpret_cast<struct trapframe_vm86 *>(&f));
      },
      "vm86_trap called, but not in vm86 mode");
}

// --- The BIOS area and its services ----------------------------------------

const uint8_t *sig(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

TEST_F(Bios, SignatureSearchLimits) {
  boot();
  memcpy(board_phys(0xffff0, 4), "ZYXW", 4);
  memcpy(board_phys(0xefff0, 4), "QRST", 4);
  // A start of 0 selects the default area, which includes 0xefff0; starting at 0xf0000 passes that
  // mark by. Starts at 0x80000 and 0x100001 are out of range and find nothing even though "_32_"
  // is present.
  struct {
    uint32_t start;
    const char *s;
    int len, step, ofs;
    uint32_t want;  // physical, 0 for none
  } cases[] = {
      {0, "_32_", 4, 16, 0, 0xf0000},   {0xf0000, "_SM_", 4, 16, 0, 0xf0100}, {0x80000, "_32_", 4, 16, 0, 0},
      {0xf0000, "QRST", 4, 16, 0, 0},   {0, "QRST", 4, 16, 0, 0xefff0},        {0, "ZYXW", 4, 16, 0, 0xffff0},
      {0, "ZYXW", 4, 16, 12, 0},        {0x100001, "_32_", 4, 16, 0, 0},       {0, "$PnP", 4, 16, 0, 0xf0030},
  };
  for (auto &c : cases) {
    vm_offset_t va = bios_sigsearch(c.start, sig(c.s), c.len, c.step, c.ofs);
    EXPECT_EQ(va, c.want != 0 ? KERNBASE + c.want : 0) << c.s << " from " << std::hex << c.start;
  }
  // The last candidate whose signature would reach 1 MiB is not compared.
  memcpy(board_phys(0xffffc, 4), "LAST", 4);
  // A 4-byte signature at 0xffffc ends exactly at 0x100000 and is already left out. Starting at
  // 0xffffb with offset 1 puts the comparison at the same address, so the offset counts towards
  // the limit.
  EXPECT_EQ(bios_sigsearch(0xffffc, sig("LAST"), 4, 1, 0), 0u);
  EXPECT_EQ(bios_sigsearch(0xffffb, sig("LAST"), 4, 1, 1), 0u);
}

// The expected outcome of one discovery run. The message is a single line to look for, so the rows
// that switch one service off can check the line printed for another.
struct discovery_case {
  const char *name;
  settings_t settings;
  std::vector<std::string> env;
  bool bios32, pci, pnp;
  const char *message;
};

const discovery_case kDiscovery[] = {
    {"all found", {}, {}, true, true, true, "bios32: Found BIOS32 Service Directory header at"},
    {"bad directory", {{"firmware.spoil", "bios32"}}, {}, false, false, true, "bios32: Bad BIOS32 Service Directory\n"},
    {"bad PnP structure", {{"firmware.spoil", "pnp"}}, {}, true, true, false, "pnpbios: Bad PnP BIOS data checksum\n"},
    {"PnP disabled", {}, {"machdep.bios.pnp=disable"}, true, true, false, "pcibios: PCI BIOS entry at 0xf0000+0x20\n"},
    {"PCI disabled", {}, {"machdep.bios.pci=disable"}, true, false, true, "pnpbios: Entry = f0000:60  Rev = 1.0\n"},
};

TEST_F(Bios, DiscoveryAtBoot) {
  for (const discovery_case &c : kDiscovery) {
    boot(c.settings, c.env, false, RB_VERBOSE);
    // These results are globals that survive from one boot to the next; without clearing them a
    // row that should find nothing could pass or fail on the previous row's values.
    bios32_SDCI = 0;
    PnPBIOStable = nullptr;
    bzero(&PCIbios, sizeof PCIbios);
    std::string out;
    {
      // The capture lasts for this inner scope, so the text is copied out before it ends and the
      // expectations run with the console back to normal.
      console_capture con;
      bios32_init(nullptr);
      out = con.text();
    }
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ":\n" << out;
    EXPECT_EQ(bios32_SDCI, c.bios32 ? KERNBASE + 0xf0010 : 0) << c.name;
    // The PCI entry is reached through the BIOS32 directory, which is why the row with a bad
    // directory expects no PCI entry either.
    EXPECT_EQ(PCIbios.ventry, c.pci ? KERNBASE + 0xf0020 : 0) << c.name;
    EXPECT_EQ(PnPBIOStable != nullptr, c.pnp) << c.name;
    delete k_;
    k_ = nullptr;
  }
}

// A directory or PnP structure whose own length is too short for what is
// read from it, or runs out of the BIOS area, is refused like a bad sum
// (each is re-summed to zero so that only the length is wrong).
TEST_F(Bios, StructuresMustHoldWhatIsReadAndStayInTheArea) {
  // len_at is the offset of the structure's own length byte and len the wrong value written there.
  struct {
    const char *sig;
    int len_at;
    uint8_t len;
    const char *message;
  } cases[] = {
      {"_32_", 9, 0, "bios32: Bad BIOS32 Service Directory\n"},
      {"$PnP", 5, 9, "pnpbios: Bad PnP BIOS data checksum\n"},  // sums to 0 over its 9 bytes
  };
  for (auto &c : cases) {
    boot({}, {}, false, RB_VERBOSE);
    vm_offset_t va = bios_sigsearch(0, reinterpret_cast<const uint8_t *>(c.sig), 4, 16, 0);
    ASSERT_NE(va, 0u) << c.sig;
    // The search returns a kernel address; subtracting KERNBASE gives the physical one, and the
    // structure is then edited in place in the board's memory.
    auto *p = static_cast<uint8_t *>(board_phys(va - KERNBASE, 64));
    // The checksum byte sits at offset 10 in the "_32_" structure and at offset 8 in "$PnP".
    int sum_at = c.sig[0] == '_' ? 10 : 8;
    p[c.len_at] = c.len;
    p[sum_at] = 0;
    uint8_t sum = 0;
    // A length of 0 would leave nothing to add up, so the "_32_" row is summed over its real 16
    // bytes. With its checksum byte zeroed first, storing the negated sum brings the total to 0
    // modulo 256: a sum of 0x3c, for instance, is balanced by 0xc4.
    for (int i = 0; i < (c.len == 0 ? 16 : c.len); i++) sum = static_cast<uint8_t>(sum + p[i]);
    p[sum_at] = static_cast<uint8_t>(-sum);
    bios32_SDCI = 0;
    PnPBIOStable = nullptr;
    std::string out;
    {
      console_capture con;
      bios32_init(nullptr);
      out = con.text();
    }
    EXPECT_NE(out.find(c.message), std::string::npos) << c.sig << ":\n" << out;
    EXPECT_EQ(c.sig[0] == '_' ? bios32_SDCI == 0 : PnPBIOStable == nullptr, true) << c.sig;
    delete k_;
    k_ = nullptr;
  }
}

TEST_F(Bios, Bios32CallsReachTheBoardsServices) {
  boot();
  bios32_init(nullptr);
  struct bios_register_set r = {};
  r.eax = 0x12345678;  // no such service
  // The return value says the call itself went through; the service's own refusal comes back in
  // the low byte of eax.
  EXPECT_EQ(bios32(&r, bios32_SDCI, 0x20), 0);
  EXPECT_EQ(r.eax & 0xff, 0x80u);
  struct bios32_service_entry none = {{'$', 'N', 'O', 'P'}, 0, 0, 0, 0};
  // A lookup returns 1 when the service is not found, and after the address is zeroed below it
  // does so even for a service the board has.
  EXPECT_EQ(bios32_SDlookup(&none), 1);
  bios32_SDCI = 0;
  struct bios32_service_entry pci = {{'$', 'P', 'C', 'I'}, 0, 0, 0, 0};
  EXPECT_EQ(bios32_SDlookup(&pci), 1) << "no directory";
}

TEST_F(Bios, SmbiosStructuresAndStrings) {
  boot({{"smbios.maker", "Acme"}, {"smbios.product", "Router 9"}, {"smbios.board_maker", "Acme Boards"},
        {"smbios.board_location", "slot 3"}, {"smbios.bios_version", "4.2"}, {"smbios.bios_date", "12/15/2026"},
        {"smbios.oem", "first|second|third"}});
  // Cleared so that the assertion after smbios_init proves this boot's table was found, not one
  // left from an earlier test.
  SMBIOStable = 0;
  smbios_init();
  ASSERT_NE(SMBIOStable, 0u);
  EXPECT_EQ(SMBIOSnb_struct, 5);
  struct {
    const char *(*get)();
    const char *want;
  } cases[] = {{smbios_whomadeit, "Acme Boards"},      {smbios_get_sysinfo_manuf, "Acme"},
               {smbios_get_sysinfo_product, "Router 9"}, {smbios_get_baseboardinfo_chassisloc, "slot 3"},
               {smbios_biosversion, "4.2"},            {smbios_biosdate, "12/15/2026"}};
  for (auto &c : cases) {
    const char *s = c.get();
    ASSERT_NE(s, nullptr) << c.want;
    EXPECT_STREQ(s, c.want);
  }
  const uint8_t *bios = smbios_get_struct(0);
  ASSERT_NE(bios, nullptr);
  // String numbers count from 1. Index 0 means no string, and 9 is past the end of this set; both
  // give null. The OEM strings below are numbered the same way, so 2 is "second".
  EXPECT_STREQ(smbios_get_string(2, bios), "4.2") << "string index 2 is the second of the set";
  EXPECT_EQ(smbios_get_string(0, bios), nullptr);
  EXPECT_EQ(smbios_get_string(9, bios), nullptr);
  EXPECT_EQ(smbios_oemstring_count(), 3);
  EXPECT_STREQ(smbios_get_oemstring(2), "second");
  EXPECT_NE(smbios_get_struct(127), nullptr);
  // The board's table has no structure of type 4, so the walk must come to its end and report
  // null.
  EXPECT_EQ(smbios_get_struct(4), nullptr);
}

// The table's length bounds the walk, whatever the structure count says:
// a structure or string that runs past it is not found.
TEST_F(Bios, SmbiosLookupsStayInsideTheTableLength) {
  struct {
    // The end-of-table structure is a 4-byte header and two zero bytes, so a cut of 6 removes it
    // whole and leaves the OEM strings intact. A cut of 10 takes 4 bytes more: the two closing
    // zeros and the "rd" of "third".
    int cut;       // bytes taken off the table's length
    int count;     // the structure count written, 0: as the firmware had it
    bool last;     // the end-of-table structure (type 127) is found
    bool oem3;     // the third OEM string is found
  } cases[] = {
      {0, 0, true, true},
      {0, 200, true, true},  // a count beyond the structures
      {1, 0, false, true},   // the last structure's string set is cut
      {6, 0, false, true},   // its header is cut
      {10, 0, false, false},  // the OEM strings are cut inside "third"
  };
  for (auto &c : cases) {
    boot({{"smbios.oem", "first|second|third"}});
    vm_offset_t va = bios_sigsearch(0, reinterpret_cast<const uint8_t *>("_SM_"), 4, 16, 0);
    ASSERT_NE(va, 0u);
    auto *e = static_cast<uint8_t *>(board_phys(va - KERNBASE, 0x1f));
    // The table length is a little-endian 16-bit field at offset 0x16 of the entry point, taken
    // apart and written back by bytes.
    uint16_t len = static_cast<uint16_t>((e[0x16] | (e[0x17] << 8)) - c.cut);
    e[0x16] = static_cast<uint8_t>(len), e[0x17] = static_cast<uint8_t>(len >> 8);
    if (c.count != 0) e[0x1c] = static_cast<uint8_t>(c.count), e[0x1d] = 0;
    // The edits change the entry point's sum, so its checksum byte is recomputed over the length
    // in e[5]. Otherwise smbios_init would refuse the table before the shortened length came into
    // play.
    e[4] = 0;
    uint8_t sum = 0;
    for (int i = 0; i < e[5]; i++) sum = static_cast<uint8_t>(sum + e[i]);
    e[4] = static_cast<uint8_t>(-sum);
    SMBIOStable = 0;
    smbios_init();
    ASSERT_NE(SMBIOStable, 0u) << c.cut;
    EXPECT_EQ(smbios_get_struct(127) != nullptr, c.last) << c.cut;
    EXPECT_EQ(smbios_get_struct(4), nullptr) << c.cut;
    EXPECT_EQ(smbios_get_oemstring(3) != nullptr, c.oem3) << c.cut;
    // The maker string lies early enough in the table to survive the largest cut, so the lookups
    // still work on what remains.
    EXPECT_STREQ(smbios_get_sysinfo_manuf(), "Halvern") << c.cut;
    delete k_;
    k_ = nullptr;
  }
}

// The table is read through the kernel's map of the first megabyte: one
// placed or running beyond it is refused like a bad entry point.
TEST_F(Bios, SmbiosTableOutsideTheFirstMegabyteIsAbsent) {
  // The limit is exact: 0xfff00 + 0x100 = 0x100000 still fits, and one byte more does not. At
  // 0xffffffff adding a length would wrap around 32 bits, and that must not pass as a low address.
  struct {
    uint32_t table;
    uint16_t len;  // 0: as the firmware had it
    bool found;
  } cases[] = {{0, 0, true}, {0x7ff00000, 0, false}, {0xfff00, 0x100, true}, {0xfff00, 0x101, false},
               {0xffffffff, 0, false}};
  for (auto &c : cases) {
    boot({}, {}, false, RB_VERBOSE);
    vm_offset_t va = bios_sigsearch(0, reinterpret_cast<const uint8_t *>("_SM_"), 4, 16, 0);
    ASSERT_NE(va, 0u);
    auto *e = static_cast<uint8_t *>(board_phys(va - KERNBASE, 0x1f));
    // Copied bytewise into the entry point, address at 0x18 and length at 0x16, then summed again
    // so that placement is the sole reason for a refusal.
    if (c.table != 0) memcpy(e + 0x18, &c.table, 4);
    if (c.len != 0) memcpy(e + 0x16, &c.len, 2);
    e[4] = 0;
    uint8_t sum = 0;
    for (int i = 0; i < e[5]; i++) sum = static_cast<uint8_t>(sum + e[i]);
    e[4] = static_cast<uint8_t>(-sum);
    SMBIOStable = 0;
    std::string out;
    {
      console_capture con;
      smbios_init();
      out = con.text();
    }
    EXPECT_EQ(SMBIOStable != 0, c.found) << std::hex << c.table << " " << c.len;
    if (!c.found) {
      // Compares the whole captured output, so a second message would fail the test as well.
      EXPECT_EQ(out, "smbios: Bad SMBIOS data checksum\n");
      EXPECT_EQ(smbios_whomadeit(), nullptr);
    }
    delete k_;
    k_ = nullptr;
  }
}

TEST_F(Bios, SmbiosWithABadChecksumIsAbsent) {
  boot({{"firmware.spoil", "smbios"}}, {}, false, RB_VERBOSE);
  SMBIOStable = 0;
  std::string out;
  {
    console_capture con;
    smbios_init();
    out = con.text();
  }
  EXPECT_EQ(out, "smbios: Bad SMBIOS data checksum\n");
  EXPECT_EQ(smbios_whomadeit(), nullptr);
  EXPECT_EQ(smbios_oemstring_count(), 0);
}

TEST_F(Bios, OemStringsBySignature) {
  boot();
  // The anchor "OEMX" is followed by ten bytes of field. Runs of blanks and unprintable bytes
  // become one space and the ends are trimmed, so two blanks, AB, 0x01 0x02, CD, two blanks gives
  // "AB CD", 5 characters.
  const uint8_t field[] = {'O', 'E', 'M', 'X', ' ', ' ', 'A', 'B', 0x01, 0x02, 'C', 'D', ' ', ' '};
  memcpy(board_phys(0xf8000, sizeof field), field, sizeof field);
  // Lays a range and two signature slots out one after the other, to be passed as a bios_oem. The
  // second slot's null anchor ends the list.
  struct request {
    struct bios_oem_range range;
    struct bios_oem_signature sig[2];
  };
  struct {
    const char *name;
    request req;
    size_t size;
    // Zero or more is the length of the text produced; a negative value names the kind of refusal.
    // An offset of 0x8000 from the anchor at 0xf8000 reaches 0x100000, hence -4. A buffer of 8
    // would hold the 5-character result but not the 10-byte field, hence -5.
    int want;
    const char *text;
  } cases[] = {
      {"blanks squeezed and trimmed", {{0xf0000, 0xf9000}, {{"OEMX", 4, 10}, {nullptr, 0, 0}}}, 64, 5, "AB CD"},
      {"anchor absent", {{0xf0000, 0xf9000}, {{"NONE", 4, 10}, {nullptr, 0, 0}}}, 64, 0, ""},
      {"range below the BIOS", {{0x80000, 0x100000}, {{"OEMX", 4, 10}, {nullptr, 0, 0}}}, 64, -3, nullptr},
      {"empty range", {{0xf8000, 0xf8000}, {{"OEMX", 4, 10}, {nullptr, 0, 0}}}, 64, -3, nullptr},
      {"offset past the area", {{0xf0000, 0xf9000}, {{"OEMX", 0x8000, 10}, {nullptr, 0, 0}}}, 64, -4, nullptr},
      {"buffer too small", {{0xf0000, 0xf9000}, {{"OEMX", 4, 10}, {nullptr, 0, 0}}}, 8, -5, nullptr},
      {"no signature", {{0xf0000, 0xf9000}, {{nullptr, 0, 0}, {nullptr, 0, 0}}}, 64, -1, nullptr},
      {"size below 2", {{0xf0000, 0xf9000}, {{"OEMX", 4, 10}, {nullptr, 0, 0}}}, 1, -1, nullptr},
  };
  for (auto &c : cases) {
    char buf[64];
    // Filled with a visible character so that the string comparison also proves the terminator was
    // written, even for the empty result.
    memset(buf, '#', sizeof buf);
    int r;
    {
      console_capture con;
      r = bios_oem_strings(reinterpret_cast<struct bios_oem *>(&c.req), buf, c.size);
    }
    EXPECT_EQ(r, c.want) << c.name;
    if (c.text != nullptr) EXPECT_STREQ(buf, c.text) << c.name;
  }
}

TEST_F(Bios, Bios16BuildsTheCalleesStack) {
  boot();
  struct bios_call_args args = {};
  args.entry = 0x60;
  args.seg.code16.base = 0xf0000;
  args.seg.code16.limit = 0xffff;
  args.seg.data.base = 0xf0000;
  args.seg.data.limit = 0xffff;
  // Large enough for two pointers 0x20000 apart to lie in the same array, as the EACCES case
  // needs.
  static uint8_t a[0x30000];
  pd_entry_t pde0 = reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD)[0];
  // No pointers, no argument segment: the board has no 16-bit services (carry).
  EXPECT_EQ(bios16(&args, "iisCD", 0x11223344, 0x55667788, 0x9abc), 1);
  // The arguments end at offset 0xfe0 of the page below vm86pa. "iisCD" takes 4 + 4 + 2 + 2 + 2 =
  // 14 bytes, with the first argument lowest; C and D stand for the code and data selectors and
  // consume no argument.
  const uint8_t *stk = static_cast<const uint8_t *>(board_phys(vm86pa - PAGE_SIZE + 0xfe0 - 14, 14));
  uint32_t i0, i1;
  uint16_t s, cs, ds;
  memcpy(&i0, stk, 4), memcpy(&i1, stk + 4, 4), memcpy(&s, stk + 8, 2), memcpy(&cs, stk + 10, 2),
      memcpy(&ds, stk + 12, 2);
  EXPECT_EQ(i0, 0x11223344u);
  EXPECT_EQ(i1, 0x55667788u);
  EXPECT_EQ(s, 0x9abc);
  EXPECT_EQ(cs, 0x70);
  EXPECT_EQ(ds, 0x78);
  EXPECT_EQ(reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD)[0], pde0) << "page 0 is as it was";
  // Pointers become far pointers into the argument segment.
  EXPECT_EQ(bios16(&args, "pp", &a[0x100], &a[0x180]), 1);
  uint16_t far[4];
  // Two far pointers of 4 bytes each, offset before selector. Offsets are relative to the lowest
  // pointer, so a[0x100] becomes 0 and a[0x180] becomes 0x80, both in segment 0x88.
  memcpy(far, board_phys(vm86pa - PAGE_SIZE + 0xfe0 - 8, 8), 8);
  EXPECT_EQ(far[0], 0);
  EXPECT_EQ(far[1], 0x88);
  EXPECT_EQ(far[2], 0x80);
  EXPECT_EQ(far[3], 0x88);
  EXPECT_EQ(gdt[0x88 >> 3].sd.sd_lolimit, 0xffffu);
  // Pointers 0x20000 apart cannot share one segment with a limit of 0xffff, so the call is refused
  // with EACCES.
  EXPECT_EQ(bios16(&args, "pp", &a[0], &a[0x20000]), EACCES);
  // An unknown format letter is rejected with EINVAL.
  EXPECT_EQ(bios16(&args, "ix", 1), EINVAL);
}

}  // namespace
