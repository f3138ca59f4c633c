// Multicast routing through routing sockets: a socket's multicast units
// (the set, its references and the table family's operation), the group
// message's requests and answers, over test route tables whose operations
// the cases watch.
#include <map>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "idl/mgr_idl.h"
#include "idl/rts_idl.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_mcast.h"
#include "netrtsock/rts_mcast.h"
#include "netrtsock/rts_rtlisteners.h"
#include "rts_fixture.h"
#include "rtsm_alloc_faults.h"
#include "sys/mbuf.h"

namespace rtst {
namespace {

constexpr int kRouteIfmulti = 2;

// What the tables' operations saw, and what they answer.
std::vector<std::string> calls;
// What test_ifmulticast answers for joins and leaves alike; the cases change it to make the family
// refuse.
int ifmulti_result;
// When nonzero, the wrapped reference call fails with it and counts nothing.
int ref_error;
std::map<uint32_t, int> refs;  // unit index -> references held
// A copy of the request's fields as they stand while the table operation runs. They are cleared
// when the request ends, so a case could not read them afterwards.
struct seen_request {
  int type = -1, op = -1, addi_valid = -1;
  struct if_idx_obj addi0 = {};
} during;
// The entry handed out by test_mgroup, or null for ENOENT. It is borrowed: the cases point it at a
// group_route on their own stack.
struct rtentry *group_answer;
int answer_alloc_failures;  // message-memory failures once the table has answered

// Logs table id, unit index and operation. "ifmulti 0 70 1" is a join of unit 70 through table 0,
// and a final 3 is a leave.
int test_ifmulticast(struct rtb *rtb, struct iff *iff, int op) {
  calls.push_back("ifmulti " + std::to_string(rtb->rtb_id) + " " + std::to_string(iff->iff_ifl->ifl_index) + " " +
                  std::to_string(op));
  return ifmulti_result;
}

int test_mgroup(struct rtb *rtb, int op, uint16_t plen, const uint8_t *group, struct rtentry **out) {
  std::string g;
  // Whole bytes covering the prefix: 28 bits give (28 + 7) / 8 = 4 bytes, and 0 bits give none.
  for (unsigned i = 0; i < (plen + 7u) / 8u; i++) g += (i ? "." : "") + std::to_string(group[i]);
  calls.push_back("mgroup " + std::to_string(op) + " " + std::to_string(plen) + " " + g);
  if (struct rtcb *rp = current_rtcb) {
    during.type = rp->rtcb_type;
    during.op = rp->rtcb_op;
    during.addi_valid = rp->rtcb_addi_valid;
    // Copied by value because the object belongs to the request. Any request that gets here has to
    // carry a replication entry, as the pointer is not tested.
    during.addi0 = *static_cast<struct if_idx_obj *>(rp->rtcb_addi);
  }
  if (group_answer == nullptr) return ENOENT;
  *out = group_answer;
  // Armed only now, after the request has been read and looked up, so that the failure hits the
  // answer and not the request's own buffers.
  rtsm_alloc_failures = answer_alloc_failures;
  return 0;
}

const route_procs kMcastProcs = {test_ifmulticast, test_mgroup};
// Every operation is null: a table that exists but supports neither multicast units nor groups.
const route_procs kPlainProcs = {};
struct rtb v4_0, v4_5, v6_0;

}  // namespace
}  // namespace rtst

extern "C" {
// While a case of this file runs, its tables are the only ones.
bool rtst_test_tables;
struct rtb *__real_rt_table_get(int af, uint16_t id);
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  using namespace rtst;
  // Cases in other files, and the inet fixture below, need the real lookup; the flag is true only
  // between this fixture's SetUp and TearDown.
  if (!rtst_test_tables) return __real_rt_table_get(af, id);
  for (struct rtb *t : {&v4_0, &v4_5, &v6_0})
    if (t->rtb_af == af && t->rtb_id == id) return t;
  // Unknown family or id, which is how the cases get a socket family without a table (7) and a
  // missing table (9).
  return nullptr;
}
// Counts by index alone, whichever table is passed, and does not look at rtst_test_tables: the
// counting also serves the cases that run on the real route tables.
int __wrap_itable32_reference_dep(struct itable32 *, const uint32_t *index) {
  if (rtst::ref_error != 0) return rtst::ref_error;
  rtst::refs[*index]++;
  return 0;
}
int __wrap_itable32_dereference_dep(struct itable32 *, const uint32_t *index) {
  // The entry disappears at 0, so an empty map means all was given back. A release without a
  // reference goes to -1 and stays in the map, which makes the same check fail.
  if (--rtst::refs[*index] == 0) rtst::refs.erase(*index);
  return 0;
}
}

namespace rtst {
namespace {

class rtsock_rtmsg_mcast : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    rtst_test_tables = true;
    calls.clear();
    refs.clear();
    ifmulti_result = 0;
    ref_error = 0;
    during = {};
    answer_alloc_failures = 0;
    group_answer = nullptr;
    v4_0 = {};
    v4_0.rtb_af = 2;
    v4_0.rtb_procs = &kMcastProcs;
    // Copied after family and operations are set, so table 5 differs from table 0 only in its id.
    v4_5 = v4_0;
    v4_5.rtb_id = 5;
    v6_0 = {};
    v6_0.rtb_af = 28;
    v6_0.rtb_procs = &kPlainProcs;
    dev_ = h.device("ge-0/0/0", 5);
  }
  void TearDown() override {
    // Reset here because the backup case sets a global flag that would otherwise change how later
    // cases treat public units.
    qrv_cap_p->replica = 0;
    rtst_test_tables = false;
    Rts::TearDown();
  }

  // A unit with an IPv4 family (table `rtb_id`) at this index.
  iff_t *inet_unit(uint32_t index, uint16_t rtb_id = 0) {
    // Unit number and interface index are made equal, so one number names the unit throughout the
    // cases.
    ifl_t *u = h.unit(dev_, index, index);
    return h.family(u, 2, rtb_id);
  }
  int ifmulti(int fd, uint32_t index, uint16_t op) {
    // Operation 1 enables and 0 disables. The result is 0 or a negative errno.
    struct rts_ifmulti_opt o = {index, op, 0};
    return setopt(fd, kRouteIfmulti, &o, sizeof o);
  }
  // The socket's set, buffer by buffer.
  std::vector<std::vector<uint32_t>> set_of(int fd) {
    std::vector<std::vector<uint32_t>> out;
    // Walks the buffer chain hanging off the control block; m_len is in bytes, hence the division
    // by 4. A null head gives an empty result.
    for (auto *m = static_cast<struct mbuf *>(rtcb_of(fd)->rtcb_mcast); m != nullptr; m = m->m_next)
      out.emplace_back(mtod(m, uint32_t *), mtod(m, uint32_t *) + m->m_len / 4);
    return out;
  }
  int close(int fd) { return sc(sys_close, {static_cast<uint32_t>(fd)}); }

  iftest::hierarchy h{iftest::started_layer::kept};
  ifd_t *dev_ = nullptr;
};

TEST_F(rtsock_rtmsg_mcast, EnablingTwiceHoldsOneEntryAndDisablingGivesItBack) {
  inet_unit(70);
  int fd = rts(true, 0, 2);
  ASSERT_EQ(ifmulti(fd, 70, 1), 0);
  ASSERT_EQ(ifmulti(fd, 70, 1), 0);
  EXPECT_EQ(set_of(fd), (std::vector<std::vector<uint32_t>>{{70}}));
  EXPECT_EQ(refs, (std::map<uint32_t, int>{{70, 1}}));
  EXPECT_EQ(calls, std::vector<std::string>{"ifmulti 0 70 1"}) << "the family hears the first enable only";
  calls.clear();
  // Disabling something never enabled succeeds without a word to the family, so a daemon may
  // repeat the request.
  EXPECT_EQ(ifmulti(fd, 71, 0), 0) << "a unit not in the set";
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(ifmulti(fd, 70, 0), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"ifmulti 0 70 3"});
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(rtcb_of(fd)->rtcb_mcast, nullptr) << "the emptied buffer is freed";
  EXPECT_EQ(close(fd), 0);
}

TEST_F(rtsock_rtmsg_mcast, TheSetStaysAscendingAcrossBuffersOf58) {
  // All units exist up front: an index without an IPv4 family would be refused and never reach the
  // set.
  for (uint32_t i = 1; i <= 130; i++) inet_unit(i);
  int fd = rts(true, 0, 2);
  // Every even index from 2 to 116 fills one buffer; 118 starts the next.
  for (uint32_t i = 116; i >= 2; i -= 2) ASSERT_EQ(ifmulti(fd, i, 1), 0) << i;
  // The 58 inserts came in descending order, each at the front, and still share one buffer.
  ASSERT_EQ(set_of(fd).size(), 1u);
  EXPECT_EQ(set_of(fd)[0].size(), 58u);
  ASSERT_EQ(ifmulti(fd, 118, 1), 0);
  auto s = set_of(fd);
  ASSERT_EQ(s.size(), 2u) << "the 59th index opens a second buffer";
  EXPECT_EQ(s[1], std::vector<uint32_t>{118});
  // An index inside the full first buffer splits it.
  ASSERT_EQ(ifmulti(fd, 3, 1), 0);
  s = set_of(fd);
  // Index 3 belongs between 2 and 4, where the first buffer has no free place; splitting it gives
  // two parts and the buffer with 118 makes three.
  ASSERT_EQ(s.size(), 3u);
  std::vector<uint32_t> all;
  for (auto &b : s) {
    // Only the upper limit is checked, so the case does not depend on where the split falls.
    EXPECT_LE(b.size(), 58u);
    all.insert(all.end(), b.begin(), b.end());
  }
  // 2, 3, 4, 6 and so on up to 118: 59 even indexes and the 3, 60 in all, with one reference each.
  std::vector<uint32_t> want = {2, 3};
  for (uint32_t i = 4; i <= 118; i += 2) want.push_back(i);
  EXPECT_EQ(all, want);
  EXPECT_EQ(refs.size(), want.size());
  // Removing every index of a buffer frees it and leaves the rest in order.
  for (uint32_t i : s[2]) ASSERT_EQ(ifmulti(fd, i, 0), 0);
  EXPECT_EQ(set_of(fd).size(), 2u);
  // Taken before the close, which empties the map; the number of leave calls has to equal it.
  const size_t held = refs.size();
  calls.clear();
  EXPECT_EQ(close(fd), 0);
  EXPECT_TRUE(refs.empty()) << "the close gives back every reference";
  EXPECT_EQ(calls.size(), held) << "and asks the family to leave each unit";
}

TEST_F(rtsock_rtmsg_mcast, RefusedOptionsLeaveTheSetAlone) {
  inet_unit(70);
  (void)h.unit(dev_, 71, 71);
  int v4 = rts(true, 0, 2), v6 = rts(true, 0, 28), other = rts(true, 0, 7);
  ASSERT_EQ(ifmulti(v4, 70, 1), 0);
  calls.clear();
  struct row {
    const char *what;
    int fd;
    uint32_t index;
    uint16_t op;
    int ifmulti_says, ref_says;
    int want;
  } rows[] = {
      {"a family without the operation", v6, 70, 1, 0, 0, -ENOPROTOOPT},
      {"a family without a table", other, 70, 1, 0, 0, -ENOPROTOOPT},
      {"index 0", v4, 0, 1, 0, 0, -EINVAL},
      {"operation 2", v4, 72, 2, 0, 0, -EINVAL},
      {"a unit without the family", v4, 71, 1, 0, 0, -EADDRNOTAVAIL},
      {"an unknown unit", v4, 99, 1, 0, 0, -EADDRNOTAVAIL},
      {"the reference refused", v4, 72, 1, 0, ENOMEM, -ENOMEM},
      {"the family refuses to leave", v4, 70, 0, EBUSY, 0, -EBUSY},
  };
  // Unit 72 has to exist before the rows run. Otherwise the rows for operation 2 and for the
  // refused reference could fail merely because the unit is missing.
  inet_unit(72);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    ifmulti_result = r.ifmulti_says;
    ref_error = r.ref_says;
    EXPECT_EQ(ifmulti(r.fd, r.index, r.op), r.want);
    // Checked after every row: whichever socket was refused, the IPv4 socket still holds unit 70
    // with exactly one reference.
    EXPECT_EQ(set_of(v4), (std::vector<std::vector<uint32_t>>{{70}}));
    EXPECT_EQ(refs, (std::map<uint32_t, int>{{70, 1}}));
  }
  // A family that refuses to join: the reference taken for it is dropped.
  ref_error = 0;
  ifmulti_result = EADDRINUSE;
  // The reference is taken before the family is asked, so a refused join has to hand it back or
  // unit 72 would remain counted.
  EXPECT_EQ(ifmulti(v4, 72, 1), -EADDRINUSE);
  EXPECT_EQ(refs, (std::map<uint32_t, int>{{70, 1}}));
  // A negative answer is a success.
  ifmulti_result = -1;
  EXPECT_EQ(ifmulti(v4, 72, 1), 0);
  EXPECT_EQ(set_of(v4), (std::vector<std::vector<uint32_t>>{{70, 72}}));
  ifmulti_result = 0;
  for (int fd : {v4, v6, other}) EXPECT_EQ(close(fd), 0);
  EXPECT_TRUE(refs.empty());
}

TEST_F(rtsock_rtmsg_mcast, ABackupLeavesPublicUnitsToItsMaster) {
  inet_unit(70);
  iff_t *priv = inet_unit(71);
  priv->iff_ifl->ifl_kflags |= IFLK_PRIVATE;
  int fd = rts(true, 0, 2);
  qrv_cap_p->replica = 1;
  // The request is accepted with 0 although nothing is recorded, so the caller sees no error on a
  // backup.
  ASSERT_EQ(ifmulti(fd, 70, 1), 0);
  ASSERT_EQ(ifmulti(fd, 71, 1), 0);
  EXPECT_EQ(set_of(fd), (std::vector<std::vector<uint32_t>>{{71}})) << "the public unit is not taken";
  EXPECT_EQ(calls, std::vector<std::string>{"ifmulti 0 71 1"});
  EXPECT_EQ(close(fd), 0);
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(calls.back(), "ifmulti 0 71 3");
}

TEST_F(rtsock_rtmsg_mcast, TheCloseAsksEachUnitsOwnTable) {
  inet_unit(70, 5);
  // Table id 0xffff matches none of the test tables; the leave for this unit is expected at table
  // 0.
  inet_unit(71, 0xffff);
  inet_unit(72);
  int fd = rts(true, 0, 2);
  for (uint32_t i : {70, 71, 72}) ASSERT_EQ(ifmulti(fd, i, 1), 0);
  calls.clear();
  EXPECT_EQ(close(fd), 0);
  // The leaves run in ascending index order, and each goes to the unit's table, not to one chosen
  // for the socket.
  EXPECT_EQ(calls, (std::vector<std::string>{"ifmulti 5 70 3", "ifmulti 0 71 3", "ifmulti 0 72 3"}));
  EXPECT_TRUE(refs.empty());
}

TEST_F(rtsock_rtmsg_mcast, AUnitWhoseFamilyWentAwayGivesBackItsUser) {
  iff_t *f = inet_unit(70);
  ifl_t *u = f->iff_ifl;
  int fd = rts(true, 0, 2);
  ASSERT_EQ(ifmulti(fd, 70, 1), 0);
  // The test operation does not keep these counts, so they are set by hand as if one IPv4 join had
  // been made.
  u->ifl_mcast_users[0] = 1;
  u->ifl_mcast_users[1] = 4;
  uint32_t index = 70;
  // Takes only the family out of its table; the unit itself remains. The disable then has no
  // family to call and has to lower the unit's IPv4 count from 1 to 0 itself.
  itable32_remove(iftable[2], &index);
  calls.clear();
  ASSERT_EQ(ifmulti(fd, 70, 0), 0);
  EXPECT_TRUE(calls.empty()) << "no family to ask";
  EXPECT_EQ(u->ifl_mcast_users[0], 0);
  EXPECT_EQ(u->ifl_mcast_users[1], 4) << "the IPv6 count is another's";
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(close(fd), 0);
}

// ---- group messages ----

bytes mgr_req(int op, uint8_t af, uint16_t table, uint32_t nh, uint16_t nbits, bytes bitmap, uint32_t seq = 9) {
  struct mgr_msg g = {};
  g.hdr.version = RTS_MGR_VERSION;
  g.hdr.type = RTM_MGR;
  g.hdr.op = static_cast<uint8_t>(op);
  g.hdr.seqno = seq;
  g.af = af;
  g.table = table;
  g.nh.idx = nh;
  g.nbits = nbits;
  // The bit count is passed separately from the bytes, which lets a case build a contradictory
  // request such as 24 bits in 2 bytes.
  g.bitmap = bitmap.empty() ? nullptr : bitmap.data();
  g.bitmap_len = static_cast<uint32_t>(bitmap.size());
  struct rts_msg msg = {};
  msg.type = RTM_MGR;
  msg.u.mgr_msg = &g;
  bytes out(512);
  // The encoder's return value is the length used, and the 512-byte buffer is cut down to it.
  out.resize(idr_encode_rts_msg_0(&msg, out.data(), 512));
  return out;
}

struct mgr_seen {
  int op;
  uint32_t seq, msglen;
  int af, table;
  uint32_t nh;
  int nbits;
  bytes bitmap;
};

// Each record has to decode, but those that are not group messages are skipped, so an empty result
// means no group answer, not an empty queue.
std::vector<mgr_seen> groups_of(const std::vector<bytes> &recs) {
  std::vector<mgr_seen> out;
  for (const bytes &r : recs) {
    struct rts_msg got = {};
    struct mbuf *mem = nullptr;
    EXPECT_GT(idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem), 0);
    if (got.type == RTM_MGR && got.u.mgr_msg != nullptr) {
      const mgr_msg *g = got.u.mgr_msg;
      out.push_back({g->hdr.op, g->hdr.seqno, g->hdr.msglen, g->af, g->table, g->nh.idx, g->nbits,
                     bytes(g->bitmap, g->bitmap + g->bitmap_len)});
    }
    rtsm_mbuf_free(mem);
  }
  return out;
}

// A group entry: a route of table 5 with a next hop.
struct group_route {
  rnh_t nh = {};
  // The union gives the entry proper alignment plus 16 bytes beyond it for the prefix;
  // initializing room zeroes them all.
  union {
    struct rtentry rt;
    uint8_t room[sizeof(struct rtentry) + 16];
  };
  group_route(uint16_t plen, bytes prefix) : room{} {
    nh.rnh_index = 321;
    // Points into this same object, so a group_route must not be copied or moved: the copy would
    // refer to the old one's next hop.
    rt.rt_nh = &nh;
    rt.rt_plen = plen;
    rt.rt_table_id = 5;
    memcpy(rt.rt_prefix, prefix.data(), prefix.size());
  }
};

TEST_F(rtsock_rtmsg_mcast, GroupRequestsAreCheckedBeforeTheTableHearsThem) {
  int fd = rts();
  struct row {
    const char *what;
    bytes req;
    int want;
  } rows[] = {
      {"family 62", mgr_req(4, 62, 0, 0, 32, {224, 1, 1, 1}), -ENOPROTOOPT},
      {"a missing table", mgr_req(4, 2, 9, 0, 32, {224, 1, 1, 1}), -ENOPROTOOPT},
      {"a table without group operation", mgr_req(4, 28, 0, 0, 32, {224, 1, 1, 1}), -ENOPROTOOPT},
      {"op 6", mgr_req(6, 2, 5, 0, 32, {224, 1, 1, 1}), -EOPNOTSUPP},
      {"op 7", mgr_req(7, 2, 5, 0, 32, {224, 1, 1, 1}), -EOPNOTSUPP},
      {"24 bits in 2 bytes", mgr_req(1, 2, 5, 0, 24, {224, 1}), -EINVAL},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(put_msg(fd, r.req), r.want);
    // An empty log proves that the refusal came from the checks and not from the table's
    // operation.
    EXPECT_TRUE(calls.empty());
  }
  EXPECT_EQ(close(fd), 0);
}

TEST_F(rtsock_rtmsg_mcast, AGroupGetAnswersWithTheEntryAndAChangeOnlyWithItsResult) {
  // The stored group has its low four bits set. With 28 bits valid, the answer has to mask 0x3f
  // down to 0x30.
  group_route g(28, {239, 1, 2, 0x3f});
  group_answer = &g.rt;
  int fd = rts();
  ASSERT_EQ(put_msg(fd, mgr_req(4, 2, 5, 77, 28, {239, 1, 2, 0x30})), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"mgroup 4 28 239.1.2.48"});
  EXPECT_EQ(during.type, RTM_MGR);
  EXPECT_EQ(during.op, 4);
  EXPECT_EQ(during.addi_valid, 1);
  EXPECT_EQ(during.addi0.io_kind, 9u);
  EXPECT_EQ(during.addi0.io_value, 77u) << "the request's next hop as replication entry 0";
  auto got = groups_of(records(fd));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op, 4);
  EXPECT_EQ(got[0].seq, 9u);
  EXPECT_EQ(got[0].msglen, 56u) << "52 and one word of group";
  EXPECT_EQ(got[0].af, 2);
  EXPECT_EQ(got[0].table, 5);
  EXPECT_EQ(got[0].nh, 321u);
  EXPECT_EQ(got[0].nbits, 28);
  EXPECT_EQ(got[0].bitmap, (bytes{239, 1, 2, 0x30})) << "only the group's 28 bits";
  // A change answers with its result alone; a failed get with its errno.
  calls.clear();
  // The operation succeeds and hands out an entry here too, yet operation 1 must not turn it into
  // an answer.
  ASSERT_EQ(put_msg(fd, mgr_req(1, 2, 5, 77, 28, {239, 1, 2, 0x30})), 0);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(groups_of(records(fd)).empty());
  group_answer = nullptr;
  EXPECT_EQ(put_msg(fd, mgr_req(5, 2, 5, 0, 0, {})), -ENOENT);
  // Checked after a failed request, the path on which a pointer could most easily be left behind.
  EXPECT_EQ(rtcb_of(fd)->rtcb_addi, nullptr) << "the request's fields are cleared";
  EXPECT_EQ(rts_current_rtcb(), nullptr);
  EXPECT_EQ(close(fd), 0);
}

// A get whose answer finds no message memory is refused with ENOBUFS: a 0
// with no answer would tell the daemon the get succeeded.
TEST_F(rtsock_rtmsg_mcast, AGroupGetWithoutMessageMemoryIsRefused) {
  group_route g(32, {239, 1, 1, 1});
  group_answer = &g.rt;
  int fd = rts();
  answer_alloc_failures = 1;
  EXPECT_EQ(put_msg(fd, mgr_req(4, 2, 5, 0, 32, {239, 1, 1, 1})), -ENOBUFS);
  answer_alloc_failures = 0;
  // Zero left means that the one planned failure was used up by the answer and cannot disturb the
  // get that follows.
  EXPECT_EQ(rtsm_alloc_failures, 0);
  EXPECT_TRUE(groups_of(records(fd)).empty()) << "nothing half-built was appended";
  ASSERT_EQ(put_msg(fd, mgr_req(4, 2, 5, 0, 32, {239, 1, 1, 1})), 0);
  EXPECT_EQ(groups_of(records(fd)).size(), 1u);
  group_answer = nullptr;
  EXPECT_EQ(close(fd), 0);
}

TEST_F(rtsock_rtmsg_mcast, AnOrdinaryUserReadsGroupsButChangesNone) {
  group_route g(32, {239, 1, 1, 1});
  group_answer = &g.rt;
  int fd = rts(false);
  for (int op : {1, 2, 3}) {
    SCOPED_TRACE(op);
    // The refusal comes before the table is called, although group_answer would have let the
    // operation succeed.
    EXPECT_EQ(put_msg(fd, mgr_req(op, 2, 5, 0, 32, {239, 1, 1, 1})), -EPERM);
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(put_msg(fd, mgr_req(4, 2, 5, 0, 32, {239, 1, 1, 1})), 0);
  EXPECT_EQ(groups_of(records(fd)).size(), 1u);
  EXPECT_EQ(close(fd), 0);
}

}  // namespace

// Declared outside the unnamed namespace: inside it, this would name a separate function local to
// the file, and the one in the other test file would not be linked to it.
void start_route_layer();  // rtsock_rtmsg_listen_test.cc

namespace {

// The IPv4 tables' own operations.
class rtsock_rtmsg_mcast_inet : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    // The family's start sets up the transports' PCB registries for good.
    int64_t pcbs = kmem::blocks(M_PCB);
    // The test tables stay switched off in this fixture, so rt_table_get finds the tables that
    // this call sets up.
    start_route_layer();
    start_.pcbs += kmem::blocks(M_PCB) - pcbs;
    refs.clear();
  }
  iftest::hierarchy h{iftest::started_layer::kept};
};

TEST_F(rtsock_rtmsg_mcast_inet, TheIpv4TablesReadGroupsAndCountMulticastUsers) {
  struct rtb *t = rt_table_get(2, 0);
  ASSERT_NE(t, nullptr);
  // A clone of the group's address that is no group route is not found.
  const uint8_t g[4] = {239, 2, 2, 2};
  // Same address and length as the group used below, but of clone type: get and get-next have to
  // judge the entry by more than its prefix.
  rtentry_t *e = rt_add(t, 32, g, 0, RTT_CLONE, 0, 0, rt_table_perm_nh(t, RNH_RECEIVE), nullptr);
  ASSERT_NE(e, nullptr);
  int fd = rts();
  EXPECT_EQ(put_msg(fd, mgr_req(4, 2, 0, 0, 32, {239, 2, 2, 2})), -ENOENT);
  EXPECT_EQ(put_msg(fd, mgr_req(5, 2, 0, 0, 0, {})), -ENOENT);
  rt_delete(t, e);
  EXPECT_EQ(put_msg(fd, mgr_req(1, 2, 0, 0, 32, {240, 2, 2, 3})), -EADDRNOTAVAIL);
  // The three bytes do match the 24 bits, so the request is well formed and it is the IPv4
  // operation that refuses the length.
  EXPECT_EQ(put_msg(fd, mgr_req(1, 2, 0, 0, 24, {239, 2, 2})), -EINVAL);

  // A daemon's group route, read back by get and get-next, then deleted.
  ASSERT_EQ(put_msg(fd, mgr_req(1, 2, 0, 0, 32, {239, 2, 2, 2})), 0);
  rtentry_t *group = nullptr;
  // Calls the operation directly to get at the entry, whose next-hop index is compared with the
  // answers below. The pointer is not used after the delete.
  ASSERT_EQ(in_mgroup(t, 4, 32, g, &group), 0);
  ASSERT_EQ(put_msg(fd, mgr_req(4, 2, 0, 0, 32, {239, 2, 2, 2})), 0);
  ASSERT_EQ(put_msg(fd, mgr_req(5, 2, 0, 0, 0, {})), 0);
  auto got = groups_of(records(fd));
  // One record from the get and one from the get-next starting at nothing; the add before them
  // left none.
  ASSERT_EQ(got.size(), 2u);
  for (const auto &m : got) {
    EXPECT_EQ(m.nbits, 32);
    EXPECT_EQ(m.bitmap, (bytes{239, 2, 2, 2}));
    EXPECT_EQ(m.nh, group->rt_nh->rnh_index);
  }
  EXPECT_EQ(put_msg(fd, mgr_req(4, 2, 0, 0, 32, {239, 2, 2, 3})), -ENOENT);
  ASSERT_EQ(put_msg(fd, mgr_req(3, 2, 0, 0, 32, {239, 2, 2, 2})), 0);
  EXPECT_EQ(put_msg(fd, mgr_req(4, 2, 0, 0, 32, {239, 2, 2, 2})), -ENOENT);

  ifd_t *d = h.device("ge-0/0/0", 5);
  iff_t *f = h.family(h.unit(d, 0, 70), 2);
  int s1 = rts(true, 0, 2), s2 = rts(true, 0, 2);
  struct rts_ifmulti_opt on = {70, 1, 0};
  for (int s : {s1, s2}) ASSERT_EQ(setopt(s, kRouteIfmulti, &on, sizeof on), 0);
  // The unit counts sockets, one for each that enabled it, and every close takes back its own.
  EXPECT_EQ(f->iff_ifl->ifl_mcast_users[0], 2);
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(s1)}), 0);
  EXPECT_EQ(f->iff_ifl->ifl_mcast_users[0], 1);
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(s2)}), 0);
  EXPECT_EQ(f->iff_ifl->ifl_mcast_users[0], 0);
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
}

}  // namespace
}  // namespace rtst
