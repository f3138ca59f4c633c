// The daemon's state records: how each unit and family record is applied,
// the stored copies, the walk over a request's elements, and the replies
// that hand the copies back.
#include "uppp_fixture.h"

#include <array>
#include <map>

#include "sys/callout.h"
#include "sys/errno.h"

// The keepalive list's timeout is armed and cancelled here, never run: no
// clock runs in this program.
int keepalive_timeouts_armed;
// Nothing here sets the counter back, so it runs on across tests and is good only for a check that
// it is above 0.
extern "C" struct callout_handle __wrap_timeout(timeout_t *, void *, int) {
  keepalive_timeouts_armed++;
  return {};
}
// Cancelling leaves no trace, so a test sees that keepalives stopped by the unit's PP_ADDED flag
// instead.
extern "C" void __wrap_untimeout(timeout_t *, void *, struct callout_handle) {}

namespace uppp {
// The remote MRRUs the records hand to multilink bundles; each unit stands
// for its own bundle here.
std::map<const ifl_t *, uint16_t> bundle_mrru;
extern "C" {
// With the member returned as its own bundle, an MRRU meant for the bundle is filed under the unit
// that received the record.
ifl_t *__wrap_ml_member_bundle(ifl_t *member) { return member; }
int __wrap_mlppp_set_remote_mrru(ifl_t *bundle, uint16_t mrru) {
  bundle_mrru[bundle] = mrru;
  return 0;
}
}
// The count() check comes first because operator[] would add an entry for a bundle that was never
// told. The answer 0 therefore also stands for "not told".
uint16_t remote_mrru_told(const ifl_t *bundle) { return bundle_mrru.count(bundle) ? bundle_mrru[bundle] : 0; }

namespace {

// An element 147 being built.
struct records {
  // The addresses of these records go into ptrs and on to the code under test, and a deque keeps
  // its elements in place as more are added.
  std::deque<struct uppp_config_info> recs;
  std::vector<struct uppp_config_info *> ptrs;
  // This holds the option bytes the state records point to, so they live exactly as long as the
  // records object.
  std::deque<std::vector<uint8_t>> data;
  struct rts_msg_info info = {};
  // The list holds the address of the object's own info, so a copied records object would still
  // hand out the element of the first one.
  struct rts_msg_info *list[1] = {&info};

  records &state(uint32_t type, uint8_t st, uint16_t mru = 0, uint16_t mrru = 0, std::vector<uint8_t> bytes = {}) {
    struct uppp_config_info c = {};
    c.type = type;
    // The bytes are moved into data before their address is taken, so the record points at the
    // kept copy and not at the parameter. No bytes gives a null pointer with length 0. NCP records
    // are built in the same LCP layout.
    data.push_back(std::move(bytes));
    c.u.uppp_lcp_state = {st, 0, mru, mrru, 0, 0, data.back().empty() ? nullptr : data.back().data(),
                          static_cast<uint32_t>(data.back().size())};
    recs.push_back(c);
    return *this;
  }
  records &words(uint32_t type, uint32_t a, uint32_t b = 0) {
    struct uppp_config_info c = {};
    c.type = type;
    c.u.uppp_ifl_flags = {a, b};  // flags, family flags, addresses and the magic share the layout
    recs.push_back(c);
    return *this;
  }
  records &auth(uint8_t a, uint8_t b, uint8_t c3) {
    struct uppp_config_info c = {};
    c.type = UPPP_AUTH_STATE;
    c.u.uppp_auth_state = {a, b, c3};
    recs.push_back(c);
    return *this;
  }
  // The last member is a sub-option whose first word is sub1. It matters apart from w[0]: the
  // bundle test passes 1 and 60 and finds 60 in the first stored word.
  records &comp(std::array<uint16_t, 6> w, uint16_t sub1) {
    struct uppp_config_info c = {};
    c.type = UPPP_IFF_NCP_COMP;
    c.u.uppp_comp_opt = {w[0], w[1], w[2], w[3], w[4], w[5], {sub1, 0}};
    recs.push_back(c);
    return *this;
  }
  records &missing() {
    // An empty record holds the place, so the ones after it keep their index. get() then puts a
    // null pointer at that position.
    recs.push_back({});
    missing_at.push_back(recs.size() - 1);
    return *this;
  }
  std::vector<size_t> missing_at;
  // The result is a one-element array of info pointers, the form the change functions take. The
  // count byte may differ from entries_count: get(2) on three records gives 2 against 3.
  struct rts_msg_info *const *get(int count = -1) {
    ptrs.clear();
    for (size_t i = 0; i < recs.size(); i++) {
      bool gone = false;
      for (size_t m : missing_at) gone |= m == i;
      ptrs.push_back(gone ? nullptr : &recs[i]);
    }
    info.type = UPPP_INFO_STATE;
    info.u.if_uppp_tlv = {static_cast<uint8_t>(count < 0 ? recs.size() : static_cast<size_t>(count)), ptrs.data(),
                          static_cast<uint32_t>(ptrs.size())};
    return list;
  }
  const struct if_uppp_tlv *tlv(int count = -1) { return &get(count)[0]->u.if_uppp_tlv; }
};

class upppState : public fixture {
 protected:
  // A null family sends the records down the unit path, otherwise they are taken as family
  // records. The change word starts at 0 on each call, so the returned bits come from this request
  // alone.
  uint32_t apply(ifl_t *l, iff_t *f, records &r, int *error, int count = -1) {
    uint32_t change = 0;
    *error = uppp_change_tlvs(l, f, 1, r.get(count), &change);
    return change;
  }
};

TEST_F(upppState, UnitRecordsApplyInOrderAndTheCountByteLimitsThem) {
  ifl_t *l = unit();
  records r;
  // Eleven option bytes are not a multiple of four, which makes the rounding of the stored record
  // visible further down: its len must divide by 4 while options_len still says 11.
  r.state(UPPP_LCP_STATE, 5, 1500, 1600, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}).auth(2, 3, 4).words(UPPP_MAGIC, 0xabcd);
  int error = -1;
  uint32_t change = apply(l, nullptr, r, &error, 2);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(change, UPPP_CHANGE_LCP);
  EXPECT_EQ(pp(l)->pp_lcp_state, 5);
  EXPECT_EQ(pp(l)->pp_mru, 1500u);
  EXPECT_EQ(pp(l)->pp_mrru, 1600);
  EXPECT_EQ(pp(l)->pp_auth_state[0], 2);
  EXPECT_EQ(pp(l)->pp_auth_state[1], 3);
  EXPECT_EQ(pp(l)->pp_magic, 0u) << "beyond the count";
  const struct uppp_opaque *lcp = pp(l)->pp_opaque[0];
  ASSERT_NE(lcp, nullptr);
  EXPECT_EQ(lcp->type, UPPP_LCP_STATE);
  EXPECT_EQ(lcp->len % 4, 0);
  ASSERT_EQ(lcp->u.lcp.options_len, 11u);
  // The bytes sit directly behind the record's header in the same allocation. The stored record
  // thus does not depend on the request's memory, which is gone once the request ends.
  EXPECT_EQ(lcp->u.lcp.options, reinterpret_cast<const uint8_t *>(lcp + 1)) << "its own copy";
  EXPECT_EQ(lcp->u.lcp.options[10], 11);
  EXPECT_EQ(pp(l)->pp_opaque[1]->len, 8) << "an authentication record";
  // A count beyond the sequence applies the sequence.
  EXPECT_EQ((apply(l, nullptr, r, &error, 9), error), 0);
  EXPECT_EQ(pp(l)->pp_magic, 0xabcdu);
}

TEST_F(upppState, AnEqualLcpStateChangesNothingAndOpenedTakesTheMruAndTheBundlesMrru) {
  ifl_t *l = unit();
  pp(l)->pp_lflags |= PP_BUNDLED;
  records same;
  // A fresh unit is already in LCP state 1, so the record is dropped whole: its MRRU of 901 is not
  // taken, and not even the table for stored records is allocated.
  same.state(UPPP_LCP_STATE, 1, 900, 901);
  int error = -1;
  EXPECT_EQ(apply(l, nullptr, same, &error), 0u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(pp(l)->pp_opaque, nullptr);
  EXPECT_EQ(pp(l)->pp_mrru, 0);
  records req;
  // State 3 is a change but not the open state. The unit keeps the MRRU of 901, while the MRU and
  // the message to the bundle wait for state 5.
  req.state(UPPP_LCP_STATE, 3, 900, 901);
  EXPECT_EQ(apply(l, nullptr, req, &error), UPPP_CHANGE_LCP);
  EXPECT_EQ(pp(l)->pp_mru, 0u) << "not opened";
  EXPECT_EQ(pp(l)->pp_mrru, 901);
  EXPECT_EQ(remote_mrru_told(l), 0) << "not opened";
  records open;
  open.state(UPPP_LCP_STATE, 5, 1400, 1520);
  EXPECT_EQ(apply(l, nullptr, open, &error), UPPP_CHANGE_LCP);
  EXPECT_EQ(pp(l)->pp_mru, 1400u);
  EXPECT_EQ(remote_mrru_told(l), 1520) << "the bundle's remote MRRU";
  // Not a member, or an MRRU of 0: the bundle is not told.
  ifl_t *alone = unit();
  EXPECT_EQ(apply(alone, nullptr, open, &error), UPPP_CHANGE_LCP);
  EXPECT_EQ(remote_mrru_told(alone), 0);
  ifl_t *zero = unit();
  pp(zero)->pp_lflags |= PP_BUNDLED;
  records z;
  z.state(UPPP_LCP_STATE, 5, 1400, 0);
  apply(zero, nullptr, z, &error);
  EXPECT_EQ(remote_mrru_told(zero), 0);
}

TEST_F(upppState, StateRecordsWhoseDataRunsPastTheirElementAreRefused) {
  struct bad_case {
    const char *name;
    uint32_t type;
    bool family;
    uint32_t len;
    bool null_data;
  };
  const bad_case cases[] = {
      {"lcp without its data", UPPP_LCP_STATE, false, 8, true},
      {"lcp beyond a stored record", UPPP_LCP_STATE, false, 0x10000, false},
      {"ncp without its data", UPPP_NCP_STATE, true, 4, true},
      {"tcc ncp beyond a stored record", UPPP_TCC_IPCP_STATE, true, 0xfff0, false},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.name);
    ifl_t *l = unit();
    iff_t *f = family(l);
    // The buffer really has the claimed length, so in the rows that pass it the size alone is the
    // reason for the refusal, not a read past its end.
    std::vector<uint8_t> big(c.len, 7);
    records r;
    r.state(c.type, 5, 1500);
    // The two fields are set by hand because state() cannot express a null pointer with a length
    // other than 0.
    r.recs.back().u.uppp_lcp_state.options = c.null_data ? nullptr : big.data();
    r.recs.back().u.uppp_lcp_state.options_len = c.len;
    int error = 0;
    apply(l, c.family ? f : nullptr, r, &error);
    EXPECT_EQ(error, EINVAL);
    // The record asked for state 5. With the state still 1 and neither table allocated, the length
    // check must come before the first change.
    EXPECT_EQ(pp(l)->pp_lcp_state, 1);
    EXPECT_EQ(pp(l)->pp_opaque, nullptr);
    EXPECT_EQ(f->iff_uppp_opaque, nullptr);
  }
}

TEST_F(upppState, UnitFlagsStayWithinTheirMaskAndHardDownWaitsForADialersCall) {
  enum class call { none, up, connecting, disconnecting, down };
  struct flag_case {
    const char *name;
    call dialer;
    uint32_t mask, value, want;
  };
  const flag_case cases[] = {
      {"mask cut to 0x2600001", call::none, 0xffffffff, 0xffffffff, 0x2600001},
      {"hard down set", call::none, 0x1, 0x1, 0x1},
      {"hard down set on a dialer whose call is up", call::up, 0x1, 0x1, 0x1},
      {"hard down refused while dialing", call::connecting, 0x2600001, 0x2600001, 0x2600000},
      {"hard down refused while hanging up", call::disconnecting, 0x1, 0x1, 0},
      {"hard down refused without a call", call::down, 0x1, 0x1, 0},
  };
  for (const flag_case &c : cases) {
    SCOPED_TRACE(c.name);
    ppp_debug = 1;
    // The log is emptied for each row, otherwise a refusal logged by an earlier row would count
    // for a later one.
    kmem::log().clear();
    ifl_t *l = unit();
    switch (c.dialer) {
      case call::none: break;
      case call::up: make_dialer(l, 0, true); break;
      case call::connecting: make_dialer(l, DIALER_CONNECTING, true); break;
      case call::disconnecting: make_dialer(l, DIALER_DISCONNECTING, true); break;
      case call::down: make_dialer(l, 0, false); break;
    }
    records r;
    r.words(UPPP_IFL_FLAGS, c.mask, c.value);
    int error = -1;
    // A refused hard down that leaves the status at 0 is no change, so those rows expect no state
    // bit, and no error either.
    EXPECT_EQ(apply(l, nullptr, r, &error), c.want != 0 ? UPPP_CHANGE_STATE : 0u);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(l->ifl_status, c.want);
    // The message must appear exactly when bit 0 is absent from the wanted status. This checks
    // both that a refusal is logged and that an accepted flag is not.
    EXPECT_EQ(logged("Disallowing IFF_HARDDOWN set on so-"), (c.want & 0x1) == 0);
  }
}

TEST_F(upppState, AMissingRecordIsLoggedAndTheWalkGoesOnAndAnEmptyListIsRefused) {
  ifl_t *l = unit();
  records r;
  // The null entry comes first, so the magic number of 77 can arrive only if the walk carries on
  // after it.
  r.missing().words(UPPP_MAGIC, 77);
  int error = -1;
  apply(l, nullptr, r, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(pp(l)->pp_magic, 77u);
  EXPECT_TRUE(logged("uppp_ifl_change_tlvs: null config tlv received in IFTLV_TYPE_UPPP_T tlv (so-0/0/0.0)."));
  uint32_t change = 0;
  ppp_debug = 1;
  EXPECT_EQ(uppp_change_tlvs(l, nullptr, 0, nullptr, &change), EINVAL);
  EXPECT_TRUE(logged("uppp_change_tlvs: bad iflm type (so-0/0/0.0)"));
  // A standby unit of a redundant pair takes nothing.
  uint8_t standby[8] = {2};
  // The unit points at a local array here, so the pointer is cleared again before the test
  // returns.
  l->ifl_redundancy = standby;
  records m;
  m.words(UPPP_MAGIC, 99);
  apply(l, nullptr, m, &error);
  EXPECT_EQ(pp(l)->pp_magic, 77u);
  EXPECT_TRUE(logged("uppp_ifl_change_tlvs: Skipped the UPPP IFL change TLVs on so-0/0/0.0"));
  l->ifl_redundancy = nullptr;
}

TEST_F(upppState, FamilyRecordsSetNcpStatesFlagsAndAddressesAndIgnoreUnitTypes) {
  ifl_t *l = unit();
  l->ifl_dev->ifd_mtu = 1404;  // an MRU of 1400 behind the 4-byte PPP header
  iff_t *f = family(l);
  // Hard down is set beforehand so that the flags record really clears it. The MTU is taken over
  // at that transition.
  f->iff_flags = UPPP_IFFF_HARDDOWN;
  records r;
  r.state(UPPP_NCP_STATE, 5, 0, 0, {9, 9}).words(UPPP_IFF_FLAGS, 0xffffffff, 0).words(UPPP_MAGIC, 5)
      .words(UPPP_IFF_ADD_IFA, 0x0a000001, 0x0a000002).words(UPPP_IFF_DELETE_IFA, 0x0a000001, 0);
  int error = -1;
  // The address records and the magic number add no bit of their own: the two bits come from the
  // NCP state and the cleared flag.
  EXPECT_EQ(apply(l, f, r, &error), UPPP_CHANGE_STATE | UPPP_CHANGE_IFF_FLAGS);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(uppp_ncp_get_state(l, f, 0), 5);
  EXPECT_EQ(pp(l)->pp_ncp_state[0], 5) << "IPCP";
  EXPECT_EQ(f->iff_flags & UPPP_IFFF_HARDDOWN, 0u);
  EXPECT_EQ(f->iff_mtu, 1400u) << "the MRU once hard down cleared";
  EXPECT_EQ(pp(l)->pp_magic, 0u) << "a unit type in a family request";
  ASSERT_EQ(addr_calls().size(), 2u);
  EXPECT_EQ(addr_calls()[0].op, IFOP_ADD);
  // The record carries addresses in host order and the address request gets them in network order,
  // hence the htonl in the expected values.
  EXPECT_EQ(addr_calls()[0].local, htonl(0x0a000001));
  EXPECT_EQ(addr_calls()[0].dst, htonl(0x0a000002));
  EXPECT_EQ(addr_calls()[1].op, IFOP_DELETE);
  EXPECT_EQ(addr_calls()[1].dst, 0u) << "no remote, no destination";
  ASSERT_NE(f->iff_uppp_opaque, nullptr);
  EXPECT_NE(f->iff_uppp_opaque[UPPP_NCP_STATE - 1], nullptr);

  // Addresses reach only the IPv4 family; hard down waits for a dialer.
  iff_t *v6 = family(l, AF_INET6);
  records a;
  a.words(UPPP_IFF_ADD_IFA, 1, 2).state(UPPP_NCP_STATE, 3).words(UPPP_IFF_FLAGS, 4, 4);
  make_dialer(l, DIALER_CONNECTING, true);
  // Only the NCP state counts as a change. The address record does not reach the IPv6 family, so
  // the number of address calls stays at two, and the hard down flag is held back while the dialer
  // connects.
  EXPECT_EQ(apply(l, v6, a, &error), UPPP_CHANGE_STATE);
  EXPECT_EQ(addr_calls().size(), 2u);
  EXPECT_EQ(pp(l)->pp_ncp_state[1], 3) << "IPV6CP";
  EXPECT_EQ(v6->iff_flags & UPPP_IFFF_HARDDOWN, 0u);
}

// Clearing hard down gives the family the MRU, less the label for MPLS;
// a bundle member's families and those of flag 0x800 keep their MTU.
TEST_F(upppState, ClearingHardDownGivesTheFamilyTheMruByItsKind) {
  struct row {
    uint8_t af;
    uint64_t flags;
    bool member;
    uint32_t mtu;
  };
  // A device MTU of 1404 less the 4-byte header gives 1400, and the MPLS family ends 12 lower at
  // 1388. The last two rows keep the 1500 they had.
  for (const row &c : {row{AF_INET, 0, false, 1400}, row{AF_TAG, 0, false, 1388},
                       row{AF_INET, 0x800, false, 1500}, row{AF_INET, 0, true, 1500}}) {
    ifl_t *l = unit();
    l->ifl_dev->ifd_mtu = 1404;
    if (c.member) pp(l)->pp_lflags |= PP_BUNDLED;
    iff_t *f = family(l, c.af);
    f->iff_flags = UPPP_IFFF_HARDDOWN | c.flags;
    records r;
    // The mask names only the hard down bit, so flag 0x800 stays set and can still decide about
    // the MTU.
    r.words(UPPP_IFF_FLAGS, UPPP_IFFF_HARDDOWN, 0);
    int error = -1;
    apply(l, f, r, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(f->iff_flags & UPPP_IFFF_HARDDOWN, 0u);
    EXPECT_EQ(f->iff_mtu, c.mtu) << int{c.af} << " " << c.flags << " " << c.member;
      }
}

TEST_F(upppState, ATccFamilyLosingItsIpv6BitClearsOnlyThatNcp) {
  ifl_t *l = unit(37);
  iff_t *f = family(l, UPPP_AF_TCC);
  f->iff_flags |= uint64_t{0x8 | 0x20} << 32;  // the NCP bits: its second flag word
  records r;
  r.state(UPPP_TCC_IPCP_STATE, 5, 0, 0, {1}).state(UPPP_TCC_IPV6CP_STATE, 5, 0, 0, {2, 2});
  int error = -1;
  apply(l, f, r, &error);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(uppp_ncp_get_state(l, f, PPP_IPCP), 5);
  EXPECT_EQ(uppp_ncp_get_state(l, f, PPP_IPV6CP), 5);
  // The new word has 0x8 but no longer 0x20, so of the two NCPs only IPV6CP loses its state. IPCP
  // stays at 5 and keeps its one option byte.
  uppp_iff_change_tcc_ncp(l, f, 0x8);
  EXPECT_EQ(uppp_ncp_get_state(l, f, PPP_IPCP), 5);
  EXPECT_EQ(uppp_ncp_get_state(l, f, PPP_IPV6CP), 0);
  // The record is emptied rather than removed: type and slot remain, with state 0 and no options.
  // Code that reads the table must not take a filled slot to mean a running NCP.
  const struct uppp_opaque *v6 = f->iff_uppp_opaque[UPPP_TCC_IPV6CP_STATE - 1];
  ASSERT_NE(v6, nullptr) << "the slot stays";
  EXPECT_EQ(v6->type, UPPP_TCC_IPV6CP_STATE);
  EXPECT_EQ(v6->u.ncp.state, 0);
  EXPECT_EQ(v6->u.ncp.options_len, 0u);
  EXPECT_EQ(f->iff_uppp_opaque[UPPP_TCC_IPCP_STATE - 1]->u.ncp.options_len, 1u);
}

// The bundle operations the bundle device was asked for.
std::vector<int> &bundle_ops() {
  static std::vector<int> ops;
  return ops;
}
int record_bundle_op(ifl_t *, int op) {
  bundle_ops().push_back(op);
  return 0;
}

TEST_F(upppState, CompressionParametersGoToTheBundleOnly) {
  ifl_t *b = bundle();
  struct ml_bundle_dev hooks = {};
  hooks.bundle_op = record_bundle_op;
  b->ifl_dev->ifd_ml_dev = &hooks;
  bundle_ops().clear();
  iff_t *f = family(b);
  records r;
  r.comp({1, 2, 3, 4, 5, 6}, 60);
  int error = -1;
  apply(b, f, r, &error);
  ASSERT_EQ(error, 0);
  struct uppp_bundle_part *part = uppp_bundle_part_of(b);
  EXPECT_EQ(part->comp[0], 60) << "the sub-option's first word";
  EXPECT_EQ(part->comp[1], 2);
  EXPECT_EQ(part->comp[5], 6);
  EXPECT_EQ(bundle_ops(), std::vector<int>{ML_BUNDLE_CHANGE}) << "the bundle device is told";
  // The same parameters a second time are compared with the stored ones and found equal, so the
  // bundle device gets no second call.
  apply(b, f, r, &error);
  EXPECT_EQ(bundle_ops().size(), 1u) << "unchanged";
  // A plain PPP unit has no place for compression parameters and answers EINVAL to the very record
  // the bundle accepted.
  ifl_t *l = unit();
  apply(l, family(l), r, &error);
  EXPECT_EQ(error, EINVAL);
  // The hooks are a local variable, so the device must let go of them before the test returns.
  b->ifl_dev->ifd_ml_dev = nullptr;
}

TEST_F(upppState, RepliesHandBackTheStoredRecordsInTheirOwnMemory) {
  ifl_t *l = unit();
  l->ifl_dev->ifd_mtu = 1496;  // an MRU of 1492 behind the 4-byte PPP header
  // These two fields come from no record. They turn up in the reply as the link flags and link
  // status of its configuration entry.
  pp(l)->ppp_mflags = 1;
  pp(l)->pp_l1ready = 1;
  records r;
  r.state(UPPP_LCP_STATE, 5, 1492, 0, {4, 5, 6}).auth(1, 2, 3).words(UPPP_MAGIC, 0x1234);
  int error = -1;
  apply(l, nullptr, r, &error);
  ASSERT_EQ(error, 0);
  reply rep;
  ASSERT_EQ(uppp_ifl_info(IFOP_CHANGE, l, &rep.info), 0);
  auto el = rep.elements();
  ASSERT_EQ(el.size(), 1u);
  const struct if_uppp_tlv &t = el[0]->u.if_uppp_tlv;
  EXPECT_EQ(t.count, 0);
  // Three records were stored but four entries come back: the reply adds a configuration entry
  // made from the unit's own fields, between authentication and magic number.
  ASSERT_EQ(t.entries_count, 4u);
  EXPECT_EQ(t.entries[0]->type, UPPP_LCP_STATE);
  EXPECT_EQ(t.entries[0]->u.uppp_lcp_state.mru, 1492);
  ASSERT_EQ(t.entries[0]->u.uppp_lcp_state.options_len, 3u);
  // The reply must hold its own copy of the option bytes. If it shared the stored pointer, it
  // would be left dangling when a later record replaced or freed the old one.
  EXPECT_NE(t.entries[0]->u.uppp_lcp_state.options, pp(l)->pp_opaque[0]->u.lcp.options);
  EXPECT_EQ(t.entries[0]->u.uppp_lcp_state.options[2], 6);
  EXPECT_EQ(t.entries[1]->type, UPPP_AUTH_STATE);
  EXPECT_EQ(t.entries[1]->u.uppp_auth_state.auth3, 3);
  EXPECT_EQ(t.entries[2]->type, UPPP_IFL_CONFIG);
  EXPECT_EQ(t.entries[2]->u.uppp_ifl_config.link_flags, 1);
  EXPECT_EQ(t.entries[2]->u.uppp_ifl_config.link_status, 1);
  EXPECT_EQ(t.entries[2]->u.uppp_ifl_config.mru, 1492);
  EXPECT_EQ(t.entries[3]->u.uppp_magic.magic, 0x1234u);
  reply del;
  // A delete succeeds but adds no element, although the unit still has its stored records at that
  // point.
  EXPECT_EQ(uppp_ifl_info(IFOP_DELETE, l, &del.info), 0);
  EXPECT_EQ(del.hdr()->info_count, 0u);

  iff_t *f = family(l);
  records n;
  n.state(UPPP_NCP_STATE, 5, 0, 0, {8});
  apply(l, f, n, &error);
  reply fr;
  ASSERT_EQ(uppp_iff_info(IFOP_CHANGE, f, &fr.info), 0);
  ASSERT_EQ(fr.elements().size(), 1u);
  EXPECT_EQ(fr.elements()[0]->u.if_uppp_tlv.entries[0]->type, UPPP_NCP_STATE);

  ifl_t *b = bundle();
  ml_bundle_of(b)->ml_up = 1;  // the multilink layer's up mark
  reply br;
  ASSERT_EQ(uppp_ifl_info(IFOP_ADD, b, &br.info), 0);
  ASSERT_EQ(br.elements().size(), 1u);
  EXPECT_EQ(br.elements()[0]->u.if_uppp_tlv.entries[0]->type, UPPP_ML_STATE);
  EXPECT_EQ(br.elements()[0]->u.if_uppp_tlv.entries[0]->u.uppp_ifl_ml_state.state, 1u);
}

TEST_F(upppState, UnitChangeAppliesOnlyWithItsFlagOrOnABackupAndPointChangesAnnounce) {
  ifl_t *l = unit();
  records r;
  r.words(UPPP_MAGIC, 42);
  struct ifl_msg msg = {};
  // The message wants a list that is not const, so the cast is needed. The list belongs to the
  // records object, which has to live until the call returns.
  msg.hdr.info = const_cast<struct rts_msg_info **>(r.get());
  msg.hdr.info_count = 1;
  struct iflconfig_req req = {};
  req.ilr_msg = &msg;
  uint32_t change = 0;
  // Without the flag the call succeeds and skips the records silently, so a return of 0 does not
  // mean they were applied.
  ASSERT_EQ(uppp_ifl_change(l, &req, &change), 0);
  EXPECT_EQ(pp(l)->pp_magic, 0u) << "without the opaque-changed flag";
  req.ilr_change = UPPP_IFL_REQ_OPAQUE;
  ASSERT_EQ(uppp_ifl_change(l, &req, &change), 0);
  EXPECT_EQ(pp(l)->pp_magic, 42u);
  EXPECT_FALSE(pp(l)->pp_lflags & PP_ADDED) << "LCP is not open: no keepalives";
  // The daemon reports LCP open: keepalives start, with the first echo
  // identifier 255; LCP back to initial stops them.
  for (uint8_t st : {uint8_t(5), uint8_t(1)}) {
    records lcp;
    lcp.state(UPPP_LCP_STATE, st, 1500);
    // Each round has its own records object, so this pointer is dead once the round ends. It is
    // set anew before every later use of the message.
    msg.hdr.info = const_cast<struct rts_msg_info **>(lcp.get());
    ASSERT_EQ(uppp_ifl_change(l, &req, &change), 0);
    EXPECT_EQ((pp(l)->pp_lflags & PP_ADDED) != 0, st == 5) << int(st);
    if (st == 5) {
      EXPECT_EQ(pp(l)->pp_echo_id, 255);
      EXPECT_GT(keepalive_timeouts_armed, 0);
    }
  }
  records r2;
  r2.words(UPPP_MAGIC, 43);
  msg.hdr.info = const_cast<struct rts_msg_info **>(r2.get());
  // With the flag cleared, only the backup role set next can let the record through. The role is
  // global state, so it is reset right after the check.
  req.ilr_change = 0;
  qrv_cap_p->replica = 1;
  ASSERT_EQ(uppp_ifl_change(l, &req, &change), 0);
  EXPECT_EQ(pp(l)->pp_magic, 43u) << "a backup applies replicated records";
  qrv_cap_p->replica = 0;
  struct iflconfig_req bare = {};
  // A request without a message is an error even when no change flag is set, whereas a message
  // without the flag above was merely skipped.
  EXPECT_EQ(uppp_ifl_change(l, &bare, &change), EINVAL);
  EXPECT_TRUE(logged("uppp_ifl_change: NULL ifl message opaque data for so-0/0/0.0"));
  EXPECT_EQ(uppp_ifl_change(bundle(), &req, &change), EINVAL);

  records lcp;
  // The loop above left LCP in state 1. State 5 is therefore a real change here; an equal state
  // would set no change bit.
  lcp.state(UPPP_LCP_STATE, 5, 1500);
  change = 0;
  ASSERT_EQ(uppp_ifl_pointchange_tlv(l, lcp.get()[0], &change), 0);
  EXPECT_EQ(change, UPPP_CHANGE_LCP);
  // There is exactly one announcement although several unit changes came before: of the calls in
  // this test, only the point change tells the aggregate layer.
  ASSERT_EQ(calls().agg.size(), 1u);
  EXPECT_EQ(calls().agg[0], l);
}

TEST_F(upppState, OpaqueTablesRefuseBadTypesAndLengthsAndSurviveAFailedAllocation) {
  struct uppp_opaque **table = nullptr;
  struct uppp_auth_state a = {1, 2, 3};
  // Types 0 and 3 are refused for the unit table, and the third call has a valid type but a length
  // of 2 instead of the struct's size. The table is still null afterwards, so the checks come
  // before its allocation.
  EXPECT_EQ(uppp_opaque_set_tlv(&table, UPPP_IFL_SLOTS, 0, &a, sizeof a), EINVAL);
  EXPECT_EQ(uppp_opaque_set_tlv(&table, UPPP_IFL_SLOTS, 3, &a, sizeof a), EINVAL);
  EXPECT_EQ(uppp_opaque_set_tlv(&table, UPPP_IFL_SLOTS, UPPP_AUTH_STATE, &a, 2), EINVAL);
  EXPECT_EQ(table, nullptr);
  ASSERT_EQ(uppp_opaque_set_tlv(&table, UPPP_IFL_SLOTS, UPPP_AUTH_STATE, &a, sizeof a), 0);
  // A longer LCP record takes a new allocation; when that fails the old stays.
  std::vector<uint8_t> d(40, 1);
  // The buffer has 40 bytes but only 4 are declared, so the same struct can later ask for a longer
  // record just by raising options_len.
  struct uppp_lcp_state s = {5, 0, 1500, 0, 0, 0, d.data(), 4};
  ASSERT_EQ(uppp_opaque_set_tlv(&table, UPPP_IFL_SLOTS, UPPP_LCP_STATE, &s, sizeof s), 0);
  s.options_len = 40;
  kmem::fail_nowait(true);
  // The new memory must be obtained before the old record is given up, which is why the stored
  // length is still 4 after this failure. The same call succeeds once allocations work again.
  EXPECT_EQ(uppp_opaque_set_tlv(&table, UPPP_IFL_SLOTS, UPPP_LCP_STATE, &s, sizeof s), ENOMEM);
  kmem::fail_nowait(false);
  EXPECT_EQ(table[0]->u.lcp.options_len, 4u);
  ASSERT_EQ(uppp_opaque_set_tlv(&table, UPPP_IFL_SLOTS, UPPP_LCP_STATE, &s, sizeof s), 0);
  EXPECT_EQ(table[0]->u.lcp.options_len, 40u);
  // The function takes the table's address, frees the records with it and sets the pointer to
  // null, so that no stale table can be used afterwards.
  uppp_opaque_free(&table, UPPP_IFL_SLOTS);
  EXPECT_EQ(table, nullptr);
}

}  // namespace
}  // namespace uppp
