// Fuzz target for the VLAN fields of Ethernet unit requests: a
// sequence of unit adds, changes and deletes on one tagged device, each
// with the link address a daemon would send.
//
// Input: a sequence of requests, each an op byte (1 + byte % 3), a unit
// byte, a flag byte (bit 0: VLAN ids above 4094 allowed) and a record whose
// first byte is its length as the request says (a length below 2 sends no
// link address; the record is handed over in a buffer of just that many
// bytes). After every request the tree holds exactly the tagged units,
// each findable under its own key, and a walk reaches each once within the
// walk stack; at the end every unit is deleted and the tree is empty.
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
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_vlan.h"
#include "netpfe/pic_attrib.h"
#include "sys/socket.h"

namespace {

ifd_t dev;
uint64_t units_added;

void setup() {
  mbuf_zones_start();
  inet_start();
  snprintf(dev.ifd_name, IFD_NAMELEN, "%s", "ge-0/0/9");
  dev.ifd_index = 930;
  dev.ifd_mtu = 1514;
  dev.ifd_ops.iflconfig = ether_iflconfig;
  if (ift_insert(&ifdevtable, &dev, dev.ifd_index) != 0) abort();
  ifd_add(&dev);
  // The device's PIC takes stacked tags and native VLANs.
  static uint8_t attr[48];
  attr[44] = 0x90;
  if (attrib_pic_store(0, ATTRIB_PIC_ETHER, sizeof attr, attr) != 0) abort();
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

int count_node(ifd_t *, struct vlan_node *n, uint16_t, void *b, int) {
  if (n->vn_ifl == nullptr || n->vn_ifl->ifl_stats != n->vn_stats) abort();
  ++*static_cast<size_t *>(b);
  return 0;
}

void check() {
  size_t tagged = 0;
  for (ifl_t *u = ifl_findnext(&dev, nullptr); u != nullptr; u = ifl_findnext(&dev, u)) {
    if (u->ifl_addr == nullptr) continue;
    tagged++;
    vlan_spec s;
    if (!ether_vlan_spec_of(u->ifl_addr, &s)) abort();
    vlan_node *n = ether_vlan_lookup(&dev, ether_vlan_key(&s));
    if (n == nullptr || n->vn_ifl != u) abort();
  }
  size_t walked = 0;
  if (ether_vlan_resync(&dev, 0, &walked, count_node) != 0 || walked != tagged) abort();
  if (vn_top != 0) abort();
}

void run(const uint8_t *p, const uint8_t *end) {
  std::vector<uint8_t> rec;
  while (end - p >= 3) {
    const int op = 1 + p[0] % 3;
    const uint32_t unit = p[1];
    const uint32_t flags = (p[2] & 1) ? 0x20000 : 0;
    p += 3;
    if (!next_record(p, end, rec)) break;
    iflconfig_req req{};
    req.ilr_subunit = unit;
    req.ilr_status = flags;
    req.ilr_addr = rec.size() >= 2 ? reinterpret_cast<struct sockaddr *>(rec.data()) : nullptr;
    ifl_t *ifl = ifl_find(&dev, unit);
    ifl_t *out = nullptr;
    if (op == IFOP_ADD && ifl == nullptr) {
      if (ether_iflconfig(&dev, nullptr, IFOP_ADD, &req, &out) == 0) units_added++;
    } else if (op != IFOP_ADD && ifl != nullptr) {
      (void)ether_iflconfig(&dev, ifl, op, &req, &out);
    }
    check();
  }
  while (ifl_t *u = ifl_findnext(&dev, nullptr)) {
    iflconfig_req req{};
    ifl_t *out = nullptr;
    if (ether_iflconfig(&dev, u, IFOP_DELETE, &req, &out) != 0) abort();
  }
  if (dev.ifd_vlan_tree != nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    setup();
    return true;
  }();
  (void)once;
  run(data, data + size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // vlan_unit_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  auto spec = [](uint16_t vid, uint16_t inner, uint16_t ntags) {
    fuzz::Input r(ETHER_VLAN_ADDR_MINLEN, 0);
    r[0] = ETHER_VLAN_ADDR_MINLEN;
    r[1] = 18;
    r[ETHER_VLAN_SPEC_OFF] = static_cast<uint8_t>(vid >> 8);
    r[ETHER_VLAN_SPEC_OFF + 1] = static_cast<uint8_t>(vid);
    r[ETHER_VLAN_SPEC_OFF + 2] = static_cast<uint8_t>(inner >> 8);
    r[ETHER_VLAN_SPEC_OFF + 3] = static_cast<uint8_t>(inner);
    r[ETHER_VLAN_SPEC_OFF + 10] = 0x81;
    r[ETHER_VLAN_SPEC_OFF + 14] = static_cast<uint8_t>(ntags >> 8);
    r[ETHER_VLAN_SPEC_OFF + 15] = static_cast<uint8_t>(ntags);
    return r;
  };
  auto put = [](fuzz::Input &s, uint8_t op, uint8_t unit, uint8_t flags, const fuzz::Input &rec) {
    s.push_back(op);
    s.push_back(unit);
    s.push_back(flags);
    s.insert(s.end(), rec.begin(), rec.end());
  };
  std::vector<fuzz::Input> seeds;
  fuzz::Input a;
  put(a, 0, 1, 0, spec(100, 4095, 1));
  put(a, 0, 2, 0, spec(200, 300, 2));
  put(a, 0, 3, 0, spec(100, 4095, 1));  // key in use
  put(a, 1, 1, 0, spec(101, 4095, 1));
  put(a, 1, 2, 0, spec(200, 4095, 1));
  put(a, 2, 1, 0, {1});
  seeds.push_back(a);
  fuzz::Input b;
  put(b, 0, 5, 1, spec(0xffff, 0xffff, 2));  // inner id refused
  put(b, 0, 6, 1, spec(0xfffe, 4095, 1));
  put(b, 0, 7, 0, spec(7, 7, 3));
  put(b, 0, 0, 0, {1});  // an untagged unit on a tagged device
  put(b, 1, 6, 0, spec(0xfffe, 4095, 2));
  seeds.push_back(b);
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r, 0); });
  printf("vlan_unit_fuzz: %u inputs, %llu units added\n", rounds, static_cast<unsigned long long>(units_added));
  return 0;
}
#endif
