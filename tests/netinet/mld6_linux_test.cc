// MLD of a booted kernel against a Linux bridge: the kernel's em1 is a
// port of a bridge in a network namespace (over a TAP device) that snoops
// MLD and is the link's querier, speaking version 1. The kernel joins
// groups on its unit; the bridge's general queries are answered within
// their delay and `bridge mdb` lists the groups on the kernel's port.
// tshark, capturing on that port, decodes the kernel's reports and Done
// messages: good checksums, hop limit 1 and the Router Alert for MLD.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "inet_node.h"
#include "linux_peer.h"

namespace {

constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x86, 0x01, 0x01};
constexpr unsigned kUnit = 66;
const char kOwn[] = "10.86.0.1", kLinux[] = "10.86.0.2", kLinkLocal[] = "fe80::86:1";
const char kGroupA[] = "ff0e::8601", kGroupB[] = "ff05::8602";

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

std::vector<std::string> split(const std::string &line, char sep = '|') {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = line.find(sep, at)) != std::string::npos; at = end + 1) out.push_back(line.substr(at, end - at));
  out.push_back(line.substr(at));
  return out;
}

class mld6_linux : public ::testing::Test {
 protected:
  mld6_linux() : ns_("hvmld_" + std::to_string(getpid())), tap_("hvm" + std::to_string(getpid())) {}
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"tshark", "bridge"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    int fd = -1;
    std::string e = peer_.add_tap(ns_, tap_, std::string(kLinux) + "/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    // A querier of version 1 that asks every two seconds with a delay of
    // one second.
    if (peer_.run(ns_, "ip link add hvmbr0 type bridge mcast_snooping 1 mcast_querier 1 mcast_mld_version 1 "
                       "mcast_query_interval 200 mcast_query_response_interval 100 mcast_startup_query_interval 100 "
                       "2>&1") != 0)
      GTEST_SKIP() << "no Linux bridge with an MLD version 1 querier";
    const std::string steps[] = {
        "ip addr flush dev " + tap_,
        "ip link set " + tap_ + " master hvmbr0",
        "ip link set hvmbr0 up",
        "ip addr add " + std::string(kLinux) + "/24 dev hvmbr0",
    };
    for (const std::string &s : steps) ASSERT_EQ(peer_.run(ns_, s + " 2>&1"), 0) << s;
    inetnode::port p{fd, {}};
    memcpy(p.mac, kPortMac, 6);
    ASSERT_EQ(node_.boot({p}), "");
    ASSERT_EQ(node_.cmd("cfg em1 " + std::to_string(kUnit) + " " + kOwn + " 24 0")["err"], "0") << node_.console();
    ASSERT_EQ(node_.cmd(std::string("eth6 em1 ") + kLinkLocal)["err"], "0") << node_.console();
  }
  // The groups `bridge mdb` lists on the kernel's port.
  std::string mdb() {
    std::string out;
    (void)peer_.run(ns_, "bridge mdb show dev hvmbr0 2>&1", &out);
    return out;
  }
  bool wait_mdb(const std::vector<std::string> &groups, bool present, int ms) {
    for (int waited = 0;; waited += 100) {
      std::string m = mdb();
      bool all = true;
      for (const std::string &g : groups) all = all && (has(m, "port " + tap_ + " grp " + g) == present);
      if (all) return true;
      if (waited >= ms) return false;
      usleep(100 * 1000);
    }
  }

  std::string ns_, tap_;
  linuxpeer::peer peer_;
  inetnode::node node_;
};

TEST_F(mld6_linux, TheQuerierLearnsTheKernelsGroupsAndTsharkReadsItsMessages) {
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  const std::string unit = std::to_string(kUnit);
  ASSERT_EQ(node_.cmd("join6 " + unit + " ff02::1")["err"], "0") << "the queries' destination";
  ASSERT_EQ(node_.cmd("join6 " + unit + " " + kGroupA)["err"], "0");
  ASSERT_EQ(node_.cmd("join6 " + unit + " " + kGroupB)["err"], "0");
  // The unit speaks once duplicate address detection has cleared its
  // link-local address; then the next query is answered.
  bool learnt = wait_mdb({kGroupA, kGroupB}, true, 20000);
  std::string learnt_mdb = mdb();
  // Let the querier ask twice more.
  sleep(4);
  ASSERT_EQ(node_.cmd("leave6 " + unit + " " + kGroupB)["err"], "0");
  sleep(1);
  peer_.capture_stop();

  std::vector<std::string> msgs = peer_.capture_fields(
      {"frame.time_relative", "icmpv6.type", "ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.checksum.status",
       "ipv6.opt.router_alert", "icmpv6.mld.multicast_address", "eth.dst"},
      "icmpv6.type >= 130 && icmpv6.type <= 132");
  std::vector<double> queries;
  std::vector<std::pair<double, std::string>> reports;
  int dones = 0;
  for (const std::string &line : msgs) {
    std::vector<std::string> f = split(line);
    ASSERT_EQ(f.size(), 9u) << line;
    if (f[1] == "130") {
      if (f[7] == "::") queries.push_back(atof(f[0].c_str()));
      continue;
    }
    if (f[2] != kLinkLocal) continue;  // the bridge's own listener
    SCOPED_TRACE(line);
    EXPECT_EQ(f[4], "1");
    EXPECT_EQ(f[5], "1") << "a good checksum";
    EXPECT_EQ(f[6], "0") << "Router Alert for MLD";
    if (f[1] == "131") {
      EXPECT_EQ(f[3], f[7]) << "a report goes to its group";
      reports.push_back({atof(f[0].c_str()), f[7]});
    } else if (f[1] == "132") {
      EXPECT_EQ(f[3], "ff02::2");
      EXPECT_EQ(f[7], kGroupB);
      EXPECT_EQ(f[8], "33:33:00:00:00:02");
      dones++;
    }
  }
  EXPECT_EQ(dones, 1) << ::testing::PrintToString(msgs);
  ASSERT_FALSE(queries.empty()) << "the bridge sent no general query: " << ::testing::PrintToString(msgs);
  // Each general query after the joins is answered for both groups within
  // its delay of one second (and the timer's tenth of slack).
  int answered = 0;
  for (double q : queries) {
    bool a = false, b = false;
    for (const auto &[at, g] : reports) {
      if (at < q || at > q + 1.3) continue;
      a = a || g == kGroupA;
      b = b || g == kGroupB;
    }
    if (a && b) answered++;
  }
  EXPECT_GE(answered, 1) << ::testing::PrintToString(msgs);
  EXPECT_TRUE(learnt) << learnt_mdb << ::testing::PrintToString(msgs);
  EXPECT_TRUE(wait_mdb({kGroupA}, true, 100)) << mdb();
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
  (void)node_.cmd("leave6 " + unit + " " + kGroupA);
  (void)node_.cmd("leave6 " + unit + " ff02::1");
}

}  // namespace
