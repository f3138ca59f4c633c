// Fuzz target for MPLS input: whatever a link hands over, from its top
// label entry on, received on a unit whose label table holds push, swap,
// pop and VRF-receive routes (unit 7), on a unit of the same table without
// routes of its own (unit 9), in the platform-wide space (unit 0) or on a
// unit without a label family (unit 12); then the three queues drained.
// The labelled next hops send on an Ethernet unit of a small MTU, so that
// the label steps, fragmentation and the link header all run.
//
// Input: byte 0 picks the unit (low 2 bits) and clears the ICMP-reply
// (bit 2) and TTL-check (bit 3) switches; the rest is the packet.
//
// Every packet is consumed once: no buffer is left after the drain, and
// ASan sees no second release.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fuzz_replay.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_recv.h"
#include "nettag/tag_var.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

namespace {
unsigned delivered;  // packets an input took
void take(struct mbuf *m) {
  delivered++;
  m_freem(m);
}
}  // namespace

extern "C" {
void __wrap_netisr_schedule(int) {}
void __wrap_netisr_rate_exceeded(int) {}
void __wrap_ip_recv_input(struct mbuf *m) { take(m); }
void __wrap_ip6_recv_input(struct mbuf *m) { take(m); }
void __wrap_clnp_recv_input(struct mbuf *m) { take(m); }
void __wrap_lsi_input(struct mbuf *m) { take(m); }
void __wrap_udp_input_labels(struct mbuf *m, int, struct mbuf *labels) {
  m_freem(labels);
  take(m);
}
}

namespace {

struct rtb *table(int af, uint16_t id, const char *name) {
  rt_table_req r{};
  r.rtr_af = static_cast<uint8_t>(af);
  r.rtr_id = id;
  r.rtr_name = name;
  r.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
  r.rtr_options = 1;
  r.rtr_def_nh_type = af == AF_TAG_CODE ? RNH_DISCARD : RNH_REJECT;
  struct rtb *out = nullptr;
  if (rt_table_request(1, &r, &out, nullptr) != 0) abort();
  return out;
}

// The Ethernet unit labelled packets leave by: its device frees what it
// is given; its base next hop's family hands out a rewrite.
struct out_unit {
  ifd_t dev{};
  ifl_t unit{};
  iff_t inet{}, mpls{};
  iff_procs procs{};
  rnh_t *base = nullptr;
};
out_unit eth;
uint8_t rewrite[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x08, 0x00};

void make_unit() {
  eth.dev.ifd_media_type = 3;
  eth.dev.ifd_index = 300;
  eth.dev.ifd_ops.output = [](ifd_t *, struct mbuf *m) {
    take(m);
    return 0;
  };
  eth.unit.ifl_dev = &eth.dev;
  eth.unit.ifl_index = 300;
  eth.inet.iff_af = 2;
  eth.mpls.iff_af = AF_TAG_CODE;
  eth.inet.iff_ifl = eth.mpls.iff_ifl = &eth.unit;
  eth.inet.iff_mtu = 1500;
  eth.mpls.iff_mtu = 600;  // longer packets are cut into fragments
  eth.unit.ifl_iffs = &eth.inet;
  eth.inet.iff_next = &eth.mpls;
  eth.procs.getrewrite = [](struct rnh *, int, void **out) {
    *out = rewrite;
    return 14;
  };
  eth.inet.iff_procs = &eth.procs;
  eth.base = rnh_alloc2(sizeof(rnh_t), 0, 0);
  eth.base->rnh_type = RNH_UNICAST;
  eth.base->rnh_iff = &eth.inet;
}

rnh_t *labelled(uint8_t op, std::initializer_list<uint32_t> labels) {
  struct rnh_tag t {};
  t.tagt_op = op;
  int i = 0;
  for (uint32_t l : labels) tag_set_label(&t, i++, l);
  rnh_t *s = nullptr, *c = nullptr;
  bool pop = op == TAG_OUTPUT_REMOVE || op == TAG_OUTPUT_REMOVE_TAG;
  if (tag_nhalloc(eth.base, reinterpret_cast<const uint8_t *>(&t), 0, 0, TAG_RNH_LEN, &s, &c,
                  pop ? nullptr : &eth.mpls) != 0)
    abort();
  rnh_t *nh = s != nullptr ? s : c;
  nh->rnh_output = tag_output;
  if (c != nullptr) rnh_attach(c);
  return nh;
}

void route(struct rtb *rtb, uint32_t unit, uint32_t label, uint16_t flags, rnh_t *nh) {
  uint8_t key[8];
  tag_encodekey(key, unit, label);
  if (rt_add(rtb, 52, key, 0, RTT_USER, 0, flags, nh, nullptr) == nullptr) abort();
}

void build() {
  tag_init();
  struct rtb *lbl = table(AF_TAG_CODE, 41, "vpn41");
  (void)table(2, 41, "vpn41");
  static iff_t fam[2];
  if (iftable[AF_TAG_CODE] == nullptr) iftable[AF_TAG_CODE] = itable32_create(0, 64);
  for (uint32_t i = 0; i < 2; i++) {
    uint32_t unit = i == 0 ? 7 : 9;
    fam[i].iff_af = AF_TAG_CODE;
    fam[i].iff_rtb_id = 41;
    if (itable32_insert(iftable[AF_TAG_CODE], &fam[i], &unit) != 0) abort();
  }
  make_unit();
  route(lbl, 7, 3000, 0x08, labelled(TAG_OUTPUT_PUSH, {2000}));
  route(lbl, 7, 3001, 0, labelled(TAG_OUTPUT_SWAP, {2001}));
  route(lbl, 7, 3002, 0, labelled(TAG_OUTPUT_REMOVE, {0}));
  route(lbl, 7, 3003, 0x40, rt_table_perm_nh(lbl, RNH_RECEIVE));
  route(lbl, 7, 3004, 0, labelled(TAG_OUTPUT_SWAP_PUSH2, {2004, 2005, 2006}));
  route(lbl, 7, 3005, 0, labelled(TAG_OUTPUT_REMOVE_TAG, {0}));
  route(lbl, 7, 3006, 0, labelled(TAG_OUTPUT_NONE, {0}));
  route(lbl, 7, 3007, 0, labelled(TAG_OUTPUT_PUSH3, {2007, 2008, 2009}));
  route(rt_table_get(AF_TAG_CODE, 0), 0, 3000, 0, labelled(TAG_OUTPUT_SWAP, {4000}));
}

void drain() {
  while (tagintrQ.ifq_npkts != 0 || tagfragQ.ifq_npkts != 0 || tagttlQ.ifq_npkts != 0) tagintr(nullptr);
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  const uint32_t rcvif[4] = {7, 9, 0, 12};
  tag_icmpreply = !(ctl & 0x4);
  tag_decrement_ttl = !(ctl & 0x8);
  const int64_t before = uma_zone_in_use(zone_mbuf);
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, rcvif[ctl & 3], nullptr);
  if (m != nullptr) tag_recv_input(m);
  drain();
  if (uma_zone_in_use(zone_mbuf) != before) {
    fprintf(stderr, "tag_input_fuzz: a packet was not consumed\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    build();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // tag_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  auto packet = [](uint8_t ctl, std::initializer_list<uint32_t> labels, uint8_t ttl,
                   std::initializer_list<uint8_t> payload) {
    fuzz::Input p = {ctl};
    size_t n = 0;
    for (uint32_t l : labels) {
      const bool bottom = ++n == labels.size();
      p.push_back(static_cast<uint8_t>(l >> 12));
      p.push_back(static_cast<uint8_t>(l >> 4));
      p.push_back(static_cast<uint8_t>((l & 0xf) << 4 | (bottom ? 1 : 0)));
      p.push_back(ttl);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  const std::initializer_list<uint8_t> ip = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0x0b, 0x5a,
                                             10, 0, 0, 1, 10, 0, 0, 2, 0, 0, 0x0d, 0xaf, 0, 8, 0, 0};
  for (uint32_t l : {3000u, 3001u, 3002u, 3003u, 3004u, 3005u, 3006u, 3007u, 3u, 5000u, 1000u})
    seeds.push_back(packet(0, {l}, 64, ip));
  seeds.push_back(packet(0, {3005, 77}, 64, ip));
  seeds.push_back(packet(0, {3002, 77}, 64, ip));
  // Longer than the unit's MTU: fragments, or ICMP for DF.
  std::vector<uint8_t> big(1000, 0);
  memcpy(big.data(), ip.begin(), ip.size());
  big[2] = 1000 >> 8, big[3] = 1000 & 0xff, big[10] = big[11] = 0;
  for (uint8_t df : {0, 0x40}) {
    big[6] = df;
    fuzz::Input p = packet(0, {3000}, 64, {});
    p.insert(p.end(), big.begin(), big.end());
    seeds.push_back(p);
  }
  seeds.push_back(packet(1, {3000}, 64, ip));
  seeds.push_back(packet(2, {3000}, 64, ip));
  seeds.push_back(packet(3, {3000}, 64, ip));
  seeds.push_back(packet(0, {5000}, 1, ip));
  seeds.push_back(packet(4, {5000}, 1, ip));
  seeds.push_back(packet(8, {5000}, 1, ip));
  seeds.push_back(packet(0, {3003, 200}, 64, ip));
  seeds.push_back(packet(0, {1, 3000}, 64, ip));
  seeds.push_back(packet(0, {0}, 7, ip));
  seeds.push_back(packet(0, {2}, 7, {0x60, 0, 0, 0, 0, 0, 59, 64}));
  seeds.push_back(packet(0, {100}, 1, ip));
  seeds.push_back({0, 0x01, 0x02});  // shorter than one entry
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("tag_input_fuzz: %u inputs, %u delivered\n", rounds, delivered);
  return 0;
}
#endif
