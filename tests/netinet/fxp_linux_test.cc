// IPv4 between the Linux stack and a booted kernel's fxp0, an 8255x
// management port whose controller model has a TAP into a network
// namespace as its cable: every frame crosses the command and receive
// units and the model's DMA. Linux resolves the kernel's address by ARP
// and pings it. Then the same through the ICH5 controller and the DX
// switch, whose management port is fxp0.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

// The ICH5 LAN controller behind the DX switch on a board of type 17, with
// the chipset's LPC bridge (PM block at 0x400, GPIO block at 0x500) whose
// lines the board's GPIO start-up drives before the switch's logic can be
// reached. The switch's management port (VLAN 3 between controller and
// switch) is fxp0, its front cable the TAP; the port is given its address
// after boot through hw.re.vorline_fxp_macaddr, as the platform's daemon
// does. Linux, which has no VLANs here, answers only untagged frames.
class fxp_ich5_linux : public fxp_linux {
 protected:
  void boot_ich5() {
    std::string missing = linuxpeer::peer::probe({"ping", "ip"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    int fd = -1;
    std::string e = peer_.add_tap(ns_, tap_, std::string(kLinux) + "/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    inetnode::port p{fd, {}};
    memcpy(p.mac, kPortMac, 6);
    ASSERT_EQ(node_.boot({p}, {"enable_management_port=1"},
                         {{"re.profile", "17"},
                          {"pci.dev.1", "0:8.0 8086:1051 020000 pin=A mem=0x10:mem:0x1000 io=0x14:0x0:64 cmd=7"},
                          {"pci.dev.2", "0:31.0 8086:24d0 060100 cfg=0x40:0x01 cfg=0x41:0x04 cfg=0x58:0x01 cfg=0x59:0x05"},
                          {"dx", "1"},
                          {"dx.wire.2", "1"}},
                         {}, true),
              "");
    // Device index 1 (fxp0) in host order, then the address.
    std::string record = "0100";
    for (uint8_t b : kPortMac) {
      char two[3];
      snprintf(two, sizeof two, "%02x", b);
      record += two;
    }
    ASSERT_EQ(node_.cmd("bytes hw.re.vorline_fxp_macaddr " + record)["err"], "0") << node_.console();
    ASSERT_EQ(node_.cmd(std::string("cfg fxp0 66 ") + kOwn + " 24 0")["err"], "0") << node_.console();
  }
};

TEST_F(fxp_ich5_linux, LinuxPingsTheKernelThroughTheSwitchsManagementPort) {
  boot_ich5();
  if (IsSkipped()) return;
  EXPECT_NE(node_.console().find("ich0: <Intel 82562ET (ICH5/ICH5R) Pro/100 VE Ethernet>"), std::string::npos)
      << node_.console();
  ASSERT_TRUE(first_answer()) << node_.console();
  std::string out;
  EXPECT_EQ(peer_.run(ns_, std::string("ping -c 3 -i 0.2 -W 2 ") + kOwn + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("3 received"), std::string::npos) << out;
  // Linux learnt the port's own address, the one given after boot.
  std::string neigh;
  (void)peer_.run(ns_, std::string("ip neigh show ") + kOwn + " 2>&1", &neigh);
  EXPECT_NE(neigh.find("lladdr " + inetnode::mac_text(kPortMac)), std::string::npos) << neigh;
}

}  // namespace fxplinux
