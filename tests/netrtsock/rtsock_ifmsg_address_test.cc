// Address and interface-destination messages over a started interface
// layer with the "tst" device type: the prefixes an address message
// carries from its next hops' routes, the call-control block, the IPv6
// flags and collision count, the next-hop objects, what a request hands
// the family, the refusal of prefixes shorter than their length, the
// delete form kept in a snapshot, destination requests and the VRRP state
// of the request in progress.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "idl/ifinfo_idl.h"
#include "idl/ifmsg_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/rts_idl.h"
#include "ifmsg_support.h"
#include "kmem_hooks.h"
#include "net/if_ppp.h"
#include "netinet6/in6_ifa.h"
#include "netrtsock/rts_ifamsg.h"
#include "netrtsock/rts_ifmsg.h"
#include "sys/errno.h"

namespace {

// A next hop that is its own route (the route layer's readers are
// wrapped below): an index, a length and the prefix bytes.
struct routed_nh {
  // A null next hop also reports index 0, so the tests use nonzero indexes where they check one.
  uint32_t index;
  uint16_t plen;
  // Room for a 16-byte IPv6 prefix with zeros behind it. The constructor copies the whole prefix
  // without a bound, so a prefix list longer than 20 bytes would overrun the array.
  uint8_t bytes[20] = {};
  routed_nh(std::vector<uint8_t> prefix, uint16_t len, uint32_t ix) : index(ix), plen(len) {
    memcpy(bytes, prefix.data(), prefix.size());
  }
  // Hands out the object's own address as the next hop, with no ownership. An address holding it
  // must not be followed once the test's local has gone out of scope, which is why the fixture
  // clears these pointers before it deletes.
  void *nh() { return this; }
};

// What the PPP and IPv6 layers answer in these tests.
struct neighbours {
  // One set of answers for whatever unit or address is asked about; the wrapped functions ignore
  // their argument. SetUp resets it, and a test changes it between builds to move from one case to
  // the next.
  bool ppp = false;
  const uint8_t *ppp_cc = nullptr;
  const uint8_t *unit_cc = nullptr;
  uint32_t collisions = 0;
} nb;

}  // namespace

extern "C" {
// The route is the same pointer as the next hop, so the two readers below can cast it back to
// routed_nh. A null next hop becomes a null route, which reads as length 0 with no bytes; that is
// how an empty slot ends up as "0/" in the expectations.
void *__wrap_rt_nh_route(void *nh) { return nh; }
unsigned __wrap_rt_route_plen(void *route) { return route != nullptr ? static_cast<routed_nh *>(route)->plen : 0; }
const uint8_t *__wrap_rt_route_prefix(void *route) {
  return route != nullptr ? static_cast<routed_nh *>(route)->bytes : nullptr;
}
uint32_t __wrap_rt_nh_index(void *nh) { return nh != nullptr ? static_cast<routed_nh *>(nh)->index : 0; }
// The test's next hops are no next-hop records, so none is a container's.
int __wrap_rnh_is_cont_nh(void *) { return 0; }
bool __wrap_is_ppp_ifl(ifl_t *) { return nb.ppp; }
const uint8_t *__wrap_ppp_ifl_call_control(ifl_t *) { return nb.ppp_cc; }
const uint8_t *__wrap_ifl_call_control(ifl_t *) { return nb.unit_cc; }
uint32_t __wrap_in6_ifa_collisions(ifa_t *) { return nb.collisions; }
}

namespace {

using ifmsg::packets;

// Two digits per byte, high half first, so 0x0a becomes "0a". An empty prefix gives an empty
// string and its pointer is not read.
std::string hex(const uint8_t *p, uint32_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < n; i++) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}
// Prints the bit length and then the bytes the message really carries, taken from addr_len and not
// worked out from plen. Padding is therefore visible: 33 bits in 8 bytes print sixteen hex digits.
std::string prefix_str(const struct prefix &p) { return std::to_string(p.plen) + "/" + hex(p.addr, p.addr_len); }

// What the family's address slot saw of the last request.
struct seen_request {
  // A count of 0 after a refused request proves that the refusal came before the family was
  // called.
  int calls = 0;
  int op = 0;
  uint8_t addi_valid = 0;
  uint16_t lens[5] = {};
  void *ptrs[5] = {};
} seen;

// Has static storage because the families keep a pointer to it. SetUp refills it from the tst
// table and then replaces one slot.
struct iff_procs watched_procs;
// Records the arguments and passes the request on unchanged, so addresses are still really added
// and deleted. It calls through tst_family_procs and not through iff->iff_procs, which points back
// at this function and would recurse.
int watch_ifarequest(iff_t *iff, int op, uint16_t l1, void *p1, uint16_t l2, void *p2, uint16_t l3, void *p3,
                     uint16_t l4, void *p4, uint16_t l5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out) {
  seen.calls++;
  seen.op = op;
  // The control block has to be read during the call, because its fields are back to zero once the
  // request has been answered. With no request in progress the recorded value stays as it was.
  if (struct rtcb *cb = current_rtcb) seen.addi_valid = cb->rtcb_addi_valid;
  uint16_t lens[] = {l1, l2, l3, l4, l5};
  void *ptrs[] = {p1, p2, p3, p4, p5};
  memcpy(seen.lens, lens, sizeof lens);
  memcpy(seen.ptrs, ptrs, sizeof ptrs);
  return tst::tst_family_procs.ifarequest(iff, op, l1, p1, l2, p2, l3, p3, l4, p4, l5, p5, plen, flags, out);
}

// Gives each test one device with unit 5 and two families on it, af 2 and af 28, whose address
// requests pass through the recorder. Tests plant next hops straight into the addresses they make,
// and the teardown undoes that before the layer sees the addresses again.
class ifmsg_address : public ::testing::Test {
 protected:
  void SetUp() override {
    tst::start();
    tst::result() = {};
    nb = {};
    seen = {};
    dev = tst::add_device("tstadr0");
    ASSERT_NE(dev, nullptr);
    unit = tst::add_unit(dev, 5);
    ASSERT_NE(unit, nullptr);
    v4 = tst::add_family(unit, 2);
    v6 = tst::add_family(unit, 28);
    ASSERT_NE(v4, nullptr);
    ASSERT_NE(v6, nullptr);
    watched_procs = tst::tst_family_procs;
    watched_procs.ifarequest = watch_ifarequest;
    // Both families share the table, so seen holds whichever family was asked last.
    v4->iff_procs = v6->iff_procs = &watched_procs;
  }
  void TearDown() override {
    for (iff_t *f : {v4, v6})
      while (f->iff_addrs != nullptr) {
        ifa_t *a = f->iff_addrs;
        // The next hops were locals of the test body, which has ended by now. Without clearing the
        // slots the delete could follow pointers to dead objects.
        memset(a->ifa_nh, 0, sizeof a->ifa_nh);
        tst::addr_request del("tstadr0", 5, f->iff_af);
        // A failed delete would leave the same address at the head of the list, and the loop would
        // not end; the assertion returns from the teardown instead.
        ASSERT_EQ(del.run(IFOP_DELETE), 0);
      }
    tst::remove_device(dev);
  }

  // Adds an address through the layer and returns it, or null after a recorded failure. The check
  // is an EXPECT because a fatal assertion cannot be used in a function that returns a value.
  ifa_t *address(iff_t *f, uint16_t flags = 0) {
    tst::addr_request r("tstadr0", 5, f->iff_af);
    r.req.iar_flags = flags;
    ifa_t *a = nullptr;
    EXPECT_EQ(r.run(IFOP_ADD, &a), 0);
    return a;
  }

  // A decoded address request naming the unit by index.
  struct ifa_msg request(int op, uint8_t af) {
    struct ifa_msg m{};
    m.hdr.type = 8;
    m.hdr.op = static_cast<uint8_t>(op);
    m.hdr.seqno = 91;
    // The unit is named by its index alone; the interface name in the message stays empty.
    m.ifl.idx = unit->ifl_index;
    m.af = af;
    m.plen = 24;
    return m;
  }

  ifd_t *dev = nullptr;
  ifl_t *unit = nullptr;
  iff_t *v4 = nullptr, *v6 = nullptr;
};

// Slot 0 of the address feeds subnet, slot 1 local and slot 2 dest. The test first leaves slot 2
// empty and then fills it with a length that is not a multiple of 8.
TEST_F(ifmsg_address, PrefixesComeFromTheNextHopsRoutes) {
  routed_nh dest({10, 1, 2, 0}, 24, 101), local({10, 1, 2, 7}, 32, 102), odd({0xab, 0xcd, 0xef, 0x12, 0xff}, 33, 103);
  ifa_t *a = address(v4, 0x4);
  // Written into the address directly, so that the values expected in the message are known and do
  // not depend on what the layer assigned.
  a->ifa_gennum = 4321;
  a->ifa_plen = 24;
  a->ifa_nh[0] = dest.nh();
  a->ifa_nh[1] = local.nh();
  packets out;
  ASSERT_EQ(rts_ifamput(IFOP_GET, 9, a, 0, &out.list), 0);
  auto *r = out.at<struct ifa_msg>(0);
  EXPECT_EQ(r->hdr.version, RTS_IFA_VERSION);
  EXPECT_EQ(r->hdr.type, 8);
  EXPECT_EQ(r->hdr.reserved9, RTS_IFA_FIXLEN);
  EXPECT_EQ(r->hdr.seqno, 9u);
  EXPECT_EQ(r->unit, 5u);
  EXPECT_EQ(r->ifd_index, dev->ifd_index);
  EXPECT_EQ(r->ifl.idx, unit->ifl_index);
  EXPECT_EQ(r->plen, 24);
  EXPECT_EQ(r->generation, 4321u);
  EXPECT_EQ(r->af, 2);
  EXPECT_EQ(r->flags, 0x4);
  EXPECT_STREQ(reinterpret_cast<char *>(r->ifd_name), "tstadr0");
  EXPECT_EQ(prefix_str(r->subnet), "24/0a010200");
  EXPECT_EQ(prefix_str(r->local), "32/0a010207");
  EXPECT_EQ(prefix_str(r->dest), "0/") << "no broadcast next hop";
  EXPECT_EQ(r->af_data_len, 0u);
  EXPECT_EQ(r->hdr.info_count, 0u) << "no next-hop option, not IPv6";
  // 156 bytes: two words for "tstadr0" with its NUL, and one word for each of the two 4-byte
  // prefixes. The empty third prefix adds nothing.
  EXPECT_EQ(rts_ifamlen(a, 0), 140 + 4 * (2 + 1 + 1));
  // Asking for the next-hop option adds 27 words, or 108 bytes, which makes 264.
  EXPECT_EQ(rts_ifamlen(a, 1), 140 + 4 * (2 + 1 + 1 + 27));
  // A length that is not a whole number of bytes: the bytes it needs, then zeros to the word.
  a->ifa_nh[2] = odd.nh();
  packets again;
  ASSERT_EQ(rts_ifamput(IFOP_GET, 9, a, 0, &again.list), 0);
  // 33 bits need five bytes, and three zeros fill up the second word. The fifth byte is carried as
  // ff although only its top bit belongs to the prefix, so bits beyond the length are not masked
  // off.
  EXPECT_EQ(prefix_str(again.at<struct ifa_msg>(0)->dest), "33/abcdef12ff000000");
}

TEST_F(ifmsg_address, CallControlBlockOfIpv4AddressesOnDialUnits) {
  // The two patterns do not share a value (1 to 65 against 200 down to 136), so a comparison
  // cannot pass with the wrong block.
  uint8_t ppp_cc[65], unit_cc[65];
  for (int i = 0; i < 65; i++) {
    ppp_cc[i] = static_cast<uint8_t>(i + 1);
    unit_cc[i] = static_cast<uint8_t>(200 - i);
  }
  // The last three flags plant blocks whether or not they should be used. An ordinary unit has
  // both available and still sends none, while encapsulation 28 takes the unit's own block even
  // though the PPP layer offers one as well.
  struct {
    const char *what;
    bool v6, ppp, ppp_block, unit_block;
    uint8_t encap;
    const uint8_t *want;
  } cases[] = {
      {"IPv4 on a PPP unit with a block", false, true, true, false, 0, ppp_cc},
      {"IPv4 on a PPP unit without a block", false, true, false, false, 0, nullptr},
      {"IPv4 on an ordinary unit", false, false, true, true, 0, nullptr},
      {"IPv4 on a unit of encapsulation 28 keeps its own", false, true, true, true, 28, unit_cc},
      {"IPv6 on a PPP unit", true, true, true, false, 0, nullptr},
  };
  ifa_t *a4 = address(v4), *a6 = address(v6);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    nb.ppp = c.ppp;
    nb.ppp_cc = c.ppp_block ? ppp_cc : nullptr;
    nb.unit_cc = c.unit_block ? unit_cc : nullptr;
    unit->ifl_encap = c.encap;
    packets out;
    ASSERT_EQ(rts_ifamput(IFOP_GET, 0, c.v6 ? a6 : a4, 0, &out.list), 0);
    auto *r = out.at<struct ifa_msg>(0);
    if (c.want == nullptr) {
      EXPECT_EQ(r->af_data_len, 0u);
    } else {
      ASSERT_EQ(r->af_data_len, 65u);
      EXPECT_EQ(memcmp(r->af_data, c.want, 65), 0);
    }
  }
  // The encapsulation was planted directly in the unit, so it is put back before the teardown
  // deletes the addresses.
  unit->ifl_encap = 0;
}

// Three conditions must hold together for the count to be sent: bit 11 (0x800) in the flags, a
// link-local local address, and an op other than delete. Each negative row breaks just one of
// them. The flags info is expected in all the rows, the delete included.
TEST_F(ifmsg_address, Ipv6FlagsAndTheCollisionCountOfLinkLocalAddresses) {
  // Link-local is fe80::/10, so only the top two bits of the second byte count. 0xbf & 0xc0 is
  // 0x80 and belongs to it; 0xc0 & 0xc0 is 0xc0 and does not. These two addresses sit on either
  // side of the upper edge.
  routed_nh ll({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 1),
      ll2({0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 2),
      global({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 3),
      site({0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 4);
  // Has bits above the low four, so that the cut shows: 0x35 & 0xf is 5, while the log line still
  // prints the whole 0x35.
  nb.collisions = 0x35;
  struct {
    const char *what;
    routed_nh *local;
    uint16_t flags;
    int op;
    bool col;
  } cases[] = {
      {"link-local fe80 with bit 11", &ll, 0x800, IFOP_GET, true},
      {"link-local febf with bit 11, as a change", &ll2, 0x801, IFOP_CHANGE, true},
      {"link-local without bit 11", &ll, 0x1, IFOP_GET, false},
      {"link-local with bit 11 in a delete", &ll, 0x800, IFOP_DELETE, false},
      {"global with bit 11", &global, 0x800, IFOP_GET, false},
      {"fec0 is not link-local", &site, 0x800, IFOP_GET, false},
  };
  ifa_t *a = address(v6);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    a->ifa_flags = c.flags;
    a->ifa_nh[1] = c.local->nh();
    // Cleared for each row, because a line left by an earlier row would make the search below
    // succeed for a build that logged nothing.
    kmem::log().clear();
    packets out;
    ASSERT_EQ(rts_ifamput(c.op, 0, a, 0, &out.list), 0);
    auto *r = out.at<struct ifa_msg>(0);
    struct rts_msg_info *fl = ifmsg::info_of(r->hdr, 243);
    ASSERT_NE(fl, nullptr) << "every IPv6 address carries its flags";
    EXPECT_EQ(fl->u.in6_addr_flags.flags, c.flags);
    struct rts_msg_info *col = ifmsg::info_of(r->hdr, 0x9000001);
    EXPECT_EQ(col != nullptr, c.col);
    if (col != nullptr) EXPECT_EQ(col->u.ifatlv_col.col, 0x5) << "the low 4 bits";
    bool logged = false;
    for (const auto &l : kmem::log())
      logged |= l.second.find("rts_ifamput: cc sent to DCD in tlv:0x5; whole cc in ifa:0x35") != std::string::npos;
    EXPECT_EQ(logged, c.col);
  }
  a->ifa_nh[1] = nullptr;
}

// Builds the same address twice, differing only in the last argument, to show that this argument
// alone decides whether info 104 is present.
TEST_F(ifmsg_address, TheNextHopOptionNamesTheAddressNextHops) {
  routed_nh d({10, 0, 0, 0}, 8, 501), l({10, 0, 0, 1}, 32, 502);
  ifa_t *a = address(v4);
  a->ifa_nh[0] = d.nh();
  a->ifa_nh[1] = l.nh();
  packets plain, withnh;
  ASSERT_EQ(rts_ifamput(IFOP_CHANGE, 0, a, 0, &plain.list), 0);
  EXPECT_EQ(ifmsg::info_of(plain.at<struct ifa_msg>(0)->hdr, 104), nullptr);
  ASSERT_EQ(rts_ifamput(IFOP_CHANGE, 0, a, 1, &withnh.list), 0);
  struct rts_msg_info *objs = ifmsg::info_of(withnh.at<struct ifa_msg>(0)->hdr, 104);
  ASSERT_NE(objs, nullptr);
  const auto &seq = objs->u.iftlv_type_id_idx_seq;
  // The sequence has nine entries although the address holds two next hops. An entry's place is
  // its slot, so an empty slot stays as an entry of type 0 and later entries do not move up.
  ASSERT_EQ(seq.triples_count, 9u);
  EXPECT_EQ(seq.triples[0].type, 1u);
  EXPECT_EQ(seq.triples[0].idx, 501u);
  EXPECT_EQ(seq.triples[1].id, 1u);
  EXPECT_EQ(seq.triples[1].idx, 502u);
  EXPECT_EQ(seq.triples[2].type, 0u) << "no broadcast next hop";
}

// A prefix must bring at least (bits + 7) / 8 bytes: 24 bits need 3, 32 need 4 and 9 need 2. Each
// of the three prefixes is checked before the family is called, so a refusal leaves no address and
// no reply.
TEST_F(ifmsg_address, RequestsHandTheItemsToTheFamilyAndRefuseShortPrefixes) {
  uint8_t sub[4] = {10, 9, 8, 0}, loc[4] = {10, 9, 8, 1};
  struct {
    const char *what;
    uint16_t sub_plen;
    uint32_t sub_len;
    uint16_t loc_plen;
    uint8_t *loc_addr;
    uint16_t sec_plen;
    uint32_t sec_len;
    int want;
  } cases[] = {
      {"whole prefixes", 24, 4, 32, loc, 0, 0, 0},
      {"exactly the bytes a length needs", 24, 3, 32, loc, 0, 0, 0},
      {"destination one byte short", 24, 2, 32, loc, 0, 0, EINVAL},
      {"local without bytes", 24, 4, 32, nullptr, 0, 0, EINVAL},
      {"secondary 9 bits in 1 byte", 24, 4, 32, loc, 9, 1, EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    seen = {};
    struct ifa_msg m = request(8, 2);
    // The items are the length in bits, the bytes, and the number of bytes supplied.
    m.subnet = {c.sub_plen, sub, c.sub_len};
    m.local = {c.loc_plen, c.loc_addr, c.loc_addr != nullptr ? 4u : 0u};
    m.ifa_f15 = {c.sec_plen, sub, c.sec_len};
    // 0x105 is 261, too large for the one-byte field in the control block; what remains of it
    // there is 0x05.
    uint8_t req_bytes[0x105] = {};
    m.ifa_f17 = req_bytes;
    m.ifa_f17_len = sizeof req_bytes;
    struct rtcb cb = ifmsg::requester();
    packets out;
    EXPECT_EQ(rts_ifamproc(&m, &out.list, &cb), c.want);
    if (c.want != 0) {
      EXPECT_EQ(seen.calls, 0) << "the family never reads a refused prefix";
      EXPECT_EQ(out.size(), 0u);
      continue;
    }
    EXPECT_EQ(seen.op, IFOP_ADD);
    EXPECT_EQ(seen.addi_valid, 0x05) << "the low byte of the request bytes' length";
    EXPECT_EQ(seen.lens[0], 24);
    // Pointer equality, not equal bytes: the family is given the message's own storage, which has
    // to stay valid through the call.
    EXPECT_EQ(seen.ptrs[0], sub);
    EXPECT_EQ(seen.lens[1], 32);
    EXPECT_EQ(seen.ptrs[1], loc);
    ASSERT_EQ(out.size(), 1u);
    auto *r = out.at<struct ifa_msg>(0);
    // Op 8 reached the family as a plain add and is answered as a get, under the sequence number
    // of the request.
    EXPECT_EQ(r->hdr.op, IFOP_GET);
    EXPECT_EQ(r->hdr.seqno, 91u);
    EXPECT_EQ(ifmsg::info_of(r->hdr, 104), nullptr) << "replies carry no next-hop objects";
    EXPECT_EQ(cb.rtcb_type, 0);
    EXPECT_EQ(cb.rtcb_addi_valid, 0);
  }
}

// Deletes the address first and builds the message afterwards, from the replication record alone.
// The values compared are those the address had just before it went away.
TEST_F(ifmsg_address, TheDeleteFormComesFromTheSnapshot) {
  // Declared first so that it is in place before the address is made and outlives the last use of
  // the record.
  ifmsg::holder hold(1ull << 3);
  routed_nh d({10, 1, 0, 0}, 16, 1), l({10, 1, 0, 9}, 32, 2), b({10, 1, 255, 255}, 32, 3);
  ifa_t *a = address(v4, 0x84);
  a->ifa_nh[0] = d.nh();
  a->ifa_nh[1] = l.nh();
  a->ifa_nh[2] = b.nh();
  // The generation and the record pointer are fetched now, because the address must not be read
  // after the delete. The next hops stay planted, and their objects are still alive when the
  // delete runs.
  uint32_t gen = a->ifa_gennum;
  struct rts_ifstate *ifs = a->ifa_ifstate;
  ASSERT_NE(ifs, nullptr);
  tst::addr_request del("tstadr0", 5, 2);
  ASSERT_EQ(del.run(IFOP_DELETE), 0);
  packets out;
  ASSERT_EQ(rts_ifadelmput(ifs, &out.list), 0);
  auto *r = out.at<struct ifa_msg>(0);
  EXPECT_EQ(r->hdr.op, IFOP_DELETE);
  EXPECT_EQ(r->hdr.seqno, 0u);
  EXPECT_EQ(r->hdr.version, 99);
  EXPECT_EQ(r->ifl.idx, unit->ifl_index);
  EXPECT_EQ(r->ifd_index, dev->ifd_index);
  EXPECT_EQ(r->unit, 5u);
  EXPECT_EQ(r->generation, gen);
  EXPECT_EQ(r->flags, 0x84);
  EXPECT_EQ(r->af, 2);
  EXPECT_EQ(prefix_str(r->subnet), "16/0a010000");
  EXPECT_EQ(prefix_str(r->local), "32/0a010009");
  EXPECT_EQ(prefix_str(r->dest), "32/0a01ffff");
  EXPECT_EQ(r->hdr.info_count, 0u);
  // 152 bytes: one word for each of three IPv4 prefixes and, unlike the live form, no words for
  // the device name.
  EXPECT_EQ(rts_ifadelmlen(ifs), 140 + 4 * 3);
}

TEST_F(ifmsg_address, DestinationRequests) {
  routed_nh d1({192, 168, 1, 1}, 32, 1), d2({192, 168, 1, 2}, 32, 2);
  ifa_t *a1 = address(v4, 0x0), *a2 = address(v4, 0x4);
  a1->ifa_nh[0] = d1.nh();
  a2->ifa_nh[0] = d2.nh();
  uint8_t want1[4] = {192, 168, 1, 1}, unknown[4] = {1, 2, 3, 4};
  char name[8] = "tstadr0";
  // Builds a request that points at the local name and at the caller's bytes, so the messages in
  // the table are valid only while this test body runs. The name length of 8 includes the NUL.
  auto msg = [&](int op, const uint8_t *dest, uint16_t plen, uint32_t len, uint8_t state = 0) {
    struct ifdest_msg m{};
    m.hdr.type = 18;
    m.hdr.op = static_cast<uint8_t>(op);
    m.hdr.seqno = 12;
    m.unit = 5;
    m.af = 2;
    m.dest_flag = state;
    m.ifd_name = reinterpret_cast<uint8_t *>(name);
    m.ifd_name_len = sizeof name;
    m.dest = {plen, const_cast<uint8_t *>(dest), len};
    return m;
  };
  // The row order matters: the get must come before the change, since it expects a destination
  // flag of 0 and the change sets it for the checks after the loop.
  struct {
    const char *what;
    struct ifdest_msg m;
    int want;
    size_t replies;
  } cases[] = {
      {"add is not served", msg(1, want1, 32, 4), EOPNOTSUPP, 0},
      {"delete is not served", msg(3, want1, 32, 4, 1), EOPNOTSUPP, 0},
      {"a destination one byte short", msg(4, want1, 32, 3), EINVAL, 0},
      {"get of an unknown destination", msg(4, unknown, 32, 4), ENOENT, 0},
      {"get", msg(4, want1, 32, 4), 0, 1},
      {"change without a reply", msg(2, want1, 32, 4, 1), 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both addresses are watched, so that a request touching the wrong one is noticed as well.
    uint16_t f1 = a1->ifa_flags, f2 = a2->ifa_flags;
    struct rtcb cb = ifmsg::requester();
    packets out;
    EXPECT_EQ(rts_ifdstmproc(&c.m, &out.list, &cb), c.want);
    EXPECT_EQ(out.size(), c.replies);
    if (c.m.hdr.op != 2) {
      EXPECT_EQ(a1->ifa_flags, f1) << "nothing changes";
      EXPECT_EQ(a2->ifa_flags, f2);
    }
    if (c.replies == 1) {
      auto *r = out.at<struct ifdest_msg>(0);
      EXPECT_EQ(r->hdr.version, RTS_IFDEST_VERSION);
      EXPECT_EQ(r->hdr.reserved9, RTS_IFDEST_FIXLEN);
      EXPECT_EQ(r->hdr.seqno, 12u);
      EXPECT_EQ(r->unit, 5);
      EXPECT_EQ(r->ifd_index, dev->ifd_index);
      EXPECT_EQ(r->ifl.idx, unit->ifl_index);
      EXPECT_EQ(r->dest_flag, 0);
      EXPECT_EQ(prefix_str(r->dest), "32/c0a80101");
      EXPECT_STREQ(reinterpret_cast<char *>(r->ifd_name), "tstadr0");
    }
  }
  EXPECT_EQ(a1->ifa_flags & 0x4, 0x4) << "the change set the destination flag";
  packets out;
  ASSERT_EQ(rts_ifdstmput(IFOP_GET, 0, a1, &out.list), 0);
  // Now 1, where the get in the table saw 0: the field follows bit 0x4 of the address flags.
  EXPECT_EQ(out.at<struct ifdest_msg>(0)->dest_flag, 1);
  // 80 bytes: two words for the name with its NUL and one for the destination.
  EXPECT_EQ(rts_ifdstmlen(a1), 68 + 4 * (2 + 1));
}

// The lookup walks the infos of the current request's header and is bounded by info_count. The
// wanted info is second, so a count of 2 finds it, and a count of 1 gives EINVAL although the
// pointer behind it is valid.
TEST_F(ifmsg_address, VrrpStateOfTheRequestInProgress) {
  struct rts_msg_info other{}, vrrp{};
  other.type = 243;
  vrrp.type = 227;
  vrrp.u.ifvrrptlv_vrrp_state.state = 1;
  vrrp.u.ifvrrptlv_vrrp_state.group = 42;
  struct rts_msg_info *infos[] = {&other, &vrrp};
  struct rts_hdr hdr{};
  struct {
    const char *what;
    bool current, has_hdr;
    uint32_t count;
    int want;
  } cases[] = {
      {"no request in progress", false, false, 0, EINVAL},
      {"no request message", true, false, 0, EINVAL},
      {"the second info", true, true, 2, 0},
      {"past the count", true, true, 1, EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    hdr.info = infos;
    hdr.info_count = c.count;
    tst::bracket b(8, 2);
    b.cb.rtcb_idlhdr = c.has_hdr ? &hdr : nullptr;
    // Has to come after the bracket is made, which would otherwise leave its own control block as
    // the current one.
    if (!c.current) rts_set_current_rtcb(nullptr);
    uint8_t state = 0, group = 0;
    EXPECT_EQ(rt_get_vrrp_state_tlv_from_rtcb(&state, &group), c.want);
    if (c.want == 0) {
      EXPECT_EQ(state, 1);
      EXPECT_EQ(group, 42);
    }
  }
}

}  // namespace
