// Patricia trees keyed as the interface layer keys them: device names held
// by pointer with their NUL, and 4-byte big-endian unit numbers held inline.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "libkern/patricia.h"

namespace {

// Measures find, find-next and delete-then-add on two Patricia trees against standard maps of the
// same records. A single Data, built on first use, owns the records; the trees and maps only refer
// to them. each() hands a test body record indices in one shuffled order, so the containers see
// the same sequence of keys. The change tests put back what they take out, which leaves the shared
// data complete for whatever runs next.
struct NameRec {
  patnode n;
  const char *keyp;
  char name[24];
};
struct UnitRec {
  patnode n;
  uint8_t key[4];
};

// n comes first because members are initialised in declaration order and both arrays are sized
// from it. The maps hold raw pointers into those arrays.
struct Data {
  size_t n;
  std::unique_ptr<NameRec[]> names;
  std::unique_ptr<UnitRec[]> units;
  patroot name_root, unit_root;
  std::map<std::string, NameRec *> name_map;
  std::unordered_map<std::string, NameRec *> name_hash;
  std::map<uint32_t, UnitRec *> unit_map;
  std::unordered_map<uint32_t, UnitRec *> unit_hash;
  std::vector<size_t> order;

  Data() : n(bench::scaled(100000)), names(new NameRec[n]), units(new UnitRec[n]) {
    patricia_root_init(&name_root, 1, 0, 0);
    patricia_root_init(&unit_root, 0, 4, 0);
    static const char *kinds[] = {"ge", "xe", "et", "so", "at", "fe", "lt", "gr", "ip", "ae"};
    std::mt19937 rng(11);
    for (size_t i = 0; i < n; i++) {
      NameRec &r = names[i];
      // The four fields are the digits of i in mixed radix (10, 16, 4, the rest), so no two names
      // repeat: i = 1000 gives ge-4/2/1.
      std::snprintf(r.name, sizeof r.name, "%s-%zu/%zu/%zu", kinds[i % 10], (i / 10) % 16,
                    (i / 160) % 4, i / 640);
      r.keyp = r.name;
      // Counting the NUL keeps one key from being a prefix of another: ge-0/0/1 has its NUL where
      // ge-0/0/10 has a digit.
      patricia_node_init_length(&r.n, uint16_t(strlen(r.name) + 1));
      name_map[r.name] = &r;
      name_hash[r.name] = &r;
      // Record i draws from 7i to 7i + 6, so units are distinct and ascending: i = 3 gives 21 to
      // 27.
      uint32_t unit = uint32_t(i * 7 + rng() % 7);
      UnitRec &u = units[i];
      // Most significant byte first, so byte order is numeric order and the tree's next key is the
      // one upper_bound finds in unit_map.
      u.key[0] = uint8_t(unit >> 24);
      u.key[1] = uint8_t(unit >> 16);
      u.key[2] = uint8_t(unit >> 8);
      u.key[3] = uint8_t(unit);
      patricia_node_init_length(&u.n, 4);
      unit_map[unit] = &u;
      unit_hash[unit] = &u;
    }
    for (size_t i = 0; i < n; i++) {
      if (!patricia_add(&name_root, &names[i].n) || !patricia_add(&unit_root, &units[i].n)) abort();
      order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), rng);
  }
  // Nodes a descent passes for a name, the links it follows.
  double name_visits() const {
    size_t total = 0;
    for (size_t i = 0; i < n; i++) {
      const char *k = names[i].name;
      int len = names[i].n.pn_length;
      const patnode *x = name_root.pr_top;
      if (x->pn_bit == 0) continue;
      for (;;) {
        total++;
        int b = x->pn_bit;
        // The high byte of pn_bit picks the key byte and the inverted low byte is the mask: 0x27f
        // tests 0x80 of byte 2, 0x2fe its 0x01. A bit past the key's end goes left.
        bool right = b < len && (k[b >> 8] & ~b & 0xff);
        const patnode *next = right ? x->pn_right : x->pn_left;
        // Links down the tree lead to ever larger pn_bit; one that does not increase it points
        // back up, and the descent ends there.
        if (next->pn_bit <= x->pn_bit) break;
        x = next;
      }
    }
    return double(total) / double(n);
  }
  static uint32_t unit_of(const UnitRec &u) {
    // key[0] is widened first, as a byte of 0x80 or more shifted by 24 would not fit in int.
    return uint32_t(u.key[0]) << 24 | u.key[1] << 16 | u.key[2] << 8 | u.key[3];
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

template <class F>
void each(benchmark::State &s, F f) {
  // Fetched ahead of the loop, so building the data is not timed.
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : s) {
    f(d, d.order[i]);
    if (++i == d.n) i = 0;
  }
}

void NameGet_kernel(benchmark::State &s) {
  each(s, [](Data &d, size_t i) {
    const NameRec &r = d.names[i];
    // The high byte of pn_length is the key's byte count less one, so a 9-byte key has 8 there and
    // the sum restores 9 without a strlen in the timed loop.
    benchmark::DoNotOptimize(patricia_get(&d.name_root, r.n.pn_length ? uint16_t((r.n.pn_length >> 8) + 1) : 0, r.name));
  });
}
void NameGet_map(benchmark::State &s) {
  // find takes a std::string here, so the time includes building one from the char array.
  each(s, [](Data &d, size_t i) { benchmark::DoNotOptimize(d.name_map.find(d.names[i].name)); });
}
void NameGet_hash(benchmark::State &s) {
  each(s, [](Data &d, size_t i) { benchmark::DoNotOptimize(d.name_hash.find(d.names[i].name)); });
}
void NameChase(benchmark::State &s) {
  Data &d = Data::get();
  static double visits = d.name_visits();
  static bench::PointerChase pc(d.n, sizeof(NameRec));
  bench::chase(s, pc, int(visits + 0.5));
  s.counters["nodes_visited"] = visits;
}
BENCHMARK(NameGet_kernel)->Name("PatriciaNameGet/kernel");
BENCHMARK(NameChase)->Name("PatriciaNameGet/pointer_chase_per_node");
BENCHMARK(NameGet_map)->Name("PatriciaNameGet/map");
BENCHMARK(NameGet_hash)->Name("PatriciaNameGet/unordered_map");

void NameNext_kernel(benchmark::State &s) {
  each(s, [](Data &d, size_t i) {
    const NameRec &r = d.names[i];
    // false leaves out the key itself, as upper_bound does for the map.
    benchmark::DoNotOptimize(patricia_getnext(&d.name_root, uint16_t(strlen(r.name) + 1), r.name, false));
  });
}
void NameNext_map(benchmark::State &s) {
  each(s, [](Data &d, size_t i) { benchmark::DoNotOptimize(d.name_map.upper_bound(d.names[i].name)); });
}
BENCHMARK(NameNext_kernel)->Name("PatriciaNameGetNext/kernel");
BENCHMARK(NameNext_map)->Name("PatriciaNameGetNext/map");

void NameChange_kernel(benchmark::State &s) {
  each(s, [](Data &d, size_t i) {
    // The node is part of the record and keeps its length, so it goes back in without another
    // init; the maps free and allocate a node each round.
    patricia_delete(&d.name_root, &d.names[i].n);
    patricia_add(&d.name_root, &d.names[i].n);
  });
}
void NameChange_map(benchmark::State &s) {
  each(s, [](Data &d, size_t i) {
    d.name_map.erase(d.names[i].name);
    d.name_map.emplace(d.names[i].name, &d.names[i]);
  });
}
void NameChange_hash(benchmark::State &s) {
  each(s, [](Data &d, size_t i) {
    d.name_hash.erase(d.names[i].name);
    d.name_hash.emplace(d.names[i].name, &d.names[i]);
  });
}
BENCHMARK(NameChange_kernel)->Name("PatriciaNameDeleteAdd/kernel");
BENCHMARK(NameChange_map)->Name("PatriciaNameDeleteAdd/map");
BENCHMARK(NameChange_hash)->Name("PatriciaNameDeleteAdd/unordered_map");

void UnitGet_kernel(benchmark::State &s) {
  // The length is passed as 0 because unit_root was given its 4-byte key size at init.
  each(s, [](Data &d, size_t i) { benchmark::DoNotOptimize(patricia_get(&d.unit_root, 0, d.units[i].key)); });
}
void UnitGet_map(benchmark::State &s) {
  each(s, [](Data &d, size_t i) { benchmark::DoNotOptimize(d.unit_map.find(Data::unit_of(d.units[i]))); });
}
void UnitGet_hash(benchmark::State &s) {
  each(s, [](Data &d, size_t i) { benchmark::DoNotOptimize(d.unit_hash.find(Data::unit_of(d.units[i]))); });
}
BENCHMARK(UnitGet_kernel)->Name("PatriciaUnitGet/kernel");
BENCHMARK(UnitGet_map)->Name("PatriciaUnitGet/map");
BENCHMARK(UnitGet_hash)->Name("PatriciaUnitGet/unordered_map");

void UnitNext_kernel(benchmark::State &s) {
  each(s, [](Data &d, size_t i) { benchmark::DoNotOptimize(patricia_getnext(&d.unit_root, 0, d.units[i].key, false)); });
}
void UnitNext_map(benchmark::State &s) {
  each(s, [](Data &d, size_t i) { benchmark::DoNotOptimize(d.unit_map.upper_bound(Data::unit_of(d.units[i]))); });
}
BENCHMARK(UnitNext_kernel)->Name("PatriciaUnitGetNext/kernel");
BENCHMARK(UnitNext_map)->Name("PatriciaUnitGetNext/map");

void UnitChange_kernel(benchmark::State &s) {
  each(s, [](Data &d, size_t i) {
    patricia_delete(&d.unit_root, &d.units[i].n);
    patricia_add(&d.unit_root, &d.units[i].n);
  });
}
void UnitChange_map(benchmark::State &s) {
  each(s, [](Data &d, size_t i) {
    uint32_t u = Data::unit_of(d.units[i]);
    d.unit_map.erase(u);
    d.unit_map.emplace(u, &d.units[i]);
  });
}
void UnitChange_hash(benchmark::State &s) {
  each(s, [](Data &d, size_t i) {
    uint32_t u = Data::unit_of(d.units[i]);
    // The erase has to come first: emplace leaves an existing key's entry alone, and nothing would
    // be inserted.
    d.unit_hash.erase(u);
    d.unit_hash.emplace(u, &d.units[i]);
  });
}
BENCHMARK(UnitChange_kernel)->Name("PatriciaUnitDeleteAdd/kernel");
BENCHMARK(UnitChange_map)->Name("PatriciaUnitDeleteAdd/map");
BENCHMARK(UnitChange_hash)->Name("PatriciaUnitDeleteAdd/unordered_map");

}  // namespace

HALVERN_BENCH_MAIN()
