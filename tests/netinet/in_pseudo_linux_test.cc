// Plain IPv4 from the Linux stack to routes of the pseudo units of a booted
// kernel: a discard route drops silently, a reject route answers that the
// host is unreachable, and a loopback host address answers pings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linux_ports.h"

namespace {

using linuxports::has;
using linuxports::linux_ports;

class in_loop_linux : public linux_ports {
 protected:
  in_loop_linux() : linux_ports(1, {"tshark", "ping"}) {}
  void SetUp() override {
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(node_.cmd("dsc 10.81.6.1 10.81.6.9")["err"], "0") << node_.console();
    ASSERT_EQ(node_.cmd("route reject 10.81.5.0 24")["err"], "0");
    ASSERT_EQ(node_.cmd("lo 10.81.7.7")["err"], "0") << node_.console();
    for (const char *net : {"10.81.5.0/24", "10.81.6.0/24", "10.81.7.0/24"})
      ASSERT_EQ(in_ns(0, std::string("ip route add ") + net + " via 10.81.1.1"), "") << net;
  }
};

TEST_F(in_loop_linux, DiscardRejectAndLoopbackRoutesAnswerAsTheirKindSays) {
  const struct {
    const char *what;
    const char *dst;
    bool answered;
    const char *icmp_types;  // what the kernel sent back, by ICMP type (an error shows the request it quotes)
  } rows[] = {
      {"discard route: silence", "10.81.6.9", false, ""},
      {"reject route: unreachable", "10.81.5.5", false, "3,8"},
      {"loopback address: echo reply", "10.81.7.7", true, "0,0"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
    int st = 0;
    std::string count = row.answered ? "2" : "1";
    std::string out = in_ns(0, std::string("ping -c ") + count + " -i 0.3 -W 2 " + row.dst, &st);
    EXPECT_EQ(st == 0, row.answered) << out;
    if (row.answered) EXPECT_TRUE(has(out, "2 packets transmitted, 2 received")) << out;
    std::vector<std::string> back = peer_.capture_fields({"icmp.type"}, "icmp && ip.src == 10.81.1.1 || "
                                                                          "icmp && ip.src == 10.81.7.7");
    std::string types;
    for (const std::string &t : back) types += (types.empty() ? "" : ",") + t;
    EXPECT_EQ(types, row.icmp_types) << out;
    EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
  }
}

}  // namespace
