// Bulk-statistics jobs: serving one, releasing one, and the thread that
// works the queue off at most two jobs a second.

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "../support/kernel_threads.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "net/if_var.h"
#include "netpfe/bulkstats.h"
#include "netrtsock/rtsock_bulk.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include <string>
#include <vector>

extern bool bulkstats_thread_wanted;

namespace {

bool logged(size_t from, const std::string &text) {
  const auto &l = kmem::log();
  for (size_t i = from; i < l.size(); i++)
    if (l[i].second.find(text) != std::string::npos) return true;
  return false;
}

struct job_of {
  struct bulkstats_job *job;
  std::vector<uint32_t> ifls;
  job_of(uint8_t kind, std::vector<uint32_t> list, uint8_t flags = 0) : ifls(std::move(list)) {
    job = static_cast<struct bulkstats_job *>(kern_malloc(sizeof(struct bulkstats_job), M_TEMP, M_WAITOK | M_ZERO));
    job->bj_kind = kind;
    job->bj_flags = flags;
    job->bj_ifls = ifls.data();
    job->bj_nifls = static_cast<uint32_t>(ifls.size());
  }
};

// The routing-socket fixture brings up the packet buffers a job borrows.
class bulkstats_jobs : public rtst::Rts {};

TEST_F(bulkstats_jobs, KindsMissingUnitsAndWhatAReleaseKeeps) {
  bulkstats_init();
  iftest::hierarchy h;
  ifd_t *d = h.device("ge-0/0/1", 22);
  ifl_t *a = h.unit(d, 0, 410);
  uint8_t counters[140];
  for (int i = 0; i < 140; i++) counters[i] = static_cast<uint8_t>(200 - i);
  a->ifl_stats = counters;

  job_of other(2, {410}, BULKSTATS_F_AT_ONCE);
  EXPECT_EQ(bulkstats_process_one_job(other.job), EOPNOTSUPP);
  EXPECT_EQ(other.job->bj_state, BULKSTATS_FAILED);
  bulkstats_release_info(other.job);

  // A unit that does not exist leaves status 2 and no statistics; the
  // others are served.
  job_of j(1, {999, 410}, BULKSTATS_F_AT_ONCE);
  ASSERT_EQ(bulkstats_process_one_job(j.job), 0);
  EXPECT_EQ(j.job->bj_state, BULKSTATS_DONE);
  ASSERT_EQ(j.job->bj_nresults, 2u);
  EXPECT_EQ(j.job->bj_data[0], ENOENT);
  EXPECT_EQ(j.job->bj_data[1], 0);
  EXPECT_EQ(j.job->bj_results[0].ifl, 999u);
  EXPECT_EQ(j.job->bj_results[1].ifl, 410u);
  EXPECT_EQ(std::vector<uint8_t>(j.job->bj_stats, j.job->bj_stats + 140), std::vector<uint8_t>(140, 0));
  EXPECT_EQ(std::vector<uint8_t>(j.job->bj_stats + 140, j.job->bj_stats + 280),
            std::vector<uint8_t>(counters, counters + 140));
  // Flag bit 0: the record and its list stay the caller's.
  bulkstats_release_info(j.job);
  EXPECT_EQ(j.job->bj_results, nullptr);
  EXPECT_EQ(j.job->bj_ifls, j.ifls.data());
  kern_free(j.job, M_TEMP);
  kern_free(other.job, M_TEMP);
  a->ifl_stats = nullptr;
}

// The thread, in a kernel whose threads run: three jobs are served as two,
// a pause of a second, then the third; a stop ends it with its line.
std::vector<int> report_ticks;
std::vector<uint8_t> report_states;
int note_report(void *, int, struct bulkstats_job *job) {
  report_ticks.push_back(ticks);
  report_states.push_back(job->bj_state);
  return 0;
}

void thread_checks() {
  {
    bulkstats_thread_wanted = false;
    bulkstats_init();
    ASSERT_EQ(bulkstats_timeout, hz * 10);
    ASSERT_EQ(rts_bulkstats_register(0, note_report, nullptr), 1);
    bulkstats_thread_wanted = true;
    ASSERT_EQ(kthread_create(bulkstats_proc, nullptr, nullptr, 0, 0, "bulkstats %d", 0), 0);
    kernel_threads_run();  // it sleeps until a job comes
    const int start = ticks;
    std::vector<job_of> jobs;
    for (int i = 0; i < 3; i++) jobs.emplace_back(1, std::vector<uint32_t>{999});
    for (job_of &j : jobs) ASSERT_EQ(bulkstats_queue_job(j.job), 0);
    EXPECT_EQ(jobs[0].job->bj_state, BULKSTATS_QUEUED);
    kernel_threads_run();
    EXPECT_EQ(report_ticks.size(), 2u) << "the third waits out the pause";
    static int chan;
    (void)tsleep(&chan, PZERO, "wait", 2 * hz);  // time moves on meanwhile
    ASSERT_EQ(report_ticks.size(), 3u);
    EXPECT_EQ(report_ticks[0], start);
    EXPECT_EQ(report_ticks[1], start) << "two jobs at once";
    EXPECT_EQ(report_ticks[2], start + hz) << "then a second's pause";
    EXPECT_EQ(report_states, (std::vector<uint8_t>(3, BULKSTATS_DONE)));
    // A failed job is dropped with its line, not reported.
    const size_t mark = kmem::log().size();
    job_of bad(2, {999});
    ASSERT_EQ(bulkstats_queue_job(bad.job), 0);
    kernel_threads_run();
    EXPECT_EQ(report_ticks.size(), 3u);
    EXPECT_TRUE(logged(mark, "bulkstats_mproc: error processing job. dropping"));
    bulkstats_stop();
    (void)tsleep(&chan, PZERO, "wait", 2 * hz);  // it ends after its pause
    EXPECT_TRUE(logged(mark, "bulkstats_proc: exiting\n"));
    EXPECT_EQ(bulkstats_kthread_control, 0) << "the control word is reset";
    (void)rts_bulkstats_register(1, note_report, nullptr);
  }
}

TEST(bulkstats_thread, TwoJobsASecondAndItsEnd) { in_started_kernel(thread_checks); }

}  // namespace
