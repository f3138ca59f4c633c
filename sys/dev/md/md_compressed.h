#pragma once
// Compressed disk images of file-backed memory disks: a big-endian header
// (chunk count, uncompressed size), a table of (offset, stored length) per
// 64 KiB chunk, and the chunks, each a raw deflate stream or, at a stored
// length of exactly 64 KiB, the plain bytes. The reader keeps one inflated
// chunk for the next request.

#include "sys/cdefs.h"
#include "sys/types.h"

struct bio;
struct vn_compression_state;

#define MD_CHUNK_SIZE 65536       // bytes of one uncompressed chunk
#define MD_MAX_CHUNKS 65536       // chunks of one image
#define MD_IMAGE_MAGIC 0x55AA0643 // prefix of an image placed after other data

// Where the image's bytes come from: reads `len` bytes at the 64-bit file
// offset into a kernel buffer, all of them or an error.
struct md_image_source {
  int (*read)(void *arg, void *buf, int64_t offset, int len);
  void *arg;
};

__BEGIN_DECLS
// Reads and checks the header and chunk table at `start`; `*mediasize` is
// the size of the file known so far and becomes the uncompressed size.
// 0 or EINVAL. On failure *statep may hold a partial state for
// vn_compression_free.
[[nodiscard]] int vninit_compression(struct vn_compression_state **statep, const struct md_image_source *src,
                                     int64_t start, int64_t *mediasize);
// Serves one request: completes its residual, error and error flag.
void vn_read_compressed_block(struct vn_compression_state *st, struct bio *bp);
// Frees the state with its table and buffers (null is fine).
void vn_compression_free(struct vn_compression_state *st);
// The chunk the state holds inflated, or -1.
int vn_cached_chunk(const struct vn_compression_state *st);
__END_DECLS
