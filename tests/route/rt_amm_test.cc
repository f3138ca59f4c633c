// The blade chassis's management module as the platform finds it: the host
// routes of the IPv4 private table "__quorval_private1__" that leave by
// internal unit 32766, and the sysctl that reads the first one's address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kmem_hooks.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_syscaps.h"
#include "route_start.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace {

// Copies the four bytes in the order given, so the value in memory is the address in network order
// whatever the host. On a little-endian host be(190, 0, 0, 16) reads as the integer 0x100000be, so
// these values are compared for equality and not for size.
uint32_t be(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint32_t n;
  const uint8_t bytes[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
  memcpy(&n, bytes, 4);
  return n;
}

// Joins the pending log lines, ending each with a newline, and empties the log. A result therefore
// holds only what was logged since the last call, and a bare call serves to throw lines away.
std::string logged() {
  std::string all;
  for (auto &l : kmem::log()) all += l.second + "\n";
  kmem::log().clear();
  return all;
}

// Families on two internal units: the module's (32766) and another.
class Amm : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; i++) {
      units_[i].ifl_subunit = i == 0 ? 32766 : 32767;
      units_[i].ifl_index = 40 + static_cast<uint32_t>(i);
      v4_[i].iff_ifl = &units_[i];
      v4_[i].iff_af = IF_AF_INET;
    }
    v6_.iff_ifl = &units_[0];
    v6_.iff_af = IF_AF_INET6;
    // This family keeps the null iff_ifl of its initialiser, for the case where no unit can be
    // reached through the next hop.
    no_unit_.iff_af = IF_AF_INET;
    kmem::log().clear();
  }
  // The domain id outlives a test, so it goes back to 0 here even when a failed assertion leaves
  // the test early.
  void TearDown() override { sctl_sd_psd_id = 0; }
  rnh_t *nh_on(iff_t *iff) {
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 0);
    nh->rnh_type = RNH_LOCAL;
    nh->rnh_iff = iff;
    return nh;
  }
  ifl_t units_[2] = {};
  iff_t v4_[2] = {}, v6_ = {}, no_unit_ = {};
};

TEST_F(Amm, WhichRoutesAreTheModules) {
  struct row {
    const char *name;
    uint16_t plen;
    uint8_t type;
    uint32_t dst;
    iff_t *iff;
    bool amm;
  };
  const row rows[] = {
      {"local host route", 32, 9, be(190, 0, 0, 100), &v4_[0], true},
      {"the other local kind", 32, 12, be(190, 0, 0, 100), &v4_[0], true},
      {"a daemon's route", 32, 1, be(190, 0, 0, 100), &v4_[0], false},
      {"not a host route", 24, 9, be(190, 0, 0, 0), &v4_[0], false},
      {"an engine's internal address", 32, 9, be(190, 0, 0, 16), &v4_[0], false},
      {"the first address past the engines'", 32, 9, be(190, 0, 0, 17), &v4_[0], true},
      {"another unit", 32, 9, be(190, 0, 0, 100), &v4_[1], false},
      {"IPv6 on the module's unit", 32, 9, be(190, 0, 0, 100), &v6_, false},
  };
  // The routes only point at their next hops here.
  auto route = [](uint16_t plen, uint32_t dst, uint8_t type, rnh_t *nh) {
    rtentry_t *rt = rt_alloc(plen, &dst, type, 0, 0, nullptr, nullptr);
    rt->rt_nh = nh;
    return rt;
  };
  // The next hop is a local object of the test, so the route lets go of it before rt_free can act
  // on it.
  auto release = [](rtentry_t *rt) {
    rt->rt_nh = nullptr;
    rt_free(rt);
  };
  for (const row &r : rows) {
    rnh_t nh = {};
    nh.rnh_iff = r.iff;
    rtentry_t *rt = route(r.plen, r.dst, r.type, &nh);
    EXPECT_EQ(rt_is_amm_entry(rt), r.amm) << r.name;
    release(rt);
  }
  // Refusing a route is silent as long as its unit can be found. The call also leaves the log
  // empty for the exact matches below.
  EXPECT_EQ(logged(), "");
  rnh_t unitless = {};
  unitless.rnh_iff = &no_unit_;
  // The unit can be missing in two ways, a family without one or no next hop at all. Both give
  // false and the same message.
  for (rnh_t *nh : {&unitless, static_cast<rnh_t *>(nullptr)}) {
    rtentry_t *rt = route(32, be(190, 0, 0, 100), 9, nh);
    EXPECT_FALSE(rt_is_amm_entry(rt));
    EXPECT_EQ(logged(), "rt_is_amm_entry unable to find IFL for route entry\n");
    release(rt);
  }
}

TEST_F(Amm, AddressFromThePrivateTable) {
  uint32_t addr = 0;
  auto read_sysctl = [](int32_t *v) {
    size_t len = sizeof *v;
    return kernel_sysctlbyname(nullptr, "hw.re.drovik_amm_ipaddr", v, &len, nullptr, 0, nullptr, 0);
  };
  int32_t v = 0;
  EXPECT_EQ(re_type19_get_amm_inet_addr(&addr), EINVAL) << "outside a protected system domain";
  EXPECT_EQ(read_sysctl(&v), EINVAL);
  sctl_sd_psd_id = 4;
  // With the domain id set, the null result pointer alone is what brings EINVAL.
  EXPECT_EQ(re_type19_get_amm_inet_addr(nullptr), EINVAL);
  // The missing table can only be seen before the route layer has started, which another test in
  // the same process may already have done.
  if (rt_table_name_find(IF_AF_INET, 0, "__quorval_private1__") == nullptr) {  // first in this process
    EXPECT_EQ(re_type19_get_amm_inet_addr(&addr), ENOENT);
    EXPECT_EQ(logged(), "re_type19_get_amm_inet_addr: failed to lookup RTB: __quorval_private1__\n");
  }
  route_layer_start();
  struct rtb *t = rt_table_name_find(IF_AF_INET, 0, "__quorval_private1__");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(re_type19_get_amm_inet_addr(&addr), ENOENT) << "no module route yet";
  // Drops what start-up and the failed lookup logged, so that the empty log checked further down
  // speaks for the successful reads alone.
  logged();

  // Only the third address can be the answer: the first is on the module's unit but in the
  // engines' range, and the second leaves by unit 32767.
  const uint32_t engine = be(190, 0, 0, 1), other = be(10, 0, 0, 9), module = be(190, 0, 0, 200);
  rtentry_t *added[] = {
      rt_add(t, 32, &engine, 0, 9, units_[0].ifl_index, 0, nh_on(&v4_[0]), nullptr),
      rt_add(t, 32, &other, 0, 9, units_[1].ifl_index, 0, nh_on(&v4_[1]), nullptr),
      rt_add(t, 32, &module, 0, 12, units_[0].ifl_index, 0, nh_on(&v4_[0]), nullptr),
  };
  for (rtentry_t *rt : added) ASSERT_NE(rt, nullptr);
  ASSERT_EQ(re_type19_get_amm_inet_addr(&addr), 0);
  EXPECT_EQ(addr, module);
  ASSERT_EQ(read_sysctl(&v), 0);
  EXPECT_EQ(static_cast<uint32_t>(v), module) << "the address as it is stored";
  EXPECT_EQ(logged(), "");
  // The next hops point at families inside the fixture, so the routes have to leave the table
  // before the case ends. With them gone the lookup finds nothing again.
  for (rtentry_t *rt : added) rt_delete(t, rt);
  EXPECT_EQ(re_type19_get_amm_inet_addr(&addr), ENOENT);
}

}  // namespace
