// The multilink member family of PPP, ATM and frame-relay PPP links: the
// link address record it needs (the warning line, and multilink data that
// must lie within the record), Cisco HDLC links refused, the MTU per link
// kind, and the link's registration in its bundle and removal from it.

#include "in_pseudo_fixture.h"
#include "net/if_ml.h"
#include "net/if_mlsubr.h"
#include "net/if_spppsubr.h"
#include "netinet/in_frame.h"
#include "netinet/ml_member.h"
#include "ml_record.h"

namespace {

using pseudo::bytes;

using mlrec::member_record;

// Drives the family handlers of the three link kinds directly, with no request path in between.
// The bundle units exist before a test body runs, so a member record naming one of them can get a
// link id at once.
class ml_member : public pseudo::fixture {
 protected:
  void SetUp() override {
    pseudo::fixture::SetUp();
    ml_bundle("lsq-0/0/0");
    ml_bundle("lsq-0/0/1");
  }
  // Builds a fresh request for each call and returns the handler's error. f is null on an add and
  // the existing family on a change or delete; the resulting family comes back through out. A null
  // rec leaves the request without an address, which serves both the missing-record case and the
  // deletes. An mtu of 0 asks for the link kind's default.
  int config(pseudo::iffconfig_fn fn, ifl_t *l, iff_t *f, int op, const bytes *rec, iff_t **out, uint32_t mtu = 0) {
    iffconfig_req r{};
    r.ifr_af = ML_FAMILY_MEMBER;
    r.ifr_mtu = mtu;
    r.ifr_addr = rec != nullptr ? reinterpret_cast<struct sockaddr *>(const_cast<uint8_t *>(rec->data())) : nullptr;
    return fn(l, f, op, &r, out, nullptr);
  }
};

// On a 1500-byte device PPP and frame-relay PPP leave 1496 (4 bytes of header) and ATM 1494 (6
// bytes). That figure is also the ceiling: a request for 1400 stands, while 1499 is cut to 1496
// without an error.
TEST_F(ml_member, EachLinkKindTakesItsHeaderFromTheDeviceMtu) {
  bytes rec = member_record("lsq-0/0/0");
  struct {
    const char *what;
    pseudo::iffconfig_fn fn;
    uint32_t mtu, want;
  } cases[] = {{"PPP", ml_sppp_iffconfig, 0, 1496},  {"ATM", ml_atm_iffconfig, 0, 1494},
               {"frame-relay PPP", ml_frppp_iffconfig, 0, 1496}, {"PPP, smaller request", ml_sppp_iffconfig, 1400, 1400},
               {"PPP, request too large", ml_sppp_iffconfig, 1499, 1496}, {"PPP, 64", ml_sppp_iffconfig, 64, 64}};
  // Each case gets a device name of its own, so-0/1/10 onwards, so no case meets the state of the
  // one before.
  int n = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "so-0/1/" + std::to_string(n++);
    ifl_t *l = unit(device(name.c_str(), 1500));
    iff_t *f = nullptr;
    ASSERT_EQ(config(c.fn, l, nullptr, IFOP_ADD, &rec, &f, c.mtu), 0);
    EXPECT_EQ(f->iff_mtu, c.want);
    EXPECT_EQ(f->iff_af, ML_FAMILY_MEMBER);
    EXPECT_EQ(f->iff_procs, &ml_sppp_procs);
    EXPECT_NE(ml_member_link_id(l), ML_LINK_NONE);
    iff_t *out = nullptr;
    ASSERT_EQ(config(c.fn, l, f, IFOP_DELETE, nullptr, &out), 0);
    ml_link_forget(l);
  }
  ifl_t *l = unit(device("so-0/0/1", 1500));
  iff_t *f = nullptr;
  // One below the 64 accepted in the table: too small a request is refused, not raised, and the
  // unit is left with no family.
  EXPECT_EQ(config(ml_sppp_iffconfig, l, nullptr, IFOP_ADD, &rec, &f, 63), EINVAL);
  EXPECT_EQ(l->ifl_iffs, nullptr);
  ml_link_forget(l);
}

TEST_F(ml_member, MalformedRecordsCiscoLinksAndFullBundlesLeaveNoFamily) {
  bytes wrong_type = member_record("lsq-0/0/0", 3, -1, 107), sixteen = member_record("lsq-0/0/0", 3, 16);
  bytes past_end = member_record("lsq-0/0/0", 10, 30), good = member_record("lsq-0/0/0");
  // All the refusals run on this one unit, so a family left behind by one of them would show in
  // the checks that follow.
  ifl_t *l = unit(device("so-0/0/2", 1500));
  struct {
    const char *what;
    const bytes *rec;
    int error;
    const char *line;
  } cases[] = {
      {"no record", nullptr, EINVAL, "so-0/0/2: sdl address length 0 is invalid"},
      {"not a multilink record", &wrong_type, EINVAL, "so-0/0/2: sdl address length 5 is invalid"},
      {"16 bytes", &sixteen, EINVAL, "so-0/0/2: sdl address length 5 is invalid"},
      {"multilink data past the record", &past_end, EINVAL, "so-0/0/2: sdl address length 5 is invalid"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Three cases expect the same text, so a line left from the case before would satisfy the
    // check.
    kmem::log().clear();
    iff_t *f = nullptr;
    EXPECT_EQ(config(ml_sppp_iffconfig, l, nullptr, IFOP_ADD, c.rec, &f), c.error);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(l->ifl_iffs, nullptr);
    EXPECT_TRUE(logged(LOG_WARNING, c.line));
  }
  ppp_ifl pp{};
  pp.pp_cisco = PP_CISCO_HDLC_MODE;
  l->ifl_ppp = &pp;
  iff_t *f = nullptr;
  EXPECT_EQ(config(ml_sppp_iffconfig, l, nullptr, IFOP_ADD, &good, &f), EINVAL);
  EXPECT_TRUE(logged(LOG_WARNING, "so-0/0/2: invalid family for this encapsulation"));
  // pp is a local, and while attached it would have the adds below refused as Cisco HDLC before
  // they reach the bundle.
  l->ifl_ppp = nullptr;
  // A bundle name holds 16 members; a 17th is refused.
  std::deque<ifl_t> others(16);
  ASSERT_EQ(ml_bundle_pending_tree_op("lsq-0/0/0", IFOP_ADD), 1);
  for (ifl_t &o : others) ASSERT_EQ(ml_ifl_pending_tree_op("lsq-0/0/0", &o, IFOP_ADD), 1);
  // The record is a valid one, so the error can only come from the full bundle. The checks below
  // want the link left with neither an id nor a bundle.
  EXPECT_EQ(config(ml_sppp_iffconfig, l, nullptr, IFOP_ADD, &good, &f), ENOSPC);
  // The bundle holds pointers into others, so they come out before it is destroyed. This also
  // makes room again, so the EINVAL for operation 7 below is not about space.
  for (ifl_t &o : others) (void)ml_ifl_pending_tree_op("lsq-0/0/0", &o, IFOP_DELETE);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(l->ifl_iffs, nullptr);
  EXPECT_EQ(ml_member_link_id(l), ML_LINK_NONE);
  EXPECT_FALSE(ml_link_of(l)->ml_has_bundle);
  EXPECT_EQ(config(ml_sppp_iffconfig, l, nullptr, 7, &good, &f), EINVAL);
  ml_link_forget(l);
}

TEST_F(ml_member, DeleteUnbundlesTheLinkAndResetsItsId) {
  bytes rec = member_record("lsq-0/0/0");
  ifl_t *a = unit(device("so-0/0/3", 1500)), *b = unit(device("so-0/0/4", 1500));
  iff_t *fa = nullptr, *fb = nullptr;
  ASSERT_EQ(config(ml_sppp_iffconfig, a, nullptr, IFOP_ADD, &rec, &fa), 0);
  ASSERT_EQ(config(ml_sppp_iffconfig, b, nullptr, IFOP_ADD, &rec, &fb), 0);
  EXPECT_NE(ml_member_link_id(a), ml_member_link_id(b)) << "one bit string per bundle";
  EXPECT_EQ(memcmp(ml_link_of(a)->ml_bundle, "lsq-0/0/0", 9), 0);
  iff_t *out = nullptr;
  // A change naming the same bundle hands back the existing family, not a new one.
  EXPECT_EQ(config(ml_sppp_iffconfig, a, fa, IFOP_CHANGE, &rec, &out), 0);
  EXPECT_EQ(out, fa);
  ppp_ifl pa{};
  pa.pp_lflags = PP_BUNDLED;  // the PPP layer added it to its bundle
  a->ifl_ppp = &pa;
  ASSERT_EQ(config(ml_sppp_iffconfig, a, fa, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(pa.pp_lflags & PP_BUNDLED, 0);
  a->ifl_ppp = nullptr;
  EXPECT_EQ(ml_member_link_id(a), ML_LINK_NONE);
  EXPECT_FALSE(ml_link_of(a)->ml_has_bundle);
  EXPECT_EQ(a->ifl_iffs, nullptr);
  // A bundled link's id stays taken until its link next hop goes: the next
  // link gets a new one.
  ifl_t *c = unit(device("so-0/0/5", 1500));
  iff_t *fc = nullptr;
  ASSERT_EQ(config(ml_sppp_iffconfig, c, nullptr, IFOP_ADD, &rec, &fc), 0);
  // a and b took the first two ids. Although a has left the bundle its id is not handed out again,
  // so c gets 2.
  EXPECT_EQ(ml_member_link_id(c), 2);
  for (auto [l, f] : {std::pair{b, fb}, std::pair{c, fc}}) {
    ASSERT_EQ(config(ml_sppp_iffconfig, l, f, IFOP_DELETE, nullptr, &out), 0);
    ml_link_forget(l);
  }
  // a is forgotten only now, after c was given its id, because the check on c needs a's id still
  // taken.
  ml_link_forget(a);
  // A name no bundle unit holds yet gives the link no id.
  bytes later = member_record("lsq-0/0/9");
  ifl_t *d = unit(device("so-0/0/6", 1500));
  iff_t *fd = nullptr;
  // SetUp made no lsq-0/0/9, yet the add succeeds: a link may be configured before its bundle, and
  // a delete must work in that state too.
  ASSERT_EQ(config(ml_sppp_iffconfig, d, nullptr, IFOP_ADD, &later, &fd), 0);
  EXPECT_EQ(ml_member_link_id(d), ML_LINK_NONE);
  ASSERT_EQ(config(ml_sppp_iffconfig, d, fd, IFOP_DELETE, nullptr, &out), 0);
}

}  // namespace
