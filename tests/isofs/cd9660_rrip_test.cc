// Rock Ridge: a tree written by xorriso read back through the scanner
// (names, attributes, links, relocated deep directories), and records built
// by hand for what xorriso never writes.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cd9660_image.h"
#include "iso_fixture.h"
#include "isofs/cd9660/cd9660_bio.h"
#include "sys/pcpu.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "sys/errno.h"

using namespace isotest;

namespace {

// Filled once for the suite and shared by its tests; it stays empty when xorriso is missing or
// fails, which SetUp turns into a skip.
std::vector<uint8_t> rr_image;

// Mounts the image and keeps its bytes in img, so that raw records found in memory can be handed
// to the Rock Ridge functions along with the mounted volume.
class RockRidgeImageTest : public IsoMount {
 protected:
  static void SetUpTestSuite() {
    if (!have_xorriso()) return;
    rr_image = xorriso_image({"-R", "-J", "-rr_reloc_dir", "rr_moved"}, [](const std::string &d) {
      std::ofstream(d + "/README") << "hello\n";
      chmod((d + "/README").c_str(), 0640);
      mkdir((d + "/dir1").c_str(), 0755);
      symlink("/usr/lib", (d + "/link1").c_str());
      symlink("../x", (d + "/dir1/link2").c_str());
      deep_tree(d + "/dir1");
    });
  }
  void SetUp() override {
    IsoMount::SetUp();
    // The skip returns before anything is mounted; TearDown runs all the same and relies on mp
    // still being null.
    if (rr_image.empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
    img.bytes = rr_image;
    ASSERT_EQ(mount_image(img.bytes, 0, &mp), 0);
    imp = volume(mp);
    ASSERT_EQ(imp->iso_ftype, CD9660_FT_RRIP);
  }
  void TearDown() override {
    if (mp != nullptr) unmount(mp);
    IsoMount::TearDown();
  }

  // rec points into img.bytes, so it holds only while that vector is left alone. number is the
  // node number, already redirected when the record has a child link.
  struct Entry {
    const uint8_t *rec;
    uint32_t number;
  };
  // Every path of the tree by its Rock Ridge names, following child links.
  void walk(uint32_t extent, const std::string &prefix, std::map<std::string, Entry> &out,
            int depth = 0) {
    // Bounds the recursion should links form a cycle. The expected tree stays below it: the root
    // is depth 0 and the directory i is walked at depth 11.
    ASSERT_LT(depth, 20);
    const uint8_t *dot = img.bytes.data() + size_t(extent) * 2048;
    walk_dir(img, extent, iso_le32(dot + ISO_DR_SIZE), [&](const uint8_t *rec, uint32_t addr) {
      char name[RRIP_NAME_MAX];
      uint16_t len = 0;
      bool dir = (rec[ISO_DR_FLAGS] & ISO_FLAG_DIR) != 0;
      uint32_t recorded = dir ? isodirino(rec, imp) : addr;
      uint32_t number = recorded;
      // number goes in holding the recorded value and changes only for a child link, so comparing
      // the two afterwards reveals one.
      cd9660_rrip_getname(rec, name, &len, &number, imp);
      std::string n(name, len);
      // An empty name marks an entry that is not to be listed, such as the relocation directory.
      // Following "." or ".." would walk the same directories again until the depth check failed.
      if (len == 0 || n == "." || n == "..") return;
      std::string path = prefix + n;
      EXPECT_EQ(out.count(path), 0u) << path << " listed twice";
      out[path] = {rec, number};
      // A child link's number is where the relocated directory's data lies.
      if (dir || number != recorded) walk(number >> imp->im_bshift, path + "/", out, depth + 1);
    });
  }

  Image img;
  struct mount *mp = nullptr;
  cd9660_volume *imp = nullptr;
};

TEST_F(RockRidgeImageTest, NamesAttributesAndLinks) {
  std::map<std::string, Entry> tree;
  walk(imp->root_extent, "", tree);
  for (const char *p : {"README", "link1", "dir1", "dir1/link2", "dir1/deep/a/b/c/d/e/f/g/h/i",
                        "dir1/deep/a/b/c/d/e/f/g/h/i/leaf"})
    EXPECT_EQ(tree.count(p), 1u) << p;
  // The ninth level was moved to the relocation directory: a child link in
  // a file record leads to it. That directory carries "RE" itself and is
  // not listed.
  EXPECT_EQ(tree["dir1/deep/a/b/c/d/e/f"].rec[ISO_DR_FLAGS] & ISO_FLAG_DIR, 0);
  // Counting the root as level 1, dir1 is 2, deep is 3 and e is 8, the deepest on this path that
  // keeps an ordinary directory record.
  EXPECT_EQ(tree["dir1/deep/a/b/c/d/e"].rec[ISO_DR_FLAGS] & ISO_FLAG_DIR, ISO_FLAG_DIR);
  EXPECT_EQ(tree.count("rr_moved"), 0u);

  cd9660_node node = {};
  node.i_mnt = imp;
  int found = cd9660_rrip_analyze(tree["README"].rec, &node, imp);
  EXPECT_EQ(found & (RRIP_PX | RRIP_TF), RRIP_PX | RRIP_TF);
  EXPECT_EQ(node.inode_mode, 0100640);
  EXPECT_EQ(node.inode_links, 1);
  EXPECT_GT(node.inode_mtime.tv_sec, 1600000000);

  cd9660_node deep = {};
  deep.i_mnt = imp;
  cd9660_rrip_analyze(tree["dir1/deep/a/b/c/d/e/f/g/h/i"].rec, &deep, imp);
  EXPECT_EQ(deep.inode_mode & 0170000, 0040000);

  char link[RRIP_LINK_MAX];
  uint16_t len;
  ASSERT_NE(cd9660_rrip_getsymname(tree["link1"].rec, link, &len, imp), 0);
  EXPECT_EQ(std::string(link, len), "/usr/lib");
  ASSERT_NE(cd9660_rrip_getsymname(tree["dir1/link2"].rec, link, &len, imp), 0);
  EXPECT_EQ(std::string(link, len), "../x");
  // A record without a link returns 0 and also resets the length, which was still 4 from "../x".
  EXPECT_EQ(cd9660_rrip_getsymname(tree["README"].rec, link, &len, imp), 0);
  EXPECT_EQ(len, 0);
}

TEST_F(RockRidgeImageTest, NodesLoadByNumber) {
  std::map<std::string, Entry> tree;
  walk(imp->root_extent, "", tree);
  cd9660_node file = {};
  ASSERT_EQ(cd9660_readnode(imp, tree["README"].number, false, nullptr, &file), 0);
  EXPECT_EQ(file.inode_mode, 0100640);
  EXPECT_EQ(file.i_size, 6u);
  EXPECT_EQ(file.i_number, tree["README"].number);
  // The relocated directory: attributes from its "." record.
  const Entry &moved = tree["dir1/deep/a/b/c/d/e/f"];
  cd9660_node dir = {};
  ASSERT_EQ(cd9660_readnode(imp, moved.number, true, nullptr, &dir), 0);
  EXPECT_EQ(dir.inode_mode, 040750);
  EXPECT_EQ(uint32_t(dir.iso_start), moved.number >> imp->im_bshift);
  cd9660_node root = {};
  ASSERT_EQ(cd9660_readnode(imp, isodirino(imp->root, imp), true, imp->root, &root), 0);
  EXPECT_EQ(root.inode_mode & 0170000, 040000);
  EXPECT_EQ(root.iso_extent, imp->root_extent);
  // Numbers outside the volume or across a block boundary are stale.
  cd9660_node stale = {};
  EXPECT_EQ(cd9660_readnode(imp, uint32_t(imp->volume_space_size) << imp->im_bshift, false,
                            nullptr, &stale),
            ESTALE);
  // Only 28 bytes of the block remain after offset 2020, fewer than the 33 fixed bytes of a
  // directory record.
  EXPECT_EQ(cd9660_readnode(imp, (uint32_t(imp->root_extent) << 11) + 2020, false, nullptr, &stale),
            ESTALE);
}

// Hand-built records on a 32-block volume whose blocks the tests fill.
class RockRidgeRecordTest : public IsoMount {
 protected:
  // No mount takes place: vol is filled in by hand. im_bshift and im_bmask must agree with the
  // block size, since 1 << 11 is 2048 and 2047 is its mask.
  void SetUp() override {
    IsoMount::SetUp();
    img.bytes.assign(32 * 2048, 0);
    d = disk(img.bytes, "rr0");
    vol.im_devvp = open_device("rr0", &cp);
    ASSERT_NE(vol.im_devvp, nullptr);
    vol.logical_block_size = 2048;
    vol.im_bshift = 11;
    vol.im_bmask = 2047;
    vol.volume_space_size = 32;
    vol.root_extent = 20;
    vol.iso_ftype = CD9660_FT_RRIP;
  }
  void TearDown() override {
    if (vol.im_devvp != nullptr) close_device(vol.im_devvp, cp);
    IsoMount::TearDown();
  }
  // Disk reads since the last call.
  size_t reads() {
    size_t n = d->log.size();
    d->log.clear();
    return n;
  }
  std::string name_of(const std::vector<uint8_t> &rec, uint32_t *number = nullptr) {
    char out[RRIP_NAME_MAX];
    uint16_t len = 0;
    uint32_t n = 0;
    cd9660_rrip_getname(rec.data(), out, &len, number != nullptr ? number : &n, &vol);
    return std::string(out, len);
  }
  std::string link_of(const std::vector<uint8_t> &su) {
    auto rec = dir_record(5, 0, 0, name("L;1"), su);
    char out[RRIP_LINK_MAX];
    uint16_t len = 0;
    // A return of 0 means no usable link; the marker keeps that apart from a link with an empty
    // target.
    if (cd9660_rrip_getsymname(rec.data(), out, &len, &vol) == 0) return "<none>";
    return std::string(out, len);
  }
  static std::vector<uint8_t> name(const std::string &s) { return {s.begin(), s.end()}; }
  static std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  }
  static std::vector<uint8_t> nm(uint8_t flags, const std::string &s) {
    return susp("NM", cat({{flags}, name(s)}));
  }
  // Names a continuation area by block, offset in the block and length. Three 8-byte fields and
  // the 4-byte header make 28 bytes, the length used below for areas that hold just one such
  // entry.
  static std::vector<uint8_t> ce(uint32_t block, uint32_t off, uint32_t len) {
    return susp("CE", cat({both32(block), both32(off), both32(len)}));
  }
  static std::vector<uint8_t> er(const std::string &id, uint8_t version) {
    return susp("ER", cat({{uint8_t(id.size()), 0, 0, version}, name(id)}));
  }
  static std::vector<uint8_t> sp(uint8_t skip) { return susp("SP", {0xbe, 0xef, skip}); }
  // The length byte covers the text alone, not the two bytes before it, unlike the entry length
  // written by susp.
  static std::vector<uint8_t> comp(uint8_t flags, const std::string &s) {
    return cat({{flags, uint8_t(s.size())}, name(s)});
  }
  // Writes a block of the disk; cached blocks are dropped so that the next
  // read sees it.
  void put(int block, const std::vector<uint8_t> &data) {
    // img and the disk hold separate bytes, so both are written. The block beyond the end of data
    // stays as it was.
    std::copy(data.begin(), data.end(), img.sector(block));
    std::copy(data.begin(), data.end(), d->data.begin() + block * 2048);
    EXPECT_EQ(vinvalbuf(vol.im_devvp, 0, curthread, 0, 0), 0);
  }

  Image img;
  test_disk *d = nullptr;
  struct g_consumer *cp = nullptr;
  cd9660_volume vol = {};
};

TEST_F(RockRidgeRecordTest, ProbeFindsSharingProtocolAndRockRidge) {
  // skip is the value returned, -1 when Rock Ridge is not recognised; skip0 is how far past byte
  // 34 the "SP" entry was found. The cases share vol, so each probe has to set rr_skip0 afresh: it
  // is 15 after the XA case and must be 0 for the next.
  struct {
    const char *name;
    std::vector<uint8_t> su;
    int skip, skip0;
  } cases[] = {
      {"sp_at_34", cat({sp(0), er("RRIP_1991A", 1)}), 0, 0},
      {"sp_skip_byte", cat({sp(7), er("RRIP_1991A", 1)}), 7, 0},
      {"xa_sp_at_49", cat({std::vector<uint8_t>(15, 'X'), sp(0), er("RRIP_1991A", 1)}), 0, 15},
      {"other_extension", cat({sp(0), er("IEEE_P1282", 1)}), -1, 0},
      {"extension_version_2", cat({sp(0), er("RRIP_1991A", 2)}), -1, 0},
      {"short_identifier", cat({sp(0), er("RRIP_1991", 1)}), -1, 0},
      {"no_sp", er("RRIP_1991A", 1), -1, 15},
      {"er_in_continuation", cat({sp(0), ce(3, 100, 22)}), 0, 0},
  };
  put(3, cat({std::vector<uint8_t>(100, 0), er("RRIP_1991A", 1)}));
  for (const auto &c : cases) {
    // The one-byte name {0} is ".", so the record needs no pad and its system-use area starts at
    // byte 34; the 15 filler bytes of the XA case move "SP" to 49.
    auto rec = dir_record(vol.root_extent, 2048, ISO_FLAG_DIR, {0}, c.su);
    EXPECT_EQ(cd9660_rrip_offset(rec.data(), &vol), c.skip) << c.name;
    EXPECT_EQ(vol.rr_skip0, c.skip0) << c.name;
  }
}

TEST_F(RockRidgeRecordTest, Names) {
  // A continuation holding a name of 300 bytes in two pieces.
  put(4, cat({nm(1, std::string(200, 'a')), nm(0, std::string(100, 'b'))}));
  put(5, cat({nm(1, "con"), nm(0, "tinued")}));
  // Where want is "FOO;1", no "NM" entry was accepted and the recorded name comes back unchanged.
  // The two "RR" cases differ only in bit 0x08, which announces "NM": with 0x81 the name that
  // follows is not used, with 0x89 it is.
  struct {
    const char *name;
    std::vector<uint8_t> su;
    const char *want;
  } cases[] = {
      {"no_entries", {}, "FOO;1"},
      {"whole", nm(0, "foo.txt"), "foo.txt"},
      {"split", cat({nm(1, "long"), nm(0, "name")}), "longname"},
      {"dot_flag", nm(2, ""), "."},
      {"too_long_falls_back", ce(4, 0, 4 + 201 + 105), "FOO;1"},
      {"continued_in_ce", ce(5, 0, 8 + 10 + 4), "continued"},
      {"rr_without_nm_bit", cat({susp("RR", {0x81}), nm(0, "ignored")}), "FOO;1"},
      {"rr_with_nm_bit", cat({susp("RR", {0x89}), nm(0, "kept")}), "kept"},
      {"relocated_placeholder", cat({susp("RE", {}), nm(0, "moved")}), ""},
      {"bad_nm_flags", nm(0x40, "x"), "FOO;1"},
      {"entry_longer_than_area", {'N', 'M', 200, 1, 0, 'x'}, "FOO;1"},
      {"stop_ends_area", cat({susp("ST", {}), nm(0, "after")}), "FOO;1"},
      {"other_version_stepped_over", cat({{'N', 'M', 6, 2, 0, 'v'}, nm(0, "v1")}), "v1"},
  };
  for (const auto &c : cases) {
    auto rec = dir_record(7, 10, 0, name("FOO;1"), c.su);
    EXPECT_EQ(name_of(rec), c.want) << c.name;
  }
  // "." keeps its own name whatever "NM" says; a child link moves the number.
  EXPECT_EQ(name_of(dir_record(7, 10, ISO_FLAG_DIR, {0}, nm(0, "nope"))), ".");
  EXPECT_EQ(name_of(dir_record(7, 10, ISO_FLAG_DIR, {1})), "..");
  uint32_t number = 123;
  auto cl = dir_record(7, 0, 0, name("DEEP"), cat({nm(0, "deep"), susp("CL", both32(9))}));
  EXPECT_EQ(name_of(cl, &number), "deep");
  // The child link's block 9 becomes a byte address: 9 * 2048 = 18432.
  EXPECT_EQ(number, 9u << 11);
}

TEST_F(RockRidgeRecordTest, LoopingContinuationStops) {
  put(6, ce(6, 0, 28));  // points at itself
  reads();
  EXPECT_EQ(name_of(dir_record(7, 10, 0, name("FOO;1"), ce(6, 0, 28))), "FOO;1");
  // A chain through blocks 10, 11, ... is followed for 16 areas, each
  // block read once.
  for (int b = 10; b < 31; b++) put(b, ce(uint32_t(b + 1), 0, 28));
  // put has dropped the cached blocks, so each area costs one disk read, and the count must start
  // from zero here. The chain has 21 areas, more than the limit, so it is the limit that ends it.
  reads();
  EXPECT_EQ(name_of(dir_record(7, 10, 0, name("FOO;1"), ce(10, 0, 28))), "FOO;1");
  EXPECT_EQ(reads(), size_t(RRIP_CE_MAX));
  // A continuation outside the volume or past its block is not read.
  EXPECT_EQ(name_of(dir_record(7, 10, 0, name("FOO;1"), ce(32, 0, 28))), "FOO;1");
  // Block 6 is inside the volume, but 2040 + 28 = 2068 runs past its 2048 bytes.
  EXPECT_EQ(name_of(dir_record(7, 10, 0, name("FOO;1"), ce(6, 2040, 28))), "FOO;1");
  // Covers both calls above, as the previous count emptied the log. Block 6 is no longer cached
  // either, so reading it would show.
  EXPECT_EQ(reads(), 0u);
}

TEST_F(RockRidgeRecordTest, SymbolicLinks) {
  auto sl = [](uint8_t flags, std::initializer_list<std::vector<uint8_t>> comps) {
    return susp("SL", cat({{flags}, cat(comps)}));
  };
  EXPECT_EQ(link_of(sl(0, {comp(8, ""), comp(0, "usr"), comp(0, "lib")})), "/usr/lib");
  EXPECT_EQ(link_of(sl(0, {comp(4, ""), comp(0, "x")})), "../x");
  // Flag 1 on a component means its text goes on in the next, hence no slash. On a whole entry, as
  // further down, it means more components follow in another "SL".
  EXPECT_EQ(link_of(sl(0, {comp(1, "ab"), comp(0, "cd")})), "abcd");
  EXPECT_EQ(link_of(sl(0, {comp(2, ""), comp(0, "y")})), "./y");
  EXPECT_EQ(link_of(sl(0, {comp(8, "")})), "/");
  // A link continued in a second entry.
  EXPECT_EQ(link_of(cat({sl(1, {comp(0, "a")}), sl(0, {comp(0, "b")})})), "a/b");
  EXPECT_EQ(link_of(sl(1, {comp(0, "a")})), "<none>");  // never finished
  EXPECT_EQ(link_of(sl(0, {comp(0x40, "a")})), "<none>");
  // Longer than 1024 bytes in all: no link.
  put(8, cat({sl(1, {comp(0, std::string(250, 'p')), comp(0, std::string(250, 'q'))}),
              sl(1, {comp(0, std::string(250, 'r')), comp(0, std::string(250, 's'))}),
              sl(0, {comp(0, std::string(250, 't'))})}));
  EXPECT_EQ(link_of(ce(8, 0, 3 * 4 + 5 * 252 + 3)), "<none>");
}

TEST_F(RockRidgeRecordTest, RecordCrossingItsBlockIsStale) {
  auto rec = dir_record(7, 10, 0, name("F;1"));
  // The record really takes 36 bytes and would fit after offset 2000; the stated length of 100
  // makes it end at 2100, past the block.
  rec[0] = 100;
  std::vector<uint8_t> block(2048);
  std::copy(rec.begin(), rec.end(), block.begin() + 2000);
  put(3, block);
  cd9660_node node = {};
  EXPECT_EQ(cd9660_readnode(&vol, (3u << 11) + 2000, false, nullptr, &node), ESTALE);
  // fail_at is a byte offset on the disk, here the start of block 4. A failed read has to come
  // back as EIO, not as a stale number.
  d->fail_at = 4 * 2048;
  EXPECT_EQ(cd9660_readnode(&vol, 4u << 11, false, nullptr, &node), EIO);
}

TEST_F(RockRidgeRecordTest, AttributesAndTimes) {
  auto stamp = [](uint8_t hour) { return std::vector<uint8_t>{100, 1, 1, hour, 0, 0, 0}; };
  // The four fields are mode, link count, user and group, in that order; 0120777 is a symbolic
  // link's mode.
  auto px = susp("PX", cat({both32(0120777), both32(3), both32(1001), both32(1002)}));
  // The first byte of "TF" says which stamps follow. 0x0e gives modification, access and attribute
  // change. 0x03 gives creation and modification: stamp(1) is passed over, stamp(2) sets the
  // modification time and the other two take that value. 0x04 gives access alone, so the others
  // are 0 and not the record's date.
  struct {
    const char *name;
    std::vector<uint8_t> su;
    uint16_t mode;
    int64_t mtime, atime, ctime;
  } cases[] = {
      {"three_stamps", cat({px, susp("TF", cat({{0x0e}, stamp(1), stamp(2), stamp(3)}))}), 0120777,
       946684800 + 3600, 946684800 + 7200, 946684800 + 10800},
      {"creation_skipped", cat({px, susp("TF", cat({{0x03}, stamp(1), stamp(2)}))}), 0120777,
       946684800 + 7200, 946684800 + 7200, 946684800 + 7200},
      {"access_only", cat({px, susp("TF", cat({{0x04}, stamp(5)}))}), 0120777, 0,
       946684800 + 5 * 3600, 0},
      // Without entries the record's own date and the default mode stand.
      {"defaults", {}, 0100555, 946684800, 946684800, 946684800},
  };
  for (const auto &c : cases) {
    auto rec = dir_record(7, 10, 0, name("F;1"), c.su);
    cd9660_node node = {};
    node.i_mnt = &vol;
    cd9660_rrip_analyze(rec.data(), &node, &vol);
    EXPECT_EQ(node.inode_mode, c.mode) << c.name;
    EXPECT_EQ(node.inode_mtime.tv_sec, c.mtime) << c.name;
    EXPECT_EQ(node.inode_atime.tv_sec, c.atime) << c.name;
    EXPECT_EQ(node.inode_ctime.tv_sec, c.ctime) << c.name;
  }
  cd9660_node node = {};
  node.i_mnt = &vol;
  // The device number comes in two 32-bit halves, high then low; with a high half of 0 the result
  // is the low one, 0x0412.
  auto rec = dir_record(7, 0, 0, name("TTY;1"),
                        cat({px, susp("PN", cat({both32(0), both32(0x0412)}))}));
  cd9660_rrip_analyze(rec.data(), &node, &vol);
  EXPECT_EQ(node.inode_dev, 0x0412u);
  EXPECT_EQ(node.inode_uid, 1001u);
  EXPECT_EQ(node.inode_gid, 1002u);
  EXPECT_EQ(node.inode_links, 3);
}

}  // namespace
