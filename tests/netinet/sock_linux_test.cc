// IPv4 sockets of a booted kernel against the Linux stack: init makes UDP,
// raw ICMP and header-included raw sockets with the system calls
// (inet_node.h's "u" commands) while socat, ping and tshark work in the
// namespace behind the port: datagrams both ways, a closed port's silence,
// a multicast membership's reports and group traffic, pings from a raw
// socket and a datagram with the program's own header.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "linux_ports.h"

namespace {

using linuxports::has;
using linuxports::linux_ports;

constexpr int kNoPort = 5;  // word of the datagrams for no socket in net.inet.udp.stats

class sock_linux : public linux_ports {
 protected:
  sock_linux() : linux_ports(1, {"tshark", "socat", "ping"}) {}

  // A socket of the kernel's program; its descriptor.
  std::string socket_of(const std::string &kind) {
    inetnode::answer a = node_.cmd("usock " + kind);
    EXPECT_EQ(a["err"], "0") << node_.console();
    return a["fd"];
  }
  std::string bound_udp(unsigned port, const std::string &addr = "10.81.1.1") {
    std::string fd = socket_of("udp");
    EXPECT_EQ(node_.cmd("ubind " + fd + " " + addr + " " + std::to_string(port))["err"], "0");
    return fd;
  }
  long udp_word(int n) { return atol(node_.cmd("word net.inet.udp.stats " + std::to_string(n))["value"].c_str()); }
  // Whether a UDP socket of the namespace listens on the port (within 10 s).
  bool listening(unsigned port) {
    for (int i = 0; i < 100; i++) {
      std::string out = in_ns(0, "ss -Hlun 'sport = :" + std::to_string(port) + "'");
      if (has(out, ":" + std::to_string(port))) return true;
      usleep(100 * 1000);
    }
    return false;
  }
  // A command left running in the namespace; its output once it ends.
  std::future<std::string> in_background(const std::string &cmd) {
    return std::async(std::launch::async, [this, cmd] { return in_ns(0, cmd); });
  }
};

using udp_linux = sock_linux;
using rawip_linux = sock_linux;
using igmp_linux = sock_linux;

TEST_F(udp_linux, DatagramsOfEverySizeComeBackFromSocatWithTheirBytes) {
  // socat echoes each datagram it gets; the program sends 1,000 of 1-1472
  // bytes and one of 4000 (fragments both ways), each awaited back.
  std::future<std::string> echo = in_background("timeout 60 socat -b 8192 UDP-LISTEN:7777 PIPE");
  ASSERT_TRUE(listening(7777)) << echo.get();
  std::string fd = bound_udp(5555);
  inetnode::answer a = node_.cmd("uxchg " + fd + " 10.81.1.2 7777 1000 1472 4000", 60000);
  EXPECT_EQ(a["err"], "0") << node_.console();
  EXPECT_EQ(a["equal"], "1001") << "the first unequal one: " << a["first_bad"] << " (" << a["bad_len"] << " bytes)";
  end_in_ns(0, "socat");
  echo.wait();
}

TEST_F(udp_linux, AClosedPortStaysSilentToARemoteSender) {
  // Port unreachable goes only to the router's own sources: socat hears
  // nothing back, and the kernel counts the datagram as for no port.
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  std::string fd = bound_udp(5555);  // the kernel listens elsewhere
  const long before = udp_word(kNoPort);
  std::string out = in_ns(0, "echo probe | timeout 20 socat -t 2 - UDP:10.81.1.1:9999");
  EXPECT_FALSE(has(out, "Connection refused")) << out;
  peer_.capture_stop();
  EXPECT_TRUE(peer_.capture_fields({"icmp.type"}, "icmp").empty());
  EXPECT_EQ(udp_word(kNoPort), before + 1);
}

TEST_F(igmp_linux, AMemberReportsReceivesTheGroupsDatagramsAndLeaves) {
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  std::string fd = bound_udp(5000, "0.0.0.0");
  ASSERT_EQ(node_.cmd("ujoin " + fd + " 239.1.1.1 10.81.1.1")["err"], "0");
  usleep(200 * 1000);
  for (int i = 0; i < 3; i++)
    (void)in_ns(0, "echo group-datagram | socat - UDP-DATAGRAM:239.1.1.1:5000,ip-multicast-if=10.81.1.2");
  inetnode::answer got = node_.cmd("urecv " + fd + " 3");
  EXPECT_EQ(got["got"], "3") << node_.console();
  EXPECT_EQ(got["data"], "group-datagram_");
  EXPECT_EQ(got["from"], "10.81.1.2");
  ASSERT_EQ(node_.cmd("uleave " + fd + " 239.1.1.1 10.81.1.1")["err"], "0");
  usleep(300 * 1000);
  peer_.capture_stop();
  // type | group | destination | TTL | option types
  std::vector<std::string> igmp =
      peer_.capture_fields({"igmp.type", "igmp.maddr", "ip.dst", "ip.ttl", "ip.opt.type"}, "igmp && ip.src == 10.81.1.1");
  ASSERT_GE(igmp.size(), 2u);
  EXPECT_TRUE(has(igmp.front(), "0x16|239.1.1.1|239.1.1.1|1|")) << igmp.front() << ": a version 2 report at once";
  EXPECT_TRUE(has(igmp.front(), "148")) << igmp.front() << ": with Router Alert";
  EXPECT_TRUE(has(igmp.back(), "0x17|239.1.1.1|224.0.0.2|1|")) << igmp.back() << ": the leave to the routers";
  EXPECT_TRUE(has(igmp.back(), "148")) << igmp.back();
}

TEST_F(rawip_linux, ARawIcmpSocketPingsLinuxAndReadsTheReplies) {
  std::string fd = socket_of("icmp");
  inetnode::answer a = node_.cmd("uping " + fd + " 10.81.1.2 3 4660", 20000);
  EXPECT_EQ(a["err"], "0");
  EXPECT_EQ(a["replies"], "3") << node_.console();
}

TEST_F(rawip_linux, AHeaderIncludedDatagramReachesLinuxWithItsOwnIdentification) {
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  std::future<std::string> sink = in_background("timeout 20 socat -u UDP-RECV:6666 -");
  ASSERT_TRUE(listening(6666)) << sink.get();
  std::string fd = socket_of("hdr");
  ASSERT_EQ(node_.cmd("uhdr " + fd + " 10.81.1.1 10.81.1.2 4951 6666")["err"], "0") << node_.console();
  usleep(300 * 1000);
  peer_.capture_stop();
  std::vector<std::string> udp = peer_.capture_fields({"ip.id", "ip.len", "udp.dstport"}, "udp && ip.src == 10.81.1.1");
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0], "0x1357|43|6666");
  end_in_ns(0, "socat");
  EXPECT_TRUE(has(sink.get(), "header included"));
}

}  // namespace
