// The FAT naming layer: short names with their results and generation
// numbers, listed names, long-name slots written and read back through the
// assembly buffer, the checksum, and DOS dates and times both ways.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/msdosfs/direntry.h"
#include "sys/dirent.h"
#include "sys/time.h"

namespace {

// The conversion's return code goes out through *result and the padded name is the return value.
std::string shortname(const std::string &name, u_int gen, int *result) {
  uint8_t dn[12];
  *result = unix2dosfn(reinterpret_cast<const uint8_t *>(name.data()), dn, int(name.size()), gen, nullptr);
  // The explicit length keeps the blank padding and does not rely on a terminating 0.
  return std::string(reinterpret_cast<char *>(dn), 11);
}

TEST(MsdosfsNames, ShortNames) {
  struct {
    const char *name;
    // A name that is already short exists for generation 1 alone: README.TXT gives 1 there and 0
    // at generation 2. One that has to be altered takes higher numbers, until 1000000 gives 0.
    u_int gen;
    const char *dn;
    // As the rows have it, 0 means no name was made, 1 that the name fitted as it stood, 2 that
    // letters changed case, and 3 that it had to be shortened or altered.
    int result;
  } cases[] = {
      {"readme.txt", 1, "README  TXT", 2},     {"README.TXT", 1, "README  TXT", 1},
      {"README.TXT", 2, "README  TXT", 0},     {"long_name.txt", 1, "LONG_N~1TXT", 3},
      {"long_name.txt", 12, "LONG_~12TXT", 3}, {"long_name.txt", 0, "LONG_NAMTXT", 3},
      {".profile", 1, "PROFIL~1   ", 3},       {"a+b", 1, "A_B~1      ", 3},
      {"a+b", 7, "A_B~7      ", 3},          {"x.tar.gz", 1, "XTAR~1  GZ ", 3},
      {"name.", 1, "NAME       ", 2},        {"a.b.", 1, "A~1     B  ", 3},
      {"...", 1, "           ", 0},          {"a\"b", 1, "A          ", 0},
      {"a:b", 1, "A          ", 0},          {".", 1, ".          ", 1},
      {"..", 2, "..         ", 0},         {"\xd5x", 1, "\x05X         ", 2},
      {"long_name.txt", 1000000, "LONG_NAMTXT", 0}, {"+", 3, "_~3        ", 3},
  };
  for (auto &c : cases) {
    int result;
    std::string dn = shortname(c.name, c.gen, &result);
    EXPECT_EQ(result, c.result) << c.name << " gen " << c.gen;
    if (result != 0 || c.result == 0) continue;
    EXPECT_EQ(dn, c.dn) << c.name << " gen " << c.gen;
  }
}

TEST(MsdosfsNames, ListedNames) {
  struct {
    const char *dn;
    // Base and extension are folded separately, so LCASE_BASE alone turns README.TXT into
    // readme.TXT.
    int lower;
    const char *name;
  } cases[] = {
      {"README  TXT", 0, "README.TXT"},
      {"README  TXT", LCASE_BASE, "readme.TXT"},
      {"README  TXT", LCASE_BASE | LCASE_EXT, "readme.txt"},
      {"MAKEFILE   ", 0, "MAKEFILE"},
      {"\x05X      A  ", 0, "\xd5X.A"},  // 0x05 stands for 0xE5, code page 850's O tilde
      {"\x80\x9a      \x01  ", 0, "\xc7\xdc.?"},
  };
  for (auto &c : cases) {
    // The longest listed name takes 8 + 1 + 3 characters and the closing 0, which is 13 bytes.
    uint8_t un[16];
    int len = dos2unixfn(reinterpret_cast<const uint8_t *>(c.dn), un, c.lower, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(un), size_t(len)), c.name) << c.dn;
    // The returned length leaves out the terminator, which must still be there.
    EXPECT_EQ(un[len], 0);
  }
}

TEST(MsdosfsNames, ChecksumOfTheSpecificationsExample) {
  // Worked by hand: rotate right, add the byte.
  uint8_t s = 0;
  const char *name = "LONG_N~1TXT";
  // The low bit moves round to bit 7 and the cast drops the carry. From 0, 'L' gives 0x4c, 'O'
  // gives 0x26 + 0x4f = 0x75, and 'N' gives 0x80 + 0x3a + 0x4e = 0x108, kept as 0x08.
  for (int i = 0; i < 11; i++) s = uint8_t(((s & 1) << 7) + (s >> 1) + uint8_t(name[i]));
  EXPECT_EQ(winChksum(reinterpret_cast<const uint8_t *>(name)), s);
  // Rotating and adding are both reversible in eight bits, so two names that differ in one byte
  // cannot share a sum.
  EXPECT_NE(winChksum(reinterpret_cast<const uint8_t *>("LONG_N~2TXT")), s);
}

// The slots of a name, written last first as on the volume.
std::vector<winentry> slots_of(const std::string &name, int chksum) {
  const auto *un = reinterpret_cast<const uint8_t *>(name.data());
  // A name that is too long gives 0 slots, so the vector stays empty and the loop does not run.
  int n = winSlotCnt(un, int(name.size()), nullptr);
  std::vector<winentry> v(static_cast<size_t>(n));
  for (int cnt = 1; cnt <= n; cnt++) {
    // Slot 1, with the first 13 characters, lands at the end of the vector. For 14 characters n is
    // 2: count 1 fills v[1] and count 2 fills v[0].
    int more = unix2winfn(un, int(name.size()), &v[size_t(n - cnt)], cnt, chksum, nullptr);
    EXPECT_EQ(more, cnt < n) << name << " slot " << cnt;
  }
  return v;
}

// Character k, from 0 to 12, of a slot that scatters its 13 characters over three arrays of 5, 6
// and 2. So k = 5 reads the start of wePart2 and k = 11 the start of wePart3.
uint16_t char_at(const winentry &w, int k) {
  const uint8_t *p = k < 5 ? w.wePart1 + 2 * k : k < 11 ? w.wePart2 + 2 * (k - 5) : w.wePart3 + 2 * (k - 11);
  return uint16_t(p[0] | p[1] << 8);
}

TEST(MsdosfsNames, LongNameSlots) {
  struct {
    std::string name;
    // The length divided by 13, rounded up: 255 needs 20, and 256 is over the limit and gives 0.
    // "trailing dots..." has 16 characters but fits one slot, because its final dots are not
    // counted.
    int slots;
  } cases[] = {
      {"long_name.txt", 1}, {"long_names.txt", 2}, {"a", 1}, {"trailing dots...", 1},
      {std::string(255, 'x'), 20}, {std::string(256, 'x'), 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(winSlotCnt(reinterpret_cast<const uint8_t *>(c.name.data()), int(c.name.size()), nullptr), c.slots)
        << c.name;

  // Exactly 13 characters: one slot, no terminator.
  std::vector<winentry> one = slots_of("long_name.txt", 0x5a);
  ASSERT_EQ(one.size(), 1u);
  // WIN_LAST marks the slot with the end of the name, which is the first one on the volume.
  EXPECT_EQ(one[0].weCnt, 1 | WIN_LAST);
  EXPECT_EQ(one[0].weAttributes, ATTR_WIN95);
  EXPECT_EQ(one[0].weChksum, 0x5a);
  EXPECT_EQ(char_at(one[0], 12), 't');
  // 14: the second slot holds one character, a 0 and 0xFFFF padding.
  std::vector<winentry> two = slots_of("long_names.txt", 0x33);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].weCnt, 2 | WIN_LAST);
  EXPECT_EQ(two[1].weCnt, 1);
  EXPECT_EQ(char_at(two[0], 0), 't');
  EXPECT_EQ(char_at(two[0], 1), 0);
  for (int k = 2; k < 13; k++) EXPECT_EQ(char_at(two[0], k), 0xffff) << k;
  EXPECT_EQ(two[0].weReserved2[0], 0);

  // Read back in volume order, the slots assemble the name.
  mbnambuf_init();
  int chk = -1;
  // Each call returns the checksum that the next slot has to match; -1 says none is known yet.
  for (auto &w : two) chk = win2unixfn(&w, chk, nullptr);
  EXPECT_EQ(chk, 0x33);
  const auto *want = reinterpret_cast<const uint8_t *>("LONG_NAMES.TXT");
  // A match returns the checksum, a different name -2 and an empty buffer -1. The comparison uses
  // up the assembled name either way, hence the refills below.
  EXPECT_EQ(winChkName(want, 14, chk, nullptr), 0x33);  // compared without case
  for (auto &w : two) chk = win2unixfn(&w, chk, nullptr);
  EXPECT_EQ(winChkName(reinterpret_cast<const uint8_t *>("long_names.tx"), 13, chk, nullptr), -2);
  EXPECT_EQ(winChkName(want, 14, chk, nullptr), -1);  // taken: nothing assembled
  for (auto &w : two) chk = win2unixfn(&w, chk, nullptr);
  struct dirent d;
  // The flush is the other way to take the name, as a directory listing does; null would mean that
  // nothing was assembled.
  ASSERT_NE(mbnambuf_flush(&d), nullptr);
  EXPECT_EQ(std::string(d.d_name, d.d_namlen), "long_names.txt");
}

TEST(MsdosfsNames, MalformedSlotsAreRefused) {
  std::vector<winentry> two = slots_of("long_names.txt", 0x33);
  mbnambuf_init();
  winentry bad = two[1];
  bad.weChksum = 0x34;  // not the running checksum
  // A good first slot starts the run, so the next refusal can come from the checksum alone.
  EXPECT_EQ(win2unixfn(&two[0], -1, nullptr), 0x33);
  EXPECT_EQ(win2unixfn(&bad, 0x33, nullptr), -1);
  winentry index = two[0];
  // 20 slots already cover 255 characters, so 21 is out of range. The case after it has index 0,
  // while slots count from 1.
  index.weCnt = WIN_LAST | 21;
  EXPECT_EQ(win2unixfn(&index, -1, nullptr), -1);
  index.weCnt = WIN_LAST;
  EXPECT_EQ(win2unixfn(&index, -1, nullptr), -1);
  winentry slash = two[1];
  // The checksum still matches here; it is the path separator inside a name that gets the slot
  // refused.
  slash.wePart1[0] = '/';
  EXPECT_EQ(win2unixfn(&slash, 0x33, nullptr), -1);
  // A character beyond one byte lists as '?'.
  mbnambuf_init();
  winentry wide = slots_of("ab", 1)[0];
  // Bytes 2 and 3 hold the second character, low byte first, so 'b' (0x0062) becomes 0x0162.
  wide.wePart1[3] = 0x01;
  EXPECT_EQ(win2unixfn(&wide, -1, nullptr), 1);
  struct dirent d;
  ASSERT_NE(mbnambuf_flush(&d), nullptr);
  EXPECT_EQ(std::string(d.d_name, d.d_namlen), "a?");
}

TEST(MsdosfsTimes, DatesAndTimesBothWays) {
  // DOS stamps are local time; a zero offset makes them equal the UTC values in the table.
  tz_minuteswest = 0;
  struct {
    int64_t seconds;
    // The date packs year - 1980, month and day; the time packs hours, minutes and seconds halved.
    uint16_t date, time;
  } cases[] = {
      {951782400 + 13 * 3600 + 14 * 60 + 16, (20 << 9) | (2 << 5) | 29, (13 << 11) | (14 << 5) | 8},  // 2000-02-29
      {315532800, (1 << 5) | 1, 0},                                                              // 1980-01-01
      {1704067199, (43 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},                     // 2023-12-31 23:59:58
      {1709208000, (44 << 9) | (2 << 5) | 29, (12 << 11)},                                       // 2024-02-29 12:00
  };
  for (auto &c : cases) {
    struct timespec ts = {static_cast<time_t>(c.seconds), 0};
    uint16_t date, time;
    uint8_t hundredths;
    unix2dostime(&ts, &date, &time, &hundredths);
    EXPECT_EQ(date, c.date) << c.seconds;
    EXPECT_EQ(time, c.time) << c.seconds;
    // The time field counts in twos, so an odd second is carried as 100 hundredths: 23:59:59 is
    // stored as 29, which is 58 seconds, plus 100.
    EXPECT_EQ(hundredths, (c.seconds & 1) * 100);
    struct timespec back;
    dos2unixtime(date, time, hundredths, &back);
    EXPECT_EQ(back.tv_sec, c.seconds) << c.seconds;
  }
  struct timespec ts;
  // A zero date means no date, and gives 0 whatever the time field holds.
  dos2unixtime(0, 0x1234, 0, &ts);
  EXPECT_EQ(ts.tv_sec, 0);
  // Month 13 does not exist and comes out as January.
  dos2unixtime((20 << 9) | (13 << 5) | 1, 0, 150, &ts);
  EXPECT_EQ(ts.tv_sec, 946684800 + 1);  // January 1st 2000, plus 150 hundredths
  EXPECT_EQ(ts.tv_nsec, 500000000);
}

}  // namespace
