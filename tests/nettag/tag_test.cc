// Label switching: labelled next hops shared through their tree with the
// checks of a request, statistics groups, the label tables with their
// permanent next hops and default route, and the label lookup over a
// unit's own table and the platform-wide label space.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_ether.h"
#include "net/if_spppsubr.h"
#include "net/if_vlan.h"
#include "net/netisr.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "idl/label_idl.h"
#include "netrtsock/rts_rnhdetail.h"
#include "netinet/in.h"
#include "netinet/ip_lookup.h"
#include "net/nh_composite.h"
#include "net/if_atm.h"
#include "net/if_fr.h"
#include "nettag/tag_atm.h"
#include "netinet/ip_bytes.h"
#include "netinet/if_arp.h"
#include "net/if_tunnel.h"
#include "nettag/tag_icmp.h"
#include "nettag/tag_tunnel.h"
#include "nettag/tag_iff.h"
#include "nettag/tag_frame.h"
#include "nettag/tag_ppp.h"
#include "netinet6/in6_sppp.h"
#include "netinet6/in6_ipip.h"
#include "netinet6/in6_mlppp.h"
#include "nettag/tag_pseudo.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_var_req.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_output.h"
#include "nettag/tag_raw.h"
#include "nettag/tag_recv.h"
#include "nettag/tag_stats.h"
#include "nettag/tag_var.h"
#include "platform/qrv_syscaps.h"
#include "../route/route_start.h"
#include "net/raw_cb.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"
#include "sys/mbuf.h"

// The software interrupt is only recorded: the test runs no threads.
std::vector<int> scheduled, rate_limited;
// Under the linker's wrap convention, calls to netisr_schedule land here, so asking for the
// interrupt changes no queue. A packet put on tagintrQ, tagfragQ or tagttlQ stays there until a
// test calls tagintr itself, directly or through drain_queues. That is what lets tests count
// queued packets between two steps.
extern "C" void __wrap_netisr_schedule(int num) { scheduled.push_back(num); }
// Kept apart from `scheduled`, so a run that stopped at its packet limit can be told from an
// ordinary request for the interrupt.
extern "C" void __wrap_netisr_rate_exceeded(int num) { rate_limited.push_back(num); }

// Where input hands packets on: recorded with their first bytes, then freed.
struct handed {
  std::string who;
  // The receiving unit as it stands at the hand-off, which need not be the unit the packet came in
  // on: the VRF receive path replaces it with the instance's loopback unit.
  uint32_t rcvif = 0;
  int len = 0;
  std::vector<uint8_t> head;
  std::vector<uint8_t> labels;
  // -1 means that the packet was not an ICMP error. Zero could not serve, since time exceeded is
  // sent with code 0.
  int type = -1, code = -1;
};
// Shared by all tests in the process and only ever appended to by hand(). A test that checks its
// size or its first element has to clear it beforehand, either itself or through reset_switches.
std::vector<handed> handoffs;
// Stands in for the real receiver, so it takes over both chains and frees them. A caller must not
// touch `m` or `labels` afterwards; anything a test wants to see later has to be copied into the
// record here.
void hand(const char *who, struct mbuf *m, struct mbuf *labels = nullptr) {
  handed h;
  h.who = who;
  h.rcvif = m->m_pkthdr.rcvif;
  h.len = m->m_pkthdr.len;
  // Only the first 48 bytes are copied, while `len` keeps the full length. That covers an IPv4
  // header with the 8 bytes after it, or a whole 40-byte IPv6 header. A check on head[i] needs a
  // packet longer than i.
  h.head.resize(h.len < 48 ? h.len : 48);
  m_copydata(m, 0, static_cast<int>(h.head.size()), h.head.data());
  if (labels != nullptr) {
    // The label chain may come with its packet-header length unset. The length of its first mbuf
    // is used then.
    h.labels.resize(labels->m_pkthdr.len > 0 ? labels->m_pkthdr.len : labels->m_len);
    m_copydata(labels, 0, static_cast<int>(h.labels.size()), h.labels.data());
    m_freem(labels);
  }
  handoffs.push_back(h);
  m_freem(m);
}
extern "C" void __wrap_ip_recv_input(struct mbuf *m) { hand("ip", m); }
extern "C" void __wrap_ip6_recv_input(struct mbuf *m) { hand("ip6", m); }
extern "C" void __wrap_lsi_input(struct mbuf *m) { hand("lsi", m); }
// The unnamed integer argument is dropped. What is kept beyond the packet is the label stack that
// was removed from it, which arrives as a chain of its own.
extern "C" void __wrap_udp_input_labels(struct mbuf *m, int, struct mbuf *labels) { hand("udp", m, labels); }
std::vector<uint8_t> icmp_ext;  // the extension of the last ICMP error
// Records the packet through hand() first, then fills type and code into the element hand() has
// just appended. The order matters: back() before the call would be an earlier packet, or nothing
// at all. Returning 0 tells the caller that the error was sent.
extern "C" int __wrap_icmp_error(struct mbuf *m, int type, int code, uint32_t, int, const uint8_t *ext, int extlen) {
  hand("icmp", m);
  handoffs.back().type = type;
  handoffs.back().code = code;
  // With a null `ext` the range is empty whatever `extlen` says, so an error without an extension
  // also wipes the one left by the error before it.
  icmp_ext.assign(ext, ext + (ext != nullptr ? extlen : 0));
  return 0;
}

namespace {

// Everything not named is zero: no policer flag, no statistics group, mode 0. Two calls with the
// same arguments therefore give identical records, which is what makes the next-hop tree share a
// node between them.
struct rnh_tag record(uint8_t op, uint32_t label0 = 1000, uint32_t mtu = 0) {
  struct rnh_tag t {};
  t.tagt_op = op;
  tag_set_label(&t, 0, label0);
  t.tagt_mtu = mtu;
  return t;
}
// A view of the record, not a copy. It may be taken of a temporary inside a call, as in
// bytes(push_record(...)), because the temporary lives to the end of that full expression; keeping
// the pointer in a variable would outlive it.
const uint8_t *bytes(const struct rnh_tag &t) { return reinterpret_cast<const uint8_t *>(&t); }

// A replicated request in progress naming a next-hop index and a filter id.
struct request_scope {
  // Slot 1 carries the next-hop index and slot 0 the filter id. `view` points into this same
  // object, so a scope has to stay where it was built and must not be copied.
  rt_addi_obj addi[2]{};
  rt_request_view view{};
  request_scope(nh_idx_t index, uint16_t filter, bool replica) {
    addi[1].value = index;
    addi[0].value = filter;
    view.type = 2;
    view.addi_valid = 1;
    view.addi = addi;
    view.naddi = 2;
    // Published only after the view is filled in, since next-hop allocation reads the request
    // through this global. The object has to be alive for the whole of the allocation it is meant
    // to influence.
    rt_request_in_progress = &view;
    qrv_cap_p->replica = replica;
  }
  // Clears the globals rather than restoring earlier values, so scopes cannot be nested: the inner
  // one would end the outer one's request as well. Being a destructor it also runs when a failed
  // ASSERT leaves the test early, which keeps the replica flag from reaching the next test.
  ~request_scope() {
    rt_request_in_progress = nullptr;
    qrv_cap_p->replica = 0;
  }
};

class tag_fixture : public ::testing::Test {
 protected:
  // googletest runs this once for each suite, and the derived fixtures inherit it or call it, so
  // it can run several times in one process. Tables, routes and next hops made by one suite are
  // still there for the next, which is why the tests use labels and unit numbers of their own.
  static void SetUpTestSuite() {
    mbuf_zones_start();
    route_layer_start(true);
    tag_init();
  }
  static struct rtb *label_table(uint16_t id) { return rt_table_get(AF_TAG_CODE, id); }
  static iff_t *local_mpls(uint16_t id) { return iff_find(ifl_find(&ifd_local, id), AF_TAG_CODE); }
  // A labelled next hop through the default table's local label family.
  static int alloc(const struct rnh_tag &t, rnh_t **shared, rnh_t **created, iff_t *iff = nullptr) {
    // Without a base next hop the node is kept under the null index. On success exactly one of the
    // outputs is of interest: `shared` for a node that was already in the tree, `created` for a
    // new one, which the caller still has to attach.
    return tag_nhalloc(nullptr, bytes(t), 0, 0, TAG_RNH_LEN, shared, created, iff ? iff : local_mpls(0));
  }
  // Attaches a node only when it is new; a shared one was attached by whoever made it. A refused
  // record yields null and a recorded failure but does not stop the test, so callers that go on to
  // use the result check it themselves.
  static rnh_t *got(const struct rnh_tag &t) {
    rnh_t *s = nullptr, *c = nullptr;
    EXPECT_EQ(alloc(t, &s, &c), 0);
    if (c != nullptr) rnh_attach(c);
    return s != nullptr ? s : c;
  }
};

TEST_F(tag_fixture, default_label_table_has_its_permanent_next_hops_and_default_route) {
  struct rtb *rtb = label_table(0);
  ASSERT_NE(rtb, nullptr);
  struct row {
    int type;
    rnh_output_t output;
  };
  // Each permanent next hop is recognised by its output function, so a table whose reject and
  // discard entries were swapped would fail here even though both exist.
  for (const row &r : {row{RNH_DISCARD, tag_discard_output}, row{RNH_REJECT, tag_reject_output},
                       row{RNH_RECEIVE, tag_recv_output}}) {
    rnh_t *nh = nullptr;
    ASSERT_EQ(tag_getnh(rtb, r.type, 0, 0, &nh), 0) << r.type;
    EXPECT_EQ(nh->rnh_output, r.output);
    EXPECT_TRUE(nh->rnh_flags & 1);
  }
  // The pointer starts as a non-null dummy. Only then does the check for null show that a refused
  // type clears the output, instead of leaving in it whatever the caller had.
  rnh_t *nh = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(tag_getnh(rtb, RNH_UNICAST, 0, 0, &nh), EOPNOTSUPP);
  EXPECT_EQ(nh, nullptr);
  uint8_t key[8];
  // Label 77777 has no route, so the lookup ends at the zero-length prefix that every key matches.
  // The prefix length of 0 below is what tells the default route from a specific one.
  tag_encodekey(key, 0, 77777);
  rtentry_t *def = tag_lookup_table(key, rtb);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->rt_plen, 0);
  EXPECT_EQ(def->rt_type, 5);
  EXPECT_EQ(def->rt_nh->rnh_type, RNH_DISCARD);
}

TEST_F(tag_fixture, label_tables_refuse_a_default_type_without_a_permanent_next_hop) {
  rt_table_req r{};
  r.rtr_af = AF_TAG_CODE;
  r.rtr_id = 40;
  r.rtr_name = "lbl40";
  // Counts the terminating zero: five letters and one more.
  r.rtr_namelen = 6;
  r.rtr_def_nh_type = RNH_UNICAST;
  struct rtb *out = nullptr;
  // The refusal has to leave nothing behind. The same id 40 is looked up right after and then used
  // again for the accepted request, which would not be a first creation if half a table had
  // remained.
  EXPECT_EQ(rt_table_request(1, &r, &out, nullptr), EINVAL);
  EXPECT_EQ(label_table(40), nullptr);
  r.rtr_def_nh_type = RNH_RECEIVE;
  ASSERT_EQ(rt_table_request(1, &r, &out, nullptr), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(rt_table_perm_nh(out, RNH_REJECT), nullptr);
  EXPECT_EQ(tag_rttable_op(out, 3, 0, 0), 0);
  EXPECT_EQ(tag_rttable_op(out, 2, 0, 0), EOPNOTSUPP);
}

// The filter id comes from the request in progress and not from the record, so f7 and f8 are asked
// for with the very same bytes. They still differ, which shows that the id is part of the key a
// node is shared by.
TEST_F(tag_fixture, identical_requests_share_and_another_filter_does_not) {
  struct rnh_tag t = record(TAG_OUTPUT_PUSH, 2001);
  rnh_t *a = got(t);
  rnh_t *s = nullptr, *c = nullptr;
  ASSERT_EQ(alloc(t, &s, &c), 0);
  EXPECT_EQ(s, a);
  EXPECT_EQ(c, nullptr);
  // Same operation and label as `t`; the policer flag alone makes it a different record, so
  // neither filtered node may be the plain one.
  struct rnh_tag p = record(TAG_OUTPUT_PUSH, 2001);
  p.tagt_flags = TAGT_FLAG_POLICER;
  rnh_t *f7 = nullptr, *f8 = nullptr;
  {
    request_scope rq(0, 7, false);
    f7 = got(p);
  }
  {
    request_scope rq(0, 8, false);
    f8 = got(p);
  }
  ASSERT_NE(f7, nullptr);
  EXPECT_NE(f7, f8);
  EXPECT_NE(f7, a);
  EXPECT_EQ(tag_ipnhfind(a), nullptr);  // no base: the null index
}

TEST_F(tag_fixture, a_replicated_request_naming_another_index_replaces_the_node) {
  struct rnh_tag t = record(TAG_OUTPUT_SWAP, 3003);
  rnh_t *old = got(t);
  // The offset only has to give an index that is not the node's own. On a replica the index named
  // by the request counts, so finding the record under another index means that the old node is
  // stale.
  nh_idx_t want = old->rnh_index + 5000;
  u_int before = tag_rnh_tree_replace;
  rnh_t *s = nullptr, *c = nullptr;
  {
    request_scope rq(want, 0, true);
    ASSERT_EQ(alloc(t, &s, &c), 0);
  }
  // Replacement shows in three places: the counter moves by one, the old node carries flag 0x1000,
  // and the tree gives the new node for the unchanged key. The caller gets the node as created,
  // not as shared, and so still has to attach it.
  EXPECT_EQ(tag_rnh_tree_replace, before + 1);
  EXPECT_EQ(s, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rnh_index, want);
  EXPECT_TRUE(old->rnh_kflags & 0x1000);
  EXPECT_EQ(tag_entry_nh(tag_nhfind(bytes(t), null_nh_idx, 0)), c);
}

TEST_F(tag_fixture, request_checks) {
  iff_t *iff = local_mpls(0);
  // The local device's label family belongs to the whole process. Its MTU and flags are saved here
  // and put back after the loop, or later tests would inherit 1488 and the last row's flags.
  uint32_t mtu = iff->iff_mtu;
  uint64_t flags = iff->iff_flags;
  // A label entry takes 4 bytes, so room for three of them is 12. On a family of 1488 that does
  // not count labels in its MTU, a push may ask for 1488 + 12 = 1500 and no more: 1501 is refused.
  iff->iff_mtu = 1488;
  struct row {
    const char *name;
    struct rnh_tag t;
    uint64_t iff_flags;
    uint16_t filter;
    int error;
  };
  struct rnh_tag bad_action = record(TAG_OUTPUT_PUSH, 4004);
  bad_action.tagt_flags = TAGT_FLAG_POLICER;
  // Byte 5 of a policer row is its action, as the conversion of the daemon's record below also
  // shows. Action 4 is refused even though the row's filter id, 9, is a good one.
  bad_action.tagt_policer[3][5] = 4;
  struct rnh_tag stray = record(TAG_OUTPUT_PUSH, 4005);
  // The policer flag is clear here, so any non-zero policer byte is refused. Were it accepted, two
  // records meaning the same would differ in bytes and get separate nodes.
  stray.tagt_policer[7][0] = 1;
  struct rnh_tag policed = record(TAG_OUTPUT_PUSH, 4006);
  policed.tagt_flags = TAGT_FLAG_POLICER;
  const row rows[] = {
      {"1500 on 1488 keeps room for three labels", record(TAG_OUTPUT_PUSH, 4001, 1500), 0, 0, 0},
      {"1501 on 1488", record(TAG_OUTPUT_PUSH, 4002, 1501), 0, 0, EINVAL},
      {"1500 on 1488 that already counts its labels", record(TAG_OUTPUT_PUSH3, 4003, 1500), IFF_MTU_HAS_LABELS, 0,
       EINVAL},
      {"a swap needs no room", record(TAG_OUTPUT_SWAP, 4007, 9000), IFF_MTU_HAS_LABELS, 0, 0},
      {"policer filter 0xffff", policed, 0, 0xffff, EINVAL},
      {"policer filter 0", policed, 0, 0, EINVAL},
      {"policer filter 9", policed, 0, 9, 0},
      {"policer action 4", bad_action, 0, 9, EINVAL},
      {"stray policer bytes", stray, 0, 0, EINVAL},
  };
  for (const row &r : rows) {
    iff->iff_flags = r.iff_flags;
    // Built anew for each row and alive until the end of the iteration, so the filter id is in
    // force during alloc() and gone before the next row sets its own.
    request_scope rq(0, r.filter, false);
    rnh_t *s = nullptr, *c = nullptr;
    EXPECT_EQ(alloc(r.t, &s, &c), r.error) << r.name;
    // Ties the outputs to the result in both directions: a refused request gives neither node, an
    // accepted one gives at least one of them.
    EXPECT_EQ(s == nullptr && c == nullptr, r.error != 0) << r.name;
  }
  iff->iff_mtu = mtu;
  iff->iff_flags = flags;
  struct rnh_tag pop = record(TAG_OUTPUT_REMOVE, 0, 1500);
  rnh_t *p = got(pop);
  ASSERT_NE(p, nullptr);
  // The record asked for an MTU of 1500, and the stored copy holds 0: a pop keeps none. Requests
  // to pop that differ only in MTU can thus end on one node.
  EXPECT_EQ(tag_of(p)->tagt_mtu, 0u);
  EXPECT_EQ(tag_valid_pe_ce_op(p), 0);
  EXPECT_EQ(tag_valid_uhp_op(got(record(TAG_OUTPUT_PUSH, 4010))), EOPNOTSUPP);
}

// Two labelled next hops over one base, as a base owner (ARP, neighbour
// discovery) makes them: resolution, time-out, the IP next hop each names,
// and the walk that deletes them.
std::vector<rnh_t *> walked;
// Starts true and can only be turned false, so a single node still found in its tree during the
// callback is enough to fail the check at the end of the walk.
bool node_gone_during_walk = true;
void watch_walk(rnh_t *nh) {
  walked.push_back(nh);
  const tag_rnh *h = reinterpret_cast<const tag_rnh *>(nh);
  // Rebuilds the tree key from the node itself: record, base index and filter id. All three are
  // needed, since a lookup under another base index would find nothing and make the check pass for
  // the wrong reason.
  if (tag_nhfind(reinterpret_cast<const uint8_t *>(&h->tr_tag), h->tr_base_index, h->tr_filter_id) != nullptr)
    node_gone_during_walk = false;
}

TEST_F(tag_fixture, the_labelled_next_hops_of_a_base_follow_it) {
  rnh_t *base = rnh_alloc2(sizeof(rnh_t), 0, 0);
  ASSERT_NE(base, nullptr);
  rnh_attach(base);
  rnh_t *other = rnh_alloc2(sizeof(rnh_t), 0, 0);
  rnh_attach(other);
  rnh_t *over[3];
  // Two nodes over `base` and one over `other`. The third is the control: resolving, timing out or
  // deleting by the first base's index must leave it alone.
  const uint32_t bases[3] = {base->rnh_index, base->rnh_index, other->rnh_index};
  for (int i = 0; i < 3; i++) {
    struct rnh_tag t = record(TAG_OUTPUT_PUSH, 7000 + i);
    // The nodes are built by hand in the steps an allocation needs: the tree entry under record
    // and base index, the next hop with the record copied into it, the link from entry to next
    // hop, then the attach. The walks below reach the nodes through these entries.
    void *e = tag_nhinsert(bytes(t), bases[i], 0);
    ASSERT_NE(e, nullptr);
    over[i] = rnh_alloc2_with_tag(TAG_RNH_LEN, 0, 0, 0);
    rnh_set_tag(over[i], bytes(t));
    over[i]->rnh_type = RNH_HOLD;
    tag_entry_set_nh(e, over[i]);
    rnh_attach(over[i]);
  }
  EXPECT_EQ(tag_ipnhfind(over[0]), base);
  EXPECT_EQ(tag_ipnhfind(over[2]), other);
  EXPECT_EQ(tag_ipnhfind(base), nullptr);
  // Works from the base's index alone and visits the labelled nodes filed under it. Both take the
  // unicast type and tag_output; the time-out further down reverses this, back to hold and
  // discard_output, so that nothing is sent to a neighbour that is gone.
  tag_rnh_resolve(base->rnh_index);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(over[i]->rnh_type, RNH_UNICAST);
    EXPECT_EQ(over[i]->rnh_output, tag_output);
  }
  EXPECT_EQ(over[2]->rnh_type, RNH_HOLD);
  tag_rnh_resolve_timeout(base->rnh_index);
  EXPECT_EQ(over[0]->rnh_type, RNH_HOLD);
  EXPECT_EQ(over[0]->rnh_output, discard_output);
  // The callback appends to a global vector, so leftovers would show up in the comparison.
  walked.clear();
  // With a last argument of 1 the walk deletes as it goes. Each node is out of the tree before the
  // callback sees it, so a callback that looks the record up, or adds it again, does not meet the
  // dying node.
  tag_rnh_walker(base->rnh_index, watch_walk, 1);
  EXPECT_EQ(walked, (std::vector<rnh_t *>{over[0], over[1]}));
  EXPECT_TRUE(node_gone_during_walk) << "a deleted node leaves the tree before the call";
  struct rnh_tag t2 = record(TAG_OUTPUT_PUSH, 7002);
  EXPECT_NE(tag_nhfind(bytes(t2), other->rnh_index, 0), nullptr);
}

TEST_F(tag_fixture, release_drops_one_reference_then_the_node) {
  struct rnh_tag t = record(TAG_OUTPUT_PUSH2, 5005);
  rnh_t *nh = got(t);
  // The count is set by hand to stand for two users. The first release brings it to 1 and the
  // record is still found; the second takes the node out of the tree. After that only the record
  // may be used for checking, as `nh` may no longer exist.
  nh->rnh_refcnt = 2;
  tag_nhfree1(nh);
  EXPECT_EQ(nh->rnh_refcnt, 1u);
  EXPECT_NE(tag_nhfind(bytes(t), null_nh_idx, 0), nullptr);
  tag_nhfree1(nh);
  EXPECT_EQ(tag_nhfind(bytes(t), null_nh_idx, 0), nullptr);
}

TEST_F(tag_fixture, statistics_groups_nested_twelve_deep_report_ten_levels) {
  // Group (100 + i, 101 + i) holds one next hop at level i + 1.
  std::vector<nh_idx_t> members;
  // Each child id is the parent id of the next record: 100 holds 101, 101 holds 102 and so on.
  // Starting from group 100 the search goes down one level for each record, and with twelve
  // records it runs into its limit of ten levels.
  for (uint32_t i = 0; i < 12; i++) {
    struct rnh_tag t = record(TAG_OUTPUT_PUSH, 6000 + i);
    t.tagt_stats_parent = 100 + i;
    t.tagt_stats_child = 101 + i;
    members.push_back(got(t)->rnh_index);
  }
  uint32_t out[16] = {};
  EXPECT_EQ(tag_find_aggregate_stats_nhs(100, out, 16, nullptr), 10u);
  // The deepest level is filled first.
  EXPECT_EQ(out[0], members[9]);
  // Ten levels deep is members[9], stored first; the member of group 100 itself comes last.
  // members[10] and members[11] lie below the limit and are not reported.
  EXPECT_EQ(out[9], members[0]);
  rnh_t own{};
  own.rnh_index = 4242;
  // The result counts what was found, not what was stored: with room for 3 it is still 11, the ten
  // levels and the next hop passed in. A caller must therefore bound its reading by its own array
  // size.
  EXPECT_EQ(tag_find_aggregate_stats_nhs(100, out, 3, &own), 11u);
  // Group 0 stands for no group: no search is made, although many records have a zero parent, and
  // only the next hop passed in is reported.
  EXPECT_EQ(tag_find_aggregate_stats_nhs(0, out, 3, &own), 1u);
  EXPECT_EQ(out[0], 4242u);
}

// Lookups: a second label table for units 7 and 9, a route for label 1000
// on unit 7 there and one in the platform-wide space.
class tag_lookup_fixture : public tag_fixture {
 protected:
  static void SetUpTestSuite() {
    tag_fixture::SetUpTestSuite();
    // The tables and routes outlive the suite: a suite built on this one
    // finds them made.
    if (own != nullptr) return;
    rt_table_req r{};
    r.rtr_af = AF_TAG_CODE;
    r.rtr_id = 41;
    r.rtr_name = "lbl41";
    r.rtr_namelen = 6;
    r.rtr_def_nh_type = RNH_DISCARD;
    struct rtb *out = nullptr;
    ASSERT_EQ(rt_table_request(1, &r, &out, nullptr), 0);
    // Static because the interface table stores the pointers themselves, and they are used by
    // lookups long after this function has returned.
    static iff_t unit_family[2];
    for (uint32_t i = 0; i < 2; i++) {
      unit_family[i].iff_af = AF_TAG_CODE;
      unit_family[i].iff_rtb_id = 41;
      uint32_t unit = i == 0 ? 7 : 9;
      if (iftable[AF_TAG_CODE] == nullptr) iftable[AF_TAG_CODE] = itable32_create(0, 64);
      // The last argument names the slot. Units 7 and 9 thereby resolve to label table 41, while a
      // unit that was not entered, such as 12, has no label table at all.
      ASSERT_EQ(itable32_insert(iftable[AF_TAG_CODE], &unit_family[i], &unit), 0);
    }
    uint8_t key[8];
    tag_encodekey(key, 7, 1000);
    // Also the marker that the setup has been done: a later suite sees it set and returns early,
    // as a second table 41 and second copies of the routes are not wanted.
    own = rt_add(out, 52, key, 0, RTT_USER, 0, 0x08, got(record(TAG_OUTPUT_SWAP, 1111)), nullptr);  // keeps counters
    tag_encodekey(key, 0, 1000);
    // Filed under unit 0 in the default table, which is the platform-wide space. Its next hop is
    // the receive one of table 41, so a packet with this label is received for that instance, not
    // for the default one.
    platform = rt_add(label_table(0), 52, key, 0, RTT_USER, 0, 0x40, rt_table_perm_nh(out, RNH_RECEIVE), nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(platform, nullptr);
    tag_encodekey(key, 7, 3003);
    // A receive route in unit 7's own table. Label 1000 cannot serve for that on unit 7, because
    // there it finds the swap route first.
    ASSERT_NE(rt_add(out, 52, key, 0, RTT_USER, 0, 0x40, rt_table_perm_nh(out, RNH_RECEIVE), nullptr), nullptr);
    // The VPN instance's IPv6 table of the same index.
    r.rtr_af = 28;
    // The request is reused, so the IPv6 table gets the same id 41 as the label table. Received
    // packets find their instance by that shared number. No IPv4 table 41 is made here, and a test
    // below depends on that.
    r.rtr_options = 1;
    r.rtr_def_nh_type = RNH_REJECT;
    struct rtb *v6 = nullptr;
    ASSERT_EQ(rt_table_request(1, &r, &v6, nullptr), 0);
  }
  static inline rtentry_t *own, *platform;
};

TEST_F(tag_lookup_fixture, a_unit_route_beats_the_platform_space_and_exp_and_ttl_never_matter) {
  struct row {
    uint32_t unit;
    uint32_t entry;
    rtentry_t **want;
  };
  rtentry_t *none = nullptr;  // a unit without a label family has no table
  // Entries differ in EXP, TTL and the bottom bit, yet each unit finds one and the same route.
  // Unit 9 has table 41 but no route for the label in it, so the search goes on to the platform
  // space; unit 12 has no label family and gets null.
  const row rows[] = {
      {7, 1000u << 12 | 0x100 | 64, &own},      {7, 1000u << 12 | 5 << 9 | 0x100 | 1, &own},
      {7, 1000u << 12 | 7 << 9 | 255, &own},    {9, 1000u << 12 | 0x100 | 64, &platform},
      {9, 1000u << 12 | 3 << 9 | 2, &platform}, {12, 1000u << 12 | 0x100 | 9, &none},
  };
  for (const row &r : rows) {
    uint8_t entry[4] = {uint8_t(r.entry >> 24), uint8_t(r.entry >> 16), uint8_t(r.entry >> 8), uint8_t(r.entry)};
    uint8_t key[8];
    tag_encodekey_fromtag(key, r.unit, entry);
    EXPECT_EQ(tag_lookup(key, r.unit), *r.want) << r.unit << " " << std::hex << r.entry;
  }
  uint8_t key[8];
  tag_encodekey(key, 9, 1001);
  // Label 1001 is in neither place. The result is then a default route and not null, so a caller
  // on a unit with a label table still gets a next hop to send to.
  rtentry_t *def = tag_lookup(key, 9);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->rt_plen, 0);
}

// The Internet checksum's one's-complement sum over big-endian words. Carries are folded back:
// 0xffff + 0x0001 = 0x10000 becomes 0x0001. Over data that already holds its right checksum the
// result is 0xffff, which is how the tests verify headers. The last byte of an odd length is left
// out.
uint16_t sum16(const uint8_t *p, int len) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// An IPv4 header with a correct checksum, then a UDP header to `port` (0:
// protocol 6, no UDP header).
std::vector<uint8_t> ipv4(uint8_t ttl, uint16_t port = 0) {
  // 20 bytes of header and 8 behind it. The packet is long enough to be read as UDP, but the UDP
  // length and checksum stay zero; only the destination port is filled in.
  std::vector<uint8_t> b(28, 0);
  b[0] = 0x45;
  b[3] = 28;
  b[8] = ttl;
  b[9] = port != 0 ? 17 : 6;
  b[12] = 10, b[15] = 1, b[16] = 10, b[19] = 2;
  // Taken while bytes 10 and 11 are still zero, as the checksum covers its own field as zero. Any
  // later change to the header makes the checksum wrong unless it is computed again.
  uint16_t c = static_cast<uint16_t>(~sum16(b.data(), 20));
  b[10] = uint8_t(c >> 8), b[11] = uint8_t(c);
  // Offset 22 is the 20-byte header plus 2, the UDP destination port. With port 0 these bytes stay
  // zero and the protocol is 6, so the packet cannot pass for a ping or BFD.
  b[22] = uint8_t(port >> 8), b[23] = uint8_t(port);
  return b;
}

std::vector<uint8_t> ipv6() {
  // A bare 40-byte header with payload length 0. Next header 59 says that nothing follows, so no
  // upper protocol looks for data. Byte 7 is the hop limit.
  std::vector<uint8_t> b(40, 0);
  b[0] = 0x60;
  b[6] = 59;
  b[7] = 64;
  return b;
}

// Lays out one stack entry: 20 bits of label, 3 of EXP, the bottom bit, 8 of TTL. entry(100, 5,
// true, 63) is 0x64000 | 0xa00 | 0x100 | 0x3f = 0x00064b3f. Arguments are not masked, so an EXP
// above 7 would spill into the label.
constexpr uint32_t entry(uint32_t label, uint32_t exp, bool s, uint32_t ttl) {
  return label << 12 | exp << 9 | (s ? 0x100u : 0u) | ttl;
}

// Writes the entries in the order given, outermost first, with the payload right behind, all in
// one mbuf. The bottom bit is taken from the entries as they are, so a caller can build a stack
// that has no bottom. Stack and payload together have to fit into the head mbuf.
struct mbuf *labelled(uint32_t unit, const std::vector<uint32_t> &entries, std::vector<uint8_t> payload = ipv4(64)) {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  int len = 0;
  for (uint32_t e : entries) {
    uint8_t *p = m->m_data + len;
    p[0] = uint8_t(e >> 24), p[1] = uint8_t(e >> 16), p[2] = uint8_t(e >> 8), p[3] = uint8_t(e);
    len += 4;
  }
  memcpy(m->m_data + len, payload.data(), payload.size());
  m->m_len = m->m_pkthdr.len = len + static_cast<int>(payload.size());
  m->m_pkthdr.rcvif = unit;
  return m;
}

// A loop, since one call of tagintr takes a limited number of packets from a queue and leaves the
// rest. Because the scheduling function is only a recorder, nothing else would come back for them.
void drain_queues() {
  while (tagintrQ.ifq_npkts != 0 || tagfragQ.ifq_npkts != 0 || tagttlQ.ifq_npkts != 0) tagintr(nullptr);
}

TEST_F(tag_lookup_fixture, a_found_label_is_queued_with_its_next_hop_and_a_missing_one_goes_to_the_default) {
  uint32_t queued = tagintrQ.ifq_npkts;
  uint64_t bytes0 = 0, packets0 = 0;
  // The route and its next hop are shared by the whole suite, so all checks compare with values
  // read beforehand and not with fixed totals.
  rt_get_counters(own, &bytes0, &packets0);
  struct mbuf *m = labelled(7, {1000u << 12 | 0x100 | 64});
  uint8_t key[8];
  tag_encodekey_fromtag(key, 7, m->m_data);
  tag_rtlookup(key, m);
  ASSERT_EQ(tagintrQ.ifq_npkts, queued + 1);
  ASSERT_FALSE(scheduled.empty());
  EXPECT_EQ(scheduled.back(), NETISR_TAG);
  // The lookup's result travels with the queued packet as a next-hop index in its header, not as a
  // pointer. tagintr uses it later to find where to send.
  EXPECT_EQ(tagintrQ.ifq_tail->m_pkthdr.nh_idx, own->rt_nh->rnh_index);
  // Its counters follow a prefix of two words.
  uint64_t bytes = 0, packets = 0;
  rt_get_counters(own, &bytes, &packets);
  EXPECT_EQ(packets, packets0 + 1);
  // 32 bytes are one label entry of 4 and the 28-byte packet: the route counts the packet as it
  // came in, before the swap.
  EXPECT_EQ(bytes, bytes0 + 32);
  uint32_t discards = tagstat.tgs_discard;
  m = labelled(7, {1234u << 12 | 0x100 | 64});
  tag_encodekey_fromtag(key, 7, m->m_data);
  tag_rtlookup(key, m);  // the table's default route, queued to its discard next hop
  EXPECT_EQ(tagintrQ.ifq_npkts, queued + 2);
  // Unchanged at this point: choosing the discard next hop only queues the packet. The counter
  // moves when tagintr runs that next hop's output, so a discard is seen one step later than the
  // lookup.
  EXPECT_EQ(tagstat.tgs_discard, discards);
  uint64_t out_before = own->rt_nh->rnh_opackets;
  tagintr(nullptr);
  // tagintr serves both queued packets in one call. One goes to the swap next hop and raises its
  // packet count, the other to the discard one and raises tgs_discard.
  EXPECT_EQ(own->rt_nh->rnh_opackets, out_before + 1);
  EXPECT_EQ(tagintrQ.ifq_npkts, 0u);
  EXPECT_EQ(tagstat.tgs_discard, discards + 1);
}

TEST_F(tag_lookup_fixture, a_vrf_receive_label_over_two_labels_is_a_bad_stack) {
  uint32_t bad = tagstat.tgs_bad_stack;
  for (uint32_t unit : {9u, 7u}) {  // the platform route, and unit 7's own
    uint32_t label = unit == 9 ? 1000 : 3003;
    // The receive label is not at the bottom of the stack, as label 500 lies under it. Receiving
    // for an instance needs the IP packet directly below, so the lookup itself counts a bad stack.
    // The expected value grows with each pass because both units must be refused.
    struct mbuf *m = labelled(unit, {entry(label, 0, false, 64), entry(500, 0, true, 64)});
    uint8_t key[8];
    tag_encodekey_fromtag(key, unit, m->m_data);
    tag_rtlookup(key, m);
    EXPECT_EQ(tagstat.tgs_bad_stack, ++bad) << unit;
  }
}

TEST_F(tag_lookup_fixture, a_vrf_receive_ipv6_packet_arrives_on_the_instance_loopback) {
  handoffs.clear();
  // Arrives on unit 7 with 44 bytes and is handed on with 40: the label is gone, and the receiving
  // unit is now the local device's unit 41, the number of the instance's table. IPv6 input then
  // works in the instance's tables and not in those of the link.
  tag_recv_input(labelled(7, {entry(3003, 0, true, 64)}, ipv6()));
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_EQ(handoffs[0].who, "ip6");
  EXPECT_EQ(handoffs[0].len, 40);
  ifl_t *lo = ifl_find(&ifd_local, 41);
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(handoffs[0].rcvif, lo->ifl_index);
  // An IPv4 payload has no instance table of its family: discarded.
  uint32_t discards = tagstat.tgs_discard;
  handoffs.clear();
  tag_recv_input(labelled(7, {entry(3003, 0, true, 64)}, ipv4(64)));
  EXPECT_TRUE(handoffs.empty());
  EXPECT_EQ(tagstat.tgs_discard, discards + 1);
}

TEST_F(tag_lookup_fixture, a_queue_at_its_limit_drops_and_counts) {
  uint32_t drops = tagfragQ.ifq_drops, max = tagfragQ.ifq_maxpkts;
  // With a limit of 0 an empty queue already counts as full, so the first packet is dropped. The
  // limit is put back at the end, as the queue is global and fragments of later tests pass through
  // it.
  tagfragQ.ifq_maxpkts = 0;
  tag_NQ(labelled(7, {1000u << 12 | 0x100 | 64}), &tagfragQ);
  EXPECT_EQ(tagfragQ.ifq_drops, drops + 1);
  EXPECT_EQ(tagfragQ.ifq_npkts, 0u);
  tagfragQ.ifq_maxpkts = max;
}


// Input: each row one packet on unit 7, the counters and hand-offs it
// must move. Label 5000 has no route of its own: unit 7's table queues it
// to its discard next hop.
TEST_F(tag_lookup_fixture, input_by_label_ttl_and_switches) {
  // The rows fix the order of decisions. The stack must have a bottom, the reserved labels 0, 1
  // and 2 are handled apart from the route lookup, and a TTL of 1 is caught before the lookup. An
  // LSP ping or BFD packet goes to UDP before it can count as expired.
  struct row {
    const char *name;
    std::vector<uint32_t> entries;
    std::vector<uint8_t> payload;
    int icmpreply, decrement_ttl;
    // A pointer to member, so each row can name a different counter. Rows expecting no special
    // event name tgs_input, which the next check tests for every row anyway.
    uint32_t tagstat::*counter;  // moves by one
    const char *handed;          // NULL: none
    // The expired packet goes to tagttlQ only when replies are on. With replies off it is dropped
    // and both columns are 0; with TTL checks off it is looked up like any other and ends on
    // tagintrQ.
    int intrq, ttlq;             // packets queued
  };
  const row rows[] = {
      {"no bottom of stack", {entry(5000, 0, false, 64), entry(6000, 0, false, 64)}, {}, 1, 1,
       &tagstat::tgs_bad_stack, nullptr, 0, 0},
      {"implicit null on the wire is looked up", {entry(3, 0, true, 64)}, ipv4(64), 1, 1, &tagstat::tgs_input,
       nullptr, 1, 0},
      {"an lsi label with TTL 1", {entry(100, 0, true, 1)}, ipv4(64), 1, 1, &tagstat::tgs_input, "lsi", 0, 0},
      {"TTL 1 answered", {entry(5000, 0, true, 1)}, ipv4(64), 1, 1, &tagstat::tgs_ttl_expired, nullptr, 0, 1},
      {"TTL 1 dropped", {entry(5000, 0, true, 1)}, ipv4(64), 0, 1, &tagstat::tgs_ttl_expired, nullptr, 0, 0},
      {"TTL 1 without TTL checks", {entry(5000, 0, true, 1)}, ipv4(64), 1, 0, &tagstat::tgs_input, nullptr, 1, 0},
      {"LSP ping with TTL 1", {entry(5000, 0, true, 1)}, ipv4(64, 3503), 1, 1, &tagstat::tgs_lsp_ping, "udp", 0, 0},
      {"BFD with TTL 1", {entry(5000, 0, true, 1)}, ipv4(64, 3784), 1, 1, &tagstat::tgs_lsp_ping, "udp", 0, 0},
      {"LSP ping under an lsi label with TTL 64", {entry(100, 0, true, 64)}, ipv4(64, 3503), 1, 1,
       &tagstat::tgs_input, nullptr, 1, 0},
      {"IPv4 explicit null", {entry(0, 0, true, 7)}, ipv4(64), 1, 1, &tagstat::tgs_pop0, "ip", 0, 0},
      {"IPv4 explicit null not at the bottom", {entry(0, 0, false, 7), entry(1000, 0, true, 7)}, ipv4(64), 1, 1,
       &tagstat::tgs_bad_stack, nullptr, 0, 0},
      {"IPv6 explicit null", {entry(2, 0, true, 7)}, ipv6(), 1, 1, &tagstat::tgs_pop2, "ip6", 0, 0},
      {"fewer than 20 bytes under the stack", {entry(2, 0, true, 7)}, {0x60, 0, 0, 0}, 1, 1, &tagstat::tgs_short,
       nullptr, 0, 0},
      {"router alert without a ping", {entry(1, 0, false, 64), entry(1000, 0, true, 64)}, ipv4(64), 1, 1,
       &tagstat::tgs_router_alert, nullptr, 0, 0},
      {"router alert over an LSP ping", {entry(1, 0, false, 64), entry(5000, 0, true, 64)}, ipv4(64, 3503), 1, 1,
       &tagstat::tgs_lsp_ping, "udp", 0, 0},
  };
  for (const row &r : rows) {
    // Emptying the queues first lets the checks below compare with 0 or 1 outright. A packet left
    // from the row before would otherwise be counted again.
    drain_queues();
    handoffs.clear();
    tag_icmpreply = r.icmpreply;
    tag_decrement_ttl = r.decrement_ttl;
    struct tagstat before = tagstat;
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    int len = 0;
    for (uint32_t e : r.entries) {
      uint8_t *p = m->m_data + len;
      p[0] = uint8_t(e >> 24), p[1] = uint8_t(e >> 16), p[2] = uint8_t(e >> 8), p[3] = uint8_t(e);
      len += 4;
    }
    memcpy(m->m_data + len, r.payload.data(), r.payload.size());
    m->m_len = m->m_pkthdr.len = len + static_cast<int>(r.payload.size());
    m->m_pkthdr.rcvif = 7;
    tag_recv_input(m);
    EXPECT_EQ(tagstat.*r.counter, before.*r.counter + 1) << r.name;
    // Input is counted for each row, including the packets that are dropped, so tgs_input covers
    // all arrivals and the other counters say what became of them.
    EXPECT_EQ(tagstat.tgs_input, before.tgs_input + 1) << r.name;
    EXPECT_EQ(tagintrQ.ifq_npkts, uint32_t(r.intrq)) << r.name;
    EXPECT_EQ(tagttlQ.ifq_npkts, uint32_t(r.ttlq)) << r.name;
    if (r.handed == nullptr) {
      EXPECT_TRUE(handoffs.empty()) << r.name;
      continue;
    }
    ASSERT_EQ(handoffs.size(), 1u) << r.name;
    EXPECT_EQ(handoffs[0].who, r.handed) << r.name;
    // lsi_input maps the label itself: it gets the packet whole.
    int stripped = strcmp(r.handed, "lsi") == 0 ? 0 : 4 * int(r.entries.size());
    // For the local protocols the whole stack is removed: a ping under a router alert label comes
    // in with 28 + 8 bytes and is handed on with 28. The lsi row keeps its single entry and is
    // handed on with 32.
    EXPECT_EQ(handoffs[0].len, int(r.payload.size()) + 4 * int(r.entries.size()) - stripped) << r.name;
  }
  // The switches are process-wide and the last row's values would stay. They are put back before
  // the queues are drained, so the drain runs under the defaults too.
  tag_icmpreply = 1;
  tag_decrement_ttl = 1;
  drain_queues();
}

TEST_F(tag_lookup_fixture, a_short_packet_is_counted_and_freed) {
  struct tagstat before = tagstat;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  // Three bytes are less than one stack entry. The packet is counted as input as well as short, so
  // the arrival is counted ahead of the length check.
  m->m_len = m->m_pkthdr.len = 3;
  tag_recv_input(m);
  EXPECT_EQ(tagstat.tgs_input, before.tgs_input + 1);
  EXPECT_EQ(tagstat.tgs_short, before.tgs_short + 1);
}

TEST_F(tag_lookup_fixture, explicit_null_copies_the_label_ttl_with_a_good_checksum) {
  handoffs.clear();
  tag_recv_input(labelled(7, {entry(0, 0, true, 7)}, ipv4(64)));
  ASSERT_EQ(handoffs.size(), 1u);
  const handed &h = handoffs[0];
  EXPECT_EQ(h.who, "ip");
  EXPECT_EQ(h.len, 28);
  // The IP packet was built with TTL 64 and leaves with the label's 7. The header was changed on
  // the way, so its checksum has to be changed too; the sum of 0xffff proves that it was.
  EXPECT_EQ(h.head[8], 7);
  EXPECT_EQ(sum16(h.head.data(), 20), 0xffff);
}

TEST_F(tag_lookup_fixture, an_lsp_ping_reaches_udp_with_its_label_stack) {
  handoffs.clear();
  tag_recv_input(labelled(7, {entry(1, 0, false, 64), entry(5000, 3, true, 1)}, ipv4(64, 3503)));
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_EQ(handoffs[0].who, "udp");
  EXPECT_EQ(handoffs[0].len, 28);
  // The stack as it came in, both entries with their EXP, bottom bit and TTL: entry(1, 0, false,
  // 64) is 0x00001040 and entry(5000, 3, true, 1) is 0x01388701. The ping responder needs the
  // original values, so nothing may be decremented or stripped from this copy.
  EXPECT_EQ(handoffs[0].labels, (std::vector<uint8_t>{0x00, 0x00, 0x10, 0x40, 0x01, 0x38, 0x87, 0x01}));
}

TEST_F(tag_lookup_fixture, one_run_takes_fifty_one_packets_a_queue_and_hands_the_rest_on) {
  drain_queues();
  rate_limited.clear();
  for (int i = 0; i < 100; i++) tag_NQ(labelled(7, {entry(1000, 0, true, 64)}), &tagintrQ);
  EXPECT_EQ(tagintrQ.ifq_npkts, 100u);
  tagintr(nullptr);
  // 100 queued less 51 taken leaves 49. The run then reports itself through netisr_rate_exceeded,
  // so the rest waits for another run and one busy queue cannot hold the processor.
  EXPECT_EQ(tagintrQ.ifq_npkts, 49u);
  ASSERT_FALSE(rate_limited.empty());
  EXPECT_EQ(rate_limited[0], NETISR_TAG);
  drain_queues();
}

TEST_F(tag_fixture, reject_strips_the_stack_and_sends_host_unreachable) {
  rnh_t *reject = rt_table_perm_nh(label_table(0), RNH_REJECT);
  ASSERT_NE(reject, nullptr);
  struct row {
    const char *name;
    int flags;
    bool bcast;
    int icmpreply;
    bool sent;
  };
  // An ICMP error goes out only when all conditions hold: the packet was forwarded, it did not
  // come as a link broadcast, and replies are switched on. The error code returned is the same in
  // each case, so the caller cannot tell from it whether a message was sent.
  const row rows[] = {
      {"forwarded", 1, false, 1, true},
      {"sent by the router", 2, false, 1, false},
      {"link broadcast", 1, true, 1, false},
      {"ICMP replies off", 1, false, 0, false},
  };
  for (const row &r : rows) {
    handoffs.clear();
    tag_icmpreply = r.icmpreply;
    // Two labels, of which only the lower has the bottom bit. The error must quote the IP packet,
    // so the whole stack has to be removed first; 28 bytes remain.
    struct mbuf *m = labelled(7, {entry(1000, 0, false, 64), entry(2000, 0, true, 64)}, ipv4(64));
    if (r.bcast) m->m_flags |= M_PROTO5;
    EXPECT_EQ(reject->rnh_output(reject, m, r.flags), EHOSTUNREACH) << r.name;
    ASSERT_EQ(handoffs.size(), r.sent ? 1u : 0u) << r.name;
    if (!r.sent) continue;
    EXPECT_EQ(handoffs[0].type, 3);
    EXPECT_EQ(handoffs[0].code, 1);
    EXPECT_EQ(handoffs[0].len, 28) << "both labels stripped";
  }
  tag_icmpreply = 1;
}

TEST(tag_request_edge, the_daemons_record_is_converted_field_by_field) {
  struct tagp p {};
  p.tag.op = TAG_OUTPUT_PUSH2;
  // The daemon gives the mode as two halves, the kept record as one byte: high 1 and low 2 become
  // 0x12.
  tag_int_set_mode_lo(&p.tag, 2);
  tag_int_set_mode_hi(&p.tag, 1);
  p.tag.tag_f4 = 5;
  p.tag.tag_f5 = 0x77;  // no such field in the kept record
  tag_int_set_label1(&p.tag, 0xabcde);
  tag_int_set_label2(&p.tag, 0x12345);
  p.tag.flags = 0x0302;
  p.tag.tag_f11 = 0x11223344;
  p.tag.tag_f12 = 0x55667788;
  p.tag.mtu = 1500;
  p.policers[7].policer = 0x01020304;
  p.policers[7].pol_f2 = 9;
  p.policers[7].action = 3;
  struct rnh_tag t;
  // Filled with a pattern first, so a byte the conversion leaves unwritten shows as 0xee in the
  // reserved fields. They have to be zero because the next-hop tree compares records, and stray
  // bytes would keep equal requests apart.
  memset(&t, 0xee, sizeof t);
  rts_tagp_bytes(&p, reinterpret_cast<uint8_t *>(&t));
  EXPECT_EQ(t.tagt_op, TAG_OUTPUT_PUSH2);
  EXPECT_EQ(t.tagt_mode, 0x12);
  EXPECT_EQ(t.tagt_exp, 5);
  EXPECT_EQ(t.tagt_rsvd0, 0);
  EXPECT_EQ(tag_label(&t, 0), 0xabcdeu);
  EXPECT_EQ(tag_label(&t, 1), 0x12345u);
  // The daemon's field is wider than the kept one: 0x0302 is cut to its low byte 0x02, and the
  // upper part goes no further.
  EXPECT_EQ(t.tagt_flags, 0x02);
  EXPECT_EQ(t.tagt_rsvd1[0] | t.tagt_rsvd1[1] | t.tagt_rsvd1[2], 0);
  EXPECT_EQ(t.tagt_stats_child, 0x11223344u);
  EXPECT_EQ(t.tagt_stats_parent, 0x55667788u);
  EXPECT_EQ(t.tagt_mtu, 1500u);
  EXPECT_EQ(t.tagt_policer[7][4], 9);
  EXPECT_EQ(t.tagt_policer[7][5], 3);
  // The four policer bytes hold the value in host order: on a little-endian machine 0x01020304
  // starts with 0x04.
  EXPECT_EQ(t.tagt_policer[7][0], 0x04);
}

// ---- output ----

// A unit with IPv4 and label families on a device of its own that records
// what it is given; a base next hop whose family hands out a link rewrite.
struct out_link {
  // Next hops, the interface table and the device hold pointers into this object. It therefore
  // must neither move nor go away while they exist: the tests make it static, or allocate it and
  // leave it in place.
  ifd_t dev{};
  ifl_t unit{};
  iff_t inet{}, mpls{};
  iff_procs procs{};
  rnh_t *base = nullptr;
  uint8_t sa[ETHER_VLAN_ADDR_MINLEN]{};
  // Shared by all links, because the device's output function is a plain function pointer and can
  // capture nothing. Frames of two links end up in one list in the order they were sent, so a test
  // clears it before it counts.
  static inline std::vector<std::vector<uint8_t>> frames;
  // Twelve address bytes, the IPv4 type, and 4 more bytes that a VLAN tag can take up. An untagged
  // link sends 14 of them and a tagged one 18. The type is what the output has to overwrite for a
  // labelled packet.
  static inline uint8_t rewrite[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x08, 0x00};

  out_link(uint8_t media, uint8_t encap, uint32_t index, uint8_t base_af = 2) {
    snprintf(dev.ifd_name, sizeof dev.ifd_name, "out%u", index);
    dev.ifd_index = static_cast<uint16_t>(index);
    dev.ifd_media_type = media;
    dev.ifd_encap = encap;
    // Takes the packet over as a driver would: the whole chain is copied into one flat frame and
    // then freed. Returning 0 reports success, so an error seen by a test comes from the layers
    // above the device.
    dev.ifd_ops.output = [](ifd_t *, struct mbuf *m) {
      std::vector<uint8_t> f(static_cast<size_t>(m->m_pkthdr.len));
      m_copydata(m, 0, m->m_pkthdr.len, f.data());
      frames.push_back(f);
      m_freem(m);
      return 0;
    };
    unit.ifl_dev = &dev;
    unit.ifl_index = index;
    inet.iff_af = base_af;
    mpls.iff_af = AF_TAG_CODE;
    inet.iff_ifl = mpls.iff_ifl = &unit;
    inet.iff_mtu = mpls.iff_mtu = 1500;
    unit.ifl_iffs = &inet;
    // The label family is the second in the unit's list. Tests unlink it by clearing iff_next of
    // the first, either to play a unit without labels or to let a family request create its own.
    inet.iff_next = &mpls;
    procs.getrewrite = [](struct rnh *, int, void **out) {
      *out = rewrite;
      return 18;
    };
    inet.iff_procs = &procs;
    base = rnh_alloc2(sizeof(rnh_t), 0, 0);
    base->rnh_type = RNH_UNICAST;
    // The base belongs to the IP family, whose getrewrite supplies the link header. Labelled next
    // hops built over the base get their header through it.
    base->rnh_iff = &inet;
  }
  // The labelled next hop of a record over the base (pops leave by the
  // base's family, the others by the label family).
  rnh_t *nh(const struct rnh_tag &t) {
    rnh_t *s = nullptr, *c = nullptr;
    // A popped packet may leave as plain IP, so a pop is allocated without a family of its own and
    // follows the base's. The other operations go by the label family, whose MTU and flags then
    // apply to them.
    bool pop = t.tagt_op == TAG_OUTPUT_REMOVE || t.tagt_op == TAG_OUTPUT_REMOVE_TAG;
    EXPECT_EQ(tag_nhalloc(base, bytes(t), 0, 0, TAG_RNH_LEN, &s, &c, pop ? nullptr : &mpls), 0);
    rnh_t *n = s != nullptr ? s : c;
    // Set by hand because this goes straight to tag_nhalloc. The request function of a link type
    // would otherwise choose the output. Asking twice for the same record over one link returns
    // the same node.
    if (n != nullptr) n->rnh_output = tag_output;
    return n;
  }
  // Lists the label family where next-hop requests look it up.
  void register_mpls() {
    if (iftable[AF_TAG_CODE] == nullptr) iftable[AF_TAG_CODE] = itable32_create(0, 64);
    uint32_t index = unit.ifl_index;
    ASSERT_EQ(itable32_insert(iftable[AF_TAG_CODE], &mpls, &index), 0);
  }
  // Makes the unit VLAN-tagged: one tag, VLAN 100 under TPID 0x88a8.
  void tag_vlan() {
    sa[0] = sizeof sa;
    uint8_t *p = sa + ETHER_VLAN_SPEC_OFF;
    p[0] = 0, p[1] = 100, p[2] = 0x0f, p[3] = 0xff, p[10] = 0x88, p[11] = 0xa8, p[15] = 1;
    // The address has to be in place, and filled in, before ether_vid_add is called, since that
    // takes the tag from it. The storage is part of the link, so the pointer kept in the unit
    // stays good as long as the link does.
    unit.ifl_addr = reinterpret_cast<struct sockaddr *>(sa);
    ASSERT_EQ(ether_vid_add(&unit, unit.ifl_addr, nullptr), 0);
  }
};

// The first label given goes into slot 0 and becomes the innermost one: {10, 20, 30} appears on
// the wire as 30, 20, 10. Expected stacks in the tests are written outermost first and so run the
// other way.
struct rnh_tag push_record(uint8_t op, uint8_t mode, uint8_t exp, std::initializer_list<uint32_t> labels) {
  struct rnh_tag t {};
  t.tagt_op = op;
  t.tagt_mode = mode;
  t.tagt_exp = exp;
  int i = 0;
  for (uint32_t l : labels) tag_set_label(&t, i++, l);
  return t;
}

std::vector<uint8_t> ipv4_tos(uint8_t ttl, uint8_t tos, int len = 28, bool df = false) {
  std::vector<uint8_t> b = ipv4(ttl);
  // Cuts or pads with zeros to `len`, which has to be at least the 20 bytes of the header. The
  // total length field is then set to match.
  b.resize(static_cast<size_t>(len));
  b[1] = tos;
  b[2] = uint8_t(len >> 8), b[3] = uint8_t(len);
  b[6] = df ? 0x40 : 0;
  // The checksum made by ipv4() must be cleared first. Left in place it would be part of the new
  // sum, and the result would be wrong.
  b[10] = b[11] = 0;
  uint16_t c = static_cast<uint16_t>(~sum16(b.data(), 20));
  b[10] = uint8_t(c >> 8), b[11] = uint8_t(c);
  return b;
}

struct mbuf *packet(const std::vector<uint8_t> &b) {
  // m_devget copies the bytes into a new chain, so the vector may be a temporary. A long packet
  // can span several mbufs, unlike one from labelled(), which is a single mbuf.
  struct mbuf *m = m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
  return m;
}

// Reads a big-endian word so that it compares directly with entry(). It does no bounds check,
// which is why the tests assert the frame's size before they call it.
uint32_t word_at(const std::vector<uint8_t> &f, size_t off) {
  return uint32_t{f[off]} << 24 | uint32_t{f[off + 1]} << 16 | uint32_t{f[off + 2]} << 8 | f[off + 3];
}

// Every switch under net.tag at its default, the records of earlier
// sends gone.
void reset_switches() {
  out_link::frames.clear();
  handoffs.clear();
  icmp_ext.clear();
  tag_b2_mode = 0;
  tag_decrement_ttl = 1;
  tag_icmpreply = 1;
  tag_mpls_ttl_checksum = 1;
  tag_icmp_label_switch = 0;
}

class tag_output_fixture : public tag_fixture {
 protected:
  void SetUp() override { reset_switches(); }
  void TearDown() override {
    // Draining comes before the reset. Packets still queued are sent or answered by tagintr and
    // leave new frames and hand-offs; the other way round these would be found by the next test.
    drain_queues();
    reset_switches();
  }
};

TEST_F(tag_output_fixture, push_takes_exp_and_ttl_by_the_record_and_the_flags) {
  static out_link eth(3, 0, 3101);
  struct row {
    const char *name;
    struct rnh_tag rec;
    int flags;
    int b2;
    std::vector<uint32_t> want;  // outermost first
  };
  // The packet's TOS 0x60 has precedence 3, so EXP 3 means taken from the packet and 5 taken from
  // the record. Forwarding makes the TTL 64 - 1 = 63, a local send leaves 64, and mode 0x12 hides
  // it behind 255. Over existing labels no pushed entry may have the bottom bit. In b2 mode only
  // the inner label carries the packet's TTL.
  const row rows[] = {
      {"configured EXP", push_record(TAG_OUTPUT_PUSH, 0x10, 5, {100}), TAGO_FORWARD, 0, {entry(100, 5, true, 63)}},
      {"EXP from the packet", push_record(TAG_OUTPUT_PUSH, 0x00, 5, {100}), TAGO_FORWARD, 0, {entry(100, 3, true, 63)}},
      {"sent by the router", push_record(TAG_OUTPUT_PUSH, 0x10, 5, {100}), TAGO_LOCAL, 0, {entry(100, 5, true, 64)}},
      {"no TTL propagation", push_record(TAG_OUTPUT_PUSH, 0x12, 5, {100}), TAGO_FORWARD, 0, {entry(100, 5, true, 255)}},
      {"three on labels", push_record(TAG_OUTPUT_PUSH3, 0x10, 5, {10, 20, 30}), TAGO_FORWARD | TAGO_INNER, 0,
       {entry(30, 3, false, 63), entry(20, 3, false, 63), entry(10, 3, false, 63)}},
      {"two in b2 mode", push_record(TAG_OUTPUT_PUSH2, 0x10, 5, {10, 20}), TAGO_FORWARD, 1,
       {entry(20, 5, false, 255), entry(10, 5, true, 63)}},
  };
  for (const row &r : rows) {
    out_link::frames.clear();
    tag_b2_mode = r.b2;
    rnh_t *nh = eth.nh(r.rec);
    ASSERT_NE(nh, nullptr) << r.name;
    uint32_t output0 = tagstat.tgs_output;
    EXPECT_EQ(nh->rnh_output(nh, packet(ipv4_tos(64, 0x60)), r.flags), 0) << r.name;
    ASSERT_EQ(out_link::frames.size(), 1u) << r.name;
    const std::vector<uint8_t> &f = out_link::frames[0];
    // Checked before any indexing: 14 bytes of link header, 4 for each label and the 28-byte
    // packet. Three labels give 54.
    ASSERT_EQ(f.size(), 14 + 4 * r.want.size() + 28) << r.name;
    // The link's rewrite says 0x0800. The frame must say 0x8847, or the receiver would read the
    // label stack as an IP header.
    EXPECT_EQ(f[12] << 8 | f[13], 0x8847) << r.name;
    EXPECT_EQ(f[5], 5) << r.name << ": the rewrite's addresses";
    for (size_t i = 0; i < r.want.size(); i++) EXPECT_EQ(word_at(f, 14 + 4 * i), r.want[i]) << r.name << " " << i;
    EXPECT_EQ(tagstat.tgs_output, output0 + 1) << r.name;
  }
}

TEST_F(tag_output_fixture, swap_and_pop_act_on_the_top_entry) {
  static out_link eth(3, 0, 3102);
  static out_link eth6(3, 0, 3103, 28);
  struct row {
    const char *name;
    out_link *link;
    struct rnh_tag rec;
    int decrement;
    std::vector<uint32_t> in;
    // The operation actually carried out, which can differ from the record's: one and the same pop
    // record gives 9 when labels remain below and 8 when the packet comes out as IP.
    int want_op;              // 0: dropped
    std::vector<uint32_t> want;  // entries on the wire
    uint16_t type;
  };
  const row rows[] = {
      {"swap", &eth, push_record(TAG_OUTPUT_SWAP, 0x10, 6, {200}), 1, {entry(1000, 2, true, 10)}, 5,
       {entry(200, 6, true, 9)}, 0x8847},
      {"swap keeps the TTL without decrement", &eth, push_record(TAG_OUTPUT_SWAP, 0x00, 6, {200}), 0,
       {entry(1000, 2, false, 10), entry(7, 0, true, 10)}, 5, {entry(200, 2, false, 10), entry(7, 0, true, 10)},
       0x8847},
      {"swap and push", &eth, push_record(TAG_OUTPUT_SWAP_PUSH, 0x00, 0, {200, 300}), 1,
       {entry(1000, 4, true, 10)}, 6, {entry(300, 4, false, 9), entry(200, 4, true, 9)}, 0x8847},
      {"pop above the bottom", &eth, push_record(TAG_OUTPUT_REMOVE, 0x00, 0, {3}), 1,
       {entry(1000, 4, false, 10), entry(2000, 1, true, 40)}, 9, {entry(2000, 1, true, 9)}, 0x8847},
      {"pop to IPv4", &eth, push_record(TAG_OUTPUT_REMOVE, 0x00, 0, {3}), 1, {entry(1000, 4, true, 10)}, 8, {},
       0x0800},
      {"pop to IPv6 is a bad stack", &eth6, push_record(TAG_OUTPUT_REMOVE, 0x00, 0, {3}), 1,
       {entry(1000, 4, true, 10)}, 0, {}, 0},
  };
  for (const row &r : rows) {
    out_link::frames.clear();
    tag_decrement_ttl = r.decrement;
    rnh_t *nh = r.link->nh(r.rec);
    ASSERT_NE(nh, nullptr) << r.name;
    struct mbuf *m = labelled(0, r.in);
    int op = 0;
    struct tagstat before = tagstat;
    // Hands back the packet to go on with, or null when it has been dropped and must not be used
    // again. `op` reports what was done and has to be passed on to the next step, which picks the
    // link type by it: after 8 the frame says 0x0800, after 9 still 0x8847.
    m = tag_generic_output(nh, nullptr, m, TAGO_FORWARD, &op);
    if (r.want_op == 0) {
      EXPECT_EQ(m, nullptr) << r.name;
      // The last row pops to the bottom over an IPv6 base although the payload is IPv4. Such a
      // packet is counted twice, by its reason and among all drops.
      EXPECT_EQ(tagstat.tgs_bad_stack, before.tgs_bad_stack + 1) << r.name;
      EXPECT_EQ(tagstat.tgs_dropped, before.tgs_dropped + 1) << r.name;
      continue;
    }
    ASSERT_NE(m, nullptr) << r.name;
    EXPECT_EQ(op, r.want_op) << r.name;
    ASSERT_EQ(tag_send_add_media_encaps(nh, m, TAGO_FORWARD, op), 0) << r.name;
    ASSERT_EQ(out_link::frames.size(), 1u) << r.name;
    const std::vector<uint8_t> &f = out_link::frames[0];
    EXPECT_EQ(f[12] << 8 | f[13], r.type) << r.name;
    ASSERT_EQ(f.size(), 14 + 4 * r.want.size() + 28) << r.name;
    for (size_t i = 0; i < r.want.size(); i++) EXPECT_EQ(word_at(f, 14 + 4 * i), r.want[i]) << r.name << " " << i;
    if (r.want.empty()) {
      // On a pop the outer TTL goes to whatever comes to the top. The label had 10, so the IP
      // header gets 9 in place of its own 64, with a new checksum. With another label beneath,
      // that entry takes the 9 instead of its 40.
      EXPECT_EQ(f[14 + 8], 9) << r.name << ": the label's TTL less one";
      EXPECT_EQ(sum16(f.data() + 14, 20), 0xffff) << r.name;
    }
  }
}

TEST_F(tag_output_fixture, a_packet_over_the_mtu_is_fragmented_unless_df_asks_for_icmp) {
  static out_link eth(3, 0, 3104);
  rnh_t *nh = eth.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {100}));
  ASSERT_NE(nh, nullptr);
  // With a family MTU of 1496 the 1500-byte packet is too long even before its label. With DF set
  // it goes back to the sender as type 3, code 4, fragmentation needed; the send itself returns 0,
  // as the packet has been dealt with.
  eth.mpls.iff_mtu = 1496;
  EXPECT_EQ(nh->rnh_output(nh, packet(ipv4_tos(64, 0, 1500, true)), TAGO_FORWARD), 0);
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_EQ(handoffs[0].who, "icmp");
  EXPECT_EQ(handoffs[0].type, 3);
  EXPECT_EQ(handoffs[0].code, 4);
  EXPECT_TRUE(out_link::frames.empty());

  uint32_t queued = tagfragQ.ifq_npkts;
  EXPECT_EQ(nh->rnh_output(nh, packet(ipv4_tos(64, 0, 1500, false)), TAGO_FORWARD), 0);
  // The pieces are not sent at once but put on tagfragQ, and leave when tagintr runs. They come
  // back to the same next hop then, so they must be marked as fragments already handled, or they
  // would be labelled a second time.
  EXPECT_EQ(tagfragQ.ifq_npkts, queued + 2);
  EXPECT_TRUE(out_link::frames.empty());
  drain_queues();
  ASSERT_EQ(out_link::frames.size(), 2u);
  int data = 0;
  for (const auto &f : out_link::frames) {
    EXPECT_LE(f.size() - 14 - 4, 1496u);
    EXPECT_EQ(word_at(f, 14), entry(100, 0, true, 63)) << "each piece labelled once, its TTL taken once";
    // Adds up the data of each piece, its IP total length less 20 of header. 1500 - 20 = 1480
    // shows that no byte was lost or sent twice.
    data += (f[14 + 4 + 2] << 8 | f[14 + 4 + 3]) - 20;
  }
  EXPECT_EQ(data, 1480);
  eth.mpls.iff_mtu = 1500;
}

TEST_F(tag_output_fixture, serial_links_get_their_ppp_or_hdlc_header) {
  struct row {
    const char *name;
    uint8_t encap;
    uint32_t status;
    uint8_t op;
    std::vector<uint8_t> hdr;
  };
  // Address compression drops ff 03. Protocol compression drops a leading zero byte, so IP's
  // 0x0021 becomes 0x21; the MPLS protocol 0x0281 has no such byte and keeps both. Each option
  // works without the other. Cisco HDLC instead carries the Ethernet type after its two bytes.
  const row rows[] = {
      {"PPP, IP, both compressions", 4, SPPP_ACFC | SPPP_PFC, TAG_OUTPUT_NONE, {0x21}},
      {"PPP, IP", 4, 0, TAG_OUTPUT_NONE, {0xff, 0x03, 0x00, 0x21}},
      {"PPP, IP, protocol compression", 9, SPPP_PFC, TAG_OUTPUT_NONE, {0xff, 0x03, 0x21}},
      {"PPP, IP, address compression", 27, SPPP_ACFC, TAG_OUTPUT_NONE, {0x00, 0x21}},
      {"PPP, MPLS never compresses its protocol", 4, SPPP_ACFC | SPPP_PFC, TAG_OUTPUT_PUSH, {0x02, 0x81}},
      {"PPP, MPLS", 4, 0, TAG_OUTPUT_PUSH, {0xff, 0x03, 0x02, 0x81}},
      {"Cisco HDLC, IP", 6, 0, TAG_OUTPUT_NONE, {0x0f, 0x00, 0x08, 0x00}},
      {"Cisco HDLC, MPLS", 15, 0, TAG_OUTPUT_PUSH, {0x0f, 0x00, 0x88, 0x47}},
  };
  uint32_t index = 3110;
  for (const row &r : rows) {
    out_link::frames.clear();
    // Allocated for each row and left alive, since the next hop made over it stays in the tree and
    // points back to it. The rising index keeps units apart.
    auto *link = new out_link(1, r.encap, index++);
    link->unit.ifl_status = r.status;
    rnh_t *nh = link->nh(push_record(r.op, 0x10, 0, {100}));
    ASSERT_NE(nh, nullptr) << r.name;
    ASSERT_EQ(nh->rnh_output(nh, packet(ipv4(64)), TAGO_FORWARD), 0) << r.name;
    ASSERT_EQ(out_link::frames.size(), 1u) << r.name;
    const std::vector<uint8_t> &f = out_link::frames[0];
    size_t labels = r.op == TAG_OUTPUT_NONE ? 0 : 4;
    ASSERT_EQ(f.size(), r.hdr.size() + labels + 28) << r.name;
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(r.hdr.size())), r.hdr) << r.name;
    if (r.op == TAG_OUTPUT_NONE) EXPECT_EQ(f[r.hdr.size() + 8], 63) << r.name << ": forwarded, its TTL taken";
  }
}

TEST_F(tag_output_fixture, a_vlan_unit_writes_its_tag_and_the_mpls_type) {
  static out_link eth(3, 0, 3130);
  eth.tag_vlan();
  rnh_t *nh = eth.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 1, {100}));
  ASSERT_NE(nh, nullptr);
  ASSERT_EQ(nh->rnh_output(nh, packet(ipv4(64)), TAGO_LOCAL), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  const std::vector<uint8_t> &f = out_link::frames[0];
  // The link header grows from 14 to 18 bytes by the VLAN tag. The TPID takes the place of the
  // type, the tag follows, and the MPLS type moves behind it, with the label stack at offset 18.
  ASSERT_EQ(f.size(), 18u + 4 + 28);
  EXPECT_EQ(f[12] << 8 | f[13], 0x88a8);
  EXPECT_EQ(f[14] << 8 | f[15], 100);
  EXPECT_EQ(f[16] << 8 | f[17], 0x8847);
  EXPECT_EQ(word_at(f, 18), entry(100, 1, true, 64));
}

// A driver's Ethernet device names its media in the media class only.
TEST_F(tag_output_fixture, an_ethernet_device_known_by_its_media_class_gets_the_mpls_type) {
  static out_link eth(0, 0, 3210);
  // The media type is 0 for both links and tells nothing, so the class alone decides. Class 3 gets
  // an Ethernet header with the MPLS type; class 1 without an encapsulation names no header for
  // labels and the send is refused.
  eth.dev.ifd_media.ifm_class = 3;
  static out_link other(0, 0, 3211);
  other.dev.ifd_media.ifm_class = 1;
  rnh_t *nh = eth.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 1, {100}));
  rnh_t *nh_other = other.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 1, {100}));
  ASSERT_NE(nh, nullptr);
  ASSERT_NE(nh_other, nullptr);
  ASSERT_EQ(nh->rnh_output(nh, packet(ipv4(64)), TAGO_LOCAL), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  const std::vector<uint8_t> &f = out_link::frames[0];
  ASSERT_EQ(f.size(), 14u + 4 + 28);
  EXPECT_EQ(f[12] << 8 | f[13], 0x8847);
  EXPECT_EQ(word_at(f, 14), entry(100, 1, true, 64));
  EXPECT_EQ(nh_other->rnh_output(nh_other, packet(ipv4(64)), TAGO_LOCAL), EOPNOTSUPP);
  EXPECT_EQ(out_link::frames.size(), 1u);
}

TEST_F(tag_output_fixture, sends_that_cannot_leave_report_why) {
  static out_link eth(3, 0, 3131);
  static out_link gre(40, 0, 3132);
  rnh_t *nh = eth.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 1, {100}));
  ASSERT_NE(nh, nullptr);
  // The neighbour is not resolved.
  eth.base->rnh_type = RNH_HOLD;
  struct tagstat before = tagstat;
  // The output counter goes up early in a send and is taken back on failure, so tgs_output tells
  // what left. Code that adds another way to fail after that point has to take it back as well.
  EXPECT_EQ(nh->rnh_output(nh, packet(ipv4(64)), TAGO_FORWARD), EHOSTUNREACH);
  EXPECT_EQ(tagstat.tgs_dropped, before.tgs_dropped + 1);
  EXPECT_EQ(tagstat.tgs_output, before.tgs_output) << "taken back";
  eth.base->rnh_type = RNH_UNICAST;
  // A link encapsulation with no MPLS header.
  rnh_t *other = gre.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 1, {100}));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->rnh_output(other, packet(ipv4(64)), TAGO_FORWARD), EOPNOTSUPP);
  // The unit lost its label family.
  eth.inet.iff_next = nullptr;
  EXPECT_EQ(nh->rnh_output(nh, packet(ipv4(64)), TAGO_FORWARD), ENOPROTOOPT);
  eth.inet.iff_next = &eth.mpls;
  // TTL 1 on a forwarded packet: time exceeded.
  EXPECT_EQ(nh->rnh_output(nh, packet(ipv4(1)), TAGO_FORWARD), 0);
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_EQ(handoffs[0].type, 11);
  // A labelled packet longer than the MTU after its labels.
  rnh_t *swap = eth.nh(push_record(TAG_OUTPUT_SWAP, 0x10, 1, {100}));
  eth.mpls.iff_mtu = 20;
  before = tagstat;
  // Label and packet are 4 + 28 = 32 bytes against an MTU of 20. The packet is used up and counted
  // as over the MTU, and the result is 0, so a return of 0 alone does not mean that something was
  // sent.
  EXPECT_EQ(swap->rnh_output(swap, labelled(0, {entry(5, 0, true, 9)}), TAGO_FORWARD), 0);
  EXPECT_EQ(tagstat.tgs_mtu_exceeded, before.tgs_mtu_exceeded + 1);
  eth.mpls.iff_mtu = 1500;
  EXPECT_TRUE(out_link::frames.empty());
}

TEST_F(tag_output_fixture, a_raw_list_goes_on_the_wire_as_given) {
  static out_link eth(3, 0, 3133);
  rnh_t *nh = eth.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 1, {100}));
  ASSERT_NE(nh, nullptr);
  // The operation, the number of words, two bytes of zero, then the entries innermost first. EXP,
  // TTL and bottom bit are sent as written: the IP packet's TTL of 64 does not touch the outer
  // entry's 0x20.
  const uint8_t list[] = {TAG_OUTPUT_PUSH2, 2, 0, 0, 0x00, 0x07, 0xd1, 0x40, 0x00, 0x0b, 0xb8, 0x20};
  ASSERT_EQ(tag_raw_output(nh, list, packet(ipv4(64)), TAGO_LOCAL), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  const std::vector<uint8_t> &f = out_link::frames[0];
  EXPECT_EQ(word_at(f, 14), 0x000bb820u) << "the second word outermost";
  EXPECT_EQ(word_at(f, 18), 0x0007d140u);
  const uint8_t pop[] = {TAG_OUTPUT_REMOVE, 1, 0, 0, 0, 0, 0x31, 0x40};
  EXPECT_EQ(tag_raw_output(nh, pop, packet(ipv4(64)), TAGO_LOCAL), 0) << "refused, counted as a drop";
  EXPECT_EQ(out_link::frames.size(), 1u);
}

// ---- the tag socket domain ----

TEST_F(tag_fixture, tag_sockets_are_refused_to_users_and_unsupported_for_root) {
  struct ucred user {}, root {};
  user.cr_uid = 1000;
  struct socket so {};
  struct row {
    const char *name;
    struct ucred *cred;
    void *pcb;
    int attach, detach, send, shutdown;
  };
  static struct rawcb cb;
  // The user has a control block and is still refused with EACCES, so the credential is checked
  // before anything else. Root passes that check and then fails on the missing block, except for
  // attach, which needs none beforehand and is simply not supported.
  const row rows[] = {
      {"user", &user, &cb, EACCES, EACCES, EACCES, EACCES},
      {"root without a control block", &root, nullptr, EOPNOTSUPP, EINVAL, EINVAL, EINVAL},
  };
  for (const row &r : rows) {
    so.so_cred = r.cred;
    so.so_pcb = r.pcb;
    EXPECT_EQ(tag_usrreqs.pru_attach(&so, 0, nullptr), r.attach) << r.name;
    EXPECT_EQ(tag_usrreqs.pru_detach(&so), r.detach) << r.name;
    EXPECT_EQ(tag_usrreqs.pru_abort(&so), r.detach) << r.name;
    EXPECT_EQ(tag_usrreqs.pru_sense(&so, nullptr), r.detach) << r.name;
    EXPECT_EQ(tag_usrreqs.pru_shutdown(&so), r.shutdown) << r.name;
    struct sockaddr sa {};
    EXPECT_EQ(tag_usrreqs.pru_send(&so, 0, packet(ipv4(64)), &sa, nullptr, nullptr), r.send) << r.name;
    EXPECT_EQ(tag_usrreqs.pru_bind(&so, nullptr, nullptr), EOPNOTSUPP) << r.name;
    EXPECT_EQ(tag_usrreqs.pru_connect(&so, nullptr, nullptr), EOPNOTSUPP) << r.name;
    EXPECT_EQ(tag_usrreqs.pru_listen(&so, nullptr), EOPNOTSUPP) << r.name;
  }
}

TEST_F(tag_fixture, the_domain_starts_the_family_once) {
  EXPECT_EQ(tagdomain.dom_family, AF_TAG_CODE);
  EXPECT_STREQ(tagdomain.dom_name, "tag-domain");
  EXPECT_EQ(tagdomain.dom_rtoffset, 48);
  EXPECT_EQ(tagdomain.dom_maxrtkey, 29);
  ASSERT_EQ(tagdomain.dom_protoswNPROTOSW - tagdomain.dom_protosw, 1);
  EXPECT_EQ(tagdomain.dom_protosw->pr_type, SOCK_RAW);
  EXPECT_EQ(tagdomain.dom_protosw->pr_flags, PR_ATOMIC | PR_ADDR);
  struct rtb *before = label_table(0);
  ASSERT_NE(before, nullptr);
  // Starting the family again must keep the existing table: the same pointer comes back. Routes
  // and next hops refer to that table, so a second one in its place would leave them behind.
  tagdomain.dom_init();  // already started by the fixture
  EXPECT_EQ(label_table(0), before);
}

// ---- ICMP errors about labelled packets ----

class tag_icmp_fixture : public tag_lookup_fixture {
 protected:
  void SetUp() override { reset_switches(); }
  void TearDown() override {
    drain_queues();
    reset_switches();
  }
};

TEST_F(tag_icmp_fixture, an_expired_label_ttl_gets_time_exceeded_with_the_stack) {
  struct row {
    const char *name;
    int entries;
    int checksum;
    size_t kept;
  };
  // An extension holds at most 11 entries. Fourteen labels give 8 + 44 = 52 bytes, and the three
  // innermost are not reported, though all fourteen are still removed from the packet.
  const row rows[] = {{"four labels", 4, 1, 4}, {"no checksum", 4, 0, 4}, {"fourteen labels", 14, 1, 11}};
  for (const row &r : rows) {
    handoffs.clear();
    tag_mpls_ttl_checksum = r.checksum;
    std::vector<uint32_t> stack;
    // Only the top entry has TTL 1 and only the last has the bottom bit, so the expiry is due to
    // the top label while the rest of the stack stays well formed.
    for (int i = 0; i < r.entries; i++) stack.push_back(entry(5000 + i, 2, i == r.entries - 1, i == 0 ? 1 : 30));
    tag_recv_input(labelled(7, stack, ipv4(40)));
    // Input merely puts the expired packet on tagttlQ. The error is made when the queue is served,
    // so without this call there would be nothing to look at.
    drain_queues();
    ASSERT_EQ(handoffs.size(), 1u) << r.name;
    const handed &h = handoffs[0];
    EXPECT_EQ(h.who, "icmp");
    EXPECT_EQ(h.type, 11);
    EXPECT_EQ(h.code, 0);
    EXPECT_EQ(h.len, 28) << r.name << ": every entry removed";
    EXPECT_EQ(h.head[8], 1) << r.name << ": the label's TTL";
    EXPECT_EQ(sum16(h.head.data(), 20), 0xffff) << r.name;
    ASSERT_EQ(icmp_ext.size(), 8 + 4 * r.kept) << r.name;
    EXPECT_EQ(icmp_ext[0], 0x20);
    // The object's own length: its 4-byte header and the entries, without the 4 bytes of the
    // extension header in front. Four labels give 20 here and 24 for the whole.
    EXPECT_EQ(icmp_ext[4] << 8 | icmp_ext[5], static_cast<int>(4 + 4 * r.kept)) << r.name;
    EXPECT_EQ(icmp_ext[6], 1);
    EXPECT_EQ(icmp_ext[7], 1);
    // With the checksum on, the whole extension sums to 0xffff. With it off the field is zero,
    // which in ICMP extensions means that no checksum was sent.
    if (r.checksum)
      EXPECT_EQ(sum16(icmp_ext.data(), static_cast<int>(icmp_ext.size())), 0xffff) << r.name;
    else
      EXPECT_EQ(icmp_ext[2] | icmp_ext[3], 0) << r.name;
    EXPECT_EQ(word_at(icmp_ext, 8), entry(5000, 2, r.entries == 1, 1)) << r.name << ": the top entry first";
  }
}

TEST_F(tag_icmp_fixture, an_ipv6_payload_is_dropped_without_an_error) {
  struct tagstat before = tagstat;
  tag_recv_input(labelled(7, {entry(5000, 0, true, 1)}, ipv6()));
  drain_queues();
  EXPECT_TRUE(handoffs.empty());
  EXPECT_EQ(tagstat.tgs_dropped, before.tgs_dropped + 1);
}

TEST_F(tag_icmp_fixture, with_label_switching_the_error_follows_the_path_at_its_own_ttl) {
  static out_link eth(3, 0, 3140);
  rnh_t *swap = eth.nh(push_record(TAG_OUTPUT_SWAP, 0x00, 0, {200}));
  ASSERT_NE(swap, nullptr);
  uint8_t key[8];
  tag_encodekey(key, 7, 4000);
  rtentry_t *rt = rt_add(rt_table_get(AF_TAG_CODE, 41), 52, key, 0, RTT_USER, 0, 0x08, swap, nullptr);
  ASSERT_NE(rt, nullptr);
  // An extension with two entries, as one made for an expired packet. The top one, 0x00fa0401, is
  // label 4000, EXP 2, TTL 1, and matches the route just added; below it is label 5 with the
  // bottom bit. The error has to follow this path to reach the sender's side.
  const uint8_t ext[] = {0x20, 0, 0, 0, 0, 12, 1, 1, 0x00, 0xfa, 0x04, 0x01, 0x00, 0x00, 0x51, 0x01};
  struct row {
    int label_switch;
    bool lsp;
  };
  for (const row &r : {row{0, false}, row{1, true}}) {
    tag_icmp_label_switch = r.label_switch;
    uint32_t ifl = 0;
    struct rtentry *iprt = nullptr, *lsp = nullptr;
    // Chooses the route for the error from the quoted top label and the unit it came in on. With
    // the switch off it finds neither route; with it on it gives the label route and the unit that
    // route leaves by.
    tag_icmp_route(0, in_addr{0}, 7, ext, sizeof ext, &ifl, &iprt, &lsp);
    EXPECT_EQ(iprt, nullptr);
    EXPECT_EQ(lsp, r.lsp ? rt : nullptr) << r.label_switch;
    if (r.lsp) EXPECT_EQ(ifl, 3140u);
  }
  // A TTL unlike any in the quoted stack, whose entries both have 1. Sent with those, the error
  // would expire at the next hop. So the entries take the message's 250, and the top one, being
  // swapped here, goes out with 249 and keeps its EXP of 2.
  std::vector<uint8_t> msg = ipv4(250);
  ASSERT_EQ(tag_icmp_send(packet(msg), rt, ext, sizeof ext), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  const std::vector<uint8_t> &f = out_link::frames[0];
  ASSERT_EQ(f.size(), 14u + 8 + 28);
  EXPECT_EQ(word_at(f, 14), entry(200, 2, false, 249)) << "the top swapped, at the message's TTL less one";
  EXPECT_EQ(word_at(f, 18), entry(5, 0, true, 250)) << "the bottom at the message's TTL";
}

// ---- label chains ----

class tag_chain_fixture : public tag_output_fixture {
 protected:
  // A label-only member on the local device pushing `labels`.
  static rnh_t *label_only(std::initializer_list<uint32_t> labels) {
    // Counts on PUSH, PUSH2 and PUSH3 being consecutive, so two labels give PUSH + 1. The list
    // must hold one to three labels.
    uint8_t op = static_cast<uint8_t>(TAG_OUTPUT_PUSH + labels.size() - 1);
    rnh_t *s = nullptr, *c = nullptr;
    EXPECT_EQ(tag_label_chain_nhalloc(nullptr, bytes(push_record(op, 0x10, 0, labels)), 0, 0, TAG_RNH_LEN, &s, &c,
                                      local_mpls(0)),
              0);
    return s != nullptr ? s : c;
  }
  // A chain composite of the members in order.
  static rnh_t *chain(std::initializer_list<rnh_t *> list) {
    // Builds the composite by hand in place of a request. The walk reads the function to find out
    // that this is a chain, then the list for its members, and rnh_comp_output starts it.
    auto *c = reinterpret_cast<struct rnh_comp *>(rnh_alloc2(sizeof(struct rnh_comp), 0, 0));
    c->rnhc_head.rnh_type = RNH_COMPOSITE;
    c->rnhc_head.rnh_iff = local_mpls(0);
    c->rnhc_head.rnh_output = rnh_comp_output;
    static uint16_t func = RNH_COMP_FUNC_CHAIN;
    c->rnh_comp_func = &func;
    auto *ids = static_cast<struct rnh_comp_idlist *>(malloc(sizeof(struct rnh_comp_idlist) + 4 * list.size()));
    ids->nhs = ids->ids;
    ids->count = 0;
    // The list stores indexes, not pointers, so each member is looked up again when a packet
    // passes and has to be alive then. The order given is the order of pushing: the first member's
    // label ends up innermost.
    for (rnh_t *m : list) ids->ids[ids->count++] = m->rnh_index;
    c->rnh_comp_nh_list = ids;
    return &c->rnhc_head;
  }
};

TEST_F(tag_chain_fixture, the_chain_mtu_keeps_room_for_three_labels_unless_the_family_counts_them) {
  static out_link eth(3, 0, 3150);
  rnh_t *bound = eth.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {300}));
  rnh_t *a = label_only({100}), *b = label_only({200}), *two = label_only({210, 220});
  struct row {
    const char *name;
    std::initializer_list<rnh_t *> members;
    uint32_t family_mtu;
    bool counts_labels;
    int error;
    uint32_t mtu;
  };
  // Labels cost 4 bytes each. Three fit into the reserved 12, so 1488 stays 1488; the row with
  // `two` has 1 + 2 + 1 = 4 and is refused. Where the family counts labels nothing is reserved,
  // and three come off: 1500 - 12 = 1488. The one member bound to an interface has to be the last.
  const row rows[] = {
      {"three labels in the reserved room", {a, b, bound}, 1488, false, 0, 1488},
      {"four labels", {a, two, bound}, 1488, false, E2BIG, 0},
      {"a family counting labels", {a, b, bound}, 1500, true, 0, 1488},
      {"the interface-bound member mid-list", {a, bound, b}, 1488, false, EINVAL, 0},
      {"no interface-bound member", {a, b}, 1488, false, EINVAL, 0},
  };
  for (const row &r : rows) {
    eth.mpls.iff_mtu = r.family_mtu;
    eth.mpls.iff_flags = r.counts_labels ? IFF_MTU_HAS_LABELS : 0;
    uint32_t mtu = 0;
    rnh_t *c = chain(r.members);
    EXPECT_EQ(tag_nh_chain_get_mtu(c, &mtu), r.error) << r.name;
    if (r.error == 0) EXPECT_EQ(mtu, r.mtu) << r.name;
    if (r.error != 0) {
      struct tagstat before = tagstat;
      // Sending through a chain does the same check, so a chain that cannot give an MTU returns
      // the same error to the sender, and the packet counts as one drop.
      EXPECT_EQ(c->rnh_output(c, packet(ipv4(64)), TAGO_FORWARD), r.error) << r.name;
      EXPECT_EQ(tagstat.tgs_dropped, before.tgs_dropped + 1) << r.name;
    }
  }
  eth.mpls.iff_mtu = 1500;
  eth.mpls.iff_flags = 0;
  EXPECT_TRUE(out_link::frames.empty());
}

TEST_F(tag_chain_fixture, each_member_pushes_its_label_over_the_ip_header_and_the_last_sends) {
  static out_link eth(3, 0, 3151);
  rnh_t *bound = eth.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {300}));
  rnh_t *a = label_only({100}), *b = label_only({200});
  // The offset after each member.
  struct mbuf *m = packet(ipv4_tos(64, 0));
  // A second argument of 1 makes the tag on the packet, 0 finds it again. It holds the distance
  // from the start of the data to the IP header, which grows by 4 with each label.
  ASSERT_NE(tag_l3_offset_mtag(m, 1, 0), nullptr);
  int op = 0, n = 0;
  for (rnh_t *member : {a, b, bound}) {
    // Members after the first get TAGO_INNER, so their entries leave the bottom bit clear. The IP
    // header is passed separately, as m_data points to the labels already pushed; TTL and EXP
    // would otherwise be read from a label. The pointer has to be worked out anew for each member,
    // since the data may have moved.
    m = tag_nh_chain_output(member, m, TAGO_FORWARD | (n++ > 0 ? TAGO_INNER : 0), &op,
                            m->m_data + *tag_l3_offset_mtag(m, 0, 0));
    ASSERT_NE(m, nullptr);
  }
  EXPECT_EQ(*tag_l3_offset_mtag(m, 0, 0), 12u);
  m_freem(m);

  uint32_t output0 = tagstat.tgs_output;
  rnh_t *c = chain({a, b, bound});
  ASSERT_EQ(c->rnh_output(c, packet(ipv4_tos(64, 0)), TAGO_FORWARD), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  const std::vector<uint8_t> &f = out_link::frames[0];
  ASSERT_EQ(f.size(), 14u + 12 + 28);
  EXPECT_EQ(f[12] << 8 | f[13], 0x8847);
  EXPECT_EQ(word_at(f, 14), entry(300, 0, false, 63));
  // All three entries show 63: each member works from the IP header's 64 and the step is taken
  // once. Taken by each member in turn, the outer labels would show 62 and 61.
  EXPECT_EQ(word_at(f, 18), entry(200, 0, false, 63));
  EXPECT_EQ(word_at(f, 22), entry(100, 0, true, 63)) << "only the innermost is the bottom";
  EXPECT_EQ(f[26], 0x45);
  EXPECT_EQ(tagstat.tgs_output, output0 + 1);
}

// A member that is itself a chain takes the packet with its own output,
// and its result ends the outer walk: the members after it never see the
// packet again. (Only a fragment, which skips the MTU step, reaches the
// walk with such a member before the end of the list.)
TEST_F(tag_chain_fixture, a_composite_member_ends_the_walk_with_its_result) {
  static out_link eth(3, 0, 3153);
  // Only `inner` ends in a member bound to an interface. `outer` ends in a label-only one, which
  // the MTU check refuses, so it is the fragment flag that lets the packet reach the walk.
  rnh_t *bound = eth.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {300}));
  rnh_t *inner = chain({label_only({100}), bound});
  rnh_t *after = label_only({900});
  rnh_t *outer = chain({inner, after});
  uint64_t after_bytes = after->rnh_obytes;
  EXPECT_EQ(outer->rnh_output(outer, packet(ipv4_tos(64, 0)), TAGO_FORWARD), EINVAL) << "refused by the MTU step";
  ASSERT_EQ(outer->rnh_output(outer, packet(ipv4_tos(64, 0)), TAGO_FORWARD | TAGO_FRAGMENT), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  // Two labels, 300 and 100, both from the inner chain. Label 900 would have made it three, and
  // the byte count of `after` confirms that this member was not run.
  EXPECT_EQ(out_link::frames[0].size(), 14u + 8 + 28);
  EXPECT_EQ(after->rnh_obytes, after_bytes) << "the member after the composite one";
  // An operation that does not exist on a raw send through a chain.
  EXPECT_EQ(tag_send_nh_chain(outer, packet(ipv4(64)), TAGO_RAW), EINVAL);
}

// A chain whose last member adds no label goes out with the IPv4 type, its
// IP TTL taken once under the labels.
TEST_F(tag_chain_fixture, a_chain_ending_unlabelled_gets_the_ipv4_type) {
  static out_link eth(3, 0, 3155);
  eth.register_mpls();
  rnh_t *bound = eth.nh(push_record(TAG_OUTPUT_NONE, 0x10, 0, {0}));
  rnh_t *c = chain({label_only({100}), bound});
  ASSERT_EQ(c->rnh_output(c, packet(ipv4_tos(64, 0)), TAGO_FORWARD), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  const std::vector<uint8_t> &f = out_link::frames[0];
  ASSERT_EQ(f.size(), 14u + 4 + 28);
  // The last member decides the type, even though a label of the first one is in front of the IP
  // header. That header starts at 14 + 4 = 18, and its TTL sits 8 bytes further on.
  EXPECT_EQ(f[12] << 8 | f[13], 0x0800);
  EXPECT_EQ(word_at(f, 14), entry(100, 0, true, 63));
  EXPECT_EQ(f[18 + 8], 63);
  EXPECT_EQ(sum16(f.data() + 18, 20), 0xffff);
}

// An unlabelled send of an IPv6 packet takes its hop limit, not the byte
// where an IPv4 header keeps its TTL.
TEST_F(tag_output_fixture, an_unlabelled_ipv6_send_takes_the_hop_limit) {
  static out_link eth(3, 0, 3156);
  rnh_t *nh = eth.nh(push_record(TAG_OUTPUT_NONE, 0x10, 0, {0}));
  std::vector<uint8_t> v6 = ipv6();
  // Byte 8 is where an IPv4 header has its TTL. Set to a non-zero value, it would show 0x1f if the
  // wrong byte were decremented; the hop limit is byte 7.
  v6[8] = 0x20;  // the first source byte
  ASSERT_EQ(nh->rnh_output(nh, packet(v6), TAGO_FORWARD), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  const std::vector<uint8_t> &f = out_link::frames[0];
  ASSERT_EQ(f.size(), 14u + 40);
  EXPECT_EQ(f[14 + 7], 63);
  EXPECT_EQ(f[14 + 8], 0x20);
}

// An unlabelled send whose packet carries a layer-2 payload offset has no
// IP header to act on: counted as a bad stack and dropped.
TEST_F(tag_output_fixture, an_unlabelled_send_of_a_layer2_payload_is_a_bad_stack) {
  static out_link eth(3, 0, 3154);
  rnh_t *nh = eth.nh(push_record(TAG_OUTPUT_NONE, 0x10, 0, {0}));
  struct mbuf *m = packet(ipv4(64));
  struct m_tag *t = m_tag_alloc(0, 34, 4, M_NOWAIT);
  ASSERT_NE(t, nullptr);
  const uint32_t off = 14;
  // The tag's 4 bytes of data follow directly after its header, which is where `t + 1` points. It
  // is then linked in front of the packet's other tags, so that the output finds it.
  memcpy(t + 1, &off, 4);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  struct tagstat before = tagstat;
  EXPECT_EQ(nh->rnh_output(nh, m, TAGO_FORWARD), 0);
  EXPECT_EQ(tagstat.tgs_bad_stack, before.tgs_bad_stack + 1);
  EXPECT_EQ(tagstat.tgs_dropped, before.tgs_dropped + 1);
  EXPECT_TRUE(out_link::frames.empty());
}

TEST_F(tag_chain_fixture, a_long_packet_is_fragmented_and_each_piece_sent_through_the_chain_once) {
  static out_link eth(3, 0, 3152);
  eth.mpls.iff_mtu = 1488;
  rnh_t *bound = eth.nh(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {300}));
  rnh_t *c = chain({label_only({100}), label_only({200}), bound});
  uint32_t queued = tagfragQ.ifq_npkts;
  ASSERT_EQ(c->rnh_output(c, packet(ipv4_tos(64, 0, 1600)), TAGO_FORWARD), 0);
  EXPECT_EQ(tagfragQ.ifq_npkts, queued + 2);
  drain_queues();
  ASSERT_EQ(out_link::frames.size(), 2u);
  for (const auto &f : out_link::frames) {
    // Each piece may fill the family's 1488 and then has the chain's 12 bytes of labels on top,
    // which the reserved room allows for.
    EXPECT_LE(f.size(), 14u + 12 + 1488);
    EXPECT_EQ(word_at(f, 14), entry(300, 0, false, 63));
    EXPECT_EQ(word_at(f, 22), entry(100, 0, true, 63));
    EXPECT_EQ(f[26], 0x45) << "three labels, once";
  }
  eth.mpls.iff_mtu = 1500;
}

// ---- the MPLS family on each link ----

class tag_link_fixture : public tag_output_fixture {
 protected:
  // Fits the PPP function, whose last argument has another type, into the common signature of the
  // table. The filter is dropped and 0 passed on.
  static int sppp(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, struct iff_filter *) {
    return tag_sppp_iffconfig(ifl, iff, op, req, out, 0);
  }
  // A family request for an MTU (0: derive one).
  static struct iffconfig_req request(uint32_t mtu, uint32_t flags0 = 0) {
    struct iffconfig_req r {};
    r.ifr_mtu = mtu;
    r.ifr_af = AF_TAG_CODE;
    r.ifr_flags[0] = flags0;
    return r;
  }
};

TEST_F(tag_link_fixture, each_link_derives_or_refuses_the_family_mtu) {
  using config_fn = int (*)(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, struct iff_filter *);
  struct row {
    const char *name;
    config_fn fn;
    uint8_t media;
    uint32_t dev_mtu;
    uint32_t unit;
    uint32_t mtu;
    int error;
    uint32_t want;
  };
  // A derived MTU is the device's less the link header less 12 for three labels: Ethernet 1514 -
  // 14 - 12 = 1488, PPP 1504 - 4 - 12 = 1488. A configured one may use those 12 bytes and is
  // capped at 1500 on both. Below 64 is refused. Services units do not cap but refuse what exceeds
  // the device.
  const row rows[] = {
      {"Ethernet, 64", tag_ether_iffconfig, 3, 1514, 0, 64, 0, 64},
      {"Ethernet, 63", tag_ether_iffconfig, 3, 1514, 0, 63, EINVAL, 0},
      {"Ethernet, derived with room for three labels", tag_ether_iffconfig, 3, 1514, 0, 0, 0, 1488},
      {"Ethernet, capped at the device", tag_ether_iffconfig, 3, 1514, 0, 9000, 0, 1500},
      {"lsi, derived", tag_lsi_iffconfig, 40, 9192, 0, 0, 0, 4458},
      {"lsi, configured", tag_lsi_iffconfig, 40, 9192, 0, 9000, 0, 9000},
      {"lsi, unit above 32767", tag_lsi_iffconfig, 40, 9192, 32768, 0, EOPNOTSUPP, 0},
      {"services, unit 0", tag_services_iffconfig, 40, 9192, 0, 0, 0, 9192},
      {"services, unit 1", tag_services_iffconfig, 40, 9192, 1, 0, EOPNOTSUPP, 0},
      {"services, above the device", tag_services_iffconfig, 40, 9192, 0, 9200, EINVAL, 0},
      {"vt", tag_vt_iffconfig, 40, 1600, 0, 0, 0, 1600},
      {"PPP, derived", sppp, 1, 1504, 0, 0, 0, 1488},
      {"PPP, capped at the device less its header", sppp, 1, 1504, 0, 1600, 0, 1500},
      {"PPP, 63", sppp, 1, 1504, 0, 63, EINVAL, 0},
  };
  uint32_t index = 3160;
  for (const row &r : rows) {
    auto *link = new out_link(r.media, 0, index++);
    link->dev.ifd_mtu = r.dev_mtu;
    link->unit.ifl_subunit = r.unit;
    link->inet.iff_next = nullptr;  // the label family comes from the request
    struct iffconfig_req req = request(r.mtu);
    iff_t *out = nullptr;
    EXPECT_EQ(r.fn(&link->unit, nullptr, IFOP_ADD, &req, &out, nullptr), r.error) << r.name;
    if (r.error != 0) {
      // A refused request must not leave a half-made family in the unit's list, where a later
      // lookup would find it.
      EXPECT_EQ(iff_find(&link->unit, AF_TAG_CODE), nullptr) << r.name;
      continue;
    }
    ASSERT_NE(out, nullptr) << r.name;
    EXPECT_EQ(out->iff_mtu, r.want) << r.name;
    EXPECT_EQ(iff_find(&link->unit, AF_TAG_CODE), out) << r.name;
    // Starts as the family itself, so the check for null proves that the delete cleared the
    // caller's pointer, which would otherwise refer to a freed family.
    iff_t *gone = out;
    EXPECT_EQ(r.fn(&link->unit, out, IFOP_DELETE, &req, &gone, nullptr), 0) << r.name;
    EXPECT_EQ(gone, nullptr) << r.name;
    EXPECT_EQ(iff_find(&link->unit, AF_TAG_CODE), nullptr) << r.name;
  }
}

TEST_F(tag_link_fixture, an_irb_units_label_family_takes_the_units_mtu) {
  static out_link irb(3, 0, 3186);
  irb.dev.ifd_kind = 80;
  irb.dev.ifd_mtu = 1514;
  irb.unit.ifl_mtu = 1400;  // what the unit's request gave
  irb.inet.iff_next = nullptr;
  struct iffconfig_req req = request(0);
  iff_t *out = nullptr;
  ASSERT_EQ(tag_ether_iffconfig(&irb.unit, nullptr, IFOP_ADD, &req, &out, nullptr), 0);
  // The device's 1514 would give 1488 by the Ethernet rule. An IRB unit goes by its own MTU of
  // 1400 and takes nothing off for labels.
  EXPECT_EQ(out->iff_mtu, 1400u);
  iff_t *gone = out;
  EXPECT_EQ(tag_ether_iffconfig(&irb.unit, out, IFOP_DELETE, &req, &gone, nullptr), 0);
}

TEST_F(tag_link_fixture, a_change_merges_the_flags_and_keeps_what_the_masks_leave_out) {
  static out_link eth(3, 0, 3180);
  eth.dev.ifd_mtu = 1514;
  eth.inet.iff_next = nullptr;
  struct iffconfig_req req = request(0, 0x800 | 0x1);
  iff_t *iff = nullptr;
  ASSERT_EQ(tag_ether_iffconfig(&eth.unit, nullptr, IFOP_ADD, &req, &iff, nullptr), 0);
  // The mask picks out the bits under test: the two requested, 0x800 and 0x1, and 0x4, which is
  // set by hand below. The family may carry other flags that are of no concern here.
  EXPECT_EQ(static_cast<uint32_t>(iff->iff_flags) & 0x80du, 0x801u);
  iff->iff_flags |= 0x4;  // a bit the requests do not set
  struct iffconfig_req same = request(0, 0x800 | 0x1);
  iff_t *out = nullptr;
  ASSERT_EQ(tag_ether_iffconfig(&eth.unit, iff, IFOP_CHANGE, &same, &out, nullptr), 0);
  EXPECT_EQ(static_cast<uint32_t>(iff->iff_flags) & 0x80du, 0x805u) << "nothing changed";
  struct iffconfig_req other = request(1400, 0x1);
  ASSERT_EQ(tag_ether_iffconfig(&eth.unit, iff, IFOP_CHANGE, &other, &out, nullptr), 0);
  EXPECT_EQ(static_cast<uint32_t>(iff->iff_flags) & 0x80du, 0x5u) << "the kept bit survives, 0x800 goes";
  EXPECT_EQ(iff->iff_mtu, 1400u);
  EXPECT_EQ(tag_ether_iffconfig(&eth.unit, iff, 9, &other, &out, nullptr), 0) << "other ops leave the family";
  ASSERT_EQ(tag_ether_iffconfig(&eth.unit, iff, IFOP_DELETE, &other, &out, nullptr), 0);
}

TEST_F(tag_link_fixture, vt_and_ipsec_units_carry_only_pops_towards_the_customer_edge) {
  static out_link unit(40, 0, 3181);
  using request_fn = int (*)(struct rtb *, rnh_t *, rnh_t **, const uint8_t *);
  struct row {
    const char *name;
    request_fn fn;
    uint8_t op;
    int error;
  };
  // Packets leave these units towards a customer, who gets plain IP, so only operations that
  // remove labels are accepted. A refused one leaves the output pointer null.
  const row rows[] = {
      {"vt push", tag_vt_nhrequest, TAG_OUTPUT_PUSH, EOPNOTSUPP},
      {"vt pop", tag_vt_nhrequest, TAG_OUTPUT_REMOVE, 0},
      {"IPsec push", tag_ipsec_nhrequest, TAG_OUTPUT_PUSH, EOPNOTSUPP},
      {"IPsec swap", tag_ipsec_nhrequest, TAG_OUTPUT_SWAP, EOPNOTSUPP},
      {"IPsec pop", tag_ipsec_nhrequest, TAG_OUTPUT_REMOVE_TAG, 0},
  };
  for (const row &r : rows) {
    rnh_t *nh = nullptr;
    struct rnh_tag t = push_record(r.op, 0, 0, {3});
    EXPECT_EQ(r.fn(nullptr, unit.base, &nh, bytes(t)), r.error) << r.name;
    EXPECT_EQ(nh != nullptr, r.error == 0) << r.name;
    if (nh == nullptr) continue;
    // The node sends nothing by itself and starts with discard_output. What it does refer to is
    // the base, through which the popped packet is to go.
    EXPECT_EQ(nh->rnh_output, discard_output) << r.name;
    EXPECT_EQ(tag_ipnhfind(nh), unit.base) << r.name;
  }
  unit.base->rnh_type = RNH_HOLD;
  rnh_t *nh = nullptr;
  struct rnh_tag pop = push_record(TAG_OUTPUT_REMOVE, 0x10, 0, {3});
  EXPECT_EQ(tag_vt_nhrequest(nullptr, unit.base, &nh, bytes(pop)), EINVAL) << "an unresolved base";
  unit.base->rnh_type = RNH_UNICAST;
  const uint8_t addr[4] = {10, 0, 0, 9};
  // The number is a prefix length. A next hop is one host, so only 32 will do, and the address is
  // then stored with the next hop as an IPv4 socket address.
  EXPECT_EQ(tag_vt_nhresolve(nullptr, unit.base, 24, addr, &nh, bytes(pop)), EINVAL) << "not a host address";
  ASSERT_EQ(tag_vt_nhresolve(nullptr, unit.base, 32, addr, &nh, bytes(pop)), 0);
  ASSERT_NE(nh->rnh_addr, nullptr);
  EXPECT_EQ(memcmp(&static_cast<struct sockaddr_in *>(nh->rnh_addr)->sin_addr, addr, 4), 0);
}

TEST_F(tag_link_fixture, a_services_family_has_its_own_next_hop_and_header) {
  static out_link svc(40, 0, 3182);
  svc.dev.ifd_mtu = 9192;
  svc.inet.iff_next = nullptr;
  struct iffconfig_req req = request(0);
  req.ifr_af = 2;
  iff_t *iff = nullptr;
  EXPECT_EQ(tag_services_iffconfig(&svc.unit, nullptr, IFOP_ADD, &req, &iff, nullptr), EPROTONOSUPPORT);
  req.ifr_af = AF_TAG_CODE;
  ASSERT_EQ(tag_services_iffconfig(&svc.unit, nullptr, IFOP_ADD, &req, &iff, nullptr), 0);
  rnh_t *own = iff->iff_own_nh;
  ASSERT_NE(own, nullptr);
  rnh_t *again = nullptr;
  EXPECT_EQ(tag_services_unnum_nexthop(iff, RNH_UNICAST, 0, &again), 0);
  // A services family has one next hop, made with it. Asking for the unicast one returns that node
  // instead of a new one, while another type, or an argument other than 0, is refused.
  EXPECT_EQ(again, own);
  EXPECT_EQ(tag_services_unnum_nexthop(iff, RNH_REJECT, 0, &again), EOPNOTSUPP);
  EXPECT_EQ(tag_services_unnum_nexthop(iff, RNH_UNICAST, 3, &again), EINVAL);
  void *hdr = nullptr;
  ASSERT_EQ(iff->iff_procs->getrewrite(own, 2, &hdr), 8);
  const auto *h = static_cast<const uint8_t *>(hdr);
  EXPECT_EQ(std::vector<uint8_t>(h, h + 8), (std::vector<uint8_t>{0x40, 0x62, 0, 0, 0x00, 0x40, 0x00, 0x00}));
  // Length 0 means no header for this kind. A caller has to go by the returned length, since `hdr`
  // still points to the header from the call before.
  EXPECT_EQ(iff->iff_procs->getrewrite(own, 1, &hdr), 0);
  // A change leaves the family as it was made.
  const uint64_t flags = iff->iff_flags;
  struct iffconfig_req change = req;
  change.ifr_flags[0] = 0x1000;
  change.ifr_mtu = 1500;
  iff_t *same = nullptr;
  EXPECT_EQ(tag_services_iffconfig(&svc.unit, iff, IFOP_CHANGE, &change, &same, nullptr), 0);
  EXPECT_EQ(same, iff);
  EXPECT_EQ(iff->iff_flags, flags);
  EXPECT_EQ(iff->iff_mtu, 9192u);
  iff_t *gone = nullptr;
  ASSERT_EQ(tag_services_iffconfig(&svc.unit, iff, IFOP_DELETE, &req, &gone, nullptr), 0);
}

TEST_F(tag_link_fixture, a_gre_family_keeps_room_for_the_tunnel_header_and_three_labels) {
  static struct tunnel_ifl tu {};
  static iff_t inet{};
  static iff_procs procs{};
  ifl_t *ifl = &tu.tu_ifl;
  ifl->ifl_kflags = IFLK_TUNNEL;
  ifl->ifl_link_type = 8;
  ifl->ifl_index = 3190;
  static ifd_t dev{};
  dev.ifd_index = 3190;
  ifl->ifl_dev = &dev;
  tu.tu_tun.tun_mtu = 1500;
  tu.tu_tun.tun_hdrlen = 24;
  tu.tu_tun.tun_hdr[0] = 0x45;
  tu.tu_tun.tun_hdr[22] = 0x08;
  tu.tu_tun.tun_encaps_cookie = 0x1234;
  tu.tu_tun.tun_decaps_cookie = 0x5678;
  inet.iff_af = 2;
  inet.iff_ifl = ifl;
  inet.iff_procs = &procs;
  ifl->ifl_iffs = &inet;
  struct row {
    uint32_t cfg, flags0;
    int error;
    uint32_t mtu;
  };
  // The tunnel's 1500 less its 24-byte header is 1476. Without flag 0x800 another 12 go for
  // labels, giving 1464; with it the full 1476 stays. A configured value of 50 is too small.
  for (const row &r : {row{0, 0, 0, 1464}, row{1476, 0x800, 0, 1476}, row{50, 0, EINVAL, 0}, row{0, 0x800, 0, 1476}}) {
    struct iffconfig_req req = request(r.cfg, r.flags0);
    iff_t *iff = nullptr;
    ASSERT_EQ(gre_iffconfig(ifl, nullptr, IFOP_ADD, &req, &iff, 0), r.error) << r.cfg;
    if (r.error != 0) continue;
    EXPECT_EQ(iff->iff_mtu, r.mtu) << r.cfg;
    iff_t *gone = nullptr;
    ASSERT_EQ(gre_iffconfig(ifl, iff, IFOP_DELETE, &req, &gone, 0), 0);
  }
  struct iffconfig_req req = request(0);
  iff_t *mpls = nullptr;
  ASSERT_EQ(gre_iffconfig(ifl, nullptr, IFOP_ADD, &req, &mpls, 0), 0);
  rnh_t *base = rnh_alloc2(sizeof(rnh_t), 0, 0);
  base->rnh_type = RNH_UNICAST;
  base->rnh_iff = &inet;
  rnh_t *nh = nullptr;
  struct rnh_tag push = push_record(TAG_OUTPUT_PUSH, 0x10, 0, {100});
  ASSERT_EQ(tag_gre_nhrequest(nullptr, base, &nh, bytes(push)), 0);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_output, tag_gre_output);
  EXPECT_EQ(nh->rnh_iff, mpls);
  rnh_t *again = nullptr;
  EXPECT_EQ(tag_gre_nhrequest(nullptr, base, &again, bytes(push)), 0);
  EXPECT_EQ(again, nh) << "shared";
  struct tagstat before = tagstat;
  // The packet alone fits the family's 1464, but its label makes it 1468. This output refuses with
  // E2BIG; it neither cuts the packet up nor sends an ICMP error, and the output counter stays as
  // it was.
  EXPECT_EQ(nh->rnh_output(nh, packet(ipv4_tos(64, 0, 1464)), TAGO_FORWARD), E2BIG) << "1468 bytes with its label";
  EXPECT_EQ(tagstat.tgs_dropped, before.tgs_dropped + 1);
  EXPECT_EQ(tagstat.tgs_output, before.tgs_output);
  void *rw = nullptr;
  ASSERT_EQ(mpls->iff_procs->getrewrite(nh, 0, &rw), 24);
  const auto *h = static_cast<const uint8_t *>(rw);
  EXPECT_EQ(h[22] << 8 | h[23], 0x8847);
  // The longer form puts two cookies of 2 bytes in front of the same 24-byte header, the
  // decapsulation one first. Everything behind them moves by 4, so the protocol type is at 26
  // instead of 22. In both forms it reads 0x8847 although the tunnel's stored header says IPv4.
  ASSERT_EQ(mpls->iff_procs->getrewrite(nh, 2, &rw), 28);
  h = static_cast<const uint8_t *>(rw);
  EXPECT_EQ(h[0] << 8 | h[1], 0x5678);
  EXPECT_EQ(h[2] << 8 | h[3], 0x1234);
  EXPECT_EQ(h[4], 0x45);
  EXPECT_EQ(h[26] << 8 | h[27], 0x8847);
  base->rnh_type = RNH_HOLD;
  EXPECT_EQ(tag_gre_nhresolve(nullptr, base, 32, "\x0a\x00\x00\x01", &again, bytes(push)), EINVAL);
}

TEST_F(tag_link_fixture, point_to_point_links_build_labelled_next_hops_that_send_through_tag_output) {
  static out_link ppp(1, 4, 3195);
  ppp.register_mpls();
  using resolve_fn = int (*)(struct rtb *, rnh_t *, uint16_t, const void *, rnh_t **, const uint8_t *);
  const uint8_t addr[4] = {192, 0, 2, 7};
  uint32_t label = 500;
  for (resolve_fn fn : {tag_pppnhresolve, tag_pppoe_nhresolve, tag_mfr_nhresolve}) {
    // The label rises with each function. With equal records over one base the second function
    // would be given the node of the first, and its own work would go unchecked.
    struct rnh_tag t = push_record(TAG_OUTPUT_PUSH, 0x10, 0, {label++});
    rnh_t *nh = nullptr;
    EXPECT_EQ(fn(nullptr, ppp.base, 24, addr, &nh, bytes(t)), EINVAL);
    ASSERT_EQ(fn(nullptr, ppp.base, 32, addr, &nh, bytes(t)), 0);
    EXPECT_EQ(nh->rnh_output, tag_output);
    EXPECT_EQ(nh->rnh_iff, &ppp.mpls);
    ASSERT_NE(nh->rnh_addr, nullptr);
    EXPECT_EQ(memcmp(&static_cast<struct sockaddr_in *>(nh->rnh_addr)->sin_addr, addr, 4), 0);
  }
  out_link::frames.clear();
  rnh_t *nh = nullptr;
  ASSERT_EQ(tag_pppnhrequest(nullptr, ppp.base, &nh, bytes(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {600}))), 0);
  ASSERT_EQ(nh->rnh_output(nh, packet(ipv4(64)), TAGO_LOCAL), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  // ff 03 is the PPP address and control, 0x0281 the MPLS protocol. No compression was negotiated
  // on this unit, so the header has its full 4 bytes and the label follows it.
  EXPECT_EQ(word_at(out_link::frames[0], 0), 0xff030281u);
}

TEST_F(tag_link_fixture, ipv6_and_iso_over_point_to_point_links_take_only_customer_edge_pops) {
  static out_link ppp(1, 4, 3197);
  ppp.register_mpls();
  const uint8_t addr6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  struct row {
    const char *name;
    uint8_t op;
    uint16_t kind;
    bool unicast;
    int error;
  };
  // The kind is the address length: 128 for an IPv6 neighbour, 0 for none, in which case no
  // address is stored. 32 would be an IPv4 host and is refused. The operation has to be a pop and
  // the base has to be resolved.
  const row rows[] = {
      {"push", TAG_OUTPUT_PUSH, 128, true, EOPNOTSUPP},
      {"swap", TAG_OUTPUT_SWAP, 0, true, EOPNOTSUPP},
      {"pop with an IPv6 neighbour", TAG_OUTPUT_REMOVE, 128, true, 0},
      {"pop of the last label, no address", TAG_OUTPUT_REMOVE_TAG, 0, true, 0},
      {"an IPv4 address kind", TAG_OUTPUT_REMOVE, 32, true, EINVAL},
      {"a base that is not unicast", TAG_OUTPUT_REMOVE, 128, false, EINVAL},
  };
  uint32_t label = 700;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A new label for each row, so that every accepted row creates its own node. The repeated
    // request further down uses the same record and must get the same node back.
    struct rnh_tag t = push_record(r.op, 0x10, 0, {label++});
    ppp.base->rnh_type = r.unicast ? RNH_UNICAST : RNH_HOLD;
    rnh_t *nh = nullptr;
    EXPECT_EQ(tag_if_nhresolve_v6(nullptr, ppp.base, r.kind, addr6, &nh, bytes(t)), r.error);
    if (r.error != 0) {
      EXPECT_EQ(nh, nullptr);
      continue;
    }
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->rnh_output, discard_output);
    if (r.kind == 128) {
      ASSERT_NE(nh->rnh_addr, nullptr);
      const auto *sin6 = static_cast<const struct sockaddr_in6 *>(nh->rnh_addr);
      EXPECT_EQ(sin6->sin6_len, 28);
      EXPECT_EQ(sin6->sin6_family, 28);
      EXPECT_EQ(memcmp(&sin6->sin6_addr, addr6, 16), 0);
    } else {
      EXPECT_EQ(nh->rnh_addr, nullptr);
    }
    rnh_t *again = nullptr;
    EXPECT_EQ(tag_if_nhresolve_v6(nullptr, ppp.base, r.kind, addr6, &again, bytes(t)), 0);
    EXPECT_EQ(again, nh) << "shared";
  }
  ppp.base->rnh_type = RNH_UNICAST;
  rnh_t *nh = nullptr;
  EXPECT_EQ(tag_if_nhrequest_v6(nullptr, ppp.base, &nh, bytes(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {800}))),
            EOPNOTSUPP);
  ASSERT_EQ(tag_if_nhrequest_v6(nullptr, ppp.base, &nh, bytes(push_record(TAG_OUTPUT_REMOVE, 0x10, 0, {801}))), 0);
  EXPECT_EQ(nh->rnh_output, discard_output);
  EXPECT_EQ(tag_if_nhrequest_iso(nullptr, ppp.base, &nh, bytes(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {802}))),
            EOPNOTSUPP);
  ASSERT_EQ(tag_if_nhrequest_iso(nullptr, ppp.base, &nh, bytes(push_record(TAG_OUTPUT_REMOVE, 0x10, 0, {803}))), 0);
  EXPECT_EQ(nh->rnh_output, discard_output);
  // Over circuits the next hop keeps a copy of the base's own header, cut
  // to what the link's IPv6 family stores.
  static out_link fr(1, 5, 3198);
  fr.register_mpls();
  static uint8_t circuit_rw[50];
  // Bytes 1 to 50, all different, so that a copy starting at the wrong place would not compare
  // equal.
  for (int i = 0; i < 50; i++) circuit_rw[i] = static_cast<uint8_t>(i + 1);
  static int circuit_len = 4;
  fr.procs.getrewrite = [](struct rnh *, int, void **o) {
    *o = circuit_rw;
    // The length is static because the function captures nothing. Each pass below sets it to make
    // the base's header as long as the row needs.
    return circuit_len;
  };
  using ce_fn = int (*)(struct rtb *, rnh_t *, uint16_t, const void *, rnh_t **, const uint8_t *);
  struct crow {
    const char *name;
    ce_fn fn;
    int len;
    uint8_t kept;
  };
  uint32_t clabel = 900;
  // A header within the limit is kept whole, 4 of 4. A longer one is cut to what the link type has
  // room for: of 50 bytes ATM keeps 42 and frame relay 16. The stored length must be the cut one,
  // or a reader would run past the array.
  for (const crow &c : {crow{"frame relay", tag_frame_nhresolve_v6, 4, 4}, crow{"ATM", tag_atmnhresolve_v6, 50, 42},
                        crow{"frame relay, long", tag_frame_nhresolve_v6, 50, 16}}) {
    SCOPED_TRACE(c.name);
    circuit_len = c.len;
    rnh_t *cnh = nullptr;
    EXPECT_EQ(c.fn(nullptr, fr.base, 128, addr6, &cnh, bytes(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {clabel++}))),
              EOPNOTSUPP);
    ASSERT_EQ(c.fn(nullptr, fr.base, 128, addr6, &cnh, bytes(push_record(TAG_OUTPUT_REMOVE, 0x10, 0, {clabel++}))),
              0);
    const auto *ce = reinterpret_cast<const struct tag_ce6_rnh *>(cnh);
    EXPECT_EQ(cnh->rnh_output, discard_output);
    EXPECT_EQ(ce->tc6_rwlen, c.kept);
    EXPECT_EQ(memcmp(ce->tc6_rw, circuit_rw, c.kept), 0);
    EXPECT_EQ(ce->tc6_ifl, &fr.unit);
  }
  for (const iff_procs *procs : {&in6_sppp_procs, &in6_mlppp_procs, &in6_mfr_procs, &in6_gre_iffprocs,
                                 &in6_ipip_iffprocs})
    EXPECT_EQ(procs->nhresolve, tag_if_nhresolve_v6) << "the IPv6 tables of these links resolve through it";
}

TEST_F(tag_link_fixture, frame_relay_next_hops_turn_the_ip_header_into_the_mpls_one) {
  static out_link fr(1, 5, 3196);
  fr.register_mpls();
  // A frame relay header for IP: two bytes naming the circuit, the control byte 03 and cc, the
  // code for IP. The labelled form keeps the first three and replaces cc by a SNAP header with
  // type 0x8847, which makes 10 bytes. On the Ethernet-type encapsulation the type follows the
  // circuit bytes directly.
  static uint8_t ip_rw[4] = {0x18, 0x41, 0x03, 0xcc};
  fr.procs.getrewrite = [](struct rnh *, int, void **out) {
    *out = ip_rw;
    return 4;
  };
  struct row {
    const char *name;
    uint8_t encap;
    uint8_t op;
    std::vector<uint8_t> want;
  };
  const row rows[] = {
      {"MPLS", 5, TAG_OUTPUT_PUSH, {0x18, 0x41, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x88, 0x47}},
      {"MPLS on frame-relay Ethernet", 70, TAG_OUTPUT_PUSH, {0x18, 0x41, 0x88, 0x47}},
      {"IP", 5, TAG_OUTPUT_NONE, {0x18, 0x41, 0x03, 0xcc}},
  };
  for (const row &r : rows) {
    fr.unit.ifl_encap = r.encap;
    uint8_t buf[TAG_FR_RW_LEN];
    struct rnh_tag t = push_record(r.op, 0x10, 0, {100});
    ASSERT_EQ(tag_frame_get_rewr_info(fr.base, bytes(t), buf), static_cast<int>(r.want.size())) << r.name;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + r.want.size()), r.want) << r.name;
    // The length is also stored in the buffer, at a fixed place, so the header can be used later
    // without the return value.
    EXPECT_EQ(buf[TAG_FR_RW_LENAT], r.want.size()) << r.name;
  }
  EXPECT_EQ(tag_frame_get_rewr_info(fr.base, nullptr, nullptr), -1);
  // A base rewrite of another length names no circuit: refused, not fatal.
  static uint8_t odd_rw[5] = {0x18, 0x41, 0x03, 0x00, 0xcc};
  fr.procs.getrewrite = [](struct rnh *, int, void **out) {
    *out = odd_rw;
    return 5;
  };
  {
    uint8_t buf[TAG_FR_RW_LEN];
    // Only a header of the expected length tells where the circuit bytes are. For 5 bytes the
    // answer is -1, and the request above it turns that into EINVAL and creates no next hop.
    EXPECT_EQ(tag_frame_get_rewr_info(fr.base, bytes(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {100})), buf), -1);
    rnh_t *odd = nullptr;
    EXPECT_EQ(tag_frame_nhrequest(nullptr, fr.base, &odd, bytes(push_record(TAG_OUTPUT_PUSH, 0x10, 0, {101}))), EINVAL);
    EXPECT_EQ(odd, nullptr);
  }
  fr.procs.getrewrite = [](struct rnh *, int, void **out) {
    *out = ip_rw;
    return 4;
  };
  fr.unit.ifl_encap = 5;
  rnh_t *nh = nullptr;
  ASSERT_EQ(tag_frame_nhrequest(nullptr, fr.base, &nh, bytes(push_record(TAG_OUTPUT_PUSH, 0x10, 2, {700}))), 0);
  EXPECT_EQ(nh->rnh_output, tag_frame_output);
  ASSERT_EQ(nh->rnh_output(nh, packet(ipv4(64)), TAGO_LOCAL), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  const std::vector<uint8_t> &f = out_link::frames[0];
  ASSERT_EQ(f.size(), 10u + 4 + 28);
  EXPECT_EQ(f[8] << 8 | f[9], 0x8847);
  EXPECT_EQ(word_at(f, 10), entry(700, 2, true, 64));
  fr.unit.ifl_status = 0x1;  // the unit is down
  // The state of the unit is looked at when sending, not only when the next hop is made. The node
  // stays as it is and sends again once the status is cleared.
  EXPECT_EQ(nh->rnh_output(nh, packet(ipv4(64)), TAGO_LOCAL), ENETDOWN);
  fr.unit.ifl_status = 0;
}

TEST_F(tag_link_fixture, a_frame_relay_family_keeps_room_for_its_header) {
  struct row {
    uint32_t status, cfg;
    int error;
    uint32_t mtu;
  };
  uint32_t index = 3197;
  // A 1512-byte device: headers of 12, 10 and 11 bytes.
  for (const row &r : {row{0, 0, 0, 1488}, row{0x100, 0, 0, 1490}, row{0x10000, 0, 0, 1489}, row{0, 1501, E2BIG, 0},
                       row{0, 1500, 0, 1500}}) {
    auto *link = new out_link(1, 5, index++);
    link->dev.ifd_mtu = 1512;
    link->unit.ifl_status = r.status;
    link->inet.iff_next = nullptr;
    struct iffconfig_req req = request(r.cfg);
    iff_t *iff = nullptr;
    EXPECT_EQ(tag_fr_iffconfig(&link->unit, nullptr, IFOP_ADD, &req, &iff, 0), r.error) << r.status << " " << r.cfg;
    // The unit's options make the header shorter, and what is saved goes to the MTU: 1512 - 12 -
    // 12 = 1488, 1512 - 10 - 12 = 1490, 1512 - 11 - 12 = 1489. A configured MTU may use the room
    // for labels, so 1500 passes and 1501 is refused, not capped.
    if (iff != nullptr) EXPECT_EQ(iff->iff_mtu, r.mtu) << r.status << " " << r.cfg;
  }
}

// PPP over frame relay and over ATM runs in user space: the label family
// made off a replicated backup carries flag 0x4, and a changed ATM family
// without an MTU of its own takes the MRU PPP negotiated.
TEST_F(tag_link_fixture, ppp_over_circuit_label_families_are_marked_and_take_the_negotiated_mtu) {
  static out_link fr_ppp(1, 5, 3230), fr_plain(1, 5, 3231), atm_ppp(9, 0, 3232);
  // The encapsulation is the only thing that differs between the two units, so the flag can come
  // only from that.
  fr_ppp.unit.ifl_encap = 12;
  for (out_link *l : {&fr_ppp, &fr_plain}) {
    l->dev.ifd_mtu = 1512;
    l->inet.iff_next = nullptr;
    struct iffconfig_req req = request(0);
    iff_t *iff = nullptr;
    ASSERT_EQ(tag_fr_iffconfig(&l->unit, nullptr, IFOP_ADD, &req, &iff, 0), 0);
    EXPECT_EQ(iff->iff_flags & TAG_IFF_SENDS_OFF, l == &fr_ppp ? TAG_IFF_SENDS_OFF : 0u);
    iff_t *gone = nullptr;
    ASSERT_EQ(tag_fr_iffconfig(&l->unit, iff, IFOP_DELETE, &req, &gone, 0), 0);
  }
  atm_ppp.unit.ifl_encap = 6;  // PPP over VC-multiplexed ATM
  atm_ppp.dev.ifd_mtu = 4470;
  atm_ppp.inet.iff_next = nullptr;
  struct iffconfig_req req = request(0);
  iff_t *iff = nullptr;
  ASSERT_EQ(tag_atm_iffconfig(&atm_ppp.unit, nullptr, IFOP_ADD, &req, &iff, 0), 0);
  EXPECT_EQ(iff->iff_flags & TAG_IFF_SENDS_OFF, TAG_IFF_SENDS_OFF);
  // The device's 4470 less 20, the ATM rule. The negotiated value is not known yet, as the unit
  // has no PPP record at this point; it is picked up by the later change.
  EXPECT_EQ(iff->iff_mtu, 4450u);
  struct ppp_ifl pp {};
  pp.pp_mru = 1500;
  atm_ppp.unit.ifl_ppp = &pp;
  iff_t *same = nullptr;
  ASSERT_EQ(tag_atm_iffconfig(&atm_ppp.unit, iff, IFOP_CHANGE, &req, &same, 0), 0);
  EXPECT_EQ(iff->iff_mtu, 1500u) << "the negotiated MRU";
  struct iffconfig_req own = request(2000);
  ASSERT_EQ(tag_atm_iffconfig(&atm_ppp.unit, iff, IFOP_CHANGE, &own, &same, 0), 0);
  EXPECT_EQ(iff->iff_mtu, 4450u) << "a configured MTU keeps the ATM rule";
  iff_t *gone = nullptr;
  ASSERT_EQ(tag_atm_iffconfig(&atm_ppp.unit, iff, IFOP_DELETE, &req, &gone, 0), 0);
  // The record is a local variable and the unit is static. The pointer has to be cleared before
  // the function returns, or the unit would keep the address of a dead object.
  atm_ppp.unit.ifl_ppp = nullptr;
}

// On a PPP unit the label family is marked while PPP (not Cisco HDLC)
// runs, and a change without an MTU of its own takes the negotiated MRU.
TEST_F(tag_link_fixture, ppp_label_families_are_marked_while_ppp_runs_and_take_the_negotiated_mtu) {
  static out_link ppp(1, 0, 3233), hdlc(1, 0, 3234);
  static struct ppp_ifl ppp_rec {}, hdlc_rec {};
  // Both units have a PPP record, so its mere presence cannot be what marks a family. The mode
  // inside it tells PPP from Cisco HDLC.
  hdlc_rec.pp_cisco = PP_CISCO_HDLC_MODE;
  ppp.unit.ifl_ppp = &ppp_rec;
  hdlc.unit.ifl_ppp = &hdlc_rec;
  iff_t *fam[2] = {};
  int i = 0;
  for (out_link *l : {&ppp, &hdlc}) {
    l->unit.ifl_encap = 17;
    l->dev.ifd_mtu = 1504;
    l->inet.iff_next = nullptr;
    struct iffconfig_req req = request(0);
    ASSERT_EQ(sppp(&l->unit, nullptr, IFOP_ADD, &req, &fam[i], nullptr), 0);
    EXPECT_EQ(fam[i]->iff_mtu, 1488u);
    EXPECT_EQ(fam[i]->iff_flags & TAG_IFF_SENDS_OFF, l == &ppp ? TAG_IFF_SENDS_OFF : 0u);
    i++;
  }
  // Set after the family was made, as happens when negotiation ends later. The family keeps 1488
  // until a change request arrives, and it is that request which takes over the new value.
  ppp_rec.pp_mru = 1400;
  struct iffconfig_req req = request(0);
  iff_t *same = nullptr;
  ASSERT_EQ(sppp(&ppp.unit, fam[0], IFOP_CHANGE, &req, &same, nullptr), 0);
  EXPECT_EQ(fam[0]->iff_mtu, 1400u) << "the negotiated MRU";
  struct iffconfig_req own = request(1300);
  ASSERT_EQ(sppp(&ppp.unit, fam[0], IFOP_CHANGE, &own, &same, nullptr), 0);
  EXPECT_EQ(fam[0]->iff_mtu, 1300u) << "a configured MTU wins";
  i = 0;
  for (out_link *l : {&ppp, &hdlc}) {
    iff_t *gone = nullptr;
    ASSERT_EQ(sppp(&l->unit, fam[i++], IFOP_DELETE, &req, &gone, nullptr), 0);
    l->unit.ifl_ppp = nullptr;
  }
}

TEST_F(tag_output_fixture, a_resolved_irb_neighbour_gives_its_labelled_next_hops_its_layer2_unit) {
  static out_link irb(3, 0, 3198);
  irb.dev.ifd_kind = 80;
  auto *base = reinterpret_cast<struct arpnh *>(rnh_alloc2(sizeof(struct arpnh), 0, 0));
  base->an_rnh.rnh_type = RNH_UNICAST;
  base->an_rnh.rnh_iff = &irb.inet;
  base->an_rnh.rnh_flags = ARPF_LABELLED;  // kept off the layer-2 lists of the IRB code
  base->an_l2ifl = 55;
  rnh_t *s = nullptr, *c = nullptr;
  struct rnh_tag t = push_record(TAG_OUTPUT_PUSH, 0x10, 0, {100});
  // The size given is that of the ARP next hop, not of the plain labelled one. The new node needs
  // room for an_l2ifl, which resolution writes into it.
  ASSERT_EQ(tag_nhalloc(&base->an_rnh, bytes(t), 0, 0, sizeof(struct arpnh), &s, &c, &irb.mpls), 0);
  ASSERT_NE(c, nullptr);
  c->rnh_flags |= ARPF_LABELLED;
  c->rnh_type = RNH_HOLD;
  c->rnh_output = discard_output;
  // Here the node learns the layer-2 unit: 55 is copied from the resolved neighbour in the same
  // step that makes it unicast. An IRB unit has no wire of its own, so without that number a
  // labelled packet would have no port to leave by.
  tag_rnh_resolve(base->an_rnh.rnh_index);
  EXPECT_EQ(c->rnh_type, RNH_UNICAST);
  EXPECT_EQ(c->rnh_output, tag_output);
  EXPECT_EQ(reinterpret_cast<struct arpnh *>(c)->an_l2ifl, 55u);
  tag_rnh_resolve_timeout(base->an_rnh.rnh_index);
  EXPECT_EQ(c->rnh_type, RNH_HOLD);
}

// tshark, as an independent reader of the label stack entries the output
// writes: label, EXP, bottom of stack and TTL of every entry, and the IPv4
// header under them.
TEST_F(tag_output_fixture, tshark_reads_the_label_stacks_as_written) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  static out_link eth(3, 0, 3199);
  // The rewrite is shared by all links of the process. Its type is set again, so that the frames
  // do not depend on what earlier tests left in it.
  out_link::rewrite[12] = 0x08, out_link::rewrite[13] = 0x00;
  struct row {
    struct rnh_tag rec;
    int flags;
    std::vector<uint32_t> in;
  };
  // Each row gives one frame, in this order, and each frame one line of the expected text. Rows
  // with entries in `in` start from a labelled packet, the others from plain IP.
  const row rows[] = {
      {push_record(TAG_OUTPUT_PUSH, 0x10, 5, {100}), TAGO_FORWARD, {}},
      {push_record(TAG_OUTPUT_PUSH, 0x00, 5, {100}), TAGO_LOCAL, {}},
      {push_record(TAG_OUTPUT_PUSH3, 0x12, 0, {10, 20, 30}), TAGO_FORWARD, {}},
      {push_record(TAG_OUTPUT_SWAP, 0x10, 6, {200}), TAGO_FORWARD, {entry(1000, 2, true, 10)}},
      {push_record(TAG_OUTPUT_SWAP_PUSH, 0x00, 0, {200, 300}), TAGO_FORWARD, {entry(1000, 4, true, 10)}},
  };
  for (const row &r : rows) {
    rnh_t *nh = eth.nh(r.rec);
    ASSERT_NE(nh, nullptr);
    struct mbuf *m = r.in.empty() ? packet(ipv4_tos(64, 0x60)) : labelled(0, r.in, ipv4_tos(64, 0x60));
    ASSERT_EQ(nh->rnh_output(nh, m, r.flags), 0);
  }
  ASSERT_EQ(out_link::frames.size(), std::size(rows));
  // The process id keeps two runs at the same time from writing one file.
  const std::string path = "/tmp/tag_output_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(ipt::write_pcap(path, 1, out_link::frames));
  const std::string got =
      ipt::tshark_fields(path, "", "-e mpls.label -e mpls.exp -e mpls.bottom -e mpls.ttl -e ip.ttl -e ip.dsfield");
  unlink(path.c_str());
  EXPECT_EQ(got,
            "100\t5\t1\t63\t64\t0x60\n"
            "100\t3\t1\t64\t64\t0x60\n"
            "30,20,10\t3,3,3\t0,0,1\t255,255,255\t64\t0x60\n"
            "200\t6\t1\t9\t64\t0x60\n"
            "300,200\t4,4\t0,1\t9,9\t64\t0x60\n");
}

// tshark decodes the extension of a time-exceeded error about a packet with
// four labels: its checksum and the label stack object, entry by entry.
TEST_F(tag_icmp_fixture, tshark_decodes_the_label_stack_object) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  tag_recv_input(labelled(7, {entry(5000, 1, false, 1), entry(5001, 2, false, 30), entry(5002, 3, false, 30),
                              entry(5003, 4, true, 30)},
                          ipv4(40)));
  drain_queues();
  // 4 bytes of extension header, 4 of object header and 4 entries of 4. The size is checked before
  // the message is put together, as the lengths below build on it.
  ASSERT_EQ(icmp_ext.size(), 24u);
  // The error as the ICMP code sends it: IPv4, time exceeded with the
  // quoted datagram padded to 128 bytes (length 32 words), the extension.
  std::vector<uint8_t> icmp(8 + 128, 0);
  // Type 11 is time exceeded. Byte 5 gives the length of the quoted packet in 32-bit words: 128 /
  // 4 = 32. A reader finds the extension by it, so the quoted 28 bytes have to be padded to just
  // that size.
  icmp[0] = 11, icmp[5] = 32;
  memcpy(icmp.data() + 8, handoffs[0].head.data(), 28);
  icmp.insert(icmp.end(), icmp_ext.begin(), icmp_ext.end());
  // The ICMP checksum covers the extension too, so it can be taken only after the extension has
  // been appended, and with its own field still zero.
  uint16_t c = static_cast<uint16_t>(~sum16(icmp.data(), static_cast<int>(icmp.size())));
  icmp[2] = uint8_t(c >> 8), icmp[3] = uint8_t(c);
  std::vector<uint8_t> ip = ipv4(64);
  ip.resize(20);
  ip[9] = 1;
  uint16_t len = static_cast<uint16_t>(20 + icmp.size());
  ip[2] = uint8_t(len >> 8), ip[3] = uint8_t(len);
  // Length and protocol were changed after ipv4() had computed its checksum. The old one is
  // cleared so that it does not enter the new sum.
  ip[10] = ip[11] = 0;
  c = static_cast<uint16_t>(~sum16(ip.data(), 20));
  ip[10] = uint8_t(c >> 8), ip[11] = uint8_t(c);
  ip.insert(ip.end(), icmp.begin(), icmp.end());
  const std::string path = "/tmp/tag_icmp_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(ipt::write_pcap(path, 101, {ip}));
  const std::string got = ipt::tshark_fields(
      path, "", "-e icmp.ext.version -e icmp.ext.checksum.status -e icmp.ext.length -e icmp.ext.class -e icmp.ext.ctype "
      "-e icmp.mpls.label -e icmp.mpls.exp -e icmp.mpls.s -e icmp.mpls.ttl");
  unlink(path.c_str());
  // Checksum status 1: good.
  EXPECT_EQ(got, "2\t1\t20\t1\t1\t5000,5001,5002,5003\t1,2,3,4\t0,0,0,1\t1,30,30,30\n");
}

TEST_F(tag_link_fixture, atm_next_hops_keep_the_vc_header_with_llc_snap_for_mpls) {
  static out_link atm(9, 0, 3201);
  atm.register_mpls();
  // 4 bytes of circuit header, then LLC/SNAP with the IPv4 type. For labels only the last two
  // bytes change, to 0x8847. Without labels the header is used as it is.
  static uint8_t ip_rw[12] = {0x00, 0x21, 0x00, 0x00, 0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  atm.procs.getrewrite = [](struct rnh *, int, void **out) {
    *out = ip_rw;
    return 12;
  };
  static struct atm_ifd_ops ops {};
  // Tells how many bytes at the front belong to the device. What follows them is the encapsulation
  // that names the protocol.
  ops.hdr_len = [](ifd_t *) { return 4; };
  atm.dev.ifd_atm_ops = &ops;
  uint8_t buf[TAG_ATM_RW_LEN];
  struct rnh_tag push = push_record(TAG_OUTPUT_PUSH, 0x10, 0, {800});
  ASSERT_EQ(tag_atm_get_rewr_info(atm.base, bytes(push), buf), 12);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 12),
            (std::vector<uint8_t>{0x00, 0x21, 0x00, 0x00, 0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x47}));
  struct rnh_tag none = push_record(TAG_OUTPUT_NONE, 0x10, 0, {0});
  ASSERT_EQ(tag_atm_get_rewr_info(atm.base, bytes(none), buf), 12);
  EXPECT_EQ(buf[11], 0x00) << "IP keeps the family's header";
  rnh_t *nh = nullptr;
  ASSERT_EQ(tag_atmnhrequest(nullptr, atm.base, &nh, bytes(push)), 0);
  EXPECT_EQ(nh->rnh_output, tag_atm_output);
  ASSERT_EQ(nh->rnh_output(nh, packet(ipv4(64)), TAGO_LOCAL), 0);
  ASSERT_EQ(out_link::frames.size(), 1u);
  EXPECT_EQ(out_link::frames[0].size(), 12u + 4 + 28);
  EXPECT_EQ(word_at(out_link::frames[0], 12), entry(800, 0, true, 64));
  // The family: the device MTU less 20, and no room left refused.
  atm.dev.ifd_mtu = 4470;
  atm.inet.iff_next = nullptr;
  struct iffconfig_req req = request(0);
  iff_t *iff = nullptr;
  ASSERT_EQ(tag_atm_iffconfig(&atm.unit, nullptr, IFOP_ADD, &req, &iff, 0), 0);
  EXPECT_EQ(iff->iff_mtu, 4450u);
  iff_t *gone = nullptr;
  ASSERT_EQ(tag_atm_iffconfig(&atm.unit, iff, IFOP_DELETE, &req, &gone, 0), 0);
  struct iffconfig_req big = request(4465, IFF_MTU_HAS_LABELS);
  // The device leaves 4450 and the family asks for 4465 with its labels counted in, so there is no
  // room that could make up the difference, and the request is refused.
  EXPECT_EQ(tag_atm_iffconfig(&atm.unit, nullptr, IFOP_ADD, &big, &iff, 0), E2BIG);
}

// A label route popping to IPv4 at the bottom of the stack: the error is
// routed in the IPv4 table of the unit the pop leaves by.
TEST_F(tag_icmp_fixture, an_error_about_a_popped_packet_is_routed_as_ipv4) {
  static out_link eth(3, 0, 3141);
  rnh_t *pop = eth.nh(push_record(TAG_OUTPUT_REMOVE, 0x00, 0, {3}));
  ASSERT_NE(pop, nullptr);
  uint8_t key[8];
  tag_encodekey(key, 7, 4002);
  rtentry_t *lsp = rt_add(rt_table_get(AF_TAG_CODE, 41), 52, key, 0, RTT_USER, 0, 0x08, pop, nullptr);
  ASSERT_NE(lsp, nullptr);
  eth.inet.iff_rtb_id = 0;
  const uint8_t dst[4] = {198, 51, 100, 9};
  rtentry_t *iprt = rt_add(rt_table_get(2, 0), 32, dst, 0, RTT_USER, 0, 0, eth.base, nullptr);
  ASSERT_NE(iprt, nullptr);
  // Switched on to show the order of choice: the label path would be open as well, yet at the
  // bottom of the stack the pop leads to IPv4 and the IPv4 route is taken.
  tag_icmp_label_switch = 1;  // the IP way still wins at the bottom of the stack
  struct row {
    const char *name;
    uint8_t entry2;  // the top entry's third byte: S set or not
    bool ip;
  };
  // The third byte differs only in its lowest bit, the bottom-of-stack bit. Both spell label 4002
  // and find the same pop route. Above the bottom another label would remain after the pop, so the
  // error cannot be routed as IP and follows the label route. The unit is the same either way.
  for (const row &r : {row{"bottom of the stack", 0x21, true}, row{"above the bottom", 0x20, false}}) {
    const uint8_t ext[] = {0x20, 0, 0, 0, 0, 8, 1, 1, 0x00, 0xfa, r.entry2, 0x01};
    uint32_t ifl = 0;
    struct rtentry *ip = nullptr, *ls = nullptr;
    struct in_addr a;
    memcpy(&a, dst, 4);
    tag_icmp_route(IP_RTM_LONGEST, a, 7, ext, sizeof ext, &ifl, &ip, &ls);
    EXPECT_EQ(ip, r.ip ? iprt : nullptr) << r.name;
    EXPECT_EQ(ls, r.ip ? nullptr : lsp) << r.name;
    EXPECT_EQ(ifl, 3141u) << r.name;
  }
}

}  // namespace
