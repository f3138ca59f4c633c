#pragma once
// A daemon's acknowledgement memory: 8192 entries of 8 bytes mapped
// read-only into the daemon, entry 0 reserved and the rest on a free list.
// A request that asks for an acknowledgement takes an entry; the kernel
// marks it acknowledged once every client is done with the object and
// raises an event on the daemon, which hands entries back through
// "vm.kuackmemrel".

#include <cstdint>

#include "sys/cdefs.h"
#include "sys/types.h"

struct proc;
struct rts_ifstate;
struct ifs_ident;
struct filterops;

#define KUACK_MEM_SIZE 0x10000
#define KUACK_ENTRY_SIZE 8
#define KUACK_ENTRIES (KUACK_MEM_SIZE / KUACK_ENTRY_SIZE)
#define KUACK_REL_MAX 32768  // bytes of one release write

// Entry states (low four bits of byte 0).
#define KUACK_FREE 0
#define KUACK_ALLOCATED 1
#define KUACK_AWAITING 2
#define KUACK_ACKED 3
#define KUACK_RESERVED 15
#define KUACK_STATE_MASK 0x0f

// Knote hints of the acknowledgement filter.
#define KUACK_HINT 0x4000000
#define KUACK_HINT_ACK (KUACK_HINT | 1)

// An entry as user space sees it.
struct kuack_entry {
  uint8_t state;
  uint8_t pad;
  uint16_t link;  // byte offset of the next free entry, 0 at the end
  uint32_t ref;   // 0, or the kernel's token of the waiting object
};
static_assert(sizeof(struct kuack_entry) == KUACK_ENTRY_SIZE);

struct ku_ack_stats_t {
  uint32_t ku_acks_req;
  uint32_t ku_acks_ack;
  uint32_t ku_acks_ind_sent;
  uint32_t ku_acks_del;
  uint32_t ku_acks_errors;
};

__BEGIN_DECLS
extern struct ku_ack_stats_t ku_ack_stats;
// The acknowledgement filter (EVFILT_ACK), counting acknowledged entries
// not yet handed back.
extern const struct filterops ack_filtops;

// For the VM layer.
int proc_needs_ack(struct proc *p);  // p exists and has acknowledgement memory
void kuackmem_init(struct proc *p, vm_offset_t kva, size_t len);
void clean_ack_mem(struct proc *p);  // drops every object reference

// For the request path.
int set_ack_expected(struct proc *p, struct rts_ifstate *ifs);  // 0, or 2 when no entry is free
int kuackmem_ackentry_alloc_check(struct proc *p);              // 1 when no entry is free
uint32_t ifstate_ack_index_get(struct ifs_ident *ident);
void ku_ackentry_clear(struct ifs_ident *ident);

// Entry primitives.
struct kuack_entry *kuackmem_ackentry_alloc(struct proc *p);
void kuackmem_ackentry_free(struct proc *p, struct kuack_entry *e);
void kuackmem_ackentry_set_await(struct proc *p, struct kuack_entry *e);
void kuackmem_ackentry_ack(struct proc *p, uint16_t offset);
void ackmem_update(struct rts_ifstate *ifs);
// The object an entry waits for, NULL when none.
struct rts_ifstate *kuackmem_entry_object(struct proc *p, uint32_t index);
__END_DECLS
