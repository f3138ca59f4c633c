// The impairment relay between a kernel's frame port and its TAP: first
// on its own between two socket pairs (the order, loss and hold of frames
// each way, the seed's repeatability, delay), then between the
// booted kernel and Linux, where numbered datagrams from the kernel are
// captured in the namespace and Linux pings the kernel through it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "impair_relay.h"
#include "linux_ports.h"

namespace {

using namespace std::chrono_literals;
using linuxports::has;
using linuxports::linux_ports;
using steady = std::chrono::steady_clock;

// ---- the relay on its own ----

// The relay between a "kernel" descriptor and a "TAP" descriptor, both
// socket pair ends of the test's; frames carry a 16-bit number.
class tcp_relay_frames : public ::testing::Test {
 protected:
  void SetUp() override {
    int t[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, t), 0);
    tap_ = t[0];
    ASSERT_EQ(relay_.open(t[1], &kernel_), "");
    ASSERT_EQ(relay_.start(), "");
  }
  void TearDown() override {
    relay_.stop();
    for (int fd : {tap_, kernel_})
      if (fd >= 0) close(fd);
  }
  // The test's end a direction's frames enter by, and the one they leave by.
  int entry(impair::dir d) const { return d == impair::to_peer ? kernel_ : tap_; }
  int exit_of(impair::dir d) const { return d == impair::to_peer ? tap_ : kernel_; }

  void send_numbered(impair::dir d, int first, int count) {
    for (int i = first; i < first + count; i++) {
      uint8_t f[60] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      ASSERT_EQ(write(entry(d), f, sizeof f), static_cast<ssize_t>(sizeof f));
    }
  }
  // The numbers of the frames that leave, until none came for `quiet`.
  std::vector<int> received(impair::dir d, std::chrono::milliseconds quiet = 150ms) {
    std::vector<int> got;
    for (;;) {
      struct pollfd p = {exit_of(d), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
      uint8_t f[128];
      for (ssize_t n; (n = read(exit_of(d), f, sizeof f)) > 0;) got.push_back(f[0] << 8 | f[1]);
    }
  }

  impair::relay relay_;
  int tap_ = -1, kernel_ = -1;
};

std::vector<int> numbers(int first, int count) {
  std::vector<int> v(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) v[static_cast<size_t>(i)] = first + i;
  return v;
}

// The numbers 1..count missing from what arrived, which came in order.
std::vector<int> missing_of(int count, const std::vector<int> &got) {
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  const std::vector<int> sent = numbers(1, count);
  std::vector<int> missing;
  std::set_difference(sent.begin(), sent.end(), got.begin(), got.end(), std::back_inserter(missing));
  return missing;
}

TEST_F(tcp_relay_frames, SettingsGiveTheOrderOfFramesEachWay) {
  struct row {
    const char *what;
    impair::settings s;
    int count;
    std::vector<int> order;
    impair::counters c;
  };
  const row rows[] = {
      {"untouched", {}, 6, {1, 2, 3, 4, 5, 6}, {6, 0, 0, 0, 0}},
      {"every frame lost", {.loss = 1}, 6, {}, {0, 6, 0, 0, 0}},
      // Each frame picked lets the next one pass; the next one is not
      // itself picked.
      {"every frame reordered", {.reorder = 1}, 6, {2, 1, 4, 3, 6, 5}, {6, 0, 0, 3, 0}},
      // The last has no one to pass it and leaves after the wait.
      {"odd count reordered", {.reorder = 1}, 5, {2, 1, 4, 3, 5}, {5, 0, 0, 2, 0}},
      {"delayed", {.delay = 20ms}, 4, {1, 2, 3, 4}, {4, 0, 4, 0, 0}},
      // Jitter spreads the times but keeps the order.
      {"jittered", {.delay = 1ms, .jitter = 30ms, .seed = 9}, 30, numbers(1, 30), {30, 0, 30, 0, 0}},
  };
  for (impair::dir d : {impair::to_peer, impair::to_kernel}) {
    for (const row &r : rows) {
      SCOPED_TRACE(std::string(r.what) + (d == impair::to_peer ? " to the peer" : " to the kernel"));
      relay_.set(d, r.s);
      const impair::counters before = relay_.count(d);
      send_numbered(d, 1, r.count);
      EXPECT_EQ(received(d), r.order);
      const impair::counters after = relay_.count(d);
      EXPECT_EQ(after.passed - before.passed, r.c.passed);
      EXPECT_EQ(after.dropped - before.dropped, r.c.dropped);
      EXPECT_EQ(after.delayed - before.delayed, r.c.delayed);
      EXPECT_EQ(after.reordered - before.reordered, r.c.reordered);
      EXPECT_EQ(after.overflow, 0u);
      // The other direction was left alone.
      EXPECT_EQ(relay_.get(d == impair::to_peer ? impair::to_kernel : impair::to_peer).loss, 0);
    }
    relay_.clear();
  }
}

TEST_F(tcp_relay_frames, TheSameSeedLosesTheSameFramesAndAnotherSeedOthers) {
  auto lost_with = [&](uint64_t seed) {
    relay_.set(impair::to_kernel, {.loss = 0.2, .seed = seed});
    const uint64_t dropped = relay_.count(impair::to_kernel).dropped;
    send_numbered(impair::to_kernel, 1, 200);
    const std::vector<int> lost = missing_of(200, received(impair::to_kernel));
    EXPECT_EQ(relay_.count(impair::to_kernel).dropped - dropped, lost.size());
    return lost;
  };
  const std::vector<int> first = lost_with(84);
  EXPECT_GT(first.size(), 10u);
  EXPECT_LT(first.size(), 80u);
  EXPECT_EQ(lost_with(84), first);
  EXPECT_NE(lost_with(85), first);
  // The direction's own stream: the other direction is not drawn apart
  // by the same seed into the same losses.
  relay_.set(impair::to_peer, {.loss = 0.2, .seed = 84});
  send_numbered(impair::to_peer, 1, 200);
  EXPECT_NE(missing_of(200, received(impair::to_peer)), first);
}

TEST_F(tcp_relay_frames, AHoldKeepsFramesUntilItIsLifted) {
  relay_.set(impair::to_peer, {.hold = true});
  send_numbered(impair::to_peer, 1, 5);
  send_numbered(impair::to_kernel, 1, 2);
  EXPECT_EQ(received(impair::to_kernel), numbers(1, 2)) << "the other way flows";
  EXPECT_TRUE(received(impair::to_peer).empty());
  EXPECT_EQ(relay_.waiting(impair::to_peer), 5u);
  relay_.set(impair::to_peer, {});
  EXPECT_EQ(received(impair::to_peer), numbers(1, 5));
  EXPECT_EQ(relay_.waiting(impair::to_peer), 0u);
  EXPECT_EQ(relay_.count(impair::to_peer).delayed, 5u);
}

TEST_F(tcp_relay_frames, AFrameWaitsAtLeastItsDelay) {
  relay_.set(impair::to_kernel, {.delay = 40ms, .jitter = 20ms, .seed = 5});
  for (int i = 1; i <= 5; i++) {
    const steady::time_point sent = steady::now();
    send_numbered(impair::to_kernel, i, 1);
    struct pollfd p = {kernel_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_GE(steady::now() - sent, 40ms);
    EXPECT_EQ(received(impair::to_kernel, 0ms), std::vector<int>{i});
  }
}

// ---- between the booted kernel and Linux ----

class tcp_relay_linux : public linux_ports {
 protected:
  tcp_relay_linux() : linux_ports(1, {"tshark", "ping"}) {}

  // Both neighbours known, so that a burst leaves at once.
  void SetUp() override {
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    learn_neighbours();
  }

  // Sends `count` datagrams numbered from 1 to the discard port of Linux
  // and returns the numbers Linux received, in their order.
  std::vector<int> burst(int count) {
    const impair::counters before = relay().count(impair::to_peer);
    EXPECT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
    EXPECT_EQ(node_.cmd("udp " + own_addr(0) + " " + linux_addr(0) + " " + std::to_string(count) + " 64")["err"], "0")
        << node_.console();
    // Until the relay has settled every one of them.
    for (int i = 0; i < 500; i++) {
      const impair::counters c = relay().count(impair::to_peer);
      if (c.passed + c.dropped - before.passed - before.dropped >= static_cast<uint64_t>(count)) break;
      usleep(10 * 1000);
    }
    peer_.capture_stop();
    std::vector<int> got;
    const std::string sent = "!icmp && udp.dstport == 9 && ip.src == " + own_addr(0);
    for (std::string hex : peer_.capture_fields({"udp.payload"}, sent)) {
      hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
      got.push_back(static_cast<int>(strtol(hex.substr(0, 4).c_str(), nullptr, 16)));
    }
    return got;
  }
  // The round trips of Linux's pings of the kernel: the shortest and the
  // longest in ms.
  std::pair<double, double> ping_rtt(int count) {
    std::string out = in_ns(0, "ping -n -c " + std::to_string(count) + " -i 0.2 -W 2 " + own_addr(0));
    double mn = -1, avg = -1, mx = -1;
    size_t at = out.find("min/avg/max");
    if (at == std::string::npos || sscanf(out.c_str() + out.find('=', at) + 1, "%lf/%lf/%lf", &mn, &avg, &mx) != 3)
      ADD_FAILURE() << out;
    return {mn, mx};
  }
};

TEST_F(tcp_relay_linux, UntouchedEveryDatagramOfABurstArrivesInOrder) {
  EXPECT_EQ(burst(200), numbers(1, 200));
  EXPECT_EQ(relay().count(impair::to_peer).dropped, 0u);
}

TEST_F(tcp_relay_linux, LossDropsWhatLinuxMissesAndTheSameSeedDropsTheSameAgain) {
  auto missing_with = [&](uint64_t seed) {
    relay().set(impair::to_peer, {.loss = 0.05, .seed = seed});
    const uint64_t dropped = relay().count(impair::to_peer).dropped;
    const std::vector<int> missing = missing_of(400, burst(400));
    EXPECT_EQ(relay().count(impair::to_peer).dropped - dropped, missing.size());
    return missing;
  };
  const std::vector<int> first = missing_with(84);
  EXPECT_GT(first.size(), 5u);
  EXPECT_LT(first.size(), 50u);
  EXPECT_EQ(missing_with(84), first);
  EXPECT_NE(missing_with(85), first);
}

TEST_F(tcp_relay_linux, ADelayOf100msShowsInPingsRoundTrip) {
  const double plain = ping_rtt(3).first;
  relay().set({.delay = 60ms}, {.delay = 40ms, .jitter = 20ms, .seed = 2});
  const double delayed = ping_rtt(5).first;
  EXPECT_GE(delayed, 100);
  EXPECT_GT(delayed, plain);
  EXPECT_GE(relay().count(impair::to_peer).delayed, 5u);
  EXPECT_GE(relay().count(impair::to_kernel).delayed, 5u);
  // Cleared, the pings pass at once.
  relay().clear();
  const uint64_t waited = relay().count(impair::to_peer).delayed + relay().count(impair::to_kernel).delayed;
  (void)ping_rtt(3);
  EXPECT_EQ(relay().count(impair::to_peer).delayed + relay().count(impair::to_kernel).delayed, waited);
  EXPECT_GE(relay().count(impair::to_peer).passed, 8u);
}

TEST_F(tcp_relay_linux, ReorderingSwapsSequenceNumberedDatagrams) {
  relay().set(impair::to_peer, {.reorder = 0.25, .seed = 3});
  const uint64_t reordered = relay().count(impair::to_peer).reordered;
  std::vector<int> got = burst(100);
  int swaps = 0;
  for (size_t i = 1; i < got.size(); i++) swaps += got[i - 1] > got[i];
  EXPECT_GT(swaps, 5);
  EXPECT_EQ(static_cast<uint64_t>(swaps), relay().count(impair::to_peer).reordered - reordered);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, numbers(1, 100)) << "each arrives once";
}

TEST_F(tcp_relay_linux, AHeldDirectionLetsItsDatagramsGoWhenReleased) {
  relay().set(impair::to_peer, {.hold = true});
  ASSERT_EQ(node_.cmd("udp " + own_addr(0) + " " + linux_addr(0) + " 10 64")["err"], "0");
  for (int i = 0; i < 300 && relay().waiting(impair::to_peer) < 10; i++) usleep(10 * 1000);
  EXPECT_EQ(relay().waiting(impair::to_peer), 10u);
  // Linux's pings still reach the kernel; only their replies wait.
  int st = 0;
  (void)in_ns(0, "ping -c 1 -W 1 " + own_addr(0), &st);
  EXPECT_NE(st, 0);
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  relay().clear();
  peer_.capture_stop();
  std::vector<std::string> udp = peer_.capture_fields({"udp.payload"}, "!icmp && udp.dstport == 9");
  EXPECT_EQ(udp.size(), 10u);
  EXPECT_EQ(relay().waiting(impair::to_peer), 0u);
}

}  // namespace
