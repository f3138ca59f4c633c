#pragma once
// Questions asked of several peers at once: a request with a 16-bit id that
// travels in every query and comes back in every reply, and for each kind
// of reply still owed, the 64-bit mask of the peers (by listener index)
// that owe it. A request completes when every mask is empty, times out, or
// is aborted when the routing socket that asked for it closes.

#include "netrtsock/rtsock.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct socket;
struct pfestat_req;

// Creator flags.
#define PFESTAT_CF_NOWAIT 0x1  // runs on; the outcome reaches its callbacks
#define PFESTAT_CF_RELAY 0x2   // asked by the master chassis; replies go there too

// Flags: listed on a control block, and the state in bits 0xf0.
#define PFESTAT_F_LISTED 0x1
#define PFESTAT_STATE_MASK 0xf0
#define PFESTAT_STATE_INPROGRESS 0x00
#define PFESTAT_STATE_CREATED 0x10
#define PFESTAT_STATE_COMPLETE 0x20
#define PFESTAT_STATE_TIMEDOUT 0x40
#define PFESTAT_STATE_ABORTED 0x80

#define PFESTAT_TABLE_SIZE 1024
#define PFESTAT_SLOT_BITS 10
#define PFESTAT_SLOT_MASK 0x3ff
#define PFESTAT_GENERATIONS 63
#define PFESTAT_MAX_PEERS 64

// What a reply callback is handed for each reply accepted.
struct pfestat_reply {
  uint32_t peer_index;       // the replying peer's listener index
  struct ipc_msg_hdr *msg;   // the sub-message, header in host order
};

// Every callback is called as (request, argument): the reply callback with a
// struct pfestat_reply, the others with 0.
typedef void pfestat_req_cb_t(struct pfestat_req *req, void *arg);
struct pfestat_callbacks {
  pfestat_req_cb_t *reply;
  pfestat_req_cb_t *postprocess;
  pfestat_req_cb_t *complete;
  pfestat_req_cb_t *destroy;
};

// Creation parameters, normally those of the routing-socket request being
// served.
struct pfestat_info {
  uint16_t cflags;
  uint16_t relay_id;
  uint16_t type;
  uint16_t subtype;
};

// One kind of reply still awaited.
struct pfestat_expect {
  struct pfestat_expect *next, *prev;
  uint16_t ipc_type;
  uint16_t subtype;
  uint32_t uniquifier;
  uint32_t sendmask_lo;  // bit n: the peer with listener index n owes a reply
  uint32_t sendmask_hi;
};

// The request head. A creator that needs more fields puts this head first in
// its own record and passes the record's size at creation.
struct pfestat_req {
  uint16_t id;  // slot in bits 0-9, generation above; 0 while not in the table
  uint16_t cflags;
  uint16_t flags;
  uint16_t refcnt;
  struct pfestat_expect *expect_head, *expect_tail;
  uint16_t sendmask_inuse;  // entries in the expect list
  struct callout_handle timeout;
  uint8_t timeout_armed;
  struct pfestat_callbacks cb;
  uint16_t type;
  uint16_t subtype;
  uint16_t relay_id;  // the master chassis's id; with PFESTAT_CF_RELAY only
  // Membership in the asking control block's list (its release hooks, run
  // at detach), and the control block.
  struct rtcb_release so_link;
  struct rtcb *so_rtcb;
  void (*abort)(struct pfestat_req *req);
};

// Kept for inspection only.
struct pfestat_stats {
  uint32_t added;
  uint32_t in_table;
  uint32_t complete;
  uint32_t timedout;
  uint32_t aborted;
  uint32_t expects;
  uint32_t expects_answered;
};

__BEGIN_DECLS
extern struct pfestat_req *pfestat_table[PFESTAT_TABLE_SIZE];
extern uint16_t pfestat_table_last;
extern uint8_t pfestat_table_gen;
extern struct pfestat_stats pfestat_stats;
extern int pfestat_log_enable;
extern int pfestat_timo_lifetime;
extern unsigned pfestat_num_stale_lookup;
extern unsigned pfestat_num_blocking_timeo;
extern unsigned pfestat_num_nonblocking_timeo;

void pfestat_init(void *);
struct pfestat_req *pfestat_req_alloc(size_t size);
void pfestat_req_free(struct pfestat_req *req);
[[nodiscard]] int pfestat_req_add(struct pfestat_req *req, const struct pfestat_info *info,
                                  const struct pfestat_callbacks *cb);
struct pfestat_req *pfestat_req_create(size_t size, const struct pfestat_info *info,
                                       const struct pfestat_callbacks *cb);
struct pfestat_req *pfestat_req_lookup(uint16_t id);
// 0 with the in-progress request, 22 for slot 0, 2 none, 60 finished.
int pfestat_req_get(uint16_t id, struct pfestat_req **out);
int pfestat_req_expect(struct pfestat_req *req, uint16_t ipc_type, uint16_t subtype, uint32_t uniquifier,
                       uint32_t mask_lo, uint32_t mask_hi);
// Whether the request in progress still awaits the reply of this kind from
// that peer; a reply's handler asks before it reads the requester's record,
// since a reply can name a request of any kind.
bool pfestat_req_awaits(struct pfestat_req *req, uint16_t ipc_type, uint16_t subtype, uint32_t uniquifier,
                        uint32_t peer_index);
// 0 accepted, 2 not expected or too late, 22 peer index out of range.
int pfestat_req_receive(struct pfestat_req *req, uint32_t uniquifier, struct ipc_msg_hdr *reply,
                        uint32_t peer_index);
// 0 finished, 35 a no-wait request runs on (it may be gone), 60 timed out.
int pfestat_req_wait(struct pfestat_req *req);
// The creator's sleep (0 woken, 35 its time ran out) and its wake-up.
int pfestat_req_sleep(struct pfestat_req *req, int timo);
void pfestat_req_wakeup(struct pfestat_req *req);
void pfestat_req_ref(struct pfestat_req *req);
void pfestat_req_unref(struct pfestat_req *req);
void pfestat_req_destroy(struct pfestat_req *req);
void pfestat_req_remove(struct pfestat_req *req);
void pfestat_req_abort(struct pfestat_req *req);
void pfestat_req_track_socket(struct pfestat_req *req, struct socket *so);
void pfestat_req_delist(struct pfestat_req *req);
uint32_t pfestat_list_idx_to_unique_idx(uint32_t index);
// Relays one reply of a relay request to the master chassis; the fields are
// the big-endian id and peer fields inside the reply.
int pfestat_msg_relay(uint16_t *id_field, uint16_t *peer_field, uint32_t peer_index, struct ipc_msg_hdr *reply);

// Accessors the class-of-service requests use.
uint32_t pfestat_req_id(const struct pfestat_req *req);
int pfestat_req_type(const struct pfestat_req *req);
// The creation parameters of the routing-socket request being served; 0,
// or 12 when there is none (no control block, none in it, interrupt context).
int pfestat_info_current(struct pfestat_info *out);
// The platform's conversion of a listener index to the system-wide unique
// index, installed at interface start-up; may stay empty.
extern uint32_t (*list_idx_to_unique_idx)(uint32_t index);
__END_DECLS
