// Two booted kernels carry label-switched paths both ways. Each kernel's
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
                                52000)["replies"]
                              .c_str());
    EXPECT_EQ(n.cmd("uclose " + fd)["err"], "0");
    return got;
  }

  linuxpeer::peer peer_;
  inetnode::node a_, b_;
  std::string ns0_, veth0_;
};

// Each kernel reaches the other's loopback address over a path that
// crosses the veth three times: the sender pushes a label, the far kernel
// swaps it and sends it back, and the sender pops it and sends the IPv4
// packet on. Replies take the mirror path with labels of their own. Each
// hop lowers the TTL by one. (Labels 16 to 2047 belong to label-switched
// interfaces.)
TEST_F(tag_lsp, PingsCrossAPathOfPushSwapAndPopBothWays) {
  // Each learns the other's MAC before its labelled next hops are made.
  ASSERT_EQ(pings(a_, "10.82.0.1", "10.82.0.2", 1, 0x5050), 1) << a_.console() << b_.console();
  ASSERT_EQ(a_.cmd("push 10.83.0.2 32 5100 10.82.0.2")["err"], "0") << a_.console();
  ASSERT_EQ(b_.cmd("lsp 5100 swap 5200 10.82.0.1")["err"], "0") << b_.console();
  ASSERT_EQ(a_.cmd("lsp 5200 pop 0 10.82.0.2")["err"], "0") << a_.console();
  ASSERT_EQ(b_.cmd("push 10.83.0.1 32 5300 10.82.0.1")["err"], "0") << b_.console();
  ASSERT_EQ(a_.cmd("lsp 5300 swap 5400 10.82.0.2")["err"], "0") << a_.console();
  ASSERT_EQ(b_.cmd("lsp 5400 pop 0 10.82.0.1")["err"], "0") << b_.console();

  ASSERT_EQ(peer_.capture_start(ns0_, veth0_), "");
  EXPECT_EQ(pings(a_, "10.83.0.1", "10.83.0.2", 3, 0x5151), 3) << a_.console() << b_.console();
  peer_.capture_stop();

  // label | bottom | label TTL | IP TTL | IP source | ICMP type of every
  // frame between the loopback addresses, labelled or not
  const std::vector<std::string> got = peer_.capture_fields(
      {"mpls.label", "mpls.bottom", "mpls.ttl", "ip.ttl", "ip.src", "icmp.type"}, "ip.dst == 10.83.0.0/24");
  std::vector<std::string> want;
  for (int i = 0; i < 3; i++) {
    for (const char *f : {"5100|1|64|64|10.83.0.1|8", "5200|1|63|64|10.83.0.1|8", "|||62|10.83.0.1|8",
                          "5300|1|64|64|10.83.0.2|0", "5400|1|63|64|10.83.0.2|0", "|||62|10.83.0.2|0"})
      want.push_back(f);
  }
  EXPECT_EQ(got, want) << a_.console() << b_.console();
}

}  // namespace
