// IPv6 test datagrams between booted kernels (ip6_datagrams.h).

#include "ip6_datagrams.h"

#include <cstring>
#include <vector>

#include "net/rt_nexthop.h"
#include "sys/mbuf.h"
#include "sys/errno.h"

namespace ip6_datagrams {

namespace {
// Written by the input wrapper and copied out by got(). Nothing resets it, so a caller tells new
// arrivals by comparing counts.
ip6_datagrams::received seen;
}  // namespace

received got() { return seen; }

void address(unsigned net, unsigned host, uint8_t out[16]) {
  memset(out, 0, 16);
  out[0] = 0x20, out[1] = 0x01, out[2] = 0x0d, out[3] = 0xb8;
  out[4] = static_cast<uint8_t>(net >> 8), out[5] = static_cast<uint8_t>(net);
  out[14] = static_cast<uint8_t>(host >> 8), out[15] = static_cast<uint8_t>(host);
}

int send(iff_t *iff, const uint8_t src[16], const uint8_t dst[16], size_t len, unsigned seq) {
  // 40 bytes is the fixed IPv6 header; a smaller len would wrap the unsigned len - 40 below.
  if (iff == nullptr || len < 40) return EINVAL;
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((len - 40) >> 8);
  p[5] = static_cast<uint8_t>(len - 40);
  p[6] = 59;
  p[7] = 64;
  memcpy(&p[8], src, 16);
  memcpy(&p[24], dst, 16);
  // Numbered by offset from the header's start: with seq 1 the first payload byte is 41, and
  // values wrap at 256.
  for (size_t i = 40; i < len; i++) p[i] = static_cast<uint8_t>(seq + i);
  rnh_t *nh = nullptr;
  if (int e = iff->iff_procs->nhrequest(nullptr, iff, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh))
    return e;
  if (nh == nullptr) return ENXIO;
  struct mbuf *m = m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr);
  return m != nullptr ? nh->rnh_output(nh, m, 0) : ENOBUFS;
}

}  // namespace ip6_datagrams

// The link layers' delivery to IPv6 input.
extern "C" void __real_ip6_recv_input(struct mbuf *m);
extern "C" void __wrap_ip6_recv_input(struct mbuf *m) {
  ip6_datagrams::received &s = ip6_datagrams::seen;
  s.count++;
  s.last_rcvif = m->m_pkthdr.rcvif;
  s.last_len = m->m_pkthdr.len;
  // A shorter packet still updates the count and length, but leaves the addresses of an earlier
  // one in place.
  if (m->m_pkthdr.len >= 40) {
    m_copydata(m, 8, 16, s.last_src);
    m_copydata(m, 24, 16, s.last_dst);
  }
  // The fields are read before this call, since the real input takes over m.
  __real_ip6_recv_input(m);
}
