// The module prefix tree over a large IPv4 table, against one hash map per
// prefix length probed longest first and an ordered map for exact changes.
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

struct Data {
  std::vector<bench::Prefix> pfx;
  std::unique_ptr<Rec[]> recs;
  radix_root root;
  LengthMaps maps;
  std::map<uint64_t, Rec *> exact;
  std::vector<uint32_t> covered, uncovered;
  double visits = 0, bytes_per_prefix = 0;

  static uint64_t ekey(uint32_t a, unsigned len) { return uint64_t{a} << 8 | len; }

  Data() : pfx(bench::internet_prefixes(bench::scaled(1000000))), recs(new Rec[pfx.size()]) {
    radix_init_root(&root, 0, 0);
    int64_t before = kmem::bytes(M_RNODE);
    for (size_t i = 0; i < pfx.size(); i++) {
      radix_node_init(&recs[i].l, pfx[i].len, 0);
      put_key(recs[i].key, pfx[i].addr);
      if (radix_add(&root, &recs[i].l) != 0) abort();
      maps.by_len[pfx[i].len][pfx[i].addr] = &recs[i];
      exact[ekey(pfx[i].addr, pfx[i].len)] = &recs[i];
    }
    bytes_per_prefix = double(kmem::bytes(M_RNODE) - before) / double(pfx.size());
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
    size_t total = 0;
    for (uint32_t a : covered) total += nodes_visited(a);
    visits = double(total) / double(covered.size());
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

template <class F>
void match(benchmark::State &s, const std::vector<uint32_t> &q, F f) {
  size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(f(q[i]));
    i = (i + 1) & 4095;
  }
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
BENCHMARK(Chase)->Name("RadixMatchCovered/pointer_chase_per_node");
BENCHMARK(Uncovered_kernel)->Name("RadixMatchUncovered/kernel");
BENCHMARK(Uncovered_maps)->Name("RadixMatchUncovered/length_maps");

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
