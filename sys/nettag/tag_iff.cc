// The MPLS family on the units of each link: its configuration (add,
// change, delete) with the flag masks and the MTU rule of the link, the
// operation table it carries, and the labelled next hops of the
// point-to-point pseudo links (vt, IPsec, label-switched and services
// units) built over their base next hops.

#include "nettag/tag_iff.h"
#include "nettag/tag_lt.h"
#include "nettag/tag_frame.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_pseudo.h"
#include "nettag/tag_var.h"

#include "net/ether_link.h"
#include "net/if_ether.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_family.h"
#include "net/if_lt.h"
#include "net/if_ml.h"
#include "net/if_ppp.h"
#include "net/if_pppoe.h"
#include "net/if_pred.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_pointchange.h"
#include "net/if_tunnel.h"
#include "net/if_vt.h"
#include "net/nh_index.h"
#include "net/nh_service.h"
#include "net/raw_if.h"
#include "netinet/if_arp.h"
#include "netinet/if_ipsec_if.h"
#include "netinet/in.h"
#include "netinet/in_dfw.h"
#include "netinet6/in6.h"
#include "nettag/tag_output.h"
#include "nettag/tag_tunnel.h"
#include "sys/mbuf.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Each keep mask is the exact complement of its flag mask: 0x29fff93b against 0xd60006c4, and
// 0x3641fe against 0xffc9be01. A bit is therefore either set by a request or kept from the family,
// so a mask and its complement must be edited together. The replica pair differs in bit 0x4 alone,
// which a replica takes from the request while elsewhere the added hooks set it.
constexpr uint32_t kMask0 = 0x29fff93b, kMask0Replica = 0x29fff93f, kMask1 = 0x3641fe;
constexpr uint32_t kKeep0 = 0xd60006c4, kKeep0Replica = 0xd60006c0, kKeep1 = 0xffc9be01;
constexpr uint32_t kMtuMax = 0xffffffff;
constexpr uint32_t kLsiMaxMtu = 4458;
constexpr uint32_t kLsiMaxUnit = 32767;
constexpr uint32_t kIpsecOverhead = 100, kIpsecDefaultMtu = 3900, kIpsecMaxCfg = 3800;
constexpr unsigned kAfInet = 2;
constexpr int kKindServicesA = 72;
constexpr uint16_t kKflagOwnNh = 0x8;
constexpr int kRoom = 12;  // three labels

bool replica() { return qrv_cap_p->replica != 0; }
uint32_t mask0() { return replica() ? kMask0Replica : kMask0; }
uint32_t keep0() { return replica() ? kKeep0Replica : kKeep0; }

uint32_t req_flags0(const struct iffconfig_req *req) { return req->ifr_flags[0] & mask0(); }
uint32_t req_flags1(const struct iffconfig_req *req) { return req->ifr_flags[1] & kMask1; }
bool has_labels_flag(uint32_t flags0) { return (flags0 & IFF_MTU_HAS_LABELS) != 0; }

// The MTU rule runs before the allocation, so a refusal leaves no family to undo. The record is
// filled in completely before it is attached, and the link's own hook runs after that because it
// works on an attached family. On failure *out is not written.
int add(const struct tag_link *link, ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  uint32_t mtu = 0;
  if (int error = link->tl_mtu(ifl, nullptr, req, req_flags0(req), &mtu)) return error;
  // A link with a larger family record gives its size in tl_size; zero means a plain iff_t. The
  // zeroed memory matters, since fields such as iff_own_nh are tested for null later. With
  // M_NOWAIT the allocation can fail, hence ENOMEM.
  auto *iff = static_cast<iff_t *>(
      malloc(link->tl_size != 0 ? link->tl_size : sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (iff == nullptr) return ENOMEM;
  iff->iff_procs = link->tl_procs;
  iff->iff_flags = uint64_t{req_flags1(req)} << 32 | req_flags0(req);
  iff->iff_af = AF_TAG_CODE;
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_mtu = mtu;
  iff->iff_ifl = ifl;
  int error = iff_attach_filtered(ifl, iff, filter);
  // A failing hook must detach the family here, because the cleanup below frees the record and the
  // unit would otherwise still point at it. When the attach itself failed, neither the hook nor
  // the detach runs.
  if (error == 0 && link->tl_added != nullptr) {
    error = link->tl_added(ifl, iff);
    if (error != 0) iff_detach(iff);
  }
  if (error != 0) {
    iff_free_filter(iff);
    free(iff, M_IFFAMILY);
    return error;
  }
  tag_iffadd(iff);
  *out = iff;
  return 0;
}

int change(const struct tag_link *link, ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out,
           struct iff_filter *filter) {
  *out = iff;
  uint32_t old0 = static_cast<uint32_t>(iff->iff_flags), old1 = static_cast<uint32_t>(iff->iff_flags >> 32);
  uint32_t f0 = req_flags0(req), f1 = req_flags1(req);
  // Only the bits a request may set are compared. If one differs, the new word is the request's
  // bits plus the family's other bits, so a flag set at creation, such as 0x4 off a replica,
  // survives the change. If none differs, the old words are used whole.
  bool flags_changed = (old0 & mask0()) != f0 || (old1 & kMask1) != f1;
  if (flags_changed) {
    f0 |= old0 & keep0();
    f1 |= old1 & kKeep1;
  } else {
    f0 = old0, f1 = old1;
  }
  uint32_t mtu = 0;
  // The MTU rule sees the merged flags, not the raw request, since some rules depend on whether
  // the MTU counts labels. A rule that returns an error ends the change before the filter or the
  // family's flags are touched.
  if (int error = link->tl_mtu(ifl, iff, req, f0, &mtu)) return error;
  bool filter_changed = false;
  if (filter != nullptr)
    if (int error = iff_copy_filter(iff, filter, &filter_changed)) return error;
  // A request that alters neither filter, MTU nor flags ends here with success, so tag_iffchange
  // is not called for a repeated configuration.
  if (!filter_changed && mtu == iff->iff_mtu && !flags_changed) return 0;
  return tag_iffchange(iff, mtu, uint64_t{f1} << 32 | f0, iff->iff_change_word);
}

int remove(const struct tag_link *link, ifl_t *ifl, iff_t *iff, iff_t **out) {
  *out = nullptr;
  // The link's hook goes first, while the family is still attached and its iff_ifl still usable:
  // the IP-IP hook passes that unit to ipip_decaps_delete. The family's next hops go next, then
  // the family itself, so no next hop is left naming a freed record.
  if (link->tl_removing != nullptr) link->tl_removing(iff);
  tag_iff_nhdelete(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
  tag_iffdelete(ifl, iff);
  return 0;
}

// Gives 0 when the unit or its device is absent, and the rules below then work with 0 as the
// limit. A configured label-switched MTU of 1500 without a device, for instance, is cut to 0.
uint32_t dev_mtu(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0; }

// ---- the MTU rules ----

int ether_mtu(ifl_t *ifl, iff_t *, const struct iffconfig_req *req, uint32_t, uint32_t *mtu) {
  // For a device MTU of 1514 and a link header of 14, the limit is 1500. Unconfigured, the family
  // takes 1488, leaving 12 bytes for three labels; configured 1400 stays 1400 and 1600 is cut to
  // 1500. Values from 1 to 63 are refused, and 0 means unconfigured.
  uint32_t cfg = req->ifr_mtu;
  if (cfg >= 1 && cfg <= 63) return EINVAL;
  // An IRB unit is handled before the device is looked at: a configured value is taken as it
  // stands, without the device limit applied below.
  if (ether_link::is_irb(ifl)) {
    *mtu = cfg != 0 ? cfg : ether_ifl_mtu(ifl);
    return 0;
  }
  const ifd_t *ifd = ifl->ifl_dev;
  uint32_t hdr = ifd != nullptr ? ether_link::link_hdr_len(ifd) : 0;
  uint32_t d = dev_mtu(ifl) > hdr ? dev_mtu(ifl) - hdr : 0;
  if (cfg != 0)
    *mtu = cfg < d ? cfg : d;
  else
    *mtu = d > kRoom ? d - kRoom : d;
  return 0;
}

int lsi_mtu(ifl_t *ifl, iff_t *, const struct iffconfig_req *req, uint32_t, uint32_t *mtu) {
  // The 4458 ceiling applies to the default alone. With a device MTU of 9192 an unconfigured
  // family gets 4458, while a configured 6000 is accepted because it is limited only by the
  // device.
  uint32_t cfg = req->ifr_mtu, d = dev_mtu(ifl);
  if (cfg >= 1 && cfg <= 63) return EINVAL;
  if (cfg != 0)
    *mtu = cfg < d ? cfg : d;
  else
    *mtu = d < kLsiMaxMtu ? d : kLsiMaxMtu;
  return 0;
}

int vt_mtu(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *, uint32_t, uint32_t *mtu) {
  // The rule's error ends change() before the filter and flags are handled, so a vt family refuses
  // every kind of change, not just a new MTU. On an add, the request's MTU is ignored and the
  // device's is used.
  if (iff != nullptr) return EOPNOTSUPP;  // a vt family does not change
  *mtu = dev_mtu(ifl);
  return 0;
}

int services_mtu(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t, uint32_t *mtu) {
  if (iff != nullptr) {  // a change leaves the family as it is
    *mtu = iff->iff_mtu;
    return 0;
  }
  uint32_t cfg = req->ifr_mtu, d = dev_mtu(ifl);
  // Unlike the rules that cut a configured MTU to the device's, this one refuses a value above it:
  // with a device MTU of 1500, a request for 1600 fails with EINVAL.
  if ((cfg >= 1 && cfg <= 63) || cfg > d) return EINVAL;
  *mtu = cfg != 0 ? cfg : d;
  return 0;
}

int ipsec_mtu(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t flags0, uint32_t *mtu) {
  uint32_t cfg = req->ifr_mtu;
  if (cfg >= 1 && cfg <= 67) return EINVAL;
  (void)flags0;  // the unit's MTU rule alone: the family keeps 100 bytes less
  // Up to 3800 the configured value is the family's, and the unit gets 100 bytes more: 1400 makes
  // the unit 1500 and the family 1400. Above 3800 it is taken as the unit's own, so 5000 leaves
  // the family 4900. Unconfigured, the unit is 3900 and the family 3800.
  uint32_t unit = cfg == 0 ? kIpsecDefaultMtu : cfg <= kIpsecMaxCfg ? cfg + kIpsecOverhead : cfg;
  // The cast needs a unit that was allocated as an ipsec_ifl, so this rule may be used in the
  // IPsec link description alone.
  auto *u = reinterpret_cast<struct ipsec_ifl *>(ifl);
  (void)ipsec_set_mtu(u, iff, unit, iff != nullptr);
  // The family's MTU is derived from what the unit holds after the call above, not from what was
  // asked; the requested figure stands in when the unit holds 0. The unlimited value is passed on
  // unreduced, and a unit of 100 bytes or less yields 0 instead of wrapping.
  uint32_t now = u->iu_mtu != 0 ? u->iu_mtu : unit;
  *mtu = now == kMtuMax ? kMtuMax : now > kIpsecOverhead ? now - kIpsecOverhead : 0;
  return 0;
}

// ---- services units ----

int services_check(ifl_t *ifl, const struct iffconfig_req *req, int op) {
  // An add must name the MPLS family, while a change or delete may come without a request. Apart
  // from that, subunit 0 is the one unit that carries this family; a null unit is refused in the
  // same way.
  if (op == IFOP_ADD && req != nullptr && req->ifr_af != AF_TAG_CODE) return EPROTONOSUPPORT;
  if (ifl == nullptr || ifl->ifl_subunit != 0) return EOPNOTSUPP;
  return 0;
}

int services_added(ifl_t *, iff_t *iff) {
  rnh_t *nh = nullptr;
  // Sub-kind 0 makes the next hop and records it in iff_own_nh, where services_removing finds it
  // again. The local pointer is therefore not needed afterwards.
  return tag_services_unnum_nexthop(iff, RNH_UNICAST, 0, &nh);
}

void services_removing(iff_t *iff) {
  if (rnh_t *nh = iff->iff_own_nh) {
    // The field is cleared before the detach so that the family does not still name the next hop
    // while it is being taken apart.
    iff->iff_own_nh = nullptr;
    rnh_detach(nh);
  }
}

// ---- labelled next hops of point-to-point units ----

rnh_t *p2p_nhalloc(rnh_t *base, const uint8_t *tag, const void *addr, rnh_output_t output, uint8_t type,
                   int *error) {
  return tag_p2p_nhalloc(base, tag, addr, output, type, sizeof(struct tag_p2p_rnh), nullptr, error);
}

}  // namespace

// Builds a labelled next hop over base, or returns one that tag_nhalloc already has for the same
// request. A shared next hop comes back untouched: output, type, addr and fill apply to a new one
// only. len must be at least the size of tag_p2p_rnh, since the new record is written as that
// type. A null return leaves the reason in *error.
rnh_t *tag_p2p_nhalloc(rnh_t *base, const uint8_t *tag, const void *addr, rnh_output_t output, uint8_t type,
                       uint32_t len, int (*fill)(rnh_t *created, rnh_t *base, const uint8_t *tag), int *error) {
  rnh_t *shared = nullptr, *created = nullptr;
  *error = tag_nhalloc(base, tag, 0, 0, len, &shared, &created, nullptr);
  if (*error != 0) return nullptr;
  if (shared != nullptr) return shared;
  // The link's extra part is filled before the next hop is attached, so a failure can be undone by
  // freeing the record alone.
  if (fill != nullptr && (*error = fill(created, base, tag)) != 0) {
    tag_nhfree1(created);
    return nullptr;
  }
  auto *p = reinterpret_cast<struct tag_p2p_rnh *>(created);
  created->rnh_output = output;
  created->rnh_type = type;
  // The base is remembered by its index, not by a pointer.
  p->tp_base = base->rnh_index;
  // The four address bytes are copied into the record and rnh_addr points at that copy, so the
  // caller's buffer need not outlive this call. Without an address rnh_addr is left alone.
  if (addr != nullptr) {
    p->tp_addr.sin_len = sizeof p->tp_addr;
    p->tp_addr.sin_family = AF_INET;
    memcpy(&p->tp_addr.sin_addr, addr, 4);
    created->rnh_addr = &p->tp_addr;
  }
  // Attaching comes last, once output, type, base and address are all in place.
  rnh_attach(created);
  return created;
}

namespace {

bool pe_ce(const uint8_t *tag) {
  const auto *t = reinterpret_cast<const struct rnh_tag *>(tag);
  // A pop is either of these two operations. A null label description is not a pop, and it is
  // tested before the operation is read.
  return tag != nullptr && (t->tagt_op == TAG_OUTPUT_REMOVE || t->tagt_op == TAG_OUTPUT_REMOVE_TAG);
}

// The PE-CE next hop of a pseudo unit over `base` (with an address when
// given); vt next hops are unicast, IPsec ones take the base's type.
int pe_ce_request(rnh_t *base, const uint8_t *tag, const void *addr, bool base_type, rnh_t **out) {
  *out = nullptr;
  // The operation is tested before the base, so a push asked for over a bad base reports
  // EOPNOTSUPP and not EINVAL. A next hop that could not be made without an error being given is
  // reported as ENOMEM.
  if (!pe_ce(tag)) return EOPNOTSUPP;
  if (base == nullptr || base->rnh_type != RNH_UNICAST) return EINVAL;
  int error = 0;
  *out = p2p_nhalloc(base, tag, addr, discard_output, base_type ? base->rnh_type : RNH_UNICAST, &error);
  return *out != nullptr ? 0 : error != 0 ? error : ENOMEM;
}

int pe_ce_resolve(rnh_t *base, uint16_t kind, const void *addr, const uint8_t *tag, bool base_type, rnh_t **out) {
  *out = nullptr;
  // Kind 32 says that addr holds a 4-byte IPv4 address; kind 0 says there is none, and addr is
  // then ignored. Any other kind is refused.
  if (kind != 0 && kind != 32) return EINVAL;
  return pe_ce_request(base, tag, kind == 32 ? addr : nullptr, base_type, out);
}

// The MPLS family's own request: the table's next hops first, else the
// unit's IPv4 next hop with the labelled next hop over it.
using over_base_fn = int (*)(struct rtb *, rnh_t *, rnh_t **, const uint8_t *);
int mpls_request(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                 uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out,
                 over_base_fn over) {
  // Any failure here, whatever its code, falls through to the second way: ask the unit's IPv4
  // family for a plain next hop, then let `over` put the labelled one on top. The unit therefore
  // needs an IPv4 family with a request operation, and every failure of the second way is reported
  // as EINVAL.
  if (tag_nhrequest(rtb, iff, type, flags, nh_byte, gateway, index, ifl_index, tag_flag, req, tag, out) == 0)
    return 0;
  iff_t *inet = iff->iff_ifl != nullptr ? iff_find(iff->iff_ifl, kAfInet) : nullptr;
  if (inet == nullptr || inet->iff_procs == nullptr || inet->iff_procs->nhrequest == nullptr) return EINVAL;
  rnh_t *base = nullptr;
  // The label flag and label description are passed as 0 and null, because the IPv4 family must
  // return the unlabelled base; the labels are applied by `over` afterwards.
  if (inet->iff_procs->nhrequest(rtb, inet, type, flags, nh_byte, gateway, index, ifl_index, 0, req, nullptr,
                                 &base) != 0 ||
      base == nullptr)
    return EINVAL;
  return over(rtb, base, out, tag) == 0 ? 0 : EINVAL;
}

int vt_nhR(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway, uint32_t index,
           uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out) {
  return mpls_request(rtb, iff, type, flags, nh_byte, gateway, index, ifl_index, tag_flag, req, tag, out,
                      tag_vt_nhrequest);
}
int ipsec_nhR(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
              uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out) {
  return mpls_request(rtb, iff, type, flags, nh_byte, gateway, index, ifl_index, tag_flag, req, tag, out,
                      tag_ipsec_nhrequest);
}

int ipsec_getrewrite_labelled(rnh_t *nh, int kind, void **out) {
  // The labelled next hop has no header of its own here: the question goes to the family of its
  // base next hop. When the chain to that family's operation is broken at any point, the answer is
  // length 0 and a null pointer.
  rnh_t *base = tag_ipnhfind(nh);
  if (base == nullptr || base->rnh_iff == nullptr || base->rnh_iff->iff_procs == nullptr ||
      base->rnh_iff->iff_procs->getrewrite == nullptr) {
    *out = nullptr;
    return 0;
  }
  return base->rnh_iff->iff_procs->getrewrite(base, kind, out);
}

int ipsec_ifchange(iff_t *iff, uint32_t a, uint32_t b) { return if_ipsec_ifchange(iff, a, b); }

int services_getrewrite(rnh_t *nh, int kind, void **out) {
  // The buffer is static, so the header is valid only until the next call and the caller must copy
  // it before then.
  static uint8_t hdr[8];
  *out = nullptr;
  if (kind != 2) return 0;
  int len = 0;
  uint8_t flags = 0;
  tag_services_setrewrite(nh, nh->rnh_iff, hdr, sizeof hdr, &len, &flags);
  if (len == 0) return 0;
  *out = hdr;
  return len;
}


// ---- PPP, Cisco HDLC, PPPoE and multilink: labelled next hops that leave
// by tag_output ----

int p2p_request(rnh_t *base, const uint8_t *tag, const void *addr, rnh_t **out) {
  *out = nullptr;
  // Unlike pe_ce_request, this does not look at the label operation, so pushes and swaps are
  // accepted as well as pops, and the new next hop sends through tag_output instead of discarding.
  if (base == nullptr || base->rnh_type != RNH_UNICAST) return EINVAL;
  int error = 0;
  *out = p2p_nhalloc(base, tag, addr, tag_output, RNH_UNICAST, &error);
  return *out != nullptr ? 0 : error != 0 ? error : ENOMEM;
}

int p2p_resolve(rnh_t *base, uint16_t kind, const void *addr, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (kind != 0 && kind != 32) return EINVAL;
  return p2p_request(base, tag, kind == 32 ? addr : nullptr, out);
}

// A PPP unit running PPP, not Cisco HDLC.
bool ppp_running(ifl_t *ifl) {
  const struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return is_ppp_ifl(ifl) && pp != nullptr && !(pp->pp_cisco & PP_CISCO_HDLC_MODE);
}

int sppp_mtu(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t flags0, uint32_t *mtu) {
  uint32_t cfg = req->ifr_mtu, d = dev_mtu(ifl);
  if (cfg >= 1 && cfg <= 63) return EINVAL;
  // A changed family without an MTU of its own takes what PPP negotiated,
  // unless the unit is an aggregate.
  if (iff != nullptr && cfg == 0 && !has_labels_flag(flags0) && !is_aggregate_ifl(ifl))
    if (const struct ppp_ifl *pp = ppp_ifl_of(ifl); pp != nullptr && pp->pp_mru != 0) {
      *mtu = pp->pp_mru;
      return 0;
    }
  // Four bytes are kept for the link header, and twelve more for three labels when nothing is
  // configured. A device MTU of 1504 gives 1488 unconfigured and cuts a configured 1600 to 1500.
  // Small devices step down without wrapping: 16 gives 12, 10 gives 6, and 2 stays 2.
  uint32_t cap = d > 4 ? d - 4 : 0;
  if (cfg != 0)
    *mtu = cfg < cap ? cfg : cap;
  else
    *mtu = d > 16 ? d - 16 : d >= 4 ? d - 4 : d;
  return 0;
}

int ppp_nhR(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway, uint32_t index,
            uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out) {
  return mpls_request(rtb, iff, type, flags, nh_byte, gateway, index, ifl_index, tag_flag, req, tag, out,
                      tag_pppnhrequest);
}

// ---- customer-edge next hops of IPv6 ----

}  // namespace

int tag_ce6_nhalloc(rnh_t *base, uint16_t kind, const void *addr, const uint8_t *tag, uint32_t rw_cap, rnh_t **out) {
  *out = nullptr;
  // Kind 128 says that addr holds a 16-byte IPv6 address and kind 0 that there is none. As with
  // the IPv4 pseudo units, only pops over a unicast base are accepted, and an existing next hop
  // for the same base and labels is returned unchanged.
  if (kind != 0 && kind != 128) return EINVAL;
  if (!pe_ce(tag)) return EOPNOTSUPP;
  if (base == nullptr || base->rnh_type != RNH_UNICAST) return EINVAL;
  rnh_t *shared = nullptr, *created = nullptr;
  if (int error = tag_nhalloc(base, tag, 0, 0, sizeof(struct tag_ce6_rnh), &shared, &created, nullptr)) return error;
  if (shared != nullptr) {
    *out = shared;
    return 0;
  }
  auto *p = reinterpret_cast<struct tag_ce6_rnh *>(created);
  created->rnh_output = discard_output;
  created->rnh_type = RNH_UNICAST;
  p->tc6_base = base->rnh_index;
  if (kind == 128 && addr != nullptr) {
    p->tc6_addr.sin6_len = sizeof p->tc6_addr;
    p->tc6_addr.sin6_family = AF_INET6_CODE;
    memcpy(&p->tc6_addr.sin6_addr, addr, sizeof p->tc6_addr.sin6_addr);
    created->rnh_addr = &p->tc6_addr;
  }
  // With a nonzero rw_cap the base's header is copied into the next hop once, at creation. rw_cap
  // must not exceed the room in tc6_rw, because it is the sole bound on the copy; a longer header
  // is cut to it, so 14 bytes under a cap of 8 store 8. No header, or a negative length, stores
  // length 0.
  if (rw_cap != 0) {
    uint8_t *rw = nullptr;
    int len = tag_base_rewrite(base, &rw);
    uint32_t n = len > 0 ? static_cast<uint32_t>(len) : 0;
    if (n > rw_cap) n = rw_cap;
    if (n != 0) memcpy(p->tc6_rw, rw, n);
    p->tc6_rwlen = static_cast<uint8_t>(n);
    p->tc6_ifl = base->rnh_iff != nullptr ? base->rnh_iff->iff_ifl : nullptr;
  }
  rnh_attach(created);
  *out = created;
  return 0;
}

namespace {

// ---- PPPoE and multilink units ----

constexpr uint32_t kFlagSendsOff = 0x4;  // set at creation off a replicated backup
constexpr uint32_t kMlDefaultMtu = 1488;
constexpr int kEncapUserPpp = 15;  // bundles whose PPP runs in user space
constexpr uint32_t kMfrMaxMtu = 4458;
// Bits of the change word that the ifchange hooks below test: the first makes the PPPoE family
// rebuild its stored header, the second makes the multilink families work out their MTU again.
constexpr uint32_t kChangeSession = 0x2, kChangeMtu = 0x8;
const uint8_t kPppMpls[2] = {0x02, 0x81};

// The PPPoE family keeps the session header its labelled packets go out behind.
struct tag_pppoe_iff {
  // Must stay the first member: pppoe_rec casts the family pointer straight to this record.
  iff_t tpi_iff;
  struct pppoe_rewrite tpi_rw;
};
tag_pppoe_iff *pppoe_rec(iff_t *iff) { return reinterpret_cast<tag_pppoe_iff *>(iff); }

int pppoe_mtu(ifl_t *ifl, iff_t *, const struct iffconfig_req *req, uint32_t flags0, uint32_t *mtu) {
  *mtu = req->ifr_mtu;
  // The configured value, 0 included, is handed over by pointer together with the length of the
  // unit's session header, so the check can settle the final figure in place. Its error code is
  // logged and then returned unchanged.
  if (int e = pppoe_check_inet_mtu(ifl, mtu, pppoe_getrewrite_len(ifl), flags0); e != 0) {
    kern_log(LOG_ERR, "%s: Check MTU failed %u", "tag_pppoe_iffconfig", static_cast<unsigned>(e));
    return e;
  }
  return 0;
}

int pppoe_build(iff_t *iff) {
  return pppoe_setrewrite(iff->iff_ifl, &pppoe_rec(iff)->tpi_rw, kPppMpls, sizeof kPppMpls, 0);
}

int pppoe_added(ifl_t *, iff_t *iff) {
  // On a replica the flag is a bit the request may carry, so it is left as the request had it. A
  // failure to build the header makes add() detach and free the family.
  if (!replica()) iff->iff_flags |= kFlagSendsOff;
  return pppoe_build(iff);
}

int pppoe_getrewrite(rnh_t *nh, int kind, void **out) {
  *out = nullptr;
  if (kind == 3) {
    kern_log(LOG_ERR, "%s IFFP_GETREPLICATION not implemented!\n", "tag_pppoe_getrewrite");
    return 0;
  }
  // Kinds 0 and 2 get the same stored header. The pointer leads into the family's record and is
  // not a copy, so it lasts no longer than the family and its contents change when the header is
  // rebuilt.
  if ((kind != 0 && kind != 2) || nh->rnh_iff == nullptr) return 0;
  tag_pppoe_iff *rec = pppoe_rec(nh->rnh_iff);
  *out = rec->tpi_rw.pr_data;
  return rec->tpi_rw.pr_len;
}

int pppoe_ifchange(iff_t *iff, uint32_t, uint32_t change) {
  return (change & kChangeSession) != 0 ? pppoe_build(iff) : 0;
}

int pppoe_nhR(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
              uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out) {
  return mpls_request(rtb, iff, type, flags, nh_byte, gateway, index, ifl_index, tag_flag, req, tag, out,
                      tag_pppoenhrequest);
}

// Multilink PPP: 1488 unless configured, clamped by the bundle when the
// family is made.
int mlppp_mtu(ifl_t *, iff_t *iff, const struct iffconfig_req *req, uint32_t, uint32_t *mtu) {
  uint32_t cfg = req->ifr_mtu;
  // The range 1 to 63 is refused here on a change only; on an add the value goes on to
  // mlppp_added, which hands it to the bundle.
  if (iff != nullptr && cfg >= 1 && cfg <= 63) return EINVAL;
  *mtu = cfg != 0 ? cfg : kMlDefaultMtu;
  return 0;
}

int mlppp_added(ifl_t *ifl, iff_t *iff) {
  // The flag is set before the call below because that call receives the low flag word and should
  // see it.
  if (ifl->ifl_encap == kEncapUserPpp && !replica()) iff->iff_flags |= kFlagSendsOff;
  ml_set_family_mtu(iff, ifl, iff->iff_mtu, static_cast<uint32_t>(iff->iff_flags));
  return 0;
}

int mlppp_ifchange(iff_t *iff, uint32_t, uint32_t change) {
  ifl_t *ifl = iff->iff_ifl;
  // The family's MTU is lowered here but not raised. With a unit MTU of 1500 the limit is 1484: a
  // family at 1488 drops to 1484, and one at 1400 stays. Testing for 16 or less first keeps the
  // unsigned subtraction from wrapping.
  if (!(change & kChangeMtu) || ifl == nullptr || ifl->ifl_mtu <= 16 || ifl->ifl_mtu - 16 >= iff->iff_mtu) return 0;
  iff->iff_mtu = ifl->ifl_mtu - 16;
  iff_change(iff);
  return 0;
}

int mlppp_nhR(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
              uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out) {
  return mpls_request(rtb, iff, type, flags, nh_byte, gateway, index, ifl_index, tag_flag, req, tag, out,
                      tag_pppnhrequest);
}

// Multilink frame relay: room for the frame-relay header (and three labels
// when unconfigured), never above the label-switched ceiling.
uint32_t mfr_derived(uint32_t unit) {
  // Eight bytes go to the header, and twelve more to labels when over twelve would remain. A unit
  // of 1504 gives 1484; 20 gives 12, but 21 gives 1 since the label room is then taken too. Below
  // 8 the unit's value is returned as it is.
  if (unit < 8) return unit;
  return unit - 8 > 12 ? unit - 20 : unit - 8;
}

int mfr_mtu(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t, uint32_t *mtu) {
  uint32_t cfg = req->ifr_mtu, unit = ifl != nullptr ? ifl->ifl_mtu : 0;
  if (iff != nullptr && cfg >= 1 && cfg <= 63) return EINVAL;
  // A configured value is limited to the unit less 8, and the result of either way to 4458. With a
  // unit of 1504, a configured 1500 becomes 1496; with a unit of 9000, a configured 6000 becomes
  // 4458.
  uint32_t cap = unit > 8 ? unit - 8 : 0;
  uint32_t v = cfg != 0 ? (cfg < cap ? cfg : cap) : mfr_derived(unit);
  *mtu = v < kMfrMaxMtu ? v : kMfrMaxMtu;
  return 0;
}

int mfr_ifchange(iff_t *iff, uint32_t, uint32_t change) {
  ifl_t *ifl = iff->iff_ifl;
  if (!(change & kChangeMtu) || ifl == nullptr) return 0;
  uint32_t unit = ifl->ifl_mtu;
  // Takes the same steps as mfr_derived, so the two must be kept alike: a unit of 1504 gives 1484,
  // 20 gives 12 and 5 stays 5.
  uint32_t mtu = unit >= 8 && unit <= 20 ? unit - 8 : unit > 20 ? unit - 20 : unit;
  if (mtu == iff->iff_mtu) return 0;
  iff->iff_mtu = mtu;
  iff_change(iff);
  return 0;
}

int mfr_nhR(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
            uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out) {
  return mpls_request(rtb, iff, type, flags, nh_byte, gateway, index, ifl_index, tag_flag, req, tag, out,
                      tag_mfr_nhrequest);
}

// ---- GRE tunnels ----

constexpr uint16_t kChangeUnitMtu = 0x8000;
constexpr int kGreProtoAt = 22;  // the GRE protocol field behind the 20-byte outer header
constexpr int kGreRecursion = 7;
constexpr uint16_t kEtherMpls = 0x8847, kEtherIp = 0x0800;

struct if_tunnel *tunnel_of(const ifl_t *ifl) { return if_tunnel_ptr_from_ifl_ptr(ifl); }

// A configured value is used only when the family's MTU counts labels; otherwise the figure comes
// from the tunnel. For a tunnel MTU of 1500 and a 24-byte header, the result is 1476 when labels
// are counted and 1464 when 12 bytes are set aside for them. No tunnel, or one without an MTU,
// means unlimited.
uint32_t gre_mtu_of(const ifl_t *ifl, uint32_t cfg, bool counts_labels) {
  const struct if_tunnel *t = tunnel_of(ifl);
  if (counts_labels && cfg != 0) return cfg;
  if (t == nullptr || t->tun_mtu == TUN_NO_MTU) return kMtuMax;
  uint32_t room = t->tun_hdrlen + (counts_labels ? 0 : kRoom);
  return t->tun_mtu > room ? t->tun_mtu - room : 0;
}

int gre_mtu(ifl_t *ifl, iff_t *, const struct iffconfig_req *req, uint32_t flags0, uint32_t *mtu) {
  if (req->ifr_mtu >= 1 && req->ifr_mtu <= 67) return EINVAL;
  *mtu = gre_mtu_of(ifl, req->ifr_mtu, has_labels_flag(flags0));
  return 0;
}

int gre_nhR(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway, uint32_t index,
            uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out) {
  return mpls_request(rtb, iff, type, flags, nh_byte, gateway, index, ifl_index, tag_flag, req, tag, out,
                      tag_gre_nhrequest);
}

// ---- IP-IP tunnels ----

constexpr uint32_t kIpipHdr = 20;  // the outer IPv4 header
constexpr int kIpProtoAt = 9;
constexpr uint8_t kProtoIpv4 = 4, kProtoMpls = 137;

uint32_t ipip_family_mtu(const ifl_t *ifl) {
  const struct if_tunnel *t = tunnel_of(ifl);
  uint32_t unit = t != nullptr ? t->tun_mtu : ifl != nullptr ? ifl->ifl_mtu : 0;
  // The two unlimited marks are passed on as unlimited and not reduced by the header. Otherwise
  // 1500 gives 1480, and 20 or less gives 0 instead of wrapping.
  if (t == nullptr || unit == TUN_NO_MTU || unit == kMtuMax) return kMtuMax;
  return unit > kIpipHdr ? unit - kIpipHdr : 0;
}

// A configured MTU goes to the tunnel with room for the outer header; the
// family keeps what the unit then carries less that header.
int ipip_mtu(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t, uint32_t *mtu) {
  uint32_t cfg = req->ifr_mtu;
  if (cfg >= 1 && cfg <= 67) return EINVAL;
  // The tunnel is set first, because the next line reads the family's MTU back from it. The
  // unlimited value goes through unchanged: adding 20 to 0xffffffff would wrap to 19.
  if (cfg != 0 && tunnel_of(ifl) != nullptr) ipip_set_mtu(ifl, iff, cfg == kMtuMax ? kMtuMax : cfg + kIpipHdr);
  *mtu = ipip_family_mtu(ifl);
  return 0;
}

int ipip_added(ifl_t *ifl, iff_t *iff) {
  struct if_tunnel *t = tunnel_of(ifl);
  if (t == nullptr) return ENXIO;
  int error = ipip_decaps_add(ifl, iff, t->tun_hdr,
                              if_replicated_obj_value(RTCB_TYPE_IFF, TUN_ADDI_FAMILY_NH_KIND, 0));
  // A result of -1 counts as success here, so the family stays attached; any other nonzero result
  // makes add() take it down again.
  return error == -1 ? 0 : error;
}

void ipip_removing(iff_t *iff) { ipip_decaps_delete(iff->iff_ifl, iff); }

int ipip_nhR(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway, uint32_t index,
             uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out) {
  return mpls_request(rtb, iff, type, flags, nh_byte, gateway, index, ifl_index, tag_flag, req, tag, out,
                      tag_ipip_nhrequest);
}

int ipip_ifchange(iff_t *iff, uint32_t, uint32_t change) {
  if (!(change & kChangeUnitMtu)) return 0;
  uint32_t mtu = ipip_family_mtu(iff->iff_ifl);
  if (mtu != iff->iff_mtu) {
    iff->iff_mtu = mtu;
    iff_change(iff);
  }
  return 0;
}

// The engines' header of a labelled next hop: the unit's outer header with
// the MPLS protocol, after the tunnel's identifiers for kind 2.
int ipip_getrewrite(rnh_t *nh, int kind, void **out) {
  // Static storage, overwritten by each call: the caller must copy the header before asking again.
  static uint8_t buf[4 + kIpipHdr];
  *out = nullptr;
  if (tag_of(nh)->tagt_op == TAG_OUTPUT_NONE && kind != 0) return 0;
  const ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
  const struct if_tunnel *t = tunnel_of(ifl);
  // The copy below takes 20 bytes whatever the tunnel's length, so a shorter tunnel header is
  // refused here.
  if (nh->rnh_type != RNH_UNICAST || t == nullptr || t->tun_hdrlen < kIpipHdr) return 0;
  int at = 0;
  switch (kind) {
    case 0: break;
    case 2:
      // Both identifiers are written high byte first, the decapsulation one before the
      // encapsulation one. A decapsulation value of 0x0102 starts the buffer with 01 02. The
      // result is then 24 bytes long, against 20 for kind 0.
      buf[0] = uint8_t(t->tun_decaps_cookie >> 8), buf[1] = uint8_t(t->tun_decaps_cookie);
      buf[2] = uint8_t(t->tun_encaps_cookie >> 8), buf[3] = uint8_t(t->tun_encaps_cookie);
      at = 4;
      break;
    default: return 0;
  }
  memcpy(buf + at, t->tun_hdr, kIpipHdr);
  // The protocol is changed in the copy alone; the tunnel keeps its own header as it was. For kind
  // 2 the byte lands at offset 13, behind the four identifier bytes.
  buf[at + kIpProtoAt] = kProtoMpls;
  *out = buf;
  return at + static_cast<int>(kIpipHdr);
}

int gre_ifchange(iff_t *iff, uint32_t, uint32_t change) {
  if (!(change & kChangeUnitMtu)) return 0;
  uint32_t mtu = gre_mtu_of(iff->iff_ifl, 0, false);
  if (has_labels_flag(static_cast<uint32_t>(iff->iff_flags))) mtu = gre_mtu_of(iff->iff_ifl, 0, true);
  if (mtu != iff->iff_mtu) {
    iff->iff_mtu = mtu;
    iff_change(iff);
  }
  return 0;
}

// A PE-CE next hop's IPv4 output filter: 0 to go on, else the result.
int pe_ce_filter(rnh_t *rnh, struct mbuf *m) {
  iff_t *iff = rnh->rnh_iff;
  // The filter applies only when the next hop belongs to an IPv4 family that has an output filter;
  // other next hops go on at once.
  if (iff == nullptr || iff->iff_af != kAfInet || iff->iff_filter.iffl_u16[IFF_FILTER_OUTPUT] == 0) return 0;
  uint32_t v = IN_DFW_VERDICT(
      in_dfw_match(iff->iff_filter.iffl_u16[IFF_FILTER_OUTPUT], m, reinterpret_cast<const uint8_t *>(iff), nullptr, 0));
  if (v == 0) return 0;
  // Verdict 2 is the one stopping verdict for which the packet is not freed here. In either case
  // the result is 1, and the caller must not touch the packet again.
  if (v != 2) m_freem(m);
  return 1;
}

int gre_getrewrite(rnh_t *nh, int kind, void **out) {
  static uint8_t buf[4 + TUN_HDR_MAX];
  *out = nullptr;
  if (tag_of(nh)->tagt_op == TAG_OUTPUT_NONE && kind != 0) return 0;
  const ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
  const struct if_tunnel *t = tunnel_of(ifl);
  if (nh->rnh_type != RNH_UNICAST || t == nullptr || t->tun_hdrlen == 0) return 0;
  switch (kind) {
    case 0:
      memcpy(buf, t->tun_hdr, t->tun_hdrlen);
      // The two bytes at 22 follow the 20-byte outer header and the two leading bytes of the GRE
      // header. With the four identifier bytes in front, as for kind 2, they sit at 26.
      buf[kGreProtoAt] = kEtherMpls >> 8, buf[kGreProtoAt + 1] = kEtherMpls & 0xff;
      *out = buf;
      return t->tun_hdrlen;
    case 2:
      buf[0] = uint8_t(t->tun_decaps_cookie >> 8), buf[1] = uint8_t(t->tun_decaps_cookie);
      buf[2] = uint8_t(t->tun_encaps_cookie >> 8), buf[3] = uint8_t(t->tun_encaps_cookie);
      memcpy(buf + 4, t->tun_hdr, t->tun_hdrlen);
      buf[4 + kGreProtoAt] = kEtherMpls >> 8, buf[4 + kGreProtoAt + 1] = kEtherMpls & 0xff;
      *out = buf;
      return t->tun_hdrlen + 4;
    default: return 0;
  }
}

}  // namespace

// ---- operation tables ----

const struct iff_procs tag_etherprocs = {
    .nhresolve = arp_nhresolve,
    .nhrequest = tag_nhrequest,
    .nhfree = arp_nhfree,
};
const struct iff_procs tag_lt_ether_procs = {
    .nhresolve = arp_nhresolve,
    .nhrequest = tag_nhrequest,
    .nhfree = arp_nhfree,
};
// Every entry is null, so a caller must test an operation before using it, as mpls_request and
// tag_base_rewrite do. Label-switched next hops are made through tag_lsi_nhrequest, which is
// called directly.
const struct iff_procs tag_lsi_procs = {};
// The request entry is the family's full request, vt_nhR, which reaches tag_vt_nhrequest as its
// last step; the tables of the other pseudo and point-to-point links are arranged the same way.
// Putting the short function here would not match the entry's arguments.
const struct iff_procs tag_vt_procs = {
    .nhresolve = tag_vt_nhresolve,
    .nhrequest = vt_nhR,
    .nhfree = tag_vt_nhfree,
    .getrewrite = vpn_tun_getrewrite,
};
const struct iff_procs tag_ipsec_procs = {
    .nhresolve = tag_ipsec_nhresolve,
    .nhrequest = ipsec_nhR,
    .nhfree = tag_ipsec_nhfree,
    .getrewrite = ipsec_getrewrite_labelled,
    .ifchange = ipsec_ifchange,
};
const struct iff_procs tag_greprocs = {
    .nhresolve = tag_gre_nhresolve,
    .nhrequest = gre_nhR,
    .nhfree = tag_gre_nhfree,
    .getrewrite = gre_getrewrite,
    .ifchange = gre_ifchange,
};
const struct iff_procs tag_ipip_procs = {
    .nhresolve = tag_ipip_nhresolve,
    .nhrequest = ipip_nhR,
    .nhfree = tag_ipip_nhfree,
    .getrewrite = ipip_getrewrite,
    .ifchange = ipip_ifchange,
};
const struct iff_procs tag_pppprocs = {
    .nhresolve = tag_pppnhresolve,
    .nhrequest = ppp_nhR,
    .nhfree = tag_ppp_nhfree,
};
const struct iff_procs tag_pppoe_procs = {
    .nhresolve = tag_pppoe_nhresolve,
    .nhrequest = pppoe_nhR,
    .nhfree = tag_pppoe_nhfree,
    .getrewrite = pppoe_getrewrite,
    .ifchange = pppoe_ifchange,
};
const struct iff_procs tag_mlpppprocs = {
    .nhresolve = tag_pppnhresolve,
    .nhrequest = mlppp_nhR,
    .nhfree = tag_mlppp_nhfree,
    .ifchange = mlppp_ifchange,
};
const struct iff_procs tag_mfrprocs = {
    .nhresolve = tag_mfr_nhresolve,
    .nhrequest = mfr_nhR,
    .nhfree = tag_mfr_nhfree,
    .ifchange = mfr_ifchange,
};
const struct iff_procs tag_services_procs = {
    .getrewrite = services_getrewrite,
};

namespace {
// Each row holds the operation table, the MTU rule, the hook run after an add, the hook run before
// a delete and, if given, the size of the family record. A size left out is 0, which add() takes
// as a plain iff_t.
const struct tag_link kEther = {&tag_etherprocs, ether_mtu, nullptr, nullptr};
const struct tag_link kLsi = {&tag_lsi_procs, lsi_mtu, nullptr, nullptr};
const struct tag_link kVt = {&tag_vt_procs, vt_mtu, nullptr, nullptr};
const struct tag_link kIpsec = {&tag_ipsec_procs, ipsec_mtu, nullptr, nullptr};
const struct tag_link kGre = {&tag_greprocs, gre_mtu, nullptr, nullptr};
const struct tag_link kIpip = {&tag_ipip_procs, ipip_mtu, ipip_added, ipip_removing};
int sppp_added(ifl_t *ifl, iff_t *iff) {
  // A unit in Cisco HDLC mode does not get the flag.
  if (ppp_running(ifl) && !replica()) iff->iff_flags |= TAG_IFF_SENDS_OFF;
  return 0;
}

const struct tag_link kSppp = {&tag_pppprocs, sppp_mtu, sppp_added, nullptr};
// The size is essential: pppoe_added writes the session header behind the iff_t, and a plain-sized
// record would be overrun.
const struct tag_link kPppoe = {&tag_pppoe_procs, pppoe_mtu, pppoe_added, nullptr, sizeof(tag_pppoe_iff)};
const struct tag_link kMlppp = {&tag_mlpppprocs, mlppp_mtu, mlppp_added, nullptr};
const struct tag_link kMfr = {&tag_mfrprocs, mfr_mtu, nullptr, nullptr};
const struct tag_link kServices = {&tag_services_procs, services_mtu, services_added, services_removing};
}  // namespace

// Common entry of all the links. An add or change needs a request and a change or delete needs the
// family, as these are used without a test; a delete may pass a null request. An unknown operation
// leaves *out unwritten.
int tag_link_iffconfig(const struct tag_link *link, ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req,
                       iff_t **out, struct iff_filter *filter) {
  switch (op) {
    case IFOP_ADD: return add(link, ifl, req, out, filter);
    case IFOP_CHANGE: return change(link, ifl, iff, req, out, filter);
    case IFOP_DELETE: return remove(link, ifl, iff, out);
    default: return EOPNOTSUPP;
  }
}

extern "C" {

int tag_gre_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return tag_link_iffconfig(&kGre, ifl, iff, op, req, out, req != nullptr ? req->ifr_filter : nullptr);
}

rnh_t *tag_gre_nhalloc(rnh_t *base, const uint8_t *tag, const void *addr, int *error) {
  return p2p_nhalloc(base, tag, addr, tag_gre_output, RNH_UNICAST, error);
}

int tag_gre_nhresolve(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out, const uint8_t *tag) {
  *out = nullptr;
  if (base == nullptr || base->rnh_type != RNH_UNICAST || (kind != 0 && kind != 32)) return EINVAL;
  int error = 0;
  *out = tag_gre_nhalloc(base, tag, kind == 32 ? addr : nullptr, &error);
  return *out != nullptr ? 0 : error != 0 ? error : ENOMEM;
}

int tag_gre_nhrequest(struct rtb *, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  *out = nullptr;
  if (base == nullptr || base->rnh_type != RNH_UNICAST) return EINVAL;
  int error = 0;
  *out = tag_gre_nhalloc(base, tag, nullptr, &error);
  return *out != nullptr ? 0 : error != 0 ? error : ENOMEM;
}

void tag_gre_nhfree(rnh_t *nh) { tag_nhfree1(nh); }

// Labels the packet unless the caller has done so, then puts the tunnel's header in front and
// hands it to gre_ifoutput. The packet is used up whatever the result, so a caller must not touch
// it afterwards.
int tag_gre_output(rnh_t *rnh, struct mbuf *m, int flags) {
  ifl_t *ifl = rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_ifl : nullptr;
  struct if_tunnel *t = tunnel_of(ifl);
  if (t == nullptr || t->tun_down || ifl_is_down_state(ifl)) {
    tag_drop(m, nullptr);
    return EHOSTDOWN;
  }
  int op = tag_of(rnh)->tagt_op;
  bool counted = false;
  if (!(flags & TAGO_ENCODED)) {
    // tag_generic_output can change op, which later picks the protocol. A null result means the
    // packet has gone, and that is reported as success.
    if ((m = tag_generic_output(rnh, nullptr, m, flags, &op)) == nullptr) return 0;
    counted = true;
  }
  int error = 0;
  if (pe_ce_filter(rnh, m) != 0) return 1;
  // The length includes labels just applied but not the outer header, which the family's MTU
  // already leaves out. With a family MTU of 1476, a labelled packet of 1477 bytes is refused.
  if (static_cast<uint32_t>(m->m_pkthdr.len) > rnh->rnh_iff->iff_mtu) {
    m_freem(m);
    error = E2BIG;
  } else if ((m = m_prepend_room(m, t->tun_hdrlen, M_NOWAIT)) == nullptr) {
    error = ENOBUFS;
  } else {
    memcpy(m->m_data, t->tun_hdr, t->tun_hdrlen);
    // After a pop that leaves no label the payload is plain IP and goes out as 0x0800; anything
    // else is still labelled and goes out as 0x8847.
    uint16_t proto = op == TAG_OUTPUT_NONE ? kEtherIp : kEtherMpls;
    error = gre_ifoutput(ifl, m, htons(proto), kGreRecursion, 0);
  }
  if (error != 0) {
    tagstat.tgs_dropped++;
    // A packet labelled here was already counted as output, so a failure takes that count back and
    // leaves it counted as dropped only. A packet that arrived labelled was not counted here.
    if (counted) tagstat.tgs_output--;
  }
  return error;
}

int tag_ipip_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return tag_link_iffconfig(&kIpip, ifl, iff, op, req, out, req != nullptr ? req->ifr_filter : nullptr);
}

rnh_t *tag_ipip_nhalloc(rnh_t *base, const uint8_t *tag, const void *addr, int *error) {
  return p2p_nhalloc(base, tag, addr, tag_ipip_output, RNH_UNICAST, error);
}

int tag_ipip_nhresolve(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out, const uint8_t *tag) {
  *out = nullptr;
  if (base == nullptr || base->rnh_type != RNH_UNICAST || (kind != 0 && kind != 32)) return EINVAL;
  int error = 0;
  *out = tag_ipip_nhalloc(base, tag, kind == 32 ? addr : nullptr, &error);
  return *out != nullptr ? 0 : error != 0 ? error : ENOMEM;
}

int tag_ipip_nhrequest(struct rtb *, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  *out = nullptr;
  if (base == nullptr || base->rnh_type != RNH_UNICAST) return EINVAL;
  int error = 0;
  *out = tag_ipip_nhalloc(base, tag, nullptr, &error);
  return *out != nullptr ? 0 : error != 0 ? error : ENOMEM;
}

void tag_ipip_nhfree(rnh_t *nh) { tag_nhfree1(nh); }

// As the GRE sender, behind the unit's outer header, whose protocol the
// tunnel sets: IPv4 for a pop to IP, MPLS otherwise.
int tag_ipip_output(rnh_t *rnh, struct mbuf *m, int flags) {
  ifl_t *ifl = rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_ifl : nullptr;
  struct if_tunnel *t = tunnel_of(ifl);
  if (t == nullptr || t->tun_down || ifl_is_down_state(ifl)) {
    tag_drop(m, nullptr);
    return EHOSTDOWN;
  }
  int op = tag_of(rnh)->tagt_op;
  bool counted = false;
  if (!(flags & TAGO_ENCODED)) {
    if ((m = tag_generic_output(rnh, nullptr, m, flags, &op)) == nullptr) return 0;
    counted = true;
  }
  int error = 0;
  if (pe_ce_filter(rnh, m) != 0) return 1;
  // As in the GRE sender, the outer header is not part of this length: a tunnel MTU of 1500 leaves
  // the family 1480, and the 20 bytes are added after the test.
  if (static_cast<uint32_t>(m->m_pkthdr.len) > rnh->rnh_iff->iff_mtu) {
    m_freem(m);
    error = E2BIG;
  } else if ((m = m_prepend_room(m, kIpipHdr, M_NOWAIT)) == nullptr) {
    error = ENOBUFS;
  } else {
    memcpy(m->m_data, t->tun_hdr, kIpipHdr);
    error = ipip_ifoutput(ifl, m, op == TAG_OUTPUT_NONE ? kProtoIpv4 : kProtoMpls, 0);
  }
  if (error != 0) {
    tagstat.tgs_dropped++;
    if (counted) tagstat.tgs_output--;
  }
  return error;
}

int tag_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return tag_uppp_link_iffconfig(&kSppp, ifl != nullptr && is_ppp_ifl(ifl), ifl, iff, op, req, out,
                                 req != nullptr ? req->ifr_filter : nullptr);
}

int tag_pppoe_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  if (op == IFOP_CHANGE && iff != nullptr && req != nullptr) {
    bool changed = false;
    // The PPP side is asked first, so if it refuses the new options the family is not changed at
    // all.
    if (int error = uppp_iff_change(ifl, iff, req, &changed)) return error;
  }
  return tag_link_iffconfig(&kPppoe, ifl, iff, op, req, out, req != nullptr ? req->ifr_filter : nullptr);
}

int tag_uppp_link_iffconfig(const struct tag_link *link, bool uppp, ifl_t *ifl, iff_t *iff, int op,
                            struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  // The order differs by operation. A change is offered to PPP first so that it can refuse; a
  // delete cleans up PPP's part while the family record still exists; an add has to make the
  // family first, since PPP's options are attached to it.
  if (uppp && op == IFOP_CHANGE && iff != nullptr && req != nullptr) {
    bool changed = false;
    if (int error = uppp_iff_change(ifl, iff, req, &changed)) return error;
  }
  if (uppp && op == IFOP_DELETE && iff != nullptr) uppp_iff_cleanup(iff);
  int error = tag_link_iffconfig(link, ifl, iff, op, req, out, filter);
  if (error != 0 || !uppp || op != IFOP_ADD || req == nullptr) return error;
  // If PPP refuses the options, the new family is cleaned up and deleted again and *out is null.
  // The caller gets PPP's error, not the result of the delete.
  if ((error = uppp_iff_add_handle_tlvs(ifl, *out, req)) != 0) {
    iff_t *gone = nullptr;
    uppp_iff_cleanup(*out);
    (void)tag_link_iffconfig(link, ifl, *out, IFOP_DELETE, nullptr, &gone, nullptr);
    *out = nullptr;
  }
  return error;
}

// Bundles whose PPP runs in user space hand the family's options to it.
int tag_mlppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  const bool uppp = ifl != nullptr && ifl->ifl_encap == kEncapUserPpp;
  return tag_uppp_link_iffconfig(&kMlppp, uppp, ifl, iff, op, req, out, req != nullptr ? req->ifr_filter : nullptr);
}

int tag_mfr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return tag_link_iffconfig(&kMfr, ifl, iff, op, req, out, req != nullptr ? req->ifr_filter : nullptr);
}

int tag_pppnhresolve(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out, const uint8_t *tag) {
  return p2p_resolve(base, kind, addr, tag, out);
}
int tag_pppnhrequest(struct rtb *, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return p2p_request(base, tag, nullptr, out);
}
void tag_ppp_nhfree(rnh_t *nh) { tag_nhfree1(nh); }

// Customer-edge next hops of IPv6 and ISO over point-to-point links and
// tunnels: pops only, their packets taken by the forwarding engines.
int tag_if_nhresolve_v6(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out,
                        const uint8_t *tag) {
  // A cap of 0 stores no copy of the base's header, unlike the ATM and frame relay variants below,
  // which pass the size they have room for.
  return tag_ce6_nhalloc(base, kind, addr, tag, 0, out);
}
int tag_if_nhrequest_v6(struct rtb *rtb, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return tag_if_nhresolve_v6(rtb, base, 0, nullptr, out, tag);
}
int tag_if_nhrequest_iso(struct rtb *, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return pe_ce_request(base, tag, nullptr, false, out);
}
int tag_atmnhresolve_v6(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out,
                        const uint8_t *tag) {
  return tag_ce6_nhalloc(base, kind, addr, tag, TAG_ATM6_REWRITE_LEN, out);
}
int tag_atmnhrequest_v6(struct rtb *, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return tag_ce6_nhalloc(base, 0, nullptr, tag, TAG_ATM6_REWRITE_LEN, out);
}
int tag_frame_nhresolve_v6(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out,
                           const uint8_t *tag) {
  return tag_ce6_nhalloc(base, kind, addr, tag, TAG_FRAME6_REWRITE_LEN, out);
}
int tag_frame_nhrequest_v6(struct rtb *, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return tag_ce6_nhalloc(base, 0, nullptr, tag, TAG_FRAME6_REWRITE_LEN, out);
}
int tag_pppoe_nhresolve(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out,
                        const uint8_t *tag) {
  return p2p_resolve(base, kind, addr, tag, out);
}
int tag_pppoenhrequest(struct rtb *, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return p2p_request(base, tag, nullptr, out);
}
void tag_pppoe_nhfree(rnh_t *nh) { tag_nhfree1(nh); }
int tag_mfr_nhresolve(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out, const uint8_t *tag) {
  return p2p_resolve(base, kind, addr, tag, out);
}
int tag_mfr_nhrequest(struct rtb *, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return p2p_request(base, tag, nullptr, out);
}
void tag_mfr_nhfree(rnh_t *nh) { tag_nhfree1(nh); }
void tag_mlppp_nhfree(rnh_t *nh) { tag_nhfree1(nh); }

int tag_base_rewrite(rnh_t *base, uint8_t **out) {
  *out = nullptr;
  const iff_t *iff = base->rnh_iff;
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->getrewrite == nullptr) return 0;
  void *rw = nullptr;
  // The header is still owned by the base's family and may be a static buffer, as in
  // gre_getrewrite, so it must be copied before another such call. The length can be 0 or less
  // even with a pointer, and callers test for that. base itself must not be null.
  int len = iff->iff_procs->getrewrite(base, 0, &rw);
  *out = static_cast<uint8_t *>(rw);
  return rw != nullptr ? len : 0;
}

// Lays the header out as a stored one: bytes from 0, zeros up to len_at, and the length in the
// byte at len_at. With len_at 32 and a 14-byte header, bytes 14 to 31 are zero and byte 32 holds
// 14. buf needs len_at + 1 bytes; on false it is untouched.
bool tag_base_own_rewrite(rnh_t *base, uint8_t *buf, int len_at) {
  uint8_t *rw = nullptr;
  int len = base != nullptr ? tag_base_rewrite(base, &rw) : 0;
  if (rw == nullptr || len <= 0 || len > len_at) return false;
  memset(buf, 0, static_cast<size_t>(len_at) + 1);
  memcpy(buf, rw, static_cast<size_t>(len));
  buf[len_at] = static_cast<uint8_t>(len);
  return true;
}

int tag_circuit_send(const struct tag_circuit *c, rnh_t *rnh, struct mbuf *m, int flags, const uint8_t *list) {
  // A raw send takes its operation from the first byte of the caller's list, since the next hop's
  // own label description does not apply to it.
  int op = (flags & TAGO_RAW) && list != nullptr ? list[0] : tag_of(rnh)->tagt_op;
  bool counted = false;
  if (!(flags & TAGO_ENCODED)) {
    if ((m = tag_generic_output(rnh, list, m, flags, &op)) == nullptr) return 0;
    counted = true;
  }
  // Callers pass the packet while they still own it and null once it has been handed on or lost,
  // so that it is not freed twice.
  auto fail = [&](struct mbuf *left, int error) {
    if (left != nullptr) m_freem(left);
    tagstat.tgs_dropped++;
    if (counted) tagstat.tgs_output--;
    return error;
  };
  ifl_t *ifl = rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_ifl : nullptr;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || (ifd->ifd_status & 0xb) || (ifl->ifl_status & 0x3)) return fail(m, ENETDOWN);
  uint8_t tmp[64];
  // The header comes from one of three places: built afresh from the base for a raw send, the
  // base's own for a plain pop, and otherwise the one stored in the next hop. All three keep their
  // length at tc_len_at, which must be below 64 to fit tmp.
  const uint8_t *rw = c->tc_stored(rnh);
  rnh_t *base = tag_ipnhfind(rnh);
  if (flags & TAGO_RAW) {
    struct rnh_tag t {};
    t.tagt_op = static_cast<uint8_t>(op);
    if (base == nullptr || c->tc_rewrite(base, reinterpret_cast<const uint8_t *>(&t), tmp) < 0) return fail(m, EINVAL);
    rw = tmp;
  } else if (op == TAG_OUTPUT_REMOVE) {
    if (!tag_base_own_rewrite(base, tmp, c->tc_len_at)) return fail(m, EINVAL);
    rw = tmp;
  }
  int len = rw[c->tc_len_at];
  uint8_t lt_hdr[LT_PREFIX_LEN + 64];
  if (c->tc_lt_prefix && ifl->ifl_link_type == LT_LINK_TYPE) {
    // The computed header replaces the stored one and carries no length byte, so from here on len
    // is the only record of its size.
    len = lt_ifl_l2hdr_compute(ifl, nullptr, rw, len, lt_hdr);
    rw = lt_hdr;
  }
  const int room = c->tc_room != nullptr ? *c->tc_room : 0;
  // Asks for room and header together, then gives the room back as free space in front. With a
  // room of 16 and a 4-byte header, 20 bytes are added and 16 returned, so the packet grows by 4
  // and the device can add its own header in place.
  if ((m = m_prepend_room(m, room + len, M_NOWAIT)) == nullptr) {
    ifd->ifd_output_drops++;
    return fail(nullptr, ENOBUFS);
  }
  m->m_data += room;  // left free for the link header the device puts in front
  m->m_len -= room;
  m->m_pkthdr.len -= room;
  memcpy(m->m_data, rw, static_cast<size_t>(len));
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  // Read before the packet is handed over, because the device owns it afterwards and may have
  // freed it by the time it is counted.
  uint32_t bytes = static_cast<uint32_t>(m->m_pkthdr.len);
  // Without an output operation the packet is freed on the spot. Either way it is no longer ours,
  // which is why the failure below passes null.
  int error = ifd->ifd_ops.output != nullptr ? ifd->ifd_ops.output(ifd, m) : (m_freem(m), ENETDOWN);
  if (error != 0) return fail(nullptr, error);
  c->tc_count(ifl, bytes);
  return 0;
}

void tag_iffadd(iff_t *) {}
void tag_iffdelete(ifl_t *, iff_t *) {}

int tag_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                        struct iff_filter *filter) {
  // An operation outside add to delete is answered with success and nothing done, where
  // tag_link_iffconfig would return EOPNOTSUPP. *out is not written then.
  if (op < IFOP_ADD || op > IFOP_DELETE) return 0;
  return tag_link_iffconfig(&kEther, ifl, iff, op, req, out, filter);
}

int tag_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter) {
  // The limit on the unit number is tested on an add only, so 32767 is accepted and 32768 refused.
  if (op == IFOP_ADD && ifl->ifl_subunit > kLsiMaxUnit) return EOPNOTSUPP;
  return tag_link_iffconfig(&kLsi, ifl, iff, op, req, out, filter);
}

int tag_vt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter) {
  return tag_link_iffconfig(&kVt, ifl, iff, op, req, out, filter);
}

int tag_ipsec_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                        struct iff_filter *filter) {
  return tag_link_iffconfig(&kIpsec, ifl, iff, op, req, out, filter);
}

int tag_services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                           struct iff_filter *filter) {
  // Runs for every operation, so a unit other than subunit 0 is refused even for a change or a
  // delete.
  if (int error = services_check(ifl, req, op)) return error;
  if (op == IFOP_CHANGE) {  // a services family keeps what it was made with
    *out = iff;
    return 0;
  }
  return tag_link_iffconfig(&kServices, ifl, iff, op, req, out, filter);
}

int tag_vt_nhrequest(struct rtb *, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return pe_ce_request(base, tag, nullptr, false, out);
}
int tag_vt_nhresolve(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out, const uint8_t *tag) {
  return pe_ce_resolve(base, kind, addr, tag, false, out);
}
void tag_vt_nhfree(rnh_t *nh) { tag_nhfree1(nh); }

int tag_ipsec_nhrequest(struct rtb *, rnh_t *base, rnh_t **out, const uint8_t *tag) {
  return pe_ce_request(base, tag, nullptr, true, out);
}
int tag_ipsec_nhresolve(struct rtb *, rnh_t *base, uint16_t kind, const void *addr, rnh_t **out,
                        const uint8_t *tag) {
  return pe_ce_resolve(base, kind, addr, tag, true, out);
}
void tag_ipsec_nhfree(rnh_t *nh) { tag_nhfree1(nh); }
void tag_ipsec_update_rnh(uint32_t base_index, uint8_t type) { tag_rnh_set_type(base_index, type); }

int tag_lsi_nhrequest(rnh_t *base, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (base == nullptr || base->rnh_type != RNH_UNICAST) return EINVAL;
  rnh_t *shared = nullptr, *created = nullptr;
  // The record has the plain labelled size, with no base index or address behind it, so it must
  // not be read as a tag_p2p_rnh. Any label operation is accepted, and a shared next hop is
  // returned as it is.
  int error = tag_nhalloc(base, tag, 0, 0, TAG_RNH_LEN, &shared, &created, nullptr);
  if (error != 0) return error;
  if (shared != nullptr) {
    *out = shared;
    return 0;
  }
  if (created == nullptr) return ENOMEM;
  created->rnh_output = discard_output;
  created->rnh_type = RNH_UNICAST;
  rnh_attach(created);
  *out = created;
  return 0;
}

void tag_lsi_nhfree(rnh_t *nh) { tag_nhfree1(nh); }

int tag_services_unnum_nexthop(iff_t *iff, int type, int sub_kind, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST) return EOPNOTSUPP;
  // Sub-kind 0 is the family's single own next hop: the first call makes it and later calls return
  // the same one. Sub-kind 5 makes a new next hop on each call and does not record it, so
  // services_removing will not detach it.
  if (sub_kind != 0 && sub_kind != 5) return EINVAL;
  if (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_subunit == 16383) return EOPNOTSUPP;
  if (sub_kind == 0 && iff->iff_own_nh != nullptr) {
    *out = iff->iff_own_nh;
    return 0;
  }
  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), rnh_addi_nhindex_or(0), 0);
  if (nh == nullptr) return ENOMEM;
  nh->rnh_output = discard_output;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_iff = iff;
  rnh_attach(nh);
  if (sub_kind == 0) {
    // Recorded only after the next hop is complete and attached, so a later call finds it ready to
    // use.
    iff->iff_own_nh = nh;
    nh->rnh_kflags |= kKflagOwnNh;
  }
  *out = nh;
  return 0;
}

void tag_services_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf, int buflen, int *len, uint8_t *flags_out) {
  *len = 0;
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  struct rnh_service_cookie_info info {};
  // On any of these conditions *len stays 0 and flags_out is not written, so the caller must test
  // the length first. The buffer needs at least 8 bytes.
  if (ifl == nullptr || ifl->ifl_subunit != 0 || rnh_service_get_cookie_info(nh, &info) != nullptr || buflen < 8)
    return;
  const ifd_t *ifd = ifl->ifl_dev;
  // The second byte depends on the device: kind 72 gives 0x22, hardware codes 678 to 680 and 724
  // give 0x02, and any other device, or none, gives 0x62. The kind is tested before the hardware
  // code.
  uint8_t b1 = 0x02;
  if (ifd != nullptr && ifd->ifd_kind == kKindServicesA)
    b1 |= 0x20;
  else if (ifd == nullptr || !((ifd->ifd_hwcode >= 678 && ifd->ifd_hwcode <= 680) || ifd->ifd_hwcode == 724))
    b1 |= 0x60;
  buf[0] = 0x40;
  buf[1] = b1;
  // Subunit 0 is the only one to get this far, so both bytes are 0. For a unit without a device
  // the whole header is 40 62 00 00 00 40 00 00.
  buf[2] = static_cast<uint8_t>(ifl->ifl_subunit >> 8);
  buf[3] = static_cast<uint8_t>(ifl->ifl_subunit);
  buf[4] = 0x00, buf[5] = 0x40, buf[6] = 0x00, buf[7] = 0x00;
  *len = 8;
  *flags_out = 0;
}

}  // extern "C"
