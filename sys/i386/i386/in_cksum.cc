// The Internet checksum: the ones'-complement sum of the data taken as
// 16-bit words, complemented. Words are summed in memory order, so the
// result needs no byte swap before it is stored into a header.
//
// Ones'-complement addition does not care where a word starts as long as
// both of its bytes are summed in the right halves: each mbuf's piece is
// summed on its own, 32 bits at a time into a 64-bit accumulator, and a
// piece that starts at an odd offset of the checksummed data has its
// folded sum byte-swapped before it joins the total.

#include "machine/in_cksum.h"

#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

inline uint32_t fold64(uint64_t s) {
  s = (s & 0xffffffffu) + (s >> 32);
  s = (s & 0xffffffffu) + (s >> 32);
  uint32_t t = static_cast<uint32_t>(s);
  t = (t & 0xffff) + (t >> 16);
  t = (t & 0xffff) + (t >> 16);
  return t;
}

inline uint32_t load32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

inline uint16_t load16(const uint8_t *p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}

// The folded sum (0..0xffff, 0 only for all-zero bytes) of n bytes taken
// as little-endian 16-bit words from p; an odd last byte is a low byte.
uint32_t sum_bytes(const uint8_t *p, int n) {
  uint64_t s = 0;
  // Up to a 4-byte boundary (only whole words, so parity stays with p).
  while (n >= 2 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
    s += load16(p);
    p += 2, n -= 2;
  }
  while (n >= 32) {
    s += static_cast<uint64_t>(load32(p)) + load32(p + 4) + load32(p + 8) + load32(p + 12) + load32(p + 16) +
         load32(p + 20) + load32(p + 24) + load32(p + 28);
    p += 32, n -= 32;
  }
  while (n >= 4) {
    s += load32(p);
    p += 4, n -= 4;
  }
  if (n >= 2) {
    s += load16(p);
    p += 2, n -= 2;
  }
  if (n == 1) s += *p;
  return fold64(s);
}

inline uint32_t swap16(uint32_t v) { return ((v & 0xff) << 8) | (v >> 8); }

// Sums len bytes from skip bytes into the chain onto sum; returns the
// checksum and in *left the bytes the chain did not hold.
u_short sum_chain(struct mbuf *m, int len, int skip, uint32_t sum, int *left) {
  uint64_t total = sum;
  bool odd = false;  // an odd number of bytes summed so far
  for (; m != nullptr && len > 0; m = m->m_next) {
    if (m->m_len <= skip) {
      skip -= m->m_len;
      continue;
    }
    int n = m->m_len - skip;
    if (n > len) n = len;
    uint32_t piece = sum_bytes(m->m_data + skip, n);
    total += odd ? swap16(piece) : piece;
    odd ^= (n & 1) != 0;
    len -= n;
    skip = 0;
  }
  *left = len;
  return static_cast<u_short>(~fold64(total) & 0xffff);
}

// The same, reporting a chain shorter than asked under the caller's name.
u_short cksum_chain(struct mbuf *m, int len, int skip, uint32_t sum, const char *who) {
  int left = 0;
  u_short r = sum_chain(m, len, skip, sum, &left);
  if (left > 0) printf("%s: out of data by %d\n", who, left);
  return r;
}

}  // namespace

extern "C" u_short in_checksum(struct mbuf *m, int len, int skip, uint32_t sum) {
  return cksum_chain(m, len, skip, sum, "in_checksum");
}

extern "C" u_short in_checksum_counted(struct mbuf *m, int len, int skip, uint32_t sum, int *short_by) {
  return sum_chain(m, len, skip, sum, short_by);
}

extern "C" u_short in_cksum_skip(struct mbuf *m, int end, int skip) {
  return cksum_chain(m, end - skip, skip, 0, "in_cksum_skip");
}
