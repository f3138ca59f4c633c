// The route-table prefix tree over a large IPv4 table, with and without its
// first-byte cache, against one std::map per prefix length probed from the
// longest present length down.
#include <map>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kmem_hooks.h"
#include "net/route.h"
#include "prefix_gen.h"
#include "sys/malloc.h"

namespace {

using bench::LengthMaps;
using bench::put_key;

// Loads one set of prefixes into two route tables and the length maps, then times lookups,
// installs, deletes and churn on them. Data builds all three on first use, checks that they agree
// and shares them between the benchmarks. A route carries its prefix's index as its owner, which
// ties a found route to pfx, to the table's rts and to the value in the maps. Benchmarks that take
// routes out of the shared stores put them back before they end, because the next one expects them
// full. All routes share this one next hop, which the check does not compare.
rnh_t g_nh;

// rts[i] is the route installed for pfx[i], or null while that prefix is out of the table. Churn
// decides by that null what to delete and what to add.
struct Table {
  rtb tb{};
  std::vector<rtentry_t *> rts;
  explicit Table(bool cache) {
    tb.rtb_af = 2;
    uint8_t z[4] = {};
    // An unusable default (even type): uncovered addresses find nothing.
    if (rn_init(&tb, cache ? RN_INIT_CACHE : 0, rt_alloc(0, z, 4, 0, 0, nullptr, nullptr)) != 0) abort();
  }
  void add_all(const std::vector<bench::Prefix> &pfx) {
    rts.resize(pfx.size());
    for (size_t i = 0; i < pfx.size(); i++) add(pfx, i);
  }
  void add(const std::vector<bench::Prefix> &pfx, size_t i) {
    uint8_t k[4];
    put_key(k, pfx[i].addr);
    // The index goes in as the route's owner and is read back as rt_owner in Data's check. The
    // slot should be null on entry, or the pointer to the route already there is lost.
    rts[i] = rt_add(&tb, pfx[i].len, k, uint32_t(i), RTT_USER, 0, 0, &g_nh, nullptr);
    if (rts[i] == nullptr) abort();
  }
  void del(size_t i) {
    rt_delete(&tb, rts[i]);
    rts[i] = nullptr;
  }
  // Needs every slot filled, since del passes the pointer on without a null test.
  void delete_all() {
    for (size_t i = 0; i < rts.size(); i++) del(i);
  }
  // The address goes in at byte 12 of a zeroed 16-byte record. rt counts only if the lookup itself
  // returns non-null; otherwise the answer is null, meaning uncovered.
  rtentry_t *lookup(uint32_t a) {
    uint8_t rec[16] = {};
    put_key(rec + 12, a);
    rtentry_t *rt = nullptr;
    return rtb_rt_lookup(&tb, rec, &rt) != nullptr ? rt : nullptr;
  }
};

struct Data {
  std::vector<bench::Prefix> pfx;
  Table plain{false}, cached{true};
  LengthMaps maps;
  std::vector<uint32_t> covered, uncovered;
  double bytes_per_route = 0, nodes_plain = 0, nodes_cached = 0;

  Data() : pfx(bench::internet_prefixes(bench::scaled(1000000))) {
    // Both tables, with their default routes, were constructed before this body runs, so the
    // difference is what the plain table's inserts allocate. The second reading must come before
    // cached.add_all, which would add to the same totals.
    int64_t before = kmem::bytes(M_RNODE) + kmem::bytes(M_RCACHE);
    plain.add_all(pfx);
    bytes_per_route = double(kmem::bytes(M_RNODE) + kmem::bytes(M_RCACHE) - before) / double(pfx.size());
    cached.add_all(pfx);
    // The stored value is the prefix's index, so a hit is 0 or more and a miss is negative.
    // index() follows the last insert and precedes the first lookup.
    for (size_t i = 0; i < pfx.size(); i++) maps.by_len[pfx[i].len][pfx[i].addr] = i;
    maps.index();
    std::mt19937 rng(9);
    size_t want = bench::scaled(1000000);
    while (covered.size() < want || uncovered.size() < want) {
      uint32_t a;
      if (rng() % 2) {
        const bench::Prefix &p = pfx[rng() % pfx.size()];
        a = p.addr | (rng() & ~bench::prefix_mask(p.len));
      } else {
        a = rng();
      }
      auto &v = maps.lookup(a) >= 0 ? covered : uncovered;
      if (v.size() < want) v.push_back(a);
    }
    // The three answer alike.
    for (auto *q : {&covered, &uncovered})
      for (uint32_t a : *q) {
        long m = maps.lookup(a);
        rtentry_t *p = plain.lookup(a), *c = cached.lookup(a);
        // No route becomes -1, which is also what the maps must give on a miss, so one comparison
        // covers hits and misses. Equal owners show that the same prefix won, not merely that some
        // route was found.
        long pi = p ? long(p->rt_owner) : -1, ci = c ? long(c->rt_owner) : -1;
        if (pi != m || ci != m) {
          fprintf(stderr, "route_table_bench: lookups differ for %08x\n", a);
          abort();
        }
      }
    nodes_plain = nodes_per_lookup(plain.tb, false);
    nodes_cached = nodes_per_lookup(cached.tb, true);
  }
  // Nodes a covered lookup passes on its way down.
  double nodes_per_lookup(const rtb &tb, bool cache) const {
    size_t total = 0;
    for (uint32_t a : covered) {
      uint8_t k[4];
      put_key(k, a);
      // With the cache the walk starts at the node kept for the address's first byte instead of at
      // the root.
      const rnode *n = cache ? tb.rtb_cache[k[0]].rc_start : tb.rtb_root;
      for (;;) {
        total++;
        int s = (k[n->rn_bit >> 3] >> (7 - (n->rn_bit & 7))) & 1;
        uint16_t stop = s ? (RNF_RLEAF | RNF_REMPTY) : (RNF_LLEAF | RNF_LEMPTY);
        // Tested before stepping down, because a side flagged leaf or empty has no rnode to cast
        // to. The node in hand is already counted, so a lookup counts at least 1.
        if (n->rn_flags & stop) break;
        n = static_cast<const rnode *>(s ? n->rn_right : n->rn_left);
      }
    }
    return double(total) / double(covered.size());
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

template <class F>
void lookups(benchmark::State &s, const std::vector<uint32_t> &q, F f) {
  // One query per iteration, wrapping at the end, so the reported time is per lookup. q must not
  // be empty.
  size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(f(q[i]));
    if (++i == q.size()) i = 0;
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

void Covered_cached(benchmark::State &s) {
  Data &d = Data::get();
  lookups(s, d.covered, [&](uint32_t a) { return d.cached.lookup(a); });
  s.counters["nodes_per_lookup"] = d.nodes_cached;
}
void Covered_plain(benchmark::State &s) {
  Data &d = Data::get();
  lookups(s, d.covered, [&](uint32_t a) { return d.plain.lookup(a); });
  s.counters["nodes_per_lookup"] = d.nodes_plain;
  s.counters["tree_bytes_per_route"] = d.bytes_per_route;
}
void Covered_maps(benchmark::State &s) {
  Data &d = Data::get();
  lookups(s, d.covered, [&](uint32_t a) { return d.maps.lookup(a); });
}
void Uncovered_cached(benchmark::State &s) {
  Data &d = Data::get();
  lookups(s, d.uncovered, [&](uint32_t a) { return d.cached.lookup(a); });
}
void Uncovered_plain(benchmark::State &s) {
  Data &d = Data::get();
  lookups(s, d.uncovered, [&](uint32_t a) { return d.plain.lookup(a); });
}
void Uncovered_maps(benchmark::State &s) {
  Data &d = Data::get();
  lookups(s, d.uncovered, [&](uint32_t a) { return d.maps.lookup(a); });
}
// By default these run before the install, delete and churn benchmarks, so the lookups see the
// tables as Data first built them.
BENCHMARK(Covered_cached)->Name("RouteLookupCovered/kernel");
BENCHMARK(Covered_plain)->Name("RouteLookupCovered/kernel_without_cache");
BENCHMARK(Covered_maps)->Name("RouteLookupCovered/length_maps");
BENCHMARK(Uncovered_cached)->Name("RouteLookupUncovered/kernel");
BENCHMARK(Uncovered_plain)->Name("RouteLookupUncovered/kernel_without_cache");
BENCHMARK(Uncovered_maps)->Name("RouteLookupUncovered/length_maps");

// Install the whole table (the delete half of each cycle is untimed), and
// delete it (the install half untimed).
void Build(benchmark::State &s, Table &t) {
  // t must be full on entry and is full again after each iteration. DeleteAll and Churn keep the
  // same rule, which lets them share the tables in any order.
  Data &d = Data::get();
  for (auto _ : s) {
    s.PauseTiming();
    t.delete_all();
    s.ResumeTiming();
    for (size_t i = 0; i < d.pfx.size(); i++) t.add(d.pfx, i);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.pfx.size()));
}
void DeleteAll(benchmark::State &s, Table &t) {
  Data &d = Data::get();
  for (auto _ : s) {
    t.delete_all();
    s.PauseTiming();
    for (size_t i = 0; i < d.pfx.size(); i++) t.add(d.pfx, i);
    s.ResumeTiming();
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.pfx.size()));
}
void Build_cached(benchmark::State &s) { Build(s, Data::get().cached); }
void Build_plain(benchmark::State &s) { Build(s, Data::get().plain); }
void Build_maps(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    s.PauseTiming();
    LengthMaps m;
    s.ResumeTiming();
    for (size_t i = 0; i < d.pfx.size(); i++) m.by_len[d.pfx[i].len][d.pfx[i].addr] = i;
    // Indexing is timed as part of the install, since lookups depend on it.
    m.index();
    s.PauseTiming();
    // Emptied during the pause, so that m's destructor, which runs after timing resumes, has next
    // to nothing left to free.
    m = LengthMaps();
    s.ResumeTiming();
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.pfx.size()));
}
void DeleteAll_cached(benchmark::State &s) { DeleteAll(s, Data::get().cached); }
void DeleteAll_plain(benchmark::State &s) { DeleteAll(s, Data::get().plain); }
void DeleteAll_maps(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    s.PauseTiming();
    // The erases work on a copy made in the pause, so d.maps stays full for the other benchmarks.
    // They search by address, where the tables' del already has the route's pointer.
    LengthMaps m = d.maps;
    s.ResumeTiming();
    for (const bench::Prefix &p : d.pfx) m.by_len[p.len].erase(p.addr);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.pfx.size()));
}
BENCHMARK(Build_cached)->Name("RouteInstall/kernel")->Unit(benchmark::kMillisecond);
BENCHMARK(Build_plain)->Name("RouteInstall/kernel_without_cache")->Unit(benchmark::kMillisecond);
BENCHMARK(Build_maps)->Name("RouteInstall/length_maps")->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteAll_cached)->Name("RouteDeleteAll/kernel")->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteAll_plain)->Name("RouteDeleteAll/kernel_without_cache")->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteAll_maps)->Name("RouteDeleteAll/length_maps")->Unit(benchmark::kMillisecond);

// A tenth of the table deleted and added again.
void Churn(benchmark::State &s, Table &t) {
  Data &d = Data::get();
  std::mt19937 rng(5);
  // A million prefixes give 100,001 picks; the +1 keeps at least one when a scaled-down set has
  // fewer than ten.
  size_t batch = d.pfx.size() / 10 + 1;
  std::vector<size_t> pick(batch);
  for (auto _ : s) {
    for (size_t &i : pick) i = rng() % d.pfx.size();
    // An index can be picked twice. The null tests make the second delete and the second add do
    // nothing, and the table is full again after both loops. The item count is of picks, repeats
    // included.
    for (size_t i : pick)
      if (t.rts[i] != nullptr) t.del(i);
    for (size_t i : pick)
      if (t.rts[i] == nullptr) t.add(d.pfx, i);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * batch * 2));
}
void Churn_cached(benchmark::State &s) { Churn(s, Data::get().cached); }
void Churn_plain(benchmark::State &s) { Churn(s, Data::get().plain); }
void Churn_maps(benchmark::State &s) {
  Data &d = Data::get();
  // Same seed as Churn, so the same prefixes are picked in the same order. A repeat needs no test
  // here: the second erase finds nothing and the second assignment stores the same index. d.maps
  // itself is changed, and is whole again once the last loop ends.
  std::mt19937 rng(5);
  size_t batch = d.pfx.size() / 10 + 1;
  std::vector<size_t> pick(batch);
  for (auto _ : s) {
    for (size_t &i : pick) i = rng() % d.pfx.size();
    for (size_t i : pick) d.maps.by_len[d.pfx[i].len].erase(d.pfx[i].addr);
    for (size_t i : pick) d.maps.by_len[d.pfx[i].len][d.pfx[i].addr] = i;
  }
  s.SetItemsProcessed(int64_t(s.iterations() * batch * 2));
}
BENCHMARK(Churn_cached)->Name("RouteChurn/kernel")->Unit(benchmark::kMillisecond);
BENCHMARK(Churn_plain)->Name("RouteChurn/kernel_without_cache")->Unit(benchmark::kMillisecond);
BENCHMARK(Churn_maps)->Name("RouteChurn/length_maps")->Unit(benchmark::kMillisecond);

}  // namespace

HALVERN_BENCH_MAIN()
