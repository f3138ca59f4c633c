// Fuzz target for VRRP output: whatever frame the VRRP daemon writes to
// its raw interface socket, sent through a plain Ethernet unit, an IRB
// unit whose bridge domain gives two tags, a unit of a tagged device with
// a VLAN record, a logical-tunnel unit, or an index no unit has.
//
// Input: byte 0 picks the unit (low 3 bits, 4 and above: none) and makes
// the device's output fail (bit 3); the rest is the frame.
//
// Every frame is consumed exactly once: afterwards no buffer is left, and
// a frame either reached one device's output or was refused with an error.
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
#include "net/if_ether.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/raw_if.h"
#include "netvpls/vpls_irb.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

extern "C" int vrrp_proto_output(struct mbuf *m, struct socket *so);

namespace {

struct world {
  ifd_t dev[4];
  ifl_t unit[4];
};
world w;
unsigned sent;
int fail_output;
const struct ether_vlan_rec kVlan = {0x8100, 1, 300, 0, 0};
const struct vpls_bridge_vtag kTags = {100, 200, 0x88a8, 0x8100};

int output(ifd_t *, struct mbuf *m) {
  m_freem(m);
  if (fail_output) return ENOBUFS;
  sent++;
  return 0;
}

}  // namespace

extern "C" {
void __wrap_netisr_schedule(int) {}
const struct ether_vlan_rec *__wrap_ether_ifl_vlan(const struct ifl *ifl) {
  return ifl == &w.unit[2] ? &kVlan : nullptr;
}
const struct vpls_bridge_vtag *__wrap_vpls_get_bridge_vtag_from_irb(const struct ifl *ifl, int *count) {
  *count = ifl == &w.unit[1] ? 2 : 0;
  return *count != 0 ? &kTags : nullptr;
}
}

namespace {

void build() {
  const uint16_t kinds[4] = {0, 80, 116, 0};
  for (int i = 0; i < 4; i++) {
    ifd_t *d = &w.dev[i];
    snprintf(d->ifd_name, IFD_NAMELEN, "ge-9/0/%d", i);
    d->ifd_kind = kinds[i];
    d->ifd_ops.output = output;
    ifl_t *l = &w.unit[i];
    l->ifl_dev = d;
    l->ifl_index = 901 + static_cast<uint32_t>(i);
    if (i == 3) l->ifl_link_type = 35;
    (void)itable32_insert(iftable[0], l, &l->ifl_index);
  }
}

void fail(const char *what) {
  fprintf(stderr, "vrrp_output_fuzz: %s\n", what);
  abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  const int64_t before = uma_zone_in_use(zone_mbuf);
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, 0, nullptr);
  if (m == nullptr) return;
  const unsigned pick = ctl & 7;
  RAW_IF_OUT_IFL(m) = pick < 4 ? w.unit[pick].ifl_index : 4242;
  fail_output = (ctl & 8) != 0;
  const unsigned s0 = sent;
  const int e = vrrp_proto_output(m, nullptr);
  if ((e == 0) != (sent - s0 == 1)) fail("a frame was both sent and refused, or neither");
  if (pick >= 4 && e != ENOENT) fail("an unknown unit was not refused");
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
  // vrrp_output_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  const fuzz::Input frame = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12, 0x00, 0x00, 0x5e, 0x00, 0x01, 0x07,
                             0x08, 0x00, 0x45, 0xc0, 0x00, 0x28, 0,    0,    0,    0,    0xff, 0x70};
  std::vector<fuzz::Input> seeds;
  for (uint8_t ctl : {0, 1, 2, 3, 4, 9}) {
    fuzz::Input p = {ctl};
    p.insert(p.end(), frame.begin(), frame.end());
    seeds.push_back(p);
  }
  seeds.push_back({1, 0x01, 0x00, 0x5e});  // shorter than the addresses
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("vrrp_output_fuzz: %u inputs, %u sent\n", rounds, sent);
  return 0;
}
#endif
