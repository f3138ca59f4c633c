#pragma once
// Packets of the IPv4 fuzz targets: the header checksum sealed over the
// bytes as they stand, and a packet chain received on a unit, in one
// buffer or split after its first third.

#include <cstdint>
#include <cstring>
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

// The packet in a header buffer holding its first `first` bytes (0: all
// of them; a cluster when they need one, and no more than it holds), the
// rest appended; none when a buffer cannot be had.
inline struct mbuf *cut_chain(const std::vector<uint8_t> &p, size_t first, uint32_t rcvif) {
  struct mbuf *top = m_gethead(M_NOWAIT, MT_DATA);
  if (top == nullptr) return nullptr;
  if (first == 0 || first > p.size()) first = p.size();
  if (first > static_cast<size_t>(M_DATAEND(top) - top->m_data)) m_addclust(top, M_NOWAIT);
  size_t room = (top->m_flags & M_EXT) ? MCLSIZE : static_cast<size_t>(M_DATAEND(top) - top->m_data);
  if (first > room) first = room;
  memcpy(top->m_data, p.data(), first);
  top->m_len = static_cast<int>(first);
  top->m_pkthdr.len = top->m_len;
  top->m_pkthdr.rcvif = rcvif;
  if (first < p.size() && m_append(top, static_cast<int>(p.size() - first), p.data() + first) == 0) {
    m_freem(top);
    return nullptr;
  }
  return top;
}

}  // namespace fuzz
