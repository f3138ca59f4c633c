// The duplicate-request cache: one entry per recent datagram call, found by
// transaction id, procedure and client address, recycled least recently
// used first. A retransmission of a call still being served is dropped; one
// of a finished call that must not run twice gets the saved answer; any
// other is performed again.

#include "nfsserver/nfsrvcache.h"


#include "netinet/in.h"
#include "netinet6/in6.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Keeps answers for recent datagram calls so that a retransmission does not repeat harmful work.
// nfsrv_getcache runs before a call is served and decides whether to perform it, drop it or answer
// it from the cache; nfsrv_updatecache runs after it and records the outcome. Both need nfsd_mtx,
// but some steps drop it to allocate or copy, so an entry in use also carries RC_LOCKED, and
// whoever finds it locked sleeps and searches again. nfsrv_initcache must have run before either
// of them.
int desirednfsrvcache = 2048;
int numnfsrvcache;

namespace {

using lru_list = tailq<nfsrv_cache_entry, &nfsrv_cache_entry::rc_lru>;
using hash_chain = list<nfsrv_cache_entry, &nfsrv_cache_entry::rc_hash>;

// Ordered from coldest to most recently used: hits and new entries go to the tail, and recycling
// takes the head.
lru_list nfsrvlruhead;
list_head<nfsrv_cache_entry> *nfsrvhashtbl;
u_long nfsrvhash;

// Procedures whose second run could do harm.
constexpr bool nonidempotent[NFS_NPROCS] = {
    false, false, true,  false, false, false, false, true,  true,  true,  true,  true,
    true,  true,  true,  true,  false, false, false, false, false, false, false,
};

// Version 2 procedures whose reply is the status alone.
constexpr bool nfsv2_repstat[18] = {
    false, false, false, false, false, false, false, false, false,
    false, true,  true,  true,  true,  false, true,  false, false,
};

// Version 3 procedures back to version 2; 3 (the old ROOT) stands for
// procedures without a counterpart.
constexpr int nfsrvv2_procid[NFS_NPROCS] = {0,  1,  2,  4,  3,  5, 6, 8, 9, 14, 13, 9,
                                            10, 15, 11, 12, 16, 3, 17, 3, 3, 3, 3};

// Adds the top byte of the transaction id to the low bits, so ids differing only there still
// spread. With 2048 buckets the mask is 0x7ff, and id 0x12000034 gives 0x12000046, bucket 0x46.
hash_chain &chain_of(uint32_t xid) { return hash_chain::of(nfsrvhashtbl[(xid + (xid >> 24)) & nfsrvhash]); }

// The client's port is not compared, only its address. IPv4 entries hold the bare address in
// rc_inetaddr; other families hold a whole sockaddr, marked by RC_NAM.
bool matches(const nfsrv_cache_entry *rp, const nfsrv_request *nd) {
  if (rp->rc_xid != nd->nd_retxid || rp->rc_proc != nd->nd_procnum) return false;
  if (rp->rc_flag & RC_NAM) return netaddr_match(rp->rc_nam->sa_family, rp->rc_nam, nd->nd_nam) != 0;
  return netaddr_match(AF_INET, &rp->rc_inetaddr, nd->nd_nam) != 0;
}

// The caller must have seen the entry unlocked without dropping nfsd_mtx since.
void lock_entry(nfsrv_cache_entry *rp) { rp->rc_flag |= RC_LOCKED; }

void unlock_entry(nfsrv_cache_entry *rp) {
  rp->rc_flag &= ~RC_LOCKED;
  if (rp->rc_flag & RC_WANTED) {
    rp->rc_flag &= ~RC_WANTED;
    wakeup(rp);
  }
}

// Waits while the entry is locked; true when the caller must search again.
bool wait_unlocked(nfsrv_cache_entry *rp) {
  if ((rp->rc_flag & RC_LOCKED) == 0) return false;
  // RC_WANTED makes unlock_entry issue the wakeup; without it this sleep, which has no timeout,
  // would not end. msleep releases nfsd_mtx meanwhile, so the entry may have been recycled for
  // another call by the time it returns.
  rp->rc_flag |= RC_WANTED;
  msleep(rp, &nfsd_mtx, PZERO - 1, "nfsrc", 0);
  return true;
}

nfsrv_cache_entry *find(const nfsrv_request *nd) {
  for (;;) {
    nfsrv_cache_entry *rp = chain_of(nd->nd_retxid).first();
    for (; rp != nullptr; rp = hash_chain::next(rp)) {
      if (matches(rp, nd)) break;
    }
    // After a sleep rp must not be trusted, so the search restarts from the head of the chain.
    if (rp == nullptr || !wait_unlocked(rp)) return rp;
  }
}

// Leaves the flags as they are; the caller must clear them or free the entry, or the same memory
// would be released twice.
void release_contents(nfsrv_cache_entry *rp) {
  if (rp->rc_flag & RC_REPMBUF) m_freem(rp->rc_reply);
  if (rp->rc_flag & RC_NAM) free(rp->rc_nam, M_SONAME);
}

struct mbuf *copy_chain(struct mbuf *m) {
  // An M_WAITOK allocation may sleep, which is not allowed with a mutex held. When the chain
  // belongs to an entry, RC_LOCKED keeps it from being freed meanwhile.
  mtx_unlock(&nfsd_mtx);
  struct mbuf *copy = m_copym(m, 0, M_COPYALL, M_WAITOK);
  mtx_lock(&nfsd_mtx);
  return copy;
}

}  // namespace

int netaddr_match(int family, const void *haddr, const struct sockaddr *nam) {
  switch (family) {
    case AF_INET: {
      if (nam->sa_family != AF_INET) return 0;
      auto *sin = reinterpret_cast<const struct sockaddr_in *>(nam);
      uint32_t a;
      // Copied bytewise, so haddr needs no alignment; both sides stay in network byte order.
      memcpy(&a, haddr, sizeof a);
      return sin->sin_addr.s_addr == a ? 1 : 0;
    }
    case AF_INET6: {
      if (nam->sa_family != AF_INET6) return 0;
      auto *cached = static_cast<const struct sockaddr_in6 *>(haddr);
      auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(nam);
      return memcmp(&cached->sin6_addr, &sin6->sin6_addr, sizeof sin6->sin6_addr) == 0 ? 1 : 0;
    }
    default:
      return 0;
  }
}

void nfsrv_initcache(void) {
  nfsrvhashtbl = static_cast<list_head<nfsrv_cache_entry> *>(hashinit(desirednfsrvcache, M_NFSD, &nfsrvhash));
  nfsrvlruhead.init();
}

int nfsrv_getcache(struct nfsrv_request *nd, struct mbuf **repp) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  // Stream requests have no nd_nam2 and bypass the cache.
  if (nd->nd_nam2 == nullptr) return RC_DOIT;
  if (nfsrv_cache_entry *rp = find(nd); rp != nullptr) {
    lock_entry(rp);
    if (nfsrvlruhead.next(rp) != nullptr) {
      nfsrvlruhead.remove(rp);
      nfsrvlruhead.insert_tail(rp);
    }
    // A hashed entry has been through the miss path, which sets RC_INPROG before linking it.
    if (rp->rc_state == RC_UNUSED) panic("nfsrv cache");
    int ret;
    if (rp->rc_state == RC_INPROG) {
      nfsrvstats.srvcache_inproghits++;
      ret = RC_DROPIT;
    } else if (rp->rc_flag & RC_REPSTATUS) {
      nfsrvstats.srvcache_nonidemdonehits++;
      struct mbuf *mb;
      uint8_t *bpos;
      *repp = nfs_rephead(0, nd, rp->rc_status, &mb, &bpos);
      ret = RC_REPLY;
    } else if (rp->rc_flag & RC_REPMBUF) {
      nfsrvstats.srvcache_nonidemdonehits++;
      *repp = copy_chain(rp->rc_reply);
      ret = RC_REPLY;
    } else {
      nfsrvstats.srvcache_idemdonehits++;
      // The finished call is harmless to repeat or left no saved answer. Marking it in progress
      // again drops further retransmissions until nfsrv_updatecache runs.
      rp->rc_state = RC_INPROG;
      ret = RC_DOIT;
    }
    unlock_entry(rp);
    return ret;
  }

  nfsrvstats.srvcache_misses++;
  nfsrv_cache_entry *rp;
  if (numnfsrvcache < desirednfsrvcache) {
    mtx_unlock(&nfsd_mtx);
    rp = static_cast<nfsrv_cache_entry *>(malloc(sizeof *rp, M_NFSD, M_WAITOK | M_ZERO));
    mtx_lock(&nfsd_mtx);
    numnfsrvcache++;
    // Locked before it becomes visible on the LRU list, because nfsd_mtx may be dropped again
    // below.
    rp->rc_flag = RC_LOCKED;
  } else {
    for (;;) {
      // The head is read anew after each sleep, since the list may have changed.
      rp = nfsrvlruhead.first();
      if (!wait_unlocked(rp)) break;
    }
    lock_entry(rp);
    hash_chain::remove(rp);
    nfsrvlruhead.remove(rp);
    release_contents(rp);
    // Only the lock bits survive. A stale RC_REPMBUF or RC_NAM would make a later release free the
    // old contents again.
    rp->rc_flag &= RC_LOCKED | RC_WANTED;
  }
  nfsrvlruhead.insert_tail(rp);
  rp->rc_state = RC_INPROG;
  rp->rc_xid = nd->nd_retxid;
  if (nd->nd_nam->sa_family == AF_INET) {
    rp->rc_flag |= RC_INETADDR;
    rp->rc_inetaddr = reinterpret_cast<const struct sockaddr_in *>(nd->nd_nam)->sin_addr.s_addr;
  } else {
    rp->rc_flag |= RC_NAM;
    mtx_unlock(&nfsd_mtx);
    struct sockaddr *copy = sodupsockaddr(nd->nd_nam, M_WAITOK);
    mtx_lock(&nfsd_mtx);
    rp->rc_nam = copy;
  }
  rp->rc_proc = nd->nd_procnum;
  // Hashed last, once the key is complete: find never compares a half-filled entry while the
  // address copy has the mutex dropped.
  chain_of(nd->nd_retxid).insert_head(rp);
  unlock_entry(rp);
  return RC_DOIT;
}

void nfsrv_updatecache(struct nfsrv_request *nd, int repvalid, struct mbuf *repmbuf) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  if (nd->nd_nam2 == nullptr) return;
  nfsrv_cache_entry *rp = find(nd);
  // The entry may have been recycled while the call was being served; then nothing is recorded.
  if (rp == nullptr) return;
  lock_entry(rp);
  if (rp->rc_state == RC_DONE && (rp->rc_flag & RC_REPMBUF) != 0) {
    // The call completed twice: the later answer stands.
    m_freem(rp->rc_reply);
    rp->rc_flag &= ~RC_REPMBUF;
  }
  rp->rc_state = RC_DONE;
  if (repvalid && nonidempotent[nd->nd_procnum]) {
    // nd_procnum is a version 3 number, so it is mapped back first. Procedure 12 maps to 10, whose
    // reply is the status alone, so the status is enough; procedure 7 maps to 8, which needs the
    // whole reply copied.
    if ((nd->nd_flag & ND_NFSV3) == 0 && nfsv2_repstat[nfsrvv2_procid[nd->nd_procnum]]) {
      rp->rc_status = nd->nd_repstat;
      rp->rc_flag |= RC_REPSTATUS;
    } else {
      rp->rc_reply = copy_chain(repmbuf);
      rp->rc_flag |= RC_REPMBUF;
    }
  }
  unlock_entry(rp);
}

// Frees entries without looking at RC_LOCKED, so no thread may still be using the cache.
void nfsrv_cleancache(void) {
  nfsrvlruhead.foreach_safe([](nfsrv_cache_entry *rp) {
    hash_chain::remove(rp);
    nfsrvlruhead.remove(rp);
    release_contents(rp);
    free(rp, M_NFSD);
  });
  numnfsrvcache = 0;
}
