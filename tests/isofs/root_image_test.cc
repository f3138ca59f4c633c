// The default root image as images/mkroot writes it: it mounts, holds the
// directories the system mounts on, and its compressed form inflates,
// chunk by chunk, to the same bytes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cd9660_image.h"
#include "iso_fixture.h"
#include "sys/pcpu.h"
#include "support/host_file.h"

namespace {

std::vector<uint8_t> slurp(const std::string &path) {
  return hostfile::read(path);
}

// Most significant byte first: 00 01 00 00 gives 65536.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The reader of the compressed format, written from its description.
std::vector<uint8_t> inflate_image(const std::vector<uint8_t> &c) {
  // The header is the chunk count and the inflated size, then one offset and length pair of 8
  // bytes per chunk from byte 8. Offsets count from the start of c, which callers pass with the
  // prefix already removed.
  uint32_t n = be32(c.data()), size = be32(c.data() + 4);
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t off = be32(c.data() + 8 + 8 * i), len = be32(c.data() + 12 + 8 * i);
    // Every chunk but the last inflates to 64 KiB: a size of 66536 wants 65536 bytes, then 1000.
    size_t want = std::min<size_t>(65536, size - out.size());
    if (len == 65536) {
      out.insert(out.end(), c.begin() + off, c.begin() + off + len);
      continue;
    }
    std::vector<uint8_t> chunk(65536);
    z_stream z = {};
    // Negative window bits select a raw deflate stream, without zlib header or checksum, and a 32
    // KiB window.
    inflateInit2(&z, -15);
    z.next_in = const_cast<uint8_t *>(c.data() + off);
    z.avail_in = len;
    z.next_out = chunk.data();
    z.avail_out = uInt(chunk.size());
    // The whole input and room for a full chunk are there, so one call has to reach the end of the
    // stream.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << "chunk " << i;
    EXPECT_EQ(z.total_out, want) << "chunk " << i;
    out.insert(out.end(), chunk.begin(), chunk.begin() + long(z.total_out));
    inflateEnd(&z);
  }
  return out;
}

class RootImage : public IsoMount {};

TEST_F(RootImage, MountsWithItsDirectoriesAndCompressesFaithfully) {
  if (!isotest::have_xorriso()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  char dir[] = "/tmp/root_image_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string iso = std::string(dir) + "/root.iso";
  // A program file, as the build would leave it.
  std::string programs = std::string(dir) + "/programs";
  // printf writes no newline, so the file is exactly the four bytes compared below.
  ASSERT_EQ(std::system(("mkdir -p " + programs + "/sbin && printf init > " + programs + "/sbin/init").c_str()), 0);
  ASSERT_EQ(std::system((std::string(HALVERN_SOURCE_DIR "/images/mkroot -o ") + iso + " -p " + programs).c_str()), 0);
  std::vector<uint8_t> image = slurp(iso);
  std::vector<uint8_t> packed = slurp(iso + ".cmp");
  // The min keeps the erase in bounds for a file shorter than 8 bytes; the size check further down
  // then fails instead.
  packed.erase(packed.begin(), packed.begin() + std::min<size_t>(8, packed.size()));  // the prefix
  // Both files are in memory by now, so a failed assertion below leaves no directory behind.
  std::system((std::string("rm -rf ") + dir).c_str());
  ASSERT_FALSE(image.empty());

  struct mount *mp;
  ASSERT_EQ(mount_image(image, 0, &mp), 0);
  struct vnode *root = walk(mp, "");
  std::vector<std::string> names = list(root);
  for (const char *d : {"dev", "mnt", "proc", "sbin"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), d), names.end()) << d;
    struct vnode *vp = lookup(root, d);
    ASSERT_NE(vp, nullptr) << d;
    EXPECT_EQ(vp->v_type, VDIR);
    vput(vp);
  }
  vput(root);
  struct vnode *init = walk(mp, "sbin/init");
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(read_all(init), "init");
  vput(init);
  unmount(mp);

  ASSERT_GE(packed.size(), 16u);
  EXPECT_EQ(be32(packed.data()), (image.size() + 65535) / 65536);
  EXPECT_EQ(be32(packed.data() + 4), image.size());
  // The first chunk follows the 8-byte header, the table and 8 more bytes: with 3 chunks at 8 + 24
  // + 8 = 40.
  EXPECT_EQ(be32(packed.data() + 8), 8 + 8 * be32(packed.data()) + 8);  // 8 zero bytes first
  EXPECT_TRUE(inflate_image(packed) == image);
}

// Bytes that do not deflate are stored plain (stored length 64 KiB); a
// short last chunk is always a deflate stream.
TEST(CompressImage, IncompressibleChunksAreStoredPlain) {
  char dir[] = "/tmp/compress_image_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/in", out = in + ".cmp";
  // One full chunk and a short one, to get both ways of storing in one file.
  std::vector<uint8_t> data(65536 + 1000);
  uint32_t x = 12345;
  for (auto &b : data) {
    // A fixed seed gives the same bytes on each run. The byte is taken from bits 16 to 23 because
    // the low bits of such a generator repeat after short periods.
    x = x * 1103515245 + 12345;
    b = uint8_t(x >> 16);
  }
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), long(data.size()));
  ASSERT_EQ(std::system((std::string(HALVERN_SOURCE_DIR "/images/compress-image ") + in + " " + out).c_str()), 0);
  std::vector<uint8_t> packed = slurp(out);
  packed.erase(packed.begin(), packed.begin() + std::min<size_t>(8, packed.size()));  // the prefix
  std::system((std::string("rm -rf ") + dir).c_str());
  // The header and two table entries take 8 + 2 * 8 = 24 bytes; the lengths read below are at 12
  // and 20.
  ASSERT_GE(packed.size(), 24u);
  EXPECT_EQ(be32(packed.data()), 2u);
  EXPECT_EQ(be32(packed.data() + 12), 65536u);
  EXPECT_NE(be32(packed.data() + 20), 65536u);
  EXPECT_TRUE(inflate_image(packed) == data);
}

}  // namespace
