// Fuzz target for ATM input: whatever an ATM driver hands up, on units of
// every encapsulation code (PPP units with LCP and their NCPs open), the
// management unit's ILMI VC, and cookies that name no VC.
//
// Input: byte 0 picks the VC (low 4 bits; 15 names none), marks the frame
// as a management cell (bit 4), the unit hard down (bit 5) and the device
// link down (bit 6); the rest is the frame after the 16-byte device header.
//
// Management cells also run through the OAM software interrupt, whose
// answers and fault cells the device output frees.
//
// Every frame is consumed exactly once: afterwards, with the queues
// drained, no buffer is left; an unknown VC's frame is counted nowhere.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "atm_test_dev.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_atm.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "vm/uma_int.h"

extern "C" struct ifqueue arpintrq;

namespace {
unsigned delivered;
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
void __wrap_tag_recv_input(struct mbuf *m) { take(m); }
void __wrap_pppoe_control_input(ifl_t *, struct mbuf *m) { take(m); }
void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) {}
}

namespace {

constexpr int kDevHdr = 16;
constexpr uint8_t kEncaps[] = {2, 3, 4, 6, 7, 9, 26, 32, 41, 53, 55, 61, 72, 99};
constexpr int kUnits = sizeof kEncaps;

int frame_hdr_len(ifd_t *) { return 8; }
int output(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}
int capable(ifd_t *, int) { return 0; }
const struct atm_ifd_ops kOps = {.capable = capable, .key_from = atmtest::key_from, .frame_hdr_len = frame_hdr_len};

struct world {
  ifd_t dev;
  struct aifd aifd;
  ifl_t units[kUnits + 1];
  struct ppp_ifl ppp[kUnits + 1];
  uint8_t stats[kUnits + 1][IFD_STATS_SIZE];
  iff_t fam[4 * (kUnits + 1)];
  unsigned nfam = 0;
};
world w;

uint16_t vci_of(int i) { return static_cast<uint16_t>(i == kUnits ? 16 : 40 + i); }

void family(ifl_t *l, uint8_t af) {
  iff_t *f = &w.fam[w.nfam++];
  f->iff_af = af;
  f->iff_ifl = l;
  if (iftable[af] == nullptr) iftable[af] = itable32_create(0, 0);
  (void)itable32_insert(iftable[af], f, &l->ifl_index);
}

void init_queue(struct ifqueue *q, const char *name) {
  if (!mtx_initialized(&q->ifq_mtx)) mtx_init(&q->ifq_mtx, name, nullptr, MTX_DEF);
  q->ifq_maxlen = 1 << 20;
  q->ifq_maxpkts = 4;  // full queues are reached too
}

void drain(struct ifqueue *q) {
  mtx_lock(&q->ifq_mtx);
  while (struct mbuf *x = ifq_dequeue(q)) m_freem(x);
  mtx_unlock(&q->ifq_mtx);
}

void build() {
  if (iftable[0] == nullptr) iftable[0] = itable32_create(0, 0);
  w.dev.ifd_atm_ops = &kOps;
  w.dev.ifd_ops.output = output;
  w.aifd.aifd_hdrlen = kDevHdr;
  w.dev.ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&w.aifd);
  w.dev.ifd_index = 77;
  strncpy(w.dev.ifd_name, "at-9/0/0", IFD_NAMELEN);
  ifd_add(&w.dev);
  for (int i = 0; i <= kUnits; i++) {
    ifl_t *l = &w.units[i];
    l->ifl_dev = &w.dev;
    l->ifl_subunit = i == kUnits ? ATM_ILMI_UNIT : static_cast<uint32_t>(i);
    l->ifl_index = static_cast<uint32_t>(700 + i);
    l->ifl_encap = i == kUnits ? 4 : kEncaps[i];
    l->ifl_stats = w.stats[i];
    ifl_add(&w.dev, l);
    w.ppp[i].pp_lcp_state = PPP_STATE_OPENED;
    for (uint8_t &s : w.ppp[i].pp_ncp_state) s = PPP_STATE_OPENED;
    w.ppp[i].pp_lflags = PP_BUNDLED;
    l->ifl_ppp = &w.ppp[i];
    (void)itable32_insert(iftable[0], l, &l->ifl_index);
    for (uint8_t af : {AF_INET, AF_INET6, AF_ISO}) family(l, af);
    struct ifvc *vc = nullptr;
    uint8_t cookie[4];
    if (atm_vpci_add(l, &vc, vci_of(i), cookie, nullptr, 0) != 0) abort();
  }
  atm_oaminit();
  for (struct ifqueue *q : {&arpintrq, &esisintrq, &sppp_intrq}) init_queue(q, "fuzz queue");
  atm_oam_q.ifq_maxpkts = atm_ilmi_q.ifq_maxpkts = 4;
}

uint64_t stat(const uint8_t *stats, unsigned off) {
  uint64_t v;
  memcpy(&v, stats + off, sizeof v);
  return v;
}

void fail(const char *what) {
  fprintf(stderr, "atm_input_fuzz: %s\n", what);
  abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  const int pick = ctl & 15;
  const bool mgmt = (ctl & 0x10) != 0;
  ifl_t *l = pick <= kUnits ? &w.units[pick] : nullptr;
  if (l != nullptr && (ctl & 0x20)) l->ifl_status |= 0x1;
  if (ctl & 0x40) w.dev.ifd_flags |= 0x8;
  std::vector<uint8_t> f(kDevHdr, 0xee);
  uint16_t vci = l != nullptr ? vci_of(pick) : 999;
  f[0] = f[1] = 0;
  f[2] = static_cast<uint8_t>(vci >> 8);
  f[3] = static_cast<uint8_t>(vci);
  f[6] = 0;
  f[7] = mgmt ? 1 : 0;
  f.insert(f.end(), data + 1, data + size);

  const int64_t before = uma_zone_in_use(zone_mbuf);
  uint64_t p0[kUnits + 1];
  for (int i = 0; i <= kUnits; i++) p0[i] = stat(w.stats[i], IFSTAT_IPACKETS);
  struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
  if (m != nullptr) {
    int r = atm_input(&w.dev, m);
    if (r != 0 && r != ENETDOWN && r != ENOBUFS && r != EPROTONOSUPPORT) {
      fprintf(stderr, "result %d, unit %d\n", r, pick);
      fail("an unexpected result");
    }
    if (l == nullptr && r != ENETDOWN) fail("a frame of no VC was taken");
  }
  for (int i = 0; i <= kUnits; i++) {
    uint64_t d = stat(w.stats[i], IFSTAT_IPACKETS) - p0[i];
    if (d > 1 || (d == 1 && &w.units[i] != l)) fail("a frame was counted on the wrong unit or twice");
  }
  if (l != nullptr) l->ifl_status &= ~0x1u;
  w.dev.ifd_flags &= static_cast<uint16_t>(~0x8);
  atm_intr(nullptr);
  atm_oam_intr(nullptr);
  for (struct ifqueue *q : {&arpintrq, &esisintrq, &sppp_intrq, &atm_oam_q, &atm_ilmi_q}) drain(q);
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
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  auto with = [](uint8_t ctl, std::initializer_list<uint8_t> head, size_t pad) {
    fuzz::Input f = {ctl};
    f.insert(f.end(), head);
    f.resize(f.size() + pad, 0x45);
    return f;
  };
  // Units by index of kEncaps: 0 SNAP, 1 NLPID LLC, 2 VC-mux, 3 PPP, 4 PPP LLC,
  // 8 EoA, 10 MLPPP, 11 PPPoE.
  seeds.push_back(with(0, {0, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0xaa, 3, 0, 0, 0, 0x08, 0x00}, 20));
  seeds.push_back(with(0, {0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xfe, 3, 0x81}, 8));
  seeds.push_back(with(1, {0, 0, 0, 0, 0xfe, 0xfe, 3, 0xcc}, 20));
  seeds.push_back(with(2, {0x45}, 20));
  seeds.push_back(with(3, {0x00, 0x23, 0, 0, 0}, 4));
  seeds.push_back(with(4, {0x03, 0xcf, 0x00, 0x21}, 20));
  seeds.push_back(with(4, {0xfe, 0xfe, 0x03, 0xcf, 0xc0, 0x21}, 10));
  seeds.push_back(with(8, {0xaa, 0xaa, 3, 0, 0x80, 0xc2, 0, 7, 0, 0}, 30));
  seeds.push_back(with(10, {0x03, 0xcf, 0x00, 0x21}, 20));
  seeds.push_back(with(11, {0xaa, 0xaa, 3, 0, 0x80, 0xc2, 0, 1, 0, 0}, 30));
  seeds.push_back(with(14 | 0x10, {0x30}, 20));
  seeds.push_back(with(2 | 0x10 | 0x20, {0x10}, 40));
  // OAM cells after the device header: cell header, then AIS, RDI,
  // loopback request and answer.
  seeds.push_back(with(0 | 0x10, {0, 0, 2, 0x8a, 0x10, 0x6a}, 46));
  seeds.push_back(with(1 | 0x10, {0, 0, 2, 0x9a, 0x11, 0x6a}, 46));
  seeds.push_back(with(2 | 0x10, {0, 0, 2, 0xaa, 0x18, 1, 5, 0, 0, 0}, 42));
  seeds.push_back(with(3 | 0x10, {0, 0, 2, 0xba, 0x18, 0, 5, 0, 0, 1}, 42));
  seeds.push_back(with(15, {}, 10));
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("atm_input_fuzz: %u inputs, %u delivered\n", rounds, delivered);
  return 0;
}
#endif
