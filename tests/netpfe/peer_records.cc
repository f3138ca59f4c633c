// Peer records built through the peer layer's own allocation, information
// and registration (see peer_records.h).

#include "peer_records.h"

#include <cstring>
#include <memory>
#include <unordered_map>

#include "kernel_names.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "platform/qrv_syscaps.h"
#include "sys/malloc.h"

namespace peer_records {
namespace {

// Types no module registered get a module of the cases: any index, no
// hooks, so that records of them attach and the lookups find them.
constexpr struct peertype_attr kCaseTypeAttr = {0, 255};
uint32_t case_types;
int case_type_init(struct pfe_peer *) { return 0; }
// Where each record was attached in its type's row: a case may change its
// type or index, or drop the type's module, before the record goes.
std::unordered_map<const struct pfe_peer *, struct pfe_peer **> row_entries;

void detach_commit_points(struct pfe_peer *p) {
  rts_clear_periodic_ack_timer(p);
  rts_commit_proposal_ifstate_detach(p);
  rts_commit_ifstate_detach(p);
  rts_slave_ack_proposal_ifstate_detach(p);
  rts_slave_ack_commit_ifstate_detach(p);
}

}  // namespace

struct pfe_peer *add(const spec &s) {
  if (s.type >= PFE_PEER_NUM_TYPES) return nullptr;
  // A peer reads the change queue: the engine and the peers' client types.
  if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  peer_init(nullptr);
  if (peertype_info[s.type].init == nullptr) {
    peertype_register(static_cast<int>(s.type), case_type_init, &kCaseTypeAttr);
    case_types |= 1u << s.type;
  }
  // A record without a connection is the socketless kind a backup engine
  // keeps for its master's engines.
  const int32_t replica = qrv_cap_p->replica;
  if (s.so == nullptr) qrv_cap_p->replica = 1;
  struct pfe_peer *p = pfe_peer_alloc(s.so, s.type, s.index, 0, 1);
  qrv_cap_p->replica = replica;
  if (p == nullptr) return nullptr;

  auto info = std::make_unique<struct pfe_msg_peer_info_rec>();
  info->pi_type = s.type;
  info->pi_index = s.index;
  info->pi_slot = s.slot;
  info->pi_class = s.cls;
  info->pi_session = s.session ? 1 : 0;
  info->pi_compressed_ack = s.compressed_ack ? 1 : 0;
  info->pi_pic_attached = s.pic_attached ? 1 : 0;
  memcpy(info->pi_rcv_table + PFE_RCV_IFSTATE_MASK, &s.interests, sizeof(s.interests));
  pfe_peer_update_peerinfo(p, info.get());
  const int error = pfe_peer_attach(p, s.type, s.index, info.get());
  if (error != 0) {
    remove(p);
    return nullptr;
  }
  row_entries[p] = &pfe_peers[s.type][s.index];
  if (s.ack && p->peer_ifs_client != nullptr) rts_ifstate_client_update_flags(p->peer_ifs_client, IFCL_FLAG_ACK, 0);
  p->peer_state = s.state;
  p->peer_tnp_addr = s.tnp_addr;
  return p;
}

void remove(struct pfe_peer *peer) {
  if (peer == nullptr) return;
  const int32_t slot = peer->peer_listener_index;
  // The connection is the case's to close.
  peer_drop_buffer(peer);
  peer->peer_so = nullptr;
  pfe_peer_close(peer, PFE_CLOSE_SOCKET);
  // The closed record stays in its slot for a reconnection: the cases give
  // the slot back.
  detach_commit_points(peer);
  if (slot >= 0 && slot < PFE_MAX_PEERS && pfe_listeners[slot] == peer) pfe_listeners[slot] = nullptr;
  if (const auto known = row_entries.find(peer); known != row_entries.end()) {
    if (*known->second == peer) *known->second = nullptr;
    row_entries.erase(known);
  }
  if (peer->peer_type < PFE_PEER_NUM_TYPES && pfe_peers[peer->peer_type] != nullptr &&
      peer->peer_index < pfe_type_max_index(peer->peer_type) && pfe_peers[peer->peer_type][peer->peer_index] == peer)
    pfe_peers[peer->peer_type][peer->peer_index] = nullptr;
  if (slave_peer == peer) slave_peer = nullptr;
  kern_free(peer, M_DEVBUF);
}

void reset() {
  for (struct pfe_peer *p : pfe_listeners)
    if (p != nullptr) remove(p);
  // With every record gone the type rows hold nothing: they go too, and
  // the next attach makes each at its type's limit then.
  for (struct pfe_peer **&row : pfe_peers) {
    if (row != nullptr) kern_free(row, M_DEVBUF);
    row = nullptr;
  }
  row_entries.clear();
  slave_peer = nullptr;
  is_slave_peer_gres_ready = 0;
  for (int t = 0; t < PFE_PEER_NUM_TYPES; t++)
    if (case_types & (1u << t)) peertype_unregister(t);
  case_types = 0;
}

}  // namespace peer_records
