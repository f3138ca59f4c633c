// IPv4 over vt and loopback units: the vt family's MTU and its one next
// hop (also when the vt layer cannot make it), and the loopback family's
// address requests with their host and subnet checks and discard routes.

#include "in_pseudo_fixture.h"

#include "net/if_family.h"
#include "net/if_vt.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_vt.h"

namespace {

int g_vt_alloc_error;  // non-zero: the vt layer fails with it
int g_vt_allocs;

}  // namespace

extern "C" int __real_vpn_tun_nh_alloc(iff_t *, nh_idx_t, int, uint8_t, uint16_t, rnh_t **);
extern "C" int __wrap_vpn_tun_nh_alloc(iff_t *iff, nh_idx_t index, int type, uint8_t state, uint16_t kflags,
                                       rnh_t **out) {
  g_vt_allocs++;
  if (g_vt_alloc_error != 0) {
    *out = nullptr;
    return g_vt_alloc_error;
  }
  return __real_vpn_tun_nh_alloc(iff, index, type, state, kflags, out);
}

namespace {

using pseudo::bytes;

class in_vt : public pseudo::fixture {
 protected:
  void SetUp() override {
    pseudo::fixture::SetUp();
    g_vt_alloc_error = 0;
    g_vt_allocs = 0;
  }
  void TearDown() override {
    g_vt_alloc_error = 0;
    pseudo::fixture::TearDown();
  }
};

TEST_F(in_vt, TheFamilyTakesTheDeviceMtuAndTheVtLayersNextHop) {
  iff_t *f = add(in_vt_iffconfig, unit(device("vt-0/0/0", 9000)), 1400);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_mtu, 9000u) << "whatever the request says";
  EXPECT_EQ(f->iff_procs, &in_vt_iffprocs);
  EXPECT_EQ(in_vt_iffprocs.ifarequest, nullptr);
  EXPECT_EQ(in_vt_iffprocs.moutput, nullptr);
  rnh_t *own = f->iff_own_nh;
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->rnh_type, RNH_UNICAST);
  EXPECT_TRUE(own->rnh_flags & 0x4);
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in_vt_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  EXPECT_EQ(nh, own);
  EXPECT_EQ(nhrequest(in_vt_nhrequest, f, RNH_RESOLVE, 0, &nh), EPFNOSUPPORT);
  EXPECT_EQ(nhrequest(in_vt_nhrequest, f, RNH_UNICAST, 1, &nh), EINVAL);
  // Labelled next hops are refused while there is no label switching.
  const uint8_t tag[RNH_TAG_LEN] = {1};
  EXPECT_NE(f->iff_procs->nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, tag, &nh), 0);
  EXPECT_EQ(nh, nullptr);

  // A change takes the request's flags as they are.
  iffconfig_req r{};
  r.ifr_flags[0] = 0x8;
  iff_t *out = nullptr;
  ASSERT_EQ(in_vt_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_flags, 0x8u);
  EXPECT_EQ(in_vt_iffconfig(f->iff_ifl, f, 7, &r, &out, nullptr), EOPNOTSUPP);
}

TEST_F(in_vt, AFailedNextHopLogsOnceTheAddSucceedsAndTheNextRequestTriesAgain) {
  g_vt_alloc_error = ENOMEM;
  kmem::log().clear();
  iff_t *f = add(in_vt_iffconfig, unit(device("vt-0/0/1", 1500)), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_own_nh, nullptr);
  EXPECT_EQ(count_logged("in_vt_iffconfig(): error "), 1);
  EXPECT_TRUE(logged(LOG_ERR, "during NH creation\n"));
  rnh_t *nh = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(nhrequest(in_vt_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  EXPECT_EQ(nh, nullptr) << "its error is ignored: no next hop yet";
  g_vt_alloc_error = 0;
  int before = g_vt_allocs;
  ASSERT_EQ(nhrequest(in_vt_nhrequest, f, RNH_UNICAST, 0, &nh, 77), 0);
  EXPECT_EQ(g_vt_allocs, before + 1);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_index, 77u) << "the requested index";
  EXPECT_EQ(f->iff_own_nh, nh);
  // Its release clears the family's slot.
  in_vt_nhfree(nh);
  EXPECT_EQ(f->iff_own_nh, nullptr);
}

// ---- loopback ----

class in_loop : public pseudo::fixture {
 protected:
  void TearDown() override {
    if (fam_.iff_ifl != nullptr) {
      in_pseudo::ifa_remove_all(&fam_);
      iff_detach(&fam_);
    }
    pseudo::fixture::TearDown();
  }
  iff_t *family() {
    ifl_t *l = unit(device("test-lo0"));
    memset(&fam_, 0, sizeof fam_);
    fam_.iff_af = AF_INET_CODE;
    fam_.iff_procs = &in_loop_procs;
    fam_.iff_ifl = l;
    EXPECT_EQ(iff_attach(l, &fam_), 0);
    return &fam_;
  }
  int request(int op, pseudo::addr_req &r) { return r.call(in_loop_ifarequest, &fam_, op); }
  iff_t fam_{};
};

}  // namespace

// The address checks the loopback family asks for.
namespace {
std::vector<int> g_classes;
}
extern "C" int __real_in_chkaddrs(int, const ifa_t *, uint16_t, uint16_t, const void *, uint16_t, const void *,
                                  uint16_t, const void *, struct in_addr *, struct in_addr *);
extern "C" int __wrap_in_chkaddrs(int ifclass, const ifa_t *group, uint16_t plen, uint16_t dstlen, const void *dst,
                                  uint16_t locallen, const void *local, uint16_t bcastlen, const void *bcast,
                                  struct in_addr *ob, struct in_addr *ob2) {
  g_classes.push_back(ifclass);
  return __real_in_chkaddrs(ifclass, group, plen, dstlen, dst, locallen, local, bcastlen, bcast, ob, ob2);
}

namespace {

TEST_F(in_loop, HostAndSubnetAddressesAreCheckedAsSuchAndTakenOnce) {
  family();
  g_classes.clear();
  pseudo::addr_req host{pseudo::ip(10, 0, 0, 1), 32};
  host.plen = 32;
  ASSERT_EQ(request(IFOP_ADD, host), 0);
  pseudo::addr_req subnet{pseudo::ip(10, 9, 0, 1), 32, pseudo::ip(10, 9, 0, 0), 24};
  subnet.plen = 24;
  ASSERT_EQ(request(IFOP_ADD, subnet), 0);
  EXPECT_EQ(g_classes, (std::vector<int>{IN_IFCLASS_HOST, IN_IFCLASS_SUBNET}));
  auto *lnh = static_cast<rnh_t *>(host.out->ifa_nh[IFA_NH_LOCAL]);
  ASSERT_NE(lnh, nullptr);
  EXPECT_EQ(lnh->rnh_type, RNH_LOCAL);
  EXPECT_EQ(host.out->ifa_plen, 32);
  EXPECT_EQ(subnet.out->ifa_plen, 24);

  pseudo::addr_req again{pseudo::ip(10, 0, 0, 1), 32};
  EXPECT_EQ(request(IFOP_ADD, again), EADDRINUSE) << "48, not 17";

  pseudo::addr_req change{pseudo::ip(10, 0, 0, 1), 32};
  change.flags = IFAF_NO_PRIMARY;
  ASSERT_EQ(request(IFOP_CHANGE, change), 0);
  EXPECT_EQ(host.out->ifa_flags & 0xd03, 0u) << "0x8 is the kernel's";
  change.flags = IFAF_CONF_PRIMARY;
  ASSERT_EQ(request(IFOP_CHANGE, change), 0);
  EXPECT_EQ(host.out->ifa_flags & 0xd03, IFAF_CONF_PRIMARY);

  pseudo::addr_req next{};
  ASSERT_EQ(request(IFOP_GETNEXT, next), 0);
  EXPECT_NE(next.out, nullptr);
  ASSERT_EQ(request(IFOP_DELETE, host), 0);
  EXPECT_EQ(request(IFOP_DELETE, host), ENOENT);
  EXPECT_EQ(request(IFOP_CHANGE, host), ENOENT);
  EXPECT_EQ(request(IFOP_GET, host), ENOENT);
}

TEST_F(in_loop, ADestinationBecomesADiscardRoute) {
  family();
  pseudo::addr_req r{pseudo::ip(10, 0, 0, 1), 32, pseudo::ip(10, 0, 0, 0), 24};
  r.plen = 24;
  ASSERT_EQ(request(IFOP_ADD, r), 0);
  rtentry_t *rt = route_to(pseudo::ip(10, 0, 0, 0), 24);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_ifindex, fam_.iff_ifl->ifl_index);
  ASSERT_NE(rt->rt_nh, nullptr);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_DISCARD);
  EXPECT_EQ(rt->rt_nh->rnh_output, ifoutput_discard);
  EXPECT_EQ(rt->rt_nh->rnh_ifa, r.out);
  EXPECT_EQ(static_cast<const struct sockaddr_in *>(rt->rt_nh->rnh_addr)->sin_addr.s_addr, pseudo::ip(10, 0, 0, 0));
  EXPECT_EQ(rt->rt_nh->rnh_output(rt->rt_nh, packet(pseudo::datagram(pseudo::ip(10, 0, 0, 2), 60)), 0),
            EHOSTUNREACH);
  // The destination's prefix is held now.
  pseudo::addr_req other{pseudo::ip(10, 0, 0, 3), 32, pseudo::ip(10, 0, 0, 0), 24};
  other.plen = 24;
  EXPECT_EQ(request(IFOP_ADD, other), EADDRINUSE);
  EXPECT_EQ(fam_.iff_addrs, r.out);
  EXPECT_EQ(fam_.iff_addrs->ifa_next, nullptr);
  ASSERT_EQ(request(IFOP_DELETE, r), 0);
  EXPECT_EQ(route_to(pseudo::ip(10, 0, 0, 0), 24), nullptr);
}

TEST_F(in_loop, MalformedRequestsAndTheDiscardAllocation) {
  family();
  const struct {
    const char *what;
    int op;
    pseudo::addr_req r;
    int error;
  } rows[] = {
      {"no local address", IFOP_ADD, {0, 0, pseudo::ip(10, 0, 0, 2), 32}, EINVAL},
      {"no local address on delete", IFOP_DELETE, {}, EINVAL},
      {"fifth address", IFOP_ADD, {pseudo::ip(10, 0, 0, 1), 32, 0, 0, 0, 0, 4}, EINVAL},
      {"unknown op", 9, {pseudo::ip(10, 0, 0, 1), 32}, EOPNOTSUPP},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    pseudo::addr_req r = row.r;
    EXPECT_EQ(request(row.op, r), row.error);
  }
  EXPECT_EQ(fam_.iff_addrs, nullptr);
  rnh_t *nh = reinterpret_cast<rnh_t *>(1);
  const uint32_t a = pseudo::ip(10, 0, 0, 1);
  EXPECT_EQ(in_local_nhalloc(RNH_UNICAST, &fam_, &a, 0, nullptr, &nh), EINVAL);
  EXPECT_EQ(nh, nullptr);
  fam_.iff_af = 28;
  pseudo::addr_req r{pseudo::ip(10, 0, 0, 1), 32};
  EXPECT_EQ(request(IFOP_ADD, r), EINVAL);
  fam_.iff_af = AF_INET_CODE;
}

}  // namespace
