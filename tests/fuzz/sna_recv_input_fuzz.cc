// Fuzz target for SNA input on Ethernet units: whatever frame the
// Ethernet input hands over, on an LLC2 unit, on a unit without LLC2, or
// on none, with the SNA queue open or full.
//
// Input: byte 0 picks the unit (low 2 bits) and fills the queue first
// (bit 2); the rest is the frame.
//
// Every frame is consumed exactly once: afterwards no buffer is left
// outside the queue, and the frame was queued, counted as a queue drop or
// an unknown protocol, or dropped for its length or its unit.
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
#include "net/if_ethersubr_ext.h"
#include "net/if_llc2.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "vm/uma_int.h"

extern "C" void __wrap_netisr_schedule(int) {}

namespace {

ifd_t dev;
ifl_t llc2, plain;

void fail(const char *what) {
  fprintf(stderr, "sna_recv_input_fuzz: %s\n", what);
  abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t ctl = data[0];
  ifl_t *units[4] = {&llc2, &plain, nullptr, &llc2};
  sna_intrq.ifq_maxpkts = (ctl & 4) ? 0 : 8;
  const int64_t before = uma_zone_in_use(zone_mbuf);
  const uint64_t np0 = dev.ifd_input_noproto;
  const uint32_t q0 = sna_intrq.ifq_npkts, d0 = sna_intrq.ifq_drops;
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, 0, nullptr);
  if (m == nullptr) return;
  sna_recv_input(units[ctl & 3], m);
  const uint64_t counted = (dev.ifd_input_noproto - np0) + (sna_intrq.ifq_npkts - q0) + (sna_intrq.ifq_drops - d0);
  if (counted > 1) fail("a frame was counted twice");
  const bool queued = sna_intrq.ifq_npkts != q0;
  if (queued && (units[ctl & 3] != &llc2 || size - 1 < 15)) fail("a frame was queued that should not be");
  while (struct mbuf *x = ifq_dequeue(&sna_intrq)) m_freem(x);
  if (uma_zone_in_use(zone_mbuf) != before) fail("a frame was not consumed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    snprintf(dev.ifd_name, IFD_NAMELEN, "ge-8/0/0");
    llc2.ifl_dev = plain.ifl_dev = &dev;
    llc2.ifl_status = IFL_LLC2;
    if (!mtx_initialized(&sna_intrq.ifq_mtx)) mtx_init(&sna_intrq.ifq_mtx, "fuzz queue", nullptr, MTX_DEF);
    sna_intrq.ifq_maxlen = 1 << 20;
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // sna_recv_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  const fuzz::Input frame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x80, 0xd5, 0x04, 0x04, 0x03, 1, 2};
  std::vector<fuzz::Input> seeds;
  for (uint8_t ctl : {0, 1, 2, 4}) {
    fuzz::Input p = {ctl};
    p.insert(p.end(), frame.begin(), frame.end());
    seeds.push_back(p);
  }
  seeds.push_back({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x80, 0xd5});  // 14 bytes
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("sna_recv_input_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
