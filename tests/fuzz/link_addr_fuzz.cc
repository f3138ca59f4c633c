// Fuzz target for the link-level addresses that route requests of the
// point-to-point and circuit link families read from outside.
//
// Input: the first byte chooses the request; the second is the neighbour's
// last address octet; the rest is the link-level address (a zero-filled
// record of 256 bytes, so that any length byte stays within it).
//   3: an ATM circuit route added, then deleted;
//   4: an ATM circuit route added with a fixed address, changed to the
//      input's, then deleted;
//   5: an ATM circuit route added with the input's address and changed
//      back to a fixed one, then deleted.
//
// Whatever the address, a refused request leaves no route, circuit or next
// hop behind, and a delete leaves none either.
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
#include "net/if_atm.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_atm.h"
#include "netinet/in_var.h"
#include "sys/socket.h"

namespace {

// ---- ATM circuit routes ----

struct atm_bed {
  ifd_t ifd;
  ifl_t ifl;
  iff_t *iff = nullptr;
  struct rtb *rtb = nullptr;
};

atm_bed *atm_start() {
  static atm_bed bed;
  memset(&bed.ifd, 0, sizeof bed.ifd);
  memset(&bed.ifl, 0, sizeof bed.ifl);
  snprintf(bed.ifd.ifd_name, IFD_NAMELEN, "at-0/0/0");
  bed.ifd.ifd_index = 250;
  bed.ifd.ifd_mtu = 1500;
  bed.ifd.ifd_media_type = IFD_KIND_ATM;
  if (ift_insert(&ifdevtable, &bed.ifd, bed.ifd.ifd_index) != 0) abort();
  ifd_add(&bed.ifd);
  bed.ifl.ifl_index = 900;
  bed.ifl.ifl_dev = &bed.ifd;
  bed.ifl.ifl_encap = IN_ATM_ENCAP_SNAP;
  bed.ifl.ifl_atm_cookie = 0x00010020;
  ifl_add(&bed.ifd, &bed.ifl);
  if (itable32_insert(iftable[0], &bed.ifl, &bed.ifl.ifl_index) != 0) abort();
  iffconfig_req r{};
  r.ifr_af = AF_INET;
  if (in_atm_iffconfig(&bed.ifl, nullptr, IFOP_ADD, &r, &bed.iff, nullptr) != 0) abort();
  uint8_t local[4] = {10, 1, 1, 1}, net[4] = {10, 1, 1, 0}, bcast[4] = {10, 1, 1, 255};
  ifa_t *ifa = nullptr;
  if (in_atm_ifarequest(bed.iff, IFOP_ADD, 24, net, 32, local, 32, bcast, 0, nullptr, 0, nullptr, 24, 0, &ifa) != 0)
    abort();
  bed.rtb = rt_table_get(AF_INET_CODE, 0);
  return &bed;
}

size_t nexthops() {
  size_t n = 0;
  for (atmnh *a = in_atmnh_list; a != nullptr; a = a->anh_next) n++;
  return n;
}

size_t circuits(ifl_t *l) {
  size_t n = 0;
  for (struct ifvc *v = ifvc_findnext(l, nullptr); v != nullptr; v = ifvc_findnext(l, v)) n++;
  return n;
}

bool routed(struct rtb *rtb, const uint8_t *a) {
  rtentry_t *rt = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, 32, a, 0);
  return rt != nullptr && rt->rt_plen == 32 && memcmp(rt->rt_prefix, a, 4) == 0;
}

void fail(const char *what) {
  fprintf(stderr, "link_addr_fuzz: %s\n", what);
  abort();
}

void atm_request(int kind, const uint8_t *data, size_t size) {
  static atm_bed *bed = atm_start();
  uint8_t dst[4] = {10, 1, 1, static_cast<uint8_t>(size > 1 ? data[1] : 2)};
  uint8_t ll[256] = {};
  if (size > 2) memcpy(ll, data + 2, size - 2 > sizeof ll ? sizeof ll : size - 2);
  // A well-formed address of another circuit.
  const uint8_t fixed[16] = {16, 18, 0, 0, 0, 0, 0, 0, 37, 0, 4, 0, 0x00, 0x01, 0x00, 0x77};
  size_t nh0 = nexthops();
  uint32_t ifindex = bed->ifl.ifl_index;
  rtentry_t *rt = nullptr;
  const uint8_t *first = kind == 4 ? fixed : ll;
  int e = in_atm_rtrequest(bed->rtb, IFOP_ADD, 32, dst, 9, ifindex, RNH_UNICAST, 0, first, &rt);
  if (e != 0) {
    if (nexthops() != nh0 || circuits(&bed->ifl) != 0) fail("a refused add left a circuit or next hop");
    if (dst[3] != 1 && dst[3] != 0 && dst[3] != 255 && routed(bed->rtb, dst)) fail("a refused add left a route");
    return;
  }
  if (kind != 3) {
    const uint8_t *second = kind == 4 ? ll : fixed;
    (void)in_atm_rtrequest(bed->rtb, IFOP_CHANGE, 32, dst, 9, ifindex, RNH_UNICAST, 0, second, &rt);
    if (circuits(&bed->ifl) != 1) fail("a change left other than one circuit");
  }
  if (in_atm_rtrequest(bed->rtb, IFOP_DELETE, 32, dst, 9, ifindex, RNH_UNICAST, 0, nullptr, nullptr) != 0)
    fail("the route could not be deleted");
  if (nexthops() != nh0 || circuits(&bed->ifl) != 0 || routed(bed->rtb, dst)) fail("a delete left something");
}

void run(const uint8_t *data, size_t size) {
  if (size == 0) return;
  switch (data[0] % 9) {
    case 3: atm_request(3, data, size); break;
    case 4: atm_request(4, data, size); break;
    case 5: atm_request(5, data, size); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // link_addr_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  // A well-formed circuit address with parameters and with a selector,
  // for each ATM request.
  for (uint8_t kind : {3, 4, 5}) {
    fuzz::Input plain = {kind, 2, 20, 18, 0, 0, 0, 0, 0, 0, 37, 0, 8, 0, 0x00, 0x01, 0x00, 0x21, 2, 0, 0, 0};
    fuzz::Input sel = {kind, 3, 24, 18, 0, 0, 0, 0, 0, 0, 37, 0, 4, 8, 0x00, 0x01, 0x00, 0x22, 0, 1, 0, 1, 0, 0, 0, 0};
    seeds.push_back(plain);
    seeds.push_back(sel);
  }
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("link_addr_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
