// The process table: pid allocation with the free-pid bound against a scan
// of every process per fork, and pfind through the pid hash against a
// standard hash map, over the same processes.
#include <unordered_map>

#include "bench_support.h"
#include "sys/bootparam.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sx.h"

namespace {

constexpr pid_t kPidMax = 99999;

struct table {
  std::vector<struct proc> procs;
  struct session sess = {};
  struct pgrp pg = {};
  struct thread td = {};

  // n processes on every third pid from 1000, in one group and session.
  explicit table(size_t n) : procs(n) {
    __pcpu.pc_curthread = &td;
    maxproc = static_cast<int>(n) * 4;
    procinit();
    pg.pg_id = 1000;
    pg.pg_session = &sess;
    sess.s_sid = 1000;
    for (size_t i = 0; i < n; i++) {
      struct proc *p = &procs[i];
      p->p_pid = static_cast<pid_t>(1000 + 3 * i);
      p->p_state = PRS_NORMAL;
      p->p_pgrp = &pg;
      p->p_session = &sess;
      mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
      proc_hash_insert(p);
    }
  }
};

table &the_table() {
  static table t(bench::scaled(5000));
  return t;
}

// The same choice as fork_findpid, scanning every process for each pid.
pid_t scan_per_fork(pid_t last) {
  pid_t candidate = last + 1;
  for (;;) {
    if (candidate >= kPidMax) candidate = candidate % kPidMax < 100 ? candidate % kPidMax + 100 : candidate % kPidMax;
    bool taken = false;
    for (struct proc *p = proclist::of(allproc).first(); p != nullptr && !taken; p = proclist::next(p)) {
      mtx_lock(&p->p_mtx);
      taken = p->p_pid == candidate || p->p_pgrp->pg_id == candidate || p->p_session->s_sid == candidate;
      mtx_unlock(&p->p_mtx);
    }
    if (!taken) return candidate;
    candidate++;
  }
}

void BM_PidKernel(benchmark::State &state) {
  the_table();
  sx_xlock(&allproc_lock);
  lastpid = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fork_findpid(0));
  sx_xunlock(&allproc_lock);
}
BENCHMARK(BM_PidKernel)->Name("pid_alloc/kernel");

void BM_PidScan(benchmark::State &state) {
  the_table();
  pid_t last = 0;
  for (auto _ : state) benchmark::DoNotOptimize(last = scan_per_fork(last));
}
BENCHMARK(BM_PidScan)->Name("pid_alloc/scan_per_fork");

void BM_PfindKernel(benchmark::State &state) {
  table &t = the_table();
  size_t i = 0;
  for (auto _ : state) {
    struct proc *p = pfind(t.procs[i].p_pid);
    PROC_UNLOCK(p);
    i = (i + 7919) % t.procs.size();
  }
}
BENCHMARK(BM_PfindKernel)->Name("pfind/kernel");

void BM_PfindMap(benchmark::State &state) {
  table &t = the_table();
  std::unordered_map<pid_t, struct proc *> map;
  for (auto &p : t.procs) map[p.p_pid] = &p;
  size_t i = 0;
  for (auto _ : state) {
    struct proc *p = map.find(t.procs[i].p_pid)->second;
    mtx_lock(&p->p_mtx);
    mtx_unlock(&p->p_mtx);
    i = (i + 7919) % t.procs.size();
  }
}
BENCHMARK(BM_PfindMap)->Name("pfind/std_unordered_map");

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
