// Fuzz target for the input of virtual-tunnel units: whatever the engines
// hand up on a vt device, for a unit with a VPLS family, a unit without
// one and no unit at all, on a platform with implicit VLANs or without.
//
// Input: byte 0 picks the unit (low 2 bits: 0 with VPLS, 1 without, 2 and
// 3 none) and the platform (bit 2: implicit VLANs); the rest is the frame.
//
// Every frame is consumed exactly once: afterwards no buffer is left. A
// frame of the VPLS unit on the implicit-VLAN platform reaches Ethernet
// input once and VPLS input as a copy once; any other frame is counted as
// one device drop and reaches neither.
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
#include "mbuf/mbuf_zones.h"
#include "net/if_ethersubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_vt.h"
#include "platform/qrv_prodinfo.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "vm/uma_int.h"

namespace {
unsigned to_ether, to_vpls;
}  // namespace

extern "C" {
void __wrap_netisr_schedule(int) {}
int __wrap_ether_input(ifd_t *, struct mbuf *m) {
  to_ether++;
  m_freem(m);
  return 0;
}
void __wrap_vpls_recv_input(struct mbuf *m) {
  to_vpls++;
  m_freem(m);
}
}

namespace {

struct world {
  struct ether_ifd dev;
  ifl_t *unit[2];
  iff_t vpls;
};
world w;

void build() {
  strcpy(w.dev.ed_ifd.ifd_name, "vt-0/0/0");
  ifd_add(&w.dev.ed_ifd);
  for (uint32_t i = 0; i < 2; i++) {
    iflconfig_req r{};
    r.ilr_subunit = i;
    if (vpn_tun_iflconfig(&w.dev.ed_ifd, nullptr, IFOP_ADD, &r, &w.unit[i]) != 0) abort();
  }
  w.vpls.iff_af = AF_VPLS;
  w.vpls.iff_ifl = w.unit[0];
  iff_add(w.unit[0], &w.vpls);
}

void fail(const char *what) {
  fprintf(stderr, "vpn_tun_input_fuzz: %s\n", what);
  abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  const int pick = ctl & 3;
  const bool implicit = (ctl & 4) != 0;
  const uint32_t rcvif = pick < 2 ? w.unit[pick]->ifl_index : 54321;
  const int product = qrv_product_type;
  if (implicit) qrv_product_type = 21;
  const int64_t before = uma_zone_in_use(zone_mbuf);
  const uint32_t d0 = w.dev.ed_ifd.ifd_input_noifl;
  const unsigned e0 = to_ether, v0 = to_vpls;
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, rcvif, nullptr);
  if (m != nullptr) vpn_tun_iflinput(&w.dev.ed_ifd, m);
  qrv_product_type = product;
  if (m != nullptr) {
    const bool absorbed = pick == 0 && implicit;
    const unsigned drops = w.dev.ed_ifd.ifd_input_noifl - d0;
    if (absorbed && (to_ether - e0 != 1 || to_vpls - v0 != 1 || drops != 0)) fail("an absorbed frame went astray");
    if (!absorbed && (to_ether != e0 || to_vpls != v0 || drops != 1)) fail("a refused frame was not one drop");
  }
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
  // vpn_tun_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  for (uint8_t ctl = 0; ctl < 8; ctl++) {
    fuzz::Input f = {ctl, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00};
    f.resize(f.size() + 40, 0x45);
    seeds.push_back(f);
  }
  seeds.push_back({4});
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("vpn_tun_input_fuzz: %u inputs, %u to Ethernet, %u to VPLS\n", rounds, to_ether, to_vpls);
  return 0;
}
#endif
