// String buffers and formatted scanning.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kmem_hooks.h"
#include "knames.h"
#include "sys/sbuf.h"
#include "sys/uio.h"
#include "user_memory.h"

namespace {

TEST(Sbuf, ExtendSizeDoublesThenSteps) {
  // Sizes double from 16 up to 4096 and then go up in whole steps of 4096, so 17 gives 32 but 8193
  // gives 12288, not 16384.
  const int cases[][2] = {{0, 16}, {16, 16}, {17, 32}, {4096, 4096}, {4097, 8192}, {5000, 8192}, {8193, 12288}};
  for (auto &c : cases) EXPECT_EQ(sbuf_extendsize(c[0]), c[1]) << c[0];
}

TEST(Sbuf, FixedBufferOverflowsAndFinishClearsTheMark) {
  char store[4];
  struct sbuf sb;
  ASSERT_EQ(sbuf_new(&sb, store, sizeof store, SB_FIXEDLEN), &sb);
  EXPECT_EQ(sbuf_putc(&sb, 'a'), 0);
  EXPECT_EQ(sbuf_putc(&sb, '\0'), 0);  // accepted, not stored
  // Fills the last of the three usable places, the fourth being kept for the NUL. Unlike formatted
  // text of that length, this is no overflow.
  EXPECT_EQ(sbuf_cat(&sb, "bc"), 0);
  EXPECT_EQ(sbuf_len(&sb), 3);
  EXPECT_EQ(sbuf_putc(&sb, 'd'), -1);
  EXPECT_TRUE(sbuf_overflowed(&sb));
  EXPECT_EQ(sbuf_len(&sb), -1);
  EXPECT_EQ(sbuf_cat(&sb, "x"), -1);  // refused at once once overflowed
  sbuf_finish(&sb);
  EXPECT_EQ(sbuf_len(&sb), 3);
  EXPECT_TRUE(sbuf_done(&sb));
  EXPECT_STREQ(sbuf_data(&sb), "abc");

  // Exactly full counts as overflowed for formatted text.
  ASSERT_EQ(sbuf_new(&sb, store, sizeof store, SB_FIXEDLEN), &sb);
  EXPECT_EQ(sbuf_printf(&sb, "%s", "xyz"), -1);
  sbuf_finish(&sb);
  EXPECT_STREQ(sbuf_data(&sb), "xyz");
  ASSERT_EQ(sbuf_new(&sb, store, sizeof store, SB_FIXEDLEN), &sb);
  EXPECT_EQ(sbuf_printf(&sb, "%d", 7), 0);
  // After "7" two places are left, so "12" is stored before the call fails.
  EXPECT_EQ(sbuf_bcat(&sb, "12345", 5), -1);  // the bytes that fit stay
  sbuf_finish(&sb);
  EXPECT_STREQ(sbuf_data(&sb), "712");
}

TEST(Sbuf, GrowingBufferTakesLongText) {
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SB_AUTOEXTEND);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->size, 16);
  std::string want;
  for (int i = 0; i < 500; i++) {
    // The loop writes 1890 characters, so a buffer that starts at 16 bytes has to grow many times
    // without losing text.
    ASSERT_EQ(sbuf_printf(sb, "%d,", i), 0);
    want += std::to_string(i) + ",";
  }
  ASSERT_EQ(sbuf_cat(sb, "tail \t\n"), 0);
  ASSERT_EQ(sbuf_trim(sb), 0);
  want += "tail";
  sbuf_finish(sb);
  EXPECT_EQ(sbuf_len(sb), static_cast<int>(want.size()));
  EXPECT_EQ(std::string(sbuf_data(sb)), want);
  // The position can move back or stay, but not pass the current end: 3 is accepted, and 4 is then
  // beyond the length of 3.
  EXPECT_EQ(sbuf_setpos(sb, 3), 0);
  EXPECT_EQ(sbuf_setpos(sb, 4), -1);
  EXPECT_EQ(sbuf_setpos(sb, -1), -1);
  EXPECT_EQ(sbuf_cpy(sb, "new"), 0);
  sbuf_finish(sb);
  EXPECT_STREQ(sbuf_data(sb), "new");
  sbuf_delete(sb);

  // A caller's buffer that grows moves to allocated storage.
  char store[4];
  struct sbuf own;
  sbuf_new(&own, store, sizeof store, SB_AUTOEXTEND);
  EXPECT_EQ(sbuf_cat(&own, "longer than four"), 0);
  // The flag records that the storage is now allocated, so sbuf_delete is needed even though both
  // the struct and its first buffer are on the stack.
  EXPECT_NE(own.flags & SB_DYNAMIC, 0u);
  sbuf_finish(&own);
  EXPECT_STREQ(sbuf_data(&own), "longer than four");
  sbuf_delete(&own);
}

TEST(Sbuf, RefusedGrowthOverflowsAppendsAndCutsCopies) {
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SB_AUTOEXTEND);
  ASSERT_NE(sb, nullptr);
  ASSERT_EQ(sbuf_cat(sb, "0123456789"), 0);
  kmem::fail_all(true);
  // Ten digits leave five of the 15 usable places, so ten more letters need a growth that is
  // refused; "abcde" goes in before the overflow is marked.
  EXPECT_EQ(sbuf_cat(sb, "abcdefghij"), -1);
  EXPECT_EQ(sbuf_len(sb), -1);
  // The refusal stays on until switched off, and would otherwise reach later allocations.
  kmem::fail_all(false);
  sbuf_finish(sb);
  EXPECT_STREQ(sbuf_data(sb), "0123456789abcde");  // what fit stays
  sbuf_delete(sb);

  kmem::fail_all(true);
  EXPECT_EQ(sbuf_new(nullptr, nullptr, 8, 0), nullptr);
  kmem::fail_all(false);
}

// One page of user memory at address 0; the page above it is unmapped.
constexpr uint32_t kUserEnd = 4096;

// Tests reach the same byte in two ways: user + 8 is a host pointer for filling it, and ua(8) is
// the user address handed to the code under test.
class SbufUser : public ::testing::Test {
 protected:
  std::unique_ptr<user_memory> mem;
  // Borrowed from mem, so it is valid only between SetUp and TearDown.
  char *user = nullptr;
  void SetUp() override {
    mem = std::make_unique<user_memory>(kUserEnd);
    user = reinterpret_cast<char *>(mem->bytes());
  }
  void TearDown() override { mem.reset(); }
  static const void *ua(uintptr_t a) { return reinterpret_cast<const void *>(a); }
};

TEST_F(SbufUser, CopyInFromUserSpace) {
  strcpy(user + 8, "hello");
  char store[8];
  struct sbuf sb;
  sbuf_new(&sb, store, sizeof store, SB_FIXEDLEN);
  // With length 0 the string's own NUL ends the copy, and that NUL is not counted.
  EXPECT_EQ(sbuf_copyin(&sb, ua(8), 0), 0);
  EXPECT_EQ(sbuf_len(&sb), 5);
  // Only two bytes of room remain: the copy is cut and marks overflow.
  EXPECT_EQ(sbuf_copyin(&sb, ua(8), 0), 0);
  EXPECT_TRUE(sbuf_overflowed(&sb));
  sbuf_finish(&sb);
  EXPECT_STREQ(sbuf_data(&sb), "hellohe");

  sbuf_new(&sb, store, sizeof store, SB_FIXEDLEN);
  EXPECT_EQ(sbuf_bcopyin(&sb, ua(8), 3), 0);
  // Only the first two of the four bytes are mapped. The failed copy must leave the length at 3,
  // with no partial bytes counted.
  EXPECT_EQ(sbuf_bcopyin(&sb, ua(kUserEnd - 2), 4), -1);  // runs out of user memory
  EXPECT_EQ(sbuf_len(&sb), 3);
  EXPECT_EQ(sbuf_copyin(&sb, ua(kUserEnd), 2), -1);
  // Four of the seven usable places are free, so four of the ten bytes are taken. Unlike
  // sbuf_copyin, this cut does not mark overflow.
  EXPECT_EQ(sbuf_bcopyin(&sb, ua(8), 10), 0);  // cut to the room
  EXPECT_EQ(sbuf_len(&sb), 7);
  EXPECT_FALSE(sbuf_overflowed(&sb));

  // A growing buffer whose growth is refused cuts the copy the same way.
  struct sbuf *g = sbuf_new(nullptr, nullptr, 4, SB_AUTOEXTEND);
  kmem::fail_all(true);
  EXPECT_EQ(sbuf_bcopyin(g, ua(8), 40), 0);
  kmem::fail_all(false);
  // The requested 4 bytes were rounded up to 16, less one for the NUL.
  EXPECT_EQ(sbuf_len(g), 15);
  EXPECT_FALSE(sbuf_overflowed(g));
  sbuf_delete(g);
}

TEST_F(SbufUser, UioNewHoldsTheWholeTransfer) {
  strcpy(user, "abcdef");
  // The two pieces skip "cd" at addresses 2 and 3, so the result shows that both entries were
  // followed. Their lengths add up to the 4 bytes given in the uio.
  struct iovec iov[2] = {{reinterpret_cast<void *>(uintptr_t{0}), 2}, {reinterpret_cast<void *>(uintptr_t{4}), 2}};
  struct uio uio = {iov, 2, 0, 4, SEG_USER, DIR_WRITE, nullptr};
  // Starts nonzero so that the 0 checked below must have been stored by the call.
  int error = -1;
  struct sbuf *sb = sbuf_uionew(nullptr, &uio, &error);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(sbuf_len(sb), 4);
  sbuf_finish(sb);
  EXPECT_STREQ(sbuf_data(sb), "abef");
  sbuf_delete(sb);

  struct iovec bad = {reinterpret_cast<void *>(uintptr_t{kUserEnd - 2}), 4};
  uio = {&bad, 1, 0, 4, SEG_USER, DIR_WRITE, nullptr};
  EXPECT_EQ(sbuf_uionew(nullptr, &uio, &error), nullptr);
  EXPECT_EQ(error, EFAULT);
}

TEST(Sscanf, ConversionsWidthsAndFailures) {
  int a = -100, b = -100;
  char s1[16] = "", s2[16] = "";
  // Results and the values each case must leave.
  EXPECT_EQ(kern_sscanf("12 xy", "%d %s", &a, s1), 2);
  EXPECT_EQ(a, 12);
  EXPECT_STREQ(s1, "xy");
  // Input that ends before the first conversion gives -1, even after white space; input that is
  // present but does not match gives 0.
  EXPECT_EQ(kern_sscanf("", "%d", &a), -1);
  EXPECT_EQ(kern_sscanf("   ", "%d", &a), -1);
  EXPECT_EQ(kern_sscanf("x", "%d", &a), 0);
  EXPECT_EQ(kern_sscanf("12345", "%3d%d", &a, &b), 2);
  EXPECT_EQ(a, 123);
  EXPECT_EQ(b, 45);
  // %i takes its base from the prefix: 0x1f is hexadecimal 31, 017 is octal 15, and -42 is
  // decimal.
  EXPECT_EQ(kern_sscanf("0x1f", "%i", &a), 1);
  EXPECT_EQ(a, 31);
  EXPECT_EQ(kern_sscanf("017", "%i", &a), 1);
  EXPECT_EQ(a, 15);
  EXPECT_EQ(kern_sscanf("-42", "%i", &a), 1);
  EXPECT_EQ(a, -42);
  // No hex digit follows the prefix, so only the 0 is converted and the x is given back for %s to
  // read.
  EXPECT_EQ(kern_sscanf("0x", "%x%s", &a, s1), 2);
  EXPECT_EQ(a, 0);
  EXPECT_STREQ(s1, "x");
  EXPECT_EQ(kern_sscanf("ff 19", "%x %o", &a, &b), 2);
  EXPECT_EQ(a, 255);
  EXPECT_EQ(b, 1);  // 9 is no octal digit
  EXPECT_EQ(kern_sscanf("abz", "%[a-a]%s", s1, s2), 2);
  EXPECT_STREQ(s1, "ab");
  EXPECT_STREQ(s2, "z");
  // A bracket placed first and a hyphen placed last are ordinary members of the set, so the scan
  // stops at y.
  EXPECT_EQ(kern_sscanf("]x-y", "%[]x-]%s", s1, s2), 2);
  EXPECT_STREQ(s1, "]x-");
  EXPECT_EQ(kern_sscanf("key=val", "%[^=]=%s", s1, s2), 2);
  EXPECT_STREQ(s1, "key");
  EXPECT_STREQ(s2, "val");
  EXPECT_EQ(kern_sscanf("zzz", "%[a-c]", s1), 0);
  EXPECT_EQ(kern_sscanf("", "%[a-c]", s1), 0);  // matches nothing: no input failure
  EXPECT_EQ(kern_sscanf("", "%s", s1), -1);
  // %c adds no NUL, so only the first byte of each buffer is compared.
  EXPECT_EQ(kern_sscanf("a:b", "%c:%c", s1, s2), 2);
  EXPECT_EQ(s1[0], 'a');
  EXPECT_EQ(s2[0], 'b');
  // The starred conversion reads 7 without storing or counting it. %n stores the 3 characters
  // consumed and is not counted either, so the result is 1.
  EXPECT_EQ(kern_sscanf("7 8", "%*d %d%n", &a, &b), 1);
  EXPECT_EQ(a, 8);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(kern_sscanf("50%", "%d%%", &a), 1);
  // "%%" is a conversion: white space before it is skipped, as before "%d".
  EXPECT_EQ(kern_sscanf("50 % 7", "%d%%%d", &a, &b), 2);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(kern_sscanf("  ", "%%"), -1);
  EXPECT_EQ(kern_sscanf("5-", "%d+", &a), 1);  // mismatch after one assignment
  EXPECT_EQ(kern_sscanf("5", "%d+", &a), 1);   // input ends at a literal
}

TEST(Sscanf, TargetSizes) {
  short h = 0;
  long l = 0;
  int64_t q = 0;
  void *p = nullptr;
  // Each size letter must match its target's width; 123456789012 does not fit in 32 bits, so a
  // narrower store would show.
  EXPECT_EQ(kern_sscanf("-3 70000 123456789012 0xdead", "%hd %ld %qd %p", &h, &l, &q, &p), 4);
  EXPECT_EQ(h, -3);
  EXPECT_EQ(l, 70000);
  EXPECT_EQ(q, 123456789012);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p), 0xdeadu);
  // The field width stops at 31 characters.
  q = 0;
  // The final 1 lies past the limit and is left unread. The result of 1 shows that the zeros were
  // converted, since q was already 0.
  EXPECT_EQ(kern_sscanf("00000000000000000000000000000001", "%qd", &q), 1);
  EXPECT_EQ(q, 0);
}

}  // namespace
