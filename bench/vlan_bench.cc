// The VLAN search of tagged Ethernet input beside plain baselines in the
// same run: the key of a single-tagged frame looked up in a device's VLAN
// tree of 4094 units, in a std::unordered_map and in a std::map of the same
// keys, in one shuffled order. All three are timed by the wall clock.
#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "net/if_vlan.h"

namespace {

struct Data {
  size_t n;
  ifd_t ifd{};
  std::vector<ifl_t> units;
  std::vector<uint32_t> order;
  std::unordered_map<uint32_t, ifl_t *> hash;
  std::map<uint32_t, ifl_t *> tree_map;

  Data() : n(bench::scaled(4094)), units(n) {
    for (size_t i = 0; i < n; i++) {
      const auto vid = static_cast<uint16_t>(1 + i % 4094);
      uint8_t addr[ETHER_VLAN_ADDR_MINLEN] = {};
      addr[0] = sizeof addr;
      addr[ETHER_VLAN_SPEC_OFF] = static_cast<uint8_t>(vid >> 8);
      addr[ETHER_VLAN_SPEC_OFF + 1] = static_cast<uint8_t>(vid);
      addr[ETHER_VLAN_SPEC_OFF + 2] = 0x0f;
      addr[ETHER_VLAN_SPEC_OFF + 3] = 0xff;
      addr[ETHER_VLAN_SPEC_OFF + 15] = 1;
      units[i].ifl_dev = &ifd;
      if (ether_vid_add(&units[i], reinterpret_cast<struct sockaddr *>(addr), nullptr) != 0) std::abort();
      const uint32_t key = static_cast<uint32_t>(ETHER_VLAN_NOINNER) << 16 | vid;
      hash.emplace(key, &units[i]);
      tree_map.emplace(key, &units[i]);
      order.push_back(key);
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

template <typename F>
void each(benchmark::State &s, F f) {
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(f(d, d.order[i]));
    if (++i == d.order.size()) i = 0;
  }
}

void Search_kernel(benchmark::State &s) {
  each(s, [](Data &d, uint32_t key) { return ether_vlan_lookup(&d.ifd, key); });
}
void Search_hash(benchmark::State &s) {
  each(s, [](Data &d, uint32_t key) { return d.hash.find(key)->second; });
}
void Search_map(benchmark::State &s) {
  each(s, [](Data &d, uint32_t key) { return d.tree_map.find(key)->second; });
}
BENCHMARK(Search_kernel)->Name("VlanSearch4094/kernel")->UseRealTime();
BENCHMARK(Search_hash)->Name("VlanSearch4094/unordered_map")->UseRealTime();
BENCHMARK(Search_map)->Name("VlanSearch4094/map")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
