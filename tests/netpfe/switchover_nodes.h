#pragma once
// The three processes of the switch-over cases and benchmark: two booted
// kernels as the master and the backup routing engine and the engine test
// peer as a forwarding engine, on a segment run by the calling process
// (switchover_nodes.cc says what each runs).

#include <cstdint>
#include <string>
#include <vector>

#include "boot_in_process.h"

namespace swnodes {

// cut_line keeps the line between the engines cut for less than the hello
// hold time; cut_past_hold until the backup has seen the master's hellos
// stop, and the backup's chassis daemon is told to stay backup.
enum class fault { none, kill_master, kill_backup, cut_line, cut_past_hold };

// The requests of a case's stream.
constexpr int kStreamLength = 60;
// A board's exit status once its program is done.
constexpr int kAllDone = 46;

struct options {
  bool backup = true;  // without one the master runs alone with the engine
  int bench_adds = 0;  // a benchmark run: this many acknowledged adds, no stream
};

struct outcome {
  testboot::run m, b;
  std::vector<std::string> engine;  // what the engine printed
  uint64_t lost = 0;                // frames the cut line lost
  uint64_t held = 0;                // times a full port held a sender back
};

// Boots the processes, runs the stream (or the benchmark's adds) with the
// fault after a request drawn from the seed, and collects what each said.
// An empty outcome (no consoles) when the root image cannot be made.
outcome run_case(fault f, uint32_t seed, const options &opt = {});

}  // namespace swnodes
