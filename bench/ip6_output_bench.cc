// IPv6 output beside plain baselines: ip6_output of a 64-byte packet to a
// next hop beside a sender that prepends the 40-byte header and calls the
// same next hop; ip6_fragment of a 9000-byte packet at MTU 1500 beside
// m_copym of the same pieces. Both sides of a pair build their packets
// outside the timed part and are timed by the wall clock around the same
// batch; the next hop frees what it gets.

#include <chrono>
#include <cstring>
#include <vector>

#include "../tests/mbuf/mbuf_zones.h"
#include "bench_support.h"
#include "netinet6/ip6_out_path.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kBatch = 32;

void start() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
}

int sink(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

// A local next hop (its output is the sink) and its route.
struct path : ip6t::out_path {
  path() : out_path(1500, RNH_LOCAL) { nh.rnh_output = sink; }
};

std::vector<uint8_t> header(size_t payload) {
  std::vector<uint8_t> h(40, 0);
  h[0] = 0x60;
  h[4] = uint8_t(payload >> 8), h[5] = uint8_t(payload);
  h[6] = 17, h[7] = 64;
  h[8] = 0x20, h[9] = 0x01, h[23] = 1;
  h[24] = 0x20, h[25] = 0x01, h[39] = 2;
  return h;
}

// A packet of `len` bytes (the header first when given) in buffers of at
// most 2048 bytes, leading room for a header in front.
struct mbuf *packet(const std::vector<uint8_t> &hdr, size_t len) {
  struct mbuf *m = m_getclust(M_WAITOK, MT_DATA, M_PKTHDR);
  m->m_data += 64;
  size_t first = len < 2048 - 64 ? len : 2048 - 64;
  memset(m->m_data, 0x5a, first);
  memcpy(m->m_data, hdr.data(), hdr.size() < first ? hdr.size() : first);
  m->m_len = int32_t(first);
  struct mbuf *tail = m;
  for (size_t at = first; at < len; at += 2048) {
    struct mbuf *n = m_getclust(M_WAITOK, MT_DATA, 0);
    n->m_len = int32_t(len - at < 2048 ? len - at : 2048);
    memset(n->m_data, 0xa5, size_t(n->m_len));
    tail->m_next = n;
    tail = n;
  }
  m->m_pkthdr.len = int32_t(len);
  m->m_pkthdr.rcvif = 3;  // the local next hop needs no unit of its own
  m->m_pkthdr.nh_idx = 9;
  return m;
}

void BM_output_kernel(benchmark::State &state) {
  start();
  path p;
  std::vector<uint8_t> h = header(24);
  for (auto _ : state) {
    struct mbuf *ms[kBatch];
    for (auto &m : ms) m = packet(h, 64);
    auto t0 = clock_type::now();
    int e = 0;
    for (auto *m : ms) e |= ip6_output(m, nullptr, nullptr, p.rt, 0, nullptr);
    auto t1 = clock_type::now();
    if (e != 0) state.SkipWithError("ip6_output failed");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_output_prepend(benchmark::State &state) {
  start();
  path p;
  std::vector<uint8_t> h = header(24);
  for (auto _ : state) {
    struct mbuf *ms[kBatch];
    for (auto &m : ms) m = packet({}, 24);
    auto t0 = clock_type::now();
    int e = 0;
    for (auto *m : ms) {
      m = m_prepend(m, 40, M_NOWAIT);
      memcpy(m->m_data, h.data(), 40);
      e |= p.nh.rnh_output(&p.nh, m, 2);
    }
    auto t1 = clock_type::now();
    if (e != 0) state.SkipWithError("the baseline failed");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

constexpr size_t kBig = 9000;
constexpr uint32_t kMtu = 1500;

void BM_fragment_kernel(benchmark::State &state) {
  start();
  std::vector<uint8_t> h = header(kBig - 40);
  const uint8_t link[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x86, 0xdd};
  for (auto _ : state) {
    struct mbuf *m = packet(h, kBig);
    struct mbuf *chain = nullptr;
    auto t0 = clock_type::now();
    int e = ip6_fragment(m, 0, kMtu, link, sizeof link, &chain);
    auto t1 = clock_type::now();
    if (e != 0) state.SkipWithError("ip6_fragment failed");
    m_freem_list(chain);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_fragment_copym(benchmark::State &state) {
  start();
  std::vector<uint8_t> h = header(kBig - 40);
  const int piece = int((kMtu - 40 - 8) & ~7u);
  for (auto _ : state) {
    struct mbuf *m = packet(h, kBig);
    struct mbuf *head = nullptr, **tail = &head;
    auto t0 = clock_type::now();
    for (int off = 40; off < int(kBig); off += piece) {
      struct mbuf *c = m_copym(m, off, int(kBig) - off < piece ? int(kBig) - off : piece, M_NOWAIT);
      *tail = c;
      tail = &c->m_nextpkt;
    }
    m_freem(m);
    auto t1 = clock_type::now();
    m_freem_list(head);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

BENCHMARK(BM_output_kernel)->Name("ip6_output_64x32/kernel")->UseManualTime();
BENCHMARK(BM_output_prepend)->Name("ip6_output_64x32/prepend_and_call")->UseManualTime();
BENCHMARK(BM_fragment_kernel)->Name("ip6_fragment_9000_mtu1500/kernel")->UseManualTime();
BENCHMARK(BM_fragment_copym)->Name("ip6_fragment_9000_mtu1500/m_copym_pieces")->UseManualTime();

HALVERN_BENCH_MAIN()
