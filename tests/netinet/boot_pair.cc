// Two booted kernels across a line between engine stand-ins (boot_pair.h).

#include "boot_pair.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace boot_pair {

namespace {

bool boot_once(const pair_spec &spec, line_run *out) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted " + spec.program + "\\n"}});
  if (root.empty()) return false;
  // Runs of this test elsewhere on the machine must not share the sockets.
  const std::string dir = testing::TempDir(), pid = std::to_string(getpid());
  serial_engines::setup s = spec.line;
  for (int i = 0; i < 2; i++) {
    s.own[i] = dir + "/" + spec.name + "_engine" + std::to_string(i) + "." + pid;
    s.kernel[i] = dir + "/" + spec.name + "_kernel" + std::to_string(i) + "." + pid;
  }
  s.capture = out->capture = dir + "/" + spec.name + "." + pid + ".pcap";
  const int run_seconds = spec.run_seconds > 0 ? spec.run_seconds : 4 * spec.wait_seconds;
  std::atomic<bool> stop{false};
  // A thread still starting up may hold the allocator's locks: the kernels
  // are forked once the engines' thread runs under the fork gate.
  std::atomic<bool> engines_started{false};
  std::thread engines([&] { out->o = serial_engines::run(s, stop, int64_t{run_seconds} * 1000, &engines_started); });
  while (!engines_started) usleep(1000);
  testboot::started k[2];
  for (int i = 0; i < 2; i++) {
    char mac[32];
    snprintf(mac, sizeof mac, "02:00:00:00:0%d:01", i);
    k[i] = testboot::start(root, {spec.end_variable + "=" + std::to_string(i)}, "", {}, 32u << 20,
                           testboot::pro1000_ports(
                               1, {{"frameport.0", "dgram:" + s.kernel[i] + "," + s.own[i]}, {"frameport.0.mac", mac}}),
                           0, true);
  }
  // Both boards are stopped when one has printed no result by the end of
  // start-up, so that a stalled board is booted again at once, and when
  // they have not ended in time, so that a hung run fails instead of
  // waiting for ever.
  std::atomic<bool> collected[2] = {false, false}, started[2] = {false, false};
  std::thread watchdog([&] {
    for (int t = 0; t < run_seconds * 10 && !(collected[0] && collected[1]); t++) {
      if (t == start_seconds * 10 && !(started[0] && started[1])) break;
      usleep(100 * 1000);
    }
    if (!(collected[0] && collected[1]))
      for (const testboot::started &x : k) (void)kill(x.pid, SIGKILL);
  });
  std::thread readers[2];
  for (int i = 0; i < 2; i++)
    readers[i] = std::thread([&, i] {
      out->r[i] = testboot::collect(k[i], [&, i](const std::string &console) {
        if (!started[i] && console.find("RESULT ") != std::string::npos) started[i] = true;
      });
      collected[i] = true;
    });
  for (std::thread &r : readers) r.join();
  watchdog.join();
  stop = true;
  engines.join();
  testboot::remove_image(root);
  return true;
}

}  // namespace

// A board that stalled in start-up under a loaded host, before init ran,
// was stopped; such a run says nothing of the line and is made once more.
bool boot(const pair_spec &spec, line_run *out) {
  for (int attempt = 0; attempt < 2; attempt++) {
    *out = {};
    if (!boot_once(spec, out)) return false;
    bool stalled = false;
    for (int i = 0; i < 2; i++) {
      const testboot::run &r = out->r[i];
      if (r.exit_code != -1 || !r.results.empty()) continue;
      stalled = true;
      // Where it stood, for whoever looks into the stall.
      const size_t from = r.console.size() > 400 ? r.console.size() - 400 : 0;
      fprintf(stderr, "board %d stalled before init; its console ends:\n%s\n", i, r.console.substr(from).c_str());
    }
    if (!stalled) return true;
    fprintf(stderr, "booting the pair again\n");
    unlink(out->capture.c_str());
  }
  return true;
}

std::string output_of(const std::string &cmd) {
  std::string text;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) text += line;
    pclose(p);
  }
  return text;
}

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at++) n++;
  return n;
}

}  // namespace boot_pair
