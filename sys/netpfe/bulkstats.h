#pragma once
// Bulk-statistics jobs: the statistics of many logical units at once,
// collected inside the request or queued to the bulk-statistics thread,
// which reports each finished job through the routing socket.

#include "sys/cdefs.h"
#include "sys/types.h"

#define BULKSTATS_F_AT_ONCE 0x01
#define BULKSTATS_KIND_IFL 1
#define BULKSTATS_BLOCK_LEN 140  // one unit's statistics block

// Job states.
#define BULKSTATS_NEW 0
#define BULKSTATS_QUEUED 1
#define BULKSTATS_RUNNING 2
#define BULKSTATS_DONE 3
#define BULKSTATS_FAILED 255

// One unit's result.
struct bulkstats_result {
  uint64_t session_id;  // the unit's first client session, 0 without one
  uint32_t ifl;
  uint8_t *block;       // its statistics block in the job's blocks
  uint32_t block_len;
};

struct bulkstats_job {
  struct bulkstats_job *bj_next, **bj_prevp;  // the job queue
  uint8_t bj_flags;
  uint8_t bj_kind;
  uint8_t bj_third;
  uint32_t *bj_ifls;
  uint32_t bj_nifls;
  uint8_t bj_state;
  struct bulkstats_result *bj_results;
  uint32_t bj_nresults;
  uint8_t *bj_data;  // per unit: 0 collected, else the error
  uint32_t bj_datalen;
  uint8_t *bj_stats;  // BULKSTATS_BLOCK_LEN per unit
};

struct ifallstats;
struct mtx;

__BEGIN_DECLS
extern struct mtx bulkstats_jobs_mtx;           // "bulkstats job queue lock"
extern volatile int bulkstats_kthread_control;  // 0 run, else stop
extern int bulkstats_timeout;                   // hz x 10
// The job queue, its lock and the thread "bulkstats %d"; once.
void bulkstats_init(void);
// The thread: queued jobs in order, a one-second pause after every second.
void bulkstats_proc(void *arg);
// Asks the thread to end (it logs "bulkstats_proc: exiting").
void bulkstats_stop(void);
// A job's units in order: results, status bytes and statistics blocks.
void bulkstats_get_ifl_stats(struct bulkstats_job *job);
// One unit's statistics into *rec: 0, ENOENT for no such unit, ENOMEM.
int bulkstats_get_one_ifl_stats(uint32_t ifl_index, struct ifallstats *rec, uint8_t flags);
// Collects the results of a kind-1 job (state 3); other kinds fail
// (state 255, EOPNOTSUPP); ENOMEM without memory.
int bulkstats_process_one_job(struct bulkstats_job *job);
// Takes over a job allocated from M_TEMP: copies its index list, queues
// it and wakes the thread; ENOMEM (the job failed, its list dropped).
int bulkstats_queue_job(struct bulkstats_job *job);
// Releases a done or failed job's results and, unless it was processed
// at once, its index copy and the job; a queued job is left alone.
void bulkstats_release_info(struct bulkstats_job *job);
// Serves every queued job at once as the thread serves each (for callers
// that run without the thread).
void bulkstats_drain(void);
__END_DECLS
