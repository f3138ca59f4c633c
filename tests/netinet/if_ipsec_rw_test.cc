// The rewrite strings and codes of IPsec tunnel next hops, and the cookie
// list of an IPsec family, over hand-made SAs.

#include <gtest/gtest.h>

#include <vector>

#include "netinet/if_ipsec.h"
#include "sys/libkern.h"

namespace {

using bytes = std::vector<uint8_t>;

// Compact recipe for one SA, so table rows can be brace lists. The TTL comes last because it has a
// default: a row that stops after enc gets TTL 0.
struct sa_spec {
  uint8_t proto;
  uint32_t spi, aux_spi;  // as on the wire
  int auth, enc;          // algorithm numbers, -1 for none
  uint8_t ttl = 0;
};

// Starts from an all-zero SA and fills only what the spec names. Cookie and index stay 0 here;
// cookie_sa sets them afterwards.
struct ipsec_sa make_sa(const sa_spec &s) {
  struct ipsec_sa sa = {};
  sa.sa_proto = s.proto;
  // The swap puts the SPI into network order on a little-endian host: 0x11223344 then lies in
  // memory as 11 22 33 44, the order the rewrite test expects.
  sa.sa_spi = __builtin_bswap32(s.spi);
  sa.sa_aux_spi = __builtin_bswap32(s.aux_spi);
  // The sign decides, not zero: algorithm number 0 would count as present, while -1 clears the
  // flag and leaves the word 0.
  sa.sa_has_auth = s.auth >= 0;
  sa.sa_auth.word = static_cast<uint16_t>(s.auth >= 0 ? s.auth : 0);
  sa.sa_has_enc = s.enc >= 0;
  sa.sa_enc.word = static_cast<uint16_t>(s.enc >= 0 ? s.enc : 0);
  sa.sa_ttl = s.ttl;
  const uint8_t local[8] = {16, 2, 0, 0, 10, 0, 0, 1}, remote[8] = {16, 2, 0, 0, 192, 0, 2, 7};
  memcpy(sa.sa_local, local, 8);
  memcpy(sa.sa_remote, remote, 8);
  return sa;
}

// Where both codes are set, the decrypt code is the encrypt code plus 8, as in 4 and 12. The
// exception is AH with an auxiliary SPI but no encryption: 2 to encrypt, yet 13 to decrypt.
TEST(if_ipsec, CodesFollowProtocolSpisAndUsableAlgorithms) {
  struct row {
    const char *what;
    sa_spec sa;
    uint8_t encrypt, decrypt;
  };
  const row rows[] = {
      {"ESP HMAC-SHA1 and 3DES", {IPSEC_PROTO_ESP, 0x1000, 0, 3, 3}, 4, 12},
      {"ESP HMAC-SHA1, encryption 12", {IPSEC_PROTO_ESP, 0x1000, 0, 3, 12}, 1, 9},
      {"ESP HMAC-MD5 only", {IPSEC_PROTO_ESP, 0x1000, 0, 2, -1}, 1, 9},
      {"ESP DES only", {IPSEC_PROTO_ESP, 0x1000, 0, -1, 2}, 3, 11},
      {"ESP nothing usable", {IPSEC_PROTO_ESP, 0x1000, 0, 5, 12}, 0, 0},
      {"AH with an auxiliary SPI", {IPSEC_PROTO_AH, 0x1000, 0x2000, 2, 3}, 5, 13},
      {"AH with an auxiliary SPI, no encryption", {IPSEC_PROTO_AH, 0x1000, 0x2000, 2, -1}, 2, 13},
      {"AH", {IPSEC_PROTO_AH, 0x1000, 0, 3, -1}, 2, 10},
      {"AH unusable", {IPSEC_PROTO_AH, 0x1000, 0, 7, -1}, 0, 0},
      {"SPI 0", {IPSEC_PROTO_ESP, 0, 0, 3, 3}, 0, 12},
      {"another protocol", {17, 0x1000, 0, 3, 3}, 0, 0},
  };
  for (const row &r : rows) {
    const struct ipsec_sa sa = make_sa(r.sa);
    EXPECT_EQ(ipsec_encrypt_code(&sa), r.encrypt) << r.what;
    // SPI 0 separates the directions: there is no encrypt code, but the decrypt code is 12 as with
    // a real SPI.
    EXPECT_EQ(ipsec_decrypt_code(&sa), r.decrypt) << r.what;
  }
}

// An encrypt string is the 16-bit prefix in big-endian order, TTL, code, SPI, local and remote
// address: 2+1+1+4+4+4 = 16 bytes, or 20 with an auxiliary SPI. The other two strings stop after
// the code.
TEST(if_ipsec, RewriteStringsByteForByte) {
  // Sized for the longest string and reused, so each comparison takes only the bytes the call
  // reported.
  uint8_t out[IPSEC_RW_BUNDLE_LEN];
  {
    const struct ipsec_sa sa = make_sa({IPSEC_PROTO_ESP, 0x11223344, 0, 3, 3, 30});
    ASSERT_EQ(ipsec_encrypt_rewrite(&sa, 0x0102, out), 16u);
    EXPECT_EQ(bytes(out, out + 16), (bytes{1, 2, 30, 4, 0x11, 0x22, 0x33, 0x44, 10, 0, 0, 1, 192, 0, 2, 7}));
    ASSERT_EQ(ipsec_decrypt_rewrite(&sa, 0x0103, out), 4u);
    EXPECT_EQ(bytes(out, out + 4), (bytes{1, 3, 30, 12}));
    ASSERT_EQ(ipsec_passthru_rewrite(&sa, 0x0104, out), 4u);
    EXPECT_EQ(bytes(out, out + 4), (bytes{1, 4, 30, 0}));
  }
  {  // A bundle: the auxiliary SPI behind the SPI; TTL 0 goes out as 64.
    const struct ipsec_sa sa = make_sa({IPSEC_PROTO_AH, 0xa1a2a3a4, 0xb1b2b3b4, 2, 3, 0});
    ASSERT_EQ(ipsec_encrypt_rewrite(&sa, 0x07fe, out), 20u);
    EXPECT_EQ(bytes(out, out + 20), (bytes{7, 0xfe, 64, 5, 0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4, 10, 0, 0, 1,
                                           192, 0, 2, 7}));
    ASSERT_EQ(ipsec_decrypt_rewrite(&sa, 0x07ff, out), 4u);
    EXPECT_EQ(bytes(out, out + 4), (bytes{7, 0xff, 64, 13}));
  }
}

struct ipsec_sa cookie_sa(uint16_t cookie, uint16_t index, uint32_t spi, uint8_t proto = IPSEC_PROTO_ESP) {
  struct ipsec_sa sa = make_sa({proto, spi, 0, 3, 3});
  sa.sa_cookie = cookie;
  sa.sa_index = index;
  return sa;
}

// Reads the cookies in link order, so a duplicate shows up as a repeated number.
std::vector<uint16_t> order(const struct ipsec_cookie_list &l) {
  std::vector<uint16_t> v;
  for (const struct ipsec_cookie *c = l.icl_head; c != nullptr; c = c->ic_next) v.push_back(c->ic_cookie);
  return v;
}

TEST(if_ipsec, CookieListKeepsOrderFindsIdsAndWalksForAMate) {
  struct ipsec_cookie_list l = {};
  const struct ipsec_sa s7 = cookie_sa(7, 3, 0x700), s4 = cookie_sa(4, 1, 0x400), s5 = cookie_sa(5, 2, 0x500);
  // Entered as 7, 4, 5 so that the list has to sort. The last argument is the direction, 1 for
  // encrypt.
  ASSERT_EQ(ipsec_cookie_set(&l, &s7, 0), 0);
  ASSERT_EQ(ipsec_cookie_set(&l, &s4, 1), 0);
  ASSERT_EQ(ipsec_cookie_set(&l, &s5, 0), 0);
  EXPECT_EQ(order(l), (std::vector<uint16_t>{4, 5, 7}));
  EXPECT_EQ(memcmp(l.icl_head->ic_dst4, s4.sa_remote, SADB_ADDR_MAX), 0);
  EXPECT_EQ(l.icl_head->ic_is_encrypt, 1);

  uint16_t mate = 0;
  EXPECT_EQ(ipsec_cookie_mate(&l, 0, &mate), 0) << "4/5 are passed as a pair, 7 is odd";
  // The unpaired cookie 7 was entered with direction 0, so only a request for direction 1 is given
  // it.
  ASSERT_EQ(ipsec_cookie_mate(&l, 1, &mate), 1);
  EXPECT_EQ(mate, 7);

  EXPECT_EQ(ipsec_cookie_id(&l, &s5, 0), 5);
  EXPECT_EQ(ipsec_cookie_id(&l, &s5, 1), IPSEC_COOKIE_NONE) << "the other direction";
  struct ipsec_sa other_index = s5;
  other_index.sa_index = 9;
  EXPECT_EQ(ipsec_cookie_id(&l, &other_index, 0), IPSEC_COOKIE_NONE);
  struct ipsec_sa other_proto = s5;
  other_proto.sa_proto = IPSEC_PROTO_AH;
  EXPECT_EQ(ipsec_cookie_id(&l, &other_proto, 0), IPSEC_COOKIE_NONE);

  // An equal cookie goes behind the one already there.
  const struct ipsec_sa s5b = cookie_sa(5, 8, 0x501);
  ASSERT_EQ(ipsec_cookie_set(&l, &s5b, 0), 0);
  EXPECT_EQ(order(l), (std::vector<uint16_t>{4, 5, 5, 7}));
  EXPECT_EQ(l.icl_head->ic_next->ic_index, 2);
  // The delete goes by the cookie number: asked for s5b with index 8, it removes the node of s5
  // with index 2.
  EXPECT_EQ(ipsec_cookie_delete(&l, &s5b, 0), 0);
  EXPECT_EQ(order(l), (std::vector<uint16_t>{4, 5, 7}));
  EXPECT_EQ(l.icl_head->ic_next->ic_index, 8) << "the first node of the cookie goes";

  // The direction must be the one the cookie was entered with. The death happens in a child
  // process, so cookie 4 is still listed here and the later delete with direction 1 finds it.
  EXPECT_DEATH((void)ipsec_cookie_delete(&l, &s4, 0), "Assertion is_encrypt == cookie->is_encrypt");
  const struct ipsec_sa absent = cookie_sa(100, 4, 1);
  // Deleting a cookie that is not listed succeeds and changes nothing.
  EXPECT_EQ(ipsec_cookie_delete(&l, &absent, 1), 0);
  EXPECT_EQ(ipsec_cookie_delete(&l, &s4, 1), 0);
  EXPECT_EQ(order(l), (std::vector<uint16_t>{5, 7}));
  ASSERT_EQ(ipsec_cookie_mate(&l, 0, &mate), 0) << "5 and 7 are passed together";
  ipsec_cookie_clear(&l);
  EXPECT_EQ(l.icl_head, nullptr);
  EXPECT_EQ(ipsec_cookie_mate(&l, 1, &mate), 0);
}

}  // namespace
