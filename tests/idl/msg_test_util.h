#pragma once
// Pieces the message-body tests share: zeroed records, the two addresses
// that route and next-hop messages carry (an IPv4 gateway and a link-level
// address), and a round trip of a body through the routing-socket envelope.

#include <gtest/gtest.h>

#include <cstring>

#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "idl_test_util.h"

namespace idltest {

template <typename T>
T zeroed() {
  T v;
  memset(&v, 0, sizeof v);
  return v;
}

// An IPv4 socket address, and a link-level one with a 4-byte option whose
// spare byte 3 is 0, so that both come back byte for byte.
struct addresses {
  uint8_t inet[16] = {16, 2, 0, 179, 192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t link[24] = {24, IDL_AF_LINK, 1, 0, 7, 0, 0, 0, 6, 3, 4, 5,
                      'g', 'e', '0', 1, 2, 3, 4, 9, 0, 1, 0, 2};
  sockaddr_idl gw[2];
  addresses() {
    memset(gw, 0, sizeof gw);
    gw[0].addr = reinterpret_cast<sockaddr *>(inet);
    gw[1].addr = reinterpret_cast<sockaddr *>(link);
  }
};

// Whether a decoded address sequence holds exactly the two addresses.
inline void expect_addresses(const addresses &a, const sockaddr_idl *got, uint32_t n) {
  ASSERT_EQ(n, 2u);
  ASSERT_NE(got, nullptr);
  ASSERT_NE(got[0].addr, nullptr);
  ASSERT_NE(got[1].addr, nullptr);
  EXPECT_EQ(got[0].sa.type, 0u) << "an IPv4 address travels as its bytes";
  EXPECT_EQ(got[1].sa.type, 1u) << "a link-level address travels structured";
  EXPECT_EQ(memcmp(got[0].addr, a.inet, sizeof a.inet), 0);
  EXPECT_EQ(memcmp(got[1].addr, a.link, sizeof a.link), 0);
}

// Encodes body as message type through the envelope of one form, decodes
// it again into out and checks the lengths; the caller releases out.
inline void wire_round_trip(uint32_t type, void *body, bool is_tlv, rts_msg *out, tracker *t) {
  rts_msg m = zeroed<rts_msg>();
  m.type = type;
  m.u.ptr = body;
  bytes e = is_tlv ? tlv(&idl_desc_rts_msg, &m, nullptr) : idr(&idl_desc_rts_msg, &m);
  uint32_t magic;
  memcpy(&magic, e.data(), 4);
  EXPECT_EQ(magic, is_tlv ? 0x5011u : 0x5022u);
  *out = zeroed<rts_msg>();
  int32_t n = is_tlv ? tlv_decode(&idl_desc_rts_msg, out, nullptr, e, t)
                     : idr_decode(&idl_desc_rts_msg, out, e, t);
  ASSERT_EQ(n, static_cast<int32_t>(e.size()));
  ASSERT_EQ(out->type, type);
  ASSERT_NE(out->u.ptr, nullptr);
  // The decoded message encodes to the same bytes.
  bytes again = is_tlv ? tlv(&idl_desc_rts_msg, out, nullptr) : idr(&idl_desc_rts_msg, out);
  EXPECT_EQ(hex(again), hex(e));
}

inline void release_msg(rts_msg *m, bool is_tlv, tracker *t) {
  if (is_tlv) tlv_release_rts_msg_0(m, nullptr, tracker::release, t);
  else idr_release_rts_msg_0(m, tracker::release, t);
  EXPECT_TRUE(t->live.empty()) << t->live.size() << " blocks leaked";
  EXPECT_EQ(t->bad_releases, 0u);
}

// Reads a little-endian word of an encoding.
inline uint32_t word_at(const bytes &b, size_t off) {
  uint32_t v = 0;
  if (off + 4 <= b.size()) memcpy(&v, &b[off], 4);
  return v;
}
inline uint32_t half_at(const bytes &b, size_t off) {
  uint16_t v = 0;
  if (off + 2 <= b.size()) memcpy(&v, &b[off], 2);
  return v;
}

}  // namespace idltest
