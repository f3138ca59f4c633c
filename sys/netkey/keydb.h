#pragma once
// Security associations and key chains as the transports use them: the
// SA lookup by destination, protocol, SPI and route-table name with its
// references and the MAC lengths by algorithm; the key chains of
// time-scheduled keys are in netkey/keychain.h.

#include "netkey/keychain.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define SADB_AALG_SHA1HMAC 3
#define SADB_AALG_AES_CMAC 9
#define SADB_AALG_TCPMD5 252
#define SADB_KIND_KEYCHAIN 2  // the SA names a key chain
#define SADB_SASTATE_MATURE 1
#define SADB_SASTATE_DYING 2
#define SADB_RTBNAME_LEN 128
#define SADB_AKEY_MAX 80

// An authentication key: its length in bits, then its bytes.
struct sadb_akey {
  uint16_t sadb_key_bits;
  uint8_t sadb_key_data[SADB_AKEY_MAX];
};

struct secasvar {
  uint32_t refcnt;
  uint8_t state;     // SADB_SASTATE_*
  uint8_t alg_auth;  // authentication algorithm number
  uint8_t kind;      // SADB_KIND_KEYCHAIN, or an MD5 SA
  uint8_t af;        // 2 or 28
  uint8_t proto;
  uint32_t spi;      // the value compared, host order
  uint8_t dst[16];   // IPv4 in the first four bytes
  struct sadb_akey *key_auth;  // none: no key
  char rtb_name[SADB_RTBNAME_LEN];
  struct sadb_akey key_store;
};

__BEGIN_DECLS

// The SA of (family, source, destination, protocol, SPI, table name),
// referenced, or none. The source is not compared.
struct secasvar *key_allocsa(int af, const void *src, const void *dst, int proto, uint32_t spi,
                             const char *rtb_name);
struct secasvar *key_dupsav(struct secasvar *sav);
void key_freesav(struct secasvar *sav);


// Filling the database (until key sockets fill it). The SA given is
// copied; the database holds one reference on the copy until it is
// removed.
struct secasvar *key_sa_install(const struct secasvar *tmpl);
void key_sa_remove(struct secasvar *sav);
__END_DECLS
