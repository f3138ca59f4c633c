// The cross-connect core: the lookup of a unit's cross-connect next hop in
// the label-switching table, the refresh of the engines' view after a
// change, and the family requests, next-hop request, input and output
// that every link kind shares.

#include "netccc/ccc.h"

#include "net/if_atm.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/raw_if.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Request-owned bits of the two flag words, and the kernel's own bits
// that requests leave alone.
constexpr uint32_t kReq0 = 0x29fff93bu, kReq0Replica = 0x29fff93fu, kReq1 = 0x003641feu;
// Each keep mask is the exact complement of its request mask, so every bit of a flag word has one
// owner: ~0x29fff93b is 0xd60006c4 and ~0x003641fe is 0xffc9be01. Bit 0x4 of the first word
// belongs to the kernel normally and to the request on a replica. A bit moved in one mask must
// move in its partner, or a merge loses it or mixes old and new values.
constexpr uint32_t kKeep0 = 0xd60006c4u, kKeep0Replica = 0xd60006c0u, kKeep1 = 0xffc9be01u;
constexpr int kLabelLen = 4;

uint32_t req_mask0() { return qrv_cap_p->replica ? kReq0Replica : kReq0; }
uint32_t keep_mask0() { return qrv_cap_p->replica ? kKeep0Replica : kKeep0; }
uint32_t word0(uint64_t f) { return static_cast<uint32_t>(f); }
uint32_t word1(uint64_t f) { return static_cast<uint32_t>(f >> 32); }

// Free hook of the next hops ccc_nh_new makes. It releases nothing; the code that detaches such a
// next hop clears iff_own_nh itself.
void no_free(rnh_t *) {}

// The route a 16-bit key names exactly, by the tree's own descent: a side
// marked empty ends it, a leaf side is the candidate, and the node that
// tests bit 16 holds the routes of length 16.
rtentry_t *exact16(const struct rnode *n, uint16_t key) {
  // The descent looks only at the bits the nodes test, so the route it returns can still differ
  // from the key in a skipped bit. The caller has to compare the prefix.
  while (n != nullptr) {
    if (n->rn_bit >= CCC_KEY_PLEN) return n->rn_bit == CCC_KEY_PLEN && (n->rn_flags & RNF_CHAIN) ? n->rn_chain : nullptr;
    // Bit 0 is the key's most significant bit. The check above keeps rn_bit below 16 here, so the
    // shift stays within 0 to 15.
    const bool one = (key >> (15 - n->rn_bit)) & 1;
    if (n->rn_flags & (one ? RNF_REMPTY : RNF_LEMPTY)) return nullptr;
    void *side = one ? n->rn_right : n->rn_left;
    if (n->rn_flags & (one ? RNF_RLEAF : RNF_LLEAF)) {
      auto *rt = static_cast<rtentry_t *>(side);
      // A leaf can hold a shorter route that merely covers the key; only a length of exactly 16
      // counts as a match.
      return rt->rt_plen == CCC_KEY_PLEN ? rt : nullptr;
    }
    n = static_cast<const struct rnode *>(side);
  }
  return nullptr;
}

int refresh_member(rnh_t *nh, struct rnh_traverse_arg *arg) { return rnh_set_af_flags_and_pfe(nh, arg); }

}  // namespace

// Index 5 gives 0x0014 and the highest usable index, 0x3fff, gives 0xfffc. Index 0x4000 would wrap
// to 0, the key of unit 0, which is why ccc_family_add refuses anything above 0x3fff.
uint16_t ccc_key(uint32_t ifl_index) { return static_cast<uint16_t>(ifl_index << 2); }

rnh_t *ccc_findnh(uint32_t ifl_index) {
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  if (ifl == nullptr) return nullptr;
  struct rtb *rtb = lr_get_default_rtb(ifl->ifl_lrid, AF_TAG);
  if (rtb == nullptr) return nullptr;
  const uint16_t key = ccc_key(ifl_index);
  rtentry_t *rt = exact16(rtb->rtb_root, key);
  if (rt == nullptr) return nullptr;
  // The prefix is stored most significant byte first with the unused half zero: unit 300 has key
  // 0x04b0 and so the bytes 04 b0 00 00. This comparison completes the match that exact16 leaves
  // open.
  const uint8_t want[4] = {static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key), 0, 0};
  if (memcmp(rt->rt_prefix, want, sizeof want) != 0) return nullptr;
  return rt->rt_nh;
}

int ccc_nhchange(iff_t *iff, rnh_t *nh) {
  if (iff == nullptr || (iff->iff_af != CCC_AF && iff->iff_af != TCC_AF) || iff->iff_ifl == nullptr) return EINVAL;
  const uint32_t index = iff->iff_ifl->ifl_index;
  // The family's own next hop is refreshed under its own address family, the cross-connect one
  // below under the family's. A failure here returns before the cross-connect next hop is touched.
  if (nh != nullptr) {
    struct rnh_traverse_arg own = {nh->rnh_af, index, 0, nullptr};
    if (rnh_set_af_flags_and_pfe(nh, &own) != 0) return EINVAL;
  }
  rnh_t *xc = ccc_findnh(index);
  // A unit without a cross-connect route is a normal state, so there is nothing more to refresh
  // and the call succeeds.
  if (xc == nullptr) return 0;
  struct rnh_traverse_arg arg = {iff->iff_af, index, 0, nullptr};
  if (rnh_set_af_flags_and_pfe(xc, &arg) != 0) return EINVAL;
  // The next hop itself was refreshed just above; the traversal then applies the same refresh,
  // with the same argument, to what it reaches from there.
  return rnh_traverse(xc, &arg, refresh_member) != 0 ? EINVAL : 0;
}

// ---- flag words ----

void ccc_flags_from(const struct iffconfig_req *req, uint32_t *w0, uint32_t *w1) {
  *w0 = req->ifr_flags[0] & req_mask0();
  *w1 = req->ifr_flags[1] & kReq1;
}

void ccc_flags_merge(const struct iffconfig_req *req, uint64_t old, uint32_t *w0, uint32_t *w1) {
  // The request's bits come first, then the kernel's are added from the old words. With old word 0
  // all ones and a request of zero, the result off a replica is 0xd60006c4: every request bit
  // cleared, every kernel bit kept.
  ccc_flags_from(req, w0, w1);
  *w0 |= word0(old) & keep_mask0();
  *w1 |= word1(old) & kKeep1;
}

bool ccc_flags_differ(const struct iffconfig_req *req, uint64_t old, bool whole) {
  uint32_t w0, w1;
  ccc_flags_from(req, &w0, &w1);
  // The whole comparison sets the old words, kernel bits included, against request bits alone. Any
  // kernel bit set in old therefore counts as a difference even when the request repeats its
  // earlier values.
  if (whole) return word0(old) != w0 || word1(old) != w1;
  return (word0(old) & req_mask0()) != w0 || (word1(old) & kReq1) != w1;
}

// ---- family requests ----

int ccc_addr_keep(struct ccc_iff *ci, const struct iffconfig_req *req) {
  const auto *rec = reinterpret_cast<const uint8_t *>(req->ifr_addr);
  if (rec == nullptr) return 0;
  if (rec[0] != CCC_ADDR_LEN) return EINVAL;
  // The copy belongs to the family from here on: ccc_family_delete frees it, or the failure path
  // of ccc_family_add does. The allocation does not sleep, so it can fail with ENOMEM.
  auto *copy = static_cast<uint8_t *>(malloc(CCC_ADDR_LEN, M_IFADDR, M_NOWAIT));
  if (copy == nullptr) return ENOMEM;
  memcpy(copy, rec, CCC_ADDR_LEN);
  ci->ci_addr = copy;
  return 0;
}

int ccc_family_add(ifl_t *ifl, const struct ccc_kind *k, uint8_t af, uint32_t mtu, size_t size,
                   struct iffconfig_req *req, struct iff_filter *filter, iff_t **out) {
  *out = nullptr;
  if (ifl->ifl_index > CCC_MAX_IFL_INDEX) return EINVAL;  // the route key would name another unit too
  // The size must cover a whole ccc_iff, because the failure path below reads ci_addr whatever the
  // kind. Zeroing keeps that pointer null until an address is copied.
  auto *ci = static_cast<struct ccc_iff *>(malloc(size, M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (ci == nullptr) return ENOMEM;
  iff_t *iff = &ci->ci_iff;
  uint32_t w0, w1;
  ccc_flags_from(req, &w0, &w1);
  iff->iff_procs = k->ck_procs;
  iff->iff_af = af;
  iff->iff_mtu = mtu;
  iff->iff_flags = uint64_t{w1} << 32 | w0;
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  bool changed = false;
  int error = filter != nullptr ? iff_copy_filter(iff, filter, &changed) : 0;
  if (error == 0 && k->ck_addr) error = ccc_addr_keep(ci, req);
  // Attaching comes last, so the unit never sees a half-filled family and the failure path has
  // only memory and filters to release, with nothing to detach.
  if (error == 0) error = iff_attach(ifl, iff);
  if (error != 0) {
    iff_free_filter(iff);
    free(ci->ci_addr, M_IFADDR);
    free(ci, M_IFFAMILY);
    return error;
  }
  *out = iff;
  return 0;
}

int ccc_family_change(iff_t *iff, const struct ccc_kind *k, struct iffconfig_req *req, struct iff_filter *filter,
                      bool extra_change) {
  bool filters = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &filters); e != 0) return e;
  // Filters are copied before this test, so a request that changes only filters still reaches
  // iff_change, while one that changes nothing ends here without notifying anyone.
  if (!filters && !extra_change && !ccc_flags_differ(req, iff->iff_flags, k->ck_whole_words)) return 0;
  uint32_t w0, w1;
  ccc_flags_merge(req, iff->iff_flags, &w0, &w1);
  const uint64_t words = uint64_t{w1} << 32 | w0;
  const bool differ = words != iff->iff_flags;
  iff->iff_flags = words;
  iff_change(iff);
  // Only a real change of the merged words refreshes the next hops; new filters alone do not. The
  // words are already stored at this point, and a failed refresh does not fail the request.
  if (differ && k->ck_refresh) (void)ccc_nhchange(iff, iff->iff_own_nh);
  return 0;
}

iff_t *ccc_family_of(ifl_t *ifl, iff_t *iff) {
  if (iff != nullptr) return iff;
  // Family 40 wins over family 47 when a unit has both.
  if (iff_t *f = iff_find(ifl, CCC_AF)) return f;
  return iff_find(ifl, TCC_AF);
}

void ccc_family_delete(ifl_t *, iff_t *iff) {
  // The cast holds because ci_iff is the first member of ccc_iff, so the family must have been
  // allocated by ccc_family_add. The own next hop goes first, while the family it points back to
  // still exists, and the memory is freed only after the family is detached.
  auto *ci = reinterpret_cast<struct ccc_iff *>(iff);
  if (iff->iff_own_nh != nullptr) {
    rnh_detach(iff->iff_own_nh);
    iff->iff_own_nh = nullptr;
  }
  iff_detach(iff);
  iff_free_filter(iff);
  free(ci->ci_addr, M_IFADDR);
  free(ci, M_IFFAMILY);
}

// ---- next hops ----

rnh_t *ccc_nh_new(iff_t *iff, rnh_output_t output, const uint8_t *tag, uint8_t type) {
  if (rnh_t *old = iff->iff_own_nh) {
    // The pointer is cleared before the release, so if the allocation below fails the family is
    // left with no next hop rather than a stale one.
    iff->iff_own_nh = nullptr;
    rnh_detach(old);
  }
  ifl_t *ifl = iff->iff_ifl;
  nh_idx_t index = 0;
  uint32_t aux = 0;
  rnh_addi_get_nhindex(&index, &aux);
  rnh_t *nh = rnh_alloc2_with_tag(sizeof(rnh_t) + RNH_TAG_LEN, index, ifl_is_private(ifl), 0);
  if (nh == nullptr) return nullptr;
  nh->rnh_output = output;
  nh->rnh_free_func = no_free;
  nh->rnh_iff = iff;
  nh->rnh_type = type;
  nh->rnh_af = iff->iff_af;
  nh->rnh_ifl_index = ifl->ifl_index;
  nh->rnh_rtb_id = iff->iff_rtb_id;
  nh->rnh_kflags |= RNHKF_IFNH;
  if (tag != nullptr) rnh_set_tag(nh, tag);
  iff->iff_own_nh = nh;
  // Attached only once every field and the tag are set.
  rnh_attach(nh);
  return nh;
}

int ccc_nhrequest(iff_t *iff, int type, uint8_t flag, const uint8_t *tag, const struct ccc_kind *k, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST || flag != 0) return EINVAL;
  const rnh_output_t output = tag != nullptr ? k->ck_tag_output : k->ck_output;
  rnh_t *old = iff->iff_own_nh;
  // A repeated request gets the existing next hop back. An untagged request need not look at the
  // tag, since a tagged next hop has a different output routine and already fails the first
  // comparison.
  if (old != nullptr && old->rnh_output == output && (tag == nullptr || rnh_compare_tag(old, tag) == 0)) {
    *out = old;
    return 0;
  }
  rnh_t *nh = ccc_nh_new(iff, output, tag, RNH_UNICAST);
  if (nh == nullptr) return ENOMEM;
  if (k->ck_atm) {
    ifl_t *ifl = iff->iff_ifl;
    // The circuit's pointer is set only when a new next hop is made. Finding no circuit is logged,
    // but the request still succeeds.
    if (struct vpci_node *vn = atm_vcnode_of(ifvc_findnext(ifl, nullptr))) {
      vn->vn_nh = nh;
    } else {
      const ifd_t *ifd = ifl->ifl_dev;
      kern_log(LOG_DEBUG, "%s:(%s) ADD vn->vn_nh vpcinode not found \n", k->ck_name,
               ifd != nullptr ? ifd->ifd_name : "");
    }
  }
  *out = nh;
  return 0;
}

int ccc_output(rnh_t *nh, struct mbuf *m, int) {
  ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  // The mask 0xb stops output on any of the bits 0x1, 0x2 and 0x8. The frame is consumed on this
  // path too, so callers must not touch it after the call.
  if (ifd == nullptr || (ifd->ifd_status & CCC_IFD_DOWNBITS)) {
    m_freem(m);
    return ENETDOWN;
  }
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  return ifd_output(ifd, m);
}

int ccc_tag_output(rnh_t *nh, struct mbuf *m, int flags) {
  // A positive count trims from the front: a 104-byte frame leaves as 100 bytes.
  m_adj(m, kLabelLen);
  return ccc_output(nh, m, flags);
}

// Takes ownership of the frame and returns 0 whether it was forwarded or dropped; the result of
// the next hop's output is not passed on.
int ccc_input(ifl_t *ifl, struct mbuf *m) {
  rnh_t *nh = ifl != nullptr ? ccc_findnh(ifl->ifl_index) : nullptr;
  if (nh == nullptr || nh->rnh_output == nullptr) {
    m_freem(m);
    return 0;
  }
  (void)nh->rnh_output(nh, m, 0);
  return 0;
}

// Reports success without writing to *out, so a caller must set that pointer beforehand if it
// reads it.
int ccc_getrewrite(rnh_t *, int, void **) { return 0; }
