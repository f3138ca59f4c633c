// Fuzz target for the routing socket's neighbour requests: link-level
// addresses of any length and content, with any op, flags, types and a
// neighbour inside or outside the unit's subnet, into nd6_rtrequest on an
// Ethernet-like IPv6 family with a subnet resolve route.
//
// Input: byte 0 the op (1-4), byte 1 the flag byte, byte 2 the next-hop
// type (low 2 bits) and route type (bit 2: 12, else 9), byte 3 the
// neighbour's last byte and bit 7 of byte 2 whether it lies outside the
// subnet; the rest is the link-level address (none when empty), in a
// block of exactly its size. Whatever they hold, the answer is 0 or one
// of the request's errno values, a host route left behind always carries
// a neighbour whose header is the address's MAC, and deleting every entry
// at the end leaves no next hop, route or packet behind.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "ifnet_fixture.h"
#include "mbuf/mbuf_zones.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_resolve.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/nd6.h"
#include "route_start.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("nd6_rtrequest_fuzz");
uint32_t total_runs, total_ok;
constexpr uint32_t kIfIndex = 5;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int out_free(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}
int l2len(iff_t *) { return 14; }

const struct iff_procs procs = {
    .nhfree = nd6_nhfree,
    .output = out_free,
    .getl2len = l2len,
};

// The layers start before the interface hierarchy is made: their start
// makes the family tables, which the hierarchy then uses rather than
// making tables of its own that the start would replace.
struct layers {
  layers() {
    if (hz <= 0) hz = 100;
    if (ncallout == 0) ncallout = 64;
    route_layer_start(true);
    mbuf_zones_start();
  }
};

struct world : layers {
  iftest::hierarchy h;
  struct rtb *rtb;
  world() {
    ifd_t *dev = h.device("ge-0/0/0", 5);
    dev->ifd_media.ifm_class = 3;
    iff_t *fam = h.family(h.unit(dev, 0, kIfIndex), IF_AF_INET6, 0);
    fam->iff_procs = &procs;
    rtb = rt_table_get(IF_AF_INET6, 0);
    static const struct rtr_parameters params = {128, 0, 0};
    const uint8_t net[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
    rtentry_t *subnet = rtr_add(rtb, 64, net, kIfIndex, 7, 0, nullptr, &params, nd6_resolve, nullptr);
    if (subnet == nullptr) abort();
    subnet->rt_nh->rnh_iff = fam;
  }
};

bool allowed(int e) {
  switch (e) {
    case 0: case EADDRNOTAVAIL: case EINVAL: case EDESTADDRREQ: case EOPNOTSUPP: case ENOMEM: return true;
    default: return false;
  }
}

void run(const uint8_t *data, size_t size) {
  // Kept to the end of the process, so that no destructor at exit cuts
  // the routes' records loose before the leak check looks.
  static world &w = *new world;
  input_log.set(data, size);
  if (size < 4 || size > 4 + 255) return;
  total_runs++;
  int op = 1 + data[0] % 4;
  uint8_t flags = data[1], nhtype = data[2] & 3, rtype = (data[2] & 4) ? 12 : 9;
  uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, uint8_t((data[2] & 0x80) ? 9 : 1)};
  addr[15] = data[3];
  size_t slen = size - 4;
  uint8_t *sdl = slen > 0 ? static_cast<uint8_t *>(malloc(slen)) : nullptr;
  if (sdl != nullptr) memcpy(sdl, data + 4, slen);
  // The checks read the address's own length byte: a block shorter than
  // 18 bytes that claims more is the request's reader's fault to catch,
  // so the block always holds what its length byte claims.
  if (sdl != nullptr && sdl[0] > slen) sdl[0] = uint8_t(slen);
  int64_t mbufs = uma_zone_in_use(zone_mbuf);
  rtentry_t *out = nullptr;
  int e = nd6_rtrequest(w.rtb, op, 128, addr, rtype, kIfIndex, nhtype, flags, sdl, &out);
  if (!allowed(e)) die("an errno the request does not give");
  if (e == 0) total_ok++;
  rtentry_t *rt = ip6_rtfind(addr, 12 * 16 + 9, kIfIndex, 0, 0, w.rtb);
  if (rt != nullptr && !nd6_is_neighbor_type(rt->rt_nh)) die("a host route without a neighbour");
  if (rt != nullptr && sdl != nullptr && e == 0 && op != 3) {
    const uint8_t *mac = nd6_rnh_mac(rt->rt_nh);
    if (mac == nullptr || memcmp(mac, sdl + 12 + sdl[9], 6) != 0) die("a neighbour without the request's MAC");
  }
  // Everything goes again: single-reference entries leave with their route.
  for (int l = 0; l < 2; l++)
    while (struct nd6nh *nd = ndnh_lists[l].head) nd6_free(nd, ND6_FREE_ROUTE);
  if (ip6_rtfind(addr, 12 * 16 + 9, kIfIndex, 0, 0, w.rtb) != nullptr) die("a host route left off every list");
  if (uma_zone_in_use(zone_mbuf) != mbufs) die("a packet kept");
  free(sdl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // nd6_rtrequest_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 5000);
  uint32_t x = fuzz::kSeed;
  auto seed = [](uint8_t op, uint8_t flags, uint8_t types, uint8_t alen, uint8_t nlen) {
    fuzz::Input s = {op, flags, types, 5};
    fuzz::Input sdl(size_t(18 + nlen), 0);
    sdl[0] = uint8_t(sdl.size());
    sdl[1] = 18;
    sdl[8] = 6;
    sdl[9] = nlen;
    sdl[10] = alen;
    for (int i = 0; i < 6; i++) sdl[size_t(12 + nlen + i)] = uint8_t(0x10 + i);
    s.insert(s.end(), sdl.begin(), sdl.end());
    return s;
  };
  const std::vector<fuzz::Input> seeds = {
      seed(1, 0x40, 2, 6, 0), seed(1, 0x00, 2, 6, 4), seed(2, 0x40, 2, 6, 0), seed(3, 0x40, 2, 6, 0),
      seed(1, 0x60, 0, 6, 0), seed(1, 0x40, 2, 8, 0), fuzz::Input{1, 0x40, 2, 5},
  };
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input s = fuzz::mutate(seeds[i % seeds.size()], x, 0, 40);
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("nd6_rtrequest_fuzz: %u inputs, %u taken\n", total_runs, total_ok);
  return 0;
}
#endif
