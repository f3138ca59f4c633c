// The attribute cache on a node of a mount of each version: attribute
// records decoded as servers send them (types, devices, times, sizes) and
// the size rules that protect local writes, one time-out table, the
// directory cookie slots, and the XDR of handles and settable attributes
// compared with encodings written out by hand.
#include <gtest/gtest.h>

#include "kernel_names.h"
#include "mbuf_support.h"
#include "nfs/nfs_common.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/time.h"
#include "sys/vnode.h"

namespace {

using namespace mbt;
using bytes_t = std::vector<uint8_t>;
using words_t = std::vector<uint32_t>;

// Every age in the tests is subtracted from this value. The largest, 100000 in the time-out table,
// gives a modification time of exactly 0, so a smaller value here would make that time negative.
constexpr time_t kNow = 100000;

// Writes each word with its high byte first, as XDR does, whatever the host's byte order: 0x0105
// becomes 00 00 01 05. The expected encodings go through it too, so the tests compare bytes and
// not host integers.
bytes_t xdr(const words_t &w) {
  bytes_t v;
  for (uint32_t x : w)
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
  return v;
}

// A version-2 fattr: type, mode, nlink, uid, gid, size, blocksize, rdev,
// blocks, fsid, fileid, atime, mtime, ctime.
words_t v2fattr(uint32_t type, uint32_t mode, uint32_t size, uint32_t rdev = 0) {
  // Seventeen words. The access time's microseconds are all ones and the change time's are 123456.
  // FieldsOfEachVersion expects the first to read as 0 nanoseconds and the second to arrive in
  // va_gen, not in va_ctime.
  return {type, mode, 3, 1001, 20, size, 8192, rdev, 9, 77, 4242, 500, 0xffffffff, 600, 5, 700, 123456};
}

// A version-3 fattr3: type, mode, nlink, uid, gid, size, used, rdev
// (major, minor), fsid, fileid, atime, mtime, ctime.
words_t v3fattr(uint32_t type, uint32_t mode, uint64_t size, uint32_t major = 0, uint32_t minor = 0) {
  // Twenty-one words, since size, used, fsid and fileid take two words each, high word first. The
  // file id is sent as (1, 4243) and the tests expect va_fileid to be 4243, so its high word does
  // not reach the result. Times are seconds and nanoseconds: 22 stays 22 here, while version 2
  // turns 5 microseconds into 5000.
  return {type, mode, 2, 1001, 20, static_cast<uint32_t>(size >> 32), static_cast<uint32_t>(size), 0, 65536,
          major, minor, 0, 77, 1, 4243, 500, 11, 600, 22, 700, 33};
}

// One mount, one vnode and one nfsnode, held as plain members and tied together with raw pointers,
// so no real mount is needed. A test picks the protocol version by setting nm_flag before it
// decodes anything, and it changes the node's fields directly to set up a state. Whatever a test
// leaves in the node is seen by its next step, which is why the tables reset fields in each round.
class nfs_attr : public MbufTest {
 protected:
  mount mnt_{};
  nfsmount nm_{};
  vnode vn_{};
  nfsnode np_{};
  time_t saved_time_ = 0;

  void SetUp() override {
    MbufTest::SetUp();
    saved_time_ = time_second;
    // The clock is a global and stands still during a test, so n_attrstamp can be compared with
    // kNow exactly. TearDown puts the old value back for the other suites.
    time_second = kNow;
    mnt_.mnt_data = &nm_;
    // Differs from the 77 that both record builders send as fsid, so a test can tell which of the
    // two ends up in va_fsid.
    mnt_.mnt_stat.f_fsid.val[0] = 0x1234;
    nm_.nm_flag = NFSMNT_NFSV3;
    nm_.nm_acregmin = NFS_MINATTRTIMO;
    nm_.nm_acregmax = NFS_MAXATTRTIMO;
    nm_.nm_acdirmin = NFS_MINDIRATTRTIMO;
    nm_.nm_acdirmax = NFS_MAXDIRATTRTIMO;
    vn_.v_mount = &mnt_;
    vn_.v_data = &np_;
    // With no type yet, the first record loaded decides the type and counts as a new one, which
    // also makes the node take over the modification time.
    vn_.v_type = VNON;
    np_.n_vnode = &vn_;
    np_.n_fhp = np_.n_fh;
  }
  // The node is a member and is never reclaimed like a live one, so the cookie blocks that
  // nfs_getcookie allocated have to be freed here by hand. The next pointer is read before its
  // block is freed.
  void TearDown() override {
    for (nfs_cookieblk *b = np_.n_cookies, *n; b != nullptr; b = n) {
      n = b->ncb_next;
      kern_free(b, M_NFSDIROFF);
    }
    time_second = saved_time_;
    MbufTest::TearDown();
  }

  // Loads the record, cut after `cut` bytes, as a reply would carry it.
  int load(const words_t &rec, struct vattr *out = nullptr, int dontshrink = 0, int cut = 30) {
    // The default cut of 30 bytes is not a multiple of four. It falls inside the eighth word
    // (bytes 28 to 31), which is the device number in version 2 and the high half of the used
    // bytes in version 3, so each full record makes the decoder join a word split over two mbufs.
    bytes_t b = xdr(rec);
    mbuf *m = chain_of(b, cut);
    nfsm_dcursor d = {m, m->m_data};
    // The loader takes the address of the vnode pointer, so it gets a local copy and the fixture's
    // own vnode stays the one the tests look at.
    vnode *vp = &vn_;
    int error = nfs_loadattrcache(&vp, &d, out, dontshrink);
    // The chain is freed on success and on failure alike. Callers read the attributes after this
    // point, so they must look only at `out` and the node, never at the reply.
    m_freem(m);
    return error;
  }
  static mbuf *chain_of(const bytes_t &b, int cut) {
    // A cut of 0, or one at or past the end, gives a single mbuf. The one-word reply of 4 bytes in
    // the post-operation table takes this path with its cut of 10, because a second mbuf would
    // have a negative length.
    if (cut <= 0 || static_cast<size_t>(cut) >= b.size()) return build({{PLAIN, static_cast<int>(b.size())}}, b);
    return build({{PLAIN, cut}, {PLAIN, static_cast<int>(b.size()) - cut}}, b);
  }
};

// The modes are octal with the file type in the top bits: 0020644 is a character device with
// permissions 0644, and only the permission part is expected in va_mode. Version 3 sends major and
// minor apart, so (8, 1) is expected as 8 * 256 + 1 = 0x801. Type 10 keeps its low three bits, 10
// & 7 = 2, a directory.
TEST_F(nfs_attr, TypesAsServersSendThem) {
  struct {
    const char *name;
    bool v3;
    words_t rec;
    enum vtype type;
    uint16_t mode;
    int32_t rdev;
  } const cases[] = {
      {"v2 VREG with a character device's mode bits", false, v2fattr(1, 0020644, 0, 0x0105), VCHR, 0644, 0x0105},
      {"v2 VCHR without a device number is a FIFO", false, v2fattr(4, 0020644, 0, 0xffffffff), VFIFO, 0644, -1},
      {"v2 VNON takes the mode's type", false, v2fattr(0, 0040755, 0), VDIR, 0755, 0},
      {"v2 unknown type 6 takes the mode's type", false, v2fattr(6, 0100600, 0), VREG, 0600, 0},
      {"v2 VREG without type bits", false, v2fattr(1, 0644, 0), VREG, 0644, 0},
      {"v2 VLNK keeps its type whatever the mode", false, v2fattr(5, 0100777, 0), VLNK, 0777, 0},
      {"v3 FIFO", true, v3fattr(7, 0600, 0), VFIFO, 0600, 0},
      {"v3 socket", true, v3fattr(6, 0755, 0), VSOCK, 0755, 0},
      {"v3 block device numbers", true, v3fattr(3, 0060640, 0, 8, 1), VBLK, 0640, 0x801},
      {"v3 type bits above 7 are dropped", true, v3fattr(8 | 2, 04755, 0), VDIR, 04755, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    nm_.nm_flag = c.v3 ? NFSMNT_NFSV3 : 0;
    // Both fields go back to their first state in each round. Otherwise the type of the last
    // record would make the next one a change of type, and the operations set by a FIFO would fail
    // the null check of the case after it.
    vn_.v_type = VNON;
    vn_.v_op = nullptr;
    struct vattr va;
    ASSERT_EQ(load(c.rec, &va), 0);
    EXPECT_EQ(vn_.v_type, c.type);
    EXPECT_EQ(va.va_type, c.type);
    EXPECT_EQ(va.va_mode, c.mode);
    EXPECT_EQ(va.va_rdev, c.rdev);
    EXPECT_EQ(vn_.v_op, c.type == VFIFO ? &nfs_fifoops : nullptr);
  }
}

TEST_F(nfs_attr, FieldsOfEachVersion) {
  nm_.nm_flag = 0;
  struct vattr va;
  ASSERT_EQ(load(v2fattr(1, 0100644, 70000), &va), 0);
  EXPECT_EQ(va.va_size, 70000u);
  EXPECT_EQ(va.va_blocksize, 8192);
  // Version 2 counts blocks of 512 bytes, so 9 blocks are 4608 bytes. Version 3 sends the byte
  // count itself, 65536 below.
  EXPECT_EQ(va.va_bytes, 9u * 512);
  EXPECT_EQ(va.va_fileid, 4242);
  EXPECT_EQ(va.va_fsid, 0x1234) << "the mount's id, not the server's";
  EXPECT_EQ(va.va_nlink, 3);
  EXPECT_EQ(va.va_uid, 1001u);
  EXPECT_EQ(va.va_gid, 20u);
  EXPECT_EQ(va.va_atime.tv_sec, 500);
  EXPECT_EQ(va.va_atime.tv_nsec, 0) << "all-ones microseconds";
  EXPECT_EQ(va.va_mtime.tv_sec, 600);
  EXPECT_EQ(va.va_mtime.tv_nsec, 5000);
  EXPECT_EQ(va.va_ctime.tv_sec, 700);
  EXPECT_EQ(va.va_ctime.tv_nsec, 0);
  EXPECT_EQ(va.va_gen, 123456u);
  EXPECT_EQ(np_.n_attrstamp, kNow);
  EXPECT_EQ(np_.n_mtime.tv_sec, 600) << "a new type records the known modification time";

  nm_.nm_flag = NFSMNT_NFSV3;
  // The node still holds the version-2 file of 70000 bytes. Clearing type and size makes the next
  // record load as a first one, so the size rules for a known file play no part.
  vn_.v_type = VNON;
  np_.n_size = 0;
  // Both halves of the size are nonzero, so a decoder that lost or swapped the high word would not
  // give 0x100000005.
  ASSERT_EQ(load(v3fattr(1, 0644, 0x100000005ull), &va), 0);
  EXPECT_EQ(va.va_size, 0x100000005ull);
  EXPECT_EQ(va.va_bytes, 65536u);
  EXPECT_EQ(va.va_blocksize, 512);
  EXPECT_EQ(va.va_fileid, 4243);
  EXPECT_EQ(va.va_mtime.tv_sec, 600);
  EXPECT_EQ(va.va_mtime.tv_nsec, 22);
  EXPECT_EQ(va.va_ctime.tv_nsec, 33);
  EXPECT_EQ(va.va_gen, 123456u) << "version 3 leaves the generation";

  // Without its last word the record is 80 bytes and not 84. All fields but the final nanoseconds
  // are there, and the load must still fail as a whole.
  words_t shortrec = v3fattr(1, 0644, 1);
  shortrec.pop_back();
  EXPECT_EQ(load(shortrec, &va), EBADRPC);
}

// A server that gives a known handle another type: the node takes it, but
// the per-type record it kept (a directory's cookie blocks, a file's hidden
// name) is never read as the other kind's.
TEST_F(nfs_attr, ANodeGivenAnotherTypeKeepsNoRecordOfTheOldOne) {
  struct vattr va;
  ASSERT_EQ(load(v3fattr(2, 0755, 512), &va), 0);
  ASSERT_EQ(vn_.v_type, VDIR);
  ASSERT_NE(nfs_getcookie(&np_, 4096, 1), nullptr);
  ASSERT_NE(np_.n_cookies, nullptr);
  ASSERT_EQ(load(v3fattr(1, 0644, 4096), &va), 0);
  EXPECT_EQ(vn_.v_type, VREG);
  EXPECT_EQ(np_.n_cookies, nullptr) << "the directory's blocks are freed";

  // A file waiting for its hidden name's removal does not become a
  // directory: the handle is stale.
  struct sillyrename sp = {};
  // The node borrows a record that lives on the stack. It is taken out again at the end of the
  // test, so that the node does not keep a pointer to it after the test returns.
  np_.n_sillyrename = &sp;
  // A successful load would set the stamp to kNow. Starting from 0 shows that the refused record
  // did not refresh the cache.
  np_.n_attrstamp = 0;
  EXPECT_EQ(load(v3fattr(2, 0755, 512), &va), ESTALE);
  EXPECT_EQ(vn_.v_type, VREG);
  EXPECT_EQ(np_.n_sillyrename, &sp);
  EXPECT_EQ(np_.n_attrstamp, 0);
  np_.n_sillyrename = nullptr;
}

// When a smaller size from the server is refused for an unmodified file, the stamp is expected to
// be 0. The local 10000 stays in use, but the attributes count as expired, so the next lookup in
// the cache misses. A modified file that keeps its size stays fresh. For directories neither
// NMODIFIED nor dontshrink has an effect.
TEST_F(nfs_attr, SizeRulesProtectLocalWrites) {
  struct {
    const char *name;
    enum vtype type;
    int flags;
    uint64_t node, server;
    int dontshrink;
    uint64_t size;
    bool changed, stale;
  } const cases[] = {
      {"modified file keeps what it wrote", VREG, NMODIFIED, 10000, 4096, 0, 10000, false, false},
      {"unmodified file takes the server's", VREG, 0, 10000, 4096, 0, 4096, true, false},
      {"post-op attributes never shrink", VREG, 0, 10000, 4096, 1, 10000, false, true},
      {"post-op attributes may grow", VREG, 0, 4096, 10000, 1, 10000, true, false},
      {"modified file grown elsewhere", VREG, NMODIFIED, 4096, 10000, 0, 10000, true, false},
      {"directories take the server's", VDIR, NMODIFIED, 1024, 512, 1, 512, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The type already matches the record, so this is an update of a known node and not a change
    // of type. Assigning the flags whole also clears the NSIZECHANGED left by the case before.
    vn_.v_type = c.type;
    np_.n_flag = static_cast<int16_t>(c.flags);
    np_.n_size = c.node;
    struct vattr va;
    ASSERT_EQ(load(v3fattr(c.type == VDIR ? 2 : 1, 0755, c.server), &va, c.dontshrink), 0);
    EXPECT_EQ(va.va_size, c.size);
    EXPECT_EQ(np_.n_vattr.va_size, c.size);
    EXPECT_EQ(np_.n_size, c.size);
    EXPECT_EQ((np_.n_flag & NSIZECHANGED) != 0, c.changed);
    EXPECT_EQ(np_.n_attrstamp == 0, c.stale);
  }
}

// The time-out is a tenth of the time since the last modification, held between the limits for the
// node's type. An age of 200 gives 20 for a file, but a directory's minimum is higher and wins;
// 500 gives 50, which lies between the directory limits; 100000 gives 10000 and is cut to the file
// maximum.
TEST_F(nfs_attr, TimeoutGrowsWithTheFilesAge) {
  struct {
    const char *name;
    enum vtype type;
    int flags;
    time_t mtime_age;
    time_t timeo;  // the age of the attributes at which they expire
  } const cases[] = {
      {"a 200 s old file", VREG, 0, 200, 20},
      {"a fresh file gets the minimum", VREG, 0, 10, NFS_MINATTRTIMO},
      {"an old file gets the maximum", VREG, 0, 100000, NFS_MAXATTRTIMO},
      {"a modified file always gets the minimum", VREG, NMODIFIED, 100000, NFS_MINATTRTIMO},
      {"a 200 s old directory gets its minimum", VDIR, 0, 200, NFS_MINDIRATTRTIMO},
      {"a 500 s old directory", VDIR, 0, 500, 50},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vn_.v_type = c.type;
    ASSERT_EQ(load(v3fattr(c.type == VDIR ? 2 : 1, 0755, 0)), 0);
    // The flag and time are set after the load, so the loading rules cannot act on them. The age
    // is taken from n_mtime; the modification time in the loaded record is 600 in each case and
    // would give the same time-out for all files.
    np_.n_flag = static_cast<int16_t>(c.flags);
    np_.n_mtime.tv_sec = static_cast<int32_t>(kNow - c.mtime_age);
    struct vattr va;
    // The counters are global and other tests move them too, so only the differences are checked.
    int32_t hits = nfsstats.attrcache_hits, misses = nfsstats.attrcache_misses;
    // Both sides of the limit are tried. With a time-out of 20, attributes 19 seconds old are a
    // hit and those 20 seconds old are already a miss.
    np_.n_attrstamp = kNow - (c.timeo - 1);
    EXPECT_EQ(nfs_getattrcache(&vn_, &va), 0);
    np_.n_attrstamp = kNow - c.timeo;
    EXPECT_EQ(nfs_getattrcache(&vn_, &va), ENOENT);
    EXPECT_EQ(nfsstats.attrcache_hits, hits + 1);
    EXPECT_EQ(nfsstats.attrcache_misses, misses + 1);
  }
}

TEST_F(nfs_attr, CacheAnswersWithLocalSizeAndFifoTimes) {
  vn_.v_type = VNON;
  ASSERT_EQ(load(v3fattr(7, 0600, 0)), 0);
  // These flags say that the node has newer times of its own. The answer then takes them from
  // n_atim and n_mtim, while the cached record must stay as the server sent it.
  np_.n_flag = NCHG | NACC | NUPD;
  np_.n_atim = {9000, 1};
  np_.n_mtim = {9001, 2};
  struct vattr va;
  ASSERT_EQ(nfs_getattrcache(&vn_, &va), 0);
  EXPECT_EQ(va.va_atime.tv_sec, 9000);
  EXPECT_EQ(va.va_mtime.tv_sec, 9001);
  EXPECT_EQ(np_.n_vattr.va_atime.tv_sec, 500) << "the cache keeps the server's times";

  vn_.v_type = VNON;
  np_.n_flag = 0;
  np_.n_size = 0;
  ASSERT_EQ(load(v3fattr(1, 0644, 4096)), 0);
  // A whole assignment, so a size-change mark set by the load just above is dropped too, and the
  // check at the end sees only what the cache lookup did.
  np_.n_flag = NMODIFIED;
  np_.n_size = 10000;
  ASSERT_EQ(nfs_getattrcache(&vn_, &va), 0);
  EXPECT_EQ(va.va_size, 10000u);
  EXPECT_FALSE(np_.n_flag & NSIZECHANGED) << "answers from the cache never mark a size change";
}

// A slot is found from the offset divided by 4096, less one, because block 0 needs no cookie.
// Offset 4096 is slot 0 of the first cookie block, 31 * 4096 is its slot 30, and 32 * 4096 =
// 131072 starts the second block. The last argument says whether a slot may be added; without it
// an unused slot gives a null pointer, which callers must check for.
TEST_F(nfs_attr, DirectoryCookieSlots) {
  EXPECT_EQ(*nfs_getcookie(&np_, 0, 0), 0u);
  EXPECT_EQ(nfs_getcookie(&np_, 0, 1), &nfs_nullcookie);
  EXPECT_EQ(nfs_getcookie(&np_, -4096, 0), &nfs_nullcookie);
  EXPECT_EQ(nfs_getcookie(&np_, 4096, 0), nullptr) << "a directory never read";
  uint64_t *c1 = nfs_getcookie(&np_, 4096, 1);
  ASSERT_NE(c1, nullptr);
  *c1 = 0xc1;
  EXPECT_EQ(nfs_getcookie(&np_, 4096 + 100, 0), c1) << "any offset inside the block";
  EXPECT_EQ(nfs_getcookie(&np_, 2 * 4096, 0), nullptr);
  uint64_t *c32 = nfs_getcookie(&np_, 131072, 1);
  // Stops the test if no second block was linked, since the next line follows that pointer.
  ASSERT_NE(np_.n_cookies->ncb_next, nullptr);
  EXPECT_EQ(c32, &np_.n_cookies->ncb_next->ncb_cookies[0]) << "block 32 is slot 0 of the second block";
  EXPECT_EQ(nfs_getcookie(&np_, 131072, 0), c32);
  EXPECT_EQ(np_.n_cookies->ncb_count, 1);
  EXPECT_EQ(nfs_getcookie(&np_, 31 * 4096, 0), nullptr) << "a slot past the first block's count";

  np_.n_direofoffset = 8192;
  np_.n_cookieverf = 0x55;
  nfs_invaldir(&vn_);
  EXPECT_EQ(nfs_getcookie(&np_, 4096, 0), nullptr);
  EXPECT_EQ(np_.n_direofoffset, 0u);
  EXPECT_EQ(np_.n_cookieverf, 0u);
}

TEST_F(nfs_attr, HandlesBothWays) {
  // Every byte of the buffer differs, so a handle copied from the wrong place or with a wrong
  // length shows up in the comparison.
  for (int i = 0; i < 64; i++) np_.n_fh[i] = static_cast<uint8_t>(0xa0 + i);
  // Version 2 sends a fixed 32 bytes with no length. Version 3 sends a length word, the handle and
  // zeros up to a multiple of four: 28 gives 4 + 28 = 32 bytes, 30 gives 4 + 30 + 2 = 36, and 64,
  // the size of the whole buffer, gives 68.
  struct {
    int v3;
    int16_t size;
    size_t bytes;
  } const builds[] = {{0, 32, 32}, {1, 28, 32}, {1, 30, 36}, {1, 64, 68}};
  for (const auto &c : builds) {
    SCOPED_TRACE(c.size);
    np_.n_fhsize = c.size;
    mbuf *m = nfsm_reqhead(nullptr, NFSPROC_GETATTR, 0);
    nfsm_bcursor b = {m, m->m_data};
    ASSERT_EQ(nfsm_fhtom_xx(&vn_, c.v3, &b), 0);
    bytes_t want;
    if (c.v3) want = xdr({static_cast<uint32_t>(c.size)});
    want.insert(want.end(), np_.n_fh, np_.n_fh + (c.v3 ? c.size : 32));
    while (want.size() % 4) want.push_back(0);
    EXPECT_EQ(bytes(m), want);
    EXPECT_EQ(want.size(), c.bytes);
    // And back.
    nfsm_dcursor d = {m, m->m_data};
    uint8_t *fh;
    int size;
    ASSERT_EQ(nfsm_getfh_xx(&fh, &size, c.v3, &d), 0);
    EXPECT_EQ(size, c.v3 ? c.size : 32);
    EXPECT_EQ(bytes_t(fh, fh + size), bytes_t(np_.n_fh, np_.n_fh + size));
    // Nothing may be left to read. For the 30-byte handle this shows that the two padding bytes
    // were consumed as well; otherwise the next field of a reply would be read from the wrong
    // place.
    EXPECT_EQ(nfsm_dissect_xx(1, &d), nullptr);
    m_freem(m);
  }
  // An empty handle, one byte more than the 64 that fit, and a length that turns negative as a
  // signed int and would slip past a check of the upper limit alone.
  for (uint32_t len : {0u, 65u, 0x80000000u}) {
    SCOPED_TRACE(len);
    bytes_t b = xdr({len, 0, 0});
    mbuf *m = chain_of(b, 0);
    nfsm_dcursor d = {m, m->m_data};
    uint8_t *fh;
    int size;
    EXPECT_EQ(nfsm_getfh_xx(&fh, &size, 1, &d), EBADRPC);
    m_freem(m);
  }
}

TEST_F(nfs_attr, PostOperationAndWeakCacheConsistency) {
  vn_.v_type = VREG;
  ASSERT_EQ(load(v3fattr(1, 0644, 100)), 0);
  // The time that a reply's pre-operation attributes are compared with. Seconds and nanoseconds
  // both count: 600, 22 matches and 600, 23 does not.
  np_.n_mtime = {600, 22};
  struct {
    const char *name;
    words_t reply;
    // A flag of 1 on entry asks for the comparison, and on return it tells whether the times
    // matched. With 0 on entry it reports whether post-operation attributes were loaded. A reply
    // without pre-operation attributes gives 0 when the comparison was asked for. An expected
    // value of -1 means the flag is not checked.
    int flag_in;
    int err, flag_out;
    bool loaded;
  } const cases[] = {
      {"post-op absent", {0}, 0, 0, 0, false},
      {"wcc without pre-op, post-op loaded", {0, 1}, 0, 0, 1, true},
      {"wcc checked, times match", {1, 0, 5, 600, 22, 700, 0, 1}, 1, 0, 1, true},
      {"wcc checked, times differ", {1, 0, 5, 600, 23, 700, 0, 1}, 1, 0, 0, true},
      {"wcc checked, no pre-op", {0, 1}, 1, 0, 0, true},
      {"wcc short pre-op", {1, 0, 5}, 1, EBADRPC, -1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    words_t w = c.reply;
    if (c.loaded) {
      words_t rec = v3fattr(1, 0644, 200);
      w.insert(w.end(), rec.begin(), rec.end());
    }
    // Back to 100 in each round, so that the 200 in the appended record shows whether it was
    // loaded. The new size is the larger one because post-operation attributes may grow a file but
    // not shrink it.
    np_.n_size = 100;
    np_.n_vattr.va_size = 100;
    bytes_t b = xdr(w);
    mbuf *m = chain_of(b, 10);
    nfsm_dcursor d = {m, m->m_data};
    vnode *vp = &vn_;
    int f = c.flag_in;
    // Only the absent post-operation case is a single word, so the length alone picks the decoder.
    // The other replies start with the pre-operation flag.
    int err = w.size() == 1 ? nfsm_postop_attr_xx(&vp, &f, &d) : nfsm_wcc_data_xx(&vp, &f, &d);
    EXPECT_EQ(err, c.err);
    if (c.flag_out >= 0) EXPECT_EQ(f, c.flag_out);
    EXPECT_EQ(np_.n_size, c.loaded ? 200u : 100u);
    m_freem(m);
  }
  // A post-op record cut short: the flag reads 0.
  bytes_t b = xdr({1, 1, 0644});
  mbuf *m = chain_of(b, 0);
  nfsm_dcursor d = {m, m->m_data};
  vnode *vp = &vn_;
  // Neither 0 nor 1, so the 0 expected below must have been written by the call.
  int f = 7;
  EXPECT_EQ(nfsm_postop_attr_xx(&vp, &f, &d), EBADRPC);
  EXPECT_EQ(f, 0);
  m_freem(m);
}

// Each attribute is a flag word followed by its value if it is set, in the order mode, uid, gid,
// size, access time, modification time. For times, 1 means the server's clock with no value after
// it, and 2 means that seconds and nanoseconds follow.
TEST_F(nfs_attr, SettableAttributesTable) {
  struct vattr only_mode;
  vattr_null(&only_mode);
  only_mode.va_mode = 0640;
  struct vattr all;
  vattr_null(&all);
  all.va_uid = 7;
  all.va_gid = 8;
  all.va_size = 0x100000002ull;
  // Equal to the current second, so it is sent as the server's time (1) without a value. The
  // modification time 1234 is not the current second and goes out in full as 2, 1234, 5678.
  all.va_atime = {static_cast<int32_t>(kNow), 0};
  all.va_mtime = {1234, 5678};
  struct {
    const char *name;
    struct vattr *va;
    int full;
    words_t want;
  } const cases[] = {
      {"only the mode", &only_mode, 1, {1, 0640, 0, 0, 0, 0, 0}},
      {"ids, size and times in full", &all, 1, {0, 1, 7, 1, 8, 1, 1, 2, 1, 2, 1234, 5678}},
      {"a create sends no ids or size", &all, 0, {0, 0, 0, 0, 1, 2, 1234, 5678}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    mbuf *m = nfsm_reqhead(nullptr, NFSPROC_SETATTR, 0);
    nfsm_bcursor b = {m, m->m_data};
    nfsm_v3attrbuild_xx(c.va, c.full, &b);
    EXPECT_EQ(bytes(m), xdr(c.want));
    m_freem(m);
  }
}

}  // namespace

#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfs_vfsops.h"
#include "sys/kernel.h"
#include "sys/socket.h"

namespace {

class nfs_mount_args : public ::testing::Test {
 protected:
  int saved_hz_ = 0, saved_ticks_ = 0;
  void SetUp() override {
    saved_hz_ = hz;
    saved_ticks_ = nfs_ticks;
    hz = 1000;
    // Gives (10000 + 500) / 1000 = 10 clock ticks per NFS tick, or 100 NFS ticks a second at this
    // hz. The expected time-outs depend on it: 15 tenths of a second are 150 ticks, and 60 seconds
    // are 6000.
    nfs_ticks = (hz * 10 + 500) / 1000;
  }
  void TearDown() override {
    hz = saved_hz_;
    nfs_ticks = saved_ticks_;
  }
};

// One row sets one argument and reads one field of the mount. The two member pointers let a single
// loop serve fields of either structure.
struct mount_case {
  const char *name;
  int sotype;
  int argflags;
  int nfs_args::*field;
  int32_t value;
  int nfsmount::*result;
  int want;
};

TEST_F(nfs_mount_args, ArgumentsTable) {
  constexpr int V3 = NFSMNT_NFSV3;
  // Transfer sizes are cut down to a multiple of 512 and then held to the limits: 1000 becomes
  // 512, and 100 would become 0 and is raised to 512. The upper limit depends on version and
  // transport: 8192 for version 2, 16384 for version 3 over UDP and 32768 over TCP.
  const mount_case cases[] = {
      {"wsize 1000 in whole blocks", SOCK_STREAM, V3 | NFSMNT_WSIZE, &nfs_args::wsize, 1000, &nfsmount::nm_wsize, 512},
      {"wsize 100 at least a block", SOCK_STREAM, V3 | NFSMNT_WSIZE, &nfs_args::wsize, 100, &nfsmount::nm_wsize, 512},
      {"wsize 100,000 over TCP", SOCK_STREAM, V3 | NFSMNT_WSIZE, &nfs_args::wsize, 100000, &nfsmount::nm_wsize, 32768},
      {"wsize 100,000 over UDP", SOCK_DGRAM, V3 | NFSMNT_WSIZE, &nfs_args::wsize, 100000, &nfsmount::nm_wsize, 16384},
      {"rsize 100,000 on version 2", SOCK_DGRAM, NFSMNT_RSIZE, &nfs_args::rsize, 100000, &nfsmount::nm_rsize, 8192},
      {"rsize not set is still capped", SOCK_DGRAM, 0, &nfs_args::rsize, 0, &nfsmount::nm_rsize, 8192},
      {"readdir 20,000 under rsize 8,192", SOCK_DGRAM, V3 | NFSMNT_READDIRSIZE, &nfs_args::readdirsize, 20000,
       &nfsmount::nm_readdirsize, 8192},
      {"readdir 1,000 unrounded", SOCK_STREAM, V3 | NFSMNT_READDIRSIZE, &nfs_args::readdirsize, 1000,
       &nfsmount::nm_readdirsize, 1000},
      {"timeo 5 is one second", SOCK_DGRAM, NFSMNT_TIMEO, &nfs_args::timeo, 5, &nfsmount::nm_timeo, 100},
      {"timeo 15 tenths", SOCK_DGRAM, NFSMNT_TIMEO, &nfs_args::timeo, 15, &nfsmount::nm_timeo, 150},
      {"timeo 1000 is 60 seconds", SOCK_DGRAM, NFSMNT_TIMEO, &nfs_args::timeo, 1000, &nfsmount::nm_timeo, 6000},
      {"timeo 0 ignored", SOCK_DGRAM, NFSMNT_TIMEO, &nfs_args::timeo, 0, &nfsmount::nm_timeo, 100},
      {"retrans 1 ignored", SOCK_DGRAM, NFSMNT_RETRANS, &nfs_args::retrans, 1, &nfsmount::nm_retry, 10},
      {"retrans 500 at most 100", SOCK_DGRAM, NFSMNT_RETRANS, &nfs_args::retrans, 500, &nfsmount::nm_retry, 100},
      {"groups 40 at most 16", SOCK_DGRAM, NFSMNT_MAXGRPS, &nfs_args::maxgrouplist, 40, &nfsmount::nm_numgrps, 16},
      {"read-ahead 9 at most 4", SOCK_DGRAM, NFSMNT_READAHEAD, &nfs_args::readahead, 9, &nfsmount::nm_readahead, 4},
      {"dead threshold 20 at most 9", SOCK_DGRAM, NFSMNT_DEADTHRESH, &nfs_args::deadthresh, 20,
       &nfsmount::nm_deadthresh, 9},
      {"commit size at least the write size", SOCK_DGRAM, NFSMNT_WCOMMITSIZE, &nfs_args::wcommitsize, 100,
       &nfsmount::nm_wcommitsize, 8192},
      {"directory lower limit not given", SOCK_DGRAM, NFSMNT_ACDIRMIN, &nfs_args::acdirmin, -1,
       &nfsmount::nm_acdirmin, 30},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    mount mnt{};
    nfsmount nm{};
    // As a new mount is made before its arguments are applied.
    nm.nm_wsize = nm.nm_rsize = (c.argflags & NFSMNT_NFSV3) && c.sotype == SOCK_STREAM ? 32768 : 8192;
    nm.nm_readdirsize = 8192;
    nm.nm_timeo = 100;
    nm.nm_retry = 10;
    nm.nm_numgrps = 16;
    nm.nm_readahead = 1;
    nm.nm_deadthresh = 9;
    nm.nm_sotype = c.sotype;
    nfs_args args{};
    args.version = NFS_ARGSVERSION;
    args.sotype = c.sotype;
    // The flags decide which arguments count. All other fields of args are zero and must not
    // replace the values given to the mount above.
    args.flags = c.argflags;
    args.*c.field = c.value;
    nfs_decode_args(&mnt, &nm, &args);
    EXPECT_EQ(nm.*c.result, c.want);
  }
}

TEST_F(nfs_mount_args, LimitsFlagsAndReadOnly) {
  mount mnt{};
  nfsmount nm{};
  nm.nm_rsize = nm.nm_wsize = 8192;
  nfs_args args{};
  args.sotype = SOCK_STREAM;
  args.flags = NFSMNT_NOCONN | NFSMNT_RDIRPLUS | NFSMNT_ACREGMIN | NFSMNT_ACREGMAX;
  // The lower limit is above the upper one on purpose. The lower one is expected to give way, so
  // both end at 10.
  args.acregmin = 100;
  args.acregmax = 10;
  mount_option_list opts;
  opts.init();
  char ro[] = "ro";
  mount_option opt{};
  opt.name = ro;
  opts.insert_tail(&opt);
  // The list links to `opt` and its name on the stack, so both must outlive the calls below.
  mnt.mnt_optnew = &opts;
  nfs_decode_args(&mnt, &nm, &args);
  EXPECT_EQ(nm.nm_acregmin, 10);
  EXPECT_EQ(nm.nm_acregmax, 10);
  EXPECT_EQ(nm.nm_acdirmin, 30);
  EXPECT_EQ(nm.nm_acdirmax, 60);
  EXPECT_FALSE(nm.nm_flag & NFSMNT_NOCONN) << "a stream socket connects";
  EXPECT_FALSE(nm.nm_flag & NFSMNT_RDIRPLUS) << "a version-2 call does not exist";
  EXPECT_TRUE(mnt.mnt_flag & MF_READ_ONLY);
  EXPECT_EQ(nm.nm_sotype, SOCK_STREAM);

  // An update without "ro" makes it writable; flags only add up.
  opts.remove(&opt);
  mnt.mnt_flag |= MF_UPDATE;
  args.flags = NFSMNT_NFSV3 | NFSMNT_SOFT;
  nfs_decode_args(&mnt, &nm, &args);
  EXPECT_FALSE(mnt.mnt_flag & MF_READ_ONLY);
  EXPECT_EQ(nm.nm_flag & (NFSMNT_NFSV3 | NFSMNT_SOFT), NFSMNT_NFSV3 | NFSMNT_SOFT);
  EXPECT_EQ(nfs_iosize(&nm), 8192);
  // With both transfer sizes below 4096, the I/O size is expected to stay at 4096; above, 8192 is
  // used as it is.
  nm.nm_rsize = nm.nm_wsize = 1024;
  EXPECT_EQ(nfs_iosize(&nm), 4096);
}

}  // namespace

#include "nfsclient/nfsdiskless.h"

namespace {

TEST(nfs_diskless_record, OlderRecordIsConverted) {
  // Both records are globals, so they are cleared first. The zeros expected later then cannot be
  // confused with values from another test.
  nfs_diskless = {};
  nfsv3_diskless = {};
  nfs_diskless.myif.bytes[NFS_IFRA_FAMILY] = 2;
  nfs_diskless.mygateway.sin_len = 16;
  onfs_args &o = nfs_diskless.root_args;
  int32_t onfs_args::*fields[] = {&onfs_args::addrlen, &onfs_args::sotype, &onfs_args::proto,
                                  &onfs_args::fhsize, &onfs_args::flags, &onfs_args::wsize,
                                  &onfs_args::rsize, &onfs_args::readdirsize, &onfs_args::timeo,
                                  &onfs_args::retrans, &onfs_args::maxgrouplist, &onfs_args::readahead,
                                  &onfs_args::leaseterm, &onfs_args::deadthresh};
  // The fields get 100, 101 and so on in list order, so a value copied to the wrong field is
  // recognised by its number: readahead is the twelfth and holds 111, leaseterm holds 112 and
  // deadthresh 113. The 112 must not turn up in wcommitsize.
  int32_t v = 100;
  for (auto f : fields) o.*f = v++;
  o.addr = 0x1000;
  o.fh = 0x2000;
  o.hostname = 0x3000;
  for (int i = 0; i < 32; i++) nfs_diskless.root_fh[i] = static_cast<uint8_t>(i + 1);
  nfs_diskless.root_saddr.sin_addr.s_addr = 0x0100000a;
  strcpy(nfs_diskless.root_hostnam, "/export/root");
  nfs_diskless.root_time = 0x12345678;
  strcpy(nfs_diskless.my_hostnam, "gw1");
  nfs_diskless_valid = 1;

  nfs_convert_diskless();
  EXPECT_EQ(nfs_diskless_valid, 3);
  const nfs_args &a = nfsv3_diskless.root_args;
  EXPECT_EQ(a.version, 3);
  EXPECT_EQ(a.addr, 0x1000u);
  EXPECT_EQ(a.fh, 0x2000u);
  EXPECT_EQ(a.hostname, 0x3000u);
  EXPECT_EQ(a.addrlen, 100);
  EXPECT_EQ(a.readahead, 111);
  EXPECT_EQ(a.wcommitsize, 0) << "the reserved word is dropped";
  EXPECT_EQ(a.deadthresh, 113);
  EXPECT_EQ(a.acregmin, 0);
  EXPECT_EQ(a.rtblidx, 0);
  EXPECT_EQ(nfsv3_diskless.myif.bytes[NFS_IFRA_FAMILY], 2);
  EXPECT_EQ(nfsv3_diskless.mygateway.sin_len, 16);
  // The size is that of the old fixed handle and not the 103 put into root_args.fhsize above.
  EXPECT_EQ(nfsv3_diskless.root_fhsize, 32);
  EXPECT_EQ(memcmp(nfsv3_diskless.root_fh, nfs_diskless.root_fh, 32), 0);
  EXPECT_EQ(nfsv3_diskless.root_saddr.sin_addr.s_addr, 0x0100000au);
  EXPECT_STREQ(nfsv3_diskless.root_hostnam, "/export/root");
  EXPECT_EQ(nfsv3_diskless.root_time, 0x12345678);
  EXPECT_STREQ(nfsv3_diskless.my_hostnam, "gw1");
  // Clears the global mark so that later code does not take these made-up records for a real boot
  // configuration. The checks above are all EXPECT, which do not leave the test, so this line is
  // reached even when one fails.
  nfs_diskless_valid = 0;
}

}  // namespace
