// The kernel's own string and number routines (not the host's: the kernel
// declarations give them their own link names on the hosted board).
#include <gtest/gtest.h>

#include "kernel_names.h"
#include "sys/systm.h"

namespace {

struct strto_case {
  const char *text;
  int base;
  int64_t value;
  int consumed;  // characters taken by the number
};

TEST(Strtoq, ParsesBasesSignsAndStops) {
  const strto_case cases[] = {
      {"0x10", 0, 16, 4},   {"010", 0, 8, 3},         {"10", 0, 10, 2},
      {"  -42z", 10, -42, 5}, {"+7", 10, 7, 2},        {"0x", 0, 0, 1},
      {"zz", 36, 36 * 35 + 35, 2}, {"", 10, 0, 0},     {"-", 10, 0, 0},
      {"9223372036854775807", 10, INT64_MAX, 19},
      {"9223372036854775808", 10, INT64_MAX, 19},
      {"-9223372036854775808", 10, INT64_MIN, 20},
      {"512M", 0, 512, 3},
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(kern_strtoq(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
  }
}

TEST(Strtoul, UnsignedWrapsNegativeAndClamps) {
  char *end;
  EXPECT_EQ(kern_strtouq("18446744073709551615", &end, 10), UINT64_MAX);
  EXPECT_EQ(kern_strtouq("18446744073709551616", &end, 10), UINT64_MAX);
  EXPECT_EQ(kern_strtouq("-1", &end, 10), UINT64_MAX);
  EXPECT_EQ(strtoul("0XfF", &end, 16), 255u);
}

TEST(Strings, BoundedCopiesTerminateAndReportSourceLength) {
  char buf[8];
  EXPECT_EQ(strlcpy(buf, "halvern-kernel", sizeof buf), 14u);
  EXPECT_STREQ(buf, "halvern");
  EXPECT_EQ(strlcat(buf, "x", sizeof buf), 8u);
  EXPECT_STREQ(buf, "halvern");

  char fill[6];
  memset(fill, 'Q', sizeof fill);
  strncpy(fill, "ab", sizeof fill);
  EXPECT_EQ(memcmp(fill, "ab\0\0\0\0", 6), 0);

  char line[] = "a:b::c";
  char *p = line;
  const char *parts[] = {"a", "b", "", "c"};
  for (const char *want : parts) EXPECT_STREQ(strsep(&p, ":"), want);
  EXPECT_EQ(p, nullptr);
}

TEST(Strings, OverlappingMoveAndComparisons) {
  char buf[] = "abcdef";
  bcopy(buf, buf + 2, 4);
  EXPECT_STREQ(buf, "ababcd");
  memmove(buf, buf + 2, 5);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_LT(strcmp("abc", "abd"), 0);
  EXPECT_GT(strcmp("\xff", "a"), 0);  // compares unsigned
  EXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
  EXPECT_EQ(strcasecmp("HalVern", "hALVERN"), 0);
  EXPECT_EQ(ffs(0), 0);
  EXPECT_EQ(ffs(0x80), 8);
  EXPECT_EQ(fls(0x80000000), 32);
}

// The memory routines move words between byte-wise heads and tails: every
// length around the word size, at every offset of source and destination in
// one buffer (so overlapping both ways, and apart), against a byte model.
TEST(Strings, MovesAndFillsAgreeWithAByteModelAtEveryOffsetAndOverlap) {
  constexpr size_t kBuf = 80;
  auto pattern = [](unsigned char *b) {
    for (size_t i = 0; i < kBuf; i++) b[i] = static_cast<unsigned char>(i * 7 + 1);
  };
  for (size_t len = 0; len <= 40; len++) {
    for (size_t doff = 0; doff + len <= kBuf && doff < 24; doff++) {
      for (size_t soff = 0; soff + len <= kBuf && soff < 24; soff++) {
        unsigned char got[kBuf], want[kBuf], tmp[kBuf];
        pattern(got);
        pattern(want);
        for (size_t i = 0; i < len; i++) tmp[i] = want[soff + i];
        for (size_t i = 0; i < len; i++) want[doff + i] = tmp[i];
        EXPECT_EQ(memmove(got + doff, got + soff, len), got + doff);
        ASSERT_EQ(memcmp(got, want, kBuf), 0) << "len " << len << " dst " << doff << " src " << soff;
      }
      unsigned char got[kBuf], want[kBuf];
      pattern(got);
      pattern(want);
      for (size_t i = 0; i < len; i++) want[doff + i] = 0xa5;
      EXPECT_EQ(memset(got + doff, 0x1a5, len), got + doff);  // only the low byte is stored
      ASSERT_EQ(memcmp(got, want, kBuf), 0) << "memset len " << len << " at " << doff;
      pattern(got);
      for (size_t i = 0; i < len; i++) want[doff + i] = 0;
      bzero(got + doff, len);
      ASSERT_EQ(memcmp(got, want, kBuf), 0) << "bzero len " << len << " at " << doff;
    }
  }
}

}  // namespace
