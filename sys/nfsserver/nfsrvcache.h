#pragma once
// The server's cache of recent datagram calls: which are still being
// served, and what the calls that must not run twice answered.

#include <cstdint>

#include "nfsserver/nfs_srv.h"
#include "sys/queue.h"

struct mbuf;
struct sockaddr;

// Entry states.
#define RC_UNUSED 0
#define RC_INPROG 1
#define RC_DONE 2

// Entry flags.
#define RC_LOCKED 0x01
#define RC_WANTED 0x02
#define RC_REPSTATUS 0x04
#define RC_REPMBUF 0x08
#define RC_INETADDR 0x20
#define RC_NAM 0x40

// Decisions for the service loop.
#define RC_DROPIT 0
#define RC_REPLY 1
#define RC_DOIT 2

struct nfsrv_cache_entry {
  tailq_entry<nfsrv_cache_entry> rc_lru;
  list_entry<nfsrv_cache_entry> rc_hash;
  uint32_t rc_xid;
  union {
    struct mbuf *rc_reply;
    int rc_status;
  };
  union {
    uint32_t rc_inetaddr;  // network order
    struct sockaddr *rc_nam;
  };
  uint32_t rc_proc;
  uint8_t rc_state;
  uint8_t rc_flag;
};

extern int desirednfsrvcache;
extern int numnfsrvcache;

__BEGIN_DECLS
void nfsrv_initcache(void);
int nfsrv_getcache(struct nfsrv_request *nd, struct mbuf **repp);
void nfsrv_updatecache(struct nfsrv_request *nd, int repvalid, struct mbuf *repmbuf);
void nfsrv_cleancache(void);
int netaddr_match(int family, const void *haddr, const struct sockaddr *nam);
__END_DECLS
