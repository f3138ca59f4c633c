// Routing-socket bodies of the system, commit, synchronisation, session,
// multicast, configuration, statistics, filter, layer-2 and sampling
// messages, and the info elements that go with them.
#include <gtest/gtest.h>

#include <functional>

#include "idl/commit_idl.h"
#include "idl/dfwinfo_idl.h"
#include "idl/eswitch_idl.h"
#include "idl/filter_idl.h"
#include "idl/gencfg_idl.h"
#include "idl/ksdb_idl.h"
#include "idl/ksdbsvc_idl.h"
#include "idl/ksync_idl.h"
#include "idl/l2_idl.h"
#include "idl/mgr_idl.h"
#include "idl/peer_idl.h"
#include "idl/rts_idl.h"
#include "idl/sample_idl.h"
#include "idl/small_idl.h"
#include "idl/stats_idl.h"
#include "idl/sysconf_idl.h"
#include "idl_test_util.h"

using namespace idltest;

namespace {

template <typename T>
T zeroed() {
  T v;
  memset(&v, 0, sizeof v);
  return v;
}

constexpr uint32_t H = 28;  // IDR length of a header without info elements

uint32_t le32(const bytes &b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
uint16_t le16(const bytes &b, size_t at) {
  uint16_t v;
  memcpy(&v, &b[at], 2);
  return v;
}

// The numbers of the top-level fields of a TLV encoding, in wire order.
std::vector<uint32_t> numbers(const bytes &b) {
  std::vector<uint32_t> out;
  for (size_t p = 0; p + 8 <= b.size();) {
    out.push_back(le32(b, p));
    p += 8 + ((le32(b, p + 4) + 3) & ~3u);
  }
  return out;
}

// The fields of a TLV encoding, each with its header and padding.
std::vector<bytes> fields(const bytes &b) {
  std::vector<bytes> out;
  for (size_t p = 0; p + 8 <= b.size();) {
    size_t n = 8 + ((le32(b, p + 4) + 3) & ~3u);
    out.emplace_back(b.begin() + p, b.begin() + p + n);
    p += n;
  }
  return out;
}

bytes field(uint32_t num, const bytes &v) {
  bytes f = W({num, static_cast<uint32_t>(v.size())}) + v;
  while (f.size() % 4) f.push_back(0);
  return f;
}

// --- the bodies' IDR layouts -------------------------------------------------

uint8_t bitmap8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
uint8_t blob5[5] = {9, 8, 7, 6, 5};
uint32_t ifls3[3] = {11, 12, 13};
uint8_t name5[5] = {'m', 'g', '-', '1', 0};

struct layout_case {
  const char *what;
  const idl_record *r;
  std::function<void(void *)> fill;
  uint32_t size;
  std::function<void(const bytes &)> check;
};

TEST(SysMsgLayout, IdrOffsetsAndShortInputs) {
  const layout_case cases[] = {
      {"sysconf", &idl_desc_rts_sysconf_msg,
       [](void *p) {
         auto *m = static_cast<rts_sysconf_msg *>(p);
         m->reserved2 = 2, m->conf.value = 4, m->ip_redirects = 5, m->private_nh = 8;
         memcpy(m->ttp_map.slot, "\1\2\3\4\5\6", 6);
         m->ttp_out_mask = 10;
       },
       H + 40,
       [](const bytes &b) {
         EXPECT_EQ(le32(b, H), 2u);
         EXPECT_EQ(le32(b, H + 8), 4u);
         EXPECT_EQ(le32(b, H + 12), 5u);
         EXPECT_EQ(le32(b, H + 24), 8u);
         EXPECT_EQ(hex(bytes(b.begin() + H + 28, b.begin() + H + 36)), hex(B({1, 2, 3, 4, 5, 6, 0, 0})));
         EXPECT_EQ(le32(b, H + 36), 10u);
       }},
      {"commit", &idl_desc_rts_commit_msg,
       [](void *p) {
         auto *m = static_cast<rts_commit_msg *>(p);
         m->peer_type = 3, m->peer_desc = 38, m->commit_seq = 0x11223344, m->flags = 0x13;
         m->rcv_info.word2 = 0xABCD;
         m->rcv_info.types[39].subtype[40] = 0x77;
         m->rcv_info.ifm[203] = 0x66;
       },
       H + 2016,
       [](const bytes &b) {
         EXPECT_EQ(le32(b, H + 4), 3u);
         EXPECT_EQ(le32(b, H + 28), 38u);
         EXPECT_EQ(le32(b, H + 32 + 8), 0xABCDu) << "the interest table in host order";
         EXPECT_EQ(b[H + 32 + 12 + 39 * 44 + 40], 0x77);
         EXPECT_EQ(b[H + 32 + 1975], 0x66);
         EXPECT_EQ(le32(b, H + 2008), 0x11223344u);
         EXPECT_EQ(b[H + 2012], 0x13);
       }},
      {"ksync", &idl_desc_ksync_msg,
       [](void *p) {
         auto *m = static_cast<ksync_msg *>(p);
         m->flags = 0xFFFF, m->seqno = 3, m->word7 = 0x100000002ull, m->byte8 = 0xFF;
         m->state.flags = 0xFFFF, m->state.word5 = 9;
       },
       H + 52,
       [](const bytes &b) {
         EXPECT_EQ(hex(bytes(b.begin() + H, b.begin() + H + 8)), hex(B({0xFF, 0xFF, 0, 0, 3, 0, 0, 0})));
         EXPECT_EQ(le32(b, H + 20), 2u) << "low word first";
         EXPECT_EQ(le32(b, H + 24), 1u);
         EXPECT_EQ(le32(b, H + 28), 0xFFu);
         EXPECT_EQ(le32(b, H + 32), 0xFFFFu);
         EXPECT_EQ(le32(b, H + 48), 9u);
       }},
      {"ksdb", &idl_desc_ksdb_msg,
       [](void *p) {
         auto *m = static_cast<ksdb_msg *>(p);
         m->word4 = 4, m->session_id = 0x500000006ull, m->ifl.idx = 7;
       },
       H + 16,
       [](const bytes &b) {
         EXPECT_EQ(hex(bytes(b.begin() + H, b.end())), hex(W({4, 6, 5, 7})));
       }},
      {"mgr with 40 bits", &idl_desc_mgr_msg,
       [](void *p) {
         auto *m = static_cast<mgr_msg *>(p);
         m->reserved2 = 2, m->af = 3, m->table = 4, m->nh.idx = 5, m->nbits = 40;
         m->bitmap = bitmap8, m->bitmap_len = 8;
       },
       H + 24,
       [](const bytes &b) {
         EXPECT_EQ(hex(bytes(b.begin() + H, b.begin() + H + 16)),
                   hex(B({2, 3, 4, 0}) + W({5}) + B({40, 0, 0, 0}) + W({8})));
         EXPECT_EQ(b[H + 16], 1);
         EXPECT_EQ(b[H + 23], 8);
       }},
      {"gencfg with a 5-byte blob", &idl_desc_gencfg_msg,
       [](void *p) {
         auto *m = static_cast<gencfg_msg *>(p);
         m->major = 3, m->minor = 4, m->byte7 = 7, m->word14 = 14, m->flags = 8, m->index = 9;
         m->blob = blob5, m->blob_len = 5;
       },
       H + 48,
       [](const bytes &b) {
         EXPECT_EQ(le16(b, H + 4), 3u);
         EXPECT_EQ(b[H + 12], 7);
         EXPECT_EQ(le16(b, H + 14), 14u);
         EXPECT_EQ(le32(b, H + 16), 8u);
         EXPECT_EQ(le32(b, H + 24), 5u);
         EXPECT_EQ(hex(bytes(b.begin() + H + 28, b.end())),
                   hex(B({9, 8, 7, 6, 5, 0, 0, 0}) + W({0, 0, 0})));
       }},
      {"bulkstats for three interfaces", &idl_desc_bulkstats_msg,
       [](void *p) {
         auto *m = static_cast<bulkstats_msg *>(p);
         m->kind = 1, m->flags = 1, m->cookie = 0xEE;
         m->ifls = ifls3, m->ifls_count = 3;
       },
       H + 28,
       [](const bytes &b) {
         EXPECT_EQ(hex(bytes(b.begin() + H, b.end())),
                   hex(B({1, 1, 0xEE, 0}) + W({3, 11, 12, 13, 0, 0})));
       }},
      {"sampling", &idl_desc_sample_msg,
       [](void *p) {
         auto *m = static_cast<sample_msg *>(p);
         m->clip_size = 1500, m->rate = 0x0102, m->nh_id = 0x0304, m->proto = 4, m->pkt_cap = 6,
         m->inst_id = 1;
         memcpy(m->inst_name, "&global_instance", 16);
         m->inst_name[63] = 'z';
       },
       H + 88,
       [](const bytes &b) {
         EXPECT_EQ(le32(b, H), 1500u);
         EXPECT_EQ(le16(b, H + 8), 0x0102u);
         EXPECT_EQ(le16(b, H + 16), 0x0304u);
         EXPECT_EQ(b[H + 18], 4);
         EXPECT_EQ(b[H + 20], 6);
         EXPECT_EQ(b[H + 21], 0);
         EXPECT_EQ(le16(b, H + 22), 1u);
         EXPECT_EQ(b[H + 24], '&');
         EXPECT_EQ(b[H + 87], 'z');
       }},
      {"spanning tree", &idl_desc_stp_msg,
       [](void *p) {
         auto *m = static_cast<stp_msg *>(p);
         m->index = 5, m->inst_size = 20, m->state = 2, m->byte13 = 13, m->epoch_clear = 1;
         memcpy(m->inst.name, "ge-0/0/0", 8);
         m->inst.instance = 3, m->inst.is_ifl = 1;
       },
       H + 48,
       [](const bytes &b) {
         EXPECT_EQ(le16(b, H + 8), 5u);
         EXPECT_EQ(le16(b, H + 10), 20u);
         EXPECT_EQ(b[H + 12], 2);
         EXPECT_EQ(b[H + 19], 13);
         EXPECT_EQ(le32(b, H + 20), 1u);
         EXPECT_EQ(b[H + 28], 'g');
         EXPECT_EQ(le16(b, H + 44), 3u);
         EXPECT_EQ(b[H + 46], 1);
       }},
      {"mesh group with a 5-byte name", &idl_desc_mesh_group_msg,
       [](void *p) {
         auto *m = static_cast<mesh_group_msg *>(p);
         m->gidx = 0x1234, m->name = name5, m->name_len = 5, m->af = 0x55, m->table = 0x66,
         m->flags = 2;
       },
       H + 28,
       [](const bytes &b) {
         EXPECT_EQ(hex(bytes(b.begin() + H + 4, b.begin() + H + 12)), hex(B({0x34, 0x12, 0, 0, 5, 0, 0, 0})));
         EXPECT_EQ(b[H + 16], 0) << "the name's last byte";
         EXPECT_EQ(b[H + 17], 0x55) << "the family right after the name";
         EXPECT_EQ(le16(b, H + 18), 0x66u);
         EXPECT_EQ(le32(b, H + 20), 2u);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rec(c.r->size, 0);
    c.fill(rec.data());
    bytes e = idr(c.r, rec.data());
    ASSERT_EQ(e.size(), c.size);
    EXPECT_EQ(hex(bytes(e.begin(), e.begin() + H)), hex(bytes(H, 0)));
    c.check(e);
    tracker t;
    std::vector<uint8_t> back(c.r->size, 0xCC);
    EXPECT_EQ(idr_decode(c.r, back.data(), e, &t), static_cast<int32_t>(e.size()));
    std::string why;
    EXPECT_TRUE(same(c.r, rec.data(), back.data(), &why)) << why;
    idl_idr_release(c.r, back.data(), tracker::release, &t);
    std::vector<uint8_t> cut(c.r->size, 0xCC);
    EXPECT_EQ(idr_decode(c.r, cut.data(), bytes(e.begin(), e.end() - 1), &t), -1);
    idl_idr_release(c.r, cut.data(), tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

TEST(SysMsgLayout, CosFqStatsReply) {
  cos_fqstats st = zeroed<cos_fqstats>();
  st.c1 = 0x100000002ull;
  st.c24 = 24;
  rt_cos_fqstats_msg m = zeroed<rt_cos_fqstats_msg>();
  m.slot1 = 1, m.slot2 = 2, m.pfe = 3, m.word5 = 5, m.word6 = 6;
  m.stats = &st, m.stats_count = 1;
  bytes e = idr(&idl_desc_rt_cos_fqstats_msg, &m);
  ASSERT_EQ(e.size(), 232u);
  EXPECT_EQ(hex(bytes(e.begin() + 28, e.begin() + 48)),
            hex(B({1, 2, 3, 0, 5, 0, 6, 0}) + W({1, 2, 1})));
  EXPECT_EQ(le32(e, 40 + 23 * 8), 24u);
  // One more info element of 20 bytes moves every offset by 20.
  rts_msg_info info = zeroed<rts_msg_info>();
  info.type = 0x70000FF;  // an empty byte string and a byte
  rts_msg_info *infos[1] = {&info};
  m.hdr.info = infos, m.hdr.info_count = 1;
  e = idr(&idl_desc_rt_cos_fqstats_msg, &m);
  ASSERT_EQ(e.size(), 252u);
  EXPECT_EQ(le32(e, 60), 2u);
  // TLV: one 384-byte element; a request has no field 7 at all and decodes
  // without the allocator.
  m.hdr.info_count = 0;
  auto f = fields(tlv(&idl_desc_rt_cos_fqstats_msg, &m, nullptr));
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(le32(f[6], 4), 384u);
  EXPECT_EQ(hex(bytes(f[6].begin() + 8, f[6].begin() + 24)), hex(W({1, 8, 2, 1})));
  m.stats_count = 0;
  bytes req = tlv(&idl_desc_rt_cos_fqstats_msg, &m, nullptr);
  EXPECT_EQ(numbers(req), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  rt_cos_fqstats_msg d;
  EXPECT_EQ(tlv_decode(&idl_desc_rt_cos_fqstats_msg, &d, nullptr, req, nullptr),
            static_cast<int32_t>(req.size()));
  EXPECT_EQ(d.stats, nullptr);
}

// --- TLV field orders ----------------------------------------------------------

ksdb_service_info svc2[2] = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
uint8_t key4[4] = {1, 0, 0, 0};
gencfg_depinfo deps2[2] = {{0x20, 1, 0, 0, 5, key4, 4}, {0x20, 0, 0, 0, 0, key4, 2}};
gencfg_peerinfo peers1[1] = {{7, 0x10}};
uint16_t list3[3] = {1, 2, 3};

struct order_case {
  const char *what;
  const idl_record *r;
  std::function<void(void *)> fill;
  std::vector<uint32_t> order;
};

TEST(SysMsgTlv, OutOfOrderNumbersAndAscendingInput) {
  const order_case cases[] = {
      {"ksdb", &idl_desc_ksdb_msg,
       [](void *p) {
         auto *m = static_cast<ksdb_msg *>(p);
         m->word4 = 4, m->session_id = 0x200000001ull, m->ifl.idx = 3;
       },
       {1, 4, 2, 3}},
      {"gencfg", &idl_desc_gencfg_msg,
       [](void *p) {
         auto *m = static_cast<gencfg_msg *>(p);
         m->word2 = 2, m->major = 3, m->minor = 4, m->word5 = 5, m->word6 = 6, m->byte7 = 7;
         m->word14 = 14, m->flags = 7, m->index = 9, m->blob = blob5, m->blob_len = 5;
         m->key = key4, m->key_len = 4, m->deps = deps2, m->deps_count = 2;
         m->peers = peers1, m->peers_count = 1;
       },
       {1, 2, 3, 4, 5, 6, 7, 14, 8, 9, 10, 11, 12, 12, 15}},
      {"fmgrp", &idl_desc_fmgrp_msg,
       [](void *p) {
         auto *m = static_cast<fmgrp_msg *>(p);
         m->word2 = 2, m->word3 = 3, m->word4 = 4, m->word6 = 6, m->list5 = list3, m->list5_count = 3;
       },
       {1, 2, 3, 4, 6, 5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rec(c.r->size, 0);
    c.fill(rec.data());
    bytes e = tlv(c.r, rec.data(), nullptr);
    EXPECT_EQ(numbers(e), c.order);
    // The same fields sorted by number decode to the same record.
    auto f = fields(e);
    std::stable_sort(f.begin(), f.end(),
                     [](const bytes &a, const bytes &b) { return le32(a, 0) < le32(b, 0); });
    bytes asc;
    for (auto &x : f) asc = asc + x;
    ASSERT_NE(hex(asc), hex(e));
    tracker t;
    std::vector<uint8_t> back(c.r->size, 0xCC), mask(c.r->map, 0xCC);
    EXPECT_EQ(tlv_decode(c.r, back.data(), mask.data(), asc, &t), static_cast<int32_t>(asc.size()));
    std::string why;
    EXPECT_TRUE(same(c.r, rec.data(), back.data(), &why)) << why;
    // Encoding with the decoded mask gives the table's order again.
    EXPECT_EQ(hex(tlv(c.r, back.data(), mask.data())), hex(e));
    idl_tlv_release(c.r, back.data(), mask.data(), tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

TEST(SysMsgTlv, UnusedNumbersAreSkipped) {
  struct {
    const char *what;
    const idl_record *r;
    uint32_t unused;
  } cases[] = {{"bulkstats 5", &idl_desc_bulkstats_msg, 5}, {"gencfg 13", &idl_desc_gencfg_msg, 13},
               {"fmgrp 7", &idl_desc_fmgrp_msg, 7}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rec(c.r->size, 0);
    bytes e = tlv(c.r, rec.data(), nullptr);
    auto f = fields(e);
    bytes in = f[0] + field(c.unused, W({0xDEAD, 0xBEEF}));
    for (size_t i = 1; i < f.size(); i++) in = in + f[i];
    tracker t;
    std::vector<uint8_t> back(c.r->size, 0xCC);
    EXPECT_EQ(tlv_decode(c.r, back.data(), nullptr, in, &t), static_cast<int32_t>(in.size()));
    std::string why;
    EXPECT_TRUE(same(c.r, rec.data(), back.data(), &why)) << why;
    idl_tlv_release(c.r, back.data(), nullptr, tracker::release, &t);
  }
}

// --- TLV values of single fields ------------------------------------------------

bytes hdr_field() {
  rts_hdr h = zeroed<rts_hdr>();
  return field(1, tlv(&idl_desc_rts_hdr, &h, nullptr));
}

struct value_case {
  const char *what;
  const idl_record *r;
  bytes in;  // after the header field, when with_hdr
  bool with_hdr;
  int32_t result;  // 0: the whole input
  std::function<void(const void *)> check;
};

TEST(SysMsgTlv, FieldValueRules) {
  auto none = [](const void *) {};
  const value_case cases[] = {
      {"dfw index from 2 bytes", &idl_desc_dfw_msg, field(6, B({0x34, 0x12})), true, 0,
       [](const void *p) { EXPECT_EQ(static_cast<const dfw_msg *>(p)->index, 0x1234u); }},
      {"dfw index from 3 bytes is 0", &idl_desc_dfw_msg, field(6, B({1, 2, 3})), true, 0,
       [](const void *p) { EXPECT_EQ(static_cast<const dfw_msg *>(p)->index, 0u); }},
      {"ttp map of 4 bytes", &idl_desc_rts_sysconf_msg, field(9, field(1, B({1, 2, 3, 4}))), true, 0,
       [](const void *p) {
         EXPECT_EQ(hex(bytes(static_cast<const rts_sysconf_msg *>(p)->ttp_map.slot,
                             static_cast<const rts_sysconf_msg *>(p)->ttp_map.slot + 6)),
                   hex(B({1, 2, 3, 4, 0, 0})));
       }},
      {"ttp map of 9 bytes", &idl_desc_rts_sysconf_msg, field(9, field(1, B({1, 2, 3, 4, 5, 6, 7, 8, 9}))),
       true, 0,
       [](const void *p) { EXPECT_EQ(static_cast<const rts_sysconf_msg *>(p)->ttp_map.slot[5], 6); }},
      {"sysconf u32 of 3 bytes", &idl_desc_rts_sysconf_msg, field(10, B({1, 2, 3})), true, -1, none},
      {"sysconf nested value not consumed", &idl_desc_rts_sysconf_msg, field(4, field(1, W({1})) + W({0})),
       true, -1, none},
      {"commit flags of length 0", &idl_desc_rts_commit_msg, field(12, {}), true, -1, none},
      {"commit without a peer table", &idl_desc_rts_commit_msg,
       field(3, W({3})) + field(4, W({4})) + field(11, W({11})) + field(12, B({3})), true, 0,
       [](const void *p) {
         auto *m = static_cast<const rts_commit_msg *>(p);
         EXPECT_EQ(m->commit_seq, 11u);
         EXPECT_EQ(m->flags, 3);
         pfe_peer_rcv_info z = zeroed<pfe_peer_rcv_info>();
         EXPECT_EQ(memcmp(&m->rcv_info, &z, sizeof z), 0);
       }},
      {"ksync flags of 1 byte", &idl_desc_ksync_msg, field(2, B({1})), true, -1, none},
      {"ksync u64 of 7 bytes", &idl_desc_ksync_msg, field(7, bytes(7, 1)), true, -1, none},
      {"ksync byte of length 0", &idl_desc_ksync_msg, field(8, {}), true, -1, none},
      {"ksdb session id of 4 bytes", &idl_desc_ksdb_msg, field(2, W({1})), true, -1, none},
      {"ksdb interface of 2 bytes", &idl_desc_ksdb_msg, field(3, field(1, B({1, 2}))), true, -1, none},
      {"mgr family of length 0", &idl_desc_mgr_msg, field(3, {}), true, -1, none},
      {"mgr table of 1 byte", &idl_desc_mgr_msg, field(4, B({1})), true, -1, none},
      {"mgr second bitmap", &idl_desc_mgr_msg, field(7, B({1})) + field(7, B({2})), true, -1, none},
      {"mgr empty bitmap", &idl_desc_mgr_msg, field(7, {}), true, 0,
       [](const void *p) { EXPECT_EQ(static_cast<const mgr_msg *>(p)->bitmap, nullptr); }},
      {"gencfg second blob", &idl_desc_gencfg_msg, field(10, B({1})) + field(10, B({1})), true, -1, none},
      {"gencfg u16 of 1 byte", &idl_desc_gencfg_msg, field(14, B({1})), true, -1, none},
      {"gencfg dependency list in two runs", &idl_desc_gencfg_msg,
       field(12, field(2, B({1}))) + field(9, W({1})) + field(12, field(2, B({1}))), true, -1, none},
      {"bulkstats odd status bytes", &idl_desc_bulkstats_msg, field(7, B({0, 22, 0})), true, 0,
       [](const void *p) { EXPECT_EQ(static_cast<const bulkstats_msg *>(p)->status_len, 3u); }},
      {"bulkstats index of 3 bytes", &idl_desc_bulkstats_msg, field(6, field(1, B({1, 2, 3}))), true, -1,
       none},
      {"fmgrp odd array", &idl_desc_fmgrp_msg, field(5, B({1, 0, 2, 0, 3})), true, 0,
       [](const void *p) {
         auto *m = static_cast<const fmgrp_msg *>(p);
         ASSERT_EQ(m->list5_count, 2u);
         EXPECT_EQ(m->list5[1], 2u);
       }},
      {"sample name of 80 bytes", &idl_desc_sample_msg, field(13, bytes(80, 'a')), true, 0,
       [](const void *p) { EXPECT_EQ(static_cast<const sample_msg *>(p)->inst_name[63], 'a'); }},
      {"sample name of 10 bytes", &idl_desc_sample_msg, field(13, bytes(10, 'a')), true, 0,
       [](const void *p) {
         auto *m = static_cast<const sample_msg *>(p);
         EXPECT_EQ(m->inst_name[9], 'a');
         EXPECT_EQ(m->inst_name[10], 0);
       }},
      {"sample class of 1 byte", &idl_desc_sample_msg, field(7, B({1})), true, -1, none},
      {"sample protocol of length 0", &idl_desc_sample_msg, field(9, {}), true, -1, none},
      {"stp interface name of 20 bytes", &idl_desc_stp_if_inst, field(1, bytes(20, 'x')), false, 0,
       [](const void *p) { EXPECT_EQ(static_cast<const stp_if_inst *>(p)->name[15], 'x'); }},
      {"stp instance with stray bytes", &idl_desc_stp_msg, field(16, field(2, B({1, 0})) + W({0})), true,
       -1, none},
      {"mesh group index of 1 byte", &idl_desc_mesh_group_msg, field(3, field(1, B({1}))), true, -1, none},
      {"sa filter of no addresses", &idl_desc_sa_filter, {}, false, 0,
       [](const void *p) { EXPECT_EQ(static_cast<const sa_filter *>(p)->addrs, nullptr); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes in = c.with_hdr ? hdr_field() + c.in : c.in;
    tracker t;
    std::vector<uint8_t> rec(c.r->size, 0xCC);
    int32_t want = c.result ? c.result : static_cast<int32_t>(in.size());
    EXPECT_EQ(tlv_decode(c.r, rec.data(), nullptr, in, &t), want);
    if (want > 0) c.check(rec.data());
    idl_tlv_release(c.r, rec.data(), nullptr, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

// Presence bits stand in memory order, whatever the numbers.
TEST(SysMsgTlv, PresenceBitsFollowMemoryOrder) {
  tracker t;
  {
    rts_sysconf_msg m;
    rts_sysconf_msg_mask mm;
    bytes in = hdr_field() + field(10, W({0x20}));
    ASSERT_EQ(tlv_decode(&idl_desc_rts_sysconf_msg, &m, &mm, in, &t), static_cast<int32_t>(in.size()));
    EXPECT_EQ(m.ttp_out_mask, 0x20u);
    EXPECT_EQ(m.ip_redirects, 0u);
    EXPECT_EQ(mm.g0[0], 1u);
    EXPECT_EQ(mm.g1[0] | mm.g2[0] | mm.m_conf.g0[0] | mm.m_ttp_map.g0[0], 0u);
    EXPECT_EQ(mm.g3[0], 1u);
  }
  {
    ksdb_msg m;
    ksdb_msg_mask mm;
    bytes in = field(4, W({1})) + field(2, W({2, 0})) + field(3, field(1, W({3})));
    ASSERT_EQ(tlv_decode(&idl_desc_ksdb_msg, &m, &mm, in, &t), static_cast<int32_t>(in.size()));
    EXPECT_EQ(mm.g0[0], 0u);
    EXPECT_EQ(mm.g1[0], 7u);
    for (auto [num, bit] : {std::pair{4u, 1u}, {2u, 2u}, {3u, 4u}}) {
      bytes one = num == 3 ? field(3, field(1, W({3}))) : field(num, W({2, 0}));
      ASSERT_GT(tlv_decode(&idl_desc_ksdb_msg, &m, &mm, one, &t), 0);
      EXPECT_EQ(mm.g1[0], bit) << num;
    }
  }
  struct {
    uint32_t num;
    uint32_t bit;
  } gencfg_bits[] = {{2, 0x01}, {7, 0x20}, {14, 0x40}, {8, 0x80}, {9, 0x100}, {11, 0x400}};
  for (auto &c : gencfg_bits) {
    gencfg_msg m;
    gencfg_msg_mask mm;
    bytes in = field(c.num, W({1}));
    ASSERT_EQ(tlv_decode(&idl_desc_gencfg_msg, &m, &mm, in, &t), static_cast<int32_t>(in.size())) << c.num;
    EXPECT_EQ(mm.g1[0], c.bit) << c.num;
    idl_tlv_release(&idl_desc_gencfg_msg, &m, &mm, tracker::release, &t);
  }
  for (auto [num, bit] : {std::pair{6u, 0x08u}, {5u, 0x10u}, {4u, 0x04u}}) {
    fmgrp_msg m;
    fmgrp_msg_mask mm;
    bytes in = field(num, W({1}));
    ASSERT_EQ(tlv_decode(&idl_desc_fmgrp_msg, &m, &mm, in, &t), static_cast<int32_t>(in.size()));
    EXPECT_EQ(mm.g1[0], bit) << num;
    idl_tlv_release(&idl_desc_fmgrp_msg, &m, &mm, tracker::release, &t);
  }
  EXPECT_TRUE(t.live.empty());
}

TEST(SysMsgTlv, EncodedLengths) {
  ksync k = {1, 2, 3, 4, 5};
  EXPECT_EQ(tlv(&idl_desc_ksync, &k, nullptr).size(), 60u);
  EXPECT_EQ(hex(fields(tlv(&idl_desc_ksync, &k, nullptr))[0]), hex(W({1, 2, 1})));

  sample_msg s = zeroed<sample_msg>();
  auto f = fields(tlv(&idl_desc_sample_msg, &s, nullptr));
  ASSERT_EQ(f.size(), 13u);
  size_t mid = 0;
  for (size_t i = 1; i < 12; i++) mid += f[i].size();
  EXPECT_EQ(mid, 132u);
  EXPECT_EQ(f[12].size(), 72u);

  ksdb_service_info_seq seq = {svc2, 2};
  EXPECT_EQ(idr(&idl_desc_ksdb_service_info_seq, &seq).size(), 60u);
  auto e = fields(tlv(&idl_desc_ksdb_service_info_seq, &seq, nullptr));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].size(), 8u + 76u);

  for (uint32_t keylen : {4u, 2u}) {
    gencfg_depinfo d = deps2[0];
    d.key_len = keylen;
    EXPECT_EQ(idr(&idl_desc_gencfg_depinfo, &d).size(), 20u) << keylen;
  }

  subscriber_service_stats ss = zeroed<subscriber_service_stats>();
  auto sf = fields(tlv(&idl_desc_subscriber_service_stats, &ss, nullptr));
  ASSERT_EQ(sf.size(), 3u);
  EXPECT_EQ(le32(sf[1], 4), 64u);
  EXPECT_EQ(le32(sf[2], 4), 64u);

  mesh_group_msg mg = zeroed<mesh_group_msg>();
  auto mf = fields(tlv(&idl_desc_mesh_group_msg, &mg, nullptr));
  EXPECT_EQ(hex(mf[2]), hex(W({3, 12, 1, 2, 0})));

  mgr_msg mm = zeroed<mgr_msg>();
  mm.bitmap = bitmap8, mm.bitmap_len = 8;
  auto gf = fields(tlv(&idl_desc_mgr_msg, &mm, nullptr));
  EXPECT_EQ(gf[4].size(), 20u);
  EXPECT_EQ(gf[6].size(), 16u);

  sa_filter sa = {nullptr, 0};
  EXPECT_EQ(tlv(&idl_desc_sa_filter, &sa, nullptr).size(), 0u);
  EXPECT_EQ(hex(idr(&idl_desc_sa_filter, &sa)), hex(W({0})));
  tracker t;
  sa_filter d;
  EXPECT_EQ(idr_decode(&idl_desc_sa_filter, &d, W({0}), &t), 4);
  EXPECT_EQ(t.calls, 0u);
}

// Counts of all ones are refused before anything is taken from the allocator.
TEST(SysMsgIdr, HugeCountsAllocateNothing) {
  gencfg_msg m = zeroed<gencfg_msg>();
  bytes e = idr(&idl_desc_gencfg_msg, &m);
  for (size_t at : {H + 24, H + 28, H + 32, H + 36}) {
    SCOPED_TRACE(at);
    bytes in = e;
    memcpy(&in[at], "\xFF\xFF\xFF\xFF", 4);
    tracker t;
    gencfg_msg d;
    EXPECT_EQ(idr_decode(&idl_desc_gencfg_msg, &d, in, &t), -1);
    EXPECT_EQ(t.calls, 0u);
    idl_idr_release(&idl_desc_gencfg_msg, &d, tracker::release, &t);
  }
}

// --- the filter apply information of an interface family ----------------------

bytes h16(uint16_t num, uint16_t len) {
  return B({num >> 8, num & 0xFF, len >> 8, len & 0xFF});
}

TEST(ApplyInfoBlob, Dialect) {
  auto none = [](const void *, const void *) {};
  struct {
    const char *what;
    bytes in;
    bool with_mask;
    int32_t result;
    std::function<void(const dfw_iff_apply_info_blob *, const dfw_iff_apply_info_blob_mask *)> check;
  } cases[] = {
      {"field 1 of 6 bytes", h16(1, 6) + B({0, 0, 0, 9, 0xAA, 0xBB, 0, 0}), false, 12,
       [](const dfw_iff_apply_info_blob *r, const dfw_iff_apply_info_blob_mask *) {
         ASSERT_EQ(r->index1_count, 1u);
         EXPECT_EQ(r->index1[0], 9u);
       }},
      {"empty field 5 is present", h16(5, 0), true, 4,
       [](const dfw_iff_apply_info_blob *r, const dfw_iff_apply_info_blob_mask *m) {
         EXPECT_EQ(r->data5, nullptr);
         EXPECT_EQ(m->g0[0], 0x04u);
       }},
      {"header past the data", h16(3, 4) + B({0, 0, 0, 1}) + h16(7, 9) + B({1, 2}), false, 8,
       [](const dfw_iff_apply_info_blob *r, const dfw_iff_apply_info_blob_mask *) {
         EXPECT_EQ(r->index3_count, 1u);
         EXPECT_EQ(r->data7, nullptr);
       }},
      {"two field 3 without a mask", h16(3, 4) + B({0, 0, 0, 1}) + h16(3, 4) + B({0, 0, 0, 2}), false, -1,
       none},
      {"two field 3 with a mask", h16(3, 4) + B({0, 0, 0, 1}) + h16(3, 4) + B({0, 0, 0, 2}), true, 16,
       [](const dfw_iff_apply_info_blob *r, const dfw_iff_apply_info_blob_mask *) {
         ASSERT_EQ(r->index3_count, 1u);
         EXPECT_EQ(r->index3[0], 1u);
       }},
      {"an empty field 3 first", h16(3, 0) + h16(3, 4) + B({0, 0, 0, 2}), false, 12,
       [](const dfw_iff_apply_info_blob *r, const dfw_iff_apply_info_blob_mask *) {
         ASSERT_EQ(r->index3_count, 1u);
         EXPECT_EQ(r->index3[0], 2u);
       }},
      {"unknown number skipped", h16(2, 1) + B({1, 0, 0, 0}) + h16(7, 2) + B({5, 6, 0, 0}), false, 16,
       [](const dfw_iff_apply_info_blob *r, const dfw_iff_apply_info_blob_mask *) {
         ASSERT_EQ(r->data7_len, 2u);
         EXPECT_EQ(r->data7[1], 6);
       }},
      {"last value without its padding", h16(5, 3) + B({1, 2, 3}), false, 7, none},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    dfw_iff_apply_info_blob r;
    dfw_iff_apply_info_blob_mask m;
    EXPECT_EQ(tlv_decode(&idl_desc_dfw_iff_apply_info_blob, &r, c.with_mask ? &m : nullptr, c.in, &t),
              c.result);
    if (c.result > 0) c.check(&r, &m);
    tlv_release_dfw_iff_apply_info_blob_0(&r, c.with_mask ? &m : nullptr, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
  // Encoding: big-endian headers and words, values padded to 4.
  uint32_t idx[2] = {0x01020304, 0};
  uint8_t s[3] = {7, 8, 9};
  dfw_iff_apply_info_blob b = {idx, 2, nullptr, 0, s, 3, nullptr, 0};
  EXPECT_EQ(
      hex(tlv(&idl_desc_dfw_iff_apply_info_blob, &b, nullptr)),
      hex(h16(1, 8) + B({1, 2, 3, 4, 0, 0, 0, 0}) + h16(3, 0) + h16(5, 3) + B({7, 8, 9, 0}) + h16(7, 0)));
  EXPECT_EQ(idl_desc_dfw_iff_apply_info_blob.idr_encode, nullptr);
}

// --- dispatch rows -----------------------------------------------------------------

// MAC filter entries as info element 222.
TEST(FilterInfo, MacFilterEntries) {
  static ether_filter entries[2] = {{1, 0x0102, {{0xA, 0xB, 0xC, 0xD, 0xE, 0xF}}}, {2, 0, {{7}}}};
  ea_filter ea = {3, 4, entries, 2};
  bytes e = tlv(&idl_desc_ea_filter, &ea, nullptr);
  EXPECT_EQ(e.size(), 24u + 56 * 2);
  bytes i = idr(&idl_desc_ea_filter, &ea);
  EXPECT_EQ(hex(i), hex(W({0x00040003, 2}) + B({1, 0, 2, 1, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0, 0}) +
                        B({2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0})));
  rts_msg_info m = zeroed<rts_msg_info>();
  m.type = 222;
  m.u.ea_filter = ea;
  for (bool is_tlv : {true, false}) {
    SCOPED_TRACE(is_tlv);
    bytes w = is_tlv ? tlv(&idl_desc_rts_msg_info, &m, nullptr) : idr(&idl_desc_rts_msg_info, &m);
    EXPECT_EQ(w.size(), 12 + (is_tlv ? e.size() : i.size()));
    tracker t;
    rts_msg_info d;
    ASSERT_EQ(is_tlv ? tlv_decode(&idl_desc_rts_msg_info, &d, nullptr, w, &t)
                     : idr_decode(&idl_desc_rts_msg_info, &d, w, &t),
              static_cast<int32_t>(w.size()));
    ASSERT_EQ(d.u.ea_filter.entries_count, 2u);
    EXPECT_EQ(d.u.ea_filter.entries[0].flags, 0x0102u);
    EXPECT_EQ(d.u.ea_filter.entries[0].mac.octet[5], 0xF);
    EXPECT_EQ(d.u.ea_filter.action, 4u);
    if (is_tlv) tlv_release_rts_msg_info_0(&d, nullptr, tracker::release, &t);
    else idr_release_rts_msg_info_0(&d, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
  // A second run of entries: skipped under a mask, refused without one.
  bytes entry = W({3, 48}) + bytes(e.begin() + 24 + 8, e.begin() + 24 + 56);
  bytes in = entry + W({1, 2, 9}) + entry;
  tracker t;
  ea_filter d;
  ea_filter_mask dm;
  EXPECT_EQ(tlv_decode(&idl_desc_ea_filter, &d, &dm, in, &t), static_cast<int32_t>(in.size()));
  EXPECT_EQ(d.entries_count, 1u);
  EXPECT_EQ(d.flags, 9u);
  tlv_release_ea_filter_0(&d, &dm, tracker::release, &t);
  EXPECT_EQ(tlv_decode(&idl_desc_ea_filter, &d, nullptr, in, &t), -1);
  tlv_release_ea_filter_0(&d, nullptr, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
}

TEST(SysMsgRows, BodiesAndInfoElementsAreBuilt) {
  struct {
    const idl_record *u;
    uint32_t value;
    const char *member;
  } rows[] = {
      {&idl_desc_rts_msg, 13, "mgr_msg"},          {&idl_desc_rts_msg, 14, "dfw_msg"},
      {&idl_desc_rts_msg, 33, "rt_cos_fqstats_msg"}, {&idl_desc_rts_msg, 40, "sample_msg"},
      {&idl_desc_rts_msg, 48, "rts_sysconf_msg"},  {&idl_desc_rts_msg, 49, "rts_commit_msg"},
      {&idl_desc_rts_msg, 69, "ksync_msg"},        {&idl_desc_rts_msg, 72, "gencfg_msg"},
      {&idl_desc_rts_msg, 82, "stp_msg"},          {&idl_desc_rts_msg, 87, "mesh_group_msg"},
      {&idl_desc_rts_msg, 91, "ksdb_msg"},         {&idl_desc_rts_msg, 92, "bulkstats_msg"},
      {&idl_desc_rts_msg, 93, "fmgrp_msg"},        {&idl_desc_rts_msg_info, 221, "sa_filter"},
      {&idl_desc_rts_msg_info, 226, "ksdb_service_info_seq"},
      {&idl_desc_rts_msg_info, 245, "dfw_apply_info"},
      {&idl_desc_rts_msg_info, 222, "ea_filter"},
  };
  for (auto &w : rows) {
    SCOPED_TRACE(w.value);
    const idl_row *row = idl_union_row(w.u, w.value);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->member_name, w.member);
    EXPECT_NE(row->member, nullptr);
    EXPECT_EQ(row->pointer != 0, w.u == &idl_desc_rts_msg);
  }
}

// A body through the envelope, with its info element beside it.
TEST(SysMsgRows, SessionThroughTheEnvelope) {
  ksdb_service_info_seq seq = {svc2, 2};
  rts_msg_info info = zeroed<rts_msg_info>();
  info.type = 226;
  info.u.ksdb_service_info_seq = seq;
  rts_msg_info *infos[1] = {&info};
  ksdb_msg body = zeroed<ksdb_msg>();
  body.hdr.info = infos, body.hdr.info_count = 1;
  body.session_id = 42, body.ifl.idx = 3;
  rts_msg m = zeroed<rts_msg>();
  m.type = 91;
  m.u.ksdb_msg = &body;
  for (bool is_tlv : {true, false}) {
    SCOPED_TRACE(is_tlv);
    bytes e = is_tlv ? tlv(&idl_desc_rts_msg, &m, nullptr) : idr(&idl_desc_rts_msg, &m);
    tracker t;
    rts_msg d;
    rts_msg_mask dm;
    int32_t n =
        is_tlv ? tlv_decode(&idl_desc_rts_msg, &d, &dm, e, &t) : idr_decode(&idl_desc_rts_msg, &d, e, &t);
    ASSERT_EQ(n, static_cast<int32_t>(e.size()));
    std::string why;
    EXPECT_TRUE(same(&idl_desc_rts_msg, &m, &d, &why)) << why;
    if (is_tlv) idl_tlv_release(&idl_desc_rts_msg, &d, &dm, tracker::release, &t);
    else idl_idr_release(&idl_desc_rts_msg, &d, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

TEST(SysMsgTree, HarnessOnEveryRecord) {
  struct family {
    const idl_record *const *recs;
    uint32_t n;
  } fams[] = {
      {idl_family_sysconf, idl_family_sysconf_count}, {idl_family_commit, idl_family_commit_count},
      {idl_family_ksync, idl_family_ksync_count},     {idl_family_ksdb, idl_family_ksdb_count},
      {idl_family_ksdbsvc, idl_family_ksdbsvc_count}, {idl_family_mgr, idl_family_mgr_count},
      {idl_family_gencfg, idl_family_gencfg_count},   {idl_family_stats, idl_family_stats_count},
      {idl_family_filter, idl_family_filter_count},   {idl_family_dfwinfo, idl_family_dfwinfo_count},
      {idl_family_l2, idl_family_l2_count},           {idl_family_sample, idl_family_sample_count},
  };
  uint32_t seed = 1600;
  for (auto &f : fams)
    for (uint32_t i = 0; i < f.n; i++) {
      SCOPED_TRACE(f.recs[i]->name);
      check_record(f.recs[i], seed++, 3);
      if (HasFatalFailure()) return;
    }
}

}  // namespace
