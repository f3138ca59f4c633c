// Fuzz target for what IPv4 over Ethernet reads from outside: the
// unnumbered records of a family request's info block, and frames handed
// to Ethernet input (ARP to its queue, IPv4 to IPv4 input's entry, where a
// wrap takes them: IPv4 input has targets of its own, and no IPv4 thread
// runs here; the rest dropped).
//
// Input: the whole input is read once as an info block of records and once
// as a received frame.
//
// A donor record that is taken never has a prefix longer than an address;
// every frame is consumed; afterwards no buffer is left.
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
#include "net/if_ether.h"
#include "net/if_queue.h"
#include "libkern/itable.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/socket.h"
#include "net/if_var_req.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

// No software-interrupt thread runs here.
extern "C" void __wrap_netisr_schedule(int) {}
extern "C" void __wrap_ip_recv_input(struct mbuf *m) { m_freem(m); }

namespace {

// The frames arrive on unit 1 of this device, which carries IPv4.
ifd_t fuzz_dev;
ifl_t fuzz_unit;
iff_t fuzz_family;

void make_unit() {
  fuzz_dev.ifd_l2hdr_len = 14;
  fuzz_unit.ifl_index = 1;
  fuzz_unit.ifl_dev = &fuzz_dev;
  ifl_add(&fuzz_dev, &fuzz_unit);
  (void)itable32_insert(iftable[0], &fuzz_unit, &fuzz_unit.ifl_index);
  fuzz_family.iff_af = AF_INET;
  fuzz_family.iff_ifl = &fuzz_unit;
  fuzz_unit.ifl_iffs = &fuzz_family;
  (void)itable32_insert(iftable[AF_INET], &fuzz_family, &fuzz_unit.ifl_index);
}

void run(const uint8_t *data, size_t size) {
  std::vector<uint8_t> block(data, data + size);
  struct ifd_devinfo_buf info = {block.data(), static_cast<uint16_t>(size > 0xffff ? 0xffff : size), IFINFO_TLVS};
  iffconfig_req req{};
  req.ifr_info = &info;
  uint32_t donor = 0;
  uint8_t addr[4], pref = 0;
  uint16_t plen = 0;
  int found = in_ether_unnum_address(&req, &donor, addr, &plen, &pref);
  if (found >= 0 && plen > 32) {
    fprintf(stderr, "in_ether_fuzz: a prefix of %u bits was taken\n", plen);
    abort();
  }
  int64_t before = uma_zone_in_use(zone_mbuf);
  if (size > 0 && size <= 9216) {
    struct mbuf *m = m_devget(data, static_cast<int>(size), 0, 1, nullptr);
    if (m != nullptr) (void)ether_input(&fuzz_dev, m);
  }
  while (struct mbuf *q = ifq_dequeue(&arpintrq)) m_freem(q);
  if (uma_zone_in_use(zone_mbuf) != before) {
    fprintf(stderr, "in_ether_fuzz: a frame was not consumed\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    arpinit();
    make_unit();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // in_ether_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  // A donor record and a preferred byte; ARP, IPv4, tagged IPv4 frames.
  fuzz::Input donor(88, 0);
  const uint32_t dh = IN_ETHER_TLV_DONOR | 20u << 24, ph = IN_ETHER_TLV_PREFERRED | 2u << 24;
  memcpy(donor.data(), &dh, 4);
  donor[4] = 7;
  donor[68] = 24;
  donor[70] = 3;
  donor[72] = 10;
  memcpy(donor.data() + 80, &ph, 4);
  seeds.push_back(donor);
  for (uint16_t type : {0x0806, 0x0800, 0x8100}) {
    fuzz::Input f(64, 0);
    f[12] = static_cast<uint8_t>(type >> 8);
    f[13] = static_cast<uint8_t>(type);
    f[14] = 0x45;
    f[16] = 0x08;
    f[17] = 0x06;
    seeds.push_back(f);
  }
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x, [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("in_ether_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
