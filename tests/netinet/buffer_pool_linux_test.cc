// The buffer pool of a booted kernel against a hostile host on its link:
// fragment chains that never complete, echo requests from neighbours that
// never answer ARP, and TCP connections that keep their out-of-order
// queues young. While the frames arrive and after, Linux's own stack pings
// the kernel over IPv6 and IPv4 and opens a new connection to it, each
// answered within a second; what the kernel holds stays within its bounds,
// and its mbuf and cluster counts come back once the attack's buffers go.
//
// Each case prints the figures of its run ("FIGURE name value"): frames
// sent, clusters held at the height of the attack, seconds until the
// kernel answered again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>

#include "hostile_link_fixture.h"

namespace {

using namespace hostilelink;
using namespace tcplinux;

class buffer_pool_linux : public hostile_link {
 protected:
  // A forged source on the link that no one answers for.
  static constexpr const char *kForged4 = "10.81.1.77";

  std::future<std::string> fragment_chains(int datagrams, int frags, int bytes, int seconds) {
    return hostile("frag4 " + tap_[0] + " " + kernel_mac() + " " + own_addr(0) + " " + kForged4 + " " +
                       std::to_string(datagrams) + " " + std::to_string(frags) + " " + std::to_string(bytes),
                   seconds);
  }
  // Seconds until a ping of the kernel is answered again (at most 70).
  double seconds_until_answered() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 70; i++) {
      int st = -1;
      (void)in_ns(0, "ping -c 1 -W 1 " + own_addr(0), &st);
      if (st == 0) break;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Linux's TCP retransmissions so far (its RetransSegs).
  long linux_retransmits() {
    const std::string out = in_ns(0, "grep 'Tcp: [0-9]' /proc/net/snmp");
    std::istringstream in(out);
    std::string field;
    for (int i = 0; i < 12; i++) in >> field;  // "Tcp:" and the eleven counters before RetransSegs
    long n = -1;
    in >> n;
    return n;
  }
  // The most clusters in use while `done` is not ready.
  long peak_clusters(std::future<std::string> &done) {
    long peak = clusters();
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) peak = std::max(peak, clusters());
    return peak;
  }
};

// 48 datagrams, each cut into 44 contiguous 1480-byte fragments with More
// Fragments always set, sent again with new identifiers for four seconds,
// then one datagram of 1500 fragments of 8 bytes. Before the fragments were
// bounded, contiguous ones made a single block that the per-datagram bound
// never saw, and the first set held every cluster for the queues' minute:
// the kernel answered nothing. Now a datagram holds at most
// maxfragsperpacket fragments, all of them together at most maxfrags, and
// the small ones give their clusters back.
TEST_F(buffer_pool_linux, FragmentChainsThatNeverCompleteLeaveTheKernelAnswering) {
  const long mbufs0 = mbufs(), clusters0 = clusters();
  const long maxfrags = sysctl("net.inet.ip.maxfrags");
  EXPECT_GT(maxfrags, 0) << "a bound from the board's clusters";
  EXPECT_LE(maxfrags, sysctl("kern.ipc.nmbclusters") / 4);
  std::future<std::string> chains = fragment_chains(48, 44, 1480, 4);
  EXPECT_TRUE(reaches("net.inet.ip.frags", 1)) << "fragments wait for their datagrams";
  answers_within_a_second("during the fragment chains");
  const long peak = peak_clusters(chains);
  const long sent_chains = sent(chains.get());
  EXPECT_GE(sent_chains, 48 * 44);
  EXPECT_LE(sysctl("net.inet.ip.frags"), maxfrags) << node_.console();
  EXPECT_LE(peak, clusters0 + maxfrags + kSlack + 64) << "the fragments' share and the traffic beside";
  const long sent_tiny = sent(fragment_chains(1, 1500, 8, 0).get());
  EXPECT_EQ(sent_tiny, 1500);
  EXPECT_LE(sysctl("net.inet.ip.frags"), maxfrags);
  figure("fragment_frames_sent", double(sent_chains + sent_tiny));
  figure("fragment_peak_clusters_held", double(peak - clusters0));
  figure("fragment_seconds_to_answer", seconds_until_answered());
  answers_within_a_second("after the fragment chains");
  // The queues expire a minute after they were made, and take their
  // buffers along.
  EXPECT_TRUE(falls_to("net.inet.ip.fragpackets", 0, 75)) << node_.console();
  EXPECT_EQ(sysctl("net.inet.ip.frags"), 0);
  buffers_come_back(mbufs0, clusters0, 0);
  EXPECT_FALSE(has(node_.console(), "panic")) << node_.console();
}

// With the fragment bounds and the queue limit lifted, the same chains
// take every cluster of the pool; the receive path that finds none runs the protocols' drain, so
// the held fragments go within a second or two of the last frame instead
// of at their queues' expiry a minute later.
TEST_F(buffer_pool_linux, AClusterShortageDrainsTheFragmentsHeld) {
  const long mbufs0 = mbufs(), clusters0 = clusters(), drains0 = drains();
  ASSERT_EQ(node_.cmd("set net.inet.ip.maxfrags -1")["err"], "0");
  ASSERT_EQ(node_.cmd("set net.inet.ip.maxfragsperpacket 100000")["err"], "0");
  ASSERT_EQ(node_.cmd("set net.inet.ip.maxfragpackets -1")["err"], "0");
  std::future<std::string> chains = fragment_chains(48, 44, 1480, 4);
  const long peak = peak_clusters(chains);
  const long sent_chains = sent(chains.get());
  EXPECT_GE(sent_chains, 48 * 44);
  EXPECT_GT(drains(), drains0) << "the pool ran dry and was drained\n" << node_.console();
  figure("shortage_frames_sent", double(sent_chains));
  figure("shortage_peak_clusters_held", double(peak - clusters0));
  const double back = seconds_until_answered();
  figure("shortage_seconds_to_answer", back);
  answers_within_a_second("after the fragment chains");
  EXPECT_TRUE(falls_to("net.inet.ip.fragpackets", 0, 75)) << node_.console();
  buffers_come_back(mbufs0, clusters0, 0);
  EXPECT_FALSE(has(node_.console(), "panic")) << node_.console();
}

// Six echo requests of 8 data bytes from each of 252 sources of the
// kernel's /24 that never answer ARP, sent again for four seconds: each
// reply reuses its request's cluster and waits for its neighbour. Before
// the held packets were bounded all together they took every cluster
// until ARP gave up; now all entries together hold at most arp_maxheld,
// a new entry's packet taking the place of the longest-waiting entry's
// oldest, and the small replies give their clusters back.
TEST_F(buffer_pool_linux, EchoRequestsFromNeighboursThatNeverAnswerArpLeaveTheKernelAnswering) {
  const long mbufs0 = mbufs(), clusters0 = clusters();
  const long maxheld = sysctl("net.link.ether.inet.arp_maxheld");
  EXPECT_GT(maxheld, 0) << "a bound from the board's clusters";
  EXPECT_EQ(maxheld, sysctl("net.inet6.icmp6.nd6_maxheld")) << "the share IPv6's held packets have";
  std::future<std::string> flood =
      hostile("echo4 " + tap_[0] + " " + kernel_mac() + " " + own_addr(0) + " 10.81.1.3 252 6 8", 4);
  usleep(500 * 1000);
  answers_within_a_second("during the echo requests");
  const long peak = peak_clusters(flood);
  const long frames = sent(flood.get());
  EXPECT_GE(frames, 252 * 6);
  EXPECT_LE(sysctl("net.link.ether.inet.arp_held"), maxheld) << node_.console();
  EXPECT_GT(sysctl("net.link.ether.inet.arp_held_replaced"), 0) << "new entries' packets took the oldest places";
  EXPECT_LE(peak, clusters0 + kSlack + 64) << "the replies hold no cluster";
  figure("arp_frames_sent", double(frames));
  figure("arp_peak_clusters_held", double(peak - clusters0));
  figure("arp_seconds_to_answer", seconds_until_answered());
  answers_within_a_second("after the echo requests");
  // ARP gives the silent neighbours up within seconds, and their packets
  // with them.
  EXPECT_TRUE(falls_to("net.link.ether.inet.arp_held", 0, 20)) << node_.console();
  buffers_come_back(mbufs0, clusters0, 0);
  EXPECT_FALSE(has(node_.console(), "panic")) << node_.console();
}

// Five connections from an address of the link that Linux's stack does not
// hold, each with segments beyond a hole; every three seconds each fills
// its hole and what waited behind it and sends new segments beyond a new
// one, so that none of its queued segments is ever old enough for the age
// rule. Meanwhile Linux sends a MiB over a path that loses 2% of its
// frames. Before, the five kept the system's allowance full and every
// segment of Linux's after a loss was refused; now the connections holding
// the most give their last segments back to the one that needs room, so
// Linux's segments after each gap are queued and acknowledged selectively
// instead of being sent again.
TEST_F(buffer_pool_linux, ConnectionsThatKeepTheirQueuesYoungGiveWayToOneThatNeedsRoom) {
  const long mbufs0 = mbufs(), clusters0 = clusters();
  const long allowance = sysctl("net.inet.tcp.reass.maxsegments");
  constexpr unsigned kListenPort = 7700;
  const std::string listener = kernel_listener(kListenPort);
  std::future<std::string> hostile_conns =
      in_background("HOSTILE_SECONDS=40 timeout 120 " + py() + " " HALVERN_SOURCE_DIR
                    "/tests/netinet/hostile_scapy_peer.py reass " + tap_[0] + " " + kernel_mac() + " " +
                    own_addr(0) + " 10.81.1.9 " + std::to_string(kListenPort) + " 5 30");
  bool full = false;
  for (int i = 0; i < 300 && !(full = sysctl_or_none("net.inet.tcp.reass.cursegments") >= allowance - 1); i++)
    usleep(100 * 1000);
  ASSERT_TRUE(full) << "the five fill the allowance\n" << node_.console();
  answers_within_a_second("while the queues are full");

  relay().set(impair::to_kernel, {.loss = 0.02, .seed = 211});
  const long given = sysctl("net.inet.tcp.reass.given"), resent = linux_retransmits();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NE(linux_sends(8013, kOneMiB, "lossy"), "") << node_.console();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  relay().clear();
  const unsigned lost = relay().count(impair::to_kernel).dropped;
  EXPECT_GT(lost, 0u);
  EXPECT_GT(sysctl("net.inet.tcp.reass.given"), given) << "the fullest queues made room for Linux's segments";
  EXPECT_LE(sysctl("net.inet.tcp.reass.cursegments"), allowance);
  figure("tcp_frames_lost", lost);
  figure("tcp_linux_retransmits", double(linux_retransmits() - resent));
  figure("tcp_lossy_mib_seconds", took);
  answers_within_a_second("after the transfer");
  const std::string out = hostile_conns.get();
  EXPECT_TRUE(has(out, "held 5")) << out;
  figure("tcp_hostile_frames_sent", atol(out.c_str() + out.find("sent ") + 5));
  EXPECT_EQ(node_.cmd("uclose " + listener)["err"], "0");
  // The five keep what they queued (within the allowance) until their
  // connections go.
  buffers_come_back(mbufs0, clusters0, allowance);
  EXPECT_FALSE(has(node_.console(), "panic")) << node_.console();
}

}  // namespace
