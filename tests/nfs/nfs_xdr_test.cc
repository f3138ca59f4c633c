// XDR over chains: one table of chain shapes for the dissect, skip and copy
// routines, checked against the flat bytes the chain holds; strings and
// transfers built into chains and compared with an independent encoding;
// the call header byte by byte; the reply header over every way of cutting
// it; the stream record mark.
#include <gtest/gtest.h>

#include <cstring>

#include "mbuf_support.h"
#include "nfs/nfs_common.h"
#include "nfsclient/nfsargs.h"
#include "support/kuio.h"
#include "support/user_memory.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/ucred.h"
#include "sys/uio.h"

namespace {

using namespace mbt;
using bytes_t = std::vector<uint8_t>;

class nfs_xdr : public MbufTest {};

// The XDR form of a string, written out by hand.
bytes_t xdr_string(const bytes_t &s) {
  bytes_t v = {static_cast<uint8_t>(s.size() >> 24), static_cast<uint8_t>(s.size() >> 16),
               static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
  // The remainder is taken over the whole vector, which works because the length word is itself 4
  // bytes. A 5-byte string gives 4 + 5 = 9 bytes, and three zeros bring it to 12. The length word
  // still says 5.
  v.insert(v.end(), s.begin(), s.end());
  while (v.size() % 4 != 0) v.push_back(0);
  return v;
}

// Appends the high byte first, with shifts of 24, 16, 8 and 0, so the expected bytes do not depend
// on the host's byte order or on the routines under test.
void put_be32(bytes_t &v, uint32_t w) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(w >> s));
}

// Reads byte by byte, so p needs no alignment. Tests use it on pointers into chains cut at odd
// places.
uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Chains of the given segment lengths over the pattern bytes, as a socket
// would hand them up (plain buffers, shared clusters where a segment is
// long).
mbuf *chain_of(const std::vector<int> &lens, const bytes_t &data) {
  std::vector<seg> segs;
  // The limit is strict: a 200-byte segment is still a plain buffer and 201 bytes become a shared
  // cluster. The lengths must add up to the size of data.
  for (int l : lens) segs.push_back({l > 200 ? SHARED : PLAIN, l});
  return build(segs, data);
}

// The cursor is a buffer and a position inside it. Both have to move together, so tests build it
// here and then let only the nfsm routines change it.
nfsm_dcursor start_of(mbuf *m) { return {m, mtod(m, uint8_t *)}; }

// ---- dissect, skip, length -------------------------------------------

struct dissect_case {
  const char *name;
  std::vector<int> lens;
  int skip;         // bytes read before the dissect
  int size;         // bytes asked for
  bool ok;          // the chain holds them
  bool in_place;    // the pointer lies in an original buffer
  int new_buffers;  // buffers the dissect adds
};

// In the fourth row, 4 of the 8 bytes are skipped. The 12 wanted bytes are then 4 left in the
// first buffer and 4 from each of the next two, so they need a new buffer, and the last 4 bytes
// stay where they were. A failing row can add a buffer as well: with {4, 2, 3} the gathering has
// begun before the 9 bytes run out.
const dissect_case kDissect[] = {
    {"within one buffer", {16, 16}, 4, 8, true, true, 0},
    {"at a buffer's end moves on without copying", {8, 8}, 8, 4, true, true, 0},
    {"past empty buffers without copying", {8, 0, 0, 8}, 8, 8, true, true, 0},
    {"12 over 4+4+4 gets a buffer of its own", {8, 4, 4, 4}, 4, 12, true, false, 1},
    {"12 over 4+4+4 at the chain's end", {4, 4, 4}, 0, 12, true, false, 1},
    {"straddles a shared cluster", {6, 400}, 2, 40, true, false, 1},
    {"attribute record over single bytes", std::vector<int>(100, 1), 0, 84, true, false, 1},
    {"chain ends in the current buffer", {8}, 4, 8, false, false, 0},
    {"chain ends in a later buffer", {4, 2, 3}, 0, 12, false, false, 1},
    {"chain ends at a buffer's end", {8}, 8, 4, false, false, 0},
};

TEST_F(nfs_xdr, DissectTable) {
  for (const dissect_case &c : kDissect) {
    SCOPED_TRACE(c.name);
    int total = 0;
    for (int l : c.lens) total += l;
    bytes_t data = pattern(static_cast<size_t>(total), 7);
    mbuf *m = chain_of(c.lens, data);
    int before = chain_count(m);
    std::vector<mbuf *> originals;
    // Recorded before the dissect, since a straddling item links a new buffer into the chain and
    // that one must not count as an original.
    for (mbuf *n = m; n != nullptr; n = n->m_next) originals.push_back(n);
    nfsm_dcursor d = start_of(m);
    ASSERT_EQ(nfsm_adv_xx(c.skip, &d), 0);
    auto *p = static_cast<uint8_t *>(nfsm_dissect_xx(c.size, &d));
    EXPECT_EQ(chain_count(m), before + c.new_buffers);
    // Holds for failing rows too. A dissect may move bytes between buffers, but the chain read
    // from front to back must give the same sequence.
    EXPECT_EQ(bytes(m), data) << "the chain's bytes moved";
    if (!c.ok) {
      EXPECT_EQ(p, nullptr);
      m_freem(m);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytes_t(p, p + c.size), bytes_t(data.begin() + c.skip, data.begin() + c.skip + c.size));
    // In place: inside one of the buffers the chain came with.
    bool in_original = false;
    // The whole item has to lie within the current bounds of one buffer. Bounds are read after the
    // dissect, when buffers that gave up bytes have a smaller m_len.
    for (mbuf *n : originals) in_original = in_original || (p >= n->m_data && p + c.size <= n->m_data + n->m_len);
    EXPECT_EQ(in_original, c.in_place);
    // Reading goes on right after the item.
    int rest = total - c.skip - c.size;
    if (rest >= 1) {
      auto *q = static_cast<uint8_t *>(nfsm_dissect_xx(1, &d));
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(*q, data[static_cast<size_t>(c.skip + c.size)]);
    } else {
      // With nothing left, a further read must give null. In the row of 4+4+4 at the chain's end,
      // 12 - 0 - 12 leaves no byte.
      EXPECT_EQ(nfsm_dissect_xx(1, &d), nullptr);
    }
    m_freem(m);
  }
}

TEST_F(nfs_xdr, StraddleLeavesSourcesEmptyAndCursorAfterThem) {
  bytes_t data = pattern(20);
  mbuf *m = chain_of({8, 4, 4, 4}, data);
  nfsm_dcursor d = start_of(m);
  ASSERT_EQ(nfsm_adv_xx(4, &d), 0);
  auto *p = static_cast<uint8_t *>(nfsm_dissect_xx(12, &d));
  ASSERT_NE(p, nullptr);
  // The new buffer is linked right behind the one where the item starts. Lengths go from 8, 4, 4,
  // 4 to 4, 12, 0, 0, 4, which is still 20 bytes in the same order.
  mbuf *added = m->m_next;
  EXPECT_EQ(p, added->m_data);
  EXPECT_EQ(added->m_len, 12);
  EXPECT_EQ(m->m_len, 4);
  // Buffers whose bytes were gathered stay linked with length 0, so code that walks a chain after
  // a dissect must cope with empty buffers.
  EXPECT_EQ(added->m_next->m_len, 0);
  EXPECT_EQ(added->m_next->m_next->m_len, 0);
  mbuf *last = added->m_next->m_next->m_next;
  // The cursor has passed the two emptied buffers and stands at the start of the one that still
  // holds data.
  EXPECT_EQ(d.md, last);
  EXPECT_EQ(d.dpos, last->m_data);
  m_freem(m);
}

// Straddling items are at most a version-3 attribute record (204 bytes);
// asking for more is a programming error that stops the system.
using nfs_xdr_DeathTest = nfs_xdr;
TEST_F(nfs_xdr_DeathTest, AStraddleLongerThanAnAttributeRecordStops) {
  bytes_t data = pattern(410);
  mbuf *m = chain_of({6, 404}, data);
  nfsm_dcursor d = start_of(m);
  // The death check runs the statement in a child process, so the chain and cursor here are
  // untouched and the 204-byte dissect below starts again from the first byte. The first buffer
  // holds 6 bytes, so both sizes straddle.
  EXPECT_DEATH((void)nfsm_dissect_xx(205, &d), "nfs S too big");
  auto *p = static_cast<uint8_t *>(nfsm_dissect_xx(204, &d));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytes_t(p, p + 204), bytes_t(data.begin(), data.begin() + 204));
  m_freem(m);
}

TEST_F(nfs_xdr, NonblockingDissectFailsWithoutABuffer) {
  bytes_t data = pattern(12);
  mbuf *m = chain_of({4, 4, 4}, data);
  nfsm_dcursor d = start_of(m);
  // Set only after the chain is built, because building it takes buffers too and the failure has
  // to hit the dissect.
  fail_zone_nth(1);
  EXPECT_EQ(nfsm_dissect_xx_nonblock(12, &d), nullptr);
  fail_zone_nth(0);
  // A dissect that fails for want of a buffer must leave all 12 bytes in place and in order.
  EXPECT_EQ(bytes(m), data);
  m_freem(m);
}

TEST_F(nfs_xdr, SkipTable) {
  // The chain is 4, 0, 5 and 4 bytes. Skipping 4 stops at a buffer's end, and the next read must
  // step over the empty buffer to byte 4. Skipping all 13 succeeds although nothing is left to
  // read; only the 14th byte is an error.
  struct {
    int offs;
    int err;
    int next;  // byte read after the skip, -1 none
  } const cases[] = {{0, 0, 0}, {3, 0, 3}, {4, 0, 4}, {9, 0, 9}, {13, 0, -1}, {14, EBADRPC, -1}};
  bytes_t data = pattern(13, 3);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offs);
    mbuf *m = chain_of({4, 0, 5, 4}, data);
    nfsm_dcursor d = start_of(m);
    EXPECT_EQ(nfsm_adv_xx(c.offs, &d), c.err);
    if (c.err == 0) {
      auto *q = static_cast<uint8_t *>(nfsm_dissect_xx(1, &d));
      // A null result is compared as -1, a value no byte can have, so a wrong null shows up as a
      // failed row and is not dereferenced.
      if (c.next < 0)
        EXPECT_EQ(q, nullptr);
      else
        EXPECT_EQ(q != nullptr ? *q : -1, data[static_cast<size_t>(c.next)]);
    }
    m_freem(m);
  }
}

TEST_F(nfs_xdr, LengthWordTable) {
  // The limit is inclusive: 10 passes against 10 and 11 does not. Words from 0x80000000 up would
  // be negative as an int, so they must be refused even under the largest limit; a plain signed
  // comparison would let them through.
  struct {
    uint32_t word;
    int limit;
    int err;
  } const cases[] = {
      {0, 0, 0},           {10, 10, 0},           {11, 10, EBADRPC},         {0x7fffffff, 0x7fffffff, 0},
      {0x80000000, 0x7fffffff, EBADRPC}, {0xffffffff, 0x7fffffff, EBADRPC}, {0xffffffff, 64, EBADRPC},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    bytes_t data;
    put_be32(data, c.word);
    // Cutting the word 2 + 2 makes each row read it across two buffers.
    mbuf *m = chain_of({2, 2}, data);
    nfsm_dcursor d = start_of(m);
    // Starts at -1, which no row expects, so a call that reports success without storing the
    // length is caught.
    int len = -1;
    EXPECT_EQ(nfsm_strsiz_xx(&len, c.limit, &d), c.err);
    if (c.err == 0) EXPECT_EQ(len, static_cast<int>(c.word));
    m_freem(m);
  }
  mbuf *m = chain_of({3}, pattern(3));
  nfsm_dcursor d = start_of(m);
  int len;
  EXPECT_EQ(nfsm_strsiz_xx(&len, 100, &d), EBADRPC) << "a missing word";
  m_freem(m);
}

// ---- strings and transfers ---------------------------------------------

TEST_F(nfs_xdr, StringsTable) {
  // Five bytes encode to 4 + 5 + 3 = 12. With room for 8 the string itself is split, with room for
  // 4 only the length word fits, and with no room everything goes to a new buffer. An empty string
  // is still a length word of 4 bytes.
  struct {
    int len;
    int room;  // trailing space of the buffer the string starts in
  } const cases[] = {{0, 232}, {4, 232}, {5, 232}, {5, 8}, {5, 4}, {5, 0}, {0, 0},
                     {231, 232}, {300, 232}, {300, 20}, {3000, 8}, {4097, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " bytes into " << c.room);
    bytes_t s = pattern(static_cast<size_t>(c.len), 11);
    mbuf *m = m_getone(M_WAITOK, MT_DATA);
    // Fills the buffer until exactly room bytes are free. The room in a row must not exceed the
    // free space of a fresh buffer, or used would be negative.
    int used = m_trailingspace(m) - c.room;
    memset(m->m_data, 0xee, static_cast<size_t>(used));
    m->m_len = used;
    nfsm_bcursor b = {m, m->m_data + used};
    ASSERT_EQ(nfsm_strtom_xx(reinterpret_cast<const char *>(s.data()), c.len, 5000, &b), 0);
    bytes_t want(static_cast<size_t>(used), 0xee), enc = xdr_string(s);
    want.insert(want.end(), enc.begin(), enc.end());
    EXPECT_EQ(bytes(m), want);
    mbuf *last = m;
    while (last->m_next != nullptr) last = last->m_next;
    // The build cursor must end in the last buffer, right behind its data, since the next item is
    // appended from there.
    EXPECT_EQ(b.mb, last);
    EXPECT_EQ(b.bpos, last->m_data + last->m_len);
    // And back: the length, the bytes, the cursor past the padding.
    nfsm_dcursor d = start_of(m);
    ASSERT_EQ(nfsm_adv_xx(used, &d), 0);
    int len;
    ASSERT_EQ(nfsm_strsiz_xx(&len, 5000, &d), 0);
    ASSERT_EQ(len, c.len);
    bytes_t back(static_cast<size_t>(len));
    // DIR_READ moves bytes out of the chain and into memory, as for a caller that reads a file.
    kuio u(back.data(), len, DIR_READ);
    EXPECT_EQ(nfsm_mbuftouio(&d, &u.u, len), 0);
    EXPECT_EQ(back, s);
    EXPECT_EQ(u.u.remaining, 0);
    EXPECT_EQ(nfsm_dissect_xx(1, &d), nullptr) << "the padding is skipped";
    m_freem(m);
  }
  mbuf *m = m_getone(M_WAITOK, MT_DATA);
  nfsm_bcursor b = {m, m->m_data};
  EXPECT_EQ(nfsm_strtom_xx("toolong", 7, 6, &b), ENAMETOOLONG);
  // The limit is checked before anything is written, so a refused string leaves not even its
  // length word behind.
  EXPECT_EQ(m->m_len, 0);
  m_freem(m);
}

TEST_F(nfs_xdr, TransferIntoChainPadsAndAdvances) {
  for (int len : {7, 8, 233, 2100}) {
    SCOPED_TRACE(len);
    bytes_t src = pattern(static_cast<size_t>(len), 5);
    mbuf *m = nfsm_reqhead(nullptr, NFSPROC_WRITE, 0);
    nfsm_bcursor b = {m, m->m_data};
    // The length word comes from the caller; nfsm_uiotombuf adds only the data and its padding.
    // For 7 bytes the chain ends up as 4 + 7 + 1 = 12.
    txdr_put(nfsm_build_xx(NFSX_UNSIGNED, &b), static_cast<uint32_t>(len));
    kuio u(src.data(), len, DIR_WRITE);
    // A start other than 0 shows that the transfer adds to the offset. Padding must not be
    // counted: 7 bytes move it to 107, not 108.
    u.u.offset = 100;
    ASSERT_EQ(nfsm_uiotombuf(&u.u, &b, len), 0);
    EXPECT_EQ(bytes(m), xdr_string(src));
    EXPECT_EQ(u.u.offset, 100 + len);
    EXPECT_EQ(u.u.remaining, 0);
    EXPECT_EQ(u.iov.len, 0u);
    EXPECT_EQ(u.iov.base, src.data() + len);
    m_freem(m);
  }
}

TEST_F(nfs_xdr, TransferOutOfChainAcrossSegments) {
  // 21 bytes of data, 3 of padding, and one byte after them.
  bytes_t data = pattern(25, 9);
  // The size asked for may differ from the room in the vectors. Segments of 4, 4 and 40 hold 48,
  // so 21 bytes leave 27. Segments of 10 and 5 are full after 15 bytes, which gives EFBIG. The
  // last row asks for 30 from a chain of 25, so 25 are copied and 15 of the 40 remain.
  struct {
    std::vector<uint32_t> segs;
    int size;
    int err;
    int remaining;
  } const cases[] = {
      {{10, 11}, 21, 0, 0},
      {{4, 4, 40}, 21, 0, 27},
      {{10, 5}, 21, EFBIG, 0},
      {{40}, 30, EBADRPC, 15},
  };
  for (const auto &c : cases) {
    mbuf *m = chain_of({3, 9, 5, 8}, data);
    nfsm_dcursor d = start_of(m);
    bytes_t out(64, 0);
    std::vector<iovec> iov;
    uint32_t at = 0, total = 0;
    for (uint32_t l : c.segs) {
      // The segments lie back to back in out, so what was scattered over them can be compared as
      // one run of bytes.
      iov.push_back({out.data() + at, l});
      at += l;
      total += l;
    }
    uio u = {};
    u.vectors = iov.data();
    u.vector_count = static_cast<int32_t>(iov.size());
    u.remaining = static_cast<int32_t>(total);
    u.space = SEG_SYS;
    u.rw = DIR_READ;
    EXPECT_EQ(nfsm_mbuftouio(&d, &u, c.size), c.err);
    EXPECT_EQ(u.remaining, c.remaining);
    // Also meaningful after an error: bytes moved before the failure stay copied and are counted
    // in both remaining and offset.
    int copied = static_cast<int>(total) - u.remaining;
    EXPECT_EQ(bytes_t(out.begin(), out.begin() + copied), bytes_t(data.begin(), data.begin() + copied));
    EXPECT_EQ(u.offset, copied);
    if (c.err == 0) {
      auto *q = static_cast<uint8_t *>(nfsm_dissect_xx(1, &d));
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(*q, data[24]) << "the padding is skipped";
    }
    m_freem(m);
  }
}

TEST_F(nfs_xdr, UserCopyFaultsAreEfaultWithConsistentBookkeeping) {
  user_memory um(2 * 4096, 0x10000000);
  // The second page is out of memory: every access to it faults.
  bytes_t data = pattern(6000, 1);
  // Fills the first page, which the second half of the test reads back into a chain.
  memcpy(um.bytes(), data.data(), 4096);
  um.set_resident(0x10000000 + 4096, false);

  // Out of a chain into user pages: stops at the read-only page.
  mbuf *m = chain_of({1000, 2000, 2000, 1000}, data);
  nfsm_dcursor d = start_of(m);
  iovec iov = {um.ua(0), 6000};
  uio u = {&iov, 1, 0, 6000, SEG_USER, DIR_READ, nullptr};
  EXPECT_EQ(nfsm_mbuftouio(&d, &u, 6000), EFAULT);
  int copied = 6000 - u.remaining;
  // Only an upper bound, since the buffer holding bytes 3000 to 4999 crosses the page boundary at
  // 4096. How much of such a piece arrives before the fault is left open, but the counters, vector
  // and cursor must all agree on it.
  EXPECT_LE(copied, 4096);
  EXPECT_EQ(u.offset, copied);
  EXPECT_EQ(iov.len, static_cast<uint32_t>(6000 - copied));
  EXPECT_EQ(static_cast<uint8_t *>(iov.base), static_cast<uint8_t *>(um.ua(0)) + copied);
  EXPECT_EQ(bytes_t(um.bytes(), um.bytes() + copied), bytes_t(data.begin(), data.begin() + copied));
  // The cursor stands on the first byte not copied.
  auto *q = static_cast<uint8_t *>(nfsm_dissect_xx(1, &d));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(*q, data[static_cast<size_t>(copied)]);
  m_freem(m);

  // Into a chain from user pages: stops at the same page.
  mbuf *w = nfsm_reqhead(nullptr, NFSPROC_WRITE, 0);
  nfsm_bcursor b = {w, w->m_data};
  iovec wiov = {um.ua(0), 6000};
  uio wu = {&wiov, 1, 0, 6000, SEG_USER, DIR_WRITE, nullptr};
  EXPECT_EQ(nfsm_uiotombuf(&wu, &b, 6000), EFAULT);
  int taken = 6000 - wu.remaining;
  EXPECT_LE(taken, 4096);
  EXPECT_EQ(wu.offset, taken);
  // After a fault the chain holds exactly the bytes taken, with no padding, and the build cursor
  // still stands at its end.
  EXPECT_EQ(bytes(w), bytes_t(data.begin(), data.begin() + taken)) << "the chain holds what was copied";
  EXPECT_EQ(b.bpos, b.mb->m_data + b.mb->m_len);
  m_freem(w);
}

// ---- call header --------------------------------------------------------

struct cred_fixture {
  // Group i has the id 500 + i, so group 0 is 500. The count must fit in cr_groups; the largest
  // used here is 16.
  ucred cr = {};
  explicit cred_fixture(int ngroups) {
    cr.cr_uid = 1001;
    cr.cr_ngroups = static_cast<short>(ngroups);
    for (int i = 0; i < ngroups; i++) cr.cr_groups[i] = static_cast<gid_t>(500 + i);
  }
};

TEST_F(nfs_xdr, CallHeaderTable) {
  // auth_len is 20 bytes for the five fixed words of the credential plus 4 for each group after
  // the first. Four groups give 20 + 3 * 4 = 32, and sixteen give 80.
  struct {
    const char *name;
    int nmflag, procid, version, sent_proc, ngroups, auth_len;
  } const cases[] = {
      {"v3 GETATTR, one group", NFSMNT_NFSV3, NFSPROC_GETATTR, 3, 1, 1, 20},
      {"v3 COMMIT keeps its number", NFSMNT_NFSV3, NFSPROC_COMMIT, 3, 21, 4, 32},
      {"v2 FSSTAT is STATFS", 0, NFSPROC_FSSTAT, 2, 17, 1, 20},
      {"v2 MKNOD is CREATE", 0, NFSPROC_MKNOD, 2, 9, 2, 24},
      {"v2 ACCESS is the no-op ROOT", 0, NFSPROC_ACCESS, 2, 3, 1, 20},
      {"every group a credential holds", NFSMNT_NFSV3, NFSPROC_READ, 3, 6, 16, 80},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cred_fixture f(c.ngroups);
    bytes_t body = pattern(300, 2);
    mbuf *rest = chain_of({100, 200}, body);
    // The body carries no header of its own here.
    mbuf *plain = m_getone(M_WAITOK, MT_DATA);
    memcpy(plain->m_data, rest->m_data, 100);
    plain->m_len = 100;
    plain->m_next = rest->m_next;
    // The second buffer now belongs to plain, so it is unlinked before rest is freed; otherwise
    // m_freem would free it as well.
    rest->m_next = nullptr;
    m_freem(rest);

    // The id is advanced before use, so the header carries 42.
    nfs_xid = 41;
    mbuf *end = nullptr;
    uint32_t *xidp = nullptr;
    mbuf *m = nfsm_rpchead(&f.cr, c.nmflag, c.procid, RPCAUTH_UNIX, c.auth_len, plain, 300, &end, &xidp);
    ASSERT_TRUE(m->m_flags & M_PKTHDR);
    EXPECT_EQ(end->m_next, plain);
    bytes_t want;
    // In order: id, call, RPC version, program, program version, procedure, credential flavor and
    // length, then the credential: stamp, empty machine name, user, first group and the count of
    // further groups. For auth_len 32 that count is 32 / 4 - 5 = 3.
    for (uint32_t w : {42u, 0u, 2u, 100003u, static_cast<uint32_t>(c.version), static_cast<uint32_t>(c.sent_proc), 1u,
                       static_cast<uint32_t>(c.auth_len), 0u, 0u, 1001u, 500u,
                       static_cast<uint32_t>(c.auth_len / 4 - 5)})
      put_be32(want, w);
    // Starts at 1 because group 0 has already gone out as the credential's own group.
    for (int g = 1; g <= c.auth_len / 4 - 5; g++) put_be32(want, static_cast<uint32_t>(500 + g));
    // The verifier: flavor 0 and length 0.
    put_be32(want, 0);
    put_be32(want, 0);
    int hdr = static_cast<int>(want.size());
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(bytes(m), want);
    EXPECT_EQ(m->m_pkthdr.len, static_cast<int32_t>(want.size()));
    EXPECT_EQ(be32(reinterpret_cast<uint8_t *>(xidp)), 42u);
    // The returned pointer leads into the header itself, at its first word, and the id there is in
    // network order. It is usable only as long as that buffer lives.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(xidp), m->m_data);
    // A short header is placed against the end of its buffer, which leaves the free space in front
    // of it.
    if (hdr < MHDRLEN) EXPECT_EQ(m->m_data + m->m_len, m->m_pktdat + MHDRLEN) << "the header ends its buffer";
    m_freem(m);
  }
}

TEST_F(nfs_xdr, TransactionIdsSkipZero) {
  cred_fixture f(1);
  // Adding 1 to 0xffffffff wraps to 0, which is passed over, so the id sent is 1. nfs_xid then
  // holds the id just sent.
  struct {
    uint32_t before, sent;
  } const cases[] = {{0xfffffffe, 0xffffffff}, {0xffffffff, 1}, {1, 2}};
  for (const auto &c : cases) {
    nfs_xid = c.before;
    mbuf *end;
    uint32_t *xidp;
    mbuf *m = nfsm_rpchead(&f.cr, NFSMNT_NFSV3, NFSPROC_NULL, RPCAUTH_UNIX, 20, nullptr, 0, &end, &xidp);
    EXPECT_EQ(be32(reinterpret_cast<uint8_t *>(xidp)), c.sent);
    EXPECT_EQ(nfs_xid, c.sent);
    m_freem(m);
  }
  // Zero stands for not yet seeded. The seed is not a fixed value, so only its being nonzero can
  // be checked.
  nfs_xid = 0;
  mbuf *end;
  uint32_t *xidp;
  mbuf *m = nfsm_rpchead(&f.cr, 0, NFSPROC_NULL, RPCAUTH_UNIX, 20, nullptr, 0, &end, &xidp);
  EXPECT_NE(be32(reinterpret_cast<uint8_t *>(xidp)), 0u) << "the first id is seeded, never 0";
  m_freem(m);
}

// ---- reply header -------------------------------------------------------

TEST_F(nfs_xdr, ReplyHeaderTableOverEveryCut) {
  // An accepted reply is state 0, verifier flavor and length, the verifier padded to whole words,
  // then the accept state. A 5-byte verifier therefore takes two words. The 77 stands for the
  // procedure's own status, which must be left unread. In the row with length 40 only 4 bytes
  // follow, so skipping the verifier fails.
  struct {
    const char *name;
    std::vector<uint32_t> words;  // after xid and direction
    int err;
  } const cases[] = {
      {"accepted, success", {0, 0, 0, 0, 77}, 0},
      {"accepted with a 5-byte verifier", {0, 6, 5, 0xaaaaaaaa, 0xbb000000, 0, 77}, 0},
      {"accepted, procedure unavailable", {0, 0, 0, 3, 77}, EPROTONOSUPPORT},
      {"denied, version mismatch", {1, 0, 2, 2}, EOPNOTSUPP},
      {"denied, authentication", {1, 1, 5}, EACCES},
      {"too short for the state", {0, 0}, EBADRPC},
      {"verifier runs past the end", {0, 0, 40, 1}, EBADRPC},
      {"no accept state", {0, 0, 0}, EBADRPC},
  };
  for (const auto &c : cases) {
    bytes_t data;
    for (uint32_t w : c.words) put_be32(data, w);
    // 0 keeps the reply in one buffer and 4 gives each word its own. Cuts of 1, 3 and 7 split
    // words between buffers: 20 bytes cut by 7 become 7, 7 and 6.
    for (int cut : {0, 1, 3, 4, 7}) {
      SCOPED_TRACE(testing::Message() << c.name << ", cut " << cut);
      std::vector<int> lens;
      if (cut == 0) {
        lens.push_back(static_cast<int>(data.size()));
      } else {
        for (size_t at = 0; at < data.size(); at += static_cast<size_t>(cut))
          lens.push_back(static_cast<int>(std::min(data.size() - at, static_cast<size_t>(cut))));
      }
      mbuf *m = chain_of(lens, data);
      nfsm_dcursor d = start_of(m);
      EXPECT_EQ(nfsm_rpcreply(&d), c.err);
      if (c.err == 0) {
        auto *st = static_cast<uint8_t *>(nfsm_dissect_xx(4, &d));
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(be32(st), 77u) << "the cursor stands on the procedure's status";
      }
      m_freem(m);
    }
  }
}

TEST(nfs_record_mark, LengthsTable) {
  // The top bit marks the last fragment and the other 31 bits are the length: 100 is 0x64, giving
  // 0x80000064.
  EXPECT_EQ(nfsm_recmark(100), 0x80000064u);
  // The top bit does not affect the length. 33172 is the largest accepted; anything above comes
  // back as 0, the same value as for an empty record, so a caller cannot tell the two apart.
  struct {
    uint32_t mark, len;
  } const cases[] = {{0x80000000, 0},     {0, 0},         {0x80000001, 1},      {1, 1},
                     {0x80000000 | 33172, 33172}, {0x80000000 | 33173, 0}, {0xffffffff, 0}};
  for (const auto &c : cases) EXPECT_EQ(nfsm_reclen(c.mark), c.len) << std::hex << c.mark;
}

}  // namespace

// ---- reply matching -------------------------------------------------------

#include "nfsclient/nfs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfs_socket.h"

namespace {

class nfs_match : public MbufTest {
 protected:
  void SetUp() override {
    MbufTest::SetUp();
    // A static local is initialized once per process, so nfs_init runs a single time however many
    // tests use this fixture, and each of them still checks the result.
    static bool once = [] { return nfs_init(nullptr) == 0; }();
    ASSERT_TRUE(once);
  }
};

// Lengths count as well as addresses: after a 3-byte buffer the next word would be split even if
// each buffer began on a 4-byte boundary. A null chain counts as aligned.
bool all_aligned_from(const mbuf *m) {
  for (; m != nullptr; m = m->m_next)
    if ((m->m_len & 3) != 0 || (reinterpret_cast<uintptr_t>(m->m_data) & 3) != 0) return false;
  return true;
}

TEST_F(nfs_match, RealignTable) {
  struct {
    const char *name;
    std::vector<seg> segs;
    bool copied;
  } const cases[] = {
      {"aligned", {{PLAIN, 8}, {PLAIN, 12}}, false},
      {"misaligned head", {{PLAIN, 8, 1}, {PLAIN, 12}}, true},
      {"odd length in the middle", {{PLAIN, 8}, {PLAIN, 3}, {PLAIN, 9}}, true},
      {"misaligned shared cluster", {{PLAIN, 8}, {SHARED, 300, 2}}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int total = 0;
    for (const seg &s : c.segs) total += s.len;
    bytes_t data = pattern(static_cast<size_t>(total), 4);
    mbuf *m = build(c.segs, data);
    mbuf *first = m;
    // The counter is global and keeps its value between rows, so only the change is compared.
    int count = nfs_realign_count;
    // Takes the address of m because a copied chain may have a new head; first is kept to show
    // that an aligned chain comes back as the same one.
    ASSERT_EQ(nfs_realign(&m, 20), 0);
    EXPECT_EQ(nfs_realign_count, count + (c.copied ? 1 : 0));
    EXPECT_EQ(bytes(m), data);
    EXPECT_TRUE(all_aligned_from(m));
    ASSERT_TRUE(m->m_flags & M_PKTHDR) << "the packet header stays at the head";
    EXPECT_EQ(m->m_pkthdr.len, total);
    if (!c.copied) EXPECT_EQ(m, first);
    m_freem(m);
    release_keepers();
  }
}

TEST_F(nfs_match, RepliesFindTheirCalls) {
  nfsmount nm{};
  nm.nm_cwnd = 4096;
  nm.nm_sent = 16 * NFS_CWNDSCALE;
  // The smoothed time is kept scaled by 8, so this stands for 100. The deviation starts at 0 from
  // the empty initializer.
  nm.nm_srtt[0] = 8 * 100;
  nm.nm_timeouts = 3;
  nfsreq r{};
  // Stored in network order, the form in which the id arrives in a reply.
  r.r_xid = txdr_unsigned(77);
  r.r_flags = R_SENT | R_TIMING;
  r.r_procnum = NFSPROC_GETATTR;
  r.r_rtt = 50;
  r.r_nmp = &nm;
  nfs_reqq.insert_tail(&r);

  auto reply = [](uint32_t xid, uint32_t dir, int lead) {
    bytes_t b;
    for (uint32_t w : {xid, dir, 0u, 0u, 0u, 0u, 0u, 5u}) {
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
    }
    // The record is 8 words, 32 bytes, cut into 6 and 26, so the direction word is split between
    // the buffers. A lead of 1 also misaligns the first one.
    return build({{PLAIN, 6, lead}, {PLAIN, static_cast<int>(b.size()) - 6}}, b);
  };
  // The order of the rows matters, because they share one request. The first two must leave it
  // waiting, the third answers it, and the fourth is unexpected only because the third has already
  // been taken.
  struct {
    const char *name;
    uint32_t xid, dir;
    int lead;
    int unexpected, invalid;
    bool matched;
  } const cases[] = {
      {"another call's id", 78, 1, 0, 1, 0, false},
      {"a call, not a reply", 77, 0, 0, 0, 1, false},
      {"the reply, misaligned", 77, 1, 1, 0, 0, true},
      {"a duplicate of it", 77, 1, 0, 1, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t unexpected = nfsstats.rpcunexpected, invalid = nfsstats.rpcinvalid;
    nfs_clnt_match_xid(nullptr, &nm, reply(c.xid, c.dir, c.lead));
    EXPECT_EQ(nfsstats.rpcunexpected, unexpected + c.unexpected);
    EXPECT_EQ(nfsstats.rpcinvalid, invalid + c.invalid);
    if (c.matched) {
      ASSERT_NE(r.r_mrep, nullptr);
      // The cursor stands after the id and direction.
      auto *w = static_cast<uint8_t *>(nfsm_dissect_xx(6 * NFSX_UNSIGNED, &r.r_md));
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(be32(w + 20), 5u);
      EXPECT_EQ(nm.nm_sent, 15 * NFS_CWNDSCALE) << "out of the window";
      // The 2048 is half the window, added for rounding: 67584 / 4096 is 16 in whole numbers, so
      // the window becomes 4112.
      EXPECT_EQ(nm.nm_cwnd, 4096 + (65536 + 2048) / 4096) << "additive increase";
      EXPECT_FALSE(r.r_flags & R_SENT);
      // delta = 50 + 1 - 100: smoothed 800 - 49, deviation 0 + 49.
      EXPECT_EQ(nm.nm_srtt[0], 751);
      EXPECT_EQ(nm.nm_sdrtt[0], 49);
      EXPECT_EQ(nm.nm_timeouts, 0);
    }
  }
  // A short record.
  int32_t invalid = nfsstats.rpcinvalid;
  // Four bytes cannot hold both the id and the direction, so the record counts as invalid without
  // any lookup succeeding.
  nfs_clnt_match_xid(nullptr, &nm, build({{PLAIN, 4}}, pattern(4)));
  EXPECT_EQ(nfsstats.rpcinvalid, invalid + 1);
  // The request is a local object on a global queue, so it must be taken off before the function
  // returns. The matched reply stays attached to it and is freed here.
  nfs_reqq.remove(&r);
  m_freem(r.r_mrep);
}

}  // namespace
