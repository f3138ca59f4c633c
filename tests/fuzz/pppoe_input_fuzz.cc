// Fuzz target for PPPoE frames that reach the kernel: discovery frames
// from Ethernet and ATM input, and session frames of a PPPoE unit whose
// session runs over an Ethernet unit, an ATM unit with LLC/SNAP, or an
// Ethernet unit of an encapsulation PPPoE does not know.
//
// Input: byte 0 picks the routine and unit (low 2 bits: 0 discovery on the
// Ethernet unit, 1 discovery on the ATM unit, 2 and 3 session input);
// bits 2-3 pick the session's underlying unit; bit 4 marks the PPPoE unit
// down; bit 5 hands queued discovery frames to the discovery process. The rest is
// the frame from its link header on.
//
// Every frame is consumed exactly once and nothing is kept past its
// buffer: once the queues are drained no buffer is left.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/atm_test_dev.h"
#include "fuzz_replay.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_pppoe_var.h"
#include "net/if_spppsubr.h"
#include "net/ifnet_fixture.h"
#include "net/if_var.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "vm/uma_int.h"

namespace {
unsigned delivered;
}

extern "C" {
void __wrap_netisr_schedule(int) {}
void __wrap_netisr_rate_exceeded(int) {}
void __wrap_raw_if_input(struct mbuf *m, int) {
  delivered++;
  m_freem(m);
}
}

namespace {

struct world {
  iftest::hierarchy *h;
  ifd_t *eth, *atm, *pp0;
  ifl_t *ueth, *uatm, *uodd, *session;
  pppoe_session sess;
  pppoe_ifl part;
};
world w;

void build() {
  w.h = new iftest::hierarchy();
  w.eth = w.h->device("ge-0/0/0", 20);
  w.atm = w.h->device("at-0/1/0", 21);
  w.atm->ifd_atm_ops = &atmtest::driver_ops;  // the hosted driver answers its operations
  w.pp0 = w.h->device("pp0", 22);
  w.ueth = w.h->unit(w.eth, 1, 201);
  w.ueth->ifl_link_type = 3;
  w.ueth->ifl_encap = PPPOE_UENCAP_ETHER;
  w.uodd = w.h->unit(w.eth, 2, 202);
  w.uodd->ifl_link_type = 3;
  w.uodd->ifl_encap = 14;
  w.uatm = w.h->unit(w.atm, 3, 203);
  w.uatm->ifl_link_type = 1;
  w.uatm->ifl_encap = PPPOE_UENCAP_ATM_LLC;
  w.session = w.h->unit(w.pp0, 4, 204);
  w.session->ifl_link_type = PPPOE_LINK_TYPE;
  w.session->ifl_encap = PPPOE_ENCAP;
  w.sess.ps_established = 1;
  w.part.pi_sess = &w.sess;
  w.session->ifl_pppoe = &w.part;
  w.session->ifl_stats = w.sess.ps_stats;
  pppoe_init(nullptr);
  if (!mtx_initialized(&sppp_intrq.ifq_mtx)) mtx_init(&sppp_intrq.ifq_mtx, "sppp_intrq", nullptr, MTX_DEF);
  sppp_intrq.ifq_maxlen = 1 << 20;
  sppp_intrq.ifq_maxpkts = 4;
}

void under(int which) {
  static const struct {
    const char *name;
    uint32_t unit;
  } u[4] = {{"ge-0/0/0", 1}, {"at-0/1/0", 3}, {"ge-0/0/0", 2}, {"ge-0/0/0", 9}};
  memset(w.sess.ps_udev, 0, sizeof w.sess.ps_udev);
  memcpy(w.sess.ps_udev, u[which].name, strlen(u[which].name));
  w.sess.ps_udev_len = static_cast<uint16_t>(strlen(u[which].name));
  w.sess.ps_uunit = u[which].unit;
}

void fail(const char *what) {
  fprintf(stderr, "pppoe_input_fuzz: %s\n", what);
  abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  const int64_t before = uma_zone_in_use(zone_mbuf);
  under((ctl >> 2) & 3);
  if (ctl & 0x10) w.session->ifl_status |= 0x2;
  else w.session->ifl_status &= ~0x2u;
  const int kind = ctl & 3;
  const uint32_t rcvif = kind == 0 ? w.ueth->ifl_index : kind == 1 ? w.uatm->ifl_index : w.session->ifl_index;
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, rcvif, nullptr);
  if (m != nullptr) {
    if (kind == 0) pppoe_control_input(w.ueth, m);
    else if (kind == 1) pppoe_control_input(w.uatm, m);
    else (void)pppoe_input(w.pp0, m);
  }
  if (ctl & 0x20) pppoeintr(nullptr);
  while (struct mbuf *x = ifq_dequeue(&pppoe_intrq)) m_freem(x);
  while (struct mbuf *x = ifq_dequeue(&sppp_intrq)) m_freem(x);
  if (uma_zone_in_use(zone_mbuf) != before) fail("a frame was not consumed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    build();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // pppoe_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  auto frame = [](uint8_t ctl, std::vector<uint8_t> pre, uint16_t type, bool tagged, size_t payload) {
    fuzz::Input p = {ctl};
    p.insert(p.end(), pre.begin(), pre.end());
    for (int i = 0; i < 12; i++) p.push_back(static_cast<uint8_t>(i));
    if (tagged) p.insert(p.end(), {0x81, 0x00, 0x00, 0x05});
    p.push_back(static_cast<uint8_t>(type >> 8));
    p.push_back(static_cast<uint8_t>(type));
    p.insert(p.end(), {0x11, 0x00, 0x00, 0x01, 0x00, 0x04, 0xc0, 0x21, 0x01, 0x01});
    p.resize(p.size() + payload, 0x5a);
    return p;
  };
  const std::vector<uint8_t> llc = {0, 0, 0, 0, 0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0, 0};
  const std::vector<uint8_t> llc_fcs = {0, 0, 0, 0, 0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x01, 0, 0};
  seeds.push_back(frame(0, {}, 0x8863, false, 10));
  seeds.push_back(frame(0, {}, 0x8863, true, 10));
  seeds.push_back(frame(1, {}, 0x8863, false, 0));
  seeds.push_back(frame(2, {}, 0x8864, false, 20));
  seeds.push_back(frame(2, {}, 0x8864, true, 20));
  seeds.push_back(frame(2 | 4, llc, 0x8864, false, 20));
  seeds.push_back(frame(2 | 4, llc_fcs, 0x8864, false, 20));
  seeds.push_back(frame(2 | 8, {}, 0x8864, false, 20));
  seeds.push_back(frame(2 | 12, {}, 0x8864, false, 20));
  seeds.push_back(frame(2 | 0x10, {}, 0x8864, false, 20));
  seeds.push_back(frame(3 | 0x20, {}, 0x8864, false, 20));
  seeds.push_back({2, 0x01});
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("pppoe_input_fuzz: %u inputs, %u delivered\n", rounds, delivered);
  return 0;
}
#endif
