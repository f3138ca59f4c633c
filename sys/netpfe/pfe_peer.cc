// Peer records: one per connection of a forwarding engine, service card or
// routing engine, kept in its listener slot for the life of the system so
// that a peer coming back with the same type and index finds its state
// again. Allocation, attach, the peer information a peer opens with, the
// management states, close, release and the reconnect wait.

#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/pic_pfe.h"

#include "idl/idl_runtime.h"
#include "idl/peer_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/dfw.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "nettnp/tnp.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Peer records live in two tables: a flat array of listener slots, which holds a record across
// connections, and rows by type and index, filled at attach. pfe_peer_alloc finds or creates the
// record for a socket, picks its state and starts or wakes its proxy thread. The peer information
// message then reaches pfe_msg_peer_info_post_decode, which attaches the peer and settles whether
// it resumes or resynchronises. Message handlers only mark a peer for closing; pfe_peer_close does
// the teardown through pfe_listener_disconnect and pfe_peer_free. A socket lost on its own leaves
// the record Valid, so that the next connection enters Reopening.
struct pfe_peer *pfe_listeners[PFE_MAX_PEERS];
int max_peer_listeners = PFE_MAX_PEERS;
// A row stays null until the first attach of its type, which allocates it with pfe_type_max_index
// entries. Readers have to test the row before indexing it.
struct pfe_peer **pfe_peers[PFE_PEER_NUM_TYPES];
// A hook a loadable module may set to hear the backup routing engine
// register (1) and disconnect (0); none in this kernel.
__attribute__((weak)) void (*plev_slave_alive_callback)(int alive);
// Cached result of pfe_peer_msg_type_rcv_update; it is as current as the last call of that
// function.
uint8_t pfe_peer_has_hw_firewall;
// Counted in seconds, whatever the name suggests: pfe_peer_set_timeout multiplies it by hz. A new
// value written through sysctl applies from the next time the wait is armed.
int pfe_reconnect_hz = 15;

SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_reconnect_hz, CTLFLAG_RW, &pfe_reconnect_hz, 0, "PFE reconnect time interval");

namespace {

constexpr const char *kClassNames[] = {"PFE", "RE", "PIC", "Invalid"};
// Indexed by the PFE_MGMT_STATE_ value, so the order must follow those constants. The last entry
// also serves for values out of range.
constexpr const char *kStateNames[] = {"Init",      "Opening", "Resync", "Online", "Closed",
                                       "Reopening", "Valid",   "Invalid"};
constexpr const char *kCloseReasons[] = {"none",
                                         "transition to slave",
                                         "open timeout",
                                         "reconnect timeout",
                                         "pseudo peer close",
                                         "socket error",
                                         "master RE peer",
                                         "no global master",
                                         "connection already exists",
                                         "hard restart",
                                         "unknown"};

// The argument is unsigned, so a negative class turns into a large number and also lands on the
// last name.
const char *class_name(uint32_t c) { return kClassNames[c < 3 ? c : 3]; }

bool failover_switching() { return qrv_failover_state == 1 || qrv_failover_state == 3; }

bool no_chassis_cluster() { return !nmchassis_cluster_is_enabled(); }

void now(int32_t *sec, int32_t *usec) {
  struct timeval tv;
  microtime(&tv);
  *sec = static_cast<int32_t>(tv.tv_sec);
  if (usec != nullptr) *usec = static_cast<int32_t>(tv.tv_usec);
}

int32_t now_sec() {
  int32_t s;
  now(&s, nullptr);
  return s;
}

// Both directions are woken, so a thread selecting on either side of the socket gets to look at
// the peer's flags again.
void wake_socket(struct socket *so) {
  if (so == nullptr) return;
  selwakeup(&so->so_snd.sb_sel);
  selwakeup(&so->so_rcv.sb_sel);
}

// The proxy's own thread pointer is the wait channel. A record whose proxy has not been started
// yet has nobody to wake.
void wake_proxy(struct pfe_peer *peer) {
  if (peer->peer_proxy_td != nullptr) wakeup(peer->peer_proxy_td);
}

// The commit proposal goes, and with it what the client held unacknowledged.
void release_commit_proposal(struct pfe_peer *peer) {
  // Clearing the acknowledgements needs the client pointer, so callers run this before
  // close_ifstate_client, which nulls it.
  if (rts_ifs_client_ack_enabled && peer->peer_ifs_client != nullptr)
    rts_ifstate_clear_client_ack(peer->peer_ifs_client, nullptr, 0);
  rts_commit_proposal_ifstate_detach(peer);
}

void close_ifstate_client(struct pfe_peer *peer) {
  if (peer->peer_ifs_client != nullptr) rts_ifstate_client_close(peer->peer_ifs_client);
  peer->peer_ifs_client = nullptr;
}

// The flusher's timer is cancelled before the socket it serves goes away. The null pointer left
// behind is what lets pfe_peer_alloc accept the next connection for this record.
void close_socket(struct pfe_peer *peer) {
  peer_flusher_untimeout(peer);
  if (peer->peer_so != nullptr) (void)soclose(peer->peer_so);
  peer->peer_so = nullptr;
}

// Nulling the pointer makes a second call harmless, which matters because a peer can pass through
// peer_socket_close first and pfe_listener_disconnect later.
void release_remote(struct pfe_peer *peer) {
  if (peer->peer_remote != nullptr) free(peer->peer_remote, M_SONAME);
  peer->peer_remote = nullptr;
}

// A routing engine that connected to itself.
bool entry_given_back(const struct pfe_peer *peer) {
  // Depends on type and slot being filled in. A new record carries PFE_NO_SLOT until its peer
  // information arrives, and pfe_msg_peer_info_post_decode stores both fields before it marks such
  // a peer for closing.
  return peer->peer_type == PFE_PEER_TYPE_SLAVE && peer->peer_slot == static_cast<uint32_t>(qrv_re_slotid) &&
         no_chassis_cluster();
}

// The entry is cleared only if it still points at this record: an attach may have overwritten it
// with another peer, and a routing engine that connected to itself is turned away before it is
// ever attached.
void remove_from_type_row(struct pfe_peer *peer) {
  if (peer->peer_type >= PFE_PEER_NUM_TYPES || pfe_peers[peer->peer_type] == nullptr) return;
  const uint32_t limit = pfe_type_max_index(peer->peer_type);
  if (peer->peer_index < limit && pfe_peers[peer->peer_type][peer->peer_index] == peer)
    pfe_peers[peer->peer_type][peer->peer_index] = nullptr;
}

// A resync acknowledgement answering a peer's information, flushed at once.
int answer_resync(struct pfe_peer *peer, int flag) {
  int error = pfe_msg_resync_ack(peer, flag);
  if (error == 0) error = peer_flush(peer);
  return error;
}

}  // namespace

const char *pfe_peer_close_reason_string(int reason) {
  return kCloseReasons[reason >= 0 && reason <= PFE_CLOSE_UNKNOWN ? reason : PFE_CLOSE_UNKNOWN];
}

const char *pfe_mgmt_state_string(int32_t state) {
  return kStateNames[state >= 0 && state <= PFE_MGMT_STATE_INVALID ? state : PFE_MGMT_STATE_INVALID];
}

int pfe_engine_is_master(void) { return qrv_cap_p->re_master != 0; }

int pfe_in_issu_window(void) { return issu_state >= 49 && issu_state <= 191; }

int pfe_master_in_issu_window(void) { return pfe_engine_is_master() && pfe_in_issu_window(); }

// ---- tables ----

void pfe_listener_init(void) {
  // A second run would wipe the pointers to live records, so later calls return at once.
  static bool done;
  if (done) return;
  done = true;
  memset(pfe_listeners, 0, sizeof(pfe_listeners));
}

void pfe_peer_init(void) {
  static bool done;
  if (done) return;
  done = true;
  memset(pfe_peers, 0, sizeof(pfe_peers));
}

// Returns the address of the slot, not the record, so the caller can also clear or refill it.
// Closed peers keep their slots and are found here too.
struct pfe_peer **pfe_listener_find_by_address(uint32_t addr) {
  for (struct pfe_peer *&e : pfe_listeners)
    if (e != nullptr && e->peer_tnp_addr == addr) return &e;
  return nullptr;
}

struct pfe_peer **pfe_listener_find_by_type(uint32_t type, uint32_t index) {
  for (struct pfe_peer *&e : pfe_listeners)
    if (e != nullptr && e->peer_type == type && e->peer_index == index) return &e;
  return nullptr;
}

// A record of the same type and index wins over a free slot, which is how a returning peer gets
// its old state back. The caller tells the cases apart by looking into the entry: null there means
// a new record is needed, while a null return means the table is full.
struct pfe_peer **pfe_listener_alloc(uint32_t type, uint32_t index) {
  if (struct pfe_peer **e = pfe_listener_find_by_type(type, index)) return e;
  for (int i = 0; i < max_peer_listeners && i < PFE_MAX_PEERS; i++)
    if (pfe_listeners[i] == nullptr) return &pfe_listeners[i];
  return nullptr;
}

// Only a routing engine that connected to itself gives its entry back;
// every other peer keeps it for its next connection.
void pfe_listener_free(struct pfe_peer **entry) {
  if (entry == nullptr || *entry == nullptr) return;
  struct pfe_peer *peer = *entry;
  if (entry_given_back(peer)) {
    *entry = nullptr;
    // The -1 tells pfe_peer_free that the record has lost its slot and has to be freed.
    peer->peer_listener_index = -1;
  }
}

// ---- state ----

void pfe_peer_update_mgmt_state(struct pfe_peer *peer, int32_t state) {
  static const char kFn[] = "pfe_peer_update_mgmt_state";
  const char *type_name = peer->peer_ptype != nullptr ? peer->peer_ptype->pt_name : "Unknown";
  kern_log(LOG_DEBUG, "%s: type %d, index %d, old state %s new state %s mastership %d\n", kFn, peer->peer_type,
           peer->peer_index, pfe_mgmt_state_string(peer->peer_state), pfe_mgmt_state_string(state), tnp_master_re);
  char trace[200];
  // The reason appears only on a change to Closed, so peer_close_reason has to be set before this
  // is called.
  if (state == PFE_MGMT_STATE_CLOSED)
    snprintf(trace, sizeof(trace),
             "peer:\t\tPeer %p class %s type %s pfe index %dtnp 0x%0x old state %s new state %s mastership %d "
             "reason for close %s",
             static_cast<void *>(peer), class_name(peer->peer_class), type_name, peer->peer_index,
             peer->peer_tnp_addr, pfe_mgmt_state_string(peer->peer_state), pfe_mgmt_state_string(state),
             tnp_master_re, pfe_peer_close_reason_string(peer->peer_close_reason));
  else
    snprintf(trace, sizeof(trace),
             "peer:\t\tPeer %p class %s type %s pfe index %d tnp 0x%0x old state %s new state %s mastership %d",
             static_cast<void *>(peer), class_name(peer->peer_class), type_name, peer->peer_index,
             peer->peer_tnp_addr, pfe_mgmt_state_string(peer->peer_state), pfe_mgmt_state_string(state),
             tnp_master_re);
  rts_ifstate_log_producer(8, nullptr, "%s", trace);
  // Stored last, because the messages above still print the old state. No transition is refused
  // here; callers choose a valid one.
  peer->peer_state = state;
}

// A record without a socket, as a replica may have, never counts as open, whatever its state.
int if_pfe_state_open(struct pfe_peer *peer) {
  return peer != nullptr && peer->peer_so != nullptr && peer->peer_state == PFE_MGMT_STATE_ONLINE;
}

int if_pfe_state_ttp_ready(const struct pfe_peer *peer) {
  if (peer == nullptr) return 0;
  switch (peer->peer_state) {
    case PFE_MGMT_STATE_RESYNC:
    case PFE_MGMT_STATE_ONLINE:
    case PFE_MGMT_STATE_REOPENING:
    case PFE_MGMT_STATE_VALID:
      return 1;
    default:
      break;
  }
  // Init, Opening, Closed and Invalid get here; outside the upgrade window none of them is ready.
  if (!pfe_in_issu_window()) return 0;
  if (qrv_cap_p->replica) return peertype_is_capab(peer->peer_type, PEERTYPE_CAPAB_ISSU_TTP) != 0;
  // Valid has already answered 1 in the switch, so while a failover is switching this gives 0.
  // Otherwise it gives 1 for a peer in Opening and 0 for the rest.
  return peer->peer_state == (failover_switching() ? PFE_MGMT_STATE_VALID : PFE_MGMT_STATE_OPENING);
}

// ---- receive tables ----

void pfe_peer_msg_type_rcv_clear(uint8_t *table) { memset(table, 0, PFE_PEER_RCV_TABLE_LEN); }

void pfe_peer_msg_type_rcv_copy(const uint8_t *table, uint8_t *dst) { memcpy(dst, table, PFE_PEER_RCV_TABLE_LEN); }

// Firewall-filter messages are major type 11, subtypes 0..18.
int is_peer_hw_fw_cabable(const struct pfe_peer *peer) {
  // The codes form one row per major type, each PFE_RCV_MAX_SUBTYPE + 1 bytes long, so row 11
  // starts after eleven full rows. The announced table is read because it is filled before the
  // peer goes online.
  const uint8_t *codes = peer->peer_rcv_table_announced + PFE_RCV_CODES + 11 * (PFE_RCV_MAX_SUBTYPE + 1);
  for (int s = 0; s <= 18; s++)
    if (codes[s] != PFE_RCV_NO) return 1;
  return 0;
}

// Worked out afresh over all slots, since a peer that leaves may have been the last one with the
// ability. The result is gathered in a local, so readers never see a passing 0. A peer waiting in
// Valid still counts; a Closed one does not.
void pfe_peer_msg_type_rcv_update(void) {
  uint8_t any = 0;
  for (struct pfe_peer *p : pfe_listeners)
    if (p != nullptr && p->peer_state != PFE_MGMT_STATE_CLOSED && is_peer_hw_fw_cabable(p)) any = 1;
  pfe_peer_has_hw_firewall = any;
}

bool pfe_hw_has_firewall(void) { return pfe_peer_has_hw_firewall != 0; }

// ---- timeouts ----

void pfe_peer_set_timeout(struct pfe_peer *peer, void (*routine)(void *), void *arg, int seconds) {
  static const char kFn[] = "pfe_peer_set_timeout";
  if (routine == nullptr) {
    kern_log(LOG_WARNING, "%s: No timo specified\n", kFn);
    return;
  }
  if (peer->peer_timo_func != nullptr) {
    kern_log(LOG_WARNING, "Found a pending timeout entry! Peer type=%d, index=%d timo %p\n", peer->peer_type,
             peer->peer_index, reinterpret_cast<void *>(peer->peer_timo_func));
    // The old timeout must go before its routine, argument and handle are overwritten, since
    // untimeout needs all three to find it.
    pfe_peer_clear_timeout(peer);
  }
  kern_log(LOG_DEBUG, "%s: set timeout %p\n", kFn, reinterpret_cast<void *>(routine));
  peer->peer_timo_func = routine;
  peer->peer_timo_arg = arg;
  // The wait is given in seconds and armed in ticks: 15 seconds with hz at 1000 makes 15000 ticks.
  peer->peer_timo = timeout(routine, arg, seconds * hz);
}

void pfe_peer_clear_timeout(struct pfe_peer *peer) {
  if (peer->peer_timo_func == nullptr) return;
  kern_log(LOG_DEBUG, "%s: clearing timo %p\n", "pfe_peer_clear_timeout",
           reinterpret_cast<void *>(peer->peer_timo_func));
  untimeout(peer->peer_timo_func, peer->peer_timo_arg, peer->peer_timo);
  // Marks the timeout as no longer pending, so a second clear returns early and the next set does
  // not warn.
  peer->peer_timo_func = nullptr;
}

void pfe_peer_reconnect_timeout(struct pfe_peer *peer) {
  pfe_peer_set_timeout(peer, pfe_peer_reconnect_timeout_func, peer, pfe_reconnect_hz);
}

void pfe_peer_reconnect_timeout_func(void *arg) {
  static const char kFn[] = "pfe_peer_reconnect_timeout_func";
  auto *peer = static_cast<struct pfe_peer *>(arg);
  // Has to come before the re-arm below, or pfe_peer_set_timeout would take the fired timeout for
  // a pending one.
  peer->peer_timo_func = nullptr;  // this one has fired
  // Only a peer in Valid without a socket is waiting for a reconnect. In any other condition the
  // expiry is logged and the peer left alone.
  if (peer->peer_so != nullptr || peer->peer_state != PFE_MGMT_STATE_VALID) {
    kern_log(LOG_ERR, "%s: reconnect timeout: peer in unexpected state %d\n", kFn, peer->peer_state);
    return;
  }
  // While the master is in the upgrade window and a failover is switching, the wait starts again
  // for another full interval instead of giving the peer up.
  if (pfe_master_in_issu_window() && failover_switching()) {
    pfe_peer_reconnect_timeout(peer);
    return;
  }
  kern_log(LOG_INFO, "%s: reconnect timeout: closing socket\n", kFn);
  peer->peer_close_reason = PFE_CLOSE_RECONNECT_TIMEOUT;
  pfe_peer_mark_close(peer);
}

// ---- life of a peer ----

struct pfe_peer *pfe_peer_alloc(struct socket *so, uint32_t type, uint32_t index, uint32_t addr, int record_conn) {
  static const char kFn[] = "pfe_peer_alloc";
  // Only a replica may hold a record with no connection behind it.
  if (so == nullptr && !qrv_cap_p->replica) panic("pfe_peer_alloc: no socket on an engine that is no replica");
  kern_log(LOG_DEBUG, "pfe_peer_alloc: addr = %u\n", addr);
  struct pfe_peer *slave = static_cast<struct pfe_peer *>(get_slave_peer());
  // Unless gres_backup is set, one backup engine is accepted at a time. With index 4 on record, a
  // request from index 5 is refused, while index 4 itself goes on and can reconnect.
  if (!qrv_cap_p->gres_backup && type == PFE_PEER_TYPE_SLAVE && slave != nullptr && slave->peer_index != index) {
    kern_log(LOG_ERR,
             "pfe_peer_alloc: index %d tried to connect as backup RE when there is already a connection from %d\n",
             index, slave->peer_index);
    return nullptr;
  }
  struct pfe_peer **entry = pfe_listener_alloc(type, index);
  if (entry == nullptr) return nullptr;
  struct pfe_peer *peer = *entry;
  const bool fresh = peer == nullptr;
  if (!fresh) {
    // A reused record still carries the delivery and socket close flags of its last connection,
    // which must not act on the new one.
    peer->peer_wanted = 1;
    peer->peer_delivering = 0;
    peer->peer_delivering_pid = 0;
    peer->peer_socket_close_req = 0;
  } else {
    // M_NOWAIT can fail, so the result is tested. M_ZERO lets the code below rely on a new record
    // having no socket, no pending timeout and no proxy.
    peer = static_cast<struct pfe_peer *>(malloc(sizeof(*peer), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (peer == nullptr) {
      kern_log(LOG_ERR, "pfe_peer_alloc: memory alloc failed for (addr = %u)\n", addr);
      return nullptr;
    }
    peer->peer_record_conn = record_conn != 0;
    // The entry points into pfe_listeners, so the difference is the slot number: the entry at
    // &pfe_listeners[7] gives 7.
    peer->peer_listener_index = static_cast<int32_t>(entry - pfe_listeners);
    peer->peer_tnp_addr = addr;
    peer->peer_wanted = 1;
    peer->peer_type = type;
    peer->peer_index = index;
    peer->peer_slot = PFE_NO_SLOT;
    peer->peer_af = PFE_PEER_AF_NONE;
    peer->peer_epoch = 1;
    peer->peer_cp_counter = 1;
    *entry = peer;
  }
  // An existing connection is kept and the newcomer refused. The new socket is neither stored nor
  // closed here.
  if (peer->peer_so != nullptr) {
    kern_log(LOG_ERR, "%s: Connection request when there is a pending connection for peer index %d, type %d\n",
             kFn, index, type);
    return nullptr;
  }
  // The record was matched by type and index, so a returning peer may have come back with another
  // address.
  peer->peer_tnp_addr = addr;
  // These counters describe one connection, so they start again here. The connection counters and
  // the detach count are left to add up over the record's life.
  memset(peer->peer_work, 0, sizeof(peer->peer_work));
  peer->peer_rx_msgs = peer->peer_send_errors = peer->peer_flushes = 0;
  peer->peer_timer_flushes = peer->peer_empty_expiries = 0;
  peer->peer_close_reason = PFE_CLOSE_NONE;
  peer->peer_issu = 0;
  now(&peer->peer_connect_sec, &peer->peer_connect_usec);
  peer->peer_so = so;
  peer->peer_record_conn = record_conn != 0;
  // Goes up with each accepted connection, so two connections on the same record can be told
  // apart.
  peer->peer_generation++;

  // The old state decides the new one. A peer that was waiting in Valid becomes Reopening, the
  // only state from which its peer information can resume it; any other connected peer becomes
  // Opening. Without a socket the record goes straight to Valid.
  if (so == nullptr) {
    pfe_peer_update_mgmt_state(peer, PFE_MGMT_STATE_VALID);
  } else if (peer->peer_state == PFE_MGMT_STATE_VALID) {
    // The reconnect wait has been met. Left armed, it would fire on a peer that is connected
    // again.
    pfe_peer_clear_timeout(peer);
    pfe_peer_update_mgmt_state(peer, PFE_MGMT_STATE_REOPENING);
  } else {
    pfe_peer_update_mgmt_state(peer, PFE_MGMT_STATE_OPENING);
  }

  // The proxy belongs to the record, not to the connection, so a returning peer keeps the thread
  // it has.
  if (peer->peer_proxy_td == nullptr) {
    struct proc *p = nullptr;
    if (kthread_create(peer_proxy, peer, &p, 0, 0, "peer proxy") != 0) {
      kern_log(LOG_ERR, "PFE: fork failed, could not start proxy process\n");
      *entry = nullptr;
      free(peer, M_DEVBUF);
      return nullptr;
    }
    struct thread *td = FIRST_THREAD_IN_PROC(p);
    if (td == nullptr) {
      kern_log(LOG_ERR, "PFE: could not get proxy thread from process\n");
      *entry = nullptr;
      free(peer, M_DEVBUF);
      panic("unable to create pfe_proxy_thread");
    }
    peer->peer_proxy_td = td;
  }
  // A proxy left over from an earlier connection may be asleep and has to notice the new socket.
  wake_proxy(peer);
  kern_log(LOG_DEBUG, "pfe_peer_alloc: done addr = %u\n", addr);
  return peer;
}

int pfe_peer_attach(struct pfe_peer *peer, uint32_t type, uint32_t index, const struct pfe_msg_peer_info_rec *info) {
  static const char kFn[] = "pfe_peer_attach";
  if (type >= PFE_PEER_NUM_TYPES) {
    kern_log(LOG_ERR, "pfe_peer_attach: unknown peer type=%u\n", type);
    return EINVAL;
  }
  // A type nobody registered has no index limit to test against: its
  // initialiser is what refuses it.
  if (peertype_info[type].init == nullptr) {
    peer->peer_type = type;
    peer->peer_index = index;
    return peertype_init(peer);
  }
  const uint32_t limit = pfe_type_max_index(type);
  // Valid indexes run from 0 to limit - 1: with a limit of 8, index 7 attaches and index 8 gets
  // EINVAL. The row allocated below has exactly that many entries.
  if (index >= limit) {
    kern_log(LOG_ERR, "pfe_peer_attach: invalid index=%u, maxindex=%u, type=%u\n", index, limit, type);
    return EINVAL;
  }
  // A double attach is only reported; the attach still goes ahead.
  if (peer->peer_attach_state == PFE_ATTACH_ATTACHED && peer->peer_state != PFE_MGMT_STATE_REOPENING)
    kern_log(LOG_ERR, "conflicting ATTACH type=%d, index=%d\n", type, index);
  if (pfe_peers[type] == nullptr) {
    // The row is made once per type and kept when peers leave. M_ZERO is needed because a null
    // entry means that nobody is attached there.
    pfe_peers[type] =
        static_cast<struct pfe_peer **>(malloc(limit * sizeof(struct pfe_peer *), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (pfe_peers[type] == nullptr) {
      kern_log(LOG_ERR, "%s: memory alloc failed peer type=%u, index=%u\n", kFn, type, index);
      return ENOMEM;
    }
  }
  struct pfe_peer *&slot = pfe_peers[type][index];
  // The mismatch is logged and the entry still goes to the peer attaching now, which is why
  // remove_from_type_row checks whose entry it is clearing.
  if (slot != nullptr && (slot != peer || peer->peer_type != type || peer->peer_index != index))
    kern_log(LOG_ERR,
             "%s: Overwriting existing entry mismatch. Exists peer=%p, type=%u, index=%u; attaching peer=%p, "
             "type=%u, index=%u\n",
             kFn, static_cast<void *>(slot), slot->peer_type, slot->peer_index, static_cast<void *>(peer), type,
             index);
  slot = peer;
  // peertype_init is handed nothing but the record, so type and index have to be in place before
  // it runs.
  peer->peer_type = type;
  peer->peer_index = index;
  if (int error = peertype_init(peer)) {
    kern_log(LOG_ERR, "error initializing peer type %d module\n", type);
    return error;
  }
  kern_log(LOG_DEBUG, "%s: attached peer=%p, type=%u, index=%u\n", kFn, static_cast<void *>(peer), type, index);
  if (peer->peer_so != nullptr && peer->peer_ptype != nullptr && peer->peer_ptype->pt_sockbuf != 0)
    (void)pfe_so_set_int(peer->peer_so, SOL_SOCKET, SO_SNDBUF, static_cast<int>(peer->peer_ptype->pt_sockbuf));
  peer->peer_attach_state = PFE_ATTACH_ATTACHED;
  if (info != nullptr) {
    peer->peer_attach_time = now_sec();
    // Dates the peer's start from its uptime: attached at second 1000 with an uptime of 250999 ms,
    // the mark is 1000 - 250 = 750. The division drops the part of a second.
    peer->peer_time_mark = peer->peer_attach_time - static_cast<int32_t>(info->pi_uptime_ms / 1000);
    peer->peer_ident1 = info->pi_ident1;
    peer->peer_ident2 = info->pi_ident2;
  }
  peer->peer_conn_counters[PFE_CONN_ATTACH]++;
  return 0;
}

// Runs before pfe_peer_attach and replaces what the record knew about the peer.
void pfe_peer_update_peerinfo(struct pfe_peer *peer, const struct pfe_msg_peer_info_rec *info) {
  peer->peer_type = info->pi_type;
  peer->peer_index = info->pi_index;
  peer->peer_slot = info->pi_slot;
  peer->peer_class = info->pi_class;
  peer->peer_session_capable = info->pi_session == 1;
  // The table in use stays empty for now. pfe_msg_peer_info_post_decode copies the announced one
  // into it when the peer goes online.
  pfe_peer_msg_type_rcv_clear(peer->peer_rcv_table);
  pfe_peer_msg_type_rcv_copy(info->pi_rcv_table, peer->peer_rcv_table_announced);
  peer->peer_compressed_ack = info->pi_compressed_ack;
  peer_ifstate_register(peer);
  if (info->pi_pic_attached) {
    // Remembered so that pfe_peer_close knows it has to undo the call below.
    peer->peer_pic_attached = 1;
    (void)pic_pfe_peer_op(peer, peer->peer_index, 1);
  }
}

void pfe_pic_peer_reconnect_attach(struct pfe_peer *peer, const struct pfe_msg_peer_info_rec *info) {
  peer->peer_pic_attached = info->pi_pic_attached;
  if (peer->peer_pic_attached) (void)pic_pfe_peer_op(peer, peer->peer_index, 1);
}

// The short attach of a peer that resumes: type, index, type row, receive tables and ifstate
// registration stay as they were, and only the fields describing the peer's current run are
// refreshed.
void pfe_peer_reconnect_attach(struct pfe_peer *peer, const struct pfe_msg_peer_info_rec *info) {
  if (info != nullptr) {
    peer->peer_attach_time = now_sec();
    peer->peer_time_mark = peer->peer_attach_time - static_cast<int32_t>(info->pi_uptime_ms / 1000);
    peer->peer_ident1 = info->pi_ident1;
    peer->peer_ident2 = info->pi_ident2;
    peer->peer_session_capable = info->pi_session == 1;
    if (peer->peer_class == PFE_PEER_CLASS_PIC) pfe_pic_peer_reconnect_attach(peer, info);
  }
  // Together with peer_cp this gives four cases. An existing proposal is renumbered when
  // acknowledgements are in use and released when they are not; a missing one is attached with the
  // next number when they are; otherwise nothing happens.
  const bool acking = qrv_cap_p->has_replicas || peer->peer_issu;
  // The backup engine, and peers without interest bit 27, take no part in the commit proposal
  // handling below.
  if (peer->peer_type == PFE_PEER_TYPE_SLAVE || !(peer->peer_interests & (1ull << 27))) return;
  if (peer->peer_cp != nullptr) {
    if (acking) {
      rts_commit_proposal_update_reconnect_seqno(peer);
    } else {
      release_commit_proposal(peer);
    }
  } else if (acking) {
    rts_commit_proposal_attach(peer, pfe_peer_get_next_cp_seqno(peer, 1, 0));
  }
}

int pfe_msg_peer_info(struct ipc_msg_hdr *msg, int slot) {
  // The payload is read as a fixed record, so a shorter message must be refused before decoding.
  // Extra bytes are ignored.
  if (msg->length < sizeof(struct pfe_msg_peer_info_rec)) {
    kern_log(LOG_ERR, "%s: short peer information (%d bytes)\n", "pfe_msg_peer_info", msg->length);
    return EINVAL;
  }
  struct pfe_msg_peer_info_rec info;
  pfe_msg_peer_info_to_host(reinterpret_cast<const uint8_t *>(msg + 1), &info);
  return pfe_msg_peer_info_post_decode(&info, slot);
}

int pfe_msg_peer_info_idl_decode(const uint8_t *payload, uint32_t len, int tlv, struct pfe_msg_peer_info_rec *out) {
  static struct pfe_msg_peer_info_cmd_idl rec;  // under Giant, like the receive buffer
  // The record is static, so it is cleared for each message. Otherwise a field missing from this
  // one could keep the value of the last peer's message.
  rec = {};
  const int32_t n = tlv ? idl_tlv_decode(&idl_desc_pfe_msg_peer_info_cmd_idl, &rec, nullptr, payload, len, nullptr,
                                         nullptr)
                        : idl_idr_decode(&idl_desc_pfe_msg_peer_info_cmd_idl, &rec, payload, len, nullptr, nullptr);
  // A failed decode leaves the caller's record untouched and passes the negative result on.
  if (n < 0) return n;
  *out = {};
  out->pi_uptime_ms = rec.uptime_ms;
  out->pi_ident1 = rec.word2;
  out->pi_ident2 = rec.word3;
  out->pi_type = rec.peer_type;
  out->pi_index = rec.peer_index;
  out->pi_slot = rec.slot;
  out->pi_class = rec.peer_class;
  out->pi_session = rec.acked_sync;
  out->pi_commit_seq = rec.commit_seq;
  out->pi_reserved = rec.word10;
  out->pi_compressed_ack = rec.compressed_ack;
  out->pi_pic_attached = rec.pic_attached;
  const uint64_t interests = rec.rcv.word1;
  // Copied as bytes because the table is a plain byte array, whose offsets need not suit a 64-bit
  // store.
  memcpy(out->pi_rcv_table + PFE_RCV_IFSTATE_MASK, &interests, sizeof(interests));
  memcpy(out->pi_rcv_table + PFE_RCV_SLOT_MASK, &rec.rcv.word2, sizeof(rec.rcv.word2));
  // The two block copies below rely on the decoded arrays filling their parts of the table
  // exactly; a change of size on either side stops the build here.
  static_assert(sizeof(rec.rcv.types) == PFE_RCV_IFM_CODES - PFE_RCV_CODES);
  static_assert(PFE_RCV_IFM_CODES + sizeof(rec.rcv.ifm) == PFE_PEER_RCV_TABLE_LEN);
  memcpy(out->pi_rcv_table + PFE_RCV_CODES, rec.rcv.types, sizeof(rec.rcv.types));
  memcpy(out->pi_rcv_table + PFE_RCV_IFM_CODES, rec.rcv.ifm, sizeof(rec.rcv.ifm));
  return n;
}

int pfe_msg_peer_info_idl(struct ipc_msg_hdr *msg, int slot) {
  struct pfe_msg_peer_info_rec info = {};
  // Inside the upgrade window a master reads the payload as TLV even when the message does not
  // carry the flag.
  const int tlv = (msg->flags & IPC_MSG_FLAG_TLV) || pfe_master_in_issu_window();
  if (pfe_msg_peer_info_idl_decode(reinterpret_cast<const uint8_t *>(msg + 1), msg->length, tlv, &info) < 0) {
    kern_log(LOG_ERR, "%s: PFE_MSG_PEER_INFO_CMD_IDL decode failed\n", "pfe_msg_peer_info_idl");
    return EINVAL;
  }
  return pfe_msg_peer_info_post_decode(&info, slot);
}

int pfe_msg_peer_info_post_decode(const struct pfe_msg_peer_info_rec *info, int slot) {
  static const char kFn[] = "pfe_msg_peer_info_post_decode";
  kern_log(LOG_DEBUG, "%s: idx = %d\n", kFn, slot);
  struct pfe_peer *peer = pfe_index_to_peer(slot);
  if (peer == nullptr) return EINVAL;
  if (no_chassis_cluster() && info->pi_type == PFE_PEER_TYPE_SLAVE &&
      info->pi_slot == static_cast<uint32_t>(qrv_re_slotid)) {
    // The record is not attached, but closing it later needs these two fields: entry_given_back
    // reads them to decide that the slot and the memory are released.
    peer->peer_type = info->pi_type;
    peer->peer_slot = info->pi_slot;
    peer->peer_close_reason = PFE_CLOSE_MASTER_RE;
    pfe_peer_mark_close(peer);
    return 0;
  }
  // For these product types the index must name a bit set in the bitmap. With a bitmap of 0x5,
  // indexes 0 and 2 pass and 1 is refused. The test against 32 comes first because a wider shift
  // is undefined.
  if (qrv_product_type >= 35 && qrv_product_type <= 44 &&
      (info->pi_index >= 32 || !(tnp_fpc_valid_bitmap & (1u << info->pi_index)))) {
    kern_log(LOG_ERR, "invalid fpc %d, closing connection\n", info->pi_index);
    peer->peer_close_reason = PFE_CLOSE_SOCKET;
    pfe_peer_mark_close(peer);
    return 0;
  }
  // Both sequence numbers and the state are taken before the attach, which can renumber or attach
  // a commit proposal, and before the state becomes Online. The comparison below needs the old
  // values.
  const uint32_t cm_seq = pfe_peer_get_cm_seqno(peer);
  const uint32_t cp_seq = pfe_peer_get_cp_seqno(peer);
  const int32_t old_state = peer->peer_state;
  const uint32_t seq = info->pi_commit_seq;
  // A non-zero sequence number from a peer in Reopening is a request to resume. Anything else goes
  // through the full attach, which overwrites the record.
  if (seq != 0 && old_state == PFE_MGMT_STATE_REOPENING) {
    pfe_peer_reconnect_attach(peer, info);
  } else {
    pfe_peer_update_peerinfo(peer, info);
    pfe_peer_msg_type_rcv_update();
    if (int error = pfe_peer_attach(peer, info->pi_type, info->pi_index, info)) return error;
  }
  // A type able to resync that claims no earlier state is left here in its present state, not yet
  // online, and with any timeout still pending.
  if (seq == 0 && peertype_is_capab(peer->peer_type, PEERTYPE_CAPAB_RESYNC)) return 0;

  pfe_peer_update_mgmt_state(peer, PFE_MGMT_STATE_ONLINE);
  pfe_peer_clear_timeout(peer);
  pfe_peer_msg_type_rcv_copy(peer->peer_rcv_table_announced, peer->peer_rcv_table);

  // The peer may resume only from the last two known points. With 0x20 committed and 0x21
  // proposed, a peer sending either one passes, and 0x1f is answered with flag 1. A refused peer
  // stays connected and online.
  if (old_state != PFE_MGMT_STATE_REOPENING || (seq != cm_seq && seq != cp_seq)) {
    kern_log(LOG_ERR,
             "Ignoring reconnect...don't know peer (index %d type %d state %d cm seq 0x%x, cp seq 0x%x, seq recvd "
             "0x%x)\n",
             peer->peer_index, peer->peer_type, old_state, cm_seq, cp_seq, seq);
    (void)answer_resync(peer, 1);
    return 0;
  }
  if (!is_peer_reconnect_ready(peer)) {
    kern_log(LOG_ERR,
             "Ignoring reconnect... peer %p (index %d type %d state %d) is not ready for GRES (fast switchover)\n",
             static_cast<void *>(peer), peer->peer_index, peer->peer_type, old_state);
    (void)answer_resync(peer, 1);
    return 0;
  }
  // The acceptance goes out with what follows it; only a refusal is flushed at once.
  if (int error = pfe_msg_resync_ack(peer, 0)) {
    kern_log(LOG_ERR, "peer resync ack failed(index %d, type %d), err=%d\n", peer->peer_index, peer->peer_type,
             error);
    peer->peer_close_reason = PFE_CLOSE_SOCKET;
    // Closed by its proxy once the message in hand is done with, as every close from a handler is.
    pfe_peer_mark_close(peer);
    return error;
  }
  if ((failover_switching() || qrv_multichassis_state > 0) && peer->peer_session_capable) {
    // The client flags and the transition mark are set before the peer is told, so the record
    // already shows the transition when the message is built.
    if (peer->peer_ifs_client != nullptr) rts_ifstate_client_update_flags(peer->peer_ifs_client, 4, 0);
    peer->peer_switchover_transition = 1;
    if (int error = pfe_msg_switchover_state(peer, 1, 0)) {
      kern_log(LOG_ERR, "pfe_msg_switchover_state: state is transition failed (index %d, type %d) err=%d\n",
               peer->peer_index, peer->peer_type, error);
      return error;
    }
  }
  return 0;
}

int pfe_msg_peer_receive_info(struct ipc_msg_hdr *msg, int slot) {
  struct pfe_peer *peer = pfe_index_to_peer(slot);
  if (peer == nullptr) {
    kern_log(LOG_ERR, "PFE stats msg subtype %d idx %d: null peer\n", msg->subtype, slot);
    return EINVAL;
  }
  if (msg->length < PFE_PEER_RCV_TABLE_LEN) return EINVAL;
  uint8_t table[PFE_PEER_RCV_TABLE_LEN];
  memcpy(table, msg + 1, sizeof(table));
  pfe_peer_msg_type_rcv_to_host(table);
  // Both tables change at once, so the new codes take effect immediately, unlike those in the peer
  // information, which wait until the peer goes online.
  pfe_peer_msg_type_rcv_copy(table, peer->peer_rcv_table_announced);
  pfe_peer_msg_type_rcv_copy(table, peer->peer_rcv_table);
  return 0;
}

void pfe_peer_detach(struct pfe_peer *peer) {
  // A second detach changes nothing, so the time mark and both counters record each detach once.
  if (peer->peer_attach_state == PFE_ATTACH_DETACHED) return;
  peer->peer_attach_state = PFE_ATTACH_DETACHED;
  peer->peer_time_mark = now_sec();
  peer->peer_detach_count++;
  peer->peer_conn_counters[PFE_CONN_DETACH]++;
}

// ---- closing ----

void pfe_peer_mark_close(struct pfe_peer *peer) {
  // The mark is set under the proxy's process lock, the same one pfe_peer_take_close_mark holds.
  // The wakeups follow, so whoever wakes finds the mark already set.
  struct thread *td = peer->peer_proxy_td;
  if (td != nullptr) PROC_LOCK(td->td_proc);
  peer->peer_close_mark = 1;
  if (td != nullptr) PROC_UNLOCK(td->td_proc);
  wake_socket(peer->peer_so);
  wake_proxy(peer);
}

int pfe_peer_take_close_mark(struct pfe_peer *peer) {
  struct thread *td = peer->peer_proxy_td;
  if (td != nullptr) PROC_LOCK(td->td_proc);
  // Read and cleared under one hold of the lock, so a mark set at the same moment is either
  // returned now or kept for the next call, never lost.
  const int marked = peer->peer_close_mark;
  peer->peer_close_mark = 0;
  if (td != nullptr) PROC_UNLOCK(td->td_proc);
  return marked;
}

void pfe_peer_mark_close_all(void) {
  for (struct pfe_peer *p : pfe_listeners)
    if (p != nullptr) {
      p->peer_close_reason = PFE_CLOSE_TO_SLAVE;
      pfe_peer_mark_close(p);
    }
}

// Asks for the socket alone to go, where pfe_peer_mark_close asks for the whole peer.
// pfe_peer_close clears the request, since it covers both.
void pfe_peer_mark_socket_close(struct pfe_peer *peer) {
  peer->peer_socket_close_req = 1;
  wake_socket(peer->peer_so);
  wake_proxy(peer);
}

// Ends the connection but not the peer: the state becomes Valid, and the ifstate client and
// receive tables stay for a reconnect. The reconnect wait is not armed here, and any pending
// timeout is cancelled.
void peer_socket_close(struct pfe_peer *peer) {
  pfe_peer_clear_timeout(peer);
  pfe_free_update_context(peer);
  // Output still queued is pushed out while there is a socket to take it; the result does not hold
  // up the close.
  if (peer->peer_so != nullptr) (void)peer_flush(peer);
  close_socket(peer);
  release_remote(peer);
  pfe_peer_update_mgmt_state(peer, PFE_MGMT_STATE_VALID);
  peer->peer_wanted = 0;
}

void pic_peer_socket_close(struct pfe_peer *peer) { peer_socket_close(peer); }

void pfeman_close_pic_peer(struct pfe_peer *peer) {
  if (peer->peer_attach_state != PFE_ATTACH_ATTACHED || peer->peer_state == PFE_MGMT_STATE_INIT ||
      peer->peer_state == PFE_MGMT_STATE_CLOSED || !peer->peer_pic_attached)
    return;
  kern_log(LOG_DEBUG, "%s: closing pfeman connection for %d, peer %p, pic_delete %d\n", "pfeman_close_pic_peer",
           peer->peer_index, static_cast<void *>(peer), 1);
  // Closes at once in the caller's context, without going through the close mark.
  pfe_peer_close(peer, PFE_CLOSE_SOCKET);
}

void pfe_peer_adjust_state(struct pfe_peer *peer) {
  if ((peer->peer_class == PFE_PEER_CLASS_PFE || peer->peer_class == PFE_PEER_CLASS_RE) &&
      peer->peer_listener_index >= 0 && peer->peer_listener_index < PFE_MAX_PEERS)
    agg_ptree_adjust_state(peer->peer_listener_index);
}

void pfe_peer_close(struct pfe_peer *peer, int reason) {
  // Set first, because the disconnect and the state change further down report it.
  peer->peer_close_reason = static_cast<uint8_t>(reason);
  peer->peer_socket_close_req = 0;
  peer->peer_home_check = 0;
  if (peer->peer_pic_attached) {
    (void)pic_pfe_peer_op(peer, peer->peer_index, 0);
    peer->peer_pic_attached = 0;
  }
  pfe_peer_adjust_state(peer);
  pfe_peer_detach(peer);
  pfe_dwn_map_pfe_down(peer);
  // Kept in a local because the close hook is needed after the disconnect, and peer_ptype is
  // cleared only once the hook has run.
  const struct peertype_t *pt = peer->peer_ptype;
  // A record whose entry is given back is released by the disconnect: its
  // type's close hook sees it first.
  const bool released = entry_given_back(peer);
  if (released && pt != nullptr && pt->pt_close != nullptr) pt->pt_close(peer);
  // For a record whose entry is given back this frees the memory, so the peer must not be touched
  // afterwards. If the peer's own proxy is running, the thread ends inside and does not come back
  // here.
  pfe_listener_disconnect(peer);
  // Comes after the disconnect, which has by then closed the peer and cleared its tables, or left
  // it in Valid with its tables still counting.
  pfe_peer_msg_type_rcv_update();
  if (released) return;
  if (pt != nullptr && pt->pt_close != nullptr) pt->pt_close(peer);
  peer->peer_ptype = nullptr;
}

void pfe_listener_disconnect(struct pfe_peer *peer) {
  kern_log(LOG_WARNING, "pfe_listener_disconnect: conn dropped: listener idx=%d, tnpaddr=0x%x, reason: %s\n",
           peer->peer_listener_index, peer->peer_tnp_addr, pfe_peer_close_reason_string(peer->peer_close_reason));
  const bool keep = pfe_master_in_issu_window() && failover_switching();
  pfe_peer_clear_timeout(peer);
  const bool backup_engine = peer->peer_class == PFE_PEER_CLASS_RE &&
                             (peer->peer_type == PFE_PEER_TYPE_SLAVE || peer->peer_type == PFE_PEER_TYPE_LCC_RE);
  // A pseudo peer gives up its proposal and client, but its socket pointer is not touched on this
  // path.
  if (peer->peer_close_reason == PFE_CLOSE_PSEUDO) {
    release_commit_proposal(peer);
    close_ifstate_client(peer);
  } else if (keep && !backup_engine && peer->peer_ifs_client != nullptr) {
    // During a failover in the upgrade window a peer other than a backup engine is not freed. It
    // loses its client and interests but stays in Valid with its receive tables, so its next
    // connection counts as Reopening.
    release_commit_proposal(peer);
    close_ifstate_client(peer);
    peer_socket_close(peer);
    peer->peer_interests = 0;
    return;
  } else {
    if (peer->peer_ifs_client != nullptr) {
      // The backup engine has its own cleanup in place of the commit proposal release, and the
      // hook hears of the disconnect only if an ifstate client existed.
      if (peer->peer_class == PFE_PEER_CLASS_RE && peer->peer_type == PFE_PEER_TYPE_SLAVE) {
        rts_cleanup_slave();
        if (plev_slave_alive_callback != nullptr) plev_slave_alive_callback(0);
      } else {
        release_commit_proposal(peer);
      }
      close_ifstate_client(peer);
    }
    close_socket(peer);
  }
  release_remote(peer);
  pfe_peer_free(peer);
}

// For most peers this only resets the record, which stays in its slot with its proxy. Memory is
// freed only when pfe_listener_free has given the slot back.
void pfe_peer_free(struct pfe_peer *peer) {
  pfe_peer_update_mgmt_state(peer, PFE_MGMT_STATE_CLOSED);
  peer->peer_wanted = 0;
  peer->peer_interests = 0;
  peer_drop_buffer(peer);
  pfe_peer_msg_type_rcv_clear(peer->peer_rcv_table);
  pfe_peer_msg_type_rcv_clear(peer->peer_rcv_table_announced);
  pfe_ipc_stats_clear(peer);
  peer->peer_tokens = 0;
  peer->peer_token_refill_sec = peer->peer_token_refill_usec = 0;
  pfe_free_update_context(peer);
  const int slot = peer->peer_listener_index;
  pfe_listener_free(slot >= 0 ? &pfe_listeners[slot] : nullptr);
  // A slot still held means the record lives on. The close mark is used up here, so it cannot
  // close the peer's next connection.
  if (peer->peer_listener_index >= 0) {
    (void)pfe_peer_take_close_mark(peer);
    return;
  }
  // The type row must let go of the record before the memory is freed, or it would keep a dangling
  // pointer.
  remove_from_type_row(peer);
  // Read before the free, since the record is gone when the thread is compared. Only a proxy
  // freeing its own record exits here, as it has nothing left to serve.
  struct thread *td = peer->peer_proxy_td;
  free(peer, M_DEVBUF);
  if (td != nullptr && td == curthread) kthread_exit(0);
}

int pfe_so_set_int(struct socket *so, int level, int name, int value) {
  // The null in the last field, the thread, marks the value as kernel memory, so it is copied
  // directly rather than from user space.
  struct sockopt sopt = {SOPT_SET, level, name, &value, sizeof(value), nullptr};
  return sosetopt(so, &sopt);
}
