#pragma once
// Packets of the IPv4 fuzz targets: the header checksum sealed over the
// bytes as they stand, and a packet chain received on a unit, in one
// buffer or split after its first third.

#include <cstdint>
#include <vector>

#include "sys/mbuf.h"

namespace fuzz {

inline void seal_ip_header(std::vector<uint8_t> &p) {
  size_t hlen = (p[0] & 0xfu) * 4u;
  if (hlen < 20 || hlen > p.size()) return;
  p[10] = p[11] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < hlen; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
}

// None when a buffer cannot be had.
inline struct mbuf *received_chain(const std::vector<uint8_t> &p, bool split, uint32_t rcvif) {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return nullptr;
  m->m_len = 0;
  m->m_pkthdr.len = 0;
  m->m_pkthdr.rcvif = rcvif;
  size_t first = split ? p.size() / 3 : p.size();
  bool ok = first == 0 || m_append(m, static_cast<int>(first), p.data()) != 0;
  if (ok && first < p.size()) {
    struct mbuf *n = m_getone(M_NOWAIT, MT_DATA);
    if (n != nullptr) {
      n->m_len = 0;
      m_cat(m, n);
    }
    ok = n != nullptr && m_append(m, static_cast<int>(p.size() - first), p.data() + first) != 0;
  }
  if (!ok) {
    m_freem(m);
    return nullptr;
  }
  return m;
}

}  // namespace fuzz
