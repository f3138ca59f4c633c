// Fuzz target for what frame-relay devices read from the wire: frames into
// fr_input, LMI messages into fr_recv_LMI (on a DTE, a DCE and a
// bidirectional device, in both dialects) and inverse ARP messages into
// fr_arp, and unit requests with their link addresses into fr_iflconfig.
//
// Input: byte 0 picks the reader (low 2 bits: 0 fr_input, 1 fr_recv_LMI,
// 2 fr_arp, 3 a unit request) and, for the LMI, the device (bits 2-3); the
// rest is the frame or message. A unit request is the op (1 add, 2
// change, 3 delete) and unit of byte 1, the flags of byte 2 and the
// encapsulation of byte 3, then the link address; units left on the
// request device are deleted after each input. The devices carry units of the plain, Ethernet-type, PPP
// and cross-connect encapsulations on DLCIs of 2, 3 and 4 octets.
//
// Every packet is consumed exactly once: after the queues are drained no
// buffer is left (ASan reports a second release).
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
#include "net/if_ethersubr_ext.h"
#include "net/if_fr.h"
#include "net/if_ift.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_var.h"
#include "sys/mbuf.h"
#include "sys/callout.h"
#include "sys/mutex.h"
#include "vm/uma_int.h"

namespace {
unsigned delivered, sent, units_made;
void take(struct mbuf *m) {
  delivered++;
  m_freem(m);
}
int output(ifd_t *, struct mbuf *m) {
  sent++;
  m_freem(m);
  return 0;
}
}  // namespace

extern "C" {
void __wrap_netisr_schedule(int) {}
void __wrap_ip_recv_input(struct mbuf *m) { take(m); }
void __wrap_ip6_recv_input(struct mbuf *m) { take(m); }
void __wrap_tag_recv_input(struct mbuf *m) { take(m); }
void __wrap_ifl_change(ifl_t *, uint32_t) {}
void __wrap_ifd_change(ifd_t *, uint32_t) {}
void __wrap_rts_ifvcreport(int, struct ifvc *, int) {}
void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) {}
void __wrap_rts_ifvc_ifstate_change(struct ifvc *) {}
void __wrap_ifvc_attached(struct ifvc *) {}
void __wrap_rts_ifvc_ifstate_detach(struct ifvc *) {}
struct callout_handle __wrap_timeout(timeout_t *, void *, int) { return {}; }
void __wrap_untimeout(timeout_t *, void *, struct callout_handle) {}
}

namespace {

constexpr int kDevs = 4;
struct world {
  ifd_t dev[kDevs];
  ifl_t unit[kDevs][4];
  iff_t fam[kDevs][4][3];
  alignas(8) uint8_t stats[kDevs][4][64];
};
world w;

uint32_t word(std::initializer_list<uint8_t> o) {
  uint32_t v = 0;
  int i = 0;
  for (uint8_t b : o) v |= static_cast<uint32_t>(b) << (8 * i++);
  return v;
}

ifd_t req_dev;  // the device of unit requests

void build() {
  if (iftable[0] == nullptr) iftable[0] = itable32_create(0, 0);
  static const uint16_t options[kDevs] = {0, FR_KA_DCE | FR_KA_DTE_OFF, FR_KA_DCE, 0};
  static const uint8_t kaopts[kDevs][8] = {{3, 4, 15, 6, 3, 4, 10, 1}, {3, 4, 15, 6, 3, 4, 10, 1},
                                           {3, 4, 15, 6, 3, 4, 10, 2}, {3, 4, 15, 6, 3, 4, 10, 2}};
  for (int d = 0; d < kDevs; d++) {
    ifd_t *ifd = &w.dev[d];
    snprintf(ifd->ifd_name, sizeof ifd->ifd_name, "so-0/0/%d", d);
    ifd->ifd_index = static_cast<uint16_t>(40 + d);
    ifd->ifd_mtu = 1500;
    ifd->ifd_media.ifd_link = IFML_FRAMERELAY;
    ifd->ifd_ops.output = output;
    ifd->ifd_options = options[d];
    (void)ift_insert(&ifdevtable, ifd, ifd->ifd_index);
    ifd_add(ifd);
    static const uint8_t encaps[4] = {10, FR_ENCAP_ETHER, FR_ENCAP_PPP, FR_ENCAP_CCC};
    for (int u = 0; u < 4; u++) {
      ifl_t *l = &w.unit[d][u];
      l->ifl_dev = ifd;
      l->ifl_subunit = static_cast<uint32_t>(u);
      l->ifl_index = static_cast<uint32_t>(1000 + d * 10 + u);
      l->ifl_encap = encaps[u];
      l->ifl_status = FR_IFL_P2P | FR_IFL_INARP;
      l->ifl_stats = w.stats[d][u];
      ifl_add(ifd, l);
      (void)itable32_insert(iftable[0], l, &l->ifl_index);
      iff_t **tail = &l->ifl_iffs;
      const uint8_t afs[3] = {2, 7, 28};
      for (int f = 0; f < 3; f++) {
        iff_t *x = &w.fam[d][u][f];
        x->iff_af = afs[f];
        x->iff_ifl = l;
        *tail = x;
        tail = &x->iff_next;
      }
    }
    struct ifvc *vc;
    (void)fr_dlci_add(&w.unit[d][0], &vc, word({0x18, 0x41}), nullptr, nullptr);
    for (int u = 0; u < 4; u++) w.unit[d][u].ifl_fr_hdlci = word({0x18, static_cast<uint8_t>(0x41 + 0x30 * u)});
    (void)fr_dlci_add(&w.unit[d][0], &vc, word({0x18, 0x50, 0x03}), nullptr, nullptr);
    (void)fr_dlci_add(&w.unit[d][1], &vc, word({0x18, 0x71}), nullptr, nullptr);
    (void)fr_dlci_add(&w.unit[d][2], &vc, word({0x18, 0x81}), nullptr, nullptr);
    (void)fr_dlci_add(&w.unit[d][3], &vc, word({0x18, 0x91}), nullptr, nullptr);
    (void)fr_dlci_add(&w.unit[d][0], &vc, word({0x1c, 0x60, 0x10, 0x05}), nullptr, nullptr);
    if (fr_enable_ka_for_ifd(ifd) != 0) abort();
    fr_ka_config(ifd, nullptr, const_cast<uint8_t *>(kaopts[d]));
    fr_reset_ifd_state(ifd);
  }
  for (struct ifqueue *q : {&esisintrq, &sppp_intrq}) {
    if (!mtx_initialized(&q->ifq_mtx)) mtx_init(&q->ifq_mtx, "fuzz queue", nullptr, MTX_DEF);
    q->ifq_maxlen = 1 << 20;
    q->ifq_maxpkts = 4;  // a full queue is reached too
  }
  fr_lmi_q_init();
  snprintf(req_dev.ifd_name, sizeof req_dev.ifd_name, "so-0/0/9");
  req_dev.ifd_index = 49;
  req_dev.ifd_mtu = 1500;
  req_dev.ifd_media.ifd_link = IFML_FRAMERELAY;
  req_dev.ifd_ops.output = output;
  (void)ift_insert(&ifdevtable, &req_dev, req_dev.ifd_index);
  ifd_add(&req_dev);
  if (fr_enable_ka_for_ifd(&req_dev) != 0) abort();
}

void drain(struct ifqueue *q) {
  while (struct mbuf *m = ifq_dequeue(q)) m_freem(m);
}

void fail(const char *what) {
  fprintf(stderr, "frame_input_fuzz: %s\n", what);
  abort();
}

void unit_request(const uint8_t *p, size_t n) {
  if (n < 3) return;
  iflconfig_req r{};
  ifl_encap_rec e{};
  r.ilr_subunit = p[0] >> 2 & 3;
  r.ilr_index = 2000 + r.ilr_subunit;
  r.ilr_status = static_cast<uint32_t>(p[1]) | (p[1] & 0x80 ? 0x1000u : 0);
  e.ier_encap = p[2];
  r.ilr_encap = &e;
  // The request decoder hands on an address whose length octet covers no
  // more than it carried, and at least the family.
  std::vector<uint8_t> sdl(p + 3, p + n);
  if (sdl.size() >= 2) {
    if (sdl[0] > sdl.size()) sdl[0] = static_cast<uint8_t>(sdl.size());
    r.ilr_addr = reinterpret_cast<struct sockaddr *>(sdl.data());
  }
  ifl_t *l = ifl_find(&req_dev, r.ilr_subunit), *out = nullptr;
  const int op = p[0] & 3;
  (void)fr_iflconfig(&req_dev, op == IFOP_ADD ? nullptr : l, op, &r, &out);
  // Requests always carry at least the unit's own address bytes: a second
  // request on what the first left behind.
  if (op == IFOP_ADD && out != nullptr) units_made++;
  if (op == IFOP_ADD && out != nullptr) (void)fr_iflconfig(&req_dev, out, IFOP_CHANGE, &r, &out);
  while (ifl_t *u = ifl_findnext(&req_dev, nullptr))
    if (fr_iflconfig(&req_dev, u, IFOP_DELETE, nullptr, nullptr) != 0) fail("a unit without families was kept");
  if (req_dev.ifd_dlci_tree != nullptr) fail("DLCIs outlived their units");
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  const int64_t before = uma_zone_in_use(zone_mbuf);
  if ((ctl & 3) == 3) {
    unit_request(data + 1, size - 1);
    if (uma_zone_in_use(zone_mbuf) != before) fail("a unit request kept a buffer");
    return;
  }
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, 0, nullptr);
  if (m == nullptr) return;
  ifd_t *ifd = &w.dev[(ctl >> 2) & 3];
  switch (ctl & 3) {
    case 0: (void)fr_input(ifd, m); break;
    case 1:
      m->m_pkthdr.rcvif = ifd->ifd_index;
      if (ifq_enqueue(&fr_lmi_q, m) != 0) m_freem(m);
      fr_recv_LMI(nullptr);
      break;
    default: fr_arp(m, &w.unit[(ctl >> 2) & 3][(ctl >> 4) & 1]); break;
  }
  fr_recv_LMI(nullptr);  // what fr_input queued
  drain(&esisintrq);
  drain(&sppp_intrq);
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
  // frame_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds = {
      {0, 0x18, 0x41, 0x03, 0xcc, 0x45, 0, 0, 20},
      {0, 0x18, 0x41, 0x03, 0x00, 0x80, 0, 0, 0, 0x86, 0xdd, 0x60},
      {0, 0x18, 0x41, 0x03, 0x80, 0, 0, 0, 0x08, 0x06, 0, 0x0f, 0x08, 0, 2, 4, 0, 8, 0, 0, 10, 0, 0, 1, 0x18, 0x41, 0, 0, 0, 0},
      {0, 0x18, 0x71, 0xfe, 0xfe, 0x03, 0x81, 1},
      {0, 0x18, 0x81, 0x03, 0xcf, 0xc0, 0x21, 1, 1, 0, 4},
      {0, 0x18, 0x91, 0x03, 0xcc},
      {0, 0x1e, 0x6f, 0x10, 0x05, 0x03, 0x81},
      {0, 0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x95, 0x01, 0x01, 0x00, 0x03, 0x02, 0x01, 0x00},
      {1, 0x00, 0x01, 0x03, 0x08, 0x00, 0x7d, 0x95, 0x01, 0x01, 0x00, 0x03, 0x02, 0x01, 0x00, 0x07, 0x03, 0x06, 0xa0, 0x82},
      {1 | 4, 0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x95, 0x01, 0x01, 0x00, 0x03, 0x02, 0x05, 0x04},
      {1 | 8, 0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x51, 0x01, 0x00, 0x53, 0x02, 0x05, 0x04},
      {1 | 12, 0x00, 0x01, 0x03, 0x08, 0x00, 0x7d, 0x51, 0x01, 0x02, 0x57, 0x03, 0x06, 0xa0, 0x80},
      {2, 0, 0x0f, 0x08, 0, 2, 4, 0, 8, 0, 0, 10, 0, 0, 1, 0x18, 0x41, 0, 0, 0, 0},
      {2 | 16, 0, 0x0f, 0x08, 0, 2, 4, 0, 9, 0, 0, 10, 0, 0, 1, 0x18, 0x41, 0, 0, 0, 0},
      {0, 0x18},
      {3, 1 | 4, 0x10, 0, 14, 18, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x18, 0x41},
      {3, 1, 0x00, 12, 24, 18, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x18, 0x41, 0, 0, 0xe1, 1, 0, 10, 3, 3},
      {3, 1 | 8, 0x40, 70},
  };
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x, [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("frame_input_fuzz: %u inputs, %u delivered, %u sent, %u units made\n", rounds, delivered, sent, units_made);
  return 0;
}
#endif
