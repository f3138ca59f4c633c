#pragma once
// MD5 over libcrypto's context functions, declared here because the
// library's headers would bring the host C library's declarations into
// kernel code. A context is an opaque area of at least the library's size.
// The one-shot digest runs the context functions too: the library's own
// one-shot form fetches its algorithm from a provider, which needs a
// run-time the freestanding image does not start.

#include <stddef.h>
#include <stdint.h>

extern "C" {
int MD5_Init(void *c);
int MD5_Update(void *c, const void *data, size_t len);
int MD5_Final(unsigned char *md, void *c);
}

struct md5_ctx {
  alignas(8) uint8_t opaque[128];
};

// The 16-byte digest of `len` bytes at `data`.
inline void md5_digest(const void *data, size_t len, uint8_t out[16]) {
  md5_ctx c;
  MD5_Init(c.opaque);
  MD5_Update(c.opaque, data, len);
  MD5_Final(out, c.opaque);
}
