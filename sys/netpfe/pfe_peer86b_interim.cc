// interim: statistics replies, the relay to the master chassis, the asynchronous query service, acknowledgement marking, the substructure updates of a peer's client, socketless peers and the backup engine's sweep and readiness are not written yet; these record their calls
// Stand-ins for the parts of the peer layer the control-message handlers
// and the commit points call: the handlers record what they were given and
// answer what a test set; a socketless peer is a stand-in peer with an
// open client; close marks and readiness are recorded.

#include "netpfe/pfe_peer86b_interim.h"

#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/errno.h"
#include "sys/libkern.h"

struct pfe_peer86b_call pfe_peer86b_calls[PFE_PEER86B_CALLS];
int pfe_peer86b_ncalls;
int pfe_peer86b_result;

namespace {
void record(const char *what, int subtype, int index, int arg) {
  if (pfe_peer86b_ncalls < PFE_PEER86B_CALLS) pfe_peer86b_calls[pfe_peer86b_ncalls++] = {what, subtype, index, arg};
}
int handled(const char *what, struct ipc_msg_hdr *msg, int index) {
  record(what, msg->subtype, index, msg->length);
  return pfe_peer86b_result;
}
}  // namespace

__attribute__((weak)) int pfe_stats_msg_handler(struct ipc_msg_hdr *msg, int index) {
  return handled("pfe_stats_msg_handler", msg, index);
}
__attribute__((weak)) int async_opaque_pfe_msg_reply_handler(struct ipc_msg_hdr *msg, int index) {
  return handled("async_opaque_pfe_msg_reply_handler", msg, index);
}

__attribute__((weak)) void peer_set_ack_required(struct pfe_peer *peer) {
  if (pfe_new_ack_method == 0 && qrv_cap_p->has_replicas) record("peer_set_ack_required", 0, peer->peer_listener_index, 0);
}

__attribute__((weak)) int peer_ifs_substruct_update(struct pfe_peer *peer, struct rts_ifstate *ifs, uint8_t kind,
                                                    rts_ifs_subs_send_t *send) {
  if (peer->peer_ifs_client == nullptr) return 0;
  return rts_ifstate_substruct_update(peer->peer_ifs_client, peer, ifs, kind, send);
}

__attribute__((weak)) int peer_alloc_slave(uint32_t type, uint32_t index, uint32_t addr, uint32_t slot,
                                           uint32_t peer_class, uint32_t time_mark, const uint8_t *rcv_table,
                                           uint32_t mode) {
  struct pfe_peer *p = pfe_peer_lookup(type, index);
  if (p == nullptr && (p = pfe_test_peer_add(type, index, peer_class, nullptr)) == nullptr) return ENOMEM;
  p->peer_pseudo = 1;
  p->peer_so = nullptr;
  p->peer_state = PFE_MGMT_STATE_VALID;
  p->peer_tnp_addr = addr;
  p->peer_slot = slot;
  p->peer_class = peer_class;
  p->peer_ident3 = slot;
  p->peer_attr = time_mark;
  p->peer_af = mode;
  memset(p->peer_rcv_table, 0, PFE_PEER_RCV_TABLE_LEN);
  memcpy(p->peer_rcv_table_announced, rcv_table, PFE_PEER_RCV_TABLE_LEN);
  if (p->peer_ifs_client == nullptr &&
      rts_ifstate_client_open(&p->peer_ifs_client, IFSTATE_CLIENT_PFE_PEER, (1ull << RTS_IFSTATE_NUM_TYPES) - 1, 0,
                              0, qrv_cap_p->gres_backup != 0, "pseudo") != 0)
    return EAGAIN;
  return 0;
}

__attribute__((weak)) void peer_slave_sweep(struct pfe_peer *peer) {
  record("peer_slave_sweep", 0, peer->peer_listener_index, 0);
}

__attribute__((weak)) void clear_slave_peer(void) { record("clear_slave_peer", 0, 0, 0); }

__attribute__((weak)) void update_slave_peer_gres_status(int ready) {
  record("update_slave_peer_gres_status", 0, 0, ready);
}

// interim: the backup engine's update vector, which names each record it sends by a cookie, is not written yet; no cookie names a record
__attribute__((weak)) void *rts_slave_ack_record_of_cookie(uint32_t) { return nullptr; }

int pfe_peer86b_called(const char *what, int arg) {
  int n = 0;
  for (int i = 0; i < pfe_peer86b_ncalls; i++)
    n += strcmp(pfe_peer86b_calls[i].what, what) == 0 && (arg < 0 || pfe_peer86b_calls[i].arg == arg);
  return n;
}

void pfe_peer86b_reset(void) {
  memset(pfe_peer86b_calls, 0, sizeof pfe_peer86b_calls);
  pfe_peer86b_ncalls = 0;
  pfe_peer86b_result = 0;
}
