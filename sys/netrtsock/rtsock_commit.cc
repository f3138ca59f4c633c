// Commit points of acknowledging peers. Each peer owns a commit marker at
// the point it last confirmed and a commit proposal that is placed at the
// chain tail and read like any other record; the peer's acknowledgement of
// the proposal releases everything between the two in one walk, and the
// marker moves behind the proposal. The backup routing engine either
// acknowledges records one by one (the seen flags and its acknowledgement
// pointer, which keep forwarding engines behind it) or through its own
// marker/proposal pairs. On a backup engine the master's peers are
// mirrored as pseudo peers whose commit points type-49 messages move.

#include "netrtsock/rtsock_commit.h"

#include "idl/commit_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Both settings are rates per second, turned into a delay of hz / setting ticks when a peer's
// timer is armed. A new value therefore counts from the next arming on and does not alter a timer
// already running.
int ifs_commit_pfe_frequency = 10;
int ifs_commit_backupre_frequency = 50;

SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_net_pfe, OID_AUTO, ifs_commit_pfe_frequency, CTLFLAG_RW, &ifs_commit_pfe_frequency, 0,
           "PFE ifstate commit frequency");
SYSCTL_INT(_net_pfe, OID_AUTO, ifs_commit_backupre_frequency, CTLFLAG_RW, &ifs_commit_backupre_frequency, 0,
           "Backup RE ifstate commit frequency");

namespace {

// core has to be first, because cm_of() and commit_free() use the bare record pointer for the
// whole allocation. backup_ack tells the backup engine's second pair from the ordinary one. On
// 32-bit builds the last four fields take 13 bytes and 3 of padding, which with a 60-byte core
// makes 76.
struct marker_rec {
  struct rts_ifstate core;
  uint32_t ptype;
  uint32_t pidx;
  uint32_t seq;
  uint8_t backup_ack;
};

// seq sits behind the two byte fields here but before backup_ack in marker_rec. The records have
// equal size and different layouts, so each may be read only through its own cast helper.
struct proposal_rec {
  struct rts_ifstate core;
  uint32_t ptype;
  uint32_t pidx;
  uint8_t backup_ack;
  uint8_t flags;
  uint32_t seq;
};

#if !defined(__LP64__)
static_assert(sizeof(marker_rec) == 76 && sizeof(proposal_rec) == 76);
#endif

marker_rec *cm_of(struct rts_ifstate *ifs) { return reinterpret_cast<marker_rec *>(ifs); }
proposal_rec *cp_of(struct rts_ifstate *ifs) { return reinterpret_cast<proposal_rec *>(ifs); }

// rts_ifs_prev doubles as the membership mark: it must be non-null in a linked record, the first
// one included, and null once the record is unlinked. Proposals leave and rejoin the chain while
// staying allocated, so a non-null pointer alone does not mean that a record is queued.
bool on_chain(const struct rts_ifstate *ifs) { return ifs != nullptr && ifs->rts_ifs_prev != nullptr; }
bool is_commit_record(const struct rts_ifstate *ifs) {
  return ifs->rts_ifs_ident.type == IFS_TYPE_COMMIT || ifs->rts_ifs_ident.type == IFS_TYPE_COMMIT_PROPOSAL;
}
// Client ids must stay below 64, the width of the masks. Id 3 owns bit 0x8 in the add, change and
// delete masks alike.
uint64_t bit_of(const struct rts_ifcl *cl) { return 1ull << cl->rts_ifcl_id; }

bool is_master() { return qrv_cap_p->sys_master || qrv_cap_p->lcc_master; }
bool commit_flag() { return qrv_cap_p->has_replicas != 0; }

void trace(int pri, const char *fmt, ...) __printflike(2, 3);
void trace(int pri, const char *fmt, ...) {
  if (!rts_ifstate_trace_enabled) return;
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  kern_log(pri, "%s", buf);
}

void stamp(struct rts_ifstate *ifs) {
  ifs->rts_ifs_ident.pid = static_cast<uint32_t>(rts_ifstate_sender_pid());
  ifs->rts_ifs_ident.rtsid = rts_ifstate_sender_rtsid();
}

void commit_free(struct rts_ifstate *ifs) { free(ifs, M_IFSTATE); }

int marker_info(struct rts_ifstate **, struct ifs_ident *ident, void *out) {
  if (out != nullptr) {
    marker_rec *r = cm_of(rts_ifstate_of(ident));
    uint32_t w[3] = {r->ptype, r->pidx, r->seq};
    memcpy(out, w, sizeof w);
  }
  return 12;
}

// The 16 bytes hold the peer type at 0, its index at 4, the flags at 8 and the sequence at 12.
// Bytes 9 to 11 are padding and stay zero from the memset.
int proposal_info(struct rts_ifstate **, struct ifs_ident *ident, void *out) {
  if (out != nullptr) {
    proposal_rec *r = cp_of(rts_ifstate_of(ident));
    auto *b = static_cast<uint8_t *>(out);
    memset(b, 0, 16);
    memcpy(b, &r->ptype, 4);
    memcpy(b + 4, &r->pidx, 4);
    b[8] = r->flags;
    memcpy(b + 12, &r->seq, 4);
  }
  return 16;
}

// Markers are never replayed to a resynchronising client.
void marker_retrospect(int, struct rts_ifstate **, struct ifs_ident *ident, struct rts_ifcl *client) {
  rts_ifstate_of(ident)->rts_ifs_add &= ~bit_of(client);
}

int marker_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  marker_rec *r = cm_of(ifs);
  return snprintf(buf, size, "%s  COMMIT: peer type %d idx %d seq no 0x%x\n", prefix, r->ptype, r->pidx, r->seq);
}

int proposal_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  proposal_rec *r = cp_of(ifs);
  return snprintf(buf, size, "%s  PCOMMIT: peer type %d idx %d seq no 0x%x\n", prefix, r->ptype, r->pidx, r->seq);
}

constexpr rts_ifstate_methods marker_methods = {nullptr,         nullptr, nullptr, commit_free, marker_info,
                                                marker_retrospect, nullptr, marker_log, nullptr};
constexpr rts_ifstate_methods proposal_methods = {nullptr, nullptr, nullptr,      commit_free, proposal_info,
                                                  nullptr, nullptr, proposal_log, nullptr};

// The marker starts at the head because the peer has confirmed nothing yet, so whatever is queued
// still lies after it. The add mask is then cut down to the peer's own client, or to nothing
// without one, so that other clients are not sent it.
void marker_attach(struct pfe_peer *peer, struct rts_ifstate **slot, uint8_t backup_ack) {
  auto *r = static_cast<marker_rec *>(malloc(sizeof(marker_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  r->backup_ack = backup_ack;
  r->ptype = peer->peer_type;
  r->pidx = peer->peer_index;
  rts_ifstate_new(&r->core, IFS_TYPE_COMMIT, slot, nullptr, 0, IFS_ENQ_HEAD);
  r->core.rts_ifs_add = peer->peer_ifs_client != nullptr ? bit_of(peer->peer_ifs_client) : 0;
  stamp(&r->core);
}

// Deletes the marker for all clients first and then narrows the delete to the peer's own, matching
// the add mask set at attach. The deletion may leave no record, hence the test of its result.
// Without a client the mask is empty, so no reader holds up the release.
void marker_detach(struct pfe_peer *peer, struct rts_ifstate **slot) {
  struct rts_ifstate *ifs = *slot;
  if (ifs == nullptr) return;
  stamp(ifs);
  ifs = rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
  if (ifs != nullptr) {
    ifs->rts_ifs_del = peer->peer_ifs_client != nullptr ? bit_of(peer->peer_ifs_client) : 0;
    rts_ifstate_try_release(ifs);
  }
}

// Placed at the tail, so that a peer which reads the proposal has already passed everything queued
// before it. Unlike a marker's, its add mask is not narrowed to one client.
void proposal_attach(struct pfe_peer *peer, struct rts_ifstate **slot, uint32_t seq, uint8_t backup_ack) {
  auto *r = static_cast<proposal_rec *>(malloc(sizeof(proposal_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  r->seq = seq;
  r->backup_ack = backup_ack;
  r->ptype = peer->peer_type;
  r->pidx = peer->peer_index;
  rts_ifstate_new(&r->core, IFS_TYPE_COMMIT_PROPOSAL, slot, nullptr, 0, IFS_ENQ_TAIL);
  stamp(&r->core);
}

// An off-chain proposal is queued again before its delete, so that clients meet the deletion as
// they read. On the master its timer is stopped first, or it could fire for a proposal on its way
// out. One still on the chain just loses a waiting acknowledgement, which is then no longer picked
// up for forwarding.
void proposal_detach(struct pfe_peer *peer, struct rts_ifstate **slot) {
  struct rts_ifstate *ifs = *slot;
  if (ifs == nullptr) return;
  stamp(ifs);
  if (is_master()) {
    if (on_chain(ifs)) {
      cp_of(ifs)->flags &= ~RTS_CP_PERIODIC_ACK;
    } else {
      rts_clear_periodic_ack_timer(peer);
      rts_ifstate_enqueue_at_tail(ifs);
    }
  } else if (!on_chain(ifs)) {
    rts_ifstate_enqueue_at_tail(ifs);
  }
  rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

// Moves the marker to just behind the proposal with its next sequence.
void move_marker_after(struct rts_ifstate *cm, struct rts_ifstate *cp) {
  // The order matters: the marker is unlinked before it is linked again, and the proposal must be
  // on the chain because the marker is placed relative to it.
  rts_ifstate_dequeue(cm);
  pfe_peer_update_cm_seqno(cm, cp);
  rts_ifstate_enqueue_after(cm, cp);
}

// Whether anything but commit records follows ifs.
bool state_after(struct rts_ifstate *ifs) {
  for (struct rts_ifstate *r = ifs != nullptr ? ifs->rts_ifs_next : nullptr; r != nullptr; r = r->rts_ifs_next)
    if (!is_commit_record(r)) return true;
  return false;
}

struct pfe_peer *slave() { return static_cast<struct pfe_peer *>(get_slave_peer()); }

// Puts an off-chain proposal back at the tail and returns 1, or returns 0 when it stays where it
// is. Without force it goes out only if the client has new state; otherwise the timer is armed
// again and the question is put off to its next run. Outside the master only a peer with peer_issu
// set gets that far.
int reinsert_one(struct pfe_peer *peer, struct rts_ifstate *cp, int force, int backup_ack) {
  struct rts_ifcl *client = peer->peer_ifs_client;
  if (client == nullptr || cp == nullptr) return 0;
  if (!is_master() && !peer->peer_issu) return 0;
  if (!commit_flag() || on_chain(cp)) return 0;
  struct rts_ifstate *noted = nullptr;
  if (!force) {
    if (!(client->rts_ifcl_flags & IFCL_FLAG_NEW_STATE) ||
        (peer_is_slave(peer) && !rts_slave_can_cp_enqueued(peer, backup_ack))) {
      rts_install_periodic_ack_timer(peer);
      return 0;
    }
    struct pfe_peer *s = slave();
    // noted is where the backup engine's client stands on the chain. On a forced call it stays
    // null, which also skips the pointer move below.
    if (s != nullptr && if_pfe_state_open(s) && s->peer_ifs_client != nullptr) noted = s->peer_ifs_client->rts_ifcl_cursor;
  }
  proposal_rec *r = cp_of(cp);
  // The flags are rewritten for the new round: RTS_CP_NOT_GRES_READY survives, while an old
  // acknowledgement or pending request does not.
  r->flags = RTS_CP_REINSERTED | (r->flags & RTS_CP_NOT_GRES_READY);
  struct pfe_peer *s = slave();
  if (noted != nullptr && s != nullptr && !slave_peer_compressed_ack() && s->peer_slave_next_ack != nullptr) {
    // The pointer may move onto the new proposal only when nothing from
    // it to the tail still needs the backup engine's acknowledgement:
    // moving it over such a record would leave that record unseen for
    // good and stop every forwarding engine there.
    struct rts_ifstate *p = s->peer_slave_next_ack;
    // The first loop checks that the pointer lies at or after the backup client's cursor, the
    // second that nothing from there to the tail needs an acknowledgement. With records A, B and
    // C, the cursor at A and the pointer at B, only B and C are tested; if C still needs one, the
    // pointer stays at B.
    bool found = false;
    for (struct rts_ifstate *x = noted; x != nullptr; x = x->rts_ifs_next)
      if (x == p) found = true;
    bool clear = found;
    for (struct rts_ifstate *x = p; clear && x != nullptr; x = x->rts_ifs_next)
      if (!rts_ifs_no_slave_ack(x)) clear = false;
    if (clear) {
      // The records are marked seen before the pointer passes them, as no acknowledgement of their
      // own will come to do it. The proposal is not queued yet; the enqueue below makes it the new
      // tail, right after the last record marked here.
      for (struct rts_ifstate *x = p; x != nullptr; x = x->rts_ifs_next) x->rts_ifs_ident.flags |= IFS_SLAVE_SEEN;
      s->peer_slave_next_ack = cp;
    }
  }
  r->seq = pfe_peer_get_next_cp_seqno(peer, 0, r->seq);
  rts_ifstate_enqueue(cp, IFS_OP_CHG, IFS_ENQ_TAIL, nullptr);
  trace(LOG_INFO, "+++ commit timeout, peer type %d, idx %d\n", peer->peer_type, peer->peer_index);
  return 1;
}

void log_ack_problem(const char *fmt) { kern_log(LOG_ERR, fmt, "rts_handle_periodic_pfe_ack"); }

}  // namespace

// ---- the records ----

void rts_commit_ifstate_init(void *) {
  int ret = rts_ifstate_register(IFS_TYPE_COMMIT, &marker_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  ret = rts_ifstate_register(IFS_TYPE_COMMIT_PROPOSAL, &proposal_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
}
SYSINIT(rts_commit_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_commit_ifstate_init, nullptr);

void rts_commit_ifstate_attach(struct pfe_peer *peer) { marker_attach(peer, &peer->peer_cm, 0); }
void rts_slave_ack_ifstate_attach(struct pfe_peer *peer) { marker_attach(peer, &peer->peer_slave_ack_cm, 1); }
void rts_commit_ifstate_detach(struct pfe_peer *peer) { marker_detach(peer, &peer->peer_cm); }
void rts_slave_ack_commit_ifstate_detach(struct pfe_peer *peer) { marker_detach(peer, &peer->peer_slave_ack_cm); }
void rts_commit_proposal_ifstate_attach(struct pfe_peer *peer, uint32_t seq) {
  proposal_attach(peer, &peer->peer_cp, seq, 0);
}
void rts_slave_ack_proposal_ifstate_attach(struct pfe_peer *peer, uint32_t seq) {
  proposal_attach(peer, &peer->peer_slave_ack_cp, seq, 1);
}
void rts_commit_proposal_ifstate_detach(struct pfe_peer *peer) { proposal_detach(peer, &peer->peer_cp); }
void rts_slave_ack_proposal_ifstate_detach(struct pfe_peer *peer) {
  proposal_detach(peer, &peer->peer_slave_ack_cp);
}

uint32_t rts_commit_marker_seq(struct rts_ifstate *marker) { return cm_of(marker)->seq; }
void rts_commit_marker_set_seq(struct rts_ifstate *marker, uint32_t seq) { cm_of(marker)->seq = seq; }
uint32_t rts_commit_proposal_seq(struct rts_ifstate *proposal) { return cp_of(proposal)->seq; }
void rts_commit_proposal_set_seq(struct rts_ifstate *proposal, uint32_t seq) { cp_of(proposal)->seq = seq; }
uint8_t rts_commit_proposal_flags(struct rts_ifstate *proposal) { return cp_of(proposal)->flags; }
void rts_commit_proposal_set_flags(struct rts_ifstate *proposal, uint8_t flags) { cp_of(proposal)->flags = flags; }
void rts_commit_proposal_peer(struct rts_ifstate *proposal, uint32_t *type, uint32_t *index) {
  *type = cp_of(proposal)->ptype;
  *index = cp_of(proposal)->pidx;
}
// The type is tested before the cast because backup_ack lies at different offsets in the two
// records. Any other type gives 0.
int rts_commit_is_backup_ack(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_ident.type == IFS_TYPE_COMMIT) return cm_of(ifs)->backup_ack;
  if (ifs->rts_ifs_ident.type == IFS_TYPE_COMMIT_PROPOSAL) return cp_of(ifs)->backup_ack;
  return 0;
}

// ---- the proposal timer ----

void rts_install_periodic_ack_timer(struct pfe_peer *peer) {
  // A peer has one timer, which serves both pairs of the backup engine, so a second call while it
  // is armed does nothing.
  if (peer->peer_ack_timer_armed) return;
  int *setting = peer_is_slave(peer) ? &ifs_commit_backupre_frequency : &ifs_commit_pfe_frequency;
  // The stored setting itself is corrected to the range 1 to hz: 0 would divide by zero and a
  // value above hz would give a delay of 0 ticks. With hz at 1000, a setting of 10 means 100
  // ticks, and 0 becomes 1 and means 1000.
  if (*setting <= 0) *setting = 1;
  if (*setting > hz) *setting = hz;
  peer->peer_ack_timer = timeout(rts_commit_proposal_timo, peer, hz / *setting);
  peer->peer_ack_timer_armed = 1;
}

void rts_clear_periodic_ack_timer(struct pfe_peer *peer) {
  if (!peer->peer_ack_timer_armed) return;
  untimeout(rts_commit_proposal_timo, peer, peer->peer_ack_timer);
  peer->peer_ack_timer_armed = 0;
}

void rts_commit_proposal_timo(void *arg) {
  auto *peer = static_cast<struct pfe_peer *>(arg);
  // Cleared first, since the timer has fired or was cancelled by a caller that comes here
  // directly. Left set, it would make every later arming return at once, and the proposal would
  // stay off the chain. During a dump the work is only put off by arming the timer again.
  peer->peer_ack_timer_armed = 0;
  if (rts_ifstate_dump_active()) {
    rts_install_periodic_ack_timer(peer);
    return;
  }
  rts_commit_proposal_reinsert(peer, 0);
  if (peer_is_slave(peer)) pfe_update_ifs_token_buckets(peer);
}

int rts_commit_proposal_reinsert(struct pfe_peer *peer, int force) {
  int result = reinsert_one(peer, peer->peer_cp, force, 0);
  if (peer_is_slave(peer)) result |= reinsert_one(peer, peer->peer_slave_ack_cp, force, 1);
  return result;
}

// Asks for a new proposal now instead of at the next timer run. One still on the chain cannot be
// queued twice, so it is flagged, and the handlers of a forwarding engine's acknowledgement act on
// the flag once they have dequeued it. For one off the chain the timer is cancelled and its
// handler called directly.
int rts_commit_proposal_request_reinsert(struct pfe_peer *peer) {
  auto one = [peer](struct rts_ifstate *cp) {
    if (cp == nullptr) return 1;
    if (on_chain(cp)) {
      cp_of(cp)->flags |= RTS_CP_REINSERT_PENDING;
      return 0;
    }
    rts_clear_periodic_ack_timer(peer);
    rts_commit_proposal_timo(peer);
    return 1;
  };
  int result = one(peer->peer_cp);
  if (peer_is_slave(peer)) result = one(peer->peer_slave_ack_cp);
  return result;
}

// A proposal for the backup engine is worth queueing only if something other than commit records
// follows the marker. Otherwise markers and proposals alone would keep causing new proposals with
// nothing to confirm.
int rts_slave_can_cp_enqueued(struct pfe_peer *peer, int backup_ack) {
  struct rts_ifstate *cm = backup_ack ? peer->peer_slave_ack_cm : peer->peer_cm;
  return on_chain(cm) && state_after(cm);
}

// ---- acknowledgements ----

void rts_periodic_ack_resource_release(struct pfe_peer *peer, struct rts_ifstate *from, struct rts_ifstate *to) {
  struct rts_ifcl *client = peer->peer_ifs_client;
  if (client == nullptr || from == nullptr) return;
  // The walk stops at to without releasing it. It only moves forward, so to must lie after from;
  // if it does not, the walk runs on to the end of the chain. The loop leaves by break so that
  // rts_ifstate_walk_done is still reached.
  rts_ifstate_walk_init(client, from);
  while (struct rts_ifstate *r = rts_ifstate_walk_get_next(client)) {
    if (r == to) break;
    rts_ifstate_try_release_resources(client, r);
  }
  rts_ifstate_walk_done(client);
}

// Handles a forwarding engine's acknowledgement. A cookie that is not the peer's current proposal
// is ignored. Otherwise the confirmed stretch is released, the marker moved and the new-state flag
// worked out again; then the proposal either waits to be forwarded to the backup engine or,
// without one, leaves the chain for its next round.
void rts_handle_periodic_pfe_ack(struct pfe_peer *peer, void *cookie, uint32_t seq) {
  struct rts_ifstate *cp = peer->peer_cp;
  if (cp == nullptr || cookie != cp) return;
  proposal_rec *r = cp_of(cp);
  if (r->ptype == PFE_PEER_TYPE_SLAVE) {
    log_ack_problem("%s: periodic ack for slave CP is unexpected\n");
    return;
  }
  if (!on_chain(cp)) {
    log_ack_problem("%s: periodic ack when CP not in ifstate chain\n");
    return;
  }
  // With a backup engine, an acknowledged proposal stays on the chain under this flag while the
  // marker already stands behind it. A second pass would start at the marker, never meet the
  // proposal and release everything up to the tail.
  if (r->flags & RTS_CP_PERIODIC_ACK) {
    kern_log(LOG_ERR, "%s: duplicate periodic ack ptype=%d pidx=%d\n", "rts_handle_periodic_pfe_ack", r->ptype,
             r->pidx);
    return;
  }
  // A differing number is traced and counted but does not stop the handling; the cookie has
  // already tied the acknowledgement to this proposal.
  if (seq != r->seq) {
    char text[80];
    snprintf(text, sizeof text, "CP ack mismatch cpseq=%d ack seq=%d, ptype=%d pidx=%d\n", r->seq, seq, r->ptype,
             r->pidx);
    rts_ifstate_tracerec_add(IFS_LOG_ERROR, text);
    peer->peer_cp_mismatch++;
  }
  struct rts_ifcl *client = peer->peer_ifs_client;
  struct rts_ifstate *cm = peer->peer_cm;
  if (on_chain(cm)) {
    // The release has to come first, because its walk starts from the marker's old place.
    rts_periodic_ack_resource_release(peer, cm, cp);
    move_marker_after(cm, cp);
  }
  if (client != nullptr) {
    // The flag is dropped and then derived again from the records that now follow the marker, as
    // those just confirmed no longer count. The loop ends at the first record that sets it.
    client->rts_ifcl_flags &= ~IFCL_FLAG_NEW_STATE;
    for (struct rts_ifstate *x = cm != nullptr ? cm->rts_ifs_next : nullptr;
         x != nullptr && !(client->rts_ifcl_flags & IFCL_FLAG_NEW_STATE); x = x->rts_ifs_next)
      rts_pfe_client_has_new_state(client, x);
  }
  struct pfe_peer *s = slave();
  if (s != nullptr) {
    uint8_t old = r->flags;
    // The proposal stays queued with this mark until rts_get_periodic_ack_work_for_slave finds it
    // and rts_forward_periodic_ack_to_slave sends it. The two flags kept are still to be acted on;
    // RTS_CP_REINSERTED ends with its round.
    r->flags = RTS_CP_PERIODIC_ACK | (old & (RTS_CP_REINSERT_PENDING | RTS_CP_NOT_GRES_READY));
    // A peer counts as ready once an acknowledgement leaves it without new state. The new-state
    // flag is then set by hand, because reinsert_one would otherwise hold back the next proposal,
    // the one that goes out with RTS_CP_NOT_GRES_READY cleared.
    if ((old & RTS_CP_NOT_GRES_READY) && client != nullptr && !(client->rts_ifcl_flags & IFCL_FLAG_NEW_STATE)) {
      r->flags &= ~RTS_CP_NOT_GRES_READY;
      kern_log(LOG_INFO, "Peer %p (type %u index %u) is ready for GRES\n", static_cast<void *>(peer), peer->peer_type,
               peer->peer_index);
      slave_check_set_gres_ready();
      client->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
      trace(LOG_INFO, "+++ commit peer %p (type %u idx %u) cp flags 0x%x\n", static_cast<void *>(peer),
            peer->peer_type, peer->peer_index, r->flags);
    }
    if (s->peer_ifs_client != nullptr) {
      if (s->peer_ifs_client->rts_ifcl_cursor == nullptr) peer_prod(s, 1);
      if (slave_peer_compressed_ack()) s->peer_ifs_client->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
    }
  } else {
    // No backup engine has to hear of this acknowledgement, so the next round begins here: at once
    // if a re-insert was asked for in the meantime, otherwise when the timer runs.
    rts_ifstate_dequeue(cp);
    if (r->flags & RTS_CP_REINSERT_PENDING) {
      r->flags &= ~RTS_CP_REINSERT_PENDING;
      rts_clear_periodic_ack_timer(peer);
      rts_commit_proposal_timo(peer);
    } else {
      rts_install_periodic_ack_timer(peer);
    }
  }
  trace(LOG_INFO, "+++ periodic ack, peer type %d idx %d\n", peer->peer_type, peer->peer_index);
}

// Passes a waiting acknowledgement on and frees its proposal for another round. The change bit is
// set before the send, while RTS_CP_PERIODIC_ACK is cleared only after it, so a failed delivery
// leaves the proposal marked and the search finds it again.
void rts_forward_periodic_ack_to_slave(struct rts_ifstate *cp) {
  struct pfe_peer *s = slave();
  if (s == nullptr || cp == nullptr) return;
  proposal_rec *r = cp_of(cp);
  if (r->ptype == PFE_PEER_TYPE_SLAVE) {
    kern_log(LOG_ERR, "%s: periodic ack for slave CP is unexpected\n", "rts_forward_periodic_ack_to_slave");
    return;
  }
  struct rts_ifcl *sc = s->peer_ifs_client;
  if (sc != nullptr) cp->rts_ifs_chg |= bit_of(sc);
  if (!peer_deliver_msg(s, cp)) {
    kern_log(LOG_ERR, "commit_marker_advance_notification: Can't send msg to Slave RE\n");
    return;
  }
  r->flags &= ~RTS_CP_PERIODIC_ACK;
  if (sc != nullptr) rts_ifstate_clear_ops(cp, sc);
  rts_ifstate_dequeue(cp);
  // The record names its peer by type and index, so the peer is looked up afresh; if it has gone,
  // no timer is armed for it.
  if (struct pfe_peer *fe = pfe_peer_lookup(r->ptype, r->pidx)) {
    if (r->flags & RTS_CP_REINSERT_PENDING) {
      r->flags &= ~RTS_CP_REINSERT_PENDING;
      rts_clear_periodic_ack_timer(fe);
      rts_commit_proposal_timo(fe);
      rts_commit_proposal_request_reinsert(s);
    } else {
      rts_install_periodic_ack_timer(fe);
    }
  }
  trace(LOG_INFO, "+++ Forwarded periodic ack to Slave\n");
}

// Returns one proposal at a time, in listener order. Forwarding clears its flag, so the next call
// moves on to the following one. Without that clearing the same proposal would come back each
// time.
struct rts_ifstate *rts_get_periodic_ack_work_for_slave(void) {
  for (int i = 0; i < max_peer_listeners; i++) {
    struct pfe_peer *p = pfe_listeners[i];
    if (p == nullptr || p->peer_cp == nullptr || !(cp_of(p->peer_cp)->flags & RTS_CP_PERIODIC_ACK)) continue;
    if (peer_is_slave(p)) {
      kern_log(LOG_ERR, "%s: advance marker on slave CP unexpected\n", "rts_get_periodic_ack_work_for_slave");
      continue;
    }
    return p->peer_cp;
  }
  return nullptr;
}

int rts_ifs_is_periodic_ack(struct rts_ifstate *ifs) {
  return ifs->rts_ifs_ident.type == IFS_TYPE_COMMIT_PROPOSAL && (cp_of(ifs)->flags & RTS_CP_PERIODIC_ACK) != 0;
}

// ---- new state ----

void rts_pfe_client_has_new_state(struct rts_ifcl *client, struct rts_ifstate *ifs) {
  if (client->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON) return;
  if (!commit_flag() && !pfe_get_is_issu_peer_from_ifstate_client(client)) return;
  uint32_t cls = pfe_get_peer_class_from_ifstate_client(client);
  uint32_t ptype = pfe_get_peer_type_from_ifstate_client(client);
  uint8_t t = ifs->rts_ifs_ident.type;
  if (cls == PFE_PEER_CLASS_PFE || cls == PFE_PEER_CLASS_PIC || (cls == PFE_PEER_CLASS_RE && ptype == 12)) {
    // Markers and the forwarding engines' own proposals are not new state; if they were, each
    // proposal would be reason enough for another. Among commit records only a proposal of the
    // backup engine counts.
    if (t == IFS_TYPE_COMMIT) return;
    if (t == IFS_TYPE_COMMIT_PROPOSAL && cp_of(ifs)->ptype != PFE_PEER_TYPE_SLAVE) return;
    client->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
  } else if (cls == PFE_PEER_CLASS_RE && ptype == PFE_PEER_TYPE_SLAVE) {
    // The backup engine's client uses the flag only with compressed acknowledgements; in the other
    // mode it is left alone here.
    if (slave_peer_compressed_ack()) client->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
  }
}

// ---- the backup engine's pointer ----

int rts_ifs_no_slave_ack(struct rts_ifstate *ifs) {
  // Returns 1 when the backup engine owes no acknowledgement for the record: its type is not sent
  // there, it is private, there is no backup client, or that client has no operation left on it.
  // The pointer passes over such records, so a wrong 1 would let forwarding engines get ahead of
  // the backup.
  if (!slave_update_vector_exists_for_ifstate(ifs->rts_ifs_ident.type)) return 1;
  if (ifs->rts_ifs_ident.flags & IFS_PRIVATE) return 1;
  struct pfe_peer *s = slave();
  if (s == nullptr || s->peer_ifs_client == nullptr) return 1;
  return rts_ifstate_ops(ifs, s->peer_ifs_client) == 0;
}

// A null pointer means that no record is being waited for. A record that needs no acknowledgement
// is marked seen and the pointer stays null; the first that does need one becomes its target.
// While the pointer is set, this does nothing, as the pointer will reach later records by
// advancing.
void rts_set_slave_ack_ptr(struct rts_ifstate *ifs) {
  struct pfe_peer *s = slave();
  if (s == nullptr || slave_peer_compressed_ack() || s->peer_slave_next_ack != nullptr) return;
  if (rts_ifs_no_slave_ack(ifs))
    ifs->rts_ifs_ident.flags |= IFS_SLAVE_SEEN;
  else
    s->peer_slave_next_ack = ifs;
}

int is_slave_next_ack_ptr(struct rts_ifstate *ifs) {
  struct pfe_peer *s = slave();
  return s != nullptr && ifs != nullptr && s->peer_slave_next_ack == ifs;
}

// Starts behind ifs, which the caller has marked itself. With A, B and C queued and only C needing
// an acknowledgement, advancing from A marks B seen and stops at C. At the end of the chain the
// pointer becomes null.
void rts_advance_slave_ack_ptr(struct rts_ifstate *ifs) {
  struct pfe_peer *s = slave();
  if (s == nullptr) return;
  struct rts_ifstate *x = ifs->rts_ifs_next;
  while (x != nullptr && rts_ifs_no_slave_ack(x)) {
    x->rts_ifs_ident.flags |= IFS_SLAVE_SEEN;
    x = x->rts_ifs_next;
  }
  s->peer_slave_next_ack = x;
}

// Only an acknowledgement of the awaited record moves the pointer; one for another record is
// ignored. The peers are prodded afterwards because records that were held back from them may now
// be due.
void rts_advance_slave_state(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  struct pfe_peer *s = slave();
  if (s == nullptr || slave_peer_compressed_ack() || ifs == nullptr || s->peer_slave_next_ack != ifs) return;
  if (peer != s) panic("%s: slave peer state being advanced by non-slave peer %p\n", "rts_advance_slave_state", peer);
  ifs->rts_ifs_ident.flags |= IFS_SLAVE_SEEN;
  rts_advance_slave_ack_ptr(ifs);
  peer_prod_all();
}

void rts_handle_slave_ack(void *cookie, int compressed, int regular) {
  trace(LOG_DEBUG, "*** handle_slave_ack, cookie = %p compressed %d\n", cookie, compressed);
  if (cookie == nullptr) return;
  if (compressed)
    rts_handle_compressed_slave_ack(cookie, regular);
  else
    rts_advance_slave_state(slave(), static_cast<struct rts_ifstate *>(cookie));
}

// One compressed acknowledgement stands for the whole stretch from marker to proposal. regular
// picks the ordinary pair, whose stretch is also released; the other pair only marks its records
// seen.
void rts_handle_compressed_slave_ack(void *cookie, int regular) {
  struct pfe_peer *s = slave();
  if (s == nullptr) return;
  struct rts_ifstate *cm = regular ? s->peer_cm : s->peer_slave_ack_cm;
  struct rts_ifstate *cp = regular ? s->peer_cp : s->peer_slave_ack_cp;
  if (cp == nullptr) {
    kern_log(LOG_ERR, "%s: invalid ifstate CP %p\n", "rts_handle_compressed_slave_ack", cookie);
    return;
  }
  if (!on_chain(cp) || !on_chain(cm)) {
    kern_log(LOG_ERR, "%s: CM or CP not in ifstate chain cm %p cp %p\n", "rts_handle_compressed_slave_ack", cm, cp);
    return;
  }
  if (cookie == cp) {
    // Has to run before the marker moves, since it starts from the old place. The proposal must
    // lie ahead of the marker; if the chain ends first, the order is broken and the walk panics.
    for (struct rts_ifstate *x = cm; x != cp; x = x->rts_ifs_next) {
      if (x == nullptr) panic("%s: Unexpected end of ifstate chain\n", "rts_handle_compressed_slave_ack");
      x->rts_ifs_ident.flags |= IFS_SLAVE_SEEN;
    }
    if (regular) rts_periodic_ack_resource_release(s, cm, cp);
    move_marker_after(cm, cp);
  } else {
    kern_log(LOG_ERR, "%s: message ifstate %p != CP %p\n", "rts_handle_compressed_slave_ack", cookie, cp);
  }
  // New state is over only when nothing but commit records follows either marker; one pair being
  // through is not enough.
  if (s->peer_ifs_client != nullptr && !state_after(s->peer_cm) && !state_after(s->peer_slave_ack_cm))
    s->peer_ifs_client->rts_ifcl_flags &= ~IFCL_FLAG_NEW_STATE;
  rts_ifstate_dequeue(cp);
  s->peer_slave_next_ack = cm;
  rts_install_periodic_ack_timer(s);
  peer_prod_all();
}

// Sets the pointer afresh from the chain. With compressed acknowledgements, all records before the
// marker count as seen and the pointer rests on the marker, or stays null if that is off the
// chain. Otherwise the head is tested by itself, because rts_advance_slave_ack_ptr begins with the
// record after its argument.
void rts_init_slave_ack_ptr(void) {
  struct pfe_peer *s = slave();
  if (s == nullptr) return;
  s->peer_slave_next_ack = nullptr;
  if (slave_peer_compressed_ack()) {
    if (rts_ifstate_head == nullptr || !on_chain(s->peer_cm)) return;
    for (struct rts_ifstate *x = rts_ifstate_head; x != nullptr && x != s->peer_cm; x = x->rts_ifs_next)
      x->rts_ifs_ident.flags |= IFS_SLAVE_SEEN;
    s->peer_slave_next_ack = s->peer_cm;
    return;
  }
  struct rts_ifstate *h = rts_ifstate_head;
  if (h == nullptr) return;
  if (!rts_ifs_no_slave_ack(h)) {
    s->peer_slave_next_ack = h;
    return;
  }
  h->rts_ifs_ident.flags |= IFS_SLAVE_SEEN;
  rts_advance_slave_ack_ptr(h);
}

int rts_slave_has_seen(struct rts_ifstate *ifs) { return (ifs->rts_ifs_ident.flags & IFS_SLAVE_SEEN) != 0; }

void rts_clear_slave_has_seen(void) {
  for (struct rts_ifstate *x = rts_ifstate_head; x != nullptr; x = x->rts_ifs_next)
    x->rts_ifs_ident.flags &= ~IFS_SLAVE_SEEN;
}

// ---- pseudo peers on the backup engine ----

void rts_ifstate_reset_commit_point_on_slave(struct pfe_peer *peer) {
  if (peer->peer_cp != nullptr) rts_ifstate_dequeue(peer->peer_cp);
  trace(LOG_INFO, "+++ reset commit point peer type %d idx %d\n", peer->peer_type, peer->peer_index);
}

void rts_ifstate_propose_commit_point_on_slave(struct pfe_peer *peer) {
  struct rts_ifstate *cp = peer->peer_cp;
  if (cp == nullptr) return;
  // A proposal left from an earlier call is unlinked first: it must not be linked twice, and the
  // new commit point has to cover records that arrived since.
  if (on_chain(cp)) rts_ifstate_dequeue(cp);
  rts_ifstate_enqueue(cp, IFS_OP_CHG, IFS_ENQ_TAIL, nullptr);
  trace(LOG_INFO, "+++ propose commit point peer type %d idx %d\n", peer->peer_type, peer->peer_index);
}

// Needs a proposal placed earlier by rts_ifstate_propose_commit_point_on_slave and does nothing
// without one. The release runs before the marker moves, and only with client acknowledgements
// enabled. The proposal is unlinked last, because the marker is placed relative to it.
void rts_ifstate_commit_point_on_slave(struct pfe_peer *peer) {
  struct rts_ifstate *cm = peer->peer_cm, *cp = peer->peer_cp;
  if (cm == nullptr || cp == nullptr || !on_chain(cp)) return;
  if (rts_ifs_client_ack_enabled && on_chain(cm)) rts_periodic_ack_resource_release(peer, cm, cp);
  rts_ifstate_dequeue(cm);
  if (peer->peer_ifs_client != nullptr) cm->rts_ifs_chg |= bit_of(peer->peer_ifs_client);
  pfe_peer_update_cm_seqno(cm, cp);
  rts_ifstate_enqueue_after(cm, cp);
  rts_ifstate_dequeue(cp);
}

void rts_set_pfe_peer_nextptr_to_commit_marker(struct pfe_peer *peer) {
  struct rts_ifcl *cl = peer->peer_ifs_client;
  if (cl == nullptr || peer->peer_cm == nullptr) return;
  if (struct rts_ifstate *old = cl->rts_ifcl_cursor) {
    // The cursor holds a reference on its record, so the old record gives one back and the marker
    // gains one. A count already at zero would wrap when lowered, hence the panic.
    if (old->rts_ifs_refcnt == 0) panic("ifstate client refcount is zero");
    old->rts_ifs_refcnt--;
  }
  cl->rts_ifcl_cursor = peer->peer_cm;
  peer->peer_cm->rts_ifs_refcnt++;
}

// Closing a client: its bits on every proposal go, so no proposal keeps a
// record of a client that no longer reads.
void rts_clear_all_commit_proposal_ops(struct rts_ifcl *client) {
  for (int i = 0; i < max_peer_listeners; i++) {
    struct pfe_peer *p = pfe_listeners[i];
    if (p == nullptr) continue;
    if (p->peer_cp != nullptr) rts_ifstate_clear_ops(p->peer_cp, client);
    if (p->peer_slave_ack_cp != nullptr) rts_ifstate_clear_ops(p->peer_slave_ack_cp, client);
  }
}

// ---- message type 49 ----

#if !defined(__LP64__)
static_assert(offsetof(rts_commit_msg, peer_type) == 36 && offsetof(rts_commit_msg, rcv_info) == 64 &&
              offsetof(rts_commit_msg, commit_seq) == 1920 && offsetof(rts_commit_msg, flags) == 1924 &&
              sizeof(rts_commit_msg) == RTS_COMMIT_MSGLEN);
#endif
// The receive table is copied into the message as raw bytes through a cast, so the two sizes have
// to agree.
static_assert(sizeof(pfe_peer_rcv_info) == PFE_PEER_RCV_TABLE_LEN);

// Turns the master's message into the matching call on a pseudo peer. The backup engine itself is
// not mirrored, so its peer type is refused. A change carries over only flags and sequence; the
// other attributes count at add.
int rts_commit_proposal_request(int op, const uint8_t *body) {
  auto *m = reinterpret_cast<const rts_commit_msg *>(body);
  if (m->peer_type == PFE_PEER_TYPE_SLAVE) return EINVAL;
  switch (op) {
    case RTM_OP_ADD:
      return rts_pseudo_pfe_peer_attach(m->peer_type, m->peer_index, m->tnp_addr, m->peer_attr5, m->peer_attr6,
                                        reinterpret_cast<const uint8_t *>(&m->rcv_info), m->peer_attr8,
                                        m->commit_seq, m->flags, m->peer_desc);
    case RTM_OP_CHANGE:
      return rts_pseudo_pfe_peer_change(m->peer_type, m->peer_index, m->flags, m->commit_seq);
    case RTM_OP_DELETE:
      return rts_pseudo_pfe_peer_detach(m->peer_type, m->peer_index);
    case RTM_OP_DELETEALL:
      return rts_pseudo_pfe_peer_detach_all();
  }
  return EOPNOTSUPP;
}

// Adds and changes are refused on either kind of master, because only a backup mirrors peers.
// Deletes are refused only for sys_master, so an engine with lcc_master alone can still remove
// pseudo peers. The error is kept until rtcb_leave has run.
int rts_commit_proposalmproc(void *body, struct mbuf **, struct rtcb *rp) {
  auto *m = static_cast<rts_commit_msg *>(body);
  uint8_t op = m->hdr.op;
  struct rtcb *saved = rtcb_enter(rp, RTM_COMMIT_PROPOSAL, op);
  int error;
  if (op == RTM_OP_ADD || op == RTM_OP_CHANGE)
    error = is_master() ? EOPNOTSUPP : 0;
  else if (op == RTM_OP_DELETE || op == RTM_OP_DELETEALL)
    error = qrv_cap_p->sys_master ? EOPNOTSUPP : 0;
  else
    error = EOPNOTSUPP;
  if (error == 0) error = rts_commit_proposal_request(op, static_cast<const uint8_t *>(body));
  rtcb_leave(rp, saved);
  return error;
}

int rts_commit_proposalmlen(void) { return RTS_COMMIT_MSGLEN; }

namespace {
rts_commit_msg *commit_msg_alloc(int op, uint32_t seq, struct mbuf **m) {
  auto *msg = static_cast<rts_commit_msg *>(rtsm_mbuf_alloc(m, sizeof(rts_commit_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (*m != nullptr) rtsm_mbuf_free(*m);
    return nullptr;
  }
  // Cleared as a whole, so that fields a sender leaves out, such as all but type and index in a
  // delete, go out as zero.
  memset(msg, 0, sizeof(*msg));
  msg->hdr.version = RTS_COMMIT_VERSION;
  msg->hdr.type = RTM_COMMIT_PROPOSAL;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.msglen = RTS_COMMIT_MSGLEN;
  msg->hdr.seqno = seq;
  msg->hdr.reserved9 = RTS_COMMIT_MSGLEN;
  return msg;
}

void append(struct mbuf **list, struct mbuf *m) {
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
}
}  // namespace

int rts_commit_proposalmput(int op, uint32_t seq, struct pfe_peer *peer, struct rts_ifstate *proposal,
                            struct mbuf **list) {
  struct mbuf *m = nullptr;
  rts_commit_msg *msg = commit_msg_alloc(op, seq, &m);
  if (msg == nullptr) return 0;
  msg->peer_type = peer->peer_type;
  msg->peer_index = peer->peer_index;
  msg->peer_attr5 = peer->peer_ident3;
  msg->peer_attr6 = peer->peer_class;
  msg->tnp_addr = peer->peer_tnp_addr;
  msg->peer_attr8 = peer->peer_attr;
  msg->peer_desc = peer->peer_af;
  pfe_peer_msg_type_rcv_copy(peer->peer_rcv_table, reinterpret_cast<uint8_t *>(&msg->rcv_info));
  if (proposal != nullptr) {
    proposal_rec *r = cp_of(proposal);
    msg->commit_seq = r->seq;
    // Only these four flags travel; RTS_CP_REINSERT_PENDING concerns this engine alone and stays
    // behind. RTS_COMMIT_NORMAL is added for the ordinary pair, which lets the receiver tell it
    // from the backup engine's second pair.
    msg->flags = r->flags & (RTS_CP_PERIODIC_ACK | RTS_CP_REINSERTED | RTS_CP_RESET | RTS_CP_NOT_GRES_READY);
    if (!r->backup_ack) msg->flags |= RTS_COMMIT_NORMAL;
  }
  append(list, m);
  return 0;
}

// Takes type and index rather than a peer, so the delete can be built without the peer structure.
int rts_commit_proposaldelmput(uint32_t peer_type, uint32_t peer_index, int backup_ack, struct mbuf **list) {
  struct mbuf *m = nullptr;
  rts_commit_msg *msg = commit_msg_alloc(RTM_OP_DELETE, 0, &m);
  if (msg == nullptr) return 0;
  msg->peer_type = peer_type;
  msg->peer_index = peer_index;
  if (!backup_ack) msg->flags = RTS_COMMIT_NORMAL;
  append(list, m);
  return 0;
}
