#pragma once
// The kernel's security-association database, filled by the routing
// socket's type-41 messages. SAs are grouped under heads by name (one
// tree for inbound names, one for the rest), numbered by 16-bit indexes
// whose slot stays reserved after a delete until the last interface-state
// client has read it, and found by inbound packets through a hash of
// 4096 chains keyed by the SPI.

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rts_ifstate;
struct if_tunnel;
struct iff;
struct ifl;
struct ifd;

// Key bytes an SA holds: the longest key any algorithm row allows (2048
// bits); a longer key record is refused, as no row allows it.
#define SADB_KEY_MAX 256
#define SADB_ENC_KEY_MAX 24 // longest encryption key taken
#define SADB_IV_MAX 32      // initialisation-vector bytes kept
#define SADB_IV_LEN 8       // bytes of the vector an SA is given
#define SADB_NAME_MAX 32    // name characters; a full name has no NUL
#define SADB_DEV_MAX 61     // device name: 60 bytes and its NUL
#define SADB_ADDR_MAX 16    // IPv4 socket-address slot
#define SADB_ADDR6_MAX 28   // IPv6 socket-address slot
#define SADB_INDEX_MAX 0xFFFF  // indexes run from 1 to SADB_INDEX_MAX - 1
#define SADB_INDEX_NONE 0xFFFF
#define SADB_REP_MAX 64     // replication block bound: one list of five triples
#define SADB_HASH_SIZE 4096
#define SADB_ADDI_SLOTS 5   // replication triples a request may carry

#define SADB_DIR_IN 1
#define SADB_DIR_OUT 2

#define SADB_TYPE_MANUAL 1
#define SADB_TYPE_DYNAMIC 2
#define SADB_TYPE_CHILD 3
#define SADB_TYPE_PRIVATE 4

#define SADB_MODE_TRANSPORT 1
#define SADB_MODE_TUNNEL 2

#define SADB_PROTO_ESP 50
#define SADB_PROTO_AH 51

#define SADB_FLAG_SEQ_WRAP 0x40  // sequence counters may wrap

// Requests (ipsec_sadb_request's op).
#define SADB_OP_ADD 1
#define SADB_OP_CHANGE 2
#define SADB_OP_DELETE 3
#define SADB_OP_GET 4
#define SADB_OP_GETNEXT 5
#define SADB_OP_CLEAR 6

struct ipsec_sa_key {
  uint16_t word;  // algorithm number
  uint16_t bits;  // key length; bits / 8 bytes follow
  uint8_t key[SADB_KEY_MAX];
};

// Anti-replay and sequence state; the window size is sa_replay.
struct sadb_replay {
  uint32_t count;    // packets accepted (in), last sequence number sent (out)
  uint32_t reserved;
  uint32_t lastseq;  // highest sequence number accepted
  uint8_t *bitmap;   // sa_replay bytes, NULL for no window
  uint32_t wraps;
};

struct sadb_head;

// One SA: one SPI under a name.
struct ipsec_sa {
  uint16_t sa_index;
  uint16_t sa_cookie;  // the encryption-services card's name of the SA, SADB_INDEX_NONE without
  uint32_t sa_subunit;
  uint32_t sa_ifl;
  uint32_t sa_value;  // the request's user word, kept and reported as given
  uint8_t sa_af;
  uint8_t sa_ttl;
  uint8_t sa_seqsnap;  // take the outbound starting sequence from the unit
  uint8_t sa_flags;    // SADB_FLAG_*
  uint16_t sa_type;
  uint16_t sa_mode;
  uint16_t sa_dir;
  uint32_t sa_spi;  // network order
  uint32_t sa_aux_spi;
  uint32_t sa_replay;  // window size in bytes, 0 for no replay check
  uint8_t sa_proto;
  uint8_t sa_namelen;  // with the NUL, 0 without a name
  char sa_name[SADB_NAME_MAX + 1];
  uint8_t sa_has_auth, sa_has_enc, sa_has_iv;
  struct ipsec_sa_key sa_auth;
  struct ipsec_sa_key sa_enc;
  uint32_t sa_ivlen;
  uint8_t sa_iv[SADB_IV_MAX];
  uint8_t sa_local[SADB_ADDR_MAX];  // IPv4 source
  uint8_t sa_remote[SADB_ADDR_MAX]; // IPv4 destination
  uint8_t sa_src6[SADB_ADDR6_MAX];
  uint8_t sa_dst6[SADB_ADDR6_MAX];
  uint8_t sa_devlen, sa_bdevlen;  // with the NUL
  char sa_dev[SADB_DEV_MAX];
  char sa_bdev[SADB_DEV_MAX];
  struct sadb_replay sa_rpl;
  uint32_t sa_seqno_snapshot;
  struct iff *sa_iff;  // the tunnel family a tunnel-mode SA is bound to
  struct sadb_head *sa_head;
  struct ipsec_sa *sa_sib_next, *sa_sib_prev;   // the head's children
  struct ipsec_sa *sa_hash_next, *sa_hash_prev; // the SPI chain
  struct rts_ifstate *sa_ifs;
};

// The SAs of one name and direction, oldest first. It exists as long as
// it has a child.
struct sadb_head {
  struct patnode sh_node;
  char sh_name[SADB_NAME_MAX];  // the tree's key, zero-filled
  uint16_t sh_type;
  uint16_t sh_dir;
  struct ipsec_sa *sh_first, *sh_last;
};

// What a type-41 request asks of the database.
struct sadb_request {
  uint16_t index;
  uint32_t ifl, value, subunit;
  uint8_t af, ttl, seqsnap;
  uint16_t type, mode, dir;
  uint8_t proto;
  uint32_t spi, aux_spi, replay;  // SPIs in host order
  const uint8_t *auth, *iv, *enc;     // blocks, NULL when absent
  const uint8_t *local, *remote;      // socket addresses (source, destination), NULL when absent
  const char *dev, *bdev;
  uint32_t devlen, bdevlen;           // without the NUL
  const uint8_t *rep;                 // replication TLVs
  uint32_t replen;
  uint8_t repword;
};

__BEGIN_DECLS
extern int ipsec_debug;
extern int ipsec_debug_level;

// op SADB_OP_*. An index of 0 names the SA by its name and SPI. 0 or an
// errno; *out the SA found (get and get-next).
int ipsec_sadb_request(int op, uint16_t index, uint32_t namelen, const char *name, const struct sadb_request *req,
                       struct ipsec_sa **out);
// The family `af` of the unit a request names by its device and unit
// number, or NULL.
struct iff *ipsec_sadb_dev_family(const char *dev, uint32_t devlen, uint32_t subunit, uint8_t af);
// The inbound SA of an SPI (network order) and protocol, or NULL.
struct ipsec_sa *ipsec_sadb_inbound_lookup(uint32_t spi, uint8_t proto, const void *dst);
struct ipsec_sa *ipsec6_sadb_inbound_lookup(uint32_t spi, uint8_t proto);
// The hash chain of an SPI (network order): its low 12 bits read as a
// little-endian word.
unsigned ipsec_sadb_spi_chain(uint32_t spi);
// The SA of the next used index above `index`, or NULL.
struct ipsec_sa *ipsec_getnext_sadb(uint16_t index);
// The SA of an index, or NULL (free or reserved by a delete).
struct ipsec_sa *ipsec_sadb_lookup_index(uint16_t index);
// The outbound head of a name, or NULL; the name's bytes up to namelen.
struct sadb_head *ipsec_sadb_out_head(const char *name, uint32_t namelen);
// Replication: report and attach, report and detach, report and queue a
// change (flags 1: the tunnel family went away, 2: a channel changed).
void sadb_attach(struct ipsec_sa *sa);
void sadb_detach(struct ipsec_sa *sa);
void sadb_change(struct ipsec_sa *sa, int flags);
void ipsec_sadb_update_backup_ifd_name(struct ipsec_sa *sa);
// The backup device name recorded for a device, or NULL.
const char *ipsec_sadb_backup_ifd_name(const struct ifd *ifd);
void ipsec_sadb_dump_sa_entry(const struct ipsec_sa *sa);
void ipsec_sadb_dump_sa_request(const struct sadb_request *req, const char *label);
// The dump line of an SA or a request (at most 256 bytes with its NUL).
void ipsec_sadb_format(const struct ipsec_sa *sa, const struct sadb_request *req, char *buf, size_t len);
void ipsec_sadb_init(void *);
int ipsec_sadb_modevent(void *mod, int event, void *arg);
// Writes the replication block (at most SADB_REP_MAX bytes: the indexes of
// the SA's encrypt, decrypt, pass-through and bundle next hops and its
// cookie, slots 0-4 of one object-index list) and its list kind; the
// block's length (netinet/if_ipsec_sa.cc).
uint32_t ipsec_sadb_rep_info(const struct ipsec_sa *sa, uint8_t *buf, uint32_t *word);
// The IP tunnel descriptor an IPsec family embeds (its owner is the
// family's unit), or NULL for no family or a family of another kind.
struct if_tunnel *ipsec_get_tunnel_from_iff(struct iff *iff);
// The SA a record belongs to, while it exists.
struct ipsec_sa *ipsec_sa_of_slot(struct rts_ifstate **slot);
// The index table: reserved indexes, and the release of one.
int sadb_iftable_reserved(uint16_t index);
void sadb_iftable_remove(uint16_t index);
// Deletes every SA (tests); indexes with a record stay reserved.
void ipsec_sadb_flush(void);

// The tunnel layer's side of SA changes (op 1 add, 3 delete) and the
// starting sequence number of an outbound SA.
int ipsec_handle_sa_db_op(struct ipsec_sa *sa, int op);
uint32_t ipsec_get_seq_no_snapshot(struct ifl *ifl, uint32_t ifl_index);
__END_DECLS
