// Fuzz target for the input of demultiplexing units: whatever the
// demultiplexing driver hands up on a demultiplexing device, for units over
// an untagged, a singly and a doubly tagged unit of an Ethernet device, a
// unit whose underlying unit was made again, one over a unit of the wrong
// encapsulation and one over a device that takes no demultiplexing.
//
// Input: byte 0 picks the demultiplexing unit (low 3 bits; 7 names no unit
// at all), a unit or device that is down (bits 3-4: none, the unit
// administratively down, the device administratively down, the underlying
// unit down), a cluster shortage (bit 5) and whether the packet header
// names the receiving unit (bit 6 clear) or the call goes to
// demux_ether_input directly with the pair (bit 6 set); the rest is the
// frame.
//
// Every frame is consumed exactly once: afterwards no buffer is left, and
// it reached at most one place (a protocol, the ARP queue or a drop
// counter). A frame the unit takes (it and its underlying unit up, at
// least its link header long) is counted once in the unit's packets and
// bytes and reaches exactly one place; any other frame is counted nowhere.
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
#include "net/if_demux.h"
#include "net/if_ethersubr.h"
#include "net/if_queue.h"
#include "net/if_stats.h"
#include "net/if_var.h"
#include "net/if_vlan.h"
#include "netinet/if_arp.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "vm/uma_int.h"

namespace {
unsigned delivered;  // frames IPv4 or IPv6 input took
void take(struct mbuf *m) {
  delivered++;
  m_freem(m);
}
}  // namespace

extern "C" {
void __wrap_netisr_schedule(int) {}
void __wrap_ip_recv_input(struct mbuf *m) { take(m); }
void __wrap_ip6_recv_input(struct mbuf *m) { take(m); }
}

namespace {

constexpr int kUnits = 7;
constexpr unsigned kNoProto = 32;  // the device's count of frames of no carried protocol

struct world {
  struct ether_ifd under, nodemux;  // the Ethernet device and one that takes no demultiplexing
  ifd_t dev;                        // the demultiplexing device
  ifl_t uifl[5];
  ifl_t difl[kUnits];
  iff_t fam[2 * kUnits];
  uint8_t ustats[5][IFD_STATS_SIZE];
  uint8_t dstats[kUnits][IFD_STATS_SIZE];
  alignas(8) uint8_t tags[3][ETHER_VLAN_ADDR_MINLEN];
  unsigned nfam = 0;
};
world w;

// The link header each demultiplexing unit's underlying unit gives its
// frames, 0 where the unit takes none.
const int kHeader[kUnits] = {14, 18, 22, 0, 0, 0, 14};

uint64_t stat(const uint8_t *stats, unsigned off) {
  uint64_t v;
  memcpy(&v, stats + off, sizeof v);
  return v;
}

void families(ifl_t *l, std::initializer_list<unsigned> afs) {
  iff_t **tail = &l->ifl_iffs;
  for (unsigned af : afs) {
    iff_t *f = &w.fam[w.nfam++];
    f->iff_af = static_cast<uint8_t>(af);
    f->iff_ifl = l;
    *tail = f;
    tail = &f->iff_next;
  }
}

ifl_t *under(int i, ifd_t *dev, uint8_t encap, int ntags) {
  ifl_t *l = &w.uifl[i];
  l->ifl_dev = dev;
  l->ifl_subunit = static_cast<uint32_t>(i);
  l->ifl_index = static_cast<uint32_t>(800 + i);
  l->ifl_gennum = 3;
  l->ifl_encap = encap;
  l->ifl_stats = w.ustats[i];
  if (ntags != 0) {
    uint8_t *a = w.tags[ntags];
    a[0] = ETHER_VLAN_ADDR_MINLEN;
    a[ETHER_VLAN_SPEC_OFF + 1] = 10;
    a[ETHER_VLAN_SPEC_OFF + 3] = ntags == 2 ? 20 : 0;
    a[ETHER_VLAN_SPEC_OFF + 15] = static_cast<uint8_t>(ntags);
    l->ifl_addr = reinterpret_cast<struct sockaddr *>(a);
  }
  (void)itable32_insert(iftable[0], l, &l->ifl_index);
  return l;
}

void demux_unit(int i, ifl_t *u, uint32_t gen, std::initializer_list<unsigned> afs) {
  ifl_t *l = &w.difl[i];
  l->ifl_dev = &w.dev;
  l->ifl_subunit = static_cast<uint32_t>(i);
  l->ifl_index = static_cast<uint32_t>(900 + i);
  l->ifl_stats = w.dstats[i];
  l->ifl_demux_uindex = u != nullptr ? u->ifl_index : 0;
  l->ifl_demux_ugen = gen;
  families(l, afs);
  (void)itable32_insert(iftable[0], l, &l->ifl_index);
}

void build() {
  if (iftable[0] == nullptr) iftable[0] = itable32_create(0, 0);
  w.nodemux.ed_ifd.ifd_porttype = 107;
  ifl_t *plain = under(0, &w.under.ed_ifd, 15, 0);
  ifl_t *single = under(1, &w.under.ed_ifd, 14, 1);
  ifl_t *dbl = under(2, &w.under.ed_ifd, 16, 2);
  ifl_t *wrong = under(3, &w.under.ed_ifd, 20, 0);
  ifl_t *nodemux = under(4, &w.nodemux.ed_ifd, 15, 0);
  demux_unit(0, plain, 3, {IF_AF_INET, IF_AF_INET6});
  demux_unit(1, single, 3, {IF_AF_INET});
  demux_unit(2, dbl, 3, {IF_AF_INET6});
  demux_unit(3, plain, 2, {IF_AF_INET});  // made before its underlying unit was made again
  demux_unit(4, wrong, 3, {IF_AF_INET});
  demux_unit(5, nodemux, 3, {IF_AF_INET});
  demux_unit(6, plain, 3, {});
  if (!mtx_initialized(&arpintrq.ifq_mtx)) mtx_init(&arpintrq.ifq_mtx, "fuzz queue", nullptr, MTX_DEF);
  arpintrq.ifq_maxlen = 1 << 20;
  arpintrq.ifq_maxpkts = 4;  // a full queue is reached too
}

// Every place a frame can end: a protocol, the ARP queue, a drop counter.
uint64_t reached() {
  return delivered + arpintrq.ifq_npkts + arpintrq.ifq_drops + mbstat.ms_clshortdrops + stat(w.dev.ifd_stats, kNoProto);
}

void fail(const char *what) {
  fprintf(stderr, "demux_input_fuzz: %s\n", what);
  abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  const int pick = ctl & 7;
  const int down = (ctl >> 3) & 3;
  const bool direct = (ctl & 0x40) != 0;
  ifl_t *difl = pick < kUnits ? &w.difl[pick] : nullptr;
  if (direct && (difl == nullptr || kHeader[pick] == 0)) return;  // the driver only pairs live units
  ifl_t *uifl = difl != nullptr ? ether_demux_underlying(difl) : nullptr;
  if (down == 1 && difl != nullptr) difl->ifl_status |= 0x2;
  if (down == 2) w.dev.ifd_status |= 0x2;
  if (down == 3 && uifl != nullptr) uifl->ifl_status |= 0x1;
  const int saved = m_ncl_sys_thresh_low;
  if ((ctl & 0x20) != 0) m_ncl_sys_thresh_low = 1 << 30;

  const int64_t before = uma_zone_in_use(zone_mbuf);
  const uint64_t r0 = reached();
  const uint64_t p0 = difl != nullptr ? stat(difl->ifl_stats, IFSTAT_IPACKETS) : 0;
  const uint64_t b0 = difl != nullptr ? stat(difl->ifl_stats, IFSTAT_IBYTES) : 0;
  const int len = static_cast<int>(size - 1);
  const uint32_t rcvif = difl != nullptr ? difl->ifl_index : 12345;
  struct mbuf *m = m_devget(data + 1, len, 0, rcvif, nullptr);
  if (m != nullptr) {
    if (direct) {
      const int r = demux_ether_input(uifl->ifl_dev, uifl, difl, &w.dev, m);
      if (r != 0 && r != ENETDOWN) fail("an unexpected result");
      if ((r == ENETDOWN) != (down != 0)) fail("the result does not match the units' state");
    } else {
      demux_input(&w.dev, m);
    }
  }
  m_ncl_sys_thresh_low = saved;
  if (difl != nullptr) difl->ifl_status &= ~0x2u;
  w.dev.ifd_status &= ~0x2u;
  if (uifl != nullptr) uifl->ifl_status &= ~0x1u;

  const bool taken = m != nullptr && pick < kUnits && kHeader[pick] != 0 && down == 0 && len >= kHeader[pick];
  const uint64_t places = reached() - r0;
  if (places != (taken ? 1u : 0u)) fail(taken ? "a taken frame did not end in one place" : "a refused frame was counted");
  if (difl != nullptr) {
    const uint64_t dp = stat(difl->ifl_stats, IFSTAT_IPACKETS) - p0, db = stat(difl->ifl_stats, IFSTAT_IBYTES) - b0;
    if (dp != (taken ? 1u : 0u) || db != (taken ? static_cast<uint64_t>(len) : 0u)) fail("the unit's counts are off");
  }
  while (struct mbuf *x = ifq_dequeue(&arpintrq)) m_freem(x);
  if (uma_zone_in_use(zone_mbuf) != before) fail("a frame was not consumed");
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
  // demux_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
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
  seeds.push_back(frame(0, {0x86DD}, 60));
  seeds.push_back(frame(0, {0x0806}, 28));
  seeds.push_back(frame(1, {0x8100, 10, 0x0800}, 40));
  seeds.push_back(frame(2, {0x88A8, 10, 0x8100, 20, 0x86DD}, 60));
  seeds.push_back(frame(2 | 0x40, {0x8100, 10, 0x8100}, 0));  // shorter than its tags
  seeds.push_back(frame(3, {0x0800}, 40));
  seeds.push_back(frame(6 | 0x40, {0x88B5}, 40));
  seeds.push_back(frame(0 | 0x08, {0x0800}, 40));
  seeds.push_back(frame(0 | 0x18 | 0x40, {0x0800}, 40));
  seeds.push_back(frame(0 | 0x20, {0x0800}, 40));
  seeds.push_back({0x40, 0x01, 0x02});
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x, [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("demux_input_fuzz: %u inputs, %u delivered\n", rounds, delivered);
  return 0;
}
#endif
