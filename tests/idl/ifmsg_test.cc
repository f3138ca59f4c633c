// The interface messages and their option records: layouts of both forms,
// the decoder rules particular to them, link-level options, the union rows
// they fill, and the generic harness over every record of their families.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "idl/eswitch_idl.h"
#include "idl/ifinfo_idl.h"
#include "idl/ifl2_idl.h"
#include "idl/ifmsg_idl.h"
#include "idl/ifppp_idl.h"
#include "idl/ifsonet_idl.h"
#include "idl/ifstats_idl.h"
#include "idl/ifsul_idl.h"
#include "idl/ifvc_idl.h"
#include "idl/link_idl.h"
#include "idl/vlan_idl.h"
#include "msg_test_util.h"

using namespace idltest;

namespace {

// A TLV field {number, length, value} padded to 4.
bytes F(uint32_t number, const bytes &value) {
  // The length word counts the value before padding, so F(20, B({0x2A})) says length 1 but takes
  // 12 bytes: two header words, the value and three zero bytes. An empty value gives just the
  // 8-byte header, and nested fields are made by passing one F() as the value of another.
  bytes b = W({number, static_cast<uint32_t>(value.size())}) + value;
  while (b.size() % 4) b.push_back(0);
  return b;
}

// Byte i holds first + i and wraps past 255, so a checked value tells which input offset it came
// from.
bytes fill(size_t n, uint8_t first) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The field numbers of a TLV list, in order.
std::vector<uint32_t> numbers(const bytes &b) {
  // Only the top level is walked; fields nested inside a value are stepped over with it. A tail of
  // fewer than 8 bytes ends the walk, since it cannot hold a header.
  std::vector<uint32_t> out;
  for (size_t p = 0; p + 8 <= b.size();) {
    out.push_back(word_at(b, p));
    // The stored length is unpadded, so it is rounded up to a multiple of 4 before stepping. A
    // value of 5 bytes moves p by 8 + 8 = 16.
    p += 8 + (word_at(b, p + 4) + 3) / 4 * 4;
  }
  return out;
}

// --- layouts -------------------------------------------------------------------

struct at_off {
  // One expected value at a byte offset of the IDR encoding. Width 4 and 2 read a word or a half
  // word, and any other width reads a single byte.
  uint32_t off, width, value;
};

// One row of the layout table. The record is borrowed and must outlive the row, and a negative
// length in either form skips that form's checks. The offsets in idr_at count from the start of
// the whole encoding, message header included.
struct layout_case {
  const char *what;
  const idl_record *r;
  const void *rec;
  int64_t tlv_len;  // -1: not checked
  int64_t idr_len;
  std::vector<at_off> idr_at;
};

// Each form goes through the same steps: ask for the length with a null buffer, encode, decode
// into a zeroed record, encode that again and compare the two encodings. Comparing encodings
// rather than records is needed because decoded records hold pointers to fresh blocks, which never
// match the originals byte for byte.
void check_layout(const layout_case &c) {
  SCOPED_TRACE(c.what);
  if (c.tlv_len >= 0) {
    EXPECT_EQ(idl_tlv_encode(c.r, c.rec, nullptr, nullptr, 0), c.tlv_len);
    bytes t = tlv(c.r, c.rec, nullptr);
    tracker tr;
    std::vector<uint8_t> back(c.r->size);
    std::vector<uint8_t> m(c.r->map);
    EXPECT_EQ(tlv_decode(c.r, back.data(), m.data(), t, &tr), c.tlv_len);
    EXPECT_EQ(hex(tlv(c.r, back.data(), nullptr)), hex(t));
    // The same mask that the decoder filled goes to the release, as masks can own blocks too, and
    // it has to happen while the tracker still exists.
    idl_tlv_release(c.r, back.data(), m.data(), tracker::release, &tr);
  }
  if (c.idr_len >= 0) {
    EXPECT_EQ(idl_idr_encode(c.r, c.rec, nullptr, 0), c.idr_len);
    bytes i = idr(c.r, c.rec);
    for (auto &a : c.idr_at) {
      // The single-byte case uses at(), so an offset past the end throws instead of reading stray
      // memory.
      uint32_t got = a.width == 4 ? word_at(i, a.off) : a.width == 2 ? half_at(i, a.off) : i.at(a.off);
      EXPECT_EQ(got, a.value) << "offset " << a.off;
    }
    tracker tr;
    std::vector<uint8_t> back(c.r->size);
    EXPECT_EQ(idr_decode(c.r, back.data(), i, &tr), c.idr_len);
    EXPECT_EQ(hex(idr(c.r, back.data())), hex(i));
    idl_idr_release(c.r, back.data(), tracker::release, &tr);
    // One byte short is refused.
    if (!i.empty()) {
      // The shortened input must give -1, not a partial count. The release still runs after the
      // refusal, so whatever the decoder had allocated by then goes back to the tracker.
      std::vector<uint8_t> again(c.r->size);
      EXPECT_EQ(idr_decode(c.r, again.data(), bytes(i.begin(), i.end() - 1), &tr), -1);
      idl_idr_release(c.r, again.data(), tracker::release, &tr);
    }
  }
}

// Members get values that differ from their neighbours, so that a swapped or shifted member shows
// up at a checked offset. The message headers stay zeroed and take 28 bytes in IDR, which is why
// many expected offsets are written as 28 plus something.
TEST(IfLayouts, BothFormsWithAnEmptyHeader) {
  ifl_msg ifl = zeroed<ifl_msg>();
  ifl.info_tag = 0xA1;
  // Both halves differ, which pins the word order of 64-bit values: the low word 0x55667788 is
  // expected at offset 100 and the high word 0x11223344 at 104.
  ifl.bandwidth = 0x1122334455667788ull;
  ifl.session = 0x0102030405060708ull;
  ifl.ifl_f31 = 0xBEEF;

  iff_msg iff = zeroed<iff_msg>();
  iff.filter.flt1 = 0x1fe7ffff;
  iff.iff_f20 = 0xAABBCCDD00000001ull;
  iff.has_filter = 64;

  // Four prefixes with no address bytes take 8 bytes each in IDR, so their lengths are expected at
  // 64, 72, 80 and 88. Distinct plen values tell them apart, and the 0 for dest is deliberate in
  // the table.
  ifa_msg ifa = zeroed<ifa_msg>();
  ifa.subnet.plen = 24;
  ifa.local.plen = 32;
  ifa.dest.plen = 0;
  ifa.ifa_f15.plen = 7;
  ifa.ifa_f18 = 9;

  ifmedia med = zeroed<ifmedia>();
  med.cos.cos1 = 0x1234;
  med.med_f46 = 0x99;
  med.med_f48 = 0x4848;
  med.med_f37 = 0x3737;

  // Four small members give 4 x 12 = 48 bytes in TLV, each with its own 8-byte header and padded
  // value, but only 8 bytes in IDR. The key below gives 20 + 12 + 12 = 44, because its first
  // member is a record nested in a field.
  ifd_cos_info cos = {1, 2, 3, 4};

  ifbd_msg bd = zeroed<ifbd_msg>();
  bd.key.ifl.idx = 0x51;
  bd.stp_index = 0xFFFF;
  bd.bd_f16 = 0x16;
  ifbd_key key = {{7}, 8, 9};

  ifdest_msg dst = zeroed<ifdest_msg>();
  dst.af = 2;

  pic_msg pic = zeroed<pic_msg>();
  pic.addr = 13;
  pic.pic_f10 = 0x1010101010101010ull;
  pic.has_tlvs = 1;
  pic.req_flags = 1;

  // The last byte checked sits at 253 and the two bytes after it must be zero, so the IDR form
  // ends on a multiple of 4 at 256.
  if_pfe_sonet_options son = zeroed<if_pfe_sonet_options>();
  son.so38 = 38;
  son.trig.t1.trig1 = 0x101;
  son.so40 = 40;
  son.so58[0] = 58;
  son.so62 = 62;

  if_pfe_redundancy_options red = zeroed<if_pfe_redundancy_options>();
  red.state = 2;
  red.values.value2 = 0x22;
  red.config.name2[0] = 'b';
  red.active[0] = 'x';

  ifmfr_conf mfr = zeroed<ifmfr_conf>();
  mfr.lmi.lmi_type = 2;
  mfr.mfr14 = 0x1414;
  mfr.mfr15 = 0x15;

  // Lengths 3, 5 and 2 each need different padding. In the options record the first string fills 4
  // to 7 with its padding, so opt2 lands at 8; the 5 bytes at 20 run to 28, where the next length
  // stands; the last 2 bytes at 32 push opt6 to 36.
  uint8_t s3[3] = {1, 2, 3}, s5[5] = {4, 5, 6, 7, 8}, s2[2] = {9, 10};
  if_pfe_pppoe_options po = zeroed<if_pfe_pppoe_options>();
  po.str1 = s3;
  po.str1_len = 3;
  po.opt2 = 0x22;
  po.opt3 = 0x33;
  po.str4 = s5;
  po.str4_len = 5;
  po.str5 = s2;
  po.str5_len = 2;
  po.opt6 = 0x66;
  po.opt7 = 0x77;

  // Here a byte member follows the string directly, with no padding between. The 3 bytes at 16 end
  // at 19, where par6 starts; par7 is at 25 and par8 at 26, for 28 bytes in all.
  if_pfe_pppoe_params pp = zeroed<if_pfe_pppoe_params>();
  pp.par3 = 0x33;
  pp.str5 = s3;
  pp.str5_len = 3;
  pp.par6[0] = 0x66;
  pp.par7 = 0x77;
  pp.par8 = 0x8888;
  // The copy shares all members and then gets a 4-byte string. One more byte moves par6 to 20 and
  // par7 to 26, so par8 needs a padding byte to reach 28, and the total grows from 28 to 32.
  if_pfe_pppoe_params pp4 = pp;
  uint8_t s4[4] = {1, 2, 3, 4};
  pp4.str5 = s4;
  pp4.str5_len = 4;

  // The string's 3 bytes end at 11, where inf4 starts unaligned. The byte at 23 is padding that
  // brings the 32-bit inf6 to 24.
  if_pfe_pppoe_info pi = zeroed<if_pfe_pppoe_info>();
  pi.str3 = s3;
  pi.str3_len = 3;
  pi.inf4[0] = 0x44;
  pi.inf5[0] = 0x55;
  pi.inf6 = 0x66;
  pi.inf7 = 0x77;
  pi.inf8 = 0x8888;

  // With two entries the first list ends at 8 and the second count is at 16. With one it ends at
  // 6, with none at 4, and in both cases alignment puts the second count at 12. That is why the
  // one-entry and the empty variant are both 20 bytes long.
  uint16_t two[2] = {0x0A00, 0x0B00}, one[1] = {0x0C00};
  vlan_tag_idl v2 = zeroed<vlan_tag_idl>();
  v2.vlan_ids = two;
  v2.vlan_ids_count = 2;
  v2.list5 = two;
  v2.list5_count = 2;
  v2.ntags = 2;
  // A shallow copy: both records point at the same array until the next lines replace the pointers
  // and counts. ntags stays 2.
  vlan_tag_idl v1 = v2;
  v1.vlan_ids = one;
  v1.vlan_ids_count = 1;
  v1.list5 = one;
  v1.list5_count = 1;
  vlan_tag_idl v0 = zeroed<vlan_tag_idl>();
  v0.ntags = 1;

  // The initialisers follow member order. In IDR the leading byte is padded to 4 before 0x1234,
  // and the final half word at 16 is padded so that the record ends at 20.
  if_pfe_sul_tunnel_token tok = {1, 0x1234, 0x56, 1, 0x789, 0xAB};
  if_pfe_sul_params sul = zeroed<if_pfe_sul_params>();
  // The terminating zero is part of the string and of its length, so the count expected at offset
  // 8 is 5, not 4.
  uint8_t owner[5] = {'o', 'w', 'n', 'r', 0};
  sul.owner_name = owner;
  sul.owner_name_len = 5;

  ifvc_msg vc0 = zeroed<ifvc_msg>();
  vc0.vc = 0xFFFFFFFF;
  // One element in every array and a 1-byte name.
  static uint8_t nul[1] = {0};
  vpci_shape_1 shape = zeroed<vpci_shape_1>();
  shape.cdvt = 0xCD;
  vpci_oam_1 oam = zeroed<vpci_oam_1>();
  atmarp_stat arp = zeroed<atmarp_stat>();
  atmoam_stat oams = zeroed<atmoam_stat>();
  ifvcstats vst = zeroed<ifvcstats>();
  vst.extra.extra2 = 0xE2;
  ifvcdstats dst2 = zeroed<ifvcdstats>();
  idl_u64 v30 = 30, v31 = 31;
  vpci_qinfo q = zeroed<vpci_qinfo>();
  q.red.protocol = 0x77;
  cosq_stats cq = zeroed<cosq_stats>();
  ifvcqdstats qd = zeroed<ifvcqdstats>();
  // Starts from the empty variant, so vc keeps its value. Some arrays below share one object, such
  // as stats and stats2; that works because encoding only reads them and these records are never
  // passed to a release.
  ifvc_msg vc1 = vc0;
  vc1.ifd_name = nul;
  vc1.ifd_name_len = 1;
  vc1.shape = &shape;
  vc1.shape_count = 1;
  vc1.oam = &oam;
  vc1.oam_count = 1;
  vc1.arp = &arp;
  vc1.arp_count = 1;
  vc1.oam_stats = &oams;
  vc1.oam_stats_count = 1;
  vc1.stats = &vst;
  vc1.stats_count = 1;
  vc1.stats2 = &vst;
  vc1.stats2_count = 1;
  vc1.dstats = &dst2;
  vc1.dstats_count = 1;
  vc1.vc_f30 = &v30;
  vc1.vc_f30_count = 1;
  vc1.vc_f31 = &v31;
  vc1.vc_f31_count = 1;
  vc1.queues = &q;
  vc1.queues_count = 1;
  vc1.qstats = &cq;
  vc1.qstats_count = 1;
  vc1.qstats2 = &cq;
  vc1.qstats2_count = 1;
  vc1.qdstats = &qd;
  vc1.qdstats_count = 1;
  vc1.qdstats2 = &qd;
  vc1.qdstats2_count = 1;

  // Five bytes with the terminator, padded to 8, so everything after the name moves by 8. The
  // table writes that shift as a separate + 8: cdvt is expected at 28 + 36 + 8 + 12 = 84.
  uint8_t five[5] = {'a', 't', '-', '0', 0};
  ifvp_msg vp = zeroed<ifvp_msg>();
  vp.ifd_name = five;
  vp.ifd_name_len = 5;
  vp.shape.cdvt = 0xCD;
  vp.stats2.extra.extra2 = 0xE2;
  vp.relay_id = 0x1616;
  vp.cflags = 0x1717;

  // The rows point at the locals above, so they may only be used inside this test. Rows with -1 as
  // first length check IDR alone; the others also give the exact TLV length.
  const std::vector<layout_case> cases = {
      {"ifvc_msg, empty arrays", &idl_desc_ifvc_msg, &vc0, -1, 28 + 124,
       {{28 + 32, 4, 0xFFFFFFFF}, {28 + 64, 4, 0}, {28 + 68, 4, 0}, {28 + 120, 4, 0}}},
      {"ifvc_msg, one element each", &idl_desc_ifvc_msg, &vc1, -1, 28 + 604,
       // shape count at H+72, its cdvt at H+76+12; the queue's drop profile
       // ends the queue element, 12 bytes into it.
       {{28 + 64, 4, 1}, {28 + 72, 4, 1}, {28 + 88, 4, 0xCD}}},
      {"ifvp_msg, a 5-byte name", &idl_desc_ifvp_msg, &vp, -1, 28 + 204 + 8,
       {{28 + 28, 2, 0x1616}, {28 + 30, 2, 0x1717}, {28 + 32, 4, 5}, {28 + 36 + 8 + 12, 4, 0xCD},
        {28 + 160 + 8 + 40, 4, 0xE2}}},
      {"ifl_msg", &idl_desc_ifl_msg, &ifl, -1, 148,
       {{84, 4, 0}, {88, 4, 0}, {92, 4, 0}, {96, 1, 0xA1}, {100, 4, 0x55667788}, {104, 4, 0x11223344},
        {108, 4, 0}, {128, 4, 0x05060708}, {132, 4, 0x01020304}, {144, 2, 0xBEEF}}},
      {"iff_msg", &idl_desc_iff_msg, &iff, -1, 168,
       {{76, 4, 0x1fe7ffff}, {136, 4, 0}, {140, 1, 64}, {160, 4, 1}, {164, 4, 0xAABBCCDD}}},
      {"ifa_msg", &idl_desc_ifa_msg, &ifa, -1, 108,
       {{60, 4, 0}, {64, 2, 24}, {72, 2, 32}, {80, 2, 0}, {88, 2, 7}, {96, 4, 0}, {100, 4, 0},
        {104, 1, 9}}},
      {"ifmedia", &idl_desc_ifmedia, &med, -1, 112,
       {{80, 2, 0x3737}, {82, 2, 0}, {84, 2, 0x1234}, {100, 4, 0x99}, {110, 2, 0x4848}}},
      {"ifd_cos_info", &idl_desc_ifd_cos_info, &cos, 48, 8, {{6, 1, 4}}},
      {"ifbd_msg", &idl_desc_ifbd_msg, &bd, -1, 84,
       {{36, 4, 0x51}, {68, 2, 0xFFFF}, {80, 4, 0x16}}},
      {"ifbd_key", &idl_desc_ifbd_key, &key, 44, 8, {{0, 4, 7}, {4, 2, 8}, {6, 2, 9}}},
      {"ifdest_msg", &idl_desc_ifdest_msg, &dst, -1, 28 + 28, {{41, 1, 2}}},
      {"pic_msg", &idl_desc_pic_msg, &pic, -1, 64,
       {{28, 2, 13}, {48, 4, 0x10101010}, {58, 1, 1}, {59, 1, 0}, {60, 4, 1}}},
      {"if_pfe_sonet_options", &idl_desc_if_pfe_sonet_options, &son, 1504, 256,
       {{37, 1, 38}, {38, 2, 0}, {40, 2, 0x101}, {168, 1, 40}, {186, 1, 58}, {253, 1, 62}, {254, 2, 0}}},
      {"if_pfe_redundancy_options", &idl_desc_if_pfe_redundancy_options, &red, -1, 196,
       {{0, 1, 2}, {8, 4, 0x22}, {72, 1, 'b'}, {132, 1, 'x'}}},
      {"ifmfr_conf", &idl_desc_ifmfr_conf, &mfr, -1, 32, {{7, 1, 2}, {25, 1, 0}, {26, 2, 0x1414}, {28, 1, 0x15}}},
      {"pppoe options, strings of 3, 5 and 2", &idl_desc_if_pfe_pppoe_options, &po, -1, 44,
       {{8, 4, 0x22}, {12, 1, 0x33}, {16, 4, 5}, {28, 4, 2}, {36, 4, 0x66}, {40, 4, 0x77}}},
      {"pppoe params, a 3-byte string", &idl_desc_if_pfe_pppoe_params, &pp, -1, 28,
       {{4, 4, 0x33}, {12, 4, 3}, {19, 1, 0x66}, {25, 1, 0x77}, {26, 2, 0x8888}}},
      {"pppoe params, a 4-byte string", &idl_desc_if_pfe_pppoe_params, &pp4, -1, 32,
       {{20, 1, 0x66}, {26, 1, 0x77}, {27, 1, 0}, {28, 2, 0x8888}, {30, 2, 0}}},
      {"pppoe info, a 3-byte string", &idl_desc_if_pfe_pppoe_info, &pi, -1, 32,
       {{11, 1, 0x44}, {17, 1, 0x55}, {23, 1, 0}, {24, 4, 0x66}, {28, 1, 0x77}, {30, 2, 0x8888}}},
      {"vlan tags, two in each list", &idl_desc_vlan_tag_idl, &v2, -1, 28,
       {{0, 4, 2}, {4, 2, 0x0A00}, {6, 2, 0x0B00}, {16, 4, 2}, {20, 2, 0x0A00}, {24, 2, 2}}},
      {"vlan tags, one in each list", &idl_desc_vlan_tag_idl, &v1, -1, 20,
       {{0, 4, 1}, {4, 2, 0x0C00}, {12, 4, 1}, {16, 2, 0x0C00}, {18, 2, 2}}},
      {"vlan tags, empty lists", &idl_desc_vlan_tag_idl, &v0, -1, 20, {{12, 4, 0}, {16, 2, 1}}},
      {"tunnel token", &idl_desc_if_pfe_sul_tunnel_token, &tok, 88, 20,
       {{0, 1, 1}, {4, 4, 0x1234}, {8, 2, 0x56}, {10, 1, 1}, {12, 4, 0x789}, {16, 2, 0xAB}}},
      {"uplink params, empty peer", &idl_desc_if_pfe_sul_params, &sul, -1, 20, {{8, 4, 5}}},
  };
  for (auto &c : cases) check_layout(c);
  // The struct in memory takes 30 bytes, while the table expects 32 for its IDR form, which is
  // padded to a multiple of 4. The two sizes must not be used for each other.
  EXPECT_EQ(sizeof(ifmfr_conf), 30u);
  EXPECT_EQ(tlv_rtti_sizeof_pic_msg_0, sizeof(pic_msg));
  EXPECT_EQ(tlv_rtti_sizeof_map_if_pfe_redundancy_options_0, 20u);
}

// Encoders do not write fields in ascending number: 23, 24 and 25 come between 13 and 14, and 31
// before 29. The list is also complete for a zeroed record, so it shows that zero members are
// written and not left out.
TEST(IfLayouts, FieldOrderOfTheTlvForms) {
  iffilter f = zeroed<iffilter>();
  std::vector<uint32_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 23, 24, 25, 14,
                                15, 16, 17, 26, 27, 28, 18, 19, 20, 31, 29};
  EXPECT_EQ(numbers(tlv(&idl_desc_iffilter, &f, nullptr)), want);
  // A list in field-number order decodes to the same members.
  bytes sorted;
  // Each value is 0x100 plus the field number, so a member filled from the wrong field shows it:
  // field 23 must arrive as 0x117. The one-byte flt2 keeps only the low byte of 0x102, which is 2.
  for (uint32_t n : {1u, 2u, 3u, 13u, 14u, 17u, 18u, 20u, 23u, 25u, 26u, 28u, 31u})
    sorted = sorted + F(n, W({0x100 + n}));
  tracker t;
  iffilter d;
  // The record is not cleared beforehand, and only members that the list supplies are looked at
  // afterwards.
  ASSERT_EQ(tlv_decode(&idl_desc_iffilter, &d, nullptr, sorted, &t), static_cast<int32_t>(sorted.size()));
  EXPECT_EQ(d.flt23, 0x117);
  EXPECT_EQ(d.flt14, 0x10E);
  EXPECT_EQ(d.flt31, 0x11F);
  EXPECT_EQ(d.flt2, 2);

  // The only member here has field number 0, which is a valid number and not an end mark.
  ifftlv_cfm_state cfm = {1};
  EXPECT_EQ(hex(tlv(&idl_desc_ifftlv_cfm_state, &cfm, nullptr)), hex(W({0, 1, 1})));
  ifftlv_cfm_state_mask cm;
  // Number 1 is unknown to this record. Its 12 bytes still count as consumed, the mask bit stays
  // clear, and enable becomes 0 although the reused record held 1, so decoding resets what was
  // there.
  EXPECT_EQ(tlv_decode(&idl_desc_ifftlv_cfm_state, &cfm, &cm, W({1, 1, 1}), &t), 12);
  EXPECT_EQ(cfm.enable, 0);
  EXPECT_EQ(cm.g0[0], 0u);

  // An address without broadcast carries an empty prefix: 20 bytes of
  // value in TLV, 8 in IDR.
  ifa_msg ifa = zeroed<ifa_msg>();
  bytes at = tlv(&idl_desc_ifa_msg, &ifa, nullptr);
  size_t p = 0;
  while (p + 8 <= at.size() && word_at(at, p) != 14) p += 8 + (word_at(at, p + 4) + 3) / 4 * 4;
  // The 20 bytes are two nested fields: number 1 with a 2-byte prefix length takes 12, and number
  // 2 with an empty address takes 8.
  EXPECT_EQ(word_at(at, p + 4), 20u);
  EXPECT_EQ(hex(bytes(at.begin() + p + 8, at.begin() + p + 28)), hex(W({1, 2, 0, 2, 0})));

  // Empty strings are still written; a device without address has no
  // address field.
  ifdev_msg dev = zeroed<ifdev_msg>();
  std::vector<uint32_t> dn = numbers(tlv(&idl_desc_ifdev_msg, &dev, nullptr));
  // Counting, rather than searching, also catches a field that is written twice.
  EXPECT_EQ(std::count(dn.begin(), dn.end(), 16u), 1);
  EXPECT_EQ(std::count(dn.begin(), dn.end(), 17u), 0);
  EXPECT_EQ(std::count(dn.begin(), dn.end(), 20u), 0);
}

// --- decoder rules -----------------------------------------------------------------

struct decode_case {
  const char *what;
  const idl_record *r;
  bool with_mask;
  bytes in;
  int32_t result;
  std::function<void(const void *rec, const void *mask)> check;
};

// The release and the empty-tracker check run for refused inputs too, so each -1 row also proves
// that a decode that stops halfway leaves a record that can be released without a leak.
void run_decode(const decode_case &c) {
  SCOPED_TRACE(c.what);
  tracker t;
  std::vector<uint8_t> rec(c.r->size), mask(c.r->map);
  int32_t n = tlv_decode(c.r, rec.data(), c.with_mask ? mask.data() : nullptr, c.in, &t);
  EXPECT_EQ(n, c.result);
  // Has to come before the release, because the checks follow pointers into blocks that the
  // release frees. An ASSERT inside a check leaves only that lambda, so the release below is still
  // reached.
  if (c.check) c.check(rec.data(), c.with_mask ? mask.data() : nullptr);
  idl_tlv_release(c.r, rec.data(), c.with_mask ? mask.data() : nullptr, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
}

// Views the raw record or mask buffer as its struct. Nothing checks the type, so it must match the
// descriptor in the same table row.
template <typename T>
const T &as(const void *p) {
  return *static_cast<const T *>(p);
}

TEST(IfDecode, FieldRules) {
  // Makes the check for a member that accepts several widths. One byte 0x2A gives 42, two bytes
  // 0x34 0x12 give 0x1234, eight bytes give the low word, and three bytes give 0 while the field
  // still counts as consumed. want is captured by value since the lambda outlives the call.
  auto media20 = [](uint32_t want) {
    return [want](const void *r, const void *) { EXPECT_EQ(as<ifmedia>(r).up_hold, want); };
  };
  auto n = [](const bytes &b) { return static_cast<int32_t>(b.size()); };
  // In this list and the next two a known field follows the skipped ones. If a skip moved by the
  // wrong amount, the known field would be missed and its value would be wrong.
  bytes f45 = F(45, W({7})) + F(2, W({1500}));
  bytes ifl25 = F(25, W({1})) + F(32, W({1})) + F(0, W({1})) + F(3, W({5}));
  bytes pic14 = F(14, W({1})) + F(2, B({9, 0}));
  // A repeated scalar depends on the mask: with one, the presence bit makes the first value 1
  // stay; without one, nothing records the first and the last value 2 wins. Repeated names differ,
  // as without a mask the second is refused once the first has taken bytes.
  bytes two_f2 = F(2, W({1})) + F(2, W({2}));
  bytes two_names = F(14, B({'a', 0})) + F(14, B({'b', 0}));
  bytes empty_then_name = F(14, {}) + F(14, B({'b', 0}));
  bytes esw_empty = F(2, {});
  // The three fields of number 25 follow each other and form one array of 3, and only the middle
  // one has content, so the check can tell the elements apart.
  bytes arp3 = F(25, {}) + F(25, F(1, W({1}))) + F(25, {});
  // A different field between two of number 25 splits them into two runs. With a mask the second
  // run is ignored and the count stays 1; without a mask the input is refused.
  bytes arp_split = F(25, {}) + F(2, W({1})) + F(25, {});
  // How strictly a length is judged belongs to the member, so rows here should not be generalised.
  // Three bytes are fine for the ifd flags, which take the first two as 0x102, but are refused for
  // the ifd state. A 64-bit value of 12 bytes uses its first 8, while 4 or 7 bytes are refused.
  const std::vector<decode_case> cases = {
      {"u64 array of 12 bytes", &idl_desc_ifvc_msg, true, F(30, W({5, 0, 9})), 20,
       [](const void *r, const void *m) {
         // 12 / 8 gives one whole element; the spare 4 bytes are dropped, yet the result of 20
         // still counts them.
         ASSERT_EQ(as<ifvc_msg>(r).vc_f30_count, 1u);
         EXPECT_EQ(static_cast<uint64_t>(as<ifvc_msg>(r).vc_f30[0]), 5u);
         EXPECT_EQ(as<ifvc_msg_mask>(m).g10[0], 1u);
       }},
      {"u64 array of 4 bytes", &idl_desc_ifvc_msg, true, F(31, W({5})), 12,
       [](const void *r, const void *m) {
         // 4 / 8 gives no element, so there is no block and the pointer stays null. The mask still
         // marks the field as seen, with the bit next to that of field 30.
         EXPECT_EQ(as<ifvc_msg>(r).vc_f31_count, 0u);
         EXPECT_EQ(as<ifvc_msg>(r).vc_f31, nullptr);
         EXPECT_EQ(as<ifvc_msg_mask>(m).g10[0], 2u);
       }},
      {"three elements in a row", &idl_desc_ifvc_msg, true, arp3, static_cast<int32_t>(arp3.size()),
       [](const void *r, const void *m) {
         ASSERT_EQ(as<ifvc_msg>(r).arp_count, 3u);
         EXPECT_EQ(as<ifvc_msg>(r).arp[1].answered, 1u);
         EXPECT_NE(as<ifvc_msg_mask>(m).m_arp, nullptr);
       }},
      {"a second run with a mask", &idl_desc_ifvc_msg, true, arp_split, static_cast<int32_t>(arp_split.size()),
       [](const void *r, const void *) { EXPECT_EQ(as<ifvc_msg>(r).arp_count, 1u); }},
      {"a second run without a mask", &idl_desc_ifvc_msg, false, arp_split, -1, nullptr},
      {"a queue entry not consumed", &idl_desc_ifvc_msg, false, F(32, F(1, F(1, B({1})) + W({0}))), -1,
       nullptr},
      {"flex of 1 byte", &idl_desc_ifmedia, false, F(20, B({0x2A})), 12, media20(42)},
      {"flex of 2 bytes", &idl_desc_ifmedia, false, F(20, B({0x34, 0x12})), 12, media20(0x1234)},
      {"flex of 3 bytes", &idl_desc_ifmedia, false, F(20, B({1, 2, 3})), 12, media20(0)},
      {"flex of 8 bytes", &idl_desc_ifmedia, false, F(20, W({0x0BADF00D, 0xFFFFFFFF})), 16,
       media20(0x0BADF00D)},
      {"flex unit of an address", &idl_desc_ifa_msg, false, F(3, B({5, 0})), 12,
       [](const void *r, const void *) { EXPECT_EQ(as<ifa_msg>(r).unit, 5u); }},
      {"media field 45 skipped", &idl_desc_ifmedia, false, f45, n(f45),
       [](const void *r, const void *) { EXPECT_EQ(as<ifmedia>(r).mtu, 1500u); }},
      {"ifl fields 25, above the last and 0 skipped", &idl_desc_ifl_msg, false, ifl25, n(ifl25),
       [](const void *r, const void *) { EXPECT_EQ(as<ifl_msg>(r).unit, 5u); }},
      {"pic field 14 skipped", &idl_desc_pic_msg, false, pic14, n(pic14),
       [](const void *r, const void *) { EXPECT_EQ(as<pic_msg>(r).addr, 9); }},
      {"ifl unit of 2 bytes", &idl_desc_ifl_msg, false, F(3, B({1, 0})), -1, nullptr},
      {"ifl info tag of 0 bytes", &idl_desc_ifl_msg, false, F(17, {}), -1, nullptr},
      {"ifl bandwidth of 7 bytes", &idl_desc_ifl_msg, false, F(19, bytes(7, 1)), -1, nullptr},
      {"ifd flags of 3 bytes", &idl_desc_ifdev_msg, false, F(4, B({2, 1, 9})), 12,
       [](const void *r, const void *) { EXPECT_EQ(as<ifdev_msg>(r).flags, 0x102); }},
      {"ifd state of 3 bytes", &idl_desc_ifdev_msg, false, F(5, B({2, 1, 9})), -1, nullptr},
      {"pic u64 of 4 bytes", &idl_desc_pic_msg, false, F(10, W({1})), -1, nullptr},
      {"pic u64 of 12 bytes", &idl_desc_pic_msg, false, F(10, W({1, 2, 3})), 20,
       [](const void *r, const void *) { EXPECT_EQ(static_cast<uint64_t>(as<pic_msg>(r).pic_f10), 0x200000001ull); }},
      {"empty one-u32 record", &idl_desc_ifl_msg, true, F(5, {}), 8,
       [](const void *r, const void *m) {
         // Presence is kept per level: the outer bit says that the field came, and the inner mask
         // stays clear because nothing was inside it.
         EXPECT_EQ(as<ifl_msg>(r).ifl.idx, 0u);
         EXPECT_EQ(as<ifl_msg_mask>(m).g1[0], 1u << 3);
         EXPECT_EQ(as<ifl_msg_mask>(m).m_ifl.g0[0], 0u);
       }},
      {"repeat with a mask: the first", &idl_desc_ifbd_msg, true, two_f2, 24,
       [](const void *r, const void *) { EXPECT_EQ(as<ifbd_msg>(r).bd_f2, 1u); }},
      {"repeat without a mask: the last", &idl_desc_ifbd_msg, false, two_f2, 24,
       [](const void *r, const void *) { EXPECT_EQ(as<ifbd_msg>(r).bd_f2, 2u); }},
      {"second name without a mask", &idl_desc_ifl_msg, false, two_names, -1, nullptr},
      {"second name with a mask", &idl_desc_ifl_msg, true, two_names, n(two_names),
       [](const void *r, const void *) { EXPECT_EQ(as<ifl_msg>(r).ifd_name[0], 'a'); }},
      {"a name after an empty one", &idl_desc_ifl_msg, false, empty_then_name, n(empty_then_name),
       [](const void *r, const void *) { EXPECT_EQ(as<ifl_msg>(r).ifd_name[0], 'b'); }},
      {"a second prefix holding bytes", &idl_desc_ifa_msg, false,
       F(12, F(1, B({8, 0})) + F(2, B({10}))) + F(12, F(1, B({8, 0}))), -1, nullptr},
      {"a second prefix after an empty one", &idl_desc_ifa_msg, false,
       F(12, F(1, B({8, 0}))) + F(12, F(1, B({16, 0}))), 40,
       [](const void *r, const void *) { EXPECT_EQ(as<ifa_msg>(r).subnet.plen, 16); }},
      {"empty union value", &idl_desc_eswitching_info, false, esw_empty, 8,
       [](const void *r, const void *) {
         // An empty value still makes an element, with type 0xFFFFFFFF standing for no kind.
         // Anything between 0 and the 12-byte union header is refused, as the rows with 4 and 11
         // bytes show.
         ASSERT_EQ(as<eswitching_info>(r).options_count, 1u);
         EXPECT_EQ(as<eswitching_info>(r).options[0].type, 0xFFFFFFFFu);
       }},
      {"union value of 4 bytes", &idl_desc_eswitching_info, false, F(2, W({0})), -1, nullptr},
      {"union value of 11 bytes", &idl_desc_eswitching_info, false, F(2, bytes(11, 0)), -1, nullptr},
      {"empty option entry stays", &idl_desc_if_ppp_options, false, F(1, B({1})) + F(2, {}), 20,
       [](const void *r, const void *) {
         // Here the array holds pointers, and even an empty entry gets its own block, so code that
         // walks the decoded slots finds no null among them.
         auto &o = as<if_ppp_options>(r);
         ASSERT_EQ(o.options_count, 1u);
         ASSERT_NE(o.options[0], nullptr);
         EXPECT_EQ(o.options[0]->type, 0xFFFFFFFFu);
       }},
      {"two runs of options without a mask", &idl_desc_if_ppp_options, false,
       F(2, W({0, 12, 5, 1, 1, 1})) + F(1, B({2})) + F(2, W({0, 12, 5, 1, 1, 1})), -1, nullptr},
      {"a short mac address", &idl_desc_ifftlv_mac_addr, true, F(1, B({1, 2, 3, 4})), 12,
       [](const void *r, const void *m) {
         // Four bytes are copied to the front of the array and the rest is left at zero, and the
         // field still counts as present. Too long an array value, as in the next row, is cut to
         // the array's size.
         EXPECT_EQ(as<ifftlv_mac_addr>(r).mac[3], 4);
         EXPECT_EQ(as<ifftlv_mac_addr>(r).mac[4], 0);
         EXPECT_EQ(as<ifftlv_mac_addr_mask>(m).g0[0], 1u);
       }},
      {"a long trace", &idl_desc_if_pfe_sonet_j1_path, false, F(1, bytes(100, 7)), 108,
       [](const void *r, const void *) { EXPECT_EQ(as<if_pfe_sonet_j1_path>(r).trace[63], 7); }},
      {"a trigger list with 4 bytes over", &idl_desc_if_pfe_sonet_options, false,
       F(39, F(1, F(1, B({1, 0}))) + W({0})), -1, nullptr},
      {"an inner token field of 2 bytes", &idl_desc_if_pfe_sul_tunnel_token, false,
       F(2, F(1, B({1, 2}))), -1, nullptr},
      {"a storm-control level of 0 bytes", &idl_desc_ifl_st_ctl_struct, false, F(1, {}), -1, nullptr},
      {"a donor name of 100 bytes", &idl_desc_iff_tlv_unnum_info, false, F(2, bytes(100, 'n')), 108,
       [](const void *r, const void *) { EXPECT_EQ(as<iff_tlv_unnum_info>(r).name[59], 'n'); }},
      {"a bridge-domain index of 1 byte", &idl_desc_iff_tlv_bd_index, false, F(1, B({1})), -1, nullptr},
      {"an LMI field of 0 bytes", &idl_desc_ifmfr_conf, false, F(1, F(1, {})), -1, nullptr},
      {"a subtype field of 1 byte", &idl_desc_uppp_comp_opt, false, F(7, F(1, B({1}))), -1, nullptr},
  };
  for (auto &c : cases) run_decode(c);
}

// Encoders accept such a kind and write a 12-byte header with the kind as its third word, but both
// decoders answer -4 for the same bytes. That code is distinct from the -1 for malformed input, so
// a caller can tell an unsupported kind from damage.
TEST(IfDecode, UnionKindsWithoutMembersAreBareHeaders) {
  struct {
    const idl_record *r;
    uint32_t kind;
  } cases[] = {{&idl_desc_eswitching_options, 5}, {&idl_desc_ppp_options_info, 6},
               {&idl_desc_uppp_config_info, 7}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.r->name);
    std::vector<uint8_t> rec(c.r->size);
    // Relies on the kind being the first 4 bytes of each of these union records. The encodings are
    // checked before the decodes because decoding writes to the same record.
    memcpy(rec.data(), &c.kind, 4);
    EXPECT_EQ(hex(tlv(c.r, rec.data(), nullptr)), hex(W({0, 0, c.kind})));
    EXPECT_EQ(hex(idr(c.r, rec.data())), hex(W({0, 0, c.kind})));
    tracker t;
    EXPECT_EQ(tlv_decode(c.r, rec.data(), nullptr, W({0, 0, c.kind}), &t), -4);
    EXPECT_EQ(idr_decode(c.r, rec.data(), W({0, 0, c.kind}), &t), -4);
  }
}

TEST(IfDecode, OptionSlotsBesideTheirCount) {
  uppp_restart_timers timers = {3, 4};
  ppp_options_info e1 = zeroed<ppp_options_info>(), e2 = zeroed<ppp_options_info>();
  e1.type = 1;
  e1.u.uppp_restart_timers = timers;
  e2.type = 2;
  e2.u.uppp_no_term_req.no_term_request = 1;
  ppp_options_info *slots[2] = {&e1, &e2};
  // The count member says 3 while only two slots exist. It is a value of its own and must come
  // back as 3, apart from options_count, which describes the array and must come back as 2.
  if_ppp_options o = {3, slots, 2};
  for (bool is_tlv : {true, false}) {
    SCOPED_TRACE(is_tlv ? "tlv" : "idr");
    bytes e = is_tlv ? tlv(&idl_desc_if_ppp_options, &o, nullptr) : idr(&idl_desc_if_ppp_options, &o);
    if (!is_tlv) {
      EXPECT_EQ(word_at(e, 0), 3u);
      EXPECT_EQ(word_at(e, 4), 2u);
    }
    tracker t;
    if_ppp_options d;
    if_ppp_options_mask m;
    int32_t r = is_tlv ? tlv_decode(&idl_desc_if_ppp_options, &d, &m, e, &t)
                       : idr_decode(&idl_desc_if_ppp_options, &d, e, &t);
    ASSERT_EQ(r, static_cast<int32_t>(e.size()));
    EXPECT_EQ(d.count, 3);
    ASSERT_EQ(d.options_count, 2u);
    EXPECT_EQ(d.options[0]->u.uppp_restart_timers.ncp_restart_timer, 4);
    EXPECT_EQ(d.options[1]->u.uppp_no_term_req.no_term_request, 1);
    // The release has to match the form that was decoded: the TLV one takes the mask, while the
    // IDR path never filled m.
    if (is_tlv) idl_tlv_release(&idl_desc_if_ppp_options, &d, &m, tracker::release, &t);
    else idl_idr_release(&idl_desc_if_ppp_options, &d, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
  // An empty slot travels in neither TLV field nor count.
  uppp_config_info a = zeroed<uppp_config_info>(), b = zeroed<uppp_config_info>();
  a.type = 5;
  a.u.uppp_magic.magic = 0x1234;
  b.type = 14;
  b.u.uppp_iff_ifa_info.local = 0x0A000001;
  uppp_config_info *three[3] = {&a, nullptr, &b};
  if_uppp_tlv u = {3, three, 3};
  bytes t = tlv(&idl_desc_if_uppp_tlv, &u, nullptr);
  EXPECT_EQ(numbers(t), (std::vector<uint32_t>{1, 2, 2}));
  tracker tr;
  if_uppp_tlv d;
  ASSERT_EQ(tlv_decode(&idl_desc_if_uppp_tlv, &d, nullptr, t, &tr), static_cast<int32_t>(t.size()));
  // The null slot closes up: b was at index 2 before encoding and is at index 1 afterwards, so
  // positions are not kept across it.
  ASSERT_EQ(d.entries_count, 2u);
  EXPECT_EQ(d.entries[1]->type, 14u);
  EXPECT_EQ(d.entries[1]->u.uppp_iff_ifa_info.local, 0x0A000001u);
  idl_tlv_release(&idl_desc_if_uppp_tlv, &d, nullptr, tracker::release, &tr);
  EXPECT_TRUE(tr.live.empty());
}

// --- link-level options ----------------------------------------------------------

// A link-level address with recognisable bytes: 3 name bytes, alen address
// bytes, no selector, then the option trailer.
bytes link_addr(uint8_t kind, uint8_t alen, uint8_t trailer) {
  // The total has to fit the one-byte length at offset 0. The longest address built below is 12 +
  // 3 + 6 + 40 = 61 bytes.
  uint8_t total = static_cast<uint8_t>(12 + 3 + alen + trailer);
  // Bytes not overwritten below keep the value 0x40 plus their offset, which is what the checks on
  // decoded VLAN values count on.
  bytes a = fill(total, 0x40);
  a[0] = total;
  a[1] = IDL_AF_LINK;
  a[2] = kind;
  a[3] = 0;
  a[8] = 6;
  a[9] = 3;
  a[10] = alen;
  a[11] = 0;
  return a;
}

TEST(IfLinkOptions, AddressesOfEveryKindSurviveBothForms) {
  // The option images' padding bytes are zero, as the kernel keeps them.
  struct {
    uint8_t kind, alen, trailer;
    std::vector<uint8_t> pads;
  } cases[] = {{3, 6, 6, {}},          {6, 28, 0, {}},  {8, 6, 40, {11, 37, 38, 39}},
               {9, 6, 17, {}},         {12, 6, 8, {}},  {14, 6, 30, {25, 29}}};
  for (auto &c : cases) {
    for (bool is_tlv : {true, false}) {
      SCOPED_TRACE(std::to_string(c.kind) + (is_tlv ? " tlv" : " idr"));
      bytes a = link_addr(c.kind, c.alen, c.trailer);
      // Pad positions are relative to the trailer. For kind 8 the address has 61 bytes and the
      // trailer starts at 21, so pad 11 clears byte 32. With the fill pattern left there the
      // padding would not match the image rebuilt by the decoder.
      for (uint8_t p : c.pads) a[a.size() - c.trailer + p] = 0;
      sockaddr_idl s = zeroed<sockaddr_idl>();
      s.addr = reinterpret_cast<sockaddr *>(a.data());
      // A null buffer only measures. The second call gets exactly n bytes, so the measuring and
      // writing passes have to agree.
      uint32_t n = is_tlv ? tlv_encode_sockaddr_idl_0(&s, nullptr, nullptr, 0)
                          : idr_encode_sockaddr_idl_0(&s, nullptr, 0);
      bytes e(n);
      if (is_tlv) tlv_encode_sockaddr_idl_0(&s, nullptr, e.data(), n);
      else idr_encode_sockaddr_idl_0(&s, e.data(), n);
      tracker t;
      sockaddr_idl d;
      int32_t r = is_tlv ? tlv_decode_sockaddr_idl_0(&d, nullptr, e.data(), n, tracker::alloc, &t)
                         : idr_decode_sockaddr_idl_0(&d, e.data(), n, tracker::alloc, &t);
      // More than the 12-byte union header must have been written, otherwise the address was not
      // described by its members at all.
      ASSERT_GT(n, 12u);
      ASSERT_EQ(r, static_cast<int32_t>(n));
      ASSERT_EQ(d.sa.type, 1u);
      const idl_sockaddr_dl &dl = d.sa.u.idl_sockaddr_dl;
      ASSERT_EQ(dl.info_count, 1u);
      EXPECT_EQ(dl.info[0].type, c.kind);
      // For this kind the 28 address bytes are the option itself: they become the tag and the map,
      // and the decoded address length is 0.
      if (c.kind == 6) {
        const vlan_tag_map_idl &v = dl.info[0].u.vlan_tag_map_idl;
        EXPECT_EQ(v.map_count, 2u);
        EXPECT_EQ(dl.alen, 0);
        ASSERT_EQ(v.tag.vlan_ids_count, 2u);
        // The VLAN bytes lie before the name; 16-bit values are kept as
        // the bytes they are.
        EXPECT_EQ(v.tag.vlan_ids[0], 0x40 + 12 + (0x40 + 13) * 256);
        EXPECT_EQ(v.tag.ntags, 0x40 + 26 + (0x40 + 27) * 256);
        EXPECT_EQ(dl.data[0], 0x40 + 12 + 16 + 12);
      }
      ASSERT_NE(d.addr, nullptr);
      // The decoder also rebuilds the raw address, whose first byte is its length. Comparing that
      // many bytes with the input covers the header, name, address and trailer at once.
      const uint8_t *p = reinterpret_cast<const uint8_t *>(d.addr);
      EXPECT_EQ(hex(bytes(p, p + p[0])), hex(a));
      if (is_tlv) tlv_release_sockaddr_idl_0(&d, nullptr, tracker::release, &t);
      else idr_release_sockaddr_idl_0(&d, tracker::release, &t);
      EXPECT_TRUE(t.live.empty());
    }
  }
}

TEST(IfLinkOptions, MeasuresOfTheOptionRecords) {
  ppp_ifl_sdl_info p = {0x11, {-1, 2, 3}};
  // The first byte is padded to 4, then -1 travels as two 0xFF bytes and the last two members take
  // one byte each, 8 in all. The next check cuts the final byte and must be refused.
  EXPECT_EQ(hex(idr(&idl_desc_ppp_ifl_sdl_info, &p)), hex(B({0x11, 0, 0, 0, 0xFF, 0xFF, 2, 3})));
  ppp_ifl_sdl_info d;
  EXPECT_EQ(idr_decode(&idl_desc_ppp_ifl_sdl_info, &d, B({0x11, 0, 0, 0, 0xFF, 0xFF, 2}), nullptr), -1);
  mlopt m = zeroed<mlopt>();
  EXPECT_EQ(idl_idr_encode(&idl_desc_mlopt, &m, nullptr, 0), 20u);
  tracker t;
  // The value is longer than the name it fills. Byte 14 must hold 15, the surplus must not run
  // into link_id, and the result still counts all 8 + 20 bytes.
  EXPECT_EQ(tlv_decode(&idl_desc_mlopt, &m, nullptr, F(1, fill(20, 1)), &t), 28);
  EXPECT_EQ(m.bundle[14], 15);
  EXPECT_EQ(m.link_id, 0);
  ml_ifl_opt ml = zeroed<ml_ifl_opt>();
  ml.ml9 = 9;
  ml.ml18 = 18;
  ml.ml21 = 21;
  bytes i = idr(&idl_desc_ml_ifl_opt, &ml);
  EXPECT_EQ(i.size(), 40u);
  EXPECT_EQ(word_at(i, 12), 9u);
  EXPECT_EQ(half_at(i, 32), 18u);
  EXPECT_EQ(i[36], 21);
}

// --- bodies through the envelope ---------------------------------------------------

TEST(IfEnvelope, EveryBodyRoundTripsInBothForms) {
  addresses a;
  uint8_t name[4] = {'g', 'e', '0', 0};
  uint8_t a4[4] = {10, 0, 0, 1};
  rts_msg_info infos[2];
  memset(infos, 0, sizeof infos);
  infos[0].type = 217;
  infos[0].u.ifl_st_ctl_struct = {100, 100, 0};
  infos[1].type = 0x1000003;
  infos[1].u.pictlv_korrin_options = {1, 2, 3, 4, 5, 6};
  // The header holds an array of pointers to info records. The device message sends both, and the
  // pic message starts at ip + 1 to send just the second.
  rts_msg_info *ip[2] = {&infos[0], &infos[1]};

  ifmedia media = zeroed<ifmedia>();
  media.speed = 10000000000ull;
  media.down_hold = 7;
  ifdev_msg dev = zeroed<ifdev_msg>();
  dev.hdr.type = 5;
  dev.hdr.info = ip;
  dev.hdr.info_count = 2;
  dev.name = name;
  dev.name_len = 4;
  // The two addresses are used in reverse order, with addr2 left empty between addr and addr3. A
  // decoder that mixed up the three lists would return the wrong address or count.
  dev.addr = &a.gw[1];
  dev.addr_count = 1;
  dev.addr3 = &a.gw[0];
  dev.addr3_count = 1;
  dev.media = &media;
  dev.media_count = 1;
  dev.flaps = 3;
  ifl_msg ifl = zeroed<ifl_msg>();
  ifl.hdr.type = 6;
  ifl.addr = a.gw;
  ifl.addr_count = 2;
  ifl.pfe_addr = a4;
  ifl.pfe_addr_len = 4;
  ifl.session = 99;
  iff_msg iff = zeroed<iff_msg>();
  iff.hdr.type = 7;
  iff.filter.flt29 = a4;
  iff.filter.flt29_len = 3;
  iff.filter.flt23 = 23;
  iff.addr = a.gw;
  iff.addr_count = 1;
  ifa_msg ifa = zeroed<ifa_msg>();
  ifa.hdr.type = 8;
  // Needs more than 16 bits; a unit cut to a half word would come back as 1.
  ifa.unit = 0x10001;
  // Only 3 of the 4 bytes are used, so the length must come back as 3 and not rounded up by
  // padding. local stays unset to check that an empty prefix decodes to a null pointer.
  ifa.subnet = {24, a4, 3};
  ifa.dest = {32, a4, 4};
  ifdest_msg dst = zeroed<ifdest_msg>();
  dst.hdr.type = 18;
  dst.ifd_name = name;
  dst.ifd_name_len = 4;
  dst.dest = {24, a4, 4};
  vpci_qinfo q[2];
  memset(q, 0, sizeof q);
  // Only the second element differs from zero, so the check fails if the array is cut short or its
  // elements are misplaced.
  q[1].red.loss_priority = 1;
  ifvc_msg vc = zeroed<ifvc_msg>();
  vc.hdr.type = 27;
  vc.queues = q;
  vc.queues_count = 2;
  vc.vc = 32;
  ifvp_msg vp = zeroed<ifvp_msg>();
  vp.hdr.type = 46;
  vp.vpi = 5;
  vp.stats.opackets = 77;
  pic_msg pic = zeroed<pic_msg>();
  pic.hdr.type = 68;
  pic.hdr.info = ip + 1;
  pic.hdr.info_count = 1;
  pic.has_tlvs = 1;
  ifbd_msg bd = zeroed<ifbd_msg>();
  bd.hdr.type = 90;
  bd.key = {{5}, 6, 7};
  struct {
    uint32_t type;
    void *body;
    std::function<void(const rts_msg &)> check;
  } cases[] = {
      {5, &dev,
       [&](const rts_msg &m) {
         const ifdev_msg &d = *m.u.ifdev_msg;
         ASSERT_EQ(d.hdr.info_count, 2u);
         EXPECT_EQ(d.hdr.info[1]->u.pictlv_korrin_options.svc6, 6);
         ASSERT_EQ(d.media_count, 1u);
         EXPECT_EQ(d.media[0].down_hold, 7u);
         EXPECT_EQ(d.addr2_count, 0u);
         ASSERT_EQ(d.addr3_count, 1u);
         EXPECT_EQ(memcmp(d.addr3[0].addr, a.inet, sizeof a.inet), 0);
         EXPECT_EQ(memcmp(d.addr[0].addr, a.link, sizeof a.link), 0);
       }},
      {6, &ifl, [&](const rts_msg &m) { expect_addresses(a, m.u.ifl_msg->addr, m.u.ifl_msg->addr_count); }},
      {7, &iff,
       [&](const rts_msg &m) {
         EXPECT_EQ(m.u.iff_msg->filter.flt29_len, 3u);
         EXPECT_EQ(m.u.iff_msg->filter.flt23, 23);
       }},
      {8, &ifa,
       [&](const rts_msg &m) {
         EXPECT_EQ(m.u.ifa_msg->unit, 0x10001u);
         EXPECT_EQ(m.u.ifa_msg->subnet.addr_len, 3u);
         EXPECT_EQ(m.u.ifa_msg->local.addr, nullptr);
       }},
      {18, &dst, [&](const rts_msg &m) { EXPECT_EQ(m.u.ifdest_msg->dest.plen, 24); }},
      {27, &vc,
       [&](const rts_msg &m) {
         ASSERT_EQ(m.u.ifvc_msg->queues_count, 2u);
         EXPECT_EQ(m.u.ifvc_msg->queues[1].red.loss_priority, 1);
       }},
      {46, &vp, [&](const rts_msg &m) { EXPECT_EQ(static_cast<uint64_t>(m.u.ifvp_msg->stats.opackets), 77u); }},
      {68, &pic, [&](const rts_msg &m) { EXPECT_EQ(m.u.pic_msg->hdr.info_count, 1u); }},
      {90, &bd, [&](const rts_msg &m) { EXPECT_EQ(m.u.ifbd_msg->key.key3, 7); }},
  };
  for (auto &c : cases) {
    for (bool is_tlv : {true, false}) {
      SCOPED_TRACE(std::to_string(c.type) + (is_tlv ? " tlv" : " idr"));
      tracker t;
      rts_msg out;
      wire_round_trip(c.type, c.body, is_tlv, &out, &t);
      // After a fatal failure the decoded message may be incomplete, and the checks would follow
      // its pointers blindly. The state belongs to the whole test, so later cases skip their
      // checks as well, but each message is still released.
      if (!HasFatalFailure()) c.check(out);
      release_msg(&out, is_tlv, &t);
    }
  }
}

// --- union rows ------------------------------------------------------------------------

TEST(IfRows, EveryRowOfTheseRecordsDecodesThroughItsMember) {
  struct {
    const idl_record *u;
    std::vector<std::pair<uint32_t, const char *>> rows;
  } tables[] = {
      {&idl_desc_rts_msg,
       {{5, "ifdev_msg"}, {6, "ifl_msg"}, {7, "iff_msg"}, {8, "ifa_msg"}, {18, "ifdest_msg"},
        {27, "ifvc_msg"}, {46, "ifvp_msg"}, {68, "pic_msg"}, {90, "ifbd_msg"}}},
      {&idl_desc_rts_msg_info,
       {{9, "if_pfe_sonet_j1_path"}, {10, "if_pfe_sonet_options"}, {15, "if_pfe_pos_options"},
        {114, "ltif_peer_ifl_subunit_struct"}, {118, "if_pfe_sonet_trig"},
        {132, "if_pfe_pppoe_options"}, {133, "if_pfe_pppoe_params"}, {134, "if_pfe_pppoe_info"},
        {138, "if_pfe_redundancy_options"}, {143, "if_ppp_chap_options_msg"}, {147, "if_uppp_tlv"},
        {161, "ifftlv_viff_max_learn"}, {162, "ifftlv_viff_seq_no"}, {163, "ifftlv_ml_reached"},
        {164, "ifftlv_learn_disable"}, {165, "ifftlv_viff_status_down"}, {166, "if_stp_info_s"},
        {170, "if_pfe_sonet_apsg_config"}, {176, "tunnel_options_struct"},
        {177, "if_pfe_sonet_aps_info"}, {183, "iff_tlv_unnum_info"}, {185, "if_ppp_options"},
        {189, "if_tos"}, {193, "ifftlv_mac_limit_action"}, {194, "ifftlv_mac_stat_enable"},
        {195, "iff_tlv_unnum_arp_respond_any_local_addr"}, {196, "ifftlv_mac_addr"},
        {209, "ifftlv_stp_enable"}, {216, "ifftlv_cfm_state"}, {217, "ifl_st_ctl_struct"},
        {223, "ifftlv_l2pt_enable"}, {224, "iff_tlv_bd_index"}, {225, "if_subset_iif_params"},
        {227, "ifvrrptlv_vrrp_state"}, {237, "if_pfe_sul_info"}, {238, "if_pfe_sul_params"},
        {239, "if_pfe_sul_tunnel_token"}, {240, "if_sul_ifl_status"}, {241, "if_sul_ifl_vc_status"},
        {242, "if_ut_ifl_token_status"}, {243, "in6_addr_flags"}, {244, "ifftlv_viff_mac_flush"},
        {247, "eswitching_info"}, {0x1000001, "pictlv_app_mode"}, {0x1000002, "pictlv_presence"},
        {0x1000003, "pictlv_korrin_options"}, {0x1000004, "pictlv_pic_bounce"}}},
      {&idl_desc_sdl_info,
       {{3, "ppp_ifl_sdl_info"}, {6, "vlan_tag_map_idl"}, {8, "ml_ifl_opt"}, {9, "mlopt"},
        {12, "iflmi_conf"}, {14, "ifmfr_conf"}}},
  };
  for (auto &tb : tables) {
    for (auto &[value, name] : tb.rows) {
      SCOPED_TRACE(std::string(tb.u->name) + " " + std::to_string(value));
      const idl_row *row = idl_union_row(tb.u, value);
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row->member_name, name);
      ASSERT_NE(row->member, nullptr) << "still pending";
      // Message bodies are reached through a pointer, while the members of the other two unions
      // are stored inside the union record.
      EXPECT_EQ(row->pointer != 0, tb.u == &idl_desc_rts_msg);
      // An empty member body decodes through the member: no -4.
      std::vector<uint8_t> rec(tb.u->size + 64);
      // Three header words: the first differs for messages, the length is 0 and the kind comes
      // last. Other negative results are accepted below, because an empty body may be refused by
      // its own rules; only -4 would mean that no member took it.
      bytes empty = W({tb.u == &idl_desc_rts_msg ? 0x5011u : 0u, 0, value});
      tracker t;
      int32_t r = tlv_decode(tb.u, rec.data(), nullptr, empty, &t);
      EXPECT_NE(r, -4);
      idl_tlv_release(tb.u, rec.data(), nullptr, tracker::release, &t);
      EXPECT_TRUE(t.live.empty());
    }
  }
}

// --- every record through the generic harness --------------------------------------

TEST(IfHarness, EveryRecordOfTheInterfaceFamilies) {
  struct family {
    const idl_record *const *recs;
    uint32_t n;
  } fams[] = {
      {idl_family_ifmsg, idl_family_ifmsg_count},     {idl_family_ifinfo, idl_family_ifinfo_count},
      {idl_family_ifl2, idl_family_ifl2_count},       {idl_family_ifppp, idl_family_ifppp_count},
      {idl_family_ifsonet, idl_family_ifsonet_count}, {idl_family_ifsul, idl_family_ifsul_count},
      {idl_family_ifstats, idl_family_ifstats_count}, {idl_family_ifvc, idl_family_ifvc_count},
  };
  // Seeds run on across the families, so every run repeats the same records. Adding a record in
  // one family shifts the seeds of all that come after it.
  uint32_t seed = 1800;
  for (auto &f : fams)
    for (uint32_t i = 0; i < f.n; i++) {
      SCOPED_TRACE(f.recs[i]->name);
      check_record(f.recs[i], seed++, 4);
      // Stops at the first record with a fatal failure. That state stays set for the rest of the
      // test, so going on could not tell which later record failed too.
      if (HasFatalFailure()) return;
    }
}

}  // namespace
