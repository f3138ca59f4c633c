// Fuzz target for what the container and SA bundle drivers read of a
// daemon's requests: the link-level address of a member family, with the
// bundle record after its name, and the drivers' configuration TLVs.
//
// Input: byte 0 picks the driver (bit 0: SA) and the routine (bit 1: the
// TLV handler, else the member family), byte 1 the TLV type (70, 218 or
// another) or the family's first flag word's low byte; the rest is the
// link-level address (or the raw TLV) as the request carries it, in a host
// allocation of its exact size, so that the sanitizer sees any byte read
// past it. A family that is added must name a bundle of at most 13 bytes,
// keep an exact copy of the address and be deleted again; a refused one
// leaves the unit without a family. Nothing of either routine may be left
// in the kernel's memory. The unit's bundle is never configured, so a
// member waits for it.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of each, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_agg_tree.h"
#include "net/if_dl.h"
#include "netpfe/if_ci.h"
#include "netpfe/if_sa.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/malloc.h"

namespace {

fuzz::input_log input_log("cont_member_fuzz");
uint32_t added, tlvs;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

constexpr size_t kHead = 2;

iftest::hierarchy *h;
ifl_t *member;
struct agg_ifd bundle_dev;

void start() {
  if (h != nullptr) return;
  // The interface-state engine with the interface records, which a family
  // attach reports to.
  rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  rts_if_ifstate_init(nullptr);
  h = new iftest::hierarchy();
  ifd_t *d = h->device("so-0/0/0", 61, 0);
  member = h->unit(d, 0, 610);
  strcpy(bundle_dev.ifd.ifd_name, "ci0");
  bundle_dev.ifd.ifd_agg_ops = &ci_agg_ifd_ops;
  bundle_dev.ifd.ifd_porttype = CI_PORTTYPE;
}

void family(bool sa, uint32_t flags, const uint8_t *addr, size_t len) {
  // A request shorter than an address header has nothing for the driver
  // to read, and the routing socket hands over whole addresses only: the
  // length byte lies within the bytes given.
  if (len < SDL_DATA || len > 255) return;
  auto buf = std::make_unique<uint8_t[]>(len);
  memcpy(buf.get(), addr, len);
  if (buf[0] > len) buf[0] = static_cast<uint8_t>(len);
  struct iffconfig_req r = {};
  r.ifr_addr = reinterpret_cast<struct sockaddr *>(buf.get());
  r.ifr_flags[0] = flags;
  auto config = sa ? sa_iffconfig : cont_iffconfig;
  const int64_t held = kmem::bytes(M_IFFAMILY);
  iff_t *f = nullptr;
  const int e = config(member, nullptr, IFOP_ADD, &r, &f, 0);
  if (e != 0) {
    agg_ptree_flush();  // a bundle's name node outlives its links
    if (member->ifl_iffs != nullptr) die("a refused family is on the unit");
    if (kmem::bytes(M_IFFAMILY) != held) die("a refused family left memory behind");
    return;
  }
  added++;
  if (f == nullptr || member->ifl_iffs != f) die("an added family is not the unit's");
  if (f->iff_agg.name_len > AGG_BUNDLE_NAMELEN) die("a bundle name longer than 13 bytes");
  if (f->iff_data == nullptr || memcmp(f->iff_data, buf.get(), buf[0]) != 0) die("the kept address is not the request's");
  if (config(member, f, IFOP_DELETE, &r, nullptr, 0) != 0) die("a delete failed");
  if (member->ifl_iffs != nullptr) die("a deleted family stayed");
  agg_ptree_flush();
  if (kmem::bytes(M_IFFAMILY) != held) die("a deleted family left memory behind");
}

void tlv(bool sa, uint8_t type, const uint8_t *raw, size_t len) {
  if (len < 4) return;
  auto buf = std::make_unique<uint8_t[]>(len);
  memcpy(buf.get(), raw, len);
  // The common parser hands a TLV only when its length lies inside the block.
  uint16_t total;
  memcpy(&total, buf.get() + 2, 2);
  if (total > len) {
    total = static_cast<uint16_t>(len);
    memcpy(buf.get() + 2, &total, 2);
  }
  const uint32_t t = type % 3 == 0 ? AGG_TLV_CONFIG : type % 3 == 1 ? CONT_TLV_OPTION : type;
  auto handler = sa ? if_pfe_sa_ifdconfig_tlv : if_pfe_cont_ifdconfig_tlv;
  if (handler(t, &bundle_dev.ifd, buf.get(), nullptr) != 0) die("a TLV handler failed");
  tlvs++;
}

void run(const uint8_t *data, size_t size) {
  start();
  input_log.set(data, size);
  kmem::log().clear();
  agg_ptree_flush();
  if (size < kHead) return;
  const bool sa = data[0] & 1;
  if (data[0] & 2)
    tlv(sa, data[1], data + kHead, size - kHead);
  else
    family(sa, data[1], data + kHead, size - kHead);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {
// A member address of type `type` naming "ci0.0".
fuzz::Input seed(uint8_t form, uint8_t type) {
  fuzz::Input s = {form, 0x20};
  const char *own = "so", *bundle = "ci0.0";
  std::vector<uint8_t> a(SDL_DATA + 2 + CONT_BUNDLE_REC_LEN, 0);
  a[0] = static_cast<uint8_t>(a.size());
  a[1] = 18;
  a[8] = type;
  a[SDL_NLEN] = 2;
  a[SDL_ALEN] = CONT_BUNDLE_REC_LEN;
  memcpy(&a[SDL_DATA], own, 2);
  memcpy(&a[SDL_DATA + 2], bundle, 5);
  a[SDL_DATA + 2 + AGG_BUNDLE_NAMELEN] = 5;
  s.insert(s.end(), a.begin(), a.end());
  return s;
}
}  // namespace

int main(int argc, char **argv) {
  const uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> seeds = {
      seed(0, CONT_IFT),
      seed(1, SA_IFT),
      {2, 0, 70, 0, 24, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
      {2, 1, 218, 0, 5, 0, 7},
      {3, 0, 70, 0, 24, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
  };
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 1, 64); });
  printf("cont_member_fuzz: %zu seeds, %u mutations each, %u families added, %u TLVs\n", seeds.size(), rounds, added,
         tlvs);
  if (added == 0 || tlvs == 0) {
    fprintf(stderr, "cont_member_fuzz: a routine was never reached\n");
    return 1;
  }
  return 0;
}
#endif
