// Fuzz target for Ethernet input: whatever a driver hands up, on an
// untagged unit, a singly and a doubly tagged device, an aggregate member
// with tagged slow frames and a layer-2 unit whose frames may belong to an
// IRB unit.
//
// Input: byte 0 picks the device (low 3 bits), whether the packet header
// names the receiving unit (bit 3), the IRB answer (bit 4) and a cluster
// shortage (bit 5); the rest is the frame.
//
// Every frame is consumed exactly once: afterwards no buffer is left, and
// it reached at most one place (a protocol, a queue or a drop counter).
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_ethersubr.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_vlan.h"
#include "netinet/if_arp.h"
#include "nettnp/tnp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "vm/uma_int.h"

namespace {
unsigned delivered;  // frames a protocol or a diversion took
// Set by run() from bit 4 of the control byte and returned by the IRB lookup below. Null means the
// frame belongs to no IRB unit.
ifl_t *irb_answer;
// Ends a frame's life for the wrappers below: it counts the frame for counted() and frees it, so a
// wrapper must not touch the mbuf afterwards.
void take(struct mbuf *m) {
  delivered++;
  m_freem(m);
}
}  // namespace

extern "C" {
// Does nothing, so a queued frame stays on its queue until run() has counted it and drains it.
void __wrap_netisr_schedule(int) {}
void __wrap_ip_recv_input(struct mbuf *m) { take(m); }
void __wrap_ip6_recv_input(struct mbuf *m) { take(m); }
void __wrap_tag_recv_input(struct mbuf *m) { take(m); }
void __wrap_i802_3_slow_recv_input(struct mbuf *m) { take(m); }
int __wrap_ccc_ether_input(ifl_t *, struct mbuf *m) {
  take(m);
  return 0;
}
// The caller passes the address of its mbuf pointer. Clearing it after take() leaves no pointer to
// the freed frame.
int __wrap_vpls_ether_input(ifl_t *, struct mbuf **m, bool) {
  take(*m);
  *m = nullptr;
  return 0;
}
ifl_t *__wrap_irb_get_l3ifl_from_mbuf(const struct mbuf *) { return irb_answer; }
int __wrap_if_pfe_platform_supports_implicit_vlan(void) { return 1; }
struct bridge_domain *__wrap_irb_ifl_get_bd(const ifl_t *) {
  alignas(8) static uint8_t bd[64];
  return reinterpret_cast<struct bridge_domain *>(bd);
}
const struct bd_vtag *__wrap_bd_get_bridge_vtag(const struct bridge_domain *, int *kind) {
  *kind = 0;
  return nullptr;
}
}

namespace {

// Static storage, so everything starts zeroed and keeps its address, which the trees and tables
// hold. nfam is the next free slot in fam; build() uses 10 of the 16.
struct world {
  struct ether_ifd dev[6];
  ifl_t unit[8];
  iff_t fam[16];
  vlan_node node[2];
  uint8_t stats[8][IFD_STATS_SIZE];
  unsigned nfam = 0;
};
world w;

// counted() sums these queues and run() empties them. A frame left on a queue not listed here
// would be reported as not consumed.
struct ifqueue *const kQueues[] = {&arpintrq, &tnpintrq, &sna_intrq, &esisintrq, &ethoam_cfm_intrq};

// Builds the unit's family list in the order given. The tail starts at the list head, so a second
// call for the same unit would replace the first list.
void family(ifl_t *l, std::initializer_list<unsigned> afs) {
  iff_t **tail = &l->ifl_iffs;
  for (unsigned af : afs) {
    iff_t *f = &w.fam[w.nfam++];
    f->iff_af = static_cast<uint8_t>(af);
    f->iff_ifl = l;
    *tail = f;
    tail = &f->iff_next;
    if (iftable[af] == nullptr) iftable[af] = itable32_create(0, 0);
    (void)itable32_insert(iftable[af], f, &l->ifl_index);
  }
}

// Slot i also fixes the interface index, 700 + i, which run() puts in the packet header as the
// receiving unit.
ifl_t *unit(int i, int dev, uint32_t subunit, uint8_t encap, std::initializer_list<unsigned> afs) {
  ifl_t *l = &w.unit[i];
  l->ifl_subunit = subunit;
  l->ifl_index = static_cast<uint32_t>(700 + i);
  l->ifl_encap = encap;
  l->ifl_dev = &w.dev[dev].ed_ifd;
  l->ifl_stats = w.stats[i];
  ifl_add(l->ifl_dev, l);
  (void)itable32_insert(iftable[0], l, &l->ifl_index);
  family(l, afs);
  return l;
}

// Makes a one-node tree whose two children are the node itself. The key holds the inner id above
// the outer one: 200 and 10 give 200 * 65536 + 10 = 13107210. An inner id of 4095 means a single
// tag.
void vlan(int n, int dev, ifl_t *l, uint16_t tpid, uint16_t vid, uint16_t inner, uint16_t tpid2) {
  vlan_node *v = &w.node[n];
  v->vn_bit = VLAN_BIT_NONE;
  v->vn_left = v->vn_right = v;
  v->vn_vid = static_cast<uint32_t>(inner) << 16 | vid;
  v->vn_ifl = l;
  v->vn_rec = {tpid, static_cast<uint16_t>(inner == 4095 ? 1 : 2), vid, tpid2, inner};
  w.dev[dev].ed_ifd.ifd_vlan_tree = v;
}

void build() {
  // 14 bytes of Ethernet header plus 4 for each tag: device 1 expects one tag (18), device 2 two
  // (22).
  const uint8_t hdrlen[6] = {14, 18, 22, 18, 14, 14};
  for (int d = 0; d < 6; d++) {
    ifd_t *ifd = &w.dev[d].ed_ifd;
    ifd->ifd_l2hdr_len = hdrlen[d];
    ifd->ifd_index = static_cast<uint16_t>(400 + d);
    // Bytes 12 to 17 become 02:00:00:00:00:d for device d. The seeds send to 02:00:00:00:00:00,
    // which is device 0's address.
    w.dev[d].ed_hwaddr[12] = 0x02;
    w.dev[d].ed_hwaddr[17] = static_cast<uint8_t>(d);
    ifd->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(w.dev[d].ed_hwaddr);
  }
  unit(0, 0, 0, 14, {AF_INET, AF_ISO, AF_INET6, AF_TNP});
  ifl_t *v = unit(1, 1, 100, 14, {AF_INET, AF_INET6});
  vlan(0, 1, v, 0x8100, 100, 4095, 0);
  unit(2, 1, 32767, 14, {});
  ifl_t *q = unit(3, 2, 5, 14, {AF_INET});
  vlan(1, 2, q, 0x88A8, 10, 200, 0x8100);
  static ifd_t bundle;
  w.dev[3].ed_ifd.ifd_bundle = &bundle;
  w.dev[3].ed_ifd.ifd_porttype = 24;
  unit(4, 3, 0, 14, {});
  unit(5, 4, 0, 50, {AF_VPLS});          // layer-2 unit of a bridge domain
  unit(6, 5, 7, 14, {AF_INET, AF_INET6});  // its IRB unit
  unit(7, 5, 0, 27, {});                 // cross-connect
  for (struct ifqueue *qq : kQueues) {
    if (!mtx_initialized(&qq->ifq_mtx)) mtx_init(&qq->ifq_mtx, "fuzz queue", nullptr, MTX_DEF);
    qq->ifq_maxlen = 1 << 20;
    qq->ifq_maxpkts = 4;  // full queues are reached too
  }
}

// Sums every place a frame can end up. Only the difference across one input matters, as drops and
// deliveries keep growing.
uint64_t counted() {
  uint64_t n = mbstat.ms_clshortdrops;
  for (const struct ether_ifd &d : w.dev) n += d.ed_ifd.ifd_input_noifl + d.ed_ifd.ifd_input_errors + d.ed_ifd.ifd_input_noproto;
  for (struct ifqueue *q : kQueues) n += q->ifq_npkts + q->ifq_drops;
  return n + delivered;
}

void run(const uint8_t *data, size_t size) {
  // One control byte and at most 9216 bytes of frame.
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  const int dev = (ctl & 7) % 6;
  // The unit named as receiver for each device. Device 5 names its cross-connect, unit 7, since
  // unit 6 is the IRB answer.
  const int devunit[6] = {0, 1, 3, 4, 5, 7};
  irb_answer = (ctl & 0x10) != 0 ? &w.unit[6] : nullptr;
  const int saved = m_ncl_sys_thresh_low;
  // Raising the threshold brings about the shortage. It is put back right after ether_input(), so
  // the next input starts from the saved value.
  if ((ctl & 0x20) != 0) m_ncl_sys_thresh_low = 1 << 30;
  int64_t before = uma_zone_in_use(zone_mbuf);
  const uint64_t c0 = counted();
  const uint32_t rcvif = (ctl & 8) != 0 ? w.unit[devunit[dev]].ifl_index : 0;
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, rcvif, nullptr);
  if (m != nullptr) {
    int r = ether_input(&w.dev[dev].ed_ifd, m);
    if (r != 0 && r != 50) {
      fprintf(stderr, "ether_input_fuzz: result %d\n", r);
      abort();
    }
  }
  m_ncl_sys_thresh_low = saved;
  // This must come before the queues are drained: a queued frame counts through ifq_npkts, which
  // draining takes back. A difference of 0 is accepted.
  if (counted() - c0 > 1) {
    fprintf(stderr, "ether_input_fuzz: one frame counted %llu times\n", static_cast<unsigned long long>(counted() - c0));
    abort();
  }
  // Queued frames still hold buffers, so they are freed before the zone is compared with its count
  // from before m_devget().
  for (struct ifqueue *q : kQueues)
    while (struct mbuf *x = ifq_dequeue(q)) m_freem(x);
  if (uma_zone_in_use(zone_mbuf) != before) {
    fprintf(stderr, "ether_input_fuzz: a frame was not consumed\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Runs once, on the first input. build() inserts into iftable[0] without creating it, so it
  // comes last.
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
  // ether_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  // Words are written high byte first, after the two addresses. The 0x45 padding reads as an IPv4
  // version and header length byte.
  auto frame = [](uint8_t ctl, std::initializer_list<uint16_t> words, size_t pad) {
    fuzz::Input f = {ctl, 0x02, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (uint16_t v : words) {
      f.push_back(static_cast<uint8_t>(v >> 8));
      f.push_back(static_cast<uint8_t>(v));
    }
    f.resize(f.size() + pad, 0x45);
    return f;
  };
  seeds.push_back(frame(0, {0x0800}, 40));
  seeds.push_back(frame(0, {0x0806}, 28));
  seeds.push_back(frame(0, {0x8850}, 30));
  // A value as small as 20 in the type field is an 802.3 length, so LLC bytes FE FE 03 follow.
  seeds.push_back(frame(0, {20, 0xFEFE, 0x0300}, 20));
  seeds.push_back(frame(1, {0x8100, 100, 0x0800}, 40));
  seeds.push_back(frame(1, {0x8809, 0x0301}, 60));
  // Both tags match device 2's node, but the payload is IPv6 and unit 3 has only AF_INET.
  seeds.push_back(frame(2, {0x88A8, 10, 0x8100, 200, 0x86DD}, 60));
  seeds.push_back(frame(3, {0x8100, 4094, 0x8809, 0x0101}, 60));
  // Device 4 with receiving index 705 and unit 6 as the IRB answer.
  seeds.push_back(frame(4 | 8 | 0x10, {0x0800}, 40));
  seeds.push_back(frame(5 | 8, {0x8809, 0x0101}, 60));
  seeds.push_back(frame(0x20, {0x0800}, 40));
  // The rounds are shared among the 11 seeds: 4000 gives 363 each, and fewer than 11 gives 0.
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x, [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("ether_input_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
