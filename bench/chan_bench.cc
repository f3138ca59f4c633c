// Channel indexes of a channelised device: the bit-string allocator that
// hands out the lowest free index beside a std::set<int> free list, on the
// same work: 4,096 indexes taken one by one and given back (cycle), and,
// with all 4,096 taken, one given back at a stride and the lowest free
// taken again (churn).
#include <set>
#include <vector>

#include "bench_support.h"

#include "netpfe/if_pfe_chansubr.h"

namespace {

constexpr size_t kChannels = 4096;

int channels() { return static_cast<int>(bench::scaled(kChannels)); }

void BM_cycle_kernel(benchmark::State &st) {
  const int n = channels();
  std::vector<uint8_t> bits((n + 7) / 8);
  for (auto _ : st) {
    int got = 0;
    for (int i = 0; i < n; i++) (void)if_pfe_get_bindex(bits.data(), n, &got);
    for (int i = 0; i < n; i++) (void)if_pfe_del_bindex(bits.data(), n, i, 1);
    benchmark::DoNotOptimize(got);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * n * 2);
}

void BM_cycle_set(benchmark::State &st) {
  const int n = channels();
  std::set<int> free_list;
  for (int i = 0; i < n; i++) free_list.insert(i);
  for (auto _ : st) {
    int got = 0;
    for (int i = 0; i < n; i++) {
      got = *free_list.begin();
      free_list.erase(free_list.begin());
    }
    for (int i = 0; i < n; i++) free_list.insert(i);
    benchmark::DoNotOptimize(got);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * n * 2);
}

void BM_churn_kernel(benchmark::State &st) {
  const int n = channels();
  std::vector<uint8_t> bits((n + 7) / 8, 0xff);
  int victim = 0;
  for (auto _ : st) {
    victim = (victim + 769) % n;
    (void)if_pfe_del_bindex(bits.data(), n, victim, 1);
    int got = 0;
    (void)if_pfe_get_bindex(bits.data(), n, &got);
    benchmark::DoNotOptimize(got);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_churn_set(benchmark::State &st) {
  const int n = channels();
  std::set<int> free_list;
  int victim = 0;
  for (auto _ : st) {
    victim = (victim + 769) % n;
    free_list.insert(victim);
    const int got = *free_list.begin();
    free_list.erase(free_list.begin());
    benchmark::DoNotOptimize(got);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

BENCHMARK(BM_cycle_kernel)->Name("cycle/kernel")->UseRealTime();
BENCHMARK(BM_cycle_set)->Name("cycle/std_set")->UseRealTime();
BENCHMARK(BM_churn_kernel)->Name("churn/kernel")->UseRealTime();
BENCHMARK(BM_churn_set)->Name("churn/std_set")->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
