// Fuzz target for the link-level addresses that the WAN families read
// from requests: neighbour route requests with their link-level address on
// a multipoint st unit.
//
// Input: byte 0 chooses the reader (6 st circuit routes, 7 st circuit
// routes with the subnet's address withdrawn and made again at the end, 8
// st circuit routes whose replication records are read after every
// request). The rest is a sequence of requests, each an op byte, a host
// byte and a record (its first byte its length as the request says; the
// record is handed over in a buffer of just that many bytes).
//
// Afterwards nothing is half-built: every circuit route is deleted again
// (or went with the address), and the unit has no circuit left.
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
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_st.h"
#include "sys/mbuf.h"

namespace {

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

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  const uint8_t *p = data + 1, *end = data + size;
  switch (data[0]) {
    case 6:
    case 7:
    case 8: st_routes(data[0], p, end); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    static_locks_start();
    st_setup();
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
  auto put = [](fuzz::Input &s, uint8_t op, uint8_t arg, const fuzz::Input &rec) {
    s.push_back(op);
    s.push_back(arg);
    s.insert(s.end(), rec.begin(), rec.end());
  };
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
  printf("link_addr_fuzz: %u inputs, %llu st circuit routes added\n", rounds,
         static_cast<unsigned long long>(st_routes_added));
  return 0;
}
#endif
