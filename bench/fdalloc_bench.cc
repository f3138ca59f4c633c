// Descriptor allocation at 10,000 open descriptors: the table's word-wise
// bitmap search from the low-free hint beside a slot-by-slot scan for the
// lowest empty slot, on the same close-one, allocate-one cycle.
#include <vector>

#include "bench_support.h"

#include "sys/filedesc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"

extern int maxfilesperproc;

namespace {

struct table_fixture {
  struct plimit lim = {};
  struct proc p = {};
  struct thread td = {};
  int n;
  explicit table_fixture(int nfd) : n(nfd) {
    mtx_init(&p.p_mtx, "bench proc", nullptr, MTX_DEF);
    for (auto &l : lim.pl_rlimit) l = {RLIM_INFINITY, RLIM_INFINITY};
    p.p_limit = &lim;
    td.td_proc = &p;
    maxfilesperproc = nfd + 64;
    p.p_fd = fdinit(nullptr);
    fdtable_lock(p.p_fd);
    for (int i = 0; i < nfd; i++) {
      int fd;
      (void)fdalloc(&td, 0, &fd);
    }
    fdtable_unlock(p.p_fd);
  }
};

// Closing descriptors spread over the table and reopening: the lowest free
// one is the closed one each time.
void BM_fdalloc_kernel(benchmark::State &st) {
  static table_fixture f(static_cast<int>(bench::scaled(10000)));
  struct filedesc *fdp = f.p.p_fd;
  int victim = 0;
  for (auto _ : st) {
    victim = (victim + 7919) % f.n;
    fdtable_lock(fdp);
    fdunused(fdp, victim);
    int fd;
    (void)fdalloc(&f.td, 0, &fd);
    fdtable_unlock(fdp);
    benchmark::DoNotOptimize(fd);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_fdalloc_linear_scan(benchmark::State &st) {
  size_t n = bench::scaled(10000);
  std::vector<void *> slots(n + 64, nullptr);
  for (size_t i = 0; i < n; i++) slots[i] = &slots;
  size_t victim = 0;
  for (auto _ : st) {
    victim = (victim + 7919) % n;
    slots[victim] = nullptr;
    size_t fd = 0;
    while (slots[fd] != nullptr) fd++;
    slots[fd] = &slots;
    benchmark::DoNotOptimize(fd);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

BENCHMARK(BM_fdalloc_kernel)->Name("fdalloc/kernel");
BENCHMARK(BM_fdalloc_linear_scan)->Name("fdalloc/linear_scan");

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
