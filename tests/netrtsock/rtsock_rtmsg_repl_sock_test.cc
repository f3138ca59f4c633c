// Route and next-hop replication as a daemon reads it: an asynchronous
// routing socket subscribed to next hops, routes and tables receives each
// change as the kind's message, a route after its next hop, a delete from
// the snapshot, and nothing of another logical router.

#include <string>
#include <vector>

#include "idl/nexthop_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "rts_fixture.h"
#include "sys/socketvar.h"

namespace rtst {
namespace {

// Subscriptions to next hops (bit 6), routes (7) and route tables (13).
constexpr uint64_t kRouteKinds = (1ull << 6) | (1ull << 7) | (1ull << 13);

// Fields a record does not supply keep their defaults, so the defaulted equality also checks
// absence: {10, 1, idx} matches a next-hop message only while plen is -1 and the prefix is empty.
struct seen {
  int type = -1, op = -1;
  uint32_t nh = 0;
  int plen = -1;
  std::vector<uint8_t> prefix;
  bool operator==(const seen &o) const = default;
};
std::ostream &operator<<(std::ostream &os, const seen &s) {
  os << "{type " << s.type << " op " << s.op << " nh " << s.nh << " plen " << s.plen << "}";
  return os;
}

// Decodes each record read from the socket, in arrival order. Only types 2 and 10 are unpacked;
// another type still yields an entry with its number and op -1, so an unexpected message shows up
// in the comparison.
std::vector<seen> decoded(const std::vector<bytes> &recs) {
  std::vector<seen> out;
  for (const bytes &r : recs) {
    struct rts_msg got = {};
    struct mbuf *mem = nullptr;
    EXPECT_GT(idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem), 0);
    seen s;
    s.type = static_cast<int>(got.type);
    if (got.type == 2 && got.u.rt_msg != nullptr) {
      const rt_msg *m = got.u.rt_msg;
      // The prefix is copied by blob length, not by prefix length: a /24 gives four bytes, the
      // last one 0.
      s = {2, m->hdr.op, m->nh.idx, m->dest.plen, std::vector<uint8_t>(m->dest.addr, m->dest.addr + m->dest.addr_len)};
    } else if (got.type == 10 && got.u.rnh_msg != nullptr) {
      s = {10, got.u.rnh_msg->hdr.op, got.u.rnh_msg->nh.idx};
    }
    out.push_back(s);
    // The vector holds its own copy of the prefix by now, so the decoder's memory can go.
    rtsm_mbuf_free(mem);
  }
  return out;
}

class rtmsg_repl_socket : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    route_clients_init();
    if_nh_tables_init(nhid_reserved_size(4), 192);
    table_.rtb_af = 2;
    defrt_ = rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr);
    ASSERT_EQ(rn_init(&table_, 0, defrt_), 0);
  }
  void TearDown() override {
    // The table's routes go before the base fixture is torn down.
    rn_free(&table_, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
    Rts::TearDown();
  }
  int async_socket() {
    int fd = rts();
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kRouteKinds), 0);
    EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    return fd;
  }
  // The caller gets no reference of its own: with RNHF_RELEASE the next hop goes when the last
  // route through it is deleted.
  rnh_t *nexthop() {
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 0);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_flags = RNHF_RELEASE;
    rnh_attach(nh);
    return nh;
  }

  rtb table_{};
  rtentry_t *defrt_ = nullptr;
};

TEST_F(rtmsg_repl_socket, ADaemonReadsRoutesAfterTheirNextHopsAndDeletesFromSnapshots) {
  int fd = async_socket();
  (void)records(fd);
  rnh_t *nh = nexthop();
  uint32_t idx = nh->rnh_index;
  const uint8_t key[4] = {192, 168, 7, 0};
  rtentry_t *rt = rt_add(&table_, 24, key, 0, RTT_USER, 0, 0, nh, nullptr);
  ASSERT_NE(rt, nullptr);
  rnh_change(nh);  // the next hop now stands behind the route on the chain
  const std::vector<uint8_t> blob = {192, 168, 7, 0};
  // The socket had not read the add when rnh_change ran, so the next hop arrives once, as op 1.
  EXPECT_EQ(decoded(records(fd)), (std::vector<seen>{{10, 1, idx}, {2, 1, idx, 24, blob}}));
  rt_delete(&table_, rt);
  // The route held the last reference, so its delete (op 3) brings the next hop's delete behind
  // it.
  EXPECT_EQ(decoded(records(fd)), (std::vector<seen>{{2, 3, idx, 24, blob}, {10, 3, idx}}));
}

TEST_F(rtmsg_repl_socket, ASocketOfOneLogicalRouterReadsNothingOfAnother) {
  int fd = async_socket();
  so_of(fd)->so_lrid = 4;
  (void)records(fd);
  rnh_t *nh = nexthop();
  const uint8_t mine[4] = {10, 4, 0, 0}, other[4] = {10, 9, 0, 0};
  rtentry_t *a = rt_add(&table_, 16, mine, 0, RTT_USER, 0, 0, nh, nullptr);
  rtentry_t *b = rt_add(&table_, 16, other, 0, RTT_USER, 0, 0, nh, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Messages are built when the socket reads, so setting the routers after rt_add is early enough,
  // but it must precede the read below.
  a->rt_lrid = 4;
  b->rt_lrid = 9;
  std::vector<seen> got = decoded(records(fd));
  // The shared next hop at index 0 and the route of router 4 at index 1.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].prefix, (std::vector<uint8_t>{10, 4, 0, 0}));
  rt_delete(&table_, b);
  // Route a still holds the next hop, so no next-hop delete appears here either.
  EXPECT_TRUE(decoded(records(fd)).empty()) << "nor the other router's delete";
  rt_delete(&table_, a);
  got = decoded(records(fd));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].op, 3);
}

}  // namespace
}  // namespace rtst
