#pragma once
// Spanning-tree forwarding-state entries: one device in one spanning-tree
// instance, with the forwarding state the L2 control daemon computed and a
// small epoch protocol that makes MAC flushes safe. A flush moves the
// entry to a new epoch; every forwarding engine (and every other interested
// client) must report the older epochs cleared before their numbers come
// round again. A move to Discarding opens an acknowledgement cycle that
// ends when every forwarding engine has acknowledged its sequence number.
// An STP index stays taken after its entry is deleted until every
// interface-state client has read the delete. Everything here acts only on
// the products that run spanning tree.

#include "sys/cdefs.h"
#include "sys/types.h"

#define STP_IFNAMSIZ 16
#define STP_INDEX_MAX 8192        // indexes 0..8190; 0 and 8191 select groups in a delete
#define STP_INDEX_ALL 0           // delete: every entry
#define STP_INDEX_ALL_BUT_GLOBAL 0x1FFF  // delete: every entry but those of instance 0xFFFF
#define STP_INDEX_GLOBAL 0        // "GLOBAL", forwarding
#define STP_INDEX_GLOBAL_BLOCKING 1  // "GLOBAL-BLOCKING", discarding
#define STP_INSTANCE_GLOBAL 0xFFFF
#define STP_STATE_DISCARDING 0
#define STP_STATE_LEARNING 1
#define STP_STATE_FORWARDING 2
#define STP_STATE_NO_CHANGE 255
#define STP_ACTION_NONE 0
#define STP_ACTION_FLUSH 1
#define STP_ACTION_SYNC 4
#define STP_ACTION_EPOCH_CLEAR 5

#define STP_NUM_CLIENTS 64                     // client numbers of the interface-state queue
#define STP_NUM_EPOCHS 64
#define STP_EPOCH_ROWS 32                      // rows of the epoch bit string: epoch mod 32
#define STP_CLIENT_BYTES (STP_NUM_CLIENTS / 8)
#define STP_EPOCH_BITSTR_BYTES (STP_NUM_CLIENTS * STP_EPOCH_ROWS / 8)
#define STP_PFE_CLIENTS 63                     // client numbers a forwarding engine may have

#define STP_TLV_DEVICE 181
#define STP_TLV_BASE_STATS 199
#define STP_TLV_CLEAR_STATS 200
#define STP_STATS_TLV_LEN 36

// The key of an entry, as the spanning-tree message carries it.
struct stp_ifr {
  char name[STP_IFNAMSIZ];  // zero-padded
  uint16_t instance;
  uint8_t attr;  // the entry names a logical unit
  uint8_t pad;
};
static_assert(sizeof(struct stp_ifr) == 20);

// What a request gives an entry.
struct stp_params {
  uint8_t state;
  uint8_t action;
  uint8_t epoch;
  uint8_t clear_epoch;        // latest epoch every client has cleared
  uint8_t hw_learn_disabled;  // no free epoch was left at a flush
  uint8_t ack_req;
  uint8_t from_epoch;         // an epoch clear's first epoch
  uint32_t seq;               // sequence number of a move to Discarding
  int32_t fd;                 // an epoch clear's routing socket, in the requester's descriptors
};

struct rts_ifstate;
struct ifbd;

struct stp_entry {
  struct stp_ifr ifr;
  uint16_t index;
  uint8_t state;
  uint8_t action;
  uint8_t epoch;
  uint8_t clear_epoch;
  uint8_t hw_learn_disabled;
  uint8_t ack_req;
  uint64_t ack_pending;    // forwarding-engine clients that owe the acknowledgement of `seq`
  uint32_t seq;
  uint32_t requester_pid;  // the process that caused the last move to Discarding
  uint8_t *epoch_bits;     // STP_EPOCH_ROWS rows of STP_CLIENT_BYTES: clients still to clear that epoch
  struct ifbd *ifbds;      // nodes whose effective STP index this is, newest first
  uint64_t base_stats[4];  // the device's counters at the end of the last statistics cycle
  uint64_t *tstats;        // counters of the current cycle
  uint64_t *cstats;        // counters at the last statistics clear
  struct rts_ifstate *ifs;
  struct stp_entry *next;  // key order
};

__BEGIN_DECLS
extern int stp_kernel_debug;
extern int stp_l2ctl_client_num;                    // the L2 control daemon's client, -1 for none
extern uint8_t stp_ifs_pfe_client[STP_PFE_CLIENTS];  // 1: a connected forwarding-engine client

// Whether the product runs spanning tree.
bool stp_platform(void);
// Start-up: an empty table and the two global entries. Also resets the
// layer (tests), dropping every entry without a report.
void stp_init_idx(void *);

// Creates the entry of (name, instance) with an index (the given one on a
// backup holding replicated state, EEXIST when taken; on the master the next
// free one after the last given): EINVAL when the key exists, ENOMEM,
// ENOSPC when no index is free. Reports the add and attaches the entry's
// record. Off the STP products the shared zeroed entry, and nothing else.
int stp_alloc_idx(const struct stp_ifr *ifr, uint16_t instance, uint8_t attr, const struct stp_params *p,
                  uint16_t index, struct stp_entry **out);
// Applies a request to the entry of `index`: the backup copies it; the
// master moves its state, opens flush epochs and acknowledgement cycles and
// runs a daemon's epoch clear (action 5). ENOENT when unknown.
int stp_change_idx(uint16_t index, const struct stp_params *p, struct stp_entry **out);
// Deletes the entry of `index`, moving its nodes to their device's entry
// unless it is a global one; ENOENT when unknown.
int stp_delete_idx(uint16_t index);
// Deletes every entry from index 1 up (flag 1) or those of a real instance
// (flag 0), moving their nodes.
int stp_destroy(int flag);
struct stp_entry *stp_get_idx(const struct stp_ifr *ifr);
struct stp_entry *stp_get_next_idx(const struct stp_ifr *ifr, int inclusive);
struct stp_entry *stp_lookup_idx(uint16_t index);
// Gives a held index back, so that it can be allocated again.
void stp_remove_idx(uint16_t index);
// Whether the index is taken (by an entry or held after a delete).
int stp_idx_taken(uint16_t index);
int stp_is_state_up(uint16_t index);

const char *stp_state_to_str(int state);
const char *stp_action_to_str(int action, int flag);

// Whether `client` still has to clear `epoch` of the entry.
int stp_epoch_pending(const struct stp_entry *e, uint8_t epoch, uint32_t client);

// What the forwarding engines and the daemon report, by their
// interface-state client: epochs cleared [from, to), epochs cleared up to
// the latest, and a move to Discarding acknowledged (the sequence it
// acknowledges). The master's alone; others are logged and ignored.
struct rts_ifcl;
void stp_handle_epoch_clear(struct rts_ifcl *client, uint16_t index, uint8_t from, uint8_t to);
void stp_handle_latest_clear_epoch_msg(struct rts_ifcl *client, uint16_t index, uint8_t epoch);
void stp_handle_block_complete_msg(struct rts_ifcl *client, uint16_t index, uint8_t seq);
// Clients of the interface-state queue opening and closing.
void stp_handle_client_open(struct rts_ifcl **owner, uint64_t *interests);
void stp_handle_client_close(struct rts_ifcl **owner);

// Nodes joining and leaving the list of their effective entry; a node
// whose effective index changed from `old_index` moves.
int vpls_ifbd_stp_attach(struct ifbd *b);
int vpls_ifbd_stp_detach(struct ifbd *b);
int vpls_ifbd_stp_update(struct ifbd *b, uint16_t old_index);

// Statistics of the device's entry: op 1 adds the four counters to the
// cycle's, op 0 ends the cycle, op 2 marks a clear.
struct ifd;
int stp_traffic_stats_update(struct ifd *ifd, const uint64_t counters[4], int op);
__END_DECLS
