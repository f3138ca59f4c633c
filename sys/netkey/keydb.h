#pragma once
// The key engine's SA store: SA heads grouped by SA index, SAs in four
// life states with their keys and lifetimes, the SPI chains, and the
// lookups the transports use (TCP's by destination, protocol, SPI and
// route-table name, with counted references). The key chains of
// time-scheduled keys are in netkey/keychain.h.

#include "netkey/key_spd.h"
#include "netkey/keychain.h"
#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

#define SADB_AALG_MD5HMAC 2
#define SADB_AALG_SHA1HMAC 3
#define SADB_AALG_AES_CMAC 9
#define SADB_X_AALG_NULL 251
#define SADB_AALG_TCPMD5 252
#define SADB_EALG_NULL 11
#define SADB_KIND_KEYCHAIN 2  // the SA's authentication key names a key chain

#define SADB_SASTATE_LARVAL 0
#define SADB_SASTATE_MATURE 1
#define SADB_SASTATE_DYING 2
#define SADB_SASTATE_DEAD 3
#define SADB_SASTATE_MAX 3

#define SADB_SAFLAGS_NOREPLAY 0x0001
#define SADB_SAFLAGS_DERIV 0x0020
#define SADB_SAFLAGS_RAWCPI 0x0080

#define SADB_RTBNAME_LEN 128

// A key extension as messages carry it; the key bytes follow.
struct sadb_key {
  uint16_t sadb_key_len;
  uint16_t sadb_key_exttype;
  uint16_t sadb_key_bits;
  uint16_t sadb_key_reserved;
};
static_assert(sizeof(struct sadb_key) == 8);

// The SA extension: the RFC fields, then the route-table name.
struct sadb_sa {
  uint16_t sadb_sa_len;
  uint16_t sadb_sa_exttype;
  uint32_t sadb_sa_spi;  // network order
  uint8_t sadb_sa_replay;
  uint8_t sadb_sa_state;
  uint8_t sadb_sa_auth;
  uint8_t sadb_sa_encrypt;
  uint32_t sadb_sa_flags;
  char sadb_sa_name[SADB_RTBNAME_LEN];
};
static_assert(sizeof(struct sadb_sa) == 144);

struct sadb_x_sa2 {
  uint16_t sadb_x_sa2_len;
  uint16_t sadb_x_sa2_exttype;
  uint8_t sadb_x_sa2_mode;
  uint8_t sadb_x_sa2_reserved1;
  uint16_t sadb_x_sa2_reserved2;
  uint32_t sadb_x_sa2_sequence;
  uint32_t sadb_x_sa2_reqid;
};
static_assert(sizeof(struct sadb_x_sa2) == 16);

struct sadb_spirange {
  uint16_t sadb_spirange_len;
  uint16_t sadb_spirange_exttype;
  uint32_t sadb_spirange_min;
  uint32_t sadb_spirange_max;
  uint32_t sadb_spirange_reserved;
};
static_assert(sizeof(struct sadb_spirange) == 16);

inline const uint8_t *sadb_key_bytes(const struct sadb_key *k) { return reinterpret_cast<const uint8_t *>(k + 1); }

struct secreplay {
  uint64_t count;
  uint32_t wsize;  // bytes of the bitmap
  uint64_t seq;
  uint64_t lastseq;
  uint8_t *bitmap;
  int overflow;
};

struct secasvar;

struct secashead {
  list_entry<struct secashead> link;  // sahtree
  struct secasindex saidx;
  void *identd, *idents;  // never set
  uint8_t state;          // MATURE while live, DEAD once flushed
  list_head<struct secasvar> savtree[SADB_SASTATE_MAX + 1];
};

struct secasvar {
  list_entry<struct secasvar> chain;  // its head's list for its state
  list_entry<struct secasvar> spihash;
  tailq_entry<struct secasvar> all;   // every SA in id order
  int32_t refcnt;
  uint8_t state;
  uint8_t alg_auth;
  uint8_t alg_enc;
  uint8_t keykind;
  uint32_t spi;  // network order
  uint32_t flags;
  struct sadb_key *key_auth;  // a copy of the extension, or none
  struct sadb_key *key_enc;
  uint8_t *iv;
  int ivlen;
  void *sched;
  size_t schedlen;
  struct secreplay *replay;
  int64_t created;
  struct sadb_lifetime *lft_c, *lft_h, *lft_s;
  uint32_t seq;
  uint32_t pid;
  struct secashead *sah;
  uint32_t id;
  char name[SADB_RTBNAME_LEN];
  bool in_spihash;
  struct keychain *kc;  // the chain an ADD of kind 2 referenced, held for the SA
};

// The key-engine tunables (net.key).
extern int key_debug_level;
// net.key.debug is a mask of console traces: with KEYDEBUG_STAMP, KEYDEBUG_REFS
// traces every reference taken or dropped on an SA or a policy and
// KEYDEBUG_LOOKUP the selectors a policy lookup compares.
#define KEYDEBUG_STAMP 0x40
#define KEYDEBUG_REFS 0x01
#define KEYDEBUG_LOOKUP 0x02
#define KEY_TRACED(bit) ((key_debug_level & (KEYDEBUG_STAMP | (bit))) == (KEYDEBUG_STAMP | (bit)))
extern int key_spi_trycnt;
extern uint32_t key_spi_minval;
extern uint32_t key_spi_maxval;
extern int key_larval_lifetime;
extern int ipsec_esp_auth;
extern int ipsec_esp_keymin;
extern int ipsec_ah_keymin;
extern int key_preferred_oldsa;
extern uint32_t keystat_getspi_count;  // running average of SPI tries

__BEGIN_DECLS

// The usable SA of (family, source, destination, protocol, SPI, table
// name), referenced, or none. The source is not compared.
struct secasvar *key_allocsa(int af, const void *src, const void *dst, int proto, uint32_t spi,
                             const char *rtb_name);
struct secasvar *key_dupsav(struct secasvar *sav);
void key_freesav(struct secasvar *sav);
struct secasvar *key_allocsa_policy(const struct secasindex *saidx);
// The SA an IPsec request uses (cached in the request, referenced), or an
// ACQUIRE when none is ready: 0, ENOENT while waiting, or an error.
int key_checkrequest(struct ipsecrequest *isr, const struct secasindex *saidx);
void key_sa_recordxfer(struct secasvar *sav, struct mbuf *m);
void key_sa_stir_iv(struct secasvar *sav);
int key_checktunnelsanity(struct secasvar *sav, unsigned family, void *src, void *dst);

// For the SA messages.
bool key_cmpsaidx(const struct secasindex *a, const struct secasindex *b, int mode);
struct secashead *key_newsah(const struct secasindex *saidx);
struct secashead *key_getsah(const struct secasindex *saidx);
struct secasvar *key_newsav(struct mbuf *m, const struct key_msghdr *mhp, struct secashead *sah, int *errp);
int key_setsaval(struct secasvar *sav, struct mbuf *m, const struct key_msghdr *mhp);
int key_mature(struct secasvar *sav);
struct secasvar *key_getsavbyspi(struct secashead *sah, uint32_t spi);
void key_setspi(struct secasvar *sav, uint32_t spi);
uint32_t key_do_getnewspi(const struct sadb_spirange *range, const struct secasindex *saidx);
void key_sa_chgstate(struct secasvar *sav, uint8_t state);
uint32_t key_random(void);
void key_randomfill(void *p, size_t len);
// One pass of the SA store at `now`, as the key timer runs it.
void key_sad_timehandler(int64_t now);
// The head lists in order, for the messages that walk them.
struct secashead *key_sah_first(void);
struct secashead *key_sah_next(struct secashead *sah);
void key_delsah(struct secashead *sah);
// Drops the database's reference on an SA made DEAD, releasing the key
// chain a kind-2 SA holds first.
void key_sa_kill(struct secasvar *sav);
// The ACQUIRE of an index without SA (policy or none), and the EXPIRE of
// an SA made DYING.
int key_acquire(const struct secasindex *saidx, struct secpolicy *sp);
void key_expire(struct secasvar *sav);
__END_DECLS
