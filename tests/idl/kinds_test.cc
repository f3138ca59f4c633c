// The encoding rules of both forms, kind by kind, on the test family
// kinds.idl: exact bytes, the decoders' checks and their edge cases.
#include <gtest/gtest.h>

#include "idl/kinds_idl.h"
#include "idl_test_util.h"

using namespace idltest;

namespace {

// Clears the whole object, so pointers and counts that a test leaves alone read as null and zero
// when the record is encoded. T has to be a plain C-style struct, because memset bypasses
// constructors.
template <typename T>
T zeroed() {
  T v;
  memset(&v, 0, sizeof v);
  return v;
}

// One encoding case: a record filled by a lambda and its exact bytes.
struct enc_case {
  // Printed through SCOPED_TRACE, so a failure inside the shared loop names its case.
  const char *what;
  const idl_record *r;
  // Receives a zeroed buffer of r->size bytes as an untyped pointer. The cast inside the lambda
  // must name the struct that r describes, and no compiler check ties the two together.
  std::function<void(void *)> fill;
  // In the tagged form a field is a number word, a length word and the value padded to four bytes.
  // The other form has no numbers and relies on field order alone, with a count or length word
  // only in front of variable-sized data.
  bytes tlv, idr;
};

TEST(IdlKinds, ExactEncodingsOfEveryKind) {
  // These arrays are static so that the captureless lambdas below can name them. The records only
  // point at them, so they must also outlive the fill call.
  static uint8_t five[5] = {1, 2, 3, 4, 5};
  static uint16_t u16s[2] = {0x1122, 0x3344};
  static uint32_t u32s[1] = {0xDEADBEEF};
  static uint64_t u64s[1] = {0x0102030405060708ull};
  // Length words count the value without its padding: u16[3] has length 6 but occupies 8 bytes. A
  // union starts with three words, the third being the discriminant and the second the size of the
  // member alone, so a k_u32 member gives 12 in the tagged form (number, length, value) and 4 in
  // the other. An empty bytes field is still written with length 0, whereas an empty sequence
  // leaves no trace in the tagged form and a zero count in the other.
  const enc_case cases[] = {
      {"u8", &idl_desc_k_u8, [](void *p) { static_cast<k_u8 *>(p)->v = 0xAB; },
       W({1, 1}) + B({0xAB, 0, 0, 0}), B({0xAB, 0, 0, 0})},
      {"u16", &idl_desc_k_u16, [](void *p) { static_cast<k_u16 *>(p)->v = 0x1234; },
       W({1, 2}) + B({0x34, 0x12, 0, 0}), B({0x34, 0x12, 0, 0})},
      {"u32", &idl_desc_k_u32, [](void *p) { static_cast<k_u32 *>(p)->v = 0x01020304; },
       W({1, 4, 0x01020304}), W({0x01020304})},
      {"u64 low word first, at offset 4 after a u32", &idl_desc_k_u64,
       [](void *p) { auto *r = static_cast<k_u64 *>(p); r->a = 9; r->v = 0x1111111122222222ull; },
       W({1, 4, 9, 2, 8, 0x22222222, 0x11111111}), W({9, 0x22222222, 0x11111111})},
      {"i16", &idl_desc_k_i16, [](void *p) { static_cast<k_i16 *>(p)->v = -2; },
       W({1, 2}) + B({0xFE, 0xFF, 0, 0}), B({0xFE, 0xFF, 0, 0})},
      {"flex", &idl_desc_k_flex, [](void *p) { static_cast<k_flex *>(p)->v = 77; },
       W({1, 4, 77}), W({77})},
      {"bits in a u8 and a 64-bit unit", &idl_desc_k_bits,
       [](void *p) {
         // Each bit field travels as an integer of its own, not as part of its storage unit. The
         // value 0xABCDE needs 20 bits but takes four bytes, and a and b take one byte each. In
         // the untagged form the lone byte of d is followed by three bytes of padding, because e
         // starts on a four-byte boundary.
         auto *r = static_cast<k_bits *>(p);
         k_bits_set_a(r, 5); k_bits_set_b(r, 0xA); k_bits_set_c(r, 0xABCDE);
         k_bits_set_d(r, 3); k_bits_set_e(r, 0x2AAAAAAA);
       },
       W({1, 1}) + B({5, 0, 0, 0}) + W({2, 1}) + B({0xA, 0, 0, 0}) + W({3, 4, 0xABCDE}) +
           W({4, 1}) + B({3, 0, 0, 0}) + W({5, 4, 0x2AAAAAAA}),
       B({5, 0xA, 0, 0}) + W({0xABCDE}) + B({3, 0, 0, 0}) + W({0x2AAAAAAA})},
      {"u8[0] then u8", &idl_desc_k_u8n0, [](void *p) { static_cast<k_u8n0 *>(p)->after = 7; },
       W({1, 0, 2, 1}) + B({7, 0, 0, 0}), B({7, 0, 0, 0})},
      {"u16[3]", &idl_desc_k_u16n,
       [](void *p) { auto *r = static_cast<k_u16n *>(p); r->v[0] = 1; r->v[1] = 2; r->v[2] = 3; },
       W({1, 6}) + B({1, 0, 2, 0, 3, 0, 0, 0}), B({1, 0, 2, 0, 3, 0, 0, 0})},
      {"u32[2]", &idl_desc_k_u32n,
       [](void *p) { auto *r = static_cast<k_u32n *>(p); r->v[0] = 5; r->v[1] = 6; },
       W({1, 8, 5, 6}), W({5, 6})},
      {"bytes then u16 at 10", &idl_desc_k_bytes,
       [](void *p) { auto *r = static_cast<k_bytes *>(p); r->v = five; r->v_len = 5; r->after = 0x99; },
       W({1, 5}) + B({1, 2, 3, 4, 5, 0, 0, 0}) + W({2, 2}) + B({0x99, 0, 0, 0}),
       W({5}) + B({1, 2, 3, 4, 5, 0, 0x99, 0})},
      {"bytes then u8 at 9", &idl_desc_k_bytes_u8,
       [](void *p) { auto *r = static_cast<k_bytes_u8 *>(p); r->v = five; r->v_len = 5; r->after = 0x99; },
       W({1, 5}) + B({1, 2, 3, 4, 5, 0, 0, 0}) + W({2, 1}) + B({0x99, 0, 0, 0}),
       W({5}) + B({1, 2, 3, 4, 5, 0x99, 0, 0})},
      {"empty bytes", &idl_desc_k_bytes, [](void *) {}, W({1, 0, 2, 2, 0}), W({0, 0})},
      {"packed arrays", &idl_desc_k_vec,
       [](void *p) {
         // Two u16 values share one word: 0x1122 and 0x3344 become bytes 22 11 44 33, which read
         // as the little-endian word 0x33441122. The tagged form gives only the byte length, so
         // the element count is that length divided by the element size. The untagged form writes
         // the count, and its u64 then starts at offset 20, which shows that eight-byte values are
         // aligned to four bytes only.
         auto *r = static_cast<k_vec *>(p);
         r->a = u16s; r->a_count = 2; r->b = u32s; r->b_count = 1; r->c = u64s; r->c_count = 1;
       },
       W({1, 4, 0x33441122, 2, 4, 0xDEADBEEF, 3, 8, 0x05060708, 0x01020304}),
       W({2, 0x33441122, 1, 0xDEADBEEF, 1, 0x05060708, 0x01020304})},
      {"nested record", &idl_desc_k_nested, [](void *p) { static_cast<k_nested *>(p)->inner.v = 3; },
       W({1, 12, 1, 4, 3}), W({3})},
      {"boxes", &idl_desc_k_box,
       [](void *p) { auto *r = static_cast<k_box *>(p); r->a = 0x10; r->b = 0x20; },
       W({1, 12, 1, 4, 0x10, 2, 12, 1, 2, 0x20}), W({0x10, 0x20})},
      {"union member inline", &idl_desc_k_unionf,
       [](void *p) { auto *r = static_cast<k_unionf *>(p); r->u.type = 0; r->u.u.k_u32.v = 4; },
       W({1, 24, 0, 12, 0, 1, 4, 4}), W({0, 4, 0, 4})},
      {"union discriminant without member", &idl_desc_k_union,
       [](void *p) { static_cast<k_union *>(p)->type = 5; }, W({0, 0, 5}), W({0, 0, 5})},
      {"union R* member that is null", &idl_desc_k_union,
       [](void *p) { static_cast<k_union *>(p)->type = 7; }, W({0, 0, 7}), W({0, 0, 7})},
      {"magic union", &idl_desc_k_magic,
       [](void *p) { auto *r = static_cast<k_magic *>(p); r->type = 1; r->u.k_u32.v = 2; },
       W({0x7011, 12, 1, 1, 4, 2}), W({0x7022, 4, 1, 2})},
      {"seq u32", &idl_desc_k_seq32,
       [](void *p) { auto *r = static_cast<k_seq32 *>(p); r->v = u32s; r->v_count = 1; },
       W({1, 12, 1, 4, 0xDEADBEEF}), W({1, 0xDEADBEEF})},
      {"empty seq", &idl_desc_k_seq, [](void *) {}, {}, W({0})},
      {"numbers 0, 5, 3 in memory order", &idl_desc_k_numbers,
       [](void *p) { auto *r = static_cast<k_numbers *>(p); r->a = 1; r->b = 2; r->c = 3; },
       W({0, 4, 1, 5, 4, 2, 3, 4, 3}), W({1, 2, 3})},
      {"hidden word", &idl_desc_k_hidden,
       [](void *p) { auto *r = static_cast<k_hidden *>(p); r->a = 1; r->pad = 9; r->b = 2; },
       W({1, 4, 1, 2, 4, 2}), W({1, 2})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Zero filling matters for the cases whose lambda does nothing, such as the empty bytes and
    // the empty sequence, since the encoders read the pointers and counts from this buffer.
    std::vector<uint8_t> rec(c.r->size, 0);
    c.fill(rec.data());
    // With a null mask the encoder does not filter fields. Both sides are turned into hex so that
    // a mismatch prints as readable text.
    EXPECT_EQ(hex(tlv(c.r, rec.data(), nullptr)), hex(c.tlv));
    EXPECT_EQ(hex(idr(c.r, rec.data())), hex(c.idr));
  }
}

TEST(IdlKinds, NetworkOrderTwinSwapsEveryWord) {
  k_mix m = zeroed<k_mix>();
  k_mix_net n = zeroed<k_mix_net>();
  // Both structs hold the same host-order values. Byte order differs only in what the encoder
  // writes, so callers never swap fields themselves.
  m.b = n.b = 0x1234;
  m.c = n.c = 0x01020304;
  m.d = n.d = 0x0102030405060708ull;
  m.r.type = n.r.type = 0;
  m.r.u.k_u32.v = n.r.u.k_u32.v = 0x0A0B0C0D;
  bytes mt = tlv(&idl_desc_k_mix, &m, nullptr), nt = tlv(&idl_desc_k_mix_net, &n, nullptr);
  // The twin changes byte order but not layout, so sizes must match. This is an ASSERT because the
  // slices below use the same offsets in both buffers.
  ASSERT_EQ(mt.size(), nt.size());
  // Field 2 (u16), field 7 (u32) and field 8 (u64) as the host writes them
  // and as the twin does.
  EXPECT_EQ(hex(bytes(mt.begin() + 12, mt.begin() + 36)),
            hex(W({2, 2}) + B({0x34, 0x12, 0, 0}) + W({7, 4, 0x01020304})));
  // Number and length words are swapped along with the values. The u16 is swapped within its own
  // two bytes and its padding stays behind it: 12 34 00 00, not 00 00 12 34.
  EXPECT_EQ(hex(bytes(nt.begin() + 12, nt.begin() + 36)),
            hex(B({0, 0, 0, 2, 0, 0, 0, 2, 0x12, 0x34, 0, 0, 0, 0, 0, 7, 0, 0, 0, 4, 1, 2, 3, 4})));
  bytes ni = idr(&idl_desc_k_mix_net, &n);
  // u64 big-endian: the high word first.
  EXPECT_EQ(hex(bytes(ni.begin() + 8, ni.begin() + 16)), hex(B({1, 2, 3, 4, 5, 6, 7, 8})));
  tracker t;
  k_mix_net back;
  // Decoding through the same twin descriptor has to undo the swap and consume every byte, which
  // the returned count confirms.
  EXPECT_EQ(idl_tlv_decode(&idl_desc_k_mix_net, &back, nullptr, nt.data(), nt.size(), tracker::alloc, &t),
            static_cast<int32_t>(nt.size()));
  EXPECT_EQ(back.d, n.d);
  EXPECT_EQ(back.r.u.k_u32.v, 0x0A0B0C0Du) << "a nested host-order record stays host order";
}

TEST(IdlKinds, MaskLayoutFollowsMemoryOrder) {
  // Presence words and nested masks alternate in the mask struct. Word g0 fills bytes 0 to 3, m_n
  // takes the next eight, and a new presence word g1 starts at 12 for the fields that follow the
  // nested record.
  EXPECT_EQ(offsetof(k_maskex_mask, g0), 0u);
  EXPECT_EQ(offsetof(k_maskex_mask, m_n), 4u);
  EXPECT_EQ(offsetof(k_maskex_mask, g1), 12u);
  EXPECT_EQ(offsetof(k_maskex_mask, m_bx), 16u);
  EXPECT_EQ(offsetof(k_maskex_mask, g2), 20u);
  EXPECT_EQ(sizeof(k_maskex_mask), 24u);
  // The size constant must equal the size of the C++ struct, or code that sizes a mask by one and
  // accesses it through the other would run past its end.
  EXPECT_EQ(tlv_rtti_sizeof_map_k_maskex_0, 24u);
  const idl_record &r = idl_desc_k_maskex;
  // moff is the byte offset of the presence word in the mask and mbit the bit within it. After a
  // nested mask the bits start again from 0, as t1 shows with bit 0 of the word at offset 20.
  struct { const char *field; uint32_t moff, bit; } want[] = {
      {"n", 0, 0}, {"s1", 12, 0}, {"s3", 12, 2}, {"bx", 12, 3}, {"t1", 20, 0}, {"t7", 20, 6}};
  for (auto &w : want) {
    const idl_field *f = nullptr;
    // Fields are looked up by name, so the expectations do not depend on their order in the
    // descriptor table.
    for (uint32_t i = 0; i < r.nfields; i++)
      if (!strcmp(r.fields[i].name, w.field)) f = &r.fields[i];
    // Stops the test if the name was not found, because f is dereferenced next.
    ASSERT_NE(f, nullptr) << w.field;
    EXPECT_EQ(f->moff, w.moff) << w.field;
    EXPECT_EQ(f->mbit, w.bit) << w.field;
  }
  // Bits of iftlv-style records numbered from 0 still follow memory order.
  EXPECT_EQ(idl_desc_k_numbers.fields[1].mbit, 1u);
  // Field number 5 has bit 1, so a mask bit comes from the position of the field and not from its
  // number.
  EXPECT_EQ(idl_desc_k_numbers.fields[1].number, 5u);
}

TEST(IdlKinds, MaskSelectsFieldsAndSubMasks) {
  k_box b = zeroed<k_box>();
  b.a = 1;
  b.b = 2;
  k_box_mask m = zeroed<k_box_mask>();
  EXPECT_EQ(tlv(&idl_desc_k_box, &b, &m).size(), 0u) << "a zeroed mask writes nothing";
  m.g0[0] = 1;  // box a present, its own field absent
  EXPECT_EQ(hex(tlv(&idl_desc_k_box, &b, &m)), hex(W({1, 0})));
  // Each box needs two bits: one in the parent's presence word to be written at all, and one in
  // its own mask to write its content.
  m.m_a = 1;
  m.g1[0] = 1;
  m.m_b = 1;
  // A box's length includes the padding of what it holds. Box b wraps a u16 of length 2, yet its
  // own length is 12: two header words plus a padded value.
  EXPECT_EQ(hex(tlv(&idl_desc_k_box, &b, &m)), hex(W({1, 12, 1, 4, 1, 2, 12, 1, 2, 2})));

  // seq u32 elements whose element mask is clear travel empty.
  uint32_t vals[2] = {7, 8};
  k_seq32 s = zeroed<k_seq32>();
  s.v = vals;
  s.v_count = 2;
  // One mask word for each element, in element order. The first element becomes an empty field {1,
  // 0} instead of being dropped, so the receiver still counts two elements.
  uint32_t em[2] = {0, 1};
  k_seq32_mask sm = zeroed<k_seq32_mask>();
  sm.g0[0] = 1;
  // For a sequence the nested mask is a pointer to an array with one mask per element, unlike a
  // box, whose mask sits inline in its parent's.
  sm.m_v = em;
  EXPECT_EQ(hex(tlv(&idl_desc_k_seq32, &s, &sm)), hex(W({1, 0, 1, 12, 1, 4, 8})));
}

// Decoding cases: input bytes, the expected result, and a check of the
// record afterwards.
struct dec_case {
  const char *what;
  const idl_record *r;
  // Presence bits change how duplicates are treated: with a mask the first occurrence wins,
  // without one a later scalar overwrites the earlier.
  bool with_mask;
  bytes in;
  // The number of bytes consumed, or a negative code. In these tables -1 is malformed input, -3 a
  // wrong magic and -4 a union without a usable member. Zero means that nothing was consumed, as
  // when the first header does not fit, so a caller has to compare the result with the input size.
  int32_t result;
  // Runs after failed decodes too, so it may look only at what the decoder sets in that case. The
  // mask argument is null unless with_mask is set.
  std::function<void(const void *rec, const void *mask)> check;
};

TEST(IdlKinds, TlvDecodingRules) {
  auto none = [](const void *, const void *) {};
  // Several inputs aim at 32-bit overflow. A field length of 0xFFFFFFFC plus its 8-byte header
  // wraps to 4, and a union length of 0xFFFFFFF4 plus its 12-byte header wraps to 0, so a naive
  // end check would accept both. The 10-element run returns 160, ten times 16 bytes, because
  // elements beyond the array's capacity are still consumed. The field numbered 9 between two
  // sequence elements is skipped but ends the run.
  const dec_case cases[] = {
      {"u8 without its padding decodes fully", &idl_desc_k_u8, false, W({1, 1}) + B({9}), 9,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_u8 *>(p)->v, 9); }},
      {"u32 of length 2", &idl_desc_k_u32, false, W({1, 2, 0}), -1, none},
      {"u32 of length 6 takes the first 4 bytes", &idl_desc_k_u32, false,
       W({1, 6, 0x11223344}) + B({0x55, 0x66, 0, 0}), 16,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_u32 *>(p)->v, 0x11223344u); }},
      {"flex of length 1 holding 0xFF", &idl_desc_k_flex, false, W({1, 1}) + B({0xFF, 0, 0, 0}), 12,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_flex *>(p)->v, 255u); }},
      {"flex of length 3", &idl_desc_k_flex, false, W({1, 3, 0x00FFFFFF}), 12,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_flex *>(p)->v, 0u); }},
      {"flex of length 2 and 8", &idl_desc_k_flex, false, W({1, 2, 0xAAAA0102, 1, 8, 5, 6}), 28,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_flex *>(p)->v, 5u); }},
      {"u8[16] from 5 bytes", &idl_desc_k_u8n, false, W({1, 5}) + B({1, 2, 3, 4, 5, 0, 0, 0}), 16,
       [](const void *p, const void *) {
         // The record is filled with 0xCC beforehand, so the zeros after the fifth byte show that
         // the decoder clears the tail of a short array.
         const auto *r = static_cast<const k_u8n *>(p);
         EXPECT_EQ(r->v[4], 5);
         EXPECT_EQ(r->v[5], 0);
         EXPECT_EQ(r->v[15], 0);
       }},
      {"u8[16] from 20 bytes", &idl_desc_k_u8n, false, W({1, 20, 1, 2, 3, 4, 0x05050505}), 28,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_u8n *>(p)->v[12], 4); }},
      {"u16[3] from 5 bytes: two whole elements", &idl_desc_k_u16n, false, W({1, 5, 0x00020001, 0x77}), 16,
       [](const void *p, const void *) {
         // Five bytes hold two whole u16 values, and the odd byte 0x77 is dropped instead of
         // becoming half of a third. It still counts as consumed together with its padding: 8 + 8
         // = 16.
         const auto *r = static_cast<const k_u16n *>(p);
         EXPECT_EQ(r->v[1], 2);
         EXPECT_EQ(r->v[2], 0);
       }},
      {"bits keep their neighbours", &idl_desc_k_bits, false,
       W({1, 1}) + B({0xFF, 0, 0, 0}) + W({3, 4, 0xFFFFFFFF, 4, 1, 0}), 36,
       [](const void *p, const void *) {
         // Oversized values are cut to the width of the field: 0xFF becomes 0xF in a, and
         // 0xFFFFFFFF becomes 0xFFFFF in c. The zeros in b and d show that the excess bits do not
         // spill into the neighbouring field.
         const auto *r = static_cast<const k_bits *>(p);
         EXPECT_EQ(k_bits_a(r), 0xFu);
         EXPECT_EQ(k_bits_b(r), 0u);
         EXPECT_EQ(k_bits_c(r), 0xFFFFFu);
         EXPECT_EQ(k_bits_d(r), 0u);
       }},
      {"bits of a u32 with length 1", &idl_desc_k_bits, false, W({3, 1, 0}), -1, none},
      {"unknown numbers are skipped anywhere", &idl_desc_k_numbers, false,
       W({9, 0, 0, 4, 1, 4, 4, 9}), 32,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_numbers *>(p)->a, 1u); }},
      {"a repeated u32 keeps the last without a mask", &idl_desc_k_u32, false, W({1, 4, 1, 1, 4, 2}), 24,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_u32 *>(p)->v, 2u); }},
      {"a repeated u32 keeps the first with a mask", &idl_desc_k_u32, true, W({1, 4, 1, 1, 4, 2}), 24,
       [](const void *p, const void *m) {
         // The presence bit set by the first occurrence makes the decoder skip the second, which
         // still counts towards the 24 bytes consumed.
         EXPECT_EQ(static_cast<const k_u32 *>(p)->v, 1u);
         EXPECT_EQ(static_cast<const k_u32_mask *>(m)->g0[0], 1u);
       }},
      {"a second non-empty bytes field", &idl_desc_k_bytes, false, W({1, 1, 1, 1, 1, 2}), -1, none},
      {"an empty bytes field then a full one", &idl_desc_k_bytes, false, W({1, 0, 1, 1, 7}), 20,
       [](const void *p, const void *) {
         // An empty occurrence takes no memory, so a later one may still fill the field. Two
         // non-empty ones are refused in the case above.
         const auto *r = static_cast<const k_bytes *>(p);
         EXPECT_EQ(r->v_len, 1u);
         EXPECT_EQ(r->v[0], 7);
       }},
      {"a second nested record that owns memory", &idl_desc_k_static, false,
       W({1, 12, 2, 1, 5, 1, 12, 2, 1, 6}), -1, none},
      {"a second nested record of scalars replaces the first", &idl_desc_k_nested, false,
       W({1, 12, 1, 4, 1, 1, 12, 1, 4, 2}), 40,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_nested *>(p)->inner.v, 2u); }},
      {"a nested value not consumed exactly", &idl_desc_k_nested, false, W({1, 8, 1, 4}), -1, none},
      {"a sequence split in two runs", &idl_desc_k_seq32, false,
       W({1, 12, 1, 4, 1, 9, 0, 1, 12, 1, 4, 2}), -1, none},
      {"a sequence split in two runs keeps the first with a mask", &idl_desc_k_seq32, true,
       W({1, 12, 1, 4, 1, 9, 0, 1, 12, 1, 4, 2}), 48,
       [](const void *p, const void *) {
         // The second run is stepped over, not appended: the count stays 1 although all 48 bytes
         // are consumed.
         const auto *r = static_cast<const k_seq32 *>(p);
         ASSERT_EQ(r->v_count, 1u);
         EXPECT_EQ(r->v[0], 1u);
       }},
      {"R[8] from a run of 10 decodes 8 and consumes all", &idl_desc_k_recn, false,
       W({1, 8, 1, 0, 1, 8, 1, 0, 1, 8, 1, 0, 1, 8, 1, 0, 1, 8, 1, 0, 1, 8, 1, 0, 1, 8, 1, 0,
          1, 8, 1, 0, 1, 8, 1, 0, 1, 8, 1, 0}), 160, none},
      {"a union field whose member is cut short", &idl_desc_k_unionf, false, W({1, 11, 0, 4, 0}) , -1, none},
      {"a union discriminant without member", &idl_desc_k_union, false, W({0, 0, 5}), -4,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_union *>(p)->type, 5u); }},
      {"a union member length that wraps", &idl_desc_k_union, false, W({0, 0xFFFFFFF4u, 0}), -1,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_union *>(p)->type, 0xFFFFFFFFu); }},
      {"a union shorter than its header", &idl_desc_k_union, false, B({0, 0, 0, 0, 4, 0, 0, 0}), 0,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_union *>(p)->type, 0xFFFFFFFFu); }},
      {"a field whose end would pass 2^32", &idl_desc_k_u32, false, W({1, 0xFFFFFFFCu, 1}), 0, none},
      {"a wrong magic", &idl_desc_k_magic, false, W({0x7022, 0, 1}), -3, none},
      {"field 0 of a record numbered from 0", &idl_desc_k_numbers, true, W({3, 4, 7, 5, 4, 8}), 24,
       [](const void *p, const void *m) {
         // The input carries numbers 3 and 5, in that order. They belong to the third and second
         // members, so bits 2 and 1 are set, giving 4 + 2 = 6. Number 0 is absent, so a is cleared
         // and its bit stays clear.
         EXPECT_EQ(static_cast<const k_numbers *>(p)->a, 0u);
         EXPECT_EQ(static_cast<const k_numbers_mask *>(m)->g0[0], 6u);
       }},
      {"tlv16be dialect", &idl_desc_k_blob, false,
       B({0, 1, 0, 6, 0, 0, 0, 9, 0xAA, 0xBB, 0, 0, 0, 5, 0, 0}), 16,
       [](const void *p, const void *) {
         // Here number and length are 16-bit big-endian. The first field has length 6, which holds
         // one whole u32 of value 9; the bytes AA BB are left over and dropped. With two bytes of
         // padding it ends at offset 12, where the empty field number 5 starts.
         const auto *r = static_cast<const k_blob *>(p);
         ASSERT_EQ(r->a_count, 1u);
         EXPECT_EQ(r->a[0], 9u);
         EXPECT_EQ(r->c_len, 0u);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    // Filled with 0xCC instead of zeros, so that a pointer, count or presence bit the decoder
    // fails to initialise shows up in the checks or in the release below.
    std::vector<uint8_t> rec(c.r->size, 0xCC), mask(c.r->map, 0xCC);
    void *m = c.with_mask ? mask.data() : nullptr;
    EXPECT_EQ(tlv_decode(c.r, rec.data(), m, c.in, &t), c.result);
    // Must come before the release, since some checks read arrays that the record owns.
    c.check(rec.data(), m);
    // Runs after refused inputs as well: a failed decode has to leave the record and mask in a
    // state that can be released, with whatever was already allocated still reachable.
    idl_tlv_release(c.r, rec.data(), m, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
    EXPECT_EQ(t.bad_releases, 0u);
  }
}

TEST(IdlKinds, IdrDecodingRules) {
  auto none = [](const void *, const void *) {};
  // Unlike the tagged form, this one insists on the padding after the last value, so a u8 in 3
  // bytes is refused. The count 0x40000000 is chosen because four times that is 2^32, which is 0
  // in 32-bit arithmetic and would pass a size check done that way.
  const dec_case cases[] = {
      {"u8 in 3 bytes", &idl_desc_k_u8, false, B({1, 0, 0}), -1, none},
      {"u8 in 4 bytes", &idl_desc_k_u8, false, B({1, 0, 0, 0}), 4, none},
      {"u8[13] needs all 13 bytes and the padding", &idl_desc_k_u13, false, bytes(13, 1), -1, none},
      {"u8[13] in 16 bytes", &idl_desc_k_u13, false, bytes(16, 1), 16, none},
      {"count 0 allocates nothing", &idl_desc_k_seq, false, W({0}), 4, none},
      {"u16[] count 5 with 8 bytes left", &idl_desc_k_vec, false, W({5, 0, 0}), -1, none},
      {"a count whose elements cannot be in the input", &idl_desc_k_seqp, false, W({0x40000000u, 0}), -1,
       none},
      {"a count far beyond the input", &idl_desc_k_seq, false, W({0xFFFFFFFFu}) + bytes(64, 0), -1,
       none},
      {"bytes of a count beyond the input", &idl_desc_k_bytes, false, W({9, 0}), -1, none},
      {"a union cut short inside a record", &idl_desc_k_unionf, false, W({0, 4, 0}), 0,
       [](const void *p, const void *) { EXPECT_EQ(static_cast<const k_unionf *>(p)->u.type, 0xFFFFFFFFu); }},
      {"a union discriminant without member", &idl_desc_k_union, false, W({0, 0, 5}), -4, none},
      // Cut short inside a sequence: the element takes nothing and the
      // sequence goes on; the envelope sees the shortfall.
      {"a count announcing a union element that is not there", &idl_desc_k_useq, false, W({1, 0}), 4,
       [](const void *p, const void *) {
         // Only the count word is consumed, hence the result 4. The announced element still
         // exists, marked by the discriminant 0xFFFFFFFF, so v_count alone does not tell how many
         // elements hold data.
         const auto *s = static_cast<const k_useq *>(p);
         ASSERT_EQ(s->v_count, 1u);
         EXPECT_EQ(s->v[0].type, 0xFFFFFFFFu);
       }},
      {"two union elements of which the second is cut short", &idl_desc_k_useq, false,
       W({2, 0, 4, 0, 7, 0}), 20,
       [](const void *p, const void *) {
         // The count and the first element take 4 + 16 = 20 bytes. The last word is too short for
         // a union header and stays unconsumed.
         const auto *s = static_cast<const k_useq *>(p);
         ASSERT_EQ(s->v_count, 2u);
         EXPECT_EQ(s->v[0].type, 0u);
         EXPECT_EQ(s->v[0].u.k_u32.v, 7u);
         EXPECT_EQ(s->v[1].type, 0xFFFFFFFFu);
       }},
      {"a union member not consumed exactly", &idl_desc_k_union, false, W({0, 8, 0, 1, 2}), -1, none},
      {"a wrong magic", &idl_desc_k_magic, false, W({0x7011, 4, 1, 2}), -3, none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    std::vector<uint8_t> rec(c.r->size, 0xCC);
    EXPECT_EQ(idr_decode(c.r, rec.data(), c.in, &t), c.result);
    // This form has no presence masks, so the check gets a null one.
    c.check(rec.data(), nullptr);
    // In the cases with these records the count is either zero or refused. The decoder must
    // compare it with the remaining input before asking for memory, or a forged count could
    // trigger a huge allocation.
    if (c.r == &idl_desc_k_vec || c.r == &idl_desc_k_seqp || c.r == &idl_desc_k_seq) {
      EXPECT_EQ(t.calls, 0u) << "refused before allocating";
    }
    idl_idr_release(c.r, rec.data(), tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
}

TEST(IdlKinds, SequencesAllocateOnceAndReleaseWhatTheyTook) {
  // Three elements in one run: one array, one element-mask array.
  bytes in = W({1, 12, 1, 4, 1, 1, 12, 1, 4, 2, 1, 12, 1, 4, 3});
  tracker t;
  // Left uninitialised on purpose of the contract: the decoder has to set up both the record and
  // the mask itself.
  k_seq32 s;
  k_seq32_mask m;
  ASSERT_EQ(tlv_decode(&idl_desc_k_seq32, &s, &m, in, &t), static_cast<int32_t>(in.size()));
  EXPECT_EQ(t.calls, 2u);
  ASSERT_EQ(s.v_count, 3u);
  EXPECT_EQ(s.v[2], 3u);
  // m_v is untyped, so the cast must match the element's mask, which here is a single presence
  // word.
  EXPECT_EQ(static_cast<uint32_t *>(m.m_v)[1], 1u);
  // The mask has to be passed as well, because the array of element masks was allocated during
  // decoding and is reachable only through it.
  tlv_release_k_seq32_0(&s, &m, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());

  // seq R*: a null element is not written, so fewer come back.
  k_bytes a = zeroed<k_bytes>(), b = zeroed<k_bytes>();
  a.after = 1;
  b.after = 2;
  k_bytes *els[3] = {&a, nullptr, &b};
  k_seqp p = zeroed<k_seqp>();
  p.v = els;
  p.v_count = 3;
  for (bool is_tlv : {true, false}) {
    bytes e = is_tlv ? tlv(&idl_desc_k_seqp, &p, nullptr) : idr(&idl_desc_k_seqp, &p);
    k_seqp back;
    int32_t n = is_tlv ? tlv_decode(&idl_desc_k_seqp, &back, nullptr, e, &t)
                       : idr_decode(&idl_desc_k_seqp, &back, e, &t);
    EXPECT_EQ(n, static_cast<int32_t>(e.size()));
    ASSERT_EQ(back.v_count, 2u);
    // The third element moves up to index 1, so positions are not preserved across a round trip
    // when the array contains nulls.
    EXPECT_EQ(back.v[1]->after, 2);
    // The same call releases the record whichever form it was decoded from, and the null mask
    // matches the decode above.
    idl_tlv_release(&idl_desc_k_seqp, &back, nullptr, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }

  // An allocation failure in the middle of a sequence: release frees the
  // elements already taken, the array and the element masks, once each.
  k_bytes e1 = zeroed<k_bytes>();
  static uint8_t one = 1;
  e1.v = &one;
  e1.v_len = 1;
  // All three copies point at the same byte. That is harmless for encoding, which only reads it,
  // while decoding allocates a separate buffer for each element.
  k_bytes arr[3] = {e1, e1, e1};
  k_seq q = zeroed<k_seq>();
  q.v = arr;
  q.v_count = 3;
  bytes e = tlv(&idl_desc_k_seq, &q, nullptr);
  tracker f;
  // Calls are counted from 0, so calls 0 to 2 succeed and call 3, the bytes of the second element,
  // fails.
  f.fail_at = 3;  // array, masks, first element's bytes, then this
  k_seq back;
  k_seq_mask bm;
  EXPECT_EQ(tlv_decode(&idl_desc_k_seq, &back, &bm, e, &f), -2);
  // The second and third elements never received their bytes, so release must find them empty
  // although the array has room for all three.
  tlv_release_k_seq_0(&back, &bm, tracker::release, &f);
  EXPECT_EQ(f.releases, 3u);
  EXPECT_TRUE(f.live.empty());
  EXPECT_EQ(f.bad_releases, 0u);
}

TEST(IdlKinds, UnionPointerMembersAllocateRecordAndMask) {
  static uint16_t v[1] = {5};
  k_vec member = zeroed<k_vec>();
  member.a = v;
  member.a_count = 1;
  k_union u = zeroed<k_union>();
  u.type = 7;
  // The encoder borrows the member through this pointer. The decoded union owns its own copy,
  // which is why only back is released.
  u.u.k_vec = &member;
  bytes e = tlv(&idl_desc_k_union, &u, nullptr);
  tracker t;
  k_union back;
  k_union_mask m;
  ASSERT_EQ(tlv_decode(&idl_desc_k_union, &back, &m, e, &t), static_cast<int32_t>(e.size()));
  EXPECT_EQ(t.calls, 3u);  // member, its mask, its array
  ASSERT_NE(back.u.k_vec, nullptr);
  EXPECT_EQ(back.u.k_vec->a[0], 5);
  // The member's mask hangs off the union's mask by pointer, mirroring the way the member hangs
  // off the union.
  EXPECT_NE(m.u.ptr, nullptr);
  tlv_release_k_union_0(&back, &m, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
  EXPECT_EQ(t.bad_releases, 0u);
  // No allocator: -2 before anything is taken.
  EXPECT_EQ(tlv_decode(&idl_desc_k_union, &back, nullptr, e, nullptr), -2);
}

// Every kind, and the record mixing them all, through the generic harness.
TEST(IdlKinds, HarnessOnEveryKind) {
  for (uint32_t i = 0; i < idl_family_kinds_count; i++) {
    SCOPED_TRACE(idl_family_kinds[i]->name);
    // Passing i + 1 gives each record a different, non-zero second argument.
    check_record(idl_family_kinds[i], i + 1, idl_family_kinds[i] == &idl_desc_k_mix ? 12 : 4);
    // A fatal assertion inside check_record returns only from that function, so the loop has to
    // stop itself.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
