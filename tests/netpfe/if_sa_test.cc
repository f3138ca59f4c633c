// The SA bundle driver: what it does unlike the container driver it shares
// its routines with. Its PIC and port-type checks and device defaults, its
// encapsulations and the unit bytes they give, hold times it never takes,
// its member family with aggregate next hops that follow each member
// unit's state, and the master's membership value on a backup.
//
// The bundles and their members are those of cont_fixture.h.

#include <gtest/gtest.h>

#include "cont_fixture.h"
#include "kernel_names.h"

#include "idl/rts_idl.h"
#include "net/if_link_dev_calls.h"
#include "net/if_ml_platform.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/module.h"
#include "sys/syslog.h"

extern void (*ifl_change_observer)(ifl_t *l, uint32_t bits);

namespace tnpt {
namespace {

class if_sa : public ContBundle {
 protected:
  void SetUp() override {
    ContBundle::SetUp();
    drv_ = &kSa;
  }
  void TearDown() override {
    ifl_change_observer = nullptr;
    rts_set_current_rtcb(nullptr);
    ContBundle::TearDown();
  }
};

TEST_F(if_sa, CreationTakesPicsUpToThreeAndOnlyPortType30) {
  struct row {
    uint8_t pic;
    uint16_t port;
    int err;
    const char *line;
  } rows[] = {
      {3, SA_PORTTYPE, 0, nullptr},
      {4, SA_PORTTYPE, EINVAL, "sa_ifd_add: Add attempted with bad pic 4\n"},
      {0, CI_PORTTYPE, EINVAL, "sa_ifd_add: Add attempted with bad port type 108\n"},
  };
  uint16_t index = 80;
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "pic " << int(r.pic) << " port " << r.port);
    kmem::log().clear();
    dev_req q(r.port, r.pic, IFM_FPC_NONE, index);
    ifd_t *d = nullptr;
    EXPECT_EQ(sa_ifd_add(nullptr, IFOP_ADD, 3, "as7", &q.req, &d), r.err);
    if (r.line != nullptr) EXPECT_TRUE(logged(LOG_CRIT, r.line));
    if (r.err != 0) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    devs_.push_back(d);
    EXPECT_EQ(d->ifd_media.ifd_link, 6);
    EXPECT_EQ(d->ifd_kind, SA_IFT);
    EXPECT_EQ(d->ifd_mtu, 4474u);
    EXPECT_EQ(d->ifd_agg_ops, &sa_agg_ifd_ops);
    EXPECT_EQ(d->ifd_pfe->driver, &if_pfe_sa_driver);
    EXPECT_NE(d->ifd_change_time.tv_sec + d->ifd_change_time.tv_usec, 0) << "stamped at creation";
    // The request's media record took the defaults before the device's
    // own change read it.
    EXPECT_EQ(q.m.ifd_link, 6);
    EXPECT_EQ(media(&q.m)->mtu, 4474u);
    EXPECT_EQ(q.m.ifm_class, 1);
    EXPECT_EQ(if_pfe_sa_ifdupdate(d, reinterpret_cast<struct pfe_peer *>(d), IFOP_CHANGE), 0);
    index++;
  }
  EXPECT_EQ(if_sa_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
}

TEST_F(if_sa, EncapsulationsAndTheUnitBytesTheyGive) {
  struct row {
    uint8_t encap;
    void (*input)(ifd_t *, struct mbuf *);
    uint8_t first, second;
  } rows[] = {
      {4, sppp_agg_input, 4, 17},   {9, sppp_agg_input, 10, 19}, {6, ciscohdlc_input, 5, 18},
      {15, ciscohdlc_input, 10, 25}, {7, nullptr, 4, 17},  // unknown: stored, no link layer, no error
  };
  uint16_t index = 80;
  for (const auto &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.encap));
    ifd_t *d = add(("as" + std::to_string(index)).c_str(), index);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(set_encap(d, r.encap), 0);
    EXPECT_EQ(d->ifd_media.ifm_media_link[0], r.encap);
    EXPECT_EQ(d->ifd_ops.iflconfig, sa_iflconfig);
    EXPECT_EQ(d->ifd_ops.input, r.input);
    EXPECT_EQ(d->ifd_ops.iffconfig, r.input != nullptr ? sppp_iffconfig : nullptr);
    ifl_t *u = nullptr;
    ASSERT_EQ(unit(d, 0, 800u + index, &u), 0);
    EXPECT_EQ(u->ifl_subtype, r.first);
    EXPECT_EQ(u->ifl_encap, r.second);
    EXPECT_EQ(if_pfe_hook_count("rt_pfe_nh_agg_info_alloc_and_set"), 1) << "aggregate next hops, not container ones";
    if_pfe_hook_ncalls = 0;
    index++;
  }
}

// Minimum links 1 and a hold-down time of 500 ms in the media record: a
// container takes the time and holds its device up when the last member
// fails, an SA bundle goes down at once.
TEST_F(if_sa, OnlyAContainerTakesTheHoldTimes) {
  struct row {
    const driver *drv;
    const char *name;
    uint32_t kept_hold;
    bool down_at_once;
  } rows[] = {{&kCi, "ci0", 500, false}, {&kSa, "as0", 0, true}};
  int tag = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    drv_ = r.drv;
    bundle(r.name, 1, tag++);
    dev_req q;
    media(&q.m)->mtu = 4470;
    media(&q.m)->down_hold = 500;
    ASSERT_EQ(change(ci_, q), 0);
    EXPECT_EQ(media(ci_)->down_hold, r.kept_hold);
    ASSERT_FALSE(ci_->ifd_status & 0x1) << "up with its member";
    ifd_t *port = members_.back()->ifl_dev;
    port->ifd_status |= 0x1;
    agg_linkstate_ifd_change(port);
    EXPECT_EQ((ci_->ifd_status & 0x1) != 0, r.down_at_once);
    EXPECT_EQ(agg_ifd_of(ci_)->hold_running != 0, !r.down_at_once);
    // The held one goes down when the timer runs out.
    tick_ms(501);
    EXPECT_TRUE(ci_->ifd_status & 0x1);
    port->ifd_status &= ~0x1u;
    // Cleared for the next row: the member leaves, the bundle goes.
    member_addr a(std::string(r.name) + ".0", drv_->sdl_type);
    struct iffconfig_req fr = {};
    fr.ifr_addr = a.sa();
    ASSERT_EQ(drv_->iffconfig(members_.back(), members_.back()->ifl_iffs, IFOP_DELETE, &fr, nullptr, 0), 0);
    ASSERT_EQ(if_pfe_agg_iflconfig(cu_, IFOP_DELETE, nullptr), 0);
    ASSERT_EQ(ci_->ifd_ops.iflconfig(ci_, cu_, IFOP_DELETE, nullptr, nullptr), 0);
    ASSERT_EQ(ci_->ifd_ops.ifdconfig(ci_, IFOP_DELETE, nullptr), 0);
    devs_.pop_back();
  }
}

TEST_F(if_sa, MemberFamilyOfItsOwnWithAggregateNextHops) {
  bundle("as0", 0);
  ifl_t *l = port("so-1/0/0", 61, 610);
  kmem::log().clear();
  EXPECT_EQ(join(l, member_addr("as0.0", CONT_IFT)), EINVAL);
  EXPECT_TRUE(logged(LOG_WARNING, "so-1/0/0: sdl type 250 is invalid"));
  if_pfe_hook_ncalls = 0;
  iff_t *f = nullptr;
  ASSERT_EQ(join(l, member_addr("as0.0", SA_IFT), 0x20, &f), 0);
  EXPECT_EQ(f->iff_af, SA_FAMILY);
  EXPECT_EQ(f->iff_procs, &sa_procs);
  EXPECT_EQ(f->iff_agg.bundle, cu_);
  EXPECT_EQ(hooks().back(), "rt_pfe_nh_agg_report_membership_change");
  EXPECT_EQ(if_pfe_hook_count("rt_pfe_nh_cont_report_membership_change"), 0);

  // A member unit going down leaves the next hops before the bundle unit
  // is looked at again; coming back it is added again.
  static int removed_when_unit_changed;
  static ifl_t *watched;
  watched = cu_;
  removed_when_unit_changed = -1;
  ifl_change_observer = [](ifl_t *u, uint32_t) {
    if (u == watched && removed_when_unit_changed < 0)
      removed_when_unit_changed = if_pfe_hook_count("rt_pfe_nh_agg_remove_ifl");
  };
  struct step {
    uint32_t status;
    const char *nh;
    uint8_t up;
    bool unit_up;
  } steps[] = {{0, "rt_pfe_nh_agg_add_ifl", 1, true},
               {0x1, "rt_pfe_nh_agg_remove_ifl", 0, false},
               {0, "rt_pfe_nh_agg_add_ifl", 1, true}};
  for (const auto &s : steps) {
    SCOPED_TRACE(s.status);
    if_pfe_hook_ncalls = 0;
    removed_when_unit_changed = -1;
    l->ifl_status = s.status;
    sa_linkstate_ifl_change(l);
    const strings h = hooks();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.front(), s.nh);
    EXPECT_EQ(cu_->ifl_agg.member_up[0], s.up);
    EXPECT_EQ(!(cu_->ifl_status & 0x1), s.unit_up);
    if (s.status != 0) EXPECT_EQ(removed_when_unit_changed, 1) << "removed before the unit changed";
  }
  ifl_change_observer = nullptr;

  // Leaving stores no child indices and tells the aggregate next hops.
  struct iffconfig_req r = {};
  member_addr a("as0.0", SA_IFT);
  r.ifr_addr = a.sa();
  if_pfe_hook_ncalls = 0;
  ASSERT_EQ(sa_iffconfig(l, f, IFOP_DELETE, &r, nullptr, 0), 0);
  EXPECT_EQ(if_pfe_hook_count("rt_pfe_nh_cont_store_cnh_indices"), 0);
  EXPECT_EQ(hooks().back(), "rt_pfe_nh_agg_report_membership_change");

  // Its device information has no container option record.
  struct mbuf *list = nullptr;
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  memset(hdr, 0, sizeof *hdr);
  struct ifd_devinfo_buf app = {&list, 0, IFINFO_APPEND};
  EXPECT_EQ(if_pfe_sa_devinfo(ci_, &app), 0);
  EXPECT_EQ(mtod(list, struct rts_hdr *)->info_count, 2);
  m_freem(list);
  kmem::log().clear();
  uint8_t t218[8] = {218, 0, 5, 0, 1};
  EXPECT_EQ(if_pfe_sa_ifdconfig_tlv(218, ci_, t218, nullptr), 0);
  EXPECT_TRUE(logged(LOG_WARNING, "as0: Unknown TLV type 218\n"));
}

// On a backup that receives replicated state a new unit reports the
// master's membership value to its kind's next hops.
TEST_F(if_sa, BackupUnitsReportTheMastersMembershipValue) {
  struct row {
    const driver *drv;
    const char *name;
    const char *hook;
  } rows[] = {{&kCi, "ci0", "rt_pfe_nh_cont_membership_change"}, {&kSa, "as0", "rt_pfe_nh_agg_membership_change"}};
  uint16_t index = 90;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    drv_ = r.drv;
    ifd_t *d = add(r.name, index, 4);
    ASSERT_NE(d, nullptr);
    struct if_idx_obj addi[IFL_ADDI_OBJS] = {};
    addi[IFL_ADDI_GEN_LO] = {RTCB_TYPE_IFL, IFL_ADDI_GEN_LO, 5};
    addi[IFL_ADDI_GEN_HI] = {RTCB_TYPE_IFL, IFL_ADDI_GEN_HI, 0};
    addi[29] = {RTCB_TYPE_IFL, 29, 1234};
    struct rtcb rp = {};
    rp.rtcb_type = RTCB_TYPE_IFL;
    rp.rtcb_addi = addi;
    rp.rtcb_addi_valid = 1;
    rts_set_current_rtcb(&rp);
    qrv_cap_p->replica = 1;
    if_pfe_hook_ncalls = 0;
    ASSERT_EQ(unit(d, 0, 900u + index), 0);
    qrv_cap_p->replica = 0;
    rts_set_current_rtcb(nullptr);
    bool seen = false;
    for (int i = 0; i < if_pfe_hook_ncalls; i++)
      if (strcmp(if_pfe_hook_calls[i].what, r.hook) == 0) {
        seen = true;
        EXPECT_EQ(if_pfe_hook_calls[i].arg, 1234u);
      }
    EXPECT_TRUE(seen);
    index++;
  }
}

// On a backup the member families follow the master's flags: the kept
// address names its bundle only while flag 0x20 says so (an SA family
// takes its name's length from the name itself), and a change takes the
// master's flag bits under the replication masks.
TEST_F(if_sa, BackupFamiliesFollowTheMastersFlags) {
  struct row {
    const driver *drv;
    const char *name;
    uint8_t req_name_len;  // as the master's request carries it
    uint8_t copy_len_after_add, copy_len_after_change;
    const char *change_hook;
  } rows[] = {{&kCi, "ci0", 5, 0, 5, nullptr}, {&kSa, "as0", 0, 0, 0, "rt_pfe_nh_agg_add_ifl_backup"}};
  int tag = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    drv_ = r.drv;
    bundle(r.name, 0, tag);
    ifl_t *l = port("so-" + std::to_string(tag) + "/1/0", static_cast<uint16_t>(70 + 20 * tag), 650u + 100u * tag);
    tag++;
    qrv_cap_p->replica = 1;
    iff_t *f = nullptr;
    member_addr a(std::string(r.name) + ".0", drv_->sdl_type, CONT_BUNDLE_REC_LEN, r.req_name_len);
    ASSERT_EQ(join(l, a, 0x0, &f), 0);
    EXPECT_EQ(f->iff_agg.name_len, 5);
    const auto *copy = static_cast<const uint8_t *>(f->iff_data);
    const size_t at = SDL_DATA + 2 + AGG_BUNDLE_NAMELEN;
    EXPECT_EQ(copy[at], r.copy_len_after_add);

    f->iff_flags = 0xFFFFFFFFFFFFFFFFull;
    struct iffconfig_req c = {};
    c.ifr_addr = a.sa();
    c.ifr_flags[0] = 0xFFFFFFFFu;
    c.ifr_flags[1] = 0;
    if_pfe_hook_ncalls = 0;
    ASSERT_EQ(drv_->iffconfig(l, f, IFOP_CHANGE, &c, nullptr, 0), 0);
    EXPECT_EQ(f->iff_flags, 0xFFC9BE01ull << 32 | 0xFFFFFFFFull) << "word 1 all kept or taken, word 2 kept";
    f->iff_flags = 0;
    c.ifr_flags[0] = 0;
    c.ifr_flags[1] = 0xFFFFFFFFu;
    ASSERT_EQ(drv_->iffconfig(l, f, IFOP_CHANGE, &c, nullptr, 0), 0);
    EXPECT_EQ(f->iff_flags, 0x003641FEull << 32);
    f->iff_flags = 0;
    c.ifr_flags[0] = 0x20;
    c.ifr_flags[1] = 0;
    ASSERT_EQ(drv_->iffconfig(l, f, IFOP_CHANGE, &c, nullptr, 0), 0);
    EXPECT_EQ(f->iff_flags, 0x20u);
    EXPECT_EQ(copy[at], r.copy_len_after_change);
    if (r.change_hook != nullptr) EXPECT_EQ(if_pfe_hook_count(r.change_hook), 3);
    qrv_cap_p->replica = 0;
    ASSERT_EQ(drv_->iffconfig(l, f, IFOP_DELETE, &c, nullptr, 0), 0);
  }
}

}  // namespace
}  // namespace tnpt
