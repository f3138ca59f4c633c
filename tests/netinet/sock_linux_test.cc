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
#include "crypto/esp_core.h"
#include "netkey/ah_core.h"
#include "netkey/ipsec_sadb.h"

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
using ipsec_scapy = sock_linux;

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

// A scapy peer in the namespace shares ESP and AH SAs with the kernel's
// UDP socket: its datagrams under the kernel's inbound SA reach the socket,
// two under an SA whose key the peer has wrong are dropped and counted, and it
// decrypts and authenticates the kernel's answers under the outbound SA.
TEST_F(ipsec_scapy, DatagramsCrossBothWaysUnderSharedSasAndAnotherKeyIsCounted) {
  const std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  int st = -1;
  const std::string probe = in_ns(0, py + " -c 'import scapy.layers.ipsec, cryptography'", &st);
  if (st != 0) GTEST_SKIP() << "the peer needs python3-scapy and python3-cryptography: " << probe;
  learn_neighbours();
  struct row {
    const char *name, *proto, *aalg, *akey;
    unsigned aalg_no;
  } rows[] = {
      {"esp-3des-sha1", "esp", "HMAC-SHA1-96", "00112233445566778899aabbccddeeff00112233", SADB_AALG_SHA1HMAC},
      {"esp-3des-md5", "esp", "HMAC-MD5-96", "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf", SADB_AALG_MD5HMAC},
      {"ah-sha1", "ah", "HMAC-SHA1-96", "ffeeddccbbaa99887766554433221100ffeeddcc", SADB_AALG_SHA1HMAC},
      {"ah-md5", "ah", "HMAC-MD5-96", "e0e1e2e3e4e5e6e7e8e9eaebecedeeef", SADB_AALG_MD5HMAC},
  };
  const std::string ekey = "0123456789abcdef23456789abcdef01456789abcdef0123";
  const std::string peer = linux_addr(0), own = own_addr(0);
  std::string json = "[";
  std::vector<std::string> fds;
  unsigned index = 1;
  const long esp_before = std::stol(node_.cmd("ipsecstat")["esp_authfail"]);
  const long ah_before = std::stol(node_.cmd("ipsecstat")["ah_authfail"]);
  for (const row &r : rows) {
    const bool esp = std::string(r.proto) == "esp";
    const unsigned in_spi = 0x8100 + index, bad_spi = 0x8200 + index, out_spi = 0x8300 + index, port = 7300 + index;
    std::string bad = r.akey;
    bad[0] = bad[0] == '0' ? '1' : '0';
    const std::string name = std::string("s") + std::to_string(index);
    auto alg = [&](const std::string &akey) {
      return std::to_string(esp ? SADB_PROTO_ESP : SADB_PROTO_AH) + " " +
             (esp ? std::to_string(SADB_EALG_3DESCBC) + " " + ekey : std::string("0 -")) + " " +
             std::to_string(r.aalg_no) + " " + akey;
    };
    EXPECT_EQ(node_.cmd("esa " + std::to_string(index) + " in " + name + " " + std::to_string(in_spi) + " " +
                        alg(r.akey))["err"],
              "0");
    EXPECT_EQ(node_.cmd("esa " + std::to_string(index + 1) + " out " + name + " " + std::to_string(out_spi) + " " +
                        alg(r.akey))["err"],
              "0");
    EXPECT_EQ(node_.cmd("esa " + std::to_string(index + 2) + " in x" + name + " " + std::to_string(bad_spi) + " " +
                        alg(r.akey))["err"],
              "0");
    const std::string fd = bound_udp(port, own);
    ASSERT_EQ(node_.cmd("usa " + fd + " " + peer + " " + name)["err"], "0") << node_.console();
    fds.push_back(fd);
    char entry[640];
    snprintf(entry, sizeof entry,
             "%s{\"name\":\"%s\",\"proto\":\"%s\",\"ekey\":\"%s\",\"aalg\":\"%s\",\"akey\":\"%s\",\"bad_akey\":\"%s\","
             "\"in_spi\":%u,\"bad_spi\":%u,\"out_spi\":%u,\"port\":%u}",
             index == 1 ? "" : ",", r.name, r.proto, ekey.c_str(), r.aalg, r.akey, bad.c_str(), in_spi, bad_spi,
             out_spi, port);
    json += entry;
    index += 3;
  }
  json += "]";
  std::future<std::string> scapy = in_background("timeout 90 " + py + " " HALVERN_SOURCE_DIR
                                                 "/tests/netinet/ipsec_scapy_peer.py " + own + " " + peer + " " +
                                                 tap_[0] + " '" + json + "'");
  index = 1;
  for (size_t i = 0; i < std::size(rows); i++, index += 3) {
    SCOPED_TRACE(rows[i].name);
    // The peer starts slowly (scapy's import): the first row waits longer.
    std::vector<std::string> data;
    for (int tries = 0; tries < 20 && data.size() < 2; tries++) {
      inetnode::answer got = node_.cmd("urecv " + fds[i] + " 1", 60000);
      if (got["got"] != "1") continue;
      EXPECT_EQ(got["from"], peer);
      data.push_back(got["data"]);
    }
    const std::string n = rows[i].name;
    EXPECT_EQ(data, (std::vector<std::string>{"scapy_0_" + n, "scapy_1_" + n})) << node_.console();
    EXPECT_EQ(node_.cmd("usend " + fds[i] + " " + peer + " " + std::to_string(7300 + index) + " 2 24")["sent"], "2");
  }
  const std::string out = scapy.get();
  // The kernel's datagrams carry its pattern: byte j of datagram i is
  // i * 31 + j * 7.
  auto pattern = [](unsigned i) {
    std::string h;
    char b[3];
    for (unsigned j = 0; j < 24; j++) snprintf(b, sizeof b, "%02x", (i * 31 + j * 7) & 0xff), h += b;
    return h;
  };
  index = 1;
  for (const row &r : rows) {
    char spi[16];
    snprintf(spi, sizeof spi, "0x%x", 0x8300 + index);
    for (unsigned i = 0; i < 2; i++)
      EXPECT_TRUE(has(out, std::string("reply ") + r.name + " " + spi + " " + pattern(i))) << r.name << "\n" << out;
    index += 3;
  }
  EXPECT_TRUE(has(out, "done")) << out;
  EXPECT_EQ(std::stol(node_.cmd("ipsecstat")["esp_authfail"]) - esp_before, 4) << "two under each ESP row's other key";
  EXPECT_EQ(std::stol(node_.cmd("ipsecstat")["ah_authfail"]) - ah_before, 4) << "two under each AH row's other key";
}

}  // namespace
