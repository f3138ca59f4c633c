#pragma once
// The kernel's IPv6 family on a frame port backed by a TAP device whose
// far end lives in a network namespace: every frame Linux sends is taken
// through Ethernet input and the real IPv6 receive path, the callout wheel
// follows the wall clock (the peer's timers do), and the family's global
// and link-local addresses are brought through duplicate detection.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "board_frameport.h"
#include "inet_start.h"
#include "linux_peer.h"
#include "libkern/itable.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/netisr.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_ether.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_ether.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

extern "C" void __real_ip6_recv_input(struct mbuf *m);
// What the program's IPv6 input wrap hands on outside its own cases.
extern void (*ether_test_other_input)(const char *where, struct mbuf *m);

namespace in6linux {

using bytes = std::vector<uint8_t>;

constexpr int kPort = 3;
constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x82, 0x00, 0x01};
constexpr uint8_t kOwn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kLinkLocal6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x82, 0, 1};
constexpr uint8_t kLinux6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr uint8_t kShared6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

inline int port_output(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  return board_frameport_send(kPort, b.data(), b.size());
}

inline std::string hex_mac(const uint8_t *m) {
  char b[18];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

// What Ethernet input hands to IPv6 goes through the real receive path,
// its queues drained at once.
inline void into_ipv6_input(const char *where, struct mbuf *m) {
  if (strcmp(where, "ip6") != 0) {
    m_freem(m);
    return;
  }
  __real_ip6_recv_input(m);
  while (ip6intr_Q.ifq_head != nullptr) ip6intr(nullptr);
}

class in6_linux_port : public ::testing::Test {
 protected:
  in6_linux_port(const std::string &ns, const std::string &tap)
      : ns_(ns + std::to_string(getpid())), tap_(tap + std::to_string(getpid())) {}

  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"tshark", "ping", "ip"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    inet_start();
    int fd = -1;
    std::string e = peer_.add_tap(ns_, tap_, "10.82.0.2/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    ASSERT_TRUE(board_frameport_attach(kPort, fd, kPortMac, 10 + kPort));
    attached_ = true;
    if (hz == 0) {
      hz = 100;
      tick = 1000000 / hz;
    }
    snprintf(dev_.ifd_name, IFD_NAMELEN, "ge-0/0/82");
    dev_.ifd_index = 182;
    dev_.ifd_mtu = 1514;
    dev_.ifd_l2hdr_len = ETHER_HDR_LEN;
    dev_.ifd_media.ifm_class = 3;  // Ethernet: its neighbours are resolved
    sdl_[0] = sizeof sdl_;
    sdl_[1] = 18;
    sdl_[SDL_ALEN] = 6;
    memcpy(sdl_ + SDL_DATA, kPortMac, 6);
    dev_.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl_);
    dev_.ifd_ops.output = port_output;
    ASSERT_EQ(ift_insert(&ifdevtable, &dev_, dev_.ifd_index), 0);
    ifd_add(&dev_);
    unit_.ifl_index = 882;
    unit_.ifl_dev = &dev_;
    ifl_add(&dev_, &unit_);
    ASSERT_EQ(itable32_insert(iftable[0], &unit_, &unit_.ifl_index), 0);
    unit_added_ = true;
    if (rt_table_get(IF_AF_INET6, 0) == nullptr) net_add_domain(&inet6domain);
    iffconfig_req r{};
    r.ifr_af = AF_INET6;
    ASSERT_EQ(in6_ether_iffconfig(&unit_, nullptr, IFOP_ADD, &r, &iff6_, nullptr), 0);
    rtb_ = rt_table_get(IF_AF_INET6, 0);
    ASSERT_NE(rtb_, nullptr);

    std::string out;
    ASSERT_EQ(peer_.run(ns_, "ip -6 addr add 2001:db8:2::2/64 dev " + tap_ + " nodad", &out), 0) << out;
    ASSERT_EQ(peer_.run(ns_, "cat /sys/class/net/" + tap_ + "/address", &out), 0) << out;
    ASSERT_EQ(sscanf(out.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &linux_mac_[0], &linux_mac_[1], &linux_mac_[2],
                     &linux_mac_[3], &linux_mac_[4], &linux_mac_[5]),
              6)
        << out;
    other_ = ether_test_other_input;
    ether_test_other_input = into_ipv6_input;
    direct_ = netisr_direct;
    netisr_direct = 1;
    hooked_ = true;
  }

  void TearDown() override {
    if (hooked_) {
      ether_test_other_input = other_;
      netisr_direct = direct_;
    }
    for (auto &[ifa, addr] : addrs_) {
      uint8_t a[16];
      memcpy(a, addr.data(), 16);
      EXPECT_EQ(nd6_ifarequest(iff6_, IFOP_DELETE, 0, nullptr, 128, a, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0,
                               &ifa),
                0);
    }
    if (iff6_ != nullptr) {
      iff_t *gone = nullptr;
      EXPECT_EQ(in6_ether_iffconfig(&unit_, iff6_, IFOP_DELETE, nullptr, &gone, nullptr), 0);
    }
    if (unit_added_) {
      (void)itable32_remove(iftable[0], &unit_.ifl_index);
      ifl_remove(&unit_);
      ifd_remove(&dev_);
      ift_remove(&ifdevtable, dev_.ifd_index);
    }
    if (attached_) board_frameport_detach(kPort);
  }

  // Gives the family an address of the /64 that `a` lies in; it starts
  // tentative and detection begins.
  ifa_t *add_address(const uint8_t a[16]) {
    uint8_t prefix[16] = {}, local[16];
    memcpy(prefix, a, 8);
    memcpy(local, a, 16);
    ifa_t *ifa = nullptr;
    EXPECT_EQ(nd6_ifarequest(iff6_, IFOP_ADD, 64, prefix, 128, local, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0, &ifa),
              0);
    if (ifa != nullptr) addrs_.emplace_back(ifa, bytes(a, a + 16));
    return ifa;
  }
  static uint32_t state_of(ifa_t *ifa) { return reinterpret_cast<struct in6_ifaddr *>(ifa)->ia6_state; }

  // For about `ms` milliseconds or until `done` says so: hands every frame
  // waiting at the port to Ethernet input and moves the callout wheel
  // along with the wall clock.
  template <typename Done>
  void run_until(int ms, Done done) {
    using clk = std::chrono::steady_clock;
    const auto start = clk::now();
    long ticked = 0;
    uint8_t buf[BOARD_FRAME_MAX];
    for (;;) {
      board_frameports_poll();
      while (size_t n = board_frameport_recv(kPort, buf, sizeof buf))
        ether_input(unit_.ifl_dev, m_devget(buf, static_cast<int>(n), 0, unit_.ifl_index, nullptr));
      const long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - start).count();
      for (; ticked * 1000 / hz < elapsed; ticked++) {
        ticks++;
        softclock(nullptr);
      }
      if (done() || elapsed >= ms) return;
      usleep(1000);
    }
  }
  void run_for(int ms) {
    run_until(ms, [] { return false; });
  }

  // Adds the kernel's global and link-local addresses and waits until
  // neither is tentative: three solicitations 3 s apart after 2 s.
  void addresses_up() {
    ifa_t *g = add_address(kOwn6), *ll = add_address(kLinkLocal6);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(ll, nullptr);
    EXPECT_TRUE(state_of(g) & IN6_IFF_TENTATIVE);
    run_until(15000, [&] { return ((state_of(g) | state_of(ll)) & IN6_IFF_TENTATIVE) == 0; });
    ASSERT_EQ(state_of(g) & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED), 0u) << "detection over, no duplicate";
    ASSERT_EQ(state_of(ll) & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED), 0u);
  }

  // Runs a command in the background of the namespace, its output to a
  // file read back by `result`.
  void start(const std::string &name, const std::string &cmd) {
    (void)peer_.run(ns_, "(" + cmd + " >" + file(name) + " 2>&1; echo rc=$? >>" + file(name) + ") >/dev/null 2>&1 &");
  }
  std::string result(const std::string &name) {
    std::string out;
    (void)peer_.run(ns_, "cat " + file(name) + " 2>/dev/null", &out);
    return out;
  }
  bool finished(const std::string &name) { return result(name).find("rc=") != std::string::npos; }
  std::string file(const std::string &name) { return "/tmp/" + ns_ + "_" + name; }

  std::string ns_, tap_;
  linuxpeer::peer peer_;
  bool attached_ = false, unit_added_ = false, hooked_ = false;
  ifd_t dev_{};
  uint8_t sdl_[SDL_DATA + 6] = {};
  ifl_t unit_{};
  iff_t *iff6_ = nullptr;
  struct rtb *rtb_ = nullptr;
  std::vector<std::pair<ifa_t *, bytes>> addrs_;
  uint8_t linux_mac_[6] = {};
  void (*other_)(const char *, struct mbuf *) = nullptr;
  int direct_ = 0;
};

}  // namespace in6linux
