// Bridge domains, interface bridge domains and spanning-tree forwarding
// states towards the forwarding engines and service cards: the slots that
// send each change, zero-filled and big-endian, and the handlers of what
// the engines answer (spanning-tree acknowledgements of epoch clears and
// blocking; bridge-domain replies, which need nothing).

#include "netpfe/bd_pfe_msg.h"

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_stp.h"
#include "netvpls/stp_idx.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

namespace {

constexpr int kStpMajor = 31, kBdMajor = 36;
constexpr int kStpState = 1, kBdMsg = 1, kIfbdMsg = 2;
constexpr uint32_t kBdLen = 424, kIfbdLen = 40, kStpLen = 8;
constexpr int kAnySlot = 255;
constexpr uint32_t kBdInfoIndex = 128;  // the domain's index in its record's info
constexpr int kIfbdInfoLen = 16;

// Option bits of an interface bridge domain's masks.
constexpr uint32_t kOptMacLimit = 0x1, kOptStp = 0x4, kOptSeq = 0x8, kOptSetting4 = 0x10;

void put16(uint8_t *p, uint16_t v) { unaligned::wr16(p, htons(v)); }
void put32(uint8_t *p, uint32_t v) { unaligned::wr32(p, htonl(v)); }
uint16_t get16(const uint8_t *p) { return ntohs(unaligned::rd16(p)); }

template <typename T>
T *object_of(void *owner, size_t offset) {
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<T *>(static_cast<char *>(owner) - offset);
}

struct ifs_ident *ident_of(struct rts_ifstate *ifs) { return ifs != nullptr ? &ifs->rts_ifs_ident : nullptr; }

// The steps every bridging slot shares: the interest check, the message,
// its fill and the send. `logs` gates the failure lines.
template <typename Fill>
int send_object(struct pfe_peer *peer, const char *who, int major, int subtype, uint32_t len, int op, bool logs,
                Fill fill) {
  if (!peer_need_send(peer, major, subtype, kAnySlot, 0, 0)) {
    if (logs) kern_log(LOG_ERR, "%s Could'nt allocate ipc space!\n", who);
    return 0;
  }
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, major, subtype, static_cast<int>(len)));
  if (b == nullptr) {
    if (logs) kern_log(LOG_ERR, "%s Could'nt allocate ipc space!\n", who);
    return 0;
  }
  memset(b, 0, len);
  fill(b);
  if (int e = peer_send(peer, b); e != 0) {
    if (logs) kern_log(LOG_ERR, "%s: For peer %d sending %d returns %d\n", who, peer_index(peer), op, e);
    return 0;
  }
  return 1;
}

const char *stp_msg_name(uint32_t subtype) {
  static constexpr const char *kNames[] = {"ForwardingState", "EpochClear",    "SyncComplete",
                                           "LastEpochClear",  "BlockComplete", "PfeState"};
  return subtype >= 1 && subtype <= 6 ? kNames[subtype - 1] : "";
}

}  // namespace

extern "C" {

int bd_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static constexpr const char kWho[] = "bd_pfe_update";
  if (bd_kern_log) kern_log(LOG_INFO, "%s Entered for peer %d\n", kWho, peer != nullptr ? peer_index(peer) : 0);
  const struct bridge_domain *bd = nullptr;
  uint16_t index = 0;
  if (op == IFS_MSG_DEL) {
    uint8_t info[RTS_BD_INFO_LEN] = {};
    if (ifs != nullptr && rts_ifstate_info(ifs, info) > static_cast<int>(kBdInfoIndex + 1))
      memcpy(&index, info + kBdInfoIndex, 2);
  } else {
    bd = object_of<const struct bridge_domain>(owner, offsetof(struct bridge_domain, bd_ifstate));
    if (bd == nullptr) {
      kern_log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) bridge domain object not found\n", kWho, owner,
               static_cast<void *>(ident_of(ifs)), op);
      return 1;
    }
    index = bd->bd_index;
  }
  const int sent = send_object(peer, kWho, kBdMajor, kBdMsg, kBdLen, op, true, [&](uint8_t *b) {
    b[0] = static_cast<uint8_t>(op);
    put16(b + 2, index);
    if (bd == nullptr) return;
    put16(b + 4, bd->bd_rtb_id);
    put16(b + 6, bd->bd_vtag.bv_outer);
    put16(b + 8, bd->bd_vtag.bv_inner);
    put16(b + 10, bd->bd_vtag.bv_rest[0]);
    put16(b + 12, bd->bd_vtag.bv_rest[1]);
    put16(b + 14, bd->bd_seq);
    put16(b + 16, bd->bd_state_flags);
    put16(b + 18, bd->bd_cfg_flags);
    put32(b + 20, bd->bd_max_l2addr);
    put32(b + 24, bd->bd_route_hold_time);
    for (int i = 0; i < BD_NFILTERS; i++) put16(b + 28 + 2 * i, bd->bd_filter_index[i]);
    strlcpy(reinterpret_cast<char *>(b + 40), bd->bd_descr, BD_DESCRSIZ);
  });
  rts_ifstate_log_consumer(peer_index(peer), ident_of(ifs), "%s: op %d", kWho, op);
  return sent;
}

int ifbd_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static constexpr const char kWho[] = "ifbd_pfe_update";
  const bool logs = ifbd_kernel_loglevel_debug != 0;
  if (logs) kern_log(LOG_DEBUG, "%s: Entered for peer %d\n", kWho, peer != nullptr ? peer_index(peer) : 0);
  const ifbd_t *o = nullptr;
  uint8_t info[kIfbdInfoLen] = {};
  if (op == IFS_MSG_DEL) {
    if (ifs != nullptr) (void)rts_ifstate_info(ifs, info);
  } else {
    o = object_of<const ifbd_t>(owner, offsetof(ifbd_t, ifs));
    if (o == nullptr) {
      if (logs)
        kern_log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) ifbd object not found\n", kWho, owner,
                 static_cast<void *>(ident_of(ifs)), op);
      return 1;
    }
  }
  const int sent = send_object(peer, kWho, kBdMajor, kIfbdMsg, kIfbdLen, op, logs, [&](uint8_t *b) {
    b[36] = static_cast<uint8_t>(op);
    if (o == nullptr) {
      // generation, domain index, unit index and VLAN as the record kept them
      uint32_t gen, ifl;
      uint16_t bd, vlan;
      memcpy(&gen, info, 4);
      memcpy(&bd, info + 4, 2);
      memcpy(&ifl, info + 8, 4);
      memcpy(&vlan, info + 12, 2);
      put16(b + 2, bd);
      put32(b + 24, gen);
      put32(b + 28, ifl);
      put16(b + 32, vlan);
      return;
    }
    const struct vpls_iff_aux *aux = o->aux != nullptr ? o->aux : vpls_iff_aux_table(o->key.ifl);
    uint32_t set = 0, dflt = 0;
    auto option = [&](uint32_t bit, bool own) { (own ? set : dflt) |= bit; };
    const bool own_seq = o->bflags & IFBD_F_SEQ, own_mac = o->bflags & IFBD_F_SETTING1,
               own_stp = o->bflags & IFBD_F_STP, own_s4 = o->bflags & IFBD_F_SETTING4;
    option(kOptSeq, own_seq);
    option(kOptMacLimit, own_mac);
    option(kOptStp, own_stp);
    option(kOptSetting4, own_s4);
    put16(b, own_seq ? o->seq : 0);
    put16(b + 2, o->key.bd_index);
    put16(b + 4, 0xffff);
    put16(b + 6, o->flags);
    put32(b + 8, set);
    put32(b + 12, dflt);
    put32(b + 16, own_mac ? o->setting1 : (aux != nullptr ? aux->setting1 : 0));
    put16(b + 20, own_stp ? o->stp_index : (aux != nullptr ? aux->stp_index : 0));
    put32(b + 24, o->generation);
    put32(b + 28, o->key.ifl);
    put16(b + 32, o->vlan);
    memcpy(b + 34, &o->key.pad, 2);
    b[37] = own_s4 ? o->setting4 : 0;
  });
  rts_ifstate_log_consumer(peer_index(peer), ident_of(ifs), "%s: op %d", kWho, op);
  return sent;
}

int stp_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static constexpr const char kWho[] = "stp_pfe_update";
  if (stp_kernel_debug) kern_log(LOG_INFO, "%s Entered for peer %d\n", kWho, peer != nullptr ? peer_index(peer) : 0);
  const struct stp_entry *e = nullptr;
  uint16_t index = 0;
  if (op == IFS_MSG_DEL) {
    const uint16_t *saved = ifs != nullptr ? rts_stp_ifstate_saved_index(ifs) : nullptr;
    if (saved != nullptr) index = *saved;
  } else {
    e = object_of<const struct stp_entry>(owner, offsetof(struct stp_entry, ifs));
    if (e == nullptr) {
      kern_log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) stp_forw_state not found\n", kWho, owner,
               static_cast<void *>(ident_of(ifs)), op);
      return 1;
    }
    index = e->index;
  }
  const int sent = send_object(peer, kWho, kStpMajor, kStpState, kStpLen, op, true, [&](uint8_t *b) {
    put16(b, index);
    b[2] = static_cast<uint8_t>(op);
    if (e == nullptr) return;
    b[3] = e->state;
    b[4] = e->action;
    b[5] = e->epoch;
    b[6] = e->hw_learn_disabled;
    b[7] = static_cast<uint8_t>(e->seq);
  });
  rts_ifstate_log_consumer(peer_index(peer), ident_of(ifs), "%s: op %d", kWho, op);
  return sent;
}

// ---- replies ----

int stp_handle_pfe_state_msg(struct ipc_msg_hdr *msg, int index) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(msg + 1);
  const char *name = stp_msg_name(msg->subtype);
  if (msg->length < 2) {
    kern_log(LOG_ERR, "STP: STP IPC op %u (%s) peer with index %d inst %d expect %d got %d\n", msg->subtype, name,
             index, 0, 2, msg->length);
    return 0;
  }
  const uint16_t n = get16(b);
  const uint32_t expect = 8u * n + 2u;
  if (msg->length != expect) {
    kern_log(LOG_ERR, "STP: STP IPC op %u (%s) peer with index %d inst %d expect %d got %d\n", msg->subtype, name,
             index, n, static_cast<int>(expect), msg->length);
    return 0;
  }
  struct pfe_peer *peer = pfe_listener_index_to_peer(index);
  if (peer == nullptr) {
    kern_log(LOG_ERR, "STP: STP IPC op %u (%s) no peer with index %d\n", msg->subtype, name, index);
    return 0;
  }
  if (stp_kernel_debug) kern_log(LOG_INFO, "STP: STP IPC op %u (%s) %d instances\n", msg->subtype, name, n);
  for (uint16_t i = 0; i < n; i++) {
    const uint8_t *r = b + 2 + 8 * i;
    const uint16_t stp = get16(r), flags = get16(r + 2);
    const uint8_t from = r[4], to = r[5], seq = r[6];
    if (stp_kernel_debug)
      kern_log(LOG_INFO,
               "STP: STP IPC PFE STATE STP index %d flags 0x%x from epoch %d to epoch %d seq %d peer index %d \n", stp,
               flags, from, to, seq, index);
    if (flags & 0x1) stp_handle_epoch_clear(peer->peer_ifs_client, stp, from, to);
    if (flags & 0x4) stp_handle_latest_clear_epoch_msg(peer->peer_ifs_client, stp, to);
    if (flags & 0x8) stp_handle_block_complete_msg(peer->peer_ifs_client, stp, seq);
  }
  return 0;
}

int stp_pfe_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->type != kStpMajor) return EOPNOTSUPP;
  const char *name = stp_msg_name(msg->subtype);
  if (msg->error != 0) {
    kern_log(LOG_ALERT, "STP: STP IPC op %u (%s) failed, err %u (%s)\n", msg->subtype, name, msg->error,
             pfe_ipc_get_error_string(msg->error));
    return 0;
  }
  const uint8_t *b = reinterpret_cast<const uint8_t *>(msg + 1);
  // Each acknowledgement's fields: the index, then one or two bytes.
  const uint32_t need = msg->subtype == 5 ? 3 : 4;
  switch (msg->subtype) {
    case 2:
    case 4:
    case 5: {
      // A reply shorter than its fields is refused, as a wrong PfeState is.
      if (msg->length < need) {
        kern_log(LOG_ERR, "STP: STP IPC op %u (%s) peer with index %d inst %d expect %d got %d\n", msg->subtype, name,
                 index, 1, static_cast<int>(need), msg->length);
        return EINVAL;
      }
      const uint16_t stp = get16(b);
      struct pfe_peer *peer = pfe_listener_index_to_peer(index);
      if (peer == nullptr) {
        kern_log(LOG_ERR, "STP: STP IPC op %u (%s) no peer with index %d\n", msg->subtype, name, index);
        return 0;
      }
      if (msg->subtype == 2) {
        if (stp_kernel_debug)
          kern_log(LOG_INFO, "STP: STP IPC op %u (%s) STP index %d from epoch %d to epoch %d peer index %d \n",
                   msg->subtype, name, stp, b[2], b[3], index);
        stp_handle_epoch_clear(peer->peer_ifs_client, stp, b[2], b[3]);
      } else if (msg->subtype == 4) {
        if (stp_kernel_debug)
          kern_log(LOG_INFO, "STP: STP IPC op %u (%s) STP index %d from epoch %d to epoch %d peer index %d \n",
                   msg->subtype, name, stp, b[2], b[3], index);
        stp_handle_latest_clear_epoch_msg(peer->peer_ifs_client, stp, b[3]);
      } else {
        if (stp_kernel_debug) kern_log(LOG_INFO, "STP: STP IPC op %u (%s) STP index %d : Ack seq %d\n", msg->subtype,
                                       name, stp, b[2]);
        stp_handle_block_complete_msg(peer->peer_ifs_client, stp, b[2]);
      }
      return 0;
    }
    case 6: return stp_handle_pfe_state_msg(msg, index);
    default:
      kern_log(LOG_ERR, "stp_pfe_msg_handler: Unexpected message %d\n", msg->subtype);
      return 0;
  }
}

int bd_pfe_msg_handler(struct ipc_msg_hdr *, int) { return 0; }

int ifbd_pfe_msg_handler(struct ipc_msg_hdr *, int) { return 0; }

}  // extern "C"
