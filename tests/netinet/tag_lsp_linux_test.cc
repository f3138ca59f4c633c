// Two booted kernels carry a label-switched path both ways. Each kernel's
// port is a TAP bridged onto one end of a veth pair, so every frame between
// them crosses the veth, where tshark reads the label stacks. Linux only
// bridges: it switches no labels.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inet_node.h"
#include "linux_peer.h"

namespace {

constexpr uint8_t kKernelAMac[6] = {0x02, 0x00, 0x00, 0x83, 0x01, 0x01}, kKernelBMac[6] = {0x02, 0x00, 0x00, 0x83, 0x02, 0x01};

class tag_lsp : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = linuxpeer::peer::probe({"tshark"});
    if (!missing.empty()) GTEST_SKIP() << "the path's capture needs " << missing;
    const std::string id = std::to_string(getpid());
    const std::string ns[2] = {"hvlspa_" + id, "hvlspb_" + id}, veth[2] = {"hvla_" + id, "hvlb_" + id};
    int fd[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
      const std::string e = peer_.add_tap(ns[i], "hvlt" + std::to_string(i) + "_" + id,
                                          "10.86." + std::to_string(i) + ".1/30", 1500, &fd[i]);
      if (!e.empty()) GTEST_SKIP() << "no TAP for a kernel: " << e;
    }
    std::string e = peer_.add_veth(ns[0], veth[0], "10.86.9.1/30", ns[1], veth[1], "10.86.9.2/30");
    if (!e.empty()) GTEST_SKIP() << "no veth between the kernels: " << e;
    for (int i = 0; i < 2; i++) {
      // The TAP and its end of the veth on one bridge.
      const std::string br = "hvlbr" + std::to_string(i);
      const std::string cmd = "ip link add " + br + " type bridge forward_delay 0 && ip link set hvlt" +
                              std::to_string(i) + "_" + id + " master " + br + " && ip link set " + veth[i] +
                              " master " + br + " && ip link set " + br + " up";
      std::string out;
      if (peer_.run(ns[i], cmd + " 2>&1", &out) != 0) GTEST_SKIP() << "no bridge in " << ns[i] << ": " << out;
    }
    ns0_ = ns[0], veth0_ = veth[0];
    inetnode::port a{fd[0], {}}, b{fd[1], {}};
    memcpy(a.mac, kKernelAMac, 6);
    memcpy(b.mac, kKernelBMac, 6);
    ASSERT_EQ(a_.boot({a}), "");
    ASSERT_EQ(b_.boot({b}), "");
    close(fd[0]);
    close(fd[1]);
    for (inetnode::node *n : {&a_, &b_}) {
      const bool is_a = n == &a_;
      ASSERT_EQ(n->cmd(std::string("cfg em1 65 10.82.0.") + (is_a ? "1" : "2") + " 24 0")["err"], "0") << n->console();
      ASSERT_EQ(n->cmd(std::string("lo 10.83.0.") + (is_a ? "1" : "2"))["err"], "0") << n->console();
      ASSERT_EQ(n->cmd("mpls em1")["err"], "0") << n->console();
    }
  }

  // A raw ICMP socket of `n` bound to `src` pings `dst` `count` times; the
  // replies it got.
  static long pings(inetnode::node &n, const std::string &src, const std::string &dst, int count, int id) {
    const std::string fd = n.cmd("usock icmp")["fd"];
    EXPECT_EQ(n.cmd("ubind " + fd + " " + src + " 0")["err"], "0");
    const long got = atol(n.cmd("uping " + fd + " " + dst + " " + std::to_string(count) + " " + std::to_string(id),
                                20000)["replies"]
                              .c_str());
    EXPECT_EQ(n.cmd("uclose " + fd)["err"], "0");
    return got;
  }

  linuxpeer::peer peer_;
  inetnode::node a_, b_;
  std::string ns0_, veth0_;
};

// Each kernel reaches the other's loopback address over a next hop that
// pushes the IPv4 explicit-null label; the far kernel pops it and answers
// through its own push. Both directions leave labelled, the label's TTL
// that of the sender's packet.
TEST_F(tag_lsp, TwoKernelsExchangePingsOverExplicitNullPaths) {
  // Each learns the other's MAC before its labelled next hop is made.
  ASSERT_EQ(pings(a_, "10.82.0.1", "10.82.0.2", 1, 0x5050), 1) << a_.console() << b_.console();
  ASSERT_EQ(a_.cmd("push 10.83.0.2 32 0 10.82.0.2")["err"], "0") << a_.console();
  ASSERT_EQ(b_.cmd("push 10.83.0.1 32 0 10.82.0.1")["err"], "0") << b_.console();
  const long popped = atol(b_.cmd("tagstat")["w5"].c_str());

  ASSERT_EQ(peer_.capture_start(ns0_, veth0_), "");
  EXPECT_EQ(pings(a_, "10.83.0.1", "10.83.0.2", 3, 0x5151), 3) << a_.console() << b_.console();
  EXPECT_EQ(pings(b_, "10.83.0.2", "10.83.0.1", 2, 0x5252), 2) << a_.console() << b_.console();
  peer_.capture_stop();

  // label | EXP | bottom | TTL | IP source | ICMP type of each labelled frame
  const std::vector<std::string> got =
      peer_.capture_fields({"mpls.label", "mpls.exp", "mpls.bottom", "mpls.ttl", "ip.src", "icmp.type"}, "mpls");
  std::vector<std::string> want;
  for (int i = 0; i < 3; i++) {
    want.push_back("0|0|1|64|10.83.0.1|8");
    want.push_back("0|0|1|64|10.83.0.2|0");
  }
  for (int i = 0; i < 2; i++) {
    want.push_back("0|0|1|64|10.83.0.2|8");
    want.push_back("0|0|1|64|10.83.0.1|0");
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(peer_.capture_fields({"ip.src"}, "icmp && !mpls"), std::vector<std::string>{})
      << "nothing between the loopback addresses leaves unlabelled";
  EXPECT_EQ(atol(b_.cmd("tagstat")["w5"].c_str()), popped + 5) << "B's explicit-null pops";
}

}  // namespace
