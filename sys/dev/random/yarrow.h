#pragma once
// The Yarrow software generator: two entropy pools fed by the harvest
// queues, reseeds of the key from them, and AES-256 output in counter
// fashion with a periodic re-key (the generator gate).

#include "dev/random/hash.h"
#include "dev/random/randomdev.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/sysctl.h"

#define HARVEST_SAMPLE 16   // sample bytes kept of a harvest
#define HARVEST_QUEUE_MAX 256  // records one source may have queued
#define HARVEST_RECORDS 1024
#define TIMEBIN 16  // most hash iterations of a reseed

enum { FAST = 0, SLOW = 1 };

// One queued sample.
struct harvest_event {
  uint64_t somecounter;  // time stamp
  uint8_t entropy[HARVEST_SAMPLE];
  u_int size;  // bytes harvested, before the cut
  u_int bits;
  u_int frac;  // 1/1024ths of a bit
  enum esource source;
  stailq_entry<harvest_event> next;
};
using harvest_list = stailq<harvest_event, &harvest_event::next>;

struct harvest_fifo {
  int count;
  harvest_list head;
};

struct random_state {
  uint64_t counter[4];  // 256 bits; only word 0 counts
  struct yarrow_key key;
  u_int gengateinterval;  // output blocks between gates
  u_int bins;             // hash iterations of a reseed
  u_int outputblocks;     // blocks since the last gate
  u_int slowoverthresh;   // slow-pool sources over threshold to reseed from it
  struct pool {
    struct source {
      u_int bits;
      u_int frac;
    } source[ENTROPYSOURCE];
    u_int thresh;
    struct yarrow_hash hash;
  } pool[2];
  int which;  // the pool the next event goes to
};

__BEGIN_DECLS
extern struct random_gen_ops random_yarrow;
// Key, counter, output state and the device's seeded flag: under
// random_reseed_mtx. Pools: the harvest thread's (and the first read's).
extern struct random_state random_state;
extern struct mtx random_reseed_mtx;
// The queues, under the spin mutex harvest_mtx.
extern struct harvest_fifo harvestfifo[ENTROPYSOURCE];
extern struct harvest_fifo emptyfifo;
extern struct mtx harvest_mtx;
extern int random_kthread_control;  // 0 run, -1 stop, 1 ended

void random_yarrow_init(void);
void random_yarrow_deinit(void);
void random_yarrow_init_alg(sysctl_ctx_list *clist, struct sysctl_oid *in_o);
void random_yarrow_deinit_alg(void);
void random_harvest_internal(uint64_t somecounter, const void *entropy, u_int count, u_int bits, u_int frac,
                             enum esource origin);
int random_yarrow_read(void *buf, int count);
void random_yarrow_write(void *buf, int count);
void random_yarrow_reseed(void);
int random_yarrow_block(int flag);
int random_yarrow_poll(int events, struct thread *td);
void random_yarrow_unblock(void);
void random_process_event(struct harvest_event *event);
void reseed(u_int fastslow);
void generator_gate(void);
void random_kthread(void *arg);
void random_set_wakeup_exit(void *control);
// Feeds what the queues hold into the pools now (the thread's pass); the
// second form is for a caller that holds the pools already.
void random_harvest_drain(void);
void random_harvest_drain_locked(void);

int random_check_boolean(SYSCTL_HANDLER_ARGS);
int random_check_uint_gengateinterval(SYSCTL_HANDLER_ARGS);
int random_check_uint_bins(SYSCTL_HANDLER_ARGS);
int random_check_uint_fastthresh(SYSCTL_HANDLER_ARGS);
int random_check_uint_slowthresh(SYSCTL_HANDLER_ARGS);
int random_check_uint_slowoverthresh(SYSCTL_HANDLER_ARGS);
__END_DECLS
