// interim: the spanning-tree layer (epoch clearing, engine acknowledgements,
// client close) is not built yet; this keeps its index entries, the index
// table with its held indexes, and the reports and records of each change.

#include "netvpls/stp_idx.h"

#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_stp.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

// Keeps each spanning-tree entry in two views at once, a linked list sorted by name and instance
// and an array by index, beside a state byte per index that can outlive the entry. Creating,
// changing and deleting keep the three in step and pass the change on through a report and the
// entry's interface-state record. The handlers at the end find an entry by index and write the
// answer into it, ignoring an index without an entry.
MALLOC_DEFINE(M_STP, "stp", "spanning-tree index entries");

int stp_kernel_debug;

namespace {

enum : uint8_t { kFree, kUsed, kHeld };

struct stp_entry *entries;  // key order
struct stp_entry *by_index[STP_INDEX_MAX];
uint8_t index_state[STP_INDEX_MAX];

// The attribute takes no part in the order, so two keys that differ in it alone count as the same
// entry. The bounded compare also copes with a name that fills all 16 bytes without a terminator.
int key_cmp(const struct stp_ifr *a, const struct stp_ifr *b) {
  if (int c = strncmp(a->name, b->name, STP_IFNAMSIZ); c != 0) return c;
  return a->instance < b->instance ? -1 : a->instance > b->instance ? 1 : 0;
}

bool usable_index(uint16_t i) { return i != STP_INDEX_ALL && i < STP_INDEX_ALL_BUT_GLOBAL; }

// State 255 keeps the current state, which in a freshly zeroed entry is 0, Discarding. The
// sequence number is taken over only with an acknowledgement request, so other changes leave the
// awaited one standing.
void apply(struct stp_entry *e, const struct stp_params *p) {
  if (p->state != STP_STATE_NO_CHANGE) e->state = p->state;
  e->action = p->action;
  e->epoch = p->epoch;
  e->clear_epoch = p->clear_epoch;
  e->hw_learning = p->hw_learning;
  e->ack_req = p->ack_req;
  if (p->ack_req) e->seq = p->seq;
}

void unlink(struct stp_entry *e) {
  for (struct stp_entry **pp = &entries; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == e) {
      *pp = e->next;
      return;
    }
}

}  // namespace

extern "C" {

int stp_alloc_idx(const struct stp_ifr *ifr, uint16_t instance, uint8_t attr, const struct stp_params *p,
                  uint16_t index, struct stp_entry **out) {
  struct stp_ifr key = *ifr;
  key.instance = instance;
  key.attr = attr;
  key.pad = 0;
  if (stp_get_idx(&key) != nullptr) return EINVAL;
  if (qrv_backup_replicated()) {
    if (!usable_index(index)) return EINVAL;
    if (index_state[index] != kFree) return EEXIST;
  } else {
    // The index passed in is ignored here and the lowest free one is taken: with 1 used, 2 held
    // and 3 free, the result is 3.
    index = 0;
    for (uint16_t i = 1; usable_index(i); i++)
      if (index_state[i] == kFree) {
        index = i;
        break;
      }
    if (index == 0) return ENOSPC;
  }
  // Allocated before either view is touched, so a failure leaves nothing to undo.
  auto *e = static_cast<struct stp_entry *>(malloc(sizeof(struct stp_entry), M_STP, M_NOWAIT | M_ZERO));
  if (e == nullptr) return ENOMEM;
  e->ifr = key;
  e->index = index;
  apply(e, p);
  struct stp_entry **pp = &entries;
  while (*pp != nullptr && key_cmp(&(*pp)->ifr, &key) < 0) pp = &(*pp)->next;
  e->next = *pp;
  *pp = e;
  by_index[index] = e;
  index_state[index] = kUsed;
  (void)rts_stp_report(1, e);
  rts_stp_ifstate_attach(e);
  if (out != nullptr) *out = e;
  return 0;
}

int stp_change_idx(uint16_t index, const struct stp_params *p, struct stp_entry **out) {
  struct stp_entry *e = stp_lookup_idx(index);
  if (e == nullptr) return ENOENT;
  apply(e, p);
  (void)rts_stp_report(2, e);
  rts_stp_ifstate_change(e);
  if (out != nullptr) *out = e;
  return 0;
}

int stp_delete_idx(uint16_t index) {
  struct stp_entry *e = stp_lookup_idx(index);
  if (e == nullptr) return ENOENT;
  (void)rts_stp_report(3, e);
  by_index[index] = nullptr;
  unlink(e);
  // With a record attached the index stays held, to be freed by stp_remove_idx. The state is set
  // before the detach because stp_remove_idx acts on held indexes alone.
  if (e->ifs != nullptr) {
    index_state[index] = kHeld;
    rts_stp_ifstate_detach(e);
  } else {
    index_state[index] = kFree;
  }
  free(e, M_STP);
  return 0;
}

int stp_destroy(int flag) {
  for (struct stp_entry *e = entries, *next; e != nullptr; e = next) {
    // The successor is read first because the delete frees the entry.
    next = e->next;
    if (flag == 0 && e->ifr.instance == STP_INSTANCE_GLOBAL) continue;
    (void)stp_delete_idx(e->index);
  }
  return 0;
}

struct stp_entry *stp_get_idx(const struct stp_ifr *ifr) {
  for (struct stp_entry *e = entries; e != nullptr; e = e->next)
    if (key_cmp(&e->ifr, ifr) == 0) return e;
  return nullptr;
}

// The key need not exist: the list is sorted, so the first entry that compares greater is the
// successor.
struct stp_entry *stp_get_next_idx(const struct stp_ifr *ifr, int inclusive) {
  for (struct stp_entry *e = entries; e != nullptr; e = e->next) {
    int c = key_cmp(&e->ifr, ifr);
    if (c > 0 || (c == 0 && inclusive)) return e;
  }
  return nullptr;
}

struct stp_entry *stp_lookup_idx(uint16_t index) { return index < STP_INDEX_MAX ? by_index[index] : nullptr; }

void stp_remove_idx(uint16_t index) {
  if (index < STP_INDEX_MAX && index_state[index] == kHeld) index_state[index] = kFree;
}

// A held index counts as taken although stp_lookup_idx already returns null for it.
int stp_idx_taken(uint16_t index) { return index < STP_INDEX_MAX && index_state[index] != kFree; }

const char *stp_state_to_str(int state) {
  switch (state) {
    case 0:
      return "Discarding";
    case 1:
      return "Learning";
    case 2:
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

}  // extern "C"

// interim: the spanning-tree layer's acknowledgement handling is not built;
// an engine's acknowledgement only records the epoch cleared, or ends the
// wait for the blocking of that sequence, in the entry.
extern "C" {
void stp_handle_epoch_clear(struct rts_ifcl *, uint16_t index, uint8_t, uint8_t to) {
  if (struct stp_entry *e = stp_lookup_idx(index)) e->clear_epoch = to;
}
void stp_handle_latest_clear_epoch_msg(struct rts_ifcl *, uint16_t index, uint8_t epoch) {
  if (struct stp_entry *e = stp_lookup_idx(index)) e->clear_epoch = epoch;
}
void stp_handle_block_complete_msg(struct rts_ifcl *, uint16_t index, uint8_t seq) {
  struct stp_entry *e = stp_lookup_idx(index);
  // The message carries just the low byte of the sequence: with 261 stored, an answer of 5
  // matches, while 4 belongs to an earlier cycle and is ignored.
  if (e != nullptr && static_cast<uint8_t>(e->seq) == seq) e->ack_req = 0;
}
}  // extern "C"
