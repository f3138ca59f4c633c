// Reply bytes as a packet-buffer chain cut at places the input chooses,
// for the fuzz targets of the RPC decoders.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sys/mbuf.h"

namespace fuzz {

// n bytes at p in buffers of 1 to 112 bytes, two bits of `cuts` choosing
// each length in turn; an empty input is one empty buffer.
inline struct mbuf *chain_of(const uint8_t *p, size_t n, uint8_t cuts) {
  struct mbuf *top = m_gethead(M_WAITOK, MT_DATA), *m = top;
  size_t at = 0;
  int turn = 0;
  top->m_pkthdr.len = static_cast<int32_t>(n);
  for (;;) {
    size_t len = 1 + ((cuts >> (2 * (turn++ % 4))) & 3) * 37;
    if (len > n - at) len = n - at;
    memcpy(m->m_data, p + at, len);
    m->m_len = static_cast<int32_t>(len);
    at += len;
    if (at == n) return top;
    struct mbuf *next = m_getone(M_WAITOK, MT_DATA);
    m->m_next = next;
    m = next;
  }
}

}  // namespace fuzz
