// The VPLS family of ATM units on hand-made ATM devices: a CE member of
// its instance whose next hop is its first circuit's, frames sent on the
// unit (a label tag's bytes taken off), and frames received dropped.
#include <gtest/gtest.h>

#include "../support/bridge_domains.h"
#include "in_atm_fixture.h"
#include "net/if_atm.h"
#include "netvpls/vpls_flood_nh.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_media.h"
#include "netvpls/vpls_rtb.h"
#include "sys/errno.h"
#include "sys/socket.h"

namespace {

using atmt::bytes;

// Non-zero, because the test passes table 0 to stand for a request that names no instance.
constexpr uint16_t kTable = 5;

class vpls_atm : public atmt::fixture {
 protected:
  // The flood switch is saved and cleared before the table is made, so a value left by another
  // test cannot affect this one; TearDown puts it back.
  void SetUp() override {
    atmt::fixture::SetUp();
    saved_flood_ = vpls_user_flood_nh_on;
    vpls_user_flood_nh_on = 0;
    ASSERT_NE(bdt::make_table(kTable), nullptr);
  }
  // Families still attached go before the table they belong to. A unit whose family the test body
  // already deleted stays in made_, and iff_find skips it here.
  void TearDown() override {
    for (ifl_t *l : made_)
      if (iff_t *f = iff_find(l, AF_VPLS)) {
        iff_t *out = nullptr;
        EXPECT_EQ(vpls_atm_iffconfig(l, f, IFOP_DELETE, nullptr, &out, 0), 0);
      }
    EXPECT_EQ(bdt::delete_table(kTable), 0);
    vpls_user_flood_nh_on = saved_flood_;
    atmt::fixture::TearDown();
  }
  // Clears *out first, so a refused request leaves no stale family behind, and records the unit
  // only on success, so TearDown visits only units that once got a family.
  int configure(ifl_t *l, uint16_t table, iff_t **out, uint32_t flags = 0) {
    iffconfig_req r{};
    r.ifr_af = AF_VPLS;
    r.ifr_rtb_id = table;
    r.ifr_flags[0] = flags;
    *out = nullptr;
    const int e = vpls_atm_iffconfig(l, nullptr, IFOP_ADD, &r, out, 0);
    if (e == 0) made_.push_back(l);
    return e;
  }
  // Walks the flood list of kTable's instance, so it may be called only while that table exists.
  static bool ce_member(uint32_t ifl) {
    for (const struct vpls_ce_nh *c = get_vpls_rtb_aux(kTable)->vaux_flood.ces; c != nullptr; c = c->next)
      if (c->ifl == ifl) return true;
    return false;
  }
  // Goes through the family's own procedure table, so what runs is the handler that configuring
  // the family installed. Only kind, type and tag vary between calls.
  static int request(iff_t *f, int kind, uint8_t type, const uint8_t *tag, rnh_t **out) {
    return f->iff_procs->nhrequest(nullptr, f, kind, 0, 0, nullptr, 0, f->iff_ifl->ifl_index, type, nullptr, tag, out);
  }
  std::vector<ifl_t *> made_;
  int saved_flood_ = 0;
};

// A family needs its instance; it is a CE member (a private unit is not),
// copies no flags, and its next hop is its first circuit's until the
// family goes; its frames leave on the unit.
TEST_F(vpls_atm, FamiliesAreCeMembersWhoseNextHopIsTheFirstCircuits) {
  pseudo::test_dev *d = atm_device("at-1/2/0", 1500);
  ifl_t *l = atm_unit(d, 2, 1, 32);
  struct ifvc *vc = nullptr;
  uint8_t word[4];
  // The circuit word holds 1 in its upper half and 0x20 = 32 in its lower half, the same pair
  // given to atm_unit.
  ASSERT_EQ(atm_vpci_add(l, &vc, 0x00010020, word, nullptr, 0), 0);
  struct vpci_node *vn = atm_vcnode_of(vc);
  ASSERT_NE(vn, nullptr);

  iff_t *f = nullptr;
  EXPECT_EQ(configure(l, 0, &f), EINVAL) << "no instance named";
  EXPECT_EQ(iff_find(l, AF_VPLS), nullptr);
  // Every request flag is set, so that one copied into the family would show in the mask below.
  ASSERT_EQ(configure(l, kTable, &f, 0xffffffff), 0);
  EXPECT_EQ(f->iff_flags & 0x29FFF900u, 0u) << "no request flags are copied";
  ASSERT_NE(vpls_iff_aux_table(l->ifl_index), nullptr);
  EXPECT_TRUE(vpls_iff_aux_table(l->ifl_index)->viff_ce_facing);
  EXPECT_TRUE(ce_member(l->ifl_index));
  ASSERT_NE(f->iff_own_nh, nullptr) << "the CE element asked for it";
  EXPECT_EQ(vn->vn_nh, f->iff_own_nh);

  rnh_t *nh = nullptr;
  EXPECT_EQ(request(f, 1, 0, nullptr, &nh), EINVAL);
  EXPECT_EQ(request(f, 2, 3, nullptr, &nh), EINVAL);
  rnh_t *plain = nullptr, *tagged = nullptr;
  ASSERT_EQ(request(f, 2, 7, nullptr, &plain), 0);
  // Asking without a tag hands back the next hop the family already has and builds no second one.
  EXPECT_EQ(plain, f->iff_own_nh);
  // Read before the tagged request moves the family to another next hop, so nothing is read
  // through plain after that.
  const rnh_output_t untagged_output = plain->rnh_output;
  uint8_t tag[RNH_TAG_LEN] = {9, 9};
  ASSERT_EQ(request(f, 2, 0, tag, &tagged), 0);
  EXPECT_NE(tagged->rnh_output, untagged_output) << "a new next hop with the tag output";
  EXPECT_EQ(vn->vn_nh, tagged) << "the circuit follows the family's next hop";
  void *rw = &rw;
  EXPECT_EQ(f->iff_procs->getrewrite(tagged, 0, &rw), 0);
  EXPECT_EQ(f->iff_procs->ifchange(f, 0, 0x2), 0);

  const bytes fr(64, 0x3c);
  ASSERT_EQ(tagged->rnh_output(tagged, packet(fr), 0), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  // 64 bytes go in and 60 leave, four fewer for the label tag.
  EXPECT_EQ(d->frames[0], bytes(fr.begin() + 4, fr.end()));
  // With this status bit set, output returns ENETDOWN; it is cleared again so that the rest of the
  // test runs on a working device.
  d->ifd.ifd_status |= 0x1;
  EXPECT_EQ(tagged->rnh_output(tagged, packet(fr), 0), ENETDOWN);
  d->ifd.ifd_status &= ~0x1u;

  // Received frames are the engines' to bridge.
  EXPECT_EQ(vpls_atm_input(l, packet(fr)), 0);

  iff_t *out = nullptr;
  // Deleting undoes all that adding set up: the family, the circuit's next hop, the CE element and
  // the per-unit entry.
  ASSERT_EQ(vpls_atm_iffconfig(l, f, IFOP_DELETE, nullptr, &out, 0), 0);
  EXPECT_EQ(iff_find(l, AF_VPLS), nullptr);
  EXPECT_EQ(vn->vn_nh, nullptr);
  EXPECT_FALSE(ce_member(l->ifl_index));
  EXPECT_EQ(vpls_iff_aux_table(l->ifl_index), nullptr);

  ifl_t *internal = atm_unit(d, 2, 1, 33);
  // Set before the family is added, so that the add itself already sees a private unit.
  internal->ifl_kflags |= IFLK_PRIVATE;
  ASSERT_EQ(configure(internal, kTable, &f), 0);
  EXPECT_FALSE(ce_member(internal->ifl_index)) << "an internal unit floods nothing";
  // An unknown operation is refused and leaves the family in place, for TearDown to delete.
  EXPECT_EQ(vpls_atm_iffconfig(internal, f, 9, nullptr, &out, 0), EOPNOTSUPP);
}

}  // namespace
