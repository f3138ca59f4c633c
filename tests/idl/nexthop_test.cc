// Next-hop information, member entries, the next-hop, composite next-hop and
// next-hop statistics messages, and the next-hop options that travel as
// header info elements.
#include <gtest/gtest.h>

#include <algorithm>

#include "idl/label_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/rtopt_idl.h"
#include "msg_test_util.h"

using namespace idltest;

namespace {

// Numbers of the top-level fields of a TLV encoding, in order.
std::vector<uint32_t> numbers(const bytes &e) {
  // The step covers an 8-byte header and a value padded to a multiple of 4, so a 1-byte value
  // moves on by 12 and an empty one by 8. Nested fields lie inside a value and are passed over
  // with it.
  std::vector<uint32_t> v;
  for (size_t p = 0; p + 8 <= e.size(); p = (p + 8 + word_at(e, p + 4) + 3) & ~size_t{3})
    v.push_back(word_at(e, p));
  return v;
}

bytes repeat(const bytes &b, int n) {
  bytes out;
  for (int i = 0; i < n; i++) out = out + b;
  return out;
}

// --- the next-hop information union --------------------------------------------

uint32_t five_seven[2] = {5, 7};
// These arrays live at namespace scope because the fill functions below store bare pointers to
// them, which must still be good when the record is encoded.
uint32_t nine[1] = {9};
uint8_t abc[3] = {'a', 'b', 'c'};

TEST(NextHopInfo, EncodingsByDiscriminant) {
  // Both forms start with 0, a body length and the discriminant, and the length leaves the
  // discriminant out. For the interface list the TLV body is two nested fields of 20 bytes each,
  // 40, and the IDR body a count and two words, 12. A discriminant with nothing to carry has
  // length 0.
  struct {
    const char *what;
    std::function<void(rnh_info &)> fill;
    bytes tlv_want, idr_want;
  } cases[] = {
      {"interface list", [](rnh_info &i) { i.type = 1; i.u.rnh_info_iflist = {five_seven, 2}; },
       W({0, 40, 1, 1, 12, 1, 4, 5, 1, 12, 1, 4, 7}), W({0, 12, 1, 2, 5, 7})},
      {"generic 0", [](rnh_info &i) { i.type = 0; i.u.rnh_info_generic = {abc, 3}; },
       W({0, 12, 0, 1, 3, 0x00636261}), W({0, 8, 0, 3, 0x00636261})},
      {"generic 5", [](rnh_info &i) { i.type = 5; i.u.rnh_info_generic = {abc, 3}; },
       W({0, 12, 5, 1, 3, 0x00636261}), W({0, 8, 5, 3, 0x00636261})},
      {"generic 7", [](rnh_info &i) { i.type = 7; i.u.rnh_info_generic = {abc, 3}; },
       W({0, 12, 7, 1, 3, 0x00636261}), W({0, 8, 7, 3, 0x00636261})},
      {"resolve parameters",
       [](rnh_info &i) { i.type = 2; i.u.rtr_parameters = {0x1234, 5, 6}; },
       W({0, 36, 2, 1, 2, 0x1234, 2, 1, 5, 3, 1, 6}), W({0, 4, 2, 0x06051234})},
      {"empty unicast list", [](rnh_info &i) { i.type = 3; }, W({0, 0, 3}), W({0, 4, 3, 0})},
      {"second list only", [](rnh_info &i) { i.type = 12; i.u.rnh_info_comp_mrt.second = nine;
                                              // TLV drops the empty first list, whereas IDR has to
                                              // write its count of 0 so that the reader knows that
                                              // the 1 and 9 belong to the second.
                                              i.u.rnh_info_comp_mrt.second_count = 1; },
       W({0, 20, 12, 2, 12, 1, 4, 9}), W({0, 12, 12, 0, 1, 9})},
      {"index list without a member", [](rnh_info &i) { i.type = 10; }, W({0, 0, 10}), W({0, 0, 10})},
      {"no member for 13", [](rnh_info &i) { i.type = 13; }, W({0, 0, 13}), W({0, 0, 13})},
      {"no member for all ones", [](rnh_info &i) { i.type = 0xFFFFFFFF; }, W({0, 0, 0xFFFFFFFF}),
       W({0, 0, 0xFFFFFFFF})},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroing gives the cases that set only a type null pointers and zero counts, which is what
    // makes their bodies empty.
    rnh_info i = zeroed<rnh_info>();
    c.fill(i);
    EXPECT_EQ(hex(tlv(&idl_desc_rnh_info, &i, nullptr)), hex(c.tlv_want));
    EXPECT_EQ(hex(idr(&idl_desc_rnh_info, &i)), hex(c.idr_want));
  }
}

TEST(NextHopInfo, Decoding) {
  // Three outcomes differ here. An unknown discriminant gives -4 and is kept in the record; a
  // union whose length exceeds the input consumes nothing, returns 0 and leaves the type at all
  // ones; a bad body gives -1 with the type already set. The value 0x80000000 would be negative,
  // and so below 12, if compared as signed.
  struct {
    const char *what;
    bool is_tlv, with_mask;
    bytes in;
    int32_t result;
    uint32_t type;
    std::function<void(const rnh_info &, const tracker &)> check;
  } cases[] = {
      {"discriminant 13", true, false, W({0, 0, 13}), -4, 13, nullptr},
      {"discriminant 13 idr", false, false, W({0, 0, 13}), -4, 13, nullptr},
      {"above 12 compared unsigned", true, false, W({0, 0, 0x80000000}), -4, 0x80000000, nullptr},
      {"cut short", true, false, W({0, 8, 1, 1}), 0, 0xFFFFFFFF, nullptr},
      {"empty", false, false, {}, 0, 0xFFFFFFFF, nullptr},
      {"index list of no member", true, true, W({0, 0, 10}), 12, 10,
       [](const rnh_info &i, const tracker &t) {
         // A fatal assertion leaves only this function, so the release in the loop below still
         // runs.
         ASSERT_NE(i.u.nh_idx_list_info, nullptr);
         EXPECT_EQ(i.u.nh_idx_list_info->nhs_count, 0u);
         EXPECT_EQ(t.calls, 2u) << "the member and its mask";
       }},
      {"index list idr", false, false, W({0, 12, 10, 2, 40, 41}), 24, 10,
       [](const rnh_info &i, const tracker &) {
         ASSERT_EQ(i.u.nh_idx_list_info->nhs_count, 2u);
         EXPECT_EQ(i.u.nh_idx_list_info->nhs[1], 41u);
       }},
      {"generic 8", true, false, W({0, 12, 8, 1, 3, 0x00636261}), 24, 8,
       [](const rnh_info &i, const tracker &) { EXPECT_EQ(i.u.rnh_info_generic.data[2], 'c'); }},
      {"resolve parameters from 3 bytes", false, false, W({0, 3, 2, 0x00051234}), -1, 2, nullptr},
      {"an interrupted list, no mask", true, false,
       W({0, 52, 1, 1, 12, 1, 4, 5, 2, 4, 0, 1, 12, 1, 4, 7}), -1, 1, nullptr},
      {"an interrupted list keeps its first run with a mask", true, true,
       W({0, 52, 1, 1, 12, 1, 4, 5, 2, 4, 0, 1, 12, 1, 4, 7}), 64, 1,
       [](const rnh_info &i, const tracker &) {
         // The run of field 1 ends at field 2, so the later 7 is consumed but not stored; all 64
         // bytes still count.
         ASSERT_EQ(i.u.rnh_info_iflist.ifls_count, 1u);
         EXPECT_EQ(i.u.rnh_info_iflist.ifls[0], 5u);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    // The record and mask start out unset and are released whatever the result, so the decoder
    // must bring both into a releasable state before it can fail.
    rnh_info i;
    rnh_info_mask m;
    rnh_info_mask *mp = c.with_mask ? &m : nullptr;
    int32_t n = c.is_tlv ? tlv_decode(&idl_desc_rnh_info, &i, mp, c.in, &t)
                         : idr_decode(&idl_desc_rnh_info, &i, c.in, &t);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(i.type, c.type);
    if (c.check) c.check(i, t);
    // The release takes the same mask pointer as the decode, since the mask may own blocks of its
    // own: the index list with a mask took two.
    if (c.is_tlv) tlv_release_rnh_info_0(&i, mp, tracker::release, &t);
    else idr_release_rnh_info_0(&i, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
    EXPECT_EQ(t.bad_releases, 0u);
  }
}

// The body is a count of 0xFFFFFFFF followed by a single word, so the count has to be checked
// against the bytes that are left before it is used as a size to allocate.
TEST(NextHopInfo, HostileCountsAllocateNothing) {
  for (uint32_t d : {0u, 1u, 3u, 4u, 6u, 10u, 11u, 12u}) {
    SCOPED_TRACE(d);
    tracker t;
    rnh_info i;
    EXPECT_EQ(idr_decode(&idl_desc_rnh_info, &i, W({0, 8, d, 0xFFFFFFFF, 0}), &t), -1);
    // Only the pointer member itself is taken before its list is read.
    EXPECT_EQ(t.calls, d == 10 ? 1u : 0u);
    // For discriminant 10 this gives back the one block that was taken before the list failed.
    idr_release_rnh_info_0(&i, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

// --- member entries ------------------------------------------------------------

TEST(MemberEntries, IdrLayouts) {
  addresses a;
  rnhlist_info l = zeroed<rnhlist_info>();
  l.len = 108;
  l.type = 3;
  l.ifl.idx = 0x44;
  l.nh.idx = 0x55;
  l.ipnh.idx = 0x66;
  tag_int_set_label1(&l.tag.tag, 0xABCDE);
  l.weight = 0x0708;
  l.attr = 0x0A0B;
  bytes e = idr(&idl_desc_rnhlist_info, &l);
  // The sum is 4 bytes of length, type and flags, 12 for three indexes, 104 for the tag with its
  // policers, 4 for two weights, 4 for the attribute with padding and 4 for the address count:
  // 132.
  EXPECT_EQ(e.size(), 132u);
  EXPECT_EQ(half_at(e, 0), 108u);
  EXPECT_EQ(word_at(e, 4), 0x44u);
  EXPECT_EQ(word_at(e, 12), 0x66u);
  EXPECT_EQ(word_at(e, 16 + 8), 0xABCDEu) << "the tag's first label";
  EXPECT_EQ(half_at(e, 120), 0x0708u);
  EXPECT_EQ(half_at(e, 124), 0x0A0Bu);
  EXPECT_EQ(word_at(e, 128), 0u);
  std::vector<uint32_t> nums = numbers(tlv(&idl_desc_rnhlist_info, &l, nullptr));
  // The address list is empty and writes no element, which is why the numbers stop at 10, while
  // IDR still carries its count of 0 at 128.
  EXPECT_EQ(nums, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << "no field 11";

  rnh_sample_list_info s = zeroed<rnh_sample_list_info>();
  s.attr = 0x1212;
  s.addr = a.gw;
  s.addr_count = 1;
  e = idr(&idl_desc_rnh_sample_list_info, &s);
  EXPECT_EQ(half_at(e, 120), 0x1212u);
  EXPECT_EQ(word_at(e, 124), 1u);
  // One address takes 32 bytes: the union header of 0, 20 and 0, then the 16 as byte count and the
  // 16 bytes. The union's 20 covers the byte count and the bytes.
  EXPECT_EQ(hex(bytes(e.begin() + 128, e.end())), hex(W({0, 20, 0, 16}) + bytes(a.inet, a.inet + 16)));
  // An address whose union runs past the input takes nothing and the
  // record ends before its input does: the envelope's length check sees the
  // shortfall.
  bytes cut = e;
  // The union starts at 128, so its length is the word at 132. Behind its 12-byte header only 20
  // bytes remain, fewer than the 100 now claimed.
  uint32_t beyond = 100;
  memcpy(&cut[132], &beyond, 4);
  tracker ct;
  rnh_sample_list_info cd;
  EXPECT_EQ(idr_decode(&idl_desc_rnh_sample_list_info, &cd, cut, &ct), 128);
  EXPECT_LT(128u, cut.size());
  idr_release_rnh_sample_list_info_0(&cd, tracker::release, &ct);
  EXPECT_TRUE(ct.live.empty());

  rnh_flood_info f = zeroed<rnh_flood_info>();
  f.list_nh.idx = 0x77;
  f.pos = 3;
  f.fl_f13 = 0xDEADBEEF;
  e = idr(&idl_desc_rnh_flood_info, &f);
  EXPECT_EQ(e.size(), 144u);
  EXPECT_EQ(word_at(e, 16), 0x77u);
  // Comparing the whole word also covers the padding behind the 16-bit position.
  EXPECT_EQ(word_at(e, 20), 3u) << "the two bytes after the position are zero";
  EXPECT_EQ(word_at(e, 136), 0xDEADBEEFu);
  // The value of this field has to survive both forms, the TLV one without a mask.
  for (bool is_tlv : {true, false}) {
    tracker t;
    rnh_flood_info d;
    bytes in = is_tlv ? tlv(&idl_desc_rnh_flood_info, &f, nullptr) : e;
    int32_t n = is_tlv ? tlv_decode(&idl_desc_rnh_flood_info, &d, nullptr, in, &t)
                       : idr_decode(&idl_desc_rnh_flood_info, &d, in, &t);
    EXPECT_EQ(n, static_cast<int32_t>(in.size()));
    EXPECT_EQ(d.fl_f13, 0xDEADBEEFu) << "a daemon's value comes back unchanged";
  }

  // Field 15 comes after the address list, so its offset moves with the count: 144 with no
  // address, 144 + 32 = 176 with one.
  rnhidxd_info x = zeroed<rnhidxd_info>();
  x.parent.idx = 0x99;
  x.ix_f8 = 0x88;
  x.ix_f9 = 0x0909;
  x.ix_f13 = 0x1313;
  x.ix_f15 = 0x15151515;
  e = idr(&idl_desc_rnhidxd_info, &x);
  EXPECT_EQ(e.size(), 148u);
  EXPECT_EQ(word_at(e, 16), 0x99u);
  EXPECT_EQ(word_at(e, 20), 0x88u);
  EXPECT_EQ(word_at(e, 24), 0x0909u);
  EXPECT_EQ(word_at(e, 136), 0x1313u);
  EXPECT_EQ(word_at(e, 140), 0u);
  EXPECT_EQ(word_at(e, 144), 0x15151515u);
  x.gw = a.gw;
  x.gw_count = 1;
  e = idr(&idl_desc_rnhidxd_info, &x);
  EXPECT_EQ(word_at(e, 140), 1u);
  EXPECT_EQ(word_at(e, 144 + 32), 0x15151515u) << "field 15 follows the address";
  rnhidxd_info d;
  EXPECT_EQ(idr_decode(&idl_desc_rnhidxd_info, &d, bytes(e.begin(), e.begin() + 3), nullptr), -1);
  // The address count occupies 140 to 143, so 143 bytes cut off its last byte.
  EXPECT_EQ(idr_decode(&idl_desc_rnhidxd_info, &d, bytes(e.begin(), e.begin() + 143), nullptr), -1);
  // No tracker means no allocator. The other failures are found before memory is needed and give
  // -1, whereas here the input is sound and the result is -2.
  EXPECT_EQ(idr_decode(&idl_desc_rnhidxd_info, &d, e, nullptr), -2) << "the address needs the allocator";
  idr_release_rnhidxd_info_0(&d, tracker::release, nullptr);
}

// A member entry whose padding holds garbage, as a caller's stack does: the
// padding never reaches the wire, on the path that writes the fixed part in
// one piece and on the field-by-field path a short buffer takes, and a
// decoded entry's padding is zero whatever the wire's padding holds.
TEST(MemberEntries, PaddingNeitherTravelsNorSurvivesDecoding) {
  // Fields are set one at a time, because assigning a whole structure could overwrite the padding
  // too and the garbage under test would be lost.
  auto fill = [](rnhlist_info *m) {
    m->len = 126;
    m->type = 2;
    m->flags = 0x81;
    m->ifl.idx = 7;
    m->nh.idx = 100;
    m->ipnh.idx = 101;
    // The two mode halves fill their byte, and the three labels and field 9 fill all 64 label
    // bits, so no bit of the 0xA5 pattern survives in a real field of the tag.
    tag_int &t = m->tag.tag;
    t.op = 1;
    tag_int_set_mode_lo(&t, 3);
    tag_int_set_mode_hi(&t, 12);
    t.tag_f4 = 4;
    t.tag_f5 = 5;
    tag_int_set_label1(&t, 16);
    tag_int_set_label2(&t, 17);
    tag_int_set_label3(&t, 18);
    tag_int_set_tag_f9(&t, 9);
    t.flags = 2;
    t.tag_f11 = 11;
    t.tag_f12 = 12;
    t.mtu = 1500;
    for (int i = 0; i < 8; i++) {
      m->tag.policers[i].policer = 1000 + i;
      m->tag.policers[i].pol_f2 = static_cast<uint8_t>(0x10 + i);
      m->tag.policers[i].action = static_cast<uint8_t>(i % 4);
    }
    m->weight = 1;
    m->weight2 = 2;
    m->attr = 3;
    // Without these two lines the dirty record would keep a garbage pointer and count, which the
    // encoder would follow.
    m->gw = nullptr;
    m->gw_count = 0;
  };
  rnhlist_info clean = zeroed<rnhlist_info>(), dirty;
  memset(&dirty, 0xA5, sizeof dirty);
  fill(&clean);
  fill(&dirty);

  bytes want = idr(&idl_desc_rnhlist_info, &clean);
  ASSERT_EQ(want.size(), 132u);
  // At 132 the entry fits as a whole; the smaller sizes end in its last word, inside the tag's
  // policers and inside the tag itself.
  for (uint32_t size : {132u, 131u, 100u, 50u}) {
    SCOPED_TRACE(size);
    // Both buffers start with the same filler, so bytes that the encoder leaves alone compare
    // equal and a difference can come only from the record's padding.
    bytes c(size, 0x5A), d(size, 0x5A);
    // The encoder returns the size the entry needs, 132, even when the buffer is smaller.
    EXPECT_EQ(idr_encode_rnhlist_info_0(&clean, c.data(), size), 132u);
    EXPECT_EQ(idr_encode_rnhlist_info_0(&dirty, d.data(), size), 132u);
    EXPECT_EQ(hex(d), hex(c));
    if (size == 132u) EXPECT_EQ(hex(d), hex(want));
  }
  bytes tw = idr(&idl_desc_tagp, &clean.tag), td(104, 0x5A);
  EXPECT_EQ(idr_encode_tagp_0(&dirty.tag, td.data(), 104), 104u);
  EXPECT_EQ(hex(td), hex(tw));
  // Policers start at 40 and hold a word and two bytes, so the padding of number i is at 40 + 8 *
  // i + 6.
  for (int i = 0; i < 8; i++) EXPECT_EQ(half_at(tw, 46 + 8 * i), 0u) << "padding of policer " << i;

  // Garbage in the wire's padding: after the tag's fifth byte and its
  // fourth label word, behind each policer and behind the tag.
  std::vector<size_t> pads = {5, 6, 7, 21, 22, 23};
  for (int i = 0; i < 8; i++) pads.insert(pads.end(), {size_t(46 + 8 * i), size_t(47 + 8 * i)});
  bytes noisy = want;
  for (size_t q : pads) noisy[16 + q] = 0xEE;
  // Bytes 126 and 127 follow the 16-bit attribute at 124.
  for (size_t q : {118, 119, 126, 127}) noisy[q] = 0xEE;
  bytes tnoisy = tw;
  for (size_t q : pads) tnoisy[q] = 0xEE;
  for (const bytes *in : {&want, &noisy}) {
    rnhlist_info out;
    // The garbage start value and the comparison of the whole structure go together: a padding
    // byte that the decoder did not clear would still hold 0xA5 and differ from the zeroed record.
    memset(&out, 0xA5, sizeof out);
    // No allocator is passed, which works because the address count on the wire is 0.
    ASSERT_EQ(idr_decode_rnhlist_info_0(&out, in->data(), static_cast<uint32_t>(in->size()), nullptr, nullptr), 132);
    EXPECT_EQ(memcmp(&out, &clean, sizeof out), 0) << hex(*in);
  }
  for (const bytes *in : {&tw, &tnoisy}) {
    tagp out;
    memset(&out, 0xA5, sizeof out);
    ASSERT_EQ(idr_decode_tagp_0(&out, in->data(), static_cast<uint32_t>(in->size()), nullptr, nullptr), 104);
    EXPECT_EQ(memcmp(&out, &clean.tag, sizeof out), 0) << hex(*in);
  }
  // Cut short inside the fixed part: the field-by-field path refuses it.
  rnhlist_info out;
  EXPECT_EQ(idr_decode_rnhlist_info_0(&out, want.data(), 100, nullptr, nullptr), IDL_EMALFORMED);
}

TEST(MemberEntries, TlvDecoding) {
  addresses a;
  rnhidxd_info x = zeroed<rnhidxd_info>();
  x.gw = a.gw;
  x.gw_count = 1;
  // A mask that lets through field 14 alone needs both its presence bit and a mask for each
  // address. One element mask is enough because the list has one address.
  rnhidxd_info_mask only14 = zeroed<rnhidxd_info_mask>();
  sockaddr_idl_mask all;
  memset(&all, 0xFF, sizeof all);
  only14.g6[0] = 1u << 3;
  only14.m_gw = &all;
  bytes f14 = tlv(&idl_desc_rnhidxd_info, &x, &only14);
  ASSERT_EQ(word_at(f14, 0), 14u);
  // Field 15 breaks the run of field 14 into two. Without a mask the second run fails the decode;
  // with one it is stepped over and the first run stays.
  bytes split = f14 + W({15, 4, 9}) + f14;
  // A 16-bit field needs at least 2 bytes and takes the first 2 of a longer value, so 0x00070108
  // gives 0x0108. A nested record that fails, such as the index with only 2 bytes, fails the
  // record around it.
  struct {
    const char *what;
    const idl_record *r;
    bool with_mask;
    bytes in;
    int32_t result;
  } cases[] = {
      {"list entry length from 1 byte", &idl_desc_rnhlist_info, false, W({1, 1, 5}), -1},
      {"list entry length from 4 bytes", &idl_desc_rnhlist_info, false, W({1, 4, 0x00070108}), 12},
      {"an empty type byte", &idl_desc_rnhlist_info, false, W({2, 0}), -1},
      {"an address run resumed, no mask", &idl_desc_rnhidxd_info, false, split, -1},
      {"an address run resumed, with a mask", &idl_desc_rnhidxd_info, true, split,
       static_cast<int32_t>(split.size())},
      {"an inner index of 2 bytes", &idl_desc_rnh_flood_info, false, W({7, 10, 1, 2, 0}), -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    // The description gives the sizes of both the record and its mask, so one loop can serve three
    // record types.
    std::vector<uint8_t> rec(c.r->size), mask(c.r->map);
    void *m = c.with_mask ? mask.data() : nullptr;
    EXPECT_EQ(tlv_decode(c.r, rec.data(), m, c.in, &t), c.result);
    if (c.r == &idl_desc_rnhlist_info && c.result > 0)
      EXPECT_EQ(reinterpret_cast<rnhlist_info *>(rec.data())->len, 0x0108);
    if (c.r == &idl_desc_rnhidxd_info && c.result > 0) {
      auto *d = reinterpret_cast<rnhidxd_info *>(rec.data());
      // The count is still 1 after two runs of one address each, while field 15 from between them
      // was read.
      EXPECT_EQ(d->gw_count, 1u);
      EXPECT_EQ(d->ix_f15, 9u);
    }
    // Runs for failed decodes too, where an address taken before the error has to be given back.
    idl_tlv_release(c.r, rec.data(), m, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
  // No address: no field 14, nothing allocated.
  x.gw = nullptr;
  x.gw_count = 0;
  bytes none = tlv(&idl_desc_rnhidxd_info, &x, nullptr);
  for (uint32_t n : numbers(none)) EXPECT_NE(n, 14u);
  tracker t;
  rnhidxd_info d;
  EXPECT_EQ(tlv_decode(&idl_desc_rnhidxd_info, &d, nullptr, none, &t), static_cast<int32_t>(none.size()));
  EXPECT_EQ(t.calls, 0u);
  EXPECT_EQ(d.gw, nullptr);
}

// --- the next-hop message --------------------------------------------------------

TEST(NextHopMessage, MulticastMembers) {
  rnh_msg r = zeroed<rnh_msg>();
  // Slot i holds 100 + i, so the last one, 31, is recognised by 131.
  for (int i = 0; i < 32; i++) r.members[i].idx = 100 + i;
  r.member_count = 0;
  // Without a mask all 32 slots travel although the count is 0, and empty
  // sequences write nothing.
  std::vector<uint32_t> nums = numbers(tlv(&idl_desc_rnh_msg, &r, nullptr));
  EXPECT_EQ(std::count(nums.begin(), nums.end(), 30u), 32);
  for (uint32_t n : {18u, 19u, 24u}) EXPECT_EQ(std::count(nums.begin(), nums.end(), n), 0) << n;

  // The field's own bit is set but those of the 32 element masks are clear, so each slot still
  // travels, as an element with no value. This keeps the positions of the slots.
  rnh_msg_mask m = zeroed<rnh_msg_mask>();
  m.g9[0] = 1;
  EXPECT_EQ(hex(tlv(&idl_desc_rnh_msg, &r, &m)), hex(repeat(W({30, 0}), 32)));
  for (auto &em : m.m_members) em.g0[0] = 1;
  bytes all = tlv(&idl_desc_rnh_msg, &r, &m);
  // With the inner bit set an element takes 8 + 12 = 20 bytes, and 32 of them make 640.
  EXPECT_EQ(all.size(), 640u);
  EXPECT_EQ(hex(bytes(all.end() - 20, all.end())), hex(W({30, 12, 1, 4, 131})));

  bytes e = idr(&idl_desc_rnh_msg, &r);
  // The slots fill 112 to 239, 32 words, and the count comes behind them at 240. It stays 0
  // because the slots are written regardless of it.
  EXPECT_EQ(e.size(), 260u);
  EXPECT_EQ(word_at(e, 112), 100u);
  EXPECT_EQ(word_at(e, 112 + 31 * 4), 131u);
  EXPECT_EQ(word_at(e, 240), 0u) << "the count after the 32 slots";

  bytes forty;
  for (uint32_t i = 0; i < 40; i++) forty = forty + W({30, 12, 1, 4, i + 1});
  for (bool with_mask : {false, true}) {
    SCOPED_TRACE(with_mask);
    rnh_msg d;
    rnh_msg_mask dm;
    // All 40 elements of 20 bytes are consumed, 800, but the last eight find no slot. The array is
    // part of the record, so no allocator is needed.
    EXPECT_EQ(tlv_decode(&idl_desc_rnh_msg, &d, with_mask ? &dm : nullptr, forty, nullptr), 800);
    EXPECT_EQ(d.members[0].idx, 1u);
    EXPECT_EQ(d.members[31].idx, 32u);
    if (with_mask) EXPECT_EQ(dm.m_members[31].g0[0], 1u);
  }
  rnh_msg d;
  // The outer length is 16 and the nested index takes 12, leaving 4 bytes over.
  EXPECT_EQ(tlv_decode(&idl_desc_rnh_msg, &d, nullptr, W({30, 16, 1, 4, 7, 0}), nullptr), -1)
      << "an element not consumed exactly";
}

TEST(NextHopMessage, InformationFieldAndDuplicates) {
  // The lengths nest: 20 for the list element, plus 12 of union header, gives 32 for field 21.
  bytes held = W({21, 32, 0, 20, 1, 1, 12, 1, 4, 5});  // an interface list of one
  bytes scalars = W({21, 48, 0, 36, 2, 1, 2, 7, 2, 1, 8, 3, 1, 9});
  // What happens to a repeated field depends on what the first one holds. A list owns memory, so a
  // second one is refused without a mask and skipped with one, whereas plain numbers can simply be
  // written again. The -4 of an unknown discriminant comes through the message unchanged.
  struct {
    const char *what;
    bool with_mask;
    bytes in;
    int32_t result;
    uint32_t type;
  } cases[] = {
      {"an empty value is present", true, W({21, 0}), 8, 0xFFFFFFFF},
      {"13 fails the message", false, W({7, 1, 3, 21, 12, 0, 0, 13}), -4, 13},
      {"a second list over a held one", false, held + held, -1, 1},
      {"a second list with a mask is skipped", true, held + held, 80, 1},
      {"scalars are replaced", false, scalars + scalars, 112, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    rnh_msg d;
    rnh_msg_mask dm;
    rnh_msg_mask *mp = c.with_mask ? &dm : nullptr;
    EXPECT_EQ(tlv_decode(&idl_desc_rnh_msg, &d, mp, c.in, &t), c.result);
    // The type is checked after failures as well: the refused second list leaves the first one's
    // type in place.
    EXPECT_EQ(d.info.type, c.type);
    // The first field 21 sets the bit, and an empty value counts as present although its type
    // stays all ones.
    if (c.with_mask) EXPECT_EQ(dm.g5[0], 2u) << "field 21 present";
    if (c.with_mask && c.type == 0xFFFFFFFF)
      EXPECT_EQ(hex(tlv(&idl_desc_rnh_info, &d.info, nullptr)), hex(W({0, 0, 0xFFFFFFFF})));
    // After the refused duplicate the first list is still held and is given back here.
    tlv_release_rnh_msg_0(&d, mp, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

TEST(NextHopMessage, WireRoundTripWithAddressesTagAndMembers) {
  addresses a;
  rnhlist_info members[2];
  // Cleared because the round trip compares encodings and the entries set only a few of their
  // fields.
  memset(members, 0, sizeof members);
  members[0].len = 108;
  members[0].gw = &a.gw[0];
  members[0].gw_count = 1;
  // The two entries carry different kinds of address, so the nested lists exercise both the plain
  // and the structured form.
  members[1].len = 108;
  members[1].gw = &a.gw[1];
  members[1].gw_count = 1;
  tagp tag = zeroed<tagp>();
  tag.tag.op = 1;
  tag_int_set_label2(&tag.tag, 1048575);
  rnh_msg r = zeroed<rnh_msg>();
  r.hdr.type = 10;
  r.nh.idx = 5000;
  r.type = 3;
  r.addr = a.gw;
  r.addr_count = 2;
  r.ifaddr = &a.gw[1];
  r.ifaddr_count = 1;
  r.info.type = 3;
  r.info.u.rnh_info_unilist.members = members;
  r.info.u.rnh_info_unilist.members_count = 2;
  // Twice the entry length of 108 set above.
  r.info_len = 216;
  r.tag = &tag;
  r.tag_count = 1;
  for (bool is_tlv : {true, false}) {
    SCOPED_TRACE(is_tlv ? "tlv" : "idr");
    tracker t;
    rts_msg out;
    wire_round_trip(10, &r, is_tlv, &out, &t);
    // Without this the lines below could follow a null body, as a failed assertion returns only
    // from the helper.
    if (HasFatalFailure()) return;
    const rnh_msg *d = out.u.rnh_msg;
    expect_addresses(a, d->addr, d->addr_count);
    ASSERT_EQ(d->ifaddr_count, 1u);
    EXPECT_EQ(memcmp(d->ifaddr[0].addr, a.link, sizeof a.link), 0);
    ASSERT_EQ(d->info.u.rnh_info_unilist.members_count, 2u);
    // This address lies three levels down, in a list of a member of the union in the message, and
    // must come back byte for byte.
    EXPECT_EQ(memcmp(d->info.u.rnh_info_unilist.members[1].gw[0].addr, a.link, sizeof a.link), 0);
    ASSERT_EQ(d->tag_count, 1u);
    EXPECT_EQ(tag_int_label2(&d->tag[0].tag), 1048575u);
    // Checks that the blocks of all nested lists were given back, using the release of the form
    // that was decoded.
    release_msg(&out, is_tlv, &t);
  }
  // With the bit of field 18 clear the TLV form leaves it out; the IDR
  // form has no mask and carries it.
  rnh_msg_mask m = zeroed<rnh_msg_mask>();
  // Field 18 has bit 13 in this mask word. The other words are 0, so their fields are left out as
  // well.
  m.g3[0] = 0xFFFFFFFF & ~(1u << 13);
  std::vector<uint32_t> nums = numbers(tlv(&idl_desc_rnh_msg, &r, &m));
  EXPECT_EQ(std::count(nums.begin(), nums.end(), 18u), 0);
  // Offset 56 holds the address count, still 2.
  EXPECT_EQ(word_at(idr(&idl_desc_rnh_msg, &r), 56), 2u);
}

TEST(NextHopMessage, InfoElementRecords) {
  rnhtlv_nhexpiry x = {300};
  EXPECT_EQ(hex(tlv(&idl_desc_rnhtlv_nhexpiry, &x, nullptr)), hex(W({1, 4, 300})));
  EXPECT_EQ(hex(idr(&idl_desc_rnhtlv_nhexpiry, &x)), hex(W({300})));
  rnhtlv_adders ad = {0x1122334455667788ull};
  // A 64-bit value is written with its low word first in both forms.
  EXPECT_EQ(hex(tlv(&idl_desc_rnhtlv_adders, &ad, nullptr)), hex(W({1, 8, 0x55667788, 0x11223344})));
  EXPECT_EQ(hex(idr(&idl_desc_rnhtlv_adders, &ad)), hex(W({0x55667788, 0x11223344})));
  // An empty list and empty data differ in TLV: a list has one element per entry and so writes
  // nothing, while the data is a single field and is written with length 0. In IDR both are a
  // count of 0.
  rnhtlv_cont_cnh_indices none = {nullptr, 0};
  EXPECT_TRUE(tlv(&idl_desc_rnhtlv_cont_cnh_indices, &none, nullptr).empty());
  EXPECT_EQ(hex(idr(&idl_desc_rnhtlv_cont_cifl_indices, &none)), hex(W({0})));
  opaque_data od = {nullptr, 0};
  EXPECT_EQ(hex(tlv(&idl_desc_opaque_data, &od, nullptr)), hex(W({1, 0})));
  EXPECT_EQ(hex(idr(&idl_desc_opaque_data, &od)), hex(W({0})));

  // The 64-bit field needs 8 bytes and takes the first 8 of 12, so the words 1 and 2 give
  // 0x0000000200000001 and the 3 is ignored. Empty lists and data take no block, and two children
  // share one.
  struct {
    const char *what;
    const idl_record *r;
    bool is_tlv;
    bytes in;
    int32_t result;
    uint32_t calls;
  } cases[] = {
      {"adders from 4 bytes", &idl_desc_rnhtlv_adders, true, W({1, 4, 1}), -1, 0},
      {"adders from 12 bytes", &idl_desc_rnhtlv_adders, true, W({1, 12, 1, 2, 3}), 20, 0},
      {"no children", &idl_desc_rnhtlv_cont_cnh_indices, true, {}, 0, 0},
      {"no children idr", &idl_desc_rnhtlv_cont_cifl_indices, false, W({0}), 4, 0},
      {"empty opaque data", &idl_desc_opaque_data, true, W({1, 0}), 8, 0},
      {"empty opaque data idr", &idl_desc_opaque_data, false, W({0}), 4, 0},
      {"two children", &idl_desc_rnhtlv_cont_cnh_indices, false, W({2, 8, 9}), 12, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    std::vector<uint8_t> rec(c.r->size);
    EXPECT_EQ(c.is_tlv ? tlv_decode(c.r, rec.data(), nullptr, c.in, &t) : idr_decode(c.r, rec.data(), c.in, &t),
              c.result);
    EXPECT_EQ(t.calls, c.calls);
    if (c.r == &idl_desc_rnhtlv_adders && c.result > 0)
      EXPECT_EQ(reinterpret_cast<rnhtlv_adders *>(rec.data())->adders, 0x0000000200000001ull);
    // One release serves both forms here, as no mask was passed to either decode.
    idl_tlv_release(c.r, rec.data(), nullptr, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

// --- composite next hops ------------------------------------------------------

TEST(CompositeNextHop, InfoElementRecords) {
  static uint32_t three[3] = {11, 12, 13};
  static uint8_t five[5] = {1, 2, 3, 4, 5};
  nh_comp_nh_list_idl l3 = {three, 3};
  nh_comp_nh_list_idl l0 = {nullptr, 0};
  nh_comp_func fn = {0x1234};
  nh_comp_opaque_data_idl o5 = {five, 5};
  nh_comp_opaque_data_idl o0 = {nullptr, 0};
  // Two rows encode a record through the description of another type: the empty list as a derived
  // list and the function as a filter index. That works only while the layouts of those pairs
  // agree.
  struct {
    const char *what;
    const idl_record *r;
    const void *rec;
    bytes tlv_want, idr_want;
  } cases[] = {
      {"three indices", &idl_desc_nh_comp_nh_list_idl, &l3,
       W({1, 12, 1, 4, 11, 1, 12, 1, 4, 12, 1, 12, 1, 4, 13}), W({3, 11, 12, 13})},
      {"no index", &idl_desc_nh_comp_derived_nh_list_idl, &l0, {}, W({0})},
      {"function", &idl_desc_nh_comp_func, &fn, W({1, 2, 0x1234}), W({0x1234})},
      {"filter index", &idl_desc_nh_comp_filter_idx, &fn, W({1, 2, 0x1234}), W({0x1234})},
      {"5 bytes of data", &idl_desc_nh_comp_opaque_data_idl, &o5, W({1, 5, 0x04030201, 5}),
       W({5, 0x04030201, 5})},
      {"no data", &idl_desc_nh_comp_opaque_data_idl, &o0, W({1, 0}), W({0})},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(tlv(c.r, c.rec, nullptr)), hex(c.tlv_want));
    EXPECT_EQ(hex(idr(c.r, c.rec)), hex(c.idr_want));
    for (bool is_tlv : {true, false}) {
      tracker t;
      std::vector<uint8_t> d(c.r->size);
      const bytes &in = is_tlv ? c.tlv_want : c.idr_want;
      // The expected bytes of each form are fed back in, so a row checks encoding and decoding
      // against the same constants.
      EXPECT_EQ(is_tlv ? tlv_decode(c.r, d.data(), nullptr, in, &t) : idr_decode(c.r, d.data(), in, &t),
                static_cast<int32_t>(in.size()));
      std::string why;
      EXPECT_TRUE(same(c.r, c.rec, d.data(), &why)) << why;
      // A list or data of any length in the table takes one block, and the plain and empty records
      // take none.
      EXPECT_LE(t.calls, 1u);
      idl_tlv_release(c.r, d.data(), nullptr, tracker::release, &t);
      EXPECT_TRUE(t.live.empty());
    }
  }
  nh_comp_func d;
  // The two bytes hold the whole value, but IDR pads the record to a word and the padding must be
  // there.
  EXPECT_EQ(idr_decode(&idl_desc_nh_comp_func, &d, B({0x34, 0x12}), nullptr), -1);
  EXPECT_EQ(tlv_decode(&idl_desc_nh_comp_func, &d, nullptr, W({1, 1, 0x34}), nullptr), -1);
  // An element whose bit is clear travels empty and comes back as 0.
  uint32_t em[3] = {1, 0, 1};
  // The mask pairs the field's presence bit with an array of one word per list element; the second
  // word is 0.
  nh_comp_nh_list_idl_mask m = {{1}, em};
  bytes e = tlv(&idl_desc_nh_comp_nh_list_idl, &l3, &m);
  EXPECT_EQ(hex(e), hex(W({1, 12, 1, 4, 11, 1, 0, 1, 12, 1, 4, 13})));
  tracker t;
  nh_comp_nh_list_idl dl;
  nh_comp_nh_list_idl_mask dm;
  ASSERT_EQ(tlv_decode(&idl_desc_nh_comp_nh_list_idl, &dl, &dm, e, &t), 48);
  EXPECT_EQ(dl.nhs[1], 0u);
  EXPECT_EQ(static_cast<uint32_t *>(dm.m_nhs)[1], 0u);
  // Only the mask tells a left-out element from a real 0, and the position of the element after it
  // is kept.
  EXPECT_EQ(static_cast<uint32_t *>(dm.m_nhs)[2], 1u);
  tlv_release_nh_comp_nh_list_idl_0(&dl, &dm, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
}

TEST(CompositeNextHop, Message) {
  rnhc_msg r = zeroed<rnhc_msg>();
  r.rnhc_f2 = 0x02020202;
  r.flags = 0x33;
  r.kflags = 0x0404;
  r.refcnt = 0x05050505;
  r.nh.idx = 0x0606;
  r.af = 2;
  r.rnhc_f8 = 0x0808;
  r.rnhc_f9 = 9;
  r.rnhc_f10 = 10;
  r.rnhc_f11 = 0x11111111;
  bytes e = idr(&idl_desc_rnhc_msg, &r);
  // The fields behind the 28-byte header are packed into words from the low end. In 0x04040033 the
  // flags byte 0x33 is followed by a padding byte and then the 16-bit 0x0404, and 0x0A09 holds the
  // two byte fields 9 and 10 with 2 bytes of padding.
  EXPECT_EQ(hex(bytes(e.begin() + 28, e.end())),
            hex(W({0x02020202, 0x04040033, 0x05050505, 0x0606, 0x08080002, 0x0A09, 0x11111111})));
  rnhc_msg d;
  // The record ends in a full word, so losing one byte cuts the last field.
  EXPECT_EQ(idr_decode(&idl_desc_rnhc_msg, &d, bytes(e.begin(), e.end() - 1), nullptr), -1);

  rnhc_msg_mask m = zeroed<rnhc_msg_mask>();
  // Each nested record needs the bit of its field here and the bits of its own fields in the
  // nested mask; for the header that is ten bits.
  m.g0[0] = 1;
  m.m_hdr.g0[0] = 0x3FF;
  m.g1[0] = 1u << 4;
  m.m_nh.g0[0] = 1;
  bytes t1 = tlv(&idl_desc_rnhc_msg, &r, &m);
  EXPECT_EQ(hex(bytes(t1.end() - 20, t1.end())), hex(W({6, 12, 1, 4, 0x0606})));
  // An empty field 6 is present, so its outer bit is set, but its nested mask stays 0 and the
  // index reads 0.
  struct {
    const char *what;
    bytes in;
    uint32_t nh, g1, sub;
  } cases[] = {
      {"header and field 6", t1, 0x0606, 1u << 4, 1},
      {"field 6 empty", W({6, 0}), 0, 1u << 4, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    rnhc_msg_mask dm;
    tracker t;
    ASSERT_EQ(tlv_decode(&idl_desc_rnhc_msg, &d, &dm, c.in, &t), static_cast<int32_t>(c.in.size()));
    EXPECT_EQ(d.nh.idx, c.nh);
    // The record is reused from one decode to the next, so these zeros show that fields not in the
    // input are cleared.
    EXPECT_EQ(d.flags, 0);
    EXPECT_EQ(d.rnhc_f11, 0u);
    EXPECT_EQ(dm.g1[0], c.g1);
    EXPECT_EQ(dm.m_nh.g0[0], c.sub);
    EXPECT_EQ(dm.g2[0], 0u);
    tlv_release_rnhc_msg_0(&d, &dm, tracker::release, &t);
  }
}

// --- next-hop statistics ------------------------------------------------------

TEST(NextHopStatistics, Message) {
  rnhs_msg r = zeroed<rnhs_msg>();
  r.nh.idx = 0x0202;
  r.count1 = 0x0000000100000002ull;
  r.count2 = 0x0000000300000004ull;
  r.flags = 5;
  r.rnhs_f12 = 0x1212;
  r.req_flags2 = 0x1818;
  bytes e = idr(&idl_desc_rnhs_msg, &r);
  EXPECT_EQ(e.size(), 28u + 36 + 16 + 104 + 8);
  // Each counter has its low word first. They start at 36, which is a multiple of 4 but not of 8.
  EXPECT_EQ(hex(bytes(e.begin() + 36, e.begin() + 52)), hex(W({2, 1, 4, 3})));
  EXPECT_EQ(half_at(e, 58), 0x1212u);
  EXPECT_EQ(half_at(e, 188), 0x1818u);

  rnhs_msg_mask m = zeroed<rnhs_msg_mask>();
  m.g3[0] = 1u << 6;
  bytes only10 = tlv(&idl_desc_rnhs_msg, &r, &m);
  EXPECT_EQ(hex(only10), hex(W({10, 1, 5})));
  m.g3[0] = 1u << 7;
  EXPECT_EQ(hex(tlv(&idl_desc_rnhs_msg, &r, &m)), hex(W({12, 2, 0x1212}))) << "the bit after field 10's";
  // The lowest two bits select fields 4 and 5, the two counters, each with an 8-byte value.
  m.g3[0] = 3;
  EXPECT_EQ(hex(tlv(&idl_desc_rnhs_msg, &r, &m)), hex(W({4, 8, 2, 1, 5, 8, 4, 3})));
  rnhs_msg d;
  rnhs_msg_mask dm;
  // Field 11 has no bit in the mask, since bit 6 belongs to field 10 and bit 7 to field 12. The
  // decoder steps over it: its 12 bytes count in the 24, but only field 10 is marked.
  bytes in = W({11, 2, 0xFFFF}) + only10;
  ASSERT_EQ(tlv_decode(&idl_desc_rnhs_msg, &d, &dm, in, nullptr), 24);
  EXPECT_EQ(d.flags, 5);
  EXPECT_EQ(dm.g3[0], 1u << 6);
  EXPECT_EQ(d.rnhs_f6, 0);
  // Four bytes are too few for a 64-bit counter.
  EXPECT_EQ(tlv_decode(&idl_desc_rnhs_msg, &d, nullptr, W({4, 4, 1}), nullptr), -1);

  addresses a;
  r.hdr.type = 21;
  r.gw = a.gw;
  r.gw_count = 2;
  std::vector<uint32_t> nums = numbers(tlv(&idl_desc_rnhs_msg, &r, nullptr));
  auto at13 = std::find(nums.begin(), nums.end(), 13u);
  ASSERT_NE(at13, nums.end());
  // A list has no count in TLV, so two addresses are two elements of number 13 in a row. IDR
  // instead has the count, 2, at offset 60.
  EXPECT_EQ(*(at13 + 1), 13u);
  EXPECT_EQ(word_at(idr(&idl_desc_rnhs_msg, &r), 60), 2u);
  for (bool is_tlv : {true, false}) {
    SCOPED_TRACE(is_tlv ? "tlv" : "idr");
    tracker t;
    rts_msg out;
    wire_round_trip(21, &r, is_tlv, &out, &t);
    if (HasFatalFailure()) return;
    // Compares the bytes of both addresses and also how each one travelled, plain or structured.
    expect_addresses(a, out.u.rnhs_msg->gw, out.u.rnhs_msg->gw_count);
    EXPECT_EQ(out.u.rnhs_msg->count2, 0x0000000300000004ull);
    release_msg(&out, is_tlv, &t);
  }
}

// --- every record of the families through the generic harness --------------------

TEST(NextHopFamilies, HarnessOnEveryRecord) {
  struct family { const idl_record *const *recs; uint32_t n; } fams[] = {
      {idl_family_nhinfo, idl_family_nhinfo_count}, {idl_family_nexthop, idl_family_nexthop_count},
      {idl_family_label, idl_family_label_count},
  };
  // The seed runs on across the three tables, so no two records share one, and a record's seed
  // depends on its place in them.
  uint32_t seed = 700;
  for (auto &f : fams)
    for (uint32_t i = 0; i < f.n; i++) {
      SCOPED_TRACE(f.recs[i]->name);
      check_record(f.recs[i], seed++, 3);
      // Stops at the first record with a fatal failure, while the trace above still names it.
      if (HasFatalFailure()) return;
    }
}

}  // namespace
