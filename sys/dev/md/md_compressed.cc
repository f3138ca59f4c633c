// The reader of compressed disk images. At attach the header and the chunk
// table are read and checked once; each request then finds the chunks it
// covers, reads and inflates each one that is not the cached one, and
// copies the wanted bytes out. One chunk stays inflated, so a sequential
// reader inflates every chunk once.

#include "dev/md/md_compressed.h"

#include "sys/bio.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

// The stream interface only: no zlib allocator or file I/O of its own.
#define Z_SOLO 1
#include <zlib.h>

#include "machine/zlib_guard.h"

extern "C" int md_debug;

struct vn_chunk_entry {
  int64_t position;  // absolute file position of the chunk's data
  uint32_t length;   // stored length
};

struct vn_compression_state {
  struct lockmgr_lock lock;  // "vncmplk": one request at a time
  uint32_t nchunks;
  struct vn_chunk_entry *table;
  int cached;            // chunk whose bytes `chunk` holds, or -1
  u_char *chunk;         // MD_CHUNK_SIZE inflated bytes
  u_char *readbuf;       // MD_CHUNK_SIZE compressed bytes
  int entries;           // requests inside the reader
  int64_t size;          // uncompressed size
  struct md_image_source src;
};

namespace {

constexpr int kLockPriority = 80;

uint32_t be32(const u_char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

int read_be32(const struct md_image_source *src, int64_t offset, uint32_t *v) {
  u_char b[4];
  int error = src->read(src->arg, b, offset, sizeof b);
  if (error == 0) *v = be32(b);
  return error;
}

// Bytes of chunk k that belong to the image: 64 KiB, or the rest of the last.
int64_t chunk_bytes(const struct vn_compression_state *st, uint32_t k) {
  int64_t rest = st->size - int64_t{k} * MD_CHUNK_SIZE;
  return rest < MD_CHUNK_SIZE ? rest : MD_CHUNK_SIZE;
}

voidpf z_alloc(voidpf, uInt items, uInt size) {
  return malloc(static_cast<size_t>(items) * size, M_DEVBUF, M_NOWAIT);
}
void z_free(voidpf, voidpf address) { free(address, M_DEVBUF); }

// One inflation: the read buffer's stored bytes into the chunk buffer.
struct vn_inflate_cursor {
  z_stream zs;
};

// The bytes the stream yields, or a negative zlib result. A stream that
// would yield more than a chunk fails.
int inflate_chunk(struct vn_compression_state *st, uint32_t length) {
  vn_inflate_cursor c = {};
  c.zs.zalloc = z_alloc;
  c.zs.zfree = z_free;
  c.zs.next_in = st->readbuf;
  c.zs.avail_in = length;
  c.zs.next_out = st->chunk;
  c.zs.avail_out = MD_CHUNK_SIZE;
  zlib_guard guard;
  int rc = inflateInit2(&c.zs, -15);
  if (rc != Z_OK) return rc < 0 ? rc : -rc;
  rc = inflate(&c.zs, Z_FINISH);
  int produced = static_cast<int>(MD_CHUNK_SIZE - c.zs.avail_out);
  (void)inflateEnd(&c.zs);
  if (rc == Z_STREAM_END) return produced;
  return rc < 0 ? rc : (rc == Z_OK ? Z_BUF_ERROR : -rc);
}

// Makes chunk k the cached one: 0 or an errno.
int load_chunk(struct vn_compression_state *st, uint32_t k, int64_t bytepos) {
  const struct vn_chunk_entry &e = st->table[k];
  // Read at the chunk's true position: folding it below 2^31 would read
  // another chunk's bytes in a file that large.
  u_char *target = e.length == MD_CHUNK_SIZE ? st->chunk : st->readbuf;
  int error = st->src.read(st->src.arg, target, e.position, static_cast<int>(e.length));
  if (error != 0) {
    printf("vn_read_compressed_block: read error = %d; offset = %d, size = %d\n", error,
           static_cast<int>(e.position), static_cast<int>(e.length));
    return error;
  }
  if (target == st->chunk) return 0;
  int produced = inflate_chunk(st, e.length);
  // A stream that ends short of its chunk would leave another chunk's bytes.
  if (produced < 0 || produced < chunk_bytes(st, k)) {
    const u_char *b = st->readbuf;
    printf("vn_read_compressed: inflate of bytepos %d, offset in file = %d, error %d, {bytes: 0x%02x 0x%02x 0x%02x "
           "0x%02x 0x%02x 0x%02x }\n",
           static_cast<int>(bytepos), static_cast<int>(e.position), produced < 0 ? produced : 0, b[0], b[1], b[2],
           b[3], b[4], b[5]);
    return EIO;
  }
  return 0;
}

}  // namespace

extern "C" int vninit_compression(struct vn_compression_state **statep, const struct md_image_source *src,
                                  int64_t start, int64_t *mediasize) {
  int64_t filesize = *mediasize;
  if (md_debug >= 2)
    printf("vninit_compression: offset %lld file_size %lld\n", static_cast<long long>(start),
           static_cast<long long>(filesize));
  auto *st = static_cast<struct vn_compression_state *>(
      malloc(sizeof(struct vn_compression_state), M_DEVBUF, M_WAITOK | M_ZERO));
  *statep = st;
  lockinit(&st->lock, kLockPriority, "vncmplk", 0, 0);
  st->src = *src;
  st->cached = -1;
  uint32_t n;
  if (read_be32(src, start, &n) != 0) {
    printf("vninit_compression: error reading file\n");
    return EINVAL;
  }
  if (n > MD_MAX_CHUNKS) {
    printf("vninit_compression: too many compressed chunks (maximum of 65536)\n");
    return EINVAL;
  }
  st->chunk = static_cast<u_char *>(malloc(MD_CHUNK_SIZE, M_DEVBUF, M_WAITOK | M_ZERO));
  if (n != 0)
    st->table = static_cast<struct vn_chunk_entry *>(malloc(sizeof(struct vn_chunk_entry) * n, M_DEVBUF, M_WAITOK));
  st->nchunks = n;
  uint32_t u;
  if (read_be32(src, start + 4, &u) != 0) {
    printf("vninit_compression: error reading uncompressed size\n");
    return EINVAL;
  }
  if (uint64_t{u} > uint64_t{n} * MD_CHUNK_SIZE) {
    printf("vninit_compression: stored uncompressed size too large\n");
    return EINVAL;
  }
  int64_t table_end = start + 8 + int64_t{n} * 8;
  u_char *raw = nullptr;
  if (n != 0) {
    raw = static_cast<u_char *>(malloc(size_t{n} * 8, M_TEMP, M_WAITOK));
    if (src->read(src->arg, raw, start + 8, static_cast<int>(n * 8)) != 0) {
      printf("vninit_compression: error reading blockinfo\n");
      free(raw, M_TEMP);
      return EINVAL;
    }
  }
  for (uint32_t i = 0; i < n; i++) {
    int32_t offset = static_cast<int32_t>(be32(raw + 8 * i));
    int32_t length = static_cast<int32_t>(be32(raw + 8 * i + 4));
    int64_t position = start + offset;
    st->table[i] = {position, static_cast<uint32_t>(length)};
    // A stored length outside 0..64 KiB cannot be read into the chunk buffers.
    if (position < table_end || position > filesize || position + length > filesize || length < 0 ||
        length > MD_CHUNK_SIZE) {
      printf("vninit_compression: invalid compression index entry #%d, %d = offset, %d = size, %d = filesize\n",
             static_cast<int>(i), static_cast<int>(position), static_cast<int>(length), static_cast<int>(filesize));
      free(raw, M_TEMP);
      return EINVAL;
    }
  }
  if (raw != nullptr) free(raw, M_TEMP);
  st->size = u;
  *mediasize = u;
  st->readbuf = static_cast<u_char *>(malloc(MD_CHUNK_SIZE, M_DEVBUF, M_WAITOK));
  return 0;
}

extern "C" void vn_read_compressed_block(struct vn_compression_state *st, struct bio *bp) {
  // Offsets and lengths in 64 bits: a request past 2 GiB of the image neither wraps nor turns negative.
  int64_t p = bp->bio_offset;
  int64_t r = bp->bio_length;
  int64_t c = 0;
  if (md_debug >= 2)
    printf("vn_read_compressed_block: bytepos %d readamt %d\n", static_cast<int>(p), static_cast<int>(r));
  (void)lockmgr(&st->lock, LK_EXCLUSIVE, nullptr, curthread);
  if (st->entries++ >= 1) panic("vn_read_compressed_block: multiple entries");
  while (r != 0 && (bp->bio_flags & BIO_ERROR) == 0) {
    int64_t k = p >> 16;
    int64_t w = p & 0xFFFF;
    int error = 0;
    if (bp->bio_cmd != BIO_READ) {
      error = EPERM;
    } else if (k >= st->nchunks) {
      printf("vn_read_compressed_block: invalid block index %d\n", static_cast<int>(k));
      error = EINVAL;
    } else if (k != st->cached) {
      error = load_chunk(st, static_cast<uint32_t>(k), p);
    }
    if (error != 0) {
      bp->bio_error = error;
      bp->bio_flags |= BIO_ERROR;
      st->cached = -1;
      break;
    }
    st->cached = static_cast<int>(k);
    int64_t n = r < MD_CHUNK_SIZE - w ? r : MD_CHUNK_SIZE - w;
    bp->bio_resid = 0;
    bcopy(st->chunk + w, bp->bio_data + c, static_cast<size_t>(n));
    r -= n;
    p += n;
    c += n;
  }
  st->entries--;
  (void)lockmgr(&st->lock, LK_RELEASE, nullptr, curthread);
}

extern "C" void vn_compression_free(struct vn_compression_state *st) {
  if (st == nullptr) return;
  lockdestroy(&st->lock);
  if (st->table != nullptr) free(st->table, M_DEVBUF);
  if (st->chunk != nullptr) free(st->chunk, M_DEVBUF);
  if (st->readbuf != nullptr) free(st->readbuf, M_DEVBUF);
  free(st, M_DEVBUF);
}

extern "C" int vn_cached_chunk(const struct vn_compression_state *st) { return st->cached; }
