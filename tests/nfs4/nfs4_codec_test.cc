// The version-4 compound codec against vectors written out by hand: what
// the encoders put on the wire, and what the decoders accept, refuse and
// record, whatever the chain's cut.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mbuf_support.h"
#include "nfs4client/nfs4.h"
#include "nfs4client/nfs4_dev.h"
#include "nfs4client/nfs4_idmap.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "support/kuio.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

using namespace mbt;
using bytes_t = std::vector<uint8_t>;

// Writes each word most significant byte first, as XDR wants: 0x0102 becomes 00 00 01 02.
bytes_t W(std::initializer_list<uint32_t> ws) {
  bytes_t v;
  for (uint32_t w : ws)
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(w >> s));
  return v;
}
// Takes the left side by value, so joining vectors leaves the operands as they were.
bytes_t operator+(bytes_t a, const bytes_t &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The length word counts the text without its padding: "nobody" gives a 6, six characters and two
// zero bytes, 12 bytes in all.
bytes_t xdr_str(const std::string &s) {
  bytes_t v = W({static_cast<uint32_t>(s.size())});
  v.insert(v.end(), s.begin(), s.end());
  while (v.size() % 4 != 0) v.push_back(0);
  return v;
}
bytes_t zeros(size_t n) { return bytes_t(n, 0); }

// Supplies a file node with a known handle and an empty attribute set, and two helpers. built runs
// encoders and returns their bytes for comparison with a vector; decoded feeds a vector to a
// decoder over many mbuf layouts. No server or mount takes part.
class nfs4_codec : public MbufTest {
 protected:
  nfsnode np_{};
  vnode vn_{};
  struct vattr va_{};
  void SetUp() override {
    MbufTest::SetUp();
    nfsm_v4init();
    // The identity caches with no daemon behind the device.
    static bool once = [] {
      if (mtxpool_lockbuilder == nullptr)
        mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
      nfs4dev_init();
      idmap_init();
      return true;
    }();
    ASSERT_TRUE(once);
    // Node and vnode point at each other, since the code under test may start from either. The
    // handle is the eight bytes f0 to f7, easy to spot in the output.
    vn_.v_data = &np_;
    np_.n_vnode = &vn_;
    np_.n_fhp = np_.n_fh;
    np_.n_fhsize = 8;
    for (int i = 0; i < 8; i++) np_.n_fh[i] = static_cast<uint8_t>(0xf0 + i);
    // Marks every attribute as absent, so a test sends only those it sets.
    vattr_null(&va_);
  }
  // Builds with `fn` behind an empty buffer and returns the bytes.
  template <typename F>
  bytes_t built(F fn, int expect = 0) {
    mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    // The buffer starts with length 0 and the cursor at its first data byte, so the returned bytes
    // are just what the encoders appended, across any mbufs they added.
    m->m_len = 0;
    nfsm_bcursor b = {m, mtod(m, uint8_t *)};
    // An expectation that does not stop the function, so the chain is freed even when the encoder
    // returns another code.
    EXPECT_EQ(fn(&b), expect);
    bytes_t out = bytes(m);
    m_freem(m);
    return out;
  }
  // Decodes `wire` with `fn` over chains cut at every 4-byte boundary and
  // in single bytes; every cut must give the same result.
  template <typename F>
  int decoded(const bytes_t &wire, F fn) {
    // A wire of 12 bytes is tried whole, as twelve mbufs of one byte, and split 4+8 and 8+4.
    // Values that straddle mbufs are thus met at each position.
    std::vector<std::vector<int>> cuts = {{static_cast<int>(wire.size())}, std::vector<int>(wire.size(), 1)};
    for (size_t at = 4; at < wire.size(); at += 4) cuts.push_back({static_cast<int>(at), static_cast<int>(wire.size() - at)});
    int first = -1;
    for (const auto &lens : cuts) {
      std::vector<seg> segs;
      for (int l : lens) segs.push_back({PLAIN, l});
      mbuf *m = build(segs, wire);
      nfsm_dcursor d = {m, mtod(m, uint8_t *)};
      // fn runs once per layout, so a callback that fills a captured variable must clear it itself
      // if old values could hide a miss.
      int err = fn(&d);
      if (first == -1) first = err;
      EXPECT_EQ(err, first) << "cut into " << lens.size();
      // Frees from the head kept in m, because the decoder moves the cursor's own mbuf pointer
      // along the chain.
      m_freem(m);
    }
    return first;
  }
};

TEST_F(nfs4_codec, AttributesToSetEncodeOnlyWhatIsPresent) {
  // Each vector is the bitmap's word count, its two words, the byte length of the values, and the
  // values. Mode is attribute 33, so bit 1 of the second word. Size 0 with an owner takes 8 + 4 +
  // 8 = 20 bytes. Each time takes 16: a 1 for "client's time", 64-bit seconds and nanoseconds, so
  // -2 goes out as ffffffff fffffffe.
  struct {
    const char *what;
    void (*set)(struct vattr *);
    bytes_t wire;
  } const cases[] = {
      {"mode only", [](struct vattr *v) { v->va_mode = 0644; }, W({2, 0, 0x2, 4, 0644})},
      {"size 0 and an unmappable owner", [](struct vattr *v) { v->va_size = 0, v->va_uid = 4242; },
       W({2, 0x10, 0x10, 20, 0, 0}) + xdr_str("nobody")},
      {"group goes out as nogroup", [](struct vattr *v) { v->va_gid = 7; }, W({2, 0, 0x20, 12}) + xdr_str("nogroup")},
      {"times set to the client's, seconds sign-extended",
       [](struct vattr *v) { v->va_atime = {5, 7}, v->va_mtime = {-2, 9}; },
       W({2, 0, 0x410000, 32, 1, 0, 5, 7, 1, 0xffffffff, 0xfffffffe, 9})},
      {"nothing", [](struct vattr *) {}, W({2, 0, 0, 0})},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    // va_ is shared by the rows, so attributes of the row before must be wiped first.
    vattr_null(&va_);
    cs.set(&va_);
    nfs4_compound cp;
    nfs_v4initcompound(&cp);
    bytes_t got = built([&](nfsm_bcursor *b) { return nfsm_v4build_setattr_xx(&cp, &va_, nullptr, b); });
    // With no open context given, the state id goes out as 16 zero bytes ahead of the attributes.
    EXPECT_EQ(got, W({NFSV4OP_SETATTR}) + zeros(16) + cs.wire);
  }
}

TEST_F(nfs4_codec, CompoundFrameAndOperationArguments) {
  // 41 is the owner's sequence number and 0x0a0b0c0d its identity, which is sent as a 4-byte
  // opaque owner name.
  nfs4_lowner owner{0, 41, 0x0a0b0c0d};
  nfs4_fctx fc{};
  fc.lop = &owner;
  // Sixteen different bytes, so that a shifted or shortened state id would show in the output.
  for (int i = 0; i < 16; i++) fc.stateid[i] = static_cast<uint8_t>(i + 1);
  bytes_t sid(fc.stateid, fc.stateid + 16);
  nfsmount nm{};
  nm.nm_clientid = 0x1122334455667788ull;
  nfs4_compound cp;
  nfs_v4initcompound(&cp);
  cp.nmp = &nm;
  nfs4_oparg_open open{};
  open.fflags = FREAD | FWRITE | O_CREAT | O_TRUNC;
  va_.va_mode = 0600;
  // A size that must not reach the wire: O_TRUNC on a create sends size 0 in its place.
  va_.va_size = 99;
  open.vap = &va_;
  open.name = "f";
  open.namelen = 1;
  open.fcp = &fc;
  nfs4_oparg_getattr ga{};
  ga.bm = &nfsv4_getattrbm;
  nfs4_oparg_getfh gfh{};
  bytes_t got = built([&](nfsm_bcursor *b) {
    int e = nfsm_v4build_compound_xx(&cp, "nfs4_open()", b);
    // The first error is kept and skips the builders after it.
    e = e ?: nfsm_v4build_putfh_xx(&cp, &vn_, b);
    e = e ?: nfsm_v4build_open_xx(&cp, &open, b);
    e = e ?: nfsm_v4build_getattr_xx(&cp, &ga, b);
    e = e ?: nfsm_v4build_getfh_xx(&cp, &gfh, b);
    // The operation count stands ahead of the operations but is known only after they are built,
    // so this call comes last. The 4 behind the tag and minor version is the result.
    nfsm_v4build_finalize_xx(&cp);
    return e;
  });
  bytes_t fh = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7};
  // In the OPEN, 3 is read plus write access and the 0 after it denies nothing; the client id
  // follows as two words, then the owner. The 1 and 0 ask for an unchecked create. The 0 ahead of
  // "f" is the claim type: open by name.
  bytes_t want = xdr_str("nfs4_open()") + W({0, 4}) + W({NFSV4OP_PUTFH, 8}) + fh +
                 W({NFSV4OP_OPEN, 41, 3, 0, 0x11223344, 0x55667788, 4, 0x0a0b0c0d, 1, 0}) +
                 W({2, 0x10, 0x2, 12, 0, 0, 0600}) + W({0}) + xdr_str("f") +
                 W({NFSV4OP_GETATTR, 2, 0x00100112, 0x0020823a}) + W({NFSV4OP_GETFH});
  EXPECT_EQ(got, want) << "truncating a created file sends size 0";
  // Building also leaves notes for the reply: that a sequence number was used, and by which open
  // context. GETATTR learns its vnode from the compound, where PUTFH left it, as ga was never
  // given one.
  EXPECT_EQ(cp.seqidused, 1);
  EXPECT_EQ(cp.fcp, &fc);
  EXPECT_EQ(ga.vp, &vn_);

  struct {
    const char *what;
    std::function<int(nfs4_compound *, nfsm_bcursor *)> fn;
    bytes_t wire;
  } const ops[] = {
      {"open without create", [&](nfs4_compound *c, nfsm_bcursor *b) {
         // Works on a copy, so the other rows keep the full set of flags. Building does not
         // advance the owner's number either: each row that sends it expects 41.
         nfs4_oparg_open o = open;
         o.fflags = FREAD;
         return nfsm_v4build_open_xx(c, &o, b);
       }, W({NFSV4OP_OPEN, 41, 1, 0, 0x11223344, 0x55667788, 4, 0x0a0b0c0d, 0, 0}) + xdr_str("f")},
      {"open create without attributes", [&](nfs4_compound *c, nfsm_bcursor *b) {
         nfs4_oparg_open o = open;
         o.fflags = FWRITE | O_CREAT;
         o.vap = nullptr;
         return nfsm_v4build_open_xx(c, &o, b);
       }, W({NFSV4OP_OPEN, 41, 2, 0, 0x11223344, 0x55667788, 4, 0x0a0b0c0d, 1, 0, 0, 0, 0}) + xdr_str("f")},
      {"close", [&](nfs4_compound *c, nfsm_bcursor *b) { return nfsm_v4build_close_xx(c, &fc, b); },
       W({NFSV4OP_CLOSE, 41}) + sid},
      {"open confirm", [&](nfs4_compound *c, nfsm_bcursor *b) { return nfsm_v4build_open_confirm_xx(c, &fc, b); },
       W({NFSV4OP_OPEN_CONFIRM}) + sid + W({41})},
      {"read", [&](nfs4_compound *c, nfsm_bcursor *b) {
         nfs4_oparg_read r{};
         // An offset above 32 bits, 2^32 + 8192, to check both halves: they go out as 1 and 8192,
         // followed by the count.
         r.off = 0x100000000ull + 8192;
         r.maxcnt = 8192;
         r.fcp = &fc;
         return nfsm_v4build_read_xx(c, &r, b);
       }, W({NFSV4OP_READ}) + sid + W({1, 8192, 8192})},
      {"write pads its data", [&](nfs4_compound *c, nfsm_bcursor *b) {
         // Five bytes announce a count of 5, not 8; the three zeros behind them only fill up the
         // last word.
         char data[5] = {'a', 'b', 'c', 'd', 'e'};
         kuio k(data, 5, DIR_WRITE);
         nfs4_oparg_write w{};
         w.off = 10;
         w.stable = 2;
         w.cnt = 5;
         w.uiop = &k.u;
         w.fcp = &fc;
         return nfsm_v4build_write_xx(c, &w, b);
       }, W({NFSV4OP_WRITE}) + sid + W({0, 10, 2, 5}) + bytes_t{'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
      {"commit", [&](nfs4_compound *c, nfsm_bcursor *b) { return nfsm_v4build_commit_xx(c, 5, 6, b); },
       W({NFSV4OP_COMMIT, 0, 5, 6})},
      {"readdir", [&](nfs4_compound *c, nfsm_bcursor *b) {
         // The 64-bit cookie goes out as 0 and 3, and cnt as the second of the two limits. The
         // first limit, 512, is set by the encoder and not by this row.
         nfs4_oparg_readdir rd{};
         rd.cookie = 3;
         memset(rd.verf, 0xee, 8);
         rd.cnt = 8192;
         rd.bm = &nfsv4_readdirbm;
         return nfsm_v4build_readdir_xx(c, &rd, b);
       }, W({NFSV4OP_READDIR, 0, 3, 0xeeeeeeee, 0xeeeeeeee, 512, 8192, 2, 0x00100902, 0})},
      {"renew", [&](nfs4_compound *c, nfsm_bcursor *b) { return nfsm_v4build_renew_xx(c, 0xabcdef0012345678ull, b); },
       W({NFSV4OP_RENEW, 0xabcdef00, 0x12345678})},
      {"symlink", [&](nfs4_compound *c, nfsm_bcursor *b) {
         // va_ still holds mode 0600 and size 99 from the compound above; without the reset the
         // size would be sent with the link.
         vattr_null(&va_);
         va_.va_mode = 0777;
         nfs4_oparg_create cr{NF4LNK, "target", &va_, "ln", 2};
         return nfsm_v4build_create_xx(c, &cr, b);
       }, W({NFSV4OP_CREATE, NF4LNK}) + xdr_str("target") + xdr_str("ln") + W({2, 0, 2, 4, 0777})},
      {"rename", [&](nfs4_compound *c, nfsm_bcursor *b) { return nfsm_v4build_rename_xx(c, "a", 1, "bcdef", 5, b); },
       W({NFSV4OP_RENAME}) + xdr_str("a") + xdr_str("bcdef")},
      {"lookupp", [&](nfs4_compound *c, nfsm_bcursor *b) { return nfsm_v4build_simple_xx(c, NFSV4OP_LOOKUPP, b); },
       W({NFSV4OP_LOOKUPP})},
      {"access", [&](nfs4_compound *c, nfsm_bcursor *b) {
         nfs4_oparg_access a{0x1d, 0, 0};
         return nfsm_v4build_access_xx(c, &a, b);
       }, W({NFSV4OP_ACCESS, 0x1d})},
  };
  for (const auto &op : ops) {
    SCOPED_TRACE(op.what);
    nfs4_compound c;
    // A fresh compound for each row, so the operation count checked below must be exactly 1.
    nfs_v4initcompound(&c);
    c.nmp = &nm;
    EXPECT_EQ(built([&](nfsm_bcursor *b) { return op.fn(&c, b); }), op.wire);
    EXPECT_EQ(c.req_nops, 1);
  }
}

TEST_F(nfs4_codec, ResultsDecodeOrFailAsBadRpc) {
  // Each wire starts with the operation number and its status. A nonzero status, like the 2 of the
  // failed LOOKUP, is reported as EBADRPC by the decoder. A row's function returns -1, which no
  // row expects, when decoding succeeds but gives wrong contents.
  struct {
    const char *what;
    bytes_t wire;
    int (*fn)(nfsm_dcursor *);
    int err;
  } const cases[] = {
      {"getfh of 128 bytes", W({NFSV4OP_GETFH, 0, 128}) + zeros(128),
       [](nfsm_dcursor *d) {
         // 128 bytes is the largest handle version 4 allows, so this must pass and the next size
         // must not.
         nfs4_oparg_getfh g{};
         int e = nfsm_v4dissect_getfh_xx(nullptr, &g, d);
         return e == 0 && g.fh_len != 128 ? -1 : e;
       }, 0},
      {"getfh of 129 bytes", W({NFSV4OP_GETFH, 0, 129}) + zeros(132),
       [](nfsm_dcursor *d) {
         // The wire holds 132 bytes, the padded size of 129, so the refusal comes from the length
         // and not from missing data.
         nfs4_oparg_getfh g{};
         return nfsm_v4dissect_getfh_xx(nullptr, &g, d);
       }, EBADRPC},
      {"another operation's result", W({NFSV4OP_GETATTR, 0, 128}),
       [](nfsm_dcursor *d) {
         nfs4_oparg_getfh g{};
         return nfsm_v4dissect_getfh_xx(nullptr, &g, d);
       }, EBADRPC},
      {"a failed operation", W({NFSV4OP_LOOKUP, 2}),
       [](nfsm_dcursor *d) { return nfsm_v4dissect_simple_xx(nullptr, NFSV4OP_LOOKUP, 0, d); }, EBADRPC},
      {"three bitmap words", W({NFSV4OP_GETATTR, 0, 3, 0, 0, 0, 0}),
       [](nfsm_dcursor *d) {
         // All three words are zero and the record is otherwise well formed; the word count alone
         // is refused.
         nfs4_oparg_getattr g{};
         return nfsm_v4dissect_getattr_xx(nullptr, &g, d);
       }, EBADRPC},
      {"an attribute the client does not decode", W({NFSV4OP_GETATTR, 0, 1, 0x4, 4, 1}),
       [](nfsm_dcursor *d) {
         // Attribute values carry no lengths of their own, so the decoder cannot step over one it
         // does not know and has to refuse the record.
         nfs4_oparg_getattr g{};
         return nfsm_v4dissect_getattr_xx(nullptr, &g, d);
       }, EBADRPC},
      {"an empty bitmap with length 0", W({NFSV4OP_GETATTR, 0, 0, 0}),
       [](nfsm_dcursor *d) {
         nfs4_oparg_getattr g{};
         return nfsm_v4dissect_getattr_xx(nullptr, &g, d);
       }, 0},
      {"open with no delegation", W({NFSV4OP_OPEN, 0}) + zeros(16) + W({1, 0, 5, 0, 6, 4, 1, 0, 0}),
       [](nfsm_dcursor *d) {
         // After the state id come the directory's change information (1, then 5 and 6 as 64-bit
         // values), the result flags 4, a bitmap of one word, and delegation type 0, none.
         nfs4_lowner o{};
         nfs4_fctx f{};
         f.lop = &o;
         nfs4_oparg_open op{};
         op.fcp = &f;
         return nfsm_v4dissect_open_xx(nullptr, &op, d);
       }, 0},
      {"open with a read delegation", W({NFSV4OP_OPEN, 0}) + zeros(16) + W({1, 0, 5, 0, 6, 4, 0, 1}),
       [](nfsm_dcursor *d) {
         // Here the bitmap is empty and the delegation type is 1. The wire stops there, so the
         // error must come from the type itself, before any delegation body is read.
         nfs4_lowner o{};
         nfs4_fctx f{};
         f.lop = &o;
         nfs4_oparg_open op{};
         op.fcp = &f;
         return nfsm_v4dissect_open_xx(nullptr, &op, d);
       }, EOPNOTSUPP},
      {"readlink of length 0", W({NFSV4OP_READLINK, 0, 0}),
       [](nfsm_dcursor *d) {
         char buf[8];
         kuio k(buf, 8, DIR_READ);
         return nfsm_v4dissect_readlink_xx(nullptr, &k.u, d);
       }, EBADRPC},
      {"readlink cut to the caller's room", W({NFSV4OP_READLINK, 0}) + xdr_str("0123456789"),
       [](nfsm_dcursor *d) {
         char buf[8] = {};
         // Room for 4 of the 10 characters. The decoder must fill it and succeed, not fail for the
         // rest.
         kuio k(buf, 4, DIR_READ);
         int e = nfsm_v4dissect_readlink_xx(nullptr, &k.u, d);
         return e == 0 && (k.u.remaining != 0 || memcmp(buf, "0123", 4) != 0) ? -1 : e;
       }, 0},
      // A word count whose byte count passes 2^31 must not move the
      // cursor back.
      {"a setattr bitmap of 2^29 words", W({NFSV4OP_SETATTR, 0, 0x20000000, 0}),
       [](nfsm_dcursor *d) { return nfsm_v4dissect_setattr_xx(nullptr, d); }, EBADRPC},
      {"a setattr bitmap of 2^30 - 1 words", W({NFSV4OP_SETATTR, 0, 0x3fffffff, 0}),
       [](nfsm_dcursor *d) { return nfsm_v4dissect_setattr_xx(nullptr, d); }, EBADRPC},
      {"a create bitmap of 2^29 + 1 words", W({NFSV4OP_CREATE, 0, 1, 0, 0, 0, 0, 0x20000001, 0}),
       [](nfsm_dcursor *d) {
         // Five words of change information come before the bitmap count. 2^29 + 1 words are 2^31
         // + 4 bytes, which is negative in a signed 32-bit length. In the setattr rows above, 2^30
         // - 1 words would likewise become -4.
         nfs4_changeinfo ci{};
         return nfsm_v4dissect_create_xx(nullptr, &ci, d);
       }, EBADRPC},
      {"a setattr bitmap of two words", W({NFSV4OP_SETATTR, 0, 2, 7, 9}),
       [](nfsm_dcursor *d) {
         int e = nfsm_v4dissect_setattr_xx(nullptr, d);
         // The words 7 and 9 are skipped unread, and the cursor must end exactly behind them: in
         // the last mbuf, at the end of its data.
         return e == 0 && (d->md->m_next != nullptr || d->dpos != mtod(d->md, uint8_t *) + d->md->m_len) ? -1 : e;
       }, 0},
      {"truncated write result", W({NFSV4OP_WRITE, 0, 1000, 2, 0}),
       [](nfsm_dcursor *d) {
         // The count and commit level are there, but only 4 of the verifier's 8 bytes.
         nfs4_oparg_write w{};
         return nfsm_v4dissect_write_xx(nullptr, &w, d);
       }, EBADRPC},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    EXPECT_EQ(decoded(cs.wire, cs.fn), cs.err);
  }
}

TEST_F(nfs4_codec, AttributeRecordDecodesEveryAskedValue) {
  // TYPE, SIZE, FSID, FILEID, MODE, NUMLINKS, OWNER, OWNER_GROUP, RAWDEV,
  // TIME_ACCESS, TIME_MODIFY: the client's own GETATTR bitmap.
  bytes_t values = W({1, 0, 20000, 0, 7, 0, 9, 1, 2, 0755, 3}) + xdr_str("0") + xdr_str("wheel") +
                   W({4, 5, 0, 1000, 11, 0, 2000, 22});
  // Values stand in the order of their attribute numbers, with no tags between them. They add up
  // to 96 bytes: 44 for the numbers ahead of the names, 8 and 12 for the two strings, 32 for the
  // device and times.
  bytes_t wire = W({2, 0x00100112, 0x0020823a, static_cast<uint32_t>(values.size())}) + values;
  nfsv4_fattr fa{};
  EXPECT_EQ(decoded(wire,
                    [&](nfsm_dcursor *d) {
                      // Cleared for each layout, so a value left by the layout before cannot pass
                      // for a decoded one.
                      fa = {};
                      return nfsm_v4dissect_attrs_xx(&fa, d);
                    }),
            0);
  EXPECT_EQ(fa.fa4_valid, FA4V_TYPE | FA4V_SIZE | FA4V_FSID | FA4V_FILEID | FA4V_MODE | FA4V_NLINK | FA4V_UID |
                              FA4V_GID | FA4V_RDEV | FA4V_ATIME | FA4V_MTIME);
  EXPECT_EQ(fa.fa4_size, 20000u);
  EXPECT_EQ(fa.fa4_fsid_major, 7u);
  EXPECT_EQ(fa.fa4_fsid_minor, 9u);
  EXPECT_EQ(nfs_v4fileid4_to_fileid(fa.fa4_fileid), 3u) << "file id (1, 2)";
  EXPECT_EQ(fa.fa4_mode, 0755);
  EXPECT_EQ(fa.fa4_uid, NFS4_NOBODY_ID) << "no identity daemon answers";
  EXPECT_EQ(fa.fa4_gid, NFS4_NOBODY_ID);
  EXPECT_EQ(fa.fa4_rdev_major, 4u);
  EXPECT_EQ(fa.fa4_atime.sec, 1000u);
  EXPECT_EQ(fa.fa4_mtime.nsec, 22u);
  // One byte too many or too few announced.
  for (uint32_t off : {+4u, static_cast<uint32_t>(-4)}) {
    bytes_t bad = wire;
    uint32_t len = static_cast<uint32_t>(values.size()) + off;
    // Overwrites the length word, which starts at byte 12, after the bitmap count and its two
    // words.
    for (int i = 0; i < 4; i++) bad[12 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    nfsv4_fattr f{};
    EXPECT_EQ(decoded(bad, [&](nfsm_dcursor *d) { return nfsm_v4dissect_attrs_xx(&f, d); }), EBADRPC);
  }
}

// The server advances an owner's sequence number only for an operation it got to, so the client
// must follow the results and not the request. OPEN is the second operation here: a result count
// of 4 covers it and moves 41 to 42, while a count of 1 covers only PUTFH.
TEST_F(nfs4_codec, OwnerSequenceIdMovesOnlyWhenItsOperationHasAResult) {
  struct {
    const char *what;
    bytes_t reply;  // tag and result count
    uint32_t seqid_after;
  } const cases[] = {
      {"PUTFH, OPEN, GETATTR, GETFH all succeed", xdr_str("") + W({4}), 42},
      {"the compound failed and is not decoded", bytes_t{}, 41},
      {"only PUTFH came back", xdr_str("") + W({1}), 41},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    nfs4_lowner owner{0, 41, 1};
    nfs4_fctx fc{};
    fc.lop = &owner;
    nfs4_compound cp;
    nfs_v4initcompound(&cp);
    nfs4_oparg_open open{};
    open.fflags = FREAD;
    open.name = "x";
    open.namelen = 1;
    open.fcp = &fc;
    nfs4_oparg_getattr ga{};
    ga.bm = &nfsv4_getattrbm;
    nfs4_oparg_getfh gfh{};
    (void)built([&](nfsm_bcursor *b) {
      // The bytes are thrown away. What matters is the record that building leaves in cp, so the
      // count is not finalised either.
      int e = nfsm_v4build_compound_xx(&cp, "nfs4_open()", b);
      e = e ?: nfsm_v4build_putfh_xx(&cp, &vn_, b);
      e = e ?: nfsm_v4build_open_xx(&cp, &open, b);
      e = e ?: nfsm_v4build_getattr_xx(&cp, &ga, b);
      return e ?: nfsm_v4build_getfh_xx(&cp, &gfh, b);
    });
    // The row with an empty reply skips decoding, so the compound keeps the result count it was
    // initialised with.
    if (!cs.reply.empty()) {
      mbuf *m = build({{PLAIN, static_cast<int>(cs.reply.size())}}, cs.reply);
      nfsm_dcursor d = {m, mtod(m, uint8_t *)};
      EXPECT_EQ(nfsm_v4dissect_compound_xx(&cp, &d), 0);
      m_freem(m);
    }
    // Passed 0 in all three rows, so the difference between them comes only from the decoded
    // result count.
    EXPECT_EQ(nfs_v4postop(&cp, 0), 0);
    EXPECT_EQ(owner.nfs4_seqid, cs.seqid_after);
  }
}

TEST_F(nfs4_codec, FormatStringsRoundTrip) {
  uint8_t verf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  bytes_t got = built([&](nfsm_bcursor *b) {
    // The arguments are variadic and not converted to the format, so their types must match it: u
    // takes 32 bits, h 64 bits, s and o a length and a pointer, k a byte count.
    return nfsm_buildf_xx(b, "uhsok", 7u, 0x0102030405060708ull, 3, "abc", 8, verf, 5);
  });
  // The string takes a length word and a padded word; o writes its 8 bytes without a length; k
  // with 5 takes 8, rounded up to whole words. Only the first 28 bytes are compared, as k's
  // contents are left open.
  ASSERT_EQ(got.size(), 4u + 8 + 8 + 8 + 8);
  EXPECT_EQ(bytes_t(got.begin(), got.begin() + 28), W({7, 0x01020304, 0x05060708}) + xdr_str("abc") +
                                                        bytes_t(verf, verf + 8));
  uint32_t u = 0;
  uint64_t h = 0;
  uint8_t v[8] = {};
  // The final word stands for the 4 bytes that k steps over; it is stored nowhere.
  bytes_t in = W({9, 0, 10}) + bytes_t(verf, verf + 8) + W({0xdead});
  EXPECT_EQ(decoded(in, [&](nfsm_dcursor *d) { return nfsm_dissectf_xx(d, "uhok", &u, &h, 8, v, 4); }), 0);
  EXPECT_EQ(u, 9u);
  EXPECT_EQ(h, 10u);
  EXPECT_EQ(memcmp(v, verf, 8), 0);
  // Two words asked of a wire that holds one: running out of data is EBADRPC.
  EXPECT_EQ(decoded(W({9}), [&](nfsm_dcursor *d) { return nfsm_dissectf_xx(d, "uu", &u, &u); }), EBADRPC);
}

}  // namespace
