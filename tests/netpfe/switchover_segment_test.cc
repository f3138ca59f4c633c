// The segment of the switch-over cases (switchover_segment.h) on its own,
// with host sockets standing for the stations' frame ports.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "switchover_segment.h"

namespace {
// A station's burst reaches every other station whole,
// though each station's host socket takes only a few frames at a time
// from a sender it is not connected to and the others read only once the
// burst is over.
TEST(SwitchoverSegment, ABurstOfOneStationReachesTheOthersWhole) {
  constexpr int kBurst = 150;  // well inside a sender's socket buffer
  const std::string dir = testing::TempDir(), pid = std::to_string(getpid());
  swseg::segment seg;
  int station[swseg::segment::kPorts];
  auto address = [](const std::string &path) {
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
  };
  for (int i = 0; i < swseg::segment::kPorts; i++) {
    seg.own[i] = dir + "/swseg_" + std::to_string(i) + "." + pid;
    seg.hub[i] = dir + "/swseg_hub_" + std::to_string(i) + "." + pid;
  }
  ASSERT_TRUE(seg.open());
  // Each station's end as a board's frame port makes it: bound, not
  // connected, never waiting.
  for (int i = 0; i < swseg::segment::kPorts; i++) {
    station[i] = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_un a = address(seg.own[i]);
    unlink(seg.own[i].c_str());
    ASSERT_EQ(bind(station[i], reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  }
  std::thread hub([&seg] { seg.run(); });
  const struct sockaddr_un to = address(seg.hub[0]);
  uint8_t frame[64] = {};
  auto send_frame = [&](int n) {
    frame[14] = static_cast<uint8_t>(n);
    frame[15] = static_cast<uint8_t>(n >> 8);
    return sendto(station[0], frame, sizeof frame, MSG_DONTWAIT, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(sizeof frame);
  };
  // Station 0 speaks once and is heard, then sends its burst.
  ASSERT_TRUE(send_frame(0));
  struct pollfd first = {station[1], POLLIN, 0};
  ASSERT_EQ(poll(&first, 1, 5000), 1);
  int refused = 0;
  for (int n = 1; n <= kBurst; n++)
    if (!send_frame(n)) refused++;
  EXPECT_EQ(refused, 0) << "the segment took only part of the burst";
  for (int o = 1; o < swseg::segment::kPorts; o++) {
    int got = 0, next = 0;
    bool in_order = true;
    uint8_t b[128];
    for (struct pollfd p = {station[o], POLLIN, 0}; got < kBurst + 1 && poll(&p, 1, 5000) == 1;) {
      const ssize_t n = recv(station[o], b, sizeof b, MSG_DONTWAIT);
      if (n < 16) continue;
      if (b[14] + (b[15] << 8) != next++) in_order = false;
      got++;
    }
    EXPECT_EQ(got, kBurst + 1) << "station " << o;
    EXPECT_TRUE(in_order) << "station " << o;
  }
  seg.done = true;
  hub.join();
  EXPECT_EQ(seg.carried, 2u * (kBurst + 1));
  for (int i = 0; i < swseg::segment::kPorts; i++) {
    close(station[i]);
    unlink(seg.own[i].c_str());
  }
}

// A station that reads nothing for a while leaves a burst larger than its
// port's buffer waiting: the segment holds the sender back (its sends wait)
// rather than losing frames, and every frame arrives, in order, once the
// station reads.
TEST(SwitchoverSegment, AFullPortHoldsItsSenderBackAndLosesNothing) {
  constexpr int kBurst = 3 * static_cast<int>(swseg::segment::kPortFrames);
  const std::string dir = testing::TempDir(), pid = std::to_string(getpid());
  swseg::segment seg;
  int station[swseg::segment::kPorts];
  auto address = [](const std::string &path) {
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
  };
  for (int i = 0; i < swseg::segment::kPorts; i++) {
    seg.own[i] = dir + "/swseg_full_" + std::to_string(i) + "." + pid;
    seg.hub[i] = dir + "/swseg_full_hub_" + std::to_string(i) + "." + pid;
  }
  ASSERT_TRUE(seg.open());
  for (int i = 0; i < swseg::segment::kPorts; i++) {
    station[i] = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_un a = address(seg.own[i]);
    unlink(seg.own[i].c_str());
    ASSERT_EQ(bind(station[i], reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  }
  std::thread hub([&seg] { seg.run(); });
  const struct sockaddr_un to = address(seg.hub[0]);
  std::atomic<bool> reading{false};
  // Stations 1 and 2 wait until the sender has been held back, then read.
  std::thread readers([&] {
    for (int i = 0; i < 500 && seg.held == 0; i++) usleep(10000);
    reading = true;
  });
  uint8_t frame[64] = {};
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<int> got(swseg::segment::kPorts, 0);
  std::vector<bool> in_order(swseg::segment::kPorts, true);
  auto read_some = [&] {
    uint8_t b[128];
    for (int o = 1; o < swseg::segment::kPorts; o++)
      for (ssize_t n; (n = recv(station[o], b, sizeof b, MSG_DONTWAIT)) >= 16;) {
        if (b[14] + (b[15] << 8) != got[o] % 65536) in_order[o] = false;
        got[o]++;
      }
  };
  while ((sent < kBurst || got[1] < kBurst || got[2] < kBurst) && std::chrono::steady_clock::now() < deadline) {
    if (sent < kBurst) {
      frame[14] = static_cast<uint8_t>(sent);
      frame[15] = static_cast<uint8_t>(sent >> 8);
      if (sendto(station[0], frame, sizeof frame, MSG_DONTWAIT, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) ==
          static_cast<ssize_t>(sizeof frame))
        sent++;
      else
        usleep(100);  // held back: the port sends again later, as a paused one does
    }
    if (reading) read_some();
  }
  readers.join();
  seg.done = true;
  hub.join();
  EXPECT_GT(seg.held, 0u) << "the burst never filled a port";
  EXPECT_EQ(sent, kBurst);
  for (int o = 1; o < swseg::segment::kPorts; o++) {
    EXPECT_EQ(got[o], kBurst) << "station " << o;
    EXPECT_TRUE(in_order[o]) << "station " << o;
  }
  for (int i = 0; i < swseg::segment::kPorts; i++) {
    close(station[i]);
    unlink(seg.own[i].c_str());
  }
}

}  // namespace
