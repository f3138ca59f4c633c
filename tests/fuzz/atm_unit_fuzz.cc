// Fuzz target for ATM unit requests from daemons: adds, changes and
// deletes of units on one ATM device, with link addresses of any content
// whose length byte is the length the routing socket decoded.
//
// Input: a sequence of requests, each a control byte (low 2 bits: add,
// change, delete; bits 2-3: unit 1-4; bit 4: point-to-point, bit 5:
// multipoint; bits 6-7: encapsulation code 2, 41, 32 or 72), a length byte
// (0: no address) and that many address bytes.
//
// After each request every unit of the device that holds a VC finds it
// under its own cookie, and the shaped bandwidth is that of the VCs; at
// the end, with every unit deleted, no VC is left and nothing is
// subscribed.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_atm.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/errno.h"

extern "C" {
void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) {}
void __wrap_rts_ifvc_ifstate_change(struct ifvc *) {}
void __wrap_rts_ifvc_ifstate_detach(struct ifvc *) {}
void __wrap_rts_ifvcreport(int, struct ifvc *, int) {}
}

namespace {

int action(ifl_t *, ifd_t *, uint32_t vpci, uint8_t *cookie, const uint8_t *, struct vpci_node *, int a) {
  if (a == ATM_VPCI_ADD || a == ATM_CRPORT_ADD) {
    cookie[0] = 0;
    cookie[1] = static_cast<uint8_t>(vpci >> 16);
    cookie[2] = static_cast<uint8_t>(vpci >> 8);
    cookie[3] = static_cast<uint8_t>(vpci);
  }
  return 0;
}
int capable(ifd_t *, int) { return 0; }
int port_type(ifd_t *) { return 0x12; }
int hdr_len(ifd_t *) { return 4; }
const struct atm_ifd_ops kOps = {.hdr_len = hdr_len, .capable = capable, .vpci_action = action, .port_type = port_type};

ifd_t dev;
struct aifd aifd;

void fail(const char *what) {
  fprintf(stderr, "atm_unit_fuzz: %s\n", what);
  abort();
}

void build() {
  strncpy(dev.ifd_name, "at-9/0/0", IFD_NAMELEN);
  dev.ifd_atm_ops = &kOps;
  dev.ifd_mtu = 4470;
  dev.ifd_media.ifd_link = 8;
  aifd.aifd_availbw = 1000000;
  dev.ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&aifd);
  ifd_add(&dev);
}

void check() {
  uint64_t shaped = 0;
  for (ifl_t *l = ifl_findnext(&dev, nullptr); l != nullptr; l = ifl_findnext(&dev, l)) {
    struct vpci_node *vn = nullptr;
    const ifl_t *owner = atm_vpci_find(&dev, l->ifl_atm_rxcookie, nullptr, &vn, 1);
    // Port cross-connects keep no VC of their own, and on a device that
    // keeps no nodes (this one) neither do path cross-connects: the device
    // alone holds them.
    const bool has_vc =
        l->ifl_addr != nullptr && l->ifl_atm_kind != ATM_KIND_CRPORT && l->ifl_atm_kind != ATM_KIND_CRVP;
    if (has_vc && (owner != l || vn == nullptr)) fail("a unit lost its VC");
    if (has_vc && (vn->vn_flags & ATM_VN_SHAPED)) shaped += vn->v_sustain;
  }
  if (shaped != aifd.aifd_subscrbw) fail("the subscribed bandwidth is not the shaped VCs'");
}

void run(const uint8_t *data, size_t size) {
  kmem::log().clear();  // the kernel's messages of the last input
  static const uint8_t kCodes[4] = {2, 41, 32, 72};
  size_t i = 0;
  while (i + 2 <= size) {
    const uint8_t ctl = data[i];
    size_t len = data[i + 1];
    i += 2;
    if (i + len > size) len = size - i;
    std::vector<uint8_t> addr(data + i, data + i + len);
    i += len;
    if (!addr.empty()) addr[0] = static_cast<uint8_t>(addr.size());
    const uint32_t unit = 1 + ((ctl >> 2) & 3);
    struct ifl_encap_rec enc = {0, 0, kCodes[(ctl >> 6) & 3]};
    struct iflconfig_req req {};
    req.ilr_subunit = unit;
    req.ilr_status = static_cast<uint32_t>(ctl & 0x30);
    req.ilr_addr = addr.empty() ? nullptr : reinterpret_cast<struct sockaddr *>(addr.data());
    req.ilr_encap = &enc;
    ifl_t *l = ifl_find(&dev, unit), *out = nullptr;
    switch (ctl & 3) {
      case 0:
        if (l == nullptr && atm_iflconfig(&dev, nullptr, IFOP_ADD, &req, &out) == 0 && out != ifl_find(&dev, unit))
          fail("an added unit is not on its device");
        break;
      case 1:
        if (l != nullptr) (void)atm_iflconfig(&dev, l, IFOP_CHANGE, &req, &out);
        break;
      default:
        if (l != nullptr && atm_iflconfig(&dev, l, IFOP_DELETE, nullptr, &out) != 0) fail("a delete was refused");
        if (l != nullptr && ifl_find(&dev, unit) != nullptr) fail("a deleted unit stayed");
        break;
    }
    check();
  }
  for (ifl_t *l; (l = ifl_findnext(&dev, nullptr)) != nullptr;) {
    ifl_t *out = nullptr;
    if (atm_iflconfig(&dev, l, IFOP_DELETE, nullptr, &out) != 0) fail("a delete was refused");
  }
  if (aifd.aifd_tree != nullptr) fail("a VC outlived its unit");
  if (aifd.aifd_subscrbw != 0) fail("bandwidth stayed subscribed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = false;
  if (!started) {
    mbuf_zones_start();
    inet_start();
    build();
    started = true;
  }
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {
// A well-formed address: type 37, no name, the VPCI, then the VC
// parameters (class 2 with a sustained rate).
fuzz::Input address(uint8_t vci, bool shaped) {
  fuzz::Input a(12 + 4 + (shaped ? 48 : 0), 0);
  a[1] = 18;
  a[8] = 37;
  a[10] = static_cast<uint8_t>(a.size() - 12);
  a[15] = vci;
  if (shaped) {
    a[16 + 41] = 2;
    a[16 + 28] = 0x10;
  }
  return a;
}
void request(fuzz::Input &s, uint8_t ctl, const fuzz::Input &addr) {
  s.push_back(ctl);
  s.push_back(static_cast<uint8_t>(addr.size()));
  s.insert(s.end(), addr.begin(), addr.end());
}
}  // namespace

int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  // A shaped point-to-point unit, its change, a multipoint unit, a
  // cell-relay port, deletes.
  fuzz::Input s;
  request(s, 0x10 | 0, address(40, true));
  request(s, 0x10 | 1, address(40, false));
  request(s, 0x20 | 4, {});
  request(s, 0x80 | 8, {});
  request(s, 0x10 | 0x80 | 12, address(41, true));
  request(s, 2, {});
  request(s, 8 | 2, {});
  seeds.push_back(s);
  fuzz::Input t;
  request(t, 0x10 | 0xc0, address(42, true));
  request(t, 0x10 | 0x40 | 4, address(43, false));
  seeds.push_back(t);
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &in, uint32_t &r) { return fuzz::mutate(in, r); });
  printf("atm_unit_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
