// Route, route-table, route-lookup and name-table messages, and the route
// options that travel beside them as header info elements.
#include <gtest/gtest.h>

#include "idl/bdopt_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/route_idl.h"
#include "idl/rtopt_idl.h"
#include "msg_test_util.h"

using namespace idltest;

namespace {

struct at_want {
  uint32_t off;
  unsigned width;  // 1, 2 or 4
  uint32_t value;
};

void expect_at(const bytes &e, std::initializer_list<at_want> want) {
  for (auto &w : want) {
    SCOPED_TRACE(w.off);
    uint32_t got = w.width == 4 ? word_at(e, w.off) : w.width == 2 ? half_at(e, w.off) : e.at(w.off);
    EXPECT_EQ(got, w.value);
  }
}

// --- the route message -------------------------------------------------------

uint8_t dest_bytes[3] = {10, 1, 2};

rt_msg sample_route() {
  rt_msg r = zeroed<rt_msg>();
  r.rt_f2 = 0xA1A2A3A4;
  r.table = 0x0B0C;
  r.af = 3;
  r.rt_f5 = 0x55;
  r.nh_type = 0x66;
  r.nh_flags = 0x77;
  r.rt_f8 = 0x88;
  r.rt_f9 = 0x99;
  r.obj_type = 9;
  r.rt_f11 = 0xBB;
  r.has_info = 1;
  r.ack_idx = 0x1234;
  r.rt_f14 = 0xEE;
  r.rt_f15 = 0xF0F1F2F3;
  r.nh.idx = 0x1001;
  r.iflist_nh.idx = 0x1002;
  r.out.idx = 0x1003;
  r.rt_f19 = 0x1919;
  r.rt_f20 = 0x2020;
  r.rt_f21 = 0x2121;
  r.dest.plen = 24;
  r.dest.addr = dest_bytes;
  r.dest.addr_len = 3;
  r.info_len = 0x2424;
  return r;
}

TEST(RouteMessage, IdrOffsetsBehindAnEmptyHeader) {
  rt_msg r = sample_route();
  bytes e = idr(&idl_desc_rt_msg, &r);
  expect_at(e, {{28, 4, 0xA1A2A3A4}, {32, 2, 0x0B0C}, {34, 1, 3}, {35, 1, 0x55}, {36, 1, 0x66},
                {37, 1, 0x77}, {40, 1, 9}, {42, 1, 1}, {43, 1, 0}, {44, 2, 0x1234}, {46, 1, 0xEE},
                {47, 1, 0}, {48, 4, 0xF0F1F2F3}, {52, 4, 0x1001}, {56, 4, 0x1002}, {60, 4, 0x1003},
                {64, 2, 0x1919}, {66, 2, 0x2020}, {68, 2, 0x2121}, {70, 2, 0}, {72, 2, 24},
                {74, 2, 0}, {76, 4, 3}, {80, 4, 0x0002010A},
                // the empty generic next-hop information, then its length
                {84, 4, 0}, {88, 4, 4}, {92, 4, 0}, {96, 4, 0}, {100, 4, 0x2424}});
  tracker t;
  rt_msg d;
  ASSERT_EQ(idr_decode(&idl_desc_rt_msg, &d, e, &t), static_cast<int32_t>(e.size()));
  EXPECT_EQ(d.out.idx, 0x1003u);
  EXPECT_EQ(d.ack_idx, 0x1234);
  idr_release_rt_msg_0(&d, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
}

TEST(RouteMessage, TlvFieldsOneByOne) {
  rt_msg r = sample_route();
  static uint32_t ifls[2] = {5, 6};
  r.ifls = ifls;
  r.ifls_count = 2;
  uint32_t ifl_masks[2] = {1, 0};
  struct {
    const char *what;
    std::function<void(rt_msg_mask &)> set;
    bytes want;
  } cases[] = {
      {"field 18 whole", [](rt_msg_mask &m) { m.g4[0] = 1; m.m_out.g0[0] = 1; m.m_out.m_idx = 1; },
       W({18, 20, 1, 12, 1, 4, 0x1003})},
      {"field 18 without its box", [](rt_msg_mask &m) { m.g4[0] = 1; m.m_out.g0[0] = 1; },
       W({18, 8, 1, 0})},
      {"field 12", [](rt_msg_mask &m) { m.g1[0] = 1u << 10; }, W({12, 1, 1})},
      {"field 15", [](rt_msg_mask &m) { m.g1[0] = 1u << 13; m.m_rt_f15 = 1; },
       W({15, 12, 1, 4, 0xF0F1F2F3})},
      {"field 22", [](rt_msg_mask &m) { m.g5[0] = 1u << 3; m.m_dest.g0[0] = 3; },
       W({22, 24, 1, 2, 24, 2, 3, 0x0002010A})},
      {"field 31, the second element absent",
       [&](rt_msg_mask &m) { m.g9[0] = 1; m.m_ifls = ifl_masks; },
       W({31, 12, 1, 4, 5, 31, 0})},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    rt_msg_mask m = zeroed<rt_msg_mask>();
    c.set(m);
    EXPECT_EQ(hex(tlv(&idl_desc_rt_msg, &r, &m)), hex(c.want));
  }
}

TEST(RouteMessage, WireRoundTripWithGatewaysAndRouteInfoElements) {
  addresses a;
  static uint8_t ifaddr[3] = {10, 1, 2};
  rts_msg_info infos[4];
  memset(infos, 0, sizeof infos);
  infos[0].type = 0x5000001;
  infos[0].u.af_fixup.af = 2;
  infos[1].type = 0x5000002;
  infos[1].u.ifl_idx.idx = 71;
  infos[2].type = 0x5000003;
  infos[2].u.rt_tlv_ifaddr.addr = ifaddr;
  infos[2].u.rt_tlv_ifaddr.addr_len = 3;
  infos[3].type = 0x5000004;
  infos[3].u.rt_tlv_arpnh_vrrp_info.vrrp1 = 1;
  infos[3].u.rt_tlv_arpnh_vrrp_info.vrrp2 = 2;
  rts_msg_info *ptrs[4] = {&infos[0], &infos[1], &infos[2], &infos[3]};
  rt_msg r = sample_route();
  r.hdr.type = 2;
  r.hdr.info = ptrs;
  r.hdr.info_count = 4;
  r.gw = a.gw;
  r.gw_count = 2;
  static uint32_t ifls[3] = {7, 8, 9};
  r.ifls = ifls;
  r.ifls_count = 3;
  for (bool is_tlv : {true, false}) {
    SCOPED_TRACE(is_tlv ? "tlv" : "idr");
    tracker t;
    rts_msg out;
    wire_round_trip(2, &r, is_tlv, &out, &t);
    if (HasFatalFailure()) return;
    const rt_msg *d = out.u.rt_msg;
    expect_addresses(a, d->gw, d->gw_count);
    ASSERT_EQ(d->hdr.info_count, 4u);
    EXPECT_EQ(d->hdr.info[1]->u.ifl_idx.idx, 71u);
    EXPECT_EQ(d->hdr.info[2]->u.rt_tlv_ifaddr.addr_len, 3u);
    EXPECT_EQ(d->hdr.info[3]->u.rt_tlv_arpnh_vrrp_info.vrrp2, 2);
    ASSERT_EQ(d->ifls_count, 3u);
    EXPECT_EQ(d->ifls[2], 9u);
    EXPECT_EQ(d->dest.addr_len, 3u);
    release_msg(&out, is_tlv, &t);
  }
}

TEST(RouteMessage, SmallRecordsOfThePart) {
  // Class of service without information: three scalars, no list.
  rt_cos_uinfo none = zeroed<rt_cos_uinfo>();
  EXPECT_EQ(hex(tlv(&idl_desc_rt_cos_uinfo, &none, nullptr)), hex(W({1, 1, 0, 2, 2, 0, 3, 2, 0})));
  EXPECT_EQ(hex(idr(&idl_desc_rt_cos_uinfo, &none)), hex(W({0, 0, 0})));
  rt_cos_uinfo_rewrites cells[2] = {{0, 1, 0x2E}, {3, 0, 0x0A}};
  rt_cos_uinfo cos = {1, 0x0102, 0x0304, cells, 2};
  EXPECT_EQ(hex(idr(&idl_desc_rt_cos_uinfo, &cos)),
            hex(W({0x01020001, 0x0304, 2, 0x2E010000, 0x0A000003})));

  // Numbered from 0: the address under number 0, the VRRP bytes 0 and 1.
  static uint8_t four[4] = {192, 0, 2, 0};
  rt_tlv_ifaddr ifa = {four, 4};
  EXPECT_EQ(hex(tlv(&idl_desc_rt_tlv_ifaddr, &ifa, nullptr)), hex(W({0, 4, 0x000200C0})));
  rt_tlv_arpnh_vrrp_info v = {7, 8};
  EXPECT_EQ(hex(tlv(&idl_desc_rt_tlv_arpnh_vrrp_info, &v, nullptr)), hex(W({0, 1, 7, 1, 1, 8})));
  EXPECT_EQ(hex(idr(&idl_desc_rt_tlv_arpnh_vrrp_info, &v)), hex(B({7, 8, 0, 0})));
  af_fixup f = {0x1C};
  EXPECT_EQ(hex(idr(&idl_desc_af_fixup, &f)), hex(B({0x1C, 0, 0, 0})));

  struct {
    const char *what;
    bytes in;
    int32_t result;
    uint32_t len;
    uint32_t calls;
    uint32_t mask;
  } cases[] = {
      {"field 0", W({0, 4, 0x000200C0}), 12, 4, 1, 1},
      {"only a field numbered 1", W({1, 4, 0x000200C0}), 12, 0, 0, 0},
      {"field 0 empty", W({0, 0}), 8, 0, 0, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    rt_tlv_ifaddr d;
    rt_tlv_ifaddr_mask m;
    EXPECT_EQ(tlv_decode(&idl_desc_rt_tlv_ifaddr, &d, &m, c.in, &t), c.result);
    EXPECT_EQ(d.addr_len, c.len);
    EXPECT_EQ(d.addr == nullptr, c.len == 0);
    EXPECT_EQ(t.calls, c.calls);
    EXPECT_EQ(m.g0[0], c.mask);
    tlv_release_rt_tlv_ifaddr_0(&d, &m, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
  rt_tlv_arpnh_vrrp_info dv;
  rt_tlv_arpnh_vrrp_info_mask dm;
  EXPECT_EQ(tlv_decode(&idl_desc_rt_tlv_arpnh_vrrp_info, &dv, &dm, W({1, 1, 8, 2, 1, 9}), nullptr), 24);
  EXPECT_EQ(dv.vrrp2, 8);
  EXPECT_EQ(dm.g0[0], 2u) << "number 1 is the second field; number 2 is not in the table";
}

// --- the route-table message ---------------------------------------------------

uint16_t four_values[4] = {1, 2, 3, 4};

rtb_msg sample_table() {
  rtb_msg r = zeroed<rtb_msg>();
  r.rtb_f2 = 0xA1A2A3A4;
  r.table = 0x0B0C;
  r.af = 50;
  r.rtb_f10 = 0x10101010;
  r.nh.idx = 0x1111;
  r.rtb_f15 = 0x1515;
  r.rtb_f19 = four_values;
  r.rtb_f19_count = 4;
  r.ifl.idx = 0x2020;
  r.stats.st1 = 0x5701;
  r.stats.st10 = 0x5710;
  r.rtb_f27 = 0xAB;
  return r;
}

TEST(RouteTableMessage, IdrOffsetsBehindAnEmptyHeader) {
  rtb_msg r = sample_table();
  bytes e = idr(&idl_desc_rtb_msg, &r);
  expect_at(e, {{28, 4, 0xA1A2A3A4}, {32, 2, 0x0B0C}, {34, 1, 50}, {44, 4, 0x10101010},
                {48, 4, 0x1111}, {55, 1, 0}, {56, 2, 0x1515}, {64, 4, 4}, {68, 2, 1}, {74, 2, 4},
                {76, 4, 0x2020}, {92, 4, 0x5701}, {128, 4, 0x5710},
                // two empty names, the byte of field 27, an empty list
                {132, 4, 0}, {136, 4, 0}, {140, 1, 0xAB}, {144, 4, 0}});
  EXPECT_EQ(e.size(), 156u);
}

TEST(RouteTableMessage, FamilySettings) {
  rttable_tlvs seq = zeroed<rttable_tlvs>();
  seq.type = 4;
  seq.u.rtb_seq.seq = 0x0102;
  EXPECT_EQ(hex(tlv(&idl_desc_rttable_tlvs, &seq, nullptr)), hex(W({0, 12, 4, 1, 2, 0x0102})));
  EXPECT_EQ(hex(idr(&idl_desc_rttable_tlvs, &seq)), hex(W({0, 4, 4, 0x0102})));
  rttable_tlvs tags = zeroed<rttable_tlvs>();
  tags.type = 2;
  tags.u.bridge_vtag = {{100, 4095}, {1, 2}};
  EXPECT_EQ(hex(idr(&idl_desc_rttable_tlvs, &tags)), hex(W({0, 8, 2, 0x0FFF0064, 0x00020001})));

  // A list of settings in the table message; a discriminant past 12 ends
  // the decoding of the whole message, well formed as the rest may be.
  rtb_msg r = sample_table();
  rttable_tlvs list[3];
  memset(list, 0, sizeof list);
  list[0].type = 1;
  list[0].u.rtb_l2addr_learnt.limit = 500;
  list[1].type = 10;
  list[1].u.rtb_lb_hash_seed.seed = 77;
  list[2].type = 13;
  r.tlvs = list;
  r.tlvs_count = 2;
  for (bool is_tlv : {true, false}) {
    SCOPED_TRACE(is_tlv ? "tlv" : "idr");
    tracker t;
    rtb_msg d;
    bytes ok = is_tlv ? tlv(&idl_desc_rtb_msg, &r, nullptr) : idr(&idl_desc_rtb_msg, &r);
    int32_t n = is_tlv ? tlv_decode(&idl_desc_rtb_msg, &d, nullptr, ok, &t)
                       : idr_decode(&idl_desc_rtb_msg, &d, ok, &t);
    ASSERT_EQ(n, static_cast<int32_t>(ok.size()));
    ASSERT_EQ(d.tlvs_count, 2u);
    EXPECT_EQ(d.tlvs[1].u.rtb_lb_hash_seed.seed, 77);
    idl_tlv_release(&idl_desc_rtb_msg, &d, nullptr, tracker::release, &t);

    rtb_msg bad = r;
    bad.tlvs_count = 3;
    bytes e = is_tlv ? tlv(&idl_desc_rtb_msg, &bad, nullptr) : idr(&idl_desc_rtb_msg, &bad);
    n = is_tlv ? tlv_decode(&idl_desc_rtb_msg, &d, nullptr, e, &t) : idr_decode(&idl_desc_rtb_msg, &d, e, &t);
    EXPECT_EQ(n, -4);
    EXPECT_EQ(d.tlvs_count, 3u);
    EXPECT_EQ(d.tlvs[2].type, 13u);
    idl_tlv_release(&idl_desc_rtb_msg, &d, nullptr, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

TEST(RouteTableMessage, HostileCountsAllocateNothing) {
  rtb_msg r = sample_table();
  r.rtb_f19_count = 0;
  r.rtb_f19 = nullptr;
  bytes e = idr(&idl_desc_rtb_msg, &r);
  // With field 19 empty, field 28's count follows the byte of field 27.
  ASSERT_EQ(e.at(132), 0xAB);
  for (uint32_t off : {64u, 136u}) {
    SCOPED_TRACE(off);
    bytes b = e;
    uint32_t all = 0xFFFFFFFF;
    memcpy(&b[off], &all, 4);
    tracker t;
    rtb_msg d;
    EXPECT_EQ(idr_decode(&idl_desc_rtb_msg, &d, b, &t), -1);
    EXPECT_EQ(t.calls, 0u);
    idr_release_rtb_msg_0(&d, tracker::release, &t);
  }
}

// --- route lookup and name tables ---------------------------------------------

TEST(LookupAndNameTable, IdrOffsets) {
  rtm_msg q = zeroed<rtm_msg>();
  q.table = 0x0102;
  q.af = 2;
  q.mode = 5;
  q.rtm_f5 = 0xCAFE;
  q.dest.plen = 24;
  q.dest.addr = dest_bytes;
  q.dest.addr_len = 3;
  bytes e = idr(&idl_desc_rtm_msg, &q);
  expect_at(e, {{28, 2, 0x0102}, {30, 1, 2}, {31, 1, 5}, {32, 4, 0xCAFE}, {36, 2, 24}, {38, 2, 0},
                {40, 4, 3}, {44, 4, 0x0002010A}});
  EXPECT_EQ(e.size(), 48u);

  static uint8_t name[4] = {'f', 'o', 'o', 0};
  ntbl_msg n = zeroed<ntbl_msg>();
  n.idx = 0x0304;
  n.tbl = 2;
  n.name = name;
  n.name_len = 4;
  e = idr(&idl_desc_ntbl_msg, &n);
  expect_at(e, {{32, 2, 0x0304}, {34, 1, 2}, {35, 1, 0}, {36, 4, 4}, {40, 4, 0x006F6F66}, {44, 4, 0}});
  EXPECT_EQ(e.size(), 48u);

  // No data: length 0 in both forms, decoded without the allocator.
  ntbl_msg_mask only6 = zeroed<ntbl_msg_mask>();
  only6.g1[0] = 1u << 4;
  EXPECT_EQ(hex(tlv(&idl_desc_ntbl_msg, &n, &only6)), hex(W({6, 0})));
  for (bool is_tlv : {true, false}) {
    tracker t;
    ntbl_msg d;
    bytes in = is_tlv ? tlv(&idl_desc_ntbl_msg, &n, nullptr) : e;
    int32_t r = is_tlv ? tlv_decode(&idl_desc_ntbl_msg, &d, nullptr, in, &t) : idr_decode(&idl_desc_ntbl_msg, &d, in, &t);
    EXPECT_EQ(r, static_cast<int32_t>(in.size()));
    EXPECT_EQ(t.calls, 1u) << "the name only";
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.data_len, 0u);
    idl_tlv_release(&idl_desc_ntbl_msg, &d, nullptr, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

// --- every record of the families through the generic harness --------------------

TEST(RouteFamilies, HarnessOnEveryRecord) {
  struct family { const idl_record *const *recs; uint32_t n; } fams[] = {
      {idl_family_route, idl_family_route_count}, {idl_family_rtopt, idl_family_rtopt_count},
      {idl_family_bdopt, idl_family_bdopt_count},
  };
  uint32_t seed = 500;
  for (auto &f : fams)
    for (uint32_t i = 0; i < f.n; i++) {
      SCOPED_TRACE(f.recs[i]->name);
      check_record(f.recs[i], seed++, 4);
      if (HasFatalFailure()) return;
    }
}

}  // namespace
