#pragma once
// The security policy database: policies installed by key managers, each
// a traffic selector, a direction and what to do with the traffic.

#include "netkey/key_var.h"
#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

#define IPSEC_DIR_ANY 0
#define IPSEC_DIR_INBOUND 1
#define IPSEC_DIR_OUTBOUND 2

#define IPSEC_POLICY_DISCARD 0
#define IPSEC_POLICY_NONE 1
#define IPSEC_POLICY_IPSEC 2
#define IPSEC_POLICY_ENTRUST 3
#define IPSEC_POLICY_BYPASS 4

#define IPSEC_MODE_TRANSPORT 1
#define IPSEC_MODE_TUNNEL 2

#define IPSEC_LEVEL_DEFAULT 0
#define IPSEC_LEVEL_USE 1
#define IPSEC_LEVEL_REQUIRE 2
#define IPSEC_LEVEL_UNIQUE 3

#define IPSEC_SPSTATE_DEAD 0
#define IPSEC_SPSTATE_ALIVE 1

#define IPSEC_MANUAL_POLICYID_MAX 0x3fff
#define IPSEC_MANUAL_REQID_MAX 0x3fff

#define KEY_SA_STORAGE 128  // bytes of a stored sockaddr

struct secpolicyindex {
  uint8_t src[KEY_SA_STORAGE];
  uint8_t dst[KEY_SA_STORAGE];
  uint8_t prefs;
  uint8_t prefd;
  uint16_t ul_proto;  // 255: any
};

// The SA end points a request asks for.
struct secasindex {
  uint8_t src[KEY_SA_STORAGE];
  uint8_t dst[KEY_SA_STORAGE];
  uint16_t proto;
  uint8_t mode;
  uint32_t reqid;
  char name[128];  // the route table of a TCP SA; empty otherwise
};

struct secpolicy;
struct sockaddr;

struct ipsecrequest {
  struct ipsecrequest *next;
  struct secasindex saidx;
  uint32_t level;
  void *sav;  // the SA cached for the request
  struct secpolicy *sp;
};

struct secpolicy {
  tailq_entry<struct secpolicy> all;  // sptailq
  tailq_entry<struct secpolicy> chain;  // its direction's list
  uint8_t dir;
  uint32_t readonly;
  uint32_t persist;
  uint32_t refcnt;
  struct secpolicyindex *spidx;  // none for the default policies
  uint32_t id;
  uint32_t state;
  uint32_t policy;
  struct ipsecrequest *req;
  int64_t created;
  int64_t lastused;
  int64_t lifetime;
  int64_t validtime;
  bool linked;  // in its direction's list
};

// The policy extension and its requests, as messages carry them.
struct sadb_x_policy {
  uint16_t sadb_x_policy_len;
  uint16_t sadb_x_policy_exttype;
  uint16_t sadb_x_policy_type;
  uint8_t sadb_x_policy_dir;
  uint8_t sadb_x_policy_reserved;
  uint32_t sadb_x_policy_id;
  uint32_t sadb_x_policy_reserved2;
};
static_assert(sizeof(struct sadb_x_policy) == 16);

struct sadb_x_ipsecrequest {
  uint16_t sadb_x_ipsecrequest_len;  // bytes
  uint16_t sadb_x_ipsecrequest_proto;
  uint8_t sadb_x_ipsecrequest_mode;
  uint8_t sadb_x_ipsecrequest_level;
  uint16_t sadb_x_ipsecrequest_reqid;
};

struct sadb_lifetime {
  uint16_t sadb_lifetime_len;
  uint16_t sadb_lifetime_exttype;
  uint32_t sadb_lifetime_allocations;
  uint64_t sadb_lifetime_bytes;
  uint64_t sadb_lifetime_addtime;
  uint64_t sadb_lifetime_usetime;
};
static_assert(sizeof(struct sadb_lifetime) == 32);

extern struct secpolicy *ip4_def_policy;
// net.key.blockacq_count and net.key.blockacq_lifetime.
extern int key_blockacq_count;     // ACQUIREs suppressed per pending entry
extern int key_blockacq_lifetime;  // seconds a pending ACQUIRE lives
extern struct secpolicy *ip6_def_policy;

__BEGIN_DECLS
void key_spd_init(void);
struct secpolicy *key_allocsp(const struct secpolicyindex *spidx, uint8_t dir);
void key_freesp(struct secpolicy *sp);
// The inbound policy an IPsec tunnel packet with these outer and inner
// addresses was received under, referenced, or none.
struct secpolicy *key_gettunnel(const struct sockaddr *osrc, const struct sockaddr *odst,
                                const struct sockaddr *isrc, const struct sockaddr *idst);
// Announces that a policy of IPsec type without requests wants SAs.
int key_spdacquire(struct secpolicy *sp);
struct secpolicy *key_getspbyid(uint32_t id);
// One pass of policy expiry at `now`, as the key timer runs it.
void key_spd_timehandler(int64_t now);
// 0 when equal.
int key_sockaddrcmp(const uint8_t *a, const uint8_t *b, bool ports);
bool key_bbcmp(const uint8_t *a, const uint8_t *b, unsigned bits);
bool key_cmpspidx_exactly(const struct secpolicyindex *a, const struct secpolicyindex *b);
bool key_cmpspidx_withmask(const struct secpolicyindex *policy, const struct secpolicyindex *packet);

int key_spdadd(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_spddelete(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_spddelete2(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_spdget(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_spddump(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
int key_spdflush(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);
__END_DECLS
