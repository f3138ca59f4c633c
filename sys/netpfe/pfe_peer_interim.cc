// Peers of the interface-state engine and the calls the routing socket
// makes of them.
// interim: the tests' own peers. A test peer here is a record in a
// listener slot bound to a client that its owner opened itself
// (pfe_test_peer_add).

#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_gencfg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socketvar.h"

namespace {

// Types the tests' peers use get a registry entry of their own, so that
// the lookups find them; the registered types keep theirs.
constexpr struct peertype_attr kTestTypeAttr = {0, 255};
uint32_t test_types;
int test_type_init(struct pfe_peer *) { return 0; }

struct pfe_peer *peer_new(uint32_t type, uint32_t index, uint32_t peer_class) {
  if (type >= PFE_PEER_NUM_TYPES) return nullptr;
  if (peertype_info[type].init == nullptr) {
    peertype_register(static_cast<int>(type), test_type_init, &kTestTypeAttr);
    test_types |= 1u << type;
  }
  // A free slot even when a peer of that type and index exists: the
  // newest one is what the lookups find.
  struct pfe_peer **entry = nullptr;
  for (struct pfe_peer *&e : pfe_listeners)
    if (e == nullptr) {
      entry = &e;
      break;
    }
  if (entry == nullptr) return nullptr;
  const uint32_t limit = pfe_type_max_index(type);
  if (index >= limit) return nullptr;
  if (pfe_peers[type] == nullptr)
    pfe_peers[type] = static_cast<struct pfe_peer **>(malloc(limit * sizeof(struct pfe_peer *), M_DEVBUF, M_WAITOK | M_ZERO));
  auto *p = static_cast<struct pfe_peer *>(malloc(sizeof(struct pfe_peer), M_DEVBUF, M_WAITOK | M_ZERO));
  p->peer_type = type;
  p->peer_index = index;
  p->peer_class = peer_class;
  p->peer_af = PFE_PEER_AF_NONE;
  p->peer_open = 1;
  p->peer_epoch = 1;
  p->peer_cp_counter = 1;
  p->peer_listener_index = static_cast<int32_t>(entry - pfe_listeners);
  p->peer_slot = 255;
  p->peer_state = PFE_MGMT_STATE_ONLINE;
  *entry = p;
  pfe_peers[type][index] = p;
  return p;
}

void peer_free(struct pfe_peer *p) {
  pfe_peer_clear_timeout(p);
  peer_drop_buffer(p);
  // A record the peer layer made opened its own client.
  if (!p->peer_open && p->peer_ifs_client != nullptr) rts_ifstate_client_close(p->peer_ifs_client);
  if (p->peer_remote != nullptr) free(p->peer_remote, M_SONAME);
  for (int i = 0; i < PFE_MAX_PEERS; i++)
    if (pfe_listeners[i] == p) pfe_listeners[i] = nullptr;
  if (p->peer_type < PFE_PEER_NUM_TYPES && pfe_peers[p->peer_type] != nullptr &&
      p->peer_index < pfe_type_max_index(p->peer_type) && pfe_peers[p->peer_type][p->peer_index] == p)
    pfe_peers[p->peer_type][p->peer_index] = nullptr;
  if (p == slave_peer) {
    slave_peer = nullptr;
    rts_clear_slave_has_seen();
  }
  free(p, M_DEVBUF);
}

// The commit points of a peer go with it, and so does what it held
// unacknowledged.
void commit_points_detach(struct pfe_peer *p) {
  rts_clear_periodic_ack_timer(p);
  if (p->peer_ifs_client != nullptr && (p->peer_ifs_client->rts_ifcl_flags & IFCL_FLAG_ACK))
    rts_ifstate_clear_client_ack(p->peer_ifs_client, nullptr, 0);
  rts_commit_proposal_ifstate_detach(p);
  rts_commit_ifstate_detach(p);
  rts_slave_ack_proposal_ifstate_detach(p);
  rts_slave_ack_commit_ifstate_detach(p);
}
}  // namespace

// ---- the stand-in's own controls ----

struct pfe_peer *pfe_test_peer_add(uint32_t type, uint32_t index, uint32_t peer_class, struct rts_ifcl *client) {
  struct pfe_peer *p = peer_new(type, index, peer_class);
  if (p == nullptr) return nullptr;
  p->peer_ifs_client = client;
  // What the peer's registration does for a backup engine.
  if (type == PFE_PEER_TYPE_SLAVE) slave_peer = p;
  return p;
}

void pfe_test_peer_remove(struct pfe_peer *peer) {
  if (peer == nullptr) return;
  commit_points_detach(peer);
  peer_free(peer);
}

void pfe_test_peers_reset(void) {
  for (struct pfe_peer *p : pfe_listeners)
    if (p != nullptr) pfe_test_peer_remove(p);
  slave_peer = nullptr;
  is_slave_peer_gres_ready = 0;
  for (int t = 0; t < PFE_PEER_NUM_TYPES; t++)
    if (test_types & (1u << t)) peertype_unregister(t);
  test_types = 0;
  pfe_test_opaque_query = nullptr;
  pfe_test_gencfg_stats = nullptr;
}
