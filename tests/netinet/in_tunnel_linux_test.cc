// IP-IP and GRE tunnels between two booted kernels: each kernel's frame
// port is a TAP device in one network namespace, whose Linux stack routes
// the outer IPv4 between the two TAPs' subnets (answering each kernel's
// ARP for the other's end) and counts what it forwarded (the host kernel
// has no tunnel devices, so the far endpoint is the other kernel). Each kernel's ping program reaches
// the other's tunnel address across the tunnel, both ways; tshark on the
// bridge decodes the outer packets (GRE with key and sequence number when
// configured, IP in IP) around the inner ICMP without a malformed packet
// or an expert warning, and 1,500-byte pings over the GRE family's 1,476
// bytes leave fragmented and come back. Multicast tunnels carry pings in
// GRE to a group of each kernel, as link broadcasts on the bridge, between
// their loopback addresses; for them a Linux bridge joins the two TAPs in
// one segment. ESP and AH carry UDP between sockets of the two kernels
// bound to mirrored SAs: only ESP or AH crosses the bridge, and what an SA
// of another key protects is dropped and counted by the receiver.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inet_node.h"
#include "linux_peer.h"
#include "crypto/esp_core.h"
#include "netkey/ah_core.h"
#include "netkey/ipsec_sadb.h"

namespace {

constexpr uint8_t kMacA[6] = {0x02, 0x00, 0x00, 0x83, 0x00, 0x01}, kMacB[6] = {0x02, 0x00, 0x00, 0x83, 0x00, 0x02};
constexpr const char *kSegA = "10.83.0.1", *kSegB = "10.83.0.2", *kRoutedB = "10.83.1.2";

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

class two_kernels : public ::testing::Test {
 protected:
  two_kernels()
      : ns_("hvtun_" + std::to_string(getpid())),
        ns_b_("hvtunb_" + std::to_string(getpid())),
        tap_a_("hvta" + std::to_string(getpid())),
        tap_b_("hvtb" + std::to_string(getpid())) {}
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"tshark"});
    if (!missing.empty()) GTEST_SKIP() << "the segment needs " << missing;
    int fa = -1, fb = -1;
    std::string e = peer_.add_tap(ns_, tap_a_, "10.83.0.11/24", 1500, &fa);
    if (!e.empty()) GTEST_SKIP() << "no TAP: " << e;
    e = peer_.add_tap(ns_b_, tap_b_, "10.83.0.12/24", 1500, &fb);
    if (!e.empty()) GTEST_SKIP() << "no TAP: " << e;
    // Both TAPs in one namespace, joined by a bridge that has the
    // namespace's address.
    if (peer_.run(ns_b_, "ip link set " + tap_b_ + " netns " + ns_ + " 2>&1") != 0)
      GTEST_SKIP() << "no TAP moved between namespaces";
    if (routed_) {
      // Each TAP a subnet of its own; each kernel takes the other's end as
      // on its link (a /16), and Linux answers for it and forwards.
      if (peer_.run(ns_, "sysctl -w net.ipv4.ip_forward=1 2>&1") != 0)
        GTEST_SKIP() << "no IPv4 forwarding in a namespace";
      const std::string steps[] = {
          "ip addr flush dev " + tap_a_,
          "ip addr add 10.83.0.3/24 dev " + tap_a_,
          "ip link set " + tap_b_ + " up",
          "ip addr add 10.83.1.3/24 dev " + tap_b_,
          "sysctl -w net.ipv4.conf." + tap_a_ + ".proxy_arp=1",
          "sysctl -w net.ipv4.conf." + tap_b_ + ".proxy_arp=1",
      };
      for (const std::string &s : steps) ASSERT_EQ(peer_.run(ns_, s + " 2>&1"), 0) << s;
      seg_b_ = kRoutedB;
      wire_ = tap_a_;
    } else {
      if (peer_.run(ns_, "ip link add hvbr0 type bridge 2>&1") != 0) GTEST_SKIP() << "no Linux bridge in a namespace";
      const std::string steps[] = {
          "ip addr flush dev " + tap_a_,      "ip link set " + tap_a_ + " master hvbr0",
          "ip link set " + tap_b_ + " master hvbr0", "ip link set " + tap_b_ + " up",
          "ip link set hvbr0 up",             "ip addr add 10.83.0.3/24 dev hvbr0",
      };
      for (const std::string &s : steps) ASSERT_EQ(peer_.run(ns_, s + " 2>&1"), 0) << s;
    }
    inetnode::port pa{fa, {}}, pb{fb, {}};
    memcpy(pa.mac, kMacA, 6);
    memcpy(pb.mac, kMacB, 6);
    ASSERT_EQ(a_.boot({pa}), "");
    ASSERT_EQ(b_.boot({pb}), "");
    const std::string plen = routed_ ? " 16 0" : " 24 0";
    ASSERT_EQ(a_.cmd("cfg em1 65 " + seg_a_ + plen)["err"], "0") << a_.console();
    ASSERT_EQ(b_.cmd("cfg em1 65 " + seg_b_ + plen)["err"], "0") << b_.console();
  }
  // The datagrams the namespace's IPv4 forwarded so far (its ForwDatagrams).
  long forwarded() {
    std::string out;
    if (peer_.run(ns_, "cat /proc/net/snmp", &out) != 0) return -1;
    std::vector<std::vector<std::string>> ip;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      at = end + 1;
      if (line.rfind("Ip: ", 0) != 0) continue;
      std::vector<std::string> words;
      size_t w = 4;
      while (w < line.size()) {
        size_t sp = line.find(' ', w);
        if (sp == std::string::npos) sp = line.size();
        words.push_back(line.substr(w, sp - w));
        w = sp + 1;
      }
      ip.push_back(words);
    }
    if (ip.size() < 2) return -1;
    for (size_t i = 0; i < ip[0].size() && i < ip[1].size(); i++)
      if (ip[0][i] == "ForwDatagrams") return std::stol(ip[1][i]);
    return -1;
  }
  // A tunnel of the kind between the kernels: 10.84.<n>.1 on A, .2 on B.
  void tunnel(const std::string &kind, int n, unsigned key, bool seq, bool csum = false) {
    const std::string net = "10.84." + std::to_string(n) + ".",
                      opts = std::to_string(key) + (seq ? " 1" : " 0") + (csum ? " 1" : " 0");
    const std::string index = std::to_string(80 + n);
    ASSERT_EQ(a_.cmd("tun " + kind + " " + index + " " + seg_a_ + " " + seg_b_ + " " + net + "1 " + net + "2 " + opts)["err"],
              "0")
        << a_.console();
    ASSERT_EQ(b_.cmd("tun " + kind + " " + index + " " + seg_b_ + " " + seg_a_ + " " + net + "2 " + net + "1 " + opts)["err"],
              "0")
        << b_.console();
  }
  // Echo replies the kernel's ping program got for `count` requests.
  static std::string ping(inetnode::node &k, const std::string &dst, int count, int id) {
    inetnode::answer s = k.cmd("usock icmp");
    if (s["err"] != "0") return "usock " + s["err"];
    inetnode::answer r = k.cmd("uping " + s["fd"] + " " + dst + " " + std::to_string(count) + " " + std::to_string(id),
                               20000);
    (void)k.cmd("uclose " + s["fd"]);
    return r["replies"];
  }

  std::string ns_, ns_b_, tap_a_, tap_b_;
  bool routed_ = false;  // set by the routed fixture's constructor
  std::string seg_a_ = kSegA, seg_b_ = kSegB, wire_ = "hvbr0";  // the kernels' ends; where tshark listens
  linuxpeer::peer peer_;
  inetnode::node a_, b_;
};

// The kernels on subnets of their own, the namespace routing between them.
class routed_kernels : public two_kernels {
 protected:
  routed_kernels() { routed_ = true; }
};
using in_ipip_two_kernels = routed_kernels;
using in_gre_two_kernels = routed_kernels;
using in_mt_two_kernels = two_kernels;

TEST_F(in_ipip_two_kernels, PingsCrossTheTunnelBothWaysAsIpInIp) {
  tunnel("ipip", 1, 0, false);
  const long before = forwarded();
  ASSERT_GE(before, 0) << "the namespace's IPv4 counters";
  ASSERT_EQ(peer_.capture_start(ns_, wire_), "");
  EXPECT_EQ(ping(a_, "10.84.1.2", 3, 101), "3") << a_.console() << b_.console();
  EXPECT_EQ(ping(b_, "10.84.1.1", 3, 102), "3") << a_.console() << b_.console();
  peer_.capture_stop();
  std::vector<std::string> outer =
      peer_.capture_fields({"ip.proto", "ip.src", "ip.dst", "icmp.type"}, "ip.proto == 4");
  int requests = 0, replies = 0;
  for (const std::string &f : outer) {
    EXPECT_TRUE(has(f, "4,1|")) << f;
    if (has(f, "|8")) requests++;
    if (has(f, "|0")) replies++;
  }
  EXPECT_EQ(requests, 6);
  EXPECT_EQ(replies, 6);
  EXPECT_GE(forwarded() - before, 12) << "Linux forwarded every outer packet";
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

TEST_F(in_gre_two_kernels, PingsCrossKeyedChecksummedAndPlainGreBetweenTheSameEndpoints) {
  // A unit's record holds one optional word: the key, or the checksum's.
  tunnel("gre", 2, 0x2a, true);
  tunnel("gre", 3, 0, false);
  tunnel("gre", 5, 0, true, true);
  const long before = forwarded();
  ASSERT_GE(before, 0) << "the namespace's IPv4 counters";
  ASSERT_EQ(peer_.capture_start(ns_, wire_), "");
  EXPECT_EQ(ping(a_, "10.84.2.2", 2, 201), "2") << a_.console() << b_.console();
  EXPECT_EQ(ping(b_, "10.84.2.1", 2, 202), "2") << a_.console() << b_.console();
  EXPECT_EQ(ping(a_, "10.84.3.2", 2, 203), "2") << a_.console() << b_.console();
  EXPECT_EQ(ping(a_, "10.84.5.2", 2, 204), "2") << a_.console() << b_.console();
  peer_.capture_stop();
  std::vector<std::string> keyed =
      peer_.capture_fields({"gre.key", "gre.sequence_number", "icmp.type"}, "gre && gre.key == 0x2a");
  std::vector<std::string> summed = peer_.capture_fields(
      {"gre.sequence_number", "gre.checksum.status", "icmp.type"}, "gre && gre.flags.checksum == 1");
  std::vector<std::string> plain = peer_.capture_fields({"gre.flags_and_version", "icmp.type"},
                                                        "gre && gre.flags_and_version == 0");
  EXPECT_EQ(keyed.size(), 8u);
  for (const std::string &f : keyed) EXPECT_FALSE(has(f, "0x0000002a||")) << "a sequence number: " << f;
  EXPECT_EQ(summed.size(), 4u);
  for (const std::string &f : summed) EXPECT_TRUE(has(f, "|1|")) << "a good checksum: " << f;
  EXPECT_EQ(plain.size(), 4u);
  for (const std::string &f : plain) EXPECT_TRUE(has(f, "0x0000|")) << "the RFC 2784 base header: " << f;
  EXPECT_GE(forwarded() - before, 16) << "Linux forwarded every outer packet";
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

TEST_F(in_gre_two_kernels, LongPingsOverTheGreFamilyFragmentAndReturn) {
  tunnel("gre", 4, 0, false);
  // Each kernel learns the other's MAC first: a neighbour being resolved
  // holds one packet, not both fragments.
  ASSERT_EQ(ping(a_, "10.84.4.2", 1, 300), "1") << a_.console() << b_.console();
  inetnode::answer s = a_.cmd("usock icmp");
  ASSERT_EQ(s["err"], "0");
  ASSERT_EQ(peer_.capture_start(ns_, wire_), "");
  // echo <src> <dst> <bytes> <id> <seq>: a 1,500-byte request from the
  // kernel itself; its reply comes back in fragments too.
  EXPECT_EQ(a_.cmd("echo 10.84.4.1 10.84.4.2 1500 301 1")["err"], "0") << a_.console();
  inetnode::answer r = a_.cmd("urecv " + s["fd"] + " 1", 5000);
  (void)a_.cmd("uclose " + s["fd"]);
  peer_.capture_stop();
  std::vector<std::string> frags = peer_.capture_fields({"ip.flags.mf"}, "gre");
  EXPECT_GE(frags.size(), 4u) << "two fragments each way";
  EXPECT_EQ(r["got"], "1") << a_.console() << b_.console();
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

// IPv6 over the same tunnels: each kernel's IPv6 family on its tunnel unit
// sends test datagrams to the other's, whose IPv6 input gets them from that
// unit, byte for byte as to length and addresses; the namespace routes only
// the outer IPv4, and tshark decodes the inner IPv6 as GRE protocol 0x86DD
// or as IPv4 protocol 41.
class in6_two_kernels : public routed_kernels {
 protected:
  // 2001:db8:<n>::1 on A, ::2 on B, on the tunnel unit 80 + n.
  void family6(int n) {
    const std::string index = std::to_string(80 + n), net = "2001:db8:" + std::to_string(n) + "::";
    ASSERT_EQ(a_.cmd("tun6 " + index + " " + net + "1 " + net + "2")["err"], "0") << a_.console();
    ASSERT_EQ(b_.cmd("tun6 " + index + " " + net + "2 " + net + "1")["err"], "0") << b_.console();
  }
  // Three datagrams of `bytes` from k to the other's ::<to>, and what the
  // other's IPv6 input got.
  static void carry(inetnode::node &from, inetnode::node &to, int n, int src, int dst, int bytes) {
    const std::string index = std::to_string(80 + n), net = "2001:db8:" + std::to_string(n) + "::";
    inetnode::answer before = to.cmd("rcvd6");
    for (int seq = 1; seq <= 3; seq++)
      ASSERT_EQ(from.cmd("send6 " + index + " " + net + std::to_string(src) + " " + net + std::to_string(dst) + " " +
                         std::to_string(bytes) + " " + std::to_string(seq))["err"],
                "0")
          << from.console();
    inetnode::answer got;
    for (int tries = 0; tries < 40; tries++) {
      got = to.cmd("rcvd6");
      if (std::stoi(got["got"]) >= std::stoi(before["got"]) + 3) break;
      usleep(50 * 1000);
    }
    EXPECT_EQ(std::stoi(got["got"]), std::stoi(before["got"]) + 3) << from.console() << to.console();
    EXPECT_EQ(got["rcvif"], index) << "the tunnel unit received it";
    EXPECT_EQ(got["len"], std::to_string(bytes));
    char want[40];
    snprintf(want, sizeof want, "20010db8%04x00000000000000000000", n);
    EXPECT_EQ(got["src"], std::string(want, 28) + "000" + std::to_string(src));
    EXPECT_EQ(got["dst"], std::string(want, 28) + "000" + std::to_string(dst));
  }
};
using in6_ipip_two_kernels = in6_two_kernels;
using in6_gre_two_kernels = in6_two_kernels;

TEST_F(in6_ipip_two_kernels, Ipv6CrossesTheTunnelBothWaysAsProtocol41) {
  tunnel("ipip", 5, 0, false);
  family6(5);
  ASSERT_EQ(peer_.capture_start(ns_, wire_), "");
  carry(a_, b_, 5, 1, 2, 120);
  carry(b_, a_, 5, 2, 1, 300);
  peer_.capture_stop();
  std::vector<std::string> outer =
      peer_.capture_fields({"ip.proto", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "ipv6.nxt"}, "ipv6");
  EXPECT_EQ(outer.size(), 6u);
  int ab = 0, ba = 0;
  for (const std::string &f : outer) {
    ab += f == "41|" + seg_a_ + "|" + seg_b_ + "|2001:db8:5::1|2001:db8:5::2|59";
    ba += f == "41|" + seg_b_ + "|" + seg_a_ + "|2001:db8:5::2|2001:db8:5::1|59";
  }
  EXPECT_EQ(ab, 3) << ::testing::PrintToString(outer);
  EXPECT_EQ(ba, 3) << ::testing::PrintToString(outer);
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

TEST_F(in6_gre_two_kernels, Ipv6CrossesTheTunnelBothWaysAsGreProtocol86dd) {
  tunnel("gre", 6, 0, false);
  family6(6);
  ASSERT_EQ(peer_.capture_start(ns_, wire_), "");
  carry(a_, b_, 6, 1, 2, 200);
  carry(b_, a_, 6, 2, 1, 1200);
  peer_.capture_stop();
  std::vector<std::string> outer =
      peer_.capture_fields({"ip.proto", "gre.proto", "ipv6.src", "ipv6.dst", "ipv6.plen"}, "ipv6");
  EXPECT_EQ(outer.size(), 6u);
  int ab = 0, ba = 0;
  for (const std::string &f : outer) {
    ab += f == "47|0x86dd|2001:db8:6::1|2001:db8:6::2|160";
    ba += f == "47|0x86dd|2001:db8:6::2|2001:db8:6::1|1160";
  }
  EXPECT_EQ(ab, 3) << ::testing::PrintToString(outer);
  EXPECT_EQ(ba, 3) << ::testing::PrintToString(outer);
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

// Each kernel's multicast tunnel sends GRE to a group of its own; the
// other takes those packets in through the decapsulation route of (group,
// sender) and hands their unicast inner packets to its loopback address,
// whose replies go back through its own tunnel.
TEST_F(in_mt_two_kernels, PingsCrossMulticastTunnelsAcrossTheBridge) {
  ASSERT_EQ(a_.cmd("lo 10.86.0.1")["err"], "0") << a_.console();
  ASSERT_EQ(b_.cmd("lo 10.86.0.2")["err"], "0") << b_.console();
  // A sends to group .1, B to group .2; each takes the other's in.
  ASSERT_EQ(a_.cmd(std::string("mt 65 90 ") + kSegA + " 232.84.0.1 " + kSegB + " 232.84.0.2 10.86.0.2")["err"],
            "0")
      << a_.console();
  ASSERT_EQ(b_.cmd(std::string("mt 65 90 ") + kSegB + " 232.84.0.2 " + kSegA + " 232.84.0.1 10.86.0.1")["err"],
            "0")
      << b_.console();
  ASSERT_EQ(peer_.capture_start(ns_, "hvbr0"), "");
  EXPECT_EQ(ping(a_, "10.86.0.2", 2, 401), "2") << a_.console() << b_.console();
  EXPECT_EQ(ping(b_, "10.86.0.1", 2, 402), "2") << a_.console() << b_.console();
  peer_.capture_stop();
  std::vector<std::string> outer = peer_.capture_fields({"ip.dst", "gre.proto", "icmp.type"}, "gre");
  int requests = 0, replies = 0;
  for (const std::string &f : outer) {
    EXPECT_TRUE(has(f, "232.84.0.") && has(f, "|0x0800|")) << "IPv4 in GRE to a group: " << f;
    const std::string type = f.substr(f.rfind('|') + 1);
    if (type == "8") requests++;
    if (type == "0") replies++;
  }
  EXPECT_EQ(requests, 4);
  EXPECT_EQ(replies, 4);
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

using ipsec_two_kernels = two_kernels;

// Each row: the protocol, the cipher and its key, the digest and its key
// (hex, "-" for none).
struct ipsec_row {
  const char *name;
  unsigned proto, ealg;
  const char *ekey;
  unsigned aalg;
  const char *akey;
};
constexpr ipsec_row kIpsecRows[] = {
    {"esp 3des-cbc hmac-sha1-96", SADB_PROTO_ESP, SADB_EALG_3DESCBC,
     "0123456789abcdef23456789abcdef01456789abcdef0123", SADB_AALG_SHA1HMAC,
     "00112233445566778899aabbccddeeff00112233"},
    {"esp blowfish-cbc hmac-sha2-256-128", SADB_PROTO_ESP, SADB_EALG_BLOWFISHCBC, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     SADB_AALG_SHA2_256, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"},
    {"esp cast128-cbc hmac-md5-96", SADB_PROTO_ESP, SADB_EALG_CAST128CBC, "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     SADB_AALG_MD5HMAC, "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"},
    {"ah hmac-sha1-96", SADB_PROTO_AH, 0, "-", SADB_AALG_SHA1HMAC, "ffeeddccbbaa99887766554433221100ffeeddcc"},
    {"ah aes-xcbc-mac-96", SADB_PROTO_AH, 0, "-", SADB_AALG_AES_XCBC_MAC, "000102030405060708090a0b0c0d0e0f"},
    {"esp des-cbc hmac-ripemd160-96", SADB_PROTO_ESP, SADB_EALG_DESCBC, "13579bdf02468ace", SADB_AALG_RIPEMD160HMAC,
     "3132333435363738393a3b3c3d3e3f4041424344"},
    {"esp rc5-cbc aes-xcbc-mac-96", SADB_PROTO_ESP, SADB_EALG_RC5CBC, "5152535455565758595a5b5c5d5e5f60",
     SADB_AALG_AES_XCBC_MAC, "6162636465666768696a6b6c6d6e6f70"},
    {"esp null hmac-sha1-96", SADB_PROTO_ESP, 0, "-", SADB_AALG_SHA1HMAC, "7172737475767778797a7b7c7d7e7f8081828384"},
    {"ah hmac-sha2-512", SADB_PROTO_AH, 0, "-", SADB_AALG_SHA2_512,
     "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"},
    {"ah keyed-md5", SADB_PROTO_AH, 0, "-", SADB_X_AALG_MD5, "e0e1e2e3e4e5e6e7e8e9eaebecedeeef"},
};

// A's SA towards B is B's inbound one and the other way round, both
// directions of a kernel under one name; a third pair gives B another
// authentication key. Transport mode over IPv4; the other families and
// modes follow.
TEST_F(ipsec_two_kernels, UdpCrossesUnderMirroredSasAndAnotherKeyIsDroppedAndCounted) {
  using row = ipsec_row;
  const auto &rows = kIpsecRows;
  size_t esp_rows = 0, ah_rows = 0;
  for (const row &r : rows) (r.proto == SADB_PROTO_ESP ? esp_rows : ah_rows)++;
  ASSERT_EQ(peer_.capture_start(ns_, wire_), "");
  unsigned index = 1, port = 7000;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string n = std::to_string(index), name = "pair" + n;
    const std::string spi_ab = std::to_string(0x4000 + index), spi_ba = std::to_string(0x5000 + index);
    const std::string alg = std::to_string(r.proto) + " " + std::to_string(r.ealg) + " " + r.ekey + " " +
                            std::to_string(r.aalg) + " " + r.akey;
    auto esa = [&](inetnode::node &k, unsigned i, const char *dir, const std::string &name, const std::string &spi) {
      EXPECT_EQ(k.cmd("esa " + std::to_string(i) + " " + dir + " " + name + " " + spi + " " + alg)["err"], "0")
          << k.console();
    };
    // One name for a kernel's two directions: a socket takes what comes
    // in under the name it sends under.
    esa(a_, index, "out", name, spi_ab);
    esa(b_, index, "in", name, spi_ab);
    esa(b_, index + 1, "out", name, spi_ba);
    esa(a_, index + 1, "in", name, spi_ba);
    inetnode::answer sa = a_.cmd("usock udp"), sb = b_.cmd("usock udp");
    ASSERT_EQ(sa["err"], "0");
    ASSERT_EQ(sb["err"], "0");
    const std::string p = std::to_string(port++);
    ASSERT_EQ(a_.cmd("ubind " + sa["fd"] + " " + kSegA + " " + p)["err"], "0");
    ASSERT_EQ(b_.cmd("ubind " + sb["fd"] + " " + kSegB + " " + p)["err"], "0");
    ASSERT_EQ(a_.cmd("usa " + sa["fd"] + " " + kSegB + " " + name)["err"], "0") << a_.console();
    ASSERT_EQ(b_.cmd("usa " + sb["fd"] + " " + kSegA + " " + name)["err"], "0") << b_.console();
    EXPECT_EQ(a_.cmd("usend " + sa["fd"] + " " + kSegB + " " + p + " 3 200")["sent"], "3") << a_.console();
    EXPECT_EQ(b_.cmd("urecv " + sb["fd"] + " 3", 20000)["got"], "3") << a_.console() << b_.console();
    EXPECT_EQ(b_.cmd("usend " + sb["fd"] + " " + kSegA + " " + p + " 2 100")["sent"], "2") << b_.console();
    inetnode::answer back = a_.cmd("urecv " + sa["fd"] + " 2", 20000);
    EXPECT_EQ(back["got"], "2") << a_.console() << b_.console();
    EXPECT_EQ(back["from"], kSegB);

    // B's inbound SA of a third SPI under another authentication key.
    const std::string bad = "ax" + n, spi_bad = std::to_string(0x6000 + index);
    std::string other = r.akey;
    other[0] = other[0] == '0' ? '1' : '0';
    const std::string before = b_.cmd("ipsecstat")[r.proto == SADB_PROTO_ESP ? "esp_authfail" : "ah_authfail"];
    EXPECT_EQ(a_.cmd("esa " + std::to_string(index + 50) + " out " + bad + " " + spi_bad + " " + alg)["err"], "0");
    EXPECT_EQ(b_.cmd("esa " + std::to_string(index + 50) + " in " + bad + " " + spi_bad + " " + std::to_string(r.proto) +
                     " " + std::to_string(r.ealg) + " " + r.ekey + " " + std::to_string(r.aalg) + " " + other)["err"],
              "0");
    inetnode::answer sx = a_.cmd("usock udp");
    ASSERT_EQ(sx["err"], "0");
    ASSERT_EQ(a_.cmd("usa " + sx["fd"] + " " + kSegB + " " + bad)["err"], "0");
    EXPECT_EQ(a_.cmd("usend " + sx["fd"] + " " + kSegB + " " + p + " 2 64")["sent"], "2");
    EXPECT_EQ(b_.cmd("urecv " + sb["fd"] + " 1", 20000)["got"], "0") << "nothing under another key";
    const std::string after = b_.cmd("ipsecstat")[r.proto == SADB_PROTO_ESP ? "esp_authfail" : "ah_authfail"];
    EXPECT_EQ(std::stol(after) - std::stol(before), 2) << b_.console();
    for (inetnode::node *k : {&a_, &b_}) (void)k->cmd("uclose " + (k == &a_ ? sa["fd"] : sb["fd"]));
    (void)a_.cmd("uclose " + sx["fd"]);
    index += 2;
  }
  peer_.capture_stop();
  // On the wire: ESP and AH only, no UDP in the clear between the kernels.
  const std::vector<std::string> esp = peer_.capture_fields({"esp.spi"}, "esp");
  const std::vector<std::string> ah = peer_.capture_fields({"ah.spi"}, "ah && udp");
  const std::vector<std::string> clear = peer_.capture_fields({"udp.srcport"}, "udp && !ah && !esp");
  // Per row three datagrams one way, two back, two under the other key.
  EXPECT_EQ(esp.size(), 7 * esp_rows);
  EXPECT_EQ(ah.size(), 7 * ah_rows) << "AH leaves the datagram readable";
  EXPECT_EQ(clear, std::vector<std::string>{});
}

// Every row again over IPv6 transport, IPv4 tunnels and IPv6 tunnels. A
// tunnel-mode SA, bound to the segment unit's family, encapsulates what
// its socket sends (the outer header between the SA's addresses); the
// receiver's inbound SA is of any mode
// (IPv4 input refuses a tunnel-mode SA under an outer header without
// options) and hands the inner datagram to IP input again, so it reaches
// a socket bound to no SA, as traffic leaving a tunnel does. IPv4 AH
// input takes no inner IPv4 behind an outer header without options: the
// tunnelled AH rows are dropped and counted as invalid.
TEST_F(ipsec_two_kernels, EveryRowCrossesOverIpv6AndInTunnelModeOfBothFamilies) {
  const std::string a6 = "fd00:83:0:0:0:0:0:1", b6 = "fd00:83:0:0:0:0:0:2";
  // Both addresses are the test's own: no duplicate detection first.
  for (inetnode::node *n : {&a_, &b_}) ASSERT_EQ(n->cmd("set net.inet6.ip6.dad_count 0")["err"], "0");
  ASSERT_EQ(a_.cmd("eth6 em1 " + a6)["err"], "0") << a_.console();
  ASSERT_EQ(b_.cmd("eth6 em1 " + b6)["err"], "0") << b_.console();
  // Memberships are the daemons' to make: each kernel takes the other's
  // neighbour solicitations.
  ASSERT_EQ(a_.cmd("join6 65 ff02:0:0:0:0:1:ff00:1")["err"], "0") << a_.console();
  ASSERT_EQ(b_.cmd("join6 65 ff02:0:0:0:0:1:ff00:2")["err"], "0") << b_.console();
  struct kind {
    const char *name;
    bool six, tunnel;
  } kinds[] = {{"ipv6 transport", true, false}, {"ipv4 tunnel", false, true}, {"ipv6 tunnel", true, true}};
  ASSERT_EQ(peer_.capture_start(ns_, wire_), "");
  unsigned index = 1, port = 7100, spi = 0x7000;
  size_t sent = 0;
  for (const kind &k : kinds) {
    const std::string a = k.six ? a6 : kSegA, b = k.six ? b6 : kSegB, sock = k.six ? "usock udp6" : "usock udp";
    for (const ipsec_row &r : kIpsecRows) {
      SCOPED_TRACE(std::string(k.name) + ", " + r.name);
      const std::string name = "k" + std::to_string(index);
      const std::string alg = std::to_string(r.proto) + " " + std::to_string(r.ealg) + " " + r.ekey + " " +
                              std::to_string(r.aalg) + " " + r.akey;
      // Outbound: transport or tunnel between the ends; inbound: transport,
      // or any mode towards the receiver's end.
      auto esa = [&](inetnode::node &n, unsigned i, bool out, const std::string &from, const std::string &to) {
        const std::string mode = !k.tunnel ? "1" : out ? "2" : "0";
        EXPECT_EQ(n.cmd("esa " + std::to_string(i) + (out ? " out " : " in ") + name + " " + std::to_string(spi) +
                        " " + alg + " " + mode + " " + from + " " + to + " 65")["err"],
                  "0")
            << n.console();
      };
      esa(a_, index, true, a, b);
      esa(b_, index, false, a, b);
      spi++;
      esa(b_, index + 1, true, b, a);
      esa(a_, index + 1, false, b, a);
      spi++;
      inetnode::answer sa = a_.cmd(sock), sb = b_.cmd(sock);
      ASSERT_EQ(sa["err"], "0");
      ASSERT_EQ(sb["err"], "0");
      const std::string p = std::to_string(port++);
      ASSERT_EQ(a_.cmd("ubind " + sa["fd"] + " " + a + " " + p)["err"], "0");
      ASSERT_EQ(b_.cmd("ubind " + sb["fd"] + " " + b + " " + p)["err"], "0");
      ASSERT_EQ(a_.cmd("usa " + sa["fd"] + " " + b + " " + name)["err"], "0") << a_.console();
      ASSERT_EQ(b_.cmd("usa " + sb["fd"] + " " + a + " " + name)["err"], "0") << b_.console();
      // Tunnelled datagrams are taken by sockets bound to no SA.
      inetnode::answer ra = sa, rb = sb;
      const std::string rp = std::to_string(port++);
      if (k.tunnel) {
        ra = a_.cmd(sock), rb = b_.cmd(sock);
        ASSERT_EQ(a_.cmd("ubind " + ra["fd"] + " " + a + " " + rp)["err"], "0");
        ASSERT_EQ(b_.cmd("ubind " + rb["fd"] + " " + b + " " + rp)["err"], "0");
      }
      const std::string to_port = k.tunnel ? rp : p;
      if (k.tunnel && !k.six && r.proto == SADB_PROTO_AH) {
        const long before = std::stol(b_.cmd("ipsecstat")["in_inval"]);
        EXPECT_EQ(a_.cmd("usend " + sa["fd"] + " " + b + " " + to_port + " 2 300")["sent"], "2") << a_.console();
        long dropped = 0;
        for (int tries = 0; tries < 100 && dropped < 2; tries++, usleep(20000))
          dropped = std::stol(b_.cmd("ipsecstat")["in_inval"]) - before;
        EXPECT_EQ(dropped, 2) << b_.console();
        sent += 2;
      } else {
        EXPECT_EQ(a_.cmd("usend " + sa["fd"] + " " + b + " " + to_port + " 2 300")["sent"], "2") << a_.console();
        inetnode::answer got = b_.cmd("urecv " + rb["fd"] + " 2", 20000);
        EXPECT_EQ(got["got"], "2") << a_.console() << b_.console();
        EXPECT_EQ(got["from"], a);
        EXPECT_EQ(b_.cmd("usend " + sb["fd"] + " " + a + " " + to_port + " 1 90")["sent"], "1") << b_.console();
        got = a_.cmd("urecv " + ra["fd"] + " 1", 20000);
        EXPECT_EQ(got["got"], "1") << a_.console() << b_.console();
        EXPECT_EQ(got["from"], b);
        sent += 3;
      }
      for (inetnode::answer *x : {&sa, &ra}) (void)a_.cmd("uclose " + (*x)["fd"]);
      for (inetnode::answer *x : {&sb, &rb}) (void)b_.cmd("uclose " + (*x)["fd"]);
      index += 2;
    }
  }
  peer_.capture_stop();
  // Nothing in the clear: every datagram is inside ESP or AH, and a
  // tunnel's inner header is inside it too.
  const std::vector<std::string> esp = peer_.capture_fields({"esp.spi"}, "esp");
  const std::vector<std::string> ah = peer_.capture_fields({"ah.spi"}, "ah");
  const std::vector<std::string> clear = peer_.capture_fields({"udp.srcport"}, "udp && !ah && !esp");
  EXPECT_EQ(esp.size() + ah.size(), sent);
  EXPECT_EQ(clear, std::vector<std::string>{});
  // AH leaves the tunnelled IPv4 readable: two IPv4 headers, the outer
  // and the inner one between the same ends.
  const std::vector<std::string> ah4 = peer_.capture_fields({"ip.src"}, "ah && ip && udp");
  ASSERT_FALSE(ah4.empty());
  size_t tunnelled = 0;
  for (const std::string &f : ah4) tunnelled += f == std::string(kSegA) + "," + kSegA;
  EXPECT_EQ(tunnelled, 8u) << "two datagrams of each IPv4 AH row";
}

}  // namespace
