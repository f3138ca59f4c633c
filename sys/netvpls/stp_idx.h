#pragma once
// Spanning-tree index entries: one interface in one spanning-tree
// instance, with its forwarding state, the pending action and the epochs
// that order the actions, and the forwarding engines that still owe an
// acknowledgement. An STP index stays taken after its entry is deleted
// until every interface-state client has read the delete.

#include "sys/cdefs.h"
#include "sys/types.h"

#define STP_IFNAMSIZ 16
#define STP_INDEX_MAX 8192        // indexes 1..8190; 0 and 8191 select groups in a delete
#define STP_INDEX_ALL 0           // delete: every entry
#define STP_INDEX_ALL_BUT_GLOBAL 0x1FFF  // delete: every entry but those of instance 0xFFFF
#define STP_INSTANCE_GLOBAL 0xFFFF
#define STP_STATE_NO_CHANGE 255

// The key of an entry, as the spanning-tree message carries it.
struct stp_ifr {
  char name[STP_IFNAMSIZ];  // zero-padded
  uint16_t instance;
  uint8_t attr;
  uint8_t pad;
};
static_assert(sizeof(struct stp_ifr) == 20);

struct stp_params {
  uint8_t state;
  uint8_t action;
  uint8_t epoch;
  uint8_t clear_epoch;  // latest epoch whose clearing is complete
  uint8_t hw_learning;
  uint8_t ack_req;
  uint32_t seq;         // kept with an acknowledgement request
};

struct rts_ifstate;

struct stp_entry {
  struct stp_ifr ifr;
  uint16_t index;
  uint8_t state;
  uint8_t action;
  uint8_t epoch;
  uint8_t clear_epoch;
  uint8_t hw_learning;
  uint8_t ack_req;
  uint64_t ack_pending;  // forwarding-engine clients that owe an acknowledgement
  uint32_t seq;
  struct rts_ifstate *ifs;
  struct stp_entry *next;  // key order
};

__BEGIN_DECLS
extern int stp_kernel_debug;

// Creates the entry of (name, instance) with an index (the given one on a
// backup holding replicated state, EEXIST when taken; a free one
// otherwise): EINVAL when the key exists, ENOMEM, ENOSPC when no index is
// free. Reports the add and attaches the entry's record.
int stp_alloc_idx(const struct stp_ifr *ifr, uint16_t instance, uint8_t attr, const struct stp_params *p,
                  uint16_t index, struct stp_entry **out);
// Applies state (unless 255), action, epochs and HW learning to the
// entry of `index`; ENOENT when unknown.
int stp_change_idx(uint16_t index, const struct stp_params *p, struct stp_entry **out);
// Reports the delete, hands the entry's record over and holds the index
// until the record is freed; ENOENT when unknown.
int stp_delete_idx(uint16_t index);
// Deletes every entry (flag 1) or every entry but the global ones (flag 0).
int stp_destroy(int flag);
struct stp_entry *stp_get_idx(const struct stp_ifr *ifr);
struct stp_entry *stp_get_next_idx(const struct stp_ifr *ifr, int inclusive);
struct stp_entry *stp_lookup_idx(uint16_t index);
// Gives a held index back, so that it can be allocated again.
void stp_remove_idx(uint16_t index);
// Whether the index is taken (by an entry or held after a delete).
int stp_idx_taken(uint16_t index);

const char *stp_state_to_str(int state);
const char *stp_action_to_str(int action, int flag);

// What the forwarding engines acknowledge, by the engine's replication
// client: an epoch cleared (from, to), the latest epoch cleared, and a
// blocking completed (the sequence it acknowledges).
struct rts_ifcl;
void stp_handle_epoch_clear(struct rts_ifcl *client, uint16_t index, uint8_t from, uint8_t to);
void stp_handle_latest_clear_epoch_msg(struct rts_ifcl *client, uint16_t index, uint8_t epoch);
void stp_handle_block_complete_msg(struct rts_ifcl *client, uint16_t index, uint8_t seq);
__END_DECLS
