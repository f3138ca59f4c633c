// The memory disk's sector table against a hash map from sector number to
// slot, on a sparse disk: sectors written at random across 2^30 sectors,
// then read back (90% present, 10% never written).
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "dev/md/md_sectors.h"
#include "kernel_names.h"

namespace {

constexpr off_t kSectors = off_t{1} << 30;

uintptr_t value(off_t s) { return 0x1000 + (static_cast<uintptr_t>(s) << 4); }

struct Data {
  std::vector<off_t> written;
  std::vector<off_t> queries;
  Data() {
    std::mt19937_64 rng(42);
    size_t n = bench::scaled(200000);
    for (size_t i = 0; i < n; i++) written.push_back(static_cast<off_t>(rng() % kSectors));
    for (size_t i = 0; i < 4096; i++)
      queries.push_back(rng() % 10 == 0 ? static_cast<off_t>(rng() % kSectors) : written[rng() % written.size()]);
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

// Buffers are stand-in addresses: the table frees nothing it did not get
// (every leaf is cleared first, so no buffer goes back to a zone).
void drop_values(struct indir *ip, std::vector<off_t> &written) {
  for (off_t s : written) (void)s_write(ip, s, 0);
  destroy_indir(ip, nullptr);
}

void Write_kernel(benchmark::State &st) {
  Data &d = Data::get();
  for (auto _ : st) {
    struct indir *ip = dimension(kSectors);
    for (off_t s : d.written)
      if (s_write(ip, s, value(s)) != 0) st.SkipWithError("no node");
    st.PauseTiming();
    drop_values(ip, d.written);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(int64_t(st.iterations() * d.written.size()));
}
void Write_umap(benchmark::State &st) {
  Data &d = Data::get();
  for (auto _ : st) {
    std::unordered_map<off_t, uintptr_t> m;
    for (off_t s : d.written) m[s] = value(s);
    benchmark::DoNotOptimize(m.size());
  }
  st.SetItemsProcessed(int64_t(st.iterations() * d.written.size()));
}
BENCHMARK(Write_kernel)->Name("MdSectorWrite/kernel");
BENCHMARK(Write_umap)->Name("MdSectorWrite/unordered_map");

void Read_kernel(benchmark::State &st) {
  Data &d = Data::get();
  struct indir *ip = dimension(kSectors);
  for (off_t s : d.written) (void)s_write(ip, s, value(s));
  size_t q = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(s_read(ip, d.queries[q]));
    q = (q + 1) & 4095;
  }
  drop_values(ip, d.written);
}
void Read_umap(benchmark::State &st) {
  Data &d = Data::get();
  std::unordered_map<off_t, uintptr_t> m;
  for (off_t s : d.written) m[s] = value(s);
  size_t q = 0;
  for (auto _ : st) {
    auto it = m.find(d.queries[q]);
    benchmark::DoNotOptimize(it == m.end() ? 0 : it->second);
    q = (q + 1) & 4095;
  }
}
BENCHMARK(Read_kernel)->Name("MdSectorRead/kernel");
BENCHMARK(Read_umap)->Name("MdSectorRead/unordered_map");

}  // namespace

HALVERN_BENCH_MAIN()
