// The neighbour caches of a booted kernel against a hostile host on its
// link: scapy, in the namespace behind the port, sends neighbour
// solicitations from thousands of on-link sources, ARP requests from
// thousands of senders of a wide prefix, and a router advertisement with a
// one-hour Retrans Timer followed by echo requests from link-local sources
// that never answer. While the frames arrive and after, Linux's own stack
// pings the kernel over IPv6 and IPv4 and opens a new TCP connection to it:
// the caches stay within their bounds, held replies never take the buffer
// pool, and the kernel keeps answering.
//
// The bounds are lowered through their sysctls where the case says so;
// else the board's kernel memory is made small (8 MiB), so that the few
// thousand frames that would take all of it before the caches were bounded
// arrive in seconds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "tcp_linux_fixture.h"

namespace {

using linuxports::has;

constexpr const char *kOwn6 = "2001:db8:81:1::1", *kLinux6 = "2001:db8:81:1::2", *kOwnLinkLocal = "fe80::81:1";
constexpr const char *kPrefix6 = "2001:db8:81:1::";

class nd6_cache_linux : public tcplinux::tcp_linux_base {
 protected:
  nd6_cache_linux() : tcp_linux_base({"socat", "ss", "ping", "sha256sum"}) {}

  void before_boot() override {
    int st = -1;
    const std::string probe = in_ns(0, py() + " -c 'import scapy.all'", &st);
    if (st != 0) GTEST_SKIP() << "the hostile peer needs python3-scapy: " << probe;
    if (small_kmem_) boot_env_.push_back("vm.kmem_size=" + std::to_string(kSmallKmem));
  }

  void SetUp() override {
    configure_ports_ = false;
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(node_.cmd("cfg em1 65 " + own_addr(0) + " " + std::to_string(plen_) + " 0")["err"], "0")
        << node_.console();
    learn_neighbours();
    if (HasFatalFailure()) return;
    // The kernel's addresses are usable at once: detection is not what
    // these cases look at.
    ASSERT_EQ(node_.cmd("set net.inet6.ip6.dad_count 0")["err"], "0");
    ASSERT_EQ(node_.cmd(std::string("eth6 em1 ") + kOwn6 + " " + kOwnLinkLocal)["err"], "0") << node_.console();
    int st = -1;
    std::string out = in_ns(0, "ip -6 addr add " + std::string(kLinux6) + "/64 dev " + tap_[0] + " nodad", &st);
    ASSERT_EQ(st, 0) << out;
    // Linux's link-local address is usable once its own detection ends.
    for (int i = 0; i < 50 && !has(in_ns(0, "ip -6 addr show dev " + tap_[0] + " scope link"), "fe80::"); i++)
      usleep(100 * 1000);
    for (int i = 0; i < 50 && has(in_ns(0, "ip -6 addr show dev " + tap_[0] + " tentative"), "fe80::"); i++)
      usleep(100 * 1000);
    out = in_ns(0, "ping -6 -c 1 -W 3 " + std::string(kOwn6), &st);
    ASSERT_EQ(st, 0) << out << node_.console();
  }

  static std::string py() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }
  // The hostile peer's frames of one mode, sent in the background for at
  // least `seconds`; its output ("sent <n>").
  std::future<std::string> hostile(const std::string &args, int seconds = 0) {
    return in_background("HOSTILE_SECONDS=" + std::to_string(seconds) + " timeout 120 " + py() +
                         " " HALVERN_SOURCE_DIR "/tests/netinet/hostile_scapy_peer.py " + args);
  }
  // How many frames the peer's output says it sent.
  static long sent(const std::string &out) {
    size_t at = out.find("sent ");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + 5);
  }
  // Waits (at most 20 s) until the sysctl reaches `value`: the frames have
  // begun to arrive.
  bool reaches(const std::string &name, long value) {
    for (int i = 0; i < 200; i++) {
      if (sysctl_or_none(name) >= value) return true;
      usleep(100 * 1000);
    }
    return false;
  }
  std::string kernel_mac() { return inetnode::mac_text(linuxports::kMacA); }
  long sysctl(const std::string &name) {
    inetnode::answer a = node_.cmd("get " + name);
    EXPECT_EQ(a["err"], "0") << name << "\n" << node_.console();
    return atol(a["value"].c_str());
  }
  // The sysctl's value, -1 when it cannot be read.
  long sysctl_or_none(const std::string &name) {
    inetnode::answer a = node_.cmd("get " + name);
    return a["err"] == "0" ? atol(a["value"].c_str()) : -1;
  }

  // Linux pings the kernel over IPv6 and IPv4 and sends it a file over a
  // new connection; the kernel answers all of it.
  void kernel_answers(const std::string &when) {
    SCOPED_TRACE(when);
    int st = -1;
    std::string out = in_ns(0, "ping -6 -c 3 -i 0.2 -W 3 " + std::string(kOwn6), &st);
    EXPECT_EQ(st, 0) << out << node_.console();
    out = in_ns(0, "ping -c 3 -i 0.2 -W 3 " + own_addr(0), &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(linux_sends(port_, 64u << 10, "file" + std::to_string(port_)), "") << node_.console();
    port_++;
  }

  // Frames that would each leave an entry of about a KiB: enough to take
  // all of the board's kernel memory.
  long kmem_worth() { return sysctl("vm.kmem_size") / 1024; }

  static constexpr long kSmallKmem = 8l << 20;
  // Whether the board has the small kernel memory.
  bool small_kmem_ = false;
  // The kernel's prefix on the link.
  int plen_ = 24;
  unsigned port_ = 7400;
};

// Solicitations from 3000 sources of the on-link prefix, each with its own
// link-layer address: every one would leave a stale entry for twenty
// minutes. The cache keeps to its bound (lowered to 64), reclaiming its
// oldest stale entries, and the kernel goes on answering.
TEST_F(nd6_cache_linux, SolicitationsFromThousandsOfSourcesKeepTheCacheWithinItsBound) {
  ASSERT_EQ(node_.cmd("set net.inet6.icmp6.nd6_cache_size_threshold 64")["err"], "0") << node_.console();
  std::future<std::string> flood =
      hostile("ns " + tap_[0] + " " + kernel_mac() + " " + kOwn6 + " " + kPrefix6 + " 3000", 4);
  EXPECT_TRUE(reaches("net.inet6.icmp6.nd6_cache_size", 64)) << node_.console();
  kernel_answers("during the solicitations");
  EXPECT_GE(sent(flood.get()), 3000);
  EXPECT_LE(sysctl("net.inet6.icmp6.nd6_cache_size"), 64) << node_.console();
  kernel_answers("after the solicitations");
  EXPECT_LE(sysctl("net.inet6.icmp6.nd6_cache_size"), 64);
  EXPECT_FALSE(has(node_.console(), "panic")) << node_.console();
}

// Solicitations from as many sources as kernel memory has KiB, on a board
// of 8 MiB of kernel memory and the bound that gives: before the cache was
// bounded, the entries with their host routes and replication records
// took all of it ("kmem_map too small") and the kernel panicked.
class nd6_cache_small_linux : public nd6_cache_linux {
 protected:
  nd6_cache_small_linux() { small_kmem_ = true; }
};

TEST_F(nd6_cache_small_linux, SolicitationsWorthAllKernelMemoryLeaveTheKernelRunning) {
  const long count = kmem_worth();
  ASSERT_GE(count, 4096);
  std::future<std::string> flood =
      hostile("ns " + tap_[0] + " " + kernel_mac() + " " + kOwn6 + " " + kPrefix6 + " " + std::to_string(count));
  EXPECT_GE(sent(flood.get()), count);
  kernel_answers("after the solicitations");
  EXPECT_FALSE(has(node_.console(), "panic")) << node_.console();
  const long bound = sysctl("net.inet6.icmp6.nd6_cache_size_threshold");
  EXPECT_EQ(bound, kSmallKmem / 16 / 1024) << "a sixteenth of kernel memory at a KiB an entry";
  EXPECT_LE(sysctl("net.inet6.icmp6.nd6_cache_size"), bound);
  EXPECT_GT(sysctl("vm.kmem_map_free"), kSmallKmem / 4) << "most of kernel memory is left";
}

// ARP requests from as many senders of a /16 on the link as kernel memory
// has KiB, each a new entry: before the cache had a bound by
// default they took all of kernel memory (the next allocation that may
// sleep panics); now the cache keeps to the bound the board's memory gives
// it, and Linux, already known, keeps reaching the kernel.
class arp_cache_linux : public nd6_cache_linux {
 protected:
  arp_cache_linux() {
    plen_ = 16;
    small_kmem_ = true;
  }
};

TEST_F(arp_cache_linux, RequestsFromAWidePrefixWorthAllKernelMemoryLeaveTheKernelRunning) {
  const long count = kmem_worth();
  std::future<std::string> flood =
      hostile("arp " + tap_[0] + " " + own_addr(0) + " 10.81.16.1 " + std::to_string(count), 3);
  // Linux, already known, is answered while the requests arrive.
  EXPECT_TRUE(reaches("net.link.ether.inet.arp_cache_size", 100));
  kernel_answers("during the requests");
  EXPECT_GE(sent(flood.get()), count);
  kernel_answers("after the requests");
  EXPECT_FALSE(has(node_.console(), "panic")) << node_.console();
  const long bound = sysctl("net.link.ether.inet.arp_cache_size_threshold");
  EXPECT_EQ(bound, kSmallKmem / 16 / 1024);
  EXPECT_LE(sysctl("net.link.ether.inet.arp_cache_size"), bound + 1);
  EXPECT_GT(sysctl("vm.kmem_map_free"), kSmallKmem / 4) << "most of kernel memory is left";
}

// A router advertisement sets the link's Retrans Timer to an hour (and
// the kernel adopts it), then echo requests from 2500 link-local sources
// that never answer: each reply waits in an incomplete entry that would
// solicit again only an hour later. Before the held packets were bounded
// all together, those replies took every cluster of the board and the
// kernel answered nothing for hours; now they stay within the bound and
// the buffer pool serves Linux's pings and connection.
TEST_F(nd6_cache_linux, RepliesHeldForSilentNeighboursLeaveTheBufferPoolFree) {
  std::string ll = in_ns(0, "ip -6 -o addr show dev " + tap_[0] + " scope link");
  ASSERT_TRUE(has(ll, "inet6 fe80::")) << ll;
  ll = ll.substr(ll.find("inet6 ") + 6);
  ll = ll.substr(0, ll.find('/'));
  ASSERT_EQ(sent(hostile("ra " + tap_[0] + " " + kernel_mac() + " " + kOwnLinkLocal + " " + ll + " 3600000").get()), 1);
  inetnode::answer nd;
  for (int i = 0; i < 50 && (nd = node_.cmd("nd6info 65"))["retrans"] != "3600000"; i++) usleep(100 * 1000);
  ASSERT_EQ(nd["retrans"], "3600000") << "the advertised Retrans Timer is adopted\n" << node_.console();
  std::future<std::string> flood =
      hostile("echo6 " + tap_[0] + " " + kernel_mac() + " " + kOwnLinkLocal + " 2500 1200", 4);
  EXPECT_TRUE(reaches("net.inet6.icmp6.nd6_held", 1)) << "replies wait for their neighbours";
  kernel_answers("during the echo requests");
  EXPECT_GE(sent(flood.get()), 2500);
  const long maxheld = sysctl("net.inet6.icmp6.nd6_maxheld");
  EXPECT_GT(maxheld, 0) << "a bound from the board's clusters";
  EXPECT_LE(sysctl("net.inet6.icmp6.nd6_held"), maxheld) << node_.console();
  kernel_answers("after the echo requests");
  EXPECT_FALSE(has(node_.console(), "panic")) << node_.console();
}

}  // namespace
