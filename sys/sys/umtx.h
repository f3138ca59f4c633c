#pragma once
// User-space mutexes: waits and wake-ups keyed by the identity of a 32-bit
// word in user memory, private to a process or shared through the memory
// object behind it.

#include <cstdint>

#include "sys/cdefs.h"
#include "sys/queue.h"

struct mtx;
struct thread;

// The owner word's contested bit: waiters may exist, unlock enters the
// kernel.
#define UMTX_CONTESTED 0x80000000u

// _umtx_op operations.
#define UMTX_OP_LOCK 0
#define UMTX_OP_UNLOCK 1
#define UMTX_OP_WAIT 2
#define UMTX_OP_WAKE 3

#define UMTX_KEY_PRIVATE 0
#define UMTX_KEY_SHARED 1

// The identity of a user word. Private: the user address and the pid;
// shared: the memory object (referenced while the key is held) and the
// entry's offset + start - the user address.
struct umtx_key {
  int type;
  uintptr_t first;
  uint32_t second;
};

// One thread's wait entry, made with the thread's zone item.
struct umtx_q {
  struct list_entry<umtx_q> uq_link;
  struct umtx_key uq_key;
  struct thread *uq_thread;
  uint32_t uq_addr;
};

#define UMTX_CHAINS 128

__BEGIN_DECLS
// The chain of a key: ((first + second) * 0x9E370001 mod 2^32) >> 25.
unsigned umtx_key_chain(const struct umtx_key *key);
// Whether two keys name the same word.
int umtx_key_match(const struct umtx_key *a, const struct umtx_key *b);
// The key of the word at uaddr in td's process (looked up for writing):
// 0 or EFAULT. umtx_key_release drops what the key holds.
int umtx_key_get(struct thread *td, uint32_t uaddr, struct umtx_key *key);
void umtx_key_release(struct umtx_key *key);

// The chains' queues, under the mutex of the key's chain: putting an
// entry at the head of its chain (its key, thread and address set), and
// waking up to count waiters of a key (at least one), which are taken off
// the queue; the number woken.
struct mtx *umtxq_mtx(const struct umtx_key *key);
void umtxq_insert(struct umtx_q *uq);
int umtxq_signal(const struct umtx_key *key, int count);

struct umtx_q *umtxq_alloc(void);
void umtxq_free(struct umtx_q *uq);
void umtxq_init_chains(void *);

// Wakes up to count waiters of the word at uaddr (at least one); 0 once
// the key is obtained.
int kern_umtx_wake(struct thread *td, uint32_t uaddr, int count);

int _umtx_lock(struct thread *td, void *args);
int _umtx_unlock(struct thread *td, void *args);
int _umtx_op(struct thread *td, void *args);
__END_DECLS
