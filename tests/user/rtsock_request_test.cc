// The routing-socket requests the user programs build (user/rtsock_request.h)
// read back through the kernel's own decoder: each names the record, the
// operation and the fields meant, and the kernel's encoding of the record
// decoded is the request word for word; and the address texts the programs
// take, good and bad.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "idl/ifmsg_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "idl_test_util.h"
#include "rtsock_request.h"

using namespace idltest;

namespace {

bytes bytes_of(const rtsreq::request &r) {
  bytes b(r.bytes());
  memcpy(b.data(), r.w, b.size());
  return b;
}

// The request decoded by the kernel's codec, which must take all of it and
// encode the record back to the same words.
struct decoded {
  tracker t;
  rts_msg m = {};
  explicit decoded(const rtsreq::request &r) {
    const bytes in = bytes_of(r);
    std::vector<uint8_t> copy(in);
    EXPECT_EQ(idr_decode_rts_msg_0(&m, copy.data(), static_cast<uint32_t>(copy.size()), tracker::alloc, &t),
              static_cast<int32_t>(in.size()));
    std::vector<uint8_t> back(in.size() + 64);
    const uint32_t n = idr_encode_rts_msg_0(&m, back.data(), static_cast<uint32_t>(back.size()));
    back.resize(n);
    EXPECT_EQ(hex(back), hex(in)) << "the request holds exactly the record's fields";
  }
  ~decoded() { idr_release_rts_msg_0(&m, tracker::release, &t); }
};

std::string text(const uint8_t *b, uint32_t n) { return std::string(reinterpret_cast<const char *>(b), n); }
bytes span(const uint8_t *b, uint32_t n) { return bytes(b, b + n); }

const uint8_t kV4[4] = {10, 90, 1, 77};
const uint8_t kV6[16] = {0xfd, 0, 0, 0x90, 0, 1, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};

TEST(RtsockRequest, DeviceUnitAndFamilyNameTheirDevice) {
  rtsreq::request r;
  ASSERT_TRUE(rtsreq::device_up(&r, "em12", 7));
  {
    decoded d(r);
    ASSERT_EQ(d.m.type, 5u);
    const ifdev_msg &m = *d.m.u.ifdev_msg;
    EXPECT_EQ(m.hdr.version, 103);
    EXPECT_EQ(m.hdr.type, 5);
    EXPECT_EQ(m.hdr.op, rtsreq::kChange);
    EXPECT_EQ(m.hdr.seqno, 7u);
    EXPECT_EQ(m.state, 0u) << "every state bit clear: up";
    EXPECT_EQ(text(m.name, m.name_len), std::string("em12", 5));
  }
  ASSERT_TRUE(rtsreq::unit_add(&r, "em0", 8));
  {
    decoded d(r);
    ASSERT_EQ(d.m.type, 6u);
    const ifl_msg &m = *d.m.u.ifl_msg;
    EXPECT_EQ(m.hdr.version, 103);
    EXPECT_EQ(m.hdr.op, rtsreq::kAdd);
    EXPECT_EQ(m.hdr.seqno, 8u);
    EXPECT_EQ(m.unit, 0u);
    EXPECT_EQ(m.ifl.idx, 0u) << "the kernel picks the index";
    EXPECT_EQ(text(m.ifd_name, m.ifd_name_len), std::string("em0", 4));
  }
  for (uint32_t af : {rtsreq::kAfInet, rtsreq::kAfInet6}) {
    ASSERT_TRUE(rtsreq::family_add(&r, "fxp0", af, 9));
    decoded d(r);
    ASSERT_EQ(d.m.type, 7u);
    const iff_msg &m = *d.m.u.iff_msg;
    EXPECT_EQ(m.hdr.version, 100);
    EXPECT_EQ(m.hdr.op, rtsreq::kAdd);
    EXPECT_EQ(m.af, af);
    EXPECT_EQ(m.unit, 0u);
    EXPECT_EQ(text(m.ifd_name, m.ifd_name_len), std::string("fxp0", 5));
  }
}

// An address of either family, with its subnet cut at every kind of edge.
TEST(RtsockRequest, AnAddressCarriesItsSubnetAndItself) {
  const struct {
    uint32_t af, plen;
    const uint8_t *local;
    bytes subnet;
  } rows[] = {
      {rtsreq::kAfInet, 24, kV4, B({10, 90, 1, 0})},
      {rtsreq::kAfInet, 20, kV4, B({10, 90, 0, 0})},
      {rtsreq::kAfInet, 32, kV4, B({10, 90, 1, 77})},
      {rtsreq::kAfInet, 1, kV4, B({0, 0, 0, 0})},
      {rtsreq::kAfInet6, 64, kV6, B({0xfd, 0, 0, 0x90, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {rtsreq::kAfInet6, 30, kV6, B({0xfd, 0, 0, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {rtsreq::kAfInet6, 127, kV6, B({0xfd, 0, 0, 0x90, 0, 1, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78})},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.af) + "/" + std::to_string(row.plen));
    rtsreq::request r;
    ASSERT_TRUE(rtsreq::address_add(&r, "em1", row.af, row.plen, row.local, 11));
    decoded d(r);
    ASSERT_EQ(d.m.type, 8u);
    const ifa_msg &m = *d.m.u.ifa_msg;
    EXPECT_EQ(m.hdr.version, 99);
    EXPECT_EQ(m.hdr.op, rtsreq::kAdd);
    EXPECT_EQ(m.hdr.seqno, 11u);
    EXPECT_EQ(m.af, row.af);
    EXPECT_EQ(m.plen, row.plen);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(text(m.ifd_name, m.ifd_name_len), std::string("em1", 4));
    const uint32_t n = row.af == rtsreq::kAfInet6 ? 16 : 4;
    EXPECT_EQ(m.subnet.plen, row.plen);
    EXPECT_EQ(hex(span(m.subnet.addr, m.subnet.addr_len)), hex(row.subnet));
    EXPECT_EQ(m.local.plen, 8 * n);
    EXPECT_EQ(hex(span(m.local.addr, m.local.addr_len)), hex(span(row.local, n)));
    EXPECT_EQ(m.dest.addr_len, 0u) << "no destination";
  }
}

TEST(RtsockRequest, ARouteGoesThroughItsGatewayInTableZero) {
  const uint8_t gw4[4] = {10, 90, 2, 2};
  const uint8_t gw6[16] = {0xfd, 0, 0, 0x90, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const struct {
    uint32_t af, plen;
    const uint8_t *dest, *gw;
    bytes prefix, sa;
  } rows[] = {
      {rtsreq::kAfInet, 24, kV4, gw4, B({10, 90, 1, 0}), B({16, 2, 0, 0, 10, 90, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0})},
      {rtsreq::kAfInet6, 64, kV6, gw6, B({0xfd, 0, 0, 0x90, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       B({28, 28, 0, 0, 0, 0, 0, 0, 0xfd, 0, 0, 0x90, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0})},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.af);
    rtsreq::request r;
    ASSERT_TRUE(rtsreq::route_add(&r, row.af, row.plen, row.dest, row.gw, 12));
    decoded d(r);
    ASSERT_EQ(d.m.type, 2u);
    const rt_msg &m = *d.m.u.rt_msg;
    EXPECT_EQ(m.hdr.version, 101);
    EXPECT_EQ(m.hdr.type, 2);
    EXPECT_EQ(m.hdr.op, rtsreq::kAdd);
    EXPECT_EQ(m.hdr.seqno, 12u);
    EXPECT_EQ(m.af, row.af);
    EXPECT_EQ(m.table, 0);
    EXPECT_EQ(m.rt_f5, rtsreq::kRouteUser) << "the route's type";
    EXPECT_EQ(m.nh_type, rtsreq::kNhUnicast);
    EXPECT_EQ(m.nh.idx, 0u) << "the kernel finds or makes the next hop";
    EXPECT_EQ(m.out.idx, 0u);
    EXPECT_EQ(m.has_info, 0);
    EXPECT_EQ(m.info.type, 0u);
    EXPECT_EQ(m.info_len, 0u);
    EXPECT_EQ(m.dest.plen, row.plen);
    EXPECT_EQ(hex(span(m.dest.addr, m.dest.addr_len)), hex(row.prefix));
    ASSERT_EQ(m.gw_count, 1u);
    const auto *sa = reinterpret_cast<const uint8_t *>(m.gw[0].addr);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(hex(span(sa, sa[0])), hex(row.sa));
  }
}

TEST(RtsockRequest, AddressTexts) {
  const struct {
    const char *text;
    bool six, good;
    bytes addr;
    uint32_t plen;
  } rows[] = {
      {"10.90.1.1/24", false, true, B({10, 90, 1, 1}), 24},
      {"0.0.0.0/32", false, true, B({0, 0, 0, 0}), 32},
      {"10.90.1.1", false, false, {}, 0},
      {"10.90.1.256/24", false, false, {}, 0},
      {"10.90.1/24", false, false, {}, 0},
      {"10.90.1.1/33", false, false, {}, 0},
      {"10.90.1.1/0", false, false, {}, 0},
      {"10.90.1.1/24x", false, false, {}, 0},
      {"fd00:90:1::1/64", true, true, B({0xfd, 0, 0, 0x90, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64},
      {"::1/128", true, true, B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 128},
      {"fe80::/10", true, true, B({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 10},
      {"1:2:3:4:5:6:7:8/96", true, true, B({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}), 96},
      {"1:2:3::6:7:8/48", true, true, B({0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 6, 0, 7, 0, 8}), 48},
      {"1:2:3:4:5:6:7/64", true, false, {}, 0},
      {"1:2:3:4:5:6:7:8:9/64", true, false, {}, 0},
      {"1::2::3/64", true, false, {}, 0},
      {"1:2:3:4:5:6:7::8/64", true, false, {}, 0},
      {"12345::1/64", true, false, {}, 0},
      {"fd00:/64", true, false, {}, 0},
      {"fd00::g/64", true, false, {}, 0},
      {"fd00::1", true, false, {}, 0},
      {"fd00::1/129", true, false, {}, 0},
      {"fd00::1/0", true, false, {}, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    uint8_t addr[16] = {};
    uint32_t plen = 0;
    const bool ok = row.six ? rtsreq::parse_inet6(row.text, addr, &plen) : rtsreq::parse_inet(row.text, addr, &plen);
    ASSERT_EQ(ok, row.good);
    if (!ok) continue;
    EXPECT_EQ(hex(span(addr, row.six ? 16 : 4)), hex(row.addr));
    EXPECT_EQ(plen, row.plen);
  }
}

}  // namespace
