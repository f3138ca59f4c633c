// Route and route-table messages as the builders lay them out: prefix
// blobs, the output index of each next-hop type, the unicast-list and
// indexed details with their i386 lengths, detached and resolve next
// hops, source data, the backup form's infos and index sets, table names
// and TLVs, the binding message, and builds whose memory runs out.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "idl/ifopt_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_var.h"
#include "net/nh_indexed.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_iflist.h"
#include "net/rt_resolve.h"
#include "netinet/if_arp.h"
#include "netvpls/vpls_rtb.h"
#include "netrtsock/rts_rtbmsg.h"
#include "netrtsock/rts_rtreq.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

// The nth carve of message memory from now on fails (0: none does).
namespace {
int carve_fail_at = 0;
int carves_seen = 0;
// Counting restarts here, so n is relative to the next carve: after fail_carve(2) the first carve
// succeeds and the second returns null. Passing 0 switches the failure off.
void fail_carve(int n) {
  carve_fail_at = n;
  carves_seen = 0;
}
}  // namespace

// Next hops of the test's ARP family keep their VRRP pair here.
namespace {
uint8_t vrrp_pair[2] = {7, 8};
// Next hop that vrrp_pair belongs to, matched by address alone. It points at an object on a test's
// stack, so the test that sets it has to clear it before that object goes away.
rnh_t *vrrp_owner;
}  // namespace

extern "C" {
// The __wrap_ and __real_ names follow the linker's --wrap option, which sends calls of the plain
// name here and keeps the real function reachable under __real_. They need C linkage, since a
// mangled name would not match.
uint8_t *__wrap_arp_rnh_vrrp(rnh_t *nh) { return nh == vrrp_owner ? vrrp_pair : nullptr; }
void *__real_rtsm_mbuf_alloc(struct mbuf **list, uint32_t len, int flags);
void *__wrap_rtsm_mbuf_alloc(struct mbuf **list, uint32_t len, int flags) {
  // Equality, not "at least", makes exactly one carve fail. Later carves of the same build succeed
  // again, which lets a test tell a part that was dropped from a build that gave up.
  if (carve_fail_at != 0 && ++carves_seen == carve_fail_at) return nullptr;
  return __real_rtsm_mbuf_alloc(list, len, flags);
}
}

namespace {

// A next hop with room behind its head for a label area.
struct nh_box {
  // Zeroed and aligned for the struct that nh() lays over it, so a field that a test leaves alone
  // reads as 0 or null. The label area begins at offset sizeof(struct rnh).
  alignas(8) uint8_t bytes[sizeof(struct rnh) + RNH_TAG_LEN] = {};
  rnh_t *nh() { return reinterpret_cast<rnh_t *>(bytes); }
};

// The device, unit and family a next hop leaves through.
struct unit {
  // The three levels are chained by pointers into the same object: family to unit to device. A
  // copied unit would still point into the one it was copied from, so tests pass it by address and
  // keep it alive as long as the next hops using it.
  ifd_t ifd = {};
  ifl_t ifl = {};
  iff_t iff = {};
  explicit unit(uint32_t index, uint8_t af = 2) {
    ifd.ifd_index = 7;
    ifl.ifl_index = index;
    ifl.ifl_dev = &ifd;
    iff.iff_ifl = &ifl;
    iff.iff_af = af;
  }
};

struct sa4 {
  uint8_t b[8];
  explicit sa4(uint8_t last) : b{8, 2, 0, 0, 10, 0, 0, last} {}
  void *p() { return b; }
};

// The result lies inside box and keeps plain pointers to u and addr, so all three must outlive the
// route built on it. Without a unit the family pointer is null; flags and fields not named here
// keep the box's zeros.
rnh_t *make_nh(nh_box &box, uint8_t type, uint32_t index, unit *u = nullptr, void *addr = nullptr) {
  rnh_t *nh = box.nh();
  nh->rnh_type = type;
  nh->rnh_index = index;
  nh->rnh_iff = u != nullptr ? &u->iff : nullptr;
  nh->rnh_addr = addr;
  return nh;
}

// A route with room for up to 64 bits of prefix.
struct route_box {
  // The 8 bytes past the struct are the storage behind rt_prefix, so a prefix vector may hold at
  // most 8 bytes.
  alignas(8) uint8_t bytes[sizeof(rtentry_t) + 8] = {};
  rtentry_t *rt() { return reinterpret_cast<rtentry_t *>(bytes); }
  // plen counts bits and prefix holds bytes, and neither is derived from the other: a 33-bit
  // prefix has to be given as 5 bytes. An empty vector skips the copy, because its data pointer
  // may be null.
  route_box(uint16_t plen, std::vector<uint8_t> prefix, rnh_t *nh = nullptr) {
    rt()->rt_plen = plen;
    rt()->rt_type = RTT_USER;
    rt()->rt_nh = nh;
    if (!prefix.empty()) memcpy(rt()->rt_prefix, prefix.data(), prefix.size());
  }
};

// The messages a build appended.
struct built {
  // Head of a chain linked through m_nextpkt. Successive builds into the same object extend it,
  // and the messages belong to this object until it is destroyed.
  struct mbuf *list = nullptr;
  ~built() {
    // The successor is read before the free and the link is cut first, so each call hands over one
    // message and never touches memory already released.
    while (list != nullptr) {
      struct mbuf *next = list->m_nextpkt;
      list->m_nextpkt = nullptr;
      rtsm_mbuf_free(list);
      list = next;
    }
  }
  int count() const {
    int n = 0;
    for (struct mbuf *m = list; m != nullptr; m = m->m_nextpkt) n++;
    return n;
  }
  // Views message i in place, counting from 0, and gives null when the chain is shorter. The
  // pointer is good only while this object lives, and the caller must name the type that was
  // really built.
  template <typename T>
  T *msg(int i = 0) {
    struct mbuf *m = list;
    while (i-- > 0 && m != nullptr) m = m->m_nextpkt;
    return m != nullptr ? mtod(m, T *) : nullptr;
  }
};

// Builds with fixed sequence number 77, family 2 and table 0, for tests that don't look at those
// fields. The builder's error comes back unchanged, 0 meaning that a message was appended to b.
int put(built &b, rtentry_t *rt, int backup = 0, const uint8_t *src = nullptr, int op = RTM_OP_GET) {
  return rts_rtmput(op, 77, 2, 0, rt, src, backup, &b.list);
}

// Returns the first info of the given type, or null if there is none. Tests rely on the null as
// much as on the match, to show that a form leaves an info out.
const struct rts_msg_info *info_of(const struct rts_hdr &h, uint32_t type) {
  for (uint32_t i = 0; i < h.info_count; i++)
    if (h.info[i]->type == type) return h.info[i];
  return nullptr;
}

// Takes the byte count from addr_len, not from plen, so the padding bytes are compared as well.
std::vector<uint8_t> blob(const struct prefix &p) { return std::vector<uint8_t>(p.addr, p.addr + p.addr_len); }

class rtmsg_build : public testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, so an armed failure cannot leak into the
  // next test's allocations.
  void TearDown() override { fail_carve(0); }
};

// ---- the fixed record ---------------------------------------------------------

TEST_F(rtmsg_build, PrefixBlobsHoldWholeWordsOfSignificantBytes) {
  struct row {
    uint16_t plen;
    std::vector<uint8_t> prefix;
    std::vector<uint8_t> want;
  };
  // The bits are rounded up to bytes and the bytes to a multiple of four. 33 bits need 5 bytes and
  // give 8; 20 bits need 3 and give 4; 32 bits fit 4 exactly; a zero-length prefix yields no blob
  // at all.
  const row rows[] = {
      {32, {10, 1, 2, 3}, {10, 1, 2, 3}},
      {0, {}, {}},
      {33, {10, 1, 2, 3, 0x80}, {10, 1, 2, 3, 0x80, 0, 0, 0}},
      {20, {172, 16, 0xf0}, {172, 16, 0xf0, 0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.plen);
    route_box rb(r.plen, r.prefix);
    built b;
    ASSERT_EQ(put(b, rb.rt()), 0);
    auto *m = b.msg<rt_msg>();
    EXPECT_EQ(m->dest.plen, r.plen);
    EXPECT_EQ(m->dest.addr_len, r.want.size());
    if (!r.want.empty()) EXPECT_EQ(blob(m->dest), r.want);
  }
}

TEST_F(rtmsg_build, ARouteWithoutNextHopCarriesNoNextHopFields) {
  route_box rb(24, {10, 2, 3});
  // Every input from here on has a different value, so a field copied to the wrong place in the
  // message shows up as a mismatch.
  rb.rt()->rt_ifindex = 12;
  rb.rt()->rt_flags = 0x0204;
  rb.rt()->rt_clones = 3;
  rb.rt()->rt_owner = 99;
  rb.rt()->rt_reqval[0] = 5;
  rb.rt()->rt_reqval[1] = 6;
  built b;
  ASSERT_EQ(rts_rtmput(RTM_OP_ADD, 1234, 2, 9, rb.rt(), nullptr, 0, &b.list), 0);
  ASSERT_EQ(b.count(), 1);
  auto *m = b.msg<rt_msg>();
  EXPECT_EQ(m->hdr.version, 101);
  EXPECT_EQ(m->hdr.type, 2);
  EXPECT_EQ(m->hdr.op, RTM_OP_ADD);
  EXPECT_EQ(m->hdr.seqno, 1234u);
  EXPECT_EQ(m->hdr.reserved9, 188);
  EXPECT_EQ(m->hdr.flags & RTM_F_PRIVATE, RTM_F_PRIVATE);  // a route without next hop counts as private
  EXPECT_EQ(m->table, 9);
  EXPECT_EQ(m->af, 2);
  EXPECT_EQ(m->rt_f15, 12u);
  EXPECT_EQ(m->rt_f19, 0x0204);
  EXPECT_EQ(m->rt_f20, 3);
  EXPECT_EQ(m->rt_f33, 99u);
  EXPECT_EQ(m->rt_f25, 5);
  EXPECT_EQ(m->rt_f26, 6);
  EXPECT_EQ(m->nh_type, 0);
  EXPECT_EQ(m->nh_flags, 0);
  EXPECT_EQ(m->nh.idx, 0u);
  EXPECT_EQ(m->out.idx, 0u);
  EXPECT_EQ(m->rt_f21, 0);
  EXPECT_EQ(m->rt_f36, 0u);
  EXPECT_EQ(m->info.type, 0u);
  EXPECT_EQ(m->info_len, 0u);
  EXPECT_EQ(m->gw_count, 0u);
  EXPECT_EQ(m->has_info, 0);
  EXPECT_EQ(m->hdr.info_count, 0u);
}

// Each possible source of the output index has its own number: 40 is the next hop's unit, 12 the
// route's rt_ifindex, 33 the next hop's rnh_rtb_id and 17 the target table. The wanted value thus
// tells which source was read, not merely that one was.
TEST_F(rtmsg_build, EachNextHopTypeReportsItsOwnOutputIndex) {
  unit u(40);
  rtb target = {};
  target.rtb_id = 17;
  target.rtb_af = 28;
  struct row {
    const char *what;
    uint8_t type;
    uint8_t nh_flags;
    uint16_t rt_flags;
    uint32_t want_out;
    uint16_t want_table_af;
  };
  const row rows[] = {
      {"unicast", RNH_UNICAST, 0, 0, 40, 0},
      {"local for the route's unit", RNH_LOCAL, 0x08, 0, 12, 0},
      {"local", RNH_LOCAL, 0, 0, 40, 0},
      {"receive on an interface route", RNH_RECEIVE, 0, RTF_IFNH, 33, 0},
      {"receive", RNH_RECEIVE, 0, 0, 40, 0},
      {"table", RNH_TABLE, 0, 0, 17, 28},
      {"composite", RNH_COMPOSITE, 0, 0, 0, 0},
      {"indirect without final next hop", RNH_INDIRECT, 0, 0, 40, 0},
      {"detached", RNH_UNICAST, RNHF_DETACHED, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct rnh_table tnh = {};
    nh_box box;
    // A table next hop is a larger structure with its head embedded, and the builder needs the
    // rnht_rtb beside that head. The bare box would have nothing there, so this row uses tnh.
    rnh_t *nh = r.type == RNH_TABLE ? &tnh.rnht_head : box.nh();
    nh->rnh_type = r.type;
    nh->rnh_index = 500;
    // Set on every row, including those that want 0. The detached row therefore proves that the
    // flag suppresses the index, not that a unit was lacking.
    nh->rnh_iff = &u.iff;
    nh->rnh_flags = r.nh_flags;
    nh->rnh_rtb_id = 33;
    nh->rnh_msg_word = 0x4242;
    nh->rnh_token = 0x1001;
    tnh.rnht_rtb = &target;
    route_box rb(32, {10, 0, 0, 1}, nh);
    rb.rt()->rt_ifindex = 12;
    rb.rt()->rt_flags = r.rt_flags;
    built b;
    ASSERT_EQ(put(b, rb.rt()), 0);
    auto *m = b.msg<rt_msg>();
    EXPECT_EQ(m->out.idx, r.want_out);
    EXPECT_EQ(m->target_af, r.want_table_af);
    EXPECT_EQ(m->nh_type, r.type);
    EXPECT_EQ(m->nh.idx, 500u);
    EXPECT_EQ(m->rt_f21, 0x4242);
    EXPECT_EQ(m->rt_f36, 0x1001u);
  }
}

TEST_F(rtmsg_build, GatewaySourceDataAndLabelAreCopiedIntoTheMessage) {
  unit u(40);
  sa4 gw(9);
  nh_box box;
  rnh_t *nh = make_nh(box, RNH_UNICAST, 501, &u, gw.p());
  // This flag announces the label area behind the head. Marking bytes 0 and 75 checks both ends of
  // the 76 bytes that the message reports.
  nh->rnh_kflags |= RNHKF_IS_TAG;
  uint8_t *tag = box.bytes + sizeof(struct rnh);
  tag[0] = 3;
  tag[75] = 0xee;
  route_box rb(32, {10, 0, 0, 9}, nh);
  // The builder gets only a pointer, and the record's first byte gives its whole length, itself
  // included: 6 here, which is the addr_len expected below.
  const uint8_t src[6] = {6, 1, 2, 3, 4, 5};
  built b;
  ASSERT_EQ(put(b, rb.rt(), 0, src), 0);
  auto *m = b.msg<rt_msg>();
  EXPECT_EQ(m->hdr.type, 3);
  ASSERT_EQ(m->gw_count, 1u);
  ASSERT_NE(m->gw[0].addr, gw.p());  // a copy in the message's memory
  EXPECT_EQ(memcmp(m->gw[0].addr, gw.b, 8), 0);
  ASSERT_EQ(m->addr_len, 6u);
  EXPECT_EQ(memcmp(m->addr, src, 6), 0);
  ASSERT_EQ(m->tag_len, 76u);
  EXPECT_EQ(m->tag[0], 3);
  EXPECT_EQ(m->tag[75], 0xee);

  // The same route without source data goes back to type 2, so the type follows the argument and
  // not the route.
  built plain;
  ASSERT_EQ(put(plain, rb.rt()), 0);
  EXPECT_EQ(plain.msg<rt_msg>()->hdr.type, 2);
  EXPECT_EQ(plain.msg<rt_msg>()->addr_len, 0u);
}

// ---- next-hop detail ------------------------------------------------------------

// A unicast list over members, with their weights and second words.
struct unilist_box {
  // The list points into the vector's storage, so members must not be resized afterwards and the
  // box must not be copied. Both fields are constructed before the body runs, which makes
  // members.data() final when it is stored.
  struct rnhlist list = {};
  std::vector<rnhlist_member> members;
  unilist_box(uint32_t index, std::vector<rnhlist_member> m) : members(std::move(m)) {
    list.rnhl_head.rnh_type = RNH_UNILIST;
    list.rnhl_head.rnh_index = index;
    list.rnhl_nhops = static_cast<uint16_t>(members.size());
    list.rnhl_members = members.data();
  }
  rnh_t *nh() { return &list.rnhl_head; }
};

TEST_F(rtmsg_build, AUnicastListGivesOneEntryPerMemberInOrder) {
  unit u1(41), u2(42), u3(43);
  sa4 g1(1), g2(2);
  nh_box b1, b2, b3;
  rnh_t *m1 = make_nh(b1, RNH_UNICAST, 601, &u1, g1.p());
  rnh_t *m2 = make_nh(b2, RNH_UNICAST, 602, &u2, g2.p());
  rnh_t *m3 = make_nh(b3, RNH_UNICAST, 603, &u3);
  // Set on the second member alone, to show that attr is taken from the member and not from the
  // list's head.
  m2->rnh_msg_word = 0x22;
  unilist_box l(700, {{m1, 10, 1}, {m2, 20, 2}, {m3, 30, 3}});
  route_box rb(24, {10, 9, 9}, l.nh());
  built b;
  ASSERT_EQ(put(b, rb.rt()), 0);
  auto *m = b.msg<rt_msg>();
  EXPECT_EQ(m->info.type, 3u);
  ASSERT_EQ(m->info.u.rnh_info_unilist.members_count, 3u);
  // Three entries of 108 bytes each. The third member has no gateway and still counts in full, so
  // the length depends on the number of members only. rts_rtmsglen has to reach the same figure
  // without building anything.
  EXPECT_EQ(m->info_len, 324u);
  EXPECT_EQ(rts_rtmsglen(l.nh(), 0), 324u);
  const rnhlist_info *e = m->info.u.rnh_info_unilist.members;
  const uint32_t want_nh[] = {601, 602, 603}, want_ifl[] = {41, 42, 43};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].len, 108);
    EXPECT_EQ(e[i].type, RNH_UNICAST);
    EXPECT_EQ(e[i].nh.idx, want_nh[i]);
    EXPECT_EQ(e[i].ipnh.idx, want_nh[i]);  // no label next hop: its own index
    EXPECT_EQ(e[i].ifl.idx, want_ifl[i]);
    EXPECT_EQ(e[i].weight, 10 * (i + 1));
    EXPECT_EQ(e[i].weight2, i + 1);
  }
  EXPECT_EQ(e[1].attr, 0x22);
  ASSERT_EQ(e[1].gw_count, 1u);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(e[1].gw[0].addr)[7], 2);
  EXPECT_EQ(e[2].gw_count, 0u);
}

// Two slots give three entries: the plain next hop gives one, and the list in slot 1 is expanded
// into its two members, last one first. An entry that came out of a list names that list as its
// parent; a direct one has parent 0.
TEST_F(rtmsg_build, AnIndexedNextHopListsItsSlotsWithListMembersReversed) {
  unit u(44);
  nh_box d, a, c;
  rnh_t *direct = make_nh(d, RNH_UNICAST, 801, &u);
  rnh_t *ma = make_nh(a, RNH_UNICAST, 811, &u);
  rnh_t *mc = make_nh(c, RNH_UNICAST, 812, &u);
  unilist_box l(810, {{ma, 5, 50}, {mc, 6, 60}});
  struct rnhidxd x = {};
  x.rnhi_head.rnh_type = RNH_INDEXED;
  x.rnhi_head.rnh_index = 800;
  // A property of the indexed next hop itself, repeated as ix_f9 in all three entries.
  x.rnhi_head.rnh_req_info = 7;
  x.rnhi_count = 2;
  x.rnhi_class[0] = 1;
  x.rnhi_class[1] = RNHI_CLASS_DEFAULT;
  x.rnhi_members[0] = direct;
  x.rnhi_members[1] = l.nh();
  route_box rb(24, {10, 8, 8}, &x.rnhi_head);
  built b;
  ASSERT_EQ(put(b, rb.rt()), 0);
  auto *m = b.msg<rt_msg>();
  EXPECT_EQ(m->info.type, 4u);
  ASSERT_EQ(m->info.u.rnh_info_idxd.members_count, 3u);
  // Three entries of 124 bytes, counted after the expansion: the two slots alone would give 248.
  EXPECT_EQ(m->info_len, 372u);
  EXPECT_EQ(rts_rtmsglen(&x.rnhi_head, 0), 372u);
  const rnhidxd_info *e = m->info.u.rnh_info_idxd.members;
  struct want {
    uint32_t nh, parent, key;
    uint16_t weight, word2;
  };
  // Entry 1 is member 812 of list 810 with weight 6 and second word 60, and entry 2 is member 811
  // with 5 and 50. Both carry the class of slot 1. The direct entry has no weights, since those
  // come from list membership.
  const want w[] = {{801, 0, 1, 0, 0}, {812, 810, RNHI_CLASS_DEFAULT, 6, 60}, {811, 810, RNHI_CLASS_DEFAULT, 5, 50}};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].len, 124);
    EXPECT_EQ(e[i].nh.idx, w[i].nh);
    EXPECT_EQ(e[i].parent.idx, w[i].parent);
    EXPECT_EQ(e[i].ix_f8, w[i].key);
    EXPECT_EQ(e[i].ix_f9, 7);
    EXPECT_EQ(e[i].ix_f11, w[i].weight);
    EXPECT_EQ(e[i].ix_f12, w[i].word2);
  }
}

TEST_F(rtmsg_build, DetachedAndResolveNextHops) {
  unit u(45);
  nh_box m1, m2;
  unilist_box l(900, {{make_nh(m1, RNH_UNICAST, 901, &u), 1, 0}, {make_nh(m2, RNH_UNICAST, 902, &u), 1, 0}});
  // With the flag set the list's two members are not reported: the info type and both lengths are
  // 0, where an attached list of two would count 216. The unit set on the next line shows that the
  // output index is withheld too.
  l.nh()->rnh_flags = RNHF_DETACHED;
  l.nh()->rnh_iff = &u.iff;
  route_box detached(24, {10, 7, 7}, l.nh());
  built b;
  ASSERT_EQ(put(b, detached.rt()), 0);
  EXPECT_EQ(b.msg<rt_msg>()->out.idx, 0u);
  EXPECT_EQ(b.msg<rt_msg>()->info.type, 0u);
  EXPECT_EQ(b.msg<rt_msg>()->info_len, 0u);
  EXPECT_EQ(rts_rtmsglen(l.nh(), 0), 0u);

  struct rnh_resolve r = {};
  r.rnhr_head.rnh_type = RNH_RESOLVE;
  r.rnhr_head.rnh_index = 950;
  // In order: host prefix length, queue limit, timeout. They travel as a fixed 4-byte part and not
  // as a member list.
  r.rnhr_params = {32, 4, 10};
  route_box resolve(24, {10, 6, 6}, &r.rnhr_head);
  built c;
  ASSERT_EQ(put(c, resolve.rt()), 0);
  auto *m = c.msg<rt_msg>();
  EXPECT_EQ(m->info.type, 2u);
  EXPECT_EQ(m->info_len, 4u);
  EXPECT_EQ(m->info.u.rtr_parameters.rtrp_host_plen, 32);
  EXPECT_EQ(m->info.u.rtr_parameters.rtrp_qlimit, 4);
  EXPECT_EQ(m->info.u.rtr_parameters.rtrp_timeout, 10);
}

// ---- the backup form ---------------------------------------------------------

TEST_F(rtmsg_build, TheBackupFormCarriesTheIndexSetWheneverThereIsANextHop) {
  unit u(46);
  nh_box box;
  rnh_t *nh = make_nh(box, RNH_UNICAST, 1001, &u);
  nh->rnh_af = 2;
  nh->rnh_ifl_index = 46;
  // The route's list of reverse-path units.
  alignas(8) uint8_t lbuf[sizeof(struct iflist) + 2 * 4] = {};
  auto *list = reinterpret_cast<struct iflist *>(lbuf);
  // The list's own index, 55, differs from the index 1100 of the next hop that holds the list. The
  // index set below carries them separately, under ids 4 and 5.
  list->ifle_index = 55;
  list->ifle_count = 2;
  list->ifle_members[0] = 46;
  list->ifle_members[1] = 47;
  struct rnh_iflist lnh = {};
  lnh.rnhi_head.rnh_type = RNH_IFLIST;
  lnh.rnhi_head.rnh_index = 1100;
  lnh.rnhi_list = list;
  route_box rb(24, {10, 5, 5}, nh);
  rb.rt()->rt_nh2 = &lnh.rnhi_head;

  built normal;
  ASSERT_EQ(put(normal, rb.rt()), 0);
  EXPECT_EQ(normal.msg<rt_msg>()->hdr.info_count, 0u);
  EXPECT_EQ(normal.msg<rt_msg>()->has_info, 0);
  EXPECT_EQ(normal.msg<rt_msg>()->iflist_nh.idx, 1100u);
  ASSERT_EQ(normal.msg<rt_msg>()->ifls_count, 2u);
  EXPECT_EQ(normal.msg<rt_msg>()->ifls[1], 47u);

  built backup;
  // Set only after the normal build. This flag brings in the family and unit fix-up infos checked
  // below; a backup build of a route without it leaves the family info out.
  rb.rt()->rt_xflags = RTXF_NH_FIXED_UP;
  ASSERT_EQ(put(backup, rb.rt(), 1), 0);
  auto *m = backup.msg<rt_msg>();
  EXPECT_EQ(m->has_info, 1);
  const rts_msg_info *set = info_of(m->hdr, RTS_INFO_REPSET);
  ASSERT_NE(set, nullptr);
  // A route's set always has 42 triples here, with the id equal to the position. An id that has
  // nothing to report stays in place with index 0, as id 41 does, so a reader can go by position.
  ASSERT_EQ(set->u.iftlv_type_id_idx_seq.triples_count, 42u);
  const iftlv_type_id_idx_idl *e = set->u.iftlv_type_id_idx_seq.triples;
  EXPECT_EQ(e[0].idx, 1001u);
  EXPECT_EQ(e[1].idx, 1001u);
  EXPECT_EQ(e[4].idx, 55u);
  EXPECT_EQ(e[5].idx, 1100u);
  EXPECT_EQ(e[41].id, 41u);
  EXPECT_EQ(e[41].idx, 0u);
  const rts_msg_info *af = info_of(m->hdr, RTS_INFO_AF_FIXUP);
  const rts_msg_info *ifl = info_of(m->hdr, RTS_INFO_IFL_IDX);
  ASSERT_NE(af, nullptr);
  ASSERT_NE(ifl, nullptr);
  EXPECT_EQ(af->u.af_fixup.af, 2);
  EXPECT_EQ(ifl->u.ifl_idx.idx, 46u);

  // A delete carries the index set but no fix-up infos.
  built del;
  ASSERT_EQ(put(del, rb.rt(), 1, nullptr, RTM_OP_DELETE), 0);
  EXPECT_NE(info_of(del.msg<rt_msg>()->hdr, RTS_INFO_REPSET), nullptr);
  EXPECT_EQ(info_of(del.msg<rt_msg>()->hdr, RTS_INFO_AF_FIXUP), nullptr);

  // Without next hop there is nothing to replicate an index of.
  route_box bare(24, {10, 4, 4});
  built none;
  ASSERT_EQ(put(none, bare.rt(), 1), 0);
  EXPECT_EQ(none.msg<rt_msg>()->hdr.info_count, 0u);
}

// The address is found by a chain: the next hop's rnh_ifa, that address's ifa_nh[0], and the route
// that next hop belongs to. The second half replays the same message as a request and reads both
// infos back.
TEST_F(rtmsg_build, BackupInfosNameTheAddressRouteAndTheVrrpPair) {
  unit u(49);
  iff_procs arp = {};
  arp.ifarequest = arp_ifarequest;
  u.iff.iff_procs = &arp;
  nh_box box, abox;
  rnh_t *nh = make_nh(box, RNH_UNICAST, 1501, &u);
  vrrp_owner = nh;
  // The interface address the next hop uses, through its own route.
  route_box addr_rt(22, {10, 20, 0x1c});
  rnh_t *anh = make_nh(abox, RNH_LOCAL, 1502, &u);
  anh->rnh_rt = addr_rt.rt();
  ifa_t ifa = {};
  ifa.ifa_nh[0] = anh;
  nh->rnh_ifa = &ifa;
  route_box rb(32, {10, 20, 0x1c, 5}, nh);
  rb.rt()->rt_xflags = 0x0100;
  built b;
  ASSERT_EQ(put(b, rb.rt(), 1, nullptr, RTM_OP_ADD), 0);
  auto *m = b.msg<rt_msg>();
  const rts_msg_info *ia = info_of(m->hdr, RTS_INFO_IFADDR);
  const rts_msg_info *vr = info_of(m->hdr, RTS_INFO_ARP_VRRP);
  ASSERT_NE(ia, nullptr);
  ASSERT_EQ(ia->u.rt_tlv_ifaddr.addr_len, 3u);
  EXPECT_EQ(ia->u.rt_tlv_ifaddr.addr[2], 0x1c);
  ASSERT_NE(vr, nullptr);
  EXPECT_EQ(vr->u.rt_tlv_arpnh_vrrp_info.vrrp1, 7);
  EXPECT_EQ(vr->u.rt_tlv_arpnh_vrrp_info.vrrp2, 8);
  EXPECT_EQ(info_of(m->hdr, RTS_INFO_AF_FIXUP), nullptr) << "the next hop was not fixed up";

  // A backup reads both back while it replays the request.
  struct rtcb cb = {};
  m->hdr.type = 2;
  // The control block refers to the header inside the built message, not to a copy. That is why
  // the lookup below can be expected to return the very address of the info in b, and why b must
  // outlive the replay.
  cb.rtcb_idlhdr = &m->hdr;
  rts_set_current_rtcb(&cb);
  const rt_tlv_ifaddr *got = nullptr;
  EXPECT_EQ(rt_get_ifaddr_tlv_from_rtcb(&got), 1);
  EXPECT_EQ(got, &ia->u.rt_tlv_ifaddr);
  // The pair is cleared and the info changed to 3 and 4, values that occur nowhere else in the
  // test, so finding them in the pair proves that they came from the message.
  vrrp_pair[0] = vrrp_pair[1] = 0;
  vr = info_of(m->hdr, RTS_INFO_ARP_VRRP);
  const_cast<rts_msg_info *>(vr)->u.rt_tlv_arpnh_vrrp_info = {3, 4};
  EXPECT_EQ(rt_set_arp_vrrp_from_tlv(nh), 1);
  EXPECT_EQ(vrrp_pair[0], 3);
  EXPECT_EQ(vrrp_pair[1], 4);
  // The infos are still attached to the header; this field alone makes the lookup refuse them.
  m->has_info = 0;  // a request that says it carries no infos
  EXPECT_EQ(rt_get_ifaddr_tlv_from_rtcb(&got), 0);
  // Without a current request there is nothing to copy from and the call gives 0. It also drops
  // the pointer to cb, which is about to leave the stack.
  rts_set_current_rtcb(nullptr);
  EXPECT_EQ(rt_set_arp_vrrp_from_tlv(nh), 0);
  vrrp_owner = nullptr;
  vrrp_pair[0] = 7;
  vrrp_pair[1] = 8;

  // A delete carries neither.
  built del;
  ASSERT_EQ(put(del, rb.rt(), 1, nullptr, RTM_OP_DELETE), 0);
  EXPECT_EQ(info_of(del.msg<rt_msg>()->hdr, RTS_INFO_IFADDR), nullptr);
  EXPECT_EQ(info_of(del.msg<rt_msg>()->hdr, RTS_INFO_ARP_VRRP), nullptr);
}

TEST_F(rtmsg_build, BackupTypesAreTheOnesTheBackupCanMake) {
  unit u(47);
  nh_box box;
  rnh_t *nh = make_nh(box, RNH_HOLD, 1201, &u);
  route_box rb(32, {10, 3, 3, 3}, nh);
  built normal, backup;
  ASSERT_EQ(put(normal, rb.rt()), 0);
  ASSERT_EQ(put(backup, rb.rt(), 1), 0);
  EXPECT_EQ(normal.msg<rt_msg>()->nh_type, RNH_HOLD);
  // The two forms differ on purpose: the normal one reports the hold type as it is, while the
  // backup one replaces it with unicast.
  EXPECT_EQ(backup.msg<rt_msg>()->nh_type, RNH_UNICAST);
}

// ---- memory running out -----------------------------------------------------------

TEST_F(rtmsg_build, AFailedBuildAppendsNothingAndAPartThatFailsIsLeftEmpty) {
  unit u(48);
  sa4 gw(4);
  nh_box box;
  rnh_t *nh = make_nh(box, RNH_UNICAST, 1301, &u, gw.p());
  route_box rb(24, {10, 2, 2}, nh);
  built b;
  ASSERT_EQ(put(b, rb.rt()), 0);  // something already on the list

  fail_carve(1);  // the fixed record
  // No record means no message: the error is returned and the message built earlier stays the only
  // one on the list.
  EXPECT_EQ(put(b, rb.rt()), ENOBUFS);
  EXPECT_EQ(b.count(), 1);

  fail_carve(2);  // the prefix blob
  // The prefix is given up and the build still succeeds. The gateway is copied by a later carve,
  // which works again, so the message arrives with an empty prefix blob and its gateway intact.
  ASSERT_EQ(put(b, rb.rt()), 0);
  ASSERT_EQ(b.count(), 2);
  EXPECT_EQ(b.msg<rt_msg>(1)->dest.addr_len, 0u);
  EXPECT_EQ(b.msg<rt_msg>(1)->dest.addr, nullptr);
  EXPECT_EQ(b.msg<rt_msg>(1)->gw_count, 1u);

  // The backup form's index set is not optional.
  fail_carve(0);
  built probe;
  ASSERT_EQ(put(probe, rb.rt(), 1), 0);
  int needed = carves_seen;
  for (int n = 1; n <= needed; n++) {
    fail_carve(n);
    built f;
    int e = put(f, rb.rt(), 1);
    if (e != 0) {
      EXPECT_EQ(e, ENOBUFS);
      EXPECT_EQ(f.count(), 0);
    }
  }
}

// ---- what a reader decodes ------------------------------------------------------

// A built message encoded as a socket would send it and decoded again.
struct decoded {
  // The decoder allocates through rts_idl_alloc onto mem, so whatever msg points to is valid only
  // while this object lives. The encoded bytes are gone once the constructor returns.
  struct rts_msg msg = {};
  struct mbuf *mem = nullptr;
  explicit decoded(struct mbuf *list) {
    struct rts_msg m;
    rtsm_msg(list, &m);
    std::vector<uint8_t> buf(16384);
    uint32_t len = rts_idr_encode_rts_msg_dir(&m, buf.data(), static_cast<uint32_t>(buf.size()));
    // A constructor cannot use the ASSERT forms, which leave by a return statement. Failures are
    // therefore recorded here and the tests assert on the decoded type before they follow
    // pointers.
    EXPECT_GT(len, 0u);
    EXPECT_LE(len, buf.size());
    EXPECT_GT(idr_decode_rts_msg_0(&msg, buf.data(), len, rts_idl_alloc, &mem), 0);
  }
  ~decoded() { rtsm_mbuf_free(mem); }
};

// A route with source data travels as a type-3 route message, its source
// record beside the route's fields.
TEST_F(rtmsg_build, SourceDataTravelsAsTypeThree) {
  unit u(41);
  nh_box box;
  rnh_t *nh = make_nh(box, RNH_UNICAST, 502, &u);
  route_box rb(24, {10, 0, 7}, nh);
  const uint8_t src[6] = {6, 1, 2, 3, 4, 5};
  built b;
  ASSERT_EQ(put(b, rb.rt(), 0, src), 0);
  decoded d(b.list);
  ASSERT_EQ(d.msg.type, 3u);
  const rt_msg *m = d.msg.u.rt_msg;
  ASSERT_NE(m, nullptr) << "a route message, not a bare envelope";
  EXPECT_EQ(m->hdr.type, 3);
  EXPECT_EQ(m->dest.plen, 24);
  EXPECT_EQ(m->nh.idx, 502u);
  ASSERT_EQ(m->addr_len, 6u);
  EXPECT_EQ(memcmp(m->addr, src, 6), 0);
}

TEST_F(rtmsg_build, ABackupListMessageSurvivesItsCodec) {
  unit u1(51), u2(52);
  sa4 g1(1);
  nh_box b1, b2;
  rnh_t *m1 = make_nh(b1, RNH_UNICAST, 1401, &u1, g1.p());
  rnh_t *m2 = make_nh(b2, RNH_UNICAST, 1402, &u2);
  unilist_box l(1400, {{m1, 3, 0}, {m2, 4, 0}});
  // The list's head gets a unit of its own, apart from its members' units.
  l.nh()->rnh_iff = &u1.iff;
  route_box rb(20, {172, 16, 0x10}, l.nh());
  built b;
  ASSERT_EQ(put(b, rb.rt(), 1), 0);
  decoded d(b.list);
  ASSERT_EQ(d.msg.type, 2u);
  const rt_msg *m = d.msg.u.rt_msg;
  EXPECT_EQ(m->hdr.reserved9, 188);
  EXPECT_EQ(m->dest.plen, 20);
  EXPECT_EQ(blob(m->dest), (std::vector<uint8_t>{172, 16, 0x10, 0}));
  ASSERT_EQ(m->info.type, 3u);
  ASSERT_EQ(m->info.u.rnh_info_unilist.members_count, 2u);
  // Two entries of 108 bytes, the same figure that the builder gives before encoding.
  EXPECT_EQ(m->info_len, 216u);
  EXPECT_EQ(m->info.u.rnh_info_unilist.members[1].nh.idx, 1402u);
  EXPECT_EQ(m->info.u.rnh_info_unilist.members[1].weight, 4);
  // In the backup form a member without address names its family.
  ASSERT_EQ(m->info.u.rnh_info_unilist.members[1].gw_count, 1u);
  // Index 1 of a socket address is its family, taken here from the unit's default of 2. In the
  // normal form such a member has no gateway entry at all.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(m->info.u.rnh_info_unilist.members[1].gw[0].addr)[1], 2);
  EXPECT_EQ(m->has_info, 1);
  const rts_msg_info *set = info_of(m->hdr, RTS_INFO_REPSET);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->u.iftlv_type_id_idx_seq.triples_count, 42u);
  // The set names the list's own index, 1400, not those of its members.
  EXPECT_EQ(set->u.iftlv_type_id_idx_seq.triples[0].idx, 1400u);
}

// ---- route tables ---------------------------------------------------------------

struct table_box {
  rtb t = {};
  explicit table_box(uint16_t id, uint8_t af = 2) {
    t.rtb_id = id;
    t.rtb_af = af;
  }
};

// The count handed to the latest TLV callback, -1 until one has run. It shows what room the
// builder offered when it asked for the records.
int tlv_count_seen = -1;
int two_tlvs(int op, struct rtb *, void *records, int count) {
  if (op != RTS_TLV_COUNT_QUERY) return -1;
  tlv_count_seen = count;
  // The builder calls twice: first without storage to learn the number, then with room for that
  // many. The second call overwrites the recorded count, so the 2 checked in the test is the
  // answer of the first call coming back.
  if (records == nullptr) return 2;
  auto *t = static_cast<rttable_tlvs *>(records);
  t[0].type = 3;
  t[0].u.rtb_route_hold_time.hold = 30;
  t[1].type = 4;
  t[1].u.rtb_seq.seq = 9;
  return 2;
}
int no_tlvs(int op, struct rtb *, void *, int) { return op == RTS_TLV_COUNT_QUERY ? 0 : -1; }

TEST_F(rtmsg_build, TableMessagesCarryTheTableNamesAndTlvs) {
  table_box tb(6);
  // Both names overrun the field: this one has no terminator and the router name has 200
  // characters. Each is cut to 127 characters plus a NUL, 128 in all. A short name takes only what
  // it needs: "inet.0" has 6 characters and gives length 7.
  memset(tb.t.rtb_name, 'n', sizeof tb.t.rtb_name);  // no NUL within its 128 bytes
  tb.t.rtb_flags = 0x21;
  tb.t.rtb_options = 0x3;
  tb.t.rtb_refcnt = 4;
  tb.t.rtb_repl[2] = 0x77;
  tb.t.rtb_repl_list[3] = 0x88;
  route_procs procs = {};
  procs.rp_tlv_info = two_tlvs;
  tb.t.rtb_procs = &procs;
  std::string lrname(200, 'l');
  tb.t.rtb_lrid = 3;
  tb.t.rtb_lrname = lrname.c_str();
  built b;
  ASSERT_EQ(rts_rtbmput(RTM_OP_GET, 55, &tb.t, 0, &b.list), 0);
  auto *m = b.msg<rtb_msg>();
  EXPECT_EQ(m->hdr.version, 96);
  EXPECT_EQ(m->hdr.type, 1);
  EXPECT_EQ(m->hdr.seqno, 55u);
  EXPECT_EQ(m->hdr.reserved9, 168);
  EXPECT_EQ(m->table, 6);
  EXPECT_EQ(m->rtb_f6, 0x21);
  EXPECT_EQ(m->flags, 0x3);
  EXPECT_EQ(m->rtb_f9, 1);
  EXPECT_EQ(m->rtb_f10, 4u);
  EXPECT_EQ(m->rtb_f17, 0x77);
  ASSERT_EQ(m->rtb_f19_count, 4u);
  EXPECT_EQ(m->rtb_f19[3], 0x88);
  EXPECT_EQ(m->has_name2, 3);
  ASSERT_EQ(m->name_len, 128u);
  EXPECT_EQ(m->name[126], 'n');
  EXPECT_EQ(m->name[127], 0);
  ASSERT_EQ(m->name2_len, 128u);
  EXPECT_EQ(m->name2[127], 0);
  EXPECT_EQ(m->has_tlvs, 1);
  EXPECT_EQ(m->upd_flags, 0x2);
  ASSERT_EQ(m->tlvs_count, 2u);
  EXPECT_EQ(m->tlvs[0].u.rtb_route_hold_time.hold, 30u);
  EXPECT_EQ(m->tlvs[1].u.rtb_seq.seq, 9);
  EXPECT_EQ(tlv_count_seen, 2);
  EXPECT_EQ(m->hdr.info_count, 0u);  // normal form, not a VPLS table

  // Logical router 0: no second name. A family that reports no TLVs
  // still says it was asked.
  table_box plain(7);
  procs.rp_tlv_info = no_tlvs;
  plain.t.rtb_procs = &procs;
  strcpy(plain.t.rtb_name, "inet.0");
  built c;
  // The fourth argument asks for the backup form, which adds the index set even to a table that
  // isn't VPLS.
  ASSERT_EQ(rts_rtbmput(RTM_OP_ADD, 1, &plain.t, 1, &c.list), 0);
  auto *p = c.msg<rtb_msg>();
  EXPECT_EQ(p->name_len, 7u);
  EXPECT_EQ(p->name2_len, 0u);
  EXPECT_EQ(p->has_tlvs, 1);
  EXPECT_EQ(p->tlvs_count, 0u);
  EXPECT_EQ(p->upd_flags, 0x3);  // replicated add, TLVs asked
  const rts_msg_info *set = info_of(p->hdr, RTS_INFO_REPSET);
  ASSERT_NE(set, nullptr);
  // A table's set has 10 triples, against 42 for a route.
  EXPECT_EQ(set->u.iftlv_type_id_idx_seq.triples_count, 10u);
  EXPECT_EQ(set->u.iftlv_type_id_idx_seq.triples[9].type, 2u);
}

TEST_F(rtmsg_build, ATablesIndexSetNamesItsPermanentNextHopsInOrder) {
  table_box tb(8);
  rnh_t perm[8] = {};
  for (int s = 0; s < 8; s++) {
    // The index gives the slot away: a wanted 104 under id 0 means that slot 4 was read there. Ids
    // 8 and 9 have no slot and stay 0 for this table.
    perm[s].rnh_index = 100 + s;
    tb.t.rtb_perm_nh[s] = &perm[s];
  }
  iftlv_type_id_idx_idl set[10];
  ASSERT_EQ(rtb_rep_info(&tb.t, set), 0);
  // Slots in table order: reject, discard, receive, broadcast, link
  // multicast, multicast discard, deny, local.
  const uint32_t want[10] = {104, 103, 102, 101, 105, 100, 107, 106, 0, 0};
  for (uint32_t id = 0; id < 10; id++) {
    SCOPED_TRACE(id);
    EXPECT_EQ(set[id].id, id);
    EXPECT_EQ(set[id].idx, want[id]);
  }
}

// A VPLS instance's two tokens fill the last two ids when its forwarding
// is token-keyed, and only then.
TEST_F(rtmsg_build, ATokenKeyedVplsTableGivesItsTokensInTheIndexSet) {
  // All four combinations of the two flags are tried, so the result is seen to depend on the token
  // flag alone: the BD flag neither adds the tokens nor takes them away.
  for (uint32_t flags : {0u, unsigned(VRTB_F_TOKENS), unsigned(VRTB_F_TOKENS | VRTB_F_BD), unsigned(VRTB_F_BD)}) {
    SCOPED_TRACE(flags);
    vpls_table vt = {};
    vt.vt_rtb.rtb_id = 9;
    vt.vt_rtb.rtb_af = 50;
    vt.vt_vpls.vrtb_default_token = 0x20031;
    vt.vt_vpls.vrtb_flood_token = 0x30007;
    vt.vt_vpls.vrtb_flags = flags;
    iftlv_type_id_idx_idl set[10];
    // The call gets the rtb embedded in the VPLS table and finds the tokens in the structure
    // around it. That step is valid only for a table that really is embedded this way.
    ASSERT_EQ(rtb_rep_info(&vt.vt_rtb, set), 0);
    bool keyed = flags & VRTB_F_TOKENS;
    EXPECT_EQ(set[8].idx, keyed ? 0x20031u : 0u);
    EXPECT_EQ(set[9].idx, keyed ? 0x30007u : 0u);
    EXPECT_EQ(set[8].id, 8u);
    EXPECT_EQ(set[9].type, 2u);
  }
  // Another family's table with the same bits in the same place: none.
  table_box tb(8);
  iftlv_type_id_idx_idl set[10];
  ASSERT_EQ(rtb_rep_info(&tb.t, set), 0);
  EXPECT_EQ(set[8].idx, 0u);
  EXPECT_EQ(set[9].idx, 0u);
}

TEST_F(rtmsg_build, TheBindingMessageIs36BytesAndSaysSo) {
  table_box tb(12, 2);
  uint8_t buf[40];
  // The filler makes untouched bytes visible. Byte 0 must still hold it because the builder leaves
  // it alone, and byte 36 because the message ends just before it.
  memset(buf, 0xaa, sizeof buf);
  ASSERT_EQ(rts_ifrtbmlen(2, 5, &tb.t), 36);
  ASSERT_EQ(rts_ifrtbmput(RTM_OP_GET, 0x01020304, 2, 5, &tb.t, buf), 36);
  uint32_t len, seq, unit;
  uint16_t fix, table;
  // Copied out with memcpy because buf is a plain byte array with no promised alignment for wider
  // fields. The offsets are the message's fixed layout, with values in the host's byte order.
  memcpy(&len, buf + 8, 4);
  memcpy(&seq, buf + 12, 4);
  memcpy(&fix, buf + 20, 2);
  memcpy(&unit, buf + 24, 4);
  memcpy(&table, buf + 28, 2);
  EXPECT_EQ(buf[4], 101);
  EXPECT_EQ(buf[5], 1);
  EXPECT_EQ(buf[6], RTM_OP_GET);
  EXPECT_EQ(len, 36u);
  EXPECT_EQ(seq, 0x01020304u);
  EXPECT_EQ(fix, 168);
  EXPECT_EQ(unit, 5u);
  EXPECT_EQ(table, 12);
  EXPECT_EQ(buf[30], 2);
  EXPECT_EQ(buf[0], 0xaa);  // left as the request had it
  EXPECT_EQ(buf[36], 0xaa);

  // A null table is allowed: the message keeps its size and gives 0xffff as the table number. The
  // first build left 12 there, so the value must have been written anew.
  ASSERT_EQ(rts_ifrtbmput(RTM_OP_GET, 1, 2, 5, nullptr, buf), 36);
  memcpy(&table, buf + 28, 2);
  EXPECT_EQ(table, 0xffff);
}

}  // namespace
