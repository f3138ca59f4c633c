/*
 * Declares how threads wait on a contested lock and are woken. Some calls are keyed by the lock
 * and others take a turnstile, such as the one turnstile_lookup returns. The latter mostly act on
 * one of two queues, chosen by number.
 */
#pragma once
// Turnstiles: the queues of threads blocked on a contested lock, with
// priority lending to the lock's owner.

#include "sys/cdefs.h"
#include "sys/types.h"

struct lock_base;
struct thread;
struct turnstile;

#define TS_EXCLUSIVE_QUEUE 0
#define TS_SHARED_QUEUE 1
// Lock kinds share the queue numbers, so the two pairs must keep equal values.
#define TS_EXCLUSIVE_LOCK TS_EXCLUSIVE_QUEUE
#define TS_SHARED_LOCK TS_SHARED_QUEUE

__BEGIN_DECLS
extern uint32_t turnstile_nullowners;
void init_turnstiles(void);
struct turnstile *turnstile_alloc(void);
void turnstile_free(struct turnstile *ts);
void turnstile_lock(struct lock_base *lock);
void turnstile_release(struct lock_base *lock);
struct turnstile *turnstile_lookup(struct lock_base *lock);
// The owner is passed in because it is the thread that receives the lent priority.
void turnstile_wait_queue(struct lock_base *lock, struct thread *owner, int queue);
void turnstile_claim(struct lock_base *lock);
int turnstile_signal_queue(struct turnstile *ts, int queue);
void turnstile_broadcast_queue(struct turnstile *ts, int queue);
void turnstile_unpend_queue(struct turnstile *ts, int owner_type);
void turnstile_disown(struct turnstile *ts);
struct thread *turnstile_head_queue(struct turnstile *ts, int queue);
int turnstile_empty_queue(struct turnstile *ts, int queue);
void turnstile_adjust(struct thread *td, u_char oldpri);
__END_DECLS
