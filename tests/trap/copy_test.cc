// User-memory routines over a user address space in page tables: the
// range checks, the translation of each page, and faults taken through the
// trap path that end at the routine's recovery address.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "user_space.h"
#include "sys/systm.h"
#include "sys/errno.h"

namespace {

// User space ends at 0xbfc00000, so this page's last word sits at 0xbfbffffc. The range tests are
// built around that address.
constexpr uint32_t kTopPage = 0xbfbff000;  // the last page below the top of user space
// Two adjoining pages are mapped from here, and 0x0804a000 after them stays unmapped. The fault
// and string tests run off that edge on purpose.
constexpr uint32_t kData = 0x08048000;

// Each test gets a fresh address space with three writable pages. User addresses are numbers
// looked up in its page tables, so tests reach the memory behind them through at() and put(), and
// hand ua() values to the routines under test.
class Copy : public ::testing::Test {
 protected:
  user_space us;
  void SetUp() override {
    capture::clear();
    us.map(kTopPage);
    us.map(kData);
    us.map(kData + PAGE_SIZE);
  }
  static void *ua(uint32_t a) { return user_space::ua(a); }
};

TEST_F(Copy, RangesAreCheckedAgainstTheTopOfUserSpace) {
  char k[8] = "abcdefg";
  // The calls run in row order while the table is built, and later rows depend on earlier ones.
  // Copying in the last word overwrites the start of k with zeros, the copyout row writes those
  // zeros back, and so fubyte and fuword16 at the top read 0. Without that copyin the page would
  // end in "abcd". A zero length passes copyout at any address, but copyin still refuses a kernel
  // one. For the wrapping row, 0xfffffffe + 4 is 2 in 32 bits, which a check of the end alone
  // would accept.
  const struct {
    const char *what;
    int got;
    int want;
  } rows[] = {
      {"copyout of nothing anywhere", copyout(k, ua(0xc0000000), 0), 0},
      {"copyin of nothing from kernel space", copyin(ua(0xc0000000), k, 0), EFAULT},
      {"copyin of the last word", copyin(ua(0xbfbffffc), k, 4), 0},
      {"copyin one byte past the top", copyin(ua(0xbfbffffd), k, 4), EFAULT},
      {"copyin that wraps", copyin(ua(0xfffffffe), k, 4), EFAULT},
      {"copyout of the last word", copyout(k, ua(0xbfbffffc), 4), 0},
      {"copyout past the top", copyout(k, ua(0xbfbffffe), 4), EFAULT},
      {"fubyte of the last byte", fubyte(ua(0xbfbfffff)), 0},
      {"fubyte past the top", fubyte(ua(0xbfc00000)), -1},
      {"fuword straddling the top", fuword(ua(0xbfbffffd)), -1},
      {"fuword16 of the last half-word", fuword16(ua(0xbfbffffe)), 0},
      {"fuword16 straddling the top", fuword16(ua(0xbfbfffff)), -1},
      {"suword of the last word", suword(ua(0xbfbffffc), 0), 0},
      {"suword straddling the top", suword(ua(0xbfbffffd), 0), -1},
      {"subyte past the top", subyte(ua(0xbfc00000), 1), -1},
      {"fuswintr", fuswintr(ua(kData)), -1},
  };
  for (const auto &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  // A recovery address left behind would divert a later, unrelated fault, so the routines must
  // clear it on success and on failure.
  EXPECT_EQ(us.pcb().pcb_onfault, 0u);
}

TEST_F(Copy, WordsAndBytesMoveThroughTheTables) {
  // The bytes are little-endian: 78 56 34 12 reads back as 0x12345678, and ff fe as 0xfeff.
  us.put(kData + 8, "\x78\x56\x34\x12\xff\xfe", 6);
  EXPECT_EQ(fuword(ua(kData + 8)), 0x12345678);
  EXPECT_EQ(fuword16(ua(kData + 12)), 0xfeff);  // zero-extended
  // Zero extension keeps a stored 0xfe at 254, so byte data cannot be mistaken for the -1 that
  // reports failure.
  EXPECT_EQ(fubyte(ua(kData + 13)), 0xfe);
  // Bytes 0d and 0c end the first page, while 0b and 0a start the second, so the store needs two
  // translations.
  EXPECT_EQ(suword(ua(kData + 0xffe), 0x0a0b0c0d), 0);  // across a page boundary
  EXPECT_EQ(*us.at(kData + 0xffe), 0x0d);
  EXPECT_EQ(*us.at(kData + 0x1001), 0x0a);
  // Only the low half, 0x2345, is stored. The fuword that follows also shows the two bytes above
  // it still zero.
  EXPECT_EQ(suword16(ua(kData + 20), 0x12345), 0);
  EXPECT_EQ(fuword(ua(kData + 20)), 0x2345);
  // Offset 21 is the high byte of the half-word at 20, so 0x2345 becomes 0x9945, the value the
  // first compare-and-swap row expects.
  EXPECT_EQ(subyte(ua(kData + 21), 0x99), 0);
  EXPECT_EQ(fuword16(ua(kData + 20)), 0x9945);

  // The rows run in order on one word. The first matches 0x9945, stores 7 and returns the old
  // value. The second expects 5, finds 7, returns 7 and stores nothing.
  const struct {
    int32_t expected, newval, result, after;
  } cas[] = {{0x9945, 7, 0x9945, 7}, {5, 9, 7, 7}};
  for (const auto &c : cas) {
    EXPECT_EQ(casuptr(ua(kData + 20), c.expected, c.newval), c.result);
    EXPECT_EQ(fuword(ua(kData + 20)), c.after);
  }
  EXPECT_EQ(casuptr(ua(0xbfbffffd), 0, 1), -1);
}

TEST_F(Copy, AccessedAndModifiedBitsAreSetAsTheProcessorSetsThem) {
  char k[4];
  ASSERT_EQ(copyin(ua(kData), k, 4), 0);
  // A read sets only the accessed bit. The write below uses the other data page, so its modified
  // bit cannot blur this check.
  EXPECT_EQ(us.pte(kData) & (PG_A | PG_M), PG_A);
  EXPECT_NE(us.pde(kData) & PG_A, 0u);
  ASSERT_EQ(copyout(k, ua(kData + PAGE_SIZE), 4), 0);
  EXPECT_EQ(us.pte(kData + PAGE_SIZE) & (PG_A | PG_M), PG_A | PG_M);
}

TEST_F(Copy, FaultsEndAtTheRecoveryAddressWithEfault) {
  us.map(0x10000000, PG_V | PG_U);  // read-only
  char big[2 * PAGE_SIZE];
  memset(big, 'k', sizeof big);
  struct row {
    const char *what;
    uint32_t cr0_wp;
    int got;
    int want;
    uint32_t cr2;
  };
  // The counter is shared with other tests, so only the difference from here is compared.
  uint32_t traps = PCPU_GET(cnt).v_trap;
  int r1 = copyin(ua(0x20000000), big, 16);
  // Each fault overwrites CR2, so it is saved before the next call.
  uint32_t cr2_1 = rcr2();
  // The first 0x1000 bytes fit in the second data page, and the fault comes at 0x0804a000.
  int r2 = copyout(big, ua(kData + PAGE_SIZE), 2 * PAGE_SIZE);  // runs off the end of the mapped pages
  uint32_t cr2_2 = rcr2();
  int r3 = copyout(big, ua(0x10000000), 4);  // supervisor writes ignore read-only without WP
  // This must follow the copy above, which succeeds only while WP is clear.
  load_cr0(rcr0() | CR0_WP);
  int r4 = copyout(big, ua(0x10000010), 4);
  uint32_t cr2_4 = rcr2();
  const row rows[] = {
      {"unmapped source", 0, r1, EFAULT, cr2_1},
      {"destination running into an unmapped page", 0, r2, EFAULT, cr2_2},
      {"read-only page without WP", 0, r3, 0, 0},
      {"read-only page with WP", 1, r4, EFAULT, cr2_4},
  };
  EXPECT_EQ(rows[0].cr2, 0x20000000u);
  EXPECT_EQ(rows[1].cr2, kData + 2 * PAGE_SIZE);
  EXPECT_EQ(rows[3].cr2, 0x10000010u);
  for (const auto &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  // The three traps are r1, r2 and r4; r3 completed without one.
  EXPECT_EQ(PCPU_GET(cnt).v_trap - traps, 3u);
  EXPECT_EQ(us.pcb().pcb_onfault, 0u);
  // What lay before the fault was copied.
  EXPECT_EQ(*us.at(kData + 2 * PAGE_SIZE - 1), 'k');
  EXPECT_EQ(*us.at(0x10000000), 'k');
  // The kernel's faults are no user page faults: nothing is logged.
  EXPECT_TRUE(capture::log().empty());
}

TEST_F(Copy, FourMegabytePagesNeedThePageSizeExtension) {
  us.map4m(0x30000000);
  *us.at(0x30123456) = 0x5a;
  EXPECT_EQ(fubyte(ua(0x30123456)), -1);  // without CR4.PSE the entry is a table pointer
  // This clears any accessed bit left by the failed lookup, so the check at the end reflects the
  // large-page accesses alone.
  us.pde(0x30000000) &= ~PG_A;
  load_cr4(rcr4() | CR4_PSE);
  EXPECT_EQ(fubyte(ua(0x30123456)), 0x5a);
  // This address is 16 bytes below the end of the 4 MB page but under the same directory entry,
  // which carries the accessed and modified bits because there is no page table below it.
  EXPECT_EQ(subyte(ua(0x303ffff0), 1), 0);
  EXPECT_EQ(us.pde(0x30000000) & (PG_A | PG_M), PG_A | PG_M);
  load_cr4(rcr4() & ~CR4_PSE);
}

TEST_F(Copy, StringsStopAtTheirNulTheLimitOrTheTop) {
  us.put(kData, "init\0", 5);
  memset(us.at(0xbfbffff0), 'x', 16);          // runs into the top of user space
  memset(us.at(kData + 2 * PAGE_SIZE - 4), 'y', 4);  // runs into an unmapped page
  memset(us.at(kData + 100), 'z', 200);
  struct row {
    const char *what;
    uint32_t from;
    size_t max;
    int want;
    // The count includes the NUL when one was copied: "init" gives 5.
    size_t done;
  };
  const row rows[] = {
      {"a string", kData, 64, 0, 5},
      {"exactly its length", kData, 5, 0, 5},
      {"one short", kData, 4, ENAMETOOLONG, 4},
      {"ends at the top without a NUL", 0xbfbffff0, 64, EFAULT, 16},
      {"long inside user space", kData + 100, 50, ENAMETOOLONG, 50},
      {"into an unmapped page", kData + 2 * PAGE_SIZE - 4, 64, EFAULT, 4},
      {"from kernel space", 0xc0000000, 8, EFAULT, 0},
  };
  for (const auto &r : rows) {
    char k[64];
    // The odd starting value shows that the count is written even when nothing is copied, as in
    // the kernel-space row.
    size_t done = 99;
    EXPECT_EQ(copyinstr(ua(r.from), k, r.max, &done), r.want) << r.what;
    EXPECT_EQ(done, r.done) << r.what;
  }
  char k[8];
  EXPECT_EQ(copyinstr(ua(kData), k, sizeof k, nullptr), 0);
  EXPECT_STREQ(k, "init");

  size_t done = 0;
  EXPECT_EQ(copyoutstr("halvern", ua(kData + 400), 16, &done), 0);
  EXPECT_EQ(done, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(us.at(kData + 400))), "halvern");
  // Four bytes fit before 0xbfc00000, so the copy stops there with a count of 4, well short of the
  // limit of 16.
  EXPECT_EQ(copyoutstr("halvern", ua(0xbfbffffc), 16, &done), EFAULT);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(copyoutstr("halvern", ua(kData + 400), 3, &done), ENAMETOOLONG);
}

TEST_F(Copy, PageZeroingAndDescriptors) {
  alignas(4096) static uint32_t page[1024];
  for (auto zero : {i686_pagezero, sse2_pagezero}) {
    for (uint32_t &w : page) w = 0;
    // The last word is dirtied so that a routine stopping short of the page's end is caught.
    page[700] = 1, page[1023] = 2;
    zero(page);
    for (uint32_t w : page) ASSERT_EQ(w, 0u);
  }
  struct soft_segment_descriptor ssd = {};
  ssd.ssd_base = 0x12345678, ssd.ssd_limit = 0xabcde, ssd.ssd_type = SDT_MEMRWA, ssd.ssd_dpl = 3;
  ssd.ssd_p = 1, ssd.ssd_def32 = 1, ssd.ssd_gran = 1;
  struct segment_descriptor sd;
  ssdtosd(&ssd, &sd);
  uint32_t words[2];
  memcpy(words, &sd, 8);
  // The low word is base bits 0-15 (0x5678) above limit bits 0-15 (0xbcde).
  EXPECT_EQ(words[0], 0x5678bcdeu);
  // From the top: 0x12 is base bits 24-31, 0xc the granularity and 32-bit flags, 0xa limit bits
  // 16-19, 0xf3 the present bit, privilege 3 and type, and 0x34 base bits 16-23.
  EXPECT_EQ(words[1], 0x12caf334u);
  struct soft_segment_descriptor back = {};
  sdtossd(&sd, &back);
  EXPECT_EQ(back.ssd_base, ssd.ssd_base);
  EXPECT_EQ(back.ssd_limit, ssd.ssd_limit);
  EXPECT_EQ(back.ssd_type, ssd.ssd_type);
  EXPECT_EQ(back.ssd_dpl, 3u);
}

TEST_F(Copy, WatchpointsAndDebugRegisterReset) {
  set_watch(0x1234);
  EXPECT_EQ(rdr0(), 0x1234u);
  // In DR7 this is breakpoint 0 enabled globally with the exact-match bit, on writes, with a
  // length of four bytes.
  EXPECT_EQ(rdr7(), 0xd0202u);
  clear_watch();
  EXPECT_EQ(rdr0(), 0u);
  EXPECT_EQ(rdr7(), 0u);
  // The values are nonzero so that a register missed by the reset shows up in the OR below.
  load_dr1(5), load_dr6(0xf), load_dr7(3);
  reset_dbregs();
  EXPECT_EQ(rdr1() | rdr6() | rdr7(), 0u);
}

}  // namespace
