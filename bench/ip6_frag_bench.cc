// IPv6 receive helpers beside plain baselines: the upper-layer checksum
// over 64- and 1500-byte chains beside a naive loop of big-endian 16-bit
// words, and the reassembly of an 8-fragment datagram with 1 and 1000
// datagrams being reassembled beside a reassembler over std::unordered_map.
// Both sides are timed by the wall clock around the same work; building
// the fragments is outside the timed part.

#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "../tests/mbuf/mbuf_zones.h"
#include "bench_support.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kFragments = 8, kFragData = 1232;

void start() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
  frag6_init();
  ip6_maxfragpackets = ip6_maxfrags = -1;
}

// ---- checksum -----------------------------------------------------------

// An IPv6 packet of len bytes in mbufs of at most 2048 bytes, the first
// starting on an odd address as a header behind a 14-byte link header can.
struct packet {
  std::vector<uint8_t> bytes;
  std::vector<mbuf> m;
  explicit packet(size_t len) : bytes(len + 64), m((len + 2047) / 2048) {
    uint32_t x = 7;
    for (auto &b : bytes) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    size_t at = 1;
    for (size_t i = 0; i < m.size(); i++) {
      size_t n = len - (at - 1) < 2048 ? len - (at - 1) : 2048;
      m[i] = {};
      m[i].m_data = bytes.data() + at;
      m[i].m_len = static_cast<int32_t>(n);
      m[i].m_next = i + 1 < m.size() ? &m[i + 1] : nullptr;
      at += n;
    }
    m[0].m_flags = M_PKTHDR;
    m[0].m_pkthdr.len = static_cast<int32_t>(len);
  }
};

// The pseudo-header and the message, one byte at a time into 16-bit words.
uint16_t naive(const mbuf *m, uint32_t off, uint32_t len) {
  uint32_t sum = 0;
  const uint8_t *h = m->m_data;
  for (int i = 8; i < 40; i += 2) sum += h[i] << 8 | h[i + 1];
  sum += (len >> 16) + (len & 0xffff) + 17;
  bool odd = false;
  uint8_t hi = 0;
  uint32_t skip = off;
  for (; m != nullptr && len > 0; m = m->m_next)
    for (int i = 0; i < m->m_len && len > 0; i++) {
      if (skip > 0) {
        skip--;
        continue;
      }
      if (!odd)
        hi = m->m_data[i];
      else
        sum += (hi << 8) | m->m_data[i];
      odd = !odd;
      len--;
    }
  if (odd) sum += hi << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void BM_cksum_kernel(benchmark::State &state) {
  auto len = static_cast<uint32_t>(state.range(0));
  packet p(len);
  for (auto _ : state) benchmark::DoNotOptimize(in6_cksum(&p.m[0], 17, 40, len - 40));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_cksum_naive(benchmark::State &state) {
  auto len = static_cast<uint32_t>(state.range(0));
  packet p(len);
  for (auto _ : state) benchmark::DoNotOptimize(naive(&p.m[0], 40, len - 40));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// ---- reassembly ---------------------------------------------------------

std::vector<uint8_t> fragment_bytes(uint32_t ident, int k, bool last) {
  std::vector<uint8_t> b(48 + kFragData, 0);
  b[0] = 0x60;
  b[4] = static_cast<uint8_t>((8 + kFragData) >> 8);
  b[5] = static_cast<uint8_t>(8 + kFragData);
  b[6] = 44;
  b[7] = 64;
  b[8] = 0x20, b[9] = 0x01, b[23] = 1;
  b[24] = 0x20, b[25] = 0x01, b[39] = 2;
  b[40] = 17;
  uint16_t offlg = static_cast<uint16_t>(k * kFragData | (last ? 0 : 1));
  b[42] = static_cast<uint8_t>(offlg >> 8);
  b[43] = static_cast<uint8_t>(offlg);
  memcpy(&b[44], &ident, 4);
  for (int i = 0; i < kFragData; i++) b[static_cast<size_t>(48 + i)] = static_cast<uint8_t>(i + k);
  return b;
}

mbuf *to_mbuf(const std::vector<uint8_t> &b) {
  mbuf *m = m_getclust(M_WAITOK, MT_DATA, M_PKTHDR);
  memcpy(m->m_data, b.data(), b.size());
  m->m_len = m->m_pkthdr.len = static_cast<int32_t>(b.size());
  return m;
}

// The datagrams held besides the measured one: each waits for its last
// fragment.
void hold_others(int live, uint32_t base) {
  for (int i = 0; i < live - 1; i++) {
    mbuf *m = to_mbuf(fragment_bytes(base + static_cast<uint32_t>(i), 0, false));
    int off = 40;
    (void)frag6_input(&m, &off, 44);
  }
}

void BM_reass_kernel(benchmark::State &state) {
  start();
  int live = static_cast<int>(bench::scaled(static_cast<size_t>(state.range(0))));
  hold_others(live, 0x10000);
  std::vector<std::vector<uint8_t>> frags;
  for (int k = 0; k < kFragments; k++) frags.push_back(fragment_bytes(1, kFragments - 1 - k, k == 0));
  for (auto _ : state) {
    mbuf *ms[kFragments];
    for (int k = 0; k < kFragments; k++) ms[k] = to_mbuf(frags[static_cast<size_t>(k)]);
    auto t0 = clock_type::now();
    int r = 0;
    for (int k = 0; k < kFragments; k++) {
      int off = 40;
      r = frag6_input(&ms[k], &off, 44);
    }
    auto t1 = clock_type::now();
    if (r != 17) state.SkipWithError("the datagram did not complete");
    m_freem(ms[kFragments - 1]);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  frag6_drain();
}

// The baseline: fragments keyed by identification and addresses in an
// unordered map, each datagram's pieces in an ordered vector, completed
// into one contiguous buffer.
struct key {
  uint32_t ident;
  uint8_t addrs[32];
  bool operator==(const key &o) const { return ident == o.ident && memcmp(addrs, o.addrs, 32) == 0; }
};
struct key_hash {
  size_t operator()(const key &k) const {
    size_t h = k.ident;
    for (uint8_t b : k.addrs) h = h * 131 + b;
    return h;
  }
};
struct piece {
  int off;
  bool more;
  std::vector<uint8_t> data;
};
using reassembler = std::unordered_map<key, std::vector<piece>, key_hash>;

// Adds a fragment; the datagram when it completes.
bool add(reassembler &r, const std::vector<uint8_t> &b, std::vector<uint8_t> &out) {
  key k;
  memcpy(&k.ident, &b[44], 4);
  memcpy(k.addrs, &b[8], 32);
  int offlg = b[42] << 8 | b[43];
  piece p{offlg & 0xfff8, (offlg & 1) != 0, std::vector<uint8_t>(b.begin() + 48, b.end())};
  auto &v = r[k];
  auto at = v.begin();
  while (at != v.end() && at->off < p.off) ++at;
  v.insert(at, std::move(p));
  int next = 0;
  for (const piece &q : v) {
    if (q.off != next) return false;
    next += static_cast<int>(q.data.size());
  }
  if (v.back().more) return false;
  out.assign(b.begin(), b.begin() + 40);
  for (const piece &q : v) out.insert(out.end(), q.data.begin(), q.data.end());
  r.erase(k);
  return true;
}

void BM_reass_map(benchmark::State &state) {
  int live = static_cast<int>(bench::scaled(static_cast<size_t>(state.range(0))));
  reassembler r;
  std::vector<uint8_t> out;
  for (int i = 0; i < live - 1; i++) (void)add(r, fragment_bytes(0x10000 + static_cast<uint32_t>(i), 0, false), out);
  std::vector<std::vector<uint8_t>> frags;
  for (int k = 0; k < kFragments; k++) frags.push_back(fragment_bytes(1, kFragments - 1 - k, k == 0));
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> copies = frags;  // the packets handed over, as the kernel's mbufs
    auto t0 = clock_type::now();
    bool done = false;
    for (const auto &f : copies) done = add(r, f, out);
    auto t1 = clock_type::now();
    if (!done) state.SkipWithError("the datagram did not complete");
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

BENCHMARK(BM_cksum_kernel)->Name("in6_cksum_64/kernel")->Arg(64)->UseRealTime();
BENCHMARK(BM_cksum_naive)->Name("in6_cksum_64/naive_16bit")->Arg(64)->UseRealTime();
BENCHMARK(BM_cksum_kernel)->Name("in6_cksum_1500/kernel")->Arg(1500)->UseRealTime();
BENCHMARK(BM_cksum_naive)->Name("in6_cksum_1500/naive_16bit")->Arg(1500)->UseRealTime();
BENCHMARK(BM_reass_kernel)->Name("frag6_8x_live1/kernel")->Arg(1)->UseManualTime();
BENCHMARK(BM_reass_map)->Name("frag6_8x_live1/unordered_map")->Arg(1)->UseManualTime();
BENCHMARK(BM_reass_kernel)->Name("frag6_8x_live1000/kernel")->Arg(1000)->UseManualTime();
BENCHMARK(BM_reass_map)->Name("frag6_8x_live1000/unordered_map")->Arg(1000)->UseManualTime();

HALVERN_BENCH_MAIN()
