// Units of frame-relay devices: add, change and delete, the DLCI a unit
// brings in its link address, and the options of PPP-over-frame-relay
// units.

#include "net/if_fr.h"
#include "net/if_ml.h"
#include "net/if_mlfr.h"
#include "net/if_mlsubr.h"
#include "net/if_pred.h"
#include "net/if_spppsubr.h"
#include "net/if_sul.h"
#include "net/if_unit.h"
#include "net/if_uppp.h"
#include "net/if_uppp_options.h"
#include "net/if_uppp_state.h"
#include "net/if_var_req.h"
#include "net/if_vc.h"
#include "netrtsock/qrv_caps.h"
#include "libkern/patricia.h"
#include "sys/errno.h"
#include "sys/mib.h"
#include "net/if_dev.h"
#include "net/if_tree.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr uint32_t kFlagMask = 0xF91EACD6, kFlagMaskBackup = 0xF97EBCDF;
constexpr uint8_t kEncapPlain = 10;
constexpr uint8_t kAfLink = 18;
constexpr unsigned kLlAddrRoom = 22;   // bytes of a link address a unit keeps
constexpr unsigned kPppOptAt = 16;     // PPP option octets in a link address
constexpr uint16_t kIfdFirstUnitBit = 0x1000;
// PPP option octet 0 and 1 bits
constexpr uint8_t kOptNoKa = 0x01, kOptKaValues = 0x10, kOptAcfc = 0x80;
constexpr uint16_t kMflagsCopied = 0x20 | 0x40 | 0x01, kMflag100 = 0x100, kMflagAcfc = 0x80;

void assert_fail(const char *what) { panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__); }
bool backup() { return if_re_is_backup(); }
uint32_t flag_mask() { return backup() ? kFlagMaskBackup : kFlagMask; }

bool accepted_encap(uint8_t e) {
  switch (e) {
    case 10: case 11: case FR_ENCAP_PPP: case FR_ENCAP_CCC: case FR_ENCAP_CCC2: case FR_ENCAP_CCC3:
    case 48: case FR_ENCAP_ETHER:
      return true;
    default:
      return false;
  }
}

// The DLCI address word of a request's link address: 0, or EDESTADDRREQ,
// EADDRINUSE (the LMI channel) and ERANGE (a length the device does not use).
int request_dlci(ifd_t *ifd, const struct sockaddr *sa, uint32_t *word, uint8_t *len) {
  const auto *sdl = reinterpret_cast<const uint8_t *>(sa);
  if (sdl == nullptr || sdl[0] < 12 || sdl[1] != kAfLink) return EDESTADDRREQ;
  const unsigned off = 12u + sdl[9];
  if (off + 2 > sdl[0]) return EDESTADDRREQ;
  uint8_t o[4] = {};
  memcpy(o, sdl + off, sdl[0] - off < 4 ? sdl[0] - off : 4);
  // Masked in memory order by the length the EA bits tell.
  const int ea = (o[1] & 1) ? 2 : (o[2] & 1) ? 3 : 4;
  static const uint8_t masks[3][4] = {{0xFD, 0xF1, 0, 0}, {0xFD, 0xF1, 0xFF, 0}, {0xFD, 0xF1, 0xFF, 0xFF}};
  uint32_t w = 0;
  for (int i = 0; i < 4; i++) w |= static_cast<uint32_t>(o[i] & masks[ea - 2][i]) << (8 * i);
  // DLCI 0 is the LMI's; in four octets it is the word 0, which a unit
  // also keeps as "no DLCI".
  if ((ea == 2 && (w & 0xFFFF) == 0x0100) || w == 0) return EADDRINUSE;
  if (sdl[10] != ea || (ifd->ifd_dlci_len != 0 && ifd->ifd_dlci_len != ea)) return ERANGE;
  *word = w;
  *len = static_cast<uint8_t>(ea);
  return 0;
}

void set_multicast(ifl_t *ifl, struct ifvc *vc, uint32_t word) {
  if (vc == nullptr || (ifl->ifl_status & (FR_IFL_P2P | FR_IFL_NODLCI))) return;
  vc->ifvc_status |= DLCI_MULTICAST;
  if (kernel_debug_flags & 0x8) kern_log(LOG_DEBUG, "Setting multicast flag: dlci=%x %s\n", word, "fr_iflconfig");
}

// Keeps the unit's copy of its link address; the first DLCI of a device
// sets the device's address length.
int keep_lladdr(ifl_t *ifl, const struct sockaddr *sa, uint32_t word, uint8_t len) {
  auto *copy = reinterpret_cast<uint8_t *>(ifl->ifl_addr);
  if (copy == nullptr) {
    copy = static_cast<uint8_t *>(malloc(kLlAddrRoom, M_IFLOGICAL, M_NOWAIT | M_ZERO));
    if (copy == nullptr) return ENOMEM;
  }
  const auto *src = reinterpret_cast<const uint8_t *>(sa);
  memset(copy, 0, kLlAddrRoom);
  memcpy(copy, src, src[0] < kLlAddrRoom ? src[0] : kLlAddrRoom);
  ifl->ifl_addr = reinterpret_cast<struct sockaddr *>(copy);
  ifl->ifl_fr_hdlci = word;
  ifl->ifl_fr_dlci_len = len;
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd->ifd_dlci_len == 0) {
    ifd->ifd_dlci_len = len;
    ifd_change(ifd, 4);
  }
  return 0;
}

void drop_lladdr(ifl_t *ifl) {
  free(ifl->ifl_addr, M_IFLOGICAL);
  ifl->ifl_addr = nullptr;
  ifl->ifl_fr_hdlci = 0;
  ifl->ifl_fr_dlci_len = 0;
}

void release(ifl_t *ifl) {
  sul_ifl_free(ifl);
  if (ifl->ifl_addr != nullptr) drop_lladdr(ifl);
  if (ifl->ifl_ppp != nullptr) {
    uppp_ifl_free_options(ifl);
    free(ifl->ifl_ppp, M_IFLOGICAL);
    ifl->ifl_ppp = nullptr;
  }
  free(ifl, M_IFLOGICAL);
}

const struct sppp_ka_values *ka_values(const uint8_t *opts, struct sppp_ka_values *kv) {
  if (opts == nullptr || !(opts[0] & kOptKaValues)) return nullptr;
  memcpy(kv, opts + 2, sizeof *kv);
  return kv;
}

void warn_acfc(ifl_t *ifl) {
  kern_log(LOG_WARNING, "%s.%u address and control field compression is not supported on frame-relay-ppp\n",
           ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
}

bool dlci_active_on_change(const ifl_t *ifl) {
  if (backup()) return !(ifl->ifl_status & (0x1 | 0x2 | 0x4 | 0x8));
  return !(ifl->ifl_status & (0x2 | 0x4)) && !(ifl->ifl_dev->ifd_status & (0x1 | 0x2 | 0x8));
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  const uint32_t flags = req->ilr_status & flag_mask();
  if ((flags & FR_IFL_P2P) && (flags & FR_IFL_NODLCI)) return EINVAL;
  uint32_t word = 0;
  uint8_t len = 0;
  if (!(flags & FR_IFL_NODLCI))
    if (int e = request_dlci(ifd, req->ilr_addr, &word, &len); e != 0) return e;
  auto *ifl = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_WAITOK | M_ZERO));
  if (ifl == nullptr) return ENOMEM;
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_status = flags;
  if (ifd->ifd_sul != nullptr) {
    if (int e = sul_ifl_init(ifl, req); e != 0) {
      kern_log(LOG_ERR, "%s.%d failed to initialized shared uplink component (%d)", ifd->ifd_name,
               static_cast<int>(ifl->ifl_subunit), e);
      release(ifl);
      return e;
    }
    if (!qrv_backup_replicated()) ifl->ifl_status |= sul_is_ifd_owner(ifd) ? 0x08u : 0x02u;
  }
  struct timeval up;
  getmicrouptime(&up);
  ifl->ifl_flap_time.tv_sec = up.tv_sec + boottime.tv_sec;
  ifl->ifl_flap_time.tv_usec = up.tv_usec;
  uint32_t mtu = req->ilr_encap != nullptr && req->ilr_encap->ier_mtu != 0 ? req->ilr_encap->ier_mtu : req->ilr_cfg_mtu;
  if (mtu == 0 && req->ilr_settings != nullptr) memcpy(&mtu, req->ilr_settings, 4);
  ifl->ifl_mtu = mtu != 0 ? mtu : ifd->ifd_mtu;
  const uint8_t encap = req->ilr_encap != nullptr && req->ilr_encap->ier_encap != 0 ? req->ilr_encap->ier_encap
                                                                                   : kEncapPlain;
  if (!accepted_encap(encap)) {
    release(ifl);
    return EINVAL;
  }
  ifl->ifl_encap = encap;
  if (encap == FR_ENCAP_PPP) {
    ifl->ifl_ppp = static_cast<struct ppp_ifl *>(malloc(sizeof(struct ppp_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    if (ifl->ifl_ppp == nullptr) {
      kern_log(LOG_ERR, "%s.%u allocates sppp %s\n", ifd->ifd_name, ifl->ifl_subunit, "out of memory");
      release(ifl);
      return ENOMEM;
    }
    ifl->ifl_ppp->pp_ifl = ifl;
  }
  ifl->ifl_link_type = 2;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_byte_d = req->ilr_byte_d;
  ifl->ifl_lrid = req->ilr_lrid;
  patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
  if (int e = ifl_attach(ifd, ifl); e != 0) {
    release(ifl);
    return e;
  }
  if (!(flags & FR_IFL_NODLCI)) {
    struct ifvc *vc = nullptr;
    if (int e = fr_dlci_add(ifl, &vc, word, nullptr, req); e != 0) {
      ifl_detach(ifl);
      release(ifl);
      return e;
    }
    set_multicast(ifl, vc, word);
    if (int e = keep_lladdr(ifl, req->ilr_addr, word, len); e != 0) {
      fr_dlci_delete(ifl, word);
      ifl_detach(ifl);
      release(ifl);
      return e;
    }
    if (vc != nullptr) ifvc_attached(vc);
  }
  if (encap == FR_ENCAP_PPP) fr_ppp_add(ifl, req->ilr_addr);
  if (ifl_findnext(ifd, nullptr) == ifl && ifl_findnext(ifd, ifl) == nullptr) {
    ifd->ifd_flags &= static_cast<uint16_t>(~kIfdFirstUnitBit);
    fr_lmi_q_init();
    if (ifd->ifd_fr_state != nullptr) fr_reset_ifd_state(ifd);
    if (ifd->ifd_media.ifd_link != IFML_MFR || ifd->ifd_kind == 108) fr_add_ifd_to_list(ifd);
  }
  // The owner of a shared uplink tells its LMI peer of the new DLCI.
  if (ifd->ifd_sul != nullptr && sul_is_ifd_owner(ifd) && ifl->ifl_fr_hdlci != 0)
    fr_keepalive_spvc_status(ifl, ifl->ifl_fr_hdlci, !(ifl->ifl_status & 0x02));
  *out = ifl;
  return 0;
}

// On a backup engine a multilink frame-relay link takes the master's link
// next hop and link id from the request being applied: a changed next hop
// first takes it out of its bundle; with a link id it joins the bundle.
void mlfr_link_takes_replicated_values(ifl_t *ifl) {
  const struct ml_link *l = ifl->ifl_ml_member;
  if (l == nullptr || !l->ml_has_bundle || !is_mlfr_link_ifl(ifl)) return;
  ml_handle_link_nh_changes(ifl);
  if (is_ml_link_failover_params_in_rtcb_valid()) {
    uint32_t nh = 0;
    uint16_t id = ML_LINK_ID_NONE;
    ml_get_link_failover_params_from_rtcb(&nh, &id);
    ifl->ifl_ml_nh_index = nh;
    ml_member_set_link_id(ifl, id);
  }
  if (ifl->ifl_ml_link_id >= 0 && !(ifl->ifl_fr_lflags & ML_FR_MEMBER)) (void)mlfr_link_op(ifl, 1);
}

int unit_change(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  uint32_t change = 0;
  // A master's unit on a shared uplink it does not own keeps its flags:
  // the owner's state decides them.
  const uint32_t asked =
      !backup() && ifd->ifd_sul != nullptr && !sul_is_ifd_owner(ifd) ? ifl->ifl_status : req->ilr_status;
  const bool ppp = ifl->ifl_encap == FR_ENCAP_PPP;
  if (ppp) {
    if (int e = uppp_ifl_change(ifl, req, &change); e != 0) return e;
    if (req->ilr_change & IFL_CHANGE_POINT) {
      if (change != 0) ifl_change(ifl, change);
      return 0;
    }
  }
  if (backup()) {
    if (fr_ifl_is_ccc_tcc(ifl)) (void)fr_ifl_ccc_status_change(ifl, req->ilr_status & 0x1000);
    mlfr_link_takes_replicated_values(ifl);
  }
  if (ppp) fr_ppp_change(ifd, ifl, req->ilr_addr);
  const uint32_t mask = flag_mask();
  const uint32_t flags = (asked & mask) | (ifl->ifl_status & ~mask);
  if ((flags & FR_IFL_P2P) && (flags & FR_IFL_NODLCI)) return EINVAL;
  if (((flags ^ ifl->ifl_status) & (FR_IFL_P2P | FR_IFL_NODLCI)) && ifl->ifl_iffs != nullptr) return EINVAL;
  const bool had_nodlci = ifl->ifl_status & FR_IFL_NODLCI;
  if (had_nodlci && !(flags & FR_IFL_NODLCI) && req->ilr_addr == nullptr) return EDESTADDRREQ;
  if (!(flags & FR_IFL_NODLCI) && req->ilr_addr != nullptr) {
    uint32_t word = 0;
    uint8_t len = 0;
    if (int e = request_dlci(ifd, req->ilr_addr, &word, &len); e != 0) return e;
    if (word != ifl->ifl_fr_hdlci || had_nodlci) {
      if (ifl->ifl_iffs != nullptr) return EINVAL;
      struct ifvc *vc = nullptr;
      if (int e = fr_dlci_add(ifl, &vc, word, nullptr, req); e != 0) return e;
      const uint32_t keep = ifl->ifl_status;
      ifl->ifl_status = flags;  // the multicast mark follows the new flags
      set_multicast(ifl, vc, word);
      ifl->ifl_status = keep;
      if (!had_nodlci && ifl->ifl_fr_hdlci != 0) fr_dlci_delete(ifl, ifl->ifl_fr_hdlci);
      if (int e = keep_lladdr(ifl, req->ilr_addr, word, len); e != 0) {
        fr_dlci_delete(ifl, word);
        return e;
      }
      if (vc != nullptr) ifvc_attached(vc);
      change |= 2;
    }
  } else if ((flags & FR_IFL_NODLCI) && !had_nodlci) {
    if (ifl->ifl_fr_hdlci != 0) fr_dlci_delete(ifl, ifl->ifl_fr_hdlci);
    drop_lladdr(ifl);
    change |= 2;
  }
  if ((flags ^ ifl->ifl_status) & 0x02) {
    if (ifl->ifl_fr_hdlci != 0) fr_keepalive_spvc_status(ifl, ifl->ifl_fr_hdlci, !(flags & 0x02));
    if (ifl->ifl_fr_lflags & FR_LF_MLFR_LINK) mlfr_linkstate_op(ifl, (flags & 0x02) ? 2 : 0);
  }
  if (flags != ifl->ifl_status) {
    ifl->ifl_status = flags;
    change |= 1;
  }
  fr_add_ifd_to_list(ifd);
  if (ppp) {
    uint32_t ch = 0;
    sppp_ifl_change_common(ifl, flags, &ch);
    change |= ch;
  }
  if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
    ifl->ifl_snmp_index = req->ilr_snmp_index;
    change |= 0x20;
  }
  const uint64_t dev_speed =
      static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
  const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : dev_speed;
  if (speed != ifl->ifl_speed) {
    ifl->ifl_speed = speed;
    change |= 0x40;
  }
  if (change == 0) return 0;
  if (ifd->ifd_sul == nullptr) {
    const uint8_t active = dlci_active_on_change(ifl);
    fr_set_dlci_flag(&active, ifl);
  }
  ifl_change(ifl, change);
  return 0;
}

int unit_delete(ifd_t *ifd, ifl_t *ifl) {
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  if (!(ifl->ifl_status & FR_IFL_NODLCI) && ifl->ifl_fr_hdlci != 0) fr_dlci_delete(ifl, ifl->ifl_fr_hdlci);
  ml_handle_delete_from_link(ifl);
  if (ifl->ifl_encap == FR_ENCAP_PPP) sppp_ifl_delete_common(ifl);
  ifl_free_redundancy_state(ifl);
  if (ifl->ifl_addr != nullptr) drop_lladdr(ifl);
  ifl_detach(ifl);
  release(ifl);
  if (ifl_findnext(ifd, nullptr) != nullptr) return 0;
  if (ifd->ifd_dlci_tree != nullptr) assert_fail("fr_ifd->dlci_tree == NULL");
  fr_remove_ifd_from_list(ifd);
  ifd->ifd_dlci_len = 0;
  if (!backup() && (ifd->ifd_status & IFDF_KA_DOWN)) {
    ifd->ifd_status &= ~IFDF_KA_DOWN;
    if (!(ifd->ifd_status & (0x1 | 0x2))) ifd_change(ifd, 2);
  }
  return 0;
}

}  // namespace

extern "C" {

const uint8_t *fr_ppp_sdl_info(const struct sockaddr *sa) {
  const auto *sdl = reinterpret_cast<const uint8_t *>(sa);
  if (sdl == nullptr) {
    if (kernel_debug_flags & 0x8) kern_log(LOG_DEBUG, "%s sdl NULL\n", "fr_ppp_sdl_info");
    return nullptr;
  }
  return sdl[0] > 21 ? sdl + kPppOptAt : nullptr;
}

void fr_ppp_add(ifl_t *ifl, const struct sockaddr *sa) {
  struct ppp_ifl *pp = ifl->ifl_ppp;
  ifl->ifl_status |= 0x08;  // link down until PPP opens
  const uint8_t *o = fr_ppp_sdl_info(sa);
  if (o != nullptr) {
    pp->ppp_mflags = static_cast<uint16_t>(pp->ppp_mflags | (o[0] & kMflagsCopied) | ((o[1] & 0x01) ? kMflag100 : 0));
    if (o[0] & kOptAcfc) warn_acfc(ifl);
  }
  struct sppp_ka_values kv;
  sppp_ifl_add_common(ifl->ifl_dev, ifl, ifl->ifl_status, ka_values(o, &kv));
}

void fr_ppp_change(ifd_t *ifd, ifl_t *ifl, const struct sockaddr *sa) {
  struct ppp_ifl *pp = ifl->ifl_ppp;
  const uint8_t *o = fr_ppp_sdl_info(sa);
  const uint8_t o0 = o != nullptr ? o[0] : 0, o1 = o != nullptr ? o[1] : 0;
  uint16_t m = static_cast<uint16_t>(pp->ppp_mflags & ~(0x20 | 0x40 | kMflag100));
  m = static_cast<uint16_t>(m | (o0 & (0x20 | 0x40)) | ((o1 & 0x01) ? kMflag100 : 0));
  if (o0 & kOptAcfc)
    warn_acfc(ifl);
  else
    m = static_cast<uint16_t>(m & ~kMflagAcfc);
  const bool was_off = pp->ppp_mflags & PPP_MFLAG_NOKEEPALIVE, off = o0 & kOptNoKa;
  pp->ppp_mflags = m;
  if (off && !was_off) {
    (void)uppp_ifl_reset_ka(ifl, ifd, 1);
    pp->ppp_mflags |= PPP_MFLAG_NOKEEPALIVE;
  } else if (!off && was_off) {
    (void)uppp_ifl_reset_ka(ifl, ifd, 16);
    pp->ppp_mflags &= static_cast<uint16_t>(~PPP_MFLAG_NOKEEPALIVE);
  }
  struct sppp_ka_values kv;
  sppp_ka_config(ifd, ifl, const_cast<struct sppp_ka_values *>(ka_values(o, &kv)));
}

int fr_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  if (kernel_debug_flags & 0x8)
    kern_log(LOG_DEBUG, "%s: ifl config: op: %d; sub: %d; flags: 0x%04x, curr: 0x%04x.\n", ifd->ifd_name, op,
             req != nullptr ? static_cast<int>(req->ilr_subunit) : -1, req != nullptr ? req->ilr_status : 0,
             ifl != nullptr ? ifl->ifl_status : 0xDEAD);
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr) return EINVAL;
      if (out != nullptr) *out = nullptr;
      return unit_add(ifd, req, out != nullptr ? out : &ifl);
    case IFOP_CHANGE:
      if (ifl == nullptr || req == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      return unit_change(ifd, ifl, req);
    case IFOP_DELETE: {
      if (ifl == nullptr) return EINVAL;
      const int e = unit_delete(ifd, ifl);
      if (e == 0 && out != nullptr) *out = nullptr;
      return e;
    }
    default:
      return 0;
  }
}

}  // extern "C"
