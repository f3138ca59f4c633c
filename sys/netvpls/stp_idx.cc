// Spanning-tree forwarding-state entries: the index table with its held
// indexes, the key list, creation, change with its flush epochs and
// acknowledgement cycles, deletion, the epoch clears and acknowledgements
// of the forwarding engines and the daemon, the clients' open and close,
// the nodes on each entry, the device TLV, the traffic statistics and the
// debugging sysctls.

#include "netvpls/stp_idx.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_family.h"
#include "net/if_irb.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_resolve.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_stp.h"
#include "netvpls/ifd_stp.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_iff.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/domain.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Keeps the spanning-tree forwarding entries, each reachable through a list sorted by name and
// instance and through an array by index. The master picks indexes and decides state changes,
// while the backup copies what it is told. Every entry has rows of client bits, one row per epoch:
// a flush marks the clients in the current row and moves to the next epoch, and messages from
// those clients clear the bits and advance the latest clear epoch. A move into Discarding likewise
// waits for the forwarding engines in ack_pending. The bridging nodes that follow an entry hang on
// its list and hear when forwarding starts or stops. stp_init_idx has to run first, as it makes
// the two global entries.
MALLOC_DEFINE(M_STP, "STP", "spanning-tree forwarding states");

int stp_kernel_debug;
int stp_l2ctl_client_num = -1;
uint8_t stp_ifs_pfe_client[STP_PFE_CLIENTS];

namespace {

// A held index has lost its entry but not yet its replication record. It is not given out again
// until stp_remove_idx frees it.
enum : uint8_t { kFree, kUsed, kHeld };

constexpr uint32_t kDaemonL2ctl = 36;
constexpr uint8_t kProducts[] = {21, 33, 34, 47, 48, 50, 51};
// Client types that take part in a flush: routing sockets, forwarding
// engines and the third peer kind.
constexpr uint64_t kFlushClientTypes = (1ull << IFSTATE_CLIENT_USER_DAEMON) | (1ull << IFSTATE_CLIENT_PFE_PEER) |
                                       (1ull << IFSTATE_CLIENT_PIC_PEER);
constexpr uint64_t kDaemonClientTypes = 1ull << IFSTATE_CLIENT_USER_DAEMON;
constexpr uint64_t kLatestClearClientTypes = 1ull << IFSTATE_CLIENT_RE_PEER;

// The list and by_index hold the same entries: create puts an entry on both and stp_del_idx takes
// it off both.
struct stp_entry *entries;  // key order
struct stp_entry *by_index[STP_INDEX_MAX];
uint8_t index_state[STP_INDEX_MAX];
uint16_t last_index;             // the master's most recently given index
// Handed out by stp_alloc_idx there, zeroed on each call. It is on neither the list nor the index
// table.
struct stp_entry default_entry;  // off the STP products

// Debugging sysctls.
int toggle_index;
char base_mac_text[19];
uint8_t base_mac[6];
// -1 selects nothing, 0 every entry from index 1 up, and a positive value that one index.
int dump_index = -1;
char dump_ifd[STP_IFNAMSIZ];

bool dbg() { return stp_kernel_debug != 0; }
bool master() { return !qrv_backup_replicated(); }
uint8_t next_epoch(uint8_t e) { return static_cast<uint8_t>((e + 1) % STP_NUM_EPOCHS); }

// Orders by name first and instance second; attr takes no part, so two keys that differ only in
// attr are equal.
int key_cmp(const struct stp_ifr *a, const struct stp_ifr *b) {
  if (int c = strncmp(a->name, b->name, STP_IFNAMSIZ); c != 0) return c;
  return a->instance < b->instance ? -1 : a->instance > b->instance ? 1 : 0;
}

// A valid entry index: 0..8190.
bool usable_index(uint32_t i) { return i < STP_INDEX_ALL_BUT_GLOBAL; }

// Rows are reused: epochs that lie STP_EPOCH_ROWS apart share one, so a row must be empty before a
// new epoch starts to use it.
uint8_t *row(struct stp_entry *e, uint8_t epoch) { return e->epoch_bits + (epoch % STP_EPOCH_ROWS) * STP_CLIENT_BYTES; }
// Client 10 is bit 2 of byte 1. The bit helpers do not check the range, so the client number must
// be below STP_NUM_CLIENTS.
bool bit(const uint8_t *r, uint32_t client) { return (r[client / 8] >> (client % 8)) & 1; }
void set_bit(uint8_t *r, uint32_t client) { r[client / 8] |= static_cast<uint8_t>(1u << (client % 8)); }
void clear_bit(uint8_t *r, uint32_t client) { r[client / 8] &= static_cast<uint8_t>(~(1u << (client % 8))); }
bool row_empty(const uint8_t *r) {
  for (int i = 0; i < STP_CLIENT_BYTES; i++)
    if (r[i] != 0) return false;
  return true;
}

uint64_t pfe_clients() {
  uint64_t m = 0;
  for (uint32_t c = 0; c < STP_PFE_CLIENTS; c++)
    if (stp_ifs_pfe_client[c]) m |= 1ull << c;
  return m;
}

// Every client of `mask` pending in the epochs [latest clear, current).
void mark_pending(struct stp_entry *e, uint64_t mask) {
  // Walks the epoch ring, so the range may wrap past the highest number. With clear epoch 3 and
  // current epoch 6, rows 3, 4 and 5 are marked; when the two are equal, none is.
  for (uint8_t ep = e->clear_epoch; ep != e->epoch; ep = next_epoch(ep))
    for (uint32_t c = 0; c < STP_NUM_CLIENTS; c++)
      if (mask & (1ull << c)) set_bit(row(e, ep), c);
}

void announce(struct stp_entry *e) {
  (void)rts_stp_report(2, e);
  rts_stp_ifstate_change(e);
}

// Only the replication change is limited to the given client types; the report goes out as in
// announce.
void announce_to(struct stp_entry *e, uint64_t client_types) {
  (void)rts_stp_report(2, e);
  rts_stp_ifstate_selective_change(e, client_types);
}

void unlink(struct stp_entry *e) {
  // Steps over the links instead of the entries, so the head of the list needs no case of its own.
  for (struct stp_entry **pp = &entries; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == e) {
      *pp = e->next;
      return;
    }
}

// Releases memory only. The caller must already have taken the entry off the list and the index
// table and emptied its node list.
void free_entry(struct stp_entry *e) {
  if (e->tstats != nullptr) free(e->tstats, M_IFSTAT);
  if (e->cstats != nullptr) free(e->cstats, M_IFSTAT);
  if (e->epoch_bits != nullptr) free(e->epoch_bits, M_STP);
  free(e, M_STP);
}

// The entry of (name, instance) at `index`, with its report and record.
int create(const struct stp_ifr &key, const struct stp_params *p, uint16_t index, struct stp_entry **out) {
  auto *e = static_cast<struct stp_entry *>(malloc(sizeof(struct stp_entry), M_STP, M_NOWAIT | M_ZERO));
  if (e == nullptr) return ENOMEM;
  e->epoch_bits = static_cast<uint8_t *>(malloc(STP_EPOCH_BITSTR_BYTES, M_STP, M_NOWAIT | M_ZERO));
  if (e->epoch_bits == nullptr) {
    free(e, M_STP);
    return ENOMEM;
  }
  e->ifr = key;
  e->index = index;
  e->state = p->state;
  e->action = p->action;
  e->epoch = p->epoch % STP_NUM_EPOCHS;
  e->clear_epoch = p->clear_epoch % STP_NUM_EPOCHS;
  e->hw_learn_disabled = p->hw_learn_disabled;
  e->ack_req = p->ack_req;
  // Without ack_req the sequence number stays 0 from the zeroed allocation.
  if (p->ack_req) e->seq = p->seq;
  // Stops at the first entry not below the key, which keeps the order that lets stp_get_idx end
  // its search early.
  struct stp_entry **pp = &entries;
  while (*pp != nullptr && key_cmp(&(*pp)->ifr, &key) < 0) pp = &(*pp)->next;
  e->next = *pp;
  *pp = e;
  by_index[index] = e;
  index_state[index] = kUsed;
  if (dbg()) kern_log(LOG_DEBUG, "STP index %d\n", index);
  (void)rts_stp_report(1, e);
  rts_stp_ifstate_attach(e);
  if (out != nullptr) *out = e;
  return 0;
}

// The master's next index: the next free one after the last given,
// wrapping to the lowest free one.
int free_index(uint16_t *out) {
  // Starting after the last given index puts off the reuse of one just freed. If the last was 5
  // and 6 is held, 7 is tried next; the last one tried is last_index itself. The caller moves
  // last_index.
  for (uint32_t n = 1; n <= STP_INDEX_ALL_BUT_GLOBAL; n++) {
    const uint32_t i = (last_index + n) % STP_INDEX_ALL_BUT_GLOBAL;
    if (index_state[i] == kFree) {
      *out = static_cast<uint16_t>(i);
      return 0;
    }
  }
  return ENOSPC;
}

// Both 0 and IFBD_STP_NONE mean that the node follows no entry; they are folded into 0 here.
uint16_t node_index(const struct ifbd *b) {
  const uint16_t i = ifbd_effective_stp_index(b);
  return i == IFBD_STP_NONE ? 0 : i;
}

void list_remove(struct stp_entry *e, struct ifbd *b) {
  for (struct ifbd **pp = &e->ifbds; *pp != nullptr; pp = &(*pp)->ifbd_stp_next)
    if (*pp == b) {
      *pp = b->ifbd_stp_next;
      break;
    }
  // The link mark is cleared even if the node was not found on this list.
  b->ifbd_stp_next = nullptr;
  b->ifbd_stp_linked = 0;
}

void list_push(struct stp_entry *e, struct ifbd *b) {
  b->ifbd_stp_next = e->ifbds;
  // Remembers whose list the node is on, so a detach finds that list even after the node's
  // effective index has changed.
  b->ifbd_stp_linked = e->index;
  e->ifbds = b;
}

// Takes the node off the entry's list; the first is taken off its entry.
struct ifbd *list_pop(struct stp_entry *e) {
  struct ifbd *b = e->ifbds;
  if (b != nullptr) list_remove(e, b);
  return b;
}

// Nodes of a deleted entry: moved to the entry of `new_index`, or left
// without an index.
void vpls_iff_stp_cleanup(struct stp_entry *e, bool move, uint16_t new_index) {
  // The deleted entry must already be out of by_index. If the new index still named it, the loop
  // below would push each node back onto the list it pops from and never end; as it is, the lookup
  // gives NULL and the nodes are left unlinked.
  struct stp_entry *to = move && new_index != 0 ? stp_lookup_idx(new_index) : nullptr;
  while (struct ifbd *b = list_pop(e)) {
    struct vpls_iff_aux *aux = b->aux;
    if (move) {
      if (to != nullptr) list_push(to, b);
      // An explicit node drops its own index and falls back to the inherited one. For an
      // inheriting node the unit is renumbered instead, and its family is announced as changed.
      if (b->explicit_) {
        b->bflags &= static_cast<uint8_t>(~IFBD_F_STP);
        b->stp_index = IFBD_STP_NONE;
        rts_ifbd_change(b);
      } else if (aux != nullptr) {
        aux->stp_index = new_index;
        if (iff_t *iff = rt_iff_lookup(AF_VPLS, aux->ifl)) iff_change(iff);
      }
    } else if (b->explicit_ && (b->bflags & IFBD_F_STP)) {
      b->stp_index = 0;
    } else if (aux != nullptr) {
      // An inheriting node's unit no longer names the entry, explicit or not.
      aux->stp_index = 0;
    }
  }
}

// Gives 0 when the unit or its device cannot be found, which stp_del_idx passes on as no new
// entry.
uint16_t device_index_of(const struct ifbd *b) {
  const ifl_t *ifl = b->aux != nullptr ? ifl_lookup_index(b->aux->ifl) : nullptr;
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_stp_index : 0;
}

void stp_del_idx(struct stp_entry *e, bool move) {
  // The trace and the delete report come first, while the entry is still complete.
  if (dbg()) kern_log(LOG_DEBUG, "Removed STP index for if %s instance %u\n", e->ifr.name, e->ifr.instance);
  (void)rts_stp_report(3, e);
  const uint16_t index = e->index;
  // Cleared before the nodes are moved, so that no lookup during the cleanup can return the entry
  // being deleted.
  by_index[index] = nullptr;
  if (e->ifs != nullptr) {
    // Marked before the detach, because stp_remove_idx acts only on a held index and would ignore
    // one still marked used.
    index_state[index] = kHeld;
    rts_stp_ifstate_detach(e);
  } else {
    index_state[index] = kFree;
  }
  unlink(e);
  // The device under the first node decides the new index for every node on the list.
  if (e->ifbds != nullptr) vpls_iff_stp_cleanup(e, move, device_index_of(e->ifbds));
  free_entry(e);
}

// Every node of the entry told the state it forwards in.
void stp_handle_state_change(struct stp_entry *e, int up) {
  for (struct ifbd *b = e->ifbds, *next; b != nullptr; b = next) {
    // Read before the call, so the walk does not depend on the node's link afterwards.
    next = b->ifbd_stp_next;
    irb_process_l2ifl_state(b, up, 0);
  }
}

void stp_set_seq_and_ack_pending(struct stp_entry *e, uint32_t seq) {
  // Opens a new cycle over any older one: the set is every forwarding engine open now, and only
  // acknowledgements that carry the new sequence number will count.
  e->ack_pending = pfe_clients();
  e->seq = seq;
  struct thread *td = curthread;
  if (td != nullptr && td->td_proc != nullptr) e->requester_pid = static_cast<uint32_t>(td->td_proc->p_pid);
}

// State moves of the master and the backup: the nodes hear a move into or
// out of Forwarding; a move into Discarding opens an acknowledgement cycle.
void apply_state(struct stp_entry *e, uint8_t state, uint32_t seq) {
  // No-change leaves the state alone, so a request can carry just an action. Otherwise, Forwarding
  // to Discarding takes the nodes down and opens a cycle, Learning to Discarding only opens a
  // cycle, and Discarding to Learning does neither.
  if (state == STP_STATE_NO_CHANGE) return;
  if (e->state == STP_STATE_FORWARDING && state != STP_STATE_FORWARDING) stp_handle_state_change(e, 0);
  else if (e->state != STP_STATE_FORWARDING && state == STP_STATE_FORWARDING) stp_handle_state_change(e, 1);
  if (e->state != STP_STATE_DISCARDING && state == STP_STATE_DISCARDING) stp_set_seq_and_ack_pending(e, seq);
  e->state = state;
}

// The client bits are rebuilt from the epochs alone: every open forwarding engine is taken as
// pending in each epoch that is not yet clear.
void stp_handle_epoch_change(struct stp_entry *e) {
  memset(e->epoch_bits, 0, STP_EPOCH_BITSTR_BYTES);
  mark_pending(e, pfe_clients());
}

void stp_handle_latest_epoch_clear_change(struct stp_entry *e) {
  // While learning is on, only the new clear epoch has to be passed on.
  if (!e->hw_learn_disabled) {
    announce_to(e, kLatestClearClientTypes);
    return;
  }
  // Learning was off because flush found no free epoch. The clear has made room, so the step that
  // flush could not take is made now and announced to all.
  e->hw_learn_disabled = 0;
  e->epoch = next_epoch(e->epoch);
  if (dbg()) {
    kern_log(LOG_DEBUG, "%s\n", "stp_handle_latest_epoch_clear_change");
    kern_log(LOG_DEBUG, "All clients cleared epoch for STP index %u\n", e->index);
  }
  announce(e);
}

// Clears the client's bits of the epochs [start, end); an epoch whose row
// empties becomes the latest clear one.
void stp_clear_epoch_pending(struct stp_entry *e, uint8_t start, uint8_t end, uint32_t client) {
  uint8_t latest = e->clear_epoch;
  // Both ends are reduced to the ring, so the loop ends, and equal ends clear nothing. If the
  // client is the only one pending in epochs 3, 4 and 5, clearing from 3 to 6 empties all three
  // rows and leaves 5 as the latest clear epoch.
  for (uint8_t ep = start % STP_NUM_EPOCHS; ep != end % STP_NUM_EPOCHS; ep = next_epoch(ep)) {
    uint8_t *r = row(e, ep);
    if (bit(r, client)) {
      clear_bit(r, client);
      if (row_empty(r)) latest = ep;
    } else if (dbg()) {
      kern_log(LOG_DEBUG, "%s: Index not set for peer %d\n", "stp_clear_epoch_pending", client);
    }
  }
  // The backup clears its bits but leaves the clear epoch alone, which it takes from the master
  // through stp_change_idx.
  if (master() && latest != e->clear_epoch) {
    e->clear_epoch = latest;
    stp_handle_latest_epoch_clear_change(e);
  }
}

// The entry a peer message names, on the master; NULL (logged) otherwise.
struct stp_entry *peer_entry(const char *fn, uint16_t index) {
  if (!master()) {
    if (dbg()) kern_log(LOG_DEBUG, "%s: Must be called only for master RE\n", fn);
    return nullptr;
  }
  // Index 0 names no entry and is dropped without a message.
  if (index == 0) return nullptr;
  struct stp_entry *e = stp_lookup_idx(index);
  if (e == nullptr) kern_log(LOG_DEBUG, "%s: stp_forw_state not found for index %u\n", fn, index);
  return e;
}

void wake_daemons(struct stp_entry *e, const char *fn) {
  if (dbg()) kern_log(LOG_DEBUG, "%s: Waking up all daemon ifstate clients\n", fn);
  announce_to(e, kDaemonClientTypes);
}

// The routing-socket client of descriptor `fd` of the current process.
struct rts_ifcl *client_of_fd(int32_t fd) {
  struct thread *td = curthread;
  if (td == nullptr || fd < 0) return nullptr;
  struct socket *so = nullptr;
  if (fgetsock(td, fd, &so, nullptr) != 0) return nullptr;
  struct rts_ifcl *cl = nullptr;
  // The control block is a routing control block only for a socket of the routing domain, so the
  // domain is checked before the cast.
  if (so->so_proto != nullptr && so->so_proto->pr_domain != nullptr &&
      so->so_proto->pr_domain->dom_family == PF_ROUTE && so->so_pcb != nullptr)
    cl = static_cast<struct rtcb *>(so->so_pcb)->rtcb_client;
  // Gives back the reference taken by fgetsock, whether or not a client was found.
  fputsock(so);
  return cl;
}

// Closes the current epoch with the interested clients pending in it and opens the next. False
// means that learning was already off and nothing was done.
bool flush(struct stp_entry *e, uint8_t state, uint8_t action) {
  if (e->hw_learn_disabled) return false;
  const uint8_t *r = row(e, next_epoch(e->epoch));
  // The row of the next epoch still has clients from its earlier use. Starting it would mix two
  // flushes in one row, so hardware learning is turned off until a clear makes room; the action
  // and the epoch stay as they are.
  if (!row_empty(r)) {
    if (dbg())
      kern_log(LOG_DEBUG, "No epoch left. Old state %s New state %s\n", stp_state_to_str(e->state),
               stp_state_to_str(state));
    e->hw_learn_disabled = 1;
    return true;
  }
  if (dbg())
    kern_log(LOG_DEBUG,
             "No peer is using epoch n-1 behind currentepoch. Old state %s New state %s\nOld action %s New action "
             "%s, Old epoch %d\n",
             stp_state_to_str(e->state), stp_state_to_str(state), stp_action_to_str(e->action, 0),
             stp_action_to_str(action, 0), e->epoch);
  e->action = action;
  uint64_t mask = rts_ifstate_interest_mask(RTS_IFS_STP, kFlushClientTypes);
  // The recorded daemon client is left out, so a flush does not wait for it to clear.
  if (stp_l2ctl_client_num >= 0) mask &= ~(1ull << stp_l2ctl_client_num);
  uint8_t *cur = row(e, e->epoch);
  for (uint32_t c = 0; c < STP_NUM_CLIENTS; c++)
    if (mask & (1ull << c)) set_bit(cur, c);
  // The bits stay behind in the row just closed: a flush at epoch 7 marks row 7 and leaves the
  // entry at epoch 8.
  e->epoch = next_epoch(e->epoch);
  return true;
}

int walk_from_one(int (*fn)(struct stp_entry *e, void *arg), void *arg) {
  for (uint32_t i = 1; usable_index(i); i++)
    if (struct stp_entry *e = by_index[i])
      if (int r = fn(e, arg)) return r;
  return 0;
}

}  // namespace

extern "C" {

// Where this is false, stp_alloc_idx hands out the default entry, change and delete return 0
// without doing anything, and searches by key find nothing.
bool stp_platform(void) {
  for (uint8_t p : kProducts)
    if (qrv_product_type == p) return true;
  return (qrv_tamwick_simulation & 1) != 0;
}

void stp_init_idx(void *) {
  // Drops whatever an earlier run left, without reports. The nodes are popped first so that none
  // keeps a link into freed memory.
  for (struct stp_entry *e = entries, *next; e != nullptr; e = next) {
    next = e->next;
    while (list_pop(e) != nullptr) {
    }
    free_entry(e);
  }
  entries = nullptr;
  memset(by_index, 0, sizeof by_index);
  memset(index_state, 0, sizeof index_state);
  memset(stp_ifs_pfe_client, 0, sizeof stp_ifs_pfe_client);
  stp_l2ctl_client_num = -1;
  last_index = STP_INDEX_ALL_BUT_GLOBAL - 1;
  dump_index = -1;
  struct stp_params p = {};
  struct stp_ifr key = {};
  strlcpy(key.name, "GLOBAL", sizeof key.name);
  key.instance = STP_INSTANCE_GLOBAL;
  p.state = STP_STATE_FORWARDING;
  // Failure here is fatal because the two global entries are meant to exist from the start.
  if (create(key, &p, STP_INDEX_GLOBAL, nullptr) != 0) panic("Could not create STP index table");
  strlcpy(key.name, "GLOBAL-BLOCKING", sizeof key.name);
  p.state = STP_STATE_DISCARDING;
  if (create(key, &p, STP_INDEX_GLOBAL_BLOCKING, nullptr) != 0) panic("Could not create STP index table");
  // The master's search for free indexes then starts behind the two global entries.
  last_index = STP_INDEX_GLOBAL_BLOCKING;
}

int stp_alloc_idx(const struct stp_ifr *ifr, uint16_t instance, uint8_t attr, const struct stp_params *p,
                  uint16_t index, struct stp_entry **out) {
  if (!stp_platform()) {
    memset(&default_entry, 0, sizeof default_entry);
    if (out != nullptr) *out = &default_entry;
    return 0;
  }
  struct stp_ifr key = *ifr;
  // The key is normalized: the name is always terminated, and instance and attr come from the
  // arguments, not from *ifr.
  key.name[STP_IFNAMSIZ - 1] = '\0';
  key.instance = instance;
  key.attr = attr;
  key.pad = 0;
  if (dbg())
    kern_log(LOG_DEBUG,
             "%s: IFL: %s\nif-name %s instance %u\nSTP index %u STP state %s\nSTP action %s epoch %u latest clear "
             "epoch %u HW learning %s\n",
             "stp_alloc_idx", attr ? "Yes" : "No", key.name, instance, index, stp_state_to_str(p->state),
             stp_action_to_str(p->action, 0), p->epoch, p->clear_epoch, p->hw_learn_disabled ? "Disabled" : "Enabled");
  if (stp_get_idx(&key) != nullptr) return EINVAL;
  if (!master()) {
    // The backup must use the index the master chose. An index out of range is refused, and so is
    // one in use or still held.
    if (!usable_index(index)) return EINVAL;
    if (index_state[index] != kFree) return EEXIST;
  } else {
    // On the master the passed index is ignored and overwritten. last_index moves even if create
    // then fails, which only skips that number.
    if (int error = free_index(&index); error != 0) return error;
    last_index = index;
  }
  return create(key, p, index, out);
}

int stp_change_idx(uint16_t index, const struct stp_params *p, struct stp_entry **out) {
  if (!stp_platform()) return 0;
  if (dbg()) kern_log(LOG_DEBUG, "%s: STP index %u\n", "stp_change_idx", index);
  struct stp_entry *e = stp_lookup_idx(index);
  if (e == nullptr) return ENOENT;
  if (dbg()) kern_log(LOG_DEBUG, "if-name %s instance %u\n", e->ifr.name, e->ifr.instance);
  if (out != nullptr) *out = e;
  // The backup copies what the master decided; the master's own moves
  // (nodes told, acknowledgements opened) reach it through replication.
  if (!master()) {
    e->state = p->state;
    e->action = p->action;
    const uint8_t epoch = p->epoch % STP_NUM_EPOCHS, clear = p->clear_epoch % STP_NUM_EPOCHS;
    // The bits are rebuilt only when an epoch moved; a rebuild would mark engines as pending again
    // that have already cleared.
    if (epoch != e->epoch || clear != e->clear_epoch) {
      e->epoch = epoch;
      e->clear_epoch = clear;
      stp_handle_epoch_change(e);
    }
    e->hw_learn_disabled = p->hw_learn_disabled;
    announce(e);
    return 0;
  }
  // Tested before the action, so a request that repeats the current state does nothing at all. To
  // run an action without a state move, pass STP_STATE_NO_CHANGE, which apply_state never stores.
  if (p->state == e->state) {
    if (dbg()) kern_log(LOG_DEBUG, "No State change. Current state is %s\n", stp_state_to_str(e->state));
    return 0;
  }
  switch (p->action) {
    case STP_ACTION_SYNC:
      if (dbg()) kern_log(LOG_DEBUG, "Sync operation\n");
      break;
    case STP_ACTION_EPOCH_CLEAR:
      // The descriptor is looked up in the calling process and stands for the client whose epochs
      // are cleared. No announcement follows here, as the clear makes its own.
      if (struct rts_ifcl *cl = client_of_fd(p->fd)) stp_handle_epoch_clear(cl, index, p->from_epoch, p->epoch);
      return 0;
    case STP_ACTION_NONE:
      if (dbg())
        kern_log(LOG_DEBUG, "No action. Old state %s New state %s\n", stp_state_to_str(e->state),
                 stp_state_to_str(p->state));
      break;
    default:
      // With learning already off there is no epoch to close; the state change below still goes
      // ahead.
      if (e->hw_learn_disabled) {
        if (dbg())
          kern_log(LOG_DEBUG, "Hw learning disabled already. Old state %s New state %s\n",
                   stp_state_to_str(e->state), stp_state_to_str(p->state));
        break;
      }
      (void)flush(e, p->state, p->action);
      break;
  }
  apply_state(e, p->state, p->seq);
  announce(e);
  return 0;
}

int stp_delete_idx(uint16_t index) {
  if (!stp_platform()) return 0;
  struct stp_entry *e = stp_lookup_idx(index);
  if (e == nullptr) return ENOENT;
  // Nodes of an entry with the global instance are not moved to the device's entry; they are left
  // without an index.
  stp_del_idx(e, e->ifr.instance != STP_INSTANCE_GLOBAL);
  return 0;
}

int stp_destroy(int flag) {
  if (!stp_platform()) return 0;
  for (uint32_t i = 1; usable_index(i); i++) {
    struct stp_entry *e = by_index[i];
    // Entries of the global instance survive unless the flag is set.
    if (e == nullptr || (!flag && e->ifr.instance == STP_INSTANCE_GLOBAL)) continue;
    stp_del_idx(e, true);
  }
  return 0;
}

struct stp_entry *stp_get_idx(const struct stp_ifr *ifr) {
  if (!stp_platform()) return nullptr;
  for (struct stp_entry *e = entries; e != nullptr; e = e->next) {
    const int c = key_cmp(&e->ifr, ifr);
    if (c == 0) return e;
    // The list is sorted, so the first larger key proves that this one is absent.
    if (c > 0) break;
  }
  return nullptr;
}

// The key itself need not exist, so a walk can resume from the last key seen even if that entry
// has since been deleted.
struct stp_entry *stp_get_next_idx(const struct stp_ifr *ifr, int inclusive) {
  if (!stp_platform()) return nullptr;
  for (struct stp_entry *e = entries; e != nullptr; e = e->next) {
    const int c = key_cmp(&e->ifr, ifr);
    if (c > 0 || (c == 0 && inclusive)) return e;
  }
  return nullptr;
}

// NULL for a held index as well, since its slot is emptied on deletion.
struct stp_entry *stp_lookup_idx(uint16_t index) { return usable_index(index) ? by_index[index] : nullptr; }

struct stp_entry *ifd_get_stp_forw_state(const struct ifd *ifd) {
  return ifd != nullptr && ifd->ifd_stp_index != 0 ? stp_lookup_idx(ifd->ifd_stp_index) : nullptr;
}

struct rts_ifstate *ifd_get_stp_ifstate(const struct ifd *ifd) {
  const struct stp_entry *e = ifd_get_stp_forw_state(ifd);
  return e != nullptr ? e->ifs : nullptr;
}

struct rts_ifstate *iff_get_stp_ifstate(const struct iff *iff) {
  const uint16_t index = vpls_iff_stp_info(iff);
  const struct stp_entry *e = index != 0 ? stp_lookup_idx(index) : nullptr;
  return e != nullptr ? e->ifs : nullptr;
}

void stp_remove_idx(uint16_t index) {
  // Only a held index is freed. A live one is left alone, so a late or repeated call does no harm
  // to an entry in use.
  if (usable_index(index) && index_state[index] == kHeld) index_state[index] = kFree;
}

// Held counts as taken, although a lookup of that index finds no entry.
int stp_idx_taken(uint16_t index) { return usable_index(index) && index_state[index] != kFree; }

int stp_is_state_up(uint16_t index) {
  const struct stp_entry *e = stp_lookup_idx(index);
  return e != nullptr && e->state == STP_STATE_FORWARDING;
}

int stp_epoch_pending(const struct stp_entry *e, uint8_t epoch, uint32_t client) {
  // A client number out of range is answered with 0 instead of reading past the row.
  return client < STP_NUM_CLIENTS && bit(e->epoch_bits + (epoch % STP_EPOCH_ROWS) * STP_CLIENT_BYTES, client);
}

const char *stp_state_to_str(int state) {
  switch (state) {
    case STP_STATE_DISCARDING:
      return "Discarding";
    case STP_STATE_LEARNING:
      return "Learning";
    case STP_STATE_FORWARDING:
      return "Forwarding";
    case STP_STATE_NO_CHANGE:
      return "no-change";
    default:
      return "Invalid";
  }
}

const char *stp_action_to_str(int action, int) {
  static const char *const names[] = {"None", "Flush", "Root to Alt", "Get Epoch status"};
  return action >= 0 && action < 4 ? names[action] : "Invalid";
}

// Accepts a peer's word that it has cleared the epochs from `from` up to, but not including, `to`.
// Equal values mean everything from the latest clear epoch up to `to`.
void stp_handle_epoch_clear(struct rts_ifcl *client, uint16_t index, uint8_t from, uint8_t to) {
  static constexpr const char kFn[] = "stp_handle_epoch_clear";
  struct stp_entry *e = peer_entry(kFn, index);
  if (e == nullptr || client == nullptr) return;
  const uint32_t E = e->epoch, peer = client->rts_ifcl_id;
  // How far `from` lies behind the current epoch on the ring. It must be 1 to 31, except that both
  // values may equal the current epoch to clear all that is outstanding.
  const uint32_t back = (E - from + STP_NUM_EPOCHS) % STP_NUM_EPOCHS;
  if (!((back >= 1 && back <= 31) || (from == to && to == E))) {
    if (dbg())
      kern_log(LOG_DEBUG, "%s: from epoch %d not valid for index %u, current epoch %d peer %d\n", kFn, from, index,
               E, peer);
    return;
  }
  // The end is exclusive, so to - 1 is the last epoch cleared and must itself lie 1 to 31 behind.
  // An end of 0 stands for the top of the ring, so that subtracting 1 gives the highest epoch. At
  // epoch 10, from 7 and to 9 give distances 3 and 2, and epochs 7 and 8 are cleared.
  const uint32_t to64 = to == 0 ? STP_NUM_EPOCHS : to;
  const uint32_t back_to = (E - (to64 - 1) + 2 * STP_NUM_EPOCHS) % STP_NUM_EPOCHS;
  if (back_to < 1 || back_to > 31) {
    if (dbg()) kern_log(LOG_DEBUG, "%s: to_epoch %d not valid for index %u\n", kFn, to, index);
    return;
  }
  if (dbg()) kern_log(LOG_DEBUG, "%s: STP Index: %d, from_epoch %d to_epoch %d peer %d\n", kFn, index, from, to, peer);
  stp_clear_epoch_pending(e, from == to ? e->clear_epoch : from, to, peer);
}

void stp_handle_latest_clear_epoch_msg(struct rts_ifcl *client, uint16_t index, uint8_t to) {
  struct stp_entry *e = peer_entry("stp_handle_latest_clear_epoch_msg", index);
  if (e == nullptr || client == nullptr) return;
  // The message carries just an end, so the range starts at the entry's latest clear epoch.
  stp_clear_epoch_pending(e, e->clear_epoch, to, client->rts_ifcl_id);
}

void stp_handle_block_complete_msg(struct rts_ifcl *client, uint16_t index, uint8_t seq) {
  static constexpr const char kFn[] = "stp_handle_block_complete_msg";
  struct stp_entry *e = peer_entry(kFn, index);
  // Only the low byte of the sequence number travels in the message: 0x105 is matched by 5. An
  // acknowledgement for another cycle is dropped.
  if (e == nullptr || client == nullptr || seq != static_cast<uint8_t>(e->seq)) return;
  if (dbg()) kern_log(LOG_DEBUG, "%s: ACK for seq %d from PFE %d for Index %d\n", kFn, seq, client->rts_ifcl_id, index);
  // An id of 64 or more has no bit in the mask; it becomes 0 and is dropped by the next test, as
  // is a second acknowledgement from the same client.
  const uint64_t b = client->rts_ifcl_id < 64 ? 1ull << client->rts_ifcl_id : 0;
  if (!(e->ack_pending & b)) return;
  e->ack_pending &= ~b;
  // The last outstanding engine wakes the daemons, so they hear once per cycle.
  if (e->ack_pending == 0) wake_daemons(e, kFn);
}

void stp_handle_client_open(struct rts_ifcl **owner, uint64_t *interests) {
  struct rts_ifcl *cl = owner != nullptr ? *owner : nullptr;
  if (cl == nullptr) return;
  // A caller may pass the interests separately; without them, those stored in the client are used.
  const uint64_t wants = interests != nullptr ? *interests : cl->rts_ifcl_interests;
  if (cl->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON) {
    // Remembered so that flush can leave this daemon's client out.
    if (rtcb_of_owner(owner)->rtcb_rtsid == kDaemonL2ctl) stp_l2ctl_client_num = static_cast<int>(cl->rts_ifcl_id);
    return;
  }
  if (cl->rts_ifcl_type != IFSTATE_CLIENT_PFE_PEER || !(wants & (1ull << RTS_IFS_STP)) ||
      cl->rts_ifcl_id >= STP_PFE_CLIENTS)
    return;
  stp_ifs_pfe_client[cl->rts_ifcl_id] = 1;
  // On the master a new engine starts with nothing pending and takes part from the next flush on.
  // The backup marks it in every epoch that is not yet clear.
  if (master()) return;
  for (uint32_t i = 1; usable_index(i); i++)
    if (struct stp_entry *e = by_index[i]) mark_pending(e, 1ull << cl->rts_ifcl_id);
}

void stp_handle_client_close(struct rts_ifcl **owner) {
  struct rts_ifcl *cl = owner != nullptr ? *owner : nullptr;
  if (cl == nullptr || !(cl->rts_ifcl_interests & (1ull << RTS_IFS_STP))) return;
  const bool pfe = cl->rts_ifcl_type == IFSTATE_CLIENT_PFE_PEER;
  if (!pfe && cl->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON) return;
  const uint32_t id = cl->rts_ifcl_id;
  if (pfe && id < STP_PFE_CLIENTS) stp_ifs_pfe_client[id] = 0;
  // The number must not outlive the client, or a later client with the same id would be left out
  // of flushes.
  if (static_cast<int>(id) == stp_l2ctl_client_num) stp_l2ctl_client_num = -1;
  for (uint32_t i = 1; usable_index(i); i++) {
    struct stp_entry *e = by_index[i];
    if (e == nullptr) continue;
    // Closing counts as clearing every epoch: a bit left behind would keep its row from ever
    // becoming empty, and flush would in the end find no free epoch.
    stp_clear_epoch_pending(e, e->clear_epoch, e->epoch, id);
    if (!pfe || id >= 64 || !(e->ack_pending & (1ull << id))) continue;
    // It also counts as the acknowledgement, so the daemons do not wait for an engine that has
    // gone.
    e->ack_pending &= ~(1ull << id);
    if (e->ack_pending == 0) wake_daemons(e, "stp_handle_client_close");
  }
}

// The node must not be on a list yet, because list_push overwrites its link.
int vpls_ifbd_stp_attach(struct ifbd *b) {
  const uint16_t i = node_index(b);
  if (i == 0) return 0;
  struct stp_entry *e = stp_lookup_idx(i);
  if (e == nullptr) {
    if (dbg()) kern_log(LOG_DEBUG, "STP forward state not found\n");
    return ENOENT;
  }
  list_push(e, b);
  if (dbg()) kern_log(LOG_DEBUG, "Attached IFBD to STP");
  return 0;
}

int vpls_ifbd_stp_detach(struct ifbd *b) {
  // A node on no list has nothing to undo; ENOENT only says that the index it names has no entry.
  if (b->ifbd_stp_linked == 0) return node_index(b) != 0 && stp_lookup_idx(node_index(b)) == nullptr ? ENOENT : 0;
  // Goes by the recorded link, not by the node's present index, which may already name another
  // entry.
  if (struct stp_entry *e = stp_lookup_idx(b->ifbd_stp_linked)) list_remove(e, b);
  b->ifbd_stp_linked = 0;
  if (dbg()) kern_log(LOG_DEBUG, "Detached IFBD from STP");
  return 0;
}

int vpls_ifbd_stp_update(struct ifbd *b, uint16_t old_index) {
  if (old_index == IFBD_STP_NONE) old_index = 0;
  const uint16_t now = node_index(b);
  if (now == old_index) return 0;
  // Both entries are looked up before anything moves, so ENOENT leaves the node on its old list.
  struct stp_entry *from = old_index != 0 ? stp_lookup_idx(old_index) : nullptr;
  struct stp_entry *to = now != 0 ? stp_lookup_idx(now) : nullptr;
  if (old_index != 0 && from == nullptr) {
    if (dbg()) kern_log(LOG_DEBUG, "stp_forw_state_old not found\n");
    return ENOENT;
  }
  if (now != 0 && to == nullptr) {
    if (dbg()) kern_log(LOG_DEBUG, "stp_forw_state_new not found\n");
    return ENOENT;
  }
  if (b->ifbd_stp_linked != 0) (void)vpls_ifbd_stp_detach(b);
  if (to != nullptr) list_push(to, b);
  // Only the master advances the node's sequence number.
  if (master()) b->seq++;
  return 0;
}

int stp_traffic_stats_update(struct ifd *ifd, const uint64_t c[4], int op) {
  struct stp_entry *e = ifd != nullptr && ifd->ifd_stp_index != 0 ? stp_lookup_idx(ifd->ifd_stp_index) : nullptr;
  if (e == nullptr) return 0;
  // Operation 1 adds to the running counters, 0 moves them into the base and restarts them, and 2
  // copies the base into the clear record. Adding 5 and then 7 gives 12 running; after 0 the base
  // is 12 and the running count 0; after 2 the clear record is 12 too.
  switch (op) {
    case 1:
      if (e->tstats == nullptr &&
          (e->tstats = static_cast<uint64_t *>(malloc(4 * sizeof(uint64_t), M_IFSTAT, M_NOWAIT | M_ZERO))) == nullptr) {
        kern_log(LOG_ERR, "stp_stats: failed to allocate memory for tstats\n");
        return ENOMEM;
      }
      for (int i = 0; i < 4; i++) e->tstats[i] += c[i];
      return 0;
    case 0:
      if (e->tstats != nullptr) {
        // The base is replaced, not added to, so it holds only what was counted since the previous
        // operation 0.
        memcpy(e->base_stats, e->tstats, sizeof e->base_stats);
        memset(e->tstats, 0, 4 * sizeof(uint64_t));
      } else {
        memset(e->base_stats, 0, sizeof e->base_stats);
      }
      return 0;
    case 2:
      if (e->cstats == nullptr &&
          (e->cstats = static_cast<uint64_t *>(malloc(4 * sizeof(uint64_t), M_IFSTAT, M_NOWAIT | M_ZERO))) == nullptr) {
        kern_log(LOG_ERR, "stp_stats: failed to allocate memory for cstats\n");
        return ENOMEM;
      }
      memcpy(e->cstats, e->base_stats, sizeof e->base_stats);
      return 0;
    default:
      return EINVAL;
  }
}

// The statistics code hands the four counters as eight words.
void ifd_stp_traffic_stats_update(struct ifd *ifd, const uint32_t *words, int mode) {
  uint64_t c[4];
  // Copied instead of cast, because an array of 32-bit words need not be aligned for 64-bit
  // access.
  memcpy(c, words, sizeof c);
  (void)stp_traffic_stats_update(ifd, c, mode);
}

void get_stp_traffic_stats(struct ifd *ifd, uint8_t *at, uint32_t *len) {
  struct stp_entry *e = ifd != nullptr && ifd->ifd_stp_index != 0 ? stp_lookup_idx(ifd->ifd_stp_index) : nullptr;
  if (e == nullptr || at == nullptr) return;
  // Allocated zeroed on demand, so both records can be written even before operation 2 has run. On
  // shortage nothing is written and *len does not change.
  if (e->cstats == nullptr &&
      (e->cstats = static_cast<uint64_t *>(malloc(4 * sizeof(uint64_t), M_IFSTAT, M_NOWAIT | M_ZERO))) == nullptr) {
    kern_log(LOG_ERR, "stp_stats: failed to allocate memory for cstats\n");
    return;
  }
  auto put = [&](uint16_t type, const uint64_t *v) {
    // Each record is 4 bytes of type and length followed by 32 bytes of counters. No limit is
    // passed in, so the caller must provide room for two records of STP_STATS_TLV_LEN.
    const uint16_t tl[2] = {type, STP_STATS_TLV_LEN};
    memcpy(at, tl, sizeof tl);
    memcpy(at + 4, v, 4 * sizeof(uint64_t));
    at += STP_STATS_TLV_LEN;
    if (len != nullptr) *len += STP_STATS_TLV_LEN;
  };
  put(STP_TLV_CLEAR_STATS, e->cstats);
  put(STP_TLV_BASE_STATS, e->base_stats);
}

int ifd_stp_info(struct ifd *ifd, struct ifd_devinfo_buf *buf) {
  if (!stp_platform() || ifd == nullptr || ifd->ifd_stp_index == 0) return 0;
  // Without a buffer the call is a length query; with one it returns 0 or an error, not a length.
  if (buf == nullptr) return 8;
  // A buffer of kind 0 or 255 is turned into a TLV buffer. One that already has another kind is
  // refused, so its contents are not mixed.
  if (buf->idb_kind == 0 || buf->idb_kind == 255) buf->idb_kind = IFINFO_TLVS;
  else if (buf->idb_kind != IFINFO_TLVS) return EOPNOTSUPP;
  const uint16_t tlv[3] = {STP_TLV_DEVICE, 6, ifd->ifd_stp_index};
  // A window too small for the 6 bytes is left unwritten, and the call still returns 0.
  if (buf->idb_data != nullptr && buf->idb_len >= sizeof tlv) memcpy(buf->idb_data, tlv, sizeof tlv);
  return 0;
}

}  // extern "C"

// ---- sysctls ----

namespace {

int out_line(struct sysctl_req *req, const char *text) { return SYSCTL_OUT(req, text, strlen(text)); }

int stp_dump_stp_forw_state(struct sysctl_req *req, const struct stp_entry *e) {
  char line[256];
  // The sequence number is cut to its low byte, the part that acknowledgements are compared with.
  snprintf(line, sizeof line,
           "STP index: %d\n  ifd: %s, instance: %d, state: %s, action: %s\n  hw-learn: %s epoch: %d, "
           "latest-clear-epoch: %d, seq-no: %d\n",
           e->index, e->ifr.name, e->ifr.instance, stp_state_to_str(e->state), stp_action_to_str(e->action, 0),
           e->hw_learn_disabled ? "Disabled" : "Enabled", e->epoch, e->clear_epoch, static_cast<uint8_t>(e->seq));
  if (int r = out_line(req, line)) return r;
  if (e->ifbds != nullptr)
    if (int r = out_line(req, "  IFBD List:\n")) return r;
  for (const struct ifbd *b = e->ifbds; b != nullptr; b = b->ifbd_stp_next) {
    const ifl_t *ifl = ifl_lookup_index(b->key.ifl);
    snprintf(line, sizeof line, "    ifl: %s.%u, vlan-id: %d, bd-index: %d\n",
             ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "Unknown",
             ifl != nullptr ? ifl->ifl_subunit : 0u, b->vlan, b->key.bd_index);
    if (int r = out_line(req, line)) return r;
  }
  return 0;
}

int sysctl_stp_toggle_state(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int error = sysctl_handle_int(oidp, &toggle_index, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (!stp_platform() || !master()) return 0;
  struct stp_entry *e = toggle_index >= 0 && toggle_index <= 0xffff
                            ? stp_lookup_idx(static_cast<uint16_t>(toggle_index))
                            : nullptr;
  // Learning has no opposite to switch to, so such an entry is left alone.
  if (e == nullptr || e->state == STP_STATE_LEARNING) return 0;
  const bool up = e->state == STP_STATE_DISCARDING;
  // Set directly and not through apply_state, so a toggle into Discarding opens no acknowledgement
  // cycle.
  e->state = up ? STP_STATE_FORWARDING : STP_STATE_DISCARDING;
  stp_handle_state_change(e, up);
  announce(e);
  return 0;
}

int sysctl_stp_base_mac(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  char text[sizeof base_mac_text];
  // The handler edits a copy, so a failed write leaves the stored text unchanged.
  memcpy(text, base_mac_text, sizeof text);
  int error = sysctl_handle_string(oidp, text, sizeof text, req);
  if (error != 0 || req->newptr == nullptr) return error;
  memcpy(base_mac_text, text, sizeof base_mac_text);
  base_mac_text[sizeof base_mac_text - 1] = '\0';
  unsigned v[6];
  char tail;
  // The trailing %c catches extra text: exactly 6 conversions mean six numbers and nothing after
  // them, while 0:1:2:3:4:5x gives 7 and is refused. Any other text is logged, and base_mac keeps
  // its bytes.
  if (sscanf(base_mac_text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) == 6 &&
      v[0] < 256 && v[1] < 256 && v[2] < 256 && v[3] < 256 && v[4] < 256 && v[5] < 256) {
    for (int i = 0; i < 6; i++) base_mac[i] = static_cast<uint8_t>(v[i]);
  } else {
    kern_log(LOG_ERR, "%s Invalid STP base mac address %s", "sysctl_stp_base_mac", base_mac_text);
  }
  return 0;
}

int sysctl_stp_dump_stpidx(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  // Used in two steps: a write selects what to dump, and the next read prints it.
  if (req->newptr != nullptr) return sysctl_handle_int(oidp, &dump_index, 0, req);
  int error = 0;
  if (dump_index == 0) {
    for (uint32_t i = 1; usable_index(i) && error == 0; i++)
      if (const struct stp_entry *e = by_index[i]) error = stp_dump_stp_forw_state(req, e);
  } else if (dump_index > 0 && dump_index <= 0xffff) {
    if (const struct stp_entry *e = stp_lookup_idx(static_cast<uint16_t>(dump_index)))
      error = stp_dump_stp_forw_state(req, e);
  }
  // A read without a buffer only asks for the size, so the selection is kept for the real read
  // that follows and is dropped after that.
  if (req->oldptr != nullptr) dump_index = -1;
  return error;
}

int sysctl_stp_dump_ifd(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  if (req->newptr != nullptr) {
    char text[sizeof dump_ifd] = {};
    int error = sysctl_handle_string(oidp, text, sizeof text, req);
    // Taken over only after a successful read of the new text, so a failed write keeps the earlier
    // selection.
    if (error == 0) strlcpy(dump_ifd, text, sizeof dump_ifd);
    return error;
  }
  int error = 0;
  const size_t n = strlen(dump_ifd);
  if (n != 0)
    for (uint32_t i = 1; usable_index(i) && error == 0; i++)
      if (const struct stp_entry *e = by_index[i])
        if (strncmp(e->ifr.name, dump_ifd, n) == 0) error = stp_dump_stp_forw_state(req, e);
  if (req->oldptr != nullptr) dump_ifd[0] = '\0';
  return error;
}

}  // namespace

SYSCTL_DECL(_net_link_ether);
SYSCTL_INT(_net_link_ether, OID_AUTO, stp_kernel_debug, CTLFLAG_RW, &stp_kernel_debug, 0,
           "spanning-tree trace messages");
SYSCTL_PROC(_net_link_ether, OID_AUTO, stp_base_mac_address, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
            sysctl_stp_base_mac, "A", "STP base MAC address");
SYSCTL_NODE(_debug, OID_AUTO, stp, CTLFLAG_RW, nullptr, "spanning tree");
SYSCTL_PROC(_debug_stp, OID_AUTO, toggle_state, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0, sysctl_stp_toggle_state, "I",
            "Toggle forwarding/discarding state for an stp index");
SYSCTL_NODE(_debug_stp, OID_AUTO, dump, CTLFLAG_RW, nullptr, "spanning-tree dumps");
SYSCTL_PROC(_debug_stp_dump, OID_AUTO, stpidx, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_stp_dump_stpidx, "I",
            "Dump stp forward state of specified stp index");
SYSCTL_PROC(_debug_stp_dump, OID_AUTO, ifd, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_stp_dump_ifd, "A",
            "Dump stp forward state of specified ifd");

// Builds the table at the start of protocol setup, so the global entries are there before later
// stages ask for them.
SYSINIT(stp_init_idx, SI_SUB_PROTO_BEGIN, SI_ORDER_FIRST, stp_init_idx, nullptr);
