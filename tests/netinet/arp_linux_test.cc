// ARP of a booted kernel against the Linux stack: the kernel's em1 faces a
// network namespace over a TAP device. Linux's arping asks for the
// kernel's address and announces its own and the kernel's; the kernel
// resolves Linux's address for packets it holds meanwhile, and asks a
// silent address a bounded number of times. tshark, capturing in the
// namespace, decodes every frame the kernel sent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "inet_node.h"
#include "linux_peer.h"

namespace {

constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x81, 0x01, 0x01};
const char kOwn[] = "10.81.0.1", kLinux[] = "10.81.0.2", kSilent[] = "10.81.0.99";

int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

class arp_linux : public ::testing::Test {
 protected:
  arp_linux() : ns_("hvarp_" + std::to_string(getpid())), tap_("hva" + std::to_string(getpid())) {}
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"tshark", "arping"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    int fd = -1;
    std::string e = peer_.add_tap(ns_, tap_, std::string(kLinux) + "/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    inetnode::port p{fd, {}};
    memcpy(p.mac, kPortMac, 6);
    ASSERT_EQ(node_.boot({p}), "");
    ASSERT_EQ(node_.cmd(std::string("cfg em1 65 ") + kOwn + " 24 0")["err"], "0") << node_.console();
  }
  std::string linux_mac() {
    std::string out;
    (void)peer_.run(ns_, "cat /sys/class/net/" + tap_ + "/address", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::vector<std::string> kernel_frames_with_warnings() { return peer_.capture_expert(); }

  std::string ns_, tap_;
  linuxpeer::peer peer_;
  inetnode::node node_;
};

TEST_F(arp_linux, ArpingGetsThreeRepliesWithThePortsMac) {
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  std::string out;
  EXPECT_EQ(peer_.run(ns_, "arping -c 3 -w 6 -I " + tap_ + " " + kOwn, &out), 0) << out;
  EXPECT_EQ(count_of(out, std::string("reply from ") + kOwn + " [" + inetnode::mac_text(kPortMac) + "]"), 3)
      << out;
  std::vector<std::string> replies =
      peer_.capture_fields({"eth.src", "arp.src.hw_mac", "arp.src.proto_ipv4", "arp.dst.proto_ipv4"},
                           "arp.opcode == 2");
  ASSERT_EQ(replies.size(), 3u) << ::testing::PrintToString(replies);
  const std::string mac = inetnode::mac_text(kPortMac);
  for (const std::string &r : replies) EXPECT_EQ(r, mac + "|" + mac + "|" + kOwn + "|" + kLinux);
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

TEST_F(arp_linux, HeldPacketsGoOutInOrderOnceLinuxAnswersTheOneRequest) {
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  EXPECT_EQ(node_.cmd(std::string("udp ") + kOwn + " " + kLinux + " 3 64")["err"], "0");
  // Linux answers the request; the entry resolves to its MAC.
  std::string mac;
  for (int i = 0; i < 100 && mac.empty(); i++) {
    mac = node_.cmd(std::string("arp ") + kLinux)["mac"];
    if (mac.empty()) usleep(20 * 1000);
  }
  EXPECT_EQ(mac, linux_mac());
  std::vector<std::string> requests =
      peer_.capture_fields({"eth.src", "arp.dst.proto_ipv4"}, "arp.opcode == 1 && arp.src.proto_ipv4 == 10.81.0.1");
  EXPECT_EQ(requests, std::vector<std::string>{inetnode::mac_text(kPortMac) + "|" + kLinux});
  std::vector<std::string> udp = peer_.capture_fields({"eth.dst", "ip.dst", "data.data"}, "udp.dstport == 9 && !icmp");
  ASSERT_EQ(udp.size(), 3u) << ::testing::PrintToString(udp);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(udp[i].substr(0, udp[i].find('|', 18)), linux_mac() + "|" + kLinux);
    // The payload starts with the datagram's number.
    EXPECT_EQ(udp[i].substr(udp[i].rfind('|') + 1, 4), "000" + std::to_string(i + 1));
  }
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

TEST_F(arp_linux, LinuxAnnouncementsUpdateTheEntryAndAClaimOnOurAddressIsLogged) {
  // Learn Linux's entry first.
  EXPECT_EQ(node_.cmd(std::string("udp ") + kOwn + " " + kLinux + " 1 64")["err"], "0");
  std::string mac;
  for (int i = 0; i < 100 && mac.empty(); i++) {
    mac = node_.cmd(std::string("arp ") + kLinux)["mac"];
    if (mac.empty()) usleep(20 * 1000);
  }
  ASSERT_EQ(mac, linux_mac());
  const std::string first = mac;
  // Linux's port takes another MAC and announces it.
  const std::string moved = "02:00:00:81:02:02";
  std::string out;
  ASSERT_EQ(peer_.run(ns_, "ip link set " + tap_ + " address " + moved, &out), 0) << out;
  size_t from = node_.console().size();
  (void)peer_.run(ns_, "arping -U -c 1 -w 2 -I " + tap_ + " " + kLinux, &out);
  for (int i = 0; i < 100 && mac != moved; i++) {
    mac = node_.cmd(std::string("arp ") + kLinux)["mac"];
    if (mac != moved) usleep(20 * 1000);
  }
  EXPECT_EQ(mac, moved) << out;
  EXPECT_TRUE(node_.wait_console(
      "KERN_ARP_ADDR_CHANGE: arp info overwritten for 10.81.0.2 from " + first + " to " + moved, from, 2000))
      << node_.console().substr(from);
  // Linux claims the kernel's address.
  from = node_.console().size();
  (void)peer_.run(ns_, "sysctl -qw net.ipv4.ip_nonlocal_bind=1; arping -U -c 1 -w 2 -I " + tap_ + " -s " + kOwn +
                           " " + kOwn,
                  &out);
  EXPECT_TRUE(node_.wait_console("KERN_ARP_DUPLICATE_ADDR: duplicate IP address 10.81.0.1! sent from address: " + moved +
                                     " (error count = 1)",
                                 from, 3000))
      << out << node_.console().substr(from);
}

TEST_F(arp_linux, ASilentAddressGetsExactlyFiveRequestsSpacedByTheRetryTime) {
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  // The kernel's clock beside the host's: on a busy host its ticks come
  // late, and its timers with them, by what the ticks fall behind.
  auto kernel_seconds = [&] {
    inetnode::answer a = node_.cmd("ticks");
    return atof(a["ticks"].c_str()) / atof(a["hz"].c_str());
  };
  auto host_seconds = [] {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const double k0 = kernel_seconds(), h0 = host_seconds();
  EXPECT_EQ(node_.cmd(std::string("udp ") + kOwn + " " + kSilent + " 1 64")["err"], "0");
  // Five requests 0.6-0.9 s apart, then the entry goes (3.0-4.5 s).
  sleep(6);
  const double behind = (host_seconds() - h0) - (kernel_seconds() - k0);
  std::vector<std::string> times =
      peer_.capture_fields({"frame.time_relative"}, std::string("arp.opcode == 1 && arp.dst.proto_ipv4 == ") + kSilent);
  ASSERT_EQ(times.size(), 5u) << ::testing::PrintToString(times);
  double spread = 0;
  for (size_t i = 1; i < times.size(); i++) {
    double gap = atof(times[i].c_str()) - atof(times[i - 1].c_str());
    EXPECT_GE(gap, 0.58) << i << ": never early";
    spread += gap;
  }
  EXPECT_LE(spread, 4 * 0.92 + (behind > 0 ? behind : 0)) << "late only by what the clock fell behind";
  EXPECT_EQ(node_.cmd(std::string("arp ") + kSilent)["err"], "2") << "the unresolved entry is gone";
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

}  // namespace
