// IPv4 between the Linux stack and a booted kernel's fxp0, a Yukon
// management port behind a PCI-PCI bridge at bus 2, slot 2, whose model
// has a TAP into a network namespace as its cable: every frame crosses the
// receive and transmit rings, the status list and the model's DMA. Linux
// resolves the kernel's address by ARP and pings it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "inet_node.h"
#include "linux_peer.h"

namespace yklinux {

constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x81, 0x27, 0x0b};
const char kOwn[] = "10.81.11.1", kLinux[] = "10.81.11.2";

class yk_linux : public ::testing::Test {
 protected:
  yk_linux() : ns_("hvyk_" + std::to_string(getpid())), tap_("hvy" + std::to_string(getpid())) {}
  void boot() {
    std::string missing = linuxpeer::peer::probe({"ping"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    int fd = -1;
    std::string e = peer_.add_tap(ns_, tap_, std::string(kLinux) + "/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    inetnode::port p{fd, {}};
    memcpy(p.mac, kPortMac, 6);
    ASSERT_EQ(node_.boot({p}, {"enable_management_port=1"},
                         {{"pci.dev.1", "0:9.0 8086:244e 060400 secbus=2"},
                          {"pci.dev.2", "2:2.0 11ab:4362 020000 pin=A mem=0x10:mem:0x4000 cmd=6"},
                          {"yk.2:2.0.wire.0", "1"}},
                         {}, true),
              "");
    ASSERT_EQ(node_.cmd(std::string("cfg fxp0 66 ") + kOwn + " 24 0")["err"], "0") << node_.console();
  }
  // Pings until one answer comes (Linux resolves the address first), at
  // most about ten seconds.
  bool first_answer() {
    for (int i = 0; i < 5; i++)
      if (peer_.run(ns_, std::string("ping -c 1 -W 2 ") + kOwn + " >/dev/null 2>&1") == 0) return true;
    return false;
  }
  void pings() {
    ASSERT_TRUE(first_answer()) << node_.console();
    std::string out;
    EXPECT_EQ(peer_.run(ns_, std::string("ping -c 3 -i 0.2 -W 2 ") + kOwn + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("3 received"), std::string::npos) << out;
  }

  std::string ns_, tap_;
  linuxpeer::peer peer_;
  inetnode::node node_;
};

TEST_F(yk_linux, LinuxPingsTheKernelThroughAYukon) {
  boot();
  if (IsSkipped()) return;
  pings();
}

}  // namespace yklinux
