// Dumps of net.routetable: which tables, routes and next hops each mask
// selects and in what order, their sequence numbers, size probes, readers
// whose buffer runs out, and the refusals of the node. The IPv4 tables are
// hand-made ones the test's table walk and lookup see; next hops stand in
// the index table.
#include <string>
#include <vector>

#include "idl/nexthop_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_dump.h"
#include "netrtsock/rts_rtbmsg.h"
#include "netrtsock/rts_rtdump.h"
#include "rts_fixture.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

namespace {
// The fixture creates the tables and deletes them. Their order here decides the order of the
// tables in a dump.
std::vector<struct rtb *> g_tables;  // family 2, in walk order
// The interface walk: the devices it finds and the masks each was dumped
// with (the device walker itself has its own tests).
ifd_t g_devs[3];
std::vector<std::pair<ifd_t *, uint64_t>> g_ifd_dumps;
// The number of device dumps that succeed before the next one fails with EIO; -1 means none fails.
// It is global, so a case that sets it has to put it back.
int g_ifd_stop_after = -1;
}

extern "C" {
struct rtb *__real_rt_table_get(int af, uint16_t id);
// Tables the fixture made are found first, and anything else goes to the real lookup. An id such
// as 7 is thus answered by the real code.
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  for (struct rtb *t : g_tables)
    if (af == t->rtb_af && id == t->rtb_id) return t;
  return __real_rt_table_get(af, id);
}
// Null starts the walk and null ends it. In between it steps through the array, so it must be
// given an element of g_devs.
ifd_t *__wrap_ifd_findnext(ifd_t *ifd) {
  if (ifd == nullptr) return &g_devs[0];
  return ifd + 1 < g_devs + 3 ? ifd + 1 : nullptr;
}
// The call is recorded before the failure is decided, so the device that fails is counted too:
// with a limit of 1 the second dump fails and two are on record. The error is also left in the
// context, where the walk can see it.
int __wrap_sysctl_dumpifd(struct rts_dump_ctx *ctx, ifd_t *ifd) {
  g_ifd_dumps.push_back({ifd, ctx->rd_mask});
  if (g_ifd_stop_after >= 0 && static_cast<int>(g_ifd_dumps.size()) > g_ifd_stop_after) ctx->rd_stop = EIO;
  return ctx->rd_stop;
}
// The first non-zero answer of the callback ends the walk and is returned. That is how a reader's
// error gets out of a dump over several tables.
int __wrap_route_table_walk(int af, rt_table_walk_fn fn, void *arg) {
  for (struct rtb *t : g_tables)
    if (t->rtb_af == af)
      if (int r = fn(arg, af, t); r != 0) return r;
  return 0;
}
}

namespace rtst {
namespace {

// What one dumped message says of itself.
struct seen {
  // The message types met here are 1 for a table, 2 for a route and 10 for a next hop.
  uint32_t type;
  uint32_t seq;
  uint32_t id;  // table id, route prefix length or next-hop index
  uint8_t rt_type;
  size_t len;
};

// A reader of the node: each message arrives in one call of the output
// routine, which refuses after `room` messages when set.
struct reader {
  // The output routine receives only the request and works back from it to the reader, so the
  // request must stay embedded in this object.
  struct sysctl_req req = {};
  std::vector<bytes> out;
  std::vector<size_t> probed;
  int room = -1;
  explicit reader(bool probe = false) {
    static char sink;
    // A null old pointer is what marks a size probe. Otherwise the pointer only has to be
    // non-null, since the data arrives through oldfunc and nothing is stored in sink.
    req.oldptr = probe ? nullptr : &sink;
    req.oldfunc = [](struct sysctl_req *r, const void *p, size_t l) -> int {
      auto *self = reinterpret_cast<reader *>(reinterpret_cast<char *>(r) - offsetof(reader, req));
      if (p == nullptr) {
        self->probed.push_back(l);
        return 0;
      }
      // A room of -1 never refuses. A positive one is used up by one for each message, and at 0
      // the next message gets ENOMEM and is not recorded.
      if (self->room == 0) return ENOMEM;
      if (self->room > 0) self->room--;
      self->out.emplace_back(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + l);
      return 0;
    };
  }
  // Takes what follows the node's own name: family, operation and mask, then the arguments of that
  // operation.
  int run(std::vector<int> name) { return sysctl_rtsock(nullptr, name.data(), static_cast<int>(name.size()), &req); }
  std::vector<seen> msgs() const {
    std::vector<seen> v;
    for (const bytes &b : out) {
      struct rts_msg m = {};
      struct mbuf *mem = nullptr;
      EXPECT_GT(idr_decode_rts_msg_0(&m, b.data(), static_cast<uint32_t>(b.size()), rts_idl_alloc, &mem), 0);
      // The sequence number can be read before the type is known, because the header stands first
      // in every kind of message.
      seen s = {m.type, static_cast<const struct rts_hdr *>(m.u.ptr)->seqno, 0, 0, b.size()};
      if (m.type == 1) s.id = m.u.rtb_msg->table;
      // The comma joins both assignments into one statement, so the route type too is set for
      // routes only.
      if (m.type == 2) s.id = m.u.rt_msg->dest.plen, s.rt_type = m.u.rt_msg->rt_f5;
      if (m.type == 10) s.id = m.u.rnh_msg->nh.idx;
      v.push_back(s);
      // The values needed were copied into s, so the memory the decoder took for this message can
      // go.
      rtsm_mbuf_free(mem);
    }
    return v;
  }
};

class rtmsg_dump : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    // The index table is global and survives from case to case, so it is set up once.
    if (rnhtable == nullptr) nhid_init(nhid_reserved_size(4), NHID_PRIVATE_SIZE);
    // Answers a count query with 0, so these tables have no extra infos to add to their messages.
    procs_.rp_tlv_info = [](int op, struct rtb *, void *, int) { return op == RTS_TLV_COUNT_QUERY ? 0 : -1; };
    for (uint16_t id : {0, 3}) {
      auto *t = new rtb{};
      t->rtb_af = 2;
      t->rtb_id = id;
      snprintf(t->rtb_name, sizeof t->rtb_name, "inet.%u", id);
      t->rtb_procs = &procs_;
      // Each table starts with a permanent default route of prefix length 0. It turns up in the
      // dumps below wherever mask 0x80 selects routes.
      EXPECT_EQ(rn_init(t, 0, rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr)), 0);
      g_tables.push_back(t);
    }
    // Present in every case, so a next-hop dump has index 400 in it besides those the case adds.
    mgroup_ = nh(400, RNH_MGROUP);
  }
  void TearDown() override {
    for (struct rtb *t : g_tables) {
      // Routes go first because they refer to next hops, which are freed further down.
      rn_free(t, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
      delete t;
    }
    g_tables.clear();
    for (rnh_t *n : nhs_) {
      // Taken out of the index table before the memory is freed; the table outlives the case and
      // would otherwise keep a stale pointer.
      nhid_remove_idx(n->rnh_index);
      free(n);
    }
    nhs_.clear();
    Rts::TearDown();
  }
  // The request info is what the filter byte of a next-hop dump is compared with.
  rnh_t *nh(nh_idx_t index, uint8_t type = RNH_UNICAST, uint8_t reqinfo = 0) {
    auto *n = static_cast<rnh_t *>(calloc(1, sizeof(struct rnh) + RNH_TAG_LEN));
    n->rnh_type = type;
    n->rnh_req_info = reqinfo;
    n->rnh_index = index;
    EXPECT_EQ(nhid_insert_idx(n, index), 0);
    nhs_.push_back(n);
    return n;
  }
  void route(struct rtb *t, uint32_t key, uint16_t plen, uint8_t type, rnh_t *n = nullptr) {
    // The key is written as a number and stored highest byte first: 0x0a000000 becomes the bytes
    // 10, 0, 0, 0.
    uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
    ASSERT_EQ(rn_add(t, rt_alloc(plen, k, type, 0, 0, n, nullptr)), 0);
  }
  route_procs procs_ = {};
  std::vector<rnh_t *> nhs_;
  rnh_t *mgroup_ = nullptr;
};

TEST_F(rtmsg_dump, NodeRefusals) {
  struct row {
    const char *what;
    std::vector<int> name;
    int error;
  };
  // The rows pin down the shape of a name: three components for tables and interfaces, three or
  // four for routes with the table id last, five for next hops with adder and filter byte.
  const row rows[] = {
      {"two components", {2, RTS_SYSCTL_TABLES}, EINVAL},
      {"routes of family 62", {62, RTS_SYSCTL_ROUTES, 0}, ENOPROTOOPT},
      {"tables of family 0", {0, RTS_SYSCTL_TABLES, 0}, ENOPROTOOPT},
      {"table 65535", {2, RTS_SYSCTL_ROUTES, 0, 65535}, EINVAL},
      {"a missing table", {2, RTS_SYSCTL_ROUTES, 0, 7}, ENOENT},
      {"routes with five components", {2, RTS_SYSCTL_ROUTES, 0, 0, 0}, EINVAL},
      {"tables with a table id", {2, RTS_SYSCTL_TABLES, 0, 0}, EINVAL},
      {"interfaces with an argument", {2, RTS_SYSCTL_IFS, 0, 1}, EINVAL},
      {"next hops without the filter byte", {2, RTS_SYSCTL_NEXTHOPS, 0, 0}, EINVAL},
      {"adder 71", {2, RTS_SYSCTL_NEXTHOPS, 0, 71, 0}, EINVAL},
      {"operation 2", {2, 2, 0}, EOPNOTSUPP},
      {"operation 6 of family 62 is not refused for the family", {62, RTS_SYSCTL_NEXTHOPS, 0, 71, 0}, EINVAL},
  };
  for (const row &c : rows) {
    reader r;
    EXPECT_EQ(r.run(c.name), c.error) << c.what;
    EXPECT_TRUE(r.out.empty()) << c.what;
  }
  reader w;
  int v = 1;
  // A new value makes the request a write. The name itself is a valid one, so the refusal is for
  // the write alone.
  w.req.newptr = &v;
  w.req.newlen = sizeof v;
  EXPECT_EQ(w.run({2, RTS_SYSCTL_TABLES, 0}), EPERM) << "the node is read-only";
  EXPECT_TRUE(w.out.empty());
}

TEST_F(rtmsg_dump, TableMasks) {
  route(g_tables[0], 0x0a000000, 8, RTT_USER);
  route(g_tables[0], 0x0b000000, 8, 9);  // interface destination: another class
  route(g_tables[1], 0x0c000000, 8, RTT_USER);
  // Marked after its route is in, so the table has something to hold back from the dump.
  g_tables[1]->rtb_flags |= RTBF_DELETED;

  reader tables;
  ASSERT_EQ(tables.run({2, RTS_SYSCTL_TABLES, 0}), 0) << "mask 0 is 0x6000";
  auto m = tables.msgs();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].type, 1u);
  EXPECT_EQ(m[0].id, 0u);
  EXPECT_EQ(m[0].seq, 1u);
  EXPECT_EQ(m[1].id, 3u) << "a deleted table is still output";
  EXPECT_EQ(m[1].seq, 2u);

  reader both;
  // 0x2000 asks for tables and 0x80 for one class of routes. Each table is followed by its own
  // routes, and one sequence starting at 1 runs through both kinds. The type 9 route is of another
  // class and is missing.
  ASSERT_EQ(both.run({2, RTS_SYSCTL_TABLES, 0x2080}), 0);
  m = both.msgs();
  ASSERT_EQ(m.size(), 4u);
  const uint32_t types[] = {1, 2, 2, 1};
  for (size_t i = 0; i < m.size(); i++) {
    EXPECT_EQ(m[i].type, types[i]) << i;
    EXPECT_EQ(m[i].seq, i + 1) << i;
  }
  EXPECT_EQ(m[1].rt_type, RTT_PERMANENT) << "the table's default route";
  EXPECT_EQ(m[2].id, 8u);
  EXPECT_EQ(m[2].rt_type, RTT_USER);
  EXPECT_EQ(m[3].id, 3u) << "the deleted table without its routes";

  // Bits outside 0x6f80 are dropped: routes alone.
  reader routes_only;
  // 0x1080 & 0x6f80 leaves 0x80: the default route and the user route of table 0, with no table
  // messages.
  ASSERT_EQ(routes_only.run({2, RTS_SYSCTL_TABLES, 0x1080}), 0);
  EXPECT_EQ(routes_only.msgs().size(), 2u);
}

TEST_F(rtmsg_dump, RouteClasses) {
  struct rtb *t = g_tables[0];
  route(t, 0x0a000000, 8, RTT_USER);
  route(t, 0x0b000000, 24, 9);
  route(t, 0x0b000000, 24, 9, nh(301));  // the same prefix: one chain
  route(t, 0x0c000000, 32, RTT_CLONE);
  // A multicast-group next hop puts a route into class 0x400 whatever its type, so this clone is
  // missing from 0x200.
  route(t, 0xe0000001, 32, RTT_CLONE, mgroup_);
  route(t, 0xe0000002, 32, RTT_USER, mgroup_);
  struct row {
    uint32_t mask;
    std::vector<std::pair<uint32_t, uint8_t>> routes;  // (prefix length, type) in order
  };
  const row rows[] = {
      {0x100, {{24, 9}, {24, 9}}},
      {0x200, {{32, RTT_CLONE}}},
      {0x400, {{32, RTT_CLONE}, {32, RTT_USER}}},
      {0x080, {{0, RTT_PERMANENT}, {8, RTT_USER}}},
      {0, {{0, RTT_PERMANENT}, {8, RTT_USER}, {24, 9}, {24, 9}, {32, RTT_CLONE}, {32, RTT_CLONE}, {32, RTT_USER}}},
  };
  for (const row &c : rows) {
    reader r;
    // With no fourth component the dump covers table 0 only: under mask 0 a single default route
    // appears, although table 3 has one as well.
    ASSERT_EQ(r.run({2, RTS_SYSCTL_ROUTES, static_cast<int>(c.mask)}), 0);
    auto m = r.msgs();
    ASSERT_EQ(m.size(), c.routes.size()) << std::hex << c.mask;
    for (size_t i = 0; i < m.size(); i++) {
      EXPECT_EQ(m[i].type, 2u);
      EXPECT_EQ(m[i].seq, i + 1);
      EXPECT_EQ(m[i].id, c.routes[i].first) << std::hex << c.mask << " " << i;
      EXPECT_EQ(m[i].rt_type, c.routes[i].second) << std::hex << c.mask << " " << i;
    }
  }
  // The table named by its id.
  route(g_tables[1], 0x0d000000, 16, RTT_USER);
  reader other;
  ASSERT_EQ(other.run({2, RTS_SYSCTL_ROUTES, 0x80, 3}), 0);
  auto m = other.msgs();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].id, 16u);
}

TEST_F(rtmsg_dump, NextHopsInIndexOrderFromSequenceZero) {
  // Added out of order on purpose; the dump has to sort by index, with the fixture's 400 last.
  nh(305, RNH_UNICAST, 7);
  nh(302, RNH_UNICAST, 0);
  nh(310, RNH_UNICAST, 7);
  reader all;
  ASSERT_EQ(all.run({2, RTS_SYSCTL_NEXTHOPS, 0, 0, 0}), 0);
  auto m = all.msgs();
  ASSERT_EQ(m.size(), 4u);
  const uint32_t order[] = {302, 305, 310, 400};
  for (size_t i = 0; i < m.size(); i++) {
    EXPECT_EQ(m[i].type, 10u);
    EXPECT_EQ(m[i].id, order[i]);
    EXPECT_EQ(m[i].seq, i) << "next-hop messages carry the count so far";
  }
  reader filtered;
  // Bit 0x1 of the mask turns the filter byte on. Only 305 and 310 carry 7, and the count covers
  // messages sent, so 310 has sequence 1 even though 302 was passed over.
  ASSERT_EQ(filtered.run({2, RTS_SYSCTL_NEXTHOPS, 0x1, 0, 7}), 0);
  m = filtered.msgs();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, 305u);
  EXPECT_EQ(m[1].id, 310u);
  EXPECT_EQ(m[1].seq, 1u);
  reader by_adder;
  ASSERT_EQ(by_adder.run({2, RTS_SYSCTL_NEXTHOPS, 0, 5, 0}), 0);
  EXPECT_TRUE(by_adder.out.empty()) << "no next hop carries adder 5";
}

TEST_F(rtmsg_dump, SizeProbesAndShortBuffers) {
  route(g_tables[0], 0x0a000000, 8, RTT_USER);
  reader full;
  ASSERT_EQ(full.run({2, RTS_SYSCTL_TABLES, 0x2080}), 0);
  ASSERT_EQ(full.out.size(), 5u) << "two tables, their default routes and 10/8";

  // A probe passes each length without data; the counter stays where it
  // was, so every message of the probe is built with the same sequence.
  reader probe(true);
  ASSERT_EQ(probe.run({2, RTS_SYSCTL_TABLES, 0x2080}), 0);
  ASSERT_EQ(probe.probed.size(), 5u);
  // The lengths agree although the sequence numbers differ between the two runs, so a buffer sized
  // by a probe fits the dump.
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(probe.probed[i], full.out[i].size()) << i;
  // The counter cannot be seen through the node, so one table is dumped directly with a context
  // made by hand. For the same reason the test has to free the context's memory itself.
  struct rts_dump_ctx ctx = {};
  ctx.rd_req = &probe.req;
  ctx.rd_family = 2;
  ctx.rd_mask = 0x2080;
  ASSERT_EQ(sysctl_dumprtb(&ctx, 2, g_tables[0]), 0);
  EXPECT_EQ(ctx.rd_counter, 0u);
  sysctl_free_tmem(&ctx);

  // A reader whose buffer holds two messages stops every walk there.
  reader shortbuf;
  // The third message is refused; its ENOMEM must stop the routes as well as the walk over tables
  // and become the node's answer.
  shortbuf.room = 2;
  EXPECT_EQ(shortbuf.run({2, RTS_SYSCTL_TABLES, 0x2080}), ENOMEM);
  EXPECT_EQ(shortbuf.out.size(), 2u);
  // Together with the fixture's 400 this makes two next hops, one more than the reader has room
  // for.
  nh(301);
  reader short_nh;
  short_nh.room = 1;
  EXPECT_EQ(short_nh.run({2, RTS_SYSCTL_NEXTHOPS, 0, 0, 0}), ENOMEM);
  EXPECT_EQ(short_nh.out.size(), 1u);
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

TEST_F(rtmsg_dump, InterfaceWalkCoversEveryDevice) {
  struct row {
    int mask;
    // Mask 0 becomes 0xf. Otherwise only the bits of 0x4003f are kept, so 0x7ffff loses 0x3ffc0 on
    // the way.
    uint64_t used;
  } rows[] = {{0, 0xf}, {0x3f, 0x3f}, {0x7ffff, 0x4003f}};
  for (const row &c : rows) {
    g_ifd_dumps.clear();
    reader r;
    ASSERT_EQ(r.run({0, RTS_SYSCTL_IFS, c.mask}), 0) << "any family";
    ASSERT_EQ(g_ifd_dumps.size(), 3u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(g_ifd_dumps[i].first, &g_devs[i]);
      EXPECT_EQ(g_ifd_dumps[i].second, c.used) << std::hex << c.mask;
    }
  }
  // A reader's error ends the walk and is the node's answer.
  g_ifd_dumps.clear();
  // The first device succeeds and the second fails.
  g_ifd_stop_after = 1;
  reader r;
  EXPECT_EQ(r.run({2, RTS_SYSCTL_IFS, 0}), EIO);
  EXPECT_EQ(g_ifd_dumps.size(), 2u) << "the third device is not walked";
  g_ifd_stop_after = -1;
}

// The node as the sysctl tree serves it: by its name's numbers and the
// dump's components after them.
TEST_F(rtmsg_dump, ThroughTheSysctlTree) {
  // The name {0, 3} asks the sysctl tree to turn a text name into numbers. The answer is written
  // behind it in the same array, which is why the length given is two integers short.
  int oid[CTL_MAXNAME + 4] = {0, 3};
  size_t len = sizeof oid - 2 * sizeof(int);
  const char *name = "net.routetable";
  size_t got = 0;
  ASSERT_EQ(kernel_sysctl(nullptr, oid, 2, oid + 2, &len, name, strlen(name), &got, 0), 0);
  u_int n = static_cast<u_int>(got / sizeof(int));
  ASSERT_GE(n, 2u);
  ASSERT_LE(n, static_cast<u_int>(CTL_MAXNAME));
  // Moves the answer over the request. Going upwards is right for this overlap, as each element is
  // read before it is overwritten.
  for (u_int i = 0; i < n; i++) oid[i] = oid[i + 2];
  // The length the request used comes back in *size.
  auto call = [&](std::vector<int> comps, void *old, size_t *size, const void *nw = nullptr, size_t nwlen = 0) {
    // Room for the longest node name plus four components, the most any call below passes.
    int full[CTL_MAXNAME + 4];
    memcpy(full, oid, n * sizeof(int));
    memcpy(full + n, comps.data(), comps.size() * sizeof(int));
    // A local copy goes in as the buffer length; without a buffer the length pointer is null too,
    // which makes the call a size probe.
    size_t oldlen = *size;
    return kernel_sysctl(nullptr, full, n + static_cast<u_int>(comps.size()), old, old != nullptr ? &oldlen : nullptr,
                         nw, nwlen, size, 0);
  };
  size_t size = 0;
  ASSERT_EQ(call({2, RTS_SYSCTL_TABLES, 0}, nullptr, &size), 0);
  EXPECT_GT(size, 0u) << "two tables' messages";
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(call({2, RTS_SYSCTL_TABLES, 0}, buf.data(), &size), 0);
  struct rts_msg m = {};
  struct mbuf *mem = nullptr;
  // The buffer holds several messages one after another; this decodes the first, which is the
  // first table's.
  EXPECT_GT(idr_decode_rts_msg_0(&m, buf.data(), static_cast<uint32_t>(size), rts_idl_alloc, &mem), 0);
  EXPECT_EQ(m.type, 1u);
  rtsm_mbuf_free(mem);
  int v = 0;
  size = 0;
  EXPECT_EQ(call({2, RTS_SYSCTL_TABLES, 0}, nullptr, &size, &v, sizeof v), EPERM);
  EXPECT_EQ(call({2, RTS_SYSCTL_ROUTES, 0, 65535}, nullptr, &size), EINVAL);
  EXPECT_EQ(call({2, RTS_SYSCTL_ROUTES, 0, 9}, nullptr, &size), ENOENT);
  EXPECT_EQ(call({62, RTS_SYSCTL_TABLES, 0}, nullptr, &size), ENOPROTOOPT);
}

}  // namespace
}  // namespace rtst
