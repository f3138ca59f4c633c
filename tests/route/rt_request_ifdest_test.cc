// Interface-destination requests over one IPv4 table and units of a test
// family: the errors of the request, the retype of an address's destination
// route with the interface-destination routes of its unit beneath it, the
// flag of every address of the destination group, and reads by destination
// group. Routes and next hops are released at the end of each case.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/rt_ifdest.h"
#include "net/rt_neighbours.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {
constexpr uint8_t kAf = 2;
// Unit index to family, filled by SetUp for units 1 and 2. An index that is not in it, such as 9,
// makes rt_iff_lookup answer null, which is how a case asks for a unit without the family.
std::map<uint32_t, iff_t *> g_fam;
std::vector<ifa_t *> g_changed;  // addresses whose replication record was marked
struct rtb *g_table;
}  // namespace

extern "C" {
struct iff *rt_iff_lookup(int af, uint32_t ifl_index) {
  auto it = g_fam.find(ifl_index);
  return af == kAf && it != g_fam.end() ? it->second : nullptr;
}
struct rtb *__real_rt_table_get(int af, uint16_t id);
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  if (g_table != nullptr && af == g_table->rtb_af && id == g_table->rtb_id) return g_table;
  return __real_rt_table_get(af, id);
}
// Takes the place of the replication layer and does not call it. The calls are kept in order, so
// comparing the whole vector catches an address marked twice or out of turn.
void __wrap_rts_ifa_ifstate_change(struct ifa *ifa, int) { g_changed.push_back(ifa); }
}

namespace {

uint32_t ip(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}
struct key {
  uint8_t b[4];
  explicit key(uint32_t a) : b{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)} {}
};

class rt_request_ifdest : public ::testing::Test {
 protected:
  void SetUp() override {
    if_nh_tables_init(nhid_reserved_size(4), 192);
    for (uint32_t u : {1u, 2u}) {
      units_[u] = {};
      units_[u].ifl.ifl_index = u;
      units_[u].iff.iff_ifl = &units_[u].ifl;
      units_[u].iff.iff_af = kAf;
      g_fam[u] = &units_[u].iff;
    }
    table_.rtb_af = kAf;
    defrt_ = rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr);
    ASSERT_EQ(rn_init(&table_, 0, defrt_), 0);
    // Set last: if rn_init fails, the ASSERT returns from SetUp with g_table still null and the
    // table lookup goes to the real one.
    g_table = &table_;
    g_changed.clear();
  }
  void TearDown() override {
    for (ifa_t *a : addrs_) delete a;
    // Must come before the count below, since a route's next hop goes with the route. The
    // addresses took no reference, so deleting them first releases nothing.
    rn_free(&table_, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
    // A case cut short by a failed ASSERT may leave next hops behind for that reason alone, so
    // they are not counted then.
    if (!HasFatalFailure()) {
      int left = 0;
      (void)rnh_walk([](void *arg, rnh_t *) { return ++*static_cast<int *>(arg), 0; }, NHID_RANGE_ANY, &left);
      EXPECT_EQ(left, 0) << "next hops left";
    }
    g_table = nullptr;
    g_fam.clear();
    for (itable32 **t : {&rnhtable, &rnhtable_ext, &rnhnoreftable}) {
      if (*t == nullptr) continue;
      (void)itable32_destroy(*t);
      kern_free(*t, M_ITABLE32);
      *t = nullptr;
    }
    for (auto &r : rnh_rusage) {
      kern_free(r, M_RTNEXTHOP);
      r = nullptr;
    }
  }
  // A route of a unit with a next hop that names it as its route.
  rtentry_t *route(uint32_t prefix, uint16_t plen, uint8_t type, uint32_t unit) {
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 0);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_flags = RNHF_RELEASE;
    key k(prefix);
    rtentry_t *rt = rt_alloc(plen, k.b, type, unit, 0, nh, nullptr);
    // An address holds its destination's next hop and no route, so this back pointer is the way
    // from the address to the route that a change retypes.
    nh->rnh_rt = rt;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(rn_add(&table_, rt), 0);
    return rt;
  }
  // An address of unit 1, last in its family, whose destination route is `dest`.
  ifa_t *address(rtentry_t *dest) {
    auto *a = new ifa_t{};
    a->ifa_iff = &units_[1].iff;
    a->ifa_nh[0] = dest->rt_nh;
    // Appending keeps the family's list in the order of the calls. The cases rely on it: the first
    // address of a group is the one a request returns, and the marks are compared in this order.
    ifa_t **tail = &units_[1].iff.iff_addrs;
    while (*tail != nullptr) tail = &(*tail)->ifa_next;
    *tail = a;
    addrs_.push_back(a);
    return a;
  }
  int ifdest(int op, uint16_t dlen, uint32_t dest, ifa_t **out, uint32_t state = 0, uint32_t unit_index = 1,
             uint8_t af = kAf) {
    key k(dest);
    return rt_ifdest_request(op, unit_index, 0, 0, nullptr, 0, af, state, dlen, k.b, out);
  }
  struct fam {
    ifl_t ifl;
    iff_t iff;
  } units_[3];
  rtb table_{};
  rtentry_t *defrt_ = nullptr;
  std::vector<ifa_t *> addrs_;
};

TEST_F(rt_request_ifdest, RefusedRequests) {
  // The destination and its address exist, so each refusal below comes from the request itself and
  // not from an empty table.
  rtentry_t *d = route(ip(10, 1, 0, 0), 16, 7, 1);
  address(d);
  struct row {
    const char *what;
    int op;
    uint8_t af;
    uint32_t unit;
    uint16_t dlen;
    uint32_t dest;
    int error;
  } rows[] = {
      {"family 0", 4, 0, 1, 16, ip(10, 1, 0, 0), EINVAL},
      {"family 62", 4, 62, 1, 16, ip(10, 1, 0, 0), EINVAL},
      {"a unit without the family", 4, kAf, 9, 16, ip(10, 1, 0, 0), ENOENT},
      {"no destination with a get", 4, kAf, 1, 0, 0, EINVAL},
      {"no destination with a change", 2, kAf, 1, 0, 0, EINVAL},
      {"an unknown destination", 4, kAf, 1, 16, ip(10, 2, 0, 0), ENOENT},
      {"a longer prefix of the destination", 4, kAf, 1, 24, ip(10, 1, 0, 0), ENOENT},
      {"a delete", 3, kAf, 1, 16, ip(10, 1, 0, 0), EOPNOTSUPP},
  };
  for (const row &r : rows) {
    // A pointer that is neither null nor valid shows that a refused request clears the result
    // itself.
    ifa_t *out = reinterpret_cast<ifa_t *>(1);
    EXPECT_EQ(ifdest(r.op, r.dlen, r.dest, &out, 0, r.unit, r.af), r.error) << r.what;
    EXPECT_EQ(out, nullptr) << r.what;
  }
  ifa_t *out = nullptr;
  // With unit index 0 the request names its interface by device, here by index 7 and next by a
  // name of 8 characters counted without its terminator. The fixture makes no devices.
  EXPECT_EQ(rt_ifdest_request(4, 0, 7, 0, nullptr, 0, kAf, 0, 16, key(ip(10, 1, 0, 0)).b, &out), ENOENT)
      << "a device that does not exist";
  EXPECT_EQ(rt_ifdest_request(4, 0, 0, 8, "ge-0/0/9", 0, kAf, 0, 16, key(ip(10, 1, 0, 0)).b, &out), ENOENT);
  EXPECT_TRUE(g_changed.empty());
}

TEST_F(rt_request_ifdest, AChangeRetypesTheDestinationAndItsUnitsRoutesBeneath) {
  rtentry_t *d = route(ip(10, 1, 0, 0), 16, 7, 1);
  rtentry_t *other = route(ip(10, 2, 0, 0), 16, 7, 1);
  rtentry_t *below = route(ip(10, 1, 5, 0), 24, 9, 1);
  rtentry_t *host = route(ip(10, 1, 5, 9), 32, 9, 1);
  rtentry_t *foreign = route(ip(10, 1, 6, 0), 24, 9, 2);
  rtentry_t *addr_rt = route(ip(10, 1, 7, 0), 24, 7, 1);
  rtentry_t *outside = route(ip(10, 3, 0, 0), 24, 9, 1);
  // Two addresses share the destination; a third has its own.
  ifa_t *a1 = address(d), *a2 = address(d), *a3 = address(other);
  ifa_t *out = nullptr;
  ASSERT_EQ(ifdest(2, 16, ip(10, 1, 0, 0), &out, RT_IFDEST_STATE_ON), 0);
  EXPECT_EQ(out, a1);
  // One table serves both requests: switching on takes type 7 to 10 and 9 to 12, and switching off
  // must bring back the types the routes began with.
  struct expect {
    const char *what;
    rtentry_t *rt;
    uint8_t on, off;
  } routes[] = {
      {"the destination route", d, 10, 7},
      {"an interface-destination route beneath", below, 12, 9},
      {"a host beneath", host, 12, 9},
      {"another unit's route", foreign, 9, 9},
      {"an interface-address route beneath", addr_rt, 7, 7},
      {"a route outside the destination", outside, 9, 9},
      {"another destination", other, 7, 7},
  };
  for (const expect &e : routes) EXPECT_EQ(e.rt->rt_type, e.on) << e.what;
  EXPECT_TRUE(a1->ifa_flags & IFAF_IFDEST_ON);
  EXPECT_TRUE(a2->ifa_flags & IFAF_IFDEST_ON);
  EXPECT_FALSE(a3->ifa_flags & IFAF_IFDEST_ON);
  EXPECT_EQ(g_changed, (std::vector<ifa_t *>{a1, a2}));

  g_changed.clear();
  ASSERT_EQ(ifdest(2, 16, ip(10, 1, 0, 0), &out, 0), 0);
  for (const expect &e : routes) EXPECT_EQ(e.rt->rt_type, e.off) << e.what;
  EXPECT_FALSE(a1->ifa_flags & IFAF_IFDEST_ON);
  EXPECT_FALSE(a2->ifa_flags & IFAF_IFDEST_ON);
  EXPECT_EQ(g_changed, (std::vector<ifa_t *>{a1, a2}));
  // The routes are still found where their types say.
  key k(ip(10, 1, 5, 0));
  // The type is part of what the lookup matches, so this fails if the retype changed the field but
  // left the route where its former type sorted.
  EXPECT_EQ(rn_find(&table_, 24, k.b, 9, 1, 0, 0), below);
}

TEST_F(rt_request_ifdest, ReadsWalkTheDestinationGroups) {
  rtentry_t *d1 = route(ip(10, 1, 0, 0), 16, 7, 1);
  rtentry_t *d2 = route(ip(10, 2, 0, 0), 16, 7, 1);
  ifa_t *a1 = address(d1), *a2 = address(d1), *a3 = address(d2);
  (void)a2;
  struct row {
    int op;
    uint16_t dlen;
    uint32_t dest;
    ifa_t *expect;
    int error;
  } rows[] = {
      {4, 16, ip(10, 1, 0, 0), a1, 0},
      {4, 16, ip(10, 2, 0, 0), a3, 0},
      {5, 0, 0, a1, 0},
      {5, 16, ip(10, 1, 0, 0), a3, 0},
      {5, 16, ip(10, 2, 0, 0), nullptr, ENOENT},
      {4, 16, ip(10, 1, 255, 255), a1, 0},
  };
  for (const row &r : rows) {
    ifa_t *out = nullptr;
    EXPECT_EQ(ifdest(r.op, r.dlen, r.dest, &out), r.error) << r.op << " " << r.dest;
    EXPECT_EQ(out, r.expect) << r.op << " " << r.dest;
  }
  EXPECT_TRUE(g_changed.empty()) << "reads change nothing";
}

// A destination is its prefix's bits: a request naming it by an address
// inside it finds it, whatever the bits past the prefix in its last byte.
TEST_F(rt_request_ifdest, ADestinationIsTheBitsOfItsPrefix) {
  ifa_t *a = address(route(ip(10, 3, 16, 0), 20, 7, 1));
  ifa_t *out = nullptr;
  EXPECT_EQ(ifdest(4, 20, ip(10, 3, 31, 7), &out), 0);
  EXPECT_EQ(out, a);
  EXPECT_EQ(ifdest(4, 20, ip(10, 3, 32, 0), &out), ENOENT) << "the next /20";
}

}  // namespace

