// Fuzz target for the link-level addresses that IPv6 static neighbour
// route requests carry on a multipoint frame-relay unit.
//
// Input: a sequence of requests, each an op byte, a host byte and a record
// (its first byte its length as the request says; the record is handed
// over in a buffer of just that many bytes; a first byte 0xff sends no
// record at all). Afterwards nothing is half-built: every neighbour route
// is deleted again and the unit has no DLCI and no more next hops than
// before.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "../route/route_start.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "support/fr_units.h"
#include "net/if_fr.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet6/in6.h"
#include "netinet6/in6_frame.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

ifd_t dev;
ifl_t unit;
iff_t *family;
struct rtb *table;
unsigned base_nhs;
uint64_t routes_added;

int discard(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

void neighbour(uint8_t host, uint8_t out[16]) {
  const uint8_t net[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
  memcpy(out, net, 16);
  out[15] = host;
}

void setup() {
  mbuf_zones_start();
  route_layer_start(true);
  inet_start();
  static_locks_start();
  table = rt_table_get(AF_INET6_CODE, 0);
  snprintf(dev.ifd_name, IFD_NAMELEN, "%s", "fr-0/0/6");
  dev.ifd_index = 930;
  dev.ifd_mtu = 4470;
  dev.ifd_ops.output = discard;
  if (table == nullptr || ift_insert(&ifdevtable, &dev, dev.ifd_index) != 0) abort();
  ifd_add(&dev);
  unit.ifl_index = 930;
  unit.ifl_dev = &dev;
  ifl_add(&dev, &unit);
  if (itable32_insert(iftable[0], &unit, &unit.ifl_index) != 0) abort();
  iffconfig_req r{};
  r.ifr_af = AF_INET6_CODE;
  if (in6_fr_iffconfig(&unit, nullptr, IFOP_ADD, &r, &family, 0) != 0) abort();
  uint8_t local[16], subnet[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
  neighbour(1, local);
  ifa_t *out = nullptr;
  if (in6frame_ifarequest(family, IFOP_ADD, 64, subnet, 128, local, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0, &out) != 0)
    abort();
  base_nhs = in6frame_nh_count();
}

bool next_record(const uint8_t *&p, const uint8_t *end, std::vector<uint8_t> &rec) {
  if (p >= end) return false;
  size_t n = *p == 0 ? 1 : *p;
  rec.assign(n, 0);
  size_t have = static_cast<size_t>(end - p) < n ? static_cast<size_t>(end - p) : n;
  memcpy(rec.data(), p, have);
  p += have;
  return true;
}

void run(const uint8_t *p, size_t size) {
  const uint8_t *end = p + size;
  bool used[256] = {};
  std::vector<uint8_t> rec;
  while (end - p >= 2) {
    int op = 1 + p[0] % 3;
    uint8_t host = p[1];
    p += 2;
    bool none = p < end && *p == 0xff;
    if (!next_record(p, end, rec)) break;
    uint8_t addr[16];
    neighbour(host, addr);
    rtentry_t *rt = nullptr;
    int e = in6frame_rtrequest(table, op, 128, addr, 9, unit.ifl_index, 2, 0, none ? nullptr : rec.data(), &rt);
    if (e == 0 && op == IFOP_ADD) {
      used[host] = true;
      routes_added++;
    }
    if (e == 0 && op == IFOP_DELETE) used[host] = false;
  }
  for (int h = 0; h < 256; h++) {
    if (!used[h]) continue;
    uint8_t addr[16];
    neighbour(static_cast<uint8_t>(h), addr);
    rtentry_t *rt = nullptr;
    if (in6frame_rtrequest(table, IFOP_DELETE, 128, addr, 9, unit.ifl_index, 2, 0, nullptr, &rt) != 0) {
      fprintf(stderr, "in6_link_addr_fuzz: a neighbour route could not be deleted\n");
      abort();
    }
  }
  if (frunits::count(&unit) != 0 || in6frame_nh_count() != base_nhs) {
    fprintf(stderr, "in6_link_addr_fuzz: DLCIs or next hops left behind\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    setup();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // in6_link_addr_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  auto sdl = [](std::initializer_list<uint8_t> dlci) {
    fuzz::Input r = {0, 18, 0, 0, 0, 0, 0, 0, 32, 0, static_cast<uint8_t>(dlci.size()), 0};
    r.insert(r.end(), dlci);
    r[0] = static_cast<uint8_t>(r.size());
    return r;
  };
  auto put = [](fuzz::Input &s, uint8_t op, uint8_t arg, const fuzz::Input &rec) {
    s.push_back(op);
    s.push_back(arg);
    s.insert(s.end(), rec.begin(), rec.end());
  };
  // Adds with 2-, 3- and 4-byte DLCIs, a change, a refused 3-byte form, a
  // delete without a link-level address.
  fuzz::Input s;
  put(s, 0, 5, sdl({0x18, 0x41}));
  put(s, 0, 6, sdl({0x18, 0x40, 0x01}));
  put(s, 0, 7, sdl({0x18, 0x40, 0x00, 0x01}));
  put(s, 1, 5, sdl({0x1c, 0x41}));
  put(s, 0, 8, sdl({0x18, 0x40, 0x00}));
  put(s, 2, 6, {0xff});
  seeds.push_back(s);
  fuzz::replay(seeds, rounds, x, [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &in, uint32_t &r) { return fuzz::mutate(in, r, 1); });
  printf("in6_link_addr_fuzz: %u inputs, %llu neighbour routes added\n", rounds,
         static_cast<unsigned long long>(routes_added));
  return 0;
}
#endif
