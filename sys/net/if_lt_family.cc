// The families of logical tunnel units: the link table each family gets for
// its unit's encapsulation, the family MTU after the unit's layer-2 header,
// the hard-down state that follows the peer unit's families, the
// frame-relay rewrite handed to the engines and the VPLS customer-edge
// records of VPLS units. IPv4 and IPv6 families are made by their own
// frame-relay and Ethernet layers, which this layer then sizes and ties to
// the peer; the other families are plain records with the lt link tables.

#include "net/if_lt.h"

#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/rt_nexthop.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_frame.h"
#include "netinet/in_ipip.h"
#include "netinet6/in6_frame.h"
#include "netccc/ccc.h"
#include "netiso/iso_lt.h"
#include "nettag/tag_lt.h"
#include "nettag/tag_nh.h"
#include "netrtsock/qrv_caps.h"
#include "netvpls/bridge_lc.h"
#include "netvpls/vpls_lt.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr unsigned kAfInet = 2, kAfIso = 7, kAfInet6 = 28, kAfTag = 37, kAfCcc = 40, kAfTcc = 47, kAfVpls = 50;
constexpr uint64_t kFamHardDown = 0x4, kFamDownRoutes = 0x8, kFamCfgMtu = 0x800;
constexpr uint32_t kTakeMaster = 0x29FFF93Bu, kTakeBackup = 0x29FFF93Fu, kTakeSecond = 0x3641FEu;
constexpr uint32_t kKeepMaster = 0xD60006C4u, kKeepBackup = 0xD60006C0u, kKeepSecond = 0xFFC9BE01u;
constexpr uint32_t kMinMtu = 68, kNoMtu = 0xffffffffu;
constexpr uint32_t kMtuChange = 0x8000;
constexpr uint32_t kUnitLinkDown = 0x8, kUnitMultipoint = 0x40;

bool is_fr(uint8_t e) { return e == 10 || e == 11 || e == 12 || e == 13 || e == 36 || e == 71; }
bool is_routed_ether(uint8_t e) { return e == 14 || e == 57; }
bool is_xc(uint8_t e) { return e == 27 || e == 39; }
bool is_vpls(uint8_t e) { return e == 49 || e == 50; }
bool is_addr_kind(uint8_t e) { return e == 14 || e == 57 || e == 45 || e == 46; }

bool backup() { return qrv_backup_replicated(); }
uint32_t take_mask() { return backup() ? kTakeBackup : kTakeMaster; }
uint32_t keep_mask() { return backup() ? kKeepBackup : kKeepMaster; }

uint64_t request_flags(const struct iffconfig_req *req) {
  return static_cast<uint64_t>(req->ifr_flags[1] & kTakeSecond) << 32 | (req->ifr_flags[0] & take_mask());
}

// Which family layer makes a family: its own frame-relay or Ethernet layer
// (IPv4, IPv6), or a plain record with a link table of the lt kind.
enum class maker { none, inet_fr, inet6_fr, inet_ether, plain };
struct choice {
  maker mk;
  const struct iff_procs *procs;
  int error;  // when mk is none
};

choice choose(const ifl_t *ifl, unsigned af) {
  const uint8_t e = ifl->ifl_encap;
  constexpr choice unsupported = {maker::none, nullptr, -1};
  if (is_fr(e)) {
    switch (af) {
      case kAfInet: return {maker::inet_fr, &in_lt_fr_procs, 0};
      case kAfIso: return {maker::plain, &iso_lt_fr_linkprocs.ilp_procs, 0};
      case kAfInet6: return {maker::inet6_fr, &in6_lt_fr_procs, 0};
      case kAfTag: return {maker::plain, &tag_lt_fr_procs, 0};
      case kAfCcc:
      case kAfTcc: return {maker::plain, &ccc_lt_fr_procs, 0};
      default: return unsupported;
    }
  }
  if (is_routed_ether(e)) {
    switch (af) {
      case kAfInet: return {maker::inet_ether, &in_lt_ether_linkprocs, 0};
      case kAfIso: return {maker::plain, &iso_lt_ether_linkprocs.ilp_procs, 0};
      case kAfInet6: return {maker::none, nullptr, EPFNOSUPPORT};
      case kAfTag: return {maker::plain, &tag_lt_ether_procs, 0};
      default: return unsupported;
    }
  }
  if (is_xc(e)) return af == kAfCcc ? choice{maker::plain, &ccc_lt_ether_procs, 0} : unsupported;
  if (is_vpls(e)) return af == kAfVpls ? choice{maker::plain, &vpls_lt_procs, 0} : unsupported;
  return {maker::none, nullptr, EINVAL};
}

using family_fn = int (*)(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, struct iff_filter *);

int inet6_fr(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  // The IPv6 layer reads the filters from the request.
  if (req != nullptr) req->ifr_filter = filter;
  return in6_fr_iffconfig(ifl, iff, op, req, out, 0);
}

family_fn maker_fn(maker mk) {
  switch (mk) {
    case maker::inet_fr: return in_fr_iffconfig;
    case maker::inet6_fr: return inet6_fr;
    case maker::inet_ether: return in_ether_iffconfig;
    default: return nullptr;
  }
}

maker maker_of(const iff_t *iff) {
  const ifl_t *ifl = iff->iff_ifl;
  const uint8_t e = ifl->ifl_encap;
  if (is_fr(e) && iff->iff_af == kAfInet) return maker::inet_fr;
  if (is_fr(e) && iff->iff_af == kAfInet6) return maker::inet6_fr;
  if (is_routed_ether(e) && iff->iff_af == kAfInet) return maker::inet_ether;
  return maker::plain;
}

bool set_hard_down(iff_t *iff, bool down) {
  const uint64_t f = down ? iff->iff_flags | kFamHardDown : iff->iff_flags & ~kFamHardDown;
  if (f == iff->iff_flags) return false;
  iff->iff_flags = f;
  return true;
}

// The family MTU the unit's MTU leaves, or the configured one.
uint32_t family_mtu(const ifl_t *ifl, const iff_t *iff) {
  if (iff->iff_flags & kFamCfgMtu) return iff->iff_cfg_mtu;
  if (ifl->ifl_mtu == kNoMtu) return kNoMtu;
  const uint32_t l2 = static_cast<uint32_t>(lt_iff_l2hdr_len(ifl, iff->iff_af, iff->iff_flags));
  return ifl->ifl_mtu > l2 ? ifl->ifl_mtu - l2 : 0;
}

int plain_add(ifl_t *ifl, const choice &c, struct iffconfig_req *req, uint32_t cfg_mtu, iff_t **out,
              struct iff_filter *filter) {
  // The VPLS family keeps a second next hop behind the family.
  const size_t size = c.procs == &vpls_lt_procs ? sizeof(struct vpls_lt_iff) : sizeof(iff_t);
  auto *f = static_cast<iff_t *>(malloc(size, M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (f == nullptr) return ENOMEM;
  f->iff_flags = request_flags(req);
  f->iff_af = req->ifr_af;
  f->iff_rtb_id = req->ifr_rtb_id;
  f->iff_ifl = ifl;
  f->iff_procs = c.procs;
  bool changed = false;
  int e = filter != nullptr ? iff_copy_filter(f, filter, &changed) : 0;
  if (e == 0) {
    (void)lt_iff_config_mtu(ifl, f, cfg_mtu, static_cast<uint32_t>(lt_iff_l2hdr_len(ifl, f->iff_af, f->iff_flags)));
    if (f->iff_af == kAfVpls)
      if (int ae = vpls_iff_aux_op(f, 1, ifl->ifl_index, 1); ae != 0)
        kern_log(LOG_ERR, "%s() error [%s] in attaching vpls iff aux data for %s.%d", "lt_iff_iffconfig",
                 strerror(ae), ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
    e = iff_attach(ifl, f);
    if (e != 0 && f->iff_af == kAfVpls) (void)vpls_iff_aux_op(f, 3, ifl->ifl_index, 0);
  }
  if (e == 0 && f->iff_af == kAfVpls) {
    if (int ce = vpls_iff_aux_add_common_data(f, req->ifr_infos, nullptr, req->ifr_ninfos); ce != 0) {
      kern_log(LOG_ERR, "%s() error [%s] in adding vpls iff common data for %s.%d", "lt_iff_iffconfig",
               strerror(ce), ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
      iff_detach(f);
      (void)vpls_iff_aux_op(f, 3, ifl->ifl_index, 0);
      e = ce;
    }
  }
  if (e != 0) {
    iff_free_filter(f);
    free(f, M_IFFAMILY);
    return e;
  }
  *out = f;
  return 0;
}

int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  if (req == nullptr) return EINVAL;
  const unsigned af = req->ifr_af;
  uint32_t cfg_mtu = req->ifr_mtu;
  if (cfg_mtu == 0) cfg_mtu = kNoMtu;
  else if (cfg_mtu < kMinMtu) return EINVAL;
  if (af == kAfIso && (ifl->ifl_status & kUnitMultipoint)) return EDESTADDRREQ;
  if (af == kAfVpls && req->ifr_rtb_id == 0) return EINVAL;
  if (iff_find(ifl, af) != nullptr) return EISCONN;
  const choice c = choose(ifl, af);
  if (c.mk == maker::none) {
    if (c.error > 0) return c.error;
    kern_log(LOG_DEBUG, "af %d, encap %d is not supported on %s.%d\n", af, ifl->ifl_encap, ifl->ifl_dev->ifd_name,
             ifl->ifl_subunit);
    return EINVAL;
  }
  iff_t *f = nullptr;
  if (c.mk == maker::plain) {
    if (int e = plain_add(ifl, c, req, cfg_mtu, &f, filter); e != 0) return e;
  } else {
    // The family layer makes the family from the request with the lt masks
    // and no MTU of its own: the unit's layer-2 header decides it here.
    struct iffconfig_req r = *req;
    r.ifr_mtu = 0;
    r.ifr_flags[0] &= take_mask();
    r.ifr_flags[1] &= kTakeSecond;
    if (int e = maker_fn(c.mk)(ifl, nullptr, IFOP_ADD, &r, &f, filter); e != 0) return e;
    // The family layer installs its own link table; the unit's kind wants
    // the lt one.
    f->iff_procs = c.procs;
    f->iff_flags = (f->iff_flags & ~static_cast<uint64_t>(kFamCfgMtu)) | (request_flags(req) & kFamCfgMtu);
    (void)lt_iff_config_mtu(ifl, f, cfg_mtu, static_cast<uint32_t>(lt_iff_l2hdr_len(ifl, af, f->iff_flags)));
  }
  lt_iff_peer_update(f, IFOP_ADD);
  if (af == kAfTag) tag_iffadd(f);
  if (af == kAfVpls) lt_iff_vpls_routes_update(f, IFOP_ADD);
  *out = f;
  return 0;
}

// IPv4 and ISO families keep their address routes as type 10 while flag 0x8
// is set and as type 7 without it, as the tunnel families do.
void retype_on_flag(iff_t *iff, uint64_t before) {
  if ((iff->iff_af == kAfInet || iff->iff_af == kAfIso) && ((before ^ iff->iff_flags) & kFamDownRoutes))
    in_tun_retype(iff);
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  if (req == nullptr) return EINVAL;
  *out = iff;
  const uint64_t before = iff->iff_flags;
  const maker mk = maker_of(iff);
  if (mk != maker::plain) {
    struct iffconfig_req r = *req;
    r.ifr_mtu = 0;
    r.ifr_flags[0] &= take_mask();
    r.ifr_flags[1] &= kTakeSecond;
    if (int e = maker_fn(mk)(ifl, iff, IFOP_CHANGE, &r, out, filter); e != 0) return e;
    if (req->ifr_mtu != 0 && req->ifr_mtu < kMinMtu) return EINVAL;
    iff->iff_flags = (iff->iff_flags & ~static_cast<uint64_t>(kFamCfgMtu)) | (request_flags(req) & kFamCfgMtu);
    retype_on_flag(iff, before);
    if (lt_iff_config_mtu(ifl, iff, req->ifr_mtu != 0 ? req->ifr_mtu : kNoMtu,
                          static_cast<uint32_t>(lt_iff_l2hdr_len(ifl, iff->iff_af, iff->iff_flags))))
      iff_change(iff);
    return 0;
  }
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
  if (iff->iff_af == kAfVpls) {
    int tlv_changed = 0;
    int e = vpls_set_iff_tlv_info(iff, req->ifr_infos, req->ifr_ninfos, &tlv_changed);
    if (req->ifr_word_c & 1) {
      if (e == 0 && tlv_changed) iff_change(iff);
      return e;
    }
    if (tlv_changed) changed = true;
  }
  if (req->ifr_mtu != 0 && req->ifr_mtu < kMinMtu) return EINVAL;
  const uint64_t flags = request_flags(req);
  const uint64_t masks = static_cast<uint64_t>(kTakeSecond) << 32 | take_mask();
  const uint64_t kept = (static_cast<uint64_t>(kKeepSecond) << 32 | keep_mask()) & iff->iff_flags;
  if ((iff->iff_flags & masks) != flags) {
    iff->iff_flags = flags | kept;
    retype_on_flag(iff, before);
    changed = true;
  }
  if (lt_iff_config_mtu(ifl, iff, req->ifr_mtu != 0 ? req->ifr_mtu : kNoMtu,
                        static_cast<uint32_t>(lt_iff_l2hdr_len(ifl, iff->iff_af, iff->iff_flags))))
    changed = true;
  if (changed) iff_change(iff);
  return 0;
}

int family_delete(ifl_t *ifl, iff_t *iff, iff_t **out) {
  if (out != nullptr) *out = nullptr;
  lt_iff_peer_update(iff, IFOP_DELETE);
  const maker mk = maker_of(iff);
  if (mk != maker::plain) {
    iff_t *o = nullptr;
    return maker_fn(mk)(ifl, iff, IFOP_DELETE, nullptr, &o, nullptr);
  }
  const uint8_t e = ifl->ifl_encap;
  if (is_vpls(e)) {
    lt_iff_vpls_routes_update(iff, IFOP_DELETE);
    vpls_iff_aux_delete_common_data(iff);
    vpls_lt_release_nhs(iff);
  }
  if (iff->iff_own_nh != nullptr) {
    rnh_detach(iff->iff_own_nh);
    iff->iff_own_nh = nullptr;
  }
  tag_iff_nhdelete(iff);
  if (iff->iff_af == kAfTag) tag_iffdelete(ifl, iff);
  iff_detach(iff);
  if (is_vpls(e)) (void)vpls_iff_aux_op(iff, 3, ifl->ifl_index, 0);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
  return 0;
}

}  // namespace

extern "C" {

int lt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  switch (af) {
    case kAfInet: case kAfIso: case kAfInet6: case kAfTag: case kAfCcc: case kAfTcc: case kAfVpls:
      return lt_iff_iffconfig(ifl, iff, op, req, out, req != nullptr ? req->ifr_filter : nullptr);
    default: return EPROTONOSUPPORT;
  }
}

int lt_iff_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter) {
  if (lt_of(ifl) == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD: return family_add(ifl, req, out, filter);
    case IFOP_CHANGE: return iff != nullptr ? family_change(ifl, iff, req, out, filter) : EINVAL;
    case IFOP_DELETE: return iff != nullptr ? family_delete(ifl, iff, out) : EINVAL;
    default: return EOPNOTSUPP;
  }
}

int lt_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  if (iff != nullptr && iff->iff_af == kAfVpls && op != IFOP_DELETE) return vpls_lt_iffinfo(op, iff, win, objs);
  return 0;
}

int lt_iff_l2hdr_len(const ifl_t *ifl, unsigned af, uint64_t flags) {
  const lt_ifl *lt = lt_of(ifl);
  if (lt == nullptr) return 0;
  const uint8_t e = ifl->ifl_encap;
  const unsigned alen = lt->lt_fr_alen;
  if (is_fr(e)) {
    const int ppp = e == 12 ? 2 : 0;
    switch (af) {
      case kAfInet:
      case kAfInet6: return (alen == 0 || alen == 2 ? 4 : 6) + ppp;
      case kAfIso: return ((lt->lt_fr_addr >> 24) & 1 ? 6 : 4) + ppp;
      case kAfTag: {
        const int a = alen == 3 ? 1 : alen == 4 ? 2 : 0;
        return ((flags & kFamCfgMtu) ? 10 : 22) + a;
      }
      default: return 0;
    }
  }
  if (is_routed_ether(e)) {
    const bool vlan = lt->lt_has_vlan;
    switch (af) {
      case kAfIso: return vlan ? 21 : 17;
      case kAfTag:
        if (!(flags & kFamCfgMtu)) return vlan ? 30 : 26;
        return vlan ? 18 : 14;
      case kAfInet:
      case kAfInet6: return vlan ? 18 : 14;
      default: return 0;
    }
  }
  return 0;
}

int lt_iff_config_mtu(ifl_t *ifl, iff_t *iff, uint32_t cfg_mtu, uint32_t l2len) {
  iff->iff_cfg_mtu = cfg_mtu;
  uint32_t mtu;
  if (iff->iff_flags & kFamCfgMtu) mtu = cfg_mtu;
  else if (ifl->ifl_mtu == kNoMtu) mtu = kNoMtu;
  else mtu = ifl->ifl_mtu > l2len ? ifl->ifl_mtu - l2len : 0;
  if (mtu == iff->iff_mtu) return 0;
  iff->iff_mtu = mtu;
  return 1;
}

int lt_iff_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  if (!(ifd_change & kMtuChange) || (iff->iff_flags & kFamCfgMtu)) return 0;
  ifl_t *ifl = iff->iff_ifl;
  if (lt_of(ifl) == nullptr) return 0;
  const uint32_t mtu = family_mtu(ifl, iff);
  if (mtu == iff->iff_mtu) return 0;
  if (is_routed_ether(ifl->ifl_encap) && iff->iff_af == kAfInet)
    return arp_iffchange(iff, mtu, static_cast<uint32_t>(iff->iff_flags), static_cast<uint32_t>(iff->iff_flags >> 32));
  if (is_routed_ether(ifl->ifl_encap) && iff->iff_af == kAfIso)
    return iso_iffchange(iff, mtu, static_cast<uint32_t>(iff->iff_flags), static_cast<uint32_t>(iff->iff_flags >> 32));
  iff->iff_mtu = mtu;
  iff_change(iff);
  return 0;
}

void lt_iff_proto_down_flag_update(iff_t *iff, int op) {
  if (set_hard_down(iff, op == IFOP_DELETE)) iff_change(iff);
}

void lt_iff_peer_update(iff_t *iff, int op) {
  ifl_t *ifl = iff->iff_ifl;
  ifl_t *peer = lt_peer(ifl);
  const unsigned af = iff->iff_af;
  if (af != kAfCcc && af != kAfTcc && af != kAfVpls) {
    if (peer == nullptr) {
      (void)set_hard_down(iff, true);
    } else if (peer->ifl_encap == ifl->ifl_encap) {
      iff_t *pf = iff_find(peer, af);
      (void)set_hard_down(iff, pf == nullptr);
      if (pf != nullptr) lt_iff_proto_down_flag_update(pf, op);
    } else {
      (void)set_hard_down(iff, false);
    }
    return;
  }
  (void)set_hard_down(iff, false);
  if (peer == nullptr) return;
  if ((af == kAfCcc || af == kAfVpls) && is_addr_kind(peer->ifl_encap)) {
    uint32_t uchg = 0, pchg = 0;
    if (op == IFOP_ADD && lt_ifl_mac(peer) == nullptr) {
      if (int e = lt_ifl_alloc_mac_addr(peer, ifl, 7); e == 0) {
        lt_ifl_update_flags(peer, ifl, &pchg, &uchg);
        pchg |= 0x10;
      } else if (vpls_debug) {
        kern_log(LOG_DEBUG, "%s: lt_ifl_alloc_mac_addr returned err %d", "lt_iff_peer_update", e);
      }
    } else if (op == IFOP_DELETE) {
      lt_ifl_free_mac_addr(peer, ifl);
      lt_ifl_update_flags(peer, ifl, &pchg, &uchg);
    }
    if (pchg != 0) ifl_change(peer, pchg);
    if (uchg != 0) ifl_change(ifl, uchg);
  }
  for (iff_t *pf = peer->ifl_iffs; pf != nullptr; pf = pf->iff_next) lt_iff_proto_down_flag_update(pf, op);
  if (op == IFOP_ADD && (af == kAfCcc || af == kAfVpls) && is_routed_ether(peer->ifl_encap) &&
      lt_ifl_mac(peer) != nullptr) {
    if (iff_t *pf = iff_find(peer, kAfInet); pf != nullptr) arp_ifaddrchange(pf);
    if (iff_t *pf = iff_find(peer, kAfIso); pf != nullptr) iso_ether_ifaddrchange(pf);
  }
}

void lt_iff_nh_change(iff_t *iff) {
  const uint8_t e = iff->iff_ifl->ifl_encap;
  const unsigned af = iff->iff_af;
  bool refresh = false;
  if (e == 10 || e == 11 || e == 12) refresh = af == kAfInet || af == kAfIso || af == kAfInet6;
  else if (e == 13 || e == 27 || e == 36 || e == 39 || e == 45 || e == 46 || e == 71 || is_vpls(e)) refresh = true;
  if (refresh && iff->iff_own_nh != nullptr) rnh_change(iff->iff_own_nh);
  if (refresh && iff->iff_procs == &vpls_lt_procs)
    if (rnh_t *flood = reinterpret_cast<struct vpls_lt_iff *>(iff)->vli_flood_nh) rnh_change(flood);
}

void lt_iff_vpls_routes_update(iff_t *iff, int op) {
  if (op == IFOP_ADD && !(iff->iff_ifl->ifl_status & kUnitLinkDown)) vpls_CE_nexthop_record(iff, 1);
  if (op == IFOP_DELETE) {
    vpls_CE_nexthop_record(iff, 3);
    vpls_learn_iff_delete(iff);
  }
}

int lt_iff_fr_getrewrite(rnh_t *nh, int type, void **out) {
  static uint8_t buf[LT_FR_REWRITE_MAX];
  iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
  ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  lt_ifl *lt = lt_of(ifl);
  if (type != 0 && type != 2) {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  if (lt == nullptr || lt->lt_fr_alen == 0) return 0;
  if (iff->iff_af == kAfInet6 && nh->rnh_type != RNH_UNICAST) return 0;
  uint8_t addr[4];
  for (unsigned i = 0; i < 4; i++) addr[i] = static_cast<uint8_t>(lt->lt_fr_addr >> (8 * i));
  if (type == 0) {
    memcpy(buf, addr, lt->lt_fr_alen);
    if (out != nullptr) *out = buf;
    return lt->lt_fr_alen;
  }
  const int alen = (addr[1] & 1) ? 2 : (addr[2] & 1) ? 3 : 4;
  if (out != nullptr) {
    const uint16_t decap = lt->lt_tu.tu_tun.tun_decaps_cookie;
    buf[0] = static_cast<uint8_t>(decap >> 8);
    buf[1] = static_cast<uint8_t>(decap);
    buf[2] = 0x80;
    buf[3] = lt_ifl_encaps_to_ucode_encaps(ifl->ifl_encap);
    (void)lt_ifl_l2hdr_compute(ifl, nullptr, addr, alen, buf + 4);
    *out = buf;
  }
  return 8 + alen;
}

}  // extern "C"
