// The cost of the second routing engine: a routing daemon on a booted
// master adds routes through its routing socket, each asking for an entry
// in the shared acknowledgement memory, and waits until every one is
// acknowledged. With a backup engine (a second booted kernel replaying the
// master's state) and the engine test peer as a forwarding engine, an
// acknowledgement means the backup has seen the route and the engine
// committed it; beside it the same adds on a master with no backup, the
// forwarding engine alone. Three processes (two in the baseline) on a
// segment of this program's (tests/netpfe/switchover_nodes.h). Both rows by
// the wall clock of the master's uptime, from the first write to the last
// acknowledgement; reported: acknowledged adds per second and the ratio.
// Each row runs three times on fresh kernels (once in a smoke run at a
// smaller scale), the ratio of every run of the backup's row taken to the
// median rate of the baseline's runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "switchover_nodes.h"

namespace {

constexpr int kAdds = 6000;  // fewer than the daemon's 8,191 acknowledgement entries
std::vector<double> g_no_backup_rates;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void replicated_adds(benchmark::State &s, bool backup) {
  const int adds = static_cast<int>(bench::scaled(kAdds));
  double seconds = 0;
  int acked = 0, errors = 0;
  uint64_t held = 0;
  int rexmt = 0, port_losses = 0, port_drops = 0;
  for (auto _ : s) {
    swnodes::options opt;
    opt.backup = backup;
    opt.bench_adds = adds;
    const swnodes::outcome o = swnodes::run_case(swnodes::fault::none, 1, opt);
    if (o.m.exit_code != swnodes::kAllDone || o.m.result("peers_online") != 1) {
      s.SkipWithError(("the master's run failed:\n" + o.m.console.substr(o.m.console.size() > 4000 ? o.m.console.size() - 4000 : 0)).c_str());
      return;
    }
    seconds = o.m.result("bench_us") / 1e6;
    acked = o.m.result("bench_acked");
    errors = o.m.result("bench_errors");
    held = o.held;
    rexmt = o.m.result("bench_rexmt");
    port_losses = o.m.result("bench_port_losses");
    port_drops = o.m.result("bench_port_drops");
    s.SetIterationTime(seconds);
  }
  if (acked != adds || errors != 0) {
    s.SkipWithError(("not every add was acknowledged: " + std::to_string(acked) + " of " + std::to_string(adds) +
                     ", errors " + std::to_string(errors)).c_str());
    return;
  }
  const double rate = seconds > 0 ? adds / seconds : 0;
  s.counters["adds_per_second"] = rate;
  // Times a full port of the segment (1000 frames) held a sender back: the
  // segment loses nothing, its flow control makes the sender wait.
  s.counters["segment_held"] = static_cast<double>(held);
  // On the master: reliable-datagram retransmissions, and frames its port
  // could not hand to the host or had no room for.
  s.counters["master_rexmt"] = rexmt;
  s.counters["master_port_losses"] = port_losses;
  s.counters["master_port_drops"] = port_drops;
  if (!backup) g_no_backup_rates.push_back(rate);
  if (backup && !g_no_backup_rates.empty()) s.counters["ratio_to_no_backup"] = rate / median(g_no_backup_rates);
}

}  // namespace

int main(int argc, char **argv) {
  bench::scale = bench::scale_arg(argc, argv);
  const int runs = bench::scale < 1 ? 1 : 3;
  // The baseline first: the row with the backup reports the ratio to it.
  benchmark::RegisterBenchmark("AckedAdds/master_and_engine", replicated_adds, false)
      ->Iterations(1)
      ->Repetitions(runs)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("AckedAdds/master_backup_and_engine", replicated_adds, true)
      ->Iterations(1)
      ->Repetitions(runs)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  bench::run(argc, argv);
  return 0;
}
