// Class-of-service objects towards the forwarding engines: each change of a
// table, binding, policer, shaper or the global record reaches a peer
// through its class's update slot. Only the policer and shaper bindings
// become messages; the other slots check the change and find the unit and
// its card, so that a message can be added without changing them. The
// capability query asks every engine at once; its answers are gathered by
// the reply handler.

#include "netpfe/rt_pfe_cos.h"

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "net/rt_cos.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_msg.h"
#include "netrtsock/rts_rtcos.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_cos.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

struct cos_msg_info_status cos_msg_info_status;

namespace {

constexpr int kAnySlot = 255;

void put32(uint8_t *p, uint32_t v) { unaligned::wr32(p, htonl(v)); }
void put16(uint8_t *p, uint16_t v) { unaligned::wr16(p, htons(v)); }

// The object a record's handle field belongs to, NULL once it is gone.
template <typename O>
O *object_of(void *owner, size_t handle_offset) {
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<O *>(static_cast<char *>(owner) - handle_offset);
}

// The byte that names the card: the FPC towards an engine, FPC x 4 + PIC
// towards a service card, 0 with no peer.
uint8_t slot_address(const struct pfe_peer *peer, uint8_t fpc, uint8_t pic) {
  if (peer == nullptr) return 0;
  if (peer->peer_class == PFE_PEER_CLASS_PIC) return static_cast<uint8_t>(fpc * 4 + pic);
  return fpc;
}

// Where a unit's messages go: its index, its device's index and card.
struct unit_place {
  uint32_t ifl_index;
  uint32_t ifd_index;
  uint8_t slot;
};

// Step 2 of the binding slots for an add or change: the unit by its index,
// then its device by its index. false: logged, and the change counts as
// done.
bool find_unit(const char *name, const struct pfe_peer *peer, uint32_t ifl_index, unit_place *out) {
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s: ifl not found (idx 0x%x)\n", name, ifl_index);
    return false;
  }
  const uint32_t ifd_index = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
  ifd_t *ifd = ifd_lookup_index(ifd_index);
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "%s: ifd not found (idx 0x%x)\n", name, ifd_index);
    return false;
  }
  *out = {ifl_index, ifd_index,
          slot_address(peer, ifd->ifd_media.ifm_fpc_slot, static_cast<uint8_t>(ifd->ifd_media.ifm_pic))};
  return true;
}

// Step 1 of every slot but the policy slot: -1 when the operation is not
// one of add, change or delete (logged; the slot then returns 1).
int action_of(const char *name, int op) {
  const int action = rtm_op_to_pfe_cos_action(op);
  if (action < 0) kern_log(LOG_ERR, "%s: invalid operation (%d)\n", name, op);
  return action;
}

// Step 3: a failed send is retried later.
int finish(const char *name, struct pfe_peer *peer, int op, void *owner, int result) {
  if (result == 0) return 1;
  kern_log(LOG_ERR, "%s:(0x%p,0x%x,0x%p) return %d\n", name, static_cast<void *>(peer), op, owner, result);
  return 0;
}

// The table slots: the table (or record) and the action go to the send
// routine.
template <typename T, typename Send>
int table_slot(const char *name, struct pfe_peer *peer, int op, void *owner, Send send) {
  const int action = action_of(name, op);
  if (action < 0) return 1;
  const T *t = object_of<T>(owner, offsetof(T, ifs));
  return finish(name, peer, op, owner, send(t, action, peer));
}

// The binding slots: the unit and card from the unit for an add or change,
// from the delete snapshot for a delete.
template <typename Send>
int map_slot(const char *name, struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner, Send send) {
  const int action = action_of(name, op);
  if (action < 0) return 1;
  struct cos_ifstate_snapshot snap;
  (void)rts_cos_ifstate_snapshot(ifs, &snap);
  unit_place at;
  if (op == IFS_MSG_DEL) {
    at = {snap.ifl_index, snap.ifd_index, slot_address(peer, snap.fpc_slot, snap.pic_slot)};
  } else if (!find_unit(name, peer, snap.ifl_index, &at)) {
    return 1;
  }
  const struct cos_map_slot *m = object_of<struct cos_map_slot>(owner, offsetof(struct cos_map_slot, ifs));
  const uint16_t id = m != nullptr ? m->id : snap.id;
  return finish(name, peer, op, owner, send(at, id, snap, action));
}

// The policer and shaper slots.
template <typename Send>
int policer_slot(const char *name, struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner, Send send) {
  const int action = action_of(name, op);
  if (action < 0) return 1;
  uint32_t ifl_index, ifd_index, bandwidth, burst;
  uint8_t fpc, pic;
  if (op == IFS_MSG_DEL) {
    struct cos_ifstate_snapshot snap;
    (void)rts_cos_ifstate_snapshot(ifs, &snap);
    ifl_index = snap.ifl_index;
    bandwidth = snap.bandwidth;
    burst = snap.burst;
    ifd_index = snap.ifd_index;
    fpc = snap.fpc_slot;
    pic = snap.pic_slot;
  } else {
    const struct cos_policer *p = object_of<struct cos_policer>(owner, offsetof(struct cos_policer, ifs));
    if (p == nullptr) return 1;  // gone before its change was read: its delete follows
    ifl_index = p->ifl_index;
    bandwidth = p->bandwidth;
    burst = p->burst;
    ifl_t *ifl = ifl_lookup_index(ifl_index);
    if (ifl == nullptr || ifl->ifl_dev == nullptr) {
      kern_log(LOG_ERR, "%s: ifl not found (idx 0x%x)\n", name, ifl_index);
      return 1;
    }
    ifd_index = ifl->ifl_dev->ifd_index;
    fpc = ifl->ifl_dev->ifd_media.ifm_fpc_slot;
    pic = static_cast<uint8_t>(ifl->ifl_dev->ifd_media.ifm_pic);
  }
  const int r = send(ifl_index, ifd_index, slot_address(peer, fpc, pic), action, bandwidth, burst, peer);
  return finish(name, peer, op, owner, r);
}

// The binding message of a policer (12) or shaper (13).
int binding_msg(const char *name, int subtype, uint32_t ifl_index, uint32_t ifd_index, uint8_t slot, int action,
                uint32_t bandwidth, uint32_t burst, struct pfe_peer *peer) {
  if (action != PFE_COS_DELETE) {
    ifd_t *ifd = ifd_lookup_index(ifd_index);
    if (ifd == nullptr) {
      kern_log(LOG_ERR, "%s: ifd not found (idx 0x%x)\n", name, ifd_index);
      return 0;
    }
    if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  }
  if (peer == nullptr ||
      !peer_need_send(peer, COS_IPC_TYPE, subtype, slot, 1, 1 << peer->peer_class))
    return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, COS_IPC_TYPE, subtype, COS_BINDING_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, COS_BINDING_LEN);
  put32(b, ifl_index);
  put32(b + 4, ifd_index & 0xffff);
  put32(b + 8, bandwidth);
  put32(b + 12, burst);
  put16(b + 16, static_cast<uint16_t>(action));
  return peer_send(peer, b);
}

}  // namespace

extern "C" {

const char *cos_ipc_get_subtype_string(int subtype) {
  switch (subtype) {
    case COS_IPC_GET_CAPABILITIES: return "GET CAPABILITIES";
    case COS_IPC_CLEAR_CONFIG: return "CLEAR CONFIG";
    case COS_IPC_CLASS_TABLE_UPDATE: return "CLASS TABLE UPDATE";
    case COS_IPC_CLASS_TO_IFL: return "CLASS TO IFL";
    case COS_IPC_SCHED_POLICY_DEF: return "SCHED POLICY DEF";
    case COS_IPC_RED_DROP_DEF: return "RED DROP DEF";
    case COS_IPC_REWRITE_TABLE: return "REWRITE TABLE";
    case COS_IPC_REWRITE_TABLE_ASSIGN: return "REWRITE TABLE ASSIGN";
    case COS_IPC_FIXED_CLASSIFICATION: return "FIXED CLASSIFICATION";
    case COS_IPC_GLOBAL_CONFIG: return "GLOBAL CONFIG";
    case COS_IPC_FRAGMAP_TABLE_UPDATE: return "FRAGMAP TABLE UPDATE";
    case COS_IPC_FRAGMAP_TO_IFL: return "FRAGMAP TO IFL";
    default: return "Undefined";
  }
}

int rtm_op_to_pfe_cos_action(int op) {
  switch (op) {
    case IFS_MSG_ADD: return PFE_COS_ADD;
    case IFS_MSG_CHG: return PFE_COS_CHANGE;
    case IFS_MSG_DEL: return PFE_COS_DELETE;
    default: return -1;
  }
}

// ---- send routines ----

int cos_msg_policer_to_ifl(uint32_t ifl_index, uint32_t ifd_index, uint8_t slot, int action, uint32_t bandwidth,
                           uint32_t burst, struct pfe_peer *peer) {
  return binding_msg("cos_msg_policer_to_ifl", COS_IPC_POLICER, ifl_index, ifd_index, slot, action, bandwidth,
                     burst, peer);
}
int cos_msg_shaper_to_ifl(uint32_t ifl_index, uint32_t ifd_index, uint8_t slot, int action, uint32_t bandwidth,
                          uint32_t burst, struct pfe_peer *peer) {
  return binding_msg("cos_msg_shaper_to_ifl", COS_IPC_SHAPER, ifl_index, ifd_index, slot, action, bandwidth, burst,
                     peer);
}

// The engines learn tables and map bindings by means of their own; these
// send nothing.
int cos_msg_fabric_table_update(const struct cos_fabric_table *, int, struct pfe_peer *) { return 0; }
int cos_msg_fragmap_table_update(const struct cos_tbl *, int, struct pfe_peer *) { return 0; }
int cos_msg_class_table_update(const struct cos_tbl *, int, struct pfe_peer *) { return 0; }
int cos_msg_sched_policy_def(const void *, int, struct pfe_peer *) { return 0; }
int cos_msg_red_drop_def(const struct cos_tbl *, int, struct pfe_peer *) { return 0; }
int cos_msg_rewrite_table(const struct cos_tbl *, int, struct pfe_peer *) { return 0; }
int cos_msg_global_update(const struct cos_global *, int, struct pfe_peer *) { return 0; }
int cos_msg_fragmap_to_ifl(uint32_t, uint32_t, uint8_t, uint16_t, int, struct pfe_peer *) { return 0; }
int cos_msg_class_to_ifl(uint32_t, uint32_t, uint8_t, uint16_t, uint16_t, int, struct pfe_peer *) { return 0; }
int cos_msg_fixed_class(uint32_t, uint32_t, uint8_t, uint16_t, int, struct pfe_peer *) { return 0; }
int cos_msg_rewrite_table_assign(uint32_t, uint32_t, uint8_t, uint16_t, uint16_t, uint16_t, int, struct pfe_peer *) {
  return 0;
}

int cos_msg_clear_config(struct pfe_peer *peer) {
  if (peer == nullptr || !peer_need_send(peer, COS_IPC_TYPE, COS_IPC_CLEAR_CONFIG, kAnySlot, 0, 0)) return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, COS_IPC_TYPE, COS_IPC_CLEAR_CONFIG, 4));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, 4);
  return peer_send(peer, b);
}

int cos_msg_get_capabilities(struct socket *so, uint32_t seq) {
  uint64_t mask = 0;
  if (int e = peer_get_multi_stats_ifs_mask(COS_IPC_TYPE, COS_IPC_GET_CAPABILITIES, kAnySlot, 0, &mask, nullptr);
      e != 0)
    return e;
  cos_msg_info_status.peer_mask[0] = static_cast<uint32_t>(mask);
  cos_msg_info_status.peer_mask[1] = static_cast<uint32_t>(mask >> 32);
  auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(COS_IPC_TYPE, COS_IPC_GET_CAPABILITIES, 4, kAnySlot, 0));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, 4);
  cos_msg_info_status.requester = so;
  cos_msg_info_hold_asker(so);
  cos_msg_info_status.sequence = seq;
  cos_msg_info_status.minimum = 0xffff;
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  int e = peer_send_multi(lo, hi, b);
  if (e == 0 && mask != 0) e = peer_flush_multi(lo, hi);
  return e;
}

int rt_pfe_cos_add(const struct rt_cos_data *entry) { return rt_msg_cos_add(nullptr, entry); }
int rt_pfe_cos_delete(uint16_t id) { return rt_msg_cos_delete(nullptr, id); }

// ---- update slots ----

int cos_fabric_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *, void *owner) {
  return table_slot<struct cos_fabric_table>("cos_fabric_pfe_update", peer, op, owner, cos_msg_fabric_table_update);
}

// The scheduler policies reach the engines by their own statistics
// requests only.
int cos_policy_pfe_update(struct pfe_peer *, int, struct rts_ifstate *, void *) { return 1; }

int cos_red_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *, void *owner) {
  return table_slot<struct cos_tbl>("cos_red_pfe_update", peer, op, owner, cos_msg_red_drop_def);
}
int cos_rewrt_table_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *, void *owner) {
  return table_slot<struct cos_tbl>("cos_rewrt_table_pfe_update", peer, op, owner, cos_msg_rewrite_table);
}
int cos_class_table_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *, void *owner) {
  return table_slot<struct cos_tbl>("cos_class_table_pfe_update", peer, op, owner, cos_msg_class_table_update);
}
int cos_fragmap_table_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *, void *owner) {
  return table_slot<struct cos_tbl>("cos_fragmap_table_pfe_update", peer, op, owner, cos_msg_fragmap_table_update);
}
int cos_global_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *, void *owner) {
  return table_slot<struct cos_global>("cos_global_pfe_update", peer, op, owner, cos_msg_global_update);
}

int cos_rewrt_iflmap_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return map_slot("cos_rewrt_iflmap_pfe_update", peer, op, ifs, owner,
                  [&](const unit_place &at, uint16_t id, const cos_ifstate_snapshot &s, int action) {
                    return cos_msg_rewrite_table_assign(at.ifl_index, at.ifd_index, at.slot, id, s.type, s.proto,
                                                        action, peer);
                  });
}
int cos_class_iflmap_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return map_slot("cos_class_iflmap_pfe_update", peer, op, ifs, owner,
                  [&](const unit_place &at, uint16_t id, const cos_ifstate_snapshot &s, int action) {
                    if (s.type == COS_CLASS_CODE_TYPE)
                      return cos_msg_fixed_class(at.ifl_index, at.ifd_index, at.slot, id, action, peer);
                    return cos_msg_class_to_ifl(at.ifl_index, at.ifd_index, at.slot, id, s.type, action, peer);
                  });
}
int cos_fragmap_iflmap_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return map_slot("cos_fragmap_iflmap_pfe_update", peer, op, ifs, owner,
                  [&](const unit_place &at, uint16_t id, const cos_ifstate_snapshot &, int action) {
                    return cos_msg_fragmap_to_ifl(at.ifl_index, at.ifd_index, at.slot, id, action, peer);
                  });
}

int cos_policer_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return policer_slot("cos_policer_pfe_update", peer, op, ifs, owner, cos_msg_policer_to_ifl);
}
int cos_shaper_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return policer_slot("cos_shaper_pfe_update", peer, op, ifs, owner, cos_msg_shaper_to_ifl);
}

int rtcos_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  const struct rt_cos_data *entry = object_of<struct rt_cos_data>(owner, offsetof(struct rt_cos_data, rcd_ifstate));
  if (entry == nullptr && op != IFS_MSG_DEL) return 1;
  int result = 0;
  if (op == IFS_MSG_ADD)
    result = rt_msg_cos_add(peer, entry);
  else if (op == IFS_MSG_DEL)
    result = rt_msg_cos_delete(peer, rts_rtcos_index(ifs));
  rts_ifstate_log_consumer(peer_index(peer), &ifs->rts_ifs_ident, "%s: op %d error=%d", "rtcos_pfe_update", op,
                           result);
  return result == 0 ? 1 : 0;
}

// The backup engine keeps the route CoS records by the routes that use
// them: it is sent nothing, and only its replication state moves on.
int rtcos_re_update(struct pfe_peer *peer, int, struct rts_ifstate *ifs, void *) {
  if (peer_is_slave(peer)) rts_advance_slave_state(peer, ifs);
  return 1;
}

}  // extern "C"
