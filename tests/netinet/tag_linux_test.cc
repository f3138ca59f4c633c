// Label switching of a booted kernel between two Linux namespaces. The
// host's Linux switches no labels, so a scapy peer (tag_scapy_peer.py) in
// the first namespace sends the labelled frames and reads the labelled
// ones coming back; Linux in the second answers what the router pops, and
// tshark on either side reads the label stacks as they cross the wire.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "linux_ports.h"

namespace {

using linuxports::has;
using linuxports::linux_ports;

constexpr unsigned kPop = 5000, kSwapIn = 6000, kSwapOut = 6001, kBack = 7000;
constexpr unsigned kTtlExpired = 10, kPop2 = 8;  // words of net.tag's statistics
constexpr unsigned kBack6 = 7006, kIpv6ExplicitNull = 2;
// The labelled side's IPv6 source beyond the first namespace, the second
// namespace's address.
const char *const kFar6 = "2001:db8:99::5", *const kLinux6 = "2001:db8:82:2::2";

class tag_linux : public linux_ports {
 protected:
  tag_linux() : linux_ports(2, {"tshark", "ping"}) {}

  void SetUp() override {
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    py_ = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    int st = -1;
    const std::string probe = in_ns(0, py_ + " -c 'import scapy.contrib.mpls'", &st);
    if (st != 0) GTEST_SKIP() << "the labelled peer needs python3-scapy with its MPLS layer: " << probe;
    // The second namespace answers the first one's labelled side through
    // the router.
    ASSERT_EQ(in_ns(1, "ip route add 10.99.0.0/24 via " + own_addr(1)), "");
    learn_neighbours();
    int ok = -1;
    const std::string out = in_ns(1, "ping -c 1 -W 2 " + own_addr(1), &ok);
    ASSERT_EQ(ok, 0) << out << node_.console();
    ASSERT_EQ(node_.cmd("mpls em1")["err"], "0") << node_.console();
    ASSERT_EQ(node_.cmd("mpls em2")["err"], "0") << node_.console();
    // Pops and swaps towards the second namespace, pushes back to the first.
    ASSERT_EQ(node_.cmd("lsp " + std::to_string(kPop) + " pop 0 " + linux_addr(1))["err"], "0") << node_.console();
    ASSERT_EQ(node_.cmd("lsp " + std::to_string(kSwapIn) + " swap " + std::to_string(kSwapOut) + " " + linux_addr(1))
                  ["err"],
              "0");
    ASSERT_EQ(node_.cmd("push 10.99.0.0 24 " + std::to_string(kBack) + " " + linux_addr(0))["err"], "0");
  }

  struct probe {
    unsigned label, exp, ttl, id, seq;
    bool v6 = false;  // from kFar6 to kLinux6, else from 10.99.0.5 to the second namespace
  };
  // Runs the peer with the probes; its output.
  std::string labelled_peer(const std::vector<probe> &probes, int seconds) {
    std::string json = "[";
    for (const probe &p : probes) {
      if (json.size() > 1) json += ",";
      json += "{\"label\":" + std::to_string(p.label) + ",\"exp\":" + std::to_string(p.exp) +
              ",\"ttl\":" + std::to_string(p.ttl) + ",\"src\":\"" + (p.v6 ? kFar6 : "10.99.0.5") +
              "\",\"dst\":\"" + (p.v6 ? kLinux6 : linux_addr(1)) + "\",\"id\":" + std::to_string(p.id) +
              ",\"seq\":" + std::to_string(p.seq) + ",\"v6\":" + (p.v6 ? "true" : "false") + "}";
    }
    json += "]";
    return in_ns(0, "timeout 60 " + py_ + " " HALVERN_SOURCE_DIR "/tests/netinet/tag_scapy_peer.py " +
                        inetnode::mac_text(linuxports::kMacA) + " " + tap_[0] + " '" + json + "' " +
                        std::to_string(seconds));
  }
  long tag_word(unsigned n) { return atol(node_.cmd("tagstat")["w" + std::to_string(n)].c_str()); }
  // The label statistics in a line, for a failure's message.
  std::string stats() {
    inetnode::answer a = node_.cmd("tagstat");
    std::string s = "net.tag statistics:";
    for (unsigned i = 0; i < 14; i++) s += " " + a["w" + std::to_string(i)];
    return s;
  }

  std::string py_;
};

// Popped pings reach Linux as IPv4 and its replies come back under the
// pushed label; a swapped one leaves with the new label, its EXP kept and
// its TTL one lower.
TEST_F(tag_linux, PoppedPingsAreAnsweredThroughAPushAndASwapCarriesTheNewLabel) {
  ASSERT_EQ(peer_.capture_start(ns_[1], tap_[1]), "");
  const std::string out =
      labelled_peer({{kPop, 0, 64, 0x4242, 1}, {kPop, 0, 64, 0x4242, 2}, {kPop, 0, 64, 0x4242, 3},
                     {kSwapIn, 5, 10, 0x4343, 1}},
                    3);
  peer_.capture_stop();
  EXPECT_TRUE(has(out, "done")) << out;
  // label | EXP | bottom | TTL as the second namespace saw the swapped frame
  EXPECT_EQ(peer_.capture_fields({"mpls.label", "mpls.exp", "mpls.bottom", "mpls.ttl"}, "mpls"),
            (std::vector<std::string>{std::to_string(kSwapOut) + "|5|1|9"}))
      << stats();
  EXPECT_EQ(peer_.capture_fields({"icmp.seq"}, "!mpls && icmp.type == 8 && icmp.ident == 0x4242 && "
                                               "ip.src == 10.99.0.5"),
            (std::vector<std::string>{"1", "2", "3"}))
      << "the popped requests reach Linux as IPv4";
  for (int seq = 1; seq <= 3; seq++) {
    // got label EXP bottom TTL source destination type code id seq
    const std::string want = "got " + std::to_string(kBack) + " ";
    const std::string tail = " 1 63 " + linux_addr(1) + " 10.99.0.5 0 0 16962 " + std::to_string(seq);
    bool found = false;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
      found = found || (l.rfind(want, 0) == 0 && has(l, tail));
    EXPECT_TRUE(found) << "the reply " << seq << " under the pushed label\n" << out;
  }
}

// A labelled ping whose label TTL is 1 gets time exceeded, sent back under
// the pushed label, its extension quoting the received stack.
TEST_F(tag_linux, AnExpiredLabelGetsTimeExceededWithTheReceivedStack) {
  const long expired = tag_word(kTtlExpired);
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  const std::string out = labelled_peer({{kPop, 2, 1, 0x4444, 7}}, 2);
  peer_.capture_stop();
  EXPECT_EQ(tag_word(kTtlExpired), expired + 1);
  EXPECT_TRUE(has(out, "got " + std::to_string(kBack) + " ")) << out;
  EXPECT_TRUE(has(out, " 10.99.0.5 11 0 17476 7")) << out;
  // type | code (the error's, then the quoted echo's) | extension checksum
  // status | class | label | EXP | S | TTL
  EXPECT_EQ(peer_.capture_fields({"icmp.type", "icmp.code", "icmp.ext.checksum.status", "icmp.ext.class",
                                  "icmp.mpls.label", "icmp.mpls.exp", "icmp.mpls.s", "icmp.mpls.ttl"},
                                 "icmp.type == 11"),
            (std::vector<std::string>{"11,8|0,0|1|1|" + std::to_string(kPop) + "|2|1|1"}))
      << node_.console();
}

// An IPv6 echo under the IPv6 explicit-null label is popped, forwarded to
// Linux one hop lower, and Linux's reply comes back under the label an IPv6
// route pushes.
TEST_F(tag_linux, AnIpv6PingUnderExplicitNullIsAnsweredThroughAnIpv6Push) {
  // The addresses are the test's own: no duplicate detection. Memberships
  // are the daemons' to make: the kernel takes Linux's solicitations.
  ASSERT_EQ(node_.cmd("set net.inet6.ip6.dad_count 0")["err"], "0");
  for (int i = 0; i < 2; i++) {
    const std::string n = std::to_string(i + 1);
    ASSERT_EQ(node_.cmd("eth6 em" + n + " 2001:db8:82:" + n + "::1")["err"], "0") << node_.console();
    ASSERT_EQ(node_.cmd("join6 " + std::to_string(65 + i) + " ff02::1:ff00:1")["err"], "0") << node_.console();
  }
  ASSERT_EQ(in_ns(0, "ip -6 addr add 2001:db8:82:1::2/64 dev " + tap_[0] + " nodad"), "");
  ASSERT_EQ(in_ns(1, "ip -6 addr add " + std::string(kLinux6) + "/64 dev " + tap_[1] + " nodad"), "");
  ASSERT_EQ(in_ns(1, "ip -6 route add 2001:db8:99::/64 via 2001:db8:82:2::1"), "");
  int st = -1;
  for (int i = 0; i < 2; i++) {
    const std::string out = in_ns(i, "ping -6 -c 1 -W 3 2001:db8:82:" + std::to_string(i + 1) + "::1", &st);
    ASSERT_EQ(st, 0) << out << node_.console();
  }
  ASSERT_EQ(node_.cmd("push6 2001:db8:99:: 64 " + std::to_string(kBack6) + " 2001:db8:82:1::2")["err"], "0")
      << node_.console();
  const long popped = tag_word(kPop2);

  ASSERT_EQ(peer_.capture_start(ns_[1], tap_[1]), "");
  probe p{kIpv6ExplicitNull, 0, 64, 0x4646, 1};
  p.v6 = true;
  probe q = p;
  q.seq = 2;
  const std::string out = labelled_peer({p, q}, 3);
  peer_.capture_stop();
  EXPECT_EQ(tag_word(kPop2), popped + 2) << stats();
  // source | hop limit of the requests as Linux got them
  EXPECT_EQ(peer_.capture_fields({"ipv6.src", "ipv6.hlim", "icmpv6.echo.sequence_number"},
                                 "!mpls && icmpv6.type == 128"),
            (std::vector<std::string>{std::string(kFar6) + "|63|1", std::string(kFar6) + "|63|2"}))
      << out;
  for (int seq = 1; seq <= 2; seq++) {
    const std::string want = "got " + std::to_string(kBack6) + " 0 1 63 " + kLinux6 + " " + kFar6 + " 129 0 17990 " +
                             std::to_string(seq);
    EXPECT_TRUE(has(out, want)) << "the reply " << seq << " under the pushed label\n" << out;
  }
}

}  // namespace
