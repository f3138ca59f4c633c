// The segment of the switch-over cases (switchover_segment.h) on its own,
// with host sockets standing for the stations' frame ports.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "switchover_segment.h"

namespace {

struct sockaddr_un address(const std::string &path) {
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// A segment running on its own thread, and each station's end as a board's
// frame port makes it: bound, not connected, never waiting.
class SwitchoverSegment : public testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = testing::TempDir(), pid = std::to_string(getpid());
    for (int i = 0; i < swseg::segment::kPorts; i++) {
      seg.own[i] = dir + "/swseg_" + std::to_string(i) + "." + pid;
      seg.hub[i] = dir + "/swseg_hub_" + std::to_string(i) + "." + pid;
    }
    ASSERT_TRUE(seg.open());
    for (int i = 0; i < swseg::segment::kPorts; i++) {
      station[i] = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      struct sockaddr_un a = address(seg.own[i]);
      unlink(seg.own[i].c_str());
      ASSERT_EQ(bind(station[i], reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    }
    hub = std::thread([this] { seg.run(); });
  }
  void TearDown() override {
    seg.done = true;
    if (hub.joinable()) hub.join();
    for (int i = 0; i < swseg::segment::kPorts; i++) {
      if (station[i] >= 0) close(station[i]);
      unlink(seg.own[i].c_str());
    }
  }
  // Station 0 sends frame number n (in bytes 14 and 15); false when its
  // socket would not take it now.
  bool send_frame(int n) {
    const struct sockaddr_un to = address(seg.hub[0]);
    uint8_t frame[64] = {};
    frame[14] = static_cast<uint8_t>(n);
    frame[15] = static_cast<uint8_t>(n >> 8);
    return sendto(station[0], frame, sizeof frame, MSG_DONTWAIT, reinterpret_cast<const struct sockaddr *>(&to),
                  sizeof to) == static_cast<ssize_t>(sizeof frame);
  }
  // Reads what station o has waiting, counting the frames in *got and
  // clearing *in_order when one is not the next number.
  void read_waiting(int o, int *got, bool *in_order) {
    uint8_t b[128];
    for (ssize_t n; (n = recv(station[o], b, sizeof b, MSG_DONTWAIT)) >= 16;) {
      if (b[14] + (b[15] << 8) != *got % 65536) *in_order = false;
      ++*got;
    }
  }
  swseg::segment seg;
  int station[swseg::segment::kPorts] = {-1, -1, -1};
  std::thread hub;
};

// A station's burst reaches every other station whole,
// though each station's host socket takes only a few frames at a time
// from a sender it is not connected to and the others read only once the
// burst is over.
TEST_F(SwitchoverSegment, ABurstOfOneStationReachesTheOthersWhole) {
  constexpr int kBurst = 150;  // well inside a sender's socket buffer
  // Station 0 speaks once and is heard, then sends its burst.
  ASSERT_TRUE(send_frame(0));
  struct pollfd first = {station[1], POLLIN, 0};
  ASSERT_EQ(poll(&first, 1, 5000), 1);
  int refused = 0;
  for (int n = 1; n <= kBurst; n++)
    if (!send_frame(n)) refused++;
  EXPECT_EQ(refused, 0) << "the segment took only part of the burst";
  for (int o = 1; o < swseg::segment::kPorts; o++) {
    int got = 0;
    bool in_order = true;
    for (struct pollfd p = {station[o], POLLIN, 0}; got < kBurst + 1 && poll(&p, 1, 5000) == 1;)
      read_waiting(o, &got, &in_order);
    EXPECT_EQ(got, kBurst + 1) << "station " << o;
    EXPECT_TRUE(in_order) << "station " << o;
  }
  seg.done = true;
  hub.join();
  EXPECT_EQ(seg.carried, 2u * (kBurst + 1));
}

// Stations that read nothing for a while leave a burst larger than their
// ports' buffers waiting: the segment holds the sender back (its sends
// wait) rather than losing frames, and every frame arrives, in order, once
// the stations read.
TEST_F(SwitchoverSegment, AFullPortHoldsItsSenderBackAndLosesNothing) {
  constexpr int kBurst = 3 * static_cast<int>(swseg::segment::kPortFrames);
  std::atomic<bool> reading{false};
  // The others start reading once the sender has been held back.
  std::thread readers([&] {
    for (int i = 0; i < 500 && seg.held == 0; i++) usleep(10000);
    reading = true;
  });
  int sent = 0;
  int got[swseg::segment::kPorts] = {};
  bool in_order[swseg::segment::kPorts] = {true, true, true};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((sent < kBurst || got[1] < kBurst || got[2] < kBurst) && std::chrono::steady_clock::now() < deadline) {
    if (sent < kBurst) {
      if (send_frame(sent))
        sent++;
      else
        usleep(100);  // held back: the port sends again later, as a paused one does
    }
    if (reading)
      for (int o = 1; o < swseg::segment::kPorts; o++) read_waiting(o, &got[o], &in_order[o]);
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
}

}  // namespace
