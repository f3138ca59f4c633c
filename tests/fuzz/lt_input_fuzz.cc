// Fuzz target for logical tunnel input: whatever the engine hands up on a
// frame-relay unit, an Ethernet unit, a unit of an encapsulation lt units do
// not carry, or no unit.
//
// Input: byte 0 picks the receiving index (low 2 bits: frame relay,
// Ethernet, kind 99, none); the rest is the frame.
//
// Every frame is consumed exactly once: afterwards no buffer is left, and it
// reached the frame-relay input, the Ethernet input or a refusal.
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
#include "net/if_lt.h"
#include "net/if_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

namespace {
uint32_t fr_frames, ether_frames;
}
extern "C" int __wrap_fr_input(ifd_t *, struct mbuf *m) {
  fr_frames++;
  m_freem(m);
  return 0;
}
extern "C" int __wrap_ether_input(struct ifd *, struct mbuf *m) {
  ether_frames++;
  m_freem(m);
  return 0;
}

namespace {

ifd_t dev;
struct lt_ifl unit[3];

void fail(const char *what) {
  fprintf(stderr, "lt_input_fuzz: %s\n", what);
  abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const unsigned pick = data[0] & 3;
  const uint32_t rcvif = pick < 3 ? unit[pick].lt_tu.tu_ifl.ifl_index : 4242;
  const int64_t before = uma_zone_in_use(zone_mbuf);
  const uint32_t reached_before = fr_frames + ether_frames;
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, rcvif, nullptr);
  if (m == nullptr) return;
  const int e = lt_input(&dev, m);
  const uint32_t reached = fr_frames + ether_frames - reached_before;
  if (reached > 1) fail("a frame reached two places");
  if ((e == 0) != (reached == 1)) fail("an accepted frame went nowhere, or a refused one somewhere");
  if (pick >= 2 && e == 0) fail("a frame of no carried unit was accepted");
  if (uma_zone_in_use(zone_mbuf) != before) fail("a frame was not consumed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    snprintf(dev.ifd_name, IFD_NAMELEN, "lt-0/1/0");
    if (lt_ifd_attach(&dev, 0) != 0) fail("attach");
    const uint8_t encaps[3] = {10, 14, 99};
    for (int i = 0; i < 3; i++) {
      ifl_t *l = &unit[i].lt_tu.tu_ifl;
      l->ifl_dev = &dev;
      l->ifl_index = 961 + static_cast<uint32_t>(i);
      l->ifl_subunit = static_cast<uint32_t>(i);
      l->ifl_link_type = LT_LINK_TYPE;
      l->ifl_kflags = IFLK_TUNNEL;
      l->ifl_encap = encaps[i];
      (void)itable32_insert(iftable[0], l, &l->ifl_index);
    }
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // lt_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  for (uint8_t ctl : {0, 1, 2, 3}) seeds.push_back({ctl, 0x18, 0x41, 0x03, 0xcc, 0x45, 0, 0, 20});
  seeds.push_back({0});
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("lt_input_fuzz: %u inputs, %u to frame relay, %u to Ethernet\n", rounds, fr_frames, ether_frames);
  return 0;
}
#endif
