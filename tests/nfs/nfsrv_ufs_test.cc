// The server's procedures over an exported UFS volume, which has what FAT
// lacks: node numbers for READDIRPLUS, access times that keep an exclusive
// create's verifier, FIFOs, links and symbolic links.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mbuf_zones.h"
#include "nfsrv_calls.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "ufs_fixture.h"

namespace {

using namespace nfsrvtest;

// Mounts a small UFS image, exports it and keeps the handle of its root, from which the tests
// build every call. Requests go straight to the server procedures through rcall, with no socket or
// service thread between. Each reply is read in two forms: words, where index 1 is the status, and
// raw bytes, where word 0 lies at offset 20.
class NfsrvUfs : public UfsMount {
 protected:
  struct mount *mp_ = nullptr;
  fhandle root_{};
  // Mbufs and packet headers in use once the volume is mounted. TearDown expects the same figure,
  // so a test fails if a request or reply chain is leaked.
  int64_t mbufs0_ = 0;

  void SetUp() override {
    UfsMount::SetUp();
    // The base fixture may skip the test. mp_ is then still null, which tells TearDown that there
    // is nothing to unmount.
    if (IsSkipped()) return;
    mbuf_zones_start();
    // The mutex is global and outlives a single test, so it is initialised only by the first
    // fixture that finds it unready.
    if (!mtx_initialized(&nfsd_mtx)) mtx_init(&nfsd_mtx, "nfsd_mtx", nullptr, MTX_DEF);
    auto img = ufstest::makefs(2, 4096, 512, 8192);
    ASSERT_FALSE(img.empty());
    ASSERT_EQ(mount_ufs(img, &mp_, 0), 0) << take_kout();
    if (!mtx_initialized(&mountlist_mtx)) mtx_init(&mountlist_mtx, "mountlist", nullptr, MTX_DEF);
    mtx_lock(&mountlist_mtx);
    // The mount is put on the global list by hand, so TearDown has to take it off again before
    // unmounting.
    mountlist.insert_tail(mp_);
    mtx_unlock(&mountlist_mtx);
    // Root keeps its identity on this export.
    struct export_args a = {};
    a.ex_flags = MF_EXPORTED;
    a.ex_anon.cr_uid = 0;
    a.ex_anon.cr_ngroups = 1;
    ASSERT_EQ(vfs_export(mp_, &a), 0);
    struct vnode *rvp;
    ASSERT_EQ(VFS_ROOT(mp_, LK_EXCLUSIVE, &rvp, curthread), 0);
    root_.fh_fsid = mp_->mnt_stat.f_fsid;
    ASSERT_EQ(VFS_VPTOFH(mp_, rvp, &root_.fh_fid), 0);
    // Only the handle is kept. The vnode's lock and reference are given up here, so the procedures
    // under test can lock the root themselves.
    vput(rvp);
    mbufs0_ = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack);
  }
  void TearDown() override {
    if (mp_ != nullptr) {
      // Counted before the unmount, so that the comparison covers the calls of the test alone.
      EXPECT_EQ(uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack), mbufs0_);
      mtx_lock(&mountlist_mtx);
      mountlist.remove(mp_);
      mtx_unlock(&mountlist_mtx);
      unmount_ufs(mp_);
    }
    UfsMount::TearDown();
  }
  result rcall(nfsrv_proc_t *proc, bool v3, uint32_t procnum, const bytes_t &args) {
    return call(proc, v3, procnum, args, 0);
  }
  // The handle a version 3 reply's post-op handle carries (after the
  // status at word 1).
  static fhandle handle_in(const result &r) {
    fhandle fh{};
    // Word 2 says that a handle follows, word 3 is its length and word 4 starts it: 20 + 4 * 4 =
    // 36. A reply too short to hold one yields an all-zero handle.
    if (r.raw.size() >= 36 + NFSX_V3FH) memcpy(&fh, r.raw.data() + 36, NFSX_V3FH);
    return fh;
  }
  // Asks the server itself through a version 3 GETATTR, so a right answer also proves that the
  // handle resolves. Returns 0 on failure, which is no version 3 file type (they run from 1 for a
  // regular file to 7 for a FIFO).
  uint32_t type_of(const fhandle &fh) {
    result r = rcall(nfsrv_getattr, true, NFSPROC_GETATTR, fh_arg(fh, true));
    return r.words.size() > 2 && r.words[1] == 0 ? r.words[2] : 0;
  }
};

TEST_F(NfsrvUfs, ExclusiveCreateVerifier) {
  // Mode word 2 is EXCLUSIVE, and the two words after it are the 8-byte verifier that takes the
  // place of attributes.
  bytes_t excl = cat({fh_arg(root_, true), xdr_name("excl"), be({2, 0x11223344, 0x55667788})});
  result first = rcall(nfsrv_create, true, NFSPROC_CREATE, excl);
  ASSERT_GE(first.words.size(), 2u);
  ASSERT_EQ(first.words[1], 0u);
  // The resent call finds its own verifier and answers the same file.
  result again = rcall(nfsrv_create, true, NFSPROC_CREATE, excl);
  ASSERT_GE(again.words.size(), 2u);
  EXPECT_EQ(again.words[1], 0u);
  const fhandle a = handle_in(first), b = handle_in(again);
  EXPECT_EQ(memcmp(&a, &b, NFSX_V3FH), 0);
  // Same name, but the verifier's last word ends in 89 instead of 88. This is another client's
  // create, so it must get 17, EEXIST, and not the existing file.
  result other = rcall(nfsrv_create, true, NFSPROC_CREATE,
                       cat({fh_arg(root_, true), xdr_name("excl"), be({2, 0x11223344, 0x55667789})}));
  ASSERT_GE(other.words.size(), 2u);
  EXPECT_EQ(other.words[1], 17u);
}

TEST_F(NfsrvUfs, SpecialFilesAndLinks) {
  // Version 2 CREATE of a character device of size 0xFFFFFFFF makes a FIFO.
  result fifo2 = rcall(nfsrv_create, false, NFSPROC_CREATE, cat({fh_arg(root_, false), xdr_name("pipe2"),
                                                                   sattr2(0020644, 0xffffffffu)}));
  ASSERT_GE(fifo2.words.size(), 2u);
  ASSERT_EQ(fifo2.words[1], 0u);
  fhandle pipe2{};
  // A version 2 reply has the handle right after the status, at word 2: 20 + 2 * 4 = 28.
  memcpy(&pipe2, fifo2.raw.data() + 28, NFSX_V3FH);
  EXPECT_EQ(type_of(pipe2), 7u);
  struct special_case {
    const char *name;
    nfsrv_proc_t *proc;
    uint32_t procnum;
    bytes_t args;
    uint32_t status, type;
  };
  // The wanted types are those of version 3: 2 directory, 4 character device, 5 symbolic link, 7
  // FIFO. Type word 12 is outside that range and is expected to give 4, the value of its low three
  // bits. Only the device carries two more words, its major and minor numbers. Status 63 is
  // ENAMETOOLONG.
  const special_case cases[] = {
      {"MKNOD of a FIFO", nfsrv_mknod, NFSPROC_MKNOD, cat({fh_arg(root_, true), xdr_name("pipe3"), be({7}), sattr3()}),
       0, 7},
      {"MKNOD type word 12 is a character device", nfsrv_mknod, NFSPROC_MKNOD,
       cat({fh_arg(root_, true), xdr_name("cdev"), be({12}), sattr3(), be({0, 5})}), 0, 4},
      {"SYMLINK", nfsrv_symlink, NFSPROC_SYMLINK,
       cat({fh_arg(root_, true), xdr_name("link"), sattr3(), xdr_name("small")}), 0, 5},
      {"SYMLINK text of 1025 bytes", nfsrv_symlink, NFSPROC_SYMLINK,
       cat({fh_arg(root_, true), xdr_name("long2"), sattr3(), xdr_name(std::string(1025, 'x'))}), 63, 0},
      {"MKDIR", nfsrv_mkdir, NFSPROC_MKDIR, cat({fh_arg(root_, true), xdr_name("newdir"), sattr3()}), 0, 2},
  };
  for (const special_case &c : cases) {
    SCOPED_TRACE(c.name);
    result r = rcall(c.proc, true, c.procnum, c.args);
    // A refused call also returns 0 from the procedure; its error travels in the status word of
    // the reply.
    EXPECT_EQ(r.ret, 0);
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], c.status);
    if (c.status == 0) EXPECT_EQ(type_of(handle_in(r)), c.type);
  }
  // READLINK gives the text whole.
  result look = rcall(nfsrv_lookup, true, NFSPROC_LOOKUP, cat({fh_arg(root_, true), xdr_name("link")}));
  ASSERT_GE(look.words.size(), 2u);
  ASSERT_EQ(look.words[1], 0u);
  fhandle link{};
  // LOOKUP has no "handle follows" word, so the handle starts one word earlier than in a CREATE
  // reply, at 32 instead of 36.
  memcpy(&link, look.raw.data() + 32, NFSX_V3FH);
  result text = rcall(nfsrv_readlink, true, NFSPROC_READLINK, fh_arg(link, true));
  ASSERT_GE(text.words.size(), 3u + NFSX_V3FATTR / 4 + 1);
  // After the status come the attribute flag at word 2 and the attributes, then the length of the
  // text.
  EXPECT_EQ(text.words[2 + 1 + NFSX_V3FATTR / 4], 5u);
  // The text ends the reply: five characters and three bytes of padding, hence the range from 8 to
  // 3 bytes before the end.
  EXPECT_EQ(std::string(text.raw.end() - 8, text.raw.end() - 3), "small");
  // LINK: a second name of the file; onto an existing name EEXIST.
  look = rcall(nfsrv_lookup, true, NFSPROC_LOOKUP, cat({fh_arg(root_, true), xdr_name("small")}));
  fhandle small{};
  memcpy(&small, look.raw.data() + 32, NFSX_V3FH);
  for (auto [name, status] : {std::pair{"small2", 0u}, std::pair{"short", 17u}}) {
    SCOPED_TRACE(name);
    result r = rcall(nfsrv_link, true, NFSPROC_LINK, cat({fh_arg(small, true), fh_arg(root_, true), xdr_name(name)}));
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], status);
    // Success and EEXIST must both carry the file's attributes and the directory's before and
    // after attributes, with nothing behind them.
    reader rd{r.words, 2};
    EXPECT_TRUE(rd.postop());
    EXPECT_EQ(rd.wcc(), std::make_pair(true, true));
    EXPECT_TRUE(rd.done());
  }
}

TEST_F(NfsrvUfs, ReaddirplusGivesHandlesAndAttributes) {
  // Cookie and cookie verifier are two zero words each, which starts at the beginning; then come
  // 8192 bytes of directory information and 32768 for the whole reply.
  result r = rcall(nfsrv_readdirplus, true, NFSPROC_READDIRPLUS,
                   cat({fh_arg(root_, true), be({0, 0, 0, 0, 8192, 32768})}));
  ASSERT_GE(r.words.size(), 2u);
  ASSERT_EQ(r.words[1], 0u);
  reader rd{r.words, 2};
  EXPECT_TRUE(rd.postop());
  rd.i += 2;  // verifier
  std::vector<std::string> names;
  // A 1 precedes each entry. The 0 that ends the list is consumed by the loop's last test, which
  // leaves the reader on the eof word.
  while (rd.next() == 1) {
    rd.i += 2;  // file id
    uint32_t len = rd.next();
    size_t at = 20 + rd.i * 4;
    std::string name(r.raw.begin() + static_cast<long>(at), r.raw.begin() + static_cast<long>(at + len));
    names.push_back(name);
    // Names are padded to a multiple of four, so "small" with its 5 bytes takes two words.
    rd.i += nfsm_rndup(static_cast<int>(len)) / 4;
    rd.i += 2;  // cookie
    uint32_t type = 0;
    ASSERT_TRUE(rd.postop(&type)) << name;
    ASSERT_EQ(rd.next(), 1u) << name;  // handle follows
    ASSERT_EQ(rd.next(), uint32_t{NFSX_V3FH});
    fhandle fh;
    memcpy(&fh, r.raw.data() + 20 + rd.i * 4, NFSX_V3FH);
    rd.i += NFSX_V3FH / 4;
    // The handle names the entry.
    if (name != "..") EXPECT_EQ(type_of(fh), type) << name;
  }
  EXPECT_EQ(rd.next(), 1u);  // eof
  EXPECT_TRUE(rd.done());
  for (const char *n : {".", "small", "dir", "short"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

}  // namespace
