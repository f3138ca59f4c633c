// What the services PICs receive of the routing engine's state: the
// interface objects through the PIC's own interface operations, interface
// addresses of services units, services-card configuration (major 22, in
// pieces of at most DULVO_CFG_PIECE bytes) and the L2TP tunnel groups,
// tunnels, sessions and global settings (major 24). The configuration
// data and the L2TP blocks are carried, not read.

#include "netpfe/pic_dulvo.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_dulvo_msg.h"
#include "netrtsock/rtsock_l2tp_msg.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_msg_calls.h"
#include "netpfe/if_pfe_services_chan.h"

namespace {

constexpr int kPicClass = 4;  // class-mask bit of PIC peers

void wr16(uint8_t *p, uint32_t v) { unaligned::wr16(p, htons(static_cast<uint16_t>(v))); }
void wr32(uint8_t *p, uint32_t v) { unaligned::wr32(p, htonl(v)); }

template <typename O>
O *owner_of(void *owner, size_t offset) {
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<O *>(static_cast<char *>(owner) - offset);
}

// The PIC's own interface operation for one level of the hierarchy.
int pic_if_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, int level, void *owner) {
  const struct peertype_t *t = peer->peer_ptype;
  if (t == nullptr || t->pt_msg_hook == nullptr) return 1;
  const int r = t->pt_msg_hook(peer, op, ifs, level, owner, 0);
  return r == 2 ? 1 : r;
}

// A data block the 16-bit length field cannot carry is logged and the
// record consumed: no message could ever hold it.
int too_long(const char *fn, uint32_t len) {
  kern_log(LOG_ERR, "%s: data of %u bytes does not fit a message\n", fn, len);
  return 1;
}

void check_op(int op, const char *fn) {
  if (op < IFS_MSG_ADD || op > IFS_MSG_DEL) panic("%s: Unknown operation\n", fn);
}

// Builds, fills and sends one L2TP message of `fixed` bytes and `len`
// data bytes; 0 when it could not be reserved, else 1 when sent.
template <typename F>
int l2tp_send(struct pfe_peer *peer, int subtype, uint32_t target, uint32_t fixed, const void *data, uint32_t len,
              F fill) {
  if (!peer_need_send(peer, L2TP_PIC_MSG_TYPE, subtype, static_cast<int>(target & 0xff), 0, kPicClass)) return 1;
  auto *m = static_cast<uint8_t *>(peer_build_ipc(peer, L2TP_PIC_MSG_TYPE, subtype, static_cast<int>(fixed + len)));
  if (m == nullptr) return 0;
  memset(m, 0, (fixed + len + 3) & ~3u);
  fill(m);
  if (len != 0 && data != nullptr) memcpy(m + fixed, data, len);
  return peer_send(peer, m) == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int dulvo_cfg_get_msglen_and_subtype(int op, int kind, int *len, int *subtype, int data_len) {
  if (kind == DULVO_CFG_RAW_TYPE) {
    *len = data_len;
    *subtype = DULVO_CFG_SUBTYPE_RAW;
    return 0;
  }
  switch (op) {
    case IFS_MSG_ADD:
    case IFS_MSG_CHG:
      *len = data_len + DULVO_CFG_HDR_LEN;
      *subtype = op == IFS_MSG_ADD ? 0 : 1;
      return 0;
    case IFS_MSG_DEL:
      *len = DULVO_CFG_HDR_LEN;
      *subtype = 2;
      return 0;
    default:
      return EINVAL;
  }
}

void dulvo_cfg_fill_msg(int op, int kind, uint32_t value, void *msg, const void *data, int total, int len, int off,
                        int more) {
  auto *m = static_cast<uint8_t *>(msg);
  const auto *d = static_cast<const uint8_t *>(data);
  if (kind == DULVO_CFG_RAW_TYPE) {
    if (len > 0 && d != nullptr) memcpy(m, d + off, static_cast<size_t>(len));
    return;
  }
  memset(m, 0, DULVO_CFG_HDR_LEN);
  wr16(m + 0, static_cast<uint32_t>(kind));
  wr16(m + 2, value);
  wr32(m + 4, static_cast<uint32_t>(total));
  wr32(m + 8, static_cast<uint32_t>(off));
  m[12] = static_cast<uint8_t>(more);
  if (op != IFS_MSG_DEL && len > 0 && d != nullptr) memcpy(m + DULVO_CFG_HDR_LEN, d + off, static_cast<size_t>(len));
}

int ifd_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return pic_if_update(peer, op, ifs, 0, owner);
}
int ifl_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return pic_if_update(peer, op, ifs, 1, owner);
}
int iff_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return pic_if_update(peer, op, ifs, 2, owner);
}

int ifa_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  if (op < IFS_MSG_ADD || op > IFS_MSG_DEL) return 1;
  uint8_t kind = 0, af;
  uint32_t unit;
  if (op == IFS_MSG_DEL) {
    const struct rts_ifa_snap *snap = rts_ifa_snapshot(ifs);
    if (snap == nullptr) return 1;
    kind = snap->ifl_type;
    unit = snap->unit;
    af = snap->af;
  } else {
    ifa_t *ifa = owner_of<ifa_t>(owner, offsetof(ifa_t, ifa_ifstate));
    iff_t *iff = ifa != nullptr ? ifa->ifa_iff : nullptr;
    ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
    if (ifl == nullptr) {
      kern_log(LOG_ERR, "%s: no iff address/ifl for add/change\n", "ifa_pic_update");
      return 1;
    }
    kind = ifl->ifl_subtype;
    unit = ifl->ifl_subunit;
    af = iff->iff_af;
  }
  if (!if_pfe_services_ifl_is_interesting(kind) || unit == DULVO_UNIT_NONE || af != IF_AF_INET) return 1;
  return ifa_pfe_update(peer, op, ifs, owner);
}

int dulvo_cfg_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static const char kFn[] = "dulvo_cfg_pic_update";
  if (peer->peer_class != PFE_PEER_CLASS_PIC)
    panic("Unsupported peer (class %d, type %d) for dulvo cfg\n", static_cast<int>(peer->peer_class),
          static_cast<int>(peer->peer_type));
  check_op(op, kFn);
  int last = 0, len = 0, subtype = 0;
  if (op == IFS_MSG_DEL) {
    const struct dulvo_del_ident *d = rts_dulvo_del_ident(ifs);
    if (d == nullptr) return 1;
    const int n = d->type == DULVO_CFG_RAW_TYPE ? d->len : 0;
    if (dulvo_cfg_get_msglen_and_subtype(op, d->type, &len, &subtype, n) != 0) return 0;
    if (peer_need_send(peer, DULVO_CFG_MSG_TYPE, subtype, d->slot & 0xff, 0, kPicClass)) {
      void *m = peer_build_ipc(peer, DULVO_CFG_MSG_TYPE, subtype, len);
      if (m == nullptr) return 0;
      dulvo_cfg_fill_msg(op, d->type, d->id, m, d->data, d->len, n, 0, 0);
      last = peer_send(peer, m);
    }
    return last == 0 ? 1 : 0;
  }
  const struct dulvo_node *e = owner_of<struct dulvo_node>(owner, offsetof(struct dulvo_node, ifs));
  if (e == nullptr) return 1;
  const uint32_t total = e->blob != nullptr ? e->len : 0;
  uint32_t off = 0;
  do {
    const uint32_t left = total - off;
    const uint32_t piece = left > DULVO_CFG_PIECE ? DULVO_CFG_PIECE : left;
    if (dulvo_cfg_get_msglen_and_subtype(op, e->type, &len, &subtype, static_cast<int>(piece)) != 0) return 0;
    if (!peer_need_send(peer, DULVO_CFG_MSG_TYPE, subtype, e->slot & 0xff, 0, kPicClass)) {
      last = 0;
      break;
    }
    void *m = peer_build_ipc(peer, DULVO_CFG_MSG_TYPE, subtype, len);
    if (m == nullptr) {
      last = ENOMEM;
      break;
    }
    dulvo_cfg_fill_msg(op, e->type, e->id, m, e->blob, static_cast<int>(total), static_cast<int>(piece),
                       static_cast<int>(off), left > DULVO_CFG_PIECE ? 1 : 0);
    last = peer_send(peer, m);
    off += piece;
  } while (off < total);
  return last == 0 ? 1 : 0;
}

int dulvo_l2tp_tunnel_group_cfg_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  check_op(op, "dulvo_l2tp_tunnel_group_cfg_update");
  uint16_t group, target, len;
  const void *data;
  if (op == IFS_MSG_DEL) {
    const auto *d = static_cast<const struct l2tp_del_tun_group *>(rts_l2tp_del_record(ifs));
    if (d == nullptr) return 1;
    group = d->group_idx, target = d->pic_id, len = d->del_len, data = d->del_cfg;
  } else {
    const auto *g = owner_of<struct tun_group_node>(owner, offsetof(struct tun_group_node, ifs));
    if (g == nullptr) return 1;
    group = g->group_idx, target = g->pic_id, len = g->cfg_len, data = g->cfg;
  }
  return l2tp_send(peer, L2TP_SUBTYPE_TUN_GROUP, target, 8, data, len, [&](uint8_t *m) {
    wr16(m + 0, 2);
    m[2] = static_cast<uint8_t>(op);
    wr16(m + 4, group);
    wr16(m + 6, len);
  });
}

int dulvo_l2tp_tunnel_cfg_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static const char kFn[] = "dulvo_l2tp_tunnel_cfg_update";
  check_op(op, kFn);
  uint32_t value, second = 0, len;
  uint16_t group, target, id, port1 = 0, port2 = 0;
  const void *data;
  if (op == IFS_MSG_DEL) {
    const auto *d = static_cast<const struct l2tp_del_tunnel *>(rts_l2tp_del_record(ifs));
    if (d == nullptr) return 1;
    value = d->local_addr, group = d->group_idx, target = d->pic_id, id = d->tun_id, len = d->del_len,
    data = d->del_cfg;
  } else {
    const auto *t = owner_of<struct l2tp_tun_node>(owner, offsetof(struct l2tp_tun_node, ifs));
    if (t == nullptr) return 1;
    if (t->group == nullptr) panic("%s: tunnel hanging without a tunnel group\n", kFn);
    value = t->local_addr, second = t->remote_addr, group = t->group->group_idx, target = t->group->pic_id,
    id = t->tun_id, port1 = t->local_port, port2 = t->remote_port, len = t->cfg_len, data = t->cfg;
  }
  if (len > 0xffff) return too_long(kFn, len);
  return l2tp_send(peer, L2TP_SUBTYPE_TUNNEL, target, 24, data, len, [&](uint8_t *m) {
    wr16(m + 0, 2);
    m[2] = static_cast<uint8_t>(op);
    wr32(m + 4, value);
    wr32(m + 8, second);
    wr16(m + 12, group);
    wr16(m + 14, id);
    wr16(m + 16, port1);
    wr16(m + 18, port2);
    wr16(m + 20, len);
  });
}

int dulvo_l2tp_session_cfg_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static const char kFn[] = "dulvo_l2tp_session_cfg_update";
  check_op(op, kFn);
  uint32_t value, len;
  uint16_t group, target, tun, ses;
  const void *data;
  if (op == IFS_MSG_DEL) {
    const auto *d = static_cast<const struct l2tp_del_session *>(rts_l2tp_del_record(ifs));
    if (d == nullptr) return 1;
    value = d->local_addr, group = d->group_idx, target = d->pic_id, tun = d->tun_id, ses = d->ses_id,
    len = d->del_len, data = d->del_cfg;
  } else {
    const auto *s = owner_of<struct l2tp_ses_node>(owner, offsetof(struct l2tp_ses_node, ifs));
    if (s == nullptr) return 1;
    const struct l2tp_tun_node *t = s->tunnel;
    if (t == nullptr) panic("%s: session hanging without a tunnel\n", kFn);
    if (t->group == nullptr) panic("%s: tunnel hanging without a tunnel group\n", kFn);
    value = t->local_addr, group = t->group->group_idx, target = t->group->pic_id, tun = t->tun_id,
    ses = s->ses_id, len = s->cfg_len, data = s->cfg;
  }
  if (len > 0xffff) return too_long(kFn, len);
  return l2tp_send(peer, L2TP_SUBTYPE_SESSION, target, 16, data, len, [&](uint8_t *m) {
    wr16(m + 0, 2);
    m[2] = static_cast<uint8_t>(op);
    wr32(m + 4, value);
    wr16(m + 8, group);
    wr16(m + 10, tun);
    wr16(m + 12, ses);
    wr16(m + 14, len);
  });
}

int dulvo_l2tp_global_cfg_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  check_op(op, "dulvo_l2tp_global_cfg_update");
  uint16_t target, len;
  const void *data;
  if (op == IFS_MSG_DEL) {
    const auto *d = static_cast<const struct l2tp_del_global *>(rts_l2tp_del_record(ifs));
    if (d == nullptr) return 1;
    target = d->pic_id, len = d->del_len, data = d->del_cfg;
  } else {
    const auto *g = owner_of<struct l2tp_global_node>(owner, offsetof(struct l2tp_global_node, ifs));
    if (g == nullptr) return 1;
    target = g->pic_id, len = g->cfg_len, data = g->cfg;
  }
  return l2tp_send(peer, L2TP_SUBTYPE_GLOBAL, target, 8, data, len, [&](uint8_t *m) {
    wr16(m + 0, 1);
    wr16(m + 2, len);
    m[4] = static_cast<uint8_t>(op);
  });
}

}  // extern "C"
