// Replication of the L2TP hierarchy to the services cards. Every node has a
// record of its level's type; the cards' peers read the node and its blob
// for an add or change, and after a delete the deletion record, which
// keeps the node's identity and the delete blob the daemon gave for the
// cards. A client gets a node's parent before the node: the global node
// before its groups, a group before its tunnels, a tunnel before its
// sessions. Daemon sockets in interface-state mode get nothing of these
// types.

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_l2tp_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

struct l2tp_rec {
  struct rts_ifstate core;
  void *del;  // the level's deletion record, set at delete
};

l2tp_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<l2tp_rec *>(ifs); }

void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

int attach(uint8_t type, struct rts_ifstate **slot) {
  struct rts_ifstate *ifs = rts_svc_ifs_new(sizeof(l2tp_rec), type, slot, M_WAITOK);
  return ifs != nullptr ? ifs->rts_ifs_ident.rtsid : rts_ifstate_sender_rtsid();
}

void change(struct rts_ifstate *ifs) {
  if (ifs != nullptr) rts_svc_ifs_chg(ifs);
}

// Step 3 of a detach: the delete blob, copied in; one that cannot be read
// is logged and replaced by none, and the delete goes on.
template <typename D>
void take_delete_blob(D *d, const char *fn, uint32_t len, uint32_t addr) {
  d->del_len = static_cast<uint16_t>(len);
  if (d->del_len == 0) return;
  d->del_cfg = malloc(d->del_len, M_L2TP, M_WAITOK);
  if (copyin(uaddr(addr), d->del_cfg, d->del_len) != 0) {
    kern_log(LOG_ERR, "%s: Error copying del cfg %p, len %d\n", fn, uaddr(addr), static_cast<int>(d->del_len));
    free(d->del_cfg, M_L2TP);
    d->del_cfg = nullptr;
    d->del_len = 0;
  }
}

// Steps 2-4: the deletion record hung on the node's record, then the
// delete queued for every client.
template <typename D>
struct rts_ifstate *detach(struct rts_ifstate *ifs, const D &ident, const char *fn, uint32_t len, uint32_t addr) {
  if (ifs == nullptr) return nullptr;
  auto *d = static_cast<D *>(malloc(sizeof(D), M_IFSTATE, M_WAITOK | M_ZERO));
  *d = ident;
  take_delete_blob(d, fn, len, addr);
  rec(ifs)->del = d;
  rts_svc_ifs_stamp(&ifs->rts_ifs_ident);
  return rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

template <typename D>
void release(struct rts_ifstate *ifs) {
  if (auto *d = static_cast<D *>(rec(ifs)->del)) {
    if (d->del_cfg != nullptr) free(d->del_cfg, M_L2TP);
    free(d, M_IFSTATE);
  }
  free(ifs, M_IFSTATE);
}

// The parent's record of the node whose slot the engine hands over, when
// this client still has an operation pending on it; NULL once the node is
// gone or when it has no parent.
template <typename N, typename P>
struct rts_ifstate *parent_record(struct rts_ifcl *client, struct rts_ifstate **slot, size_t slot_offset,
                                  P *N::*up) {
  if (slot == nullptr || *slot == nullptr) return nullptr;
  const N *n = reinterpret_cast<const N *>(reinterpret_cast<char *>(slot) - slot_offset);
  const P *p = n->*up;
  return p != nullptr ? rts_svc_pending(client, p->ifs, 0) : nullptr;
}

}  // namespace

extern "C" {

const struct rts_ifstate_methods rts_l2tp_tunnel_cfg_methods = {
    nullptr, rts_l2tp_tunnel_cfg_get_parent, nullptr, rts_l2tp_tunnel_ifstate_free, nullptr, nullptr, nullptr,
    nullptr, nullptr};
const struct rts_ifstate_methods rts_l2tp_session_cfg_methods = {
    nullptr, rts_l2tp_session_cfg_get_parent, nullptr, rts_l2tp_session_ifstate_free, nullptr, nullptr, nullptr,
    nullptr, nullptr};
const struct rts_ifstate_methods rts_l2tp_tun_group_methods = {
    nullptr, rts_l2tp_tun_group_cfg_get_parent, nullptr, rts_l2tp_tun_group_ifstate_free, nullptr, nullptr, nullptr,
    nullptr, nullptr};
const struct rts_ifstate_methods rts_l2tp_global_methods = {
    nullptr, nullptr, nullptr, rts_l2tp_global_ifstate_free, nullptr, nullptr, nullptr, nullptr, nullptr};

void rts_l2tp_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_L2TP_GLOBAL, &rts_l2tp_global_methods, 0);
  ret += rts_ifstate_register(RTS_IFS_L2TP_TUN_GROUP, &rts_l2tp_tun_group_methods, 0);
  ret += rts_ifstate_register(RTS_IFS_L2TP_TUNNEL, &rts_l2tp_tunnel_cfg_methods, 0);
  ret += rts_ifstate_register(RTS_IFS_L2TP_SESSION, &rts_l2tp_session_cfg_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_l2tp_ifstate", __LINE__);
}

int rts_l2tp_tunnel_ifstate_attach(struct l2tp_tun_node *n) { return attach(RTS_IFS_L2TP_TUNNEL, &n->ifs); }
int rts_l2tp_session_ifstate_attach(struct l2tp_ses_node *n) { return attach(RTS_IFS_L2TP_SESSION, &n->ifs); }
int rts_l2tp_tun_group_ifstate_attach(struct tun_group_node *n) { return attach(RTS_IFS_L2TP_TUN_GROUP, &n->ifs); }
int rts_l2tp_global_ifstate_attach(struct l2tp_global_node *n) { return attach(RTS_IFS_L2TP_GLOBAL, &n->ifs); }

void rts_l2tp_tunnel_ifstate_change(struct l2tp_tun_node *n) { change(n->ifs); }
void rts_l2tp_session_ifstate_change(struct l2tp_ses_node *n) { change(n->ifs); }
void rts_l2tp_tun_group_ifstate_change(struct tun_group_node *n) { change(n->ifs); }
void rts_l2tp_global_ifstate_change(struct l2tp_global_node *n) { change(n->ifs); }

struct rts_ifstate *rts_l2tp_tunnel_ifstate_detach(struct l2tp_tun_node *n, uint32_t len, uint32_t addr) {
  l2tp_del_tunnel d = {};
  if (const tun_group_node *g = n->group) {
    d.group_idx = g->group_idx;
    d.pic_id = g->pic_id;
  }
  d.tun_id = n->tun_id;
  d.local_addr = n->local_addr;
  return detach(n->ifs, d, "rts_l2tp_tunnel_ifstate_detach", len, addr);
}

struct rts_ifstate *rts_l2tp_session_ifstate_detach(struct l2tp_ses_node *n, uint32_t len, uint32_t addr) {
  const l2tp_tun_node *t = n->tunnel;
  if (t == nullptr) panic("%s: session hanging without a tunnel\n", "rts_l2tp_session_ifstate_detach");
  l2tp_del_session d = {};
  if (const tun_group_node *g = t->group) {
    d.group_idx = g->group_idx;
    d.pic_id = g->pic_id;
  }
  d.ses_id = n->ses_id;
  d.tun_id = t->tun_id;
  d.local_addr = t->local_addr;
  return detach(n->ifs, d, "rts_l2tp_session_ifstate_detach", len, addr);
}

struct rts_ifstate *rts_l2tp_tun_group_ifstate_detach(struct tun_group_node *n, uint32_t len, uint32_t addr) {
  l2tp_del_tun_group d = {};
  d.group_idx = n->group_idx;
  d.pic_id = n->pic_id;
  return detach(n->ifs, d, "rts_l2tp_tun_group_ifstate_detach", len, addr);
}

struct rts_ifstate *rts_l2tp_global_ifstate_detach(struct l2tp_global_node *n, uint32_t len, uint32_t addr) {
  l2tp_del_global d = {};
  d.pic_id = n->pic_id;
  return detach(n->ifs, d, "rts_l2tp_global_ifstate_detach", len, addr);
}

struct rts_ifstate *rts_l2tp_tunnel_cfg_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  return parent_record(client, slot, offsetof(l2tp_tun_node, ifs), &l2tp_tun_node::group);
}
struct rts_ifstate *rts_l2tp_session_cfg_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  return parent_record(client, slot, offsetof(l2tp_ses_node, ifs), &l2tp_ses_node::tunnel);
}
struct rts_ifstate *rts_l2tp_tun_group_cfg_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  return parent_record(client, slot, offsetof(tun_group_node, ifs), &tun_group_node::global);
}

void rts_l2tp_tunnel_ifstate_free(struct rts_ifstate *ifs) { release<l2tp_del_tunnel>(ifs); }
void rts_l2tp_session_ifstate_free(struct rts_ifstate *ifs) { release<l2tp_del_session>(ifs); }
void rts_l2tp_tun_group_ifstate_free(struct rts_ifstate *ifs) { release<l2tp_del_tun_group>(ifs); }
void rts_l2tp_global_ifstate_free(struct rts_ifstate *ifs) { release<l2tp_del_global>(ifs); }

const void *rts_l2tp_del_record(const struct rts_ifstate *ifs) {
  return reinterpret_cast<const l2tp_rec *>(ifs)->del;
}

}  // extern "C"

SYSINIT(rts_l2tp_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_l2tp_ifstate_init, nullptr);
