// The server's RPC intake over chains cut as a socket hands them up: the
// record-marked stream into records (marks, fragments, bounds), the call
// header and credential checks, and the reply header for every outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kernel_names.h"
#include "mbuf_support.h"
#include "nfsserver/nfs_srv.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

using namespace mbt;
using bytes_t = std::vector<uint8_t>;

// Appends the word most significant byte first, the XDR order that be32 reads back: 0x5eed goes
// out as 00 00 5e ed.
void put_be32(bytes_t &v, uint32_t w) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(w >> s));
}
uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

bytes_t words(std::initializer_list<uint32_t> ws) {
  bytes_t v;
  for (uint32_t w : ws) put_be32(v, w);
  return v;
}

// A chain of the given segment lengths over `data`, cut short where the
// data ends; the rest, if any, in clusters.
mbuf *chain_of(const std::vector<int> &lens, const bytes_t &data) {
  std::vector<seg> segs;
  int left = static_cast<int>(data.size());
  for (int l : lens) {
    // Stopping here keeps a zero-length segment out of the chain when the data is shorter than the
    // list of lengths.
    if (left == 0) break;
    // A segment never exceeds one cluster or the bytes left. With lengths {3, 700} over 44 bytes
    // the segments come out as 3 and 41.
    l = std::min({l, left, MCLSIZE});
    segs.push_back({l > 200 ? CLUSTER : PLAIN, l});
    left -= l;
  }
  for (; left > 0; left -= std::min(left, MCLSIZE)) segs.push_back({CLUSTER, std::min(left, MCLSIZE)});
  return build(segs, data);
}

class nfsrv_intake : public MbufTest {
 protected:
  // Value-initialised, so the chain pointers start null and the byte counts at zero, which feed()
  // relies on for the first receive.
  nfsrv_socket slp_{};
  void SetUp() override {
    MbufTest::SetUp();
    slp_.ns_flag = SLP_VALID;
    slp_.ns_rec.init();
    // No start-up runs here to set up the server's lock.
    if (!mtx_initialized(&nfsd_mtx)) mtx_init(&nfsd_mtx, "nfsd_mtx", nullptr, MTX_DEF);
    // Nor the pool the calls' credentials take their lock from.
    if (mtxpool_sleep == nullptr) mtxpool_sleep = mtx_pool_create("sleep mtxpool", 128, MTX_DEF);
    // Held for the whole test body, so the intake routines run with the server lock taken;
    // TearDown gives it back.
    mtx_lock(&nfsd_mtx);
  }
  void TearDown() override {
    // The lock goes first; what the test left queued is freed after it, and the base class tears
    // down last.
    mtx_unlock(&nfsd_mtx);
    drop_all();
    release_keepers();
    MbufTest::TearDown();
  }
  // Hands the stream bytes to the socket record as one receive.
  int feed(const bytes_t &data, const std::vector<int> &lens = {}) {
    mbuf *m = chain_of(lens, data);
    // ns_raw and ns_rawend are null together or set together. New bytes go behind whatever an
    // earlier receive left unparsed, such as half a record mark.
    if (slp_.ns_rawend != nullptr)
      slp_.ns_rawend->m_next = m;
    else
      slp_.ns_raw = m;
    // ns_cc counts the raw bytes still to be parsed, marks included, so it has to grow by exactly
    // what was linked in before the parser runs.
    slp_.ns_cc += static_cast<int>(data.size());
    while (m->m_next != nullptr) m = m->m_next;
    // The tail must be the last mbuf of the new chain, not its head, or the next receive would cut
    // off the segments between.
    slp_.ns_rawend = m;
    return nfsrv_getstream(&slp_, M_WAITOK);
  }
  // Empties the queue in arrival order and returns each record as flat bytes. Each mbuf is also
  // checked for word alignment and a length in whole words, so it suits only records whose total
  // length is a multiple of four.
  std::vector<bytes_t> records() {
    std::vector<bytes_t> out;
    while (!slp_.ns_rec.empty()) {
      nfsrv_record *r = slp_.ns_rec.first();
      slp_.ns_rec.remove_head();
      for (mbuf *m = r->nr_packet; m != nullptr; m = m->m_next) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m->m_data) & 3, 0u);
        EXPECT_EQ(m->m_len & 3, 0);
      }
      // The bytes are copied out before the chain goes. The chain and the queue entry are separate
      // allocations and each is freed on its own.
      out.push_back(bytes(r->nr_packet));
      m_freem(r->nr_packet);
      kern_free(r, M_NFSRVDESC);
    }
    return out;
  }
  // Frees everything the socket record still owns: queued records, unparsed bytes and a half-built
  // record. The pointers are cleared so that the next feed() starts a new chain; ns_cc and
  // ns_reclen are left to the caller.
  void drop_all() {
    records();
    m_freem(slp_.ns_raw);
    m_freem(slp_.ns_frag);
    slp_.ns_raw = slp_.ns_rawend = slp_.ns_frag = nullptr;
  }
};

// Puts one record mark before the body. The mark holds the fragment length, with RPC_LASTFRAG on
// the final one; it is not checked against the body, so a test can announce whatever it likes.
bytes_t marked(uint32_t mark, const bytes_t &body) {
  bytes_t v = words({mark});
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

TEST_F(nfsrv_intake, RecordMarks) {
  struct mark_case {
    const char *name;
    uint32_t mark;
    int body;
    int error;
  };
  // The bound is inclusive: 33172 bytes pass and 33173 do not. Both refusals expect EPERM and an
  // empty queue.
  const mark_case cases[] = {
      {"length 0 is out of step", RPC_LASTFRAG | 0, 0, EPERM},
      {"one byte past the largest call", RPC_LASTFRAG | 33173, 33173, EPERM},
      {"the largest call", RPC_LASTFRAG | 33172, 33172, 0},
      {"a short call", RPC_LASTFRAG | 40, 40, 0},
  };
  for (const mark_case &c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t body = pattern(static_cast<size_t>(c.body));
    // The first segment of 3 bytes splits the 4-byte mark itself, so the parser has to gather it
    // from two mbufs.
    EXPECT_EQ(feed(marked(c.mark, body), {3, 700}), c.error);
    // The parser's busy flag must be down again after a refusal as well as after success, or later
    // receives would find it still set.
    EXPECT_EQ(slp_.ns_flag & SLP_GETSTREAM, 0);
    std::vector<bytes_t> recs = records();
    if (c.error == 0) {
      ASSERT_EQ(recs.size(), 1u);
      ASSERT_EQ(recs[0].size(), body.size());
      // Compares the offset of the first differing byte with the full length, so a failure names
      // one position instead of printing 33172 bytes. The size check above keeps the walk inside
      // both vectors.
      EXPECT_EQ(std::mismatch(recs[0].begin(), recs[0].end(), body.begin()).first - recs[0].begin(),
                static_cast<long>(body.size()));
    } else {
      EXPECT_TRUE(recs.empty());
    }
    drop_all();
    // A refused stream leaves its counts behind; without this the next case would start in the
    // middle of the old one.
    slp_.ns_cc = slp_.ns_reclen = 0;
  }
}

TEST_F(nfsrv_intake, FragmentsQueueOnlyAtTheLast) {
  bytes_t a = pattern(100, 1), b = pattern(60, 2), c = pattern(8, 3);
  bytes_t stream = marked(100, a);
  bytes_t second = marked(60, b);
  stream.insert(stream.end(), second.begin(), second.end());
  // 168 bytes in all: two marks and bodies of 100 and 60, cut at 7, 50 and 1 with the remainder in
  // a cluster. Neither mark has the last bit, so nothing may be queued yet.
  EXPECT_EQ(feed(stream, {7, 50, 1}), 0);
  EXPECT_TRUE(slp_.ns_rec.empty());
  // The last fragment's mark arrives split over two receives.
  bytes_t last = marked(RPC_LASTFRAG | 8, c);
  // Two bytes of a mark are no error; the parser keeps them and waits for more.
  EXPECT_EQ(feed(bytes_t(last.begin(), last.begin() + 2)), 0);
  EXPECT_TRUE(slp_.ns_rec.empty());
  // The rest of that fragment, then a whole second record behind it.
  bytes_t rest(last.begin() + 2, last.end());
  bytes_t next = marked(RPC_LASTFRAG | 12, pattern(12, 4));
  rest.insert(rest.end(), next.begin(), next.end());
  // 26 bytes cut at 3, 9 and 14. The first segment holds the other half of the mark and one body
  // byte, and the second record's mark lies entirely in the third.
  EXPECT_EQ(feed(rest, {3, 9}), 0);
  std::vector<bytes_t> recs = records();
  ASSERT_EQ(recs.size(), 2u);
  bytes_t whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  whole.insert(whole.end(), c.begin(), c.end());
  EXPECT_EQ(recs[0], whole);
  EXPECT_EQ(recs[1], pattern(12, 4));
  // Zero shows that both records and all their marks were taken off the count.
  EXPECT_EQ(slp_.ns_cc, 0);
}

TEST_F(nfsrv_intake, RecordOfManyFragmentsIsBounded) {
  // Fragments that each pass the mark check but add up to more than the
  // largest call tear the connection down; up to it they are one record.
  struct bound_case {
    int frags, each;
    int error;
  };
  // 4 times 8293 is 33172, exactly the bound; 4 times 8294 is 33176, just over. With 40 fragments
  // of 1000 the sum passes the bound at the 34th, before the last mark comes. Since 8293 is not a
  // multiple of four, the fragments must also be realigned when joined to satisfy records().
  const bound_case cases[] = {{4, 8293, 0}, {4, 8294, EPERM}, {40, 1000, EPERM}};
  for (const bound_case &c : cases) {
    SCOPED_TRACE(c.frags * c.each);
    bytes_t stream;
    for (int i = 0; i < c.frags; i++) {
      bytes_t f = marked((i == c.frags - 1 ? RPC_LASTFRAG : 0) | static_cast<uint32_t>(c.each),
                         pattern(static_cast<size_t>(c.each), i));
      stream.insert(stream.end(), f.begin(), f.end());
    }
    EXPECT_EQ(feed(stream, {600}), c.error);
    std::vector<bytes_t> recs = records();
    EXPECT_EQ(recs.size(), c.error == 0 ? 1u : 0u);
    // Holds either way: on success the chain has moved into the queued record, on refusal it must
    // not linger.
    EXPECT_EQ(slp_.ns_frag, nullptr);
    drop_all();
    slp_.ns_cc = slp_.ns_reclen = 0;
  }
}

// ---- calls ----------------------------------------------------------------

struct call {
  // The defaults make a valid version 3 call with Unix credentials, so a case changes only the
  // field it is about.
  uint32_t xid = 0x01020304, type = RPC_CALL, rpcvers = 2, prog = NFS_PROG, vers = 3, proc = 1;
  uint32_t flavour = RPCAUTH_UNIX;
  int machlen = 5;
  uint32_t uid = 1001, gid = 50;
  std::vector<uint32_t> groups = {7, 3};
  uint32_t verflen = 0;
  int credlen = -1;  // -1: the true length
  int cut = 0;       // bytes dropped from the end
};

// Lays out the call header, credential, verifier and one argument word. The default call is 80
// bytes: 28 of header words, 4 of credential length, 36 of credential, 8 of verifier and 4 of
// argument.
bytes_t encode(const call &c) {
  bytes_t cred;
  if (c.flavour == RPCAUTH_UNIX) {
    put_be32(cred, 0x5eed);
    put_be32(cred, static_cast<uint32_t>(c.machlen));
    // The name is padded with zeros to a whole word while the length word keeps the true count: 5
    // bytes of name take 8.
    for (int i = 0; i < nfsm_rndup(c.machlen); i++) cred.push_back(i < c.machlen ? 'h' : 0);
    put_be32(cred, c.uid);
    put_be32(cred, c.gid);
    put_be32(cred, static_cast<uint32_t>(c.groups.size()));
    for (uint32_t g : c.groups) put_be32(cred, g);
  }
  bytes_t v = words({c.xid, c.type, c.rpcvers, c.prog, c.vers, c.proc, c.flavour});
  // An override changes only the announced length, never the credential bytes that follow.
  put_be32(v, c.credlen < 0 ? static_cast<uint32_t>(cred.size()) : static_cast<uint32_t>(c.credlen));
  v.insert(v.end(), cred.begin(), cred.end());
  put_be32(v, 0);
  put_be32(v, c.verflen);
  for (uint32_t i = 0; i < nfsm_rndup(static_cast<int>(c.verflen)); i++) v.push_back(0);
  // The arguments: a word the procedure would read next.
  put_be32(v, 0xa5a5a5a5);
  // The cut must not exceed the encoded size, as the subtraction is unsigned. From the default
  // call 16 bytes take the argument, the verifier and the last group.
  v.resize(v.size() - static_cast<size_t>(c.cut));
  return v;
}

// Descending on purpose for the sort check: ids(16, 900) runs from 900 down to 885.
std::vector<uint32_t> ids(int n, uint32_t from) {
  std::vector<uint32_t> v;
  for (int i = 0; i < n; i++) v.push_back(from - static_cast<uint32_t>(i));
  return v;
}

TEST_F(nfsrv_intake, CallChecks) {
  // DROP means no reply at all, ANSWER a reply that carries only an error status, and SERVE a call
  // passed on to its procedure.
  enum outcome { DROP, ANSWER, SERVE };
  struct call_case {
    const char *name;
    call c;
    outcome out;
    int status;      // the answer's status
    uint32_t proc;   // the procedure served
  };
  auto with = [](auto f) {
    call c;
    f(c);
    return c;
  };
  // Names of 255 and 256 bytes both pad to 256 and give a credential of 284 bytes, so only the
  // name limit separates them. Likewise 17 groups take 96 bytes, well under 400, and fail on the
  // group count alone.
  const call_case cases[] = {
      {"v3 GETATTR", call{}, SERVE, 0, 1},
      {"a REPLY is dropped", with([](call &c) { c.type = RPC_REPLY; }), DROP, 0, 0},
      {"short header", with([](call &c) { c.flavour = 0; c.credlen = 0; c.cut = 12; }), DROP, 0, 0},
      {"RPC version 3", with([](call &c) { c.rpcvers = 3; }), ANSWER, ERPCMISMATCH, 0},
      {"another program", with([](call &c) { c.prog = 100005; }), ANSWER, EPROGUNAVAIL, 0},
      {"NFS version 4", with([](call &c) { c.vers = 4; }), ANSWER, EPROGMISMATCH, 0},
      {"v3 procedure 23", with([](call &c) { c.proc = 23; }), ANSWER, EPROCUNAVAIL, 0},
      {"v2 procedure 18", with([](call &c) { c.vers = 2; c.proc = 18; }), ANSWER, EPROCUNAVAIL, 0},
      {"v2 ROOT", with([](call &c) { c.vers = 2; c.proc = 3; }), SERVE, 0, NFSPROC_NOOP},
      {"v2 WRITECACHE", with([](call &c) { c.vers = 2; c.proc = 7; }), SERVE, 0, NFSPROC_NOOP},
      {"v2 STATFS maps to FSSTAT", with([](call &c) { c.vers = 2; c.proc = 17; }), SERVE, 0, NFSPROC_FSSTAT},
      {"v2 REMOVE maps", with([](call &c) { c.vers = 2; c.proc = 10; }), SERVE, 0, NFSPROC_REMOVE},
      {"NULL with AUTH_NULL", with([](call &c) { c.proc = 0; c.flavour = 0; }), SERVE, 0, 0},
      {"GETATTR with AUTH_NULL",
       with([](call &c) { c.flavour = 0; }), ANSWER, NFSERR_AUTHERR | AUTH_REJECTCRED, 0},
      {"credential over 400", with([](call &c) { c.credlen = 401; }), DROP, 0, 0},
      {"machine name of 255", with([](call &c) { c.machlen = 255; }), SERVE, 0, 1},
      {"machine name of 256", with([](call &c) { c.machlen = 256; }), DROP, 0, 0},
      {"17 groups", with([](call &c) { c.groups = ids(17, 900); }), DROP, 0, 0},
      {"16 groups", with([](call &c) { c.groups = ids(16, 900); }), SERVE, 0, 1},
      {"verifier over 400", with([](call &c) { c.verflen = 404; }), DROP, 0, 0},
      {"verifier of 8", with([](call &c) { c.verflen = 8; }), SERVE, 0, 1},
      {"truncated groups", with([](call &c) { c.cut = 16; }), DROP, 0, 0},
  };
  for (const call_case &t : cases) {
    SCOPED_TRACE(t.name);
    bytes_t data = encode(t.c);
    // Each call runs twice, once uncut and once with its words straddling mbufs.
    for (std::vector<int> lens : {std::vector<int>{}, std::vector<int>{6, 30, 2}}) {
      nfsrv_request nd{};
      nd.nd_cr = crget();
      // Gives the credential back on each way out of the loop body, including the continue and a
      // failed ASSERT, which returns from the test.
      struct cred_release {
        ucred *cr;
        ~cred_release() { crfree(cr); }
      } release{nd.nd_cr};
      mbuf *m = chain_of(lens, data);
      // Must come before the cursor is set, because realigning may replace the chain that m points
      // to.
      nfsrv_realign(&m, 0);
      nd.nd_mreq = m;
      nd.nd_dc = {m, mtod(m, uint8_t *)};
      int error = nfs_getreq(&nd, nullptr, 1);
      if (t.out == DROP) {
        EXPECT_EQ(error, EBADRPC);
        // A dropped call has already lost its chain, so the continue skips the m_freem at the
        // bottom of the loop.
        EXPECT_EQ(nd.nd_mreq, nullptr);
        continue;
      }
      ASSERT_EQ(error, 0);
      EXPECT_EQ(nd.nd_retxid, 0x01020304u);
      EXPECT_EQ(nd.nd_repstat, t.status);
      if (t.out == ANSWER) {
        EXPECT_EQ(nd.nd_procnum, uint32_t{NFSPROC_NOOP});
      } else {
        EXPECT_EQ(nd.nd_procnum, t.proc);
        // The version 3 flag is not expected on a NULL call, though its header says version 3.
        EXPECT_EQ((nd.nd_flag & ND_NFSV3) != 0, t.c.vers == 3 && t.proc != 0);
        if (t.c.proc != 0) {
          // The procedure's arguments follow.
          auto *p = static_cast<uint8_t *>(nfsm_dissect_xx(4, &nd.nd_dc));
          ASSERT_NE(p, nullptr);
          // Reading the marker word here proves the cursor stopped exactly behind the verifier,
          // whatever the name, group and verifier lengths were.
          EXPECT_EQ(be32(p), 0xa5a5a5a5u);
          EXPECT_EQ(nd.nd_cr->cr_uid, t.c.uid);
          EXPECT_EQ(nd.nd_cr->cr_ref, 1u);
          std::vector<uint32_t> want = {t.c.gid};
          // The gid takes one of 16 slots, which leaves 15 for the groups. With ids(16, 900) the
          // sixteenth, 885, is left out, and after sorting the gid 50 comes first.
          for (size_t i = 0; i < t.c.groups.size() && i < 15; i++) want.push_back(t.c.groups[i]);
          std::sort(want.begin(), want.end());
          ASSERT_EQ(nd.nd_cr->cr_ngroups, static_cast<short>(want.size()));
          EXPECT_EQ(std::vector<uint32_t>(nd.nd_cr->cr_groups, nd.nd_cr->cr_groups + want.size()), want);
        }
      }
      m_freem(nd.nd_mreq);
    }
  }
}

// ---- replies --------------------------------------------------------------

TEST_F(nfsrv_intake, ReplyHeaders) {
  struct reply_case {
    const char *name;
    bool v3;
    uint32_t proc;
    int err;
    bytes_t after_xid;
  };
  const uint32_t R = RPC_REPLY;
  // An accepted reply reads: reply, accepted, two verifier words, accept status, then the NFS
  // status if there is one. A denied one has 1 in second place, then the reason. Version errors
  // end in the lowest and highest version supported.
  const reply_case cases[] = {
      {"success with status", true, 1, 0, words({R, 0, 0, 0, 0, 0})},
      {"void", true, 0, NFSERR_RETVOID, words({R, 0, 0, 0, 0})},
      {"RPC mismatch", true, 22, ERPCMISMATCH, words({R, 1, 0, 2, 2})},
      {"rejected credential", true, 22, NFSERR_AUTHERR | AUTH_REJECTCRED, words({R, 1, 1, 2})},
      {"too weak", true, 1, NFSERR_AUTHERR | AUTH_TOOWEAK, words({R, 1, 1, 5})},
      {"program unavailable", true, 22, EPROGUNAVAIL, words({R, 0, 0, 0, 1})},
      {"program mismatch", true, 22, EPROGMISMATCH, words({R, 0, 0, 0, 2, 2, 3})},
      {"procedure unavailable", true, 22, EPROCUNAVAIL, words({R, 0, 0, 0, 3})},
      {"garbage arguments", true, 6, EBADRPC, words({R, 0, 0, 0, 4})},
      {"v3 stale", true, 1, ESTALE, words({R, 0, 0, 0, 0, 70})},
      {"v3 GETATTR EACCES takes the default", true, 1, EACCES, words({R, 0, 0, 0, 0, 5})},
      {"v3 FSINFO default is STALE", true, 19, EIO, words({R, 0, 0, 0, 0, 70})},
      {"v3 no-op passes the low bits", true, 22, 0x10002, words({R, 0, 0, 0, 0, 2})},
      {"v2 EOPNOTSUPP is IO", false, 1, EOPNOTSUPP, words({R, 0, 0, 0, 0, 5})},
      {"v2 ENOTEMPTY passes", false, 13, ENOTEMPTY, words({R, 0, 0, 0, 0, 66})},
  };
  for (const reply_case &c : cases) {
    SCOPED_TRACE(c.name);
    nfsrv_request nd{};
    nd.nd_retxid = 0xdeadbeef;
    nd.nd_flag = c.v3 ? ND_NFSV3 : 0;
    nd.nd_procnum = c.proc;
    // The counter is shared by the whole program, so each case measures the change and not the
    // value.
    int errs = nfsrvstats.srvrpc_errs;
    for (int hint : {0, 8192}) {
      mbuf *mb = nullptr;
      uint8_t *bpos = nullptr;
      mbuf *m = nfs_rephead(hint, &nd, c.err, &mb, &bpos);
      // The request keeps the error as passed in, even where the wire carries a mapped one: EACCES
      // stays here while the reply says 5.
      EXPECT_EQ(nd.nd_repstat, c.err);
      bytes_t want = words({0xdeadbeef});
      want.insert(want.end(), c.after_xid.begin(), c.after_xid.end());
      EXPECT_EQ(bytes(m), want);
      EXPECT_EQ(m->m_pkthdr.len, static_cast<int>(want.size()));
      // The caller appends its results at bpos, so it must point just past the last header byte in
      // the last mbuf.
      EXPECT_EQ(bpos, mb->m_data + mb->m_len);
      // A large version 3 reply gets a cluster; version 2 errors never do.
      bool big = hint != 0 && (c.v3 || c.err == 0 || c.err == NFSERR_RETVOID);
      EXPECT_EQ((m->m_flags & M_EXT) != 0, big);
      m_freem(m);
    }
    bool counted = c.err != 0 && c.err != NFSERR_RETVOID;
    // Two because the reply is built once for each hint; a void reply is not counted as an error.
    EXPECT_EQ(nfsrvstats.srvrpc_errs, errs + (counted ? 2 : 0));
  }
}

TEST_F(nfsrv_intake, TakingQueuedCalls) {
  // Two calls over the stream; the second is cut short and dropped.
  call bad;
  // Takes off the argument, the verifier and both groups, leaving 60 of 80 bytes under a mark that
  // agrees with them, so the record is sound and only the call inside is not.
  bad.cut = 20;
  bytes_t one = encode(call{}), two = encode(bad);
  bytes_t stream = marked(RPC_LASTFRAG | static_cast<uint32_t>(one.size()), one);
  bytes_t s2 = marked(RPC_LASTFRAG | static_cast<uint32_t>(two.size()), two);
  stream.insert(stream.end(), s2.begin(), s2.end());
  ASSERT_EQ(feed(stream, {5, 11, 3}), 0);
  nfsd_thread td{};
  nfsrv_request *nd = nullptr;
  ASSERT_EQ(nfsrv_dorec(&slp_, &td, &nd), 0);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->nd_procnum, 1u);
  EXPECT_EQ(nd->nd_nam2, nullptr);
  // The call's credential is one of its own, which a file system may hold
  // (a buffer read with it keeps it) beyond the call.
  struct ucred *cr = nd->nd_cr;
  ASSERT_NE(cr, nullptr);
  EXPECT_EQ(cr->cr_ref, 1u);
  // The count goes to 2, so freeing the request below drops only the request's own reference.
  EXPECT_EQ(crhold(cr), cr);
  // The request chain is freed here by the caller, before the request that points to it goes.
  m_freem(nd->nd_mreq);
  nfsrv_freereq(nd);
  EXPECT_EQ(cr->cr_ref, 1u);
  EXPECT_EQ(cr->cr_uid, 1001u);
  crfree(cr);
  // The second record is taken off the queue although its call is bad, so the next attempt finds
  // the queue empty and gets ENOBUFS.
  EXPECT_EQ(nfsrv_dorec(&slp_, &td, &nd), EBADRPC);
  EXPECT_EQ(nfsrv_dorec(&slp_, &td, &nd), ENOBUFS);
  slp_.ns_flag = 0;
  EXPECT_EQ(nfsrv_dorec(&slp_, &td, &nd), ENOBUFS);
}

}  // namespace

namespace {

TEST(nfsrv_setcred, CopiesTheIdentityWithSortedGroups) {
  struct ucred in = {};
  in.cr_ref = 7;
  in.cr_uid = 1000;
  in.cr_ngroups = 4;
  // A duplicate, which must be kept, and a value above the signed 32-bit range: a comparison by
  // signed difference would sort 4000000000 ahead of 9.
  const gid_t groups[4] = {50, 9, 4000000000u, 9};
  for (int i = 0; i < 4; i++) in.cr_groups[i] = groups[i];
  struct ucred out;
  // Fills the target with junk so that a field the copy fails to set shows up; the source count of
  // 7 likewise must not carry over.
  memset(&out, 0xa5, sizeof out);
  nfsrv_setcred(&in, &out);
  EXPECT_EQ(out.cr_ref, 1u);
  EXPECT_EQ(out.cr_uid, 1000u);
  ASSERT_EQ(out.cr_ngroups, 4);
  const gid_t sorted[4] = {9, 9, 50, 4000000000u};
  for (int i = 0; i < 4; i++) EXPECT_EQ(out.cr_groups[i], sorted[i]) << i;
  // The slot after the last group must be cleared, or it would still read 0xa5a5a5a5.
  EXPECT_EQ(out.cr_groups[4], 0u);
}

}  // namespace
