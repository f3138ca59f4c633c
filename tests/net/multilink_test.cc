// The multilink bundle core over hand-made bundle and member units: link
// ids, binding and the minimum-links rule told to a recording bundle
// device that refuses on request, bandwidth and keepalive aggregation,
// family MTUs, the pending-bundle tree, static bundling and the display.

#include <gtest/gtest.h>

#include <algorithm>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_mlsubr.h"
#include "net/if_ppp.h"
#include "net/if_pointchange.h"
#include "net/if_ml.h"
#include "net/if_uppp.h"
#include "net/if_fr.h"
#include "net/if_mlfr.h"
#include "net/if_pred.h"
#include "net/if_queue.h"
#include "../mbuf/mbuf_zones.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "net/if_spppsubr.h"
#include "platform/qrv_syscaps.h"
#include "net/if_tree.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/syslog.h"

namespace {

// Calls from the bundle hooks, the change wraps and the unit-layer wraps land here in one
// sequence, so a test can check the order between layers as well as the calls themselves.
std::vector<std::string> calls;  // what the bundle device and the unit layer were told
// Matched against the whole recorded text, so "link 8 1" refuses operation 8 for link id 1 and
// lets the same operation through for id 0.
std::set<std::string> refuse;    // hook calls answered with EIO
bool backup;

std::vector<std::string> parked;  // next hops the route layer took back or parked
// A deque keeps its elements in place as it grows, so the pointers handed out by the allocator
// below stay valid when later next hops are added. SetUp does not empty it, so next hops of
// earlier tests stay allocated for the whole run.
std::deque<rnh_t> nhs;
// Index given to the next hop when the caller names none. SetUp puts it back to 500, so the first
// two allocations of a test are 500 and 501 whatever ran before.
uint32_t next_nh_index = 500;
bool nh_alloc_fails;

// Stores the text before it looks at the refusals, so a refused call is still in the list. Tests
// use this to show how far an operation got before it gave up.
int record(const std::string &what) {
  calls.push_back(what);
  return refuse.count(what) ? EIO : 0;
}
// Operation numbers as the tests see them: 3 when the bundle comes up, 4 when it goes down, 5 when
// a bundle parameter such as the fragmentation threshold or the keepalive pair has changed.
int bundle_op(ifl_t *, int op) { return record("bundle " + std::to_string(op)); }
// The operation comes first and the link id second: 8 at a bind, 9 at an unbind, 10 when the link
// is up and 11 when it is down in the bundle. "link 10 0" is therefore link id 0 coming up.
int link_msg(ifl_t *, int op, int id) { return record("link " + std::to_string(op) + " " + std::to_string(id)); }
// Here the link id is written first and the operation second, the other way round from link_msg:
// "notify 0 1" is the bind of link id 0 and "notify 0 3" its unbind.
int link_notify(ifl_t *, int id, int op) { return record("notify " + std::to_string(id) + " " + std::to_string(op)); }

}  // namespace

extern bool lip_backup;  // the link integrity tests' backup engine
std::vector<std::vector<uint8_t>> fr_frames;  // the frames frame-relay input got

extern "C" {
// The __wrap_ names follow the linker's --wrap convention: calls to the plain name arrive here,
// and __real_ reaches the function behind it. The bits are written in hexadecimal, so a change of
// unit 100 with bits 0x11 is recorded as "ifl_change 100 0x11".
void __wrap_ifl_change(ifl_t *ifl, uint32_t bits) {
  char b[64];
  snprintf(b, sizeof b, "ifl_change %u 0x%x", ifl->ifl_index, bits);
  calls.emplace_back(b);
}
void __wrap_ifd_change(ifd_t *, uint32_t bits) { calls.push_back("ifd_change " + std::to_string(bits)); }
void __wrap_agg_linkstate_ifl_change(ifl_t *) {}
// One wrap serves the whole test binary, so either test group can turn the engine into a backup
// with its own flag. A test here that wants a master relies on both flags being false.
bool __wrap_if_re_is_backup(void) { return backup || lip_backup; }
// Any length other than 104 is answered like a failed allocation, which makes the size a checked
// part of the call. A non-zero index is used as given and leaves the counter alone: 900 yields
// next hop 900, and the next call with 0 still gets 500 if nothing was allocated before.
rnh_t *__wrap_rnh_alloc2(uint32_t len, nh_idx_t index, int) {
  if (nh_alloc_fails || len != 104) return nullptr;
  rnh_t &n = nhs.emplace_back();
  // Zeroed so that the reference count starts at 0; the binding tests then expect exactly 1 after
  // the first bind.
  memset(&n, 0, sizeof n);
  n.rnh_index = index != 0 ? index : next_nh_index++;
  return &n;
}
// Returned for whichever unit asks, including the twin itself. SetUp does not reset it, so a test
// that sets it has to put it back to null before it ends, or later link-state calls would take the
// switchover path.
ifl_t *twin_of;  // the redundant twin the unit layer reports
// Answer of both can-switchover wraps. It is not reset between tests, so a test that depends on it
// sets it first.
bool can_switch;
ifl_t *__wrap_ifl_get_redundant_ifl(ifl_t *) { return twin_of; }
// The APS argument goes into the text, so a test can tell a switch caused by an APS change ("mlfr
// can 1") from one with the argument 0.
bool __wrap_mlfr_ifl_can_switchover(ifl_t *, ifl_t *, int aps) {
  calls.push_back("mlfr can " + std::to_string(aps));
  return can_switch;
}
bool __wrap_uppp_ifl_can_switchover(ifl_t *, ifl_t *) {
  calls.emplace_back("uppp can");
  return can_switch;
}
int __wrap_mlfr_ifl_perform_switchover(ifl_t *, ifl_t *) {
  calls.emplace_back("mlfr switch");
  return 0;
}
int __wrap_uppp_ifl_perform_switchover(ifl_t *, ifl_t *) {
  calls.emplace_back("uppp switch");
  return 0;
}
// Not cleared by SetUp: the input tests empty it before each frame they send.
std::vector<std::string> delivered;  // what reached the protocol inputs, with the frame's length
// Stands for the end of the receive path and so takes ownership of the mbuf. The length is read
// before the chain is freed; callers must not touch m afterwards.
void deliver(const char *to, struct mbuf *m) {
  delivered.push_back(std::string(to) + " " + std::to_string(m->m_pkthdr.len));
  m_freem(m);
}
void __wrap_ip_recv_input(struct mbuf *m) { deliver("inet", m); }
void __wrap_ip6_recv_input(struct mbuf *m) { deliver("inet6", m); }
void __wrap_tag_recv_input(struct mbuf *m) { deliver("mpls", m); }
// Does nothing, so packets put on an interrupt queue stay there until a test takes them off with
// drain.
void __wrap_netisr_schedule(int) {}
int __wrap_fr_input(ifd_t *, struct mbuf *m) {
  // The bytes are copied out before deliver runs, because deliver frees the mbuf.
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  fr_frames.push_back(b);
  deliver("fr", m);
  return 0;
}
void __wrap_sppp_input(ifd_t *, struct mbuf *m) { deliver("sppp", m); }
// Records the request and changes no state, so a unit's bundle flags stay as they were after it.
// Tests of the real join and leave call __real_uppp_link_op instead.
int __wrap_uppp_link_op(ifl_t *ifl, int op) {
  calls.push_back("uppp_link_op " + std::to_string(ifl->ifl_index) + " " + std::to_string(op));
  return 0;
}
void __wrap_uppp_ifl_stop_keepalives(ifl_t *ifl) { calls.push_back("stop ka " + std::to_string(ifl->ifl_index)); }
void __wrap_uppp_ifl_active_wait_timeout(ifl_t *ifl) {
  calls.push_back("active wait " + std::to_string(ifl->ifl_index));
}
// With noref below, shows when a next hop gets its first reference and when it loses its last, by
// index: "firstref 500" and later "noref 500".
void __wrap_rnh_firstref(rnh_t *nh) { parked.push_back("firstref " + std::to_string(nh->rnh_index)); }
void __wrap_rnh_noref(rnh_t *nh) { parked.push_back("noref " + std::to_string(nh->rnh_index)); }
}

namespace {

// A unit (6) or family (7) request of the master being applied, carrying
// the given values at their places.
struct replicated_request {
  struct rtcb rc {};
  struct if_idx_obj addi[31] {};
  explicit replicated_request(uint8_t type) {
    rc.rtcb_type = type;
    rc.rtcb_addi = addi;
    rc.rtcb_addi_valid = 1;
    rts_set_current_rtcb(&rc);
  }
  ~replicated_request() { rts_set_current_rtcb(nullptr); }
  // Slots must stay below 31, the size of the array. A unit request holds the link next hop in
  // slot 11, the link id in 19, the bundle's index in 29 and its generation in 30; a family
  // request holds the same four in 9, 8, 20 and 21. The tag marks an object as filled in; 0 leaves
  // it untagged.
  void set(uint32_t slot, uint32_t value, uint32_t tag) { addi[slot] = {tag, slot, value}; }
};

// Looks for the text as a substring of any line logged since the log was last cleared. An older
// message can satisfy it, so a test that expects a message to be absent, or to come from one
// particular step, clears the log just before that step.
bool logged(const std::string &text) {
  for (const auto &[pri, line] : kmem::log())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Builds one PPP bundle, unit 100 on lsq-0/0/0, whose device reports to the recording hooks. Tests
// add members with ppp_link, bind them with ml_link_op, and compare the recorded calls, the bundle
// record and the log. Binding and reserving a link id are separate steps, so a member can exist
// without being in a bundle slot.
class multilink : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    refuse.clear();
    parked.clear();
    backup = false;
    nh_alloc_fails = false;
    next_nh_index = 500;
    ml_debug_flags = 0;
    kmem::log().clear();
    dev = h.device("lsq-0/0/0", 10);
    dev->ifd_ml_dev = &hooks;
    dev->ifd_media_type = ML_IFTYPE_BUNDLE;
    dev->ifd_kind = ML_LINKTYPE_PPP;
    // The bundle starts hard down, so a test can see the flag cleared when the minimum is met and
    // set again when it no longer is.
    bundle = h.unit(dev, 0, 100, ML_IFL_HARDDOWN);
    bundle->ifl_encap = ML_ENCAP_BUNDLE_PPP;
    bundle->ifl_link_type = ML_LINKTYPE_PPP;
    bundle->ifl_mtu = 1500;
    // After this the tests reach the bundle's record directly through bundle->ifl_ml, so a missing
    // record has to end the test here.
    ASSERT_NE(ml_bundle_of(bundle), nullptr);
  }
  // The PPP records come from plain new in ppp_link and in some tests, and are freed here through
  // the links list. This runs after the test body has ended, so a bundle name that points at a
  // local of the test must be taken out of the record before the body returns.
  void TearDown() override {
    for (ifl_t *l : links) delete l->ifl_ppp;
    ml_bundle_release(bundle);
  }

  // A PPP member on a serial device of its own, with the link id the
  // bit string gave it.
  ifl_t *ppp_link(uint32_t index, uint32_t mtu = 4474, uint64_t bw = 1000) {
    ifd_t *d = h.device("so-0/0/" + std::to_string(index), static_cast<uint16_t>(index));
    d->ifd_media.ifd_link = ML_IFML_PPP;
    d->ifd_mtu = mtu;
    ifl_t *l = h.unit(d, 0, index);
    l->ifl_ppp = new ppp_ifl{};
    l->ifl_bandwidth = bw;
    int id = -1;
    EXPECT_EQ(ml_bitstring_op(bundle, index, IFOP_ADD, &id, 0), 0);
    l->ifl_ml_link_id = static_cast<int16_t>(id);
    links.push_back(l);
    return l;
  }
  // Changes nothing but the member's own flag; the bundle is not told. Tests set the flag first
  // and then call ml_linkstate_op, because the core counts its up members from these flags.
  void set_up(ifl_t *l, bool up) {
    if (up)
      l->ifl_ppp->pp_lflags |= ML_PP_LINK_UP;
    else
      l->ifl_ppp->pp_lflags &= static_cast<uint8_t>(~ML_PP_LINK_UP);
  }
  // Leaves out the unit and device change notices, which come between hook calls and would clutter
  // most comparisons. Everything else stays in order, including what the PPP and frame-relay wraps
  // recorded.
  std::vector<std::string> hooks_only() {
    std::vector<std::string> out;
    for (const auto &c : calls)
      if (c.rfind("ifl_change", 0) != 0 && c.rfind("ifd_change", 0) != 0) out.push_back(c);
    return out;
  }

  iftest::hierarchy h;
  // The three callbacks, then a limit of 8 links and static bundling off. The device holds a
  // pointer to this member, so a test can change the limit or the static switch in the middle of a
  // run and the next call sees it.
  struct ml_bundle_dev hooks = {bundle_op, link_msg, link_notify, 8, 0, nullptr};
  ifd_t *dev = nullptr;
  ifl_t *bundle = nullptr;
  std::vector<ifl_t *> links;
};

using strings = std::vector<std::string>;

// Ids are searched from bit 0 of byte 0 upward. In the hole case 0x0b has bits 0, 1 and 3 set, so
// the answer is 2; with the first byte full and a limit of 16 it is 8, the first bit of the second
// byte. With limit 12 the bits 0xff and 0x0f cover ids 0 to 11, so nothing below the limit is
// free.
TEST_F(multilink, LinkIdsAreTheLowestFreeBitBelowTheLimit) {
  struct ml_bundle *b = bundle->ifl_ml;
  struct {
    const char *what;
    uint16_t limit;
    uint8_t bits[2];
    uint32_t in_use;
    int error, id;
  } cases[] = {
      {"empty", 8, {0, 0}, 0, 0, 0},
      {"first byte full", 16, {0xff, 0x00}, 8, 0, 8},
      {"hole", 8, {0x0b, 0}, 3, 0, 2},
      {"full", 8, {0xff, 0}, 8, ENOSPC, -1},
      {"bits held by deferred releases", 8, {0xff, 0}, 6, ENOMEM, -1},
      {"a limit above the slots is the slots", 40, {0xff, 0xff}, 16, ENOSPC, -1},
      {"limit 12 scans only what is below it", 12, {0xff, 0x0f}, 12, ENOSPC, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    hooks.max_links = c.limit;
    memcpy(b->ml_lid_bits, c.bits, 2);
    // The count is set apart from the bits to tell the two failures apart. Eight bits set with a
    // count of 8 is really full and gives ENOSPC; eight bits set with a count of 6 means two ids
    // wait for a deferred release, and ENOMEM says that trying later may work.
    b->ml_ids_in_use = c.in_use;
    int id = -1;
    EXPECT_EQ(ml_bitstring_op(bundle, 7, IFOP_ADD, &id, 0), c.error);
    EXPECT_EQ(id, c.id);
    if (c.error == 0) EXPECT_EQ(b->ml_ids_in_use, c.in_use + 1);
  }
  EXPECT_TRUE(logged("lsq-0/0/0.0: temporarily can't find empty link index"));
  EXPECT_TRUE(logged("lsq-0/0/0.0: can't find empty link index"));
  EXPECT_EQ(ml_bitstring_op(bundle, 7, 2, nullptr, 0), EOPNOTSUPP);
  // A limit of 0 trips an assertion. The death test runs the call in a child process, so the
  // bundle of this test is not affected.
  hooks.max_links = 0;
  int id;
  EXPECT_DEATH((void)ml_bitstring_op(bundle, 7, IFOP_ADD, &id, 0), "max_links != 0");
}

// Follows the bits and the count through both kinds of release. After two adds the bits are 0x3
// and the count 2. The deferred release of id 0 lowers the count to 1 but keeps the bit, so the id
// cannot be handed out again; the plain release of id 1 clears its bit and leaves 0x1 with a count
// of 0.
TEST_F(multilink, ReleaseClearsTheBitUnlessDeferred) {
  struct ml_bundle *b = bundle->ifl_ml;
  int a = -1, c = -1;
  ASSERT_EQ(ml_bitstring_op(bundle, 1, IFOP_ADD, &a, 0), 0);
  ASSERT_EQ(ml_bitstring_op(bundle, 2, IFOP_ADD, &c, 0), 0);
  EXPECT_EQ(ml_bitstring_op(bundle, 1, IFOP_DELETE, &a, 1), 0);
  EXPECT_EQ(b->ml_lid_bits[0], 0x3) << "a deferred release keeps the bit";
  EXPECT_EQ(b->ml_links[0].ms_deferred, 1);
  EXPECT_EQ(b->ml_ids_in_use, 1u);
  EXPECT_EQ(ml_bitstring_op(bundle, 2, IFOP_DELETE, &c, 0), 0);
  EXPECT_EQ(b->ml_lid_bits[0], 0x1);
  EXPECT_EQ(ml_bitstring_op(bundle, 2, IFOP_DELETE, &c, 0), 0);
  EXPECT_EQ(b->ml_ids_in_use, 0u) << "a clear bit is not counted twice";
  int bad = -1;
  // An id of -1 is logged and otherwise ignored: the call still returns 0 and the count does not
  // move.
  EXPECT_EQ(ml_bitstring_op(bundle, 2, IFOP_DELETE, &bad, 0), 0);
  EXPECT_TRUE(logged("Invalid link id (-1) for bundle lsq-0/0/0"));
  EXPECT_EQ(b->ml_ids_in_use, 0u);
}

// On a backup the id is dictated by the master through slot 19 of the unit request and not
// searched for. The cases share one bundle and build on each other: the first sets bit 5 (0x20),
// the second finds it set and returns the same id without counting it again, so the count ends at
// 1. The two failures leave the bits and the caller's id alone.
TEST_F(multilink, ABackupTakesTheReplicatedLinkId) {
  backup = true;
  replicated_request req(RTCB_TYPE_IFL);
  struct ml_bundle *b = bundle->ifl_ml;
  struct {
    uint16_t replicated;
    int error, id;
    uint8_t bits;
  } cases[] = {
      {5, 0, 5, 0x20},           // set
      {5, 0, 5, 0x20},           // already set: handed back
      {0xffff, EAGAIN, -1, 0x20}, // none replicated
      {8, EINVAL, -1, 0x20},     // at the limit
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.replicated);
    req.set(19, c.replicated, RTCB_TYPE_IFL);
    int id = -1;
    EXPECT_EQ(ml_bitstring_op(bundle, 7, IFOP_ADD, &id, 0), c.error);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(b->ml_lid_bits[0], c.bits);
  }
  EXPECT_EQ(b->ml_ids_in_use, 1u);
  EXPECT_TRUE(logged("ml_lid_bitrstring_add:Replicate Bit index 5 is already set on ifd=lsq-0/0/0."));
  EXPECT_TRUE(logged("lsq-0/0/0.0: can't have more than 8 links per bundle"));
}

TEST_F(multilink, ReplicatedLinkValuesComeFromTheRequestBeingApplied) {
  // The outputs start at 7, so a value that was written can be told from one that was left as it
  // was.
  uint32_t nh = 7, params[2] = {7, 7};
  uint16_t id = 7;
  ml_get_link_failover_params_from_rtcb(&nh, &id);
  EXPECT_EQ(nh, 0u);
  EXPECT_EQ(id, ML_LINK_ID_NONE) << "no request";
  EXPECT_FALSE(is_ml_link_failover_params_in_rtcb_valid());
  ml_get_bundle_failover_params_from_rtcb(params);
  EXPECT_EQ(params[0], 0u);
  struct {
    const char *what;
    uint8_t type;
    bool on_backup;
    uint32_t tag;
    uint32_t nh, id, bundle, gen;
    bool valid;
  } cases[] = {
      {"unit request on a backup", RTCB_TYPE_IFL, true, RTCB_TYPE_IFL, 900, 3, 100, 5, true},
      {"family request on a backup", RTCB_TYPE_IFF, true, RTCB_TYPE_IFF, 901, 4, 101, 6, true},
      {"untagged but with a next hop", RTCB_TYPE_IFL, true, 0, 902, 5, 0, 0, true},
      {"untagged without one", RTCB_TYPE_IFL, true, 0, 0, 5, 0, 0, false},
      {"on the master", RTCB_TYPE_IFL, false, RTCB_TYPE_IFL, 0, 0, 0, 0, false},
  };
  // The values of a request count as valid when the next hop object is tagged or its value is
  // non-zero, which is why the untagged 902 passes and the untagged 0 does not.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    backup = c.on_backup;
    replicated_request req(c.type);
    const bool unit = c.type == RTCB_TYPE_IFL;
    // On the master the slots are filled with 1, yet 0 is expected back: this shows that the
    // master does not read them, where a 0 in the slot would prove nothing.
    req.set(unit ? 11 : 9, c.on_backup ? c.nh : 1, c.tag);
    req.set(unit ? 19 : 8, c.on_backup ? c.id : 1, c.tag);
    req.set(unit ? 29 : 20, c.bundle, 0);
    req.set(unit ? 30 : 21, c.gen, 0);
    nh = 7, id = 7;
    ml_get_link_failover_params_from_rtcb(&nh, &id);
    EXPECT_EQ(nh, c.on_backup ? c.nh : 0u);
    EXPECT_EQ(id, c.on_backup ? c.id : 0u);
    EXPECT_EQ(is_ml_link_failover_params_in_rtcb_valid(), c.valid);
    ml_get_bundle_failover_params_from_rtcb(params);
    EXPECT_EQ(params[0], c.bundle);
    EXPECT_EQ(params[1], c.gen);
  }
  {
    // A request that is neither for a unit nor for a family leaves the caller's variables
    // untouched, unlike the case without a request, which resets them.
    replicated_request route(2);
    nh = 7, id = 7;
    ml_get_link_failover_params_from_rtcb(&nh, &id);
    EXPECT_EQ(nh, 7u) << "other requests write nothing";
  }
  backup = true;
  // A unit or family request without its object array breaks a rule the readers assert. Both types
  // are tried, as each has an assertion of its own.
  replicated_request broken(RTCB_TYPE_IFF);
  broken.rc.rtcb_addi = nullptr;
  EXPECT_DEATH(ml_get_link_failover_params_from_rtcb(&nh, &id),
               "Assertion addi && current_rtcb->rtcb_type == 7 \\(file [^ ]*if_mlsubr.cc, line [0-9]+\\) failed!");
  broken.rc.rtcb_type = RTCB_TYPE_IFL;
  EXPECT_DEATH(ml_get_link_failover_params_from_rtcb(&nh, &id),
               "Assertion addi && current_rtcb->rtcb_type == 6 \\(file [^ ]*if_mlsubr.cc, line [0-9]+\\) failed!");
  backup = false;
}

class multilink_minimum : public multilink, public ::testing::WithParamInterface<int> {};

// Run with minimums 0, 1 and 2. Two members are bound while down, then brought up one at a time
// and taken down again. Minimums 0 and 1 behave alike, because a bundle with no member up is never
// up, whatever its minimum.
TEST_P(multilink_minimum, TheBundleComesUpAtTheFirstLinkUpThatMeetsTheMinimum) {
  {
    int min = GetParam();
    bundle->ifl_ml->ml_min_links = static_cast<uint8_t>(min);
    ifl_t *a = ppp_link(11), *b = ppp_link(12);
    ASSERT_EQ(ml_link_op(bundle, 11, IFOP_ADD), 0);
    EXPECT_EQ(ml_link_op(bundle, 11, IFOP_ADD), EEXIST);
    ASSERT_EQ(ml_link_op(bundle, 12, IFOP_ADD), 0);
    // The notification goes out before the add message for each link, and no bundle-up follows
    // while no member is up.
    EXPECT_EQ(hooks_only(), (strings{"notify 0 1", "link 8 0", "notify 1 1", "link 8 1"})) << "no member is up";
    EXPECT_EQ(bundle->ifl_ml->ml_up, 0u);
    calls.clear();
    set_up(a, true);
    EXPECT_EQ(ml_linkstate_op(bundle, 11, ML_LINK_UP), 0);
    if (min <= 1) {
      EXPECT_EQ(hooks_only(), (strings{"bundle 3", "link 10 0"}));
      EXPECT_EQ(bundle->ifl_ml->ml_up, 1u);
      EXPECT_EQ(bundle->ifl_status & ML_IFL_HARDDOWN, 0u);
      calls.clear();
      set_up(b, true);
      EXPECT_EQ(ml_linkstate_op(bundle, 12, ML_LINK_UP), 0);
      EXPECT_EQ(hooks_only(), (strings{"link 10 1"})) << "an up bundle only hears of the link";
    } else {
      EXPECT_EQ(hooks_only(), strings{});
      calls.clear();
      set_up(b, true);
      EXPECT_EQ(ml_linkstate_op(bundle, 12, ML_LINK_UP), 0);
      // With a minimum of 2 the first link-up sent nothing, so when the second meets the minimum
      // the bundle comes up first and then both links are announced, including the one that was
      // already up.
      EXPECT_EQ(hooks_only(), (strings{"bundle 3", "link 10 0", "link 10 1"}));
    }
    EXPECT_TRUE(logged("ML Bundle UP: lsq-0/0/0.0"));
    // Down below the minimum: the others are told, then the bundle.
    calls.clear();
    set_up(a, false);
    EXPECT_EQ(ml_linkstate_op(bundle, 11, ML_LINK_DOWN), 0);
    if (min == 2) {
      // Link 1 is still up itself, but a bundle below its minimum carries no traffic on it, so
      // both links are told down before the bundle goes down.
      EXPECT_EQ(hooks_only(), (strings{"link 11 0", "link 11 1", "bundle 4"}));
      EXPECT_EQ(bundle->ifl_ml->ml_up, 0u);
      EXPECT_NE(bundle->ifl_status & ML_IFL_HARDDOWN, 0u);
    } else {
      EXPECT_EQ(hooks_only(), (strings{"link 11 0"})) << "the other member still meets the minimum";
      calls.clear();
      set_up(b, false);
      EXPECT_EQ(ml_linkstate_op(bundle, 12, ML_LINK_DOWN), 0);
      EXPECT_EQ(hooks_only(), (strings{"link 11 1", "bundle 4"})) << "no member up meets no minimum";
    }
    EXPECT_TRUE(logged("ML Bundle DOWN: lsq-0/0/0.0:Reason: hard down"));
    EXPECT_FALSE(logged("ML_UP -->")) << "the trace lines want the trace debug flag";
    EXPECT_FALSE(logged("ML_DOWN -->"));
  }
}
INSTANTIATE_TEST_SUITE_P(minimum, multilink_minimum, ::testing::Values(0, 1, 2));

// Shows what is left after the device refuses a message. Bundle-up is sent before the new link is
// announced, as the single recorded call shows, so its refusal ends the bind with the slot still
// empty. A refusal of the add message comes later and has to be undone.
TEST_F(multilink, RefusedMessagesFailTheBindOrUndoTheUp) {
  ifl_t *a = ppp_link(11);
  set_up(a, true);
  ASSERT_EQ(ml_link_op(bundle, 11, IFOP_ADD), 0);
  ifl_t *b = ppp_link(12);
  set_up(b, true);
  refuse = {"bundle 3"};
  calls.clear();
  EXPECT_EQ(ml_link_op(bundle, 12, IFOP_ADD), EIO) << "the bundle-up at the bind was refused";
  EXPECT_TRUE(logged("lsq-0/0/0.0: bundle-up message failed"));
  EXPECT_EQ(hooks_only(), strings{"bundle 3"});
  int id;
  EXPECT_EQ(ml_get_lindex(bundle, 12, &id), -1) << "nothing bound";
  // The first member is bound and up, so its link-up tries to raise the bundle; the refusal is
  // returned to the caller and the bundle's up mark is taken back.
  EXPECT_EQ(ml_linkstate_op(bundle, 11, ML_LINK_UP), EIO);
  EXPECT_EQ(bundle->ifl_ml->ml_up, 0u) << "marked down again";
  refuse = {"link 8 1"};
  calls.clear();
  refuse.insert("bundle 3");
  EXPECT_EQ(ml_link_op(bundle, 12, IFOP_ADD), EIO);
  refuse = {"link 8 1"};
  calls.clear();
  // With bundle-up accepted the bind now gets as far as the add message of link id 1. Its refusal
  // empties the slot, and "notify 1 3" takes back the notification that the bind had sent.
  EXPECT_EQ(ml_link_op(bundle, 12, IFOP_ADD), EIO);
  EXPECT_TRUE(logged("lsq-0/0/0.0: link[1] add message failed"));
  EXPECT_EQ(ml_get_lindex(bundle, 12, &id), -1) << "the slot was emptied";
  EXPECT_EQ(calls.back(), "notify 1 3");
}

// The lowered threshold is worked out from the link MTU: 1500 - 12 is 1488, shifted right by 7 is
// 11, and shifted left by 6 is 704. The last step makes half of the largest multiple of 128 that
// fits: 1408 becomes 704. A link of 4474 leaves the threshold at 0 because the bundle's 1500 fits.
TEST_F(multilink, ABindLowersTheFragmentationThresholdToTheLinkMtu) {
  struct {
    uint32_t link_mtu;
    uint16_t configured;
    uint16_t threshold;
    bool change;
  } cases[] = {
      {1500, 0, ((1500 - 12) >> 7) << 6, true},  // bundle MTU + 8 above the link's
      {1500, 1400, 0, false},                    // the configured threshold fits
      {1500, 1490, 704, true},                   // it does not
      {4474, 0, 0, false},
  };
  uint32_t index = 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.link_mtu);
    // Both thresholds are reset for each case, while the links of earlier cases stay bound. Every
    // case therefore needs a fresh index, and the four cases with the refused one after them use
    // five of the eight ids.
    bundle->ifl_ml->ml_frag_cfg = c.configured;
    bundle->ifl_ml->ml_frag_int = 0;
    calls.clear();
    ppp_link(index, c.link_mtu);
    ASSERT_EQ(ml_link_op(bundle, index++, IFOP_ADD), 0);
    EXPECT_EQ(bundle->ifl_ml->ml_frag_int, c.threshold);
    // When the threshold changes, the change message must be the first one, ahead of the
    // notification and the add message of the new link.
    EXPECT_EQ(hooks_only().front() == "bundle 5", c.change);
  }
  EXPECT_TRUE(logged("lsq-0/0/0.0: frag-threshold internally changed to 704"));
  refuse = {"bundle 5"};
  bundle->ifl_ml->ml_frag_cfg = 0;
  ppp_link(30, 1500);
  EXPECT_EQ(ml_link_op(bundle, 30, IFOP_ADD), EIO);
  EXPECT_TRUE(logged("lsq-0/0/0.0: bundle change message failed"));
}

TEST_F(multilink, ACompositeDeviceTakesOneLink) {
  // Static because the PPP records keep a pointer to it, and TearDown still handles those records
  // after the test body has ended.
  static char record[ML_NAMEREC_LEN] = "lsq-0/0/0.0";
  record[16] = 1;
  ifl_t *a = ppp_link(11);
  a->ifl_dev->ifd_media.ifd_link = ML_IFML_PPP_COMPOSITE;
  a->ifl_ppp->pp_bundle_name = record;
  bundle->ifl_ml->ml_dev_links = 1;
  EXPECT_EQ(ml_link_op(bundle, 11, IFOP_ADD), 0);
  EXPECT_EQ(bundle->ifl_ml->ml_flags & ML_F_COMPOSITE, ML_F_COMPOSITE);
  ifl_t *b = ppp_link(12);
  b->ifl_dev->ifd_media.ifd_link = ML_IFML_PPP_COMPOSITE;
  b->ifl_ppp->pp_bundle_name = record;
  // The count of device links is raised by hand to 2, and the bind of a second composite link is
  // then refused with EMLINK. Unbinding the first link afterwards must clear the composite mark
  // that its bind had set.
  bundle->ifl_ml->ml_dev_links = 2;
  EXPECT_EQ(ml_link_op(bundle, 12, IFOP_ADD), EMLINK);
  EXPECT_TRUE(logged("lsq-0/0/0.0: link[1] attempting to add more than 1 link to comp-dev"));
  EXPECT_EQ(ml_link_op(bundle, 11, IFOP_DELETE), 0);
  EXPECT_EQ(bundle->ifl_ml->ml_flags & ML_F_COMPOSITE, 0);
}

class multilink_unbind : public multilink, public ::testing::WithParamInterface<bool> {};

// Unbinding the last member sends the link removal and the notification, then the bundle-down. The
// two runs differ in one status bit: an ordinary bundle becomes hard down (0x11), while a dialer
// bundle keeps that bit clear (0x10).
TEST_P(multilink_unbind, UnbindingTakesTheBundleDownAndADialerBundleStaysSoft) {
  {
    bool dialer = GetParam();
    // Its address serves as a non-null dialer pointer and nothing reads its value. It is static so
    // that the pointer is still valid in TearDown.
    static int token;
    if (dialer) {
      bundle->ifl_ml->ml_dialer = &token;
      bundle->ifl_ml->ml_dialer_flag = 1;
    }
    ifl_t *a = ppp_link(11);
    set_up(a, true);
    ASSERT_EQ(ml_link_op(bundle, 11, IFOP_ADD), 0);
    ASSERT_EQ(ml_linkstate_op(bundle, 11, ML_LINK_UP), 0);
    ASSERT_EQ(bundle->ifl_ml->ml_up, 1u);
    calls.clear();
    EXPECT_EQ(ml_link_op(bundle, 11, IFOP_DELETE), 0);
    strings expect = {"link 9 0", "notify 0 3", "bundle 4", dialer ? "ifl_change 100 0x10" : "ifl_change 100 0x11"};
    // Compares the full list and not hooks_only, because the unit change notice is what tells the
    // two kinds of bundle apart.
    EXPECT_EQ(calls, expect);
    EXPECT_EQ(bundle->ifl_status & ML_IFL_HARDDOWN, dialer ? 0u : ML_IFL_HARDDOWN);
    EXPECT_EQ(ml_link_op(bundle, 11, IFOP_DELETE), ENOENT);
    EXPECT_TRUE(logged("could not find link index for so-0/0/11"));
  }
}
INSTANTIATE_TEST_SUITE_P(dialer, multilink_unbind, ::testing::Bool());

// One link of bandwidth 1000 goes through both modes. A dynamic bundle counts it from bind to
// unbind, so the link-up must not add it a second time. A static bundle counts it from link-up to
// link-down, so the bind adds nothing and a repeated link-down must not subtract again from 0.
TEST_F(multilink, BandwidthCountsOnlyUnderTheStaticCondition) {
  ifl_t *a = ppp_link(11, 4474, 1000);
  set_up(a, true);
  ASSERT_EQ(ml_link_op(bundle, 11, IFOP_ADD), 0);
  EXPECT_EQ(bundle->ifl_bandwidth, 1000u) << "dynamic bundles add at the bind";
  ASSERT_EQ(ml_linkstate_op(bundle, 11, ML_LINK_UP), 0);
  EXPECT_EQ(bundle->ifl_bandwidth, 1000u) << "and not again at the link-up";
  ASSERT_EQ(ml_link_op(bundle, 11, IFOP_DELETE), 0);
  EXPECT_EQ(bundle->ifl_bandwidth, 0u);
  hooks.static_bundling = 1;
  ASSERT_EQ(ml_link_op(bundle, 11, IFOP_ADD), 0);
  EXPECT_EQ(bundle->ifl_bandwidth, 0u) << "static bundles count up links";
  ASSERT_EQ(ml_linkstate_op(bundle, 11, ML_LINK_UP), 0);
  EXPECT_EQ(bundle->ifl_bandwidth, 1000u);
  set_up(a, false);
  ASSERT_EQ(ml_linkstate_op(bundle, 11, ML_LINK_DOWN), 0);
  EXPECT_EQ(bundle->ifl_bandwidth, 0u);
  ASSERT_EQ(ml_linkstate_op(bundle, 11, ML_LINK_DOWN), 0);
  EXPECT_EQ(bundle->ifl_bandwidth, 0u) << "never below 0";
}

// The products are 5 * 4 = 20, 4 * 6 = 24, 30 * 10 = 300 and 12 * 2 = 24. The 300 belongs to a
// member that is down and does not count, and of the two 24s the earlier slot wins, which gives 4
// and 6.
TEST_F(multilink, TheKeepalivePairWithTheLargestProductWins) {
  struct {
    uint16_t interval;
    uint8_t down;
    bool up;
  } members[] = {{5, 4, true}, {4, 6, true}, {30, 10, false}, {12, 2, true}};
  uint32_t index = 11;
  for (const auto &m : members) {
    ifl_t *l = ppp_link(index);
    l->ifl_ppp->pp_ka_interval = m.interval;
    l->ifl_ppp->pp_ka_down = m.down;
    set_up(l, m.up);
    ASSERT_EQ(ml_link_op(bundle, index++, IFOP_ADD), 0);
  }
  calls.clear();
  ml_update_bundle_ka(bundle);
  EXPECT_EQ(bundle->ifl_ml->ml_ka_interval, 4);  // 24 beats 20 and 24 (first on ties)
  EXPECT_EQ(bundle->ifl_ml->ml_ka_down, 6);
  EXPECT_EQ(hooks_only(), strings{"bundle 5"});
  calls.clear();
  ml_update_bundle_ka(bundle);
  EXPECT_EQ(hooks_only(), strings{}) << "no change, no message";
  // The serial keepalive configuration names the member link.
  links[0]->ifl_ppp->pp_ka_interval = 20;
  // Called with a member instead of the bundle: the bundle is found from the link. The first
  // member now has 20 * 4 = 80, the largest product, so its interval of 20 is taken over.
  ml_update_bundle_ka(links[0]);
  EXPECT_EQ(bundle->ifl_ml->ml_ka_interval, 20);
  calls.clear();
  // With no member up there is no pair to take over, so the bundle goes back to an interval of 10
  // and a down count of 3.
  for (ifl_t *l : links) set_up(l, false);
  ml_update_bundle_ka(bundle);
  EXPECT_EQ(bundle->ifl_ml->ml_ka_interval, 10);
  EXPECT_EQ(bundle->ifl_ml->ml_ka_down, 3);
  EXPECT_EQ(hooks_only(), strings{"bundle 5"});
}

// A PPP family gets the smaller of the requested MTU and the remote MRRU, where an MRRU of 0 means
// unknown and sets no limit. A frame-relay family is limited to the bundle MTU less 4, so 1500
// gives 1496, while a request of 1000 already fits. The clamped flag records that the result is
// below what was requested.
TEST_F(multilink, FamilyMtusFollowTheMrruOrTheBundleMtu) {
  iff_t fam{};
  struct {
    const char *what;
    uint8_t link_type;
    uint16_t remote_mrru;
    uint32_t bundle_mtu, requested, mtu;
    bool clamped;
  } cases[] = {
      {"PPP below the MRRU", ML_LINKTYPE_PPP, 1400, 1500, 1500, 1400, true},
      {"PPP, MRRU unknown", ML_LINKTYPE_PPP, 0, 1500, 1500, 1500, false},
      {"PPP, MRRU above", ML_LINKTYPE_PPP, 1600, 1500, 1500, 1500, false},
      {"MPLS on remote MRRU 1500", ML_LINKTYPE_PPP, 1488, 1500, 1500, 1488, true},
      {"frame relay", ML_LINKTYPE_FR, 0, 1500, 1500, 1496, true},
      {"frame relay, small request", ML_LINKTYPE_FR, 0, 1500, 1000, 1000, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bundle->ifl_link_type = c.link_type;
    dev->ifd_kind = c.link_type;
    bundle->ifl_ml->ml_remote_mrru = c.remote_mrru;
    bundle->ifl_mtu = c.bundle_mtu;
    // The flag starts as the opposite of what is expected, so the call has to set it in the
    // clamped cases and clear it in the others.
    fam.iff_flags = c.clamped ? 0 : ML_IFF_MTU_CLAMPED;
    ml_set_family_mtu(&fam, bundle, c.requested, 0);
    EXPECT_EQ(fam.iff_mtu, c.mtu);
    EXPECT_EQ((fam.iff_flags & ML_IFF_MTU_CLAMPED) != 0, c.clamped);
  }
  // With neither a PPP nor a frame-relay type on the unit and its device, the family keeps the MTU
  // it had, and the problem is logged.
  bundle->ifl_link_type = 0;
  dev->ifd_kind = 0;
  bundle->ifl_encap = 0;
  fam.iff_mtu = 77;
  ml_set_family_mtu(&fam, bundle, 1500, 0);
  EXPECT_EQ(fam.iff_mtu, 77u);
  EXPECT_TRUE(logged("ml_set_family_mtu: IFL lsq-0/0/0.0: Invalid multilink bundle type (0)"));
  // A bundle MTU change lowers every family but 52 to the MTU less 4.
  iff_t *inet = h.family(bundle, IF_AF_INET), *other = h.family(bundle, 52);
  inet->iff_mtu = other->iff_mtu = 4470;
  inet->iff_flags = 0;
  bundle->ifl_mtu = 1504;
  ml_iff_mrru_update(bundle);
  EXPECT_EQ(inet->iff_mtu, 1500u);
  EXPECT_NE(inet->iff_flags & ML_IFF_MTU_CLAMPED, 0u);
  EXPECT_EQ(other->iff_mtu, 4470u);
}

// The tree maps a bundle name to up to sixteen member pointers. Adding a present member succeeds
// without using a second place, the seventeenth is refused with 0, and a freed place is used
// again: unit 16 takes place 4 once unit 4 has left.
TEST_F(multilink, ThePendingTreeHoldsSixteenMembersAName) {
  std::deque<ifl_t> units(17);
  // This entry creates the record for the name if there is none and then adds the member. The
  // plain pending operation does not create one, which is why adding to an unknown name below
  // returns 0.
  EXPECT_EQ(ml_handle_bundle_ifl_patricia_op(reinterpret_cast<const uint8_t *>("lsq-0/0/9.3"), &units[0], 1), 1);
  for (int i = 1; i < 16; i++) EXPECT_EQ(ml_ifl_pending_tree_op("lsq-0/0/9.3", &units[i], IFOP_ADD), 1);
  EXPECT_EQ(ml_ifl_pending_tree_op("lsq-0/0/9.3", &units[3], IFOP_ADD), 1) << "already present";
  EXPECT_EQ(ml_ifl_pending_tree_op("lsq-0/0/9.3", &units[16], IFOP_ADD), 0) << "the 17th";
  ifl_t *const *m = ml_pending_members("lsq-0/0/9.3");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[15], &units[15]);
  EXPECT_EQ(ml_ifl_pending_tree_op("lsq-0/0/9.3", &units[4], IFOP_DELETE), 1);
  EXPECT_EQ(ml_ifl_pending_tree_op("lsq-0/0/9.3", &units[16], IFOP_ADD), 1);
  EXPECT_EQ(m[4], &units[16]);
  EXPECT_EQ(ml_ifl_pending_tree_op("unknown", &units[0], IFOP_ADD), 0);
  // An empty name and one of 17 characters, too long for a key, are refused when added and find
  // nothing when looked up.
  for (const char *bad : {"", "a-name-of-sixteen"}) {
    EXPECT_EQ(ml_bundle_pending_tree_op(bad, IFOP_ADD), 0);
    EXPECT_EQ(ml_pending_members(bad), nullptr);
  }
  // Takes the record out of the tree with its members still in it. This has to happen before the
  // test ends, because the record holds pointers to the local units.
  EXPECT_EQ(ml_bundle_pending_tree_op("lsq-0/0/9.3", IFOP_DELETE), 1);
  EXPECT_EQ(ml_pending_members("lsq-0/0/9.3"), nullptr);
  EXPECT_EQ(ml_bundle_pending_tree_op("lsq-0/0/9.3", IFOP_DELETE), 1) << "an absent name";
}

// The switch is tried in steps: a twin must exist, a frame-relay link must also have a redundancy
// record, and the link layer must agree before the switch is performed. The recorded calls show at
// which step each case stops; a refusal leaves "uppp can" without "uppp switch".
TEST_F(multilink, ADeletedOrApsDownLinkSwitchesToItsTwin) {
  ifl_t *ppp = ppp_link(11), *twin = ppp_link(12);
  ifd_t *frdev = h.device("t1-0/0/1", 13);
  frdev->ifd_media.ifd_link = ML_IFML_MLFR;
  ifl_t *fr = h.unit(frdev, 5, 13);
  static int record;
  struct {
    const char *what;
    ifl_t *unit;
    bool has_twin, can, aps, fr_redundancy;
    strings expect;
  } cases[] = {
      {"no twin", ppp, false, true, false, false, {}},
      {"PPP refused", ppp, true, false, false, false, {"uppp can"}},
      {"PPP", ppp, true, true, false, false, {"uppp can", "uppp switch"}},
      {"frame relay, APS down", fr, true, true, true, true, {"mlfr can 1", "mlfr switch"}},
      {"frame relay without a redundancy record", fr, true, true, false, false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    twin_of = c.has_twin ? twin : nullptr;
    can_switch = c.can;
    // The integer's address stands for a redundancy record; it is the presence of the pointer that
    // matters in these cases.
    fr->ifl_redundancy = c.fr_redundancy ? &record : nullptr;
    if (c.aps)
      ml_handle_sonet_aps_active_down(c.unit);
    else
      ml_handle_delete_from_link(c.unit);
    EXPECT_EQ(calls, c.expect);
  }
  EXPECT_TRUE(logged("ml_perform_switchover: Switching over from so-0/0/11.0 to so-0/0/12.0"));
  EXPECT_EQ(ml_perform_switchover(ppp, nullptr), 0);
  twin_of = nullptr;
  fr->ifl_redundancy = nullptr;
}

// Empties a queue and frees its packets, since the schedule wrap never runs a handler for them.
// The receive interface goes into the text so that a test can see whether a packet was credited to
// the bundle or to a member.
void drain(struct ifqueue *q, const char *name) {
  while (struct mbuf *m = ifq_dequeue(q)) {
    delivered.push_back(std::string(name) + " " + std::to_string(m->m_pkthdr.len) + " rcvif " +
                        std::to_string(m->m_pkthdr.rcvif));
    m_freem(m);
  }
}

// Each frame is 23 bytes long, so the delivered length tells how much of the header was removed. A
// two-byte protocol leaves 21 and the compressed one-byte form 22; FE FE 03 leaves 20 for ISO.
// IPCP is handed on whole with 23 bytes, because the PPP layer reads the protocol itself.
TEST_F(multilink, BundleInputGoesToItsProtocolByTheFirstBytes) {
  mbuf_zones_start();
  for (struct ifqueue *q : {&sppp_intrq, &esisintrq}) {
    // The queues are global and may have been set up by another test, and a mutex must not be
    // initialised twice.
    if (!mtx_initialized(&q->ifq_mtx)) mtx_init(&q->ifq_mtx, "ml test", nullptr, MTX_DEF);
    q->ifq_maxlen = 100000;
    q->ifq_maxpkts = 100;
  }
  iff_t *inet = h.family(bundle, IF_AF_INET);
  h.family(bundle, IF_AF_INET6);
  // Families decide what the bundle accepts. It gets IPv4, IPv6 and 7 but not 37, the MPLS family,
  // so the MPLS frame is refused with EPROTONOSUPPORT.
  h.family(bundle, 7);
  (void)inet;
  ifl_t *a = ppp_link(11), *b = ppp_link(12);
  ASSERT_EQ(ml_link_op(bundle, 11, IFOP_ADD), 0);
  ASSERT_EQ(ml_link_op(bundle, 12, IFOP_ADD), 0);
  a->ifl_ppp->pp_lcp_state = 3;
  // State 5 counts as opened and 3 does not, so a network control frame skips the first member and
  // is credited to unit 12, although unit 11 holds the earlier slot.
  b->ifl_ppp->pp_lcp_state = 5;
  struct {
    const char *what;
    std::vector<uint8_t> head;
    int error;
    std::string to;
  } cases[] = {
      {"IPv4", {0x00, 0x21, 0x45}, 0, "inet 21"},
      {"IPv4, compressed", {0x21, 0x45}, 0, "inet 22"},
      {"IPv4 over frame relay", {0x03, 0xcc, 0x45}, 0, "inet 21"},
      {"IPv6", {0x00, 0x57, 0x60}, 0, "inet6 21"},
      {"no MPLS family", {0x02, 0x81, 0}, EPROTONOSUPPORT, ""},
      {"ISO", {0xfe, 0xfe, 0x03, 0x81}, 0, "iso 20 rcvif 100"},
      {"ISO, 03 81", {0x03, 0x81}, 0, "iso 22 rcvif 100"},
      {"IPCP to the first opened member", {0x80, 0x21, 1}, 0, "ppp 23 rcvif 12"},
      {"LCP is dropped", {0xc0, 0x21, 1}, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    delivered.clear();
    std::vector<uint8_t> frame = c.head;
    frame.resize(23, 0);
    struct mbuf *m = m_devget(frame.data(), static_cast<int>(frame.size()), 0, bundle->ifl_index, nullptr);
    ASSERT_NE(m, nullptr);
    uint64_t noproto = dev->ifd_noproto;
    EXPECT_EQ(ml_input(dev, bundle, m), c.error);
    drain(&sppp_intrq, "ppp");
    drain(&esisintrq, "iso");
    EXPECT_EQ(delivered, c.to.empty() ? strings{} : strings{c.to});
    // The device counts a frame as having no protocol both when input returns an error and when it
    // drops the frame with 0, as it does for LCP. The difference is used because the counter
    // carries on from case to case.
    EXPECT_EQ(dev->ifd_noproto - noproto, c.error != 0 || c.to.empty() ? 1u : 0u);
  }
  // Without an opened member an NCP frame is dropped.
  b->ifl_ppp->pp_lcp_state = 3;
  delivered.clear();
  uint8_t ipcp[] = {0x80, 0x21, 1, 1, 0, 4};
  ASSERT_EQ(ml_input(dev, bundle, m_devget(ipcp, 6, 0, bundle->ifl_index, nullptr)), 0);
  drain(&sppp_intrq, "ppp");
  EXPECT_EQ(delivered, strings{});
  // A device marked link down drops data silently.
  dev->ifd_status |= ML_IFL_LINKDOWN;
  uint8_t v4[] = {0x00, 0x21, 0x45, 0};
  ASSERT_EQ(ml_input(dev, bundle, m_devget(v4, 4, 0, bundle->ifl_index, nullptr)), 0);
  EXPECT_EQ(delivered, strings{});
  dev->ifd_status &= ~ML_IFL_LINKDOWN;
  ASSERT_EQ(ml_input(dev, bundle, m_devget(v4, 4, 0, 0, nullptr)), 0) << "no receive unit";
  EXPECT_EQ(delivered, strings{});
}

// The same bundle with static bundling on. The switch is set after the base SetUp, so the bundle
// is created as a dynamic one and the first bind of the test sees the static mode.
class multilink_static : public multilink {
 protected:
  void SetUp() override {
    multilink::SetUp();
    hooks.static_bundling = 1;
  }
};

// A static bind allocates a next hop for the link's id, stores it in the slot of that id and holds
// one reference. Links 0 and 1 get 500 and 501. A repeated bind neither allocates nor adds a
// reference, so one unbind is enough to bring the count to 0 and release the next hop.
TEST_F(multilink_static, EachLinkIdHasItsOwnNextHop) {
  ifl_t *a = ppp_link(11), *b = ppp_link(12);
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), 0);
  EXPECT_EQ(ml_handle_static_bundling(bundle, b, IFOP_ADD, 1), 0);
  struct ml_bundle *m = bundle->ifl_ml;
  ASSERT_NE(m->ml_link_nh[0], nullptr);
  ASSERT_NE(m->ml_link_nh[1], nullptr);
  EXPECT_NE(m->ml_link_nh[0], m->ml_link_nh[1]);
  EXPECT_EQ(m->ml_link_nh[0]->rnh_refcnt, 1u);
  EXPECT_EQ(a->ifl_ml_nh_index, m->ml_link_nh[0]->rnh_index);
  EXPECT_NE(a->ifl_ppp->pp_lflags & ML_PP_STATIC, 0);
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), 0) << "already bound: left alone";
  EXPECT_EQ(m->ml_link_nh[0]->rnh_refcnt, 1u);
  int id;
  EXPECT_EQ(ml_get_lindex(bundle, 11, &id), 0);
  // Remembered to check that unbinding the neighbour leaves this slot with the same next hop.
  uint32_t b_index = m->ml_link_nh[1]->rnh_index;
  // Unbinding the first releases only its own next hop.
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_DELETE, 1), 0);
  EXPECT_EQ(m->ml_link_nh[0], nullptr);
  ASSERT_NE(m->ml_link_nh[1], nullptr);
  EXPECT_EQ(m->ml_link_nh[1]->rnh_index, b_index);
  EXPECT_EQ(parked, (strings{"firstref 500", "firstref 501", "noref 500"}));
  // The unbind also takes the id and the next hop index away from the link, so a new bind needs a
  // new id first.
  EXPECT_EQ(a->ifl_ml_link_id, -1);
  EXPECT_EQ(a->ifl_ml_nh_index, 0u);
  EXPECT_EQ(ml_get_lindex(bundle, 11, &id), -1);
  EXPECT_TRUE(logged("INCR: ml_handle_static_bundling: index 500, refcnt 0"));
  EXPECT_TRUE(logged("ml_handle_static_bundling: Freed rnh[0] with 500"));
}

TEST_F(multilink_static, ADeferredReleaseKeepsTheBitUntilTheNextHopGoes) {
  ifl_t *a = ppp_link(11);
  ASSERT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), 0);
  int id = a->ifl_ml_link_id;
  // The link is still bound when its id is released, so the release is deferred and the bit stays
  // set. This keeps the id, and with it the next hop slot, from being given to another link. The
  // unbind below completes the release and clears both the bit and the deferred mark.
  ASSERT_EQ(ml_bitstring_op(bundle, 11, IFOP_DELETE, &id, 1), 0);
  EXPECT_EQ(bundle->ifl_ml->ml_lid_bits[0], 0x1);
  ASSERT_EQ(ml_handle_static_bundling(bundle, a, IFOP_DELETE, 1), 0);
  EXPECT_EQ(bundle->ifl_ml->ml_lid_bits[0], 0x0);
  EXPECT_EQ(bundle->ifl_ml->ml_links[0].ms_deferred, 0);
}

// Two kinds of ending. Setups that cannot be bundled statically return EOPNOTSUPP, which tells the
// caller to bind in another way: static mode off, PPP over ATM, or a frame-relay bundle. A link
// without an id or a failed next hop allocation returns 0 and leaves the link unbound, so callers
// must look at the static flag and not at the result alone.
TEST_F(multilink_static, RefusalsAndQuietEnds) {
  ifl_t *a = ppp_link(11);
  hooks.static_bundling = 0;
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), EOPNOTSUPP);
  hooks.static_bundling = 1;
  a->ifl_encap = ML_ENCAP_PPP_ATM;
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), EOPNOTSUPP);
  a->ifl_encap = 0;
  bundle->ifl_link_type = ML_LINKTYPE_FR;
  dev->ifd_kind = ML_LINKTYPE_FR;
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), EOPNOTSUPP);
  bundle->ifl_link_type = ML_LINKTYPE_PPP;
  dev->ifd_kind = ML_LINKTYPE_PPP;
  a->ifl_ml_link_id = -1;
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), 0);
  EXPECT_EQ(a->ifl_ppp->pp_lflags & ML_PP_STATIC, 0);
  a->ifl_ml_link_id = 0;
  nh_alloc_fails = true;
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), 0);
  EXPECT_TRUE(logged("ml_handle_static_bundling:Link Nexthop allocation failed"));
  EXPECT_EQ(a->ifl_ppp->pp_lflags & ML_PP_STATIC, 0);
  EXPECT_EQ(ml_link_present(bundle), false);
  // A bundle found by the link's bundle name.
  nh_alloc_fails = false;
  static char name[ML_NAMEREC_LEN] = "lsq-0/0/0.0";
  a->ifl_ppp->pp_bundle_name = name;
  // No bundle is passed, so it is looked up by the name in the link's PPP record. The name is
  // static because the record still points at it in TearDown.
  EXPECT_EQ(ml_handle_static_bundling(nullptr, a, IFOP_ADD, 1), 0);
  EXPECT_TRUE(ml_link_present(bundle));
}

TEST_F(multilink_static, ABackupBindsOnlyWithTheBundlesGeneration) {
  backup = true;
  bundle->ifl_gennum = 7;
  ifl_t *a;
  {
    // The request lasts just long enough for ppp_link to take id 2 from slot 19. Without a request
    // on a backup there would be no id to take.
    replicated_request req(RTCB_TYPE_IFL);
    req.set(19, 2, RTCB_TYPE_IFL);
    a = ppp_link(11);
  }
  ASSERT_EQ(a->ifl_ml_link_id, 2);
  // A backup does not choose a next hop of its own: with index 0 the bind returns 0 and does
  // nothing. Once it has 900, the bundle index and generation the link got from the master must
  // match the bundle. Generation 6 against 7 means another incarnation of the bundle, so the bind
  // is skipped until both are 7.
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), 0);
  EXPECT_EQ(a->ifl_ppp->pp_lflags & ML_PP_STATIC, 0) << "no replicated next hop";
  a->ifl_ml_nh_index = 900;
  a->ifl_ml_failover[0] = 100;
  a->ifl_ml_failover[1] = 6;
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), 0);
  EXPECT_TRUE(logged("from bundle: ml-ifl idx 100, generation 7\n\t\tfrom link: ml-ifl idx 100, generation 6"));
  EXPECT_TRUE(logged("skipping static bundling due to mismatch"));
  EXPECT_EQ(ml_link_present(bundle), false);
  a->ifl_ml_failover[1] = 7;
  EXPECT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), 0);
  ASSERT_NE(bundle->ifl_ml->ml_link_nh[2], nullptr);
  EXPECT_EQ(bundle->ifl_ml->ml_link_nh[2]->rnh_index, 900u) << "the master's index";
  EXPECT_TRUE(ml_link_present(bundle));
}

TEST_F(multilink_static, TheDisplayShowsSlotsIdsAndNextHops) {
  ifl_t *a = ppp_link(11);
  ifl_t *b = ppp_link(12);
  ppp_link(13);
  ifl_t *d = ppp_link(14);
  (void)b;
  int id = 1;
  // Releasing ids 1 and 2 leaves a gap between the bound links 0 and 3, so the display has to show
  // slot numbers and not positions in a list.
  ASSERT_EQ(ml_bitstring_op(bundle, 12, IFOP_DELETE, &id, 0), 0);
  id = 2;
  ASSERT_EQ(ml_bitstring_op(bundle, 13, IFOP_DELETE, &id, 0), 0);
  ASSERT_EQ(ml_handle_static_bundling(bundle, a, IFOP_ADD, 1), 0);
  ASSERT_EQ(ml_handle_static_bundling(bundle, d, IFOP_ADD, 1), 0);
  kmem::log().clear();
  EXPECT_EQ(ml_bundle_info_write("lsq-0/0/0.0", 11), 0);
  strings lines;
  for (const auto &[pri, line] : kmem::log()) lines.push_back(line);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "\nBundle Name              : lsq-0/0/0.0\n");
  EXPECT_EQ(lines[1], "    Bundle ID            : 0 current links 2\n");
  // Each of the eight places shows its bit with its value inside the byte: id 0 prints 1 and id 3
  // prints 8.
  EXPECT_EQ(lines[2], "    Link ID string:      :  1 0 0 8 0 0 0 0 \n");
  EXPECT_EQ(lines[3], "    Links[0]             : IFL Index 11, Link ID 0 (0), NH ID 500 (500)\n");
  EXPECT_EQ(lines[4], "    Links[3]             : IFL Index 14, Link ID 3 (3), NH ID 501 (501)\n");
  EXPECT_EQ(lines[5], "    Link NH[0]           : Reference count 1\n");
  // Three heading lines, two links and two link next hops.
  EXPECT_EQ(lines.size(), 7u) << "unused slots only with debug 0x100";
  ml_debug_flags = ML_DBG_UNUSED;
  kmem::log().clear();
  EXPECT_EQ(ml_bundle_info_write("lsq-0/0/0.0", 11), 0);
  // With the debug flag the unused entries are listed too: the three heading lines, then 16 link
  // slots and 16 next hop slots.
  EXPECT_EQ(kmem::log().size(), 3u + 16u + 16u);
  EXPECT_EQ(ml_bundle_info_write("lsq-0/0/0.7", 11), ENOENT);
  EXPECT_TRUE(logged("ml_sysctl_bundle_info: Couldn't find the multilink bundle IFL lsq-0/0/0.7"));
  // With a limit of 0 the display does not reach the bundle's slots; it fails with EINVAL, which
  // the log shows as 22.
  hooks.max_links = 0;
  EXPECT_EQ(ml_bundle_info_write("lsq-0/0/0.0", 11), EINVAL);
  EXPECT_TRUE(logged("Displaying the bundle IFL (lsq-0/0/0.0) information failed with error 22"));
}


// ---- member links ----

// A 17-byte bundle name record: the unit's name and, in byte 15, its length.
std::vector<uint8_t> name_record(const char *name) {
  std::vector<uint8_t> r(ML_DATA_LEN, 0);
  memcpy(r.data(), name, strlen(name));
  r[ML_DATA_NAMELEN] = static_cast<uint8_t>(strlen(name));
  return r;
}

// Adds a frame-relay bundle, unit 300 on ml-0/0/0, next to the PPP bundle of the base class. Both
// devices share the same hooks, so calls for either bundle end up in one list.
class multilink_fr : public multilink {
 protected:
  void SetUp() override {
    multilink::SetUp();
    frdev = h.device("ml-0/0/0", 30);
    frdev->ifd_ml_dev = &hooks;
    frdev->ifd_media_type = ML_IFTYPE_BUNDLE;
    frdev->ifd_kind = ML_LINKTYPE_FR;
    frb = h.unit(frdev, 0, 300, ML_IFL_HARDDOWN);
    frb->ifl_encap = ML_ENCAP_BUNDLE_FR;
    frb->ifl_link_type = ML_LINKTYPE_FR;
    frb->ifl_mtu = 1500;
    ASSERT_NE(ml_bundle_of(frb), nullptr);
  }
  void TearDown() override {
    // The members' link records are dropped and the frame-relay bundle released first; the base
    // class then frees the PPP records and its own bundle.
    for (ifl_t *l : fr_links) ml_link_forget(l);
    ml_bundle_release(frb);
    multilink::TearDown();
  }
  // A frame-relay member on a device of its own naming the given bundle.
  ifl_t *fr_link(uint32_t index, const char *bundle_name = "ml-0/0/0.0") {
    ifd_t *d = h.device("t1-0/0/" + std::to_string(index), static_cast<uint16_t>(index));
    d->ifd_media.ifd_link = ML_IFML_FRAMERELAY;
    ifl_t *l = h.unit(d, 5, index);
    l->ifl_encap = ML_ENCAP_FR;
    int id = -1;
    EXPECT_EQ(ml_bitstring_op(frb, index, IFOP_ADD, &id, 0), 0);
    l->ifl_ml_link_id = static_cast<int16_t>(id);
    if (bundle_name != nullptr) {
      struct ml_link *r = ml_link_of(l);
      std::vector<uint8_t> rec = name_record(bundle_name);
      memcpy(r->ml_bundle, rec.data(), ML_DATA_LEN);
      r->ml_has_bundle = true;
    }
    fr_links.push_back(l);
    return l;
  }
  ifd_t *frdev = nullptr;
  ifl_t *frb = nullptr;
  std::vector<ifl_t *> fr_links;
};

class multilink_pending_ppp : public multilink, public ::testing::WithParamInterface<bool> {};

// Walks one member through its whole life with the real frame-relay functions. Operation 1 joins
// and 3 leaves; link state 0 asks for up and 8 for down. Joining a device without down flags also
// brings the link up, so the bundle comes up within the join.
TEST_F(multilink_fr, AMemberJoinsComesUpGoesDownAndLeaves) {
  ifl_t *l = fr_link(21);
  ASSERT_EQ(mlfr_link_op(l, 1), 0);
  EXPECT_TRUE(logged("[mlfr] t1-0/0/21.5 joins ml-0/0/0.0"));
  EXPECT_EQ(l->ifl_fr_lflags & (ML_FR_MEMBER | ML_FR_LINK_UP), ML_FR_MEMBER | ML_FR_LINK_UP) << "a sound device comes up";
  EXPECT_TRUE(l->ifl_dev->ifd_fr_flags & FR_IFD_MLFR_MEMBER);
  EXPECT_TRUE(logged("[mlfr] t1-0/0/21.5 of ml-0/0/0.0 is up"));
  EXPECT_EQ(hooks_only(), (strings{"notify 0 1", "link 8 0", "bundle 3", "link 10 0"}));
  EXPECT_EQ(mlfr_link_op(l, 1), EEXIST);

  calls.clear();
  kmem::log().clear();
  mlfr_linkstate_op(l, 8);
  EXPECT_FALSE(l->ifl_fr_lflags & ML_FR_LINK_UP);
  EXPECT_TRUE(logged("[mlfr] t1-0/0/21.5 of ml-0/0/0.0 is down"));
  EXPECT_EQ(hooks_only(), (strings{"link 11 0", "bundle 4"}));
  calls.clear();
  mlfr_linkstate_op(l, 1);
  EXPECT_EQ(hooks_only(), strings{}) << "a request that changes nothing is not handled";

  // A device that is down keeps its member down even on an up request.
  l->ifl_dev->ifd_status |= 0x2;
  mlfr_linkstate_op(l, 0);
  EXPECT_FALSE(l->ifl_fr_lflags & ML_FR_LINK_UP);
  l->ifl_dev->ifd_status &= ~0x2u;

  // A refused change is rolled back on the member.
  refuse = {"bundle 3"};
  kmem::log().clear();
  mlfr_linkstate_op(l, 0);
  EXPECT_FALSE(l->ifl_fr_lflags & ML_FR_LINK_UP);
  EXPECT_TRUE(logged("[mlfr] t1-0/0/21.5: error 5 <"));
  EXPECT_TRUE(logged("> bringing ml-0/0/0.0 up"));
  refuse.clear();

  // Planted so that the check below shows the leave clearing it.
  l->ifl_ml_nh_index = 77;
  ASSERT_EQ(mlfr_link_op(l, 3), 0);
  EXPECT_TRUE(logged("[mlfr] t1-0/0/21.5 leaves ml-0/0/0.0"));
  EXPECT_EQ(l->ifl_fr_lflags & (ML_FR_MEMBER | ML_FR_LINK_UP), 0);
  EXPECT_FALSE(l->ifl_dev->ifd_fr_flags & FR_IFD_MLFR_MEMBER) << "no unit of the device is bundled";
  EXPECT_EQ(l->ifl_ml_nh_index, 0u);
  EXPECT_EQ(frb->ifl_ml->ml_links[0].ms_ifl_index, 0u);
}

// A member that cannot join must be left without any flags. The cases differ in the bundle name or
// the encapsulation, and a name of the PPP bundle is an error of type (EINVAL), not of lookup
// (ENXIO).
TEST_F(multilink_fr, JoinRefusalsAndAHardDownDevice) {
  ifl_t *ppp_bundle = bundle;
  (void)ppp_bundle;
  struct {
    const char *what;
    const char *names;
    uint8_t encap;
    int error;
    const char *log;
  } cases[] = {
      {"no bundle name", nullptr, ML_ENCAP_FR, ENXIO, nullptr},
      {"no such bundle", "ml-0/0/0.9", ML_ENCAP_FR, ENXIO, nullptr},
      {"a PPP bundle", "lsq-0/0/0.0", ML_ENCAP_FR, EINVAL, nullptr},
      {"PPP over frame relay", "ml-0/0/0.0", ML_ENCAP_PPP_FR, EINVAL,
       "[mlfr] encapsulation mismatch between t1-0/0/2"},
  };
  uint32_t index = 22;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kmem::log().clear();
    ifl_t *l = fr_link(index++, c.names);
    l->ifl_encap = c.encap;
    EXPECT_EQ(mlfr_link_op(l, 1), c.error);
    EXPECT_EQ(l->ifl_fr_lflags, 0);
    if (c.log != nullptr) EXPECT_TRUE(logged(c.log));
  }
  EXPECT_EQ(mlfr_link_op(nullptr, 1), ENXIO);

  ifl_t *l = fr_link(index++);
  // A hard-down device does not stop the join, only the link-up that normally follows. The id is 4
  // because the four refused links before this one still hold 0 to 3.
  l->ifl_dev->ifd_status |= 0x1;
  calls.clear();
  ASSERT_EQ(mlfr_link_op(l, 1), 0);
  EXPECT_EQ(l->ifl_fr_lflags, ML_FR_MEMBER) << "joined but not up";
  EXPECT_TRUE(l->ifl_dev->ifd_status & 0x8) << "the device is marked link down";
  EXPECT_EQ(hooks_only(), (strings{"notify 4 1", "link 8 4"})) << "bound, no link-up";
  ASSERT_EQ(mlfr_link_op(l, 3), 0);
}

// Once a twin exists, link state requests are handled by the switchover version. Its last argument
// tells of an APS change: without it a down device keeps the link down, and with it the link comes
// up although the device is still marked down.
TEST_F(multilink_fr, ATwinnedMemberFollowsItsSwitchover) {
  ifl_t *l = fr_link(31), *twin = fr_link(32);
  ASSERT_EQ(mlfr_link_op(l, 1), 0);
  twin_of = twin;
  calls.clear();
  mlfr_sw_linkstate_op(l, 0, 0);
  EXPECT_EQ(hooks_only(), strings{}) << "already up: nothing changes";
  l->ifl_dev->ifd_status |= 0x2;
  mlfr_linkstate_op(l, 8);  // goes the switchover way
  EXPECT_FALSE(l->ifl_fr_lflags & ML_FR_LINK_UP);
  // With an APS change the device's state does not matter.
  mlfr_sw_linkstate_op(l, 0, 1);
  EXPECT_TRUE(l->ifl_fr_lflags & ML_FR_LINK_UP);
  twin_of = nullptr;
  l->ifl_dev->ifd_status &= ~0x2u;
  ASSERT_EQ(mlfr_link_op(l, 3), 0);
}

// Frames are 30 bytes long, so the delivered length shows what was removed. Frame relay takes off
// two address bytes and two protocol bytes (26); PPP takes off FF 03 and the protocol (26), or the
// protocol alone when the address bytes are absent (28). A frame that stays with the link layer
// arrives whole with 30. The receiving unit is found by the receive index, and an unknown index
// drops the frame.
TEST_F(multilink_fr, MemberInputReachesTheBundleOrItsLinkLayer) {
  mbuf_zones_start();
  h.family(frb, IF_AF_INET);
  h.family(bundle, IF_AF_INET);
  ifl_t *fr = fr_link(41), *alone = fr_link(42, nullptr);
  ifd_t *pd = h.device("so-0/0/43", 43);
  pd->ifd_media.ifd_link = ML_IFML_PPP;
  ifl_t *ppp = h.unit(pd, 0, 43);
  ppp->ifl_ppp = new ppp_ifl{};
  links.push_back(ppp);
  std::vector<uint8_t> rec = name_record("lsq-0/0/0.0");
  ppp->ifl_ppp->pp_bundle_name = reinterpret_cast<char *>(rec.data());
  ifl_t *lone_ppp = h.unit(pd, 1, 44);
  lone_ppp->ifl_ppp = new ppp_ifl{};
  links.push_back(lone_ppp);
  ifd_t *ad = h.device("at-0/0/45", 45);
  ad->ifd_media.ifd_link = ML_IFML_ATM;
  ifl_t *atm = h.unit(ad, 0, 45);
  atm->ifl_encap = ML_ENCAP_PPP_ATM;
  atm->ifl_ppp = new ppp_ifl{};
  atm->ifl_ppp->pp_bundle_name = reinterpret_cast<char *>(rec.data());
  links.push_back(atm);

  enum kind { mlfr, mlppp, mlppp_atm };
  struct {
    const char *what;
    kind k;
    uint32_t rcvif;
    std::vector<uint8_t> head;
    int error;
    const char *to;
  } cases[] = {
      {"frame relay: the LMI circuit", mlfr, 41, {0x00, 0x01, 0x03, 0x08}, 0, "fr 30"},
      {"frame relay: a member's IPv4", mlfr, 41, {0x18, 0x41, 0x03, 0xcc, 0x45}, 0, "inet 26"},
      {"frame relay: a unit without a bundle", mlfr, 42, {0x18, 0x41, 0x03, 0xcc}, 0, "fr 30"},
      {"frame relay: an unknown unit", mlfr, 999, {0x18, 0x41, 0x03, 0xcc}, 0, ""},
      {"PPP: IPv4 loses both address bytes and the protocol", mlppp, 43, {0xff, 0x03, 0x00, 0x21, 0x45}, 0, "inet 26"},
      {"PPP: IPv4 without the address bytes", mlppp, 43, {0x00, 0x21, 0x45}, 0, "inet 28"},
      {"PPP: LCP stays with its member", mlppp, 43, {0xff, 0x03, 0xc0, 0x21}, 0, "sppp 30"},
      {"PPP: a unit without a bundle", mlppp, 44, {0xff, 0x03, 0x00, 0x21}, 0, "sppp 30"},
      {"PPP: an unknown unit", mlppp, 999, {0xff, 0x03, 0x00, 0x21}, 0, ""},
      {"PPP over ATM: IPv4", mlppp_atm, 45, {0x00, 0x21, 0x45}, 0, "inet 28"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    delivered.clear();
    std::vector<uint8_t> frame = c.head;
    frame.resize(30, 0);
    struct mbuf *m = m_devget(frame.data(), 30, 0, c.rcvif, nullptr);
    ASSERT_NE(m, nullptr);
    if (c.k == mlfr)
      mlfr_bl_input(fr->ifl_dev, m);
    else if (c.k == mlppp)
      mlppp_bl_input(pd, m);
    else
      EXPECT_EQ(mlppp_atm_bl_input(atm, m), c.error);
    EXPECT_EQ(delivered, *c.to ? strings{c.to} : strings{});
  }
  // Without a name the circuit belongs to no bundle, and the ATM input reports this to its caller,
  // where the other two inputs pass the frame to the link layer.
  atm->ifl_ppp->pp_bundle_name = nullptr;
  uint8_t v4[] = {0x00, 0x21, 0x45, 0};
  EXPECT_EQ(mlppp_atm_bl_input(atm, m_devget(v4, 4, 0, 45, nullptr)), ENOENT) << "a circuit without a bundle";
  (void)alone;
  // The name record is a local of this test, while the PPP records live on until TearDown, so the
  // pointers are removed here.
  for (ifl_t *u : {ppp, lone_ppp, atm}) u->ifl_ppp->pp_bundle_name = nullptr;
}

TEST_F(multilink_fr, AConfiguredBundleBindsItsPendingMembers) {
  EXPECT_EQ(mlfr_add_links_to_bundle(frdev, frb, 1), 0) << "nothing pending";
  ifl_t *a = fr_link(71), *unnamed = fr_link(72, nullptr);
  // Forgets the id that fr_link reserved, so the check below can see that the bind gave the member
  // a new one.
  a->ifl_ml_link_id = -1;
  std::vector<uint8_t> rec = name_record("ml-0/0/0.0");
  ASSERT_EQ(ml_handle_bundle_ifl_patricia_op(rec.data(), a, IFOP_ADD), 1);
  ASSERT_EQ(ml_handle_bundle_ifl_patricia_op(rec.data(), unnamed, IFOP_ADD), 1);
  // Binds what is waiting under the bundle's name. A member without a bundle name is logged and
  // passed over, and the call still succeeds, so one bad entry does not hold up the others.
  ASSERT_EQ(mlfr_add_links_to_bundle(frdev, frb, 1), 0);
  EXPECT_EQ(a->ifl_fr_lflags & (ML_FR_MEMBER | ML_FR_LINK_UP), ML_FR_MEMBER | ML_FR_LINK_UP);
  EXPECT_GE(a->ifl_ml_link_id, 0) << "a link id was handed out";
  EXPECT_EQ(unnamed->ifl_fr_lflags, 0);
  EXPECT_TRUE(logged("Error adding t1-0/0/72.5 to bundle ml-0/0/0.0 No bundle option found"));
  // The member leaves the bundle first. Both are then taken out of the pending record, which is
  // global and would otherwise keep pointers to units that end with this test.
  ASSERT_EQ(mlfr_link_op(a, 3), 0);
  (void)ml_handle_bundle_ifl_patricia_op(rec.data(), a, IFOP_DELETE);
  (void)ml_handle_bundle_ifl_patricia_op(rec.data(), unnamed, IFOP_DELETE);
}

// The parameter selects a backup with static bundling off or a master with it on. Static bundling
// is tried first; where it is not supported, the bind is left to the PPP layer, which here records
// the request.
TEST_P(multilink_pending_ppp, AConfiguredPppBundleBindsStaticallyOrLeavesItToPpp) {
  const bool on_backup = GetParam();
  hooks.static_bundling = on_backup ? 0 : 1;
  ifl_t *l = ppp_link(81);
  l->ifl_encap = 6;
  std::vector<uint8_t> rec = name_record("lsq-0/0/0.0");
  l->ifl_ppp->pp_bundle_name = reinterpret_cast<char *>(rec.data());
  ASSERT_EQ(ml_handle_bundle_ifl_patricia_op(rec.data(), l, IFOP_ADD), 1);
  // Turned on only now, because ppp_link would otherwise look for a replicated id and find no
  // request.
  backup = on_backup;
  calls.clear();
  ASSERT_EQ(mlppp_add_links_to_bundle(dev, bundle, 1), 0);
  backup = false;
  if (on_backup) {
    EXPECT_EQ(hooks_only(), strings{"uppp_link_op 81 1"}) << "no static bundling: PPP binds the link";
  } else {
    EXPECT_TRUE(l->ifl_ppp->pp_lflags & ML_PP_STATIC);
    // A static bind uses the link id as the slot number.
    EXPECT_EQ(bundle->ifl_ml->ml_links[l->ifl_ml_link_id].ms_ifl_index, 81u);
    EXPECT_EQ(ml_handle_static_bundling(bundle, l, IFOP_DELETE, 1), 0);
  }
  (void)ml_handle_bundle_ifl_patricia_op(rec.data(), l, IFOP_DELETE);
  l->ifl_ppp->pp_bundle_name = nullptr;
}
INSTANTIATE_TEST_SUITE_P(engine, multilink_pending_ppp, ::testing::Bool());

TEST_F(multilink, AMemberLeavesThePendingRecordOfTheBundleItNames) {
  ifl_t *l = ppp_link(92), *other = ppp_link(93);
  std::vector<uint8_t> rec = name_record("lsq-0/0/7.0");
  ASSERT_EQ(ml_handle_bundle_ifl_patricia_op(rec.data(), l, IFOP_ADD), 1);
  ASSERT_EQ(ml_handle_bundle_ifl_patricia_op(rec.data(), other, IFOP_ADD), 1);
  // The member is in the pending record, but this function finds the name through the member's own
  // link record. As there is none yet, nothing is removed.
  ml_pending_bundle_remove(l);
  ifl_t *const *members = ml_pending_members("lsq-0/0/7.0");
  ASSERT_NE(members, nullptr);
  EXPECT_EQ(members[0], l) << "a unit without a member record names no bundle";
  struct ml_link *ml = ml_link_of(l);
  ml->ml_has_bundle = true;
  memcpy(ml->ml_bundle, rec.data(), rec.size());
  ml_pending_bundle_remove(l);
  // A second removal finds nothing to do and must not disturb the other member.
  ml_pending_bundle_remove(l);
  EXPECT_EQ(std::count(members, members + ML_PENDING_MEMBERS, l), 0);
  EXPECT_EQ(std::count(members, members + ML_PENDING_MEMBERS, other), 1) << "the other member stays";
  (void)ml_handle_bundle_ifl_patricia_op(rec.data(), other, IFOP_DELETE);
  ml_link_forget(l);
}

extern "C" int __real_uppp_link_op(ifl_t *ifl, int op);  // the PPP layer's own, behind the recording wrap

// Runs the real PPP join and leave behind the recording wrap. The failures come first: no name, a
// name without a bundle, and a name that belongs to an ordinary unit. None of these may leave a
// flag on the member.
TEST_F(multilink, APppMemberJoinsComesUpAndLeavesItsBundle) {
  ifl_t *l = ppp_link(91);
  struct ppp_ifl *pp = l->ifl_ppp;
  EXPECT_EQ(__real_uppp_link_op(l, 1), ENXIO) << "no bundle name";
  std::vector<uint8_t> none = name_record("lsq-9/9/9.0"), self = name_record("so-0/0/91.0"),
                       rec = name_record("lsq-0/0/0.0");
  pp->pp_bundle_name = reinterpret_cast<char *>(none.data());
  EXPECT_EQ(__real_uppp_link_op(l, 1), ENOENT);
  pp->pp_bundle_name = reinterpret_cast<char *>(self.data());
  EXPECT_EQ(__real_uppp_link_op(l, 1), EINVAL) << "a unit that is no multilink PPP bundle";
  EXPECT_EQ(pp->pp_lflags, 0);
  // Leaving a bundle that is gone still ends the membership.
  pp->pp_lflags = PP_BUNDLED | ML_PP_LINK_UP;
  pp->pp_bundle_name = reinterpret_cast<char *>(none.data());
  EXPECT_EQ(__real_uppp_link_op(l, 3), ENOENT);
  EXPECT_EQ(pp->pp_lflags, 0);
  pp->pp_bundle_name = reinterpret_cast<char *>(rec.data());
  // A backup without the master's values waits for them.
  backup = true;
  EXPECT_EQ(__real_uppp_link_op(l, 1), 0);
  backup = false;
  EXPECT_EQ(pp->pp_lflags & PP_BUNDLED, 0);
  // Stand for values received earlier from a master. A completed join uses them up and sets both
  // to 0, so they cannot be applied to a later join.
  pp->pp_failover[0] = pp->pp_failover[1] = 7;
  ASSERT_EQ(__real_uppp_link_op(l, 1), 0);
  EXPECT_TRUE(logged("[mlppp] so-0/0/91.0 joins lsq-0/0/0.0\n"));
  EXPECT_EQ(pp->pp_lflags & PP_BUNDLED, PP_BUNDLED);
  EXPECT_EQ(pp->pp_failover[0] | pp->pp_failover[1], 0u);
  EXPECT_EQ(__real_uppp_link_op(l, 1), EEXIST);
  EXPECT_TRUE(logged("[mlppp] so-0/0/91.0: error 17 <"));
  // Up and down in the bundle; a hard-down device keeps it down.
  l->ifl_dev->ifd_status |= 0x1;
  // State 0 asks for up, but the device is hard down, so the flag stays clear. The same request
  // works once the device's flag is gone.
  uppp_linkstate_op(l, 0);
  EXPECT_EQ(pp->pp_lflags & ML_PP_LINK_UP, 0);
  l->ifl_dev->ifd_status &= ~0x1u;
  calls.clear();
  uppp_linkstate_op(l, 0);
  EXPECT_EQ(pp->pp_lflags & ML_PP_LINK_UP, ML_PP_LINK_UP);
  EXPECT_TRUE(logged("[mlppp] so-0/0/91.0 of lsq-0/0/0.0 is up\n"));
  EXPECT_EQ(hooks_only(), (strings{"bundle 3", "link 10 " + std::to_string(l->ifl_ml_link_id)}))
      << "the bundle meets its minimum and the link is up in it";
  kmem::log().clear();
  uppp_linkstate_op(l, 0);
  EXPECT_FALSE(logged("is up")) << "already up";
  // Keepalives taking the link down and up take it down and up in the bundle.
  uppp_ifl_set_linkup(l, 0);
  EXPECT_EQ(pp->pp_lflags & ML_PP_LINK_UP, 0);
  uppp_ifl_set_linkup(l, 1);
  EXPECT_EQ(pp->pp_lflags & ML_PP_LINK_UP, ML_PP_LINK_UP);
  // Refuses the link-down message for this member's id. The flag then stays up, because the bundle
  // still treats the link as up; this mirrors the refused link-up, which leaves a member down.
  refuse.insert("link 11 " + std::to_string(l->ifl_ml_link_id));
  uppp_linkstate_op(l, 1);
  EXPECT_EQ(pp->pp_lflags & ML_PP_LINK_UP, ML_PP_LINK_UP) << "a refused down keeps the flag";
  EXPECT_TRUE(logged("[mlppp] so-0/0/91.0: error 5 <"));
  EXPECT_TRUE(logged("bringing lsq-0/0/0.0 down\n"));
  refuse.clear();
  // Leaving takes the flags and the link away.
  ASSERT_EQ(__real_uppp_link_op(l, 3), 0);
  EXPECT_TRUE(logged("[mlppp] so-0/0/91.0 leaves lsq-0/0/0.0\n"));
  EXPECT_EQ(pp->pp_lflags & (PP_BUNDLED | ML_PP_LINK_UP), 0);
  for (const auto &slot : bundle->ifl_ml->ml_links) EXPECT_NE(slot.ms_ifl_index, 91u);
  pp->pp_bundle_name = nullptr;
}

// A unit change on a backup engine gives a PPP link the master's link next
// hop, id and bundle values and binds it statically, which brings it into
// its bundle; a change without valid values unbinds it.
TEST_F(multilink_static, ABackupsUnitChangeBindsAPppLinkWithTheMastersValues) {
  ifl_t *l = ppp_link(13);
  std::vector<uint8_t> rec = name_record("lsq-0/0/0.0");
  l->ifl_ppp->pp_bundle_name = reinterpret_cast<char *>(rec.data());
  bundle->ifl_gennum = 4;
  // The capabilities are global to the test binary, so a copy is kept and written back at the end.
  const struct qrv_kernel_caps caps = *qrv_cap_p;
  // Sends one unit change while a replicated request is in force. The bundle index and generation
  // always match the bundle (generation 4), so the next hop, id and tag decide what happens.
  // Subunit and status repeat the unit's own values, so the change asks for nothing else.
  auto change = [&](uint32_t nh, uint32_t id, uint32_t tag) {
    replicated_request req(RTCB_TYPE_IFL);
    req.set(11, nh, tag);
    req.set(19, id, tag);
    req.set(29, bundle->ifl_index, 0);
    req.set(30, 4, 0);
    iflconfig_req r{};
    r.ilr_subunit = l->ifl_subunit;
    r.ilr_status = l->ifl_status;
    return sppp_iflconfig(l->ifl_dev, l, IFOP_CHANGE, &r, nullptr);
  };
  backup = true;
  // The replica capability is needed along with the backup flag for the unit change to look at the
  // master's values.
  qrv_cap_p->replica = 1;
  // The link had reserved an id of its own in ppp_link; the master's id 5 replaces it, and the
  // next hop is created under the master's index 910 and not from the local counter.
  ASSERT_EQ(change(910, 5, RTCB_TYPE_IFL), 0);
  EXPECT_EQ(l->ifl_ml_link_id, 5);
  EXPECT_EQ(l->ifl_ppp->pp_lflags & ML_PP_STATIC, ML_PP_STATIC);
  ASSERT_NE(bundle->ifl_ml->ml_link_nh[5], nullptr);
  EXPECT_EQ(bundle->ifl_ml->ml_link_nh[5]->rnh_index, 910u) << "the master's next hop";
  EXPECT_NE(std::find(calls.begin(), calls.end(), "uppp_link_op 13 1"), calls.end()) << "the link joins its bundle";
  // The message about invalid values is a trace line and appears only with this flag.
  ml_debug_flags = ML_DBG_TRACE;
  ASSERT_EQ(change(0, 0, 0), 0);
  EXPECT_TRUE(logged("sppp_iflconfig: Invalid params from rtcb for interface ,(13) so-0/0/13, nh id 0, link id 0"));
  EXPECT_EQ(l->ifl_ppp->pp_lflags & ML_PP_STATIC, 0) << "unbound";
  backup = false;
  *qrv_cap_p = caps;
  l->ifl_ppp->pp_bundle_name = nullptr;
}

TEST_F(multilink, AMemberWhoseHardDownClearsComesUpInItsBundle) {
  ifl_t *l = ppp_link(94);
  struct ppp_ifl *pp = l->ifl_ppp;
  std::vector<uint8_t> rec = name_record("lsq-0/0/0.0");
  pp->pp_bundle_name = reinterpret_cast<char *>(rec.data());
  ASSERT_EQ(__real_uppp_link_op(l, 1), 0);
  calls.clear();
  // The old status has the hard-down bit and the new one does not. This change alone must raise
  // the link in its bundle, without a separate link state call.
  uppp_ifl_handle_flags(l, UPPP_IFL_HARDDOWN, 0);
  EXPECT_EQ(pp->pp_lflags & ML_PP_LINK_UP, ML_PP_LINK_UP);
  EXPECT_TRUE(logged("[mlppp] so-0/0/94.0 of lsq-0/0/0.0 is up\n"));
  EXPECT_EQ(hooks_only(), (strings{"bundle 3", "link 10 " + std::to_string(l->ifl_ml_link_id)}));
  EXPECT_EQ(__real_uppp_link_op(l, 3), 0);
  pp->pp_bundle_name = nullptr;
}

TEST_F(multilink_fr, ABackupRebindsAMemberWhoseLinkNextHopChanged) {
  ifl_t *l = fr_link(91);
  ASSERT_EQ(mlfr_link_op(l, 1), 0);
  l->ifl_ml_nh_index = 900;
  ml_debug_flags = ML_DBG_TRACE;
  // The cases run on one member that stays joined until the last, so the one that makes it leave
  // has to come at the end. The current next hop is 900; on a backup, a valid and different value
  // such as 901 is what ends the membership.
  struct {
    const char *what;
    bool on_backup;
    uint32_t nh, tag;
    bool leaves;
    const char *log;
  } cases[] = {
      {"on the master nothing is read", false, 901, RTCB_TYPE_IFF, false, nullptr},
      {"invalid values", true, 0, 0, false, "ml_handle_link_nh_changes: Invalid params from rtcb for interface (91) t1-0/0/91, nh id 0,link id 0"},
      {"the same next hop", true, 900, RTCB_TYPE_IFF, false, "Skipping cleanup: New nh id 900 curr nh id 900,for interface (91) t1-0/0/91"},
      {"another next hop", true, 901, RTCB_TYPE_IFF, true, "[mlfr] t1-0/0/91.5 leaves ml-0/0/0.0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kmem::log().clear();
    backup = c.on_backup;
    {
      replicated_request req(RTCB_TYPE_IFF);
      // A family request, so the next hop sits in slot 9 and the link id in slot 8.
      req.set(9, c.nh, c.tag);
      req.set(8, 0, c.tag);
      ml_handle_link_nh_changes(l);
    }
    backup = false;
    EXPECT_EQ((l->ifl_fr_lflags & ML_FR_MEMBER) == 0, c.leaves);
    if (c.log != nullptr) EXPECT_TRUE(logged(c.log));
  }
  EXPECT_EQ(l->ifl_ml_nh_index, 0u) << "leaving clears the next hop";
}

// A unit change on a backup engine gives a frame-relay link the master's
// link next hop and id: it joins with them, a new next hop takes it out
// and back in, and without a bundle name or valid values nothing moves.
TEST_F(multilink_fr, ABackupsUnitChangeGivesALinkTheMastersValuesAndJoinsItsBundle) {
  ifl_t *l = fr_link(93);
  ifl_t *nameless = fr_link(94, nullptr);
  // The request is in force for the length of one configuration call. The device is taken off the
  // frame-relay list again afterwards, so no entry is left behind for a device that ends with the
  // test.
  auto change = [](ifl_t *u, uint32_t nh, uint32_t id, uint32_t tag) {
    replicated_request req(RTCB_TYPE_IFL);
    req.set(11, nh, tag);
    req.set(19, id, tag);
    iflconfig_req r{};
    r.ilr_subunit = u->ifl_subunit;
    r.ilr_status = u->ifl_status;
    int e = fr_iflconfig(u->ifl_dev, u, IFOP_CHANGE, &r, nullptr);
    fr_remove_ifd_from_list(u->ifl_dev);
    return e;
  };
  backup = true;
  ASSERT_EQ(change(l, 0, 0, 0), 0);
  EXPECT_FALSE(l->ifl_fr_lflags & ML_FR_MEMBER) << "invalid values: the link waits for the master's";
  ASSERT_EQ(change(l, 700, 2, RTCB_TYPE_IFL), 0);
  EXPECT_TRUE(l->ifl_fr_lflags & ML_FR_MEMBER);
  EXPECT_EQ(l->ifl_ml_nh_index, 700u);
  EXPECT_EQ(l->ifl_ml_link_id, 2);
  EXPECT_TRUE(logged("[mlfr] t1-0/0/93.5 joins ml-0/0/0.0"));
  kmem::log().clear();
  ASSERT_EQ(change(l, 700, 2, RTCB_TYPE_IFL), 0);
  EXPECT_FALSE(logged("leaves")) << "the same values keep the link where it is";
  // The next hop differs from the 700 in use, so the member leaves and joins again within one
  // call. The log shows the leave, and the flag checked afterwards shows that it came back.
  ASSERT_EQ(change(l, 701, 2, RTCB_TYPE_IFL), 0);
  EXPECT_TRUE(logged("[mlfr] t1-0/0/93.5 leaves ml-0/0/0.0"));
  EXPECT_TRUE(l->ifl_fr_lflags & ML_FR_MEMBER) << "back in with the new next hop";
  EXPECT_EQ(l->ifl_ml_nh_index, 701u);
  ASSERT_EQ(change(nameless, 702, 3, RTCB_TYPE_IFL), 0);
  EXPECT_FALSE(nameless->ifl_fr_lflags & ML_FR_MEMBER);
  EXPECT_EQ(nameless->ifl_ml_nh_index, 0u) << "a unit naming no bundle takes nothing";
  backup = false;
  kmem::log().clear();
  ASSERT_EQ(change(l, 703, 2, RTCB_TYPE_IFL), 0);
  EXPECT_EQ(l->ifl_ml_nh_index, 701u) << "a master reads no replicated values";
  ASSERT_EQ(mlfr_link_op(l, 3), 0);
}

// A frame-relay link with a redundancy record is an LSRHA link, active
// unless its record stands by; other units with one are not.
TEST_F(multilink_fr, AFrameRelayLinkWithARedundancyRecordIsAnLsrhaLink) {
  ifl_t *l = fr_link(96);
  EXPECT_FALSE(is_mlfr_lsrha_link(l)) << "no redundancy record";
  // A local record, so the pointer to it is removed from the unit before the test ends.
  struct ifl_redundancy r {};
  l->ifl_redundancy = &r;
  EXPECT_TRUE(is_mlfr_lsrha_link(l));
  EXPECT_TRUE(is_active_mlfr_lsrha_link(l));
  r.ifr_state = IFL_REDUNDANCY_STANDBY;
  EXPECT_TRUE(is_mlfr_lsrha_link(l));
  EXPECT_FALSE(is_active_mlfr_lsrha_link(l)) << "the standby of its pair";
  // The redundancy record is still there; the encapsulation alone makes the answer change.
  l->ifl_encap = ML_ENCAP_PPP_FR;
  EXPECT_FALSE(is_mlfr_lsrha_link(l)) << "PPP over frame relay is a PPP link";
  l->ifl_encap = ML_ENCAP_FR;
  l->ifl_redundancy = nullptr;
  EXPECT_FALSE(is_mlfr_lsrha_link(nullptr));
}

// A sympathetic change marks or unmarks the members as having their bundle down (0 sets the mark,
// 1 clears it) and does not end their membership. Walking the links with operation 3 does end it
// and empties the slots.
TEST_F(multilink_fr, WalkingAndSympatheticChangesReachEveryMember) {
  ifl_t *a = fr_link(95), *b = fr_link(96);
  ASSERT_EQ(mlfr_link_op(a, 1), 0);
  ASSERT_EQ(mlfr_link_op(b, 1), 0);
  ml_sympathetic_change(frb, 0);
  EXPECT_TRUE(a->ifl_fr_lflags & ML_FR_BUNDLE_DOWN);
  EXPECT_TRUE(b->ifl_fr_lflags & ML_FR_BUNDLE_DOWN);
  ml_sympathetic_change(frb, 1);
  EXPECT_FALSE((a->ifl_fr_lflags | b->ifl_fr_lflags) & ML_FR_BUNDLE_DOWN);
  ml_walk_links(frb, 3, 0);
  EXPECT_EQ((a->ifl_fr_lflags | b->ifl_fr_lflags) & ML_FR_MEMBER, 0) << "both left";
  EXPECT_EQ(frb->ifl_ml->ml_links[0].ms_ifl_index + frb->ifl_ml->ml_links[1].ms_ifl_index, 0u);
}

TEST_P(multilink_pending_ppp, WalkingTakesBundledPppMembersOut) {
  const bool keep = GetParam();
  ifl_t *a = ppp_link(97), *b = ppp_link(98);
  ASSERT_EQ(ml_link_op(bundle, 97, IFOP_ADD), 0);
  ASSERT_EQ(ml_link_op(bundle, 98, IFOP_ADD), 0);
  // One member carries the bundled flag and the other does not, though both hold a slot. The walk
  // goes by the flag, so the second is left alone.
  a->ifl_ppp->pp_lflags = PP_BUNDLED;
  calls.clear();
  ml_walk_links(bundle, 3, keep);
  EXPECT_EQ(hooks_only(), strings{"uppp_link_op 97 3"}) << "only the bundled member";
  // The leave request was only recorded, so it is the walk itself that clears the flag, unless its
  // last argument asks to keep it.
  EXPECT_EQ((a->ifl_ppp->pp_lflags & PP_BUNDLED) != 0, keep);
  (void)b;
}

// The remote MRRU is taken from the first offer and later different offers are rejected until it
// is reset. With 1400 the bundle MTU becomes 1404, IPv4 gets 1400 and MPLS 1388, which is 12 less.
// IPv6 was configured at 1400 already, so it is not marked as clamped, and family 52 is not
// touched.
TEST_F(multilink, TheRemoteMrruIsLearntOnceAndLimitsTheFamilies) {
  bundle->ifl_ml->ml_local_mrru = 1600;
  mlppp_apply_remote_mrru(bundle);
  EXPECT_EQ(bundle->ifl_mtu, 1500u) << "nothing known, no families: nothing changes";
  iff_t *inet = h.family(bundle, IF_AF_INET), *mpls = h.family(bundle, 37), *inet6 = h.family(bundle, IF_AF_INET6);
  iff_t *other = h.family(bundle, 52);
  ml_set_family_mtu(inet, bundle, 1500, 0);
  ml_set_family_mtu(mpls, bundle, 1500, 0);
  ml_set_family_mtu(inet6, bundle, 1400, 0);
  other->iff_mtu = 9000;
  struct mtus {
    uint32_t inet, mpls, inet6, other;
    bool inet_clamped, mpls_clamped, inet6_clamped;
  };
  auto now = [&] {
    return mtus{inet->iff_mtu, mpls->iff_mtu, inet6->iff_mtu, other->iff_mtu, (inet->iff_flags & ML_IFF_MTU_CLAMPED) != 0,
                (mpls->iff_flags & ML_IFF_MTU_CLAMPED) != 0, (inet6->iff_flags & ML_IFF_MTU_CLAMPED) != 0};
  };
  auto expect = [&](const mtus &want) {
    mtus got = now();
    EXPECT_EQ(got.inet, want.inet);
    EXPECT_EQ(got.mpls, want.mpls);
    EXPECT_EQ(got.inet6, want.inet6);
    EXPECT_EQ(got.other, want.other);
    EXPECT_EQ(got.inet_clamped, want.inet_clamped);
    EXPECT_EQ(got.mpls_clamped, want.mpls_clamped);
    EXPECT_EQ(got.inet6_clamped, want.inet6_clamped);
  };
  EXPECT_EQ(mlppp_set_remote_mrru(bundle, 1400), 0);
  EXPECT_EQ(bundle->ifl_mtu, 1404u);
  expect({1400, 1388, 1400, 9000, true, true, false});
  EXPECT_TRUE(logged("[mlppp] receive remote MRRU(1400) for lsq-0/0/0.0"));
  EXPECT_TRUE(logged("[mlppp] lsq-0/0/0.0 INET family iff_mtu=1400 (iff_cfg_mtu=1500)"));
  EXPECT_TRUE(logged("[mlppp] lsq-0/0/0.0 MPLS family iff_mtu=1388 (iff_cfg_mtu=1500)"));

  // A differing offer returns 1 and changes nothing: the value in use stays, and with it every
  // MTU.
  EXPECT_EQ(mlppp_set_remote_mrru(bundle, 1500), 1) << "another member's other MRRU";
  EXPECT_TRUE(logged("[mlppp] remote MRRU mismatch for lsq-0/0/0.0, rcvd=1500, current=1400"));
  expect({1400, 1388, 1400, 9000, true, true, false});
  EXPECT_EQ(bundle->ifl_mtu, 1404u);
  EXPECT_EQ(mlppp_set_remote_mrru(bundle, 1400), 0);
  EXPECT_TRUE(logged("[mlppp] remote MRRU (1400) unchanged for lsq-0/0/0.0"));

  // The reset forgets the value but leaves the families limited. They get their configured MTUs
  // back when the MRRU is next applied, so the two calls belong together.
  mlppp_reset_remote_mrru(bundle);
  EXPECT_EQ(bundle->ifl_ml->ml_remote_mrru, 0);
  EXPECT_TRUE(logged("[mlppp] lsq-0/0/0.0 reset remote MRRU to N/A"));
  expect({1400, 1388, 1400, 9000, true, true, false});
  mlppp_apply_remote_mrru(bundle);
  expect({1500, 1500, 1400, 9000, false, false, false});
  EXPECT_TRUE(logged("[mlppp] reset lsq-0/0/0.0 family MTUs to configured value"));

  // The first member in slot order that has a remote MRRU sets it.
  ifl_t *a = ppp_link(11), *b = ppp_link(12);
  ASSERT_EQ(ml_link_op(bundle, 11, IFOP_ADD), 0);
  ASSERT_EQ(ml_link_op(bundle, 12, IFOP_ADD), 0);
  EXPECT_EQ(mlppp_update_remote_mrru(bundle), 0);
  EXPECT_EQ(bundle->ifl_ml->ml_remote_mrru, 0) << "no member has one";
  a->ifl_ppp->pp_mrru = 0;
  // The first member has 0, meaning none, so the second one's 1500 is used. IPv4 at 1500 just
  // fits, while MPLS drops to 1500 - 12 = 1488 and is marked as clamped.
  b->ifl_ppp->pp_mrru = 1500;
  EXPECT_EQ(mlppp_update_remote_mrru(bundle), 0);
  expect({1500, 1488, 1400, 9000, false, true, false});
  a->ifl_ppp->pp_mrru = 1300;
  EXPECT_EQ(mlppp_update_remote_mrru(bundle), 1) << "the first member now offers another value";
  EXPECT_EQ(ml_member_bundle(a), bundle) << "the bundle a member is bound to";
}

TEST_F(multilink_static, AMemberLinksUnitInformationCarriesItsIdAndOnceBoundItsNextHop) {
  ifl_t *l = ppp_link(11);
  std::vector<uint8_t> rec = name_record("lsq-0/0/0.0");
  l->ifl_ppp->pp_bundle_name = reinterpret_cast<char *>(rec.data());
  bundle->ifl_gennum = 9;
  // Reads the unit information back as text. After a 4-byte header come objects of 12 bytes, each
  // a tag, a slot and a value. The first call has no buffer and returns the length needed, which
  // must equal the length then written: 16 bytes for one object, 52 for four.
  auto objects = [&] {
    std::vector<uint8_t> buf(256, 0);
    struct ifd_devinfo_buf info = {buf.data(), 0, IFINFO_TLVS};
    const int want = ml_iflinfo(1, l, nullptr, 0, 0);
    const int len = ml_iflinfo(1, l, &info, 0, 0);
    EXPECT_EQ(len, want) << "the length asked for is the length written";
    strings out;
    for (int at = 4; at + 12 <= len; at += 12) {
      uint32_t w[3];
      memcpy(w, buf.data() + at, 12);
      out.push_back(std::to_string(w[0]) + " " + std::to_string(w[1]) + " " + std::to_string(w[2]));
    }
    return out;
  };
  EXPECT_EQ(objects(), strings{"5 19 0"}) << "not bound yet";
  ASSERT_EQ(ml_handle_static_bundling(bundle, l, IFOP_ADD, 1), 0);
  // The slots are the ones replicated_request fills for a unit: id in 19, next hop in 11, bundle
  // index in 29 and generation in 30. What a master reports here is what a backup reads there.
  EXPECT_EQ(objects(), (strings{"5 19 0", "5 11 500", "5 29 100", "5 30 9"}));
  ASSERT_EQ(ml_handle_static_bundling(bundle, l, IFOP_DELETE, 1), 0);
  l->ifl_ml_link_id = -1;
  kmem::log().clear();
  EXPECT_EQ(objects(), strings{});
  EXPECT_TRUE(logged("ml_fill_iftlv_obj: Invalid link id (-1) for interface (11) so-0/0/11"));
  l->ifl_ppp->pp_bundle_name = nullptr;
  EXPECT_EQ(ml_iflinfo(1, l, nullptr, 0, 0), 0) << "no bundle";
}

// The family form of the same values. They go into the index object array by slot and not into the
// byte buffer, whose length must stay 0.
TEST_F(multilink_static, AMemberFamilysIndexObjectsCarryTheSameValues) {
  ifl_t *l = ppp_link(11);
  std::vector<uint8_t> rec = name_record("lsq-0/0/0.0");
  l->ifl_ppp->pp_bundle_name = reinterpret_cast<char *>(rec.data());
  bundle->ifl_gennum = 9;
  iff_t *member = h.family(l, ML_FAMILY_MEMBER), *inet = h.family(l, IF_AF_INET);
  ASSERT_EQ(ml_handle_static_bundling(bundle, l, IFOP_ADD, 1), 0);
  auto objects = [&](iff_t *f, uint8_t kind) {
    // The highest slot in use is 21, so the array needs 22 entries.
    struct if_idx_obj objs[22] = {};
    uint8_t data[16];
    struct ifd_devinfo_buf win = {data, 0, kind};
    EXPECT_EQ(ml_iffinfo(f, &win, objs), 0) << "no bytes are appended";
    EXPECT_EQ(win.idb_len, 0);
    strings out;
    for (const auto &o : objs)
      if (o.io_kind != 0) out.push_back(std::to_string(o.io_slot) + "=" + std::to_string(o.io_value));
    return out;
  };
  EXPECT_EQ(objects(member, IFINFO_TLVS), (strings{"8=0", "9=500", "20=100", "21=9"}));
  EXPECT_EQ(objects(inet, IFINFO_TLVS), strings{}) << "only the member families";
  EXPECT_EQ(objects(member, IFINFO_APPEND), strings{}) << "append-mode requests";
  ASSERT_EQ(ml_handle_static_bundling(bundle, l, IFOP_DELETE, 1), 0);
  l->ifl_ppp->pp_bundle_name = nullptr;
}

// Status 1 reports a finished switchover, 2 a failed one and 3 an active-wait time-out; 4 is
// ignored. A finished one is carried over from the twin to this unit, provided the twin is found
// and this unit's LCP state is 1. A failed one takes bundled units out of their bundle, the twin
// first, and stops the keepalives of both in any case.
TEST_F(multilink, SwitchoverReportsOfRedundantPppUnits) {
  ifl_t *l = ppp_link(51), *twin = ppp_link(52);
  struct ifl_redundancy red {};
  strcpy(red.ifr_partner, "so-0/0/52");
  l->ifl_redundancy = &red;
  struct {
    const char *what;
    uint32_t status;
    bool has_twin;
    uint8_t lcp;
    bool bundled;
    strings expect;
    const char *log;
  } cases[] = {
      {"done", 1, true, 1, false, {"uppp switch"}, "Switching over from so-0/0/52.0 to so-0/0/51.0"},
      {"done, LCP not at 1", 1, true, 5, false, {}, "Skip IFL switchover for so-0/0/51.0"},
      {"done, no twin", 1, false, 1, false, {}, "Could not find the active IFL for so-0/0/51.0"},
      {"failed",
       2,
       true,
       1,
       true,
       {"uppp_link_op 52 3", "uppp_link_op 51 3", "stop ka 52", "stop ka 51"},
       "User space PPP session switchover from so-0/0/52.0 to so-0/0/51.0 failed"},
      {"failed, nothing bundled", 2, true, 1, false, {"stop ka 52", "stop ka 51"}, nullptr},
      {"active-wait time-out", 3, true, 1, false, {"active wait 51"}, nullptr},
      {"other", 4, true, 1, true, {}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    kmem::log().clear();
    twin_of = c.has_twin ? twin : nullptr;
    l->ifl_ppp->pp_lcp_state = c.lcp;
    // Set anew on both units for each case, because the recorded leave requests do not clear the
    // flag.
    for (ifl_t *u : {l, twin})
      u->ifl_ppp->pp_lflags = c.bundled ? PP_BUNDLED : 0;
    mlppp_ifl_handle_switchover_status_update(l, c.status);
    EXPECT_EQ(hooks_only(), c.expect);
    if (c.log != nullptr) EXPECT_TRUE(logged(c.log));
  }
  twin_of = nullptr;
  l->ifl_redundancy = nullptr;
}

// The third member is bound but never set up, so the count is 2 and not 3. The up flags alone are
// enough for the count; the bundle was not told of a link state change.
TEST_F(multilink, PppBundleCountsAndParameters) {
  ifl_t *a = ppp_link(61), *b = ppp_link(62);
  ppp_link(63);
  ASSERT_EQ(ml_link_op(bundle, 61, IFOP_ADD), 0);
  ASSERT_EQ(ml_link_op(bundle, 62, IFOP_ADD), 0);
  ASSERT_EQ(ml_link_op(bundle, 63, IFOP_ADD), 0);
  set_up(a, true);
  set_up(b, true);
  EXPECT_EQ(mlppp_linkup_count(bundle), 2);
  bundle->ifl_ml->ml_local_mrru = 1400;
  bundle->ifl_ml->ml_short_seq = 4;
  bundle->ifl_ml->ml_multiclass = 3;
  uint16_t mrru = 0;
  EXPECT_EQ(mlppp_getmrru(bundle, &mrru), 0);
  EXPECT_EQ(mrru, 1400);
  // The stored 4 comes back as 1: the short sequence setting is reported as yes or no, while the
  // class count is returned as it is.
  EXPECT_EQ(mlppp_getsseq(bundle), 1);
  EXPECT_EQ(mlppp_get_supclasses(bundle), 3);
  EXPECT_EQ(mlppp_linkup_count(a), 0) << "not a bundle";
}

}  // namespace
