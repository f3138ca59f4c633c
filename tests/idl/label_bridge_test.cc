// Label data of next hops, the pseudo-wire next hop, bridge-domain messages
// and the bridge-domain point changes.
#include <gtest/gtest.h>

#include "idl/bdopt_idl.h"
#include "idl/bridge_idl.h"
#include "idl/label_idl.h"
#include "msg_test_util.h"

using namespace idltest;

namespace {

// Joins the two label words into one 64-bit number, the first word as the low half, so that label
// 2, which lies in bits 20 to 39 and crosses from one word into the other, can be compared in one
// piece.
uint64_t labels_unit(const tag_int &t) { return t.u_labels[0] | uint64_t{t.u_labels[1]} << 32; }

// --- labels ----------------------------------------------------------------------

TEST(Labels, BitFieldsInBothForms) {
  tag_int t = zeroed<tag_int>();
  tag_int_set_label1(&t, 16);
  tag_int_set_label2(&t, 17);
  tag_int_set_label3(&t, 1048575);
  tag_int_set_tag_f9(&t, 15);
  tag_int_set_mode_lo(&t, 3);
  tag_int_set_mode_hi(&t, 12);
  // Label 1 takes bits 0 to 19, label 2 bits 20 to 39, label 3 bits 40 to 59 and the four-bit
  // field 9 bits 60 to 63. The four fill the unit with no gap.
  const uint64_t unit = 16 | uint64_t{17} << 20 | uint64_t{1048575} << 40 | uint64_t{15} << 60;
  ASSERT_EQ(labels_unit(t), unit) << "filled from the lowest bit, across the word boundary";
  // Field n has mask bit n - 1, so 0x1E0, bits 5 to 8, lets through just the four fields that
  // share the label words.
  tag_int_mask m = {{0x1E0}};  // fields 6 to 9
  EXPECT_EQ(hex(tlv(&idl_desc_tag_int, &t, &m)), hex(W({6, 4, 16, 7, 4, 17, 8, 4, 1048575, 9, 1, 15})));
  bytes e = idr(&idl_desc_tag_int, &t);
  // IDR undoes the packing: the two halves of the mode byte travel as bytes 1 and 2 of the first
  // word, 3 and 12, and each label field gets a word of its own. Ten words make the 40 bytes the
  // decoder reports.
  EXPECT_EQ(hex(e), hex(W({0x000C0300, 0, 16, 17, 1048575, 15, 0, 0, 0, 0})));
  tag_int d;
  ASSERT_EQ(idr_decode(&idl_desc_tag_int, &d, e, nullptr), 40);
  EXPECT_EQ(labels_unit(d), unit);
  // The low half holds 3 and the high half 12, so the byte is 3 | 12 << 4 = 0xC3.
  EXPECT_EQ(d.u_mode, 0xC3);

  // Label 1 comes last in the first two cases, so bits leaking out of it would damage label 2,
  // which is already stored: 0xFFF00010 has to be cut to its low 20 bits, 16. Likewise 0x13 is cut
  // to 3 without touching the 0xC beside it. Values longer than needed are cut, but shorter ones
  // fail.
  struct {
    const char *what;
    bool is_tlv;
    bytes in;
    int32_t result;
    uint64_t unit;
    uint8_t mode;
  } cases[] = {
      {"all four", true, W({7, 4, 17, 8, 4, 1048575, 9, 1, 15, 6, 4, 16}), 48, unit, 0},
      {"bits above 19 dropped", true, W({7, 4, 17, 8, 4, 1048575, 9, 1, 15, 6, 4, 0xFFF00010}), 48, unit, 0},
      {"bits above 3 dropped", true, W({6, 4, 16, 7, 4, 17, 8, 4, 1048575, 9, 1, 0xFF}), 48, unit, 0},
      {"four-bit neighbours", true, W({3, 1, 0xC, 2, 1, 0x13}), 24, 0, 0xC3},
      {"a label from 3 bytes", true, W({6, 3, 16}), -1, 0, 0},
      {"a four-bit field from nothing", true, W({2, 0}), -1, 0, 0},
      {"idr labels with high bits", false, W({0, 0, 0xFFFFFFFF, 0xFFF00011, 0, 0xF0, 0, 0, 0, 0}), 40,
       0xFFFFF | uint64_t{17} << 20, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Left unset on purpose of the comparison below: fields missing from the input are expected as
    // 0, so the decoder has to clear the record itself.
    tag_int x;
    EXPECT_EQ(c.is_tlv ? tlv_decode(&idl_desc_tag_int, &x, nullptr, c.in, nullptr)
                       : idr_decode(&idl_desc_tag_int, &x, c.in, nullptr),
              c.result);
    if (c.result > 0) {
      EXPECT_EQ(labels_unit(x), c.unit);
      EXPECT_EQ(x.u_mode, c.mode);
    }
  }
}

TEST(Labels, TagAndPseudoWire) {
  tagp p = zeroed<tagp>();
  p.tag.op = 1;
  p.tag.flags = 2;
  for (int i = 0; i < 8; i++) p.policers[i] = {uint32_t(1000 + i), uint8_t(i), uint8_t(i % 4)};
  bytes e = tlv(&idl_desc_tagp, &p, nullptr);
  std::vector<uint32_t> nums;
  // Each element is an 8-byte header, number and length, and a value padded to a multiple of 4. A
  // 3-byte value at offset 0 puts the next header at (0 + 8 + 3 + 3) & ~3 = 12.
  for (size_t q = 0; q + 8 <= e.size(); q = (q + 8 + word_at(e, q + 4) + 3) & ~size_t{3})
    nums.push_back(word_at(e, q));
  EXPECT_EQ(nums, (std::vector<uint32_t>{1, 2, 2, 2, 2, 2, 2, 2, 2}));
  // The record has room for eight policers. The extra element must not be written behind the
  // array, yet its bytes still count in the result.
  bytes nine = e + W({2, 12, 1, 4, 9999});
  tagp d;
  ASSERT_EQ(tlv_decode(&idl_desc_tagp, &d, nullptr, nine, nullptr), static_cast<int32_t>(nine.size()));
  EXPECT_EQ(d.policers[7].policer, 1007u) << "the ninth is stepped over";
  EXPECT_EQ(d.policers[7].action, 3);

  bytes i = idr(&idl_desc_tagp, &p);
  // The tag takes 40 bytes and the eight policers 8 each: 40 + 64 = 104. The tag's flags sit at
  // 24, behind two words of small fields and four label words.
  ASSERT_EQ(i.size(), 104u);
  EXPECT_EQ(word_at(i, 24), 2u);
  EXPECT_EQ(hex(bytes(i.begin() + 40, i.begin() + 48)), hex(W({1000, 0})));
  EXPECT_EQ(hex(bytes(i.end() - 8, i.end())), hex(W({1007, 0x0307})));
  // The missing byte is only padding of the last policer, but IDR padding belongs to the record's
  // length, so the decode fails.
  EXPECT_EQ(idr_decode(&idl_desc_tagp, &d, bytes(i.begin(), i.end() - 1), nullptr), -1);
  EXPECT_EQ(idr_decode(&idl_desc_tagp, &d, i, nullptr), 104);
  EXPECT_EQ(d.policers[7].policer, 1007u);

  vpls_psudowire_nh_info v = {{0x4242}, 7, 8};
  EXPECT_EQ(hex(tlv(&idl_desc_vpls_psudowire_nh_info, &v, nullptr)), hex(W({1, 12, 1, 4, 0x4242, 2, 1, 7, 3, 1, 8})));
  EXPECT_EQ(hex(idr(&idl_desc_vpls_psudowire_nh_info, &v)), hex(W({0x4242, 0x0807})));
  rts_msg_info info = zeroed<rts_msg_info>();
  tracker t;
  // The length in a union's header leaves out the discriminant: 8 bytes of header, 4 for the 190
  // and 20 of body give the 32 consumed.
  ASSERT_EQ(tlv_decode(&idl_desc_rts_msg_info, &info, nullptr, W({0, 20, 190, 1, 12, 1, 4, 5}), &t), 32)
      << "info type 190 holding only the next hop";
  EXPECT_EQ(info.u.vpls_psudowire_nh_info.nh.idx, 5u);
}

// --- bridge domains -------------------------------------------------------------

TEST(BridgeDomain, SmallRecords) {
  bdtlv_filter_index fi = zeroed<bdtlv_filter_index>();
  EXPECT_EQ(idr(&idl_desc_bdtlv_filter_index, &fi).size(), 12u);
  for (const idl_record *r : {&idl_desc_bdtlv_sequence_no, &idl_desc_bdtlv_config_flags,
                              &idl_desc_bdtlv_state_flags, &idl_desc_bdtlv_max_l2addr}) {
    // Sized from the description, so that one loop can encode records of different types, all
    // zero.
    std::vector<uint8_t> z(r->size);
    EXPECT_EQ(idr(r, z.data()).size(), 4u) << r->name;
  }
  bridge_vtag vt = zeroed<bridge_vtag>();
  EXPECT_EQ(idr(&idl_desc_bridge_vtag, &vt).size(), 8u);
  bdtlv_sequence_no s = {0x0102};
  EXPECT_EQ(hex(idr(&idl_desc_bdtlv_sequence_no, &s)), hex(W({0x0102})));

  // A 16-bit array takes as many whole elements as the value holds, up to its own size. From 5
  // bytes come 1 and 2, and the odd byte is dropped; from 6 bytes the two tags take 4 and the rest
  // is ignored. Slots not reached stay 0.
  struct {
    const char *what;
    const idl_record *r;
    bytes in;
    std::vector<uint16_t> want;  // the record's u16 words
  } cases[] = {
      {"outer tag only", &idl_desc_bridge_vtag, W({1, 2, 100}), {100, 0, 0, 0}},
      {"both tags, the rest ignored", &idl_desc_bridge_vtag, W({1, 6, 0x0FFF0064, 9}), {100, 4095, 0, 0}},
      {"filter indexes from 5 bytes", &idl_desc_bdtlv_filter_index, W({3, 5, 0x00020001, 3}), {0, 0, 1, 2, 0, 0}},
      {"config flags and mask", &idl_desc_bdtlv_config_flags, W({1, 2, 0x12, 2, 2, 0x0A}), {0x12, 0x0A}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rec(c.r->size);
    // Ignored bytes are still consumed, so the result is the full input size in each case.
    EXPECT_EQ(tlv_decode(c.r, rec.data(), nullptr, c.in, nullptr), static_cast<int32_t>(c.in.size()));
    ASSERT_EQ(rec.size(), c.want.size() * 2);
    for (size_t k = 0; k < c.want.size(); k++) EXPECT_EQ(half_at(rec, 2 * k), c.want[k]) << k;
  }
}

TEST(BridgeDomain, Message) {
  static uint8_t name[5] = {'b', 'd', '-', '1', 0};
  static uint8_t text[3] = {'a', 'b', 0};
  bd_msg b = zeroed<bd_msg>();
  b.idx = 0x0303;
  b.table = 0x0404;
  b.name = name;
  // The count includes the terminating zero.
  b.name_len = 5;
  b.text = text;
  b.text_len = 3;
  b.vtag = {{100, 200}, {1, 2}};
  b.seqno = 0x0808;
  b.irb.idx = 0x0909;
  b.flags = 1;
  b.max_l2addr = 0x1313;
  b.mlp_token = 0x1616;
  b.bd_f17 = 0x1717;
  // Offsets after the name depend on its length: the count at 36, 5 bytes from 40, padding to 48,
  // the text's count there, its 3 bytes from 52, and padding to 56.
  bytes e = idr(&idl_desc_bd_msg, &b);
  EXPECT_EQ(word_at(e, 36), 5u);
  EXPECT_EQ(hex(bytes(e.begin() + 40, e.begin() + 48)), hex(B({'b', 'd', '-', '1', 0, 0, 0, 0})));
  EXPECT_EQ(word_at(e, 48), 3u);
  EXPECT_EQ(word_at(e, 56), 100u | 200u << 16) << "the tags at the first multiple of 4";
  EXPECT_EQ(word_at(e, 64), 0x0808u);
  EXPECT_EQ(word_at(e, 68), 0x0909u);
  EXPECT_EQ(word_at(e, 80), 0x1313u);
  EXPECT_EQ(word_at(e, 96), 0x1717u);
  EXPECT_EQ(e.size(), 100u);

  // An empty name is present and allocates nothing; in IDR its length is
  // followed by the second text's.
  bd_msg empty = b;
  empty.name = nullptr;
  empty.name_len = 0;
  e = idr(&idl_desc_bd_msg, &empty);
  EXPECT_EQ(word_at(e, 36), 0u);
  EXPECT_EQ(word_at(e, 40), 3u);
  struct {
    const char *what;
    bytes in;
    int32_t result;
    uint32_t calls;
    uint32_t g1;
  } cases[] = {
      {"an empty name", W({5, 0}), 8, 0, 1u << 3},
      {"stray bytes after the index", W({9, 16, 1, 4, 7, 0}), -1, 0, 0},
      {"the index", W({9, 12, 1, 4, 7}), 20, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    bd_msg d;
    bd_msg_mask dm;
    EXPECT_EQ(tlv_decode(&idl_desc_bd_msg, &d, &dm, c.in, &t), c.result);
    EXPECT_EQ(t.calls, c.calls);
    if (c.result > 0) EXPECT_EQ(dm.g1[0], c.g1);
    // Runs after the failed case too, on whatever the decoder left in the record and its mask.
    tlv_release_bd_msg_0(&d, &dm, tracker::release, &t);
  }

  // Point changes in the header, through the envelope in both forms.
  rts_msg_info infos[5];
  memset(infos, 0, sizeof infos);
  infos[0].type = 0x8000001;
  infos[0].u.bdtlv_filter_index = {1, 2, {3, 4, 5, 6}};
  infos[1].type = 0x8000002;
  infos[1].u.bdtlv_sequence_no.incr = 1;
  infos[2].type = 0x8000003;
  infos[2].u.bdtlv_config_flags = {0x02, 0x0A};
  infos[3].type = 0x8000004;
  infos[3].u.bdtlv_state_flags = {1, 1};
  infos[4].type = 0x8000005;
  infos[4].u.bdtlv_max_l2addr.max = 4096;
  // The header holds an array of pointers to its info elements, not the elements themselves.
  rts_msg_info *ptrs[5] = {&infos[0], &infos[1], &infos[2], &infos[3], &infos[4]};
  b.hdr.type = 89;
  b.hdr.info = ptrs;
  b.hdr.info_count = 5;
  for (bool is_tlv : {true, false}) {
    SCOPED_TRACE(is_tlv ? "tlv" : "idr");
    tracker t;
    rts_msg out;
    wire_round_trip(89, &b, is_tlv, &out, &t);
    // A fatal assertion in the helper leaves only the helper, so without this check the lines
    // below could follow a null body.
    if (HasFatalFailure()) return;
    const bd_msg *d = out.u.bd_msg;
    ASSERT_EQ(d->hdr.info_count, 5u);
    EXPECT_EQ(d->hdr.info[0]->u.bdtlv_filter_index.filters[3], 6);
    EXPECT_EQ(d->hdr.info[4]->u.bdtlv_max_l2addr.max, 4096u);
    EXPECT_EQ(d->text_len, 3u);
    EXPECT_EQ(d->vtag.vlan[1], 200);
    // Each form has its own release function, so the flag must match the form that was decoded.
    release_msg(&out, is_tlv, &t);
  }
}

TEST(LabelAndBridgeFamilies, HarnessOnEveryRecord) {
  uint32_t seed = 900;
  for (uint32_t i = 0; i < idl_family_bridge_count; i++) {
    SCOPED_TRACE(idl_family_bridge[i]->name);
    // Each record gets its own fixed seed, 900 upwards in table order, so a run can be repeated.
    check_record(idl_family_bridge[i], seed++, 4);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
