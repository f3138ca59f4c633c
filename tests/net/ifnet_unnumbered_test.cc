// Unnumbered families: donors and borrowers, the donors' host routes,
// donor address changes handed to every borrower, and the dumps.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_tree.h"
#include "net/if_unnumbered.h"
#include "net/if_var_calls.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace {

// A donor address's second next hop; its route's prefix is the address.
struct local_nh {
  // The stubs below let one pointer stand for both the next hop and its route: __wrap_rt_nh_route
  // returns its argument, __wrap_rt_route_prefix reads addr from it, and __wrap_rnh_type_of reads
  // type.
  uint32_t addr;
  int type = IFF_UNNUM_NH_LOCAL;
};
// The route table, as a list.
struct route {
  uint32_t addr;
  uint8_t type;
  uint32_t ifindex;
  void *nh;
  // A delete clears this flag and keeps the entry, so route pointers already handed out stay valid
  // and routes.size() still counts routes that were added and later removed.
  bool live = true;
};
// A deque, because push_back must not move existing elements: __wrap_rt_add returns the address of
// the new element as the rtentry.
std::deque<route> routes;
int fail_add_at = -1;  // the nth route add (0 first) fails
int adds;
// A made-up address. The stubs compare it with the table they are given and never read through it.
struct rtb *the_table = reinterpret_cast<struct rtb *>(0x1000);

std::vector<route *> live_routes() {
  std::vector<route *> v;
  for (auto &r : routes)
    if (r.live) v.push_back(&r);
  return v;
}

// Matches both kinds of host route: 12, added for a donor address with IFAF_UNNUM_LOCAL, and 9,
// added for one without it. The prefix is copied as a native 32-bit word, the same way
// __wrap_rt_add stores it, so the two compare equal without any byte swapping.
route *find(const void *prefix, uint32_t ifindex) {
  uint32_t a;
  memcpy(&a, prefix, 4);
  for (auto &r : routes)
    if (r.live && r.addr == a && r.ifindex == ifindex && (r.type == 12 || r.type == 9)) return &r;
  return nullptr;
}

}  // namespace

extern "C" {
void *__wrap_rt_nh_route(void *nh) { return nh; }
// The borrowers' next-hop tables are bounded by no real index space.
uint32_t __wrap_nhid_get_rnhtable_maxindex(void) { return 0xffffffffu; }
const uint8_t *__wrap_rt_route_prefix(void *rt) {
  return reinterpret_cast<const uint8_t *>(&static_cast<local_nh *>(rt)->addr);
}
int __wrap_rnh_type_of(const void *nh) { return static_cast<const local_nh *>(nh)->type; }
// An rtentry pointer in this test is a route in disguise. A test can therefore swap the next hop
// under an existing route by writing to its nh field.
struct rnh *__wrap_rt_route_nh(struct rtentry *rt) {
  return static_cast<struct rnh *>(reinterpret_cast<route *>(rt)->nh);
}
struct rtentry *__wrap_rn_find(struct rtb *rtb, uint16_t len, const void *prefix, int type,
                               uint32_t ifindex, uint16_t, uint16_t) {
  EXPECT_EQ(rtb, the_table);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(type, IFF_UNNUM_RT_TYPES);
  return reinterpret_cast<struct rtentry *>(find(prefix, ifindex));
}
struct rtentry *__wrap_ip_rtfind(const void *addr, int type, uint32_t ifindex, int, int,
                                 struct rtb *rtb) {
  EXPECT_EQ(rtb, the_table);
  EXPECT_EQ(type, IFF_UNNUM_RT_TYPES);
  return reinterpret_cast<struct rtentry *>(find(addr, ifindex));
}
struct rtentry *__wrap_rt_add(struct rtb *rtb, uint16_t plen, const void *prefix, uint32_t,
                              uint8_t type, uint32_t ifindex, uint16_t, struct rnh *nh,
                              struct rt_data *) {
  EXPECT_EQ(rtb, the_table);
  EXPECT_EQ(plen, 32);
  // The counter moves on refused adds too. With fail_add_at at 1, the first add sees 0 and passes,
  // the second sees 1 and fails, and a third would see 2 and pass; -1 is never reached.
  if (adds++ == fail_add_at) return nullptr;
  uint32_t a;
  memcpy(&a, prefix, 4);
  // The live member is left to its default, so a new route starts live.
  routes.push_back({a, type, ifindex, nh});
  return reinterpret_cast<struct rtentry *>(&routes.back());
}
void __wrap_rt_delete(struct rtb *, struct rtentry *rt) { reinterpret_cast<route *>(rt)->live = false; }
}

namespace {

struct callback_call {
  int op;
  ifa_t *ifa;
  iff_t *borrower;
};
std::vector<callback_call> callbacks;
int callback_result;
// Every borrower gets the same callback_result, so one assignment makes all callbacks of a walk
// fail.
int record_callback(int op, ifa_t *ifa, iff_t *, iff_t *borrower) {
  callbacks.push_back({op, ifa, borrower});
  return callback_result;
}

class ifnet_unnum : public ::testing::Test {
 protected:
  void SetUp() override {
    routes.clear();
    callbacks.clear();
    kmem::log().clear();
    fail_add_at = -1;
    adds = 0;
    callback_result = 0;
    iff_unnum_init(16382);
    // rt_table_list outlives a single test, so its index table is initialized once per process.
    // Only the entry for the_table is put in by each SetUp and taken out by each TearDown.
    static bool tables;
    if (!tables) ift_init(&rt_table_list[IF_AF_INET].ri_ift, 1, 1);
    tables = true;
    (void)ift_insert(&rt_table_list[IF_AF_INET].ri_ift, the_table, 0);
    d = h.device("ge-0/0/0", 5);
    // Unit index 70 comes back in the tests as the ifindex of the host routes, the key into
    // iff_donor_table and the index printed by the dumps.
    donor_unit = h.unit(d, 0, 70);
    donor = h.family(donor_unit, IF_AF_INET);
  }
  void TearDown() override {
    ift_remove(&rt_table_list[IF_AF_INET].ri_ift, 0);
    // Destroy comes before free because it still needs the table's memory. Clearing the pointer
    // keeps a freed table from being seen by the iff_unnum_init of the next SetUp.
    for (auto &t : iff_donor_table) {
      itable32_destroy(t);
      kern_free_table(t);
      t = nullptr;
    }
  }
  // Only declared here; the body follows the include of kernel_names.h further down.
  static void kern_free_table(struct itable32 *t);

  ifa_t *donor_address(uint32_t addr, uint16_t flags = 0) {
    // nhs_ is a deque so that the address given to h.address stays good when later calls add more
    // next hops.
    local_nh &nh = nhs_.emplace_back();
    nh.addr = addr;
    ifa_t *a = h.address(donor, &nh);
    a->ifa_flags = flags;
    return a;
  }
  // Hands the donor's unit index to the fixture but attaches nothing; each test calls
  // iff_unnum_attach itself and so decides the order.
  iff_t *borrower(uint32_t subunit, uint32_t index, uint8_t af = IF_AF_INET) {
    return h.borrower(d, subunit, index, donor_unit->ifl_index, af);
  }
  // Rows come out in the order the routes were added, and the tests compare against that order.
  std::vector<std::tuple<uint32_t, int, uint32_t>> table() {
    std::vector<std::tuple<uint32_t, int, uint32_t>> v;
    for (route *r : live_routes()) v.push_back({r->addr, r->type, r->ifindex});
    return v;
  }

  iftest::hierarchy h;
  ifd_t *d;
  ifl_t *donor_unit;
  iff_t *donor;
  std::deque<local_nh> nhs_;
};

}  // namespace

#include "kernel_names.h"
#include "net/if_tree.h"

namespace {

void ifnet_unnum::kern_free_table(struct itable32 *t) { kern_free(t, M_ITABLE32); }

TEST_F(ifnet_unnum, FirstBorrowerAddsTheDonorsHostRoutesAndTheLastRemovesThem) {
  donor_address(0x0a000001, IFAF_UNNUM_LOCAL);
  donor_address(0x0a000002);
  iff_t *b1 = borrower(1, 71), *b2 = borrower(2, 72);
  ASSERT_EQ(iff_unnum_attach(b1, record_callback), 0);
  using rows = std::vector<std::tuple<uint32_t, int, uint32_t>>;
  // The flagged address gives type 12, the plain one type 9, both under the donor's unit 70 and
  // not under the borrower's 71.
  EXPECT_EQ(table(), (rows{{0x0a000001, 12, 70}, {0x0a000002, 9, 70}}));
  EXPECT_EQ(donor->iff_uflags & IFFU_DONOR, IFFU_DONOR);
  EXPECT_NE(iff_unnum_of(b1)->iffu_nh_table, nullptr);
  EXPECT_EQ(iff_unnum_of(b1)->iffu_callback, record_callback);
  ASSERT_EQ(iff_unnum_attach(b2, record_callback), 0);
  EXPECT_EQ(routes.size(), 2u);  // the second borrower adds none
  uint32_t di = 70;
  auto *rec = static_cast<struct iff_donor *>(itable32_lookup(iff_donor_table[0], &di));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->ifdn_count, 2u);

  ASSERT_EQ(iff_unnum_detach(b1), 0);
  // One borrower is left, so the count has gone from 2 to 1 and both host routes have to stay.
  EXPECT_EQ(table().size(), 2u);
  ASSERT_EQ(iff_unnum_detach(b2), 0);
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(donor->iff_uflags & IFFU_DONOR, 0);
  EXPECT_EQ(itable32_lookup(iff_donor_table[0], &di), nullptr);
  EXPECT_EQ(kmem::blocks(M_IFUNNUM), 0);
  EXPECT_EQ(iff_unnum_detach(b2), EINVAL);  // the donor is no donor any more
}

TEST_F(ifnet_unnum, OnlyIPv4FamiliesBorrowFromIPv4Donors) {
  // The donor unit has an IPv4 family only, so a borrower of another family finds nothing to
  // borrow from.
  iff_t *v6 = borrower(1, 71, IF_AF_INET6);
  EXPECT_EQ(iff_unnum_attach(v6, record_callback), EINVAL);
  iff_t *b = borrower(2, 72);
  iff_unnum_of(b)->iffu_donor = 99;  // no such unit
  EXPECT_EQ(iff_unnum_attach(b, record_callback), EINVAL);
  EXPECT_EQ(iff_unnum_detach(b), EINVAL);
  EXPECT_EQ(iff_unnum_detach(v6), EINVAL);
  EXPECT_EQ(kmem::blocks(M_IFUNNUM), 0);
}

TEST_F(ifnet_unnum, AFailedAttachLeavesNothingBehind) {
  donor_address(0x0a000001);
  donor_address(0x0a000002);
  iff_t *b = borrower(1, 71);
  // The first address's route goes in before the second is refused, so the empty table checked
  // below shows that the attach took its own first route out again.
  fail_add_at = 1;  // the second address's host route
  EXPECT_EQ(iff_unnum_attach(b, record_callback), ENOMEM);
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(donor->iff_uflags & IFFU_DONOR, 0);
  uint32_t di = 70;
  EXPECT_EQ(itable32_lookup(iff_donor_table[0], &di), nullptr);
  EXPECT_EQ(iff_unnum_of(b)->iffu_nh_table, nullptr);
  EXPECT_EQ(kmem::blocks(M_IFUNNUM), 0);

  // An address without its second next hop.
  h.address(donor, nullptr);
  fail_add_at = -1;
  // The two good addresses are still on the donor, so the table is checked again for routes that
  // were added before the bad address stopped the attach.
  EXPECT_EQ(iff_unnum_attach(b, record_callback), ENOENT);
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(donor->iff_uflags & IFFU_DONOR, 0);

  // No memory for the record.
  kmem::fail_nowait(true);
  // The address without a next hop is still there, yet the result is ENOMEM and not ENOENT: the
  // allocation fails before that address is reached.
  EXPECT_EQ(iff_unnum_attach(b, record_callback), ENOMEM);
  kmem::fail_nowait(false);
}

TEST_F(ifnet_unnum, DonorAddressChangesReachEveryBorrower) {
  // Created and attached with the higher unit index first, so that callbacks in the order 81, 82
  // cannot come from attach order.
  iff_t *b2 = borrower(2, 82), *b1 = borrower(1, 81);
  ASSERT_EQ(iff_unnum_attach(b2, record_callback), 0);
  ASSERT_EQ(iff_unnum_attach(b1, record_callback), 0);
  // The donor has no address yet, so attaching adds no route; the first one comes with IFOP_ADD
  // below.
  EXPECT_TRUE(table().empty());
  ifa_t *a = donor_address(0x0a000009);
  ASSERT_EQ(iff_unnum_donor_ifa_op(IFOP_ADD, a, donor), 0);
  ASSERT_EQ(callbacks.size(), 2u);
  EXPECT_EQ(callbacks[0].borrower, b1);  // unit-index order
  EXPECT_EQ(callbacks[1].borrower, b2);
  EXPECT_EQ(callbacks[0].ifa, a);
  using rows = std::vector<std::tuple<uint32_t, int, uint32_t>>;
  EXPECT_EQ(table(), (rows{{0x0a000009, 9, 70}}));
  ASSERT_EQ(iff_unnum_donor_ifa_op(IFOP_ADD, a, donor), 0);  // already there: not again
  EXPECT_EQ(table().size(), 1u);
  callbacks.clear();
  callback_result = EIO;
  EXPECT_EQ(iff_unnum_donor_ifa_op(IFOP_CHANGE, a, donor), EIO);
  EXPECT_EQ(callbacks.size(), 2u);  // the walk goes on after an error
  callback_result = 0;
  EXPECT_EQ(iff_unnum_donor_ifa_op(IFOP_DELETE, a, donor), 0);
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(iff_unnum_donor_ifa_op(IFOP_GET, a, donor), EOPNOTSUPP);
  // A zeroed family with only its address family set carries no IFFU_DONOR flag and has no donor
  // record.
  iff_t other{};
  other.iff_af = IF_AF_INET;
  EXPECT_EQ(iff_unnum_donor_ifa_op(IFOP_ADD, a, &other), ENOENT);
  // A host route whose next hop is not local delivery is not the donor's.
  ASSERT_EQ(iff_unnum_donor_ifa_op(IFOP_ADD, a, donor), 0);
  // The route keeps its address and type, so the lookup still finds it; only the type 5 of the new
  // next hop tells it apart from the donor's own route.
  live_routes()[0]->nh = &nhs_.emplace_back();
  nhs_.back().type = 5;
  EXPECT_EQ(iff_unnum_donor_local_dest_rt_delete(donor, a), ENOENT);
  EXPECT_EQ(iff_unnum_detach(b1), 0);
  EXPECT_EQ(iff_unnum_detach(b2), 0);
}

TEST_F(ifnet_unnum, DumpsOfDonorsAndBorrowers) {
  iff_t *b1 = borrower(1, 71), *b2 = borrower(2, 72);
  ASSERT_EQ(iff_unnum_attach(b1, record_callback), 0);
  ASSERT_EQ(iff_unnum_attach(b2, record_callback), 0);
  kmem::log().clear();
  // Writing 0 dumps every donor. Writing a unit index, as done with 70 below, dumps that donor;
  // with a single donor both give the same four log entries.
  int zero = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.dump_unnum_table", nullptr, nullptr, &zero,
                                sizeof zero, nullptr, 0),
            0);
  std::vector<std::pair<int, std::string>> want = {{7, "Donor index 70, count 2\n"},
                                                   {7, "ge-0/0/0.1 "},
                                                   {7, "ge-0/0/0.2 "},
                                                   {7, "\n"}};
  EXPECT_EQ(kmem::log(), want);
  kmem::log().clear();
  int idx = 70;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.dump_unnum_table", nullptr, nullptr, &idx,
                                sizeof idx, nullptr, 0),
            0);
  EXPECT_EQ(kmem::log(), want);
  kmem::log().clear();
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.dump_unnum_table", nullptr, nullptr, &zero,
                                sizeof zero, nullptr, 0),
            0);
  EXPECT_TRUE(kmem::log().empty());
  // Called while two borrowers are still attached, it returns 0 and writes three log entries.
  // After the last detach, at the end of this test, it also returns 0.
  EXPECT_EQ(iff_unnum_donor_ifa_detach(donor), 0);
  EXPECT_EQ(kmem::log().size(), 3u);

  kmem::log().clear();
  // Only ifa_iff is filled in: the dump follows it to the donor's unit for the 70 it prints, and
  // takes 1234 from the key of the table entry.
  ifa_t borrowed{};
  borrowed.ifa_iff = donor;
  uint32_t nhidx = 1234;
  ASSERT_EQ(itable32_insert(iff_unnum_of(b1)->iffu_nh_table, &borrowed, &nhidx), 0);
  iff_unnum_dump_nhs(b1);
  EXPECT_EQ(kmem::log(), (std::vector<std::pair<int, std::string>>{
                             {7, "iff_unnum_dump_nhs(): got rnh idx 1234, borrowing ifa on intf 70\n"}}));
  // The entry points at a local variable, so it leaves the borrower's table before the detach
  // works on that table.
  itable32_remove(iff_unnum_of(b1)->iffu_nh_table, &nhidx);
  EXPECT_EQ(iff_unnum_detach(b1), 0);
  EXPECT_EQ(iff_unnum_detach(b2), 0);
  EXPECT_EQ(iff_unnum_donor_ifa_detach(donor), 0);  // no longer a donor: nothing
}

}  // namespace
