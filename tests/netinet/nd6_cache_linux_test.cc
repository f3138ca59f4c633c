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

#include "hostile_link_fixture.h"

namespace {

using namespace hostilelink;

class nd6_cache_linux : public hostile_link {};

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
// the buffer pool serves Linux's pings and connection, and a neighbour
// that comes after them is still held for while it resolves.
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
  // The pool is full of replies that will wait for hours. A neighbour new
  // to the kernel still has its first packet held while it resolves (in
  // the place of the oldest silent one's), so its first echo request is
  // answered.
  EXPECT_EQ(sysctl("net.inet6.icmp6.nd6_held"), maxheld);
  const long replaced = sysctl("net.inet6.icmp6.nd6_held_replaced");
  EXPECT_GT(replaced, 0) << "the flood's own replies took the oldest places";
  int st = -1;
  std::string out = in_ns(0, "ip -6 addr add " + std::string(kNewcomer6) + "/64 dev " + tap_[0] + " nodad", &st);
  ASSERT_EQ(st, 0) << out;
  out = in_ns(0, "ping -6 -c 1 -W 3 -I " + std::string(kNewcomer6) + " " + kOwn6, &st);
  EXPECT_EQ(st, 0) << "the newcomer's first request is answered\n" << out << node_.console();
  EXPECT_GT(sysctl("net.inet6.icmp6.nd6_held_replaced"), replaced);
  EXPECT_LE(sysctl("net.inet6.icmp6.nd6_held"), maxheld);
  EXPECT_FALSE(has(node_.console(), "panic")) << node_.console();
}

}  // namespace
