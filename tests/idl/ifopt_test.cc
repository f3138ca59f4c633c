// Interface option records: ATM circuits and options, Ethernet and MAC
// filters, TDM links, LACP, LLC2, multiservice, OTN, device and aggregate
// options, the info elements and link-level options that carry them.
#include <gtest/gtest.h>

#include <functional>

#include "idl/ifopt_atm_idl.h"
#include "idl/link_idl.h"
#include "idl/rts_idl.h"
#include "idl_test_util.h"
#include "msg_test_util.h"

using namespace idltest;

namespace {

// Field header and value of a TLV field, padded to 4.
bytes F(uint32_t number, const bytes &value) {
  bytes b = W({number, static_cast<uint32_t>(value.size())}) + value;
  while (b.size() % 4) b.push_back(0);
  return b;
}

// A run of n copies of one field.
bytes run(uint32_t number, const bytes &value, int n) {
  bytes b;
  for (int i = 0; i < n; i++) b = b + F(number, value);
  return b;
}

bytes zeros_of(const idl_record *r) { return bytes(r->size, 0); }

// --- whole-record sizes ---------------------------------------------------------

struct sized {
  const idl_record *r;
  size_t tlv, idr;
};

// A zeroed record encoded without a mask writes every field.
void check_sizes(const std::vector<sized> &table) {
  for (auto &s : table) {
    SCOPED_TRACE(s.r->name);
    bytes rec = zeros_of(s.r);
    EXPECT_EQ(tlv(s.r, rec.data(), nullptr).size(), s.tlv);
    EXPECT_EQ(idr(s.r, rec.data()).size(), s.idr);
  }
}

// Fixed records: an IDR input one byte short of the encoding is refused.
void check_idr_short(const std::vector<const idl_record *> &recs) {
  for (auto *r : recs) {
    SCOPED_TRACE(r->name);
    bytes rec = zeros_of(r);
    bytes e = idr(r, rec.data());
    bytes out(r->size);
    tracker t;
    EXPECT_EQ(idr_decode(r, out.data(), bytes(e.begin(), e.end() - 1), &t), -1) << e.size() - 1;
    EXPECT_EQ(idr_decode(r, out.data(), e, &t), static_cast<int32_t>(e.size()));
  }
}

// --- ATM circuits -----------------------------------------------------------------

TEST(AtmCircuit, Sizes) {
  check_sizes({
      {&idl_desc_vpci_shape_1, 6 * 12, 20},
      {&idl_desc_vpci_oam_1, 3 * 12, 4},
      {&idl_desc_vpci_cos, 5 * 12, 4 + 8},
      {&idl_desc_vci_range, 24, 4},
      {&idl_desc_red_profile, 7 * 12, 8},
      {&idl_desc_atm_mpt_repl_info, 36, 8},
      // ten scalars, three nested records, eight queues and the range
      {&idl_desc_vpci_info, 10 * 12 + (8 + 72) + (8 + 36) + (8 + 36) + 8 * (8 + 60) + (8 + 24), 152},
  });
  check_idr_short({&idl_desc_vpci_info, &idl_desc_vpci_shape_1, &idl_desc_vpci_cos,
                   &idl_desc_red_profile, &idl_desc_atm_mpt_repl_info});
  EXPECT_EQ(sizeof(vpci_info), 152u);
  EXPECT_EQ(offsetof(vpci_info, shape), 24u);
  EXPECT_EQ(offsetof(vpci_info, oam), 44u);
  EXPECT_EQ(offsetof(vpci_info, keepalive), 48u);
  EXPECT_EQ(offsetof(vpci_info, cos), 52u);
  EXPECT_EQ(offsetof(vpci_info, vcis), 148u);
}

TEST(AtmCircuit, IdrLayout) {
  vpci_info v = zeroed<vpci_info>();
  v.flags = 0x20;
  v.vci = 0x1234;
  v.mtu = 0xA1A2A3A4;
  v.shape.rate = 7;
  v.shape.shape_class = 2;
  v.oam.period = 900;
  v.keepalive.interval = 10;
  v.cos[7].limit = 0x77;
  v.vcis.second = 0x55;
  bytes e = idr(&idl_desc_vpci_info, &v);
  ASSERT_EQ(e.size(), 152u);
  EXPECT_EQ(half_at(e, 0), 0x20u);
  EXPECT_EQ(half_at(e, 8), 0x1234u);
  EXPECT_EQ(half_at(e, 10), 0u) << "padding";
  EXPECT_EQ(word_at(e, 12), 0xA1A2A3A4u);
  EXPECT_EQ(word_at(e, 28), 7u);
  EXPECT_EQ(e[41], 2);
  EXPECT_EQ(half_at(e, 42), 0u) << "padding of the shaping record";
  EXPECT_EQ(half_at(e, 44), 900u);
  EXPECT_EQ(half_at(e, 48), 10u);
  EXPECT_EQ(word_at(e, 52 + 7 * 12 + 8), 0x77u);
  EXPECT_EQ(half_at(e, 150), 0x55u);
  vpci_info back;
  tracker t;
  ASSERT_EQ(idr_decode(&idl_desc_vpci_info, &back, e, &t), 152);
  EXPECT_EQ(memcmp(&back, &v, sizeof v), 0);
}

// The queue run of a circuit: longer runs fill eight queues and step over
// the rest, shorter ones leave zeros; the range follows either way.
TEST(AtmCircuit, QueueRuns) {
  auto queue = [](uint32_t tag) { return F(4, W({tag})); };
  for (int n : {0, 3, 8, 10}) {
    SCOPED_TRACE(n);
    bytes in = F(1, B({0x20, 0}));
    for (int i = 0; i < n; i++) in = in + F(14, queue(100 + i));
    in = in + F(15, F(2, B({9, 0})));
    tracker t;
    vpci_info v;
    vpci_info_mask m;
    ASSERT_EQ(tlv_decode(&idl_desc_vpci_info, &v, &m, in, &t), static_cast<int32_t>(in.size()));
    for (int i = 0; i < 8; i++) EXPECT_EQ(v.cos[i].weight, i < n ? 100u + i : 0u) << i;
    EXPECT_EQ(v.vcis.first, 0u) << "only the second bound was sent";
    EXPECT_EQ(v.vcis.second, 9u);
    EXPECT_EQ(v.flags, 0x20u);
  }
  // Every queue is written, numbered 14, in order, even when zero.
  vpci_info z = zeroed<vpci_info>();
  z.cos[2].queue = 5;
  bytes e = tlv(&idl_desc_vpci_info, &z, nullptr);
  size_t at = 10 * 12 + 80 + 44 + 44;
  for (int i = 0; i < 8; i++, at += 68) {
    EXPECT_EQ(word_at(e, at), 14u) << i;
    EXPECT_EQ(word_at(e, at + 4), 60u) << i;
    EXPECT_EQ(e[at + 16], i == 2 ? 5 : 0) << i;
  }
  EXPECT_EQ(word_at(e, at), 15u);
}

TEST(AtmCircuit, MalformedValues) {
  struct {
    const char *what;
    const idl_record *r;
    bytes in;
  } cases[] = {
      {"queue not filling its field", &idl_desc_vpci_info, F(14, F(4, W({1})) + W({0}))},
      {"a u32 of 3 bytes in a queue", &idl_desc_vpci_info, F(14, F(4, B({1, 2, 3})))},
      {"a u16 bound of 1 byte", &idl_desc_vci_range, F(1, B({1}))},
      {"shaping class in a nested record of 0 bytes", &idl_desc_vpci_info, F(11, F(6, {}))},
      {"a u32 of 2 bytes", &idl_desc_atm_mpt_repl_info, F(3, B({1, 2}))},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes rec(c.r->size);
    bytes mask(c.r->map);
    tracker t;
    EXPECT_EQ(tlv_decode(c.r, rec.data(), mask.data(), c.in, &t), -1);
  }
}

// The circuit description and the replication record as link options.
TEST(AtmCircuit, LinkOptions) {
  sdl_info s = zeroed<sdl_info>();
  s.type = 11;
  s.u.vpci_info.vpi = 3;
  s.u.vpci_info.cos[0].limit = 1;
  bytes e = idr(&idl_desc_sdl_info, &s);
  ASSERT_EQ(e.size(), 12u + 152u);
  EXPECT_EQ(word_at(e, 4), 152u);
  EXPECT_EQ(word_at(e, 8), 11u);
  sdl_info back;
  tracker t;
  ASSERT_EQ(idr_decode(&idl_desc_sdl_info, &back, e, &t), static_cast<int32_t>(e.size()));
  EXPECT_EQ(back.u.vpci_info.vpi, 3u);
  EXPECT_EQ(back.u.vpci_info.cos[0].limit, 1u);

  s = zeroed<sdl_info>();
  s.type = 18;
  s.u.atm_mpt_repl_info.ifindex = 0x01020304;
  e = tlv(&idl_desc_sdl_info, &s, nullptr);
  EXPECT_EQ(hex(e), hex(W({0, 36, 18}) + F(1, B({0, 0})) + F(2, B({0, 0})) + F(3, W({0x01020304}))));
}

// --- every record through the generic harness -----------------------------------

TEST(IfOptTree, HarnessOnEveryRecord) {
  struct family {
    const idl_record *const *recs;
    uint32_t n;
  } fams[] = {
      {idl_family_ifopt_atm, idl_family_ifopt_atm_count},
  };
  uint32_t seed = 1700;
  for (auto &f : fams)
    for (uint32_t i = 0; i < f.n; i++) {
      SCOPED_TRACE(f.recs[i]->name);
      check_record(f.recs[i], seed++, 3);
      if (HasFatalFailure()) return;
    }
}

}  // namespace
