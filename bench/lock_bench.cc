// Uncontested locking, sleeping and the run queue: the inline mutex fast
// path beside the mutex function form and std::mutex (alone in its process,
// where the C library drops the bus lock of its atomics, and with a second
// thread alive, where it cannot: the like-for-like baseline of a kernel
// lock, which also runs on one processor and takes no bus lock either);
// shared sx holds beside std::shared_mutex; a sleep/wakeup ping-pong
// between two kernel threads beside a futex ping-pong between two host
// threads on one CPU; run-queue add, choose and remove beside a
// std::priority_queue of the same threads.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/kernel_threads.h"

#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"

namespace {

void BM_mtx_inline(benchmark::State &st) {
  struct mtx m;
  mtx_init(&m, "bench", nullptr, MTX_DEF);
  for (auto _ : st) {
    mtx_lock(&m);
    benchmark::ClobberMemory();
    mtx_unlock(&m);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_mtx_function(benchmark::State &st) {
  struct mtx m;
  mtx_init(&m, "bench", nullptr, MTX_DEF);
  for (auto _ : st) {
    _mtx_lock_flags(&m, 0, __FILE__, __LINE__);
    benchmark::ClobberMemory();
    _mtx_unlock_flags(&m, 0, __FILE__, __LINE__);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// std::mutex alone in its process. The C library leaves its single-threaded
// path for good once the process has started a thread, as other rows here
// do, and a fork keeps that. So the loop runs in a fresh copy of this
// program, started with kAloneEnv naming the count: it times the loop
// before main, prints the nanoseconds and exits.
constexpr char kAloneEnv[] = "LOCK_BENCH_STD_MUTEX_ALONE";

double std_mutex_loop_ns(int64_t n) {
  std::mutex m;
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; i++) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

const bool alone_copy = [] {
  const char *n = std::getenv(kAloneEnv);
  if (n == nullptr) return false;
  std::fprintf(stdout, "%.17g\n", std_mutex_loop_ns(std::atoll(n)));
  std::fflush(stdout);
  _exit(0);
}();

// Runs the loop n times in a fresh copy; its time in nanoseconds, or -1.
double std_mutex_alone_ns(int64_t n) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  char env[sizeof kAloneEnv + 24];
  std::memcpy(env, kAloneEnv, sizeof kAloneEnv - 1);
  env[sizeof kAloneEnv - 1] = '=';
  *std::to_chars(env + sizeof kAloneEnv, env + sizeof env - 1, n).ptr = 0;
  std::vector<char *> envp{env};  // the rest of the environment too (sanitizer options)
  for (char **e = environ; *e != nullptr; e++) envp.push_back(*e);
  envp.push_back(nullptr);
  char arg0[] = "lock_bench";
  char *argv[] = {arg0, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], STDOUT_FILENO);
    close(fd[0]);
    close(fd[1]);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  close(fd[1]);
  char text[64] = {};
  size_t got = 0;
  for (ssize_t r; got < sizeof text - 1 && (r = read(fd[0], text + got, sizeof text - 1 - got)) > 0;) got += r;
  close(fd[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got == 0)
    return -1;
  return std::strtod(text, nullptr);
}

// Timed by hand: the time is the fresh copy's loop; the CPU column counts
// only this process, which waits for it.
void BM_std_mutex(benchmark::State &st) {
  (void)alone_copy;
  double ns = std_mutex_alone_ns(static_cast<int64_t>(st.max_iterations));
  if (ns < 0) {
    st.SkipWithError("could not run the loop in a fresh copy of the program");
    return;
  }
  for (auto _ : st) st.SetIterationTime(ns / 1e9 / static_cast<double>(st.max_iterations));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// std::mutex once the process has a second thread: a parked one, alive for
// the rest of the run (the C library keeps its multi-threaded path).
void BM_std_mutex_threaded(benchmark::State &st) {
  static bool started = [] {
    std::thread([] {
      for (;;) pause();
    }).detach();
    return true;
  }();
  (void)started;
  std::mutex m;
  for (auto _ : st) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_sx_shared(benchmark::State &st) {
  struct sx sx;
  sx_init(&sx, "bench");
  for (auto _ : st) {
    sx_slock(&sx);
    benchmark::ClobberMemory();
    sx_sunlock(&sx);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_std_shared_mutex(benchmark::State &st) {
  std::shared_mutex m;
  for (auto _ : st) {
    m.lock_shared();
    benchmark::ClobberMemory();
    m.unlock_shared();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// ---- sleep and wakeup ---------------------------------------------------------

// The kernel threads are forked from process 0, each on a context of its own.
class PingRig : public KernelThreads {
 public:
  void TestBody() override {}
  void up() { SetUp(); }
  void down() {
    run_all();
    TearDown();
  }
  kthread *thread(std::function<void()> body) { return spawn(120, std::move(body)); }
};

// One round trip: the main thread hands the turn to a kernel thread and
// sleeps until it comes back, both under one mutex.
void BM_sleep_pingpong(benchmark::State &st) {
  PingRig rig;
  rig.up();
  static struct mtx m;
  mtx_init(&m, "pingpong", nullptr, MTX_DEF);
  int turn = 0;  // 1: the kernel thread's, 0: the main thread's
  bool stop = false;
  rig.thread([&] {
    mtx_lock(&m);
    for (;;) {
      while (turn != 1 && !stop) msleep(&turn, &m, 0, "pong", 0);
      if (stop) break;
      turn = 0;
      wakeup(&turn);
    }
    mtx_unlock(&m);
  });
  mtx_lock(&m);
  for (auto _ : st) {
    turn = 1;
    wakeup(&turn);
    while (turn != 0) msleep(&turn, &m, 0, "ping", 0);
  }
  stop = true;
  wakeup(&turn);
  mtx_unlock(&m);
  rig.down();
  mtx_destroy(&m);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

long futex(std::atomic<int> *word, int op, int value) {
  return syscall(SYS_futex, reinterpret_cast<int *>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

void pin(pthread_t t, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(t, sizeof set, &set);
}

// The same round trip between two host threads on the CPU the benchmark
// runs on: the turn word waited on and woken through futexes.
void BM_futex_pingpong(benchmark::State &st) {
  cpu_set_t saved;
  pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
  int cpu = sched_getcpu();
  pin(pthread_self(), cpu);
  std::atomic<int> turn{0};
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    pin(pthread_self(), cpu);
    for (;;) {
      while (turn.load() != 1 && !stop.load()) futex(&turn, FUTEX_WAIT, 0);
      if (stop.load()) return;
      turn.store(0);
      futex(&turn, FUTEX_WAKE, 1);
    }
  });
  for (auto _ : st) {
    turn.store(1);
    futex(&turn, FUTEX_WAKE, 1);
    while (turn.load() != 0) futex(&turn, FUTEX_WAIT, 1);
  }
  stop.store(true);
  turn.store(2);
  futex(&turn, FUTEX_WAKE, 1);
  partner.join();
  pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// n threads at spread priorities: add all, then choose and remove all.
struct runq_world {
  std::vector<struct thread> td;
  std::vector<struct kse> ke;
  explicit runq_world(size_t n) : td(n), ke(n) {
    for (size_t i = 0; i < n; i++) {
      td[i] = {};
      ke[i] = {};
      td[i].td_priority = static_cast<int>((i * 37) % 256);
      ke[i].ke_thread = &td[i];
    }
  }
};

void BM_runq(benchmark::State &st) {
  size_t n = bench::scaled(static_cast<size_t>(st.range(0)));
  runq_world w(n);
  struct runq rq;
  runq_init(&rq);
  for (auto _ : st) {
    for (size_t i = 0; i < n; i++) runq_add(&rq, &w.ke[i], 0);
    while (struct kse *k = runq_choose(&rq)) runq_remove(&rq, k);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_priority_queue(benchmark::State &st) {
  size_t n = bench::scaled(static_cast<size_t>(st.range(0)));
  runq_world w(n);
  // Lowest priority first, arrival order among equals, as the bands give.
  using item = std::pair<std::pair<int, size_t>, struct kse *>;
  auto cmp = [](const item &a, const item &b) { return a.first > b.first; };
  for (auto _ : st) {
    std::priority_queue<item, std::vector<item>, decltype(cmp)> q(cmp);
    for (size_t i = 0; i < n; i++) q.push({{w.td[i].td_priority / 4, i}, &w.ke[i]});
    while (!q.empty()) {
      benchmark::DoNotOptimize(q.top().second);
      q.pop();
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

}  // namespace

BENCHMARK(BM_mtx_inline)->Name("mutex_uncontested/kernel");
BENCHMARK(BM_mtx_function)->Name("mutex_uncontested/function_form");
BENCHMARK(BM_std_mutex)->Name("mutex_uncontested/std_mutex")->UseManualTime();
BENCHMARK(BM_std_mutex_threaded)->Name("mutex_uncontested/std_mutex_threaded");
BENCHMARK(BM_sx_shared)->Name("shared_hold/kernel");
BENCHMARK(BM_std_shared_mutex)->Name("shared_hold/std_shared_mutex");
BENCHMARK(BM_sleep_pingpong)->Name("sleep_wakeup_round_trip/kernel");
BENCHMARK(BM_futex_pingpong)->Name("sleep_wakeup_round_trip/futex_one_cpu");
BENCHMARK(BM_runq)->Name("runq_1000/kernel")->Arg(1000);
BENCHMARK(BM_priority_queue)->Name("runq_1000/std_priority_queue")->Arg(1000);
HALVERN_BENCH_MAIN()
