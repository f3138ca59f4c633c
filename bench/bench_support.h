#pragma once
// Shared frame of the lookup-structure benchmarks: a --scale=F flag that
// shrinks every working set (the ctest smoke runs at 0.01), the allocator in
// use, and a closing table of each kernel structure's time against the
// baselines of its group. Benchmarks are named "<group>/<implementation>";
// the implementation "kernel" is the reference of its group.
//
// Floating-point text goes through iostreams and fprintf: a benchmark that
// includes kernel headers sees printf, snprintf and the formatting behind
// std::to_string renamed to the kernel's own, which prints no floating point.

#include <benchmark/benchmark.h>

#include "leftovers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

inline double scale = 1.0;
// What a run makes outside itself is removed however it ends.
[[maybe_unused]] inline const bool kLeftoversNoted = (leftovers::enable(), true);
// The kernel malloc the program runs on, as its context line says.
inline const char *allocator = "host heap in place of kernel malloc (tests/support/kmem_hooks.cc)";

inline size_t scaled(size_t n) {
  auto v = static_cast<size_t>(static_cast<double>(n) * scale);
  return v > 0 ? v : 1;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      // With repetitions each implementation counts by its median.
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type != Run::RT_Iteration || r.iterations == 0) && !median) continue;
      std::string name = r.run_name.str();
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      std::string group = name.substr(0, slash), impl = name.substr(slash + 1);
      (median ? medians_ : times_)[group].push_back({impl, r.GetAdjustedRealTime()});
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::fprintf(stdout, "\nbaseline time / kernel time (above 1: the kernel structure is faster)\n");
    for (const auto &[group, impls] : medians_) times_[group] = impls;
    for (const auto &[group, impls] : times_) {
      double kernel = 0;
      for (const auto &[impl, t] : impls)
        if (impl.rfind("kernel", 0) == 0) kernel = t;
      if (kernel == 0) continue;
      for (const auto &[impl, t] : impls)
        if (impl.rfind("kernel", 0) != 0)
          std::fprintf(stdout, "  %-28s %-24s %8.3g\n", group.c_str(), impl.c_str(), t / kernel);
    }
  }

 private:
  std::map<std::string, std::vector<std::pair<std::string, double>>> times_, medians_;
};

// The --scale=F argument, for a program that needs it before run().
inline double scale_arg(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "--scale=", 8) == 0) return std::atof(argv[i] + 8);
  return 1.0;
}

inline int run(int argc, char **argv) {
  int out = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--scale=", 8) == 0)
      scale = std::atof(argv[i] + 8);
    else
      argv[out++] = argv[i];
  }
  argc = out;
  benchmark::AddCustomContext("allocator", allocator);
  std::ostringstream text;
  text << scale;
  benchmark::AddCustomContext("scale", text.str());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// The timed part of a benchmark alone under a profiler: with
// HALVERN_PROFILE_FIFO=CTL,ACK naming the fifos of `perf record
// --control=fifo:CTL,ACK --delay=-1`, profile(true) starts the recording and
// profile(false) stops it, each once the profiler has acknowledged it.
// Without the variable nothing happens.
inline void profile(bool on) {
  static std::FILE *ctl, *ack;
  static bool tried;
  if (!tried) {
    tried = true;
    const char *v = std::getenv("HALVERN_PROFILE_FIFO");
    if (v == nullptr) return;
    std::string names = v;
    size_t comma = names.find(',');
    ctl = std::fopen(names.substr(0, comma).c_str(), "w");
    if (comma != std::string::npos) ack = std::fopen(names.substr(comma + 1).c_str(), "r");
  }
  if (ctl == nullptr) return;
  std::fputs(on ? "enable\n" : "disable\n", ctl);
  std::fflush(ctl);
  char line[16];
  if (ack != nullptr) (void)std::fgets(line, sizeof line, ack);
}

// A dependent-load chain over `nodes` records of `bytes` each, in a random
// cyclic order: the cost of one cache-missing load at that working set.
struct PointerChase {
  std::vector<unsigned char> mem;
  size_t bytes;
  explicit PointerChase(size_t nodes, size_t bytes, unsigned seed = 1) : mem(nodes * bytes), bytes(bytes) {
    std::vector<size_t> order(nodes);
    for (size_t i = 0; i < nodes; i++) order[i] = i;
    std::srand(seed);
    for (size_t i = nodes - 1; i > 0; i--) std::swap(order[i], order[static_cast<size_t>(std::rand()) % (i + 1)]);
    for (size_t i = 0; i < nodes; i++) {
      void *next = &mem[order[(i + 1) % nodes] * bytes];
      std::memcpy(&mem[order[i] * bytes], &next, sizeof next);
    }
  }
  void *start() { return mem.data(); }
};

inline void chase(benchmark::State &state, PointerChase &pc, int loads_per_iteration) {
  void *p = pc.start();
  for (auto _ : state) {
    for (int i = 0; i < loads_per_iteration; i++) std::memcpy(&p, p, sizeof p);
    benchmark::DoNotOptimize(p);
  }
  state.counters["loads"] = loads_per_iteration;
}

// The world of a benchmark that needs outside peers: made at its first
// use, its `error` set by build (why nothing runs, "" when it does), and
// deleted at exit, so that what its members made (namespaces, servers,
// booted kernels) goes with it.
template <class World>
World &world_until_exit(std::string (*build)(World &)) {
  static World *w = nullptr;
  if (w == nullptr) {
    w = new World;
    std::atexit([] {
      delete w;
      w = nullptr;
    });
    w->error = build(*w);
  }
  return *w;
}

}  // namespace bench

#define HALVERN_BENCH_MAIN() \
  int main(int argc, char **argv) { return bench::run(argc, argv); }
