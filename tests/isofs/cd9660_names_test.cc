// Recorded names (versions, case, associated files, Joliet UCS-2, the
// conversion service) and the two date forms of the medium.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "isofs/cd9660/cd9660_node.h"
#include "sys/iconv.h"

namespace {

std::string bytes(const char *s) { return std::string(s); }

int cmp(const std::string &looked, const std::string &recorded, int joliet = 0, int flags = 0) {
  return isofncmp(looked.data(), int(looked.size()),
                  reinterpret_cast<const uint8_t *>(recorded.data()), int(recorded.size()), joliet,
                  flags, nullptr, nullptr);
}

struct CompareCase {
  const char *looked, *recorded;
  bool match;
};

constexpr CompareCase kCompareCases[] = {
    {"readme", "README.;1", true},   // empty extension before the version
    {"readme", "README;1", true},
    {"README;1", "README;1", true},
    {"readme;1", "README;1", true},
    {"readme;2", "README;1", false},
    {"readme;1x", "README;1", false},  // a version is digits
    {"Readme", "readme", false},       // lower-case records do not fold
    {"readme", "README.", false},      // a '.' at the very end
    {"readme", "README.TXT;1", false},
    {"readme.txt", "README.TXT;1", true},
    {"read", "README;1", false},
    {"readmes", "README;1", false},
    {"file.txt;12", "FILE.TXT;12", true},
};

TEST(IsoNames, Compare) {
  for (const auto &c : kCompareCases)
    EXPECT_EQ(cmp(c.looked, c.recorded) == 0, c.match) << c.looked << " vs " << c.recorded;
}

std::string trans(const std::string &rec, int original, int assoc, int joliet = 0, int flags = 0) {
  char out[600];
  uint16_t len = 0;
  isofntrans(reinterpret_cast<const uint8_t *>(rec.data()), int(rec.size()), out, &len, original,
             assoc, joliet, flags, nullptr);
  return std::string(out, len);
}

TEST(IsoNames, Translate) {
  EXPECT_EQ(trans("FILE.TXT;2", 0, 0), "file.txt");
  EXPECT_EQ(trans("README.;1", 0, 0), "readme");
  EXPECT_EQ(trans("FILE.TXT;2", 1, 0), "FILE.TXT;2");
  EXPECT_EQ(trans("FOO", 0, 1), "=foo");
  // Joliet: UCS-2, not folded; above 0xFF without a service is '?'.
  EXPECT_EQ(trans(std::string("\0A\0b\x4e\x2d\0.\0t", 10), 0, 0, 3), "Ab?.t");
  EXPECT_EQ(trans(std::string("\0x\0;\0001", 6), 0, 0, 3), "x");
  // The one-byte names "." and ".." stay one byte on Joliet volumes.
  EXPECT_EQ(trans(std::string("\0", 1), 1, 0, 3), std::string("\0", 1));
}

// A Latin-1 stand-in for the conversion service: UCS-2 big-endian to
// Latin-1 and back, one character per call.
struct Latin1 {
  static int convchr(void *handle, const char **in, size_t *inleft, char **out,
                     size_t *outleft) {
    bool to_local = handle == reinterpret_cast<void *>(1);
    if (to_local) {
      if (*inleft < 2 || *outleft < 1) return -1;
      uint8_t hi = uint8_t((*in)[0]), lo = uint8_t((*in)[1]);
      *(*out)++ = hi == 0 ? char(lo) : '?';
      *in += 2, *inleft -= 2, *outleft -= 1;
    } else {
      if (*inleft < 1 || *outleft < 2) return -1;
      *(*out)++ = 0;
      *(*out)++ = (*in)[0];
      *in += 1, *inleft -= 1, *outleft -= 2;
    }
    return 0;
  }
  static inline iconv_functions table = {nullptr, nullptr, nullptr, nullptr, convchr, nullptr};
};

TEST(IsoNames, ConversionServiceReadsJolietNames) {
  cd9660_iconv = &Latin1::table;
  void *d2l = reinterpret_cast<void *>(1), *l2d = reinterpret_cast<void *>(2);
  std::string rec("\0\xe9\0t\0\xe9", 6);  // "été"
  uint16_t c;
  int clen;
  auto *p = reinterpret_cast<const uint8_t *>(rec.data());
  EXPECT_EQ(isochar(p, p + 6, 3, &c, &clen, CD9660_KICONV, d2l), 2);
  EXPECT_EQ(c, 0xe9);
  EXPECT_EQ(clen, 1);
  // Without the mount's flag the service is not asked.
  EXPECT_EQ(isochar(p, p + 6, 3, &c, &clen, 0, d2l), 2);
  EXPECT_EQ(c, 0xe9);
  // A looked-up Latin-1 character becomes two bytes of UCS-2.
  const char *end;
  EXPECT_EQ(sgetrune("\xe9t", 2, &end, CD9660_KICONV, l2d), 0x00e9);
  cd9660_iconv = nullptr;
}

struct StampCase {
  const char *name;
  uint8_t date[7];
  cd9660_kind kind;
  int64_t seconds;
  int converted;
};

// 2000-01-01 00:00:00 GMT is 946684800.
const StampCase kStampCases[] = {
    {"gmt", {100, 1, 1, 0, 0, 0, 0}, CD9660_FT_9660, 946684800, 1},
    {"zone_minus_8_moves_2h_later", {100, 1, 1, 0, 0, 0, 0xf8}, CD9660_FT_9660, 946684800 + 7200, 1},
    {"zone_plus_4_one_hour_earlier", {100, 1, 1, 1, 0, 0, 4}, CD9660_FT_9660, 946684800, 1},
    {"zone_127_ignored", {100, 1, 1, 0, 0, 0, 0x7f}, CD9660_FT_9660, 946684800, 1},
    {"high_sierra_has_no_zone", {100, 1, 1, 0, 0, 0, 0xf8}, CD9660_FT_HSIERRA, 946684800, 1},
    {"year_69_is_zero", {69, 12, 31, 23, 59, 59, 0}, CD9660_FT_9660, 0, 0},
    {"leap_day", {124, 2, 29, 12, 30, 15, 0}, CD9660_FT_9660, 1709209815, 1},
};

TEST(IsoDates, SevenByteForm) {
  for (const auto &c : kStampCases) {
    timespec ts = {123, 456};
    EXPECT_EQ(cd9660_tstamp_conv7(c.date, &ts, c.kind), c.converted) << c.name;
    EXPECT_EQ(ts.tv_sec, c.seconds) << c.name;
    EXPECT_EQ(ts.tv_nsec, 0) << c.name;
  }
}

TEST(IsoDates, SeventeenByteForm) {
  timespec ts;
  uint8_t d[17];
  std::memcpy(d, "2024022912301599", 16);
  d[16] = 0xf8;
  EXPECT_EQ(cd9660_tstamp_conv17(d, &ts), 1);
  EXPECT_EQ(ts.tv_sec, 1709209815 + 7200);
  std::memcpy(d, "1969123123595900", 16);
  EXPECT_EQ(cd9660_tstamp_conv17(d, &ts), 0);
  EXPECT_EQ(ts.tv_sec, 0);
}

}  // namespace
