// IPv6 over services units on hand-made devices (the IPv4 services tests'
// fixture): the services header of every kind of unit byte for byte, the
// family's MTU rule, the output with its hop-limit rule and output unit,
// and an address's destination next hop.

#include "../netinet/in_pseudo_fixture.h"
#include "../route/route_start.h"

#include "kmem_hooks.h"
#include "netinet6/in6.h"
#include "sys/syslog.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_services.h"
#include "netinet6/ip6_var.h"

namespace {

using pseudo::bytes;

// The service filters' verdicts when scripted (else the real matching).
std::vector<int> g6_verdicts;
// While false, the wrapper hands over to the real matching. SetUp and TearDown both clear it, so a
// script can't leak into another test.
bool g6_scripted;

}  // namespace

// The linker's --wrap option gives the wrapped function this name.
extern "C" int __real_in6_dfw_match(uint16_t, struct mbuf *, iff_t *, uint8_t *, int);
extern "C" int __wrap_in6_dfw_match(uint16_t filter, struct mbuf *m, iff_t *iff, uint8_t *record, int output) {
  if (!g6_scripted) return __real_in6_dfw_match(filter, m, iff, record, output);
  // An empty or used-up script answers 0, no match, so a script need only run to the last verdict
  // that matters.
  int v = 0;
  if (!g6_verdicts.empty()) {
    v = g6_verdicts.front();
    g6_verdicts.erase(g6_verdicts.begin());
  }
  if (v == 2) m_freem(m);  // a rejecting filter answered and took it
  return v;
}

namespace {

class in6_services : public pseudo::fixture {
 protected:
  void SetUp() override {
    route_layer_start(true);  // with the IPv6 tables
    pseudo::fixture::SetUp();
    g6_scripted = false;
    g6_verdicts.clear();
  }
  void TearDown() override {
    g6_scripted = false;
    pseudo::fixture::TearDown();
  }
  // Makes a new device and unit for each call, named after the number of devices so far. The
  // encapsulation is set before the family is added, because the kind of unit depends on it. A
  // refused request leaves the result null, and only a family that was really made enters the
  // fixture's list.
  iff_t *family(uint32_t subunit, uint16_t dev_type = 0, uint8_t encap = 0, uint32_t mtu = 0, int error = 0,
                uint32_t dev_mtu = 9192) {
    char name[16];
    snprintf(name, sizeof name, "sp-%zu/0/1", devs_.size());
    pseudo::test_dev *d = device(name, dev_mtu, dev_type);
    ifl_t *l = unit(d, subunit);
    l->ifl_encap = encap;
    iffconfig_req r{};
    r.ifr_af = AF_INET6_CODE;
    r.ifr_mtu = mtu;
    iff_t *out = nullptr;
    EXPECT_EQ(in6_services_iffconfig(l, nullptr, IFOP_ADD, &r, &out, nullptr), error);
    if (out != nullptr) families_.emplace_back(in6_services_iffconfig, out);
    return out;
  }
  // The 0xee filling makes a byte that the call leaves unwritten show up as a mismatch, where a
  // zero could pass by chance. Likewise a length that is not set stays -1 and gives an empty
  // result.
  static bytes header(rnh_t *nh, iff_t *f) {
    uint8_t buf[IN6_SERVICES_HDR_MAX];
    memset(buf, 0xee, sizeof buf);
    int len = -1;
    uint8_t flags = 0xff;
    in6_services_setrewrite(nh, f, buf, &len, &flags);
    return bytes(buf, buf + (len > 0 ? len : 0));
  }
  // An IPv6 packet with its hop limit.
  static bytes datagram(uint8_t hlim, size_t payload = 16) {
    // A 40-byte header from 2001:db8::1 to 2001:db8::2, then the payload. The length field is
    // big-endian, so a payload of 2000 is written as 07 d0. Next header 59 means that nothing
    // follows which would have to be parsed. Each payload byte holds the low eight bits of its
    // offset.
    bytes p(40 + payload, 0);
    p[0] = 0x60;
    p[4] = uint8_t(payload >> 8), p[5] = uint8_t(payload);
    p[6] = 59;
    p[7] = hlim;
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
    for (size_t i = 40; i < p.size(); i++) p[i] = uint8_t(i);
    return p;
  }
};

TEST_F(in6_services, UnitsGetTheHeaderOfTheirKind) {
  // Bytes 2 and 3 carry the unit number, except for control units, which leave them and byte 5 at
  // zero. Devices of type 71 have a header of 12 bytes, the others 8. For unit types 58 and 66 the
  // second byte also depends on the unit number: type 66 gives 0xa2 for unit 0 and 0xc2 for unit
  // 1.
  const struct {
    const char *what;
    uint32_t unit;
    uint16_t dev_type;
    uint8_t encap;
    bytes hdr;
  } rows[] = {
      {"control unit", 0x3fff, 0, 0, {64, 0xb0, 0, 0, 0, 0, 0, 0}},
      {"plain unit", 5, 0, 0, {64, 0xe2, 0, 5, 0, 0x40, 0, 0}},
      {"device type 72", 5, 72, 0, {64, 0xa2, 0, 5, 0, 0x40, 0, 0}},
      {"unit type 58, unit 1", 1, 0, 58, {64, 0xa2, 0, 1, 0, 0x40, 0, 0}},
      {"unit type 58, unit 2", 2, 0, 58, {64, 0xc2, 0, 2, 0, 0x40, 0, 0}},
      {"unit type 59, unit 0", 0, 0, 59, {64, 0xa2, 0, 0, 0, 0x40, 0, 0}},
      {"unit type 66, unit 0", 0, 0, 66, {64, 0xa2, 0, 0, 0, 0x40, 0, 0}},
      {"unit type 66, unit 1", 1, 0, 66, {64, 0xc2, 0, 1, 0, 0x40, 0, 0}},
      {"flow capture control unit", 0x3fff, 71, 0, {64, 0xb3, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"flow capture unit 0", 0, 71, 0, {64, 0xa3, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0}},
      {"flow capture unit 3", 3, 71, 0, {64, 0xa3, 0, 3, 0, 0x40, 0, 0, 2, 0, 0, 0}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    iff_t *f = family(row.unit, row.dev_type, row.encap);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(header(nullptr, f), row.hdr);
  }
}

TEST_F(in6_services, FamilyMtuAndRequestRules) {
  // The accepted range runs from 64 to the device's MTU: 63 is one too few, and 1501 on a
  // 1500-byte device is one too many. A value that is too large is refused, not cut down.
  family(1, 0, 0, 63, EINVAL);
  EXPECT_NE(family(1, 0, 0, 64), nullptr);
  family(1, 0, 0, 1501, EINVAL, 1500);
  iff_t *f = family(1, 0, 0, 0, 0, 1500);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_mtu, 1500u) << "0: the device's";
  iffconfig_req r{};
  r.ifr_af = AF_INET;
  iff_t *out = nullptr;
  EXPECT_EQ(in6_services_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), EPROTONOSUPPORT);
  r.ifr_af = AF_INET6_CODE;
  r.ifr_mtu = 63;
  EXPECT_EQ(in6_services_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), EINVAL);
  r.ifr_mtu = 1400;
  EXPECT_EQ(in6_services_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_mtu, 1400u);
  // The request is the one just accepted, so the refusal comes from the operation number alone.
  EXPECT_EQ(in6_services_iffconfig(f->iff_ifl, f, 7, &r, &out, nullptr), EOPNOTSUPP);

  // Unit 0 has its shared next hop at once; the control unit has none to
  // give.
  iff_t *zero = family(0);
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in6_services_unnum_nexthop, zero, RNH_UNICAST, 0, &nh), 0);
  EXPECT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_output, in6_services_rnhoutput);
  iff_t *control = family(0x3fff);
  EXPECT_EQ(nhrequest(in6_services_unnum_nexthop, control, RNH_UNICAST, 0, &nh), EOPNOTSUPP);
  // The fourth argument must be 0 here; the same family was given its next hop with 0 above.
  EXPECT_EQ(nhrequest(in6_services_unnum_nexthop, zero, RNH_UNICAST, 3, &nh), EINVAL);
}

TEST_F(in6_services, OutputRaisesTheHopLimitAndNamesTheOutputUnit) {
  iff_t *f = family(5);
  ASSERT_NE(f, nullptr);
  pseudo::test_dev *d = dev_of(f);
  const uint32_t unit = f->iff_ifl->ifl_index;
  // 64 leaves as 65 and 254 as 255, but 255 has to stay, since one more would wrap the 8-bit field
  // to 0.
  for (uint8_t hlim : {64, 254, 255}) {
    SCOPED_TRACE(int(hlim));
    d->frames.clear();
    ASSERT_EQ(in6_services_moutput(f, packet(datagram(hlim)), nullptr), 0);
    ASSERT_EQ(d->frames.size(), 1u);
    const bytes &fr = d->frames[0];
    // 8 bytes of services header, then 40 of IPv6 header and 16 of payload.
    ASSERT_EQ(fr.size(), 8u + 56u);
    EXPECT_EQ(bytes(fr.begin(), fr.begin() + 6), (bytes{64, 0xe2, 0, 5, 0, 0x40}));
    // The index takes 14 bits: the low six of byte 6 and all of byte 7. The mask leaves the top
    // two bits of byte 6 out of the comparison.
    EXPECT_EQ((fr[6] & 0x3f) << 8 | fr[7], int(unit & 0x3fff)) << "the unit's index";
    EXPECT_EQ(fr[8 + 7], hlim == 255 ? 255 : hlim + 1);
  }

  // A steered packet names the unit it was to leave by.
  d->frames.clear();
  struct mbuf *m = packet(datagram(9));
  // 0x1234 fits into 14 bits, so it comes back whole as 0x12 and 0x34, in place of the index of
  // the family's own unit.
  m->m_pkthdr.nh_idx = 0x1234;
  ASSERT_EQ(in6_services_rnhoutput_internal(nullptr, m, 0, 1, f), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ((d->frames[0][6] & 0x3f) << 8 | d->frames[0][7], 0x1234);

  // The control unit's packets carry the control flags.
  iff_t *control = family(0x3fff);
  pseudo::test_dev *cd = dev_of(control);
  ASSERT_EQ(in6_services_moutput(control, packet(datagram(9)), nullptr), 0);
  ASSERT_EQ(cd->frames.size(), 1u);
  EXPECT_EQ(cd->mflags[0] & 0x30, 0x30u);
  EXPECT_EQ(cd->frames[0][8 + 7], 9) << "no unit number in the header: the hop limit stays";

  // Above the MTU the packet leaves in fragments, each behind the header.
  iff_t *small = family(6, 0, 0, 1280, 0, 1500);
  pseudo::test_dev *sd = dev_of(small);
  ASSERT_EQ(in6_services_moutput(small, packet(datagram(9, 2000)), nullptr), 0);
  ASSERT_GE(sd->frames.size(), 2u);
  for (const bytes &fr : sd->frames) {
    EXPECT_EQ(fr[0], 64);
    EXPECT_EQ(fr[8 + 6], 44) << "a fragment header";
  }
}

// The output features' service-filter check: a packet no filter claims
// goes on; one a filter discards or takes is gone, and the features hand
// back none to free again.
TEST_F(in6_services, ServiceFiltersLetPassOrTakeThePacketOnce) {
  iff_t *f = family(5);
  ASSERT_NE(f, nullptr);
  // Two filters are set so that the match can be asked twice for a packet. While the verdicts are
  // scripted the wrapper ignores the numbers 7 and 8.
  f->iff_filter.iffl_u16[2] = 7;
  f->iff_filter.iffl_u16[3] = 8;
  g6_scripted = true;
  const struct {
    const char *what;
    std::vector<int> verdicts;
    int error;
    bool goes_on;
  } rows[] = {
      {"no filter matches", {0, 0}, 0, true},
      {"the second discards", {0, 1}, EPERM, false},
      {"the first rejects and takes it", {2}, EPERM, false},
      {"a routing instance that names no service", {3}, EPERM, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    g6_verdicts = r.verdicts;
    struct mbuf *m = packet(datagram(9));
    // Starts as true, so the false expected below shows that the call really writes it.
    bool consumed = true;
    int e = ip6_output_features(f, &m, nullptr, &consumed);
    EXPECT_EQ(e, r.error);
    EXPECT_FALSE(consumed);
    if (r.goes_on) {
      ASSERT_NE(m, nullptr);
      m_freem(m);
    } else {
      // The pointer is cleared on every refusal, whether the filter or the features freed the
      // packet, so a caller that frees after an error doesn't free it twice.
      EXPECT_EQ(m, nullptr) << "nothing left to free";
    }
  }
  // A unit of type 36 runs no service filter.
  g6_verdicts = {1};
  // The scripted verdict 1 would discard the packet, so its survival shows that no filter was
  // asked.
  f->iff_ifl->ifl_encap = 36;
  struct mbuf *m = packet(datagram(9));
  bool consumed = false;
  EXPECT_EQ(ip6_output_features(f, &m, nullptr, &consumed), 0);
  ASSERT_NE(m, nullptr);
  m_freem(m);
  f->iff_filter.iffl_u16[2] = f->iff_filter.iffl_u16[3] = 0;
}

TEST_F(in6_services, AnAddressWithADestinationHasItsNextHopAndRoute) {
  iff_t *f = family(5);
  ASSERT_NE(f, nullptr);
  // The local address 2001:db8:0:5::1 lies inside the destination prefix 2001:db8:0:5::/64 given
  // next; the bytes left out of dst are zero.
  uint8_t local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5};
  ifa_t *ifa = nullptr;
  ASSERT_EQ(in6_services_ifarequest(f, IFOP_ADD, 64, dst, 128, local, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0, &ifa),
            0);
  ASSERT_NE(ifa, nullptr);
  // The record's subnet next hop is the one made for the destination, so its address must be dst
  // and not the local address.
  auto *nh = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SUBNET_NH]);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
  EXPECT_EQ(nh->rnh_output, in6_services_rnhoutput);
  ASSERT_NE(nh->rnh_addr, nullptr);
  EXPECT_EQ(memcmp(static_cast<const struct sockaddr_in6 *>(nh->rnh_addr)->sin6_addr.s6_addr, dst, 16), 0);
  ASSERT_NE(nh->rnh_rt, nullptr);
  EXPECT_EQ(nh->rnh_rt->rt_type, 7);
  EXPECT_EQ(in6_services_ifarequest(f, IFOP_ADD, 64, dst, 128, local, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0, &ifa),
            EEXIST);
  ASSERT_EQ(in6_services_ifarequest(f, IFOP_DELETE, 64, dst, 128, local, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0,
                                    &ifa),
            0);
  EXPECT_EQ(f->iff_addrs, nullptr);
}

// Every request names its device; a refused address says why.
TEST_F(in6_services, AddressRequestsAreLoggedWithTheirRefusals) {
  iff_t *f = family(5);
  ASSERT_NE(f, nullptr);
  uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ifa_t *ifa = nullptr;
  // Adding the family may have logged something, and the count below must cover this request
  // alone.
  kmem::log().clear();
  int e = in6_services_ifarequest(f, IFOP_ADD, 0, nullptr, 128, group, 0, nullptr, 0, nullptr, 0, nullptr, 128, 0, &ifa);
  EXPECT_NE(e, 0) << "a group address is no local address";
  EXPECT_EQ(f->iff_addrs, nullptr);
  ASSERT_EQ(kmem::log().size(), 2u);
  EXPECT_EQ(kmem::log()[0].first, LOG_DEBUG);
  EXPECT_EQ(kmem::log()[0].second, "in6_services_ifarequest: " + std::string(f->iff_ifl->ifl_dev->ifd_name) + "\n");
  // The returned error is built into the expected text. The test therefore holds the log and the
  // return value to each other without fixing the error number.
  EXPECT_EQ(kmem::log()[1],
            std::make_pair(LOG_INFO, "in6_services_ifarequest: in6_chkaddrs() err " + std::to_string(e) + "\n"));
}

}  // namespace
