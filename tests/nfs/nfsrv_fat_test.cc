// The server's handles and first procedures over an exported FAT volume
// made by mkfs.fat: handles decoded, refused and mapped to vnodes under the
// export's rules, the access check with and without the owner override,
// and GETATTR, ACCESS, NULL and the no-op over both versions.

#include <gtest/gtest.h>

#include <cstring>

#include "mbuf_zones.h"
#include "msdosfs_fixture.h"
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

using bytes_t = std::vector<uint8_t>;

void put_be32(bytes_t &v, uint32_t w) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(w >> s));
}

std::vector<uint32_t> words_of(const mbuf *m) {
  std::vector<uint8_t> b;
  for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
  std::vector<uint32_t> w;
  for (size_t i = 0; i + 4 <= b.size(); i += 4)
    w.push_back(uint32_t{b[i]} << 24 | uint32_t{b[i + 1]} << 16 | uint32_t{b[i + 2]} << 8 | b[i + 3]);
  return w;
}

bytes_t cut(bytes_t v, size_t n) {
  v.resize(n);
  return v;
}

constexpr uint32_t kOwner = 1000, kOther = 2000, kAnon = 65534;

class NfsrvFat : public FatMount {
 protected:
  struct mount *mp_ = nullptr;
  fhandle root_{}, file_{}, big_{};
  std::string big_text_;
  sockaddr_in udp_peer_{};
  int64_t mbufs0_ = 0;

  void SetUp() override {
    FatMount::SetUp();
    mbuf_zones_start();
    if (!mtx_initialized(&nfsd_mtx)) mtx_init(&nfsd_mtx, "nfsd_mtx", nullptr, MTX_DEF);
    if (!have_tools()) GTEST_SKIP() << "mkfs.fat and mtools are not installed";
    auto img = mkfs("-F 16 -s 1", 8192, {{"mcopy", "/etc/hostname", "::/host.txt"}});
    ASSERT_FALSE(img.empty());
    // Files of mode 0000 and directories of 0554, all owned by kOwner.
    ASSERT_EQ(mount_fat(img, {{"uid", std::to_string(kOwner)}, {"mask", "0"}, {"dirmask", "364"}}, &mp_), 0)
        << take_kout();
    // Handles find their mount on the mount list, as a mount call leaves it.
    if (!mtx_initialized(&mountlist_mtx)) mtx_init(&mountlist_mtx, "mountlist", nullptr, MTX_DEF);
    mtx_lock(&mountlist_mtx);
    mountlist.insert_tail(mp_);
    mtx_unlock(&mountlist_mtx);
    export_as(0);
    struct vnode *rvp;
    ASSERT_EQ(VFS_ROOT(mp_, LK_EXCLUSIVE, &rvp, curthread), 0);
    root_ = handle_of(rvp);
    int error;
    struct vnode *vp = lookup(rvp, "host.txt", &error);
    ASSERT_NE(vp, nullptr) << error;
    file_ = handle_of(vp);
    vput(vp);
    for (int i = 0; i < 20000; i++) big_text_ += static_cast<char>('A' + (i * 7) % 53);
    vp = create(rvp, "big.bin", &error);
    ASSERT_NE(vp, nullptr) << error;
    ASSERT_EQ(write(vp, 0, big_text_), 0);
    big_ = handle_of(vp);
    vput(vp);
    udp_peer_.sin_len = sizeof udp_peer_;
    udp_peer_.sin_family = AF_INET;
    vput(rvp);
    nfs_pub = {};
    mbufs0_ = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack);
  }
  void TearDown() override {
    // Every request and reply chain was freed.
    if (mp_ != nullptr) EXPECT_EQ(uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack), mbufs0_);
    if (mp_ != nullptr) {
      mtx_lock(&mountlist_mtx);
      mountlist.remove(mp_);
      mtx_unlock(&mountlist_mtx);
      unmount_fat(mp_);
    }
    FatMount::TearDown();
  }
  void export_as(uint32_t flags) {
    struct export_args a = {};
    a.ex_flags = MF_EXPORTED | flags;
    a.ex_anon.cr_uid = kAnon;
    a.ex_anon.cr_ngroups = 2;
    a.ex_anon.cr_groups[0] = 65533;
    a.ex_anon.cr_groups[1] = 7;
    ASSERT_EQ(vfs_export(mp_, &a), 0);
  }
  fhandle handle_of(struct vnode *vp) {
    fhandle fh{};
    fh.fh_fsid = mp_->mnt_stat.f_fsid;
    EXPECT_EQ(VFS_VPTOFH(mp_, vp, &fh.fh_fid), 0);
    return fh;
  }

  // A call of the procedure with the given arguments, parsed as intake
  // leaves it; its reply's words after the RPC header's verifier.
  struct result {
    int ret;
    std::vector<uint32_t> words;  // accept_stat on
    bytes_t raw;                  // the whole reply
  };
  result call(nfsrv_proc_t *proc, bool v3, uint32_t procnum, const bytes_t &args, uint32_t uid = kOwner,
              bool datagram = false) {
    nfsrv_request nd{};
    nd.nd_flag = v3 ? ND_NFSV3 : 0;
    nd.nd_procnum = procnum;
    nd.nd_retxid = 77;
    if (datagram) nd.nd_nam = nd.nd_nam2 = reinterpret_cast<sockaddr *>(&udp_peer_);
    nd.nd_cr.cr_uid = uid;
    nd.nd_cr.cr_ngroups = 1;
    nd.nd_cr.cr_groups[0] = uid;
    nd.nd_cr.cr_ref = 1;
    mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.len = 0;
    if (!args.empty()) EXPECT_TRUE(m_append(m, static_cast<int>(args.size()), args.data()));
    nd.nd_mreq = m;
    nd.nd_dc = {m, mtod(m, uint8_t *)};
    mbuf *rep = nullptr;
    mtx_lock(&nfsd_mtx);
    int ret = proc(&nd, nullptr, curthread, &rep);
    mtx_unlock(&nfsd_mtx);
    m_freem(nd.nd_mreq);
    result r{ret, {}, {}};
    if (rep != nullptr) {
      for (mbuf *n = rep; n != nullptr; n = n->m_next) r.raw.insert(r.raw.end(), n->m_data, n->m_data + n->m_len);
      std::vector<uint32_t> w = words_of(rep);
      EXPECT_GE(w.size(), 6u);
      if (w.size() >= 6) r.words.assign(w.begin() + 5, w.end());
      m_freem(rep);
    }
    return r;
  }
  static bytes_t fh_arg(const fhandle &fh, bool v3, int len = NFSX_V3FH) {
    bytes_t v;
    if (v3) put_be32(v, static_cast<uint32_t>(len));
    auto *p = reinterpret_cast<const uint8_t *>(&fh);
    int n = v3 ? len : NFSX_V2FH;
    for (int i = 0; i < n; i++) v.push_back(i < NFSX_V3FH ? p[i] : 0);
    return v;
  }
};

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
    ASSERT_EQ(r.words.size(), 2u + (c.v3 ? NFSX_V3FATTR : NFSX_V2FATTR) / 4);
    EXPECT_EQ(r.words[2], c.type);
    uint32_t mode = c.type == 2 ? 0554 : 0;
    // Version 2 carries the file-type bits in the mode.
    EXPECT_EQ(r.words[3], c.v3 ? mode : mode | (c.type == 2 ? 0x4000u : 0x8000u));
    EXPECT_EQ(r.words[5], kOwner);
  }
}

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
  EXPECT_EQ(nfsrv_fhtovp(&zero, 0, &vp, &cr, nullptr, nullptr, &rdonly, 0), ESTALE);
  mtx_unlock(&nfsd_mtx);
  EXPECT_EQ(vp, nullptr);
  (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
}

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
  for (int mode : {VREAD, VWRITE}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(nfsrv_access(vp, mode, &cr, 0, curthread, 1), 0);
    EXPECT_EQ(nfsrv_access(vp, mode, &cr, 0, curthread, 0), EACCES);
  }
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
    ASSERT_EQ(r.words.size(), 2u + 1 + NFSX_V3FATTR / 4 + 1);
    EXPECT_EQ(r.words[1], 0u);
    EXPECT_EQ(r.words[2], 1u);  // attributes follow
    EXPECT_EQ(r.words.back(), c.granted);
  }
  // A stale handle: the status and absent attributes; a missing mask drops
  // the call.
  fhandle stale = root_;
  stale.fh_fsid.val[1] ^= 1;
  bytes_t args = fh_arg(stale, true);
  put_be32(args, 1);
  EXPECT_EQ(call(nfsrv3_access, true, NFSPROC_ACCESS, args).words, (std::vector<uint32_t>{0, 70, 0}));
  result dropped = call(nfsrv3_access, true, NFSPROC_ACCESS, fh_arg(root_, true));
  EXPECT_EQ(dropped.ret, EBADRPC);
  EXPECT_TRUE(dropped.words.empty());
}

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
    size_t at = 28 + (c.v3 ? 4 + NFSX_V3FATTR : NFSX_V2FATTR);
    std::vector<uint32_t> &w = r.words;
    size_t wi = 2 + (c.v3 ? 1 + NFSX_V3FATTR / 4 : NFSX_V2FATTR / 4);
    if (c.v3) {
      EXPECT_EQ(w[wi], static_cast<uint32_t>(c.got));
      EXPECT_EQ(w[wi + 1], c.got < static_cast<int>(c.count) ? 1u : 0u);  // eof
      wi += 2;
      at += 8;
    }
    EXPECT_EQ(w[wi], static_cast<uint32_t>(c.got));
    at += 4;
    ASSERT_EQ(r.raw.size(), at + nfsm_rndup(c.got));
    std::string data(r.raw.begin() + static_cast<long>(at), r.raw.begin() + static_cast<long>(at) + c.got);
    EXPECT_EQ(data, big_text_.substr(c.off < big_text_.size() ? c.off : big_text_.size(), c.got));
    for (size_t i = at + c.got; i < r.raw.size(); i++) EXPECT_EQ(r.raw[i], 0) << i;
  }
}

bytes_t xdr_name(const std::string &name, uint32_t len_word) {
  bytes_t v;
  put_be32(v, len_word);
  v.insert(v.end(), name.begin(), name.end());
  while (v.size() % 4 != 0) v.push_back(0);
  return v;
}

TEST_F(NfsrvFat, Lookup) {
  fhandle zero{};
  struct lookup_case {
    const char *name;
    bool v3, pub;
    const fhandle *dir;
    std::string component;
    int len;  // -1: the component's
    uint32_t accept, status;
    const fhandle *found;
  };
  const std::string long_name(256, 'x');
  const lookup_case cases[] = {
      {"v3 a file", true, false, &root_, "host.txt", -1, 0, 0, &file_},
      {"v2 a file", false, false, &root_, "host.txt", -1, 0, 0, &file_},
      {"names fold case on FAT", true, false, &root_, "BIG.BIN", -1, 0, 0, &big_},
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
    if (c.pub) (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
    EXPECT_EQ(r.ret, 0);
    ASSERT_FALSE(r.words.empty());
    EXPECT_EQ(r.words[0], c.accept);
    if (c.accept != 0) continue;
    ASSERT_GE(r.words.size(), 2u);
    EXPECT_EQ(r.words[1], c.status);
    if (c.status != 0) {
      if (!c.v3) EXPECT_EQ(r.words.size(), 2u);
      continue;
    }
    size_t at = 28;
    if (c.v3) {
      EXPECT_EQ(r.words[2], uint32_t{NFSX_V3FH});
      at += 4;
    }
    ASSERT_GE(r.raw.size(), at + NFSX_V3FH);
    EXPECT_EQ(memcmp(r.raw.data() + at, c.found, NFSX_V3FH), 0);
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
      nfs_pub.np_index = static_cast<char *>(kern_malloc(64, M_TEMP, M_WAITOK));
      strlcpy(nfs_pub.np_index, c.index, 64);
    }
    bytes_t args = fh_arg(zero, true, 0);
    bytes_t name = xdr_name(".", 1);
    args.insert(args.end(), name.begin(), name.end());
    result r = call(nfsrv_lookup, true, NFSPROC_LOOKUP, args);
    (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
    ASSERT_GE(r.words.size(), 3u);
    EXPECT_EQ(r.words[1], 0u);
    ASSERT_GE(r.raw.size(), 32u + NFSX_V3FH);
    EXPECT_EQ(memcmp(r.raw.data() + 32, c.found, NFSX_V3FH), 0);
  }
}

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

}  // namespace
