#pragma once
// The authentication algorithms of AH, ESP and TCP: the table of keyed
// digests by algorithm number, AES-CMAC beside it, and the HMAC pads that
// offload engines continue from.

#include "netkey/ipsec_sadb.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define SADB_AALG_MD5HMAC 2
#define SADB_AALG_SHA1HMAC 3
#define SADB_AALG_SHA2_256 5
#define SADB_AALG_SHA2_384 6
#define SADB_AALG_SHA2_512 7
#define SADB_AALG_RIPEMD160HMAC 8
#define SADB_AALG_AES_XCBC_MAC 9
#define SADB_AALG_AES_CMAC 9  // TCP's key-chain number of AES-CMAC
#define SADB_X_AALG_MD5 249
#define SADB_X_AALG_SHA 250
#define SADB_X_AALG_NULL 251
#define SADB_AALG_TCPMD5 252

#define AH_MAXSUMSIZE 64  // the longest digest any row writes

// The key a computation runs with: algorithm number, length in bits and
// bits / 8 bytes at `key`.
struct ah_key {
  uint16_t alg;
  uint16_t bits;
  const uint8_t *key;
};

// One computation: the SA, the key and the working context, which `init`
// allocates and `result` wipes and releases. `init` takes the SA's
// authentication key, unless the caller set `key` beforehand: a key that
// no SA holds (TCP's key-chain keys, longer than an SA's) is lent that way
// and must stay until `result`.
struct ah_digest_state {
  const struct ipsec_sa *sav;
  struct ah_key key;
  void *ctx;
};

struct ah_algorithm {
  int (*sumsiz)(const struct ipsec_sa *);
  int (*mature)(const struct ipsec_sa *);
  int keymin;  // bits
  int keymax;
  const char *name;
  int (*init)(struct ah_digest_state *, const struct ipsec_sa *);
  void (*update)(struct ah_digest_state *, const uint8_t *, size_t);
  void (*result)(struct ah_digest_state *, uint8_t *, size_t);
};

__BEGIN_DECLS
// The SA's authentication key, {0, 0, NULL} when it has none.
struct ah_key ah_sa_key(const struct ipsec_sa *sav);

extern const struct ah_algorithm ah_algorithms[11];

const struct ah_algorithm *ah_algorithm_lookup(int alg);
int ah_sumsiz_1216(const struct ipsec_sa *sav);
int ah_sumsiz_zero(const struct ipsec_sa *sav);
int ah_common_mature(const struct ipsec_sa *sav);
int ah_keyed_md5_mature(const struct ipsec_sa *sav);
int ah_none_mature(const struct ipsec_sa *sav);

#define AH_ROW_OPS(n)                                                           \
  int ah_##n##_init(struct ah_digest_state *st, const struct ipsec_sa *sav); \
  void ah_##n##_loop(struct ah_digest_state *st, const uint8_t *p, size_t len); \
  void ah_##n##_result(struct ah_digest_state *st, uint8_t *out, size_t len);
AH_ROW_OPS(hmac_md5)
AH_ROW_OPS(hmac_sha1)
AH_ROW_OPS(keyed_md5)
AH_ROW_OPS(keyed_sha1)
AH_ROW_OPS(none)
AH_ROW_OPS(hmac_sha2_256)
AH_ROW_OPS(hmac_sha2_384)
AH_ROW_OPS(hmac_sha2_512)
AH_ROW_OPS(hmac_ripemd160)
AH_ROW_OPS(aes_xcbc_mac)
AH_ROW_OPS(aes_cmac)
#undef AH_ROW_OPS

// The chaining values of MD5 or SHA-1 after the key's ipad and opad block,
// each 32-bit word most significant byte first (16 or 20 bytes each);
// other algorithms write nothing.
void ah_get_auth_pads(const struct ah_key *key, uint8_t *inner, uint8_t *outer);
__END_DECLS
