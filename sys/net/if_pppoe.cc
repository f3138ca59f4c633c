// PPPoE session units: a logical unit of the PPPoE device for each session
// the session service brings up over an Ethernet, VLAN or ATM unit. The
// kernel keeps the session block on the unit, builds the rewrite every
// frame of the session carries, answers MTU and MRU questions from the
// underlying device and tears the session down with its unit or its
// underlying unit. Everything runs under Giant.

#include "net/if_atm.h"
#include "net/if_dl.h"
#include "net/if_pppoe.h"
#include "net/if_pppoe_var.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_uppp.h"
#include "net/if_uppp_state.h"
#include "net/if_vlan.h"
#include "netinet/in_pppoe.h"
#include "netinet6/in6_pppoe.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/pic_attrib.h"
#include "netrtsock/qrv_caps.h"
#include "platform/qrv_prodinfo.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kMasterMask = 0xF91EACD6, kBackupMask = 0xF97EBCDF;
constexpr uint32_t kHardDown = 0x1;
constexpr uint8_t kLinkAtm = 1, kLinkEther = 3, kLinkVlan = 13;
constexpr uint8_t kIftPppoe = 6;
constexpr uint8_t kMediaPppoe = 26;
constexpr unsigned kSdlLen = 18, kSdlFlags = 12, kSdlKa = 14;
constexpr uint8_t kSdlKaFollows = 0x10, kSdlPppFlags = 0x20 | 0x40 | 0x1;
constexpr uint8_t kLlc[10] = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00};
constexpr uint32_t kChangeAttr = 0x20, kChangeSpeed = 0x40, kChangeFlags = 0x1;
constexpr uint8_t kProductSessions = 20;

const pppoe_vectors *current_vectors;

const char *dev_name(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

pppoe_session *session_of(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_pppoe != nullptr ? ifl->ifl_pppoe->pi_sess : nullptr;
}

uint64_t device_speed(const ifd_t *ifd) {
  return static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
}

// The device's own MAC, NULL when its link-level address is shorter.
const uint8_t *own_mac(const ifd_t *ifd) {
  unsigned alen = 0;
  const uint8_t *a = ifd != nullptr ? sdl_addr_bytes(ifd->ifd_addrs[0], &alen) : nullptr;
  return a != nullptr && alen >= 6 ? a : nullptr;
}

int atm_header(ifd_t *ifd, ifl_t *uifl, uint8_t *p) {
  int n = atm_hdr_len(ifd);
  if (n < 0 || n > static_cast<int>(sizeof uifl->ifl_atm_vchdr)) return -1;
  memcpy(p, uifl->ifl_atm_vchdr, static_cast<size_t>(n));
  return n;
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void release(ifl_t *ifl) {
  pppoe_ifl *p = ifl->ifl_pppoe;
  if (p != nullptr) {
    if (p->pi_addr != nullptr) free(p->pi_addr, M_SOCKET);
    if (p->pi_sess != nullptr) free(p->pi_sess, M_IFLOGICAL);
    free(p, M_IFLOGICAL);
  }
  if (ifl->ifl_ppp != nullptr) free(ifl->ifl_ppp, M_IFLOGICAL);
  free(ifl, M_IFLOGICAL);
}

// Octet-12 flags of a request address into the PPP state's flags.
void take_ppp_flags(ifl_t *ifl, uint8_t flags) {
  ifl->ifl_ppp->ppp_mflags = static_cast<uint16_t>((ifl->ifl_ppp->ppp_mflags & ~kSdlPppFlags) | (flags & kSdlPppFlags));
}

bool ka_values(const uint8_t *addr, sppp_ka_values *ka) {
  if (!(addr[kSdlFlags] & kSdlKaFollows)) return false;
  uint16_t interval;
  memcpy(&interval, addr + kSdlKa, 2);
  ka->kv_interval = static_cast<int16_t>(interval);
  ka->kv_up = addr[kSdlKa + 2];
  ka->kv_down = addr[kSdlKa + 3];
  return true;
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  const uint32_t mask = qrv_backup_replicated() ? kBackupMask : kMasterMask;
  ifd->ifd_media_type = kIftPppoe;
  const uint8_t *addr = reinterpret_cast<const uint8_t *>(req->ilr_addr);
  if (addr != nullptr && addr[0] != kSdlLen) {
    kern_log(LOG_WARNING, "%s: wrong sdl length %d\n", ifd->ifd_name, addr[0]);
    return EINVAL;
  }
  auto *ifl = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_WAITOK | M_ZERO));
  if (ifl == nullptr) return ENOMEM;
  ifl->ifl_ppp = static_cast<struct ppp_ifl *>(malloc(sizeof(struct ppp_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  auto *part = static_cast<pppoe_ifl *>(malloc(sizeof(pppoe_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  ifl->ifl_pppoe = part;
  if (ifl->ifl_ppp == nullptr || part == nullptr) {
    release(ifl);
    return ENOMEM;
  }
  part->pi_sess = static_cast<pppoe_session *>(malloc(sizeof(pppoe_session), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (part->pi_sess == nullptr) {
    release(ifl);
    return ENOMEM;
  }
  ifl->ifl_ppp->pp_ifl = ifl;
  part->pi_vectors = current_vectors;
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_status = (req->ilr_status & mask) | kHardDown;
  const ifl_encap_rec *e = req->ilr_encap;
  ifl->ifl_mtu = e != nullptr && e->ier_mtu != 0 ? e->ier_mtu : ifd->ifd_mtu;
  ifl->ifl_link_type = e != nullptr && e->ier_link_type != 0 ? e->ier_link_type : PPPOE_LINK_TYPE;
  ifl->ifl_encap = PPPOE_ENCAP;
  ifl->ifl_attr_a = req->ilr_word_h;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_lrid = req->ilr_lrid;
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  ifl->ifl_stats = part->pi_sess->ps_stats;
  part->pi_addr = static_cast<uint8_t *>(malloc(kSdlLen, M_SOCKET, M_WAITOK | M_ZERO));
  if (part->pi_addr == nullptr) {
    release(ifl);
    return ENOMEM;
  }
  pppoe_rewrite scratch;
  if (pppoe_setrewrite(ifl, &scratch, nullptr, 0, 1) == 0) {
    part->pi_sess->ps_len_off = scratch.pr_len_off;
    part->pi_sess->ps_rw_len = scratch.pr_len;
  }
  sppp_ka_values ka{};
  bool have_ka = false;
  if (addr != nullptr) {
    memcpy(part->pi_addr, addr, kSdlLen);
    take_ppp_flags(ifl, addr[kSdlFlags]);
    have_ka = ka_values(addr, &ka);
  } else {
    part->pi_addr[0] = kSdlLen;
    part->pi_addr[1] = 18;  // link-level family
    part->pi_addr[8] = 23;
  }
  ifl->ifl_addr = reinterpret_cast<struct sockaddr *>(part->pi_addr);
  pppoe_ka_config_sess_down(ifd, ifl, have_ka ? &ka : nullptr);
  if (int err = ifl_attach(ifd, ifl); err != 0) {
    uppp_ifl_cleanup(ifl);
    release(ifl);
    return err;
  }
  if (int err = uppp_ifl_add_handle_tlvs(ifl, req); err != 0) {
    ifl_detach(ifl);
    uppp_ifl_cleanup(ifl);
    release(ifl);
    return err;
  }
  *out = ifl;
  return 0;
}

int unit_change(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  const uint32_t mask = qrv_backup_replicated() ? kBackupMask : kMasterMask;
  req->ilr_status &= mask;
  uint32_t change = 0;
  if (int err = uppp_ifl_change(ifl, req, &change); err != 0) return err;
  if (!(req->ilr_byte_d & 0x10)) {
    if (req->ilr_word_h != 0 && req->ilr_word_h != ifl->ifl_attr_a) {
      ifl->ifl_attr_a = req->ilr_word_h;
      change |= kChangeAttr;
    }
    const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
    if (speed != ifl->ifl_speed) {
      ifl->ifl_speed = speed;
      change |= kChangeSpeed;
    }
    const uint32_t flags = (ifl->ifl_status & ~mask) | req->ilr_status;
    if (flags != ifl->ifl_status) {
      ifl->ifl_status = flags;
      change |= kChangeFlags;
    }
    const uint8_t *addr = reinterpret_cast<const uint8_t *>(req->ilr_addr);
    if (addr != nullptr && addr[0] == kSdlLen) {
      pppoe_ifl *p = ifl->ifl_pppoe;
      memcpy(p->pi_addr, addr, kSdlLen);
      const uint16_t was = ifl->ifl_ppp->ppp_mflags;
      const uint8_t now = addr[kSdlFlags];
      ifl->ifl_ppp->ppp_mflags = static_cast<uint16_t>((was & ~0x60) | (now & 0x60));
      if ((now & 0x1) && !(was & 0x1)) {
        (void)uppp_ifl_reset_ka(ifl, nullptr, 0x1);
        ifl->ifl_ppp->ppp_mflags |= 0x1;
      } else if (!(now & 0x1) && (was & 0x1)) {
        (void)uppp_ifl_reset_ka(ifl, nullptr, 0x10);
        ifl->ifl_ppp->ppp_mflags &= static_cast<uint16_t>(~0x1);
      }
      sppp_ka_values ka{};
      if (ka_values(addr, &ka)) {
        if (p->pi_sess->ps_established) sppp_ka_config(ifd, ifl, &ka);
        else pppoe_ka_config_sess_down(ifd, ifl, &ka);
      }
    } else if (addr != nullptr) {
      kern_log(LOG_DEBUG, "%s: Wrong sdl length %d in RTM_CHANGE\n", "pppoe_iflconfig", addr[0]);
    }
  }
  if (change != 0) ifl_change(ifl, change);
  return 0;
}

int unit_delete(ifl_t *ifl) {
  if (ifl == nullptr) return ENODEV;
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  pppoe_ifl_cleanup(ifl);
  if (ifl->ifl_pppoe->pi_on_list) pppoe_remove_from_list(ifl->ifl_index);
  uppp_ifl_stop_keepalives(ifl);
  ifl_detach(ifl);
  uppp_ifl_cleanup(ifl);
  if (ifl->ifl_ppp->pp_chap != nullptr) free(ifl->ifl_ppp->pp_chap, M_IFLOGICAL);
  if (ifl->ifl_ppp->pp_pap != nullptr) free(ifl->ifl_ppp->pp_pap, M_IFLOGICAL);
  release(ifl);
  return 0;
}

}  // namespace

extern "C" {

const struct pppoe_vectors *if_pppoe_set_vectors(const struct pppoe_vectors *v) {
  const pppoe_vectors *old = current_vectors;
  current_vectors = v;
  return old;
}

int pppoe_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr || out == nullptr) return EINVAL;
      *out = nullptr;
      return unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (ifl == nullptr || req == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      return unit_change(ifd, ifl, req);
    case IFOP_DELETE: return unit_delete(ifl);
    default: return EOPNOTSUPP;
  }
}

int pppoe_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  const uint8_t af = req != nullptr ? req->ifr_af : iff != nullptr ? iff->iff_af : 0;
  if (af == AF_INET) return in_pppoe_iffconfig(ifl, iff, op, req, out, nullptr);
  if (af == AF_INET6) return in6_pppoe_iffconfig(ifl, iff, op, req, out, nullptr);
  if (af == AF_TAG_CODE) return tag_pppoe_iffconfig(ifl, iff, op, req, out, 0);
  return EPFNOSUPPORT;
}

void pppoe_ka_config_sess_down(ifd_t *ifd, ifl_t *ifl, const struct sppp_ka_values *ka) {
  if (ifd == nullptr || ifl == nullptr || ifl->ifl_ppp == nullptr || ifd->ifd_media.ifm_porttype != kMediaPppoe) return;
  struct ppp_ifl *pp = ifl->ifl_ppp;
  if (ka == nullptr) {
    pp->pp_ka_interval = SPPP_KA_INTERVAL;
    pp->pp_ka_up = SPPP_KA_UP;
    pp->pp_ka_down = SPPP_KA_DOWN;
    return;
  }
  const uint16_t interval = ka->kv_interval <= 0 ? SPPP_KA_INTERVAL : static_cast<uint16_t>(ka->kv_interval);
  const uint8_t up = ka->kv_up == 0 ? SPPP_KA_UP : ka->kv_up;
  const uint8_t down = ka->kv_down == 0 ? SPPP_KA_DOWN : ka->kv_down;
  if (pp->pp_ka_interval != interval) pp->pp_ka_interval = interval;
  if (pp->pp_ka_up != up) pp->pp_ka_up = up;
  if (pp->pp_ka_down != down) pp->pp_ka_down = down;
}

void pppoe_ifl_cleanup(ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_pppoe == nullptr) {
    kern_log(LOG_ERR, "pppoe ifl cleanup with NULL PPPoE ifl\n");
    return;
  }
  if (ifl->ifl_dev == nullptr) {
    kern_log(LOG_ERR, "pppoe ifl cleanup with NULL ifd for PPPoE unit %d\n", static_cast<int>(ifl->ifl_subunit));
    return;
  }
  pppoe_session *s = ifl->ifl_pppoe->pi_sess;
  const pppoe_vectors *v = ifl->ifl_pppoe->pi_vectors;
  const bool sessions_product = s->ps_mode == 1 && qrv_product_type == kProductSessions;
  auto missing = [&] {
    kern_log(LOG_ERR, "%s: PPPoE ifl vectors not registered (%s.%u)\n", "pppoe_ifl_cleanup", dev_name(ifl),
             static_cast<unsigned>(ifl->ifl_subunit));
  };
  if (s->ps_established) {
    if (v == nullptr || v->pv_session_down == nullptr) return missing();
    uint8_t ev[PPPOE_DOWN_EVENT_LEN] = {};
    ev[0] = 2;
    ev[1] = 0x01;
    memcpy(ev + 4, &s->ps_word, 4);
    memcpy(ev + 8, &s->ps_id, 2);
    ev[26] = 1;
    v->pv_session_down(ifl->ifl_dev, ifl, ev);
    if (s->ps_ppp_active) {
      sppp_ifl_delete_common(ifl);
      s->ps_ppp_active = 0;
    }
    if (sessions_product) {
      if (v->pv_mode1_cleanup == nullptr) return missing();
      v->pv_mode1_cleanup(ifl);
    }
    return;
  }
  if (sessions_product && s->ps_id != 0) {
    if (v == nullptr || v->pv_mode1_cleanup == nullptr || v->pv_unestablished == nullptr) return missing();
    v->pv_mode1_cleanup(ifl);
    v->pv_unestablished(ifl, 3);
  }
}

int pppoe_ifl_process_delete_uifl(void *arg, ifl_t *ifl) {
  ifl_t *uifl = static_cast<ifl_t *>(arg);
  pppoe_session *s = session_of(ifl);
  if (s == nullptr) return 0;
  kern_log(LOG_DEBUG, "%s: uifl=%s.%d, pppoe_uifl=%.*s.%d, pppoe ifl=%s.%d\n", "pppoe_ifl_process_delete_uifl",
           dev_name(uifl), static_cast<int>(uifl->ifl_subunit), static_cast<int>(s->ps_udev_len), s->ps_udev,
           static_cast<int>(s->ps_uunit), dev_name(ifl), static_cast<int>(ifl->ifl_subunit));
  const char *uname = dev_name(uifl);
  if (s->ps_udev_len == strlen(uname) && memcmp(s->ps_udev, uname, s->ps_udev_len) == 0 &&
      s->ps_uunit == uifl->ifl_subunit && s->ps_mode == 1) {
    pppoe_ifl_cleanup(ifl);
    kern_log(LOG_DEBUG, "%s: resetting session id (%d) to 0\n", "pppoe_ifl_process_delete_uifl",
             static_cast<int>(s->ps_id));
    s->ps_id = 0;
  }
  return 0;
}

void pppoe_delete_uifl(ifl_t *uifl) {
  ifd_t *pp0 = ifd_find("pp0", 3);
  if (pp0 == nullptr) {
    kern_log(LOG_ERR, "%s: ifd %s not found\n", "pppoe_delete_uifl", "pp0");
    return;
  }
  if (platform_attributes.pa_flags & PLATFORM_ATTR_PPPOE_REWRITE) ifl_walk(pp0, pppoe_ifl_process_delete_uifl, uifl);
}

const struct pppoe_rewrite *pppoe_send_header(ifl_t *ifl, const struct pppoe_rewrite *tmpl,
                                              struct pppoe_rewrite *copy) {
  if (!(pppoe_ifl_flags(ifl) & PPPOE_SRC_MAC)) return tmpl;
  if (int e = pppoe_setrewrite_with_src_mac(ifl, tmpl, copy); e != 0) {
    kern_log(LOG_ERR, "failed to add src mac to rewrite string for %s.%d (%d)\n",
             ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "", static_cast<int>(ifl->ifl_subunit), e);
    return nullptr;
  }
  return copy;
}

int pppoe_setrewrite_with_src_mac(ifl_t *ifl, const struct pppoe_rewrite *src, struct pppoe_rewrite *out) {
  out->pr_len = 0;
  if (src->pr_len <= 6) {
    const pppoe_session *s = session_of(ifl);
    if (s != nullptr && s->ps_established)
      kern_log(LOG_ERR, "%s: Invalid rewrite length (%d) for ifl %s.%d\n", "pppoe_setrewrite_with_src_mac", src->pr_len,
               dev_name(ifl), static_cast<int>(ifl->ifl_subunit));
    return EINVAL;
  }
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  pppoe_uintf_find(ifl, &uifd, &uifl);
  if (uifd == nullptr) return ENOENT;
  const uint8_t *mac = own_mac(uifd);
  if (mac == nullptr) return ENOMEM;
  if (src->pr_len + 6 > PPPOE_TEMPLATE_MAX) return EINVAL;
  memcpy(out->pr_data, src->pr_data, 6);
  memcpy(out->pr_data + 6, mac, 6);
  memcpy(out->pr_data + 12, src->pr_data + 6, src->pr_len - 6u);
  out->pr_len = static_cast<uint8_t>(src->pr_len + 6);
  out->pr_len_off = static_cast<uint8_t>(src->pr_len_off + 6);
  return 0;
}

int pppoe_check_inet_mtu(ifl_t *ifl, uint32_t *mtu, int overhead, uint32_t flags) {
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  pppoe_uintf_find(ifl, &uifd, &uifl);
  if (*mtu != 0 && (flags & PPPOE_MTU_CONFIGURED)) {
    if (uifd != nullptr && static_cast<int64_t>(uifd->ifd_mtu) - overhead < static_cast<int64_t>(*mtu)) {
      *mtu = uifd->ifd_mtu - static_cast<uint32_t>(overhead);
      return 0;
    }
    if (*mtu > PPPOE_MAX_MTU) {
      kern_log(LOG_DEBUG, "%s: E2BIG (%s) MTU being set: %d\n", "pppoe_check_inet_mtu", dev_name(ifl),
               static_cast<int>(*mtu));
      return E2BIG;
    }
    return 0;
  }
  *mtu = PPPOE_MAX_MTU;
  if (overhead != 0 && uifd != nullptr) {
    const pppoe_session *s = session_of(ifl);
    if (s != nullptr && s->ps_max_payload != 0 && s->ps_max_payload < uifd->ifd_mtu) {
      *mtu = s->ps_max_payload;
    } else {
      const uint32_t room = uifd->ifd_mtu > static_cast<uint32_t>(overhead) ? uifd->ifd_mtu - overhead : 0;
      *mtu = room < PPPOE_MAX_MTU ? room : PPPOE_MAX_MTU;
    }
  }
  return 0;
}

int pppoe_getrewrite_len(ifl_t *ifl) {
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  pppoe_uintf_find(ifl, &uifd, &uifl);
  if (uifl == nullptr) return 0;
  if (uifl->ifl_encap == PPPOE_UENCAP_ATM_LLC) return atm_hdr_len(uifd) + 32;
  if (uifl->ifl_encap == PPPOE_UENCAP_ETHER) return PPPOE_ETHER_HDRLEN;
  kern_log(LOG_WARNING, "%s: l2 encapsulation %d not supported\n", "pppoe_getrewrite_len", ifl->ifl_encap);
  return 0;
}

uint32_t pppoe_get_mru(ifl_t *ifl) {
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  pppoe_uintf_find(ifl, &uifd, &uifl);
  const pppoe_session *s = session_of(ifl);
  if (uifd == nullptr || s == nullptr || s->ps_rw_len == 0) return PPPOE_MAX_MTU;
  if (s->ps_mode == 1 && s->ps_max_payload != 0 && s->ps_max_payload < uifd->ifd_mtu) return s->ps_max_payload;
  const int64_t room = static_cast<int64_t>(uifd->ifd_mtu) - s->ps_rw_len - 2;
  return room >= 0 && room <= PPPOE_MAX_MTU ? static_cast<uint32_t>(room) : PPPOE_MAX_MTU;
}

// What the forwarding side asks of a session unit: its rewrite without a
// payload, its underlying unit and whether its session is up.
int pppoe_setrewrite(struct ifl *ifl, uint8_t *buf, uint8_t *len) {
  pppoe_rewrite rw;
  const int e = pppoe_setrewrite(ifl, &rw, nullptr, 0, 1);
  memcpy(buf, rw.pr_data, rw.pr_len);
  *len = rw.pr_len;
  return e;
}

struct ifl *pppoe_uintf_find(struct ifl *ifl) {
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  pppoe_uintf_find(ifl, &uifd, &uifl);
  return uifl;
}

int pppoe_uintf_up(struct ifl *ifl) {
  const pppoe_session *s = session_of(ifl);
  return s != nullptr && s->ps_established != 0;
}

uint32_t pppoe_ifl_flags(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_pppoe != nullptr ? ifl->ifl_pppoe->pi_flags : 0; }

}  // extern "C"

int pppoe_setrewrite(ifl_t *ifl, struct pppoe_rewrite *rw, const uint8_t *payload, int plen, int keep_src) {
  if (rw == nullptr) return EINVAL;
  memset(rw, 0, sizeof *rw);
  const pppoe_session *s = session_of(ifl);
  if (s == nullptr || !s->ps_established) return 0;
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  pppoe_uintf_find(ifl, &uifd, &uifl);
  if (uifd == nullptr || uifl == nullptr) return ENOENT;
  uint8_t *p = rw->pr_data;
  uint8_t *const end = rw->pr_data + PPPOE_TEMPLATE_MAX;
  if (uifl->ifl_link_type == kLinkAtm) {
    if (uifl->ifl_atm_upvcs == 0) return 0;
    const int n = atm_header(uifd, uifl, p);
    if (n < 0) return EINVAL;
    p += n;
    if (uifl->ifl_encap == PPPOE_UENCAP_ATM_LLC) {
      memcpy(p, kLlc, sizeof kLlc);
      p += sizeof kLlc;
    }
    memcpy(p, s->ps_peer, 6);
    p += 6;
    if (const uint8_t *mac = own_mac(uifd)) memcpy(p, mac, 6);
    p += 6;
  } else if (uifl->ifl_link_type == kLinkEther || uifl->ifl_link_type == kLinkVlan) {
    memcpy(p, s->ps_peer, 6);
    p += 6;
    const uint8_t *mac = own_mac(uifd);
    const bool card_inserts =
        !keep_src && (platform_attributes.pa_flags & PLATFORM_ATTR_PPPOE_REWRITE) && is_pic_inserts_src_mac(uifd);
    if (mac != nullptr && !card_inserts) {
      memcpy(p, mac, 6);
      p += 6;
    }
    vlan_spec vs;
    if (uifl->ifl_link_type == kLinkVlan && uifl->ifl_addr != nullptr && ether_vlan_spec_of(uifl->ifl_addr, &vs) &&
        vs.vs_ntags != 0) {
      put16(p, vs.vs_tpid != 0 ? vs.vs_tpid : 0x8100);
      put16(p + 2, vs.vs_vid);
      p += 4;
    }
  } else {
    return EOPNOTSUPP;
  }
  if (p + 8 + plen > end) return EINVAL;
  put16(p, PPPOE_ETHERTYPE_SESS);
  p[2] = 0x11;
  p[3] = 0x00;
  put16(p + 4, s->ps_id);
  rw->pr_len_off = static_cast<uint8_t>(p + 6 - rw->pr_data);
  p[6] = p[7] = 0;
  p += 8;
  if (plen > 0) memcpy(p, payload, static_cast<size_t>(plen));
  p += plen;
  rw->pr_len = static_cast<uint8_t>(p - rw->pr_data);
  return 0;
}
