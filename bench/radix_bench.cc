// The module prefix tree over a large IPv4 table, against one hash map per
// prefix length probed longest first, one ordered map of disjoint address
// ranges (each holding its longest match), a flat DIR-24-8 table (one load,
// two for the few blocks with prefixes past /24: the memory-latency limit)
// and an ordered map for exact changes. The same ranges in flat sorted
// arrays searched by halving (`sorted_array_bound`) are a bound, not a
// rival: the arrays cannot take a change in less than linear time, which
// a route table must. Longest matches run over a cycled
// set of 4,096 addresses and over a stream of 2^20 addresses; every
// structure's answers are checked against radix_lookup before timing, and
// each reports its bytes per prefix.
#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "kmem_hooks.h"
#include "libkern/radix.h"
#include "prefix_gen.h"

namespace {

struct Rec {
  radix_leaf l;
  uint8_t key[4];
};

void put_key(uint8_t *k, uint32_t a) {
  k[0] = uint8_t(a >> 24);
  k[1] = uint8_t(a >> 16);
  k[2] = uint8_t(a >> 8);
  k[3] = uint8_t(a);
}

struct LengthMaps {
  std::unordered_map<uint32_t, Rec *> by_len[33];
  Rec *lookup(uint32_t a) const {
    for (int len = 32; len >= 0; len--) {
      auto it = by_len[len].find(a & bench::prefix_mask(len));
      if (it != by_len[len].end()) return it->second;
    }
    return nullptr;
  }
};

// Heap bytes in use, mapped blocks included.
size_t heap_bytes() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Disjoint address ranges, each with the longest prefix covering it; the
// addresses no prefix covers hold no range.
struct RangeMap {
  struct Range {
    uint32_t last;
    Rec *rec;
  };
  std::map<uint32_t, Range> ranges;  // by first address
  Rec *lookup(uint32_t a) const {
    auto it = ranges.upper_bound(a);
    if (it == ranges.begin()) return nullptr;
    --it;
    return a <= it->second.last ? it->second.rec : nullptr;
  }
};

// The ranges of RangeMap in three flat arrays by first address, searched
// by halving without a branch on the comparison. A bound for a lookup that
// keeps its answers ordered: a change moves every later entry.
struct SortedRanges {
  std::vector<uint32_t> first, last;
  std::vector<Rec *> rec;
  Rec *lookup(uint32_t a) const {
    const uint32_t *base = first.data();
    size_t n = first.size();
    if (n == 0 || a < base[0]) return nullptr;
    // The last first address at or below a.
    while (n > 1) {
      const size_t half = n / 2;
      base = base[half] <= a ? base + half : base;
      n -= half;
    }
    const size_t i = static_cast<size_t>(base - first.data());
    return a <= last[i] ? rec[i] : nullptr;
  }
};

// 2^24 entries by the first 24 bits; an entry with the top bit set names a
// block of 256 entries by the last 8. An entry is a record index plus one,
// 0 for none.
struct Dir24_8 {
  static constexpr uint32_t kExtended = 0x80000000u;
  std::vector<uint32_t> tbl24 = std::vector<uint32_t>(1u << 24);
  std::vector<uint32_t> tbl8;
  Rec *recs = nullptr;

  Rec *lookup(uint32_t a) const {
    uint32_t e = tbl24[a >> 8];
    if (e & kExtended) e = tbl8[((e & ~kExtended) << 8) | (a & 0xff)];
    return e == 0 ? nullptr : &recs[e - 1];
  }
  // Fills [first, last] with v; ranges come disjoint.
  void fill(uint32_t first, uint32_t last, uint32_t v) {
    for (uint64_t b = first >> 8; b <= last >> 8; b++) {
      uint32_t lo = std::max<uint32_t>(first, uint32_t(b << 8)), hi = std::min<uint32_t>(last, uint32_t(b << 8 | 0xff));
      uint32_t &e = tbl24[b];
      if (!(e & kExtended) && lo == uint32_t(b << 8) && hi == uint32_t(b << 8 | 0xff)) {
        e = v;
        continue;
      }
      if (!(e & kExtended)) {
        uint32_t chunk = uint32_t(tbl8.size() >> 8);
        tbl8.resize(tbl8.size() + 256, e);
        e = kExtended | chunk;
      }
      uint32_t base = (e & ~kExtended) << 8;
      for (uint32_t x = lo;; x++) {
        tbl8[base | (x & 0xff)] = v;
        if (x == hi) break;
      }
    }
  }
};

struct Data {
  std::vector<bench::Prefix> pfx;
  std::unique_ptr<Rec[]> recs;
  radix_root root;
  LengthMaps maps;
  std::map<uint64_t, Rec *> exact;
  RangeMap range_map;
  SortedRanges sorted;
  Dir24_8 dir;
  std::vector<uint32_t> covered, uncovered, stream;
  double visits = 0, bytes_per_prefix = 0, range_bytes_per_prefix = 0, dir_bytes_per_prefix = 0,
         map_bytes_per_prefix = 0, sorted_bytes_per_prefix = 0;

  static uint64_t ekey(uint32_t a, unsigned len) { return uint64_t{a} << 8 | len; }

  Data() : pfx(bench::internet_prefixes(bench::scaled(1000000))), recs(new Rec[pfx.size()]) {
    radix_init_root(&root, 0, 0);
    int64_t before = kmem::bytes(M_RNODE);
    // Each structure is built in a loop of its own, so that no structure's
    // blocks lie between another's.
    for (size_t i = 0; i < pfx.size(); i++) {
      radix_node_init(&recs[i].l, pfx[i].len, 0);
      put_key(recs[i].key, pfx[i].addr);
      if (radix_add(&root, &recs[i].l) != 0) abort();
    }
    bytes_per_prefix = double(kmem::bytes(M_RNODE) - before) / double(pfx.size());
    for (size_t i = 0; i < pfx.size(); i++) maps.by_len[pfx[i].len][pfx[i].addr] = &recs[i];
    for (size_t i = 0; i < pfx.size(); i++) exact[ekey(pfx[i].addr, pfx[i].len)] = &recs[i];
    {
      size_t h0 = heap_bytes();
      LengthMaps copy = maps;
      map_bytes_per_prefix = double(heap_bytes() - h0) / double(pfx.size());
    }
    build_ranges();
    std::mt19937 rng(9);
    while (covered.size() < 4096 || uncovered.size() < 4096) {
      uint32_t a;
      if (rng() % 2) {
        const bench::Prefix &p = pfx[rng() % pfx.size()];
        a = p.addr | (rng() & ~bench::prefix_mask(p.len));
      } else {
        a = rng();
      }
      auto &v = maps.lookup(a) ? covered : uncovered;
      if (v.size() < 4096) v.push_back(a);
    }
    // The stream: a power of two of addresses, half inside some prefix.
    size_t n = 4096;
    while (n * 2 <= bench::scaled(size_t{1} << 20)) n *= 2;
    stream.resize(n);
    for (uint32_t &a : stream) {
      if (rng() % 2) {
        const bench::Prefix &p = pfx[rng() % pfx.size()];
        a = p.addr | (rng() & ~bench::prefix_mask(p.len));
      } else {
        a = rng();
      }
    }
    for (const auto *set : {&covered, &uncovered, &stream})
      for (uint32_t a : *set) check(a);
    size_t total = 0;
    for (uint32_t a : covered) total += nodes_visited(a);
    visits = double(total) / double(covered.size());
  }
  Rec *kernel_lookup(uint32_t a) {
    uint8_t k[4];
    put_key(k, a);
    return reinterpret_cast<Rec *>(radix_lookup(&root, k));
  }
  // Every structure gives radix_lookup's answer.
  void check(uint32_t a) {
    Rec *want = kernel_lookup(a);
    if (maps.lookup(a) != want || range_map.lookup(a) != want || sorted.lookup(a) != want || dir.lookup(a) != want) {
      std::fprintf(stderr, "baseline answers differ from radix_lookup at %08x\n", a);
      abort();
    }
  }
  // The ranges between consecutive prefix edges, each resolved to its
  // longest match; neighbours with one answer merge. The DIR-24-8 table is
  // filled from the same ranges.
  void build_ranges() {
    std::vector<uint64_t> edges;
    edges.reserve(pfx.size() * 2 + 2);
    edges.push_back(0);
    edges.push_back(uint64_t{1} << 32);
    for (const bench::Prefix &p : pfx) {
      edges.push_back(p.addr);
      edges.push_back(uint64_t{p.addr} + (uint64_t{1} << (32 - p.len)));
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<std::pair<uint32_t, std::pair<uint32_t, Rec *>>> runs;
    for (size_t i = 0; i + 1 < edges.size(); i++) {
      uint32_t first = uint32_t(edges[i]), last = uint32_t(edges[i + 1] - 1);
      Rec *r = maps.lookup(first);
      if (!runs.empty() && runs.back().second.second == r && uint64_t{runs.back().second.first} + 1 == first)
        runs.back().second.first = last;
      else
        runs.push_back({first, {last, r}});
    }
    size_t h0 = heap_bytes();
    for (const auto &[first, v] : runs)
      if (v.second != nullptr) range_map.ranges.emplace_hint(range_map.ranges.end(), first, RangeMap::Range{v.first, v.second});
    range_bytes_per_prefix = double(heap_bytes() - h0) / double(pfx.size());
    for (const auto &[first, v] : runs)
      if (v.second != nullptr) {
        sorted.first.push_back(first);
        sorted.last.push_back(v.first);
        sorted.rec.push_back(v.second);
      }
    sorted_bytes_per_prefix =
        double(sorted.first.capacity() * 8 + sorted.rec.capacity() * sizeof(Rec *)) / double(pfx.size());
    dir.recs = recs.get();
    for (const auto &[first, v] : runs)
      if (v.second != nullptr) dir.fill(first, v.first, uint32_t(v.second - recs.get()) + 1);
    dir_bytes_per_prefix =
        double((dir.tbl24.capacity() + dir.tbl8.capacity()) * sizeof(uint32_t)) / double(pfx.size());
  }
  // Internal nodes a lookup passes on its way down.
  size_t nodes_visited(uint32_t a) const {
    uint8_t k[4];
    put_key(k, a);
    if (root.rx_nodes == 0) return 0;
    size_t n = 0;
    auto *x = static_cast<radix_inode *>(root.rx_top);
    for (;;) {
      n++;
      int s = (k[x->rxn_bit >> 3] & (0x80 >> (x->rxn_bit & 7))) != 0;
      uint16_t leafish = s ? (RXN_RIGHT_CHAIN | RXN_RIGHT_ATTACH) : (RXN_LEFT_CHAIN | RXN_LEFT_ATTACH);
      if (x->rxn_flags & leafish) return n;
      x = static_cast<radix_inode *>(s ? x->rxn_right : x->rxn_left);
    }
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

// The query sets' sizes are powers of two.
template <class F>
void match(benchmark::State &s, const std::vector<uint32_t> &q, F f) {
  size_t i = 0, mask = q.size() - 1;
  for (auto _ : s) {
    benchmark::DoNotOptimize(f(q[i]));
    i = (i + 1) & mask;
  }
}

enum QuerySet { kCovered, kUncovered, kStream };
const std::vector<uint32_t> &queries(Data &d, QuerySet q) {
  return q == kCovered ? d.covered : q == kUncovered ? d.uncovered : d.stream;
}
void Ranges(benchmark::State &s, QuerySet q) {
  Data &d = Data::get();
  match(s, queries(d, q), [&](uint32_t a) { return d.range_map.lookup(a); });
  s.counters["bytes_per_prefix"] = d.range_bytes_per_prefix;
}
void Sorted(benchmark::State &s, QuerySet q) {
  Data &d = Data::get();
  match(s, queries(d, q), [&](uint32_t a) { return d.sorted.lookup(a); });
  s.counters["bytes_per_prefix"] = d.sorted_bytes_per_prefix;
}
void Dir(benchmark::State &s, QuerySet q) {
  Data &d = Data::get();
  match(s, queries(d, q), [&](uint32_t a) { return d.dir.lookup(a); });
  s.counters["bytes_per_prefix"] = d.dir_bytes_per_prefix;
}
void Stream_kernel(benchmark::State &s) {
  Data &d = Data::get();
  match(s, d.stream, [&](uint32_t a) { return d.kernel_lookup(a); });
  s.counters["node_bytes_per_prefix"] = d.bytes_per_prefix;
}
void Stream_maps(benchmark::State &s) {
  Data &d = Data::get();
  match(s, d.stream, [&](uint32_t a) { return d.maps.lookup(a); });
  s.counters["bytes_per_prefix"] = d.map_bytes_per_prefix;
}

void Covered_kernel(benchmark::State &s) {
  Data &d = Data::get();
  match(s, d.covered, [&](uint32_t a) {
    uint8_t k[4];
    put_key(k, a);
    return radix_lookup(&d.root, k);
  });
  s.counters["nodes_visited"] = d.visits;
  s.counters["node_bytes_per_prefix"] = d.bytes_per_prefix;
}
void Covered_maps(benchmark::State &s) {
  Data &d = Data::get();
  match(s, d.covered, [&](uint32_t a) { return d.maps.lookup(a); });
  s.counters["bytes_per_prefix"] = d.map_bytes_per_prefix;
}
void Uncovered_kernel(benchmark::State &s) {
  Data &d = Data::get();
  match(s, d.uncovered, [&](uint32_t a) {
    uint8_t k[4];
    put_key(k, a);
    return radix_lookup(&d.root, k);
  });
}
void Uncovered_maps(benchmark::State &s) {
  Data &d = Data::get();
  match(s, d.uncovered, [&](uint32_t a) { return d.maps.lookup(a); });
}
void Chase(benchmark::State &s) {
  Data &d = Data::get();
  static bench::PointerChase pc(d.root.rx_nodes + 1, sizeof(radix_inode));
  bench::chase(s, pc, int(d.visits + 0.5));
}
BENCHMARK(Covered_kernel)->Name("RadixMatchCovered/kernel");
BENCHMARK(Covered_maps)->Name("RadixMatchCovered/length_maps");
BENCHMARK_CAPTURE(Ranges, covered, kCovered)->Name("RadixMatchCovered/range_map");
BENCHMARK_CAPTURE(Sorted, covered, kCovered)->Name("RadixMatchCovered/sorted_array_bound");
BENCHMARK_CAPTURE(Dir, covered, kCovered)->Name("RadixMatchCovered/dir24_8");
BENCHMARK(Chase)->Name("RadixMatchCovered/pointer_chase_per_node");
BENCHMARK(Uncovered_kernel)->Name("RadixMatchUncovered/kernel");
BENCHMARK(Uncovered_maps)->Name("RadixMatchUncovered/length_maps");
BENCHMARK_CAPTURE(Ranges, uncovered, kUncovered)->Name("RadixMatchUncovered/range_map");
BENCHMARK_CAPTURE(Sorted, uncovered, kUncovered)->Name("RadixMatchUncovered/sorted_array_bound");
BENCHMARK_CAPTURE(Dir, uncovered, kUncovered)->Name("RadixMatchUncovered/dir24_8");
BENCHMARK(Stream_kernel)->Name("RadixMatchStream/kernel");
BENCHMARK(Stream_maps)->Name("RadixMatchStream/length_maps");
BENCHMARK_CAPTURE(Ranges, stream, kStream)->Name("RadixMatchStream/range_map");
BENCHMARK_CAPTURE(Sorted, stream, kStream)->Name("RadixMatchStream/sorted_array_bound");
BENCHMARK_CAPTURE(Dir, stream, kStream)->Name("RadixMatchStream/dir24_8");

// Build and delete the whole table; the other half of each cycle is untimed.
void Build_kernel(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    s.PauseTiming();
    for (size_t i = 0; i < d.pfx.size(); i++) radix_delete(&d.root, &d.recs[i].l);
    s.ResumeTiming();
    for (size_t i = 0; i < d.pfx.size(); i++) radix_add(&d.root, &d.recs[i].l);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.pfx.size()));
}
void Build_maps(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    s.PauseTiming();
    LengthMaps m;
    s.ResumeTiming();
    for (size_t i = 0; i < d.pfx.size(); i++) m.by_len[d.pfx[i].len][d.pfx[i].addr] = &d.recs[i];
    s.PauseTiming();
    m = LengthMaps();
    s.ResumeTiming();
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.pfx.size()));
}
void DeleteAll_kernel(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    for (size_t i = 0; i < d.pfx.size(); i++) radix_delete(&d.root, &d.recs[i].l);
    s.PauseTiming();
    for (size_t i = 0; i < d.pfx.size(); i++) radix_add(&d.root, &d.recs[i].l);
    s.ResumeTiming();
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.pfx.size()));
}
void DeleteAll_maps(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    s.PauseTiming();
    LengthMaps m = d.maps;
    s.ResumeTiming();
    for (const bench::Prefix &p : d.pfx) m.by_len[p.len].erase(p.addr);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.pfx.size()));
}
BENCHMARK(Build_kernel)->Name("RadixBuild/kernel")->Unit(benchmark::kMillisecond);
BENCHMARK(Build_maps)->Name("RadixBuild/length_maps")->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteAll_kernel)->Name("RadixDeleteAll/kernel")->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteAll_maps)->Name("RadixDeleteAll/length_maps")->Unit(benchmark::kMillisecond);

// A tenth of the table deleted and added again.
void Churn_kernel(benchmark::State &s) {
  Data &d = Data::get();
  std::mt19937 rng(5);
  size_t batch = d.pfx.size() / 10 + 1;
  std::vector<size_t> pick(batch);
  for (auto _ : s) {
    for (size_t &i : pick) i = rng() % d.pfx.size();
    for (size_t i : pick) radix_delete(&d.root, &d.recs[i].l);
    for (size_t i : pick)
      if (d.recs[i].l.rl_parent == nullptr && d.root.rx_top != &d.recs[i].l) radix_add(&d.root, &d.recs[i].l);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * batch * 2));
}
void Churn_maps(benchmark::State &s) {
  Data &d = Data::get();
  std::mt19937 rng(5);
  size_t batch = d.pfx.size() / 10 + 1;
  std::vector<size_t> pick(batch);
  for (auto _ : s) {
    for (size_t &i : pick) i = rng() % d.pfx.size();
    for (size_t i : pick) d.maps.by_len[d.pfx[i].len].erase(d.pfx[i].addr);
    for (size_t i : pick) d.maps.by_len[d.pfx[i].len][d.pfx[i].addr] = &d.recs[i];
  }
  s.SetItemsProcessed(int64_t(s.iterations() * batch * 2));
}
BENCHMARK(Churn_kernel)->Name("RadixChurn/kernel")->Unit(benchmark::kMillisecond);
BENCHMARK(Churn_maps)->Name("RadixChurn/length_maps")->Unit(benchmark::kMillisecond);

// Exact get, and delete plus insert of one prefix.
void Get_kernel(benchmark::State &s) {
  Data &d = Data::get();
  std::mt19937 rng(3);
  for (auto _ : s) {
    const bench::Prefix &p = d.pfx[rng() % d.pfx.size()];
    uint8_t k[4];
    put_key(k, p.addr);
    benchmark::DoNotOptimize(radix_get(&d.root, p.len, k));
  }
}
void Get_map(benchmark::State &s) {
  Data &d = Data::get();
  std::mt19937 rng(3);
  for (auto _ : s) {
    const bench::Prefix &p = d.pfx[rng() % d.pfx.size()];
    benchmark::DoNotOptimize(d.exact.find(Data::ekey(p.addr, p.len)));
  }
}
void Replace_kernel(benchmark::State &s) {
  Data &d = Data::get();
  std::mt19937 rng(3);
  for (auto _ : s) {
    size_t i = rng() % d.pfx.size();
    radix_delete(&d.root, &d.recs[i].l);
    radix_add(&d.root, &d.recs[i].l);
  }
}
void Replace_map(benchmark::State &s) {
  Data &d = Data::get();
  std::mt19937 rng(3);
  for (auto _ : s) {
    size_t i = rng() % d.pfx.size();
    uint64_t k = Data::ekey(d.pfx[i].addr, d.pfx[i].len);
    d.exact.erase(k);
    d.exact.emplace(k, &d.recs[i]);
  }
}
BENCHMARK(Get_kernel)->Name("RadixExactGet/kernel");
BENCHMARK(Get_map)->Name("RadixExactGet/map");
BENCHMARK(Replace_kernel)->Name("RadixDeleteInsert/kernel");
BENCHMARK(Replace_map)->Name("RadixDeleteInsert/map");

}  // namespace

HALVERN_BENCH_MAIN()
