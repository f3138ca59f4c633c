// The kernel entry on the hosted board: what it keeps of the loader's
// arguments, the CPU guess, the early page tables and the signal
// trampolines.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board.h"
#include "machine/bootinfo.h"
#include "machine/cpufunc.h"
#include "machine/cputypes.h"
#include "machine/md_var.h"
#include "machine/pte.h"
#include "machine/cpuregs.h"
#include "sys/kernel.h"
#include "sys/param.h"

namespace {

// Runs the kernel's entry code on a simulated board, starting each test from a fresh load and
// cleared kernel globals. A test first edits the loader's record or stack words in the board's
// physical memory, then runs recover_bootinfo alone, build() for the steps up to the page tables,
// or board_enter() for the whole entry. Edits have to come after reload() and before the entry
// step that reads them. Results are read back from the kernel globals and, for page tables,
// straight from physical memory.
class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the binary again for the death test's child, so the child repeats
    // SetUp and the test body up to the fatal call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    reload(board_config{});
  }
  // A fresh board and kernel globals as an unbooted kernel has them.
  const board_layout &reload(const board_config &cfg, board_cpu_model m = board_cpu_model::native) {
    // These globals outlive a case, and the entry leaves some of them untouched, for example when
    // no kernel name is passed. A stale value would then look like a result.
    memset(&bootinfo, 0, sizeof bootinfo);
    memset(kernelname, 0, sizeof kernelname);
    memset(cpu_vendor, 0, sizeof cpu_vendor);
    cpu = 0;
    cpu_high = cpu_id = cpu_procinfo = cpu_feature = cpu_feature2 = 0;
    pseflag = pgeflag = 0;
    boothowto = bootdev = 0;
    board_set_cpu_model(m);
    return board_load(cfg);
  }
  // The n-th 32-bit word up from the loader's stack pointer: word(0) is the return address,
  // word(1) the boot flags, word(2) the boot device.
  static uint32_t &word(int n) { return board_phys32(board_loaded().sp + 4u * n); }
  static uint8_t *phys(uint64_t pa, size_t len) { return static_cast<uint8_t *>(board_phys(pa, len)); }
  // The kernel's page tables are contiguous, so the physical page number indexes them as one
  // array: 0x100000 is page 0x100, whose entry is 0x400 bytes in. Holds only below the range the
  // NKPT tables cover.
  static pt_entry_t kpte(vm_paddr_t pa) { return board_phys32(KPTphys + 4 * (pa >> PAGE_SHIFT)); }
  static pd_entry_t pde(u_int slot) { return board_phys32(IdlePTD + 4 * slot); }
  // The entry up to and including the page tables.
  void build(board_cpu_model m) {
    // The order matters: the page tables start after the end address taken from the record, and
    // their 4 MB and global settings follow the features identify_cpu finds. A failed assertion
    // here leaves only this helper; the calling test goes on.
    ASSERT_EQ(recover_bootinfo(board_loaded().sp), 0);
    board_set_cpu_model(m);
    identify_cpu();
    create_pagetables();
  }
};

TEST_F(Entry, RecoverBootinfoCopiesWhatTheLoaderFlagsAllow) {
  struct Case {
    const char *what;
    uint32_t howto;
    uint32_t size;  // the record's own size field
    // With the flag the copy is as long as the size field says, up to 84 bytes; without it the
    // size is ignored and 12 bytes are taken.
    size_t copied;
  } cases[] = {
      {"no full-record flag: first 12 bytes", 0x800, 84, 12},
      {"no flag, large size", 0, 200, 12},
      {"flag, full record", RB_BOOTINFO | 0x2, 84, 84},
      {"flag, short record", RB_BOOTINFO, 40, 40},
      {"flag, size above 84 cut to 84", RB_BOOTINFO, 200, 84},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const board_layout &l = reload(board_config{});
    uint8_t *rec = phys(l.bootinfo, 200);
    // Within the first 84 bytes this filler is never zero, so a byte copied past the expected
    // length fails the zero check below.
    for (int i = 0; i < 200; i++) rec[i] = static_cast<uint8_t>(0x40 + i);
    uint32_t v = 1, name = 0;
    memcpy(rec, &v, 4);
    // The filler would otherwise be taken for the address of a kernel name.
    memcpy(rec + 4, &name, 4);
    memcpy(rec + 48, &c.size, 4);
    word(1) = c.howto;
    word(2) = 0xa0200000;

    EXPECT_EQ(recover_bootinfo(l.sp), 0);
    const auto *got = reinterpret_cast<const uint8_t *>(&bootinfo);
    EXPECT_EQ(memcmp(got, rec, c.copied), 0);
    for (size_t i = c.copied; i < sizeof bootinfo; i++) ASSERT_EQ(got[i], 0) << "byte " << i;
    EXPECT_EQ(boothowto, c.howto);
    EXPECT_EQ(bootdev, 0xa0200000u);
  }
}

TEST_F(Entry, RecoverBootinfoCopiesTheKernelName) {
  struct Case {
    const char *name;
    const char *want;
    // A name without a leading slash gets one in front, which moves the loader's bytes up by one,
    // so the last byte of kernelname then comes from source byte 1022.
    size_t from;  // first byte of the loader's buffer at kernelname[1023]
  } cases[] = {
      {"/boot/kernel/kernel", "/boot/kernel/kernel", 1023},
      {"kernel", "/kernel", 1022},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const board_layout &l = reload(board_config{});
    // 1024 bytes are copied whatever follows the name.
    uint8_t *src = phys(l.kernelname, MAXPATHLEN);
    // Neighbouring bytes differ, so a shift by one shows: byte 1022 holds 19 and byte 1023 holds
    // 20.
    for (int i = 0; i < MAXPATHLEN; i++) src[i] = static_cast<uint8_t>(i % 251 + 1);
    memcpy(src, c.name, strlen(c.name) + 1);
    EXPECT_EQ(recover_bootinfo(l.sp), 0);
    EXPECT_STREQ(kernelname, c.want);
    EXPECT_EQ(static_cast<uint8_t>(kernelname[MAXPATHLEN - 1]), src[c.from]);
  }
  // No name pointer leaves the name alone.
  const board_layout &l = reload(board_config{});
  board_phys32(l.bootinfo + offsetof(struct bootinfo, bi_kernelname)) = 0;
  EXPECT_EQ(recover_bootinfo(l.sp), 0);
  EXPECT_STREQ(kernelname, "");
  EXPECT_EQ(bootinfo.bi_version, 1u);
}

TEST_F(Entry, OtherVersionsReturnOneToTheLoaderAndOldDiskBootsKeepOnlyTwoWords) {
  const board_layout &l = reload(board_config{});
  board_phys32(l.bootinfo) = 2;
  // Gives the flags something to lose, so that the check for PSL_RESERVED alone proves they were
  // cleared.
  board_enable_intr();
  // The pattern shows both sides of the clearing: it must survive below image_edata and be gone
  // from there to image_end.
  memset(phys(l.image, l.image_end - l.image), 0xee, l.image_end - l.image);
  EXPECT_EQ(board_enter(), 1);  // through btext, before paging
  EXPECT_EQ(bootinfo.bi_version, 0u);
  EXPECT_EQ(board_rcr0(), 0u);  // paging never came on
  // What btext did before it looked at the record: the warm-boot flag,
  // every flag cleared, the image's uninitialised data zeroed.
  uint16_t warm;
  memcpy(&warm, phys(0x472, 2), 2);
  EXPECT_EQ(warm, 0x1234);
  EXPECT_EQ(board_read_eflags(), PSL_RESERVED);
  for (uint32_t pa = l.image; pa < l.image_end; pa++)
    ASSERT_EQ(*phys(pa, 1), pa < l.image_edata ? 0xee : 0) << std::hex << pa;

  // A return address of 0: only boot flags and device, whatever the record says.
  reload(board_config{});
  board_phys32(l.bootinfo) = 2;
  word(0) = 0;
  word(1) = 0x42;
  word(2) = 7;
  // With a return address in place this word halts the entry, as the next test shows. Here the
  // zero return address has to be looked at first.
  word(5) = 1;
  EXPECT_EQ(recover_bootinfo(l.sp), 0);
  EXPECT_EQ(boothowto, 0x42u);
  EXPECT_EQ(bootdev, 7u);
  EXPECT_EQ(bootinfo.bi_version, 0u);
  EXPECT_STREQ(kernelname, "");
}

TEST_F(Entry, OldNetworkBootHalts) {
  word(5) = 1;
  EXPECT_EXIT(board_enter(), ::testing::ExitedWithCode(BOARD_EXIT_HALT), "");
}

TEST_F(Entry, IdentifyCpuGuessesTheClass) {
  u_int a = 0, b = 0, c = 0, d = 0;
  __get_cpuid(0, &a, &b, &c, &d);
  char vendor[13] = {};
  // CPUID leaf 0 spells the vendor in the order EBX, EDX, ECX; the thirteenth byte stays zero and
  // ends the string.
  memcpy(vendor, &b, 4);
  memcpy(vendor + 4, &d, 4);
  memcpy(vendor + 8, &c, 4);
  u_int high = a;
  __get_cpuid(1, &a, &b, &c, &d);
  // The base family alone decides: a signature of 0x306c3 gives 6, and 0x800f11 gives 15, both
  // CPU_686. The extended family bits are not added.
  u_int family = (a >> 8) & 0xf;
  int native = family < 5 ? CPU_486 : family == 5 ? CPU_586 : CPU_686;

  struct Case {
    board_cpu_model model;
    int cpu;
    const char *vendor;
  } cases[] = {
      {board_cpu_model::i386, CPU_386, ""},
      {board_cpu_model::nexgen, CPU_NX586, "NexGenDriven"},
      {board_cpu_model::i486, CPU_486, ""},
      {board_cpu_model::cyrix, CPU_486, "CyrixInstead"},
      {board_cpu_model::native, native, vendor},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.vendor);
    reload(board_config{}, k.model);
    identify_cpu();
    EXPECT_EQ(cpu, k.cpu);
    EXPECT_STREQ(cpu_vendor, k.vendor);
    if (k.model == board_cpu_model::native) {
      EXPECT_EQ(cpu_high, high);
      EXPECT_EQ(cpu_id, a);
      EXPECT_EQ(cpu_feature, d & ~0x200u);  // the board has no local APIC
      EXPECT_EQ(cpu_feature2, c);
      EXPECT_EQ(cpu_procinfo & 0xffffff, b & 0xffffff);  // the APIC id (top byte) depends on the CPU we ran on
    } else {
      // For the modelled CPUs these must stay at the zeros reload() put there; the host's own
      // CPUID values must not leak in.
      EXPECT_EQ(cpu_feature, 0u);
      EXPECT_EQ(cpu_high, 0u);
    }
    // The probes leave the flags as they found them.
    EXPECT_EQ(board_read_eflags() & (PSL_AC | PSL_ID), 0u);
  }
}

TEST_F(Entry, PagesAreTakenFromPhysfreeInOrder) {
  struct Case {
    const char *what;
    uint32_t esym, kernend;
    // The end is rounded up to 4 MB: symbols ending at 0x900000 give 0xc00000, while 0x1000000 is
    // already a multiple and stays.
    vm_paddr_t kern_end;
  } cases[] = {
      {"loader's end of everything", 0, 0, 0},  // 0: from the default layout
      {"symbols only", 0x900000, 0, 0xc00000},
      {"end of loaded data wins over symbols", 0x900000, 0x1000000, 0x1000000},
      {"image end only", 0, 0, 0x800000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const board_layout &l = reload(board_config{});
    // The default layout carries symbols too. Only a nonzero symbol end has the two symbol
    // addresses moved up by KERNBASE.
    bool symbols = c.kern_end == 0 || c.esym != 0;
    uint32_t esym = c.kern_end == 0 ? l.esymtab : c.esym;
    uint32_t symtab = board_phys32(l.bootinfo + offsetof(struct bootinfo, bi_symtab));
    if (c.kern_end != 0) {
      board_phys32(l.bootinfo + offsetof(struct bootinfo, bi_esymtab)) = c.esym;
      board_phys32(l.bootinfo + offsetof(struct bootinfo, bi_kernend)) = c.kernend;
    }
    vm_paddr_t want_end = c.kern_end != 0 ? c.kern_end : roundup2(l.kernend, NBPDR);
    memset(phys(want_end, 80 * PAGE_SIZE), 0xff, 80 * PAGE_SIZE);  // the pages must come back zeroed
    build(board_cpu_model::i486);

    EXPECT_EQ(KERNend, want_end);
    EXPECT_EQ(KPTphys, KERNend);
    // Worked for the symbols-only row: the tables start at 0xc00000, 30 pages take 0x1e000 bytes,
    // so the directory is at 0xc1e000 and the first stack page at 0xc1f000.
    EXPECT_EQ(IdlePTD, KPTphys + ptoa(30));
    EXPECT_EQ(p0kpa, IdlePTD + ptoa(1));
    // proc0kstack and vm86paddr are kernel virtual addresses; the values around them are physical.
    EXPECT_EQ(proc0kstack, p0kpa + KERNBASE);
    EXPECT_EQ(vm86phystk, p0kpa + ptoa(KSTACK_PAGES));
    EXPECT_EQ(vm86pa, vm86phystk + ptoa(1));
    EXPECT_EQ(vm86paddr, vm86pa + KERNBASE);
    EXPECT_EQ(physfree, vm86pa + ptoa(3));
    // Only page-table entries are written: every stack byte is still zero.
    const uint8_t *stack = phys(p0kpa, ptoa(KSTACK_PAGES));
    for (size_t i = 0; i < ptoa(KSTACK_PAGES); i++) ASSERT_EQ(stack[i], 0) << i;
    if (symbols) {
      EXPECT_EQ(bootinfo.bi_symtab, symtab + KERNBASE);
      EXPECT_EQ(bootinfo.bi_esymtab, esym + KERNBASE);
    } else {
      EXPECT_EQ(bootinfo.bi_symtab, symtab);
      EXPECT_EQ(bootinfo.bi_esymtab, 0u);
    }
  }
}

TEST_F(Entry, KernelPageTableEntriesFollowTheRanges) {
  build(board_cpu_model::i486);
  // On this board the read-only text ends one page after the image's start, so the next page is
  // already writable.
  const vm_paddr_t text_end = board_loaded().image + PAGE_SIZE;
  struct Row {
    const char *what;
    vm_paddr_t pa;
    // The page-table pages have no entry of their own here; they are reached through the
    // directory's entry for itself.
    uint32_t bits;  // 0: no entry
  } rows[] = {
      {"page 0", 0, PG_V | PG_RW},
      {"first read-only page", 0x1000, PG_V},
      {"below the ISA hole", 0x9f000, PG_V},
      {"ISA hole start", 0xa0000, PG_V | PG_RW},
      {"ISA hole end", 0xff000, PG_V | PG_RW},
      {"above the ISA hole", 0x100000, PG_V},
      {"the page of btext", text_end - PAGE_SIZE, PG_V},
      {"the page after it", text_end, PG_V | PG_RW},
      {"last page of the kernel", KERNend - PAGE_SIZE, PG_V | PG_RW},
      {"first page-table page", KPTphys, 0},
      {"last page-table page", IdlePTD - PAGE_SIZE, 0},
      {"the directory", IdlePTD, PG_V | PG_RW},
      {"first stack page", p0kpa, PG_V | PG_RW},
      {"last stack page", p0kpa + ptoa(KSTACK_PAGES - 1), PG_V | PG_RW},
      {"vm86 stack", vm86phystk, PG_V | PG_RW},
      {"last vm86 page", vm86pa + ptoa(2), PG_V | PG_RW},
      {"first free page", physfree, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    pt_entry_t e = kpte(r.pa);
    if (r.bits == 0) {
      EXPECT_EQ(e, 0u);
    } else {
      EXPECT_EQ(e & PG_FRAME, r.pa);
      // Compares every bit outside the frame, so a stray user, global or cache bit fails too. The
      // entry for 0xa0000 is 0xa0003: valid and writable.
      EXPECT_EQ(e & ~PG_FRAME, r.bits);
    }
  }
  // No kernel entry is global, even where the CPU could do it.
  for (u_int i = 0; i < NKPT * NPTEPG; i++) ASSERT_EQ(board_phys32(KPTphys + 4 * i) & PG_G, 0u) << i;

  // The vm86 page table maps page 0 and the ISA hole for user mode.
  auto vm86pte = [](u_int i) { return board_phys32(vm86pa + 4 * i); };
  EXPECT_EQ(vm86pte(0), PG_V | PG_RW | PG_U);
  EXPECT_EQ(vm86pte(1), 0u);
  EXPECT_EQ(vm86pte(0x9f), 0u);
  EXPECT_EQ(vm86pte(0xa0), 0xa0000u | PG_V | PG_RW | PG_U);
  EXPECT_EQ(vm86pte(0xff), 0xff000u | PG_V | PG_RW | PG_U);
  EXPECT_EQ(vm86pte(0x100), 0u);
}

TEST_F(Entry, DirectoryMapsLowMemoryTwiceAndItself) {
  struct Case {
    board_cpu_model model;
    uint32_t kernend;   // loader's end of data
    // One for each 4 MB step between 4 MB and the rounded kernel end: 0xa00000 rounds to 0xc00000,
    // which gives slots 1 and 2. Slot 0 keeps its page table, so the first 4 MB, ISA hole
    // included, stay mapped page by page.
    u_int large_pages;  // 4 MB entries expected from KPTDI + 1
  } cases[] = {
      {board_cpu_model::i486, 0, 0},
      {board_cpu_model::native, 0, 1},
      {board_cpu_model::native, 0xa00000, 2},
      {board_cpu_model::native, 0x1000000, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kernend);
    const board_layout &l = reload(board_config{});
    if (c.kernend) board_phys32(l.bootinfo + offsetof(struct bootinfo, bi_kernend)) = c.kernend;
    build(c.model);
    bool pse = (cpu_feature & CPUID_PSE) != 0;
    if (c.model == board_cpu_model::native && !pse) GTEST_SKIP() << "the host CPU has no 4 MB pages";
    EXPECT_EQ(pseflag, pse ? PG_PS : 0u);
    EXPECT_EQ(pgeflag, (cpu_feature & CPUID_PGE) ? PG_G : 0u);
    EXPECT_EQ((board_rcr4() & CR4_PSE) != 0, pse);
    EXPECT_EQ((board_rcr4() & CR4_PGE) != 0, (cpu_feature & CPUID_PGE) != 0);

    for (u_int i = 0; i < NKPT; i++) {
      pd_entry_t want = static_cast<pd_entry_t>(KPTphys + ptoa(i)) | PG_V | PG_RW;
      // The low slots use page tables even when the high ones use 4 MB pages. They map addresses
      // to themselves, so code still running at physical addresses survives the switch to paging.
      EXPECT_EQ(pde(i), want) << "slot " << i;
      // Slot KPTDI + 2 maps from 2 * 4 MB, so its entry is 0x800083: valid, writable, large page.
      if (i >= 1 && i <= c.large_pages)
        EXPECT_EQ(pde(KPTDI + i), static_cast<pd_entry_t>(NBPDR * i) | PG_V | PG_RW | PG_PS) << "slot KPTDI+" << i;
      else
        EXPECT_EQ(pde(KPTDI + i), want) << "slot KPTDI+" << i;
    }
    EXPECT_EQ(pde(NKPT), 0u);
    EXPECT_EQ(pde(KPTDI + NKPT), 0u);
    EXPECT_EQ(pde(PTDPTDI - 1), 0u);
    // The directory serves as its own page table in this slot, which makes all page tables visible
    // in one 4 MB window.
    EXPECT_EQ(pde(PTDPTDI), static_cast<pd_entry_t>(IdlePTD) | PG_V | PG_RW);
  }
}

TEST(SignalTrampolines, CallTheHandlerThenTheirReturnSystemCall) {
  EXPECT_EQ(szsigcode, 96);
  EXPECT_EQ(szhalvern4_sigcode, 64);
  EXPECT_EQ(szosigcode, 32);
  // The three trampolines lie one after another and each size runs to the common end, so sizes 96,
  // 64 and 32 put them at offsets 0, 32 and 64. Growing a later one changes the sizes of those
  // before it.
  EXPECT_EQ(esigcode - sigcode, szsigcode);
  EXPECT_EQ(esigcode - halvern4_sigcode, szhalvern4_sigcode);
  EXPECT_EQ(esigcode - osigcode, szosigcode);

  struct Row {
    const char *name;
    const char *code;
    // Single bytes, because the instructions below encode these offsets as 8-bit displacements.
    uint8_t context, flags, gs;  // frame offset of the context; offsets in it
    uint32_t syscall;
  } rows[] = {
      {"sigcode", sigcode, 32, 84, 20, 417},
      {"halvern4_sigcode", halvern4_sigcode, 20, 84, 20, 344},
      {"osigcode", osigcode, 20, 24, 68, 103},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // Decode the i386 instructions one by one.
    const auto *p = reinterpret_cast<const uint8_t *>(r.code);
    const std::basic_string<uint8_t> call = {0xff, 0x54, 0x24, 0x10};  // call *16(%esp)
    ASSERT_EQ(std::basic_string<uint8_t>(p, 4), call);
    p += 4;
    const std::basic_string<uint8_t> lea = {0x8d, 0x44, 0x24, r.context};  // lea ctx(%esp),%eax
    ASSERT_EQ(std::basic_string<uint8_t>(p, 4), lea);
    p += 4;
    ASSERT_EQ(*p++, 0x50);  // push %eax
    // testl $PSL_VM, flags(%eax)
    ASSERT_EQ(p[0], 0xf7);
    ASSERT_EQ(p[1], 0x40);
    ASSERT_EQ(p[2], r.flags);
    uint32_t imm;
    // The immediate follows the opcode, the addressing byte and the one-byte offset, so it may be
    // unaligned and is copied out. The whole instruction is 3 + 4 = 7 bytes.
    memcpy(&imm, p + 3, 4);
    ASSERT_EQ(imm, PSL_VM);
    p += 7;
    // jne over the reload of %gs
    ASSERT_EQ(p[0], 0x75);
    // Three bytes is exactly the length of the %gs load that follows. In a virtual-8086 context
    // the saved %gs is a real-mode segment, not a selector, and loading it could fault.
    ASSERT_EQ(p[1], 3);
    p += 2;
    const std::basic_string<uint8_t> gs = {0x8e, 0x68, r.gs};  // mov gs(%eax),%gs
    ASSERT_EQ(std::basic_string<uint8_t>(p, 3), gs);
    p += 3;
    ASSERT_EQ(*p, 0xb8);  // mov $n,%eax
    uint32_t n;
    memcpy(&n, p + 1, 4);
    EXPECT_EQ(n, r.syscall);
    p += 5;
    // The second push fills the return-address slot that the system-call convention skips, leaving
    // the context pointer as the argument. The jump to itself holds the program should the call
    // ever return.
    const std::basic_string<uint8_t> tail = {0x50, 0xcd, 0x80, 0xeb, 0xfe};  // push; int $0x80; 1: jmp 1b
    ASSERT_EQ(std::basic_string<uint8_t>(p, 5), tail);
  }
}

}  // namespace
