// IPv4 over services units on hand-made devices: the services header of
// every kind of unit and service byte for byte, the output with its TTL
// rule and output unit, the family's next hops, redirect units, and the
// output check that steers packets matched by service filters.

#include "in_pseudo_fixture.h"

#include "net/dfw.h"
#include "net/if_family.h"
#include "net/if_pic.h"
#include "netinet/in_dfw.h"
#include "netinet/in_monitor.h"
#include "netinet/in_services.h"
#include "netinet/ip_var.h"

namespace {

using pseudo::bytes;

// The filter programs' answers, in order, and the result record of the
// last.
std::vector<uint32_t> g_verdicts;
// Filter indexes in the order they were asked for, kept only while scripted. Comparing them shows
// whether a second filter ran after the first had decided.
std::vector<uint32_t> g_filters_run;
// While false, the wrapper passes each call to the real matcher. It is a global, so both SetUp and
// TearDown clear it to keep one test's script out of the next.
bool g_filters_scripted;
// The wrapper hands out a pointer to this record, so it has to outlive the call; tests rewrite its
// name between packets.
struct dfw_routing_instance g_ri;

}  // namespace

// These names follow the linker's wrap option: calls to in_dfw_match land in __wrap_in_dfw_match,
// and __real_in_dfw_match reaches the wrapped function. Both need C linkage for the exact symbol
// names, and they stand outside the unnamed namespace, which would make them local to this object.
extern "C" uint32_t __real_in_dfw_match(uint32_t, struct mbuf *, const uint8_t *, const struct dfw_routing_instance **,
                                        int);
extern "C" uint32_t __wrap_in_dfw_match(uint32_t index, struct mbuf *m, const uint8_t *family,
                                        const struct dfw_routing_instance **ri, int no_short_cut) {
  if (!g_filters_scripted) return __real_in_dfw_match(index, m, family, ri, no_short_cut);
  g_filters_run.push_back(index);
  uint32_t v = 0;
  // An exhausted script answers 0, which the output check treats as a pass, so a missing verdict
  // does not stop a packet.
  if (!g_verdicts.empty()) {
    v = g_verdicts.front();
    g_verdicts.erase(g_verdicts.begin());
  }
  // Only verdict 3 comes with a result record, and a caller may pass null if it wants none.
  if (ri != nullptr && v == 3) *ri = &g_ri;
  return v;
}

namespace {

class in_services : public pseudo::fixture {
 protected:
  void SetUp() override {
    pseudo::fixture::SetUp();
    // The selector is a global that changes byte 1 of the headers. It is reset before and after
    // each test, since the expected bytes assume no override.
    svcs_mac_selector = 0;
    g_verdicts.clear();
    g_filters_run.clear();
    g_filters_scripted = false;
  }
  void TearDown() override {
    // Services go before the base class tears down, because their member next hops sit on units
    // that the fixture made.
    for (rnh_t *s : services_) EXPECT_EQ(pseudo::drop_service(s), 0);
    pseudo::fixture::TearDown();
    svcs_mac_selector = 0;
    g_filters_scripted = false;
  }
  // A services unit on a device of its own.
  iff_t *family(uint32_t subunit, uint16_t dev_type = 0, uint16_t pic_id = 0, uint8_t encap = 0,
                uint32_t unit_flags = 0, uint32_t redirect = 0, uint32_t mtu = 9192) {
    // Numbering by the devices made so far keeps names unique. The first is sp-0/0/0, which a log
    // check below spells out.
    char name[16];
    snprintf(name, sizeof name, "sp-%zu/0/0", devs_.size());
    pseudo::test_dev *d = device(name, mtu, dev_type);
    if (pic_id != 0) {
      struct pic &p = pics_.emplace_back();
      memset(&p, 0, sizeof p);
      p.pic_id = pic_id;
      d->ifd.ifd_pic = &p;
    }
    ifl_t *l = unit(d, subunit);
    // The unit's fields are filled in before add, so in_services_iffconfig already sees them when
    // it sets up the family.
    l->ifl_encap = encap;
    l->ifl_status = unit_flags;
    l->ifl_svc_redirect = redirect;
    return add(in_services_iffconfig, l, 0);
  }
  // The member next hop of a new one-member service on the family's unit.
  rnh_t *member(iff_t *f, uint8_t kind, uint32_t cookie, uint8_t flags, const uint8_t *data = nullptr) {
    // The first service of a test is set-0, the name the steering test puts in its result record.
    // The count grows only on success, so a failed name is used again.
    char name[32];
    snprintf(name, sizeof name, "set-%zu", services_.size());
    rnh_t *s = nullptr;
    EXPECT_EQ(pseudo::make_service(rtb_, f->iff_ifl->ifl_index, cookie, kind, name, &s, data, flags), 0);
    if (s == nullptr) return nullptr;
    services_.push_back(s);
    // Returns the member's own next hop, which sends through the unit; services_ keeps the service
    // itself for TearDown.
    return reinterpret_cast<rnh_service *>(s)->rs_fwd;
  }
  // Runs in_services_setrewrite and returns the bytes it built, or an empty vector if it reports
  // no positive length. The unit comes from f when nh is null, and from the next hop when f is
  // null.
  static bytes header(rnh_t *nh, iff_t *f, uint8_t *flags_out = nullptr) {
    uint8_t buf[IN_SERVICES_HDR_MAX];
    // Filled with 0xee so that a header byte left unwritten shows up instead of passing for a
    // zero.
    memset(buf, 0xee, sizeof buf);
    int len = -1;
    uint8_t flags = 0xff;
    in_services_setrewrite(nh, f, buf, &len, &flags);
    if (flags_out != nullptr) *flags_out = flags;
    return bytes(buf, buf + (len > 0 ? len : 0));
  }
  int request(iff_t *f, int op, pseudo::addr_req &r) { return r.call(in_services_ifarequest, f, op); }

  // A deque keeps its elements in place as it grows, which matters because each device holds a
  // pointer to its entry.
  std::deque<struct pic> pics_;
  std::vector<rnh_t *> services_;
};

TEST_F(in_services, UnitsWithoutAServiceGetTheHeaderOfTheirKind) {
  const struct {
    const char *what;
    // Control units are numbered from 16383 and the header counts them from there, so 16383
    // appears as 0 and 16384 as 1.
    uint32_t unit;
    uint16_t dev_type, pic;
    uint8_t encap;
    uint32_t unit_flags, redirect;
    // Bytes 2 and 3 are the unit number, high byte first, and byte 4 is the direction. Byte 1
    // combines 0x80, the selector and the length in 4-byte words: a plain unit has selector 0x60
    // and 8 bytes, giving 0x80 | 0x60 | 2 = 0xe2, and flow capture unit 0 has 0x20 and 12 bytes,
    // giving 0xa3.
    bytes hdr;
  } rows[] = {
      {"plain unit", 5, 0, 0, 0, 0, 0, {0x40, 0xe2, 0, 5, 0, 0x40, 0, 0}},
      {"media 678: selector 0", 5, 0, 678, 0, 0, 0, {0x40, 0x82, 0, 5, 0, 0x40, 0, 0}},
      {"media 724: selector 0", 5, 0, 724, 0, 0, 0, {0x40, 0x82, 0, 5, 0, 0x40, 0, 0}},
      {"device type 72: selector 0x20", 5, 72, 0, 0, 0, 0, {0x40, 0xa2, 0, 5, 0, 0x40, 0, 0}},
      {"encapsulation 58, unit 1", 1, 0, 0, 58, 0, 0, {0x40, 0xa2, 0, 1, 0, 0x40, 0, 0}},
      {"encapsulation 59, unit 3", 3, 0, 0, 59, 0, 0, {0x40, 0xc2, 0, 3, 0, 0x40, 0, 0}},
      {"encapsulation 66, unit 0", 0, 0, 0, 66, 0, 0, {0x40, 0xa2, 0, 0, 0, 0x40, 0, 0}},
      {"encapsulation 66, unit 2", 2, 0, 0, 66, 0, 0, {0x40, 0xc2, 0, 2, 0, 0x40, 0, 0}},
      {"L2TP unit flag", 5, 0, 0, 0, 0x80000, 0, {0x44, 0xe2, 0, 5, 0, 0x40, 0, 0}},
      {"redirect 1", 5, 0, 0, 0, 0, 1, {0x4a, 0xe2, 0, 5, 1, 0x40, 0, 0}},
      {"redirect 2", 5, 0, 0, 0, 0, 2, {0x4a, 0xe2, 0, 5, 3, 0x40, 0, 0}},
      {"device type 102", 7, 102, 0, 0, 0, 0, {0x4b, 0xbb, 0, 7, 0, 0x40, 0, 0, 0, 0, 0, 0}},
      {"control unit 16383", 16383, 0, 0, 0, 0, 0, {0x40, 0xb2, 0, 0, 0x30, 0, 0, 0}},
      {"control unit 16383, media 680", 16383, 0, 680, 0, 0, 0, {0x40, 0xba, 0, 0, 0x30, 0, 0, 0}},
      {"control unit 16384", 16384, 0, 0, 0, 0, 0, {0x40, 0xb2, 0, 1, 0x30, 0, 0, 0}},
      {"GGSN unit", 5, 55, 0, 0, 0, 0, {0x48, 0x82, 0, 5, 0, 0x40, 0, 0}},
      {"GGSN control unit, media 659", 16383, 55, 659, 0, 0, 0, {0x48, 0xf2, 0, 0, 0, 0, 0, 0}},
      {"GGSN control unit, media 665", 16383, 55, 665, 0, 0, 0, {0x48, 0xf2, 0, 0, 0, 0, 0, 0}},
      {"GGSN control unit", 16383, 55, 0, 0, 0, 0, {0x48, 0xb2, 0, 0, 0, 0, 0, 0}},
      {"flow capture unit 0", 0, 71, 0, 0, 0, 0, {0x40, 0xa3, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0}},
      {"flow capture unit 3", 3, 71, 0, 0, 0, 0, {0x40, 0xc3, 0, 3, 0, 0x40, 0, 0, 2, 0, 0, 0}},
      {"flow capture control unit", 16383, 71, 0, 0, 0, 0, {0x40, 0xb3, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    iff_t *f = family(row.unit, row.dev_type, row.pic, row.encap, row.unit_flags, row.redirect);
    ASSERT_NE(f, nullptr);
    // A null next hop means there is no service, so the header depends on the unit and its device
    // alone.
    EXPECT_EQ(header(nullptr, f), row.hdr);
  }
}

TEST_F(in_services, AServiceNamesItsCookieTypeAndDirection) {
  // The service data holds its numbers low byte first and the header holds them high byte first,
  // so 34 12 here becomes 12 34 there.
  const uint8_t l2tp[8] = {0x34, 0x12, 0x78, 0x56};               // tunnel 0x1234, session 0x5678
  const uint8_t korrin[8] = {0, 1, 2, 1, 0xd4, 0xc3, 0xb2, 0xa1};  // word 0xa1b2c3d4
  const uint8_t korrin_short[8] = {0, 0, 0, 0};
  const struct {
    const char *what;
    uint8_t kind, flags;
    const uint8_t *data;
    bytes hdr;
  } rows[] = {
      {"type 1, direction 1", 1, 1, nullptr, {0x41, 0xe2, 0xcd, 0xef, 1, 0, 0, 0}},
      {"type 2, direction 2", 2, 2, nullptr, {0x42, 0xe2, 0xcd, 0xef, 2, 0, 0, 0}},
      {"type 4", 4, 0, nullptr, {0x49, 0xe2, 0xcd, 0xef, 0, 0, 0, 0}},
      {"L2TP: tunnel and session", 3, 1, l2tp, {0x44, 0xe3, 0xcd, 0xef, 1, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}},
      {"type 5 with its word", 5, 1, korrin, {0x4b, 0xfb, 0, 9, 1, 0, 0, 0, 0xa1, 0xb2, 0xc3, 0xd4}},
      {"type 5 without a word", 5, 0, korrin_short, {0x4b, 0xe2, 0, 9, 0, 0, 0, 0}},
  };
  iff_t *f = family(9);
  ASSERT_NE(f, nullptr);
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // Only the low 16 bits of the cookie fit in bytes 2 and 3: 0x00abcdef gives cd ef. Type 5 puts
    // the unit number, 9, there instead.
    rnh_t *nh = member(f, row.kind, 0x00abcdef, row.flags, row.data);
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->rnh_output, in_services_rnhoutput);
    uint8_t flags = 0;
    EXPECT_EQ(header(nh, nullptr, &flags), row.hdr);
    EXPECT_EQ(flags, row.flags) << "the service's flags go back to the caller";
  }
  // The rewrite query answers the same header.
  rnh_t *nh = member(f, 1, 0x00abcdef, 1);
  void *out = nullptr;
  // Query 2 returns the length and a pointer to the header; query 0 returns 0 and clears the
  // pointer.
  ASSERT_EQ(in_services_getrewrite(nh, 2, &out), 8);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + 8), header(nh, nullptr));
  EXPECT_EQ(in_services_getrewrite(nh, 0, &out), 0);
  EXPECT_EQ(out, nullptr);
}

TEST_F(in_services, OnDevicesOfType102AServiceWithoutCookieGivesItsWord) {
  iff_t *f = family(7, 102);
  const uint8_t with_word[8] = {0, 0, 0, 1, 0x44, 0x33, 0x22, 0x11};
  // Differs from with_word only in the first byte. That alone turns kind 0x40 with the word
  // 0x11223344 into kind 0x4b with a zero word.
  const uint8_t flagged[8] = {1, 0, 0, 1, 0x44, 0x33, 0x22, 0x11};
  rnh_t *plain = member(f, 5, 0, 0, with_word);
  rnh_t *other = member(f, 5, 0, 0, flagged);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(header(plain, nullptr), (bytes{0x40, 0x83, 0, 7, 0, 0x40, 0, 0, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(header(other, nullptr), (bytes{0x4b, 0x83, 0, 7, 0, 0x40, 0, 0, 0, 0, 0, 0}));
}

TEST_F(in_services, UnitsFrom65535OnBuildNothingAndSaySo) {
  // Adding the family works even for this unit number; the limit shows only when a header is to be
  // built.
  iff_t *f = family(65535);
  ASSERT_NE(f, nullptr);
  kmem::log().clear();
  EXPECT_TRUE(header(nullptr, f).empty());
  EXPECT_EQ(count_logged("Service ifl subunit 65535 (> 65535) for sp-0/0/0 is not supported\n"), 1);
  // Its output sends nothing.
  bytes p = pseudo::datagram(pseudo::ip(10, 1, 0, 1), 60);
  // The log is not cleared in between, so this attempt brings the count of messages to 2.
  EXPECT_NE(in_services_moutput(f, packet(p), nullptr), 0);
  EXPECT_TRUE(dev_of(f)->frames.empty());
  EXPECT_EQ(count_logged("is not supported"), 2) << "once per attempt";
}

TEST_F(in_services, TheSelectorSysctlOverridesAndIsLogged) {
  iff_t *f = family(5);
  svcs_mac_selector = 0x40;
  kmem::log().clear();
  // The override replaces the usual selector 0x60, logged as 96: 0x80 | 0x40 | 2 = 0xc2.
  EXPECT_EQ(header(nullptr, f), (bytes{0x40, 0xc2, 0, 5, 0, 0x40, 0, 0}));
  EXPECT_TRUE(logged(LOG_ERR, "in_services_setrewrite: MAC selector, sysctl override 64, orig 96\n"));
  // Encapsulation 58 on unit 1 would otherwise select 0x20 and give 0xa2.
  iff_t *g = family(1, 0, 0, 58);
  EXPECT_EQ(header(nullptr, g)[1], 0xc2) << "the override holds over the encapsulation's choice";
}

TEST_F(in_services, OutputAddsTheHeaderRaisesTtlBelow255AndNamesTheOutputUnit) {
  iff_t *f = family(0, 0, 0, 0, 0, 0, 1500);
  ASSERT_NE(f, nullptr);
  // Unit 0 receives both its shared and its L2TP next hop when the family is added, with no
  // request from the test.
  rnh_t *shared = in_services_shared_nh(f);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(in_services_l2tp_nh(f), nullptr);
  EXPECT_NE(shared, in_services_l2tp_nh(f));
  pseudo::test_dev *d = dev_of(f);
  // The header names the output unit by the low 14 bits of its index, split over bytes 6 and 7.
  uint32_t idx = f->iff_ifl->ifl_index & 0x3fff;
  // 64 becomes 65 and 254 becomes 255. A TTL of 255 has to stay, because one more would wrap the
  // byte to 0.
  for (uint8_t ttl : {64, 254, 255}) {
    SCOPED_TRACE(static_cast<int>(ttl));
    d->frames.clear();
    bytes p = pseudo::datagram(pseudo::ip(10, 1, 0, 1), 100, ttl);
    ASSERT_EQ(in_services_rnhoutput(shared, packet(p), 2), 0);
    ASSERT_EQ(d->frames.size(), 1u);
    const bytes &fr = d->frames[0];
    ASSERT_EQ(fr.size(), 108u);
    EXPECT_EQ(bytes(fr.begin(), fr.begin() + 8),
              (bytes{0x40, 0xe2, 0, 0, 0, 0x40, static_cast<uint8_t>(idx >> 8), static_cast<uint8_t>(idx)}));
    // The first 8 skips the services header and the second is the offset of the TTL within the
    // IPv4 header.
    EXPECT_EQ(fr[8 + 8], ttl == 255 ? 255 : ttl + 1);
    // Changing the TTL changes the header checksum, so the output has to correct it as well.
    EXPECT_TRUE(pseudo::header_sum_ok(fr.data() + 8, 20));
    if (ttl == 255) EXPECT_EQ(bytes(fr.begin() + 8, fr.end()), p) << "kept as it came";
  }
  // The L2TP next hop's header is of kind 0x44; the unit's flow routes take it.
  EXPECT_EQ(header(in_services_l2tp_nh(f), nullptr)[0], 0x44);
  EXPECT_EQ(iff_own_nexthop(f, rtb_), in_services_l2tp_nh(f));

  // Longer than the family MTU: fragments, each behind its own header.
  d->frames.clear();
  ASSERT_EQ(in_services_rnhoutput(shared, packet(pseudo::datagram(pseudo::ip(10, 1, 0, 1), 3000)), 2), 0);
  // The 2980 bytes of payload split into 1480, 1480 and 20. The family MTU of 1500 limits the IPv4
  // part only, and the 8 header bytes come on top.
  ASSERT_EQ(d->frames.size(), 3u);
  for (const bytes &fr : d->frames) {
    EXPECT_EQ(fr[0], 0x40);
    EXPECT_LE(fr.size() - 8, 1500u);
  }
}

TEST_F(in_services, ACookieWithDirectionTwoRaisesTtlAndARedirectUnitSetsDirectionTwo) {
  iff_t *f = family(4);
  rnh_t *nh = member(f, 1, 0x1234, 2);
  bytes p = pseudo::datagram(pseudo::ip(10, 1, 0, 1), 40, 30);
  ASSERT_EQ(in_services_rnhoutput(nh, packet(p), 2), 0);
  // Byte 4 carries the service's direction. With 2 there, the TTL goes from 30 to 31 although the
  // packet goes to a service's next hop and not the shared one.
  const bytes &fr = dev_of(f)->frames.at(0);
  EXPECT_EQ(fr[4], 2);
  EXPECT_EQ(fr[8 + 8], 31);
  EXPECT_TRUE(pseudo::header_sum_ok(fr.data() + 8, 20));

  iff_t *r = family(6, 0, 0, 0, 0, 1);
  bytes q = pseudo::datagram(pseudo::ip(10, 1, 0, 1), 40);
  // This output takes the family itself, with no next hop. The header query for redirect 1 gives
  // direction 1 in the table above, while a packet sent this way carries 2.
  ASSERT_EQ(in_services_moutput(r, packet(q), nullptr), 0);
  EXPECT_EQ(dev_of(r)->frames.at(0)[0], 0x4a);
  EXPECT_EQ(dev_of(r)->frames.at(0)[4], 2) << "redirect value 1 sends in direction 2";

  // Control units mark their packets.
  iff_t *c = family(16383);
  ASSERT_EQ(in_services_moutput(c, packet(q), nullptr), 0);
  EXPECT_EQ(dev_of(c)->mflags.at(0) & 0x30, 0x30u);
}

TEST_F(in_services, NextHopRequestsAndTheFamilysOwnNextHops) {
  iff_t *f = family(0);
  rnh_t *shared = in_services_shared_nh(f);
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in_services_unnum_nexthop, f, RNH_UNICAST, 0, &nh), 0);
  EXPECT_EQ(nh, shared);
  // Other types are an error here, whereas the vp unit reports success and returns no next hop.
  EXPECT_EQ(nhrequest(in_services_unnum_nexthop, f, RNH_REJECT, 0, &nh), EOPNOTSUPP);
  EXPECT_EQ(nhrequest(in_services_unnum_nexthop, f, RNH_UNICAST, 3, &nh), EINVAL);
  rnh_t *a = nullptr;
  // With 5 the request makes a new next hop instead of returning the shared one.
  ASSERT_EQ(nhrequest(in_services_unnum_nexthop, f, RNH_UNICAST, 5, &a, 4242), 0);
  EXPECT_EQ(a->rnh_index, 4242u) << "the caller's index";
  EXPECT_FALSE(rnh_is_private(a));
  rnh_t *listed[2];
  // The count is 1 although the family also has its shared and L2TP next hops, so the list leaves
  // those out. Freeing the new one must take it off again.
  EXPECT_EQ(in_services_listed(f, listed, 2), 1u);
  in_services_nhfree(a);
  EXPECT_EQ(in_services_listed(f, listed, 2), 0u);

  // Other units get no next hop at add; flow-capture devices give unit 1
  // its shared one and no unit an L2TP one.
  iff_t *g = family(2);
  EXPECT_EQ(in_services_shared_nh(g), nullptr);
  EXPECT_EQ(in_services_l2tp_nh(g), nullptr);
  EXPECT_EQ(in_l2tp_service_unnum_nexthop(g), EINVAL);
  EXPECT_EQ(in_l2tp_service_unnum_nexthop(nullptr), ENOENT);
  iff_t *dfc = family(1, 71);
  EXPECT_NE(in_services_shared_nh(dfc), nullptr);
  EXPECT_EQ(in_services_l2tp_nh(dfc), nullptr);
  iff_t *c = family(16383);
  // A control unit refuses the same plain unicast request that unit 0 answers with its shared next
  // hop.
  EXPECT_EQ(nhrequest(in_services_unnum_nexthop, c, RNH_UNICAST, 0, &nh), EOPNOTSUPP);
}

TEST_F(in_services, FamilyMtuAndAddressRequests) {
  // The rows share this device of MTU 9192, each with a unit of its own. A request of 9193 is
  // refused, not cut down as on the label-switched units, and 0 takes the device's value.
  pseudo::test_dev *d = device("sp-9/0/0", 9192);
  const struct {
    uint32_t requested;
    int error;
    uint32_t mtu;
  } rows[] = {{1, EINVAL, 0}, {63, EINVAL, 0}, {9193, EINVAL, 0}, {64, 0, 64}, {0, 0, 9192}};
  uint32_t sub = 10;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.requested);
    iff_t *f = add(in_services_iffconfig, unit(d, sub++), row.requested, row.error);
    if (row.error == 0) EXPECT_EQ(f->iff_mtu, row.mtu);
  }

  iff_t *f = family(3);
  pseudo::addr_req a{pseudo::ip(10, 8, 0, 1), 32, pseudo::ip(10, 8, 0, 2), 32};
  kmem::log().clear();
  ASSERT_EQ(request(f, IFOP_ADD, a), 0);
  EXPECT_TRUE(logged(LOG_DEBUG, "in_services_ifarequest: "));
  rtentry_t *rt = route_to(pseudo::ip(10, 8, 0, 2));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_nh->rnh_output, in_services_rnhoutput);
  pseudo::addr_req dup = a;
  EXPECT_EQ(request(f, IFOP_ADD, dup), EEXIST);
  EXPECT_EQ(request(f, IFOP_CHANGE, dup), EOPNOTSUPP);

  // A redirect unit refuses a destination and sends its local address
  // through the services output.
  iff_t *r = family(4, 0, 0, 0, 0, 1);
  pseudo::addr_req withdest{pseudo::ip(10, 8, 1, 1), 32, pseudo::ip(10, 8, 1, 2), 32};
  EXPECT_EQ(request(r, IFOP_ADD, withdest), EINVAL);
  // The refused request must not leave a half-made address behind, as the add that follows uses
  // the same local address.
  EXPECT_EQ(r->iff_addrs, nullptr);
  pseudo::addr_req local{pseudo::ip(10, 8, 1, 1), 32};
  ASSERT_EQ(request(r, IFOP_ADD, local), 0);
  auto *lnh = static_cast<rnh_t *>(local.out->ifa_nh[IFA_NH_LOCAL]);
  ASSERT_NE(lnh, nullptr);
  EXPECT_EQ(lnh->rnh_output, in_services_rnhoutput);
  ASSERT_EQ(request(r, IFOP_DELETE, local), 0);
}

TEST_F(in_services, TheOutputCheckSteersToAServiceOrDiscards) {
  // Two families take part: f is on the unit where the service lives, and out_fam is the one whose
  // outgoing packets are checked.
  iff_t *f = family(0);
  iff_t *out_fam = family(1);
  rnh_t *nh = member(f, 1, 0x77, 1);
  ASSERT_NE(nh, nullptr);
  g_filters_scripted = true;
  g_ri = {};
  g_ri.dri_kind = 7;
  snprintf(g_ri.dri_name, sizeof g_ri.dri_name, "%s", "set-0");
  bytes p = pseudo::datagram(pseudo::ip(10, 1, 0, 1), 60);

  // Preset to a non-null value so that the null check shows that the function clears it even when
  // no filter is set.
  rnh_t *service = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(in_services_output_check(out_fam, packet(p), &service), 0) << "no service filter";
  EXPECT_EQ(service, nullptr);
  EXPECT_TRUE(g_filters_run.empty());
  // Two neighbouring slots hold the service filters, and 0 means none. The indexes 10 and 11 need
  // not name real filters, since the scripted wrapper only records them.
  out_fam->iff_filter.iffl_u16[IN_SERVICES_FILTER_FIRST] = 10;
  out_fam->iff_filter.iffl_u16[IN_SERVICES_FILTER_FIRST + 1] = 11;

  const struct {
    const char *what;
    std::vector<uint32_t> verdicts;
    const char *name;
    // A result of 0 lets the packet go on, 2 says a filter took it and 3 comes with a service.
    // Both a verdict of 3 naming an unknown service and a refusal end as 1.
    int result;
    std::vector<uint32_t> run;
    bool steered;
  } rows[] = {
      {"both filters pass", {0, 0}, "set-0", 0, {10, 11}, false},
      {"the filter took it", {2}, "set-0", 2, {10}, false},
      {"a service that exists", {0, 3}, "set-0", 3, {10, 11}, true},
      {"a service that does not", {3}, "set-none", 1, {10}, false},
      {"a refusal", {6}, "set-0", 1, {10}, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    g_verdicts = row.verdicts;
    g_filters_run.clear();
    snprintf(g_ri.dri_name, sizeof g_ri.dri_name, "%s", row.name);
    struct mbuf *m = packet(p);
    EXPECT_EQ(in_services_output_check(out_fam, m, &service), row.result);
    EXPECT_EQ(g_filters_run, row.run);
    EXPECT_EQ(service, row.steered ? nh : nullptr);
    if (row.result == 0 || row.result == 2 || row.result == 3) m_freem(m);  // else the check freed it
  }
  // Through the IPv4 output features: the service's unit sends it, naming
  // the family's unit as output unit.
  g_verdicts = {3};
  snprintf(g_ri.dri_name, sizeof g_ri.dri_name, "%s", "set-0");
  int consumed = 0;
  // Leaves a single filter, so the one scripted verdict settles the packet.
  out_fam->iff_filter.iffl_u16[IN_SERVICES_FILTER_FIRST + 1] = 0;
  EXPECT_EQ(ip_output_features(out_fam, packet(p), 2, &consumed), 0);
  EXPECT_EQ(consumed, 1);
  // The frame leaves on the device of the service's unit, not on that of out_fam, whose index
  // appears only in bytes 6 and 7.
  ASSERT_EQ(dev_of(f)->frames.size(), 1u);
  uint32_t idx = out_fam->iff_ifl->ifl_index & 0x3fff;
  EXPECT_EQ(dev_of(f)->frames[0][6], idx >> 8);
  EXPECT_EQ(dev_of(f)->frames[0][7], idx & 0xff);
  // A unit of encapsulation 36 is never checked.
  out_fam->iff_ifl->ifl_encap = 36;
  g_filters_run.clear();
  struct mbuf *m = packet(p);
  // The first filter slot is still set, so the empty run list shows that the encapsulation alone
  // skips the check.
  EXPECT_EQ(in_services_output_check(out_fam, m, &service), 0);
  EXPECT_TRUE(g_filters_run.empty());
  m_freem(m);
  // Clears the made-up index so that the teardown of the family does not meet it.
  out_fam->iff_filter.iffl_u16[IN_SERVICES_FILTER_FIRST] = 0;
}

}  // namespace
