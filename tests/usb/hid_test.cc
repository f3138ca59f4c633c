// The HID report descriptor parser: variable items expanded field by
// field, report sizes with and without report ids, the place of a usage,
// field values, push and pop, the boot keyboard and mouse descriptors, and
// descriptors whose items run past their end.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../devfw/capture.h"
#include "dev/usb/hid.h"

namespace {

using bytes = std::vector<uint8_t>;

// Every item of a parse of that kind set, copied out.
std::vector<hid_item_rec> items(const bytes &d, int kindset) {
  // An exact-size copy: a read past the end is a sanitizer report.
  auto *copy = new uint8_t[d.size() + 1];
  std::copy(d.begin(), d.end(), copy);
  hid_parse_rec *s = hid_start_parse(copy, static_cast<int>(d.size()), kindset);
  std::vector<hid_item_rec> out;
  hid_item_rec h;
  while (hid_get_item(s, &h) && out.size() < 1000) out.push_back(h);
  hid_end_parse(s);
  delete[] copy;
  return out;
}

constexpr int kInputs = 1 << hid_input;

// The boot protocol descriptors of the HID class definition's appendices.
const bytes kBootKeyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
                             0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
                             0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01,
                             0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07,
                             0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
const bytes kBootMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
                          0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
                          0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F,
                          0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};

TEST(Hid, VariableItemsAreExpandedOneFieldAtATime) {
  // Buttons 1-3, three 8-bit variable fields, then a constant byte.
  const bytes d = {0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02, 0x95, 0x01, 0x81, 0x01};
  std::vector<hid_item_rec> got = items(d, kInputs);
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, hid_input);
    EXPECT_EQ(got[i].usage, static_cast<int32_t>(HID_USAGE2(9u, i + 1)));
    EXPECT_EQ(got[i].loc.pos, 8 * i);
    EXPECT_EQ(got[i].loc.size, 8u);
    EXPECT_EQ(got[i].loc.count, 1u);
    EXPECT_EQ(got[i].flags, static_cast<uint32_t>(HIO_VARIABLE));
    EXPECT_EQ(got[i].next, nullptr);
  }
  // After the expansion the count is the item's own again and the usages
  // are gone.
  EXPECT_EQ(got[3].loc.pos, 24u);
  EXPECT_EQ(got[3].loc.count, 1u);
  EXPECT_EQ(got[3].usage, 0);
  EXPECT_EQ(got[3].flags, static_cast<uint32_t>(HIO_CONST));

  // More fields than usages: the last usage serves the rest.
  const bytes few = {0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02};
  got = items(few, kInputs);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].usage, 0x10030);
  for (size_t i = 1; i < 4; i++) EXPECT_EQ(got[i].usage, 0x10031) << i;

  // A kind outside the set is not returned.
  EXPECT_TRUE(items(d, 1 << hid_output).empty());
}

TEST(Hid, UsagesPastTheListFallOnItsLastEntryUncounted) {
  // The list counts 99 usages from a range; the range's values past those
  // land one after another on the hundredth entry without being counted,
  // so fields past the counted list take the last counted usage. Only a
  // hundred single usages make that entry count, and then the range's
  // maximum sits in it.
  struct row {
    const char *what;
    int singles;               // usage 0x30 given singly this many times
    uint8_t min, max, fields;  // then a range and a 1-bit variable item
    struct { size_t field; int32_t usage; } want[4];
  } rows[] = {
      {"a hundred singles, then buttons 1-5", 100, 1, 5, 102,
       {{0, 0x10030}, {98, 0x10030}, {99, 0x10005}, {101, 0x10005}}},
      {"99 singles, then buttons 1-5", 99, 1, 5, 102,
       {{0, 0x10030}, {98, 0x10030}, {99, 0x10030}, {101, 0x10030}}},
      {"98 singles, then buttons 1-5", 98, 1, 5, 102,
       {{0, 0x10030}, {97, 0x10030}, {98, 0x10001}, {101, 0x10001}}},
      {"a range of 200", 0, 1, 200, 200, {{0, 0x10001}, {97, 0x10062}, {98, 0x10063}, {199, 0x10063}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    bytes d = {0x05, 0x01};
    for (int i = 0; i < r.singles; i++) d.insert(d.end(), {0x09, 0x30});
    d.insert(d.end(), {0x19, r.min, 0x2A, r.max, 0x00, 0x75, 0x01, 0x96, r.fields, 0x00, 0x81, 0x02});
    std::vector<hid_item_rec> got = items(d, kInputs);
    ASSERT_EQ(got.size(), r.fields);
    for (const auto &w : r.want) EXPECT_EQ(got[w.field].usage, w.usage) << "field " << w.field;
  }
}

TEST(Hid, ReportSizesAndIds) {
  struct row {
    const char *what;
    bytes d;
    hid_kind kind;
    int size;
    uint8_t id;
  } rows[] = {
      {"report id 2 adds its byte", {0x85, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, hid_input, 2, 2},
      {"no report id", {0x75, 0x04, 0x95, 0x03, 0x81, 0x02}, hid_input, 2, 0},
      {"boot keyboard input", kBootKeyboard, hid_input, 8, 0},
      {"boot keyboard LEDs", kBootKeyboard, hid_output, 1, 0},
      {"boot mouse", kBootMouse, hid_input, 3, 0},
      {"nothing of that kind", kBootMouse, hid_feature, 0, 0},
      // A one-byte count of 255 reads as -1: its expansion stops at the
      // fields of the longest report.
      {"a count read as negative", {0x75, 0x01, 0x95, 0xff, 0x81, 0x02}, hid_input, 65535, 0},
      // A variable item of no fields leaves the count at 0 for the next.
      {"a variable item of no fields", {0x75, 0x08, 0x95, 0x00, 0x81, 0x02, 0x81, 0x01}, hid_input, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    uint8_t id = 0xee;
    EXPECT_EQ(hid_report_size(r.d.data(), static_cast<int>(r.d.size()), r.kind, &id), r.size);
    EXPECT_EQ(id, r.id);
  }
}

TEST(Hid, LocateFindsTheMouseAxesAndButtons) {
  struct row {
    uint32_t usage;
    uint32_t pos, size;
  } rows[] = {
      {HID_USAGE2(1u, 0x30u), 8, 8},
      {HID_USAGE2(1u, 0x31u), 16, 8},
      {HID_USAGE2(9u, 1u), 0, 1},
      {HID_USAGE2(9u, 3u), 2, 1},
  };
  const int n = static_cast<int>(kBootMouse.size());
  for (const row &r : rows) {
    SCOPED_TRACE(r.usage);
    hid_location loc = {};
    uint32_t flags = 0;
    ASSERT_EQ(hid_locate(kBootMouse.data(), n, r.usage, hid_input, &loc, &flags), 1);
    EXPECT_EQ(loc.pos, r.pos);
    EXPECT_EQ(loc.size, r.size);
    EXPECT_EQ(flags & HIO_VARIABLE, static_cast<uint32_t>(HIO_VARIABLE));
  }
  hid_location loc = {7, 7, 7};
  EXPECT_EQ(hid_locate(kBootMouse.data(), n, HID_USAGE2(1u, 0x38u), hid_input, &loc, nullptr), 0) << "no wheel";
  EXPECT_EQ(loc.size, 0u);
  EXPECT_EQ(hid_locate(kBootMouse.data(), n, HID_USAGE2(1u, 0x30u), hid_input, nullptr, nullptr), 1);

  EXPECT_EQ(hid_is_collection(kBootMouse.data(), n, HID_USAGE2(1u, 2u)), 1);
  EXPECT_EQ(hid_is_collection(kBootMouse.data(), n, HID_USAGE2(1u, 6u)), 0);
  EXPECT_EQ(hid_is_collection(kBootKeyboard.data(), static_cast<int>(kBootKeyboard.size()), HID_USAGE2(1u, 6u)), 1);

  // A report of the mouse: buttons 1 and 3, X -3, Y 100.
  const uint8_t report[] = {0x05, 0xfd, 0x64};
  hid_location x = {8, 1, 8}, y = {8, 1, 16}, b1 = {1, 1, 0}, b2 = {1, 1, 1}, b3 = {1, 1, 2};
  EXPECT_EQ(hid_get_data(report, &x), -3);
  EXPECT_EQ(hid_get_data(report, &y), 100);
  EXPECT_EQ(hid_get_data(report, &b1), -1) << "a set 1-bit field is its own sign";
  EXPECT_EQ(hid_get_data(report, &b2), 0);
  EXPECT_EQ(hid_get_data(report, &b3), -1);
}

TEST(Hid, FieldValuesAreSignExtendedFromTheirTopBit) {
  struct row {
    bytes report;
    uint32_t pos, size;
    int32_t value;
  } rows[] = {
      {{0x0f}, 0, 4, -1},
      {{0x07}, 0, 4, 7},
      {{0x70}, 4, 4, 7},
      {{0x34, 0x12}, 4, 8, 0x23},
      {{0xff, 0x07}, 0, 12, 0x7ff},
      {{0x00, 0x08}, 0, 12, -2048},
      {{0x12, 0x34, 0x56, 0x78}, 0, 32, 0x78563412},
      {{0xff, 0xff, 0xff, 0xff}, 0, 32, -1},
      {{0xf0, 0xff, 0xff, 0xff, 0x0f}, 4, 32, -1},
      {{0xff}, 0, 0, 0},
  };
  for (const row &r : rows) {
    hid_location loc = {r.size, 1, r.pos};
    EXPECT_EQ(hid_get_data(r.report.data(), &loc), r.value) << r.pos << "/" << r.size;
  }
}

TEST(Hid, PushAndPopKeepTheGlobalsButNotThePosition) {
  struct row {
    const char *what;
    bytes d;
    uint32_t size, pos_of_last;
  } rows[] = {
      {"pop without push", {0x75, 0x08, 0x95, 0x01, 0xB4, 0x81, 0x02}, 8, 0},
      {"push, change, pop", {0x75, 0x08, 0x95, 0x01, 0xA4, 0x75, 0x04, 0x81, 0x02, 0xB4, 0x81, 0x02}, 8, 4},
      {"pushed twice, popped once", {0x75, 0x02, 0x95, 0x01, 0xA4, 0x75, 0x03, 0xA4, 0x75, 0x06, 0xB4, 0x81, 0x02}, 3, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<hid_item_rec> got = items(r.d, kInputs);  // an unpopped push is released by the end of the parse
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().loc.size, r.size);
    EXPECT_EQ(got.back().loc.pos, r.pos_of_last);
    EXPECT_EQ(got.back().loc.count, 1u);
    EXPECT_EQ(got.back().usage, 0) << "a variable item without usages has none";
  }
}

// Items whose data or long-item length runs past the descriptor end the
// parse; odd lengths and unknown tags are said and skipped.
TEST(Hid, ItemsPastTheEndEndTheParse) {
  struct row {
    const char *what;
    bytes d;
    size_t items;
    const char *said;
  } rows[] = {
      {"a 2-byte item cut after one", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x26, 0xff}, 1, ""},
      {"a 4-byte item cut", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x27, 0x01, 0x02}, 1, ""},
      {"a long item running past the end", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xFE, 0x10, 0x00, 0x01, 0xaa}, 1, ""},
      {"a long item's header cut", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xFE, 0x10}, 1, ""},
      {"a whole long item of 3 bytes",
       {0xFE, 0x03, 0x00, 0x01, 0xaa, 0xbb, 0xcc, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, 1, "BAD LENGTH 3\n"},
      {"unknown tags", {0xF4, 0x75, 0x08, 0x95, 0x01, 0xD4, 0x68, 0xD0, 0x81, 0x02}, 1,
       "Global bTag=15\nGlobal bTag=13\nLocal bTag=6\nMain bTag=13\n"},
      {"a usage range over the whole word",
       {0x1B, 0x00, 0x00, 0x00, 0x00, 0x2B, 0xff, 0xff, 0xff, 0x7f, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02}, 2, ""},
  };
  (void)capture::take();
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(items(r.d, kInputs).size(), r.items);
    EXPECT_EQ(capture::take(), r.said);
  }
}

}  // namespace
