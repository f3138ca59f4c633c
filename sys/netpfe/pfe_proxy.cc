// The "peer proxy": one kernel thread per peer that reads what the peer
// sent and replays to it, in order, every change of the interface-state
// queue it is interested in, through the update routine its class has for
// the object type. Here too: the three update vectors and their
// registration, the peer's client of the queue, flow control (socket
// space, pauses, the backup engine's lead, single-update mode), update
// sessions and acknowledgement marking, the synchronous push of
// routing-socket writers and the end of a resynchronisation.

#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/peer_sync.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/netisr.h"
#include "netpfe/pfe_commit.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netvpls/stp_idx.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_syscaps.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sched.h"
#include "sys/selinfo.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Moves changes from the interface-state queue to a peer's socket along one path: updatable picks
// the next change or refuses, peer_deliver_msg runs the class's routine on it, and deliver_one
// then disposes of it for that client. The path is entered from the peer's own thread through
// peer_master_pass, and from a writer's thread through peer_update_synchronous; the
// peer_delivering mark makes updatable refuse a second entry. A routine may close or reconnect its
// peer, so the loops compare peer_generation before they go on. A class's vector has to be
// registered before its peers are served, since a change without a routine counts as handled.
peer_update_fn *const *peer_update_vectors[PEER_NUM_CLASSES];
// Zero makes peer_pause_timeout fall back to hz. A peer's own peer_pause_ticks, when set, goes
// before this value.
int pfe_pause_hz;
// A bit mask by listener slot: bit n puts slot n into single-update mode, so the value 5 selects
// slots 0 and 2. Slots from 32 up cannot be selected.
uint32_t pfe_update_single_ifstate;
// Zero turns writers' passes off: peer_prod then wakes the peer's thread for every prod, and
// peer_update_synchronous stops after its peer_cp_enqueue call.
int peer_try_synchronous = 1;
uint32_t peer_update_synchronous_calls;
int peer_update_synchronous_last;

namespace {
// Set whenever a peer is marked for a writer's synchronous pass; a
// writer's request that marked none passes no listener slot.
bool peer_sync_queued;
}  // namespace

SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_pause_hz, CTLFLAG_RW, &pfe_pause_hz, 0, "PFE pause interval in ticks");
SYSCTL_PROC(_net_pfe, OID_AUTO, pfe_set_update_single_ifs_mode, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_pfe_set_update_single_ifs_mode, "I", "listener slots delivering one update at a time");
SYSCTL_PROC(_net_pfe, OID_AUTO, pfe_ifs_send_single_update, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_pfe_ifs_send_single_update, "I", "release one update to a listener slot");

// Spanning-tree clients of the queue are told when a peer's client opens
// or closes, where that code is linked in.
extern struct cv selwait;

namespace {

constexpr int kProxyPri = 88;
constexpr uint64_t kBit = 1;
constexpr uint64_t kSessionTypes = kBit << IFS_TYPE_COMMIT | kBit << IFS_TYPE_COMMIT_PROPOSAL | kBit << IFS_TYPE_KSYNC;
constexpr uint8_t kNotGresReady = RTS_CP_NOT_GRES_READY;
constexpr uint32_t kClientType[PEER_NUM_CLASSES] = {IFSTATE_CLIENT_PFE_PEER, IFSTATE_CLIENT_RE_PEER,
                                                    IFSTATE_CLIENT_PIC_PEER};

bool gres_backup() { return qrv_cap_p->gres_backup != 0; }
bool acking_peers() { return qrv_cap_p->has_replicas != 0; }
bool is_routing_engine_type(const struct pfe_peer *peer) {
  return peer->peer_type == PFE_PEER_TYPE_SLAVE || peer->peer_type == PFE_PEER_TYPE_LCC_RE;
}

// The mastership test of the master loop: a backup outside the ISSU window
// serves only ISSU peers.
bool serves_as_master(const struct pfe_peer *peer) {
  return pfe_engine_is_master() || pfe_in_issu_window() || peer->peer_issu;
}

struct pfe_peer *slave() { return static_cast<struct pfe_peer *>(get_slave_peer()); }

int32_t current_pid() {
  struct thread *td = curthread;
  return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : -1;
}

void delivering_clear(struct pfe_peer *peer) {
  peer->peer_delivering = 0;
  peer->peer_delivering_pid = 0;
}

// Room for at least the low-water mark, on a socket that can carry it.
bool socket_has_room(const struct socket *so) {
  const struct sockbuf &sb = so->so_snd;
  // The low-water mark itself is enough: with a mark of 2048, 2048 free bytes pass and 2047 do
  // not.
  if (sbspace(&sb) < sb.sb_lowat) return false;
  const bool needs_connection = so->so_proto != nullptr && (so->so_proto->pr_flags & PR_CONNREQUIRED);
  return (so->so_state & SS_ISCONNECTED) || !needs_connection;
}

bool single_update_slot(int slot) {
  // The test against 32 keeps the shift defined, as the mask has 32 bits while max_peer_listeners
  // may be larger.
  return slot >= 0 && slot < max_peer_listeners && slot < 32 && (pfe_update_single_ifstate & (1u << slot));
}

// Nothing left to deliver: a resynchronising peer has had the whole state
// and goes Online; a peer that reconnected during a switchover hears that
// it is over.
void queue_drained(struct pfe_peer *peer) {
  if (peer->peer_state == PFE_MGMT_STATE_RESYNC) {
    if (int error = pfe_msg_resync_ack(peer, 0)) {
      kern_log(LOG_ERR, "%s:peer resync ack failed(index %d, type %d), err=%d\n", "peer_updatable",
               peer->peer_index, peer->peer_type, error);
      // The peer stays in RESYNC and the switchover part is skipped, so the next look at a drained
      // queue tries the acknowledgement again.
      return;
    }
    pfe_peer_update_mgmt_state(peer, PFE_MGMT_STATE_ONLINE);
    pfe_peer_clear_timeout(peer);
    peer->peer_conn_counters[PFE_CONN_RESYNC_DONE]++;
  }
  if (peer->peer_switchover_transition) {
    if (peer->peer_ifs_client != nullptr) rts_ifstate_client_update_flags(peer->peer_ifs_client, 0, 4);
    // Cleared ahead of the message, so a transition is announced once and not at each later look
    // at an empty queue.
    peer->peer_switchover_transition = 0;
    if (int error = pfe_msg_switchover_state(peer, 0, 0))
      kern_log(LOG_ERR, "pfe_msg_switchover_state: state is normal failed (index %d, type %d) err=%d\n",
               peer->peer_index, peer->peer_type, error);
  }
}

// Whether a forwarding engine must let the backup engine see a change
// first.
bool waits_for_slave(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  struct pfe_peer *s = slave();
  // The backup engine never waits for itself, and without a backup engine nobody waits. Once it
  // has seen this change, the others may have it too.
  if (s == nullptr || s == peer || rts_slave_has_seen(ifs)) return false;
  // Inside the ISSU window a backup engine that is not Online holds nobody back; outside the
  // window its state does not matter here.
  if (pfe_in_issu_window() && s->peer_state != PFE_MGMT_STATE_ONLINE) return false;
  if (rts_ifstate_trace_enabled) {
    struct rts_ifstate *ack = s->peer_slave_next_ack;
    kern_log(LOG_INFO, "<<< PFE waiting: ifs = %p, ifstype = %d, idx = %d, slave_ack = %p, slave_ack_type = %d\n",
             static_cast<void *>(ifs), ifs->rts_ifs_ident.type, peer->peer_listener_index, static_cast<void *>(ack),
             ack != nullptr ? ack->rts_ifs_ident.type : -1);
  }
  peer->peer_work[PFE_WORK_WAIT_SLAVE]++;
  return true;
}

// The readiness test; *periodic tells a backup engine's forwarded
// acknowledgement from a change of the queue. A probe (the master loop's
// look before it sleeps) does not take the one update single-update mode
// releases: that is for the delivery that follows.
bool updatable(struct pfe_peer *peer, struct rts_ifstate **out, bool *periodic, bool probe = false) {
  *out = nullptr;
  *periodic = false;
  struct socket *so = peer->peer_so;
  if (so == nullptr || !serves_as_master(peer)) return false;
  // The packet buffer is made by the first message appended, whose send
  // fails the same way when none can be had: one made here, ahead of any
  // message, would go out empty at the next flush.
  if (peer->peer_ifs_client == nullptr) return false;
  // The socket is tested before the queue because an empty queue makes queue_drained send messages
  // of its own.
  if (!socket_has_room(so)) {
    peer->peer_work[PFE_WORK_BLOCKED]++;
    return false;
  }
  if (so->so_error != 0 || (so->so_snd.sb_state & SS_CANTSENDMORE) || !if_pfe_state_active(peer)) return false;

  struct rts_ifstate *ifs = nullptr;
  // Only the backup engine's peer asks for periodic work, and while there is some it goes ahead of
  // that peer's own queue changes.
  if (peer_is_slave(peer) && (ifs = rts_get_periodic_ack_work_for_slave()) != nullptr) *periodic = true;
  if (ifs == nullptr) ifs = rts_ifstate_get_next(peer->peer_ifs_client);
  if (ifs == nullptr) {
    queue_drained(peer);
    return false;
  }
  if (!*periodic && waits_for_slave(peer, ifs)) return false;
  // Covers a second thread that reaches the same peer during a delivery. The mark also outlives a
  // delivery cut short by a reconnection, which keeps the peer out of here until the mark is
  // cleared.
  if (peer->peer_delivering) {
    peer->peer_work[PFE_WORK_BUSY]++;
    return false;
  }
  if (peer->peer_paused) {
    peer->peer_work[PFE_WORK_PAUSED]++;
    return false;
  }
  // The latch lets one change through per release. With mask 4 and slot 2 unlatched, the first
  // delivery call sets the latch and returns the change, and the next returns false until
  // sysctl_pfe_ifs_send_single_update clears it. This test comes last so that a call refused for
  // another reason does not use up the release.
  if (single_update_slot(peer->peer_listener_index)) {
    if (peer->peer_single_latch) return false;
    if (!probe) peer->peer_single_latch = 1;
  }
  *out = ifs;
  // Probes count here as well, so this number can run ahead of the changes delivered.
  peer->peer_work[PFE_WORK_READY]++;
  return true;
}

// One change handed on: a backup engine's periodic acknowledgement goes
// its own way, a change is disposed of for this client once handled.
bool deliver_one(struct pfe_peer *peer, struct rts_ifstate *ifs, bool periodic) {
  if (periodic) {
    rts_forward_periodic_ack_to_slave(ifs);
    return true;
  }
  struct rts_ifcl *client = peer->peer_ifs_client;
  // A refused change returns before the disposal. Changes that have no routine or no operation for
  // this client come back as handled and are disposed of.
  if (!peer_deliver_msg(peer, ifs)) return false;
  // The routine may have closed the client.
  if (client != nullptr && client == peer->peer_ifs_client) rts_ifstate_dispose(ifs, client);
  return true;
}

// The select wait of the master loop: the proxy is woken by room or
// input on the peer's socket, a prod, or the pause's end.
void proxy_select_wait(struct pfe_peer *peer, int timo) {
  struct thread *td = curthread;
  mtx_lock(&sellock);
  mtx_lock_spin(&sched_lock);
  // A wakeup that came after the master pass set TDF_SELECT has cleared the flag, and sleeping
  // then would miss it. sellock stays held from this test until cv_timedwait releases it as part
  // of going to sleep, so no wakeup fits in between.
  const bool still = (td->td_flags & TDF_SELECT) != 0;
  mtx_unlock_spin(&sched_lock);
  // A timeout of zero or less becomes one tick, so the wait always has a bound.
  if (still) (void)cv_timedwait(&selwait, &sellock, timo > 0 ? timo : 1);
  clear_selinfo_list(td);
  set_selecting(td, false);
  mtx_unlock(&sellock);
  (void)peer;
}

// After a wait: the close mark, a socket-close request, the pause. False
// when the master loop ends.
bool after_wait(struct pfe_peer *peer) {
  // The close mark goes first because it ends the whole peer, which makes a pending request to
  // close just the socket pointless.
  if (pfe_peer_take_close_mark(peer)) {
    pfe_peer_close(peer, peer->peer_close_reason);
    return false;
  }
  if (peer->peer_socket_close_req) {
    peer->peer_socket_close_req = 0;
    peer_socket_close(peer);
    // Peers of the two routing-engine types are closed outright. The other types get a reconnect
    // timeout instead, and the master loop ends until there is a socket again.
    if (is_routing_engine_type(peer)) {
      pfe_peer_close(peer, peer->peer_close_reason);
      return false;
    }
    pfe_peer_reconnect_timeout(peer);
    if (peer->peer_ifs_client != nullptr)
      (void)rts_ifstate_retrospective(peer->peer_cm, nullptr, peer->peer_ifs_client, 1);
    return false;
  }
  // Whatever ended the wait also ends the pause, so input arriving early lets updates go on before
  // the pause has run its full time.
  peer_clear_pause(peer);
  peer->peer_work[PFE_WORK_WAKEUPS]++;
  return true;
}

// The mastership test and the socket test of the master loop; false when
// the loop ends.
bool master_checks(struct pfe_peer *peer) {
  peer->peer_work[PFE_WORK_PROXY_LOOPS]++;
  if (!serves_as_master(peer)) {
    peer->peer_close_reason = PFE_CLOSE_TO_SLAVE;
    pfe_peer_close(peer, PFE_CLOSE_TO_SLAVE);
    return false;
  }
  if (peer->peer_so == nullptr) {
    peer->peer_work[PFE_WORK_NO_SOCKET]++;
    return false;
  }
  return true;
}

// Walks the change's sub-entries of one kind for this peer's client and sets the acknowledgement
// mark from the callback, so a change without such entries leaves the mark as it was.
void acks_required_visit_kind(struct pfe_peer *peer, struct rts_ifstate *ifs, uint8_t kind) {
  (void)rts_ifstate_substruct_list_walk(
      peer->peer_ifs_client, ifs, kind,
      [](struct rts_ifcl *client, struct rts_ifs_subs *, int) {
        peer_callback_set_ack_required(pfe_peer_of_client(client));
        return 0;
      },
      0);
}

// Carries two values through the single argument of the substructure walk. It lives on the stack
// of peer_ifs_substruct_update_with_args, so a send routine must not keep the pointer after the
// call.
struct substruct_args {
  struct pfe_peer *peer;
  void *arg;
};

}  // namespace

// ---- the vectors ----

void peer_update_vector_register(int peer_class, peer_update_fn *const *table) {
  if (peer_class < 0 || peer_class >= PEER_NUM_CLASSES) {
    kern_log(LOG_ERR, "%s: no peer class %d\n", "peer_update_vector_register", peer_class);
    return;
  }
  // The pointer is kept and the table is not copied, so the table must outlive the peers. It needs
  // an entry, null if unused, for each type below both ifstate_num_types and
  // PEER_UPDATE_VECTOR_SLOTS, as peer_update_routine checks no other length.
  peer_update_vectors[peer_class] = table;
}

void resync_class_pfe_init(void *) { peer_update_vector_register(PFE_PEER_CLASS_PFE, pfe_peer_update_vector); }
void resync_class_re_init(void *) { peer_update_vector_register(PFE_PEER_CLASS_RE, re_peer_update_vector); }
void peer_update_pic_register(void *) { peer_update_vector_register(PFE_PEER_CLASS_PIC, pic_peer_update_vector); }

peer_update_fn *peer_update_routine(uint32_t peer_class, uint32_t type) {
  // The class is unsigned here, so a negative one becomes a large number and fails the range test.
  if (peer_class >= PEER_NUM_CLASSES || peer_update_vectors[peer_class] == nullptr) return nullptr;
  if (type >= ifstate_num_types || type >= PEER_UPDATE_VECTOR_SLOTS) return nullptr;
  return peer_update_vectors[peer_class][type];
}

// ---- the peer's client of the queue ----

uint64_t peer_set_ifs_interests(struct pfe_peer *peer) {
  uint64_t interests;
  // Copied because the mask sits at an offset in a byte table and need not be aligned for a 64-bit
  // load.
  memcpy(&interests, peer->peer_rcv_table_announced + PFE_RCV_IFSTATE_MASK, sizeof(interests));
  // Drops announced types that have no slot in the vectors: with 4 slots the mask would be 15 and
  // keep types 0 to 3. The slot count must stay below 64 for the shift to be defined.
  interests &= (kBit << PEER_UPDATE_VECTOR_SLOTS) - 1;
  if (peer->peer_session_capable || peer->peer_class == PFE_PEER_CLASS_RE || gres_backup() ||
      nmchassis_is_re_protocol_backup())
    interests |= kSessionTypes;
  // Added after the mask, so a routing-engine peer gets these two types whether or not it
  // announced them.
  if (peer->peer_class == PFE_PEER_CLASS_RE) interests |= kBit << 34 | kBit << 39;
  if (peer->peer_class == PFE_PEER_CLASS_PIC) interests |= kBit << IFS_TYPE_KSYNC;
  peer->peer_interests = interests;
  return interests;
}

void peer_ifstate_client_name(const struct pfe_peer *peer, char *buf, size_t len) {
  if (peer->peer_class == PFE_PEER_CLASS_PIC) {
    // The address bytes are taken in memory order. Stored bytes 1, 2, 3, 4 with peer type 0x105
    // give "pic3-5".
    uint8_t a[4];
    memcpy(a, &peer->peer_tnp_addr, sizeof(a));
    snprintf(buf, len, "pic%d-%d", a[2], peer->peer_type & 0xff);
  } else {
    snprintf(buf, len, "tnp-0x%0x", peer->peer_tnp_addr);
  }
}

void peer_ifstate_register(struct pfe_peer *peer) {
  static const char kFn[] = "peer_ifstate_register";
  // Registering again replaces the old client. Its acknowledgements and proposals are released
  // while it is still open, because clearing them needs the client, and only then is it closed.
  if (peer->peer_ifs_client != nullptr) {
    if (peer->peer_slave_ack_cp != nullptr) rts_slave_ack_proposal_ifstate_detach(peer);
    if (peer->peer_cp != nullptr) {
      rts_ifstate_clear_client_ack(peer->peer_ifs_client, peer->peer_cm, 1);
      rts_commit_proposal_ifstate_detach(peer);
    }
    rts_ifstate_client_close(peer->peer_ifs_client);
    peer->peer_ifs_client = nullptr;
  }
  const uint64_t interests = peer_set_ifs_interests(peer);
  char name[IFCL_NAME_LEN];
  peer_ifstate_client_name(peer, name, sizeof(name));
  // A class outside the table falls back to the first entry, the forwarding engine's client type.
  const uint32_t type = kClientType[peer->peer_class < PEER_NUM_CLASSES ? peer->peer_class : 0];
  const bool is_slave_type = peer->peer_type == PFE_PEER_TYPE_SLAVE;

  // When a backup engine joins, proposals that other peers already have are reinserted and flagged
  // not ready for GRES. Peers that want proposals but have none are dealt with further down, once
  // the new client is open.
  if (!gres_backup() && is_slave_type) {
    slave_peer = peer;
    qrv_update_system_state();
    for (struct pfe_peer *p : pfe_listeners) {
      if (p == nullptr || p == peer || p->peer_cp == nullptr) continue;
      (void)rts_commit_proposal_reinsert(p, 1);
      rts_commit_proposal_set_flags(p->peer_cp, rts_commit_proposal_flags(p->peer_cp) | kNotGresReady);
      kern_log(LOG_INFO, "Peer %p (type %u index %u) is not ready for GRES (reinserted)\n", static_cast<void *>(p),
               p->peer_type, p->peer_index);
    }
  }

  // Whether the client is opened with acknowledgements. A session-capable peer on a system without
  // replicas gets 0 unless it is the backup engine, while on a GRES backup every client gets 1.
  const int ack = (peer->peer_session_capable && (acking_peers() || is_slave_type)) || gres_backup();
  if (int error = rts_ifstate_client_open(&peer->peer_ifs_client, type, interests, 0, 1, ack, name)) {
    peer->peer_ifs_client = nullptr;
    // The peer is only marked here; its proxy thread finds the mark and does the closing. The
    // early return also leaves peer_rcv_table as it was.
    pfe_peer_mark_close(peer);
    if (error == EAGAIN) kern_log(LOG_CRIT, "%s: Peer has been terminated; Too many ifstate clients\n", name);
    return;
  }

  // Proposals are attached on an engine that is not a backup, and on a backup just for an ISSU
  // peer.
  if ((!gres_backup() && !nmchassis_is_re_protocol_backup()) || peer->peer_issu) {
    if (is_slave_type) {
      for (struct pfe_peer *p : pfe_listeners) {
        const bool wants_proposals = p != nullptr && (p->peer_interests & (kBit << IFS_TYPE_COMMIT_PROPOSAL));
        // Peers that already hold a proposal were flagged in the loop before the open, so they are
        // skipped to avoid a second attachment.
        if (p == peer || !wants_proposals || p->peer_cp != nullptr) continue;
        rts_commit_proposal_attach(p, pfe_peer_get_next_cp_seqno(p, 1, 0));
        if (p->peer_cp != nullptr)
          rts_commit_proposal_set_flags(p->peer_cp, rts_commit_proposal_flags(p->peer_cp) | kNotGresReady);
        kern_log(LOG_INFO, "Peer %p (type %u index %u) is not ready for GRES\n", static_cast<void *>(p), p->peer_type,
                 p->peer_index);
      }
      if (peer->peer_compressed_ack) {
        if (peer->peer_cp != nullptr) {
          kern_log(LOG_ERR, "%s: backup engine already has a commit proposal\n", kFn);
        } else {
          rts_slave_ack_proposal_attach(peer, 0);
          if (qrv_cap_p->sys_re) rts_commit_proposal_attach(peer, pfe_peer_get_next_cp_seqno(peer, 1, 0));
        }
        slave_check_set_gres_ready();
      }
      rts_init_slave_ack_ptr();
      if (plev_slave_alive_callback != nullptr) plev_slave_alive_callback(1);
    } else if (peer->peer_cp != nullptr) {
      kern_log(LOG_ERR, "%s: peer type %u index %u already has a commit proposal\n", kFn, peer->peer_type,
               peer->peer_index);
    } else if ((peer->peer_issu || acking_peers()) && (interests & (kBit << IFS_TYPE_COMMIT_PROPOSAL))) {
      rts_commit_proposal_attach(peer, pfe_peer_get_next_cp_seqno(peer, 1, 0));
    }
  }
  // The announced table takes effect only now, after the client has opened with interests derived
  // from it.
  pfe_peer_msg_type_rcv_copy(peer->peer_rcv_table_announced, peer->peer_rcv_table);
}

void peer_ifstate_wakeup(struct rts_ifcl **owner) {
  struct pfe_peer *peer = owner != nullptr ? pfe_peer_of_client(*owner) : nullptr;
  if (peer == nullptr) return;
  // While a backup engine reads the queue it goes first; the others follow
  // its acknowledgements.
  struct pfe_peer *s = slave();
  if (s != nullptr && s != peer) return;
  struct thread *td = curthread;
  const bool writer = td != nullptr && (td->td_pflags & TDP_RTUPDATE);
  // A thread in a routing update only marks the peer, and the delivery happens in its later call
  // to peer_update_synchronous. Any other thread wakes the peer's proxy at once.
  peer_prod(peer, writer ? 0 : 1);
}

void peer_ifstate_handle_client_open(struct rts_ifcl **owner, uint64_t *interests) {
  stp_handle_client_open(owner, interests);
}

void peer_ifstate_handle_client_close(struct rts_ifcl **owner) {
  if (owner != nullptr && *owner != nullptr) {
    // A backup engine's record that loses its client is the backup
    // engine no more.
    if (slave_peer != nullptr && owner == &slave_peer->peer_ifs_client) slave_peer = nullptr;
    // A peer whose client lives elsewhere forgets it too.
    if (struct pfe_peer *p = pfe_peer_of_client(*owner)) p->peer_ifs_client = nullptr;
  }
  stp_handle_client_close(owner);
}

// The initialisers go by position, so their order has to follow the fields of the structure.
const struct rts_ifstate_client_methods peer_client_methods = {
    peer_ifstate_wakeup, peer_ifstate_handle_client_open, peer_ifstate_handle_client_close};

struct rts_ifcl *peer_ifs_client(struct pfe_peer *peer) { return peer != nullptr ? peer->peer_ifs_client : nullptr; }

uint32_t peer_ifs_flags_get(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  if (peer == nullptr || peer->peer_ifs_client == nullptr || ifs == nullptr) return 0;
  return rts_ifstate_flags_get(peer->peer_ifs_client, ifs);
}

int peer_ifs_substruct_update(struct pfe_peer *peer, struct rts_ifstate *ifs, uint8_t kind,
                              rts_ifs_subs_send_t *send) {
  if (peer == nullptr || peer->peer_ifs_client == nullptr || ifs == nullptr) return 0;
  // The send routine is handed the peer itself here, but a substruct_args in the variant with
  // arguments, so a routine written for one cannot be passed to the other.
  return rts_ifstate_substruct_update(peer->peer_ifs_client, peer, ifs, kind, send);
}

int peer_ifs_substruct_update_with_args(struct pfe_peer *peer, struct rts_ifstate *ifs, uint8_t kind, void *arg,
                                        rts_ifs_subs_send_t *send) {
  if (peer == nullptr || peer->peer_ifs_client == nullptr || ifs == nullptr) return 0;
  struct substruct_args args = {peer, arg};
  return rts_ifstate_substruct_update(peer->peer_ifs_client, &args, ifs, kind, send);
}

// ---- prods ----

void peer_prod(struct pfe_peer *peer, int asynchronous) {
  if (peer == nullptr) return;
  peer->peer_prods++;
  if (!asynchronous && peer_try_synchronous) {
    // Nothing is woken on this branch: the mark has no effect until a writer's thread runs
    // peer_update_synchronous. Both flags are needed, as that pass returns early when
    // peer_sync_queued is clear.
    peer->peer_sync_pending = 1;
    peer_sync_queued = true;
    return;
  }
  // Wakes the proxy through the send buffer, where peer_master_pass records itself when it finds
  // nothing to deliver.
  if (peer->peer_so != nullptr) selwakeup(&peer->peer_so->so_snd.sb_sel);
}

void peer_prod_all(void) {
  for (struct pfe_peer *p : pfe_listeners)
    if (p != nullptr) peer_prod(p, 1);
}

// ---- pauses and socket space ----

void peer_set_pause_retry(struct pfe_peer *peer, int ticks) {
  peer->peer_paused = 1;
  // Zero ticks is valid and means the general interval, which peer_pause_timeout looks up at each
  // wait.
  peer->peer_pause_ticks = ticks;
}

void peer_clear_pause(struct pfe_peer *peer) {
  peer->peer_paused = 0;
  peer->peer_pause_ticks = 0;
  peer->peer_home_check = 0;
}

int peer_pause_timeout(const struct pfe_peer *peer) {
  // With hz at 1000 and pfe_pause_hz at 50, an unpaused peer waits 1000 ticks, a peer paused with
  // 20 ticks waits 20, and one paused with 0 waits 50. A running dump uses the paused rules even
  // for a peer that is not paused.
  if (!peer->peer_paused && !rts_ifstate_dump_in_progress) return hz;
  if (peer->peer_pause_ticks != 0) return peer->peer_pause_ticks;
  return pfe_pause_hz != 0 ? pfe_pause_hz : hz;
}

int peer_check_socket_writeable(struct pfe_peer *peer) {
  // ENOTCONN means there is no usable connection, whereas EAGAIN below means that a later try can
  // succeed once the socket drains.
  if (peer == nullptr || peer->peer_so == nullptr || !if_pfe_state_active(peer)) return ENOTCONN;
  if (socket_has_room(peer->peer_so)) return 0;
  peer->peer_work[PFE_WORK_SOCKET_FULL]++;
  return EAGAIN;
}

// ---- sessions and acknowledgements ----

int pfe_session_required(struct pfe_peer *peer, int type) {
  // pfe_session_start and pfe_session_end both ask this question with the same type, which keeps
  // start and end records in pairs.
  return peer->peer_class != PFE_PEER_CLASS_RE && type != 5 && type != 6 && type != 7;
}

void pfe_session_start(struct pfe_peer *peer, int type) {
  if (peer->peer_session_capable && pfe_session_required(peer, type))
    (void)pfe_msg_ifstate_record(peer, PFE_IFSTATE_SESSION_START, 0);
}

void pfe_session_end(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  const uint8_t type = ifs->rts_ifs_ident.type;
  // The end record is appended before the flush, so it leaves together with the change it closes.
  if (peer->peer_session_capable && pfe_session_required(peer, type))
    (void)pfe_msg_ifstate_record(peer, PFE_IFSTATE_SESSION_END, 0);
  // A daemon waiting for the change's acknowledgement, a commit proposal
  // and an explicit request do not wait for the timer.
  if (ifs->rts_ifs_ident.ack_offset != 0 || type == IFS_TYPE_COMMIT_PROPOSAL || peer->peer_flush_mark)
    (void)peer_flush(peer);
}

void peer_set_ack_required(struct pfe_peer *peer) {
  // Only sets a mark on the peer. peer_resource_management turns it into an expected
  // acknowledgement after the update routine has returned.
  if (peer != nullptr && !pfe_new_ack_method && acking_peers()) peer->peer_ack_required = 1;
}

void peer_callback_set_ack_required(struct pfe_peer *peer) { peer_set_ack_required(peer); }

void peer_substruct_set_ack_required(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  if (peer == nullptr || ifs == nullptr || peer->peer_ifs_client == nullptr) return;
  switch (ifs->rts_ifs_ident.type) {
    case 2:
      acks_required_visit_kind(peer, ifs, 10);
      break;
    case 5:
      acks_required_visit_kind(peer, ifs, 13);
      acks_required_visit_kind(peer, ifs, 27);
      break;
    case 6:
      acks_required_visit_kind(peer, ifs, 15);
      acks_required_visit_kind(peer, ifs, 10);
      break;
    default:
      break;
  }
}

void peer_resource_management(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  struct rts_ifcl *client = peer->peer_ifs_client;
  if (client == nullptr || !peer->peer_session_capable) return;
  // The newer method ignores the per-peer mark and goes by the system-wide settings alone.
  if (pfe_new_ack_method) {
    if (acking_peers() && !rts_ifs_client_ack_enabled) rts_ifstate_set_ack_expected(ifs, client, 0);
    return;
  }
  if (peer->peer_ack_required) {
    // The mark is used up by one change, so the next change needs an acknowledgement only if its
    // own routine asks for one.
    peer->peer_ack_required = 0;
    rts_ifstate_set_ack_expected(ifs, client, 1);
  }
}

// ---- delivery ----

int peer_deliver_msg(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  // Set before anything else, so each way out has to clear it, except the one for a reconnection.
  // The process id lets peer_re_process recognise a call made from within this delivery.
  peer->peer_delivering = 1;
  peer->peer_delivering_pid = current_pid();
  const uint8_t type = ifs->rts_ifs_ident.type;
  peer_update_fn *routine = peer_update_routine(peer->peer_class, type);
  // Reporting the change as handled lets the caller dispose of it; a refusal would keep a type
  // this class does not know in the client's way.
  if (routine == nullptr) {
    peer->peer_work[PFE_WORK_NO_ROUTINE]++;
    delivering_clear(peer);
    return 1;
  }
  const int op = peer->peer_ifs_client != nullptr ? rts_ifsops_to_op(ifs, peer->peer_ifs_client) : 0;
  if (op == 0) {
    delivering_clear(peer);
    return 1;
  }
  const uint32_t generation = peer->peer_generation;
  const bool was_active = if_pfe_state_active(peer);
  pfe_session_start(peer, type);
  const struct peertype_t *pt = peer->peer_ptype;
  // The value 2 means that nobody has handled the change yet. A hook may return it to pass the
  // change on to the class routine; any other result from the hook replaces the routine.
  int result = 2;
  if (pt != nullptr && pt->pt_msg_hook != nullptr && (pt->pt_hook_flags & 1))
    result = pt->pt_msg_hook(peer, op, ifs, type, ifs->rts_ifs_ptr, 1);
  if (result == 2) result = routine(peer, op, ifs, ifs->rts_ifs_ptr);
  // A reconnection under the routine: the change waits for the new
  // connection, and the next allocation clears the delivering mark.
  if (peer->peer_generation != generation || (was_active && !if_pfe_state_active(peer))) return 0;
  pfe_session_end(peer, ifs);
  peer_resource_management(peer, ifs);
  if (result != 0) {
    peer->peer_work[PFE_WORK_DELIVERED]++;
    if (type < PEER_UPDATE_VECTOR_SLOTS) peer->peer_work[PFE_WORK_PER_TYPE + type]++;
  } else {
    peer->peer_work[PFE_WORK_FAILED]++;
  }
  delivering_clear(peer);
  // Only the low byte decides whether the change is disposed of. A result of 0x100 counts as
  // delivered above but returns 0 here, so the change is kept.
  return (result & 0xff) != 0;
}

int peer_updatable(struct pfe_peer *peer, struct rts_ifstate **out) {
  bool periodic;
  struct rts_ifstate *ifs;
  // A caller that passes no output pointer is only asking, so the call is a probe and leaves a
  // single-update release unused.
  const bool ready = updatable(peer, &ifs, &periodic, out == nullptr);
  if (out != nullptr) *out = ifs;
  return ready;
}

void peer_update(struct pfe_peer *peer) {
  const uint32_t generation = peer->peer_generation;
  struct rts_ifstate *ifs;
  bool periodic;
  // The delivery result does not end this loop. It runs until updatable refuses, for example on a
  // full socket, a pause or an empty queue, or until the peer reconnects.
  while (peer->peer_generation == generation && updatable(peer, &ifs, &periodic)) {
    (void)deliver_one(peer, ifs, periodic);
    cpu_yield();
  }
}

int peer_re_process(void) {
  struct thread *td = curthread;
  if (td == nullptr || td->td_proc == nullptr) return 0;
  const int32_t pid = td->td_proc->p_pid;
  // True when the calling process is itself inside a delivery to a routing-engine peer, matched by
  // the process id that peer_deliver_msg stored.
  for (struct pfe_peer *p : pfe_listeners)
    if (p != nullptr && p->peer_class == PFE_PEER_CLASS_RE && p->peer_delivering && p->peer_delivering_pid == pid)
      return 1;
  return 0;
}

void peer_update_synchronous(int arg) {
  peer_update_synchronous_calls++;
  peer_update_synchronous_last = arg;
  // Comes before the early return, so it runs for every caller, including threads that are not
  // routing writers.
  peer_cp_enqueue(arg);
  struct thread *td = curthread;
  if (!peer_try_synchronous || td == nullptr || !(td->td_pflags & TDP_RTUPDATE) || !peer_sync_queued) return;
  // A peer marked again while this pass delivers sets the flag anew; one
  // this pass leaves marked keeps it.
  peer_sync_queued = false;
  bool left_marked = false;
  for (struct pfe_peer *p : pfe_listeners) {
    if (p == nullptr || !p->peer_sync_pending) continue;
    // The peer's mark is kept for a later pass, and left_marked sets the shared flag again so that
    // such a pass is not skipped.
    if (!if_pfe_state_active(p)) {
      left_marked = true;
      continue;
    }
    const uint32_t generation = p->peer_generation;
    struct rts_ifstate *ifs;
    bool periodic;
    if (!updatable(p, &ifs, &periodic)) {
      // The peer cannot take a change now, so the work goes to its own thread. The asynchronous
      // form is needed, as the other would only mark the peer again.
      peer_prod(p, 1);
      p->peer_sync_pending = 0;
      continue;
    }
    do {
      // Unlike peer_update, a refused change ends the turn here, so the writer's thread does not
      // keep retrying on one peer.
      if (!deliver_one(p, ifs, periodic)) break;
    } while (p->peer_generation == generation && updatable(p, &ifs, &periodic));
    // The mark is left on a peer that reconnected or went inactive, so a later pass takes it up
    // again.
    if (p->peer_generation != generation || !if_pfe_state_active(p)) {
      left_marked |= p->peer_sync_pending != 0;
      continue;
    }
    p->peer_sync_pending = 0;
    // A cursor that is still set hands the rest to the peer's own thread.
    if (p->peer_ifs_client != nullptr && p->peer_ifs_client->rts_ifcl_cursor != nullptr) peer_prod(p, 1);
  }
  if (left_marked) peer_sync_queued = true;
}

// ---- the proxy thread ----

bool peer_master_pass(struct pfe_peer *peer, int may_sleep) {
  if (!master_checks(peer)) return false;
  struct socket *so = peer->peer_so;
  struct thread *td = curthread;
  struct rts_ifstate *ifs;
  bool periodic;
  int registered = 0;
  if (may_sleep) {
    clear_selinfo_list(td);
    // Marked as selecting before the two tests below, so a wakeup that arrives between a test and
    // the sleep clears the flag and the sleep is skipped.
    set_selecting(td, true);
  }
  if (!updatable(peer, &ifs, &periodic, true)) {
    if (may_sleep) pfe_sb_selrecord(td, &so->so_snd);
    registered++;
  }
  if (!peer_input_pending(peer)) {
    if (may_sleep) pfe_sb_selrecord(td, &so->so_rcv);
    registered++;
  }
  // Two registrations mean there is neither output nor input; with one, the other side has work
  // and the pass goes on without waiting. The count is kept even when sleeping is not allowed, so
  // that path still goes through after_wait.
  if (rts_ifstate_dump_in_progress || registered == 2) {
    if (may_sleep) {
      proxy_select_wait(peer, peer_pause_timeout(peer));
      rts_ifstate_wait_dump_end();
    }
    if (!after_wait(peer)) return false;
    // Mastership and the socket may have changed during the wait, so both are tested again. Such a
    // pass counts twice in PFE_WORK_PROXY_LOOPS.
    if (!master_checks(peer)) return false;
  } else if (may_sleep) {
    clear_selinfo_list(td);
    set_selecting(td, false);
  }
  // Input is read before updates are sent, and handling it may cost the peer its socket, hence the
  // test that follows.
  peer_inputs(peer);
  if (peer->peer_so == nullptr) return false;
  peer_update(peer);
  return true;
}

void peer_master_work(struct pfe_peer *peer) {
  while (peer_master_pass(peer, 1)) {
  }
}

// Which loop serves the peer on this engine.
bool peer_runs_master_loop(const struct pfe_peer *peer) {
  // The chassis role decides first. Only when the engine is neither protocol master nor protocol
  // backup does the GRES setting count.
  if (nmchassis_is_re_protocol_master()) return true;
  if (nmchassis_is_re_protocol_backup()) return false;
  if (!gres_backup()) return true;
  return peer->peer_issu && pfe_in_issu_window();
}

bool peer_proxy_idle(const struct pfe_peer *peer) {
  // On a GRES backup a peer without a socket still has work; elsewhere it sleeps until it has one.
  return !peer->peer_wanted || (peer->peer_so == nullptr && !gres_backup());
}

void peer_proxy_service(struct pfe_peer *peer) {
  if (pfe_peer_take_close_mark(peer)) {
    pfe_peer_close(peer, peer->peer_close_reason);
    return;
  }
  if (peer_proxy_idle(peer)) return;
  if (!peer_runs_master_loop(peer)) {
    peer_slave_work(peer);
    return;
  }
  // Does one turn of the proxy's work without blocking. after_wait comes first because close
  // requests and pauses are otherwise dealt with only after a wait.
  if (!after_wait(peer)) return;
  (void)peer_master_pass(peer, 0);
}

void peer_proxy(void *arg) {
  auto *peer = static_cast<struct pfe_peer *>(arg);
  if (!debug_mpsafenet) mtx_lock(&Giant);
  for (;;) {
    // Sleeps without a time limit. The wakeup may have come for a close, so the close mark is
    // checked first and the idle test then repeated before either loop starts.
    if (peer_proxy_idle(peer)) (void)tsleep(peer->peer_proxy_td, kProxyPri, "proxy_work", 0);
    if (pfe_peer_take_close_mark(peer)) {
      pfe_peer_close(peer, peer->peer_close_reason);
      continue;
    }
    if (peer_proxy_idle(peer)) continue;
    if (peer_runs_master_loop(peer))
      peer_master_work(peer);
    else
      peer_slave_work(peer);
  }
}

// ---- single-update mode ----

int sysctl_pfe_set_update_single_ifs_mode(SYSCTL_HANDLER_ARGS) {
  int value = static_cast<int>(pfe_update_single_ifstate);
  int error = sysctl_handle_int(oidp, &value, 0, req);
  // A plain read ends here, as does a failed copy, and neither changes the mask.
  if (error != 0 || req->newptr == nullptr) return error;
  const uint32_t old = pfe_update_single_ifstate, now = static_cast<uint32_t>(value);
  pfe_update_single_ifstate = now;
  for (int i = 0; i < max_peer_listeners && i < 32; i++) {
    const uint32_t bit = 1u << i;
    // Only newly selected slots are stopped. Going from 1 to 3 latches slot 1 and leaves slot 0 as
    // it was. A deselected slot needs no clearing, because updatable looks at the latch only for
    // selected slots.
    if (!(old & bit) && (now & bit) && pfe_listeners[i] != nullptr) pfe_listeners[i]->peer_single_latch = 1;
  }
  // Wakes the peers so that a slot just taken out of the mode resumes without waiting for its
  // timeout.
  peer_prod_all();
  return 0;
}

int sysctl_pfe_ifs_send_single_update(SYSCTL_HANDLER_ARGS) {
  int value = 0;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  // The written value is a slot number and not a mask. Its range is checked before it indexes
  // pfe_listeners, and a slot outside single-update mode is ignored.
  if (value >= 0 && value < PFE_MAX_PEERS && single_update_slot(value) && pfe_listeners[value] != nullptr)
    pfe_listeners[value]->peer_single_latch = 0;
  peer_prod_all();
  return 0;
}
