#pragma once
// Sleep queues: the threads waiting on a wait channel. Each thread owns one
// while awake and lends it to the channel it sleeps on.

#include "sys/cdefs.h"
#include "sys/types.h"

struct sleepqueue;
struct thread;
struct mtx;

// Sleep kinds (low byte of the flags) and flags.
#define SLEEPQ_MSLEEP 0x00
#define SLEEPQ_CONDVAR 0x01
#define SLEEPQ_SX 0x02
#define SLEEPQ_KORL 0x03
#define SLEEPQ_INTERRUPTIBLE 0x100

__BEGIN_DECLS
void init_sleepqueues(void);
struct sleepqueue *sleepq_alloc(void);
void sleepq_free(struct sleepqueue *sq);
void sleepq_lock(void *wchan);
void sleepq_release(void *wchan);
struct sleepqueue *sleepq_lookup(void *wchan);
void sleepq_add_queue(void *wchan, struct mtx *lock, const char *wmesg, int flags, int queue);
void sleepq_set_timeout(void *wchan, int timo);
void sleepq_wait(void *wchan);
int sleepq_wait_sig(void *wchan);
int sleepq_timedwait(void *wchan);
int sleepq_timedwait_sig(void *wchan);
void sleepq_signal_queue(void *wchan, int flags, int pri, int queue);
void sleepq_broadcast_queue(void *wchan, int flags, int pri, int queue);
void sleepq_remove(struct thread *td, void *wchan);
void sleepq_abort(struct thread *td, int intrval);
void sleepq_timeout(void *arg);
// Debugger command "show sleepq".
void db_show_sleepq(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
__END_DECLS
