// Fuzz target for IPv4 fragmentation, the reader of a forwarded or locally
// built packet's header and options: any header length and option bytes,
// any MTU, link-header length and option-length setting, over chains cut at
// chosen places into plain and cluster buffers.
//
// Input: byte 0 the MTU above the header (plus 8), byte 1 the link-header
// length (low 5 bits), the option-length setting (bit 5) and forwarding
// (bit 6), byte 2 the seed of the chain's cuts, then the IPv4 packet; its
// header length must lie within it (what output and forwarding pass on).
// Every fragment must fit the MTU, carry the link header and a valid
// header checksum, and the fragments' data must be the packet's in order;
// every buffer must come back.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "machine/in_cksum.h"
#include "netinet/ip_fragment.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("ip_fragment_fuzz");
uint32_t cuts, frames;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

std::vector<uint8_t> bytes_of(const mbuf *m) {
  std::vector<uint8_t> v;
  for (; m != nullptr; m = m->m_next) v.insert(v.end(), m->m_data, m->m_data + m->m_len);
  return v;
}

// The packet in buffers whose lengths come from the seed; the first holds
// the header.
mbuf *chain(const uint8_t *p, int len, int hlen, uint32_t seed) {
  mbuf *top = nullptr, **np = &top;
  for (int at = 0; at < len;) {
    bool cluster = fuzz::next(seed) % 3 == 0;
    int cap = cluster ? MCLSIZE : (top == nullptr ? MHDRLEN : MLEN);
    int n = 1 + static_cast<int>(fuzz::next(seed) % static_cast<uint32_t>(cap));
    if (top == nullptr) n = hlen + n % (cap - hlen + 1);
    n = n < len - at ? n : len - at;
    mbuf *m = cluster ? m_getclust(M_WAITOK, MT_DATA, top == nullptr ? M_PKTHDR : 0)
                      : (top == nullptr ? m_gethead(M_WAITOK, MT_DATA) : m_getone(M_WAITOK, MT_DATA));
    memcpy(m->m_data, p + at, static_cast<size_t>(n));
    m->m_len = n;
    at += n;
    *np = m;
    np = &m->m_next;
  }
  top->m_pkthdr.len = len;
  return top;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 3 + 20) return;
  const uint8_t *pkt = data + 3;
  int len = static_cast<int>(size - 3);
  int hlen = (pkt[0] & 0xf) * 4;
  if (hlen < 20 || hlen > len) return;
  int mtu = hlen + 8 + data[0] * 6;
  uint8_t lhlen = data[1] & 0x1f;
  fragoptlen = (data[1] >> 5) & 1;
  int flags = (data[1] & 0x40) ? IP_FRAG_FORWARDING : IP_FRAG_LOCAL;
  uint8_t lhdr[32];
  for (int i = 0; i < lhlen; i++) lhdr[i] = static_cast<uint8_t>(0xa0 + i);

  uint32_t mbufs = mbstat.ms_mbufs, clusters = mbstat.ms_clusters;
  mbuf *m = chain(pkt, len, hlen, data[2] * 2654435761u + 1), *first = nullptr;
  int e = ip_fragment(m, flags, mtu, lhlen, lhdr, &first);
  if (e == EMSGSIZE) {
    if (!(pkt[6] & 0x40)) die("refused a packet without don't fragment");
  } else if (e != 0) {
    die("unexpected error");
  } else {
    cuts++;
    std::vector<uint8_t> data_seen;
    int hl_first = -1;
    for (mbuf *f = first; f != nullptr;) {
      std::vector<uint8_t> b = bytes_of(f);
      if (static_cast<int>(b.size()) != f->m_pkthdr.len) die("packet length differs from the chain");
      if (b.size() < lhlen + 20u || memcmp(b.data(), lhdr, lhlen) != 0) die("link header missing");
      const uint8_t *ip = b.data() + lhlen;
      int fh = (ip[0] & 0xf) * 4, total = ip[2] << 8 | ip[3];
      if (hl_first < 0) hl_first = fh;
      if (total > mtu || total != static_cast<int>(b.size()) - lhlen) die("fragment length wrong");
      if (in_checksum(f, fh, lhlen, 0) != 0) die("bad header checksum");
      uint16_t off = static_cast<uint16_t>((ip[6] << 8 | ip[7]) & 0x1fff);
      uint16_t own = static_cast<uint16_t>((pkt[6] << 8 | pkt[7]) & 0x1fff);
      if (((off - own) & 0x1fff) != ((data_seen.size() / 8) & 0x1fff) || data_seen.size() % 8 != 0)
        die("offset does not follow the data");
      const uint8_t *end = b.data() + b.size();
      data_seen.insert(data_seen.end(), ip + fh, end);
      mbuf *next = f->m_nextpkt;
      f->m_nextpkt = nullptr;
      m_freem(f);
      f = next;
      frames++;
    }
    if (data_seen != std::vector<uint8_t>(pkt + hlen, pkt + len)) die("data differs");
  }
  if (mbstat.ms_mbufs != mbufs || mbstat.ms_clusters != clusters) die("buffers leaked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // ip_fragment_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  const uint8_t opts[] = {1, 131, 7, 4, 10, 0, 0, 1, 7, 7, 4, 0, 0, 0, 0, 130, 4, 0xaa, 0xbb, 68, 8, 5, 0, 0, 0, 0, 0, 0};
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s = {static_cast<uint8_t>(fuzz::next(x)), static_cast<uint8_t>(fuzz::next(x)),
                              static_cast<uint8_t>(fuzz::next(x))};
    size_t olen = (fuzz::next(x) % 8) * 4;
    std::vector<uint8_t> ip(20 + olen + fuzz::next(x) % 5000);
    ip[0] = static_cast<uint8_t>(0x40 | (5 + olen / 4));
    ip[6] = static_cast<uint8_t>(fuzz::next(x) % 5 == 0 ? 0x40 : fuzz::next(x) & 0x3f);
    memcpy(ip.data() + 20, opts, olen);
    for (size_t k = 20 + olen; k < ip.size(); k++) ip[k] = static_cast<uint8_t>(k);
    // Mangled option bytes: lengths of 0, 1 and beyond the header.
    for (uint32_t k = fuzz::next(x) % 4; k > 0 && olen > 0; k--) ip[20 + fuzz::next(x) % olen] = uint8_t(fuzz::next(x));
    s.insert(s.end(), ip.begin(), ip.end());
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("ip_fragment_fuzz: %u random inputs, %u cut, %u frames\n", rounds, cuts, frames);
  return 0;
}
#endif
