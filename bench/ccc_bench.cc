// Cross-connect input: a frame received on one of many cross-connect
// units, its next hop found by the unit's key in the label-switching table
// (ccc_ether_input through ccc_findnh) and the next hop's output called,
// beside a std::unordered_map<uint32_t, next hop> lookup of the unit
// index and the same output call.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netccc/ccc.h"
#include "nettag/tag_var.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

// Stands in for netisr_schedule through the linker's --wrap, so a request to schedule does nothing
// here.
extern "C" void __wrap_netisr_schedule(int) {}

namespace {

uint64_t left;
// The device's output routine, where both benchmarks' frames end. It frees the mbuf, since
// otherwise each iteration would leak one.
int sink(ifd_t *, struct mbuf *m) {
  left++;
  m_freem(m);
  return 0;
}

// Unit 0 is the common target and units 1 to n receive. The vector has its full size from the
// start because pointers to its elements go into the interface tables; growing it would leave them
// dangling.
struct world {
  ifd_t dev{};
  std::vector<ifl_t> units;
  std::unordered_map<uint32_t, rnh_t *> baseline;
  std::vector<uint8_t> frame = std::vector<uint8_t>(64, 0x5a);
  explicit world(size_t n) : units(n + 1) {
    mbuf_zones_start();
    inet_start();
    if (lr_get_default_rtb(0, AF_TAG) == nullptr) tag_init();
    snprintf(dev.ifd_name, IFD_NAMELEN, "ge-0/0/9");
    dev.ifd_index = 409;
    dev.ifd_mtu = 1514;
    dev.ifd_l2hdr_len = 14;
    dev.ifd_ops.output = sink;
    (void)ift_insert(&ifdevtable, &dev, dev.ifd_index);
    ifd_add(&dev);
    struct rtb *rtb = lr_get_default_rtb(0, AF_TAG);
    // Unit 0 must come first: every later pass requests its next hop through units[0].ifl_iffs.
    for (size_t i = 0; i <= n; i++) {
      ifl_t &l = units[i];
      l.ifl_subunit = static_cast<uint32_t>(i);
      l.ifl_index = static_cast<uint32_t>(1000 + i);
      l.ifl_dev = &dev;
      ifl_add(&dev, &l);
      (void)itable32_insert(iftable[0], &l, &l.ifl_index);
      iffconfig_req r{};
      r.ifr_af = CCC_AF;
      iff_t *f = nullptr;
      (void)ccc_ether_iffconfig(&l, nullptr, IFOP_ADD, &r, &f, nullptr);
      if (i == 0) continue;  // the unit every other switches to
      rnh_t *to = nullptr;
      (void)units[0].ifl_iffs->iff_procs->nhrequest(nullptr, units[0].ifl_iffs, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0,
                                                   nullptr, nullptr, &to);
      // The route key is derived from the unit's index and stored high byte first, the rest of the
      // 8 bytes zero; a key of 0x1234 would give 0x12, 0x34.
      const uint16_t k = ccc_key(l.ifl_index);
      uint8_t key[8] = {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
      (void)rt_add(rtb, CCC_KEY_PLEN, key, 0, RTT_USER, 0, 0, to, nullptr);
      // The baseline holds the same next hop as the route, so only the way of finding it differs.
      baseline[l.ifl_index] = to;
    }
  }
};

// Built at first use, after run() has read --scale: 4000 receiving units at full scale, 40 at
// 0.01.
world &the_world() {
  static world w(bench::scaled(4000));
  return w;
}

void BM_kernel(benchmark::State &state) {
  world &w = the_world();
  size_t i = 1;
  for (auto _ : state) {
    ifl_t *l = &w.units[i];
    // Wraps to 1, not 0, because unit 0 has no route of its own.
    if (++i == w.units.size()) i = 1;
    (void)ccc_ether_input(l, m_devget(w.frame.data(), static_cast<int>(w.frame.size()), 0, l->ifl_index, nullptr));
  }
  if (left == 0) state.SkipWithError("nothing left the unit");
}

// The mbuf is made inside the timed loop, as in BM_kernel, so its cost is part of both times.
void BM_map(benchmark::State &state) {
  world &w = the_world();
  size_t i = 1;
  for (auto _ : state) {
    ifl_t *l = &w.units[i];
    if (++i == w.units.size()) i = 1;
    struct mbuf *m = m_devget(w.frame.data(), static_cast<int>(w.frame.size()), 0, l->ifl_index, nullptr);
    auto it = w.baseline.find(l->ifl_index);
    if (it == w.baseline.end()) {
      // No output routine took this frame, so it is freed here.
      m_freem(m);
      continue;
    }
    (void)it->second->rnh_output(it->second, m, 0);
  }
}

}  // namespace

BENCHMARK(BM_kernel)->Name("ccc_input/kernel")->UseRealTime();
BENCHMARK(BM_map)->Name("ccc_input/unordered_map")->UseRealTime();

HALVERN_BENCH_MAIN()
