/*
 * Ties producers, readers and per-type code together through a few shared structures. A producer
 * hands in a record embedded in its own object, and the record's add, chg and del masks carry the
 * news to clients, one bit per client id. What differs between object types goes through a
 * registered rts_ifstate_methods table, and what differs between client types through
 * rts_ifstate_client_methods. The engine state is global, so rts_ifstate_init has to run before
 * types and client types are registered, and registration before objects or clients of those types
 * appear.
 */
#pragma once
// The interface-state change queue: one chain of replicated-object records
// ordered by last change, read by clients (routing-socket daemons and peers)
// through cursors of their own, with per-client pending masks that fold
// repeated changes into one, dependencies, delete suppression, interest
// flags, substructure lists and a trace log.

#include "sys/stdarg.h"
#include <cstdint>

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

// Interest sets such as rts_ifcl_interests are 64 bits wide with a bit for each type, so type
// numbers must stay within 0..63. Raising this limit means widening those sets as well.
#define RTS_IFSTATE_MAX_TYPES 64
// A client id is also its bit position in the 64-bit pending masks: id 5 owns 0x20 and id 62 owns
// 1ull << 62. Giving out id 63 would collide with RTS_IFS_DEPEND_BIT.
#define RTS_IFS_MAX_CLIENTS 63          // ids 0..62; bit 63 marks dependency examination
#define RTS_IFS_DEPEND_BIT (1ull << 63)

// Operation index of the placing routines and of the permission hook.
#define IFS_OP_ADD 0
// Three numberings of the same operations exist and are not interchangeable. The pending bit is 1
// << index and the message number is index + 1, so a delete is 2 here, 0x4 as a pending bit and 3
// as a message.
#define IFS_OP_CHG 1
#define IFS_OP_DEL 2
// Pending-set bits of rts_ifstate_ops.
#define IFS_OPS_ADD 0x1
#define IFS_OPS_CHG 0x2
#define IFS_OPS_DEL 0x4
// Operation numbers handed to kinds and clients.
#define IFS_MSG_ADD 1
#define IFS_MSG_CHG 2
#define IFS_MSG_DEL 3

// Placement modes.
#define IFS_ENQ_TAIL 0
#define IFS_ENQ_HEAD 1
// The one mode that needs the anchor argument of the enqueue routines, since the new position is
// defined by another record.
#define IFS_ENQ_AFTER 2
#define IFS_ENQ_NONE 3  // announce without placing

// Identity-block flags.
#define IFS_PRIVATE 0x01
// Each flag is a separate bit of the 8-bit flags field in ifs_ident. With 0x01 to 0x20 taken, only
// 0x40 and 0x80 remain before the field has to grow.
#define IFS_SLAVE_SEEN 0x02
#define IFS_DELETED 0x04
#define IFS_NO_ADD_DEL_CANCEL_PFE 0x08
#define IFS_RELEASING 0x10
#define IFS_NO_ADD_DEL_CANCEL_RE 0x20

// Client types.
#define IFSTATE_CLIENT_USER_DAEMON 0
#define IFSTATE_CLIENT_RE_PEER 1
#define IFSTATE_CLIENT_PFE_PEER 2
#define IFSTATE_CLIENT_PIC_PEER 3

// Client flags.
#define IFCL_FLAG_NEW_STATE 0x01
#define IFCL_FLAG_ACK 0x02
#define IFCL_FLAG_DEL_ALWAYS 0x04
// The union of the three flags above, 0x01 | 0x02 | 0x04 = 0x07. A new client flag has to be added
// here too.
#define IFCL_FLAG_MASK 0x07
// Size of the whole rts_ifcl_name array, so a terminated name has room for 19 characters.
#define IFCL_NAME_LEN 20

// Object types the engine itself treats apart.
#define IFS_TYPE_COMMIT 26
#define IFS_TYPE_COMMIT_PROPOSAL 27
#define IFS_TYPE_KSYNC 35

// get_handle selectors.
#define IFS_HANDLE_FLAGS 0
#define IFS_HANDLE_SUBS 1
// The selector decides what the untyped pointer from get_handle refers to, so the caller must cast
// according to the selector it passed.
#define IFS_HANDLE_ACKMASK 2

// Trace entry kinds.
#define IFS_LOG_ADD 0
#define IFS_LOG_CHG 1
#define IFS_LOG_DEL 2
#define IFS_LOG_FREE 3
// These placement kinds do not follow the order of the IFS_ENQ modes, so adding 4 to a mode does
// not work: IFS_ENQ_HEAD is 1, and 1 + 4 gives IFS_LOG_DEQ. Map each mode explicitly.
#define IFS_LOG_ENQ_TAIL 4
#define IFS_LOG_DEQ 5
#define IFS_LOG_ENQ_AFTER 6
#define IFS_LOG_ENQ_HEAD 7
#define IFS_LOG_ERROR 8

// Log-level bits.
#define IFS_LOGLVL_PRODUCER 0x1
#define IFS_LOGLVL_CONSUMER 0x2
#define IFS_LOGLVL_TRACEREC 0x4

struct rts_ifstate;
struct rts_ifcl;

struct ifs_ident {
  uint8_t type;
  uint8_t rtsid;
  uint8_t flags;
  uint32_t pid;
  uint16_t ack_offset;
  uint64_t filter_pass;
};

// One kind's operations; any slot may be empty.
struct rts_ifstate_methods {
  // Both slots are passed by address, so a kind reaches the client and the object through their
  // owners' pointers and can find an object slot already NULL after the object is gone.
  int (*asyncmsg)(int op, struct ifs_ident *ident, struct rts_ifcl **owner_slot,
                  struct rts_ifstate **object_slot);
  struct rts_ifstate *(*depend)(struct rts_ifcl *client, struct rts_ifstate **object_slot);
  struct rts_ifstate *(*get_suppress)(struct ifs_ident *ident);
  void (*ifstate_free)(struct rts_ifstate *ifs);
  int (*ifstate_info)(struct rts_ifstate **object_slot, struct ifs_ident *ident, void *out);
  void (*retrospect)(int op, struct rts_ifstate **object_slot, struct ifs_ident *ident,
                     struct rts_ifcl *client);
  void *(*get_handle)(struct rts_ifstate *ifs, int which);
  // Writes into a buffer owned by the caller, so the text has to stay within size bytes.
  int (*log)(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
  void *(*filter_object)(struct rts_ifstate *ifs, int *out_kind);
};

// The record every replicated object carries; each kind allocates it with
// room for its own tail and zero-fills it.
struct rts_ifstate {
  struct rts_ifstate *rts_ifs_next;
  // Holding the address of the pointer that leads here, rather than the previous record, allows
  // unlinking without a search: store next through prev, then repair the follower's prev or, for
  // the last record, rts_ifstate_tail. NULL doubles as the test for being off the chain, so it
  // must be reset on removal.
  struct rts_ifstate **rts_ifs_prev;  // the previous record's next field; NULL off the chain
  struct rts_ifstate **rts_ifs_ptr;   // the owner's slot; NULL once the object is gone
  // Both counts are 16 bits wide, so 65535 is the highest value. One more reference would wrap to
  // 0 and make a record in use look unreferenced.
  uint16_t rts_ifs_refcnt;
  uint16_t rts_ifs_child_refcnt;
  // Pending operations, one bit per client. Setting a bit twice changes nothing, which is how
  // changes fold: two changes before client 5 reads leave chg with the single bit 0x20, and the
  // client then picks up the object's latest state once.
  uint64_t rts_ifs_add;
  uint64_t rts_ifs_chg;
  uint64_t rts_ifs_del;
  struct ifs_ident rts_ifs_ident;
};

// The record an identity block belongs to.
inline struct rts_ifstate *rts_ifstate_of(struct ifs_ident *ident) {
  // Steps back from the embedded block to its record. With 64-bit pointers the block sits at
  // offset 56, so a block at 0x1038 belongs to the record at 0x1000. It is valid only for a block
  // inside a record; a standalone copy would yield a pointer to unrelated memory.
  return reinterpret_cast<struct rts_ifstate *>(reinterpret_cast<char *>(ident) -
                                                __builtin_offsetof(struct rts_ifstate, rts_ifs_ident));
}

// Interest-flag block in a kind's tail (handle 0): the flags ever raised,
// then one client mask per flag.
template <unsigned N>
struct rts_ifs_flag_block {
  uint32_t flags;
  // The offset of this array does not depend on N, so code that receives the block as a plain
  // pointer can still index it. It must then get the count from elsewhere, as nflags, to stay
  // inside the array.
  uint64_t mask[N];
};

// Substructure node; users put their data after these fields.
struct rts_ifs_subs {
  // The link is part of the node, so a node can be on only one list at a time through it and must
  // be unlinked before its memory is released.
  tailq_entry<rts_ifs_subs> list;
  // The same three per-client masks as in rts_ifstate, kept per node so that a client can be sent
  // just the parts of an object that changed for it.
  uint64_t add;
  uint64_t chg;
  uint64_t del;
  uint8_t kind;
  uint8_t free_when_done;
  void *owner;                                          // the live sub-object, NULL once deleted
  void (*done)(struct rts_ifs_subs *node, int op, int final);
};
using rts_ifs_subs_list = tailq<rts_ifs_subs, &rts_ifs_subs::list>;

struct rts_ifcl {
  struct rts_ifcl *rts_ifcl_next;
  struct rts_ifcl **rts_ifcl_prev;
  struct rts_ifcl **rts_ifcl_owner;
  uint32_t rts_ifcl_id;
  // A plain pointer into the chain. A record must not be freed while a cursor still names it; the
  // cursor has to move on first.
  struct rts_ifstate *rts_ifcl_cursor;
  uint8_t rts_ifcl_suppress_del;
  uint8_t rts_ifcl_resync;
  uint32_t rts_ifcl_type;
  uint64_t rts_ifcl_interests;
  char rts_ifcl_name[IFCL_NAME_LEN];
  uint8_t rts_ifcl_flags;
  // Position of a separate walk, kept apart from the cursor so that walking does not disturb
  // normal reading. There is one pair per client, so a second walk started before the first is
  // done would overwrite its place.
  struct rts_ifstate *rts_ifcl_walk_curr;
  struct rts_ifstate *rts_ifcl_walk_next;
};

struct rts_ifstate_client_methods {
  void (*client_wakeup)(struct rts_ifcl **owner_slot);
  void (*handle_client_open)(struct rts_ifcl **owner_slot, uint64_t *interests);
  void (*handle_client_close)(struct rts_ifcl **owner_slot);
};

struct rts_ifstate_registry_entry {
  const struct rts_ifstate_methods *methods;
  uint8_t nflags;
  uint64_t clients;
};

struct rts_ifs_stats_t {
  uint32_t with_object;
  uint32_t without_object;
  // The number of types is known only at run time, so these are pointers to separately provided
  // arrays. Index them with types below ifstate_num_types.
  uint32_t *type_with;     // per type
  uint32_t *type_without;  // per type
  uint32_t resolve_interests;
  uint32_t rt_delayed_unref_req;
  uint32_t rt_delayed_unref_done;
  uint32_t rnh_delayed_unref_req;
  uint32_t rnh_delayed_unref_done;
};

// A trace record, kept in kernel memory only.
struct rts_ifs_tracerec {
  struct rts_ifs_tracerec *next;
  uint32_t time;
  uint8_t type;
  uint8_t rtsid;
  uint8_t kind;
  uint32_t reqno;
  uint8_t rtcb_type;
  uint8_t rtcb_op;
  uint8_t context;
  uint16_t len;
  // The payload follows the header in the same allocation, so a record needs sizeof the struct
  // plus len bytes. As len is 16 bits, a payload cannot exceed 65535 bytes.
  uint8_t data[];
};

// C linkage starts here. The flag block template and the list alias stay above it because
// templates cannot have C linkage, and functions below cannot be overloaded, so each variant needs
// a name of its own.
__BEGIN_DECLS

// ---- engine state ----
extern uint32_t ifstate_num_types;
extern uint32_t ifstate_max_client_types;
extern uint64_t ifstate_all_clients_mask;
extern struct rts_ifstate *rts_ifstate_head;
extern struct rts_ifstate **rts_ifstate_tail;
extern struct rts_ifcl *rts_ifs_client_head;
extern uint64_t rts_clients_reserved;
extern int rts_ifstate_walk_inprogress;
extern struct rts_ifstate_registry_entry *rts_ifstate_registry;
// An array of table pointers indexed by client type, valid for types below
// ifstate_max_client_types.
extern const struct rts_ifstate_client_methods **client_methods;
extern struct rts_ifs_stats_t rts_ifs_stats;

// ---- trace settings and records ----
extern int rts_ifstate_log_level;
extern int rts_ifstate_log_producer_id;
extern int rts_ifstate_log_consumer_id;
extern int rts_ifstate_log_suppress_type;
extern int rts_ifstate_trace_enabled;
extern int rts_ifstate_tracerec_max;
extern uint32_t rts_ifstate_tracerec_count;
extern struct rts_ifs_tracerec *rts_ifstate_tracerec_head;
extern struct rts_ifs_tracerec *rts_ifstate_tracerec_head_dump;
extern int rts_ifstate_tracerec_dump_marked;

// ---- start-up and registration ----
void rts_ifstate_init(uint32_t num_types, uint32_t num_client_types);
// The nflags given here is the run-time counterpart of N in the kind's rts_ifs_flag_block. The two
// must agree, or flag code would run past the mask array or miss flags.
[[nodiscard]] int rts_ifstate_register(uint32_t type, const struct rts_ifstate_methods *methods,
                                       uint8_t nflags);
void rts_ifstate_client_type_register(uint32_t type, const struct rts_ifstate_client_methods *methods);

// ---- producers ----
void rts_ifstate_new(struct rts_ifstate *ifs, uint8_t type, struct rts_ifstate **owner_slot,
                     struct ifs_ident **ident_out, uint8_t flags, int mode);
void rts_ifstate_selective_add_with_mode(struct rts_ifstate *ifs, uint8_t type,
                                         struct rts_ifstate **owner_slot, struct ifs_ident **ident_out,
                                         uint64_t client_type_mask, int is_new, uint8_t flags, int mode);
void rts_ifstate_chg(struct rts_ifstate *ifs, struct ifs_ident **ident_out, uint32_t interest_flags);
void rts_ifstate_selective_chg(struct rts_ifstate *ifs, struct ifs_ident **ident_out,
                               uint64_t client_type_mask, uint32_t interest_flags, uint8_t interest_type);
struct rts_ifstate *rts_ifstate_selective_del(struct rts_ifstate *ifs, uint64_t client_type_mask, int detach);
void rts_ifstate_replace_parent(struct rts_ifstate *ifs, struct rts_ifstate **new_owner_slot);

// ---- low-level placement ----
void rts_ifstate_enqueue(struct rts_ifstate *ifs, int op, int mode, struct rts_ifstate *anchor);
void rts_ifstate_selective_enqueue(struct rts_ifstate *ifs, int op, uint64_t client_type_mask,
                                   uint8_t interest_type, int mode, struct rts_ifstate *anchor);
void rts_ifstate_enqueue_at_tail(struct rts_ifstate *ifs);
void rts_ifstate_enqueue_after(struct rts_ifstate *ifs, struct rts_ifstate *anchor);
void rts_ifstate_dequeue(struct rts_ifstate *ifs);
void rts_ifstate_delink(struct rts_ifstate *ifs);
struct rts_ifstate *rts_ifstate_try_release(struct rts_ifstate *ifs);
void rts_ifstate_decrement_client_refcount(struct rts_ifstate *ifs);

// ---- clients reading ----
struct rts_ifstate *rts_ifstate_get_next(struct rts_ifcl *client);
int rts_ifstate_asyncmsg(void *context, struct rts_ifstate *ifs, struct rts_ifcl *client);
void rts_ifstate_dispose(struct rts_ifstate *ifs, struct rts_ifcl *client);
struct rts_ifstate *rts_ifstate_advance_client(struct rts_ifcl *client);
struct rts_ifstate *rts_ifstate_nudge_client(struct rts_ifcl *client, int notify);
struct rts_ifstate *rts_ifstate_chk_if_interesting(struct rts_ifcl *client, struct rts_ifstate *ifs,
                                                   int adds_only);

// ---- queries ----
int rts_ifstate_ops(struct rts_ifstate *ifs, struct rts_ifcl *client);
int rts_ifsops_to_op(struct rts_ifstate *ifs, struct rts_ifcl *client);
void rts_ifstate_clear_ops(struct rts_ifstate *ifs, struct rts_ifcl *client);
void rts_ifstate_selective_clear_ops(struct rts_ifstate *ifs, uint64_t client_type_mask);
// The excluded id is signed, while client ids elsewhere are unsigned, so a negative value matches
// no client.
int rts_ifstate_ops_overall(struct rts_ifstate *ifs, int op, int except_id, uint64_t client_type_mask);
int rts_ifstate_ops_per_client(struct rts_ifstate *ifs, int op, uint32_t id);
int rts_ifstate_client_seen_add(struct rts_ifstate *ifs, struct rts_ifcl *client);
uint64_t rts_ifstate_interest_mask(uint8_t type, uint64_t client_type_mask);
void rts_ifstate_copy_ifstate_ops(struct rts_ifstate *from, struct rts_ifstate *to,
                                  uint64_t client_type_mask, int op);
void rts_ifstate_set_ack_expected_for_clients(struct rts_ifstate *ifs);
int rts_ifstate_is_private(struct ifs_ident *ident);
int rts_ifstate_info(struct rts_ifstate *ifs, void *out);
const struct rts_ifstate_methods *rts_ifstate_methods_of(uint8_t type);

// ---- clients ----
[[nodiscard]] int rts_ifstate_client_open(struct rts_ifcl **owner_slot, uint32_t type, uint64_t interests,
                                          int suppress_del, int resync, int ack, const char *name);
void rts_ifstate_client_close(struct rts_ifcl *client);
struct rts_ifstate *rts_ifstate_retrospective(struct rts_ifstate *start, struct rts_ifstate *stop,
                                              struct rts_ifcl *client, int include_deleted);
void rts_ifstate_set_interesting(struct rts_ifcl *client, uint64_t types);
void rts_ifstate_del_interesting(struct rts_ifcl *client, uint64_t types);
void rts_ifstate_client_suppress_del(struct rts_ifcl *client, int value);
void rts_ifstate_client_update_flags(struct rts_ifcl *client, uint8_t enable, uint8_t disable);
void rts_ifstate_walk_init(struct rts_ifcl *client, struct rts_ifstate *start);
struct rts_ifstate *rts_ifstate_walk_get_next(struct rts_ifcl *client);
void rts_ifstate_walk_done(struct rts_ifcl *client);

// ---- interest flags ----
void rts_ifstate_selective_flags_set_interesting(void *block, uint8_t nflags, uint32_t flags,
                                                 uint8_t interest_type, uint64_t client_type_mask);
// Takes the finished client mask, whereas the selective form above is given an interest type and a
// client type mask to narrow by. In both, nflags must not exceed the length of the block's mask
// array.
void rts_ifstate_flags_set_interesting(void *block, uint8_t nflags, uint32_t flags, uint64_t client_mask);
void rts_ifstate_flags_unset_interesting(struct rts_ifcl *client, struct rts_ifstate *ifs, uint32_t which);
uint32_t rts_ifstate_flags_get(struct rts_ifcl *client, struct rts_ifstate *ifs);

// ---- substructures ----
typedef int rts_ifs_subs_send_t(void *context, struct rts_ifs_subs *node, int op);
// Both typedefs name function types, not pointers, hence the explicit * where they are used as
// parameters. The visitor receives the client, the sender an opaque context passed along by the
// caller.
typedef int rts_ifs_subs_visit_t(struct rts_ifcl *client, struct rts_ifs_subs *node, int op);
int rts_ifstate_substruct_request(struct rts_ifstate *ifs, struct rts_ifs_subs *node, int op);
int rts_ifstate_substruct_update(struct rts_ifcl *client, void *context, struct rts_ifstate *ifs,
                                 uint8_t kind, rts_ifs_subs_send_t *send);
int rts_ifstate_substruct_list_walk(struct rts_ifcl *client, struct rts_ifstate *ifs, uint8_t kind,
                                    rts_ifs_subs_visit_t *visit, int stop_on_error);
void rts_ifstate_substruct_set_interesting(struct rts_ifcl *client, rts_ifs_subs_list *list);
void rts_ifstate_substruct_release(rts_ifs_subs_list *list, int final);
int rts_ifstate_substruct_replace_parent(struct rts_ifstate *from, struct rts_ifs_subs *node,
                                         struct rts_ifstate *to);

// ---- trace log ----
void rts_ifstate_log_producer(int kind, struct ifs_ident *ident, const char *fmt, ...) __printflike(3, 4);
void rts_ifstate_log_consumer(int id, struct ifs_ident *ident, const char *fmt, ...) __printflike(3, 4);
// Takes an already started va_list. The caller must still call va_end and must not read further
// arguments from it after this returns.
void rts_ifstate_log(int id, const char *tag, struct ifs_ident *ident, int full, const char *fmt, va_list ap);
// The second argument is untyped and may be an identity block or text, so the compiler cannot
// catch a mismatch; kind has to fit what is passed.
void rts_ifstate_tracerec_add(int kind, const void *ident_or_text);
void rts_ifstate_log_set(int level);
void rts_ifstate_tracerec_reset(void);

// ---- what the kernel side provides to the engine ----
extern int rts_ifs_client_ack_enabled;
// Receives the operation index 0..2, like the placing routines, not the message number given to
// clients.
int rts_ifstate_op_ok(struct rts_ifcl *client, struct rts_ifstate *ifs, int op);
void rts_ifstate_set_ack_expected(struct rts_ifstate *ifs, struct rts_ifcl *client, int verbose);
void ifstate_ack_notify(struct rts_ifstate *ifs);
// A record that still names an acknowledgement entry is about to be freed.
void ifstate_ack_forget(struct rts_ifstate *ifs);
void rts_ifs_env_init(void);
int rts_ifstate_dump_active(void);
void rts_ifstate_count_dump_event(int which);  // 0 open, 1 close, 2 get-next, 3 enqueue, 4 vetoed
// Commit points and the backup engine's acknowledgement pointer.
void rts_pfe_client_has_new_state(struct rts_ifcl *client, struct rts_ifstate *ifs);
void rts_set_slave_ack_ptr(struct rts_ifstate *ifs);
// Lets the engine find out whether the backup's acknowledgement pointer rests on a record. Such a
// record has to be passed with rts_advance_slave_ack_ptr before it is freed, or the pointer would
// be left dangling.
int is_slave_next_ack_ptr(struct rts_ifstate *ifs);
void rts_advance_slave_ack_ptr(struct rts_ifstate *ifs);
// Given a client but no record, so its effect is not tied to one proposal.
void rts_clear_all_commit_proposal_ops(struct rts_ifcl *client);

__END_DECLS
