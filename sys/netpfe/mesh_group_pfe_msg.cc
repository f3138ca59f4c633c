// VPLS mesh groups towards the forwarding engines, as route messages
// (major 9): the add with the group's name, the change and the delete,
// which takes its values from what the deleted group's record kept.

#include "netpfe/bd_pfe_msg.h"

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_proto.h"
#include "netrtsock/rtsock_mesh.h"
#include "netvpls/vpls_mesh.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

namespace {

constexpr int kRoutes = 9;
constexpr int kAdd = 22, kDelete = 23, kChange = 24;
constexpr int kAddLen = 44, kChangeLen = 8, kDeleteLen = 6;
constexpr int kAnySlot = 255;
constexpr uint16_t kAddNameLen = 33;  // bytes 10..42 of the add

void put16(uint8_t *p, uint16_t v) { unaligned::wr16(p, htons(v)); }

template <typename Fill>
int send_route_msg(struct pfe_peer *peer, int subtype, int len, Fill fill) {
  if (!peer_need_send(peer, kRoutes, subtype, kAnySlot, 0, 0)) return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, kRoutes, subtype, len));
  if (b == nullptr) return 0;
  memset(b, 0, (static_cast<size_t>(len) + 3) & ~size_t{3});
  fill(b);
  return peer_send(peer, b) == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int rt_msg_mesh_group_add(struct pfe_peer *peer, const struct mesh_group *g) {
  return send_route_msg(peer, kAdd, kAddLen, [&](uint8_t *b) {
    const uint16_t n = g->mg_name_len < kAddNameLen ? g->mg_name_len : kAddNameLen;
    put16(b, g->mg_rtb_id);
    put16(b + 2, g->mg_id);
    put16(b + 4, static_cast<uint16_t>(g->mg_flags));
    put16(b + 6, n);
    memcpy(b + 10, g->mg_name, n);
    b[43] = rt_pfe_af_to_proto(g->mg_family);
  });
}

int rt_msg_mesh_group_change(struct pfe_peer *peer, const struct mesh_group *g) {
  return send_route_msg(peer, kChange, kChangeLen, [&](uint8_t *b) {
    b[0] = rt_pfe_af_to_proto(g->mg_family);
    put16(b + 2, g->mg_rtb_id);
    put16(b + 4, g->mg_id);
    put16(b + 6, static_cast<uint16_t>(g->mg_flags));
  });
}

int rt_msg_mesh_group_delete(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  const struct mesh_group_del_ident *d = ifs != nullptr ? rts_mesh_group_ifstate_del_ident(ifs) : nullptr;
  if (d == nullptr) return 0;
  return send_route_msg(peer, kDelete, kDeleteLen, [&](uint8_t *b) {
    b[0] = rt_pfe_af_to_proto(d->af);
    put16(b + 2, d->table);
    put16(b + 4, d->gidx);
  });
}

int mesh_group_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  const auto *g = owner != nullptr ? reinterpret_cast<const struct mesh_group *>(static_cast<char *>(owner) -
                                                                                 offsetof(struct mesh_group, mg_ifstate))
                                   : nullptr;
  int r;
  switch (op) {
    case IFS_MSG_ADD:
    case IFS_MSG_CHG:
      KASSERT(g != nullptr, ("mesh_group_pfe_update: no group"));
      r = op == IFS_MSG_ADD ? rt_msg_mesh_group_add(peer, g) : rt_msg_mesh_group_change(peer, g);
      break;
    case IFS_MSG_DEL: r = rt_msg_mesh_group_delete(peer, ifs); break;
    default:
      kern_log(LOG_ERR, "%s: op %d not supported\n", "mesh_group_pfe_update", op);
      return 0;
  }
  rts_ifstate_log_consumer(peer_index(peer), ifs != nullptr ? &ifs->rts_ifs_ident : nullptr, "%s: op %d",
                           "mesh_group_pfe_update", op);
  return r;
}

}  // extern "C"
