// IPv4 between the Linux stack and a booted kernel's em1, a PRO/1000 port
// whose controller model has a TAP into a network namespace as its cable:
// every frame crosses the driver's rings and the model's DMA. Linux
// resolves the kernel's address by ARP and pings it, with echoes of 4000
// bytes too, which both sides fragment and reassemble.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "inet_node.h"
#include "linux_peer.h"

namespace emlinux {

constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x81, 0x26, 0x01};
const char kOwn[] = "10.81.6.1", kLinux[] = "10.81.6.2";

class em_linux : public ::testing::Test {
 protected:
  em_linux() : ns_("hvem_" + std::to_string(getpid())), tap_("hve" + std::to_string(getpid())) {}
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"ping"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    int fd = -1;
    std::string e = peer_.add_tap(ns_, tap_, std::string(kLinux) + "/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    inetnode::port p{fd, {}};
    memcpy(p.mac, kPortMac, 6);
    ASSERT_EQ(node_.boot({p}), "");
    ASSERT_EQ(node_.cmd(std::string("cfg em1 65 ") + kOwn + " 24 0")["err"], "0") << node_.console();
  }
  // Pings until one answer comes (the driver reports the link on its
  // once-a-second timer), at most about ten seconds.
  bool first_answer() {
    for (int i = 0; i < 5; i++)
      if (peer_.run(ns_, std::string("ping -c 1 -W 2 ") + kOwn + " >/dev/null 2>&1") == 0) return true;
    return false;
  }

  std::string ns_, tap_;
  linuxpeer::peer peer_;
  inetnode::node node_;
};

TEST_F(em_linux, LinuxPingsTheKernelThroughThePort) {
  EXPECT_NE(node_.console().find("em1: bus=0, device=4, func=0, Ethernet address 02:00:00:81:26:01"),
            std::string::npos)
      << node_.console();
  ASSERT_TRUE(first_answer()) << node_.console();

  std::string out;
  EXPECT_EQ(peer_.run(ns_, std::string("ping -c 3 -i 0.2 -W 2 ") + kOwn + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("3 received"), std::string::npos) << out;
  EXPECT_EQ(peer_.run(ns_, std::string("ping -c 3 -i 0.2 -W 2 -s 4000 ") + kOwn + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("3 received"), std::string::npos) << out;
  EXPECT_NE(out.find("4008 bytes from"), std::string::npos) << "whole replies, reassembled\n" << out;

  // The kernel learnt Linux's address from the wire.
  std::string linux_mac;
  (void)peer_.run(ns_, "cat /sys/class/net/" + tap_ + "/address", &linux_mac);
  while (!linux_mac.empty() && (linux_mac.back() == '\n' || linux_mac.back() == ' ')) linux_mac.pop_back();
  inetnode::answer a = node_.cmd(std::string("arp ") + kLinux);
  EXPECT_EQ(a["err"], "0");
  EXPECT_EQ(a["mac"], linux_mac) << node_.console();
}

}  // namespace emlinux
