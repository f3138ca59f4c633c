// The volume descriptor scan and the choice between plain ISO 9660, Rock
// Ridge, Joliet and High Sierra, on images written by xorriso and patched
// where xorriso cannot write the case.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <set>

#include "cd9660_image.h"
#include "iso_fixture.h"
#include "isofs/cd9660/iso.h"
#include "kmem_hooks.h"
#include "sys/errno.h"
#include "sys/iconv.h"
#include "sys/kernel.h"

using namespace isotest;

namespace {

// Built once for the suite and copied into img by SetUp, so one test's patches do not reach the
// next. It stays empty when xorriso is missing, which SetUp takes as the sign to skip.
std::vector<uint8_t> rr_joliet_image;

// A test patches img first and mounts after: the first mount copies img.bytes to a disk kept in d,
// and later patches to img no longer reach that disk. mp and imp are non-null only while a volume
// is mounted.
class VolumeTest : public IsoMount {
 protected:
  static void SetUpTestSuite() {
    if (!have_xorriso()) return;
    rr_joliet_image = xorriso_image({"-R", "-J"}, [](const std::string &d) {
      std::ofstream(d + "/README") << "hello\n";
    });
  }
  void SetUp() override {
    IsoMount::SetUp();
    if (rr_joliet_image.empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
    img.bytes = rr_joliet_image;
  }
  // The volume is unmounted before the base class puts back process 0's table. After a skipped
  // SetUp mp is null and drop does nothing.
  void TearDown() override {
    drop();
    IsoMount::TearDown();
  }
  // Mounts the image (as patched so far) with the options of the flags.
  int mount(int flags, int ssector = 0, bool sets = true) {
    // A test that needs the read log or a failing offset makes d itself beforehand; the disk is
    // then used as it is.
    if (d == nullptr) d = disk(img.bytes);
    Options opts = flag_options(flags);
    if (ssector != 0) opts.push_back({"ssector", std::to_string(ssector)});
    if (sets) {
      opts.push_back({"cs_disk", "UTF-16BE"});
      opts.push_back({"cs_local", "ISO-8859-1"});
    }
    int error = IsoMount::mount(opts, &mp);
    imp = error == 0 ? volume(mp) : nullptr;
    return error;
  }
  // Clearing mp makes a second call do nothing, so a test may drop its volume itself and still
  // pass through TearDown. A test that mounts twice must drop in between, or the first mount would
  // be lost.
  void drop() {
    if (mp != nullptr) unmount(mp);
    mp = nullptr;
    imp = nullptr;
  }
  // The root extent of a descriptor.
  uint32_t root_of(int sector) { return iso_le32(img.sector(sector) + ISO_VD_ROOT + 2); }

  Image img;
  test_disk *d = nullptr;
  struct mount *mp = nullptr;
  cd9660_volume *imp = nullptr;
};

constexpr int kPrimary = 16, kSupplementary = 17;

// For a case that expects an error, the kind, level, root sector and block size are not compared.
struct DescriptorCase {
  const char *name;
  int flags;
  void (*patch)(Image &);
  int error;
  cd9660_kind kind;
  int joliet_level;
  int root_sector;  // the descriptor whose root the volume uses
  int block_size;
};

void no_patch(Image &) {}
// Bit 0 marks the escape sequences as unregistered. The cases below expect such a descriptor to be
// passed over unless CD9660_BROKENJOLIET is given.
void flag_joliet(Image &img) { img.sector(kSupplementary)[ISO_VD_FLAGS] |= 1; }
// The field holds the number in both byte orders, little-endian first: 512 is written as 00 02 02
// 00.
void block_size(Image &img, uint16_t size) {
  uint8_t *p = img.sector(kPrimary) + ISO_VD_BLOCK_SIZE;
  p[0] = uint8_t(size), p[1] = uint8_t(size >> 8), p[2] = uint8_t(size >> 8), p[3] = uint8_t(size);
}
// Byte 0 is the type, so this spoils the first letter of the mark. The primary before it stays
// intact, yet the mount is expected to fail.
void no_cd001(Image &img) { img.sector(kSupplementary)[1] = 'X'; }
void no_primary(Image &img) { img.sector(kPrimary)[0] = 3; }

// The refused block sizes differ in kind: 256 is a power of two but smaller than the disk's
// 512-byte sector, while 3072 is large enough but no power of two.
const DescriptorCase kDescriptorCases[] = {
    {"rock_ridge_beats_joliet", 0, no_patch, 0, CD9660_FT_RRIP, 0, kPrimary, 2048},
    {"norrip_uses_joliet", CD9660_NORRIP, no_patch, 0, CD9660_FT_DEFAULT, 3, kSupplementary, 2048},
    {"norrip_nojoliet_primary", CD9660_NORRIP | CD9660_NOJOLIET, no_patch, 0, CD9660_FT_DEFAULT, 0,
     kPrimary, 2048},
    {"norrip_gens_as_recorded", CD9660_NORRIP | CD9660_GENS | CD9660_NOJOLIET, no_patch, 0,
     CD9660_FT_9660, 0, kPrimary, 2048},
    {"gens_cleared_by_rock_ridge", CD9660_GENS, no_patch, 0, CD9660_FT_RRIP, 0, kPrimary, 2048},
    {"flagged_joliet_ignored", CD9660_NORRIP, flag_joliet, 0, CD9660_FT_DEFAULT, 0, kPrimary, 2048},
    {"flagged_joliet_brokenjoliet", CD9660_NORRIP | CD9660_BROKENJOLIET, flag_joliet, 0,
     CD9660_FT_DEFAULT, 3, kSupplementary, 2048},
    {"block_size_256", CD9660_NORRIP, [](Image &i) { block_size(i, 256); }, EINVAL,
     CD9660_FT_DEFAULT, 0, 0, 0},
    {"block_size_3072", CD9660_NORRIP, [](Image &i) { block_size(i, 3072); }, EINVAL,
     CD9660_FT_DEFAULT, 0, 0, 0},
    {"block_size_512", CD9660_NORRIP | CD9660_NOJOLIET, [](Image &i) { block_size(i, 512); }, 0,
     CD9660_FT_DEFAULT, 0, kPrimary, 512},
    {"no_cd001_mark", 0, no_cd001, EINVAL, CD9660_FT_DEFAULT, 0, 0, 0},
    {"no_primary", 0, no_primary, EINVAL, CD9660_FT_DEFAULT, 0, 0, 0},
};

class DescriptorTest : public VolumeTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorTest, ChoosesRootAndKind) {
  const DescriptorCase &c = GetParam();
  c.patch(img);
  // Read after the patch and from the image itself, so the test does not depend on where xorriso
  // places the directories.
  uint32_t want_root = c.root_sector != 0 ? root_of(c.root_sector) : 0;
  ASSERT_EQ(mount(c.flags), c.error);
  if (c.error != 0) {
    EXPECT_EQ(imp, nullptr);
    return;
  }
  EXPECT_EQ(imp->iso_ftype, c.kind);
  EXPECT_EQ(imp->joliet_level, c.joliet_level);
  EXPECT_EQ(uint32_t(imp->root_extent), want_root);
  EXPECT_EQ(imp->logical_block_size, c.block_size);
  // The shift must agree with the size: 11 for 2048, 9 for 512.
  EXPECT_EQ(1 << imp->im_bshift, c.block_size);
  // The flag only helps to choose the descriptor; it must not remain on the volume, even in the
  // case that passes it.
  EXPECT_EQ(imp->im_flags & CD9660_BROKENJOLIET, 0);
  EXPECT_EQ(imp->volume_space_size, int(img.bytes.size() / 2048));
}

// gtest accepts only letters, digits and underscores in these names, and no two may be equal.
INSTANTIATE_TEST_SUITE_P(Images, DescriptorTest, ::testing::ValuesIn(kDescriptorCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VolumeTest, RockRidgeMountLogsWhenVerbose) {
  kmem::log().clear();
  int saved = bootverbose;
  bootverbose = 1;
  ASSERT_EQ(mount(0), 0);
  drop();
  ASSERT_EQ(mount(CD9660_NORRIP), 0);
  bootverbose = saved;
  // The whole log is compared, so each mount must report just the extension it chose.
  std::vector<std::pair<int, std::string>> want = {
      {6, "cd9660: RockRidge Extension\n"}, {6, "cd9660: Joliet Extension (Level 3)\n"}};
  EXPECT_EQ(kmem::log(), want);
  EXPECT_EQ(imp->rr_skip0, 0);
}

// Sectors 16..99 after the start sector, and nothing beyond, when no
// terminator ends the scan early; the start sector counts in the size.
TEST_F(VolumeTest, StartSectorShiftsTheScan) {
  std::vector<uint8_t> primary(img.sector(kPrimary), img.sector(kPrimary) + 2048);
  // Descriptors fill 116 to 209, past the expected end at 199, so a scan that ran on would find
  // valid marks there and show up in the log. None of them is a terminator.
  img.bytes.assign(210 * 2048, 0);
  for (int s = 116; s < 210; s++) {
    uint8_t *vd = img.sector(s);
    vd[0] = 3;  // a descriptor of no interest
    std::memcpy(vd + 1, "CD001", 5);
  }
  std::memcpy(img.sector(150), primary.data(), primary.size());
  d = disk(img.bytes);
  // Reads made while the disk was being set up must not count as part of the scan.
  d->log.clear();
  ASSERT_EQ(mount(CD9660_NORRIP, 100), 0);
  std::vector<int64_t> read = sectors_read(d);
  std::set<int64_t> scanned(read.begin(), read.end());
  scanned.erase(iso_le32(primary.data() + ISO_VD_ROOT + 2));  // nothing else is read
  ASSERT_FALSE(scanned.empty());
  EXPECT_EQ(*scanned.begin(), 116);
  EXPECT_EQ(*scanned.rbegin(), 199);
  // 199 - 116 + 1 sectors, with repeated reads counted once.
  EXPECT_EQ(scanned.size(), 84u);
  EXPECT_EQ(imp->volume_space_size, int(iso_le32(primary.data() + ISO_VD_SPACE)) + 100);
}

TEST_F(VolumeTest, HighSierraVolume) {
  // A High Sierra primary: type at 8, "CDROM" at 9, its own field offsets.
  std::vector<uint8_t> iso(img.sector(kPrimary), img.sector(kPrimary) + 2048);
  uint8_t *vd = img.sector(kPrimary);
  std::memset(vd, 0, 2048);
  vd[HS_VD_TYPE] = ISO_VD_PRIMARY;
  std::memcpy(vd + 9, "CDROM", 5);
  // Eight bytes take both byte orders of a 32-bit number; the block size below needs four for its
  // 16 bits.
  std::memcpy(vd + HS_VD_SPACE, iso.data() + ISO_VD_SPACE, 8);
  std::memcpy(vd + HS_VD_BLOCK_SIZE, iso.data() + ISO_VD_BLOCK_SIZE, 4);
  std::memcpy(vd + HS_VD_ROOT, iso.data() + ISO_VD_ROOT, ISO_ROOT_RECORD);
  // The Joliet descriptor gives way to a terminator in the High Sierra layout, which ends the scan
  // right after the primary.
  uint8_t *term = img.sector(kSupplementary);
  std::memset(term, 0, 2048);
  term[HS_VD_TYPE] = ISO_VD_END;
  std::memcpy(term + 9, "CDROM", 5);
  ASSERT_EQ(mount(CD9660_NORRIP), 0);
  EXPECT_EQ(imp->iso_ftype, CD9660_FT_HSIERRA);
  EXPECT_EQ(uint32_t(imp->root_extent), iso_le32(iso.data() + ISO_VD_ROOT + 2));
}

TEST_F(VolumeTest, ReadErrorsEndTheMount) {
  d = disk(img.bytes);
  // fail_at is a byte offset: sector 17 starts at 34816.
  d->fail_at = kSupplementary * 2048;
  EXPECT_EQ(mount(0), EIO);
  EXPECT_EQ(imp, nullptr);
  // The root directory's block, read by the Rock Ridge probe.
  d->fail_at = int64_t(iso_le32(img.sector(kPrimary) + ISO_VD_ROOT + 2)) * 2048;
  EXPECT_EQ(mount(0), EIO);
  EXPECT_EQ(imp, nullptr);
  // Nothing stayed open: the disk mounts once it reads again.
  d->fail_at = -1;
  EXPECT_EQ(mount(0), 0);
}

// A read-write request is refused before the disk is touched.
TEST_F(VolumeTest, ReadWriteIsRefusedBeforeAnyRead) {
  d = disk(img.bytes);
  d->log.clear();
  struct mount *rw;
  // Calls the base mount directly because the one above takes no mount flags; the 0 leaves
  // MF_READ_ONLY unset. A failed mount leaves nothing to undo.
  EXPECT_EQ(IsoMount::mount({}, &rw, 0), EROFS);
  EXPECT_TRUE(d->log.empty());
}

// A stand-in conversion service that counts its handles.
struct CountingService {
  static inline int opened, closed;
  static inline std::vector<std::pair<std::string, std::string>> sets;
  static int open(const char *to, const char *from, void **handle) {
    sets.emplace_back(to, from);
    *handle = reinterpret_cast<void *>(uintptr_t(++opened));
    return 0;
  }
  static int close(void *) {
    closed++;
    return 0;
  }
  static inline iconv_functions table = {open, close, nullptr, nullptr, nullptr, nullptr};
};

TEST_F(VolumeTest, KiconvOpensTwoHandlesAndClosesThem) {
  CountingService::opened = CountingService::closed = 0;
  CountingService::sets.clear();
  ASSERT_EQ(mount(CD9660_KICONV), 0);  // no service: no handles
  EXPECT_EQ(imp->im_d2l, nullptr);
  drop();

  cd9660_iconv = &CountingService::table;
  ASSERT_EQ(mount(CD9660_KICONV), 0);
  EXPECT_NE(imp->im_d2l, nullptr);
  EXPECT_NE(imp->im_l2d, nullptr);
  EXPECT_EQ(CountingService::opened, 2);
  // Disk-to-local first: to the local set (ISO-8859-1) from the disk set.
  std::vector<std::pair<std::string, std::string>> want = {{"ISO-8859-1", "UTF-16BE"},
                                                           {"UTF-16BE", "ISO-8859-1"}};
  EXPECT_EQ(CountingService::sets, want);
  EXPECT_EQ(CountingService::closed, 0);
  drop();
  EXPECT_EQ(CountingService::closed, 2);

  // With a service present but neither character set named, the mount must fail.
  EXPECT_EQ(mount(CD9660_KICONV, 0, false), EINVAL);
  // The pointer is global; it is cleared only after the last volume using the service has been
  // dropped.
  cd9660_iconv = nullptr;
}

}  // namespace
