#pragma once
// TCP signature SAs put straight into the key engine's store, as an ADD
// from a key manager would leave them: a head for the destination and
// route-table name, and a MATURE SA of SA type 11 whose authentication
// key is a key or the name of a key chain.

#include <cstdint>

#include "netkey/keydb.h"

#define SADB_AKEY_MAX 80

// A key as the cases write it: its length in bits, then its bytes.
struct sadb_akey {
  uint16_t sadb_key_bits;
  uint8_t sadb_key_data[SADB_AKEY_MAX];
};

struct key_sa_tmpl {
  uint8_t kind;  // SADB_KIND_KEYCHAIN, or 0 for a key
  uint8_t alg_auth;
  uint8_t af;  // 2 or 28
  uint8_t proto;
  uint32_t spi;   // the word TCP looks the SA up with
  uint8_t dst[16];
  char rtb_name[SADB_RTBNAME_LEN];
  const struct sadb_akey *key_auth;  // none: no key
};

// The SA made MATURE, with the store's reference, or none when memory
// runs out; a kind-2 SA references its chain when the chain exists.
struct secasvar *key_sa_install(const struct key_sa_tmpl *t);
// Makes it DEAD and drops the store's reference.
void key_sa_remove(struct secasvar *sav);

// A key extension of `bits` bits followed by its bytes, for SA records
// that the cases build themselves.
template <int N>
struct key_ext {
  struct sadb_key k = {(8 + N + 7) / 8, SADB_EXT_KEY_AUTH, 0, 0};
  uint8_t bytes[N] = {};
};
