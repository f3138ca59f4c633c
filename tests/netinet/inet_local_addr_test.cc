// The address requests of a route table's local unit on the IPv4 family as
// start-up brings it up: through the local family's ifarequest slot an
// address gets its local next hop and host route, becomes the family's and
// the table's primary, and goes again; and the source-selection switch is
// a sysctl.

#include <gtest/gtest.h>

#include <cstring>

#include "inet_start.h"
#include "kmem_hooks.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_request.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_var.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace {

class inet_local_addr : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    rt_table_req r{};
    r.rtr_af = IF_AF_INET;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = "addresses";
    r.rtr_namelen = sizeof "addresses";
    r.rtr_options = 1;
    r.rtr_def_nh_type = RNH_REJECT;
    // Every case ends with the table's addresses gone: a later case in the
    // same process takes the table an earlier one made.
    table = rt_table_name_find(IF_AF_INET, r.rtr_namelen, r.rtr_name);
    if (table == nullptr) ASSERT_EQ(rt_table_request(1, &r, &table, nullptr), 0);
    local = rt_table_local_iff(table, IF_AF_INET);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(local->iff_procs, nullptr);
  }
  int request(int op, uint8_t last, uint8_t first = 192) {
    const uint8_t addr[4] = {first, 0, 2, last};
    got = reinterpret_cast<ifa_t *>(1);
    return local->iff_procs->ifarequest(local, op, 0, nullptr, 32, const_cast<uint8_t *>(addr), 0, nullptr, 0,
                                        nullptr, 0, nullptr, 32, 0, &got);
  }
  uint32_t table_address() const {
    return reinterpret_cast<const struct sockaddr_in *>(table->rtb_addr)->sin_addr.s_addr;
  }
  static uint32_t net(uint8_t last) {
    const uint8_t a[4] = {192, 0, 2, last};
    uint32_t w;
    memcpy(&w, a, 4);
    return w;
  }
  // The host route of an address, of the local next hop's route type.
  rtentry_t *host_route(uint8_t last, uint8_t type) {
    const uint8_t a[4] = {192, 0, 2, last};
    return rn_find(table, 32, a, type, 0, 0, 0);
  }

  struct rtb *table = nullptr;
  iff_t *local = nullptr;
  ifa_t *got = nullptr;
};

TEST_F(inet_local_addr, AnAddressComesAndGoesWithItsLocalNextHop) {
  EXPECT_EQ(local->iff_procs->ifarequest, in_ifalrequest);
  ASSERT_EQ(request(IFOP_ADD, 7), 0);
  EXPECT_EQ(got, nullptr) << "the out argument stays empty";
  ifa_t *seven = local->iff_addrs;
  ASSERT_NE(seven, nullptr);
  auto *nh = static_cast<rnh_t *>(seven->ifa_nh[IFA_NH_LOCAL]);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_type, RNH_LOCAL);
  EXPECT_EQ(nh->rnh_ifa, seven);
  ASSERT_NE(nh->rnh_rt, nullptr);
  uint8_t type = nh->rnh_rt->rt_type;
  EXPECT_EQ(host_route(7, type), nh->rnh_rt);
  EXPECT_EQ(local->iff_primary, seven);
  EXPECT_EQ(table->rtb_primary_ifa, seven);
  EXPECT_EQ(table_address(), net(7));

  EXPECT_EQ(request(IFOP_ADD, 7), EEXIST);
  EXPECT_EQ(in_nhlocal_uses(nh), 1u) << "a refused add takes no use";
  ASSERT_EQ(request(IFOP_ADD, 3), 0);
  EXPECT_NE(host_route(3, type), nullptr);
  ifa_t *three = local->iff_addrs;
  ASSERT_NE(three, seven) << "the lower address sorts first";
  EXPECT_EQ(three->ifa_next, seven);
  EXPECT_EQ(local->iff_primary, three);
  EXPECT_EQ(table_address(), net(3)) << "the table follows its own family's primary";
  EXPECT_EQ(request(IFOP_GET, 3), 0);
  EXPECT_EQ(got, three);
  EXPECT_EQ(request(IFOP_GETNEXT, 3), 0);
  EXPECT_EQ(got, seven);

  ASSERT_EQ(request(IFOP_DELETE, 3), 0);
  EXPECT_EQ(local->iff_addrs, seven);
  EXPECT_EQ(local->iff_primary, seven);
  EXPECT_EQ(table_address(), net(7));
  EXPECT_EQ(host_route(3, type), nullptr) << "the host route went with the address";
  EXPECT_EQ(request(IFOP_DELETE, 3), ENOENT);
  ASSERT_EQ(request(IFOP_DELETE, 7), 0);
  EXPECT_EQ(local->iff_addrs, nullptr);
  EXPECT_EQ(table->rtb_primary_ifa, nullptr);
  EXPECT_EQ(table_address(), 0u);
}

TEST_F(inet_local_addr, RefusedAddressesLeaveNothing) {
  EXPECT_EQ(request(IFOP_ADD, 1, 224), EADDRNOTAVAIL);
  EXPECT_EQ(local->iff_addrs, nullptr);
  bool logged = false;
  for (const auto &line : kmem::log())
    logged |= line.second.find("in_ifalrequest: in_chkaddrs() local ") == 0;
  EXPECT_TRUE(logged);
}

TEST_F(inet_local_addr, SourceSelectionIsASysctl) {
  int v = 1;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.ip.local_address_selection", nullptr, nullptr, &v, sizeof v,
                                nullptr, 0),
            0);
  EXPECT_EQ(ip_local_address_selection, 1);
  v = 0;
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.ip.local_address_selection", &v, &len, nullptr, 0, nullptr, 0),
            0);
  EXPECT_EQ(v, 1);
  ip_local_address_selection = 0;
}

}  // namespace
