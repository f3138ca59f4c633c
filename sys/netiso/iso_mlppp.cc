// ISO on multilink PPP and multilink frame-relay bundle units. Both hand
// every PDU, without a header of their own, to the send operation of the
// bundle: a multilink PPP family only on units of the bundle
// encapsulations, a multilink frame-relay family on every unit. Each
// family keeps one next hop in the public range.

#include "netiso/iso_link.h"

#include "net/if_family.h"
#include "net/if_ml.h"
#include "net/if_mlsubr.h"
#include "net/if_sppp.h"
#include "net/if_spppsubr.h"
#include "net/if_var_req.h"
#include "net/rt_neighbours.h"
#include "netinet/in_pseudo.h"
#include "netiso/clnp.h"
#include "netiso/iso_var.h"
#include "nettag/tag_nh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr uint64_t kHardDown = 0x4;
constexpr uint32_t kAddrChanged = 0x8;
constexpr uint32_t kPppDefaultMtu = 1500, kPppLess = 4, kMfrLess = 8;
constexpr uint8_t kBundleEncapA = 28, kBundleEncapB = 29;
constexpr uint8_t kDialerClassA = 20, kDialerClassB = 27;

struct kind {
  bool ppp;
  const struct iso_link_procs *procs;
  rnh_output_t output;
};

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
uint32_t less(uint32_t v, uint32_t by) { return v > by ? v - by : 0; }

uint32_t mfr_mtu(const ifl_t *ifl, uint32_t req) {
  uint32_t mtu = less(unit_mtu(ifl), kMfrLess);
  return req != 0 && req < mtu ? req : mtu;
}

void set_mtu(const kind &k, iff_t *iff, ifl_t *ifl, uint32_t req) {
  if (k.ppp) ml_set_family_mtu(iff, ifl, req != 0 ? req : kPppDefaultMtu, static_cast<uint32_t>(iff->iff_flags));
  else iff->iff_mtu = mfr_mtu(ifl, req);
}

void log_request(const ifl_t *ifl, int op, const struct iffconfig_req *req) {
  if (!ppp_debug) return;
  struct timeval tv;
  microuptime(&tv);
  uint64_t flags = req != nullptr ? (uint64_t{req->ifr_flags[1]} << 32 | req->ifr_flags[0]) : 0;
  kern_log(LOG_DEBUG, "%3ld.%06ld ", static_cast<long>(tv.tv_sec % 100), static_cast<long>(tv.tv_usec));
  kern_log(LOG_DEBUG, "%s: iff config: op: %d; fam = %d; flags: 0x%04llx.\n",
           ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "", op, AF_ISO, static_cast<unsigned long long>(flags));
}

int family_add(const kind &k, ifl_t *ifl, struct iffconfig_req *req, iff_t **out) {
  bool ppp = k.ppp && is_ppp_bundle(ifl);
  if (int e = iso_p2p_family_add(ifl, k.procs, 0, req, req->ifr_filter, ppp, ppp && !is_dialer(ifl), out); e != 0)
    return e;
  set_mtu(k, *out, ifl, req->ifr_mtu);
  return 0;
}

int family_change(const kind &k, ifl_t *ifl, iff_t *iff, struct iffconfig_req *req) {
  bool ppp_changed = false;
  if (k.ppp && is_ppp_bundle(ifl)) {
    if (int e = uppp_iff_change(ifl, iff, req, &ppp_changed)) return e;
    if (uppp_update_word(req) & PPP_UPDATE_TLVS) {
      if (ppp_changed) iff_change(iff);
      return 0;
    }
  }
  uint32_t old_mtu = iff->iff_mtu;
  uint64_t old_flags = iff->iff_flags;
  bool changed = false;
  if (req->ifr_filter != nullptr)
    if (int e = iff_copy_filter(iff, req->ifr_filter, &changed)) return e;
  iff->iff_flags = in_pseudo::request_flags(req, iff->iff_flags);
  set_mtu(k, iff, ifl, req->ifr_mtu);
  if (changed || ppp_changed || iff->iff_mtu != old_mtu || iff->iff_flags != old_flags) iff_change(iff);
  return 0;
}

int iffconfig(const kind &k, ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out) {
  log_request(ifl, op, req);
  if (out != nullptr) *out = op == IFOP_ADD ? nullptr : iff;
  switch (op) {
    case IFOP_ADD: return req != nullptr ? family_add(k, ifl, req, out) : EINVAL;
    case IFOP_CHANGE: return req != nullptr ? family_change(k, ifl, iff, req) : EINVAL;
    case IFOP_DELETE: {
      int e = iso_p2p_family_delete(ifl, iff, k.ppp && is_ppp_bundle(ifl));
      if (e == 0 && out != nullptr) *out = nullptr;
      return e;
    }
    default: return EOPNOTSUPP;
  }
}

int unnum_nexthop(const kind &k, iff_t *iff, int type, uint8_t tag_flag, rnh_t **out) {
  *out = nullptr;
  if (tag_flag != 0) return EINVAL;
  if (type != RNH_UNICAST) return 0;
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) {
    if ((nh = rnh_alloc2(sizeof(rnh_t), rnh_addi_nhindex_or(0), false)) == nullptr) return ENOMEM;
    nh->rnh_output = k.output;
    nh->rnh_iff = iff;
    nh->rnh_af = AF_ISO;
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_flags |= 0x8;
    nh->rnh_kflags |= RNHKF_IFNH;
    rnh_hold(nh);
    rnh_attach(nh);
    iff->iff_own_nh = nh;
  }
  *out = nh;
  return 0;
}

int refused(iff_t *iff, struct mbuf *m) {
  ifl_t *ifl = unit_of(iff);
  ifd_t *ifd = ifl->ifl_dev;
  if ((iff->iff_flags & kHardDown) || ifd == nullptr || (ifd->ifd_status & 0x3) || (ifl->ifl_status & 0x3)) {
    m_freem(m);
    return ENETDOWN;
  }
  if (ifd->ifd_flags & IFDF_TXBLOCKED) {
    ifd->ifd_output_drops++;
    m_freem(m);
    return ENOBUFS;
  }
  return 0;
}

void own_nh_free(rnh_t *nh) {
  if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_own_nh == nh) nh->rnh_iff->iff_own_nh = nullptr;
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

}  // namespace

#define ISO_ML_PROCS(req, free, change, out)                                                                   \
  {                                                                                                            \
    .ilp_procs =                                                                                               \
        {                                                                                                      \
            .nhresolve = nullptr,                                                                              \
            .nhrequest = req,                                                                                  \
            .rtrequest = nullptr,                                                                              \
            .moutput = nullptr,                                                                                \
            .ifarequest = iso_ifarequest,                                                                      \
            .nhfree = free,                                                                                    \
            .getrewrite = nullptr,                                                                             \
            .mfilter = iso_mfilter,                                                                            \
            .ifchange = change,                                                                                \
            .stats = nullptr,                                                                                  \
            .spare = nullptr,                                                                                  \
            .output = nullptr,                                                                                 \
            .arpoutput = nullptr,                                                                              \
            .setrewrite = nullptr,                                                                             \
            .setlocal = nullptr,                                                                               \
            .arpoffset = nullptr,                                                                              \
            .driver_nh = nullptr,                                                                              \
            .getenaddr = nullptr,                                                                              \
            .getl2len = nullptr,                                                                               \
        },                                                                                                     \
    .ilp_output = out, .ilp_sdl = nullptr,                                                                     \
  }

const struct iso_link_procs iso_mlppp_linkprocs =
    ISO_ML_PROCS(iso_mlppp_unnum_nexthop, iso_mlppp_nhfree, iso_mlppp_ifchange, iso_mlppp_output);
const struct iso_link_procs iso_mfr_linkprocs =
    ISO_ML_PROCS(iso_mfr_unnum_nexthop, iso_mfr_nhfree, iso_mfr_ifchange, iso_mfr_output);

namespace {
const kind kPpp = {true, &iso_mlppp_linkprocs, iso_mlppp_rnhoutput};
const kind kMfr = {false, &iso_mfr_linkprocs, iso_mfr_rnhoutput};
}  // namespace

int iso_mlppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return iffconfig(kPpp, ifl, iff, op, req, out);
}
int iso_mfr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return iffconfig(kMfr, ifl, iff, op, req, out);
}

int iso_mlppp_output(iff_t *iff, struct mbuf *m, const uint8_t *) {
  if (int e = refused(iff, m)) return e;
  ifl_t *ifl = unit_of(iff);
  if (ifl->ifl_encap != kBundleEncapA && ifl->ifl_encap != kBundleEncapB) {
    m_freem(m);
    return EDESTADDRREQ;
  }
  return ml_sends_as_frame_relay(ifl) ? mlfr_send(iff, m, 0, 0) : ml_ppp_send(iff, m, 0, 0);
}

int iso_mfr_output(iff_t *iff, struct mbuf *m, const uint8_t *) {
  if (int e = refused(iff, m)) return e;
  return mlfr_send(iff, m, 0, 0);
}

// A link that is down refuses the PDU before the forwarding step ages it.
int iso_mlppp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  if (int e = refused(nh->rnh_iff, m)) return e;
  if ((flags & ISO_NH_FORWARDED) && !clnp_forward(nh, m)) return 0;
  return iso_mlppp_output(nh->rnh_iff, m, nullptr);
}

int iso_mfr_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  if (int e = refused(nh->rnh_iff, m)) return e;
  if ((flags & ISO_NH_FORWARDED) && !clnp_forward(nh, m)) return 0;
  return iso_mfr_output(nh->rnh_iff, m, nullptr);
}

int iso_mlppp_unnum_nexthop(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                            uint8_t tag_flag, void *, const uint8_t *, rnh_t **out) {
  return unnum_nexthop(kPpp, iff, type, tag_flag, out);
}
int iso_mfr_unnum_nexthop(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                          uint8_t tag_flag, void *, const uint8_t *, rnh_t **out) {
  return unnum_nexthop(kMfr, iff, type, tag_flag, out);
}
void iso_mlppp_nhfree(rnh_t *nh) { own_nh_free(nh); }
void iso_mfr_nhfree(rnh_t *nh) { own_nh_free(nh); }

int iso_mlppp_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  if (!(ifd_change & kAddrChanged)) return 0;
  iso_p2p_lower_mtu(iff, less(unit_mtu(unit_of(iff)), kPppLess));
  return 0;
}

int iso_mfr_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  if (!(ifd_change & kAddrChanged)) return 0;
  iso_p2p_lower_mtu(iff, less(unit_mtu(unit_of(iff)), kMfrLess));
  return 0;
}
