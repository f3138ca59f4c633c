// IPv4 address records on hand-made families: the checks of an address
// request class by class, the sorted list with its subnet groups and marks
// against a small model driven by random add, change and delete
// sequences, lookups, the source-address rules, the local units' address
// requests and the address ioctls.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "net/ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_ioctl.h"
#include "net/if_tree.h"
#include "net/route.h"
#include "netinet/in_var.h"
#include "netinet/inet_records.h"
#include "sys/errno.h"
#include "sys/syslog.h"

namespace {

// What the address layer announced, and the table it sees.
std::vector<ifa_t *> secondary, attached, detaching;
// Each entry pairs the op code with the record. The random test expects one entry with op 1 after
// an add.
std::vector<std::pair<int, ifa_t *>> donor_ops;
// The one table that the lookup below can return. It is null outside a running test, so every
// lookup then finds nothing.
struct rtb *test_table;

}  // namespace

extern "C" void __wrap_ifa_changed_secondary(ifa_t *ifa) { secondary.push_back(ifa); }
extern "C" void __wrap_ifa_attached(ifa_t *ifa) { attached.push_back(ifa); }
extern "C" void __wrap_ifa_detaching(ifa_t *ifa) { detaching.push_back(ifa); }
extern "C" void __wrap_in_unnum_donor_ifa_op(int op, iff_t *, ifa_t *ifa) { donor_ops.emplace_back(op, ifa); }
// Both the family and the id have to match. A fixture that changes rtb_id therefore also changes
// which id can be found: inet_source sets it to 4, and a lookup of 0 then returns null.
extern "C" struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  return af == IF_AF_INET && test_table != nullptr && test_table->rtb_id == id ? test_table : nullptr;
}

namespace {

// Builds a host-order value, so ip(10, 0, 0, 1) is 0x0a000001. The casts come before the shifts
// because 224 << 24 would not fit a signed int.
uint32_t ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

// 4 bytes in network order.
struct addr4 {
  uint8_t b[4];
  explicit addr4(uint32_t host) {
    uint32_t n = htonl(host);
    memcpy(b, &n, 4);
  }
};

uint32_t host_of(const struct in_addr &a) { return ntohl(a.s_addr); }

// The base of all fixtures here. It supplies one Ethernet and one loopback device, a table record
// with an address of its own, and empty announcement logs. The globals set in SetUp point into the
// fixture object, so TearDown has to clear them before that object goes away.
class inet_addr : public ::testing::Test {
 protected:
  void SetUp() override {
    secondary.clear();
    attached.clear();
    detaching.clear();
    donor_ops.clear();
    memset(&table_, 0, sizeof table_);
    memset(&table_addr_, 0xee, sizeof table_addr_);
    table_.rtb_id = 0;
    // The table holds a pointer to its address, not a copy, so table_address() sees whatever is
    // written through rtb_addr.
    table_.rtb_addr = reinterpret_cast<struct sockaddr *>(&table_addr_);
    test_table = &table_;
    eth = h.device("ge-0/0/0", 5);
    lo = h.device("lo0", 6);
    lodev = lo;
  }
  void TearDown() override {
    test_table = nullptr;
    lodev = nullptr;
    // One source-address test switches this global on. Left set, it would change the answers of
    // the tests that run after it.
    ip_local_address_selection = 0;
  }
  // The index becomes the unit's ifl_index, which decides between families when the table's
  // primary is chosen. Tests pick it deliberately, and it has to stay distinct within a test.
  iff_t *family(ifd_t *d, uint32_t unit, uint32_t index) {
    iff_t *f = h.family(h.unit(d, unit, index), IF_AF_INET);
    return f;
  }
  // Follows the raw ifa_next links, so comparing the result with an expected vector checks
  // membership and order at once.
  std::vector<ifa_t *> list(const iff_t *f) {
    std::vector<ifa_t *> v;
    for (ifa_t *a = f->iff_addrs; a != nullptr; a = a->ifa_next) v.push_back(a);
    return v;
  }
  uint32_t table_address() const { return ntohl(table_addr_.sin_addr.s_addr); }

  iftest::hierarchy h;
  inettest::records r;
  struct rtb table_;
  struct sockaddr_in table_addr_;
  ifd_t *eth = nullptr, *lo = nullptr;
};

// ---- Address checks ----

struct chk_case {
  const char *name;
  // 1 is a subnet, 2 point to point and 3 a host, as the sections of the table below show.
  int ifclass;
  int group_plen;  // -1: no group next hop
  // Zero means that no prefix length was given, and then nothing has to agree with it. Otherwise
  // it is compared with dlen, or with a /32 peer it says how many leading bits local and peer must
  // share.
  uint16_t plen;
  // Zero means no destination, and dst is then ignored. llen and blen work the same way for the
  // local and the broadcast address.
  uint16_t dlen;
  uint32_t dst;
  uint16_t llen;
  uint32_t local;
  uint16_t blen;
  uint32_t bcast;
  int error;
  uint32_t out1, out2;
};

// The same arithmetic as ip(), but constexpr, so that the constant tables further down can be
// built at compile time.
constexpr uint32_t A(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

const chk_case kChecks[] = {
    // Every class: lengths and class D.
    {"local length not 32", 1, -1, 24, 24, A(10, 0, 0, 0), 24, A(10, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"local in class D", 2, -1, 0, 0, 0, 32, A(224, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"destination in class D", 2, -1, 0, 32, A(239, 1, 1, 1), 32, A(10, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"local 223.x is fine", 3, -1, 0, 0, 0, 32, A(223, 1, 1, 1), 0, 0, 0, 0, 0},
    {"destination length 33", 2, -1, 0, 33, A(10, 0, 0, 2), 32, A(10, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"broadcast length not 32", 1, -1, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 24, A(10, 0, 0, 255),
     EADDRNOTAVAIL, 0, 0},
    // Class 1: subnets.
    {"subnet without broadcast", 1, -1, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 0, 0, 0, A(10, 0, 0, 255),
     A(10, 0, 0, 0)},
    {"subnet, destination with host bits", 1, -1, 0, 24, A(10, 0, 0, 7), 32, A(10, 0, 0, 1), 0, 0, 0,
     A(10, 0, 0, 255), A(10, 0, 0, 0)},
    {"subnet needs a destination", 1, -1, 24, 0, 0, 32, A(10, 0, 0, 1), 0, 0, EDESTADDRREQ, 0, 0},
    {"subnet needs a local address", 1, -1, 24, 24, A(10, 0, 0, 0), 0, 0, 0, 0, EDESTADDRREQ, 0, 0},
    {"subnet of 32", 1, -1, 32, 32, A(10, 0, 0, 1), 32, A(10, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"prefix length differs", 1, -1, 25, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"local outside the subnet", 1, -1, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 1, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"local is the network", 1, -1, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 0), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"local is the broadcast", 1, -1, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 255), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"local 0.0.0.0 is exempt", 1, -1, 8, 8, A(0, 0, 0, 0), 32, A(0, 0, 0, 0), 0, 0, 0, A(0, 255, 255, 255), 0},
    {"/31, first of the pair", 1, -1, 31, 31, A(10, 0, 0, 4), 32, A(10, 0, 0, 4), 0, 0, 0, 0, 0},
    {"/31, last of the pair", 1, -1, 31, 31, A(10, 0, 0, 4), 32, A(10, 0, 0, 5), 0, 0, 0, 0, 0},
    {"/31 refuses a broadcast", 1, -1, 31, 31, A(10, 0, 0, 4), 32, A(10, 0, 0, 5), 32, A(255, 255, 255, 255),
     EADDRNOTAVAIL, 0, 0},
    {"group of another length", 1, 16, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"group of the same length", 1, 24, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 2), 0, 0, 0, A(10, 0, 0, 255),
     A(10, 0, 0, 0)},
    {"all-ones broadcast given", 1, -1, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 32, A(10, 0, 0, 255), 0,
     A(10, 0, 0, 255), A(10, 0, 0, 0)},
    {"network as broadcast", 1, -1, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 32, A(10, 0, 0, 0), 0,
     A(10, 0, 0, 0), A(10, 0, 0, 255)},
    {"limited broadcast", 1, -1, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 32, A(255, 255, 255, 255), 0,
     A(255, 255, 255, 255), A(255, 255, 255, 0)},
    {"other broadcast refused", 1, -1, 24, 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 32, A(10, 0, 0, 7),
     EADDRNOTAVAIL, 0, 0},
    // Class 2: point to point.
    {"peer only", 2, -1, 0, 32, A(10, 0, 0, 2), 0, 0, 0, 0, 0, 0, 0},
    {"local only", 2, -1, 0, 0, 0, 32, A(10, 0, 0, 1), 0, 0, 0, 0, 0},
    {"neither", 2, -1, 0, 0, 0, 0, 0, 0, 0, EDESTADDRREQ, 0, 0},
    {"/32 peer skips the subnet checks", 2, -1, 32, 32, A(10, 9, 9, 9), 32, A(10, 0, 0, 1), 0, 0, 0, 0, 0},
    {"/32 peer, prefix 24 must agree", 2, -1, 24, 32, A(10, 9, 9, 9), 32, A(10, 0, 0, 1), 0, 0, EADDRNOTAVAIL,
     0, 0},
    {"/32 peer, prefix 8 agrees", 2, -1, 8, 32, A(10, 9, 9, 9), 32, A(10, 0, 0, 1), 0, 0, 0, 0, 0},
    {"/30 destination", 2, -1, 30, 30, A(10, 0, 0, 4), 32, A(10, 0, 0, 5), 0, 0, 0, 0, 0},
    {"/30 destination with host bits", 2, -1, 30, 30, A(10, 0, 0, 5), 32, A(10, 0, 0, 6), 0, 0, EADDRNOTAVAIL,
     0, 0},
    {"/30 local is the destination", 2, -1, 30, 30, A(10, 0, 0, 4), 32, A(10, 0, 0, 4), 0, 0, EADDRNOTAVAIL, 0,
     0},
    {"/30 local is the broadcast", 2, -1, 30, 30, A(10, 0, 0, 4), 32, A(10, 0, 0, 7), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"/30 local outside", 2, -1, 30, 30, A(10, 0, 0, 4), 32, A(10, 0, 0, 9), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"/30 without a local", 2, -1, 30, 30, A(10, 0, 0, 4), 0, 0, 0, 0, EADDRNOTAVAIL, 0, 0},
    {"p2p group length differs", 2, 30, 0, 32, A(10, 0, 0, 2), 32, A(10, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"p2p group without destination", 2, 30, 0, 0, 0, 32, A(10, 0, 0, 1), 0, 0, 0, 0, 0},
    {"p2p broadcast of the /30", 2, -1, 30, 30, A(10, 0, 0, 4), 32, A(10, 0, 0, 5), 32, A(10, 0, 0, 7), 0,
     A(10, 0, 0, 7), A(10, 0, 0, 4)},
    {"p2p broadcast is the peer", 2, -1, 0, 32, A(10, 0, 0, 2), 32, A(10, 0, 0, 1), 32, A(10, 0, 0, 2), 0,
     A(10, 0, 0, 2), A(10, 0, 0, 2)},
    {"p2p other broadcast", 2, -1, 0, 32, A(10, 0, 0, 2), 32, A(10, 0, 0, 1), 32, A(10, 0, 0, 3), EADDRNOTAVAIL,
     0, 0},
    // Class 3: host.
    {"host local", 3, -1, 32, 0, 0, 32, A(127, 0, 0, 1), 0, 0, 0, 0, 0},
    {"host destination equal", 3, -1, 32, 32, A(127, 0, 0, 1), 32, A(127, 0, 0, 1), 0, 0, 0, 0, 0},
    {"host destination differs", 3, -1, 32, 32, A(127, 0, 0, 2), 32, A(127, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"host destination /24", 3, -1, 24, 24, A(127, 0, 0, 0), 32, A(127, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
    {"host broadcast", 3, -1, 32, 0, 0, 32, A(127, 0, 0, 1), 32, A(127, 0, 0, 1), EADDRNOTAVAIL, 0, 0},
    {"host needs one", 3, -1, 32, 0, 0, 0, 0, 0, 0, EDESTADDRREQ, 0, 0},
};

TEST_F(inet_addr, ChecksOfEachClass) {
  for (const chk_case &c : kChecks) {
    SCOPED_TRACE(c.name);
    ifa_t *group = nullptr;
    // The group is an existing record whose destination next hop has the row's own destination but
    // the length group_plen, so a refusal can come from the length alone.
    if (c.group_plen >= 0) group = r.addr(ip(10, 0, 0, 3), r.nh(c.dst, static_cast<uint16_t>(c.group_plen), 2));
    addr4 d(c.dst), l(c.local), b(c.bcast);
    // The pattern shows up if an output is left unwritten. Rows that expect 0 therefore prove that
    // the function stored the zero itself.
    struct in_addr o1 = {0x5a5a5a5a}, o2 = {0x5a5a5a5a};
    EXPECT_EQ(in_chkaddrs(c.ifclass, group, c.plen, c.dlen, d.b, c.llen, l.b, c.blen, b.b, &o1, &o2), c.error);
    // After a refusal the outputs are not compared, so the rows promise nothing about their
    // contents.
    if (c.error == 0) {
      EXPECT_EQ(host_of(o1), c.out1);
      EXPECT_EQ(host_of(o2), c.out2);
    }
  }
}

TEST_F(inet_addr, AClassOutsideOneToThreeStopsTheSystem) {
  addr4 l(ip(10, 0, 0, 1));
  struct in_addr o1, o2;
  // 0 and 4 are the values just outside the valid range. The local address is sound, so the class
  // itself is what stops the call. EXPECT_DEATH runs the statement in a child process, which lets
  // the loop go on to the second value.
  for (int cls : {0, 4})
    EXPECT_DEATH((void)in_chkaddrs(cls, nullptr, 0, 0, nullptr, 32, l.b, 0, nullptr, &o1, &o2),
                 "in_chkaddrs bad ifclass");
}

// in_netmask is indexed by prefix length from 0 to 32 and holds network-order values. Both ends
// are checked, since they are where a shift-based table tends to go wrong.
TEST_F(inet_addr, NetmasksAndTrimmedMasks) {
  EXPECT_EQ(ntohl(in_netmask[0]), 0u);
  EXPECT_EQ(ntohl(in_netmask[1]), 0x80000000u);
  EXPECT_EQ(ntohl(in_netmask[24]), 0xffffff00u);
  EXPECT_EQ(ntohl(in_netmask[31]), 0xfffffffeu);
  EXPECT_EQ(ntohl(in_netmask[32]), 0xffffffffu);
  const struct {
    uint32_t mask;
    uint8_t len;
  } trims[] = {{0, 0}, {ip(255, 0, 0, 0), 5}, {ip(255, 255, 0, 0), 6}, {ip(255, 255, 255, 128), 8},
               {ip(0, 0, 255, 0), 7}};
  for (auto &t : trims) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_len = 16;
    sin.sin_addr.s_addr = htonl(t.mask);
    in_socktrim(&sin);
    EXPECT_EQ(sin.sin_len, t.len) << std::hex << t.mask;
  }
}

// 32 is the last valid index of in_netmask, so 33 is the first length that must be refused. The
// cases put a bad value in different positions, with 0xffff as the extreme of 16 bits.
TEST_F(inet_addr, RequestLengthsBeyondTheMaskTable) {
  EXPECT_EQ(in_ifareq_lengths(32, 32, 32, 32, 32, 0), 0);
  EXPECT_EQ(in_ifareq_lengths(33, 0, 0, 0, 0, 0), EINVAL);
  EXPECT_EQ(in_ifareq_lengths(0, 0, 0, 0, 0xffff, 0), EINVAL);
  EXPECT_EQ(in_ifareq_lengths(24, 24, 40, 0, 0, 0), EINVAL);
}

// ---- The address list against a model ----

// The model: each address is an entry of a vector per family, in the
// order the rules give, with its marks; groups are (family, subnet).
struct m_entry {
  // Equals the entry's index in model::all and in the test's rec vector, which is how a model
  // result is turned into a kernel record.
  int id;
  int fam;
  uint32_t local;  // 0: no local next hop
  int subnet;      // -1: no destination
  uint16_t flags;  // all bits, marks included
};

constexpr uint32_t kLocals[] = {A(10, 0, 0, 1), A(10, 0, 0, 2), A(10, 0, 0, 3), A(10, 0, 1, 1),
                                A(10, 0, 1, 2), A(127, 0, 0, 1), 0};
constexpr uint32_t kSubnets[] = {A(10, 0, 0, 0), A(10, 0, 1, 0)};
// The bits that the address layer sets itself, as opposed to the request bits that a caller
// chooses. A move of one of these is what must be announced for other records.
constexpr uint16_t kMarks = IFAF_TABLE_PRIMARY | IFAF_SUBNET_OWNER | IFAF_CURRENT_PRIMARY;

// Works on ids instead of pointers and mirrors one list per family plus the table. add(), change()
// and remove() correspond to in_ifaadd, in_ifachangef and in_ifadelete, and return the id of the
// record that the kernel call should return. They update marks and primaries on the way. The test
// keeps nh_owner up to date itself, as the code that calls the kernel functions would do for
// rnh_ifa.
class model {
 public:
  struct fam_info {
    iff_t *iff;
    bool loopback;
    uint32_t ifl_index;
  };
  std::vector<fam_info> fams;
  int def = 0;                // the table's default family
  // Entries are appended and not erased, so an id stays valid after its address has been removed
  // from order.
  std::vector<m_entry> all;   // by id
  std::vector<std::vector<int>> order;  // ids per family in list order
  std::vector<int> primary;   // per family, -1 none
  int tp = -1;                // table primary
  // add() reads this to decide about ownership, so it has to be brought up to date after each
  // call, before the next add.
  std::map<std::pair<int, int>, int> nh_owner;  // dest next hop's rnh_ifa, by group

  void init(std::vector<fam_info> f) {
    fams = std::move(f);
    order.assign(fams.size(), {});
    primary.assign(fams.size(), -1);
  }
  // The reference points into the vector, and a push_back on all can invalidate it.
  m_entry &e(int id) { return all[static_cast<size_t>(id)]; }
  bool has(uint16_t f, const m_entry &x) const { return (x.flags & f) != 0; }
  static int cmp(const m_entry &a, const m_entry &b) {
    auto key = [](const m_entry &x, bool dest) -> std::pair<int, uint32_t> {
      if (dest) return x.subnet < 0 ? std::pair{0, 0u} : std::pair{1, kSubnets[x.subnet]};
      return x.local == 0 ? std::pair{0, 0u} : std::pair{1, x.local};
    };
    if (key(a, false) != key(b, false)) return key(a, false) < key(b, false) ? -1 : 1;
    if (key(a, true) != key(b, true)) return key(a, true) < key(b, true) ? -1 : 1;
    return 0;
  }
  // An entry without a destination is in no group, not even with itself. That is why group() also
  // tests for the entry's own id.
  bool same_group(const m_entry &a, const m_entry &b) const {
    return a.subnet >= 0 && a.fam == b.fam && a.subnet == b.subnet;
  }
  // Keeps list order, so the first element is the leader that ifa_subnet must point at. The entry
  // has to be in order still when this is called.
  std::vector<int> group(const m_entry &x) {
    std::vector<int> g;
    for (int id : order[static_cast<size_t>(x.fam)])
      if (id == x.id || same_group(e(id), x)) g.push_back(id);
    return g;
  }
  bool owner_ok(const m_entry &x) const { return x.local != 0 && !has(IFAF_NO_PRIMARY, x); }
  // Stricter than owner_ok(): a 127.x address on the loopback device may own a subnet but cannot
  // be the primary of its family. On another device the same address qualifies.
  bool primary_ok(const m_entry &x) const {
    return owner_ok(x) && !(fams[static_cast<size_t>(x.fam)].loopback && (x.local >> 24) == 127);
  }
  // First eligible member, or the first eligible with the preferred flag.
  int candidate(const std::vector<int> &members) {
    int first = -1;
    for (int id : members) {
      if (!owner_ok(e(id))) continue;
      // A preferred member ends the search even if an eligible one came earlier. With .2 plain and
      // .3 preferred the answer is .3.
      if (has(IFAF_PREFERRED, e(id))) return id;
      if (first < 0) first = id;
    }
    return first;
  }
  // With want_conf the first eligible entry marked IFAF_CONF_PRIMARY wins, and the first eligible
  // one of any kind is the fallback. Without it plain list order decides. Returns -1 if nobody is
  // eligible.
  int pick_primary(int fam, bool want_conf) {
    int first = -1;
    for (int id : order[static_cast<size_t>(fam)]) {
      if (!primary_ok(e(id))) continue;
      if (!want_conf || has(IFAF_CONF_PRIMARY, e(id))) return id;
      if (first < 0) first = id;
    }
    return first;
  }
  void mark(int id, uint16_t f, bool on) {
    // Lets callers pass a missing holder, primary or candidate without a test of their own.
    if (id < 0) return;
    if (on)
      e(id).flags |= f;
    else
      e(id).flags &= static_cast<uint16_t>(~f);
  }
  // The old mark is cleared before the new one is set, so passing the current primary again leaves
  // it marked. An id of -1 leaves the family without a primary.
  void set_primary(int fam, int id) {
    mark(primary[static_cast<size_t>(fam)], IFAF_CURRENT_PRIMARY, false);
    primary[static_cast<size_t>(fam)] = id;
    mark(id, IFAF_CURRENT_PRIMARY, true);
  }
  void set_tp(int id) {
    mark(tp, IFAF_TABLE_PRIMARY, false);
    tp = id;
    mark(id, IFAF_TABLE_PRIMARY, true);
  }

  // Returns the id the kernel should return, -1 for none.
  int add(m_entry x) {
    x.id = static_cast<int>(all.size());
    all.push_back(x);
    // Taken after the push_back, which may have moved the entries.
    m_entry &n = e(x.id);
    auto &ord = order[static_cast<size_t>(n.fam)];
    // Collected before the insertion, so it holds the former members alone, and g[0] is the leader
    // up to now.
    std::vector<int> g;
    for (int id : ord)
      if (same_group(e(id), n)) g.push_back(id);
    // The new entry goes behind entries that compare lower or equal. Equal keys do not arise here,
    // because the test skips duplicates.
    size_t pos = 0;
    while (pos < ord.size() && cmp(n, e(ord[pos])) >= 0) pos++;
    ord.insert(ord.begin() + static_cast<long>(pos), n.id);
    bool alone = g.empty();
    // True when the new entry lands in front of the former leader and so becomes the leader of the
    // group itself.
    bool first = !alone && std::find(ord.begin(), ord.end(), n.id) < std::find(ord.begin(), ord.end(), g[0]);
    int leader = alone || first ? n.id : g[0];
    int holder = -1;
    for (int id : g)
      if (has(IFAF_SUBNET_OWNER, e(id))) holder = id;
    // Whether the new entry becomes subnet owner depends on its place. Example for the last case:
    // .1 with IFAF_NO_PRIMARY comes first, does not take the mark, but is the next hop's record.
    // Then .2 arrives without flags: the leader .1 is still that record and may not be an owner,
    // so .2 takes the subnet. The test then moves the next hop to .2, and a plain .3 finds the
    // condition false and takes nothing.
    bool take = false;
    if (n.subnet >= 0) {
      if (alone)
        take = !has(IFAF_NO_PRIMARY, n);
      else if (first)
        take = has(IFAF_PREFERRED, n) ||
               (!has(IFAF_NO_PRIMARY, n) && (holder < 0 || !has(IFAF_PREFERRED, e(holder))));
      else
        take = (has(IFAF_PREFERRED, n) && !has(IFAF_PREFERRED, e(leader))) ||
               (nh_owner[{n.fam, n.subnet}] == leader && has(IFAF_NO_PRIMARY, e(leader)));
    }
    if (take) {
      mark(holder, IFAF_SUBNET_OWNER, false);
      mark(n.id, IFAF_SUBNET_OWNER, true);
    }
    int cur = primary[static_cast<size_t>(n.fam)];
    // A family's primary is replaced when the new entry is better, and the table's primary is
    // considered only in that case. An address that does not win its own family cannot win the
    // table.
    if (primary_ok(n) && better(n, cur)) {
      set_primary(n.fam, n.id);
      if (table_moves(n.fam)) set_tp(n.id);
    }
    if (n.subnet < 0) return -1;
    // Without a takeover the leader is reported, even when another member holds the owner mark.
    // The result is -1 if the reported record carries IFAF_NO_PRIMARY, which can also happen to a
    // new entry that took the subnet by being preferred.
    int owner = take ? n.id : leader;
    return has(IFAF_NO_PRIMARY, e(owner)) ? -1 : owner;
  }
  bool better(const m_entry &a, int cur) {
    if (cur < 0) return true;
    const m_entry &c = e(cur);
    // The configured flag outranks the address order. Between two entries with the same setting
    // the one that sorts lower wins.
    if (has(IFAF_CONF_PRIMARY, a) != has(IFAF_CONF_PRIMARY, c)) return has(IFAF_CONF_PRIMARY, a);
    return cmp(a, c) < 0;
  }
  // Decides whether a family's new primary also becomes the table's. A loopback family always
  // takes the table and then keeps it against other families. Next comes the default family, and
  // among the rest the lower unit index wins: index 3 takes over from 11, and a default family
  // with index 10 then takes over from 3.
  bool table_moves(int fam) {
    if (tp < 0 || fams[static_cast<size_t>(fam)].loopback || e(tp).fam == fam) return true;
    int tfam = e(tp).fam;
    if (fams[static_cast<size_t>(tfam)].loopback || tfam == def) return false;
    return fam == def || fams[static_cast<size_t>(fam)].ifl_index <= fams[static_cast<size_t>(tfam)].ifl_index;
  }

  int change(int id, uint16_t req_flags) {
    m_entry &x = e(id);
    // Replaces the request bits alone. The marks have to survive, since the code below needs them
    // to find the current holder.
    x.flags = static_cast<uint16_t>((x.flags & ~IFAF_REQUEST_MASK) | req_flags);
    if (x.local == 0) return -1;
    int moved = -1;
    std::vector<int> g = group(x);
    int holder = -1;
    for (int m : g)
      if (has(IFAF_SUBNET_OWNER, e(m))) holder = m;
    int cand = candidate(g);
    // Ownership moves if there is both a holder and a different candidate. A group without a
    // holder stays without one here, and a holder with no eligible successor keeps the mark.
    if (holder >= 0 && cand >= 0 && holder != cand) {
      mark(holder, IFAF_SUBNET_OWNER, false);
      mark(cand, IFAF_SUBNET_OWNER, true);
      moved = cand;
    }
    int old = primary[static_cast<size_t>(x.fam)];
    // Acts when the flag and the role disagree: the address is now configured as primary but is
    // not the primary, or it is the primary without being configured. In the second case the
    // search may still choose the same address, and then nothing moves.
    if (has(IFAF_CONF_PRIMARY, x) != (old == id)) {
      int now = pick_primary(x.fam, true);
      if (now != old) {
        // The table follows if its primary was the one being replaced. When now is -1 the table is
        // left with none. Unlike remove(), this path does not try another family.
        bool table_too = old >= 0 && tp == old;
        set_primary(x.fam, now);
        if (table_too) set_tp(now);
      }
    }
    return moved;
  }

  int remove(int id) {
    m_entry &x = e(id);
    auto &ord = order[static_cast<size_t>(x.fam)];
    // Has to run before the erase, since group() finds the members, including this one, through
    // order.
    std::vector<int> g = group(x);
    ord.erase(std::find(ord.begin(), ord.end(), id));
    g.erase(std::find(g.begin(), g.end(), id));
    int new_owner = -1;
    // A new owner is picked, and returned, when the removed entry held the mark. Otherwise the
    // result is -1 and the group's owner stays as it is.
    if (has(IFAF_SUBNET_OWNER, x)) {
      mark(id, IFAF_SUBNET_OWNER, false);
      new_owner = candidate(g);
      mark(new_owner, IFAF_SUBNET_OWNER, true);
    }
    if (primary[static_cast<size_t>(x.fam)] == id) {
      primary[static_cast<size_t>(x.fam)] = -1;
      mark(id, IFAF_CURRENT_PRIMARY, false);
      // Other configured addresses get precedence if the removed one was configured itself.
      // Otherwise the first eligible address in list order follows.
      int now = pick_primary(x.fam, has(IFAF_CONF_PRIMARY, x));
      set_primary(x.fam, now);
      // The successor is looked for in the same family, then in the default family, then in the
      // family with the lowest unit index. If none has a primary, t stays -1 and the table ends up
      // with none.
      if (tp == id) {
        int t = now;
        if (t < 0) t = primary[static_cast<size_t>(def)];
        // Else the family of the lowest index that has a primary.
        uint32_t lowest = ~0u;
        // The test of t in the loop condition skips both loops once a successor is known. The
        // first loop finds the lowest index, the second the family it belongs to.
        for (size_t f = 0; t < 0 && f < fams.size(); f++)
          if (primary[f] >= 0 && fams[f].ifl_index < lowest) lowest = fams[f].ifl_index;
        for (size_t f = 0; t < 0 && f < fams.size(); f++)
          if (primary[f] >= 0 && fams[f].ifl_index == lowest) t = primary[f];
        set_tp(t);
      }
    }
    x.flags &= static_cast<uint16_t>(~kMarks);
    return new_owner;
  }
};

// Each seed runs up to 60 random steps on three fresh families. After a step the return value, the
// announcements and the complete state are compared with the model. The output of std::mt19937 is
// fixed by the standard, so the seed in the trace is enough to repeat the generator's sequence.
TEST_F(inet_addr, RandomSequencesAgreeWithTheModel) {
  for (unsigned seed = 1; seed <= 150; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // All seeds share one device hierarchy, so the table is reset while unit numbers and indexes
    // must differ from seed to seed. Seed 1 uses units 3, 4 and 5 with indexes 1003, 1004 and 2,
    // seed 2 units 6, 7 and 8 with 1006, 1007 and 3.
    memset(&table_, 0, sizeof table_);
    table_.rtb_addr = reinterpret_cast<struct sockaddr *>(&table_addr_);
    table_addr_.sin_addr.s_addr = 0;
    // A default family, one on the loopback device and one of a lower
    // index than the default's.
    iff_t *f0 = family(eth, seed * 3, 1000 + seed * 3);
    iff_t *f1 = family(lo, seed * 3 + 1, 1000 + seed * 3 + 1);
    iff_t *f2 = family(eth, seed * 3 + 2, 1 + seed);
    table_.rtb_primary_iff = f0;
    model m;
    m.init({{f0, false, f0->iff_ifl->ifl_index}, {f1, true, f1->iff_ifl->ifl_index},
            {f2, false, f2->iff_ifl->ifl_index}});
    // Grows by one for every model add, so rec[id] and m.all[id] describe the same address.
    // Removed records keep their place.
    std::vector<ifa_t *> rec;               // by model id
    std::set<int> live;
    // Members of a group must share one next hop object, because rnh_ifa on it says who currently
    // represents the subnet.
    std::map<std::pair<int, int>, rnh_t *> dest;  // a group's destination next hop

    // Has to be taken before the kernel call, as the call changes the flags in place.
    auto snapshot = [&]() {
      std::map<ifa_t *, uint16_t> s;
      for (int id : live) s[rec[static_cast<size_t>(id)]] = rec[static_cast<size_t>(id)]->ifa_flags;
      return s;
    };
    // Compares the marks before and after for every address but the one operated on. Each address
    // whose marks moved must be announced exactly once and no other at all. The address itself is
    // not to be announced, since the caller already knows about it.
    auto check_announced = [&](const std::map<ifa_t *, uint16_t> &before, const ifa_t *self) {
      std::multiset<ifa_t *> said(secondary.begin(), secondary.end());
      for (ifa_t *a : said) EXPECT_EQ(said.count(a), 1u) << "announced once";
      for (auto &[a, f] : before) {
        if (a == self) continue;
        bool changed = (a->ifa_flags & kMarks) != (f & kMarks);
        EXPECT_EQ(said.count(a), changed ? 1u : 0u) << "announced exactly when a mark moved";
      }
      EXPECT_EQ(said.count(const_cast<ifa_t *>(self)), 0u);
      secondary.clear();
    };
    // ASSERT_EQ inside a lambda leaves only the lambda. The HasFailure() test at the end of each
    // step is what actually stops the sequence.
    auto check_state = [&]() {
      for (size_t f = 0; f < m.fams.size(); f++) {
        iff_t *iff = m.fams[f].iff;
        std::vector<ifa_t *> want;
        for (int id : m.order[f]) want.push_back(rec[static_cast<size_t>(id)]);
        ASSERT_EQ(list(iff), want) << "family " << f;
        for (int id : m.order[f]) {
          ifa_t *a = rec[static_cast<size_t>(id)];
          EXPECT_EQ(a->ifa_flags, m.e(id).flags) << "address " << id;
          // The leader is the first member in list order, whatever marks it has. An entry without
          // a destination leads itself.
          std::vector<int> g = m.group(m.e(id));
          EXPECT_EQ(a->ifa_subnet, rec[static_cast<size_t>(g[0])]) << "leader of " << id;
        }
        ifa_t *p = m.primary[f] < 0 ? nullptr : rec[static_cast<size_t>(m.primary[f])];
        EXPECT_EQ(iff->iff_primary, p);
      }
      ifa_t *t = m.tp < 0 ? nullptr : rec[static_cast<size_t>(m.tp)];
      EXPECT_EQ(table_.rtb_primary_ifa, t);
      EXPECT_EQ(table_address(), m.tp < 0 ? 0u : m.e(m.tp).local);
      EXPECT_EQ(table_.rtb_primary_loopback != 0, m.tp >= 0 && m.fams[static_cast<size_t>(m.e(m.tp).fam)].loopback);
    };
    // Three of the eight choices are 0, which makes plain addresses the commonest kind.
    // IFAF_CONF_PRIMARY together with IFAF_NO_PRIMARY is not drawn.
    auto flags_of = [&]() {
      static constexpr uint16_t choices[] = {0, 0, 0, IFAF_CONF_PRIMARY, IFAF_PREFERRED, IFAF_NO_PRIMARY,
                                             IFAF_CONF_PRIMARY | IFAF_PREFERRED, IFAF_PREFERRED | IFAF_NO_PRIMARY};
      return choices[rng() % 8];
    };

    for (int step = 0; step < 60; step++) {
      // 0 to 4 adds, 5 to 7 changes flags, 8 and 9 delete. With nothing live an add is forced,
      // which also keeps the modulo by live.size() below from dividing by zero.
      int op = static_cast<int>(rng() % 10);
      if (op < 5 || live.empty()) {
        m_entry x{};
        x.fam = static_cast<int>(rng() % 3);
        x.local = kLocals[rng() % 7];
        x.subnet = static_cast<int>(rng() % 3) - 1;
        x.flags = flags_of();
        bool dup = false;
        for (int id : live)
          dup |= m.e(id).fam == x.fam && m.e(id).local == x.local && m.e(id).subnet == x.subnet;
        // in_ifaadd stops the system on a duplicate, so such a draw is dropped before model,
        // records or next hops are touched.
        if (dup) continue;
        rnh_t *d = nullptr;
        if (x.subnet >= 0) {
          // A reference into the map: operator[] creates a null slot for a new group, and the
          // assignment below fills it in place.
          rnh_t *&slot = dest[{x.fam, x.subnet}];
          if (slot == nullptr) slot = r.nh(kSubnets[x.subnet], 24, RNH_UNICAST);
          d = slot;
        }
        ifa_t *a = r.addr(x.local, d, x.flags);
        // The first member of a group represents it from the start. This runs before m.add(), so
        // m.all.size() is the id which that call is about to assign.
        if (d != nullptr && d->rnh_ifa == nullptr) {
          d->rnh_ifa = a;
          m.nh_owner[{x.fam, x.subnet}] = static_cast<int>(m.all.size());
        }
        auto before = snapshot();
        int want = m.add(x);
        rec.push_back(a);
        live.insert(m.all.back().id);
        ifa_t *got = in_ifaadd(m.fams[static_cast<size_t>(x.fam)].iff, a);
        EXPECT_EQ(got, want < 0 ? nullptr : rec[static_cast<size_t>(want)]) << "add " << step;
        // in_ifaadd reports the representative but leaves storing it to the caller. The next hop
        // and nh_owner are updated together here, otherwise the next add would be judged from
        // different states.
        if (got != nullptr && d != nullptr && d->rnh_ifa != got) {
          d->rnh_ifa = got;
          m.nh_owner[{x.fam, x.subnet}] = want;
        }
        check_announced(before, a);
        ASSERT_EQ(donor_ops.size(), 1u);
        EXPECT_EQ(donor_ops[0], std::make_pair(1, a));
        EXPECT_EQ(attached, std::vector<ifa_t *>{a});
      } else {
        auto it = live.begin();
        std::advance(it, static_cast<long>(rng() % live.size()));
        int id = *it;
        ifa_t *a = rec[static_cast<size_t>(id)];
        iff_t *iff = m.fams[static_cast<size_t>(m.e(id).fam)].iff;
        auto before = snapshot();
        if (op < 8) {
          uint16_t nf = flags_of();
          // The model changes its own copy of the flags, and the record gets the same bits by
          // hand, because in_ifachangef expects the new request flags to be in place already.
          int want = m.change(id, nf);
          a->ifa_flags = static_cast<uint16_t>((a->ifa_flags & ~IFAF_REQUEST_MASK) | nf);
          ifa_t *got = in_ifachangef(iff, a);
          EXPECT_EQ(got, want < 0 ? nullptr : rec[static_cast<size_t>(want)]) << "change " << step;
          check_announced(before, a);
          // An address without a local next hop is no donor, so its change is not passed on.
          EXPECT_EQ(donor_ops.size(), m.e(id).local != 0 ? 1u : 0u);
        } else {
          const m_entry x = m.e(id);
          int want = m.remove(id);
          live.erase(id);
          ifa_t *got = in_ifadelete(iff, a);
          EXPECT_EQ(got, want < 0 ? nullptr : rec[static_cast<size_t>(want)]) << "delete " << step;
          if (x.subnet >= 0) {
            bool left = false;
            // Looks for remaining members in live, from which the address has just been erased.
            for (int o : live) left |= m.e(o).fam == x.fam && m.e(o).subnet == x.subnet;
            if (!left) {
              // With the last member gone the next hop is dropped too, so a later add to this
              // subnet starts with a new one whose rnh_ifa is not yet set.
              dest.erase({x.fam, x.subnet});
              m.nh_owner.erase({x.fam, x.subnet});
            } else if (got != nullptr) {
              dest[{x.fam, x.subnet}]->rnh_ifa = got;
              m.nh_owner[{x.fam, x.subnet}] = want;
            }
          }
          // The snapshot was taken while the address was still live. Its marks are cleared by the
          // delete, and that must not count as a change to announce.
          before.erase(a);
          check_announced(before, a);
          EXPECT_EQ(detaching, std::vector<ifa_t *>{a});
          EXPECT_EQ(a->ifa_next, nullptr);
        }
      }
      donor_ops.clear();
      attached.clear();
      detaching.clear();
      check_state();
      if (HasFailure()) return;
    }
    // The families stay in the index tables: they leave no primary behind
    // for the next sequence's table.
    for (auto &f : m.fams) {
      f.iff->iff_addrs = nullptr;
      f.iff->iff_primary = nullptr;
    }
  }
}

// ---- Named cases of the list ----

TEST_F(inet_addr, TheLowerAddressLeadsAndIsPrimaryUnlessTheOtherIsConfigured) {
  // The flag value doubles as unit number and index offset, so the two rounds work on separate
  // families.
  for (uint16_t second_flags : {uint16_t{0}, uint16_t{IFAF_CONF_PRIMARY}}) {
    SCOPED_TRACE(second_flags);
    iff_t *f = family(eth, second_flags, 10 + second_flags);
    table_.rtb_primary_ifa = nullptr;
    rnh_t *subnet = r.nh(ip(10, 0, 0, 0), 24, RNH_UNICAST);
    ifa_t *two = r.addr(ip(10, 0, 0, 2), subnet, second_flags);
    subnet->rnh_ifa = two;
    EXPECT_EQ(in_ifaadd(f, two), two);
    two->ifa_rtb_id = 4;  // as the address request sets it after the add
    ifa_t *one = r.addr(ip(10, 0, 0, 1), subnet);
    // The new first member takes the subnet: .2 is not preferred.
    EXPECT_EQ(in_ifaadd(f, one), one);
    EXPECT_EQ(list(f), (std::vector<ifa_t *>{one, two}));
    EXPECT_EQ(one->ifa_subnet, one);
    EXPECT_EQ(two->ifa_subnet, one);
    // Subnet owner and primary are separate roles. With the configured flag .2 becomes the
    // primary, while .1 leads and owns the subnet in both rounds.
    ifa_t *primary = second_flags ? two : one;
    EXPECT_EQ(f->iff_primary, primary);
    EXPECT_TRUE(primary->ifa_flags & IFAF_CURRENT_PRIMARY);
    EXPECT_EQ(table_.rtb_primary_ifa, primary);
    EXPECT_EQ(table_address(), second_flags ? ip(10, 0, 0, 2) : ip(10, 0, 0, 1));
    EXPECT_TRUE(one->ifa_flags & IFAF_SUBNET_OWNER);
    EXPECT_FALSE(two->ifa_flags & IFAF_SUBNET_OWNER);
  }
}

TEST_F(inet_addr, LoopbackNetOnTheLoopbackDeviceIsNeverPrimary) {
  iff_t *loop = family(lo, 0, 20);
  ifa_t *host = r.addr(ip(127, 0, 0, 1), nullptr, IFAF_CONF_PRIMARY);
  (void)in_ifaadd(loop, host);
  EXPECT_EQ(loop->iff_primary, nullptr);
  EXPECT_EQ(table_.rtb_primary_ifa, nullptr);
  ifa_t *other = r.addr(ip(10, 255, 0, 1), nullptr);
  (void)in_ifaadd(loop, other);
  EXPECT_EQ(loop->iff_primary, other);
  EXPECT_EQ(table_.rtb_primary_ifa, other) << "a family on the loopback device takes the table";
  EXPECT_NE(table_.rtb_primary_loopback, 0);
  // A change of flags does not bring the loopback-net address in either.
  host->ifa_flags = IFAF_CONF_PRIMARY;
  (void)in_ifachangef(loop, host);
  EXPECT_EQ(loop->iff_primary, other);
  // On another device the same address can be primary.
  iff_t *f = family(eth, 0, 10);
  ifa_t *elsewhere = r.addr(ip(127, 0, 0, 1), nullptr);
  (void)in_ifaadd(f, elsewhere);
  EXPECT_EQ(f->iff_primary, elsewhere);
}

TEST_F(inet_addr, DeletingTheOwnerOfAThreeAddressSubnet) {
  struct row {
    uint16_t flags[3];
    // 0 stands for .2 and 1 for .3, since .1 is the address that gets deleted. In the first row .3
    // wins by being preferred, in the second .2 by list order, and in the third .3 because .2
    // carries IFAF_NO_PRIMARY.
    int next_owner;  // index among the remaining two
  } rows[] = {{{IFAF_PREFERRED, 0, IFAF_PREFERRED}, 1}, {{0, 0, 0}, 0}, {{0, IFAF_NO_PRIMARY, 0}, 1}};
  uint32_t unit = 0;
  for (const row &w : rows) {
    iff_t *f = family(eth, unit, 10 + unit);
    unit++;
    rnh_t *subnet = r.nh(ip(10, 0, 0, 0), 24, RNH_UNICAST);
    ifa_t *a[3];
    for (int i = 0; i < 3; i++) {
      a[i] = r.addr(ip(10, 0, 0, static_cast<int>(1 + i)), subnet, w.flags[i]);
      if (i == 0) subnet->rnh_ifa = a[0];
      (void)in_ifaadd(f, a[i]);
    }
    ASSERT_TRUE(a[0]->ifa_flags & IFAF_SUBNET_OWNER);
    // Drops what the three adds announced, so that the count at the end belongs to the delete
    // alone.
    secondary.clear();
    ifa_t *want = a[1 + w.next_owner];
    EXPECT_EQ(in_ifadelete(f, a[0]), want);
    EXPECT_TRUE(want->ifa_flags & IFAF_SUBNET_OWNER);
    EXPECT_EQ(a[1]->ifa_subnet, a[1]);
    // Leadership goes by list order alone: .2 leads in every row, also where .3 is the new owner.
    EXPECT_EQ(a[2]->ifa_subnet, a[1]);
    EXPECT_EQ(std::count(secondary.begin(), secondary.end(), want), 1);
  }
}

TEST_F(inet_addr, TheTablePrimaryFallsBackWhenItsFamilyEmpties) {
  // The default family has index 10, between 11 and 3. Its win over index 3 can therefore not come
  // from the index rule.
  iff_t *def = family(eth, 0, 10), *other = family(eth, 1, 11), *low = family(eth, 2, 3);
  table_.rtb_primary_iff = def;
  ifa_t *a = r.addr(ip(10, 0, 0, 1), nullptr), *b = r.addr(ip(10, 1, 0, 1), nullptr),
        *c = r.addr(ip(10, 2, 0, 1), nullptr);
  (void)in_ifaadd(other, b);
  (void)in_ifaadd(low, c);
  EXPECT_EQ(table_.rtb_primary_ifa, c) << "the lower unit index wins over a non-default family";
  (void)in_ifaadd(def, a);
  EXPECT_EQ(table_.rtb_primary_ifa, a) << "the default family takes the table";
  (void)in_ifadelete(def, a);
  EXPECT_EQ(table_.rtb_primary_ifa, c) << "the first family by index that has a primary";
  (void)in_ifadelete(low, c);
  EXPECT_EQ(table_.rtb_primary_ifa, b);
  (void)in_ifadelete(other, b);
  EXPECT_EQ(table_.rtb_primary_ifa, nullptr);
  EXPECT_EQ(table_address(), 0u) << "the table's record holds 0.0.0.0";
}

TEST_F(inet_addr, ADuplicateStopsTheSystem) {
  iff_t *f = family(eth, 0, 10);
  rnh_t *subnet = r.nh(ip(10, 0, 0, 0), 24, RNH_UNICAST);
  (void)in_ifaadd(f, r.addr(ip(10, 0, 0, 1), subnet));
  ifa_t *again = r.addr(ip(10, 0, 0, 1), subnet);
  // The failing add runs in a child process. In this process the list still holds one record, so
  // the second add after it brings the size to 2.
  EXPECT_DEATH((void)in_ifaadd(f, again), "in_ifaadd duplicate");
  // The same addresses in another table are not duplicates.
  again->ifa_rtb_id = 1;
  (void)in_ifaadd(f, again);
  EXPECT_EQ(list(f).size(), 2u);
}

TEST_F(inet_addr, LookupsByAddress) {
  iff_t *f = family(eth, 0, 10);
  rnh_t *subnet = r.nh(ip(10, 0, 0, 0), 24, RNH_UNICAST);
  ifa_t *one = r.addr(ip(10, 0, 0, 1), subnet), *five = r.addr(ip(10, 0, 0, 5), subnet),
        *bare = r.addr(ip(10, 0, 0, 3), nullptr), *nolocal = r.addr(0, r.nh(ip(10, 9, 0, 0), 16, RNH_UNICAST));
  for (ifa_t *a : {one, five, bare, nolocal}) (void)in_ifaadd(f, a);
  // The record without a local address comes first, and .3 without a destination sits between .1
  // and .5, because the local address is compared before the destination.
  EXPECT_EQ(list(f), (std::vector<ifa_t *>{nolocal, one, bare, five}));
  addr4 net(ip(10, 0, 0, 0)), l1(ip(10, 0, 0, 1)), l3(ip(10, 0, 0, 3)), l4(ip(10, 0, 0, 4)),
      net9(ip(10, 9, 0, 0));
  EXPECT_EQ(in_ifaget(f, net.b, 24, l1.b, 32), one);
  EXPECT_EQ(in_ifaget(f, nullptr, 0, l1.b, 32), nullptr) << "an address with a destination needs one";
  EXPECT_EQ(in_ifaget(f, nullptr, 0, l3.b, 32), bare);
  EXPECT_EQ(in_ifaget(f, net.b, 24, l3.b, 32), nullptr) << "an address without one matches only none";
  EXPECT_EQ(in_ifaget(f, net9.b, 16, nullptr, 0), nolocal);
  EXPECT_EQ(in_ifaget(f, net.b, 24, l4.b, 32), nullptr);

  // An empty key starts the walk. Passing the keys of a returned record gives the one after it, so
  // a caller can walk the list without holding a pointer into it.
  EXPECT_EQ(in_ifagetnext(f, nullptr, 0, nullptr, 0), nolocal);
  EXPECT_EQ(in_ifagetnext(f, net9.b, 16, nullptr, 0), one);
  EXPECT_EQ(in_ifagetnext(f, net.b, 24, l1.b, 32), bare);
  EXPECT_EQ(in_ifagetnext(f, nullptr, 0, l3.b, 32), five);
  // A key that names no address goes on with the next one above it.
  EXPECT_EQ(in_ifagetnext(f, net.b, 24, l4.b, 32), five);
  addr4 l5(ip(10, 0, 0, 5));
  EXPECT_EQ(in_ifagetnext(f, net.b, 24, l5.b, 32), nullptr);
}

// ---- Source addresses ----

class inet_source : public inet_addr {
 protected:
  void SetUp() override {
    inet_addr::SetUp();
    table_.rtb_id = 4;
    table_addr_.sin_addr.s_addr = htonl(ip(192, 0, 2, 9));
    out_unit = family(eth, 0, 40);
    other_table = family(eth, 1, 41);
    other_table->iff_rtb_id = 7;
    out_unit->iff_rtb_id = 4;
    (void)in_ifaadd(out_unit, r.addr(ip(10, 4, 0, 1), nullptr));
    (void)in_ifaadd(other_table, r.addr(ip(10, 7, 0, 1), nullptr));
    fallback = family(eth, 2, 42);
    fallback->iff_rtb_id = 4;
    (void)in_ifaadd(fallback, r.addr(ip(10, 42, 0, 1), nullptr));
    table_addr_.sin_addr.s_addr = htonl(ip(192, 0, 2, 9));
    table_.rtb_primary_ifa = nullptr;
  }
  // An index of 0 stands for no output or fallback unit. The pattern in the result would show an
  // address that was not filled in, and the return value must be the pointer passed in.
  uint32_t source(struct rtb *rtb, rnh_t *nh, uint32_t out_ifl, uint32_t fallback_ifl, int flag) {
    struct in_addr a = {0x5a5a5a5a};
    EXPECT_EQ(in_primary(&a, rtb, nh, out_ifl, fallback_ifl, flag), &a);
    return host_of(a);
  }
  rnh_t *gateway(iff_t *iff, uint8_t type = RNH_UNICAST) {
    rnh_t *nh = r.nh(ip(10, 4, 0, 99), 32, type);
    nh->rnh_iff = iff;
    return nh;
  }
  iff_t *out_unit = nullptr, *other_table = nullptr, *fallback = nullptr;
};

TEST_F(inet_source, TheTableAddressForOrdinaryNextHopsWhenSelectionIsOn) {
  rnh_t *nh = gateway(out_unit);
  EXPECT_EQ(source(&table_, nh, 0, 0, 0), ip(10, 4, 0, 1)) << "selection off: the family's primary";
  ip_local_address_selection = 1;
  EXPECT_EQ(source(&table_, nh, 40, 0, 0), ip(192, 0, 2, 9)) << "before the output unit";
  EXPECT_EQ(source(&table_, nh, 0, 0, 1), ip(10, 4, 0, 1)) << "the caller's flag";
  table_.rtb_flags = RTBF_PRIVATE1;
  EXPECT_EQ(source(&table_, nh, 0, 0, 0), ip(10, 4, 0, 1)) << "a table that refuses it";
  table_.rtb_flags = 0;
  // Runs over the numeric range of next hop types, both ends included. None of them gets the
  // table's address although selection is on. The message casts t because a uint8_t would be
  // printed as a character.
  for (uint8_t t = RNH_LOCAL; t <= RNH_MDISCARD; t++)
    EXPECT_EQ(source(&table_, gateway(out_unit, t), 0, 0, 0), ip(10, 4, 0, 1)) << "type " << int(t);
  rnh_t *mresolve = r.nh(ip(224, 1, 0, 0), 16, RNH_RESOLVE);
  mresolve->rnh_iff = out_unit;
  EXPECT_EQ(source(&table_, mresolve, 0, 0, 0), ip(10, 4, 0, 1)) << "a multicast resolve";
  rnh_t *resolve = r.nh(ip(10, 5, 0, 0), 16, RNH_RESOLVE);
  resolve->rnh_iff = out_unit;
  EXPECT_EQ(source(&table_, resolve, 0, 0, 0), ip(192, 0, 2, 9)) << "a unicast resolve";
  EXPECT_EQ(source(&table_, nullptr, 40, 0, 0), ip(10, 4, 0, 1)) << "no next hop";
}

TEST_F(inet_source, TheRulesInTurn) {
  // 2: the output unit.
  EXPECT_EQ(source(&table_, gateway(other_table), 41, 42, 0), ip(10, 7, 0, 1));
  // 3: the next hop's own address record, when its family uses the table.
  rnh_t *nh = gateway(out_unit);
  nh->rnh_ifa = r.addr(ip(10, 4, 0, 77), nullptr);
  EXPECT_EQ(source(&table_, nh, 0, 42, 0), ip(10, 4, 0, 77));
  EXPECT_EQ(source(nullptr, nh, 0, 42, 0), ip(10, 4, 0, 77)) << "no table: any family";
  // 3a: the family's primary.
  EXPECT_EQ(source(&table_, gateway(out_unit), 0, 42, 0), ip(10, 4, 0, 1));
  // A family of another table gives nothing: 4, the fallback unit.
  rnh_t *foreign = gateway(other_table);
  foreign->rnh_ifa = r.addr(ip(10, 7, 0, 77), nullptr);
  EXPECT_EQ(source(&table_, foreign, 0, 42, 0), ip(10, 42, 0, 1));
  // 5: the table's address, or 0.0.0.0 without a table.
  EXPECT_EQ(source(&table_, foreign, 0, 0, 0), ip(192, 0, 2, 9));
  EXPECT_EQ(source(&table_, nullptr, 0, 0, 0), ip(192, 0, 2, 9));
  EXPECT_EQ(source(nullptr, nullptr, 0, 0, 0), 0u);
  table_.rtb_addr = nullptr;
  EXPECT_EQ(source(&table_, nullptr, 0, 0, 0), 0u);
  // A family on the local device lends nothing of its own.
  iff_t *local = h.family(h.unit(&ifd_local, 0, 90), IF_AF_INET);
  local->iff_rtb_id = 4;
  (void)in_ifaadd(local, r.addr(ip(10, 90, 0, 1), nullptr));
  // The family uses table 4 and has a primary, so apart from its device it would supply 10.90.0.1.
  // The fallback unit answers instead.
  EXPECT_EQ(source(&table_, gateway(local), 0, 42, 0), ip(10, 42, 0, 1));
}

// The table id of the MPLS family or of its IPv4 neighbour can admit the unit's address. IPv4 is
// kept in table 7 throughout, so changing the MPLS family from 4 to 9 takes away the one match and
// leaves the table's own address.
TEST_F(inet_source, AnMplsFamilyLendsItsUnitsIpv4Primary) {
  ifl_t *ifl = h.unit(eth, 5, 45);
  iff_t *mpls = h.family(ifl, 37);
  iff_t *inet = h.family(ifl, IF_AF_INET);
  inet->iff_rtb_id = 7;
  (void)in_ifaadd(inet, r.addr(ip(10, 45, 0, 1), nullptr));
  mpls->iff_rtb_id = 4;
  EXPECT_EQ(source(&table_, gateway(mpls), 0, 0, 0), ip(10, 45, 0, 1)) << "the MPLS family uses the table";
  mpls->iff_rtb_id = 9;
  EXPECT_EQ(source(&table_, gateway(mpls), 0, 0, 0), ip(192, 0, 2, 9)) << "neither uses the table";
  EXPECT_EQ(source(nullptr, gateway(mpls), 0, 0, 0), ip(10, 45, 0, 1)) << "no table";
}

TEST_F(inet_source, ACompositeNextHopStopsTheSystem) {
  rnh_t *comp = gateway(out_unit, RNH_COMPOSITE);
  struct in_addr a;
  EXPECT_DEATH((void)in_primary(&a, &table_, comp, 0, 0, 1), "rnh->rnh_type != RNH_COMPOSITE");
}

// ---- Address requests of local units ----

class inet_local_request : public inet_addr {
 protected:
  void SetUp() override {
    inet_addr::SetUp();
    local = h.family(h.unit(&ifd_local, 3, 3), IF_AF_INET, 0);
    kmem::log().clear();
  }
  // The defaults describe a plain /32 local address. Tests change one length at a time:
  // destination and fifth address are fixed values, and a length of 0 passes null for them.
  int request(int op, uint32_t addr, uint16_t llen = 32, uint16_t len5 = 0, uint16_t plen = 32,
              uint16_t dlen = 0) {
    addr4 a(addr), fifth(ip(10, 0, 0, 9)), d(ip(10, 0, 0, 2));
    // An address no record can have, and it is not dereferenced. A null in got after a failed
    // lookup must therefore have been stored by the request.
    got = reinterpret_cast<ifa_t *>(1);
    return in_ifalrequest(local, op, dlen, dlen != 0 ? d.b : nullptr, llen, a.b, 0, nullptr, 0, nullptr, len5,
                          len5 != 0 ? fifth.b : nullptr, plen, 0, &got);
  }
  iff_t *local = nullptr;
  ifa_t *got = nullptr;
};

TEST_F(inet_local_request, RefusalsAndLookups) {
  ifa_t *have = r.addr(ip(10, 0, 0, 1), nullptr);
  (void)in_ifaadd(local, have);
  EXPECT_EQ(request(IFOP_ADD, ip(10, 0, 0, 1), 32, 32), EINVAL) << "a fifth address";
  EXPECT_EQ(request(IFOP_ADD, ip(10, 0, 0, 1)), EEXIST);
  EXPECT_EQ(request(IFOP_GET, ip(10, 0, 0, 1)), 0);
  EXPECT_EQ(got, have);
  EXPECT_EQ(request(IFOP_GET, ip(10, 0, 0, 2)), ENOENT);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(request(IFOP_GETNEXT, ip(10, 0, 0, 0)), 0);
  EXPECT_EQ(got, have);
  EXPECT_EQ(request(IFOP_GETNEXT, ip(10, 0, 0, 1)), ENOENT);
  EXPECT_EQ(request(IFOP_DELETE, ip(10, 0, 0, 2)), ENOENT);
  EXPECT_EQ(request(IFOP_CHANGE, ip(10, 0, 0, 1)), EOPNOTSUPP);
  EXPECT_EQ(request(IFOP_CLEAR, ip(10, 0, 0, 1)), EOPNOTSUPP);
  // The search is for plain text, not a pattern, so the dots are literal, and a position of 0 ties
  // the match to the start of the line.
  bool debug_line = false;
  for (auto &[pri, text] : kmem::log())
    debug_line |= pri == LOG_DEBUG && text.find("in_ifalrequest: .local. op 1 local 0x") == 0;
  EXPECT_TRUE(debug_line);
}

// The address exists, so with sound lengths the add fails with EEXIST. Getting EINVAL instead
// shows that the length was refused before the list was consulted, and DELETE likewise leaves the
// record alone.
TEST_F(inet_local_request, LengthsBeyondThirtyTwoAreRefusedBeforeAnyLookup) {
  (void)in_ifaadd(local, r.addr(ip(10, 0, 0, 1), nullptr));
  // The same request with sound lengths finds the address.
  EXPECT_EQ(request(IFOP_ADD, ip(10, 0, 0, 1)), EEXIST);
  EXPECT_EQ(request(IFOP_ADD, ip(10, 0, 0, 1), 32, 0, 33), EINVAL);
  EXPECT_EQ(request(IFOP_ADD, ip(10, 0, 0, 1), 40), EINVAL);
  EXPECT_EQ(request(IFOP_GET, ip(10, 0, 0, 1), 32, 0, 32, 64), EINVAL);
  EXPECT_EQ(request(IFOP_DELETE, ip(10, 0, 0, 1), 255), EINVAL);
}

TEST_F(inet_local_request, AnAddressThatFailsTheChecksIsLoggedAndRefused) {
  EXPECT_EQ(request(IFOP_ADD, ip(224, 0, 0, 5)), EADDRNOTAVAIL);
  EXPECT_EQ(request(IFOP_ADD, 0, 0), EDESTADDRREQ);
  int info = 0;
  for (auto &[pri, text] : kmem::log())
    if (pri == LOG_INFO && text.find("in_ifalrequest: in_chkaddrs() local ") == 0) info++;
  // One line for each of the two refused adds, so both went through the logging path.
  EXPECT_EQ(info, 2);
  EXPECT_EQ(local->iff_addrs, nullptr);
}

// ---- Address ioctls ----

class inet_control : public inet_addr {
 protected:
  // The first two bytes of the address area carry the requested form, 0 for the first address and
  // 1 for the primary. The answer overwrites the same area, so the request is rebuilt for each
  // call.
  int ioctl(u_long cmd, ifl_t *ifl, uint16_t form = 0) {
    memset(&req, 0, sizeof req);
    memcpy(req.ifr_ifru.ifru_addr, &form, sizeof form);
    return in_control(nullptr, cmd, &req, reinterpret_cast<struct ifnet *>(ifl), nullptr);
  }
  // Copies the bytes out instead of casting the buffer, which avoids any question of alignment,
  // and checks length and family along the way.
  uint32_t answer() const {
    struct sockaddr_in sin;
    memcpy(&sin, req.ifr_ifru.ifru_addr, sizeof sin);
    EXPECT_EQ(sin.sin_len, 16);
    EXPECT_EQ(sin.sin_family, AF_INET_CODE);
    return ntohl(sin.sin_addr.s_addr);
  }
  // A next hop that points at its own socket address.
  rnh_t *with_sockaddr(rnh_t *nh) {
    // A deque keeps existing elements in place when it grows at the end. With a vector the
    // rnh_addr pointers handed out earlier would dangle after a reallocation.
    auto &sin = addrs_.emplace_back();
    in_sockaddr_set(&sin, nh->rnh_rt->rt_prefix);
    nh->rnh_addr = &sin;
    return nh;
  }
  struct ifreq req;
  std::deque<struct sockaddr_in> addrs_;
};

TEST_F(inet_control, AddressDestinationBroadcastAndMask) {
  ifd_t *p2p = h.device("so-1/0/0", 9, 0, IFDS_P2P);
  ifl_t *ifl = h.unit(p2p, 0, 50);
  iff_t *f = h.family(ifl, IF_AF_INET);
  ifa_t *first = r.addr(ip(10, 0, 0, 1), with_sockaddr(r.nh(ip(10, 0, 0, 2), 32, RNH_UNICAST)));
  with_sockaddr(static_cast<rnh_t *>(first->ifa_nh[IFA_NH_LOCAL]));
  first->ifa_nh[IFA_NH_BCAST] = r.nh(ip(10, 0, 0, 255), 32, RNH_BCAST);
  ifa_t *second = r.addr(ip(10, 1, 0, 1), r.nh(ip(10, 1, 0, 0), 24, RNH_UNICAST));
  with_sockaddr(static_cast<rnh_t *>(second->ifa_nh[IFA_NH_LOCAL]));
  // The list is linked by hand instead of through in_ifaadd. That allows the second record to
  // carry the primary mark while the first does not, which tells the two forms of SIOCGIFADDR
  // apart.
  f->iff_addrs = first;
  first->ifa_next = second;
  second->ifa_flags = IFAF_CURRENT_PRIMARY;

  EXPECT_EQ(ioctl(SIOCGIFADDR, ifl), 0);
  EXPECT_EQ(answer(), ip(10, 0, 0, 1));
  EXPECT_EQ(ioctl(SIOCGIFADDR, ifl, 1), 0) << "the primary form";
  EXPECT_EQ(answer(), ip(10, 1, 0, 1));
  second->ifa_flags = 0;
  EXPECT_EQ(ioctl(SIOCGIFADDR, ifl, 1), 0) << "no primary: the first";
  EXPECT_EQ(answer(), ip(10, 0, 0, 1));

  EXPECT_EQ(ioctl(SIOCGIFDSTADDR, ifl), 0);
  EXPECT_EQ(answer(), ip(10, 0, 0, 2));
  EXPECT_EQ(ioctl(SIOCGIFBRDADDR, ifl), 0);
  EXPECT_EQ(answer(), ip(10, 0, 0, 255));
  EXPECT_EQ(ioctl(SIOCGIFNETMASK, ifl), 0);
  EXPECT_EQ(answer(), ip(255, 255, 255, 255)) << "a /32 destination";
  // Bytes 2 and 3 are the port and bytes 8 to 15 the padding of the socket address. They must come
  // back as zero, not as leftovers.
  EXPECT_EQ(req.ifr_ifru.ifru_addr[2] | req.ifr_ifru.ifru_addr[3], 0);
  for (int i = 8; i < 16; i++) EXPECT_EQ(req.ifr_ifru.ifru_addr[i], 0);
  // Makes the /24 record the first one. It has no broadcast next hop, so the same requests now
  // give another mask and a refusal.
  f->iff_addrs = second;
  EXPECT_EQ(ioctl(SIOCGIFNETMASK, ifl), 0);
  EXPECT_EQ(answer(), ip(255, 255, 255, 0));
  EXPECT_EQ(ioctl(SIOCGIFBRDADDR, ifl), EADDRNOTAVAIL);
  second->ifa_nh[IFA_NH_DEST] = nullptr;
  EXPECT_EQ(ioctl(SIOCGIFNETMASK, ifl), 0);
  EXPECT_EQ(answer(), 0u) << "no destination: the mask of length 0";
  EXPECT_EQ(ioctl(SIOCGIFDSTADDR, ifl), EADDRNOTAVAIL);
}

TEST_F(inet_control, Refusals) {
  EXPECT_EQ(ioctl(SIOCGIFADDR, nullptr), ENXIO);
  ifl_t *multi = h.unit(eth, 0, 51);
  iff_t *f = h.family(multi, IF_AF_INET);
  EXPECT_EQ(ioctl(SIOCGIFDSTADDR, multi), EINVAL) << "not a point-to-point device";
  EXPECT_EQ(ioctl(SIOCGIFADDR, multi), EADDRNOTAVAIL);
  EXPECT_EQ(ioctl(SIOCGIFNETMASK, multi), EADDRNOTAVAIL);
  f->iff_addrs = r.addr(ip(10, 0, 0, 1), nullptr);
  // The family has an address by now, so the refusal is decided by the device flags and not by an
  // empty list. The flags are reset for the checks that follow.
  eth->ifd_flags = 0x80;
  EXPECT_EQ(ioctl(SIOCGIFBRDADDR, multi), EINVAL);
  eth->ifd_flags = 0;
  EXPECT_EQ(ioctl(SIOCSIFADDR, multi), EOPNOTSUPP);
  EXPECT_EQ(ioctl(SIOCGIFMTU, multi), EOPNOTSUPP);
  EXPECT_EQ(ioctl(SIOCGIFADDR, h.unit(eth, 1, 52)), EADDRNOTAVAIL) << "no IPv4 family";
}

}  // namespace
