// The server's handles and first procedures over an exported FAT volume
// made by mkfs.fat: handles decoded, refused and mapped to vnodes under the
// export's rules, the access check with and without the owner override,
// and GETATTR, ACCESS, NULL and the no-op over both versions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "mbuf_zones.h"
#include "msdosfs_fixture.h"
#include "nfsrv_calls.h"
#include "nfsserver/nfs_srv.h"
#include "kernel_names.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "netinet/in.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/socket.h"
#include "sys/proc.h"
#include "sys/vnode_if.h"

using namespace fattest;

namespace {

using namespace nfsrvtest;

// Shortens encoded arguments to their first n bytes. A version 3 handle cut to 20 bytes keeps its
// length word and 16 bytes of the handle, less than the length promises.
bytes_t cut(bytes_t v, size_t n) {
  v.resize(n);
  return v;
}

// The volume is mounted with kOwner as the owner of its files, kOther is a user with no special
// rights to them, and kAnon is the identity the export gives to mapped callers.
constexpr uint32_t kOwner = 1000, kOther = 2000, kAnon = 65534;

class NfsrvFat : public FatMount {
 protected:
  struct mount *mp_ = nullptr;
  fhandle root_{}, file_{}, big_{};
  std::string big_text_;
  int64_t mbufs0_ = 0;

  void SetUp() override {
    FatMount::SetUp();
    mbuf_zones_start();
    // The mutex is shared by the tests of the process, and initialising it a second time would be
    // an error, hence the check.
    if (!mtx_initialized(&nfsd_mtx)) mtx_init(&nfsd_mtx, "nfsd_mtx", nullptr, MTX_DEF);
    // A skipped SetUp still runs TearDown, with mp_ null; the null checks there and in
    // unmount_exported() let it pass.
    if (!have_tools()) GTEST_SKIP() << "mkfs.fat and mtools are not installed";
    // The helper's own ASSERTs return only from the helper. Without this wrapper SetUp would go on
    // with a null mp_ after a failed mount.
    ASSERT_NO_FATAL_FAILURE(mount_exported({}));
    struct vnode *rvp;
    ASSERT_EQ(VFS_ROOT(mp_, LK_EXCLUSIVE, &rvp, curthread), 0);
    int error;
    struct vnode *vp = lookup(rvp, "host.txt", &error);
    ASSERT_NE(vp, nullptr) << error;
    file_ = handle_of(vp);
    vput(vp);
    // The text repeats after 53 characters, and 512 is no multiple of 53, so each of the file's 40
    // clusters starts at a different place in the pattern (512 % 53 = 35 characters further on). A
    // read that returns the wrong cluster therefore does not compare equal.
    for (int i = 0; i < 20000; i++) big_text_ += static_cast<char>('A' + (i * 7) % 53);
    vp = create(rvp, "big.bin", &error);
    ASSERT_NE(vp, nullptr) << error;
    ASSERT_EQ(write(vp, 0, big_text_), 0);
    big_ = handle_of(vp);
    vput(vp);
    vput(rvp);
    // The public file system is global state; clearing it makes a zero-length or all-zero handle
    // stale until a test sets up a public export.
    nfs_pub = {};
    // Both zones are summed because an mbuf may come from either. Taken last, the count leaves out
    // what the mounting and file creation above still hold.
    mbufs0_ = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack);
  }
  void TearDown() override {
    // Every request and reply chain was freed.
    if (mp_ != nullptr) EXPECT_EQ(uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack), mbufs0_);
    // The mount has to leave the mount list and be unmounted before the base fixture takes down
    // what lies beneath it.
    unmount_exported();
    FatMount::TearDown();
  }
  // A new FAT16 volume of 512-byte clusters holding host.txt, mounted with
  // the options beside the fixture's and exported; its root handle in
  // root_.
  void mount_exported(const Options &more) {
    // host.txt is a copy of the machine's own host name file, so its contents and size vary; the
    // tests use its name, handle and attributes but do not compare its data.
    auto img = mkfs("-F 16 -s 1", 8192, {{"mcopy", "/etc/hostname", "::/host.txt"}});
    ASSERT_FALSE(img.empty());
    // Files of mode 0000 and directories of 0754, all owned by kOwner.
    Options opts = {{"uid", std::to_string(kOwner)}, {"mask", "0"}, {"dirmask", "492"}};
    // The masks are decimal strings: 492 is 7 * 64 + 5 * 8 + 4, octal 0754. The caller's options
    // are added after the fixture's.
    opts.insert(opts.end(), more.begin(), more.end());
    ASSERT_EQ(mount_fat(img, opts, &mp_), 0) << take_kout();
    // Handles find their mount on the mount list, as a mount call leaves it.
    if (!mtx_initialized(&mountlist_mtx)) mtx_init(&mountlist_mtx, "mountlist", nullptr, MTX_DEF);
    // The list is changed under its mutex, and unmount_exported() undoes the insertion in the same
    // way.
    mtx_lock(&mountlist_mtx);
    mountlist.insert_tail(mp_);
    mtx_unlock(&mountlist_mtx);
    export_as(0);
    struct vnode *rvp;
    ASSERT_EQ(VFS_ROOT(mp_, LK_EXCLUSIVE, &rvp, curthread), 0);
    root_ = handle_of(rvp);
    vput(rvp);
  }
  // Calling this twice does no harm: the first call clears mp_ and the second returns at once. A
  // test can therefore replace the volume in mid-run and leave the new one to TearDown.
  void unmount_exported() {
    if (mp_ == nullptr) return;
    mtx_lock(&mountlist_mtx);
    // The mount leaves the list first, so that no handle can be resolved to it while it is being
    // unmounted.
    mountlist.remove(mp_);
    mtx_unlock(&mountlist_mtx);
    unmount_fat(mp_);
    mp_ = nullptr;
  }
  // Sets the export rules of the mount, with `flags` added to the plain export. Tests call it
  // again to change the rules between cases, and each call gives the complete set: export_as(0)
  // takes back a read-only flag set earlier.
  void export_as(uint32_t flags) {
    struct export_args a = {};
    a.ex_flags = MF_EXPORTED | flags;
    a.ex_anon.cr_uid = kAnon;
    // Two groups, where the callers of the credential test have one, so that the group count alone
    // shows whether a credential was replaced by the anonymous one.
    a.ex_anon.cr_ngroups = 2;
    a.ex_anon.cr_groups[0] = 65533;
    a.ex_anon.cr_groups[1] = 7;
    ASSERT_EQ(vfs_export(mp_, &a), 0);
  }
  fhandle handle_of(struct vnode *vp) {
    // Cleared first, because handles are compared byte by byte with those in replies; bytes the
    // file system does not fill in must be zero on this side.
    fhandle fh{};
    // The file-system id comes from mp_, so the vnode has to be one of that mount's. A handle made
    // before the volume is replaced does not belong to the new one.
    fh.fh_fsid = mp_->mnt_stat.f_fsid;
    EXPECT_EQ(VFS_VPTOFH(mp_, vp, &fh.fh_fid), 0);
    return fh;
  }

  result call(nfsrv_proc_t *proc, bool v3, uint32_t procnum, const bytes_t &args, uint32_t uid = kOwner,
              bool datagram = false) {
    return nfsrvtest::call(proc, v3, procnum, args, uid, datagram);
  }

  // The entries of a READDIR reply from the reader's place on: their names
  // appended, the last one's cookie kept.
  static void read_entries(const result &r, reader &rd, bool v3, std::vector<std::string> *names, uint32_t *cookie) {
    // The word 1 announces another entry and 0 ends the list. The loop consumes the 0 too, which
    // leaves the reader at the end-of-file word. A reply that runs out early yields 0xdeadbeef,
    // which also ends the loop.
    while (rd.next() == 1) {
      // The file id takes two words in version 3 and one in version 2; the cookie further down
      // likewise. Of a version 3 cookie only the low word is kept, enough for the small
      // directories listed here.
      if (v3) rd.next();
      rd.next();
      uint32_t len = rd.next();
      // The reader counts words from accept_stat, which is word 5 of the whole reply, so its
      // position i lies at byte 20 + 4 * i of the raw bytes.
      size_t at = 20 + rd.i * 4;
      names->emplace_back(r.raw.begin() + static_cast<long>(at), r.raw.begin() + static_cast<long>(at + len));
      // Names are padded to whole words: a name of 7 bytes, such as big.bin, moves the reader on
      // by 8 / 4 = 2 words.
      rd.i += nfsm_rndup(static_cast<int>(len)) / 4;
      if (v3) rd.next();
      *cookie = rd.next();
    }
  }
  // The handle with its file-system id changed: no mount has it.
  static fhandle stale_of(const fhandle &fh) {
    fhandle s = fh;
    s.fh_fsid.val[0] ^= 0x5a5a;
    return s;
  }
  // Reads the whole file through its vnode, so that a test can check what a procedure left on the
  // volume without relying on nfsrv_read. The handle is still resolved under the export's rules,
  // as kOwner.
  std::string read_file(const fhandle &fh) {
    struct vnode *vp = nullptr;
    int rdonly = 0;
    struct ucred cr = {};
    cr.cr_uid = kOwner;
    cr.cr_ngroups = 1;
    mtx_lock(&nfsd_mtx);
    // The lock argument 1 returns the vnode locked, which the read needs; vput() then gives up
    // both the lock and the reference.
    EXPECT_EQ(nfsrv_fhtovp(const_cast<fhandle *>(&fh), 1, &vp, &cr, nullptr, nullptr, &rdonly, 1), 0);
    mtx_unlock(&nfsd_mtx);
    if (vp == nullptr) return {};
    std::string s = read_at(vp, 0, static_cast<int>(size_of(vp)));
    vput(vp);
    return s;
  }
};

// Handles of right and wrong shape go through GETATTR. A handle whose length is not the server's,
// or whose bytes run out, fails in decoding and gets accept_stat 4 (GARBAGE_ARGS) with no status
// after it. One that decodes but leads to no file system is accepted and gets status 70 (STALE).
TEST_F(NfsrvFat, GetattrOverHandles) {
  fhandle stale = root_;
  stale.fh_fsid.val[0] ^= 0x5a5a;
  fhandle zero{};
  struct getattr_case {
    const char *name;
    bool v3;
    bytes_t args;
    uint32_t accept;  // accept_stat
    uint32_t status;  // NFS status when accepted
    uint32_t type;    // file type on success
  };
  const getattr_case cases[] = {
      {"v3 root", true, fh_arg(root_, true), 0, 0, 2},
      {"v3 file", true, fh_arg(file_, true), 0, 0, 1},
      {"v2 file", false, fh_arg(file_, false), 0, 0, 1},
      {"v3 public without a public file system", true, fh_arg(zero, true, 0), 0, 70, 0},
      {"v2 all-zero handle", false, fh_arg(zero, false), 0, 70, 0},
      {"v3 handle of 32 bytes", true, fh_arg(root_, true, 32), 4, 0, 0},
      {"v3 handle cut short", true, cut(fh_arg(root_, true), 20), 4, 0, 0},
      {"v3 unknown file system", true, fh_arg(stale, true), 0, 70, 0},
      {"v2 unknown file system", false, fh_arg(stale, false), 0, 70, 0},
  };
  for (const getattr_case &c : cases) {
    SCOPED_TRACE(c.name);
    result r = call(nfsrv_getattr, c.v3, NFSPROC_GETATTR, c.args);
    EXPECT_EQ(r.ret, 0);
    ASSERT_FALSE(r.words.empty());
    EXPECT_EQ(r.words[0], c.accept);
    if (c.accept != 0) {
      EXPECT_EQ(r.words.size(), 1u);
      continue;
    }
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], c.status);
    if (c.status != 0) {
      EXPECT_EQ(r.words.size(), 2u);
      continue;
    }
    // The two leading words are accept_stat and the status; the attribute record follows directly,
    // without the presence flag that other version 3 replies put in front of it.
    ASSERT_EQ(r.words.size(), 2u + (c.v3 ? NFSX_V3FATTR : NFSX_V2FATTR) / 4);
    EXPECT_EQ(r.words[2], c.type);
    // These are the permissions the mount options gave: 0754 for the root directory, none for the
    // files.
    uint32_t mode = c.type == 2 ? 0754 : 0;
    // Version 2 carries the file-type bits in the mode.
    EXPECT_EQ(r.words[3], c.v3 ? mode : mode | (c.type == 2 ? 0x4000u : 0x8000u));
    // Type, mode, link count and owner come in this order in both versions, which puts the owner
    // in word 5.
    EXPECT_EQ(r.words[5], kOwner);
  }
}

// A version 3 handle of length 0 is the public handle. With a public export it resolves to the
// root directory (type 2), where the same handle is stale in the table of the test above.
TEST_F(NfsrvFat, PublicHandleStandsForThePublicExport) {
  struct export_args a = {};
  a.ex_flags = MF_EXPORTED | MF_PUBLIC_EXPORT;
  a.ex_anon.cr_uid = kAnon;
  ASSERT_EQ(vfs_export(mp_, &a), 0);
  ASSERT_TRUE(nfs_pub.np_valid);
  fhandle zero{};
  result r = call(nfsrv_getattr, true, NFSPROC_GETATTR, fh_arg(zero, true, 0));
  ASSERT_EQ(r.words.size(), 2u + NFSX_V3FATTR / 4);
  EXPECT_EQ(r.words[2], 2u);
  // Where a caller does not allow public handles it is stale.
  struct vnode *vp = nullptr;
  int rdonly = 0;
  struct ucred cr = {};
  cr.cr_uid = kOwner;
  mtx_lock(&nfsd_mtx);
  // The last argument is the one that allows public handles. With 0 the refusal comes although a
  // public file system exists, and the vnode pointer stays null.
  EXPECT_EQ(nfsrv_fhtovp(&zero, 0, &vp, &cr, nullptr, nullptr, &rdonly, 0), ESTALE);
  mtx_unlock(&nfsd_mtx);
  EXPECT_EQ(vp, nullptr);
  (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
}

// The credential passed to nfsrv_fhtovp is rewritten in place by the export's rules, and the later
// access check uses the rewritten one. The cases follow one handle through both steps.
TEST_F(NfsrvFat, ExportRulesOnTheCredential) {
  struct cred_case {
    const char *name;
    uint32_t exflags;
    uint32_t uid;
    uint32_t want_uid;
    int want_ngroups;
    int rdonly;
  };
  const cred_case cases[] = {
      {"a user keeps its identity", 0, kOwner, kOwner, 1, 0},
      {"root runs as the anonymous user", 0, 0, kAnon, 2, 0},
      {"every user mapped", MF_EXPORTANON, kOwner, kAnon, 2, 0},
      {"read-only export", MF_EXRDONLY, kOwner, kOwner, 1, 1},
  };
  for (const cred_case &c : cases) {
    SCOPED_TRACE(c.name);
    export_as(c.exflags);
    struct ucred cr = {};
    cr.cr_uid = c.uid;
    cr.cr_ngroups = 1;
    cr.cr_groups[0] = 5;
    struct vnode *vp = nullptr;
    // Starts at -1 so that the expected 0 and 1 both have to be written by the call.
    int rdonly = -1;
    mtx_lock(&nfsd_mtx);
    ASSERT_EQ(nfsrv_fhtovp(&file_, 0, &vp, &cr, nullptr, nullptr, &rdonly, 1), 0);
    mtx_unlock(&nfsd_mtx);
    EXPECT_EQ(cr.cr_uid, c.want_uid);
    EXPECT_EQ(cr.cr_ngroups, c.want_ngroups);
    if (c.want_uid == kAnon) EXPECT_EQ(cr.cr_groups[1], 7u);
    EXPECT_EQ(rdonly, c.rdonly);
    // Unlocked, referenced.
    EXPECT_EQ(VOP_ISLOCKED(vp, nullptr), 0);
    // Writing a regular file of a read-only export is refused before the
    // mode is looked at; the mode-0000 file is the owner's alone.
    EXPECT_EQ(nfsrv_access(vp, VWRITE, &cr, rdonly, curthread, 1),
              c.rdonly ? EROFS : c.want_uid == kOwner ? 0 : EACCES);
    vrele(vp);
  }
  // Without an export the check refuses.
  struct export_args del = {};
  del.ex_flags = MF_EXPORT_DELETE;
  ASSERT_EQ(vfs_export(mp_, &del), 0);
  result v3 = call(nfsrv_getattr, true, NFSPROC_GETATTR, fh_arg(file_, true));
  // The refusal is 5 (an I/O error) in version 3, whose GETATTR has no permission error among its
  // results, and 13 (permission denied) in version 2.
  EXPECT_EQ(v3.words, (std::vector<uint32_t>{0, 5}));
  result v2 = call(nfsrv_getattr, false, NFSPROC_GETATTR, fh_arg(file_, false));
  EXPECT_EQ(v2.words, (std::vector<uint32_t>{0, 13}));
}

TEST_F(NfsrvFat, OwnerOverrideAndAccess) {
  // The owner of a mode-0000 file may read and write it when asked with the
  // override; ACCESS, which checks without it, grants nothing.
  struct ucred cr = {};
  cr.cr_uid = kOwner;
  cr.cr_ngroups = 1;
  struct vnode *vp = nullptr;
  int rdonly = 0;
  mtx_lock(&nfsd_mtx);
  ASSERT_EQ(nfsrv_fhtovp(&file_, 0, &vp, &cr, nullptr, nullptr, &rdonly, 1), 0);
  mtx_unlock(&nfsd_mtx);
  // The last argument of nfsrv_access is the owner override: with 1 the owner passes a mode of
  // 0000, with 0 the mode alone decides.
  for (int mode : {VREAD, VWRITE}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(nfsrv_access(vp, mode, &cr, 0, curthread, 1), 0);
    EXPECT_EQ(nfsrv_access(vp, mode, &cr, 0, curthread, 0), EACCES);
  }
  // The override is for the file's owner: another user asking with it is still refused.
  struct ucred other = cr;
  other.cr_uid = kOther;
  EXPECT_EQ(nfsrv_access(vp, VREAD, &other, 0, curthread, 1), EACCES);
  vrele(vp);

  struct access_case {
    const char *name;
    const fhandle *fh;
    uint32_t uid;
    uint32_t mask, granted;
  };
  // The mask bits are READ 1, LOOKUP 2, MODIFY 4, EXTEND 8, DELETE 0x10 and EXECUTE 0x20. For a
  // file LOOKUP and DELETE are not tested, so 0x3f comes back as 0x12. The root is 0754, which
  // gives other users read permission: 0x3f comes back as 0x21, READ and the EXECUTE bit, which is
  // returned although they may not search it.
  const access_case cases[] = {
      {"mode-0000 file, owner: nothing tested is granted", &file_, kOwner, 0x2d, 0},
      {"untested bits of a file are echoed", &file_, kOwner, 0x3f, 0x12},
      {"readable, unsearchable directory", &root_, kOther, 0x3f, 0x21},
      {"bits above EXECUTE are echoed", &root_, kOther, 0x101, 0x101},
  };
  for (const access_case &c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t args = fh_arg(*c.fh, true);
    put_be32(args, c.mask);
    result r = call(nfsrv3_access, true, NFSPROC_ACCESS, args, c.uid);
    EXPECT_EQ(r.ret, 0);
    // The words are accept_stat, the status, the presence flag, the attributes and the granted
    // bits, so the grant is the last word.
    ASSERT_EQ(r.words.size(), 2u + 1 + NFSX_V3FATTR / 4 + 1);
    EXPECT_EQ(r.words[1], 0u);
    EXPECT_EQ(r.words[2], 1u);  // attributes follow
    EXPECT_EQ(r.words.back(), c.granted);
  }
  // A stale handle: the status and absent attributes; a missing mask drops
  // the call.
  fhandle stale = root_;
  // This changes the second word of the file-system id, where stale_of() changes the first; both
  // words have to match for a mount to be found.
  stale.fh_fsid.val[1] ^= 1;
  bytes_t args = fh_arg(stale, true);
  put_be32(args, 1);
  EXPECT_EQ(call(nfsrv3_access, true, NFSPROC_ACCESS, args).words, (std::vector<uint32_t>{0, 70, 0}));
  result dropped = call(nfsrv3_access, true, NFSPROC_ACCESS, fh_arg(root_, true));
  EXPECT_EQ(dropped.ret, EBADRPC);
  EXPECT_TRUE(dropped.words.empty());
}

// The largest count depends on version and transport: 32768 over a stream, 16384 over a datagram
// and 8192 in version 2. A larger count, or 0, is answered GARBAGE_ARGS and not shortened. The end
// of the file does shorten a read: from offset 19990 of 20000 bytes, 100 asked for give 10.
TEST_F(NfsrvFat, Read) {
  struct read_case {
    const char *name;
    bool v3;
    const fhandle *fh;
    uint64_t off;
    uint32_t count;
    uint32_t uid;
    bool datagram;
    uint32_t accept, status;
    int got;  // bytes of data; -1: an error reply
  };
  const read_case cases[] = {
      {"v3 owner of a mode-0000 file reads it", true, &big_, 0, 100, kOwner, false, 0, 0, 100},
      {"v2 owner reads it", false, &big_, 0, 100, kOwner, true, 0, 0, 100},
      {"v3 across clusters, odd length", true, &big_, 1001, 12345, kOwner, false, 0, 0, 12345},
      {"v3 up to the end", true, &big_, 19990, 100, kOwner, false, 0, 0, 10},
      {"v3 past the end", true, &big_, 30000, 100, kOwner, false, 0, 0, 0},
      {"v3 32768 over TCP", true, &big_, 0, 32768, kOwner, false, 0, 0, 20000},
      {"v3 32768 over UDP", true, &big_, 0, 32768, kOwner, true, 4, 0, -1},
      {"v3 16384 over UDP", true, &big_, 0, 16384, kOwner, true, 0, 0, 16384},
      {"v2 8193", false, &big_, 0, 8193, kOwner, true, 4, 0, -1},
      {"v3 count 0", true, &big_, 0, 0, kOwner, false, 4, 0, -1},
      {"another user may not", true, &big_, 0, 100, kOther, false, 0, 13, -1},
      {"v3 a directory", true, &root_, 0, 100, kOwner, false, 0, 22, -1},
      {"v2 a directory", false, &root_, 0, 100, kOwner, false, 0, 21, -1},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t args = fh_arg(*c.fh, c.v3);
    // Version 3 has a 64-bit offset, high word first; version 2 has one word and a total count
    // after the count.
    if (c.v3) put_be32(args, static_cast<uint32_t>(c.off >> 32));
    put_be32(args, static_cast<uint32_t>(c.off));
    put_be32(args, c.count);
    if (!c.v3) put_be32(args, 0);  // total count, unused
    result r = call(nfsrv_read, c.v3, NFSPROC_READ, args, c.uid, c.datagram);
    EXPECT_EQ(r.ret, 0);
    ASSERT_GE(r.words.size(), 1u);
    EXPECT_EQ(r.words[0], c.accept);
    if (c.accept != 0) continue;
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], c.status);
    if (c.got < 0) {
      // Version 3 errors carry the attributes when they were read.
      if (c.v3) EXPECT_EQ(r.words.size(), 3u + NFSX_V3FATTR / 4);
      continue;
    }
    ASSERT_EQ(r.raw.size() % 4, 0u);
    // The status ends at byte 28: five header words, accept_stat and the status, 7 * 4. `at`
    // follows the place in the raw bytes and `wi` the same place in the words, which start five
    // words later.
    size_t at = 28 + (c.v3 ? 4 + NFSX_V3FATTR : NFSX_V2FATTR);
    std::vector<uint32_t> &w = r.words;
    size_t wi = 2 + (c.v3 ? 1 + NFSX_V3FATTR / 4 : NFSX_V2FATTR / 4);
    if (c.v3) {
      EXPECT_EQ(w[wi], static_cast<uint32_t>(c.got));
      // End of file is expected when fewer bytes came back than were asked for: 1 for the 10 of
      // 100 at the end and for 0 bytes past it, 0 for a full read of 16384.
      EXPECT_EQ(w[wi + 1], c.got < static_cast<int>(c.count) ? 1u : 0u);  // eof
      wi += 2;
      at += 8;
    }
    // The length word of the data itself. Version 3 has already given the count once before the
    // end-of-file word; version 2 has this one only.
    EXPECT_EQ(w[wi], static_cast<uint32_t>(c.got));
    at += 4;
    ASSERT_EQ(r.raw.size(), at + nfsm_rndup(c.got));
    std::string data(r.raw.begin() + static_cast<long>(at), r.raw.begin() + static_cast<long>(at) + c.got);
    // The offset is limited to the text's size because substr() throws beyond it: for offset 30000
    // it becomes 20000 and the expected data is empty.
    EXPECT_EQ(data, big_text_.substr(c.off < big_text_.size() ? c.off : big_text_.size(), c.got));
    // The padding has to be zero, not what the buffer held before: 12345 bytes are followed by
    // three such bytes, up to 12348.
    for (size_t i = at + c.got; i < r.raw.size(); i++) EXPECT_EQ(r.raw[i], 0) << i;
  }
}


// Names reach the file system after the server's own checks. A slash or NUL byte gives 13, a name
// over 255 bytes 63, and a length that is 0 or promises more bytes than were sent GARBAGE_ARGS.
// Under the public handle the name is a path with %xx escapes, so there a slash separates
// components and nothere/x gives 2 (no such name) instead of 13.
TEST_F(NfsrvFat, Lookup) {
  fhandle zero{};
  struct lookup_case {
    const char *name;
    bool v3, pub;
    const fhandle *dir;
    std::string component;
    // Lets the length word differ from the bytes sent: "host" with a length of 9 is a name that
    // the call does not hold completely.
    int len;  // -1: the component's
    uint32_t accept, status;
    const fhandle *found;
  };
  const std::string long_name(256, 'x');
  const lookup_case cases[] = {
      {"v3 a file", true, false, &root_, "host.txt", -1, 0, 0, &file_},
      {"v2 a file", false, false, &root_, "host.txt", -1, 0, 0, &file_},
      {"names fold case on FAT", true, false, &root_, "BIG.BIN", -1, 0, 0, &big_},
      {"v3 . of the root", true, false, &root_, ".", -1, 0, 0, &root_},
      {"v3 .. of the root stays there", true, false, &root_, "..", -1, 0, 0, &root_},
      {"v2 .. of the root stays there", false, false, &root_, "..", -1, 0, 0, &root_},
      {"v3 no such name", true, false, &root_, "nothere", -1, 0, 2, nullptr},
      {"v2 no such name", false, false, &root_, "nothere", -1, 0, 2, nullptr},
      {"a slash", true, false, &root_, "a/b", -1, 0, 13, nullptr},
      {"a NUL byte", true, false, &root_, std::string("ho\0st", 5), -1, 0, 13, nullptr},
      {"256 bytes", true, false, &root_, long_name, -1, 0, 63, nullptr},
      {"length 0", true, false, &root_, "", -1, 4, 0, nullptr},
      {"name cut short", true, false, &root_, "host", 9, 4, 0, nullptr},
      {"in a file", true, false, &file_, "x", -1, 0, 20, nullptr},
      {"public: %2e is a dot", true, true, &zero, "host%2etxt", -1, 0, 0, &file_},
      {"public: a trailing %4", true, true, &zero, "host.tx%4", -1, 0, 2, nullptr},
      {"public: a path", true, true, &zero, "nothere/x", -1, 0, 2, nullptr},
  };
  for (const lookup_case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pub) {
      struct export_args a = {};
      a.ex_flags = MF_EXPORTED | MF_PUBLIC_EXPORT;
      a.ex_anon.cr_uid = kAnon;
      ASSERT_EQ(vfs_export(mp_, &a), 0);
    }
    bytes_t args = fh_arg(*c.dir, c.v3, c.pub ? 0 : NFSX_V3FH);
    if (c.pub && !c.v3) args = fh_arg(zero, false);
    bytes_t name = xdr_name(c.component, c.len < 0 ? static_cast<uint32_t>(c.component.size()) : c.len);
    args.insert(args.end(), name.begin(), name.end());
    result r = call(nfsrv_lookup, c.v3, NFSPROC_LOOKUP, args);
    // Withdrawn before the checks, since a fatal assertion or `continue` below would otherwise
    // leave the public export to the cases that follow.
    if (c.pub) (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
    EXPECT_EQ(r.ret, 0);
    ASSERT_FALSE(r.words.empty());
    EXPECT_EQ(r.words[0], c.accept);
    if (c.accept != 0) continue;
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], c.status);
    if (c.status != 0) {
      // A version 2 error is the status alone. In version 3 directory attributes may follow, and
      // they are not checked here.
      if (!c.v3) EXPECT_EQ(r.words.size(), 2u);
      continue;
    }
    size_t at = 28;
    if (c.v3) {
      // Version 3 puts the handle's length in front, which moves the handle from byte 28 to 32.
      EXPECT_EQ(r.words[2], uint32_t{NFSX_V3FH});
      at += 4;
    }
    ASSERT_GE(r.raw.size(), at + NFSX_V3FH);
    EXPECT_EQ(memcmp(r.raw.data() + at, c.found, NFSX_V3FH), 0);
    // In version 2 the handle fills a field of fixed size, so the attributes begin after NFSX_V2FH
    // bytes, although only NFSX_V3FH of them are compared.
    size_t attrs = at + (c.v3 ? NFSX_V3FH : NFSX_V2FH);
    // Version 3: the object's and the directory's attributes follow.
    EXPECT_EQ(r.raw.size(), attrs + (c.v3 ? 2 * (4 + NFSX_V3FATTR) : NFSX_V2FATTR));
  }
}

TEST_F(NfsrvFat, PublicDirectoryStandsForItsIndexFile) {
  fhandle zero{};
  struct index_case {
    const char *name;
    const char *index;  // nullptr: none
    const fhandle *found;
  };
  const index_case cases[] = {
      {"the index file", "host.txt", &file_},
      {"a missing index file leaves the directory", "nothere.htm", &root_},
      {"no index file", nullptr, &root_},
  };
  for (const index_case &c : cases) {
    SCOPED_TRACE(c.name);
    struct export_args a = {};
    a.ex_flags = MF_EXPORTED | MF_PUBLIC_EXPORT;
    a.ex_anon.cr_uid = kAnon;
    ASSERT_EQ(vfs_export(mp_, &a), 0);
    if (c.index != nullptr) {
      // The index name is put straight into the global record, after vfs_export() has set that
      // record up; the other order would risk losing it.
      nfs_pub.np_index = static_cast<char *>(kern_malloc(64, M_TEMP, M_WAITOK));
      strlcpy(nfs_pub.np_index, c.index, 64);
    }
    bytes_t args = fh_arg(zero, true, 0);
    // Looking up "." under the public handle finds the exported root itself, a directory, which is
    // the situation where the index file takes its place.
    bytes_t name = xdr_name(".", 1);
    args.insert(args.end(), name.begin(), name.end());
    result r = call(nfsrv_lookup, true, NFSPROC_LOOKUP, args);
    (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
    ASSERT_GE(r.words.size(), 3u);
    EXPECT_EQ(r.words[1], 0u);
    ASSERT_GE(r.raw.size(), 32u + NFSX_V3FH);
    // Byte 32 is where a version 3 handle starts: 28 bytes up to the status and 4 of length. The
    // handle alone tells the index file from the directory, since the status is 0 in all three
    // cases.
    EXPECT_EQ(memcmp(r.raw.data() + 32, c.found, NFSX_V3FH), 0);
  }
}

// A call without arguments or result: the reply of NULL ends at accept_stat, and its return value
// tells the service loop that no result follows.
TEST_F(NfsrvFat, NullAndNoop) {
  for (bool v3 : {false, true}) {
    SCOPED_TRACE(v3);
    result null = call(nfsrv_null, v3, NFSPROC_NULL, {});
    EXPECT_EQ(null.ret, NFSERR_RETVOID);
    EXPECT_EQ(null.words, (std::vector<uint32_t>{0}));
    // The no-op without a stored status: PROC_UNAVAIL.
    result noop = call(nfsrv_noop, v3, NFSPROC_NOOP, {});
    EXPECT_EQ(noop.ret, 0);
    EXPECT_EQ(noop.words, (std::vector<uint32_t>{3}));
  }
}


// SETATTR checks the guard, the export and the caller's rights before it changes anything. In
// version 3 the refused cases carry the attributes from before but none from after; for an unknown
// file system there are neither.
TEST_F(NfsrvFat, SetattrGuardsAndPermissions) {
  // The file's change time, for the guard.
  struct vattr va;
  struct vnode *vp;
  int rdonly = 0;
  struct ucred cr = {};
  cr.cr_uid = kOwner;
  cr.cr_ngroups = 1;
  mtx_lock(&nfsd_mtx);
  ASSERT_EQ(nfsrv_fhtovp(&big_, 1, &vp, &cr, nullptr, nullptr, &rdonly, 1), 0);
  mtx_unlock(&nfsd_mtx);
  // The change time is read from the file system itself, because the guard compares seconds and
  // nanoseconds exactly: one nanosecond more already gives 10002 (NOT_SYNC).
  ASSERT_EQ(VOP_GETATTR(vp, &va, &cr, curthread), 0);
  vput(vp);
  const uint32_t csec = static_cast<uint32_t>(va.va_ctime.tv_sec), cnsec = static_cast<uint32_t>(va.va_ctime.tv_nsec);
  struct setattr_case {
    const char *name;
    bool v3;
    bytes_t args;
    uint32_t uid;
    uint32_t exflags;
    uint32_t status;
    bool before, after;  // version 3 wcc data
  };
  const setattr_case cases[] = {
      {"guard equal", true, cat({fh_arg(big_, true), sattr3(), be({1, csec, cnsec})}), kOwner, 0, 0, true, true},
      {"guard 1 ns off", true, cat({fh_arg(big_, true), sattr3(), be({1, csec, cnsec + 1})}), kOwner, 0, 10002, true,
       false},
      {"size of a file the caller may not write", true, cat({fh_arg(big_, true), sattr3(100), be({0})}), kOther, 0,
       13, true, false},
      {"size of a directory", true, cat({fh_arg(root_, true), sattr3(0), be({0})}), kOwner, 0, 5, true, false},
      {"owner change on a read-only export", true,
       cat({fh_arg(big_, true), be({0, 1, 3, 0, 0, 0, 0}), be({0})}), kOwner, MF_EXRDONLY, 30, true, false},
      {"unknown file system", true, cat({fh_arg(stale_of(big_), true), sattr3(), be({0})}), kOwner, 0, 70, false,
       false},
      {"v2 mode 0xffff changes nothing", false, cat({fh_arg(big_, false), sattr2(0xffff)}), kOwner, 0, 0, false,
       false},
  };
  for (const setattr_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so the read-only export of one case does not reach the next.
    export_as(c.exflags);
    result r = call(nfsrv_setattr, c.v3, NFSPROC_SETATTR, c.args, c.uid);
    EXPECT_EQ(r.ret, 0);
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[0], 0u);
    EXPECT_EQ(r.words[1], c.status);
    // Position 2 skips accept_stat and the status; what the reader consumes from here must bring
    // it exactly to the end of the reply.
    reader rd{r.words, 2};
    if (c.v3) {
      EXPECT_EQ(rd.wcc(), std::make_pair(c.before, c.after));
    } else if (c.status == 0) {
      rd.i += NFSX_V2FATTR / 4;
    }
    EXPECT_TRUE(rd.done());
  }
  // The helper calls below need a writable export whatever the last case was.
  export_as(0);
  // Cut short after the handle: dropped.
  EXPECT_EQ(call(nfsrv_setattr, true, NFSPROC_SETATTR, cat({fh_arg(big_, true), be({0, 0})})).ret, EBADRPC);
  // A size change is checked without the owner override: the owner of
  // the mode-0000 file may not truncate it.
  result r = call(nfsrv_setattr, true, NFSPROC_SETATTR, cat({fh_arg(big_, true), sattr3(5000), be({0})}));
  // The file's size is read back as well, to show that the refusal came before the truncation to
  // 5000 bytes and not after it.
  EXPECT_EQ(r.words[1], 13u);
  EXPECT_EQ(read_file(big_).size(), 20000u);
}

// The expected words follow the order of the version 3 results. For FSINFO these are three read
// sizes, three write sizes, the directory size, two words of largest file size, two of time
// granularity and the properties, 12 in all. The transfer sizes are 16384 over a datagram and
// 32768 over a stream, the same limits that READ keeps.
TEST_F(NfsrvFat, FileSystemReports) {
  struct report_case {
    const char *name;
    nfsrv_proc_t *proc;
    uint32_t procnum;
    bool v3, datagram;
    std::vector<uint32_t> tail;  // the words after the attributes; empty: not checked
    size_t words;                // after the status (and the attributes)
  };
  // 2^31 blocks of 512 bytes less one byte is 2^40 - 1, so the two reply words are 0xff and
  // 0xffffffff.
  const uint64_t maxfile = (uint64_t{1} << 31) * 512 - 1;
  const report_case cases[] = {
      {"FSINFO over UDP", nfsrv_fsinfo, NFSPROC_FSINFO, true, true,
       {16384, 16384, 512, 16384, 16384, 512, 16384, static_cast<uint32_t>(maxfile >> 32),
        static_cast<uint32_t>(maxfile), 0, 1, 0x1b},
       12},
      {"FSINFO over TCP", nfsrv_fsinfo, NFSPROC_FSINFO, true, false,
       {32768, 32768, 512, 32768, 32768, 512, 32768, static_cast<uint32_t>(maxfile >> 32),
        static_cast<uint32_t>(maxfile), 0, 1, 0x1b},
       12},
      {"PATHCONF", nfsrv_pathconf, NFSPROC_PATHCONF, true, false, {}, 6},
      {"FSSTAT", nfsrv_statfs, NFSPROC_FSSTAT, true, false, {}, 13},
      {"v2 STATFS", nfsrv_statfs, NFSPROC_FSSTAT, false, true, {}, 5},
  };
  for (const report_case &c : cases) {
    SCOPED_TRACE(c.name);
    result r = call(c.proc, c.v3, c.procnum, fh_arg(root_, c.v3), kOwner, c.datagram);
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], 0u);
    reader rd{r.words, 2};
    if (c.v3) EXPECT_TRUE(rd.postop());
    // The word count is checked for each procedure, including those whose values depend on the
    // volume and are left out of the table.
    ASSERT_EQ(r.words.size() - rd.i, c.words);
    std::vector<uint32_t> tail(r.words.begin() + static_cast<long>(rd.i), r.words.end());
    if (!c.tail.empty()) EXPECT_EQ(tail, c.tail);
    if (c.proc == nfsrv_pathconf) {
      EXPECT_EQ(tail[4], 0u);  // case_insensitive
      EXPECT_EQ(tail[5], 1u);  // case_preserving
    }
    if (c.proc == nfsrv_statfs && !c.v3) EXPECT_EQ(tail[0], 16384u);
    if (c.proc == nfsrv_statfs && c.v3) EXPECT_EQ(tail[12], 0u);  // invarsec
  }
  // A stale handle: STALE with absent attributes.
  EXPECT_EQ(call(nfsrv_fsinfo, true, NFSPROC_FSINFO, fh_arg(stale_of(root_), true)).words,
            (std::vector<uint32_t>{0, 70, 0}));

  // When the file system's statistics call fails, its error is the answer,
  // version 3 with the root's attributes and nothing after them: EIO, which
  // FSINFO's list of errors turns into its default, STALE.
  struct vfsops failing = *mp_->mnt_op;
  // Only the statistics call is replaced in a copy of the operations; finding the root and reading
  // its attributes work as before, which is why the version 3 replies still carry them.
  failing.vfs_statfs = [](struct mount *, struct statfs *, struct thread *) { return EIO; };
  struct vfsops *const saved = mp_->mnt_op;
  mp_->mnt_op = &failing;
  for (const report_case &c : cases) {
    if (c.proc == nfsrv_pathconf) continue;
    SCOPED_TRACE(std::string(c.name) + ", the statistics failing");
    result r = call(c.proc, c.v3, c.procnum, fh_arg(root_, c.v3), kOwner, c.datagram);
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], c.proc == nfsrv_fsinfo ? 70u : 5u);
    reader rd{r.words, 2};
    if (c.v3) EXPECT_TRUE(rd.postop());
    EXPECT_EQ(rd.i, r.words.size());
  }
  // The replacement table is a local variable, so the mount must have its own table back before
  // the unmounting in TearDown.
  mp_->mnt_op = saved;
}

// The levels are 0 UNSTABLE, 1 DATA_SYNC and 2 FILE_SYNC, and the reply says which one was
// reached. The first successful version 3 write supplies the verifier, and later writes and COMMIT
// have to repeat it: a client takes a changed verifier as a sign that its unstable data may be
// lost.
TEST_F(NfsrvFat, WriteLevelsAndCommit) {
  struct write_case {
    const char *name;
    bool v3;
    const fhandle *fh;
    uint32_t stable;
    std::string data;
    int claimed;  // -1: the data's length
    int async;
    uint32_t status, committed;
    // With 1 here the offset is 2^32 + 300, beyond the 4 GB that a FAT file can reach.
    uint32_t off_hi;  // the upper word of a version 3 offset
    bool after;       // version 3: the attributes after the write come back
  };
  const write_case cases[] = {
      {"UNSTABLE stays unstable", true, &big_, 0, "unstable", -1, 0, 0, 0, 0, true},
      {"UNSTABLE while async is FILE_SYNC", true, &big_, 0, "async", -1, 1, 0, 2, 0, true},
      {"DATA_SYNC is answered FILE_SYNC", true, &big_, 1, "datasync", -1, 0, 0, 2, 0, true},
      {"FILE_SYNC", true, &big_, 2, "filesync", -1, 0, 0, 2, 0, true},
      {"0 bytes", true, &big_, 2, "", -1, 0, 0, 2, 0, true},
      {"longer than sent", true, &big_, 2, "short", 100, 0, 5, 0, 0, false},
      {"a directory", true, &root_, 2, "x", -1, 0, 22, 0, 0, false},
      // The file system refuses the write itself (EFBIG): the reply still
      // carries the file's attributes after it.
      {"past the largest FAT file", true, &big_, 2, "far", -1, 0, 27, 0, 1, true},
      {"v2", false, &big_, 2, "version two", -1, 0, 0, 0, 0, false},
      {"v2 a directory", false, &root_, 2, "x", -1, 0, 21, 0, 0, false},
  };
  uint32_t verf[2] = {};
  for (const write_case &c : cases) {
    SCOPED_TRACE(c.name);
    nfs_async = c.async;
    // The length may claim more than the data holds: "short" is 5 bytes sent as 100, which the
    // server answers with an I/O error and no attributes.
    const uint32_t len = c.claimed < 0 ? static_cast<uint32_t>(c.data.size()) : static_cast<uint32_t>(c.claimed);
    bytes_t args = fh_arg(*c.fh, c.v3);
    const uint32_t off = 300;
    if (c.v3)
      args = cat({args, be({c.off_hi, off, len, c.stable, len})});
    else
      args = cat({args, be({0, off, 0, len})});
    bytes_t data = xdr_name(c.data, len);
    // xdr_name() starts with a length word, which the arguments above already contain, so its
    // first 4 bytes are left out and the data and padding are added.
    args.insert(args.end(), data.begin() + 4, data.end());
    result r = call(nfsrv_write, c.v3, NFSPROC_WRITE, args);
    // The setting is global and is put back at once, before an assertion can leave the loop.
    nfs_async = 0;
    EXPECT_EQ(r.ret, 0);
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], c.status);
    reader rd{r.words, 2};
    if (c.v3) {
      auto w = rd.wcc();
      EXPECT_EQ(w.second, c.after);
      if (c.status == 0) {
        EXPECT_EQ(rd.next(), len);
        EXPECT_EQ(rd.next(), c.committed);
        uint32_t v0 = rd.next(), v1 = rd.next();
        // Two zero words mean that no verifier has been seen yet; the first one is stored and then
        // trivially equal to itself.
        if (verf[0] == 0 && verf[1] == 0) verf[0] = v0, verf[1] = v1;
        EXPECT_EQ(v0, verf[0]);
        EXPECT_EQ(v1, verf[1]);
      }
    } else if (c.status == 0) {
      rd.i += NFSX_V2FATTR / 4;
    }
    EXPECT_TRUE(rd.done());
    // Checked by way of the vnode at offset 300. Every successful case writes other data there, so
    // an earlier case's bytes cannot pass for this one's; for 0 bytes both sides are empty.
    if (c.status == 0) EXPECT_EQ(read_file(big_).substr(off, c.data.size()), c.data);
  }
  // COMMIT: the same verifier; a count of 2,000,000 syncs the whole file.
  for (uint32_t count : {0u, 4096u, 2000000u}) {
    SCOPED_TRACE(count);
    // The arguments are the two offset words and the count; the count is what varies, from 0 to
    // more than the file holds.
    result r = call(nfsrv_commit, true, NFSPROC_COMMIT, cat({fh_arg(big_, true), be({0, 0, count})}));
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], 0u);
    reader rd{r.words, 2};
    EXPECT_EQ(rd.wcc(), std::make_pair(true, true));
    EXPECT_EQ(rd.next(), verf[0]);
    EXPECT_EQ(rd.next(), verf[1]);
    EXPECT_TRUE(rd.done());
  }
  EXPECT_EQ(call(nfsrv_commit, true, NFSPROC_COMMIT, cat({fh_arg(stale_of(big_), true), be({0, 0, 0})})).words,
            (std::vector<uint32_t>{0, 70, 0, 0}));
}

TEST_F(NfsrvFat, GatheredWritesMerge) {
  // The gathering path on a socket record of its own, with writes held
  // until the test makes them due.
  nfsrv_socket slp{};
  slp.ns_rec.init();
  slp.ns_flag = SLP_VALID;
  const int saved_delay = nfsrvw_procrastinate_v3;
  // A delay long enough that neither write falls due while the test is still queueing them.
  nfsrvw_procrastinate_v3 = 1000000;
  struct gather_case {
    const char *name;
    uint32_t second_group;  // the owner's second group in the later write's credential
    uint32_t second_off;
    int file_writes;
  };
  const gather_case cases[] = {
      {"contiguous, same credentials: one write", 0, 4096, 1},
      {"other credentials: two writes", 42, 4096, 2},
      {"inside the first: merged without its data", 0, 1024, 1},
  };
  for (const gather_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a(4096, 'a'), b(4096, 'b');
    auto request = [&](uint32_t off, const std::string &data, uint32_t group, uint32_t xid) {
      // Allocated from the heap because nfsrv_writegather() takes the request over and hands it
      // back later, when its reply is ready; a local variable would be gone or reused by then.
      auto *nd = static_cast<nfsrv_request *>(kern_malloc(sizeof(nfsrv_request), M_NFSRVDESC, M_WAITOK | M_ZERO));
      nd->nd_procnum = NFSPROC_WRITE;
      nd->nd_flag = ND_NFSV3;
      nd->nd_retxid = xid;
      nd->nd_cr = nfsrvtest::cred_of(kOwner);
      nd->nd_cr->cr_ngroups = group != 0 ? 2 : 1;
      // The second group is what makes the credentials differ: the user is kOwner in both writes,
      // so a comparison of user ids alone would merge them.
      nd->nd_cr->cr_groups[1] = group;
      const auto len = static_cast<uint32_t>(data.size());
      bytes_t args = cat({fh_arg(big_, true), be({0, off, len, 2, len})});
      // The data needs no padding, as 4096 is a multiple of 4.
      args.insert(args.end(), data.begin(), data.end());
      mbuf *m = m_gethead(M_WAITOK, MT_DATA);
      m->m_len = 0;
      m->m_pkthdr.len = 0;
      EXPECT_TRUE(m_append(m, static_cast<int>(args.size()), args.data()));
      nd->nd_mreq = m;
      nd->nd_dc = {m, mtod(m, uint8_t *)};
      return nd;
    };
    const int writes0 = nfsrvstats.srvvop_writes;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> replies;
    mtx_lock(&nfsd_mtx);
    // The third element is the second group, passed on as request()'s `group`; the first write has
    // 0, that is, none.
    for (auto [off, data, uid, xid] : {std::tuple{0u, a, 0u, 1u}, std::tuple{c.second_off, b, c.second_group, 2u}}) {
      nfsrv_request *nd = request(off, data, uid, xid);
      mbuf *rep = nullptr;
      EXPECT_EQ(nfsrv_writegather(&nd, &slp, curthread, &rep), 0);
      // A null request means that the server has kept it. The queue now owns it, and this code
      // must not free it.
      EXPECT_EQ(nd, nullptr) << "held until due";
      EXPECT_EQ(rep, nullptr);
    }
    // Time 0 lies in the past for every queued write, so the calls below find them due without
    // waiting.
    for (nfsrv_request *p = gather_queue(&slp).first(); p != nullptr; p = nfsrv_tq::next(p)) p->nd_time = 0;
    // Calls without a request collect finished writes one at a time: each returns a request with
    // its reply, until a null request says that nothing is left. The loop frees both, since the
    // queue no longer holds them.
    for (;;) {
      nfsrv_request *nd = nullptr;
      mbuf *rep = nullptr;
      EXPECT_EQ(nfsrv_writegather(&nd, &slp, curthread, &rep), 0);
      if (nd == nullptr) break;
      ASSERT_NE(rep, nullptr);
      replies.push_back({nd->nd_retxid, words_of(rep)});
      m_freem(rep);
      nfsrv_freereq(nd);
    }
    mtx_unlock(&nfsd_mtx);
    // The counter shows how many writes reached the file system: one when the two were merged,
    // although both requests are still answered separately.
    EXPECT_EQ(nfsrvstats.srvvop_writes - writes0, c.file_writes);
    ASSERT_EQ(replies.size(), 2u);
    for (auto &[xid, w] : replies) {
      SCOPED_TRACE(xid);
      // These are the words of the whole reply, not from accept_stat on as in call(): accept_stat
      // is word 5, the status word 6, and the reader starts at 7.
      ASSERT_GE(w.size(), 7u);
      EXPECT_EQ(w[5], 0u);  // accepted
      EXPECT_EQ(w[6], 0u);
      reader rd{w, 7};
      EXPECT_EQ(rd.wcc(), std::make_pair(true, true));
      // Each reply carries its own write's count.
      EXPECT_EQ(rd.next(), 4096u);
      EXPECT_EQ(rd.next(), 2u);
    }
    std::string got = read_file(big_);
    EXPECT_EQ(got.substr(0, 4096), a);
    if (c.second_off == 4096) EXPECT_EQ(got.substr(4096, 4096), b);
  }
  // The delay is a global of the server and would otherwise hold back gathered writes in later
  // tests.
  nfsrvw_procrastinate_v3 = saved_delay;
}

// The cases run in order on one volume and build on each other: new.txt is created and then
// truncated, and "sub" is made once with success and once to find it there. Created files get mode
// 0000 from the mount options, which is why even their owner may not truncate new.txt.
TEST_F(NfsrvFat, CreationProcedures) {
  auto dirop = [](const fhandle &dir, bool v3, const std::string &name) {
    return cat({fh_arg(dir, v3), xdr_name(name, static_cast<uint32_t>(name.size()))});
  };
  // Exclusive create. FAT keeps only the date of the access time, so the
  // verifier stored there does not come back: a resend finds another.
  bytes_t excl = cat({dirop(root_, true, "excl.dat"), be({2, 0x11223344, 0x55667788})});
  result first = call(nfsrv_create, true, NFSPROC_CREATE, excl);
  ASSERT_GE(first.words.size(), 3u);
  EXPECT_EQ(first.words[1], 0u);
  struct create_case {
    const char *name;
    nfsrv_proc_t *proc;
    uint32_t procnum;
    bool v3;
    bytes_t args;
    uint32_t status;
  };
  // One byte on either side of the longest name allowed, 255.
  const std::string n255(255, 'n'), n256(256, 'n');
  const create_case cases[] = {
      {"exclusive with another verifier", nfsrv_create, NFSPROC_CREATE, true,
       cat({dirop(root_, true, "excl.dat"), be({2, 1, 2})}), 17},
      {"guarded on an existing name", nfsrv_create, NFSPROC_CREATE, true,
       cat({dirop(root_, true, "host.txt"), be({1}), sattr3()}), 17},
      {"unchecked new file", nfsrv_create, NFSPROC_CREATE, true,
       cat({dirop(root_, true, "new.txt"), be({0}), sattr3()}), 0},
      // Truncating an existing file is checked without the owner override.
      {"unchecked existing mode-0000 file, size 0", nfsrv_create, NFSPROC_CREATE, true,
       cat({dirop(root_, true, "new.txt"), be({0}), sattr3(0)}), 13},
      {"v2 regular file", nfsrv_create, NFSPROC_CREATE, false,
       cat({dirop(root_, false, "v2.txt"), sattr2(0100644)}), 0},
      {"in an unknown file system", nfsrv_create, NFSPROC_CREATE, true,
       cat({dirop(stale_of(root_), true, "x"), be({0}), sattr3()}), 70},
      {"a name of 256 bytes", nfsrv_create, NFSPROC_CREATE, true, cat({dirop(root_, true, n256), be({0}), sattr3()}),
       63},
      // A link text over 1024 bytes ends the call like an overlong name.
      {"a link text of 1025 bytes", nfsrv_symlink, NFSPROC_SYMLINK, true,
       cat({dirop(root_, true, "lnk"), sattr3(), xdr_name(std::string(1025, 't'), 1025)}), 63},
      {"MKNOD type 9", nfsrv_mknod, NFSPROC_MKNOD, true, cat({dirop(root_, true, "dev"), be({9}), sattr3()}), 10007},
      {"MKNOD on an existing name", nfsrv_mknod, NFSPROC_MKNOD, true,
       cat({dirop(root_, true, "host.txt"), be({7}), sattr3()}), 17},
      {"MKDIR", nfsrv_mkdir, NFSPROC_MKDIR, true, cat({dirop(root_, true, "sub"), sattr3()}), 0},
      {"MKDIR again", nfsrv_mkdir, NFSPROC_MKDIR, true, cat({dirop(root_, true, "sub"), sattr3()}), 17},
      {"v2 MKDIR", nfsrv_mkdir, NFSPROC_MKDIR, false, cat({dirop(root_, false, "sub2"), sattr2(0755)}), 0},
  };
  for (const create_case &c : cases) {
    SCOPED_TRACE(c.name);
    result r = call(c.proc, c.v3, c.procnum, c.args);
    EXPECT_EQ(r.ret, 0);
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], c.status);
    reader rd{r.words, 2};
    if (c.v3) {
      if (c.status == 0) {
        // A successful version 3 reply has a presence flag, the new handle with its length, the
        // new object's attributes and the directory's wcc data, in this order.
        EXPECT_EQ(rd.next(), 1u);  // handle follows
        EXPECT_EQ(rd.next(), uint32_t{NFSX_V3FH});
        rd.i += NFSX_V3FH / 4;
        EXPECT_TRUE(rd.postop());
      }
      auto w = rd.wcc();
      // With 70 no directory was found and with 63 the name was refused, so both parts are absent.
      // The other errors, such as 13, 17 and 10007, come with the directory's attributes from
      // before and after.
      EXPECT_EQ(w.first, c.status != 70 && c.status != 63);
      EXPECT_EQ(w.second, c.status != 70 && c.status != 63);
    } else if (c.status == 0) {
      rd.i += (NFSX_V2FH + NFSX_V2FATTR) / 4;
    }
    EXPECT_TRUE(rd.done());
  }
  // Arguments cut short after the name are dropped.
  EXPECT_EQ(call(nfsrv_create, true, NFSPROC_CREATE, dirop(root_, true, "cut")).ret, EBADRPC);
  // One word of the six that the shortest sattr3 has: the name is complete, and decoding stops in
  // the attributes.
  EXPECT_EQ(call(nfsrv_mkdir, true, NFSPROC_MKDIR, cat({dirop(root_, true, "cut"), be({0})})).ret, EBADRPC);
  // A name length of 0 is GARBAGE_ARGS.
  EXPECT_EQ(call(nfsrv_mkdir, true, NFSPROC_MKDIR, cat({fh_arg(root_, true), be({0})})).words,
            (std::vector<uint32_t>{4}));
  // READLINK of a regular file: EINVAL (v3), ENXIO (v2).
  EXPECT_EQ(call(nfsrv_readlink, true, NFSPROC_READLINK, fh_arg(file_, true)).words[1], 22u);
  EXPECT_EQ(call(nfsrv_readlink, false, NFSPROC_READLINK, fh_arg(file_, false)).words,
            (std::vector<uint32_t>{0, 6}));
}

// The order of the cases matters. gone.txt is removed before it is looked for again, b.txt moves
// to dir/c.txt before the rename that no longer finds it, and that same move leaves "dir"
// non-empty for the RMDIR at the end, which gets 66. The two versions answer some misuse
// differently: a directory renamed into itself gives 22 in version 3 and 66 in version 2.
TEST_F(NfsrvFat, RemovalRenameAndLink) {
  int error;
  struct vnode *rvp;
  ASSERT_EQ(VFS_ROOT(mp_, LK_EXCLUSIVE, &rvp, curthread), 0);
  struct vnode *d = mkdir(rvp, "dir", &error);
  ASSERT_NE(d, nullptr) << error;
  const fhandle dir = handle_of(d);
  vput(d);
  for (const char *f : {"a.txt", "b.txt", "gone.txt", "gone2.txt"}) {
    struct vnode *vp = create(rvp, f, &error);
    ASSERT_NE(vp, nullptr) << error;
    vput(vp);
  }
  vput(rvp);
  auto name = [](const fhandle &fh, bool v3, const std::string &n) {
    return cat({fh_arg(fh, v3), xdr_name(n, static_cast<uint32_t>(n.size()))});
  };
  struct change_case {
    const char *name;
    nfsrv_proc_t *proc;
    uint32_t procnum;
    bool v3;
    bytes_t args;
    uint32_t status;
    int wccs;  // version 3 wcc data in the reply
    int empty_wccs = 0;  // of them, those without attributes (at the end)
    // Each wcc data in order, where they differ from the above: 'F' both
    // attribute sets, 'P' only those from before, '-' none.
    const char *shape = nullptr;
  };
  const std::string n256(256, 'n');
  const change_case cases[] = {
      {"v3 REMOVE", nfsrv_remove, NFSPROC_REMOVE, true, name(root_, true, "gone.txt"), 0, 1},
      {"v2 REMOVE", nfsrv_remove, NFSPROC_REMOVE, false, name(root_, false, "gone2.txt"), 0, 0},
      {"v3 REMOVE of no such name", nfsrv_remove, NFSPROC_REMOVE, true, name(root_, true, "gone.txt"), 2, 1},
      {"v3 REMOVE of a directory", nfsrv_remove, NFSPROC_REMOVE, true, name(root_, true, "dir"), 5, 1},
      {"v2 REMOVE of a directory", nfsrv_remove, NFSPROC_REMOVE, false, name(root_, false, "dir"), 1, 0},
      {"RMDIR of a file", nfsrv_rmdir, NFSPROC_RMDIR, true, name(root_, true, "a.txt"), 20, 1},
      {"RMDIR of .", nfsrv_rmdir, NFSPROC_RMDIR, true, name(dir, true, "."), 22, 1},
      {"v3 RENAME of a directory into itself", nfsrv_rename, NFSPROC_RENAME, true,
       cat({name(root_, true, "dir"), name(dir, true, "in")}), 22, 2},
      {"v2 RENAME of a directory into itself", nfsrv_rename, NFSPROC_RENAME, false,
       cat({name(root_, false, "dir"), name(dir, false, "in")}), 66, 0},
      {"v3 RENAME of a directory onto a file", nfsrv_rename, NFSPROC_RENAME, true,
       cat({name(root_, true, "dir"), name(root_, true, "a.txt")}), 17, 2},
      {"v2 RENAME of a directory onto a file", nfsrv_rename, NFSPROC_RENAME, false,
       cat({name(root_, false, "dir"), name(root_, false, "a.txt")}), 21, 0},
      {"v2 RENAME of a file onto a directory", nfsrv_rename, NFSPROC_RENAME, false,
       cat({name(root_, false, "a.txt"), name(root_, false, "dir")}), 20, 0},
      {"RENAME onto itself", nfsrv_rename, NFSPROC_RENAME, true,
       cat({name(root_, true, "a.txt"), name(root_, true, "a.txt")}), 0, 2},
      {"RENAME into a directory", nfsrv_rename, NFSPROC_RENAME, true,
       cat({name(root_, true, "b.txt"), name(dir, true, "c.txt")}), 0, 2},
      // A source that is not there: the target is never looked at, the
      // source directory reported as it was before the call.
      {"RENAME of no such name", nfsrv_rename, NFSPROC_RENAME, true,
       cat({name(root_, true, "b.txt"), name(dir, true, "d.txt")}), 2, 2, 1, "P-"},
      {"RENAME to a name of 256 bytes", nfsrv_rename, NFSPROC_RENAME, true,
       cat({name(root_, true, "a.txt"), name(dir, true, n256)}), 63, 2, 2},
      {"LINK of a directory", nfsrv_link, NFSPROC_LINK, true, cat({fh_arg(dir, true), name(root_, true, "l")}), 5,
       1, 1},
      {"v2 LINK of a directory", nfsrv_link, NFSPROC_LINK, false, cat({fh_arg(dir, false), name(root_, false, "l")}),
       1, 0},
      {"LINK onto an existing name", nfsrv_link, NFSPROC_LINK, true,
       cat({fh_arg(file_, true), name(root_, true, "a.txt")}), 17, 1},
      {"RMDIR", nfsrv_rmdir, NFSPROC_RMDIR, true, name(root_, true, "dir"), 66, 1},
  };
  for (const change_case &c : cases) {
    SCOPED_TRACE(c.name);
    result r = call(c.proc, c.v3, c.procnum, c.args);
    EXPECT_EQ(r.ret, 0);
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], c.status);
    reader rd{r.words, 2};
    if (c.v3) {
      // LINK puts the file's own attributes in front of the directory's wcc data; they are stepped
      // over whether present or not.
      if (c.proc == nfsrv_link) (void)rd.postop();
      for (int i = 0; i < c.wccs; i++) {
        // The empty ones are counted from the end: 2 wcc data of which 2 are empty expect none
        // present, 1 of 1 likewise.
        const bool present = i < c.wccs - c.empty_wccs;
        std::pair<bool, bool> want(present, present);
        // The shape replaces the count where before and after differ: "P-" expects the first
        // directory with only its earlier attributes and the second with neither.
        if (c.shape != nullptr) want = {c.shape[i] != '-', c.shape[i] == 'F'};
        EXPECT_EQ(rd.wcc(), want) << i;
      }
    }
    EXPECT_TRUE(rd.done());
  }
  // A target handle or name length that cannot be decoded is answered
  // GARBAGE_ARGS, as the source's would be.
  EXPECT_EQ(call(nfsrv_rename, true, NFSPROC_RENAME, cat({name(root_, true, "a.txt"), be({5})})).words,
            (std::vector<uint32_t>{4}));
  // The target handle is good this time and the name length of 0 is what cannot be decoded.
  EXPECT_EQ(call(nfsrv_rename, true, NFSPROC_RENAME, cat({name(root_, true, "a.txt"), fh_arg(dir, true), be({0})})).words,
            (std::vector<uint32_t>{4}));
  // The renamed file is in the directory, the removed ones gone.
  EXPECT_EQ(call(nfsrv_lookup, true, NFSPROC_LOOKUP, name(dir, true, "c.txt")).words[1], 0u);
  // Asked through LOOKUP, so the result is what a client would see: 2, no such name.
  EXPECT_EQ(call(nfsrv_lookup, true, NFSPROC_LOOKUP, name(root_, true, "gone2.txt")).words[1], 2u);
}

// The count asked for is cut down to the limit of version and transport, not refused, unlike in
// READ; a count of 0 gets 10005 (TOOSMALL) in version 3 and 5 in version 2. The listing is
// repeated from the last cookie as a client would do it.
TEST_F(NfsrvFat, DirectoryListings) {
  struct readdir_case {
    const char *name;
    bool v3, plus, datagram;
    uint32_t count, maxcount;
    uint32_t status;
    size_t budget;  // bytes of entries the reply may hold
  };
  const readdir_case cases[] = {
      {"v3 count 100000 over TCP", true, false, false, 100000, 0, 0, 32768},
      {"v3 count 100000 over UDP", true, false, true, 100000, 0, 0, 16384},
      {"v2 count 100000", false, false, true, 100000, 0, 0, 8192},
      {"v3 count 0", true, false, false, 0, 0, 10005, 0},
      {"v2 count 0", false, false, true, 0, 0, 5, 0},
      {"READDIRPLUS on FAT", true, true, false, 4096, 8192, 10004, 0},
      {"READDIRPLUS dircount 0", true, true, false, 0, 8192, 10005, 0},
  };
  for (const readdir_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Read on from the last cookie until the end of the directory.
    std::vector<std::string> names;
    uint32_t cookie = 0;
    // The bound keeps a listing that never reports its end from running forever.
    for (int round = 0; round < 20; round++) {
      bytes_t args = fh_arg(root_, c.v3);
      if (c.plus)
        args = cat({args, be({0, cookie, 0, 0, c.count, c.maxcount})});
      else if (c.v3)
        args = cat({args, be({0, cookie, 0, 0, c.count})});
      else
        args = cat({args, be({cookie, c.count})});
      result r = call(c.plus ? nfsrv_readdirplus : nfsrv_readdir, c.v3,
                      c.plus ? NFSPROC_READDIRPLUS : NFSPROC_READDIR, args, kOwner, c.datagram);
      EXPECT_EQ(r.ret, 0);
      ASSERT_GE(r.words.size(), 2u);
      EXPECT_EQ(r.words[1], c.status);
      reader rd{r.words, 2};
      if (c.status != 0) {
        // READDIRPLUS answers NOTSUPP with the directory's attributes.
        if (c.v3) EXPECT_EQ(rd.postop(), c.plus && c.status == 10004);
        EXPECT_TRUE(rd.done());
        break;
      }
      if (c.v3) {
        EXPECT_TRUE(rd.postop());
        rd.i += 2;  // verifier
      }
      size_t entries_from = rd.i;
      read_entries(r, rd, c.v3, &names, &cookie);
      // The measured words include the 0 that ends the list, which read_entries() has consumed
      // too.
      EXPECT_LE((rd.i - entries_from) * 4, c.budget);
      uint32_t eof = rd.next();
      EXPECT_TRUE(rd.done());
      if (eof == 1) break;
    }
    if (c.status != 0) continue;
    EXPECT_NE(std::find(names.begin(), names.end(), "host.txt"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "big.bin"), names.end());
    // No name comes twice: each read starts after the cookie it was given.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, a name listed twice would stand next to itself, so finding no equal
    // neighbours proves them distinct.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  }
}

TEST_F(NfsrvFat, CookiesBeyondTheLargestOffsetListNothing) {
  // A version 3 cookie with its top bit set names no offset of any
  // directory: the listing is empty and at its end, and the file system is
  // never asked to read at a negative offset.
  for (uint32_t high : {0x80000000u, 0xc9000000u, 0xffffffffu}) {
    SCOPED_TRACE(high);
    // The low word 0xffffffe0 is a multiple of 32, the size of a directory slot, so the offset is
    // unacceptable for its sign and not for its alignment.
    result r = call(nfsrv_readdir, true, NFSPROC_READDIR, cat({fh_arg(root_, true), be({high, 0xffffffe0u, 0, 0, 4096})}));
    EXPECT_EQ(r.ret, 0);
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], 0u);
    reader rd{r.words, 2};
    EXPECT_TRUE(rd.postop());
    rd.i += 2;  // verifier
    EXPECT_EQ(rd.next(), 0u);  // no entry
    EXPECT_EQ(rd.next(), 1u);  // end of file
    EXPECT_TRUE(rd.done());
  }
  // The largest offset itself is the file system's to judge.
  result r = call(nfsrv_readdir, true, NFSPROC_READDIR, cat({fh_arg(root_, true), be({0x7fffffffu, 0xffffffe0u, 0, 0, 4096})}));
  EXPECT_EQ(r.ret, 0);
  ASSERT_GE(r.words.size(), 2u);
  // Only the status is checked, since what such a read returns is left to the file system.
  EXPECT_EQ(r.words[1], 0u);
}

// A directory whose last slot holds an entry too long for the rest of the
// server's read: the reply holding everything before it does not end the
// directory, and the client's next read, from the last cookie, lists it.
TEST_F(NfsrvFat, AnEntryInTheLastSlotThatDoesNotFitIsListedNext) {
  unmount_exported();
  // The new volume keeps long names, which the test needs for its 255-character entry. root_ now
  // belongs to this volume, while file_ and big_ still name files of the old one and are not used
  // here.
  ASSERT_NO_FATAL_FAILURE(mount_exported({{"win95", ""}, {"longname", ""}}));
  struct vnode *rvp;
  ASSERT_EQ(VFS_ROOT(mp_, LK_EXCLUSIVE, &rvp, curthread), 0);
  int error = 0;
  struct vnode *dvp = mkdir(rvp, "D", &error);
  vput(rvp);
  ASSERT_NE(dvp, nullptr) << error;
  // The slot after the directory's last entry.
  auto next_slot = [&] {
    // The buffer takes the whole directory in one read, so the offset afterwards is the end of the
    // last entry; a slot has 32 bytes.
    std::vector<char> buf(8192);
    struct iovec iov = {buf.data(), uint32_t(buf.size())};
    struct uio uio = {&iov, 1, 0, int32_t(buf.size()), SEG_SYS, DIR_READ, curthread};
    int eof = 0;
    EXPECT_EQ(VOP_READDIR(dvp, &uio, curthread->td_ucred, &eof, nullptr, nullptr), 0);
    return uio.offset / 32;
  };
  // ".", ".." and ten short names: 264 bytes of records, whose reply
  // fits a count of 500.
  for (int i = 0; i < 10; i++) {
    // Twelve characters each, a record of 24 bytes. With 12 bytes each for "." and ".." that makes
    // 10 * 24 + 24 = 264, and another 264 for the long name would come to 528, more than the 512
    // of one read.
    struct vnode *vp = create(dvp, "FILE000" + std::to_string(i) + ".TXT", &error);
    ASSERT_NE(vp, nullptr) << error;
    vput(vp);
  }
  // A 255-character name takes 21 slots, and a record of 264 bytes that
  // the server's 512-byte read has no room left for. Files made and removed
  // again put it in the directory's last slots.
  const std::string last(255, 'z');
  std::vector<std::string> pads;
  // A 512-byte cluster has 16 slots, and the long name must end on such a boundary. Starting at
  // slot 27 it would: 27 + 21 = 48, three full clusters.
  while ((next_slot() + 21) % 16 != 0) {
    pads.push_back("PAD" + std::to_string(pads.size()));
    struct vnode *vp = create(dvp, pads.back(), &error);
    ASSERT_NE(vp, nullptr) << error;
    vput(vp);
  }
  struct vnode *vp = create(dvp, last, &error);
  ASSERT_NE(vp, nullptr) << error;
  vput(vp);
  // Removing the padding frees its slots but does not move the long name, which stays at the end
  // of the directory.
  for (const std::string &pad : pads) ASSERT_EQ(remove(dvp, pad), 0);
  // Confirms the layout before the listing is tested; with free slots after the long name the case
  // in question would not arise.
  ASSERT_EQ(int64_t(next_slot()) * 32, int64_t(size_of(dvp))) << "the long name ends the directory";
  const fhandle dir = handle_of(dvp);
  vput(dvp);

  std::vector<std::string> names;
  uint32_t cookie = 0;
  int replies = 0;
  // The limit of 10 replies ends the loop if the cookie fails to advance.
  for (bool eof = false; !eof && replies < 10; replies++) {
    result r = call(nfsrv_readdir, true, NFSPROC_READDIR, cat({fh_arg(dir, true), be({0, cookie, 0, 0, 500})}));
    ASSERT_GE(r.words.size(), 2u);
    ASSERT_EQ(r.words[1], 0u);
    reader rd{r.words, 2};
    EXPECT_TRUE(rd.postop());
    rd.i += 2;  // verifier
    read_entries(r, rd, true, &names, &cookie);
    eof = rd.next() == 1;
    EXPECT_TRUE(rd.done());
  }
  // The first reply has the twelve short entries and must not claim the end; the second has the
  // long name alone. One reply would mean that the long name was lost.
  EXPECT_EQ(replies, 2);
  // ".", "..", the ten files and the long name, so nothing is missing or listed twice, and no
  // removed padding file appears.
  ASSERT_EQ(names.size(), 13u);
  EXPECT_EQ(names.back(), last);
}

}  // namespace
