// The VPLS software path. Learning: 5,000 source MACs of one unit learned
// into an instance (entry, unit list and MAC route) and dropped again,
// beside inserting and erasing the same keys in std::unordered_map<uint64_t>.
// Lookup: the learned entry of an address found among 5,000, beside
// std::unordered_map<uint64_t>::find. Tagging: an untagged frame sent on a
// one-tag unit (tag inserted behind the MAC addresses), beside making the
// same room by hand with memmove. Flooding: an instance of 100 CEs and 50
// VEs loses and regains a VE, so every CE's split-horizon flood next hop
// is composed again twice, beside rebuilding each CE's member list in a
// std::vector.
#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "bridge_domains.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/if_vlan.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "net/route_table.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netrtsock/rtsock_mesh.h"
#include "netvpls/vpls_flood_nh.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_learn.h"
#include "netvpls/vpls_recv.h"
#include "netvpls/vpls_rtb.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

// Times four VPLS paths, learning MACs, looking them up, tagging a frame and recomposing flood
// next hops, each against a plain baseline. A static world sets up the stack and one instance with
// a single unit, which learning, lookup and tagging share; flood_world builds on it and adds a
// second instance with 150 member units. Set-up runs once, at first use, and leaves its result in
// ok, which the kernel benchmarks test before timing. Learning and lookup remove the addresses
// they add, so the shared instance is empty again for the next run.
constexpr uint16_t kInstance = 81;
constexpr uint32_t kUnit = 930;

// Answers every next-hop request with the table's permanent discard next hop, so a unit needs no
// real one resolved.
int unit_nhrequest(struct rtb *rtb, iff_t *, int, uint8_t, uint8_t, const void *, uint32_t, uint32_t, uint8_t, void *,
                   const uint8_t *, rnh_t **out) {
  *out = rt_table_perm_nh(rtb, RNH_DISCARD);
  return 0;
}
const struct iff_procs unit_procs = {nullptr, unit_nhrequest, nullptr, nullptr, nullptr, nullptr};

// Device output that ends a frame's life: it owns the mbuf it is given and frees it, so sending in
// a loop doesn't use up the mbufs.
int swallow(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

struct world {
  ifd_t dev = {};
  ifl_t ifl = {};
  iff_t iff = {};
  uint8_t vlan[ETHER_VLAN_ADDR_MINLEN] = {};
  bool ok = false;
  // The mbuf zones and interface state come up before the table is made. If the table can't be
  // made the constructor returns early and ok stays false.
  world() {
    mbuf_zones_start();
    rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    rts_mesh_group_ifstate_init(nullptr);
    struct rtb *table = bdt::make_table(kInstance);
    if (table == nullptr) return;
    // Raised far above the 5,000 addresses learned, so the limit on learnt addresses doesn't stop
    // the run.
    get_vpls_rtb_aux(kInstance)->vaux_max_learnt = 100000;
    snprintf(dev.ifd_name, sizeof dev.ifd_name, "ge-0/2/0");
    dev.ifd_index = 40;
    dev.ifd_ops.output = swallow;
    ifl.ifl_index = kUnit;
    ifl.ifl_dev = &dev;
    iff.iff_ifl = &ifl;
    iff.iff_af = AF_VPLS;
    iff.iff_rtb_id = kInstance;
    iff.iff_procs = &unit_procs;
    ifl.ifl_iffs = &iff;
    vlan[0] = ETHER_VLAN_ADDR_MINLEN;
    // Gives the unit VLAN ID 7, the value Tag_memmove writes by hand.
    vlan[ETHER_VLAN_SPEC_OFF + 1] = 7;
    vlan[ETHER_VLAN_SPEC_OFF + 15] = 1;  // one tag
    ifl.ifl_addr = reinterpret_cast<struct sockaddr *>(vlan);
    // The unit enters the index table first, and its VPLS record is added only if that worked; ok
    // needs both to return 0.
    ok = itable32_insert(iftable[0], &ifl, &ifl.ifl_index) == 0 && vpls_iff_aux_op(&iff, 1, kUnit, 1) == 0;
  }
  static world &get() {
    static world w;
    return w;
  }
};

size_t macs() { return bench::scaled(5000); }

// Spreads i over bytes 4 to 6, so numbers below 2^24 give distinct addresses: 4660, or 0x1234,
// puts 00 12 34 there.
struct vpls_l2addr_rec rec_of(uint32_t i) {
  struct vpls_l2addr_rec r = {};
  r.ifl = kUnit;
  r.len = 8;
  r.op = VPLS_L2ADDR_LEARN;
  const uint8_t addr[8] = {0, 0, 0x02, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                           static_cast<uint8_t>(i), 0x11};
  memcpy(r.addr, addr, 8);
  return r;
}

// Takes all eight address bytes as one integer. Byte order doesn't matter, since the maps only
// hash and compare the key.
uint64_t key_of(const struct vpls_l2addr_rec &r) {
  uint64_t k = 0;
  memcpy(&k, r.addr, 8);
  return k;
}

// Shuffled once with a fixed seed and then kept, so the kernel and the map see the addresses in
// the same scattered order.
const std::vector<struct vpls_l2addr_rec> &records() {
  static const std::vector<struct vpls_l2addr_rec> v = [] {
    std::vector<uint32_t> order(macs());
    for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    std::vector<struct vpls_l2addr_rec> out;
    for (uint32_t i : order) out.push_back(rec_of(i));
    return out;
  }();
  return v;
}

void Learn_kernel(benchmark::State &st) {
  world &w = world::get();
  if (!w.ok) st.SkipWithError("instance set-up failed");
  struct vpls_rtb_aux *a = get_vpls_rtb_aux(kInstance);
  for (auto _ : st) {
    for (const struct vpls_l2addr_rec &r : records())
      if (vpls_learn_l2addr(nullptr, &r, nullptr) != 0) st.SkipWithError("learning failed");
    // Entries are dropped off the clock, so only learning is timed and every iteration starts with
    // no address known.
    st.PauseTiming();
    for (const struct vpls_l2addr_rec &r : records()) free_learn_l2addr(vpls_learn_lookup(a, r.addr, 8), 1);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * records().size()));
}

void Learn_unordered_map(benchmark::State &st) {
  std::unordered_map<uint64_t, uint32_t> m;
  for (auto _ : st) {
    for (const struct vpls_l2addr_rec &r : records()) m.emplace(key_of(r), r.ifl);
    st.PauseTiming();
    // Emptied off the clock too, so each emplace adds a key that is absent.
    m.clear();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * records().size()));
}

void Lookup_kernel(benchmark::State &st) {
  world &w = world::get();
  if (!w.ok) st.SkipWithError("instance set-up failed");
  struct vpls_rtb_aux *a = get_vpls_rtb_aux(kInstance);
  // Results are ignored here: an address that was not learned shows up as a null lookup in the
  // timed loop.
  for (const struct vpls_l2addr_rec &r : records()) (void)vpls_learn_l2addr(nullptr, &r, nullptr);
  const auto &rs = records();
  size_t q = 0;
  for (auto _ : st) {
    struct learn_l2addr *e = vpls_learn_lookup(a, rs[q].addr, 8);
    if (e == nullptr) st.SkipWithError("an address is missing");
    benchmark::DoNotOptimize(e);
    q = q + 1 == rs.size() ? 0 : q + 1;
  }
  // Leaves the shared instance empty for later runs. The null test passes over addresses that were
  // not learned.
  for (const struct vpls_l2addr_rec &r : rs)
    if (struct learn_l2addr *e = vpls_learn_lookup(a, r.addr, 8)) free_learn_l2addr(e, 1);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void Lookup_unordered_map(benchmark::State &st) {
  std::unordered_map<uint64_t, uint32_t> m;
  for (const struct vpls_l2addr_rec &r : records()) m.emplace(key_of(r), r.ifl);
  const auto &rs = records();
  size_t q = 0;
  for (auto _ : st) {
    auto it = m.find(key_of(rs[q]));
    benchmark::DoNotOptimize(it);
    q = q + 1 == rs.size() ? 0 : q + 1;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

const uint8_t *frame() {
  static uint8_t f[64] = {0x02, 0, 0, 0, 0, 0x0b, 0x02, 0, 0, 0, 0, 0x0a, 0x08, 0x06};
  return f;
}

void Tag_kernel(benchmark::State &st) {
  world &w = world::get();
  if (!w.ok) st.SkipWithError("instance set-up failed");
  // Each send gets a fresh copy of the frame, because the mbuf is given away with the call.
  for (auto _ : st) bridge_ifl_send(&w.ifl, m_devget(frame(), 64, 0, kUnit, nullptr));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void Tag_memmove(benchmark::State &st) {
  for (auto _ : st) {
    struct mbuf *m = m_devget(frame(), 64, 0, kUnit, nullptr);
    m = m_prepend_room(m, 4, M_NOWAIT);
    uint8_t *p = mtod(m, uint8_t *);
    // Moves the two MAC addresses, 12 bytes, to the new front. That opens bytes 12 to 15 for the
    // tag, while the old type field stays where it is, now at byte 16.
    memmove(p, p + 4, 12);
    // The tag is type 0x8100, then priority 0 and VLAN ID 7.
    p[12] = 0x81;
    p[13] = 0;
    p[14] = 0;
    p[15] = 7;
    benchmark::DoNotOptimize(p);
    m_freem(m);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

constexpr uint16_t kFloodInstance = 82;
// Units 2000 to 2099 are the CEs and 2100 to 2149 the VEs.
constexpr uint32_t kCes = 100, kVes = 50, kFirstFloodUnit = 2000;

// An instance of its own whose CE and VE units are members.
struct flood_world {
  // Sized in full at the start and not resized later, because the index table and the VPLS records
  // are given pointers into these vectors.
  std::vector<ifl_t> ifls = std::vector<ifl_t>(kCes + kVes);
  std::vector<iff_t> iffs = std::vector<iff_t>(kCes + kVes);
  std::vector<rnh_t *> pws = std::vector<rnh_t *>(kVes);  // the VEs' pseudowires
  ifd_t dev = {};
  bool ok = false;
  char why[64] = "no instance";
  // Calls world::get() first for the shared stack set-up. Each member then goes into the index
  // table, gets its VPLS record and is recorded as a CE or VE, in that order, each step only if
  // the one before returned 0. The first failure ends the loop, with the member and its error left
  // in why.
  flood_world() {
    world::get();
    // Flood next hops are announced: next hops need their interface state.
    if (rts_ifstate_methods_of(RTS_IFSTATE_RNH) == nullptr) rts_rt_ifstate_init(nullptr);
    vpls_user_flood_nh_on = 0;
    if (bdt::make_table(kFloodInstance) == nullptr) return;
    snprintf(dev.ifd_name, sizeof dev.ifd_name, "ge-0/3/0");
    dev.ifd_index = 41;
    dev.ifd_ops.output = swallow;
    // Set before the loop because the loop condition reads it.
    ok = true;
    for (uint32_t i = 0; i < kCes + kVes && ok; i++) {
      ifl_t &l = ifls[i];
      iff_t &f = iffs[i];
      l.ifl_index = kFirstFloodUnit + i;
      l.ifl_dev = &dev;
      f.iff_ifl = &l;
      f.iff_af = AF_VPLS;
      f.iff_rtb_id = kFloodInstance;
      f.iff_procs = &unit_procs;
      l.ifl_iffs = &f;
      const bool ce = i < kCes;
      int e = itable32_insert(iftable[0], &l, &l.ifl_index);
      if (e == 0) e = vpls_iff_aux_op(&f, 1, l.ifl_index, ce);
      if (e == 0)
        e = ce ? vpls_CE_nexthop_record(&f, 1) : vpls_VE_nexthop_record(l.ifl_index, pw(i - kCes), 1, i);
      ok = e == 0;
      snprintf(why, sizeof why, "member %u: error %d", i, e);
    }
  }
  // Creates the next hop of VE number v on first request and keeps it, so Flood_kernel puts the VE
  // back with the one it had at set-up.
  rnh_t *pw(uint32_t v) {
    if (pws[v] == nullptr) {
      pws[v] = rnh_alloc2(sizeof(rnh_t), 0, 0);
      pws[v]->rnh_type = RNH_UNICAST;
      rnh_attach(pws[v]);
    }
    return pws[v];
  }
  static flood_world &get() {
    static flood_world w;
    return w;
  }
};

void Flood_kernel(benchmark::State &st) {
  flood_world &w = flood_world::get();
  if (!w.ok) {
    st.SkipWithError(w.why);
    return;
  }
  // The first VE, unit 2100.
  const uint32_t ve = kFirstFloodUnit + kCes;
  for (auto _ : st) {
    const int e1 = vpls_VE_nexthop_record(ve, nullptr, 3, 0);
    // Repeats the arguments of set-up for member 100, so each iteration ends with the membership
    // it began with.
    const int e2 = vpls_VE_nexthop_record(ve, w.pw(0), 1, kCes);
    if (e1 != 0 || e2 != 0) {
      char why[64];
      snprintf(why, sizeof why, "recomposing failed: %d %d", e1, e2);
      st.SkipWithError(why);
      break;
    }
  }
  // Two changes, each recomposing 100 CEs, count as 200 items per iteration.
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * 2 * kCes));
}

void Flood_vector(benchmark::State &st) {
  std::vector<std::vector<uint32_t>> lists(kCes);
  // Takes a member number, not a unit index. Leaving out kCes drops the first VE, giving lists of
  // 49 VEs and 99 CEs; kCes + kVes, 150, matches no member, so all 50 VEs stay and a list has 149.
  auto compose = [&](uint32_t without) {
    for (uint32_t c = 0; c < kCes; c++) {
      std::vector<uint32_t> &l = lists[c];
      l.clear();
      for (uint32_t v = kCes; v < kCes + kVes; v++)
        if (v != without) l.push_back(kFirstFloodUnit + v);
      // A CE is left out of its own list, so that a frame isn't flooded back to where it came
      // from.
      for (uint32_t o = 0; o < kCes; o++)
        if (o != c) l.push_back(kFirstFloodUnit + o);
      benchmark::DoNotOptimize(l.data());
    }
  };
  for (auto _ : st) {
    compose(kCes);
    compose(kCes + kVes);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * 2 * kCes));
}

BENCHMARK(Learn_kernel)->Name("Learn5000/kernel")->UseRealTime();
BENCHMARK(Learn_unordered_map)->Name("Learn5000/unordered_map")->UseRealTime();
BENCHMARK(Lookup_kernel)->Name("MacLookup/kernel")->UseRealTime();
BENCHMARK(Lookup_unordered_map)->Name("MacLookup/unordered_map")->UseRealTime();
BENCHMARK(Tag_kernel)->Name("TagInsert/kernel")->UseRealTime();
BENCHMARK(Tag_memmove)->Name("TagInsert/memmove")->UseRealTime();
BENCHMARK(Flood_kernel)->Name("FloodRecompose100x50/kernel")->UseRealTime();
BENCHMARK(Flood_vector)->Name("FloodRecompose100x50/vector")->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
