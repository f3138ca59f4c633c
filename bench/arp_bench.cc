// ARP's timer queues beside a plain baseline in the same run: 100,000
// entries filed by expiry (a patricia tree keyed by the big-endian expiry,
// equal expiries sharing one node) and then taken off in random order,
// beside a std::multimap from expiry to entry whose removals find the entry
// among those of its key. Expiries are drawn from the timeout queue's
// window (9000 to 14999 tenths ahead), so many entries share one. Both are
// timed by the wall clock around the filing and removal alone.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "bench_support.h"
#include "netinet/if_arp.h"

namespace {

struct plain_entry {
  uint32_t expire;
};

std::vector<uint32_t> delays(size_t n) {
  std::vector<uint32_t> d(n);
  uint32_t x = 0x9E3779B9u;
  for (auto &v : d) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = 9000 + x % 6000;
  }
  return d;
}

std::vector<size_t> order(size_t n) {
  std::vector<size_t> o(n);
  for (size_t i = 0; i < n; i++) o[i] = i;
  uint32_t x = 12345;
  for (size_t i = n; i > 1; i--) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::swap(o[i - 1], o[x % i]);
  }
  return o;
}

void BM_Kernel(benchmark::State &st) {
  size_t n = bench::scaled(100000);
  std::vector<uint32_t> d = delays(n);
  std::vector<size_t> o = order(n);
  size_t rec = sizeof(struct arpnh) + 16;
  std::vector<uint8_t> mem(rec * n);
  for (auto _ : st) {
    memset(mem.data(), 0, mem.size());
    std::vector<struct arpnh *> es(n);
    for (size_t i = 0; i < n; i++) {
      es[i] = reinterpret_cast<struct arpnh *>(mem.data() + i * rec);
      es[i]->an_queue = ARP_NOQUEUE;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; i++) arp_expire_noarm(es[i], ARPQ_TIMEOUT, 1000, d[i]);
    for (size_t i : o) arp_unqueue(es[i]);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (arp_cache_size != 0) st.SkipWithError("entries left");
  }
}

void BM_Multimap(benchmark::State &st) {
  size_t n = bench::scaled(100000);
  std::vector<uint32_t> d = delays(n);
  std::vector<size_t> o = order(n);
  std::vector<plain_entry> es(n);
  for (auto _ : st) {
    std::multimap<uint32_t, plain_entry *> q;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; i++) {
      es[i].expire = 1000 + d[i];
      q.emplace(es[i].expire, &es[i]);
    }
    for (size_t i : o) {
      auto [lo, hi] = q.equal_range(es[i].expire);
      for (auto it = lo; it != hi; ++it)
        if (it->second == &es[i]) {
          q.erase(it);
          break;
        }
    }
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (!q.empty()) st.SkipWithError("entries left");
  }
}

}  // namespace

BENCHMARK(BM_Kernel)->Name("arp_queue_100k/kernel")->UseManualTime();
BENCHMARK(BM_Multimap)->Name("arp_queue_100k/std_multimap")->UseManualTime();

HALVERN_BENCH_MAIN()
