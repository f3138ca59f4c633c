// interim: the statistics channel to the forwarding engines is not built
// yet; a job's unit statistics are the kernel's own counter blocks, and
// the job thread drains its queue each time it is woken.

#include "netpfe/bulkstats.h"

#include "net/if_session.h"
#include "net/if_var.h"
#include "netrtsock/rtsock_bulk.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Keeps bulk-statistics jobs on a mutex-guarded linked queue and works them off in a kernel
// thread. bulkstats_queue_job appends a job and wakes the thread; bulkstats_drain takes jobs off
// one by one, fills in their results, reports them and releases them. bulkstats_init has to run
// first, because it sets up the mutex both sides take. bulkstats_process_one_job touches neither
// the queue nor the mutex, so it also works on a job that was never queued.
struct mtx bulkstats_lock;
struct bulkstats_job *queue_head;
// Points at the link the next job is stored through: queue_head while the queue is empty,
// otherwise the last job's bj_next. Appending therefore needs no empty case.
struct bulkstats_job **queue_tail = &queue_head;
bool started;

void release_results(struct bulkstats_job *job) {
  if (job->bj_results != nullptr) free(job->bj_results, M_TEMP);
  if (job->bj_data != nullptr) free(job->bj_data, M_TEMP);
  if (job->bj_stats != nullptr) free(job->bj_stats, M_TEMP);
  job->bj_results = nullptr;
  job->bj_data = nullptr;
  job->bj_stats = nullptr;
  job->bj_nresults = job->bj_datalen = 0;
}

struct bulkstats_job *dequeue() {
  mtx_lock(&bulkstats_lock);
  struct bulkstats_job *job = queue_head;
  if (job != nullptr) {
    queue_head = job->bj_next;
    // When the last job leaves, the tail must return to queue_head, or the next append would write
    // into a job that has since been freed.
    if (queue_head != nullptr)
      queue_head->bj_prevp = &queue_head;
    else
      queue_tail = &queue_head;
    job->bj_next = nullptr;
    job->bj_prevp = nullptr;
  }
  mtx_unlock(&bulkstats_lock);
  return job;
}

void bulkstats_thread(void *) {
  for (;;) {
    mtx_lock(&bulkstats_lock);
    while (queue_head == nullptr) msleep(&queue_head, &bulkstats_lock, PZERO, "bulkstats", 0);
    mtx_unlock(&bulkstats_lock);
    bulkstats_drain();
  }
}

}  // namespace

extern "C" {

void bulkstats_init(void) {
  if (started) return;
  started = true;
  mtx_init(&bulkstats_lock, "bulkstats queue", nullptr, MTX_DEF);
  if (int error = kthread_create(bulkstats_thread, nullptr, nullptr, 0, 0, "bulkstats"); error != 0)
    printf("bulkstats_init: cannot start the bulk-statistics thread (%d)\n", error);
}

int bulkstats_process_one_job(struct bulkstats_job *job) {
  if (job->bj_kind != BULKSTATS_KIND_IFL) {
    job->bj_state = BULKSTATS_FAILED;
    return EOPNOTSUPP;
  }
  const uint32_t n = job->bj_nifls;
  if (n != 0) {
    job->bj_results =
        static_cast<struct bulkstats_result *>(malloc(n * sizeof(struct bulkstats_result), M_TEMP, M_NOWAIT | M_ZERO));
    job->bj_data = static_cast<uint8_t *>(malloc(n, M_TEMP, M_NOWAIT | M_ZERO));
    job->bj_stats = static_cast<uint8_t *>(malloc(n * BULKSTATS_BLOCK_LEN, M_TEMP, M_NOWAIT | M_ZERO));
    if (job->bj_results == nullptr || job->bj_data == nullptr || job->bj_stats == nullptr) {
      release_results(job);
      job->bj_state = BULKSTATS_FAILED;
      return ENOMEM;
    }
  }
  for (uint32_t i = 0; i < n; i++) {
    struct bulkstats_result &r = job->bj_results[i];
    r.ifl = job->bj_ifls[i];
    r.block = job->bj_stats + i * BULKSTATS_BLOCK_LEN;
    r.block_len = BULKSTATS_BLOCK_LEN;
    const ifl_t *ifl = ifl_lookup_index(r.ifl);
    if (ifl == nullptr) {
      // An unknown unit keeps its place, so result i still belongs to bj_ifls[i]: for units 5, 9
      // and 12 with 9 missing, the status bytes read 0, ENOENT, 0 and the second block stays zero.
      job->bj_data[i] = ENOENT;
      continue;
    }
    if (ifl->ifl_stats != nullptr) memcpy(r.block, ifl->ifl_stats, BULKSTATS_BLOCK_LEN);
    if (const ksdb_client_session *ks = ksdb_client_session_get_by_ifl_idx(r.ifl)) r.session_id = ks->ks_id;
  }
  job->bj_nresults = n;
  job->bj_datalen = n;
  job->bj_state = BULKSTATS_DONE;
  return 0;
}

int bulkstats_queue_job(struct bulkstats_job *job) {
  if (job->bj_nifls != 0) {
    // The thread reads the list after this call has returned, so the job gets its own copy, freed
    // by bulkstats_release_info. On ENOMEM the job is not queued and bj_ifls is unchanged.
    auto *copy = static_cast<uint32_t *>(malloc(job->bj_nifls * sizeof(uint32_t), M_TEMP, M_NOWAIT));
    if (copy == nullptr) return ENOMEM;
    memcpy(copy, job->bj_ifls, job->bj_nifls * sizeof(uint32_t));
    job->bj_ifls = copy;
  } else {
    job->bj_ifls = nullptr;
  }
  job->bj_state = BULKSTATS_QUEUED;
  mtx_lock(&bulkstats_lock);
  job->bj_next = nullptr;
  job->bj_prevp = queue_tail;
  *queue_tail = job;
  queue_tail = &job->bj_next;
  mtx_unlock(&bulkstats_lock);
  wakeup(&queue_head);
  return 0;
}

void bulkstats_release_info(struct bulkstats_job *job) {
  if (job->bj_state != BULKSTATS_DONE && job->bj_state != BULKSTATS_FAILED) return;
  release_results(job);
  // With this flag the job and its unit list stay with the caller; otherwise both must have come
  // from M_TEMP.
  if (job->bj_flags & BULKSTATS_F_AT_ONCE) return;
  if (job->bj_ifls != nullptr) free(job->bj_ifls, M_TEMP);
  free(job, M_TEMP);
}

void bulkstats_drain(void) {
  if (!started) return;
  // The report comes before the release because the release frees the results. Failed jobs are
  // reported too.
  while (struct bulkstats_job *job = dequeue()) {
    (void)bulkstats_process_one_job(job);
    (void)rts_bulkstats_report(4, job);
    bulkstats_release_info(job);
  }
}

}  // extern "C"
