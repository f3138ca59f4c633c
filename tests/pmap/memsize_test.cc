// Memory sizing: the BIOS memory map and the settings that trim it, the
// page test, and the lists of usable and dumpable ranges.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pmap_fixture.h"
#include "machine/memsize.h"
#include "machine/pmap.h"

namespace {

using pairs = std::vector<std::pair<uint32_t, uint32_t>>;
constexpr uint32_t MiB = 1u << 20;

pairs map_pairs(const uint32_t *physmap, int idx) {
  pairs r;
  for (int i = 0; i <= idx; i += 2) r.emplace_back(physmap[i], physmap[i + 1]);
  return r;
}

pairs avail_pairs(const vm_paddr_t *list) {
  pairs r;
  for (int i = 0; i < PHYS_AVAIL_SIZE && list[i + 1] != 0; i += 2)
    r.emplace_back(static_cast<uint32_t>(list[i]), static_cast<uint32_t>(list[i + 1]));
  return r;
}

struct map_case {
  const char *name;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> env;
  uint32_t howto;
  pairs want;
  u_int basemem;
  const char *message;  // must appear, or nullptr
  const char *absent;   // must not appear, or nullptr
};

const map_case kMapCases[] = {
    {"default map of 64 MiB", {}, {}, 0, {{0, 0x9fc00}, {MiB, 64 * MiB}}, 639, nullptr, "Preposterous"},
    {"641 KiB base memory is cut to 640",
     {{"bios.basemem", "641"}}, {}, 0, {{0, 0x9fc00}, {MiB, 64 * MiB}}, 640,
     "Preposterous BIOS basemem of 641K, truncating to 640K\n", nullptr},
    {"no entry at 0 gives 640 without int 0x12",
     {{"bios.e820", "0x100000:0x1000000:1"}}, {"hw.hasbrokenint12=1"}, 0, {{0, 640 * 1024}, {MiB, 64 * MiB}}, 640,
     nullptr, "Preposterous"},
    {"broken int 0x12 takes the end of the range at 0",
     {{"bios.e820", "0:0x9f000:1,0x100000:0x1000000:1"}}, {"hw.hasbrokenint12=1"}, 0,
     {{0, 0x9f000}, {MiB, 17 * MiB}}, 636, nullptr, nullptr},
    {"adjacent ranges merge, reserved and empty ones are skipped",
     {{"bios.e820", "0:0x9fc00:1,0x100000:0x100000:1,0x200000:0x300000:1,0x500000:0:1,0x600000:0x100000:2"}}, {},
     0, {{0, 0x9fc00}, {MiB, 5 * MiB}}, 639, nullptr, nullptr},
    {"an overlapping range is dropped (and said so when verbose)",
     {{"bios.e820", "0:0x9fc00:1,0x100000:0x1000000:1,0x800000:0x100000:1,0x2000000:0x100000:1"}}, {}, RB_VERBOSE,
     {{0, 0x9fc00}, {MiB, 17 * MiB}, {32 * MiB, 33 * MiB}}, 639,
     "Overlapping or non-montonic memory region, ignoring second region\n", nullptr},
    {"the overlap message needs verbose",
     {{"bios.e820", "0:0x9fc00:1,0x100000:0x1000000:1,0x800000:0x100000:1"}}, {}, 0,
     {{0, 0x9fc00}, {MiB, 17 * MiB}}, 639, nullptr, "Overlapping"},
    {"memory above 4 GB is ignored",
     {{"bios.e820", "0:0x9fc00:1,0x100000:0x1000000:1,0x100000000:0x40000000:1"}}, {}, 0,
     {{0, 0x9fc00}, {MiB, 17 * MiB}}, 639, "1048576K of memory above 4GB ignored\n", nullptr},
    {"a range that runs past 4 GB ends at the last page below it",
     {{"bios.e820", "0:0x9fc00:1,0xff000000:0x2000000:1"}}, {}, 0, {{0, 0x9fc00}, {0xff000000, 0xfffff000}}, 639,
     nullptr, nullptr},
    {"so does one that extends the last range past 4 GB",
     {{"bios.e820", "0:0x9fc00:1,0x100000:0x1000000:1,0x1100000:0x100000000:1"}}, {}, 0,
     {{0, 0x9fc00}, {MiB, 0xfffff000}}, 639, nullptr, nullptr},
    {"a range starting in the last page below 4 GB is empty",
     {{"bios.e820", "0:0x9fc00:1,0x100000:0x1000000:1,0xfffff800:0x1000:1"}}, {}, 0,
     {{0, 0x9fc00}, {MiB, 17 * MiB}}, 639, nullptr, nullptr},
    {"the ninth range ends the map",
     {{"bios.e820",
       "0:0x9fc00:1,0x100000:0x100000:1,0x300000:0x100000:1,0x500000:0x100000:1,0x700000:0x100000:1,"
       "0x900000:0x100000:1,0xb00000:0x100000:1,0xd00000:0x100000:1,0xf00000:0x100000:1,0x1100000:0x100000:1"}},
     {}, 0,
     {{0, 0x9fc00}, {MiB, 2 * MiB}, {3 * MiB, 4 * MiB}, {5 * MiB, 6 * MiB}, {7 * MiB, 8 * MiB}, {9 * MiB, 10 * MiB},
      {11 * MiB, 12 * MiB}, {13 * MiB, 14 * MiB}},
     639, "Too many segments in the physical address map, giving up\n", nullptr},
    {"hw.physmem above the map stretches the last range",
     {}, {"hw.physmem=80M"}, RB_VERBOSE, {{0, 0x9fc00}, {MiB, 80 * MiB}}, 639,
     "Physical memory use set to 81920K\n", nullptr},
    {"hw.physmem below the map keeps the map",
     {}, {"hw.physmem=32M"}, 0, {{0, 0x9fc00}, {MiB, 64 * MiB}}, 639, nullptr, "Physical memory use"},
    {"without a map E801 16000 KiB becomes 15360",
     {{"bios.e820", "none"}, {"bios.e801", "16000"}}, {}, 0, {{0, 639 * 1024}, {MiB, MiB + 15360 * 1024}}, 639,
     nullptr, nullptr},
    {"E801 blocks above 16 MiB count",
     {{"bios.e820", "none"}, {"bios.e801", "48128"}}, {}, 0, {{0, 639 * 1024}, {MiB, MiB + 48128 * 1024}}, 639,
     nullptr, nullptr},
    {"without E801 the CMOS bytes give extended memory",
     {{"bios.e820", "none"}, {"bios.e801", "none"}, {"bios.cmos_extmem", "30000"}}, {}, 0,
     {{0, 639 * 1024}, {MiB, MiB + 30000 * 1024}}, 639, nullptr, nullptr},
    {"a map with no range at 0 falls back as well",
     {{"bios.e820", "0x100000:0x1000000:1"}, {"bios.e801", "8192"}}, {}, 0, {{0, 639 * 1024}, {MiB, 9 * MiB}}, 639,
     nullptr, nullptr},
};

class MemsizeMap : public ::testing::TestWithParam<map_case> {};

TEST_P(MemsizeMap, BuildsTheSegmentMap) {
  const map_case &c = GetParam();
  early_kernel k(c.settings, c.env, c.howto, 64u << 20);
  uint32_t physmap[PHYSMAP_SIZE];
  int idx = memsize_physmap(physmap);
  EXPECT_EQ(map_pairs(physmap, idx), c.want);
  EXPECT_EQ(basemem, c.basemem);
  std::string out = msgbuf_text();
  if (c.message != nullptr) EXPECT_NE(out.find(c.message), std::string::npos) << out;
  if (c.absent != nullptr) EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Maps, MemsizeMap, ::testing::ValuesIn(kMapCases),
                         [](const auto &info) {
                           std::string n;
                           for (const char *p = info.param.name; *p; p++)
                             n += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return n;
                         });

TEST(MemsizeMap, MaxmemFollowsHwPhysmem) {
  {
    early_kernel k({}, {"hw.physmem=32M"}, 0, 64u << 20);
    uint32_t physmap[PHYSMAP_SIZE];
    memsize_physmap(physmap);
    EXPECT_EQ(Maxmem, 32 * MiB / PAGE_SIZE + 0L);
  }
  {
    early_kernel k({}, {}, 0, 64u << 20);
    uint32_t physmap[PHYSMAP_SIZE];
    memsize_physmap(physmap);
    EXPECT_EQ(Maxmem, 64 * MiB / PAGE_SIZE + 0L);
  }
}

TEST(MemsizeMap, PanicOnNmiTakesOnlyAWholeNumber) {
  const struct {
    const char *value;
    int want;
  } cases[] = {{"0", 0}, {"0x10", 16}, {"7x", 1}, {"", 1}};
  for (auto &c : cases) {
    early_kernel k({}, {std::string("machdep.panic_on_nmi=") + c.value});
    panic_on_nmi = 1;
    uint32_t physmap[PHYSMAP_SIZE];
    memsize_physmap(physmap);
    EXPECT_EQ(panic_on_nmi, c.want) << c.value;
  }
}

// ---- the page test -----------------------------------------------------------

struct fake_word {
  uint32_t value;
  uint32_t stuck_set, stuck_clear;  // bits that read as 1 / as 0
};
uint32_t fake_rd(void *w) {
  auto *f = static_cast<fake_word *>(w);
  return (f->value | f->stuck_set) & ~f->stuck_clear;
}
void fake_wr(void *w, uint32_t v) { static_cast<fake_word *>(w)->value = v; }

TEST(MemsizePageTest, StuckBitsFailAndTheWordIsPutBack) {
  const struct {
    uint32_t set, clear;
    bool ok;
  } cases[] = {{0, 0, true}, {0x1, 0, false}, {0x80000000, 0, false}, {0, 0x2, false}, {0, 0x40000000, false}};
  for (auto &c : cases) {
    fake_word w{0x12345678, c.set, c.clear};
    uint32_t before = fake_rd(&w);
    EXPECT_EQ(memsize_page_test(fake_rd, fake_wr, &w), c.ok) << std::hex << c.set << " " << c.clear;
    EXPECT_EQ(fake_rd(&w), before);
  }
}

// ---- the usable and dumpable lists -------------------------------------------

vm_paddr_t bad_page;
bool page_ok(vm_paddr_t pa) { return pa != bad_page; }

struct avail_case {
  const char *name;
  pairs map;
  long maxmem_pages;
  vm_paddr_t first;
  std::vector<std::string> env;
  vm_paddr_t bad;
  pairs want_phys;  // before the message buffer is taken from the last pair
  pairs want_dump;
  const char *message;
};

const avail_case kAvailCases[] = {
    {"page 0 and the kernel are left out; the message buffer tops the last range",
     {{0, 0x9f000}, {MiB, 16 * MiB}}, 16 * MiB / PAGE_SIZE, 0x600000, {}, ~0u,
     {{0x1000, 0x9f000}, {MiB, 4 * MiB}, {0x600000, 16 * MiB}},
     {{0, 0x9f000}, {MiB, 16 * MiB}}, nullptr},
    {"a bad page is in neither list",
     {{0, 0x9f000}, {MiB, 16 * MiB}}, 16 * MiB / PAGE_SIZE, 0x400000, {}, 0x200000,
     {{0x1000, 0x9f000}, {MiB, 0x200000}, {0x201000, 16 * MiB}},
     {{0, 0x9f000}, {MiB, 0x200000}, {0x201000, 16 * MiB}}, nullptr},
    {"the dcons range is only dumped",
     {{0, 0x9f000}, {MiB, 16 * MiB}}, 16 * MiB / PAGE_SIZE, 0x400000, {"dcons.addr=0x200800", "dcons.size=0x2000"},
     ~0u, {{0x1000, 0x9f000}, {MiB, 0x200000}, {0x203000, 16 * MiB}},
     {{0, 0x9f000}, {MiB, 16 * MiB}}, nullptr},
    {"a last range under 0x9000 bytes is dropped",
     {{0, 0x9f000}, {MiB, 16 * MiB}, {32 * MiB, 32 * MiB + 0x9000}}, 64 * MiB / PAGE_SIZE, 0x400000, {}, ~0u,
     {{0x1000, 0x9f000}, {MiB, 16 * MiB}}, {{0, 0x9f000}, {MiB, 16 * MiB}, {32 * MiB, 32 * MiB + 0x9000}}, nullptr},
    {"a last range of ten pages is kept",
     {{0, 0x9f000}, {MiB, 16 * MiB}, {32 * MiB, 32 * MiB + 0xa000}}, 64 * MiB / PAGE_SIZE, 0x400000, {}, ~0u,
     {{0x1000, 0x9f000}, {MiB, 16 * MiB}, {32 * MiB, 32 * MiB + 0xa000}},
     {{0, 0x9f000}, {MiB, 16 * MiB}, {32 * MiB, 32 * MiB + 0xa000}}, nullptr},
    {"Maxmem cuts the map",
     {{0, 0x9f000}, {MiB, 16 * MiB}}, 8 * MiB / PAGE_SIZE, 0x400000, {}, ~0u,
     {{0x1000, 0x9f000}, {MiB, 8 * MiB}}, {{0, 0x9f000}, {MiB, 8 * MiB}}, nullptr},
    {"a fifth hole ends the usable list",
     {{0, 0x9f000}, {MiB, 2 * MiB}, {3 * MiB, 4 * MiB}, {5 * MiB, 6 * MiB}, {7 * MiB, 8 * MiB}},
     8 * MiB / PAGE_SIZE, 0x400000, {}, ~0u,
     {{0x1000, 0x9f000}, {MiB, 2 * MiB}, {3 * MiB, 4 * MiB}, {5 * MiB, 6 * MiB}},
     {{0, 0x9f000}, {MiB, 2 * MiB}, {3 * MiB, 4 * MiB}, {5 * MiB, 6 * MiB}},
     "Too many holes in the physical address space, giving up\n"},
    // Each later range is left at its first page, which the dump list
    // (not split by the kernel image and dcons holes) still takes.
    {"a full usable list ends each later range after its first page",
     {{0, 0x9f000}, {MiB, 16 * MiB}, {20 * MiB, 24 * MiB}, {28 * MiB, 32 * MiB}}, 32 * MiB / PAGE_SIZE, 0x600000,
     {"dcons.addr=0x800000", "dcons.size=0x2000"}, ~0u,
     {{0x1000, 0x9f000}, {MiB, 4 * MiB}, {6 * MiB, 8 * MiB}, {8 * MiB + 0x2000, 16 * MiB}},
     {{0, 0x9f000}, {MiB, 16 * MiB}, {20 * MiB, 20 * MiB + 0x1000}, {28 * MiB, 28 * MiB + 0x1000}},
     "Too many holes in the physical address space, giving up\n"
     "Too many holes in the physical address space, giving up\n"},
};

class MemsizeAvail : public ::testing::TestWithParam<avail_case> {};

TEST_P(MemsizeAvail, BuildsTheLists) {
  const avail_case &c = GetParam();
  early_kernel k({}, c.env);
  uint32_t physmap[PHYSMAP_SIZE] = {};
  int idx = -2;
  for (auto &p : c.map) {
    idx += 2;
    physmap[idx] = p.first;
    physmap[idx + 1] = p.second;
  }
  Maxmem = c.maxmem_pages;
  bad_page = c.bad;
  memsize_avail(physmap, idx, c.first, page_ok);

  pairs phys = avail_pairs(phys_avail);
  ASSERT_FALSE(phys.empty());
  // The message buffer comes off the top of the last usable range.
  EXPECT_EQ(avail_end, c.want_phys.back().second - MSGBUF_BYTES);
  EXPECT_EQ(phys.back().second, avail_end);
  EXPECT_EQ(Maxmem, static_cast<long>(c.want_phys.back().second / PAGE_SIZE));
  phys.back().second += MSGBUF_BYTES;
  EXPECT_EQ(phys, c.want_phys);
  EXPECT_EQ(avail_pairs(dump_avail), c.want_dump);
  int pages = 0;
  for (auto &p : c.want_phys) pages += static_cast<int>((p.second - p.first) / PAGE_SIZE);
  EXPECT_EQ(physmem, pages);
  std::string out = msgbuf_text();
  if (c.message != nullptr) EXPECT_NE(out.find(c.message), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Lists, MemsizeAvail, ::testing::ValuesIn(kAvailCases),
                         [](const auto &info) {
                           std::string n;
                           for (const char *p = info.param.name; *p; p++)
                             n += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return n;
                         });

}  // namespace
