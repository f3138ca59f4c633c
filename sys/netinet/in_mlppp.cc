// IPv4 on multilink PPP and multilink frame-relay bundle units. The two
// families differ in their MTU rules, labels and PPP state; both hand
// every packet, without a header and unfragmented, to the send operation
// of the bundle kind the unit is, which fragments, numbers and frames it
// over the member links.

#include "netinet/in_mlppp.h"

#include "net/if_family.h"
#include "net/if_ml.h"
#include "net/if_mlsubr.h"
#include "net/if_var_req.h"
#include "net/rt_neighbours.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "nettag/tag_frame.h"
#include "nettag/tag_nh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

using namespace in_pseudo;

constexpr uint64_t kHardDown = 0x4;
constexpr uint32_t kMinMtu = 64;
constexpr uint32_t kUnitMtuChanged = 0x8;
constexpr uint16_t kPppIfaFlags = 0xd13, kMfrIfaFlags = 0xd03;
constexpr uint16_t kIfaNoProfile = 0x10;
constexpr uint8_t kDialerClassA = 20, kDialerClassB = 27;

// What the two families differ in.
struct kind {
  bool ppp;
  rnh_output_t output;
  int (*tagreq)(struct rtb *, rnh_t *, rnh_t **, const uint8_t *);
  void (*tagfree)(rnh_t *);
};
int mlppp_out(rnh_t *nh, struct mbuf *m, int flags) { return in_mlppp_rnhoutput(nh, m, flags); }
int mfr_out(rnh_t *nh, struct mbuf *m, int flags) { return in_mfr_rnhoutput(nh, m, flags); }
const kind kPpp = {true, mlppp_out, tag_pppnhrequest, tag_mlppp_nhfree};
const kind kMfr = {false, mfr_out, tag_mfr_nhrequest, tag_mfr_nhfree};

ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }
uint32_t unit_mtu(const ifl_t *ifl) {
  if (ifl->ifl_mtu != 0) return ifl->ifl_mtu;
  return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
}
bool is_ppp_bundle(const ifl_t *ifl) { return ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == ML_KIND_PPP_BUNDLE; }
bool is_dialer(const ifl_t *ifl) {
  uint8_t c = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_class : 0;
  return c == kDialerClassA || c == kDialerClassB;
}

int bundle_send(iff_t *iff, struct mbuf *m, int flags, int flags2) {
  return ml_sends_as_frame_relay(unit_of(iff)) ? mlfr_send(iff, m, flags, flags2) : ml_ppp_send(iff, m, flags, flags2);
}

int rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e = output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  if ((flags & kOutForwarded) && ip_forward(nh, m) == 0) return 0;
  return bundle_send(iff, m, flags, flags);
}

int moutput(iff_t *iff, struct mbuf *m) {
  if (iff->iff_flags & kHardDown) return drop(iff, m, ENETDOWN, false);
  if (int e = output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  return bundle_send(iff, m, 0, 2);
}

int unnum_nexthop(const kind &k, struct rtb *rtb, iff_t *iff, int type, uint8_t tag_flag, const uint8_t *tag,
                  rnh_t **out) {
  *out = nullptr;
  if (tag_flag != 0) return EINVAL;
  if (type != RNH_UNICAST) return 0;
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) {
    nh_idx_t index = rnh_addi_nhindex_or(0);
    bool priv = !k.ppp && unit_of(iff) != nullptr && ifl_is_private(unit_of(iff));
    nh = rnh_alloc2(sizeof(rnh_t), index, priv);
    if (nh == nullptr) return ENOMEM;
    nh->rnh_output = k.output;
    nh->rnh_iff = iff;
    if (nh->rnh_refcnt++ == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_firstref(nh);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_kflags |= RNHKF_IFNH;
    rnh_attach(nh);
    iff->iff_own_nh = nh;
  }
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return k.tagreq(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

void nhfree(const kind &k, rnh_t *nh) {
  if (rnh_has_valid_tag(nh)) {
    k.tagfree(nh);
    return;
  }
  if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_own_nh == nh) nh->rnh_iff->iff_own_nh = nullptr;
  rnh_free(nh);
}

void release_shared(iff_t *iff) {
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) return;
  iff->iff_own_nh = nullptr;
  if (nh->rnh_refcnt > 0 && --nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) {
    // Released already (detached while the family held it): the last
    // reference frees or parks it, so nothing here may touch it after.
    tag_rnh_detach(nh->rnh_index);
    rnh_noref(nh);
    return;
  }
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

// The MTU of a request: the multilink-PPP family's, or the frame-relay
// family's from the unit.
uint32_t config_mtu(const kind &k, const ifl_t *ifl, uint32_t req) {
  if (k.ppp) return req != 0 ? req : IN_MLPPP_DEFAULT_MTU;
  uint32_t u = unit_mtu(ifl);
  uint32_t mtu = u > IN_MFR_OVERHEAD ? u - IN_MFR_OVERHEAD : 0;
  return req != 0 && req < mtu ? req : mtu;
}

void set_mtu(const kind &k, iff_t *iff, ifl_t *ifl, uint32_t mtu, uint64_t flags) {
  if (k.ppp) ml_set_family_mtu(iff, ifl, mtu, static_cast<uint32_t>(flags));
  else iff->iff_mtu = mtu;
}

int family_add(const kind &k, ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  auto *f = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (f == nullptr) return ENOMEM;
  f->iff_procs = k.ppp ? &in_mlppp_procs : &in_mfr_procs;
  f->iff_flags = request_flags(req, 0);
  if (k.ppp && !rt_is_replicated() && is_ppp_bundle(ifl) && !is_dialer(ifl)) f->iff_flags |= kHardDown;
  f->iff_af = AF_INET_CODE;
  f->iff_rtb_id = req->ifr_rtb_id;
  f->iff_ifl = ifl;
  set_mtu(k, f, ifl, config_mtu(k, ifl, req->ifr_mtu), f->iff_flags);
  int error = iff_attach_filtered(ifl, f, filter);
  if (error != 0) {
    iff_free_filter(f);
    free(f, M_IFFAMILY);
    return error;
  }
  if (k.ppp)
    if (int e = uppp_iff_add_handle_tlvs(ifl, f, req)) {
      iff_detach(f);
      iff_free_filter(f);
      free(f, M_IFFAMILY);
      return e;
    }
  *out = f;
  return 0;
}

int family_change(const kind &k, ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out,
                  struct iff_filter *filter) {
  *out = iff;
  bool tlv_changed = false;
  if (k.ppp && is_ppp_bundle(ifl)) {
    if (int e = uppp_iff_change(ifl, iff, req, &tlv_changed)) return e;
    if (req->ifr_word_c & 1) {
      if (tlv_changed) iff_change(iff);
      return 0;
    }
  }
  if (req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed)) return e;
  uint64_t flags = request_flags(req, iff->iff_flags);
  uint32_t old_mtu = iff->iff_mtu;
  uint64_t old_flags = iff->iff_flags;
  iff->iff_flags = flags;
  set_mtu(k, iff, ifl, config_mtu(k, ifl, req->ifr_mtu), flags);
  if (changed || tlv_changed || iff->iff_mtu != old_mtu || iff->iff_flags != old_flags) iff_change(iff);
  return 0;
}

int family_delete(const kind &k, ifl_t *ifl, iff_t *iff, iff_t **out) {
  release_shared(iff);
  tag_iff_nhdelete(iff);
  if (k.ppp && is_ppp_bundle(ifl)) uppp_iff_cleanup(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
  *out = nullptr;
  return 0;
}

int iffconfig(const kind &k, ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
              struct iff_filter *filter) {
  if (op != IFOP_DELETE && filter == nullptr && req != nullptr) filter = req->ifr_filter;
  switch (op) {
    case IFOP_ADD: return family_add(k, ifl, req, out, filter);
    case IFOP_CHANGE: return family_change(k, ifl, iff, req, out, filter);
    case IFOP_DELETE: return family_delete(k, ifl, iff, out);
    default: return EOPNOTSUPP;
  }
}

rnh_t *mlppp_dest(iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  return dest_nh(RNH_UNICAST, iff, addr, index, ifa, mlppp_out);
}
rnh_t *mfr_dest(iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  return dest_nh(RNH_UNICAST, iff, addr, index, ifa, mfr_out);
}

bool profile_wanted(const iff_t *iff, uint16_t flags) {
  (void)iff;
  return rt_is_replicated() || !(flags & kIfaNoProfile);
}

int ifarequest(const kind &k, iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3,
               void *p3, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out) {
  *out = nullptr;
  if (int e = in_ifareq_lengths(plen, len1, len2, len3, 0, 0)) return e;
  switch (op) {
    case IFOP_ADD: {
      if (!k.ppp && len5 != 0) return EINVAL;
      static const addr_spec ppp_spec = {IN_IFCLASS_P2P, false, EEXIST, kPppIfaFlags, 0, nullptr, in_nhlocal,
                                         mlppp_dest};
      static const addr_spec mfr_spec = {IN_IFCLASS_P2P, false, EEXIST, kMfrIfaFlags, 0, nullptr, in_nhlocal,
                                         mfr_dest};
      bool profile = k.ppp && profile_wanted(iff, flags);
      if (profile)
        if (int e = uppp_add_dest_profile(unit_of(iff), iff, p5, len5)) return e;
      int e = ifa_add(iff, k.ppp ? ppp_spec : mfr_spec, len1, p1, len2, p2, len3, p3, plen, flags, out);
      if (e != 0 && profile) uppp_del_dest_profile(unit_of(iff));
      return e;
    }
    case IFOP_DELETE: {
      ifa_t *a = in_ifaget(iff, p1, len1, p2, len2);
      if (a == nullptr) return ENOENT;
      bool profile = k.ppp && profile_wanted(iff, a->ifa_flags);
      ifa_remove(iff, a);
      if (profile) uppp_del_dest_profile(unit_of(iff));
      return 0;
    }
    default: return ifa_lookup_request(iff, op, len1, p1, len2, p2, out);
  }
}

}  // namespace

const struct iff_procs in_mlppp_procs = {
    .nhresolve = tag_pppnhresolve,
    .nhrequest = in_mlppp_unnum_nexthop,
    .rtrequest = nullptr,
    .moutput = in_mlppp_moutput,
    .ifarequest = in_mlppp_ifarequest,
    .nhfree = in_mlppp_nhfree,
    .getrewrite = nullptr,
    .mfilter = nullptr,
    .ifchange = in_mlppp_ifchange,
};

const struct iff_procs in_mfr_procs = {
    .nhresolve = tag_mfr_nhresolve,
    .nhrequest = in_mfr_unnum_nexthop,
    .rtrequest = nullptr,
    .moutput = in_mfr_moutput,
    .ifarequest = in_mfr_ifarequest,
    .nhfree = in_mfr_nhfree,
    .getrewrite = nullptr,
    .mfilter = nullptr,
    .ifchange = in_mfr_ifchange,
};

int in_mlppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter) {
  return iffconfig(kPpp, ifl, iff, op, req, out, filter);
}

int in_mfr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter) {
  return iffconfig(kMfr, ifl, iff, op, req, out, filter);
}

int in_mlppp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) { return rnhoutput(nh, m, flags); }
int in_mfr_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) { return rnhoutput(nh, m, flags); }
int in_mlppp_moutput(iff_t *iff, struct mbuf *m, rnh_t *) { return moutput(iff, m); }
int in_mfr_moutput(iff_t *iff, struct mbuf *m, rnh_t *) { return moutput(iff, m); }

int in_mlppp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                           uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  return unnum_nexthop(kPpp, rtb, iff, type, tag_flag, tag, out);
}

int in_mfr_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                         uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  return unnum_nexthop(kMfr, rtb, iff, type, tag_flag, tag, out);
}

void in_mlppp_nhfree(rnh_t *nh) { nhfree(kPpp, nh); }
void in_mfr_nhfree(rnh_t *nh) { nhfree(kMfr, nh); }

int in_mlppp_ifchange(iff_t *iff, uint32_t, uint32_t ifl_change) {
  if (!(ifl_change & kUnitMtuChanged)) return 0;
  uint32_t u = unit_mtu(unit_of(iff));
  uint32_t lim = u > IN_MLPPP_OVERHEAD ? u - IN_MLPPP_OVERHEAD : 0;
  if (lim < iff->iff_mtu) {
    iff->iff_mtu = lim;
    iff_change(iff);
  }
  return 0;
}

int in_mfr_ifchange(iff_t *iff, uint32_t, uint32_t ifl_change) {
  if (!(ifl_change & kUnitMtuChanged)) return 0;
  uint32_t u = unit_mtu(unit_of(iff));
  iff->iff_mtu = u > IN_MFR_OVERHEAD ? u - IN_MFR_OVERHEAD : 0;
  iff_change(iff);
  return 0;
}

int in_mlppp_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                        uint16_t, void *, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out) {
  return ifarequest(kPpp, iff, op, len1, p1, len2, p2, len3, p3, len5, p5, plen, flags, out);
}

int in_mfr_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                      uint16_t, void *, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out) {
  return ifarequest(kMfr, iff, op, len1, p1, len2, p2, len3, p3, len5, p5, plen, flags, out);
}
