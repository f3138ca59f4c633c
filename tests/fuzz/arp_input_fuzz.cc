// Fuzz target for ARP input: packets as the Ethernet layer hands them up
// (link header stripped) into in_arpinput on a numbered family with an
// address, its subnet's resolve route and the entries earlier packets
// taught it, or on an unnumbered family borrowing that address, under
// switches from the input.
//
// Input: byte 0 the switches (bit 0 learning off, bit 1 proxy for all,
// bit 2 the unit's proxy ARP, bit 3 passive learning, bit 4 a cache
// threshold of 4, bit 5 the device takes replies to group addresses, bit 6
// the unnumbered family), then the packet (at most 96 bytes).
//
// Every packet is consumed: afterwards no buffer is held beyond the ones
// the held queues keep, and the queue counters add up.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random mutations of valid packets, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "ifnet_fixture.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_resolve.h"
#include "net/if_unnumbered.h"
#include "netinet/if_arp.h"
#include "route_start.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

namespace {

const uint8_t kOwnMac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint32_t kIfIndex = 5, kBorrowerIndex = 6;
uint32_t replies;

int out_free(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}
int arpout(iff_t *, struct mbuf *m, int, const void *) {
  replies++;
  m_freem(m);
  return 0;
}
int setrewrite(iff_t *, rnh_t *nh, const void *lladdr, ifd_t *) {
  auto *an = reinterpret_cast<struct arpnh *>(nh);
  memcpy(an->an_rewrite, lladdr, 6);
  memcpy(an->an_rewrite + 6, kOwnMac, 6);
  an->an_rewrite[12] = 0x08;
  an->an_rewrite[13] = 0;
  an->an_l2len = 14;
  return 1;
}
const uint8_t *enaddr(iff_t *) { return kOwnMac; }
int l2len(iff_t *) { return 14; }

const struct iff_procs procs = {
    .ifarequest = arp_ifarequest,
    .nhfree = arp_nhfree,
    .output = out_free,
    .arpoutput = arpout,
    .setrewrite = setrewrite,
    .getenaddr = enaddr,
    .getl2len = l2len,
};

// The route layer, and with it the interface layer's tables, before the
// hierarchy that uses them.
struct started {
  started() {
    kern_timeout_callwheel_init();
    if (hz <= 0) hz = 100;
    route_layer_start(false);
  }
};

struct world : started {
  iftest::hierarchy h;
  ifd_t *dev;
  iff_t *fam;
  iff_t *borrower;
  world() {
    arpinit();
    dev = h.device("ge-0/0/0", 5);
    dev->ifd_kflags |= IFDK_OWN_802;
    // Ethernet family records carry the unnumbered part.
    fam = h.borrower(dev, 0, kIfIndex, 0, IF_AF_INET);
    fam->iff_flags = 0;
    fam->iff_procs = &procs;
    uint32_t index = kIfIndex;
    (void)itable32_insert(iftable[IF_AF_INET], fam, &index);
    struct rtb *rtb = rt_table_get(IF_AF_INET, 0);
    rnh_t *local = rnh_alloc2(sizeof(rnh_t), 0, 0);
    local->rnh_type = RNH_LOCAL;
    local->rnh_output = discard_output;
    const uint8_t self[4] = {10, 0, 0, 1}, net[4] = {10, 0, 0, 0};
    local->rnh_rt = rt_add(rtb, 32, self, 0, 9, kIfIndex, 0, local, nullptr);
    rnh_attach(local);
    ifa_t *ifa = h.address(fam, local);
    ifa->ifa_plen = 24;
    local->rnh_ifa = ifa;
    static const struct rtr_parameters params = {32, 0, 0};
    rtentry_t *subnet = rtr_add(rtb, 24, net, kIfIndex, 7, 0, ifa, &params, arp_resolve, nullptr);
    subnet->rt_nh->rnh_iff = fam;
    borrower = h.borrower(dev, 1, kBorrowerIndex, kIfIndex, IF_AF_INET);
    borrower->iff_procs = &procs;
    if (iff_unnum_attach(borrower, arp_handle_donor_ifa_update) != 0) abort();
  }
};

int64_t zone_net(uma_zone_t z) {
  int cachefree;
  uint64_t allocs, frees;
  uma_zone_sumstat(z, &cachefree, &allocs, &frees);
  return static_cast<int64_t>(allocs - frees);
}

void forget_all() {
  for (int q = 0; q < ARPQ_COUNT; q++)
    while (struct arpnh *an = arp_patnode_to_arpnh(patricia_find_next(&arpnh_roots[q], nullptr))) {
      arp_unqueue(an);
      (void)arp_free(an, 1, 0);
    }
}

void run(const uint8_t *data, size_t size) {
  static world w;
  if (size < 1) return;
  uint8_t sw = data[0];
  iff_t *fam = (sw & 0x40) ? w.borrower : w.fam;
  w.fam->iff_flags = 0;
  w.borrower->iff_flags = IFFF_UNNUMBERED;
  fam->iff_flags |= (sw & 1) ? IFFF_NOARPLEARN : 0;
  arp_proxyall = (sw >> 1) & 1;
  fam->iff_ifl->ifl_status = (sw & 4) ? IFLS_PROXY_ARP : 0;
  arp_passive_learning = (sw >> 3) & 1;
  arp_cache_size_threshold = (sw & 0x10) ? 4 : 0;
  w.dev->ifd_flags = (sw & 0x20) ? 0x20 : 0;
  size_t len = size - 1 > 96 ? 96 : size - 1;
  int64_t before = zone_net(zone_mbuf);
  struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  m->m_len = m->m_pkthdr.len = static_cast<int>(len);
  memcpy(mtod(m, void *), data + 1, len);
  m->m_pkthdr.rcvif = fam->iff_ifl->ifl_index;
  in_arpinput(fam, m);
  if (zone_net(zone_mbuf) != before) {
    fprintf(stderr, "arp_input_fuzz: a buffer was kept\n");
    abort();
  }
  uint32_t sum = 0;
  for (uint32_t n : arp_cache_qsize) sum += n;
  if (sum != arp_cache_size) {
    fprintf(stderr, "arp_input_fuzz: queue counters %u, cache %u\n", sum, arp_cache_size);
    abort();
  }
  if (arp_cache_size > 64) forget_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // arp_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  const uint8_t own[6] = {0x02, 0, 0, 0, 0, 0x01};
  std::vector<fuzz::Input> seeds;
  auto pkt = [&](uint8_t sw, uint8_t op, uint8_t mac_last, const uint8_t *spa, const uint8_t *tha,
                 const uint8_t *tpa) {
    fuzz::Input s = {sw, 0, 1, 8, 0, 6, 4, 0, op, 2, 0, 0, 0, 0, mac_last};
    s.insert(s.end(), spa, spa + 4);
    s.insert(s.end(), tha, tha + 6);
    s.insert(s.end(), tpa, tpa + 4);
    seeds.push_back(s);
  };
  const uint8_t self[4] = {10, 0, 0, 1}, nbr[4] = {10, 0, 0, 9}, other[4] = {10, 0, 0, 77}, far[4] = {10, 9, 9, 9};
  const uint8_t zero[6] = {}, bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  pkt(0, 1, 0x0a, nbr, zero, self);     // a request for us
  pkt(0, 2, 0x0b, nbr, own, self);      // a reply to us
  pkt(0x20, 2, 0x0c, nbr, bcast, nbr);  // a gratuitous reply
  pkt(0, 1, 0x0d, self, zero, self);    // someone using our address
  pkt(0x16, 1, 0x0e, nbr, zero, other); // proxy switches
  pkt(1, 1, 0x0f, far, zero, self);     // learning off, off the subnet
  pkt(0x40, 1, 0x10, far, zero, self);  // unnumbered: a request for the donor's address
  pkt(0x40, 2, 0x11, far, own, self);   // unnumbered: a reply to it
  pkt(0x44, 1, 0x12, far, zero, other); // unnumbered with proxy ARP
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input s = fuzz::mutate(seeds[fuzz::next(x) % seeds.size()], x, 1, 29);
    if (fuzz::next(x) % 4 == 0) s[0] = static_cast<uint8_t>(fuzz::next(x));
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("arp_input_fuzz: %u random inputs, %u answers sent\n", rounds, replies);
  return 0;
}
#endif
