// Monitoring entries as the routing socket reaches them: a get request
// among 10,000 entries goes through the request path to the entry tree
// (68-byte keys: name, unit, monitor type, key value), beside a std::map
// on the same key built from the same request.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_monitor.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_monitor_msg.h"

namespace {

using Key = std::array<uint8_t, MON_KEY_LEN>;

// Copies in host byte order through memcpy, so the offset needs no alignment. Nothing checks the
// bounds: the caller keeps at + 2 within the buffer.
void set16(uint8_t *b, size_t at, uint16_t v) { memcpy(b + at, &v, 2); }
void set32(uint8_t *b, size_t at, uint32_t v) { memcpy(b + at, &v, 4); }

// A configuration request for an entry (op 1 add, 4 get).
std::vector<uint8_t> request(int op, const std::string &name, uint32_t unit, uint32_t value) {
  // The length counts the terminating NUL, and the name's space is rounded up to 4 bytes:
  // "mo-4/0/2" has 8 characters, so nl is 9 and 12 bytes follow the fixed part. The zero fill
  // supplies both the NUL and the padding, which is why only name.size() bytes are copied below.
  const uint32_t nl = static_cast<uint32_t>(name.size() + 1);
  std::vector<uint8_t> m(MON_FIXLEN + ((nl + 3) & ~3u), 0);
  m[6] = static_cast<uint8_t>(op);
  set32(m.data(), 8, static_cast<uint32_t>(m.size()));
  set16(m.data(), 20, MON_FIXLEN);
  m[22] = 1;
  set32(m.data(), 28, unit);
  set32(m.data(), 72, value);
  set16(m.data(), 84, static_cast<uint16_t>(nl));
  memcpy(m.data() + MON_FIXLEN, name.data(), name.size());
  return m;
}

// The map's key, from the request's fields as the tree's is.
Key key_of(const std::vector<uint8_t> &m) {
  // Zeroed first, because the map compares all bytes of the key: the tail of a short name and byte
  // 63 are not written below and must be equal for equal requests.
  Key k{};
  uint16_t nl;
  memcpy(&nl, m.data() + 84, 2);
  // The NUL is left out and a long name is cut at MON_NAME_MAX. The test for 0 matters: nl - 1u
  // would wrap to a huge value and min would then copy MON_NAME_MAX bytes.
  memcpy(k.data(), m.data() + MON_FIXLEN, nl > 0 ? std::min<size_t>(nl - 1u, MON_NAME_MAX) : 0);
  uint32_t unit, value;
  memcpy(&unit, m.data() + 28, 4);
  memcpy(&value, m.data() + 72, 4);
  // Only the low 16 bits of the unit go into the key, high byte first.
  k[60] = static_cast<uint8_t>(unit >> 8);
  k[61] = static_cast<uint8_t>(unit);
  k[62] = m[22];
  // Most significant byte first: 0x01020304 is stored as 01 02 03 04, so bytewise order of the
  // keys is also numeric order of the values.
  for (int i = 0; i < 4; i++) k[64 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return k;
}

struct Data {
  std::vector<std::vector<uint8_t>> gets;
  std::map<Key, mon_obj *> map;
  std::vector<size_t> order;
  Data() {
    rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    rts_monitor_ifstate_init(nullptr);
    const size_t n = bench::scaled(10000);
    // The fixed seed gives every run the same units, values and lookup order.
    std::mt19937 rng(5);
    for (size_t i = 0; i < n; i++) {
      char name[32];
      // The three numbers together identify i, so names never repeat even where units do: i = 100
      // gives "mo-4/0/2" (100 % 12, 8 % 4, 100 / 48).
      std::snprintf(name, sizeof name, "mo-%zu/%zu/%zu", i % 12, (i / 12) % 4, i / 48);
      const uint32_t unit = static_cast<uint32_t>(rng() % 4), value = static_cast<uint32_t>(rng());
      std::vector<uint8_t> add = request(1, name, unit, value);
      mon_obj *o = nullptr;
      if (pfe_monitor_request(add.data(), static_cast<uint32_t>(add.size()), &o) != 0) abort();
      // Same fields as the add, only the operation differs, so the get asks for exactly the entry
      // just made.
      gets.push_back(request(4, name, unit, value));
      map[key_of(gets.back())] = o;
      order.push_back(i);
    }
    // Lookups then do not follow the order of insertion.
    std::shuffle(order.begin(), order.end(), rng);
  }
  // Built on the first call and shared by both benchmarks, so the entries are added once per
  // process.
  static Data &get() {
    static Data d;
    return d;
  }
};

void Get_kernel(benchmark::State &s) {
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : s) {
    const std::vector<uint8_t> &m = d.gets[d.order[i]];
    mon_obj *o = nullptr;
    benchmark::DoNotOptimize(pfe_monitor_request(m.data(), static_cast<uint32_t>(m.size()), &o));
    benchmark::DoNotOptimize(o);
    // Wraps by comparison, which keeps a division out of the timed loop.
    if (++i == d.order.size()) i = 0;
  }
  s.counters["entries"] = static_cast<double>(d.order.size());
}
void Get_map(benchmark::State &s) {
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : s) {
    // The key is built inside the timed loop, so this side also starts from the request's bytes.
    benchmark::DoNotOptimize(d.map.find(key_of(d.gets[d.order[i]])));
    if (++i == d.order.size()) i = 0;
  }
}
BENCHMARK(Get_kernel)->Name("MonitorEntryGet/kernel")->UseRealTime();
BENCHMARK(Get_map)->Name("MonitorEntryGet/map")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
