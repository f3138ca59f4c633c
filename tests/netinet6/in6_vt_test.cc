// IPv6 on vt and label-switched units: the vt family's MTU and its one
// next hop (also when the vt layer cannot make it), and the lsi family's
// MTU rule with its empty procedures.

#include "../netinet/in_pseudo_fixture.h"
#include "../route/route_start.h"

#include "net/if_family.h"
#include "net/if_vt.h"
#include "netinet6/in6.h"
#include "netinet6/in6_vt.h"

namespace {

int g_vt_alloc_error;  // non-zero: the vt layer fails with it
struct alloc_call {
  nh_idx_t index;
  uint8_t mode;
};
// One entry for each call of the wrapper, failed calls included, so size() counts attempts and
// back() is the newest one.
std::vector<alloc_call> g_vt_allocs;

}  // namespace

extern "C" int __real_vpn_tun_nh_alloc(iff_t *, nh_idx_t, int, uint8_t, uint16_t, rnh_t **);
// With the linker's symbol wrapping, calls to vpn_tun_nh_alloc arrive here and the __real_ name
// reaches the genuine allocator. The call is recorded before the failure branch, so a refused
// allocation also leaves an entry.
extern "C" int __wrap_vpn_tun_nh_alloc(iff_t *iff, nh_idx_t index, int type, uint8_t state, uint16_t kflags,
                                       rnh_t **out) {
  g_vt_allocs.push_back({index, state});
  if (g_vt_alloc_error != 0) {
    *out = nullptr;
    return g_vt_alloc_error;
  }
  return __real_vpn_tun_nh_alloc(iff, index, type, state, kflags, out);
}

namespace {

// Puts the started routing layer under the pseudo-interface fixture. The globals are reset last in
// SetUp, so an allocation made while the base sets up is not counted by a test.
class in6_vt : public pseudo::fixture {
 protected:
  void SetUp() override {
    route_layer_start(true);
    pseudo::fixture::SetUp();
    g_vt_alloc_error = 0;
    g_vt_allocs.clear();
  }
  void TearDown() override {
    // Cleared before the base tears down, so an injected failure cannot reach what the teardown
    // does.
    g_vt_alloc_error = 0;
    pseudo::fixture::TearDown();
  }
};

TEST_F(in6_vt, TheFamilyTakesTheDeviceMtuAndTheVtLayersNextHop) {
  // The device MTU and the requested one differ on purpose: 9000 in the result can only have come
  // from the device.
  iff_t *f = add(in6_vt_iffconfig, unit(device("vt-1/0/0", 9000)), 1400);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_af, AF_INET6_CODE);
  EXPECT_EQ(f->iff_mtu, 9000u) << "whatever the request says";
  EXPECT_EQ(f->iff_procs, &in6_vt_iffprocs);
  EXPECT_EQ(in6_vt_iffprocs.ifarequest, nullptr);
  EXPECT_EQ(in6_vt_iffprocs.moutput, nullptr);
  ASSERT_EQ(g_vt_allocs.size(), 1u);
  EXPECT_EQ(g_vt_allocs[0].mode, 0u) << "made at add in mode 0";
  rnh_t *own = f->iff_own_nh;
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->rnh_type, RNH_UNICAST);
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in6_vt_iffprocs.nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  EXPECT_EQ(nh, own);
  EXPECT_EQ(nhrequest(in6_vt_iffprocs.nhrequest, f, RNH_RESOLVE, 0, &nh), EPFNOSUPPORT);
  EXPECT_EQ(nhrequest(in6_vt_iffprocs.nhrequest, f, RNH_UNICAST, 1, &nh), EINVAL);

  iffconfig_req r{};
  r.ifr_flags[0] = 0x8;
  r.ifr_mtu = 1200;
  iff_t *out = nullptr;
  ASSERT_EQ(in6_vt_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  // Only the bits inside the mask are compared; 0x8 lies within it, so exactly that bit must be
  // set there.
  EXPECT_EQ(f->iff_flags & 0x29fff93bu, 0x8u) << "the request's bits";
  EXPECT_EQ(f->iff_mtu, 9000u) << "a change keeps the MTU";
  EXPECT_EQ(in6_vt_iffconfig(f->iff_ifl, f, 7, &r, &out, nullptr), EOPNOTSUPP);
  EXPECT_EQ(out, nullptr);
}

TEST_F(in6_vt, AFailedNextHopLogsTheAddSucceedsAndTheNextRequestTriesAgain) {
  g_vt_alloc_error = ENOMEM;
  kmem::log().clear();
  iff_t *f = add(in6_vt_iffconfig, unit(device("vt-1/0/1", 1500)), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_own_nh, nullptr);
  EXPECT_EQ(count_logged("in6_vt_iffconfig(): error "), 1);
  EXPECT_TRUE(logged(LOG_ERR, "during NH creation\n"));
  // A non-null starting value shows that the request itself writes null; a null start would pass
  // even if the result were never stored.
  rnh_t *nh = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(nhrequest(in6_vt_iffprocs.nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  EXPECT_EQ(nh, nullptr);
  g_vt_alloc_error = 0;
  // With the error lifted the same family gets its next hop on demand, so a failure at add is not
  // final.
  ASSERT_EQ(nhrequest(in6_vt_iffprocs.nhrequest, f, RNH_UNICAST, 0, &nh, 78), 0);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(g_vt_allocs.back().mode, 0x4u) << "a request asks in mode 4";
  EXPECT_EQ(nh->rnh_index, 78u) << "the requested index";
  EXPECT_EQ(f->iff_own_nh, nh);
  // Freeing must also clear the family's own pointer, which would otherwise name a freed next hop.
  in6_vt_iffprocs.nhfree(nh);
  EXPECT_EQ(f->iff_own_nh, nullptr);
}

TEST_F(in6_vt, TheLsiFamilysMtuRuleAndEmptyProcedures) {
  // A request of 0 takes the device's 4000, 9000 is cut to 4000, and 64 is the smallest value
  // accepted: 63 and 1 give EINVAL and no family.
  struct row {
    uint32_t given, want;
    int error;
  } rows[] = {{0, 4000, 0}, {1500, 1500, 0}, {4000, 4000, 0}, {9000, 4000, 0}, {64, 64, 0}, {63, 0, EINVAL},
              {1, 0, EINVAL}};
  std::vector<std::string> names;
  for (const row &r : rows) {
    SCOPED_TRACE(r.given);
    names.push_back("lsi." + std::to_string(names.size()));
    iff_t *f = add(in6_lsi_iffconfig, unit(device(names.back().c_str(), 4000)), r.given, r.error);
    if (r.error != 0) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_mtu, r.want);
    EXPECT_EQ(f->iff_procs, &in6_lsi_procs);
    EXPECT_EQ(f->iff_af, AF_INET6_CODE);
  }
  const iff_procs empty{};
  // Comparing the whole table with a zeroed one covers its procedures at once, including a member
  // added later.
  EXPECT_EQ(memcmp(&in6_lsi_procs, &empty, sizeof empty), 0);
  iff_t *f = add(in6_lsi_iffconfig, unit(device("lsi", 4000)), 0);
  ASSERT_NE(f, nullptr);
  iffconfig_req r{};
  r.ifr_mtu = 2000;
  iff_t *out = nullptr;
  ASSERT_EQ(in6_lsi_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_mtu, 2000u);
  r.ifr_mtu = 10;
  EXPECT_EQ(in6_lsi_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), EINVAL);
  // The result starts non-null so that the refused call has to clear it. The request still carries
  // MTU 10, which alone gives EINVAL, so EOPNOTSUPP proves which check runs first.
  out = f;
  EXPECT_EQ(in6_lsi_iffconfig(f->iff_ifl, f, 7, &r, &out, nullptr), EOPNOTSUPP) << "the op before the MTU";
  EXPECT_EQ(out, nullptr);
}

}  // namespace
