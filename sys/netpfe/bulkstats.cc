// Bulk statistics jobs: the statistics of many logical units collected in
// one job, either inside the request that asked or by the "bulkstats %d"
// kernel thread, which works the queue off one job at a time, at most two
// a second, and reports each finished job to the routing socket.

#include "netpfe/bulkstats.h"

#include "net/if_session.h"
#include "net/if_stats.h"
#include "net/if_var.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_bulk.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct mtx bulkstats_jobs_mtx;
volatile int bulkstats_kthread_control;
int bulkstats_timeout;

namespace {

struct bulkstats_job *queue_head;
struct bulkstats_job **queue_tail = &queue_head;
bool started;
int thread_unit;
struct rtcb grtcb;  // the thread's own request block
int pause_chan;     // nothing wakes the pause

void release_results(struct bulkstats_job *job) {
  if (job->bj_results != nullptr) free(job->bj_results, M_TEMP);
  if (job->bj_data != nullptr) free(job->bj_data, M_TEMP);
  if (job->bj_stats != nullptr) free(job->bj_stats, M_TEMP);
  job->bj_results = nullptr;
  job->bj_data = nullptr;
  job->bj_stats = nullptr;
  job->bj_nresults = job->bj_datalen = 0;
}

// The first queued job, taken off under the lock and marked in progress.
struct bulkstats_job *dequeue_locked() {
  struct bulkstats_job *job = queue_head;
  if (job == nullptr) return nullptr;
  queue_head = job->bj_next;
  if (queue_head != nullptr)
    queue_head->bj_prevp = &queue_head;
  else
    queue_tail = &queue_head;
  job->bj_next = nullptr;
  job->bj_prevp = nullptr;
  job->bj_state = BULKSTATS_RUNNING;
  return job;
}

// A job served as a routing-socket request of its own, then reported or
// dropped, and released.
void serve(struct bulkstats_job *job) {
  // The kernel's own request may read every unit.
  grtcb.rtcb_slave_perms = grtcb.rtcb_master_perms = 0xff;
  struct rtcb *saved = rtcb_enter(&grtcb, RTM_BULKSTATS, IFOP_GET);
  (void)bulkstats_process_one_job(job);
  rtcb_leave(&grtcb, saved);
  if (job->bj_state == BULKSTATS_FAILED)
    kern_log(LOG_ERR, "bulkstats_mproc: error processing job. dropping");
  else
    (void)rts_bulkstats_report(IFOP_GET, job);
  bulkstats_release_info(job);
}

}  // namespace

extern "C" {

void bulkstats_init(void) {
  if (started) return;
  started = true;
  mtx_init(&bulkstats_jobs_mtx, "bulkstats job queue lock", nullptr, MTX_DEF);
  bulkstats_timeout = hz * 10;
  bulkstats_kthread_control = 0;
  if (int error = kthread_create(bulkstats_proc, nullptr, nullptr, 0, 0, "bulkstats %d", thread_unit++); error != 0)
    kern_log(LOG_ERR, "bulkstats_init: cannot start the bulk-statistics thread (%d)\n", error);
}

void bulkstats_proc(void *) {
  unsigned served = 0;
  for (;;) {
    mtx_lock(&bulkstats_jobs_mtx);
    while (bulkstats_kthread_control == 0 && queue_head == nullptr)
      (void)msleep(const_cast<int *>(&bulkstats_kthread_control), &bulkstats_jobs_mtx, PZERO, "sleep", 0);
    if (bulkstats_kthread_control != 0) {
      mtx_unlock(&bulkstats_jobs_mtx);
      break;
    }
    struct bulkstats_job *job = dequeue_locked();
    mtx_unlock(&bulkstats_jobs_mtx);
    serve(job);
    // At most two jobs a second reach the engines.
    if (++served % 2 == 0) (void)tsleep(&pause_chan, PZERO, ".", hz);
  }
  kern_log(LOG_NOTICE, "bulkstats_proc: exiting\n");
  bulkstats_kthread_control = 0;
  kthread_exit(0);
}

int bulkstats_get_one_ifl_stats(uint32_t ifl_index, struct ifallstats *rec, uint8_t flags) {
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  if (ifl == nullptr) return ENOENT;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return ENOMEM;
  struct rtcb *rp = current_rtcb;
  if (rp != nullptr) rp->rtcb_curmsg = m;
  const uint16_t ifd_index = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
  const int error =
      ifl_getstats(IFOP_GET, ifl->ifl_index, ifd_index, 0, nullptr, ifl->ifl_subunit, flags, 0, 0, rec, nullptr);
  m_freem(m);
  if (rp != nullptr) rp->rtcb_curmsg = nullptr;
  return error;
}

void bulkstats_get_ifl_stats(struct bulkstats_job *job) {
  struct rtcb *rp = current_rtcb;
  struct rts_pfe_query local = {0, 0, RTM_BULKSTATS};
  if (rp != nullptr) {
    MPASS4(rp->rtcb_pfestati == nullptr, "current_rtcb->rtcb_pfestati == NULL", __FILE__, __LINE__);
    rp->rtcb_pfestati = &local;
  }
  for (uint32_t i = 0; i < job->bj_nifls; i++) {
    struct bulkstats_result &r = job->bj_results[i];
    const uint32_t index = job->bj_ifls[i];
    r.session_id = 0;
    if (ksdb_is_populated)
      if (const struct ksdb_client_session *ks = ksdb_client_session_get_by_ifl_idx(index)) r.session_id = ks->ks_id;
    struct ifallstats rec = {};
    const int status = bulkstats_get_one_ifl_stats(index, &rec, job->bj_third);
    r.ifl = index;
    r.block = job->bj_stats + i * BULKSTATS_BLOCK_LEN;
    r.block_len = BULKSTATS_BLOCK_LEN;
    job->bj_data[i] = static_cast<uint8_t>(status);
    if (status == 0 && rec.ias_counters != nullptr) memcpy(r.block, rec.ias_counters, BULKSTATS_BLOCK_LEN);
    ifl_release_ifallstats(&rec);
  }
  if (rp != nullptr) rp->rtcb_pfestati = nullptr;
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
    job->bj_stats = static_cast<uint8_t *>(malloc(n * BULKSTATS_BLOCK_LEN, M_TEMP, M_NOWAIT | M_ZERO));
    job->bj_data = static_cast<uint8_t *>(malloc(n, M_TEMP, M_NOWAIT | M_ZERO));
    if (job->bj_results == nullptr || job->bj_data == nullptr || job->bj_stats == nullptr) {
      release_results(job);
      job->bj_state = BULKSTATS_FAILED;
      return ENOMEM;
    }
  }
  job->bj_nresults = n;
  job->bj_datalen = n;
  bulkstats_get_ifl_stats(job);
  job->bj_state = BULKSTATS_DONE;
  return 0;
}

int bulkstats_queue_job(struct bulkstats_job *job) {
  if (job->bj_nifls != 0) {
    auto *copy = static_cast<uint32_t *>(malloc(job->bj_nifls * sizeof(uint32_t), M_TEMP, M_NOWAIT));
    if (copy == nullptr) {
      job->bj_ifls = nullptr;
      job->bj_nifls = 0;
      job->bj_state = BULKSTATS_FAILED;
      return ENOMEM;
    }
    memcpy(copy, job->bj_ifls, job->bj_nifls * sizeof(uint32_t));
    job->bj_ifls = copy;
  } else {
    job->bj_ifls = nullptr;
  }
  mtx_lock(&bulkstats_jobs_mtx);
  job->bj_state = BULKSTATS_QUEUED;
  job->bj_next = nullptr;
  job->bj_prevp = queue_tail;
  *queue_tail = job;
  queue_tail = &job->bj_next;
  mtx_unlock(&bulkstats_jobs_mtx);
  wakeup(const_cast<int *>(&bulkstats_kthread_control));
  return 0;
}

void bulkstats_release_info(struct bulkstats_job *job) {
  if (job->bj_state != BULKSTATS_DONE && job->bj_state != BULKSTATS_FAILED) return;
  release_results(job);
  if (job->bj_flags & BULKSTATS_F_AT_ONCE) return;
  if (job->bj_ifls != nullptr) free(job->bj_ifls, M_TEMP);
  free(job, M_TEMP);
}

void bulkstats_drain(void) {
  if (!started) return;
  for (;;) {
    mtx_lock(&bulkstats_jobs_mtx);
    struct bulkstats_job *job = dequeue_locked();
    mtx_unlock(&bulkstats_jobs_mtx);
    if (job == nullptr) return;
    serve(job);
  }
}

void bulkstats_stop(void) {
  bulkstats_kthread_control = 1;
  wakeup(const_cast<int *>(&bulkstats_kthread_control));
}

}  // extern "C"
