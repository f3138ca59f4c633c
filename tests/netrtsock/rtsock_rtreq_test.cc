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
#include <vector>

#include "idl/ifopt_idl.h"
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
struct iff *rt_table_local_iff(struct rtb *rtb, int) {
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
    rn_free(&table_, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
    for (auto &[i, nh] : g_unit_nh) rnh_free(nh);
    g_unit_nh.clear();
    for (auto &[i, u] : g_units) delete u;
    g_units.clear();
    g_table = nullptr;
    g_local_family = false;
    answers_.reset();
    qrv_cap_p[QRV_CAP_REPLICATED] = 0;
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
  qrv_cap_p[QRV_CAP_REPLICATED] = 1;
  EXPECT_EQ(rts_resolve(rp_, &nh, 17, 24, dst, &out), EINVAL);
  qrv_cap_p[QRV_CAP_REPLICATED] = 0;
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
