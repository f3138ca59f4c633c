// The cross-connect over PPP and Cisco HDLC: the family of serial units,
// the cross-connect devices' unit, input and keepalive reset, and the
// "CCC down" status with its notification frames.

#include "netccc/ccc_ppp.h"

#include "net/if_dev.h"
#include "net/if_dsc.h"
#include "net/if_family.h"
#include "net/if_ppp.h"
#include "net/if_sppp.h"
#include "net/if_tree.h"
#include "net/raw_if.h"
#include "net/if_unit.h"
#include "netccc/ccc.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kLinkClassTcc = 20, kLinkClassCcc = 10;
constexpr uint8_t kEncapPpp = 19, kEncapCisco = 25, kEncap54 = 54;
constexpr uint32_t kReplicaFlagMask = 0xf97ebcdfu, kFlagMask = 0xf91eacd6u;
constexpr uint32_t kFamilyHeld = 0x4;        // first flag word of a PPP-run family, until PPP is up
constexpr uint32_t kNoNotify = 0x80000;      // first flag word: the far side is told by nobody
constexpr uint32_t kPacketCtlProto = 0x200;  // the packet flag of control-protocol frames
constexpr int kNotifications = 5;
constexpr uint32_t kResetClear = 0x4, kResetSet = 0x2;

constexpr struct ccc_kind kPpp = {&ccc_ppp_procs, ccc_ppp_output, ccc_ppp_tag_output, true, false, true, false,
                                  "ccc_ppp_nhrequest"};

bool replica() { return qrv_cap_p->replica != 0; }
bool tcc_ppp(ifl_t *ifl) { return ifl->ifl_link_type == kLinkClassTcc && is_ppp_ifl(ifl); }

uint8_t unit_encap(uint8_t dev_encap) {
  switch (dev_encap) {
    case 9: return kEncapPpp;
    case 15: return kEncapCisco;
    case 47: return kEncap54;
    default: return 0;
  }
}

int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out) {
  const bool tcc = ifl->ifl_link_type == kLinkClassTcc;
  const uint8_t af = tcc ? TCC_AF : req->ifr_af != 0 ? req->ifr_af : CCC_AF;
  uint32_t mtu = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  if (tcc) mtu = mtu > 4 ? mtu - 4 : 0;
  iff_t *iff = nullptr;
  if (int e = ccc_family_add(ifl, &kPpp, af, mtu, sizeof(struct ccc_iff), req, req->ifr_filter, &iff); e != 0)
    return e;
  if (tcc_ppp(ifl)) {
    if (!replica()) iff->iff_flags |= kFamilyHeld;
    if (int e = uppp_iff_add_handle_tlvs(ifl, iff, req); e != 0) {
      ccc_family_delete(ifl, iff);
      return e;
    }
  }
  (void)ccc_nhchange(iff, nullptr);
  *out = iff;
  return 0;
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req) {
  bool changed = false;
  if (tcc_ppp(ifl)) {
    changed = req->ifr_change != 0;
    if (int e = uppp_iff_change(ifl, iff, req, &changed); e != 0) return e;
    if (req->ifr_change & 0x1) {
      if (changed) iff_change(iff);
      return 0;
    }
  }
  return ccc_family_change(iff, &kPpp, req, req->ifr_filter, changed);
}

// The notification frame of a unit's encapsulation.
int notification(const ifl_t *ifl, uint8_t *p) {
  if (ifl->ifl_encap == kEncapPpp) {
    const uint8_t lcp[] = {0xff, 0x03, 0xc0, 0x21, 0x05, 0x00, 0x00, 0x04};
    memcpy(p, lcp, sizeof lcp);
    return sizeof lcp;
  }
  const uint32_t ms = static_cast<uint32_t>(time_uptime) * 1000u;
  const uint8_t slarp[] = {0x8f, 0x00, 0x80, 0x35, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                           0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, static_cast<uint8_t>(ms >> 24),
                           static_cast<uint8_t>(ms >> 16), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms)};
  memcpy(p, slarp, sizeof slarp);
  return sizeof slarp;
}

}  // namespace

// ---- the family ----

int ccc_ppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  switch (op) {
    case IFOP_ADD:
      *out = nullptr;
      if (req == nullptr) return EINVAL;
      return family_add(ifl, req, out);
    case IFOP_CHANGE:
      iff = ccc_family_of(ifl, iff);
      if (req == nullptr || iff == nullptr) return EINVAL;
      *out = iff;
      return family_change(ifl, iff, req);
    case IFOP_DELETE:
      iff = ccc_family_of(ifl, iff);
      if (iff == nullptr) return EINVAL;
      if (is_ppp_ifl(ifl)) uppp_iff_cleanup(iff);
      ccc_family_delete(ifl, iff);
      *out = nullptr;
      return 0;
    default:
      *out = nullptr;
      return EOPNOTSUPP;
  }
}

int ccc_ppp_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                      uint8_t flag, void *, const uint8_t *tag, rnh_t **out) {
  return ccc_nhrequest(iff, type, flag, tag, &kPpp, out);
}
int ccc_ppp_output(rnh_t *nh, struct mbuf *m, int flags) { return ccc_output(nh, m, flags); }
int ccc_ppp_tag_output(rnh_t *nh, struct mbuf *m, int flags) { return ccc_tag_output(nh, m, flags); }
int ccc_ppp_getrewrite(rnh_t *nh, int op, void **out) { return ccc_getrewrite(nh, op, out); }

// ---- the device's unit ----

int ccc_ppp_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  if (req != nullptr && (req->ilr_addr != nullptr || req->ilr_subunit != 0)) return EINVAL;
  const uint32_t mask = replica() ? kReplicaFlagMask : kFlagMask;
  switch (op) {
    case IFOP_ADD: {
      // Only the three cross-connect device encapsulations carry such a unit.
      if (req == nullptr || unit_encap(ifd->ifd_encap) == 0) return EINVAL;
      if (ifl_find(ifd, 0) != nullptr) return EEXIST;
      auto *u = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
      if (u == nullptr) return ENOMEM;
      uint32_t mtu = 0;
      if (req->ilr_settings != nullptr) memcpy(&mtu, req->ilr_settings, sizeof mtu);
      u->ifl_dev = ifd;
      u->ifl_subunit = 0;
      u->ifl_mtu = u->ifl_media_word = mtu != 0 ? mtu : ifd->ifd_mtu;
      u->ifl_link_type = kLinkClassCcc;
      u->ifl_encap = unit_encap(ifd->ifd_encap);
      u->ifl_status = (req->ilr_status & mask) | CCC_IFL_MADE;
      u->ifl_snmp_index = req->ilr_snmp_index;
      u->ifl_index = req->ilr_index;
      u->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : pseudo_ifd_speed(ifd);
      u->ifl_lrid = req->ilr_lrid;
      patricia_root_init(&u->ifl_ifvcs, 0, 4, 0);
      if (int e = ifl_attach(ifd, u); e != 0) {
        free(u, M_IFLOGICAL);
        return e;
      }
      if (out != nullptr) *out = u;
      return 0;
    }
    case IFOP_CHANGE:
      if (ifl == nullptr || req == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      if (replica() && ccc_ppp_ifl_is_ccc(ifl))
        (void)ccc_ppp_ifl_ccc_status_change(ifd, ifl, req->ilr_status & CCC_IFL_CCCDOWN);
      if ((req->ilr_status ^ ifl->ifl_status) & CCC_IFL_DISABLED) {
        ifl->ifl_status ^= CCC_IFL_DISABLED;
        ifl_change(ifl, 1);
      }
      return 0;
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      ifl_detach(ifl);
      free(ifl, M_IFLOGICAL);
      if (out != nullptr) *out = nullptr;
      return 0;
    default:
      return 0;
  }
}

void ccc_ppp_input(ifd_t *ifd, struct mbuf *m) {
  ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, 0) : nullptr;
  if (ifd == nullptr || (ifd->ifd_status & CCC_IFD_LINKDOWN) || ifl == nullptr || (ifl->ifl_status & CCC_IFL_DISABLED)) {
    m_freem(m);
    return;
  }
  (void)ccc_input(ifl, m);
}

int ccc_reset_ka(ifd_t *ifd, uint32_t flags) {
  int result = 0;
  if (ifd->ifd_status & CCC_IFD_LINKDOWN) {
    ifd->ifd_status &= ~CCC_IFD_LINKDOWN;
    result = 2;
  }
  ifl_t *ifl = ifl_find(ifd, 0);
  if (ifl == nullptr) return result;
  if (flags & kResetClear) {
    ifl->ifl_status &= ~CCC_IFL_DOWN;
    result |= 1;
  }
  if (flags & kResetSet) {
    ifl->ifl_status |= CCC_IFL_DOWN;
    ifl_change(ifl, 1);
    result |= 1;
  } else if (ifl->ifl_status & CCC_IFL_DOWN) {
    ifl->ifl_status &= ~CCC_IFL_DOWN;
    ifl_change(ifl, 1);
    result |= 1;
  }
  return result;
}

// ---- CCC down ----

bool ccc_ppp_ifl_is_ccc(ifl_t *ifl) {
  return ifl != nullptr &&
         (ifl->ifl_encap == kEncapPpp || ifl->ifl_encap == kEncapCisco || ifl->ifl_encap == kEncap54);
}

bool ccc_alarm_capable(ifl_t *ifl) {
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || ifl->ifl_encap != kEncapCisco || ifd->ifd_ops.slot24 == nullptr) return false;
  int answer = 0;
  (void)reinterpret_cast<ccc_alarm_fn>(ifd->ifd_ops.slot24)(ifd, 0, 0, &answer);
  return answer != 0;
}

int ccc_ppp_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t down) {
  const bool alarm = ccc_alarm_capable(ifl);
  if ((alarm && (ifd->ifd_status & 0x1)) || (ifd->ifd_status & 0x2) || (ifl->ifl_status & 0x3)) return 0;
  if (down != 0) {
    if (ifl->ifl_status & CCC_IFL_CCCDOWN) return 0;
    kern_log(LOG_WARNING, "IFL %s.%u: Setting the CCC down status\n", ifd->ifd_name, ifl->ifl_subunit);
    ifl->ifl_status |= CCC_IFL_CCCDOWN;
    ifl_change(ifl, 1);
    const iff_t *first = ifl->ifl_iffs;
    if (first != nullptr && (static_cast<uint32_t>(first->iff_flags) & kNoNotify)) return 0;
    if (alarm) {
      ifd->ifd_status |= CCC_IFD_ALARM_CCCDOWN;
      ifd_change(ifd, 2);
    } else {
      for (int i = 0; i < kNotifications; i++) ccc_ppp_cp_send(ifl);
    }
    return 0;
  }
  if (!(ifl->ifl_status & CCC_IFL_CCCDOWN)) return 0;
  kern_log(LOG_WARNING, "IFL %s.%u: Clearing the CCC down status\n", ifd->ifd_name, ifl->ifl_subunit);
  ifl->ifl_status &= ~CCC_IFL_CCCDOWN;
  ifl_change(ifl, 1);
  if (alarm) {
    ifd->ifd_status &= ~CCC_IFD_ALARM_CCCDOWN;
    ifd_change(ifd, 2);
  }
  return 0;
}

void ccc_ppp_cp_send(ifl_t *ifl) {
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || ifl->ifl_encap == kEncap54) return;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return;
  m->m_len = m->m_pkthdr.len = notification(ifl, mtod(m, uint8_t *));
  m->m_flags |= kPacketCtlProto;
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  (void)ifd_output(ifd, m);
}
