// Fuzz target for the user-space PPP daemon's elements as a unit or family
// request hands them over: element 147 (state records) into the unit and
// family handlers, element 185 (configured options) and element 143 (CHAP)
// into the option handlers, then the information replies built from what
// was stored.
//
// Input: byte 0 chooses the element (bits 0-1: 147 to the unit, 147 to the
// family, 185, 143), the unit (bits 2-3: a PPP unit, a bundle unit, a TCC
// unit with its family, a unit of encapsulation 12) and whether the walk
// logs (bit 4). The rest is the element, TLV-encoded. Rules: every handler
// returns 0 or an errno; a stored string ends inside its field; an LCP or
// NCP copy's data lies inside its own record; and once the unit and family
// are gone no user-space PPP memory is left.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the built-in seeds, the corpus and seeded mutations, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ppp_test_units.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"

#include "idl/ifmsg_idl.h"
#include "idl/ifppp_idl.h"
#include "idl/rts_idl.h"
#include "kmem_hooks.h"
#include "mbuf_zones.h"
#include "net/if_mlsubr.h"
#include "net/if_sppp.h"
#include "net/if_uppp_options.h"
#include "net/if_uppp_state.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

MALLOC_DECLARE(M_PPP_OPAQUE);

namespace {

fuzz::input_log input_log("uppp_records_fuzz");
[[noreturn]] void die(const char *what) { input_log.fail(what); }
uint32_t decoded;  // inputs whose element decoded and reached a handler

void *alloc(uint32_t size, void *ctx) {
  auto *held = static_cast<std::vector<std::unique_ptr<uint8_t[]>> *>(ctx);
  held->emplace_back(new uint8_t[size ? size : 1]());
  return held->back().get();
}

int ifarequest(iff_t *, int, uint16_t, void *, uint16_t, void *, uint16_t, void *, uint16_t, void *, uint16_t, void *,
               uint16_t, uint16_t, ifa_t **) {
  return 0;
}
const struct iff_procs procs = [] {
  struct iff_procs p = {};
  p.ifarequest = ifarequest;
  return p;
}();

void check_result(int e) {
  if (e != 0 && e != EINVAL && e != EOPNOTSUPP && e != ENOMEM && e != EADDRNOTAVAIL) die("unexpected errno");
}

void check_string(const char *field, size_t size) {
  if (memchr(field, 0, size) == nullptr) die("stored string without its terminator");
}

void check_stored(struct uppp_opaque *const *table, unsigned slots) {
  for (unsigned i = 0; table != nullptr && i < slots; i++) {
    const struct uppp_opaque *o = table[i];
    if (o == nullptr || o->type == UPPP_AUTH_STATE) continue;
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(o + 1), *data = o->u.ncp.options;
    if (data != nullptr && (data != begin || begin + o->u.ncp.options_len > reinterpret_cast<const uint8_t *>(o) + o->len))
      die("stored data outside its record");
  }
}

void replies(ifl_t *l, iff_t *f) {
  struct mbuf *mem = nullptr;
  if (rtsm_mbuf_alloc(&mem, sizeof(struct ifl_msg), RTSM_F_PKTHDR) == nullptr) return;
  struct ifd_devinfo_buf info = {&mem, 4, IFINFO_APPEND};
  (void)uppp_ifl_info(IFOP_CHANGE, l, &info);
  (void)uppp_iff_info(IFOP_CHANGE, f, &info);
  (void)uppp_ifl_ppp_options_info(l, &info);
  rtsm_mbuf_free(mem);
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 1) return;
  static bool started = [] {
    mbuf_zones_start();
    return true;
  }();
  (void)started;
  const uint8_t how = data[0];
  const uint8_t kinds[4] = {17, UPPP_ENCAP_BUNDLE, 37, 12};
  auto d = std::make_unique<ifd_t>();
  auto l = std::make_unique<ifl_t>();
  auto f = std::make_unique<iff_t>();
  strcpy(d->ifd_name, "so-1/0/0");
  l->ifl_dev = d.get();
  l->ifl_encap = kinds[(how >> 2) & 3];
  f->iff_ifl = l.get();
  f->iff_af = l->ifl_encap == 37 ? UPPP_AF_TCC : AF_INET;
  f->iff_procs = &procs;
  if (l->ifl_encap != UPPP_ENCAP_BUNDLE) ppp_test_attach(l.get());
  if (l->ifl_encap == 37) f->iff_flags |= uint64_t{0x3c} << 32;  // NCP bits in the second flag word
  ppp_debug = (how >> 4) & 1;

  std::vector<std::unique_ptr<uint8_t[]>> held;
  const uint8_t *body = data + 1;
  const uint32_t len = static_cast<uint32_t>(size - 1);
  uint32_t change = 0;
  switch (how & 3) {
    case 0:
    case 1: {
      struct rts_msg_info info = {};
      info.type = UPPP_INFO_STATE;
      if (tlv_decode_if_uppp_tlv_0(&info.u.if_uppp_tlv, nullptr, body, len, alloc, &held) <= 0) break;
      struct rts_msg_info *items[1] = {&info};
      decoded++;
      check_result(uppp_change_tlvs(l.get(), (how & 3) == 1 ? f.get() : nullptr, 1, items, &change));
      break;
    }
    case 2: {
      struct if_ppp_options o = {};
      if (tlv_decode_if_ppp_options_0(&o, nullptr, body, len, alloc, &held) <= 0) break;
      decoded++;
      check_result(uppp_ifl_ppp_options_tlv(l.get(), &o));
      break;
    }
    default: {
      struct if_ppp_chap_options_msg c = {};
      if (tlv_decode_if_ppp_chap_options_msg_0(&c, nullptr, body, len, alloc, &held) <= 0) break;
      decoded++;
      check_result(uppp_handle_chap_options(l.get(), &c));
      break;
    }
  }
  if (struct ppp_ifl *pp = ppp_ifl_of(l.get())) {
    if (pp->pp_pap != nullptr) {
      check_string(pp->pp_pap->access_profile, sizeof pp->pp_pap->access_profile);
      check_string(pp->pp_pap->local_password, sizeof pp->pp_pap->local_password);
      check_string(pp->pp_pap->default_password, sizeof pp->pp_pap->default_password);
    }
    if (pp->pp_chap != nullptr) check_string(pp->pp_chap->local_name, sizeof pp->pp_chap->local_name);
    check_stored(pp->pp_opaque, UPPP_IFL_SLOTS);
  }
  check_stored(f->iff_uppp_opaque, UPPP_IFF_SLOTS);
  replies(l.get(), f.get());

  uppp_iff_cleanup(f.get());
  ppp_test_detach(l.get());
  ml_unit_release(l.get());
  if (kmem::blocks(M_PPP_OPAQUE) != 0 || kmem::blocks(M_IFLOGICAL) != 0) die("user-space PPP memory left");
  kmem::log().clear();
}

}  // namespace

extern "C" {
void __wrap_ifl_change(ifl_t *, uint32_t) {}
void __wrap_agg_linkstate_ifl_change(ifl_t *) {}
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}
}

#ifndef IDL_FUZZ
namespace {

// An element 147 with an LCP record and data, a family-flags record and
// an NCP record; an element 185 with a PAP record; a CHAP element.
std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> out;
  std::vector<std::unique_ptr<uint8_t[]>> held;
  uint8_t opts[4] = {1, 2, 3, 4}, s1[4] = "abc", s2[3] = "pw";
  struct uppp_config_info c[3] = {};
  c[0].type = UPPP_LCP_STATE;
  c[0].u.uppp_lcp_state = {5, 0, 1500, 1600, 0, 0, opts, 4};
  c[1].type = UPPP_IFF_FLAGS;
  c[1].u.uppp_iff_flags = {4, 0};
  c[2].type = UPPP_NCP_STATE;
  c[2].u.uppp_ncp_state = {5, 0, 0, 0, 0, 0, opts, 2};
  struct uppp_config_info *cp[3] = {&c[0], &c[1], &c[2]};
  struct if_uppp_tlv t = {3, cp, 3};
  std::vector<uint8_t> buf(512);
  uint32_t n = tlv_encode_if_uppp_tlv_0(&t, nullptr, buf.data(), 512);
  for (uint8_t how : {0, 1, 0x11, 0x09}) {
    fuzz::Input s = {how};
    s.insert(s.end(), buf.begin(), buf.begin() + n);
    out.push_back(s);
  }
  struct ppp_options_info p = {};
  p.type = UPPP_OPT_PAP;
  p.u.if_ppp_pap_options_msg = {s1, 4, s1, 4, s2, 3, 1, s2, 3};
  struct ppp_options_info *pp[1] = {&p};
  struct if_ppp_options o = {1, pp, 1};
  n = tlv_encode_if_ppp_options_0(&o, nullptr, buf.data(), 512);
  fuzz::Input s = {0x02};
  s.insert(s.end(), buf.begin(), buf.begin() + n);
  out.push_back(s);
  struct if_ppp_chap_options_msg ch = {s1, 4, s1, 4, 0, s2, 3};
  n = tlv_encode_if_ppp_chap_options_msg_0(&ch, nullptr, buf.data(), 512);
  s = {0x03};
  s.insert(s.end(), buf.begin(), buf.begin() + n);
  out.push_back(s);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  // uppp_records_fuzz [mutations per seed] [corpus directory]
  // uppp_records_fuzz 0 --write-seeds DIR: writes the built-in seeds to DIR.
  std::vector<fuzz::Input> s = seeds();
  if (argc > 3 && std::string(argv[2]) == "--write-seeds") {
    fuzz::write_seeds(argv[3], s);
    return 0;
  }
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], s, true) : 0;
  uint32_t x = fuzz::kSeed;
  for (const auto &seed : s) {
    run(seed.data(), seed.size());
    for (uint32_t i = 0; i < rounds; i++) {
      fuzz::Input m = fuzz::mutate(seed, x, 1);
      run(m.data(), m.size());
    }
  }
  printf("uppp_records_fuzz: %zu inputs (%zu corpus files), %u mutations each, %u decoded\n", s.size(), files, rounds,
         decoded);
  return 0;
}
#endif
