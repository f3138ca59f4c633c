#pragma once
// IPsec tunnel units: the rewrite strings that name an SA to the
// encryption-services card, and the cookie list of a unit's IPv4 family.

#include "netkey/ipsec_sadb.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define IPSEC_PROTO_ESP 50
#define IPSEC_PROTO_AH 51

#define IPSEC_RW_ENCRYPT_LEN 16
#define IPSEC_RW_BUNDLE_LEN 20  // an encrypt rewrite of code 5
#define IPSEC_RW_SHORT_LEN 4    // decrypt and pass-through rewrites
#define IPSEC_ENCRYPT_CODE_BUNDLE 5
#define IPSEC_COOKIE_NONE 0xffff

// One SA bound to a family, ascending by cookie; equal cookies keep their
// insertion order.
struct ipsec_cookie {
  uint8_t ic_dst4[SADB_ADDR_MAX];  // the SA's destination socket address
  uint32_t ic_spi;                 // network order
  struct ipsec_cookie *ic_next;
  uint16_t ic_cookie;
  uint16_t ic_index;  // the SA's index
  uint8_t ic_proto;
  uint8_t ic_is_encrypt;
};

struct ipsec_cookie_list {
  struct ipsec_cookie *icl_head;
};

__BEGIN_DECLS
// The card's operation codes of an SA's encrypt and decrypt next hops.
uint8_t ipsec_encrypt_code(const struct ipsec_sa *sa);
uint8_t ipsec_decrypt_code(const struct ipsec_sa *sa);
// The rewrite strings in front of a packet for the card; their length.
uint32_t ipsec_encrypt_rewrite(const struct ipsec_sa *sa, uint16_t cookie, uint8_t out[IPSEC_RW_BUNDLE_LEN]);
uint32_t ipsec_decrypt_rewrite(const struct ipsec_sa *sa, uint16_t cookie, uint8_t out[IPSEC_RW_SHORT_LEN]);
uint32_t ipsec_passthru_rewrite(const struct ipsec_sa *sa, uint16_t cookie, uint8_t out[IPSEC_RW_SHORT_LEN]);

// The cookie list of a family. Set: ENOMEM or 0. Delete: the first node
// with the SA's cookie goes (0); a node of the other direction is a broken
// invariant. Id: the cookie of the first node of that direction, SPI,
// protocol and SA index, IPSEC_COOKIE_NONE without one. Mate: 1 with an
// unpaired cookie of the direction's parity in *cookie (odd for encrypt),
// else 0.
[[nodiscard]] int ipsec_cookie_set(struct ipsec_cookie_list *l, const struct ipsec_sa *sa, int is_encrypt);
int ipsec_cookie_delete(struct ipsec_cookie_list *l, const struct ipsec_sa *sa, int is_encrypt);
uint16_t ipsec_cookie_id(const struct ipsec_cookie_list *l, const struct ipsec_sa *sa, int is_encrypt);
int ipsec_cookie_mate(const struct ipsec_cookie_list *l, int is_encrypt, uint16_t *cookie);
// Frees every node.
void ipsec_cookie_clear(struct ipsec_cookie_list *l);
__END_DECLS
