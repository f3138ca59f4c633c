// The route and next-hop layers' listener tables and the routing socket's
// reporters of routes, tables, bindings, next hops, groups, mismatches and
// route classes: who hears a change (family, own process and loop bits,
// logical router), what the message says, and the gap a failed build
// leaves.
#include <functional>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "idl/mgr_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "libkern/itable.h"
#include "net/nh_index.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "netinet6/ip6_var.h"
#include "netinet/ip_var.h"
#include "net/route_table.h"
#include "netrtsock/rts_mcast.h"
#include "netrtsock/rts_rtlisteners.h"
#include "netrtsock/rtsock_ntbl.h"
#include "rts_fixture.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "../route/route_start.h"

extern "C" {
// The route and next-hop layers' report calls (their header clashes with
// the routing socket's view of the platform words).
int rts_nhlisteners(void);
int rts_rtlisteners(void);
int rts_rtblisteners(void);
void rts_nhreport(int op, rnh_t *rnh);
void rts_rtreport(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old, const void *src);
void rts_rtifreport(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old);
void rts_rtcreport(int op, struct rtb *rtb, struct rtentry *rt);

// The next-hop builder fails on demand.
int rtst_fail_nh_build;
// The two prefixes follow the linker's --wrap convention: references to rts_rnhmputgeneric land in
// the __wrap_ function, and __real_ names the original body. C linkage carries no parameter types,
// so both signatures have to be kept equal to the real one by hand.
int __real_rts_rnhmputgeneric(int op, uint32_t seq, struct rnh *rnh, int backup_form, struct mbuf **chain);
int __wrap_rts_rnhmputgeneric(int op, uint32_t seq, struct rnh *rnh, int backup_form, struct mbuf **chain) {
  // Refuses before the real builder runs, so *chain is left as the caller had it.
  if (rtst_fail_nh_build) return ENOBUFS;
  return __real_rts_rnhmputgeneric(op, seq, rnh, backup_form, chain);
}
}

namespace rtst {
namespace {

// Shared log of the nine<> listeners, in call order. SetUp and check_table clear it; a listener
// never does.
std::vector<std::string> heard;

// Nine listeners of any table, each saying who it is and its argument.
template <typename R>
struct nine;
// The partial specialization pulls the listener's argument types out of the registry type, so one
// template yields functions of the right signature for each kind of table.
template <typename... A>
struct nine<rts_listener_registry<A...>> {
  // N gives each instance its own address. Removal matches on the function pointer, so nine
  // listeners sharing one body would be indistinguishable.
  template <int N>
  static int fn(void *arg, A...) {
    heard.push_back(std::to_string(N) + ":" + std::to_string(reinterpret_cast<uintptr_t>(arg)));
    // A nonzero answer on purpose: the report must go on to the next listener whatever the
    // previous one returned.
    return N * 10;
  }
  // Entry i is fn<i + 1>, so fns[7] below logs itself as 8.
  static constexpr typename rts_listener_registry<A...>::reporter_t all[9] = {fn<1>, fn<2>, fn<3>, fn<4>, fn<5>,
                                                                               fn<6>, fn<7>, fn<8>, fn<9>};
};

// Small numbers dressed as pointers; the listeners only print them and never dereference them.
void *arg_of(int n) { return reinterpret_cast<void *>(uintptr_t(n)); }

// Runs one registry through filling, overflow, duplicates, failed removals and a report. In reg,
// operation 0 adds and 1 removes, answering 1 when the table changed and 0 when it refused. The
// registry has to be empty on entry, or the eight adds would not all fit.
template <typename R>
void check_table(const char *what, R &table, int (*reg)(int, typename R::reporter_t, void *),
                 const std::function<void()> &report) {
  SCOPED_TRACE(what);
  heard.clear();
  const auto &fns = nine<R>::all;
  for (int i = 0; i < 8; i++) ASSERT_EQ(reg(0, fns[i], arg_of(i + 1)), 1);
  EXPECT_EQ(reg(0, fns[8], arg_of(9)), 0) << "a ninth";
  EXPECT_EQ(table.count, 8);
  // The same pair twice: a removal takes the first copy only.
  EXPECT_EQ(reg(1, fns[7], arg_of(8)), 1);
  // Slot 8 was just freed, so the second copy of listener 2 goes to the end: 1 2 3 4 5 6 7 2. The
  // removal that follows takes the first match and leaves 1 3 4 5 6 7 2.
  EXPECT_EQ(reg(0, fns[1], arg_of(2)), 1);
  EXPECT_EQ(reg(1, fns[1], arg_of(2)), 1);
  // Listener 3 is registered with argument 3. A removal has to match function and argument
  // together, so argument 4 finds nothing.
  EXPECT_EQ(reg(1, fns[2], arg_of(4)), 0) << "another argument";
  EXPECT_EQ(reg(1, fns[8], arg_of(9)), 0) << "never registered";
  report();
  // Listener 2 comes last, which shows that the removal closed the gap without reordering the
  // others and that the later copy survived.
  EXPECT_EQ(heard, (std::vector<std::string>{"1:1", "3:3", "4:4", "5:5", "6:6", "7:7", "2:2"}));
  // The registry outlives this helper, so the seven remaining listeners are dropped here instead
  // of staying registered after the check.
  table = {};
}

// A route table and routes made by hand.
struct route_box {
  // Zeroed, aligned storage with 8 bytes beyond the entry for the prefix. Fields the constructor
  // leaves alone read as 0, and so do prefix bytes not given: {10, 1, 2} is later reported as
  // 10.1.2.0.
  alignas(8) uint8_t bytes[sizeof(rtentry_t) + 8] = {};
  rtentry_t *rt() { return reinterpret_cast<rtentry_t *>(bytes); }
  route_box(uint16_t plen, std::vector<uint8_t> prefix, rnh_t *nh = nullptr, uint8_t lrid = 0) {
    rt()->rt_plen = plen;
    rt()->rt_type = RTT_USER;
    // Only the pointer is kept, so the nh_box has to outlive the route_box.
    rt()->rt_nh = nh;
    rt()->rt_lrid = lrid;
    // The same id as the fixture's table_, which the reports are made against.
    rt()->rt_table_id = 5;
    // Copies without a length check: the prefix has to fit the spare room.
    memcpy(rt()->rt_prefix, prefix.data(), prefix.size());
  }
};
// A next hop with only type and index set. The type matters most, since rts_nhreport picks the
// composite or the ordinary registry by it.
struct nh_box {
  alignas(8) uint8_t bytes[sizeof(struct rnh) + RNH_TAG_LEN] = {};
  rnh_t *nh() { return reinterpret_cast<rnh_t *>(bytes); }
  nh_box(uint8_t type, uint32_t index) {
    nh()->rnh_type = type;
    nh()->rnh_index = index;
  }
};

// The fields the cases compare, whatever the message type; -1 marks one the message did not
// supply. decoded() fills it by position, so reordering the members would quietly put values in
// the wrong field.
struct seen {
  int type = -1, op = -1;
  uint32_t seq = 0, sender = 0;
  int af = -1, table = -1;
  uint32_t nh = 0;
  int plen = -1;
  bytes prefix;
};

// Returns exactly one entry for each record, even for a type it does not unpack, so the size of
// the result is also the number of messages heard.
std::vector<seen> decoded(const std::vector<bytes> &recs) {
  std::vector<seen> out;
  for (const bytes &r : recs) {
    struct rts_msg got = {};
    // The decoder's allocator hangs its memory here. The message's pointers may lead into it, so
    // everything wanted is copied before the free at the end of the round.
    struct mbuf *mem = nullptr;
    // A route with source data travels as the bare type-3 envelope.
    const int32_t n = idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem);
    if (got.type != 3) EXPECT_GT(n, 0);
    seen s;
    // Set first for types without a branch below, such as 3; the branches that assign the whole
    // struct write the type again.
    s.type = got.type;
    if (got.type == 2 && got.u.rt_msg != nullptr) {
      const rt_msg *m = got.u.rt_msg;
      s = {m->hdr.type, m->hdr.op, m->hdr.seqno, m->hdr.sender, m->af, m->table, m->nh.idx, m->dest.plen,
           bytes(m->dest.addr, m->dest.addr + m->dest.addr_len)};
    } else if (got.type == 1 && got.u.rtb_msg != nullptr) {
      const rtb_msg *m = got.u.rtb_msg;
      s = {1, m->hdr.op, m->hdr.seqno, m->hdr.sender, m->af, m->table};
    } else if (got.type == 10 && got.u.rnh_msg != nullptr) {
      const rnh_msg *m = got.u.rnh_msg;
      // Next-hop messages carry no table; the literal -1 fills that position so that the index
      // lands in nh.
      s = {10, m->hdr.op, m->hdr.seqno, m->hdr.sender, m->af, -1, m->nh.idx};
    } else if (got.type == RTM_MGR && got.u.mgr_msg != nullptr) {
      const mgr_msg *m = got.u.mgr_msg;
      // A group's bit count and bitmap go into plen and prefix, letting group messages be checked
      // like routes.
      s = {RTM_MGR, m->hdr.op, m->hdr.seqno, m->hdr.sender, m->af, m->table, m->nh.idx, m->nbits,
           bytes(m->bitmap, m->bitmap + m->bitmap_len)};
    } else if (got.type == RTM_NTBL && got.u.ntbl_msg != nullptr) {
      s.op = got.u.ntbl_msg->hdr.op;
    }
    out.push_back(s);
    rtsm_mbuf_free(mem);
  }
  return out;
}

std::vector<int> ifmm_callback_flags;
// The hook has no context argument, so the flags go to a global that SetUp empties.
void ifmm_callback(int flag) { ifmm_callback_flags.push_back(flag); }

class rtsock_rtmsg_listen : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    rts_rtlisteners_init(nullptr);
    heard.clear();
    // An ASSERT that ends a case early can leave the failure switched on, which would break
    // next-hop messages in the next case.
    rtst_fail_nh_build = 0;
    ifmm_callback_flags.clear();
    table_ = {};
    table_.rtb_af = 2;
    table_.rtb_id = 5;
    strcpy(table_.rtb_name, "blue");
  }
  void TearDown() override {
    // A case that stops early may leave this pointing at a requester's control block, so it is
    // cleared before the base class tears down.
    rts_set_current_rtcb(nullptr);
    rts_ifmmregister_callback = nullptr;
    Rts::TearDown();
  }
  // Option 1 takes the complete mask of kinds, not an addition to it: kind 7 sets 1 << 7 = 128 and
  // drops any earlier kind, while a negative kind sets 0 and unsubscribes from everything.
  int sub(int fd, int kind) { return setopt_v<uint64_t>(fd, 1, kind < 0 ? 0 : 1ull << kind); }
  int close(int fd) { return sc(sys_close, {static_cast<uint32_t>(fd)}); }

  struct rtb table_;
  iftest::hierarchy h{iftest::started_layer::kept};
};

TEST_F(rtsock_rtmsg_listen, EveryTableHoldsEightInOrder) {
  route_box r(24, {10, 1, 2});
  nh_box n(RNH_UNICAST, 40), c(RNH_COMPOSITE, 41);
  // The listeners ignore what they are handed, so the reports in this case may pass null wherever
  // only the registry is under test.
  check_table("route tables", rts_rtbreporters, rts_rtbregister, [&] { rts_rtbreport(1, &table_); });
  check_table("routes", rts_rtreporters, rts_rtregister,
              [&] { rts_rtreport(1, &table_, r.rt(), nullptr, nullptr); });
  check_table("route clones", rts_rtcreporters, rts_rtcregister, [&] { rts_rtcreport(1, &table_, r.rt()); });
  check_table("interface routes", rts_rtifreporters, rts_rtifregister,
              [&] { rts_rtifreport(1, &table_, r.rt(), nullptr); });
  check_table("next hops", rts_nhreporters, rts_nhregister, [&] { rts_nhreport(1, n.nh()); });
  // The composite box is needed here: a unicast next hop would go to the other registry and leave
  // the log empty.
  check_table("composite next hops", rts_nh_comp_reporters, rts_nh_comp_register, [&] { rts_nhreport(1, c.nh()); });
  check_table("groups", rts_mgrreporters, rts_mgrregister, [&] { rts_mgrreport(1, 2, r.rt()); });
  check_table("mismatches", rts_ifmmreporters, rts_ifmmregister, [&] { rts_ifmmreport(2, 70, 0, nullptr); });
  check_table("bindings", rts_ifrtbreporters, rts_ifrtbregister, [&] { rts_ifrtbreport(1, 2, 70, &table_); });
  check_table("route classes", rts_rtclass_reporters, rts_rtclass_register,
              [&] { rts_rtclass_report(1, 1, nullptr); });
}

// What each report hands its listeners.
std::string line;
// Writes table id, operation, prefix length and what the second route is, as in "5 2 24 other".
// The second route is compared by address and never read, so an equal copy still counts as other.
int rt_heard(void *, struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *second, const void *src) {
  line = std::to_string(rtb->rtb_id) + " " + std::to_string(op) + " " + std::to_string(rt->rt_plen) + " " +
         (second == rt ? "same" : second == nullptr ? "none" : "other") + (src != nullptr ? " src" : "");
  return 0;
}
int nh_heard(void *arg, int op, rnh_t *nh) {
  line = std::string(static_cast<const char *>(arg)) + " " + std::to_string(op) + " " + std::to_string(nh->rnh_index);
  return 0;
}
// The group pointer stays unnamed because the report in this file that reaches it passes null.
int ifmm_heard(void *, int16_t family, uint32_t unit, uint16_t plen, const uint8_t *) {
  line = std::to_string(family) + " " + std::to_string(unit) + " " + std::to_string(plen);
  return 0;
}

TEST_F(rtsock_rtmsg_listen, ReportsHandTheirListenersTheChange) {
  // Both boxes hold the same contents; only their addresses differ, and that is enough for
  // rt_heard to say "other".
  route_box r(24, {10, 1, 2}), old(24, {10, 1, 2});
  ASSERT_EQ(rts_rtregister(0, rt_heard, nullptr), 1);
  ASSERT_EQ(rts_rtcregister(0, rt_heard, nullptr), 1);
  ASSERT_EQ(rts_rtifregister(0, rt_heard, nullptr), 1);
  const uint8_t src[4] = {4, 1, 2, 3};
  struct row {
    const char *what;
    std::function<void()> report;
    const char *want;
  } rows[] = {
      {"route change", [&] { rts_rtreport(2, &table_, r.rt(), old.rt(), nullptr); }, "5 2 24 other"},
      {"route with source", [&] { rts_rtreport(1, &table_, r.rt(), nullptr, src); }, "5 1 24 none src"},
      {"clone: the route twice", [&] { rts_rtcreport(3, &table_, r.rt()); }, "5 3 24 same"},
      {"interface route", [&] { rts_rtifreport(1, &table_, r.rt(), nullptr); }, "5 1 24 none"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // Without the clear, a report that reached nobody could pass on the previous row's text.
    line.clear();
    row.report();
    EXPECT_EQ(line, row.want);
  }
  rts_rtreporters = rts_rtcreporters = rts_rtifreporters = {};

  // Composite next hops reach only their own listeners.
  nh_box n(RNH_UNICAST, 40), c(RNH_COMPOSITE, 41);
  ASSERT_EQ(rts_nhregister(0, nh_heard, const_cast<char *>("nh")), 1);
  ASSERT_EQ(rts_nh_comp_register(0, nh_heard, const_cast<char *>("comp")), 1);
  rts_nhreport(2, c.nh());
  EXPECT_EQ(line, "comp 2 41");
  rts_nhreport(3, n.nh());
  EXPECT_EQ(line, "nh 3 40");
  // One listener sits in each of the two registries, yet the answer is 1 and not their sum.
  EXPECT_EQ(rts_nhlisteners(), 1);
  rts_nhreporters = rts_nh_comp_reporters = {};

  // A group report without a group entry calls nobody.
  ASSERT_EQ(rts_mgrregister(0, nine<rts_mgr_registry_t>::fn<1>, nullptr), 1);
  rts_mgrreport(1, 2, nullptr);
  // The listeners used earlier in this case write to line, so the log is still empty from SetUp
  // and anything in it would come from the group report.
  EXPECT_TRUE(heard.empty());
  rts_mgrreporters = {};

  // The mismatch hook hears every change of its listeners that took.
  rts_ifmmregister_callback = ifmm_callback;
  ASSERT_EQ(rts_ifmmregister(0, ifmm_heard, nullptr), 1);
  // The argument differs from the registered null, so the removal is refused. The hook must stay
  // silent, which is why the flags end as 0 for the add and 1 for the later removal, with nothing
  // between.
  EXPECT_EQ(rts_ifmmregister(1, ifmm_heard, arg_of(3)), 0);
  rts_ifmmreport(28, 70, 128, nullptr);
  EXPECT_EQ(line, "28 70 128");
  EXPECT_EQ(rts_ifmmregister(1, ifmm_heard, nullptr), 1);
  EXPECT_EQ(ifmm_callback_flags, (std::vector<int>{0, 1}));
}

TEST_F(rtsock_rtmsg_listen, ADaemonsOwnChangeNeedsItsLoopBit) {
  nh_box n(RNH_UNICAST, 44);
  route_box r(24, {10, 1, 2}, n.nh());
  // requester and own belong to one process and other to process 4242. requester never subscribes;
  // it only plays the socket whose request causes the change.
  int requester = rts(), own = rts(), other = rts(true, 4242);
  for (int fd : {own, other}) ASSERT_EQ(sub(fd, 7), 0);
  EXPECT_EQ(rts_rtlisteners(), 1) << "one reporter for the kind";
  rtcb_of(requester)->rtcb_rtsid = 9;
  // Makes the following reports count as the result of this socket's request. Both the own-process
  // filter and the sender id depend on it.
  rts_set_current_rtcb(rtcb_of(requester));
  rts_rtreport(1, &table_, r.rt(), nullptr, nullptr);
  EXPECT_TRUE(records(own).empty()) << "the requesting process's own socket";
  auto got = decoded(records(other));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 2);
  EXPECT_EQ(got[0].sender, 9u) << "the requester's id";
  // Bit 2 of the loop mask, or the see-own flag, lets its own socket hear.
  rtcb_of(own)->rtcb_loopmask = 1ull << 2;
  rts_rtreport(2, &table_, r.rt(), nullptr, nullptr);
  EXPECT_EQ(decoded(records(own)).size(), 1u);
  // The loop mask is indexed by message type. A plain route goes out as type 2, so bit 3 does not
  // let it through; the same route with source data goes out as type 3 and passes.
  rtcb_of(own)->rtcb_loopmask = 1ull << 3;
  rts_rtreport(2, &table_, r.rt(), nullptr, nullptr);
  EXPECT_TRUE(records(own).empty()) << "bit 3 is the source-data type's";
  const uint8_t src[4] = {4, 7, 7, 7};
  rts_rtreport(2, &table_, r.rt(), nullptr, src);
  got = decoded(records(own));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 3);
  // The mask is emptied first, so the next record can only be explained by the see-own flag.
  rtcb_of(own)->rtcb_loopmask = 0;
  rtcb_of(own)->rtcb_flags |= RTCB_F_SEEOWN;
  rts_rtreport(2, &table_, r.rt(), nullptr, nullptr);
  EXPECT_EQ(decoded(records(own)).size(), 1u);
  // Without a request in progress everybody hears, from the kernel.
  rtcb_of(own)->rtcb_flags &= ~RTCB_F_SEEOWN;
  // With no current control block there is no own process to filter, and the sender becomes 1
  // instead of the requester's 9.
  rts_set_current_rtcb(nullptr);
  (void)records(other);
  rts_rtreport(3, &table_, r.rt(), nullptr, nullptr);
  got = decoded(records(own));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sender, 1u);
  // Unsubscribing before the close shows that the reporter goes with the last subscription, not
  // with the socket.
  for (int fd : {own, other}) ASSERT_EQ(sub(fd, -1), 0);
  EXPECT_EQ(rts_rtlisteners(), 0) << "gone with the last subscriber";
  for (int fd : {requester, own, other}) EXPECT_EQ(close(fd), 0);
}

TEST_F(rtsock_rtmsg_listen, RoutesReachTheirFamilyAndLogicalRouterOnly) {
  nh_box n(RNH_UNICAST, 44);
  // a and b share prefix and logical router 3 but differ in type and next hop; other_lr is in
  // router 4. Unbound listeners should count three, the bound one two.
  route_box a(24, {10, 1, 2}, n.nh(), 3), b(24, {10, 1, 2}, nullptr, 3), other_lr(16, {10, 9}, nullptr, 4);
  b.rt()->rt_type = 2;
  int any = rts(), inet = rts(true, 0, 2), inet6 = rts(true, 0, 28), bound = rts();
  // Binding is imitated by writing the socket's field. The other sockets are left unbound and hear
  // every logical router.
  so_of(bound)->so_lrid = 3;
  for (int fd : {any, inet, inet6, bound}) ASSERT_EQ(sub(fd, 7), 0);
  // Two routes of one prefix are both reported.
  rts_rtreport(1, &table_, a.rt(), nullptr, nullptr);
  rts_rtreport(1, &table_, b.rt(), nullptr, nullptr);
  rts_rtreport(1, &table_, other_lr.rt(), nullptr, nullptr);
  EXPECT_EQ(decoded(records(any)).size(), 3u);
  EXPECT_EQ(decoded(records(inet)).size(), 3u);
  EXPECT_TRUE(records(inet6).empty()) << "another family";
  auto got = decoded(records(bound));
  ASSERT_EQ(got.size(), 2u) << "another logical router's route never reaches a bound socket";
  EXPECT_EQ(got[0].plen, 24);
  EXPECT_EQ(got[1].plen, 24);
  // A delete carries what a reader needs to find the route.
  rts_rtreport(3, &table_, a.rt(), nullptr, nullptr);
  got = decoded(records(any));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op, 3);
  EXPECT_EQ(got[0].af, 2);
  EXPECT_EQ(got[0].table, 5);
  EXPECT_EQ(got[0].nh, 44u);
  EXPECT_EQ(got[0].plen, 24);
  // The address travels as four bytes although 24 bits would fit in three.
  EXPECT_EQ(got[0].prefix, (bytes{10, 1, 2, 0}));
  for (int fd : {any, inet, inet6, bound}) EXPECT_EQ(close(fd), 0);
}

TEST_F(rtsock_rtmsg_listen, TablesBindingsGroupsAndClassesReachTheirKinds) {
  int fd = rts();
  // Each subscription replaces the one before, so the single record expected in a round can only
  // belong to that round's kind.
  for (int k : {13, 14, 10, 21}) {
    SCOPED_TRACE(k);
    ASSERT_EQ(sub(fd, k), 0);
    switch (k) {
      case 13: rts_rtbreport(1, &table_); break;
      case 14: rts_ifrtbreport(2, 2, 70, &table_); break;
      case 10: {
        // The braces keep both boxes alive until the report returns; the route points at the next
        // hop.
        nh_box n(RNH_MGROUP, 61);
        route_box g(32, {239, 1, 1, 1}, n.nh());
        rts_mgrreport(1, 2, g.rt());
        break;
      }
      case 21: {
        alignas(8) uint8_t room[sizeof(struct ntbl_entry) + 4] = {};
        auto *e = reinterpret_cast<struct ntbl_entry *>(room);
        e->ne_name = "gold";
        const uint8_t be[2] = {0, 7};
        memcpy(&e->ne_index, be, 2);
        rts_rtclass_report(1, 1, e);
        break;
      }
    }
    auto recs = records(fd);
    ASSERT_EQ(recs.size(), 1u);
    if (k == 14) {
      // The binding message is read at fixed offsets instead of through the decoder: unit at 24,
      // table at 28, family at 30. The size is asserted first, so these reads stay inside the
      // record.
      ASSERT_EQ(recs[0].size(), 36u);
      auto hh = hdr_of(recs[0]);
      EXPECT_EQ(hh.rtm_type, 1) << "the binding message's own type byte";
      EXPECT_EQ(hh.rtm_op, 2);
      uint32_t unit;
      memcpy(&unit, recs[0].data() + 24, 4);
      EXPECT_EQ(unit, 70u);
      // Low byte first: 5 | 0 << 8 gives table 5.
      EXPECT_EQ(recs[0][28] | recs[0][29] << 8, 5);
      EXPECT_EQ(recs[0][30], 2);
      continue;
    }
    auto got = decoded(recs);
    ASSERT_EQ(got.size(), 1u);
    // Kind 14 has already left through the continue, so the final alternative stands for kind 21
    // alone.
    EXPECT_EQ(got[0].type, k == 13 ? 1 : k == 10 ? RTM_MGR : RTM_NTBL);
    if (k == 10) {
      EXPECT_EQ(got[0].nh, 61u);
      EXPECT_EQ(got[0].plen, 32);
      EXPECT_EQ(got[0].prefix, (bytes{239, 1, 1, 1}));
    }
    if (k == 13) EXPECT_EQ(got[0].table, 5);
  }
  EXPECT_EQ(close(fd), 0);
}

TEST_F(rtsock_rtmsg_listen, NextHopsAndCompositesShareTheNextHopList) {
  h.device("ge-0/0/0", 5);
  nh_box n(RNH_DISCARD, 40), c(RNH_COMPOSITE, 41);
  int nh_only = rts(), comp = rts(true, 4242);
  ASSERT_EQ(sub(nh_only, 6), 0);
  // Kind 39 lies beyond 32 bits, so the constant has to be 64 bits wide before the shift.
  ASSERT_EQ(setopt_v<uint64_t>(comp, 1, 1ull << 39), 0);
  EXPECT_EQ(rts_nhreporters.count, 1);
  EXPECT_EQ(rts_nh_comp_reporters.count, 1);
  // Composite reports are delivered to the subscribers of list 6, so a socket with kind 39 alone
  // registers the reporter yet hears nothing from it.
  EXPECT_EQ(rts_nh_comp_reporters.slots[0].arg, &rts_lists[6]) << "registered on the next-hop list";
  rts_nhreport(1, n.nh());
  auto got = decoded(records(nh_only));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 10);
  EXPECT_EQ(got[0].nh, 40u);
  EXPECT_TRUE(records(comp).empty()) << "not subscribed to next hops";
  // The last next-hop subscriber leaving takes only the next-hop reporter.
  ASSERT_EQ(sub(nh_only, -1), 0);
  EXPECT_EQ(rts_nhreporters.count, 0);
  EXPECT_EQ(rts_nh_comp_reporters.count, 1);
  // The composite reporter still runs, but list 6 has no subscriber left. No sequence number is
  // spent either, or the final check would find 4 instead of 3.
  rts_nhreport(1, c.nh());
  EXPECT_TRUE(records(comp).empty()) << "the next-hop list is empty";
  // A next hop that cannot be built leaves a gap in the sequence.
  ASSERT_EQ(sub(nh_only, 6), 0);
  rtst_fail_nh_build = 1;
  rts_nhreport(2, n.nh());
  EXPECT_TRUE(records(nh_only).empty());
  rtst_fail_nh_build = 0;
  rts_nhreport(2, n.nh());
  got = decoded(records(nh_only));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 3u) << "after 1, the lost message took sequence 2";
  for (int fd : {nh_only, comp}) EXPECT_EQ(close(fd), 0);
}

TEST_F(rtsock_rtmsg_listen, AMismatchReportIsTheShortLegacyMessage) {
  ifd_t *d = h.device("ge-0/0/0", 5);
  ifl_t *u = h.unit(d, 0, 70);
  // Unit 70 is in logical router 3 and the bound socket in 4, so that socket hears only the row
  // whose unit does not exist.
  u->ifl_lrid = 3;
  int fd = rts(), bound = rts(), v6 = rts(true, 0, 28);
  so_of(bound)->so_lrid = 4;
  for (int s : {fd, bound, v6}) ASSERT_EQ(sub(s, 11), 0);
  const uint8_t group[4] = {239, 1, 0xff, 0xff};
  struct row {
    uint16_t plen;
    uint32_t unit;
    size_t len;
    bytes prefix;
    bool bound_hears;
  } rows[] = {
      {32, 70, 44, {239, 1, 0xff, 0xff}, false},
      {20, 70, 44, {239, 1, 0xf0, 0}, false},
      {0, 70, 40, {}, false},
      {8, 99, 44, {239, 0, 0, 0}, true},  // an unknown unit: any logical router
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.plen);
    rts_ifmmreport(2, r.unit, r.plen, group);
    auto recs = records(fd);
    ASSERT_EQ(recs.size(), 1u);
    const bytes &m = recs[0];
    // Asserted before the fixed offsets below are read. The group adds one word to the 40-byte
    // fixed part, and a length of 0 bits adds none.
    ASSERT_EQ(m.size(), r.len);
    auto hh = hdr_of(m);
    EXPECT_EQ(hh.rtm_version, 97);
    EXPECT_EQ(hh.rtm_type, 19);
    EXPECT_EQ(hh.rtm_op, 1);
    EXPECT_EQ(hh.rtm_len, r.len);
    // The fixed length stays 40 whether or not a group follows; only rtm_len grows.
    EXPECT_EQ(hh.rtm_fixlen, 40);
    EXPECT_EQ(m[24], 2);
    uint32_t unit;
    memcpy(&unit, m.data() + 32, 4);
    EXPECT_EQ(unit, r.unit);
    EXPECT_EQ(m[38] | m[39] << 8, r.plen);
    EXPECT_EQ(bytes(m.begin() + 40, m.end()), r.prefix);
    EXPECT_EQ(records(bound).size(), r.bound_hears ? 1u : 0u);
    EXPECT_TRUE(records(v6).empty());
  }
  for (int s : {fd, bound, v6}) EXPECT_EQ(close(s), 0);
}

}  // namespace

// The route layer itself: the IP families' tables, made once.
void start_route_layer() { route_layer_start(); }

namespace {

TEST_F(rtsock_rtmsg_listen, TheRouteLayersChangesReachEverySubscriber) {
  // The family's start sets up the transports' PCB registries for good.
  int64_t pcbs = kmem::blocks(M_PCB);
  start_route_layer();
  // Adds the blocks allocated by the start to the fixture's starting count, so memory kept for
  // good is not taken for a leak. Measuring the difference works whether or not this case is the
  // one that does the allocating.
  start_.pcbs += kmem::blocks(M_PCB) - pcbs;
  int a = rts(), b = rts(true, 4242, 2);
  for (int fd : {a, b}) ASSERT_EQ(setopt_v<uint64_t>(fd, 1, (1ull << 7) | (1ull << 13)), 0);
  rt_table_req r = {};
  r.rtr_af = 2;
  r.rtr_id = 77;
  r.rtr_name = "red";
  // Four counts the terminating zero of "red".
  r.rtr_namelen = 4;
  r.rtr_options = 1;
  r.rtr_def_nh_type = RNH_REJECT;
  struct rtb *t = nullptr;
  ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
  // The new table, then its permanent routes as adds.
  auto got = decoded(records(a));
  // At least one permanent route is required, or the loop below would run zero times and prove
  // nothing.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].type, 1);
  EXPECT_EQ(got[0].table, 77);
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_EQ(got[i].type, 2);
    EXPECT_EQ(got[i].op, 1);
    EXPECT_EQ(got[i].table, 77);
  }
  // Counted instead of written down, so the case holds for any number of permanent routes as long
  // as both sockets hear the same ones.
  const size_t perm = got.size() - 1;
  EXPECT_EQ(decoded(records(b)).size(), perm + 1);
  // Two routes of one prefix: each reaches every reader, then each delete.
  const uint8_t k[4] = {10, 1, 2, 0};
  rtentry_t *r1 = rt_add(t, 24, k, 0, RTT_USER, 0, 0, rt_table_perm_nh(t, RNH_RECEIVE), nullptr);
  rtentry_t *r2 = rt_add(t, 24, k, 0, 2, 0, 0, rt_table_perm_nh(t, RNH_REJECT), nullptr);
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  // Read before the delete, since the entry must not be touched once rt_delete has been given it.
  const uint32_t nh1 = r1->rt_nh->rnh_index;
  rt_delete(t, r1);
  for (int fd : {a, b}) {
    got = decoded(records(fd));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].op, 1);
    EXPECT_EQ(got[1].op, 1);
    EXPECT_EQ(got[2].op, 3);
    EXPECT_EQ(got[2].plen, 24);
    EXPECT_EQ(got[2].nh, nh1) << "the delete names the route's next hop";
    EXPECT_EQ(got[2].prefix, (bytes{10, 1, 2, 0}));
  }
  rt_delete(t, r2);
  ASSERT_EQ(rt_table_request(3, &r, &t, nullptr), 0);
  got = decoded(records(a));
  ASSERT_FALSE(got.empty());
  // Only the last record is checked: the second route's delete and whatever the table's removal
  // reports come before it, and the table's own delete closes the sequence.
  EXPECT_EQ(got.back().type, 1);
  EXPECT_EQ(got.back().op, 3);
  for (int fd : {a, b}) ASSERT_EQ(sub(fd, -1), 0);
  EXPECT_EQ(rts_rtlisteners(), 0);
  EXPECT_EQ(rts_rtblisteners(), 0);
  for (int fd : {a, b}) EXPECT_EQ(close(fd), 0);
}

}  // namespace
}  // namespace rtst
