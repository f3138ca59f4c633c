// Resource lists, the resource manager and interrupt set-up through the
// test bus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "kern/bus_if.h"
#include "kmem_hooks.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "testbus.h"
#include "sys/errno.h"

using namespace testbus;

extern int debug_mpsafenet;

namespace {

// The ivars must point at a child_info, which add_child hangs on a child of the bus. A device made
// with device_add_child alone, like the grandchild below, gets none and must not be passed here.
struct resource_list *rl_of(device_t dev) { return &static_cast<child_info *>(device_get_ivars(dev))->rl; }

// The lowest free rid of the type is handed out: ports get 0 and 1, and once 0 is deleted the next
// port gets 0 although 1 is still in use. The list keeps insertion order, so rid 1 is then printed
// before rid 0.
TEST(ResourceList, AddNextReusesTheLowestFreeRid) {
  struct resource_list rl;
  resource_list_init(&rl);
  EXPECT_EQ(resource_list_add_next(&rl, SYS_RES_IOPORT, 0x100, 0x107, 8), 0);
  EXPECT_EQ(resource_list_add_next(&rl, SYS_RES_IOPORT, 0x200, 0x207, 8), 1);
  EXPECT_EQ(resource_list_add_next(&rl, SYS_RES_IRQ, 5, 5, 1), 0);  // rids count per type
  resource_list_delete(&rl, SYS_RES_IOPORT, 0);
  EXPECT_EQ(resource_list_add_next(&rl, SYS_RES_IOPORT, 0x300, 0x307, 8), 0);
  // Re-adding updates in place; the new entry went to the tail.
  resource_list_add(&rl, SYS_RES_IOPORT, 1, 0x280, 0x283, 4);
  EXPECT_EQ(resource_list_find(&rl, SYS_RES_IOPORT, 1)->count, 4u);
  capture::take();
  EXPECT_EQ(resource_list_print_type(&rl, "port", SYS_RES_IOPORT, "%#lx"),
            static_cast<int>(strlen(" port 0x280-0x283,0x300-0x307")));
  EXPECT_EQ(capture::take(), " port 0x280-0x283,0x300-0x307");
  // The result counts the characters printed, leading space included: " irq 5" is 6. A type with
  // no entry prints nothing, not even its name, and returns 0.
  EXPECT_EQ(resource_list_print_type(&rl, "irq", SYS_RES_IRQ, "%ld"), 6);
  EXPECT_EQ(capture::take(), " irq 5");
  EXPECT_EQ(resource_list_print_type(&rl, "drq", SYS_RES_DRQ, "%ld"), 0);
  resource_list_free(&rl);
  EXPECT_EQ(rl.first, nullptr);
}

// The tree and irq_rman outlive each test, so a test must give back the lines it takes. TearDown
// deletes the child, which lets the next one be plain0 again, the name SetupIntrFlags expects.
class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    bus();
    reset_answers();
    capture::take();
    dev = add_child("plain", -1);
  }
  void TearDown() override { (void)delete_child(dev); }
  device_t dev;
};

// A request for 0 to ~0 leaves the place to the recorded entry, start 4 and count 8. The larger
// count wins and the end grows to fit: asking for 4 gives 8 units, 4 to 11, and asking for 16
// gives 4 to 19.
TEST_F(Resources, DefaultRequestTakesTheRecordedRange) {
  struct {
    uint32_t asked_count, want_count, want_end;
  } cases[] = {{4, 8, 11}, {16, 16, 19}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.asked_count);
    allocs.clear();
    ASSERT_EQ(bus_set_resource(dev, SYS_RES_IOPORT, 0, 4, 8), 0);
    int rid = 0;
    // Null is expected here: owner_alloc logs the request and then refuses types other than
    // SYS_RES_IRQ. The logged request is what the case checks.
    EXPECT_EQ(bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, c.asked_count, 0), nullptr);
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].start, 4u);
    EXPECT_EQ(allocs[0].count, c.want_count);
    EXPECT_EQ(allocs[0].end, c.want_end);
    EXPECT_EQ(allocs[0].child, dev);
  }
  uint32_t start = 0, count = 0;
  EXPECT_EQ(bus_get_resource(dev, SYS_RES_IOPORT, 0, &start, &count), 0);
  EXPECT_EQ(bus_get_resource_count(dev, SYS_RES_IOPORT, 0), 8u);
  EXPECT_EQ(bus_get_resource(dev, SYS_RES_IOPORT, 1, &start, &count), ENOENT);
  EXPECT_EQ(bus_get_resource_start(dev, SYS_RES_IOPORT, 1), 0u);
  int rid = 3;
  EXPECT_EQ(bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, 1, 0), nullptr);  // no entry
  EXPECT_EQ(allocs.size(), 1u);  // nothing asked
  bus_delete_resource(dev, SYS_RES_IOPORT, 0);
  EXPECT_EQ(resource_list_find(rl_of(dev), SYS_RES_IOPORT, 0), nullptr);
}

// An allocation stores the resource in the list entry. The release clears that pointer but keeps
// the start, so the entry still says which line the device uses.
TEST_F(Resources, AllocatedEntryTakesTheResourceRangeAndReleases) {
  ASSERT_EQ(bus_set_resource(dev, SYS_RES_IRQ, 0, 7, 1), 0);
  int rid = 0;
  struct rman_resource *r = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(rman_get_start(r), 7u);
  EXPECT_EQ(rman_get_device(r), dev);
  EXPECT_EQ(resource_list_find(rl_of(dev), SYS_RES_IRQ, 0)->res, r);
  EXPECT_EQ(bus_free_resource(dev, SYS_RES_IRQ, r), 0);
  EXPECT_EQ(resource_list_find(rl_of(dev), SYS_RES_IRQ, 0)->res, nullptr);
  EXPECT_EQ(resource_list_find(rl_of(dev), SYS_RES_IRQ, 0)->start, 7u);
  EXPECT_EQ(bus_free_resource(dev, SYS_RES_IRQ, nullptr), 0);
}

// A grandchild's parent is not the bus, so the list functions forward its requests to the owner
// and leave the list of dev alone, even though that list is passed in.
TEST_F(Resources, GrandchildRequestsPassThrough) {
  device_t grandchild = device_add_child(dev, "gamma", -1);
  struct rman_resource *r = rman_reserve_resource(&irq_rman, 9, 9, 1, 0, grandchild);
  ASSERT_NE(r, nullptr);
  // The bus keeps no entry for it: the release must not look.
  EXPECT_EQ(resource_list_release(rl_of(dev), bus(), grandchild, SYS_RES_IRQ, 0, r), 0);
  int rid = 0;
  struct rman_resource *r2 = resource_list_alloc(rl_of(dev), bus(), grandchild, SYS_RES_IRQ, &rid, 9, 9, 1, 0);
  ASSERT_NE(r2, nullptr);  // the line was given back above
  EXPECT_EQ(allocs.back().child, grandchild);
  EXPECT_EQ(resource_list_find(rl_of(dev), SYS_RES_IRQ, 0), nullptr);
  // The bus's generic release passes it up as well, looking for no list of
  // its own: the line is free again.
  EXPECT_EQ(BUS_RELEASE_RESOURCE(bus(), grandchild, SYS_RES_IRQ, 0, r2), 0);
  struct rman_resource *r3 = rman_reserve_resource(&irq_rman, 9, 9, 1, 0, grandchild);
  ASSERT_NE(r3, nullptr);
  EXPECT_EQ(rman_release_resource(r3), 0);
}

// INTR_MPSAFE is dropped when the type is network and debug_mpsafenet is 0; other bits, such as
// INTR_ENTROPY, pass unchanged. The message follows the flags that remain, so the first case says
// GIANT-LOCKED although its caller asked for INTR_MPSAFE.
TEST_F(Resources, SetupIntrFlags) {
  struct {
    int flags, mpsafenet, want_flags;
    const char *said;
  } cases[] = {
      {INTR_TYPE_NET | INTR_MPSAFE, 0, INTR_TYPE_NET, "plain0: [GIANT-LOCKED]\n"},
      {INTR_TYPE_NET | INTR_MPSAFE | INTR_ENTROPY, 0, INTR_TYPE_NET | INTR_ENTROPY, "plain0: [GIANT-LOCKED]\n"},
      {INTR_TYPE_NET | INTR_MPSAFE, 1, INTR_TYPE_NET | INTR_MPSAFE, "plain0: [MPSAFE]\n"},
      {INTR_TYPE_BIO | INTR_MPSAFE, 0, INTR_TYPE_BIO | INTR_MPSAFE, "plain0: [MPSAFE]\n"},
      {INTR_TYPE_CLK | INTR_FAST, 0, INTR_TYPE_CLK | INTR_FAST, "plain0: [FAST]\n"},
      {INTR_TYPE_TTY, 1, INTR_TYPE_TTY, "plain0: [GIANT-LOCKED]\n"},
  };
  bootverbose = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.flags);
    intr_flags.clear();
    capture::take();
    debug_mpsafenet = c.mpsafenet;
    void *cookie;
    EXPECT_EQ(bus_setup_intr(dev, nullptr, c.flags, nullptr, nullptr, &cookie), 0);
    ASSERT_EQ(intr_flags.size(), 1u);
    EXPECT_EQ(intr_flags[0], c.want_flags);
    EXPECT_EQ(capture::take(), c.said);
  }
  bootverbose = 0;
  debug_mpsafenet = 1;
  // The root has no parent to carry out the set-up, so the request ends in EINVAL.
  EXPECT_EQ(bus_setup_intr(root_bus, nullptr, 0, nullptr, nullptr, nullptr), EINVAL);
}

// ---- the resource manager -------------------------------------------------

struct region {
  // Both bounds are inclusive: start 5 and end 5 describe one unit.
  uint32_t start, end, flags;
  bool operator==(const region &o) const { return start == o.start && end == o.end && flags == o.flags; }
};
std::ostream &operator<<(std::ostream &os, const region &r) {
  return os << "[" << r.start << "," << r.end << "]/" << r.flags;
}

// Copies the manager's list in its own order. Co-owners of a shared range add no entries, since
// the list holds one resource for the range.
std::vector<region> regions(struct rman *rm) {
  std::vector<region> v;
  for (struct rman_resource *r : iterate(rm->rm_list)) v.push_back({r->r_start, r->r_end, r->r_flags});
  return v;
}

class Rman : public ::testing::Test {
 protected:
  void SetUp() override {
    rm.rm_type = RMAN_ARRAY;
    rm.rm_descr = "test ports";
    ASSERT_EQ(rman_init(&rm), 0);
  }
  void TearDown() override {
    // rman_fini answers EBUSY while a region is allocated, and SysctlRecords ends with one still
    // reserved, so the bit is cleared by hand first.
    for (struct rman_resource *r : iterate(rm.rm_list)) r->r_flags &= ~RF_ALLOCATED;
    // Freed co-owners are the test's own business; the manager must go.
    EXPECT_EQ(rman_fini(&rm), 0);
  }
  struct rman rm = {};
};

// Reservations come off the front of the free region: a is 0, b is 1, and 2 to 15 stays free.
// Releasing a merges nothing because its neighbour is still allocated; releasing b joins the free
// regions on both sides into 0 to 15.
TEST_F(Rman, ReserveReleaseAndMerge) {
  ASSERT_EQ(rman_manage_region(&rm, 0, 15), 0);
  struct rman_resource *a = rman_reserve_resource(&rm, 0, ~0u, 1, 0, nullptr);
  struct rman_resource *b = rman_reserve_resource(&rm, 0, ~0u, 1, 0, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(regions(&rm), (std::vector<region>{{0, 0, RF_ALLOCATED}, {1, 1, RF_ALLOCATED}, {2, 15, 0}}));
  EXPECT_EQ(rman_fini(&rm), EBUSY);
  EXPECT_EQ(rman_release_resource(a), 0);
  EXPECT_EQ(regions(&rm), (std::vector<region>{{0, 0, 0}, {1, 1, RF_ALLOCATED}, {2, 15, 0}}));
  EXPECT_EQ(rman_release_resource(b), 0);
  EXPECT_EQ(regions(&rm), (std::vector<region>{{0, 15, 0}}));
}

// The result is the first start that meets the range, alignment and boundary. Alignment 16 moves
// 0x3f1 up to 0x400. With a boundary of 0x100, a block of 0x100 at 0x80 would end at 0x17f and
// cross 0x100, so it moves to 0x100; without the boundary it stays at 0x80.
TEST_F(Rman, PlacementRules) {
  struct {
    const char *what;
    uint32_t region_start, region_end;
    uint32_t start, end, count, bound;
    u_int flags;
    uint32_t want_start;  // ~0u: no result
  } cases[] = {
      {"alignment 16", 0x3f1, 0x4ff, 0, ~0u, 0x10, 0, rman_make_alignment_flags(16), 0x400},
      {"boundary", 0x80, 0x2ff, 0, ~0u, 0x100, 0x100, 0, 0x100},
      {"no boundary", 0x80, 0x2ff, 0, ~0u, 0x100, 0, 0, 0x80},
      {"range start", 0x0, 0xff, 0x40, 0xff, 0x10, 0, 0, 0x40},
      {"too big", 0x0, 0xf, 0, ~0u, 0x20, 0, 0, ~0u},
      {"past the range", 0x0, 0xff, 0x100, 0x1ff, 1, 0, 0, ~0u},
      {"end of region", 0x0, 0xff, 0xf8, 0xff, 8, 0, 0, 0xf8},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct rman m = {};
    m.rm_type = RMAN_ARRAY;
    m.rm_descr = "case";
    ASSERT_EQ(rman_init(&m), 0);
    ASSERT_EQ(rman_manage_region(&m, c.region_start, c.region_end), 0);
    struct rman_resource *r = rman_reserve_resource_bound(&m, c.start, c.end, c.count, c.bound, c.flags, nullptr);
    if (c.want_start == ~0u) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(rman_get_start(r), c.want_start);
      EXPECT_EQ(rman_get_size(r), c.count);
      // In the "range start" case the pieces are 0 to 0x3f, 0x40 to 0x4f and 0x50 to 0xff: 64 + 16
      // + 176 = 256 units, the size of the region.
      uint32_t total = 0;
      for (auto &g : regions(&m)) total += g.end - g.start + 1;
      EXPECT_EQ(total, c.region_end - c.region_start + 1);  // a split loses nothing
      EXPECT_EQ(rman_release_resource(r), 0);
      EXPECT_EQ(regions(&m), (std::vector<region>{{c.region_start, c.region_end, 0}}));
    }
    EXPECT_EQ(rman_fini(&m), 0);
  }
}

// A region of exactly the asked size needs no split, so its own record is flagged and returned.
// Releasing it while active drops RF_ACTIVE as well.
TEST_F(Rman, ExactSizeReturnsTheRegionItself) {
  ASSERT_EQ(rman_manage_region(&rm, 0x10, 0x1f), 0);
  struct rman_resource *before = rm.rm_list.first();
  struct rman_resource *r = rman_reserve_resource(&rm, 0, ~0u, 16, RF_ACTIVE, nullptr);
  EXPECT_EQ(r, before);
  EXPECT_EQ(rman_get_flags(r), static_cast<u_int>(RF_ALLOCATED | RF_ACTIVE));
  EXPECT_EQ(rman_release_resource(r), 0);
  EXPECT_EQ(rman_get_flags(r), 0u);
}

// Taking unit 4 out of 0 to 15 needs further records for 0 to 3 and 5 to 15. When they cannot be
// allocated, the call must return null with the list as it was.
TEST_F(Rman, SplitFailureChangesNothing) {
  ASSERT_EQ(rman_manage_region(&rm, 0, 15), 0);
  kmem::fail_nowait(true);
  EXPECT_EQ(rman_reserve_resource(&rm, 4, 4, 1, 0, nullptr), nullptr);
  kmem::fail_nowait(false);
  EXPECT_EQ(regions(&rm), (std::vector<region>{{0, 15, 0}}));
}

// Each owner gets its own record, but the list holds just the one marked RF_FIRSTSHARE. When that
// owner leaves, the other takes its place on the list, and as a sole owner it loses both the share
// head and the mark.
TEST_F(Rman, SharedLineFormsASharingList) {
  ASSERT_EQ(rman_manage_region(&rm, 5, 5), 0);
  struct rman_resource *first = rman_reserve_resource(&rm, 5, 5, 1, RF_SHAREABLE, nullptr);
  struct rman_resource *second = rman_reserve_resource(&rm, 5, 5, 1, RF_SHAREABLE, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(rman_reserve_resource(&rm, 5, 5, 1, 0, nullptr), nullptr);  // exclusive: refused
  EXPECT_TRUE(rman_get_flags(first) & RF_FIRSTSHARE);
  ASSERT_NE(first->r_sharehead, nullptr);
  EXPECT_EQ(first->r_sharehead, second->r_sharehead);
  EXPECT_EQ(regions(&rm).size(), 1u);
  EXPECT_EQ(rman_release_resource(first), 0);
  EXPECT_EQ(rm.rm_list.first(), second);
  EXPECT_EQ(second->r_sharehead, nullptr);
  EXPECT_FALSE(rman_get_flags(second) & RF_FIRSTSHARE);
  EXPECT_EQ(rman_release_resource(second), 0);
  EXPECT_EQ(regions(&rm), (std::vector<region>{{5, 5, RF_SHAREABLE}}));
}

TEST_F(Rman, TimeSharedActivationWaits) {
  ASSERT_EQ(rman_manage_region(&rm, 3, 3), 0);
  struct rman_resource *a = rman_reserve_resource(&rm, 3, 3, 1, RF_TIMESHARE, nullptr);
  struct rman_resource *b = rman_reserve_resource(&rm, 3, 3, 1, RF_TIMESHARE, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(rman_activate_resource(a), 0);
  EXPECT_EQ(rman_activate_resource(b), EBUSY);
  capture::sleeps().clear();
  // While b waits, a's holder lets go.
  capture::on_sleep([&](void *chan) {
    // The co-owners sleep on their common share head, so a waiter need not know which of them is
    // active. RF_WANTED, set on the active one before the sleep, records that someone waits.
    EXPECT_EQ(chan, a->r_sharehead);
    EXPECT_TRUE(rman_get_flags(a) & RF_WANTED);
    EXPECT_EQ(rman_deactivate_resource(a), 0);
    return 0;
  });
  EXPECT_EQ(rman_await_resource(b, 0, 0), 0);
  EXPECT_EQ(capture::sleeps(), std::vector<std::string>{"rmwait"});
  EXPECT_TRUE(rman_get_flags(b) & RF_ACTIVE);
  EXPECT_FALSE(rman_get_flags(a) & (RF_ACTIVE | RF_WANTED));
  // A timed-out wait gives the sleep's answer.
  capture::on_sleep([](void *) { return EWOULDBLOCK; });
  // Now b is active, so a has to wait. A non-zero answer from the sleep ends the wait at once and
  // is returned unchanged.
  EXPECT_EQ(rman_await_resource(a, 0, 10), EWOULDBLOCK);
  capture::on_sleep(nullptr);
  // Activation at reservation fails while a co-owner is active.
  EXPECT_EQ(rman_reserve_resource(&rm, 3, 3, 1, RF_TIMESHARE | RF_ACTIVE, nullptr), nullptr);
  EXPECT_EQ(rman_release_resource(a), 0);
  EXPECT_EQ(rman_release_resource(b), 0);
}

// The flag is the base-2 logarithm of the size, rounded up, shifted left by 10. Size 3 rounds up
// to 4, giving 2 << 10 = 0x800; 4097 needs 13, giving 0x3400.
TEST(RmanFlags, AlignmentFlags) {
  struct {
    uint32_t size, flags;
  } cases[] = {{0, 0}, {1, 0}, {2, 0x400}, {3, 0x800}, {16, 0x1000}, {4096, 0x3000}, {4097, 0x3400}};
  for (auto &c : cases) EXPECT_EQ(rman_make_alignment_flags(c.size), c.flags) << c.size;
}

TEST_F(Rman, SysctlRecords) {
  ASSERT_EQ(rman_manage_region(&rm, 0x10, 0x1f), 0);
  ASSERT_NE(rman_reserve_resource(&rm, 0x10, 0x13, 4, 0, bus()), nullptr);
  // This manager's index in creation order.
  int index;
  std::vector<char> got;
  sysctl_req req = {};
  req.oldptr = &got;
  // Replaces the old contents instead of appending, so got holds the latest record alone.
  req.oldfunc = [](sysctl_req *r, const void *p, size_t l) {
    auto *v = static_cast<std::vector<char> *>(r->oldptr);
    v->assign(static_cast<const char *>(p), static_cast<const char *>(p) + l);
    return 0;
  };
  struct u_rman urm;
  for (index = 0;; index++) {
    // The name is generation, manager index, resource index; -1 in the last place asks for the
    // manager itself. If this manager were not listed, the call would fail past the last index and
    // the assertion would end the loop.
    int name[3] = {bus_data_generation, index, -1};
    ASSERT_EQ(sysctl_rman(nullptr, name, 3, &req), 0);
    memcpy(&urm, got.data(), sizeof urm);
    if (urm.rm_handle == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&rm))) break;
  }
  EXPECT_EQ(got.size(), 48u);
  EXPECT_STREQ(urm.rm_descr, "test ports");
  int res0[3] = {bus_data_generation, index, 0};
  ASSERT_EQ(sysctl_rman(nullptr, res0, 3, &req), 0);
  ASSERT_EQ(got.size(), 56u);
  struct u_resource ur;
  memcpy(&ur, got.data(), sizeof ur);
  EXPECT_EQ(ur.r_start, 0x10u);
  EXPECT_EQ(ur.r_size, 4u);
  EXPECT_STREQ(ur.r_devname, "tbus0");
  EXPECT_EQ(ur.r_flags, static_cast<uint32_t>(RF_ALLOCATED));
  // The reservation split the region into 0x10 to 0x13 and 0x14 to 0x1f, which are resources 0 and
  // 1, so 2 is the first index past the end.
  int past[3] = {bus_data_generation, index, 2};
  EXPECT_EQ(sysctl_rman(nullptr, past, 3, &req), ENOENT);
  // The indexes are valid here; the wrong generation alone causes EINVAL. A reader whose
  // generation is out of date has to start again.
  int stale[3] = {bus_data_generation + 1, index, 0};
  EXPECT_EQ(sysctl_rman(nullptr, stale, 3, &req), EINVAL);
}

}  // namespace
