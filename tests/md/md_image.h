#pragma once
// Compressed images for the memory-disk tests, written here with the host's
// zlib from the format's description (not from the kernel's reader).

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace mdimage {

inline void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4);
  v[at] = uint8_t(x >> 24);
  v[at + 1] = uint8_t(x >> 16);
  v[at + 2] = uint8_t(x >> 8);
  v[at + 3] = uint8_t(x);
}

inline uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline std::vector<uint8_t> deflate_raw(const uint8_t *p, size_t n) {
  z_stream z = {};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, uLong(n)));
  z.next_in = const_cast<uint8_t *>(p);
  z.avail_in = uInt(n);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Bytes that do not deflate.
inline std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) {
    seed = seed * 1103515245 + 12345;
    b = uint8_t(seed >> 16);
  }
  return v;
}

// The image of `data` at file offset `start` (the bytes before it are
// `lead`): header, table, 8 zero bytes, chunks. Chunks listed in `plain`
// are stored as their 64 KiB of bytes.
inline std::vector<uint8_t> pack(const std::vector<uint8_t> &data, const std::vector<uint8_t> &lead = {},
                                 const std::vector<int> &plain = {}) {
  uint32_t n = uint32_t((data.size() + 65535) / 65536);
  std::vector<uint8_t> img = lead;
  size_t s = img.size();
  put32(img, s, n);
  put32(img, s + 4, uint32_t(data.size()));
  uint32_t at = 8 + 8 * n + 8;
  img.resize(s + at, 0);
  for (uint32_t i = 0; i < n; i++) {
    size_t len = std::min<size_t>(65536, data.size() - size_t(i) * 65536);
    std::vector<uint8_t> c;
    bool stored = false;
    for (int p : plain) stored |= p == int(i);
    if (stored)
      c.assign(data.begin() + long(i) * 65536, data.begin() + long(i) * 65536 + long(len));
    else
      c = deflate_raw(data.data() + size_t(i) * 65536, len);
    put32(img, s + 8 + 8 * i, at);
    put32(img, s + 12 + 8 * i, uint32_t(c.size()));
    img.insert(img.end(), c.begin(), c.end());
    at += uint32_t(c.size());
  }
  return img;
}

// Bytes that vary with their offset, so that a misplaced copy shows.
inline std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t((i / 512) * 7 + i % 251);
  return v;
}

}  // namespace mdimage
