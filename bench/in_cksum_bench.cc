// The Internet checksum over mbuf chains of 64, 1500 and 9000 bytes beside
// a naive loop that adds one big-endian 16-bit word at a time.
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "machine/in_cksum.h"
#include "sys/mbuf.h"

namespace {

// A packet in mbufs of at most 2048 bytes (clusters), the first one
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
  }
};

u_short naive(const mbuf *m, int len) {
  uint32_t sum = 0;
  bool odd = false;
  uint8_t hi = 0;
  for (; m != nullptr && len > 0; m = m->m_next)
    for (int i = 0; i < m->m_len && len > 0; i++, len--) {
      if (!odd) hi = m->m_data[i];
      else sum += (hi << 8) | m->m_data[i];
      odd = !odd;
    }
  if (odd) sum += hi << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u_short>(~sum);
}

void BM_kernel(benchmark::State &state) {
  packet p(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(in_checksum(&p.m[0], static_cast<int>(state.range(0)), 0, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_naive(benchmark::State &state) {
  packet p(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(naive(&p.m[0], static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_kernel)->Name("in_cksum_64/kernel")->Arg(64);
BENCHMARK(BM_naive)->Name("in_cksum_64/naive_16bit")->Arg(64);
BENCHMARK(BM_kernel)->Name("in_cksum_1500/kernel")->Arg(1500);
BENCHMARK(BM_naive)->Name("in_cksum_1500/naive_16bit")->Arg(1500);
BENCHMARK(BM_kernel)->Name("in_cksum_9000/kernel")->Arg(9000);
BENCHMARK(BM_naive)->Name("in_cksum_9000/naive_16bit")->Arg(9000);

HALVERN_BENCH_MAIN()
