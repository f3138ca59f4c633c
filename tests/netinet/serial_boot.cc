// Two booted kernels across the engine stand-ins' serial line (serial_boot.h).

#include "serial_boot.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace serial_boot {

namespace {

bool boot_once(const line &l, line_run *out) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted " + l.program + "\\n"}});
  if (root.empty()) return false;
  // Runs of these tests elsewhere on the machine must not share the sockets.
  const std::string dir = testing::TempDir(), pid = std::to_string(getpid());
  serial_engines::setup s;
  for (int i = 0; i < 2; i++) {
    s.own[i] = dir + "/" + l.tag + "_engine" + std::to_string(i) + "." + pid;
    s.kernel[i] = dir + "/" + l.tag + "_kernel" + std::to_string(i) + "." + pid;
  }
  s.engine_addr = l.engine_addr;
  s.kernel_addr = l.kernel_addr;
  s.dev_index = l.dev_index;
  s.unit_index = l.unit_index;
  s.cut_after = l.cut_after;
  s.capture = out->capture = dir + "/" + l.tag + "_boot." + pid + ".pcap";
  s.linktype = l.linktype;
  std::atomic<bool> stop{false};
  std::thread engines([&] { out->o = serial_engines::run(s, stop, l.engine_ms); });
  testboot::started k[2];
  for (int i = 0; i < 2; i++) {
    char mac[32];
    snprintf(mac, sizeof mac, "02:00:00:00:0%d:01", i);
    k[i] = testboot::start(root, {l.end_key + "=" + std::to_string(i)}, "", {}, 32u << 20,
                           {{"frameport.0", "dgram:" + s.kernel[i] + "," + s.own[i]}, {"frameport.0.mac", mac}}, 0,
                           true);
  }
  // A kernel that has not ended in time is stopped, so that a hung run
  // fails instead of waiting for ever.
  std::atomic<bool> collected{false};
  std::thread watchdog([&] {
    for (int64_t t = 0; t < l.watchdog_ms / 100 && !collected; t++) usleep(100 * 1000);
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

bool boot(const line &l, line_run *out) {
  for (int attempt = 0; attempt < 2; attempt++) {
    *out = {};
    if (!boot_once(l, out)) return false;
    bool stalled = false;
    for (const testboot::run &r : out->r) stalled |= r.exit_code == -1 && r.result("tnp") == -12345;
    if (!stalled) return true;
    fprintf(stderr, "a board stalled before init; booting the pair again\n");
    unlink(out->capture.c_str());
  }
  return true;
}

}  // namespace serial_boot
