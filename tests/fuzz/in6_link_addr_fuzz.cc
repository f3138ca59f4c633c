// Fuzz target for the link-level addresses that IPv6 static neighbour
// route requests carry on multipoint frame-relay and ATM units.
//
// Input: byte 0 modulo 2 chooses the unit.
//   0: frame relay. The rest is a sequence of requests, each an op byte, a
//      host byte and a record (its first byte its length as the request
//      says; the record is handed over in a buffer of just that many bytes;
//      a first byte 0xff sends no record at all). Afterwards nothing is
//      half-built: every neighbour route is deleted again and the unit has
//      no DLCI and no more next hops than before.
//   1: ATM. Byte 1 is the neighbour's last address byte; the rest is the
//      link-level address (a zero-filled record of 256 bytes, so that any
//      length byte stays within it), added, changed to a fixed circuit and
//      deleted. A refused add leaves no route, circuit or next hop, and a
//      delete leaves none either.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the corpus and its seeds with seeded mutations, for ctest.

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
#include "net/if_atm.h"
#include "net/if_fr.h"
#include "net/if_vc.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet6/in6.h"
#include "netinet6/in6_atm.h"
#include "netinet6/in6_frame.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

ifd_t dev, atm_dev;
ifl_t unit, atm_unit;
iff_t *family, *atm_family;
struct rtb *table;
unsigned base_nhs;
uint64_t routes_added, atm_routes_added;

int discard(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

// The ATM device's operations: a 4-byte VC header kept whole, no overhead
// or encapsulation bytes of its own, circuits whose cookie is the VPCI in
// the capture layout and whose identifier is the VCI.
int op_hdr_len(ifd_t *) { return 4; }
int op_hdr_full(ifd_t *, ifl_t *, int) { return 1; }
int op_encap_build(ifd_t *, ifl_t *, int, uint8_t *, int kind, int *len) {
  if (kind == 2) *len = 0;
  return 0;
}
int op_vc_id(ifd_t *, int, int, const void *cookie, int, uint8_t *out) {
  memcpy(out, static_cast<const uint8_t *>(cookie) + 2, 2);
  return 0;
}
int op_vpci_action(ifl_t *, ifd_t *, uint32_t vpci, uint8_t *cookie, const uint8_t *, struct vpci_node *, int action) {
  if (action == ATM_VPCI_ADD) {
    cookie[0] = 0x02;
    cookie[1] = static_cast<uint8_t>(vpci >> 16);
    cookie[2] = static_cast<uint8_t>(vpci >> 8);
    cookie[3] = static_cast<uint8_t>(vpci);
  } else if (action == ATM_VPCI_INDEX) {
    for (int i = 0; i < 4; i++) cookie[i] = static_cast<uint8_t>(vpci >> (24 - 8 * i));
  }
  return 0;
}
const struct atm_ifd_ops atm_ops = {
    .hdr_len = op_hdr_len,
    .hdr_full = op_hdr_full,
    .encap_build = op_encap_build,
    .encap61_ok = nullptr,
    .capable = nullptr,
    .vc_notify = nullptr,
    .vc_id = op_vc_id,
    .vc_replicated = nullptr,
    .vpci_action = op_vpci_action,
};
struct aifd atm_rec;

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
  snprintf(atm_dev.ifd_name, IFD_NAMELEN, "%s", "at-0/0/6");
  atm_dev.ifd_index = 931;
  atm_dev.ifd_mtu = 1500;
  atm_dev.ifd_media_type = IFD_KIND_ATM;
  atm_dev.ifd_atm_ops = &atm_ops;
  atm_dev.ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&atm_rec);
  atm_dev.ifd_ops.output = discard;
  if (ift_insert(&ifdevtable, &atm_dev, atm_dev.ifd_index) != 0) abort();
  ifd_add(&atm_dev);
  atm_unit.ifl_index = 931;
  atm_unit.ifl_dev = &atm_dev;
  atm_unit.ifl_encap = 2;
  atm_unit.ifl_atm_cookie = 0x00010020;
  ifl_add(&atm_dev, &atm_unit);
  if (itable32_insert(iftable[0], &atm_unit, &atm_unit.ifl_index) != 0) abort();
  if (in6_atm_iffconfig(&atm_unit, nullptr, IFOP_ADD, &r, &atm_family, 0) != 0) abort();
  uint8_t atm_local[16], atm_subnet[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2};
  memcpy(atm_local, atm_subnet, 16);
  atm_local[15] = 1;
  if (in6_atm_ifarequest(atm_family, IFOP_ADD, 64, atm_subnet, 128, atm_local, 0, nullptr, 0, nullptr, 0, nullptr, 64,
                         0, &out) != 0)
    abort();
}

size_t atm_nexthops() {
  size_t n = 0;
  for (in6_atmnh *a = in6_atmnh_list; a != nullptr; a = a->a6nh_next) n++;
  return n;
}

size_t circuits(ifl_t *l) {
  size_t n = 0;
  for (struct ifvc *v = ifvc_findnext(l, nullptr); v != nullptr; v = ifvc_findnext(l, v)) n++;
  return n;
}

bool routed(struct rtb *rtb, const uint8_t *a) {
  rtentry_t *rt = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, 128, a, 0);
  return rt != nullptr && rt->rt_plen == 128;
}

void fail(const char *what) {
  fprintf(stderr, "in6_link_addr_fuzz: %s\n", what);
  abort();
}

void atm_request(const uint8_t *data, size_t size) {
  uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2};
  dst[15] = static_cast<uint8_t>(size > 1 ? data[1] : 2);
  uint8_t ll[256] = {};
  if (size > 2) memcpy(ll, data + 2, size - 2 > sizeof ll ? sizeof ll : size - 2);
  const uint8_t fixed[16] = {16, 18, 0, 0, 0, 0, 0, 0, 37, 0, 4, 0, 0x00, 0x01, 0x00, 0x77};
  size_t nh0 = atm_nexthops();
  uint32_t ifindex = atm_unit.ifl_index;
  rtentry_t *rt = nullptr;
  int e = in6_atm_rtrequest(table, IFOP_ADD, 128, dst, 9, ifindex, RNH_UNICAST, 0, ll, &rt);
  if (e != 0) {
    if (atm_nexthops() != nh0 || circuits(&atm_unit) != 0) fail("a refused add left a circuit or next hop");
    if (dst[15] != 1 && routed(table, dst)) fail("a refused add left a route");
    return;
  }
  atm_routes_added++;
  (void)in6_atm_rtrequest(table, IFOP_CHANGE, 128, dst, 9, ifindex, RNH_UNICAST, 0, fixed, &rt);
  if (circuits(&atm_unit) != 1) fail("a change left other than one circuit");
  if (in6_atm_rtrequest(table, IFOP_DELETE, 128, dst, 9, ifindex, RNH_UNICAST, 0, nullptr, nullptr) != 0)
    fail("the route could not be deleted");
  if (atm_nexthops() != nh0 || circuits(&atm_unit) != 0 || routed(table, dst)) fail("a delete left something");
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

void fr_requests(const uint8_t *p, size_t size) {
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

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  if (data[0] % 2 == 0) fr_requests(data + 1, size - 1);
  else atm_request(data, size);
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
  // in6_link_addr_fuzz [random inputs] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  if (argc > 2) fuzz::read_corpus(argv[2], seeds, false);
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
  fuzz::Input s = {0};
  put(s, 0, 5, sdl({0x18, 0x41}));
  put(s, 0, 6, sdl({0x18, 0x40, 0x01}));
  put(s, 0, 7, sdl({0x18, 0x40, 0x00, 0x01}));
  put(s, 1, 5, sdl({0x1c, 0x41}));
  put(s, 0, 8, sdl({0x18, 0x40, 0x00}));
  put(s, 2, 6, {0xff});
  seeds.push_back(s);
  // ATM circuits: a plain key, one with parameters and a selector, a short
  // address.
  seeds.push_back({1, 2, 16, 18, 0, 0, 0, 0, 0, 0, 37, 0, 4, 0, 0x00, 0x01, 0x00, 0x21});
  seeds.push_back({1, 3, 26, 18, 0, 0, 0, 0, 0, 0, 37, 0, 6, 8, 0x00, 0x01, 0x00, 0x22, 2, 0, 0, 0, 0, 0, 0, 0});
  seeds.push_back({1, 4, 15, 18, 0, 0, 0, 0, 0, 0, 37, 0, 3, 0, 0x00, 0x01, 0x00});
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x, [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &in, uint32_t &r) { return fuzz::mutate(in, r, 1); });
  printf("in6_link_addr_fuzz: %u inputs, %llu frame-relay and %llu ATM neighbour routes added\n", rounds,
         static_cast<unsigned long long>(routes_added), static_cast<unsigned long long>(atm_routes_added));
  return 0;
}
#endif
