// IPv6 address records on families of one route table, with real local
// next hops: the subnet group and its preferred address, the request flags
// that win roles, link-local addresses that never become primary, the
// table default and its clearing, one local next hop shared by two
// families, and the panics of broken invariants.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../route/route_start.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_request.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_subr.h"
#include "platform/qrv_prodinfo.h"
#include "netinet6/ip6_var.h"
#include "sys/errno.h"
#include "sys/socket.h"

namespace {
// Filled by the wrapped ifa_changed_secondary and emptied in SetUp, so a test sees only
// announcements made during its own run. The pointers are borrowed and may belong to records that
// remove() has since freed, so look at the count and don't follow them.
std::vector<ifa_t *> g_changed;
}
// With the linker's --wrap option, calls to ifa_changed_secondary land here. The two wraps below
// are empty because the records here need nothing done on attach or detach.
extern "C" void __wrap_ifa_changed_secondary(ifa_t *ifa) { g_changed.push_back(ifa); }
extern "C" void __wrap_ifa_attached(ifa_t *) {}
extern "C" void __wrap_ifa_detaching(ifa_t *) {}

namespace {

// Packs 16-bit groups in network byte order and leaves the groups not given at zero: {0x2001,
// 0xdb8} becomes 20 01 0d b8 and twelve zero bytes, which is 2001:db8::. At most eight groups fit.
in6_addr a6(std::initializer_list<unsigned> groups) {
  in6_addr a{};
  int i = 0;
  for (unsigned g : groups) {
    a.s6_addr[2 * i] = uint8_t(g >> 8);
    a.s6_addr[2 * i + 1] = uint8_t(g);
    i++;
  }
  return a;
}

class in6_roles : public ::testing::Test {
 protected:
  void SetUp() override {
    route_layer_start(true);
    // Counts across tests, so each one asks for a table under a new name. TearDown leaves the
    // table in place, and a repeated name would bring the earlier test's state back.
    static int n;
    std::string name = "roles6-" + std::to_string(n++);
    rt_table_req r{};
    r.rtr_af = 28;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = name.c_str();
    // The length includes the closing NUL: "roles6-0" has 8 characters and is passed as 9.
    r.rtr_namelen = static_cast<uint32_t>(name.size() + 1);
    r.rtr_def_nh_type = RNH_REJECT;
    ASSERT_EQ(rt_table_request(1, &r, &t_, nullptr), 0);
    // Both families carry the id of the same table, which is what lets them share one local next
    // hop.
    for (iff_t &f : fam_) {
      f.iff_af = 28;
      f.iff_rtb_id = t_->rtb_id;
    }
    g_changed.clear();
  }
  // Addresses go before routes, because a record still refers to its subnet next hop and through
  // that to the route. The next hops themselves live in subnets_ and are released after this, when
  // the fixture is destroyed.
  void TearDown() override {
    for (auto &r : recs_)
      if (r.added) remove(r);
    for (rtentry_t *rt : routes_) rt_free(rt);
  }
  // The next hop and its route point at each other. Each next hop has its own allocation, so its
  // address stays valid when the vector grows; routes and address records hold it as a raw
  // pointer.
  rnh_t *subnet(const in6_addr &prefix, uint16_t plen) {
    subnets_.push_back(std::make_unique<rnh_t>());
    rnh_t *nh = subnets_.back().get();
    nh->rnh_rt = rt_alloc(plen, prefix.s6_addr, 7, 0, 0, nh, nullptr);
    routes_.push_back(nh->rnh_rt);
    return nh;
  }
  struct rec {
    in6_ifaddr *ia;
    iff_t *fam;
    // Cleared by remove(). The entry stays in recs_, and this flag keeps TearDown from releasing
    // the same record a second time.
    bool added;
  };
  // Builds the record the way in6_ifaadd expects it: both next hops and the request flags are
  // filled in first, since the roles are chosen during the add. in6_nhlocal takes one use of the
  // shared local next hop, and remove() gives it back. last_ keeps the return value, which the
  // tests compare with the preferred address of the group.
  ifa_t *add(iff_t &fam, const in6_addr &local, rnh_t *sub, uint16_t flags = 0) {
    in6_ifaddr *ia = in6_ifa_alloc();
    rnh_t *nh = nullptr;
    EXPECT_EQ(in6_nhlocal(local.s6_addr, &fam, &nh), 0);
    ia->ia_ifa.ifa_nh[IN6_IFA_LOCAL_NH] = nh;
    ia->ia_ifa.ifa_nh[IN6_IFA_SUBNET_NH] = sub;
    ia->ia_ifa.ifa_flags = flags;
    recs_.push_back({ia, &fam, true});
    last_ = in6_ifaadd(&fam, &ia->ia_ifa);
    return &ia->ia_ifa;
  }
  // The order matters: the record leaves the family first, then its local next hop is released,
  // and the record is freed last because the next hop pointer is read out of it.
  void remove(rec &r) {
    last_ = in6_ifadelete(r.fam, &r.ia->ia_ifa);
    (void)in6_nhfree(static_cast<rnh_t *>(r.ia->ia_ifa.ifa_nh[IN6_IFA_LOCAL_NH]), r.fam);
    in6_ifa_free(r.ia);
    r.added = false;
  }
  // A removed entry keeps its old pointer and a later allocation may get the same address, so the
  // entry must also still be marked as added.
  void remove(ifa_t *ifa) {
    for (auto &r : recs_)
      if (&r.ia->ia_ifa == ifa && r.added) return remove(r);
  }
  const uint8_t *table_default() const {
    return reinterpret_cast<const sockaddr_in6 *>(t_->rtb_addr)->sin6_addr.s6_addr;
  }
  static bool has(const ifa_t *a, uint16_t f) { return (a->ifa_flags & f) != 0; }

  rtb *t_ = nullptr;
  iff_t fam_[2]{};
  std::vector<std::unique_ptr<rnh_t>> subnets_;
  std::vector<rtentry_t *> routes_;
  std::vector<rec> recs_;
  ifa_t *last_ = nullptr;
};

TEST_F(in6_roles, OneSubnetGroupTheLowerAddressLeads) {
  in6_addr net = a6({0x2001, 0xdb8}), one = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}),
           two = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
  rnh_t *sub = subnet(net, 64);
  // The higher address goes in first, so the order and the roles expected below can't come from
  // the order of insertion.
  ifa_t *b = add(fam_[0], two, sub);
  EXPECT_EQ(last_, b);
  ifa_t *a = add(fam_[0], one, sub);
  EXPECT_EQ(fam_[0].iff_addrs, a) << "sorted by local address";
  EXPECT_EQ(a->ifa_subnet, a);
  EXPECT_EQ(b->ifa_subnet, a) << "the lower one heads the group";
  EXPECT_TRUE(has(a, IN6_IFAF_PREFERRED));
  EXPECT_FALSE(has(b, IN6_IFAF_PREFERRED));
  EXPECT_EQ(last_, a);
  EXPECT_EQ(fam_[0].iff_primary, a);
  EXPECT_TRUE(has(a, IN6_IFAF_CURRENT_PRIMARY));
  EXPECT_TRUE(has(a, IN6_IFAF_TABLE_DEFAULT));
  EXPECT_EQ(memcmp(table_default(), one.s6_addr, 16), 0);
  // The preferred one goes: the other takes both roles.
  remove(a);
  EXPECT_EQ(last_, b);
  EXPECT_TRUE(has(b, IN6_IFAF_PREFERRED));
  EXPECT_EQ(fam_[0].iff_primary, b);
  EXPECT_EQ(memcmp(table_default(), two.s6_addr, 16), 0);
  // The last goes: the table default is :: again.
  remove(b);
  EXPECT_EQ(fam_[0].iff_primary, nullptr);
  EXPECT_EQ(memcmp(table_default(), in6addr_any.s6_addr, 16), 0);
  EXPECT_EQ(t_->rtb_primary_ifa, nullptr);
}

TEST_F(in6_roles, RequestFlagsWin) {
  in6_addr net = a6({0x2001, 0xdb8}), one = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}),
           two = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2}), three = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 3});
  rnh_t *sub = subnet(net, 64);
  ifa_t *a = add(fam_[0], one, sub);
  // One add asks for both roles. Without the two flags this address would lose to the lower one,
  // as in the test above.
  ifa_t *b = add(fam_[0], two, sub, IN6_IFAF_WANT_PREFERRED | IN6_IFAF_WANT_PRIMARY);
  EXPECT_TRUE(has(b, IN6_IFAF_PREFERRED)) << "bit 1 takes the preferred role from a lower address";
  EXPECT_FALSE(has(a, IN6_IFAF_PREFERRED));
  EXPECT_EQ(fam_[0].iff_primary, b) << "bit 0 takes the primary";
  ifa_t *c = add(fam_[0], three, sub);
  EXPECT_EQ(fam_[0].iff_primary, b) << "a primary with bit 0 stays";
  EXPECT_FALSE(has(c, IN6_IFAF_PREFERRED));
  // Bit 1 holder goes: a member that asks for it would win, none does, so
  // the first eligible member takes it.
  remove(b);
  EXPECT_TRUE(has(a, IN6_IFAF_PREFERRED));
  EXPECT_EQ(last_, a);
  EXPECT_EQ(fam_[0].iff_primary, a);
  // A flag change: c asks for bit 1 now.
  c->ifa_flags |= IN6_IFAF_WANT_PREFERRED;
  // The flag was edited in the record itself, so this call is what makes the family choose its
  // roles again. It returns the preferred address that results.
  EXPECT_EQ(in6_ifachangef(&fam_[0], c), c);
  EXPECT_TRUE(has(c, IN6_IFAF_PREFERRED));
  EXPECT_FALSE(has(a, IN6_IFAF_PREFERRED));
  EXPECT_FALSE(g_changed.empty()) << "changed roles are announced";
}

TEST_F(in6_roles, LinkLocalAndOwnLinkAddressesHoldNoPrimary) {
  in6_addr llnet = a6({0xfe80}), ll = a6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), net = a6({0x2001, 0xdb8}),
           g = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 9});
  rnh_t *llsub = subnet(llnet, 64);
  ifa_t *l = add(fam_[0], ll, llsub);
  EXPECT_EQ(fam_[0].iff_primary, nullptr) << "link-local is never primary";
  EXPECT_FALSE(has(l, IN6_IFAF_TABLE_DEFAULT));
  EXPECT_TRUE(has(l, IN6_IFAF_PREFERRED));
  EXPECT_NE(llsub->rnh_rt->rt_flags & IN6_SUBNET_LL_FLAG, 0) << "link-local on a link-local subnet";
  // The address is global and alone on its subnet, so the flag is the only thing keeping it from
  // both roles. The null return means that the group has no preferred address.
  ifa_t *own = add(fam_[0], g, subnet(net, 64), IN6_IFAF_OWN_LLADDR);
  EXPECT_EQ(last_, nullptr);
  EXPECT_FALSE(has(own, IN6_IFAF_PREFERRED));
  EXPECT_EQ(fam_[0].iff_primary, nullptr);
  // The table's own record of the address (on its local family) carries
  // no link-layer mark: the table default is the address all the same.
  iff_t *local = rt_table_local_iff(t_, 28);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(memcmp(table_default(), g.s6_addr, 16), 0);
  EXPECT_EQ(t_->rtb_primary_ifa->ifa_iff, local);
}

TEST_F(in6_roles, TwoFamiliesOfATableShareALocalNextHop) {
  in6_addr net = a6({0x2001, 0xdb8}), one = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  // Each family gets a subnet next hop of its own for the same prefix; only the local next hop is
  // shared.
  ifa_t *a = add(fam_[0], one, subnet(net, 64));
  ifa_t *b = add(fam_[1], one, subnet(net, 64));
  rnh_t *nh = static_cast<rnh_t *>(a->ifa_nh[IN6_IFA_LOCAL_NH]);
  EXPECT_EQ(b->ifa_nh[IN6_IFA_LOCAL_NH], nh);
  EXPECT_EQ(in6_nhlocal_uses(nh), 2u);
  EXPECT_EQ(nh->rnh_type, RNH_LOCAL);
  EXPECT_EQ(nh->rnh_output, ip6_input);
  rtentry_t *host = rn_find(t_, 128, one.s6_addr, 7, 0, 0, 0);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->rt_nh, nh);
  iff_t *local = rt_table_local_iff(t_, 28);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(in6_ifaget(local, nullptr, 0, one.s6_addr, 128), nh->rnh_ifa) << "the table-local record";
  // This takes the uses from 2 to 1, so the next hop and its /128 route stay. The second removal
  // takes them to 0, and the next hop, the route and the table-local record go together.
  remove(a);
  EXPECT_EQ(in6_nhlocal_lookup(t_, one.s6_addr), nh) << "kept for the other family";
  EXPECT_EQ(rn_find(t_, 128, one.s6_addr, 7, 0, 0, 0), host);
  remove(b);
  EXPECT_EQ(in6_nhlocal_lookup(t_, one.s6_addr), nullptr);
  EXPECT_EQ(rn_find(t_, 128, one.s6_addr, 7, 0, 0, 0), nullptr);
  EXPECT_EQ(in6_ifaget(local, nullptr, 0, one.s6_addr, 128), nullptr);
  rnh_t *none = nullptr;
  iff_t orphan{};
  orphan.iff_af = 28;
  orphan.iff_rtb_id = 4000;
  EXPECT_EQ(in6_nhlocal(one.s6_addr, &orphan, &none), ENOENT);
  EXPECT_EQ(in6_nhlocal(one.s6_addr, &fam_[0], nullptr), EINVAL);
}

TEST_F(in6_roles, TheManagementLinkLocalAddressTakesItsReservedIndex) {
  in6_addr mgmt = a6({0xfe80, 0, 0, 0, 0x0211, 0x22ff, 0xfe33, 0x4455});
  uint8_t saved[16];
  // special_linklocal is global, so its bytes are put back at the end for the tests that follow.
  memcpy(saved, special_linklocal, 16);
  memcpy(special_linklocal, mgmt.s6_addr, 16);
  iff_t zero{};
  zero.iff_af = 28;
  zero.iff_rtb_id = 0;
  rnh_t *nh = nullptr;
  ASSERT_EQ(in6_nhlocal(mgmt.s6_addr, &zero, &nh), 0);
  // Each table has two indexes, one per slot. With n for the count of address families, table 0
  // gets 27n+1 for slot 0 and 27n+2 for slot 1, and table 1 would start at 27n+3.
  unsigned want = 27 * rt_table_max_af_with_reserved_nexthops() + 2 * 0 + unsigned(qrv_re_slotid) + 1;
  EXPECT_EQ(nh->rnh_index, want);
  // Another link-local address allocates as usual.
  in6_addr other = a6({0xfe80, 0, 0, 0, 0, 0, 0, 7});
  rnh_t *plain = nullptr;
  ASSERT_EQ(in6_nhlocal(other.s6_addr, &zero, &plain), 0);
  EXPECT_NE(plain->rnh_index, want);
  // In a table past the first three the address takes an allocated index.
  rnh_t *high = nullptr;
  // The checks after this only mean something for a table beyond ids 0 to 2.
  ASSERT_GT(t_->rtb_id, 2u);
  ASSERT_EQ(in6_nhlocal(mgmt.s6_addr, &fam_[0], &high), 0);
  EXPECT_NE(high->rnh_index, 27 * rt_table_max_af_with_reserved_nexthops() + 2 * t_->rtb_id + unsigned(qrv_re_slotid) + 1);
  EXPECT_NE(high->rnh_index, want);
  (void)in6_nhfree(high, &fam_[0]);
  (void)in6_nhfree(plain, &zero);
  (void)in6_nhfree(nh, &zero);
  memcpy(special_linklocal, saved, 16);
}

TEST_F(in6_roles, BrokenInvariantsPanic) {
  in6_addr net = a6({0x2001, 0xdb8}), one = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  rnh_t *sub = subnet(net, 64);
  ifa_t *a = add(fam_[0], one, sub);
  // The twin has the same local and subnet next hops as the attached record, and that is enough to
  // count as a duplicate.
  in6_ifaddr twin{};
  twin.ia_ifa.ifa_nh[IN6_IFA_LOCAL_NH] = a->ifa_nh[IN6_IFA_LOCAL_NH];
  twin.ia_ifa.ifa_nh[IN6_IFA_SUBNET_NH] = sub;
  EXPECT_DEATH((void)in6_ifaadd(&fam_[0], &twin.ia_ifa), "in6_ifaadd duplicate");
  in6_ifaddr other{};
  auto *nh = static_cast<rnh_t *>(a->ifa_nh[IN6_IFA_LOCAL_NH]);
  // A death test runs its statement in a child process. The overwritten rnh_ifa stays there, and
  // the parent's next hop is still intact for TearDown.
  EXPECT_DEATH(
      {
        nh->rnh_ifa = &other.ia_ifa;
        (void)in6_nhfree(nh, &fam_[0]);
      },
      "in6_nhfree\\(\\)- ifa/rnh mismatch\\?");
}

}  // namespace
