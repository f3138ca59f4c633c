// Unnumbered donors on real route tables: the donor local destination
// routes that borrowers bring about are host routes of the donor's IPv4
// table, found by the tree and by forwarding, and gone again with the last
// borrower, whatever allocation fails on the way.
#include <gtest/gtest.h>

#include <deque>

#include "../net/ifnet_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_tree.h"
#include "net/if_unnumbered.h"
#include "net/nh_rusage.h"
#include "netinet6/ip6_var.h"
#include "netinet/ip_var.h"
#include "route_start.h"
#include "sys/errno.h"

namespace {

// Attaches borrower families to a donor family and reads the result back from a real IPv4 table,
// through host() for an exact route and forward() for a lookup by destination. Addresses present
// at the first attach get their host routes from it, while a later address needs its own
// iff_unnum_donor_ifa_op call. The fixture owns the next hops, address routes and borrower
// records, so each test detaches its borrowers before TearDown checks the reference counts and
// frees them.
int no_callback(int, ifa_t *, iff_t *, iff_t *) { return 0; }

// Attach and detach receive just &iff, yet the donor index is set in un, so un is reached from the
// address of iff and has to stay right behind it.
struct unnum_family {
  iff_t iff;
  struct iff_unnum un;
};

// What a donor address brings: its local-delivery next hop, whose route
// carries the address.
struct donor_addr {
  rnh_t *nh;
  rtentry_t *rt;
};

class route_unnum : public ::testing::Test {
 protected:
  // Before the hierarchy makes its unit tables: the tables get no local
  // units.
  static void SetUpTestSuite() { route_layer_start(); }
  void SetUp() override {
    iff_unnum_restart(16382);
    main_ = rt_table_get(2, 0);
    d = h.device("ge-0/0/0", 5);
    // Index 70 ties the fixture together: borrowers store it as their donor, and host() looks for
    // routes with it.
    donor_unit = h.unit(d, 0, 70);
    donor = h.family(donor_unit, 2, 0);
  }
  void TearDown() override {
    for (auto &t : iff_donor_table) {
      itable32_destroy(t);
      kern_free(t, M_ITABLE32);
      t = nullptr;
    }
    for (auto &b : borrowers_)
      if (b.un.iffu_nh_table != nullptr) {
        itable32_destroy(b.un.iffu_nh_table);
        kern_free(b.un.iffu_nh_table, M_ITABLE32);
      }
    // By now the borrowers are detached, so a count above zero means that a host route still
    // points to this next hop, which is about to be freed.
    for (auto &a : addrs_) {
      EXPECT_EQ(a.nh->rnh_refcnt, 0u) << "a host route outlived its borrowers";
      rt_free(a.rt);
      rnh_free(a.nh);
    }
  }

  // Builds the address and its next hop without entering anything in main_. For 0x0a000001 the key
  // bytes are 10, 0, 0, 1.
  ifa_t *donor_address(uint32_t addr, uint16_t flags = 0) {
    uint8_t k[4] = {uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    rnh_t *nh = rnh_alloc(sizeof(struct rnh));
    nh->rnh_type = RNH_LOCAL;
    nh->rnh_output = discard_output;
    rnh_attach(nh);
    rtentry_t *rt = rt_alloc(32, k, 10, 70, 0, nullptr, nullptr);
    nh->rnh_rt = rt;
    addrs_.push_back({nh, rt});
    ifa_t *a = h.address(donor, nh);
    a->ifa_flags = flags;
    return a;
  }
  iff_t *borrower(uint32_t subunit, uint32_t index) {
    ifl_t *u = h.unit(d, subunit, index);
    // Growing a deque at its end leaves its elements in place, so the pointers returned for
    // earlier borrowers stay valid.
    unnum_family &b = borrowers_.emplace_back();
    memset(&b, 0, sizeof b);
    b.iff.iff_af = 2;
    b.iff.iff_flags = IFFF_UNNUMBERED;
    b.un.iffu_donor = donor_unit->ifl_index;
    iff_add(u, &b.iff);
    return &b.iff;
  }
  // The donor's host route of an address, as the tree finds it.
  rtentry_t *host(uint32_t addr) {
    uint8_t k[4] = {uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    return rn_find(main_, 32, k, IFF_UNNUM_RT_TYPES, 70, 0, 0);
  }
  rnh_t *forward(uint32_t addr) {
    uint8_t rec[16] = {};
    // The destination sits in bytes 12 to 15, high byte first: 0x0a000002 gives rec[12] = 10 and
    // rec[15] = 2.
    for (int i = 0; i < 4; i++) rec[12 + i] = uint8_t(addr >> (24 - 8 * i));
    return rtb_rt_lookup(main_, rec, nullptr);
  }

  rtb *main_ = nullptr;
  iftest::hierarchy h;
  ifd_t *d = nullptr;
  ifl_t *donor_unit = nullptr;
  iff_t *donor = nullptr;
  std::deque<donor_addr> addrs_;
  std::deque<unnum_family> borrowers_;
};

TEST_F(route_unnum, BorrowersBringTheDonorsHostRoutesIntoItsTable) {
  donor_address(0x0a000001, IFAF_UNNUM_LOCAL);
  donor_address(0x0a000002);
  uint32_t routes = main_->rtb_counters[RTB_CNT_ROUTES];
  iff_t *b1 = borrower(1, 71), *b2 = borrower(2, 72);
  ASSERT_EQ(iff_unnum_attach(b1, no_callback), 0);
  rtentry_t *local = host(0x0a000001), *plain = host(0x0a000002);
  ASSERT_NE(local, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(local->rt_type, IFF_UNNUM_LOCAL_RT);
  EXPECT_EQ(plain->rt_type, IFF_UNNUM_HOST_RT);
  EXPECT_EQ(plain->rt_ifindex, 70u);
  EXPECT_EQ(plain->rt_nh, addrs_[1].nh);
  EXPECT_EQ(addrs_[1].nh->rnh_refcnt, 1u);
  // Type 9 forwards, its other state 12 does not.
  EXPECT_EQ(forward(0x0a000002), addrs_[1].nh);
  EXPECT_NE(forward(0x0a000001), addrs_[0].nh);
  ASSERT_EQ(iff_unnum_attach(b2, no_callback), 0);
  EXPECT_EQ(main_->rtb_counters[RTB_CNT_ROUTES], routes + 2) << "the second borrower adds none";
  // One borrower is left, so the same route entry must survive; the next detach is the last one
  // and takes both routes away.
  ASSERT_EQ(iff_unnum_detach(b1), 0);
  EXPECT_EQ(host(0x0a000002), plain);
  ASSERT_EQ(iff_unnum_detach(b2), 0);
  EXPECT_EQ(host(0x0a000001), nullptr);
  EXPECT_EQ(host(0x0a000002), nullptr);
  EXPECT_EQ(main_->rtb_counters[RTB_CNT_ROUTES], routes);
  EXPECT_EQ(donor->iff_uflags & IFFU_DONOR, 0);
}

TEST_F(route_unnum, AnAttachThatRunsOutOfMemoryLeavesNoRouteRecordOrFlag) {
  donor_address(0x0a000011);
  donor_address(0x0a000012);
  iff_t *b = borrower(1, 71);
  uint32_t routes = main_->rtb_counters[RTB_CNT_ROUTES];
  int failed = 0;
  // Round n makes the nth allocation fail, so each allocation of the attach fails once, until n
  // exceeds their number and the attach succeeds. The same borrower is used throughout, so a
  // failed attach must also leave it fit for another try.
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    kmem::fail_once(n);
    int e = iff_unnum_attach(b, no_callback);
    // Disarms the failure, so that an unused one cannot hit a later allocation.
    kmem::fail_once(0);
    if (e == 0) break;
    failed++;
    EXPECT_EQ(e, ENOMEM);
    EXPECT_EQ(host(0x0a000011), nullptr);
    EXPECT_EQ(host(0x0a000012), nullptr);
    EXPECT_EQ(main_->rtb_counters[RTB_CNT_ROUTES], routes);
    EXPECT_EQ(donor->iff_uflags & IFFU_DONOR, 0);
    EXPECT_EQ(kmem::blocks(M_IFUNNUM), 0);
    // Ends the test if the attach keeps failing, since the loop has no other bound.
    ASSERT_LT(n, 64);
  }
  EXPECT_GE(failed, 3) << "the record, its table and each host route can fail";
  EXPECT_NE(host(0x0a000012), nullptr);
  ASSERT_EQ(iff_unnum_detach(b), 0);
}

TEST_F(route_unnum, ADonorAddressAddedLaterGetsItsHostRoute) {
  iff_t *b = borrower(1, 71);
  ASSERT_EQ(iff_unnum_attach(b, no_callback), 0);
  ifa_t *a = donor_address(0x0a000021);
  EXPECT_EQ(host(0x0a000021), nullptr);
  ASSERT_EQ(iff_unnum_donor_ifa_op(IFOP_ADD, a, donor), 0);
  rtentry_t *rt = host(0x0a000021);
  ASSERT_NE(rt, nullptr);
  // Repeating the add must neither replace the route nor take a second reference on the next hop.
  ASSERT_EQ(iff_unnum_donor_ifa_op(IFOP_ADD, a, donor), 0);
  EXPECT_EQ(host(0x0a000021), rt) << "an existing host route is kept";
  EXPECT_EQ(addrs_[0].nh->rnh_refcnt, 1u);
  ASSERT_EQ(iff_unnum_donor_ifa_op(IFOP_DELETE, a, donor), 0);
  EXPECT_EQ(host(0x0a000021), nullptr);
  // The delete above already took the route, so deleting again reports ENOENT.
  EXPECT_EQ(iff_unnum_donor_local_dest_rt_delete(donor, a), ENOENT);
  ASSERT_EQ(iff_unnum_detach(b), 0);
}

}  // namespace
