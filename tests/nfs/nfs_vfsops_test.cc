// The "nfs" type's mount operations against the scripted server
// (tests/peer/nfs_script.h), which answers every call at once: the sizes a
// mount gets from its arguments and from FSINFO, the mount call's checks of
// the argument record, root, statistics of both versions, unmount, and the
// diskless root from the boot loader's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "mbuf_zones.h"
#include "nfs/nfsproto.h"
#include "nfs_script.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfs_vfsops.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsdiskless.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mib.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/fcntl.h"
#include "sys/vnode_if.h"
#include "nfsclient/nfs_node.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "testfs/testfs.h"
#include "user_memory.h"
#include "vfs_fixture.h"

bool nfs_client_started() {
  static bool once = nfs_init(&nfs_vfsconf) == 0;
  return once;
}

namespace {

using nfs_script::Bytes;
using nfs_script::srv;

void put(Bytes &b, uint32_t w) {
  Bytes x = nfs_script::word(w);
  b.insert(b.end(), x.begin(), x.end());
}

// What the server says of itself: FSINFO's result after absent attributes.
struct fsinfo {
  uint32_t rtmax = 0, rtpref = 0, wtmax = 0, wtpref = 0, dtpref = 0;
  uint64_t maxfilesize = 0;
};
Bytes fsinfo_body(const fsinfo &f) {
  Bytes b;
  put(b, 0);  // no attributes
  for (uint32_t w : {f.rtmax, f.rtpref, 512u, f.wtmax, f.wtpref, 512u, f.dtpref}) put(b, w);
  put(b, static_cast<uint32_t>(f.maxfilesize >> 32));
  put(b, static_cast<uint32_t>(f.maxfilesize));
  for (int i = 0; i < 3; i++) put(b, 0);  // time delta, properties
  return b;
}

class nfs_mount_ops : public VfsFsTest {
 protected:
  int saved_hz_ = 0, saved_ticks_ = 0;
  fsinfo info_;
  bool answer_ = true;  // the script answers every call
  Bytes fsstat_;        // FSSTAT's (or STATFS's) result
  std::vector<uint32_t> procs_;
  struct ucred cred_{};
  const std::vector<uint8_t> root_fh_ = std::vector<uint8_t>(32, 0x5a);

  void SetUp() override {
    VfsFsTest::SetUp();
    saved_hz_ = hz;
    saved_ticks_ = nfs_ticks;
    hz = 1000;
    ASSERT_TRUE(nfs_client_started());
    // The name cache, as the file-system start-up makes it.
    static bool names = [] {
      nchinit(nullptr);
      return true;
    }();
    (void)names;
    nfs_ticks = 10;
    zones::make_real(true);
    mbuf_zones_start();
    nfs_script::start();
    zones::make_real(false);
    srv().on_call = [this](const nfs_script::call &c) {
      procs_.push_back(c.proc);
      if (!answer_) return;
      if (c.proc == NFSPROC_FSINFO) {
        srv().reply(c.xid, 0, fsinfo_body(info_));
      } else if (c.proc == NFSPROC_GETATTR) {
        // A version-2 directory's attributes.
        Bytes a;
        for (uint32_t w : {2u, 040755u, 2u, 0u, 0u, 512u, 4096u, 0u, 1u, 7u, 2u}) put(a, w);
        for (int i = 0; i < 6; i++) put(a, 1000);
        srv().reply(c.xid, 0, a);
      } else if (c.proc == NFSPROC_FSSTAT || c.proc == 17) {
        srv().reply(c.xid, 0, fsstat_);
      }
    };
    cred_ = *curthread->td_ucred;
    cred_.cr_ngroups = 1;
  }
  void TearDown() override {
    callout_stop(&nfs_callout);
    hz = saved_hz_;
    nfs_ticks = saved_ticks_;
    VfsFsTest::TearDown();
  }

  // Arguments of a version-3 mount over the script's datagrams.
  static nfs_args v3_args(int sotype = SOCK_DGRAM) {
    nfs_args a{};
    a.version = NFS_ARGSVERSION;
    a.sotype = sotype;
    a.proto = sotype == SOCK_STREAM ? nfs_script::kStream : nfs_script::kDgram;
    a.fhsize = 32;
    a.flags = NFSMNT_NFSV3;
    return a;
  }
  struct mount *alloc(const char *path = "/nfs") {
    struct mount *mp = nullptr;
    EXPECT_EQ(vfs_mount_alloc(nullptr, &nfs_vfsconf, path, curthread, &mp), 0);
    if (mp != nullptr) vfs_unbusy(mp, curthread);
    return mp;
  }
  static struct sockaddr *server_address() { return sodupsockaddr(nfs_script::address(), M_WAITOK); }
  // A mount made directly; its root vnode comes back referenced.
  int make(struct mount *mp, nfs_args a, struct vnode **root) {
    return mountnfs(&a, mp, server_address(), root_fh_.data(), "srv:/export", root, &cred_);
  }
  void unmount(struct mount *mp) {
    EXPECT_EQ(nfs_vfsconf.vfc_vfsops->vfs_unmount(mp, 0, curthread), 0);
    EXPECT_EQ(mp->mnt_data, nullptr);
    destroy_mount(mp);
  }
  static int nfsmounts() { return static_cast<int>(zones::live("NFSMOUNT")); }
};

TEST_F(nfs_mount_ops, ArgumentsAndTheServersLimitsGiveTheMountsSizes) {
  struct row {
    const char *what;
    int sotype;
    int flags;  // beyond version 3
    int wsize, rsize, readdirsize, timeo, acregmin, acregmax;
    fsinfo server;
    int want_w, want_r, want_dir, want_timeo, want_acregmin, want_acregmax;
  };
  const fsinfo none;
  fsinfo prefers_4000;
  prefers_4000.wtpref = 4000;
  fsinfo largest_300;
  largest_300.wtmax = 300;
  const row rows[] = {
      {"TCP defaults", SOCK_STREAM, 0, 0, 0, 0, 0, 0, 0, none, 32768, 32768, 8192, 100, 3, 60},
      {"UDP defaults", SOCK_DGRAM, 0, 0, 0, 0, 0, 0, 0, none, 8192, 8192, 8192, 100, 3, 60},
      {"wsize 1000", SOCK_DGRAM, NFSMNT_WSIZE, 1000, 0, 0, 0, 0, 0, none, 512, 8192, 8192, 100, 3, 60},
      {"wsize 100000 over TCP", SOCK_STREAM, NFSMNT_WSIZE, 100000, 0, 0, 0, 0, 0, none, 32768, 32768, 8192, 100, 3,
       60},
      {"readdir 20000", SOCK_DGRAM, NFSMNT_READDIRSIZE, 0, 0, 20000, 0, 0, 0, none, 8192, 8192, 8192, 100, 3, 60},
      {"timeo 5", SOCK_DGRAM, NFSMNT_TIMEO, 0, 0, 0, 5, 0, 0, none, 8192, 8192, 8192, 100, 3, 60},
      {"timeo 1000", SOCK_DGRAM, NFSMNT_TIMEO, 0, 0, 0, 1000, 0, 0, none, 8192, 8192, 8192, 6000, 3, 60},
      {"acregmin 100 acregmax 10", SOCK_DGRAM, NFSMNT_ACREGMIN | NFSMNT_ACREGMAX, 0, 0, 0, 0, 100, 10, none, 8192,
       8192, 8192, 100, 10, 10},
      {"server prefers 4000", SOCK_DGRAM, 0, 0, 0, 0, 0, 0, 0, prefers_4000, 4096, 8192, 8192, 100, 3, 60},
      {"server takes 300", SOCK_DGRAM, 0, 0, 0, 0, 0, 0, 0, largest_300, 300, 8192, 8192, 100, 3, 60},
  };
  int live = nfsmounts();
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    info_ = r.server;
    nfs_args a = v3_args(r.sotype);
    a.flags |= r.flags;
    a.wsize = r.wsize;
    a.rsize = r.rsize;
    a.readdirsize = r.readdirsize;
    a.timeo = r.timeo;
    a.acregmin = r.acregmin;
    a.acregmax = r.acregmax;
    struct mount *mp = alloc();
    ASSERT_NE(mp, nullptr);
    struct vnode *root = nullptr;
    procs_.clear();
    ASSERT_EQ(make(mp, a, &root), 0);
    struct nfsmount *nmp = VFSTONFS(mp);
    EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_FSINFO}) << "FSINFO at mount";
    EXPECT_TRUE(nmp->nm_state & NFSSTA_GOTFSINFO);
    EXPECT_EQ(nmp->nm_wsize, r.want_w);
    EXPECT_EQ(nmp->nm_rsize, r.want_r);
    EXPECT_EQ(nmp->nm_readdirsize, r.want_dir);
    EXPECT_EQ(nmp->nm_timeo, r.want_timeo);
    EXPECT_EQ(nmp->nm_acregmin, r.want_acregmin);
    EXPECT_EQ(nmp->nm_acregmax, r.want_acregmax);
    EXPECT_EQ(nmp->nm_retry, 10);
    EXPECT_EQ(nmp->nm_numgrps, 16);
    EXPECT_EQ(nmp->nm_readahead, 1);
    EXPECT_EQ(nmp->nm_deadthresh, 9);
    EXPECT_EQ(nmp->nm_maxfilesize, (uint64_t{1} << 40) - 1);
    EXPECT_EQ(nmp->nm_rpcops, &nfs_rpcops);
    EXPECT_EQ(mp->mnt_stat.f_iosize, static_cast<uint64_t>(std::max(std::max(r.want_w, r.want_r), 4096)));
    EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "srv:/export");
    EXPECT_EQ(nmp->nm_so != nullptr, true) << "connected at mount or by the first call";
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(VTONFS(root)->n_fhsize, 32);
    EXPECT_EQ(nfsmounts(), live + 1);
    unmount(mp);
    EXPECT_EQ(nfsmounts(), live);
  }
}

TEST_F(nfs_mount_ops, AFailedConnectFreesTheRecordAndTheAddress) {
  int live = nfsmounts();
  nfs_args a = v3_args();
  a.flags |= NFSMNT_RTBLIDX;
  a.rtblidx = 2;  // the script's protocols take no options
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  int64_t names = kmem::blocks(M_SONAME);
  struct sockaddr *nam = server_address();
  EXPECT_NE(mountnfs(&a, mp, nam, root_fh_.data(), "srv:/export", &root, &cred_), 0);
  EXPECT_EQ(mp->mnt_data, nullptr);
  EXPECT_EQ(nfsmounts(), live);
  EXPECT_EQ(kmem::blocks(M_SONAME), names);
  destroy_mount(mp);
}

TEST_F(nfs_mount_ops, RootAsksForTheServersLimitsUntilItHasThem) {
  answer_ = false;
  nfs_args a = v3_args();
  a.flags |= NFSMNT_SOFT | NFSMNT_RETRANS;
  a.retrans = 2;
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  // FSINFO times out: the mount is made all the same.
  ASSERT_EQ(make(mp, a, &root), 0);
  struct nfsmount *nmp = VFSTONFS(mp);
  EXPECT_FALSE(nmp->nm_state & NFSSTA_GOTFSINFO);
  answer_ = true;
  info_.wtpref = 4000;
  procs_.clear();
  struct vnode *vp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &vp, curthread), 0);
  EXPECT_EQ(vp, root);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_FSINFO});
  EXPECT_TRUE(nmp->nm_state & NFSSTA_GOTFSINFO);
  EXPECT_EQ(nmp->nm_wsize, 4096);
  EXPECT_EQ(vp->v_type, VDIR) << "a root of no type yet is a directory";
  EXPECT_TRUE(vp->v_vflag & VV_ROOT);
  vput(vp);
  procs_.clear();
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &vp, curthread), 0);
  EXPECT_TRUE(procs_.empty()) << "asked once";
  vput(vp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, StatisticsOfBothVersions) {
  struct row {
    bool v3;
    Bytes result;
    int err;
    uint64_t bsize, blocks, bfree;
    int64_t bavail;
    uint64_t files, ffree;
  };
  auto v3_result = [] {
    Bytes b;
    put(b, 0);  // no attributes
    for (uint64_t v : {uint64_t{1} << 30, uint64_t{512} * 1000, uint64_t{512} * 999, uint64_t{0x1'8000'0005},
                       uint64_t{77}, uint64_t{70}}) {
      put(b, static_cast<uint32_t>(v >> 32));
      put(b, static_cast<uint32_t>(v));
    }
    put(b, 0);  // invariant seconds
    return b;
  };
  Bytes v2;
  for (uint32_t w : {8192u, 4096u, 1000u, 600u, 500u}) put(v2, w);
  Bytes v3_short = v3_result();
  v3_short.resize(v3_short.size() - 4);
  const row rows[] = {
      {true, v3_result(), 0, 512, (uint64_t{1} << 30) / 512, 1000, 999, 5, 77},
      {false, v2, 0, 4096, 1000, 600, 500, 0, 0},
      {true, v3_short, EBADRPC, 0, 0, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.v3 ? "version 3" : "version 2");
    nfs_args a = v3_args();
    if (!r.v3) a.flags = 0;
    struct mount *mp = alloc();
    struct vnode *root = nullptr;
    ASSERT_EQ(make(mp, a, &root), 0);
    fsstat_ = r.result;
    procs_.clear();
    struct statfs sb {};
    EXPECT_EQ(nfs_vfsconf.vfc_vfsops->vfs_statfs(mp, &sb, curthread), r.err);
    EXPECT_EQ(procs_, std::vector<uint32_t>{r.v3 ? 18u : 17u}) << "the root's attributes are cached";
    if (r.err == 0) {
      EXPECT_EQ(sb.f_bsize, r.bsize);
      EXPECT_EQ(sb.f_blocks, r.blocks);
      EXPECT_EQ(sb.f_bfree, r.bfree);
      EXPECT_EQ(sb.f_bavail, r.bavail);
      EXPECT_EQ(sb.f_files, r.files) << "the low 31 bits";
      EXPECT_EQ(sb.f_ffree, r.ffree);
      EXPECT_EQ(sb.f_iosize, 8192u);
    }
    EXPECT_EQ(vrefcnt(root), 1) << "the root's reference is the mount's only";
    unmount(mp);
  }
}

// Version-3 attributes of an object of NFS type `type` (2 a directory).
Bytes fattr3(uint32_t type, uint32_t fileid) {
  Bytes b;
  for (uint32_t w : {type, type == 2 ? 0755u : 0644u, 2u, 0u, 0u}) put(b, w);
  for (int i = 0; i < 6; i++) put(b, i == 1 ? 512 : 0);  // size, used, rdev
  put(b, 0);
  put(b, 7);  // fsid
  put(b, 0);
  put(b, fileid);
  for (int i = 0; i < 6; i++) put(b, 1000);
  return b;
}

TEST_F(nfs_mount_ops, MkdirAndRmdirChangeTheDirectory) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  const std::vector<uint8_t> child_fh(32, 0x6c);
  uint32_t mkdir_status = 0;
  bool with_handle = true;
  uint32_t lookup_type = 2;
  std::vector<std::string> names;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    Bytes body;
    auto put_handle = [&] {
      put(body, 32);
      body.insert(body.end(), child_fh.begin(), child_fh.end());
    };
    if (c.proc == NFSPROC_MKDIR || c.proc == NFSPROC_RMDIR) {
      // The one-letter name after the directory's handle.
      const Bytes want = {0, 0, 0, 1, 'd', 0, 0, 0};
      auto at = std::search(c.msg.begin(), c.msg.end(), want.begin(), want.end());
      names.push_back(at == c.msg.end() ? "" : "d");
      uint32_t status = c.proc == NFSPROC_MKDIR ? mkdir_status : 2;  // ENOENT
      if (c.proc == NFSPROC_MKDIR && status == 0) {
        put(body, with_handle ? 1 : 0);
        if (with_handle) put_handle();
        put(body, with_handle ? 1 : 0);
        if (with_handle) {
          Bytes a = fattr3(2, 77);
          body.insert(body.end(), a.begin(), a.end());
        }
      }
      put(body, 0);  // no attributes before
      put(body, 0);  // nor after
      srv().reply(c.xid, status, body);
    } else if (c.proc == NFSPROC_LOOKUP) {
      put_handle();
      put(body, 1);
      Bytes a = fattr3(lookup_type, 78);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0);  // the directory's attributes
      srv().reply(c.xid, 0, body);
    } else if (c.proc == NFSPROC_ACCESS) {
      put(body, 1);
      Bytes a = fattr3(2, 1);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0x3f);
      srv().reply(c.xid, 0, body);
    }
  };
  struct componentname cn = {};
  cn.cn_nameiop = CREATE;
  cn.cn_thread = curthread;
  cn.cn_cred = &cred_;
  char name[] = "d";
  cn.cn_nameptr = name;
  cn.cn_namelen = 1;
  struct vattr va;
  vattr_null(&va);
  va.va_type = VDIR;
  va.va_mode = 0755;
  struct row {
    const char *what;
    uint32_t status;
    bool handle;
    uint32_t lookup_type;
    int err;
    std::vector<uint32_t> procs;  // after the directory's attributes
  } const rows[] = {
      {"the new directory comes back", 0, true, 2, 0, {NFSPROC_MKDIR}},
      {"no handle: looked up", 0, false, 2, 0, {NFSPROC_MKDIR, NFSPROC_LOOKUP}},
      {"a retransmission's EEXIST of a directory", 17, false, 2, 0, {NFSPROC_MKDIR, NFSPROC_LOOKUP}},
      {"EEXIST of a file", 17, false, 1, EEXIST, {NFSPROC_MKDIR, NFSPROC_LOOKUP}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    mkdir_status = r.status;
    with_handle = r.handle;
    lookup_type = r.lookup_type;
    VTONFS(dvp)->n_attrstamp = time_second > 0 ? time_second : 1;  // fresh: no call for them
    VTONFS(dvp)->n_flag &= ~NMODIFIED;
    procs_.clear();
    struct vnode *vp = nullptr;
    struct vop_mkdir_args a = {};
    a.a_dvp = dvp;
    a.a_vpp = &vp;
    a.a_cnp = &cn;
    a.a_vap = &va;
    EXPECT_EQ(nfs_vnodeops.vop_mkdir(&a), r.err);
    EXPECT_EQ(procs_, r.procs);
    EXPECT_TRUE(VTONFS(dvp)->n_flag & NMODIFIED);
    EXPECT_EQ(VTONFS(dvp)->n_attrstamp, 0) << "no weak-cache data: asked again";
    if (r.err == 0) {
      ASSERT_NE(vp, nullptr);
      EXPECT_EQ(vp->v_type, VDIR);
      EXPECT_EQ(VTONFS(vp)->n_fhsize, 32);
      EXPECT_EQ(VTONFS(vp)->n_fhp[0], 0x6c);
      vput(vp);
    }
  }
  EXPECT_EQ(names.front(), "d");
  // Rmdir: ENOENT of a retransmission is success; a directory is not
  // removed from itself.
  struct nfsnode *np = nullptr;
  ASSERT_EQ(nfs_nget(mp, child_fh.data(), 32, &np), 0);
  cn.cn_nameiop = DELETE;
  struct vop_rmdir_args ra = {};
  ra.a_dvp = dvp;
  ra.a_vp = NFSTOV(np);
  ra.a_cnp = &cn;
  procs_.clear();
  EXPECT_EQ(nfs_vnodeops.vop_rmdir(&ra), 0);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_RMDIR});
  ra.a_vp = dvp;
  EXPECT_EQ(nfs_vnodeops.vop_rmdir(&ra), EINVAL);
  vput(NFSTOV(np));
  vput(dvp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, SymlinkAndLinkTakeARetransmissionsEexistAsDone) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  const std::vector<uint8_t> link_fh(32, 0x4c);
  uint32_t status = 0;
  Bytes target_sent;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    Bytes body;
    if (c.proc == NFSPROC_SYMLINK) {
      // The target is the call's last string.
      const Bytes text = {'/', 't', 'o'};
      auto at = std::search(c.msg.begin(), c.msg.end(), text.begin(), text.end());
      target_sent.assign(at, at == c.msg.end() ? at : at + 3);
      if (status == 0) {
        put(body, 1);
        put(body, 32);
        body.insert(body.end(), link_fh.begin(), link_fh.end());
        put(body, 1);
        Bytes a = fattr3(5, 90);
        body.insert(body.end(), a.begin(), a.end());
      }
      put(body, 0);
      put(body, 0);
    } else if (c.proc == NFSPROC_LOOKUP) {
      put(body, 32);
      body.insert(body.end(), link_fh.begin(), link_fh.end());
      put(body, 1);
      Bytes a = fattr3(5, 91);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0);
    } else if (c.proc == NFSPROC_LINK) {
      put(body, 0);  // no attributes of the file
      put(body, 0);
      put(body, 0);
    }
    srv().reply(c.xid, c.proc == NFSPROC_LOOKUP ? 0 : status, body);
  };
  struct componentname cn = {};
  cn.cn_nameiop = CREATE;
  cn.cn_thread = curthread;
  cn.cn_cred = &cred_;
  char name[] = "l";
  cn.cn_nameptr = name;
  cn.cn_namelen = 1;
  struct vattr va;
  vattr_null(&va);
  va.va_mode = 0777;
  char target[] = "/to";
  for (uint32_t st : {0u, 17u}) {
    SCOPED_TRACE(st);
    status = st;
    procs_.clear();
    struct vnode *vp = nullptr;
    struct vop_symlink_args a = {};
    a.a_dvp = dvp;
    a.a_vpp = &vp;
    a.a_cnp = &cn;
    a.a_vap = &va;
    a.a_target = target;
    ASSERT_EQ(nfs_vnodeops.vop_symlink(&a), 0);
    const Bytes sent_target = {'/', 't', 'o'};
    EXPECT_EQ(target_sent, sent_target);
    const std::vector<uint32_t> want =
        st == 0 ? std::vector<uint32_t>{NFSPROC_SYMLINK} : std::vector<uint32_t>{NFSPROC_SYMLINK, NFSPROC_LOOKUP};
    EXPECT_EQ(procs_, want);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vp->v_type, VLNK);
    EXPECT_EQ(VTONFS(vp)->n_fhp[0], 0x4c);
    vput(vp);
  }
  // A link: EEXIST is done; the file's attributes are asked again.
  struct nfsnode *np = nullptr;
  ASSERT_EQ(nfs_nget(mp, link_fh.data(), 32, &np), 0);
  np->n_attrstamp = 5;
  struct vop_link_args la = {};
  la.a_tdvp = dvp;
  la.a_vp = NFSTOV(np);
  la.a_cnp = &cn;
  status = 17;
  procs_.clear();
  EXPECT_EQ(nfs_vnodeops.vop_link(&la), 0);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_LINK});
  EXPECT_EQ(np->n_attrstamp, 0);
  // Another mount's directory: EXDEV before any call.
  struct mount *other = alloc("/other");
  struct vnode *oroot = nullptr;
  status = 0;
  ASSERT_EQ(make(other, v3_args(), &oroot), 0);
  la.a_tdvp = oroot;
  procs_.clear();
  EXPECT_EQ(nfs_vnodeops.vop_link(&la), EXDEV);
  EXPECT_TRUE(procs_.empty());
  vput(NFSTOV(np));
  vput(dvp);
  unmount(other);
  unmount(mp);
}

TEST_F(nfs_mount_ops, AnOpenFileRemovedLivesOnUnderAHiddenNameUntilItsLastRelease) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  const std::vector<uint8_t> file_fh(32, 0x46);
  std::vector<std::string> names;  // the name each call carries (the last one of a rename)
  int lookups = 0;
  uint32_t rename_status = 0;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    // A hidden name the call carries (21 bytes), else the plain one.
    const Bytes dot = {'.', 'n', 'f', 's', '.'};
    auto at = std::search(c.msg.begin(), c.msg.end(), dot.begin(), dot.end());
    names.push_back(at != c.msg.end() ? std::string(at, at + 21) : std::string("f"));
    Bytes body;
    uint32_t status = 0;
    if (c.proc == NFSPROC_LOOKUP) {
      if (++lookups == 1) {
        status = 2;  // the hidden name is free
        put(body, 0);
      } else {
        put(body, 32);
        body.insert(body.end(), file_fh.begin(), file_fh.end());
        put(body, 1);
        Bytes a = fattr3(1, 50);
        body.insert(body.end(), a.begin(), a.end());
        put(body, 0);
      }
    } else if (c.proc == NFSPROC_RENAME) {
      status = rename_status;
      for (int i = 0; i < 4; i++) put(body, 0);
    } else if (c.proc == NFSPROC_REMOVE) {
      status = 2;  // a retransmission: the name is gone already
      put(body, 0);
      put(body, 0);
    }
    srv().reply(c.xid, status, body);
  };
  struct componentname cn = {};
  cn.cn_nameiop = DELETE;
  cn.cn_thread = curthread;
  cn.cn_cred = &cred_;
  char name[] = "f";
  cn.cn_nameptr = name;
  cn.cn_namelen = 1;
  struct nfsnode *np = nullptr;
  ASSERT_EQ(nfs_nget(mp, file_fh.data(), 32, &np), 0);
  struct vnode *vp = NFSTOV(np);
  vp->v_type = VREG;
  struct vop_remove_args ra = {};
  ra.a_dvp = dvp;
  ra.a_vp = vp;
  ra.a_cnp = &cn;
  // Only the caller holds it: the name goes (ENOENT of a retransmission
  // is success).
  procs_.clear();
  EXPECT_EQ(nfs_vnodeops.vop_remove(&ra), 0);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_REMOVE});
  EXPECT_EQ(np->n_sillyrename, nullptr);
  // Open elsewhere too: renamed to a free hidden name, which goes with the
  // last reference.
  vref(vp);
  procs_.clear();
  names.clear();
  EXPECT_EQ(nfs_vnodeops.vop_remove(&ra), 0);
  EXPECT_EQ(procs_, (std::vector<uint32_t>{NFSPROC_LOOKUP, NFSPROC_RENAME, NFSPROC_LOOKUP}));
  ASSERT_NE(np->n_sillyrename, nullptr);
  std::string hidden = np->n_sillyrename->s_name;
  // ".nfs.", the counter in 8 digits, the process id in 4, then "4.4".
  EXPECT_EQ(hidden.size(), 21u);
  EXPECT_EQ(hidden.substr(0, 5), ".nfs.");
  EXPECT_EQ(hidden.substr(hidden.size() - 3), "4.4");
  EXPECT_EQ(names[1], hidden) << "renamed to it";
  procs_.clear();
  names.clear();
  vput(vp);
  EXPECT_TRUE(procs_.empty()) << "still open";
  vrele(vp);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_REMOVE}) << "the last release removes the hidden name";
  EXPECT_EQ(names.front(), hidden);

  // Rename: a retransmission's ENOENT is done; another mount is EXDEV.
  ASSERT_EQ(nfs_nget(mp, file_fh.data(), 32, &np), 0);
  vp = NFSTOV(np);
  (void)VOP_UNLOCK(vp, 0, curthread);
  struct componentname tcn = cn;
  char tname[] = "g";
  tcn.cn_nameptr = tname;
  tcn.cn_nameiop = RENAME;
  rename_status = 2;
  procs_.clear();
  vref(dvp);  // the source directory's, the target directory keeps the lock's
  vref(dvp);
  struct vop_rename_args na = {};
  na.a_fdvp = dvp;
  na.a_fvp = vp;
  na.a_fcnp = &cn;
  na.a_tdvp = dvp;
  na.a_tvp = nullptr;
  na.a_tcnp = &tcn;
  EXPECT_EQ(nfs_vnodeops.vop_rename(&na), 0);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_RENAME});
  vput(dvp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, LookupFindsNamesAndLetsAMissingOneBeCreated) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  const std::vector<uint8_t> file_fh(32, 0x51);
  bool exists = true;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    Bytes body;
    uint32_t status = 0;
    if (c.proc == NFSPROC_ACCESS) {
      put(body, 0);
      put(body, 0x3f);
    } else if (c.proc == NFSPROC_LOOKUP && exists) {
      put(body, 32);
      body.insert(body.end(), file_fh.begin(), file_fh.end());
      put(body, 1);
      Bytes a = fattr3(1, 60);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0);
    } else if (c.proc == NFSPROC_LOOKUP) {
      status = 2;  // ENOENT
      put(body, 0);
    }
    srv().reply(c.xid, status, body);
  };
  char name[] = "file";
  auto lookup = [&](uint32_t op, uint32_t flags, struct vnode **vpp) {
    struct componentname cn = {};
    cn.cn_nameiop = op;
    cn.cn_flags = flags | CN_IS_LAST;
    cn.cn_thread = curthread;
    cn.cn_cred = &cred_;
    cn.cn_lkflags = LK_EXCLUSIVE;
    cn.cn_nameptr = name;
    cn.cn_namelen = 4;
    struct vop_lookup_args a = {};
    a.a_dvp = dvp;
    a.a_vpp = vpp;
    a.a_cnp = &cn;
    return nfs_vnodeops.vop_lookup(&a);
  };
  struct row {
    const char *what;
    bool exists, read_only;
    uint32_t op;
    int err;
    bool asks;  // a LOOKUP goes to the server
  } const rows[] = {
      {"a file", true, false, LOOKUP, 0, true},
      {"a name to create", false, false, CREATE, EJUSTRETURN, true},
      {"a name to create on a read-only mount", false, true, CREATE, EROFS, true},
      {"a missing name", false, false, LOOKUP, ENOENT, true},
      {"a delete on a read-only mount", true, true, DELETE, EROFS, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    exists = r.exists;
    if (r.read_only) mp->mnt_flag |= MF_READ_ONLY;
    procs_.clear();
    struct vnode *vp = nullptr;
    EXPECT_EQ(lookup(r.op, 0, &vp), r.err);
    mp->mnt_flag &= ~MF_READ_ONLY;
    EXPECT_EQ(std::count(procs_.begin(), procs_.end(), NFSPROC_LOOKUP), r.asks ? 1 : 0);
    EXPECT_EQ(vp != nullptr, r.err == 0);
    if (vp != nullptr) {
      EXPECT_EQ(VTONFS(vp)->n_fhp[0], 0x51);
      EXPECT_EQ(vp->v_type, VREG);
      vput(vp);
    }
  }
  // With a cache entry, the second lookup is answered from it.
  exists = true;
  struct vnode *vp = nullptr;
  ASSERT_EQ(lookup(LOOKUP, CN_MAKE_ENTRY, &vp), 0);
  vput(vp);
  procs_.clear();
  ASSERT_EQ(lookup(LOOKUP, CN_MAKE_ENTRY, &vp), 0);
  EXPECT_EQ(std::count(procs_.begin(), procs_.end(), NFSPROC_LOOKUP), 0) << "a cache hit";
  vput(vp);
  vput(dvp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, ExclusiveCreatesCarryTheNextVerifierAndSetTheTimesAfter) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  std::vector<Bytes> how;  // the create mode word and what follows it
  bool notsupp = false;
  uint8_t next_fh = 0x70;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    Bytes body;
    uint32_t status = 0;
    if (c.proc == NFSPROC_CREATE) {
      const Bytes nm = {0, 0, 0, 1, 'c', 0, 0, 0};
      auto at = std::search(c.msg.begin(), c.msg.end(), nm.begin(), nm.end());
      how.emplace_back(at + 8, c.msg.end());
      if (notsupp && how.back()[3] == 2) {
        status = 10004;
      } else {
        put(body, 1);
        put(body, 32);
        body.insert(body.end(), 32, next_fh++);
        put(body, 1);
        Bytes a = fattr3(1, 80);
        body.insert(body.end(), a.begin(), a.end());
      }
      put(body, 0);
      put(body, 0);
    } else if (c.proc == NFSPROC_SETATTR) {
      put(body, 0);
      put(body, 0);
    } else if (c.proc == NFSPROC_ACCESS) {
      put(body, 1);  // the directory's attributes come with it
      Bytes a = fattr3(2, 1);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0x3f);
    }
    srv().reply(c.xid, status, body);
  };
  struct componentname cn = {};
  cn.cn_nameiop = CREATE;
  cn.cn_thread = curthread;
  cn.cn_cred = &cred_;
  char name[] = "c";
  cn.cn_nameptr = name;
  cn.cn_namelen = 1;
  auto create = [&](bool exclusive) {
    struct vattr va;
    vattr_null(&va);
    va.va_type = VREG;
    va.va_mode = 0644;
    if (exclusive) va.va_vaflags |= VA_EXCLUSIVE;
    struct vnode *vp = nullptr;
    struct vop_create_args a = {};
    a.a_dvp = dvp;
    a.a_vpp = &vp;
    a.a_cnp = &cn;
    a.a_vap = &va;
    int err = nfs_vnodeops.vop_create(&a);
    if (vp != nullptr) vput(vp);
    return err;
  };
  // Two exclusive creates: verifiers (0, 1) then (1, 2), in host order,
  // each followed by the SETATTR that sets both times.
  procs_.clear();
  ASSERT_EQ(create(true), 0);
  ASSERT_EQ(create(true), 0);
  procs_.erase(std::remove(procs_.begin(), procs_.end(), NFSPROC_ACCESS), procs_.end());
  EXPECT_EQ(procs_, (std::vector<uint32_t>{NFSPROC_CREATE, NFSPROC_SETATTR, NFSPROC_CREATE, NFSPROC_SETATTR}));
  ASSERT_EQ(how.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    ASSERT_GE(how[i].size(), 12u);
    EXPECT_EQ(how[i][3], 2) << "EXCLUSIVE";
    uint32_t verf[2];
    memcpy(verf, &how[i][4], 8);
    EXPECT_EQ(verf[0], i);
    EXPECT_EQ(verf[1], i + 1);
  }
  // A server without exclusive creates: asked again UNCHECKED, no SETATTR.
  notsupp = true;
  how.clear();
  procs_.clear();
  ASSERT_EQ(create(true), 0);
  ASSERT_EQ(how.size(), 2u);
  EXPECT_EQ(how[1][3], 0) << "UNCHECKED";
  procs_.erase(std::remove(procs_.begin(), procs_.end(), NFSPROC_ACCESS), procs_.end());
  EXPECT_EQ(procs_, (std::vector<uint32_t>{NFSPROC_CREATE, NFSPROC_CREATE}));
  EXPECT_TRUE(VTONFS(dvp)->n_flag & NMODIFIED);
  // The node as the debugging print shows it.
  VTONFS(dvp)->n_vattr.va_fileid = 1234;
  VTONFS(dvp)->n_vattr.va_fsid = 0x2a;
  take_kout();
  struct vop_print_args pa = {};
  pa.a_vp = dvp;
  EXPECT_EQ(nfs_vnodeops.vop_print(&pa), 0);
  EXPECT_EQ(take_kout(), "\tfileid 1234 fsid 0x2a\n");
  vput(dvp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, EveryOpenAsksForTheAttributesAndNotesAChangeOnTheServer) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  uint32_t mtime = 5000;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    Bytes body;
    put(body, 1);
    Bytes a = fattr3(1, 60);
    // The modification time: the second of the three times.
    a[21 * 4 - 16 + 0] = static_cast<uint8_t>(mtime >> 24);
    a[21 * 4 - 16 + 1] = static_cast<uint8_t>(mtime >> 16);
    a[21 * 4 - 16 + 2] = static_cast<uint8_t>(mtime >> 8);
    a[21 * 4 - 16 + 3] = static_cast<uint8_t>(mtime);
    body.insert(body.end(), a.begin(), a.end());
    put(body, 0x3f);
    srv().reply(c.xid, 0, body);
  };
  const std::vector<uint8_t> fh(32, 0x77);
  struct nfsnode *np = nullptr;
  ASSERT_EQ(nfs_nget(mp, fh.data(), 32, &np), 0);
  struct vnode *vp = NFSTOV(np);
  vp->v_type = VREG;
  auto open = [&] {
    struct vop_open_args a = {};
    a.a_vp = vp;
    a.a_mode = 1;  // for reading
    a.a_cred = &cred_;
    a.a_td = curthread;
    return nfs_vnodeops.vop_open(&a);
  };
  for (uint32_t t : {5000u, 5000u, 6000u}) {
    SCOPED_TRACE(t);
    mtime = t;
    procs_.clear();
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(procs_.size(), 1u) << "fresh attributes at every open";
    EXPECT_EQ(np->n_mtime.tv_sec, static_cast<int32_t>(t)) << "the server's time is the known one";
  }
  vp->v_type = VSOCK;
  EXPECT_EQ(open(), EOPNOTSUPP);
  vp->v_type = VREG;
  vput(vp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, MknodSendsTheTypeAndDeviceNumbers) {
  struct row {
    const char *what;
    bool v3;
    enum vtype type;
    int err;
    uint32_t wire_proc;
    std::vector<uint32_t> tail;  // the call's last words
  } const rows[] = {
      // The type, the settable attributes (mode only), then a device's
      // major and minor numbers.
      {"a character device", true, VCHR, 0, 11, {4, 1, 0644, 0, 0, 0, 0, 0, 0x12, 0x34}},
      {"a FIFO", true, VFIFO, 0, 11, {7, 1, 0644, 0, 0, 0, 0, 0}},
      {"a socket through create", true, VSOCK, 0, 11, {6, 1, 0644, 0, 0, 0, 0, 0}},
      {"a regular file", true, VREG, EOPNOTSUPP, 0, {}},
      // The old record: a FIFO as a character device, "no value" words and
      // times.
      {"a version-2 FIFO, sent as CREATE (9 there)", false, VFIFO, 0, 9,
       {020644, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}},
  };
  const auto mount_answers = srv().on_call;
  Bytes msg;
  uint32_t proc = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    srv().on_call = mount_answers;
    nfs_args a = v3_args();
    if (!r.v3) a.flags = 0;
    struct mount *mp = alloc();
    struct vnode *root = nullptr;
    ASSERT_EQ(make(mp, a, &root), 0);
    struct vnode *dvp = nullptr;
    ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
    VTONFS(dvp)->n_attrstamp = time_second > 0 ? time_second : 1;  // fresh
    srv().on_call = [&](const nfs_script::call &c) {
      msg = c.msg;
      proc = c.proc;
      Bytes body;
      put(body, 1);
      if (r.v3) put(body, 32);
      body.insert(body.end(), 32, 0x5f);
      if (r.v3) {
        put(body, 1);
        Bytes at = fattr3(r.type == VCHR ? 4 : r.type == VSOCK ? 6 : 7, 99);
        body.insert(body.end(), at.begin(), at.end());
        put(body, 0);
        put(body, 0);
      } else {
        body.erase(body.begin(), body.begin() + 4);  // a version-2 handle has no flag word
        for (uint32_t w : {1u, 0100644u, 1u, 0u, 0u, 0u, 4096u, 0u, 1u, 7u, 99u}) put(body, w);
        for (int i = 0; i < 6; i++) put(body, 1000);
      }
      srv().reply(c.xid, 0, body);
    };
    struct componentname cn = {};
    cn.cn_nameiop = CREATE;
    cn.cn_thread = curthread;
    cn.cn_cred = &cred_;
    char name[] = "n";
    cn.cn_nameptr = name;
    cn.cn_namelen = 1;
    struct vattr va;
    vattr_null(&va);
    va.va_type = r.type;
    va.va_mode = 0644;
    va.va_rdev = 0x1234;  // major 0x12, minor 0x34
    struct vnode *vp = nullptr;
    int err;
    if (r.type == VSOCK) {
      struct vop_create_args ca = {};
      ca.a_dvp = dvp;
      ca.a_vpp = &vp;
      ca.a_cnp = &cn;
      ca.a_vap = &va;
      err = nfs_vnodeops.vop_create(&ca);
    } else {
      struct vop_mknod_args ma = {};
      ma.a_dvp = dvp;
      ma.a_vpp = &vp;
      ma.a_cnp = &cn;
      ma.a_vap = &va;
      err = nfs_vnodeops.vop_mknod(&ma);
    }
    EXPECT_EQ(err, r.err);
    if (r.err == 0) {
      EXPECT_EQ(proc, r.wire_proc);
      ASSERT_GE(msg.size(), 4 * r.tail.size());
      std::vector<uint32_t> tail;
      for (size_t i = msg.size() - 4 * r.tail.size(); i < msg.size(); i += 4)
        tail.push_back(uint32_t{msg[i]} << 24 | uint32_t{msg[i + 1]} << 16 | uint32_t{msg[i + 2]} << 8 | msg[i + 3]);
      EXPECT_EQ(tail, r.tail);
      ASSERT_NE(vp, nullptr);
      vput(vp);
    }
    vput(dvp);
    srv().on_call = mount_answers;
    unmount(mp);
  }
}

// (Locks through the lock device are the lock tests' own, where the device
// is started.)
TEST_F(nfs_mount_ops, AdvisoryLocksOfALocalLockMountStayOnThisHost) {
  struct row {
    bool local;
    int set_err;
  } const rows[] = {{true, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.local ? "local" : "through the lock device");
    nfs_args a = v3_args();
    if (r.local) a.flags |= NFSMNT_NOLOCKD;
    struct mount *mp = alloc();
    struct vnode *root = nullptr;
    ASSERT_EQ(make(mp, a, &root), 0);
    struct nfsnode *np = nullptr;
    const std::vector<uint8_t> fh(32, 0x33);
    ASSERT_EQ(nfs_nget(mp, fh.data(), 32, &np), 0);
    struct vnode *vp = NFSTOV(np);
    vp->v_type = VREG;
    np->n_size = 100;
    // Record locks belong to processes.
    struct proc *owner = curthread->td_proc;
    static struct proc other;
    struct flock fl = {0, 10, 0, F_WRLCK, SEEK_SET};
    struct vop_advlock_args la = {};
    la.a_vp = vp;
    la.a_id = owner;
    la.a_op = F_SETLK;
    la.a_fl = &fl;
    la.a_flags = F_POSIX;
    EXPECT_EQ(nfs_vnodeops.vop_advlock(&la), r.set_err);
    if (r.local) {
      struct flock q = {5, 1, 0, F_WRLCK, SEEK_SET};
      la.a_id = &other;
      la.a_op = F_GETLK;
      la.a_fl = &q;
      EXPECT_EQ(nfs_vnodeops.vop_advlock(&la), 0);
      EXPECT_EQ(q.l_type, F_WRLCK) << "another owner sees the lock";
      EXPECT_EQ(q.l_pid, owner->p_pid);
      fl.l_type = F_UNLCK;
      la.a_id = owner;
      la.a_op = F_UNLCK;
      la.a_fl = &fl;
      EXPECT_EQ(nfs_vnodeops.vop_advlock(&la), 0);
    }
    vput(vp);
    unmount(mp);
  }
}

// The mount call itself: the argument record and what it points to come
// from the caller's memory.
class nfs_mount_call : public nfs_mount_ops {
 protected:
  std::unique_ptr<user_memory> mem_;

  void SetUp() override {
    nfs_mount_ops::SetUp();
    if (!HasFatalFailure()) mem_ = std::make_unique<user_memory>(4096, 0x10000, curthread);
  }
  void TearDown() override {
    mem_.reset();
    nfs_mount_ops::TearDown();
  }

  // The record at user offset 0 names the handle, address and host there.
  nfs_args user_args(int fhsize = 32) {
    user_memory &um_ = *mem_;
    nfs_args a = v3_args();
    a.fhsize = fhsize;
    memset(um_.bytes() + 256, 0x5a, 128);
    a.fh = um_.base() + 256;
    memcpy(um_.bytes() + 512, nfs_script::address(), 16);
    a.addr = um_.base() + 512;
    a.addrlen = 16;
    strcpy(reinterpret_cast<char *>(um_.bytes()) + 768, "srv:/home");
    a.hostname = um_.base() + 768;
    return a;
  }
  int mount_with(struct mount *mp, const nfs_args &a, const char *extra = nullptr) {
    std::vector<struct iovec> iov = {{const_cast<char *>("nfs_args"), 9},
                                     {const_cast<nfs_args *>(&a), sizeof a}};
    if (extra != nullptr) {
      iov.push_back({const_cast<char *>(extra), static_cast<uint32_t>(strlen(extra) + 1)});
      iov.push_back({nullptr, 0});
    }
    struct uio uio = {};
    uio.vectors = iov.data();
    uio.vector_count = static_cast<int>(iov.size());
    uio.space = SEG_SYS;
    mount_option_list *opts = nullptr;
    EXPECT_EQ(vfs_buildopts(&uio, &opts), 0);
    mp->mnt_optnew = opts;
    int error = VFS_MOUNT(mp, curthread);
    vfs_freeopts(opts);
    mp->mnt_optnew = nullptr;
    return error;
  }
};

TEST_F(nfs_mount_call, TheRecordIsCheckedBeforeAnythingIsMade) {
  int live = nfsmounts();
  struct row {
    const char *what;
    int version, fhsize;
    const char *extra;
    int err;
  } const rows[] = {
      {"version 2 record", 2, 32, nullptr, EPROGMISMATCH},
      {"a 65-byte handle", 3, 65, nullptr, EINVAL},
      {"a negative handle size", 3, -1, nullptr, EINVAL},
      {"an unknown option", 3, 32, "nolockd", EINVAL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct mount *mp = alloc();
    nfs_args a = user_args(r.fhsize);
    a.version = r.version;
    EXPECT_EQ(mount_with(mp, a, r.extra), r.err);
    EXPECT_EQ(mp->mnt_data, nullptr);
    EXPECT_EQ(nfsmounts(), live);
    destroy_mount(mp);
  }
}

TEST_F(nfs_mount_call, AMountFromTheCallersRecordAndAnUpdateThatKeepsItsVersion) {
  struct mount *mp = alloc();
  nfs_args a = user_args(64);
  a.flags = 0;  // version 2
  procs_.clear();
  ASSERT_EQ(mount_with(mp, a, "ro"), 0);
  struct nfsmount *nmp = VFSTONFS(mp);
  ASSERT_NE(nmp, nullptr);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_GETATTR}) << "version 2 asks the root's attributes";
  EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "srv:/home");
  EXPECT_EQ(nmp->nm_fhsize, 64);
  EXPECT_EQ(nmp->nm_fh[63], 0x5a);
  EXPECT_EQ(nmp->nm_maxfilesize, 0xffffffffu);
  EXPECT_TRUE(mp->mnt_flag & MF_READ_ONLY);
  // An update asking for version 3 and READDIRPLUS stays version 2.
  a.flags = NFSMNT_NFSV3 | NFSMNT_RDIRPLUS | NFSMNT_WSIZE;
  a.wsize = 4096;
  mp->mnt_flag |= MF_UPDATE;
  ASSERT_EQ(mount_with(mp, a), 0);
  mp->mnt_flag &= ~MF_UPDATE;
  EXPECT_FALSE(nmp->nm_flag & NFSMNT_NFSV3);
  EXPECT_FALSE(nmp->nm_flag & NFSMNT_RDIRPLUS);
  EXPECT_EQ(nmp->nm_wsize, 4096);
  EXPECT_FALSE(mp->mnt_flag & MF_READ_ONLY) << "an update without ro";
  unmount(mp);
}

TEST_F(nfs_mount_call, WithoutIpParanoiaDatagramMountsStayUnconnected) {
  nfs_ip_paranoia = 0;
  for (int sotype : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(sotype);
    struct mount *mp = alloc();
    nfs_args a = user_args();
    a.sotype = sotype;
    a.proto = sotype == SOCK_STREAM ? nfs_script::kStream : nfs_script::kDgram;
    int connects = srv().connects;
    ASSERT_EQ(mount_with(mp, a), 0);
    EXPECT_EQ((VFSTONFS(mp)->nm_flag & NFSMNT_NOCONN) != 0, sotype == SOCK_DGRAM);
    EXPECT_EQ(srv().connects, connects + (sotype == SOCK_STREAM ? 1 : 0));
    unmount(mp);
  }
  nfs_ip_paranoia = 1;
}

TEST_F(nfs_mount_ops, TheDisklessRecordMountsTheRootReadOnly) {
  // The older record, as a loader fills it: the script's address stands
  // in the server's place.
  nfs_diskless = {};
  nfs_diskless.myif.bytes[NFS_IFRA_FAMILY] = nfs_script::kFamily;
  nfs_diskless.root_args.sotype = SOCK_DGRAM;
  nfs_diskless.root_args.proto = nfs_script::kDgram;
  nfs_diskless.root_args.flags = NFSMNT_WSIZE;
  nfs_diskless.root_args.wsize = 4096;
  memset(nfs_diskless.root_fh, 0x21, sizeof nfs_diskless.root_fh);
  memcpy(&nfs_diskless.root_saddr, nfs_script::address(), 16);
  const uint8_t a[4] = {10, 0, 2, 2};
  memcpy(&nfs_diskless.root_saddr.sin_addr, a, 4);
  strcpy(nfs_diskless.root_hostnam, "/export/root");
  nfs_diskless.root_time = static_cast<int32_t>(htonl(1700000000u));
  strcpy(nfs_diskless.my_hostnam, "gw7");
  nfs_diskless_valid = 1;
  const time_t saved_second = time_second;
  const std::string saved_hostname = hostname;
  take_kout();
  struct mount *mp = alloc("/");
  mp->mnt_flag |= MF_ROOTFS;
  mount_option_list *opts = nullptr;
  struct uio uio = {};
  uio.space = SEG_SYS;
  ASSERT_EQ(vfs_buildopts(&uio, &opts), 0);
  mp->mnt_optnew = opts;
  ASSERT_EQ(VFS_MOUNT(mp, curthread), 0);
  mp->mnt_optnew = nullptr;
  EXPECT_EQ(nfs_diskless_valid, 3);
  EXPECT_NE(take_kout().find("NFS ROOT: 10.0.2.2:/export/root\n"), std::string::npos);
  EXPECT_EQ(mp->mnt_flag, MF_READ_ONLY);
  struct nfsmount *nmp = VFSTONFS(mp);
  ASSERT_NE(nmp, nullptr);
  EXPECT_EQ(nmp->nm_fhsize, 32);
  EXPECT_EQ(nmp->nm_fh[31], 0x21);
  EXPECT_EQ(nmp->nm_wsize, 4096);
  EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "10.0.2.2:/export/root");
  EXPECT_STREQ(hostname, "gw7");
  EXPECT_EQ(time_second, 1700000000);
  time_second = saved_second;
  strcpy(hostname, saved_hostname.c_str());
  unmount(mp);
  // Nothing filled: not a diskless system.
  nfs_diskless_valid = 0;
  mp = alloc("/");
  mp->mnt_flag |= MF_ROOTFS;
  mp->mnt_optnew = opts;
  EXPECT_EQ(VFS_MOUNT(mp, curthread), -1);
  mp->mnt_optnew = nullptr;
  vfs_freeopts(opts);
  destroy_mount(mp);
}

}  // namespace
