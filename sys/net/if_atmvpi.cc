// Virtual paths of ATM devices: one record per configured VPI in the
// device's path tree, with its shaping and OAM parameters, the list of its
// VCs and its F4 end-to-end OAM VC on the management unit.

#include "net/if_atm.h"

#include "idl/ifvc_idl.h"
#include "net/if_link_reply_calls.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_vc.h"
#include "netpfe/if_pfe_objctx.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

const struct atm_ifd_ops *ops_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_atm_ops : nullptr; }

struct atmvp *vp_of_node(struct patnode *n) { return n != nullptr ? reinterpret_cast<struct atmvp *>(n) : nullptr; }

struct patroot *tree_of(ifd_t *ifd, const char *who) {
  struct aifd *a = atm_aifd(ifd);
  if (a == nullptr || !a->aifd_vptree_ready) {
    kern_log(LOG_DEBUG, "%s: (%s) ifd vptree not initialized\n", who, ifd != nullptr ? ifd->ifd_name : "?");
    return nullptr;
  }
  return &a->aifd_vptree;
}

ifl_t *mgmt_unit(ifd_t *ifd) { return ifl_find(ifd, ATM_ILMI_UNIT); }

bool oam_wanted(uint16_t flags) { return (flags & (ATMVP_OAM | ATMVP_PASSIVE)) != 0; }

bool both_oams(const struct atmvp_req *req) {
  return (req->flags & ATMVP_OAM) && (req->flags & ATMVP_PASSIVE);
}

uint32_t f4_vpci(const struct atmvp *vp) { return static_cast<uint32_t>(vp->avp_vpi & 0xff) << 16 | ATM_F4_VCI; }

// The F4 VC's parameters: the path's OAM settings, passive handling for
// passive OAM; none without OAM.
bool f4_vinfo(const struct atmvp *vp, uint8_t *v) {
  memset(v, 0, ATM_VC_PARAMS_LEN);
  if (!oam_wanted(vp->avp_flags) || vp->avp_oam == nullptr) return false;
  memcpy(v + ATM_VINFO_OAM_PERIOD, vp->avp_oam, ATMVP_OAM_LEN);
  if (vp->avp_flags & ATMVP_PASSIVE) v[ATM_VINFO_FLAGS] |= ATM_VF_PASSIVE;
  return true;
}

bool backup() { return if_re_is_backup(); }

constexpr uint8_t kRtcbPath = 46;             // the control-block type of a path message
constexpr uint16_t kCookieValid = 0x0400;     // node flag: the replicated cookie is valid
constexpr uint16_t kNoF4Bits = ATMVP_NOF4 | ATMVP_NOF4B;

bool in_path_message() {
  const struct rtcb *cb = rts_current_rtcb();
  return cb != nullptr && cb->rtcb_addi != nullptr && cb->rtcb_type == kRtcbPath;
}

// What the current path message replicates of the path's F4 VC; req gives
// the master's up flag.
struct atmvp_repl message_repl(const struct atmvp_req *req) {
  if (!in_path_message())
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 46", __FILE__, __LINE__);
  const auto *o = static_cast<const struct if_idx_obj *>(rts_current_rtcb()->rtcb_addi);
  struct atmvp_repl r = {};
  for (int i = 0; i < IFVP_ADDI_OBJS; i++) {
    if (o[i].io_kind != ATMVP_ADDI_KIND) continue;
    switch (o[i].io_slot) {
      case ATMVP_ADDI_CHAN: r.chan = o[i].io_value; break;
      case ATMVP_ADDI_COOKIE_OK: r.cookie_ok = o[i].io_value; break;
      case ATMVP_ADDI_COOKIE: r.cookie = o[i].io_value; break;
      case ATMVP_ADDI_OAM_STATE: r.oam_state = o[i].io_value; break;
      default: break;
    }
  }
  r.up = req != nullptr ? static_cast<uint16_t>(req->flags & ATMVP_UP) : 0;
  return r;
}

// A backup keeps what the master replicated of the F4 VC of a path until
// the management unit lets it create the VC.
int copy_f4_repl_info(ifd_t *ifd, struct atmvp *vp, const struct atmvp_req *req, const char *who) {
  if (vp->avp_repl == nullptr) {
    vp->avp_repl = static_cast<struct atmvp_repl *>(malloc(sizeof(struct atmvp_repl), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (vp->avp_repl == nullptr) {
      kern_log(LOG_ERR, "%s: Unable allocate repl. storage (%s): vci %d.%d\n", who, ifd->ifd_name, vp->avp_vpi,
               ATM_F4_VCI);
      return ENOMEM;
    }
  }
  *vp->avp_repl = message_repl(req);
  return 0;
}

void free_vp(struct atmvp *vp) {
  if_pfe_ifvp_ctx_free(&vp->avp_ifvp);
  if (vp->avp_repl != nullptr) free(vp->avp_repl, M_DEVBUF);
  if (vp->avp_oam != nullptr) free(vp->avp_oam, M_DEVBUF);
  if (vp->avp_shaping != nullptr) free(vp->avp_shaping, M_DEVBUF);
  for (uint8_t *&s : vp->avp_stats)
    if (s != nullptr) {
      free(s, M_IFSTAT);
      s = nullptr;
    }
  free(vp, M_DEVBUF);
}

void log_f4_failure(ifd_t *ifd, const struct atmvp *vp, const char *what, int e) {
  kern_log(LOG_ERR, "%s: (%s)F4 OAM vci %d.%d %s failed error=%d\n", "atm_vpconfig", ifd->ifd_name, vp->avp_vpi,
           ATM_F4_VCI, what, e);
}

int vp_add(ifd_t *ifd, const struct atmvp_req *req, struct atmvp **out) {
  struct aifd *a = atm_aifd(ifd);
  kern_log(LOG_DEBUG, "%s: Adding vpi %d\n", "atmvp_add", req->vpi);
  if (atmvp_find(ifd, req->vpi) != nullptr) {
    kern_log(LOG_ERR, "%s: vpi(%d) already added\n", "atmvp_add", req->vpi);
    return EEXIST;
  }
  if (both_oams(req)) {
    kern_log(LOG_ERR, "%s: vpi %d - oam and passive-oam cannot be enabled at the same time\n", "atmvp_add", req->vpi);
    return EINVAL;
  }
  auto *vp = static_cast<struct atmvp *>(malloc(sizeof(struct atmvp), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (vp == nullptr) return ENOMEM;
  vp->avp_vpi = req->vpi;
  vp->avp_flags = static_cast<uint16_t>(req->flags | ATMVP_UP);
  vp->avp_ifd = ifd;
  vp->avp_ifvp.ifvp_ifd = ifd;
  vp->avp_ifvp.ifvp_avpi = req->vpi;
  if (oam_wanted(req->flags)) {
    vp->avp_oam = static_cast<uint8_t *>(malloc(ATMVP_OAM_LEN, M_DEVBUF, M_NOWAIT));
    if (vp->avp_oam == nullptr) {
      free_vp(vp);
      return ENOMEM;
    }
    memcpy(vp->avp_oam, req->oam, ATMVP_OAM_LEN);
  }
  if (req->flags & ATMVP_SHAPED) {
    vp->avp_shaping = static_cast<uint8_t *>(malloc(ATMVP_SHAPING_LEN, M_DEVBUF, M_NOWAIT));
    if (vp->avp_shaping == nullptr) {
      free_vp(vp);
      return ENOMEM;
    }
    memcpy(vp->avp_shaping, req->shaping, ATMVP_SHAPING_LEN);
  }
  if (!a->aifd_vptree_ready) {
    patricia_root_init(&a->aifd_vptree, 0, 2, 0);
    a->aifd_vptree_ready = 1;
  }
  patricia_node_init_length(&vp->avp_node, 2);
  if (!patricia_add(&a->aifd_vptree, &vp->avp_node)) {
    free_vp(vp);
    return EEXIST;
  }
  kern_log(LOG_DEBUG, "%s: VPI(%d) added to the vptree (atmvp=0x%x)\n", "atmvp_add", vp->avp_vpi,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(vp)));
  if (vp->avp_vpi != ATMVP_DEVICE) {
    if (ifl_t *m = mgmt_unit(ifd)) {
      if (int e = atm_add_f4_vci(ifd, m, vp); e != 0) log_f4_failure(ifd, vp, "add", e);
    } else if (backup() && copy_f4_repl_info(ifd, vp, req, "atmvp_add") != 0) {
      (void)patricia_delete(&a->aifd_vptree, &vp->avp_node);
      free_vp(vp);
      return ENOMEM;
    }
    ifvp_attached(&vp->avp_ifvp);
  }
  *out = vp;
  return 0;
}

int vp_change(ifd_t *ifd, const struct atmvp_req *req, struct atmvp *vp) {
  if (both_oams(req)) {
    kern_log(LOG_ERR, "%s: vpi %d - oam and passive-oam cannot be enabled at the same time\n", "atmvp_change",
             req->vpi);
    return EINVAL;
  }
  ifl_t *m = mgmt_unit(ifd);
  if ((req->flags ^ vp->avp_flags) & ATMVP_NOF4) {
    if (req->flags & ATMVP_NOF4) {
      vp->avp_flags |= ATMVP_NOF4;
      if (m != nullptr) {
        if (vp->avp_vpi == 0) atm_ilmivc_delete(ifd, m);
        (void)atm_delete_f4_vci(ifd, m, vp);
      }
    } else {
      vp->avp_flags &= static_cast<uint16_t>(~ATMVP_NOF4);
      if (m != nullptr)
        if (int e = atm_add_f4_vci(ifd, m, vp); e != 0) log_f4_failure(ifd, vp, "add", e);
    }
  }
  const bool had = vp->avp_oam != nullptr, wants = oam_wanted(req->flags);
  const bool active = (vp->avp_flags & ATMVP_OAM) != 0;
  constexpr uint16_t kOamBits = ATMVP_OAM | ATMVP_PASSIVE;
  if (had && wants) {
    memcpy(vp->avp_oam, req->oam, ATMVP_OAM_LEN);
    vp->avp_flags = static_cast<uint16_t>((vp->avp_flags & ~kOamBits) | (req->flags & kOamBits));
    if (active && !(vp->avp_flags & ATMVP_OAM)) atm_oamf4_up(ifd, nullptr, vp, 255, 1);
  } else if (had) {
    vp->avp_flags &= static_cast<uint16_t>(~kOamBits);
    free(vp->avp_oam, M_DEVBUF);
    vp->avp_oam = nullptr;
    if (active && atm_oamf4_loopback_effective(vp)) atm_oamf4_up(ifd, nullptr, vp, 255, 1);
  } else if (wants) {
    vp->avp_oam = static_cast<uint8_t *>(malloc(ATMVP_OAM_LEN, M_DEVBUF, M_NOWAIT));
    if (vp->avp_oam == nullptr) return ENOMEM;
    vp->avp_flags = static_cast<uint16_t>((vp->avp_flags & ~kOamBits) | (req->flags & kOamBits));
    memcpy(vp->avp_oam, req->oam, ATMVP_OAM_LEN);
  } else if (!backup()) {
    return 0;
  }
  if (m != nullptr && !(vp->avp_flags & kNoF4Bits)) {
    if (backup() && !vp->f4present) {
      if (int e = atm_add_f4_vci(ifd, m, vp); e != 0 && e != EEXIST) {
        log_f4_failure(ifd, vp, "add", e);
        return e;
      }
    }
    if (int e = atm_change_f4_vci(ifd, m, vp); e != 0) log_f4_failure(ifd, vp, "change", e);
    if (backup()) atm_handle_vp_state_change(vp, atm_aifd(ifd), m, req);
  } else if (m == nullptr && backup() && !(vp->avp_flags & kNoF4Bits) && !vp->f4present) {
    if (copy_f4_repl_info(ifd, vp, req, "atmvp_change") != 0) return ENOMEM;
  }
  ifvp_changed(&vp->avp_ifvp);
  return 0;
}

void vp_delete(ifd_t *ifd, struct atmvp *vp) {
  struct aifd *a = atm_aifd(ifd);
  if (vp->avp_vpi != ATMVP_DEVICE) {
    if (ifl_t *m = mgmt_unit(ifd)) {
      if (vp->avp_vpi == 0) atm_ilmivc_delete(ifd, m);
      (void)atm_delete_f4_vci(ifd, m, vp);
    }
    rts_ifvp_ifstate_detach(&vp->avp_ifvp);
    ifvp_detaching(&vp->avp_ifvp);
  } else {
    rts_ifvp_ifstate_detach(&vp->avp_ifvp);
  }
  if (!patricia_delete(&a->aifd_vptree, &vp->avp_node)) panic("atmvp_delete: vpi already removed");
  kern_log(LOG_DEBUG, "%s: removing  vpi=%d\n", "atmvp_delete", vp->avp_vpi);
  for (struct vpci_node *vn = vp->avpi_vcilist; vn != nullptr;) {
    struct vpci_node *next = vn->vn_vpnext;
    vn->vn_vpnext = nullptr;
    vn->vn_vc.ifvc_vp = nullptr;
    vn = next;
  }
  free_vp(vp);
}

}  // namespace

extern "C" {

struct atmvp *atmvp_of(struct ifvp *vp) {
  return vp != nullptr ? reinterpret_cast<struct atmvp *>(reinterpret_cast<uint8_t *>(vp) -
                                                          __builtin_offsetof(struct atmvp, avp_ifvp))
                       : nullptr;
}

int atm_oamf4_loopback_effective(const struct atmvp *vp) {
  const struct vpci_node *f4 = vp != nullptr && vp->f4present ? vp->vcn : nullptr;
  return f4 != nullptr && f4->oam != nullptr && f4->oam->on_q == OAM_Q_LOOP ? 1 : 0;
}

struct atmvp *atmvp_find(ifd_t *ifd, uint16_t vpi) {
  struct aifd *a = atm_aifd(ifd);
  if (a == nullptr || !a->aifd_vptree_ready) return nullptr;
  return vp_of_node(patricia_get(&a->aifd_vptree, 2, &vpi));
}

struct ifvp *atmvp_get(struct ifd *ifd, uint16_t vpi) {
  struct atmvp *vp = atmvp_find(ifd, vpi);
  return vp != nullptr ? &vp->avp_ifvp : nullptr;
}

struct atmvp *atmvp_getnext(ifd_t *ifd, uint16_t vpi) {
  struct patroot *t = tree_of(ifd, "atmvp_getnext");
  return t != nullptr ? vp_of_node(patricia_getnext(t, 2, &vpi, false)) : nullptr;
}

struct atmvp *atmvp_findnext(ifd_t *ifd, struct atmvp *vp) {
  struct patroot *t = tree_of(ifd, "atmvp_findnext");
  return t != nullptr ? vp_of_node(patricia_find_next(t, vp != nullptr ? &vp->avp_node : nullptr)) : nullptr;
}

void atmvp_walk(ifd_t *ifd, void (*fn)(struct atmvp *, void *), void *arg) {
  struct aifd *a = atm_aifd(ifd);
  if (a == nullptr || !a->aifd_vptree_ready) return;
  for (struct atmvp *vp = vp_of_node(patricia_find_next(&a->aifd_vptree, nullptr)); vp != nullptr;) {
    struct atmvp *next = vp_of_node(patricia_find_next(&a->aifd_vptree, &vp->avp_node));
    fn(vp, arg);
    vp = next;
  }
}

struct vpci_node *atmvp_findvci(ifd_t *ifd, uint32_t vpci) {
  const uint16_t vpi = static_cast<uint16_t>((vpci >> 16) & 0xff);
  struct atmvp *vp = atmvp_find(ifd, vpi);
  if (vp == nullptr) {
    kern_log(LOG_DEBUG, "%s: (%s) vpi %d not found\n", "atmvp_findvci", ifd->ifd_name, vpi);
    return nullptr;
  }
  for (struct vpci_node *vn = vp->avpi_vcilist; vn != nullptr; vn = vn->vn_vpnext)
    if (vn->vn_vc.ifvc_vcdlci == vpci) return vn;
  return nullptr;
}

// A new VC of a path that is down starts down, on devices that run OAM
// on their paths; trunk-mode ports keep no path state and a backup
// engine takes its VCs' state from the master.
void atm_set_ifvc_state(ifd_t *ifd, uint16_t vpi, struct ifvc *vc) {
  struct aifd *a = atm_aifd(ifd);
  struct vpci_node *vn = atm_vcnode_of(vc);
  if (a == nullptr || vn == nullptr || !atm_capable(ifd, ATM_CAP_VP_OAM) || if_re_is_backup()) return;
  const struct atm_ifd_ops *o = ops_of(ifd);
  const int pt = o != nullptr && o->port_type != nullptr ? o->port_type(ifd) : 0;
  if ((pt & 0xf0) == 0x40 || (pt & 0xf0) == 0x80) return;
  const struct atmvp *vp = atmvp_find(ifd, vpi);
  if (vp != nullptr && !(vp->avp_flags & ATMVP_UP)) atm_oamf5_down(a, vn, ATM_CAUSE_VP, 0);
}

int atmvp_add_vc(ifd_t *ifd, struct vpci_node *vn) {
  const uint32_t vpci = vn->vn_vc.ifvc_vcdlci;
  const uint16_t vpi = static_cast<uint16_t>((vpci >> 16) & 0xff);
  struct atmvp *vp = atmvp_find(ifd, vpi);
  if (vp == nullptr) {
    kern_log(LOG_ERR, "%s: VPI %d not found : Can not add vci %d\n", "atmvp_add_vc", vpi,
             static_cast<int>(vpci & 0xffff));
    return EINVAL;
  }
  vn->vn_vpnext = vp->avpi_vcilist;
  vp->avpi_vcilist = vn;
  vp->vcicnt++;
  vn->vn_vc.ifvc_vp = &vp->avp_ifvp;
  kern_log(LOG_DEBUG, "%s: VCI %d.%d added to avpi_vcilist vcicnt=%d\n", "atmvp_add_vc", vpi,
           static_cast<int>(vpci & 0xffff), vp->vcicnt);
  return 0;
}

int atmvp_delete_vc(ifd_t *ifd, struct vpci_node *vn) {
  const uint32_t vpci = vn->vn_vc.ifvc_vcdlci;
  const uint16_t vpi = static_cast<uint16_t>((vpci >> 16) & 0xff);
  struct atmvp *vp = atmvp_find(ifd, vpi);
  if (vp == nullptr) {
    kern_log(LOG_ERR, "%s: VPI %d not found : Can not delete vci %d\n", "atmvp_delete_vc", vpi,
             static_cast<int>(vpci & 0xffff));
    return EINVAL;
  }
  for (struct vpci_node **p = &vp->avpi_vcilist; *p != nullptr; p = &(*p)->vn_vpnext)
    if (*p == vn) {
      *p = vn->vn_vpnext;
      vn->vn_vpnext = nullptr;
      vn->vn_vc.ifvc_vp = nullptr;
      vp->vcicnt--;
      break;
    }
  kern_log(LOG_DEBUG, "%s: VCI %d.%d deleted from avpi_vcilist vcicnt=%d\n", "atmvp_delete_vc", vpi,
           static_cast<int>(vpci & 0xffff), vp->vcicnt);
  return 0;
}

int atm_add_f4_vci(ifd_t *ifd, ifl_t *ifl, struct atmvp *vp) {
  if ((vp->avp_flags & (ATMVP_NOF4 | ATMVP_NOF4B | ATMVP_NOF4DEV)) || (ifl->ifl_atm_cellmode & 0x07)) return 0;
  if (vp->f4present) return EEXIST;
  const uint32_t vpci = f4_vpci(vp);
  uint8_t v[ATM_VC_PARAMS_LEN];
  const bool params = f4_vinfo(vp, v);
  uint8_t cookie[4] = {};
  // A backup opens the VC on the master's channel: the one kept for the
  // path, else the one of the current path message.
  struct atmvp_repl now = {};
  const struct atmvp_repl *r = vp->avp_repl;
  if (backup()) {
    if (r == nullptr && in_path_message()) {
      now = message_repl(nullptr);
      r = &now;
    }
    const uint32_t chan = r != nullptr ? r->chan : 0;
    for (int i = 0; i < 4; i++) cookie[i] = static_cast<uint8_t>(chan >> (24 - 8 * i));
    kern_log(LOG_DEBUG, "%s(%s.%d) Add replicating vpci %d.4 with channel %d\n", "atm_add_f4_vci", ifd->ifd_name,
             static_cast<int>(ifl->ifl_subunit), vp->avp_vpi, static_cast<int>(chan));
  }
  struct ifvc *vc = nullptr;
  const int e = atm_vpci_add(ifl, &vc, vpci, cookie, params ? v : nullptr, params ? ATM_VC_PARAMS_LEN : 0);
  if (vc == nullptr || e != 0) {
    kern_log(LOG_ERR, "%s: atm_vpci_add failed error=%d\n", "atm_add_f4_vci", e != 0 ? e : EEXIST);
    return e != 0 ? e : EEXIST;
  }
  struct vpci_node *vn = atm_vcnode_of(vc);
  kern_log(LOG_DEBUG, "%s: F4 vpci(0x%x) added cookie=0x%x\n", "atm_add_f4_vci", vpci, atm_cookie_word(cookie));
  ifvc_attached(vc);
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->vpci_action != nullptr) {
    if (int r = o->vpci_action(ifl, ifd, vpci, cookie, nullptr, vn, ATM_SEND_MPT_ADD); r != 0) {
      kern_log(LOG_ERR, "%s: atm_vpci_action failed error=%d\n", "atm_add_f4_vci", r);
      atm_vpci_delete(ifl, atm_cookie_word(cookie));
      return r;
    }
  }
  vp->vcn = vn;
  vp->f4present = 1;
  int stored = 0;
  if (backup() && r != nullptr) {
    if (!(vn->vn_flags & kCookieValid) && r->cookie_ok) {
      if (o == nullptr || o->cookie_store == nullptr) {
        stored = EINVAL;
      } else {
        o->cookie_store(ifd, ifl, r->cookie);
        kern_log(LOG_INFO, "%s:Replicated cookie ok for f4 e2e vc ifl=%s.%d\n", "atm_add_f4_vci", ifd->ifd_name,
                 static_cast<int>(ifl->ifl_subunit));
      }
    }
    if (vp->avp_repl != nullptr) {
      if ((vp->avp_repl->up & ATMVP_UP) != (vp->avp_flags & ATMVP_UP))
        atm_handle_oam_state_chg(atm_aifd(ifd), ifl, vn, static_cast<int>(vp->avp_repl->oam_state),
                                 (vp->avp_repl->up & ATMVP_UP) != 0);
      free(vp->avp_repl, M_DEVBUF);
      vp->avp_repl = nullptr;
    }
  }
  kern_log(LOG_DEBUG, "%s: ifvc(0x%x num=0x%x vcdlci=0x%x) added to vpi_vcilist vcicnt=%d\n", "atm_add_f4_vci",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(vc)), vn->vn_index, vpci, vp->vcicnt);
  return stored;
}

int atm_delete_f4_vci(ifd_t *ifd, ifl_t *ifl, struct atmvp *vp) {
  if (!vp->f4present || vp->vcn == nullptr) return 0;
  struct vpci_node *vn = vp->vcn;
  const uint32_t cookie = atm_cookie_word(vn->vn_cookie);
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->vpci_action != nullptr)
    (void)o->vpci_action(ifl, ifd, vn->vn_vc.ifvc_vcdlci, vn->vn_cookie, nullptr, vn, ATM_SEND_MPT_DELETE);
  atm_vpci_delete(ifl, cookie);
  vp->vcn = nullptr;
  vp->f4present = 0;
  kern_log(LOG_DEBUG, "%s: F4 OAM VCI deleted from vpi %d vcicnt %d cookie=%d\n", "atm_delete_f4_vci", vp->avp_vpi,
           vp->vcicnt, cookie);
  return 0;
}

int atm_change_f4_vci(ifd_t *ifd, ifl_t *ifl, struct atmvp *vp) {
  if (!vp->f4present || vp->vcn == nullptr) {
    kern_log(LOG_WARNING, "%s: F4 VC not added for VPI %u\n", "atm_change_f4_vci", vp->avp_vpi);
    return ENOENT;
  }
  const uint32_t vpci = f4_vpci(vp), cookie = atm_cookie_word(vp->vcn->vn_cookie);
  kern_log(LOG_DEBUG, "%s: vpci=0x%x ch_handl=%d cookie=0x%x\n", "atm_change_f4_vci", vpci,
           static_cast<int>(cookie >> 16), cookie);
  uint8_t v[ATM_VC_PARAMS_LEN];
  (void)f4_vinfo(vp, v);
  if (int e = atm_vpci_info_change(ifl, cookie, vpci, v, ATM_VC_PARAMS_LEN); e != 0) {
    kern_log(LOG_ERR, "%s: atm_vpci_change failed error=%d\n", "atm_change_f4_vci", e);
    return e;
  }
  kern_log(LOG_DEBUG, "%s: F4 vci(%d.%d) changed cookie=0x%x\n", "atm_change_f4_vci", vp->avp_vpi, ATM_F4_VCI, cookie);
  const uint8_t *oam = vp->avp_oam;
  kern_log(LOG_DEBUG, "%s: oamtime=%d upcnt=%d downcnt=%d\n", "atm_change_f4_vci",
           oam != nullptr ? oam[0] | oam[1] << 8 : 0, oam != nullptr ? oam[2] : 0, oam != nullptr ? oam[3] : 0);
  return 0;
}

// A backup takes the master's up state of a path, replicated in the path
// message, onto the path's F4 VC and so onto the path and its VCs.
void atm_handle_vp_state_change(struct atmvp *vp, struct aifd *a, ifl_t *ifl, const struct atmvp_req *req) {
  const uint16_t up = static_cast<uint16_t>(req->flags & ATMVP_UP);
  if (up == (vp->avp_flags & ATMVP_UP)) return;
  const int state = backup() ? static_cast<int>(message_repl(req).oam_state) : 0;
  kern_log(LOG_DEBUG, "%s: (%s)F4 OAM vci %d.%d state %s oam_state %d\n", "atm_handle_vp_state_change",
           vp->avp_ifd != nullptr ? vp->avp_ifd->ifd_name : "?", vp->avp_vpi, ATM_F4_VCI,
           up ? "active" : "inactive", state);
  if (vp->f4present && vp->vcn != nullptr) atm_handle_oam_state_chg(a, ifl, vp->vcn, state, up != 0);
}

int atm_vpconfig(ifd_t *ifd, int op, const struct atmvp_req *req, struct atmvp **out) {
  if (out != nullptr) *out = nullptr;
  struct atmvp *vp = nullptr;
  switch (op) {
    case IFOP_ADD: {
      const int e = vp_add(ifd, req, &vp);
      if (e != 0) return e;
      rts_ifvp_ifstate_attach(&vp->avp_ifvp);
      if (ifl_t *m = mgmt_unit(ifd); m != nullptr && backup() && !(vp->avp_flags & kNoF4Bits))
        atm_handle_vp_state_change(vp, atm_aifd(ifd), m, req);
      if (out != nullptr) *out = vp;
      return 0;
    }
    case IFOP_CHANGE:
    case IFOP_DELETE:
      vp = atmvp_find(ifd, req->vpi);
      if (vp == nullptr) {
        kern_log(LOG_ERR, "%s: vpi(%d) not found\n", "atm_vpconfig", req->vpi);
        return ENODEV;
      }
      if (op == IFOP_DELETE) {
        vp_delete(ifd, vp);
        return 0;
      }
      if (out != nullptr) *out = vp;
      if (const int e = vp_change(ifd, req, vp); e != 0) return e;
      rts_ifvp_ifstate_change(&vp->avp_ifvp);
      return 0;
    default:
      kern_log(LOG_WARNING, "%s: Invalid operation (%d)\n", "atm_vpconfig", op);
      return EINVAL;
  }
}

int atmvp_request(ifd_t *ifd, int op, uint16_t vpi, int flag, struct atmvp **out) {
  const bool internal = flag == 2;
  struct atmvp *vp = nullptr;
  if (op == IFOP_GET || op == 6) {
    vp = atmvp_find(ifd, vpi);
    if (vp != nullptr && vp->avp_vpi == ATMVP_DEVICE && op == IFOP_GET && !internal) vp = nullptr;
  } else if (op == IFOP_GETNEXT) {
    vp = atmvp_getnext(ifd, vpi);
    while (vp != nullptr && vp->avp_vpi == ATMVP_DEVICE && !internal) vp = atmvp_findnext(ifd, vp);
  }
  if (vp == nullptr) {
    kern_log(LOG_DEBUG, "%s: vpi (%d) not found, operation: %d\n", "atmvp_request", vpi, op);
    return ENOENT;
  }
  kern_log(LOG_DEBUG, "%s: vpi (%d) found, operation: %d ifvp: 0x%x \n", "atmvp_request", vp->avp_vpi, op,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(&vp->avp_ifvp)));
  const struct atm_ifd_ops *o = ifd->ifd_atm_ops;
  if (!internal && o != nullptr && o->vp_request != nullptr)
    if (const int e = o->vp_request(ifd, op, vp, flag); e != 0) return e;
  if (out != nullptr) *out = vp;
  return 0;
}

// The path information operation: requests 1-3 configure, 4-6 look up,
// and without a request the path's reply is filled, with what the backup
// engine needs of its F4 VC when the reply goes there.
int atm_vpinfo(ifd_t *ifd, struct ifvp **vpp, void *msgp, void *reqp, int op, int kind, uint8_t *, uint32_t *outw,
               void *chainp) {
  if (const auto *rq = static_cast<const struct ifvp_req *>(reqp)) {
    struct atmvp *vp = nullptr;
    int e;
    if (op >= IFOP_ADD && op <= IFOP_DELETE) {
      struct atmvp_req r = {};
      r.vpi = rq->avpi;
      r.flags = rq->word;
      if (rq->opt_a != nullptr) memcpy(r.shaping, rq->opt_a, ATMVP_SHAPING_LEN);
      if (rq->opt_b != nullptr) memcpy(r.oam, rq->opt_b, ATMVP_OAM_LEN);
      e = atm_vpconfig(ifd, op, &r, &vp);
    } else {
      e = atmvp_request(ifd, op, rq->avpi, 0, &vp);
    }
    if (outw != nullptr) *outw = static_cast<uint32_t>(e);
    if (vpp != nullptr) *vpp = e == 0 && vp != nullptr ? &vp->avp_ifvp : nullptr;
    return e;
  }
  struct atmvp *vp = vpp != nullptr ? atmvp_of(*vpp) : nullptr;
  auto *msg = static_cast<struct ifvp_msg *>(msgp);
  if (vp == nullptr || msg == nullptr) return EINVAL;
  static_assert(sizeof msg->shape == ATMVP_SHAPING_LEN && sizeof msg->oam == ATMVP_OAM_LEN);
  static_assert(sizeof msg->oam_stats == 56 && sizeof msg->stats == 44);
  if ((vp->avp_flags & ATMVP_SHAPED) && vp->avp_shaping != nullptr) {
    memcpy(&msg->shape, vp->avp_shaping, ATMVP_SHAPING_LEN);
    msg->shape_len = ATMVP_SHAPING_LEN;
  }
  if (oam_wanted(vp->avp_flags) && vp->avp_oam != nullptr) {
    memcpy(&msg->oam, vp->avp_oam, ATMVP_OAM_LEN);
    msg->oam_len = ATMVP_OAM_LEN;
  }
  struct vpci_node *vn = vp->f4present ? vp->vcn : nullptr;
  if (kind == 0) {
    if (vn != nullptr) {
      static_assert(sizeof msg->oam_stats == sizeof vn->vn_oamstats);
      memcpy(&msg->oam_stats, vn->vn_oamstats, sizeof vn->vn_oamstats);
      msg->oam_stats_len = sizeof msg->oam_stats;
    }
    if (vp->avp_stats[0] != nullptr) {
      memcpy(&msg->stats, vp->avp_stats[0], sizeof msg->stats);
      msg->stats_len = sizeof msg->stats;
    }
    if (vp->avp_stats[1] != nullptr) {
      memcpy(&msg->stats2, vp->avp_stats[1], sizeof msg->stats2);
      msg->stats2_len = sizeof msg->stats2;
    }
  }
  auto **chain = static_cast<struct mbuf **>(chainp);
  if (vn != nullptr && chain != nullptr && *chain != nullptr && peer_re_process()) {
    const uint32_t ok = (vn->vn_flags & kCookieValid) != 0;
    const struct if_idx_obj objs[4] = {{ATMVP_ADDI_KIND, ATMVP_ADDI_CHAN, vn->vn_index},
                                       {ATMVP_ADDI_KIND, ATMVP_ADDI_COOKIE_OK, ok},
                                       {ATMVP_ADDI_KIND, ATMVP_ADDI_COOKIE, atm_cookie_word(vn->vn_cookie)},
                                       {ATMVP_ADDI_KIND, ATMVP_ADDI_OAM_STATE,
                                        vn->oam != nullptr ? static_cast<uint32_t>(vn->oam->state) : 0}};
    struct ifd_devinfo_buf info = {chain, 0, IFINFO_APPEND};
    if (if_info_obj_index_idl(&info, objs, vn->oam != nullptr ? 4 : 3) == 0) {
      kern_log(LOG_DEBUG, "%s(%s): replication addi vpci %d.4 channel idx %dcookie ok=%d\n", "atm_vpinfo",
               ifd->ifd_name, vp->avp_vpi, static_cast<int>(vn->vn_index), static_cast<int>(ok));
      if (vn->oam != nullptr)
        kern_log(LOG_DEBUG, "%s(%s): Replication addi vpci %d.4 oam_state %d idx %d\n", "atm_vpinfo", ifd->ifd_name,
                 vp->avp_vpi, vn->oam->state, static_cast<int>(vn->vn_index));
    }
  }
  return 0;
}

}  // extern "C"
