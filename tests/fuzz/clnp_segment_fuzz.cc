// Fuzz target for CLNP segmentation and reassembly, the readers of a
// forwarded PDU's header and of received segments: PDUs of any header
// length and address lengths are cut for any MTU and link header, and
// streams of segments of a few PDUs, with any ranges, duplicates, mangled
// header octets and slow-timer ticks between them, are reassembled.
//
// Input: byte 0 the MTU above the header (4 times its value mod 64), byte 1 the link-header length,
// byte 2 the header length (40 + its value mod 215), then four-octet
// operations: kind and PDU number, first data octet, length, and an octet
// to mangle. A segmented PDU must come back as its data in order; a
// reassembled one must hold its PDU's data unless that PDU's segments were
// mangled; after a drain every buffer and record must be back.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "netiso/clnp.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("clnp_segment_fuzz");
uint32_t cut, rebuilt;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

constexpr int kData = 240;
constexpr int kPdus = 4;

std::vector<uint8_t> bytes_of(const mbuf *m) {
  std::vector<uint8_t> v;
  for (; m != nullptr; m = m->m_next) v.insert(v.end(), m->m_data, m->m_data + m->m_len);
  return v;
}

mbuf *chain(const std::vector<uint8_t> &p, int first_len) {
  mbuf *top = m_gethead(M_WAITOK, MT_DATA);
  int n = first_len < static_cast<int>(p.size()) ? first_len : static_cast<int>(p.size());
  memcpy(top->m_data, p.data(), n);
  top->m_len = n;
  top->m_pkthdr.len = static_cast<int>(p.size());
  mbuf *tail = top;
  for (int at = n; at < static_cast<int>(p.size());) {
    mbuf *m = m_getclust(M_WAITOK, MT_DATA, 0);
    int k = static_cast<int>(p.size()) - at < 700 ? static_cast<int>(p.size()) - at : 700;
    memcpy(m->m_data, p.data() + at, k);
    m->m_len = k;
    at += k;
    tail->m_next = m;
    tail = m;
  }
  return top;
}

std::vector<uint8_t> header(int hlen, int pdu) {
  std::vector<uint8_t> h(hlen, 0);
  h[0] = ISO8473_CLNP;
  h[1] = static_cast<uint8_t>(hlen);
  h[2] = 1;
  h[3] = 8;
  h[4] = CNF_SEG_OK | CLNP_DT;
  h[9] = 10;
  for (int i = 0; i < 10; i++) h[10 + i] = static_cast<uint8_t>(0x49 + i);
  h[20] = 10;
  for (int i = 0; i < 10; i++) h[21 + i] = static_cast<uint8_t>(0x39 + i);
  h[31] = 0;
  h[32] = static_cast<uint8_t>(pdu);
  h[35] = static_cast<uint8_t>((hlen + kData) >> 8);
  h[36] = static_cast<uint8_t>(hlen + kData);
  return h;
}

std::vector<uint8_t> data_of(int pdu) {
  std::vector<uint8_t> d(kData);
  for (int i = 0; i < kData; i++) d[i] = static_cast<uint8_t>(i * 7 + pdu);
  return d;
}

// What local delivery would hand over: addresses read within the header.
mbuf *reass(mbuf *m) {
  std::vector<uint8_t> b = bytes_of(m);
  int hlen = b[1];
  if (hlen < 15 || hlen > static_cast<int>(b.size())) {
    m_freem(m);
    return nullptr;
  }
  iso_addr dst{}, src{};
  int at = 9;
  dst.isoa_len = b[at] > 20 ? 20 : b[at];
  if (at + 1 + dst.isoa_len >= hlen) {
    m_freem(m);
    return nullptr;
  }
  memcpy(dst.isoa_genaddr, &b[at + 1], dst.isoa_len);
  at += 1 + dst.isoa_len;
  src.isoa_len = b[at] > 20 ? 20 : b[at];
  if (at + 1 + src.isoa_len + 6 > hlen) {
    m_freem(m);
    return nullptr;
  }
  memcpy(src.isoa_genaddr, &b[at + 1], src.isoa_len);
  at += 1 + src.isoa_len;
  clnp_segment seg{static_cast<uint16_t>(b[at] << 8 | b[at + 1]), static_cast<uint16_t>(b[at + 2] << 8 | b[at + 3]),
                   static_cast<uint16_t>(b[at + 4] << 8 | b[at + 5])};
  return clnp_reass(m, &src, &dst, &seg);
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 3) return;
  uint32_t mbufs = mbstat.ms_mbufs, clusters = mbstat.ms_clusters;
  int64_t temp = kmem::blocks(M_TEMP);
  int hlen = 40 + data[2] % 215;
  int mtu = hlen + data[0] % 64 * 4;
  int lhlen = data[1] % 24;
  uint8_t lhdr[24];
  memset(lhdr, 0xa5, sizeof(lhdr));

  // One PDU cut and put back together from its frames.
  std::vector<uint8_t> p = header(hlen, 9);
  std::vector<uint8_t> d = data_of(9);
  p.insert(p.end(), d.begin(), d.end());
  p[5] = static_cast<uint8_t>(p.size() >> 8);
  p[6] = static_cast<uint8_t>(p.size());
  // Link handlers cut only what is longer than their MTU.
  mbuf *list = nullptr;
  int e = static_cast<int>(p.size()) > mtu ? clnp_fragment(chain(p, data[1]), 0, mtu, lhlen, lhdr, &list) : -1;
  if (e == 0) {
    cut++;
    mbuf *whole = nullptr;
    for (mbuf *f = list; f != nullptr;) {
      mbuf *next = f->m_nextpkt;
      f->m_nextpkt = nullptr;
      if (static_cast<int>(bytes_of(f).size()) != f->m_pkthdr.len) die("frame length differs from the chain");
      if (f->m_pkthdr.len - lhlen > mtu) die("frame above the MTU");
      m_adj(f, lhlen);
      mbuf *r = reass(f);
      if (r != nullptr) {
        if (whole != nullptr || next != nullptr) die("complete before the last frame");
        whole = r;
      }
      f = next;
    }
    if (whole == nullptr) die("frames did not reassemble");
    std::vector<uint8_t> w = bytes_of(whole);
    if (std::vector<uint8_t>(w.begin() + hlen, w.end()) != d) die("reassembled data differs");
    m_freem(whole);
  } else if (e != -1 && (e != EMSGSIZE || (mtu - hlen) / 8 * 8 > 7)) {
    die("refused a PDU that can be cut");
  }

  // Streams of segments.
  bool mangled[kPdus] = {};
  for (size_t i = 3; i + 4 <= size; i += 4) {
    const uint8_t *op = data + i;
    int pdu = (op[0] >> 2) % kPdus;
    if ((op[0] & 3) == 3) {
      clnp_slowtimo();
      continue;
    }
    int first = op[1] % kData;
    int len = 1 + op[2] % (kData - first);
    std::vector<uint8_t> s = header(hlen, pdu);
    std::vector<uint8_t> pd = data_of(pdu);
    s.insert(s.end(), pd.begin() + first, pd.begin() + first + len);
    s[5] = static_cast<uint8_t>(s.size() >> 8);
    s[6] = static_cast<uint8_t>(s.size());
    s[33] = static_cast<uint8_t>(first >> 8);
    s[34] = static_cast<uint8_t>(first);
    if ((op[0] & 3) == 2) {
      s[op[3] % hlen] ^= static_cast<uint8_t>(op[3] | 1);
      mangled[pdu] = true;
    }
    mbuf *r = reass(chain(s, op[3]));
    if (r == nullptr) continue;
    rebuilt++;
    std::vector<uint8_t> w = bytes_of(r);
    if (static_cast<int>(w.size()) != r->m_pkthdr.len) die("packet length differs from the chain");
    if (!mangled[pdu] && std::vector<uint8_t>(w.begin() + hlen, w.end()) != pd) die("reassembled data differs");
    mangled[pdu] = false;
    m_freem(r);
  }
  clnp_drain();
  if (mbstat.ms_mbufs != mbufs || mbstat.ms_clusters != clusters) die("buffers leaked");
  if (kmem::blocks(M_TEMP) != temp) die("records leaked");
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
  // clnp_segment_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 5000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s(3 + 4 * (fuzz::next(x) % 40));
    for (auto &b : s) b = static_cast<uint8_t>(fuzz::next(x));
    // Mostly clean streams, so that PDUs complete.
    for (size_t k = 3; k < s.size(); k += 4)
      if (fuzz::next(x) % 8 != 0) s[k] &= 0xfc;
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("clnp_segment_fuzz: %u random inputs, %u cut, %u reassembled\n", rounds, cut, rebuilt);
  return 0;
}
#endif
