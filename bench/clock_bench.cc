// Arming and stopping callouts on the timing wheel against a std::multimap
// timer list, the lock-free uptime read over the board's time-stamp
// counter (the TSC timecounter, each read a board rdtsc) against the host's
// monotonic clock, and one round of the clock start-up's calibration loop
// on the board's chips (the CMOS clock's status, counter 0's count), in
// host and in virtual time, against the same monotonic clock: what reading
// the clock chips costs the board beside a host program's read of its own
// clock.
#include <ctime>
#include <map>
#include <vector>

#include "bench_support.h"

#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"
#include "sys/timetc.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "board.h"

namespace {

void nothing(void *) {}

void setup_wheel(int n) {
  kernel_locks_start();
  static std::vector<char> block;
  ncallout = n;
  size_t size = kern_timeout_callwheel_alloc(0);
  block.assign(size + 64, 0);
  kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(block.data()));
  kern_timeout_callwheel_init();
}

// Re-arms and stops n timers at spread-out delays.
void BM_callout_reset_stop(benchmark::State &st) {
  size_t n = bench::scaled(static_cast<size_t>(st.range(0)));
  setup_wheel(static_cast<int>(n));
  std::vector<struct callout> c(n);
  for (auto &x : c) callout_init(&x, 1);
  for (auto _ : st) {
    for (size_t i = 0; i < n; i++) callout_reset(&c[i], static_cast<int>(1 + (i * 7919) % 5000), nothing, nullptr);
    for (size_t i = 0; i < n; i++) _callout_stop_safe(&c[i], 0);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n * 2));
}

void BM_multimap_reset_stop(benchmark::State &st) {
  size_t n = bench::scaled(static_cast<size_t>(st.range(0)));
  std::multimap<int, void *> timers;
  std::vector<std::multimap<int, void *>::iterator> where(n);
  for (auto _ : st) {
    for (size_t i = 0; i < n; i++) where[i] = timers.emplace(static_cast<int>(1 + (i * 7919) % 5000), nullptr);
    for (size_t i = 0; i < n; i++) timers.erase(where[i]);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n * 2));
}

// The TSC timecounter at the board's default rate, as the clock start-up
// leaves it.
void BM_binuptime(benchmark::State &st) {
  if (timecounter != &tsc_timecounter) {
    tsc_freq = 1000000000;
    tsc_timecounter.tc_frequency = tsc_freq;
    tc_init(&tsc_timecounter);
    tc_tick = 1;
    tc_ticktock();
    if (timecounter != &tsc_timecounter) {
      st.SkipWithError("the TSC timecounter was not chosen");
      return;
    }
  }
  struct bintime bt;
  for (auto _ : st) {
    binuptime(&bt);
    benchmark::DoNotOptimize(bt);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_clock_gettime(benchmark::State &st) {
  struct timespec ts;
  for (auto _ : st) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// A board of its own with the given clock ("host" or "virtual"), counter 0
// running at the kernel's rate for 1000 Hz in rate-generator mode, as the
// clock start-up leaves it.
void load_board(const char *clock) {
  board_config cfg;
  cfg.memsize = 16u << 20;
  cfg.settings = {{"clock", clock}};
  board_load(cfg);
  outb(0x43, 0x34);
  outb(0x40, 1193 & 0xff);
  outb(0x40, 1193 >> 8);
}

// One round of the loop that counts counter 0's periods against a second
// of the CMOS clock (the clock start-up's calibration, which spins on the
// board in host time as on hardware): a read of status register A, then
// the latch command and the two reads of counter 0's count, five port
// accesses in all.
void BM_calibration_round(benchmark::State &st, const char *clock) {
  load_board(clock);
  unsigned sum = 0;
  for (auto _ : st) {
    sum += static_cast<unsigned>(rtcin(0x0a));
    outb(0x43, 0x00);
    unsigned low = inb(0x40);
    sum += low | static_cast<unsigned>(inb(0x40)) << 8;
  }
  benchmark::DoNotOptimize(sum);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

BENCHMARK(BM_callout_reset_stop)->Name("timers_10000/kernel")->Arg(10000);
BENCHMARK(BM_multimap_reset_stop)->Name("timers_10000/std_multimap")->Arg(10000);
BENCHMARK(BM_binuptime)->Name("uptime/kernel");
BENCHMARK(BM_clock_gettime)->Name("uptime/host_monotonic");
BENCHMARK_CAPTURE(BM_calibration_round, host, "host")->Name("calibration_round_host/kernel");
BENCHMARK(BM_clock_gettime)->Name("calibration_round_host/host_monotonic");
BENCHMARK_CAPTURE(BM_calibration_round, virtual, "virtual")->Name("calibration_round_virtual/kernel");
BENCHMARK(BM_clock_gettime)->Name("calibration_round_virtual/host_monotonic");

}  // namespace

HALVERN_BENCH_MAIN()
