// The server's duplicate-request cache: what a retransmission gets for each
// kind of call and outcome, which addresses share an entry, recycling at the
// size limit, and calls on connections never cached.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "mbuf_support.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "nfsserver/nfsrvcache.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

using namespace mbt;
using bytes_t = std::vector<uint8_t>;

// The host and port go in exactly as given, with no byte-order conversion. The tests need only
// addresses that are equal or differ, so 0x0a000002 and 700 are never read as a real peer.
sockaddr_in inet(uint32_t host, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_len = sizeof sin;
  sin.sin_family = AF_INET;
  sin.sin_port = port;
  sin.sin_addr.s_addr = host;
  return sin;
}

// Two addresses built here differ at most in the last of their sixteen bytes and in the port, so a
// comparison that stopped early would take different hosts for one.
sockaddr_in6 inet6(uint8_t last, uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_len = sizeof s;
  s.sin6_family = AF_INET6;
  s.sin6_port = port;
  s.sin6_addr.s6_addr[0] = 0xfe;
  s.sin6_addr.s6_addr[15] = last;
  return s;
}

// The test bodies run with nfsd_mtx held: SetUp takes it and TearDown releases it, which also
// happens when a fatal assertion leaves a body early. TearDown then compares the allocation counts
// with those from before the body, so an entry or a copied address left behind fails the test that
// lost it.
class nfsrv_cache : public MbufTest {
 protected:
  void SetUp() override {
    MbufTest::SetUp();
    if (!mtx_initialized(&nfsd_mtx)) mtx_init(&nfsd_mtx, "nfsd_mtx", nullptr, MTX_DEF);
    static bool started;
    // The flag is static because the cache outlives a single test in this process; a second
    // initialisation would start over on tables already in use.
    if (!started) nfsrv_initcache();
    started = true;
    // Counted after the one-time initialisation, so that whatever it allocates is not charged to
    // the first test.
    entries0_ = kmem::blocks(M_NFSD);
    mtx_lock(&nfsd_mtx);
  }
  void TearDown() override {
    // The entries must go before the counts are compared, and while the mutex is still held;
    // otherwise ordinary leftovers of a test would look like a leak.
    nfsrv_cleancache();
    mtx_unlock(&nfsd_mtx);
    EXPECT_EQ(kmem::blocks(M_NFSD), entries0_);
    EXPECT_EQ(kmem::blocks(M_SONAME), sonames0_);
    MbufTest::TearDown();
  }

  // A parsed call from `from` (nullptr: a connection).
  nfsrv_request req(uint32_t xid, uint32_t proc, bool v3, sockaddr *from) {
    nfsrv_request nd{};
    nd.nd_retxid = xid;
    nd.nd_procnum = proc;
    nd.nd_flag = v3 ? ND_NFSV3 : 0;
    nd.nd_nam = nd.nd_nam2 = from;
    return nd;
  }
  // Serves the call: a reply of the status word and a marker word.
  mbuf *reply_for(nfsrv_request &nd, int status) {
    mbuf *mb;
    uint8_t *bpos;
    // The 8 bytes asked for are the status word and the marker. The marker is what tells a reply
    // saved whole from one rebuilt out of the status alone.
    mbuf *m = nfs_rephead(8, &nd, status, &mb, &bpos);
    m_append(m, 4, "attr");
    return m;
  }
  int64_t entries0_ = 0, sonames0_ = kmem::blocks(M_SONAME);
};

TEST_F(nfsrv_cache, RetransmissionsByKindAndOutcome) {
  struct retx_case {
    const char *name;
    uint32_t proc;
    bool v3;
    int status;
    bool valid;    // the procedure's reply was sent
    int decision;  // what the retransmission gets
    bool saved;    // the reply comes from the cache whole
  };
  const retx_case cases[] = {
      {"v2 REMOVE: the saved status alone", NFSPROC_REMOVE, false, ENOENT, true, RC_REPLY, false},
      {"v3 REMOVE: the saved reply", NFSPROC_REMOVE, true, ENOENT, true, RC_REPLY, true},
      {"v2 SETATTR: the saved reply", NFSPROC_SETATTR, false, 0, true, RC_REPLY, true},
      {"v2 RENAME: the saved status", NFSPROC_RENAME, false, 0, true, RC_REPLY, false},
      {"GETATTR is performed again", NFSPROC_GETATTR, true, 0, true, RC_DOIT, false},
      {"READ is performed again", NFSPROC_READ, false, 0, true, RC_DOIT, false},
      {"a failed REMOVE is performed again", NFSPROC_REMOVE, true, 0, false, RC_DOIT, false},
  };
  sockaddr_in client = inet(0x0a000002, 700);
  uint32_t xid = 100;
  for (const retx_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new xid for each case keeps it from matching the entry that the case before left in the
    // cache.
    ++xid;
    nfsrv_request nd = req(xid, c.proc, c.v3, reinterpret_cast<sockaddr *>(&client));
    mbuf *rep = nullptr;
    ASSERT_EQ(nfsrv_getcache(&nd, &rep), RC_DOIT);
    // While the first copy is served a retransmission is dropped.
    nfsrv_request again = req(xid, c.proc, c.v3, reinterpret_cast<sockaddr *>(&client));
    EXPECT_EQ(nfsrv_getcache(&again, &rep), RC_DROPIT);
    mbuf *sent = reply_for(nd, c.status);
    // The bytes are copied now because the chain is freed before the retransmission is answered,
    // and the cache's answer is compared with them afterwards.
    bytes_t sent_bytes = bytes(sent);
    nfsrv_updatecache(&nd, c.valid, sent);
    m_freem(sent);

    // An unchanged counter shows that the update ended the in-progress state; without this check
    // only the decision would be tested.
    int inprog = nfsrvstats.srvcache_inproghits;
    EXPECT_EQ(nfsrv_getcache(&again, &rep), c.decision);
    EXPECT_EQ(nfsrvstats.srvcache_inproghits, inprog);
    if (c.decision == RC_REPLY) {
      bytes_t got = bytes(rep);
      if (c.saved) {
        EXPECT_EQ(got, sent_bytes);
      } else {
        // xid, reply, accepted, null verifier, success, status.
        bytes_t want(sent_bytes.begin(), sent_bytes.begin() + 28);
        EXPECT_EQ(got, want);
      }
      // A reply handed out by the cache belongs to the caller, which frees it here as it freed the
      // one it sent.
      m_freem(rep);
    } else if (c.decision == RC_DOIT) {
      // Performed again, it is in progress once more.
      EXPECT_EQ(nfsrv_getcache(&again, &rep), RC_DROPIT);
    }
  }
}

TEST_F(nfsrv_cache, WhichCallsShareAnEntry) {
  sockaddr_in a = inet(0x0a000002, 700), a_other_port = inet(0x0a000002, 900), b = inet(0x0a000003, 700);
  sockaddr_in6 v6 = inet6(1, 700), v6_other_port = inet6(1, 800), v6_other = inet6(2, 700);
  struct share_case {
    const char *name;
    sockaddr *first, *second;
    uint32_t xid2, proc2;
    bool shared;
  };
  auto sa = [](auto *p) { return reinterpret_cast<sockaddr *>(p); };
  const share_case cases[] = {
      {"same host, other port", sa(&a), sa(&a_other_port), 1, NFSPROC_GETATTR, true},
      {"other host", sa(&a), sa(&b), 1, NFSPROC_GETATTR, false},
      {"other xid", sa(&a), sa(&a), 2, NFSPROC_GETATTR, false},
      {"other procedure", sa(&a), sa(&a), 1, NFSPROC_LOOKUP, false},
      {"IPv6, other port", sa(&v6), sa(&v6_other_port), 1, NFSPROC_GETATTR, true},
      {"IPv6, other host", sa(&v6), sa(&v6_other), 1, NFSPROC_GETATTR, false},
      {"IPv4 then IPv6", sa(&a), sa(&v6), 1, NFSPROC_GETATTR, false},
  };
  for (const share_case &c : cases) {
    SCOPED_TRACE(c.name);
    mbuf *rep = nullptr;
    nfsrv_request one = req(1, NFSPROC_GETATTR, true, c.first);
    ASSERT_EQ(nfsrv_getcache(&one, &rep), RC_DOIT);
    nfsrv_request two = req(c.xid2, c.proc2, true, c.second);
    // The first call is never completed, so its entry stays in progress: a second call that finds
    // it is dropped, and one that gets an entry of its own is performed.
    EXPECT_EQ(nfsrv_getcache(&two, &rep), c.shared ? RC_DROPIT : RC_DOIT);
    // The cases reuse xid 1 and the same addresses, so an entry left over would make the next
    // case's first call a retransmission.
    nfsrv_cleancache();
  }
}

TEST_F(nfsrv_cache, ConnectionsAreNeverCached) {
  mbuf *rep = nullptr;
  nfsrv_request nd = req(7, NFSPROC_REMOVE, true, nullptr);
  int misses = nfsrvstats.srvcache_misses;
  EXPECT_EQ(nfsrv_getcache(&nd, &rep), RC_DOIT);
  EXPECT_EQ(nfsrv_getcache(&nd, &rep), RC_DOIT);
  // The same v3 REMOVE from a datagram peer would now be answered from the cache; with no address
  // the update stores nothing and the call is performed once more.
  nfsrv_updatecache(&nd, 1, nullptr);
  EXPECT_EQ(nfsrv_getcache(&nd, &rep), RC_DOIT);
  EXPECT_EQ(numnfsrvcache, 0);
  EXPECT_EQ(nfsrvstats.srvcache_misses, misses);
}

TEST_F(nfsrv_cache, FullCacheRecyclesTheLeastRecentlyUsed) {
  sockaddr_in client = inet(0x0a000002, 700);
  auto *from = reinterpret_cast<sockaddr *>(&client);
  mbuf *rep = nullptr;
  // None of these calls is completed, so a later hit on one of them is dropped. The loop leaves
  // the entries in the order 1, 2, ... 2048, oldest first.
  for (uint32_t xid = 1; xid <= 2048; xid++) {
    nfsrv_request nd = req(xid, NFSPROC_GETATTR, true, from);
    ASSERT_EQ(nfsrv_getcache(&nd, &rep), RC_DOIT);
  }
  EXPECT_EQ(numnfsrvcache, 2048);
  // A hit moves call 1 to the recent end; call 2 is now the oldest.
  nfsrv_request first = req(1, NFSPROC_GETATTR, true, from);
  EXPECT_EQ(nfsrv_getcache(&first, &rep), RC_DROPIT);
  nfsrv_request newer = req(5000, NFSPROC_GETATTR, true, from);
  EXPECT_EQ(nfsrv_getcache(&newer, &rep), RC_DOIT);
  EXPECT_EQ(numnfsrvcache, 2048);
  EXPECT_EQ(nfsrv_getcache(&first, &rep), RC_DROPIT);
  // Call 2's entry went to call 5000: its retransmission is a new call.
  int misses = nfsrvstats.srvcache_misses;
  nfsrv_request second = req(2, NFSPROC_GETATTR, true, from);
  EXPECT_EQ(nfsrv_getcache(&second, &rep), RC_DOIT);
  // The miss counter tells a new entry from a hit on a finished GETATTR, which would give RC_DOIT
  // as well.
  EXPECT_EQ(nfsrvstats.srvcache_misses, misses + 1);
}

}  // namespace
