// IPv6 neighbour discovery against the Linux stack: the kernel's IPv6
// family on a frame port backed by a TAP device whose far end lives in a
// network namespace, every frame Linux sends taken through Ethernet input
// and the real IPv6 receive path, and no static neighbour on either side.
// Linux pings the kernel's global and link-local addresses (and with 3000
// bytes, answered in fragments), each side resolves the other, an address
// Linux already holds turns the kernel's tentative copy duplicated, and
// radvd's advertisements set the family's link parameters. The callout
// wheel follows the wall clock here, since the peer's timers do.

#include "in6_linux_fixture.h"

namespace {

using namespace in6linux;

// The kernel's neighbour records as its sysctl gives them.
std::vector<nd6_nbrinfo> neighbours() {
  std::vector<nd6_nbrinfo> v;
  (void)nd6_nbrinfo_copy(
      [](void *arg, const void *rec, size_t len) {
        if (len == sizeof(nd6_nbrinfo)) {
          nd6_nbrinfo n;
          memcpy(&n, rec, sizeof n);
          static_cast<std::vector<nd6_nbrinfo> *>(arg)->push_back(n);
        }
        return 0;
      },
      &v);
  return v;
}

class in6_nd_linux : public in6_linux_port {
 protected:
  in6_nd_linux() : in6_linux_port("hvn82_", "hv6") {}
};

TEST_F(in6_nd_linux, PingsAreAnsweredThroughResolvedNeighboursAndLargeRepliesLeaveInFragments) {
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  addresses_up();
  if (HasFatalFailure()) return;

  // The program winds no timecounter, so the error bucket is filled as a
  // quiet minute would fill it.
  icmp6_tokens = icmp6tokenrate * icmp6bucketsize;
  // The global address, then the link-local one: Linux resolves the
  // kernel, and the kernel Linux for its reply; then 3000 bytes, answered
  // in fragments.
  start("global", "ping -6 -c 2 -i 0.3 -W 2 2001:db8:2::1");
  run_until(8000, [&] { return finished("global"); });
  EXPECT_NE(result("global").find(" 2 received"), std::string::npos) << result("global");
  start("ll", "ping -6 -c 2 -i 0.3 -W 2 fe80::82:1%" + tap_);
  run_until(8000, [&] { return finished("ll"); });
  EXPECT_NE(result("ll").find(" 2 received"), std::string::npos) << result("ll");
  start("big", "ping -6 -c 1 -s 3000 -W 3 2001:db8:2::1");
  run_until(8000, [&] { return finished("big"); });
  EXPECT_NE(result("big").find(" 1 received"), std::string::npos) << result("big");

  // Linux holds the kernel as a reachable neighbour at the port's MAC.
  std::string out;
  ASSERT_EQ(peer_.run(ns_, "ip -6 neigh show 2001:db8:2::1 dev " + tap_, &out), 0) << out;
  EXPECT_NE(out.find("lladdr " + hex_mac(kPortMac)), std::string::npos) << out;
  EXPECT_NE(out.find("REACHABLE"), std::string::npos) << out;
  // The kernel resolved Linux's global address.
  bool resolved = false;
  for (const nd6_nbrinfo &n : neighbours())
    if (memcmp(&n.nbr_addr.sin6_addr, kLinux6, 16) == 0 && n.nbr_ifindex == unit_.ifl_index)
      resolved = n.nbr_state == ND6_LLINFO_REACHABLE || n.nbr_state == ND6_LLINFO_STALE ||
                 n.nbr_state == ND6_LLINFO_DELAY || n.nbr_state == ND6_LLINFO_PROBE;
  EXPECT_TRUE(resolved) << "a neighbour entry for 2001:db8:2::2 with its link-layer address";

  const std::string own = hex_mac(kPortMac), peer_mac = hex_mac(linux_mac_);
  // The 3000-byte reply left in fragments from the kernel's address.
  const std::vector<std::string> frags =
      peer_.capture_fields({"eth.src", "ipv6.src", "ipv6.dst"}, "ipv6.fragment || ipv6.nxt == 44");
  unsigned ours = 0;
  for (const std::string &f : frags)
    if (f == own + "|2001:db8:2::1|2001:db8:2::2") ours++;
  EXPECT_GE(ours, 3u) << ::testing::PrintToString(frags);
  // The kernel's solicitations and advertisements: hop limit 255, a
  // link-layer address option, good checksums.
  const std::vector<std::string> nd = peer_.capture_fields(
      {"icmpv6.type", "ipv6.hlim", "icmpv6.checksum.status", "icmpv6.opt.linkaddr", "ipv6.src"},
      "eth.src == " + own + " && (icmpv6.type == 135 || icmpv6.type == 136)");
  bool ns_seen = false, na_seen = false;
  for (const std::string &f : nd) {
    // Detection's solicitations come from :: and carry no address option.
    const bool dad = f.size() > 3 && f.compare(f.size() - 3, 3, "|::") == 0;
    EXPECT_EQ(f.substr(f.find('|'), f.rfind('|') - f.find('|')), "|255|1|" + (dad ? std::string() : own)) << f;
    ns_seen |= f.rfind("135|", 0) == 0;
    na_seen |= f.rfind("136|", 0) == 0;
  }
  EXPECT_TRUE(ns_seen) << ::testing::PrintToString(nd);
  EXPECT_TRUE(na_seen) << ::testing::PrintToString(nd);
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

TEST_F(in6_nd_linux, AnAddressLinuxAlreadyHoldsTurnsTheKernelsTentativeCopyDuplicated) {
  std::string out;
  ASSERT_EQ(peer_.run(ns_, "ip -6 addr add 2001:db8:2::5/64 dev " + tap_ + " nodad", &out), 0) << out;
  ifa_t *ifa = add_address(kShared6);
  ASSERT_NE(ifa, nullptr);
  EXPECT_TRUE(state_of(ifa) & IN6_IFF_TENTATIVE);
  run_until(10000, [&] { return (state_of(ifa) & IN6_IFF_TENTATIVE) == 0; });
  EXPECT_TRUE(state_of(ifa) & IN6_IFF_DUPLICATED) << "Linux answered the kernel's detection solicitation";
  EXPECT_EQ(state_of(ifa) & IN6_IFF_TENTATIVE, 0u);
}

TEST_F(in6_nd_linux, RadvdsAdvertisedLinkParametersAreAdopted) {
  std::string missing = linuxpeer::peer::probe({"radvd"});
  if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
  addresses_up();
  if (HasFatalFailure()) return;
  struct nd_ifinfo *nd = nd6_ifinfo(iff6_);
  ASSERT_NE(nd, nullptr);
  const std::string conf = "interface " + tap_ +
                           " { AdvSendAdvert on; MinRtrAdvInterval 3; MaxRtrAdvInterval 4; AdvReachableTime 30000; "
                           "AdvRetransTimer 1000; AdvCurHopLimit 32; prefix 2001:db8:2::/64 { }; };";
  std::string out;
  ASSERT_EQ(peer_.run(ns_, "sysctl -qw net.ipv6.conf.all.forwarding=1 && echo '" + conf + "' >" + file("radvd.conf"),
                      &out),
            0)
      << out;
  start("radvd", "radvd -n -C " + file("radvd.conf") + " -p " + file("radvd.pid") + " -m stderr");
  run_until(10000, [&] { return nd->ndi_basereachable == 30000 && nd->ndi_chlim == 32; });
  (void)peer_.run(ns_, "kill $(cat " + file("radvd.pid") + ") 2>/dev/null");
  EXPECT_EQ(nd->ndi_basereachable, 30000u) << result("radvd");
  EXPECT_GE(nd->ndi_reachable, 15u);
  EXPECT_LE(nd->ndi_reachable, 45u);
  EXPECT_EQ(nd->ndi_retrans, 1000u);
  EXPECT_EQ(nd->ndi_chlim, 32);
}

// The kernel's errors about what Linux sends it: a datagram of a next
// header nothing takes (253) to the router gets parameter problem code 1
// pointing at the next-header byte; one with hop limit 1 for a network
// behind the router, time exceeded; one larger than the way on, too big
// with the way's MTU. tshark reads each with a good checksum, quoting at
// most 1232 bytes, and warns of nothing.
TEST_F(in6_nd_linux, ErrorsAboutLinuxsPacketsDecodeWithGoodChecksums) {
  std::string missing = linuxpeer::peer::probe({"python3"});
  if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  addresses_up();
  if (HasFatalFailure()) return;
  icmp6_tokens = icmp6tokenrate * icmp6bucketsize;
  // 2001:db8:9::/64 lies on the same link for the kernel, whose family
  // takes no more than 1280 bytes; Linux reaches it through the kernel.
  const uint8_t behind[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff};
  ASSERT_NE(add_address(behind), nullptr);
  // 2001:db8:9::1, a configured neighbour at Linux's MAC: the way on.
  const uint8_t far[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t sdl[18] = {18, 18};
  sdl[8] = 6;
  sdl[SDL_ALEN] = 6;
  memcpy(sdl + SDL_DATA, linux_mac_, 6);
  rtentry_t *way = nullptr;
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, far, 9, unit_.ifl_index, 2, 0x40, sdl, &way), 0);
  iff6_->iff_mtu = 1280;
  std::string out;
  ASSERT_EQ(peer_.run(ns_, "ip -6 route add 2001:db8:9::/64 via 2001:db8:2::1 dev " + tap_, &out), 0) << out;
  const std::string script =
      "import socket\n"
      "r=socket.socket(socket.AF_INET6,socket.SOCK_RAW,253)\n"
      "r.sendto(bytes(8),('2001:db8:2::1',0))\n"
      "u=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
      "u.setsockopt(41,16,1)\n"
      "u.sendto(b'hop',('2001:db8:9::1',9))\n"
      "u.setsockopt(41,16,64)\n"
      "u.setsockopt(41,23,0)\n"
      "u.sendto(bytes(1400),('2001:db8:9::1',9))\n";
  start("send", "python3 -c \"" + script + "\"");
  run_until(5000, [&] { return finished("send"); });
  run_for(1000);
  EXPECT_NE(result("send").find("rc=0"), std::string::npos) << result("send");

  const std::string own = hex_mac(kPortMac);
  const std::vector<std::string> errors =
      peer_.capture_fields({"icmpv6.type", "icmpv6.code", "icmpv6.checksum.status", "ipv6.plen", "icmpv6.pointer",
                            "icmpv6.mtu"},
                           "eth.src == " + own + " && icmpv6.type < 128");
  bool problem = false, exceeded = false, big = false;
  for (const std::string &f : errors) {
    std::vector<std::string> v;
    for (size_t at = 0;;) {
      const size_t bar = f.find('|', at);
      v.push_back(f.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    ASSERT_EQ(v.size(), 6u) << f;
    EXPECT_EQ(v[2], "1") << "a good checksum: " << f;
    EXPECT_LE(std::stoul(v[3]), 1240u) << "the header and at most 1232 quoted bytes: " << f;
    if (v[0] == "4" && v[1] == "1") problem = v[4] == "6";
    if (v[0] == "3" && v[1] == "0") exceeded = true;
    if (v[0] == "2") big = v[5] == "1280";
  }
  EXPECT_TRUE(problem) << "parameter problem at the next-header byte: " << ::testing::PrintToString(errors);
  EXPECT_TRUE(exceeded) << ::testing::PrintToString(errors);
  EXPECT_TRUE(big) << "too big with the way's 1280: " << ::testing::PrintToString(errors);
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
  EXPECT_EQ(nd6_rtrequest(rtb_, 3, 128, far, 9, unit_.ifl_index, 2, 0x40, nullptr, nullptr), 0);
}

}  // namespace
