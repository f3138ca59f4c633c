// Fuzz target for the link-level addresses and member records that the
// WAN families read from requests: neighbour route requests with their
// link-level address on a multipoint frame-relay unit, and the member
// records of the multilink member families on PPP and frame-relay links.
//
// Input: byte 0 chooses the reader (0 frame-relay neighbour routes, 1 the
// PPP member family, 2 the frame-relay member family). The rest is a
// sequence of requests, each an op byte, a host byte and a record (its
// first byte its length as the request says; the record is handed over in
// a buffer of just that many bytes).
//
// Afterwards nothing is half-built: every neighbour route is deleted again
// and the unit has no DLCI and no more next hops than before, and a member
// family that was refused leaves no family and no link id.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fuzz_replay.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_fr.h"
#include "net/if_ift.h"
#include "net/if_ml.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_frame.h"
#include "netinet/ml_member.h"
#include "sys/mbuf.h"

namespace {

struct link {
  ifd_t dev;
  ifl_t unit;
};
link links[3];  // 0 multipoint frame relay, 1 PPP member, 2 frame-relay member
iff_t *fr_family;
struct rtb *table;
unsigned base_nhs;
uint64_t routes_added, members_added;

int discard(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

void make(int i, const char *name) {
  link &l = links[i];
  snprintf(l.dev.ifd_name, IFD_NAMELEN, "%s", name);
  l.dev.ifd_index = static_cast<uint16_t>(920 + i);
  l.dev.ifd_mtu = 4470;
  l.dev.ifd_ops.output = discard;
  if (ift_insert(&ifdevtable, &l.dev, l.dev.ifd_index) != 0) abort();
  ifd_add(&l.dev);
  l.unit.ifl_index = 920 + static_cast<uint32_t>(i);
  l.unit.ifl_dev = &l.dev;
  ifl_add(&l.dev, &l.unit);
  if (itable32_insert(iftable[0], &l.unit, &l.unit.ifl_index) != 0) abort();
}

void setup() {
  mbuf_zones_start();
  inet_start();
  static_locks_start();
  table = rt_table_get(2, 0);
  make(0, "fr-0/0/0");
  make(1, "so-0/0/0");
  make(2, "fr-0/0/1");
  const uint8_t dlci3[4] = {0x18, 0x40, 0x01, 0};
  uint32_t w;
  memcpy(&w, dlci3, 4);
  if (fr_dlci_interim_set_unit(&links[0].unit, w) != 0) abort();
  iffconfig_req r{};
  r.ifr_af = 2;
  if (in_fr_iffconfig(&links[0].unit, nullptr, IFOP_ADD, &r, &fr_family, nullptr) != 0) abort();
  uint32_t local = 0x0100010a, subnet = 0x0000010a, bcast = 0xff00010a;  // 10.1.0.1, 10.1.0.0/24
  ifa_t *out = nullptr;
  if (inframe_ifarequest(fr_family, IFOP_ADD, 24, &subnet, 32, &local, 32, &bcast, 0, nullptr, 0, nullptr, 24, 0,
                         &out) != 0)
    abort();
  base_nhs = inframe_nh_count();
}

// The next record of the input: a buffer of exactly the length its first
// byte gives (at least one byte), or none when the input has run out.
bool next_record(const uint8_t *&p, const uint8_t *end, std::vector<uint8_t> &rec) {
  if (p >= end) return false;
  size_t n = *p == 0 ? 1 : *p;
  rec.assign(n, 0);
  size_t have = static_cast<size_t>(end - p) < n ? static_cast<size_t>(end - p) : n;
  memcpy(rec.data(), p, have);
  p += have;
  return true;
}

void fr_routes(const uint8_t *p, const uint8_t *end) {
  bool used[256] = {};
  std::vector<uint8_t> rec;
  while (end - p >= 2) {
    int op = 1 + p[0] % 3;
    uint8_t host = p[1];
    p += 2;
    bool none = p < end && *p == 0xff;  // no link-level address at all
    if (!next_record(p, end, rec)) break;
    uint32_t addr = 0x0000010a | static_cast<uint32_t>(host) << 24;
    rtentry_t *rt = nullptr;
    int e = inframe_rtrequest(table, op, 32, &addr, 9, links[0].unit.ifl_index, 2, 0, none ? nullptr : rec.data(), &rt);
    if (e == 0 && op == IFOP_ADD) {
      used[host] = true;
      routes_added++;
    }
    if (e == 0 && op == IFOP_DELETE) used[host] = false;
  }
  for (int h = 0; h < 256; h++) {
    if (!used[h]) continue;
    uint32_t addr = 0x0000010a | static_cast<uint32_t>(h) << 24;
    rtentry_t *rt = nullptr;
    if (inframe_rtrequest(table, IFOP_DELETE, 32, &addr, 9, links[0].unit.ifl_index, 2, 0, nullptr, &rt) != 0) {
      fprintf(stderr, "link_addr_fuzz: a neighbour route could not be deleted\n");
      abort();
    }
  }
  if (fr_dlci_interim_count(&links[0].unit) != 0 || inframe_nh_count() != base_nhs) {
    fprintf(stderr, "link_addr_fuzz: DLCIs or next hops left behind\n");
    abort();
  }
}

void members(int which, const uint8_t *p, const uint8_t *end) {
  ifl_t *l = &links[which].unit;
  auto config = which == 1 ? ml_sppp_iffconfig : ml_fr_iffconfig;
  iff_t *fam = nullptr;
  std::vector<uint8_t> rec;
  while (end - p >= 2) {
    int op = 1 + p[0] % 3;
    uint32_t mtu = p[1];
    p += 2;
    if (!next_record(p, end, rec)) break;
    iffconfig_req r{};
    r.ifr_af = which == 1 ? ML_FAMILY_MEMBER : ML_FAMILY_FR_MEMBER;
    r.ifr_mtu = mtu;
    r.ifr_addr = reinterpret_cast<struct sockaddr *>(rec.data());
    iff_t *out = nullptr;
    if (op == IFOP_ADD && fam != nullptr) continue;
    if (op != IFOP_ADD && fam == nullptr) continue;
    int e = config(l, fam, op, &r, &out, nullptr);
    if (op == IFOP_ADD) {
      if (e == 0) {
        fam = out;
        members_added++;
      } else if (out != nullptr || l->ifl_iffs != nullptr || ml_link_of(l)->ml_link_id != ML_LINK_NONE) {
        fprintf(stderr, "link_addr_fuzz: a refused member family left something\n");
        abort();
      }
    } else if (op == IFOP_DELETE) {
      fam = nullptr;
    }
  }
  if (fam != nullptr) {
    iff_t *out = nullptr;
    iffconfig_req r{};
    if (config(l, fam, IFOP_DELETE, &r, &out, nullptr) != 0) abort();
  }
  if (l->ifl_iffs != nullptr || ml_link_of(l)->ml_link_id != ML_LINK_NONE) {
    fprintf(stderr, "link_addr_fuzz: a deleted member family left something\n");
    abort();
  }
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  const uint8_t *p = data + 1, *end = data + size;
  switch (data[0]) {
    case 0: fr_routes(p, end); break;
    case 1: members(1, p, end); break;
    case 2: members(2, p, end); break;
    default: break;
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
  // link_addr_fuzz [random inputs]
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
  // Neighbour routes: adds with 2-, 3- and 4-byte DLCIs, a change, a
  // delete without a link-level address.
  fuzz::Input routes = {0};
  put(routes, 0, 5, sdl({0x18, 0x41}));
  put(routes, 0, 6, sdl({0x18, 0x40, 0x01}));
  put(routes, 1, 5, sdl({0x1c, 0x41}));
  put(routes, 0, 7, sdl({0x18, 0x40, 0x00, 0x01}));
  put(routes, 2, 6, {0xff});
  seeds.push_back(routes);
  // Member records naming bundle "lsq-0": add, change, delete; and one
  // whose multilink data runs past the record.
  fuzz::Input rec = {0, 18, 0, 0, 0, 0, 0, 0, 108, 3, 5, 0, 'a', 'b', 'c', 'l', 's', 'q', '-', '0'};
  rec.resize(12 + 3 + 17, 0);
  rec[12 + 3 + 15] = 5;
  rec[0] = static_cast<uint8_t>(rec.size());
  for (uint8_t which : {1, 2}) {
    fuzz::Input s = {which};
    put(s, 0, 0, rec);
    put(s, 1, 0, rec);
    put(s, 2, 0, {1});
    seeds.push_back(s);
    fuzz::Input bad = {which};
    fuzz::Input shortened = rec;
    shortened[0] = 30;
    shortened.resize(30);
    put(bad, 0, 0, shortened);
    seeds.push_back(bad);
  }
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r, 1); });
  printf("link_addr_fuzz: %u inputs, %llu neighbour routes and %llu member families added\n", rounds,
         static_cast<unsigned long long>(routes_added), static_cast<unsigned long long>(members_added));
  return 0;
}
#endif
