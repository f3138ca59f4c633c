// Fuzz target for the link-level addresses and member records that the
// WAN families read from requests: neighbour route requests with their
// link-level address on a multipoint frame-relay unit, and the member
// records of the multilink member families on PPP and frame-relay links.
//
// Input: byte 0 modulo 9 chooses the reader.
//   0-2: frame-relay neighbour routes, the PPP member family, the
//        frame-relay member family. The rest is a sequence of requests,
//        each an op byte, a host byte and a record (its first byte its
//        length as the request says; the record is handed over in a buffer
//        of just that many bytes). Afterwards nothing is half-built: every
//        neighbour route is deleted again and the unit has no DLCI and no
//        more next hops than before, and a member family that was refused
//        leaves no family and no link id.
//   3-5: ATM circuit routes. Byte 1 is the neighbour's last address octet;
//        the rest is the link-level address (a zero-filled record of 256
//        bytes, so that any length byte stays within it). 3: a route added,
//        then deleted; 4: added with a fixed address, changed to the
//        input's, then deleted; 5: added with the input's address, changed
//        back to a fixed one, then deleted. A refused request leaves no
//        route, circuit or next hop behind, and a delete leaves none either.
//   6-8: st circuit routes (6 plain, 7 with the subnet's address withdrawn
//        and made again at the end, 8 with the replication records read
//        after every request), the requests as for 0. Afterwards every
//        circuit route is deleted again (or went with the address), and the
//        unit has no circuit left.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "atm_test_dev.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "support/fr_units.h"
#include "net/if_atm.h"
#include "net/if_fr.h"
#include "net/if_ift.h"
#include "net/if_ml.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_atm.h"
#include "netinet/in_frame.h"
#include "netinet/in_st.h"
#include "netinet/in_var.h"
#include "netinet/ml_member.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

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
  ml_member_set_link_id(&l.unit, ML_LINK_NONE);  // not a bundle's member yet
  ifl_add(&l.dev, &l.unit);
  if (itable32_insert(iftable[0], &l.unit, &l.unit.ifl_index) != 0) abort();
}

void st_setup();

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
  if (frunits::set_unit_dlci(&links[0].unit, w) != 0) abort();
  iffconfig_req r{};
  r.ifr_af = 2;
  if (in_fr_iffconfig(&links[0].unit, nullptr, IFOP_ADD, &r, &fr_family, nullptr) != 0) abort();
  uint32_t local = 0x0100010a, subnet = 0x0000010a, bcast = 0xff00010a;  // 10.1.0.1, 10.1.0.0/24
  ifa_t *out = nullptr;
  if (inframe_ifarequest(fr_family, IFOP_ADD, 24, &subnet, 32, &local, 32, &bcast, 0, nullptr, 0, nullptr, 24, 0,
                         &out) != 0)
    abort();
  base_nhs = inframe_nh_count();
  st_setup();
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
  if (frunits::count(&links[0].unit) != 0 || inframe_nh_count() != base_nhs) {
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
      } else if (out != nullptr || l->ifl_iffs != nullptr || ml_member_link_id(l) != ML_LINK_NONE) {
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
  if (l->ifl_iffs != nullptr || ml_member_link_id(l) != ML_LINK_NONE) {
    fprintf(stderr, "link_addr_fuzz: a deleted member family left something\n");
    abort();
  }
}

// ---- st circuit routes ----

struct st_unit {
  ifd_t dev;
  ifl_t unit;
  iff_t *family;
};
st_unit st;
struct rtb *st_table;
uint64_t st_routes_added;
const uint32_t kStLocal = 0x0100050a, kStNet = 0x0000050a;  // 10.5.0.1 in 10.5.0.0/24

int st_discard(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

int st_address(int op) {
  uint32_t local = kStLocal, net = kStNet;
  ifa_t *out = nullptr;
  return in_st_ifarequest(st.family, op, 24, &net, 32, &local, 0, nullptr, 0, nullptr, 0, nullptr, 24, 0, &out);
}

void st_setup() {
  st_table = rt_table_get(2, 0);
  snprintf(st.dev.ifd_name, IFD_NAMELEN, "%s", "st0");
  st.dev.ifd_index = 930;
  st.dev.ifd_mtu = 9000;
  st.dev.ifd_ops.output = st_discard;
  if (ift_insert(&ifdevtable, &st.dev, st.dev.ifd_index) != 0) abort();
  ifd_add(&st.dev);
  st.unit.ifl_index = 930;
  st.unit.ifl_dev = &st.dev;
  ifl_add(&st.dev, &st.unit);
  if (itable32_insert(iftable[0], &st.unit, &st.unit.ifl_index) != 0) abort();
  iffconfig_req r{};
  r.ifr_af = 2;
  if (in_st_iffconfig(&st.unit, nullptr, IFOP_ADD, &r, &st.family, nullptr) != 0) abort();
  if (st_address(IFOP_ADD) != 0) abort();
}

uint32_t st_host(uint8_t host) { return kStNet | static_cast<uint32_t>(host) << 24; }

void st_check_replication(const bool used[256]) {
  for (int h = 0; h < 256; h++) {
    if (!used[h]) continue;
    uint32_t addr = st_host(static_cast<uint8_t>(h));
    rtentry_t *rt = st_table->rtb_ops->rn_match(st_table, RNM_HEAD, 32, &addr, 0);
    void *rec = nullptr;
    if (rt == nullptr || rt->rt_plen != 32 || in_st_getrewrite(rt->rt_nh, 3, &rec) != 16 ||
        static_cast<uint8_t *>(rec)[8] != ST_REPL_TYPE) {
      fprintf(stderr, "link_addr_fuzz: a circuit route lost its record\n");
      abort();
    }
  }
}

void st_routes(int kind, const uint8_t *p, const uint8_t *end) {
  bool used[256] = {};
  std::vector<uint8_t> rec;
  while (end - p >= 2) {
    int op = 1 + p[0] % 3;
    uint8_t host = p[1];
    p += 2;
    bool none = p < end && *p == 0xff;  // no link-level address at all
    if (!next_record(p, end, rec)) break;
    uint32_t addr = st_host(host);
    rtentry_t *rt = nullptr;
    int e = in_st_rtrequest(st_table, op, 32, &addr, 9, st.unit.ifl_index, 2, 0, none ? nullptr : rec.data(), &rt);
    if (e == 0 && op == IFOP_ADD) {
      used[host] = true;
      st_routes_added++;
    }
    if (e == 0 && op == IFOP_DELETE) used[host] = false;
    if (kind == 8) st_check_replication(used);
  }
  if (kind == 7) {
    if (st_address(IFOP_DELETE) != 0 || st_address(IFOP_ADD) != 0) abort();
  } else {
    for (int h = 0; h < 256; h++) {
      if (!used[h]) continue;
      uint32_t addr = st_host(static_cast<uint8_t>(h));
      rtentry_t *rt = nullptr;
      if (in_st_rtrequest(st_table, IFOP_DELETE, 32, &addr, 9, st.unit.ifl_index, 2, 0, nullptr, &rt) != 0) {
        fprintf(stderr, "link_addr_fuzz: a circuit route could not be deleted\n");
        abort();
      }
    }
  }
  for (int h = 0; h < 256; h++) {
    uint32_t addr = st_host(static_cast<uint8_t>(h));
    rtentry_t *rt = st_table->rtb_ops->rn_match(st_table, RNM_HEAD, 32, &addr, 0);
    if (h != 1 && rt != nullptr && rt->rt_plen == 32) {
      fprintf(stderr, "link_addr_fuzz: a circuit route was left behind\n");
      abort();
    }
  }
  if (ifvc_findnext(&st.unit, nullptr) != nullptr) {
    fprintf(stderr, "link_addr_fuzz: a circuit was left behind\n");
    abort();
  }
}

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
  bed.ifd.ifd_atm_ops = &atmtest::driver_ops;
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
  if (size < 1) return;
  const uint8_t *p = data + 1, *end = data + size;
  switch (data[0] % 9) {
    case 0: fr_routes(p, end); break;
    case 1: members(1, p, end); break;
    case 2: members(2, p, end); break;
    case 3:
    case 4:
    case 5: atm_request(data[0] % 9, data, size); break;
    case 6:
    case 7:
    case 8: st_routes(data[0] % 9, p, end); break;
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
  // A well-formed circuit address with parameters and with a selector,
  // for each ATM request.
  for (uint8_t kind : {3, 4, 5}) {
    fuzz::Input plain = {kind, 2, 20, 18, 0, 0, 0, 0, 0, 0, 37, 0, 8, 0, 0x00, 0x01, 0x00, 0x21, 2, 0, 0, 0};
    fuzz::Input sel = {kind, 3, 24, 18, 0, 0, 0, 0, 0, 0, 37, 0, 4, 8, 0x00, 0x01, 0x00, 0x22, 0, 1, 0, 1, 0, 0, 0, 0};
    seeds.push_back(plain);
    seeds.push_back(sel);
  }
  // st circuits: adds with identifiers, a second neighbour on a used
  // identifier, an identifier change, a short record, a delete without a
  // link-level address.
  auto circuit = [](uint8_t id) {
    return fuzz::Input{16, 18, 0, 0, 0, 0, 0, 0, ST_REPL_TYPE, 0, 4, 0, 0, 0, 0, id};
  };
  for (uint8_t kind : {6, 7, 8}) {
    fuzz::Input s = {kind};
    put(s, 0, 5, circuit(1));
    put(s, 0, 6, circuit(2));
    put(s, 0, 7, circuit(1));
    put(s, 1, 5, circuit(3));
    put(s, 0, 8, {14, 18, 0, 0, 0, 0, 0, 0, ST_REPL_TYPE, 0, 4, 0, 0, 9});
    put(s, 2, 6, {0xff});
    seeds.push_back(s);
  }
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r, 1); });
  printf("link_addr_fuzz: %u inputs, %llu neighbour routes, %llu member families and %llu st circuit routes added\n",
         rounds, static_cast<unsigned long long>(routes_added), static_cast<unsigned long long>(members_added),
         static_cast<unsigned long long>(st_routes_added));
  return 0;
}
#endif
