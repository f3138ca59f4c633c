#pragma once
// Two booted kernels facing each other across a line between two engine
// stand-ins (serial_engines.h): each board boots the same init program,
// its NIC 0 one end of a Unix datagram pair whose other end is its engine,
// with the end's number (0 or 1) in a kernel environment variable.

#include <cstdint>
#include <string>

#include "boot_in_process.h"
#include "serial_engines.h"

namespace boot_pair {

struct line_run {
  testboot::run r[2];
  serial_engines::outcome o;
  std::string capture;  // the line's capture file, removed by the caller
};

struct pair_spec {
  std::string program;          // the hosted init program
  std::string end_variable;     // the environment variable naming the end
  std::string name;             // the sockets' and the capture's file names start with it
  serial_engines::setup line;   // engines and ports; own, kernel and capture are filled in
  int wait_seconds = 30;        // the longest a kernel waits for one step
  int run_seconds = 0;          // the longest the whole run takes (0: four steps)
};

// Boots the pair once more when a board stalled in start-up under a loaded
// host (it printed no result within start_seconds, and both boards were
// stopped then); false when the root image cannot be made (xorriso is
// missing).
constexpr int start_seconds = 120;
bool boot(const pair_spec &spec, line_run *out);

// Occurrences of `what` in `s`.
size_t count(const std::string &s, const std::string &what);

// What a shell command prints on its standard output.
std::string output_of(const std::string &cmd);

}  // namespace boot_pair
