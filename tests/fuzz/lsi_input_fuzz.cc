// Fuzz target for the input of the label-switched device: whatever MPLS
// input hands over with a label of the lsi range on top, received on a
// core unit of logical router 1, on a member link of a bundle of logical
// router 2, on a member link that has joined no bundle, or on no unit.
// The lsi units are {1, 16} with IPv4, IPv6 and ISO, {1, 17} without
// families, {2, 18} with IPv4 and {1, 19}, which is down.
//
// Input: byte 0 picks the receiving unit (low 2 bits) and fills the ISO
// queue first (bit 2); the rest is the packet from its top label entry on.
//
// Every packet is consumed exactly once: afterwards no buffer is left, and
// it ended in exactly one place: an input (MPLS, IPv4, IPv6), the ISO queue
// or its drop count, the device's drop count or a unit's input errors.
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
#include "net/if_ethersubr.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_lsi.h"
#include "net/if_queue.h"
#include "net/if_stats.h"
#include "net/if_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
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
void __wrap_ip_recv_input(struct mbuf *m) { take(m); }
void __wrap_ip6_recv_input(struct mbuf *m) { take(m); }
void __wrap_tag_recv_input(struct mbuf *m) { take(m); }
}

namespace {

struct world {
  ifd_t core_dev;
  ifl_t core, member, loose, bundle;
  iff_t ae[2];
  iff_t fam[4];
  ifl_t *lsi[4];
};
world w;

void family(ifl_t *l, iff_t *f, unsigned af) {
  f->iff_af = static_cast<uint8_t>(af);
  f->iff_ifl = l;
  iff_t **p = &l->ifl_iffs;
  while (*p != nullptr && (*p)->iff_af < af) p = &(*p)->iff_next;
  f->iff_next = *p;
  *p = f;
}

void plain(ifl_t *l, uint32_t index, uint8_t lrid) {
  l->ifl_dev = &w.core_dev;
  l->ifl_index = index;
  l->ifl_lrid = lrid;
  (void)itable32_insert(iftable[0], l, &l->ifl_index);
}

ifl_t *lsi_unit(uint32_t subunit, uint8_t lrid, uint32_t label) {
  iflconfig_req r{};
  r.ilr_subunit = subunit;
  r.ilr_lrid = lrid;
  r.ilr_channel = label;
  ifl_t *out = nullptr;
  if (lsi_iflconfig(&lsi_device, nullptr, IFOP_ADD, &r, &out) != 0) abort();
  return out;
}

void build() {
  if (lsi_attach() != 0) abort();
  plain(&w.core, 801, 1);
  plain(&w.member, 802, 0);
  plain(&w.loose, 803, 0);
  w.bundle.ifl_lrid = 2;
  family(&w.member, &w.ae[0], IF_AF_AE);
  w.ae[0].iff_agg.bundle = &w.bundle;
  family(&w.loose, &w.ae[1], IF_AF_AE);
  w.lsi[0] = lsi_unit(1, 1, 16);
  w.lsi[1] = lsi_unit(2, 1, 17);
  w.lsi[2] = lsi_unit(3, 2, 18);
  w.lsi[3] = lsi_unit(4, 1, 19);
  w.lsi[3]->ifl_status |= 0x2;
  family(w.lsi[0], &w.fam[0], AF_INET);
  family(w.lsi[0], &w.fam[1], AF_INET6);
  family(w.lsi[0], &w.fam[2], AF_ISO);
  family(w.lsi[2], &w.fam[3], AF_INET);
  if (!mtx_initialized(&esisintrq.ifq_mtx)) mtx_init(&esisintrq.ifq_mtx, "fuzz queue", nullptr, MTX_DEF);
  esisintrq.ifq_maxlen = 1 << 20;
  esisintrq.ifq_maxpkts = 2;
}

uint64_t stat(const uint8_t *stats, unsigned off) {
  uint64_t v;
  memcpy(&v, stats + off, sizeof v);
  return v;
}

uint64_t reached() {
  uint64_t n = delivered + esisintrq.ifq_npkts + esisintrq.ifq_drops + lsi_device.ifd_input_noifl;
  for (ifl_t *l : w.lsi) n += stat(l->ifl_stats, IFSTAT_IERRORS);
  return n;
}

void fail(const char *what) {
  fprintf(stderr, "lsi_input_fuzz: %s\n", what);
  abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  const uint32_t rcvif[4] = {w.core.ifl_index, w.member.ifl_index, w.loose.ifl_index, 12345};
  const int64_t before = uma_zone_in_use(zone_mbuf);
  if (ctl & 0x4) {
    static const uint8_t filler[1] = {0x81};
    for (int i = 0; i < 2; i++)
      if (struct mbuf *f = m_devget(filler, 1, 0, 0, nullptr); f != nullptr && ifq_enqueue(&esisintrq, f) != 0)
        m_freem(f);
  }
  const uint64_t r0 = reached();
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, rcvif[ctl & 3], nullptr);
  if (m != nullptr) lsi_input(m);
  if (m != nullptr && reached() - r0 != 1) fail("a packet did not end in exactly one place");
  while (struct mbuf *x = ifq_dequeue(&esisintrq)) m_freem(x);
  if (uma_zone_in_use(zone_mbuf) != before) fail("a packet was not consumed");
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
  // lsi_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  auto packet = [](uint8_t ctl, std::initializer_list<uint32_t> labels, std::initializer_list<uint8_t> payload) {
    fuzz::Input p = {ctl};
    size_t n = 0;
    for (uint32_t l : labels) {
      const bool bottom = ++n == labels.size();
      p.push_back(static_cast<uint8_t>(l >> 12));
      p.push_back(static_cast<uint8_t>(l >> 4));
      p.push_back(static_cast<uint8_t>((l & 0xf) << 4 | (bottom ? 1 : 0)));
      p.push_back(64);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  seeds.push_back(packet(0, {16}, {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17}));
  seeds.push_back(packet(0, {16}, {0x60, 0, 0, 0}));
  seeds.push_back(packet(0, {16}, {0x81, 0x10}));
  seeds.push_back(packet(4, {16}, {0x81, 0x10}));  // the ISO queue is full
  seeds.push_back(packet(0, {16, 300}, {0x45}));
  seeds.push_back(packet(0, {17}, {0x45}));
  seeds.push_back(packet(0, {19}, {0x45}));
  seeds.push_back(packet(1, {18}, {0x45, 0}));
  seeds.push_back(packet(2, {18}, {0x45}));
  seeds.push_back(packet(3, {16}, {0x45}));
  seeds.push_back(packet(0, {16}, {}));
  seeds.push_back({0, 0x01, 0x02});  // shorter than one entry
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("lsi_input_fuzz: %u inputs, %u delivered\n", rounds, delivered);
  return 0;
}
#endif
