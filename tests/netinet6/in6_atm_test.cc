// IPv6 over ATM units on hand-made ATM devices: the header of every
// encapsulation code byte for byte (and as tshark decodes the LLC/SNAP
// form), the family MTU rules, the outputs and their headroom, the static
// neighbours of multipoint units with their circuits and refusals, and the
// VC parameters read from the zero-filled stored copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../netinet/in_atm_fixture.h"
#include "../netinet/ip_bytes.h"
#include "../route/route_start.h"
#include "netinet6/in6.h"
#include "netinet6/in6_atm.h"
#include "netinet6/in6_ifa.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/socket.h"
#include "sys/syslog.h"

namespace {

using atmt::bytes;
using pseudo::cat;

const bytes kVcHdr = {0x02, 0x01, 0x00, 0x20};  // VPI 1, VCI 32

int v6config(ifl_t *l, iff_t *f, int op, struct iffconfig_req *r, iff_t **out, struct iff_filter *) {
  if (r != nullptr) r->ifr_af = AF_INET6_CODE;
  return in6_atm_iffconfig(l, f, op, r, out, 0);
}

in6_addr a6(std::initializer_list<unsigned> groups) {
  in6_addr a{};
  int i = 0;
  for (unsigned g : groups) {
    a.s6_addr[i++] = static_cast<uint8_t>(g >> 8);
    a.s6_addr[i++] = static_cast<uint8_t>(g);
  }
  return a;
}

bytes datagram6(size_t len, const in6_addr &dst) {
  bytes p(len);
  p[0] = 0x60;
  uint16_t plen = static_cast<uint16_t>(len - 40);
  p[4] = static_cast<uint8_t>(plen >> 8);
  p[5] = static_cast<uint8_t>(plen);
  p[6] = 59;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  memcpy(&p[24], dst.s6_addr, 16);
  return p;
}

// The engine is a backup while one of these lives.
struct on_backup {
  on_backup() { qrv_cap_p->replica = 1; }
  ~on_backup() { qrv_cap_p->replica = 0; }
};

class in6_atm : public atmt::fixture {
 protected:
  void SetUp() override {
    route_layer_start(true);
    atmt::fixture::SetUp();
    t6_ = rt_table_get(AF_INET6_CODE, 0);
    ASSERT_NE(t6_, nullptr);
  }
  void TearDown() override {
    for (auto it = addrs_.rbegin(); it != addrs_.rend(); ++it) (void)ifareq(it->f, IFOP_DELETE, it->local, it->dst, it->dlen);
    atmt::fixture::TearDown();
  }
  iff_t *family(ifl_t *l, uint32_t mtu = 0, int error = 0) { return add(v6config, l, mtu, error); }
  rnh_t *own(iff_t *f) {
    rnh_t *nh = nullptr;
    EXPECT_EQ(nhrequest(in6_atm_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    return nh;
  }
  int ifareq(iff_t *f, int op, const in6_addr &local, const in6_addr &dst, uint16_t dlen) {
    ifa_t *out = nullptr;
    in6_addr l = local, d = dst;
    return in6_atm_ifarequest(f, op, dlen, &d, 128, &l, 0, nullptr, 0, nullptr, 0, nullptr, dlen, 0, &out);
  }
  int address(iff_t *f, const in6_addr &local, const in6_addr &dst, uint16_t dlen) {
    int e = ifareq(f, IFOP_ADD, local, dst, dlen);
    if (e == 0) addrs_.push_back({f, local, dst, dlen});
    return e;
  }
  int rtreq(int op, const in6_addr &a, const bytes *lladdr, iff_t *f, uint16_t plen = 128) {
    rtentry_t *rt = nullptr;
    return in6_atm_rtrequest(t6_, op, plen, a.s6_addr, 9, f != nullptr ? f->iff_ifl->ifl_index : 9999, 2, 0,
                             lladdr != nullptr ? lladdr->data() : nullptr, &rt);
  }
  rtentry_t *exact6(const in6_addr &a, uint16_t plen) {
    rtentry_t *rt = t6_->rtb_ops->rn_match(t6_, RNM_HEAD, plen, a.s6_addr, 0);
    return rt != nullptr && rt->rt_plen == plen ? rt : nullptr;
  }
  static bytes rewrite(rnh_t *nh) {
    void *p = nullptr;
    int n = in6_atm_getrewrite(nh, 0, &p);
    return p == nullptr ? bytes{} : bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n);
  }
  static size_t vcs(ifl_t *l) {
    size_t n = 0;
    for (struct ifvc *vc = ifvc_findnext(l, nullptr); vc != nullptr; vc = ifvc_findnext(l, vc)) n++;
    return n;
  }
  struct rec {
    iff_t *f;
    in6_addr local, dst;
    uint16_t dlen;
  };
  rtb *t6_ = nullptr;
  std::vector<rec> addrs_;
  in6_addr local_ = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 1}), net_ = a6({0x2001, 0xdb8, 1});
  in6_addr nbr_ = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 2}), far_ = a6({0x2001, 0xdb8, 9, 0, 0, 0, 0, 2});
};

TEST_F(in6_atm, EveryCodeBuildsItsHeaderBehindTheVcHeader) {
  const struct {
    uint8_t code;
    bool full;
    bytes header;
  } rows[] = {
      {2, true, cat({kVcHdr, {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x86, 0xdd}})},
      {3, true, cat({kVcHdr, {0xfe, 0xfe, 0x03, 0x8e}})},
      {4, true, kVcHdr},
      {6, true, cat({kVcHdr, {0x00, 0x57}})},
      {7, true, cat({kVcHdr, {0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x57}})},
      {26, true, cat({kVcHdr, {0x03, 0x8e}})},
      {2, false, cat({{0x02, 0x01, 0x00, 0x00}, {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x86, 0xdd}})},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(int(row.code));
    atmt::settings s;
    s.full = row.full;
    pseudo::test_dev *d = atm_device("at-1/0/0", 4482, s);
    ifl_t *l = atm_unit(d, row.code, 1, 32, IFLS_P2P);
    iff_t *f = family(l);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_af, AF_INET6_CODE);
    EXPECT_EQ(in6_atm_getrewrite_len(l), static_cast<int>(row.header.size()));
    EXPECT_EQ((f->iff_flags & 0x4) != 0, row.code == 6 || row.code == 7) << "PPP over ATM waits for its NCP";
    if (f->iff_flags & 0x4) continue;
    bytes p = datagram6(60, far_);
    ASSERT_EQ(own(f)->rnh_output(own(f), packet(p), 0), 0);
    ASSERT_EQ(d->frames.size(), 1u);
    EXPECT_EQ(d->frames[0], cat({row.header, p}));
    EXPECT_GE(atmt::state(&d->ifd).headroom[0], atm_max_linkhdr_len) << "the device's headroom stays free";
    EXPECT_EQ(rewrite(own(f)), row.header);
    void *rw = nullptr;
    EXPECT_EQ(in6_atm_getrewrite(own(f), 2, &rw), 4) << "kind 2: the cookie length";
    ASSERT_EQ(in6_atm_moutput(f, packet(p), nullptr), 0);
    EXPECT_EQ(d->frames.at(1), cat({row.header, p}));
  }
  // Encapsulation 55: the cookie alone, and said so.
  kmem::log().clear();
  ifl_t *l = atm_unit(atm_device("at-1/0/1"), 55, 1, 32, IFLS_P2P);
  EXPECT_EQ(in6_atm_getrewrite_len(l), 4);
  EXPECT_TRUE(logged(LOG_WARNING, "in6_atm_getrewrite_len: l2 encapsulation 55 not supported\n"));
}

TEST_F(in6_atm, TsharkDecodesLlcSnapAsIpv6) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  pseudo::test_dev *d = atm_device("at-1/0/2", 1500);
  iff_t *f = family(atm_unit(d, 2, 1, 32, IFLS_P2P));
  ASSERT_EQ(own(f)->rnh_output(own(f), packet(datagram6(60, far_)), 0), 0);
  // The RFC 2684 payload after the VC word, as raw LLC (DLT 140 has no VC
  // word; link type 123, SunATM, carries it in the form the device writes).
  std::string path = "/tmp/in6_atm_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(ipt::write_pcap(path, 123, d->frames));
  std::string got = ipt::tshark_fields(path, "", "-e ipv6.src -e ipv6.dst");
  std::string expert = ipt::tshark_fields(path, "-z expert,warn -q", "");
  unlink(path.c_str());
  EXPECT_EQ(got, "2001:db8::1\t2001:db8:9::2\n");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
}

TEST_F(in6_atm, TheFamilyMtuFitsTheDeviceWithItsHeader) {
  const struct {
    uint32_t devmtu;
    uint8_t code;
    uint32_t requested, flags0;
    uint32_t want;
    int error;
  } rows[] = {
      {4482, 2, 0, 0, 4470, 0},
      {4482, 41, 0, 0, 1500, 0},
      {4482, 61, 0, 0, 1500, 0},
      {4482, 2, 9000, 0, 4470, 0},       // not explicit: the rule
      {4482, 2, 4000, 0x800, 4000, 0},   // explicit
      {1500, 2, 0, 0, 1488, 0},          // device less the 12 header bytes
      {1500, 2, 1489, 0x800, 0, E2BIG},  // explicit and too big
      {1500, 4, 1400, 0, 1400, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << row.devmtu << " " << int(row.code) << " " << row.requested);
    ifl_t *l = atm_unit(atm_device("at-1/1/0", row.devmtu), row.code, 1, 32, IFLS_P2P);
    iffconfig_req r{};
    r.ifr_af = AF_INET6_CODE;
    r.ifr_mtu = row.requested;
    r.ifr_flags[0] = row.flags0;
    iff_t *out = nullptr;
    ASSERT_EQ(in6_atm_iffconfig(l, nullptr, IFOP_ADD, &r, &out, 0), row.error);
    if (row.error != 0) {
      EXPECT_EQ(out, nullptr);
      EXPECT_TRUE(logged(LOG_DEBUG, "atm_check_inet_mtu: E2BIG"));
      continue;
    }
    families_.emplace_back(v6config, out);
    EXPECT_EQ(out->iff_mtu, row.want);
  }
  // A device MTU drop lowers the family MTU and keeps its flags.
  pseudo::test_dev *d = atm_device("at-1/1/1", 4482);
  iff_t *f = family(atm_unit(d, 2, 1, 32, IFLS_P2P));
  f->iff_flags |= 0x100;
  uint64_t flags = f->iff_flags;
  d->ifd.ifd_mtu = 2000;
  EXPECT_EQ(in6_atm_ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 1992u);
  EXPECT_EQ(f->iff_flags, flags);
  d->ifd.ifd_mtu = 9000;
  EXPECT_EQ(in6_atm_ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 1992u) << "only lowered";
}

TEST_F(in6_atm, StaticNeighboursOpenTheirCircuitWithTheRouteAndCloseItWithIt) {
  pseudo::test_dev *d = atm_device("at-1/2/0", 1500);
  ifl_t *l = atm_unit(d, 2, 1, 32);
  iff_t *f = family(l);
  ASSERT_EQ(address(f, local_, net_, 64), 0);
  EXPECT_EQ(exact6(net_, 64)->rt_nh->rnh_type, RNH_REJECT) << "no neighbour discovery: the subnet rejects";
  size_t before = vcs(l);
  bytes ll = atmt::vc_lladdr(0x00010030);
  ASSERT_EQ(rtreq(IFOP_ADD, nbr_, &ll, f), 0);
  EXPECT_EQ(vcs(l), before + 1);
  rtentry_t *rt = exact6(nbr_, 128);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, 9u);
  EXPECT_EQ(rewrite(rt->rt_nh), cat({{0x02, 0x01, 0x00, 0x30}, {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x86, 0xdd}}));
  ASSERT_FALSE(atmt::state(&d->ifd).notified.empty());
  EXPECT_EQ(atmt::state(&d->ifd).notified.back().first, 6);
  // The route report's link address: the stored copy with the master's
  // selector.
  void *p = nullptr;
  int n = in6_atm_getrewrite(rt->rt_nh, 3, &p);
  ASSERT_EQ(n, static_cast<int>(ll.size()) + 8);
  const auto *sdl = static_cast<const uint8_t *>(p);
  EXPECT_EQ(sdl[1], 18);
  EXPECT_EQ(sdl[11], 8);
  ASSERT_EQ(rt->rt_nh->rnh_output(rt->rt_nh, packet(datagram6(60, nbr_)), 0), 0);
  EXPECT_EQ(d->frames.size(), 1u);
  // Refusals.
  iff_t *p2p = family(atm_unit(d, 2, 1, 40, IFLS_P2P));
  in6_addr n3 = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 3});
  bytes shortll = ll;
  shortll[10] = 3;  // an address shorter than the circuit key
  EXPECT_EQ(rtreq(IFOP_ADD, n3, &ll, p2p), EOPNOTSUPP);
  EXPECT_EQ(rtreq(IFOP_ADD, n3, &ll, f, 127), EINVAL);
  EXPECT_EQ(rtreq(IFOP_ADD, n3, nullptr, f), EDESTADDRREQ);
  EXPECT_EQ(rtreq(IFOP_ADD, n3, &shortll, f), EINVAL);
  EXPECT_EQ(rtreq(IFOP_ADD, far_, &ll, f), ENOENT);
  EXPECT_EQ(rtreq(IFOP_ADD, local_, &ll, f), EEXIST);
  EXPECT_EQ(exact6(n3, 128), nullptr);
  EXPECT_EQ(in6_atm_moutput(f, packet(datagram6(60, far_)), nullptr), EPROTONOSUPPORT) << "multipoint";
  // Delete: the circuit goes with the route.
  EXPECT_EQ(rtreq(IFOP_DELETE, nbr_, nullptr, f), 0);
  EXPECT_EQ(exact6(nbr_, 128), nullptr);
  EXPECT_EQ(vcs(l), before);
  EXPECT_EQ(atmt::state(&d->ifd).notified.back().first, 7);
  EXPECT_EQ(rtreq(IFOP_DELETE, nbr_, nullptr, f), ENOENT);
  // A neighbour under an address that goes goes with it.
  ASSERT_EQ(rtreq(IFOP_ADD, nbr_, &ll, f), 0);
  ASSERT_EQ(ifareq(f, IFOP_DELETE, local_, net_, 64), 0);
  addrs_.clear();
  EXPECT_EQ(exact6(nbr_, 128), nullptr);
  EXPECT_EQ(vcs(l), before);
}

TEST_F(in6_atm, VcParametersComeFromTheZeroFilledStoredCopy) {
  pseudo::test_dev *d = atm_device("at-1/3/0", 1500);
  ifl_t *l = atm_unit(d, 2, 1, 32);
  iff_t *f = family(l);
  ASSERT_EQ(address(f, local_, net_, 64), 0);
  // Six parameter bytes: the circuit gets them and zeros for the rest.
  bytes ll = atmt::vc_lladdr(0x00010031, {1, 2, 3, 4, 5, 6});
  ASSERT_EQ(rtreq(IFOP_ADD, nbr_, &ll, f), 0);
  struct vpci_node *vn = nullptr;
  for (struct ifvc *vc = ifvc_findnext(l, nullptr); vc != nullptr; vc = ifvc_findnext(l, vc))
    if (vc->ifvc_vcdlci == 0x00010031) vn = atm_vcnode_of(vc);
  ASSERT_NE(vn, nullptr);
  ASSERT_NE(vn->vn_params, nullptr);
  EXPECT_EQ(bytes(vn->vn_params, vn->vn_params + 8), (bytes{1, 2, 3, 4, 5, 6, 0, 0}));
  EXPECT_EQ(bytes(vn->vn_params + 8, vn->vn_params + ATM_VC_PARAMS_LEN), bytes(ATM_VC_PARAMS_LEN - 8, 0));
  // The same circuit with other parameters changes them in place.
  bytes again = atmt::vc_lladdr(0x00010031, {9, 9});
  size_t before = vcs(l);
  ASSERT_EQ(rtreq(IFOP_CHANGE, nbr_, &again, f), 0);
  EXPECT_EQ(vcs(l), before);
  EXPECT_EQ(vn->vn_params[0], 9);
  // Another circuit key moves the neighbour to a new circuit.
  bytes moved = atmt::vc_lladdr(0x00010032);
  ASSERT_EQ(rtreq(IFOP_CHANGE, nbr_, &moved, f), 0);
  rtentry_t *rt = exact6(nbr_, 128);
  ASSERT_NE(rt, nullptr);
  bytes hdr = rewrite(rt->rt_nh);
  ASSERT_GE(hdr.size(), 4u);
  EXPECT_EQ(bytes(hdr.begin(), hdr.begin() + 4), (bytes{0x02, 0x01, 0x00, 0x32}));
  EXPECT_EQ(vcs(l), before);
  EXPECT_EQ(rtreq(IFOP_DELETE, nbr_, nullptr, f), 0);
}

}  // namespace

namespace {

// On a backup engine, a change that names the neighbour's circuit again
// without parameters keeps the stored ones; one with parameters takes them.
TEST_F(in6_atm, ABackupsChangeWithoutParametersKeepsTheStoredOnes) {
  pseudo::test_dev *d = atm_device("at-1/3/1", 1500);
  ifl_t *l = atm_unit(d, 2, 1, 32);
  l->ifl_kflags |= IFLK_PRIVATE;  // indexes of its own, no replicated request needed
  iff_t *f = family(l);
  ASSERT_EQ(address(f, local_, net_, 64), 0);
  on_backup backup;
  auto stored = [&] {
    rtentry_t *rt = exact6(nbr_, 128);
    const auto *a = rt != nullptr ? reinterpret_cast<const in6_atmnh *>(rt->rt_nh) : nullptr;
    return a != nullptr ? bytes(a->a6nh_sdl + 16, a->a6nh_sdl + 19) : bytes{};
  };
  bytes ll = atmt::vc_lladdr(0x00010033, {1, 2, 3}, 8);
  ASSERT_EQ(rtreq(IFOP_ADD, nbr_, &ll, f), 0);
  EXPECT_EQ(stored(), (bytes{1, 2, 3}));
  bytes bare = atmt::vc_lladdr(0x00010033, {}, 8);
  ASSERT_EQ(rtreq(IFOP_CHANGE, nbr_, &bare, f), 0);
  EXPECT_EQ(stored(), (bytes{1, 2, 3})) << "no parameters given: the stored ones stay";
  bytes other = atmt::vc_lladdr(0x00010033, {7, 8, 9}, 8);
  ASSERT_EQ(rtreq(IFOP_CHANGE, nbr_, &other, f), 0);
  EXPECT_EQ(stored(), (bytes{7, 8, 9}));
  EXPECT_EQ(rtreq(IFOP_DELETE, nbr_, nullptr, f), 0);
}

// On a backup engine a static neighbour whose selector marks a unicast
// next hop hands its circuit, with the selector's VC identifier, to the
// device's replicated-circuit operation; one without the mark does not.
TEST_F(in6_atm, ABackupsStaticNeighbourTellsTheDeviceOfItsReplicatedCircuit) {
  pseudo::test_dev *d = atm_device("at-1/3/2", 1500);
  static std::vector<std::pair<uint32_t, struct ifvc *>> told;
  told.clear();
  static struct atm_ifd_ops ops;
  ops = *d->ifd.ifd_atm_ops;
  ops.vc_replicated = [](ifl_t *, uint32_t word, struct ifvc *vc) {
    told.emplace_back(word, vc);
    return 0;
  };
  d->ifd.ifd_atm_ops = &ops;
  ifl_t *l = atm_unit(d, 2, 1, 32);
  l->ifl_kflags |= IFLK_PRIVATE;  // indexes of its own, no replicated request needed
  iff_t *f = family(l);
  ASSERT_EQ(address(f, local_, net_, 64), 0);
  on_backup backup;
  // The selector follows the 4-byte circuit key: VC identifier 0x0133,
  // then the unicast word.
  for (uint8_t unicast : {1, 0}) {
    SCOPED_TRACE(static_cast<int>(unicast));
    told.clear();
    bytes ll = atmt::vc_lladdr(0x00010033, {}, 8);
    ll[16] = 0x01, ll[17] = 0x33, ll[19] = unicast;
    ASSERT_EQ(rtreq(IFOP_ADD, nbr_, &ll, f), 0);
    if (unicast) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].first, 0x0133u);
      EXPECT_EQ(told[0].second, ifvc_get(l, 0x00010033));
      EXPECT_NE(told[0].second, nullptr);
    } else {
      EXPECT_TRUE(told.empty());
    }
    EXPECT_EQ(rtreq(IFOP_DELETE, nbr_, nullptr, f), 0);
  }
}

// The family's own next hop, detached while the family held it (a
// daemon's next-hop delete), is freed once, when the family goes.
TEST_F(in6_atm, AnOwnNextHopDetachedBeforeItsFamilyIsFreedOnce) {
  iff_t *f = family(atm_unit(atm_device("at-1/4/1", 1500), 2, 1, 32, IFLS_P2P));
  rnh_t *nh = own(f);
  ASSERT_NE(nh, nullptr);
  ASSERT_EQ(nh->rnh_refcnt, 1u);
  rnh_detach(nh);
  forget(f);
  iff_t *out = f;
  EXPECT_EQ(v6config(f->iff_ifl, f, IFOP_DELETE, nullptr, &out, nullptr), 0);
  EXPECT_EQ(out, nullptr);
}

// A point-to-point unit's VC records the family's subnet next hop while an
// address has one; the IPv4 family's record stays its own. A unit without
// a VC says so, and a multipoint unit's VC records nothing.
TEST_F(in6_atm, APointToPointAddressRecordsItsNextHopOnTheUnitsVc) {
  pseudo::test_dev *d = atm_device("at-1/4/0", 1500);
  ifl_t *l = atm_unit(d, 2, 1, 32, IFLS_P2P);
  iff_t *f = family(l);
  struct ifvc *vcrec = nullptr;
  uint8_t word[4];
  ASSERT_EQ(atm_vpci_add(l, &vcrec, 0x00010020, word, nullptr, 0), 0);
  struct vpci_node *vn = atm_vcnode_of(vcrec);
  ASSERT_NE(vn, nullptr);
  ASSERT_EQ(ifareq(f, IFOP_ADD, local_, nbr_, 128), 0);
  rtentry_t *rt = exact6(nbr_, 128);
  ASSERT_NE(rt, nullptr);
  ASSERT_EQ(rt->rt_nh->rnh_type, RNH_UNICAST);
  EXPECT_EQ(vn->vn_nh6, rt->rt_nh);
  EXPECT_EQ(vn->vn_nh, nullptr) << "the IPv4 family's record is untouched";
  EXPECT_TRUE(logged(LOG_DEBUG, "in6_atm_ifarequest: nh added: vn("));
  ASSERT_EQ(rt->rt_nh->rnh_output(rt->rt_nh, packet(datagram6(60, nbr_)), 0), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(bytes(d->frames[0].begin(), d->frames[0].begin() + 12),
            cat({kVcHdr, {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x86, 0xdd}}));
  ASSERT_EQ(ifareq(f, IFOP_DELETE, local_, nbr_, 128), 0);
  EXPECT_EQ(vn->vn_nh6, nullptr);
  EXPECT_EQ(exact6(nbr_, 128), nullptr);

  // Without a VC the address is made all the same; its delete finds none.
  atm_vpci_delete(l, atm_cookie_word(word));
  kmem::log().clear();
  ASSERT_EQ(ifareq(f, IFOP_ADD, local_, nbr_, 128), 0);
  EXPECT_TRUE(logged(LOG_DEBUG, "atm_ifarequest:(at-1/4/0) ADD vn vpcinode not found"));
  ASSERT_EQ(ifareq(f, IFOP_DELETE, local_, nbr_, 128), 0);
  EXPECT_TRUE(logged(LOG_ALERT, "in6_atm_ifarequest:(at-1/4/0) DELETE vpcinode not found"));
  EXPECT_EQ(ifareq(f, IFOP_DELETE, local_, nbr_, 128), EINVAL);

  // A multipoint unit's subnet rejects: nothing is recorded.
  ifl_t *m = atm_unit(d, 2, 1, 40);
  iff_t *mf = family(m);
  struct ifvc *mrec = nullptr;
  uint8_t mword[4];
  ASSERT_EQ(atm_vpci_add(m, &mrec, 0x00010040, mword, nullptr, 0), 0);
  ASSERT_EQ(address(mf, local_, net_, 64), 0);
  EXPECT_EQ(atm_vcnode_of(mrec)->vn_nh6, nullptr);
  ASSERT_EQ(ifareq(mf, IFOP_DELETE, local_, net_, 64), 0);
  addrs_.clear();
  atm_vpci_delete(m, atm_cookie_word(mword));
}

}  // namespace
