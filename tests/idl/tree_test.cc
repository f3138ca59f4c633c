// The kernel's own record families: the routing-socket envelope and header,
// the info-element and link-option tables, the small shared records, the
// interface opcode records and the link-level address records.
#include <gtest/gtest.h>

#include <set>

#include "idl/eswitch_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/keepalive_idl.h"
#include "idl/link_idl.h"
#include "idl/rts_idl.h"
#include "idl/small_idl.h"
#include "idl/sockaddr_idl.h"
#include "idl/vlan_idl.h"
#include "idl_test_util.h"

using namespace idltest;

namespace {

// Builds a record with all its bytes cleared by memset, so union members and padding start at zero
// too, whichever member a test then fills. It bypasses constructors and therefore suits only plain
// C records.
template <typename T>
T zeroed() {
  T v;
  memset(&v, 0, sizeof v);
  return v;
}

// --- the envelope ------------------------------------------------------------

// Type 4 (route statistics) is a legacy message only. Type 3, the route
// with source data, carries the route message body: the routing socket
// builds it with the source record in the body, which a bare envelope
// would lose.
TEST(RtsEnvelope, TypeWithoutBodyIsTheBareEnvelope) {
  rts_base body = zeroed<rts_base>();
  rts_msg m = zeroed<rts_msg>();
  m.type = 4;
  m.u.rts_base = &body;  // any pointer: type 4 has no body
  EXPECT_EQ(hex(tlv(&idl_desc_rts_msg, &m, nullptr)), hex(W({0x5011, 0, 4})));
  EXPECT_EQ(hex(idr(&idl_desc_rts_msg, &m)), hex(W({0x5022, 0, 4})));
  tracker t;
  rts_msg d = zeroed<rts_msg>();
  // The decoder stores the type before it finds that no row matches. A caller that gets -4 can
  // thus still report which type arrived, and the zero call count below shows that nothing was
  // allocated on the way.
  EXPECT_EQ(tlv_decode(&idl_desc_rts_msg, &d, nullptr, W({0x5011, 0, 4}), &t), -4);
  EXPECT_EQ(d.type, 4u);
  EXPECT_EQ(idr_decode(&idl_desc_rts_msg, &d, W({0x5022, 0, 4}), &t), -4);
  EXPECT_EQ(t.calls, 0u);
}

// Pins the result codes of the envelope decoders. A positive result is the number of bytes
// consumed, 0 means the input ends too early, -1 malformed content, -2 no allocator, -3 the wrong
// magic word and -4 a type without a row.
TEST(RtsEnvelope, DecodingResults) {
  rts_base body = zeroed<rts_base>();
  body.hdr.version = 1;
  body.hdr.seqno = 77;
  rts_msg m = zeroed<rts_msg>();
  m.type = 0;
  m.u.rts_base = &body;
  bytes t_ok = tlv(&idl_desc_rts_msg, &m, nullptr);
  bytes i_ok = idr(&idl_desc_rts_msg, &m);
  ASSERT_EQ(i_ok.size(), 12u + 28u) << "an empty header is 28 bytes";
  // Takes the message by value and overwrites its second word, the body length at byte offset 4,
  // so the original encoding stays intact for the other cases.
  auto with_len = [](bytes b, uint32_t body_len) {
    memcpy(&b[4], &body_len, 4);
    return b;
  };
  // The announced length grows by the same 4 bytes that are appended, so the envelope itself is
  // complete. The failure has to come from the body decoder leaving a word unread, which is why
  // the type has already been set to 0.
  bytes t_trailing = with_len(t_ok + W({0}), static_cast<uint32_t>(t_ok.size() - 12 + 4));
  // Announces 23 body bytes and supplies exactly 23 (offsets 12 to 34), so the input is not short.
  // The header needs 28 bytes, which makes this a malformed body (-1) and not an incomplete
  // message (0).
  bytes i_short_hdr = W({0x5022, 23, 0}) + bytes(i_ok.begin() + 12, i_ok.begin() + 35);
  struct {
    const char *what;
    bool is_tlv;
    bytes in;
    int32_t result;
    // Type left in the record after the call. 0xFFFFFFFF marks a decoder that stopped before
    // accepting the type, as with a bad magic word, an incomplete message or a length that wraps:
    // 0xFFFFFFF4 + 12 is 0 in 32 bits, and must give -1 instead of passing as a tiny message.
    uint32_t type;
  } cases[] = {
      {"tlv", true, t_ok, static_cast<int32_t>(t_ok.size()), 0},
      {"idr", false, i_ok, static_cast<int32_t>(i_ok.size()), 0},
      {"idr magic to the tlv decoder", true, i_ok, -3, 0xFFFFFFFF},
      {"tlv magic to the idr decoder", false, t_ok, -3, 0xFFFFFFFF},
      {"11 bytes", true, bytes(t_ok.begin(), t_ok.begin() + 11), 0, 0xFFFFFFFF},
      {"11 bytes idr", false, bytes(i_ok.begin(), i_ok.begin() + 11), 0, 0xFFFFFFFF},
      {"body one byte short", true, bytes(t_ok.begin(), t_ok.end() - 1), 0, 0xFFFFFFFF},
      {"body one byte short idr", false, bytes(i_ok.begin(), i_ok.end() - 1), 0, 0xFFFFFFFF},
      {"4 trailing bytes inside the body", true, t_trailing, -1, 0},
      {"body length that wraps", true, W({0x5011, 0xFFFFFFF4u, 0}), -1, 0xFFFFFFFF},
      {"body length that wraps idr", false, W({0x5022, 0xFFFFFFF4u, 0}), -1, 0xFFFFFFFF},
      {"header of 23 bytes", false, i_short_hdr, -1, 0},
      {"type above the table", true, W({0x5011, 0, 94}), -4, 94},
      {"type without a row", false, W({0x5022, 0, 4}), -4, 4},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    rts_msg d = zeroed<rts_msg>();
    int32_t n = c.is_tlv ? tlv_decode(&idl_desc_rts_msg, &d, nullptr, c.in, &t)
                         : idr_decode(&idl_desc_rts_msg, &d, c.in, &t);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(d.type, c.type);
    if (n > 0) EXPECT_EQ(d.u.rts_base->hdr.seqno, 77u);
    // Release runs after failed decodes as well, because a decoder may stop with part of the body
    // already allocated. The tracker must end up with no live block in either case.
    idl_tlv_release(&idl_desc_rts_msg, &d, nullptr, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
  // Without an allocator the body cannot be taken.
  rts_msg d = zeroed<rts_msg>();
  // The input is the one that decoded successfully above, so the missing allocator is the sole
  // cause of -2.
  EXPECT_EQ(tlv_decode(&idl_desc_rts_msg, &d, nullptr, t_ok, nullptr), -2);
}

// Follows one nested message through decode and release with a mask. The mask tree has allocations
// of its own beside those of the record, and the release must find both.
TEST(RtsEnvelope, ReleaseWithMaskFreesBodyContentsAndMask) {
  iftlv_opcode op = {1, 2};
  rts_msg_info info = zeroed<rts_msg_info>();
  info.type = 3;
  info.u.if_opcode.ops = &op;
  info.u.if_opcode.ops_count = 1;
  // The header takes an array of pointers to info elements, not an array of elements. That is why
  // the array and the element count as separate allocations after decoding.
  rts_msg_info *infos[1] = {&info};
  rts_base body = zeroed<rts_base>();
  body.hdr.info = infos;
  body.hdr.info_count = 1;
  rts_msg m = zeroed<rts_msg>();
  m.u.rts_base = &body;
  bytes e = tlv(&idl_desc_rts_msg, &m, nullptr);
  tracker t;
  // Record and mask are deliberately left uninitialised here, so the decoder has to set everything
  // that the later checks and the release read.
  rts_msg d;
  rts_msg_mask dm;
  ASSERT_EQ(tlv_decode(&idl_desc_rts_msg, &d, &dm, e, &t), static_cast<int32_t>(e.size()));
  // body, body mask, info array, info masks, the info element, its pairs
  // and their masks.
  EXPECT_EQ(t.calls, 7u);
  ASSERT_NE(dm.u.ptr, nullptr);
  rts_base_mask *bm = static_cast<rts_base_mask *>(dm.u.ptr);
  EXPECT_EQ(bm->g0[0], 1u);
  // 0x7FF has bits 0 to 10 set, one for each of the header's eleven fields. The encoder got a null
  // mask, which selects all fields, and the info list is not empty, so each of them is on the
  // wire.
  EXPECT_EQ(bm->m_hdr.g0[0], 0x7FFu);
  ASSERT_EQ(d.u.rts_base->hdr.info_count, 1u);
  EXPECT_EQ(d.u.rts_base->hdr.info[0]->u.if_opcode.ops[0].value, 2);
  // The mask must be passed along with the record, since the mask blocks are reached through it.
  // Seven releases against seven allocations, with no bad release, rule out both leaks and double
  // frees.
  tlv_release_rts_msg_0(&d, &dm, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
  EXPECT_EQ(t.bad_releases, 0u);
  EXPECT_EQ(t.releases, 7u);
}

// Shows how the two forms treat an empty list. TLV writes one element per entry, so an empty list
// leaves no trace even when its mask bit is set, while IDR has a fixed layout and still spends a
// word on the count.
TEST(RtsEnvelope, EmptyInfoListIsNothingInTlvAndACountInIdr) {
  rts_hdr h = zeroed<rts_hdr>();
  rts_hdr_mask all = zeroed<rts_hdr_mask>();
  all.g0[0] = 0x7FF;
  bytes t = tlv(&idl_desc_rts_hdr, &h, &all);
  // Each scalar takes 12 bytes: a field number word, a length word and a value padded to 4 bytes.
  // Ten of them give 120.
  EXPECT_EQ(t.size(), 10u * 12u) << "ten scalar fields, nothing for field 11";
  bytes i = idr(&idl_desc_rts_hdr, &h);
  EXPECT_EQ(hex(i), hex(bytes(28, 0)));
  // The mask starts with a 4-byte word followed by a pointer. Alignment moves the pointer to
  // offset 8 where pointers have 8 bytes and leaves it at 4 otherwise.
  EXPECT_EQ(offsetof(rts_hdr_mask, m_info), sizeof(void *) == 8 ? 8u : 4u);
}

// --- the dispatch tables -----------------------------------------------------

struct row_want {
  uint32_t value;
  const char *member;
  bool built;
  bool pointer;
};

// Checks a union's dispatch table in two ways. The total counts the type values covered by all
// rows, which catches a lost or added value that the want list does not name, and each wanted
// value is then looked up for its member name, its descriptor and whether the union holds it by
// pointer.
void check_rows(const idl_record *u, const std::vector<row_want> &want, size_t total) {
  size_t values = 0;
  // A row covers the inclusive range lo to hi, hence the + 1: a row from 3 to 5 stands for three
  // values, and a row with lo equal to hi for one.
  for (uint32_t i = 0; i < u->nrows; i++) values += u->rows[i].hi - u->rows[i].lo + 1;
  EXPECT_EQ(values, total) << u->name;
  for (auto &w : want) {
    const idl_row *row = idl_union_row(u, w.value);
    // A fatal assertion in a helper returns from the helper only. The remaining wanted rows are
    // then skipped, but the calling test goes on.
    ASSERT_NE(row, nullptr) << u->name << " " << w.value;
    EXPECT_STREQ(row->member_name, w.member) << w.value;
    EXPECT_EQ(row->member != nullptr, w.built) << w.value;
    EXPECT_EQ(row->pointer != 0, w.pointer) << w.value;
  }
}

// The message bodies listed here are all held by pointer, so decoding one needs an allocation.
// This is the reason the envelope decoder answers -2 when it has no allocator.
TEST(RtsRows, MessageTypes) {
  check_rows(&idl_desc_rts_msg,
             {{0, "rts_base", true, true}, {1, "rtb_msg", true, true}, {2, "rt_msg", true, true},
              {3, "rt_msg", true, true},
              {10, "rnh_msg", true, true}, {12, "rtm_msg", true, true}, {21, "rnhs_msg", true, true},
              {28, "ntbl_msg", true, true}, {83, "rnhc_msg", true, true}, {89, "bd_msg", true, true},
              {13, "mgr_msg", true, true}, {14, "dfw_msg", true, true}, {27, "ifvc_msg", true, true},
              {93, "fmgrp_msg", true, true}},
             32);
  // Type 4 is a gap inside the table, 94 lies just past the last listed type 93, and all-ones is
  // the value decoders leave behind when no type was accepted. None of them may resolve to a row.
  for (uint32_t t : {4u, 94u, 0xFFFFFFFFu}) EXPECT_EQ(idl_union_row(&idl_desc_rts_msg, t), nullptr);
}

// Most of these members live inside the union itself. The two marked as pointers, types 21 and
// 215, need a block of their own when decoded.
TEST(RtsRows, InfoTypes) {
  std::vector<row_want> want = {
      {94, "ifl_idx", true, false},       {0x2000004, "ifl_idx", true, false},
      {0x5000002, "ifl_idx", true, false}, {0x2000007, "nh_idx", true, false},
      {208, "mesh_gidx_idl", true, false}, {104, "iftlv_type_id_idx_seq", true, false},
      {106, "esw_tpid_data", true, false}, {0x70000FF, "iftlv_generic", true, false},
      {0x9000001, "ifatlv_col", true, false}, {0x9000002, "ifatlv_cga_modifier", true, false},
      {4, "if_pfe_options", true, false}, {21, "atm_options", true, true},
      {109, "ge_eafilter", true, false}, {169, "ge_eafilter", true, false},
      {215, "if_pfe_autoconf_ifd_options", true, true}, {247, "eswitching_info", true, false},
      {190, "vpls_psudowire_nh_info", true, false}, {0x2000001, "opaque_data", true, false},
      {0x2000006, "opaque_data", true, false}, {0x2000002, "rnhtlv_nhexpiry", true, false},
      {0x2000003, "af_fixup", true, false}, {0x5000001, "af_fixup", true, false},
      {0x2000005, "rnhtlv_adders", true, false}, {0x2000008, "rnhtlv_cont_cnh_indices", true, false},
      {0x2000009, "rnhtlv_cont_cifl_indices", true, false},
      {0x4000001, "nh_comp_nh_list_idl", true, false}, {0x4000002, "nh_comp_func", true, false},
      {0x4000003, "nh_comp_derived_nh_list_idl", true, false},
      {0x4000004, "nh_comp_opaque_data_idl", true, false}, {0x4000005, "nh_comp_filter_idx", true, false},
      {0x5000003, "rt_tlv_ifaddr", true, false}, {0x5000004, "rt_tlv_arpnh_vrrp_info", true, false},
      {0x8000001, "bdtlv_filter_index", true, false}, {0x8000002, "bdtlv_sequence_no", true, false},
      {0x8000003, "bdtlv_config_flags", true, false}, {0x8000004, "bdtlv_state_flags", true, false},
      {0x8000005, "bdtlv_max_l2addr", true, false}};
  // These types share one member, so they are appended in a loop. They are a sample: the total of
  // 130 passed below covers the values that are not listed one by one.
  for (uint32_t t : {1u, 2u, 3u, 8u, 14u, 19u, 26u, 32u, 43u, 47u, 51u, 58u, 73u, 91u, 228u})
    want.push_back({t, "if_opcode", true, false});
  check_rows(&idl_desc_rts_msg_info, want, 130);
  for (uint32_t t : {0u, 5u, 248u, 0x1000005u}) EXPECT_EQ(idl_union_row(&idl_desc_rts_msg_info, t), nullptr);
}

// The thirteen kinds agree with trailer() further down, which gives a nonzero size for twelve
// kinds, plus kind 6, whose option bytes are counted in the address length.
TEST(RtsRows, LinkOptionKinds) {
  check_rows(&idl_desc_sdl_info,
             {{1, "tunnel_vrf_parms", true, false}, {4, "ifka_conf", true, false},
              {6, "vlan_tag_map_idl", true, false}, {2, "tcc_ether_info", true, false},
              {11, "vpci_info", true, false}, {18, "atm_mpt_repl_info", true, false}},
             13);
  EXPECT_EQ(sizeof(sdl_info) - offsetof(sdl_info, u), 152u) << "the declared member storage";
}

// Encoding and decoding differ for a type without a row. The encoders still write the 12-byte
// element header with length 0 and the type, in the same bytes for both forms, but the decoders
// refuse those bytes with -4.
TEST(RtsRows, UnbuiltAndUnknownInfoTypesAnswerNoDecoder) {
  for (uint32_t t : {0u, 248u, 5u}) {
    SCOPED_TRACE(t);
    rts_msg_info i = zeroed<rts_msg_info>();
    i.type = t;
    EXPECT_EQ(hex(tlv(&idl_desc_rts_msg_info, &i, nullptr)), hex(W({0, 0, t})));
    EXPECT_EQ(hex(idr(&idl_desc_rts_msg_info, &i)), hex(W({0, 0, t})));
    tracker tr;
    EXPECT_EQ(tlv_decode(&idl_desc_rts_msg_info, &i, nullptr, W({0, 0, t}), &tr), -4);
    EXPECT_EQ(idr_decode(&idl_desc_rts_msg_info, &i, W({0, 0, t}), &tr), -4);
  }
}

// --- info elements -------------------------------------------------------------

TEST(RtsInfo, MembersDecodeInPlace) {
  // Each TLV input starts with a 12-byte element header: a zero word, the member length and the
  // info type. The first case announces 32 bytes, which hold field 1 of 24 bytes with opcode 5 and
  // value 7 inside, so 12 + 32 = 44 bytes are consumed.
  struct {
    const char *what;
    bytes tlv_in;
    int32_t result;
    std::function<void(const rts_msg_info &)> check;
  } cases[] = {
      {"if_opcode through info type 228", W({0, 32, 228, 1, 24, 1, 2, 5, 2, 2, 7}), 44,
       [](const rts_msg_info &i) {
         ASSERT_EQ(i.u.if_opcode.ops_count, 1u);
         EXPECT_EQ(i.u.if_opcode.ops[0].opcode, 5);
         EXPECT_EQ(i.u.if_opcode.ops[0].value, 7);
       }},
      {"ifl_idx through 0x5000002", W({0, 12, 0x5000002, 1, 4, 33}), 24,
       [](const rts_msg_info &i) { EXPECT_EQ(i.u.ifl_idx.idx, 33u); }},
      {"a 5-byte cga modifier", W({0, 16, 0x9000002, 1, 5, 0x04030201, 5}), 28,
       [](const rts_msg_info &i) {
         EXPECT_EQ(i.u.ifatlv_cga_modifier.modifier[4], 5);
         for (int k = 5; k < 16; k++) EXPECT_EQ(i.u.ifatlv_cga_modifier.modifier[k], 0);
       }},
      {"iftlv_generic without its byte", W({0, 12, 0x70000FF, 1, 3, 0x00636261}), 24,
       [](const rts_msg_info &i) {
         EXPECT_EQ(i.u.iftlv_generic.data_len, 3u);
         EXPECT_EQ(i.u.iftlv_generic.value, 0);
       }},
      // Whole 16-bit values only: the odd byte is dropped, not refused.
      {"esw_tpid_data from 3 bytes", W({0, 12, 106, 1, 3, 0x00CCBBAA}), 24,
       [](const rts_msg_info &i) {
         EXPECT_EQ(i.u.esw_tpid_data.tpid[0], 0xBBAA);
         EXPECT_EQ(i.u.esw_tpid_data.tpid[1], 0);
       }},
      {"esw_tpid_data from 40 bytes", W({0, 48, 106, 1, 40}) + bytes(40, 0x11), 60,
       [](const rts_msg_info &i) {
         // Forty bytes hold twenty 16-bit values but the array has room for sixteen. The surplus 8
         // bytes are dropped, yet they still count as consumed: 12 + 8 + 40 = 60.
         for (int k = 0; k < 16; k++) EXPECT_EQ(i.u.esw_tpid_data.tpid[k], 0x1111) << k;
       }},
      {"member not consumed exactly", W({0, 16, 94, 1, 4, 33, 0}), -1, nullptr},
      {"member shorter than announced", W({0, 16, 94, 1, 4}), 0,
       [](const rts_msg_info &i) { EXPECT_EQ(i.type, 0xFFFFFFFFu); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    // Left uninitialised so that the zero checks mean something: a field missing from the input,
    // or array entries past the supplied bytes, must be cleared by the decoder. The release below
    // also relies on this after a failed decode.
    rts_msg_info i;
    EXPECT_EQ(tlv_decode(&idl_desc_rts_msg_info, &i, nullptr, c.tlv_in, &t), c.result);
    if (c.check) c.check(i);
    tlv_release_rts_msg_info_0(&i, nullptr, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

TEST(RtsInfo, IdrFormsOfTheMembers) {
  rts_msg_info i = zeroed<rts_msg_info>();
  i.type = 208;
  i.u.mesh_gidx_idl.idx = 0x0102;
  // The index is 16 bits wide and is padded to a full word, so the member length is 4. The next
  // form, a list, starts with its count: one word plus three words of a triple give 16.
  EXPECT_EQ(hex(idr(&idl_desc_rts_msg_info, &i)), hex(W({0, 4, 208, 0x0102})));
  i = zeroed<rts_msg_info>();
  i.type = 104;
  iftlv_type_id_idx_idl trip = {5, 6, 7};
  i.u.iftlv_type_id_idx_seq.triples = &trip;
  i.u.iftlv_type_id_idx_seq.triples_count = 1;
  EXPECT_EQ(hex(idr(&idl_desc_rts_msg_info, &i)), hex(W({0, 16, 104, 1, 5, 6, 7})));
  i = zeroed<rts_msg_info>();
  i.type = 0x70000FF;
  static uint8_t two[2] = {0xAA, 0xBB};
  i.u.iftlv_generic.data = two;
  i.u.iftlv_generic.data_len = 2;
  i.u.iftlv_generic.value = 9;
  // The byte that follows the variable data is not aligned first. Two data bytes, then 9, then one
  // zero pad byte fill a single word, which with the length word gives the announced 8 bytes.
  EXPECT_EQ(hex(idr(&idl_desc_rts_msg_info, &i)), hex(W({0, 8, 0x70000FF, 2}) + B({0xAA, 0xBB, 9, 0})));
}

// --- interface opcodes and triples ------------------------------------------

TEST(IfOpcode, ListsAndTriples) {
  if_opcode empty = zeroed<if_opcode>();
  EXPECT_TRUE(tlv(&idl_desc_if_opcode, &empty, nullptr).empty());
  EXPECT_EQ(hex(idr(&idl_desc_if_opcode, &empty)), hex(W({0})));
  tracker t;
  if_opcode d;
  // Here 0 is a success: an empty input is a valid empty list and zero bytes were consumed. The
  // same number from the envelope decoder means that input is missing, so callers cannot read 0
  // alike for both.
  EXPECT_EQ(tlv_decode(&idl_desc_if_opcode, &d, nullptr, {}, &t), 0);
  EXPECT_EQ(idr_decode(&idl_desc_if_opcode, &d, W({0}), &t), 4);
  EXPECT_EQ(d.ops, nullptr);
  EXPECT_EQ(t.calls, 0u);

  // Three consecutive runs of field 1, each 8 words long, make 96 bytes. The decoder sizes the
  // array for the whole run instead of growing it element by element.
  bytes three = W({1, 24, 1, 2, 1, 2, 2, 2, 1, 24, 1, 2, 2, 2, 2, 2, 1, 24, 1, 2, 3, 2, 2, 2});
  ASSERT_EQ(tlv_decode(&idl_desc_if_opcode, &d, nullptr, three, &t), 96);
  EXPECT_EQ(t.calls, 1u) << "one allocation of three elements";
  ASSERT_EQ(d.ops_count, 3u);
  EXPECT_EQ(d.ops[2].opcode, 3);
  tlv_release_if_opcode_0(&d, nullptr, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
  // The count promises two elements but the input has room for one (opcode 1 in the low half of
  // the word, value 2 in the high half). The release follows because the failed decode may already
  // own the array.
  EXPECT_EQ(idr_decode(&idl_desc_if_opcode, &d, W({2, 0x00020001}), &t), -1);
  idr_release_if_opcode_0(&d, tracker::release, &t);
  EXPECT_EQ(idr_decode(&idl_desc_if_opcode, &d, B({0, 0, 0}), &t), -1);

  iftlv_type_id_idx_idl x = {5, 6, 7};
  bytes e = tlv(&idl_desc_iftlv_type_id_idx_idl, &x, nullptr);
  EXPECT_EQ(hex(e), hex(W({0, 4, 5, 1, 4, 6, 2, 4, 7})));
  iftlv_type_id_idx_idl y;
  iftlv_type_id_idx_idl_mask ym;
  // Field 0 is missing and field 3 is unknown. With a mask present the unknown field is skipped
  // but counted, so all 36 bytes are consumed; the mask becomes 6, bits 1 and 2, and the absent
  // type reads as 0.
  EXPECT_EQ(tlv_decode(&idl_desc_iftlv_type_id_idx_idl, &y, &ym, W({1, 4, 6, 2, 4, 7, 3, 4, 9}), &t), 36);
  EXPECT_EQ(y.type, 0u);
  EXPECT_EQ(y.idx, 7u);
  EXPECT_EQ(ym.g0[0], 6u);
  iftlv_opcode op;
  // The value field needs 2 bytes and gets a length of 1. Scalars are not widened from shorter
  // input, unlike byte arrays, which accept fewer bytes.
  EXPECT_EQ(tlv_decode(&idl_desc_iftlv_opcode, &op, nullptr, W({2, 1, 0}), &t), -1);
}

// --- small records ---------------------------------------------------------------

TEST(SmallRecords, EdgeCases) {
  ifl_idx i = {42};
  ifl_idx_mask none = {{0}};
  // A mask with no bits set selects nothing, whereas a null mask, as in the next line, selects all
  // fields.
  EXPECT_EQ(tlv(&idl_desc_ifl_idx, &i, &none).size(), 0u);
  EXPECT_EQ(hex(tlv(&idl_desc_ifl_idx, &i, nullptr)), hex(W({1, 4, 42})));

  static uint8_t three[3] = {10, 0, 1};
  prefix p = zeroed<prefix>();
  p.plen = 24;
  p.addr = three;
  p.addr_len = 3;
  EXPECT_EQ(hex(tlv(&idl_desc_prefix, &p, nullptr)), hex(W({1, 2, 24, 2, 3}) + B({10, 0, 1, 0})));
  EXPECT_EQ(hex(idr(&idl_desc_prefix, &p)), hex(W({24, 3}) + B({10, 0, 1, 0})));

  tracker t;
  prefix d;
  // Field 2 comes twice without a mask. The first occurrence already owns the address bytes, so
  // the second is refused instead of replacing them, and the release then frees what the first one
  // took.
  EXPECT_EQ(tlv_decode(&idl_desc_prefix, &d, nullptr, W({2, 1, 1, 2, 1, 2}), &t), -1);
  tlv_release_prefix_0(&d, nullptr, tracker::release, &t);
  EXPECT_EQ(idr_decode(&idl_desc_prefix, &d, bytes(7, 0), &t), -1);
  t.calls = 0;
  // Eight zero bytes are a prefix length of 0 and an address length of 0. Nothing has to be
  // allocated, so decoding succeeds even without an allocator and leaves a null address.
  EXPECT_EQ(idr_decode(&idl_desc_prefix, &d, bytes(8, 0), nullptr), 8);
  EXPECT_EQ(d.addr, nullptr);
  EXPECT_EQ(t.calls, 0u);
  mesh_gidx_idl g;
  EXPECT_EQ(tlv_decode(&idl_desc_mesh_gidx_idl, &g, nullptr, W({1, 1, 0}), &t), -1);
  mesh_gidx_idl g2 = {7};
  EXPECT_EQ(hex(tlv(&idl_desc_mesh_gidx_idl, &g2, nullptr)), hex(W({1, 2, 7})));
  EXPECT_TRUE(t.live.empty());
}

TEST(LeafRecords, EtherAddrTpidAndKeepalive) {
  ether_addr a = {{1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(hex(tlv(&idl_desc_ether_addr, &a, nullptr)), hex(W({1, 6}) + B({1, 2, 3, 4, 5, 6, 0, 0})));
  EXPECT_EQ(hex(idr(&idl_desc_ether_addr, &a)), hex(B({1, 2, 3, 4, 5, 6, 0, 0})));
  ether_addr d;
  // Seven bytes contain all six octets but not the padding up to 8. IDR requires the padding to be
  // present, so this is refused.
  EXPECT_EQ(idr_decode(&idl_desc_ether_addr, &d, B({1, 2, 3, 4, 5, 6, 0}), nullptr), -1);
  // TLV takes a shorter array: the word 0x0BAA supplies octets 0xAA and 0x0B, and the remaining
  // four are cleared.
  EXPECT_EQ(tlv_decode(&idl_desc_ether_addr, &d, nullptr, W({1, 2, 0x0BAA}), nullptr), 12);
  EXPECT_EQ(d.octet[1], 0x0B);
  EXPECT_EQ(d.octet[2], 0);
  esw_tpid_data tp;
  // The IDR form has a fixed size of sixteen 16-bit values, so 31 bytes fail here, although TLV
  // accepts a partial array for the same record.
  EXPECT_EQ(idr_decode(&idl_desc_esw_tpid_data, &tp, bytes(31, 1), nullptr), -1);
  EXPECT_EQ(idr_decode(&idl_desc_esw_tpid_data, &tp, bytes(32, 1), nullptr), 32);

  ifka_conf k = {-5, 2, 3};
  // -5 as a 16-bit little-endian value is FB FF. IDR packs it with the two single bytes into one
  // word, while TLV gives each of the three fields its own 12 bytes.
  EXPECT_EQ(hex(idr(&idl_desc_ifka_conf, &k)), hex(B({0xFB, 0xFF, 2, 3})));
  EXPECT_EQ(hex(tlv(&idl_desc_ifka_conf, &k, nullptr)),
            hex(W({1, 2}) + B({0xFB, 0xFF, 0, 0}) + W({2, 1, 2, 3, 1, 3})));
  EXPECT_EQ(tlv_rtti_sizeof_ifka_conf_0, 4u);
  EXPECT_EQ(tlv_rtti_sizeof_map_ifka_conf_0, 4u);
  EXPECT_EQ(idr_rtti_sizeof_ifka_conf_0, 4u);
}

// --- link-level addresses --------------------------------------------------------

// A link-level address of the given kind with recognisable bytes.
bytes sdl(uint8_t total, uint8_t kind, uint8_t nlen, uint8_t alen, uint8_t slen) {
  bytes a(total);
  // Each byte is 0x40 plus its offset, so a byte that ends up in the wrong place shows in a
  // comparison. Offset 20, for example, holds 0x54. The header bytes are overwritten afterwards.
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(0x40 + i);
  a[0] = total;
  a[1] = IDL_AF_LINK;
  a[2] = kind;
  a[3] = 0;
  a[8] = 6;
  a[9] = nlen;
  a[10] = alen;
  a[11] = slen;
  return a;
}

// Number of option bytes that follow the 8 data bytes for a given kind. Kind 6 answers 0 although
// it has options, so callers must treat it separately.
uint8_t trailer(uint8_t kind) {
  switch (kind) {
    case 1: return 4; case 2: return 16; case 3: return 6; case 4: return 4; case 8: return 40;
    case 9: return 17; case 10: return 15; case 11: return 152; case 12: return 8;
    case 14: return 30; case 15: return 88; case 18: return 160; default: return 0;
  }
}

TEST(LinkAddress, ConversionRestoresEveryKind) {
  for (uint8_t kind = 0; kind <= 18; kind++) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Kind 6 gets 48 bytes: 12 of header, 16 + 12 of options and 8 of data. Its address length of
    // 30 includes the 28 option bytes. Kind 1 has a selector length of 5, of which 4 belong to the
    // tunnel option.
    bytes a = kind == 6 ? sdl(12 + 16 + 12 + 8, 6, 3, 16 + 12 + 2, 0)
                        : sdl(12 + 8 + trailer(kind), kind, 3, 4, kind == 1 ? 5 : 1);
    // The conversion works in a buffer supplied by the caller and advances the cursor as it uses
    // room. The check after the call holds IDL_SDL_SCRATCH to being large enough for each kind,
    // including the two-option kind 18.
    alignas(8) uint8_t scratch[IDL_SDL_SCRATCH];
    uint8_t *cursor = scratch;
    idl_sockaddr_dl r;
    sdl2idl(reinterpret_cast<sockaddr *>(a.data()), &r, &cursor);
    EXPECT_LE(cursor - scratch, IDL_SDL_SCRATCH);
    EXPECT_EQ(r.data_len, 8u);
    // A null destination only measures. The same call with a buffer must return the same length,
    // and the 0xEE filler behind it reveals a write past the end.
    uint32_t n = idl2sdl(&r, nullptr);
    ASSERT_EQ(n, a.size());
    bytes back(n + 4, 0xEE);
    EXPECT_EQ(idl2sdl(&r, reinterpret_cast<sockaddr *>(back.data())), n);
    EXPECT_EQ(back[n], 0xEE) << "nothing written past the length";
    back.resize(n);
    bytes want = a;
    want[3] = 0;
    // A kind without option records leaves nothing that carries it.
    bool carried = trailer(kind) != 0 || kind == 6;
    if (!carried) want[2] = 0;
    EXPECT_EQ(hex(back), hex(want));
    if (kind == 1) {
      EXPECT_EQ(r.slen, 1) << "the tunnel option leaves the selector";
      ASSERT_EQ(r.info_count, 1u);
      // The option starts right after header and data, at offset 12 + 8 = 20. Bytes 0x54 and 0x55
      // read as a little-endian 16-bit value give 0x5554.
      EXPECT_EQ(r.info[0].u.tunnel_vrf_parms.local_table, 0x40 + 20 + (0x40 + 21) * 256);
    }
    // Kind 18 is the one kind here that yields two option records. They come out in the order 11,
    // 18, and their bytes together make up the 160 that trailer() returns.
    if (kind == 18) {
      ASSERT_EQ(r.info_count, 2u);
      EXPECT_EQ(r.info[0].type, 11u);
      EXPECT_EQ(r.info[1].type, 18u);
    }
    if (kind == 6) {
      ASSERT_EQ(r.info_count, 1u);
      EXPECT_EQ(r.info[0].u.vlan_tag_map_idl.map_count, 2u);
      // The option bytes are taken off the address length again: 30 - 28 = 2.
      EXPECT_EQ(r.alen, 2);
    }
    if (kind == 0 || kind == 5 || kind == 7 || kind == 13 || kind == 16 || kind == 17)
      EXPECT_EQ(r.info_count, 0u);
  }
}

// Round trip of a socket address through one form of the wrapper.
bytes wire_round_trip(const bytes &addr, bool is_tlv, int32_t *result, bytes *decoded) {
  sockaddr_idl s = zeroed<sockaddr_idl>();
  // With an address pointer set, the encoder converts that address; the record's own union is used
  // when the pointer is null. The cast is needed because the field is not const.
  s.addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(addr.data()));
  uint32_t n = is_tlv ? tlv_encode_sockaddr_idl_0(&s, nullptr, nullptr, 0)
                      : idr_encode_sockaddr_idl_0(&s, nullptr, 0);
  bytes e(n);
  if (is_tlv) tlv_encode_sockaddr_idl_0(&s, nullptr, e.data(), n);
  else idr_encode_sockaddr_idl_0(&s, e.data(), n);
  tracker t;
  sockaddr_idl d;
  bytes copy = e;
  *result = is_tlv ? tlv_decode_sockaddr_idl_0(&d, nullptr, copy.data(), n, tracker::alloc, &t)
                   : idr_decode_sockaddr_idl_0(&d, copy.data(), n, tracker::alloc, &t);
  decoded->clear();
  if (*result > 0 && d.addr) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(d.addr);
    // The first byte of a socket address is its length, which bounds the copy. The bytes must be
    // copied out before the release below frees the decoded address.
    decoded->assign(p, p + p[0]);
  }
  if (is_tlv) tlv_release_sockaddr_idl_0(&d, nullptr, tracker::release, &t);
  else idr_release_sockaddr_idl_0(&d, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
  EXPECT_EQ(t.bad_releases, 0u);
  return e;
}

// The expected sizes are written as sums so that a change can be located. The 24-byte kind 1
// address adds to the plain one an option field header of 8 bytes and an option of 36 in TLV, but
// just the 16-byte option in IDR.
TEST(LinkAddress, WireRoundTrips) {
  bytes inet(16, 0x33);
  inet[0] = 16;
  inet[1] = 2;
  struct {
    const char *what;
    bytes addr;
    uint32_t tlv_len, idr_len;
  } cases[] = {
      {"IPv4 address as its bytes", inet, 12 + 8 + 16, 12 + 4 + 16},
      {"kind 0 of 20 bytes", sdl(20, 0, 3, 4, 1), 12 + 12 + 20 + 4 * 12 + 16, 12 + 16 + 8 + 4},
      {"kind 1 of 24 bytes", sdl(24, 1, 3, 4, 5), 12 + 12 + 20 + 48 + 16 + 8 + 36,
       12 + 16 + 8 + 4 + 16},
      {"kind 4 of 24 bytes", sdl(24, 4, 3, 4, 1), 12 + 12 + 20 + 48 + 16 + 8 + 12 + 36,
       12 + 16 + 8 + 4 + 16},
  };
  for (auto &c : cases) {
    for (bool is_tlv : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (is_tlv ? " tlv" : " idr"));
      int32_t r;
      bytes got;
      bytes e = wire_round_trip(c.addr, is_tlv, &r, &got);
      EXPECT_EQ(e.size(), is_tlv ? c.tlv_len : c.idr_len) << hex(e);
      EXPECT_EQ(r, static_cast<int32_t>(e.size()));
      bytes want = c.addr;
      // Byte 3 of a link-level address is not carried, so it is expected as 0 after decoding.
      // Other address families travel as plain bytes and must match in full.
      if (want[1] == IDL_AF_LINK) want[3] = 0;
      EXPECT_EQ(hex(got), hex(want));
    }
  }
}

TEST(LinkAddress, MeasuresOfThePart) {
  // 5 data bytes, no options: 96 in TLV, 28 in IDR; inside the union 108
  // and 40.
  static uint8_t five[5] = {1, 2, 3, 4, 5};
  idl_sockaddr_dl dl = zeroed<idl_sockaddr_dl>();
  dl.data = five;
  dl.data_len = 5;
  EXPECT_EQ(tlv_encode_idl_sockaddr_dl_0(&dl, nullptr, nullptr, 0), 96u);
  EXPECT_EQ(idr_encode_idl_sockaddr_dl_0(&dl, nullptr, 0), 28u);
  sockaddr_idl_int u = zeroed<sockaddr_idl_int>();
  u.type = 1;
  u.u.idl_sockaddr_dl = dl;
  EXPECT_EQ(tlv_encode_sockaddr_idl_int_0(&u, nullptr, nullptr, 0), 108u);
  EXPECT_EQ(idr_encode_sockaddr_idl_int_0(&u, nullptr, 0), 40u);
  sdl_info k1 = zeroed<sdl_info>();
  k1.type = 1;
  EXPECT_EQ(tlv_encode_sdl_info_0(&k1, nullptr, nullptr, 0), 36u);
  EXPECT_EQ(idr_encode_sdl_info_0(&k1, nullptr, 0), 16u);
  sdl_info k5 = zeroed<sdl_info>();
  k5.type = 5;
  // Kind 5 has no row, so it encodes as a bare 12-byte header and is refused on decoding, as with
  // the info types above.
  EXPECT_EQ(hex(tlv(&idl_desc_sdl_info, &k5, nullptr)), hex(W({0, 0, 5})));
  EXPECT_EQ(tlv_decode(&idl_desc_sdl_info, &k5, nullptr, W({0, 0, 5}), nullptr), -4);
  // Generic addresses: 16 bytes give 4 + 16 in IDR, 17 bytes 4 + 17 + 3.
  static uint8_t g17[17] = {17};
  idl_sockaddr_gen g = {g17, 17};
  EXPECT_EQ(idr_encode_idl_sockaddr_gen_0(&g, nullptr, 0), 24u);
  g.addr_len = 16;
  EXPECT_EQ(idr_encode_idl_sockaddr_gen_0(&g, nullptr, 0), 20u);
}

TEST(LinkAddress, OptionListRules) {
  // An empty option value decodes as kind all-ones; 1 to 11 bytes give -1.
  tracker t;
  idl_sockaddr_dl d;
  EXPECT_EQ(tlv_decode(&idl_desc_idl_sockaddr_dl, &d, nullptr, W({8, 0}), &t), 8);
  ASSERT_EQ(d.info_count, 1u);
  EXPECT_EQ(d.info[0].type, 0xFFFFFFFFu);
  tlv_release_idl_sockaddr_dl_0(&d, nullptr, tracker::release, &t);
  EXPECT_EQ(tlv_decode(&idl_desc_idl_sockaddr_dl, &d, nullptr, W({8, 4, 0}), &t), -1);
  tlv_release_idl_sockaddr_dl_0(&d, nullptr, tracker::release, &t);
  // Two runs of field 8: the second is skipped with a mask, refused without.
  bytes two_runs = W({8, 0, 1, 1, 18, 8, 0});
  idl_sockaddr_dl_mask m;
  EXPECT_EQ(tlv_decode(&idl_desc_idl_sockaddr_dl, &d, &m, two_runs, &t), 28);
  EXPECT_EQ(d.info_count, 1u);
  tlv_release_idl_sockaddr_dl_0(&d, &m, tracker::release, &t);
  EXPECT_EQ(tlv_decode(&idl_desc_idl_sockaddr_dl, &d, nullptr, two_runs, &t), -1);
  tlv_release_idl_sockaddr_dl_0(&d, nullptr, tracker::release, &t);
  // An empty data field leaves the pointer null, and a later one is taken.
  EXPECT_EQ(tlv_decode(&idl_desc_idl_sockaddr_dl, &d, nullptr, W({7, 0, 7, 1, 9}), &t), 20);
  EXPECT_EQ(d.data_len, 1u);
  tlv_release_idl_sockaddr_dl_0(&d, nullptr, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
}

// The wrapper's decoders must turn the record back into a socket address, so they refuse records
// that no such address can express. The records are set directly in the union, where the encoders
// write them unchecked, and both forms must reach the same verdict.
TEST(LinkAddress, DecodingRefusesAddressesThatCannotBeRebuilt) {
  struct {
    const char *what;
    uint8_t nlen;
    uint32_t data_len;
    // Option kinds to attach, in order. An address can carry no option, one option, or the pair 11
    // and 18; kind 18 needs its partner in front of it.
    std::vector<uint32_t> kinds;
    int32_t want;  // 0: accepted
  } cases[] = {
      {"plain", 3, 8, {}, 0},
      {"lengths beyond the data", 9, 8, {}, -1},
      {"over 255 bytes", 0, 250, {}, -1},
      {"one option", 3, 8, {4}, 0},
      {"the ATM pair", 3, 8, {11, 18}, 0},
      {"two other options", 3, 8, {4, 1}, -1},
      {"a lone kind 18", 3, 8, {18}, -1},
      {"three options", 3, 8, {4, 4, 4}, -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data(c.data_len, 7);
    std::vector<sdl_info> infos(c.kinds.size());
    for (size_t i = 0; i < c.kinds.size(); i++) {
      // The options are cleared so that, apart from the kind, their contents are all zero and
      // cannot influence the verdict.
      memset(&infos[i], 0, sizeof infos[i]);
      infos[i].type = c.kinds[i];
    }
    sockaddr_idl s = zeroed<sockaddr_idl>();
    s.sa.type = 1;
    idl_sockaddr_dl &dl = s.sa.u.idl_sockaddr_dl;
    dl.family = IDL_AF_LINK;
    dl.nlen = c.nlen;
    dl.data = data.data();
    // Length 250 plus the 12-byte header is 262, more than the single length byte of an address
    // can hold. In the other refused length case, a name length of 9 exceeds the 8 data bytes.
    dl.data_len = c.data_len;
    dl.info = infos.data();
    dl.info_count = static_cast<uint32_t>(infos.size());
    for (bool is_tlv : {true, false}) {
      uint32_t n = is_tlv ? tlv_encode_sockaddr_idl_0(&s, nullptr, nullptr, 0)
                          : idr_encode_sockaddr_idl_0(&s, nullptr, 0);
      bytes e(n);
      if (is_tlv) tlv_encode_sockaddr_idl_0(&s, nullptr, e.data(), n);
      else idr_encode_sockaddr_idl_0(&s, e.data(), n);
      tracker t;
      sockaddr_idl d;
      int32_t r = is_tlv ? tlv_decode_sockaddr_idl_0(&d, nullptr, e.data(), n, tracker::alloc, &t)
                         : idr_decode_sockaddr_idl_0(&d, e.data(), n, tracker::alloc, &t);
      // An accepted case must consume its whole encoding, so the 0 in the table stands for a
      // result of n.
      EXPECT_EQ(r, c.want == 0 ? static_cast<int32_t>(n) : c.want);
      if (is_tlv) tlv_release_sockaddr_idl_0(&d, nullptr, tracker::release, &t);
      else idr_release_sockaddr_idl_0(&d, tracker::release, &t);
      EXPECT_TRUE(t.live.empty());
    }
  }
  // A generic address whose length byte exceeds its bytes.
  static uint8_t g[4] = {9, 2, 0, 0};
  sockaddr_idl s = zeroed<sockaddr_idl>();
  s.sa.type = 0;
  s.sa.u.idl_sockaddr_gen.addr = g;
  s.sa.u.idl_sockaddr_gen.addr_len = 4;
  bytes e(idr_encode_sockaddr_idl_0(&s, nullptr, 0));
  idr_encode_sockaddr_idl_0(&s, e.data(), e.size());
  tracker t;
  sockaddr_idl d;
  EXPECT_EQ(idr_decode_sockaddr_idl_0(&d, e.data(), e.size(), tracker::alloc, &t), -1);
  idr_release_sockaddr_idl_0(&d, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
}

// With no address pointer the encoder falls back to the union in the record. Type 7 has no body,
// so both forms come down to the 12-byte header with length 0.
TEST(LinkAddress, NullAddressEncodesTheRecordsOwnUnion) {
  sockaddr_idl s = zeroed<sockaddr_idl>();
  s.sa.type = 7;
  EXPECT_EQ(tlv_encode_sockaddr_idl_0(&s, nullptr, nullptr, 0), 12u);
  bytes e(12);
  idr_encode_sockaddr_idl_0(&s, e.data(), 12);
  EXPECT_EQ(hex(e), hex(W({0, 0, 7})));
}

// --- every record of the tree through the generic harness ---------------------

TEST(IdlTree, HarnessOnEveryRecord) {
  struct family { const idl_record *const *recs; uint32_t n; } fams[] = {
      {idl_family_rts, idl_family_rts_count},       {idl_family_small, idl_family_small_count},
      {idl_family_ifopt, idl_family_ifopt_count},   {idl_family_link, idl_family_link_count},
      {idl_family_keepalive, idl_family_keepalive_count},
      {idl_family_eswitch, idl_family_eswitch_count}, {idl_family_vlan, idl_family_vlan_count},
  };
  // The seed rises by one per record, so each record gets different input while a run stays
  // repeatable. Adding or reordering records in a family shifts the seeds of those that follow.
  uint32_t seed = 100;
  for (auto &f : fams)
    for (uint32_t i = 0; i < f.n; i++) {
      SCOPED_TRACE(f.recs[i]->name);
      check_record(f.recs[i], seed++, 4);
      // A fatal failure inside check_record returns only from that function, so the loop has to
      // ask for it and stop at the first broken record.
      if (HasFatalFailure()) return;
    }
  check_record(&idl_desc_sockaddr_idl, seed, 4);
}

}  // namespace
