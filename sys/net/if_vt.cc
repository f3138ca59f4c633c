// Virtual tunnel (vt) units. The forwarding-engine vt device type installs
// these operations; a unit takes one cookie index for both of its cookies,
// whose pair is the unit's 4-byte rewrite, and keeps a unit next hop. Each
// family of the unit has one next hop that discards whatever the kernel
// itself sends through it. Frames the engines hand up go to VPLS or to the
// Ethernet input. Also the family dispatch of IPsec tunnel units.

#include "net/if_vt.h"

#include "net/if_dsc.h"
#include "net/if_lsi.h"
#include "net/if_pointchange.h"
#include "net/if_tunnel.h"
#include "net/if_unit.h"
#include "net/nh_mcast.h"
#include "netinet/in.h"
#include "netinet/in_vt.h"
#include "netinet6/in6_vt.h"
#include "netinet/if_ipsec_if.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "nettag/tag_pseudo.h"
#include "netvpls/vpls_pseudo.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/systm.h"

namespace {

// Handles add, change and delete requests for vt units, which enter at vpn_tun_iflconfig and go on
// to unit_add, unit_change or unit_delete. The state sits in one vt_ifl allocation that begins
// with the ifl_t callers hold, so vt_of reaches it by a cast. unit_add fills the rewrite once from
// the cookies; vpn_tun_getrewrite and vpn_tun_iflinfo report from that state later. Family
// requests are dispatched through tables, and vpn_tun_nh_alloc makes a family's next hop on the
// first call and returns the same one afterwards.
constexpr uint32_t kChangeSnmp = 0x20, kChangeBandwidth = 0x40;
constexpr uint32_t kMasterFlag = 0x4000;
constexpr uint16_t kPicBase = 1024;
constexpr uint32_t kNhObjKind = 4, kNhObjSlot = 3;

// The unit and its tunnel part first, as every tunnel unit is laid out, so
// that the tunnel layer finds the cookies of a vt unit too.
struct vt_ifl {
  struct tunnel_ifl vi_tu;
  rnh_t *vi_nh;
  uint8_t vi_rewrite[VT_REWRITE_LEN];
  // Stays 0 until unit_add has a nonzero decapsulation cookie; 0 tells readers that there is no
  // rewrite.
  uint8_t vi_rewrite_len;
  uint32_t vi_attr;  // the request's word after the logical router
};

// Valid only for units made by unit_add: the cast relies on the ifl_t being the very first thing
// in vt_ifl.
vt_ifl *vt_of(const ifl_t *ifl) { return reinterpret_cast<vt_ifl *>(const_cast<ifl_t *>(ifl)); }

// Two 32-bit words, low word first: {1410065408, 2} gives 2 * 2^32 + 1410065408 = 10000000000. The
// high word is widened before the shift, or its bits would be lost.
uint64_t request_bandwidth(const struct iflconfig_req *req) {
  return static_cast<uint64_t>(req->ilr_options[1]) << 32 | req->ilr_options[0];
}
uint64_t device_speed(const ifd_t *ifd) {
  return static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
}

// The replicated request's index of the unit next hop (backup engine).
nh_idx_t replicated_nh_index() {
  struct rtcb *rtcb = current_rtcb;
  auto *addi = rtcb != nullptr && rtcb->rtcb_addi_valid ? static_cast<struct if_idx_obj *>(rtcb->rtcb_addi) : nullptr;
  // Reached only from unit_add on a backup, after request_replicated() has held, so in practice
  // this tests that the request is for a unit.
  if (addi == nullptr || rtcb->rtcb_type != RTCB_TYPE_IFL)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 6",
          "../../../../src/sys/net/if_vt", 256);
  // Looks for the same kind and slot pair that vpn_tun_iflinfo writes for the unit next hop, so
  // the two must change together.
  for (unsigned i = 0; i < IFL_ADDI_OBJS; i++)
    if (addi[i].io_kind == kNhObjKind && addi[i].io_slot == kNhObjSlot) return addi[i].io_value;
  // Without such an object the result is 0, the index unit_add also passes when it is not a
  // backup.
  return 0;
}

bool request_replicated() {
  struct rtcb *rtcb = current_rtcb;
  return rtcb != nullptr && rtcb->rtcb_addi_valid && rtcb->rtcb_addi != nullptr;
}

// Serves both a failed add and a delete. The structure is freed last because the next hop pointer
// and the cookies live inside it.
void unit_release(vt_ifl *v) {
  if (v->vi_nh != nullptr) rnh_detach(v->vi_nh);
  v->vi_nh = nullptr;
  if_tunnel_cookie_free(&v->vi_tu.tu_tun);
  free(v, M_IFLOGICAL);
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  const bool backup = qrv_backup_replicated();
  // Both must agree: a backup needs the replicated objects to take its index from, and any other
  // engine refuses a request that carries them. Nothing is allocated yet, so a plain return is
  // enough.
  if (backup != request_replicated()) return EINVAL;
  // M_ZERO matters: the next hop pointer and the rewrite length must start at zero for the paths
  // below.
  auto *v = static_cast<vt_ifl *>(malloc(sizeof(vt_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (v == nullptr) return ENOMEM;
  ifl_t *ifl = &v->vi_tu.tu_ifl;
  ifl->ifl_kflags |= IFLK_TUNNEL;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_status = req->ilr_status;
  ifl->ifl_dev = ifd;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_link_type = VT_LINK_TYPE;
  ifl->ifl_subtype = VT_LINK_TYPE;
  ifl->ifl_encap = VT_ENCAP;
  ifl->ifl_lrid = req->ilr_lrid;
  v->vi_attr = req->ilr_channel;

  const nh_idx_t index = backup ? replicated_nh_index() : 0;
  const uint32_t size = sizeof(rnh_t) > VT_UNIT_NH_SIZE ? sizeof(rnh_t) : VT_UNIT_NH_SIZE;
  v->vi_nh = rnh_alloc2(size, index, ifl_check_if_private(ifl, ifd));
  if (v->vi_nh == nullptr) {
    // No next hop or cookie is held at this point, so a plain free does instead of unit_release.
    free(v, M_IFLOGICAL);
    return ENOMEM;
  }
  rnh_attach(v->vi_nh);

  struct if_tunnel *t = &v->vi_tu.tu_tun;
  t->tun_ifl = ifl;
  // Kept in the unit because vpn_tun_iflinfo subtracts it again when it reports the cookies.
  t->tun_cookie_base = ifd->ifd_media.ifm_class == TUN_IFTYPE_PIC ? kPicBase : 0;
  if (backup)
    if_tunnel_set_cookies_from_info(ifl, nullptr);
  else
    ifl->ifl_status |= kMasterFlag;
  int e = if_tunnel_cookie_get(t);
  if (e == 0 && t->tun_decaps_cookie != 0) {
    // Decapsulation cookie first, each high byte first: cookies 0x0405 and 0x0406 become 04 05 04
    // 06.
    v->vi_rewrite[0] = static_cast<uint8_t>(t->tun_decaps_cookie >> 8);
    v->vi_rewrite[1] = static_cast<uint8_t>(t->tun_decaps_cookie);
    v->vi_rewrite[2] = static_cast<uint8_t>(t->tun_encaps_cookie >> 8);
    v->vi_rewrite[3] = static_cast<uint8_t>(t->tun_encaps_cookie);
    v->vi_rewrite_len = VT_REWRITE_LEN;
  }
  if (e == 0) {
    const uint64_t bw = request_bandwidth(req);
    ifl->ifl_bandwidth = bw != 0 ? bw : device_speed(ifd);
    // The attach comes last, so the unit joins its device with cookies, rewrite and bandwidth
    // already filled in.
    e = ifl_attach(ifd, ifl);
  }
  if (e != 0) {
    // Covers a failed cookie request as well as a failed attach; *out is not written in either
    // case.
    unit_release(v);
    return e;
  }
  t->tun_encap_ifl = ifl->ifl_index;
  v->vi_nh->rnh_ifl_index = ifl->ifl_index;
  *out = ifl;
  return 0;
}

int unit_change(ifl_t *ifl, struct iflconfig_req *req) {
  uint32_t change = 0;
  // An SNMP index of 0 in the request means keep the present one.
  if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
    ifl->ifl_snmp_index = req->ilr_snmp_index;
    change |= kChangeSnmp;
  }
  uint64_t bw = request_bandwidth(req);
  // A bandwidth of 0 means the device speed, as in unit_add, so a change request that leaves it 0
  // undoes an earlier explicit value.
  if (bw == 0) bw = device_speed(ifl->ifl_dev);
  if (bw != ifl->ifl_bandwidth) {
    ifl->ifl_bandwidth = bw;
    change |= kChangeBandwidth;
  }
  // A request that alters nothing is answered with EOPNOTSUPP, and ifl_change is not called.
  if (change == 0) return EOPNOTSUPP;
  ifl_change(ifl, change);
  return 0;
}

void unit_delete(ifl_t *ifl) {
  vt_ifl *v = vt_of(ifl);
  // Memberships hang off the unit's own list head, so they go while the unit still exists. The ifl
  // pointer is dead once unit_release returns.
  vpn_tun_mnh_cleanup(ifl);
  if_tunnel_cookie_free(&v->vi_tu.tu_tun);
  ifl_detach(ifl);
  unit_release(v);
}

}  // namespace

extern "C" {

int vpn_tun_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  // A change leaves *out alone here and sets it to the unit below, even if unit_change then
  // returns an error. An add needs a non-null out, since unit_add stores the new unit through it.
  if (out != nullptr && op != IFOP_CHANGE) *out = nullptr;
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && req == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD: return unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (ifl == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      return unit_change(ifl, req);
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      unit_delete(ifl);
      return 0;
    default: return EOPNOTSUPP;
  }
}

int vpn_tun_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  static constexpr pseudo_iff_row rows[] = {
      {AF_INET, in_vt_iffconfig},
      {AF_INET6, in6_vt_iffconfig},
      {AF_TAG, tag_vt_iffconfig},
      {AF_VPLS, vpls_vt_iffconfig},
  };
  return pseudo_iff_dispatch(rows, sizeof rows / sizeof rows[0], ifl, iff, op, req, out, EPROTONOSUPPORT);
}

int vpn_tun_nh_alloc(iff_t *iff, nh_idx_t index, int type, uint8_t state, uint16_t kflags, rnh_t **out) {
  *out = nullptr;
  // An existing next hop is returned before the type is looked at; index, state and kflags are
  // then ignored.
  if (iff->iff_own_nh != nullptr) {
    *out = iff->iff_own_nh;
    return 0;
  }
  if (type != RNH_UNICAST) return EINVAL;
  // The next hop is private exactly when the family's unit is; a family without a unit gets a
  // non-private one.
  const bool priv = iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, priv);
  if (nh == nullptr) return ENOMEM;
  nh->rnh_type = static_cast<uint8_t>(type);
  nh->rnh_output = discard_output;
  nh->rnh_iff = iff;
  nh->rnh_flags |= state;
  nh->rnh_kflags |= kflags;
  rnh_attach(nh);
  iff->iff_own_nh = nh;
  *out = nh;
  return 0;
}

const uint8_t *vpn_tun_rewrite(const ifl_t *ifl, uint8_t *len) {
  *len = vt_of(ifl)->vi_rewrite_len;
  return vt_of(ifl)->vi_rewrite;
}

rnh_t *vpn_tun_unit_nh(const ifl_t *ifl) { return vt_of(ifl)->vi_nh; }

int vpn_tun_getrewrite(rnh_t *nh, int op, void **out) {
  // One buffer shared by all calls: the next call that returns a rewrite overwrites it, so a
  // caller must copy the bytes before then.
  static uint8_t buf[VT_REWRITE_LEN];
  if (out != nullptr) *out = nullptr;
  const ifl_t *ifl = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
  if (op != 2 || ifl == nullptr) return 0;
  uint8_t len;
  const uint8_t *rw = vpn_tun_rewrite(ifl, &len);
  if (out != nullptr && len != 0) {
    memcpy(buf, rw, len);
    *out = buf;
  }
  // The length is returned even when out is null, so a caller can ask for the size alone.
  return len;
}

int vpn_tun_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *win) {
  if (op == IFOP_DELETE || win == nullptr || win->idb_kind != IFINFO_APPEND || ifl == nullptr) return 0;
  const vt_ifl *v = vt_of(ifl);
  const struct if_tunnel *t = &v->vi_tu.tu_tun;
  // Cookies are reported relative to the base: with base 1024, cookie 1029 is 5 before the mask is
  // applied.
  const uint16_t base = t->tun_cookie_base;
  const struct if_idx_obj objs[3] = {
      {4, 0, static_cast<uint32_t>((t->tun_encaps_cookie - base) & TUN_COOKIE_MASK)},
      {4, 1, static_cast<uint32_t>((t->tun_decaps_cookie - base) & TUN_COOKIE_MASK)},
      {kNhObjKind, kNhObjSlot, v->vi_nh != nullptr ? v->vi_nh->rnh_index : 0},
  };
  return if_info_obj_index_idl(win, objs, 3);
}

int vpn_tun_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  return pseudo_iffinfo(op, iff, win, objs);
}

void vpn_tun_iflinput(ifd_t *ifd, struct mbuf *m) { pseudo_l2_input(ifd, m); }

void vpn_tun_mnh_attach(ifl_t *ifl, struct mnh *mnh, struct mnh *old) {
  if (ifl != nullptr) mnh_attach(&ifl->ifl_mnh_head, mnh, old, ifl);
}
void vpn_tun_report_membership_change(ifl_t *ifl, int change) {
  if (ifl != nullptr) mnh_report_membership_change(ifl, &ifl->ifl_mnh_head, change);
}
void vpn_tun_mnh_cleanup(ifl_t *ifl) {
  if (ifl != nullptr) mnh_ifl_cleanup(&ifl->ifl_mnh_head);
}

int ipsec_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  // Only IPv4 and MPLS have rows here, unlike the vt table above; another family needs a row of
  // its own.
  static constexpr pseudo_iff_row rows[] = {{AF_INET, in_ipsec_iffconfig}, {AF_TAG, tag_ipsec_iffconfig}};
  return pseudo_iff_dispatch(rows, sizeof rows / sizeof rows[0], ifl, iff, op, req, out, EPROTONOSUPPORT);
}

}  // extern "C"
