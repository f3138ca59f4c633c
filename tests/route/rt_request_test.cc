// Route requests over a small test family and one IPv4 table: the errors of
// each op, route type and next-hop type; the replication slots a request
// carries; adds, changes, privacy flips and deletes with the reports they
// make; decoupled next hops, opaque data and the resolve tie; route
// statistics; and the redirect counters. Every case ends by deleting what it
// made; the fixture then checks that no next hop, route or route data is
// left.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "net/rt_resolve.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "idl/route_idl.h"
#include "idl/sockaddr_idl.h"
#include "sys/errno.h"
#include "sys/malloc.h"

// The test family: one IPv4 family per unit index. Its next-hop request
// makes (or finds) the unit's next hop of the asked type, with the gateway as
// its address; its release frees it.
namespace {
struct unit {
  ifl_t *ifl;
  iff_t *iff;
};
std::map<uint32_t, unit> g_units;
// Holds one next hop for each unit and type, so requests that agree in both share it. An entry
// leaves in rt_iff_nhfree, which lets a case see by its absence that the release was reached.
std::map<std::pair<uint32_t, int>, rnh_t *> g_unit_nh;  // (unit, type) -> next hop
std::vector<rt_addi_obj> g_addi_seen;
std::vector<std::string> g_reports;  // "op:plen:type" of every route report
struct tie {
  rnh_t *nh;
  nh_idx_t index;
};
std::vector<tie> g_ties;
int g_iff_rtrequests;
int g_stats_calls;
struct rtb *g_table;
// The next hops' addresses point in here, because the caller's gateway may be gone once the
// request ends. The slot goes by unit alone, so two next-hop types made for one unit with gateways
// share it and the later one overwrites the address.
uint8_t g_gw_store[64][8];
}  // namespace

extern "C" {
struct iff *rt_iff_lookup(int af, uint32_t ifl_index) {
  auto it = g_units.find(ifl_index);
  if (af != 2 || it == g_units.end()) return nullptr;
  return it->second.iff;
}
bool rt_iff_has_nhrequest(const struct iff *) { return true; }
// Takes no reference on the next hop, whether found or made; the route or the case that uses it
// holds its own. A found next hop keeps the address and index it has, whatever the arguments say.
int rt_iff_nhrequest(struct iff *iff, struct rtb *, int type, const void *gateway, uint8_t,
                     nh_idx_t index, const uint8_t *, rnh_t **out) {
  // The request's slots can be read only while it runs, so they are copied here, before the
  // lookup, which makes a found next hop record them too. Outside a request, as when ifroute calls
  // this, the earlier copy stays.
  if (struct rt_request_view *rq = rt_current_request())
    g_addi_seen.assign(rq->addi, rq->addi + rq->naddi);
  uint32_t u = iff->iff_ifl->ifl_index;
  if (auto it = g_unit_nh.find({u, type}); it != g_unit_nh.end()) {
    *out = it->second;
    return 0;
  }
  // A private unit gets a private next hop. The privacy flip of a route rests on this.
  rnh_t *rnh = rnh_alloc2(sizeof(struct rnh), index, ifl_is_private(iff->iff_ifl));
  if (rnh == nullptr) return ENOMEM;
  rnh->rnh_type = static_cast<uint8_t>(type);
  rnh->rnh_iff = iff;
  rnh->rnh_flags = RNHF_RELEASE;
  rnh->rnh_ifl_index = u;
  if (gateway != nullptr) {
    memcpy(g_gw_store[u % 64], gateway, 8);
    rnh->rnh_addr = g_gw_store[u % 64];
  }
  rnh_attach(rnh);
  g_unit_nh[{u, type}] = rnh;
  *out = rnh;
  return 0;
}
bool rt_iff_nhfree(struct iff *iff, rnh_t *rnh) {
  auto it = g_unit_nh.find({iff->iff_ifl->ifl_index, rnh->rnh_type});
  // The second test turns away a next hop of the same unit and type that was not made here. The
  // result tells the caller whether the family has freed it.
  if (it == g_unit_nh.end() || it->second != rnh) return false;
  // Erased before the free, so the map does not name a freed next hop.
  g_unit_nh.erase(it);
  rnh_free(rnh);
  return true;
}
int __wrap_rt_iff_rtrequest(struct iff *, struct rt_iff_request *) {
  // Counts the hand-over and adds no route, so a case with interface routes has nothing to delete
  // afterwards.
  g_iff_rtrequests++;
  return 0;
}
struct rtb *__real_rt_table_get(int af, uint16_t id);
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  if (g_table != nullptr && af == g_table->rtb_af && id == g_table->rtb_id) return g_table;
  return __real_rt_table_get(af, id);
}
void __wrap_rts_rtreport(int op, struct rtb *, struct rtentry *rt, struct rtentry *, const void *) {
  // The last number is the next hop's type and not the route's, or -1 for a route without next
  // hop. Adding a /16 reject route gives "1:16:1", and changing it to discard gives "2:16:0".
  g_reports.push_back(std::to_string(op) + ":" + std::to_string(rt->rt_plen) + ":" +
                      std::to_string(rt->rt_nh != nullptr ? rt->rt_nh->rnh_type : -1));
}
// The local family of the test's MPLS table, when it has one.
iff_t *g_mpls_local;
struct iff *__wrap_rt_table_local_iff(struct rtb *rtb, int af) {
  // Null for an IPv4 table, so an IPv4 request without a unit has to find its way by its gateway.
  return rtb != nullptr && rtb->rtb_af == 37 && af == 37 ? g_mpls_local : nullptr;
}
int __wrap_rts_rnh_resolve_ifstate_attach(struct rtentry *, rnh_t *nh, nh_idx_t index, struct rts_ifcl *) {
  g_ties.push_back({nh, index});
  return 0;
}
}

namespace {

constexpr uint32_t kPrivate = 192;
constexpr uint8_t kAf = 2;

// The index must not be in use: g_units keeps one pair for each index, and drop_units frees what
// it finds there.
void add_unit(uint32_t index, bool priv = false) {
  auto *ifl = static_cast<ifl_t *>(calloc(1, sizeof(ifl_t)));
  auto *iff = static_cast<iff_t *>(calloc(1, sizeof(iff_t)));
  ifl->ifl_index = index;
  if (priv) ifl->ifl_kflags |= IFLK_PRIVATE;
  iff->iff_ifl = ifl;
  iff->iff_af = kAf;
  g_units[index] = {ifl, iff};
}

void drop_units() {
  for (auto &[i, u] : g_units) {
    free(u.iff);
    free(u.ifl);
  }
  g_units.clear();
}

// Runs before and after each case, so tables that are already gone are skipped. The pointers are
// taken by address and by reference because the globals themselves must become null for the next
// start.
void drop_tables() {
  for (itable32 **t : {&rnhtable, &rnhtable_ext, &rnhnoreftable}) {
    if (*t == nullptr) continue;
    (void)itable32_destroy(*t);
    kern_free(*t, M_ITABLE32);
    *t = nullptr;
  }
  for (auto &r : rnh_rusage) {
    kern_free(r, M_RTNEXTHOP);
    r = nullptr;
  }
}

int count_nexthops() {
  // The comma makes the callback count the next hop and then return 0 to the walk, not the count.
  int n = 0;
  (void)rnh_walk([](void *arg, rnh_t *) { return ++*static_cast<int *>(arg), 0; }, NHID_RANGE_ANY, &n);
  return n;
}

// A routing socket's control block with every right.
struct rtcb socket_cb(uint8_t type) {
  struct rtcb cb = {};
  cb.rtcb_type = type;
  // Master and slave rights are set alike, so a case gets the same rights in either role.
  cb.rtcb_slave_perms = cb.rtcb_master_perms = 0x0f;
  return cb;
}

struct Role {
  explicit Role(bool backup) { qrv_cap_p->replica = backup; }
  ~Role() { qrv_cap_p->replica = 0; }
};

// A socket address of the IPv4 family: {length 8, family, port, address}.
struct gw {
  uint8_t b[8];
  explicit gw(uint32_t a, uint8_t len = 8, uint8_t af = kAf) : b{len, af, 0, 0} {
    b[4] = a >> 24;
    b[5] = a >> 16;
    b[6] = a >> 8;
    b[7] = a;
  }
};

uint32_t ip(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// A route request as the message layer would decode it.
struct request {
  // The message points into this object: its destination at prefix, its gateway at sa, and info at
  // items. Copying a request or its message therefore leaves the pointers on the source, and they
  // must be set again.
  rt_msg m = {};
  sockaddr_idl sa = {};
  uint8_t prefix[4] = {};
  std::vector<rnh_tlv> items;
  std::vector<const rnh_tlv *> info;
  rtentry_t *out = nullptr;
  const void *detail = nullptr;
  request(uint32_t key, uint16_t plen, uint8_t rt_type = RTT_USER, uint8_t nh_type = RNH_UNICAST) {
    prefix[0] = key >> 24;
    prefix[1] = key >> 16;
    prefix[2] = key >> 8;
    prefix[3] = key;
    m.af = kAf;
    m.rt_f5 = rt_type;
    m.nh_type = nh_type;
    m.dest = {plen, prefix, 4};
  }
  // Keeps a pointer to the gateway's bytes, so the gateway must live until run returns. Unit 0
  // names no unit, and leaving out the gateway clears one set earlier.
  request &via(uint32_t unit, const gw *g = nullptr) {
    m.out.idx = unit;
    sa.addr = g != nullptr ? reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(g->b)) : nullptr;
    m.gw = g != nullptr ? &sa : nullptr;
    m.gw_count = g != nullptr ? 1 : 0;
    return *this;
  }
  request &item(uint32_t type, const void *value, uint32_t len) {
    items.push_back({type, len, value});
    // Adding an item may move the vector's storage, so all pointers to the items are built again.
    info.clear();
    for (auto &t : items) info.push_back(&t);
    return *this;
  }
  int run(rtb *t, int op, struct rtcb *cb = nullptr, rnh_t *iflnh = nullptr) {
    // The control block is set for this one call and cleared after it, or the next request, run
    // without one, would be judged by its rights.
    rts_set_current_rtcb(cb);
    int e = rt_request(t, op, &m, iflnh, &out, nullptr, detail, info.data(),
                       static_cast<unsigned>(info.size()));
    rts_set_current_rtcb(nullptr);
    return e;
  }
};

class rt_request_test : public ::testing::Test {
 protected:
  void SetUp() override {
    drop_tables();
    for (uint32_t i = 1; i <= 8; i++) add_unit(i);
    add_unit(30, true);
    if_nh_tables_init(nhid_reserved_size(4), kPrivate);
    // Counted after the next-hop tables are set up, because part of what drop_tables frees is of
    // this memory type as well. TearDown compares before it drops them.
    nh_blocks_ = kmem::blocks(M_RTNEXTHOP);
    // Taken before the default route is allocated, so TearDown's comparison also requires that
    // rn_free gave that route back.
    rt_blocks_ = kmem::blocks(M_RTABLE);
    data_blocks_ = kmem::blocks(M_RTDATA);
    table_.rtb_af = kAf;
    table_.rtb_id = 0;
    defrt_ = rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr);
    ASSERT_EQ(rn_init(&table_, 0, defrt_), 0);
    g_table = &table_;
    // Read after rn_init, so whatever setting up the tree counted is in the base and later
    // differences come from requests.
    routes_ = table_.rtb_counters[RTB_CNT_ROUTES];
    g_reports.clear();
    g_addi_seen.clear();
    g_ties.clear();
    g_iff_rtrequests = 0;
    redirect_stats = {};
  }
  void TearDown() override {
    // The order of the teardown matters: the routes go first and let go of their next hops, the
    // counts need the next-hop tables still standing, and the units go last because releasing a
    // next hop reads its unit's index.
    rn_free(&table_, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
    if (!HasFatalFailure()) {
      EXPECT_EQ(count_nexthops(), 0) << "next hops left";
      EXPECT_TRUE(g_unit_nh.empty());
      EXPECT_EQ(kmem::blocks(M_RTNEXTHOP), nh_blocks_);
      EXPECT_EQ(kmem::blocks(M_RTABLE), rt_blocks_) << "routes left";
      EXPECT_EQ(kmem::blocks(M_RTDATA), data_blocks_) << "route data left";
    }
    g_table = nullptr;
    table_ = {};
    g_unit_nh.clear();
    drop_tables();
    drop_units();
    // Platform settings that some cases change. They are put back here so that a case that stops
    // early does not hand them to the next one.
    qrv_cap_p->lcc_master_mc = 0;
    qrv_re_type = 0;
  }
  rtentry_t *find(uint32_t key, uint16_t plen, uint8_t type = RTT_USER) {
    uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
    return rn_find(&table_, plen, k, type, 0, 0, 0);
  }
  // An interface route of a unit's subnet, whose unicast next hop the family makes.
  rtentry_t *ifroute(uint32_t key, uint16_t plen, uint32_t unit, uint16_t xflags = 0) {
    gw g(key);
    rnh_t *nh = nullptr;
    // Goes to the family directly, not through a route request. The next hop gets the subnet's own
    // address as its gateway, and a second route over the same unit shares that next hop.
    EXPECT_EQ(rt_iff_nhrequest(g_units[unit].iff, &table_, RNH_UNICAST, g.b, 0, 0, nullptr, &nh), 0);
    uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
    rtentry_t *rt = rt_alloc(plen, k, 7, unit, 0, nh, nullptr);
    rt->rt_xflags = xflags;
    EXPECT_EQ(rn_add(&table_, rt), 0);
    return rt;
  }
  void drop(rtentry_t *rt) { rt_delete(&table_, rt); }

  rtb table_{};
  rtentry_t *defrt_ = nullptr;
  int64_t nh_blocks_ = 0, rt_blocks_ = 0, data_blocks_ = 0;
  uint32_t routes_ = 0;
};

// ---------------------------------------------------------------- errors

TEST_F(rt_request_test, ErrorsOfOpRouteTypeAndNextHopType) {
  gw g(ip(10, 0, 0, 1));
  struct row {
    const char *what;
    int op;
    uint8_t rt_type;
    uint8_t nh_type;
    uint16_t plen;
    int expect;
  };
  const row rows[] = {
      {"delete of a missing prefix", 3, RTT_USER, RNH_UNICAST, 24, ENOENT},
      {"delete of the permanent default", 3, RTT_USER, RNH_UNICAST, 0, EPERM},
      {"add of route type 3 (redirect)", 1, 3, RNH_REJECT, 24, EPERM},
      {"add of route type 0", 1, 0, RNH_REJECT, 24, EINVAL},
      {"add of route type 13 (clone)", 1, RTT_CLONE, RNH_REJECT, 24, EPERM},
      {"add of route type 14", 1, RTT_IFCLONE, RNH_REJECT, 24, EPERM},
      {"add of route type 6", 1, 6, RNH_REJECT, 24, EINVAL},
      {"route type 2 over a unicast next hop", 1, 2, RNH_UNICAST, 24, EINVAL},
      {"next-hop type 6 (hold)", 1, RTT_USER, RNH_HOLD, 24, EPERM},
      {"next-hop type 13", 1, RTT_USER, RNH_MGROUP, 24, EPERM},
      {"next-hop type 19 (interface list)", 1, RTT_USER, RNH_IFLIST, 24, EINVAL},
      {"next-hop type 10", 1, RTT_USER, RNH_MULTIRT, 24, EINVAL},
      {"next-hop type 25", 1, RTT_USER, 25, 24, EINVAL},
      {"indirect next hop without index", 1, RTT_USER, RNH_INDIRECT, 24, ENOENT},
      {"get of a missing route", 4, RTT_USER, RNH_UNICAST, 24, ENOENT},
      {"get-next past the last route", 5, RTT_USER, RNH_UNICAST, 32, ENOENT},
      {"clear is no route op", 6, RTT_USER, RNH_REJECT, 24, EOPNOTSUPP},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    request q(r.plen == 32 ? ip(255, 255, 255, 255) : ip(10, 1, 0, 0), r.plen, r.rt_type, r.nh_type);
    q.via(1, &g);
    EXPECT_EQ(q.run(&table_, r.op), r.expect);
    // Compared in each row, so an add that reports an error but leaves its route behind is caught
    // at the row that did it.
    EXPECT_EQ(table_.rtb_counters[RTB_CNT_ROUTES], routes_) << "nothing was added";
  }
  EXPECT_EQ(g_reports.size(), 0u);
}

TEST_F(rt_request_test, DecodedInputIsChecked) {
  gw g(ip(10, 0, 0, 1));
  {
    SCOPED_TRACE("a prefix with fewer bytes than its length needs");
    request q(ip(10, 1, 0, 0), 24);
    // A /24 needs 3 bytes of prefix and the message claims 2. The get is refused in the same way
    // as the add, so the check does not depend on the op.
    q.via(1, &g).m.dest.addr_len = 2;
    EXPECT_EQ(q.run(&table_, 1), EINVAL);
    EXPECT_EQ(q.run(&table_, 4), EINVAL);
  }
  {
    SCOPED_TRACE("a prefix longer than the family's addresses");
    request q(ip(10, 1, 0, 0), 33);
    EXPECT_EQ(q.via(1, &g).run(&table_, 1), EINVAL);
  }
  {
    SCOPED_TRACE("a gateway whose length byte is 0");
    gw empty(0, 0);
    request q(ip(10, 1, 0, 0), 24);
    EXPECT_EQ(q.via(1, &empty).run(&table_, 1), EINVAL);
  }
  {
    SCOPED_TRACE("a redirect route in a restricted table");
    // The route does not exist, so EPERM instead of ENOENT shows that the restriction is tested
    // before the lookup.
    table_.rtb_flags |= RTBF_RESTRICT;
    request q(ip(10, 1, 0, 0), 24, 3, RNH_REJECT);
    EXPECT_EQ(q.via(1).run(&table_, 3), EPERM);
    table_.rtb_flags &= ~RTBF_RESTRICT;
  }
  {
    SCOPED_TRACE("a decoupled next hop without its index");
    request q(ip(10, 1, 0, 0), 24);
    // The index field is left 0; the unit and gateway that are given do not make up for it.
    q.via(1, &g).m.rt_f19 = RTF_DECOUPLED;
    EXPECT_EQ(q.run(&table_, 1), EINVAL);
  }
  EXPECT_EQ(table_.rtb_counters[RTB_CNT_ROUTES], routes_);
}

// ---------------------------------------------------------------- life of a route

TEST_F(rt_request_test, AddGetChangeDeleteThroughTheFamily) {
  request add(ip(10, 1, 0, 0), 16, RTT_USER, RNH_REJECT);
  ASSERT_EQ(add.via(1).run(&table_, 1), 0);
  rtentry_t *rt = add.out;
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(find(ip(10, 1, 0, 0), 16), rt);
  rnh_t *reject = rt->rt_nh;
  ASSERT_NE(reject, nullptr);
  EXPECT_EQ(reject->rnh_type, RNH_REJECT);
  // The family takes no reference, so this one is the route's, and the next hop goes when the
  // route does.
  EXPECT_EQ(reject->rnh_refcnt, 1u);

  request get(ip(10, 1, 0, 0), 16);
  EXPECT_EQ(get.run(&table_, 4), 0);
  EXPECT_EQ(get.out, rt);
  request next(ip(10, 0, 0, 0), 8);
  EXPECT_EQ(next.run(&table_, 5), 0);
  EXPECT_EQ(next.out, rt);

  // A change to the discard next hop of another unit replaces the route.
  request change(ip(10, 1, 0, 0), 16, RTT_USER, RNH_DISCARD);
  change.m.rt_f25 = 7;
  change.m.rt_f26 = 9;
  ASSERT_EQ(change.via(2).run(&table_, 2), 0);
  // The change puts a new entry in place of the old one, so rt and add.out must not be followed
  // after this.
  ASSERT_NE(change.out, rt);
  EXPECT_EQ(find(ip(10, 1, 0, 0), 16), change.out);
  EXPECT_EQ(change.out->rt_nh->rnh_type, RNH_DISCARD);
  EXPECT_EQ(change.out->rt_reqval[0], 7);
  EXPECT_EQ(change.out->rt_reqval[1], 9);
  EXPECT_EQ(g_unit_nh.count({1, RNH_REJECT}), 0u) << "the old next hop went with the old route";

  // The request says unicast while the route now has a discard next hop: a delete finds its route
  // by prefix and route type.
  request del(ip(10, 1, 0, 0), 16);
  EXPECT_EQ(del.run(&table_, 3), 0);
  EXPECT_EQ(find(ip(10, 1, 0, 0), 16), nullptr);
  EXPECT_EQ(del.run(&table_, 3), ENOENT);
  // The second delete failed and added nothing, so four requests that could change the table made
  // three reports.
  EXPECT_EQ(g_reports, (std::vector<std::string>{"1:16:1", "2:16:0", "3:16:0"}));
}

TEST_F(rt_request_test, APrivacyFlipIsReportedAsDeleteThenAdd) {
  request add(ip(10, 2, 0, 0), 16, RTT_USER, RNH_REJECT);
  ASSERT_EQ(add.via(1).run(&table_, 1), 0);
  request flip(ip(10, 2, 0, 0), 16, RTT_USER, RNH_REJECT);
  ASSERT_EQ(flip.via(30).run(&table_, 2), 0) << "unit 30 is private";
  EXPECT_TRUE(rt_is_private(flip.out));
  // Both next hops are reject, so only the unit's privacy differs. The change shows up as op 3 and
  // op 1, where an ordinary change is reported once as op 2.
  EXPECT_EQ(g_reports, (std::vector<std::string>{"1:16:1", "3:16:1", "1:16:1"}));
  EXPECT_EQ(find(ip(10, 2, 0, 0), 16), flip.out);
  drop(flip.out);
}

TEST_F(rt_request_test, UnicastNextHopOfAGatewayOnItsSubnet) {
  rtentry_t *ifrt = ifroute(ip(192, 168, 1, 0), 24, 3);
  rnh_t *subnet_nh = ifrt->rt_nh;
  gw g(ip(192, 168, 1, 7));
  request add(ip(10, 3, 0, 0), 16);
  ASSERT_EQ(add.via(0, &g).run(&table_, 1), 0);
  EXPECT_EQ(add.out->rt_nh, subnet_nh) << "the unicast next hop of the covering interface route";
  EXPECT_EQ(subnet_nh->rnh_refcnt, 2u);

  // The family route of the same length that must not be used refuses.
  rtentry_t *nouse = ifroute(ip(10, 4, 0, 0), 16, 4, 0x0080);
  request blocked(ip(10, 4, 0, 0), 16, RTT_USER, RNH_REJECT);
  EXPECT_EQ(blocked.via(1).run(&table_, 1), EINVAL);
  EXPECT_EQ(g_unit_nh.count({1, RNH_REJECT}), 0u) << "the next hop made for it was released";
  drop(nouse);
  // One that only covers the prefix, or a usable one of the same length
  // behind it, does not.
  for (uint16_t plen : {uint16_t{15}, uint16_t{16}}) {
    rtentry_t *shorter = ifroute(ip(10, 4, 0, 0), 15, 4, 0x0080);
    rtentry_t *usable = plen == 16 ? ifroute(ip(10, 4, 0, 0), 16, 5) : nullptr;
    request allowed(ip(10, 4, 0, 0), 16, RTT_USER, RNH_REJECT);
    EXPECT_EQ(allowed.via(1).run(&table_, 1), 0) << plen;
    if (allowed.out != nullptr) drop(allowed.out);
    if (usable != nullptr) drop(usable);
    drop(shorter);
  }
  drop(add.out);
  drop(ifrt);
}

TEST_F(rt_request_test, ReplicationSlotsOfARequest) {
  struct rtcb cb = socket_cb(2);
  // The first triple puts 33 into slot 3, which is read back below.
  uint32_t items[3][3] = {{2, 3, 33}, {0, 0, 0}, {2, 50, 1}};  // the last one ends the gathering
  request add(ip(10, 5, 0, 0), 16, RTT_USER, RNH_REJECT);
  // For a socket of type 2 the request fills slots from message fields as well: this one arrives
  // in slot 6 and the next in slot 41.
  add.m.rt_f21 = 0x77;
  add.m.rt_f36 = 0x1234;
  add.item(RNH_TLV_ADDI, items, sizeof items);
  ASSERT_EQ(add.via(1).run(&table_, 1, &cb), 0);
  ASSERT_EQ(g_addi_seen.size(), size_t{RNH_ADDI_SLOTS});
  EXPECT_EQ(g_addi_seen[3].value, 33u);
  EXPECT_EQ(g_addi_seen[6].kind, 2u);
  EXPECT_EQ(g_addi_seen[6].value, 0x77u);
  EXPECT_EQ(g_addi_seen[41].slot, 41u);
  EXPECT_EQ(g_addi_seen[41].value, 0x1234u);
  EXPECT_EQ(cb.rtcb_addi, nullptr) << "cleared when the request ends";
  EXPECT_EQ(rt_current_request(), nullptr);

  // A control block of another type carries the slots of the items only.
  struct rtcb other = socket_cb(8);
  request add2(ip(10, 6, 0, 0), 16, RTT_USER, RNH_REJECT);
  add2.m.rt_f21 = 0x77;
  // Cleared so that the size check below proves that the second request reached the family,
  // instead of passing on the first one's copy.
  g_addi_seen.clear();
  ASSERT_EQ(add2.via(2).run(&table_, 1, &other), 0);
  ASSERT_EQ(g_addi_seen.size(), size_t{RNH_ADDI_SLOTS});
  EXPECT_EQ(g_addi_seen[6].value, 0u);
  drop(add.out);
  drop(add2.out);
}

TEST_F(rt_request_test, DecoupledNextHopsAreNamedByIndex) {
  rnh_t *nh = nullptr;
  gw g(ip(10, 9, 0, 1));
  ASSERT_EQ(rt_iff_nhrequest(g_units[5].iff, &table_, RNH_UNICAST, g.b, 0, 0, nullptr, &nh), 0);
  // Without this reference, dropping the route would free the next hop while the case still uses
  // it. The unhold at the end gives it up.
  rnh_hold(nh);  // the adder's reference
  request add(ip(10, 7, 0, 0), 16);
  add.m.rt_f19 = RTF_DECOUPLED;
  add.m.nh.idx = nh->rnh_index;
  ASSERT_EQ(add.run(&table_, 1), 0);
  EXPECT_EQ(add.out->rt_nh, nh);
  EXPECT_EQ(add.out->rt_flags & RTF_DECOUPLED, RTF_DECOUPLED);

  // A next hop being deleted counts as absent for a new route, though its index is still in the
  // table. The flag is taken back before the later lookups by index.
  nh->rnh_kflags |= RNHKF_DELETING;
  request again(ip(10, 8, 0, 0), 16);
  again.m.rt_f19 = RTF_DECOUPLED;
  again.m.nh.idx = nh->rnh_index;
  EXPECT_EQ(again.run(&table_, 1), ENOENT);
  nh->rnh_kflags &= ~RNHKF_DELETING;
  again.m.nh.idx = nh->rnh_index + 1000;
  EXPECT_EQ(again.run(&table_, 1), ENOENT);

  rnh_t *found = nullptr;
  EXPECT_EQ(rnh_lookup_chk_nhtype(nh->rnh_index, RNH_UNICAST, &found), 0);
  EXPECT_EQ(rnh_lookup_chk_nhtype(nh->rnh_index, RNH_UNILIST, &found), EINVAL);
  EXPECT_EQ(found, nh) << "a mismatch still names the next hop";
  drop(add.out);
  rnh_unhold(nh);
}

TEST_F(rt_request_test, OpaqueDataGoesWithTheRouteOrIsFreed) {
  struct {
    rt_opaque_hdr h;
    // Six bytes of data and two spare ones. Sending more than the header's length is accepted,
    // while sending less, as in the next request, is refused.
    uint8_t bytes[8];
  } blob = {{1, 6}, {1, 2, 3, 4, 5, 6, 0, 0}};
  request add(ip(10, 10, 0, 0), 16, RTT_USER, RNH_REJECT);
  add.m.obj_type = RTD_KIND_OPAQUE;
  add.m.obj_data = reinterpret_cast<uint8_t *>(&blob);
  add.m.obj_data_len = sizeof blob;
  ASSERT_EQ(add.via(1).run(&table_, 1), 0);
  ASSERT_NE(add.out->rt_data, nullptr);
  auto *rdo = reinterpret_cast<rt_data_opaque *>(add.out->rt_data);
  EXPECT_EQ(rdo->rdo_hdr.roh_len, 6);
  EXPECT_EQ(rdo->rdo_bytes[5], 6);

  request shorter(ip(10, 11, 0, 0), 16, RTT_USER, RNH_REJECT);
  shorter.m.obj_type = RTD_KIND_OPAQUE;
  shorter.m.obj_data = reinterpret_cast<uint8_t *>(&blob);
  shorter.m.obj_data_len = 8;  // the header says 6 bytes, 2 came
  EXPECT_EQ(shorter.via(1).run(&table_, 1), EINVAL);

  // A request refused after its data was made frees it.
  request blocked(ip(10, 12, 0, 0), 16, RTT_USER, RNH_REJECT);
  // Copying the message brings the unit, next-hop type and data along, but also a destination
  // pointer into add's prefix. It is set to this request's own bytes below.
  blocked.m = add.m;
  blocked.prefix[1] = 12;
  blocked.m.dest.addr = blocked.prefix;
  // The second allocation is the route's only because add's route still holds unit 1's reject next
  // hop, so none has to be made. Keep that route until this request has run.
  kmem::fail_once(2);  // the data is made, the route is not
  EXPECT_EQ(blocked.run(&table_, 1), ENOMEM);
  kmem::fail_once(0);
  drop(add.out);
}

TEST_F(rt_request_test, ARouteOverAResolveRouteIsTiedToItsIndex) {
  rtr_parameters p = {32, 4, 10};
  struct rnh_resolve *res = rtr_nhalloc(&table_, g_units[1].iff, nullptr, 0, 0, &p, nullptr, nullptr);
  ASSERT_NE(res, nullptr);
  uint8_t k[4] = {10, 20, 0, 0};
  rtentry_t *rr = rt_alloc(16, k, 7, 1, 0x0080, &res->rnhr_head, nullptr);
  ASSERT_EQ(rn_add(&table_, rr), 0);

  request add(ip(10, 20, 1, 0), 24, RTT_USER, RNH_MDISCARD);
  add.via(2);
  ASSERT_EQ(add.run(&table_, 1), 0);
  EXPECT_TRUE(g_ties.empty()) << "the platform does not tie routes";
  drop(add.out);

  qrv_cap_p->lcc_master_mc = 1;
  request tied(ip(10, 20, 1, 0), 24, RTT_USER, RNH_MDISCARD);
  ASSERT_EQ(tied.via(2).run(&table_, 1), 0);
  ASSERT_EQ(g_ties.size(), 1u);
  EXPECT_EQ(g_ties[0].nh, tied.out->rt_nh);
  // The tie joins the new route's own next hop to the index of the covering route's resolve next
  // hop.
  EXPECT_EQ(g_ties[0].index, res->rnhr_head.rnh_index);
  drop(tied.out);
  rt_delete(&table_, rr);
  // The family did not make this next hop, so the case frees it itself, and only after the route
  // that points to it is gone.
  rnh_free(&res->rnhr_head);
}

TEST_F(rt_request_test, InterfaceRoutesGoToTheFamily) {
  request ifr(ip(10, 30, 0, 0), 24, 7, RNH_UNICAST);
  // An interface route names its unit in this field and not through via. Unit 3 exists and 99 does
  // not, so the second request fails before the family is asked and the count stays at 1.
  ifr.m.rt_f15 = 3;
  struct rtcb cb = socket_cb(2);
  EXPECT_EQ(ifr.run(&table_, 1, &cb), 0);
  EXPECT_EQ(g_iff_rtrequests, 1);
  EXPECT_EQ(cb.rtcb_addi, nullptr);
  ifr.m.rt_f15 = 99;
  EXPECT_EQ(ifr.run(&table_, 1, &cb), ENOENT) << "no family of that unit";
  EXPECT_EQ(g_iff_rtrequests, 1);
}

TEST_F(rt_request_test, AnMplsTableAskedWithoutAUnitUsesItsLocalFamily) {
  rtb mpls{};
  mpls.rtb_af = 37;
  mpls.rtb_id = 3;
  rtentry_t *def = rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr);
  ASSERT_EQ(rn_init(&mpls, 0, def), 0);
  add_unit(40);
  g_units[40].iff->iff_af = 37;
  request q(ip(0, 1, 0x86, 0xa0), 20, RTT_USER, RNH_UNICAST);
  // The constructor set the IPv4 family; the request must carry that of the table it is run on.
  q.m.af = 37;
  EXPECT_EQ(q.via(0).run(&mpls, 1), ENOENT) << "a table without local family";
  g_mpls_local = g_units[40].iff;
  ASSERT_EQ(q.via(0).run(&mpls, 1), 0);
  ASSERT_NE(q.out, nullptr);
  ASSERT_NE(q.out->rt_nh, nullptr);
  EXPECT_EQ(q.out->rt_nh->rnh_iff, g_mpls_local) << "the local family made the next hop";
  EXPECT_EQ(g_unit_nh.count({40, RNH_UNICAST}), 1u);
  // Deleted while unit 40 still stands, since the release of the next hop looks it up by its
  // unit's index.
  rt_delete(&mpls, q.out);
  g_mpls_local = nullptr;
  // TearDown frees the fixture's own table only, and this table's default route would otherwise
  // show up there as a route left over.
  rn_free(&mpls, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
}

// ---------------------------------------------------------------- statistics

TEST_F(rt_request_test, StatisticsBySource) {
  uint8_t k[4] = {10, 40, 0, 0};
  rtentry_t *rt = rt_alloc(16, k, RTT_USER, 0, RTF_COUNTERS, nullptr, nullptr);
  ASSERT_EQ(rn_add(&table_, rt), 0);
  rtentry_t *plain = rt_alloc(16, "\x0a\x29", RTT_USER, 0, 0, nullptr, nullptr);
  ASSERT_EQ(rn_add(&table_, plain), 0);
  // Two packets of 100 and 60 bytes through the route.
  for (uint16_t len : {100, 60}) {
    uint8_t rec[RT_LOOKUP_KEY_OFF + 4] = {};
    rec[RT_LOOKUP_LEN_OFF] = uint8_t(len >> 8);
    rec[RT_LOOKUP_LEN_OFF + 1] = uint8_t(len);
    memcpy(rec + RT_LOOKUP_KEY_OFF, "\x0a\x28\x01\x01", 4);
    (void)rt_lookup_internal(&table_, rec, nullptr);
  }
  rt_stats_rec s;
  rtentry_t *out = nullptr;
  EXPECT_EQ(rt_getstats(&s, 4, &table_, 16, k, RTT_USER, 0, 0, 0, RT_STATS_KERNEL, &out), 0);
  EXPECT_EQ(out, rt);
  EXPECT_EQ(s.rts_bytes, 160u);
  EXPECT_EQ(s.rts_packets, 2u);
  EXPECT_EQ(s.rts_valid, 1);
  EXPECT_EQ(s.rts_source, 3);

  EXPECT_EQ(rt_getstats(&s, 4, &table_, 16, k, RTT_USER, 0, 0, 0, RT_STATS_PFE, &out), EOPNOTSUPP)
      << "no routing-engine board type";
  EXPECT_EQ(rt_getstats(&s, 4, &table_, 16, "\x0a\x29", RTT_USER, 0, 0, 0, 1, &out), EPROTONOSUPPORT);
  EXPECT_EQ(rt_getstats(&s, 4, &table_, 16, "\x0a\x2a", RTT_USER, 0, 0, 0, 1, &out), ENOENT);
  EXPECT_EQ(rt_getstats(&s, 2, &table_, 16, k, RTT_USER, 0, 0, 0, 1, &out), EOPNOTSUPP);

  qrv_re_type = 5;
  EXPECT_EQ(rt_getstats(&s, 4, &table_, 16, k, RTT_USER, 0, 0, 0, RT_STATS_PFE, &out), EPROTONOSUPPORT)
      << "no statistics function of the family";
  // Registered for the family and not for this table, so it would outlast the case if it were not
  // removed again below.
  rt_table_register_stats(kAf, [](rtb *, rtentry_t *, void *) { return ++g_stats_calls, 0; });
  g_stats_calls = 0;
  EXPECT_EQ(rt_getstats(&s, 4, &table_, 16, k, RTT_USER, 0, 0, 0, RT_STATS_BOTH, &out), -1)
      << "the engines answer later";
  EXPECT_EQ(g_stats_calls, 1);
  EXPECT_EQ(s.rts_packets, 2u) << "the kernel's counters were filled first";
  rt_table_register_stats(kAf, nullptr);
  drop(rt);
  drop(plain);
}

// ---------------------------------------------------------------- redirects

TEST_F(rt_request_test, RedirectCounters) {
  // 10.50.0.0/16 leaves unit 1 through the router 192.168.1.1; unit 2 has
  // the subnet of a better router.
  rtentry_t *if1 = ifroute(ip(192, 168, 1, 0), 24, 1);
  rtentry_t *if2 = ifroute(ip(192, 168, 2, 0), 24, 2);
  gw old_router(ip(192, 168, 1, 1)), new_router(ip(192, 168, 2, 9)), stranger(ip(192, 168, 1, 66));
  g_unit_nh[{1, RNH_UNICAST}]->rnh_addr = g_gw_store[1];
  memcpy(g_gw_store[1], old_router.b, 8);
  request cover(ip(10, 50, 0, 0), 16);
  ASSERT_EQ(cover.via(0, &old_router).run(&table_, 1), 0);
  uint8_t host[4] = {10, 50, 3, 4};

  auto counts = [] { return std::vector<uint32_t>(redirect_stats.rds, redirect_stats.rds + RDS_NCOUNTERS); };
  struct step {
    const char *what;
    uint32_t in_unit;
    const gw *gateway;
    const gw *source;
    int counter;
  };
  const step steps[] = {
      {"from another unit", 2, &new_router, &old_router, RDS_BAD},
      {"not from the router in use", 1, &new_router, &stranger, RDS_SOURCE},
      {"to the router already used", 1, &old_router, &old_router, RDS_NOTHING},
      {"to a gateway on no subnet", 1, nullptr, &old_router, RDS_GATEWAY},
      {"to a better router: a host route", 1, &new_router, &old_router, RDS_ADDED},
      {"again, to the same router: the host route is renewed", 1, &new_router, &old_router, RDS_CHANGED},
      {"back to the router of the covering route", 1, &old_router, &old_router, RDS_DELETED},
  };
  gw nowhere(ip(172, 16, 0, 1));
  for (const step &s : steps) {
    SCOPED_TRACE(s.what);
    std::vector<uint32_t> before = counts();
    // The host route, once there, leaves unit 2 and is the one redirected.
    if (s.counter == RDS_CHANGED || s.counter == RDS_DELETED)
      g_unit_nh[{2, RNH_UNICAST}]->rnh_addr = nullptr;
    rt_redirect(&table_, 32, host, (s.gateway ? s.gateway : &nowhere)->b,
                s.counter == RDS_CHANGED || s.counter == RDS_DELETED ? 2 : s.in_unit, s.source->b);
    std::vector<uint32_t> after = counts();
    EXPECT_EQ(after[RDS_RECEIVED], before[RDS_RECEIVED] + 1);
    // Each redirect is counted as received, checked above, and under exactly one result, so the
    // other counters must stand still.
    for (int i = RDS_ADDED; i < RDS_NCOUNTERS; i++)
      EXPECT_EQ(after[i], before[i] + (i == s.counter ? 1u : 0u)) << "counter " << i;
  }
  EXPECT_EQ(find(ip(10, 50, 3, 4), 32, 3), nullptr) << "the host route is gone";

  // A host route of another type is never replaced.
  uint8_t other[4] = {10, 50, 3, 5};
  // Uses the next hop of the router in use, so the redirect passes the checks of unit and source
  // and is stopped by the route's type.
  rtentry_t *user_host = rt_alloc(32, other, RTT_USER, 0, 0, g_unit_nh[{1, RNH_UNICAST}], nullptr);
  ASSERT_EQ(rn_add(&table_, user_host), 0);
  rt_redirect(&table_, 32, other, new_router.b, 1, old_router.b);
  // An absolute count works here because SetUp zeroed the counters and the steps above were
  // checked not to move this one.
  EXPECT_EQ(redirect_stats.rds[RDS_OTHER_TYPE], 1u);
  EXPECT_EQ(find(ip(10, 50, 3, 5), 32), user_host);
  drop(user_host);
  drop(cover.out);
  drop(if1);
  drop(if2);
}

}  // namespace

namespace {

TEST_F(rt_request_test, ASocketWithoutWriteRightsIsToldThereIsNothing) {
  request add(ip(10, 60, 0, 0), 16, RTT_USER, RNH_REJECT);
  ASSERT_EQ(add.via(1).run(&table_, 1), 0);
  struct rtcb reader = socket_cb(2);
  // 0x0d is 0x0f without bit 0x02, the right to write. The refusal is ENOENT although the route
  // exists, so the socket cannot tell it from a missing route.
  reader.rtcb_slave_perms = reader.rtcb_master_perms = 0x0d;
  request change(ip(10, 60, 0, 0), 16, RTT_USER, RNH_DISCARD);
  EXPECT_EQ(change.via(2).run(&table_, 2, &reader), ENOENT);
  request del(ip(10, 60, 0, 0), 16);
  EXPECT_EQ(del.run(&table_, 3, &reader), ENOENT);
  EXPECT_EQ(find(ip(10, 60, 0, 0), 16), add.out);
  EXPECT_EQ(g_unit_nh.count({2, RNH_DISCARD}), 0u) << "nothing was made for the refused change";
  // The same request succeeds without a control block, which shows that the earlier ENOENT came
  // from the rights and not from the request.
  EXPECT_EQ(del.run(&table_, 3), 0);
}

}  // namespace
