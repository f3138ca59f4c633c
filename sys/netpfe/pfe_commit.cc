// The peers' side of commit points. Each acknowledging peer owns a commit
// marker and a commit proposal on the interface-state chain; this module
// attaches and detaches them, numbers the proposals (a 16-bit epoch over a
// 16-bit count), names a proposal to its peer by a 32-bit cookie, turns the
// peers' acknowledgements into the chain's commit operations, and keeps the
// backup engine's pseudo peers in step with the master's type-49 requests.
// It also cleans up when the backup engine or the mastership goes away.

#include "netpfe/pfe_commit.h"

#include "idl/peer_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/nh_mcast.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/re_update.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Close reasons: "pseudo peer close" and "hard restart".
constexpr int kClosePseudoPeer = 4;
constexpr int kCloseHardRestart = 9;

// The role tests read qrv_cap_p on each call instead of caching it, so a change of mastership
// takes effect at the next request.
bool is_master() { return qrv_cap_p->commit_master != 0; }
bool replicated() { return qrv_cap_p->replica != 0; }
// A record counts as linked when its back pointer is set. A null record is treated as off the
// chain, so callers need no separate check.
bool on_chain(const struct rts_ifstate *ifs) { return ifs != nullptr && ifs->rts_ifs_prev != nullptr; }

// Cookies are handed out once per proposal and never reused while the
// counter has not wrapped, so an acknowledgement of an earlier proposal
// never matches a later one.
uint32_t next_cookie = 1;
// Zero means "no cookie" throughout this module, so the counter steps over it on wrap: after
// 0xffffffff is handed out, the next cookie is 1.
uint32_t new_cookie() {
  const uint32_t c = next_cookie++;
  if (next_cookie == 0) next_cookie = 1;
  return c;
}

// The arguments sit inside the condition, so they are evaluated only while tracing is on. They
// must not have side effects the caller relies on.
#define COMMIT_TRACE(...)                                \
  do {                                                   \
    if (rts_ifstate_trace_enabled) kern_log(LOG_INFO, __VA_ARGS__); \
  } while (0)

void log_readiness(const struct pfe_peer *p) {
  kern_log(LOG_INFO, "Peer (type %u index %u) : %s\n", p->peer_type, p->peer_index,
           p->peer_not_reconnect_ready ? "Not Ready for GRES" : "Ready for GRES");
}

// The change flags a pseudo-peer request may carry: a change moves the
// marker or enqueues the proposal; a reset comes only with an enqueue; an
// attach that moves the marker does not also enqueue.
bool change_flags_ok(uint8_t f) {
  // At least one of the two actions must be named. A bare reset or a bare readiness flag is
  // refused.
  if (!(f & (RTS_COMMIT_ADVANCE_MARKER | RTS_COMMIT_PROPOSAL_ENQUEUE))) return false;
  return !(f & RTS_COMMIT_RESET) || (f & RTS_COMMIT_PROPOSAL_ENQUEUE);
}
bool attach_flags_ok(uint8_t f) {
  // Unlike a change, an attach with neither action bit passes: it just creates the records. Both
  // bits together fail, as does a reset without an enqueue.
  if ((f & RTS_COMMIT_ADVANCE_MARKER) && (f & RTS_COMMIT_PROPOSAL_ENQUEUE)) return false;
  return !(f & RTS_COMMIT_RESET) || (f & RTS_COMMIT_PROPOSAL_ENQUEUE);
}

// A decoded acknowledgement record of either form.
template <typename Rec>
bool decode_ack(const idl_record *r, struct ipc_msg_hdr *msg, bool tlv, Rec *rec) {
  // The payload starts right after the IPC header and msg->length bounds it. The mask is handed to
  // the TLV decoder alone, and its contents are not looked at afterwards.
  const void *data = msg + 1;
  uint8_t mask[8] = {};
  const int32_t n = tlv ? idl_tlv_decode(r, rec, mask, data, msg->length, kernel_idl_alloc, nullptr)
                        : idl_idr_decode(r, rec, data, msg->length, kernel_idl_alloc, nullptr);
  // A result of zero or below counts as a failed decode, so callers must not read rec when this
  // returns false.
  return n >= 1;
}

}  // namespace

// ---- the records of a real peer ----

void rts_commit_proposal_attach(struct pfe_peer *peer, uint32_t seq) {
  // Marker first, then proposal, and then a fresh cookie. Acknowledgements that carry the cookie
  // of an earlier attachment therefore no longer resolve to this peer's proposal.
  rts_commit_ifstate_attach(peer);
  rts_commit_proposal_ifstate_attach(peer, seq);
  peer->peer_cp_cookie = new_cookie();
  struct rts_ifcl *client = peer->peer_ifs_client;
  if (rts_ifs_client_ack_enabled && client != nullptr) {
    // The peer of type PFE_PEER_TYPE_SLAVE may lack the session capability and still qualify,
    // provided this side is system master or system backup.
    const bool other_re = peer->peer_type == PFE_PEER_TYPE_SLAVE && (qrv_cap_p->sys_master || qrv_cap_p->sys_backup);
    // Acknowledgements are switched on for a capable peer while replicas exist, or for whichever
    // peer attaches when gres_backup is set. A peer without a chain client is left as it is.
    if (((peer->peer_session_capable || other_re) && qrv_cap_p->has_replicas) || qrv_cap_p->gres_backup)
      rts_ifstate_client_update_flags(client, IFCL_FLAG_ACK, 0);
  }
  COMMIT_TRACE("+++ rts_commit_proposal_attach, type = %d, idx = %d: seqno 0x%x\n", peer->peer_type,
               peer->peer_index, seq);
}

void rts_commit_proposal_detach(struct pfe_peer *peer) {
  rts_commit_ifstate_detach(peer);
  rts_commit_proposal_ifstate_detach(peer);
  // With the cookie at zero, pfe_peer_cp_of_cookie no longer finds this proposal, so late
  // acknowledgements from the peer resolve to nothing.
  peer->peer_cp_cookie = 0;
  if (rts_ifs_client_ack_enabled && peer->peer_ifs_client != nullptr)
    rts_ifstate_client_update_flags(peer->peer_ifs_client, 0, IFCL_FLAG_ACK);
  // This runs last, once the records are detached and the client's acknowledge flag is cleared, so
  // the readiness check works on the peer's final state.
  slave_check_set_gres_ready();
  COMMIT_TRACE("+++ rts_commit_proposal_detach, type = %d, idx = %d\n", peer->peer_type, peer->peer_index);
}

// The same steps as for the ordinary proposal, on a second marker and proposal with their own
// cookie. The client's acknowledge flag is not touched here.
void rts_slave_ack_proposal_attach(struct pfe_peer *peer, uint32_t seq) {
  rts_slave_ack_ifstate_attach(peer);
  rts_slave_ack_proposal_ifstate_attach(peer, seq);
  peer->peer_slave_ack_cp_cookie = new_cookie();
  COMMIT_TRACE("+++ rts_slave_ack_proposal_attach, type = %d, idx = %d: seqno 0x%x\n", peer->peer_type,
               peer->peer_index, seq);
}

void rts_slave_ack_proposal_detach(struct pfe_peer *peer) {
  rts_slave_ack_commit_ifstate_detach(peer);
  rts_slave_ack_proposal_ifstate_detach(peer);
  peer->peer_slave_ack_cp_cookie = 0;
  COMMIT_TRACE("+++ rts_slave_ack_proposal_detach, type = %d, idx = %d\n", peer->peer_type, peer->peer_index);
}

uint32_t pfe_peer_cp_cookie(struct pfe_peer *peer, struct rts_ifstate *proposal) {
  if (proposal == nullptr) return 0;
  // Picks the cookie field by comparing record pointers. A record that is neither of the peer's
  // two proposals yields a null pointer here and 0 to the caller.
  uint32_t *cookie = proposal == peer->peer_cp           ? &peer->peer_cp_cookie
                     : proposal == peer->peer_slave_ack_cp ? &peer->peer_slave_ack_cp_cookie
                                                           : nullptr;
  if (cookie == nullptr) return 0;
  // A proposal that has no cookie yet gets one on first use, and later calls return that same
  // value.
  if (*cookie == 0) *cookie = new_cookie();
  return *cookie;
}

struct rts_ifstate *pfe_peer_cp_of_cookie(struct pfe_peer *peer, uint32_t cookie) {
  if (peer == nullptr || cookie == 0) return nullptr;
  // The record pointer is tested along with the cookie, so a cookie left over without a proposal
  // cannot match. Both proposals draw from one counter, which keeps their cookies apart until it
  // wraps.
  if (peer->peer_cp != nullptr && cookie == peer->peer_cp_cookie) return peer->peer_cp;
  if (peer->peer_slave_ack_cp != nullptr && cookie == peer->peer_slave_ack_cp_cookie) return peer->peer_slave_ack_cp;
  return nullptr;
}

// ---- sequence numbers ----

uint32_t pfe_peer_get_next_cp_seqno(struct pfe_peer *peer, int new_epoch, uint32_t current) {
  uint32_t seq;
  if (new_epoch) {
    // Epoch 0 is skipped on wrap, so 0xffff is followed by 1. The count restarts at 2: a peer at
    // epoch 4 gets 0x00050002.
    peer->peer_epoch = peer->peer_epoch == 0xffff ? 1 : peer->peer_epoch + 1;
    seq = static_cast<uint32_t>(peer->peer_epoch) << 16 | 2;
  } else {
    // The count is advanced in 16 bits so a carry cannot reach the epoch. From 0x00030007 the
    // result is 0x00030008, and from 0x0003ffff it is 0x00030002, again starting at 2.
    uint16_t count = static_cast<uint16_t>((current & 0xffff) + 1);
    if (count == 0) count = 2;
    seq = (current & 0xffff0000u) | count;
  }
  COMMIT_TRACE("%s: peer 0x%x New CP seq 0x%x\n", "pfe_peer_get_next_cp_seqno", peer->peer_tnp_addr, seq);
  return seq;
}

uint32_t pfe_peer_get_next_cm_seqno(uint32_t seq) { return seq; }

// The marker takes over the number of the proposal it commits, unchanged, so equal marker and
// proposal numbers mean that proposal has been committed.
void pfe_peer_update_cm_seqno(struct rts_ifstate *marker, struct rts_ifstate *proposal) {
  const uint32_t seq = pfe_peer_get_next_cm_seqno(rts_commit_proposal_seq(proposal));
  rts_commit_marker_set_seq(marker, seq);
  COMMIT_TRACE("%s: New CM seq 0x%x\n", "pfe_peer_update_cm_seqno", seq);
}

void pfe_peer_update_cp_seq_on_slave(struct pfe_peer *peer, uint32_t seq) {
  if (peer->peer_cp != nullptr) rts_commit_proposal_set_seq(peer->peer_cp, seq);
  // The high half becomes the peer's epoch even when there is no proposal. After 0x00070005 the
  // epoch is 7, and if this side later opens a new epoch it continues with 0x00080002.
  peer->peer_epoch = static_cast<uint16_t>(seq >> 16);
}

// Returns 0 when there is no proposal. The numbers generated here have a count of at least 2, so 0
// does not collide with them.
uint32_t pfe_peer_get_cp_seqno(struct pfe_peer *peer) {
  return peer->peer_cp != nullptr ? rts_commit_proposal_seq(peer->peer_cp) : 0;
}

uint32_t pfe_peer_get_cm_seqno(struct pfe_peer *peer) {
  return peer->peer_cm != nullptr ? rts_commit_marker_seq(peer->peer_cm) : 0;
}

void rts_commit_proposal_update_reconnect_seqno(struct pfe_peer *peer) {
  struct rts_ifstate *cp = peer->peer_cp;
  if (cp == nullptr) return;
  // Keeps the epoch and advances the count. The timer is installed after the new number is stored.
  rts_commit_proposal_set_seq(cp, pfe_peer_get_next_cp_seqno(peer, 0, rts_commit_proposal_seq(cp)));
  rts_install_periodic_ack_timer(peer);
  const uint8_t f = rts_commit_proposal_flags(cp);
  // The proposal is announced as reset only if a slave peer exists, the record is linked and was
  // reinserted, and no periodic acknowledgement is marked on it. The flag is stored before
  // rts_ifstate_chg so that the change goes out with it.
  if (get_slave_peer() != nullptr && on_chain(cp) && !(f & RTS_CP_PERIODIC_ACK) && (f & RTS_CP_REINSERTED)) {
    rts_commit_proposal_set_flags(cp, f | RTS_CP_RESET);
    rts_ifstate_chg(cp, nullptr, 0);
  }
}

// ---- pseudo peers ----

int rts_pseudo_pfe_peer_attach(uint32_t type, uint32_t index, uint32_t tnp_addr, uint32_t slot, uint32_t peer_class,
                               const uint8_t *rcv_table, uint32_t boot_time, uint32_t seq, uint8_t flags,
                               uint32_t af) {
  // Pseudo peers are attached only on a replicated side that is not the commit master.
  if (is_master() || !replicated()) return EINVAL;
  if (!attach_flags_ok(flags) || type >= PFE_PEER_NUM_TYPES) return EINVAL;
  struct pfe_peer *p = pfe_peer_lookup(type, index);
  // An existing entry may be taken over only when it is closed and holds no proposal. Otherwise a
  // second attach would replace records still in use.
  if (p != nullptr && (p->peer_state != PFE_MGMT_STATE_CLOSED || p->peer_cp != nullptr)) return EINVAL;
  (void)peer_alloc_slave(type, index, tnp_addr, slot, peer_class, boot_time, rcv_table, af);
  // The allocator's result is discarded, so a second lookup decides whether a peer now exists.
  if ((p = pfe_peer_lookup(type, index)) == nullptr) {
    kern_log(LOG_ERR, "rts_commit_proposal_attach: peer not found, type %d idx %d\n", type, index);
    return EINVAL;
  }
  rts_commit_proposal_attach(p, seq);
  // Follows the attach because the number is written only to an existing proposal. It also brings
  // the peer's epoch in line with the master's number.
  pfe_peer_update_cp_seq_on_slave(p, seq);
  rts_set_pfe_peer_nextptr_to_commit_marker(p);
  p->peer_not_reconnect_ready = (flags & RTS_COMMIT_NOT_GRES_READY) != 0;
  log_readiness(p);
  if (flags & RTS_COMMIT_ADVANCE_MARKER) {
    // A marker that cannot be moved is logged, but the attach still returns 0 and the peer stays
    // in place with its records.
    if (int error = rts_pseudo_pfe_peer_change(type, index, flags, seq))
      kern_log(LOG_ERR, "%s: Advance marker failed for pseudo peer_type=%d index=%d, err=%d\n",
               "rts_pseudo_pfe_peer_attach", type, index, error);
  }
  return 0;
}

int rts_pseudo_pfe_peer_change(uint32_t type, uint32_t index, uint8_t flags, uint32_t seq) {
  if (is_master() || !change_flags_ok(flags) || type >= PFE_PEER_NUM_TYPES) return EINVAL;
  struct pfe_peer *p = pfe_peer_lookup(type, index);
  if (p == nullptr || p->peer_cp == nullptr || p->peer_issu) return EINVAL;
  const bool not_ready = (flags & RTS_COMMIT_NOT_GRES_READY) != 0;
  // Readiness is stored and logged only when it differs from the current value, so repeated
  // requests do not fill the log.
  if (not_ready != (p->peer_not_reconnect_ready != 0)) {
    p->peer_not_reconnect_ready = not_ready;
    log_readiness(p);
  }
  // The reset comes before the enqueue it must accompany, so the proposal is put forward from the
  // reset state.
  if (flags & RTS_COMMIT_RESET) rts_ifstate_reset_commit_point_on_slave(p);
  // A request with both action bits takes this branch. The sequence number is used only here;
  // moving the marker ignores seq.
  if (flags & RTS_COMMIT_PROPOSAL_ENQUEUE) {
    rts_ifstate_propose_commit_point_on_slave(p);
    pfe_peer_update_cp_seq_on_slave(p, seq);
  } else {
    rts_ifstate_commit_point_on_slave(p);
    peer_slave_sweep(p);
    // Its proxy sleeps on its own channel in the slave loop.
    if (p->peer_proxy_td != nullptr) wakeup(p->peer_proxy_td);
  }
  COMMIT_TRACE("%s: type = %d, idx = %d, flags = %x\n", "rts_pseudo_pfe_peer_change", type, index, flags);
  return 0;
}

int rts_pseudo_pfe_peer_detach(uint32_t type, uint32_t index) {
  if (is_master() && !replicated()) return EINVAL;
  // Unknown types and missing peers count as already detached and return 0, so a repeated request
  // does no harm. A peer with peer_issu set is refused instead.
  if (type >= PFE_PEER_NUM_TYPES) return 0;
  struct pfe_peer *p = pfe_peer_lookup(type, index);
  if (p == nullptr) return 0;
  if (p->peer_issu) return EINVAL;
  if (p->peer_state != PFE_MGMT_STATE_CLOSED) {
    // On the master, or for the slave-type peer, the close is only marked, with its reason stored
    // first. Other pseudo peers are closed directly. Records are detached below only if the peer
    // is closed by then.
    if (is_master() || type == PFE_PEER_TYPE_SLAVE) {
      p->peer_close_reason = kCloseHardRestart;
      pfe_peer_mark_close(p);
    } else {
      pfe_peer_close(p, kClosePseudoPeer);
    }
  }
  // A closed peer holds no commit points.
  if (p->peer_state == PFE_MGMT_STATE_CLOSED && (p->peer_cp != nullptr || p->peer_cm != nullptr))
    rts_commit_proposal_detach(p);
  return 0;
}

int rts_pseudo_pfe_peer_detach_all(void) {
  if (is_master() && !replicated()) return EINVAL;
  // Individual results are dropped, so a peer that refuses because peer_issu is set stays attached
  // while the loop goes on and 0 is returned.
  for (int i = 0; i < max_peer_listeners; i++)
    if (struct pfe_peer *p = pfe_listeners[i]) (void)rts_pseudo_pfe_peer_detach(p->peer_type, p->peer_index);
  return 0;
}

// ---- acknowledgements ----

int rts_pfe_ack_handler(struct ipc_msg_hdr *msg, int index, int form) {
  const char *name = form ? "PFE_MSG_PEER_ACK_IDL" : "PFE_MSG_PEER_ACK";
  struct pfe_msg_peer_ack_idl rec;
  if (form) {
    if (!decode_ack(&idl_desc_pfe_msg_peer_ack_idl, msg, (msg->flags & IPC_MSG_FLAG_TLV) != 0, &rec)) {
      kern_log(LOG_WARNING, "%s: PFE_MSG_PEER_ACK_IDL decode failed\n", "rts_pfe_ack_handler");
      return EINVAL;
    }
  } else {
    // The plain form is three 32-bit words, cookie, flags and sequence number at offsets 0, 4 and
    // 8, hence the minimum of 12 bytes.
    if (msg->length < 12) return EINVAL;
    rec.cookie = pfe_msg_word_to_host(msg, 0);
    rec.flags = pfe_msg_word_to_host(msg, 4);
    rec.seqno = pfe_msg_word_to_host(msg, 8);
  }
  struct pfe_peer *peer = pfe_index_to_peer(index);
  COMMIT_TRACE("%s from peer type %d index %d cookie 0x%x flags %d, seq 0x%x\n", name,
               peer != nullptr ? static_cast<int>(peer->peer_type) : -1,
               peer != nullptr ? static_cast<int>(peer->peer_index) : -1, rec.cookie, rec.flags, rec.seqno);
  // An unknown or outdated cookie still reaches the handler, with a null proposal. A message from
  // an index without a peer is accepted and dropped.
  if (peer != nullptr) rts_handle_periodic_pfe_ack(peer, pfe_peer_cp_of_cookie(peer, rec.cookie), rec.seqno);
  return 0;
}

int rts_slave_ack_handler(struct ipc_msg_hdr *msg, int index) {
  re_msg_slave_ack rec;
  // Here the encoding follows from the upgrade window, not from a header flag as in
  // rts_pfe_ack_handler.
  if (!decode_ack(&idl_desc_re_msg_slave_ack, msg, pfe_master_in_issu_window() != 0, &rec)) {
    kern_log(LOG_WARNING, "%s: RE_MSG_SLAVE_ACK decode failed\n", "rts_slave_ack_handler");
    return EINVAL;
  }
  struct pfe_peer *peer = pfe_index_to_peer(index);
  if (peer == nullptr) return EINVAL;
  peer->peer_slave_acks++;
  if (!peer_is_slave(peer)) return EINVAL;
  const int compressed = (rec.flags & RE_SLAVE_ACK_COMPRESSED) != 0;
  // Both sides must agree on the compressed mode, because it decides what the cookie names: a
  // proposal of the peer or a single acknowledgement record. A mismatch is counted and dropped
  // with 0.
  if (compressed != (slave_peer_compressed_ack() != 0)) {
    peer->peer_slave_ack_mode_errors++;
    return 0;
  }
  void *cookie = compressed ? static_cast<void *>(pfe_peer_cp_of_cookie(peer, rec.cookie))
                            : rts_slave_ack_record_of_cookie(rec.cookie);
  rts_handle_slave_ack(cookie, compressed, (rec.flags & RE_SLAVE_ACK_REGULAR) != 0);
  return 0;
}

int rts_pfe_nh_ack_handler(struct ipc_msg_hdr *msg) {
  const uint32_t nh = pfe_msg_word_to_host(msg, 0);
  // The first word is passed on as the next hop. Kind 1 passes 0 as the second argument, kind 2
  // passes 1, and other kinds are ignored.
  const uint32_t kind = pfe_msg_word_to_host(msg, 4);
  if (kind == 1)
    mnh_hard_ack(nh, 0);
  else if (kind == 2)
    mnh_hard_ack(nh, 1);
  return 0;
}

// ---- clean-up ----

void rts_commit_proposal_cleanup(struct pfe_peer *peer) {
  struct rts_ifstate *cp = peer->peer_cp;
  if (cp == nullptr) return;
  // The acknowledgement bit is remembered before it is cleared, since it decides whether a linked
  // proposal is taken off the chain. The proposal itself and its cookie survive.
  uint8_t f = rts_commit_proposal_flags(cp) & ~(RTS_CP_RESET | RTS_CP_NOT_GRES_READY);
  const bool acked = (f & RTS_CP_PERIODIC_ACK) != 0;
  rts_commit_proposal_set_flags(cp, f & ~RTS_CP_PERIODIC_ACK);
  if (acked && on_chain(cp)) {
    rts_ifstate_dequeue(cp);
    rts_install_periodic_ack_timer(peer);
  }
}

void rts_cleanup_slave(void) {
  if (auto *s = static_cast<struct pfe_peer *>(get_slave_peer())) {
    struct rts_ifcl *client = s->peer_ifs_client;
    // The client's acknowledgement state is cleared while the marker is still attached, because
    // the marker is the argument. Detaching first would leave nothing to pass.
    if (s->peer_slave_ack_cp != nullptr) {
      if (client != nullptr) rts_ifstate_clear_client_ack(client, s->peer_slave_ack_cm, 1);
      rts_slave_ack_proposal_detach(s);
    }
    if (s->peer_cp != nullptr) {
      if (client != nullptr) rts_ifstate_clear_client_ack(client, s->peer_cm, 1);
      rts_commit_proposal_detach(s);
    }
  }
  // The slave is forgotten only after its own records are detached, and before the remaining peers
  // are walked.
  clear_slave_peer();
  rts_clear_slave_has_seen();
  for (int i = 0; i < max_peer_listeners; i++) {
    struct pfe_peer *p = pfe_listeners[i];
    if (p == nullptr || p->peer_cp == nullptr) continue;
    // In multichassis operation the other peers keep their proposals and only lose the
    // acknowledgement state. Otherwise their proposals are detached as well.
    if (qrv_multichassis_state > 0) {
      rts_commit_proposal_cleanup(p);
      continue;
    }
    if (p->peer_ifs_client != nullptr) rts_ifstate_clear_client_ack(p->peer_ifs_client, p->peer_cm, 0);
    rts_commit_proposal_detach(p);
  }
  // Wakes the peers once all records have been dealt with.
  peer_prod_all();
}

void cleanup_peers(int becoming_master) {
  if (!becoming_master) {
    pfe_peer_mark_close_all();
    return;
  }
  for (int i = 0; i < max_peer_listeners; i++) {
    struct pfe_peer *p = pfe_listeners[i];
    if (p == nullptr) continue;
    // A peer in upgrade state 1 has its socket closed and the state cleared before the reconnect
    // test below, which then applies to it like any other peer.
    if (p->peer_issu == 1) {
      peer_socket_close(p);
      p->peer_issu = 0;
    }
    if (p->peer_state == PFE_MGMT_STATE_VALID) pfe_peer_reconnect_timeout(p);
  }
  update_slave_peer_gres_status(0);
}
