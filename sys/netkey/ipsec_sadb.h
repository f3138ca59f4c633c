#pragma once
// The security-association database as the routing socket's type-41
// messages reach it: requests by index or name, and the index table in
// which an index stays reserved after its SA is released until the last
// interface-state client has read the delete.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rts_ifstate;

#define SADB_KEY_MAX 64    // key bytes kept
#define SADB_IV_MAX 32     // initialisation-vector bytes kept
#define SADB_NAME_MAX 32   // name with its NUL
#define SADB_DEV_MAX 16    // device name with its NUL
#define SADB_ADDR_MAX 16   // socket-address bytes kept
#define SADB_INDEX_MAX 1024
#define SADB_INDEX_NONE 0xFFFF
#define SADB_REP_MAX 16    // replication block bound

#define SADB_DIR_IN 1
#define SADB_DIR_OUT 2

struct sadb_key {
  uint16_t word;  // kept as given
  uint16_t bits;
  uint8_t key[SADB_KEY_MAX];
};

struct ipsec_sa {
  uint16_t sa_index;
  uint16_t sa_cookie;  // the encryption-services card's name of the SA, SADB_INDEX_NONE without
  uint32_t sa_subunit;
  uint32_t sa_ifl;
  uint32_t sa_value;  // further value of the entry, kept as given
  uint8_t sa_af;
  uint8_t sa_ttl;
  uint8_t sa_seqsnap;
  uint16_t sa_type;
  uint16_t sa_mode;
  uint16_t sa_dir;
  uint32_t sa_spi;  // network order
  uint32_t sa_aux_spi;
  uint32_t sa_replay;
  uint8_t sa_proto;
  uint8_t sa_namelen;  // with the NUL, 0 without a name
  char sa_name[SADB_NAME_MAX];
  uint8_t sa_has_auth, sa_has_enc, sa_has_iv;
  struct sadb_key sa_auth;
  struct sadb_key sa_enc;
  uint32_t sa_ivlen;
  uint8_t sa_iv[SADB_IV_MAX];
  uint8_t sa_local[SADB_ADDR_MAX];
  uint8_t sa_remote[SADB_ADDR_MAX];
  uint8_t sa_devlen, sa_bdevlen;  // with the NUL
  char sa_dev[SADB_DEV_MAX];
  char sa_bdev[SADB_DEV_MAX];
  struct rts_ifstate *sa_ifs;
};

// What a type-41 request asks of the database.
struct sadb_request {
  uint16_t index;
  uint32_t ifl, value, subunit;
  uint8_t af, ttl, seqsnap;
  uint16_t type, mode, dir;
  uint8_t proto;
  uint32_t spi, aux_spi, replay;
  const uint8_t *auth, *iv, *enc;     // blocks, NULL when absent
  const uint8_t *local, *remote;      // socket addresses, NULL when absent
  const char *dev, *bdev;
  uint32_t devlen, bdevlen;           // without the NUL
  const uint8_t *rep;
  uint32_t replen;
  uint8_t repword;
};

__BEGIN_DECLS
// op 1 add, 2 change, 3 delete, 4 get, 5 get-next (the next index above
// `index`). An index of 0 names the SA by its name. 0 or an errno; *out
// the SA for get and get-next.
int ipsec_sadb_request(int op, uint16_t index, uint32_t namelen, const char *name, const struct sadb_request *req,
                       struct ipsec_sa **out);
// Writes the replication block (at most SADB_REP_MAX bytes) and the word
// that goes with it; the block's length.
uint32_t ipsec_sadb_rep_info(const struct ipsec_sa *sa, uint8_t *buf, uint32_t *word);
// The IPsec tunnel over a family (its logical unit's record), or NULL.
struct rts_ifstate *ipsec_get_tunnel_from_iff(void *iff);
// The SA a record belongs to, while it exists.
struct ipsec_sa *ipsec_sa_of_slot(struct rts_ifstate **slot);
// The index table: reserved indexes, and the release of one.
int sadb_iftable_reserved(uint16_t index);
void sadb_iftable_remove(uint16_t index);
void ipsec_sadb_flush(void);
__END_DECLS
