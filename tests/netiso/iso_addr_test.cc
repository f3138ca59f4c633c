// ISO addresses of units of the test device type: the local next hop that
// units of one table share with its use count and routes, the refusals of
// an address request, the table's primary address as entries come and go
// on a unit and on the loopback device, the two address ioctls, and the
// group addresses of ES-IS and IS-IS through a device's filter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "if_tst.h"
#include "iso_fixture.h"
#include "net/if_802filter.h"
#include "net/if_family.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "netiso/iso_var.h"
#include "sys/errno.h"

namespace {

using isot::iso_tables;

// The family procedures of an ordinary ISO unit, as far as addresses go.
const struct iff_procs unit_procs = {.ifarequest = iso_ifarequest, .nhfree = iso_nhfree};

// Each test gets its own table and one device; the tests add units to it through unit() and delete
// their addresses again before they end, so that TearDown meets a table without entries of theirs.
class iso_addrs : public iso_tables {
 protected:
  static void SetUpTestSuite() {
    iso_tables::SetUpTestSuite();
    // The device type has to be running before SetUp asks it for a device.
    tst::start();
  }
  void SetUp() override {
    iso_tables::SetUp();
    ASSERT_EQ(isot::add(name(), &rtb_), 0);
    // The counter lives across tests, so no two tests of a run share a device name: the first gets
    // tst120, the next tst121.
    static int n;
    std::string dev = "tst" + std::to_string(120 + n++);
    ifd_ = tst::add_device(dev);
    ASSERT_NE(ifd_, nullptr);
  }
  void TearDown() override {
    tst::remove_device(ifd_);
    if (lo_ != nullptr) tst::remove_device(lo_);
    lodev = saved_lodev_;
    EXPECT_EQ(isot::del(rtb_), 0);
  }
  // The name follows the running test, for example "a-TheTwoAddressIoctls". The string is static
  // because the caller keeps a bare pointer into it, which holds until the next call.
  const char *name() {
    static std::string s;
    s = std::string("a-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return s.c_str();
  }
  // A null dev means the fixture's own device. The procedures are set on the family by hand, and
  // request() later dispatches through them, so this argument decides which handler a test
  // exercises.
  iff_t *unit(uint32_t n, uint32_t status = 0, const struct iff_procs *procs = &unit_procs, ifd_t *dev = nullptr) {
    ifl_t *ifl = tst::add_unit(dev != nullptr ? dev : ifd_, n, 0, status);
    iff_t *iff = tst::add_family(ifl, AF_ISO, 0, rtb_->rtb_id);
    iff->iff_procs = procs;
    return iff;
  }
  iff_t *loopback_unit() {
    saved_lodev_ = lodev;
    lo_ = tst::add_device("tst199");
    lodev = lo_;
    return unit(0, 0, &iso_loop_procs, lo_);
  }
  // Sends a request through the family's own procedure, so one helper serves ordinary, loopback
  // and local families. It names neither destination nor broadcast, and plen counts bits: 72 for
  // the nine octets of A. Callers that don't need the entry leave out null, and dummy takes it.
  static int request(iff_t *iff, int op, std::vector<uint8_t> a, uint16_t plen, ifa_t **out = nullptr,
                     uint16_t flags = 0) {
    ifa_t *dummy = nullptr;
    return iff->iff_procs->ifarequest(iff, op, 0, nullptr, static_cast<uint16_t>(a.size()), a.data(), 0, nullptr, 0,
                                      nullptr, 0, nullptr, plen, flags, out != nullptr ? out : &dummy);
  }
  // Looks up an exact entry in the test's table. The key length is in bits, nine octets giving 72,
  // and type with ifindex tells apart the several routes that one address can have.
  rtentry_t *route(const std::vector<uint8_t> &a, uint8_t type, uint32_t ifindex = 0) {
    return rn_find(rtb_, static_cast<uint16_t>(a.size() * 8), a.data(), type, ifindex, 0, 0);
  }
  struct rtb *rtb_ = nullptr;
  // lo_ stays null in a test that never calls loopback_unit(), and TearDown tests it for that.
  ifd_t *ifd_ = nullptr, *lo_ = nullptr, *saved_lodev_ = nullptr;
};

// Nine octets each, hence the prefix length 72 in the requests below. A and B differ from the
// third octet on, so neither can be mistaken for the other in a lookup.
const std::vector<uint8_t> A = {0x49, 0x00, 0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
const std::vector<uint8_t> B = {0x49, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

TEST_F(iso_addrs, OneAddressOnTwoUnitsSharesOneLocalNextHop) {
  iff_t *f1 = unit(1), *f2 = unit(2);
  ifa_t *e1 = nullptr, *e2 = nullptr;
  // The request carries 0xfd03; of this the entry must keep 0x0d03 and drop the four bits of
  // 0xf000.
  ASSERT_EQ(request(f1, IFOP_ADD, A, 72, &e1, 0x0d03 | 0xf000), 0);
  ASSERT_EQ(request(f2, IFOP_ADD, A, 72, &e2), 0);
  // The two primary flags are masked out because the code under test sets them itself on a first
  // address; they were not part of the request.
  EXPECT_EQ(e1->ifa_flags & ~(IFA_ISO_PRIMARY | IFA_ISO_RTB_PRIMARY), 0x0d03) << "only the kept bits";
  auto *nh = static_cast<rnh_t *>(e1->ifa_nh[ISO_IFA_NH_LOCAL]);
  ASSERT_NE(nh, nullptr);
  // Both entries hold the same pointer, and the use count of 2 stands for the two units, not for
  // routes.
  EXPECT_EQ(e2->ifa_nh[ISO_IFA_NH_LOCAL], nh);
  EXPECT_EQ(iso_nhlocal_uses(nh), 2u);
  EXPECT_EQ(nh->rnh_type, RNH_LOCAL);
  EXPECT_EQ(nh->rnh_output, clnp_input);
  EXPECT_EQ(nh->rnh_iff, iso_local_iff(rtb_)) << "the table's local family, not the unit's";
  EXPECT_EQ(nh->rnh_rtb_id, rtb_->rtb_id);
  const struct iso_sockaddr *siso = iso_nhlocal_siso(nh);
  EXPECT_EQ(siso->siso_len, 32);
  EXPECT_EQ(siso->siso_family, AF_ISO);
  EXPECT_EQ(siso->siso_sel_len[0], 0);
  EXPECT_EQ(siso->siso_sel_len[1], 0);
  EXPECT_EQ(siso->siso_sel_len[2], 1);
  ASSERT_EQ(siso->siso_addr.isoa_len, 9);
  EXPECT_EQ(0, memcmp(siso->siso_addr.isoa_genaddr, A.data(), 9));
  // Its own entry on the local family, a local route, and one interface
  // route per unit bound to the unit.
  ASSERT_NE(nh->rnh_ifa, nullptr);
  EXPECT_EQ(nh->rnh_ifa->ifa_iff, iso_local_iff(rtb_));
  // The local route belongs to no unit, so it is looked up and stored with interface index 0,
  // while the interface routes below carry their unit's index.
  rtentry_t *local = route(A, ISO_RTT_LOCAL);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->rt_nh, nh);
  EXPECT_EQ(local->rt_ifindex, 0u);
  for (iff_t *f : {f1, f2}) {
    rtentry_t *rt = route(A, ISO_RTT_IF, f->iff_ifl->ifl_index);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_nh, nh);
    EXPECT_TRUE(rt->rt_flags & ISO_RTF_IFBOUND);
  }
  EXPECT_EQ(0, memcmp(iso_primary(rtb_)->isoa_genaddr, A.data(), 9));
  // One unit lets go: the local route stays for the other.
  ASSERT_EQ(request(f1, IFOP_DELETE, A, 72), 0);
  // The count falls from 2 to 1, f1's interface route goes and the local route is still the entry
  // found before. The next delete takes the count to nothing, and with it the local route and the
  // local family's entry.
  EXPECT_EQ(iso_nhlocal_uses(nh), 1u);
  EXPECT_EQ(route(A, ISO_RTT_IF, f1->iff_ifl->ifl_index), nullptr);
  EXPECT_EQ(route(A, ISO_RTT_LOCAL), local);
  EXPECT_EQ(f1->iff_addrs, nullptr);
  ASSERT_EQ(request(f2, IFOP_DELETE, A, 72), 0);
  EXPECT_EQ(route(A, ISO_RTT_LOCAL), nullptr);
  EXPECT_EQ(iso_local_iff(rtb_)->iff_addrs, nullptr);
  EXPECT_EQ(iso_primary(rtb_)->isoa_len, 0) << "no address left: the primary empties";
}

// Each row is tried on a unit that holds A alone, so a row naming B meets an address that is
// absent and a row naming A one that is present. A refused row must leave that state as it was,
// since the later rows and the gets rely on it.
TEST_F(iso_addrs, RefusalsOfAnAddressRequest) {
  iff_t *f = unit(1);
  ASSERT_EQ(request(f, IFOP_ADD, A, 72), 0);
  uint8_t word = 1;
  struct row {
    const char *what;
    int op;
    std::vector<uint8_t> addr;
    uint16_t plen;
    bool dst, bcast, extra;
    int error;
    const char *log;
  };
  // A prefix of 76 bits is longer than B's 72 and ends inside an octet. The log column is null
  // where the test expects no particular message.
  const row rows[] = {
      {"76-bit prefix", IFOP_ADD, B, 76, false, false, false, EADDRNOTAVAIL, nullptr},
      {"a destination", IFOP_ADD, B, 72, true, false, false, EINVAL, "iso dest - doesn't make sense\n"},
      {"a broadcast", IFOP_ADD, B, 72, false, true, false, EINVAL, "iso bcast doesn't make sense\n"},
      {"the same address again", IFOP_ADD, A, 72, false, false, false, EADDRINUSE, nullptr},
      {"further words", IFOP_ADD, B, 72, false, false, true, EINVAL, nullptr},
      {"delete what is not there", IFOP_DELETE, B, 72, false, false, false, EINVAL, nullptr},
      {"get what is not there", IFOP_GET, B, 72, false, false, false, ENOENT, nullptr},
      {"get-next after the last", IFOP_GETNEXT, A, 72, false, false, false, ENOENT, nullptr},
      {"change", IFOP_CHANGE, A, 72, false, false, false, EOPNOTSUPP, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Emptied for each row, so a message found afterwards was written by this row and not by an
    // earlier one.
    kmem::log().clear();
    ifa_t *out = nullptr;
    std::vector<uint8_t> a = r.addr;
    // Called directly and not through request(), which has no way to pass a destination, a
    // broadcast or further words.
    EXPECT_EQ(iso_ifarequest(f, r.op, r.dst ? 1 : 0, r.dst ? &word : nullptr, static_cast<uint16_t>(a.size()),
                             a.data(), r.bcast ? 4 : 0, r.bcast ? &word : nullptr, 0, nullptr, r.extra ? 4 : 0,
                             r.extra ? &word : nullptr, r.plen, 0, &out),
              r.error);
    if (r.log != nullptr) EXPECT_TRUE(isot::logged(r.log));
  }
  ifa_t *got = nullptr;
  EXPECT_EQ(request(f, IFOP_GET, A, 72, &got), 0);
  EXPECT_EQ(got, f->iff_addrs);
  // An empty vector gives length 0, and get-next then starts from the head of the list; with A
  // named, as in the row above, it looks past A and finds nothing.
  EXPECT_EQ(request(f, IFOP_GETNEXT, {}, 0, &got), 0) << "no address: the first";
  EXPECT_EQ(got, f->iff_addrs);
  // The local family answers only gets.
  iff_t *local = iso_local_iff(rtb_);
  // The local family's procedures are its own: they refuse an add, yet a get finds the entry that
  // f's add put there, holding the same next hop as f's entry.
  EXPECT_EQ(request(local, IFOP_ADD, B, 72), EOPNOTSUPP);
  EXPECT_EQ(request(local, IFOP_GET, A, 72, &got), 0);
  EXPECT_EQ(got->ifa_nh[ISO_IFA_NH_LOCAL], f->iff_addrs->ifa_nh[ISO_IFA_NH_LOCAL]);
  // A family whose table is gone.
  uint16_t id = f->iff_rtb_id;
  // The family is made to name a table id that does not exist. The true id is put back before the
  // delete, which needs the table to remove the routes.
  f->iff_rtb_id = 3999;
  EXPECT_EQ(request(f, IFOP_ADD, B, 72), ENOENT);
  f->iff_rtb_id = id;
  ASSERT_EQ(request(f, IFOP_DELETE, A, 72), 0);
}

// A daemon's get that names a prefix length but carries no address, as
// the routing socket hands it to the unit's family: nothing is named, so
// nothing is found, on an ordinary unit and on the loopback unit alike.
TEST_F(iso_addrs, AGetWithoutAnAddressFindsNothing) {
  iff_t *f = unit(1), *lo = loopback_unit();
  ASSERT_EQ(request(f, IFOP_ADD, A, 72), 0);
  ASSERT_EQ(request(lo, IFOP_ADD, B, 72), 0);
  for (iff_t *fam : {f, lo}) {
    SCOPED_TRACE(fam == f ? "ordinary unit" : "loopback unit");
    // The request is zeroed, so it names no address, and the prefix length alone is filled in. It
    // goes through ifa_request, which has to find the family from the unit index and address
    // family before the handler sees it.
    struct ifaconfig_req req = {};
    req.iar_ifl_index = fam->iff_ifl->ifl_index;
    req.iar_af = AF_ISO;
    req.iar_plen = 72;
    ifa_t *out = nullptr;
    // The first row of the pair must leave out null, which the get-next below then fills with the
    // first entry.
    EXPECT_EQ(ifa_request(IFOP_GET, &req, &out), ENOENT);
    EXPECT_EQ(out, nullptr);
    // Get-next without an address still starts at the first entry.
    req.iar_plen = 0;
    ASSERT_EQ(ifa_request(IFOP_GETNEXT, &req, &out), 0);
    EXPECT_EQ(out, fam->iff_addrs);
  }
  ASSERT_EQ(request(f, IFOP_DELETE, A, 72), 0);
  ASSERT_EQ(request(lo, IFOP_DELETE, B, 72), 0);
}

// Walks the table's primary address through three holders: A on a unit, then B on the loopback,
// then A again once B is deleted. The unit address added in between must not disturb B.
TEST_F(iso_addrs, TheTablePrimaryFollowsTheLoopbackAndComesBack) {
  iff_t *f = unit(1);
  ASSERT_EQ(request(f, IFOP_ADD, A, 72), 0);
  EXPECT_EQ(0, memcmp(iso_primary(rtb_)->isoa_genaddr, A.data(), 9));
  EXPECT_TRUE(f->iff_addrs->ifa_flags & IFA_ISO_PRIMARY);
  iff_t *lo = loopback_unit();
  ifa_t *le = nullptr;
  ASSERT_EQ(request(lo, IFOP_ADD, B, 72, &le), 0);
  EXPECT_EQ(route(B, ISO_RTT_IF, lo->iff_ifl->ifl_index), nullptr) << "no interface route on the loopback";
  EXPECT_NE(route(B, ISO_RTT_LOCAL), nullptr);
  EXPECT_EQ(0, memcmp(iso_primary(rtb_)->isoa_genaddr, B.data(), 9)) << "a loopback address takes over";
  // Three places have to agree on the holder: the table's pointer to the entry, its loopback mark
  // and the flag on the entry itself.
  EXPECT_EQ(rtb_->rtb_primary_ifa, le);
  EXPECT_EQ(rtb_->rtb_primary_loopback, 1);
  EXPECT_TRUE(le->ifa_flags & IFA_ISO_RTB_PRIMARY);
  // A second unit address does not take it from the loopback.
  iff_t *f2 = unit(2);
  ASSERT_EQ(request(f2, IFOP_ADD, {0x49, 0, 3, 1, 2, 3, 4, 5, 6}, 72), 0);
  EXPECT_EQ(rtb_->rtb_primary_ifa, le);
  // The loopback handler repeats the checks for a duplicate and for the prefix length, with the
  // same errors as an ordinary unit.
  EXPECT_EQ(request(lo, IFOP_ADD, B, 72), EADDRINUSE);
  EXPECT_EQ(request(lo, IFOP_ADD, B, 76), EADDRNOTAVAIL);
  // The loopback address goes: the first unit family in index order with a
  // primary supplies it again.
  ASSERT_EQ(request(lo, IFOP_DELETE, B, 72), 0);
  // A missing address gives ENOENT here, whereas the ordinary unit's handler answers the same
  // delete with EINVAL.
  EXPECT_EQ(request(lo, IFOP_DELETE, B, 72), ENOENT);
  ASSERT_EQ(iso_primary(rtb_)->isoa_len, 9);
  EXPECT_EQ(0, memcmp(iso_primary(rtb_)->isoa_genaddr, A.data(), 9));
  EXPECT_EQ(rtb_->rtb_primary_loopback, 0);
  EXPECT_EQ(route(B, ISO_RTT_LOCAL), nullptr);
  ASSERT_EQ(request(f2, IFOP_DELETE, {0x49, 0, 3, 1, 2, 3, 4, 5, 6}, 72), 0);
  ASSERT_EQ(request(f, IFOP_DELETE, A, 72), 0);
}

TEST_F(iso_addrs, APreferredEntryBecomesTheFamilyPrimary) {
  iff_t *f = unit(1);
  ifa_t *plain = nullptr, *pref = nullptr;
  ASSERT_EQ(request(f, IFOP_ADD, A, 72, &plain), 0);
  // The preferred flag lets the later entry displace the first one, which would otherwise stay
  // primary; deleting it hands the role and the flag back to the plain entry.
  ASSERT_EQ(request(f, IFOP_ADD, B, 72, &pref, IFA_ISO_PREFERRED), 0);
  EXPECT_EQ(f->iff_primary, pref);
  EXPECT_FALSE(plain->ifa_flags & IFA_ISO_PRIMARY);
  ASSERT_EQ(request(f, IFOP_DELETE, B, 72), 0);
  EXPECT_EQ(f->iff_primary, plain);
  EXPECT_TRUE(plain->ifa_flags & IFA_ISO_PRIMARY);
  ASSERT_EQ(request(f, IFOP_DELETE, A, 72), 0);
}

TEST_F(iso_addrs, TheTwoAddressIoctls) {
  iff_t *f = unit(1), *p2p = unit(2, IFLS_P2P);
  ifl_t *bare = tst::add_unit(ifd_, 3);
  // The answer is a 32-octet address record at offset 60, so the buffer is 60 + 32 = 92 octets
  // long.
  uint8_t req[92];
  auto ctl = [&](unsigned long cmd, ifl_t *ifl) {
    // Filled with a pattern before each call, so an octet that the call leaves alone still reads
    // 0xee.
    memset(req, 0xee, sizeof req);
    return iso_control(nullptr, cmd, req, reinterpret_cast<struct ifnet *>(ifl), nullptr);
  };
  // The three errors come in the order of what is missing: the unit, then its ISO family, then an
  // address on that family.
  EXPECT_EQ(ctl(SIOCGIFADDR_ISO, nullptr), ENXIO);
  EXPECT_EQ(ctl(SIOCGIFADDR_ISO, bare), ENOPROTOOPT);
  EXPECT_EQ(ctl(SIOCGIFADDR_ISO, f->iff_ifl), EADDRNOTAVAIL);
  ASSERT_EQ(request(f, IFOP_ADD, A, 72), 0);
  ASSERT_EQ(ctl(SIOCGIFADDR_ISO, f->iff_ifl), 0);
  struct iso_sockaddr got;
  memcpy(&got, req + 60, sizeof got);
  EXPECT_EQ(got.siso_len, 32);
  EXPECT_EQ(got.siso_family, AF_ISO);
  EXPECT_EQ(got.siso_sel_len[2], 1);
  EXPECT_EQ(got.siso_addr.isoa_len, 9);
  EXPECT_EQ(0, memcmp(got.siso_addr.isoa_genaddr, A.data(), 9));
  EXPECT_EQ(req[0], 0xee) << "the name is left alone";
  // A unit without the point-to-point status is refused as such; the point-to-point unit passes
  // that check and fails because its address has no destination.
  EXPECT_EQ(ctl(SIOCGIFDSTADDR_ISO, f->iff_ifl), EINVAL);
  ASSERT_EQ(request(p2p, IFOP_ADD, B, 72), 0);
  EXPECT_EQ(ctl(SIOCGIFDSTADDR_ISO, p2p->iff_ifl), EADDRNOTAVAIL);
  EXPECT_EQ(ctl(0xc0206921, f->iff_ifl), EOPNOTSUPP);
  ASSERT_EQ(request(f, IFOP_DELETE, A, 72), 0);
  ASSERT_EQ(request(p2p, IFOP_DELETE, B, 72), 0);
}

// The device's filter method as the group-address tests see it.
struct filter_calls {
  std::vector<std::pair<int, std::vector<uint8_t>>> calls;
  int fail_at = 0;  // the nth add fails (0: none)
  int adds = 0;
};
filter_calls g_filter;
// Records the call before it decides the outcome, so a failing add is in the list too. The index
// it hands back counts from 1.
int record_filter(ifd_t *, void *arg) {
  auto *r = static_cast<struct ifd_mfilter_req *>(arg);
  EXPECT_EQ(r->ifmf_bits, 48);
  g_filter.calls.push_back({r->ifmf_op, std::vector<uint8_t>(r->ifmf_addr, r->ifmf_addr + 6)});
  if (r->ifmf_op == IFOP_ADD) {
    if (++g_filter.adds == g_filter.fail_at) return EIO;
    r->ifmf_index = static_cast<uint32_t>(g_filter.adds);
  }
  return 0;
}

TEST_F(iso_addrs, GroupAddressesJoinAndAFailingFilterTakesAllFourBack) {
  iff_t *f = unit(1);
  ifl_t *ifl = f->iff_ifl;
  struct i802_filter_list list {};
  ASSERT_EQ(i802_filter_init(&list, nullptr, 1), 0);
  // The filter list is a local variable, so the unit and device that point to it here must be cut
  // loose again at the end, before it is freed and before TearDown removes the device.
  ifd_->ifd_kflags |= IFDK_OWN_802;
  ifl->ifl_802_filters = &list;
  ifd_->ifd_ops.mfilter = record_filter;
  auto present = [&] {
    int n = 0;
    for (const auto &mac : iso_mcaddrlist) n += i802_filter_lookup(&list, 48, mac) != nullptr;
    return n;
  };
  struct row {
    int fail_at;
    int error;
    int present;
    int adds;
  };
  // With fail_at 3 two addresses are taken and the third fails: three adds, two deletes, none
  // left. With fail_at 1 nothing was taken, so no delete follows.
  for (const row &r : {row{0, 0, 4, 4}, row{3, EIO, 0, 3}, row{1, EIO, 0, 1}}) {
    SCOPED_TRACE(r.fail_at);
    g_filter = {};
    g_filter.fail_at = r.fail_at;
    EXPECT_EQ(iso_i802_filter_add(ifl), r.error);
    EXPECT_EQ(present(), r.present);
    EXPECT_EQ(g_filter.adds, r.adds);
    int deletes = 0;
    for (const auto &c : g_filter.calls) deletes += c.first == IFOP_DELETE;
    EXPECT_EQ(deletes, r.error != 0 ? r.adds - 1 : 0) << "the hardware is told of each one it took";
    if (r.error == 0) {
      EXPECT_EQ(g_filter.calls[0].second, std::vector<uint8_t>(all_es_snpa, all_es_snpa + 6));
      EXPECT_EQ(g_filter.calls[3].second, (std::vector<uint8_t>{0x01, 0x80, 0xc2, 0x00, 0x00, 0x15}));
      // Forgets the adds, so that the four calls counted next are the removals alone.
      g_filter.calls.clear();
      iso_i802_filter_remove(ifl);
      EXPECT_EQ(present(), 0);
      EXPECT_EQ(g_filter.calls.size(), 4u);
      for (const auto &c : g_filter.calls) EXPECT_EQ(c.first, IFOP_DELETE);
    }
  }
  ifl->ifl_802_filters = nullptr;
  ifd_->ifd_kflags &= ~IFDK_OWN_802;
  ifd_->ifd_ops.mfilter = nullptr;
  i802_filter_free(&list);
}

TEST_F(iso_addrs, AFamilyChangeIsStoredAndAnnounced) {
  iff_t *f = unit(1);
  EXPECT_EQ(iso_iffchange(f, 1497, 0x11, 0x2), 0);
  EXPECT_EQ(f->iff_mtu, 1497u);
  // The two arguments become one 64-bit word, the second on top: 0x11 and 0x2 give
  // 0x0000000200000011.
  EXPECT_EQ(f->iff_flags, (uint64_t{0x2} << 32) | 0x11);
  // Starts as a non-null value that is never followed, so the null seen afterwards proves that the
  // refusal wrote it.
  rnh_t *out = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(iso_nhrequest(rtb_, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &out), EOPNOTSUPP);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(iso_rtrequest(rtb_, 1, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr), EOPNOTSUPP);
  EXPECT_EQ(iso_mfilter(f, 1, 0, nullptr), EOPNOTSUPP);
}

}  // namespace
