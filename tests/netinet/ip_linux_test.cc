// IPv4 and ICMP of a booted kernel against the Linux stack: Linux pings
// the kernel over a TAP device (plain, large, broadcast, with record
// route), and forwards through it between two namespaces, each behind a
// port of its own, meeting time exceeded, reject and prohibit routes and a
// smaller MTU on the way. tshark in the namespaces shows what crossed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linux_ports.h"

namespace {

using linuxports::has;
using linuxports::kMacA;
using linuxports::linux_ports;

constexpr int kIcmpIn = 49;  // word of the echo replies received in net.inet.icmp.stats

class ip_linux : public linux_ports {
 protected:
  ip_linux() : linux_ports(1, {"tshark", "ping", "tracepath"}) {}
};

TEST_F(ip_linux, PingsAreAnsweredWithTheirIdentifierSequenceAndData) {
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  int st = 0;
  std::string out = in_ns(0, "ping -c 3 -i 0.2 -W 2 -p a5c3 10.81.1.1", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_TRUE(has(out, "3 packets transmitted, 3 received")) << out;
  EXPECT_FALSE(has(out, "wrong data")) << out;
  std::vector<std::string> requests = peer_.capture_fields({"icmp.ident", "icmp.seq", "data.data"}, "icmp.type == 8");
  std::vector<std::string> replies = peer_.capture_fields({"icmp.ident", "icmp.seq", "data.data"}, "icmp.type == 0");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(replies, requests) << "identifier, sequence and data kept";
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

TEST_F(ip_linux, LargePingsTravelAsFragmentsBothWays) {
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  int st = 0;
  std::string out = in_ns(0, "ping -c 1 -W 3 -s 4000 10.81.1.1", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_TRUE(has(out, "4008 bytes from 10.81.1.1")) << out;
  // The kernel's reply in three fragments, each at its offset (tshark
  // gives it in 8-byte units: 0, 1480 and 2960 bytes).
  std::vector<std::string> frags = peer_.capture_fields(
      {"ip.frag_offset", "ip.flags.mf", "ip.len"},
      "eth.src == " + inetnode::mac_text(kMacA) + " && ip.src == 10.81.1.1");
  EXPECT_EQ(frags, (std::vector<std::string>{"0|1|1500", "185|1|1500", "370|0|1068"}));
  // The kernel's own large echo request: Linux's fragmented reply is put
  // back together and counted as an echo reply.
  long before = icmp_word(kIcmpIn);
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  EXPECT_EQ(node_.cmd("echo 10.81.1.1 10.81.1.2 4028 77 1")["err"], "0");
  long after = before;
  for (int i = 0; i < 100 && after == before; i++) {
    usleep(20 * 1000);
    after = icmp_word(kIcmpIn);
  }
  EXPECT_EQ(after, before + 1);
  std::vector<std::string> out_frags =
      peer_.capture_fields({"ip.frag_offset", "ip.flags.mf"}, "ip.src == 10.81.1.1 && ip.dst == 10.81.1.2");
  EXPECT_EQ(out_frags, (std::vector<std::string>{"0|1", "185|1", "370|0"}));
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

TEST_F(ip_linux, BroadcastPingsAreAnsweredOnlyWhenBmcastechoIsSet) {
  const struct {
    int bmcastecho;
    const char *received;
  } cases[] = {{1, "2 received"}, {0, " 0 received"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bmcastecho);
    ASSERT_EQ(node_.cmd("set net.inet.icmp.bmcastecho " + std::to_string(c.bmcastecho))["err"], "0");
    std::string out = in_ns(0, "ping -b -c 2 -i 0.3 -W 1 10.81.1.255");
    EXPECT_TRUE(has(out, c.received)) << out;
  }
}

TEST_F(ip_linux, RecordRouteHoldsTheKernelsAddress) {
  int st = 0;
  std::string out = in_ns(0, "ping -R -c 1 -W 2 10.81.1.1", &st);
  EXPECT_EQ(st, 0) << out;
  size_t rr = out.find("RR:");
  ASSERT_NE(rr, std::string::npos) << out;
  EXPECT_TRUE(has(out.substr(rr), "10.81.1.1")) << out;
}

class icmp_linux : public linux_ports {
 protected:
  icmp_linux() : linux_ports(2, {"tshark", "ping", "tracepath"}) {}
  void SetUp() override {
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(node_.cmd("set net.inet.ip.forwarding 1")["err"], "0");
    ASSERT_EQ(node_.cmd("route reject 10.81.9.0 24")["err"], "0");
    ASSERT_EQ(node_.cmd("route deny 10.81.8.0 24")["err"], "0");
    for (const char *net : {"10.81.2.0/24", "10.81.8.0/24", "10.81.9.0/24"}) {
      std::string out = in_ns(0, std::string("ip route add ") + net + " via 10.81.1.1");
      ASSERT_EQ(out, "") << net;
    }
    ASSERT_EQ(in_ns(1, "ip route add default via 10.81.2.1"), "");
  }
};

TEST_F(icmp_linux, TheKernelForwardsBetweenTwoNamespacesOneHopLower) {
  ASSERT_EQ(peer_.capture_start(ns_[1], tap_[1]), "");
  int st = 0;
  std::string out = in_ns(0, "ping -c 2 -i 0.3 -W 2 -t 64 10.81.2.2", &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::string> seen = peer_.capture_fields({"ip.ttl"}, "icmp.type == 8 && ip.src == 10.81.1.2");
  EXPECT_EQ(seen, (std::vector<std::string>{"63", "63"}));
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
  out = in_ns(0, "tracepath -n -m 4 10.81.2.2");
  EXPECT_TRUE(has(out, "10.81.1.1")) << out;
  EXPECT_TRUE(has(out, "10.81.2.2")) << out;
}

TEST_F(icmp_linux, ErrorsComeBackFromTheKernel) {
  const struct {
    const char *ping;
    const char *reply;
  } cases[] = {
      {"ping -c 1 -W 2 -t 1 10.81.2.2", "From 10.81.1.1 icmp_seq=1 Time to live exceeded"},
      {"ping -c 1 -W 2 10.81.9.1", "From 10.81.1.1 icmp_seq=1 Destination Host Unreachable"},
      {"ping -c 1 -W 2 10.81.8.1", "From 10.81.1.1 icmp_seq=1 Packet filtered"},
      {"ping -c 1 -W 2 -M do -s 1472 10.81.2.2", "Frag needed and DF set (mtu = 1400)"},
  };
  for (const auto &c : cases) {
    std::string out = in_ns(0, c.ping);
    EXPECT_TRUE(has(out, c.reply)) << c.ping << ": " << out;
  }
}

}  // namespace
