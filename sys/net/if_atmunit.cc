// Logical units of ATM devices: their add, change and delete requests,
// the VC action each kind of unit takes, the family dispatch, and the
// cross-connect down reports of cross-connect units.

#include "net/if_atm.h"

#include "net/if_dev.h"
#include "net/if_link_tlv_calls.h"
#include "net/if_link_dev_calls.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_uppp.h"
#include "net/if_uppp_options.h"
#include "net/if_uppp_state.h"
#include "net/if_var_req.h"
#include "net/if_vc.h"
#include "netinet/in_atm.h"
#include "netinet/ml_member.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kFlagMask = 0xF91EACD6u;
constexpr uint32_t kFlagMaskBackup = 0xF97EBCDFu;
constexpr uint32_t kBackupTakes = 0x1u | 0x8u | 0x1000u | 0x200000u | 0x400000u;
constexpr uint32_t kHardDown = 0x1, kDown = 0x2, kP2p = 0x10, kMulti = 0x40, kCccDown = 0x1000;

constexpr uint8_t kTypeAtm = 37;
constexpr int kSdlHead = 12;  // bytes in front of the name
constexpr int kAlenMin = 4, kAlenMax = 156;
constexpr uint8_t kEncapCellRelay = 32, kEncapVlanVci = 72, kDefaultEncap = 2;
constexpr uint8_t kLinkAtmPort = 8;
constexpr uint16_t kVnCccDown = 0x0200, kVnMulticast = 0x0100;
constexpr uint16_t kVfCrossVp = 0x0008;
constexpr int kVinfoBundle = 7, kVinfoBundleTo = 8, kVinfoEpd = 16, kVinfoRangeLo = 20, kVinfoRangeHi = 22;
constexpr uint32_t kVfEpdValid = 0x0100;

bool backup() { return if_re_is_backup(); }

const struct atm_ifd_ops *ops_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_atm_ops : nullptr; }

bool is_ppp_code(uint8_t encap) { return encap == 6 || encap == 7 || encap == 55; }

uint16_t get16(const uint8_t *v, int off) { return static_cast<uint16_t>(v[off] | v[off + 1] << 8); }
uint32_t get32(const uint8_t *v, int off) {
  uint32_t x;
  memcpy(&x, v + off, 4);
  return x;
}
void put_be32(uint8_t *p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x >> 24);
  p[1] = static_cast<uint8_t>(x >> 16);
  p[2] = static_cast<uint8_t>(x >> 8);
  p[3] = static_cast<uint8_t>(x);
}
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// A unit request's link address: the VPCI and the VC parameters behind
// the name.
struct lladdr {
  const uint8_t *p = nullptr;
  int len = 0, nlen = 0, alen = 0;
  const uint8_t *addr() const { return p + kSdlHead + nlen; }
  uint32_t vpci() const { return be32(addr()); }
  bool has_vinfo() const { return alen > kAlenMin; }
  const uint8_t *vinfo() const { return has_vinfo() ? addr() + kAlenMin : nullptr; }
  uint16_t vinfolen() const {
    int n = alen - kAlenMin;
    return static_cast<uint16_t>(n > ATM_VC_PARAMS_LEN ? ATM_VC_PARAMS_LEN : n < 0 ? 0 : n);
  }
};

lladdr view_of(const struct sockaddr *sa) {
  lladdr v;
  if (sa == nullptr) return v;
  v.p = reinterpret_cast<const uint8_t *>(sa);
  v.len = v.p[0];
  if (v.len >= kSdlHead) {
    v.nlen = v.p[9];
    v.alen = v.p[10];
  }
  return v;
}

uint8_t sdl_type(const lladdr &v) { return v.len >= kSdlHead ? v.p[8] : 0; }

// Its name and address within its length.
bool fits(const lladdr &v) { return v.len >= kSdlHead && kSdlHead + v.nlen + v.alen <= v.len; }

uint64_t device_speed(const ifd_t *ifd) {
  return static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
}

int port_type(ifd_t *ifd) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  return o != nullptr && o->port_type != nullptr ? o->port_type(ifd) : 0;
}

// The VC parameters as the unit works on them: what the request carried,
// the rest zero.
struct vinfo_copy {
  uint8_t b[ATM_VC_PARAMS_LEN] = {};
  uint16_t len = 0;
};

void free_ppp(ifl_t *ifl) {
  if (ifl->ifl_ppp == nullptr) return;
  uppp_ifl_free_options(ifl);
  free(ifl->ifl_ppp, M_IFLOGICAL);
  ifl->ifl_ppp = nullptr;
}

void free_unit(ifl_t *ifl) {
  free_ppp(ifl);
  if (ifl->ifl_atm_devarea != nullptr) free(ifl->ifl_atm_devarea, M_IFLOGICAL);
  if (ifl->ifl_addr != nullptr) free(ifl->ifl_addr, M_IFLOGICAL);
  free(ifl, M_IFLOGICAL);
}

struct vpci_node *node_of(ifl_t *ifl) {
  struct vpci_node *vn = nullptr;
  uint32_t vcnum = 0;
  if (atm_vpci_find(ifl->ifl_dev, ifl->ifl_atm_rxcookie, &vcnum, &vn, 1) != ifl) return nullptr;
  return vn;
}

// Whether the unit's trunk bits agree with its port's mode.
int check_ifd_mode(ifd_t *ifd, const ifl_t *ifl, uint16_t vflags) {
  const int pt = port_type(ifd);
  const uint16_t want = (pt & 0x40) ? ATM_VF_TRUNK_0400 : (pt & 0x80) ? ATM_VF_TRUNK_1000 : 0;
  if (want != 0 ? (vflags & want) != 0 : (vflags & (ATM_VF_TRUNK_0400 | ATM_VF_TRUNK_1000)) == 0) return 0;
  kern_log(LOG_ERR,
           want != 0 ? "%s: (%s) ifd(Trunk) and VCI(non-Trunk) modes not in sync\n"
                     : "%s: (%s) ifd(non-Trunk) and VCI(Trunk) modes not in sync\n",
           "atm_check_ifd_mode", ifd->ifd_name);
  (void)ifl;
  return EPROTONOSUPPORT;
}

uint32_t replicated_cookie() {
  struct rtcb *cb = rts_current_rtcb();
  if (cb == nullptr || !cb->rtcb_addi_valid || cb->rtcb_addi == nullptr) return 0;
  if (cb->rtcb_type != RTCB_TYPE_IFL)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 6", __FILE__, __LINE__);
  return static_cast<const struct if_idx_obj *>(cb->rtcb_addi)[IFL_ADDI_ATM_CHAN].io_value;
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  // What the device driver does when it attaches; before the first VC, so
  // that the OAM lists it starts empty keep every VC put on them.
  atm_oaminit();
  const struct atm_ifd_ops *o = ops_of(ifd);
  const int hwlen = atm_hdr_len(ifd);
  if (o != nullptr && o->f4ilmi_ifl != nullptr && req->ilr_subunit == ATM_ILMI_UNIT)
    return o->f4ilmi_ifl(ifd, nullptr, IFOP_ADD, req, out);
  uint32_t flags = req->ilr_status & (backup() ? kFlagMaskBackup : kFlagMask);
  if (backup()) flags |= req->ilr_status & kBackupTakes;
  const uint8_t encap = req->ilr_encap != nullptr && req->ilr_encap->ier_encap != 0 ? req->ilr_encap->ier_encap
                                                                                      : kDefaultEncap;
  const lladdr a = view_of(req->ilr_addr);
  if ((flags & kP2p) && (flags & kMulti)) {
    kern_log(LOG_WARNING, "%s: flags p2p+nomulti", ifd->ifd_name);
    return EINVAL;
  }
  if (ifd->ifd_media.ifd_link == kLinkAtmPort && encap != kEncapCellRelay && a.p == nullptr) {
    if (flags & kP2p) {
      kern_log(LOG_ERR, "%s: p2p dest address required", ifd->ifd_name);
      return EDESTADDRREQ;
    }
    if (!(flags & kMulti)) {
      kern_log(LOG_ERR, "%s: multi address required", ifd->ifd_name);
      return EDESTADDRREQ;
    }
  }
  if (a.p != nullptr &&
      (sdl_type(a) != kTypeAtm || a.alen < kAlenMin || a.alen > kAlenMax || !fits(a))) {
    kern_log(LOG_ERR, "%s: sdl address length %d no less than %u", ifd->ifd_name, a.alen, kAlenMin);
    return EINVAL;
  }
  auto *ifl = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (ifl == nullptr) return ENOMEM;
  if (is_ppp_code(encap)) {
    auto *pp = static_cast<struct ppp_ifl *>(malloc(sizeof(struct ppp_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    if (pp == nullptr) {
      free(ifl, M_IFLOGICAL);
      return ENOMEM;
    }
    pp->pp_ifl = ifl;
    ifl->ifl_ppp = pp;
  }
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_status = flags;
  const uint32_t mtu = req->ilr_encap != nullptr ? req->ilr_encap->ier_mtu : 0;
  ifl->ifl_mtu = mtu != 0 ? mtu : ifd->ifd_mtu;
  ifl->ifl_atm_proto =
      req->ilr_encap != nullptr && req->ilr_encap->ier_link_type != 0 ? req->ilr_encap->ier_link_type : 1;
  ifl->ifl_link_type = ifl->ifl_atm_proto;
  ifl->ifl_encap = encap;
  ifl->ifl_atm_attr8 = req->ilr_byte_d;
  patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
  const int pt = port_type(ifd);
  if (encap == kEncapCellRelay && ((pt & 0xf0) == 0x10 || (pt & 0xf0) == 0x40 || (pt & 0xf0) == 0x80)) {
    const int size = o != nullptr && o->cell_bundle != nullptr ? o->cell_bundle(ifd, 0) : 0;
    const int to = o != nullptr && o->cell_bundle != nullptr ? o->cell_bundle(ifd, 1) : 0;
    ifl->ifl_atm_bundle = static_cast<uint8_t>(size != 0 ? size : 1);
    ifl->ifl_atm_bundle_to = static_cast<uint16_t>(to != 0 ? to : 125);
    ifl->ifl_atm_cellmode = ((pt & 0xf0) == 0x40 || (pt & 0xf0) == 0x80) ? 4 : 2;
  } else if ((pt & 0xf0) == 0x20) {
    ifl->ifl_atm_cellmode = 1;
  }
  ifl->ifl_atm_devarea = static_cast<uint8_t *>(malloc(ATM_DEVAREA_LEN, M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (ifl->ifl_atm_devarea == nullptr) {
    free_unit(ifl);
    return ENOMEM;
  }
  uint8_t cookie[4] = {};
  if (backup()) {
    const uint32_t chan = replicated_cookie();
    put_be32(cookie, chan);
    kern_log(LOG_DEBUG, "%s(%s.%d): replicating ifl with channel %d\n", "atm_iflconfig", ifd->ifd_name,
             static_cast<int>(ifl->ifl_subunit), static_cast<int>(chan));
  }
  bool has_vc = false, has_port = false, attached = false;
  int vc_action = ATM_VPCI_ADD;
  int e = 0;
  if (!(flags & kMulti) && a.p != nullptr) {
    vinfo_copy v;
    if (a.has_vinfo()) {
      v.len = a.vinfolen();
      memcpy(v.b, a.vinfo(), v.len);
      if (v.b[ATM_VINFO_CLASS] == 0) {
        memset(v.b + ATM_VINFO_PEAK, 0, 8);
      } else if (v.b[ATM_VINFO_CLASS] == 1 && get32(v.b, ATM_VINFO_PEAK) != get32(v.b, ATM_VINFO_SUSTAIN)) {
        free_unit(ifl);
        return EINVAL;
      }
      const bool cellmode = (ifl->ifl_atm_cellmode & 0x07) == 2 || (ifl->ifl_atm_cellmode & 0x07) == 4;
      if (v.b[kVinfoBundle] != 0) {
        if (cellmode) ifl->ifl_atm_bundle = v.b[kVinfoBundle];
        else
          kern_log(LOG_WARNING, "%s: %s.%d cell bundle size is valid for L2 circuit cell mode only\n",
                   "atm_iflconfig", ifd->ifd_name, static_cast<int>(ifl->ifl_subunit));
      }
      if (get16(v.b, kVinfoBundleTo) != 0) {
        if (cellmode) ifl->ifl_atm_bundle_to = get16(v.b, kVinfoBundleTo);
        else
          kern_log(LOG_WARNING, "%s: %s.%d cell bundle timeout is valid for L2 circuit cell mode only\n",
                   "atm_iflconfig", ifd->ifd_name, static_cast<int>(ifl->ifl_subunit));
      }
    }
    ifl->ifl_addr = static_cast<struct sockaddr *>(malloc(static_cast<size_t>(a.len), M_IFLOGICAL, M_NOWAIT));
    if (ifl->ifl_addr == nullptr) {
      free_unit(ifl);
      return ENOMEM;
    }
    memcpy(ifl->ifl_addr, a.p, static_cast<size_t>(a.len));
    const uint16_t vflags = get16(v.b, ATM_VINFO_FLAGS);
    int action = ATM_VPCI_ADD;
    if (encap == kEncapCellRelay && (vflags & kVfCrossVp)) {
      ifl->ifl_atm_kind = ATM_KIND_CRVP;
      action = ATM_CRVPI_ADD;
    } else if (encap == kEncapVlanVci) {
      ifl->ifl_atm_kind = ATM_KIND_VLANVCI;
      action = ATM_VLANVCI_ADD;
    } else if (encap == kEncapCellRelay) {
      if ((e = check_ifd_mode(ifd, ifl, vflags)) != 0) {
        free_unit(ifl);
        return e;
      }
      ifl->ifl_atm_kind = (vflags & ATM_VF_TRUNK_0400)   ? ATM_KIND_TRUNK04
                          : (vflags & ATM_VF_TRUNK_1000) ? ATM_KIND_TRUNK10
                                                         : ATM_KIND_CRVC;
    }
    struct ifvc *vc = nullptr;
    if ((e = atm_config_action(ifl, &vc, a.vpci(), cookie, a.has_vinfo() ? v.b : nullptr, v.len, action)) != 0) {
      free_unit(ifl);
      return e;
    }
    has_vc = true;
    vc_action = action;
    ifl->ifl_atm_rxcookie = atm_cookie_word(cookie);
    ifl->ifl_atm_hwlen = static_cast<uint8_t>(hwlen);
    // The line shows eight header bytes; the unit keeps four, the rest
    // read as zero rather than past the field.
    uint8_t shown[8] = {};
    memcpy(shown, ifl->ifl_atm_vchdr, sizeof ifl->ifl_atm_vchdr);
    kern_log(LOG_DEBUG, "atm_iflconfig: rxcookie=0x%x anhrwlen=%d anhrw_data=%8D\n", ifl->ifl_atm_rxcookie, hwlen,
             shown, "");
    if (atm_capable(ifd, ATM_CAP_EPD)) atm_ifl_update_sdl_epd(ifl);
    if (!(flags & (kP2p | kMulti)))
      if (struct vpci_node *vn = node_of(ifl)) vn->vn_flags |= kVnMulticast;
  } else if (encap == kEncapCellRelay && a.p == nullptr) {
    ifl->ifl_atm_kind = ATM_KIND_CRPORT;
    if ((e = atm_config_action(ifl, nullptr, 0, cookie, nullptr, 0, ATM_CRPORT_ADD)) != 0) {
      free_unit(ifl);
      return e;
    }
    has_port = true;
    ifl->ifl_atm_rxcookie = atm_cookie_word(cookie);
    ifl->ifl_atm_hwlen = static_cast<uint8_t>(hwlen);
  }
  ifl->ifl_atm_cookie = atm_cookie_word(cookie);
  if (encap == kEncapCellRelay && o != nullptr && o->key_from != nullptr) {
    uint32_t key = 0;
    (void)o->key_from(ifd, 0, 0, cookie, ATM_KEY_REGISTER, &key);
  }
  ifl->ifl_atm_attr32 = req->ilr_word_h;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  if (atm_capable(ifd, ATM_CAP_HARDDOWN) && !backup()) {
    bool hard = (flags & kP2p) != 0 ||
                (ifl->ifl_subunit != ATM_ILMI_UNIT &&
                 (encap == 53 || encap == 41 || ifd->ifd_media.ifd_link == 46 || ifd->ifd_media.ifd_link == 33));
    if (hard)
      if (struct vpci_node *vn = has_vc ? node_of(ifl) : nullptr; vn != nullptr && (vn->vn_flags & ATM_VN_CLOSED))
        hard = false;
    if (hard) ifl->ifl_status |= kHardDown;
  }
  if ((e = ifl_attach(ifd, ifl)) != 0) {
    kern_log(LOG_WARNING, "%s: %s.%d failed to attach ifl\n", "atm_iflconfig", ifd->ifd_name,
             static_cast<int>(ifl->ifl_subunit));
  } else {
    attached = true;
    if (is_ppp_code(encap)) e = uppp_ifl_add_handle_tlvs(ifl, req);
  }
  if (e == 0) {
    if (has_vc)
      if (struct vpci_node *vn = node_of(ifl)) {
        ifvc_attached(&vn->vn_vc);
        atm_set_ifvc_state(ifd, static_cast<uint16_t>((a.vpci() >> 16) & 0xfff), &vn->vn_vc);
      }
    *out = ifl;
    return 0;
  }
  if (has_vc) {
    // Each add action's delete is the action after it.
    const int undo = vc_action == ATM_VPCI_ADD ? ATM_VPCI_DELETE : vc_action + 1;
    (void)atm_config_action(ifl, nullptr, a.vpci(), cookie, nullptr, 0, undo);
  }
  if (has_port) (void)atm_config_action(ifl, nullptr, 0, cookie, nullptr, 0, ATM_CRPORT_DELETE);
  if (attached) ifl_detach(ifl);
  if (is_ppp_code(encap) && attached) uppp_ifl_cleanup(ifl);
  free_unit(ifl);
  return e;
}

int unit_change(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req, ifl_t **out) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  uint32_t change = 0;
  const bool ppp = is_ppp_code(ifl->ifl_encap);
  uint32_t flags = req->ilr_status & (backup() ? kFlagMaskBackup : kFlagMask);
  if (backup()) flags |= req->ilr_status & kBackupTakes;
  if (out != nullptr) *out = ifl;
  if (ppp) {
    if (int e = uppp_ifl_change(ifl, req, &change); e != 0) return e;
    if (req->ilr_change & IFL_CHANGE_POINT) {
      if (change != 0) ifl_change(ifl, change);
      return 0;
    }
  }
  const bool mgmt = ifl->ifl_subunit == ATM_ILMI_UNIT && o != nullptr && o->f4ilmi_ifl != nullptr;
  if (mgmt) {
    if (int e = o->f4ilmi_ifl(ifd, ifl, IFOP_CHANGE + 1, req, out); e != 0) {
      kern_log(LOG_ERR, "%s: %s ifl=%p err=%d (returned from atm_f4ilmi_ifl_change)\n", "atm_iflconfig",
               ifd->ifd_name, static_cast<void *>(ifl), e);
      return e;
    }
  }
  if (backup()) {
    if (const uint32_t chan = replicated_cookie(); chan != 0) {
      uint32_t vcnum = 0;
      struct vpci_node *vn = nullptr;
      if (atm_vpci_find(ifd, chan << 16, &vcnum, &vn, 1) != ifl) {
        kern_log(LOG_ERR, "%s: couldn't find vpci node for ifl(%s.%d) channel handle %u\n", "atm_iflconfig",
                 ifd->ifd_name, static_cast<int>(ifl->ifl_subunit), chan);
        return ENOENT;
      }
      if (o != nullptr && o->cookie_store != nullptr) o->cookie_store(ifd, ifl, chan << 16);
    }
  }
  if (mgmt) return 0;
  if (backup() && atm_ifl_is_ccc_tcc_vpls(ifl)) (void)atm_ifl_ccc_status_change(ifd, ifl, req->ilr_status & kCccDown);
  const lladdr a = view_of(req->ilr_addr);
  if ((flags & kP2p) && (flags & kMulti)) return EINVAL;
  if (((flags ^ ifl->ifl_status) & (kP2p | kMulti)) && ifl->ifl_iffs != nullptr) return EINVAL;
  if ((ifl->ifl_status & kMulti) && !(flags & kMulti) && a.p == nullptr) return EDESTADDRREQ;
  const uint32_t mask = backup() ? kFlagMaskBackup | kBackupTakes : kFlagMask;
  if (const uint32_t diff = (ifl->ifl_status ^ flags) & mask; diff != 0) {
    ifl->ifl_status ^= diff;
    change |= 0x1;
    if ((diff & kDown) && o != nullptr && o->ifl_down != nullptr && !ppp)
      o->ifl_down(ifd, ifl, (ifl->ifl_status & kDown) != 0);
    if (ppp) sppp_ifl_change_common(ifl, ifl->ifl_status & 0xff, &change);
  }
  if (req->ilr_word_h != 0 && req->ilr_word_h != ifl->ifl_atm_attr32) {
    ifl->ifl_atm_attr32 = req->ilr_word_h;
    change |= 0x20;
  }
  const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  if (speed != ifl->ifl_speed) {
    ifl->ifl_speed = speed;
    change |= 0x40;
  }
  if (a.p != nullptr && !(ifl->ifl_status & kMulti) && ifl->ifl_atm_kind != ATM_KIND_CRPORT &&
      ((ifd->ifd_atm_ops != nullptr && (port_type(ifd) & 0x40)) || ifl->ifl_atm_kind != ATM_KIND_CRVP)) {
    if (a.alen < kAlenMin || !fits(a)) return EINVAL;
    // Parameters the address does not carry read as zero.
    vinfo_copy v;
    v.len = a.vinfolen();
    if (v.len != 0) memcpy(v.b, a.vinfo(), v.len);
    if (int e = atm_vpci_info_change(ifl, ifl->ifl_atm_rxcookie, a.vpci(), v.b, ATM_VC_PARAMS_LEN); e != 0)
      return e;
    const lladdr mine = view_of(ifl->ifl_addr);
    if (mine.p != nullptr && mine.has_vinfo()) {
      memcpy(const_cast<uint8_t *>(mine.vinfo()), v.b, mine.vinfolen());
      change |= 0x1;
    }
  }
  if (change != 0) ifl_change(ifl, change);
  return 0;
}

int unit_delete(ifd_t *ifd, ifl_t *ifl, ifl_t **out) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  if (ifl->ifl_subunit == ATM_ILMI_UNIT && o != nullptr && o->f4ilmi_ifl != nullptr) {
    int e = o->f4ilmi_ifl(ifd, ifl, IFOP_CHANGE, nullptr, nullptr);
    if (out != nullptr) *out = nullptr;
    return e;
  }
  const bool ppp = is_ppp_code(ifl->ifl_encap);
  if (!(ifl->ifl_status & kMulti) && ifl->ifl_atm_hwlen >= 4) {
    const lladdr a = view_of(ifl->ifl_addr);
    uint8_t cookie[4];
    put_be32(cookie, ifl->ifl_atm_rxcookie);
    // Only a cross-connected VP was added by the VP action: a cell-relay VC
    // unit (kinds 2, 3 and 5) was added as a VC and is deleted as one, or
    // its VC would stay behind in the device's table.
    if (ifl->ifl_encap == kEncapCellRelay && ifl->ifl_atm_upvcs == 0 && a.p != nullptr &&
        ifl->ifl_atm_kind == ATM_KIND_CRVP) {
      (void)atm_config_action(ifl, nullptr, a.vpci(), cookie, nullptr, 0, ATM_CRVPI_DELETE);
    } else if (ifl->ifl_encap == kEncapVlanVci && a.p != nullptr) {
      (void)atm_config_action(ifl, nullptr, a.vpci(), cookie, nullptr, 0, ATM_VLANVCI_DELETE);
    } else if (ifl->ifl_encap == kEncapCellRelay && a.p == nullptr) {
      (void)atm_config_action(ifl, nullptr, 0, cookie, nullptr, 0, ATM_CRPORT_DELETE);
    } else {
      if (ppp) sppp_ifl_delete_common(ifl);
      (void)atm_config_action(ifl, nullptr, 0, cookie, nullptr, 0, ATM_VPCI_DELETE);
    }
  }
  ifl_detach(ifl);
  if (ppp) uppp_ifl_cleanup(ifl);
  free_unit(ifl);
  if (out != nullptr) *out = nullptr;
  return 0;
}

}  // namespace

extern "C" {

int atm_config_action(ifl_t *ifl, struct ifvc **out, uint32_t vpci, uint8_t *cookie, const uint8_t *vinfo,
                      uint16_t vinfolen, int action) {
  const uint32_t cword = cookie != nullptr ? atm_cookie_word(cookie) : 0;
  switch (action) {
    case ATM_VPCI_ADD: {
      struct ifvc *vc = nullptr;
      const int e = atm_vpci_add(ifl, &vc, vpci, cookie, vinfo, vinfolen);
      if (out != nullptr) *out = vc;
      return vc != nullptr ? 0 : e;
    }
    case ATM_VPCI_DELETE:
      if (cookie != nullptr) atm_vpci_delete(ifl, cword);
      return 0;
    case ATM_CRPORT_ADD: return atm_crport_add(ifl, cookie);
    case ATM_CRPORT_DELETE: return atm_crport_delete(ifl, cword);
    case ATM_CRVPI_ADD: return atm_crvpi_add(ifl, out, vpci, cookie, vinfo, vinfolen);
    case ATM_CRVPI_DELETE: return atm_crvpi_delete(ifl, vpci, cword);
    case ATM_VLANVCI_ADD: return atm_vlan_vci_ccc_ifl_add(ifl, out, vpci, cookie, vinfo, vinfolen);
    case ATM_VLANVCI_DELETE: return atm_vlan_vci_ccc_ifl_delete(ifl, vpci, cword);
    default:
      return 0;
  }
}

bool atm_ifl_is_ccc_tcc_vpls(ifl_t *ifl) {
  switch (ifl->ifl_encap) {
    case 9: case 32: case 35: case 43: case 53: case 56: case 72: return true;
    default: return false;
  }
}

void atm_ifl_update_sdl_epd(ifl_t *ifl) {
  struct vpci_node *vn = node_of(ifl);
  const lladdr a = view_of(ifl->ifl_addr);
  if (vn == nullptr || vn->vn_params == nullptr || a.p == nullptr || a.vinfolen() < kVinfoEpd + 4) return;
  const uint32_t vf = get16(vn->vn_params, ATM_VINFO_FLAGS);
  if (!(vf & kVfEpdValid)) return;
  uint8_t *dst = const_cast<uint8_t *>(a.vinfo());
  memcpy(dst + kVinfoEpd, vn->vn_params + kVinfoEpd, 4);
  const uint16_t f = static_cast<uint16_t>(get16(dst, ATM_VINFO_FLAGS) | kVfEpdValid);
  dst[0] = static_cast<uint8_t>(f);
  dst[1] = static_cast<uint8_t>(f >> 8);
}

int atm_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t down) {
  if (ifd == nullptr) panic("Assertion %s (file %s, line %d) failed!", "aifd != NULL", __FILE__, __LINE__);
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o == nullptr || o->vpci_action == nullptr) return 0;
  struct vpci_node *vn = node_of(ifl);
  if (vn == nullptr) {
    kern_log(LOG_INFO, "%s: IFL not found\n", "atm_ifl_ccc_status_change");
    return 0;
  }
  const bool was = (vn->vn_flags & kVnCccDown) != 0;
  const uint32_t vpci = vn->vn_vc.ifvc_vcdlci;
  const int vpi = static_cast<int>((vpci >> 16) & 0xfff), vci = static_cast<int>(vpci & 0xffff);
  auto log_report = [&](const char *what) {
    const uint8_t *v = vn->vn_params;
    switch (ifl->ifl_atm_kind) {
      case ATM_KIND_TRUNK04:
      case ATM_KIND_TRUNK10:
        kern_log(LOG_WARNING, "(%s.%d) received CCC status, %s CCC-Down status for (trunk=%d)\n", ifd->ifd_name,
                 static_cast<int>(ifl->ifl_subunit), what, v != nullptr ? v[ATM_VINFO_FLAGS + 2] : 0);
        break;
      case ATM_KIND_CRVP:
        kern_log(LOG_WARNING, "(%s.%d) received CCC status, %s CCC-Down status for (vpi=%d)\n", ifd->ifd_name,
                 static_cast<int>(ifl->ifl_subunit), what, vpi);
        break;
      case ATM_KIND_CRPORT:
        kern_log(LOG_WARNING, "(%s.%d) received CCC status, %s CCC-Down status \n", ifd->ifd_name,
                 static_cast<int>(ifl->ifl_subunit), what);
        break;
      case ATM_KIND_VLANVCI:
        kern_log(LOG_WARNING, "(%s.%d) received CCC status, %s CCC-Down status for (vpi=%d vci range=%d..%d)\n",
                 ifd->ifd_name, static_cast<int>(ifl->ifl_subunit), what, vpi,
                 v != nullptr ? get16(v, kVinfoRangeLo) : 0, v != nullptr ? get16(v, kVinfoRangeHi) : 0);
        break;
      default:
        kern_log(LOG_WARNING, "(%s.%d) received CCC status, %s CCC-Down status for (vpi=%d vci=%d)\n",
                 ifd->ifd_name, static_cast<int>(ifl->ifl_subunit), what, vpi, vci);
    }
  };
  if (down != 0) {
    if (was) return 0;
    log_report("setting");
    vn->vn_flags |= kVnCccDown;
    ifvc_changed(&vn->vn_vc);
    ifl->ifl_status |= kCccDown;
    ifl_change(ifl, 1);
    if (ifl->ifl_encap == kEncapVlanVci) {
      kern_log(LOG_DEBUG, "%s: IFL %s.%u: Skipping the OAM handling\n", "atm_ifl_ccc_status_change", ifd->ifd_name,
               ifl->ifl_subunit);
      return 0;
    }
    if (!atm_oaminit_done) {
      kern_log(LOG_ERR, "OAM is not initialised \n");
      return 0;
    }
    if (vn->oam == nullptr) {
      int e = if_oam_init(atm_aifd(ifd), vn, vn->vn_vc.ifvc_vcdlci, nullptr, 1);
      if (e != 0) return e;
    }
    const uint8_t st = vn->oam->state;
    if (!(vn->vn_flags & ATM_VN_CLOSED) && st != OAM_ST_AIS && st != OAM_ST_RDI && st != OAM_ST_CCC_RDI)
      if_atm_ccc_oam_handler(ifl, vn);
    return 0;
  }
  if (was) log_report("clearing");
  vn->vn_flags &= static_cast<uint16_t>(~kVnCccDown);
  ifvc_changed(&vn->vn_vc);
  ifl->ifl_status &= ~kCccDown;
  ifl_change(ifl, 1);
  return 0;
}

int atm_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr || out == nullptr) return EINVAL;
      return unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (ifl == nullptr || req == nullptr) return EINVAL;
      return unit_change(ifd, ifl, req, out);
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      return unit_delete(ifd, ifl, out);
    default:
      return EOPNOTSUPP;
  }
}

int atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra) {
  struct iff_filter *filter = req != nullptr ? req->ifr_filter : nullptr;
  const int af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : -1;
  switch (af) {
    case 2: return in_atm_iffconfig(ifl, iff, op, req, out, filter);
    case 7: return iso_atm_iffconfig(ifl, iff, op, req, out, extra);
    case 28: return in6_atm_iffconfig(ifl, iff, op, req, out, extra);
    case 37: return tag_atm_iffconfig(ifl, iff, op, req, out, extra);
    case 40:
    case 47: return ccc_atm_iffconfig(ifl, iff, op, req, out, extra);
    case 43: return ifl->ifl_encap == 55 ? ml_atm_iffconfig(ifl, iff, op, req, out, filter) : EINVAL;
    case 50: return vpls_atm_iffconfig(ifl, iff, op, req, out, extra);
    default: return EPFNOSUPPORT;
  }
}

int atm_iffinfo(iff_t *iff, int op, struct ifd_devinfo_buf *reply) {
  if (iff != nullptr && iff->iff_af == 50 && op != 3 && reply != nullptr && reply->idb_kind == IFINFO_APPEND)
    (void)vpls_iff_get_tlvs(iff, reply);
  return 0;
}

void if_pfe_atm_ifd_iffdown(ifd_t *ifd) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->ifl_down != nullptr)
    for (ifl_t *ifl = ifl_findnext(ifd, nullptr); ifl != nullptr; ifl = ifl_findnext(ifd, ifl))
      o->ifl_down(ifd, ifl, (ifd->ifd_status & 0x2) != 0);
  ifd_change(ifd, 2);
}

}  // extern "C"

// ---- the management unit ----

namespace {

int atm_ilmivc_add_with(ifd_t *ifd, ifl_t *ifl, uint32_t vpci);

bool trunk_port(ifd_t *ifd) {
  const int pt = port_type(ifd) & 0xf0;
  return pt == 0x40 || pt == 0x80;
}

constexpr uint16_t kVfIlmi = 0x0002;

bool ilmi_on(const lladdr &a) { return a.has_vinfo() && (get16(a.vinfo(), ATM_VINFO_FLAGS) & kVfIlmi) != 0; }

// The link address of a management unit's request: EINVAL without one or
// with one of another type or length.
int check_mgmt_addr(ifd_t *ifd, const struct iflconfig_req *req, const char *fn, lladdr *out) {
  const lladdr a = view_of(req != nullptr ? req->ilr_addr : nullptr);
  if (a.p == nullptr) {
    kern_log(LOG_ERR, "%s: No ILMI vci information\n", fn);
    return EINVAL;
  }
  if (sdl_type(a) != kTypeAtm || a.alen < kAlenMin || a.alen > kAlenMax || !fits(a)) {
    kern_log(LOG_WARNING, "%s: sdl address length %d is wrong", ifd->ifd_name, a.alen);
    return EINVAL;
  }
  *out = a;
  return 0;
}

struct f4_walk {
  ifd_t *ifd;
  ifl_t *ifl;
  int error;
};

void add_f4(struct atmvp *vp, void *arg) {
  auto *w = static_cast<f4_walk *>(arg);
  kern_log(LOG_DEBUG, "vpi=%d oam=0x%p shape=0x%p flags=0x%x vcicnt=%d\n", vp->avp_vpi,
           static_cast<void *>(vp->avp_oam), static_cast<void *>(vp->avp_shaping), vp->avp_flags,
           static_cast<int>(vp->vcicnt));
  if (w->error != 0 || vp->avp_vpi == ATMVP_DEVICE || vp->f4present) return;
  int e = atm_add_f4_vci(w->ifd, w->ifl, vp);
  if (e == 0) {
    rts_ifvp_ifstate_change(&vp->avp_ifvp);
    return;
  }
  kern_log(LOG_WARNING, "%s: (%s)F4 OAM vci %d.%d add failed error=%d\n", "atm_f4ilmi_ifl_add", w->ifd->ifd_name,
           vp->avp_vpi, ATM_F4_VCI, e);
  if (e != EEXIST) w->error = e;
}

void delete_f4(struct atmvp *vp, void *arg) {
  auto *w = static_cast<f4_walk *>(arg);
  kern_log(LOG_DEBUG, "%s: vpi=%d oam=0x%p shape=0x%p flags=0x%x vcicnt=%d\n", w->ifd->ifd_name, vp->avp_vpi,
           static_cast<void *>(vp->avp_oam), static_cast<void *>(vp->avp_shaping), vp->avp_flags,
           static_cast<int>(vp->vcicnt));
  if (vp->avp_vpi == ATMVP_DEVICE || !vp->f4present) return;
  w->error = atm_delete_f4_vci(w->ifd, w->ifl, vp);
  if (w->error != 0)
    kern_log(LOG_WARNING, "%s: (%s)F4 OAM vci %d.%d delete failed error=%d\n", "atm_f4ilmi_ifl_delete",
             w->ifd->ifd_name, vp->avp_vpi, ATM_F4_VCI, w->error);
}

int f4ilmi_delete(ifd_t *ifd, ifl_t *ifl) {
  (void)atm_ilmivc_delete(ifd, ifl);
  f4_walk w = {ifd, ifl, 0};
  if (!trunk_port(ifd)) atmvp_walk(ifd, delete_f4, &w);
  ifl_detach(ifl);
  free_unit(ifl);
  kern_log(LOG_INFO, "%s: Deleted ILMI/F4 ifl\n", ifd->ifd_name);
  return w.error;
}

int f4ilmi_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  lladdr a;
  if (int e = check_mgmt_addr(ifd, req, "atm_f4ilmi_ifl_add", &a); e != 0) return e;
  auto *ifl = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (ifl == nullptr) return ENOMEM;
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_status = req->ilr_status;
  ifl->ifl_index = req->ilr_index;
  const uint32_t mtu = req->ilr_encap != nullptr ? req->ilr_encap->ier_mtu : 0;
  ifl->ifl_mtu = mtu != 0 ? mtu : ifd->ifd_mtu;
  ifl->ifl_encap = req->ilr_encap != nullptr && req->ilr_encap->ier_encap != 0 ? req->ilr_encap->ier_encap : 4;
  ifl->ifl_atm_proto =
      req->ilr_encap != nullptr && req->ilr_encap->ier_link_type != 0 ? req->ilr_encap->ier_link_type : 1;
  ifl->ifl_link_type = ifl->ifl_atm_proto;
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
  ifl->ifl_atm_devarea = static_cast<uint8_t *>(malloc(ATM_DEVAREA_LEN, M_IFLOGICAL, M_NOWAIT | M_ZERO));
  ifl->ifl_addr = static_cast<struct sockaddr *>(malloc(static_cast<size_t>(a.len), M_IFLOGICAL, M_NOWAIT));
  if (ifl->ifl_atm_devarea == nullptr || ifl->ifl_addr == nullptr) {
    free_unit(ifl);
    return ENOMEM;
  }
  memcpy(ifl->ifl_addr, a.p, static_cast<size_t>(a.len));
  if (a.has_vinfo()) {
    uint8_t v[ATM_VC_PARAMS_LEN] = {};
    memcpy(v, a.vinfo(), a.vinfolen());
    if (int e = check_ifd_mode(ifd, ifl, get16(v, ATM_VINFO_FLAGS)); e != 0) {
      free_unit(ifl);
      return e;
    }
  }
  const bool first = ifl_findnext(ifd, nullptr) == nullptr;
  if (ifl_attach(ifd, ifl) != 0) {
    free_unit(ifl);
    return ENOMEM;
  }
  if (first) atm_queues_init();
  int e = atm_ilmivc_add(ifd, ifl);
  // A unit whose address asks for ILMI is not reported made without its
  // VC: the daemon hears the error and may add it again.
  if (e > 1) {
    ifl_detach(ifl);
    free_unit(ifl);
    return e;
  }
  if (!trunk_port(ifd)) {
    kern_log(LOG_DEBUG, "%s: vpi_list:\n", ifd->ifd_name);
    f4_walk w = {ifd, ifl, 0};
    atmvp_walk(ifd, add_f4, &w);
    if (w.error != 0) {
      (void)f4ilmi_delete(ifd, ifl);
      return w.error;
    }
  }
  *out = ifl;
  return 0;
}

int f4ilmi_change(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  lladdr a;
  if (int e = check_mgmt_addr(ifd, req, "atm_f4ilmi_ifl_change", &a); e != 0) return e;
  const lladdr mine = view_of(ifl->ifl_addr);
  if (mine.p == nullptr || mine.vpci() != a.vpci()) {
    kern_log(LOG_ERR, "%s: ILMI vci info(old=%d new=%d) changed\n", ifd->ifd_name,
             mine.p != nullptr ? static_cast<int>(mine.vpci()) : 0, static_cast<int>(a.vpci()));
    return EINVAL;
  }
  const bool was = ilmi_on(mine), now = ilmi_on(a);
  if (!was && !now) {
    kern_log(LOG_INFO, !mine.has_vinfo() && !a.has_vinfo() ? "%s: No change: Ilmi flag not set\n"
                                                            : "%s: No change: Ilmi flag not set in both old and new\n",
             ifd->ifd_name);
  } else if (was && now) {
    kern_log(LOG_INFO, "%s: No change: Ilmi flag set in both old and new\n", ifd->ifd_name);
  } else {
    // The stored flag follows the request; an address without VC
    // parameters keeps none, and the ILMI VC follows it all the same.
    uint8_t *flags = mine.has_vinfo() ? const_cast<uint8_t *>(mine.vinfo()) + ATM_VINFO_FLAGS : nullptr;
    if (was) {
      (void)atm_ilmivc_delete(ifd, ifl);
      if (flags != nullptr) flags[0] = static_cast<uint8_t>(flags[0] & ~kVfIlmi);
    } else {
      if (flags != nullptr) flags[0] = static_cast<uint8_t>(flags[0] | kVfIlmi);
      (void)atm_ilmivc_add_with(ifd, ifl, a.vpci());
    }
    ifl_change(ifl, 2);
  }
  return 0;
}

}  // namespace

extern "C" {

int atm_f4ilmi_ifl_action(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  switch (op) {
    case 1: return f4ilmi_add(ifd, req, out);
    case 2: return ifl != nullptr ? f4ilmi_delete(ifd, ifl) : EINVAL;
    case 3: return ifl != nullptr ? f4ilmi_change(ifd, ifl, req) : EINVAL;
    default: return 0;
  }
}

int atm_ilmivc_add(ifd_t *ifd, ifl_t *ifl) {
  const lladdr a = view_of(ifl->ifl_addr);
  if ((ifl->ifl_atm_cellmode & 0x07) != 0 && !trunk_port(ifd)) return 0;
  if (a.p == nullptr || a.alen < 5) return 1;
  if (!ilmi_on(a)) return 0;
  return atm_ilmivc_add_with(ifd, ifl, a.vpci());
}

int atm_ilmivc_delete(ifd_t *ifd, ifl_t *ifl) {
  const lladdr a = view_of(ifl->ifl_addr);
  if (a.p == nullptr) return 1;
  const uint32_t vpci = a.vpci();
  // A device without paths keeps the VC in its tree only: the unit's own
  // VC of that VPCI counts as found.
  struct vpci_node *own = nullptr;
  if (ifl->ifl_atm_rxcookie != 0 && atm_vpci_find(ifd, ifl->ifl_atm_rxcookie, nullptr, &own, 1) != ifl) own = nullptr;
  if (own != nullptr && own->vn_vc.ifvc_vcdlci != vpci) own = nullptr;
  if (atmvp_findvci(ifd, vpci) == nullptr && own == nullptr && !(trunk_port(ifd) && ifl->ifl_atm_rxcookie != 0)) {
    kern_log(LOG_DEBUG, "%s: (%s) vpci 0x%x (cookie=0x%x) not found\n", "atm_ilmivc_delete", ifd->ifd_name, vpci,
             ifl->ifl_atm_rxcookie);
    return 1;
  }
  kern_log(LOG_INFO, "%s: (%s) Deleting ilmi vpci 0x%x cookie=0x%x\n", "atm_ilmivc_delete", ifd->ifd_name, vpci,
           ifl->ifl_atm_rxcookie);
  const struct atm_ifd_ops *o = ops_of(ifd);
  int e = 0;
  uint8_t cookie[4];
  put_be32(cookie, ifl->ifl_atm_rxcookie);
  if (o != nullptr && o->vpci_action != nullptr)
    e = o->vpci_action(ifl, ifd, vpci, cookie, nullptr, nullptr, ATM_SEND_MPT_DELETE);
  atm_vpci_delete(ifl, ifl->ifl_atm_rxcookie);
  ifl->ifl_atm_rxcookie = 0;
  return e;
}

}  // extern "C"

namespace {

int atm_ilmivc_add_with(ifd_t *ifd, ifl_t *ifl, uint32_t vpci) {
  if (!trunk_port(ifd) && atmvp_findvci(ifd, vpci) != nullptr) return 0;
  uint8_t cookie[4] = {};
  uint32_t chan = 0;
  if (backup()) {
    chan = replicated_cookie();
    put_be32(cookie, chan);
    kern_log(LOG_DEBUG, "%s(%s.%d): replicating ilmi vci with channel %d\n", "atm_ilmivc_add", ifd->ifd_name,
             static_cast<int>(ifl->ifl_subunit), static_cast<int>(chan));
  }
  struct ifvc *vc = nullptr;
  int e = atm_vpci_add(ifl, &vc, vpci, cookie, nullptr, 0);
  if (vc == nullptr) return e != 0 ? e : ENOMEM;
  ifl->ifl_atm_rxcookie = atm_cookie_word(cookie);
  kern_log(LOG_INFO, "%s: (%s) Adding ilmi vpci 0x%x cookie=0x%x\n", "atm_ilmivc_add", ifd->ifd_name, vpci,
           ifl->ifl_atm_rxcookie);
  ifvc_attached(vc);
  const struct atm_ifd_ops *o = ops_of(ifd);
  struct vpci_node *vn = atm_vcnode_of(vc);
  if (backup() && atm_capable(ifd, ATM_CAP_VC_NH) && chan != 0 && vn != nullptr && !(vn->vn_flags & 0x0400) &&
      o != nullptr && o->cookie_store != nullptr) {
    o->cookie_store(ifd, ifl, chan);
    kern_log(LOG_INFO, "%s: ilmi vc replicated cookie=0x%x ok. ifl=%s.%d\n", "atm_ilmivc_add", chan, ifd->ifd_name,
             static_cast<int>(ifl->ifl_subunit));
  }
  if (o != nullptr && o->vpci_action != nullptr) {
    if ((e = o->vpci_action(ifl, ifd, vpci, cookie, nullptr, vn, ATM_SEND_MPT_ADD)) != 0) {
      kern_log(LOG_ERR, "%s: ATM_SEND_MPT_ADD failed error=%d\n", ifd->ifd_name, e);
      atm_vpci_delete(ifl, ifl->ifl_atm_rxcookie);
      ifl->ifl_atm_rxcookie = 0;
      return e;
    }
  }
  return 0;
}

}  // namespace
