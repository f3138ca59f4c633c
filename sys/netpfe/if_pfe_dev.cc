// Circuits, paths and device ioctls towards the forwarding engines, and
// the start-up and disconnect of the devices that live on them: the
// update-vector slots of virtual paths and circuits, the device ioctl
// message with its per-kind byte order, the TTP hooks chosen by product,
// and the walkers that mark an engine's devices absent.

#include <initializer_list>

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dev.h"
#include "net/if_fr.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "platform/qrv_prodinfo.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// ---- the ioctl message ----

struct __packed ioctl_payload {
  uint32_t ifd_index;
  uint8_t kind;
  uint8_t four;
  uint8_t zero[2];
  uint8_t body[IF_PFE_IOCTL_BODY];
};
static_assert(sizeof(ioctl_payload) == IF_PFE_IOCTL_LEN);

void be16_at(uint8_t *p, unsigned off) {
  uint16_t v;
  memcpy(&v, p + off, 2);
  v = htons(v);
  memcpy(p + off, &v, 2);
}
void be32_at(uint8_t *p, unsigned off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  v = htonl(v);
  memcpy(p + off, &v, 4);
}

// The largest count of kind 29 pairs and kind 30 groups the body holds.
constexpr unsigned kMaxPairs = (IF_PFE_IOCTL_LEN - 14) / 4;
constexpr unsigned kMaxGroups = (IF_PFE_IOCTL_LEN - 14) / 8;

// Whether the kind's counted entries (their count at payload byte 12) fit
// the body.
bool ioctl_fits(uint8_t kind, const uint8_t *body) {
  const unsigned n = body[12 - 8];
  if (kind == 29) return n <= kMaxPairs;
  if (kind == 30) return n <= kMaxGroups;
  return true;
}

// Turns the kind's multi-byte fields big-endian (offsets from the payload
// start).
void ioctl_to_wire(uint8_t kind, uint8_t *p) {
  switch (kind) {
    case 1: case 2: case 5:
      for (unsigned o : {8u, 10u, 12u, 14u}) be16_at(p, o);
      for (unsigned o : {16u, 20u}) be32_at(p, o);
      break;
    case 3: case 4:
      for (unsigned o : {8u, 10u, 12u, 14u, 28u, 30u, 32u}) be16_at(p, o);
      for (unsigned o : {16u, 20u, 24u}) be32_at(p, o);
      break;
    case 6:
      for (unsigned o : {8u, 10u, 14u, 16u, 22u, 24u, 26u}) be16_at(p, o);
      for (unsigned o : {28u, 32u}) be32_at(p, o);
      break;
    case 7:
      for (unsigned o = 8; o <= 38; o += 2) be16_at(p, o);
      break;
    case 29: {
      const unsigned n = p[12];
      be32_at(p, 8);
      for (unsigned i = 0; i < n; i++) {
        be16_at(p, 14 + 4 * i);
        be16_at(p, 16 + 4 * i);
      }
      break;
    }
    case 30: {
      const unsigned n = p[12];
      be32_at(p, 8);
      for (unsigned i = 0; i < n; i++)
        for (unsigned j = 0; j < 4; j++) be16_at(p, 14 + 8 * i + 2 * j);
      break;
    }
    case IF_PFE_IOCTL_PPP:
      be32_at(p, 8);
      for (unsigned o : {12u, 14u, 16u, 18u}) be16_at(p, o);
      break;
    default:
      break;
  }
}

// Builds, converts and sends one ioctl message: 0, ENOMEM or the send's
// result.
int ioctl_send(struct pfe_peer *peer, uint32_t ifd_index, uint8_t kind, const uint8_t *body) {
  auto *m = static_cast<ioctl_payload *>(peer_build_ipc(peer, IFM_MSG_TYPE, IFM_IFD_IOCTL, IF_PFE_IOCTL_LEN));
  if (m == nullptr) return ENOMEM;
  memset(m, 0, sizeof(*m));
  m->ifd_index = htonl(ifd_index);
  m->kind = kind;
  m->four = 4;
  memcpy(m->body, body, IF_PFE_IOCTL_BODY);
  ioctl_to_wire(kind, reinterpret_cast<uint8_t *>(m));
  return peer_send(peer, m);
}

}  // namespace

int if_msg_ifd_ioctl_send(struct pfe_peer *peer, uint32_t ifd_index, uint8_t kind, const uint8_t *body) {
  return ioctl_send(peer, ifd_index, kind, body);
}

int if_msg_input_if_ioctl_update(struct pfe_peer *peer, const struct if_pfe_ioctl_rec *rec) {
  ifd_t *ifd = ifd_lookup_index(rec->ifd_index);
  if (ifd == nullptr) panic("Assertion %s (file %s, line %d) failed!", "ifd != NULL", __FILE__, __LINE__);
  // A count that would run past the body is the caller's fault: nothing
  // goes out.
  if (!ioctl_fits(rec->kind, rec->body)) return EINVAL;
  const uint32_t slot =
      peer != nullptr && peer->peer_class == PFE_PEER_CLASS_PIC ? rec->fpc_slot * 4u + rec->pic : rec->fpc_slot;
  if (!peer_need_send(peer, IFM_MSG_TYPE, IFM_IFD_IOCTL, static_cast<int>(slot & 0xff), 0,
                      get_peer_class_mask(ifd, nullptr)))
    return 0;
  int r = ioctl_send(peer, rec->ifd_index, rec->kind, rec->body);
  if (r == 0) (void)peer_flush(peer);
  return r;
}

int if_msg_ifd_ppp_ioctl_update(ifl_t *ifl, struct pfe_peer *peer) {
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr) return EINVAL;
  if (!peer_need_send(peer, IFM_MSG_TYPE, IFM_IFD_IOCTL, ifd->ifd_media.ifm_fpc_slot, 0, 1)) return 0;
  if (if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, "PPP ioctl on (%s.%d) - flags 0x%x \n", ifd->ifd_name, static_cast<int>(ifl->ifl_subunit),
             ifl->ifl_status);
  uint8_t body[IF_PFE_IOCTL_BODY] = {};
  const uint32_t index = ifl->ifl_index;
  const uint16_t words[4] = {ifl->ifl_encap, 12, ifd->ifd_chan_id,
                             static_cast<uint16_t>(((ifl->ifl_status & 0x20) ? 1 : 0) | ((ifl->ifl_status & 0x40) ? 2 : 0))};
  memcpy(body, &index, 4);
  memcpy(body + 4, words, sizeof(words));
  int r = ioctl_send(peer, ifd->ifd_index, IF_PFE_IOCTL_PPP, body);
  if (r == 0) peer_set_ack_required(peer);
  return r;
}

uint8_t *ifl_get_pfe_peers(ifl_t *ifl, struct pfe_peer **mask, int *count, int flag) {
  *count = 0;
  const uint16_t pt = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_porttype : 0;
  if (pt != 29 && pt != 37 && pt != 104) return nullptr;
  *count = num_peers_interested_in_msg(6, 36, mask, flag);
  return reinterpret_cast<uint8_t *>(mask);
}

// ---- paths and circuits ----

int ifvc_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct ifs_ident *hdr = ifs != nullptr ? &ifs->rts_ifs_ident : nullptr;
  auto **obj = static_cast<struct rts_ifstate **>(owner);
  const struct if_pfe_atm_apis *atm = if_pfe_drv_atm_get_apis();
  if (op == IFOP_DELETE) {
    const struct rts_ifvc_snap *snap = hdr != nullptr ? rts_ifvc_snapshot(ifs) : nullptr;
    if (snap == nullptr) {
      kern_log(LOG_ERR, "%s:%d: ERROR, NULL del_ident\n", "ifvc_pfe_update", 7793);
      return 0;
    }
    if (snap->l2.kind != 2) return 1;
    // Without the ATM media module nobody can take the circuit off the engine.
    if (atm == nullptr || atm->ifvc_delete == nullptr) {
      kern_log(LOG_ERR, "%s: ATM driver APIs missing!\n", "ifvc_pfe_update");
      return 1;
    }
    return atm->ifvc_delete(peer, snap) == 0 ? 1 : 0;
  }
  if (op != IFOP_ADD && op != IFOP_CHANGE) return 1;
  struct ifvc *vc = obj != nullptr ? reinterpret_cast<struct ifvc *>(reinterpret_cast<char *>(obj) -
                                                                     offsetof(struct ifvc, ifvc_ifstate))
                                   : nullptr;
  ifd_t *ifd = vc != nullptr && vc->ifvc_ifl != nullptr ? vc->ifvc_ifl->ifl_dev : nullptr;
  auto update = ifd != nullptr ? reinterpret_cast<int (*)(struct ifvc *, int, struct pfe_peer *)>(ifd->ifd_ops.slot27)
                               : nullptr;
  if (update == nullptr) return 1;
  if (int r = update(vc, op, peer)) {
    kern_log(LOG_ERR, "%s: ifd_ifvc_pfe_update returned error %d, ifd %s, op ADD\n", "ifvc_pfe_update", r,
             ifd->ifd_name);
    return 0;
  }
  return 1;
}

int ifvp_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct ifs_ident *hdr = ifs != nullptr ? &ifs->rts_ifs_ident : nullptr;
  auto **obj = static_cast<struct rts_ifstate **>(owner);
  if (op == IFOP_DELETE) {
    // Without the ATM media module nobody can take the path off the engine.
    const struct if_pfe_atm_apis *atm = if_pfe_drv_atm_get_apis();
    if (atm == nullptr || atm->ifvp_delete == nullptr) {
      kern_log(LOG_ERR, "%s: ATM driver APIs missing!\n", "ifvp_pfe_update");
      return 1;
    }
    return atm->ifvp_delete(peer, hdr) == 0 ? 1 : 0;
  }
  if (op != IFOP_ADD && op != IFOP_CHANGE) return 1;
  struct ifvp *vp = obj != nullptr ? reinterpret_cast<struct ifvp *>(reinterpret_cast<char *>(obj) -
                                                                     offsetof(struct ifvp, ifvp_ifstate))
                                   : nullptr;
  ifd_t *ifd = vp != nullptr ? vp->ifvp_ifd : nullptr;
  auto update = ifd != nullptr ? reinterpret_cast<int (*)(struct ifvp *, int, struct pfe_peer *)>(ifd->ifd_ops.slot28)
                               : nullptr;
  if (update == nullptr) return 1;
  if (int r = update(vp, op, peer)) {
    kern_log(LOG_ERR, "%s: ifd_ifvp_pfe_update returned error %d, ifd %s, RTM %s \n", "ifvp_pfe_update", r,
             ifd->ifd_name, op == IFOP_ADD ? "add" : "change");
    return 0;
  }
  return 1;
}

// ---- frame-relay multipoint circuits ----

int if_pfe_mpt_send_msg(ifl_t *ifl, uint32_t dlci, int op) {
  if (op != IFOP_ADD && op != IFOP_CHANGE) return 0;
  struct dlci_node *dn = dlci_node_from_dlci_tree(ifl, dlci);
  if (dn == nullptr) return 0;
  ifd_t *ifd = ifl->ifl_dev;
  uint32_t ident = 0;
  if (ifd->ifd_pfe_ops != nullptr && ifd->ifd_pfe_ops->ioctl != nullptr)
    (void)ifd->ifd_pfe_ops->ioctl(ifd, 3, dlci, &ident);
  else
    ident = if_pfe_q922_dlci(dlci);
  // EBUSY is an announcement already owed to every engine; the link
  // layer keeps its DLCI whatever the engines are told.
  (void)if_pfe_mpt_queue(ifl, &dn->dn_mpt, dn, dlci_mpt_update_all_done, M_WAITOK, ifd->ifd_media.ifm_fpc_slot, ident,
                         op == IFOP_ADD ? IFOP_ADD : IFOP_DELETE);
  // A withdrawal of the DLCI's last use precedes the node's release: the
  // record, still owed to the engines, no longer points back into it.
  if (op != IFOP_ADD && dn->dn_refcnt <= 1 && dn->dn_mpt != nullptr) {
    reinterpret_cast<struct if_multipoint_subs *>(dn->dn_mpt)->mp_pending = nullptr;
    dn->dn_mpt = nullptr;
  }
  return 0;
}

// ---- start-up and disconnect ----

void if_pfe_init(void) {
  switch (qrv_product_type) {
    case 24: case 25: case 26: case 27: case 28: case 31: case 32: case 34: case 47:
    case 50: case 51: case 52: case 53: case 54: case 55:
      ttp_platform_dependent_find_pfe_tag = usp_find_pfe_tag_in_mbuf;
      ttp_platform_dependent_copy_pfe_tag = usp_copy_pfe_tag_to_ttp_data;
      break;
    default:
      ttp_platform_dependent_find_pfe_tag = nullptr;
      ttp_platform_dependent_copy_pfe_tag = nullptr;
      break;
  }
}

void if_pfe_ifd_remove(ifd_t *ifd, int forced) {
  if (ifd->ifd_index == 0) return;
  if (!forced) {
    switch (ifd->ifd_porttype) {
      case 29: case 30: case 37: case 79: case 80: case 97: case 104: case 106: case 107: case 108: case 116:
        return;
      default:
        break;
    }
  }
  if (ifd->ifd_porttype == 0) return;
  ifd->ifd_flags &= static_cast<uint16_t>(~IFDF_PRESENT);
  ifd->ifd_status |= IFDS_DOWN;
  ifd_change(ifd, 0x4002);
}

int if_pfe_disconnect_walker(void *, ifd_t *ifd) {
  if_pfe_ifd_remove(ifd, 0);
  return 0;
}

void if_pfe_disconnect_all(void) { ifd_walk(if_pfe_disconnect_walker, nullptr); }

int if_pfe_disconnect_fpc(void *slot, ifd_t *ifd) {
  if (ifd->ifd_media.ifm_fpc_slot == *static_cast<const uint8_t *>(slot)) if_pfe_ifd_remove(ifd, 0);
  return 0;
}
