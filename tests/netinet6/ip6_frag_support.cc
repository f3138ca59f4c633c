/*
 * Builds IPv6 packets as buffer chains, flattens them back to bytes, and records each ICMPv6 error
 * with its quoted packet. The error list is shared by a whole test program, so a test clears it
 * before counting.
 */
#include "ip6_frag_support.h"

#include <algorithm>

#include "netinet6/ip6_upper_record.h"
#include "icmp6_error_record.h"
#include "netinet6/ip6_var.h"

namespace ip6t {

std::vector<icmp6_sent> &errors() {
  static std::vector<icmp6_sent> e;
  return e;
}

bytes header(uint8_t nxt, uint8_t hlim, uint16_t plen, uint8_t tclass, uint8_t src, uint8_t dst) {
  bytes h(40, 0);
  h[0] = static_cast<uint8_t>(0x60 | tclass >> 4);
  // The traffic class straddles two bytes: 0x0a leaves 0x60 in the first and puts 0xa0 here.
  h[1] = static_cast<uint8_t>(tclass << 4);
  h[4] = static_cast<uint8_t>(plen >> 8);
  h[5] = static_cast<uint8_t>(plen);
  h[6] = nxt;
  h[7] = hlim;
  h[8] = 0x20, h[9] = 0x01, h[10] = 0x0d, h[11] = 0xb8, h[23] = src;
  h[24] = 0x20, h[25] = 0x01, h[26] = 0x0d, h[27] = 0xb8, h[37] = 9, h[39] = dst;
  return h;
}

mbuf *chain(const bytes &b, std::vector<int> split, uint32_t rcvif) {
  mbuf *head = nullptr, *tail = nullptr;
  size_t at = 0;
  split.push_back(static_cast<int>(b.size()));
  // The k == 0 arm gives even an empty packet its head buffer, which the header fields below need.
  for (size_t k = 0; k < split.size() && (at < b.size() || k == 0); k++) {
    size_t n = std::min<size_t>(static_cast<size_t>(split[k]), b.size() - at);
    // The first buffer has less room because it also holds the packet header.
    bool big = n > static_cast<size_t>(k == 0 ? MHDRLEN : MLEN);
    mbuf *m = big ? m_getclust(M_WAITOK, MT_DATA, k == 0 ? M_PKTHDR : 0)
                  : k == 0 ? m_gethead(M_WAITOK, MT_DATA) : m_getone(M_WAITOK, MT_DATA);
    memcpy(m->m_data, b.data() + at, n);
    m->m_len = static_cast<int32_t>(n);
    at += n;
    if (head == nullptr)
      head = m;
    else
      tail->m_next = m;
    tail = m;
  }
  head->m_pkthdr.len = static_cast<int32_t>(b.size());
  head->m_pkthdr.rcvif = rcvif;
  return head;
}

bytes flat(const mbuf *m) {
  bytes b;
  for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
  return b;
}

}  // namespace ip6t

// Kept as the stand-in of ICMPv6 keeps it too, for the tests that read that.
extern "C" void __wrap_icmp6_error(struct mbuf *m, int type, int code, uint32_t param) {
  // The quote is flattened here because the packet is freed below.
  ip6t::errors().push_back({type, code, param, ip6t::flat(m)});
  icmp6_error_note(type, code, param);
  m_freem(m);
}
