// The VPLS family of Ethernet units: a local attachment circuit (CE) of
// its instance, or a bridge-core link when its request says so. Adding the
// family makes the unit's VPLS record and common data and enters it in its
// instance's flood lists; the family's one unicast next hop sends frames
// out of the unit, after taking off a label tag's four bytes when the next
// hop carries one. Received frames go to the VPLS software path: a copy
// when the frame also continues in Ethernet input (an IRB unit's).

#include "idl/rts_idl.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_family.h"
#include "net/if_lt.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/raw_if.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_resolve.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsm.h"
#include "netvpls/vpls_flood_nh.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_media.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_recv.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_stat.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kBridgeCore = 0x8000000, kBackupBits = 0xC;
constexpr uint8_t kDeviceDown = 0x1 | 0x2 | 0x8;
constexpr int kTagBytes = 4, kInputHead = 22;
constexpr uint32_t kObjNh = 2, kInfoPeerMac = 196;


bool bridge_core(const iff_t *iff) { return (iff->iff_flags & kBridgeCore) != 0; }

const char *name_of(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

int member(iff_t *iff, int op) {
  return bridge_core(iff) ? vpls_bridge_core_nexthop_record(iff, op) : vpls_CE_nexthop_record(iff, op);
}

int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  if (get_vpls_rtb_aux(req->ifr_rtb_id) == nullptr) {
    vpls_stat.vps_noaux++;
    return ENOENT;
  }
  if (rt_table_get(AF_VPLS, req->ifr_rtb_id) == nullptr) {
    vpls_stat.vps_nortb++;
    return ENOENT;
  }
  const struct vpls_family_spec spec = {"vpls_ether_iffconfig", &vpls_ether_procs, sizeof(iff_t),
                                        (req->ifr_flags[0] & kBridgeCore) ? 0 : 1, true};
  iff_t *iff = nullptr;
  if (int error = vpls_family_make(&spec, ifl, req, filter, &iff)) return error;
  (void)member(iff, 1);
  if (qrv_backup_replicated()) iff->iff_flags |= req->ifr_flags[0] & kBackupBits;
  *out = iff;
  return 0;
}

int family_change(iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter) {
  bool filters = false;
  if (filter != nullptr)
    if (int error = iff_copy_filter(iff, filter, &filters)) return error;
  int changed = 0;
  const int error = vpls_iff_aux_change_common_data(iff, req, &changed);
  if (!(req->ifr_change & 1)) iff->iff_flags |= req->ifr_flags[0] & kBackupBits;
  if (error == 0) iff_change(iff);
  return error;
}

void family_delete(ifl_t *ifl, iff_t *iff) {
  (void)member(iff, 3);
  vpls_family_release_nh(iff);
  vpls_iff_aux_delete_common_data(iff);
  vpls_family_free(ifl, iff);
}

// Out of the next hop's unit; an lt unit's frames first get the unit's
// tunnel header.
int send(rnh_t *nh, struct mbuf *m) {
  iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
  ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || (ifd->ifd_status & kDeviceDown)) {
    m_freem(m);
    return ENETDOWN;
  }
  if (lt_of(ifl) != nullptr) {
    uint8_t hdr[LT_PREFIX_LEN];
    const struct lt_vpls_ctx ctx = {nh->rnh_flags};
    const int len = lt_ifl_l2hdr_compute(ifl, &ctx, nullptr, 0, hdr);
    if ((m = m_prepend_room(m, len, M_NOWAIT)) == nullptr) return ENOBUFS;
    memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(len));
  }
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  return ifd_output(ifd, m);
}

int vpls_ether_getrewrite(rnh_t *, int, void **) { return 0; }

}  // namespace

extern "C" {

int vpls_ether_output(rnh_t *nh, struct mbuf *m, int) { return send(nh, m); }

int vpls_ether_tag_output(rnh_t *nh, struct mbuf *m, int) {
  m_adj(m, kTagBytes);
  return send(nh, m);
}

int vpls_ether_nhrequest(struct rtb *, iff_t *iff, int kind, uint8_t, uint8_t, const void *, uint32_t index,
                         uint32_t, uint8_t request_type, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (iff == nullptr || iff->iff_ifl == nullptr) return EINVAL;
  if (kind != RNH_UNICAST || (request_type != 0 && request_type != 7)) return EINVAL;
  return vpls_family_unicast_nh(iff, &iff->iff_own_nh, &vpls_ether_outputs, vpls_family_nh_index(index), tag, 0, out);
}

int vpls_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                         struct iff_filter *filter) {
  static const struct vpls_family_ops ops = {family_add, family_change, family_delete};
  return vpls_family_config(&ops, ifl, iff, op, req, out, filter);
}

int vpls_family_info(const char *fn, int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs,
                     bool lt) {
  if (op == IFOP_DELETE || iff == nullptr || iff->iff_ifl == nullptr) return 0;
  ifl_t *ifl = iff->iff_ifl;
  if (vpls_iff_aux_table(ifl->ifl_index) == nullptr) {
    if (vpls_debug)
      kern_log(LOG_DEBUG, "%s: No iff aux data for iff %s.%d\n", fn, name_of(ifl), static_cast<int>(ifl->ifl_subunit));
    return 0;
  }
  if (const rnh_t *nh = iff->iff_own_nh; nh != nullptr && objs != nullptr) {
    objs[kObjNh] = {5, 2, nh->rnh_index};
    if (lt && vpls_debug)
      kern_log(LOG_DEBUG, "%s: iff %s.%u vp_lt_known_ucast_rnh->rnh_index %u", fn, name_of(ifl), ifl->ifl_subunit,
               static_cast<unsigned>(nh->rnh_index));
  }
  if (win == nullptr || win->idb_kind != IFINFO_APPEND) return 0;
  auto **list = static_cast<struct mbuf **>(win->idb_data);
  const uint8_t *peer = lt && vpls_user_learning_on ? lt_vpls_get_peer_mac_addr(ifl) : nullptr;
  if (peer != nullptr && list != nullptr && *list != nullptr) {
    // The daemon that learns reads the peer's MAC here.
    auto *rec = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info), list));
    if (rec == nullptr) return ENOMEM;
    rec->type = kInfoPeerMac;
    memcpy(rec->u.ifftlv_mac_addr.mac, peer, sizeof rec->u.ifftlv_mac_addr.mac);
    if (rtsm_info_add(mtod(*list, struct rts_hdr *), rec, list) != 0) return ENOMEM;
  }
  return vpls_iff_get_tlvs(iff, win);
}

int vpls_ether_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  return vpls_family_info("vpls_ether_iffinfo", op, iff, win, objs, false);
}

int vpls_ether_input(ifl_t *ifl, struct mbuf **mp, bool copy) {
  struct mbuf *m = *mp;
  iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_VPLS) : nullptr;
  if (iff == nullptr) {
    vpls_stat.vps_noiff++;
    m_freem(m);
    *mp = nullptr;
    return 0;
  }
  if (rt_table_get(AF_VPLS, iff->iff_rtb_id) == nullptr) {
    vpls_stat.vps_nortb++;
    m_freem(m);
    *mp = nullptr;
    return 0;
  }
  if (m->m_len < kInputHead && (m = *mp = m_pullup(m, kInputHead)) == nullptr) return 0;
  if (copy) {
    if (struct mbuf *dup = m_dup(m, M_NOWAIT)) vpls_recv_input(dup);
    else kern_log(LOG_ERR, "%s(): could not copy packet!\n", "vpls_ether_input");
    return 1;
  }
  *mp = nullptr;
  vpls_recv_input(m);
  return 0;
}

rnh_t *vpls_findnh(uint32_t ifl_index) {
  iff_t *iff = rt_iff_lookup(AF_VPLS, ifl_index);
  struct rtb *rtb = iff != nullptr ? rt_table_get(AF_VPLS, iff->iff_rtb_id) : nullptr;
  if (rtb == nullptr) return nullptr;
  const uint8_t key[8] = {static_cast<uint8_t>(ifl_index >> 24), static_cast<uint8_t>(ifl_index >> 16),
                          static_cast<uint8_t>(ifl_index >> 8), static_cast<uint8_t>(ifl_index)};
  rtentry_t *rt = rn_lookup(rtb, key);
  return rt != nullptr && rt->rt_plen == 32 ? rt->rt_nh : nullptr;
}

}  // extern "C"

const struct vpls_nh_outputs vpls_ether_outputs = {vpls_ether_output, vpls_ether_tag_output};

const struct iff_procs vpls_ether_procs = {
    .nhresolve = nullptr, .nhrequest = vpls_ether_nhrequest, .rtrequest = nullptr, .moutput = nullptr,
    .ifarequest = nullptr, .nhfree = nullptr, .getrewrite = vpls_ether_getrewrite, .mfilter = nullptr,
    .ifchange = nullptr, .stats = vpls_iff_generic_stats, .spare = nullptr, .output = nullptr, .arpoutput = nullptr,
    .setrewrite = nullptr, .setlocal = nullptr, .arpoffset = nullptr, .driver_nh = nullptr,
    .getenaddr = nullptr, .getl2len = nullptr};
