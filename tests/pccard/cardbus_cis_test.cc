// The CardBus CIS reader: the CIS in configuration space, behind a BAR and
// in an expansion-ROM image; the BARs, ids and LAN node id it records; and
// the pointers, images and tuples that end a read, each with the message it
// gives and what the bus then does with the function.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "../devfw/capture.h"
#include "cardbus_fn.h"
#include "dev/cardbus/cardbus_cis.h"
#include "dev/pci/pcireg.h"
#include "sys/bus.h"
#include "sys/errno.h"

namespace {

using cardbus_fn::function;
using bytes = std::vector<uint8_t>;

// The reader refuses a chain that does not start with this tuple, as the 0x21 row of ReadsThatEnd
// shows.
const bytes kLinkTarget = {0x13, 0x03, 'C', 'I', 'S'};

// Puts whole tuples between the link target and the 0xFF end tuple. Length bytes are not checked
// against the data, so a row can pass a BAR tuple of 5 bytes.
bytes cis(std::initializer_list<bytes> tuples) {
  bytes b = kLinkTarget;
  for (const bytes &t : tuples) b.insert(b.end(), t.begin(), t.end());
  b.push_back(0xFF);
  b.push_back(0x00);
  return b;
}

// Values are little-endian: 0x3D, 0x11 is 0x113D. In a BAR tuple's third byte the low three bits
// count BARs from 1, so 0x23 is BAR 2 (3 - 1) with 0x20 for prefetchable, and 0x11 is BAR 0 with
// 0x10 for I/O.
const bytes kNic = cis({{0x20, 0x05, 0x00, 0x3D, 0x11, 0x03, 0x01},               // MANFID 0x113D / 0x0103
                        {0x21, 0x02, 0x06, 0x00},                                  // FUNCID network
                        {0x22, 0x08, 0x04, 0x06, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55},  // LAN node id
                        {0x07, 0x06, 0x23, 0x00, 0x00, 0x10, 0x00, 0x00},          // BAR 2 memory, prefetchable
                        {0x07, 0x06, 0x11, 0x00, 0x00, 0x01, 0x00, 0x00},          // BAR 0 I/O, 256 bytes
                        {0x15, 0x06, 0x07, 0x00, 'N', 0x00, 'C', 0x00}});

void check_nic(const cardbus_devinfo &d) {
  EXPECT_EQ(d.mfrid, 0x113D);
  EXPECT_EQ(d.prodid, 0x0103);
  EXPECT_EQ(d.funcid, 6);
  EXPECT_EQ(d.fepresent, CARDBUS_FEPRESENT_LAN_NID);
  const uint8_t nid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(memcmp(d.lan_nid, nid, 6), 0);
  // One bit per BAR: 1 << 2 for BAR 2.
  EXPECT_EQ(d.mprefetchable, 0x04);
}

TEST(cardbus_cis, WhereTheCisLives) {
  struct row {
    const char *what;
    uint32_t pointer;
    int space;        // -1: configuration space
    uint32_t at;
    std::string rid;  // the mapped BAR, empty for configuration space
  };
  // The pointer's low three bits pick the space: 0 is configuration space, 2 is BAR 1, 7 is the
  // ROM. For the ROM the top four bits pick the image and the offset counts from that image's
  // start, so 0x10000047 is 0x40 into image 1, which begins at 0x400, hence 0x440.
  const row rows[] = {
      {"configuration space", 0x80, -1, 0x80, ""},
      {"BAR 1 at 0x100", 0x102, 1, 0x100, "20"},
      {"the expansion ROM, image 0", 0x00000047, 6, 0x40, "48"},
      {"the expansion ROM, image 1", 0x10000047, 6, 0x440, "48"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    function fn;
    fn.cfg[CARDBUS_CIS_POINTER / 4] = c.pointer;
    fn.bar_size[1] = 0x1000;
    fn.bar_size[2] = 0x1000;
    fn.bar_size[6] = 0x2000;
    fn.bar_io[0] = true;
    fn.bar_size[0] = 0x100;
    // Two ROM images: image 0 of two 512-byte units, then image 1, the last.
    fn.put_space(6, 0, {0x55, 0xAA});
    // Offset 0x18 points to the image's data structure at 0x1C. Its field at 0x10 is the length in
    // 512-byte units: 2 * 512 = 0x400, where image 1 must start.
    fn.put_space(6, 0x18, {0x1C, 0x00});
    fn.put_space(6, 0x1C + 0x10, {0x02, 0x00});
    // put_space fills gaps with 0xFF, so this byte has to be cleared: bit 7, set for image 1
    // below, marks the last image.
    fn.put_space(6, 0x1C + 0x15, {0x00});
    fn.put_space(6, 0x400, {0x55, 0xAA});
    fn.put_space(6, 0x418, {0x1C, 0x00});
    fn.put_space(6, 0x41C + 0x15, {0x80});
    if (c.space < 0) fn.put_config(c.at, kNic);
    else fn.put_space(c.space, c.at, kNic);
    device_t child = cardbus_fn::attach(&fn);
    capture::take();
    EXPECT_EQ(cardbus_do_cis(cardbus_fn::bus(), child), 0);
    EXPECT_EQ(capture::take(), "");
    check_nic(fn.dinfo);
    resource_list_entry *mem = resource_list_find(&fn.dinfo.pci.resources, SYS_RES_MEMORY, 0x18);
    resource_list_entry *io = resource_list_find(&fn.dinfo.pci.resources, SYS_RES_IOPORT, 0x10);
    ASSERT_NE(mem, nullptr);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(mem->count, 0x1000u);
    EXPECT_EQ(io->count, 0x100u);
    if (!c.rid.empty()) {
      // The log writes rids in decimal: 20 is 0x14, BAR 1's register, and 48 is 0x30, the ROM's.
      const int reg = std::stoi(c.rid);
      EXPECT_EQ(fn.log.front(), "alloc " + c.rid + " " + std::to_string(reg == PCIR_BIOS ? 0x2000 : 0x1000));
      EXPECT_NE(std::find(fn.log.begin(), fn.log.end(), "release " + c.rid), fn.log.end());
      EXPECT_EQ(fn.log.back(), "disable 3");
      EXPECT_EQ(fn.cfg[reg / 4], 0u);  // the BAR is cleared again
    } else {
      // The exact match also shows that nothing was mapped.
      EXPECT_EQ(fn.log, (std::vector<std::string>{"enable 3", "enable 4"}));
    }
    resource_list_free(&fn.dinfo.pci.resources);
  }
}

// The tuple claims 0x1000 bytes while the BAR decodes 0x4000, and the resource entry takes the
// BAR's figure. Byte 0x03 lacks the 0x20 bit, so nothing is marked prefetchable.
TEST(cardbus_cis, TheBarsOwnSizeWins) {
  function fn;
  fn.cfg[CARDBUS_CIS_POINTER / 4] = 0x80;
  fn.bar_size[2] = 0x4000;
  fn.put_config(0x80, cis({{0x07, 0x06, 0x03, 0x00, 0x00, 0x10, 0x00, 0x00}}));
  device_t child = cardbus_fn::attach(&fn);
  EXPECT_EQ(cardbus_do_cis(cardbus_fn::bus(), child), 0);
  resource_list_entry *mem = resource_list_find(&fn.dinfo.pci.resources, SYS_RES_MEMORY, 0x18);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->count, 0x4000u);
  EXPECT_EQ(fn.dinfo.mprefetchable, 0);
  resource_list_free(&fn.dinfo.pci.resources);
}

// Each row is read twice. In these rows cardbus_do_cis returns 0 where the parser gives ENXIO or
// EINVAL and passes on -1, so cardbus_parse_cis is called directly to see the parser's own code.
TEST(cardbus_cis, ReadsThatEnd) {
  struct row {
    const char *what;
    uint32_t pointer;
    bytes config;  // at 0x80
    bytes bar1;    // at 0
    bytes rom;
    int parse;     // cardbus_parse_cis
    int do_cis;    // what the bus sees
    const char *msg;
  };
  // One image, flagged as the last, so pointer 0x20000007, which asks for image 2, runs out of
  // images.
  const bytes rom_last = [] {
    bytes r(0x40, 0xFF);
    r[0] = 0x55, r[1] = 0xAA, r[0x18] = 0x1C, r[0x1C + 0x15] = 0x80;
    return r;
  }();
  const row rows[] = {
      {"no CIS pointer", 0, {}, {}, {}, ENXIO, 0, "CIS pointer is 0!\n"},
      {"first tuple not a link target", 0x80, {0x21, 0x01, 0x06, 0xFF, 0x00}, {}, {}, EINVAL, 0,
       "Expecting link target, got 0x21\n"},
      {"a bad link target", 0x80, {0x13, 0x03, 'C', 'I', 'X', 0xFF, 0x00}, {}, {}, EINVAL, 0,
       "Invalid data for CIS Link Target!\n"},
      {"LONGLINK_A", 0x80, cis({{0x11, 0x04, 0, 0, 0, 0}}), {}, {}, -1, -1,
       "TUPLE: LONGLINK_A [4] is unhandled! Bailing..."},
      {"LONGLINK_MFC", 0x80, cis({{0x06, 0x01, 0}}), {}, {}, -1, -1, "TUPLE: LONGLINK_MFC [1] is unhandled!"},
      {"a BAR tuple of 5 bytes", 0x80, cis({{0x07, 0x05, 0x01, 0, 0, 0x10, 0}}), {}, {}, EINVAL, 0,
       "CIS BAR length not 6 (5)\n"},
      {"BAR type 0", 0x80, cis({{0x07, 0x06, 0x00, 0, 0, 0x10, 0, 0}}), {}, {}, EINVAL, 0,
       "Invalid BAR type 0 in CIS\n"},
      {"a chain past configuration space", 0xF0, {}, {}, {}, ENXIO, 0, "Failed to read CIS.\n"},
      {"a chain past the BAR's mapping", 0x0FF8 | 2, {}, {0x13, 0x03, 'C', 'I', 'S'}, {}, ENXIO, 0,
       "Failed to read CIS.\n"},
      {"an I/O BAR", 0x81, {}, {}, {}, ENXIO, 0, "CIS Space is IO, expecting memory.\n"},
      {"a ROM image past the last", 0x20000007, {}, {}, rom_last, ENXIO, 0, "Cannot find CIS in Option ROM\n"},
      {"a bad ROM header", 0x10000007, {}, {}, {0x55, 0xAB}, ENXIO, 0, "Bad header in rom 0: [0] ab55\n"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    function fn;
    fn.cfg[CARDBUS_CIS_POINTER / 4] = c.pointer;
    fn.bar_size[1] = 0x1000;
    fn.bar_size[0] = 0x100;
    fn.bar_io[0] = true;
    fn.bar_size[6] = 0x1000;
    if (!c.config.empty()) fn.put_config(0x80, c.config);
    // The second tuple starts at 0xF5 and claims 0x20 data bytes from 0xF7 to 0x116, beyond the
    // last configuration byte at 0xFF.
    if (c.pointer == 0xF0) fn.put_config(0xF0, {0x13, 0x03, 'C', 'I', 'S', 0x20, 0x20});
    // The bytes fill 0xFF8 to 0xFFC, which leaves three bytes before the 0x1000-byte mapping ends.
    if (!c.bar1.empty()) fn.put_space(1, 0xFF8, c.bar1);
    if (!c.rom.empty()) fn.put_space(6, 0, c.rom);
    device_t child = cardbus_fn::attach(&fn);
    capture::take();
    EXPECT_EQ(cardbus_do_cis(cardbus_fn::bus(), child), c.do_cis);
    std::string out = capture::take();
    EXPECT_NE(out.find(c.msg), std::string::npos) << out;
    resource_list_free(&fn.dinfo.pci.resources);
    // The second read records into the same list, so it must start empty and initialised.
    resource_list_init(&fn.dinfo.pci.resources);
    capture::take();
    EXPECT_EQ(cardbus_parse_cis(cardbus_fn::bus(), child, cardbus_cis_table), c.parse);
    // Every mapping taken was given back.
    const long allocs = std::count_if(fn.log.begin(), fn.log.end(), [](auto &s) { return s.rfind("alloc", 0) == 0; });
    const long releases = std::count_if(fn.log.begin(), fn.log.end(), [](auto &s) { return s.rfind("release", 0) == 0; });
    // The log covers both reads. The test bus logs an alloc even when it refuses it, so equal
    // counts also mean that no mapping was refused.
    EXPECT_EQ(allocs, releases);
    resource_list_free(&fn.dinfo.pci.resources);
  }
}

}  // namespace
