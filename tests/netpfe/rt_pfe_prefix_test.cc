// Routes towards the forwarding engines: which route of a prefix the
// engines hold after an add, change or delete, which routes may go there,
// the transit-host knob, and a prefix's counters asked of the engines.
#include <gtest/gtest.h>

#include <cstring>

#include "pfestat_fixture.h"

#include "idl/sysconf_idl.h"
#include "net/if_local.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_request.h"
#include "netpfe/rt_pfe_prefix.h"
#include "netpfe/rt_pfe_proto.h"
#include "netpfe/rt_pfe_stats.h"
#include "netrtsock/rts_rtstatsreq.h"
#include "netrtsock/rtsock_sysconf.h"
#include "peer/route_decode.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/syslog.h"

namespace {
// Consulted only while override_on is true. The separate flag lets a null pointer here still count
// as an override.
rtentry_t *first_override;
bool override_on;
}  // namespace

extern "C" rtentry_t *__real_rt_first(rtentry_t *rt);
// The linker's --wrap option sends calls of rt_first here and keeps the real function under
// __real_. While the override is on, the argument is ignored and the result is first_override.
extern "C" rtentry_t *__wrap_rt_first(rtentry_t *rt) { return override_on ? first_override : __real_rt_first(rt); }

namespace {

// The rt_flags bit that the tables' pfe columns switch on. In the cases below, a route is expected
// back as the old one only if it carries this bit.
constexpr uint16_t kPfe = 0x0080;

// A prefix with two routes, first then second, both replicated.
class rt_pfe_prefix_choice : public ::testing::Test {
 protected:
  // Each route starts zeroed, with a non-null rt_ifstate and type 1. Without an rt_ifstate the
  // choice returns 0, so a case that clears it does so on purpose.
  void SetUp() override {
    for (auto *r : {first(), second(), other()}) {
      memset(r, 0, sizeof(storage_[0]));
      r->rt_ifstate = reinterpret_cast<struct rts_ifstate *>(&dummy_);
      r->rt_type = 1;
    }
    // Only first and second are chained. The third route stays outside the prefix and stands for
    // an entry that a change has already replaced.
    first()->rt_chain = second();
    first_override = first();
    override_on = true;
  }
  // first_override still points into this fixture's storage afterwards, so the override must be
  // off before later tests look up routes in real tables.
  void TearDown() override { override_on = false; }
  rtentry_t *first() { return reinterpret_cast<rtentry_t *>(storage_[0]); }
  rtentry_t *second() { return reinterpret_cast<rtentry_t *>(storage_[1]); }
  rtentry_t *other() { return reinterpret_cast<rtentry_t *>(storage_[2]); }
  // Raw bytes, cast to routes by the accessors above. SetUp clears each whole slot, including the
  // 16 bytes past the structure.
  alignas(8) uint8_t storage_[3][sizeof(rtentry_t) + 16];
  uint64_t dummy_[8] = {};
};

// Each row sets the three flags, runs one operation and checks both results. In the first row,
// first is added while second is flagged, so first is the new route and second the old one.
// Deleting first makes second, the next in the chain, the new route. Adding or deleting second,
// which isn't at the head, yields nothing.
TEST_F(rt_pfe_prefix_choice, TheRouteTheEnginesHoldByOperationPositionAndFlag) {
  enum who { NONE, FIRST, SECOND, OTHER };
  struct {
    int op;
    // The route the operation is about and the entry it replaced. NONE is passed as a null
    // pointer.
    who rt, old;
    bool first_pfe, second_pfe, other_pfe;
    who want_new, want_old;
  } cases[] = {
      {RT_PFE_PREFIX_ADD, FIRST, NONE, false, true, false, FIRST, SECOND},
      {RT_PFE_PREFIX_ADD, FIRST, NONE, false, false, false, FIRST, NONE},
      {RT_PFE_PREFIX_ADD, SECOND, NONE, true, false, false, NONE, NONE},
      // A change that names the entry it replaced.
      {RT_PFE_PREFIX_CHANGE, FIRST, OTHER, false, false, true, FIRST, OTHER},
      {RT_PFE_PREFIX_CHANGE, FIRST, OTHER, false, false, false, FIRST, NONE},
      {RT_PFE_PREFIX_CHANGE, SECOND, OTHER, false, false, true, NONE, NONE},
      // A change in place.
      {RT_PFE_PREFIX_CHANGE, FIRST, NONE, true, false, false, FIRST, FIRST},
      {RT_PFE_PREFIX_CHANGE, FIRST, NONE, false, true, false, FIRST, SECOND},
      {RT_PFE_PREFIX_CHANGE, FIRST, FIRST, false, false, false, FIRST, NONE},
      {RT_PFE_PREFIX_CHANGE, SECOND, NONE, true, false, false, NONE, NONE},
      {RT_PFE_PREFIX_CHANGE, SECOND, NONE, false, true, false, FIRST, SECOND},
      {RT_PFE_PREFIX_CHANGE, SECOND, NONE, false, false, false, FIRST, NONE},
      {RT_PFE_PREFIX_DELETE, FIRST, NONE, true, false, false, SECOND, FIRST},
      {RT_PFE_PREFIX_DELETE, FIRST, NONE, false, false, false, SECOND, NONE},
      {RT_PFE_PREFIX_DELETE, SECOND, NONE, true, true, false, NONE, NONE},
  };
  auto route = [&](who w) -> rtentry_t * {
    switch (w) {
      case FIRST: return first();
      case SECOND: return second();
      case OTHER: return other();
      default: return nullptr;
    }
  };
  int i = 0;
  for (const auto &c : cases) {
    // All three flag words are rewritten for each row, so nothing carries over from the row
    // before.
    first()->rt_flags = c.first_pfe ? kPfe : 0;
    second()->rt_flags = c.second_pfe ? kPfe : 0;
    other()->rt_flags = c.other_pfe ? kPfe : 0;
    // Both results start as a non-null dummy, so a row that expects NONE passes only if the call
    // itself writes null.
    rtentry_t *n = reinterpret_cast<rtentry_t *>(1), *o = reinterpret_cast<rtentry_t *>(1);
    const int r = rt_pfe_prefix_proc_compute(c.op, 2, route(c.rt), route(c.old), &n, &o);
    EXPECT_EQ(n, route(c.want_new)) << "case " << i;
    EXPECT_EQ(o, route(c.want_old)) << "case " << i;
    // The return value is nonzero exactly when at least one of the two routes is set. Deleting
    // second gives two nulls and therefore 0.
    EXPECT_EQ(r != 0, c.want_new != NONE || c.want_old != NONE) << "case " << i;
    i++;
  }
}

// A type that isn't sent blocks only the new route. The old one is still reported, so the call
// returns 1 with a null new route.
TEST_F(rt_pfe_prefix_choice, RoutesTheEnginesNeverTake) {
  rtentry_t *n, *o;
  for (uint8_t type : {uint8_t{2}, uint8_t{10}, uint8_t{12}, uint8_t{14}}) {
    first()->rt_type = type;
    EXPECT_FALSE(rt_pfe_prefix_is_candidate(first(), 2)) << int(type);
    // This flag stays set for the rest of the test, since nothing below clears it.
    second()->rt_flags = kPfe;
    EXPECT_EQ(rt_pfe_prefix_proc_compute(RT_PFE_PREFIX_ADD, 2, first(), nullptr, &n, &o), 1);
    EXPECT_EQ(n, nullptr) << "type " << int(type) << " is not sent";
    EXPECT_EQ(o, second()) << "the route it replaces still goes";
  }
  first()->rt_type = 1;
  EXPECT_TRUE(rt_pfe_prefix_is_candidate(first(), 2));
  // A multicast-group route needs its group next hop.
  first()->rt_type = 13;
  // rt_nh is still null from SetUp here, so the type alone isn't enough. The same route passes
  // once its next hop has type RNH_MGROUP.
  EXPECT_FALSE(rt_pfe_prefix_is_candidate(first(), 2));
  rnh_t group = {};
  group.rnh_type = RNH_MGROUP;
  first()->rt_nh = &group;
  EXPECT_TRUE(rt_pfe_prefix_is_candidate(first(), 2));
  // The next hop is a local of this test, so the route lets go of it before the remaining calls.
  first()->rt_nh = nullptr;
  first()->rt_type = 1;
  // Families above 61, routes without records and prefixes whose first
  // route has none choose nothing.
  EXPECT_EQ(rt_pfe_prefix_proc_compute(RT_PFE_PREFIX_ADD, 62, first(), nullptr, &n, &o), 0);
  EXPECT_EQ(n, nullptr);
  second()->rt_ifstate = nullptr;
  EXPECT_EQ(rt_pfe_prefix_proc_compute(RT_PFE_PREFIX_CHANGE, 2, second(), nullptr, &n, &o), 0);
  first()->rt_ifstate = nullptr;
  // second gets its record back, so the 0 that follows is due to first's missing one alone.
  second()->rt_ifstate = reinterpret_cast<struct rts_ifstate *>(&dummy_);
  EXPECT_EQ(rt_pfe_prefix_proc_compute(RT_PFE_PREFIX_CHANGE, 2, second(), nullptr, &n, &o), 0);
}

TEST(rt_pfe_prefix, TheTransitKnobIsStoredAndRead) {
  const int saved = rt_pfe_transit_host;
  struct rts_sysconf_msg m = {};
  m.transit_host = 0;
  rt_pfe_transit_knob_set(&m);
  EXPECT_EQ(rt_pfe_transit_host, 0);
  // A value that differs from the stored 0, so the check below fails unless the get overwrites the
  // field.
  m.transit_host = 7;
  rt_pfe_transit_knob_get(&m);
  EXPECT_EQ(m.transit_host, 0u);
  m.transit_host = 1;
  rt_pfe_transit_knob_set(&m);
  EXPECT_EQ(rt_pfe_transit_host, 1);
  // The knob is a global shared with other tests. The checks above are EXPECTs, which don't leave
  // the function, so this line is reached even when one fails.
  rt_pfe_transit_host = saved;
}

}  // namespace

// ---- a prefix's counters from the engines ----

// The table the statistics cases' requests name (the next-hop cases use
// it too).
struct rtb *rt_pfe_stats_table;

extern "C" struct rtb *__real_rt_table_get(int af, uint16_t id);
// Hands out the test's table when both family and id match, and otherwise asks the real lookup. A
// null rt_pfe_stats_table switches the substitution off.
extern "C" struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  if (rt_pfe_stats_table != nullptr && af == rt_pfe_stats_table->rtb_af && id == rt_pfe_stats_table->rtb_id)
    return rt_pfe_stats_table;
  return __real_rt_table_get(af, id);
}

namespace tnpt {
namespace {

constexpr uint8_t kRoutes = 9, kPrefixStats = 4, kPrefixReply = 5;

// Copies the bytes because offsets such as 52 aren't aligned for a 64-bit read. The value is taken
// in host byte order, and the caller must make sure that at + sizeof(T) lies within the buffer.
template <typename T>
T host_at(const bytes &b, size_t at) {
  T v;
  memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// Engines that count prefixes, a table with one counted route, and a
// daemon's socket that asks for the engines' counters.
class rt_pfe_prefix_stats : public PfeStat {
 protected:
  void SetUp() override {
    PfeStat::SetUp();
    peer_type_of(10, 0, 16);
    table_.rtb_af = 2;
    table_.rtb_id = 0;
    ASSERT_EQ(rn_init(&table_, 0, rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr)), 0);
    rt_pfe_stats_table = &table_;
    // The family's current handler is kept before the one under test takes its place, so that
    // TearDown can put it back.
    saved_fn_ = rt_table_stats[2];
    rt_table_register_stats(2, rt_pfe_prefix_get_stats);
    saved_re_ = qrv_re_type;
    qrv_re_type = 5;
    const uint8_t key[4] = {10, 1, 2, 0};
    rt_ = rt_alloc(24, key, RTT_USER, 0, RTF_COUNTERS, nullptr, nullptr);
    ASSERT_EQ(rn_add(&table_, rt_), 0);
    w_ = rts();
  }
  // The socket is closed and the base fixture taken down while the table still stands. The routes
  // are freed after that, and the global pointer is cleared because table_ ends with this object.
  void TearDown() override {
    (void)rtst::Rts::records(w_);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    PfeStat::TearDown();
    rn_free(&table_, [](void *, rtentry_t *rt) {
      rt_free(rt);
      return 0;
    }, nullptr);
    rt_pfe_stats_table = nullptr;
    rt_table_register_stats(2, saved_fn_);
    qrv_re_type = saved_re_;
  }
  // An engine that takes the prefix request and has two pairs of counters to report. The first
  // value of each pair goes into the first block of the answer, the second into the second block.
  engine &counting_engine(uint32_t index, uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
    engine &e = add_engine(10, index);
    e.p->peer_rcv_table[PFE_RCV_CODES + 41 * kRoutes + kPrefixStats] = PFE_RCV_ALWAYS;
    e.s.prefix_a[0] = a0, e.s.prefix_a[1] = a1;
    e.s.prefix_b[0] = b0, e.s.prefix_b[1] = b1;
    return e;
  }
  // A statistics request for 10.1.2.0/24 of the engines' counters.
  static bytes request(uint8_t source = RT_STATS_PFE) {
    // The message is the fixed part plus four bytes of prefix. The last argument is the sequence
    // number, which the answer must repeat.
    bytes b = rtst::legacy(4, RTM_OP_GET, RTS_RTSM_FIXLEN + 4, RTS_RTSM_VERSION, 31);
    struct rts_rtsm_msg m;
    memcpy(&m, b.data(), sizeof m);
    m.rtm_fixlen = RTS_RTSM_FIXLEN;
    m.rtsm_source = source;
    m.rtsm_af = 2;
    m.rtsm_rt_type = RTT_USER;
    m.rtsm_plen = 24;
    memcpy(b.data(), &m, sizeof m);
    const uint8_t prefix[4] = {10, 1, 2, 0};
    memcpy(b.data() + RTS_RTSM_FIXLEN, prefix, 4);
    return b;
  }
  // The id of the request the engine was last asked.
  static uint16_t asked_id(const engine &e) {
    // Searches from the newest command back. The id is the payload's first two bytes, high byte
    // first: 0x01 0x02 gives 258. A result of 0 means no request was found, so callers check for
    // it.
    for (auto it = e.s.seen.rbegin(); it != e.s.seen.rend(); ++it)
      if (it->type == kRoutes && it->subtype == kPrefixStats) return static_cast<uint16_t>(it->payload[0] << 8 | it->payload[1]);
    return 0;
  }
  // Sends a reply by hand, with the same value in both slots of a pair, and returns the result of
  // its handling. A len below 40 cuts the payload short.
  int reply(const engine &e, uint16_t id, uint64_t a0, uint64_t b0, uint32_t len = 40) {
    const uint64_t a[2] = {a0, a0}, b[2] = {b0, b0};
    bytes p = tnp_peer::prefix_reply_payload(id, e.s.index, a, b);
    p.resize(len);
    return from_engine(e, tnp_peer::ipc_packet(kRoutes, kPrefixReply, p));
  }

  struct rtb table_ = {};
  rtentry_t *rt_ = nullptr;
  rt_table_stats_fn saved_fn_ = nullptr;
  int saved_re_ = 0;
  int w_ = -1;
};

TEST_F(rt_pfe_prefix_stats, TwoEnginesRepliesAreSummedAndAnsweredOnTheSocket) {
  engine &a = counting_engine(1, 1, 2, 10, 20);
  engine &b = counting_engine(2, 3, 4, 30, 40);
  // The second engine is still silent after the first 20 ms and has answered after the next 60,
  // which separates a partial result from a complete one.
  b.s.late_ms = 50;
  rt_->rt_statfam = 27;  // two blocks in the answer
  ASSERT_EQ(put_msg(w_, request()), 0);
  EXPECT_TRUE(rtst::Rts::records(w_).empty()) << "the engines answer later";
  advance(20);
  // What each engine was asked: the request id, the prefix and its table.
  std::vector<tnp_peer::rt_msg> asked;
  for (const tnp_peer::rt_msg &m : tnp_peer::rt_decode_all(peer_->conn(a.key)->received))
    if (m.type == kRoutes) asked.push_back(m);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].faults.empty()) << asked[0].faults[0];
  EXPECT_EQ(asked[0].type, kRoutes);
  EXPECT_EQ(asked[0].subtype, kPrefixStats);
  EXPECT_EQ(asked[0]["plen"], 24u);
  EXPECT_EQ(asked[0]["proto"], rt_pfe_af_to_proto(2));
  // A /24 travels as three bytes; the fourth byte of the address isn't sent.
  EXPECT_EQ(asked[0].raw["prefix"], (bytes{10, 1, 2}));
  const uint16_t id = static_cast<uint16_t>(asked[0]["req_id"]);
  EXPECT_NE(id, 0);
  EXPECT_TRUE(rtst::Rts::records(w_).empty()) << "one engine has not answered yet";
  advance(60);
  auto got = rtst::Rts::records(w_);
  ASSERT_EQ(got.size(), 1u);
  const bytes &r = got[0];
  // Two blocks of 28 bytes: a one-block answer is 80 bytes long, and the second block's sums sit
  // 28 bytes after the first's, at 80 and 88 instead of 52 and 60.
  ASSERT_EQ(r.size(), 108u);
  EXPECT_EQ(rtst::hdr_of(r).rtm_seq, 31u) << "the daemon's sequence number";
  // B into the byte sums, A into the packet sums.
  EXPECT_EQ(host_at<uint64_t>(r, 52), 40u);
  EXPECT_EQ(host_at<uint64_t>(r, 60), 4u);
  EXPECT_EQ(r[68], 0x02) << "counted by the engines";
  EXPECT_EQ(host_at<uint64_t>(r, 80), 60u);
  EXPECT_EQ(host_at<uint64_t>(r, 88), 6u);

  // The request is over: a late reply of its id finds none and changes
  // nothing; so does an id that never was.
  const size_t mark = kmem::log().size();
  EXPECT_EQ(reply(a, id, 100, 100), ENOENT);
  EXPECT_EQ(reply(a, static_cast<uint16_t>(id + 7), 100, 100), ENOENT);
  int lines = 0;
  for (size_t i = mark; i < kmem::log().size(); i++)
    if (kmem::log()[i].first == LOG_INFO && kmem::log()[i].second.rfind("RT_PFE: RT stat reply not found id=", 0) == 0)
      lines++;
  EXPECT_EQ(lines, 2);
  EXPECT_TRUE(logged("RT_PFE: RT stat reply not found id=" + std::to_string(id + 7) + " error=2\n"));
  advance(30);
  EXPECT_TRUE(rtst::Rts::records(w_).empty());
}

TEST_F(rt_pfe_prefix_stats, TheOtherRoutingEnginesAreAskedAndTheirCloseAwaited) {
  peer_type_of(12, 0, 8);
  engine &a = counting_engine(1, 1, 1, 10, 10);
  engine &lcc = add_engine(12, 0, PFE_PEER_CLASS_RE);
  lcc.p->peer_rcv_table[PFE_RCV_CODES + 41 * kRoutes + 21] = PFE_RCV_ALWAYS;
  // This peer sends nothing by itself, so the test decides when its reply and its close arrive.
  lcc.s.mode = tnp_peer::stats_script::never;
  ASSERT_EQ(put_msg(w_, request()), 0);
  advance(30);
  const uint16_t id = asked_id(a);
  ASSERT_NE(id, 0);
  // The line-card chassis engine got the daemon's request itself, marked
  // with the request's id.
  const tnp_peer::stats_script::command *copy = nullptr;
  for (const auto &c : lcc.s.seen)
    if (c.type == kRoutes && c.subtype == 21) copy = &c;
  ASSERT_NE(copy, nullptr);
  // The id is read as two bytes at offset 42, so the payload must hold at least 44.
  ASSERT_GE(copy->payload.size(), 44u);
  EXPECT_EQ(host_at<uint16_t>(copy->payload, 42), id);
  EXPECT_TRUE(rtst::Rts::records(w_).empty()) << "its close is owed";
  // The engines behind it answer through it, then it closes.
  const uint64_t c[2] = {2, 2}, d[2] = {20, 20};
  outbox_.emplace_back(ms_, lcc.key, tnp_peer::ipc_packet(kRoutes, kPrefixReply, tnp_peer::prefix_reply_payload(id, 7, c, d)));
  bytes close(8, 0);
  memcpy(close.data(), &id, 2);
  // Due 20 ms after the reply. The first advance of 10 delivers only the reply, which mustn't
  // complete the request; the next 30 bring the close.
  outbox_.emplace_back(ms_ + 20, lcc.key, tnp_peer::ipc_packet(20, 7, close));
  advance(10);
  EXPECT_TRUE(rtst::Rts::records(w_).empty());
  advance(30);
  auto got = rtst::Rts::records(w_);
  ASSERT_EQ(got.size(), 1u);
  // 10 from the local engine plus 20 from the forwarded reply; the packet sum is 1 + 2.
  EXPECT_EQ(host_at<uint64_t>(got[0], 52), 30u) << "this chassis's engine and the one behind the other";
  EXPECT_EQ(host_at<uint64_t>(got[0], 60), 3u);
}

TEST_F(rt_pfe_prefix_stats, RepliesBeforeTheEndAddOnceAndAShortOneNothing) {
  engine &a = counting_engine(1, 0, 0, 0, 0);
  engine &b = counting_engine(2, 5, 5, 50, 50);
  // Engine A stays silent, so its replies are the ones sent by hand below, while engine B answers
  // by itself.
  a.s.mode = tnp_peer::stats_script::never;
  ASSERT_EQ(put_msg(w_, request()), 0);
  advance(20);
  EXPECT_TRUE(rtst::Rts::records(w_).empty()) << "engine A owes its reply";
  const uint16_t id = asked_id(a);
  ASSERT_NE(id, 0);
  // A reply shorter than its body is refused and counts for nothing.
  EXPECT_EQ(reply(a, id, 1, 1, 36), EINVAL);
  advance(10);
  EXPECT_TRUE(rtst::Rts::records(w_).empty());
  // This last owed reply completes the request: the answer is there without a further advance.
  EXPECT_EQ(reply(a, id, 7, 70), 0);
  auto got = rtst::Rts::records(w_);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 80u) << "one block";
  // 50 from engine B plus 70 from A, and 5 + 7 packets below. Had the refused reply counted, the
  // sums would be 121 and 13.
  EXPECT_EQ(host_at<uint64_t>(got[0], 52), 120u);
  EXPECT_EQ(host_at<uint64_t>(got[0], 60), 12u);
  (void)b;
}

TEST_F(rt_pfe_prefix_stats, ARouteGoneBeforeTheAnswerIsNotAnswered) {
  engine &a = counting_engine(1, 1, 1, 1, 1);
  a.s.late_ms = 30;
  ASSERT_EQ(put_msg(w_, request()), 0);
  // The route leaves the table before it is freed, so the rn_free in TearDown doesn't meet it
  // again.
  rn_delete(&table_, rt_);
  rt_free(rt_);
  rt_ = nullptr;
  advance(60);
  // The route is looked up again when the answer is due, so its removal shows up as a failed
  // lookup and not as a stale pointer.
  EXPECT_TRUE(logged("RT msg op RTB_FIND returned NULL\n"));
  EXPECT_TRUE(rtst::Rts::records(w_).empty());
}

TEST_F(rt_pfe_prefix_stats, WithoutEnginesTheKernelsCountsAnswerAtOnce) {
  // No engine takes the request: the answer carries the starting values.
  ASSERT_EQ(put_msg(w_, request()), 0);
  auto got = rtst::Rts::records(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(host_at<uint64_t>(got[0], 52), 0u);
  // The source byte is the same as in an answer that engines contributed to.
  EXPECT_EQ(got[0][68], 0x02);
}

TEST_F(rt_pfe_prefix_stats, OnlyWithinARoutingSocketRequest) {
  // A non-null start value, so the null checked below must have been written by the failing call.
  struct rt_pfe_prefix_req *q = reinterpret_cast<struct rt_pfe_prefix_req *>(1);
  EXPECT_EQ(rt_pfestats_req_alloc(&q), EINVAL);
  EXPECT_EQ(q, nullptr);
  struct rt_stats_rec rec = {};
  EXPECT_EQ(rt_pfe_prefix_get_stats(&table_, rt_, &rec), EINVAL);
  EXPECT_EQ(pfestat_stats.added, 0u) << "no request was made";
}

TEST_F(rt_pfe_prefix_stats, ClosingTheSocketAbortsTheRequest) {
  engine &a = counting_engine(1, 1, 1, 1, 1);
  a.s.mode = tnp_peer::stats_script::never;
  // A socket of its own, because TearDown closes w_ and expects that to succeed.
  const int fd = rts();
  ASSERT_EQ(put_msg(fd, request()), 0);
  advance(20);
  const uint16_t id = asked_id(a);
  // The request must be found before the close, or its absence afterwards would prove nothing.
  ASSERT_NE(pfestat_req_lookup(id), nullptr);
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
  EXPECT_EQ(pfestat_req_lookup(id), nullptr) << "aborted and gone, its copy freed";
  EXPECT_EQ(reply(a, id, 1, 1), ENOENT);
}

}  // namespace
}  // namespace tnpt
