// IPv4 between the Linux stack and a booted kernel's fxp0, an 8255x
// management port whose controller model has a TAP into a network
// namespace as its cable: every frame crosses the command and receive
// units and the model's DMA. Linux resolves the kernel's address by ARP
// and pings it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "inet_node.h"
#include "linux_peer.h"

namespace fxplinux {

constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x81, 0x27, 0x01};
const char kOwn[] = "10.81.7.1", kLinux[] = "10.81.7.2";

class fxp_linux : public ::testing::Test {
 protected:
  fxp_linux() : ns_("hvfx_" + std::to_string(getpid())), tap_("hvf" + std::to_string(getpid())) {}
  void boot(uint8_t revision) {
    std::string missing = linuxpeer::peer::probe({"ping"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    int fd = -1;
    std::string e = peer_.add_tap(ns_, tap_, std::string(kLinux) + "/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    inetnode::port p{fd, {}};
    memcpy(p.mac, kPortMac, 6);
    const std::string at = "0:8.0";
    ASSERT_EQ(node_.boot({p}, {},
                         {{"pci.dev.1", at + " 8086:1229 020000 pin=A cfg=8:" + std::to_string(revision) +
                                            " mem=0x10:mem:0x1000 io=0x14:0x0:64 cmd=7"},
                          {"fxp." + at + ".wire", "1"}},
                         {}, true),
              "");
    ASSERT_EQ(node_.cmd(std::string("cfg fxp0 66 ") + kOwn + " 24 0")["err"], "0") << node_.console();
  }
  // Pings until one answer comes (the port reports its link on its
  // once-a-second tick), at most about ten seconds.
  bool first_answer() {
    for (int i = 0; i < 5; i++)
      if (peer_.run(ns_, std::string("ping -c 1 -W 2 ") + kOwn + " >/dev/null 2>&1") == 0) return true;
    return false;
  }
  void pings() {
    EXPECT_NE(node_.console().find("fxp0: Ethernet address 02:00:00:81:27:01"), std::string::npos)
        << node_.console();
    ASSERT_TRUE(first_answer()) << node_.console();
    std::string out;
    EXPECT_EQ(peer_.run(ns_, std::string("ping -c 3 -i 0.2 -W 2 ") + kOwn + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("3 received"), std::string::npos) << out;
  }

  std::string ns_, tap_;
  linuxpeer::peer peer_;
  inetnode::node node_;
};

TEST_F(fxp_linux, LinuxPingsTheKernelThroughAn82559) {
  boot(8);
  if (IsSkipped()) return;
  pings();
}

TEST_F(fxp_linux, LinuxPingsTheKernelThroughAn82551) {
  boot(15);
  if (IsSkipped()) return;
  pings();
}

}  // namespace fxplinux
