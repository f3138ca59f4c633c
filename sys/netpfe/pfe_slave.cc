// The backup routing engine as a peer, seen from both sides.
//
// On the master the backup is the one type-7 peer, `slave_peer`. It is kept
// a step ahead of the forwarding engines, and it counts as ready for a
// graceful switchover only while no engine's commit proposal carries the
// not-ready mark; re-queued proposals for it are paced by its token bucket.
//
// On the backup, socketless slave peers stand for the master's forwarding
// engines. Each one walks the replicated chain up to its engine's commit
// marker and applies the few object types the slave vector names, so that
// after a switchover this engine knows what every forwarding engine holds.

#include "netpfe/pfe_peer.h"
#include "netpfe/re_update.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_prefix.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/peer_slave_tokens.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_commit.h"
#include "nettnp/rdp.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Holds the pointer to the backup peer and the readiness values that the functions and sysctls
// below share. On the master, `slave_check_set_gres_ready` compares the engines' proposals with
// the backup's ack record and moves the mark and the flag together, while `peer_cp_enqueue` puts
// proposals back in the queue. On the backup, `peer_alloc_slave` sets up a peer and
// `peer_slave_work` loops for it, with `peer_slave_sweep` feeding each record through the slave
// vector until the commit marker comes up.
struct pfe_peer *slave_peer;
int is_slave_peer_gres_ready;
int issu_switchover_ready;

// Slots by ifstate type; the backup applies only units, families, routes
// and next hops.
peer_update_fn *const pfe_slave_update_vector[PEER_UPDATE_VECTOR_SLOTS] = {
    nullptr, ifl_slave_re_update, iff_slave_re_update, nullptr, nullptr, rt_slave_re_update, rnh_slave_re_update,
};

namespace {

constexpr int kProxySleepPri = 88;

// Null both without a backup peer and while that peer has no ack record, so callers need only one
// test.
struct rts_ifstate *slave_ack_record() { return slave_peer != nullptr ? slave_peer->peer_slave_ack_cp : nullptr; }

bool marked_not_ready(struct rts_ifstate *proposal) {
  return (rts_commit_proposal_flags(proposal) & RTS_CP_NOT_GRES_READY) != 0;
}

// Rewrites the flags with just this one bit changed; the proposal's other flags are kept.
void set_not_ready_mark(struct rts_ifstate *proposal, bool on) {
  const uint8_t f = rts_commit_proposal_flags(proposal);
  rts_commit_proposal_set_flags(proposal, on ? f | RTS_CP_NOT_GRES_READY : f & ~RTS_CP_NOT_GRES_READY);
}

// A proposal of another listener peer is marked not ready.
bool some_engine_not_ready() {
  // An engine without a pending proposal does not count as not ready. The backup's own entry is
  // skipped, since its mark is the result of this test and would otherwise hold itself on.
  for (int i = 0; i < max_peer_listeners && i < PFE_MAX_PEERS; i++) {
    struct pfe_peer *p = pfe_listeners[i];
    if (p != nullptr && p != slave_peer && p->peer_cp != nullptr && marked_not_ready(p->peer_cp)) return true;
  }
  return false;
}

}  // namespace

// ---- the backup peer on the master ----

void *get_slave_peer(void) { return slave_peer; }

int slave_peer_exists(void) { return slave_peer != nullptr; }

int peer_is_slave(struct pfe_peer *peer) { return peer != nullptr && peer == slave_peer; }

int pfe_peer_ifclient_is_slave(struct rts_ifcl *client) {
  return slave_peer != nullptr && client != nullptr && slave_peer->peer_ifs_client == client;
}

int slave_peer_compressed_ack(void) { return slave_peer != nullptr && slave_peer->peer_compressed_ack != 0; }

// Forgets the peer without freeing it. Pointer and flag are both reset before
// `qrv_update_system_state` runs, so that call finds no backup and no readiness.
void clear_slave_peer(void) {
  kern_log(LOG_INFO, "clearing slave peer\n");
  slave_peer = nullptr;
  is_slave_peer_gres_ready = 0;
  qrv_update_system_state();
}

// Keeps the low byte only: 1 stays 1, while 256 becomes 0.
void update_slave_peer_gres_status(int ready) { is_slave_peer_gres_ready = ready & 0xff; }

void slave_check_set_gres_ready(void) {
  if (slave_peer == nullptr) return;
  struct rts_ifstate *ack = slave_ack_record();
  if (some_engine_not_ready()) {
    // An ack record that already carries the mark ends the call here, so the change to not ready
    // is logged once and not on every check.
    if (ack == nullptr || marked_not_ready(ack)) return;
    set_not_ready_mark(ack, true);
    is_slave_peer_gres_ready = 0;
    kern_log(LOG_INFO, "Slave is not ready for GRES\n");
    return;
  }
  // Without an ack record there is nothing to carry the mark, so the flag keeps its earlier value.
  if (ack == nullptr) return;
  set_not_ready_mark(ack, false);
  is_slave_peer_gres_ready = 1;
  kern_log(LOG_INFO, "Slave is ready for GRES\n");
}

int is_peer_reconnect_ready(struct pfe_peer *peer) { return peer != nullptr && !peer->peer_not_reconnect_ready; }

// With `all`, the other engines' proposals are reinserted first and the backup's follows without a
// rate check. Without it, only the backup's is reinserted, and only while `ifs_slave_ack_overrate`
// allows.
void peer_cp_enqueue(int all) {
  if (all)
    for (int i = 0; i < max_peer_listeners && i < PFE_MAX_PEERS; i++) {
      struct pfe_peer *p = pfe_listeners[i];
      if (p != nullptr && p != slave_peer && p->peer_cp != nullptr) (void)rts_commit_proposal_request_reinsert(p);
    }
  if (slave_peer == nullptr) return;
  if (!all && ifs_slave_ack_overrate(slave_peer)) return;
  // The token bucket is charged only when the reinsert reports success, so a call that queued
  // nothing does not use up the rate.
  if (rts_commit_proposal_request_reinsert(slave_peer)) ifs_slave_token_update(slave_peer);
}

// Looks in the routing engine class's vector, which the master uses to update the backup, and not
// in `pfe_slave_update_vector`. The type is checked against both limits before it indexes the
// table.
int slave_update_vector_exists_for_ifstate(uint8_t type) {
  peer_update_fn *const *re = peer_update_vectors[PFE_PEER_CLASS_RE];
  return re != nullptr && type < ifstate_num_types && type < PEER_UPDATE_VECTOR_SLOTS && re[type] != nullptr;
}

// ---- slave peers on the backup ----

peer_update_fn *peer_get_slave_update_vector(uint32_t type) {
  return type < ifstate_num_types && type < PEER_UPDATE_VECTOR_SLOTS ? pfe_slave_update_vector[type] : nullptr;
}

void peer_slave_update(struct pfe_peer *peer, struct rts_ifstate *change) {
  peer_update_fn *routine = peer_get_slave_update_vector(change->rts_ifs_ident.type);
  if (routine == nullptr) return;
  // The op depends on the record and on this peer's client; 0 means there is nothing to apply for
  // this client.
  const int op = rts_ifsops_to_op(change, peer->peer_ifs_client);
  if (op != 0) (void)routine(peer, op, change, change->rts_ifs_ptr);
}

// Applies and disposes of records one at a time until the commit marker is next. The marker itself
// is left in place for the caller. It must lie ahead of the client in the chain, because running
// off the end panics.
void peer_slave_sweep(struct pfe_peer *peer) {
  struct rts_ifcl *client = peer->peer_ifs_client;
  if (client == nullptr || peer->peer_cm == nullptr) return;
  for (;;) {
    struct rts_ifstate *change = rts_ifstate_get_next(client);
    if (change == nullptr) panic("%s: reached end of ifstate chain\n", "peer_slave_sweep");
    if (change == peer->peer_cm) return;
    rts_ifstate_log_consumer(peer->peer_listener_index, &change->rts_ifs_ident, "Dispose on slave");
    peer_slave_update(peer, change);
    // Disposed of only after the update, which works out its op from this client's view of the
    // record.
    rts_ifstate_dispose(change, client);
  }
}

// Body of the proxy thread. It sweeps before it sleeps, so work already waiting at the start needs
// no wakeup. The sleep has no timeout, so anything that changes the marker, the proposal or the
// close mark has to wake `peer_proxy_td` to be noticed.
void peer_slave_work(struct pfe_peer *peer) {
  for (;;) {
    if (peer->peer_cm != nullptr && rts_ifstate_get_next(peer->peer_ifs_client) != peer->peer_cm)
      peer_slave_sweep(peer);
    (void)tsleep(peer->peer_proxy_td, kProxySleepPri, "proxy_slave_work", 0);
    peer->peer_socket_close_req = 0;
    if (pfe_peer_take_close_mark(peer)) {
      pfe_peer_close(peer, peer->peer_close_reason);
      return;
    }
    // Leaves the loop without closing the peer, once its proposal is gone or this engine has
    // become master.
    if (peer->peer_cp == nullptr || pfe_engine_is_master()) return;
  }
}

// Builds a peer with no socket from the values the caller passes in. Mode 2 alone turns off the
// last argument of `pfe_peer_alloc`. The caller's receive table is stored as the announced one,
// while the peer's own table starts out cleared.
int peer_alloc_slave(uint32_t type, uint32_t index, uint32_t addr, uint32_t slot, uint32_t peer_class,
                     uint32_t time_mark, const uint8_t *rcv_table, uint32_t mode) {
  static const char kFn[] = "peer_alloc_slave";
  struct pfe_peer *peer = pfe_peer_alloc(nullptr, type, index, addr, mode != 2);
  if (peer == nullptr) {
    kern_log(LOG_ERR, "%s Error allocating peer type %d index %d\n", kFn, type, index);
    return ENOMEM;
  }
  peer->peer_type = type;
  peer->peer_index = index;
  peer->peer_slot = slot;
  peer->peer_class = peer_class;
  peer->peer_time_mark = static_cast<int32_t>(time_mark);
  pfe_peer_msg_type_rcv_clear(peer->peer_rcv_table);
  pfe_peer_msg_type_rcv_copy(rcv_table, peer->peer_rcv_table_announced);
  peer_ifstate_register(peer);
  pfe_peer_msg_type_rcv_update();
  // Attached last, when identity, tables and ifstate client are already in place.
  if (int error = pfe_peer_attach(peer, type, index, nullptr)) {
    kern_log(LOG_ERR, "%s Error attaching peer type %d index %d tnp %d\n", kFn, type, index, addr);
    return error;
  }
  return 0;
}

// ---- settings ----

namespace {

int sysctl_slave_re_switchover_ready(SYSCTL_HANDLER_ARGS) {
  // Worked out afresh on each read; the handler gets a local copy, so there is no stored value to
  // go stale.
  int ready = slave_peer != nullptr && slave_peer->peer_state == PFE_MGMT_STATE_ONLINE;
  return sysctl_handle_int(oidp, &ready, 0, req);
}

int sysctl_is_slave_peer_gres_ready(SYSCTL_HANDLER_ARGS) {
  int value = is_slave_peer_gres_ready;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  // A null `newptr` marks a plain read, which any engine may do.
  if (error != 0 || req->newptr == nullptr) return error;
  // On the master the flag is computed by `slave_check_set_gres_ready`, so writing it is refused
  // there.
  if (pfe_engine_is_master()) return EPERM;
  is_slave_peer_gres_ready = value;
  return 0;
}

int sysctl_issu_switchover_ready(SYSCTL_HANDLER_ARGS) {
  // The stored value is reported only while the replication socket exists: after writing 1, a read
  // gives 0 until `replication_sock` is set.
  int value = issu_switchover_ready != 0 && replication_sock != nullptr;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  issu_switchover_ready = value;
  return 0;
}

}  // namespace

SYSCTL_DECL(_net_pfe);
SYSCTL_DECL(_hw_re);
SYSCTL_PROC(_net_pfe, OID_AUTO, slave_re_switchover_ready, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
            sysctl_slave_re_switchover_ready, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, is_slave_peer_gres_ready, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_is_slave_peer_gres_ready, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, issu_switchover_ready, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_issu_switchover_ready, "I", "Switchover ready for backup plane in ISSU window");
