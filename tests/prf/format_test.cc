// The kernel formatter: conversions, flags, widths, sizes and the string
// forms' bounds.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "sys/systm.h"

namespace {

// Formats into a fresh buffer through vsnrprintf with the given radix.
std::string fmt_radix(int radix, const char *fmt, ...) {
  char buf[512];
  // The fill makes a missing terminator visible: the string would run on into X characters and its
  // length would no longer match the returned count.
  memset(buf, 'X', sizeof buf);
  va_list ap;
  va_start(ap, fmt);
  int n = vsnrprintf(buf, sizeof buf, radix, fmt, ap);
  va_end(ap);
  std::string s(buf);
  // The count excludes the terminator. This check holds only for output that fits the buffer and
  // contains no zero byte, because the string stops at the first one.
  EXPECT_EQ(n, static_cast<int>(s.size())) << fmt;
  return s;
}

// Radix 10 is a neutral choice here, since the radix argument matters only to the r conversion.
#define F(...) fmt_radix(10, __VA_ARGS__)

// Each row keeps its call in a closure because the arguments differ in number and type; what
// labels the row when it fails.
struct format_case {
  const char *what;
  std::function<std::string()> run;
  std::string want;
};

const char *const kNullFmt = nullptr;
// The D conversion reads 16 bytes when no width is given, so the array must be at least that long.
const unsigned char kBytes[16] = {0x01, 0x02, 0xab, 0xff, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10, 0xfe};

// A negative star width toggles left alignment instead of just setting it, so "%-*d" with -5 pads
// on the left again. Once a conversion is unknown, the rest of the format is copied as it stands,
// because the formatter can no longer tell which argument belongs to which conversion. Short sizes
// cut first and extend after: 0x18000 keeps 0x8000, which as a signed 16-bit value is -32768.
TEST(Format, Conversions) {
  // The string for b starts with the output base as a byte, followed by groups of a bit number,
  // counted from 1, and its name. Octal 020 is base 16, so 0x12, with bits 2 and 5 set, prints
  // 12<LOW,HIGH>. The value 8 in base 8 prints 10, and no brackets appear because its bit 4 has no
  // name.
  const format_case cases[] = {
      {"b with bits", [] { return F("%b", 3, "\010\001A\002B"); }, "3<A,B>"},
      {"b without bits", [] { return F("%b", 0, "\010\001A\002B"); }, "0"},
      {"b one bit, base 16", [] { return F("%b", 0x12, "\020\002LOW\005HIGH"); }, "12<LOW,HIGH>"},
      {"b skips clear bits", [] { return F("%b", 2, "\010\001A\002B"); }, "2<B>"},
      {"b set bits without names", [] { return F("%b", 8, "\010\001A\002B"); }, "10"},
      {"b with a bad base byte", [] { return F("%b", 9, "\000\001A"); }, "9<A>"},
      {"# x of 0", [] { return F("%#x", 0); }, "0"},
      {"# x of 0 pads without a prefix", [] { return F("%#5x", 0); }, "    0"},
      {"# x", [] { return F("%#x", 255); }, "0xff"},
      {"# o", [] { return F("%#o", 8); }, "010"},
      {"# o of 0", [] { return F("%#o", 0); }, "0"},
      {"p", [] { return F("%p", reinterpret_cast<void *>(0x1000)); }, "0x1000"},
      {"p with width drops 0x", [] { return F("%8p", reinterpret_cast<void *>(0x1000)); }, "    1000"},
      {"null format", [] { return F(kNullFmt); }, "(fmt null)\n"},
      {"null text", [] { return F("%s", kNullFmt); }, "(null)"},
      {"unknown conversion ends formatting", [] { return F("a%wb%dc%s", 5, "x"); }, "a%wb%dc%s"},
      {"unknown conversion with flags", [] { return F("%-5w%d", 1); }, "%-5w%d"},
      {"format ending in a conversion", [] { return F("ab%-"); }, "ab%-"},
      {"percent", [] { return F("100%%"); }, "100%"},
      {"c", [] { return F("[%c]", 'x'); }, "[x]"},
      {"d width", [] { return F("%5d|", 42); }, "   42|"},
      {"d left", [] { return F("%-5d|", 42); }, "42   |"},
      {"d zero pad after sign", [] { return F("%05d", -42); }, "-0042"},
      {"d blank pad before sign", [] { return F("%5d", -42); }, "  -42"},
      {"star width", [] { return F("%*d|", 5, 42); }, "   42|"},
      {"negative star flips", [] { return F("%*d|", -5, 42); }, "42   |"},
      {"negative star flips back", [] { return F("%-*d|", -5, 42); }, "   42|"},
      {"# x zero pad after prefix", [] { return F("%#08x", 255); }, "0x0000ff"},
      {"# x blank pad before prefix", [] { return F("%#8x", 255); }, "    0xff"},
      {"s precision", [] { return F("%.3s", "abcdef"); }, "abc"},
      {"s star precision", [] { return F("%.*s", 2, "abc"); }, "ab"},
      {"s width", [] { return F("%5s|%-5s|", "ab", "cd"); }, "   ab|cd   |"},
      {"s pads with the pad character", [] { return F("%05s", "ab"); }, "000ab"},
      {"i", [] { return F("%i", INT_MIN); }, "-2147483648"},
      {"u of -1", [] { return F("%u", -1); }, "4294967295"},
      {"X uses lower case", [] { return F("%X", 0xabcd); }, "abcd"},
      {"y signed hexadecimal", [] { return F("%y %y", -255, 255); }, "-ff ff"},
      {"hd sign-extends", [] { return F("%hd", 0x18000); }, "-32768"},
      {"hu truncates", [] { return F("%hu", -1); }, "65535"},
      {"hhd sign-extends", [] { return F("%hhd", 0x1ff); }, "-1"},
      {"hhu truncates", [] { return F("%hhu", 0x1ff); }, "255"},
      {"lld", [] { return F("%lld", -5LL); }, "-5"},
      {"qd", [] { return F("%qd", static_cast<int64_t>(INT64_MIN)); }, "-9223372036854775808"},
      {"jx", [] { return F("%jx", static_cast<uintmax_t>(0x123456789abcdefULL)); }, "123456789abcdef"},
      {"llu", [] { return F("%llu", ~0ULL); }, "18446744073709551615"},
      {"zd is never negative", [] { return F("%zd", SIZE_MAX); }, std::to_string(SIZE_MAX)},
      {"ld", [] { return F("%ld", -7L); }, "-7"},
      {"D default width", [] { return F("%D", kBytes, ""); }, "0102abff0001020304050607080910fe"},
      {"D width and separator", [] { return F("%3D", kBytes, ":"); }, "01:02:ab"},
      {"D star width", [] { return F("%*D", 2, kBytes, "--"); }, "01--02"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.run(), c.want) << c.what;
}

// Digits run from 0 to 9 and then a to z, so 36 is the largest radix and 35 is its last digit, z.
TEST(Format, RadixConversion) {
  EXPECT_EQ(fmt_radix(2, "%r", 5), "101");
  EXPECT_EQ(fmt_radix(36, "%r", 35), "z");
  EXPECT_EQ(fmt_radix(16, "%r", -1), "ffffffff");     // unsigned without '+'
  EXPECT_EQ(fmt_radix(2, "%+r", -5), "-101");         // signed with '+'
  EXPECT_EQ(fmt_radix(1, "%r", 12), "12");            // out of range: decimal
  EXPECT_EQ(fmt_radix(37, "%r", 12), "12");
  EXPECT_EQ(fmt_radix(8, "%d %x", 10, 10), "10 a");   // the radix only affects 'r'
}

TEST(Format, CountStoresOnlyItsSize) {
  int i = -1;
  EXPECT_EQ(F("ab%ncd", &i), "abcd");
  EXPECT_EQ(i, 2);
  // All bits start set, so bytes that the conversion leaves alone still read as ff. A one-byte
  // store of 3 changes just the low byte on this little-endian layout, giving ...ff03.
  int64_t wide = -1;
  F("abc%hhn", reinterpret_cast<char *>(&wide));
  EXPECT_EQ(static_cast<uint64_t>(wide), 0xffffffffffffff03ULL);
  wide = -1;
  F("abc%hn", reinterpret_cast<short *>(&wide));
  EXPECT_EQ(static_cast<uint64_t>(wide), 0xffffffffffff0003ULL);
  wide = -1;
  // A 64-bit store replaces the whole value, so no ff bytes remain and the result is plain 4.
  F("abcd%jn", reinterpret_cast<intmax_t *>(&wide));
  EXPECT_EQ(wide, 4);
  wide = -1;
  F("abcde%qn", reinterpret_cast<quad_t *>(&wide));
  EXPECT_EQ(wide, 5);
}

// The return value is the length the full text would have had, so a result equal to or above the
// size means the text was cut.
TEST(Format, BoundedFormsReturnTheFullLength) {
  char buf[8];
  memset(buf, 'X', sizeof buf);
  EXPECT_EQ(snprintf(buf, 0, "hello"), 5);
  EXPECT_EQ(buf[0], 'X');  // size 0 writes nothing
  EXPECT_EQ(snprintf(buf, 1, "hello"), 5);
  EXPECT_EQ(buf[0], '\0');  // size 1 writes only the terminator
  EXPECT_EQ(buf[1], 'X');
  // Size 3 leaves room for two characters and the terminator; buf[3] shows that nothing was
  // written past them.
  EXPECT_EQ(snprintf(buf, 3, "hello"), 5);
  EXPECT_STREQ(buf, "he");
  EXPECT_EQ(buf[3], 'X');
  // Seven digits and the terminator fill the eight bytes exactly, the longest text that is not
  // cut.
  EXPECT_EQ(snprintf(buf, sizeof buf, "%d", 1234567), 7);
  EXPECT_STREQ(buf, "1234567");

  memset(buf, 'X', sizeof buf);
  EXPECT_EQ(sprintf(buf, "%s-%d", "ab", 7), 4);
  EXPECT_STREQ(buf, "ab-7");
}

// With a null output function kvprintf stores straight into buf. The expected count is fixed at 2,
// so callers must pass a format that yields two characters.
void kv(char *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  EXPECT_EQ(kvprintf(fmt, nullptr, buf, 10, ap), 2);
  va_end(ap);
}

TEST(Format, BufferFormLeavesNoTerminator) {
  char buf[4] = {'X', 'X', 'X', 'X'};
  kv(buf, "%d", 42);
  // The length is given explicitly because there is no terminator to stop at; the two X characters
  // left over prove it.
  EXPECT_EQ(std::string(buf, 4), "42XX");
}

TEST(Format, KsprintnStoresDigitsBackwards) {
  // Base 2 is the worst case: 64 digits for a 64-bit value, plus one byte for the terminator.
  char nbuf[sizeof(intmax_t) * 8 + 1];
  int len = -1;
  char *p = ksprintn(nbuf, 0xfa, 16, &len);
  EXPECT_EQ(len, 2);
  // The terminator goes in first at nbuf[0] and the digits follow from the lowest up, so the
  // returned pointer is at the leading digit and the number is read by moving down: f at p[0], a
  // at p[-1].
  EXPECT_EQ(p, nbuf + 2);
  EXPECT_EQ(nbuf[0], '\0');
  EXPECT_EQ(p[0], 'f');
  EXPECT_EQ(p[-1], 'a');
  p = ksprintn(nbuf, UINTMAX_MAX, 2, &len);
  EXPECT_EQ(len, 64);
  // Zero still produces one digit, not an empty string.
  p = ksprintn(nbuf, 0, 10, &len);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(*p, '0');
}

}  // namespace
