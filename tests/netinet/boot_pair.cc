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
  std::atomic<bool> stop{false};
  std::thread engines([&] { out->o = serial_engines::run(s, stop, 3 * spec.wait_seconds * 1000); });
  testboot::started k[2];
  for (int i = 0; i < 2; i++) {
    char mac[32];
    snprintf(mac, sizeof mac, "02:00:00:00:0%d:01", i);
    k[i] = testboot::start(root, {spec.end_variable + "=" + std::to_string(i)}, "", {}, 32u << 20,
                           {{"frameport.0", "dgram:" + s.kernel[i] + "," + s.own[i]}, {"frameport.0.mac", mac}}, 0,
                           true);
  }
  // A kernel that has not ended when the engines give up is stopped, so
  // that a hung run fails instead of waiting for ever.
  std::atomic<bool> collected{false};
  std::thread watchdog([&] {
    for (int t = 0; t < 4 * spec.wait_seconds * 10 && !collected; t++) usleep(100 * 1000);
    if (!collected)
      for (const testboot::started &x : k) (void)kill(x.pid, SIGKILL);
  });
  for (int i = 0; i < 2; i++) out->r[i] = testboot::collect(k[i]);
  collected = true;
  watchdog.join();
  stop = true;
  engines.join();
  testboot::remove_image(root);
  return true;
}

}  // namespace

// A board that stalls in start-up under a loaded host, before init runs,
// was stopped by the watchdog; such a run says nothing of the line and is
// made once more.
bool boot(const pair_spec &spec, line_run *out) {
  for (int attempt = 0; attempt < 2; attempt++) {
    *out = {};
    if (!boot_once(spec, out)) return false;
    bool stalled = false;
    for (const testboot::run &r : out->r) stalled |= r.exit_code == -1 && r.result("tnp") == -12345;
    if (!stalled) return true;
    fprintf(stderr, "a board stalled before init; booting the pair again\n");
    unlink(out->capture.c_str());
  }
  return true;
}

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at++) n++;
  return n;
}

}  // namespace boot_pair
