// Next-hop requests: unilist find-or-create over 4-member arrays drawn from
// the unicast next hops of 64 units, against a std::map keyed by the member
// arrays; and decoupled unicast next-hop adds and deletes through the
// request entry, against a std::map of the same (unit, adder) pairs; and
// IPv4 route adds through the route request with decoupled next hops (the
// unicast next hops of the 64 units and 4-member unilists over them),
// beside the same adds through rt_add and a std::map of prefixes.
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kmem_hooks.h"
#include "net/if_local.h"
#include "net/if_var.h"
#include "net/nh_request.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_request.h"
#include "netrtsock/rtsock.h"
#include "idl/route_idl.h"
#include "idl/sockaddr_idl.h"

namespace {
// Plays the address family that the kernel's next-hop code calls back into: units holds a made-up
// interface for the indexes 1 to 64, and unit_nh the unicast next hop made for each, null until
// one is asked for. Setup fills units once and has to run before a kernel request. Work and Routes
// build their fixed-seed inputs on first use, ahead of the timed loops. All of this outlives a
// single benchmark, so next hops that Routes holds are still there for the ones that run later.
constexpr uint32_t kUnits = 64;
iff_t *units[kUnits + 1];
rnh_t *unit_nh[kUnits + 1];
}  // namespace

// A family with one unicast next hop per unit, made on first request.
extern "C" {
// Slot 0 of units stays unused. Index 0, an index above 64 or a family other than 2 gives null
// before the array is read.
struct iff *rt_iff_lookup(int af, uint32_t ifl_index) {
  return af == 2 && ifl_index >= 1 && ifl_index <= kUnits ? units[ifl_index] : nullptr;
}
bool rt_iff_has_nhrequest(const struct iff *) { return true; }
// Hands out the unit's cached next hop, or makes and attaches one with the given index. No
// reference is taken for the caller, so whoever keeps the pointer must hold it, as Routes does.
// The unit is not range-checked and must come from an interface that Setup made. If the allocation
// fails, unit_nh and *out are left untouched.
int rt_iff_nhrequest(struct iff *iff, struct rtb *, int, const void *, uint8_t, nh_idx_t index,
                     const uint8_t *, rnh_t **out) {
  uint32_t unit = iff->iff_ifl->ifl_index;
  if (unit_nh[unit] == nullptr) {
    rnh_t *rnh = rnh_alloc2(sizeof(struct rnh), index, 0);
    if (rnh == nullptr) return ENOMEM;
    rnh->rnh_type = RNH_UNICAST;
    rnh->rnh_iff = iff;
    rnh->rnh_flags = RNHF_RELEASE;
    rnh_attach(rnh);
    unit_nh[unit] = rnh;
  }
  *out = unit_nh[unit];
  return 0;
}
// Frees a next hop only if it is the one cached for its unit; otherwise it returns false and
// leaves it alone. The slot is cleared before the free, so unit_nh keeps no freed pointer and the
// next request for the unit makes a new next hop.
bool rt_iff_nhfree(struct iff *iff, rnh_t *rnh) {
  uint32_t unit = iff->iff_ifl->ifl_index;
  if (unit_nh[unit] != rnh) return false;
  unit_nh[unit] = nullptr;
  rnh_free(rnh);
  return true;
}
}

namespace {

struct Setup {
  // Runs once, through the static in get(). The interfaces are not freed: next hops point at them
  // through rnh_iff.
  Setup() {
    init_bits_set_in_byte_table();
    if_nh_tables_init(nhid_reserved_size(4), 192);
    for (uint32_t i = 1; i <= kUnits; i++) {
      auto *ifl = static_cast<ifl_t *>(calloc(1, sizeof(ifl_t)));
      units[i] = static_cast<iff_t *>(calloc(1, sizeof(iff_t)));
      ifl->ifl_index = i;
      units[i]->iff_ifl = ifl;
      units[i]->iff_af = 2;
    }
  }
  static Setup &get() {
    static Setup s;
    return s;
  }
};

using Members = std::array<uint32_t, 4>;

// With a fixed seed each call repeats the same sequence, so the arrays Routes asks for are the
// ones Work's set begins with. Members run from 1 to 64 (a draw of 63 gives 64, a draw of 64 gives
// 1), and a unit may occur twice in one array.
std::vector<Members> arrays(size_t distinct) {
  std::mt19937 rng(11);
  std::vector<Members> out(distinct);
  for (Members &m : out)
    for (uint32_t &u : m) u = 1 + rng() % kUnits;
  return out;
}

// Lays the four members out as consecutive entries, weighted 0, 1, 0, 1 by the low bit of the
// position. The fields go in by memcpy because the byte buffer promises them no alignment; bytes
// not written stay zero.
std::vector<uint8_t> entries(const Members &m) {
  std::vector<uint8_t> out(4 * RNHL_ENTRY_LEN, 0);
  for (size_t i = 0; i < 4; i++) {
    uint8_t *e = out.data() + i * RNHL_ENTRY_LEN;
    uint16_t len = RNHL_ENTRY_LEN, weight = static_cast<uint16_t>(i & 1);
    memcpy(e + RNHL_E_LEN, &len, 2);
    e[RNHL_E_TYPE] = RNH_UNICAST;
    memcpy(e + RNHL_E_IFL, &m[i], 4);
    memcpy(e + RNHL_E_WEIGHT, &weight, 2);
  }
  return out;
}

// requests[i] and keys[i] describe the same array, so the kernel and the map see one sequence. At
// full size, 65536 draws from 4096 arrays ask for each about 16 times, so finds outnumber creates
// even in the first pass.
struct Work {
  std::vector<std::vector<uint8_t>> requests;  // in request order, repeats included
  std::vector<Members> keys;
  static Work &get() {
    static Work w = [] {
      Work w;
      std::vector<Members> distinct = arrays(bench::scaled(4096));
      std::mt19937 rng(3);
      for (size_t i = 0; i < bench::scaled(65536); i++) {
        const Members &m = distinct[rng() % distinct.size()];
        w.keys.push_back(m);
        w.requests.push_back(entries(m));
      }
      return w;
    }();
    return w;
  }
};

void Unilist_kernel(benchmark::State &s) {
  Setup::get();
  Work &w = Work::get();
  std::vector<rnh_t *> made;
  for (auto _ : s) {
    for (const auto &req : w.requests) {
      rnh_t *l = nullptr;
      if (rnhlist_request(nullptr, RNH_DATA_KIND_UNILIST, static_cast<uint16_t>(req.size()), req.data(),
                          0, 2, &l) != 0)
        abort();
      // A zero count marks a list nobody holds yet. Holding it at once makes a repeat see a
      // nonzero count, so made gets each list once and the closing unholds match the holds. A list
      // that Routes already holds is not added either.
      if (l->rnh_refcnt == 0) {
        rnh_hold(l);
        made.push_back(l);
      }
    }
  }
  s.SetItemsProcessed(int64_t(s.iterations() * w.requests.size()));
  s.counters["lists"] = double(rnhlist_count());
  for (rnh_t *l : made) rnh_unhold(l);
}

void Unilist_map(benchmark::State &s) {
  Work &w = Work::get();
  // Kept across iterations like the held lists, so after the first pass the loop measures finds
  // alone.
  std::map<Members, int> lists;
  int next = 0;
  for (auto _ : s) {
    for (const Members &m : w.keys) {
      auto [it, added] = lists.try_emplace(m, next);
      if (added) next++;
      benchmark::DoNotOptimize(it->second);
    }
  }
  s.SetItemsProcessed(int64_t(s.iterations() * w.keys.size()));
}

// Adds and deletes of decoupled unicast next hops by 8 daemons over the 64 units.
void Unicast_kernel(benchmark::State &s) {
  Setup::get();
  struct rtcb cb = {};
  cb.rtcb_type = 2;
  cb.rtcb_slave_perms = cb.rtcb_master_perms = 0x0f;
  size_t n = 0;
  for (auto _ : s) {
    for (int pass = 0; pass < 2; pass++)
      for (uint32_t adder = 0; adder < 8; adder++)
        for (uint32_t unit = 1; unit <= kUnits; unit++) {
          rnh_t *out = nullptr;
          rnh_req req = {};
          req.rnhr_op = pass == 0 ? 1 : 3;
          req.rnhr_type = RNH_UNICAST;
          req.rnhr_af = 2;
          req.rnhr_ifl_index = unit;
          // A delete names the next hop by index, read afresh from unit_nh since one made again in
          // a later iteration may have another index. The slot must still be filled for the last
          // of the eight adders, so the next hop has to outlive the seven deletes before it. One
          // iteration makes 2 * 8 * 64 = 1024 requests.
          req.rnhr_index = pass == 0 ? 0 : unit_nh[unit]->rnh_index;
          req.rnhr_adder = adder;
          req.rnhr_result = &out;
          rts_set_current_rtcb(&cb);
          if (rnh_request(&req, nullptr) != 0) abort();
          rts_set_current_rtcb(nullptr);
          n++;
        }
  }
  s.SetItemsProcessed(int64_t(n));
}

void Unicast_map(benchmark::State &s) {
  std::map<uint32_t, uint64_t> adders;  // unit -> adder pattern
  size_t n = 0;
  for (auto _ : s) {
    for (uint32_t adder = 0; adder < 8; adder++)
      for (uint32_t unit = 1; unit <= kUnits; unit++, n++) adders[unit] |= uint64_t{1} << adder;
    for (uint32_t adder = 0; adder < 8; adder++)
      for (uint32_t unit = 1; unit <= kUnits; unit++, n++) {
        auto it = adders.find(unit);
        // Adder n is bit n: after the adds a unit's pattern is 0xff, adder 0's delete leaves 0xfe,
        // and adder 7's leaves 0 and erases the unit. The find cannot miss, as the loop above has
        // just added every unit.
        if ((it->second &= ~(uint64_t{1} << adder)) == 0) adders.erase(it);
      }
  }
  s.SetItemsProcessed(int64_t(n));
}

// ------------------------------------------------------------ route adds

// The routes' next hops: the 64 unicast next hops and 64 unilists, held for
// the whole run, and one decoupled request per route.
struct Routes {
  std::vector<rnh_t *> nhs;
  std::vector<uint32_t> keys;
  static Routes &get() {
    static Routes r = [] {
      Setup::get();
      Routes r;
      // nhs[0..63] become the unicast next hops and nhs[64..127] the unilists. Route i takes nhs[i
      // % 128], so the two kinds alternate in runs of 64 routes.
      for (uint32_t u = 1; u <= kUnits; u++) {
        rnh_t *nh = nullptr;
        if (rt_iff_nhrequest(units[u], nullptr, RNH_UNICAST, nullptr, 0, 0, nullptr, &nh) != 0) abort();
        rnh_hold(nh);
        r.nhs.push_back(nh);
      }
      for (const Members &m : arrays(kUnits)) {
        std::vector<uint8_t> e = entries(m);
        rnh_t *l = nullptr;
        if (rnhlist_request(nullptr, RNH_DATA_KIND_UNILIST, static_cast<uint16_t>(e.size()), e.data(), 0, 2,
                            &l) != 0)
          abort();
        rnh_hold(l);
        r.nhs.push_back(l);
      }
      std::mt19937 rng(5);
      // The low bit is forced on, so no key is 0 and 2^31 keys are possible. Repeats are kept,
      // roughly 230 in a million draws, so the adds below must cope with a prefix that is already
      // present.
      for (size_t i = 0; i < bench::scaled(1000000); i++) r.keys.push_back(rng() | 1);
      return r;
    }();
    return r;
  }
};

struct Table {
  rtb t{};
  Table() {
    t.rtb_af = 2;
    rtentry_t *def = rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr);
    if (rn_init(&t, RN_INIT_CACHE, def) != 0) abort();
  }
  ~Table() {
    rn_free(&t, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
  }
};

// Most significant byte first, so that key bit 0 is the address's top bit: 0x0a010203 becomes 10,
// 1, 2, 3.
void prefix_of(uint32_t key, uint8_t k[4]) {
  k[0] = uint8_t(key >> 24);
  k[1] = uint8_t(key >> 16);
  k[2] = uint8_t(key >> 8);
  k[3] = uint8_t(key);
}

// Runs one fill of a fresh table per iteration; the table goes untimed.
template <typename Fill>
void fill_tables(benchmark::State &s, Fill fill) {
  size_t n = 0;
  for (auto _ : s) {
    // Making the table and its default route is timed with the fill. The table is on the heap so
    // that its destructor, which frees the routes, can run inside the pause.
    auto *table = new Table;
    n += fill(table->t);
    s.PauseTiming();
    delete table;
    s.ResumeTiming();
  }
  s.SetItemsProcessed(int64_t(n));
}

void RouteAdd_request(benchmark::State &s) {
  Routes &r = Routes::get();
  fill_tables(s, [&](rtb &t) {
    for (size_t i = 0; i < r.keys.size(); i++) {
      uint8_t k[4];
      prefix_of(r.keys[i], k);
      rnh_t *nh = r.nhs[i % r.nhs.size()];
      // The next hop is named by type and index here, where RouteAdd_rt_add passes the pointer.
      // dest points at k, which must live until the call returns. A repeated key has to succeed
      // too, since any nonzero result aborts the run.
      rt_msg m = {};
      m.af = 2;
      m.rt_f5 = RTT_USER;
      m.nh_type = nh->rnh_type;
      m.rt_f19 = RTF_DECOUPLED;
      m.nh.idx = nh->rnh_index;
      m.dest = {32, k, 4};
      rtentry_t *out = nullptr;
      if (rt_request(&t, 1, &m, nullptr, &out, nullptr, nullptr, nullptr, 0) != 0) abort();
    }
    return r.keys.size();
  });
}

void RouteAdd_rt_add(benchmark::State &s) {
  Routes &r = Routes::get();
  fill_tables(s, [&](rtb &t) {
    for (size_t i = 0; i < r.keys.size(); i++) {
      uint8_t k[4];
      prefix_of(r.keys[i], k);
      // An existing prefix is changed, as the request does.
      if (rtentry_t *old = rn_find(&t, 32, k, RTT_USER, 0, 0, 0)) {
        // old is freed only after rt_change has returned a route; on null it is left alone. The
        // rn_find that leads here is timed for every key, new or repeated.
        if (rt_change(&t, old, r.nhs[i % r.nhs.size()]) != nullptr) rt_free(old);
      } else {
        (void)rt_add(&t, 32, k, 0, RTT_USER, 0, RTF_DECOUPLED, r.nhs[i % r.nhs.size()], nullptr);
      }
    }
    return r.keys.size();
  });
}

void RouteAdd_map(benchmark::State &s) {
  Routes &r = Routes::get();
  size_t n = 0;
  for (auto _ : s) {
    auto *table = new std::map<uint32_t, rnh_t *>;
    // A repeated key overwrites its next hop, the map's form of changing a route. n counts
    // requests, so it exceeds the map's size by the number of repeats.
    for (size_t i = 0; i < r.keys.size(); i++, n++) (*table)[r.keys[i]] = r.nhs[i % r.nhs.size()];
    benchmark::DoNotOptimize(table->size());
    s.PauseTiming();
    delete table;
    s.ResumeTiming();
  }
  s.SetItemsProcessed(int64_t(n));
}

// One iteration is enough, as a single fill is a million adds at full size. Benchmarks run in
// registration order by default, so Routes has taken its holds before the unilist and unicast
// runs; under a filter that skips these three, the first of those runs starts with unit_nh empty.
BENCHMARK(RouteAdd_request)->Name("RouteAdd/kernel_rt_request")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(RouteAdd_rt_add)->Name("RouteAdd/kernel_rt_add")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(RouteAdd_map)->Name("RouteAdd/std_map")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Unilist_kernel)->Name("UnilistFindOrCreate/kernel")->Unit(benchmark::kMillisecond);
BENCHMARK(Unilist_map)->Name("UnilistFindOrCreate/std_map")->Unit(benchmark::kMillisecond);
BENCHMARK(Unicast_kernel)->Name("UnicastAddDelete/kernel");
BENCHMARK(Unicast_map)->Name("UnicastAddDelete/std_map");

}  // namespace

HALVERN_BENCH_MAIN()
