// IPv6 on multilink PPP and multilink frame-relay bundle units. The two
// families differ in their MTU rules, labels and PPP state; both hand every
// packet, without a header, to the send operation of the bundle kind the
// unit is. Their addresses are those of the other point-to-point families
// (in6_ipip.h) with next hops in the public range, each keeping its
// destination prefix; the MTU change of a unit and the release of next
// hops are the IPv4 bundle families'.

#include "netinet6/in6_mlppp.h"

#include "net/if_family.h"
#include "net/if_ml.h"
#include "net/if_mlsubr.h"
#include "net/if_var_req.h"
#include "net/rt_neighbours.h"
#include "netinet/in_mlppp.h"
#include "netinet/in_pseudo.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ipip.h"
#include "netinet6/ip6_var.h"
#include "nettag/tag_frame.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_nh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace {

using namespace in_pseudo;

constexpr uint64_t kHardDown = 0x4;
constexpr uint32_t kMinMtu = 64;
constexpr int kForwarded = 0x1;
constexpr uint8_t kDialerClassA = 20, kDialerClassB = 27;

// The parameters by which the shared helpers serve both families: ppp selects the MTU rule and the
// PPP state handling, output goes into the family's own next hop, and tagreq builds a labelled
// next hop on top of that one.
struct kind {
  bool ppp;
  rnh_output_t output;
  int (*tagreq)(struct rtb *, rnh_t *, rnh_t **, const uint8_t *);
};
const kind kPpp = {true, in6_mlppp_rnhoutput, tag_if_nhrequest_v6};
const kind kMfr = {false, in6_mfr_rnhoutput, tag_if_nhrequest_v6};

ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }
// The unit's own MTU wins over the device's. With neither the result is 0, which config_mtu turns
// into a frame-relay family MTU of 0.
uint32_t unit_mtu(const ifl_t *ifl) {
  if (ifl->ifl_mtu != 0) return ifl->ifl_mtu;
  return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
}
// A PPP bundle unit is known by its device's kind: the multilink layer
// sets no link type on the units of its bundles.
bool is_ppp_bundle(const ifl_t *ifl) { return ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == ML_KIND_PPP_BUNDLE; }
bool is_dialer(const ifl_t *ifl) {
  uint8_t c = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_class : 0;
  return c == kDialerClassA || c == kDialerClassB;
}

// The choice follows the unit's framing, not the family the packet came through, so both families'
// output procedures end in this same test.
int bundle_send(iff_t *iff, struct mbuf *m, int flags) {
  return ml_sends_as_frame_relay(unit_of(iff)) ? mlfr_send(iff, m, flags, 0) : ml_ppp_send(iff, m, flags, 0);
}

// Unicast path of both families. The refusal test comes first, so a refusing family drops the
// packet before any forwarding check. A forwarded packet that ip6_forward_check turns down ends
// here with 0, so the caller sees no error.
int rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e = output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  if ((flags & kForwarded) && !ip6_forward_check(nh, m, 1, nullptr)) return 0;
  return bundle_send(iff, m, flags);
}

int moutput(iff_t *iff, struct mbuf *m) {
  if (iff->iff_flags & kHardDown) return drop(iff, m, ENETDOWN, false);
  // A disabled unit refuses multicast as it refuses unicast.
  if (int e = output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  return bundle_send(iff, m, 0);
}

// Gives the family's own next hop, made on the first request and cached in iff_own_nh so that
// later requests share it. A type other than unicast succeeds with *out null, and non-zero flags
// are refused. No reference is counted here for the caller.
int unnum_nexthop(const kind &k, struct rtb *rtb, iff_t *iff, int type, uint8_t flags, const uint8_t *tag,
                  rnh_t **out) {
  *out = nullptr;
  if (flags != 0) return EINVAL;
  if (type != RNH_UNICAST) return 0;
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) {
    if ((nh = rnh_alloc2(sizeof(rnh_t), rnh_addi_nhindex_or(0), false)) == nullptr) return ENOMEM;
    nh->rnh_output = k.output;
    nh->rnh_iff = iff;
    // This reference belongs to the family and is the one release_own gives back.
    if (nh->rnh_refcnt++ == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_firstref(nh);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_kflags |= RNHKF_IFNH;
    rnh_attach(nh);
    iff->iff_own_nh = nh;
  }
  // A tag equal to null_tag counts as no tag and yields the plain next hop; with another one,
  // tagreq sets *out.
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return k.tagreq(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

// Gives up the family's reference. The pointer is cleared first, so the family no longer offers
// the next hop. Without the release flag, or with other references left, the next hop is detached
// here, its tag state first.
void release_own(iff_t *iff) {
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) return;
  iff->iff_own_nh = nullptr;
  // Released already (detached while the family held it): the last
  // reference frees or parks it, and nothing may touch it after.
  if (nh->rnh_refcnt > 0 && --nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) {
    rnh_noref(nh);
    return;
  }
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

// The family MTU of a request: multilink PPP's as given (1500 when not),
// multilink frame relay's capped at the unit MTU less its header.
uint32_t config_mtu(const kind &k, const ifl_t *ifl, uint32_t req) {
  if (k.ppp) return req != 0 ? req : IN_MLPPP_DEFAULT_MTU;
  // Compared before subtracting, since the values are unsigned: a unit MTU at or below the
  // overhead gives 0 instead of wrapping. A request above the room left is lowered without an
  // error, and 0 asks for all of it.
  uint32_t u = unit_mtu(ifl);
  uint32_t mtu = u > IN_MFR_OVERHEAD ? u - IN_MFR_OVERHEAD : 0;
  return req != 0 && req < mtu ? req : mtu;
}

void set_mtu(const kind &k, iff_t *iff, ifl_t *ifl, uint32_t mtu, uint64_t flags) {
  if (k.ppp) ml_set_family_mtu(iff, ifl, mtu, static_cast<uint32_t>(flags));
  else iff->iff_mtu = mtu;
}

// Sets flags, MTU and filter before iff_attach puts the family on the unit. *out is written on
// success alone, and a failure frees what was allocated.
int family_add(const kind &k, ifl_t *ifl, struct iffconfig_req *req, iff_t **out) {
  auto *f = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (f == nullptr) return ENOMEM;
  f->iff_procs = k.ppp ? &in6_mlppp_procs : &in6_mfr_procs;
  f->iff_flags = request_flags(req, 0);
  // On a PPP bundle that is not of a dialer class the family starts hard down, which makes moutput
  // refuse packets. An engine applying a replicated request keeps the flags as request_flags gave
  // them.
  if (k.ppp && !rt_is_replicated() && is_ppp_bundle(ifl) && !is_dialer(ifl)) f->iff_flags |= kHardDown;
  f->iff_af = AF_INET6_CODE;
  f->iff_rtb_id = req->ifr_rtb_id;
  f->iff_ifl = ifl;
  set_mtu(k, f, ifl, config_mtu(k, ifl, req->ifr_mtu), f->iff_flags);
  bool changed = false;
  int error = req->ifr_filter != nullptr ? iff_copy_filter(f, req->ifr_filter, &changed) : 0;
  // PPP options are handled after the attach, so iff_detach is needed just when that last step
  // failed; filter and memory are released after a failure at any step.
  if (error == 0 && (error = iff_attach(ifl, f)) == 0 && k.ppp && (error = uppp_iff_add_handle_tlvs(ifl, f, req)) != 0)
    iff_detach(f);
  if (error != 0) {
    iff_free_filter(f);
    free(f, M_IFFAMILY);
    return error;
  }
  *out = f;
  return 0;
}

// Applies a change in place. On a PPP bundle the PPP state goes first, and bit 0 of ifr_word_c
// ends the request there, with MTU, filter and flags untouched.
int family_change(const kind &k, ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out) {
  *out = iff;
  bool ppp_changed = false;
  if (k.ppp && is_ppp_bundle(ifl)) {
    if (int e = uppp_iff_change(ifl, iff, req, &ppp_changed)) return e;
    if (req->ifr_word_c & 1) {
      if (ppp_changed) iff_change(iff);
      return 0;
    }
  }
  // The range test sees the raw request for PPP and the capped value for frame relay. For PPP, 0
  // passes and later becomes 1500, 1 to 63 give EINVAL, and 64 is accepted.
  uint32_t mtu = k.ppp ? req->ifr_mtu : config_mtu(k, ifl, req->ifr_mtu);
  if (mtu >= 1 && mtu < kMinMtu) return EINVAL;
  bool changed = false;
  if (req->ifr_filter != nullptr)
    if (int e = iff_copy_filter(iff, req->ifr_filter, &changed)) return e;
  uint64_t flags = request_flags(req, iff->iff_flags);
  uint32_t old_mtu = iff->iff_mtu;
  uint64_t old_flags = iff->iff_flags;
  iff->iff_flags = flags;
  set_mtu(k, iff, ifl, config_mtu(k, ifl, req->ifr_mtu), flags);
  // Comparing with the old values keeps a request that alters nothing from announcing a change.
  if (changed || ppp_changed || iff->iff_mtu != old_mtu || iff->iff_flags != old_flags) iff_change(iff);
  return 0;
}

// The own next hop goes first, while the family it points at through rnh_iff still exists; the
// family's memory goes last, after everything that takes it as an argument.
int family_delete(const kind &k, ifl_t *ifl, iff_t *iff, iff_t **out) {
  release_own(iff);
  tag_iff_nhdelete(iff);
  if (k.ppp && is_ppp_bundle(ifl)) uppp_iff_cleanup(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
  *out = nullptr;
  return 0;
}

// Add and change need a request and answer EINVAL without one; delete uses none. An add that fails
// leaves the null set at the top.
int iffconfig(const kind &k, ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out) {
  if (out != nullptr) *out = op == IFOP_CHANGE ? iff : nullptr;
  switch (op) {
    case IFOP_ADD: return req != nullptr ? family_add(k, ifl, req, out) : EINVAL;
    case IFOP_CHANGE: return req != nullptr ? family_change(k, ifl, iff, req, out) : EINVAL;
    case IFOP_DELETE: return family_delete(k, ifl, iff, out);
    default: return EOPNOTSUPP;
  }
}

}  // namespace

// family_add hangs this table or the next one on a new family. Label resolution is common to both,
// and the null entries are operations that neither family provides.
const struct iff_procs in6_mlppp_procs = {
    .nhresolve = tag_if_nhresolve_v6,
    .nhrequest = in6_mlppp_unnum_nexthop,
    .rtrequest = nullptr,
    .moutput = in6_mlppp_moutput,
    .ifarequest = in6_mlppp_ifarequest,
    .nhfree = in6_mlppp_nhfree,
    .getrewrite = nullptr,
    .mfilter = nullptr,
    .ifchange = in6_mlppp_ifchange,
};

const struct iff_procs in6_mfr_procs = {
    .nhresolve = tag_if_nhresolve_v6,
    .nhrequest = in6_mfr_unnum_nexthop,
    .rtrequest = nullptr,
    .moutput = in6_mfr_moutput,
    .ifarequest = in6_mfr_ifarequest,
    .nhfree = in6_mfr_nhfree,
    .getrewrite = nullptr,
    .mfilter = nullptr,
    .ifchange = in6_mfr_ifchange,
};

int in6_mlppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return iffconfig(kPpp, ifl, iff, op, req, out);
}
int in6_mfr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return iffconfig(kMfr, ifl, iff, op, req, out);
}
int in6_mlppp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) { return rnhoutput(nh, m, flags); }
int in6_mfr_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) { return rnhoutput(nh, m, flags); }
int in6_mlppp_moutput(iff_t *iff, struct mbuf *m, rnh_t *) { return moutput(iff, m); }
int in6_mfr_moutput(iff_t *iff, struct mbuf *m, rnh_t *) { return moutput(iff, m); }
// Type, tag flag and tag decide the result; gateway and indexes are ignored, since the next hop
// leads to the bundle and not to a neighbour.
int in6_mlppp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                            uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  return unnum_nexthop(kPpp, rtb, iff, type, tag_flag, tag, out);
}
int in6_mfr_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                          uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  return unnum_nexthop(kMfr, rtb, iff, type, tag_flag, tag, out);
}
void in6_mlppp_nhfree(rnh_t *nh) { in_mlppp_nhfree(nh); }
void in6_mfr_nhfree(rnh_t *nh) { in_mfr_nhfree(nh); }
int in6_mlppp_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change) {
  return in_mlppp_ifchange(iff, ifd_change, ifl_change);
}
int in6_mfr_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change) {
  return in_mfr_ifchange(iff, ifd_change, ifl_change);
}
int in6_mlppp_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                         void *p3, uint16_t, void *, uint16_t, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  static const struct in6_p2p_ifa params = {in6_mlppp_rnhoutput, false, true, false, RNH_UNICAST, EEXIST, false, true};
  return in6_p2p_ifarequest(&params, iff, op, dlen, dst, llen, local, len3, p3, plen, flags, out);
}
int in6_mfr_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                       void *p3, uint16_t, void *, uint16_t, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  static const struct in6_p2p_ifa params = {in6_mfr_rnhoutput, false, true, false, RNH_UNICAST, EEXIST, false, true};
  return in6_p2p_ifarequest(&params, iff, op, dlen, dst, llen, local, len3, p3, plen, flags, out);
}
