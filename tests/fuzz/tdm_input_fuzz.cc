// Fuzz target for TDM input: whatever a channelised circuit hands up, on a
// cross-connect unit, on a unit of another encapsulation, on a down unit,
// on a down device, or on no unit.
//
// Input: byte 0 picks the device and receiving index (low 2 bits) and
// takes the device down (bit 2); the rest is the frame.
//
// Every frame is consumed exactly once: afterwards no buffer is left, and
// it reached the cross-connect layer, a device drop, or a refusal.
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
#include "net/if_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

extern "C" int tdm_input_packet(ifd_t *ifd, struct mbuf *m);
// Frames the TDM layer hands to the cross-connect, counted on their way.
uint32_t ccc_tdm_frames;
extern "C" int __real_ccc_tdm_input(ifl_t *ifl, struct mbuf *m, int arg);
extern "C" int __wrap_ccc_tdm_input(ifl_t *ifl, struct mbuf *m, int arg) {
  ccc_tdm_frames++;
  return __real_ccc_tdm_input(ifl, m, arg);
}
extern "C" void __wrap_netisr_schedule(int) {}

namespace {

ifd_t dev[3];
ifl_t unit[3];
uint8_t stats[3][IFD_STATS_SIZE];

void fail(const char *what) {
  fprintf(stderr, "tdm_input_fuzz: %s\n", what);
  abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  const unsigned pick = ctl & 3;
  ifd_t *d = &dev[pick < 3 ? pick : 0];
  const uint32_t rcvif = pick < 3 ? unit[pick].ifl_index : 4242;
  d->ifd_flags = (ctl & 4) ? 0x1 : 0;
  const int64_t before = uma_zone_in_use(zone_mbuf);
  const uint64_t drops = d->ifd_input_noproto;
  const uint32_t taken = ccc_tdm_frames;
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, rcvif, nullptr);
  if (m == nullptr) return;
  const int e = tdm_input_packet(d, m);
  const uint64_t reached = (d->ifd_input_noproto - drops) + (ccc_tdm_frames - taken);
  if (reached > 1) fail("a frame reached two places");
  if (e == 0 && reached == 0 && !(ctl & 4)) fail("an accepted frame went nowhere");
  if (uma_zone_in_use(zone_mbuf) != before) fail("a frame was not consumed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    const uint8_t encaps[3] = {73, 12, 74};
    for (int i = 0; i < 3; i++) {
      snprintf(dev[i].ifd_name, IFD_NAMELEN, "t1-7/0/%d", i);
      unit[i].ifl_dev = &dev[i];
      unit[i].ifl_index = 951 + static_cast<uint32_t>(i);
      unit[i].ifl_encap = encaps[i];
      unit[i].ifl_stats = stats[i];
      (void)itable32_insert(iftable[0], &unit[i], &unit[i].ifl_index);
    }
    unit[2].ifl_status = 0x8;  // link down
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // tdm_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  for (uint8_t ctl : {0, 1, 2, 3, 4}) seeds.push_back({ctl, 0x0f, 0x00, 0x08, 0x00, 0x45, 0, 0, 20});
  seeds.push_back({0});
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("tdm_input_fuzz: %u inputs, %u cross-connected\n", rounds, ccc_tdm_frames);
  return 0;
}
#endif
