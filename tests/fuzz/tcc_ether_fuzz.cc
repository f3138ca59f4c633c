// Fuzz target for the translational cross-connect's input: whatever
// Ethernet input hands it for an untagged, a singly tagged and a doubly
// tagged unit (ARP requests and replies, OAM frames, anything else), and
// the frames of the cross-connect input on a unit with its route.
//
// Input: byte 0 picks the unit (low 2 bits; 3 is the cross-connect unit)
// and, with bit 2, a static MAC in place of learning; the rest is the frame.
//
// Every frame is consumed once: no buffer is left after each input, and
// ASan sees no second release.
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
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ethoam.h"
#include "net/if_ift.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netccc/ccc.h"
#include "netccc/tcc_ether.h"
#include "nettag/tag_var.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "vm/uma_int.h"

namespace {

const struct ether_vlan_rec kOne = {.evr_tpid = 0x8100, .evr_ntags = 1, .evr_vid = 5, .evr_tpid2 = 0, .evr_vid2 = 0};
const struct ether_vlan_rec kTwo = {.evr_tpid = 0x88a8, .evr_ntags = 2, .evr_vid = 7, .evr_tpid2 = 0x8100,
                                    .evr_vid2 = 9};
ifl_t units[4];
constexpr uint32_t kLocal = 0x0a000001, kRemote = 0x0a000002;

}  // namespace

extern "C" {
void __wrap_netisr_schedule(int) {}
const struct ether_vlan_rec *__wrap_ether_ifl_vlan(const struct ifl *ifl) {
  return ifl == &units[1] ? &kOne : ifl == &units[2] ? &kTwo : nullptr;
}
}

namespace {

struct dev_rec {
  ifd_t ifd;
  uint8_t sdl[SDL_DATA + 6];
} dev;
unsigned sent, inputs;
int64_t baseline;
iff_t *families[3];

int sink(ifd_t *, struct mbuf *m) {
  sent++;
  m_freem(m);
  return 0;
}

void family(ifl_t *l, bool static_mac) {
  iff_t *out = nullptr;
  if (families[l - units] != nullptr &&
      tcc_ether_iffconfig(l, families[l - units], IFOP_DELETE, nullptr, &out, nullptr) != 0)
    abort();
  uint8_t rec[CCC_ADDR_LEN] = {CCC_ADDR_LEN};
  memcpy(rec + 12, &kRemote, 4);
  memcpy(rec + 16, &kLocal, 4);
  if (static_mac) rec[25] = 0x42;
  iffconfig_req r{};
  r.ifr_af = TCC_AF;
  r.ifr_addr = reinterpret_cast<struct sockaddr *>(rec);
  if (tcc_ether_iffconfig(l, nullptr, IFOP_ADD, &r, &families[l - units], nullptr) != 0) abort();
}

void build() {
  if (lr_get_default_rtb(0, AF_TAG) == nullptr) tag_init();
  ethoam_init(nullptr);
  snprintf(dev.ifd.ifd_name, IFD_NAMELEN, "ge-0/0/0");
  dev.ifd.ifd_index = 401;
  dev.ifd.ifd_mtu = 1514;
  dev.ifd.ifd_l2hdr_len = 22;
  dev.ifd.ifd_media.ifd_link = 6;
  dev.sdl[0] = sizeof dev.sdl;
  dev.sdl[1] = 18;
  dev.sdl[SDL_ALEN] = 6;
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
  memcpy(dev.sdl + SDL_DATA, mac, 6);
  dev.ifd.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(dev.sdl);
  dev.ifd.ifd_ops.output = sink;
  if (ift_insert(&ifdevtable, &dev.ifd, dev.ifd.ifd_index) != 0) abort();
  ifd_add(&dev.ifd);
  for (uint32_t i = 0; i < 4; i++) {
    ifl_t &l = units[i];
    l.ifl_subunit = i;
    l.ifl_index = 811 + i;
    l.ifl_dev = &dev.ifd;
    ifl_add(&dev.ifd, &l);
    if (itable32_insert(iftable[0], &l, &l.ifl_index) != 0) abort();
    if (i < 3) family(&l, false);
  }
  // The cross-connect unit switches its frames to the first unit's family.
  iffconfig_req r{};
  r.ifr_af = CCC_AF;
  iff_t *x = nullptr;
  if (ccc_ether_iffconfig(&units[3], nullptr, IFOP_ADD, &r, &x, nullptr) != 0) abort();
  rnh_t *nh = nullptr;
  if (families[0]->iff_procs->nhrequest(nullptr, families[0], RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr,
                                        &nh) != 0)
    abort();
  const uint16_t k = ccc_key(units[3].ifl_index);
  uint8_t key[8] = {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
  if (rt_add(lr_get_default_rtb(0, AF_TAG), CCC_KEY_PLEN, key, 0, RTT_USER, 0, 0, nh, nullptr) == nullptr) abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  const uint8_t kind = data[0];
  ifl_t *l = &units[kind & 3];
  if (l != &units[3] && (kind & 4)) family(l, true);
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, l->ifl_index, nullptr);
  if (m == nullptr) return;
  if (l == &units[3]) (void)ccc_ether_input(l, m);
  else (void)tcc_ether_input(l, m);
  while (struct mbuf *q = ifq_dequeue(&ethoam_lfm_intrq)) m_freem(q);
  if (l != &units[3] && (kind & 4)) family(l, false);
  if (++inputs % 16 != 0) return;
  int64_t now = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust);
  if (now != baseline) {
    fprintf(stderr, "tcc_ether_fuzz: a frame was not consumed\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    build();
    static uint8_t big[9216];
    m_freem(m_devget(big, sizeof big, 0, 0, nullptr));
    baseline = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust);
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {

fuzz::Input frame(uint8_t sel, std::initializer_list<uint8_t> tags, uint16_t type, const std::vector<uint8_t> &body) {
  fuzz::Input f = {sel, 0x02, 0, 0, 0, 0, 1, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  f.insert(f.end(), tags);
  f.insert(f.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)});
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
std::vector<uint8_t> arp(uint8_t op, uint32_t spa, uint32_t tpa) {
  std::vector<uint8_t> a = {0, 1, 8, 0, 6, 4, 0, op, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (int s = 24; s >= 0; s -= 8) a.push_back(static_cast<uint8_t>(spa >> s));
  a.insert(a.end(), 6, 0);
  for (int s = 24; s >= 0; s -= 8) a.push_back(static_cast<uint8_t>(tpa >> s));
  return a;
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 8000);
  uint32_t x = fuzz::kSeed;
  (void)LLVMFuzzerTestOneInput(nullptr, 0);
  std::vector<fuzz::Input> seeds;
  for (uint8_t op : {1, 2}) {
    seeds.push_back(frame(0, {}, 0x0806, arp(op, kRemote, kLocal)));
    seeds.push_back(frame(4, {}, 0x0806, arp(op, kRemote, kLocal)));
    seeds.push_back(frame(1, {0x81, 0x00, 0x00, 0x05}, 0x0806, arp(op, kRemote, kLocal)));
    seeds.push_back(frame(2, {0x88, 0xa8, 0x00, 0x07, 0x81, 0x00, 0x00, 0x09}, 0x0806, arp(op, kRemote, kLocal)));
  }
  seeds.push_back(frame(0, {}, 0x8809, {3, 0, 0, 0}));
  seeds.push_back(frame(3, {}, 0x0800, std::vector<uint8_t>(40, 0x45)));
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("tcc_ether_fuzz: %u inputs, %u frames sent\n", rounds, sent);
  return 0;
}
#endif
