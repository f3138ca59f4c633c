#pragma once
// A booted kernel facing a hostile host on its link: scapy, in the
// namespace behind port 0, sends the frames of tests/netinet/
// hostile_scapy_peer.py while Linux's own stack pings the kernel over IPv6
// and IPv4 and connects to it. The fixture brings up both families on the
// port, runs the hostile peer in the background, reads the kernel's
// sysctls and buffer counts, and checks that the kernel keeps answering.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "tcp_linux_fixture.h"

namespace hostilelink {

using linuxports::has;

constexpr const char *kOwn6 = "2001:db8:81:1::1", *kLinux6 = "2001:db8:81:1::2", *kOwnLinkLocal = "fe80::81:1";
constexpr const char *kPrefix6 = "2001:db8:81:1::";
// An address Linux takes on late in a case: a neighbour the kernel has not
// seen.
constexpr const char *kNewcomer6 = "2001:db8:81:1::3";

class hostile_link : public tcplinux::tcp_linux_base {
 protected:
  hostile_link() : tcp_linux_base({"socat", "ss", "ping", "sha256sum"}) {}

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
  void kernel_answers(const std::string &when) { answers(when, 3, 64u << 10, ""); }
  // The same, each answered within a second: a reply that takes longer, or
  // a connection whose handshake needs a second try, fails.
  void answers_within_a_second(const std::string &when) { answers(when, 1, 4096, ",connect-timeout=1"); }
  // Pings that wait `wait` seconds for each reply, and a file of `bytes`
  // over a connection with socat's `options`.
  void answers(const std::string &when, int wait, unsigned bytes, const std::string &options) {
    SCOPED_TRACE(when);
    const std::string pings = "ping -c 3 -i 0.2 -W " + std::to_string(wait) + " ";
    int st = -1;
    std::string out = in_ns(0, pings + "-6 " + kOwn6, &st);
    EXPECT_EQ(st, 0) << out << node_.console();
    out = in_ns(0, pings + own_addr(0), &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(linux_sends(port_, bytes, "file" + std::to_string(port_), options), "") << node_.console();
    port_++;
  }
  // The buffers in use: mbufs and clusters (words of kern.ipc.mbstat).
  long mbufs() { return word("kern.ipc.mbstat", 0); }
  long clusters() { return word("kern.ipc.mbstat", 1); }
  long drains() { return word("kern.ipc.mbstat", 2); }
  long word(const std::string &name, int n) {
    inetnode::answer a = node_.cmd("word " + name + " " + std::to_string(n));
    EXPECT_EQ(a["err"], "0") << name << "\n" << node_.console();
    return atol(a["value"].c_str());
  }
  // Waits (at most `seconds`) until the sysctl falls to `value`.
  bool falls_to(const std::string &name, long value, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
      if (sysctl_or_none(name) <= value) return true;
      usleep(100 * 1000);
    }
    return false;
  }
  // The buffers come back to what they were before an attack, beyond what
  // it may leave within its bounds (`kept` clusters), within 10 s.
  void buffers_come_back(long mbufs_before, long clusters_before, long kept) {
    long m = 0, c = 0;
    for (int i = 0; i < 100; i++) {
      m = mbufs();
      c = clusters();
      if (m <= mbufs_before + kSlack + kept && c <= clusters_before + kSlack + kept) break;
      usleep(100 * 1000);
    }
    EXPECT_LE(c, clusters_before + kSlack + kept) << node_.console();
    EXPECT_LE(m, mbufs_before + kSlack + kept);
  }
  // Buffers a quiet kernel may hold more at one time than at another
  // (frames on their way, a socket's last segments).
  static constexpr long kSlack = 16;
  // A figure of the run, for the record (not a condition).
  static void figure(const std::string &what, double value) {
    printf("FIGURE %s %.3f\n", what.c_str(), value);
    fflush(stdout);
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


}  // namespace hostilelink
