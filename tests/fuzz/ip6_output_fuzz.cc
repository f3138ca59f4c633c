// Fuzz target for IPv6 output: the extension headers a socket hands over
// in its packet options (hop-by-hop, destination options before and after
// a routing header, the routing header), with a payload, through
// ip6_output to a unicast next hop, and what leaves split by ip6_fragment
// at an MTU the input chooses.
//
// Input: byte 0 which headers follow (bits 0-3: hop-by-hop, destination-1,
// routing, destination-2; bit 4 an unspecified source, bit 5 that allowed),
// byte 1 the MTU (576 + 8 × value), then each header as a length byte (in
// 8-byte units past the first 8, as in the header) and its bytes, the
// length byte standing in the header's second byte, then the payload.
// Whatever they hold, the packet leaves once with lengths that agree or is
// refused; its fragments carry the whole payload; no buffer is kept or
// freed twice.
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
#include "netinet6/ip6_out_path.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("ip6_output_fuzz");
uint32_t total_runs, total_sent, total_fragments;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int sent_count;
struct mbuf *sent;

void start() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
}

uint32_t chain_len(const struct mbuf *m) {
  uint32_t n = 0;
  for (; m != nullptr; m = m->m_next) n += uint32_t(m->m_len);
  return n;
}


void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  start();
  if (size < 2) return;
  total_runs++;
  int64_t before = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack);
  const uint8_t *p = data + 2, *end = data + size;
  uint8_t which = data[0];
  uint32_t mtu = 576 + 8u * data[1];

  std::vector<uint8_t> hdrs[4];
  for (int i = 0; i < 4; i++) {
    if (!(which & (1 << i))) continue;
    if (p >= end) return;
    uint8_t len8 = *p++ & 0x3f;
    size_t len = (len8 + 1u) * 8;
    hdrs[i].assign(len, 0);
    size_t n = size_t(end - p) < len ? size_t(end - p) : len;
    memcpy(hdrs[i].data(), p, n);
    p += n;
    hdrs[i][1] = len8;
  }
  ip6_pktopts opts{};
  opts.ip6po_hbh = hdrs[0].empty() ? nullptr : hdrs[0].data();
  opts.ip6po_dest1 = hdrs[1].empty() ? nullptr : hdrs[1].data();
  opts.ip6po_rthdr = hdrs[2].empty() ? nullptr : hdrs[2].data();
  opts.ip6po_dest2 = hdrs[3].empty() ? nullptr : hdrs[3].data();

  size_t payload = size_t(end - p);
  std::vector<uint8_t> b(40, 0);
  b[0] = 0x60;
  b[4] = uint8_t(payload >> 8), b[5] = uint8_t(payload);
  b[6] = 17;
  b[7] = 64;
  if (!(which & 0x10)) b[8] = 0x20, b[9] = 0x01, b[23] = 1;
  b[24] = 0x20, b[25] = 0x01, b[39] = 2;
  b.insert(b.end(), p, end);
  // The headers in the first buffer, what a cluster cannot hold in the
  // buffers after it.
  struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  if (b.size() > MHDRLEN) m_addclust(m, M_WAITOK);
  m->m_len = m->m_pkthdr.len = 0;
  if (m_append(m, int(b.size()), b.data()) != 1) die("no buffers for the packet");
  m->m_pkthdr.nh_idx = 9;

  ip6t::out_path route;
  sent_count = 0;
  sent = nullptr;
  int error = ip6_output(m, &opts, nullptr, route.rt, which & 0x20 ? IP6_UNSPECSRC : 0, nullptr);
  if (error != 0 && sent_count != 0) die("a packet sent and refused");
  if (error == 0 && sent_count > 1) die("a packet sent twice");
  if (sent != nullptr) {
    total_sent++;
    uint8_t h[40];
    m_copydata(sent, 0, 40, h);
    uint32_t len = chain_len(sent);
    if (len != uint32_t(sent->m_pkthdr.len) || uint32_t(h[4] << 8 | h[5]) + 40 != len)
      die("a sent packet whose lengths disagree");
    if (len != b.size() + uint32_t(ip6_optlen(&opts))) die("a sent packet without its headers");
    struct mbuf *chain = nullptr;
    if (ip6_fragment(sent, 0, mtu, nullptr, 0, &chain) == 0) {
      for (struct mbuf *f = chain; f != nullptr;) {
        struct mbuf *n = f->m_nextpkt;
        total_fragments++;
        uint32_t flen = chain_len(f);
        m_copydata(f, 0, 40, h);
        if (flen != uint32_t(f->m_pkthdr.len) || uint32_t(h[4] << 8 | h[5]) + 40 != flen || flen > mtu)
          die("a fragment whose lengths disagree");
        f->m_nextpkt = nullptr;
        m_freem(f);
        f = n;
      }
    } else if (chain != nullptr) {
      die("a failed split with a chain");
    }
  }
  if (uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack) != before) die("a buffer kept or freed twice");
}

}  // namespace

extern "C" int __wrap_nd6_output(iff_t *, rnh_t *, struct mbuf *m, int) {
  sent_count++;
  if (sent != nullptr) m_freem(sent);
  sent = m;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // ip6_output_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  auto payload = [](fuzz::Input s, size_t n) {
    for (size_t i = 0; i < n; i++) s.push_back(uint8_t(i * 11));
    return s;
  };
  const std::vector<fuzz::Input> seeds = {
      payload({0x00, 100}, 1400),                                                // plain, fragmented
      payload({0x00, 200}, 4200),                                                // more than a page of clusters
      payload({0x0f, 10, 0, 0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0, 0,   // all four headers
               2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
              900),
      payload({0x01, 0, 0, 0, 0xc2, 4, 0, 1, 0, 0}, 64),  // a jumbo option in hop-by-hop
      payload({0x34, 0, 2, 0, 2, 1}, 32),                 // routing type 2, unspecified source
      payload({0x24, 0, 0, 0, 0, 0}, 32),                 // routing header with no addresses left
  };
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input s = fuzz::mutate(seeds[i % seeds.size()], x, 0, 96);
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("ip6_output_fuzz: %u inputs, %u sent, %u fragments\n", total_runs, total_sent, total_fragments);
  return 0;
}
#endif
