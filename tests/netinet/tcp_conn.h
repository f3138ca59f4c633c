#pragma once
// TCP connections made by hand on the started family, for the tests of
// control segments, time-wait and the timers: a socket and its PCB from
// 10.84.0.1 to peers in 10.84.1/24, which lies behind a next hop that
// records what IPv4 output hands it; a control block in the state a case
// asks for; the recorded segments decoded; and a virtual clock that moves
// the tick counter and runs the callouts due. Every case ends with the
// packet buffers, control blocks and time-wait records it started with.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "netinet/in.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

struct tcpcb;
struct inpcb;

namespace tcpt {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kOwn[4] = {10, 84, 0, 1};
inline constexpr uint8_t kPeer[4] = {10, 84, 1, 9};

struct in_addr addr(const uint8_t b[4]);
struct in_addr addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// A segment as it left, with both checksums checked against a plain sum.
struct segment {
  uint8_t ip_hlen, tos, ttl;
  uint16_t ip_len, ip_off;
  struct in_addr src, dst;
  Bytes ip_options;
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t off, flags;
  uint16_t win, urp;
  Bytes options;
  size_t data_len;
  bool ip_sum_ok, tcp_sum_ok;
  Bytes raw;  // the whole packet
};
segment decode(const Bytes &b);
// The segments recorded since the case began (or since the last clear).
std::vector<segment> &sent();
void clear_sent();

// Moves the clock n ticks, running the callouts due at each.
void advance(int n);

class tcp_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A connection in `state` from kOwn:lport to kPeer:fport, its sequence
  // numbers set apart so that each shows where it went.
  struct tcpcb *conn(int state = 4, uint16_t lport = 5000, uint16_t fport = 80);
  static struct socket *socket_of(struct tcpcb *tp);
  // Live TCP PCBs of the registry.
  static int pcbs();

  std::deque<struct socket> sockets_;
  std::deque<struct ucred> creds_;

 private:
  int64_t mbufs_, tcpcbs_, records_;
  int saved_[10];
};

}  // namespace tcpt
