#pragma once
// Key sockets (PF_KEY version 2 with this system's extensions): the
// message header and extension layouts, the parsed message, the key
// socket's control block, its statistics and the message layer.

#include "net/raw_cb.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define PF_KEY_V2 2

// Message types.
#define SADB_RESERVED 0
#define SADB_GETSPI 1
#define SADB_UPDATE 2
#define SADB_ADD 3
#define SADB_DELETE 4
#define SADB_GET 5
#define SADB_ACQUIRE 6
#define SADB_REGISTER 7
#define SADB_EXPIRE 8
#define SADB_FLUSH 9
#define SADB_DUMP 10
#define SADB_X_PROMISC 11
#define SADB_X_PCHANGE 12
#define SADB_X_SPDUPDATE 13
#define SADB_X_SPDADD 14
#define SADB_X_SPDDELETE 15
#define SADB_X_SPDGET 16
#define SADB_X_SPDACQUIRE 17
#define SADB_X_SPDDUMP 18
#define SADB_X_SPDFLUSH 19
#define SADB_X_SPDSETIDX 20
#define SADB_X_SPDEXPIRE 21
#define SADB_X_SPDDELETE2 22
#define SADB_MAX 22

// SA types.
#define SADB_SATYPE_UNSPEC 0
#define SADB_SATYPE_AH 2
#define SADB_SATYPE_ESP 3
#define SADB_X_SATYPE_IPCOMP 9
#define SADB_X_SATYPE_TCPSIGNATURE 11

// Extension types.
#define SADB_EXT_RESERVED 0
#define SADB_EXT_SA 1
#define SADB_EXT_LIFETIME_CURRENT 2
#define SADB_EXT_LIFETIME_HARD 3
#define SADB_EXT_LIFETIME_SOFT 4
#define SADB_EXT_ADDRESS_SRC 5
#define SADB_EXT_ADDRESS_DST 6
#define SADB_EXT_ADDRESS_PROXY 7
#define SADB_EXT_KEY_AUTH 8
#define SADB_EXT_KEY_ENCRYPT 9
#define SADB_EXT_IDENTITY_SRC 10
#define SADB_EXT_IDENTITY_DST 11
#define SADB_EXT_SENSITIVITY 12
#define SADB_EXT_PROPOSAL 13
#define SADB_EXT_SUPPORTED_AUTH 14
#define SADB_EXT_SUPPORTED_ENCRYPT 15
#define SADB_EXT_SPIRANGE 16
#define SADB_X_EXT_KMPRIVATE 17
#define SADB_X_EXT_POLICY 18
#define SADB_X_EXT_SA2 19
#define SADB_EXT_MAX 19

#define SADB_IDENTTYPE_ADDR 4

// Message classes (sadb_msg_keytype).
#define SADB_KEYTYPE_ENGINE 1
#define SADB_KEYTYPE_KEYCHAIN 2

#define KEY_MSG_MAX 2048  // longest key-engine message

struct sadb_msg {
  uint8_t sadb_msg_version;
  uint8_t sadb_msg_type;
  uint8_t sadb_msg_errno;
  uint8_t sadb_msg_satype;
  uint16_t sadb_msg_len;  // 8-byte units
  uint16_t sadb_msg_reserved;
  uint32_t sadb_msg_seq;
  uint32_t sadb_msg_pid;
  uint32_t sadb_msg_keytype;
  uint32_t sadb_msg_keykind;
};
static_assert(sizeof(struct sadb_msg) == 24);

struct sadb_ext {
  uint16_t sadb_ext_len;  // 8-byte units
  uint16_t sadb_ext_type;
};

struct sadb_address {
  uint16_t sadb_address_len;
  uint16_t sadb_address_exttype;
  uint8_t sadb_address_proto;
  uint8_t sadb_address_prefixlen;
  uint16_t sadb_address_reserved;
};

struct sadb_ident {
  uint16_t sadb_ident_len;
  uint16_t sadb_ident_exttype;
  uint16_t sadb_ident_type;
  uint16_t sadb_ident_reserved;
  uint64_t sadb_ident_id;
};

// A message parsed in place: entry 0 is the header.
struct key_msghdr {
  struct sadb_msg *msg;
  struct sadb_ext *ext[SADB_EXT_MAX + 1];
  int extoff[SADB_EXT_MAX + 1];
  int extlen[SADB_EXT_MAX + 1];
};

struct keycb {
  struct rawcb kp_raw;
  uint32_t kp_promisc;     // 0 or 1
  uint32_t kp_registered;  // SA types registered for
};

struct key_cb {
  uint32_t key_count;  // opened with protocol PF_KEY
  uint32_t any_count;
};

#define KEY_SENDUP_ONE 0
#define KEY_SENDUP_ALL 1
#define KEY_SENDUP_REGISTERED 2

struct pfkeystat {
  uint64_t out_total;
  uint64_t out_bytes;
  uint64_t out_msgtype[256];
  uint64_t out_invlen;
  uint64_t out_invver;
  uint64_t out_invmsgtype;
  uint64_t out_tooshort;
  uint64_t out_nomem;
  uint64_t out_dupext;
  uint64_t out_invexttype;
  uint64_t out_invsatype;
  uint64_t out_invaddr;
  uint64_t in_total;
  uint64_t in_bytes;
  uint64_t in_msgtype[256];
  uint64_t in_msgtarget[3];
  uint64_t in_nomem;
  uint64_t sockerr;
};

extern struct pfkeystat pfkeystat;
extern struct key_cb key_cb;
extern struct pr_usrreqs key_usrreqs;
extern struct domain keydomain;

__BEGIN_DECLS
void key_init(void);
// The key engine's diagnostics: priority 7, written while the IPsec debug
// switch is on and its level lets priority 7 through.
void key_dprintf(const char *fmt, ...) __printflike(1, 2);
void key_timehandler(void *arg);
int key_output(struct mbuf *m, struct socket *so);
int key_parse(struct mbuf *m, struct socket *so);
int key_validate_ext(const struct sadb_ext *ext, int len);
int key_senderror(struct socket *so, struct mbuf *m, int code);
int key_sendup_mbuf(struct socket *so, struct mbuf *m, int target);
int key_satype2proto(uint8_t satype);
int key_register(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
// Removes a socket from every registration list.
void key_freereg(struct socket *so);
uint8_t key_proto2satype(uint16_t proto);

// The SA messages.
int key_getspi(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_update(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_add(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_delete(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_get(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_acquire2(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_flush(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_dump(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
// Pending ACQUIRE records older than their lifetime go, at `now`.
void key_acq_timehandler(int64_t now);
__END_DECLS
