// Trees and lookups of the interface hierarchy on a started layer: names
// of every length, full names, hierarchy order with controllers, family
// order, circuits and their statistics blocks, the routing-socket walks and
// the panics of structural faults.

#include <gtest/gtest.h>

#include <string>

#include "if_tst.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "sys/errno.h"

namespace {

// The tests remove the devices they add, so that no names or tree entries are left over for the
// next test.
class ifnet_tree : public ::testing::Test {
 protected:
  void SetUp() override { tst::start(); }
};

ifd_t *add_child(const std::string &name, ifd_t *ctlr) {
  tst::dev_request r(name);
  r.req.idr_parent = ctlr->ifd_index;
  ifd_t *ifd = nullptr;
  EXPECT_EQ(r.run(IFOP_ADD, &ifd), 0) << name;
  return ifd;
}

TEST_F(ifnet_tree, DeviceNamesOfEveryLength) {
  std::string full = "tst" + std::string(IFD_NAMELEN - 3, 'f');  // fills all 60 bytes
  ifd_t *f = tst::add_device(full);
  ifd_t *s = tst::add_device("tstshort");
  ASSERT_NE(f, nullptr);
  // The name fills its field with no room for a NUL, so lookups go by the given length: 60 finds
  // it, while 0 and 61 find nothing.
  EXPECT_EQ(ifd_find(full.c_str(), IFD_NAMELEN), f);
  EXPECT_EQ(ifd_find(full.c_str(), 0), nullptr);
  std::string longer = full + "x";
  EXPECT_EQ(ifd_find(longer.c_str(), IFD_NAMELEN + 1), nullptr);
  EXPECT_EQ(ifd_find("tstshort", 8), s);
  EXPECT_EQ(ifd_find("tstshor", 7), nullptr) << "a prefix is not the device";
  EXPECT_EQ(ifd_find(".local.", 7), &ifd_local);
  tst::remove_device(f);
  tst::remove_device(s);
}

TEST_F(ifnet_tree, FullNamesSplitIntoDeviceAndUnit) {
  struct {
    const char *name;
    int err;
    unsigned devlen;
    uint32_t unit;
  } cases[] = {
      {"port1.12", 0, 5, 12}, {"port1", 0, 5, 0},      {"port1.1a", EINVAL, 0, 0},
      {".1", EINVAL, 0, 0},   {"", EINVAL, 0, 0},       {"p.0", 0, 1, 0},
      {"port1.", 0, 5, 0},
  };
  for (const auto &c : cases) {
    unsigned devlen = 99;
    uint32_t unit = 99;
    // The device length excludes the dot: "port1.12" gives 5 and 12. Without digits for the unit,
    // as in "port1" and "port1.", the unit is 0.
    int e = if_fullname(c.name, static_cast<unsigned>(strlen(c.name)), &devlen, &unit);
    EXPECT_EQ(e, c.err) << c.name;
    if (c.err == 0) {
      EXPECT_EQ(devlen, c.devlen) << c.name;
      EXPECT_EQ(unit, c.unit) << c.name;
    }
  }
  std::string toolong(IFD_NAMELEN + 1, 'd');
  unsigned devlen;
  uint32_t unit;
  EXPECT_EQ(if_fullname(toolong.c_str(), IFD_NAMELEN + 1, &devlen, &unit), EINVAL);
  // The given length ends the name even without a NUL.
  EXPECT_EQ(if_fullname("port1.12xyz", 8, &devlen, &unit), 0);
  EXPECT_EQ(unit, 12u);

  ifd_t *d = tst::add_device("tstfull");
  ifl_t *u = tst::add_unit(d, 7);
  EXPECT_EQ(ifunit("tstfull.7", 9), u);
  EXPECT_EQ(ifunit("tstfull.8", 9), nullptr);
  EXPECT_EQ(ifunit("tstfull.7q", 10), nullptr);
  tst::remove_device(d);
}

TEST_F(ifnet_tree, ChildrenFollowTheirControllerBeforeItsNextSibling) {
  // Name order of the top devices: tsthA < tsthB; the children of tsthA sort
  // after tsthB by name, but come right after their controller.
  ifd_t *a = tst::add_device("tsthA");
  ifd_t *b = tst::add_device("tsthB");
  // Added in the reverse of name order, so the walk's order cannot come from the order of
  // insertion.
  ifd_t *a2 = add_child("tsthZ2", a);
  ifd_t *a1 = add_child("tsthZ1", a);
  ifd_t *a1x = add_child("tsthY", a1);
  std::vector<std::string> order;
  for (ifd_t *d = ifd_findnext(a); d != nullptr && d != b; d = ifd_findnext(d)) order.push_back(d->ifd_name);
  // The walk goes down before it goes sideways: tsthZ1, then its child tsthY, although that sorts
  // before both, then tsthZ2. After the last child it climbs back to tsthB.
  EXPECT_EQ(order, (std::vector<std::string>{"tsthZ1", "tsthY", "tsthZ2"}));
  EXPECT_EQ(ifd_findnext(a2), b);
  EXPECT_EQ(a1x->ifd_level, 2);

  std::vector<std::string> subtree;
  ifd_ifh_walk(
      a1, [](void *arg, ifd_t *d) { static_cast<std::vector<std::string> *>(arg)->push_back(d->ifd_name); return 0; },
      &subtree);
  EXPECT_EQ(subtree, std::vector<std::string>{"tsthY"});

  EXPECT_EQ(ifd_getnext("tsthZ2", 6), b);
  EXPECT_EQ(ifd_getnext("tsthNONE", 8), ifd_findnext(nullptr)) << "an unknown name restarts at the first top device";
  EXPECT_EQ(ifd_findnext(nullptr)->ifd_controller, nullptr);

  // Length 5 compares just "tsthZ", which takes in tsthZ1 and tsthZ2 but not tsthY.
  EXPECT_EQ(ifd_match("tsthZ", 5), a1);
  EXPECT_EQ(ifd_match_next(a1, 5), a2);
  EXPECT_EQ(ifd_match_next(a2, 5), nullptr);

  // A controller with children cannot be deleted, and a walk survives the
  // removal of the device it is at.
  tst::dev_request del("tsthZ1");
  EXPECT_EQ(del.run(IFOP_DELETE), EBUSY);
  // Children go before their controller, whose delete is refused with EBUSY while they exist.
  tst::remove_device(a1x);
  tst::remove_device(a1);
  tst::remove_device(a2);
  tst::remove_device(a);
  tst::remove_device(b);
}

TEST_F(ifnet_tree, FamiliesKeepAscendingCodes) {
  ifd_t *d = tst::add_device("tstfam");
  ifl_t *u = tst::add_unit(d, 0);
  // Added out of order, so the ascending list shows that each insertion finds its place.
  for (uint8_t af : {28, 2, 37, 5}) tst::add_family(u, af);
  std::vector<int> codes;
  for (iff_t *f = u->ifl_iffs; f != nullptr; f = f->iff_next) codes.push_back(f->iff_af);
  EXPECT_EQ(codes, (std::vector<int>{2, 5, 28, 37}));
  EXPECT_EQ(iff_getnext(u, 0)->iff_af, 2);
  // The search is for the next higher code, so 5 gives 28, and 0 gives the first family.
  EXPECT_EQ(iff_getnext(u, 5)->iff_af, 28);
  EXPECT_EQ(iff_getnext(u, 37), nullptr);
  EXPECT_EQ(iff_find(u, 28)->iff_af, 28);
  EXPECT_EQ(iff_find(u, 3), nullptr);
  tst::remove_device(d);
}

TEST_F(ifnet_tree, CircuitStatisticsOnlyWhereTheUnitAndDeviceAllowThem) {
  ifd_t *d = tst::add_device("tstvc");
  // Set before circuits are added, because ifvc_add decides at that moment whether to allocate the
  // statistics blocks. The cast relies on the ifd_t pointer also being the address of its
  // tst::device.
  reinterpret_cast<tst::device *>(d)->atm_flags = 0x20;
  ifl_t *plain = tst::add_unit(d, 1);
  ifl_t *p2p = tst::add_unit(d, 2, 0, IFLS_P2P);
  struct ifvc a{}, b{}, c{};
  ifvc_add(plain, &a, 5);
  ifvc_add(p2p, &b, 5);
  EXPECT_NE(a.ifvc_stats[0], nullptr);
  EXPECT_NE(a.ifvc_stats[1], nullptr);
  EXPECT_EQ(b.ifvc_stats[0], nullptr) << "status 0x10 suppresses per-circuit statistics";
  // The second allocation fails, so the circuit's first block is obtained and has to be released
  // again. The circuit itself is still added, as the search from null below shows.
  kmem::fail_once(2);
  ifvc_add(plain, &c, 3);
  kmem::fail_from(0);
  EXPECT_EQ(c.ifvc_stats[0], nullptr) << "the first block goes back when the second fails";
  EXPECT_EQ(c.ifvc_stats[1], nullptr);
  EXPECT_EQ(ifvc_find(plain, 5), &a);
  EXPECT_EQ(ifvc_getnext(plain, 3), &a);
  EXPECT_EQ(ifvc_findnext(plain, nullptr), &c);
  // ifvc_remove unlinks a circuit but leaves its statistics blocks to the caller, so they are
  // freed here. The structures are on the stack and must be off the units before the test ends.
  for (struct ifvc *v : {&a, &b, &c}) {
    ifvc_remove(v);
    EXPECT_EQ(v->ifvc_ifl, nullptr);
    for (uint8_t *&s : v->ifvc_stats)
      if (s) kern_free(s, M_IFSTAT);
  }
  EXPECT_EQ(ifvc_find(plain, 5), nullptr);
  tst::remove_device(d);
}

TEST_F(ifnet_tree, UnitWalkByIndexSkipsAliasesAndBackupReadModeStillSeesPrivateUnits) {
  ifd_t *d = tst::add_device("tstwalk");
  ifl_t *u1 = tst::add_unit(d, 1);
  ifl_t *u2 = tst::add_unit(d, 2);
  ASSERT_EQ(ifl_alias_alloc(u1, 16382), 0);
  ASSERT_NE(u1->ifl_alias_index, 0u);
  std::vector<ifl_t *> seen;
  // Starts one below u1, since get-next returns the first unit above the given index.
  uint32_t from = u1->ifl_index - 1;
  for (ifl_t *l = ifl_rtcb_getnext_ifl(from, 0, 0, nullptr, 0, 1); l != nullptr;
       l = ifl_rtcb_getnext_ifl(l->ifl_index, 0, 0, nullptr, 0, 1))
    seen.push_back(l);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), u1), 1) << "a unit with an alias is walked once";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), u2), 1);

  // Backup read mode walks the low ranges of the unit table: the
  // reserved local units there stay visible.
  if_tst_read_mode = 1;
  tst::bracket br(RTCB_TYPE_IFL, IFOP_GETNEXT);
  ifl_t *first = ifl_rtcb_getnext_ifl(0, 0, 0, nullptr, 0, 1);
  // Reset before the ASSERT, which on failure returns at once and would leave the mode on for
  // later tests.
  if_tst_read_mode = 0;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ifl_index, 1u) << ".local..1, the first unit after index 0";
  ifl_alias_free(u1);
  tst::remove_device(d);
}

using ifnet_tree_death = ifnet_tree;

// EXPECT_DEATH runs its statement in a child process, so the panics leave d, u and f unchanged
// here and they can be used again. The expected text is a regular expression, hence the escaped
// parentheses.
TEST_F(ifnet_tree_death, StructuralFaultsPanicWithTheirMessages) {
  ifd_t *d = tst::add_device("tstdeath");
  ifl_t *u = tst::add_unit(d, 3);
  iff_t *f = tst::add_family(u, 2);
  EXPECT_DEATH(ifd_add(d), "ifd_add already added");
  EXPECT_DEATH(ifl_add(d, u), "ifl_add already added");
  EXPECT_DEATH(iff_add(u, f), "iff_add already added af");
  EXPECT_DEATH(ifd_detach(d), "ifd_detach still configured");
  EXPECT_DEATH(ifl_detach(u), "ifl_detach\\(\\) still configured");
  iff_t loose{};
  EXPECT_DEATH(iff_remove(&loose), "iff_remove not present");
  ifl_t orphan{};
  EXPECT_DEATH(ifl_remove(&orphan), "ifl_remove already removed");
  struct ifvc vc{};
  EXPECT_DEATH(ifvc_remove(&vc), "ifvc_remove already removed");
  // A real add in this process: the twin with the same number 9 needs it to collide with.
  ifvc_add(u, &vc, 9);
  struct ifvc twin{};
  EXPECT_DEATH(ifvc_add(u, &twin, 9), "ifvc_add already added");
  ifvc_remove(&vc);
  ifd_t loose_dev{};
  strcpy(loose_dev.ifd_name, "tstloose");
  EXPECT_DEATH(ifd_remove(&loose_dev), "ifd_remove not in tree");
  ASSERT_EQ(tst::addr_request("tstdeath", 3, 2).run(IFOP_ADD), 0);
  EXPECT_DEATH(iff_detach(f), "iff_detach still configured");
  EXPECT_DEATH(ifll_for_rtb_create(9, 3, 1), "ifll_for_rtb_create called with non reserved rtb 3");

  // A controller with a child but no units, so the check for children below it is what panics.
  ifd_t *ctlr = tst::add_device("tstdeathctlr");
  ifd_t *kid = add_child("tstdeathkid", ctlr);
  EXPECT_DEATH(ifd_detach(ctlr), "ifd_detach controller downtree still configured");
  tst::remove_device(kid);
  tst::remove_device(ctlr);
  tst::remove_device(d);
}

}  // namespace
