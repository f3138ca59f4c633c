// Packet buffers against plain baselines in the same run: allocation and
// release of header and packet mbufs beside malloc/free of the same sizes,
// shared and deep copies of a clustered 1500-byte packet beside memcpy, a
// 40-byte pull-up over two mbufs, and the bounded packet queue beside a
// std::deque under a std::mutex.
//
// Values are handed to DoNotOptimize as constants: the read-write form has
// miscompiled under this compiler with the sanitizers.

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "bench_support.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_queue.h"
#include "sys/mbuf.h"

namespace {

// The constructor runs mbuf_zones_start() and start() holds the object as a function-local static,
// so however many benchmarks call start(), the zones are set up once, on the first call.
struct started {
  started() { mbuf_zones_start(); }
};
void start() { static started s; }

void BM_HeaderKernel(benchmark::State &st) {
  start();
  for (auto _ : st) {
    mbuf *const m = m_gethead(M_NOWAIT, MT_DATA);
    benchmark::DoNotOptimize(m);
    m_freeone(m);
  }
}
BENCHMARK(BM_HeaderKernel)->Name("header_alloc_free/kernel");

void BM_HeaderMalloc(benchmark::State &st) {
  for (auto _ : st) {
    void *const p = std::malloc(sizeof(mbuf));
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_HeaderMalloc)->Name("header_alloc_free/malloc");

void BM_PacketKernel(benchmark::State &st) {
  start();
  for (auto _ : st) {
    // A packet here is an mbuf plus an attached cluster, which is why the malloc baseline makes
    // two allocations, sizeof(mbuf) and MCLSIZE. One m_freeone gives back both, as nothing else
    // shares the cluster.
    mbuf *const m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
    benchmark::DoNotOptimize(m);
    m_freeone(m);
  }
}
BENCHMARK(BM_PacketKernel)->Name("packet_alloc_free/kernel");

void BM_PacketMalloc(benchmark::State &st) {
  for (auto _ : st) {
    void *const p = std::malloc(sizeof(mbuf));
    void *const c = std::malloc(MCLSIZE);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(c);
    std::free(c);
    std::free(p);
  }
}
BENCHMARK(BM_PacketMalloc)->Name("packet_alloc_free/malloc");

// Returns a packet the caller must free with m_freem. The data sits in one mbuf, so its own length
// and the packet header's total are both 1500; the copy routines rely on these lengths.
mbuf *clustered_packet() {
  start();
  mbuf *m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
  memset(m->m_data, 0x5a, 1500);
  m->m_len = m->m_pkthdr.len = 1500;
  return m;
}

void BM_CopymKernel(benchmark::State &st) {
  mbuf *m = clustered_packet();
  for (auto _ : st) {
    // The copy refers to m's cluster instead of moving the 1500 bytes. Because m stays allocated
    // through the loop, freeing c drops only the copy's reference, and the m_freem after the loop
    // releases the cluster.
    mbuf *const c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
    benchmark::DoNotOptimize(c);
    m_freem(c);
  }
  m_freem(m);
}
BENCHMARK(BM_CopymKernel)->Name("copy_1500_shared/kernel_m_copym");

void BM_DupKernel(benchmark::State &st) {
  mbuf *m = clustered_packet();
  for (auto _ : st) {
    mbuf *const c = m_dup(m, M_NOWAIT);
    benchmark::DoNotOptimize(c);
    m_freem(c);
  }
  m_freem(m);
}
BENCHMARK(BM_DupKernel)->Name("copy_1500_deep/kernel_m_dup");

void BM_CopyMemcpy(benchmark::State &st) {
  std::vector<char> src(1500, 1), dst(1500);
  for (auto _ : st) {
    char *const in = src.data(), *const out = dst.data();
    benchmark::DoNotOptimize(in);
    memcpy(out, in, dst.size());
    benchmark::DoNotOptimize(out);
    // Makes the compiler assume the destination is read, so the memcpy can't be removed as a dead
    // store.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyMemcpy)->Name("copy_1500_shared/memcpy");
BENCHMARK(BM_CopyMemcpy)->Name("copy_1500_deep/memcpy");

// Both sides build the two pieces, join the first 40 bytes and release.
void BM_PullupKernel(benchmark::State &st) {
  start();
  for (auto _ : st) {
    // The chain is rebuilt in each pass because the pull-up changes it: 20 + 100 bytes become 40 +
    // 80, the total staying 120.
    mbuf *m = m_gethead(M_NOWAIT, MT_DATA), *n = m_getone(M_NOWAIT, MT_DATA);
    m->m_len = 20;
    n->m_len = 100;
    m->m_next = n;
    m->m_pkthdr.len = 120;
    mbuf *const p = m_pullup(m, 40);
    benchmark::DoNotOptimize(p);
    // m_pullup takes over the chain and may return a different head, so p is freed and m is not
    // touched again.
    m_freem(p);
  }
}
BENCHMARK(BM_PullupKernel)->Name("pullup_40/kernel");

void BM_PullupMalloc(benchmark::State &st) {
  for (auto _ : st) {
    auto *const a = static_cast<char *>(std::malloc(sizeof(mbuf)));
    auto *const b = static_cast<char *>(std::malloc(sizeof(mbuf)));
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    memcpy(a + 20, b, 20);
    // Closes the gap left by the 20 bytes taken: bytes 20-99 slide to 0-79. The ranges overlap,
    // hence memmove.
    memmove(b, b + 20, 80);
    benchmark::ClobberMemory();
    std::free(b);
    std::free(a);
  }
}
BENCHMARK(BM_PullupMalloc)->Name("pullup_40/malloc_memcpy");

constexpr int kBatch = 64;

void BM_IfqueueKernel(benchmark::State &st) {
  start();
  ifqueue q{};
  mtx_init(&q.ifq_mtx, "bench_inq", nullptr, MTX_DEF);
  // Both limits lie far above the 64 packets of 60 bytes (3,840 bytes) queued at once, so no
  // enqueue is refused and its result can be ignored.
  q.ifq_maxlen = 1u << 30;
  q.ifq_maxpkts = 1u << 20;
  mbuf *pkts[kBatch];
  for (auto &p : pkts) {
    p = m_gethead(M_NOWAIT, MT_DATA);
    p->m_pkthdr.len = 60;
  }
  for (auto _ : st) {
    for (mbuf *p : pkts) (void)ifq_enqueue(&q, p);
    // Taking out as many as went in leaves the queue empty, so the same packets can be linked
    // again next pass and freed through pkts at the end.
    for (int i = 0; i < kBatch; i++) {
      mbuf *const m = ifq_dequeue(&q);
      benchmark::DoNotOptimize(m);
    }
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
  for (mbuf *p : pkts) m_freeone(p);
  mtx_destroy(&q.ifq_mtx);
}
BENCHMARK(BM_IfqueueKernel)->Name("queue_64/kernel");

void BM_IfqueueDeque(benchmark::State &st) {
  std::deque<void *> q;
  std::mutex mu;
  void *pkts[kBatch] = {};
  for (auto _ : st) {
    for (void *p : pkts) {
      // Locked per push and per pop, 128 times a pass, rather than once per batch.
      std::lock_guard<std::mutex> g(mu);
      q.push_back(p);
    }
    for (int i = 0; i < kBatch; i++) {
      std::lock_guard<std::mutex> g(mu);
      void *const p = q.front();
      benchmark::DoNotOptimize(p);
      q.pop_front();
    }
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}
BENCHMARK(BM_IfqueueDeque)->Name("queue_64/std_deque_mutex");

}  // namespace

int main(int argc, char **argv) {
  // Sets up the zones before any benchmark runs, keeping that cost out of the timings.
  start();
  return bench::run(argc, argv);
}
