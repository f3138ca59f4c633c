// The compressed-image reader over an image in host memory: the checks of
// the header and table at attach, and reads across chunks, through the
// cache, of plainly stored chunks, and with every failure a request can
// meet.

#include <gtest/gtest.h>

#include <cstring>

#include "dev/md/md_compressed.h"
#include "support/kernel_threads.h"
#include "md_image.h"
#include "sys/bio.h"
#include "sys/errno.h"
#include "sys/mutex.h"

extern "C" int md_debug;

namespace {

using mdimage::pack;
using mdimage::pattern;
using mdimage::put32;

// An image file: bytes from `origin` on (below it the file reads as zeros),
// a count of reads, and a byte whose read fails.
struct mem_file {
  std::vector<uint8_t> bytes;
  int64_t origin = 0;
  int reads = 0;
  int64_t fail_at = -1;
  int64_t size() const { return origin + int64_t(bytes.size()); }
  static int read(void *arg, void *buf, int64_t off, int len) {
    auto *f = static_cast<mem_file *>(arg);
    if (off < 0 || len < 0 || off + len > f->size()) return EIO;
    if (f->fail_at >= off && f->fail_at < off + len) return EIO;
    f->reads++;
    auto *out = static_cast<uint8_t *>(buf);
    for (int i = 0; i < len; i++) out[i] = off + i < f->origin ? 0 : f->bytes[size_t(off + i - f->origin)];
    return 0;
  }
};

class MdCompressed : public KernelThreads {
 protected:
  void TearDown() override {
    vn_compression_free(st_);
    st_ = nullptr;
    KernelThreads::TearDown();
  }
  // Attaches the image at `start`; the size is the file's unless given.
  int attach(int64_t start = 0, int64_t size = -1) {
    vn_compression_free(st_);
    st_ = nullptr;
    struct md_image_source src = {mem_file::read, &file_};
    mediasize_ = size < 0 ? file_.size() : size;
    take_kout();
    return vninit_compression(&st_, &src, start, &mediasize_);
  }
  // One request; its error (0 when no error flag is set).
  int request(int cmd, int64_t off, int64_t len, uint8_t *buf) {
    struct bio b = {};
    b.bio_cmd = static_cast<uint8_t>(cmd);
    b.bio_offset = off;
    b.bio_length = len;
    b.bio_data = reinterpret_cast<char *>(buf);
    vn_read_compressed_block(st_, &b);
    EXPECT_EQ((b.bio_flags & BIO_ERROR) != 0, b.bio_error != 0);
    return (b.bio_flags & BIO_ERROR) ? b.bio_error : 0;
  }
  mem_file file_;
  struct vn_compression_state *st_ = nullptr;
  int64_t mediasize_ = 0;
};

// A header with the table of `entries` (offset, length) and `tail` bytes
// after it.
std::vector<uint8_t> header(uint32_t n, uint32_t u, const std::vector<std::pair<uint32_t, uint32_t>> &entries,
                            size_t tail = 0) {
  std::vector<uint8_t> v;
  put32(v, 0, n);
  put32(v, 4, u);
  for (size_t i = 0; i < entries.size(); i++) {
    put32(v, 8 + 8 * i, entries[i].first);
    put32(v, 12 + 8 * i, entries[i].second);
  }
  v.resize(v.size() + tail, 0);
  return v;
}

TEST_F(MdCompressed, AttachChecksTheHeaderAndEveryTableEntry) {
  struct {
    const char *what;
    std::vector<uint8_t> image;
    int want;
    const char *message;  // part of what is printed, or "" for nothing
  } cases[] = {
      {"empty image", header(0, 0, {}), 0, ""},
      {"no chunks but a size", header(0, 1, {}), EINVAL, "vninit_compression: stored uncompressed size too large\n"},
      {"size beyond its chunks", header(1, 65537, {{16, 10}}, 10), EINVAL, "stored uncompressed size too large"},
      {"too many chunks", header(65537, 0, {}), EINVAL,
       "vninit_compression: too many compressed chunks (maximum of 65536)\n"},
      {"no file", {}, EINVAL, "vninit_compression: error reading file\n"},
      {"no size", {0, 0, 0, 1}, EINVAL, "vninit_compression: error reading uncompressed size\n"},
      {"table cut short", header(2, 10, {{24, 1}}), EINVAL, "vninit_compression: error reading blockinfo\n"},
      {"chunk inside the table", header(2, 70000, {{24, 1}, {20, 1}}, 10), EINVAL,
       "vninit_compression: invalid compression index entry #1, 20 = offset, 1 = size, 34 = filesize\n"},
      {"chunk past the file end", header(1, 10, {{16, 11}}, 10), EINVAL,
       "invalid compression index entry #0, 16 = offset, 11 = size, 26 = filesize"},
      {"chunk starting past the end", header(1, 10, {{40, 0}}, 10), EINVAL, "invalid compression index entry #0"},
      {"negative offset", header(1, 10, {{0xFFFFFFF0u, 1}}, 10), EINVAL, "invalid compression index entry #0"},
      {"stored length over 64 KiB", header(1, 10, {{16, 65537}}, 65537), EINVAL,
       "invalid compression index entry #0, 16 = offset, 65537 = size"},
      {"chunk right after the table", header(1, 10, {{16, 10}}, 10), 0, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    file_.bytes = c.image;
    EXPECT_EQ(attach(), c.want);
    std::string out = take_kout();
    if (*c.message == '\0')
      EXPECT_EQ(out, "");
    else
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    if (c.want == 0) EXPECT_EQ(mediasize_, int64_t(mdimage::get32(c.image.data() + 4)));
  }
}

TEST_F(MdCompressed, ReadsAcrossChunksThroughTheCache) {
  std::vector<uint8_t> data = pattern(3 * 65536 + 4096);
  file_.bytes = pack(data);
  ASSERT_EQ(attach(), 0);
  EXPECT_EQ(mediasize_, int64_t(data.size()));
  EXPECT_EQ(vn_cached_chunk(st_), -1);
  file_.reads = 0;
  // Two bytes over the first chunk boundary: one from each, chunk 1 kept.
  uint8_t two[2];
  ASSERT_EQ(request(BIO_READ, 65535, 2, two), 0);
  EXPECT_EQ(two[0], data[65535]);
  EXPECT_EQ(two[1], data[65536]);
  EXPECT_EQ(vn_cached_chunk(st_), 1);
  EXPECT_EQ(file_.reads, 2);
  // More of chunk 1 needs no read of the file.
  std::vector<uint8_t> buf(8192);
  ASSERT_EQ(request(BIO_READ, 65536 + 512, 8192, buf.data()), 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 65536 + 512));
  EXPECT_EQ(file_.reads, 2);
  // The whole image in one request, the short last chunk included.
  std::vector<uint8_t> all(data.size());
  ASSERT_EQ(request(BIO_READ, 0, int64_t(all.size()), all.data()), 0);
  EXPECT_TRUE(all == data);
  EXPECT_EQ(vn_cached_chunk(st_), 3);
}

TEST_F(MdCompressed, PlainChunksAndAnImageAfterOtherData) {
  // Chunk 0 stored as its bytes; the image starts after a prefix at 3 GiB,
  // so every chunk lies past 2^31 in the file.
  std::vector<uint8_t> data = mdimage::noise(65536, 9);
  std::vector<uint8_t> more = pattern(20000);
  data.insert(data.end(), more.begin(), more.end());
  std::vector<uint8_t> lead;
  put32(lead, 0, MD_IMAGE_MAGIC);
  put32(lead, 4, 0);
  file_.origin = int64_t{3} << 30;
  file_.bytes = pack(data, lead, {0});
  ASSERT_EQ(mdimage::get32(file_.bytes.data() + 8 + 12), 65536u);
  ASSERT_EQ(attach(file_.origin + 8), 0);
  EXPECT_EQ(mediasize_, int64_t(data.size()));
  std::vector<uint8_t> all(data.size());
  ASSERT_EQ(request(BIO_READ, 0, int64_t(all.size()), all.data()), 0);
  EXPECT_TRUE(all == data);
}

TEST_F(MdCompressed, FailedRequestsLeaveNothingCached) {
  std::vector<uint8_t> data = pattern(2 * 65536);
  file_.bytes = pack(data);
  // The table entry of chunk 1, and where its stream lies.
  uint32_t at1 = mdimage::get32(file_.bytes.data() + 16), len1 = mdimage::get32(file_.bytes.data() + 20);
  ASSERT_EQ(attach(), 0);
  uint8_t buf[4096];
  ASSERT_EQ(request(BIO_READ, 0, 512, buf), 0);
  ASSERT_EQ(vn_cached_chunk(st_), 0);

  take_kout();
  EXPECT_EQ(request(BIO_WRITE, 0, 512, buf), EPERM);
  EXPECT_EQ(vn_cached_chunk(st_), -1);
  EXPECT_EQ(request(BIO_READ, 2 * 65536, 512, buf), EINVAL);
  EXPECT_NE(take_kout().find("vn_read_compressed_block: invalid block index 2\n"), std::string::npos);

  // A file read that fails.
  file_.fail_at = at1;
  EXPECT_EQ(request(BIO_READ, 65536, 512, buf), EIO);
  EXPECT_NE(take_kout().find("vn_read_compressed_block: read error = 5; offset = " + std::to_string(at1) +
                             ", size = " + std::to_string(len1) + "\n"),
            std::string::npos);
  file_.fail_at = -1;

  // A corrupt stream: the bytes read are kept in the message, nothing cached,
  // and the bytes of chunk 0 before it stay in the request's buffer.
  std::vector<uint8_t> good = file_.bytes;
  for (uint32_t i = 0; i < 6; i++) file_.bytes[at1 + i] = uint8_t(0xff - i);
  std::vector<uint8_t> two(65536 + 512, 0);
  EXPECT_EQ(request(BIO_READ, 0, int64_t(two.size()), two.data()), EIO);
  std::string out = take_kout();
  EXPECT_NE(out.find("vn_read_compressed: inflate of bytepos 65536, offset in file = " + std::to_string(at1) +
                     ", error -3, {bytes: 0xff 0xfe 0xfd 0xfc 0xfb 0xfa }\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(vn_cached_chunk(st_), -1);
  EXPECT_TRUE(std::equal(two.begin(), two.begin() + 65536, data.begin()));
  // Once the file is sound again the chunk reads.
  file_.bytes = good;
  ASSERT_EQ(request(BIO_READ, 65536, 512, buf), 0);
  EXPECT_TRUE(std::equal(buf, buf + 512, data.begin() + 65536));
}

TEST_F(MdCompressed, StreamsThatDoNotFillTheirChunkFail) {
  // Chunk 0 inflates to 100 bytes only; chunk 1 to more than 64 KiB.
  std::vector<uint8_t> data = pattern(65536 + 1000);
  std::vector<uint8_t> short0 = mdimage::deflate_raw(data.data(), 100);
  std::vector<uint8_t> big(65537, 'x');
  std::vector<uint8_t> long1 = mdimage::deflate_raw(big.data(), big.size());
  std::vector<uint8_t> img = header(2, uint32_t(data.size()), {{0, 0}, {0, 0}}, 8);
  uint32_t at = 8 + 16 + 8;
  put32(img, 8, at);
  put32(img, 12, uint32_t(short0.size()));
  put32(img, 16, at + uint32_t(short0.size()));
  put32(img, 20, uint32_t(long1.size()));
  img.insert(img.end(), short0.begin(), short0.end());
  img.insert(img.end(), long1.begin(), long1.end());
  file_.bytes = img;
  ASSERT_EQ(attach(), 0);
  uint8_t buf[512];
  EXPECT_EQ(request(BIO_READ, 0, 512, buf), EIO);
  EXPECT_EQ(request(BIO_READ, 65536, 512, buf), EIO);
  EXPECT_EQ(vn_cached_chunk(st_), -1);
  EXPECT_NE(take_kout().find("vn_read_compressed: inflate of bytepos 65536"), std::string::npos);
}

TEST_F(MdCompressed, TracesAtDebugLevelTwo) {
  file_.bytes = pack(pattern(1000));
  md_debug = 2;
  ASSERT_EQ(attach(), 0);
  uint8_t buf[512];
  ASSERT_EQ(request(BIO_READ, 512, 512, buf), 0);
  md_debug = 0;
  std::string out = take_kout();
  EXPECT_NE(out.find("vninit_compression: offset 0 file_size " + std::to_string(file_.size()) + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("vn_read_compressed_block: bytepos 512 readamt 512\n"), std::string::npos);
}

}  // namespace
