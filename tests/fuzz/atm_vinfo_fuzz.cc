// Fuzz target for the VC parameters that arrive from daemons: VC adds,
// parameter changes and deletes on one ATM device, each record of any
// length up to the full 152 bytes.
//
// Input: a sequence of requests, each a control byte (low 2 bits: add,
// change, delete, add on the second unit; bits 2-6: the VCI, 32 + n), a
// length byte and that many parameter bytes.
//
// After each request the device's subscribed bandwidth is the sum of the
// shaped VCs' rates, every VC is found under its cookie by its own unit,
// and at the end, with every VC deleted, the tree is empty and no node is
// left.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_atm.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/errno.h"

extern "C" {
void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) {}
void __wrap_rts_ifvc_ifstate_change(struct ifvc *) {}
void __wrap_rts_ifvc_ifstate_detach(struct ifvc *) {}
void __wrap_rts_ifvcreport(int, struct ifvc *, int) {}
}

namespace {

int action(ifl_t *, ifd_t *, uint32_t vpci, uint8_t *cookie, const uint8_t *, struct vpci_node *, int a) {
  if (a == ATM_VPCI_ADD || a == ATM_VPCI_INDEX) {
    cookie[0] = 0;
    cookie[1] = static_cast<uint8_t>(vpci >> 16);
    cookie[2] = static_cast<uint8_t>(vpci >> 8);
    cookie[3] = static_cast<uint8_t>(vpci);
  }
  return 0;
}
int capable(ifd_t *, int) { return 0; }
const struct atm_ifd_ops kOps = {.capable = capable, .vpci_action = action};

struct world {
  ifd_t dev;
  struct aifd aifd;
  ifl_t units[2];
};
world w;
std::map<uint32_t, std::pair<ifl_t *, int>> held;  // cookie -> unit, references

void build() {
  strncpy(w.dev.ifd_name, "at-8/0/0", IFD_NAMELEN);
  w.dev.ifd_atm_ops = &kOps;
  w.aifd.aifd_availbw = 100000;
  w.dev.ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&w.aifd);
  ifd_add(&w.dev);
  for (int i = 0; i < 2; i++) {
    w.units[i].ifl_subunit = static_cast<uint32_t>(i + 1);
    w.units[i].ifl_index = static_cast<uint32_t>(600 + i);
    ifl_add(&w.dev, &w.units[i]);
  }
}

void fail(const char *what) {
  fprintf(stderr, "atm_vinfo_fuzz: %s\n", what);
  abort();
}

void check() {
  uint64_t sum = 0;
  for (auto &[cookie, h] : held) {
    struct vpci_node *vn = nullptr;
    if (atm_vpci_find(&w.dev, cookie, nullptr, &vn, 1) != h.first || vn == nullptr) fail("a VC is lost");
    if (vn->refcnt != h.second) fail("a reference count is off");
    if (vn->vn_flags & ATM_VN_SHAPED) sum += vn->v_sustain;
  }
  if (sum != w.aifd.aifd_subscrbw) fail("the subscribed bandwidth is not the sum of the shaped rates");
}

void run(const uint8_t *data, size_t size) {
  kmem::log().clear();  // the kernel's messages of the last input
  size_t i = 0;
  while (i + 2 <= size) {
    uint8_t ctl = data[i], len = data[i + 1];
    i += 2;
    if (len > ATM_VC_PARAMS_LEN) len = ATM_VC_PARAMS_LEN;
    if (i + len > size) len = static_cast<uint8_t>(size - i);
    const uint8_t *v = data + i;
    i += len;
    uint32_t vpci = 32 + ((ctl >> 2) & 31);
    int op = ctl & 3;
    ifl_t *l = &w.units[op == 3 ? 1 : 0];
    if (op == 0 || op == 3) {
      struct ifvc *vc = nullptr;
      uint8_t cookie[4];
      int e = atm_vpci_add(l, &vc, vpci, cookie, len != 0 ? v : nullptr, len);
      auto it = held.find(vpci);
      // The device has no class-of-service queues: such requests are refused first.
      bool cos = len >= 1 && (v[0] & ATM_VF_COS) != 0;
      if (cos) {
        if (e != EINVAL) fail("a class-of-service VC was taken");
      } else if (it == held.end()) {
        if (e != 0) fail("a new VC was refused");
        held[vpci] = {l, 1};
      } else if (it->second.first != l) {
        if (e != EADDRINUSE) fail("another unit's VC was taken");
      } else if (it->second.second == 255) {
        if (e != ERANGE) fail("a 256th reference was taken");
      } else {
        if (e != it->second.second) fail("a shared VC did not give its count");
        it->second.second++;
      }
    } else if (op == 1) {
      auto it = held.find(vpci);
      if (it != held.end() && len != 0) (void)atm_vpci_info_change(it->second.first, vpci, vpci, v, len);
    } else {
      auto it = held.find(vpci);
      if (it != held.end()) {
        atm_vpci_delete(it->second.first, vpci);
        if (--it->second.second == 0) held.erase(it);
      }
    }
    check();
  }
  for (auto &[cookie, h] : held)
    while (h.second-- > 0) atm_vpci_delete(h.first, cookie);
  held.clear();
  if (w.aifd.aifd_tree != nullptr || w.aifd.aifd_subscrbw != 0) fail("a VC was left behind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    build();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  // A shaped add (class 2 at 41, sustained rate at 28), its change, a
  // second reference, a delete; a plain add on the other unit.
  fuzz::Input shaped(2 + 48, 0);
  shaped[0] = 0;
  shaped[1] = 48;
  shaped[2 + 41] = 2;
  shaped[2 + 28] = 0x10;
  fuzz::Input s = shaped;
  fuzz::Input change = shaped;
  change[0] = 1;
  change[2 + 28] = 0x20;
  s.insert(s.end(), change.begin(), change.end());
  s.insert(s.end(), {0, 0, 2, 0, 3 | 4, 3, 1, 2, 3});
  seeds.push_back(s);
  seeds.push_back({0, 3, 1, 0, 0, 0 | 8, 0, 3 | 8, 0, 2 | 8, 0});
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &in, uint32_t &r) { return fuzz::mutate(in, r); });
  printf("atm_vinfo_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
