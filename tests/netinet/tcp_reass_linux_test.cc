// TCP reassembly of a booted kernel against a hostile host on its link:
// scapy, in the namespace behind the port, opens connections to a kernel
// listener from an address of the link that Linux's stack does not hold,
// and leaves each idle with segments beyond a hole that it never fills.
// Meanwhile Linux's own stack sends a MiB over a path that loses frames,
// so that its segments too come after gaps. No connection may take more
// than a quarter of the system's reassembly allowance, and once others
// are refused for the system's limit, queues that have waited longer than
// net.inet.tcp.reass.maxage give their segments back.
//
// The system's allowance is lowered to 40 segments through its tunable,
// so that a few dozen frames reach it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "tcp_linux_fixture.h"

namespace {

using linuxports::has;
using namespace tcplinux;

constexpr int kAllowance = 40, kShare = kAllowance / 4;
constexpr unsigned kListenPort = 7500;

class tcp_reass_linux : public tcp_linux_base {
 protected:
  tcp_reass_linux() : tcp_linux_base({"socat", "ss", "ping", "sha256sum"}) {}

  void before_boot() override {
    int st = -1;
    const std::string probe = in_ns(0, py() + " -c 'import scapy.all'", &st);
    if (st != 0) GTEST_SKIP() << "the hostile peer needs python3-scapy: " << probe;
    boot_env_.push_back("net.inet.tcp.reass.maxsegments=" + std::to_string(kAllowance));
  }

  static std::string py() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }
  long sysctl(const std::string &name) {
    inetnode::answer a = node_.cmd("get " + name);
    EXPECT_EQ(a["err"], "0") << name << "\n" << node_.console();
    return atol(a["value"].c_str());
  }
  // `conns` idle connections of the hostile peer's from 10.81.1.<host>,
  // each with `segs` segments beyond its hole; how many it opened.
  int idle_connections(int host, int conns, int segs) {
    const std::string out = in_background("timeout 60 " + py() + " " HALVERN_SOURCE_DIR
                                          "/tests/netinet/hostile_scapy_peer.py reass " + tap_[0] + " " +
                                          inetnode::mac_text(linuxports::kMacA) + " " + own_addr(0) + " 10.81.1." +
                                          std::to_string(host) + " " + std::to_string(kListenPort) + " " +
                                          std::to_string(conns) + " " + std::to_string(segs))
                                .get();
    size_t at = out.find("held ");
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + 5);
  }
  // Linux pings the kernel and sends it a file over a new connection.
  void kernel_answers(const std::string &when) {
    SCOPED_TRACE(when);
    int st = -1;
    std::string out = in_ns(0, "ping -c 3 -i 0.2 -W 3 " + own_addr(0), &st);
    EXPECT_EQ(st, 0) << out << node_.console();
    EXPECT_NE(linux_sends(port_, 64u << 10, "file" + std::to_string(port_)), "") << node_.console();
    port_++;
  }
  unsigned port_ = 7600;
};

TEST_F(tcp_reass_linux, IdleQueuesNeitherStarveOtherConnectionsNorKeepTheirSegmentsForEver) {
  ASSERT_EQ(sysctl("net.inet.tcp.reass.maxsegments"), kAllowance);
  const std::string listener = kernel_listener(kListenPort);
  // Two idle connections offer thirty segments each: each keeps its share
  // and half of the allowance stays free for everyone else.
  ASSERT_EQ(idle_connections(7, 2, 30), 2);
  EXPECT_EQ(sysctl("net.inet.tcp.reass.cursegments"), 2 * kShare) << node_.console();

  // Linux's MiB over a path that loses 2% of its frames: what comes after
  // each gap is queued, not refused.
  relay().set(impair::to_kernel, {.loss = 0.02, .seed = 173});
  const long queued = tcpstat(kOutOfOrderSegs);
  ASSERT_NE(linux_sends(8003, kOneMiB, "lossy"), "") << node_.console();
  relay().clear();
  EXPECT_GT(relay().count(impair::to_kernel).dropped, 0u);
  EXPECT_GT(tcpstat(kOutOfOrderSegs), queued) << "segments after a gap were queued";
  EXPECT_EQ(sysctl("net.inet.tcp.reass.cursegments"), 2 * kShare) << "the transfer's queue was delivered";

  // Two more idle connections fill the rest of the allowance, and their
  // last segments are refused for the system's limit: the queues that
  // waited longer than a second give their segments back.
  ASSERT_EQ(node_.cmd("set net.inet.tcp.reass.maxage 1")["err"], "0");
  const long aged = sysctl("net.inet.tcp.reass.aged");
  ASSERT_EQ(idle_connections(8, 2, 30), 2);
  for (int i = 0; i < 100 && sysctl("net.inet.tcp.reass.aged") < aged + 2; i++) usleep(100 * 1000);
  EXPECT_GE(sysctl("net.inet.tcp.reass.aged"), aged + 2) << node_.console();
  EXPECT_LT(sysctl("net.inet.tcp.reass.cursegments"), kAllowance - 1);
  kernel_answers("after the idle connections");
  EXPECT_EQ(node_.cmd("uclose " + listener)["err"], "0");
}

}  // namespace
