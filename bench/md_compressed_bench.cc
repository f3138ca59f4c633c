// The compressed-image reader on a sequential read of a whole image in
// 4 KiB requests, as a file system scanning the disk reads it: through the
// reader's one-chunk cache, beside inflating the covering chunk for every
// request (the same zlib calls, no cache).
#include <zlib.h>

#include <cstring>
#include <vector>

#include "bench_support.h"
#include "dev/md/md_compressed.h"
#include "kernel_names.h"
#include "md/md_image.h"
#include "sys/bio.h"
#include "sys/mutex.h"

namespace {

constexpr int kRequest = 4096;

struct Image {
  std::vector<uint8_t> file;
  std::vector<std::pair<uint32_t, uint32_t>> table;  // offset, stored length
  size_t size = 0;
  Image() {
    // Text-like bytes that deflate about 4:1, like a root file system's.
    size = bench::scaled(64) * 65536 + 4096;  // 4 MiB and a short last chunk
    std::vector<uint8_t> data(size);
    uint32_t x = 1;
    for (size_t i = 0; i < size; i++) {
      x = x * 1103515245 + 12345;
      data[i] = (x >> 16) % 5 == 0 ? uint8_t('a' + (x >> 8) % 26) : uint8_t(" etc/bin\n"[i % 9]);
    }
    file = mdimage::pack(data);
    for (uint32_t i = 0; i < (size + 65535) / 65536; i++)
      table.push_back({mdimage::get32(file.data() + 8 + 8 * i), mdimage::get32(file.data() + 12 + 8 * i)});
  }
  static Image &get() {
    static Image d;
    return d;
  }
};

int read_file(void *arg, void *buf, int64_t off, int len) {
  auto *img = static_cast<Image *>(arg);
  memcpy(buf, img->file.data() + off, static_cast<size_t>(len));
  return 0;
}

void Sequential_kernel(benchmark::State &st) {
  Image &img = Image::get();
  if (mtxpool_lockbuilder == nullptr)
    mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
  struct md_image_source src = {read_file, &img};
  struct vn_compression_state *cs = nullptr;
  int64_t mediasize = int64_t(img.file.size());
  if (vninit_compression(&cs, &src, 0, &mediasize) != 0) st.SkipWithError("attach failed");
  std::vector<char> buf(kRequest);
  for (auto _ : st) {
    for (size_t at = 0; at < img.size; at += kRequest) {
      struct bio b = {};
      b.bio_cmd = BIO_READ;
      b.bio_offset = int64_t(at);
      b.bio_length = std::min<int64_t>(kRequest, int64_t(img.size - at));
      b.bio_data = buf.data();
      vn_read_compressed_block(cs, &b);
      benchmark::DoNotOptimize(b.bio_error);
    }
  }
  vn_compression_free(cs);
  st.SetBytesProcessed(int64_t(st.iterations() * img.size));
}

void Sequential_inflate_each(benchmark::State &st) {
  Image &img = Image::get();
  std::vector<uint8_t> chunk(65536);
  std::vector<char> buf(kRequest);
  for (auto _ : st) {
    for (size_t at = 0; at < img.size; at += kRequest) {
      auto [off, len] = img.table[at >> 16];
      z_stream z = {};
      inflateInit2(&z, -15);
      z.next_in = img.file.data() + off;
      z.avail_in = len;
      z.next_out = chunk.data();
      z.avail_out = uInt(chunk.size());
      benchmark::DoNotOptimize(inflate(&z, Z_FINISH));
      inflateEnd(&z);
      size_t n = std::min<size_t>(kRequest, img.size - at);
      memcpy(buf.data(), chunk.data() + (at & 0xFFFF), n);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations() * img.size));
}

BENCHMARK(Sequential_kernel)->Name("MdCompressedSequential/kernel");
BENCHMARK(Sequential_inflate_each)->Name("MdCompressedSequential/inflate_each_read");

}  // namespace

HALVERN_BENCH_MAIN()
