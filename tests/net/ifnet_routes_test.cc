// The interface layer over the real route layer and next-hop records: a
// host route of a donor address that is not the donor's own is neither
// taken nor deleted by the donor (the donors' own routes are tested with
// the route tables), and an address reports its next hops as index objects
// (IPv6 the source-match route as well).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "ifnet_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_unnumbered.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet6/ip6_var.h"
#include "netinet/ip_var.h"
#include "inet_start.h"
#include "net/if_local.h"
#include "sys/errno.h"

namespace {
// The IPv6 source match (IPv6 is not built): the prefix it was asked for,
// and the route it answers.
std::vector<std::vector<uint8_t>> sraddr_asked;
rtentry_t *sraddr_route;
}  // namespace

extern "C" void *__wrap_ip6_rtmatch_sraddr(iff_t *, const uint8_t prefix[16]) {
  sraddr_asked.emplace_back(prefix, prefix + 16);
  return sraddr_route;
}

namespace {

int record_callback(int, ifa_t *, iff_t *, iff_t *) { return 0; }

void put4(uint8_t *b, uint32_t k) {
  b[0] = static_cast<uint8_t>(k >> 24);
  b[1] = static_cast<uint8_t>(k >> 16);
  b[2] = static_cast<uint8_t>(k >> 8);
  b[3] = static_cast<uint8_t>(k);
}

class ifnet_routes : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool started;
    if (!started) {
      started = true;
      // The interface layer's start (in inet_start) makes the next-hop
      // tables, unless a start of that layer before it did.
      if (iflocal_ch_tbl != nullptr) if_nh_tables_init(nhid_reserved_size(10), 192);
      inet_start();
    }
    iff_unnum_restart(16382);
    table = rt_table_get(IF_AF_INET, 0);
    ASSERT_NE(table, nullptr);
    d = h.device("ge-0/0/0", 5);
    donor_unit = h.unit(d, 0, 70);
    donor = h.family(donor_unit, IF_AF_INET);
  }
  void TearDown() override {
    for (rtentry_t *rt : addr_routes_) rt_free(rt);
    for (auto &t : iff_donor_table) {
      itable32_destroy(t);
      kern_free(t, M_ITABLE32);
      t = nullptr;
    }
  }

  // A donor address as the IPv4 family makes it: its second next hop is of
  // local delivery, and that next hop's route carries the address.
  ifa_t *donor_address(uint32_t addr) {
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 0);
    EXPECT_NE(nh, nullptr);
    nh->rnh_type = RNH_LOCAL;
    nh->rnh_iff = donor;
    uint8_t key[4];
    put4(key, addr);
    rtentry_t *rt = rt_alloc(IN_HOST_PLEN, key, RTT_USER, 0, 0, nh, nullptr);
    nh->rnh_rt = rt;
    addr_routes_.push_back(rt);
    return h.address(donor, nh);
  }
  iff_t *borrower(uint32_t subunit, uint32_t index) {
    return h.borrower(d, subunit, index, donor_unit->ifl_index, IF_AF_INET);
  }
  // The donor's host route of an address in the table, or NULL.
  rtentry_t *host_route(uint32_t addr) {
    uint8_t key[4];
    put4(key, addr);
    return rn_find(table, IN_HOST_PLEN, key, IFF_UNNUM_RT_TYPES, donor_unit->ifl_index, 0, 0);
  }

  iftest::hierarchy h;
  struct rtb *table = nullptr;
  ifd_t *d = nullptr;
  ifl_t *donor_unit = nullptr;
  iff_t *donor = nullptr;
  std::vector<rtentry_t *> addr_routes_;
};

TEST_F(ifnet_routes, ARouteThatIsNotTheDonorsIsNeitherTakenNorDeleted) {
  // A host route of the address on the donor's unit, but with a next hop
  // that is not of local delivery: the donor adds its own beside it and,
  // when it lets go, deletes only its own.
  ifa_t *a = donor_address(0x0a000005);
  uint8_t key[4];
  put4(key, 0x0a000005);
  rtentry_t *foreign = rt_add(table, IN_HOST_PLEN, key, 0, IFF_UNNUM_HOST_RT, donor_unit->ifl_index, 0,
                              rt_table_perm_nh(table, RNH_RECEIVE), nullptr);
  ASSERT_NE(foreign, nullptr);
  iff_t *b = borrower(1, 71);
  ASSERT_EQ(iff_unnum_attach(b, record_callback), 0);
  rtentry_t *own = nullptr;
  for (rtentry_t *r = host_route(0x0a000005); r != nullptr; r = r->rt_chain)
    if (r->rt_nh == a->ifa_nh[1]) own = r;
  ASSERT_NE(own, nullptr) << "the donor's own route beside the foreign one";
  ASSERT_EQ(iff_unnum_detach(b), 0);
  EXPECT_EQ(host_route(0x0a000005), foreign);
  EXPECT_EQ(foreign->rt_chain, nullptr) << "only the donor's own route left";
  rt_delete(table, foreign);
}

// A next hop with an index and a route of the given prefix.
struct routed_nh {
  rnh_t nh{};
  rtentry_t *rt = nullptr;
  routed_nh(uint32_t index, uint16_t plen, const std::vector<uint8_t> &prefix) {
    nh.rnh_index = index;
    rt = rt_alloc(plen, prefix.data(), RTT_USER, 0, 0, nullptr, nullptr);
    nh.rnh_rt = rt;
  }
  ~routed_nh() { rt_free(rt); }
};

TEST_F(ifnet_routes, AddressNextHopsAsIndexObjects) {
  std::vector<uint8_t> v6(16, 0xff);
  routed_nh n0(300, 61, v6), n1(301, 128, v6), n3(303, 32, {10, 0, 0, 1});
  routed_nh match(777, 64, v6);
  match.rt->rt_nh = &match.nh;
  sraddr_route = match.rt;
  ifl_t *u = h.unit(d, 9, 90);
  struct {
    const char *what;
    uint8_t af, media_class;
    std::vector<rnh_t *> nhs;  // slots 0-3
    std::vector<uint32_t> want;  // values of slots 0-6, 0 where empty
    size_t asked;
  } rows[] = {
      {"IPv4: the four next hops only", 2, 3, {&n0.nh, &n1.nh, nullptr, &n3.nh}, {300, 301, 0, 303, 0, 0, 0}, 0},
      {"IPv6 on Ethernet: the source match", 28, 3, {&n0.nh, &n1.nh, nullptr, nullptr}, {300, 301, 0, 0, 0, 0, 777}, 1},
      {"IPv6 on class 33", 28, 33, {&n0.nh, &n1.nh, nullptr, nullptr}, {300, 301, 0, 0, 0, 0, 777}, 1},
      {"IPv6 on another medium", 28, 20, {&n0.nh, &n1.nh, nullptr, nullptr}, {300, 301, 0, 0, 0, 0, 0}, 0},
      {"IPv6 without a second next hop", 28, 3, {&n0.nh, nullptr, nullptr, nullptr}, {300, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const auto &r : rows) {
    d->ifd_media.ifm_class = r.media_class;
    iff_t *f = h.family(u, r.af);
    ifa_t *a = h.address(f, nullptr);
    for (int i = 0; i < 4; i++) a->ifa_nh[i] = r.nhs[i];
    sraddr_asked.clear();
    struct if_idx_obj rec[7];
    memset(rec, 0, sizeof rec);
    ifa_get_iff_nhs(a, rec);
    for (uint32_t i = 0; i < 7; i++) {
      EXPECT_EQ(rec[i].io_value, r.want[i]) << r.what << ", slot " << i;
      if (r.want[i] != 0) {
        EXPECT_EQ(rec[i].io_kind, 1u) << r.what;
        EXPECT_EQ(rec[i].io_slot, i) << r.what;
      }
    }
    ASSERT_EQ(sraddr_asked.size(), r.asked) << r.what;
    if (r.asked) {
      // The first next hop's 61 bits of the second one's prefix: seven
      // whole bytes, the high five bits of the eighth, zeros after.
      std::vector<uint8_t> want(16, 0);
      for (int i = 0; i < 7; i++) want[i] = 0xff;
      want[7] = 0xf8;
      EXPECT_EQ(sraddr_asked[0], want) << r.what;
    }
    iff_remove(f);
    uint32_t idx = u->ifl_index;
    itable32_remove(iftable[r.af], &idx);
  }
}

}  // namespace
