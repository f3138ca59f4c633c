// Fuzz target for the compressed-image reader of memory disks.
//
// Input: the image file itself (header, chunk table, chunks). Each input is
// attached; an accepted one is read the way a file system reads a disk:
// every chunk once in 4 KiB requests, one request across each chunk
// boundary, and one past the last chunk. Every request must complete with
// its error fields consistent, bytes read must stay within the request's
// buffer, and everything taken from the allocator must come back.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeds (images written with the host's zlib, and the corpus
// directory) and a fixed number of seeded mutations of each, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dev/md/md_compressed.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "md/md_image.h"
#include "sys/bio.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"

namespace {

constexpr int kMaxChunksRead = 8;

const uint8_t *cur_data;
size_t cur_size;
uint32_t accepted, inflated;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "mdcomp_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size && i < 4096; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

// Blocks held of the types the reader allocates from.
int64_t held() { return kmem::blocks(M_DEVBUF) + kmem::blocks(M_TEMP); }

int source_read(void *, void *buf, int64_t off, int len) {
  if (off < 0 || len < 0 || static_cast<uint64_t>(off) + static_cast<uint64_t>(len) > cur_size) return EIO;
  memcpy(buf, cur_data + off, static_cast<size_t>(len));
  return 0;
}

// One request; 0 or its error. The buffer is exact so that a stray write shows.
int request(struct vn_compression_state *st, int64_t off, int64_t len) {
  std::vector<char> buf(static_cast<size_t>(len));
  struct bio b = {};
  b.bio_cmd = BIO_READ;
  b.bio_offset = off;
  b.bio_length = len;
  b.bio_data = buf.data();
  vn_read_compressed_block(st, &b);
  bool flagged = (b.bio_flags & BIO_ERROR) != 0;
  if (flagged != (b.bio_error != 0)) die("error flag and error disagree");
  if (flagged && vn_cached_chunk(st) != -1) die("a chunk stays cached after a failure");
  if (!flagged && vn_cached_chunk(st) != static_cast<int>((off + len - 1) >> 16)) die("wrong chunk cached");
  return b.bio_error;
}

void run(const uint8_t *data, size_t size) {
  cur_data = data;
  cur_size = size;
  int64_t before = held();
  struct md_image_source src = {source_read, nullptr};
  struct vn_compression_state *st = nullptr;
  int64_t mediasize = static_cast<int64_t>(size);
  int error = vninit_compression(&st, &src, 0, &mediasize);
  if (error != 0 && error != EINVAL) die("attach error other than EINVAL");
  if (error == 0) {
    accepted++;
    if (mediasize < 0 || mediasize > int64_t{MD_MAX_CHUNKS} * MD_CHUNK_SIZE) die("media size out of range");
    int64_t chunks = (mediasize + MD_CHUNK_SIZE - 1) / MD_CHUNK_SIZE;
    for (int64_t k = 0; k < chunks && k < kMaxChunksRead; k++) {
      int64_t end = std::min(mediasize, (k + 1) * MD_CHUNK_SIZE);
      for (int64_t at = k * MD_CHUNK_SIZE; at < end; at += 4096) {
        int e = request(st, at, std::min<int64_t>(4096, end - at));
        if (e != 0 && e != EIO) die("a chunk failed with neither EIO nor success");
        if (e != 0) break;
        inflated++;
      }
      if (end < mediasize) (void)request(st, end - 1, 2);
    }
    // Past the table: always refused.
    uint32_t n;
    memcpy(&n, data, 4);
    n = __builtin_bswap32(n);
    if (request(st, int64_t{n} * MD_CHUNK_SIZE, 512) != EINVAL) die("a read past the last chunk was served");
  }
  vn_compression_free(st);
  if (held() != before) die("allocator blocks leaked");
}

// A well-formed image of `size` bytes of text-like data; `plain` stores
// chunk 0 as its bytes.
fuzz::Input seed_image(size_t size, bool plain) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>("abc def\n"[i % 8] + (i / 4096) % 3);
  return mdimage::pack(data, {}, plain && size >= 65536 ? std::vector<int>{0} : std::vector<int>{});
}

void init() {
  static bool done;
  if (done) return;
  done = true;
  if (mtxpool_lockbuilder == nullptr)
    mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  init();
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // mdcomp_fuzz [mutations per seed] [corpus directory]
  init();
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  std::vector<fuzz::Input> seeds = {seed_image(0, false), seed_image(1000, false), seed_image(3 * 65536 + 100, false),
                                    seed_image(2 * 65536, true)};
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], seeds, true) : 0;
  uint32_t x = fuzz::kSeed;
  // Mutations aim at the header and table most of the time, and at the
  // chunks the rest.
  fuzz::replay(seeds, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) {
    fuzz::Input m = s;
    if (m.empty()) m.resize(8);
    int edits = 1 + int(fuzz::next(x) % 4);
    for (int i = 0; i < edits; i++) {
      size_t span = fuzz::next(x) % 4 != 0 ? std::min<size_t>(m.size(), 48) : m.size();
      size_t at = fuzz::next(x) % span;
      switch (fuzz::next(x) % 4) {
        case 0: m[at] = static_cast<uint8_t>(fuzz::next(x)); break;
        case 1: m[at] ^= static_cast<uint8_t>(1u << (fuzz::next(x) % 8)); break;
        case 2: m.resize(at + 1); break;
        default: m[at] = fuzz::next(x) % 2 ? 0xff : 0; break;
      }
    }
    return m;
  });
  printf("mdcomp_fuzz: %zu corpus files, %u rounds per seed, %u accepted, %u requests served\n", files, rounds,
         accepted, inflated);
  return 0;
}
#endif
