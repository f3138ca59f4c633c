// The small library routines other parts of the kernel call: sorting,
// error texts, shell patterns, byte scanners and bounded copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "knames.h"
#include "sys/errno.h"
#include "sys/fnmatch.h"
#include "sys/libkern.h"

namespace {

// Compares instead of subtracting, because a uint32_t difference wraps: 0 minus 3000000000 gives
// 1294967296, whose sign would put 0 after the larger value.
int by_value(const void *a, const void *b) {
  uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
  return x < y ? -1 : x > y;
}

struct triple {
  char name[3];
  int32_t key;
};
// Subtraction gives the right sign only while the difference fits an int, as it does for the keys
// 1 to 4 used here.
int by_key(const void *a, const void *b) {
  return static_cast<const triple *>(a)->key - static_cast<const triple *>(b)->key;
}

TEST(Qsort, SortsAnySizeAndElementWidth) {
  std::mt19937 rng(5);
  for (size_t n : {0, 1, 2, 3, 17, 1000}) {
    std::vector<uint32_t> v(n);
    for (auto &x : v) x = rng() % 50;  // many duplicates
    // Copied before qsort runs, so std::sort gives an independent answer. Equal integers cannot be
    // told apart, so qsort need not be stable to pass.
    std::vector<uint32_t> want = v;
    std::sort(want.begin(), want.end());
    uint32_t none = 0;  // the host header marks the base non-null
    qsort(n ? v.data() : &none, v.size(), sizeof v[0], by_value);
    EXPECT_EQ(v, want) << n;
  }
  triple t[] = {{"c", 3}, {"a", 1}, {"d", 4}, {"b", 2}};
  // The whole element has to move, so that each name stays with its key.
  qsort(t, 4, sizeof t[0], by_key);
  EXPECT_STREQ(t[0].name, "a");
  EXPECT_STREQ(t[3].name, "d");
}

TEST(Strerror, KnownAndUnknownNumbers) {
  struct {
    int error;
    const char *text;
  } cases[] = {{EPERM, "Operation not permitted"},
               {EINVAL, "Invalid argument"},
               {ENOBUFS, "No buffer space available"},
               {ENAMETOOLONG, "File name too long"},
               {EPROTO, "Protocol error"},
               {ELAST + 1, "Unknown error"},
               {-1, "Unknown error"}};
  for (auto &c : cases) EXPECT_STREQ(strerror(c.error), c.text) << c.error;
}

TEST(Fnmatch, ShellPatterns) {
  struct {
    const char *pattern, *name;
    // A result of 0 is a match. With no flags a slash is an ordinary character, so "*.c" takes
    // "dir/x.c" until FNM_PATHNAME is set. FNM_PERIOD guards a leading period, and with
    // FNM_PATHNAME also one after a slash.
    int flags, result;
  } cases[] = {
      {"*", "anything", 0, 0},
      {"fe*", "fe-0/0/0", 0, 0},
      {"fe*", "ge-0/0/0", 0, FNM_NOMATCH},
      {"ge-?/0/[0-3]", "ge-1/0/2", 0, 0},
      {"ge-?/0/[0-3]", "ge-1/0/7", 0, FNM_NOMATCH},
      {"[!a-c]x", "dx", 0, 0},
      {"[!a-c]x", "bx", 0, FNM_NOMATCH},
      {"[]]", "]", 0, 0},
      {"a\\*b", "a*b", 0, 0},
      {"a\\*b", "axb", 0, FNM_NOMATCH},
      {"a\\*b", "a\\xb", FNM_NOESCAPE, 0},
      {"*.c", "dir/x.c", 0, 0},
      {"*.c", "dir/x.c", FNM_PATHNAME, FNM_NOMATCH},
      {"*/*.c", "dir/x.c", FNM_PATHNAME, 0},
      {"*", ".hidden", FNM_PERIOD, FNM_NOMATCH},
      {".*", ".hidden", FNM_PERIOD, 0},
      {"*/*", "a/.b", FNM_PATHNAME | FNM_PERIOD, FNM_NOMATCH},
      {"*/.*", "a/.b", FNM_PATHNAME | FNM_PERIOD, 0},
      {"a*", "a.b", FNM_PERIOD, 0},
      {"lo*", "LO0", FNM_CASEFOLD, 0},
      {"dir", "dir/sub", FNM_LEADING_DIR, 0},
      {"[a", "[a", 0, 0},
      {"a*b*c", "aXbYbZc", 0, 0},
      {"a*b*c", "aXbYbZ", 0, FNM_NOMATCH},
      {"", "", 0, 0},
      {"", "x", 0, FNM_NOMATCH},
  };
  for (auto &c : cases) EXPECT_EQ(fnmatch(c.pattern, c.name, c.flags), c.result) << c.pattern << " " << c.name;
}

TEST(ByteScanners, CountWhatIsLeft) {
  u_char table[256] = {};
  table[static_cast<u_char>('x')] = 0x2;
  table[static_cast<u_char>('y')] = 0x4;
  const u_char text[] = "abxyz";
  struct {
    u_int size;
    int mask, left;
  } scans[] = {{5, 0x2, 3}, {5, 0x4, 2}, {5, 0x6, 3}, {5, 0x1, 0}, {2, 0x2, 0}, {0, 0x2, 0}};
  // scanc stops at the first byte whose table entry shares a bit with the mask and returns the
  // bytes left, that byte included: x is at index 2 of 5, so 3. No hit within the size gives 0.
  for (auto &c : scans) EXPECT_EQ(scanc(c.size, text, table, c.mask), c.left) << c.size << " " << c.mask;

  const char zeros[] = {0, 0, 0, 7, 0};
  struct {
    int mask, size, left;
  } skips[] = {{0, 5, 2}, {0, 3, 0}, {7, 5, 5}, {0, 0, 0}};
  // skpc skips bytes equal to the mask: the 7 at index 3 leaves 5 - 3 = 2, while mask 7 differs
  // from the first byte and leaves all 5.
  for (auto &c : skips) EXPECT_EQ(skpc(c.mask, c.size, zeros), c.left) << c.mask << " " << c.size;
}

TEST(Strncpy, FillsTheRestWithNul) {
  char buf[8];
  memset(buf, 'z', sizeof buf);
  // Two letters and four NULs fill the six bytes allowed; the last two must still be z.
  EXPECT_EQ(kern_strncpy(buf, "ab", 6), buf);
  const char want[8] = {'a', 'b', 0, 0, 0, 0, 'z', 'z'};
  EXPECT_EQ(memcmp(buf, want, 8), 0);
  memset(buf, 'z', sizeof buf);
  kern_strncpy(buf, "abcdefgh", 4);  // no room for a NUL: none is added
  EXPECT_EQ(memcmp(buf, "abcdzzzz", 8), 0);
}

}  // namespace
