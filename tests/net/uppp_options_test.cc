// The configured PPP options a unit keeps for the daemon: storing them
// (counts, field capacities, the unit kinds each option belongs to, what
// is announced), the replies that hand them back, and destination
// profiles.
#include "ppp_test_units.h"
#include "uppp_fixture.h"
#include "net/if_ppp.h"

#include "sys/errno.h"

namespace uppp {

// The function-local static is built on first use and lasts as long as the process, so the
// wrappers below can push into it at any moment. The exact counts the tests check hold only if the
// record is empty when a test starts.
seen &calls() {
  static seen s;
  return s;
}
std::vector<addr_call> &addr_calls() {
  static std::vector<addr_call> v;
  return v;
}

namespace {
// Of all the arguments only the operation and the two address pointers are recorded: p1 is the
// destination, p2 the local address. Four bytes are copied from each as they stand, in network
// byte order, and a null pointer is recorded as 0. The return of 0 makes every request look
// accepted.
int recording_ifarequest(iff_t *, int op, uint16_t, void *p1, uint16_t, void *p2, uint16_t, void *, uint16_t, void *,
                         uint16_t, void *, uint16_t, uint16_t, ifa_t **) {
  uint32_t dst = 0, local = 0;
  if (p1 != nullptr) memcpy(&dst, p1, 4);
  if (p2 != nullptr) memcpy(&local, p2, 4);
  addr_calls().push_back({op, local, dst});
  return 0;
}
}  // namespace

// The struct is zeroed first and only the address hook is filled in, so the other members stay
// null or zero and a call through one of those hooks would jump to address 0.
const struct iff_procs recording_procs = [] {
  struct iff_procs p = {};
  p.ifarequest = recording_ifarequest;
  return p;
}();

}  // namespace uppp

extern "C" {
// Calls reach this through the linker's symbol wrapping, which needs the exact unmangled name and
// therefore C linkage. The real function is not called: the unit and its change bits are only
// noted.
void __wrap_ifl_change(ifl_t *ifl, uint32_t bits) { uppp::calls().changes.emplace_back(ifl, bits); }
void __wrap_agg_linkstate_ifl_change(ifl_t *ifl) { uppp::calls().agg.push_back(ifl); }
}

namespace uppp {
namespace {

// An element 185 being built: its records in order.
struct options {
  // Adding to the end of a deque leaves its existing elements where they are. That matters here
  // because get() hands out the addresses of these records, and the records point into strs.
  std::deque<struct ppp_options_info> recs;
  std::vector<struct ppp_options_info *> ptrs;
  std::deque<str> strs;
  struct if_ppp_options el = {};

  // The first value is the LCP timer and the second the NCP timer. Like the other builders it
  // returns the object, so calls chain and their order becomes the order of the records.
  options &restart(uint16_t lcp, uint16_t ncp) {
    struct ppp_options_info o = {};
    o.type = UPPP_OPT_RESTART_TIMERS;
    o.u.uppp_restart_timers = {lcp, ncp};
    recs.push_back(o);
    return *this;
  }
  options &byte(uint32_t type, uint8_t v) {
    struct ppp_options_info o = {};
    o.type = type;
    o.u.uppp_common_options.loopback_clear_timer = v;  // the three one-byte records share the layout
    recs.push_back(o);
    return *this;
  }
  // The returned pointer leads into a string owned by strs, and the length goes out through len. A
  // record built from it is usable only while this options object lives.
  uint8_t *s(const std::string &v, uint32_t *len) {
    strs.emplace_back(v);
    *len = strs.back().n();
    return strs.back().p();
  }
  options &pap(const std::string &profile, const std::string &name, const std::string &pw, uint8_t passive,
               const std::string &dflt) {
    struct ppp_options_info o = {};
    o.type = UPPP_OPT_PAP;
    struct if_ppp_pap_options_msg &m = o.u.if_ppp_pap_options_msg;
    m.access_profile = s(profile, &m.access_profile_len);
    m.local_name = s(name, &m.local_name_len);
    m.local_password = s(pw, &m.local_password_len);
    m.passive = passive;
    m.default_password = s(dflt, &m.default_password_len);
    recs.push_back(o);
    return *this;
  }
  // The element, with a count byte (all records when negative).
  const struct if_ppp_options *get(int count = -1) {
    // The pointer list is rebuilt on each call, as records may have been added since the last one.
    // The count byte and options_count are set apart from each other: get(4) on three records
    // gives a count of 4 with options_count 3. The result points into this object, so the next
    // call rewrites it.
    ptrs.clear();
    for (auto &r : recs) ptrs.push_back(&r);
    el.count = static_cast<uint8_t>(count < 0 ? recs.size() : static_cast<size_t>(count));
    el.options = ptrs.data();
    el.options_count = static_cast<uint32_t>(ptrs.size());
    return &el;
  }
};

// The message points into the strings of its own strs member, so it must not outlive the object,
// and a copy would still point at the strings of the first one.
struct chap {
  std::deque<str> strs;
  struct if_ppp_chap_options_msg m = {};
  chap(const std::string &profile, const std::string &name, uint8_t passive, const std::string &pw) {
    strs.emplace_back(profile);
    m.access_profile = strs.back().p();
    m.access_profile_len = strs.back().n();
    strs.emplace_back(name);
    m.local_name = strs.back().p();
    m.local_name_len = strs.back().n();
    m.passive = passive;
    strs.emplace_back(pw);
    m.default_password = strs.back().p();
    m.default_password_len = strs.back().n();
  }
};

class upppOptions : public fixture {};

TEST_F(upppOptions, TheCountByteSaysHowManyRecordsApplyAndOneBeyondTheSequenceIsRefused) {
  ifl_t *l = unit();
  options o;
  o.restart(3, 4).byte(UPPP_OPT_COMMON, 9).pap("prof", "me", "pw", 0, "dflt");
  // The element claims four records but carries three. It is refused as a whole before the first
  // record is applied, so both the restart and the common block are still null.
  EXPECT_EQ(uppp_ifl_ppp_options_tlv(l, o.get(4)), EINVAL);
  EXPECT_TRUE(logged("uppp_ifl_ppp_options_tlv: number of messages greater than allocated buffer."));
  EXPECT_EQ(pp(l)->pp_restart, nullptr);
  EXPECT_EQ(pp(l)->pp_common, nullptr);
  EXPECT_TRUE(calls().changes.empty());

  ASSERT_EQ(uppp_ifl_ppp_options_tlv(l, o.get(2)), 0);
  ASSERT_NE(pp(l)->pp_restart, nullptr);
  EXPECT_EQ(pp(l)->pp_restart->lcp_restart_timer, 3);
  EXPECT_EQ(pp(l)->pp_restart->ncp_restart_timer, 4);
  ASSERT_NE(pp(l)->pp_common, nullptr);
  EXPECT_EQ(*pp(l)->pp_common, 9);
  EXPECT_EQ(pp(l)->pp_pap, nullptr) << "the third record is beyond the count";
  // Two records were stored but the unit is announced once, after the walk, rather than once for
  // each record.
  ASSERT_EQ(calls().changes.size(), 1u);
  EXPECT_EQ(calls().changes[0].second, 16u);

  // The same records again change nothing and announce nothing.
  ASSERT_EQ(uppp_ifl_ppp_options_tlv(l, o.get(2)), 0);
  EXPECT_EQ(calls().changes.size(), 1u);
}

TEST_F(upppOptions, APapChangeOfThePassiveFlagAloneRewritesTheBlockAndAnnouncesTheUnit) {
  ifl_t *l = unit();
  options a;
  a.pap("prof", "router1", "secret-one", 0, "fallback");
  ASSERT_EQ(uppp_ifl_ppp_options_tlv(l, a.get()), 0);
  ASSERT_NE(pp(l)->pp_pap, nullptr);
  EXPECT_STREQ(pp(l)->pp_pap->local_password, "secret-one");
  EXPECT_EQ(calls().changes.size(), 1u);
  options b;
  // Only the passive flag differs from the first request. The announcements going from one to two
  // show that the flag takes part in the comparison that decides whether anything changed.
  b.pap("prof", "router1", "secret-one", 1, "fallback");
  ASSERT_EQ(uppp_ifl_ppp_options_tlv(l, b.get()), 0);
  EXPECT_EQ(pp(l)->pp_pap->passive, 1);
  EXPECT_STREQ(pp(l)->pp_pap->default_password, "fallback");
  EXPECT_EQ(calls().changes.size(), 2u);
  // A shorter name leaves nothing of the longer one behind.
  options c;
  c.pap("p", "r", "s", 1, "f");
  ASSERT_EQ(uppp_ifl_ppp_options_tlv(l, c.get()), 0);
  // Both strings are built with an explicit length, since a plain C string would stop at the first
  // NUL. Eight bytes cover the whole of the earlier name: "router1" is seven letters and its
  // terminator.
  EXPECT_EQ(std::string(pp(l)->pp_pap->local_name, 8), std::string("r\0\0\0\0\0\0\0", 8));
}

TEST_F(upppOptions, EachOptionGoesOnlyToTheUnitsThatMayHoldIt) {
  // A bundle keeps restart timers and fast route add itself, ignores the
  // common byte and refuses PAP, keeping what came before it.
  ifl_t *b = bundle();
  options o;
  // PAP comes last, so the error arises after the other three records were handled. There is no
  // rollback: the call fails, yet the timers 7 and 8 and the fast route add byte stay in the
  // bundle's part.
  o.restart(7, 8).byte(UPPP_OPT_FAST_ROUTE_ADD, 1).byte(UPPP_OPT_COMMON, 5).pap("p", "n", "pw", 0, "d");
  EXPECT_EQ(uppp_ifl_ppp_options_tlv(b, o.get()), EOPNOTSUPP);
  struct uppp_bundle_part *part = uppp_bundle_part_of(b);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->restart.lcp_restart_timer, 7);
  EXPECT_EQ(part->fast_route_add, 1);
  EXPECT_TRUE(calls().changes.empty()) << "an error announces nothing";

  // No-terminate-request: kind 17 devices and encapsulations 55 and 12 only.
  struct nt_case {
    const char *name;
    uint8_t encap;
    uint16_t kind;
    bool kept;
  };
  // Encapsulation 17 appears in the first and last rows with different device kinds, so there the
  // kind alone decides. Encapsulations 55 and 12 are enough by themselves with kind 0.
  const nt_case cases[] = {
      {"kind 17", 17, 17, true}, {"encap 55", 55, 0, true}, {"encap 12", 12, 0, true}, {"other", 17, 0, false}};
  for (const nt_case &c : cases) {
    SCOPED_TRACE(c.name);
    ifl_t *l = unit(c.encap, c.kind);
    options n;
    // The call returns 0 in the "other" row too: an option this unit may not hold is passed over
    // rather than refused, unlike PAP on a bundle.
    n.byte(UPPP_OPT_NO_TERM_REQUEST, 1).byte(UPPP_OPT_FAST_ROUTE_ADD, 1);
    ASSERT_EQ(uppp_ifl_ppp_options_tlv(l, n.get()), 0);
    EXPECT_EQ(pp(l)->pp_no_term_req, c.kept ? 1 : 0);
    reply r;
    ASSERT_EQ(uppp_ifl_ppp_options_info(l, &r.info), 0);
    // The search goes through all elements and all their options without relying on a position. It
    // ties the reply to the stored flag: what was not kept must not be reported.
    bool reported = false;
    for (auto *e : r.elements())
      if (e->type == UPPP_INFO_PPP_OPTIONS)
        for (uint32_t i = 0; i < e->u.if_ppp_options.options_count; i++)
          reported |= e->u.if_ppp_options.options[i]->type == UPPP_OPT_NO_TERM_REQUEST;
    EXPECT_EQ(reported, c.kept);
  }

  // Neither a PPP unit nor a bundle.
  ifl_t *plain = unit(UPPP_ENCAP_BUNDLE + 1);
  // After the detach the unit has no PPP state, and its encapsulation is one past the bundle's, so
  // neither place for keeping options applies to it.
  ppp_test_detach(plain);
  options p;
  p.restart(1, 1);
  EXPECT_EQ(uppp_ifl_ppp_options_tlv(plain, p.get()), EOPNOTSUPP);
  chap c("p", "n", 0, "pw");
  EXPECT_EQ(uppp_handle_chap_options(plain, &c.m), EOPNOTSUPP);
  EXPECT_EQ(uppp_handle_chap_options(b, &c.m), EOPNOTSUPP);
  EXPECT_TRUE(logged("uppp_handle_chap_options: Unexpected TLV on IFL so-0/0/0.0"));
}

TEST_F(upppOptions, StringsLongerThanTheirFieldAreRefusedAndNothingIsStored) {
  // Each pair is the longest accepted length and the first refused one: 64 and 65 for the profile,
  // 255 and 256 for the names and passwords. Each failing row below oversizes a single field.
  const std::string p64(64, 'a'), p65(65, 'a'), n255(255, 'b'), n256(256, 'b');
  struct len_case {
    const char *name;
    std::string profile, name_, pw, dflt;
    int error;
  };
  const len_case cases[] = {
      {"at capacity", p64, n255, n255, n255, 0},
      {"profile 65", p65, "n", "p", "d", EINVAL},
      {"name 256", "p", n256, "p", "d", EINVAL},
      {"password 256", "p", "n", n256, "d", EINVAL},
      {"default password 256", "p", "n", "p", n256, EINVAL},
  };
  for (const len_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own unit, otherwise the blocks stored by the "at capacity" row would still
    // be there when later rows check for null.
    ifl_t *l = unit();
    options o;
    // The restart record ahead of PAP is valid, so the expected EINVAL can come only from the PAP
    // strings.
    o.restart(1, 2).pap(c.profile, c.name_, c.pw, 0, c.dflt);
    EXPECT_EQ(uppp_ifl_ppp_options_tlv(l, o.get()), c.error);
    chap ch(c.profile, c.name_, 0, c.dflt);
    // The CHAP message has no local password, so the row with a 256-byte one is in order here and
    // gives 0. The other rows break a field that both messages have and give the same error.
    EXPECT_EQ(uppp_handle_chap_options(l, &ch.m), c.pw.size() > 255 ? 0 : c.error);
    if (c.error != 0) {
      EXPECT_EQ(pp(l)->pp_pap, nullptr);
      continue;
    }
    ASSERT_NE(pp(l)->pp_pap, nullptr);
    EXPECT_EQ(std::string(pp(l)->pp_pap->access_profile), p64);
    EXPECT_EQ(std::string(pp(l)->pp_pap->default_password), n255);
    ASSERT_NE(pp(l)->pp_chap, nullptr);
    EXPECT_EQ(std::string(pp(l)->pp_chap->local_name), n255);
  }
}

TEST_F(upppOptions, TheReplyCarriesTheOptionsInOrderAndNoLogLineShowsAPassword) {
  ppp_debug = 1;
  // Encapsulation 12 is one of those that keep the no-terminate-request option. On a unit that may
  // not hold it, the reply below would have three options instead of four.
  ifl_t *l = unit(12);
  options o;
  o.pap("prof", "me", "pap-secret", 1, "pap-default").byte(UPPP_OPT_NO_TERM_REQUEST, 1).restart(5, 6)
      .byte(UPPP_OPT_COMMON, 2);
  ASSERT_EQ(uppp_ifl_ppp_options_tlv(l, o.get()), 0);
  chap c("cprof", "chapname", 0, "chap-secret");
  ASSERT_EQ(uppp_handle_chap_options(l, &c.m), 0);
  // The four options of the element share one announcement, and the CHAP message adds the second.
  EXPECT_EQ(calls().changes.size(), 2u);
  EXPECT_TRUE(logged("IFL so-0/0/0.0: IFTLV_UPPP_OPT_RESTART_TIMERS: lcp_restart_timer 5, ncp_restart_timer 6"));
  EXPECT_TRUE(logged("access_profile prof, local_name me, passive 1"));
  EXPECT_TRUE(logged("access_profile cprof, local_name chapname, passive 0"));
  // The three checks above establish that the option lines were really written, so that the search
  // for secrets is not made on an empty log.
  const std::string log = all_log();
  for (const char *secret : {"pap-secret", "pap-default", "chap-secret"}) EXPECT_EQ(log.find(secret), std::string::npos);

  reply r;
  ASSERT_EQ(uppp_ifl_ppp_options_info(l, &r.info), 0);
  auto el = r.elements();
  ASSERT_EQ(el.size(), 2u);
  ASSERT_EQ(el[0]->type, UPPP_INFO_PPP_OPTIONS);
  const struct if_ppp_options &opts = el[0]->u.if_ppp_options;
  // In a reply the count byte stays 0, so a reader must take the number of records from
  // options_count.
  EXPECT_EQ(opts.count, 0);
  std::vector<uint32_t> types;
  for (uint32_t i = 0; i < opts.options_count; i++) types.push_back(opts.options[i]->type);
  // The reply has a fixed order of its own. The records went in as PAP, no-terminate-request,
  // restart timers, common, and come out differently.
  EXPECT_EQ(types, (std::vector<uint32_t>{UPPP_OPT_COMMON, UPPP_OPT_RESTART_TIMERS, UPPP_OPT_NO_TERM_REQUEST,
                                          UPPP_OPT_PAP}));
  const struct if_ppp_pap_options_msg &pap = opts.options[3]->u.if_ppp_pap_options_msg;
  // Reported lengths include the terminating NUL: ten letters give 11. The expected string takes
  // its last byte from the literal's own terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pap.local_password), pap.local_password_len),
            std::string("pap-secret", 11));
  EXPECT_EQ(pap.passive, 1);
  ASSERT_EQ(el[1]->type, UPPP_INFO_CHAP_OPTIONS);
  const struct if_ppp_chap_options_msg &ch = el[1]->u.if_ppp_chap_options_msg;
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ch.default_password), ch.default_password_len),
            std::string("chap-secret", 12));

  // Other kinds of reply get nothing.
  reply t;
  t.info.idb_kind = IFINFO_TLVS;
  EXPECT_EQ(uppp_ifl_ppp_options_info(l, &t.info), 0);
  EXPECT_EQ(t.hdr()->info_count, 0u);
}

TEST_F(upppOptions, SecretsAreHiddenWithTheirLengthsAndPutBack) {
  ifl_t *l = unit();
  options o;
  o.pap("prof", "me", "pap-secret", 0, "pap-default");
  ASSERT_EQ(uppp_ifl_ppp_options_tlv(l, o.get()), 0);
  chap c("cprof", "chapname", 0, "chap-secret");
  ASSERT_EQ(uppp_handle_chap_options(l, &c.m), 0);
  reply r;
  ASSERT_EQ(uppp_ifl_ppp_options_info(l, &r.info), 0);
  struct uppp_secret_save saved[UPPP_SECRETS_MAX];
  int n = 0;
  // Each call writes behind the entries already saved and is told how much room is left. PAP gives
  // two secrets and CHAP one, which makes three.
  for (auto *e : r.elements()) n += uppp_info_hide_secrets(e, saved + n, UPPP_SECRETS_MAX - n);
  ASSERT_EQ(n, 3);
  // This is a reference into the reply, not a copy, so the same name shows the hidden password
  // here and the restored one further down.
  const struct if_ppp_pap_options_msg &pap = r.elements()[0]->u.if_ppp_options.options[0]->u.if_ppp_pap_options_msg;
  EXPECT_EQ(pap.local_password_len, 11u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pap.local_password), 11), std::string(11, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pap.local_name)), "me") << "names stay";
  uppp_info_restore_secrets(saved, n);
  EXPECT_STREQ(reinterpret_cast<char *>(pap.local_password), "pap-secret");
  // A secret longer than the zeroes cannot be hidden: nothing is.
  std::vector<uint8_t> big(UPPP_SECRET_ZEROES + 1, 'x');
  struct rts_msg_info info = {};
  info.type = UPPP_INFO_CHAP_OPTIONS;
  info.u.if_ppp_chap_options_msg.default_password = big.data();
  info.u.if_ppp_chap_options_msg.default_password_len = static_cast<uint32_t>(big.size());
  // One byte over the limit gives -1 with the pointer unchanged. A caller must take -1 to mean
  // that the secret is still readable in the element.
  EXPECT_EQ(uppp_info_hide_secrets(&info, saved, UPPP_SECRETS_MAX), -1);
  EXPECT_EQ(info.u.if_ppp_chap_options_msg.default_password, big.data());
}

TEST_F(upppOptions, DestinationProfilesFitTheirBlockAndAPoolAllowsOneAddress) {
  ifl_t *l = unit();
  iff_t *f = family(l);
  // The block is a zero-padded name followed by a flags byte at index UPPP_DESTPROF_NAME_LEN,
  // where the pool bit goes.
  uint8_t pool[UPPP_DESTPROF_LEN] = {'p', 'o', 'o', 'l'};
  pool[UPPP_DESTPROF_NAME_LEN] = UPPP_DESTPROF_POOL;
  uint8_t plain[UPPP_DESTPROF_LEN] = {'p', 'l', 'a', 'i', 'n'};
  uint8_t too_long[UPPP_DESTPROF_LEN + 1] = {'x'};
  // An empty profile is accepted as a request but stores nothing, so the unit still has no block
  // afterwards.
  EXPECT_EQ(uppp_add_dest_profile(l, f, nullptr, 0), 0);
  EXPECT_EQ(uppp_dest_profile_of(l), nullptr);
  EXPECT_EQ(uppp_add_dest_profile(l, f, too_long, sizeof too_long), EINVAL);
  EXPECT_EQ(uppp_dest_profile_of(l), nullptr);
  ASSERT_EQ(uppp_add_dest_profile(l, f, pool, sizeof pool), 0);
  EXPECT_STREQ(uppp_dest_profile_of(l)->name, "pool");
  ifa_t addr = {};
  // One address on the family is already enough for a pool profile to be refused; the same profile
  // was accepted while the list was empty.
  f->iff_addrs = &addr;
  EXPECT_EQ(uppp_add_dest_profile(l, f, pool, sizeof pool), EADDRNOTAVAIL);
  EXPECT_TRUE(logged("so-0/0/0.0: multiple addresses not allowed if address-pool is specified"));
  // Only the five letters of the name are passed. The flags then read 0 although the pool profile
  // was stored before, so a short profile must not leave the old pool bit standing.
  ASSERT_EQ(uppp_add_dest_profile(l, f, plain, 5), 0) << "without the pool bit";
  EXPECT_STREQ(uppp_dest_profile_of(l)->name, "plain");
  EXPECT_EQ(uppp_dest_profile_of(l)->flags, 0);
  // The address is a local variable, so it is unlinked before the test returns and the family is
  // left with a dangling pointer.
  f->iff_addrs = nullptr;
  uppp_del_dest_profile(l);
  EXPECT_EQ(uppp_dest_profile_of(l), nullptr);
  // A bundle keeps its own.
  ifl_t *b = bundle();
  ASSERT_EQ(uppp_add_dest_profile(b, family(b), pool, sizeof pool), 0);
  EXPECT_EQ(uppp_bundle_part_of(b)->destprof, uppp_dest_profile_of(b));
  ifl_t *m = unit();
  kmem::fail_nowait(true);
  // This is EXPECT and not ASSERT, since a failed ASSERT would return at once and leave allocation
  // failures switched on for whatever runs next.
  EXPECT_EQ(uppp_add_dest_profile(m, nullptr, plain, 5), ENOMEM);
  kmem::fail_nowait(false);
}

// An address reply's call-control block is the unit's destination profile,
// all 65 bytes of it: a PPP unit's from its PPP state, a bundle's its own.
TEST_F(upppOptions, TheCallControlBlockIsTheDestinationProfileWhereTheUnitKeepsIt) {
  uint8_t prof[UPPP_DESTPROF_LEN] = {'d', 'i', 'a', 'l', '-', 'p', 'o', 'o', 'l'};
  prof[UPPP_DESTPROF_NAME_LEN] = UPPP_DESTPROF_POOL;
  ifl_t *l = unit();
  ifl_t *b = bundle();
  EXPECT_EQ(ppp_ifl_call_control(l), nullptr) << "no profile yet";
  EXPECT_EQ(ifl_call_control(b), nullptr);
  ASSERT_EQ(uppp_add_dest_profile(l, family(l), prof, sizeof prof), 0);
  // The bundle is given just the nine letters of "dial-pool", without the flags byte that the PPP
  // unit receives with the full block.
  ASSERT_EQ(uppp_add_dest_profile(b, family(b), prof, 9), 0);
  ASSERT_NE(ppp_ifl_call_control(l), nullptr);
  EXPECT_EQ(memcmp(ppp_ifl_call_control(l), prof, IFL_CALL_CONTROL_LEN), 0);
  EXPECT_EQ(ifl_call_control(l), nullptr) << "a PPP unit keeps none of its own";
  ASSERT_NE(ifl_call_control(b), nullptr);
  EXPECT_EQ(memcmp(ifl_call_control(b), prof, 9), 0);
  EXPECT_EQ(ifl_call_control(b)[UPPP_DESTPROF_NAME_LEN], 0) << "the short copy leaves the flags clear";
  EXPECT_EQ(ppp_ifl_call_control(b), nullptr) << "a bundle has no PPP state's block";
  uppp_del_dest_profile(l);
  uppp_del_dest_profile(b);
  EXPECT_EQ(ppp_ifl_call_control(l), nullptr);
  EXPECT_EQ(ifl_call_control(b), nullptr);
}

}  // namespace
}  // namespace uppp
