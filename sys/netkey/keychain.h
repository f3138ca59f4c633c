#pragma once
// Key chains: named sets of keys for TCP segment authentication, each key
// with a small id and a start time, maintained by key managers through the
// key-chain messages of key sockets and read by TCP by id and by time.

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define KEYCHAIN_NAME_MAX 41  // significant bytes of a name
#define KEYCHAIN_NAMEBUF 42   // the message's name field
#define KEYCHAIN_KEY_MAX 255  // a key length is one byte

#define KEYCHAIN_STATE_LIVE 0
#define KEYCHAIN_STATE_DEAD 16

#define KEYCHAIN_OP_ADD 1
#define KEYCHAIN_OP_DELETE 2
#define KEYCHAIN_OP_UPDATE 3
#define KEYCHAIN_OP_GET 4
#define KEYCHAIN_OP_FLUSH 6
#define KEYCHAIN_OP_ELEM_ADD 7
#define KEYCHAIN_OP_ELEM_DELETE 8
#define KEYCHAIN_OP_ELEM_GET 9
#define KEYCHAIN_OP_ELEM_FLUSH 10
#define KEYCHAIN_OP_GET_NEXT 11

#define KEYCHAIN_KEYTYPE 2  // the message class in sadb_msg_keytype
#define KEYCHAIN_MSG_VERSION 2

struct itable16;
struct socket;

struct keychain_elem {
  struct patnode node;  // in the chain's time tree
  uint32_t start;       // seconds, big-endian: the time tree's key
  uint16_t id;
  uint8_t keylen;
  uint8_t *key;
};

struct keychain {
  struct patnode node;  // in the name tree
  char name[KEYCHAIN_NAMEBUF];  // zero-padded; its first 41 bytes are the key
  uint32_t tolerance;  // seconds around element start times, for TCP
  uint32_t dumplen;    // bytes the elements take in a reply
  int32_t ref_count;   // SAs naming the chain
  uint8_t state;       // KEYCHAIN_STATE_*
  struct itable16 *ids;  // element id to element
  struct patroot time_tree;
};

// The key-chain message: the key-socket header, then the operation.
struct keychain_msghdr {
  uint8_t sadb_msg_version;
  uint8_t sadb_msg_type;
  uint8_t sadb_msg_errno;
  uint8_t sadb_msg_satype;
  uint16_t sadb_msg_len;  // 8-byte units
  uint8_t sadb_msg_keytype;
  uint8_t sadb_msg_reserved;
  uint32_t sadb_msg_seq;
  uint32_t sadb_msg_pid;
  uint32_t sadb_msg_reserved2[2];
  uint32_t op;
  uint8_t errorid;
  uint8_t state;
  uint16_t entries;
  uint32_t tolerance;
  char keychain[KEYCHAIN_NAMEBUF];
  uint8_t ids[2];  // element delete runs on into the data
};
static_assert(sizeof(struct keychain_msghdr) == 80);

__BEGIN_DECLS
// Digest length in bytes by authentication algorithm.
extern uint32_t key_digestlen[256];

void keychain_init(void);
// Runs one key-chain message of *lenp bytes in the M_SECA buffer *msgp,
// which may be replaced by a larger one for the reply; *lenp becomes the
// reply's byte count. The result is also in sadb_msg_errno.
int keychain_parse(struct keychain_msghdr **msgp, uint32_t *lenp, struct socket *so);

int keychain_add(const char *name, int len, uint32_t tolerance, struct keychain **out);
int keychain_update(const char *name, int len, uint32_t tolerance);
int keychain_delete(const char *name, int len);
int keychain_flush(void);
int keychain_elem_add(struct keychain_msghdr *msg, uint32_t len);
int keychain_elem_delete(struct keychain_msghdr *msg, uint32_t len);
int keychain_elem_flush(const char *name, int len);
int keychain_get_entries(const char *name, struct keychain_msghdr **msgp, uint32_t *lenp);
int keychain_get_next_entries(const char *name, struct keychain_msghdr **msgp, uint32_t *lenp);
int keychain_elem_get(struct keychain_msghdr **msgp, uint32_t *lenp);

int keychain_elem_add_single(struct keychain *kc, uint16_t id, uint32_t start, const uint8_t *key, uint8_t keylen,
                             struct keychain_elem **out);
int keychain_elem_delete_single(struct keychain *kc, uint16_t id);
void keychain_delete_kc(struct keychain *kc);
int keychain_elem_flush_kc(struct keychain *kc);
int keychain_dump_node(struct keychain *kc, struct keychain_msghdr **msgp, uint32_t *lenp);

// For the key engine and TCP. Names passed with a length need no NUL.
int keychain_get(const uint8_t *name, int len, struct keychain **out);
struct keychain *keychain_ref(struct keychain *kc);
void keychain_deref(struct keychain *kc);
int keychain_elem_get_byid(const uint8_t *name, int len, uint16_t id, struct keychain_elem **elem,
                           struct keychain **chain);
int keychain_elem_get_bytime(const uint8_t *name, int len, uint32_t now, struct keychain_elem **elem,
                             struct keychain **chain);
struct keychain_elem *keychain_elem_time_next(struct keychain *kc, struct keychain_elem *elem);
__END_DECLS
