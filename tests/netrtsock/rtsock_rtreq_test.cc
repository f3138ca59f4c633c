// Route, route-match, table-binding and resolve requests on routing
// sockets: the checks made before the route layer reads a request, the
// request bracket, add-and-get and get answers, the acknowledgement
// request, route matches, index-set placement and the resolve messages a
// daemon owning a resolve route receives. The route layer works on one
// table of the test's, over a test family that makes one next hop per
// unit.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "idl/ifopt_idl.h"
#include "idl/mgr_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_iflist.h"
#include "net/rt_resolve.h"
#include "netrtsock/rts_rtbmsg.h"
#include "netrtsock/rts_rtmsg.h"
#include "net/if_pointchange.h"
#include "netrtsock/rts_rtreq.h"
#include "rts_fixture.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {
constexpr uint8_t kAf = 2;
constexpr uint16_t kTable = 0;
struct rtb *g_table;
struct unit {
  ifl_t ifl = {};
  iff_t iff = {};
};
std::map<uint32_t, unit *> g_units;
std::map<uint32_t, rnh_t *> g_unit_nh;
uint8_t g_gw_store[16][8];
}  // namespace
extern "C" bool g_local_family;

// The test family: unit n's family makes one unicast next hop, with the
// first gateway it was asked for as its address.
extern "C" {
struct iff *rt_iff_lookup(int af, uint32_t ifl_index) {
  auto it = g_units.find(ifl_index);
  return af == kAf && it != g_units.end() ? &it->second->iff : nullptr;
}
bool rt_iff_has_nhrequest(const struct iff *) { return true; }
int rt_iff_nhrequest(struct iff *iff, struct rtb *, int type, const void *gateway, uint8_t, nh_idx_t index,
                     const uint8_t *, rnh_t **out) {
  uint32_t u = iff->iff_ifl->ifl_index;
  if (auto it = g_unit_nh.find(u); it != g_unit_nh.end()) return *out = it->second, 0;
  rnh_t *nh = rnh_alloc2(sizeof(struct rnh), index, 0);
  if (nh == nullptr) return ENOMEM;
  nh->rnh_type = static_cast<uint8_t>(type);
  nh->rnh_iff = iff;
  nh->rnh_flags = RNHF_RELEASE;
  if (gateway != nullptr) {
    memcpy(g_gw_store[u % 16], gateway, 8);
    nh->rnh_addr = g_gw_store[u % 16];
  }
  rnh_attach(nh);
  g_unit_nh[u] = nh;
  *out = nh;
  return 0;
}
bool rt_iff_nhfree(struct iff *iff, rnh_t *nh) {
  auto it = g_unit_nh.find(iff->iff_ifl->ifl_index);
  if (it == g_unit_nh.end() || it->second != nh) return false;
  g_unit_nh.erase(it);
  rnh_free(nh);
  return true;
}
// The table's local family is unit 3's, once a case gives it one.
bool g_local_family;
struct iff *__wrap_rt_table_local_iff(struct rtb *rtb, int) {
  return g_local_family && rtb == g_table ? &g_units[3]->iff : nullptr;
}
struct rtb *__real_rt_table_get(int af, uint16_t id);
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  if (g_table != nullptr && af == g_table->rtb_af && id == g_table->rtb_id) return g_table;
  return __real_rt_table_get(af, id);
}
}

namespace {

using rtst::bytes;

uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// A decoded route request, as the dispatcher hands it over.
struct request {
  rt_msg m = {};
  uint8_t prefix[8] = {};
  uint8_t gw[8] = {8, kAf, 0, 0, 10, 0, 0, 1};
  sockaddr_idl sa = {};
  request(int op, std::vector<uint8_t> p, uint16_t plen, uint8_t nh_type = RNH_UNICAST) {
    memcpy(prefix, p.data(), p.size());
    m.hdr.version = RTS_RTM_VERSION;
    m.hdr.type = 2;
    m.hdr.op = static_cast<uint8_t>(op);
    m.hdr.seqno = 321;
    m.table = kTable;
    m.af = kAf;
    m.rt_f5 = RTT_USER;
    m.nh_type = nh_type;
    m.dest = {plen, prefix, static_cast<uint32_t>(p.size())};
  }
  request &via(uint32_t unit) {
    m.out.idx = unit;
    sa.addr = reinterpret_cast<sockaddr *>(gw);
    m.gw = &sa;
    m.gw_count = 1;
    return *this;
  }
};

class rtreq : public rtst::Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (rnhtable == nullptr) if_nh_tables_init(nhid_reserved_size(4), 192);
    for (uint32_t i = 1; i <= 3; i++) {
      auto *u = new unit;
      u->ifl.ifl_index = i;
      u->iff.iff_ifl = &u->ifl;
      u->iff.iff_af = kAf;
      g_units[i] = u;
    }
    table_.rtb_af = kAf;
    table_.rtb_id = kTable;
    defrt_ = rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr);
    ASSERT_EQ(rn_init(&table_, 0, defrt_), 0);
    g_table = &table_;
    // The subnet of the gateways the requests name: 10.0.0.0/24 on unit 1.
    rnh_t *nh = nullptr;
    uint8_t sub[8] = {8, kAf, 0, 0, 10, 0, 0, 0};
    ASSERT_EQ(rt_iff_nhrequest(&g_units[1]->iff, &table_, RNH_UNICAST, sub, 0, 0, nullptr, &nh), 0);
    const uint8_t key[3] = {10, 0, 0};
    ASSERT_EQ(rn_add(&table_, rt_alloc(24, key, 7, 1, 0, nh, nullptr)), 0);
    fd_ = rts(true, 0, kAf);
    ASSERT_GE(fd_, 0);
    rp_ = rtcb_of(fd_);
  }
  void TearDown() override {
    if (rp_ != nullptr) rtcb_delete_allroutes(rp_);
    // The table goes as a table does: a route whose record is on the change
    // queue leaves it as a delete first.
    rn_free(&table_, rt_table_free_default, &table_);
    for (auto &[i, nh] : g_unit_nh) rnh_free(nh);
    g_unit_nh.clear();
    for (auto &[i, u] : g_units) delete u;
    g_units.clear();
    g_table = nullptr;
    g_local_family = false;
    answers_.reset();
    qrv_cap_p->replica = 0;
    Rts::TearDown();
  }
  int run(request &q) { return rts_rtmproc(&q.m, &answers_.list, rp_); }
  // The request bracket is closed whatever the outcome.
  void expect_bracket_closed() {
    EXPECT_EQ(rts_current_rtcb(), nullptr);
    EXPECT_EQ(rp_->rtcb_type, 0);
    EXPECT_EQ(rp_->rtcb_op, 0);
    EXPECT_EQ(rp_->rtcb_addi, nullptr);
    EXPECT_EQ(rp_->rtcb_addi_valid, 0);
  }

  struct answers {
    struct mbuf *list = nullptr;
    void reset() {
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
  } answers_;
  rtb table_ = {};
  rtentry_t *defrt_ = nullptr;
  int fd_ = -1;
  struct rtcb *rp_ = nullptr;
};

TEST_F(rtreq, RequestsAreCheckedBeforeTheRouteLayerReadsThem) {
  rnhlist_info members[2] = {};
  uint8_t opaque[15] = {};
  struct row {
    const char *what;
    void (*edit)(request &q, rnhlist_info *members, uint8_t *opaque);
    int want;
  };
  const row rows[] = {
      {"family 0", [](request &q, rnhlist_info *, uint8_t *) { q.m.af = 0; }, ENOPROTOOPT},
      {"family 62", [](request &q, rnhlist_info *, uint8_t *) { q.m.af = 62; }, ENOPROTOOPT},
      {"a missing table", [](request &q, rnhlist_info *, uint8_t *) { q.m.table = 9; }, ENOPROTOOPT},
      {"an owner value on an add", [](request &q, rnhlist_info *, uint8_t *) { q.m.rt_f33 = 5; }, EOPNOTSUPP},
      {"a prefix shorter than its length",
       [](request &q, rnhlist_info *, uint8_t *) { q.m.dest.addr_len = 2; }, EINVAL},
      {"a gateway of length 0", [](request &q, rnhlist_info *, uint8_t *) { q.gw[0] = 0; }, EDESTADDRREQ},
      {"a label shorter than its area",
       [](request &q, rnhlist_info *, uint8_t *o) {
         o[0] = 3;
         q.m.tag = o;
         q.m.tag_len = 15;
       },
       EINVAL},
      {"resolve parameters off a resolve next hop",
       [](request &q, rnhlist_info *, uint8_t *) {
         q.m.info.type = 2;
         q.m.info_len = 4;
       },
       EINVAL},
      {"a resolve route without its parameters",
       [](request &q, rnhlist_info *, uint8_t *) { q.m.nh_type = RNH_RESOLVE; }, EINVAL},
      {"detail kind 1", [](request &q, rnhlist_info *, uint8_t *) { q.m.info.type = 1; }, EINVAL},
      {"no detail with a length", [](request &q, rnhlist_info *, uint8_t *) { q.m.info_len = 4; }, EINVAL},
      {"15 bytes of a 16-byte detail", [](request &q, rnhlist_info *, uint8_t *) {
         q.m.info.type = 12;
         q.m.info_len = 15;
       },
       EINVAL},
      {"a list length beyond its members",
       [](request &q, rnhlist_info *m, uint8_t *) {
         q.m.nh_type = RNH_UNILIST;
         q.m.info.type = 3;
         q.m.info.u.rnh_info_unilist = {m, 2};
         q.m.info_len = 3 * 108;
       },
       EINVAL},
      {"a list on a unicast next hop",
       [](request &q, rnhlist_info *m, uint8_t *) {
         q.m.info.type = 3;
         q.m.info.u.rnh_info_unilist = {m, 2};
         q.m.info_len = 2 * 108;
       },
       EINVAL},
      {"a unit detail with a length", [](request &q, rnhlist_info *, uint8_t *) {
         q.m.info.type = 8;
         q.m.info_len = 4;
       },
       EINVAL},
      {"a unit detail naming a numbered family",
       [](request &q, rnhlist_info *, uint8_t *) { q.m.info.type = 8; }, EINVAL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    request q(RTM_OP_ADD, {10, 1, 2}, 24);
    q.via(1);
    r.edit(q, members, opaque);
    EXPECT_EQ(run(q), r.want);
    EXPECT_EQ(answers_.count(), 0);
    EXPECT_EQ(table_.rtb_counters[RTB_CNT_ROUTES], 2u) << "only the default and the subnet route";
    expect_bracket_closed();
  }
}

TEST_F(rtreq, AddAndGetAnswersOnceWithAGetOfTheNewRoute) {
  request add(RTM_OP_ADDGET, {10, 1, 2}, 24);
  add.via(2);
  ASSERT_EQ(run(add), -1);
  expect_bracket_closed();
  ASSERT_EQ(answers_.count(), 1);
  auto *r = mtod(answers_.list, rt_msg *);
  EXPECT_EQ(r->hdr.op, RTM_OP_GET);
  EXPECT_EQ(r->hdr.seqno, 321u);
  EXPECT_EQ(r->dest.plen, 24);
  EXPECT_EQ(r->out.idx, 1u);  // the next hop of the gateway's subnet
  EXPECT_EQ(r->nh_type, RNH_UNICAST);
  answers_.reset();

  // A plain add answers nothing; a get of the route answers it; an owner
  // value does not stop a get.
  request again(RTM_OP_ADD, {10, 1, 3}, 24);
  ASSERT_EQ(run(again.via(2)), 0);
  EXPECT_EQ(answers_.count(), 0);
  request get(RTM_OP_GET, {10, 1, 3}, 24);
  get.m.rt_f33 = 5;
  ASSERT_EQ(run(get), -1);
  ASSERT_EQ(answers_.count(), 1);
  EXPECT_EQ(mtod(answers_.list, rt_msg *)->hdr.op, RTM_OP_GET);
  answers_.reset();

  request del(RTM_OP_DELETE, {10, 1, 3}, 24);
  EXPECT_EQ(run(del), 0);
  EXPECT_EQ(run(get), ENOENT);
  expect_bracket_closed();
}

// The request as a daemon writes it: encoded, through the dispatcher.
bytes wire(request &q) {
  struct rts_msg msg = {};
  msg.type = 2;
  msg.u.rt_msg = &q.m;
  bytes out(2048);
  out.resize(idr_encode_rts_msg_0(&msg, out.data(), static_cast<uint32_t>(out.size())));
  return out;
}

TEST_F(rtreq, EncodedRequestsTravelTheWholePath) {
  request add(RTM_OP_ADDGET, {10, 8, 0}, 24);
  add.via(1);
  ASSERT_EQ(put_msg(fd_, wire(add)), 0);
  std::vector<bytes> got = records(fd_);
  ASSERT_EQ(got.size(), 1u);
  struct rts_msg reply = {};
  struct mbuf *mem = nullptr;
  ASSERT_GT(idr_decode_rts_msg_0(&reply, got[0].data(), static_cast<uint32_t>(got[0].size()), rts_idl_alloc, &mem), 0);
  ASSERT_EQ(reply.type, 2u);
  EXPECT_EQ(reply.u.rt_msg->hdr.op, RTM_OP_GET);
  EXPECT_EQ(reply.u.rt_msg->dest.plen, 24);
  EXPECT_EQ(reply.u.rt_msg->out.idx, 1u);
  rtsm_mbuf_free(mem);

  // A daemon without the superuser's rights changes nothing but reads.
  int user = rts(false, 0, kAf);
  ASSERT_GE(user, 0);
  request change(RTM_OP_CHANGE, {10, 8, 0}, 24);
  EXPECT_EQ(put_msg(user, wire(change.via(2))), -EPERM);
  request del(RTM_OP_DELETE, {10, 8, 0}, 24);
  EXPECT_EQ(put_msg(user, wire(del)), -EPERM);
  request get(RTM_OP_GET, {10, 8, 0}, 24);
  EXPECT_EQ(put_msg(user, wire(get)), 0);
  EXPECT_EQ(records(user).size(), 1u);
}

// A list route whose members name their gateways: the list layer finds
// each member by its gateway (here through the gateways' subnet on unit 1)
// or by its unit, and a second request for the same members shares the
// list.
TEST_F(rtreq, ListMembersReachTheListLayerWithTheirGateways) {
  uint8_t gw_a[8] = {8, kAf, 0, 0, 10, 0, 0, 5};
  sockaddr_idl sa_a = {};
  sa_a.addr = reinterpret_cast<sockaddr *>(gw_a);
  rnhlist_info members[2] = {};
  for (rnhlist_info &e : members) {
    e.len = 108;
    e.type = RNH_UNICAST;
  }
  members[0].gw = &sa_a;  // no unit: the gateway alone names it
  members[0].gw_count = 1;
  members[1].ifl.idx = 2;
  members[1].weight = 7;
  auto list_route = [&](std::vector<uint8_t> prefix) {
    request q(RTM_OP_ADDGET, prefix, 24, RNH_UNILIST);
    q.m.info.type = 3;
    q.m.info.u.rnh_info_unilist = {members, 2};
    q.m.info_len = 2 * 108;
    return q;
  };
  request first = list_route({10, 20, 0});
  ASSERT_EQ(run(first), -1);
  ASSERT_EQ(answers_.count(), 1);
  auto *r = mtod(answers_.list, rt_msg *);
  EXPECT_EQ(r->nh_type, RNH_UNILIST);
  ASSERT_EQ(r->info.type, 3u);
  ASSERT_EQ(r->info.u.rnh_info_unilist.members_count, 2u);
  EXPECT_EQ(r->info.u.rnh_info_unilist.members[0].ifl.idx, 1u) << "the gateway's subnet is on unit 1";
  EXPECT_EQ(r->info.u.rnh_info_unilist.members[1].ifl.idx, 2u);
  EXPECT_EQ(r->info.u.rnh_info_unilist.members[1].weight, 7u);
  const uint32_t list_index = r->nh.idx;
  answers_.reset();
  expect_bracket_closed();

  request second = list_route({10, 21, 0});
  ASSERT_EQ(run(second), -1);
  EXPECT_EQ(mtod(answers_.list, rt_msg *)->nh.idx, list_index) << "the same members share one list";
  answers_.reset();

  // A length that cuts an entry is refused before the list layer walks it.
  request cut = list_route({10, 22, 0});
  cut.m.info_len = 2 * 108 - 4;
  EXPECT_EQ(run(cut), EINVAL);
}

// Any record encoded as a daemon writes it.
bytes wire_of(uint32_t type, void *rec) {
  struct rts_msg msg = {};
  msg.type = type;
  msg.u.rts_base = static_cast<struct rts_base *>(rec);
  bytes out(2048);
  out.resize(idr_encode_rts_msg_0(&msg, out.data(), static_cast<uint32_t>(out.size())));
  return out;
}

// A daemon without the superuser's rights changes no route, table, next
// hop, composite next hop, group or table binding; its gets pass that
// check (and a route get is answered).
TEST_F(rtreq, AnOrdinaryDaemonChangesNothingButReads) {
  request add(RTM_OP_ADD, {10, 9, 0}, 24);
  ASSERT_EQ(put_msg(fd_, wire(add.via(1))), 0);
  int user = rts(false, 0, kAf);
  ASSERT_GE(user, 0);
  uint8_t bitmap[4] = {1, 0, 0, 0};
  for (int op : {RTM_OP_ADD, RTM_OP_CHANGE, RTM_OP_DELETE, RTM_OP_ADDGET, RTM_OP_CHANGEGET, RTM_OP_GET}) {
    SCOPED_TRACE("op " + std::to_string(op));
    const bool change = op != RTM_OP_GET;
    const uint8_t o = static_cast<uint8_t>(op);
    request r(op, {10, 9, 0}, 24);
    if (op != RTM_OP_DELETE && op != RTM_OP_GET) r.via(2);
    rtb_msg t = {};
    t.hdr = {0, 96, 1, o, 0, 0, 5, 0, 0, 0, nullptr, 0};
    t.af = kAf;
    t.table = kTable;
    rnh_msg n = {};
    n.hdr = {0, 104, 10, o, 0, 0, 5, 0, 0, 0, nullptr, 0};
    n.af = kAf;
    n.type = RNH_UNICAST;
    n.nh.idx = g_unit_nh.begin()->second->rnh_index;
    mgr_msg g = {};
    g.hdr = {0, 97, 13, o, 0, 0, 5, 0, 0, 0, nullptr, 0};
    g.af = kAf;
    g.nbits = 32;
    g.bitmap = bitmap;
    g.bitmap_len = sizeof bitmap;
    rnhc_msg c = {};
    c.hdr = {0, 96, 83, o, 0, 0, 5, 0, 0, 0, nullptr, 0};
    c.af = kAf;
    c.nh.idx = n.nh.idx;
    bytes binding = rtst::legacy(30, op, 36, 96);
    const struct {
      const char *what;
      bytes msg;
    } rows[] = {
        {"route", wire(r)},        {"table", wire_of(1, &t)},      {"next hop", wire_of(10, &n)},
        {"group", wire_of(13, &g)}, {"composite", wire_of(83, &c)}, {"binding", binding},
    };
    for (const auto &row : rows) {
      SCOPED_TRACE(row.what);
      ASSERT_FALSE(row.msg.empty());
      const int got = put_msg(user, row.msg);
      if (change)
        EXPECT_EQ(got, -EPERM);
      else
        EXPECT_NE(got, -EPERM);
    }
    if (!change) EXPECT_GE(records(user).size(), 1u) << "the route get is answered";
  }
  EXPECT_EQ(table_.rtb_counters[RTB_CNT_ROUTES], 3u) << "the default, the subnet and the daemon's route";
}

TEST_F(rtreq, AnAcknowledgementRequestNeedsAFreeEntry) {
  request add(RTM_OP_ADD, {10, 4, 0}, 24);
  add.via(1);
  add.m.hdr.flags = RTM_F_ACKREQ;  // the process has no acknowledgement memory
  EXPECT_EQ(run(add), ENOENT);
  EXPECT_EQ(table_.rtb_counters[RTB_CNT_ROUTES], 2u);
  expect_bracket_closed();
  EXPECT_EQ(rp_->rtcb_ackreq, 0);
}

TEST_F(rtreq, RouteMatchesAskTheTablesMatchOperation) {
  request add(RTM_OP_ADD, {10, 5, 0}, 16);
  ASSERT_EQ(run(add.via(1)), 0);
  uint8_t key[4] = {10, 5, 7, 7};
  rtm_msg m = {};
  m.hdr.type = 12;
  m.hdr.op = RTM_OP_GET;
  m.hdr.seqno = 9;
  m.table = kTable;
  m.af = kAf;
  m.mode = RNM_USABLE;
  m.dest = {32, key, 4};
  struct row {
    const char *what;
    uint8_t op, mode, af;
    int want;
  };
  const row rows[] = {
      {"get-next", RTM_OP_GETNEXT, RNM_USABLE, kAf, EOPNOTSUPP},
      {"match kind 6", RTM_OP_GET, 6, kAf, EOPNOTSUPP},
      {"family 0", RTM_OP_GET, RNM_USABLE, 0, ENOPROTOOPT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rtm_msg q = m;
    q.hdr.op = r.op;
    q.mode = r.mode;
    q.af = r.af;
    EXPECT_EQ(rts_rtmmproc(&q, &answers_.list, rp_), r.want);
    EXPECT_EQ(answers_.count(), 0);
  }
  ASSERT_EQ(rts_rtmmproc(&m, &answers_.list, rp_), -1);
  ASSERT_EQ(answers_.count(), 1);
  auto *r = mtod(answers_.list, rt_msg *);
  EXPECT_EQ(r->hdr.op, RTM_OP_GET);
  EXPECT_EQ(r->hdr.seqno, 9u);
  EXPECT_EQ(r->dest.plen, 16);
  answers_.reset();
  uint8_t other[4] = {11, 0, 0, 1};
  m.dest.addr = other;
  m.mode = RNM_IFROUTE;  // the default route is no interface route
  EXPECT_EQ(rts_rtmmproc(&m, &answers_.list, rp_), ENOENT);
}

TEST(rtreq_repset, EntriesGoToTheSlotTheirIdNames) {
  iftlv_type_id_idx_idl in[] = {{2, 5, 50}, {0, 0, 0}, {2, 1, 10}, {2, 41, 410}, {2, 42, 420}, {2, 3, 30}};
  rts_msg_info info = {};
  info.type = RTS_INFO_REPSET;
  info.u.iftlv_type_id_idx_seq = {in, 6};
  iftlv_type_id_idx_idl slots[42] = {};
  if_fill_obj_array_idl(slots, sizeof slots, &info);
  EXPECT_EQ(slots[5].idx, 50u);
  EXPECT_EQ(slots[1].idx, 10u);
  EXPECT_EQ(slots[41].idx, 410u);
  EXPECT_EQ(slots[0].idx, 0u) << "an empty entry takes no slot";
  EXPECT_EQ(slots[3].idx, 0u) << "copying stops at the first id beyond the array";
}

TEST_F(rtreq, AResolveRequestCarriesThePrefixItWaitsFor) {
  rnh_t nh = {};
  nh.rnh_type = RNH_RESOLVE;
  nh.rnh_index = 4321;
  const uint8_t dst[4] = {192, 168, 7, 0xff};
  struct row {
    uint16_t plen;
    uint32_t len;
    std::vector<uint8_t> prefix;
  };
  const row rows[] = {
      {24, 44, {192, 168, 7, 0}},
      {0, 40, {}},
      {28, 44, {192, 168, 7, 0xf0}},
      {32, 44, {192, 168, 7, 0xff}},
  };
  uint32_t seq = rp_->rtcb_seq;
  for (const row &r : rows) {
    SCOPED_TRACE(r.plen);
    rtentry_t *none = reinterpret_cast<rtentry_t *>(&nh);
    ASSERT_EQ(rts_resolve(rp_, &nh, 17, r.plen, dst, &none), 0);
    EXPECT_EQ(none, nullptr);
    std::vector<bytes> got = records(fd_);
    ASSERT_EQ(got.size(), 1u);
    const bytes &b = got[0];
    ASSERT_EQ(b.size(), r.len);
    EXPECT_EQ(rd32(&b[0]), 0u);
    EXPECT_EQ(b[4], 97);
    EXPECT_EQ(b[5], 11);
    EXPECT_EQ(b[6], 1);
    EXPECT_EQ(rd32(&b[8]), r.len);
    EXPECT_EQ(rd32(&b[12]), ++seq);
    EXPECT_EQ(rd32(&b[16]), 1u);
    EXPECT_EQ(rd16(&b[20]), 40);
    EXPECT_EQ(b[24], kAf);
    EXPECT_EQ(rd32(&b[28]), 4321u);
    EXPECT_EQ(rd32(&b[32]), 17u);
    EXPECT_EQ(rd16(&b[38]), r.plen);
    EXPECT_EQ(bytes(b.begin() + 40, b.end()), r.prefix);
  }
  // A backup engine, or a route without owner, tells no daemon.
  rtentry_t *out = nullptr;
  EXPECT_EQ(rts_resolve(nullptr, &nh, 17, 24, dst, &out), EINVAL);
  qrv_cap_p->replica = 1;
  EXPECT_EQ(rts_resolve(rp_, &nh, 17, 24, dst, &out), EINVAL);
  qrv_cap_p->replica = 0;
  EXPECT_TRUE(records(fd_).empty());
}

TEST_F(rtreq, AResolveRouteIsOwnedByItsSocketUntilItGoes) {
  request add(RTM_OP_ADD, {10, 6, 0}, 24, RNH_RESOLVE);
  add.m.info.type = 2;
  add.m.info_len = 4;
  add.m.info.u.rtr_parameters = {32, 4, 10};
  // Resolve routes need the table's local family.
  EXPECT_EQ(run(add), ENOPROTOOPT);
  EXPECT_EQ(rp_->rtcb_routes, nullptr);
  // A socket of another family may not own one.
  g_local_family = true;
  int other = rts(true, 0, 28);
  ASSERT_GE(other, 0);
  EXPECT_EQ(rts_rtmproc(&add.m, &answers_.list, rtcb_of(other)), EPROTOTYPE);
  EXPECT_EQ(rtcb_of(other)->rtcb_routes, nullptr);

  ASSERT_EQ(run(add), 0);
  expect_bracket_closed();
  ASSERT_NE(rp_->rtcb_routes, nullptr);
  rtentry_t *rt = rp_->rtcb_routes->rrn_route;
  ASSERT_NE(rt, nullptr);
  ASSERT_NE(rt->rt_nh, nullptr);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_RESOLVE);
  EXPECT_EQ(rt->rt_nh->rnh_rt, rt) << "the next hop knows the route it resolves for";
  // A packet to a host under it reaches the owner.
  auto *r = reinterpret_cast<struct rnh_resolve *>(rt->rt_nh);
  const uint8_t host[4] = {10, 6, 0, 9};
  rtentry_t *found = nullptr;
  ASSERT_EQ(r->rnhr_callback(r->rnhr_arg, rt->rt_nh, 2, 32, host, &found), 0);
  std::vector<bytes> got = records(fd_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(rd32(&got[0][28]), rt->rt_nh->rnh_index);
  EXPECT_EQ(got[0][43], 9);
  // Deleting the route ends the claim.
  request del(RTM_OP_DELETE, {10, 6, 0}, 24);
  EXPECT_EQ(run(del), 0);
  EXPECT_EQ(rp_->rtcb_routes, nullptr);
}

TEST_F(rtreq, AReversePathNextHopNeedsTheTablesLocalFamily) {
  request add(RTM_OP_ADD, {10, 7, 0}, 24);
  add.via(1);
  add.m.iflist_nh.idx = 900;
  EXPECT_EQ(run(add), ENOENT);
  EXPECT_EQ(table_.rtb_counters[RTB_CNT_ROUTES], 2u);
  expect_bracket_closed();
  // A get names no list and is served.
  request get(RTM_OP_GET, {10, 0, 0}, 24);
  get.m.rt_f5 = 7;
  get.m.rt_f15 = 1;
  get.m.iflist_nh.idx = 900;
  EXPECT_EQ(run(get), -1);
}

TEST_F(rtreq, BindingRequestsAreSizedAndCheckedBeforeTheTableLayer) {
  struct row {
    const char *what;
    int version;
    uint32_t len;
    uint16_t fixlen;
    int op;
    uint8_t af;
    int want;
  };
  const row rows[] = {
      {"version 96, 100 bytes", 96, 100, 168, RTM_OP_GET, kAf, EMSGSIZE},
      {"version 95, record size 20", 95, 200, 20, RTM_OP_GET, kAf, EINVAL},
      {"version 96, record size 100", 96, 200, 100, RTM_OP_GET, kAf, EINVAL},
      {"record size beyond the length", 95, 100, 120, RTM_OP_GET, kAf, EMSGSIZE},
      {"add-and-get", 96, 168, 168, RTM_OP_ADDGET, kAf, EOPNOTSUPP},
      {"family 62", 96, 168, 168, RTM_OP_GET, 62, ENOPROTOOPT},
      {"an unbound unit", 96, 168, 168, RTM_OP_GET, kAf, ENOENT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    bytes b = rtst::legacy(30, r.op, r.len, r.version);
    memcpy(&b[20], &r.fixlen, 2);
    uint32_t unit = 3;
    memcpy(&b[24], &unit, 4);
    b[30] = r.af;
    EXPECT_EQ(put_msg(fd_, b), -r.want);
    EXPECT_TRUE(records(fd_).empty());
  }
}

TEST_F(rtreq, TableRequestsPassTheTableLayersErrorOn) {
  rtb_msg m = {};
  m.hdr.type = 1;
  m.hdr.op = RTM_OP_GET;
  m.hdr.seqno = 44;
  m.table = 0xffff;  // by name
  m.af = kAf;
  const char missing[] = "no-such-table";
  m.name = reinterpret_cast<uint8_t *>(const_cast<char *>(missing));
  m.name_len = sizeof missing;
  // No table operations are registered for the family in this binary.
  EXPECT_EQ(rts_rtbmproc(&m, &answers_.list, rp_), EPROTONOSUPPORT);
  EXPECT_EQ(answers_.count(), 0);
  expect_bracket_closed();
}

}  // namespace

// ---------------------------------------------------------------------------
// Replication under a seeded stream of requests: two daemons change routes
// through their sockets while sixteen asynchronous readers follow the
// change queue. After every batch the table must hold exactly what the
// model says, and every reader's picture (built only from what it read)
// must be the table's.

#include <algorithm>
#include <random>

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_rt.h"

namespace {

constexpr uint64_t kRouteKinds = (1ull << 6) | (1ull << 7) | (1ull << 13);
constexpr unsigned kPool = 24;      // prefixes 10.100.p.0/24
constexpr unsigned kReaders = 16;

// Prefix p -> the next-hop index its route uses.
using picture = std::map<unsigned, uint32_t>;

class rtreq_sequence : public rtreq {
 protected:
  void SetUp() override {
    rtreq::SetUp();
    rtst::route_clients_init();
    daemon_[0] = fd_;
    daemon_[1] = rts(true, 4242, kAf);
    ASSERT_GE(daemon_[1], 0);
    // Every unit's next hop exists before a sequence starts.
    for (uint32_t u = 1; u <= 3; u++) {
      rnh_t *nh = nullptr;
      ASSERT_EQ(rt_iff_nhrequest(&g_units[u]->iff, &table_, RNH_UNICAST, nullptr, 0, 0, nullptr, &nh), 0);
    }
  }
  void TearDown() override {
    // Every route of the pool goes through a daemon, so its record leaves
    // the chain the way a daemon's delete takes it.
    for (unsigned p = 0; p < kPool; p++) {
      request del(RTM_OP_DELETE, {10, 100, static_cast<uint8_t>(p)}, 24);
      (void)put_msg(daemon_[0], wire(del));
    }
    rtreq::TearDown();
  }
  int reader() {
    int fd = rts();
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kRouteKinds), 0);
    EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    return fd;
  }
  // At most `limit` records of a socket (0: all there are).
  std::vector<bytes> take(int fd, size_t limit = 0) {
    std::vector<bytes> out;
    while (limit == 0 || out.size() < limit) {
      int n = sc(sys_recvfrom, {static_cast<uint32_t>(fd), ua(rtst::kRecvBuf), 0x8000, MSG_DONTWAIT, 0, 0});
      if (n < 0) break;
      out.emplace_back(mem(rtst::kRecvBuf), mem(rtst::kRecvBuf) + n);
    }
    return out;
  }
  // Applies the route messages of the pool to a reader's picture; keeps
  // the operations each prefix's messages carried.
  static void apply(picture *pic, const std::vector<bytes> &recs,
                    std::map<unsigned, std::vector<int>> *per_prefix = nullptr) {
    for (const bytes &r : recs) {
      struct rts_msg got = {};
      struct mbuf *mem = nullptr;
      ASSERT_GT(idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem), 0);
      const rt_msg *m = got.type == 2 ? got.u.rt_msg : nullptr;
      if (m != nullptr && m->dest.plen == 24 && m->dest.addr_len >= 3 && m->dest.addr[0] == 10 &&
          m->dest.addr[1] == 100) {
        unsigned p = m->dest.addr[2];
        if (per_prefix != nullptr) (*per_prefix)[p].push_back(m->hdr.op);
        if (m->hdr.op == RTM_OP_DELETE)
          pic->erase(p);
        else
          (*pic)[p] = m->nh.idx;
      }
      rtsm_mbuf_free(mem);
    }
  }
  // What the table holds for the pool.
  picture kernel() {
    picture k;
    for (unsigned p = 0; p < kPool; p++) {
      const uint8_t key[3] = {10, 100, static_cast<uint8_t>(p)};
      rtentry_t *rt = table_.rtb_ops->rn_match(&table_, RNM_HEAD, 24, key, 0);
      if (rt != nullptr && rt->rt_plen == 24 && rt->rt_nh != nullptr) k[p] = rt->rt_nh->rnh_index;
    }
    return k;
  }
  // One valid request of a daemon against the model (prefix -> unit).
  void step(std::mt19937 &rng, std::map<unsigned, uint32_t> *model) {
    const unsigned p = rng() % kPool;
    const int who = static_cast<int>(rng() % 2);
    const uint32_t unit = 1 + rng() % 3;
    std::vector<uint8_t> key = {10, 100, static_cast<uint8_t>(p)};
    auto it = model->find(p);
    if (it == model->end()) {
      request add(RTM_OP_ADD, key, 24);
      add.m.out.idx = unit;
      ASSERT_EQ(put_msg(daemon_[who], wire(add)), 0) << "add of " << p;
      (*model)[p] = unit;
    } else if (rng() % 3 == 0) {
      request del(RTM_OP_DELETE, key, 24);
      ASSERT_EQ(put_msg(daemon_[who], wire(del)), 0) << "delete of " << p;
      model->erase(it);
    } else {
      request change(RTM_OP_CHANGE, key, 24);
      change.m.out.idx = unit;
      ASSERT_EQ(put_msg(daemon_[who], wire(change)), 0) << "change of " << p;
      it->second = unit;
    }
  }
  // The model in next-hop indexes: each unit's family gives one next hop
  // (the sequence's routes name units, no gateways).
  picture expected(const std::map<unsigned, uint32_t> &model) {
    picture e;
    for (auto [p, unit] : model) e[p] = g_unit_nh.at(unit)->rnh_index;
    return e;
  }

  int daemon_[2] = {-1, -1};
};

TEST_F(rtreq_sequence, SixteenReadersFollowTwoDaemonsRequests) {
  std::vector<int> readers;
  std::vector<picture> pics(kReaders);
  for (unsigned i = 0; i < kReaders; i++) {
    readers.push_back(reader());
    (void)take(readers.back());
  }
  std::mt19937 rng(5701);
  std::map<unsigned, uint32_t> model;
  for (int batch = 0; batch < 30; batch++) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const int size = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < size; i++) ASSERT_NO_FATAL_FAILURE(step(rng, &model));
    const picture k = kernel();
    ASSERT_EQ(k, expected(model)) << "the table follows the requests";
    for (unsigned r = 0; r < kReaders; r++) {
      // Readers read at their own pace: some only every other batch.
      if (r % 4 == 3 && batch % 2 == 0 && batch != 29) continue;
      ASSERT_NO_FATAL_FAILURE(apply(&pics[r], take(readers[r])));
      EXPECT_EQ(pics[r], k) << "reader " << r;
    }
  }
  EXPECT_FALSE(model.empty());
}

// Socket filters name the fields of real routes: a reader filtered on the
// prefix length hears only those routes, one filtered on the prefix only
// that route, one filtered on the device its routes leave by (through the
// next hop's family and unit) only the routes over that device, and a
// daemon whose own filter refuses a route cannot add it.
TEST_F(rtreq_sequence, SocketFiltersReadTheRoutesOwnFields) {
  // The units' devices, for as long as the case runs.
  struct devices {
    ifd_t d[4] = {};
    devices() {
      for (uint32_t u = 1; u <= 3; u++) {
        d[u].ifd_index = static_cast<uint16_t>(100 + u);
        g_units[u]->ifl.ifl_dev = &d[u];
      }
    }
    ~devices() {
      for (uint32_t u = 1; u <= 3; u++) g_units[u]->ifl.ifl_dev = nullptr;
    }
  } devs;
  auto device_is = [](uint32_t index) {
    rtst::prog_builder b;
    b.strct();
    for (const char *f : {"rt_nh", "rnh_iff", "iff_ifl", "ifl_dev", "ifd_index"}) {
      b.field(f);
      b.op(RTSF_OP_FETCH);
    }
    b.integer(index);
    b.op(RTSF_OP_EQ);
    return b.done();
  };
  auto plen_is = [](uint32_t plen) {
    rtst::prog_builder b;
    b.strct();
    b.field("rt_plen");
    b.op(RTSF_OP_FETCH);
    b.integer(plen);
    b.op(RTSF_OP_EQ);
    return b.done();
  };
  auto prefix_is = [](uint32_t addr) {
    rtst::prog_builder b;
    b.strct();
    b.field("rt_prefix");
    b.op(RTSF_OP_FETCH);
    b.entry(RTSF_ADDR4, &addr, 4);
    b.op(RTSF_OP_IPV4_EQ, 1);
    return b.done();
  };
  auto install = [&](int fd, const bytes &prog, uint32_t at) {
    put(at, prog.data(), prog.size());
    uint32_t a[55] = {};
    const uint64_t routes = 1ull << 7;
    memcpy(&a[0], &routes, 8);
    memcpy(&a[2], &routes, 8);
    a[6 + 7] = ua(at);
    return setopt(fd, 10, a, 220);
  };
  int by_len = reader(), by_prefix = reader();
  ASSERT_EQ(install(by_len, plen_is(24), rtst::kProgBuf), 0);
  uint32_t want;
  const uint8_t key[4] = {10, 100, 3, 0};
  memcpy(&want, key, 4);
  ASSERT_EQ(install(by_prefix, prefix_is(want), rtst::kProgBuf + 0x800), 0);
  int by_device = reader();
  ASSERT_EQ(install(by_device, device_is(102), rtst::kProgBuf + 0x1800), 0);
  (void)take(by_len);
  (void)take(by_prefix);
  (void)take(by_device);
  for (auto [third, plen, unit] : {std::tuple<uint8_t, uint16_t, uint32_t>{3, 24, 1}, {4, 24, 1}, {5, 16, 1},
                                   {6, 24, 2}}) {
    request add(RTM_OP_ADD, {10, 100, third}, plen);
    add.m.out.idx = unit;
    ASSERT_EQ(put_msg(daemon_[0], wire(add)), 0);
  }
  picture len_pic, prefix_pic, device_pic;
  ASSERT_NO_FATAL_FAILURE(apply(&len_pic, take(by_len)));
  ASSERT_NO_FATAL_FAILURE(apply(&prefix_pic, take(by_prefix)));
  ASSERT_NO_FATAL_FAILURE(apply(&device_pic, take(by_device)));
  EXPECT_EQ(len_pic.size(), 3u) << "the /24 routes, not the /16";
  EXPECT_EQ(prefix_pic.size(), 1u);
  EXPECT_EQ(prefix_pic.count(3), 1u);
  EXPECT_EQ(device_pic.size(), 1u) << "only the route over unit 2's device";
  EXPECT_EQ(device_pic.count(6), 1u);

  // The daemon's own socket filter refuses a /16 of its own.
  ASSERT_EQ(install(daemon_[1], plen_is(24), rtst::kProgBuf + 0x1000), 0);
  request mine(RTM_OP_ADD, {10, 101, 0}, 16);
  mine.m.out.idx = 1;
  EXPECT_EQ(put_msg(daemon_[1], wire(mine)), -EPERM);
  request over(RTM_OP_ADD, {10, 100, 0}, 16);  // over the /16 the other daemon made
  over.m.out.idx = 2;
  EXPECT_EQ(put_msg(daemon_[1], wire(over)), -ENOENT) << "a refused replacement is a route it cannot see";
  request fine(RTM_OP_ADD, {10, 100, 7}, 24);
  fine.m.out.idx = 1;
  EXPECT_EQ(put_msg(daemon_[1], wire(fine)), 0);
  request del(RTM_OP_DELETE, {10, 100, 5}, 16);
  EXPECT_EQ(put_msg(daemon_[0], wire(del)), 0);
}

TEST_F(rtreq_sequence, APausedReaderGetsEveryRouteOnceInItsFinalState) {
  int fd = reader();
  (void)take(fd);
  std::mt19937 rng(5702);
  std::map<unsigned, uint32_t> model;
  for (int i = 0; i < 40; i++) ASSERT_NO_FATAL_FAILURE(step(rng, &model));
  // It reads part of what waits, then pauses while both daemons go on.
  picture pic;
  std::vector<bytes> part = take(fd, 6);
  ASSERT_EQ(part.size(), 6u);
  ASSERT_NO_FATAL_FAILURE(apply(&pic, part));
  for (int i = 0; i < 60; i++) ASSERT_NO_FATAL_FAILURE(step(rng, &model));
  std::map<unsigned, std::vector<int>> per_prefix;
  ASSERT_NO_FATAL_FAILURE(apply(&pic, take(fd), &per_prefix));
  EXPECT_EQ(pic, kernel());
  EXPECT_EQ(pic, expected(model));
  // Each route once: a prefix whose route was deleted and added again
  // shows the old route's delete before the new route, never a route's
  // intermediate states.
  for (const auto &[p, ops] : per_prefix) {
    SCOPED_TRACE("prefix " + std::to_string(p));
    const auto live = std::count_if(ops.begin(), ops.end(), [](int op) { return op != RTM_OP_DELETE; });
    EXPECT_LE(live, 1);
    if (live == 1) EXPECT_NE(ops.back(), RTM_OP_DELETE) << "the live route comes after the deletes";
    EXPECT_LE(ops.size() - static_cast<size_t>(live), 2u);
  }
  EXPECT_GT(per_prefix.size(), 6u);
}

}  // namespace
