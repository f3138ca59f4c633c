// The strings an IPsec family puts in front of a packet for the
// encryption-services card: which SA (its cookie), the TTL of the outer
// header, what the card is to do (the code), and for encryption the SPIs
// and tunnel endpoints. Also the family's list of the cookies of the SAs
// bound to it, which the card's driver searches for a cookie's mate.

#include "netinet/if_ipsec.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// Stands in for a TTL of 0 in an SA, so the outer header is not given a TTL that would expire at
// once.
constexpr uint8_t kDefaultTtl = 64;

// HMAC-MD5 and HMAC-SHA1, DES-CBC and 3DES-CBC: the numbers the card takes.
bool usable(uint16_t alg) { return alg == 2 || alg == 3; }
// An algorithm counts only when the SA is marked as having one and its number is 2 or 3. One with
// another number is treated like a missing one, which changes the code the card gets.
bool auth_usable(const struct ipsec_sa *sa) { return sa->sa_has_auth != 0 && usable(sa->sa_auth.word); }
bool enc_usable(const struct ipsec_sa *sa) { return sa->sa_has_enc != 0 && usable(sa->sa_enc.word); }

uint8_t ttl_of(const struct ipsec_sa *sa) { return sa->sa_ttl != 0 ? sa->sa_ttl : kDefaultTtl; }

// The IPv4 address of a socket-address slot.
const uint8_t *addr4(const uint8_t *slot) { return slot + 4; }

// Writes the cookie high byte first on either byte order: cookie 0x0123 with TTL 64 and code 4
// gives 01 23 40 04. The next-hop code reads the cookie back from the first two bytes, so this
// layout must not move.
void head(uint8_t *out, uint16_t cookie, uint8_t ttl, uint8_t code) {
  out[0] = static_cast<uint8_t>(cookie >> 8);
  out[1] = static_cast<uint8_t>(cookie);
  out[2] = ttl;
  out[3] = code;
}

bool same_dir(const struct ipsec_cookie *c, int is_encrypt) { return (c->ic_is_encrypt != 0) == (is_encrypt != 0); }

void assert_dir(const struct ipsec_cookie *c, int is_encrypt) {
  if (!same_dir(c, is_encrypt))
    panic("Assertion %s (file %s, line %d) failed!", "is_encrypt == cookie->is_encrypt", __FILE__, __LINE__);
}

}  // namespace

extern "C" {

// An SPI of 0 or a missing algorithm gives 0. An AH SA with a second SPI is a bundle only with
// both algorithms usable; with authentication alone it falls back to 2, plain AH.
uint8_t ipsec_encrypt_code(const struct ipsec_sa *sa) {
  const bool a = auth_usable(sa), e = enc_usable(sa);
  if (sa->sa_spi == 0) return 0;
  if (sa->sa_proto == IPSEC_PROTO_AH) {
    if (sa->sa_aux_spi != 0 && a && e) return IPSEC_ENCRYPT_CODE_BUNDLE;
    return a ? 2 : 0;
  }
  if (sa->sa_proto != IPSEC_PROTO_ESP) return 0;
  if (a && e) return 4;
  if (a) return 1;
  return e ? 3 : 0;
}

// The second SPI is tested first, so a bundle gets 13 whatever its algorithms are. The other codes
// are the encrypt ones plus 8, for example ESP with both algorithms is 4 there and 12 here.
uint8_t ipsec_decrypt_code(const struct ipsec_sa *sa) {
  const bool a = auth_usable(sa), e = enc_usable(sa);
  if (sa->sa_aux_spi != 0) return 13;
  if (sa->sa_proto == IPSEC_PROTO_AH) return a ? 10 : 0;
  if (sa->sa_proto != IPSEC_PROTO_ESP) return 0;
  if (a && e) return 12;
  if (a) return 9;
  return e ? 11 : 0;
}

// Returns the length used: 4 + 4 + 4 + 4 = 16 bytes, or 20 with the second SPI. The remote address
// stays last in both forms, because the next-hop code finds the old destination by counting back
// from the end.
uint32_t ipsec_encrypt_rewrite(const struct ipsec_sa *sa, uint16_t cookie, uint8_t out[IPSEC_RW_BUNDLE_LEN]) {
  const uint8_t code = ipsec_encrypt_code(sa);
  head(out, cookie, ttl_of(sa), code);
  memcpy(out + 4, &sa->sa_spi, 4);
  uint32_t at = 8;
  if (code == IPSEC_ENCRYPT_CODE_BUNDLE) {
    memcpy(out + at, &sa->sa_aux_spi, 4);
    at += 4;
  }
  memcpy(out + at, addr4(sa->sa_local), 4);
  memcpy(out + at + 4, addr4(sa->sa_remote), 4);
  return at + 8;
}

uint32_t ipsec_decrypt_rewrite(const struct ipsec_sa *sa, uint16_t cookie, uint8_t out[IPSEC_RW_SHORT_LEN]) {
  head(out, cookie, ttl_of(sa), ipsec_decrypt_code(sa));
  return IPSEC_RW_SHORT_LEN;
}

uint32_t ipsec_passthru_rewrite(const struct ipsec_sa *sa, uint16_t cookie, uint8_t out[IPSEC_RW_SHORT_LEN]) {
  head(out, cookie, ttl_of(sa), 0);
  return IPSEC_RW_SHORT_LEN;
}

// Copies what it needs from the SA, so an entry does not point at it. The allocation does not wait
// and can fail with ENOMEM, leaving the list as it was.
int ipsec_cookie_set(struct ipsec_cookie_list *l, const struct ipsec_sa *sa, int is_encrypt) {
  auto *n = static_cast<struct ipsec_cookie *>(malloc(sizeof(struct ipsec_cookie), M_TEMP, M_NOWAIT | M_ZERO));
  if (n == nullptr) return ENOMEM;
  memcpy(n->ic_dst4, sa->sa_remote, sizeof n->ic_dst4);
  n->ic_spi = sa->sa_spi;
  n->ic_cookie = sa->sa_cookie;
  n->ic_index = sa->sa_index;
  n->ic_proto = sa->sa_proto;
  n->ic_is_encrypt = is_encrypt != 0 ? 1 : 0;
  // Keeps the list in ascending cookie order, an equal cookie going behind those present. The mate
  // search compares neighbours and depends on this order.
  struct ipsec_cookie **at = &l->icl_head;
  while (*at != nullptr && (*at)->ic_cookie <= n->ic_cookie) at = &(*at)->ic_next;
  n->ic_next = *at;
  *at = n;
  return 0;
}

// Removes the first entry with the SA's cookie and returns 0 even when there is none. A found
// entry of the other direction panics before it is unlinked.
int ipsec_cookie_delete(struct ipsec_cookie_list *l, const struct ipsec_sa *sa, int is_encrypt) {
  for (struct ipsec_cookie **at = &l->icl_head; *at != nullptr; at = &(*at)->ic_next) {
    struct ipsec_cookie *c = *at;
    if (c->ic_cookie != sa->sa_cookie) continue;
    assert_dir(c, is_encrypt);
    *at = c->ic_next;
    free(c, M_TEMP);
    break;
  }
  return 0;
}

// Searches by direction, SPI, protocol and database index, not by the cookie the SA now holds, so
// it tells which cookie the list recorded for it.
uint16_t ipsec_cookie_id(const struct ipsec_cookie_list *l, const struct ipsec_sa *sa, int is_encrypt) {
  for (const struct ipsec_cookie *c = l->icl_head; c != nullptr; c = c->ic_next)
    if (same_dir(c, is_encrypt) && c->ic_spi == sa->sa_spi && c->ic_proto == sa->sa_proto &&
        c->ic_index == sa->sa_index)
      return c->ic_cookie;
  return IPSEC_COOKIE_NONE;
}

int ipsec_cookie_mate(const struct ipsec_cookie_list *l, int is_encrypt, uint16_t *cookie) {
  for (const struct ipsec_cookie *c = l->icl_head; c != nullptr;) {
    const struct ipsec_cookie *next = c->ic_next;
    // Two cookies are a pair when they differ only in the lowest bit: 4 and 5 both shift to 2,
    // while 5 and 6 give 2 and 3.
    const bool paired = next != nullptr && (c->ic_cookie >> 1) == (next->ic_cookie >> 1);
    if (!paired && (c->ic_cookie & 1) == (is_encrypt != 0 ? 1 : 0)) {
      *cookie = c->ic_cookie;
      return 1;
    }
    c = next != nullptr ? next->ic_next : nullptr;
  }
  return 0;
}

void ipsec_cookie_clear(struct ipsec_cookie_list *l) {
  while (struct ipsec_cookie *c = l->icl_head) {
    // The head moves on before the entry is freed, so the loop never reads a freed entry and ends
    // with an empty list.
    l->icl_head = c->ic_next;
    free(c, M_TEMP);
  }
}

}  // extern "C"
