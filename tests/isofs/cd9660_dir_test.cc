// Directory search and listing on xorriso images: versions and associated
// files on plain volumes (byte patches, since xorriso writes neither), the
// offset cache, Rock Ridge relocation, and listings cut by a small buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cd9660_image.h"
#include "iso_fixture.h"
#include "isofs/cd9660/cd9660_bio.h"
#include "sys/pcpu.h"
#include "kernel_names.h"
#include "isofs/cd9660/cd9660_lookup.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/uio.h"

using namespace isotest;

namespace {

std::vector<uint8_t> plain_image, rr_image, joliet_image;

void tree(const std::string &d) {
  for (const char *f : {"README", "FILE.TXT", "FILE.TYT", "FOO", "FOP", "ZED.DAT"})
    std::ofstream(d + "/" + f) << f << "\n";
  std::string deep = d + "/DIR";
  for (const char *c : {"", "/A", "/B", "/C", "/D", "/E", "/F", "/G", "/H"}) {
    deep += c;
    mkdir(deep.c_str(), 0755);
  }
  std::ofstream(deep + "/LEAF") << "leaf\n";
}

// Renames a record's identifier in place (same length) and sets its flags.
void patch_record(Image &img, uint32_t extent, uint32_t size, const std::string &from,
                  const std::string &to, uint8_t set_flags = 0) {
  bool done = false;
  walk_dir(img, extent, size, [&](const uint8_t *rec, uint32_t addr) {
    std::string id(reinterpret_cast<const char *>(rec + ISO_DR_NAME), rec[ISO_DR_NAMELEN]);
    if (done || id != from) return;
    uint8_t *r = img.bytes.data() + addr;
    std::memcpy(r + ISO_DR_NAME, to.data(), to.size());
    r[ISO_DR_FLAGS] |= set_flags;
    done = true;
  });
  ASSERT_TRUE(done) << from;
}

class DirTest : public IsoMount {
 protected:
  static void SetUpTestSuite() {
    if (!have_xorriso()) return;
    plain_image = xorriso_image({}, tree);
    // Deep trees are relocated only when a relocation directory is named.
    rr_image = xorriso_image({"-R", "-rr_reloc_dir", "rr_moved"}, tree);
    joliet_image = xorriso_image({"-J", "-input-charset", "UTF-8"}, [](const std::string &d) {
      for (const char *f : {"Mixed Case.txt", "\xc3\x89t\xc3\xa9.txt", "\xe4\xb8\xad.txt"})
        std::ofstream(d + "/" + f) << "j\n";
    });
  }
  void SetUp() override {
    IsoMount::SetUp();
    if (plain_image.empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  }
  void TearDown() override {
    if (mp != nullptr) unmount(mp);
    IsoMount::TearDown();
  }
  // Mounts an image; plain images get two versions of FILE.TXT and an
  // associated file FOO beside the plain FOO.
  void mount(const std::vector<uint8_t> &bytes, int flags) {
    img.bytes = bytes;
    if (&bytes == &plain_image) {
      const uint8_t *root = img.sector(16) + ISO_VD_ROOT;
      uint32_t ext = iso_le32(root + ISO_DR_EXTENT), size = iso_le32(root + ISO_DR_SIZE);
      patch_record(img, ext, size, "FILE.TXT;1", "FILE.TXT;2");
      patch_record(img, ext, size, "FILE.TYT;1", "FILE.TXT;1");
      patch_record(img, ext, size, "FOO.;1", "FOO.;1", ISO_FLAG_ASSOC);
      patch_record(img, ext, size, "FOP.;1", "FOO.;1");
    }
    if (mp != nullptr) unmount(mp);
    ASSERT_EQ(mount_image(img.bytes, flags, &mp, {}, &d), 0);
    imp = volume(mp);
    root = {};
    root.i_mnt = imp;
    root.iso_start = imp->root_extent + imp->root[ISO_DR_EXTATTR];
    root.i_size = uint32_t(imp->root_size);
    root.i_number = isodirino(imp->root, imp);
  }
  // Names of a listing made in reads of room bytes each.
  std::vector<std::string> list(cd9660_node *dir, int room = 4096, int *error = nullptr) {
    std::vector<std::string> names;
    int64_t offset = 0;
    for (int rounds = 0; rounds < 100; rounds++) {
      std::vector<char> buf(room);
      iovec iov = {buf.data(), uint32_t(room)};
      uio u = {&iov, 1, offset, room, SEG_SYS, DIR_READ, nullptr};
      int eof = 0;
      uint32_t *cookies = nullptr;
      int ncookies = 0;
      int e = cd9660_readdir_walk(dir, &u, &eof, &cookies, &ncookies);
      if (error != nullptr) *error = e;
      if (e != 0) break;
      int got = room - u.remaining;
      int n = 0;
      for (int at = 0; at < got; n++) {
        auto *d = reinterpret_cast<dirent *>(buf.data() + at);
        names.emplace_back(d->d_name, d->d_namlen);
        at += d->d_reclen;
      }
      EXPECT_EQ(n, ncookies);
      if (ncookies > 0) EXPECT_EQ(int64_t(cookies[ncookies - 1]), u.offset);
      kern_free(cookies, M_TEMP);
      if (eof || got == 0) break;
      offset = u.offset;
    }
    return names;
  }
  int search(cd9660_node *dir, const std::string &name, iso_lookup_result *r,
             int how = ISO_LOOKUP_PLAIN | ISO_LOOKUP_FINAL) {
    r->stats = &stats;
    return cd9660_dirsearch(dir, name.data(), int(name.size()), how, r);
  }
  std::string found_id(const iso_lookup_result &r) {
    return std::string(reinterpret_cast<const char *>(r.ep + ISO_DR_NAME), r.ep[ISO_DR_NAMELEN]);
  }

  Image img;
  test_disk *d = nullptr;
  struct mount *mp = nullptr;
  cd9660_volume *imp = nullptr;
  cd9660_node root{};
  iso_lookup_stats stats{};
};

TEST_F(DirTest, PlainListingMergesVersionsAndAssociatedFiles) {
  mount(plain_image, CD9660_NORRIP);
  EXPECT_EQ(list(&root), (std::vector<std::string>{".", "..", "dir", "file.txt", "=foo", "foo",
                                                   "readme", "zed.dat"}));
  // A reader with room for one entry at a time sees the same.
  EXPECT_EQ(list(&root, 24), list(&root));
}

TEST_F(DirTest, GensListsEveryVersion) {
  mount(plain_image, CD9660_NORRIP | CD9660_GENS);
  auto names = list(&root);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "DIR", "FILE.TXT;2", "FILE.TXT;1",
                                             "=FOO.;1", "FOO.;1", "README.;1", "ZED.DAT;1"}));
}

TEST_F(DirTest, SmallBufferReturnsNothingWithoutError) {
  mount(plain_image, CD9660_NORRIP);
  // From the record after "DIR": FILE.TXT needs 20 bytes.
  int64_t at = -1;
  int n = 0;
  walk_dir(img, uint32_t(root.iso_start), uint32_t(root.i_size), [&](const uint8_t *, uint32_t addr) {
    if (n++ == 3) at = addr - int64_t(root.iso_start) * 2048;
  });
  ASSERT_GT(at, 0);
  std::vector<char> buf(16);
  iovec iov = {buf.data(), 16};
  uio u = {&iov, 1, at, 16, SEG_SYS, DIR_READ, nullptr};
  int eof = 1;
  EXPECT_EQ(cd9660_readdir_walk(&root, &u, &eof, nullptr, nullptr), 0);
  EXPECT_EQ(u.remaining, 16);
  EXPECT_EQ(eof, 0);
  EXPECT_EQ(u.offset, at);
}

TEST_F(DirTest, PlainLookup) {
  mount(plain_image, CD9660_NORRIP);
  struct {
    const char *name;
    int error;
    const char *id;
    uint8_t flags;
  } cases[] = {
      {"readme", 0, "README.;1", 0},
      {"README.;1", 0, "README.;1", 0},
      {"README;1", ENOENT, nullptr, 0},  // the recorded '.' is not skipped
      {"readme;2", ENOENT, nullptr, 0},
      {"file.txt", 0, "FILE.TXT;1", 0},  // the last of the run
      {"file.txt;2", 0, "FILE.TXT;2", 0},
      {"=foo", 0, "FOO.;1", ISO_FLAG_ASSOC},
      {"foo", 0, "FOO.;1", 0},
      {"nothere", ENOENT, nullptr, 0},
  };
  for (const auto &c : cases) {
    iso_lookup_result r{};
    ASSERT_EQ(search(&root, c.name, &r), c.error) << c.name;
    if (c.error != 0) continue;
    EXPECT_EQ(found_id(r), c.id) << c.name;
    EXPECT_EQ(r.ep[ISO_DR_FLAGS] & ISO_FLAG_ASSOC, c.flags) << c.name;
    // A file's number is its record's address.
    EXPECT_EQ(r.ino, uint32_t((r.bp->b_blkno << 9) + (r.ep - (const uint8_t *)r.bp->b_data)));
    cd9660_brelse(r.bp, false);
  }
  iso_lookup_result r{};
  EXPECT_EQ(search(&root, "nothere", &r, ISO_LOOKUP_CREATE), EROFS);
  ASSERT_EQ(search(&root, ".", &r, 0), 0);
  EXPECT_EQ(r.ino, root.i_number);
  cd9660_brelse(r.bp, false);
  ASSERT_EQ(search(&root, "..", &r, ISO_LOOKUP_DOTDOT), 0);
  EXPECT_EQ(r.ino, root.i_number);  // the root is its own parent
  cd9660_brelse(r.bp, false);
}

TEST_F(DirTest, CachedOffsetStartsTheNextSearch) {
  mount(plain_image, CD9660_NORRIP);
  iso_lookup_result r{};
  ASSERT_EQ(search(&root, "readme", &r), 0);
  cd9660_brelse(r.bp, false);
  uint32_t readme_at = root.i_diroff;
  EXPECT_NE(readme_at, 0u);
  EXPECT_EQ(stats.two_passes, 0u);
  // After it: found in the first pass. Before it: in the second.
  ASSERT_EQ(search(&root, "zed.dat", &r), 0);
  cd9660_brelse(r.bp, false);
  EXPECT_EQ(stats.two_passes, 1u);
  EXPECT_EQ(stats.first_pass_hits, 1u);
  ASSERT_EQ(search(&root, "dir", &r), 0);
  cd9660_brelse(r.bp, false);
  EXPECT_EQ(stats.two_passes, 2u);
  EXPECT_EQ(stats.first_pass_hits, 1u);
  // A search that is not a plain final lookup leaves the cache alone.
  uint32_t cached = root.i_diroff;
  ASSERT_EQ(search(&root, "readme", &r, ISO_LOOKUP_PLAIN), 0);
  cd9660_brelse(r.bp, false);
  EXPECT_EQ(root.i_diroff, cached);
  EXPECT_EQ(search(&root, "nothere", &r), ENOENT);
  EXPECT_EQ(stats.two_passes, 4u);
}

TEST_F(DirTest, RockRidgeRelocatedDirectory) {
  mount(rr_image, 0);
  ASSERT_EQ(imp->iso_ftype, CD9660_FT_RRIP);
  // Follow DIR/A/.../H by lookups; the deepest one was relocated.
  cd9660_node dir = root;
  for (const char *c : {"DIR", "A", "B", "C", "D", "E", "F", "G", "H"}) {
    iso_lookup_result r{};
    ASSERT_EQ(search(&dir, c, &r), 0) << c;
    uint32_t extent = r.ino >> imp->im_bshift;
    cd9660_brelse(r.bp, false);
    // The directory's own "." record gives its size.
    const uint8_t *dot = img.bytes.data() + size_t(extent) * 2048;
    dir = {};
    dir.i_mnt = imp;
    dir.iso_start = extent;
    dir.i_size = iso_le32(dot + ISO_DR_SIZE);
    dir.i_number = r.ino;
  }
  EXPECT_EQ(list(&dir), (std::vector<std::string>{".", "..", "LEAF"}));
  // The relocation directory carries "RE": neither found nor listed, and
  // within it the moved directory's record is a placeholder.
  iso_lookup_result r{};
  EXPECT_EQ(search(&root, "rr_moved", &r), ENOENT);
  EXPECT_EQ(list(&root), (std::vector<std::string>{".", "..", "DIR", "FILE.TXT", "FILE.TYT",
                                                   "FOO", "FOP", "README", "ZED.DAT"}));
  cd9660_node rm{};
  walk_dir(img, uint32_t(root.iso_start), uint32_t(root.i_size), [&](const uint8_t *rec, uint32_t) {
    if (std::string(reinterpret_cast<const char *>(rec + ISO_DR_NAME), rec[ISO_DR_NAMELEN]) ==
        "RR_MOVED") {
      rm.i_mnt = imp;
      rm.iso_start = iso_le32(rec + ISO_DR_EXTENT);
      rm.i_size = iso_le32(rec + ISO_DR_SIZE);
    }
  });
  ASSERT_NE(rm.i_mnt, nullptr);
  // xorriso marks every record there with "RE", "." and ".." included.
  EXPECT_EQ(list(&rm), std::vector<std::string>{});
  int placeholders = 0;
  walk_dir(img, uint32_t(rm.iso_start), uint32_t(rm.i_size), [&](const uint8_t *rec, uint32_t) {
    char name[RRIP_NAME_MAX];
    uint16_t len = 1;
    uint32_t n = 0;
    if (rec[ISO_DR_NAMELEN] != 1 || rec[ISO_DR_NAME] > 1) {
      cd9660_rrip_getname(rec, name, &len, &n, imp);
      placeholders += len == 0;
    }
  });
  EXPECT_EQ(placeholders, 1);  // G, reached through the child link in F
}

TEST_F(DirTest, JolietNamesAreEightBitWithoutTheService) {
  ASSERT_FALSE(joliet_image.empty());
  mount(joliet_image, CD9660_NORRIP);
  ASSERT_EQ(imp->joliet_level, 3);
  // UCS-2 reduced to 8 bits, not folded; a character above 0xFF is '?'.
  EXPECT_EQ(list(&root), (std::vector<std::string>{".", "..", "Mixed Case.txt", "\xc9t\xe9.txt",
                                                   "?.txt"}));
  iso_lookup_result r{};
  ASSERT_EQ(search(&root, "mixed case.txt", &r), 0);
  cd9660_brelse(r.bp, false);
  EXPECT_EQ(search(&root, "MIXED CASE.TXT", &r), ENOENT);
  ASSERT_EQ(search(&root, "\xc9t\xe9.txt", &r), 0);
  cd9660_brelse(r.bp, false);
}

TEST_F(DirTest, CorruptRecordStopsTheListing) {
  mount(plain_image, CD9660_NORRIP);
  // The third record claims more than the identifier holds.
  int n = 0;
  walk_dir(img, root.iso_start, uint32_t(root.i_size), [&](const uint8_t *rec, uint32_t addr) {
    if (n++ == 2) d->data[addr + ISO_DR_NAMELEN] = rec[ISO_DR_LENGTH];
  });
  ASSERT_EQ(vinvalbuf(imp->im_devvp, 0, curthread, 0, 0), 0);
  int error = 0;
  list(&root, 4096, &error);
  EXPECT_EQ(error, EINVAL);
}

}  // namespace
